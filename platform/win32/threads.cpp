/*
 * Provides threads, mutexes and module resources with Win32 calling rules on top of pthreads and
 * the C++ library. Thread and mutex handles are keys into one table under g_m; events are probed
 * through a separate function. Waits are polling loops that probe the handles in index order,
 * check the virtual clock and sleep briefly in real time. A thread's shared record links its
 * handle, its thread-local pointer and the mutexes it took, which is how a wait learns that an
 * owner has ended.
 */
#include "platform/win32/threads.h"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/sched/sched.h"

namespace {

// Shared by the handle table, the running thread and mutexes it took, so it outlives a closed
// handle. The fields that change after creation are atomic because they are read without g_m.
struct ThreadObj {
  std::atomic<bool> ended{false};
  std::atomic<DWORD> exitCode{STILL_ACTIVE};
  std::atomic<int> priority{THREAD_PRIORITY_NORMAL};
  DWORD id = 0;
};

// Recursion 0 means free; otherwise it counts the owner's holds. Once the handle is published, the
// fields are touched under g_m.
struct MutexObj {
  std::thread::id owner{};
  std::shared_ptr<ThreadObj> ownerThread;  // null for a thread CreateThread did not start
  uint32_t recursion = 0;
  bool abandoned = false;
};

// Exactly one of the two pointers is set.
struct Object {
  std::shared_ptr<ThreadObj> thread;
  std::shared_ptr<MutexObj> mutex;
};

std::mutex g_m;
std::map<HANDLE, Object> g_objects;
// Handle values grow by 4 and are not reused, so a closed handle does not come to name a newer
// object.
uintptr_t g_next = 0x50000000;
std::atomic<DWORD> g_next_tid{0x1000};
std::atomic<bool> g_fail_priority{false};
std::atomic<int> g_timed_waiters{0};
std::atomic<int> g_live_threads{0};
thread_local std::shared_ptr<ThreadObj> t_self;

HANDLE NewHandle(Object o) {
  std::lock_guard<std::mutex> g(g_m);
  HANDLE h = reinterpret_cast<HANDLE>(g_next);
  g_next += 4;
  g_objects[h] = std::move(o);
  return h;
}

// Copies the shared pointers out, so the object stays alive after the lock is dropped even if
// another thread closes the handle.
bool Find(HANDLE h, Object* o) {
  std::lock_guard<std::mutex> g(g_m);
  auto it = g_objects.find(h);
  if (it == g_objects.end()) return false;
  *o = it->second;
  return true;
}

// A mutex is free, or held by an owner that ended (abandoned). Under g_m.
enum class Take { No, Yes, Abandoned };
Take TryTakeMutex(MutexObj& m) {
  const auto me = std::this_thread::get_id();
  if (m.recursion > 0 && m.owner == me) {
    m.recursion++;
    return Take::Yes;
  }
  // An ended owner can be noticed only if CreateThread started it; for other threads ownerThread
  // is null and the mutex stays held.
  const bool ownerGone = m.recursion > 0 && m.ownerThread && m.ownerThread->ended.load();
  if (m.recursion > 0 && !ownerGone) return Take::No;
  m.owner = me;
  m.ownerThread = t_self;
  m.recursion = 1;
  const bool abandoned = ownerGone || m.abandoned;
  m.abandoned = false;
  return abandoned ? Take::Abandoned : Take::Yes;
}

// Allocated by CreateThread and freed by ThreadMain, or by CreateThread itself when the start
// fails.
struct StartRecord {
  LPTHREAD_START_ROUTINE start;
  LPVOID parameter;
  std::shared_ptr<ThreadObj> self;
};

void* ThreadMain(void* p) {
  std::unique_ptr<StartRecord> rec(static_cast<StartRecord*>(p));
  t_self = rec->self;
  const DWORD code = rec->start(rec->parameter);
  // The exit code is stored before ended, so whoever sees the thread as ended reads its final code
  // and not STILL_ACTIVE.
  rec->self->exitCode.store(code);
  rec->self->ended.store(true);
  g_live_threads--;
  t_self.reset();
  return nullptr;
}

// One probe of every handle; WAIT_TIMEOUT when none is signalled.
DWORD ProbeOnce(DWORD count, const HANDLE* handles) {
  for (DWORD i = 0; i < count; ++i) {
    // 1 means signalled and taken, 0 an unsignalled event; other results send the handle to the
    // table here.
    const int ev = platform::win32::detail::TryTakeEvent(handles[i]);
    if (ev == 1) return WAIT_OBJECT_0 + i;
    if (ev == 0) continue;
    Object o;
    if (!Find(handles[i], &o)) {
      SetLastError(ERROR_INVALID_HANDLE);
      return WAIT_FAILED;
    }
    if (o.thread) {
      if (o.thread->ended.load()) return WAIT_OBJECT_0 + i;
    } else if (o.mutex) {
      // Find has released g_m by now. It must not be called under this lock, as std::mutex is not
      // recursive.
      std::lock_guard<std::mutex> g(g_m);
      const Take t = TryTakeMutex(*o.mutex);
      if (t == Take::Yes) return WAIT_OBJECT_0 + i;
      if (t == Take::Abandoned) return WAIT_ABANDONED_0 + i;
    }
  }
  return WAIT_TIMEOUT;
}

}  // namespace

HANDLE CreateMutexA(LPSECURITY_ATTRIBUTES, BOOL initial_owner, LPCSTR name) {
  if (name) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return nullptr;
  }
  auto m = std::make_shared<MutexObj>();
  if (initial_owner) {
    m->owner = std::this_thread::get_id();
    m->ownerThread = t_self;
    m->recursion = 1;
  }
  SetLastError(ERROR_SUCCESS);
  return NewHandle({nullptr, m});
}

BOOL ReleaseMutex(HANDLE mutex) {
  Object o;
  if (!Find(mutex, &o) || !o.mutex) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  std::lock_guard<std::mutex> g(g_m);
  MutexObj& m = *o.mutex;
  if (m.recursion == 0 || m.owner != std::this_thread::get_id()) {
    SetLastError(ERROR_NOT_OWNER);
    return 0;
  }
  if (--m.recursion == 0) {
    m.owner = {};
    m.ownerThread.reset();
  }
  return 1;
}

HANDLE CreateThread(LPSECURITY_ATTRIBUTES, size_t, LPTHREAD_START_ROUTINE start, LPVOID parameter,
                    DWORD creation_flags, LPDWORD thread_id) {
  // Creation flags, such as a suspended start, are refused and not ignored.
  if (!start || creation_flags != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto self = std::make_shared<ThreadObj>();
  self->id = g_next_tid.fetch_add(4);
  HANDLE h = NewHandle({self, nullptr});
  auto* rec = new StartRecord{start, parameter, self};
  // Counted before the start, since a short thread may end and count itself down before
  // pthread_create returns.
  g_live_threads++;
  pthread_t t;
  if (pthread_create(&t, nullptr, ThreadMain, rec) != 0) {
    g_live_threads--;
    delete rec;
    std::lock_guard<std::mutex> g(g_m);
    g_objects.erase(h);
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  // Nothing joins the thread; waiters watch its ended flag instead.
  pthread_detach(t);
  if (thread_id) *thread_id = self->id;
  return h;
}

BOOL SetThreadPriority(HANDLE thread, int priority) {
  Object o;
  if (!Find(thread, &o) || !o.thread) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  if (g_fail_priority.load()) {
    SetLastError(ERROR_ACCESS_DENIED);
    return 0;
  }
  // The value is only recorded; host scheduling does not change.
  o.thread->priority.store(priority);
  return 1;
}

int GetThreadPriority(HANDLE thread) {
  Object o;
  if (!Find(thread, &o) || !o.thread) return THREAD_PRIORITY_ERROR_RETURN;
  return o.thread->priority.load();
}

BOOL GetExitCodeThread(HANDLE thread, LPDWORD exit_code) {
  Object o;
  if (!Find(thread, &o) || !o.thread || !exit_code) return 0;
  *exit_code = o.thread->exitCode.load();
  return 1;
}

DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL wait_all, DWORD milliseconds) {
  if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || !handles || wait_all) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  const bool timed = milliseconds != 0 && milliseconds != INFINITE;
  // Virtual ticks: 5000 ms after Now() in the unit of kTicksPerMs. For 0 and INFINITE the value is
  // not used.
  const sched::Ticks deadline =
      sched::Now() + static_cast<sched::Ticks>(milliseconds) * sched::kTicksPerMs;
  // Raised after the deadline is fixed, so a test that sees the count may advance the clock
  // without moving the deadline.
  if (timed) g_timed_waiters++;
  DWORD r;
  for (;;) {
    // The probe comes before the deadline check, so an object found signalled wins even when the
    // time is already up.
    r = ProbeOnce(count, handles);
    if (r != WAIT_TIMEOUT || milliseconds == 0) break;
    if (timed && sched::Now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  if (timed) g_timed_waiters--;
  return r;
}

namespace {
// Type and name are copied, but data is only pointed to and must outlive the entry.
struct Resource {
  HMODULE module;
  std::string type;
  std::string name;
  const void* data;
  uint32_t size;
};
std::mutex& ResM() {
  static std::mutex m;
  return m;
}
// Entries are held by pointer because an HRSRC is the entry's address, which must stay valid when
// the vector grows.
std::vector<std::unique_ptr<Resource>>& Resources() {
  static std::vector<std::unique_ptr<Resource>> v;
  return v;
}
}  // namespace

HRSRC FindResourceA(HMODULE module, LPCSTR name, LPCSTR type) {
  if (!name || !type) return nullptr;
  std::lock_guard<std::mutex> g(ResM());
  // The comparison is exact and respects case; among duplicates the first registered wins.
  for (auto& r : Resources())
    if (r->module == module && r->name == name && r->type == type) return reinterpret_cast<HRSRC>(r.get());
  SetLastError(1813u);  // ERROR_RESOURCE_TYPE_NOT_FOUND
  return nullptr;
}

HGLOBAL LoadResource(HMODULE, HRSRC resource) { return resource; }
DWORD SizeofResource(HMODULE, HRSRC resource) {
  return resource ? reinterpret_cast<Resource*>(resource)->size : 0;
}
LPVOID LockResource(HGLOBAL data) {
  return data ? const_cast<void*>(static_cast<Resource*>(data)->data) : nullptr;
}

namespace platform::win32 {
void RegisterResource(const void* anchor, const char* type, const char* name, const void* data, uint32_t size) {
  std::lock_guard<std::mutex> g(ResM());
  Resources().push_back(std::make_unique<Resource>(Resource{ModuleOf(anchor), type, name, data, size}));
}
void FailSetThreadPriority(bool fail) { g_fail_priority.store(fail); }
int TimedWaiterCount() { return g_timed_waiters.load(); }
int LiveThreadCount() { return g_live_threads.load(); }

namespace detail {
// Closing drops only the table's reference; a running thread goes on. False means the handle is
// not in this table.
bool CloseThreadOrMutexHandle(HANDLE h) {
  std::lock_guard<std::mutex> g(g_m);
  return g_objects.erase(h) > 0;
}
// The wide result keeps -1, for a handle not in this table, apart from WAIT_FAILED, which is a
// positive DWORD value.
int64_t WaitOtherObject(HANDLE h, DWORD milliseconds) {
  Object o;
  if (!Find(h, &o)) return -1;
  return WaitForMultipleObjects(1, &h, 0, milliseconds);
}
}  // namespace detail
}  // namespace platform::win32
