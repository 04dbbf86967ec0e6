// The lower MAC's registry rows, read through the MIB as the construction reads them.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "platform/ndis/ndis.h"
#include "win_driver/framework/trace.h"
#include "win_driver/lower_mac/core/mmac.h"

namespace {

// A test fills store_ first and then calls Read once; the values are taken into the MIB at that
// moment, and Int and Str look them up there by value index.
class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override { dbgLogConstruct(); }
  // Read may stop at an ASSERT halfway, so each handle is checked before release. The MIB goes
  // before the configuration it was read from, and the pool is checked when the log is released
  // too.
  void TearDown() override {
    if (mib_) mibFree(mib_);
    if (config_) NdisCloseConfiguration(config_);
    dbgLogRelease();
    EXPECT_EQ(platform::PoolOutstandingBytesAllTags(), 0u);
  }
  // Reads both lower-MAC tables from the store into a MIB of registry tables only.
  void Read() {
    config_ = platform::ndis::OpenConfiguration(store_);
    mib_ = mibConstruct();
    ASSERT_NE(mib_, nullptr);
    // Zeroed so that the tables not named below are requested with no entries.
    MibDescriptor d{};
    d.configurationHandle = config_;
    d.registryIntegers = kMmacRegIntRowCount;
    d.registryStrings = kMmacRegStrRowCount;
    d.registryIntegerRows = kMmacRegIntRows;
    d.registryStringRows = kMmacRegStrRows;
    ASSERT_EQ(mibInitialize(mib_, &d), NDIS_STATUS_SUCCESS);
  }
  ULONG Int(ULONG index) { return mibRegTblGet(mib_->regIntTable, index); }
  std::string Str(ULONG index) {
    RegStrValue* v = mibRegStrTblGet(mib_->regStrTable, index);
    return v ? std::string(v->text, v->length) : "<none>";
  }

  platform::ndis::ConfigStore store_;
  NDIS_HANDLE config_ = nullptr;
  Mib* mib_ = nullptr;
};

// A row's position is not its value index: rows 165 to 168 carry indexes 168, 169, 166 and 167.
// Code that walks the table must use row.index. The set's insert reports false for an index seen
// before, which exposes duplicates.
TEST(RegistryRows, EveryValueIndexAppearsOnceAndTheSwappedRowsKeepTheirOrder) {
  std::set<ULONG> seen;
  for (const RegIntRow& row : kMmacRegIntRows) {
    EXPECT_LE(row.index, kMmacRegIntHighestIndex) << row.keyword;
    EXPECT_TRUE(seen.insert(row.index).second) << row.keyword;
  }
  EXPECT_EQ(seen.count(75), 0u);  // no row names value index 75
  EXPECT_EQ(seen.size(), 175u);
  EXPECT_EQ(kMmacRegIntRows[165].index, 168u);
  EXPECT_STREQ(kMmacRegIntRows[165].keyword, "TKIPOldKeyTimeout");
  EXPECT_EQ(kMmacRegIntRows[166].index, 169u);
  EXPECT_EQ(kMmacRegIntRows[167].index, 166u);
  EXPECT_STREQ(kMmacRegIntRows[167].keyword, "PncPeriod");
  EXPECT_EQ(kMmacRegIntRows[168].index, 167u);
  for (ULONG i = 0; i < kMmacRegStrRowCount; i++) EXPECT_EQ(kMmacRegStrRows[i].index, i);
}

TEST_F(RegistryTest, AnEmptyRegistryGivesTheDefaults) {
  Read();
  const struct {
    ULONG index;
    ULONG value;
  } defaults[] = {{0, 2},          {1, 2},          {2, 2},     {3, 0xFFFFFFFF}, {4, 6},   {13, 100},
                  {17, 63},        {21, 16383},     {25, 2},    {30, 11},        {31, 36}, {39, 1},
                  {43, 1000},      {46, 1600},      {47, 2304}, {57, 625},       {61, 39}, {64, 2000000},
                  {72, 20000},     {93, 1799},      {110, 16777215}, {148, 30000}, {149, 64}, {157, 10},
                  {159, 0x80000000}, {160, 0x80000000}, {163, 125}, {165, 150}, {166, 30}, {167, 1},
                  {168, 300},      {169, 0},        {173, 1},   {175, 1}};
  for (const auto& d : defaults) EXPECT_EQ(Int(d.index), d.value) << "index " << d.index;
  EXPECT_EQ(Str(0), "");
  EXPECT_EQ(Str(2), "36,40,44,48,52,56,60,64,100,104,108,112,116,120,124,128,132,136,140,149,153,157,161,165");
  EXPECT_EQ(Str(3), "1,2,3,4,5,6,7,8,9,10,11,12,13");
  EXPECT_EQ(Str(4), "00CCCCCCCC00");
  EXPECT_EQ(Str(1), std::string(6, '\0'));  // no network address: six zero bytes
  EXPECT_EQ(Str(11), "");
}

// Pairs a keyword and the value written with the index read and the result expected. Refused
// values fall back to the default and are not clamped: AutoCorrCckMinVal 201 gives 125, not 200.
// Accepted ones are mixed in, such as BTDuration 1250, and 0xFFFFFFFF is refused for DefaultTtl
// but kept for SleepVector.
TEST_F(RegistryTest, ValuesOutsideTheirRangeKeepTheDefault) {
  const struct {
    const char* keyword;
    ULONG value;
    ULONG index;
    ULONG expected;
  } cases[] = {
      {"RTSThreshold", 0, 46, 1600},           {"FragmentationThreshold", 200, 47, 2304},
      {"RecommendedChannel52", 30, 31, 36},    {"RecommendedChannel24", 14, 30, 14},
      {"AutoCorrCckMinVal", 201, 163, 125},    {"BTDuration", 1250, 57, 1250},
      {"DefaultTtl", 0xFFFFFFFF, 64, 2000000}, {"SleepVector", 0xFFFFFFFF, 9, 0xFFFFFFFF},
      {"PncPeriod", 999999, 166, 999999},      {"TKIPOldKeyTimeout", 3001, 168, 300},
  };
  // All values go in before the one Read, so each case also shows that its keyword does not
  // disturb the others.
  for (const auto& c : cases) store_.SetInt(c.keyword, c.value);
  Read();
  for (const auto& c : cases) EXPECT_EQ(Int(c.index), c.expected) << c.keyword;
}

TEST_F(RegistryTest, AcceptedBoundsAndTextValuesOfBothForms) {
  store_.SetInt("RecommendedChannel52", 165);
  // 200 is the last accepted value; the test above shows 201 being refused.
  store_.SetInt("AutoCorrCckMinVal", 200);  // 125-200
  // One keyword feeds two tables here: integer index 4 and text index 5.
  store_.SetString("PowerIndex", "3");
  store_.SetString("DriverDesc", "Adapter");
  Read();
  EXPECT_EQ(Int(31), 165u);
  EXPECT_EQ(Int(163), 200u);
  EXPECT_EQ(Int(4), 3u);   // decimal text read as the integer form
  EXPECT_EQ(Str(5), "3");  // and kept as text beside it
  EXPECT_EQ(Str(0), "Adapter");
}

}  // namespace
