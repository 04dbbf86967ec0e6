// The smart sniffer: its link table, the per-frame and per-completion counts, the link
// commands with the receive filter and the indication, band and channel.
#include <cstring>

#include "win_driver/framework/status.h"
#include "win_driver/lower_mac/data_path/mrx.h"
#include "win_driver/lower_mac/link_quality/tests/mlq_fixture.h"

namespace mmactest {
namespace {

using Addr = std::array<UCHAR, 6>;
// kA sorts below kB because they differ only in the last byte, so Stats(kA, kB) looks the pair up
// as given and Stats(kB, kA) swaps it first.
constexpr Addr kA{0x00, 0x11, 0x22, 0x33, 0x44, 0x01};
constexpr Addr kB{0x00, 0x11, 0x22, 0x33, 0x44, 0x02};
// Frame control words as the little-endian header holds them: the low byte is the frame's first
// octet, so kRetry 0x0800 ends up as 0x08 in the second.
constexpr USHORT kData = 0x0008, kQosData = 0x0088, kFromDs = 0x0200, kRetry = 0x0800;

// The leading 0x02 keeps these addresses apart from kA and kB whatever n is.
Addr Station(UCHAR n) { return Addr{0x02, 0, 0, 0, 0, n}; }

// A frame from `from` to `to` with the sequence number and fragment given.
std::vector<UCHAR> Frame(USHORT fc, const Addr& to, const Addr& from, USHORT seq, UCHAR frag = 0, USHORT qos = 0,
                         size_t length = 100) {
  // The header writes below are not bounds-checked, so length has to be at least 24, or 26 for a
  // frame control with bit 0x80.
  std::vector<UCHAR> f(length, 0);
  f[0] = static_cast<UCHAR>(fc);
  f[1] = static_cast<UCHAR>(fc >> 8);
  std::memcpy(&f[4], to.data(), 6);
  std::memcpy(&f[10], from.data(), 6);
  // The sequence number sits above a four-bit fragment number: 4094 with fragment 0 becomes
  // 0xFFE0, stored as E0 FF.
  const USHORT sc = static_cast<USHORT>(seq << 4 | frag);
  f[22] = static_cast<UCHAR>(sc);
  f[23] = static_cast<UCHAR>(sc >> 8);
  if (fc & 0x80) {
    f[24] = static_cast<UCHAR>(qos);
    f[25] = static_cast<UCHAR>(qos >> 8);
  }
  return f;
}

// Runs the table functions on a bare context, without an adapter, timers or a receive path. In
// every mask, bit 0 stands for requester 0 and bit 1 for requester 1.
class SnifferTableTest : public ::testing::Test {
 protected:
  // Tests also call this in mid-run to start again with an empty table and zeroed counts.
  void SetUp() override { mSmartSnifferInitContext(&c_); }
  NDIS_STATUS Add(const Addr& f, const Addr& s, ULONG mask) { return mSnifferStatsAddPair(&c_, f.data(), s.data(), mask); }
  NDIS_STATUS Remove(const Addr& f, const Addr& s, ULONG mask) {
    return mSnifferStatsRemovePair(&c_, f.data(), s.data(), mask);
  }
  // By default a frame is sent at rate code 13, 6 Mbit/s, and takes no channel time, so a test
  // passes only the values it checks.
  void Feed(const std::vector<UCHAR>& f, UCHAR rateCode = 13, UCHAR rssi = 40, ULONG channel = 0) {
    mSmartSnifferEvUpdateSnifferStats(&c_, f.data(), static_cast<ULONG>(f.size()), rateCode, rssi, channel);
  }
  // The lookup wants the lower address first, so either argument order finds the same record. What
  // ToF and ToS mean still follows the order of the first add, not the arguments here. A missing
  // record fails the test and yields zeros instead of a null dereference.
  SnifferLinkStatistics Stats(const Addr& f, const Addr& s) {
    const bool swap = std::memcmp(f.data(), s.data(), 6) > 0;
    const SnifferLinkRecord* r = prvmSnifferStatsFindLink(&c_, swap ? s.data() : f.data(), swap ? f.data() : s.data());
    EXPECT_NE(r, nullptr);
    return r ? r->stats : SnifferLinkStatistics{};
  }
  SnifferStatsContext c_;
};

TEST_F(SnifferTableTest, PairsAreSharedByRequestersAndFreedWithTheLastOne) {
  ASSERT_EQ(Add(kA, kB, 1), NDIS_STATUS_SUCCESS);
  // The same requester may not add a pair twice, while another requester's add of it succeeds and
  // only sets a further bit on the record.
  EXPECT_EQ(Add(kA, kB, 1), NDIS_STATUS_NOT_ACCEPTED);
  // The reversed pair is the same record; F and S stay in the first add's order.
  EXPECT_EQ(Add(kB, kA, 2), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(c_.links, 1u);
  EXPECT_EQ(std::memcmp(Stats(kA, kB).addressF, kA.data(), 6), 0);
  EXPECT_EQ(Remove(kB, kA, 1), NDIS_STATUS_SUCCESS);
  // Requester 0 has already left, so its second remove fails although the record still exists for
  // requester 1.
  EXPECT_EQ(Remove(kA, kB, 1), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(c_.links, 1u);
  EXPECT_EQ(Remove(kA, kB, 2), NDIS_STATUS_SUCCESS);
  EXPECT_TRUE(mSnifferStatsIsEmpty(&c_));
  EXPECT_EQ(c_.freeRecords, kSnifferLinkRecords);
  EXPECT_EQ(Remove(kA, kB, 2), STATUS_UNSUCCESSFUL);
}

TEST_F(SnifferTableTest, ThirtyTwoRecordsThenNoneAndClearingARequesterKeepsTheOthersLinks) {
  // Odd stations go to requester 0 and even ones to requester 1, so each holds half of the
  // records.
  for (UCHAR i = 0; i < kSnifferLinkRecords; i++) ASSERT_EQ(Add(kA, Station(i), i % 2 ? 1 : 2), NDIS_STATUS_SUCCESS);
  // The pair is new and the requester valid; the add fails because no free record is left.
  EXPECT_EQ(Add(kB, Station(99), 2), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(c_.links, kSnifferLinkRecords);
  mSnifferStatsRemoveAllPairs(&c_, 1);
  EXPECT_EQ(c_.links, kSnifferLinkRecords / 2);
  EXPECT_EQ(c_.freeRecords, kSnifferLinkRecords / 2);
  // Walks the hash chains themselves, so a survivor that dropped out of its chain, or a removed
  // record still linked, shows up even if the counters are right.
  ULONG seen = 0;
  for (SnifferLinkRecord* head : c_.buckets)
    for (SnifferLinkRecord* r = head; r; r = r->next) {
      EXPECT_EQ(r->requesters, 2u);
      seen++;
    }
  EXPECT_EQ(seen, kSnifferLinkRecords / 2);
}

TEST_F(SnifferTableTest, EvictionTakesRequesterZerosOldestAddIncludingAJoinedLink) {
  ASSERT_EQ(Add(kA, Station(1), 2), NDIS_STATUS_SUCCESS);  // requester 1's first
  ASSERT_EQ(Add(kA, Station(2), 1), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(Add(kA, Station(1), 1), NDIS_STATUS_SUCCESS);  // requester 0 joins later
  // Requester 0 added station 2 before it joined station 1, so station 2 goes, although station
  // 1's record is the older one. Nobody else holds station 2, so its record is freed and links
  // falls from 2 to 1.
  mSnifferStatsRemoveEarliest(&c_, 1);
  EXPECT_EQ(c_.links, 1u);
  EXPECT_EQ(Remove(kA, Station(2), 1), STATUS_UNSUCCESSFUL);  // evicted and freed
  // Requester 0's bit on the joined link is still there to remove, which shows that the eviction
  // left it alone.
  EXPECT_EQ(Remove(kA, Station(1), 1), NDIS_STATUS_SUCCESS);
}

TEST_F(SnifferTableTest, LostFramesFollowSequenceGapsPerDirectionAndTid) {
  // Each case sends two frames from A to B and gives the loss expected after the second. Sequence
  // numbers wrap at 4096, so 4094 -> 1 misses 4095 and 0, which is 2. The QoS gap 10 -> 15 misses
  // 11 to 14, which is 4, while the same gap with 0x60 set in the QoS field, the block ack policy,
  // counts nothing.
  struct Case {
    const char* name;
    USHORT fc1, seq1;
    UCHAR frag1;
    USHORT fc2, seq2;
    UCHAR frag2;
    USHORT qos;
    ULONG lost;
  } cases[] = {
      {"wrap 4094 -> 1", kData, 4094, 0, kData, 1, 0, 0, 2},
      {"wrap 4095 -> 0", kData, 4095, 0, kData, 0, 0, 0, 0},
      {"retry of the last", kData, 7, 0, kData | kRetry, 7, 0, 0, 0},
      {"same frame again", kData, 7, 0, kData, 7, 0, 0, 0},
      {"fragment skipped", kData, 7, 0, kData, 7, 2, 0, 2},
      {"earlier fragment", kData, 7, 3, kData, 7, 1, 0, 0},
      {"next sequence, fragment 1", kData, 7, 0, kData, 8, 1, 0, 1},
      {"QoS gap", kQosData, 10, 0, kQosData, 15, 0, 0x0003, 4},
      {"QoS under a block ack", kQosData, 10, 0, kQosData, 15, 0, 0x0063, 0},
      {"non-QoS from DS", kData | kFromDs, 10, 0, kData | kFromDs, 15, 0, 0, 0},
  };
  for (const Case& k : cases) {
    // Without a fresh table, the losses and last sequence numbers of one case would run on into
    // the next.
    SetUp();
    ASSERT_EQ(Add(kA, kB, 1), NDIS_STATUS_SUCCESS);
    // The first frame of a direction only sets the starting point; whatever its sequence number,
    // it counts no loss.
    Feed(Frame(k.fc1, kB, kA, k.seq1, k.frag1, k.qos));
    Feed(Frame(k.fc2, kB, kA, k.seq2, k.frag2, k.qos));
    EXPECT_EQ(Stats(kA, kB).lostToS, k.lost) << k.name;
    EXPECT_EQ(Stats(kA, kB).lostToF, 0u) << k.name;
  }
  // TIDs and directions keep their own last sequence.
  SetUp();
  ASSERT_EQ(Add(kA, kB, 1), NDIS_STATUS_SUCCESS);
  // Three streams interleave: TID 1 and TID 2 to B, and TID 1 to A. If the two TIDs shared one
  // last sequence number, the step from 100 to 500 alone would count 399 lost.
  Feed(Frame(kQosData, kB, kA, 100, 0, 1));
  Feed(Frame(kQosData, kB, kA, 500, 0, 2));
  Feed(Frame(kQosData, kA, kB, 900, 0, 1));
  Feed(Frame(kQosData, kB, kA, 101, 0, 1));
  Feed(Frame(kQosData, kB, kA, 501, 0, 2));
  EXPECT_EQ(Stats(kA, kB).lostToS, 0u);
  EXPECT_EQ(Stats(kA, kB).lostToF, 0u);
}

TEST_F(SnifferTableTest, DirectionsCountFramesBytesRetriesChannelTimeAndQos) {
  ASSERT_EQ(Add(kA, kB, 2), NDIS_STATUS_SUCCESS);  // F = A, S = B
  Feed(Frame(kData, kA, kB, 1, 0, 0, 60), 13, 40, 100);  // B -> A: to F
  // A retry adds to the retries and to the channel time but not to frames or bytes: F ends with 1
  // frame, 60 bytes and 100 + 100 = 200 of channel time.
  Feed(Frame(kData | kRetry, kA, kB, 1, 0, 0, 60), 13, 40, 100);
  Feed(Frame(kData, kB, kA, 1, 0, 0, 80), 13, 40, 70);  // to S
  Feed(Frame(kData, kB, Station(9), 1), 13, 40, 5);     // another pair: channel time only
  Feed(Frame(0x00D4, kB, kA, 0), 13, 40, 1000);         // control: ignored
  SnifferLinkStatistics s = Stats(kA, kB);
  EXPECT_EQ(s.framesToF, 1u);
  EXPECT_EQ(s.retriesToF, 1u);
  EXPECT_EQ(s.bytesToF, 60u);
  EXPECT_EQ(s.channelTimeToF, 200u);
  EXPECT_EQ(s.framesToS, 1u);
  EXPECT_EQ(s.bytesToS, 80u);
  EXPECT_EQ(s.channelTimeToS, 70u);
  EXPECT_EQ(s.qosSeen, 0u);
  // 100 + 100 + 70 for the pair plus 5 for the unlisted one; the control frame's 1000 is left out.
  EXPECT_EQ(c_.channelTime, 275u);
  // One QoS data frame is enough to set qosSeen, which the plain data frames before it left at 0.
  Feed(Frame(kQosData, kB, kA, 2, 0, 0));
  EXPECT_EQ(Stats(kA, kB).qosSeen, 1u);
}

TEST_F(SnifferTableTest, AveragesArePlainBelowTwentyFramesThenSlide) {
  ASSERT_EQ(Add(kA, kB, 1), NDIS_STATUS_SUCCESS);
  // 54 Mbit/s (code 3) once, then 6 Mbit/s (code 13); RSSI 60 then 40.
  Feed(Frame(kData, kB, kA, 0), 3, 60);
  for (USHORT i = 1; i < 4; i++) Feed(Frame(kData, kB, kA, i), 13, 40);
  // (54 + 18) / 4 = 18 for the rate, and (60 + 120) / 4 = 45 for the RSSI below.
  EXPECT_EQ(Stats(kA, kB).avgRateToS, (54u + 3 * 6) / 4);
  EXPECT_EQ(Stats(kA, kB).avgRssiToS, (60u + 3 * 40) / 4);
  for (USHORT i = 4; i < 20; i++) Feed(Frame(kData, kB, kA, i), 13, 40);
  // 168 / 20 is 8.4, and the integer mean drops the fraction to 8.
  EXPECT_EQ(Stats(kA, kB).avgRateToS, (54u + 19 * 6) / 20);
  // The 21st frame pushes the 54 out of the ring; the mean does not drift with the
  // truncations of earlier steps.
  Feed(Frame(kData, kB, kA, 20), 13, 40);
  EXPECT_EQ(Stats(kA, kB).avgRateToS, 6u);
  // The ring now holds nineteen 6s and the new 54, so the mean is 168 / 20 = 8 again, the same as
  // when the 54 was the oldest sample.
  Feed(Frame(kData, kB, kA, 21), 3, 40);
  EXPECT_EQ(Stats(kA, kB).avgRateToS, (54u + 19 * 6) / 20);
}

TEST_F(SnifferTableTest, ASlidingAverageNeverFallsBelowZeroWhenItsOldestSampleLeaves) {
  ASSERT_EQ(Add(kA, kB, 1), NDIS_STATUS_SUCCESS);
  Feed(Frame(kData, kB, kA, 0), 13, 19);  // RSSI byte 19, then nineteen 0s: mean 0
  // After twenty frames the mean is 19 / 20 = 0. The last pass pushes the 19 out, and taking its
  // share off a mean already cut to 0 would go below zero.
  for (USHORT i = 1; i < 21; i++) Feed(Frame(kData, kB, kA, i), 13, 0);
  EXPECT_EQ(Stats(kA, kB).avgRssiToS, 0u);
}

TEST_F(SnifferTableTest, ShortAndControlHeadersChangeNothing) {
  ASSERT_EQ(Add(kA, kB, 1), NDIS_STATUS_SUCCESS);
  std::vector<UCHAR> f = Frame(kQosData, kB, kA, 3);
  // Lengths 0 and 1 do not hold a whole frame control, 23 is one byte short of the plain header,
  // and 25 is one short of the 26 a QoS header needs.
  for (size_t n : {0, 1, 10, 23, 25}) mSmartSnifferEvUpdateSnifferStats(&c_, f.data(), static_cast<ULONG>(n), 13, 40, 9);
  mSmartSnifferEvUpdateSnifferStats(&c_, nullptr, 100, 13, 40, 9);
  // Each call passed a channel time of 9, so a frame accepted by mistake would show here even if
  // it matched no link.
  EXPECT_EQ(c_.channelTime, 0u);
  EXPECT_EQ(Stats(kA, kB).framesToS, 0u);
}

// An own transmission's completion: `header` after a 20-byte transmit command, delivered
// first time at 54 Mbit/s.
struct OwnTransmission {
  // The header is copied straight behind the 20-byte transmit command, where the sniffer reads the
  // addresses from. commandLength covers both, so a 26-byte QoS header gives 46. The copy does not
  // check that the header fits.
  OwnTransmission(const std::vector<UCHAR>& header, USHORT nominalLength) {
    d.txCommandLength = 20;
    std::memcpy(d.command + 20, header.data(), header.size());
    d.commandLength = static_cast<USHORT>(20 + header.size());
    d.nominalLength = nominalLength;
    record.descriptor = &d;
    record.result = &response;
    response.rateWord = 3;  // 54 Mbit/s
    response.firstStatus = 1;
  }
  // record points at this object's own d and response, so a copy's record would still refer to the
  // object it was copied from.
  OwnTransmission(const OwnTransmission&) = delete;
  OwnTransmission& operator=(const OwnTransmission&) = delete;
  void Complete(SnifferStatsContext* c, ULONG channelTime) { mSmartSnifferUpdate(c, &d, &record, &response, channelTime); }
  MmacFragDesc d{};
  MmacTxCompleteRecord record{};
  TxResult response{};
};

// Own transmissions: a descriptor with its header after the transmit command.
TEST_F(SnifferTableTest, OwnTransmissionsCountDeliveredFramesRetriesAndAZeroRssi) {
  OwnTransmission tx(Frame(kQosData, kB, kA, 5, 0, 0, 26), 504);
  tx.response.retryWord = 2;
  tx.Complete(&c_, 300);
  EXPECT_EQ(c_.channelTime, 0u);  // nothing while the table is empty
  // The table is keyed by the pair, but this add puts B first, so a frame from A to B counts
  // toward F here, the reverse of the Add(kA, kB) tests.
  ASSERT_EQ(Add(kB, kA, 2), NDIS_STATUS_SUCCESS);  // F = B: the frame goes to F
  tx.Complete(&c_, 300);
  // A status of 0x83 is a failed transmission: its 15 retries and 400 of channel time still count,
  // its frame and bytes do not. That gives 2 + 15 = 17 retries and 300 + 400 = 700 of time.
  tx.response.firstStatus = 0x83;
  tx.response.retryWord = 15;
  tx.Complete(&c_, 400);
  const SnifferLinkStatistics s = Stats(kB, kA);
  EXPECT_EQ(s.framesToF, 1u);
  // The nominal length of 504 counts as 500 bytes, 4 less, and only for the delivered frame.
  EXPECT_EQ(s.bytesToF, 500u);
  EXPECT_EQ(s.retriesToF, 17u);
  EXPECT_EQ(s.channelTimeToF, 700u);
  EXPECT_EQ(s.avgRateToF, 54u);
  EXPECT_EQ(s.avgRssiToF, 0u);
  EXPECT_EQ(s.qosSeen, 1u);
  EXPECT_EQ(c_.channelTime, 700u);
}

// An own transmission zeroes the direction's RSSI average even after overheard frames.
TEST_F(SnifferTableTest, OwnTransmissionZeroesTheRssiAverageOfOverheardFrames) {
  OwnTransmission tx(Frame(kData, kB, kA, 9, 0, 0, 24), 104);
  ASSERT_EQ(Add(kA, kB, 1), NDIS_STATUS_SUCCESS);
  for (USHORT seq = 1; seq <= 5; seq++) Feed(Frame(kData, kB, kA, seq), 13, 200);
  ASSERT_EQ(Stats(kA, kB).avgRssiToS, 200u);
  tx.Complete(&c_, 100);
  // A zero sample averaged in would give 1000 / 6 = 166, so an exact 0 shows that the average
  // itself is reset.
  EXPECT_EQ(Stats(kA, kB).avgRssiToS, 0u);
  // Five overheard frames and one own delivery share the same direction counter.
  EXPECT_EQ(Stats(kA, kB).framesToS, 6u);
}

// ---- Through the lower MAC ------------------------------------------------------------------

class SnifferServiceTest : public LqTest {
 protected:
  void SetUp() override {
    LqTest::SetUp();
    Start(Family::CalvexA);
    // Drops what the start indicated, so that later counts cover the test's own indications only.
    Upper().statuses.clear();
  }
  // Reads the RXON being prepared, not the one last sent, so a filter change shows without waiting
  // for the command to go out.
  ULONG StagedFilter() { return Prepared(MIB_VL_RXON).filterFlags; }
  // A received frame through the dispatcher, as the receive service posts it.
  void Receive(const std::vector<UCHAR>& bytes, ULONG eventId = MMAC_EV_RX_CRC_OK, UCHAR rssi = 50) {
    // The descriptor points into frame_, which outlives this call; mpdu and record do not.
    frame_ = bytes;
    MpduDesc mpdu{};
    mpdu.frame = frame_.data();
    mpdu.frameLength = static_cast<USHORT>(frame_.size());
    mpdu.phy.rateCode = 13;
    mpdu.phy.rssi = rssi;
    MrxCrcRecord record{};
    record.mpdu = &mpdu;
    ASSERT_EQ(Raise(eventId, &record, sizeof(record)), NDIS_STATUS_SUCCESS);
  }
  std::vector<UCHAR> frame_;
};

TEST_F(SnifferServiceTest, TheFirstLinkOpensTheFilterAndStartsIndicationsTheLastClosesBoth) {
  ASSERT_EQ(StagedFilter() & kSnifferRxFilterBits, 0u);
  ASSERT_EQ(SetCmd(MMAC_CMD_SNIFFER_LINKS_ADD, SnifferLinkRequest(1, kA, kB)), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(written_, 16u);
  EXPECT_TRUE(prvmSmartSnifferRegistered(&Lq()->sniffer));
  EXPECT_NE(StagedFilter() & kSnifferRxFilterBits, 0u);
  // The second requester names the pair the other way round and joins the same record.
  ASSERT_EQ(SetCmd(MMAC_CMD_SNIFFER_LINKS_ADD, SnifferLinkRequest(0, kB, kA)), NDIS_STATUS_SUCCESS);
  Receive(Frame(kData, kB, kA, 1, 0, 0, 120));
  Receive(Frame(kData, kB, kA, 4, 0, 0, 120), MMAC_EV_RX_FRAME_STAT);  // overheard, not passed on
  Run(200 * 1000);
  const auto zero = SnifferIndications(0), one = SnifferIndications(1);
  ASSERT_EQ(zero.size(), 1u);
  ASSERT_EQ(one.size(), 1u);
  ASSERT_EQ(one[0].size(), 16u + 76u);
  EXPECT_EQ(one[0][13], 1u);                      // entries
  EXPECT_EQ(one[0][12], Prepared(MIB_VL_RXON_SENT).channel);
  EXPECT_EQ(U32(one[0], 16 + 4), 2u);             // frames to S (B) from the add's order A, B
  EXPECT_EQ(U32(one[0], 16 + 20), 2u);            // sequence 1 then 4
  EXPECT_EQ(U32(one[0], 16 + 28), 240u);
  // Requester 0 shares the record: F and S stay those of the first add.
  EXPECT_EQ(std::vector<UCHAR>(zero[0].begin() + 16, zero[0].end()), std::vector<UCHAR>(one[0].begin() + 16, one[0].end()));
  // Listen time: µs of the period less the sniffed channel time.
  const ULONG listen = U32(one[0], 4);
  // The lower bound leaves up to 50 ms for sniffed channel time and timer slack; the upper one is
  // the whole 200 ms period.
  EXPECT_GT(listen, 150000u);
  EXPECT_LE(listen, 200000u);
  // The next period starts cleared.
  Run(200 * 1000);
  // The indications pile up in the status list, so the second period's is at index 1.
  ASSERT_EQ(SnifferIndications(1).size(), 2u);
  EXPECT_EQ(U32(SnifferIndications(1)[1], 16 + 4), 0u);
  ASSERT_EQ(SetCmd(MMAC_CMD_SNIFFER_LINKS_REMOVE, SnifferLinkRequest(1, kA, kB)), NDIS_STATUS_SUCCESS);
  EXPECT_TRUE(prvmSmartSnifferRegistered(&Lq()->sniffer));
  // A clear goes by the requester alone, so its addresses may be empty. It takes the last link
  // away, since requester 1 left just before.
  ASSERT_EQ(SetCmd(MMAC_CMD_SNIFFER_LINKS_CLEAR, SnifferLinkRequest(0, {}, {})), NDIS_STATUS_SUCCESS);
  EXPECT_FALSE(prvmSmartSnifferRegistered(&Lq()->sniffer));
  EXPECT_EQ(StagedFilter() & kSnifferRxFilterBits, 0u);
  Upper().statuses.clear();
  // Three full periods pass, long enough for a timer that was left running to show itself.
  Run(600 * 1000);
  EXPECT_EQ(StatusCount(MMAC_STATUS_SNIFFER_STATS), 0u);
}

TEST_F(SnifferServiceTest, AFailedRegistrationIsUndoneAndRetriedByTheNextCommand) {
  constexpr Addr kC{0x00, 0x11, 0x22, 0x33, 0x44, 0x03};
  // No timer can be set: the indication timer's post fails.
  InterlockedExchange(&fp()->timersAllowed, 0);
  // The command still reports success: the link is in the table even though the sniffer could not
  // be registered.
  ASSERT_EQ(SetCmd(MMAC_CMD_SNIFFER_LINKS_ADD, SnifferLinkRequest(1, kA, kB)), NDIS_STATUS_SUCCESS);
  InterlockedExchange(&fp()->timersAllowed, 1);
  EXPECT_FALSE(prvmSmartSnifferRegistered(&Lq()->sniffer));
  EXPECT_EQ(StagedFilter() & kSnifferRxFilterBits, 0u);
  Run(1000 * 1000);
  EXPECT_EQ(StatusCount(MMAC_STATUS_SNIFFER_STATS), 0u);
  ASSERT_EQ(SetCmd(MMAC_CMD_SNIFFER_LINKS_ADD, SnifferLinkRequest(1, kA, kC)), NDIS_STATUS_SUCCESS);
  EXPECT_TRUE(prvmSmartSnifferRegistered(&Lq()->sniffer));
  EXPECT_NE(StagedFilter() & kSnifferRxFilterBits, 0u);
  Run(200 * 1000);
  const auto one = SnifferIndications(1);
  ASSERT_EQ(one.size(), 1u);
  // Both links are reported: the one kept from the failed registration and the one whose add made
  // the retry.
  EXPECT_EQ(one[0][13], 2u);
}

// Two link commands whose flows run their posted events later, in the other order: the
// filter follows the table, not the command that ran last.
TEST_F(SnifferServiceTest, TheFilterFollowsTheLinksWhicheverCommandsFlowRunsLast) {
  constexpr Addr kC{0x00, 0x11, 0x22, 0x33, 0x44, 0x03};
  ASSERT_EQ(SetCmd(MMAC_CMD_SNIFFER_LINKS_ADD, SnifferLinkRequest(1, kA, kB)), NDIS_STATUS_SUCCESS);
  // The request holds pointers into bytes, written and needed, so each Command has to stay in
  // place until its flow has been pumped.
  struct Command {
    ULONG event;
    std::vector<UCHAR> bytes;
    ULONG written, needed;
    OidEventRequest request;
    FlowContext* flow;
  };
  Command a{MMAC_EV_SNIFFER_LINKS_REMOVE, SnifferLinkRequest(1, kA, kB), 0, 0, {}, cfConstruct(fp())};
  Command b{MMAC_EV_SNIFFER_LINKS_ADD, SnifferLinkRequest(1, kA, kC), 0, 0, {}, cfConstruct(fp())};
  // Loops over pointers, because the request must point into a and b themselves and not into
  // copies.
  for (Command* c : {&a, &b}) {
    ASSERT_NE(c->flow, nullptr);
    c->request.buffer = c->bytes.data();
    c->request.bufferLength = static_cast<ULONG>(c->bytes.size());
    c->request.bytesWritten = &c->written;
    c->request.bytesNeeded = &c->needed;
    c->request.kind = 2;
    MacEvent event{c->event, 0, &c->request, sizeof(c->request), nullptr};
    EXPECT_EQ(mLinkQualEvOidSSnifferManageLinks(&Lq()->head, c->flow, &event), NDIS_STATUS_SUCCESS);
  }
  // The remove was handled first but its flow is pumped last. The table holds A-C by then, so a's
  // late events must not close the filter that b needs.
  cfPumpTheEventQueue(b.flow);
  cfPumpTheEventQueue(a.flow);
  cfDestruct(a.flow);
  cfDestruct(b.flow);
  EXPECT_TRUE(prvmSmartSnifferRegistered(&Lq()->sniffer));
  EXPECT_NE(StagedFilter() & kSnifferRxFilterBits, 0u);
}

TEST_F(SnifferServiceTest, ReceiveStatisticsKeepRunningWhileAndAfterTheSnifferIsRegistered) {
  const auto receivedAirTime = [&] { return Lq()->airTime.rxAirTime; };
  // The second round registers again after a full removal, which must leave the ordinary receive
  // statistics working as well.
  for (int round = 0; round < 2; round++) {
    ASSERT_EQ(SetCmd(MMAC_CMD_SNIFFER_LINKS_ADD, SnifferLinkRequest(0, kA, kB)), NDIS_STATUS_SUCCESS);
    LONG before = receivedAirTime();
    Receive(Frame(kData, kB, kA, 1), MMAC_EV_RX_CRC_OK, 45);
    EXPECT_GT(receivedAirTime(), before);
    // The stored RSSI is the received byte less 95: 45 gives -50, and 35 further down gives -60.
    EXPECT_EQ(Lq()->lastRssi, 45 - 95);
    // Either record may be the one in use, so both are summed. In round two the sum is 1 only if
    // no count from round one is left behind.
    EXPECT_EQ(Lq()->sniffer.records[0].stats.framesToS + Lq()->sniffer.records[1].stats.framesToS, 1u);
    ASSERT_EQ(SetCmd(MMAC_CMD_SNIFFER_LINKS_REMOVE, SnifferLinkRequest(0, kA, kB)), NDIS_STATUS_SUCCESS);
    before = receivedAirTime();
    Receive(Frame(kData, kB, kA, 2), MMAC_EV_RX_CRC_BAD, 35);
    EXPECT_GT(receivedAirTime(), before) << round;
    EXPECT_EQ(Lq()->lastRssi, 35 - 95) << round;
  }
}

TEST_F(SnifferServiceTest, RequesterZeroKeepsItsNineNewestLinks) {
  for (UCHAR i = 0; i < 10; i++)
    ASSERT_EQ(SetCmd(MMAC_CMD_SNIFFER_LINKS_ADD, SnifferLinkRequest(0, kA, Station(i))), NDIS_STATUS_SUCCESS);
  // The tenth add succeeds by evicting station 0, the oldest, which is why removing station 0
  // fails below while station 1 is still found.
  EXPECT_EQ(Lq()->sniffer.requesterLinks[0], 9u);
  EXPECT_EQ(Lq()->sniffer.links, 9u);
  EXPECT_EQ(SetCmd(MMAC_CMD_SNIFFER_LINKS_REMOVE, SnifferLinkRequest(0, kA, Station(0))), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(SetCmd(MMAC_CMD_SNIFFER_LINKS_REMOVE, SnifferLinkRequest(0, kA, Station(1))), NDIS_STATUS_SUCCESS);
  Run(200 * 1000);
  ASSERT_EQ(SnifferIndications(0).size(), 1u);
  // Nine links less the removed one leave eight entries: 16 + 8 * 76 = 624 bytes.
  EXPECT_EQ(SnifferIndications(0)[0].size(), 16u + 8 * 76u);
  EXPECT_EQ(SnifferIndications(0)[0][13], 8u);
}

TEST_F(SnifferServiceTest, AnIndicationWithoutItsBufferKeepsThePeriodsCounts) {
  ASSERT_EQ(SetCmd(MMAC_CMD_SNIFFER_LINKS_ADD, SnifferLinkRequest(1, kA, kB)), NDIS_STATUS_SUCCESS);
  Receive(Frame(kData, kB, kA, 1));
  platform::PoolFailAllocations(kPoolTries, PoolTag("Vok2"));
  // Calls the handler directly rather than waiting for the timer, so the failed allocation hits
  // exactly this indication.
  EXPECT_EQ(Handle(mLinkQualEvSSnifferIndicate, MMAC_EV_SNIFFER_INDICATE), STATUS_UNSUCCESSFUL);
  platform::PoolFailAllocations(0);
  EXPECT_EQ(StatusCount(MMAC_STATUS_SNIFFER_STATS), 0u);
  ASSERT_EQ(Handle(mLinkQualEvSSnifferIndicate, MMAC_EV_SNIFFER_INDICATE), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(SnifferIndications(1).size(), 1u);
  // The frame counted before the failed attempt is still there, so counts are cleared only once
  // they have been indicated.
  EXPECT_EQ(U32(SnifferIndications(1)[0], 16 + 4), 1u);
}

TEST_F(SnifferServiceTest, LinkRequestsAreChecked) {
  EXPECT_EQ(SetCmd(MMAC_CMD_SNIFFER_LINKS_ADD, std::vector<UCHAR>(15)), NDIS_STATUS_INVALID_LENGTH);
  EXPECT_EQ(needed_, 16u);
  EXPECT_EQ(QueryCmd(MMAC_CMD_SNIFFER_LINKS_ADD, SnifferLinkRequest(0, kA, kB)), NDIS_STATUS_INVALID_OID);
  // Requesters are 0 and 1; 2 is the first index out of range.
  EXPECT_EQ(SetCmd(MMAC_CMD_SNIFFER_LINKS_ADD, SnifferLinkRequest(2, kA, kB)), NDIS_STATUS_INVALID_DATA);
  ASSERT_EQ(SetCmd(MMAC_CMD_SNIFFER_LINKS_ADD, SnifferLinkRequest(1, kA, kB)), NDIS_STATUS_SUCCESS);
  // The reversed pair counts as a duplicate for the same requester and does not raise its link
  // count.
  EXPECT_EQ(SetCmd(MMAC_CMD_SNIFFER_LINKS_ADD, SnifferLinkRequest(1, kB, kA)), NDIS_STATUS_NOT_ACCEPTED);
  EXPECT_EQ(Lq()->sniffer.requesterLinks[1], 1u);
  // Requester 0 holds no link to this pair, so its remove fails and leaves requester 1's link and
  // the registration alone.
  EXPECT_EQ(SetCmd(MMAC_CMD_SNIFFER_LINKS_REMOVE, SnifferLinkRequest(0, kA, kB)), STATUS_UNSUCCESSFUL);
  EXPECT_TRUE(prvmSmartSnifferRegistered(&Lq()->sniffer));
}

TEST_F(SnifferServiceTest, BandAndChannelChangeThePendingRxonOnlyWhileNotAssociated) {
  std::vector<UCHAR> request(12, 0);
  request[0] = 1;   // 5 GHz
  request[4] = 36;
  RxOnParams sent = Prepared(MIB_VL_RXON_SENT);
  // Bit 0x20 in the filter of the RXON last sent marks the adapter as associated, and the command
  // is refused while it is set.
  sent.filterFlags |= 0x20;
  ASSERT_EQ(mibOrdVarLenTblSetLocked(mib(), MIB_VL_RXON_SENT, sizeof(sent), &sent), NDIS_STATUS_SUCCESS);
  const RxOnParams before = Prepared(MIB_VL_RXON);
  EXPECT_EQ(SetCmd(OID_VOKRA_SNIFFER_STATS_BAND_CHANNEL, request), STATUS_INVALID_DEVICE_STATE);
  const RxOnParams after = Prepared(MIB_VL_RXON);
  // The whole prepared RXON is compared, so a refused command may not leave even a partial change
  // behind.
  EXPECT_EQ(std::memcmp(&before, &after, sizeof(before)), 0);
  sent.filterFlags &= ~0x20u;
  ASSERT_EQ(mibOrdVarLenTblSetLocked(mib(), MIB_VL_RXON_SENT, sizeof(sent), &sent), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(SetCmd(OID_VOKRA_SNIFFER_STATS_BAND_CHANNEL, request), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Prepared(MIB_VL_RXON).channel, 36u);
  // On 5 GHz the two low flag bits are clear and 0x10 is set; back on 2.4 GHz, below, bit 0x01 is
  // set again.
  EXPECT_EQ(Prepared(MIB_VL_RXON).flags & 0x13, 0x10u);
  request[0] = 0;
  request[4] = 11;
  ASSERT_EQ(SetCmd(OID_VOKRA_SNIFFER_STATS_BAND_CHANNEL, request), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Prepared(MIB_VL_RXON).channel, 11u);
  EXPECT_EQ(Prepared(MIB_VL_RXON).flags & 0x01, 0x01u);
  EXPECT_EQ(SetCmd(OID_VOKRA_SNIFFER_STATS_BAND_CHANNEL, std::vector<UCHAR>(11)), NDIS_STATUS_INVALID_LENGTH);
  EXPECT_EQ(needed_, 12u);
  EXPECT_EQ(QueryCmd(OID_VOKRA_SNIFFER_STATS_BAND_CHANNEL, request), NDIS_STATUS_INVALID_OID);
  // A channel the RXON's byte cannot hold is refused, not cut to its low byte.
  std::vector<UCHAR> wide(12, 0);
  // 0x012C is 300, whose low byte alone would be 0x2C, channel 44.
  wide[4] = 0x2C;
  wide[5] = 0x01;  // 300
  EXPECT_EQ(SetCmd(OID_VOKRA_SNIFFER_STATS_BAND_CHANNEL, wide), NDIS_STATUS_INVALID_DATA);
}

}  // namespace
}  // namespace mmactest
