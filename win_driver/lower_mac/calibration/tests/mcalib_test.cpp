// The calibration service over the simulated adapter: start-up from the radio grant to
// set-up, the pass over host-side calibrations installed into slots, the watchdog, the
// periodic slot, resets and the diagnostic query.
#include <cstring>
#include <utility>
#include <vector>

#include "platform/sched/sched.h"
#include "sim/ucode/calib_model.h"
#include "win_driver/framework/mib.h"
#include "win_driver/lower_mac/calibration/mcalib_internal.h"
#include "win_driver/lower_mac/calibration_scripts/mcalib_scripts.h"
#include "win_driver/lower_mac/core/mmac.h"
#include "win_driver/lower_mac/core/mmac_events.h"
#include "win_driver/lower_mac/core/mmac_oids.h"
#include "win_driver/lower_mac/core/mmac_ordinals.h"
#include "win_driver/lower_mac/core/msys.h"
#include "win_driver/lower_mac/core/tests/mmac_fixture.h"

namespace mmactest {
namespace {

struct Seen {
  ULONG id;
  std::vector<UCHAR> data;
};
std::vector<Seen>& Seens() {
  static std::vector<Seen> seen;
  return seen;
}

NDIS_STATUS RecordEvent(MacService*, FlowContext*, MacEvent* event) {
  const auto* d = static_cast<const UCHAR*>(event->data);
  Seens().push_back({event->id, d ? std::vector<UCHAR>(d, d + event->length) : std::vector<UCHAR>{}});
  return NDIS_STATUS_SUCCESS;
}

// A service id that takes none of these events itself.
constexpr ULONG kRecorderService = 19;

size_t Count(ULONG id) {
  size_t n = 0;
  for (const Seen& s : Seens()) n += s.id == id ? 1 : 0;
  return n;
}

// The host-side calibration that the tests install into a slot: what it answers, one
// result per call (the last one repeats), and what it does before answering.
struct TestCalibration {
  std::vector<ULONG> results{kCalibRunDone};
  ULONG calls = 0;
  bool armWatchdog = false;
  bool sendRead = false;  // a waiting read of MIB word 0x4400, bank 0
};
TestCalibration& Calibration() {
  static TestCalibration c;
  return c;
}

ULONG RunTestCalibration(CalibSlot* slot, FlowContext* flow) {
  TestCalibration& c = Calibration();
  const ULONG r = c.results[c.calls < c.results.size() ? c.calls : c.results.size() - 1];
  c.calls++;
  if (c.armWatchdog) mcalibSetCmdWatchDog(slot, flow, kCalibWatchdogMs, 0);
  if (c.sendRead) mcalibSendReadMibHc(slot, 0x4400, 0, flow);
  return r;
}

class McalibTest : public MmacTest {
 protected:
  void SetUp() override {
    MmacTest::SetUp();
    Seens().clear();
    Calibration() = TestCalibration{};
  }
  // Builds the lower MAC with the recorder on the calibration's events.
  void Start(Family family) {
    ASSERT_EQ(Build(family), NDIS_STATUS_SUCCESS);
    for (ULONG e : {MMAC_EV_NIC_CALIBRATION, MMAC_EV_COEX_REQUEST_RF_LOCAL, MMAC_EV_CALIB_RF_ACTIVE,
                    MMAC_EV_CALIB_RF_RELEASE, MMAC_EV_COEX_RELEASE_RF_LOCAL, MMAC_EV_NIC_CALIBRATION_COMPLETE})
      Subscribe(e, kRecorderService, RecordEvent);
  }
  CalibService* calib() { return reinterpret_cast<CalibService*>(fpGetServiceName(fp(), "Calibration Service")); }
  // The generation's transmit-power operations out of the way (only `free` stays, for the
  // slot's record): the pass and the events then meet only the installed calibration.
  void WithoutTxPowerOps() {
    TxPowerOps ops = {};
    ops.free = calib()->txPowerOps.free;
    calib()->txPowerOps = ops;
  }
  // The test hook: a host-side calibration in a registered slot.
  void Install(ULONG n) {
    ASSERT_NE(calib()->slots[n], nullptr);
    calib()->slots[n]->run = RunTestCalibration;
  }
  NDIS_STATUS Post(ULONG id, const void* data = nullptr, ULONG length = 0) {
    return fpStartFlowWithEvent(fp(), id, 0, data, length);
  }
  // A second adapter in the same test: the first one's configuration handle goes with it.
  void Rebuild(Family family) {
    Destroy();
    NdisCloseConfiguration(context_.configHandle);
    context_.configHandle = nullptr;
    Seens().clear();
    Start(family);
  }
  // Calls a handler in a flow of its own and runs what it posted; the handler's status.
  NDIS_STATUS Call(EventHandler handler, ULONG id, void* data, ULONG length) {
    FlowContext* flow = cfConstruct(fp());
    if (!flow) return NDIS_STATUS_RESOURCES;
    MacEvent event{id, 0, data, length, nullptr};
    const NDIS_STATUS status = handler(&calib()->head, flow, &event);
    cfPumpTheEventQueue(flow);
    cfDestruct(flow);
    return status;
  }
  std::vector<ULONG> Order() {
    std::vector<ULONG> order;
    for (const Seen& s : Seens())
      if (s.id != MMAC_EV_COEX_REQUEST_RF_LOCAL || s.data == std::vector<UCHAR>{5, 0}) order.push_back(s.id);
    return order;
  }
};

class McalibStartUpTest : public McalibTest, public ::testing::WithParamInterface<Family> {};

// From the NIC calibration to set-up in the order of the grant, the pass and the release.
TEST_P(McalibStartUpTest, RunsThePassBetweenTheGrantAndSetup) {
  Start(GetParam());
  Install(CALIB_SLOT_TX_POWER);
  ASSERT_EQ(BringUp(), STATUS_SUCCESS);
  EXPECT_EQ(Order(), (std::vector<ULONG>{MMAC_EV_NIC_CALIBRATION, MMAC_EV_COEX_REQUEST_RF_LOCAL,
                                         MMAC_EV_CALIB_RF_ACTIVE, MMAC_EV_CALIB_RF_RELEASE,
                                         MMAC_EV_COEX_RELEASE_RF_LOCAL, MMAC_EV_NIC_CALIBRATION_COMPLETE}));
  for (const Seen& s : Seens())
    if (s.id == MMAC_EV_COEX_RELEASE_RF_LOCAL || s.id == MMAC_EV_NIC_CALIBRATION_COMPLETE)
      EXPECT_EQ(s.data, (std::vector<UCHAR>{6, 0}));
  EXPECT_EQ(Calibration().calls, 1u);
  EXPECT_EQ(calib()->processState, CALIB_STATE_IDLE);
  EXPECT_EQ(calib()->currentSlot, CALIB_SLOT_TX_POWER);
  EXPECT_EQ(Ordinal(MIB_NIC_ERROR_STATUS) & kCalibNicErrorBit, 0u);
  EXPECT_EQ(StatusCount(MMAC_STATUS_NIC_SETUP_COMPLETE), 1u);
}

INSTANTIATE_TEST_SUITE_P(Families, McalibStartUpTest,
                         ::testing::Values(Family::Brisel, Family::Tolvar, Family::CalvexA, Family::CalvexB,
                                           Family::CalvexC));

// The default mask registers the transmit-power slot alone; Brisel leaves the slots it
// does not use unregistered, Calvex keeps an empty record for its unsupported DC slot.
TEST_F(McalibTest, RegistryMaskSelectsTheSlots) {
  Start(Family::Brisel);
  for (ULONG n = 0; n < kCalibSlotCount; n++) EXPECT_EQ(calib()->registered[n], n == CALIB_SLOT_TX_POWER) << n;
  EXPECT_EQ(calib()->firstSlot, CALIB_SLOT_TX_POWER);
  EXPECT_EQ(calib()->currentSlot, CALIB_SLOT_TX_POWER);
  EXPECT_EQ(Ordinal(1007), 0xFFFFFFFFu);
  EXPECT_EQ(Ordinal(1004), 0xFFFFFFFFu);
  registry().SetInt("CalibrationActive", 0x3345);
  Rebuild(Family::Brisel);
  const ULONG kBrisel[] = {0, 2, 6, 8, 9, 12, 13};
  const bool kBriselKept[] = {true, true, false, false, false, false, false};
  for (ULONG i = 0; i < 7; i++) EXPECT_EQ(calib()->registered[kBrisel[i]], kBriselKept[i]) << kBrisel[i];
  EXPECT_EQ(calib()->firstSlot, 0u);
  registry().SetInt("CalibrationActive", 0x4);
  Rebuild(Family::CalvexA);
  EXPECT_EQ(calib()->registered[CALIB_SLOT_DC], 1);
  ASSERT_NE(calib()->slots[CALIB_SLOT_DC], nullptr);
  EXPECT_EQ(calib()->slots[CALIB_SLOT_DC]->run, nullptr);
  EXPECT_TRUE(calib()->flags & CALIB_FLAG_WIDE_WORDS);
  // The empty record is skipped: start-up still ends with the radio released.
  ASSERT_EQ(BringUp(), STATUS_SUCCESS);
  EXPECT_EQ(Count(MMAC_EV_CALIB_RF_RELEASE), 1u);
}

// The old-layout mark leaves Brisel and Tolvar alone: their calibration data is never marked seen.
TEST_F(McalibTest, OldLayoutMarkSkipsBriselAndTolvar) {
  const struct {
    Family family;
    UCHAR seen;
  } kCases[] = {{Family::Brisel, 0}, {Family::Tolvar, 0}, {Family::CalvexA, 1}, {Family::CalvexC, 1}};
  for (const auto& c : kCases) {
    if (&c == kCases)
      Start(c.family);
    else
      Rebuild(c.family);
    ASSERT_EQ(BringUp(), STATUS_SUCCESS);
    ASSERT_EQ(Post(MMAC_EV_CALIB_DATA_VALID), NDIS_STATUS_SUCCESS);
    Run(1000);
    EXPECT_EQ(calib()->calibDataSeen, c.seen) << static_cast<int>(c.family);
  }
}

// A test calibration in slot 1: the first pass releases the radio and posts the 60 s
// event; each later expiry runs a pass that keeps the radio.
TEST_F(McalibTest, PeriodicSlotRunsEverySixtySecondsWithoutReleasing) {
  Start(Family::Tolvar);
  Install(CALIB_SLOT_TX_POWER);
  ASSERT_EQ(BringUp(), STATUS_SUCCESS);
  EXPECT_EQ(Calibration().calls, 1u);
  Run(59'000'000);
  EXPECT_EQ(Calibration().calls, 1u);
  Run(1'100'000);
  EXPECT_EQ(Calibration().calls, 2u);
  Run(60'000'000);
  EXPECT_EQ(Calibration().calls, 3u);
  EXPECT_EQ(Count(MMAC_EV_CALIB_RF_RELEASE), 1u);
  EXPECT_EQ(calib()->processState, CALIB_STATE_IDLE);
}

// A periodic event during a pass only marks the slot; the pass runs it again before it
// ends. A wait expiry advances only the current slot; a reply of another slot is dropped.
TEST_F(McalibTest, EventsDuringAPassMarkOrAdvanceOnlyTheCurrentSlot) {
  registry().SetInt("CalibrationActive", 0x12);  // slots 1 and 4
  Start(Family::Brisel);
  Install(CALIB_SLOT_TX_POWER);
  Install(CALIB_SLOT_TX_IQ);
  Calibration().results = {kCalibRunDone, kCalibRunWaiting, kCalibRunDone};
  ASSERT_EQ(Post(MMAC_EV_CALIB_RF_ACTIVE), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(calib()->processState, CALIB_STATE_WAITING);
  ASSERT_EQ(calib()->currentSlot, CALIB_SLOT_TX_IQ);
  ASSERT_EQ(Calibration().calls, 2u);

  const ULONG slot1 = CALIB_SLOT_TX_POWER;
  Post(MMAC_EV_CALIB_TX_POWER_PERIODIC, &slot1, sizeof(slot1));
  EXPECT_EQ(calib()->requested[CALIB_SLOT_TX_POWER], 1);
  EXPECT_EQ(calib()->processState, CALIB_STATE_WAITING);

  CalibReplyEventData late{CALIB_SLOT_TX_POWER, 0, nullptr, 0};
  Post(MMAC_EV_CALIB_HOST_CMD_CB, &late, sizeof(late));
  Post(MMAC_EV_CALIB_WAIT, &slot1, sizeof(slot1));
  EXPECT_EQ(calib()->slots[CALIB_SLOT_TX_POWER]->step, 0u);
  EXPECT_EQ(Calibration().calls, 2u);
  EXPECT_EQ(calib()->processState, CALIB_STATE_WAITING);

  const ULONG slot4 = CALIB_SLOT_TX_IQ;
  Post(MMAC_EV_CALIB_WAIT, &slot4, sizeof(slot4));
  EXPECT_EQ(calib()->slots[CALIB_SLOT_TX_IQ]->step, 1u);
  EXPECT_EQ(calib()->slots[CALIB_SLOT_TX_POWER]->step, 0u);
  // Slot 4 finished, then the marked slot 1 ran once more in the same pass.
  EXPECT_EQ(Calibration().calls, 4u);
  EXPECT_EQ(calib()->requested[CALIB_SLOT_TX_POWER], 0);
  EXPECT_EQ(calib()->processState, CALIB_STATE_IDLE);
  EXPECT_EQ(Count(MMAC_EV_CALIB_RF_RELEASE), 1u);
}

// A run that keeps asking to go again ends the pass after a bounded number of rounds,
// with the slot left requested for the next trigger.
TEST_F(McalibTest, RunThatNeverSettlesLeavesTheSlotRequested) {
  Start(Family::Brisel);
  WithoutTxPowerOps();
  Install(CALIB_SLOT_TX_POWER);
  Calibration().results = {7};
  ASSERT_EQ(BringUp(), STATUS_SUCCESS);
  EXPECT_EQ(Calibration().calls, kCalibMaxPassRounds);
  EXPECT_EQ(calib()->requested[CALIB_SLOT_TX_POWER], 1);
  EXPECT_EQ(calib()->processState, CALIB_STATE_IDLE);
  EXPECT_EQ(Count(MMAC_EV_CALIB_RF_RELEASE), 1u);
}

// A command left without reply: five 500 ms expiries during the first pass raise bit 17,
// the radio is still released, start-up completes and set-up raises the bit again.
TEST_F(McalibTest, WatchdogGivingUpDuringStartUpStillCompletesIt) {
  Start(Family::CalvexB);
  Install(CALIB_SLOT_TX_POWER);
  Calibration().results = {kCalibRunWaiting};
  Calibration().armWatchdog = true;
  Run(2'400'000);
  EXPECT_EQ(calib()->processState, CALIB_STATE_WAITING);
  EXPECT_EQ(Count(MMAC_EV_CALIB_RF_RELEASE), 0u);
  Run(400'000);
  EXPECT_NE(Ordinal(MIB_NIC_ERROR_STATUS) & kCalibNicErrorBit, 0u);
  EXPECT_EQ(Count(MMAC_EV_CALIB_RF_RELEASE), 1u);
  EXPECT_EQ(Count(MMAC_EV_COEX_RELEASE_RF_LOCAL), 1u);
  EXPECT_EQ(StatusCount(MMAC_STATUS_NIC_SETUP_COMPLETE), 1u);
  EXPECT_EQ(calib()->processState, CALIB_STATE_ERROR);
  EXPECT_EQ(Calibration().calls, 1u);

  // The reply or wait that comes after the watchdog gave up finds the radio released:
  // the pass does not go on and start-up is not reported a second time.
  Calibration().results = {kCalibRunDone};
  CalibReplyEventData late{CALIB_SLOT_TX_POWER, 0, nullptr, 0};
  EXPECT_EQ(Call(mcalibEvHostCmdCb, MMAC_EV_CALIB_HOST_CMD_CB, &late, sizeof(late)), STATUS_UNSUCCESSFUL);
  ULONG slot1 = CALIB_SLOT_TX_POWER;
  EXPECT_EQ(Call(mcalibEvWait, MMAC_EV_CALIB_WAIT, &slot1, sizeof(slot1)), STATUS_UNSUCCESSFUL);
  Run(1'000'000);
  EXPECT_EQ(Calibration().calls, 1u);
  EXPECT_EQ(Count(MMAC_EV_CALIB_RF_RELEASE), 1u);
  EXPECT_EQ(Count(MMAC_EV_COEX_RELEASE_RF_LOCAL), 1u);
  EXPECT_EQ(Count(MMAC_EV_NIC_CALIBRATION_COMPLETE), 1u);
  EXPECT_EQ(calib()->flags & CALIB_FLAG_FULL_PASS, 0u);
}

// The same over the microcode: the pass's own read gets no reply, the command's watchdog
// expires five times, the radio is released, calibration reports complete and set-up
// completes over the command queue the lost reply left behind.
TEST_F(McalibTest, DroppedReplyDuringStartUpReleasesTheRadioAndSetupCompletes) {
  Start(Family::Tolvar);
  Install(CALIB_SLOT_TX_POWER);
  Calibration().results = {kCalibRunWaiting};
  Calibration().sendRead = true;
  nic().microcode.commands().DropReplies(sim::ucode::cmd::kUcodeMibRead, 100);
  Run(2'400'000);
  EXPECT_EQ(calib()->processState, CALIB_STATE_WAITING);
  EXPECT_EQ(Ordinal(MIB_NIC_ERROR_STATUS) & kCalibNicErrorBit, 0u);
  EXPECT_EQ(Count(MMAC_EV_CALIB_RF_RELEASE), 0u);
  Run(400'000);
  EXPECT_NE(Ordinal(MIB_NIC_ERROR_STATUS) & kCalibNicErrorBit, 0u);
  EXPECT_EQ(Count(MMAC_EV_CALIB_RF_RELEASE), 1u);
  EXPECT_EQ(Count(MMAC_EV_COEX_RELEASE_RF_LOCAL), 1u);
  EXPECT_EQ(Count(MMAC_EV_NIC_CALIBRATION_COMPLETE), 1u);
  EXPECT_EQ(calib()->processState, CALIB_STATE_ERROR);
  ASSERT_EQ(BringUp(), STATUS_SUCCESS);
  EXPECT_NE(Ordinal(MIB_NIC_ERROR_STATUS) & kCalibNicErrorBit, 0u);
  EXPECT_EQ(Count(MMAC_EV_CALIB_RF_RELEASE), 1u);
  EXPECT_EQ(Count(MMAC_EV_COEX_RELEASE_RF_LOCAL), 1u);
  EXPECT_EQ(Count(MMAC_EV_NIC_CALIBRATION_COMPLETE), 1u);
  EXPECT_EQ(Calibration().calls, 1u);
  size_t reads = 0;
  for (const sim::ucode::MibAccess& a : nic().microcode.commands().Calib().MibAccesses())
    if (!a.write && a.addresses == std::vector<uint16_t>{0x4400}) reads++;
  EXPECT_EQ(reads, 1u);
}

// The reply that the watchdog waited four times for lands in the receive ring with no
// interrupt: the fifth expiry's poll dispatches it, the pass goes on at once, and the
// next command is watched and answered as any other.
TEST_F(McalibTest, ReplyFoundByTheWatchdogsPollContinuesThePass) {
  Start(Family::Tolvar);
  Subscribe(MMAC_EV_CALIB_WATCHDOG, kRecorderService, RecordEvent);
  Install(CALIB_SLOT_TX_POWER);
  Calibration().results = {kCalibRunWaiting, kCalibRunWaiting, kCalibRunDone};
  Calibration().sendRead = true;
  nic().microcode.commands().DropReplies(sim::ucode::cmd::kUcodeMibRead, 1);
  Run(2'200'000);
  ASSERT_EQ(Count(MMAC_EV_CALIB_WATCHDOG), 4u);
  ASSERT_EQ(Calibration().calls, 1u);
  const sim::device::TxDma::Command read = nic().dma.Commands().back();
  ASSERT_EQ(read.id, sim::ucode::cmd::kUcodeMibRead);
  sim::device::RxPacket reply;
  reply.id = read.id;
  reply.sequence = static_cast<uint16_t>((read.queue << 8) | read.slot);
  reply.body.assign(8, 0);
  dev().HoldInterrupts(true);
  ASSERT_TRUE(dev().DeliverRx({reply}));
  Run(400'000);
  EXPECT_EQ(Count(MMAC_EV_CALIB_WATCHDOG), 5u);
  EXPECT_EQ(Calibration().calls, 2u) << "the pass went on from the fifth expiry";
  EXPECT_EQ(calib()->processState, CALIB_STATE_WAITING);
  EXPECT_EQ(calib()->watchdogRetries, kCalibWatchdogRetries) << "the next command's watchdog, untouched";
  dev().HoldInterrupts(false);
  Run(3'000'000);
  EXPECT_EQ(Calibration().calls, 3u) << "the next command's reply reached the pass";
  EXPECT_EQ(Count(MMAC_EV_CALIB_WATCHDOG), 5u);
  EXPECT_EQ(calib()->processState, CALIB_STATE_IDLE);
  EXPECT_EQ(Ordinal(MIB_NIC_ERROR_STATUS) & kCalibNicErrorBit, 0u);
  EXPECT_EQ(Count(MMAC_EV_CALIB_RF_RELEASE), 1u);
  EXPECT_EQ(Count(MMAC_EV_NIC_CALIBRATION_COMPLETE), 1u);
}

// After a diagnostic reset of mode 6 one wake-on-WLAN event configures instead of
// calibrating; the next one calibrates again.
TEST_F(McalibTest, Mode6DiagnosticResetReplacesTheWakeHandlerOnce) {
  Start(Family::Tolvar);
  Install(CALIB_SLOT_TX_POWER);
  ASSERT_EQ(BringUp(), STATUS_SUCCESS);
  MsysResetRequest request{3, 6, 0};
  ASSERT_EQ(mibOrdVarLenTblSetLocked(mib(), MIB_VL_RESET_REQUEST, sizeof(request), &request), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(Post(MMAC_EV_RESET_INIT), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(calib()->processState, CALIB_STATE_RESET);
  ASSERT_EQ(Post(MMAC_EV_CALIB_RF_ACTIVE), NDIS_STATUS_SUCCESS);
  const ULONG afterReset = Calibration().calls;
  EXPECT_EQ(afterReset, 2u);
  EXPECT_EQ(calib()->processState, CALIB_STATE_IDLE);
  EXPECT_EQ(Ordinal(MIB_CALIB_RX_HOLD), 0u);

  ASSERT_EQ(Post(MMAC_EV_WOW_CALIBRATE), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Calibration().calls, afterReset);
  ASSERT_EQ(Post(MMAC_EV_WOW_CALIBRATE), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Calibration().calls, afterReset + 1);
}

// A diagnostic reset outside modes 4-6 writes the CCA words, 16-bit, bank 0, one a command.
TEST_F(McalibTest, DiagnosticResetWritesTheCcaWords) {
  using Words = std::vector<std::pair<uint16_t, uint32_t>>;
  const struct {
    Family family;
    Words words;
  } kCases[] = {
      {Family::Brisel, {{0xD220, 0xFF}, {0xD222, 0}}},
      {Family::Tolvar, {{0x106D, 0}, {0x106E, 0}, {0x1081, 0xFF}, {0x1018, 0}, {0x1019, 0}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(static_cast<int>(c.family));
    if (&c == kCases)
      Start(c.family);
    else
      Rebuild(c.family);
    ASSERT_EQ(BringUp(), STATUS_SUCCESS);
    const size_t before = nic().microcode.commands().Calib().MibAccesses().size();
    MsysResetRequest request{3, 0, 0};
    ASSERT_EQ(mibOrdVarLenTblSetLocked(mib(), MIB_VL_RESET_REQUEST, sizeof(request), &request), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(Post(MMAC_EV_RESET_INIT), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(Post(MMAC_EV_CALIB_RF_ACTIVE), NDIS_STATUS_SUCCESS);
    Run(1000);
    EXPECT_EQ(calib()->processState, CALIB_STATE_IDLE);
    EXPECT_EQ(Ordinal(MIB_CALIB_RX_HOLD), 1u);
    const auto& accesses = nic().microcode.commands().Calib().MibAccesses();
    Words seen;
    for (size_t i = before; i < accesses.size(); i++) {
      const sim::ucode::MibAccess& a = accesses[i];
      EXPECT_TRUE(a.write && !a.wide && a.bank == 0 && a.addresses.size() == 1);
      if (a.write && a.addresses.size() == 1 && a.values.size() == 1) seen.push_back({a.addresses[0], a.values[0]});
    }
    EXPECT_EQ(seen, c.words) << static_cast<int>(c.family);
  }
}

// Reset, suspend, resume, radio off and on take the pass through its states.
TEST_F(McalibTest, ResetSuspendResumeAndRadioFollowTheStateTable) {
  Start(Family::Brisel);
  WithoutTxPowerOps();
  Install(CALIB_SLOT_TX_POWER);
  ASSERT_EQ(BringUp(), STATUS_SUCCESS);
  MsysResetRequest normal{1, 0, 0};
  ASSERT_EQ(mibOrdVarLenTblSetLocked(mib(), MIB_VL_RESET_REQUEST, sizeof(normal), &normal), NDIS_STATUS_SUCCESS);

  ASSERT_EQ(Post(MMAC_EV_RESET_INIT), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(calib()->processState, CALIB_STATE_RESET);
  EXPECT_EQ(calib()->setupPending, 1);
  Post(MMAC_EV_CALIB_WAIT, &normal, sizeof(ULONG));  // refused while resetting
  EXPECT_EQ(calib()->slots[CALIB_SLOT_TX_POWER]->step, 0u);
  EXPECT_EQ(Calibration().calls, 1u);
  ASSERT_EQ(Post(MMAC_EV_CALIB_RF_ACTIVE), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(calib()->processState, CALIB_STATE_IDLE);
  EXPECT_EQ(Calibration().calls, 2u);

  ASSERT_EQ(Post(MMAC_EV_SUSPEND), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(calib()->processState, CALIB_STATE_SUSPENDED);
  EXPECT_EQ(calib()->requested[CALIB_SLOT_TX_POWER], 1);
  ASSERT_EQ(Post(MMAC_EV_RESUME), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(calib()->setupPending, 0);
  ASSERT_EQ(Post(MMAC_EV_CALIB_RF_ACTIVE), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(calib()->processState, CALIB_STATE_IDLE);
  EXPECT_EQ(Calibration().calls, 3u);

  ASSERT_EQ(Post(MMAC_EV_RADIO_OFF), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(calib()->processState, CALIB_STATE_RADIO_OFF);
  Run(61'000'000);  // the periodic event was cancelled
  EXPECT_EQ(Calibration().calls, 3u);
  ASSERT_EQ(Post(MMAC_EV_RADIO_ON), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(calib()->processState, CALIB_STATE_RUNNING);
}

// Diagnostic activation copies one byte per slot into the requests, only when idle, and
// reports the pass's end to the upper MAC.
TEST_F(McalibTest, DiagnosticActivationRunsAPassWhenIdle) {
  Start(Family::Brisel);
  Install(CALIB_SLOT_TX_POWER);
  ASSERT_EQ(BringUp(), STATUS_SUCCESS);
  UCHAR bytes[5] = {0, 1, 0, 0, 0};
  ULONG needed = 0;
  OidEventRequest request{};
  request.buffer = bytes;
  request.bufferLength = 4;
  request.bytesNeeded = &needed;
  EXPECT_EQ(Call(mcalibActivateOid, MMAC_EV_CALIB_ACTIVATE, &request, sizeof(request)), NDIS_STATUS_INVALID_LENGTH);
  EXPECT_EQ(needed, 5u);
  EXPECT_EQ(Calibration().calls, 1u);

  request.bufferLength = 5;
  EXPECT_EQ(Call(mcalibActivateOid, MMAC_EV_CALIB_ACTIVATE, &request, sizeof(request)), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Calibration().calls, 2u);
  EXPECT_EQ(StatusCount(ADL_SV_STATUS_CALIB_SUCCESS), 1u);
  EXPECT_EQ(calib()->flags & (CALIB_FLAG_OID_ACTIVATED | CALIB_FLAG_DIAG_RESET), 0u);

  Calibration().results = {kCalibRunWaiting};
  EXPECT_EQ(Call(mcalibActivateOid, MMAC_EV_CALIB_ACTIVATE, &request, sizeof(request)), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(calib()->processState, CALIB_STATE_WAITING);
  EXPECT_EQ(Call(mcalibActivateOid, MMAC_EV_CALIB_ACTIVATE, &request, sizeof(request)), STATUS_UNSUCCESSFUL);
  // A reply for a slot that is not current is dropped.
  CalibReplyEventData late{CALIB_SLOT_TX_IQ, 0, nullptr, 0};
  EXPECT_EQ(Call(mcalibEvHostCmdCb, MMAC_EV_CALIB_HOST_CMD_CB, &late, sizeof(late)), STATUS_UNSUCCESSFUL);
}

// The diagnostic query of saved results: the slot word comes from the caller.
TEST_F(McalibTest, CalibrationDataQueryChecksFrameworkSlotAndLength) {
  registry().SetInt("CalibrationActive", 0x1A);
  Start(Family::CalvexA);
  // The LO leakage table, where its script keeps it.
  std::memset(calib()->slots[CALIB_SLOT_LO_LEAKAGE]->privateArea +
                  mcalibScriptFor(CALIB_FW_CALVEX, CALIB_SLOT_LO_LEAKAGE)->resultOffset,
              0x5A, 504);
  struct Case {
    ULONG framework, slot, length;
    NDIS_STATUS status;
    ULONG needed;
  };
  const Case kCases[] = {
      {CALIB_FW_CALVEX, CALIB_SLOT_LO_LEAKAGE, 516, NDIS_STATUS_SUCCESS, 516},
      {CALIB_FW_CALVEX, CALIB_SLOT_LO_LEAKAGE, 515, NDIS_STATUS_INVALID_LENGTH, 516},
      {CALIB_FW_CALVEX, 14, 600, STATUS_UNSUCCESSFUL, 0},
      {CALIB_FW_CALVEX, 0xFFFFFFFF, 600, STATUS_UNSUCCESSFUL, 0},
      {CALIB_FW_OSTREL, CALIB_SLOT_LO_LEAKAGE, 600, NDIS_STATUS_SUCCESS, 92},
      {CALIB_FW_CALVEX, CALIB_SLOT_DC, 600, STATUS_UNSUCCESSFUL, 0},
      {CALIB_FW_CALVEX, CALIB_SLOT_LO_LEAKAGE, 7, NDIS_STATUS_INVALID_LENGTH, 8},
  };
  for (const Case& c : kCases) {
    std::vector<UCHAR> buffer(c.length < 8 ? 8 : c.length);
    std::memcpy(buffer.data(), &c.framework, 4);
    std::memcpy(buffer.data() + 4, &c.slot, 4);
    ULONG written = 0, needed = 0;
    OidEventRequest request{};
    request.oid = ADL_OID_SV_QJD_GET_CALIB_DATA;
    request.buffer = buffer.data();
    request.bufferLength = c.length;
    request.bytesWritten = &written;
    request.bytesNeeded = &needed;
    Post(MMAC_EV_OID_SV_QJD_GET_CALIB_DATA, &request, sizeof(request));
    EXPECT_EQ(needed, c.needed) << c.slot;
    EXPECT_EQ(written, c.status == NDIS_STATUS_SUCCESS ? c.needed : 0u) << c.slot;
    if (c.status == NDIS_STATUS_SUCCESS && c.framework == CALIB_FW_CALVEX) {
      EXPECT_EQ(written, 516u);
      EXPECT_EQ(buffer[8], 0xF8);  // 504
      EXPECT_EQ(buffer[12], 0x5A);
      EXPECT_EQ(buffer[515], 0x5A);
    }
  }
}

// A generation without a power query does not support the channel power capability and
// writes nothing.
TEST_F(McalibTest, ChannelPowerCapabilityWithoutTxPowerOpsIsNotSupported) {
  Start(Family::Brisel);
  WithoutTxPowerOps();
  ASSERT_EQ(BringUp(), STATUS_SUCCESS);
  UCHAR buffer[28] = {};
  ULONG written = 99, needed = 99;
  EXPECT_EQ(mmacAlMpQueryInformation(fp(), MMAC_CMD_CHANNEL_POWER_CAPABILITY, buffer, sizeof(buffer), &written,
                                     &needed),
            NDIS_STATUS_NOT_SUPPORTED);
  EXPECT_EQ(written, 0u);
}

// The transmit-power operations get each buffer with its length: the channel switch gets
// the payload after the notification's 4-byte header.
ULONG& SeenLength() {
  static ULONG length = 0;
  return length;
}
void RecordSwitch(CalibSlot*, const UCHAR*, ULONG length, MacEvent*, CalibService*) { SeenLength() = length; }
NDIS_STATUS RecordTxFrame(CalibSlot*, PVOID, ULONG length) {
  SeenLength() = length;
  return NDIS_STATUS_SUCCESS;
}

TEST_F(McalibTest, TxPowerOperationsGetTheBufferLengths) {
  Start(Family::CalvexA);
  calib()->txPowerOps.onChannelSwitch = RecordSwitch;
  calib()->txPowerOps.checkTxFrame = RecordTxFrame;
  UCHAR packet[20] = {};
  MmacNotificationRecord note{packet, sizeof(packet)};
  SeenLength() = 0;
  Post(MMAC_EV_NTF_CHANNEL_SWITCH, &note, sizeof(note));
  EXPECT_EQ(SeenLength(), 16u);
  SeenLength() = 0;
  Post(MMAC_EV_TX_MPDU_PARAMS, packet, 12);
  EXPECT_EQ(SeenLength(), 12u);
}

}  // namespace
}  // namespace mmactest
