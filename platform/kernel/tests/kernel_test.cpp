/*
 * Runs the platform's kernel calls from ordinary threads and checks both what they allow and what
 * they refuse. Allowed use is checked in the test process. Refused use goes through death tests,
 * whose child process takes the crash, so a raised IRQL or a lock left held never reaches the next
 * test. Pool counts, the clock, the physical memory image and armed faults outlive a single call,
 * so tests compare with a count taken beforehand, reset or clear the state first, or use up or
 * clear the faults they arm.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "platform/kernel/kernel.h"

namespace {

constexpr ULONG kTag = PoolTag("Test");

TEST(Pool, CountsPerTagAndInjectsFaults) {
  // The count is compared with this starting value rather than with zero, because kTag is shared
  // by other tests here.
  uint64_t before = pool_outstanding(kTag);
  void* a = ExAllocatePoolWithTag(NonPagedPool, 100, kTag);
  void* b = ExAllocatePoolWithTag(NonPagedPool, 28, kTag);
  ASSERT_TRUE(a && b);
  // The count is in requested bytes: 100 + 28 = 128, with no header or rounding added.
  EXPECT_EQ(pool_outstanding(kTag), before + 128);
  // The count starts at the call that arms it: c is allocation 1 and succeeds, the next one is
  // allocation 2 and returns null.
  platform::PoolFailNth(2);
  void* c = ExAllocatePoolWithTag(NonPagedPool, 1, kTag);
  EXPECT_NE(c, nullptr);
  EXPECT_EQ(ExAllocatePoolWithTag(NonPagedPool, 1, kTag), nullptr);
  // This fault is tied to one tag: the kTag allocation for d goes through, while the one tagged
  // Othr fails.
  platform::PoolFailAllocations(2, PoolTag("Othr"));
  void* d = ExAllocatePoolWithTag(NonPagedPool, 1, kTag);
  EXPECT_NE(d, nullptr);
  EXPECT_EQ(ExAllocatePoolWithTag(NonPagedPool, 1, PoolTag("Othr")), nullptr);
  // Faults are cleared before the test ends, so that none stays armed for later allocations.
  platform::PoolClearFaults();
  ExFreePoolWithTag(a, kTag);
  ExFreePoolWithTag(b, kTag);
  ExFreePool(c);
  ExFreePool(d);
  EXPECT_EQ(pool_outstanding(kTag), before);
}

TEST(SpinLock, RaisesAndRestoresIrql) {
  KSPIN_LOCK l;
  KeInitializeSpinLock(&l);
  KIRQL old;
  EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
  // The acquire stores the IRQL it found in old, and the release lowers to the value passed to it,
  // so the same variable has to travel from one to the other.
  KeAcquireSpinLock(&l, &old);
  EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
  KeReleaseSpinLock(&l, old);
  EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
}

TEST(SpinLockDeathTest, SecondAcquireBySameThreadIsFatal) {
  KSPIN_LOCK l;
  KeInitializeSpinLock(&l);
  auto twice = [&] {
    KIRQL a, b;
    KeAcquireSpinLock(&l, &a);
    // The thread already owns the lock, so waiting here could never end; the platform stops with a
    // message instead of hanging.
    KeAcquireSpinLock(&l, &b);
  };
  EXPECT_DEATH(twice(), "acquired twice");
}

// A lock another thread holds is waited for, and the waiter then owns it: its release
// passes the owner check, and a release by the thread that gave it up is fatal.
TEST(SpinLock, ContendedAcquireWaitsAndTakesOwnership) {
  KSPIN_LOCK l;
  KeInitializeSpinLock(&l);
  KIRQL old;
  KeAcquireSpinLock(&l, &old);
  std::atomic<int> stage{0};
  std::thread waiter([&] {
    KIRQL o;
    // Set before the acquire, so the main thread can tell that the waiter has started but not that
    // it has reached the lock.
    stage = 1;
    KeAcquireSpinLock(&l, &o);
    stage = 2;
    KeReleaseSpinLock(&l, o);
  });
  while (stage.load() != 1) std::this_thread::yield();
  // Gives the waiter time to get from stage 1 into the acquire. A slow waiter cannot make the next
  // check fail, since stage 2 needs the lock that is still held here.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(stage.load(), 1);  // still spinning
  KeReleaseSpinLock(&l, old);
  // The join comes before the last two checks: only then are the waiter's stage 2 and its release
  // of the lock certain to have happened.
  waiter.join();
  EXPECT_EQ(stage.load(), 2);
  EXPECT_EQ(l.locked.load(), 0u);
}

TEST(SpinLockDeathTest, ReleaseByAThreadThatDoesNotHoldItIsFatal) {
  KSPIN_LOCK l;
  KeInitializeSpinLock(&l);
  auto foreign = [&] {
    std::thread holder([&] {
      KIRQL o;
      KeAcquireSpinLock(&l, &o);
    });
    // The holder ends without releasing, and joining it guarantees that the lock is taken, by
    // another thread, when the release below runs.
    holder.join();
    KeReleaseSpinLock(&l, PASSIVE_LEVEL);
  };
  EXPECT_DEATH(foreign(), "does not hold it");
}

TEST(IrqlDeathTest, PassiveOnlyCallAtDispatchIsFatal) {
  auto at_dispatch = [] {
    KIRQL o;
    KeRaiseIrql(DISPATCH_LEVEL, &o);
    PAGED_CODE();
  };
  EXPECT_DEATH(at_dispatch(), "PASSIVE_LEVEL only");
}

// A list of 64-byte blocks with depth 2 gets three blocks back: two stay cached and the third
// returns to the pool, so 2 * 64 = 128 bytes remain outstanding.
TEST(Lookaside, KeepsFreedBlocksUpToDepth) {
  NPAGED_LOOKASIDE_LIST l;
  ExInitializeNPagedLookasideList(&l, nullptr, nullptr, 0, 64, kTag, 2);
  uint64_t before = pool_outstanding(kTag);
  void* b[3];
  for (auto& x : b) x = ExAllocateFromNPagedLookasideList(&l);
  for (auto& x : b) ExFreeToNPagedLookasideList(&l, x);
  EXPECT_EQ(ExQueryDepthSList(&l.ListHead), 2);
  EXPECT_EQ(pool_outstanding(kTag), before + 128);
  // The depth follows pops and flushes too.
  SLIST_HEADER h;
  InitializeSListHead(&h);
  SLIST_ENTRY e[3];
  // Pushes run e[0], e[1], e[2], and the list is last in, first out: the pop yields e[2], and the
  // flush then returns the head of the remaining chain, e[1].
  for (auto& x : e) InterlockedPushEntrySList(&h, &x);
  EXPECT_EQ(ExQueryDepthSList(&h), 3);
  EXPECT_EQ(InterlockedPopEntrySList(&h), &e[2]);
  EXPECT_EQ(ExQueryDepthSList(&h), 2);
  EXPECT_EQ(InterlockedFlushSList(&h), &e[1]);
  EXPECT_EQ(ExQueryDepthSList(&h), 0);
  void* again = ExAllocateFromNPagedLookasideList(&l);
  // Either cached block will do. b[2] was freed third, when the list was already at its depth, so
  // it is not expected back.
  EXPECT_TRUE(again == b[0] || again == b[1]);
  ExFreeToNPagedLookasideList(&l, again);
  // Deleting the list gives its cached blocks back to the pool, which brings the count back to its
  // starting value.
  ExDeleteNPagedLookasideList(&l);
  EXPECT_EQ(pool_outstanding(kTag), before);
}

TEST(Time, StallMovesTheClock) {
  // The last check compares with the epoch itself, so the clock has to start from its reset state
  // and not carry time from earlier tests.
  sched::Reset();
  LARGE_INTEGER f;
  LARGE_INTEGER a = KeQueryPerformanceCounter(&f);
  KeStallExecutionProcessor(25);
  LARGE_INTEGER b = KeQueryPerformanceCounter(nullptr);
  EXPECT_EQ(f.QuadPart, 10'000'000);
  // The counter runs at 10,000,000 ticks a second, so 25 microseconds are 25 * 10 = 250 ticks.
  // System time advances by the same 250 because its unit is also 100 ns.
  EXPECT_EQ(b.QuadPart - a.QuadPart, 250);
  LARGE_INTEGER st;
  KeQuerySystemTime(&st);
  EXPECT_EQ(st.QuadPart, platform::kSystemTimeEpoch + 250);
}

TEST(BoundedPrint, ReportsTruncation) {
  char buf[8];
  // With no zero byte in the buffer beforehand, the string comparison below passes only if the
  // call wrote the terminator itself.
  std::memset(buf, 'x', sizeof buf);
  EXPECT_EQ(_snprintf(buf, sizeof buf, "%d", 1234), 4);
  EXPECT_STREQ(buf, "1234");
  // Six characters do not fit in 4 bytes: the result is -1, yet the first four are written,
  // without a terminator. A caller cannot treat the buffer as a string after -1, nor when the
  // result equals the size.
  EXPECT_EQ(_snprintf(buf, 4, "%s", "abcdef"), -1);
  EXPECT_EQ(std::memcmp(buf, "abcd", 4), 0);
  EXPECT_EQ(_snprintf(buf, 4, "%s", "wxyz"), 4);  // exactly fills: no terminator
}

namespace rules {

// Drops the previous IRQL, so the thread stays raised. That suits the death cases below, where the
// child process ends with the call.
void AtIrql(KIRQL irql) {
  KIRQL old;
  KeRaiseIrql(irql, &old);
}

// One refused call. The call is a plain function pointer, so its lambda cannot capture, and the
// message is a regular expression searched for in the child's error output.
struct DeathCase {
  const char* name;
  void (*call)();
  const char* message;
};

// Each call the platform refuses, with the message that names the call and the IRQL.
TEST(IrqlRulesDeathTest, RefusedCallsAreFatal) {
  // Static, because the captureless lambdas in the table can name static locals but not automatic
  // ones.
  static KSPIN_LOCK a, b;
  static NPAGED_LOOKASIDE_LIST list;
  KeInitializeSpinLock(&a);
  KeInitializeSpinLock(&b);
  ExInitializeNPagedLookasideList(&list, nullptr, nullptr, 0, 64, kTag, 0);
  const DeathCase cases[] = {
      {"dpc-level acquire above dispatch",
       [] {
         AtIrql(WLAN_DEVICE_IRQL);
         KeAcquireSpinLockAtDpcLevel(&a);
       },
       "KeAcquireSpinLockAtDpcLevel at IRQL 5"},
      {"dpc-level release above dispatch",
       [] {
         // The lock is first taken legally at DISPATCH_LEVEL, so that the release at the higher
         // IRQL is the call that fails.
         AtIrql(DISPATCH_LEVEL);
         KeAcquireSpinLockAtDpcLevel(&a);
         AtIrql(WLAN_DEVICE_IRQL);
         KeReleaseSpinLockFromDpcLevel(&a);
       },
       "KeReleaseSpinLockFromDpcLevel at IRQL 5"},
      {"dpc-level acquire below dispatch", [] { KeAcquireSpinLockAtDpcLevel(&a); },
       "KeAcquireSpinLockAtDpcLevel at IRQL 0"},
      {"pool allocation above dispatch",
       [] {
         AtIrql(WLAN_DEVICE_IRQL);
         ExAllocatePoolWithTag(NonPagedPool, 8, kTag);
       },
       "ExAllocatePoolWithTag at IRQL 5 above DISPATCH_LEVEL"},
      {"pool free above dispatch",
       [] {
         // Allocated while still at PASSIVE_LEVEL, so the free is the refused call and not the
         // allocation.
         void* p = ExAllocatePoolWithTag(NonPagedPool, 8, kTag);
         AtIrql(WLAN_DEVICE_IRQL);
         ExFreePoolWithTag(p, kTag);
       },
       "ExFreePoolWithTag at IRQL 5 above DISPATCH_LEVEL"},
      {"paged pool allocation at dispatch",
       [] {
         AtIrql(DISPATCH_LEVEL);
         ExAllocatePoolWithTag(PagedPool, 8, kTag);
       },
       "ExAllocatePoolWithTag of paged pool at IRQL 2 above APC_LEVEL"},
      {"paged pool free at dispatch",
       [] {
         void* p = ExAllocatePoolWithTag(PagedPool, 8, kTag);
         AtIrql(DISPATCH_LEVEL);
         // ExFreePool is given neither a tag nor a pool type; the expected message shows that the
         // platform still knows the block is paged.
         ExFreePool(p);
       },
       "ExFreePool of paged pool at IRQL 2 above APC_LEVEL"},
      {"lookaside allocation above dispatch",
       [] {
         AtIrql(WLAN_DEVICE_IRQL);
         ExAllocateFromNPagedLookasideList(&list);
       },
       "ExAllocateFromNPagedLookasideList at IRQL 5"},
      {"lookaside free above dispatch",
       [] {
         void* p = ExAllocateFromNPagedLookasideList(&list);
         AtIrql(WLAN_DEVICE_IRQL);
         ExFreeToNPagedLookasideList(&list, p);
       },
       "ExFreeToNPagedLookasideList at IRQL 5"},
      {"lowering below dispatch with a lock held",
       [] {
         AtIrql(DISPATCH_LEVEL);
         KeAcquireSpinLockAtDpcLevel(&a);
         KeLowerIrql(PASSIVE_LEVEL);
       },
       "KeLowerIrql from IRQL 2 to 0 while the thread holds 1 spin locks"},
      {"release to passive while a later lock is held",
       [] {
         KIRQL old;
         KeAcquireSpinLock(&a, &old);
         KeAcquireSpinLockAtDpcLevel(&b);
         // old is PASSIVE_LEVEL, from before the first lock, while b is still held. The message
         // counts 1 more lock, so the one being released is not included.
         KeReleaseSpinLock(&a, old);
       },
       "KeReleaseSpinLock lowers the IRQL to 0 while the thread holds 1 more spin locks"},
      {"acquire above dispatch",
       [] {
         KIRQL old;
         AtIrql(WLAN_DEVICE_IRQL);
         KeAcquireSpinLock(&a, &old);
       },
       "KeAcquireSpinLock at IRQL 5"},
  };
  // Each case dies in a child process of its own, so all of them start from PASSIVE_LEVEL with
  // both locks free. The trace names the case when an expectation fails.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_DEATH(c.call(), c.message);
  }
  ExDeleteNPagedLookasideList(&list);
}

TEST(IrqlRules, AllowedUseCountsHeldLocks) {
  sched::Reset();
  KSPIN_LOCK a, b;
  KeInitializeSpinLock(&a);
  KeInitializeSpinLock(&b);
  KIRQL old;
  KeAcquireSpinLock(&a, &old);
  // The first acquire has already raised the thread to DISPATCH_LEVEL, which the DPC-level form
  // requires. It leaves the IRQL alone, so b has to be released before a, whose release lowers it.
  KeAcquireSpinLockAtDpcLevel(&b);
  EXPECT_EQ(sched::HeldSpinLockCount(), 2u);
  void* p = ExAllocatePoolWithTag(NonPagedPool, 8, kTag);
  ExFreePool(p);
  KeReleaseSpinLockFromDpcLevel(&b);
  KeReleaseSpinLock(&a, old);
  EXPECT_EQ(sched::HeldSpinLockCount(), 0u);
  EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
  // Paged pool is allowed again because the release of a brought the thread back to PASSIVE_LEVEL.
  p = ExAllocatePoolWithTag(PagedPool, 8, kTag);
  ExFreePool(p);
  // The lists' own lock is not a spin lock of the caller's: usable at any IRQL.
  SLIST_HEADER head;
  InitializeSListHead(&head);
  SLIST_ENTRY e;
  KeRaiseIrql(WLAN_DEVICE_IRQL, &old);
  InterlockedPushEntrySList(&head, &e);
  EXPECT_EQ(InterlockedPopEntrySList(&head), &e);
  EXPECT_EQ(sched::HeldSpinLockCount(), 0u);
  KeLowerIrql(old);
}

}  // namespace rules

}  // namespace

namespace {

TEST(PhysicalMemory, MappingsAreViewsOfTheImageWrittenBackAtUnmap) {
  platform::PhysicalMemoryClear();
  const uint8_t firmware[] = {1, 2, 3, 4};
  // The four bytes land at 0xF0FFE to 0xF1001, two on each side of the page edge at 0xF1000.
  platform::PhysicalMemoryWrite(0xF0FFE, firmware, sizeof(firmware));  // across a page edge
  PHYSICAL_ADDRESS at;
  at.QuadPart = 0xF0FFC;
  KIRQL old;
  // DISPATCH_LEVEL is still allowed for mapping; the death test below shows that one level higher
  // is not.
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  auto* view = static_cast<uint8_t*>(MmMapIoSpace(at, 8, MmNonCached));
  KeLowerIrql(old);
  ASSERT_NE(view, nullptr);
  const uint8_t seen[] = {0, 0, 1, 2, 3, 4, 0, 0};  // unwritten bytes read as zero
  EXPECT_EQ(std::memcmp(view, seen, sizeof(seen)), 0);
  EXPECT_EQ(platform::PhysicalMappingCount(), 1);
  // Offset 7 of a view that starts at 0xF0FFC is address 0xF1003. The image is read there after
  // the unmap, which is when the write is carried back.
  view[7] = 9;
  MmUnmapIoSpace(view, 8);
  uint8_t back = 0;
  platform::PhysicalMemoryRead(0xF1003, &back, 1);
  EXPECT_EQ(back, 9);
  EXPECT_EQ(platform::PhysicalMappingCount(), 0);

  EXPECT_EQ(MmMapIoSpace(at, 0, MmNonCached), nullptr);
  // As an unsigned address, -16 lies 16 bytes below 2^64, so a range of 32 bytes would wrap
  // around.
  at.QuadPart = -16;  // past the end of the address space
  EXPECT_EQ(MmMapIoSpace(at, 32, MmNonCached), nullptr);
  at.QuadPart = 0x1000;
  // One more mapping succeeds and the one after it returns null.
  platform::PhysicalMemoryFailMapAfter(1);
  void* first = MmMapIoSpace(at, 16, MmNonCached);
  EXPECT_NE(first, nullptr);
  EXPECT_EQ(MmMapIoSpace(at, 16, MmNonCached), nullptr);
  MmUnmapIoSpace(first, 16);
  platform::PhysicalMemoryClear();
}

TEST(PhysicalMemoryDeathTest, MisuseIsFatal) {
  PHYSICAL_ADDRESS at;
  at.QuadPart = 0xF0000;
  auto above_dispatch = [&] {
    KIRQL o;
    KeRaiseIrql(DISPATCH_LEVEL + 1, &o);
    MmMapIoSpace(at, 16, MmNonCached);
  };
  EXPECT_DEATH(above_dispatch(), "MmMapIoSpace called at IRQL 3");
  // The unmap has to give the length used for the mapping: 16 bytes mapped and 8 unmapped is
  // fatal.
  auto wrong_length = [&] { MmUnmapIoSpace(MmMapIoSpace(at, 16, MmNonCached), 8); };
  EXPECT_DEATH(wrong_length(), "mapped with 16");
  uint8_t not_mapped[4];
  EXPECT_DEATH(MmUnmapIoSpace(not_mapped, 4), "not a mapping");
}

}  // namespace

#include "platform/kernel/random.h"

namespace {

TEST(Random, FillsTheBufferAndFailsWhenAsked) {
  UCHAR a[128] = {}, b[128] = {};
  ASSERT_EQ(BCryptGenRandom(nullptr, a, sizeof(a), BCRYPT_USE_SYSTEM_PREFERRED_RNG), STATUS_SUCCESS);
  ASSERT_EQ(BCryptGenRandom(nullptr, b, sizeof(b), BCRYPT_USE_SYSTEM_PREFERRED_RNG), STATUS_SUCCESS);
  // Two runs of 128 random bytes match by chance with probability 2^-1024, so equal buffers mean
  // the generator did not fill them.
  EXPECT_NE(std::memcmp(a, b, sizeof(a)), 0);
  // A null algorithm handle and the system-preferred flag go together: a null handle without the
  // flag is refused, and so is a handle with it.
  EXPECT_EQ(BCryptGenRandom(nullptr, a, sizeof(a), 0), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(BCryptGenRandom(a, a, sizeof(a), BCRYPT_USE_SYSTEM_PREFERRED_RNG), STATUS_INVALID_PARAMETER);
  platform::RandomFailNext(1);
  UCHAR c[4] = {1, 2, 3, 4};
  EXPECT_EQ(BCryptGenRandom(nullptr, c, sizeof(c), BCRYPT_USE_SYSTEM_PREFERRED_RNG), STATUS_UNSUCCESSFUL);
  // The failed call left the first byte as it was. One failure was asked for, so the next call
  // succeeds.
  EXPECT_EQ(c[0], 1);
  EXPECT_EQ(BCryptGenRandom(nullptr, c, sizeof(c), BCRYPT_USE_SYSTEM_PREFERRED_RNG), STATUS_SUCCESS);
}

}  // namespace
