// Pool memory, the driver-wide lookaside lists with their emergency reserves, the
// allocator-tagged fixed blocks, packet queues and ring indexes.
#include "win_driver/framework/memory.h"

#include "win_driver/framework/block_cache.h"
#include "win_driver/framework/framework_internal.h"
#include "win_driver/framework/trace.h"

// ---- Pool memory ---------------------------------------------------------------------

PVOID OsAllocateMemoryWithTag(SIZE_T bytes, ULONG tag) {
  for (ULONG i = 0; i < kPoolTries; i++) {
    PVOID p = ExAllocatePoolWithTag(NonPagedPool, bytes, tag);
    if (p) return p;
  }
  return nullptr;
}

PVOID OsAllocateMemory(SIZE_T bytes) { return OsAllocateMemoryWithTag(bytes, kTagDriver); }

PVOID OsAllocateZeroedMemory(SIZE_T bytes) {
  PVOID p = OsAllocateMemory(bytes);
  if (p) RtlZeroMemory(p, bytes);
  return p;
}

void OsFreeMemory(PVOID p) {
  if (!p) {
    BREADCRUMB();
    return;
  }
  ExFreePool(p);
}

// ---- Lookaside registry --------------------------------------------------------------

namespace {

struct LookasideRegistry {
  LookasideEntry entries[kMaxLookasideLists];
  volatile LONG count;
  UCHAR sizeMap[kMaxLookasideBlockSize + 1];  // 0: no list; else slot + 1
  KSPIN_LOCK lock;
};

LookasideRegistry g_lookaside;

// While a block is handed out, its 16-byte header names the allocator that served it.
struct FixedBlockHeader {
  LookasideEntry* entry;  // none: pool memory
  ULONG magic;
  ULONG generation;  // the entry's generation when the block was handed out
};
static_assert(sizeof(FixedBlockHeader) == kLookasideBlockHeader);
constexpr ULONG kFixedBlockMagic = 0x4B4C4246;

UCHAR LoadSizeMap(ULONG size) { return __atomic_load_n(&g_lookaside.sizeMap[size], __ATOMIC_ACQUIRE); }

// The saved IRQL is stored only once the lock is held: a waiter must not overwrite the
// level that the holder restores.
void LockEntry(LookasideEntry* entry) {
  KIRQL old;
  KeAcquireSpinLock(&entry->lock, &old);
  entry->irql = old;
}
void UnlockEntry(LookasideEntry* entry) { KeReleaseSpinLock(&entry->lock, entry->irql); }

// The reserve's count changes under the entry's lock; a free reads it without.
void StoreReserveCount(LookasideEntry* entry, ULONG count) { __atomic_store_n(&entry->reserveCount, count, __ATOMIC_RELAXED); }

}  // namespace

NDIS_STATUS prvMemInitializeLookasideEntry(LookasideEntry* entry, ULONG blockSize, ULONG tag, ULONG reserveCount) {
  entry->blockSize = blockSize;
  KeInitializeSpinLock(&entry->lock);
  entry->irql = PASSIVE_LEVEL;
  InitializeSListHead(&entry->reserve);
  StoreReserveCount(entry, 0);
  entry->reserveTarget = 0;
  ExInitializeNPagedLookasideList(&entry->list, nullptr, nullptr, 0, SIZE_T(blockSize) + kLookasideBlockHeader, tag, 0);
  for (ULONG i = 0; i < reserveCount; i++) {
    PVOID block = nullptr;
    LockEntry(entry);
    for (ULONG t = 0; t < kPoolTries && !block; t++) block = ExAllocateFromNPagedLookasideList(&entry->list);
    UnlockEntry(entry);
    if (!block) {
      BREADCRUMB();
      BREADCRUMB();
      return NDIS_STATUS_RESOURCES;
    }
    InterlockedPushEntrySList(&entry->reserve, static_cast<PSLIST_ENTRY>(block));
    StoreReserveCount(entry, entry->reserveCount + 1);
  }
  entry->reserveTarget = reserveCount;
  return NDIS_STATUS_SUCCESS;
}

void prvMemDeleteLookasideEntry(LookasideEntry* entry) {
  // First, so that a block freed from now on is not pushed into the list being deleted.
  LockEntry(entry);
  __atomic_store_n(&entry->generation, entry->generation + 1, __ATOMIC_SEQ_CST);
  UnlockEntry(entry);
  // A free that read the old generation without the lock ends its push before the list
  // is emptied (the bump and the count are each other's store-then-load).
  while (__atomic_load_n(&entry->freesInFlight, __ATOMIC_SEQ_CST) != 0) {
  }
  for (PSLIST_ENTRY e = InterlockedPopEntrySList(&entry->reserve); e; e = InterlockedPopEntrySList(&entry->reserve))
    ExFreeToNPagedLookasideList(&entry->list, e);
  StoreReserveCount(entry, 0);
  ExDeleteNPagedLookasideList(&entry->list);
}

namespace {

// The list's first try, in line for OsAllocateFixedBlock. The list is safe from any
// processor by itself, so this try needs no lock: the entry's lock orders the other tries
// and the reserve. The generation read first is the one of the list the block comes from
// (a deletion bumps it before emptying the list).
inline PVOID TakeFromList(LookasideEntry* entry) {
  const ULONG generation = __atomic_load_n(&entry->generation, __ATOMIC_ACQUIRE);
  PVOID block = ExAllocateFromNPagedLookasideList(&entry->list);
  if (__builtin_expect(block == nullptr, 0)) return nullptr;
  auto* header = static_cast<FixedBlockHeader*>(block);
  header->entry = entry;
  header->magic = kFixedBlockMagic;
  header->generation = generation;
  return static_cast<UCHAR*>(block) + kLookasideBlockHeader;
}

// The other tries and the reserve, under the entry's lock.
__attribute__((noinline)) PVOID TakeAfterFirstTry(LookasideEntry* entry) {
  PVOID block = nullptr;
  LockEntry(entry);
  const ULONG generation = entry->generation;
  for (ULONG t = 1; t < kPoolTries && !block; t++) block = ExAllocateFromNPagedLookasideList(&entry->list);
  if (!block) {
    BREADCRUMB();
    block = InterlockedPopEntrySList(&entry->reserve);
    if (!block) {
      UnlockEntry(entry);
      BREADCRUMB();
      BREADCRUMB();
      return nullptr;
    }
    StoreReserveCount(entry, entry->reserveCount - 1);
    BREADCRUMB();
  }
  UnlockEntry(entry);
  auto* header = static_cast<FixedBlockHeader*>(block);
  header->entry = entry;
  header->magic = kFixedBlockMagic;
  header->generation = generation;
  return static_cast<UCHAR*>(block) + kLookasideBlockHeader;
}

// The free's common case without the lock: a block of this list's generation while the
// reserve is full. The count taken first holds off a deletion until the push is done; a
// free that races a take from the reserve may miss the refill, which the next free makes.
inline bool GiveBackToList(LookasideEntry* entry, FixedBlockHeader* header) {
  InterlockedIncrement(&entry->freesInFlight);
  if (__builtin_expect(header->entry == entry && header->generation == __atomic_load_n(&entry->generation, __ATOMIC_SEQ_CST) &&
                           __atomic_load_n(&entry->reserveCount, __ATOMIC_RELAXED) >= entry->reserveTarget,
                       1)) {
    ExFreeToNPagedLookasideList(&entry->list, header);
    InterlockedDecrement(&entry->freesInFlight);
    return true;
  }
  InterlockedDecrement(&entry->freesInFlight);
  return false;
}

}  // namespace

PVOID prvMemAllocFromLookasideEntry(LookasideEntry* entry) {
  if (PVOID p = TakeFromList(entry)) return p;
  return TakeAfterFirstTry(entry);
}

void prvMemFreeToLookasideEntry(LookasideEntry* entry, PVOID p) {
  PVOID block = static_cast<UCHAR*>(p) - kLookasideBlockHeader;
  auto* header = static_cast<FixedBlockHeader*>(block);
  header->magic = 0;
  if (GiveBackToList(entry, header)) return;
  LockEntry(entry);
  if (header->entry != entry || header->generation != entry->generation) {
    UnlockEntry(entry);
    // Every list block is a pool allocation of the list's default routine, so the pool
    // takes it back whatever became of its list.
    BREADCRUMB();
    ExFreePool(block);
    return;
  }
  if (entry->reserveCount < entry->reserveTarget) {
    InterlockedPushEntrySList(&entry->reserve, static_cast<PSLIST_ENTRY>(block));
    StoreReserveCount(entry, entry->reserveCount + 1);
    UnlockEntry(entry);
    BREADCRUMB();
    return;
  }
  ExFreeToNPagedLookasideList(&entry->list, block);
  UnlockEntry(entry);
}

void OsInitLookasideList(ULONG blockSize, ULONG tag, ULONG reserveCount) {
  if (ReadLongAcquire(&g_lookaside.count) >= static_cast<LONG>(kMaxLookasideLists)) {
    BREADCRUMB();
    return;
  }
  KIRQL irql;
  KeAcquireSpinLock(&g_lookaside.lock, &irql);
  if (blockSize <= kMaxLookasideBlockSize && LoadSizeMap(blockSize) != 0) {
    KeReleaseSpinLock(&g_lookaside.lock, irql);
    return;
  }
  LONG count = g_lookaside.count;
  if (blockSize > kMaxLookasideBlockSize || count >= static_cast<LONG>(kMaxLookasideLists)) {
    KeReleaseSpinLock(&g_lookaside.lock, irql);
    BREADCRUMB();
    return;
  }
  LookasideEntry* entry = &g_lookaside.entries[count];
  if (prvMemInitializeLookasideEntry(entry, blockSize, tag, reserveCount) != NDIS_STATUS_SUCCESS) {
    prvMemDeleteLookasideEntry(entry);
    KeReleaseSpinLock(&g_lookaside.lock, irql);
    BREADCRUMB();
    return;
  }
  WriteLongRelease(&g_lookaside.count, count + 1);
  __atomic_store_n(&g_lookaside.sizeMap[blockSize], static_cast<UCHAR>(count + 1), __ATOMIC_RELEASE);
  KeReleaseSpinLock(&g_lookaside.lock, irql);
}

void OsDeleteAllLookasideLists() {
  KIRQL irql;
  KeAcquireSpinLock(&g_lookaside.lock, &irql);
  LONG count = g_lookaside.count;
  for (ULONG s = 0; s <= kMaxLookasideBlockSize; s++) __atomic_store_n(&g_lookaside.sizeMap[s], 0, __ATOMIC_RELEASE);
  WriteLongRelease(&g_lookaside.count, 0);
  KeReleaseSpinLock(&g_lookaside.lock, irql);
  for (LONG i = 0; i < count; i++) prvMemDeleteLookasideEntry(&g_lookaside.entries[i]);
  blockCacheDrainAll();
}

LookasideEntry* OsLookasideForSize(ULONG blockSize) {
  if (blockSize > kMaxLookasideBlockSize) return nullptr;
  UCHAR slot = LoadSizeMap(blockSize);
  return slot ? &g_lookaside.entries[slot - 1] : nullptr;
}

// ---- Fixed blocks --------------------------------------------------------------------

PVOID OsAllocateFixedBlock(ULONG blockSize) {
  if (LookasideEntry* entry = OsLookasideForSize(blockSize)) return prvMemAllocFromLookasideEntry(entry);
  auto* header = static_cast<FixedBlockHeader*>(OsAllocateMemory(SIZE_T(blockSize) + kLookasideBlockHeader));
  if (!header) return nullptr;
  header->entry = nullptr;
  header->magic = kFixedBlockMagic;
  return header + 1;
}

void OsFreeFixedBlock(PVOID p) {
  if (!p) {
    BREADCRUMB();
    return;
  }
  auto* header = static_cast<FixedBlockHeader*>(p) - 1;
  if (header->magic != kFixedBlockMagic) {
    BREADCRUMB();
    sched::Fatal("OsFreeFixedBlock of %p, which is not a live fixed block", p);
  }
  if (LookasideEntry* entry = header->entry) {
    prvMemFreeToLookasideEntry(entry, p);
    return;
  }
  header->magic = 0;
  OsFreeMemory(header);
}

// ---- Packet queues -------------------------------------------------------------------

namespace {
constexpr ULONG kPacketQueueBlockSize = 32;
static_assert(sizeof(PacketQueue) <= kPacketQueueBlockSize);
}  // namespace

NDIS_STATUS packetQueueConstruct(PacketQueue** out) {
  if (!out) {
    BREADCRUMB();
    return NDIS_STATUS_FAILURE;
  }
  auto* q = static_cast<PacketQueue*>(OsAllocateFixedBlock(kPacketQueueBlockSize));
  if (!q) {
    BREADCRUMB();
    *out = nullptr;
    return NDIS_STATUS_RESOURCES;
  }
  RtlZeroMemory(q, sizeof(*q));
  *out = q;
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS packetQueueDestruct(PacketQueue* queue) {
  if (!queue) {
    BREADCRUMB();
    return NDIS_STATUS_FAILURE;
  }
  OsFreeFixedBlock(queue);
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS packetQueuePushBack(PacketQueue* queue, void* packet) {
  if (!queue || !packet) {
    BREADCRUMB();
    return NDIS_STATUS_FAILURE;
  }
  auto* p = static_cast<MacPacketLinks*>(packet);
  p->next = nullptr;
  p->prev = nullptr;
  if (!queue->first) {
    queue->first = p;
    queue->last = p;
    queue->count = 1;
    return NDIS_STATUS_SUCCESS;
  }
  queue->last->next = p;
  p->prev = queue->last;
  queue->last = p;
  queue->count++;
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS packetQueueMergeToFront(PacketQueue* destination, PacketQueue* source) {
  if (!destination || !source) {
    BREADCRUMB();
    return NDIS_STATUS_FAILURE;
  }
  if (!source->first) return NDIS_STATUS_SUCCESS;
  if (source->last->next) BREADCRUMB();
  if (!destination->first) {
    destination->first = source->first;
    destination->last = source->last;
    destination->count = source->count;
  } else {
    source->last->next = destination->first;
    destination->first->prev = source->last;
    destination->first = source->first;
    destination->count += source->count;
  }
  RtlZeroMemory(source, sizeof(*source));
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS packetQueueRemove(PacketQueue* queue, void* packet) {
  if (!queue || !packet) {
    BREADCRUMB();
    return NDIS_STATUS_FAILURE;
  }
  if (!queue->first) return NDIS_STATUS_SUCCESS;
  auto* p = static_cast<MacPacketLinks*>(packet);
  // A packet without a neighbour on one side must be that end of this queue; anything
  // else is a packet of another queue (or none), whose removal would corrupt both.
  if ((!p->prev && queue->first != p) || (!p->next && queue->last != p)) {
    BREADCRUMB();
    return NDIS_STATUS_FAILURE;
  }
  if (p->prev) p->prev->next = p->next;
  if (p->next) p->next->prev = p->prev;
  if (queue->first == p) queue->first = p->next;
  if (queue->last == p) queue->last = p->prev;
  p->next = nullptr;
  p->prev = nullptr;
  queue->count--;
  return NDIS_STATUS_SUCCESS;
}

// ---- Ring index ----------------------------------------------------------------------

NDIS_STATUS utilRingIndexConstruct(RingIndex** out) {
  if (!out) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  *out = static_cast<RingIndex*>(OsAllocateZeroedMemory(sizeof(RingIndex)));
  if (!*out) {
    BREADCRUMB();
    return NDIS_STATUS_RESOURCES;
  }
  return NDIS_STATUS_SUCCESS;
}
