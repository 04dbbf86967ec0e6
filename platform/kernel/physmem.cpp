// Physical memory behind MmMapIoSpace: a sparse image of 4 KiB pages that tests fill.
// Each mapping is a heap copy of exactly the mapped bytes, written back at unmap.
#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "platform/kernel/kernel.h"

namespace {

constexpr uint64_t kPage = 4096;

struct Mapping {
  uint64_t address;
  SIZE_T bytes;
  std::unique_ptr<uint8_t[]> view;
};

struct PhysicalMemory {
  std::mutex m;
  std::map<uint64_t, std::unique_ptr<uint8_t[]>> pages;  // page number -> 4 KiB
  std::map<const void*, Mapping> mappings;
  uint64_t fail_count = 0;
  uint64_t fail_after = UINT64_MAX;  // successful maps left before one fails
  uint64_t map_calls = 0;

  // Copies in the direction set by the pointers: a non-null in is written to the image, otherwise
  // the image is read into out. Callers hold m. Each pass stops at a page end: 4 bytes at 8190 go
  // as 2 bytes at offset 4094 of page 1, then 2 at offset 0 of page 2.
  void Copy(uint64_t address, uint8_t* out, const uint8_t* in, size_t length) {
    while (length) {
      uint64_t page = address / kPage;
      size_t at = static_cast<size_t>(address % kPage);
      size_t n = std::min<size_t>(length, kPage - at);
      auto it = pages.find(page);
      if (in) {
        if (it == pages.end()) {
          it = pages.emplace(page, std::make_unique<uint8_t[]>(kPage)).first;
          std::memset(it->second.get(), 0, kPage);
        }
        std::memcpy(it->second.get() + at, in, n);
        in += n;
      } else {
        // A page that was not written yet reads as zeros and is not created.
        if (it == pages.end()) std::memset(out, 0, n);
        else std::memcpy(out, it->second.get() + at, n);
        out += n;
      }
      address += n;
      length -= n;
    }
  }
};

PhysicalMemory& Memory() {
  static PhysicalMemory memory;
  return memory;
}

}  // namespace

PVOID MmMapIoSpace(PHYSICAL_ADDRESS address, SIZE_T bytes, MEMORY_CACHING_TYPE) {
  platform::AssertIrqlAtMost(DISPATCH_LEVEL, __func__);
  PhysicalMemory& pm = Memory();
  std::lock_guard<std::mutex> g(pm.m);
  pm.map_calls++;
  const uint64_t base = static_cast<uint64_t>(address.QuadPart);
  // An empty range, or one whose end reaches 2^64, is refused before the failure counters, so it
  // uses up none of them; map_calls has counted it already.
  if (bytes == 0 || base + bytes < base) return nullptr;
  if (pm.fail_count) {
    pm.fail_count--;
    return nullptr;
  }
  // With fail_after at 2, two maps succeed and count it down to 0; the third fails and puts back
  // UINT64_MAX, which turns the countdown off.
  if (pm.fail_after != UINT64_MAX) {
    if (pm.fail_after == 0) {
      pm.fail_after = UINT64_MAX;
      return nullptr;
    }
    pm.fail_after--;
  }
  Mapping mapping{base, bytes, std::make_unique<uint8_t[]>(bytes)};
  pm.Copy(base, mapping.view.get(), nullptr, bytes);
  void* view = mapping.view.get();
  // The move hands over the pointer, not the bytes, so view stays valid as the key and as the
  // caller's address.
  pm.mappings.emplace(view, std::move(mapping));
  return view;
}

void MmUnmapIoSpace(PVOID base, SIZE_T bytes) {
  platform::AssertIrqlAtMost(DISPATCH_LEVEL, __func__);
  PhysicalMemory& pm = Memory();
  std::lock_guard<std::mutex> g(pm.m);
  auto it = pm.mappings.find(base);
  if (it == pm.mappings.end()) sched::Fatal("MmUnmapIoSpace of %p, which is not a mapping", base);
  if (it->second.bytes != bytes)
    sched::Fatal("MmUnmapIoSpace of %zu bytes at %p, mapped with %zu", bytes, base, it->second.bytes);
  // The whole view goes back, changed or not, so it overwrites anything written to that range
  // since the map.
  pm.Copy(it->second.address, nullptr, it->second.view.get(), bytes);
  pm.mappings.erase(it);
}

namespace platform {

void PhysicalMemoryWrite(uint64_t address, const void* bytes, size_t length) {
  PhysicalMemory& pm = Memory();
  std::lock_guard<std::mutex> g(pm.m);
  pm.Copy(address, nullptr, static_cast<const uint8_t*>(bytes), length);
}

void PhysicalMemoryRead(uint64_t address, void* bytes, size_t length) {
  PhysicalMemory& pm = Memory();
  std::lock_guard<std::mutex> g(pm.m);
  pm.Copy(address, static_cast<uint8_t*>(bytes), nullptr, length);
}

// Live mappings and map_calls are kept, so unmapping a view afterwards writes its bytes into the
// emptied image.
void PhysicalMemoryClear() {
  PhysicalMemory& pm = Memory();
  std::lock_guard<std::mutex> g(pm.m);
  pm.pages.clear();
  pm.fail_count = 0;
  pm.fail_after = UINT64_MAX;
}

// These failures are taken before the fail_after countdown and leave it as it is.
void PhysicalMemoryFailMaps(uint64_t count) {
  PhysicalMemory& pm = Memory();
  std::lock_guard<std::mutex> g(pm.m);
  pm.fail_count = count;
}

void PhysicalMemoryFailMapAfter(uint64_t skip) {
  PhysicalMemory& pm = Memory();
  std::lock_guard<std::mutex> g(pm.m);
  pm.fail_after = skip;
}

int PhysicalMappingCount() {
  PhysicalMemory& pm = Memory();
  std::lock_guard<std::mutex> g(pm.m);
  return static_cast<int>(pm.mappings.size());
}

uint64_t PhysicalMapCallCount() {
  PhysicalMemory& pm = Memory();
  std::lock_guard<std::mutex> g(pm.m);
  return pm.map_calls;
}

}  // namespace platform
