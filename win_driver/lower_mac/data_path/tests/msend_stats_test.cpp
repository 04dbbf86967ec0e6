// Transmit statistics read back through the native 802.11 statistics, the association
// information and OID_GEN_STATISTICS after traffic to the simulated access point.
#include <cstddef>
#include <thread>

#include "platform/ndis/dot11.h"
#include "win_driver/framework/util.h"
#include "win_driver/lower_mac/core/mmac_oids.h"
#include "win_driver/lower_mac/core/mmac_ordinals.h"
#include "win_driver/lower_mac/data_path/tests/msend_fixture.h"

namespace {

using namespace sendtest;

// Drives MSDUs through the send road to the simulated access point, whose mode decides whether
// each is acknowledged, acknowledged late or lost, and then checks that the counters agree with
// what the model did. The fixture adds an OID query, a reader for the whole statistics record and
// a fixed traffic mix; two tests start from that mix and build on its totals. The others send
// their own packets, and two of them hook the device's answers to set or record each frame's
// result. State lives in the adapter brought up by Up(), which has to come before any send, and
// the peer's mode persists until it is changed.
constexpr ULONG OID_DOT11_STATISTICS_INTERNAL = 0x0D030001;
constexpr ULONG OID_DOT11_STATISTICS_RESET_INTERNAL = 0x0D030002;
constexpr ULONG OID_DOT11_ENUM_ASSOC_INFO_INTERNAL = 0x0D030003;
constexpr ULONG OID_GEN_STATISTICS_VALUE = 0x00020106;

// The driver's record is followed in memory by one block per further PHY. PhyCounters[0] in the
// head is the first block, so more[0] is the second and more[1] the third.
struct Dot11Stats {
  DOT11_STATISTICS head;
  DOT11_PHY_FRAME_STATISTICS more[2];
};

class SendStatisticsTest : public SendRoadTest {
 protected:
  // The status returned is that of the call itself; the run that follows cannot change it. The
  // needed length is handed back only to a caller that asks for it.
  NDIS_STATUS Query(ULONG oid, void* buffer, ULONG length, ULONG* needed = nullptr) {
    ULONG written = 0, need = 0;
    const NDIS_STATUS status = mmacAlMpQueryInformation(fp(), oid, buffer, length, &written, &need);
    Run(2000);
    if (needed) *needed = need;
    return status;
  }
  // Uses EXPECT because a function with a return value cannot use ASSERT: after a failed query the
  // caller goes on with whatever the record holds, which started as zeros.
  Dot11Stats Statistics() {
    Dot11Stats s{};
    EXPECT_EQ(Query(OID_DOT11_STATISTICS_INTERNAL, &s, sizeof(s)), NDIS_STATUS_SUCCESS);
    return s;
  }
  // Three MSDUs straight through, one after two lost attempts, one never acknowledged.
  void Traffic() {
    Up();
    // Names the connected PHY, so that the counts are looked for in the g block and not in the
    // first one.
    SetOrdinal(MIB_CONNECTED_PHY_TYPE, dot11_phy_type_erp);
    Send({Packet(60, 1), Packet(70, 2), Packet(80, 3)});
    // Two attempts are lost and the third is acknowledged, so this MSDU is delivered with two
    // retries.
    peer_.SetMode(sim::air::AccessPoint::Mode::kLoseAttempts, 2);
    Send({Packet(90, 4)});
    peer_.SetMode(sim::air::AccessPoint::Mode::kNeverAck);
    Send({Packet(100, 5)});
    // The mode would otherwise stay, and packets that a test sends after this mix would fail too.
    peer_.SetMode(sim::air::AccessPoint::Mode::kAck);
  }
};

TEST_F(SendStatisticsTest, ReportsReadBackWhatTheModelDidAndResetZeroesThem) {
  Traffic();
  const Dot11Stats s = Statistics();
  // Three sent straight through plus the one delivered after its retries make 4; the fifth appears
  // only among the failures.
  EXPECT_EQ(s.head.MacUcastCounters.ullTransmittedFrameCount, 4u);
  EXPECT_EQ(s.head.MacUcastCounters.ullTransmittedFailureFrameCount, 1u) << "a failure is not a frame sent";
  EXPECT_EQ(s.head.MacMcastCounters.ullTransmittedFrameCount, 0u);
  // The adapter's PHYs are a, b, g: the association's counters are in the third block.
  const DOT11_PHY_FRAME_STATISTICS& g = s.more[1];
  EXPECT_EQ(g.ullTransmittedFrameCount, 4u);
  EXPECT_EQ(g.ullTransmittedFragmentCount, 4u);
  EXPECT_EQ(g.ullFailedCount, 1u) << "a retries-exhausted MSDU fails once";
  // The one MSDU delivered after retries counts here and among the multiple retries as well; the
  // failed one is in neither.
  EXPECT_EQ(g.ullRetryCount, 1u);
  EXPECT_EQ(g.ullMultipleRetryCount, 1u) << "two retries";
  // Two lost attempts of the fourth MSDU and at least one of the fifth; a lower bound keeps the
  // test independent of the retry limit.
  EXPECT_GE(g.ullACKFailureCount, 3u);
  EXPECT_EQ(s.head.PhyCounters[0].ullTransmittedFrameCount, 0u);
  EXPECT_EQ(Ordinal(MIB_TX_MULTIPLE_RETRY_COUNT), 1u);
  EXPECT_EQ(Ordinal(MIB_TX_ERROR_COUNT), 1u);
  // Worked out: 1 * 100 / (4 + 1) = 20.
  EXPECT_EQ(Ordinal(MIB_TX_ERROR_PERCENT), 20u) << "1 of 4 sent plus 1 retried";
  EXPECT_EQ(Ordinal(MIB_TX_MSDU_OK_TID0), 4u);
  EXPECT_EQ(Ordinal(MIB_TX_MSDU_FAILED_TID0), 1u);
  EXPECT_GT(Ordinal(MIB_DATA_TRAFFIC_BYTES), 0u);

  DOT11_ASSOCIATION_INFO_EX assoc{};
  ASSERT_EQ(Query(OID_DOT11_ENUM_ASSOC_INFO_INTERNAL, &assoc, sizeof(assoc)), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(assoc.ullNumOfTxPacketSuccesses, 4u);
  EXPECT_EQ(assoc.ullNumOfTxPacketFailures, 1u);

  NDIS_STATISTICS_INFO gen{};
  ASSERT_EQ(Query(OID_GEN_STATISTICS_VALUE, &gen, sizeof(gen)), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(gen.SupportedStatistics & 0x680u, 0x680u);
  EXPECT_EQ(gen.ifOutErrors, 1u);
  EXPECT_EQ(gen.ifHCOutUcastPkts, 4u);
  // The four delivered bodies alone are 60 + 70 + 80 + 90 = 300 bytes, above the bound of 240.
  EXPECT_GT(gen.ifHCOutOctets, 4u * 60);

  ULONG read = 0, need = 0;
  ASSERT_EQ(mmacAlMpSetInformation(fp(), OID_DOT11_STATISTICS_RESET_INTERNAL, nullptr, 0, &read, &need),
            NDIS_STATUS_SUCCESS);
  Run(2000);
  const Dot11Stats after = Statistics();
  EXPECT_EQ(after.head.MacUcastCounters.ullTransmittedFrameCount, 0u);
  EXPECT_EQ(after.head.MacUcastCounters.ullTransmittedFailureFrameCount, 0u);
  // Walks the block as an array of 64-bit words: its first ten are the transmit counters, and the
  // receive counters behind them are left out of the check.
  const auto* phy = reinterpret_cast<const ULONG64*>(&after.more[1]);
  for (int i = 0; i < 10; i++) EXPECT_EQ(phy[i], 0u) << "transmit counter " << i;
}

// The road's counters are kept per processor: traffic sent from two threads (each a
// processor of its own) leaves the ordinals' words as they were, and the MIB's read, the
// other layers' ordinal read and query, and a reset all see the whole count.
TEST_F(SendStatisticsTest, RoadCountersAreKeptPerProcessorAndReadWhole) {
  Traffic();
  // Joined at once, so both sends have returned before the counters are read, and this thread
  // never sends at the same time.
  std::thread([this] { Send({Packet(60, 6), Packet(60, 7)}); }).join();
  struct Expected {
    ULONG ordinal;
    ULONG value;  // 0: more than none
  };
  // Traffic() leaves 4 delivered and 1 failed; the thread adds 2 delivered. That gives 6
  // successes, 1 failure and 7 packets. Byte, fragment and air time totals are only required to be
  // above zero.
  const Expected counters[] = {
      {MIB_TX_SUCCESS_COUNT, 6},   {MIB_TX_FAILED_COUNT, 1}, {MIB_TX_MSDU_OK_TID0, 6},
      {MIB_TX_MSDU_FAILED_TID0, 1}, {MIB_TX_MULTIPLE_RETRY_COUNT, 1}, {MIB_TX_PACKET_COUNT, 7},
      {MIB_TX_FRAGMENT_COUNT, 0},  {MIB_TX_BYTES, 0},        {MIB_TX_OK_BYTES_TID0, 0},
      {MIB_DATA_TRAFFIC_BYTES, 0}, {MIB_TX_AIR_TIME, 0},
  };
  MibOrdinalTable* t = mib()->ordTable;
  for (const Expected& e : counters) {
    const ULONG value = Ordinal(e.ordinal);
    if (e.value) {
      EXPECT_EQ(value, e.value) << "ordinal " << e.ordinal;
    } else {
      EXPECT_GT(value, 0u) << "ordinal " << e.ordinal;
    }
    EXPECT_EQ(t->values[e.ordinal], 0) << "ordinal " << e.ordinal << ": added to its word";
    ULONG viaLayer = 0, queried = 0;
    // Set afresh for each ordinal, since the query takes the length by address.
    USHORT length = sizeof(queried);
    EXPECT_EQ(mmacAlMpGetOrdinal(fp(), static_cast<USHORT>(e.ordinal), &viaLayer), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(mmacAlMpQueryOrdinal(fp(), static_cast<USHORT>(e.ordinal), 0, &queried, &length), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(viaLayer, value) << "ordinal " << e.ordinal;
    EXPECT_EQ(queried, value) << "ordinal " << e.ordinal;
  }
  SetOrdinal(MIB_TX_SUCCESS_COUNT, 0);
  EXPECT_EQ(Ordinal(MIB_TX_SUCCESS_COUNT), 0u) << "a reset clears every processor's part";
  // Had the reset cleared only this thread's part, the two MSDUs of the joined thread would remain
  // and the count would read 3 here, not 1.
  Send({Packet(60, 8)});
  EXPECT_EQ(Ordinal(MIB_TX_SUCCESS_COUNT), 1u);
}

TEST_F(SendStatisticsTest, FlushedMsdusCountNothingAndShortBuffersAreRefused) {
  Up();
  // Data is held before the send, so the MSDU is still waiting in the device when the flush is
  // raised; without the hold it would be delivered and counted.
  nic().dma.HoldData(true);
  Send({Packet(60, 1)});
  ASSERT_EQ(Raise(MMAC_EV_TX_FLUSH), NDIS_STATUS_SUCCESS);
  Run(2000);
  nic().dma.HoldData(false);
  Run(2000);
  const Dot11Stats s = Statistics();
  EXPECT_EQ(s.head.MacUcastCounters.ullTransmittedFrameCount, 0u);
  EXPECT_EQ(s.head.MacUcastCounters.ullTransmittedFailureFrameCount, 0u);
  EXPECT_EQ(Ordinal(MIB_TX_ERROR_PERCENT), 0u) << "untouched while both counts are 0";
  DOT11_STATISTICS shortRecord{};
  ULONG needed = 0;
  // The length passed stops just before the first PHY block, although the buffer behind it is a
  // full record.
  EXPECT_NE(Query(OID_DOT11_STATISTICS_INTERNAL, &shortRecord, offsetof(DOT11_STATISTICS, PhyCounters), &needed),
            NDIS_STATUS_SUCCESS);
}

// OID_VOKRA_CTS_TO_SELF: the protection mode, and on MAC types 2/3 the staged RXON's bit.
TEST_F(SendStatisticsTest, CtsToSelfSetsTheModeAndTheStagedRxonBit) {
  Up();
  UCHAR one = 1;
  ULONG read = 0, need = 0;
  ASSERT_EQ(mmacAlMpSetInformation(fp(), OID_VOKRA_CTS_TO_SELF, &one, 1, &read, &need), NDIS_STATUS_SUCCESS);
  Run(2000);
  EXPECT_EQ(Ordinal(MIB_PROTECTION_MODE), 1u);
  EXPECT_NE(Prepared().flags & 0x40000000u, 0u);
  // Starts at a value that is neither 0 nor 1, so that reading 1 proves the query wrote the byte.
  UCHAR value = 0xAA;
  ASSERT_EQ(Query(OID_VOKRA_CTS_TO_SELF, &value, 1), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(value, 1);
  UCHAR zero = 0;
  ASSERT_EQ(mmacAlMpSetInformation(fp(), OID_VOKRA_CTS_TO_SELF, &zero, 1, &read, &need), NDIS_STATUS_SUCCESS);
  Run(2000);
  EXPECT_EQ(Prepared().flags & 0x40000000u, 0u);
}

}  // namespace

namespace {

// The per-rate ordinals of the rate each MSDU went at, and the RTS outcome of fragments
// sent behind an RTS: a success unless every RTS failed, a failure when any did.
TEST_F(SendStatisticsTest, PerRateAndRtsCountersFollowTheResults) {
  Up();
  SetOrdinal(MIB_CONNECTED_PHY_TYPE, dot11_phy_type_erp);
  Send({Packet(60, 1)});
  peer_.SetMode(sim::air::AccessPoint::Mode::kLoseAttempts, 1);
  Send({Packet(60, 2)});
  peer_.SetMode(sim::air::AccessPoint::Mode::kAck);
  auto frames = DataFrames();
  ASSERT_EQ(frames.size(), 2u) << "the model retries within one frame";
  ULONG rateWord = 0;
  // The rate word is taken from bytes 12 to 15 of the transmit command actually sent, so the
  // ordinals looked up below are those of the rate the frame used.
  std::memcpy(&rateWord, &frames.back().command[12], 4);
  RxOnParams rxon{};
  ASSERT_EQ(mibOrdVarLenTblGetLocked(mib(), MIB_VL_RXON_SENT, sizeof(rxon), &rxon), NDIS_STATUS_SUCCESS);
  RateStatOrdinals o{};
  o.band = 1;
  utilGetRateStatOrdinals(rateWord, rxon.flags, &o);
  // An entry of 0 means no ordinal, so a missing per-rate counter must stop the test before it is
  // read.
  ASSERT_NE(o.ordinal[2], 0u);
  EXPECT_EQ(Ordinal(o.ordinal[0]), 2u) << "frames";
  EXPECT_EQ(Ordinal(o.ordinal[1]), 2u) << "kind";
  EXPECT_EQ(Ordinal(o.ordinal[2]), 2u) << "per rate";
  EXPECT_EQ(Ordinal(MIB_TX_ERROR_COUNT), 1u) << "retried";
  for (int i : {5, 6}) {
    if (o.ordinal[i]) {
      EXPECT_EQ(Ordinal(o.ordinal[i]), 1u) << "retried, word " << i + 1;
    }
  }

  // A threshold of 1 puts the 60-byte packets below behind an RTS; the hook confirms it from the
  // command's flags.
  SetOrdinal(MIB_RTS_THRESHOLD, 1);
  // Delivery with no failed RTS gives a success only, delivery after two failed ones gives both,
  // and a frame whose every RTS failed gives a failure only.
  const struct {
    uint8_t rtsFailures;
    uint8_t status;
    ULONG64 success, failure;
  } cases[] = {
      {0, sim::air::kStatusDelivered, 1, 0},
      {2, sim::air::kStatusDelivered, 1, 1},
      {0xFF, sim::air::kStatusRetriesExhausted, 0, 1},
  };
  for (const auto& c : cases) {
    ULONG read = 0, need = 0;
    // Zeroes the counters in each round, so the expected values are absolute and not sums over the
    // cases.
    ASSERT_EQ(mmacAlMpSetInformation(fp(), OID_DOT11_STATISTICS_RESET_INTERNAL, nullptr, 0, &read, &need),
              NDIS_STATUS_SUCCESS);
    Run(2000);
    bool rts = false;
    respond_ = [&](const TxDma::Frame& f) {
      ULONG flags = 0;
      std::memcpy(&flags, &f.command[4], 4);
      rts = (flags & 0x2) != 0;
      // The model answers first and only two fields are replaced, so the rest of the answer stays
      // consistent with the frame.
      TxDma::FrameAnswer a = model_.Answer(f);
      a.rts_failures = c.rtsFailures;
      a.status = c.status;
      return a;
    };
    Send({Packet(60, 3)});
    EXPECT_TRUE(rts) << "sent behind an RTS";
    const DOT11_PHY_FRAME_STATISTICS& g = Statistics().more[1];
    EXPECT_EQ(g.ullRTSSuccessCount, c.success) << int{c.rtsFailures};
    EXPECT_EQ(g.ullRTSFailureCount, c.failure) << int{c.rtsFailures};
  }
  // The hook refers to locals of the loop, so it must be gone before anything else is sent.
  respond_ = nullptr;
}

// Each fragment's result counts into its queue's air time, attempts and failed bytes, as
// the model answered it; the totals count every fragment.
TEST_F(SendStatisticsTest, AirTimeAttemptsAndFailedBytesPerTid) {
  Up();
  struct Answered {
    UCHAR tid;
    TxDma::FrameAnswer answer;
  };
  std::vector<Answered> answered;
  respond_ = [&](const TxDma::Frame& f) {
    const TxDma::FrameAnswer a = model_.Answer(f);
    // The 802.11 header starts at byte 56 of the command. The mask keeps the type bits and the QoS
    // bit: 0x88 passes and its TID is read from header byte 24, while plain data, 0x08, is booked
    // under TID 0.
    const bool qos = f.command.size() > 56 + 24 && (f.command[56] & 0x8C) == 0x88;
    answered.push_back({static_cast<UCHAR>(qos ? f.command[56 + 24] & 0xF : 0), a});
    return a;
  };
  // A QoS packet of TID 5 through after one lost attempt; a plain one never acknowledged.
  TestPacket* qos = Packet(200, 1);
  TxPacketInfo& i = qos->block.info;
  // Moves the 8 LLC bytes up by two to make room for the QoS control field, before bytes 24 and 25
  // are written. The ranges overlap, hence memmove; the length becomes 24 + 2 + 8 = 34.
  std::memmove(i.headerCopy + 26, i.headerCopy + 24, 8);
  i.headerCopy[0] = 0x88;
  i.headerCopy[24] = 5;
  i.headerCopy[25] = 0;
  i.headerCopyLength = 34;
  // Gives nine values: three totals, then the same three for TID 0 and for TID 5. The per-TID
  // ordinals are consecutive, so the TID is added to the first. The expected list below must keep
  // this order.
  auto counters = [this] {
    std::vector<ULONG> v;
    for (ULONG o : {MIB_TX_AIR_TIME, MIB_TX_ATTEMPT_COUNT, MIB_TX_FAILED_STATUS_BYTES})
      v.push_back(Ordinal(o));
    for (ULONG t : {0u, 5u})
      for (ULONG o : {MIB_TX_AIR_TIME_TID0, MIB_TX_ATTEMPT_COUNT_TID0, MIB_TX_FAILED_STATUS_BYTES_TID0})
        v.push_back(Ordinal(o + t));
    return v;
  };
  // Only differences are compared, so anything counted while the link came up does not matter.
  const std::vector<ULONG> before = counters();
  peer_.SetMode(sim::air::AccessPoint::Mode::kLoseAttempts, 1);
  Send({qos});
  peer_.SetMode(sim::air::AccessPoint::Mode::kNeverAck);
  Send({Packet(100, 2)});
  peer_.SetMode(sim::air::AccessPoint::Mode::kAck);
  respond_ = nullptr;
  ASSERT_EQ(Completions(qos), std::vector<ULONG>{0});

  ULONG air[17] = {}, attempts[17] = {}, airTotal = 0, attemptTotal = 0;
  for (const auto& a : answered) {
    air[a.tid] += a.answer.air_time_us;
    // Retries exclude the first attempt: one retry means two attempts.
    attempts[a.tid] += a.answer.retries + 1u;
    airTotal += a.answer.air_time_us;
    attemptTotal += a.answer.retries + 1u;
  }
  ASSERT_EQ(answered.size(), 2u);
  EXPECT_EQ(answered[0].answer.retries, 1u);
  EXPECT_EQ(answered[1].answer.status, sim::air::kStatusRetriesExhausted);
  // Header, LLC, body and FCS of the frame that failed; nothing for the one that went.
  const ULONG failedBytes = 24 + 8 + 100 + 4;
  const std::vector<ULONG> after = counters();
  // The failed bytes, 136, stand in the total and under TID 0, where the plain packet was booked;
  // TID 5 has 0 because its frame was delivered.
  const std::vector<ULONG> expected = {airTotal, attemptTotal, failedBytes, air[0], attempts[0], failedBytes,
                                       air[5],   attempts[5],  0};
  ASSERT_EQ(after.size(), expected.size());
  for (size_t k = 0; k < expected.size(); k++) EXPECT_EQ(after[k] - before[k], expected[k]) << k;
  // Rules out a match of zero against zero, which would pass the comparison above without any air
  // time being counted.
  EXPECT_NE(air[0], 0u);
  EXPECT_NE(air[5], 0u);
}

}  // namespace
