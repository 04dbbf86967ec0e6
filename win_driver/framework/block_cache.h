// Bounded free lists of one block size for records that hot roads take and return often
// (the timers' event copies, record iterators). The driver-wide lookaside lists stop at
// 16 sizes and 8,192 bytes; these keep their own, with the same life: armed with the
// driver's event managers, emptied with OsDeleteAllLookasideLists (the last adapter's
// halt), so the pool's leak check at unload sees every block.
#pragma once

#include "platform/kernel/kernel.h"
#include "win_driver/framework/status.h"

struct BlockCacheLink {
  BlockCacheLink* next;
};

// A block is plain pool memory (OsAllocateMemory: Vok2, 7 tries) of `blockSize` bytes,
// so whichever way it goes back (to the list or to the pool) it needs no header. The list
// keeps at most `bound` free blocks, and only while the caches are armed.
// Defined as a static record: `BlockCache cache{blockSize, bound};`.
struct BlockCache {
  ULONG blockSize;
  ULONG bound;
  KSPIN_LOCK lock{};
  BlockCacheLink* first = nullptr;
  ULONG depth = 0;       // free blocks held
  ULONG64 hits = 0;      // allocations served from the list
  ULONG64 misses = 0;    // allocations that went to the pool
  LONG registered = 0;   // linked into the caches' registry (never unlinked)
  BlockCache* nextRegistered = nullptr;
};

// blockCacheAllocate - a free block of the list, else one from the pool; none when the
// list is empty and the pool refuses. Not zeroed. Context: up to DISPATCH_LEVEL; takes the
// cache's spin lock.
PVOID blockCacheAllocate(BlockCache* cache);
// blockCacheFree - keep the block while the caches are armed and the list holds fewer than
// its bound, else give it back to the pool. Context: up to DISPATCH_LEVEL; takes the
// cache's spin lock (and the registry's, the first time a cache keeps a block).
void blockCacheFree(BlockCache* cache, PVOID block);
// blockCacheArmAll - let every cache keep freed blocks (emConstruct). Any IRQL.
void blockCacheArmAll();
// blockCacheDrainAll - disarm the caches and give every free block back to the pool;
// blocks still in use go to the pool when they are freed. Context: up to DISPATCH_LEVEL.
void blockCacheDrainAll();
