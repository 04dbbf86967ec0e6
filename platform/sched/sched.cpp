/*
 * Runs a simulated clock and whatever falls due on it. Timers, work and device events share one
 * map ordered by due time; AdvanceTo walks it, moves the clock to each entry, and runs the entry
 * on the calling thread or, in threaded mode, hands processor work to the pool through the ready
 * list. Stall, Sleep, RunPending and WaitIdle all go through AdvanceTo, and queueing something
 * never runs it. One mutex guards the queue, the timers and the lists; it is released around
 * callbacks and hooks, so that they can call the scheduler again.
 */
#include "platform/sched/sched.h"

#include "platform/sched/meter.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

namespace sched {

namespace {

constexpr uint8_t kPassive = 0;
constexpr uint8_t kApc = 1;
constexpr uint8_t kDispatch = 2;

using detail::t_thread;

// HeldRelease is an expiry that was held earlier, so it skips the hold check that a TimerExpiry
// goes through.
enum class Kind { TimerExpiry, HeldRelease, Work, Device };

// seq is unique, so no two entries share a key: {500, 3} runs before {500, 7}, and both before
// {501, 1}.
struct Key {
  Ticks due;
  uint64_t seq;
  bool operator<(const Key& o) const { return due != o.due ? due < o.due : seq < o.seq; }
};

struct Entry {
  Kind kind;
  Timer* timer = nullptr;
  uint8_t irql = kPassive;
  // Timer entries keep 0 and are found through Timer::key instead.
  uint64_t id = 0;
  std::function<void()> fn{};
};

}  // namespace

// key names the TimerExpiry entry and counts only while queued is true; a HeldRelease entry cannot
// be reached through it. When an expiry is taken, the queue entry's reference travels with it
// through the held or ready list until EnterTimer drops it.
struct Timer {
  TimerCallback callback;
  void* context;
  bool queued = false;
  Key key{};
  Ticks period = 0;
  bool destroyed = false;
  int refs = 1;          // the owner's reference plus one per queue entry naming it
  int taken = 0;         // expiries off the queue whose callback was not entered yet
  std::thread::id running{};
  bool is_running = false;
};

namespace {

struct State {
  std::mutex m;
  std::condition_variable cv;  // timer finished running; worker became idle; work queued
  // Written only with the lock held; Now reads it without.
  std::atomic<Ticks> now{0};
  uint64_t seq = 0;
  // Starts at 1 because id 0 marks an entry without one. Reset does not rewind it, so an id from
  // before a Reset cannot cancel newer work.
  uint64_t next_id = 1;
  std::map<Key, Entry> queue;
  std::unordered_map<uint64_t, Key> by_id;   // work and device events, for cancellation
  Mode mode = Mode::Virtual;
  bool hold = false;
  Ticks hold_release_after = 0;
  std::vector<Timer*> held;
  std::map<int, std::function<void()>> hooks;
  // The hooks as RunHooks calls them, rebuilt when they change: the hook runs after every
  // clock movement, so it takes no copy of its own.
  std::shared_ptr<const std::vector<std::function<void()>>> hook_list;
  std::atomic<uint64_t> hook_generation{1};  // moves on whenever hook_list is replaced
  // threaded mode
  std::deque<Entry> ready;
  std::vector<std::thread> workers;
  unsigned busy = 0;
  bool stopping = false;
  std::mutex device_mutex;  // device events run one at a time
};

State& S() {
  static State* s = new State;  // never destroyed: workers may outlive static teardown
  return *s;
}

void DropRef(Timer* t) {  // lock held
  if (--t->refs == 0) delete t;
}

Key NewKey(State& s, Ticks due) { return Key{due, s.seq++}; }

// Each thread keeps the snapshot it last took and takes a new one, under the lock, only
// when the list was replaced since: the clock moves far more often than hooks change. A
// nested call (a hook that moves the clock) keeps the snapshot the outer call walks.
// The plain words are read on every call; the owning pointer only when the list changes.
constinit thread_local uint64_t t_hook_generation = 0;
constinit thread_local const std::vector<std::function<void()>>* t_hook_view = nullptr;
constinit thread_local int t_hook_depth = 0;
thread_local std::shared_ptr<const std::vector<std::function<void()>>> t_hooks;

// Call without the lock, which this takes itself when the list has changed. A thread's generation
// starts at 0 and the shared one at 1, so the first call on a thread fetches the list.
void RunHooks() {
  State& s = S();
  if (t_hook_depth == 0 && s.hook_generation.load(std::memory_order_acquire) != t_hook_generation) {
    std::lock_guard<std::mutex> g(s.m);
    t_hooks = s.hook_list;
    t_hook_view = t_hooks.get();
    t_hook_generation = s.hook_generation.load(std::memory_order_relaxed);
  }
  const std::vector<std::function<void()>>* hooks = t_hook_view;
  if (!hooks) return;
  t_hook_depth++;
  for (auto& h : *hooks) h();
  t_hook_depth--;
}

// Called with the lock held.
void RebuildHookList(State& s) {
  auto list = std::make_shared<std::vector<std::function<void()>>>();
  for (auto& [k, h] : s.hooks) list->push_back(h);
  s.hook_list = list->empty() ? nullptr : std::move(list);
  s.hook_generation.fetch_add(1, std::memory_order_release);
}

// Enter the callback of a taken expiry on this thread. Lock held on entry and exit.
void EnterTimer(std::unique_lock<std::mutex>& lk, Timer* t) {
  State& s = S();
  t->taken--;
  if (t->destroyed) {
    DropRef(t);
    return;
  }
  while (t->is_running) s.cv.wait(lk);  // one timer's callback never runs twice at once
  // The wait released the lock, so TimerDestroy may have marked the timer meanwhile; the callback
  // must then not start.
  if (t->destroyed) {
    DropRef(t);
    return;
  }
  t->is_running = true;
  t->running = std::this_thread::get_id();
  TimerCallback cb = t->callback;
  void* ctx = t->context;
  lk.unlock();
  const uint8_t saved = t_thread.irql;
  const uint32_t held = t_thread.spin_locks;
  t_thread.irql = kDispatch;
  {
    meter::DriverCallout callout;
    cb(ctx);
  }
  CheckReturnState("timer callback", kDispatch, held);
  t_thread.irql = saved;
  lk.lock();
  t->is_running = false;
  t->running = std::thread::id{};
  // Wakes both another expiry of this timer and a TimerDestroy waiting for the callback to return.
  s.cv.notify_all();
  DropRef(t);
}

// Lock held on entry and exit but released in between, so no iterator into the queue stays valid
// across this call.
void RunEntryHere(std::unique_lock<std::mutex>& lk, Entry& e) {
  State& s = S();
  if (e.kind == Kind::TimerExpiry || e.kind == Kind::HeldRelease) {
    EnterTimer(lk, e.timer);
    return;
  }
  lk.unlock();
  if (e.kind == Kind::Device) {
    // Keeps device events apart when several threads move the clock. The event runs at the
    // caller's IRQL and without a DriverCallout, so its time stays with the current owner unless
    // it opens a scope itself.
    std::lock_guard<std::mutex> dg(s.device_mutex);
    e.fn();
  } else {
    const uint8_t saved = t_thread.irql;
    const uint32_t held = t_thread.spin_locks;
    t_thread.irql = e.irql;
    {
      meter::DriverCallout callout;
      e.fn();
    }
    CheckReturnState(e.irql >= kDispatch ? "DPC" : "work item", e.irql, held);
    t_thread.irql = saved;
  }
  lk.lock();
}

void WorkerLoop() {
  State& s = S();
  std::unique_lock<std::mutex> lk(s.m);
  for (;;) {
    s.cv.wait(lk, [&] { return s.stopping || !s.ready.empty(); });
    // Stopping alone is not enough to leave: entries already handed over still run before the pool
    // ends.
    if (s.stopping && s.ready.empty()) return;
    Entry e = std::move(s.ready.front());
    s.ready.pop_front();
    // Raised under the same lock hold that popped the entry; otherwise WaitIdle could see an empty
    // list and no busy worker while the entry is about to run.
    s.busy++;
    RunEntryHere(lk, e);
    s.busy--;
    s.cv.notify_all();
    lk.unlock();
    RunHooks();
    lk.lock();
  }
}

// Takes a due timer expiry off the queue: returns true when its callback should be
// entered now (false when it was held).
bool TakeExpiry(State& s, Timer* t) {
  t->queued = false;
  if (t->period > 0 && !t->destroyed) {
    // Counts from the old due time, not from the clock, so periods do not drift and a long jump
    // skips none: first due 10'000 with period 10'000, AdvanceTo(35'000) expires at 10'000, 20'000
    // and 30'000 and leaves 40'000 queued.
    t->key = NewKey(s, t->key.due + t->period);
    t->queued = true;
    t->refs++;
    s.queue.emplace(t->key, Entry{Kind::TimerExpiry, t});
  }
  t->taken++;
  if (s.hold) {
    if (s.hold_release_after > 0) {
      // An expiry taken at clock 1'000 with a delay of 200 enters its callback at 1'200.
      s.queue.emplace(NewKey(s, s.now.load() + s.hold_release_after), Entry{Kind::HeldRelease, t});
    } else {
      s.held.push_back(t);
    }
    return false;
  }
  return true;
}

// In threaded mode the advancing thread only hands processor work over, so its own IRQL does not
// matter.
bool Runnable(const State& s, const Entry& e, bool passive_here) {
  if (e.kind == Kind::Device) return true;
  return s.mode == Mode::Threaded || passive_here;
}

}  // namespace

namespace detail {
constinit thread_local ThreadState t_thread{kPassive, 0};

void LoweredHoldingLocks(uint8_t irql) {
  Fatal("IRQL lowered from %u to %u while the thread holds %u spin locks", t_thread.irql, irql, t_thread.spin_locks);
}
void ReleasedUnheldLock() { Fatal("spin lock released by a thread that holds none"); }
}  // namespace detail

// Compares for equality, so returning with fewer locks than on entry is fatal too. Call it before
// restoring the saved IRQL, or a wrong level would be hidden.
void CheckReturnState(const char* what, uint8_t irql, uint32_t held) {
  const detail::ThreadState& t = t_thread;
  if (t.irql != irql) Fatal("%s returned at IRQL %u; it was entered at IRQL %u", what, t.irql, irql);
  if (t.spin_locks != held)
    Fatal("%s returned at IRQL %u holding %u spin locks; it was entered holding %u", what, t.irql, t.spin_locks, held);
}

void Reset(Mode mode, unsigned worker_threads) {
  State& s = S();
  {
    std::unique_lock<std::mutex> lk(s.m);
    s.stopping = true;
    s.cv.notify_all();
  }
  // Joined without the lock, since the workers need it to drain the ready list and leave.
  for (auto& w : s.workers) w.join();
  std::unique_lock<std::mutex> lk(s.m);
  s.workers.clear();
  s.stopping = false;
  for (auto& [k, e] : s.queue) {
    if (e.timer) {
      e.timer->queued = false;
      DropRef(e.timer);
    }
  }
  s.queue.clear();
  s.by_id.clear();
  s.ready.clear();
  for (Timer* t : s.held) {
    t->taken--;
    DropRef(t);
  }
  s.held.clear();
  s.hold = false;
  s.hold_release_after = 0;
  s.hooks.clear();
  s.hook_list = nullptr;
  // Moves on rather than restarting, so a thread that kept an old snapshot notices the change.
  s.hook_generation.fetch_add(1, std::memory_order_release);
  s.now = 0;
  s.busy = 0;
  s.mode = mode;
  t_thread.irql = kPassive;
  t_thread.spin_locks = 0;
  if (mode == Mode::Threaded) {
    if (worker_threads == 0) worker_threads = 1;
    for (unsigned i = 0; i < worker_threads; i++) s.workers.emplace_back(WorkerLoop);
  }
}

Mode CurrentMode() { return S().mode; }

Ticks Now() { return S().now.load(std::memory_order_acquire); }

// Entries queued by callbacks during the call also run in it if they are due by `when`. A `when`
// in the past does not turn the clock back, but the hooks still run.
void AdvanceTo(Ticks when) {
  meter::PlatformScope scope;
  State& s = S();
  const bool passive_here = t_thread.irql <= kApc;
  std::unique_lock<std::mutex> lk(s.m);
  for (;;) {
    // Searches from the front each round because the queue may have changed while the lock was
    // released. Work that cannot run at this IRQL is stepped over, not removed, so device events
    // behind it still run.
    auto it = s.queue.begin();
    for (; it != s.queue.end() && it->first.due <= when; ++it) {
      if (Runnable(s, it->second, passive_here)) break;
    }
    if (it == s.queue.end() || it->first.due > when) break;
    // Stepped-over work can be overdue: due at 100 but passed at DISPATCH_LEVEL on the way to 500,
    // it runs later with the clock still at 500.
    if (it->first.due > s.now.load()) s.now.store(it->first.due, std::memory_order_release);
    Entry e = std::move(it->second);
    s.queue.erase(it);
    // Once taken, an entry can no longer be cancelled by id.
    if (e.id) s.by_id.erase(e.id);
    if (e.kind == Kind::TimerExpiry && !TakeExpiry(s, e.timer)) continue;
    if (s.mode == Mode::Threaded && e.kind != Kind::Device) {
      s.ready.push_back(std::move(e));
      s.cv.notify_all();
      continue;
    }
    RunEntryHere(lk, e);
    lk.unlock();
    RunHooks();
    lk.lock();
  }
  // A callback may have moved the clock past `when`: in AdvanceTo(1'000), a callback at 900 that
  // stalls 20 us (200 ticks) leaves it at 1'100.
  if (when > s.now.load()) s.now.store(when, std::memory_order_release);
  lk.unlock();
  RunHooks();
}

void AdvanceBy(Ticks delta) {
  if (delta < 0) delta = 0;
  AdvanceTo(Now() + delta);
}

void RunPending() {
  if (S().mode == Mode::Threaded) {
    WaitIdle();
    return;
  }
  AdvanceTo(Now());
}

// Must not be called from a worker in threaded mode: its own entry counts as busy, so the wait
// would never end.
void WaitIdle() {
  meter::PlatformScope scope;
  State& s = S();
  if (s.mode == Mode::Virtual) {
    AdvanceTo(Now());
    return;
  }
  for (;;) {
    AdvanceTo(Now());
    std::unique_lock<std::mutex> lk(s.m);
    {
      meter::DriverCallout callout;  // the workers' time, not the clock's
      s.cv.wait(lk, [&] { return s.ready.empty() && s.busy == 0; });
    }
    auto it = s.queue.begin();
    // Workers may have queued more due work while they ran; go round again until none is left.
    if (it == s.queue.end() || it->first.due > s.now.load()) return;
  }
}

// Allowed at any IRQL; at DISPATCH_LEVEL in virtual mode only device events run meanwhile.
// Stall(50) moves the clock 500 ticks.
void Stall(uint64_t microseconds) {
  AdvanceBy(static_cast<Ticks>(microseconds) * kTicksPerUs);
  if (S().mode == Mode::Threaded) std::this_thread::yield();
}

void Sleep(uint64_t microseconds) {
  if (t_thread.irql > kApc) Fatal("sleep of %llu us at IRQL %u", (unsigned long long)microseconds, t_thread.irql);
  AdvanceBy(static_cast<Ticks>(microseconds) * kTicksPerUs);
  // A short real pause, the same for any requested length, that gives the workers a chance to run.
  if (S().mode == Mode::Threaded) std::this_thread::sleep_for(std::chrono::microseconds(20));
}

Timer* TimerCreate(TimerCallback callback, void* context) {
  meter::PlatformScope scope;
  Timer* t = new Timer;
  t->callback = callback;
  t->context = context;
  return t;
}

// `due` is an absolute clock time. A time already past does not fire here but on the next clock
// movement or RunPending. An expiry already taken is not recalled.
bool TimerSet(Timer* t, Ticks due, Ticks period) {
  meter::PlatformScope scope;
  State& s = S();
  std::lock_guard<std::mutex> g(s.m);
  if (t->destroyed) Fatal("timer set after destruction");
  bool was = t->queued;
  if (was) {
    s.queue.erase(t->key);
    t->refs--;  // the queue's reference; the caller's keeps the timer alive
  }
  t->period = period;
  t->key = NewKey(s, due);
  t->queued = true;
  t->refs++;
  s.queue.emplace(t->key, Entry{Kind::TimerExpiry, t});
  return was;
}

// False does not mean the callback is over: an expiry already taken may still enter it or be
// running. TimerDestroy is the call that waits.
bool TimerCancel(Timer* t) {
  meter::PlatformScope scope;
  State& s = S();
  std::lock_guard<std::mutex> g(s.m);
  if (!t->queued) return false;
  s.queue.erase(t->key);
  t->queued = false;
  t->period = 0;
  t->refs--;  // the queue's reference; the caller's keeps the timer alive
  return true;
}

bool TimerIsQueued(Timer* t) {
  meter::PlatformScope scope;
  std::lock_guard<std::mutex> g(S().m);
  return t->queued;
}

void TimerDestroy(Timer* t) {
  meter::PlatformScope scope;
  State& s = S();
  std::unique_lock<std::mutex> lk(s.m);
  if (t->is_running && t->running == std::this_thread::get_id())
    Fatal("timer destroyed from inside its own callback");
  if (t->queued) {
    s.queue.erase(t->key);
    t->queued = false;
    DropRef(t);
  }
  // Set before the wait below, so an expiry waiting its turn in EnterTimer gives up instead of
  // starting the callback.
  t->destroyed = true;
  for (auto it = s.held.begin(); it != s.held.end();) {
    if (*it == t) {
      t->taken--;
      it = s.held.erase(it);
      DropRef(t);
    } else {
      ++it;
    }
  }
  {
    meter::DriverCallout callout;  // a callback running on another thread
    while (t->is_running) s.cv.wait(lk);
  }
  DropRef(t);  // the owner's reference; queued HeldRelease/ready entries hold their own
}

// Affects only expiries taken from now on; turning holding off does not release those already
// held.
void HoldTimerCallbacks(bool on, Ticks auto_release_after) {
  std::lock_guard<std::mutex> g(S().m);
  S().hold = on;
  S().hold_release_after = auto_release_after;
}

unsigned HeldTimerCount() {
  std::lock_guard<std::mutex> g(S().m);
  unsigned n = static_cast<unsigned>(S().held.size());
  for (auto& [k, e] : S().queue)
    if (e.kind == Kind::HeldRelease) n++;
  return n;
}

// Releases the held list only; expiries with an automatic release stay queued for their time.
void ReleaseHeldTimers() {
  meter::PlatformScope scope;
  State& s = S();
  std::unique_lock<std::mutex> lk(s.m);
  std::vector<Timer*> held;
  // Emptied first because running a callback releases the lock, and expiries held meanwhile belong
  // to the next release.
  held.swap(s.held);
  for (Timer* t : held) {
    if (s.mode == Mode::Threaded) {
      s.ready.push_back(Entry{Kind::HeldRelease, t});
      s.cv.notify_all();
    } else {
      Entry e{Kind::HeldRelease, t};
      RunEntryHere(lk, e);
    }
  }
}

// Workers take entries from the ready list only, so even in threaded mode this work waits until
// some thread moves the clock or calls RunPending or WaitIdle.
uint64_t QueueWorkAt(Ticks due, uint8_t irql, std::function<void()> fn) {
  meter::PlatformScope scope;
  State& s = S();
  std::lock_guard<std::mutex> g(s.m);
  uint64_t id = s.next_id++;
  Key k = NewKey(s, due);
  Entry e{Kind::Work};
  e.irql = irql;
  e.id = id;
  e.fn = std::move(fn);
  s.queue.emplace(k, std::move(e));
  s.by_id.emplace(id, k);
  s.cv.notify_all();
  return id;
}

uint64_t QueueWork(uint8_t irql, std::function<void()> fn) {
  meter::PlatformScope scope;  // the closure's move and destruction are the queue's
  return QueueWorkAt(Now(), irql, std::move(fn));
}

// Serves device events as well, since both draw ids from one counter. It does not wait for an
// entry that is already running.
bool CancelWork(uint64_t id) {
  meter::PlatformScope scope;
  State& s = S();
  std::lock_guard<std::mutex> g(s.m);
  auto it = s.by_id.find(id);
  if (it == s.by_id.end()) return false;
  s.queue.erase(it->second);
  s.by_id.erase(it);
  return true;
}

// Can lie at or before Now() when overdue work is still queued. Timers in the held list are not
// counted.
Ticks NextDueTime() {
  State& s = S();
  std::lock_guard<std::mutex> g(s.m);
  if (s.queue.empty()) return kNever;
  return s.queue.begin()->first.due;
}

// Ready and busy entries include timer callbacks; queued timers, device events and work due later
// are left out. Two ready, one running and one due work item give 4.
unsigned PendingWorkCount() {
  State& s = S();
  std::lock_guard<std::mutex> g(s.m);
  unsigned n = static_cast<unsigned>(s.ready.size()) + s.busy;
  for (auto& [k, e] : s.queue)
    if (e.kind == Kind::Work && k.due <= s.now.load()) n++;
  return n;
}

uint64_t ScheduleDeviceEvent(Ticks due, std::function<void()> fn) {
  meter::PlatformScope scope;
  State& s = S();
  std::lock_guard<std::mutex> g(s.m);
  uint64_t id = s.next_id++;
  Key k = NewKey(s, due);
  Entry e{Kind::Device};
  e.id = id;
  e.fn = std::move(fn);
  s.queue.emplace(k, std::move(e));
  s.by_id.emplace(id, k);
  return id;
}

bool CancelDeviceEvent(uint64_t id) { return CancelWork(id); }

// An empty hook removes the owner's entry. Hooks run in ascending owner order. A thread already
// walking the old list finishes it, so what a hook captures must outlast that walk.
void SetPollHook(int owner, std::function<void()> hook) {
  std::lock_guard<std::mutex> g(S().m);
  if (hook)
    S().hooks[owner] = std::move(hook);
  else
    S().hooks.erase(owner);
  RebuildHookList(S());
}

namespace {
constinit thread_local const char* t_fatal_call = nullptr;
}  // namespace

// Keeps the pointer, not a copy, so the string must stay valid until it is replaced. Putting the
// returned name back afterwards makes nested calls work.
const char* SetFatalCall(const char* call) {
  const char* old = t_fatal_call;
  t_fatal_call = call;
  return old;
}

// Takes no scheduler lock, so it can be called with the lock held, as TimerSet does.
void Fatal(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::fputs("FATAL: ", stderr);
  std::vfprintf(stderr, fmt, ap);
  if (t_fatal_call) std::fprintf(stderr, " (in %s)", t_fatal_call);
  std::fputc('\n', stderr);
  va_end(ap);
  std::fflush(stderr);
  std::abort();
}

}  // namespace sched
