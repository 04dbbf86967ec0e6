// Time spent in the operating system's side of NDIS: the host's sends and completions, the
// list, MDL and scatter-gather services. Each such entry point opens a HostScope; the time
// from the outermost scope's start to its end counts, less every DriverCallout inside it
// (a miniport handler the host calls), so the driver's own code never counts as host time.
// Benchmarks subtract HostTicks() from their spans the way they subtract the model's time.
// Ticks are the processor's time-stamp counter where there is one, the same stamp the
// simulated adapter times its entries with.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#if defined(__x86_64__)
#include <x86intrin.h>
#endif

namespace platform::ndis {

inline uint64_t HostTick() {
#if defined(__x86_64__)
  return __rdtsc();
#else
  return static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
#endif
}

namespace host_meter_detail {
inline std::atomic<uint64_t> ticks{0};
struct ThreadState {
  uint32_t depth = 0;
  uint64_t since = 0;
};
inline thread_local ThreadState thread;
}  // namespace host_meter_detail

// Host ticks counted so far, all threads together.
inline uint64_t HostTicks() { return host_meter_detail::ticks.load(std::memory_order_relaxed); }

class HostScope {
 public:
  HostScope() {
    auto& t = host_meter_detail::thread;
    if (t.depth++ == 0) t.since = HostTick();
  }
  ~HostScope() {
    auto& t = host_meter_detail::thread;
    if (--t.depth == 0) host_meter_detail::ticks.fetch_add(HostTick() - t.since, std::memory_order_relaxed);
  }
  HostScope(const HostScope&) = delete;
  HostScope& operator=(const HostScope&) = delete;
};

// Around a call into the miniport from host code: the host's clock stops until it returns;
// the NDIS services the miniport calls meanwhile open scopes of their own.
class DriverCallout {
 public:
  DriverCallout() : depth_(host_meter_detail::thread.depth) {
    auto& t = host_meter_detail::thread;
    if (depth_) host_meter_detail::ticks.fetch_add(HostTick() - t.since, std::memory_order_relaxed);
    t.depth = 0;
  }
  ~DriverCallout() {
    auto& t = host_meter_detail::thread;
    t.depth = depth_;
    if (depth_) t.since = HostTick();
  }
  DriverCallout(const DriverCallout&) = delete;
  DriverCallout& operator=(const DriverCallout&) = delete;

 private:
  uint32_t depth_;
};

}  // namespace platform::ndis
