// Bounded free lists of one block size in front of the pool.
#include "win_driver/framework/block_cache.h"

#include "win_driver/framework/memory.h"
#include "win_driver/framework/trace.h"

namespace {

struct CacheRegistry {
  KSPIN_LOCK lock;
  BlockCache* first;
  LONG armed;
};
CacheRegistry g_caches{};

struct SpinHold {
  explicit SpinHold(KSPIN_LOCK* l) : lock(l) { KeAcquireSpinLock(lock, &irql); }
  ~SpinHold() { KeReleaseSpinLock(lock, irql); }
  KSPIN_LOCK* lock;
  KIRQL irql;
};

bool armed() { return __atomic_load_n(&g_caches.armed, __ATOMIC_SEQ_CST) != 0; }

// Caches are static records that are never unlinked: a walk may read the list without the
// lock once it has read its head.
void registerCache(BlockCache* cache) {
  if (__atomic_load_n(&cache->registered, __ATOMIC_ACQUIRE)) return;
  SpinHold hold(&g_caches.lock);
  if (cache->registered) return;
  cache->nextRegistered = g_caches.first;
  __atomic_store_n(&g_caches.first, cache, __ATOMIC_RELEASE);
  __atomic_store_n(&cache->registered, 1, __ATOMIC_RELEASE);
}

}  // namespace

PVOID blockCacheAllocate(BlockCache* cache) {
  if (!cache) {
    BREADCRUMB();
    return nullptr;
  }
  {
    SpinHold hold(&cache->lock);
    if (BlockCacheLink* block = cache->first) {
      cache->first = block->next;
      cache->depth--;
      cache->hits++;
      return block;
    }
    cache->misses++;
  }
  return OsAllocateMemory(cache->blockSize);
}

void blockCacheFree(BlockCache* cache, PVOID block) {
  if (!cache || !block) return BREADCRUMB();
  if (armed()) {
    registerCache(cache);
    SpinHold hold(&cache->lock);
    // Read again under the cache's lock: a drain clears the flag before it empties the
    // list under this lock, so no block is kept after it.
    if (armed() && cache->depth < cache->bound) {
      auto* link = static_cast<BlockCacheLink*>(block);
      link->next = cache->first;
      cache->first = link;
      cache->depth++;
      return;
    }
  }
  OsFreeMemory(block);
}

void blockCacheArmAll() { __atomic_store_n(&g_caches.armed, 1, __ATOMIC_SEQ_CST); }

void blockCacheDrainAll() {
  __atomic_store_n(&g_caches.armed, 0, __ATOMIC_SEQ_CST);
  for (BlockCache* cache = __atomic_load_n(&g_caches.first, __ATOMIC_ACQUIRE); cache; cache = cache->nextRegistered) {
    BlockCacheLink* list = nullptr;
    {
      SpinHold hold(&cache->lock);
      list = cache->first;
      cache->first = nullptr;
      cache->depth = 0;
    }
    while (list) {
      BlockCacheLink* next = list->next;
      OsFreeMemory(list);
      list = next;
    }
  }
}
