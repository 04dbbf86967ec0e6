/*
 * Exercises the station table, which finds records by MAC address through a hash and by index,
 * with index 0 kept for the access point and peer indexes drawn from a pool of free ones. The
 * fixture builds a fresh table for each test and gives it a field list whose callbacks write to
 * the global gFieldLog, so tests can see when a record's fields are constructed or destructed.
 * Tests add and look up through the small wrappers Add, AddAp and Get, then compare record
 * pointers and read the table's own headers, apIndex and freeIndexes. Records must be added before
 * the lookups that expect them, and the table must be freed before the base fixture checks for
 * leaked pool memory.
 */
#include <algorithm>
#include <vector>

#include "win_driver/framework/tests/mib_test_util.h"

namespace {

// Field 1 starts 16 bytes into the record and is the one with callbacks, so each record built or
// torn down adds one to the matching count. The entry with offset -1 ends the list, which is why
// asking for field 2 is refused further down.
const MibFieldEntry kFields[] = {{0, nullptr, nullptr}, {16, LogConstruct, LogDestruct}, {-1, nullptr, nullptr}};
const MacAddress kBroadcast = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

class MibStationTest : public MibTest {
 protected:
  void SetUp() override {
    MibTest::SetUp();
    // The log is a global that outlives a test, so counts left by an earlier test would upset the
    // exact numbers expected here.
    gFieldLog = {};
    t_ = mibStaTblConstruct();
    // If this fails, gtest skips the test body but still runs TearDown, which then frees a table
    // that was constructed but not initialized.
    ASSERT_EQ(mibStaTblInitialize(t_, 136, "StaTbl MMAC MIB"), NDIS_STATUS_SUCCESS);
    MibFieldAccessor* acc = nullptr;
    mibFldAccessorConstruct(&acc);
    mibFldAccessorInitialize(acc, kFields);
    // The fixture keeps no pointer to the accessor after this and never frees it; from here on it
    // goes with the table.
    mibStaTblSetFldAccesor(t_, acc);
  }
  void TearDown() override {
    // The table has to go before the base TearDown, which expects every pool byte to be returned.
    mibStaTblFree(t_);
    MibTest::TearDown();
  }
  // Takes type before asAp, while the seven-argument mibStaTblAdd takes asAp before type, so the
  // two are swapped in the call. Only the status and, if asked for, the index come back; the
  // record itself is fetched with Get.
  NDIS_STATUS Add(const MacAddress& m, UCHAR* index = nullptr, ULONG type = 0, ULONG asAp = 0) {
    UCHAR isNew;
    void* r;
    return mibStaTblAdd(t_, m.data(), asAp, type, &isNew, &r, index);
  }
  void* AddAp(const MacAddress& m) {
    // The 0xEE start value makes the check for 0 below prove that the index was really written.
    UCHAR isNew, index = 0xEE;
    void* r = nullptr;
    EXPECT_EQ(mibStaTblAddAP(t_, m.data(), 1, 0, &isNew, &r, &index), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(index, 0);
    return r;
  }
  // Drops the status and relies on r starting as null, so a null result means the address was not
  // found.
  void* Get(const MacAddress& m, ULONG exact, UCHAR* index = nullptr) {
    void* r = nullptr;
    mibStaTblGet(t_, m.data(), exact, &r, index);
    return r;
  }
  MibStationTable* t_ = nullptr;
};

TEST_F(MibStationTest, AccessPointShortcutAndExactLookups) {
  void* ap = AddAp(Mac(1));
  EXPECT_EQ(t_->apIndex, 0);
  void* bcast0 = nullptr;
  void* bcast1 = nullptr;
  ASSERT_EQ(mibStaTblAddBcast(t_, 31, 0, &bcast0), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(mibStaTblAddBcast(t_, 30, 1, &bcast1), NDIS_STATUS_SUCCESS);
  UCHAR peerIndex = 0;
  ASSERT_EQ(Add(Mac(2), &peerIndex), NDIS_STATUS_SUCCESS);
  // Index 0 is already the access point's, so the first peer gets 1.
  EXPECT_EQ(peerIndex, 1);

  // Not exact: every individual address is the access point, even one without a record.
  UCHAR index = 0xEE;
  EXPECT_EQ(Get(Mac(2), 0, &index), ap);
  EXPECT_EQ(index, 0);
  EXPECT_EQ(Get(Mac(99), 0), ap);
  // Group addresses are looked up by hash; the broadcast record inserted first wins.
  EXPECT_EQ(Get(kBroadcast, 0, &index), bcast0);
  EXPECT_EQ(index, 31);
  // Setting the first byte to 0x01 turns on the group bit. The access point shortcut then no
  // longer applies, and since this address was never stored the lookup finds nothing.
  MacAddress multicast = Mac(5);
  multicast[0] = 0x01;
  EXPECT_EQ(Get(multicast, 0), nullptr);

  // Exact: only stored addresses.
  EXPECT_EQ(Get(Mac(99), 1), nullptr);
  EXPECT_EQ(Get(Mac(2), 1, &index), mibStaTblGetByIdx(t_, 1));
  EXPECT_EQ(index, 1);

  // The port-exact form tells the two broadcast records apart.
  void* r = nullptr;
  ASSERT_EQ(mibStaTblGetExact(t_, kBroadcast.data(), 1, &r, &index), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(r, bcast1);
  EXPECT_EQ(index, 30);
  ASSERT_EQ(mibStaTblGetExact(t_, kBroadcast.data(), 0, &r, &index), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(r, bcast0);
  // Mac(2) is stored with type 0, so asking for it with 1 misses even though the address exists.
  EXPECT_EQ(mibStaTblGetExact(t_, Mac(2).data(), 1, &r), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(mibStaTblGetExact(t_, Mac(99).data(), kMibAllTypes, &r), STATUS_UNSUCCESSFUL);

  // After a rebuild the lower index (the second port's) comes first by address.
  ASSERT_EQ(mibStaTblDelete(t_, Mac(2).data()), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Get(kBroadcast, 1), bcast1);
  ASSERT_EQ(mibStaTblGetExact(t_, kBroadcast.data(), 0, &r), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(r, bcast0);

  // Deleting the access point's record ends the shortcut.
  ASSERT_EQ(mibStaTblDelete(t_, Mac(1).data()), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(t_->apIndex, -1);
  EXPECT_EQ(Get(Mac(99), 0), nullptr);
}

TEST_F(MibStationTest, FreeIndexesAndCapacity) {
  // 200 lies outside the peer addresses 1 to 30 used below, so no peer can collide with the access
  // point.
  AddAp(Mac(200));
  void* r;
  ASSERT_EQ(mibStaTblAddBcast(t_, 31, 0, &r), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(mibStaTblAddBcast(t_, 30, 1, &r), NDIS_STATUS_SUCCESS);
  // With 0 for the access point and 30 and 31 for broadcast, the peers get 1 to 29 in ascending
  // order. The thirtieth peer finds no free index and leaves no record behind.
  for (UCHAR i = 1; i <= 29; ++i) {
    UCHAR index = 0;
    ASSERT_EQ(Add(Mac(i), &index), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(index, i);
  }
  EXPECT_EQ(Add(Mac(30)), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(Get(Mac(30), 1), nullptr);

  // The same address again: the first record, not new; a differing type only logs.
  UCHAR isNew = 1, index = 0;
  void* again = nullptr;
  // All peer indexes are taken at this point, so success also shows that a stored address is found
  // before a free index is needed.
  ASSERT_EQ(mibStaTblAdd(t_, Mac(4).data(), 0, 1, &isNew, &again, &index), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(isNew, 0);
  EXPECT_EQ(index, 4);
  EXPECT_EQ(t_->headers[4].type, 0u);

  // Nothing was added at index 32, yet a record comes back: this lookup checks the range 0 to 32,
  // not whether the index is in use. Index 33 is refused and r, still set from the broadcast adds,
  // is cleared to null.
  EXPECT_NE(mibStaTblGetByIdx(t_, 32), nullptr);
  EXPECT_EQ(mibStaTblGetByIdx(t_, 33, &r), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(r, nullptr);
}

// A chip generation with 16 firmware station slots: peers 1..13, broadcast at 14 and 15.
TEST_F(MibStationTest, RingReplacedForTheChipGeneration) {
  // Of 16 slots, one is index 0 and two are for broadcast, which leaves 13 for peers. The count
  // has to be set while no station holds an index, as the refusals at the end show.
  ASSERT_EQ(mibStaTblSetFreeIndexCount(t_, 16 - 3), NDIS_STATUS_SUCCESS);
  void* b0 = nullptr;
  void* b1 = nullptr;
  ASSERT_EQ(mibStaTblAddBcast(t_, 16 - 1 - 0, 0, &b0), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(mibStaTblAddBcast(t_, 16 - 1 - 1, 1, &b1), NDIS_STATUS_SUCCESS);
  for (UCHAR i = 1; i <= 13; ++i) ASSERT_EQ(Add(Mac(i)), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Add(Mac(14)), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(mibStaTblGetByIdx(t_, 15), b0);
  EXPECT_EQ(mibStaTblGetByIdx(t_, 14), b1);
  EXPECT_EQ(mibRecordGetLength(b1), t_->stride);
  // Not while stations hold indexes of the old ring.
  EXPECT_EQ(mibStaTblSetFreeIndexCount(t_, 29), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(mibStaTblSetFreeIndexCount(t_, 31), STATUS_UNSUCCESSFUL);
}

// Index 0 belongs to one access point at a time: a second one is refused, and the first
// keeps its record, its fields and its address.
TEST_F(MibStationTest, SecondAccessPointIsRefusedWhileTheFirstLives) {
  void* ap = AddAp(Mac(1));
  // Byte 20 lies past the start of field 1 at offset 16, so this mark would be lost if the refused
  // add initialized the record again.
  static_cast<UCHAR*>(ap)[20] = 0x5A;
  const int constructed = gFieldLog.constructed;
  UCHAR isNew = 0xEE, index = 0xEE;
  void* r = nullptr;
  EXPECT_EQ(mibStaTblAddAP(t_, Mac(2).data(), 1, 0, &isNew, &r, &index), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(gFieldLog.constructed, constructed);
  EXPECT_EQ(static_cast<UCHAR*>(ap)[20], 0x5A);
  EXPECT_EQ(Get(Mac(1), 1), ap);
  EXPECT_EQ(Get(Mac(2), 1), nullptr);

  // Once the first is deleted, the next access point takes index 0.
  ASSERT_EQ(mibStaTblDelete(t_, Mac(1).data()), NDIS_STATUS_SUCCESS);
  // The same pointer comes back because a record's place follows from its index, and index 0 is
  // used again.
  EXPECT_EQ(AddAp(Mac(2)), ap);
  EXPECT_EQ(Get(Mac(2), 1), ap);
  EXPECT_EQ(Get(Mac(1), 1), nullptr);
}

TEST_F(MibStationTest, AddAtGivenIndexes) {
  UCHAR index = 0;
  ASSERT_EQ(Add(Mac(5), &index), NDIS_STATUS_SUCCESS);  // takes 1
  UCHAR isNew = 0;
  void* r = nullptr;
  // The access point's address must not already be stored elsewhere.
  EXPECT_EQ(mibStaTblAddAP(t_, Mac(5).data(), 1, 0, &isNew, &r, &index), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(t_->apIndex, -1);

  ASSERT_EQ(mibStaTblAddByIdx(t_, Mac(6).data(), 0, 0, 3, &isNew, &r, &index), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(index, 3);
  EXPECT_EQ(isNew, 1);
  // The field constructor is handed the index and address of the record being built, so both must
  // be settled before it runs.
  EXPECT_EQ(gFieldLog.lastStationInit.index, 3);
  EXPECT_EQ(std::memcmp(gFieldLog.lastStationInit.macAddress, Mac(6).data(), 6), 0);
  // Index 3 is in use by Mac(6), and 40 is beyond the highest index, 32.
  EXPECT_EQ(mibStaTblAddByIdx(t_, Mac(7).data(), 0, 0, 3, &isNew, &r, &index), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(mibStaTblAddByIdx(t_, Mac(7).data(), 0, 0, 40, &isNew, &r, &index), STATUS_UNSUCCESSFUL);
  // Every other free index is still handed out.
  std::vector<int> seen;
  // Of the 29 peer indexes, 1 and 3 are taken, so exactly 27 adds succeed (addresses 10 to 36) and
  // the next one fails.
  for (UCHAR i = 10; i < 37; ++i) {
    UCHAR got = 0;
    ASSERT_EQ(Add(Mac(i), &got), NDIS_STATUS_SUCCESS) << int(i);
    seen.push_back(got);
  }
  EXPECT_EQ(Add(Mac(40)), STATUS_INSUFFICIENT_RESOURCES);
  // Sorted first so that the test does not depend on the order in which indexes are handed out
  // once 3 has been taken from the middle.
  std::sort(seen.begin(), seen.end());
  std::vector<int> expect;
  for (int i = 2; i <= 29; ++i)
    if (i != 3) expect.push_back(i);
  EXPECT_EQ(seen, expect);
}

TEST_F(MibStationTest, DeleteAllByType) {
  AddAp(Mac(1));
  ASSERT_EQ(Add(Mac(2), nullptr, kMibTypeStationPort), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(Add(Mac(3), nullptr, kMibTypePanPort), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(Add(Mac(4), nullptr, kMibTypePanPort), NDIS_STATUS_SUCCESS);
  int argument = 0;
  ASSERT_EQ(mibStaTblDeleteAllRecords(t_, &argument, kMibTypePanPort), NDIS_STATUS_SUCCESS);
  // Two records have the PAN type, so there are two destructor calls, the last of them handed the
  // caller's argument pointer unchanged.
  EXPECT_EQ(gFieldLog.destructed, 2);
  EXPECT_EQ(gFieldLog.lastArgument, &argument);
  EXPECT_EQ(t_->apIndex, 0);
  EXPECT_NE(Get(Mac(2), 1), nullptr);
  EXPECT_EQ(Get(Mac(3), 1), nullptr);
  MibRecordIterator* it = nullptr;
  // With no record of the type, no iterator is created, so there is nothing to free.
  EXPECT_EQ(mibStaTblGetAllRecords(t_, kMibTypePanPort, &it), WDRV_STATUS_NO_STATION);
  EXPECT_EQ(it, nullptr);

  // The access point's record counts as a station port here: it goes together with Mac(2), and the
  // table is then empty.
  ASSERT_EQ(mibStaTblDeleteAllRecords(t_, nullptr, kMibTypeStationPort), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(t_->apIndex, -1);
  EXPECT_EQ(mibStaTblGetAllRecords(t_, kMibAllTypes, &it), WDRV_STATUS_NO_STATION);
  EXPECT_EQ(t_->freeIndexes->inUse, 0u);
  // Deleting from an empty table is a success, not a missing-station status.
  EXPECT_EQ(mibStaTblDeleteAllRecords(t_, nullptr, kMibAllTypes), NDIS_STATUS_SUCCESS);
}

TEST_F(MibStationTest, DeleteAllCompletesWithoutPoolMemory) {
  AddAp(Mac(1));
  // Even addresses get type 0 and odd ones type 1, the type deleted below, so 3, 5, 7, 9 and 11 go
  // while the even ones stay. Address 1 also stays, being the access point.
  for (UCHAR i = 2; i < 12; ++i) ASSERT_EQ(Add(Mac(i), nullptr, i % 2), NDIS_STATUS_SUCCESS);
  // Every allocation fails until the faults are cleared, so the delete has to finish without any
  // temporary memory.
  platform::PoolFailAllocations(UINT64_MAX);
  EXPECT_EQ(mibStaTblDeleteAllRecords(t_, nullptr, kMibTypePanPort), NDIS_STATUS_SUCCESS);
  platform::PoolClearFaults();
  for (UCHAR i = 1; i < 12; ++i) EXPECT_EQ(Get(Mac(i), 1) != nullptr, i % 2 == 0 || i == 1) << int(i);
  EXPECT_EQ(t_->apIndex, 0);
}

TEST_F(MibStationTest, ReleaseRecordRefusesAHeaderOfAnotherIndex) {
  void* ap = AddAp(Mac(1));
  UCHAR peer = 0;
  ASSERT_EQ(Add(Mac(2), &peer), NDIS_STATUS_SUCCESS);
  // Each case pairs an index with a header that is not its own, goes past the highest index, or
  // passes no header. Accepting one would release one station's index while tearing down another's
  // record.
  const struct {
    ULONG index;
    MibStationEntryHeader* header;
  } cases[] = {{0, &t_->headers[peer]}, {peer, &t_->headers[0]}, {kMibStaMaxRecords + 1, &t_->headers[peer]},
               {0, nullptr}};
  for (const auto& c : cases) EXPECT_EQ(mibStaTblReleaseRecord(t_, c.index, c.header, nullptr), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(gFieldLog.destructed, 0);
  EXPECT_EQ(t_->apIndex, 0);
  EXPECT_EQ(Get(Mac(2), 1), mibStaTblGetByIdx(t_, peer));
  EXPECT_EQ(Get(Mac(3), 0), ap);
  // Only the peer is counted: the access point's index 0 does not come from the free-index ring.
  EXPECT_EQ(t_->freeIndexes->inUse, 1u);
}

TEST_F(MibStationTest, CollidingAddressesAndRecordKeys) {
  // Addresses on one probe sequence: the same hash modulo the table size.
  std::vector<MacAddress> same;
  const ULONG slot = hashKey(Mac(0).data(), 6) % kMibStaHashSize;
  // The counter is spread over the last two address bytes, giving 65536 candidates. The first,
  // Mac(0), always matches its own slot, and the search stops at three.
  for (int i = 0; i < 65536 && same.size() < 3; ++i) {
    MacAddress m = Mac(static_cast<UCHAR>(i), static_cast<UCHAR>(i >> 8));
    if (hashKey(m.data(), 6) % kMibStaHashSize == slot) same.push_back(m);
  }
  ASSERT_EQ(same.size(), 3u);
  void* r[3];
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(Add(same[i]), NDIS_STATUS_SUCCESS);
    r[i] = Get(same[i], 1);
  }
  // The middle address of the probe sequence is deleted. If that simply left a hole, a lookup of
  // same[2] would stop there and miss a record that still exists.
  ASSERT_EQ(mibStaTblDelete(t_, same[1].data()), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Get(same[0], 1), r[0]);
  EXPECT_EQ(Get(same[2], 1), r[2]);
  EXPECT_EQ(Get(same[1], 1), nullptr);
  EXPECT_EQ(mibStaTblDelete(t_, same[1].data()), STATUS_UNSUCCESSFUL);

  MacAddress key{};
  // Goes from a record pointer back to the address it is stored under.
  ASSERT_EQ(mibStaTblGetRecKeys(r[2], key.data()), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(key, same[2]);
  EXPECT_EQ(mibStaTblGetRecKeys(r[2], nullptr), STATUS_UNSUCCESSFUL);
  void* field = nullptr;
  ASSERT_EQ(mibStaTblGetFld(t_, 1, r[2], &field), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(static_cast<UCHAR*>(field) - static_cast<UCHAR*>(r[2]), 16);
  EXPECT_EQ(mibStaTblGetFld(t_, 2, r[2], &field), STATUS_UNSUCCESSFUL);
}

TEST_F(MibStationTest, SixArgumentAddTakesTypeBeforeApFlag) {
  UCHAR isNew = 0;
  void* r = nullptr;
  // This form takes type first and the access point flag second, the reverse of the seven-argument
  // one. Were they mixed up, the record would become the access point with type 0 instead of a
  // peer at index 1.
  ASSERT_EQ(mibStaTblAdd(t_, Mac(8).data(), kMibTypePanPort, 0u, &isNew, &r), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(t_->headers[1].type, kMibTypePanPort);
  EXPECT_EQ(t_->apIndex, -1);
  EXPECT_EQ(gFieldLog.lastStationInit.type, kMibTypePanPort);
}

}  // namespace
