// Statistics counters kept per processor under load: adders on several threads (each a
// processor of its own) while a reader sums. Every read lies between the adds finished
// before it and those begun by its end, no read goes back, and the final sum is exact.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/kernel/kernel.h"
#include "platform/sched/sched.h"
#include "win_driver/framework/memory.h"
#include "win_driver/framework/mib.h"
#include "win_driver/framework/trace.h"

namespace {

constexpr int kAdders = 6;
constexpr int kAddsEach = 20000;
constexpr ULONG kPackets = 5, kBytes = 6;  // an interlocked and an unlocked counter
constexpr LONG kFrameBytes = 1536;

TEST(MibCountersStress, AddersOnSeveralProcessorsWhileAReaderSums) {
  sched::Reset();
  platform::PoolClearFaults();
  dbgLogConstruct();
  MibDescriptor d{};
  std::strcpy(d.name, "MMAC MIB");
  d.ordinals = 10;
  Mib* mib = mibConstruct();
  ASSERT_EQ(mibInitialize(mib, &d), NDIS_STATUS_SUCCESS);
  MibOrdinalTable* t = mib->ordTable;

  std::atomic<long> begun{0}, finished{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> adders;
  for (int a = 0; a < kAdders; a++) {
    adders.emplace_back([&, a] {
      for (int i = 0; i < kAddsEach; i++) {
        begun.fetch_add(1, std::memory_order_seq_cst);
        mibOrdTblCounterAdd(t, kPackets, 1);
        // One adder per unlocked counter's slot at a time: each thread is its own processor.
        if (a < 2) mibOrdTblCounterUnlockedAdd(t, kBytes, kFrameBytes);
        finished.fetch_add(1, std::memory_order_seq_cst);
      }
    });
  }
  long reads = 0;
  bool ordered = true;
  std::thread reader([&] {
    ULONG last = 0, lastBytes = 0;
    do {
      const long before = finished.load(std::memory_order_seq_cst);
      const ULONG value = mibOrdTblGet(t, kPackets);
      const long after = begun.load(std::memory_order_seq_cst);
      const ULONG bytes = mibOrdTblGet(t, kBytes);
      if (value < static_cast<ULONG>(before) || value > static_cast<ULONG>(after) || value < last ||
          bytes < lastBytes || bytes % kFrameBytes != 0)
        ordered = false;
      last = value;
      lastBytes = bytes;
      reads++;
    } while (!stop.load() || reads < 1);
  });
  for (auto& a : adders) a.join();
  stop = true;
  reader.join();
  EXPECT_TRUE(ordered) << "a read was ahead, behind a finished add, or went back";
  EXPECT_EQ(mibOrdTblGet(t, kPackets), static_cast<ULONG>(kAdders * kAddsEach));
  EXPECT_EQ(mibOrdTblGet(t, kBytes), static_cast<ULONG>(2 * kAddsEach * kFrameBytes));
  EXPECT_EQ(t->values[kPackets], 0);  // every add landed in a processor's slot
  RecordProperty("reads", static_cast<int>(reads));
  mibFree(mib);
  dbgLogRelease();
  EXPECT_EQ(platform::PoolOutstandingBytesAllTags(), 0u);
}

}  // namespace
