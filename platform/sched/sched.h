// The execution model that stands in for the processors, the interrupt controller and
// the clock: a virtual clock, per-thread IRQL, timer objects, deferred work (DPCs, work
// items) and device-model events.
//
// Two modes:
//   Virtual  - one thread. Time moves only when a test advances it or code stalls or
//              sleeps. Due work runs on the thread that moves the clock, in due order
//              (ties in scheduling order), so every run is deterministic.
//   Threaded - timer callbacks and work items run on a pool of worker threads, several at
//              once; the clock still moves only by Advance/stall/sleep.
//
// Processor work (timers, DPCs, work items) only runs on the advancing thread while that
// thread is at PASSIVE_LEVEL, because a thread at DISPATCH_LEVEL may hold spin locks that
// the work needs ("another processor" would spin on them). Device events (the simulated
// adapter's own clock-driven behaviour) run on every clock movement, stalls included.
#pragma once

#include <cstdint>
#include <functional>

namespace sched {

using Ticks = int64_t;                      // 100 ns units
constexpr Ticks kTicksPerUs = 10;
constexpr Ticks kTicksPerMs = 10'000;
constexpr Ticks kTicksPerSecond = 10'000'000;

enum class Mode { Virtual, Threaded };

// Per-thread state behind the IRQL and held-lock calls below, inline because every spin
// lock and allocation consults it.
namespace detail {
struct ThreadState {
  uint8_t irql;
  uint32_t spin_locks;
};
extern constinit thread_local ThreadState t_thread;
[[noreturn]] void LoweredHoldingLocks(uint8_t irql);
[[noreturn]] void ReleasedUnheldLock();
}  // namespace detail

// IRQL of the calling thread (0 passive, 1 APC, 2 dispatch, >2 device levels).
inline uint8_t CurrentIrql() { return detail::t_thread.irql; }
inline void SetCurrentIrql(uint8_t irql) {
  if (irql < 2 && detail::t_thread.spin_locks != 0) detail::LoweredHoldingLocks(irql);
  detail::t_thread.irql = irql;
}

// Spin locks the calling thread holds (kernel and NDIS spin locks, interrupt locks). A
// DPC, timer callback, work item, ISR or synchronised routine must return at the IRQL it
// was entered with and holding no more locks than it was entered with; an IRQL below
// DISPATCH_LEVEL while the count is not 0 is a fatal error of whoever lowers it.
inline uint32_t HeldSpinLockCount() { return detail::t_thread.spin_locks; }
inline void NoteSpinLockAcquired() { detail::t_thread.spin_locks++; }
inline void NoteSpinLockReleased() {
  if (detail::t_thread.spin_locks == 0) detail::ReleasedUnheldLock();
  detail::t_thread.spin_locks--;
}

// Fatal unless the calling thread is back at `irql` with `held` spin locks: `what` (for
// example "DPC") returned from a routine entered at that IRQL with that count.
void CheckReturnState(const char* what, uint8_t irql, uint32_t held);

// Restart the model: drops every queued item, sets the clock to 0 and chooses the mode.
// Only call while nothing runs (between tests).
void Reset(Mode mode = Mode::Virtual, unsigned worker_threads = 4);
Mode CurrentMode();

Ticks Now();

// Move the clock forward, running device events and (from PASSIVE_LEVEL) processor work
// that becomes due, in due order. In threaded mode processor work is handed to workers.
void AdvanceBy(Ticks delta);
void AdvanceTo(Ticks when);
inline void AdvanceMs(uint64_t ms) { AdvanceBy(static_cast<Ticks>(ms) * kTicksPerMs); }
inline void AdvanceUs(uint64_t us) { AdvanceBy(static_cast<Ticks>(us) * kTicksPerUs); }

// Run processor work that is due now (virtual mode, caller at PASSIVE_LEVEL); in threaded
// mode wait until the workers are idle and nothing due is left.
void RunPending();
// Threaded mode: wait until no work is queued or running. Virtual mode: RunPending().
void WaitIdle();

// A busy wait (KeStallExecutionProcessor) and a sleep (NdisMSleep): both move the clock.
void Stall(uint64_t microseconds);
void Sleep(uint64_t microseconds);

// ---- Timers -------------------------------------------------------------------------
// A timer is owned by its user (embedded in the platform timer object). States:
// idle -> queued (due) -> taken (off the queue, callback not yet entered) -> running.
struct Timer;
using TimerCallback = void (*)(void* context);

Timer* TimerCreate(TimerCallback callback, void* context);
// Queue (or re-queue) to fire at `due`; period > 0 re-queues after each expiry.
// Returns true when the timer was already queued (its old due time is replaced).
bool TimerSet(Timer* t, Ticks due, Ticks period);
// Removes a queued timer: true when it was removed before being taken.
bool TimerCancel(Timer* t);
// Cancels, discards a taken-but-not-entered expiry, and waits for a running callback of
// this timer on another thread to return. Freeing a timer from inside its own callback
// is a fatal error.
void TimerDestroy(Timer* t);
bool TimerIsQueued(Timer* t);

// Test control of the cancel/expiry race: while holding is on, each timer that falls due
// is taken off the queue but its callback is not entered; it waits in the held list.
// `auto_release_after` > 0 makes each held expiry enter its callback that many ticks
// later (when the clock gets there); 0 keeps it until ReleaseHeldTimers().
void HoldTimerCallbacks(bool on, Ticks auto_release_after = 0);
unsigned HeldTimerCount();
void ReleaseHeldTimers();

// ---- Deferred processor work (DPCs at DISPATCH_LEVEL, work items at PASSIVE_LEVEL) ----
uint64_t QueueWork(uint8_t irql, std::function<void()> fn);
// Work due at a later time (used by models that complete something after a delay).
uint64_t QueueWorkAt(Ticks due, uint8_t irql, std::function<void()> fn);
bool CancelWork(uint64_t id);
unsigned PendingWorkCount();
// The due time of the earliest queued timer expiry, work item or device event; kNever
// when nothing is queued. (What a blocked waiter advances the clock to.)
constexpr Ticks kNever = INT64_MAX;
Ticks NextDueTime();

// ---- Device events -----------------------------------------------------------------
// Run on the thread that moves the clock past `due`, whatever its IRQL, one at a time.
uint64_t ScheduleDeviceEvent(Ticks due, std::function<void()> fn);
bool CancelDeviceEvent(uint64_t id);

// Hook run after every clock movement and work item (the interrupt model uses it to
// deliver pending interrupts when the IRQL allows). One hook per owner id.
void SetPollHook(int owner, std::function<void()> hook);

// Loud failure: prints and aborts (used for calls made at the wrong IRQL and the like).
// Inside a call a host made into a driver (see SetFatalCall) the message names that call.
[[noreturn]] void Fatal(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// The entry point the calling thread runs for a host ("MiniportShutdownEx"), named by a
// Fatal error raised inside it; null for none. Returns the name it replaces.
const char* SetFatalCall(const char* call);

}  // namespace sched
