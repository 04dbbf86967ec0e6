// Kernel and HAL stand-in: IRQL, spin locks, interlocked operations, pool memory with
// tags, non-paged lookaside lists, interlocked singly linked lists, time and stalls,
// bounded formatted print. Time comes from platform/sched.
#pragma once

#include <atomic>
#include <cstdarg>
#include <map>
#include <string>

#include "platform/kernel/types.h"
#include "platform/sched/sched.h"

// ---- IRQL ----------------------------------------------------------------------------
#define PASSIVE_LEVEL 0
#define APC_LEVEL 1
#define DISPATCH_LEVEL 2
// The level at which the simulated adapter's interrupt service routine runs.
#define WLAN_DEVICE_IRQL 5
// The highest level: the bug-check shutdown runs here, with every other processor stopped.
#define HIGH_LEVEL 31

KIRQL KeGetCurrentIrql();
void KeRaiseIrql(KIRQL new_irql, KIRQL* old_irql);
void KeLowerIrql(KIRQL new_irql);
KIRQL KeRaiseIrqlToDpcLevel();

// A call that must run at PASSIVE_LEVEL (or APC_LEVEL) fails loudly elsewhere.
#define PAGED_CODE() ::platform::AssertPassive(__func__)
// A call the platform documents for PASSIVE_LEVEL only.
#define PASSIVE_LEVEL_ONLY() ::platform::AssertPassiveOnly(__func__)

namespace platform {
void AssertPassive(const char* function);
void AssertPassiveOnly(const char* function);
void AssertIrqlAtMost(KIRQL max, const char* function);
}  // namespace platform

// ---- Spin locks ----------------------------------------------------------------------
// Acquire raises to DISPATCH_LEVEL and returns the previous level. Re-acquiring a lock
// the same thread holds is a fatal error (it would deadlock), as are the DPC-level forms
// at any IRQL but DISPATCH_LEVEL and lowering below DISPATCH_LEVEL while the thread still
// holds a lock (every held lock is counted per thread, see sched::HeldSpinLockCount).
struct KSPIN_LOCK {
  // 0 when free, else the holder's thread token (for the self-deadlock check).
  std::atomic<uint64_t> locked{0};
};
using PKSPIN_LOCK = KSPIN_LOCK*;

// The fast paths are inline: the driver takes dozens of locks per packet, and the stand-in
// should cost what a kernel's uncontended spin lock costs, not a call chain.
namespace platform::detail {
// The address of the thread's own state: unique among live threads, free to compute.
inline uint64_t SpinToken() { return reinterpret_cast<uintptr_t>(&sched::detail::t_thread); }
void SpinContended(KSPIN_LOCK* lock, uint64_t me, uint64_t holder);
[[noreturn]] void SpinNotHeld(const KSPIN_LOCK* lock);
[[noreturn]] void SpinFault(const char* what, unsigned a, unsigned b);
inline void SpinAcquire(KSPIN_LOCK* lock) {
  const uint64_t me = SpinToken();
  uint64_t expected = 0;
  if (!lock->locked.compare_exchange_strong(expected, me, std::memory_order_acquire, std::memory_order_relaxed))
    SpinContended(lock, me, expected);
}
inline void SpinRelease(KSPIN_LOCK* lock) {
  if (lock->locked.load(std::memory_order_relaxed) != SpinToken())
    SpinNotHeld(lock);
  lock->locked.store(0, std::memory_order_release);
}
}  // namespace platform::detail

inline void KeInitializeSpinLock(KSPIN_LOCK* lock) { lock->locked.store(0, std::memory_order_relaxed); }

inline void KeAcquireSpinLock(KSPIN_LOCK* lock, KIRQL* old_irql) {
  const KIRQL cur = sched::CurrentIrql();
  if (cur > DISPATCH_LEVEL) platform::detail::SpinFault("KeAcquireSpinLock at IRQL %u above DISPATCH_LEVEL", cur, 0);
  sched::detail::t_thread.irql = DISPATCH_LEVEL;
  platform::detail::SpinAcquire(lock);
  sched::NoteSpinLockAcquired();
  // Stored only once the lock is held: callers keep the saved level in the object the
  // lock guards, which another processor's holder may still be using.
  *old_irql = cur;
}

inline void KeReleaseSpinLock(KSPIN_LOCK* lock, KIRQL old_irql) {
  platform::detail::SpinRelease(lock);
  sched::NoteSpinLockReleased();
  if (old_irql < DISPATCH_LEVEL && sched::HeldSpinLockCount())
    platform::detail::SpinFault("KeReleaseSpinLock lowers the IRQL to %u while the thread holds %u more spin locks",
                                old_irql, sched::HeldSpinLockCount());
  sched::detail::t_thread.irql = old_irql;
}

inline void KeAcquireSpinLockAtDpcLevel(KSPIN_LOCK* lock) {
  const KIRQL cur = sched::CurrentIrql();
  if (cur != DISPATCH_LEVEL)
    platform::detail::SpinFault("KeAcquireSpinLockAtDpcLevel at IRQL %u; it runs at DISPATCH_LEVEL only", cur, 0);
  platform::detail::SpinAcquire(lock);
  sched::NoteSpinLockAcquired();
}

inline void KeReleaseSpinLockFromDpcLevel(KSPIN_LOCK* lock) {
  const KIRQL cur = sched::CurrentIrql();
  if (cur != DISPATCH_LEVEL)
    platform::detail::SpinFault("KeReleaseSpinLockFromDpcLevel at IRQL %u; it runs at DISPATCH_LEVEL only", cur, 0);
  platform::detail::SpinRelease(lock);
  sched::NoteSpinLockReleased();
}

// ---- Interlocked operations (full barriers) ------------------------------------------
inline LONG InterlockedIncrement(volatile LONG* p) { return __atomic_add_fetch(p, 1, __ATOMIC_SEQ_CST); }
inline LONG InterlockedDecrement(volatile LONG* p) { return __atomic_sub_fetch(p, 1, __ATOMIC_SEQ_CST); }
inline LONG InterlockedExchangeAdd(volatile LONG* p, LONG v) { return __atomic_fetch_add(p, v, __ATOMIC_SEQ_CST); }
inline LONG InterlockedAdd(volatile LONG* p, LONG v) { return __atomic_add_fetch(p, v, __ATOMIC_SEQ_CST); }
inline LONG InterlockedExchange(volatile LONG* p, LONG v) { return __atomic_exchange_n(p, v, __ATOMIC_SEQ_CST); }
inline LONG InterlockedCompareExchange(volatile LONG* p, LONG exchange, LONG comparand) {
  __atomic_compare_exchange_n(p, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  return comparand;
}
inline LONG InterlockedOr(volatile LONG* p, LONG v) { return __atomic_fetch_or(p, v, __ATOMIC_SEQ_CST); }
inline LONG InterlockedAnd(volatile LONG* p, LONG v) { return __atomic_fetch_and(p, v, __ATOMIC_SEQ_CST); }
inline PVOID InterlockedExchangePointer(PVOID volatile* p, PVOID v) { return __atomic_exchange_n(p, v, __ATOMIC_SEQ_CST); }
inline PVOID InterlockedCompareExchangePointer(PVOID volatile* p, PVOID exchange, PVOID comparand) {
  __atomic_compare_exchange_n(p, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  return comparand;
}
// Plain loads and stores of words shared between processors.
inline LONG ReadLongAcquire(const volatile LONG* p) { return __atomic_load_n(p, __ATOMIC_ACQUIRE); }
inline void WriteLongRelease(volatile LONG* p, LONG v) { __atomic_store_n(p, v, __ATOMIC_RELEASE); }
// Words a device writes by DMA (status areas, index tables): read with acquire semantics so
// that the buffers the device filled before the word are seen too.
inline ULONG ReadULongAcquire(const volatile ULONG* p) { return __atomic_load_n(p, __ATOMIC_ACQUIRE); }
inline void WriteULongRelease(volatile ULONG* p, ULONG v) { __atomic_store_n(p, v, __ATOMIC_RELEASE); }
// A full barrier: no load or store moves across it. A locked read-modify-write rather
// than a fence instruction, so that ThreadSanitizer sees the ordering too.
inline void KeMemoryBarrier() {
  static LONG barrier;
  __atomic_fetch_or(&barrier, 0, __ATOMIC_SEQ_CST);
}
// A flag read by one processor while another may write it, with no ordering of its own.
inline ULONG ReadULongNoFence(const volatile ULONG* p) { return __atomic_load_n(p, __ATOMIC_RELAXED); }
inline void WriteULongNoFence(volatile ULONG* p, ULONG v) { __atomic_store_n(p, v, __ATOMIC_RELAXED); }

// ---- Pool memory ---------------------------------------------------------------------
// Allocation and free (lookaside lists too) up to DISPATCH_LEVEL; paged pool only up to
// APC_LEVEL. Above that the call is a fatal error.
enum POOL_TYPE { NonPagedPool = 0, PagedPool = 1, NonPagedPoolNx = 512 };

PVOID ExAllocatePoolWithTag(POOL_TYPE type, SIZE_T bytes, ULONG tag);
void ExFreePoolWithTag(PVOID p, ULONG tag);
void ExFreePool(PVOID p);

// Test control of the pool: per-tag accounting and fault injection.
namespace platform {
struct PoolStats {
  uint64_t bytes;
  uint64_t blocks;
};
PoolStats PoolOutstanding(ULONG tag);
uint64_t PoolOutstandingBytesAllTags();
uint64_t PoolAllocationCount();  // allocations made so far (all tags)
// Make the n-th next allocation fail (1 = the very next); 0 switches it off.
void PoolFailNth(uint64_t n);
// Make `count` allocations fail from now on (UINT64_MAX: every one); tag 0 = any tag.
void PoolFailAllocations(uint64_t count, ULONG tag = 0);
// Let `skip` allocations (any tag) succeed, then make `count` allocations fail as
// PoolFailAllocations does: reaches a failure deep inside a construction sequence.
void PoolFailAfter(uint64_t skip, uint64_t count, ULONG tag = 0);
// Make the n-th next allocation of `tag` fail, counting that tag's allocations only.
void PoolFailNthOfTag(ULONG tag, uint64_t n);
void PoolClearFaults();
// One line per tag with outstanding blocks, for failure messages.
void PoolDumpOutstanding();
// Every tag with outstanding blocks.
std::map<ULONG, PoolStats> PoolOutstandingByTag();
std::string PoolTagText(ULONG tag);  // the four characters, or hex when not printable
}  // namespace platform
// Outstanding bytes of one tag (the name tests use).
uint64_t pool_outstanding(ULONG tag);

// ---- Interlocked singly linked lists --------------------------------------------------
struct SLIST_ENTRY {
  SLIST_ENTRY* Next;
};
using PSLIST_ENTRY = SLIST_ENTRY*;
struct SLIST_HEADER {
  SLIST_ENTRY* first;
  USHORT depth;
  KSPIN_LOCK lock;
};
using PSLIST_HEADER = SLIST_HEADER*;

void InitializeSListHead(SLIST_HEADER* head);
PSLIST_ENTRY InterlockedPushEntrySList(SLIST_HEADER* head, SLIST_ENTRY* entry);
PSLIST_ENTRY InterlockedPopEntrySList(SLIST_HEADER* head);
PSLIST_ENTRY InterlockedFlushSList(SLIST_HEADER* head);
USHORT ExQueryDepthSList(SLIST_HEADER* head);

// ---- Non-paged lookaside lists --------------------------------------------------------
using PALLOCATE_FUNCTION = PVOID (*)(POOL_TYPE type, SIZE_T bytes, ULONG tag);
using PFREE_FUNCTION = void (*)(PVOID block);

// The list keeps freed blocks while it holds fewer than its depth.
constexpr USHORT kLookasideDefaultDepth = 256;

struct NPAGED_LOOKASIDE_LIST {
  SLIST_HEADER ListHead;
  USHORT Depth;
  ULONG Tag;
  SIZE_T Size;
  POOL_TYPE Type;
  PALLOCATE_FUNCTION Allocate;
  PFREE_FUNCTION Free;
  ULONG TotalAllocates;
  ULONG AllocateMisses;
  ULONG TotalFrees;
  ULONG FreeMisses;
};
using PNPAGED_LOOKASIDE_LIST = NPAGED_LOOKASIDE_LIST*;

void ExInitializeNPagedLookasideList(NPAGED_LOOKASIDE_LIST* list, PALLOCATE_FUNCTION allocate, PFREE_FUNCTION free,
                                     ULONG flags, SIZE_T size, ULONG tag, USHORT depth);
void ExDeleteNPagedLookasideList(NPAGED_LOOKASIDE_LIST* list);
PVOID ExAllocateFromNPagedLookasideList(NPAGED_LOOKASIDE_LIST* list);
void ExFreeToNPagedLookasideList(NPAGED_LOOKASIDE_LIST* list, PVOID block);

namespace platform {
int LookasideListCount();  // lists initialised and not yet deleted
}  // namespace platform

// ---- Time ----------------------------------------------------------------------------
// Performance counter at 10 MHz (one count per 100 ns of virtual time).
LARGE_INTEGER KeQueryPerformanceCounter(PLARGE_INTEGER frequency);
// System time in 100 ns units; the virtual clock starts at kSystemTimeEpoch.
void KeQuerySystemTime(PLARGE_INTEGER time);
ULONGLONG KeQueryInterruptTime();
void KeStallExecutionProcessor(ULONG microseconds);
// Waits until every queued DPC and timer callback has run (PASSIVE_LEVEL only).
void KeFlushQueuedDpcs();

namespace platform {
// 2026-01-01 00:00:00 UTC in 100 ns units since 1601-01-01.
constexpr LONGLONG kSystemTimeEpoch = 134116992000000000LL;
}  // namespace platform

// ---- Physical memory (firmware areas) --------------------------------------------------
enum MEMORY_CACHING_TYPE { MmNonCached = 0, MmCached = 1, MmWriteCombined = 2 };

// Maps `bytes` of physical memory from `address`; up to DISPATCH_LEVEL. The mapping is a
// view of exactly that many bytes (a read past its end is caught by the sanitizers);
// stores through it reach the physical memory when it is unmapped. None for a zero
// length, a range past the 64-bit end, or an injected failure.
PVOID MmMapIoSpace(PHYSICAL_ADDRESS address, SIZE_T bytes, MEMORY_CACHING_TYPE cache);
// Releases a mapping with the length it was made with (anything else is a fatal error);
// up to DISPATCH_LEVEL.
void MmUnmapIoSpace(PVOID base, SIZE_T bytes);

// Test control of the physical memory: a sparse image, zero where nothing was written.
namespace platform {
void PhysicalMemoryWrite(uint64_t address, const void* bytes, size_t length);
void PhysicalMemoryRead(uint64_t address, void* bytes, size_t length);
// Forgets every byte written (mappings still live keep their views).
void PhysicalMemoryClear();
// Make the next `count` MmMapIoSpace calls fail (0 switches it off).
void PhysicalMemoryFailMaps(uint64_t count);
// Let `skip` maps succeed, then fail the next one.
void PhysicalMemoryFailMapAfter(uint64_t skip);
int PhysicalMappingCount();         // mappings not yet unmapped
uint64_t PhysicalMapCallCount();    // MmMapIoSpace calls so far
}  // namespace platform

// ---- Memory helpers ------------------------------------------------------------------
// Inline, so that copies and fills of a known size compile to plain moves.
inline void RtlZeroMemory(PVOID p, SIZE_T n) {
  if (n) __builtin_memset(p, 0, n);
}
inline void RtlCopyMemory(PVOID dst, const void* src, SIZE_T n) {
  if (n) __builtin_memcpy(dst, src, n);
}
inline void RtlMoveMemory(PVOID dst, const void* src, SIZE_T n) {
  if (n) __builtin_memmove(dst, src, n);
}
SIZE_T RtlCompareMemory(const void* a, const void* b, SIZE_T n);  // count of equal leading bytes

// ---- Strings -------------------------------------------------------------------------
void RtlInitUnicodeString(UNICODE_STRING* s, const WCHAR* text);
// Converts to ANSI (code points above 0xFF become '?'). With allocate FALSE the
// destination's buffer and maximum length are used; the result is zero-terminated when
// it fits. STATUS_BUFFER_OVERFLOW when the text does not fit.
NTSTATUS RtlUnicodeStringToAnsiString(ANSI_STRING* dst, const UNICODE_STRING* src, BOOLEAN allocate);

// ---- Bounded formatted print ---------------------------------------------------------
// Writes at most `count` characters. Returns the number written without the terminator,
// or -1 when the text had to be cut (then the buffer holds `count` characters and is
// not terminated, as the platform's function behaves).
int _vsnprintf(char* buffer, size_t count, const char* format, va_list args);
int _snprintf(char* buffer, size_t count, const char* format, ...) __attribute__((format(printf, 3, 4)));
