/*
 * Checks the PHY attribute list built from an adapter's MIB, the PAN switch read from the lower
 * MAC's MIB, and the one-time creation of a lookaside list. The code under test receives a
 * FakeAdapter disguised as an adapter context and reaches its data through the callbacks in
 * kAccess, which cast it back. The fixture installs these callbacks before each PHY test and
 * removes them before freeing the MIBs.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "win_driver/framework/memory.h"
#include "win_driver/framework/trace.h"
#include "win_driver/framework/util.h"

namespace {

// A stand-in adapter: its upper MIB, PHY table and the answers of its OID paths.
struct FakeAdapter {
  // Owned by the fixture, which frees it in TearDown; a test that swaps it out has to put it back.
  Mib* mib = nullptr;
  UtilPhyAttributeTable table;
  NDIS_STATUS hardwareStatus = NDIS_STATUS_SUCCESS;
  UCHAR hardware = 0;
  NDIS_STATUS diversityStatus = NDIS_STATUS_SUCCESS;
  ULONG diversity[4] = {};
  FlowProcessor* lower = nullptr;
};
// Undoes the cast made by Ctx(). The pointer is no real context, so its fields may be reached only
// through kAccess.
FakeAdapter* AsFake(MiniportAdapterContext* a) { return reinterpret_cast<FakeAdapter*>(a); }

// Entries are matched by position: table, MIB, hardware state, diversity, lower flow processor.
const UtilAdapterAccess kAccess = {
    [](MiniportAdapterContext* a) { return &AsFake(a)->table; },
    [](MiniportAdapterContext* a) { return AsFake(a)->mib; },
    [](MiniportAdapterContext* a, UCHAR* state) {
      *state = AsFake(a)->hardware;
      // The value is written even when the status is a failure, which lets a test prove that the
      // caller ignores it.
      return AsFake(a)->hardwareStatus;
    },
    [](MiniportAdapterContext* a, ULONG d[4]) {
      memcpy(d, AsFake(a)->diversity, sizeof(AsFake(a)->diversity));
      return AsFake(a)->diversityStatus;
    },
    [](MiniportAdapterContext* a) { return AsFake(a)->lower; },
};

class UtilPhyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dbgLogConstruct();
    for (FakeAdapter* a : {&a_, &b_}) {
      MibDescriptor d{};
      strcpy(d.name, "HMAC MIB");
      d.ordinals = 75;
      a->mib = mibConstruct();
      ASSERT_EQ(mibInitialize(a->mib, &d), NDIS_STATUS_SUCCESS);
      utilInitPhyAttributeTable(&a->table);
    }
    utilSetAdapterAccess(&kAccess);
  }
  void TearDown() override {
    // The callbacks go first, so nothing can reach a MIB through them once it is freed.
    utilSetAdapterAccess(nullptr);
    mibFree(a_.mib);
    mibFree(b_.mib);
    dbgLogRelease();
    // Runs after the MIBs and the log are released, so whatever is left was leaked by the test or
    // the code it called.
    EXPECT_EQ(platform::PoolOutstandingBytesAllTags(), 0u);
  }
  // Each argument is a bit mask of PHYs: 0x20 is b, 0x50 is a and g together, 0x70 is all three.
  static void SetPhys(FakeAdapter& a, ULONG supported, ULONG desired, ULONG software) {
    MibOrdinalTable* o = mibGetOrdTbl(a.mib);
    mibOrdTblSet(o, kUtilOrdSupportedPhys, supported);
    mibOrdTblSet(o, kUtilOrdDesiredPhys, desired);
    mibOrdTblSet(o, kUtilOrdPhySwPowerState, software);
  }
  static MiniportAdapterContext* Ctx(FakeAdapter& a) { return reinterpret_cast<MiniportAdapterContext*>(&a); }
  FakeAdapter a_, b_;
};

TEST_F(UtilPhyTest, BuildsPresentPhysInOrderWithTheirTemplates) {
  // The index before any rebuild. Entries 4 to 7 are rewritten later: the first three give the
  // list positions of a, b and g, and entry 7 the number of PHYs present.
  EXPECT_EQ(std::vector<ULONG>(a_.table.phyIndex, a_.table.phyIndex + 8),
            (std::vector<ULONG>{7, 7, 7, 7, 2, 0, 1, 3}));
  SetPhys(a_, 0x70, 0x70, 0x50);  // a and g switched on in software
  a_.hardware = 1;
  a_.diversity[1] = 2;  // b has a fixed antenna list
  UtilNativePhyAttributes attributes{};
  ASSERT_EQ(utilUpdatePhyAttributes(Ctx(a_), &attributes), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(attributes.NumSupportedPhys, 3u);
  // The result points into the adapter's own table, so the next rebuild for that adapter changes
  // what the caller sees.
  ASSERT_EQ(attributes.SupportedPhyAttributes, a_.table.phys);
  const DOT11_PHY_ATTRIBUTES* p = attributes.SupportedPhyAttributes;
  EXPECT_EQ(p[0].PhyType, dot11_phy_type_ofdm);
  EXPECT_EQ(p[1].PhyType, dot11_phy_type_hrdsss);
  EXPECT_EQ(p[2].PhyType, dot11_phy_type_erp);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(p[i].uMPDUMaxLength, 2346u);
    EXPECT_EQ(p[i].TempType, dot11_temp_type_2);
    EXPECT_EQ(p[i].bHardwarePhyState, 1);
  }
  // Software mask 0x50 lacks 0x20, so only b is off, although the hardware state is on for all
  // three.
  EXPECT_EQ(p[0].bSoftwarePhyState, 1);
  EXPECT_EQ(p[1].bSoftwarePhyState, 0);
  EXPECT_EQ(p[2].bSoftwarePhyState, 1);
  EXPECT_EQ(p[0].DiversitySupport, dot11_diversity_support_dynamic);
  EXPECT_EQ(p[1].DiversitySupport, dot11_diversity_support_fixedlist);
  EXPECT_EQ(p[0].PhySpecificAttributes.OFDMAttributes.uFrequencyBandsSupported, 127u);
  EXPECT_EQ(p[1].PhySpecificAttributes.HRDSSSAttributes.uHRCCAModeSupported, 4u);
  EXPECT_EQ(p[1].PhySpecificAttributes.HRDSSSAttributes.bChannelAgilityPresent, 1);
  EXPECT_EQ(p[2].PhySpecificAttributes.ERPAttributes.HRDSSSAttributes.bShortPreambleOptionImplemented, 1);
  EXPECT_EQ(p[2].PhySpecificAttributes.ERPAttributes.bShortSlotTimeOptionImplemented, 1);
  EXPECT_EQ(std::vector<ULONG>(a_.table.phyIndex + 4, a_.table.phyIndex + 8), (std::vector<ULONG>{0, 1, 2, 3}));
}

// Two adapters keep their own lists: rebuilding one leaves the other as it was.
TEST_F(UtilPhyTest, EachAdapterHasItsOwnList) {
  SetPhys(a_, 0x70, 0x70, 0x70);
  // A PHY is present only if it is both supported and desired: 0x70 and 0x20 leave just b.
  SetPhys(b_, 0x70, 0x20, 0x20);  // supports all, wants only b
  UtilNativePhyAttributes na{}, nb{};
  ASSERT_EQ(utilUpdatePhyAttributes(Ctx(a_), &na), NDIS_STATUS_SUCCESS);
  uint64_t before = dbgLogTotalBreadcrumbs();
  ASSERT_EQ(utilUpdatePhyAttributes(Ctx(b_), &nb), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(dbgLogTotalBreadcrumbs(), before + 2);  // a and g supported but not present
  EXPECT_EQ(nb.NumSupportedPhys, 1u);
  EXPECT_EQ(nb.SupportedPhyAttributes[0].PhyType, dot11_phy_type_hrdsss);
  EXPECT_EQ(b_.table.phyIndex[5], 0u);
  EXPECT_EQ(b_.table.phyIndex[7], 1u);
  // Read again after b_ was rebuilt; a list shared between adapters would now hold one entry.
  EXPECT_EQ(na.NumSupportedPhys, 3u);
  EXPECT_EQ(na.SupportedPhyAttributes[0].PhyType, dot11_phy_type_ofdm);
  EXPECT_EQ(a_.table.phyIndex[7], 3u);
}

TEST_F(UtilPhyTest, FailedQueriesFallBack) {
  SetPhys(a_, 0x40, 0x40, 0);
  a_.hardwareStatus = NDIS_STATUS_FAILURE;
  // State 0 would read as off, but because the query fails the PHY is expected to count as on.
  a_.hardware = 0;
  a_.diversityStatus = NDIS_STATUS_FAILURE;
  // A non-zero entry would mean a fixed antenna list; after the failed query it must be ignored.
  a_.diversity[2] = 5;
  UtilNativePhyAttributes attributes{};
  ASSERT_EQ(utilUpdatePhyAttributes(Ctx(a_), &attributes), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(attributes.NumSupportedPhys, 1u);
  EXPECT_EQ(attributes.SupportedPhyAttributes[0].bHardwarePhyState, 1);  // the query failed
  EXPECT_EQ(attributes.SupportedPhyAttributes[0].DiversitySupport, dot11_diversity_support_dynamic);
  // No MIB: nothing is present.
  Mib* mib = a_.mib;
  a_.mib = nullptr;
  ASSERT_EQ(utilUpdatePhyAttributes(Ctx(a_), &attributes), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(attributes.NumSupportedPhys, 0u);
  // Restored so that TearDown can free it.
  a_.mib = mib;
  EXPECT_EQ(utilUpdatePhyAttributes(Ctx(a_), nullptr), STATUS_UNSUCCESSFUL);
}

TEST_F(UtilPhyTest, PanSwitchIsReadFromTheLowerMac) {
  MibDescriptor d{};
  strcpy(d.name, "MMAC MIB");
  // Large enough to contain ordinal 1339, unlike the fixture's tables of 75.
  d.ordinals = 1527;
  Mib* lowerMib = mibConstruct();
  ASSERT_EQ(mibInitialize(lowerMib, &d), NDIS_STATUS_SUCCESS);
  // The switch is found by going from the upper flow processor to its adapter, from there to the
  // lower flow processor, and then to that one's MIB.
  FlowProcessor upper{}, lower{};
  upper.adapter = Ctx(a_);
  lower.mib = lowerMib;
  EXPECT_EQ(utilIsPanEnabled(&upper), 0u);  // no lower flow processor yet
  a_.lower = &lower;
  // The lower MAC is now reachable, but the ordinal has not been set and reads as 0.
  EXPECT_EQ(utilIsPanEnabled(&upper), 0u);
  mibOrdTblSet(mibGetOrdTbl(lowerMib), kUtilOrdPanEnabled, 1);
  EXPECT_EQ(utilIsPanEnabled(&upper), 1u);
  lower.mib = b_.mib;  // a table without ordinal 1339: unreadable
  EXPECT_EQ(utilIsPanEnabled(&upper), 0u);
  EXPECT_EQ(utilIsPanEnabled(nullptr), 0u);
  mibFree(lowerMib);
}

// Does not use the fixture, so it sets up and releases the log itself.
TEST(UtilInitialize, CreatesThePacketQueueLookasideOnce) {
  dbgLogConstruct();
  utilInitialize();
  LookasideEntry* entry = OsLookasideForSize(32);
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->list.Tag, PoolTag("VokH"));
  // A second call must keep the existing list; the lookup has to return the same entry.
  utilInitialize();
  EXPECT_EQ(OsLookasideForSize(32), entry);
  // The lists hold pool memory, so they are deleted before the leak check.
  OsDeleteAllLookasideLists();
  dbgLogRelease();
  EXPECT_EQ(platform::PoolOutstandingBytesAllTags(), 0u);
}

}  // namespace
