// The receive service's lists in the NDIS 6 build: NET_BUFFER_LISTs with one NET_BUFFER and
// one MDL over a frame or a subframe's block, made from the service's pool and kept for
// reuse when they come back.
#include <cstring>
#include <type_traits>
#include <utility>

#include "platform/ndis/nbl.h"
#include "win_driver/framework/memory.h"
#include "win_driver/framework/trace.h"
#include "win_driver/framework/util_mpdl.h"
#include "win_driver/upper_mac/core/hrx_internal.h"

namespace {

// Lends NET_BUFFER_LISTs for received data and takes them back for reuse, so that a frame or
// subframe seldom costs a pool allocation. hrxTakeList looks in the single lock-free slot hotList,
// then in the spare chain, then in the pool, and hrxDescribeList points a reused list at its new
// data. hrxGiveList is the way back: a subframe's list may be kept together with its block on
// spareBlocks, any other list alone. Both chains and their counts are guarded by spareLock, and
// freeSpareLists empties all of it before the pool goes.
void freeList(NET_BUFFER_LIST* nbl) {
  if (NET_BUFFER* nb = NET_BUFFER_LIST_FIRST_NB(nbl))
    if (MDL* mdl = NET_BUFFER_FIRST_MDL(nb)) NdisFreeMdl(mdl);
  NdisFreeNetBufferList(nbl);
}

// The block's address is stored nowhere but in the MDL, so a subframe's list must be described
// with data at the block's very start; an offset would later free or reuse a wrong address.
PVOID blockOf(NET_BUFFER_LIST* nbl) { return MmGetMdlVirtualAddress(NET_BUFFER_FIRST_MDL(NET_BUFFER_LIST_FIRST_NB(nbl))); }

}  // namespace

void freeSpareLists(HrxService* s) {
  KIRQL irql;
  KeAcquireSpinLock(&s->spareLock, &irql);
  // Both chains are detached whole under the lock and freed after its release.
  NET_BUFFER_LIST* nbl = s->spare;
  NET_BUFFER_LIST* withBlocks = s->spareBlocks;
  s->spare = nullptr;
  s->spareCount = 0;
  s->spareBlocks = nullptr;
  s->spareBlockCount = 0;
  KeReleaseSpinLock(&s->spareLock, irql);
  if (auto* hot = static_cast<NET_BUFFER_LIST*>(InterlockedExchangePointer(&s->hotList, nullptr))) freeList(hot);
  while (nbl) {
    NET_BUFFER_LIST* next = NET_BUFFER_LIST_NEXT_NBL(nbl);
    freeList(nbl);
    nbl = next;
  }
  while (withBlocks) {
    NET_BUFFER_LIST* next = NET_BUFFER_LIST_NEXT_NBL(withBlocks);
    // The block goes first, since its address is read from the MDL that freeList frees.
    OsFreeFixedBlock(blockOf(withBlocks));
    freeList(withBlocks);
    withBlocks = next;
  }
}

NET_BUFFER_LIST* hrxTakeList(HrxService* s, UCHAR* data, ULONG length) {
  auto* nbl = static_cast<NET_BUFFER_LIST*>(InterlockedExchangePointer(&s->hotList, nullptr));
  if (!nbl) {
    KIRQL irql;
    KeAcquireSpinLock(&s->spareLock, &irql);
    nbl = s->spare;
    if (nbl) {
      s->spare = NET_BUFFER_LIST_NEXT_NBL(nbl);
      s->spareCount--;
    }
    KeReleaseSpinLock(&s->spareLock, irql);
  }
  if (!nbl) {
    // Nothing was kept, so a new list is made. It is already described by this MDL and length and
    // skips hrxDescribeList.
    MDL* mdl = NdisAllocateMdl(s->ndisHandle, data, length);
    if (!mdl) {
      BREADCRUMB();
      return nullptr;
    }
    if (mpdlAllocatePacket(&nbl, s->nblPool, mdl, length) != NDIS_STATUS_SUCCESS || !nbl) {
      BREADCRUMB();
      // No list owns the MDL yet, so it is freed here.
      NdisFreeMdl(mdl);
      return nullptr;
    }
    return nbl;
  }
  hrxDescribeList(nbl, data, length);
  return nbl;
}

// Returns a block, with *list set to the kept list that still describes it, or null when the block
// is newly allocated and needs a list of its own.
UCHAR* hrxTakeBlock(HrxService* s, NET_BUFFER_LIST** list) {
  KIRQL irql;
  KeAcquireSpinLock(&s->spareLock, &irql);
  NET_BUFFER_LIST* nbl = s->spareBlocks;
  if (nbl) {
    s->spareBlocks = NET_BUFFER_LIST_NEXT_NBL(nbl);
    s->spareBlockCount--;
  }
  KeReleaseSpinLock(&s->spareLock, irql);
  *list = nbl;
  if (nbl) return static_cast<UCHAR*>(blockOf(nbl));
  return static_cast<UCHAR*>(OsAllocateFixedBlock(kHrxBlockBytes));
}

namespace {

// Zeroes a record whole with straight 16-byte stores, where the compiler's memset of these
// sizes is a string store: a slow start and one step per 8 bytes.
template <typename T, size_t... I>
void zeroBy16(T* record, std::index_sequence<I...>) {
  using Block = unsigned long long __attribute__((vector_size(16)));
  auto* bytes = reinterpret_cast<unsigned char*>(record);
  const Block zero{};
  (std::memcpy(bytes + I * 16, &zero, 16), ...);
  // With a size that is a multiple of 8, at most 8 bytes remain: 184 bytes take 11 stores up to
  // byte 176, then the tail covers 176 to 183.
  if constexpr (sizeof(T) % 16 != 0) {
    const unsigned long long tail = 0;
    std::memcpy(bytes + sizeof(T) - 8, &tail, 8);
  }
}

template <typename T>
void zeroWhole(T* record) {
  static_assert(sizeof(T) % 8 == 0 && std::is_trivially_copyable_v<T>);
  zeroBy16(record, std::make_index_sequence<sizeof(T) / 16>{});
}

}  // namespace

void hrxDescribeList(NET_BUFFER_LIST* nbl, UCHAR* data, ULONG length) {
  // The list, its buffer and its MDL as the pool and NdisAllocateMdl hand them out.
  NET_BUFFER* nb = NET_BUFFER_LIST_FIRST_NB(nbl);
  MDL* mdl = NET_BUFFER_FIRST_MDL(nb);
  // Saved across the zeroing, because hrxGiveList knows the service's own lists by this handle.
  const NDIS_HANDLE pool = nbl->NdisPoolHandle;
  zeroWhole(nbl);
  nbl->NdisPoolHandle = pool;
  nbl->FirstNetBuffer = nb;
  zeroWhole(nb);
  nb->NdisPoolHandle = pool;
  nb->MdlChain = mdl;
  nb->CurrentMdl = mdl;
  nb->DataLength = length;
  const auto va = reinterpret_cast<uintptr_t>(data);
  mdl->Next = nullptr;
  // An MDL holds the page and the offset in it: data at 0x5A40 gives StartVa 0x5000 and ByteOffset
  // 0xA40.
  mdl->StartVa = reinterpret_cast<PVOID>(va & ~uintptr_t{4095});
  mdl->ByteOffset = static_cast<ULONG>(va & 4095);
  mdl->ByteCount = length;
  mdl->MappedSystemVa = data;
}

void hrxGiveList(HrxService* s, NET_BUFFER_LIST* nbl, bool subframe) {
  if (!nbl) return;
  NET_BUFFER* nb = NET_BUFFER_LIST_FIRST_NB(nbl);
  MDL* mdl = nb ? NET_BUFFER_FIRST_MDL(nb) : nullptr;
  // Only a list this service made: one buffer over one MDL.
  const bool own = nbl->NdisPoolHandle == s->nblPool && mdl && !mdl->Next && !nb->Next;
  if (subframe) {
    PVOID block = mdl ? MmGetMdlVirtualAddress(mdl) : nullptr;
    if (!block) {
      BREADCRUMB();
    } else {
      if (own) {
        KIRQL irql;
        KeAcquireSpinLock(&s->spareLock, &irql);
        const bool kept = s->spareBlockCount < kHrxSpareBlocks;
        if (kept) {
          NET_BUFFER_LIST_NEXT_NBL(nbl) = s->spareBlocks;
          s->spareBlocks = nbl;
          s->spareBlockCount++;
        }
        KeReleaseSpinLock(&s->spareLock, irql);
        if (kept) return;
      }
      // Not kept, so the block is freed and the bare list goes on to the places below.
      OsFreeFixedBlock(block);
    }
  }
  if (own) {
    // A null result means the slot was empty and now holds the list; otherwise the spare chain is
    // tried, up to kHrxSpareLists.
    if (!InterlockedCompareExchangePointer(&s->hotList, nbl, nullptr)) return;
    KIRQL irql;
    KeAcquireSpinLock(&s->spareLock, &irql);
    const bool kept = s->spareCount < kHrxSpareLists;
    if (kept) {
      NET_BUFFER_LIST_NEXT_NBL(nbl) = s->spare;
      s->spare = nbl;
      s->spareCount++;
    }
    KeReleaseSpinLock(&s->spareLock, irql);
    if (kept) return;
  }
  freeList(nbl);
}
