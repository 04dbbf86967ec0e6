// The miniport side of the NDIS stand-in, memory and bus: register windows and register
// access, bus data, shared memory, the scatter-gather mappings' bus addresses, the
// adapters' devices and resources, and the error log.
#include "platform/ndis/miniport.h"
#include "platform/ndis/ndis_internal.h"
#include "platform/ndis/miniport_internal.h"
#include "platform/sched/meter.h"

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

namespace platform::ndis {
namespace {

using sched::meter::DriverCallout;
using sched::meter::PlatformScope;


// Register windows live in one reserved, inaccessible region cut into fixed slots, so that
// a register access finds its window from the address alone: no lock, no search. A slot
// is written only while it is free and published by its device pointer; freed slots are
// handed out again only after every other slot (a stale address stays caught).
constexpr size_t kWindowSlotBytes = size_t{1} << 20;  // largest window
constexpr size_t kWindowSlots = 256;

struct WindowSlot {
  std::atomic<BusDevice*> device{nullptr};  // null: not mapped
  std::atomic<ULONG> length{0};             // bytes the miniport asked for
  std::atomic<ULONG> device_offset{0};      // register offset of the window's first byte
};

struct WindowRegion {
  uintptr_t base = 0;
  WindowSlot slots[kWindowSlots];
};

WindowRegion& Windows() {
  static WindowRegion* r = [] {
    void* p = mmap(nullptr, kWindowSlots * kWindowSlotBytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                   -1, 0);
    if (p == MAP_FAILED) sched::Fatal("cannot reserve the register-window region");
    auto* region = new WindowRegion;
    region->base = reinterpret_cast<uintptr_t>(p);
    return region;
  }();
  return *r;
}


size_t PageRound(size_t n) { return (n + 4095) & ~size_t{4095}; }

// The device behind the 4-byte register at `a`, and its register offset; fatal unless
// all four bytes lie inside a mapped window, or off a 4-byte boundary.
BusDevice* RegisterTarget(uintptr_t a, const char* access, ULONG* offset) {
  WindowRegion& r = Windows();
  const uintptr_t at = a - r.base;
  if (a < r.base || at >= kWindowSlots * kWindowSlotBytes)
    sched::Fatal("register %s at %p outside every mapped window", access, (void*)a);
  WindowSlot& w = r.slots[at / kWindowSlotBytes];
  const size_t in = at % kWindowSlotBytes;
  BusDevice* device = w.device.load(std::memory_order_acquire);
  if (!device || in + 4 > w.length.load(std::memory_order_relaxed))
    sched::Fatal("register %s at %p outside every mapped window", access, (void*)a);
  if (in & 3) sched::Fatal("unaligned register %s at %p", access, (void*)a);
  *offset = static_cast<ULONG>(in) + w.device_offset.load(std::memory_order_relaxed);
  return device;
}

// A free slot for a window of `length` bytes at register offset `device_offset`; null
// when every slot is taken.
void* MapWindow(BusDevice* device, ULONG length, ULONG device_offset) {
  WindowRegion& r = Windows();
  std::lock_guard<std::mutex> g(S().m);
  for (size_t i = 0; i < kWindowSlots; i++) {
    const size_t n = (S().next_window_slot + i) % kWindowSlots;
    WindowSlot& w = r.slots[n];
    if (w.device.load(std::memory_order_relaxed)) continue;
    w.length.store(length, std::memory_order_relaxed);
    w.device_offset.store(device_offset, std::memory_order_relaxed);
    w.device.store(device, std::memory_order_release);
    S().next_window_slot = (n + 1) % kWindowSlots;
    S().mapped_windows++;
    return reinterpret_cast<void*>(r.base + n * kWindowSlotBytes);
  }
  return nullptr;
}

// Frees the window mapped at `va` with `length` bytes; false when there is none.
bool UnmapWindow(PVOID va, UINT length) {
  WindowRegion& r = Windows();
  const uintptr_t at = reinterpret_cast<uintptr_t>(va) - r.base;
  if (reinterpret_cast<uintptr_t>(va) < r.base || at >= kWindowSlots * kWindowSlotBytes || at % kWindowSlotBytes)
    return false;
  std::lock_guard<std::mutex> g(S().m);
  WindowSlot& w = r.slots[at / kWindowSlotBytes];
  if (!w.device.load(std::memory_order_relaxed) || w.length.load(std::memory_order_relaxed) != length) return false;
  w.device.store(nullptr, std::memory_order_release);
  S().mapped_windows--;
  return true;
}

// The lowest page-aligned bus address at or above `from` for `span` bytes that leaves a
// page between it and every live shared-memory block, below the 32-bit mapping window;
// 0 when there is none.
uint64_t FirstBusGap(const State& s, uint64_t from, uint64_t span) {
  uint64_t bus = (from + 4095) & ~uint64_t{4095};
  auto it = s.blocks.upper_bound(bus);
  if (it != s.blocks.begin()) --it;  // a block below `from` may reach past it
  for (; it != s.blocks.end(); ++it) {
    if ((it->first & ~uint64_t{4095}) >= bus + span + 4096) break;
    const uint64_t clear = PageRound(it->first + it->second.bytes) + 4096;
    if (clear > bus) bus = clear;
  }
  return bus + span + 4096 <= kMapping32Base ? bus : 0;
}

// The first mapping at or above `bus`.
std::vector<State::Mapping>::iterator MappingFrom(State& s, uint64_t bus) {
  return std::lower_bound(s.mappings.begin(), s.mappings.end(), bus,
                          [](const State::Mapping& m, uint64_t b) { return m.bus < b; });
}

void AddMapping(State& s, uint64_t bus, void* host, uint64_t length) {
  if (s.mappings.empty() || s.mappings.back().bus < bus)
    s.mappings.push_back({bus, host, length});
  else
    s.mappings.insert(MappingFrom(s, bus), {bus, host, length});
}

// The shared-memory block this thread last found, good while no block has been freed
// since: the device's ring and buffer accesses hit the same few blocks over and over.
// Blocks and mappings never share bus addresses, so a hit here is the whole answer.
struct BlockHit {
  uint64_t generation;
  uint64_t bus;
  uint64_t bytes;
  uint8_t* host;
};
constinit thread_local BlockHit t_block_hit{0, 0, 0, nullptr};

void* CachedBlock(uint64_t bus, uint64_t length) {
  const BlockHit& h = t_block_hit;
  if (h.generation != S().blocks_generation.load(std::memory_order_acquire)) return nullptr;
  if (bus < h.bus || bus + length < bus || bus + length > h.bus + h.bytes) return nullptr;
  return h.host + (bus - h.bus);
}

void* FindBusRange(State& s, uint64_t bus, uint64_t length) {
  auto b = s.blocks.upper_bound(bus);
  if (b != s.blocks.begin()) {
    --b;
    if (bus + length >= bus && bus + length <= b->first + b->second.bytes) {
      t_block_hit = {s.blocks_generation.load(std::memory_order_relaxed), b->first, b->second.bytes,
                     static_cast<uint8_t*>(b->second.host)};
      return static_cast<uint8_t*>(b->second.host) + (bus - b->first);
    }
  }
  auto it = std::upper_bound(s.mappings.begin(), s.mappings.end(), bus,
                             [](uint64_t b, const State::Mapping& m) { return b < m.bus; });
  if (it == s.mappings.begin()) return nullptr;
  --it;
  if (bus + length < bus || bus + length > it->bus + it->length) return nullptr;
  return static_cast<uint8_t*>(it->host) + (bus - it->bus);
}

}  // namespace

void AttachDevice(NDIS_HANDLE adapter, BusDevice* device) {
  std::lock_guard<std::mutex> g(S().m);
  if (device)
    S().adapters[adapter].device = device;
  else
    S().adapters.erase(adapter);
}

BusDevice* AttachedDevice(NDIS_HANDLE adapter) {
  std::lock_guard<std::mutex> g(S().m);
  auto it = S().adapters.find(adapter);
  return it == S().adapters.end() ? nullptr : it->second.device;
}

ResourceList::ResourceList(NDIS_HANDLE adapter, bool with_interrupt, bool with_memory) {
  // The list holds one descriptor itself; room for the second one follows it.
  constexpr size_t kBytes = sizeof(CM_PARTIAL_RESOURCE_LIST) + sizeof(CM_PARTIAL_RESOURCE_DESCRIPTOR);
  storage_.assign((kBytes + sizeof(uint64_t) - 1) / sizeof(uint64_t), 0);
  auto* list = get();
  list->Version = 1;
  list->Revision = 1;
  list->Count = 0;
  BusDevice* dev = AttachedDevice(adapter);
  if (!dev) return;
  if (with_interrupt) {
    CM_PARTIAL_RESOURCE_DESCRIPTOR& d = list->PartialDescriptors[list->Count++];
    d.Type = CmResourceTypeInterrupt;
    d.u.Interrupt.Level = 11;
    d.u.Interrupt.Vector = 0x51;
    d.u.Interrupt.Affinity = 1;
  }
  if (with_memory) {
    CM_PARTIAL_RESOURCE_DESCRIPTOR& d = list->PartialDescriptors[list->Count++];
    d.Type = CmResourceTypeMemory;
    d.u.Memory.Start.QuadPart = static_cast<LONGLONG>(dev->WindowBase());
    d.u.Memory.Length = dev->WindowLength();
  }
}

void* ResolveBusAddress(uint64_t bus, uint64_t length) {
  PlatformScope scope;
  if (void* host = CachedBlock(bus, length)) return host;
  std::lock_guard<std::mutex> g(S().m);
  if (void* host = FindBusRange(S(), bus, length)) return host;
  for (size_t i = 1; i <= State::kUnmappedKept; i++) {
    const State::Unmapped& u = S().unmapped[(S().unmapped_next - i) % State::kUnmappedKept];
    if (u.call && bus >= u.bus && bus < u.bus + u.length)
      sched::Fatal("device DMA to bus address 0x%llx (+%llu) of a scatter-gather list unmapped by %s",
                   (unsigned long long)bus, (unsigned long long)length, u.call);
  }
  sched::Fatal("device DMA to bus address 0x%llx (+%llu) outside every shared-memory block",
               (unsigned long long)bus, (unsigned long long)length);
}

bool IsBusRangeValid(uint64_t bus, uint64_t length) {
  PlatformScope scope;
  if (CachedBlock(bus, length)) return true;
  std::lock_guard<std::mutex> g(S().m);
  return FindBusRange(S(), bus, length) != nullptr;
}

uint64_t MapForDevice(void* host, uint64_t length, bool below4g) {
  PlatformScope scope;
  std::lock_guard<std::mutex> g(S().m);
  // Keep the host address's offset within its page, as a page mapping would.
  const uint64_t offset = reinterpret_cast<uintptr_t>(host) & 4095;
  if (!below4g) {
    const uint64_t bus = S().next_mapping_bus + offset;
    S().next_mapping_bus = (bus + length + 2 * 4096) & ~uint64_t{4095};
    AddMapping(S(), bus, host, length);
    return bus;
  }
  uint64_t& next = S().next_mapping_bus32;
  for (int round = 0; round < 2; round++) {
    for (;;) {
      const uint64_t bus = next + offset;
      const uint64_t end = (bus + length + 2 * 4096) & ~uint64_t{4095};
      if (end > kMapping32End) break;
      // A live mapping in [next, end) pushes the window past it.
      auto it = MappingFrom(S(), next);
      if (it != S().mappings.end() && it->bus < end) {
        next = (it->bus + it->length + 2 * 4096) & ~uint64_t{4095};
        continue;
      }
      next = end;
      AddMapping(S(), bus, host, length);
      return bus;
    }
    next = kMapping32Base;
  }
  sched::Fatal("MapForDevice: no room below 4 GiB for %llu bytes", static_cast<unsigned long long>(length));
}

void UnmapForDevice(uint64_t bus, const char* call) {
  PlatformScope scope;
  std::lock_guard<std::mutex> g(S().m);
  auto it = MappingFrom(S(), bus);
  if (it == S().mappings.end() || it->bus != bus)
    sched::Fatal("%s: bus address 0x%llx is not mapped", call, (unsigned long long)bus);
  S().unmapped[S().unmapped_next++ % State::kUnmappedKept] = {bus, it->length, call};
  S().mappings.erase(it);
}

SharedMemoryStats SharedMemoryOutstanding() {
  std::lock_guard<std::mutex> g(S().m);
  return {S().blocks.size(), S().shared_bytes};
}

void SharedMemoryFailNth(uint64_t n) {
  std::lock_guard<std::mutex> g(S().m);
  S().fail_nth = n;
}

void SharedMemoryPageOffset(uint64_t bytes) {
  std::lock_guard<std::mutex> g(S().m);
  S().page_offset = bytes % 4096;
}

void SetBusAddressBase(uint64_t base, uint64_t next) {
  std::lock_guard<std::mutex> g(S().m);
  S().bus_base = S().next_bus = (base + 4095) & ~uint64_t{4095};
  if (next) S().next_bus = (next + 4095) & ~uint64_t{4095};
}

std::vector<ErrorLogEntry> ErrorLogEntries() {
  std::lock_guard<std::mutex> g(S().m);
  return S().error_log;
}

void ClearErrorLog() {
  std::lock_guard<std::mutex> g(S().m);
  S().error_log.clear();
}

int MappedWindowCount() {
  std::lock_guard<std::mutex> g(S().m);
  return S().mapped_windows;
}

}  // namespace platform::ndis

using namespace platform::ndis;

ULONG READ_REGISTER_ULONG(volatile ULONG* address) {
  ULONG offset;
  BusDevice* dev = RegisterTarget(reinterpret_cast<uintptr_t>(address), "read", &offset);
  return dev->RegisterRead(offset);
}

void WRITE_REGISTER_ULONG(volatile ULONG* address, ULONG value) {
  ULONG offset;
  BusDevice* dev = RegisterTarget(reinterpret_cast<uintptr_t>(address), "write", &offset);
  dev->RegisterWrite(offset, value);
}

NDIS_STATUS NdisMMapIoSpace(PVOID* va, NDIS_HANDLE adapter, NDIS_PHYSICAL_ADDRESS pa, UINT length) {
  PASSIVE_LEVEL_ONLY();
  if (!va) return NDIS_STATUS_INVALID_PARAMETER;
  *va = nullptr;
  BusDevice* dev = AttachedDevice(adapter);
  uint64_t start = static_cast<uint64_t>(pa.QuadPart);
  if (!dev || length == 0 || start < dev->WindowBase() ||
      start + length > dev->WindowBase() + dev->WindowLength() || length > kWindowSlotBytes)
    return NDIS_STATUS_RESOURCES;
  void* p = MapWindow(dev, length, static_cast<ULONG>(start - dev->WindowBase()));
  if (!p) return NDIS_STATUS_RESOURCES;
  *va = p;
  return NDIS_STATUS_SUCCESS;
}

void NdisMUnmapIoSpace(NDIS_HANDLE, PVOID va, UINT length) {
  PASSIVE_LEVEL_ONLY();
  if (!UnmapWindow(va, length))
    sched::Fatal("NdisMUnmapIoSpace of %p (%u bytes): not a mapping of that length", va, length);
}

ULONG NdisMGetBusData(NDIS_HANDLE adapter, ULONG which, ULONG offset, PVOID buffer, ULONG length) {
  BusDevice* dev = AttachedDevice(adapter);
  if (!dev || which != PCI_WHICHSPACE_CONFIG || !buffer) return 0;
  return dev->ConfigRead(offset, buffer, length);
}

ULONG NdisMSetBusData(NDIS_HANDLE adapter, ULONG which, ULONG offset, PVOID buffer, ULONG length) {
  BusDevice* dev = AttachedDevice(adapter);
  if (!dev || which != PCI_WHICHSPACE_CONFIG || !buffer) return 0;
  return dev->ConfigWrite(offset, buffer, length);
}

void NdisMAllocateSharedMemory([[maybe_unused]] NDIS_HANDLE adapter, ULONG length, BOOLEAN cached, PVOID* va,
                               PNDIS_PHYSICAL_ADDRESS pa) {
  PASSIVE_LEVEL_ONLY();
  *va = nullptr;
  pa->QuadPart = 0;
  State& s = S();
  std::lock_guard<std::mutex> g(s.m);
  if (s.fail_nth) {
    if (s.fail_nth == 1) {
      s.fail_nth = 0;
      return;
    }
    s.fail_nth--;
  }
  if (length == 0) return;
  const size_t offset = s.page_offset;
  size_t bytes = PageRound(length + offset);
  void* allocation = std::aligned_alloc(4096, bytes);
  if (!allocation) return;
  std::memset(allocation, 0xCD, bytes);  // not zeroed, as the platform's
  void* p = static_cast<uint8_t*>(allocation) + offset;
  bytes -= offset;
  // Bus addresses count upward (a freed address is not handed out again soon, so a stale
  // one is caught) and stay below the 32-bit mapping window, where 32-bit DMA engines
  // reach: at the top they start again from the base. Once counting has wrapped, live
  // blocks lie ahead of it: every block takes the first gap that keeps a page clear of them.
  const uint64_t span = bytes + offset;  // whole pages
  uint64_t bus = FirstBusGap(s, s.next_bus, span);
  if (!bus) bus = FirstBusGap(s, s.bus_base, span);
  if (!bus) {
    std::free(allocation);
    return;
  }
  bus += offset;
  s.next_bus = PageRound(bus + bytes) + 4096;  // a gap, so that running off a block is caught
  s.blocks[bus] = SharedBlock{p, allocation, bytes, length, cached};
  s.block_by_host[reinterpret_cast<uintptr_t>(p)] = bus;
  s.shared_bytes += length;
  *va = p;
  pa->QuadPart = static_cast<LONGLONG>(bus);
}

void NdisMFreeSharedMemory(NDIS_HANDLE, ULONG length, BOOLEAN cached, PVOID va, NDIS_PHYSICAL_ADDRESS pa) {
  PASSIVE_LEVEL_ONLY();
  State& s = S();
  std::lock_guard<std::mutex> g(s.m);
  auto h = s.block_by_host.find(reinterpret_cast<uintptr_t>(va));
  if (h == s.block_by_host.end()) sched::Fatal("NdisMFreeSharedMemory of %p: not a shared-memory block", va);
  auto it = s.blocks.find(h->second);
  if (h->second != static_cast<uint64_t>(pa.QuadPart) || it->second.length != length || it->second.cached != cached)
    sched::Fatal("NdisMFreeSharedMemory of %p: address, length or cached flag differ from the allocation", va);
  std::free(it->second.allocation);
  s.shared_bytes -= length;
  s.blocks.erase(it);
  s.blocks_generation.fetch_add(1, std::memory_order_release);
  s.block_by_host.erase(h);
}


void NdisWriteErrorLogEntry(NDIS_HANDLE adapter, NDIS_ERROR_CODE code, ULONG count, ...) {
  ErrorLogEntry e{adapter, code, {}};
  va_list ap;
  va_start(ap, count);
  for (ULONG i = 0; i < count; i++) e.values.push_back(va_arg(ap, ULONG));
  va_end(ap);
  std::lock_guard<std::mutex> g(S().m);
  S().error_log.push_back(std::move(e));
}