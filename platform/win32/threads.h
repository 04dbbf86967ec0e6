// Threads with priorities, unnamed recursive mutexes that know their owner and become
// abandoned when it ends, waits on several objects, and a module's embedded resources.
// Timed waits are measured on the virtual clock (platform/sched) and polled on real
// threads, so a test that moves the clock wakes them.
#pragma once

#include <cstdint>

#include "platform/win32/kevents.h"
#include "platform/win32/shell.h"
#include "platform/win32/usermode.h"

#define INFINITE 0xFFFFFFFFu
#define WAIT_ABANDONED_0 0x00000080u
#define MAXIMUM_WAIT_OBJECTS 64u
#define STILL_ACTIVE 259u
#define THREAD_PRIORITY_NORMAL 0
#define THREAD_PRIORITY_HIGHEST 2
#define THREAD_PRIORITY_ERROR_RETURN 0x7FFFFFFF
#define ERROR_NOT_OWNER 288u

using LPTHREAD_START_ROUTINE = DWORD (*)(LPVOID);
struct HRSRC__;
using HRSRC = HRSRC__*;
using HGLOBAL = void*;

// Unnamed only (a name gives null with ERROR_NOT_SUPPORTED). Recursive for its owner.
HANDLE CreateMutexA(LPSECURITY_ATTRIBUTES security, BOOL initial_owner, LPCSTR name);
// FALSE with ERROR_NOT_OWNER when the caller does not own it.
BOOL ReleaseMutex(HANDLE mutex);

// Starts `start(parameter)` on a new thread at normal priority; `creation_flags` must
// be 0. The handle becomes signalled when the thread ends; close it with CloseHandle.
HANDLE CreateThread(LPSECURITY_ATTRIBUTES security, size_t stack_size, LPTHREAD_START_ROUTINE start,
                    LPVOID parameter, DWORD creation_flags, LPDWORD thread_id);
// Records the priority (no privilege needed); fails while FailSetThreadPriority is on.
BOOL SetThreadPriority(HANDLE thread, int priority);
int GetThreadPriority(HANDLE thread);
BOOL GetExitCodeThread(HANDLE thread, LPDWORD exit_code);

// Events, mutexes and threads. The lowest signalled index wins; a mutex whose owner
// ended answers WAIT_ABANDONED_0 + index and is then owned by the caller. A time-out
// other than 0 and INFINITE runs on the virtual clock.
DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL wait_all, DWORD milliseconds);

// Resources a module embeds (registered by the module, below). Names and types are
// text; "#101" is the numeric id 101.
HRSRC FindResourceA(HMODULE module, LPCSTR name, LPCSTR type);
HGLOBAL LoadResource(HMODULE module, HRSRC resource);
DWORD SizeofResource(HMODULE module, HRSRC resource);
LPVOID LockResource(HGLOBAL data);

namespace platform::win32 {
// Adds a resource of the module that holds `anchor` (its code or data); the bytes
// must live as long as the module.
void RegisterResource(const void* anchor, const char* type, const char* name, const void* data, uint32_t size);
// Makes SetThreadPriority fail (true) or succeed again.
void FailSetThreadPriority(bool fail);
// Threads blocked now in a wait with a virtual-clock time-out.
int TimedWaiterCount();
// Threads started by CreateThread that have not ended.
int LiveThreadCount();
namespace detail {
bool CloseThreadOrMutexHandle(HANDLE h);
// For WaitForSingleObject: -1 when `h` is neither thread nor mutex, else the wait result.
int64_t WaitOtherObject(HANDLE h, DWORD milliseconds);
// Event probing for the multi-object wait: 1 taken (auto-reset cleared), 0 not
// signalled, -1 not an event.
int TryTakeEvent(HANDLE h);
}  // namespace detail
}  // namespace platform::win32
