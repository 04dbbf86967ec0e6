/*
 * Tests a table of BSS records that are found by a key of band, BSSID and SSID, by partial key, by
 * channel or by type. The fixture builds a full-size table with a small field table whose
 * callbacks write to a shared log, and the tests add, find, mark and delete records through it.
 * They compare returned pointers, header contents, index use and callback counts to check that the
 * hash, the headers and the marks agree after each change. Several tests replace the fixture's
 * table with a tiny one so that indexes run out and are reused.
 */
#include <cstdint>
#include <string>
#include <vector>

#include "win_driver/framework/mib_bss_into.h"
#include "win_driver/framework/mib_internal.h"
#include "win_driver/framework/tests/mib_test_util.h"

namespace {

// Each row is a body offset with an optional constructor and destructor, and offset -1 ends the
// list. The five fields have indexes 0 to 4; three have constructors and one a destructor, so a
// new record adds 3 to the constructed count and a delete adds 1 to the destructed count.
const MibFieldEntry kFields[] = {
    {0, LogConstruct, LogDestruct}, {7424, nullptr, nullptr}, {7432, LogConstruct, nullptr},
    {7480, nullptr, nullptr},       {7488, LogConstruct, nullptr}, {-1, nullptr, nullptr},
};

class MibBssTest : public MibTest {
 protected:
  void SetUp() override {
    MibTest::SetUp();
    gFieldLog = {};
    table_ = Make(kMibBssMaxRecords);
  }
  // The test may have replaced the table, so whichever one table_ holds now is freed, before the
  // base fixture shuts down.
  void TearDown() override {
    mibBssTblFree(table_);
    MibTest::TearDown();
  }
  // Builds a table ready for records. The field accessor passes to the table, which frees it
  // later, so callers free only the table.
  static MibBssTable* Make(ULONG records) {
    MibBssTable* t = mibBssTblConstruct();
    EXPECT_EQ(mibBssTblInitialize(t, 7496, "BssTbl HMAC MIB", records), NDIS_STATUS_SUCCESS);
    MibFieldAccessor* acc = nullptr;
    mibFldAccessorConstruct(&acc);
    mibFldAccessorInitialize(acc, kFields);
    mibBssTblSetFldAccesor(t, acc);
    return t;
  }
  void* Add(const MibBssKey& k, ULONG channel = 1, ULONG type = 0, UCHAR* isNewOut = nullptr) {
    // The odd start value lets a caller see a flag that the add did not write.
    UCHAR isNew = 0xEE;
    void* r = nullptr;
    EXPECT_EQ(mibBssTblAdd(table_, &k, channel, 0, type, &isNew, &r), NDIS_STATUS_SUCCESS);
    if (isNewOut != nullptr) *isNewOut = isNew;
    return r;
  }
  // The status is dropped on purpose: r starts as null, so a failed lookup yields null.
  void* Find(const MibBssKey& k) {
    void* r = nullptr;
    mibBssTblGetByBssKey(table_, &k, nullptr, &r);
    return r;
  }
  // A key whose hash starts at the same slot as `k`.
  static std::vector<MibBssKey> Colliding(int count) {
    // Takes key 0 as the reference and tries other BSSIDs until enough of them hash to its start
    // slot. The result can be shorter than count when the search runs out, so the caller checks
    // the size.
    std::vector<MibBssKey> out;
    UCHAR key43[kMibBssKeyLength];
    mibBssTblFormKey(&(out.emplace_back(BssKey(0))), key43);
    const ULONG slot = hashKey(key43, kMibBssKeyLength) % kMibBssHashSize;
    for (int i = 1; out.size() < static_cast<size_t>(count) && i < 65536; ++i) {
      // The counter is spread over two BSSID bytes to keep the keys distinct: i = 300 gives 44 and
      // 1. That is why the search stops at 65536.
      MibBssKey k = BssKey(static_cast<UCHAR>(i), 0, "net", static_cast<UCHAR>(i >> 8));
      mibBssTblFormKey(&k, key43);
      if (hashKey(key43, kMibBssKeyLength) % kMibBssHashSize == slot) out.push_back(k);
    }
    return out;
  }
  MibBssTable* table_ = nullptr;
};

// The table owns its field table: replacing it frees the old one (the pool check).
TEST_F(MibBssTest, ReplacingTheFieldTableFreesTheOldOne) {
  MibFieldAccessor* acc = nullptr;
  ASSERT_EQ(mibFldAccessorConstruct(&acc), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(mibFldAccessorInitialize(acc, kFields), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(mibBssTblSetFldAccesor(table_, acc), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(mibBssTblSetFldAccesor(table_, acc), NDIS_STATUS_SUCCESS);  // the same one stays
  void* field = nullptr;
  // Reads a field through the table, which would touch freed memory if setting the same accessor
  // twice had released it.
  EXPECT_EQ(mibBssTblGetFld(table_, 2, Add(BssKey(1)), &field), NDIS_STATUS_SUCCESS);
}

TEST_F(MibBssTest, StorageAndStoredKeyLayout) {
  EXPECT_EQ(table_->stride, 7552u);
  EXPECT_GE(table_->storageBytes, size_t{kMibBssStorageMinimum});
  MibBssKey k = BssKey(9, 1, "home");
  void* r = Add(k, 36, kMibTypePanPort);
  MibBssEntryHeader* h = mibBssTblGetHeader(table_, r);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->valid, 7552u);
  EXPECT_EQ(mibRecordGetLength(r), 7552u);
  EXPECT_EQ(h->channel, 36u);
  EXPECT_EQ(h->type, kMibTypePanPort);
  // The stored key is packed: one band byte, six BSSID bytes, the SSID length as four bytes with
  // the lowest first, then the SSID. For "home" that makes 1 + 6 + 4 + 4 = 15 bytes.
  const UCHAR expect[15] = {1, 0x00, 0x1A, 0x2B, 0x3C, 0, 9, 4, 0, 0, 0, 'h', 'o', 'm', 'e'};
  EXPECT_EQ(std::memcmp(h->key, expect, sizeof(expect)), 0);
  // The hash runs over the whole key length, so the unused tail must be zero or equal keys would
  // land in different slots.
  for (ULONG i = 15; i < kMibBssKeyLength; ++i) EXPECT_EQ(h->key[i], 0);
  EXPECT_EQ(gFieldLog.constructed, 3);
  EXPECT_EQ(gFieldLog.lastInit, nullptr);
}

TEST_F(MibBssTest, KeyFormsAndRefresh) {
  // SSID length 0 and 40 both mean no SSID.
  MibBssKey none = BssKey(1, 0, "");
  MibBssKey tooLong = BssKey(1, 0, "");
  // A length above the 32 bytes of an SSID is treated as no SSID, so this key must find the record
  // added under the empty one although its SSID bytes differ.
  tooLong.ssidLength = 40;
  std::memset(tooLong.ssid, 'x', 32);
  void* r = Add(none);
  UCHAR isNew = 1;
  EXPECT_EQ(Add(tooLong, 11, 0, &isNew), r);
  EXPECT_EQ(isNew, 0);

  // Refreshing an existing key moves the channel, clears the flags, keeps the body.
  static_cast<UCHAR*>(r)[100] = 0x5A;
  mibBssTblGetHeader(table_, r)->flags = 7;
  const int constructed = gFieldLog.constructed;
  EXPECT_EQ(Add(none, 149, 1, &isNew), r);
  EXPECT_EQ(isNew, 0);
  ULONG flags = 99;
  void* found = nullptr;
  ASSERT_EQ(mibBssTblGetByBssKey(table_, &none, &flags, &found), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(flags, 0u);
  EXPECT_EQ(mibBssTblGetHeader(table_, r)->channel, 149u);
  // The refresh asked for type 1, but the type of an existing record does not change; only the
  // channel follows the new call.
  EXPECT_EQ(mibBssTblGetHeader(table_, r)->type, 0u);
  EXPECT_EQ(static_cast<UCHAR*>(r)[100], 0x5A);
  EXPECT_EQ(gFieldLog.constructed, constructed);

  // Same BSSID and band, different SSIDs: two records, both found by partial key.
  void* a = Add(BssKey(2, 0, "alpha"), 6);
  void* b = Add(BssKey(2, 0, "beta"), 11);
  EXPECT_NE(a, b);
  // The same BSSID on band 1 must stay out of the band 0 walk below, which expects two records.
  Add(BssKey(2, 1, "alpha"), 6);
  MibBssPartialKey pk{};
  std::memcpy(pk.bssid, BssKey(2).bssid, 6);
  pk.band = 0;
  MibRecordIterator* it = nullptr;
  ASSERT_EQ(mibBssTblGetByPartialKey(table_, &pk, &it), NDIS_STATUS_SUCCESS);
  void* walked[4];
  ASSERT_EQ(CountIterator(it, walked), 2);
  EXPECT_EQ(walked[0], a);
  EXPECT_EQ(walked[1], b);
  // The Ex form also compares the channel, so of alpha on 6 and beta on 11 only beta is left.
  pk.channel = 11;
  ASSERT_EQ(mibBssTblGetByPartialKeyEx(table_, &pk, &it), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(CountIterator(it, walked), 1);
  EXPECT_EQ(walked[0], b);
  pk.band = 2;
  EXPECT_EQ(mibBssTblGetByPartialKey(table_, &pk, &it), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(it, nullptr);

  // Two records are on channel 6, one on each band, and the band argument narrows them to one.
  ASSERT_EQ(mibBssTblGetByChannelAndBand(table_, 6, 1, 0, &it), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(CountIterator(it), 1);
  ASSERT_EQ(mibBssTblGetAllRecords(table_, 0, kMibAllTypes, &it), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(CountIterator(it), 4);
  EXPECT_EQ(mibBssTblGetAllRecords(table_, 0, kMibTypePanPort, &it), STATUS_UNSUCCESSFUL);
}

TEST_F(MibBssTest, CollidingKeysStayReachableAfterDelete) {
  std::vector<MibBssKey> keys = Colliding(3);
  ASSERT_EQ(keys.size(), 3u);
  void* r[3];
  for (int i = 0; i < 3; ++i) r[i] = Add(keys[i]);
  int argument = 0;
  // Removes the first key of the shared slot. The other two were placed after it, so a search must
  // go on past the gap instead of stopping there.
  ASSERT_EQ(mibBssTblDelete(table_, &keys[0], &argument), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(gFieldLog.destructed, 1);
  EXPECT_EQ(gFieldLog.lastArgument, &argument);
  EXPECT_EQ(Find(keys[0]), nullptr);
  EXPECT_EQ(Find(keys[1]), r[1]);
  EXPECT_EQ(Find(keys[2]), r[2]);
  // The body lies in the table's own storage, so it can still be read after the delete; a length
  // of 0 marks it as no longer valid.
  EXPECT_EQ(mibRecordGetLength(r[0]), 0u);
  EXPECT_EQ(mibBssTblDelete(table_, &keys[0], nullptr), STATUS_UNSUCCESSFUL);
  // By record.
  ASSERT_EQ(mibBssTblDelete(table_, r[1], nullptr), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Find(keys[2]), r[2]);
  EXPECT_EQ(mibBssTblDelete(table_, r[1], nullptr), STATUS_UNSUCCESSFUL);
}

// The BSSID lookup into a kept iterator finds what a walk of every header finds, in the same
// order, through adds (new and again on another channel), deletes by key and by record,
// deletes by type and records whose valid word was cleared, in a table small enough that
// freed indexes soon come back, out of order and under other BSSIDs. Two of the BSSIDs
// share one bucket of the index, each under several SSIDs, on both bands.
TEST_F(MibBssTest, BssidLookupFindsWhatTheWalkFinds) {
  mibBssTblFree(table_);
  table_ = Make(16);
  std::vector<MibBssKey> bssids;
  UCHAR first[7] = {0};
  for (int i = 0; bssids.size() < 2 && i < 65536; ++i) {
    MibBssKey k = BssKey(static_cast<UCHAR>(i), 0, "net", static_cast<UCHAR>(i >> 8));
    // Built like the start of a stored key, with a zero band byte in front of the six BSSID bytes.
    UCHAR key[7] = {0};
    std::memcpy(key + 1, k.bssid, 6);
    if (bssids.empty()) std::memcpy(first, key, 7);
    // The first BSSID is taken as it comes, and the next one is accepted only if it falls into the
    // same bucket.
    if (bssids.empty() || mibBssBssidBucket(key) == mibBssBssidBucket(first)) bssids.push_back(k);
  }
  ASSERT_EQ(bssids.size(), 2u);
  bssids.push_back(BssKey(0xA0));
  const char* ssids[] = {"a", "bb", "ccc", ""};
  const ULONG channels[] = {1, 6, 11};

  auto check = [&](const char* step) {
    // One iterator serves all 3 * 3 * 3 = 27 lookups of a check, so anything left over from an
    // earlier lookup would show up in a later one.
    MibRecordIterator kept{};
    for (const MibBssKey& b : bssids)
      for (ULONG band : {0u, 1u, 256u})
        for (ULONG channel : channels) {
          MibBssPartialKey pk{};
          std::memcpy(pk.bssid, b.bssid, 6);
          // Band 256 does not fit the key's single band byte. Cut to a byte it would become 0 and
          // match band 0 records, so both lookups have to treat it alike.
          pk.band = band;
          pk.channel = static_cast<USHORT>(channel);
          MibRecordIterator* walked = nullptr;
          const NDIS_STATUS expected = mibBssTblGetByPartialKeyEx(table_, &pk, &walked);
          ASSERT_EQ(mibBssTblGetByPartialKeyExInto(table_, &pk, &kept), expected) << step;
          std::vector<void*> a, k;
          void* r = nullptr;
          if (walked != nullptr) {
            for (NDIS_STATUS s = mibRecordIteratorMoveFirst(walked, &r); s == NDIS_STATUS_SUCCESS;
                 s = mibRecordIteratorMoveNext(walked, &r))
              a.push_back(r);
            mibRecordIteratorFree(walked);
          }
          // This runs even when the lookup found nothing: the kept iterator must then be empty and
          // not repeat its previous records.
          for (NDIS_STATUS s = mibRecordIteratorMoveFirst(&kept, &r); s == NDIS_STATUS_SUCCESS;
               s = mibRecordIteratorMoveNext(&kept, &r))
            k.push_back(r);
          ASSERT_EQ(k, a) << step << " band " << band << " channel " << channel;
        }
  };

  // A fixed seed makes every run take the same steps, so a failing step number can be reproduced.
  uint32_t seed = 12345;
  auto next = [&seed](uint32_t n) {
    seed = seed * 1103515245u + 12345u;
    // The low bits of such a generator repeat after short cycles, so the upper half is used.
    return (seed >> 16) % n;
  };
  // Maps 0 to 23 onto 3 BSSIDs, 4 SSIDs and 2 bands without overlap. For example, 17 gives BSSID
  // 2, SSID "bb" and band 1.
  auto key = [&](uint32_t pick) {
    MibBssKey k = bssids[pick % 3];
    const char* ssid = ssids[(pick / 3) % 4];
    k.band = (pick / 12) % 2;
    k.ssidLength = static_cast<ULONG>(std::strlen(ssid));
    std::memset(k.ssid, 0, sizeof(k.ssid));
    std::memcpy(k.ssid, ssid, k.ssidLength);
    return k;
  };
  check("empty");
  // Other BSSIDs around them.
  for (int i = 0; i < 4; ++i) Add(BssKey(static_cast<UCHAR>(i), 1, "other"), 6, i % 2);
  // Six of ten draws add a record. The 24 keys and the 4 other records exceed the 16 places, so
  // the table can fill up and its indexes get reused.
  for (int step = 0; step < 600; ++step) {
    const MibBssKey k = key(next(24));
    switch (next(10)) {
      case 0:
        mibBssTblDelete(table_, &k, nullptr);
        break;
      case 1:
        if (void* r = Find(k)) mibBssTblDelete(table_, r, nullptr);
        break;
      case 2:
        // The extra draw makes a mass delete happen in about 1 of 80 steps, which leaves the table
        // time to fill again.
        if (next(8) == 0) mibBssTblDeleteAllRecords(table_, next(2), nullptr);
        break;
      case 3:
        if (next(4) == 0)
          if (void* r = Find(k)) mibRecordDelete(r);
        break;
      default: {
        // A full table refuses the add.
        UCHAR isNew = 0;
        void* r = nullptr;
        mibBssTblAdd(table_, &k, channels[next(3)], 0, next(2), &isNew, &r);
      }
    }
    check(("step " + std::to_string(step)).c_str());
    // A fatal assertion inside the lambda returns only from the lambda, so the loop has to stop
    // itself.
    if (HasFatalFailure()) return;
  }
}

// The by-record forms take only bodies of the table's own slots, and read nothing in front
// of any other pointer (a heap block's start would be read out of bounds).
TEST_F(MibBssTest, ByRecordFormsRefuseOtherPointers) {
  UCHAR* r = static_cast<UCHAR*>(Add(BssKey(1)));
  std::vector<UCHAR> block(64);
  MibBssTable* other = Make(4);
  MibBssKey k = BssKey(1);
  UCHAR isNew;
  void* otherRecord = nullptr;
  ASSERT_EQ(mibBssTblAdd(other, &k, 1, 0, 0, &isNew, &otherRecord), NDIS_STATUS_SUCCESS);
  // Covers a pointer inside a body, the start of a slot instead of its body, a heap block and a
  // valid record of another table.
  void* const strangers[] = {r + 1, r - kMibRecordLinkSize, block.data(), otherRecord,
                             // the spare slot behind the last index
                             table_->storage + size_t{table_->stride} * kMibBssMaxRecords + kMibRecordLinkSize};
  for (void* p : strangers) {
    EXPECT_EQ(mibBssTblGetHeader(table_, p), nullptr) << p;
    EXPECT_EQ(mibBssTblSetCandidate(table_, p), STATUS_UNSUCCESSFUL) << p;
    EXPECT_EQ(mibBssTblDelete(table_, p, nullptr), STATUS_UNSUCCESSFUL) << p;
  }
  EXPECT_EQ(Find(BssKey(1)), r);
  mibBssTblFree(other);
}

// The hash indexes all 512 records; the 513th key is refused (no index is free) rather
// than becoming a record that cannot be found.
TEST_F(MibBssTest, AddIsRefusedWhenTheHashCannotIndexTheKey) {
  std::vector<MibBssKey> keys;
  for (int i = 0; i < 520; ++i) keys.push_back(BssKey(static_cast<UCHAR>(i), 0, "net", static_cast<UCHAR>(i >> 8)));
  for (int i = 0; i < 512; ++i) ASSERT_NE(Add(keys[i]), nullptr) << i;
  UCHAR isNew = 0xEE;
  void* r = reinterpret_cast<void*>(1);
  // Tries twice to show that a refused add uses up no index: 512 stay in use, and the caller's
  // flag is left as it was.
  for (int attempt = 0; attempt < 2; ++attempt) {
    EXPECT_EQ(mibBssTblAdd(table_, &keys[512], 1, 0, 0, &isNew, &r), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(isNew, 0xEE);
  }
  EXPECT_EQ(table_->freeIndexes->inUse, 512u);
  for (int i = 0; i < 512; ++i) EXPECT_NE(Find(keys[i]), nullptr) << i;
  MibRecordIterator* it = nullptr;
  ASSERT_EQ(mibBssTblGetAllRecords(table_, 0, kMibAllTypes, &it), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(CountIterator(it), 512);

  // Removing one record makes room for exactly the key that was refused before.
  ASSERT_EQ(mibBssTblDelete(table_, &keys[100], nullptr), NDIS_STATUS_SUCCESS);
  void* added = Add(keys[512]);
  EXPECT_EQ(Find(keys[512]), added);

  // With every index in use the add is refused too (a 16-record table).
  MibBssTable* small = Make(16);
  for (int i = 0; i < 16; ++i) ASSERT_EQ(mibBssTblAdd(small, &keys[i], 1, 0, 0, &isNew, &r), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(mibBssTblAdd(small, &keys[16], 1, 0, 0, &isNew, &r), STATUS_INSUFFICIENT_RESOURCES);
  mibBssTblFree(small);
}

TEST_F(MibBssTest, DeleteAllByType) {
  MibBssKey sta1 = BssKey(1), sta2 = BssKey(2), pan1 = BssKey(3), pan2 = BssKey(4);
  Add(sta1, 1, 0);
  Add(pan1, 1, 1);
  Add(sta2, 1, 0);
  Add(pan2, 1, 1);
  ASSERT_EQ(mibBssTblSetActive(table_, &sta1), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(mibBssTblSetCandidate(table_, &sta2), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(mibBssTblSetPanActive(table_, &pan1), NDIS_STATUS_SUCCESS);

  // Only the marks of the deleted type may go: the PAN mark is cleared, while the active and
  // candidate marks still point at station records.
  ASSERT_EQ(mibBssTblDeleteAllRecords(table_, kMibTypePanPort, nullptr), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(gFieldLog.destructed, 2);
  EXPECT_EQ(mibBssTblGetPanActive(table_), nullptr);
  EXPECT_EQ(mibBssTblGetActive(table_), Find(sta1));
  EXPECT_EQ(mibBssTblGetCandidate(table_), Find(sta2));
  EXPECT_NE(Find(sta1), nullptr);
  EXPECT_NE(Find(sta2), nullptr);
  EXPECT_EQ(Find(pan1), nullptr);

  ASSERT_EQ(mibBssTblDeleteAllRecords(table_, kMibTypeStationPort, nullptr), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(table_->active, nullptr);
  EXPECT_EQ(table_->candidate, nullptr);
  // An empty table reports the failure after clearing the marks.
  table_->panActive = &table_->headers[5];
  EXPECT_EQ(mibBssTblDeleteAllRecords(table_, kMibAllTypes, nullptr), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(table_->panActive, nullptr);
  EXPECT_EQ(table_->freeIndexes->inUse, 0u);
}

// Deleting by type allocates nothing: without pool memory it still deletes every record
// of the type and keeps every other one reachable by key.
TEST_F(MibBssTest, DeleteAllCompletesWithoutPoolMemory) {
  // Odd numbers get type 1 and even ones type 0, so 20 of the 40 records survive the delete.
  for (int i = 0; i < 40; ++i) Add(BssKey(static_cast<UCHAR>(i)), 1, i % 2);
  platform::PoolFailAllocations(UINT64_MAX);
  EXPECT_EQ(mibBssTblDeleteAllRecords(table_, kMibTypePanPort, nullptr), NDIS_STATUS_SUCCESS);
  platform::PoolClearFaults();
  for (int i = 0; i < 40; ++i) EXPECT_EQ(Find(BssKey(static_cast<UCHAR>(i))) != nullptr, i % 2 == 0) << i;
  EXPECT_EQ(table_->freeIndexes->inUse, 20u);
}

TEST_F(MibBssTest, Marks) {
  MibBssKey a = BssKey(1, 0, "a"), b = BssKey(2, 1, "bee");
  void* ra = Add(a);
  Add(b, 40);
  MibBssKey missing = BssKey(3);
  ASSERT_EQ(mibBssTblSetActive(table_, &a), NDIS_STATUS_SUCCESS);
  // A mark request for an unknown key fails and leaves the earlier mark in place.
  EXPECT_EQ(mibBssTblSetActive(table_, &missing), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(mibBssTblGetActive(table_), ra);
  EXPECT_TRUE(mibBssTblIsActiveKey(table_, &a));
  EXPECT_FALSE(mibBssTblIsActiveKey(table_, &b));

  ASSERT_EQ(mibBssTblSetActive(table_, &b), NDIS_STATUS_SUCCESS);
  MibBssKey out;
  // The fill pattern makes the whole-struct comparison fail if any byte, such as the SSID tail, is
  // left unwritten.
  std::memset(&out, 0xCC, sizeof(out));
  ASSERT_EQ(mibBssTblGetActiveKey(table_, &out), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(std::memcmp(&out, &b, sizeof(out)), 0);
  void* field = nullptr;
  ASSERT_EQ(mibBssTblGetActiveFld(table_, 2, &field), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(static_cast<UCHAR*>(field) - static_cast<UCHAR*>(Find(b)), 7432);
  // Field indexes end at 4. A bad index sets the output to null, whereas the call further down
  // without an active record leaves the output untouched.
  EXPECT_EQ(mibBssTblGetActiveFld(table_, 5, &field), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(field, nullptr);
  ASSERT_EQ(mibBssTblGetFieldByBssKey(table_, &a, 0, &field), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(field, ra);

  mibBssTblUnSetActive(table_);
  EXPECT_EQ(mibBssTblGetActiveKey(table_, &out), STATUS_UNSUCCESSFUL);
  field = reinterpret_cast<void*>(1);
  EXPECT_EQ(mibBssTblGetActiveFld(table_, 0, &field), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(field, reinterpret_cast<void*>(1));

  ASSERT_EQ(mibBssTblSetCandidate(table_, ra), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(mibBssTblGetCandidate(table_), ra);
  mibBssTblUnSetCandidate(table_);
  EXPECT_EQ(mibBssTblGetCandidate(table_), nullptr);
}

// The argument orders other layers call with reach the same records and fields.
TEST_F(MibBssTest, OtherCallingForms) {
  // These overloads differ in the order or number of their arguments, so each result is compared
  // with the records added here to catch values that reach the wrong parameter.
  MibBssKey a = BssKey(1), b = BssKey(2);
  UCHAR isNew = 0;
  void* ra = nullptr;
  ASSERT_EQ(mibBssTblAdd(table_, &a, 11, kMibTypePanPort, &isNew, &ra), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(isNew, 1);
  EXPECT_EQ(mibBssTblGetHeader(table_, ra)->type, kMibTypePanPort);
  EXPECT_EQ(mibBssTblGetHeader(table_, ra)->channel, 11u);
  void* rb = Add(b);

  void* found = nullptr;
  ULONG flags = 9;
  ASSERT_EQ(mibBssTblGetByBssKey(table_, &a, &found, &flags), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(found, ra);
  EXPECT_EQ(flags, 0u);
  ASSERT_EQ(mibBssTblGetByBssKey(table_, &b, &found), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(found, rb);

  void* field = nullptr;
  ASSERT_EQ(mibBssTblGetFieldByBssKey(table_, 2u, &a, &field), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(static_cast<UCHAR*>(field) - static_cast<UCHAR*>(ra), 7432);
  EXPECT_EQ(mibBssTblGetFieldByBssKey(table_, 5u, &a, &field), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(field, nullptr);

  MibRecordIterator* it = nullptr;
  ASSERT_EQ(mibBssTblGetAllRecords(table_, kMibTypePanPort, &it), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(CountIterator(it), 1);
  int flow = 0;
  ASSERT_EQ(mibBssTblGetAllRecords(table_, &flow, kMibAllTypes, &it), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(CountIterator(it), 2);
  ASSERT_EQ(mibBssTblGetAllRecords(table_, nullptr, kMibTypeStationPort, &it), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(CountIterator(it), 1);

  ASSERT_EQ(mibBssTblDelete(table_, &a), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Find(a), nullptr);
  ASSERT_EQ(mibBssTblDelete(table_, rb), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Find(b), nullptr);
  EXPECT_EQ(mibBssTblDeleteAllRecords(table_, kMibAllTypes), STATUS_UNSUCCESSFUL);
}

// Deleting a record clears its marks, so a record that later takes the freed index does
// not inherit them.
TEST_F(MibBssTest, DeleteClearsMarksOfTheFreedIndex) {
  mibBssTblFree(table_);
  table_ = Make(4);
  MibBssKey k[5] = {BssKey(1), BssKey(2), BssKey(3), BssKey(4), BssKey(5)};
  // Filling all four places means that the index freed below is the only one the fifth key can
  // get.
  for (int i = 0; i < 4; ++i) Add(k[i]);
  ASSERT_EQ(mibBssTblSetActive(table_, &k[2]), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(mibBssTblSetPanActive(table_, &k[2]), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(mibBssTblSetCandidate(table_, &k[2]), NDIS_STATUS_SUCCESS);
  // Headers are addressed by index, so the pointer difference gives the index of the record.
  const ULONG freed = static_cast<ULONG>(mibBssTblGetHeader(table_, Find(k[2])) - table_->headers);
  ASSERT_EQ(mibBssTblDelete(table_, &k[2], nullptr), NDIS_STATUS_SUCCESS);
  EXPECT_FALSE(mibBssTblIsActiveKey(table_, &k[2]));

  void* reused = Add(k[4]);
  EXPECT_EQ(static_cast<ULONG>(mibBssTblGetHeader(table_, reused) - table_->headers), freed);
  EXPECT_EQ(mibBssTblGetActive(table_), nullptr);
  EXPECT_EQ(mibBssTblGetPanActive(table_), nullptr);
  EXPECT_EQ(mibBssTblGetCandidate(table_), nullptr);
  EXPECT_FALSE(mibBssTblIsActiveKey(table_, &k[4]));
}

TEST_F(MibBssTest, InitializationFailures) {
  MibBssTable* t = mibBssTblConstruct();
  // Fails every attempt of one allocation, so initialization stops at its first request.
  platform::PoolFailAllocations(kPoolTries);
  EXPECT_EQ(mibBssTblInitialize(t, 7496, "x"), STATUS_INSUFFICIENT_RESOURCES);
  mibBssTblFree(t);
  // Lets 1 to 5 allocations through before failing, so initialization breaks off at a later point
  // each time. Freeing such a partly built table has to work as well.
  for (uint64_t after : {1u, 2u, 3u, 4u, 5u}) {
    t = mibBssTblConstruct();
    platform::PoolFailAfter(after, kPoolTries);
    EXPECT_NE(mibBssTblInitialize(t, 7496, "x"), NDIS_STATUS_SUCCESS) << after;
    platform::PoolClearFaults();
    mibBssTblFree(t);
  }
}

}  // namespace
