// Suspend, the device power states and resume of the system service, and the ownership
// hand-over with the management engine, over the simulated adapter with its engine and
// its side of the platform's D3. Neighbours that are not built yet (the engine link, RF
// kill, wake-on-WLAN) are stood in for by service 2, which records what goes to them.
#include <cstring>
#include <optional>

#include "platform/sched/sched.h"
#include "sim/device/engine_model.h"
#include "sim/device/power_model.h"
#include "win_driver/framework/mib.h"
#include "win_driver/hardware/hw_common.h"
#include "win_driver/hardware/nic_state.h"
#include "win_driver/lower_mac/core/mmac_oids.h"
#include "win_driver/lower_mac/core/msys_internal.h"
#include "win_driver/lower_mac/core/tests/mmac_fixture.h"

namespace mmactest {
namespace {

using Engine = sim::device::EngineModel::Config;

struct Seen {
  ULONG id;
  LONG flag;
  std::vector<UCHAR> data;
  uint64_t us;
};

// What the stand-in of service 2 saw and how the engine link's stand-in answers a wake.
struct Neighbours {
  std::vector<Seen> seen;
  std::optional<ULONG> wakeAnswer;  // none: no wake handler at all
  bool wakeSetsBit27 = false;
};
Neighbours& N() {
  static Neighbours n;
  return n;
}

uint64_t NowUs() { return static_cast<uint64_t>(sched::Now()) / sched::kTicksPerUs; }

const ULONG kWatched[] = {MMAC_EV_SUSPEND,        MMAC_EV_SUSPEND_NIC,        MMAC_EV_CONFIRM_OWNERSHIP_RELEASE,
                          MMAC_EV_WOW_CALIBRATE,  MMAC_EV_WOW_CONFIG,         MMAC_EV_WOW_CONFIG_COMPLETE,
                          MMAC_EV_RESUME_NIC,     MMAC_EV_NIC_CALIBRATION_PRE, MMAC_EV_COEX_CLEAN_ENVELOPES,
                          MMAC_EV_REGAIN_OWNERSHIP, MMAC_EV_RESTORE_HAP_INTA, MMAC_EV_HANDSHAKE_AFTER_RESUME,
                          MMAC_EV_CHANGE_OWNERSHIP, MMAC_EV_HAP_NOTIFICATION, MMAC_EV_INIT};

NDIS_STATUS Record(MacService* service, FlowContext* flow, MacEvent* event) {
  const auto* d = static_cast<const UCHAR*>(event->data);
  N().seen.push_back(
      {event->id, event->flag, d ? std::vector<UCHAR>(d, d + event->length) : std::vector<UCHAR>{}, NowUs()});
  switch (event->id) {
    case MMAC_EV_SETUP:
    case MMAC_EV_RESET_COMPLETE:
    case MMAC_EV_RESUME:
      return cfCreateAndPostEvent(flow, MMAC_EV_SETUP_COMPLETE, 0, nullptr, 0);
    case MMAC_EV_HAP_WAKE_ME: {
      // As the engine link would: ask the engine to let go, then answer in the word.
      auto* r = static_cast<OidEventRequest*>(event->data);
      if (N().wakeSetsBit27) alonExSetRegBits(service->fp->alon, 0, 1u << 27);
      if (r->buffer && r->bufferLength >= 4) std::memcpy(r->buffer, &*N().wakeAnswer, 4);
      return NDIS_STATUS_SUCCESS;
    }
    default:
      return NDIS_STATUS_SUCCESS;
  }
}

NDIS_STATUS FreeRecorder(MacService* service) {
  OsFreeMemory(service);
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS AddRecorder(FlowProcessor* fp, ULONG serviceId, MacService** out) {
  auto* service = static_cast<MacService*>(OsAllocateZeroedMemory(sizeof(MacService)));
  if (!service) return NDIS_STATUS_RESOURCES;
  service->serviceId = serviceId;
  service->fp = fp;
  service->freeFn = FreeRecorder;
  std::vector<ULONG> events(std::begin(kWatched), std::end(kWatched));
  for (ULONG e : {MMAC_EV_SETUP, MMAC_EV_RESET_COMPLETE, MMAC_EV_RESUME}) events.push_back(e);
  if (N().wakeAnswer) events.push_back(MMAC_EV_HAP_WAKE_ME);
  for (ULONG e : events) emRegisterHandlerForEvent(fp->eventManager, e, serviceId, Record);
  *out = service;
  return NDIS_STATUS_SUCCESS;
}

class MsysPowerTest : public MmacTest {
 protected:
  void SetUp() override {
    MmacTest::SetUp();
    N() = Neighbours{};
    N().wakeAnswer = 0;
    mmacAlSetServiceOverride(2, AddRecorder);
  }
  // Builds the adapter with its engine and power models, and runs the start-up.
  void Start(Family family, Engine engine = {}, bool bringUp = true) {
    beforeBuild_ = [&, engine](sim::ucode::SimNic& n) {
      n.device.SetAuxPowerCapable(true);
      engine_ = std::make_unique<sim::device::EngineModel>(n.device, engine);
      power_ = std::make_unique<sim::device::PowerModel>(n.device);
    };
    ASSERT_EQ(Build(family), NDIS_STATUS_SUCCESS);
    if (bringUp) {
      ASSERT_EQ(BringUp(), STATUS_SUCCESS);
    }
    Forget();
  }
  void Forget() {
    N().seen.clear();
    Upper() = UpperCalls{};
    commandsBefore_ = nic().dma.Commands().size();
  }
  MsysService* Sys() { return reinterpret_cast<MsysService*>(fp()->services->slots[0]); }
  NDIS_STATUS SetBytes(ULONG oid, std::vector<UCHAR> bytes) {
    buffer_ = std::move(bytes);
    read_ = needed_ = 0xFFFF;
    return mmacAlMpSetInformation(fp(), oid, buffer_.empty() ? nullptr : buffer_.data(),
                                  static_cast<ULONG>(buffer_.size()), &read_, &needed_);
  }
  NDIS_STATUS SetWords(ULONG oid, std::vector<ULONG> words) {
    std::vector<UCHAR> bytes(words.size() * 4);
    std::memcpy(bytes.data(), words.data(), bytes.size());
    return SetBytes(oid, bytes);
  }
  NDIS_STATUS Suspend(ULONG wow, ULONG release) { return SetWords(MMAC_CMD_SUSPEND_REQUEST, {wow, release}); }
  NDIS_STATUS Power(ULONG state) { return SetWords(OID_PNP_SET_POWER, {state}); }
  NDIS_STATUS ChangeOwnership(ULONG value) { return SetWords(MMAC_CMD_CHANGE_OWNERSHIP, {value}); }
  // The operating system's sleep after the upper MAC's power-down, and the wake-up.
  void Sleep(ULONG wow, ULONG release) {
    ASSERT_EQ(Suspend(wow, release), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(Power(kMsysPowerD3), NDIS_STATUS_SUCCESS);
    EXPECT_NE(context_.alon->mib.hardwareFlags & kHwFlagPolled, 0u);
    power_->EnterD3();
  }

  size_t Count(ULONG id) const {
    size_t n = 0;
    for (const Seen& s : N().seen) n += s.id == id ? 1 : 0;
    return n;
  }
  const Seen* First(ULONG id) const {
    for (const Seen& s : N().seen)
      if (s.id == id) return &s;
    return nullptr;
  }
  std::vector<uint64_t> Times(ULONG id) const {
    std::vector<uint64_t> t;
    for (const Seen& s : N().seen)
      if (s.id == id) t.push_back(s.us);
    return t;
  }
  std::vector<std::vector<UCHAR>> Statuses(ULONG code) const {
    std::vector<std::vector<UCHAR>> out;
    for (const auto& s : Upper().statuses)
      if (s.code == code) out.push_back(s.bytes);
    return out;
  }
  size_t CommandsSince(uint8_t id) {
    const auto all = nic().dma.Commands();
    size_t n = 0;
    for (size_t i = commandsBefore_; i < all.size(); i++) n += all[i].id == id ? 1 : 0;
    return n;
  }
  // The image the microcode runs: the index in its instruction section's head.
  uint32_t RunningImage() { return (dev().DeviceMemory(4) >> 16) & 0xFF; }
  bool OnAuxiliaryPower() { return (dev().Periphery(0x300C) >> 24 & 3) != 0; }
  NicStateHandler NicState() { return context_.alon->nicStateHandler; }

  std::unique_ptr<sim::device::EngineModel> engine_;
  std::unique_ptr<sim::device::PowerModel> power_;
  std::vector<UCHAR> buffer_;
  ULONG read_ = 0, needed_ = 0;
  size_t commandsBefore_ = 0;
};

const std::vector<UCHAR> kZeroWord{0, 0, 0, 0};

// ---- Suspend ---------------------------------------------------------------------------

struct SuspendCase {
  const char* name;
  Family family;
  ULONG wow, release, radioOff;
  bool cardState;         // the card-state command quiets the microcode
  bool confirmsRelease;   // MMAC_EV_CONFIRM_OWNERSHIP_RELEASE to the engine link
  uint32_t driverWord;    // what register 0x058 holds afterwards
  uint64_t minWaitUs;     // the suspend's busy waits
};

class SuspendTest : public MsysPowerTest, public ::testing::WithParamInterface<SuspendCase> {};

TEST_P(SuspendTest, PowersTheNicDownAsTheRequestAsks) {
  const SuspendCase& c = GetParam();
  Start(c.family);
  mibOrdTblSet(mib()->ordTable, MIB_RADIO_OFF, c.radioOff);
  const uint32_t boots = nic().microcode.Boots();
  const uint64_t before = NowUs();
  ASSERT_EQ(Suspend(c.wow, c.release), NDIS_STATUS_SUCCESS);
  EXPECT_GE(NowUs() - before, c.minWaitUs);
  EXPECT_EQ(read_, 8u);

  const std::vector<UCHAR> record{static_cast<UCHAR>(c.wow), 0, 0, 0, static_cast<UCHAR>(c.release), 0, 0, 0};
  ASSERT_NE(First(MMAC_EV_SUSPEND), nullptr);
  EXPECT_EQ(First(MMAC_EV_SUSPEND)->data, record);
  ASSERT_NE(First(MMAC_EV_SUSPEND_NIC), nullptr);
  EXPECT_EQ(First(MMAC_EV_SUSPEND_NIC)->data, record);
  EXPECT_EQ(Count(MMAC_EV_CONFIRM_OWNERSHIP_RELEASE), c.confirmsRelease ? 1u : 0u);
  EXPECT_EQ(CommandsSince(0xA0), c.cardState ? 1u : 0u);
  EXPECT_EQ(dev().Reg(0x058), c.driverWord);
  EXPECT_EQ(Sys()->radioOff, c.radioOff);
  EXPECT_EQ(NicState(), &nicStateStdby);
  EXPECT_TRUE(OnAuxiliaryPower());
  // Suspend leaves the state alone.
  EXPECT_EQ(Sys()->state, MSYS_STATE_RUNNING);

  if (c.wow) {
    // Image 3 took over (a polled reload with its own alive), then the three
    // wake-on-WLAN flows ran, each stopping at its first failure.
    EXPECT_EQ(nic().microcode.Boots(), boots + 1);
    EXPECT_EQ(RunningImage(), 3u);
    EXPECT_TRUE(nic().microcode.Running());
    EXPECT_EQ(Sys()->suspended, 1);
    ASSERT_EQ(Count(MMAC_EV_WOW_CALIBRATE), 1u);
    EXPECT_EQ(First(MMAC_EV_WOW_CALIBRATE)->flag, 1);
    EXPECT_EQ(Count(MMAC_EV_WOW_CONFIG), 1u);
    EXPECT_EQ(Count(MMAC_EV_WOW_CONFIG_COMPLETE), 1u);
    EXPECT_LT(First(MMAC_EV_WOW_CONFIG_COMPLETE) - &N().seen[0], First(MMAC_EV_SUSPEND) - &N().seen[0]);
  } else {
    EXPECT_EQ(nic().microcode.Boots(), boots);
    EXPECT_EQ(Count(MMAC_EV_WOW_CALIBRATE), 0u);
    EXPECT_EQ(Sys()->suspended, 0);
  }
  if (c.driverWord == 0x10) {
    EXPECT_TRUE(power_->Quiet());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Requests, SuspendTest,
    ::testing::Values(
        // Card state 2, the 50 ms settle, transmit queue 9 flushed for the engine.
        SuspendCase{"PlainWithRelease", Family::CalvexA, 0, 1, 0, true, true, 0, 50000},
        SuspendCase{"PlainKeepingTheAdapter", Family::Tolvar, 0, 0, 0, true, false, 0, 50000},
        SuspendCase{"WakeOnWlan", Family::CalvexB, 1, 0, 0, false, false, 0x20, 0},
        SuspendCase{"WakeOnWlanWithRelease", Family::CalvexC, 1, 1, 0, false, true, 0x20, 0},
        // Radio off: no card state; on MAC type 0 the NIC is quieted through 0x058 and
        // waited for in 0x054, then 10 ms more.
        SuspendCase{"RadioOffBrisel", Family::Brisel, 0, 0, 1, false, false, 0x10, 10000},
        SuspendCase{"RadioOffTolvar", Family::Tolvar, 0, 0, 1, false, false, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(MsysPowerTest, ASuspendRequestShorterThanItsRecordIsRefusedUnread) {
  Start(Family::CalvexA);
  EXPECT_EQ(SetBytes(MMAC_CMD_SUSPEND_REQUEST, {1, 0, 0, 0, 1, 0, 0}), NDIS_STATUS_INVALID_LENGTH);
  EXPECT_EQ(needed_, 8u);
  EXPECT_EQ(read_, 0u);
  EXPECT_TRUE(N().seen.empty());
  EXPECT_EQ(NicState(), &nicStateActive);
  EXPECT_EQ(SetBytes(MMAC_CMD_SUSPEND_REQUEST, {}), NDIS_STATUS_INVALID_LENGTH);
}

// ---- The power OID ----------------------------------------------------------------------

TEST_F(MsysPowerTest, ThePowerOidTakesExactlyOneWordAndOnlyAsASet) {
  Start(Family::Tolvar);
  for (const std::vector<UCHAR>& bytes : {std::vector<UCHAR>{4, 0, 0, 0, 0}, std::vector<UCHAR>{4, 0, 0}}) {
    EXPECT_EQ(SetBytes(OID_PNP_SET_POWER, bytes), NDIS_STATUS_INVALID_LENGTH);
    EXPECT_EQ(needed_, 4u);
    EXPECT_EQ(read_, 0u);
  }
  EXPECT_EQ(context_.alon->mib.hardwareFlags & kHwFlagPolled, 0u);
  ULONG state = kMsysPowerD3, written = 0, needed = 0;
  EXPECT_EQ(mmacAlMpQueryInformation(fp(), OID_PNP_SET_POWER, &state, 4, &written, &needed),
            NDIS_STATUS_NOT_SUPPORTED);
  EXPECT_EQ(context_.alon->mib.hardwareFlags & kHwFlagPolled, 0u);
}

// D1, D2 and unknown states are not served, yet the OID answers success; nothing changes.
TEST_F(MsysPowerTest, OtherPowerStatesChangeNothing) {
  Start(Family::CalvexA);
  for (ULONG state : {0u, 2u, 3u, 5u}) {
    EXPECT_EQ(Power(state), NDIS_STATUS_SUCCESS) << state;
    EXPECT_EQ(read_, 4u);
  }
  EXPECT_TRUE(N().seen.empty());
  EXPECT_TRUE(Upper().statuses.empty());
  EXPECT_EQ(Sys()->state, MSYS_STATE_RUNNING);
  EXPECT_EQ(NicState(), &nicStateActive);
  EXPECT_EQ(context_.alon->mib.hardwareFlags & kHwFlagPolled, 0u);
}

// ---- Resume -----------------------------------------------------------------------------

struct ResumeCase {
  const char* name;
  Family family;
  ULONG wow;
  bool survivesD3;  // the wake-on-WLAN microcode still runs at D0: the layer attaches
  uint32_t boots;   // boots from the suspend on
};

class ResumeTest : public MsysPowerTest, public ::testing::WithParamInterface<ResumeCase> {};

TEST_P(ResumeTest, WakeUpRestartsTheNicAndReportsResumeDone) {
  const ResumeCase& c = GetParam();
  Start(c.family);
  const uint32_t boots = nic().microcode.Boots();
  Sleep(c.wow, 0);
  EXPECT_EQ(power_->D3Survived(), c.survivesD3 ? 1 : 0);
  EXPECT_EQ(nic().microcode.Running(), c.survivesD3);
  Forget();

  ASSERT_EQ(Power(kMsysPowerD0), NDIS_STATUS_SUCCESS);
  Run(100000);
  // Image 0 on main power, in interrupt mode again, the host back in 0x05C.
  EXPECT_EQ(nic().microcode.Boots(), boots + c.boots);
  EXPECT_EQ(RunningImage(), 0u);
  EXPECT_FALSE(OnAuxiliaryPower());
  EXPECT_EQ(context_.alon->mib.hardwareFlags & kHwFlagPolled, 0u);
  EXPECT_EQ(NicState(), &nicStateActive);
  EXPECT_EQ(dev().Reg(0x05C), 0x20u);
  EXPECT_FALSE(power_->WowArmed());

  // RESUME_NIC, then calibration-pre with the envelopes cleaned, then every service's
  // answer to MMAC_EV_RESUME {0}, then one RESUME_DONE {0}.
  ASSERT_EQ(Count(MMAC_EV_RESUME_NIC), 1u);
  ASSERT_EQ(Count(MMAC_EV_NIC_CALIBRATION_PRE), 1u);
  EXPECT_EQ(First(MMAC_EV_NIC_CALIBRATION_PRE)->flag, 1);
  EXPECT_EQ(Count(MMAC_EV_COEX_CLEAN_ENVELOPES), 1u);
  EXPECT_EQ(Statuses(MMAC_STATUS_RESUME_DONE), std::vector<std::vector<UCHAR>>{kZeroWord});
  // MAC type 0 has no engine: the handshake after the resume says so.
  const UCHAR engine = c.family == Family::Brisel ? 0 : 1;
  EXPECT_EQ(Statuses(MMAC_STATUS_HAP_START), (std::vector<std::vector<UCHAR>>{{engine, 1, 1}}));
  EXPECT_EQ(Count(MMAC_EV_HANDSHAKE_AFTER_RESUME), 1u);
  EXPECT_EQ(Sys()->state, MSYS_STATE_RUNNING);
  EXPECT_EQ(Sys()->suspended, 0);
  EXPECT_EQ(Ordinal(MIB_NIC_ERROR_STATUS), 0u);
  EXPECT_EQ(Ordinal(MIB_RADIO_OWNERSHIP), 0u);
  // The NIC runs: a command goes through and no hang is seen.
  EXPECT_FALSE(mmacAlMpCheckForHang(fp()));
}

INSTANTIATE_TEST_SUITE_P(
    Suspends, ResumeTest,
    ::testing::Values(
        // Plain suspend: D3 lost the microcode; a start from standby.
        ResumeCase{"StandbyStart", Family::CalvexA, 0, false, 1},
        ResumeCase{"StandbyStartBrisel", Family::Brisel, 0, false, 1},
        // Wake-on-WLAN: image 3 ran through D3; attach to it, then reload image 0.
        ResumeCase{"AttachThenReload", Family::CalvexB, 1, true, 2},
        ResumeCase{"AttachThenReloadTolvar", Family::Tolvar, 1, true, 2}),
    [](const auto& info) { return std::string(info.param.name); });

// Each sleep and wake-up gives back what it took: the pool is where it was. A first
// cycle fills the block caches (delayed-event copies) that later cycles reuse.
TEST_F(MsysPowerTest, SuspendResumeCyclesKeepThePoolLevel) {
  Start(Family::CalvexA);
  Sleep(1, 1);
  ASSERT_EQ(Power(kMsysPowerD0), NDIS_STATUS_SUCCESS);
  Run(100000);
  uint64_t after[3] = {};
  for (int cycle = 0; cycle < 3; cycle++) {
    Sleep(cycle % 2, 1);
    ASSERT_EQ(Power(kMsysPowerD0), NDIS_STATUS_SUCCESS);
    Run(100000);
    after[cycle] = platform::PoolOutstandingBytesAllTags();
  }
  EXPECT_EQ(StatusCount(MMAC_STATUS_RESUME_DONE), 4u);
  EXPECT_EQ(after[2], after[0]);
}

// A NIC that does not come back marks 0x4000, and the next hang check resets it.
TEST_F(MsysPowerTest, AResumeWhoseNicStaysSilentMakesTheNextHangCheckReset) {
  Start(Family::CalvexA);
  Sleep(0, 0);
  nic().microcode.alive().send = false;
  ASSERT_EQ(Power(kMsysPowerD0), NDIS_STATUS_SUCCESS);
  Run(100000);
  EXPECT_EQ(Ordinal(MIB_NIC_ERROR_STATUS) & kNicErrorResumeFailed, kNicErrorResumeFailed);
  EXPECT_EQ(StatusCount(MMAC_STATUS_RESUME_DONE), 0u);
  EXPECT_EQ(Sys()->state, MSYS_STATE_RESUMING);
  EXPECT_TRUE(mmacAlMpCheckForHang(fp()));
}

// With the radio switched off the resume waits at calibration-pre.
TEST_F(MsysPowerTest, ResumeWithTheRadioOffWaitsForTheRadio) {
  Start(Family::Tolvar);
  Sleep(0, 0);
  Forget();
  mibOrdTblSet(mib()->ordTable, MIB_RF_KILL_STATE, 1);
  ASSERT_EQ(Power(kMsysPowerD0), NDIS_STATUS_SUCCESS);
  Run(100000);
  EXPECT_EQ(Count(MMAC_EV_NIC_CALIBRATION_PRE), 1u);
  EXPECT_EQ(StatusCount(MMAC_STATUS_RESUME_DONE), 0u);
  EXPECT_EQ(Sys()->state, MSYS_STATE_RESUMING);
  // The RF-kill service brings the radio back and restarts the calibration.
  mibOrdTblSet(mib()->ordTable, MIB_RF_KILL_STATE, 0);
  fpStartFlowWithEvent(fp(), MMAC_EV_NIC_CALIBRATION_PRE, 0, nullptr, 0);
  Run(100000);
  EXPECT_EQ(StatusCount(MMAC_STATUS_RESUME_DONE), 1u);
  EXPECT_EQ(Sys()->state, MSYS_STATE_RUNNING);
}

// ---- Wake-up with the engine ------------------------------------------------------------

struct WakeCase {
  const char* name;
  std::optional<ULONG> wakeAnswer;  // the engine link's answer; none: no handler
  bool wakeSetsBit27;
  int releaseAtClaim;
  bool owned;
};

class WakeUpTest : public MsysPowerTest, public ::testing::WithParamInterface<WakeCase> {};

TEST_P(WakeUpTest, TheEngineKeepsOrGivesBackTheAdapter) {
  const WakeCase& c = GetParam();
  N().wakeAnswer = c.wakeAnswer;
  N().wakeSetsBit27 = c.wakeSetsBit27;
  Start(Family::CalvexA, Engine{false, c.releaseAtClaim, false});
  Sleep(0, 1);
  engine_->Keep(true);  // it took the adapter over while the host slept
  dev().SetReg(0x080, 0);
  const uint32_t boots = nic().microcode.Boots();
  Forget();

  ASSERT_EQ(Power(kMsysPowerD0), NDIS_STATUS_SUCCESS);
  Run(100000);
  if (c.wakeAnswer) {
    // The engine link got a 64-byte request whose buffer is the 4-byte answer word.
    ASSERT_EQ(N().seen.size() > 0 && N().seen[0].id == MMAC_EV_HAP_WAKE_ME, true);
    EXPECT_EQ(N().seen[0].data.size(), 64u);
    OidEventRequest r;
    std::memcpy(&r, N().seen[0].data.data(), sizeof(r));
    EXPECT_EQ(r.bufferLength, 4u);
    EXPECT_EQ(r.kind, 0);
  }
  EXPECT_EQ(Ordinal(MIB_RADIO_OWNERSHIP), c.owned ? 0u : 1u);
  if (c.owned) {
    EXPECT_EQ(Statuses(MMAC_STATUS_HAP_START), (std::vector<std::vector<UCHAR>>{{1, 1, 1}}));
    EXPECT_EQ(StatusCount(MMAC_STATUS_RESUME_DONE), 1u);
    EXPECT_EQ(nic().microcode.Boots(), boots + 1);
  } else {
    // The NIC stays down; the engine gets its interrupt (cause 30) back at once.
    EXPECT_EQ(Statuses(MMAC_STATUS_HAP_START), (std::vector<std::vector<UCHAR>>{{1, 0, 1}}));
    EXPECT_EQ(Count(MMAC_EV_RESUME_NIC), 0u);
    EXPECT_EQ(StatusCount(MMAC_STATUS_RESUME_DONE), 0u);
    EXPECT_EQ(nic().microcode.Boots(), boots);
    EXPECT_EQ(dev().Reg(0x080), 7u);
    EXPECT_NE(dev().Reg(0x00C) & (1u << 30), 0u);
    dev().RaiseCauses(1u << 30);
    Run(1000);
    EXPECT_EQ(Count(MMAC_EV_HAP_NOTIFICATION), 1u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Engines, WakeUpTest,
    ::testing::Values(WakeCase{"WokenEngineLetsGo", 0u, true, 1, true},
                      // Answer 0 but the engine still holds on: the second check fails.
                      WakeCase{"WokenEngineKeepsIt", 0u, true, 0, false},
                      WakeCase{"WakeFailed", 0xE0020002u, true, 1, false},
                      // No engine link: the zeroed answer re-reads ownership.
                      WakeCase{"NoEngineLink", std::nullopt, false, 1, false}),
    [](const auto& info) { return std::string(info.param.name); });

// The wake loop polls 15 times, 10 us apart, and stops at the poll that wins.
struct PollCase {
  int releaseAtClaim;  // 0: the engine never lets go
  bool owned;
  uint64_t us;
};

class WakeLoopTest : public MsysPowerTest, public ::testing::WithParamInterface<PollCase> {};

TEST_P(WakeLoopTest, StopsAtTheWinningPoll) {
  const PollCase& c = GetParam();
  Start(Family::CalvexB, Engine{false, c.releaseAtClaim, false});
  engine_->Keep(true);
  UCHAR owned = 0;
  const uint64_t before = NowUs();
  ASSERT_EQ(prvMsysWakeME(Sys(), context_.alon, &owned), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(owned, c.owned ? 1 : 0);
  EXPECT_EQ(engine_->ClaimsSinceWake(), c.owned ? c.releaseAtClaim : 15);
  // The polls' sleeps; what falls due meanwhile may add a little (the host interrupt
  // timeout that calibration sets at start-up moves the device's interrupts).
  EXPECT_GE(NowUs() - before, c.us);
  EXPECT_LE(NowUs() - before, c.us + 25);
  EXPECT_EQ(Ordinal(MIB_RADIO_OWNERSHIP), c.owned ? 0u : 1u);
}

INSTANTIATE_TEST_SUITE_P(Polls, WakeLoopTest,
                         ::testing::Values(PollCase{1, true, 10}, PollCase{8, true, 80}, PollCase{15, true, 150},
                                           PollCase{16, false, 150}, PollCase{0, false, 150}),
                         [](const auto& info) { return "LetsGoAtClaim" + std::to_string(info.param.releaseAtClaim); });

// ---- Change of ownership ----------------------------------------------------------------

// The engine kept the adapter at start-up; the upper MAC asks for it once the engine
// has let go.
struct ChangeCase {
  const char* name;
  ULONG value;
  bool engineLetGo;
  NDIS_STATUS answer;
  size_t setupCompletes;
  size_t resumeDones;
  LONG state;
};

class ChangeOwnershipTest : public MsysPowerTest, public ::testing::WithParamInterface<ChangeCase> {};

TEST_P(ChangeOwnershipTest, TakesTheAdapterAsAsked) {
  const ChangeCase& c = GetParam();
  Start(Family::Tolvar, Engine{true, 0, false}, false);
  ASSERT_EQ(Sys()->state, MSYS_STATE_NO_NIC);
  Run(100000);
  Forget();
  if (c.engineLetGo) engine_->Keep(false);
  EXPECT_EQ(ChangeOwnership(c.value), c.answer);
  Run(200000);
  EXPECT_EQ(StatusCount(MMAC_STATUS_NIC_SETUP_COMPLETE), c.setupCompletes);
  EXPECT_EQ(StatusCount(MMAC_STATUS_RESUME_DONE), c.resumeDones);
  EXPECT_EQ(Sys()->state, c.state);
  EXPECT_EQ(nic().microcode.Boots(), c.setupCompletes + c.resumeDones);
  EXPECT_EQ(Count(MMAC_EV_INIT), c.value == 0 && c.engineLetGo ? 1u : 0u);
  EXPECT_EQ(Ordinal(MIB_RADIO_OWNERSHIP), c.engineLetGo ? 0u : 1u);
}

const NDIS_STATUS kNotAcquired = kNdisStatus(MMAC_STATUS_OWNERSHIP_NOT_ACQUIRED);
INSTANTIATE_TEST_SUITE_P(
    Values, ChangeOwnershipTest,
    ::testing::Values(ChangeCase{"ReinitialiseKept", 0, false, kNotAcquired, 0, 0, MSYS_STATE_NO_NIC},
                      ChangeCase{"ReinitialiseOwned", 0, true, 0, 1, 0, MSYS_STATE_RUNNING},
                      ChangeCase{"ResumeKept", 1, false, kNotAcquired, 0, 0, MSYS_STATE_NO_NIC},
                      ChangeCase{"ResumeOwned", 1, true, 0, 0, 1, MSYS_STATE_RUNNING},
                      ChangeCase{"RegainOwned", 2, true, 0, 0, 1, MSYS_STATE_RUNNING},
                      ChangeCase{"UnknownValue", 9, false, 0, 0, 0, MSYS_STATE_NO_NIC}),
    [](const auto& info) { return std::string(info.param.name); });

// A re-initialisation that fails (the NIC already runs, so its start is refused) leaves
// the NIC marked in error: the next hang check resets it back to running.
TEST_F(MsysPowerTest, AFailedReinitialisationEndsInAReset) {
  Start(Family::CalvexA);
  EXPECT_EQ(ChangeOwnership(0), NDIS_STATUS_SUCCESS);
  Run(200000);
  EXPECT_EQ(Count(MMAC_EV_INIT), 1u);
  EXPECT_EQ(Sys()->state, MSYS_STATE_STARTING);
  EXPECT_EQ(Ordinal(MIB_NIC_ERROR_STATUS) & kNicErrorMicrocode, kNicErrorMicrocode);
  EXPECT_TRUE(mmacAlMpCheckForHang(fp()));
  ASSERT_EQ(mmacAlMpReset(fp()), NDIS_STATUS_SUCCESS);
  Run(200000);
  EXPECT_EQ(Upper().resetCompletes, (std::vector<ULONG>{NDIS_STATUS_SUCCESS}));
  EXPECT_EQ(Sys()->state, MSYS_STATE_RUNNING);
  EXPECT_EQ(Ordinal(MIB_NIC_ERROR_STATUS), 0u);
}

TEST_F(MsysPowerTest, RegainRetriesEverySecondUntilTheEngineLetsGoThenResumes) {
  Start(Family::CalvexC, Engine{true, 0, false}, false);
  Run(100000);
  Forget();
  const uint64_t start = NowUs();
  ASSERT_EQ(ChangeOwnership(2), NDIS_STATUS_SUCCESS);
  Run(2500000);
  EXPECT_EQ(Times(MMAC_EV_REGAIN_OWNERSHIP).size(), 3u);
  engine_->Keep(false);
  Run(1000000);
  const auto times = Times(MMAC_EV_REGAIN_OWNERSHIP);
  ASSERT_EQ(times.size(), 4u);
  EXPECT_LT(times[0] - start, 1000u);
  for (size_t i = 1; i < times.size(); i++) EXPECT_NEAR(static_cast<double>(times[i] - times[i - 1]), 1e6, 1000);
  EXPECT_EQ(First(MMAC_EV_REGAIN_OWNERSHIP)->data, (std::vector<UCHAR>{2, 0, 0, 0}));
  EXPECT_EQ(StatusCount(MMAC_STATUS_RESUME_DONE), 1u);
  EXPECT_EQ(Sys()->state, MSYS_STATE_RUNNING);
  Run(3000000);
  EXPECT_EQ(Times(MMAC_EV_REGAIN_OWNERSHIP).size(), 4u);
}

// Raised by the upper MAC's own command the regain only takes the adapter back.
TEST_F(MsysPowerTest, TheRegainCommandTakesTheAdapterWithoutAResume) {
  Start(Family::Tolvar, Engine{true, 0, false}, false);
  Run(100000);
  engine_->Keep(false);
  Forget();
  ASSERT_EQ(SetWords(MMAC_CMD_REGAIN_OWNERSHIP, {0}), NDIS_STATUS_SUCCESS);
  Run(100000);
  EXPECT_EQ(Ordinal(MIB_RADIO_OWNERSHIP), 0u);
  EXPECT_EQ(Count(MMAC_EV_RESUME_NIC), 0u);
  EXPECT_EQ(Sys()->state, MSYS_STATE_NO_NIC);
}

TEST_F(MsysPowerTest, ChangeOwnershipNeedsItsWord) {
  Start(Family::CalvexA);
  EXPECT_EQ(SetBytes(MMAC_CMD_CHANGE_OWNERSHIP, {0, 0, 0}), NDIS_STATUS_INVALID_DATA);
  EXPECT_EQ(SetBytes(MMAC_CMD_CHANGE_OWNERSHIP, {}), NDIS_STATUS_INVALID_DATA);
  EXPECT_EQ(Count(MMAC_EV_CHANGE_OWNERSHIP), 0u);  // the flow ended at the system service
}

// Value 3, and the restore after a suspend that gave the adapter away: the engine
// interrupt comes back only once the engine shows bit 25, retried every second.
TEST_F(MsysPowerTest, TheEngineInterruptWaitsForBit25) {
  Start(Family::CalvexB);
  dev().SetReg(0x080, 0);
  ASSERT_EQ(ChangeOwnership(3), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(dev().Reg(0x080), 7u);
  EXPECT_EQ(Count(MMAC_EV_CHANGE_OWNERSHIP), 1u);  // the RF-kill service's turn follows

  dev().SetReg(0x080, 0);
  fpStartFlowWithEvent(fp(), MMAC_EV_RESTORE_HAP_INTA, 0, nullptr, 0);
  Run(3500000);
  EXPECT_EQ(Times(MMAC_EV_RESTORE_HAP_INTA).size(), 4u);
  EXPECT_EQ(dev().Reg(0x080), 0u);
  engine_->ForceStatusBit(true);
  Run(1000000);
  EXPECT_EQ(Times(MMAC_EV_RESTORE_HAP_INTA).size(), 5u);
  EXPECT_EQ(dev().Reg(0x080), 7u);
  Run(3000000);
  EXPECT_EQ(Times(MMAC_EV_RESTORE_HAP_INTA).size(), 5u);

  // Still clear: it repeats until the halt cancels the timers.
  engine_->ForceStatusBit(false);
  fpStartFlowWithEvent(fp(), MMAC_EV_RESTORE_HAP_INTA, 0, nullptr, 0);
  Run(1500000);
  EXPECT_EQ(Times(MMAC_EV_RESTORE_HAP_INTA).size(), 7u);
  mmacAlMpHalt(fp());
  Run(3000000);
  EXPECT_EQ(Times(MMAC_EV_RESTORE_HAP_INTA).size(), 7u);
}

// Once the engine reports itself alive the hang check watches only a NIC the host does
// not drive: a receive stall while running is not sampled.
TEST_F(MsysPowerTest, AnAliveEngineMovesTheHangCheckToTheEnginesTime) {
  registry().SetInt("WatchDogEnabled", 1);
  Start(Family::CalvexA);
  ASSERT_EQ(SetWords(MMAC_CMD_ME_ALIVE, {0}), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Sys()->engineAlive, 1);
  std::vector<UCHAR> rxon(52, 0);
  rxon[36] = 0x20;
  mibOrdVarLenTblSetLocked(mib(), MIB_VL_RXON_SENT, 52, rxon.data());
  mibOrdTblSet(mib()->ordTable, MIB_BEACON_INTERVAL, 100);
  EXPECT_FALSE(mmacAlMpCheckForHang(fp()));
  EXPECT_FALSE(mmacAlMpCheckForHang(fp()));
  EXPECT_EQ(Ordinal(MIB_NIC_ERROR_STATUS), 0u);
}

TEST_F(MsysPowerTest, TheHandshakeAfterResumeNeedsItsThreeBytes) {
  Start(Family::Tolvar);
  EXPECT_EQ(fpStartFlowWithEvent(fp(), MMAC_EV_HANDSHAKE_AFTER_RESUME, 1, nullptr, 0), NDIS_STATUS_INVALID_DATA);
  const UCHAR two[2] = {1, 1};
  EXPECT_EQ(fpStartFlowWithEvent(fp(), MMAC_EV_HANDSHAKE_AFTER_RESUME, 1, two, 2), NDIS_STATUS_INVALID_DATA);
  EXPECT_EQ(StatusCount(MMAC_STATUS_HAP_START), 0u);
}

}  // namespace
}  // namespace mmactest
