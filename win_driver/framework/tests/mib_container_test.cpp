/*
 * Builds whole MIBs from descriptors shaped like those of the lower and upper MAC, uses each table
 * once, and frees them again. A descriptor's sizes and counts decide which tables exist; what is
 * left at zero yields a null table pointer. The field constructors and destructors only log their
 * calls in the shared gFieldLog, which lets the tests count how many ran when records are added
 * and when the MIB is freed. Further tests fail every pool allocation in turn, check how names are
 * formed, and show which construction step decides the returned status.
 */
#include <string>

#include "platform/ndis/ndis.h"
#include "win_driver/framework/tests/mib_test_util.h"

namespace {

// The row is zeroed first and one byte less than the buffer is copied, so the keyword stays
// terminated even when strncpy cuts it.
RegIntRow IntRow(ULONG index, const char* keyword, LONG def) {
  RegIntRow r{};
  r.index = index;
  std::strncpy(r.keyword, keyword, sizeof(r.keyword) - 1);
  r.defaultValue = def;
  r.maximum = 100;
  r.minimum = 0;
  return r;
}

RegStrRow StrRow(ULONG index, const char* keyword, const char* def) {
  RegStrRow r{};
  r.index = index;
  std::strncpy(r.keyword, keyword, sizeof(r.keyword) - 1);
  std::strncpy(r.defaultText, def, sizeof(r.defaultText) - 1);
  // The length includes the terminator: "wlan" gives 5.
  r.defaultLength = static_cast<ULONG>(std::strlen(def) + 1);
  return r;
}

// The lower MAC's station record: eight fields, 34,000 bytes.
const MibFieldEntry kLowerStationFields[] = {
    {0, nullptr, nullptr},
    {2456, nullptr, nullptr},
    {2464, LogConstruct, LogDestruct},
    {22208, LogConstruct, LogDestruct},
    {31144, LogConstruct, LogDestruct},
    {32920, LogConstruct, LogDestruct},
    {32928, nullptr, nullptr},
    {32960, LogConstruct, LogDestruct},
    {-1, nullptr, nullptr},
};
// An offset of -1 ends the list. Three fields have a constructor but only field 0 has a
// destructor, so one BSS record adds 3 to the constructed count and 1 to the destructed count.
const MibFieldEntry kBssFields[] = {
    {0, LogConstruct, LogDestruct}, {7424, nullptr, nullptr}, {7432, LogConstruct, nullptr},
    {7480, nullptr, nullptr},       {7488, LogConstruct, nullptr}, {-1, nullptr, nullptr},
};
const MibFieldEntry kKeyFields[] = {{0, nullptr, nullptr}, {8, nullptr, nullptr}, {-1, nullptr, nullptr}};
const MibFieldEntry kPanClientFields[] = {{0, LogConstruct, LogDestruct}, {-1, nullptr, nullptr}};

class MibContainerTest : public MibTest {
 protected:
  // gFieldLog is global and outlives a test, so it is reset here; otherwise the exact counts below
  // would depend on which tests ran before.
  void SetUp() override {
    MibTest::SetUp();
    gFieldLog = {};
    config_ = platform::ndis::OpenConfiguration(store_);
    intRows_[0] = IntRow(0, "RadioEnable", 1);
    intRows_[1] = IntRow(2, "PowerLevel", 5);
    strRows_[0] = StrRow(1, "DeviceName", "wlan");
  }
  void TearDown() override {
    NdisCloseConfiguration(config_);
    MibTest::TearDown();
  }

  // The rows and the configuration handle belong to the fixture, and the descriptor only points at
  // them. BSS and key sizes stay zero, so those two tables are not built. The integer rows carry
  // indexes 0 and 2 and the string row index 1: a value is looked up by its row's index, not by
  // its position in the array.
  MibDescriptor Lower() {
    MibDescriptor d{};
    std::strcpy(d.name, "MMAC MIB");
    d.configurationHandle = config_;
    d.registryIntegers = 2;
    d.registryIntegerRows = intRows_;
    d.registryStrings = 1;
    d.registryStringRows = strRows_;
    d.ordinals = 1527;
    d.varLenOrdinals = 51;
    d.hostCommands = 0xFF;
    d.stationRecordSize = 34000;
    d.stationFields = kLowerStationFields;
    d.channelTableWanted = 1;
    return d;
  }
  // The counterpart of Lower(): BSS and key tables are asked for, while host commands, registry
  // strings and the channel table are left at zero. Its station records have a single field with a
  // constructor and a destructor.
  MibDescriptor Upper() {
    MibDescriptor d{};
    std::strcpy(d.name, "HMAC MIB");
    d.configurationHandle = config_;
    d.registryIntegers = 2;
    d.registryIntegerRows = intRows_;
    d.ordinals = 75;
    d.varLenOrdinals = 14;
    d.bssRecordSize = 7496;
    d.bssFields = kBssFields;
    d.stationRecordSize = 1024;
    d.stationFields = kPanClientFields;
    d.keyRecordSize = 136;
    d.keyFields = kKeyFields;
    return d;
  }

  platform::ndis::ConfigStore store_;
  NDIS_HANDLE config_ = nullptr;
  RegIntRow intRows_[2];
  RegStrRow strRows_[1];
};

TEST_F(MibContainerTest, LowerMacShapedMibIsBuiltUsedAndFreed) {
  // Overrides the row's default of 5. The configuration was opened in SetUp, but the value is read
  // only when the MIB is initialized, so setting it here is early enough.
  store_.SetInt("PowerLevel", 9);
  MibDescriptor d = Lower();
  Mib* mib = mibConstruct();
  ASSERT_NE(mib, nullptr);
  ASSERT_EQ(mibInitialize(mib, &d), NDIS_STATUS_SUCCESS);
  EXPECT_STREQ(mib->name, "MMAC MIB");
  EXPECT_EQ(mib->bssTable, nullptr);
  EXPECT_EQ(mib->keyTable, nullptr);

  MibOrdinalTable* ord = mibGetOrdTbl(mib);
  ASSERT_NE(ord, nullptr);
  EXPECT_STREQ(ord->name, "OrdTbl MMAC MIB");
  // The descriptor's number is the highest valid ordinal, not one past it: 1527 is accepted and
  // 1528 refused. The variable-length table below follows the same rule with 51 and 52.
  EXPECT_EQ(mibOrdTblSet(ord, 1527, 42), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(mibOrdTblGet(ord, 1527), 42u);
  EXPECT_EQ(mibOrdTblSet(ord, 1528, 1), STATUS_UNSUCCESSFUL);

  MibVarLenOrdinalTable* vl = mibGetOrdVarLenTbl(mib);
  ASSERT_NE(vl, nullptr);
  EXPECT_STREQ(vl->name, "OrdVarLenTbl MMAC MIB");
  const UCHAR own[6] = {2, 4, 6, 8, 10, 12};
  EXPECT_EQ(mibOrdVarLenTblSetLocked(mib, 51, 6, own), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(mibOrdVarLenTblSetLocked(mib, 52, 6, own), STATUS_UNSUCCESSFUL);
  UCHAR copy[6] = {};
  EXPECT_EQ(mibOrdVarLenTblGetLocked(mib, 51, 6, copy), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(std::memcmp(copy, own, 6), 0);

  MibRegIntTable* reg = mibGetRegTbl(mib);
  ASSERT_NE(reg, nullptr);
  EXPECT_STREQ(reg->name, "RegTbl MMAC MIB");
  EXPECT_EQ(mibRegTblGet(reg, 0), 1u);  // default
  EXPECT_EQ(mibRegTblGet(reg, 2), 9u);  // read from the registry
  RegStrValue* text = mibRegStrTblGet(mibGetRegStrTbl(mib), 1);
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text->text, "wlan");

  MibHostCmdTable* cmds = mibGetMhiffTbl(mib);
  ASSERT_NE(cmds, nullptr);
  EXPECT_STREQ(cmds->name, "MhiffTbl MMAC MIB");
  const MhiffCommandEntry entry{24, nullptr, nullptr};
  EXPECT_EQ(mibMhiffTblSet(cmds, 1, 0xFF, &entry), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(mibMhiffTblGetEntry(cmds, 0xFF, 1)->fixedLength, 24);

  MibStationTable* sta = mibGetStaTbl(mib);
  ASSERT_NE(sta, nullptr);
  EXPECT_STREQ(sta->name, "StaTbl MMAC MIB");
  // Records lie a stride apart, not a record size apart: 34,000 bytes are padded to 34,048.
  EXPECT_EQ(sta->stride, 34048u);
  MacAddress ap = Mac(1);
  UCHAR isNew = 0, index = 0xEE;
  void* record = nullptr;
  ASSERT_EQ(mibStaTblAddAP(sta, ap.data(), 1, 0, &isNew, &record, &index), NDIS_STATUS_SUCCESS);
  // Five of the eight station fields have a constructor, and adding one record runs each of them
  // once.
  EXPECT_EQ(gFieldLog.constructed, 5);
  void* tx = nullptr;
  // Field numbers count from zero in the field list, so field 2 is the entry with offset 2464.
  ASSERT_EQ(mibStaTblGetFld(sta, 2, record, &tx), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(static_cast<UCHAR*>(tx) - static_cast<UCHAR*>(record), 2464);

  MibChannelTable* ch = mibGetChTbl(mib);
  ASSERT_NE(ch, nullptr);
  EXPECT_NE(mibChTlbGetChannelCurrentInfo(ch, 1, 254), nullptr);

  mibFree(mib);  // deletes the station records: their destructors run
  EXPECT_EQ(gFieldLog.destructed, 5);
}

TEST_F(MibContainerTest, UpperMacShapedMibIsBuiltUsedAndFreed) {
  MibDescriptor d = Upper();
  Mib* mib = mibConstruct();
  ASSERT_EQ(mibInitialize(mib, &d), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(mib->chTable, nullptr);
  EXPECT_EQ(mib->hostCmdTable, nullptr);
  EXPECT_EQ(mib->regStrTable, nullptr);

  MibBssTable* bss = mibGetBssTbl(mib);
  ASSERT_NE(bss, nullptr);
  EXPECT_STREQ(bss->name, "BssTbl HMAC MIB");
  MibBssKey key = BssKey(1);
  UCHAR isNew = 0;
  void* record = nullptr;
  ASSERT_EQ(mibBssTblAdd(bss, &key, 6, 0, 0, &isNew, &record), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(gFieldLog.constructed, 3);
  void* ccx = nullptr;
  ASSERT_EQ(mibBssTblGetFld(bss, 4, record, &ccx), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(static_cast<UCHAR*>(ccx) - static_cast<UCHAR*>(record), 7488);

  MibKeyTable* keys = mibGetKeyTbl(mib);
  ASSERT_NE(keys, nullptr);
  EXPECT_STREQ(keys->name, "keyTbl HMAC MIB");
  MacAddress peer = Mac(7);
  ASSERT_EQ(mibKeyTblAdd(keys, peer.data(), &isNew, &record), NDIS_STATUS_SUCCESS);

  MibStationTable* sta = mibGetStaTbl(mib);
  ASSERT_NE(sta, nullptr);
  ASSERT_EQ(mibStaTblAdd(sta, peer.data(), 0, kMibTypePanPort, &isNew, &record, nullptr), NDIS_STATUS_SUCCESS);
  // The type passed to the add call must reach the field constructor through its init data.
  EXPECT_EQ(gFieldLog.lastStationInit.type, kMibTypePanPort);

  // Again the highest ordinal is inclusive: 75 passes and 76 is refused.
  EXPECT_EQ(mibOrdTblSet(mibGetOrdTbl(mib), 75, 1), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(mibOrdTblSet(mibGetOrdTbl(mib), 76, 1), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(mibOrdVarLenTblReset(mibGetOrdVarLenTbl(mib), 11, 4328), NDIS_STATUS_SUCCESS);

  mibFree(mib);
  EXPECT_EQ(gFieldLog.destructed, 2);  // the BSS record's field 0 and the PAN client
}

// Every allocation of the construction is made to fail in turn (7 tries each): what was
// built is released by mibFree, and a success means every asked-for table exists.
TEST_F(MibContainerTest, EachConstructionFailureReleasesWhatWasMade) {
  for (bool lower : {true, false}) {
    SCOPED_TRACE(lower ? "lower" : "upper");
    const MibDescriptor d = lower ? Lower() : Upper();
    // A fault-free build and free counts the allocations first, which gives the range for k. The
    // baseline is read after that round, so each faulty round is measured against a state where a
    // MIB has already come and gone.
    const uint64_t before = platform::PoolAllocationCount();
    Mib* mib = mibConstruct();
    ASSERT_EQ(mibInitialize(mib, &d), NDIS_STATUS_SUCCESS);
    mibFree(mib);
    const uint64_t allocations = platform::PoolAllocationCount() - before;
    ASSERT_GT(allocations, 8u);
    const uint64_t baseline = platform::PoolOutstandingBytesAllTags();

    int failures = 0;
    for (uint64_t k = 0; k < allocations; ++k) {
      // Lets k allocations through, then fails all tries of the next request. Faults are cleared
      // before mibFree and the expectations run, so that only construction is hit.
      platform::PoolFailAfter(k, kPoolTries);
      mib = mibConstruct();
      // When even the container could not be allocated, the round counts as a failure and mibFree
      // below gets a null pointer, which it must accept.
      NDIS_STATUS status = mib == nullptr ? STATUS_UNSUCCESSFUL : mibInitialize(mib, &d);
      platform::PoolClearFaults();
      if (status != NDIS_STATUS_SUCCESS) {
        ++failures;
      } else {
        EXPECT_EQ(mib->ordTable != nullptr && mib->varLenTable != nullptr && mib->staTable != nullptr &&
                      mib->regIntTable != nullptr && (lower ? mib->chTable != nullptr && mib->hostCmdTable != nullptr
                                                            : mib->bssTable != nullptr && mib->keyTable != nullptr),
                  true)
            << "step " << k;
      }
      mibFree(mib);
      EXPECT_EQ(platform::PoolOutstandingBytesAllTags(), baseline) << "step " << k;
    }
    // Not every k has to end in a failure status, because a later step can overwrite the result of
    // an earlier one; the test only asks for more than 8 failures.
    EXPECT_GT(failures, 8);
  }
}

TEST_F(MibContainerTest, NamesAndEmptyDescriptor) {
  // Both names end up with at most 31 characters. "OrdTbl " takes 7 of them, which leaves 24
  // letters, A to X, of the long MIB name. An empty name is replaced by "unknown" before the table
  // name is made from it.
  struct Case {
    const char* name;
    const char* mibName;
    const char* ordName;
  } cases[] = {
      {"", "unknown", "OrdTbl unknown"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789", "ABCDEFGHIJKLMNOPQRSTUVWXYZ01234", "OrdTbl ABCDEFGHIJKLMNOPQRSTUVWX"},
  };
  for (const Case& c : cases) {
    MibDescriptor d{};
    std::strncpy(d.name, c.name, sizeof(d.name) - 1);
    // At least one ordinal is needed for the ordinal table to exist, since its name is read below.
    d.ordinals = 3;
    Mib* mib = mibConstruct();
    ASSERT_EQ(mibInitialize(mib, &d), NDIS_STATUS_SUCCESS);
    EXPECT_STREQ(mib->name, c.mibName);
    EXPECT_STREQ(mib->ordTable->name, c.ordName);
    mibFree(mib);
  }

  MibDescriptor empty{};
  std::strcpy(empty.name, "bare");
  Mib* mib = mibConstruct();
  ASSERT_EQ(mibInitialize(mib, &empty), NDIS_STATUS_SUCCESS);
  EXPECT_STREQ(mib->name, "bare");
  const Mib zero{};
  // Compares every byte behind the name with a zeroed Mib, so a new member that is set even for an
  // empty descriptor fails here. It relies on name being the first member.
  EXPECT_EQ(std::memcmp(reinterpret_cast<const char*>(mib) + sizeof(mib->name),
                        reinterpret_cast<const char*>(&zero) + sizeof(zero.name), sizeof(Mib) - sizeof(mib->name)),
            0);
  // Asking for a table that was not built is no error: the status is success and the output,
  // seeded with a non-null value, becomes null.
  MibBssTable* bss = reinterpret_cast<MibBssTable*>(1);
  EXPECT_EQ(mibGetBssTbl(mib, &bss), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(bss, nullptr);
  mibFree(mib);
  mibFree(nullptr);
}

TEST_F(MibContainerTest, FailedFieldAccessorLeavesTableWithoutOne) {
  // With no entry of offset -1 to end it, the accessor rejects this list. The key table has
  // already been made by then and must stay, with a null accessor, and mibFree must cope with that
  // state.
  MibFieldEntry unterminated[300];
  for (auto& e : unterminated) e = {0, nullptr, nullptr};
  MibDescriptor d{};
  std::strcpy(d.name, "acc");
  d.keyRecordSize = 136;
  d.keyFields = unterminated;
  Mib* mib = mibConstruct();
  // The accessor's failure is the last step's result.
  EXPECT_EQ(mibInitialize(mib, &d), STATUS_UNSUCCESSFUL);
  ASSERT_NE(mib->keyTable, nullptr);
  EXPECT_EQ(mib->keyTable->fieldAccessor, nullptr);
  mibFree(mib);

  // The ordinal table is built after the key table, and its success replaces the accessor's
  // failure. A success from mibInitialize therefore does not prove that every table has its
  // accessor.
  d.ordinals = 5;  // a later step decides the result
  mib = mibConstruct();
  EXPECT_EQ(mibInitialize(mib, &d), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(mib->keyTable->fieldAccessor, nullptr);
  mibFree(mib);
}

}  // namespace
