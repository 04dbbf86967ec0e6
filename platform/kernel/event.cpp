#include "platform/kernel/event.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "platform/kernel/kernel.h"
#include "platform/sched/sched.h"

namespace {

// One lock and one condition for every waiter: a set wakes them all and each looks at
// its own condition. Waits are rare next to the data path, so the simplicity wins.
std::mutex g_wait_m;
std::condition_variable g_wait_cv;

// Real time a waiter gives other threads to signal before it moves the clock.
constexpr auto kGrace = std::chrono::microseconds(200);

bool EventReady(void* context) {
  auto* e = static_cast<KEVENT*>(context);
  if (e->SignalState == 0) return false;
  if (e->Type == SynchronizationEvent) e->SignalState = 0;
  return true;
}

}  // namespace

namespace platform {

bool WaitOnClock(bool (*ready)(void* context), void* context, int64_t timeout_ticks) {
  const sched::Ticks start = sched::Now();
  const sched::Ticks deadline = timeout_ticks < 0 ? sched::kNever : start + timeout_ticks;
  for (;;) {
    {
      std::unique_lock<std::mutex> lk(g_wait_m);
      if (ready(context)) return true;
      if (g_wait_cv.wait_for(lk, kGrace, [&] { return ready(context); })) return true;
    }
    if (sched::CurrentIrql() > APC_LEVEL) continue;
    if (deadline == sched::kNever) {
      // Without a time-out the clock is left to whoever moves it; work already due runs.
      sched::AdvanceTo(sched::Now());
      continue;
    }
    const sched::Ticks now = sched::Now();
    if (now >= deadline) return false;
    const sched::Ticks next = sched::NextDueTime();
    sched::AdvanceTo(next < deadline ? (next > now ? next : now) : deadline);
  }
}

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
  }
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
