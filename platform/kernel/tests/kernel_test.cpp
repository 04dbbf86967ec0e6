#include <gtest/gtest.h>

#include <cstring>

#include "platform/kernel/kernel.h"

namespace {

constexpr ULONG kTag = PoolTag("Test");

TEST(Pool, CountsPerTagAndInjectsFaults) {
  uint64_t before = pool_outstanding(kTag);
  void* a = ExAllocatePoolWithTag(NonPagedPool, 100, kTag);
  void* b = ExAllocatePoolWithTag(NonPagedPool, 28, kTag);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(pool_outstanding(kTag), before + 128);
  platform::PoolFailNth(2);
  void* c = ExAllocatePoolWithTag(NonPagedPool, 1, kTag);
  EXPECT_NE(c, nullptr);
  EXPECT_EQ(ExAllocatePoolWithTag(NonPagedPool, 1, kTag), nullptr);
  platform::PoolFailAllocations(2, PoolTag("Othr"));
  void* d = ExAllocatePoolWithTag(NonPagedPool, 1, kTag);
  EXPECT_NE(d, nullptr);
  EXPECT_EQ(ExAllocatePoolWithTag(NonPagedPool, 1, PoolTag("Othr")), nullptr);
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
    KeAcquireSpinLock(&l, &b);
  };
  EXPECT_DEATH(twice(), "acquired twice");
}

TEST(IrqlDeathTest, PassiveOnlyCallAtDispatchIsFatal) {
  auto at_dispatch = [] {
    KIRQL o;
    KeRaiseIrql(DISPATCH_LEVEL, &o);
    PAGED_CODE();
  };
  EXPECT_DEATH(at_dispatch(), "PASSIVE_LEVEL only");
}

TEST(Lookaside, KeepsFreedBlocksUpToDepth) {
  NPAGED_LOOKASIDE_LIST l;
  ExInitializeNPagedLookasideList(&l, nullptr, nullptr, 0, 64, kTag, 2);
  uint64_t before = pool_outstanding(kTag);
  void* b[3];
  for (auto& x : b) x = ExAllocateFromNPagedLookasideList(&l);
  for (auto& x : b) ExFreeToNPagedLookasideList(&l, x);
  EXPECT_EQ(ExQueryDepthSList(&l.ListHead), 2);
  EXPECT_EQ(pool_outstanding(kTag), before + 128);
  void* again = ExAllocateFromNPagedLookasideList(&l);
  EXPECT_TRUE(again == b[0] || again == b[1]);
  ExFreeToNPagedLookasideList(&l, again);
  ExDeleteNPagedLookasideList(&l);
  EXPECT_EQ(pool_outstanding(kTag), before);
}

TEST(Time, StallMovesTheClock) {
  sched::Reset();
  LARGE_INTEGER f;
  LARGE_INTEGER a = KeQueryPerformanceCounter(&f);
  KeStallExecutionProcessor(25);
  LARGE_INTEGER b = KeQueryPerformanceCounter(nullptr);
  EXPECT_EQ(f.QuadPart, 10'000'000);
  EXPECT_EQ(b.QuadPart - a.QuadPart, 250);
  LARGE_INTEGER st;
  KeQuerySystemTime(&st);
  EXPECT_EQ(st.QuadPart, platform::kSystemTimeEpoch + 250);
}

TEST(BoundedPrint, ReportsTruncation) {
  char buf[8];
  std::memset(buf, 'x', sizeof buf);
  EXPECT_EQ(_snprintf(buf, sizeof buf, "%d", 1234), 4);
  EXPECT_STREQ(buf, "1234");
  EXPECT_EQ(_snprintf(buf, 4, "%s", "abcdef"), -1);
  EXPECT_EQ(std::memcmp(buf, "abcd", 4), 0);
  EXPECT_EQ(_snprintf(buf, 4, "%s", "wxyz"), 4);  // exactly fills: no terminator
}

}  // namespace
