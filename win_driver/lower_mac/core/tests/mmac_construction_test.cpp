// Construction of the lower MAC for every chip family, its service list, the undo of
// every construction step, and the WirelessMode override.
#include <cstring>
#include <string>
#include <vector>

#include "win_driver/hardware/mhiff.h"
#include "win_driver/lower_mac/core/tests/mmac_fixture.h"

namespace mmactest {
namespace {

// Expected results for one chip family. `services` serves twice in the test, as the number of
// registered services and as the id of the last one, since ids run from 1 without a gap.
struct FamilyCase {
  Family family;
  ULONG macType;
  ULONG services;
  const char* lastService;
};

class ConstructionTest : public MmacTest, public ::testing::WithParamInterface<FamilyCase> {};

// Build runs the whole construction on a simulated adapter, and the checks then read the result
// through fp() and mib(). The two ASSERTs must come first: mib() dereferences the flow processor,
// which is null after a failed construction.
TEST_P(ConstructionTest, BuildsTheServiceListOfTheMacTypeAndRunsInit) {
  const FamilyCase& c = GetParam();
  ASSERT_EQ(Build(c.family), NDIS_STATUS_SUCCESS);
  ASSERT_NE(fp(), nullptr);
  EXPECT_STREQ(fp()->name, "mmacFP");
  EXPECT_STREQ(mib()->name, "MMAC MIB");
  EXPECT_EQ(context_.alon, fp()->alon);
  EXPECT_EQ(Ordinal(MIB_MAC_TYPE), c.macType);
  EXPECT_EQ(fpGetNumOfRegisteredServices(fp()), c.services);
  EXPECT_EQ(ReadLongAcquire(&fp()->running), 1);
  // Service ids start at 1 and table rows at 0, so id n is compared with row n - 1: for Brisel,
  // ids 1 to 21 match rows 0 to 20.
  for (ULONG id = 1; id <= c.services; id++) {
    MacService* service = scGetService(fp()->services, id);
    ASSERT_NE(service, nullptr);
    EXPECT_EQ(service->serviceId, id);
    EXPECT_STREQ(service->name, kMmacServiceTable[id - 1].name);
  }
  EXPECT_STREQ(scGetService(fp()->services, c.services)->name, c.lastService);
  // The lower MIB: a station and a channel table, no BSS or key table.
  EXPECT_NE(mib()->staTable, nullptr);
  EXPECT_NE(mib()->chTable, nullptr);
  EXPECT_EQ(mib()->bssTable, nullptr);
  EXPECT_EQ(mib()->keyTable, nullptr);
  EXPECT_EQ(mib()->ordTable->highestOrdinal, kMmacOrdinals);
  EXPECT_EQ(mib()->varLenTable->highestSlot, kMmacVarLenOrdinals);
  EXPECT_EQ(mib()->hostCmdTable->highestCommandId, kMmacHostCommands);
}

// CalvexA and CalvexB share MAC type 2, and CalvexC has type 3 but the same 25 services, so
// neither the type nor the list length identifies a family.
INSTANTIATE_TEST_SUITE_P(Families, ConstructionTest,
                         ::testing::Values(FamilyCase{Family::Brisel, 0, 21, "MmacCoex Service"},
                                           FamilyCase{Family::Tolvar, 1, 22, "MMAC_HapService"},
                                           FamilyCase{Family::CalvexA, 2, 25, "PAN Connection manager"},
                                           FamilyCase{Family::CalvexB, 2, 25, "PAN Connection manager"},
                                           FamilyCase{Family::CalvexC, 3, 25, "PAN Connection manager"}),
                         [](const auto& info) { return std::string(sim::device::FamilyName(info.param.family)); });

// Every allocation of the construction fails in turn (with every later one): each
// failure returns NDIS_STATUS_FAILURE, clears the adapter context and leaves nothing
// allocated, mapped or registered.
TEST_F(MmacTest, EveryConstructionStepUndoesWhatWasDoneWhenAnAllocationFails) {
  // Taken after SetUp, so whatever the fixture itself still holds is not counted as a leak of a
  // failed construction.
  const uint64_t baseline = platform::PoolOutstandingBytesAllTags();
  ULONG failures = 0;
  // `skip` is the number of allocations let through before failures begin: 0 fails the first, 5
  // fails the sixth. The loop has no bound of its own and ends with the first construction that
  // succeeds.
  for (uint64_t skip = 0;; skip++) {
    sim_ = std::make_unique<sim::ucode::SimNic>(Family::CalvexB);
    platform::ndis::AttachDevice(adapter_.handle(), &sim_->device);
    context_.configHandle = platform::ndis::OpenConfiguration(adapter_.config());
    platform::ndis::ResourceList resources(adapter_.handle());
    // The failures do not stop after one, so the undo path has to work without allocating anything
    // itself.
    platform::PoolFailAfter(skip, UINT64_MAX);
    NDIS_STATUS status = mmacAlMpInitialize(&context_, context_.configHandle, resources.get());
    platform::PoolClearFaults();
    if (status == NDIS_STATUS_SUCCESS) {
      // This test calls mmacAlMpInitialize directly and not through Build, so it must set the flag
      // itself. Without it Destroy would return at once and TearDown would find the finished lower
      // MAC still allocated.
      built_ = true;
      break;
    }
    failures++;
    EXPECT_EQ(status, NDIS_STATUS_FAILURE);
    EXPECT_EQ(context_.lowerFp, nullptr);
    EXPECT_EQ(context_.alon, nullptr);
    // The configuration handle belongs to the caller even when construction fails. It is set to
    // null after closing because the next round opens a new one and TearDown closes whatever is
    // not null.
    NdisCloseConfiguration(context_.configHandle);
    context_.configHandle = nullptr;
    platform::ndis::AttachDevice(adapter_.handle(), nullptr);
    sim_.reset();
    // Work still queued and the lookaside lists can hold pool memory, so both are drained before
    // the counts are compared, in the same order as in TearDown.
    sched::RunPending();
    OsDeleteAllLookasideLists();
    ASSERT_EQ(platform::PoolOutstandingBytesAllTags(), baseline) << "after " << skip << " allocations";
    ASSERT_EQ(platform::ndis::SharedMemoryOutstanding().blocks, 0u) << skip;
    ASSERT_EQ(platform::ndis::MappedWindowCount(), 0) << skip;
    ASSERT_EQ(platform::ndis::RegisteredInterruptCount(), 0) << skip;
  }
  // Guards against an empty pass: if the injected failures had no effect, the first round would
  // succeed and none of the checks above would run.
  EXPECT_GT(failures, 10u);
}

// A service whose initialisation fails ends the first flow: the construction fails
// after the lower MAC's halt and cleanup have run, and everything is destroyed.
struct InitLog {
  std::vector<ULONG> events;
};
// One log shared by the handlers below, which have no test object to write to. It outlives a test,
// so each test that reads it assigns a fresh InitLog first.
InitLog& Log() {
  static InitLog log;
  return log;
}
NDIS_STATUS RecordEvent(MacService*, FlowContext*, MacEvent* event) {
  Log().events.push_back(event->id);
  return NDIS_STATUS_SUCCESS;
}
// Records before failing, so the event that ended the flow is in the log too.
NDIS_STATUS FailInit(MacService*, FlowContext*, MacEvent* event) {
  Log().events.push_back(event->id);
  return NDIS_STATUS_FAILURE;
}
NDIS_STATUS FreeService(MacService* service) {
  OsFreeMemory(service);
  return NDIS_STATUS_SUCCESS;
}
// Takes the place of a service's constructor through mmacAlSetServiceOverride. It fails its INIT
// handler and only records the three shutdown events, which shows what the construction runs while
// undoing itself.
NDIS_STATUS FailingSystemService(FlowProcessor* fp, ULONG id, MacService** out) {
  auto* service = static_cast<MacService*>(OsAllocateZeroedMemory(sizeof(MacService)));
  // Destruction gives the service back through this pointer, so it has to match the allocation one
  // line up.
  service->freeFn = FreeService;
  emRegisterHandlerForEvent(fp->eventManager, MMAC_EV_INIT, id, FailInit);
  for (ULONG e : {MMAC_EV_HALT, MMAC_EV_HALT_NIC, MMAC_EV_CLEANUP})
    emRegisterHandlerForEvent(fp->eventManager, e, id, RecordEvent);
  *out = service;
  return NDIS_STATUS_SUCCESS;
}

TEST_F(MmacTest, AFailingInitHandlerFailsTheConstructionAfterHaltAndCleanup) {
  Log() = InitLog{};
  mmacAlSetServiceOverride(1, FailingSystemService);
  EXPECT_EQ(Build(Family::Tolvar), NDIS_STATUS_FAILURE);
  // A failed Build leaves built_ false, so no halt comes from the fixture: all four events were
  // raised inside the construction. INIT appears once, followed by the shutdown in its fixed
  // order.
  EXPECT_EQ(Log().events, (std::vector<ULONG>{MMAC_EV_INIT, MMAC_EV_HALT, MMAC_EV_HALT_NIC, MMAC_EV_CLEANUP}));
  EXPECT_EQ(context_.lowerFp, nullptr);
  EXPECT_EQ(context_.alon, nullptr);
}

// Starts at a value that is neither flag 0 nor 1, so a handler that was not called cannot pass for
// one that saw the expected flag.
LONG g_initFlag = -1;
NDIS_STATUS RecordInit(MacService*, FlowContext*, MacEvent* event) {
  Log().events.push_back(event->id);
  g_initFlag = event->flag;
  return NDIS_STATUS_SUCCESS;
}
NDIS_STATUS RecordingSystemService(FlowProcessor* fp, ULONG id, MacService** out) {
  auto* service = static_cast<MacService*>(OsAllocateZeroedMemory(sizeof(MacService)));
  service->freeFn = FreeService;
  // Subscribes to INIT alone, so the log must hold exactly one entry after a successful
  // construction.
  emRegisterHandlerForEvent(fp->eventManager, MMAC_EV_INIT, id, RecordInit);
  *out = service;
  return NDIS_STATUS_SUCCESS;
}

TEST_F(MmacTest, TheFirstFlowIsInitInStopOnFailureMode) {
  Log() = InitLog{};
  mmacAlSetServiceOverride(1, RecordingSystemService);
  ASSERT_EQ(Build(Family::CalvexB), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Log().events, (std::vector<ULONG>{MMAC_EV_INIT}));
  EXPECT_EQ(g_initFlag, 1);
}

// Overwrites the MAC type in a working MIB and calls the filler again. `array` starts null and
// must still be null after the refusal.
TEST_F(MmacTest, ServiceListFillerRefusesAnInvalidMacType) {
  ASSERT_EQ(Build(Family::Brisel), NDIS_STATUS_SUCCESS);
  const AddServiceFn* array = nullptr;
  ULONG count = 99;
  mibOrdTblSet(mib()->ordTable, MIB_MAC_TYPE, kMhiffMacTypeInvalid);
  EXPECT_EQ(mmacFillRegisteredServicesArray(fp(), &array, &count), NDIS_STATUS_FAILURE);
  EXPECT_EQ(array, nullptr);
  // Puts back Brisel's type, 0, so that the teardown runs on the MIB as it was built.
  mibOrdTblSet(mib()->ordTable, MIB_MAC_TYPE, 0);
}

// `set` separates an absent WirelessMode from one that is present with value 0; the two give
// different modulations.
struct WirelessModeCase {
  const char* name;
  bool set;
  ULONG value;
  ULONG band;
  ULONG modulation;
};

class WirelessModeTest : public MmacTest, public ::testing::WithParamInterface<WirelessModeCase> {};

TEST_P(WirelessModeTest, OverridesBandAndModulationOnlyForValidPairs) {
  const WirelessModeCase& c = GetParam();
  // The starting pair is band 0, modulation 1. An ignored override therefore leaves 0 and 1, while
  // an accepted value of 0 shows up as modulation 0.
  registry().SetInt("BandType", 0);
  registry().SetInt("ModulationType", 1);
  if (c.set) registry().SetInt("WirelessMode", c.value);
  ASSERT_EQ(Build(Family::CalvexA), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(mibRegTblGet(mib()->regIntTable, kMmacRegBandType), c.band);
  EXPECT_EQ(mibRegTblGet(mib()->regIntTable, kMmacRegModulationType), c.modulation);
}

// The low hex digit is the band and the high one the modulation: 0x21 gives band 1, modulation 2.
// In 0x13 the band would be 3, so the registry pair 0 and 1 stays. The highest accepted value is
// 0x22, which is 34; 35 is the first one above it.
INSTANTIATE_TEST_SUITE_P(Values, WirelessModeTest,
                         ::testing::Values(WirelessModeCase{"Absent", false, 0, 0, 1},
                                           WirelessModeCase{"Band1Modulation2", true, 0x21, 1, 2},
                                           WirelessModeCase{"Zero", true, 0, 0, 0},
                                           WirelessModeCase{"BandThreeIgnored", true, 0x13, 0, 1},
                                           WirelessModeCase{"HighestAccepted", true, 0x22, 2, 2},
                                           WirelessModeCase{"OutOfRangeIgnored", true, 35, 0, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace mmactest
