// Who the processor's time belongs to, for benchmarks that report the driver's own CPU
// time: each thread runs on behalf of one owner at a time, and every switch charges the
// time since the last switch to the owner it leaves.
//   Driver    - the default; charged to nobody (what is left of a span is the driver's).
//   Host      - the NDIS host playing the operating system (HostScope).
//   Platform  - the virtual clock's dispatch and the kernel and NDIS stand-ins' services
//               (PlatformScope).
//   Model     - the simulated adapter's entries, which keep their own meter: time under
//               it is charged here to nobody, so it is never counted twice.
// A scope takes the time over only from an owner it may nest in: a host scope from the
// driver or the platform, a platform scope from the driver only (a stand-in the host
// calls stays host time), a model entry from anyone. A DriverCallout goes around every
// call from host or platform code back into driver code (DPC, timer, work-item and
// interrupt routines, miniport handlers); scopes the driver opens meanwhile count again.
// Ticks are the processor's time-stamp counter where there is one, the same stamp the
// simulated adapter times its entries with.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>

#if defined(__x86_64__)
#include <x86intrin.h>
#endif

namespace sched::meter {

inline uint64_t Tick() {
#if defined(__x86_64__)
  return __rdtsc();
#else
  return static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
#endif
}

// The calling thread's CPU time in nanoseconds (CLOCK_THREAD_CPUTIME_ID). A system call of
// its own: for a figure over a span of a thread's work, never inside a scope switch.
inline uint64_t ThreadCpuNs() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<uint64_t>(t.tv_sec) * 1'000'000'000ull + static_cast<uint64_t>(t.tv_nsec);
}

enum class Owner : uint8_t { Driver, Host, Platform, Model };

namespace detail {
inline std::atomic<uint64_t> host_ticks{0};
inline std::atomic<uint64_t> platform_ticks{0};
struct ThreadState {
  Owner owner;
  uint64_t since;
};
inline constinit thread_local ThreadState thread{Owner::Driver, 0};

// Makes `to` the thread's owner at `now`; returns the owner it replaced.
inline Owner Switch(Owner to, uint64_t now) {
  ThreadState& t = thread;
  const Owner from = t.owner;
  if (from == Owner::Host)
    host_ticks.fetch_add(now - t.since, std::memory_order_relaxed);
  else if (from == Owner::Platform)
    platform_ticks.fetch_add(now - t.since, std::memory_order_relaxed);
  t.owner = to;
  t.since = now;
  return from;
}

constexpr bool TakesOver(Owner kind, Owner current) {
  switch (kind) {
    case Owner::Driver: return current != Owner::Driver && current != Owner::Model;
    case Owner::Host: return current == Owner::Driver || current == Owner::Platform;
    case Owner::Platform: return current == Owner::Driver;
    case Owner::Model: return current != Owner::Model;
  }
  return false;
}
}  // namespace detail

// Ticks charged so far, all threads together.
inline uint64_t HostTicks() { return detail::host_ticks.load(std::memory_order_relaxed); }
inline uint64_t PlatformTicks() { return detail::platform_ticks.load(std::memory_order_relaxed); }
inline Owner CurrentOwner() { return detail::thread.owner; }

template <Owner kKind>
class Scope {
 public:
  Scope() {
    if (detail::TakesOver(kKind, detail::thread.owner)) {
      prev_ = detail::Switch(kKind, Tick());
      active_ = true;
    }
  }
  ~Scope() {
    if (active_) detail::Switch(prev_, Tick());
  }
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;

 private:
  Owner prev_ = Owner::Driver;
  bool active_ = false;
};

using HostScope = Scope<Owner::Host>;
using PlatformScope = Scope<Owner::Platform>;
using DriverCallout = Scope<Owner::Driver>;

// A model entry timed by the model itself, with its own stamps: Enter at the stamp its
// timing starts with, Leave at the one it ends with.
class ModelEntry {
 public:
  explicit ModelEntry(uint64_t now) {
    if (detail::TakesOver(Owner::Model, detail::thread.owner)) {
      prev_ = detail::Switch(Owner::Model, now);
      active_ = true;
    }
  }
  void Leave(uint64_t now) {
    if (active_) detail::Switch(prev_, now);
    active_ = false;
  }
  ~ModelEntry() { Leave(Tick()); }
  ModelEntry(const ModelEntry&) = delete;
  ModelEntry& operator=(const ModelEntry&) = delete;

 private:
  Owner prev_ = Owner::Driver;
  bool active_ = false;
};

}  // namespace sched::meter
