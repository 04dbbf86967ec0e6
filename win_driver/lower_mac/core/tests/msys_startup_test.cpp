// The system service's start-up chain, microcode errors and the adapter's identity, over
// the simulated adapter of each family.
#include <cstring>

#include "platform/sched/sched.h"
#include "sim/device/engine_model.h"
#include "win_driver/framework/mib.h"
#include "win_driver/hardware/hw_common.h"
#include "win_driver/hardware/mhiff.h"
#include "win_driver/lower_mac/core/msys_internal.h"
#include "win_driver/lower_mac/core/tests/mmac_fixture.h"

namespace mmactest {
namespace {

// A stand-in for service 2 that records the events it watches (with the virtual time)
// and answers set-up like every service that is not built yet.
struct Seen {
  ULONG id;
  LONG flag;
  std::vector<UCHAR> data;
  uint64_t us;
};
std::vector<Seen>& Seens() {
  static std::vector<Seen> seen;
  return seen;
}
std::vector<ULONG>& Watched() {
  static std::vector<ULONG> watched;
  return watched;
}

uint64_t NowUs() { return static_cast<uint64_t>(sched::Now()) / sched::kTicksPerUs; }

NDIS_STATUS RecordEvent(MacService*, FlowContext* flow, MacEvent* event) {
  const auto* d = static_cast<const UCHAR*>(event->data);
  Seens().push_back({event->id, event->flag, d ? std::vector<UCHAR>(d, d + event->length) : std::vector<UCHAR>{},
                     NowUs()});
  if (event->id == MMAC_EV_SETUP || event->id == MMAC_EV_RESET_COMPLETE || event->id == MMAC_EV_RESUME)
    return cfCreateAndPostEvent(flow, MMAC_EV_SETUP_COMPLETE, 0, nullptr, 0);
  return NDIS_STATUS_SUCCESS;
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
  std::vector<ULONG> events = Watched();
  for (ULONG e : {MMAC_EV_SETUP, MMAC_EV_RESET_COMPLETE, MMAC_EV_RESUME}) events.push_back(e);
  for (ULONG e : events) emRegisterHandlerForEvent(fp->eventManager, e, serviceId, RecordEvent);
  *out = service;
  return NDIS_STATUS_SUCCESS;
}

const Seen* First(ULONG id) {
  for (const Seen& s : Seens())
    if (s.id == id) return &s;
  return nullptr;
}
size_t Count(ULONG id) {
  size_t n = 0;
  for (const Seen& s : Seens()) n += s.id == id ? 1 : 0;
  return n;
}

class MsysTest : public MmacTest {
 protected:
  void SetUp() override {
    MmacTest::SetUp();
    Seens().clear();
    Watched() = {MMAC_EV_EEPROM_READY, MMAC_EV_EEPROM_READY_COMPLETED, MMAC_EV_NIC_CALIBRATION_PRE,
                 MMAC_EV_COEX_TABLE_SETUP, MMAC_EV_COEX_REQUEST_RF_LOCAL, MMAC_EV_NIC_CALIBRATION,
                 MMAC_EV_NIC_CALIBRATION_COMPLETE, MMAC_EV_SKU, MMAC_EV_UCODE_OK, MMAC_EV_COEX_DISABLE,
                 MMAC_EV_GET_MAC_ADDRESS};
    mmacAlSetServiceOverride(2, AddRecorder);
  }
  std::vector<UCHAR> VarLen(ULONG slot) {
    void* value = mibOrdVarLenTblGet(mib()->varLenTable, slot);
    if (!value) return {};
    const auto* p = static_cast<const UCHAR*>(value);
    return std::vector<UCHAR>(p, p + mibRecordGetLength(value));
  }
  std::vector<UCHAR> HapStart() {
    for (const auto& s : Upper().statuses)
      if (s.code == MMAC_STATUS_HAP_START) return s.bytes;
    return {};
  }
  bool MicrocodeGot(uint8_t id) {
    for (const auto& c : nic().dma.Commands())
      if (c.id == id) return true;
    return false;
  }
};

struct StartCase {
  Family family;
  UCHAR engineByte;
  size_t services;
  bool takesTxAntennas;
};

class StartUpTest : public MsysTest, public ::testing::WithParamInterface<StartCase> {};

// The whole chain in its order, one set-up complete, on every family.
TEST_P(StartUpTest, ReachesSetupCompleteThroughTheChain) {
  const StartCase& c = GetParam();
  ASSERT_EQ(Build(c.family), NDIS_STATUS_SUCCESS);
  // Initialisation returned with the NIC alive and the EEPROM events done.
  EXPECT_EQ(HapStart(), (std::vector<UCHAR>{c.engineByte, 1, 0}));
  ASSERT_NE(First(MMAC_EV_UCODE_OK), nullptr);
  ASSERT_NE(First(MMAC_EV_EEPROM_READY_COMPLETED), nullptr);
  EXPECT_EQ(First(MMAC_EV_NIC_CALIBRATION_PRE), nullptr);
  ASSERT_EQ(BringUp(), STATUS_SUCCESS);

  std::vector<ULONG> order;
  for (const Seen& s : Seens()) order.push_back(s.id);
  EXPECT_EQ(order, (std::vector<ULONG>{MMAC_EV_UCODE_OK, MMAC_EV_EEPROM_READY, MMAC_EV_EEPROM_READY_COMPLETED,
                                       MMAC_EV_NIC_CALIBRATION_PRE, MMAC_EV_COEX_TABLE_SETUP,
                                       MMAC_EV_COEX_REQUEST_RF_LOCAL, MMAC_EV_NIC_CALIBRATION,
                                       // the calibration service asks for the radio in its turn
                                       MMAC_EV_COEX_REQUEST_RF_LOCAL, MMAC_EV_NIC_CALIBRATION_COMPLETE,
                                       MMAC_EV_SETUP, MMAC_EV_GET_MAC_ADDRESS}));
  const uint64_t delay = First(MMAC_EV_NIC_CALIBRATION_PRE)->us - First(MMAC_EV_EEPROM_READY_COMPLETED)->us;
  EXPECT_EQ(delay, (AlonChipStep ? 50u : 10u) * 1000);
  EXPECT_EQ(First(MMAC_EV_COEX_REQUEST_RF_LOCAL)->data, (std::vector<UCHAR>{9, 0}));
  EXPECT_EQ(fpGetNumOfRegisteredServices(fp()), c.services);
  EXPECT_EQ(StatusCount(MMAC_STATUS_NIC_SETUP_COMPLETE), 1u);
  EXPECT_EQ(Ordinal(MIB_NIC_SETUP_DONE), 1u);
  EXPECT_EQ(Ordinal(MIB_NIC_ERROR_STATUS), 0u);
  EXPECT_EQ(Ordinal(MIB_CURRENT_OPERATION_MODE), 3u);
  EXPECT_EQ(Ordinal(MIB_NETMON_FREQUENCY), 64u);
  EXPECT_EQ(Ordinal(MIB_NIC_ALIVE_INFO), 0x0001u);  // the board word at EEPROM 0x90
  EXPECT_EQ(Ordinal(MIB_RADIO_OWNERSHIP), 0u);
  // The alive's version and response are kept; the statistics request went out, the
  // transmit antennas only where the MAC type takes them.
  EXPECT_EQ(VarLen(MIB_VL_UCODE_VERSION).size(), 4u);
  EXPECT_EQ(VarLen(MIB_VL_ALIVE_RESPONSE).size(), 32u);
  EXPECT_TRUE(MicrocodeGot(0x9C));
  EXPECT_EQ(nic().microcode.commands().TxAntennas().has_value(), c.takesTxAntennas);

  // Later set-up answers find the count spent and report nothing more.
  fpStartFlowWithEvent(fp(), MMAC_EV_SETUP_COMPLETE, 0, nullptr, 0);
  EXPECT_EQ(StatusCount(MMAC_STATUS_NIC_SETUP_COMPLETE), 1u);
}

INSTANTIATE_TEST_SUITE_P(Families, StartUpTest,
                         ::testing::Values(StartCase{Family::Brisel, 0, 21, false},
                                           StartCase{Family::Tolvar, 1, 22, false},
                                           StartCase{Family::CalvexA, 1, 25, true},
                                           StartCase{Family::CalvexB, 1, 25, true},
                                           StartCase{Family::CalvexC, 1, 25, true}),
                         [](const auto& info) { return std::string(sim::device::FamilyName(info.param.family)); });

// The chip-step flag lengthens the wait before calibration to 50 ms unless DbgFlags
// 0x800000 keeps it at 10 ms.
class ChipStepTest : public MsysTest, public ::testing::WithParamInterface<std::pair<ULONG, uint64_t>> {};

TEST_P(ChipStepTest, WaitBeforeCalibration) {
  DbgFlags = GetParam().first;
  beforeBuild_ = [](sim::ucode::SimNic& n) { n.device.SetPciRevision(0x80); };
  ASSERT_EQ(Build(Family::Tolvar), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(AlonChipStep, 1u);
  ASSERT_EQ(BringUp(), STATUS_SUCCESS);
  const uint64_t delay = First(MMAC_EV_NIC_CALIBRATION_PRE)->us - First(MMAC_EV_EEPROM_READY_COMPLETED)->us;
  EXPECT_EQ(delay, GetParam().second * 1000);
}

INSTANTIATE_TEST_SUITE_P(Flags, ChipStepTest,
                         ::testing::Values(std::make_pair(0u, uint64_t{50}), std::make_pair(0x800000u, uint64_t{10})));

// DbgFlags 0x2000: no bring-up, no calibration, no set-up; the engine is told the host
// has the adapter.
TEST_F(MsysTest, StartingWithoutTheNicReportsTheEngineStartOnly) {
  DbgFlags = 0x2000;
  ASSERT_EQ(Build(Family::CalvexB), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(HapStart(), (std::vector<UCHAR>{1, 1, 0}));
  EXPECT_EQ(nic().microcode.Boots(), 0u);
  EXPECT_EQ(Count(MMAC_EV_SKU), 1u);
  EXPECT_EQ(Count(MMAC_EV_EEPROM_READY), 0u);
  EXPECT_EQ(BringUp(), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(Count(MMAC_EV_NIC_CALIBRATION_PRE), 0u);
  EXPECT_EQ(VarLen(MIB_VL_UCODE_VERSION), (std::vector<UCHAR>{0, 0, 0, 0}));
}

// A dead microcode (its alive says so) fails the polled bring-up and with it the
// initialisation, which leaves nothing behind.
TEST_F(MsysTest, ABadAliveFailsTheInitialisation) {
  beforeBuild_ = [](sim::ucode::SimNic& n) { n.microcode.alive().good = false; };
  EXPECT_EQ(Build(Family::Tolvar), NDIS_STATUS_FAILURE);
  EXPECT_EQ(Count(MMAC_EV_UCODE_OK), 0u);
  EXPECT_EQ(StatusCount(MMAC_STATUS_NIC_SETUP_COMPLETE), 0u);
}

// Alive subtype 3: coexistence is disabled, no statistics request, no coexistence table.
TEST_F(MsysTest, AliveSubtypeThreeLeavesCoexistenceAndStatisticsOut) {
  beforeBuild_ = [](sim::ucode::SimNic& n) { n.microcode.alive().subtype = 3; };
  ASSERT_EQ(Build(Family::CalvexA), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(BringUp(), STATUS_SUCCESS);
  EXPECT_EQ(Count(MMAC_EV_COEX_DISABLE), 1u);
  EXPECT_EQ(Count(MMAC_EV_COEX_TABLE_SETUP), 0u);
  EXPECT_FALSE(MicrocodeGot(0x9C));
}

// With the radio off at calibration-pre nothing asks for the radio and start-up waits.
TEST_F(MsysTest, RadioOffAtCalibrationPreHaltsTheStartUp) {
  ASSERT_EQ(Build(Family::CalvexC), NDIS_STATUS_SUCCESS);
  mibOrdTblSet(mib()->ordTable, MIB_RF_KILL_STATE, 1);
  EXPECT_EQ(BringUp(), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(Count(MMAC_EV_NIC_CALIBRATION_PRE), 1u);
  EXPECT_EQ(Count(MMAC_EV_COEX_REQUEST_RF_LOCAL), 0u);
  EXPECT_EQ(Count(MMAC_EV_SETUP), 0u);
}

// ---- Ownership at start-up ------------------------------------------------------------

struct EngineCase {
  const char* name;
  sim::device::EngineModel::Config engine;
  ULONG dbgFlags;
  bool owned;
};

class EngineStartTest : public MsysTest, public ::testing::WithParamInterface<EngineCase> {
 protected:
  std::unique_ptr<sim::device::EngineModel> engine_;
};

TEST_P(EngineStartTest, TheHostDrivesTheNicOnlyWhenItWinsTheAdapter) {
  const EngineCase& c = GetParam();
  DbgFlags = c.dbgFlags;
  beforeBuild_ = [&](sim::ucode::SimNic& n) { engine_ = std::make_unique<sim::device::EngineModel>(n.device, c.engine); };
  ASSERT_EQ(Build(Family::Tolvar), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(HapStart(), (std::vector<UCHAR>{1, static_cast<UCHAR>(c.owned ? 1 : 0), 0}));
  EXPECT_EQ(Ordinal(MIB_RADIO_OWNERSHIP), c.owned ? 0u : 1u);
  const bool runs = c.owned && !(c.dbgFlags & 0x2000);
  EXPECT_EQ(BringUp(), runs ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL);
  if (!c.owned) {
    auto* sys = reinterpret_cast<MsysService*>(fp()->services->slots[0]);
    EXPECT_EQ(sys->state, MSYS_STATE_NO_NIC);
    EXPECT_EQ(Ordinal(MIB_WATCHDOG_ENABLED), 0u);
    EXPECT_EQ(Count(MMAC_EV_EEPROM_READY), 1u);  // after the image was read again
    EXPECT_EQ(nic().microcode.Boots(), 0u);
    EXPECT_EQ(VarLen(MIB_VL_PERMANENT_ADDRESS).size(), 6u);
  }
}

using Engine = sim::device::EngineModel::Config;
INSTANTIATE_TEST_SUITE_P(
    Engines, EngineStartTest,
    ::testing::Values(EngineCase{"LeavesIt", Engine{false, 0, false}, 0, true},
                      EngineCase{"LetsGoAtTheFirstPoll", Engine{true, 1, false}, 0, true},
                      EngineCase{"LetsGoAtTheLastPoll", Engine{true, 15, false}, 0, true},
                      // The 16th claim is the last check, after the write to 0x088.
                      EngineCase{"LetsGoAtTheLastCheck", Engine{true, 16, false}, 0, true},
                      EngineCase{"LetsGoTooLate", Engine{true, 17, false}, 0, false},
                      EngineCase{"LetsGoOnRegister088", Engine{true, 0, true}, 0, true},
                      EngineCase{"KeepsIt", Engine{true, 0, false}, 0, false},
                      EngineCase{"KeepsItWithoutNic", Engine{true, 0, false}, 0x2000, false}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Microcode errors ---------------------------------------------------------------

// A notification of exactly `bytes` at the end of its own allocation.
std::unique_ptr<UCHAR[]> Packet(const std::vector<UCHAR>& bytes) {
  std::unique_ptr<UCHAR[]> p(new UCHAR[bytes.size()]);
  std::copy(bytes.begin(), bytes.end(), p.get());
  return p;
}

std::vector<UCHAR> ErrorNotification(ULONG first) {
  std::vector<UCHAR> b(24, 0);
  b[0] = 2;
  for (ULONG i = 0; i < 5; i++) {
    const ULONG w = first + i;
    std::memcpy(&b[4 + 4 * i], &w, 4);
  }
  return b;
}

TEST_F(MsysTest, ErrorsKeepTheFirstAndTheLatestAndShortOnesAreReadWithinTheirLength) {
  ASSERT_EQ(Build(Family::CalvexB), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(BringUp(), STATUS_SUCCESS);
  auto* sys = reinterpret_cast<MsysService*>(fp()->services->slots[0]);
  for (ULONG first : {0x100u, 0x200u, 0x300u}) {
    const auto bytes = ErrorNotification(first);
    auto p = Packet(bytes);
    mmacAlCbNotification(fp(), p.get(), static_cast<ULONG>(bytes.size()));
  }
  EXPECT_EQ(sys->nicErrorCount, 3u);
  EXPECT_EQ(sys->nicErrors[0].words[0], 0x100u);
  EXPECT_EQ(sys->nicErrors[1].words[4], 0x304u);
  EXPECT_EQ(Ordinal(MIB_NIC_ERROR_STATUS), 0x20u);

  // A short error is recorded as far as it reaches, and still marks the NIC.
  mibOrdTblSet(mib()->ordTable, MIB_NIC_ERROR_STATUS, 0);
  auto shortError = Packet({2, 0, 0, 0x80, 0x11, 0x22, 0x33, 0x44, 0x55});
  mmacAlCbNotification(fp(), shortError.get(), 9);
  EXPECT_EQ(sys->nicErrorCount, 4u);
  EXPECT_EQ(sys->nicErrors[1].words[0], 0x44332211u);
  EXPECT_EQ(sys->nicErrors[1].words[1], 0u);
  EXPECT_EQ(Ordinal(MIB_NIC_ERROR_STATUS), 0x20u);

  // One the bring-up made up (bit 7 of byte 1) only marks the NIC.
  mibOrdTblSet(mib()->ordTable, MIB_NIC_ERROR_STATUS, 0);
  auto madeUp = Packet({2, 0x80, 0, 0});
  mmacAlCbNotification(fp(), madeUp.get(), 4);
  EXPECT_EQ(sys->nicErrorCount, 4u);
  EXPECT_EQ(Ordinal(MIB_NIC_ERROR_STATUS), 0x20u);
}

// ---- Identity ---------------------------------------------------------------------------

struct AddressCase {
  const char* name;
  std::vector<UCHAR> registry;  // NetworkAddress bytes; empty: not set
  std::array<uint8_t, 6> eeprom;
  NDIS_STATUS result;
  std::vector<UCHAR> current;
  std::vector<UCHAR> pan;
};

class AddressTest : public MsysTest, public ::testing::WithParamInterface<AddressCase> {};

TEST_P(AddressTest, NetworkAddressRules) {
  const AddressCase& c = GetParam();
  if (!c.registry.empty()) {
    registry().network_address = c.registry;
    registry().has_network_address = true;
  }
  beforeBuild_ = [&](sim::ucode::SimNic& n) {
    sim::device::EepromFields fields;
    fields.mac_address = c.eeprom;
    n.device.SetEeprom(sim::device::BuildEepromImage(sim::device::Family::CalvexA, fields));
  };
  ASSERT_EQ(Build(Family::CalvexA), NDIS_STATUS_SUCCESS);
  auto* sys = reinterpret_cast<MsysService*>(fp()->services->slots[0]);
  EXPECT_EQ(VarLen(MIB_VL_PERMANENT_ADDRESS), std::vector<UCHAR>(c.eeprom.begin(), c.eeprom.end()));
  // Run it again on its own to see its result (the alive handler ran it once already).
  EXPECT_EQ(prvMsysInitMacAddr(sys), c.result);
  EXPECT_EQ(VarLen(MIB_VL_MAC_ADDRESS), c.current);
  EXPECT_EQ(VarLen(MIB_VL_PAN_MAC_ADDRESS), c.pan);
}

const std::array<uint8_t, 6> kEep{0x00, 0x1D, 0x6A, 0x00, 0x00, 0x01};
INSTANTIATE_TEST_SUITE_P(
    Rules, AddressTest,
    ::testing::Values(
        AddressCase{"LocallyAdministered", {0x02, 0x11, 0x22, 0x33, 0x44, 0x55}, kEep, 0,
                    {0x02, 0x11, 0x22, 0x33, 0x44, 0x55}, {0x00, 0x1D, 0x6A, 0x00, 0x00, 0x02}},
        AddressCase{"NotLocal", {0x00, 0x11, 0x22, 0x33, 0x44, 0x55}, kEep, 0,
                    {kEep.begin(), kEep.end()}, {0x00, 0x1D, 0x6A, 0x00, 0x00, 0x02}},
        AddressCase{"Group", {0x03, 0x11, 0x22, 0x33, 0x44, 0x55}, kEep, 0, {kEep.begin(), kEep.end()},
                    {0x00, 0x1D, 0x6A, 0x00, 0x00, 0x02}},
        AddressCase{"Unset", {}, kEep, 0, {kEep.begin(), kEep.end()}, {0x00, 0x1D, 0x6A, 0x00, 0x00, 0x02}},
        AddressCase{"LastByteWraps", {}, {0x00, 0x1D, 0x6A, 0x10, 0x20, 0xFF}, 0,
                    {0x00, 0x1D, 0x6A, 0x10, 0x20, 0xFF}, {0x00, 0x1D, 0x6A, 0x10, 0x20, 0x00}}),
    [](const auto& info) { return std::string(info.param.name); });

// With neither the EEPROM nor the registry giving an address, the first alive fails inside
// a bring-up that succeeded: only the permanent (zero) address is stored and the error
// bit makes the next hang check reset the NIC.
TEST_F(MsysTest, NoUsableAddressStopsTheStartUp) {
  beforeBuild_ = [](sim::ucode::SimNic& n) {
    sim::device::EepromFields fields;
    fields.mac_address = {};
    n.device.SetEeprom(sim::device::BuildEepromImage(sim::device::Family::Tolvar, fields));
  };
  ASSERT_EQ(Build(Family::Tolvar), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(VarLen(MIB_VL_PERMANENT_ADDRESS), std::vector<UCHAR>(6, 0));
  EXPECT_TRUE(VarLen(MIB_VL_MAC_ADDRESS).empty());
  EXPECT_EQ(Ordinal(MIB_NIC_ERROR_STATUS) & 0x20, 0x20u);
}

TEST_F(MsysTest, RegistryTextsDescribeTheNic) {
  beforeBuild_ = [](sim::ucode::SimNic& n) {
    n.microcode.alive().major = 2;
    n.microcode.alive().minor = 5;
    sim::device::EepromFields fields;
    fields.hardware_version = 0x1234;
    n.device.SetEeprom(sim::device::BuildEepromImage(sim::device::Family::Brisel, fields));
  };
  ASSERT_EQ(Build(Family::Brisel), NDIS_STATUS_SUCCESS);
  auto text = [&](const char* name) {
    const auto* v = registry().Find(name);
    return v ? std::string(v->text.begin(), v->text.end()) : std::string("<none>");
  };
  EXPECT_EQ(text("HardwareVersion"), "2.1.52");
  EXPECT_EQ(text("UcodeVersion"), "2.05");
  EXPECT_EQ(text("PBANumber"), "G12345-01");
}

}  // namespace
}  // namespace mmactest
