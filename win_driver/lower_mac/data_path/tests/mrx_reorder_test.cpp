// Recipient block ack end to end: the QoS service's commands set agreements up and tear
// them down, a peer originator's A-MPDUs (with holes, reordering, retransmissions and
// block-ack requests) arrive through the receive ring, and the MSDUs reach the upper
// stand-in in sequence; DELBA indications, the inactivity timer and the reset restore.
#include <algorithm>
#include <cstring>
#include <string>
#include <variant>

#include "sim/air/ba_originator.h"
#include "win_driver/lower_mac/core/mmac_events.h"
#include "win_driver/lower_mac/core/msys.h"
#include "win_driver/lower_mac/core/mmac_oids.h"
#include "win_driver/lower_mac/core/mmac_ordinals.h"
#include "win_driver/lower_mac/core/tests/mcnct_fixture.h"
#include "win_driver/lower_mac/data_path/mrx_reorder.h"
#include "sim/ucode/command_model.h"

namespace mmactest {
namespace {

using sim::air::BaOriginator;

// The access point plays the block-ack originator, so frames come from this address and agreements
// are made with it unless a test names another peer.
const Mac kAp = kApAddress;
constexpr UCHAR kTid = 5;

// Start has to come first: it builds the peer and takes the ring's baseline. Addba and Delba then
// enter through mmacAlMpSetInformation, as commands from above, while Aggregate and Bar enter from
// below as packets given to the device. Results are read at both ends: Upper() holds the indicated
// MSDUs and statuses, Model() the station commands the driver issued.
class ReorderTest : public McnctTest {
 protected:
  // Associated to the access point, which becomes the originator.
  void Start(Family family, ULONG rxQosTimer = 32) {
    // The registry value has to be in place before the driver starts. With the default argument of
    // 32 the key is left unset, so those tests run on the driver's own default.
    if (rxQosTimer != 32) registry().SetInt("tuRxQosTimer", rxQosTimer);
    McnctTest::Start(family);
    Connect(kConnectionKindInfrastructure, ApRecord{}, false);
    ASSERT_EQ(Cs()->state, MCNCT_STATE_ASSOCIATED);
    Run(5000);
    // Connecting leaves receives and statuses of its own. They are cleared so that Released and
    // Delbas report what the test caused.
    Upper().receives.clear();
    Upper().statuses.clear();
    Upper().receivePolicy = nullptr;
    const auto own = OwnAddress();
    std::memcpy(own_.data(), own.data(), 6);
    macType_ = static_cast<int>(Ordinal(MIB_MAC_TYPE));
    peer_ = std::make_unique<BaOriginator>(kAp, own_, kTid);
    // Taken after the connection has settled, so the count stands for a ring from which the
    // reorder window holds no buffer.
    baseline_ = Ring()->count;
  }

  // The table is changed under its lock, and the same request object is used to acquire and to
  // release. The result is checked with EXPECT, which does not return, so a failed add still
  // reaches the release.
  UCHAR AddStation(const Mac& mac) {
    MibLockRequest request{};
    request.staTable = mib()->staTable;
    imibAquireTblLock(mib(), &request, 1, "test");
    UCHAR isNew = 0, index = 0;
    void* record = nullptr;
    EXPECT_EQ(mibStaTblAdd(mib()->staTable, mac.data(), 0, 0, &isNew, &record, &index), NDIS_STATUS_SUCCESS);
    imibReleaseTblLock(mib(), &request, 1, "test");
    return index;
  }
  // Removes the record without a DELBA command first, which is how a station disappears while
  // agreements and held MPDUs still hang on it.
  void DeleteStation(const Mac& mac) {
    MibLockRequest request{};
    request.staTable = mib()->staTable;
    imibAquireTblLock(mib(), &request, 1, "test");
    EXPECT_EQ(mibStaTblDelete(mib()->staTable, mac.data()), NDIS_STATUS_SUCCESS);
    imibReleaseTblLock(mib(), &request, 1, "test");
  }

  RingIndex* Ring() { return fp()->alon->rxQueue->ring; }
  MrxService* Rx() { return mrxOf(fpGetServiceName(fp(), "MmacRxService")); }

  // Packs the block-ack parameter set: buffer size from bit 6 up, TID in bits 2 to 5, immediate
  // policy in bit 1. ParameterSet(64) with TID 5 is 4096 + 20 + 2 = 0x1016. The size field has ten
  // bits, so 1023 is the largest value that survives the cast to USHORT.
  static USHORT ParameterSet(ULONG size, ULONG tid = kTid, bool immediate = true) {
    return static_cast<USHORT>(size << 6 | (tid & 0xF) << 2 | (immediate ? 2 : 0));
  }
  // Takes a plain sequence number and shifts it past the four fragment bits of the sequence
  // control, so 0x123 is sent as 0x1230. The status is the command's immediate result; a test that
  // looks at the model's log relies on the Run that follows.
  NDIS_STATUS Addba(USHORT parameterSet, USHORT startSequence, USHORT timeoutTu = 0, const Mac& peer = kAp) {
    AddbaRequestParams p{parameterSet, timeoutTu, static_cast<USHORT>(startSequence << 4), {}};
    std::memcpy(p.peer, peer.data(), 6);
    ULONG read = 0, needed = 0;
    const NDIS_STATUS status = mmacAlMpSetInformation(fp(), MMAC_CMD_ADDBA_REQUEST, &p, sizeof(p), &read, &needed);
    Run(1000);  // the command reaches the model
    return status;
  }
  // Builds the record by hand. Byte 1 is the high byte of the DELBA parameter set, whose top four
  // bits are the TID: TID 5 gives 0x50, or 0x5000 as a whole. The peer address lies at bytes 4 to
  // 9. The command code is a parameter because two codes are expected to do the same teardown.
  NDIS_STATUS Delba(ULONG tid = kTid, ULONG oid = MMAC_CMD_RECIPIENT_DELBA) {
    UCHAR b[kDelbaCommandBytes] = {};
    b[1] = static_cast<UCHAR>(tid << 4);
    std::memcpy(b + 4, kAp.data(), 6);
    ULONG read = 0, needed = 0;
    const NDIS_STATUS status = mmacAlMpSetInformation(fp(), oid, b, sizeof(b), &read, &needed);
    Run(1000);
    return status;
  }

  // Simulated time has to advance after the packets are queued, otherwise a check that follows
  // would see nothing processed yet.
  void Deliver(const std::vector<sim::device::RxPacket>& packets) {
    ASSERT_TRUE(dev().DeliverRx(packets));
    Run(1000);
  }
  // One A-MPDU of the given sequence numbers (each may be marked a retransmission).
  void Aggregate(const std::vector<int>& sequences, bool retry = false) {
    std::vector<std::vector<uint8_t>> mpdus;
    for (int q : sequences) mpdus.push_back(peer_->Mpdu(static_cast<uint16_t>(q), retry));
    Deliver(peer_->Ampdu(macType_, mpdus));
  }
  // The request travels as a single frame, not in an A-MPDU. A length below 20 cuts off the end,
  // where the starting sequence control lies.
  void Bar(int sequence, size_t length = 20) {
    Deliver(peer_->Single(macType_, peer_->Bar(static_cast<uint16_t>(sequence), length)));
  }

  // Sequence numbers in the order of indication, gathered since the receives were last cleared.
  // Successive calls therefore return a growing list.
  std::vector<int> Released() const {
    std::vector<int> v;
    for (const auto& r : Upper().receives) v.push_back(BaOriginator::SequenceOf(r.frame));
    return v;
  }
  // Keeps the DELBA statuses among all those indicated. The list is cumulative from Start on, so
  // tests compare its total size rather than what one step added.
  std::vector<DelbaIndication> Delbas() const {
    std::vector<DelbaIndication> v;
    for (const auto& s : Upper().statuses) {
      if (s.code != MMAC_STATUS_DELBA) continue;
      EXPECT_EQ(s.bytes.size(), sizeof(DelbaIndication));
      DelbaIndication d{};
      // The copy is bounded by both sizes, so a status of the wrong length fails the check above
      // without reading past its bytes.
      std::memcpy(&d, s.bytes.data(), std::min(s.bytes.size(), sizeof(d)));
      v.push_back(d);
    }
    return v;
  }
  const sim::ucode::AddSta& LastAddSta() {
    EXPECT_FALSE(Model().AddStaLog().empty());
    return Model().AddStaLog().back();
  }
  // The array begins at byte 4 of the command, so byte 13 of the command is element 9. The tests
  // expect 8 here for an agreement set up and 16 for one removed.
  static UCHAR ModifyMask(const sim::ucode::AddSta& a) { return a.bytes4[13 - 4]; }

  // A held MPDU keeps its buffer out of the ring. An equal count therefore shows that released and
  // dropped frames alike have given their buffers back.
  void ExpectRingWhole() { EXPECT_EQ(Ring()->count, baseline_); }

  // Handed to the peer with each packet, because the receive packets are built for a given MAC
  // type.
  int macType_ = 0;
  ULONG baseline_ = 0;
  std::array<UCHAR, 6> own_{};
  std::unique_ptr<BaOriginator> peer_;
};

// ---- Reordering -------------------------------------------------------------------------

struct BarStep {
  int sequence;
};
using Step = std::variant<std::vector<int>, BarStep>;
// One script run against a window of 64. A step is either one A-MPDU, listed in arrival order, or
// one block-ack request.
struct ReorderCase {
  const char* name;
  int start;
  std::vector<Step> steps;
  // What has gone up by the end of the steps, before the teardown.
  std::vector<int> released;
  std::vector<int> heldAfterwards;  // forwarded by the teardown, in order
};

// A frame beyond the window becomes its new last slot: with start 0, sequence 70 moves the start
// to 70 - 63 = 7, so 3 goes up while 8 waits for 7. The same sum modulo 4096 serves the wrap: from
// start 4000, sequence 40 counts as 4136 and moves the start to 4073, which releases 4001. A
// block-ack request moves the start to its own number, and the run of frames present from there
// goes up too; one that lies behind the start is ignored.
const ReorderCase kReorderCases[] = {
    {"HoleFilledReleasesInOrder", 0, {std::vector<int>{1, 2}, std::vector<int>{0}}, {0, 1, 2}, {}},
    {"FrameBeyondTheWindowMovesIt",
     0,
     {std::vector<int>{3, 8}, std::vector<int>{70}},
     {3},
     {8, 70}},
    {"FrameBeyondTheWindowThenTheHoles", 0, {std::vector<int>{3, 8, 70}, std::vector<int>{7}}, {3, 7, 8}, {70}},
    {"OldAndRepeatedFramesAreDropped",
     0,
     {std::vector<int>{0}, std::vector<int>{0}, std::vector<int>{2, 2}, std::vector<int>{1}},
     {0, 1, 2},
     {}},
    {"RetransmissionOfAHeldFrameIsDropped", 10, {std::vector<int>{11, 12}, std::vector<int>{12, 10}}, {10, 11, 12}, {}},
    {"BarReleasesWhatIsBeforeIt",
     0,
     {std::vector<int>{3, 12}, BarStep{10}, std::vector<int>{10, 11}},
     {3, 10, 11, 12},
     {}},
    {"BarBeforeTheWindowChangesNothing", 20, {std::vector<int>{22}, BarStep{5}}, {}, {22}},
    {"BarOnTheHeldHeadReleasesTheRun", 0, {std::vector<int>{2, 3, 5}, BarStep{2}}, {2, 3}, {5}},
    {"WrapFrom4095To0", 4095, {std::vector<int>{0}, std::vector<int>{4095}, std::vector<int>{1}}, {4095, 0, 1}, {}},
    {"WindowMovesAcrossTheWrap", 4000, {std::vector<int>{4001}, std::vector<int>{40}}, {4001}, {40}},
};

class ReorderCaseTest : public ReorderTest,
                        public ::testing::WithParamInterface<std::tuple<Family, ReorderCase>> {};

// Plays the steps, compares what went up, then tears the agreement down to make the frames still
// held visible. A frame lost in the window would be missing from both lists.
TEST_P(ReorderCaseTest, MsdusGoUpInSequence) {
  const auto& [family, c] = GetParam();
  Start(family);
  ASSERT_EQ(Addba(ParameterSet(64), static_cast<USHORT>(c.start)), NDIS_STATUS_SUCCESS);
  for (const Step& step : c.steps) {
    if (const auto* bar = std::get_if<BarStep>(&step))
      Bar(bar->sequence);
    else
      Aggregate(std::get<std::vector<int>>(step));
  }
  EXPECT_EQ(Released(), c.released);
  // Cleared so that the next comparison sees the teardown's frames alone.
  Upper().receives.clear();
  // The teardown forwards what was still held, in order.
  ASSERT_EQ(Delba(), NDIS_STATUS_SUCCESS);
  Run(1000);
  EXPECT_EQ(Released(), c.heldAfterwards);
  // A teardown ordered from above is not reported back as a DELBA indication.
  EXPECT_TRUE(Delbas().empty());
  Upper().receives.clear();
  ExpectRingWhole();
}

// The empty prefix leaves the suite name bare; the two families times ten scripts give twenty
// tests, named such as Calvex_WrapFrom4095To0.
INSTANTIATE_TEST_SUITE_P(, ReorderCaseTest,
                         ::testing::Combine(::testing::Values(Family::CalvexA, Family::Tolvar),
                                            ::testing::ValuesIn(kReorderCases)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param) == Family::Tolvar ? "Tolvar_" : "Calvex_") +
                                  std::get<1>(info.param).name;
                         });

// Every arrival order of one window's frames comes out as whole sequence numbers in 802.11
// order: each MSDU once, never one before a lower one still to come unless the window
// forced it past.
TEST_F(ReorderTest, ShuffledAggregatesComeOutInOrderOnce) {
  Start(Family::CalvexC);
  ASSERT_EQ(Addba(ParameterSet(64), 4080), NDIS_STATUS_SUCCESS);
  std::vector<int> sequences;
  // 4080 to 4095, then 0 to 31. All 48 lie inside the window of 64 from 4080, so no arrival order
  // can push the window on and the output has to be the full sorted list.
  for (int i = 0; i < 48; i++) sequences.push_back((4080 + i) % 4096);
  // A fixed seed and a hand-written generator give the same shuffle on every run and platform. The
  // index is taken from bits 8 up, since the low bits of such a generator repeat with short
  // periods.
  uint32_t seed = 7;
  std::vector<int> order = sequences;
  for (size_t i = order.size() - 1; i > 0; i--) {
    seed = seed * 1103515245 + 12345;
    std::swap(order[i], order[(seed >> 8) % (i + 1)]);
  }
  // Six aggregates of eight; 48 divides evenly, so the end iterator stays within the vector.
  for (size_t i = 0; i < order.size(); i += 8)
    Aggregate(std::vector<int>(order.begin() + static_cast<long>(i), order.begin() + static_cast<long>(i + 8)));
  EXPECT_EQ(Released(), sequences);
  ExpectRingWhole();
}

// ---- Agreements ---------------------------------------------------------------------------

TEST_F(ReorderTest, AgreementIsInstalledAndRemovedInTheMicrocode) {
  Start(Family::CalvexA);
  ASSERT_EQ(Addba(ParameterSet(32), 0x123), NDIS_STATUS_SUCCESS);
  {
    const auto& a = LastAddSta();
    EXPECT_EQ(a.mode, 1);
    EXPECT_EQ(a.station, 0);  // the access point
    EXPECT_EQ(ModifyMask(a), 8);
    EXPECT_EQ(a.byte84, kTid);
    // The command carries the bare sequence number, without the four fragment bits that Addba had
    // shifted in.
    EXPECT_EQ(a.word86, 0x123);
    EXPECT_EQ(a.flagsMask, 0u);
  }
  // Two counts are followed: both rise with the set-up and have to be back at 0 after the
  // teardown.
  EXPECT_EQ(Rx()->baActive, 1);
  EXPECT_EQ(Rx()->baInstalled, 1);
  ASSERT_EQ(Delba(kTid, OID_ZWLAN_RECIPIENT_DELBA_REQ), NDIS_STATUS_SUCCESS);
  {
    const auto& a = LastAddSta();
    EXPECT_EQ(ModifyMask(a), 16);
    EXPECT_EQ(a.byte85, kTid);
  }
  EXPECT_EQ(Rx()->baActive, 0);
  EXPECT_EQ(Rx()->baInstalled, 0);
  // A second teardown finds nothing.
  EXPECT_NE(Delba(), NDIS_STATUS_SUCCESS);
}

// MAC type 0 takes the starting sequence number as the others do, at set-up as after a reset.
TEST_F(ReorderTest, BriselGetsTheSequenceNumberAtSetUp) {
  Start(Family::Brisel);
  ASSERT_EQ(Addba(ParameterSet(8), 0x123), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(ModifyMask(LastAddSta()), 8);
  EXPECT_EQ(LastAddSta().word86, 0x123);
}

// The refusals come before any command: the model's log has the same length after all five. The
// first accepted request then shows that the refused ones left nothing behind that blocks the TID.
TEST_F(ReorderTest, AddbaRequestsThatAreRefused) {
  Start(Family::CalvexA);
  const size_t commands = Model().AddStaLog().size();
  EXPECT_NE(Addba(ParameterSet(0), 0), NDIS_STATUS_SUCCESS);                      // buffer size 0
  EXPECT_NE(Addba(ParameterSet(65), 0), NDIS_STATUS_SUCCESS);                     // beyond 64
  EXPECT_NE(Addba(ParameterSet(1023), 0), NDIS_STATUS_SUCCESS);                   // largest the field holds
  EXPECT_NE(Addba(ParameterSet(64, kTid, false), 0), NDIS_STATUS_SUCCESS);        // delayed policy
  const Mac stranger = {0x02, 1, 2, 3, 4, 5};
  EXPECT_NE(Addba(ParameterSet(64), 0, 0, stranger), NDIS_STATUS_SUCCESS);        // no station
  EXPECT_EQ(Model().AddStaLog().size(), commands);
  ASSERT_EQ(Addba(ParameterSet(64), 0), NDIS_STATUS_SUCCESS);
  // The other starting sequence makes no difference; the existing agreement stays and is not
  // replaced.
  EXPECT_NE(Addba(ParameterSet(64), 9), NDIS_STATUS_SUCCESS);                     // TID already agreed
  EXPECT_EQ(Rx()->baActive, 1);
  // A command buffer too short for its record.
  UCHAR shortBuffer[11] = {};
  ULONG read = 0, needed = 0;
  EXPECT_NE(mmacAlMpSetInformation(fp(), MMAC_CMD_ADDBA_REQUEST, shortBuffer, sizeof(shortBuffer), &read, &needed),
            NDIS_STATUS_SUCCESS);
  // The peer address ends at byte 9, so a record of nine bytes lacks its last byte.
  EXPECT_NE(mmacAlMpSetInformation(fp(), MMAC_CMD_RECIPIENT_DELBA, shortBuffer, 9, &read, &needed),
            NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Rx()->baActive, 1);
}

// The installed-agreement limit: 3 on MAC type 0, 16 on the others.
class LimitTest : public ReorderTest, public ::testing::WithParamInterface<std::pair<Family, ULONG>> {};

// Fills the limit, then asks once more for a different station. The refusal there shows that the
// limit is counted over all stations and not per station.
TEST_P(LimitTest, AgreementBeyondTheLimitIsRefused) {
  const auto [family, limit] = GetParam();
  Start(family);
  const Mac second = {0x00, 0x1B, 0x2C, 0x3D, 0x4E, 0x60};
  // The second station has to be in the table, or its request would be refused for lack of a
  // record instead of for the limit.
  AddStation(second);
  // The access point has only 16 TIDs to give. At the limit of 16 they are all taken, so the
  // request beyond it needs another station.
  for (ULONG i = 0; i < limit; i++)
    ASSERT_EQ(Addba(ParameterSet(8, i % 16), 0, 0, i < 16 ? kAp : second), NDIS_STATUS_SUCCESS) << i;
  EXPECT_NE(Addba(ParameterSet(8, 0), 0, 0, second), NDIS_STATUS_SUCCESS);
  // A teardown makes room again.
  ASSERT_EQ(Delba(1), NDIS_STATUS_SUCCESS);
  // The same request that was refused above now succeeds, since removing TID 1, agreed under both
  // limits, freed one place.
  EXPECT_EQ(Addba(ParameterSet(8, 0), 0, 0, second), NDIS_STATUS_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(, LimitTest,
                         ::testing::Values(std::pair{Family::Brisel, 3ul}, std::pair{Family::CalvexA, 16ul}),
                         [](const auto& info) { return info.param.first == Family::Brisel ? "Brisel" : "Calvex"; });

// Differs from a DELBA command, which forwards the held MPDUs: here the station is gone, so they
// are dropped and their buffers return to the ring.
TEST_F(ReorderTest, StationRemovalDropsHeldMpdus) {
  Start(Family::CalvexA);
  ASSERT_EQ(Addba(ParameterSet(64), 0, 100), NDIS_STATUS_SUCCESS);
  Aggregate({2, 3});
  EXPECT_TRUE(Released().empty());
  // Proves that 2 and 3 are really held behind the missing 0; without this the ring check at the
  // end could pass with nothing to drop.
  EXPECT_NE(Ring()->count, baseline_);
  DeleteStation(kAp);
  Run(1000);
  EXPECT_TRUE(Released().empty());
  EXPECT_EQ(Rx()->baActive, 0);
  EXPECT_EQ(Rx()->baInstalled, 0);
  ExpectRingWhole();
  // The timer stopped with the last agreement: no indication ever comes.
  Run(1000000);
  EXPECT_TRUE(Delbas().empty());
}

// Sequences 0 to 4 go up before the reset, so the window starts at 5. The agreement has to be
// installed again with 5, not with the 0 it was set up with.
TEST_F(ReorderTest, ResetInstallsAgreementsAgainAtTheirWindowStart) {
  Start(Family::CalvexA);
  ASSERT_EQ(Addba(ParameterSet(64), 0), NDIS_STATUS_SUCCESS);
  Aggregate({0, 1, 2, 3, 4});
  // The original set-up command has the same mode and mask as the restored one. Searching from
  // this position keeps the search from finding it first.
  const size_t before = Model().AddStaLog().size();
  const MsysResetRequest request{1, 4, 0};
  ASSERT_EQ(mibOrdVarLenTblSetLocked(mib(), MIB_VL_RESET_REQUEST, sizeof(request), &request), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(mmacAlMpReset(fp()), NDIS_STATUS_SUCCESS);
  Run(100000);
  ASSERT_EQ(Upper().resetCompletes, (std::vector<ULONG>{NDIS_STATUS_SUCCESS}));
  const auto& log = Model().AddStaLog();
  auto restored = std::find_if(log.begin() + static_cast<long>(before), log.end(),
                               [](const sim::ucode::AddSta& a) { return a.mode == 1 && a.bytes4[13 - 4] == 8; });
  ASSERT_NE(restored, log.end());
  EXPECT_EQ(restored->byte84, kTid);
  EXPECT_EQ(restored->word86, 5);
  // The counts are still 1, so the restore did not count the same agreement twice.
  EXPECT_EQ(Rx()->baActive, 1);
  EXPECT_EQ(Rx()->baInstalled, 1);
}

// ---- DELBA indications ---------------------------------------------------------------------

TEST_F(ReorderTest, AggregateWithoutAgreementIsDroppedWithOneIndication) {
  // No Addba is sent here. Five MPDUs arrive in two aggregates and yield two indications, one for
  // each aggregate and not one for each MPDU.
  Start(Family::CalvexA);
  Aggregate({1, 2, 3});
  Aggregate({4, 5});
  EXPECT_TRUE(Released().empty());
  const auto delbas = Delbas();
  ASSERT_EQ(delbas.size(), 2u);
  // The TID sits in the top four bits: 5 << 12 is 0x5000.
  EXPECT_EQ(delbas[0].parameterSet, kTid << 12);
  EXPECT_EQ(delbas[0].reason, kDelbaReasonNoAgreement);
  EXPECT_EQ(std::memcmp(delbas[0].peer, kAp.data(), 6), 0);
  // Tells the receiver of the indication that no agreement exists for this TID, in contrast to the
  // fragment and timeout cases, where the field is 1.
  EXPECT_EQ(delbas[0].agreement, 0u);
  EXPECT_EQ(delbas[0].sendDelba, 1u);
  // A block-ack request without an agreement too; the request itself goes nowhere.
  Bar(7);
  ASSERT_EQ(Delbas().size(), 3u);
  EXPECT_EQ(Delbas()[2].reason, kDelbaReasonNoAgreement);
  ExpectRingWhole();
}

// Both fragments of sequence 0 are dropped, and each arrives in an aggregate of its own, hence two
// indications.
TEST_F(ReorderTest, FragmentUnderAgreementIsDroppedWithReason37) {
  Start(Family::CalvexA);
  ASSERT_EQ(Addba(ParameterSet(64), 0), NDIS_STATUS_SUCCESS);
  Deliver(peer_->Ampdu(macType_, {peer_->Mpdu(0, false, 0, 0, true)}));
  Deliver(peer_->Ampdu(macType_, {peer_->Mpdu(0, false, 0, 1, false)}));
  EXPECT_TRUE(Released().empty());
  const auto delbas = Delbas();
  ASSERT_EQ(delbas.size(), 2u);
  EXPECT_EQ(delbas[0].reason, kDelbaReasonUnwanted);
  EXPECT_EQ(delbas[0].agreement, 1u);
  // The agreement stays until the QoS service tears it down.
  Aggregate({0});
  // Sequence 0 still goes up when it comes whole, so the dropped fragments neither moved the
  // window nor marked the number as received.
  EXPECT_EQ(Released(), std::vector<int>{0});
  ExpectRingWhole();
}

TEST_F(ReorderTest, ShortBlockAckRequestIsDroppedAndMovesNothing) {
  Start(Family::CalvexA);
  ASSERT_EQ(Addba(ParameterSet(64), 0), NDIS_STATUS_SUCCESS);
  Aggregate({3});
  // A block-ack request has 16 bytes of header, 2 of control and 2 of starting sequence control.
  // The lengths end before the control field, before the sequence control and in the middle of it.
  for (size_t length : {16u, 18u, 19u}) Bar(10, length);
  EXPECT_TRUE(Released().empty());
  EXPECT_TRUE(Delbas().empty());
  Bar(10);
  // The same request at its full 20 bytes moves the window to 10 and releases 3, so it was the
  // length that stopped the others.
  EXPECT_EQ(Released(), std::vector<int>{3});
  ExpectRingWhole();
}

// 100 TU at 32 ms ticks is 4 ticks: the first indication at the 5th tick after set-up, 4
// ticks after the last frame or request; one per expiry.
TEST_F(ReorderTest, InactivityIndicatesOncePerExpiry) {
  Start(Family::CalvexA);
  ASSERT_EQ(Addba(ParameterSet(64), 0, 100), NDIS_STATUS_SUCCESS);
  // The extra half tick places each check midway between two ticks, so a small shift in timing
  // cannot change the result. This one falls after the 4th tick, the next after the 5th.
  Run(4 * 32000 + 16000);
  EXPECT_TRUE(Delbas().empty());
  Run(32000);
  ASSERT_EQ(Delbas().size(), 1u);
  EXPECT_EQ(Delbas()[0].reason, kDelbaReasonTimeout);
  EXPECT_EQ(Delbas()[0].agreement, 1u);
  EXPECT_EQ(Delbas()[0].sendDelba, 1u);
  // Still expired, and not indicated again.
  Run(10 * 32000);
  EXPECT_EQ(Delbas().size(), 1u);
  // A block-ack request reloads the countdown: 4 more ticks.
  Bar(0);
  Run(3 * 32000);
  // Three ticks after the request the countdown has not run out; the fourth brings the second
  // indication.
  EXPECT_EQ(Delbas().size(), 1u);
  Run(32000);
  EXPECT_EQ(Delbas().size(), 2u);
  // The agreement is still there until the QoS service removes it.
  EXPECT_EQ(Rx()->baActive, 1);
}

// The fragment number of a starting sequence control is reserved: a peer that sets it
// neither loses the MPDU at the starting sequence nor stalls the window.
class StartingSequenceTest : public ReorderTest, public ::testing::WithParamInterface<Family> {};

TEST_P(StartingSequenceTest, FragmentBitsAreIgnored) {
  Start(GetParam());
  // Built by hand because Addba shifts a plain sequence number and so cannot set the fragment
  // bits.
  AddbaRequestParams p{ParameterSet(64), 0, 0x0005, {}};  // sequence 0, fragment 5
  std::memcpy(p.peer, kAp.data(), 6);
  ULONG read = 0, needed = 0;
  ASSERT_EQ(mmacAlMpSetInformation(fp(), MMAC_CMD_ADDBA_REQUEST, &p, sizeof(p), &read, &needed), NDIS_STATUS_SUCCESS);
  Run(1000);
  EXPECT_EQ(LastAddSta().word86, 0);
  Aggregate({1});
  Aggregate({0});
  EXPECT_EQ(Released(), (std::vector<int>{0, 1}));
  Aggregate({3});
  auto bar = peer_->Bar(10);
  // Byte 18 is the low byte of the starting sequence control. Sequence 10 gives 0xA0 there, and
  // the change makes it 0xA7, which still has to be read as 10.
  bar[18] |= 0x7;  // sequence 10, fragment 7
  Deliver(peer_->Single(macType_, bar));
  Aggregate({11, 10});
  // The request releases 3 and moves the start to 10; 11 then waits for 10, although it arrives
  // first in the aggregate.
  EXPECT_EQ(Released(), (std::vector<int>{0, 1, 3, 10, 11}));
  ASSERT_EQ(Delba(), NDIS_STATUS_SUCCESS);
  Upper().receives.clear();
  ExpectRingWhole();
}

INSTANTIATE_TEST_SUITE_P(, StartingSequenceTest, ::testing::Values(Family::CalvexA, Family::Tolvar),
                         [](const auto& info) { return std::string(info.param == Family::Tolvar ? "Tolvar" : "Calvex"); });

// An idle agreement's countdown stops at 0 instead of counting down without end.
TEST_F(ReorderTest, IdleCountdownStopsAtZero) {
  Start(Family::CalvexA);
  ASSERT_EQ(Addba(ParameterSet(64), 0, 0), NDIS_STATUS_SUCCESS);
  // Ten ticks without traffic: a countdown that kept falling would be well below 0 by now.
  Run(10 * 32000);
  MibLockRequest request{};
  request.staTable = mib()->staTable;
  imibAquireTblLock(mib(), &request, 1, "test");
  void* record = nullptr;
  void* field = nullptr;
  ASSERT_EQ(mibStaTblGetExact(mib()->staTable, kAp.data(), 0, &record), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(mibStaTblGetFld(mib()->staTable, kMmacStaFieldRx, record, &field), NDIS_STATUS_SUCCESS);
  // Copied out while the lock is held, since the field points into the station's record in the
  // table.
  const LONG countdown = static_cast<StationRxPart*>(field)->tids[kTid].countdown;
  imibReleaseTblLock(mib(), &request, 1, "test");
  EXPECT_EQ(countdown, 0);
  EXPECT_TRUE(Delbas().empty());
}

// A timeout of 0 in the request means no inactivity limit, so 100 ticks, or 3.2 seconds, of
// silence bring no indication.
TEST_F(ReorderTest, NoTimeoutWithoutTimeoutValue) {
  Start(Family::CalvexA);
  ASSERT_EQ(Addba(ParameterSet(64), 0, 0), NDIS_STATUS_SUCCESS);
  Run(100 * 32000);
  EXPECT_TRUE(Delbas().empty());
}

// The agreement asks for a timeout of 100 TU, yet with a period of 0 no timer is armed and nothing
// expires in two seconds.
TEST_F(ReorderTest, TimerPeriodZeroMeansNoTimerAndNoTimeouts) {
  Start(Family::CalvexA, 0);
  ASSERT_EQ(Addba(ParameterSet(64), 0, 100), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Rx()->qosTimerArmed, 0);
  Run(2000000);
  EXPECT_TRUE(Delbas().empty());
  Aggregate({1, 0});
  // Reordering is driven by arriving frames and works without the timer.
  EXPECT_EQ(Released(), (std::vector<int>{0, 1}));
}

}  // namespace
}  // namespace mmactest
