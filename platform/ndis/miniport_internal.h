// The shared state of the miniport stand-in: the shared-memory blocks, the bus mappings,
// the adapters' devices and the registered interrupts, under one lock. Used by
// miniport.cpp (register windows, shared memory, bus addresses, error log) and
// miniport_interrupt.cpp (interrupt registration and delivery).
#pragma once

#include "platform/ndis/miniport.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace platform::ndis {

struct SharedBlock {
  void* host;        // the bus address's host memory (past `offset`)
  void* allocation;  // what aligned_alloc gave
  size_t bytes;
  ULONG length;
  BOOLEAN cached;
};

struct Interrupt {
  NDIS_HANDLE adapter = nullptr;
  NDIS_HANDLE context = nullptr;
  NDIS_MINIPORT_INTERRUPT_CHARACTERISTICS chars{};
  bool message = false;
  BusDevice* device = nullptr;
  std::mutex lock;            // the interrupt spin lock: ISR, synchronised routines, entries
  std::atomic<bool> alive{true};  // written under both locks, so either one suffices to read it
  bool dpc_queued = false;
  int dpc_running = 0;  // DPCs of this interrupt inside their handler (threaded mode)
  uint64_t dpc_work = 0;
  ULONG pending_messages = 0;
  uint64_t isr_calls = 0;
  uint64_t dpc_calls = 0;
};

struct AdapterSide {
  BusDevice* device = nullptr;
  bool offer_message = false;
  bool fail_registration = false;
};

// The window of mappings for 32-bit devices, above the shared-memory blocks.
constexpr uint64_t kMapping32Base = 0xC0000000ull;
constexpr uint64_t kMapping32End = 0x100000000ull;

struct State {
  std::mutex m;
  size_t next_window_slot = 0;
  int mapped_windows = 0;
  std::map<uint64_t, SharedBlock> blocks;  // by bus address
  std::map<uintptr_t, uint64_t> block_by_host;
  uint64_t bus_base = 0x10000000ull;
  uint64_t next_bus = 0x10000000ull;
  uint64_t fail_nth = 0;
  uint64_t page_offset = 0;  // blocks start this far past a page boundary
  uint64_t shared_bytes = 0;
  std::map<NDIS_HANDLE, AdapterSide> adapters;
  std::vector<std::shared_ptr<Interrupt>> interrupts;
  // Snapshot of `interrupts` for the poll hook, replaced when an interrupt comes or goes.
  std::shared_ptr<const std::vector<std::shared_ptr<Interrupt>>> interrupt_list;
  std::atomic<uint64_t> interrupt_list_generation{1};  // moves on whenever interrupt_list is replaced
  std::atomic<uint64_t> blocks_generation{1};  // moves on whenever a shared-memory block is freed
  std::vector<ErrorLogEntry> error_log;
  std::condition_variable dpc_done;  // a DPC left its handler
  // Scatter-gather mappings: bus address -> host memory and length. Their bus addresses
  // count upwards from far above the shared-memory blocks and are never reused. Kept in
  // one array in bus-address order: a new mapping goes at its end (below 4 GiB, once the
  // window has wrapped, in its place), and the few live ones are searched by halving.
  struct Mapping {
    uint64_t bus;
    void* host;
    uint64_t length;
  };
  std::vector<Mapping> mappings;
  uint64_t next_mapping_bus = 0x4000000000ull;
  uint64_t next_mapping_bus32 = kMapping32Base;
  // The most recent unmappings, for the device's fatal error: a ring, newest at
  // unmapped_next - 1, read only on that error's way.
  struct Unmapped {
    uint64_t bus;
    uint64_t length;
    const char* call;
  };
  static constexpr size_t kUnmappedKept = 4096;
  std::vector<Unmapped> unmapped = std::vector<Unmapped>(kUnmappedKept, Unmapped{0, 0, nullptr});
  size_t unmapped_next = 0;
};

inline State& S() {
  static State* s = new State;
  return *s;
}

}  // namespace platform::ndis
