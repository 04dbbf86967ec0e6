/*
 * Tests the driver's fixed-size block lists, packet queue, ring index, block caches and event
 * copies against a simulated pool that can be told to fail. The fixture ends each test by deleting
 * the lists and requiring zero outstanding pool bytes, so a leak fails the test that caused it. A
 * typical test sets up a list or cache, takes and returns blocks, then reads list depths, pool
 * totals and breadcrumb counts to learn which allocator served them. Where a test makes the pool
 * refuse without end, it clears the fault before expecting normal service again.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "win_driver/framework/block_cache.h"
#include "win_driver/framework/flow.h"
#include "win_driver/framework/framework_internal.h"
#include "win_driver/framework/memory.h"
#include "win_driver/framework/trace.h"

namespace {

constexpr ULONG kTagA = PoolTag("VokA");
constexpr ULONG kTagX = PoolTag("VokX");

class MemoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sched::Reset();
    platform::PoolClearFaults();
    dbgLogConstruct();
  }
  // The lists own their reserves and kept blocks, so the zero check means something only after
  // they are deleted and the log is released.
  void TearDown() override {
    platform::PoolClearFaults();
    OsDeleteAllLookasideLists();
    dbgLogRelease();
    EXPECT_EQ(platform::PoolOutstandingBytesAllTags(), 0u);
  }
};

// A list is found by its size, so the second call for 24 bytes changes nothing and does not even
// allocate a reserve under its own tag.
TEST_F(MemoryTest, FirstRequestForASizeFixesTagAndReserve) {
  OsInitLookasideList(24, kTagA, 32);
  OsInitLookasideList(24, kTagX, 5);
  LookasideEntry* e = OsLookasideForSize(24);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->list.Tag, kTagA);
  EXPECT_EQ(e->blockSize, 24u);
  EXPECT_EQ(e->list.Size, 24u + kLookasideBlockHeader);
  EXPECT_EQ(e->reserveCount, 32u);
  EXPECT_EQ(e->reserveTarget, 32u);
  EXPECT_EQ(ExQueryDepthSList(&e->reserve), 32u);
  EXPECT_EQ(platform::PoolOutstanding(kTagX).blocks, 0u);
  EXPECT_EQ(platform::PoolOutstanding(kTagA).blocks, 32u);
}

TEST_F(MemoryTest, SeventeenthSizeAndOversizeAreServedFromPool) {
  // Fills every slot with sizes 16, 24 and so on up to 16 + 8 * 15 = 136, so that 1000 becomes the
  // seventeenth size and finds no slot.
  for (ULONG i = 0; i < kMaxLookasideLists; i++) OsInitLookasideList(16 + 8 * i, kTagA, 0);
  OsInitLookasideList(1000, kTagA, 0);
  OsInitLookasideList(kMaxLookasideBlockSize + 1, kTagA, 0);
  EXPECT_EQ(OsLookasideForSize(1000), nullptr);
  EXPECT_EQ(OsLookasideForSize(kMaxLookasideBlockSize + 1), nullptr);
  EXPECT_NE(OsLookasideForSize(16 + 8 * 15), nullptr);

  // Other bytes may already be charged to the driver tag, so the test compares against a starting
  // total rather than zero.
  const uint64_t base = pool_outstanding(kTagDriver);
  void* p = OsAllocateFixedBlock(1000);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(pool_outstanding(kTagDriver) - base, 1000u + kLookasideBlockHeader);
  OsFreeFixedBlock(p);
  EXPECT_EQ(pool_outstanding(kTagDriver), base);
}

TEST_F(MemoryTest, ReserveCarriesThirtyTwoAllocationsWhenPoolIsExhausted) {
  OsInitLookasideList(8192, PoolTag("VokC"), 32);
  LookasideEntry* e = OsLookasideForSize(8192);
  ASSERT_NE(e, nullptr);
  platform::PoolFailAllocations(UINT64_MAX);
  std::vector<void*> blocks;
  for (int i = 0; i < 32; i++) {
    const ULONG64 before = dbgLogTotalBreadcrumbs();
    void* p = OsAllocateFixedBlock(8192);
    ASSERT_NE(p, nullptr) << i;
    // A block served from the reserve leaves two breadcrumbs and the refused 33rd request below
    // leaves three, so the log tells the two cases apart.
    EXPECT_EQ(dbgLogTotalBreadcrumbs() - before, 2u);
    blocks.push_back(p);
  }
  EXPECT_EQ(e->reserveCount, 0u);
  const ULONG64 before = dbgLogTotalBreadcrumbs();
  EXPECT_EQ(OsAllocateFixedBlock(8192), nullptr);
  EXPECT_EQ(dbgLogTotalBreadcrumbs() - before, 3u);
  platform::PoolClearFaults();

  // Frees refill the reserve before the list keeps anything.
  for (void* p : blocks) OsFreeFixedBlock(p);
  EXPECT_EQ(e->reserveCount, 32u);
  EXPECT_EQ(ExQueryDepthSList(&e->list.ListHead), 0u);
  // With the pool working again this block comes from the pool. Had it come from the reserve, the
  // count would drop to 31, the free would refill it to 32, and the list depth would stay 0
  // instead of becoming 1.
  void* p = OsAllocateFixedBlock(8192);
  ASSERT_NE(p, nullptr);
  OsFreeFixedBlock(p);
  EXPECT_EQ(e->reserveCount, 32u);
  EXPECT_EQ(ExQueryDepthSList(&e->list.ListHead), 1u);
}

TEST_F(MemoryTest, FailedReserveFillCreatesNoList) {
  platform::PoolFailAllocations(UINT64_MAX, kTagA);
  OsInitLookasideList(64, kTagA, 8);
  platform::PoolClearFaults();
  // A list whose reserve cannot be filled must not be half created: the lookup finds nothing and
  // no block of the tag stays allocated.
  EXPECT_EQ(OsLookasideForSize(64), nullptr);
  EXPECT_EQ(platform::PoolOutstanding(kTagA).blocks, 0u);
  EXPECT_TRUE(dbgLogHasBreadcrumb("prvMemInitializeLookasideEntry"));
  OsInitLookasideList(64, kTagA, 8);  // the slot stayed free
  EXPECT_NE(OsLookasideForSize(64), nullptr);
}

TEST_F(MemoryTest, BlockGoesBackToTheAllocatorThatServedIt) {
  const uint64_t base = pool_outstanding(kTagDriver);
  void* fromPool = OsAllocateFixedBlock(40);
  ASSERT_NE(fromPool, nullptr);
  OsInitLookasideList(40, PoolTag("VokB"), 0);  // a list appears while the block is out
  LookasideEntry* e = OsLookasideForSize(40);
  ASSERT_NE(e, nullptr);
  void* fromList = OsAllocateFixedBlock(40);
  // Its size alone would now lead to the new list. The block has to go back to the pool that
  // served it, so the driver total returns to base and the list stays empty.
  OsFreeFixedBlock(fromPool);
  EXPECT_EQ(pool_outstanding(kTagDriver), base);
  EXPECT_EQ(ExQueryDepthSList(&e->list.ListHead), 0u);
  OsFreeFixedBlock(fromList);
  EXPECT_EQ(ExQueryDepthSList(&e->list.ListHead), 1u);
}

// A block still out when the lists are deleted names its old slot in its header; once
// the slot serves another size, freeing the block must neither put it into that list
// (a 24-byte block handed out as a 4,096-byte one) nor lose it.
TEST_F(MemoryTest, BlockThatOutlivesItsListIsRefusedNotReused) {
  OsInitLookasideList(24, kTagA, 2);
  LookasideEntry* small = OsLookasideForSize(24);
  void* old = OsAllocateFixedBlock(24);
  ASSERT_NE(old, nullptr);
  // Deletion frees what the list holds but cannot reach the block that the caller still has, whose
  // header goes on naming the slot.
  OsDeleteAllLookasideLists();
  OsInitLookasideList(4096, kTagX, 0);
  LookasideEntry* large = OsLookasideForSize(4096);
  ASSERT_EQ(large, small);  // the same slot, another size

  const ULONG64 before = dbgLogTotalBreadcrumbs();
  OsFreeFixedBlock(old);
  EXPECT_EQ(dbgLogTotalBreadcrumbs() - before, 1u);
  EXPECT_TRUE(dbgLogHasBreadcrumb("prvMemFreeToLookasideEntry"));
  EXPECT_EQ(ExQueryDepthSList(&large->list.ListHead), 0u);
  EXPECT_EQ(platform::PoolOutstanding(kTagA).blocks, 0u);  // back to the pool it came from

  std::vector<void*> blocks;
  for (int i = 0; i < 4; i++) {
    void* p = OsAllocateFixedBlock(4096);
    ASSERT_NE(p, nullptr);
    EXPECT_NE(p, old);
    // Writing all 4096 bytes would overrun the block if a 24-byte one were handed out here.
    std::memset(p, 0xA5, 4096);
    blocks.push_back(p);
  }
  for (void* p : blocks) OsFreeFixedBlock(p);

  // A block freed to a list it did not come from is refused the same way.
  OsInitLookasideList(40, kTagA, 0);
  void* other = OsAllocateFixedBlock(40);
  ASSERT_NE(other, nullptr);
  prvMemFreeToLookasideEntry(large, other);
  // The depth of 4 comes from the four blocks freed above, all kept because this list has no
  // reserve to refill. The 40-byte block has joined neither this list nor its own.
  EXPECT_EQ(ExQueryDepthSList(&large->list.ListHead), 4u);
  EXPECT_EQ(ExQueryDepthSList(&OsLookasideForSize(40)->list.ListHead), 0u);
}

TEST_F(MemoryTest, PoolAllocationRetriesSevenTimes) {
  // One request makes up to seven attempts: after six failures the seventh succeeds, while seven
  // failures make the request return null.
  platform::PoolFailAllocations(6);
  void* p = OsAllocateMemory(10);
  ASSERT_NE(p, nullptr);
  OsFreeMemory(p);
  platform::PoolFailAllocations(7);
  EXPECT_EQ(OsAllocateMemory(10), nullptr);
  platform::PoolClearFaults();
  auto* z = static_cast<UCHAR*>(OsAllocateZeroedMemory(16));
  for (int i = 0; i < 16; i++) EXPECT_EQ(z[i], 0);
  OsFreeMemory(z);
}

// The links must stay the first member, because the queue points at them and Ids casts that
// pointer back to the whole packet.
struct Pkt {
  MacPacketLinks links;
  int id;
};

std::vector<int> Ids(PacketQueue* q) {
  std::vector<int> v;
  for (MacPacketLinks* l = q->first; l; l = l->next) v.push_back(reinterpret_cast<Pkt*>(l)->id);
  return v;
}

TEST_F(MemoryTest, PacketQueueMergeAndRemove) {
  OsInitLookasideList(32, PoolTag("VokH"), 32);
  PacketQueue *d, *s;
  ASSERT_EQ(packetQueueConstruct(&d), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(packetQueueConstruct(&s), NDIS_STATUS_SUCCESS);
  Pkt p[5] = {{{}, 1}, {{}, 2}, {{}, 3}, {{}, 4}, {{}, 5}};
  packetQueuePushBack(s, &p[0]);
  packetQueuePushBack(s, &p[1]);
  packetQueuePushBack(s, &p[2]);
  packetQueuePushBack(d, &p[3]);
  packetQueuePushBack(d, &p[4]);
  // The source's packets go in front in their own order, {1, 2, 3} before {4, 5}. The source is
  // left empty but usable.
  ASSERT_EQ(packetQueueMergeToFront(d, s), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Ids(d), (std::vector<int>{1, 2, 3, 4, 5}));
  EXPECT_EQ(d->count, 5);
  EXPECT_EQ(d->first->prev, nullptr);
  EXPECT_EQ(p[3].links.prev, &p[2].links);
  EXPECT_EQ(s->first, nullptr);
  EXPECT_EQ(s->last, nullptr);
  EXPECT_EQ(s->count, 0);

  // Removing a packet that is not in the queue is refused rather than corrupting it.
  Pkt stray{{}, 9};
  EXPECT_EQ(packetQueueRemove(d, &stray), NDIS_STATUS_FAILURE);
  EXPECT_EQ(d->count, 5);

  // A middle packet, the last and the first are removed in turn, since each case updates different
  // links: the ids become {1, 2, 4, 5}, then {1, 2, 4}, then {2, 4}.
  ASSERT_EQ(packetQueueRemove(d, &p[2]), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(packetQueueRemove(d, &p[4]), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(packetQueueRemove(d, &p[0]), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Ids(d), (std::vector<int>{2, 4}));
  EXPECT_EQ(d->last, &p[3].links);
  EXPECT_EQ(d->first->prev, nullptr);
  EXPECT_EQ(d->count, 2);

  // The only packet of a queue.
  packetQueuePushBack(s, &p[2]);
  ASSERT_EQ(packetQueueRemove(s, &p[2]), NDIS_STATUS_SUCCESS);
  // Both ends have to become null, or the next push would link to a packet that has left the
  // queue.
  EXPECT_EQ(s->first, nullptr);
  EXPECT_EQ(s->last, nullptr);
  EXPECT_EQ(s->count, 0);

  EXPECT_EQ(packetQueuePushBack(nullptr, &p[0]), NDIS_STATUS_FAILURE);
  EXPECT_EQ(packetQueuePushBack(d, nullptr), NDIS_STATUS_FAILURE);
  EXPECT_EQ(packetQueueMergeToFront(nullptr, s), NDIS_STATUS_FAILURE);
  EXPECT_TRUE(dbgLogHasBreadcrumb("packetQueueMergeToFront"));
  EXPECT_EQ(packetQueueRemove(nullptr, &p[0]), NDIS_STATUS_FAILURE);
  EXPECT_EQ(packetQueueConstruct(nullptr), NDIS_STATUS_FAILURE);
  EXPECT_EQ(packetQueueDestruct(nullptr), NDIS_STATUS_FAILURE);
  // Packets 2 and 4 are still queued here. They live on the stack, so the queue must not free
  // them.
  EXPECT_EQ(packetQueueDestruct(d), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(packetQueueDestruct(s), NDIS_STATUS_SUCCESS);
}

TEST_F(MemoryTest, RingIndexConstruct) {
  EXPECT_EQ(utilRingIndexConstruct(nullptr), WDRV_STATUS_BAD_ARGUMENT);
  RingIndex* r = nullptr;
  platform::PoolFailAllocations(7);
  EXPECT_EQ(utilRingIndexConstruct(&r), NDIS_STATUS_RESOURCES);
  platform::PoolClearFaults();
  ASSERT_EQ(utilRingIndexConstruct(&r), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(r->writeIndex | r->readIndex | r->count | r->size | r->lowWaterMark | r->highMark, 0u);
  OsFreeMemory(r);
}

// ---- Block caches ------------------------------------------------------------------------
// Caches are static records: the registry keeps them linked.
BlockCache g_testCache{64, 2};

TEST_F(MemoryTest, BlockCacheKeepsUpToItsBoundWhileArmedAndDrainsToThePool) {
  const uint64_t bytes = platform::PoolOutstandingBytesAllTags();
  const uint64_t blocks = platform::PoolOutstanding(PoolTag("Vok2")).blocks;
  // Disarmed: a pass-through.
  void* a = blockCacheAllocate(&g_testCache);
  ASSERT_NE(a, nullptr);
  blockCacheFree(&g_testCache, a);
  EXPECT_EQ(g_testCache.depth, 0u);
  EXPECT_EQ(platform::PoolOutstandingBytesAllTags(), bytes);

  blockCacheArmAll();
  void* b[3];
  // Three blocks are out at once and the cache keeps at most 2, so freeing them leaves a depth of
  // 2 and returns one to the pool.
  for (void*& p : b) p = blockCacheAllocate(&g_testCache);
  for (void* p : b) blockCacheFree(&g_testCache, p);
  EXPECT_EQ(g_testCache.depth, 2u);  // the third went back to the pool
  EXPECT_EQ(platform::PoolOutstanding(PoolTag("Vok2")).blocks, blocks + 2);

  // Kept blocks serve allocations with the pool refusing; an empty list then fails.
  platform::PoolFailAllocations(UINT64_MAX);
  const uint64_t allocations = platform::PoolAllocationCount();
  void* c = blockCacheAllocate(&g_testCache);
  void* d = blockCacheAllocate(&g_testCache);
  EXPECT_NE(c, nullptr);
  EXPECT_NE(d, nullptr);
  EXPECT_EQ(platform::PoolAllocationCount(), allocations);
  EXPECT_EQ(blockCacheAllocate(&g_testCache), nullptr);
  platform::PoolClearFaults();
  blockCacheFree(&g_testCache, c);

  // The drain empties the list and disarms: a block still out goes to the pool later.
  OsDeleteAllLookasideLists();
  EXPECT_EQ(g_testCache.depth, 0u);
  // The drain has disarmed the cache, so this block bypasses the list; if kept, its bytes would
  // still be outstanding below.
  blockCacheFree(&g_testCache, d);
  EXPECT_EQ(g_testCache.depth, 0u);
  EXPECT_EQ(platform::PoolOutstandingBytesAllTags(), bytes);
}

TEST_F(MemoryTest, EventCopiesKeepTheirDataAndReuseTheirBlocks) {
  blockCacheArmAll();
  // The two sizes straddle a limit: 80 data bytes fit in the event's own block, while 81 need a
  // second allocation.
  std::vector<UCHAR> small(80), large(81);
  for (size_t i = 0; i < large.size(); i++) large[i] = static_cast<UCHAR>(i + 1);
  std::memcpy(small.data(), large.data(), small.size());
  for (std::vector<UCHAR>* data : {&small, &large}) {
    MacEvent event{7, 1, data->data(), static_cast<ULONG>(data->size()), nullptr};
    // The first round may take blocks from the pool; the second reuses the event block that
    // evDestruct gave back to the cache.
    for (int round = 0; round < 2; round++) {
      const uint64_t allocations = platform::PoolAllocationCount();
      MacEvent* copy = nullptr;
      ASSERT_EQ(evCopyContruct(&copy, &event), NDIS_STATUS_SUCCESS);
      // Once warm, data that fits behind the event takes nothing from the pool.
      if (round == 1) {
        EXPECT_EQ(platform::PoolAllocationCount() - allocations, data == &small ? 0u : 1u);
      }
      EXPECT_EQ(copy->id, 7u);
      EXPECT_EQ(copy->flag, 1);
      ASSERT_EQ(copy->length, data->size());
      EXPECT_NE(copy->data, data->data());
      EXPECT_EQ(std::memcmp(copy->data, data->data(), data->size()), 0);
      evDestruct(copy);
    }
  }
  // The pool refusing: a kept block still copies small data; large data fails whole.
  platform::PoolFailAllocations(UINT64_MAX);
  MacEvent event{7, 0, large.data(), static_cast<ULONG>(large.size()), nullptr};
  MacEvent* copy = reinterpret_cast<MacEvent*>(1);
  EXPECT_EQ(evCopyContruct(&copy, &event), NDIS_STATUS_RESOURCES);
  EXPECT_EQ(copy, nullptr);
  event.length = 8;
  // This succeeds only because the failed large copy left the one kept event block on the list.
  ASSERT_EQ(evCopyContruct(&copy, &event), NDIS_STATUS_SUCCESS);
  MacEvent* second = nullptr;
  EXPECT_EQ(evCopyContruct(&second, &event), NDIS_STATUS_RESOURCES);  // the list is empty
  platform::PoolClearFaults();
  evDestruct(copy);
}

}  // namespace
