#include "platform/kernel/event.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "platform/kernel/kernel.h"
#include "platform/sched/sched.h"

namespace {

// One lock and one condition for every waiter: a set wakes them all and each looks at
// its own condition. Waits are rare next to the data path, so the simplicity wins.
std::mutex g_wait_m;
std::condition_variable g_wait_cv;

// Real time a waiter gives other threads to signal before it looks again.
constexpr auto kGrace = std::chrono::microseconds(200);
// Real time the clock must stand still before a wait without time-out moves it: while
// another thread drives the clock (a sleep, a test), that thread's time is the one that
// passes.
constexpr auto kIdle = std::chrono::milliseconds(10);
std::atomic<uint64_t> g_sets{0};

// Waiters blocked on an object (under g_wait_m). A set marks the waiters it releases;
// each counts itself resumed when it returns, so that a sleeper can let them run on.
struct Blocked {
  void* object;
  bool released;
};
std::vector<Blocked*> g_blocked;
std::atomic<uint64_t> g_released{0};
std::atomic<int64_t> g_unresumed{0};
std::condition_variable g_resumed_cv;

bool EventReady(void* context) {
  auto* e = static_cast<KEVENT*>(context);
  if (e->SignalState == 0) return false;
  if (e->Type == SynchronizationEvent) e->SignalState = 0;
  return true;
}

}  // namespace

namespace platform {

namespace {

// A released waiter that runs again: it has resumed (true) or found its condition gone
// and waits on. Under g_wait_m.
void Resumed(Blocked* me) {
  if (!me->released) return;
  me->released = false;
  g_unresumed.fetch_sub(1);
  g_resumed_cv.notify_all();
}

}  // namespace

bool WaitOnClock(bool (*ready)(void* context), void* context, int64_t timeout_ticks) {
  const sched::Ticks start = sched::Now();
  const sched::Ticks deadline = timeout_ticks < 0 ? sched::kNever : start + timeout_ticks;
  sched::Ticks still_at = start;
  auto still_since = std::chrono::steady_clock::now();
  Blocked me{context, false};
  std::unique_lock<std::mutex> lk(g_wait_m);
  if (ready(context)) return true;
  g_blocked.push_back(&me);
  bool done = false;
  for (;;) {
    done = g_wait_cv.wait_for(lk, kGrace, [&] { return ready(context); });
    if (done) break;
    Resumed(&me);
    lk.unlock();
    if (sched::CurrentIrql() <= APC_LEVEL) {
      if (deadline == sched::kNever) {
        sched::AdvanceTo(sched::Now());  // work already due runs here
        const sched::Ticks now = sched::Now();
        const auto real = std::chrono::steady_clock::now();
        if (now != still_at) {
          still_at = now;
          still_since = real;
        } else if (real - still_since >= kIdle) {
          const sched::Ticks next = sched::NextDueTime();
          if (next != sched::kNever) sched::AdvanceTo(next > now ? next : now);
          still_since = real;
        }
      } else {
        const sched::Ticks now = sched::Now();
        if (now < deadline) {
          const sched::Ticks next = sched::NextDueTime();
          sched::AdvanceTo(next < deadline ? (next > now ? next : now) : deadline);
        }
      }
    }
    lk.lock();
    if (ready(context)) {
      done = true;
      break;
    }
    if (deadline != sched::kNever && sched::Now() >= deadline) break;
  }
  Resumed(&me);
  std::erase(g_blocked, &me);
  return done;
}

bool WaitForReleasedWaiters(int64_t real_ms) {
  std::unique_lock<std::mutex> lk(g_wait_m);
  return g_resumed_cv.wait_for(lk, std::chrono::milliseconds(real_ms), [] { return g_unresumed.load() == 0; });
}

uint64_t ReleasedWaiterCount() { return g_released.load(); }

uint64_t EventSetCount() { return g_sets.load(std::memory_order_relaxed); }

void NotifyWaiters() {
  { std::lock_guard<std::mutex> g(g_wait_m); }
  g_wait_cv.notify_all();
}

}  // namespace platform

void KeInitializeEvent(KEVENT* event, EVENT_TYPE type, BOOLEAN state) {
  std::lock_guard<std::mutex> g(g_wait_m);
  event->Type = static_cast<UCHAR>(type);
  event->SignalState = state ? 1 : 0;
}

LONG KeSetEvent(KEVENT* event, KPRIORITY /*increment*/, BOOLEAN /*wait*/) {
  platform::AssertIrqlAtMost(DISPATCH_LEVEL, "KeSetEvent");
  LONG previous;
  {
    std::lock_guard<std::mutex> g(g_wait_m);
    previous = event->SignalState;
    event->SignalState = 1;
    for (Blocked* b : g_blocked)
      if (b->object == event && !b->released) {
        b->released = true;
        g_released.fetch_add(1);
        g_unresumed.fetch_add(1);
        if (event->Type == SynchronizationEvent) break;
      }
  }
  g_sets.fetch_add(1, std::memory_order_relaxed);
  g_wait_cv.notify_all();
  return previous;
}

LONG KeResetEvent(KEVENT* event) {
  platform::AssertIrqlAtMost(DISPATCH_LEVEL, "KeResetEvent");
  std::lock_guard<std::mutex> g(g_wait_m);
  LONG previous = event->SignalState;
  event->SignalState = 0;
  return previous;
}

void KeClearEvent(KEVENT* event) { KeResetEvent(event); }

LONG KeReadStateEvent(KEVENT* event) {
  std::lock_guard<std::mutex> g(g_wait_m);
  return event->SignalState;
}

NTSTATUS KeWaitForSingleObject(PVOID object, KWAIT_REASON /*reason*/, KPROCESSOR_MODE /*mode*/,
                               BOOLEAN /*alertable*/, PLARGE_INTEGER timeout) {
  auto* e = static_cast<KEVENT*>(object);
  int64_t ticks = -1;
  if (timeout) {
    if (timeout->QuadPart < 0) {
      ticks = -timeout->QuadPart;
    } else if (timeout->QuadPart == 0) {
      ticks = 0;
    } else {
      LARGE_INTEGER now;
      KeQuerySystemTime(&now);
      ticks = timeout->QuadPart > now.QuadPart ? timeout->QuadPart - now.QuadPart : 0;
    }
  }
  if (ticks == 0) {
    std::lock_guard<std::mutex> g(g_wait_m);
    return EventReady(e) ? STATUS_SUCCESS : STATUS_TIMEOUT;
  }
  if (sched::CurrentIrql() > APC_LEVEL)
    sched::Fatal("KeWaitForSingleObject with a time-out at IRQL %u", sched::CurrentIrql());
  if (sched::HeldSpinLockCount())
    sched::Fatal("KeWaitForSingleObject while the thread holds %u spin locks", sched::HeldSpinLockCount());
  return platform::WaitOnClock(EventReady, e, ticks) ? STATUS_SUCCESS : STATUS_TIMEOUT;
}
