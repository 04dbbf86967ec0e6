/*
 * Tests the parts that the MIB's tables are made of, and then the locks that guard those tables.
 * The first half covers the record stride, the hash and its probing, the ring that hands out free
 * record indexes, the iterator's snapshot, and the accessor that runs field constructors and finds
 * fields. The second half builds an upper and a lower MIB and takes their lockers through lock
 * requests. There the fixed order of the lockers matters: each one saves the interrupt level it
 * found, so they have to be released in reverse, and debug builds stop on a wrong order.
 */
#include "win_driver/framework/block_cache.h"
#include "win_driver/framework/tests/mib_test_util.h"

namespace {

using MibRecordTest = MibTest;

TEST(MibRecordStride, FromRecordSize) {
  const struct {
    // The step lies between 55 and 56: 55 bytes still fit a stride of 64, while 56 already need
    // 128. Even a record of size 0 takes one unit of 64.
    ULONG size, stride;
  } cases[] = {{56, 128}, {136, 192}, {2768, 2816}, {7496, 7552}, {34000, 34048}, {0, 64}, {55, 64}};
  for (auto c : cases) EXPECT_EQ(mibRecordStride(c.size), c.stride) << c.size;
}

TEST(MibHash, KeyIsPowersOfSevenWithWrap) {
  const UCHAR mac[6] = {1, 2, 3, 4, 5, 6};
  // Byte i is weighted with 7 to the power i, which makes 114,381 for this address.
  EXPECT_EQ(hashKey(mac, 6), 1u + 7 * 2 + 49 * 3 + 343 * 4 + 2401 * 5 + 16807 * 6);
  UCHAR long43[43];
  std::memset(long43, 0xFF, sizeof(long43));
  ULONG expect = 0, power = 1;
  // 7 to the power 12 is 13,841,287,201 and no longer fits 32 bits, so the higher weights wrap.
  // Unsigned arithmetic wraps the same way on both sides, and the results must agree.
  for (int i = 0; i < 43; ++i, power *= 7) expect += 0xFFu * power;
  EXPECT_EQ(hashKey(long43, 43), expect);
}

// State for the compare callback: keys maps a record index to its stored key, and calls shows
// whether a lookup had to compare at all.
struct CompareLog {
  int calls = 0;
  const UCHAR (*keys)[6] = nullptr;
};

ULONG CountingCompare(void* user, const void* key, ULONG length, ULONG index) {
  auto* log = static_cast<CompareLog*>(user);
  ++log->calls;
  return std::memcmp(log->keys[index], key, length) == 0 ? 1 : 0;
}

TEST_F(MibRecordTest, HashProbesUntilEmptySlotAndFailsWhenFull) {
  UCHAR keys[4][6] = {{1}, {1}, {1}, {2}};  // three identical keys share one probe sequence
  CompareLog log{0, keys};
  // The parameters are a probe limit of 3, 7 slots and a step divisor of 3.
  HashParameters p{3, 7, 3, CountingCompare, &log};
  HashIndex* hash = nullptr;
  ASSERT_EQ(hashConstructAndInit(&p, &hash), NDIS_STATUS_SUCCESS);
  // A key whose first probe slot is empty is not found without a compare.
  EXPECT_EQ(hashLookup(hash, keys[3], 6), kHashEmptySlot);
  EXPECT_EQ(log.calls, 0);
  // Inserting does not look for duplicates, so the same key goes in three times under different
  // indexes. Callers that want unique keys have to look up first. The lookup below returns 0, the
  // index met first on the probe sequence.
  for (ULONG i = 0; i < 3; ++i) EXPECT_EQ(hashInsert(hash, keys[i], 6, i), NDIS_STATUS_SUCCESS);
  // A fourth insert on the same sequence meets three occupied slots (the probe limit).
  EXPECT_EQ(hashInsert(hash, keys[0], 6, 3), STATUS_UNSUCCESSFUL);
  EXPECT_TRUE(dbgLogHasBreadcrumb("hashInsert"));
  EXPECT_EQ(hashLookup(hash, keys[0], 6), 0u);
  hashFree(hash);

  // A table without slots is refused at construction.
  HashParameters zero{3, 0, 3, CountingCompare, &log};
  EXPECT_EQ(hashConstructAndInit(&zero, &hash), STATUS_UNSUCCESSFUL);
  platform::PoolFailAllocations(kPoolTries);
  EXPECT_EQ(hashConstructAndInit(&p, &hash), STATUS_UNSUCCESSFUL);
}

// A slot holds 16 bits: a larger index would be stored cut to another record's index.
TEST_F(MibRecordTest, HashInsertRefusesARecordIndexASlotCannotHold) {
  UCHAR keys[1][6] = {{9}};
  CompareLog log{0, keys};
  HashParameters p{3, 7, 3, CountingCompare, &log};
  HashIndex* hash = nullptr;
  ASSERT_EQ(hashConstructAndInit(&p, &hash), NDIS_STATUS_SUCCESS);
  // The first value is the marker for an empty slot, so storing it would make the slot look free;
  // the second, 0x10000, would be cut to 0 in 16 bits. Since no compare is made afterwards, the
  // refused insert has left the slot empty.
  for (ULONG index : {ULONG{kHashEmptySlot}, ULONG{0x10000}}) {
    EXPECT_EQ(hashInsert(hash, keys[0], 6, index), STATUS_UNSUCCESSFUL) << index;
    EXPECT_EQ(hashLookup(hash, keys[0], 6), kHashEmptySlot) << index;
  }
  EXPECT_EQ(log.calls, 0);
  hashFree(hash);
}

TEST_F(MibRecordTest, FreeIndexRingIsFirstInFirstOut) {
  ResourceManager* ring = nullptr;
  // Creates 29 indexes starting at 1, so the valid range is 1 to 29. A new ring hands them out in
  // ascending order.
  ASSERT_EQ(resourceMgrConstructAndInit(29, 1, &ring), NDIS_STATUS_SUCCESS);
  ULONG index = 0;
  for (ULONG i = 1; i <= 29; ++i) {
    ASSERT_EQ(resourceMgrAllocate(ring, &index), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(index, i);
  }
  EXPECT_EQ(resourceMgrAllocate(ring, &index), STATUS_INSUFFICIENT_RESOURCES);
  // Indexes come out in the order they were given back. The one returned longest ago is reused
  // last in time but first in line, which is why 1 is next.
  for (ULONG i = 1; i <= 10; ++i) ASSERT_EQ(resourceMgrFree(ring, i), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(resourceMgrAllocate(ring, &index), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(index, 1u);
  // 5 goes back behind 2..10, which were free before it.
  ASSERT_EQ(resourceMgrFree(ring, 5), NDIS_STATUS_SUCCESS);
  for (ULONG expect : {2u, 3u, 4u, 5u, 6u, 7u, 8u, 9u, 10u}) {
    ASSERT_EQ(resourceMgrAllocate(ring, &index), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(index, expect);
  }
  ASSERT_EQ(resourceMgrAllocate(ring, &index), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(index, 5u);

  // Indexes outside first..last are refused and the ring stays as it was.
  ASSERT_EQ(resourceMgrFree(ring, 7), NDIS_STATUS_SUCCESS);
  // A copy of the ring's state; the refused calls with 0 and 30, just outside both ends of the
  // range, must move neither the use count nor the return position.
  const ResourceManager before = *ring;
  EXPECT_EQ(resourceMgrFree(ring, 0), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(resourceMgrFree(ring, 30), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(ring->inUse, before.inUse);
  EXPECT_EQ(ring->returnPosition, before.returnPosition);
  resourceMgrDestruct(ring);

  ASSERT_EQ(resourceMgrConstructAndInit(2, 1, &ring), NDIS_STATUS_SUCCESS);
  // Index 1 is within the range, so the refusal comes from the use count being zero.
  EXPECT_EQ(resourceMgrFree(ring, 1), STATUS_UNSUCCESSFUL);  // nothing in use
  resourceMgrDestruct(ring);

  // The ring needs two allocations, and the status tells them apart: a failing second one gives
  // STATUS_INSUFFICIENT_RESOURCES, a failing first one STATUS_UNSUCCESSFUL.
  platform::PoolFailAfter(1, kPoolTries);
  EXPECT_EQ(resourceMgrConstructAndInit(2, 1, &ring), STATUS_INSUFFICIENT_RESOURCES);
  platform::PoolFailAllocations(kPoolTries);
  EXPECT_EQ(resourceMgrConstructAndInit(2, 1, &ring), STATUS_UNSUCCESSFUL);
}

// With the caches armed (as the driver's event managers arm them) a walk reuses the last
// walk's iterator block, zeroed; the drain gives it back to the pool.
TEST_F(MibRecordTest, IteratorBlocksAreReusedWhileTheCachesAreArmed) {
  MibStationTable* t = mibStaTblConstruct();
  ASSERT_EQ(mibStaTblInitialize(t, 64, "StaTbl cache"), NDIS_STATUS_SUCCESS);
  UCHAR isNew;
  void* record = nullptr;
  MacAddress m = Mac(1);
  ASSERT_EQ(mibStaTblAdd(t, m.data(), 0, 0, &isNew, &record, nullptr), NDIS_STATUS_SUCCESS);
  blockCacheArmAll();
  MibRecordIterator* it = nullptr;
  ASSERT_EQ(mibStaTblGetAllRecords(t, kMibAllTypes, &it), NDIS_STATUS_SUCCESS);
  it->entries[5].record = &isNew;  // past the snapshot: must not survive into the next walk
  mibRecordIteratorFree(it);
  // The first walk has returned its block by now, so the second must succeed without raising the
  // pool's allocation count.
  const uint64_t allocations = platform::PoolAllocationCount();
  ASSERT_EQ(mibStaTblGetAllRecords(t, kMibAllTypes, &it), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(platform::PoolAllocationCount(), allocations);
  EXPECT_EQ(it->entries[5].record, nullptr);
  EXPECT_EQ(CountIterator(it), 1);
  EXPECT_EQ(mibStaTblDeleteAllRecords(t, nullptr, kMibAllTypes), NDIS_STATUS_SUCCESS);
  mibStaTblFree(t);
  OsDeleteAllLookasideLists();
}

TEST_F(MibRecordTest, IteratorSkipsRecordsDeletedAfterTheSnapshot) {
  MibStationTable* t = mibStaTblConstruct();
  ASSERT_EQ(mibStaTblInitialize(t, 64, "StaTbl it"), NDIS_STATUS_SUCCESS);
  void* records[5];
  for (UCHAR i = 0; i < 5; ++i) {
    UCHAR isNew;
    MacAddress m = Mac(i + 1);
    ASSERT_EQ(mibStaTblAdd(t, m.data(), 0, 0, &isNew, &records[i], nullptr), NDIS_STATUS_SUCCESS);
  }
  MibRecordIterator* it = nullptr;
  // The iterator notes the records present at this moment. The delete comes after it, so the walk
  // itself has to pass over the third record: four are left, and the third one met is records[3].
  ASSERT_EQ(mibStaTblGetAllRecords(t, kMibAllTypes, &it), NDIS_STATUS_SUCCESS);
  MacAddress third = Mac(3);
  ASSERT_EQ(mibStaTblDelete(t, third.data(), nullptr), NDIS_STATUS_SUCCESS);
  void* walked[5] = {};
  EXPECT_EQ(CountIterator(it, walked), 4);
  EXPECT_EQ(walked[2], records[3]);

  // MoveNext after the last live entry fails; MoveFirst over only deleted records fails.
  ASSERT_EQ(mibStaTblGetAllRecords(t, kMibAllTypes, &it), NDIS_STATUS_SUCCESS);
  void* r = nullptr;
  ASSERT_EQ(mibRecordIteratorMoveFirst(it, &r), NDIS_STATUS_SUCCESS);
  // Four live records remain, so one MoveFirst and three MoveNext calls reach the last. Going
  // further clears the output, and repeating the call fails again instead of starting over.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(mibRecordIteratorMoveNext(it, &r), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(mibRecordIteratorMoveNext(it, &r), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(r, nullptr);
  EXPECT_EQ(mibRecordIteratorMoveNext(it, &r), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(mibStaTblDeleteAllRecords(t, nullptr, kMibAllTypes), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(mibRecordIteratorMoveFirst(it, &r), STATUS_UNSUCCESSFUL);
  mibRecordIteratorFree(it);
  EXPECT_EQ(mibRecordIteratorMoveFirst(nullptr, &r), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(mibRecordGetLength(records[0]), 0u);
  mibStaTblFree(t);
}

TEST_F(MibRecordTest, FieldAccessorTables) {
  MibFieldAccessor* acc = nullptr;
  ASSERT_EQ(mibFldAccessorConstruct(&acc), NDIS_STATUS_SUCCESS);
  // The very first entry is the end marker, so the list is empty and the marker's own constructor
  // and destructor must not be called.
  const MibFieldEntry none[] = {{-1, LogConstruct, LogDestruct}};
  ASSERT_EQ(mibFldAccessorInitialize(acc, none), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(acc->count, 0u);
  UCHAR record[64];
  gFieldLog = {};
  mibFldAccessorCallAllFldConstr(acc, record, nullptr);
  mibFldAccessorCallAllFldDestr(acc, record, nullptr);
  EXPECT_EQ(gFieldLog.constructed + gFieldLog.destructed, 0);
  void* field = record;
  // Even field 0 is out of range when there are no fields, and the failing call sets the output to
  // null.
  EXPECT_EQ(mibFldAccessorGetFld(acc, record, 0, &field), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(field, nullptr);

  static MibFieldEntry many[300];
  for (int i = 0; i < 300; ++i) many[i] = {i, nullptr, nullptr};
  // No end marker within the 300 entries: the list is refused and the count stays 0. With the
  // marker at position 255 the same accessor can be initialized after all and holds 255 fields.
  EXPECT_EQ(mibFldAccessorInitialize(acc, many), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(acc->count, 0u);
  many[255].offset = -1;
  ASSERT_EQ(mibFldAccessorInitialize(acc, many), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(acc->count, 255u);
  // Each entry's offset equals its number, so field 40 must lie 40 bytes into the record.
  ASSERT_EQ(mibFldAccessorGetFld(acc, record, 40, &field), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(field, record + 40);
  mibFldAccessorFree(acc);
}

// ---- Table locks ---------------------------------------------------------------------

class MibLockTest : public MibTest {
 protected:
  void SetUp() override {
    MibTest::SetUp();
    upper_ = Build("HMAC MIB", false);
    lower_ = Build("MMAC MIB", true);
  }
  void TearDown() override {
    mibFree(upper_);
    mibFree(lower_);
    MibTest::TearDown();
  }
  // The two shapes share station and variable-length tables; the channel table exists only in the
  // lower MIB, the BSS and key tables only in the upper. EXPECT is used because a fatal ASSERT
  // returns without a value, which a function returning a pointer cannot do.
  static Mib* Build(const char* name, bool channel) {
    MibDescriptor d{};
    std::strcpy(d.name, name);
    d.varLenOrdinals = 4;
    d.bssRecordSize = channel ? 0 : 64;
    d.stationRecordSize = 64;
    d.keyRecordSize = channel ? 0 : 136;
    d.channelTableWanted = channel ? 1 : 0;
    Mib* mib = mibConstruct();
    EXPECT_EQ(mibInitialize(mib, &d), NDIS_STATUS_SUCCESS);
    return mib;
  }
  static bool Held(const MibTableLocker* l) { return l->lock.locked.load() != 0; }
  Mib* upper_ = nullptr;
  Mib* lower_ = nullptr;
};

TEST_F(MibLockTest, RequestTakesEveryNamedLockerIncludingTheKeyTable) {
  MibSpinLockRecord own{};
  KeInitializeSpinLock(&own.lock);
  // The members follow the locking order: own lock, BSS, station, key, variable-length, channel. A
  // null entry is skipped.
  MibLockRequest req{&own, upper_->bssTable, upper_->staTable, upper_->keyTable, upper_->varLenTable, nullptr};
  ASSERT_EQ(imibAquireTblLock(upper_, &req, 1, __func__), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
  EXPECT_TRUE(own.lock.locked.load() != 0);
  EXPECT_TRUE(Held(upper_->bssTable->locker));
  EXPECT_TRUE(Held(upper_->staTable->locker));
  EXPECT_TRUE(Held(upper_->keyTable->locker));
  EXPECT_TRUE(Held(upper_->varLenTable->locker));
  // Lockers of the other MAC half's MIB may be taken meanwhile.
  MibLockRequest lowerReq{nullptr, nullptr, lower_->staTable, nullptr, nullptr, lower_->chTable};
  // Station comes before variable-length in the order, yet the upper variable-length locker is
  // already held here. This is allowed because the station locker belongs to the other MIB.
  ASSERT_EQ(imibAquireTblLock(lower_, &lowerReq), NDIS_STATUS_SUCCESS);
  imibReleaseTblLock(lower_, &lowerReq);
  ASSERT_EQ(imibReleaseTblLock(upper_, &req, 1, __func__), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
  EXPECT_FALSE(Held(upper_->keyTable->locker));
  EXPECT_FALSE(own.lock.locked.load() != 0);

  EXPECT_EQ(imibAquireTblLock(nullptr, &req), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(imibAquireTblLock(upper_, nullptr), STATUS_UNSUCCESSFUL);
}

TEST_F(MibLockTest, IrqlIsRestoredByEachLockerInTurn) {
  // The outer locker raises the level from passive to dispatch. The request nested inside finds
  // dispatch, saves it and restores it, so only leaving the outer locker brings the level back to
  // passive.
  mibTblLockerEnterWrite(lower_->staTable->locker);
  EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
  MibLockRequest req{nullptr, nullptr, nullptr, nullptr, lower_->varLenTable, lower_->chTable};
  imibAquireTblLock(lower_, &req);
  imibReleaseTblLock(lower_, &req);
  EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
  mibTblLockerLeaveWrite(lower_->staTable->locker);
  EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);

  // BSS before channel: the BSS locker saves the passive level, the channel locker the
  // dispatch level; releasing the channel locker first ends at the passive level.
  MibLockRequest pair{nullptr, upper_->bssTable, nullptr, nullptr, nullptr, lower_->chTable};
  // The channel table belongs to the lower MIB although the upper one is passed: the table
  // pointers in the request select the lockers.
  ASSERT_EQ(imibAquireTblLock(upper_, &pair), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(upper_->bssTable->locker->savedIrql, PASSIVE_LEVEL);
  EXPECT_EQ(lower_->chTable->locker->savedIrql, DISPATCH_LEVEL);
  imibReleaseTblLock(upper_, &pair);
  EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
  EXPECT_FALSE(Held(upper_->bssTable->locker));
  EXPECT_FALSE(Held(lower_->chTable->locker));
}

#if !defined(NDEBUG)
// Each case breaks the order own lock, BSS, station, key, variable-length, channel within one MIB.
// EXPECT_DEATH runs the case in a separate process, so the lockers it takes are not held in the
// fixture and the next case starts with none.
TEST_F(MibLockTest, LockerTakenOutOfOrderIsFatal) {
  struct Case {
    const char* what;
    void (*run)(Mib* upper, Mib* lower);
  } cases[] = {
      {"channel then station", [](Mib*, Mib* lower) {
         mibTblLockerEnterWrite(lower->chTable->locker);
         MibLockRequest r{nullptr, nullptr, lower->staTable, nullptr, nullptr, nullptr};
         imibAquireTblLock(lower, &r);
       }},
      {"key then station", [](Mib* upper, Mib*) {
         // Uses the lockers directly, without a request, to show that the order is checked when a
         // locker is entered and not only in imibAquireTblLock.
         mibTblLockerEnterWrite(upper->keyTable->locker);
         mibTblLockerEnterWrite(upper->staTable->locker);
       }},
      {"variable-length then key", [](Mib* upper, Mib*) {
         // The order also holds across two separate requests, not just inside one.
         MibLockRequest r{nullptr, nullptr, nullptr, nullptr, upper->varLenTable, nullptr};
         imibAquireTblLock(upper, &r);
         MibLockRequest k{nullptr, nullptr, nullptr, upper->keyTable, nullptr, nullptr};
         imibAquireTblLock(upper, &k);
       }},
      {"own lock after a table locker", [](Mib* upper, Mib*) {
         static MibSpinLockRecord own{};
         // The caller's own lock comes first of all, so holding even the earliest table locker,
         // the BSS one, is already too much.
         mibTblLockerEnterWrite(upper->bssTable->locker);
         MibLockRequest r{&own, nullptr, nullptr, nullptr, nullptr, nullptr};
         imibAquireTblLock(upper, &r);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_DEATH(c.run(upper_, lower_), "taken while holding");
  }
}
#endif

}  // namespace
