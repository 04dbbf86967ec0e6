// Fixed blocks of one lookaside list taken and freed on several threads at once, and freed
// while the lists are being deleted: no block is lost or handed out twice, and the pool
// gets every block back.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "win_driver/framework/memory.h"
#include "win_driver/framework/trace.h"

namespace {

constexpr ULONG kTag = PoolTag("VokL");
constexpr ULONG kBlock = 96;
constexpr ULONG kReserve = 8;

class LookasideStress : public ::testing::Test {
 protected:
  void SetUp() override {
    sched::Reset();
    platform::PoolClearFaults();
    dbgLogConstruct();
  }
  void TearDown() override {
    platform::PoolClearFaults();
    OsDeleteAllLookasideLists();
    dbgLogRelease();
    EXPECT_EQ(platform::PoolOutstanding(kTag).blocks, 0u);
  }
};

TEST_F(LookasideStress, ThreadsTakeAndFreeBlocksOfOneList) {
  OsInitLookasideList(kBlock, kTag, kReserve);
  LookasideEntry* entry = OsLookasideForSize(kBlock);
  ASSERT_NE(entry, nullptr);
  constexpr int kThreads = 4;
  constexpr int kLoops = 400;
  std::atomic<int> overlaps{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      void* held[6];
      for (int i = 0; i < kLoops; i++) {
        for (void*& p : held) {
          p = OsAllocateFixedBlock(kBlock);
          if (p) std::memset(p, t + 1, kBlock);
        }
        for (void* p : held) {
          if (!p) continue;
          // A block handed to two threads at once shows the other's pattern.
          for (ULONG b = 0; b < kBlock; b++)
            if (static_cast<UCHAR*>(p)[b] != t + 1) {
              overlaps++;
              break;
            }
          OsFreeFixedBlock(p);
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(entry->reserveCount, kReserve);
}

// A free that takes the list's common case without its lock must not push a block into a
// list that the deletion has already emptied: the pool's count would keep it for good.
TEST_F(LookasideStress, FreesRacingTheListsDeletionReturnEveryBlock) {
  constexpr int kRounds = 30;
  constexpr int kBlocksPerThread = 64;
  for (int round = 0; round < kRounds; round++) {
    OsInitLookasideList(kBlock, kTag, kReserve);
    std::vector<void*> blocks[2];
    for (auto& list : blocks)
      for (int i = 0; i < kBlocksPerThread; i++) {
        void* p = OsAllocateFixedBlock(kBlock);
        ASSERT_NE(p, nullptr);
        list.push_back(p);
      }
    std::atomic<int> ready{0};
    std::vector<std::thread> freers;
    for (auto& list : blocks)
      freers.emplace_back([&ready, &list] {
        ready++;
        while (ready.load() < 3) {
        }
        for (void* p : list) OsFreeFixedBlock(p);
      });
    ready++;
    while (ready.load() < 3) {
    }
    OsDeleteAllLookasideLists();
    for (auto& th : freers) th.join();
    OsDeleteAllLookasideLists();
    ASSERT_EQ(platform::PoolOutstanding(kTag).blocks, 0u) << "round " << round;
  }
}

}  // namespace
