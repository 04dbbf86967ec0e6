// The upper system service through the host: the binding linked in, the simulated
// adapter below, the host's periodic hang check on.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/ndis/host/host.h"
#include "platform/ndis/miniport.h"
#include "platform/sched/sched.h"
#include "sim/device/engine_model.h"
#include "sim/host/sim_host_adapter.h"
#include "win_driver/framework/status.h"
#include "win_driver/hardware/alon.h"
#include "win_driver/hardware/txq_queue.h"
#include "win_driver/framework/bss_description.h"
#include "win_driver/framework/mib.h"
#include "win_driver/hardware/hw_common.h"
#include "win_driver/lower_mac/core/hmac_al_calls.h"
#include "win_driver/lower_mac/core/mmac.h"
#include "win_driver/lower_mac/core/msys.h"
#include "win_driver/upper_mac/core/hmac_adl.h"
#include "win_driver/miniport/ndis60/tests/wlanmp6_fixture.h"
#include "win_driver/upper_mac/core/hmac.h"
#include "win_driver/upper_mac/core/hsys.h"
#include "win_driver/upper_mac/core/hsys_internal.h"

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING path);

namespace wlanmp6_test {
namespace {

constexpr NDIS_OID kDot11Reset = 0x0D010310;

std::vector<uint8_t> ResetRequest(ULONG type, UCHAR defaults = 0) {
  std::vector<uint8_t> b(12, 0);
  std::memcpy(b.data(), &type, 4);
  b[10] = defaults;
  return b;
}

// Counts the set-up reports of one reset, and stands for the policy service where a test
// asks for it: its disconnect answer is the report the test chose.
struct Recorder {
  static inline int setupReports = 0;
  static inline int disconnects = 0;
  static inline ULONG disconnectAnswer = 0;  // 0: none
  static inline int omxSuspends = 0;
  static inline std::vector<ULONG> order;
  static inline HostAdapter* host = nullptr;
  static inline std::vector<uint64_t> completionsAtReport;  // after this service's handler
};

NDIS_STATUS CountSetup(MacService*, FlowContext*, MacEvent*) {
  Recorder::setupReports++;
  if (Recorder::host) Recorder::completionsAtReport.push_back(Recorder::host->reset_completions());
  return NDIS_STATUS_SUCCESS;
}
NDIS_STATUS PolicyDisconnect(MacService*, FlowContext* flow, MacEvent*) {
  Recorder::disconnects++;
  if (Recorder::disconnectAnswer) {
    auto* d = static_cast<HsysDot11ResetCompleted*>(cfAllocate(flow, sizeof(HsysDot11ResetCompleted)));
    *d = {kDot11ResetPhaseDisconnect, Recorder::disconnectAnswer - 1};
    cfCreateAndPostEvent(flow, HMAC_EV_DOT11_RESET_COMPLETED, 0, d, sizeof(*d));
  }
  return NDIS_STATUS_SUCCESS;
}
NDIS_STATUS RecordOrder(MacService*, FlowContext*, MacEvent* event) {
  if (event->id == HMAC_EV_OMX_SUSPEND) Recorder::omxSuspends++;
  Recorder::order.push_back(event->id);
  return NDIS_STATUS_SUCCESS;
}

// The fixture's models and the management engine beside them.
struct EngineModels : Models {
  explicit EngineModels(sim::device::SimAdapter& d) : Models(d), engine(d, {}) {}
  sim::device::EngineModel engine;
};

class HsysTest : public Wlanmp6Test {
 public:
  void SetUp() override {
    Wlanmp6Test::SetUp();
    Recorder::setupReports = Recorder::disconnects = Recorder::omxSuspends = 0;
    Recorder::disconnectAnswer = 0;
    Recorder::order.clear();
    Recorder::host = nullptr;
    Recorder::completionsAtReport.clear();
    std::string error;
    driver_ = Driver::FromEntry(DriverEntry, &error);
    ASSERT_TRUE(driver_) << error;
  }
  void TearDown() override {
    if (adapter_ && adapter_->state() != AdapterState::Halted) adapter_->Halt();
    adapter_.reset();
    if (driver_) driver_->Unload();
    driver_.reset();
    EXPECT_TRUE(Violations().empty()) << Describe(Violations());
    DbgFlags = 0;
    Wlanmp6Test::TearDown();
  }
  MiniportAdapterContext* Start(bool hangCheck = true, ULONG dbgFlags = 0) {
    SimAdapterOptions o = Options();
    o.check_for_hang = hangCheck;
    if (dbgFlags) o.registry = [dbgFlags](ConfigStore& r) { r.SetInt("DbgFlags", dbgFlags); };
    o.device_models = [this](sim::device::SimAdapter& d) {
      auto m = std::make_shared<EngineModels>(d);
      models_ = m.get();
      return std::static_pointer_cast<void>(m);
    };
    adapter_ = std::make_unique<SimHostAdapter>(*driver_, o);
    EXPECT_EQ(adapter_->Initialize(), NDIS_STATUS_SUCCESS);
    Settle();
    c_ = static_cast<MiniportAdapterContext*>(adapter_->context());
    return c_;
  }
  HsysService* Sys() { return hsysOf(scGetService(c_->upperFp->services, 1)); }
  MibOrdinalTable* Ord() { return c_->upperFp->mib->ordTable; }
  void Subscribe(ULONG event, ULONG serviceId, EventHandler h) {
    ASSERT_EQ(emRegisterHandlerForEvent(c_->upperFp->eventManager, event, serviceId, h), NDIS_STATUS_SUCCESS);
  }
  // Moves the clock in 1 ms steps.
  static void Run(uint64_t ms) {
    for (uint64_t i = 0; i < ms; i++) {
      sched::AdvanceMs(1);
      sched::RunPending();
    }
  }
  std::unique_ptr<Driver> driver_;
  std::unique_ptr<SimHostAdapter> adapter_;
  MiniportAdapterContext* c_ = nullptr;
  EngineModels* models_ = nullptr;
};

// ---- Check for hang and reset ------------------------------------------------------------

TEST_F(HsysTest, HangRulesFollowTheStatusWordAndDbgFlags) {
  struct Case {
    ULONG word, dbgFlags, nicError;
    bool hung;
  };
  const Case cases[] = {
      {0x80000000, 0, 0, false}, {0x8, 0, 0, true},        {0x20, 0x10000, 0, false},
      {0x8, 0x10000, 0, true},   {0x400, 0x20000, 1, false}, {0x400, 0x20000, 0, true},
  };
  Start(false);
  for (const Case& k : cases) {
    ClearErrorLog();
    DbgFlags = k.dbgFlags;
    mibOrdTblSet(Ord(), MIB_HSYS_STATUS, k.word);
    ULONG nic = k.nicError;
    ASSERT_EQ(mmacAlMpSetOrdinal(c_->lowerFp, 956, 0, &nic, sizeof(nic)), NDIS_STATUS_SUCCESS);
    const ULONG before = Sys()->hangCount;
    const bool upperHung = hmacAlMpCheckForHang(c_->upperFp) != FALSE;
    EXPECT_EQ(upperHung, k.hung) << std::hex << k.word;
    EXPECT_EQ(Sys()->hangCount - before, upperHung ? 1u : 0u);
    const auto log = ErrorLogEntries();
    if (upperHung) {
      ASSERT_EQ(log.size(), 1u);
      EXPECT_EQ(log[0].code, 0x6000138Du);
      EXPECT_EQ(log[0].values, (std::vector<ULONG>{0x43414D48, 913, k.dbgFlags & 0x10000 ? 0x8u : k.word}));
    } else {
      EXPECT_TRUE(log.empty());
    }
    // The status word is not changed by the check.
    EXPECT_EQ(mibOrdTblGet(Ord(), MIB_HSYS_STATUS), k.word);
  }
  ULONG zero = 0;
  mmacAlMpSetOrdinal(c_->lowerFp, 956, 0, &zero, sizeof(zero));
  mibOrdTblSet(Ord(), MIB_HSYS_STATUS, 0);
}

// "DbgFlags" bit 0x8000: the binding answers not hung whatever both halves say.
TEST_F(HsysTest, TheBindingsDbgFlagMakesTheAnswerNotHung) {
  Start(false, 0x8000);
  mibOrdTblSet(Ord(), MIB_HSYS_STATUS, kHsysStatusResetAsked);
  EXPECT_TRUE(hmacAlMpCheckForHang(c_->upperFp));
  EXPECT_FALSE(adapter_->CheckForHang());
  mibOrdTblSet(Ord(), MIB_HSYS_STATUS, 0);
}

TEST_F(HsysTest, AnNdisResetCompletesAfterEveryServiceReportedSetUp) {
  Start();
  Subscribe(HMAC_EV_SETUP_COMPLETE, 23, CountSetup);
  Recorder::host = adapter_.get();
  EXPECT_FALSE(adapter_->CheckForHang());
  mibOrdTblSet(Ord(), MIB_HSYS_STATUS, kHsysStatusResetAsked);
  // The host's periodic check finds the upper MAC hung and resets.
  ASSERT_TRUE(HostAdapter::WaitFor([&] { return adapter_->resets() == 1; }, 3000));
  ASSERT_TRUE(HostAdapter::WaitFor([&] { return !adapter_->reset_pending(); }, 5000));
  EXPECT_EQ(adapter_->reset_completions(), 1u);
  EXPECT_EQ(adapter_->last_reset_status(), NDIS_STATUS_SUCCESS);
  EXPECT_TRUE(adapter_->last_addressing_reset());
  EXPECT_EQ(Recorder::setupReports, 22);
  // Completed by the 22nd report, not before it.
  std::vector<uint64_t> expected(21, 0);
  expected.push_back(1);
  EXPECT_EQ(Recorder::completionsAtReport, expected);
  EXPECT_EQ(mibOrdTblGet(Ord(), MIB_HSYS_STATUS), 0u);
  EXPECT_EQ(Sys()->resetInProgress, 0);
  // A 23rd report changes nothing.
  EXPECT_EQ(fpStartFlowWithEvent(c_->upperFp, HMAC_EV_SETUP_COMPLETE, 0, nullptr, 0), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(adapter_->reset_completions(), 1u);
  EXPECT_FALSE(adapter_->CheckForHang());
}

// A request NDIS has while the reset runs reaches the driver once the reset completed.
TEST_F(HsysTest, ARequestDuringAnNdisResetIsAnsweredAfterTheReset) {
  Start();
  mibOrdTblSet(Ord(), MIB_HSYS_STATUS, kHsysStatusResetAsked);
  ASSERT_TRUE(HostAdapter::WaitFor([&] { return adapter_->resets() == 1; }, 3000));
  ASSERT_TRUE(adapter_->reset_pending());
  const OidResult r = adapter_->Query(0x00010116, 4);  // OID_GEN_VENDOR_DRIVER_VERSION
  EXPECT_EQ(adapter_->reset_completions(), 1u);
  EXPECT_EQ(r.status, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(r.bytes_written, 4u);
}

TEST_F(HsysTest, AStoppedCommandQueueMakesTheHostSeeAHang) {
  Start(false);
  Alon* alon = c_->alon;
  const ULONG q = tfdCommandQueueIndex(alon->mib.hardwareFlags);
  // The device answers no command any more (one lost reply alone is refused by the next).
  models_->dma.DropReplies(static_cast<USHORT>(q), 1000);
  UCHAR four[4] = {};
  HostCommand a{0x98, 4, four, nullptr, nullptr}, b{0x9C, 4, four, nullptr, nullptr};
  ASSERT_EQ(alonSendCommand(alon, &a, nullptr, nullptr), STATUS_SUCCESS);
  ASSERT_EQ(alonSendCommand(alon, &b, nullptr, nullptr), STATUS_SUCCESS);
  Run(100);
  int checks = 0;
  while (!adapter_->CheckForHang() && checks < 10) checks++;
  EXPECT_LT(checks, 10);
  // The upper half alone is well: the lower MAC's hang check found the stall.
  EXPECT_FALSE(hmacAlMpCheckForHang(c_->upperFp));
}

// The lower MAC refusing its reset at once: NDIS's reset still pends and ends once, with
// that failure, and the books are clear for the next one.
TEST_F(HsysTest, ALowerResetRefusedAtOnceEndsTheNdisResetWithItsFailure) {
  Start();
  // A lower MAC that takes no flows is hung, and refuses the reset it is asked for.
  InterlockedExchange(&c_->lowerFp->running, 0);
  ASSERT_TRUE(HostAdapter::WaitFor([&] { return adapter_->resets() == 1; }, 3000));
  InterlockedExchange(&c_->lowerFp->running, 1);
  EXPECT_FALSE(adapter_->reset_pending());
  EXPECT_EQ(adapter_->reset_completions(), 1u);
  EXPECT_EQ(adapter_->last_reset_status(), FLOW_PROCESSOR_NOT_RUNNING);
  EXPECT_EQ(Sys()->resetInProgress, 0);
  EXPECT_EQ(mibOrdTblGet(Ord(), MIB_HSYS_STATUS), 0u);
}

// Who ordered a reset is recorded when it starts: NDIS's reset is completed to NDIS even
// while the diagnostic bit stands in the status word.
TEST_F(HsysTest, AnNdisResetStartedWhileBit31IsSetStillCompletesToNdis) {
  Start();
  mibOrdTblSet(Ord(), MIB_HSYS_STATUS, kHsysStatusDiagnosticReset | kHsysStatusResetAsked);
  ASSERT_TRUE(HostAdapter::WaitFor([&] { return adapter_->resets() == 1; }, 3000));
  ASSERT_TRUE(HostAdapter::WaitFor([&] { return !adapter_->reset_pending(); }, 5000));
  EXPECT_EQ(adapter_->reset_completions(), 1u);
  EXPECT_TRUE(adapter_->last_addressing_reset());
  EXPECT_FALSE(adapter_->oid_pending());
}

TEST_F(HsysTest, ASecondResetWhileOneRunsIsBusyAndNoOtherServiceSeesIt) {
  Start(false);
  Subscribe(HMAC_EV_RESET_INIT, 23, RecordOrder);
  EXPECT_EQ(hmacAlMpReset(c_->upperFp), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(hmacAlMpReset(c_->upperFp), static_cast<NDIS_STATUS>(0xC001000D));
  EXPECT_EQ(Recorder::order, std::vector<ULONG>{HMAC_EV_RESET_INIT});  // the first only
  EXPECT_EQ(mibOrdTblGet(Ord(), MIB_HSYS_STATUS), kHsysStatusNdisReset);
  // Ended as the lower MAC would (no NDIS reset was pended here: the host is not told).
  Sys()->resetOrderedBy = 0;
  hmacAlPtResetComplete(c_->upperFp, 0xC0010018);
  EXPECT_EQ(Sys()->resetInProgress, 0);
}

// NDIS's reset (from its hang check) and the diagnostic reset OID may start at once on two
// processors: exactly one runs, the other is refused as busy.
TEST_F(HsysTest, TwoResetsStartingAtOnceRunOneAndRefuseTheOther) {
  Start(false);
  for (int round = 0; round < 50; round++) {
    std::atomic<int> ready{0};
    NDIS_STATUS ndis = 0, diagnostic = 0;
    auto start = [&](NDIS_STATUS* out, bool byDiagnostic) {
      ready++;
      while (ready.load() < 2) {
      }
      *out = byDiagnostic ? hmacAlMpDiagnosticReset(c_->upperFp) : hmacAlMpReset(c_->upperFp);
    };
    std::thread a(start, &ndis, false), b(start, &diagnostic, true);
    a.join();
    b.join();
    ASSERT_EQ((ndis == NDIS_STATUS_SUCCESS) + (diagnostic == NDIS_STATUS_SUCCESS), 1) << round;
    EXPECT_EQ(ndis == NDIS_STATUS_SUCCESS ? diagnostic : ndis, static_cast<NDIS_STATUS>(0xC001000D));
    // Ended as the lower MAC would; neither NDIS nor an OID waits for it here.
    Sys()->resetOrderedBy = 0;
    hmacAlPtResetComplete(c_->upperFp, 0xC0010018);
    ASSERT_EQ(Sys()->resetInProgress, 0);
  }
}

// Both failures complete NDIS's reset once, clear the books, and the next reset runs.
TEST_F(HsysTest, AFailedLowerResetCompletesOnceAndALaterResetRuns) {
  struct Case {
    ULONG result;
    NDIS_STATUS completed;
  };
  for (const Case& k : {Case{0xC0010018, NDIS_STATUS_HARD_ERRORS}, Case{0xC0000001, static_cast<NDIS_STATUS>(0xC0000001)}}) {
    Start();
    mibOrdTblSet(Ord(), MIB_HSYS_STATUS, kHsysStatusResetAsked);
    ASSERT_TRUE(HostAdapter::WaitFor([&] { return adapter_->resets() == 1; }, 3000));
    // The lower MAC's reset ends with the failure before its own report comes.
    hmacAlPtResetComplete(c_->upperFp, k.result);
    EXPECT_FALSE(adapter_->reset_pending());
    EXPECT_EQ(adapter_->reset_completions(), 1u) << std::hex << k.result;
    EXPECT_EQ(adapter_->last_reset_status(), k.completed);
    EXPECT_FALSE(adapter_->last_addressing_reset());
    EXPECT_EQ(Sys()->resetInProgress, 0);
    Run(500);  // the lower MAC's own report finds no reset open
    EXPECT_EQ(adapter_->reset_completions(), 1u);
    mibOrdTblSet(Ord(), MIB_HSYS_STATUS, kHsysStatusResetAsked);
    ASSERT_TRUE(HostAdapter::WaitFor([&] { return adapter_->resets() == 2; }, 3000));
    ASSERT_TRUE(HostAdapter::WaitFor([&] { return !adapter_->reset_pending(); }, 5000));
    EXPECT_EQ(adapter_->reset_completions(), 2u);
    EXPECT_TRUE(adapter_->last_addressing_reset());
    adapter_->Halt();
    adapter_.reset();
  }
}

// The lower MAC's reset, carried out by the host's reset: one it gives up on (the NIC
// stopped by a type-1 request, or a microcode that never comes alive again through every
// attempt) completes as a hardware failure with one error-log entry; one that comes back is
// a success and logs no failure.
TEST_F(HsysTest, ALowerResetThatGivesUpCompletesToNdisWithHardErrors) {
  struct Case {
    const char* name;
    ULONG type;
    bool alive;
    NDIS_STATUS completed;
  };
  const Case cases[] = {
      {"type 1 stops the NIC", 1, true, NDIS_STATUS_HARD_ERRORS},
      {"type 0, microcode silent", 0, false, NDIS_STATUS_HARD_ERRORS},
      {"type 0, microcode alive", 0, true, NDIS_STATUS_SUCCESS},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Start();
    models_->microcode.alive().send = k.alive;
    ClearErrorLog();
    // As the lower MAC's diagnostic reset leaves it: the request stored, and bit 0x8 for
    // the next check for hang, which makes the host reset.
    const MsysResetRequest request{1, k.type, 0};
    ASSERT_EQ(mibOrdVarLenTblSetLocked(c_->lowerFp->mib, MIB_VL_RESET_REQUEST, sizeof(request), &request),
              NDIS_STATUS_SUCCESS);
    ULONG waiting = 0x8;
    ASSERT_EQ(mmacAlMpSetOrdinal(c_->lowerFp, 956, 0, &waiting, sizeof(waiting)), NDIS_STATUS_SUCCESS);
    ASSERT_TRUE(HostAdapter::WaitFor([&] { return adapter_->resets() == 1; }, 3000));
    ASSERT_TRUE(HostAdapter::WaitFor([&] { return !adapter_->reset_pending(); }, 40000));
    EXPECT_EQ(adapter_->reset_completions(), 1u);
    EXPECT_EQ(adapter_->last_reset_status(), k.completed);
    std::vector<ErrorLogEntry> failures;
    for (const ErrorLogEntry& e : ErrorLogEntries())
      if (e.code == kHsysResetFailedLogCode) failures.push_back(e);
    if (k.completed == NDIS_STATUS_SUCCESS) {
      EXPECT_TRUE(adapter_->last_addressing_reset());
      EXPECT_TRUE(failures.empty());
    } else {
      EXPECT_FALSE(adapter_->last_addressing_reset());
      EXPECT_EQ(failures.size(), 1u);
      for (const ErrorLogEntry& e : failures) {
        EXPECT_EQ(e.adapter, adapter_->handle());
        EXPECT_EQ(e.values, (std::vector<ULONG>{kHsysHangLogTag, 0xC0010018}));
      }
    }
    EXPECT_EQ(Sys()->resetInProgress, 0);
    adapter_->Halt();
    adapter_.reset();
  }
}

// The NIC never alive again is a failure for the diagnostic OID (NDIS's own reset hears
// NDIS_STATUS_HARD_ERRORS).
TEST_F(HsysTest, ADiagnosticResetCompletesItsOidAndNeverNdis) {
  Start(false);
  // A pended request stands for the diagnostic OID (its own road is not built yet).
  mibOrdTblSet(Ord(), MIB_POLICY_STATE, 1);
  ASSERT_TRUE(adapter_->Issue(NdisRequestMethod, kDot11Reset, ResetRequest(3), 12, 0, false).pended);
  mibOrdTblInterlockedBitSet(Ord(), MIB_HSYS_STATUS, kHsysStatusDiagnosticReset);
  EXPECT_EQ(hmacAlMpDiagnosticReset(c_->upperFp), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(mibOrdTblGet(Ord(), MIB_HSYS_STATUS) & kHsysStatusNdisReset, 0u);
  hmacAlPtResetComplete(c_->upperFp, 0xC0010018);
  EXPECT_FALSE(adapter_->oid_pending());
  EXPECT_EQ(adapter_->WaitForPendedOid(10).status, NDIS_STATUS_FAILURE);
  EXPECT_EQ(adapter_->reset_completions(), 0u);
  EXPECT_EQ(Sys()->resetInProgress, 0);
  Run(1100);  // the Dot11 reset's own time-out finds its request gone
}

// ---- Ownership, power, resume, radio -----------------------------------------------------

TEST_F(HsysTest, OwnershipValueOneIsRetriedEverySecondUntilAccepted) {
  Start(false);
  Subscribe(HMAC_EV_CHANGE_OWNERSHIP, 23, RecordOrder);
  models_->engine.Keep(true);  // the engine holds the adapter: the lower MAC refuses
  ULONG one = 1;
  EXPECT_EQ(fpStartFlowWithEvent(c_->upperFp, HMAC_EV_CHANGE_OWNERSHIP, 0, &one, sizeof(one)), NDIS_STATUS_SUCCESS);
  Recorder::order.clear();
  Run(999);
  EXPECT_TRUE(Recorder::order.empty());
  Run(2);
  EXPECT_EQ(Recorder::order.size(), 1u);
  Run(1000);
  EXPECT_EQ(Recorder::order.size(), 2u);
  models_->engine.Keep(false);
  Run(1000);  // this retry is accepted
  EXPECT_EQ(Recorder::order.size(), 3u);
  Run(3000);
  EXPECT_EQ(Recorder::order.size(), 3u);
}

TEST_F(HsysTest, HandOverDisablesResetsAndD3PostsTheEngineSuspend) {
  Start(false);
  Subscribe(HMAC_EV_OMX_SUSPEND, 19, RecordOrder);
  ULONG three = 3;
  fpStartFlowWithEvent(c_->upperFp, HMAC_EV_CHANGE_OWNERSHIP, 0, &three, sizeof(three));
  EXPECT_EQ(Sys()->ownershipPending, 1);
  EXPECT_NE(fpIsResetDisabled(c_->upperFp), 0u);
  const OidResult r = adapter_->Set(0xFD010101, {4, 0, 0, 0});
  EXPECT_EQ(r.status, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(r.bytes_read, 4u);
  EXPECT_EQ(Recorder::omxSuspends, 1);
  EXPECT_EQ(Sys()->ownershipPending, 0);
  ULONG two = 2;
  fpStartFlowWithEvent(c_->upperFp, HMAC_EV_CHANGE_OWNERSHIP, 0, &two, sizeof(two));
  EXPECT_EQ(fpIsResetDisabled(c_->upperFp), 0u);
}

TEST_F(HsysTest, PowerDownRunsItsFlowsInOrderAndResumePostsBothEvents) {
  Start(false);
  for (ULONG e : {HMAC_EV_CLEAR_MEDIUM_HALT, HMAC_EV_SUSPEND, HMAC_EV_SUSPEND_STREAMS, HMAC_EV_SUSPEND_LINK,
                  HMAC_EV_RESUME_INIT, HMAC_EV_RESUME})
    Subscribe(e, 23, RecordOrder);
  prvHsysSetPowerDown(Sys());
  // Without wake-on-WLAN the streams stay.
  EXPECT_EQ(Recorder::order, (std::vector<ULONG>{HMAC_EV_CLEAR_MEDIUM_HALT, HMAC_EV_SUSPEND, HMAC_EV_SUSPEND_LINK}));
  Recorder::order.clear();
  hmacAlPtIndicateStatus(c_->upperFp, MMAC_STATUS_RESUME_DONE, nullptr, 0);
  EXPECT_EQ(Recorder::order, (std::vector<ULONG>{HMAC_EV_RESUME_INIT, HMAC_EV_RESUME}));
}

// Stands for the lower wake-on-WLAN service: wake-on-WLAN is active.
NDIS_STATUS WowActive(MacService*, FlowContext*, MacEvent* event) {
  auto* r = static_cast<OidEventRequest*>(event->data);
  const ULONG answer[2] = {1, 0};
  if (r->buffer && r->bufferLength >= sizeof(answer)) std::memcpy(r->buffer, answer, sizeof(answer));
  if (r->bytesWritten) *r->bytesWritten = sizeof(answer);
  return NDIS_STATUS_SUCCESS;
}

TEST_F(HsysTest, PowerDownWithWakeOnWlanSuspendsTheStreamsToo) {
  Start(false);
  for (ULONG e : {HMAC_EV_CLEAR_MEDIUM_HALT, HMAC_EV_SUSPEND, HMAC_EV_SUSPEND_STREAMS, HMAC_EV_SUSPEND_LINK})
    Subscribe(e, 23, RecordOrder);
  constexpr ULONG kLowerWowActive = 399;
  ASSERT_EQ(emRegisterHandlerForEvent(c_->lowerFp->eventManager, kLowerWowActive, c_->lowerFp->serviceCount, WowActive),
            NDIS_STATUS_SUCCESS);
  prvHsysSetPowerDown(Sys());
  EXPECT_EQ(Recorder::order, (std::vector<ULONG>{HMAC_EV_CLEAR_MEDIUM_HALT, HMAC_EV_SUSPEND, HMAC_EV_SUSPEND_STREAMS,
                                                 HMAC_EV_SUSPEND_LINK}));
}

TEST_F(HsysTest, TheRadioFlagFollowsThePhyState) {
  Start(false);
  const UCHAR off[] = {1, 0};
  const UCHAR on[] = {1, 1};
  hmacAlPtIndicateStatus(c_->upperFp, MMAC_STATUS_PHY_STATE_CHANGED, const_cast<UCHAR*>(off), 2);
  EXPECT_EQ(Sys()->radioOn, 0);
  hmacAlPtIndicateStatus(c_->upperFp, MMAC_STATUS_OWNERSHIP_PHY_STATE, const_cast<UCHAR*>(on), 2);
  EXPECT_EQ(Sys()->radioOn, 1);
}

// ---- System OIDs -------------------------------------------------------------------------

TEST_F(HsysTest, PublicSystemOids) {
  Start(false);
  OidResult r = adapter_->Query(0x00010101, 100);
  EXPECT_EQ(r.status, static_cast<NDIS_STATUS>(0xC0010014));
  EXPECT_EQ(r.bytes_needed, 532u);
  r = adapter_->Query(0x00010101, 900);
  EXPECT_EQ(r.status, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(r.bytes_written, 532u);
  // Not associated: no RSSI (a legacy OID, on the private road).
  r = adapter_->PrivateMethod(0x0D010206, 1, {}, 4, false);
  EXPECT_EQ(r.status, NDIS_STATUS_FAILURE);
  auto counter = [&](NDIS_OID oid) {
    ULONG v = 0xFFFFFFFF;
    const OidResult q = adapter_->Query(oid, 4);
    if (q.status == NDIS_STATUS_SUCCESS) std::memcpy(&v, q.buffer.data(), 4);
    return v;
  };
  // The send road counts what it completes: the transmit placeholder fails every list.
  ASSERT_EQ(adapter_->Restart(), NDIS_STATUS_SUCCESS);
  SendSpec spec;
  spec.frame.assign(64, 0);
  spec.frame[0] = 0x08;
  spec.lists = 3;
  adapter_->Send(spec);
  EXPECT_EQ(counter(0x00020101), 0u);
  EXPECT_EQ(counter(0x00020103), 3u);
  mibOrdTblSet(Ord(), MIB_TX_NBLS_SENT, 5);
  mibOrdTblSet(Ord(), MIB_TX_NBLS_FAILED, 2);
  mibOrdTblSet(Ord(), MIB_RX_FRAMES_INDICATED, 7);
  mibOrdTblSet(Ord(), MIB_RX_OUTSTANDING_SUM, 1000);
  for (auto [oid, value] : {std::pair<NDIS_OID, ULONG>{0x00020101, 5}, {0x00020103, 2}, {0x00020102, 7}}) {
    r = adapter_->Query(oid, 4);
    ASSERT_EQ(r.status, NDIS_STATUS_SUCCESS);
    ULONG v = 0;
    std::memcpy(&v, r.buffer.data(), 4);
    EXPECT_EQ(v, value) << std::hex << oid;
  }
  r = adapter_->Query(0xFD010102, 0);
  EXPECT_EQ(r.status, NDIS_STATUS_SUCCESS);
}

// The private OIDs, run on the upper OID road with their private kinds.
struct PrivateCall {
  NDIS_STATUS status;
  ULONG written, needed;
  std::vector<uint8_t> buffer;
};

class HsysPrivateTest : public HsysTest {
 public:
  PrivateCall Call(ULONG oid, USHORT kind, std::vector<uint8_t> buffer) {
    PrivateCall c{};
    OidEventRequest r{};
    r.oid = oid;
    r.buffer = buffer.empty() ? nullptr : buffer.data();
    r.bufferLength = static_cast<ULONG>(buffer.size());
    r.bytesWritten = &c.written;
    r.bytesNeeded = &c.needed;
    r.kind = kind;
    c.status = hmacAlMpOidRequestWithPort(c_->upperFp, &r);
    c.buffer = buffer;
    return c;
  }
};

// The header, then 0xEE where the values go (a byte the query leaves is seen).
std::vector<uint8_t> Pairs(std::vector<std::pair<USHORT, USHORT>> pairs, size_t room) {
  std::vector<uint8_t> b(std::max(room, 2 + 4 * pairs.size()), 0xEE);
  const USHORT n = static_cast<USHORT>(pairs.size());
  std::memcpy(b.data(), &n, 2);
  for (size_t i = 0; i < pairs.size(); i++) {
    std::memcpy(b.data() + 2 + 4 * i, &pairs[i].first, 2);
    std::memcpy(b.data() + 4 + 4 * i, &pairs[i].second, 2);
  }
  b.resize(room);
  return b;
}

TEST_F(HsysPrivateTest, AdapterStatisticsQuery) {
  Start(false);
  mibOrdTblSet(Ord(), MIB_RX_OUTSTANDING_SUM, 0x11223344);
  struct Case {
    const char* name;
    std::vector<uint8_t> buffer;
    ULONG status;
    ULONG written, needed;
  };
  const Case cases[] = {
      {"none", Pairs({}, 2), NDIS_STATUS_SUCCESS, 2, 0},
      // group 0 row 1: an upper counter; row 0: no ordinal, the sentinel.
      {"two", Pairs({{0x0001, 4}, {0x0000, 4}}, 18), NDIS_STATUS_SUCCESS, 18, 0},
      // A pair failing after values were written leaves them and the header counted.
      {"third does not fit", Pairs({{0x0001, 4}, {0x0000, 4}, {0x0000, 4}}, 22), 0xC0010014, 22, 26},
      {"bad second reference", Pairs({{0x0001, 4}, {0x1200, 4}}, 18), 0xC0010015, 14, 0},
      {"bad reference after an empty value", Pairs({{0x0202, 0}, {0x1200, 4}}, 14), 0xC0010015, 0, 0},
      {"header longer than the buffer", Pairs({{0x0001, 4}, {0x0000, 4}}, 6), 0xC0010014, 0, 10},
      {"sentinel in 2 bytes", Pairs({{0x0000, 2}}, 8), 0xC0010015, 0, 0},
      {"scalar in 2 bytes", Pairs({{0x0001, 2}}, 8), 0xC0010015, 0, 0},
      {"bad group", Pairs({{0x1200, 4}}, 10), 0xC0010015, 0, 0},
      {"row past the group", Pairs({{0x0304, 4}}, 10), 0xC0010015, 0, 0},
      {"sentinel in 8 bytes", Pairs({{0x0000, 8}}, 14), NDIS_STATUS_SUCCESS, 14, 0},
      {"lower ordinal", Pairs({{0xF600, 4}}, 10), NDIS_STATUS_SUCCESS, 10, 0},
  };
  for (const Case& k : cases) {
    const PrivateCall c = Call(0xFF100012, kOidKindPrivateQuery, k.buffer);
    EXPECT_EQ(static_cast<ULONG>(c.status), k.status) << k.name;
    EXPECT_EQ(c.written, k.written) << k.name;
    EXPECT_EQ(c.needed, k.needed) << k.name;
    if (std::string(k.name) == "two") {
      ULONG v0 = 0, v1 = 0;
      std::memcpy(&v0, c.buffer.data() + 10, 4);
      std::memcpy(&v1, c.buffer.data() + 14, 4);
      EXPECT_EQ(v0, 0x11223344u);
      EXPECT_EQ(v1, 165u);
    }
    if (std::string(k.name) == "third does not fit") {
      ULONG v0 = 0;
      std::memcpy(&v0, c.buffer.data() + 14, 4);
      EXPECT_EQ(v0, 0x11223344u);
    }
    if (std::string(k.name) == "sentinel in 8 bytes")
      EXPECT_EQ(std::vector<uint8_t>(c.buffer.begin() + 6, c.buffer.end()),
                (std::vector<uint8_t>{165, 0, 0, 0, 0, 0, 0, 0}));
  }
  // The bytes needed of 65,535 pairs of 65,535 bytes each do not fit 32 bits: saturated,
  // never wrapped to a small figure.
  {
    std::vector<std::pair<USHORT, USHORT>> big(65535, {0x0000, 0xFFFF});
    const PrivateCall c = Call(0xFF100012, kOidKindPrivateQuery, Pairs(big, 2 + 4 * 65535 + 100));
    EXPECT_EQ(c.status, static_cast<NDIS_STATUS>(0xC0010014));
    EXPECT_EQ(c.needed, 0xFFFFFFFFu);
  }
  // The set clears the upper counters of the clear ranges.
  const PrivateCall set = Call(0xFF100012, kOidKindPrivateSet, {0, 0, 0, 0});
  EXPECT_EQ(mibOrdTblGet(Ord(), MIB_RX_OUTSTANDING_SUM), 0u);
  (void)set;
}

TEST_F(HsysPrivateTest, SnifferSwitchesAndSlices) {
  Start(false);
  Subscribe(HMAC_EV_SCAN_OP_MODE_CHANGED, 6, RecordOrder);
  Subscribe(HMAC_EV_SCAN_OID_REQUEST, 6, RecordOrder);
  // Mode 5 is refused and nothing goes down.
  EXPECT_EQ(Call(0xFF600101, kOidKindPrivateSet, {5, 0, 0, 0}).status, NDIS_STATUS_FAILURE);
  EXPECT_TRUE(Recorder::order.empty());
  // From normal operation (3) into mode 2: the scan service hears it.
  // (The media connect and disconnect handed up are dropped by the binding's maps.)
  EXPECT_EQ(Call(0xFF600101, kOidKindPrivateSet, {2, 0, 0, 0}).status, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Recorder::order, std::vector<ULONG>{HMAC_EV_SCAN_OP_MODE_CHANGED});
  Recorder::order.clear();
  // Within a group nothing is posted.
  EXPECT_EQ(Call(0xFF600101, kOidKindPrivateSet, {0, 0, 0, 0}).status, NDIS_STATUS_SUCCESS);
  EXPECT_TRUE(Recorder::order.empty());
  EXPECT_EQ(Call(0xFF600102, kOidKindPrivateSet, {}).status, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Recorder::order, std::vector<ULONG>{HMAC_EV_SCAN_OID_REQUEST});
  // The slice record: a short set is refused before it is read.
  EXPECT_EQ(Call(0xFF600106, kOidKindPrivateSet, {1, 2, 3}).status, static_cast<NDIS_STATUS>(0xC0010014));
  std::vector<uint8_t> slice(16, 0);
  slice[0] = 100;
  slice[8] = 9;
  EXPECT_EQ(Call(0xFF600106, kOidKindPrivateSet, slice).status, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(mibOrdTblGet(Ord(), MIB_SNIFFER_SLICE_LENGTH), 100u);
  EXPECT_EQ(mibOrdTblGet(Ord(), MIB_SNIFFER_SLICE_FLAGS), 0x10u);
  // Not associated and no candidate: no band to report.
  EXPECT_EQ(Call(0xFF600107, kOidKindPrivateQuery, std::vector<uint8_t>(8)).status, NDIS_STATUS_FAILURE);
  const PrivateCall assoc = Call(0xFF600105, kOidKindPrivateQuery, std::vector<uint8_t>(2));
  EXPECT_EQ(assoc.buffer, (std::vector<uint8_t>{64, 0}));
}

// Stands for the management-frame service: an active BSS record and its description.
TEST_F(HsysPrivateTest, TheActiveBssAnswersRssiAssociationAndBand) {
  Start(false);
  MibBssTable* t = c_->upperFp->mib->bssTable;
  MibBssKey key{};
  key.bssid[0] = 0x02;
  key.band = 1;
  UCHAR added = 0;
  void* record = nullptr;
  {
    MibLockRequest lock{};
    lock.bssTable = t;
    imibAquireTblLock(c_->upperFp->mib, &lock);
    ASSERT_EQ(mibBssTblAdd(t, &key, 36, 0, &added, &record), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(mibBssTblSetActive(t, &key), NDIS_STATUS_SUCCESS);
    imibReleaseTblLock(c_->upperFp->mib, &lock);
  }
  auto rssi = [&] {
    PrivateCall c = Call(0x0D010206, kOidKindPublicQuery, std::vector<uint8_t>(4));
    LONG v = 0;
    std::memcpy(&v, c.buffer.data(), 4);
    return std::make_pair(c.status, v);
  };
  // The record's description (the upper MIB's field table) with what the service reads.
  void* field = nullptr;
  ASSERT_EQ(mibBssTblGetFld(t, kBssFieldDescription, record, &field), NDIS_STATUS_SUCCESS);
  auto* d = static_cast<BssDescription*>(field);
  std::memcpy(&d->key, &key, sizeof(key));
  d->channel = 36;
  d->apHt.secondaryOffset = 3;
  d->rssi = -47;
  EXPECT_EQ(rssi(), std::make_pair(NDIS_STATUS_SUCCESS, -47));
  EXPECT_EQ(Call(0xFF600105, kOidKindPrivateQuery, std::vector<uint8_t>(2)).buffer, (std::vector<uint8_t>{128, 0}));
  PrivateCall band = Call(0xFF600109, kOidKindPrivateQuery, std::vector<uint8_t>(12));
  ASSERT_EQ(band.status, NDIS_STATUS_SUCCESS);
  ULONG words[3];
  std::memcpy(words, band.buffer.data(), 12);
  EXPECT_EQ(words[0], 0u);  // the 5 GHz band
  EXPECT_EQ(words[1], 36u);
  EXPECT_EQ(words[2], 2u);  // below
  EXPECT_EQ(Call(0xFF600107, kOidKindPrivateQuery, std::vector<uint8_t>(4)).status,
            static_cast<NDIS_STATUS>(0xC0010014));
  // Associated: no sniffer switch.
  EXPECT_EQ(Call(0xFF600101, kOidKindPrivateSet, {0, 0, 0, 0}).status, NDIS_STATUS_FAILURE);
}

TEST_F(HsysPrivateTest, TestOidBoundsItsIndication) {
  Start(false);
  std::vector<uint8_t> b(28, 0);
  const ULONG huge = 0xFFFFFFF0, one = 1;
  std::memcpy(b.data(), &huge, 4);
  std::memcpy(b.data() + 4, &one, 4);
  EXPECT_EQ(Call(0x0D010120, kOidKindPublicSet, std::vector<uint8_t>(27)).status,
            static_cast<NDIS_STATUS>(0xC0010014));
  EXPECT_EQ(Call(0x0D010120, kOidKindPublicSet, b).status, NDIS_STATUS_SUCCESS);
  b[4] = 9;
  EXPECT_EQ(Call(0x0D010120, kOidKindPublicSet, b).status, static_cast<NDIS_STATUS>(0xC0010015));
}

TEST_F(HsysTest, OperationModeRefusalsAreNotPassedDown) {
  Start(false);
  std::vector<uint8_t> monitor = {0, 0, 0, 0, 0, 0, 0, 0x80};
  mibOrdTblSet(Ord(), MIB_POLICY_STATE, 1);
  EXPECT_EQ(adapter_->Set(0x0D010308, monitor).status, static_cast<NDIS_STATUS>(0xC0000184));
  mibOrdTblSet(Ord(), MIB_POLICY_STATE, 0);
  mibOrdTblSet(Ord(), MIB_SCAN_IN_PROGRESS, 1);
  EXPECT_EQ(adapter_->Set(0x0D010308, monitor).status, static_cast<NDIS_STATUS>(0xC0232001));
  mibOrdTblSet(Ord(), MIB_SCAN_IN_PROGRESS, 0);
  EXPECT_EQ(adapter_->Set(0x0D010308, {0, 0, 0, 0, 1, 0, 0, 0}).status, static_cast<NDIS_STATUS>(0xC0010004));
}

// ---- Dot11 reset -------------------------------------------------------------------------

ULONG ConfirmStatus(const OidResult& r) {
  ULONG v[2] = {};
  if (r.buffer.size() >= 8) std::memcpy(v, r.buffer.data(), 8);
  EXPECT_EQ(v[0], 4u);
  return v[1];
}

TEST_F(HsysTest, Dot11ResetTable) {
  struct Case {
    const char* name;
    ULONG policy;
    bool radioOn;
    ULONG disconnectAnswer;  // 0 none, 1: {4, 0} (the policy's own {4, 1} is its tests')
    bool pends;
    ULONG confirm;
  };
  const Case cases[] = {
      {"initial, radio on", 0, true, 0, true, 0},
      {"initial, radio off", 0, false, 0, true, 0},
      {"operational, {4, 0}", 1, true, 1, true, 0},
      {"operational, no report", 1, true, 0, true, 0xC0000001},
      {"policy state 2", 2, true, 0, true, 0xC0010015},
  };
  for (const Case& k : cases) {
    Start(false);
    Recorder::disconnectAnswer = k.disconnectAnswer;
    Subscribe(HMAC_EV_OID_DOT11_DISCONNECT_REQUEST, 5, PolicyDisconnect);
    Subscribe(HMAC_EV_REINIT_SECURITY_TABLES, 13, RecordOrder);
    mibOrdTblSet(Ord(), MIB_POLICY_STATE, k.policy);
    Sys()->radioOn = k.radioOn;
    const OidResult r = adapter_->Issue(NdisRequestMethod, kDot11Reset, ResetRequest(3), 12, 0, false);
    ASSERT_TRUE(r.pended) << k.name;
    const OidResult done = adapter_->WaitForPendedOid(3000);
    EXPECT_EQ(done.status, NDIS_STATUS_SUCCESS) << k.name;
    EXPECT_EQ(ConfirmStatus(done), k.confirm) << k.name;
    EXPECT_EQ(done.bytes_written, 8u) << k.name;
    EXPECT_EQ(Sys()->dot11ResetInProgress, 0) << k.name;
    // A late report changes nothing.
    HsysDot11ResetCompleted late{4, 0};
    fpStartFlowWithEvent(c_->upperFp, HMAC_EV_DOT11_RESET_COMPLETED, 0, &late, sizeof(late));
    Run(1100);
    adapter_->Halt();
    adapter_.reset();
  }
}

TEST_F(HsysTest, Dot11ResetRefusals) {
  Start(false);
  for (ULONG type : {1u, 2u}) {
    EXPECT_EQ(adapter_->Method(kDot11Reset, ResetRequest(type), 12).status, static_cast<NDIS_STATUS>(0xC0010015));
  }
  EXPECT_EQ(adapter_->Query(kDot11Reset, 64).status, NDIS_STATUS_FAILURE);
  // The method's buffer: 12 bytes in, 8 out. Output 4 is too short for the confirmation.
  OidEventRequest r{};
  ULONG read = 0, written = 0, needed = 0;
  std::vector<uint8_t> in = ResetRequest(3);
  r = {kDot11Reset, in.data(), 12, 4, &written, &read, &needed, kOidKindPublicMethod, 0, 0};
  EXPECT_EQ(hmacAlMpOidRequestWithPort(c_->upperFp, &r), NDIS_STATUS_BUFFER_OVERFLOW);
  EXPECT_EQ(needed, 8u);
  EXPECT_EQ(Sys()->dot11ResetInProgress, 0);
}

TEST_F(HsysTest, ASecondDot11ResetFailsWhileTheFirstIsPending) {
  Start(false);
  mibOrdTblSet(Ord(), MIB_POLICY_STATE, 1);
  // Nobody answers the disconnect, so it stays open: the connection manager (service 2)
  // would end the unassociated link at once.
  for (ULONG id : {HMAC_EV_PREPARE_TERMINATE_CONNECTION, HMAC_EV_TERMINATE_CONNECTION})
    emDisableHandlerForEvent(c_->upperFp->eventManager, id, 2);
  ASSERT_TRUE(adapter_->Issue(NdisRequestMethod, kDot11Reset, ResetRequest(3), 12, 0, false).pended);
  std::vector<uint8_t> in = ResetRequest(3);
  ULONG read = 0, written = 0, needed = 0;
  OidEventRequest r{kDot11Reset, in.data(), 12, 12, &written, &read, &needed, kOidKindPublicMethod, 0, 0};
  EXPECT_EQ(hmacAlMpOidRequestWithPort(c_->upperFp, &r), NDIS_STATUS_FAILURE);
  const OidResult done = adapter_->WaitForPendedOid(3000);
  EXPECT_EQ(ConfirmStatus(done), 0xC0000001u);
  // Done: the next one is accepted.
  mibOrdTblSet(Ord(), MIB_POLICY_STATE, 0);
  ASSERT_TRUE(adapter_->Issue(NdisRequestMethod, kDot11Reset, ResetRequest(3), 12, 0, false).pended);
  EXPECT_EQ(ConfirmStatus(adapter_->WaitForPendedOid(3000)), 0u);
}

TEST_F(HsysTest, TheSetDefaultMibFlagReloadsTheDefaults) {
  for (UCHAR defaults : {0, 1}) {
    Start(false);
    Subscribe(HMAC_EV_REINIT_SECURITY_TABLES, 13, RecordOrder);
    Subscribe(HMAC_EV_RELOAD_DEFAULTS, 5, RecordOrder);
    Subscribe(HMAC_EV_CLEANUP, 9, RecordOrder);
    Subscribe(HMAC_EV_DOT11_STATISTICS_RESET, 13, RecordOrder);
    Recorder::order.clear();
    ASSERT_TRUE(adapter_->Issue(NdisRequestMethod, kDot11Reset, ResetRequest(3, defaults), 12, 0, false).pended);
    EXPECT_EQ(ConfirmStatus(adapter_->WaitForPendedOid(3000)), 0u);
    std::vector<ULONG> expected = {HMAC_EV_REINIT_SECURITY_TABLES};
    if (defaults) expected.push_back(HMAC_EV_RELOAD_DEFAULTS);
    expected.push_back(HMAC_EV_CLEANUP);
    expected.push_back(HMAC_EV_DOT11_STATISTICS_RESET);
    EXPECT_EQ(Recorder::order, expected) << int(defaults);
    adapter_->Halt();
    adapter_.reset();
  }
}

// The start work item finding the flow processor closed: the request ends with that
// failure in its confirmation instead of staying pended.
TEST_F(HsysTest, ADot11ResetWhoseStartCannotRunCompletesWithAFailure) {
  Start(false);
  ASSERT_TRUE(adapter_->Issue(NdisRequestMethod, kDot11Reset, ResetRequest(3), 12, 0, false).pended);
  InterlockedExchange(&c_->upperFp->running, 0);
  sched::RunPending();
  InterlockedExchange(&c_->upperFp->running, 1);
  const OidResult done = adapter_->WaitForPendedOid(100);
  EXPECT_EQ(ConfirmStatus(done), static_cast<ULONG>(FLOW_PROCESSOR_NOT_RUNNING));
}

TEST_F(HsysTest, ARefusedDiagnosticResetCompletesItsPendedOid) {
  Start(false);
  EXPECT_EQ(hmacAlMpReset(c_->upperFp), NDIS_STATUS_SUCCESS);  // one runs
  // A pended request stands for the diagnostic OID (its own road is not built yet).
  mibOrdTblSet(Ord(), MIB_POLICY_STATE, 1);
  ASSERT_TRUE(adapter_->Issue(NdisRequestMethod, kDot11Reset, ResetRequest(3), 12, 0, false).pended);
  EXPECT_EQ(hmacAlMpDiagnosticReset(c_->upperFp), static_cast<NDIS_STATUS>(0xC001000D));
  EXPECT_FALSE(adapter_->oid_pending());
  Sys()->resetOrderedBy = 0;
  hmacAlPtResetComplete(c_->upperFp, 0xC0010018);
  Run(1100);  // the Dot11 reset's own time-out finds its request gone
}

// Threaded: the time-out fires on a worker while the test thread closes the last phase.
// Whichever wins, the request completes exactly once (the host catches a second
// completion), and only with its own confirmation.
TEST_F(HsysTest, TheTimeOutRacingTheLastPhaseCompletesOnce) {
  sched::Reset(sched::Mode::Threaded);
  Start(false);
  mibOrdTblSet(Ord(), MIB_POLICY_STATE, 1);
  int timedOut = 0;
  for (int i = 0; i < 20; i++) {
    ASSERT_TRUE(adapter_->Issue(NdisRequestMethod, kDot11Reset, ResetRequest(3), 12, 0, false).pended);
    sched::WaitIdle();
    sched::AdvanceMs(999);
    sched::WaitIdle();
    sched::AdvanceMs(1);  // due now: a worker runs it
    HsysDot11ResetCompleted last{kDot11ResetPhaseDisconnect, 0};
    fpStartFlowWithEvent(c_->upperFp, HMAC_EV_DOT11_RESET_COMPLETED, 0, &last, sizeof(last));
    const OidResult done = adapter_->WaitForPendedOid(3000);
    const ULONG confirm = ConfirmStatus(done);
    EXPECT_TRUE(confirm == 0 || confirm == 0xC0000001u) << std::hex << confirm;
    timedOut += confirm != 0;
    sched::WaitIdle();
    EXPECT_EQ(Sys()->dot11ResetInProgress, 0);
  }
  RecordProperty("timed_out", timedOut);
  adapter_->Halt();
}

// Stands between the driver and the host and notes, at each OID completion, how many
// flows of the upper flow processor are active: halt waits for them before it frees the
// services, and NDIS may halt the adapter as soon as it hears the completion.
struct CompletionWatch : OsSide {
  CompletionWatch(OsSide* h, FlowProcessor* f) : host(h), fp(f) {}
  void SendComplete(NET_BUFFER_LIST* c, ULONG f) override { host->SendComplete(c, f); }
  void IndicateReceive(NET_BUFFER_LIST* c, NDIS_PORT_NUMBER p, ULONG n, ULONG f) override {
    host->IndicateReceive(c, p, n, f);
  }
  void OidComplete(NDIS_OID_REQUEST* r, NDIS_STATUS st) override {
    activeAtCompletion.push_back(InterlockedCompareExchange(&fp->activeFlows, 0, 0));
    host->OidComplete(r, st);
  }
  void Status(const NDIS_STATUS_INDICATION& i) override { host->Status(i); }
  void ResetComplete(NDIS_STATUS st, BOOLEAN a) override { host->ResetComplete(st, a); }
  void PauseComplete() override { host->PauseComplete(); }
  void RestartComplete(NDIS_STATUS st) override { host->RestartComplete(st); }
  OsSide* host;
  FlowProcessor* fp;
  std::vector<LONG> activeAtCompletion;
};

// The clean-up work item completes the request and then still runs the statistics reset
// on the service: it stays counted as an active flow until it has returned, so that a halt
// following the completion at once waits for it instead of freeing the service under it.
TEST_F(HsysTest, TheDot11ResetWorkItemOutlivesItsCompletionOnlyAsAnActiveFlow) {
  Start(false);
  CompletionWatch watch(adapter_.get(), c_->upperFp);
  SetOsSide(adapter_->handle(), &watch);
  ASSERT_TRUE(adapter_->Issue(NdisRequestMethod, kDot11Reset, ResetRequest(3), 12, 0, false).pended);
  EXPECT_EQ(ConfirmStatus(adapter_->WaitForPendedOid(3000)), 0u);
  ASSERT_EQ(watch.activeAtCompletion.size(), 1u);
  EXPECT_GE(watch.activeAtCompletion[0], 1);
  sched::RunPending();
  EXPECT_EQ(InterlockedCompareExchange(&c_->upperFp->activeFlows, 0, 0), 0);  // and not after it has run
  SetOsSide(adapter_->handle(), adapter_.get());
}

}  // namespace
}  // namespace wlanmp6_test
