/*
 * Backs kernel-style calls with the C++ runtime and the state kept by sched, and ends in
 * sched::Fatal when a caller breaks an IRQL, lock or pool-block rule. Pool blocks carry a hidden
 * header that the free path checks, while one mutex-guarded PoolState holds per-tag accounts and
 * armed faults. Lookaside lists sit above that: a free caches the block on a spin-locked list
 * until it is full, an allocation pops from it, and misses go to the list's Allocate and Free
 * functions, by default the pool. A lookaside list must be initialised before use and deleted to
 * give back its cached blocks.
 */
#include "platform/kernel/kernel.h"
#include "platform/kernel/processor.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

// ---- IRQL ----------------------------------------------------------------------------

KIRQL KeGetCurrentIrql() { return sched::CurrentIrql(); }

// Raising to the current level is allowed; only a lower target is fatal. old_irql may be null when
// the caller does not need the previous level.
void KeRaiseIrql(KIRQL new_irql, KIRQL* old_irql) {
  KIRQL cur = sched::CurrentIrql();
  if (new_irql < cur) sched::Fatal("KeRaiseIrql to %u below the current %u", new_irql, cur);
  if (old_irql) *old_irql = cur;
  sched::SetCurrentIrql(new_irql);
}

void KeLowerIrql(KIRQL new_irql) {
  KIRQL cur = sched::CurrentIrql();
  if (new_irql > cur) sched::Fatal("KeLowerIrql to %u above the current %u", new_irql, cur);
  // A held spin lock pins the thread at DISPATCH_LEVEL or above: going from 5 to 2 with a lock
  // held passes, going from 2 to 0 is fatal.
  if (new_irql < DISPATCH_LEVEL && sched::HeldSpinLockCount())
    sched::Fatal("KeLowerIrql from IRQL %u to %u while the thread holds %u spin locks", cur, new_irql,
                 sched::HeldSpinLockCount());
  sched::SetCurrentIrql(new_irql);
}

// Fatal when called above DISPATCH_LEVEL, because KeRaiseIrql refuses a lower target. The result
// is the level to hand back to KeLowerIrql.
KIRQL KeRaiseIrqlToDpcLevel() {
  KIRQL old;
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  return old;
}

namespace platform {
// Backs PAGED_CODE and lets APC_LEVEL through as well; AssertPassiveOnly is the strict form.
void AssertPassive(const char* function) {
  if (sched::CurrentIrql() > APC_LEVEL)
    sched::Fatal("%s called at IRQL %u; it runs at PASSIVE_LEVEL only", function, sched::CurrentIrql());
}
void AssertPassiveOnly(const char* function) {
  if (sched::CurrentIrql() != PASSIVE_LEVEL)
    sched::Fatal("%s called at IRQL %u; it runs at PASSIVE_LEVEL only", function, sched::CurrentIrql());
}
void AssertIrqlAtMost(KIRQL max, const char* function) {
  if (sched::CurrentIrql() > max) sched::Fatal("%s called at IRQL %u above %u", function, sched::CurrentIrql(), max);
}
}  // namespace platform

// ---- Processors ----------------------------------------------------------------------

namespace platform::detail {
// Holds the assigned number plus one, so that 0 can mean that this thread has none yet.
constinit thread_local ULONG t_processorNumber = 0;
namespace {
std::atomic<ULONG> g_processorsNumbered{0};
}  // namespace
ULONG AssignProcessorNumber() {
  // Relaxed order is enough, as only the counter itself must be atomic. Numbers wrap: after
  // MAXIMUM_PROCESSORS assignments the next thread gets 0 again and shares it with the first.
  const ULONG n = g_processorsNumbered.fetch_add(1, std::memory_order_relaxed) % MAXIMUM_PROCESSORS;
  t_processorNumber = n + 1;
  return n;
}
}  // namespace platform::detail

// ---- Spin locks ----------------------------------------------------------------------

namespace platform::detail {
// Slow path of SpinAcquire. holder is the value its failed exchange saw; only this thread stores
// its own token, so checking for self-deadlock once, before the loop, is enough.
void SpinContended(KSPIN_LOCK* lock, uint64_t me, uint64_t holder) {
  if (holder == me) sched::Fatal("spin lock %p acquired twice by one thread", (void*)lock);
  for (unsigned spins = 0;; spins++) {
    // Reset on each round, because a failed exchange overwrites it with the current holder's
    // token.
    uint64_t expected = 0;
    // The acquire order pairs with the release store in SpinRelease, so the previous holder's
    // writes are visible. The weak form may fail without cause, which only costs another round.
    if (lock->locked.compare_exchange_weak(expected, me, std::memory_order_acquire, std::memory_order_relaxed)) return;
    // The first 65 attempts retry at once; after that each failure gives up the time slice, so
    // that a holder that is not running can finish.
    if (spins > 64) std::this_thread::yield();
  }
}

void SpinNotHeld(const KSPIN_LOCK* lock) {
  sched::Fatal("spin lock %p released by a thread that does not hold it", (const void*)lock);
}

// Callers whose message has a single placeholder pass 0 for b.
void SpinFault(const char* what, unsigned a, unsigned b) { sched::Fatal(what, a, b); }
}  // namespace platform::detail

// ---- Pool ----------------------------------------------------------------------------

namespace {
constexpr uint64_t kPoolMagic = 0x4C4F4F50'4B4C4157ull;  // live block
constexpr uint64_t kPoolDead = 0x44454144'44454144ull;   // freed block

// Sits directly in front of the memory handed out. Its size must stay a multiple of 16, so that
// the address after it keeps the 16-byte alignment of the allocation.
struct alignas(16) PoolHeader {
  uint64_t magic;
  uint32_t tag;
  uint32_t type;
  // The size as requested, not rounded up; the accounts and the fill on free both use it.
  uint64_t size;
  uint64_t pad2;
};
static_assert(sizeof(PoolHeader) == 32);

struct PoolState {
  // Guards every other field here; the functions below take it before they touch them.
  std::mutex m;
  std::map<ULONG, platform::PoolStats> by_tag;
  uint64_t total_allocs = 0;
  uint64_t fail_nth = 0;        // countdown; fails when it reaches 1
  uint64_t fail_count = 0;      // allocations still to fail
  // 0 matches any tag.
  ULONG fail_tag = 0;
  uint64_t fail_after_skip = 0;   // allocations to let through before fail_after_count start
  uint64_t fail_after_count = 0;
  ULONG fail_after_tag = 0;
  uint64_t fail_nth_of_tag = 0;  // countdown over allocations of fail_nth_tag only
  ULONG fail_nth_tag = 0;
};
PoolState& Pool() {
  // Never deleted, so the pool still works for code that runs during static destruction.
  static PoolState* p = new PoolState;
  return *p;
}

std::string TagText(ULONG tag) {
  std::string s;
  for (int i = 0; i < 4; i++) {
    // Takes the lowest byte first: tag 0x64636261 reads as "abcd". Bytes outside printable ASCII
    // become a dot.
    char c = static_cast<char>((tag >> (8 * i)) & 0xFF);
    s += (c >= 32 && c < 127) ? c : '.';
  }
  return s;
}

// Pool is reached up to DISPATCH_LEVEL; paged pool only up to APC_LEVEL (a page fault
// cannot be taken at dispatch level).
void CheckPoolIrql(POOL_TYPE type, const char* function) {
  const KIRQL cur = sched::CurrentIrql();
  if (cur > DISPATCH_LEVEL) sched::Fatal("%s at IRQL %u above DISPATCH_LEVEL", function, cur);
  if (type == PagedPool && cur > APC_LEVEL) sched::Fatal("%s of paged pool at IRQL %u above APC_LEVEL", function, cur);
}
}  // namespace

// Injected faults are decided first, under the mutex, before any memory is taken. The memory
// itself is obtained outside the mutex, which is taken again only to book a success, so a failed
// call leaves the accounts alone.
PVOID ExAllocatePoolWithTag(POOL_TYPE type, SIZE_T bytes, ULONG tag) {
  CheckPoolIrql(type, "ExAllocatePoolWithTag");
  PoolState& p = Pool();
  {
    std::lock_guard<std::mutex> g(p.m);
    // Counted ahead of the fault checks, so attempts that fail are included.
    p.total_allocs++;
    // The tag is compared before the decrement, so other tags do not advance this countdown. A
    // failure here returns early and leaves the other countdowns where they were.
    if (p.fail_nth_of_tag && tag == p.fail_nth_tag && --p.fail_nth_of_tag == 0) return nullptr;
    if (p.fail_nth) {
      if (p.fail_nth == 1) {
        p.fail_nth = 0;
        return nullptr;
      }
      p.fail_nth--;
    }
    if (p.fail_after_count) {
      if (p.fail_after_skip) {
        p.fail_after_skip--;
      } else {
        // Arms the plain failure counter and falls through to the test below, so this very call
        // can already fail. With skip 2 and count 1, two calls pass and the third fails.
        p.fail_count = p.fail_after_count;
        p.fail_tag = p.fail_after_tag;
        p.fail_after_count = 0;
      }
    }
    if (p.fail_count && (p.fail_tag == 0 || p.fail_tag == tag)) {
      // UINT64_MAX is never counted down, so it keeps failing until it is replaced or cleared.
      if (p.fail_count != UINT64_MAX) p.fail_count--;
      return nullptr;
    }
  }
  // Keeps the rounding and the header addition below from overflowing on a huge size.
  if (bytes > (SIZE_T(1) << 40)) return nullptr;
  // aligned_alloc wants a size that is a multiple of the alignment, hence the rounding: 20 bytes
  // become 32, plus the 32-byte header makes 64.
  auto* h = static_cast<PoolHeader*>(std::aligned_alloc(16, sizeof(PoolHeader) + ((bytes + 15) & ~SIZE_T(15))));
  if (!h) return nullptr;
  h->magic = kPoolMagic;
  h->tag = tag;
  h->type = static_cast<uint32_t>(type);
  h->size = bytes;
  {
    std::lock_guard<std::mutex> g(p.m);
    auto& st = p.by_tag[tag];
    st.bytes += bytes;
    st.blocks += 1;
  }
  // Fresh pool memory is not zeroed by the platform; fill it so that code relying on
  // zeroed blocks fails visibly.
  std::memset(h + 1, 0xCD, bytes);
  return h + 1;
}

void ExFreePoolWithTag(PVOID ptr, ULONG tag) {
  if (!ptr) sched::Fatal("ExFreePool of a null pointer");
  auto* h = static_cast<PoolHeader*>(ptr) - 1;
  if (h->magic == kPoolDead) sched::Fatal("pool block %p freed twice", ptr);
  if (h->magic != kPoolMagic) sched::Fatal("ExFreePool of %p, which is not a pool block", ptr);
  // Tag 0 skips this comparison; ExFreePool relies on that.
  if (tag != 0 && tag != h->tag)
    sched::Fatal("pool block %p of tag %s freed with tag %s", ptr, TagText(h->tag).c_str(), TagText(tag).c_str());
  // The type comes from the header, so this must follow the magic check. It makes freeing a paged
  // block at DISPATCH_LEVEL fatal, just like allocating one.
  CheckPoolIrql(static_cast<POOL_TYPE>(h->type), tag ? "ExFreePoolWithTag" : "ExFreePool");
  PoolState& p = Pool();
  {
    std::lock_guard<std::mutex> g(p.m);
    // The entry stays in the map at zero blocks, which is why the listing functions below filter
    // on blocks.
    auto& st = p.by_tag[h->tag];
    st.bytes -= h->size;
    st.blocks -= 1;
  }
  h->magic = kPoolDead;
  // Overwrites the contents so that a reader with a stale pointer does not find plausible data.
  std::memset(ptr, 0xDD, h->size);
  std::free(h);
}

void ExFreePool(PVOID p) { ExFreePoolWithTag(p, 0); }

namespace platform {
PoolStats PoolOutstanding(ULONG tag) {
  std::lock_guard<std::mutex> g(Pool().m);
  // Uses find rather than the index operator, so that a query does not create an entry for an
  // unknown tag.
  auto it = Pool().by_tag.find(tag);
  return it == Pool().by_tag.end() ? PoolStats{0, 0} : it->second;
}
uint64_t PoolOutstandingBytesAllTags() {
  std::lock_guard<std::mutex> g(Pool().m);
  uint64_t n = 0;
  for (auto& [t, s] : Pool().by_tag) n += s.bytes;
  return n;
}
uint64_t PoolAllocationCount() {
  std::lock_guard<std::mutex> g(Pool().m);
  return Pool().total_allocs;
}
void PoolFailNth(uint64_t n) {
  std::lock_guard<std::mutex> g(Pool().m);
  Pool().fail_nth = n;
}
void PoolFailAllocations(uint64_t count, ULONG tag) {
  std::lock_guard<std::mutex> g(Pool().m);
  Pool().fail_count = count;
  Pool().fail_tag = tag;
}
// A count of 0 switches this off whatever skip says. Once the skips are used up, the fault
// replaces whatever PoolFailAllocations had set.
void PoolFailAfter(uint64_t skip, uint64_t count, ULONG tag) {
  std::lock_guard<std::mutex> g(Pool().m);
  Pool().fail_after_skip = skip;
  Pool().fail_after_count = count;
  Pool().fail_after_tag = tag;
}
void PoolFailNthOfTag(ULONG tag, uint64_t n) {
  std::lock_guard<std::mutex> g(Pool().m);
  Pool().fail_nth_of_tag = n;
  Pool().fail_nth_tag = tag;
}
// Clears only the armed faults, not the accounts. fail_nth_tag may keep its value, since it is
// ignored while its countdown is 0.
void PoolClearFaults() {
  std::lock_guard<std::mutex> g(Pool().m);
  Pool().fail_nth_of_tag = 0;
  Pool().fail_after_skip = 0;
  Pool().fail_after_count = 0;
  Pool().fail_after_tag = 0;
  Pool().fail_nth = 0;
  Pool().fail_count = 0;
  Pool().fail_tag = 0;
}
// Returns a copy, so the caller can walk it without the mutex.
std::map<ULONG, PoolStats> PoolOutstandingByTag() {
  std::lock_guard<std::mutex> g(Pool().m);
  std::map<ULONG, PoolStats> r;
  for (auto& [t, s] : Pool().by_tag)
    if (s.blocks) r[t] = s;
  return r;
}

std::string PoolTagText(ULONG tag) { return TagText(tag); }

void PoolDumpOutstanding() {
  std::lock_guard<std::mutex> g(Pool().m);
  for (auto& [t, s] : Pool().by_tag)
    if (s.blocks) std::fprintf(stderr, "pool tag %s: %llu bytes in %llu blocks\n", TagText(t).c_str(),
                               (unsigned long long)s.bytes, (unsigned long long)s.blocks);
}
}  // namespace platform

uint64_t pool_outstanding(ULONG tag) { return platform::PoolOutstanding(tag).bytes; }

// ---- SList ---------------------------------------------------------------------------

void InitializeSListHead(SLIST_HEADER* head) {
  head->first = nullptr;
  head->depth = 0;
  KeInitializeSpinLock(&head->lock);
}

namespace {
// The list's own lock is a plain spin without IRQL change: callable at any level.
struct SListGuard {
  KSPIN_LOCK* l;
  // Goes straight to SpinAcquire, so this lock does not add to the thread's held spin lock count.
  explicit SListGuard(KSPIN_LOCK* lock) : l(lock) { platform::detail::SpinAcquire(l); }
  ~SListGuard() { platform::detail::SpinRelease(l); }
};
// The depth changes under the list's lock and is read without it (ExQueryDepthSList).
inline void SetDepth(SLIST_HEADER* head, int depth) {
  __atomic_store_n(&head->depth, static_cast<USHORT>(depth), __ATOMIC_RELAXED);
}
}  // namespace

PSLIST_ENTRY InterlockedPushEntrySList(SLIST_HEADER* head, SLIST_ENTRY* entry) {
  SListGuard g(&head->lock);
  PSLIST_ENTRY old = head->first;
  entry->Next = old;
  head->first = entry;
  SetDepth(head, head->depth + 1);
  return old;
}

PSLIST_ENTRY InterlockedPopEntrySList(SLIST_HEADER* head) {
  SListGuard g(&head->lock);
  // Reading the head and its Next under the lock means no other processor can pop and push back
  // the same entry in between and leave a stale link.
  PSLIST_ENTRY e = head->first;
  if (e) {
    head->first = e->Next;
    SetDepth(head, head->depth - 1);
  }
  return e;
}

// Detaches the whole chain in one step. The entries keep their Next links, so the caller can walk
// them; null means that the list was empty.
PSLIST_ENTRY InterlockedFlushSList(SLIST_HEADER* head) {
  SListGuard g(&head->lock);
  PSLIST_ENTRY e = head->first;
  head->first = nullptr;
  SetDepth(head, 0);
  return e;
}

// A snapshot without the lock, as the depth is only ever a hint to its reader.
USHORT ExQueryDepthSList(SLIST_HEADER* head) { return __atomic_load_n(&head->depth, __ATOMIC_RELAXED); }

// ---- Lookaside -----------------------------------------------------------------------

namespace {
PVOID DefaultLookasideAllocate(POOL_TYPE type, SIZE_T bytes, ULONG tag) { return ExAllocatePoolWithTag(type, bytes, tag); }
// The callback gets only the block, not its tag, so it has to use the free that skips the tag
// comparison.
void DefaultLookasideFree(PVOID block) { ExFreePool(block); }
}  // namespace

namespace {
std::atomic<int> g_lookaside_lists{0};
}

int platform::LookasideListCount() { return g_lookaside_lists.load(); }

void ExInitializeNPagedLookasideList(NPAGED_LOOKASIDE_LIST* list, PALLOCATE_FUNCTION allocate, PFREE_FUNCTION free,
                                     ULONG, SIZE_T size, ULONG tag, USHORT depth) {
  g_lookaside_lists++;
  InitializeSListHead(&list->ListHead);
  list->Depth = depth ? depth : kLookasideDefaultDepth;
  list->Tag = tag;
  // A cached block stores the list link in its own first bytes, so it must be able to hold one:
  // with 8-byte pointers, a request for 4 bytes becomes 8.
  list->Size = size < sizeof(SLIST_ENTRY) ? sizeof(SLIST_ENTRY) : size;
  list->Type = NonPagedPool;
  list->Allocate = allocate ? allocate : DefaultLookasideAllocate;
  list->Free = free ? free : DefaultLookasideFree;
  list->TotalAllocates = list->AllocateMisses = list->TotalFrees = list->FreeMisses = 0;
}

// Frees only the blocks cached on the list; those still handed out stay with their holders.
void ExDeleteNPagedLookasideList(NPAGED_LOOKASIDE_LIST* list) {
  g_lookaside_lists--;
  PSLIST_ENTRY e = InterlockedFlushSList(&list->ListHead);
  while (e) {
    // Read before Free, which may overwrite the link; the default one fills the block.
    PSLIST_ENTRY next = e->Next;
    list->Free(e);
    e = next;
  }
}

PVOID ExAllocateFromNPagedLookasideList(NPAGED_LOOKASIDE_LIST* list) {
  // Checked even when the list could serve the call, so a wrong level shows up on hits as well as
  // misses.
  CheckPoolIrql(NonPagedPool, "ExAllocateFromNPagedLookasideList");
  // The statistics are counted from several processors at once.
  __atomic_add_fetch(&list->TotalAllocates, 1, __ATOMIC_RELAXED);
  PSLIST_ENTRY e = InterlockedPopEntrySList(&list->ListHead);
  // A reused block is not cleared: it holds its old contents, with the list link over the first
  // bytes.
  if (e) return e;
  __atomic_add_fetch(&list->AllocateMisses, 1, __ATOMIC_RELAXED);
  return list->Allocate(list->Type, list->Size, list->Tag);
}

void ExFreeToNPagedLookasideList(NPAGED_LOOKASIDE_LIST* list, PVOID block) {
  CheckPoolIrql(NonPagedPool, "ExFreeToNPagedLookasideList");
  __atomic_add_fetch(&list->TotalFrees, 1, __ATOMIC_RELAXED);
  {
    // The depth test and the push in one round trip of the list's lock.
    SLIST_HEADER* head = &list->ListHead;
    SListGuard g(&head->lock);
    // With a depth of 256 and 256 blocks cached, the next one goes to Free. Testing under the lock
    // stops two processors from both taking the last place.
    if (head->depth < list->Depth) {
      auto* entry = static_cast<PSLIST_ENTRY>(block);
      // Pushed by hand, because InterlockedPushEntrySList would take the lock this thread already
      // holds, which is fatal.
      entry->Next = head->first;
      head->first = entry;
      SetDepth(head, head->depth + 1);
      return;
    }
  }
  __atomic_add_fetch(&list->FreeMisses, 1, __ATOMIC_RELAXED);
  // Runs after the guard's scope has ended, so the callback is not called under the list's lock.
  list->Free(block);
}

// ---- Time ----------------------------------------------------------------------------

LARGE_INTEGER KeQueryPerformanceCounter(PLARGE_INTEGER frequency) {
  if (frequency) frequency->QuadPart = sched::kTicksPerSecond;
  LARGE_INTEGER v;
  v.QuadPart = sched::Now();
  return v;
}

// Shares its clock with the performance counter and the interrupt time, so the three advance
// together.
void KeQuerySystemTime(PLARGE_INTEGER time) { time->QuadPart = platform::kSystemTimeEpoch + sched::Now(); }

ULONGLONG KeQueryInterruptTime() { return static_cast<ULONGLONG>(sched::Now()); }

void KeStallExecutionProcessor(ULONG microseconds) { sched::Stall(microseconds); }

void KeFlushQueuedDpcs() {
  PAGED_CODE();
  sched::WaitIdle();
}

// ---- Memory helpers ------------------------------------------------------------------

SIZE_T RtlCompareMemory(const void* a, const void* b, SIZE_T n) {
  auto* x = static_cast<const uint8_t*>(a);
  auto* y = static_cast<const uint8_t*>(b);
  SIZE_T i = 0;
  while (i < n && x[i] == y[i]) i++;
  // The index of the first difference, or n when all bytes match: "ABCD" against "ABXD" gives 2.
  return i;
}

// ---- Strings -------------------------------------------------------------------------

void RtlInitUnicodeString(UNICODE_STRING* s, const WCHAR* text) {
  size_t n = 0;
  if (text)
    while (text[n]) n++;
  // Nothing is copied: the string points at the caller's text, which must outlive it.
  s->Buffer = const_cast<WCHAR*>(text);
  s->Length = static_cast<USHORT>(n * 2);
  // Both lengths are in bytes, and only this one counts the terminator: a text of 3 characters
  // gives 6 and 8. A null text gives 0 for both.
  s->MaximumLength = static_cast<USHORT>(text ? n * 2 + 2 : 0);
}

NTSTATUS RtlUnicodeStringToAnsiString(ANSI_STRING* dst, const UNICODE_STRING* src, BOOLEAN allocate) {
  if (!dst || !src) return STATUS_INVALID_PARAMETER;
  size_t chars = src->Length / 2;
  if (allocate) return STATUS_NOT_SUPPORTED;  // the driver converts into its own buffers
  // An exact fit is accepted: 5 characters go into a buffer of 5 without a terminator, while 6 are
  // refused before anything is written.
  if (chars > dst->MaximumLength) return STATUS_BUFFER_OVERFLOW;
  for (size_t i = 0; i < chars; i++) {
    WCHAR c = src->Buffer[i];
    dst->Buffer[i] = c <= 0xFF ? static_cast<char>(c) : '?';
  }
  if (chars < dst->MaximumLength) dst->Buffer[chars] = 0;
  dst->Length = static_cast<USHORT>(chars);
  return STATUS_SUCCESS;
}

// ---- Bounded formatted print ---------------------------------------------------------

int _vsnprintf(char* buffer, size_t count, const char* format, va_list args) {
  if (count == 0) return -1;
  // vsnprintf always terminates; print into a buffer one larger to learn whether the
  // text fits in `count` characters.
  va_list copy;
  // The measuring pass uses up its argument list, so it works on a copy and leaves args for the
  // real print.
  va_copy(copy, args);
  int needed = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (needed < 0) return -1;
  // Strictly less, so the terminator fits too and the text can be printed in place.
  if (static_cast<size_t>(needed) < count) {
    std::vsnprintf(buffer, count, format, args);
    return needed;
  }
  char* tmp = static_cast<char*>(std::malloc(static_cast<size_t>(needed) + 1));
  // The caller's buffer is left untouched in this case.
  if (!tmp) return -1;
  std::vsnprintf(tmp, static_cast<size_t>(needed) + 1, format, args);
  // Copies exactly count characters and no terminator; the text is at least that long here. With
  // count 4, "abcd" returns 4, while "abcde" leaves "abcd" and returns -1.
  std::memcpy(buffer, tmp, count);
  std::free(tmp);
  return static_cast<size_t>(needed) == count ? needed : -1;
}

int _snprintf(char* buffer, size_t count, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  int r = _vsnprintf(buffer, count, format, ap);
  va_end(ap);
  return r;
}
