// Breadcrumbs from threads at passive, dispatch and interrupt level while readers take
// snapshots and dumps and the last reference of the log is released and the log made
// again: no write lands in a freed log, and every reader sees whole breadcrumbs, each
// writer's in the order it wrote them.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "win_driver/framework/memory.h"
#include "win_driver/framework/trace.h"

namespace {

constexpr int kWriters = 6;  // two per level
constexpr ULONG kLineStride = 100000000;  // more than a writer can reach in a run
const char* const kWriterNames[kWriters] = {"passive0", "passive1", "dispatch0", "dispatch1", "isr0", "isr1"};
constexpr KIRQL kWriterLevels[kWriters] = {PASSIVE_LEVEL, PASSIVE_LEVEL, DISPATCH_LEVEL, DISPATCH_LEVEL,
                                           WLAN_DEVICE_IRQL, WLAN_DEVICE_IRQL};

int WriterOf(const char* function) {
  for (int w = 0; w < kWriters; w++)
    if (function == kWriterNames[w]) return w;
  return -1;
}

// Each entry names one writer and carries that writer's line; per writer the lines rise.
void CheckSnapshot(const BreadcrumbEntry* out, ULONG n) {
  ULONG last[kWriters] = {};
  bool seen[kWriters] = {};
  for (ULONG i = 0; i < n; i++) {
    const int w = WriterOf(out[i].function);
    ASSERT_GE(w, 0) << "slot " << i;
    ASSERT_EQ(out[i].line / kLineStride, ULONG(w)) << "torn breadcrumb in slot " << i;
    if (seen[w]) {
      ASSERT_GT(out[i].line, last[w]) << kWriterNames[w];
    }
    seen[w] = true;
    last[w] = out[i].line;
  }
}

TEST(TraceStress, WritersAtEveryLevelRaceReadersAndTheFinalRelease) {
  sched::Reset();
  platform::PoolClearFaults();
  dbgLogConstruct();
  std::atomic<bool> stop{false};
  std::atomic<long> written{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; w++) {
    threads.emplace_back([w, &stop, &written] {
      KIRQL old;
      KeRaiseIrql(kWriterLevels[w], &old);
      for (ULONG i = 1; !stop && i < kLineStride; i++) {
        dbgLogBreadcrumb(kWriterNames[w], w * kLineStride + i);
        written++;
      }
      KeLowerIrql(old);
    });
  }
  std::atomic<long> snapshots{0};
  threads.emplace_back([&stop, &snapshots] {
    std::vector<BreadcrumbEntry> out(kBreadcrumbRingSize);
    std::vector<UCHAR> area(kBreadcrumbRecordAreaSize);
    while (!stop) {
      ULONG n = dbgLogSnapshot(out.data(), kBreadcrumbRingSize, nullptr);
      CheckSnapshot(out.data(), n);
      ULONG w0, w2;
      dbgLogCopyOut(&w0, &w2, area.data());
      snapshots++;
    }
  });

  // The last reference goes and comes back while everyone keeps writing and reading.
  for (int cycle = 0; cycle < 300; cycle++) {
    const long before = written;
    while (written < before + 50) std::this_thread::yield();
    dbgLogRelease();
    EXPECT_EQ(dbgLogReferenceCount(), 0u);
    std::this_thread::yield();
    dbgLogConstruct();
  }
  while (snapshots < 20) std::this_thread::yield();
  stop = true;
  for (auto& t : threads) t.join();
  dbgLogRelease();
  EXPECT_EQ(platform::PoolOutstandingBytesAllTags(), 0u);
  RecordProperty("breadcrumbs written", static_cast<int>(written));
  RecordProperty("snapshots", static_cast<int>(snapshots));
}

}  // namespace
