// NET_BUFFER_LIST pools, lists, NET_BUFFERs, MDLs and the NET_BUFFER copy.
#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "platform/ndis/contract.h"
#include "platform/ndis/host_meter.h"
#include "platform/ndis/nbl.h"

namespace {

using platform::ndis::NoteObject;
using platform::ndis::ObjectKind;
using platform::ndis::ReportViolation;

constexpr uint64_t kPoolMagic = 0x4E424C504F4F4C31ull;
constexpr uint64_t kBlockMagic = 0x4E424C424C4F4B31ull;

struct NblPool;

// One list of a pool, with its NET_BUFFER; the memory is pool memory of the pool's tag.
struct NblBlock {
  uint64_t magic;
  NblPool* pool;
  bool out;
  NET_BUFFER_LIST nbl;
  NET_BUFFER nb;
};

// The struct itself sits in memory of its own tag, so it is built with placement new and ended by
// an explicit destructor call. A list is either counted in `out` or waiting in `spare`; both
// change only under `m`.
struct NblPool {
  uint64_t magic;
  NDIS_HANDLE owner;
  ULONG tag;
  bool with_nb;
  bool freed;  // freed by its owner while lists were out: released with the last one
  std::mutex m;
  std::vector<NblBlock*> spare;
  int64_t out;
};

NblPool* PoolOf(NDIS_HANDLE h, const char* call) {
  auto* p = static_cast<NblPool*>(h);
  if (!p || p->magic != kPoolMagic) sched::Fatal("%s: %p is not a NET_BUFFER_LIST pool", call, h);
  return p;
}

// Steps back from the embedded list to its block. The pool handle is looked at before the block's
// magic, and null comes back for a null list, a list without a pool handle or a wrong magic, so
// the caller decides how to fail.
NblBlock* BlockOf(NET_BUFFER_LIST* nbl) {
  if (!nbl) return nullptr;
  auto* b = reinterpret_cast<NblBlock*>(reinterpret_cast<char*>(nbl) - offsetof(NblBlock, nbl));
  auto* pool = static_cast<NblPool*>(nbl->NdisPoolHandle);
  if (!pool || pool->magic != kPoolMagic || b->magic != kBlockMagic) return nullptr;
  return b;
}

// Call with no list out and `m` not held: the destructor takes the mutex with it. Only blocks in
// `spare` are freed here, so a list still out would be left behind without its pool.
void ReleasePool(NblPool* p) {
  for (NblBlock* b : p->spare) {
    b->magic = 0;
    ExFreePoolWithTag(b, p->tag);
  }
  // Copied first because the tag is a member of the object destroyed two lines below.
  const ULONG tag = p->tag;
  p->magic = 0;
  p->~NblPool();
  ExFreePoolWithTag(p, tag);
}

NET_BUFFER_LIST* Allocate(NDIS_HANDLE pool_handle, bool with_nb, const char* call) {
  platform::ndis::HostScope scope;
  platform::AssertIrqlAtMost(DISPATCH_LEVEL, call);
  NblPool* p = PoolOf(pool_handle, call);
  if (with_nb && !p->with_nb) {
    ReportViolation(p->owner, call, "the pool was made without NET_BUFFERs");
    return nullptr;
  }
  // A forced failure comes before a block is taken or counted, so there is nothing to undo.
  if (platform::ndis::ShouldFail(ObjectKind::Nbl)) return nullptr;
  NblBlock* b = nullptr;
  {
    // The lock covers just the pop; a new block is allocated outside it when no spare one is left.
    std::lock_guard<std::mutex> g(p->m);
    if (!p->spare.empty()) {
      b = p->spare.back();
      p->spare.pop_back();
    }
  }
  if (!b) {
    b = static_cast<NblBlock*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(NblBlock), p->tag));
    if (!b) return nullptr;
  }
  // A reused block still holds its last user's fields. Clearing it makes it equal to a new one,
  // but also wipes the magic, the pool pointer and both handles, which must be set again below.
  std::memset(b, 0, sizeof *b);
  b->magic = kBlockMagic;
  b->pool = p;
  b->out = true;
  b->nbl.NdisPoolHandle = p;
  b->nb.NdisPoolHandle = p;
  // The NET_BUFFER is part of the block either way; without `with_nb` it is just not linked, and
  // FirstNetBuffer stays null.
  if (with_nb) b->nbl.FirstNetBuffer = &b->nb;
  {
    // Counted only once the block exists, so the failure returns above leave `out` unchanged.
    std::lock_guard<std::mutex> g(p->m);
    p->out++;
  }
  NoteObject(ObjectKind::Nbl, p->owner, +1);
  return &b->nbl;
}

}  // namespace

NDIS_HANDLE NdisAllocateNetBufferListPool(NDIS_HANDLE handle, NET_BUFFER_LIST_POOL_PARAMETERS* params) {
  platform::AssertIrqlAtMost(DISPATCH_LEVEL, __func__);
  if (!params || params->Header.Type != NDIS_OBJECT_TYPE_DEFAULT ||
      params->Header.Revision != NET_BUFFER_LIST_POOL_PARAMETERS_REVISION_1 ||
      params->Header.Size < sizeof(NET_BUFFER_LIST_POOL_PARAMETERS)) {
    ReportViolation(handle, __func__, "pool parameters with a bad header");
    return nullptr;
  }
  if (platform::ndis::ShouldFail(ObjectKind::NblPool)) return nullptr;
  void* mem = ExAllocatePoolWithTag(NonPagedPool, sizeof(NblPool), params->PoolTag);
  if (!mem) return nullptr;
  // The mutex and the vector need a constructor call on the raw memory; the plain members get no
  // value from it and are set one by one.
  auto* p = new (mem) NblPool;
  p->magic = kPoolMagic;
  p->owner = handle;
  p->tag = params->PoolTag;
  p->with_nb = params->fAllocateNetBuffer;
  p->freed = false;
  p->out = 0;
  NoteObject(ObjectKind::NblPool, handle, +1);
  return p;
}

void NdisFreeNetBufferListPool(NDIS_HANDLE pool) {
  platform::AssertIrqlAtMost(DISPATCH_LEVEL, __func__);
  NblPool* p = PoolOf(pool, __func__);
  if (p->freed) sched::Fatal("%s: pool %p freed twice", __func__, pool);
  NoteObject(ObjectKind::NblPool, p->owner, -1);
  int64_t out;
  {
    // Reading the count and setting `freed` under one lock leaves the release to exactly one side.
    // With 2 lists out this call only reports; the later frees take the count to 1 and then 0, and
    // the second one releases the pool.
    std::lock_guard<std::mutex> g(p->m);
    out = p->out;
    p->freed = true;
  }
  if (out) {
    ReportViolation(p->owner, __func__, "pool %p freed with %lld NET_BUFFER_LISTs out", pool, (long long)out);
    return;  // released with its last list
  }
  ReleasePool(p);
}

NET_BUFFER_LIST* NdisAllocateNetBufferAndNetBufferList(NDIS_HANDLE pool, USHORT, USHORT, MDL* mdl_chain,
                                                       ULONG data_offset, SIZE_T data_length) {
  platform::ndis::HostScope scope;
  NET_BUFFER_LIST* nbl = Allocate(pool, true, __func__);
  if (!nbl) return nullptr;
  NET_BUFFER* nb = nbl->FirstNetBuffer;
  nb->MdlChain = mdl_chain;
  nb->DataOffset = data_offset;
  nb->DataLength = static_cast<ULONG>(data_length);
  // The current MDL is the one holding the data's first byte.
  MDL* m = mdl_chain;
  ULONG offset = data_offset;
  // For MDLs of 100 and 200 bytes and a data offset of 150, the first is passed and the second
  // becomes current at offset 50. An offset equal to ByteCount also moves on, but the last MDL is
  // kept even if the offset lies beyond it.
  while (m && offset >= m->ByteCount && m->Next) {
    offset -= m->ByteCount;
    m = m->Next;
  }
  nb->CurrentMdl = m;
  nb->CurrentMdlOffset = offset;
  return nbl;
}

NET_BUFFER_LIST* NdisAllocateNetBufferList(NDIS_HANDLE pool, USHORT, USHORT) { return Allocate(pool, false, __func__); }

void NdisFreeNetBufferList(NET_BUFFER_LIST* nbl) {
  platform::ndis::HostScope scope;
  platform::AssertIrqlAtMost(DISPATCH_LEVEL, __func__);
  NblBlock* b = BlockOf(nbl);
  if (!b) sched::Fatal("%s: %p is not a list of a NET_BUFFER_LIST pool", __func__, (void*)nbl);
  NblPool* p = b->pool;
  if (!b->out) {
    ReportViolation(p->owner, __func__, "NET_BUFFER_LIST %p freed twice", (void*)nbl);
    return;
  }
  b->out = false;
  // The owner is read before the count drops: after that, another thread's last free may release
  // the pool.
  NoteObject(ObjectKind::Nbl, p->owner, -1);
  bool release;
  {
    std::lock_guard<std::mutex> g(p->m);
    p->spare.push_back(b);
    release = --p->out == 0 && p->freed;
  }
  // Done after the lock's scope has ended, since releasing the pool destroys the mutex.
  if (release) ReleasePool(p);
}

MDL* NdisAllocateMdl(NDIS_HANDLE handle, PVOID va, UINT length) {
  platform::ndis::HostScope scope;
  platform::AssertIrqlAtMost(DISPATCH_LEVEL, __func__);
  if (platform::ndis::ShouldFail(ObjectKind::Mdl)) return nullptr;
  // The MDL remembers its owner after the public fields, for the per-adapter count.
  struct OwnedMdl {
    MDL mdl;
    NDIS_HANDLE owner;
  };
  auto* m = new (std::nothrow) OwnedMdl{};
  if (!m) return nullptr;
  m->owner = handle;
  // Splits the address at a 4096-byte page: 0x12345 gives StartVa 0x12000 and ByteOffset 0x345.
  m->mdl.StartVa = reinterpret_cast<PVOID>(reinterpret_cast<uintptr_t>(va) & ~uintptr_t{4095});
  m->mdl.ByteOffset = static_cast<ULONG>(reinterpret_cast<uintptr_t>(va) & 4095);
  m->mdl.ByteCount = length;
  m->mdl.MappedSystemVa = va;
  m->mdl.MdlFlags = MDL_SOURCE_IS_NONPAGED_POOL | MDL_ALLOCATED_BY_NDIS;
  NoteObject(ObjectKind::Mdl, handle, +1);
  return &m->mdl;
}

void NdisFreeMdl(MDL* mdl) {
  platform::ndis::HostScope scope;
  platform::AssertIrqlAtMost(DISPATCH_LEVEL, __func__);
  // Must keep the same layout as the struct in NdisAllocateMdl, with the MDL first, for the cast
  // below to find the owner.
  struct OwnedMdl {
    MDL mdl;
    NDIS_HANDLE owner;
  };
  if (!mdl || !(mdl->MdlFlags & MDL_ALLOCATED_BY_NDIS)) sched::Fatal("%s: %p was not made by NdisAllocateMdl", __func__, (void*)mdl);
  auto* m = reinterpret_cast<OwnedMdl*>(mdl);
  mdl->MdlFlags = 0;
  NoteObject(ObjectKind::Mdl, m->owner, -1);
  delete m;
}

namespace {

// Calls fn(pointer, length) for the `length` bytes of the NET_BUFFER's data from `offset`;
// returns the bytes visited (fewer when the data or the MDLs end first).
template <typename Fn>
ULONG WalkData(NET_BUFFER* nb, ULONG offset, ULONG length, Fn fn) {
  if (offset >= nb->DataLength) return 0;
  // Cannot wrap, because the line above has returned for offsets at or past DataLength.
  length = std::min(length, nb->DataLength - offset);
  ULONG in_mdl = nb->CurrentMdlOffset + offset;
  MDL* m = nb->CurrentMdl;
  ULONG done = 0;
  while (m && done < length) {
    // Skips whole MDLs before the start. With a current offset of 50 and `offset` 100, `in_mdl` is
    // 150; a first MDL of 120 bytes leaves 30 for the next. Empty MDLs are passed the same way.
    if (in_mdl >= m->ByteCount) {
      in_mdl -= m->ByteCount;
      m = m->Next;
      continue;
    }
    auto* base = static_cast<UCHAR*>(MmGetSystemAddressForMdlSafe(m, NormalPoolPriority));
    if (!base) break;
    const ULONG n = std::min(m->ByteCount - in_mdl, length - done);
    fn(base + in_mdl, n);
    done += n;
    // Only the first MDL visited can start in its middle.
    in_mdl = 0;
    m = m->Next;
  }
  return done;
}

}  // namespace

NDIS_STATUS NdisCopyFromNetBufferToNetBuffer(NET_BUFFER* destination, ULONG destination_offset, ULONG bytes,
                                             NET_BUFFER* source, ULONG source_offset, ULONG* bytes_copied) {
  platform::ndis::HostScope scope;
  platform::AssertIrqlAtMost(DISPATCH_LEVEL, __func__);
  *bytes_copied = 0;
  if (!destination || !source) return NDIS_STATUS_FAILURE;
  // The two chains may be cut at different places, so the bytes are gathered first and then
  // spread. Source pieces of 60 and 40 bytes go into destination pieces of 30 and 70 as two
  // copies. A short source or destination still gives success, with the smaller count in
  // `bytes_copied`.
  std::vector<UCHAR> data;
  WalkData(source, source_offset, bytes, [&](UCHAR* p, ULONG n) { data.insert(data.end(), p, p + n); });
  size_t at = 0;
  *bytes_copied = WalkData(destination, destination_offset, static_cast<ULONG>(data.size()), [&](UCHAR* p, ULONG n) {
    std::memcpy(p, data.data() + at, n);
    at += n;
  });
  return NDIS_STATUS_SUCCESS;
}
