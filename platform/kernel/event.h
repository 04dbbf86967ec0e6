// Kernel events and waits on the virtual clock, and doubly linked lists.
//
// A wait with a time-out moves the virtual clock while it waits, as time passes for a
// blocked thread: the waiter gives other threads a moment to signal, then, at
// PASSIVE_LEVEL, advances the clock to the next due timer, DPC, work item or device event
// (never past its own time-out) and looks again, so a time-out ends after exactly its
// virtual time. A wait without time-out runs the work that is already due and leaves the
// clock to whoever drives it (a sleeping thread, a test); only once the clock has stood
// still for a while (10 ms of real time) does it move the clock to the next due item
// itself. Nothing due and no one to signal: it blocks.
#pragma once

#include "platform/kernel/types.h"

// ---- Doubly linked lists -------------------------------------------------------------
struct LIST_ENTRY {
  LIST_ENTRY* Flink;
  LIST_ENTRY* Blink;
};
using PLIST_ENTRY = LIST_ENTRY*;

inline void InitializeListHead(LIST_ENTRY* head) { head->Flink = head->Blink = head; }
inline BOOLEAN IsListEmpty(const LIST_ENTRY* head) { return head->Flink == head; }
inline void InsertTailList(LIST_ENTRY* head, LIST_ENTRY* entry) {
  LIST_ENTRY* last = head->Blink;
  entry->Flink = head;
  entry->Blink = last;
  last->Flink = entry;
  head->Blink = entry;
}
inline void InsertHeadList(LIST_ENTRY* head, LIST_ENTRY* entry) {
  LIST_ENTRY* first = head->Flink;
  entry->Flink = first;
  entry->Blink = head;
  first->Blink = entry;
  head->Flink = entry;
}
// TRUE when the list is empty afterwards.
inline BOOLEAN RemoveEntryList(LIST_ENTRY* entry) {
  LIST_ENTRY* next = entry->Flink;
  LIST_ENTRY* prev = entry->Blink;
  prev->Flink = next;
  next->Blink = prev;
  return next == prev;
}
inline LIST_ENTRY* RemoveHeadList(LIST_ENTRY* head) {
  LIST_ENTRY* e = head->Flink;
  RemoveEntryList(e);
  return e;
}
#define CONTAINING_RECORD(address, type, field) \
  (reinterpret_cast<type*>(reinterpret_cast<UCHAR*>(address) - offsetof(type, field)))

// ---- Events --------------------------------------------------------------------------
enum EVENT_TYPE { NotificationEvent = 0, SynchronizationEvent = 1 };
enum KWAIT_REASON { Executive = 0, UserRequest = 6 };
enum KPROCESSOR_MODE_VALUES { KernelMode = 0, UserMode = 1 };
using KPROCESSOR_MODE = CHAR;
using KPRIORITY = LONG;

// Plain data: an event in zeroed memory must still be initialised before use.
struct KEVENT {
  UCHAR Type;
  LONG SignalState;
};
using PKEVENT = KEVENT*;
using PRKEVENT = KEVENT*;

// Any IRQL up to DISPATCH_LEVEL.
void KeInitializeEvent(KEVENT* event, EVENT_TYPE type, BOOLEAN state);
// Signals the event and wakes its waiters (a synchronisation event releases one waiter
// and resets). Up to DISPATCH_LEVEL. Returns the previous state.
LONG KeSetEvent(KEVENT* event, KPRIORITY increment, BOOLEAN wait);
// Resets the event; returns the previous state. KeClearEvent does the same, silently.
LONG KeResetEvent(KEVENT* event);
void KeClearEvent(KEVENT* event);
LONG KeReadStateEvent(KEVENT* event);
// Waits for the event. `timeout`: null waits without time-out; a negative value is a
// relative time in 100 ns units, a positive one an absolute system time; zero only
// tests. STATUS_SUCCESS when signalled, STATUS_TIMEOUT otherwise. Waiting with a non-zero
// time-out above APC_LEVEL, or while the thread holds a spin lock, is a fatal error.
NTSTATUS KeWaitForSingleObject(PVOID object, KWAIT_REASON reason, KPROCESSOR_MODE mode, BOOLEAN alertable,
                               PLARGE_INTEGER timeout);

namespace platform {
// The wait that events use, for stand-ins that block a thread on a condition of their
// own: returns true once `ready` holds (checked under the waiters' lock, see
// NotifyWaiters), false after `timeout_ticks` of virtual time (negative: no time-out).
bool WaitOnClock(bool (*ready)(void* context), void* context, int64_t timeout_ticks);
// Wakes every WaitOnClock waiter to look at its condition again.
void NotifyWaiters();
// Events set so far.
uint64_t EventSetCount();
// Blocked waiters that event sets released so far. A thread that drives the clock (a
// sleep) compares it around its advance and, when it moved, lets the released threads
// run on before it looks at what they do: WaitForReleasedWaiters waits (at most `real_ms`
// of real time) until every released waiter has run again (returned, or found its
// condition gone and waits on).
uint64_t ReleasedWaiterCount();
bool WaitForReleasedWaiters(int64_t real_ms);
}  // namespace platform
