// Resets, their alive time-out and give-up, and the check for hang of the system service.
#include <cstring>
#include <filesystem>

#include <unistd.h>

#include "sim/ucode/fw_image.h"
#include "win_driver/lower_mac/aux/coex.h"
#include "win_driver/framework/trace.h"
#include "platform/ndis/ndis_file.h"

#include "win_driver/framework/mib.h"
#include "win_driver/lower_mac/core/mmac_ordinals.h"
#include "win_driver/lower_mac/core/msys_internal.h"
#include "win_driver/lower_mac/core/tests/mmac_fixture.h"

namespace mmactest {
namespace {

// The reset completion status of a reset that gave up.
constexpr ULONG kResetGaveUp = static_cast<ULONG>(NDIS_STATUS_ADAPTER_REMOVED);

class MsysResetTest : public MmacTest {
 public:
  // For the cause functions of the hang table.
  using MmacTest::dev;
  using MmacTest::fp;
  using MmacTest::nic;
  using MmacTest::registry;
  using MmacTest::Run;

 protected:
  void Start(Family family) {
    platform::ndis::ClearErrorLog();
    ASSERT_EQ(Build(family), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(BringUp(), STATUS_SUCCESS);
    Upper() = UpperCalls{};
  }
  MsysService* Sys() { return reinterpret_cast<MsysService*>(fp()->services->slots[0]); }
  void Request(ULONG kind, ULONG type, ULONG option) {
    const MsysResetRequest r{kind, type, option};
    ASSERT_EQ(mibOrdVarLenTblSetLocked(mib(), MIB_VL_RESET_REQUEST, sizeof(r), &r), NDIS_STATUS_SUCCESS);
  }
  // The NDIS reset: the request returns at once; its end comes as a reset completion.
  void Reset() { ASSERT_EQ(mmacAlMpReset(fp()), NDIS_STATUS_SUCCESS); }
  std::vector<platform::ndis::ErrorLogEntry> HangEntries() {
    std::vector<platform::ndis::ErrorLogEntry> hangs;
    for (const auto& e : platform::ndis::ErrorLogEntries())
      if (e.code == kMsysHangLogCode) hangs.push_back(e);
    return hangs;
  }
};

struct HangCase {
  const char* name;
  ULONG bit;
  std::function<void(MsysResetTest&)> cause;
  std::function<void(MsysResetTest&)> before = nullptr;  // registry values before the build
  bool causeStays = false;  // the condition outlives the reset
};

class HangBitTest : public MsysResetTest, public ::testing::WithParamInterface<HangCase> {};

// Each cause gives hung, one error-log entry {MMAC, 1548, bits} and, through the NDIS
// reset that follows, a NIC that runs again with the word cleared.
TEST_P(HangBitTest, GivesHungOneLogEntryAndAResetThatClearsIt) {
  registry().SetInt("WatchDogEnabled", 1);
  if (GetParam().before) GetParam().before(*this);
  Start(Family::CalvexA);
  EXPECT_FALSE(mmacAlMpCheckForHang(fp()));
  GetParam().cause(*this);
  EXPECT_TRUE(mmacAlMpCheckForHang(fp()));
  const auto hangs = HangEntries();
  ASSERT_EQ(hangs.size(), 1u);
  EXPECT_EQ(hangs[0].values, (std::vector<ULONG>{0x43414D4D, 1548, GetParam().bit}));
  EXPECT_EQ(Sys()->hangReports, 1u);

  Reset();
  EXPECT_TRUE(Upper().resetCompletes.empty());
  Run(100000);
  EXPECT_EQ(Upper().resetCompletes, (std::vector<ULONG>{NDIS_STATUS_SUCCESS}));
  EXPECT_EQ(Sys()->state, MSYS_STATE_RUNNING);
  EXPECT_EQ(Ordinal(MIB_NIC_ERROR_STATUS), 0u);
  EXPECT_EQ(nic().microcode.Boots(), 2u);
  // The cause went with the reset (the queue watchdog needs four checks to see a stall).
  if (!GetParam().causeStays) {
    for (int i = 0; i < 4; i++) EXPECT_FALSE(mmacAlMpCheckForHang(fp())) << i;
  }
}

void SetBit(MsysResetTest& t, ULONG bit) {
  mibOrdTblInterlockedBitSet(t.fp()->mib->ordTable, MIB_NIC_ERROR_STATUS, bit);
}

INSTANTIATE_TEST_SUITE_P(
    Causes, HangBitTest,
    ::testing::Values(
        // The microcode's error notification, whole or cut short after one word.
        HangCase{"MicrocodeError", 0x20,
                 [](MsysResetTest& t) {
                   t.nic().microcode.SendErrorNotification({0x11, 0x22, 0x33, 0x44, 0x55});
                   t.Run(1000);
                 }},
        HangCase{"ShortMicrocodeError", 0x20,
                 [](MsysResetTest& t) {
                   t.nic().microcode.SendErrorNotification({0x11, 0x22}, 5);
                   t.Run(1000);
                 }},
        HangCase{"ReceiveStall", 0x8000,
                 [](MsysResetTest& t) {
                   // Associated under an RXON the test writes; no frame between two samples.
                   std::vector<UCHAR> rxon(52, 0);
                   rxon[36] = 0x20;
                   mibOrdVarLenTblSetLocked(t.fp()->mib, MIB_VL_RXON_SENT, 52, rxon.data());
                   mibOrdTblSet(t.fp()->mib->ordTable, MIB_BEACON_INTERVAL, 100);
                   sim::device::RxPacket frame;
                   frame.id = 0xC3;
                   frame.body.assign(64, 0);
                   t.dev().DeliverRx({frame});
                   t.Run(1000);
                   EXPECT_FALSE(mmacAlMpCheckForHang(t.fp()));  // a frame came: progress
                 },
                 nullptr, true},  // still associated and silent after the reset
        HangCase{"FailedResume", 0x4000, [](MsysResetTest& t) { SetBit(t, 0x4000); }},
        HangCase{"DiagnosticReset", 0x8, [](MsysResetTest& t) { SetBit(t, 0x8); }},
        // A command whose reply the microcode leaves out stops the command queue; the
        // queue watchdog reports it on the fourth check.
        HangCase{"TransmitQueueStall", 0x100000,
                 [](MsysResetTest& t) {
                   t.nic().microcode.commands().DropReplies(0x5A, 1);
                   ASSERT_EQ(fpStartFlowWithEvent(t.fp(), MMAC_EV_COEX_TABLE_SETUP, 0, nullptr, 0),
                             NDIS_STATUS_SUCCESS);
                   t.Run(1000);
                   for (int i = 0; i < 3; i++) EXPECT_FALSE(mmacAlMpCheckForHang(t.fp()));
                 }},
        // The arbiter refuses a connection twice: the coexistence service reports an error.
        HangCase{"CoexistenceRefusedTwice", 0x80000,
                 [](MsysResetTest& t) {
                   auto& coex = t.nic().microcode.commands().Coex();
                   coex.SetDelays(1000, 100000);
                   coex.SetArbiter(CoexEventKind::CONNECTION_ESTAB, sim::ucode::CoexArbiter::TwiceBusy);
                   CoexRfRequest request{COEX_REQ_CONNECTION, 0};
                   ASSERT_EQ(fpStartFlowWithEvent(t.fp(), MMAC_EV_COEX_REQUEST_RF_LOCAL, 0, &request, sizeof(request)),
                             NDIS_STATUS_SUCCESS);
                   t.Run(50000);
                   EXPECT_FALSE(mmacAlMpCheckForHang(t.fp()));  // refused once: still waiting
                   t.Run(100000);
                 },
                 [](MsysResetTest& t) { t.registry().SetInt("CoexistenceEnabled", 1); }}),
    [](const auto& info) { return std::string(info.param.name); });

// The error indication of the hardware layer's NIC status follows its error state.
TEST_F(MsysResetTest, TheNicStatusErrorIndicationFollowsTheErrorState) {
  Start(Family::Tolvar);
  AlonNicStatus status{};
  ASSERT_EQ(alonNicStatus(context_.alon, &status), STATUS_SUCCESS);
  EXPECT_EQ(status.errorIndication, 0u);
  nic().microcode.RaiseFirmwareError({{1, 2, 3, 4, 5, 6, 7}});
  Run(2000);
  ASSERT_EQ(alonNicStatus(context_.alon, &status), STATUS_SUCCESS);
  EXPECT_NE(status.errorIndication, 0u);
}

struct ResetCase {
  ULONG type;
  bool aliveAnswers;
  uint64_t runUs;
  std::vector<ULONG> completions;
  ULONG attempts;
  LONG state;
};

class ResetTypeTest : public MsysResetTest, public ::testing::WithParamInterface<ResetCase> {};

TEST_P(ResetTypeTest, TimeOutRetryAndGiveUp) {
  const ResetCase& c = GetParam();
  Start(Family::CalvexB);
  if (!c.aliveAnswers) nic().microcode.alive().send = false;
  Request(1, c.type, 0);
  Reset();
  Run(c.runUs);
  EXPECT_EQ(Upper().resetCompletes, c.completions);
  EXPECT_EQ(Sys()->resetAttempts, c.attempts);
  EXPECT_EQ(Sys()->state, c.state);
  if (c.completions == std::vector<ULONG>{kResetGaveUp}) {
    // Given up: nothing more happens.
    Run(10000000);
    EXPECT_EQ(Upper().resetCompletes.size(), 1u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Types, ResetTypeTest,
    ::testing::Values(
        ResetCase{4, true, 100000, {NDIS_STATUS_SUCCESS}, 1, MSYS_STATE_RUNNING},
        ResetCase{7, true, 100000, {NDIS_STATUS_SUCCESS}, 1, MSYS_STATE_RUNNING},
        // Type 1 stops the NIC: the 10 ms time-out gives up.
        ResetCase{1, true, 50000, {kResetGaveUp}, 1, MSYS_STATE_NO_NIC},
        // A silent microcode: type 3 gives up after one 3 s time-out ...
        ResetCase{3, false, 3100000, {kResetGaveUp}, 1, MSYS_STATE_NO_NIC},
        // ... types 0 and 7 try ten times, 3 s apart, then give up as well.
        ResetCase{0, false, 29000000, {}, 10, MSYS_STATE_RESETTING},
        ResetCase{0, false, 30100000, {kResetGaveUp}, 10, MSYS_STATE_NO_NIC},
        ResetCase{7, false, 30100000, {kResetGaveUp}, 10, MSYS_STATE_NO_NIC}),
    [](const auto& info) {
      return "Type" + std::to_string(info.param.type) + (info.param.aliveAnswers ? "Alive" : "Silent") +
             std::to_string(info.param.runUs / 1000) + "ms";
    });

// A reset whose alive time-out cannot be armed would wait for ever on a silent microcode:
// it gives up at once, completed once.
TEST_F(MsysResetTest, AResetWithoutItsTimeOutGivesUpAtOnce) {
  Start(Family::CalvexB);
  nic().microcode.alive().send = false;
  Request(1, 0, 0);
  WriteLongRelease(&fp()->timersAllowed, 0);
  Reset();
  WriteLongRelease(&fp()->timersAllowed, 1);
  Run(40000000);
  EXPECT_EQ(Upper().resetCompletes, (std::vector<ULONG>{kResetGaveUp}));
  EXPECT_EQ(Sys()->state, MSYS_STATE_NO_NIC);
}

// Without the hardware layer no attempt can start: the reset gives up rather than pend.
TEST_F(MsysResetTest, AResetWithoutTheHardwareLayerGivesUp) {
  Start(Family::CalvexB);
  Alon* alon = fp()->alon;
  fp()->alon = nullptr;
  Reset();
  fp()->alon = alon;
  EXPECT_EQ(Upper().resetCompletes, (std::vector<ULONG>{kResetGaveUp}));
}

// A service 2 that switches the radio off while it answers the reset's completion.
NDIS_STATUS RadioOffThenAnswer(MacService* service, FlowContext* flow, MacEvent*) {
  mibOrdTblSet(service->fp->mib->ordTable, MIB_RADIO_OFF, 1);
  return cfCreateAndPostEvent(flow, MMAC_EV_SETUP_COMPLETE, 0, nullptr, 0);
}
NDIS_STATUS AnswerSetup(MacService*, FlowContext* flow, MacEvent*) {
  return cfCreateAndPostEvent(flow, MMAC_EV_SETUP_COMPLETE, 0, nullptr, 0);
}
NDIS_STATUS FreeService(MacService* service) {
  OsFreeMemory(service);
  return NDIS_STATUS_SUCCESS;
}
NDIS_STATUS AddRadioSwitcher(FlowProcessor* fp, ULONG serviceId, MacService** out) {
  auto* service = static_cast<MacService*>(OsAllocateZeroedMemory(sizeof(MacService)));
  if (!service) return NDIS_STATUS_RESOURCES;
  service->serviceId = serviceId;
  service->fp = fp;
  service->freeFn = FreeService;
  emRegisterHandlerForEvent(fp->eventManager, MMAC_EV_SETUP, serviceId, AnswerSetup);
  emRegisterHandlerForEvent(fp->eventManager, MMAC_EV_RESET_COMPLETE, serviceId, RadioOffThenAnswer);
  *out = service;
  return NDIS_STATUS_SUCCESS;
}

TEST_F(MsysResetTest, RadioOffBeforeTheLastAnswerCompletesTheResetButKeepsResetting) {
  mmacAlSetServiceOverride(2, AddRadioSwitcher);
  Start(Family::Tolvar);
  Reset();
  Run(100000);
  EXPECT_EQ(Upper().resetCompletes, (std::vector<ULONG>{NDIS_STATUS_SUCCESS}));
  EXPECT_EQ(Sys()->state, MSYS_STATE_RESETTING);
  EXPECT_EQ(Sys()->radioOff, 1u);
}

TEST_F(MsysResetTest, RadioEventsFollowTheFlag) {
  Start(Family::Brisel);
  fpStartFlowWithEvent(fp(), MMAC_EV_RADIO_OFF, 0, nullptr, 0);
  EXPECT_EQ(Sys()->radioOff, 1u);
  fpStartFlowWithEvent(fp(), MMAC_EV_RADIO_ON, 0, nullptr, 0);
  EXPECT_EQ(Sys()->radioOff, 0u);
}

bool MicrocodeGot(sim::ucode::SimNic& nic, uint8_t id) {
  for (const auto& c : nic.dma.Commands())
    if (c.id == id) return true;
  return false;
}

// Halt quiets the microcode with the card-state command, stops the NIC and hands the
// adapter back to the engine.
TEST_F(MsysResetTest, HaltDisablesTheCardAndGivesTheAdapterBack) {
  Start(Family::Tolvar);
  mmacAlMpHalt(fp());
  EXPECT_TRUE(MicrocodeGot(nic(), 0xA0));
  EXPECT_EQ(Sys()->cardState, 1);
  EXPECT_EQ(dev().Reg(0x000) & (1u << 22), 0u);
  EXPECT_EQ(Ordinal(MIB_RADIO_OWNERSHIP), 1u);
}

TEST_F(MsysResetTest, HaltWithoutTheNicLeavesItAlone) {
  DbgFlags = 0x2000;
  ASSERT_EQ(Build(Family::Tolvar), NDIS_STATUS_SUCCESS);
  mmacAlMpHalt(fp());
  EXPECT_FALSE(MicrocodeGot(nic(), 0xA0));
  EXPECT_NE(dev().Reg(0x000) & (1u << 22), 0u);
}

TEST_F(MsysResetTest, CheckStatusNeedsItsRecord) {
  Start(Family::Brisel);
  EXPECT_EQ(fpStartFlowWithEvent(fp(), MMAC_EV_CHECK_STATUS, 1, nullptr, 0), NDIS_STATUS_INVALID_DATA);
}

// Every reset type as the hardware layer and the microcode see it: the alive time-out, the
// image booted and the request flags. The adapter offers all four images as files.
struct ImageCase {
  ULONG type;
  ULONG option;
  ULONG delayMs;
  UCHAR image;
  ULONG flags;
};

class ResetImageTest : public MsysResetTest, public ::testing::WithParamInterface<ImageCase> {
 protected:
  void SetUp() override {
    MsysResetTest::SetUp();
    dir_ = std::filesystem::temp_directory_path() /
           ("wlan_msys_images_" + std::to_string(::getpid()) + "_" + std::to_string(GetParam().type) + "_" + std::to_string(GetParam().option));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    platform::ndis::SetFileDirectory(dir_.string());
    ASSERT_TRUE(sim::ucode::WriteImageFiles(dir_.string(), Family::Brisel));
    registry().SetInt("ExternalImage", 1);
  }
  void TearDown() override {
    MsysResetTest::TearDown();
    platform::ndis::SetFileDirectory("");
    std::filesystem::remove_all(dir_);
  }
  std::filesystem::path dir_;
};

TEST_P(ResetImageTest, DelayImageAndFlags) {
  const ImageCase& c = GetParam();
  Start(Family::Brisel);
  nic().microcode.alive().send = false;
  Request(1, c.type, c.option);
  // The time-out is armed before the load, whose polled steps move the clock on.
  const uint64_t armedUs = static_cast<uint64_t>(sched::Now()) / sched::kTicksPerUs;
  Reset();
  EXPECT_EQ(context_.alon->nicConfig, (static_cast<ULONG>(c.image) << 16) | c.flags);
  EXPECT_EQ(Ordinal(MIB_RESET_OPTION), c.option);
  Run(500);  // the load runs on interrupts: let it happen
  if (c.type == 1) {
    // The NIC is stopped, and the watchdog with it.
    EXPECT_EQ(nic().microcode.Boots(), 1u);
    EXPECT_EQ(Ordinal(MIB_WATCHDOG_ENABLED), 0u);
  } else {
    EXPECT_EQ(nic().microcode.Boots(), 2u);
    EXPECT_EQ(nic().microcode.BootedImage(), c.image);
  }
  // The silent microcode: nothing until the alive time-out, then a retry (0 and 7) or the
  // end of the reset.
  Run(armedUs + c.delayMs * 1000 - static_cast<uint64_t>(sched::Now()) / sched::kTicksPerUs - 200);
  EXPECT_TRUE(Upper().resetCompletes.empty());
  EXPECT_EQ(Sys()->resetAttempts, 1u);
  Run(400);
  if (c.type == 0 || c.type == 7) {
    EXPECT_EQ(Sys()->resetAttempts, 2u);
    EXPECT_TRUE(Upper().resetCompletes.empty());
    // The retry starts the NIC again: it is stopped, then started from standby.
    EXPECT_EQ(context_.alon->nicConfig, 0x13u);
    Run(500);
    EXPECT_EQ(nic().microcode.Boots(), 3u);
  } else {
    EXPECT_EQ(Upper().resetCompletes, std::vector<ULONG>{kResetGaveUp});
    EXPECT_EQ(Sys()->state, MSYS_STATE_NO_NIC);
    // The next reset starts a NIC that is not running (after a silent attempt it still
    // waits for an alive: stopped first) and this time it comes alive.
    Request(1, 4, 0);
    const uint32_t boots = nic().microcode.Boots();
    nic().microcode.alive().send = true;
    Reset();
    EXPECT_EQ(context_.alon->nicConfig, 0x13u);
    Run(100000);
    EXPECT_EQ(nic().microcode.Boots(), boots + 1);
    EXPECT_EQ(Upper().resetCompletes.back(), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(Sys()->state, MSYS_STATE_RUNNING);
  }
}

INSTANTIATE_TEST_SUITE_P(Types, ResetImageTest,
                         ::testing::Values(ImageCase{0, 0, 3000, 0, 0x03}, ImageCase{1, 0, 10, 0, 0x43},
                                           ImageCase{1, 1, 10, 0, 0x47}, ImageCase{2, 0, 3000, 1, 0x03},
                                           ImageCase{3, 0, 3000, 2, 0x03}, ImageCase{4, 1, 3000, 0, 0x07},
                                           ImageCase{5, 0, 3000, 1, 0x03}, ImageCase{6, 0, 3000, 3, 0x03},
                                           ImageCase{7, 0, 3000, 0, 0x03}),
                         [](const auto& info) {
                           return "Type" + std::to_string(info.param.type) + "Option" +
                                  std::to_string(info.param.option);
                         });

// What the start-up, a reset and the halt send the microcode, and what it forgets at boot.
TEST_F(MsysResetTest, TheMicrocodeSeesTheSystemCommandsAndForgetsThemAtBoot) {
  registry().SetInt("DbmMemPower", 1);
  registry().SetInt("DbmEnableMask", 0x80000003);
  registry().SetInt("ucodeDbgBreakPoint0", 0x1111);
  registry().SetInt("ucodeDbgBreakPoint1", 0x2222);
  registry().SetInt("CoexistenceEnabled", 1);
  Start(Family::CalvexC);
  auto& model = nic().microcode.commands();
  ASSERT_TRUE(model.Dbm());
  EXPECT_EQ(model.Dbm()->first, 0x80000003u);
  EXPECT_EQ(model.Breakpoints(), std::make_pair(0x1111u, 0x2222u));
  EXPECT_EQ(model.StatisticsRequests(), std::vector<uint32_t>{0});
  EXPECT_TRUE(model.TxAntennas());
  EXPECT_EQ(model.Coex().OpenMask(), 1u << CoexEventKind::RF_ON);  // the start-up's radio request

  // The reboot of a reset forgets it all (seen before its alive, 2 ms after the boot);
  // the start-up of the reset configures it again.
  Reset();
  Run(1000);
  EXPECT_FALSE(model.TxAntennas());
  EXPECT_FALSE(model.Dbm());
  EXPECT_FALSE(model.Coex().Table());
  EXPECT_EQ(model.Coex().OpenMask(), 0u);
  Run(100000);
  ASSERT_EQ(Upper().resetCompletes, std::vector<ULONG>{NDIS_STATUS_SUCCESS});
  EXPECT_TRUE(model.TxAntennas());
  EXPECT_TRUE(model.Dbm());
  EXPECT_EQ(model.StatisticsRequests(), std::vector<uint32_t>{0});
  EXPECT_TRUE(model.Coex().Table());
  EXPECT_EQ(model.Coex().OpenMask(), 1u << CoexEventKind::RF_ON);  // the reset's own radio request

  mmacAlMpHalt(fp());
  EXPECT_EQ(model.CardStates(), std::vector<uint32_t>{2});
}

}  // namespace
}  // namespace mmactest
