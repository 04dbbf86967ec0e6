// Construction of the lower MAC for every chip family, its service list, the undo of
// every construction step, and the WirelessMode override.
#include <cstring>
#include <string>

#include "win_driver/hardware/mhiff.h"
#include "win_driver/lower_mac/core/tests/mmac_fixture.h"

namespace mmactest {
namespace {

struct FamilyCase {
  Family family;
  ULONG macType;
  ULONG services;
  const char* lastService;
};

class ConstructionTest : public MmacTest, public ::testing::WithParamInterface<FamilyCase> {};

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

INSTANTIATE_TEST_SUITE_P(Families, ConstructionTest,
                         ::testing::Values(FamilyCase{Family::Brisel, 0, 21, "MmacCoex Service"},
                                           FamilyCase{Family::Tolvar, 1, 22, "MMAC_HapService"},
                                           FamilyCase{Family::CalvexA, 2, 25, "PAN Connection manager"},
                                           FamilyCase{Family::CalvexB, 2, 25, "PAN Connection manager"},
                                           FamilyCase{Family::CalvexC, 3, 25, "PAN Connection manager"}),
                         [](const auto& info) { return std::string(sim::device::FamilyName(info.param.family)); });

}  // namespace
}  // namespace mmactest
