// Resets, their alive time-out and give-up, and the check for hang of the system service.
#include <cstring>

#include "win_driver/framework/mib.h"
#include "win_driver/lower_mac/core/mmac_ordinals.h"
#include "win_driver/lower_mac/core/msys_internal.h"
#include "win_driver/lower_mac/core/tests/mmac_fixture.h"

namespace mmactest {
namespace {

class MsysResetTest : public MmacTest {
 public:
  // For the cause functions of the hang table.
  using MmacTest::dev;
  using MmacTest::fp;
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
};

class HangBitTest : public MsysResetTest, public ::testing::WithParamInterface<HangCase> {};

// Each cause gives hung, one error-log entry {MMAC, 1548, bits} and, through the NDIS
// reset that follows, a NIC that runs again with the word cleared.
TEST_P(HangBitTest, GivesHungOneLogEntryAndAResetThatClearsIt) {
  registry().SetInt("WatchDogEnabled", 1);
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
}

void SetBit(MsysResetTest& t, ULONG bit) {
  mibOrdTblInterlockedBitSet(t.fp()->mib->ordTable, MIB_NIC_ERROR_STATUS, bit);
}

INSTANTIATE_TEST_SUITE_P(
    Causes, HangBitTest,
    ::testing::Values(
        HangCase{"MicrocodeError", 0x20,
                 [](MsysResetTest& t) {
                   UCHAR error[24] = {2, 0, 0, 0x80, 1};
                   mmacAlCbNotification(t.fp(), error, sizeof(error));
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
                 }},
        HangCase{"FailedResume", 0x4000, [](MsysResetTest& t) { SetBit(t, 0x4000); }},
        HangCase{"DiagnosticReset", 0x8, [](MsysResetTest& t) { SetBit(t, 0x8); }},
        HangCase{"CoexistenceError", 0x80000, [](MsysResetTest& t) { SetBit(t, 0x80000); }}),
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
  if (c.completions == std::vector<ULONG>{MMAC_STATUS_RESET_FAILED}) {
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
        ResetCase{1, true, 50000, {MMAC_STATUS_RESET_FAILED}, 1, MSYS_STATE_NO_NIC},
        // A silent microcode: type 3 gives up after one 3 s time-out ...
        ResetCase{3, false, 3100000, {MMAC_STATUS_RESET_FAILED}, 1, MSYS_STATE_NO_NIC},
        // ... types 0 and 7 try ten times, 3 s apart, then give up as well.
        ResetCase{0, false, 29000000, {}, 10, MSYS_STATE_RESETTING},
        ResetCase{0, false, 30100000, {MMAC_STATUS_RESET_FAILED}, 10, MSYS_STATE_NO_NIC},
        ResetCase{7, false, 30100000, {MMAC_STATUS_RESET_FAILED}, 10, MSYS_STATE_NO_NIC}),
    [](const auto& info) {
      return "Type" + std::to_string(info.param.type) + (info.param.aliveAnswers ? "Alive" : "Silent") +
             std::to_string(info.param.runUs / 1000) + "ms";
    });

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
  EXPECT_EQ(fpStartFlowWithEvent(fp(), MMAC_EV_CHECK_STATUS, 1, nullptr, 0), WDRV_STATUS_BAD_LENGTH_OR_DATA);
}

}  // namespace
}  // namespace mmactest
