/*
 * Turns the MDL chain of a NET_BUFFER into a scatter-gather list of bus addresses and hands it to
 * the handler registered with the DMA handle. An allocate call maps the pieces, records the list
 * in the shared SgState, then either calls the handler before returning or leaves the list pending
 * for queued work. Freeing takes the record out of that state and unmaps its pieces. One mutex
 * guards the maps and the list count of a handle, and it is released before the handler runs. A
 * handle can be deregistered once its lists are freed.
 */
#include "platform/ndis/sg_dma.h"

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>
#include <vector>

#include "platform/ndis/contract.h"
#include "platform/ndis/host_meter.h"
#include "platform/ndis/ndis_internal.h"

namespace platform::ndis {
namespace {

// Marks a live SgDma. DmaOf compares it before using a handle, and deregistration clears it.
constexpr uint64_t kDmaMagic = 0x5347444D41524547ull;

struct SgDma {
  uint64_t magic;
  NDIS_HANDLE adapter;
  NDIS_SG_DMA_DESCRIPTION description;
  // Lists built and not yet freed, guarded by the SgState mutex; deregistration is refused while
  // it is not zero.
  size_t lists = 0;
};

// A short sequence kept inline: a send's NET_BUFFER has one or two MDLs, so building
// and freeing its list takes no heap block for them.
template <typename T, size_t N>
class SmallList {
 public:
  // Index i lives inline below N and in more_[i - N] from there on: with N = 4 the fifth element
  // has index 4 and is more_[0].
  void push_back(const T& v) {
    if (n_ < N)
      inline_[n_] = v;
    else
      more_.push_back(v);
    n_++;
  }
  size_t size() const { return n_; }
  const T& operator[](size_t i) const { return i < N ? inline_[i] : more_[i - N]; }

 private:
  T inline_[N]{};
  std::vector<T> more_;
  size_t n_ = 0;
};

// What freeing needs to undo a build. The mappings hold one bus address per MDL piece, not per
// element, because a long piece is mapped once and then cut up.
struct BuiltList {
  SgDma* dma;
  SmallList<uint64_t, 4> mappings;
  std::vector<uint8_t> own;  // the list's memory when the caller's buffer was too small
  NET_BUFFER* nb;
};

struct Pending {
  SgDma* dma;
  PSCATTER_GATHER_LIST list;
  PVOID context;
};

struct SgState {
  std::mutex m;
  std::map<PSCATTER_GATHER_LIST, BuiltList> lists;
  std::map<NDIS_HANDLE, SgDelivery> modes;
  std::map<NDIS_HANDLE, std::deque<Pending>> pending;
};

// Allocated once and not deleted, so the state stays usable while other static objects are
// destroyed at exit.
SgState& G() {
  static SgState* s = new SgState;
  return *s;
}

SgDma* DmaOf(NDIS_HANDLE h, const char* call) {
  auto* d = static_cast<SgDma*>(h);
  if (!d || d->magic != kDmaMagic) sched::Fatal("%s: %p is not a scatter-gather DMA handle", call, h);
  return d;
}

// Call this without the SgState mutex: the handler may free the list at once, which locks the same
// non-recursive mutex. The spin lock count taken beforehand lets the check afterwards notice a
// handler that keeps a lock or changes the IRQL.
void Deliver(const Pending& p) {
  const uint32_t held = sched::HeldSpinLockCount();
  {
    DriverCallout callout;
    p.dma->description.ProcessSGListHandler(nullptr, nullptr, p.list, p.context);
  }
  sched::CheckReturnState("MiniportProcessSGList", DISPATCH_LEVEL, held);
}

// One work item is queued per list, but the first to run takes all that is pending for the
// adapter. With requests 1, 2, 3 waiting in reversed mode it delivers 3, 2, 1, and the other two
// items find an empty batch. The mode is read here, so a change made after the request still
// counts.
void DeliverLater(NDIS_HANDLE adapter) {
  HostScope scope;
  std::deque<Pending> batch;
  SgDelivery mode;
  {
    std::lock_guard<std::mutex> g(G().m);
    batch.swap(G().pending[adapter]);
    mode = G().modes[adapter];
  }
  if (mode == SgDelivery::LaterReversed) std::reverse(batch.begin(), batch.end());
  for (auto& p : batch) Deliver(p);
}

// Counts from the offset of Elements, so no array bound declared in the structure enters the size.
constexpr size_t ListBytes(size_t elements) {
  return offsetof(SCATTER_GATHER_LIST, Elements) + elements * sizeof(SCATTER_GATHER_ELEMENT);
}

}  // namespace

void SetSgDeliveryMode(NDIS_HANDLE adapter, SgDelivery mode) {
  std::lock_guard<std::mutex> g(G().m);
  G().modes[adapter] = mode;
}

size_t SgListsAwaitingDelivery(NDIS_HANDLE adapter) {
  std::lock_guard<std::mutex> g(G().m);
  // Uses find rather than operator[], so asking about an unknown adapter adds no entry.
  auto it = G().pending.find(adapter);
  return it == G().pending.end() ? 0 : it->second.size();
}

}  // namespace platform::ndis

using namespace platform::ndis;

NDIS_STATUS NdisMRegisterScatterGatherDma(NDIS_HANDLE adapter, NDIS_SG_DMA_DESCRIPTION* d, PNDIS_HANDLE out) {
  PASSIVE_LEVEL_ONLY();
  if (!d || !out || d->Header.Type != NDIS_OBJECT_TYPE_SG_DMA_DESCRIPTION ||
      d->Header.Revision != NDIS_SG_DMA_DESCRIPTION_REVISION_1 || d->Header.Size < sizeof(NDIS_SG_DMA_DESCRIPTION) ||
      !d->ProcessSGListHandler || d->MaximumPhysicalMapping == 0) {
    ReportViolation(adapter, __func__, "a scatter-gather description with a bad header, handler or mapping size");
    return NDIS_STATUS_INVALID_PARAMETER;
  }
  if (ShouldFail(ObjectKind::SgDma)) return NDIS_STATUS_RESOURCES;
  auto* dma = new SgDma{kDmaMagic, adapter, *d};
  // A maximum of 65536 gives 65536 / 4096 + 2 = 18 elements. It is written after the copy, so the
  // caller's description gets the size and the stored one does not.
  d->ScatterGatherListSize = static_cast<ULONG>(ListBytes(d->MaximumPhysicalMapping / 4096 + 2));
  NoteObject(ObjectKind::SgDma, adapter, +1);
  *out = dma;
  return NDIS_STATUS_SUCCESS;
}

void NdisMDeregisterScatterGatherDma(NDIS_HANDLE h) {
  PASSIVE_LEVEL_ONLY();
  SgDma* dma = DmaOf(h, __func__);
  size_t lists;
  {
    std::lock_guard<std::mutex> g(G().m);
    lists = dma->lists;
  }
  if (lists) {
    ReportViolation(dma->adapter, __func__, "deregistered with %zu scatter-gather lists not freed", lists);
    return;  // the lists still name it
  }
  NoteObject(ObjectKind::SgDma, dma->adapter, -1);
  dma->magic = 0;
  delete dma;
}

// The failure returns all come before the first mapping, so they leave nothing to undo and nothing
// delivered. A wrong IRQL is reported without ending the call.
NDIS_STATUS NdisMAllocateNetBufferSGList(NDIS_HANDLE h, NET_BUFFER* nb, PVOID context, ULONG, PVOID buffer,
                                         ULONG buffer_size) {
  HostScope scope;
  SgDma* dma = DmaOf(h, __func__);
  if (sched::CurrentIrql() != DISPATCH_LEVEL)
    ReportViolation(dma->adapter, __func__, "called at IRQL %u; it runs at DISPATCH_LEVEL", sched::CurrentIrql());
  if (!nb || !nb->CurrentMdl) {
    ReportViolation(dma->adapter, __func__, "a NET_BUFFER without data");
    return NDIS_STATUS_INVALID_PARAMETER;
  }
  if (ShouldFail(ObjectKind::SgList)) return NDIS_STATUS_RESOURCES;
  // From the current MDL's first byte to the end of the data.
  struct Piece {
    UCHAR* host;
    ULONG length;
  };
  SmallList<Piece, 4> pieces;
  // The list starts at the MDL's first byte, not at the data, so the offset counts too: offset 100
  // with 1000 data bytes covers 1100 bytes.
  ULONG remaining = nb->CurrentMdlOffset + nb->DataLength;
  for (MDL* m = nb->CurrentMdl; m && remaining; m = m->Next) {
    auto* va = static_cast<UCHAR*>(MmGetSystemAddressForMdlSafe(m, NormalPoolPriority));
    if (!va) return NDIS_STATUS_RESOURCES;
    const ULONG n = std::min(m->ByteCount, remaining);
    if (n) pieces.push_back({va, n});
    remaining -= n;
  }
  if (remaining) {
    ReportViolation(dma->adapter, __func__, "the NET_BUFFER's data runs %u bytes past its MDLs", remaining);
    return NDIS_STATUS_INVALID_PARAMETER;
  }
  const ULONG max = dma->description.MaximumPhysicalMapping;
  size_t elements = 0;
  // Rounds up per piece: 5000 bytes with a maximum of 4096 give (5000 + 4095) / 4096 = 2 elements.
  for (size_t i = 0; i < pieces.size(); i++) elements += (pieces[i].length + max - 1) / max;
  BuiltList built{dma, {}, {}, nb};
  PSCATTER_GATHER_LIST list;
  const size_t bytes = ListBytes(std::max<size_t>(elements, 1));
  if (buffer && buffer_size >= bytes) {
    list = static_cast<PSCATTER_GATHER_LIST>(buffer);
  } else {
    built.own.assign(bytes + alignof(SCATTER_GATHER_LIST), 0);
    list = reinterpret_cast<PSCATTER_GATHER_LIST>(built.own.data());
  }
  list->NumberOfElements = static_cast<ULONG>(elements);
  list->Reserved = 0;
  size_t e = 0;
  for (size_t i = 0; i < pieces.size(); i++) {
    const Piece& p = pieces[i];
    const uint64_t bus = MapForDevice(p.host, p.length, !(dma->description.Flags & NDIS_SG_DMA_64_BIT_ADDRESS));
    built.mappings.push_back(bus);
    // A piece of 5000 bytes with a maximum of 4096 becomes 4096 bytes at bus and 904 at bus +
    // 4096.
    for (ULONG at = 0; at < p.length; at += max) {
      list->Elements[e].Address.QuadPart = static_cast<LONGLONG>(bus + at);
      list->Elements[e].Length = std::min(max, p.length - at);
      list->Elements[e].Reserved = 0;
      e++;
    }
  }
  SgDelivery mode;
  {
    std::lock_guard<std::mutex> g(G().m);
    // Read before the record is moved from. The move hands over the heap block of own without
    // relocating it, so list stays valid.
    const size_t n = built.mappings.size();
    G().lists[list] = std::move(built);
    dma->lists++;
    // An adapter without a set mode gets the zero value here, which is AtOnce.
    mode = G().modes[dma->adapter];
    if (mode != SgDelivery::AtOnce) G().pending[dma->adapter].push_back({dma, list, context});
    NoteObject(ObjectKind::SgList, dma->adapter, +1);
    NoteObject(ObjectKind::BusMapping, dma->adapter, static_cast<int>(n));
  }
  if (mode == SgDelivery::AtOnce) {
    Deliver({dma, list, context});
  } else {
    NDIS_HANDLE adapter = dma->adapter;
    sched::QueueWork(DISPATCH_LEVEL, [adapter] { DeliverLater(adapter); });
  }
  return NDIS_STATUS_SUCCESS;
}

// An unknown list, or one of another handle, is reported and nothing changes. A different
// NET_BUFFER is reported too, but the list is still freed.
void NdisMFreeNetBufferSGList(NDIS_HANDLE h, PSCATTER_GATHER_LIST list, NET_BUFFER* nb) {
  HostScope scope;
  SgDma* dma = DmaOf(h, __func__);
  if (sched::CurrentIrql() != DISPATCH_LEVEL)
    ReportViolation(dma->adapter, __func__, "called at IRQL %u; it runs at DISPATCH_LEVEL", sched::CurrentIrql());
  BuiltList built;
  {
    std::lock_guard<std::mutex> g(G().m);
    auto it = G().lists.find(list);
    if (it == G().lists.end() || it->second.dma != dma) {
      ReportViolation(dma->adapter, __func__, "list %p is not a live scatter-gather list of this handle", (void*)list);
      return;
    }
    if (it->second.nb != nb)
      ReportViolation(dma->adapter, __func__, "list %p freed with another NET_BUFFER than it was built for", (void*)list);
    // Moved out so that the unmapping can run after the mutex is released; the list's own memory
    // goes when built leaves scope, after the unmapping.
    built = std::move(it->second);
    G().lists.erase(it);
    dma->lists--;
    NoteObject(ObjectKind::SgList, dma->adapter, -1);
    NoteObject(ObjectKind::BusMapping, dma->adapter, -static_cast<int>(built.mappings.size()));
  }
  for (size_t i = 0; i < built.mappings.size(); i++) UnmapForDevice(built.mappings[i], "NdisMFreeNetBufferSGList");
}
