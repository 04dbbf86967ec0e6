/*
 * Exercises the key table, which stores one record per MAC address and finds it through a hash
 * index with open probing. The tests fill the table to its limit of 32, delete from it, and check
 * that the remaining keys can still be found. One test computes addresses that collide on purpose,
 * first showing how a bare hash index with 57 slots runs out of reach and then that the table
 * itself takes them all. The others cover wiping on delete and the status returned for each
 * allocation that can fail during initialization.
 */
#include <vector>

#include "win_driver/framework/tests/mib_test_util.h"

namespace {

const MibFieldEntry kFields[] = {{0, nullptr, nullptr}, {8, nullptr, nullptr}, {-1, nullptr, nullptr}};

// Addresses whose hashes agree modulo 57 * 59 * 17 and whose probe step is 3: they share
// one probe sequence in a 57-slot and in a 59-slot table.
std::vector<MacAddress> SameProbeSequence(size_t count) {
  constexpr ULONG kModulus = 57 * 59 * 17;
  constexpr ULONG kTarget = 2;  // 2 mod 17: step 3
  std::vector<MacAddress> out;
  for (ULONG a5 = 0; a5 < 256 && out.size() < count; ++a5)
    for (ULONG a4 = 0; a4 < 256 && out.size() < count; ++a4)
      for (ULONG a3 = 0; a3 < 256 && out.size() < count; ++a3) {
        // The factors are 7 to the powers 3, 4 and 5, the weights hashKey gives to bytes 3, 4 and
        // 5; bytes 1 and 2 stay zero and add nothing.
        const ULONG rest = 343 * a3 + 2401 * a4 + 16807 * a5;
        // Solves for the first byte that brings the whole hash to 2 modulo 57,171. With the other
        // bytes zero, rest is 0 and a0 is 2, which is kept; with a3 = 1, rest is 343 and a0 would
        // be 56,830, which is no byte and is skipped. Adding kModulus first keeps the unsigned
        // subtraction from wrapping.
        const ULONG a0 = (kTarget + kModulus - rest % kModulus) % kModulus;
        if (a0 <= 255)
          out.push_back(MacAddress{static_cast<UCHAR>(a0), 0, 0, static_cast<UCHAR>(a3), static_cast<UCHAR>(a4),
                                   static_cast<UCHAR>(a5)});
      }
  return out;
}

class MibKeyTest : public MibTest {
 protected:
  void SetUp() override {
    MibTest::SetUp();
    t_ = mibKeyTblConstruct();
    ASSERT_EQ(mibKeyTblInitialize(t_, 136, "keyTbl HMAC MIB"), NDIS_STATUS_SUCCESS);
    MibFieldAccessor* acc = nullptr;
    mibFldAccessorConstruct(&acc);
    mibFldAccessorInitialize(acc, kFields);
    // From here on the test frees only the table and no longer touches the accessor itself.
    mibKeyTblSetFldAccesor(t_, acc);
  }
  void TearDown() override {
    mibKeyTblFree(t_);
    MibTest::TearDown();
  }
  void* Find(const MacAddress& m) {
    void* r = nullptr;
    mibKeyTblGet(t_, m.data(), &r);
    return r;
  }
  MibKeyTable* t_ = nullptr;
};

TEST_F(MibKeyTest, AddFindDelete) {
  EXPECT_EQ(t_->stride, 192u);
  UCHAR isNew = 0;
  void* first = nullptr;
  ASSERT_EQ(mibKeyTblAdd(t_, Mac(1).data(), &isNew, &first), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(isNew, 1);
  void* again = nullptr;
  ASSERT_EQ(mibKeyTblAdd(t_, Mac(1).data(), &isNew, &again), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(isNew, 0);
  EXPECT_EQ(again, first);
  ULONG index = 0;
  // This form of the add call reports the record's index instead of a new flag. Indexes start at
  // 1, so the second address gets 2.
  ASSERT_EQ(mibKeyTblAdd(t_, Mac(2).data(), &index, &again), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(index, 2u);
  EXPECT_EQ(again, Find(Mac(2)));
  void* field = nullptr;
  ASSERT_EQ(mibKeyTblGetFld(t_, 1, again, &field), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(static_cast<UCHAR*>(field) - static_cast<UCHAR*>(again), 8);

  // Together with the first two addresses this makes 32 records, the most the table holds; the
  // next one must be refused and must not become findable.
  for (UCHAR i = 3; i <= 32; ++i) ASSERT_EQ(mibKeyTblAdd(t_, Mac(i).data(), &isNew, &again), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(mibKeyTblAdd(t_, Mac(33).data(), &isNew, &again), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(Find(Mac(33)), nullptr);

  EXPECT_EQ(mibKeyTblDelete(t_, Mac(40).data()), STATUS_UNSUCCESSFUL);
  ASSERT_EQ(mibKeyTblDelete(t_, Mac(7).data()), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Find(Mac(7)), nullptr);
  // A lookup stops at the first empty slot, so a delete that merely emptied its slot could hide
  // keys placed further along the same probe sequence.
  for (UCHAR i = 1; i <= 32; ++i) {
    if (i == 7) continue;
    EXPECT_NE(Find(Mac(i)), nullptr) << int(i);
  }
  MibRecordIterator* it = nullptr;
  ASSERT_EQ(mibKeyTblGetAllRecords(t_, &it), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(CountIterator(it), 31);
}

TEST_F(MibKeyTest, EmptyTableHasNoIterator) {
  MibRecordIterator* it = reinterpret_cast<MibRecordIterator*>(1);
  EXPECT_EQ(mibKeyTblGetAllRecords(t_, &it), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(it, nullptr);
}

// In a 57-slot table these addresses would reach only 19 slots; every one must be added
// and found.
TEST_F(MibKeyTest, KeysSharingAProbeSequenceAreAllIndexed) {
  std::vector<MacAddress> keys = SameProbeSequence(32);
  ASSERT_EQ(keys.size(), 32u);

  UCHAR stored[32][6];
  // 34 is the probe limit, 57 the number of slots and 17 the divisor that yields the probe step.
  // Since 57 is 3 * 19, a step of 3 starting at slot 2 visits 2, 5, ... 56 and then 2 again: 19
  // slots. The limit of 34 is thus not what stops the inserts.
  HashParameters old{34, 57, 17, [](void* user, const void* key, ULONG length, ULONG index) -> ULONG {
                       return std::memcmp(static_cast<UCHAR(*)[6]>(user)[index], key, length) == 0 ? 1 : 0;
                     },
                     stored};
  HashIndex* hash = nullptr;
  ASSERT_EQ(hashConstructAndInit(&old, &hash), NDIS_STATUS_SUCCESS);
  int placed = 0;
  for (ULONG i = 0; i < 32; ++i) {
    std::memcpy(stored[i], keys[i].data(), 6);
    if (hashInsert(hash, keys[i].data(), 6, i) == NDIS_STATUS_SUCCESS) ++placed;
  }
  EXPECT_EQ(placed, 19);
  hashFree(hash);

  std::vector<void*> records;
  for (const MacAddress& k : keys) {
    UCHAR isNew = 0;
    void* r = nullptr;
    ASSERT_EQ(mibKeyTblAdd(t_, k.data(), &isNew, &r), NDIS_STATUS_SUCCESS);
    records.push_back(r);
  }
  for (size_t i = 0; i < keys.size(); ++i) EXPECT_EQ(Find(keys[i]), records[i]) << i;
  // The first key added holds the first slot of the shared sequence, so every other key's lookup
  // passes through it; this is the delete most likely to cut them off.
  ASSERT_EQ(mibKeyTblDelete(t_, keys[0].data()), NDIS_STATUS_SUCCESS);
  for (size_t i = 1; i < keys.size(); ++i) EXPECT_EQ(Find(keys[i]), records[i]) << i;
}

TEST_F(MibKeyTest, DeleteWipesTheKeyMaterial) {
  UCHAR isNew = 0;
  void* r = nullptr;
  ASSERT_EQ(mibKeyTblAdd(t_, Mac(1).data(), &isNew, &r), NDIS_STATUS_SUCCESS);
  // Fills the record up to its link area, which is the table's own bookkeeping and must not be
  // overwritten. The record can still be read after the delete because its memory belongs to the
  // table, and a length of zero marks it as deleted.
  std::memset(r, 0xA5, t_->stride - kMibRecordLinkSize);
  ASSERT_EQ(mibKeyTblDelete(t_, Mac(1).data()), NDIS_STATUS_SUCCESS);
  const UCHAR* body = static_cast<const UCHAR*>(r);
  for (ULONG i = 0; i < t_->stride - kMibRecordLinkSize; ++i) ASSERT_EQ(body[i], 0) << i;
  EXPECT_EQ(mibRecordGetLength(r), 0u);
}

TEST_F(MibKeyTest, InitializationFailures) {
  // The table is constructed before the fault is armed, so the numbers count only allocations made
  // by the initialization. Failing after 0, 1 or 5 gives STATUS_INSUFFICIENT_RESOURCES, after 2,
  // 3, 4 or 6 STATUS_UNSUCCESSFUL. In each case mibKeyTblFree must accept the half-built table.
  for (uint64_t after : {0u, 1u, 2u, 3u, 4u, 5u, 6u}) {
    MibKeyTable* t = mibKeyTblConstruct();
    platform::PoolFailAfter(after, kPoolTries);
    const NDIS_STATUS s = mibKeyTblInitialize(t, 136, "x");
    platform::PoolClearFaults();
    EXPECT_EQ(s, after < 2 ? STATUS_INSUFFICIENT_RESOURCES : after == 5 ? STATUS_INSUFFICIENT_RESOURCES
                                                                        : STATUS_UNSUCCESSFUL)
        << after;
    mibKeyTblFree(t);
  }
}

}  // namespace
