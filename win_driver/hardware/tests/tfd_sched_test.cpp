// Transmit scheduler and DMA channel programming, read back from the simulated adapter.
#include "win_driver/hardware/tests/nic_fixture.h"

namespace nictest {
namespace {

// Each test must create a family and bring it up before touching queues, because the scheduler
// base and the rings are read from live driver state.
class SchedTest : public NicTest {
 protected:
  // Window 32 and frame limit 48 differ on purpose: a test that reads them back from device memory
  // can tell if the two were swapped.
  TxQueueConfig Config(UCHAR mode, UCHAR aggregation, USHORT start = 0, USHORT stationTid = 0) {
    TxQueueConfig c{};
    c.startPosition = start;
    c.window = 32;
    c.frameLimit = 48;
    c.stationTid = stationTid;
    c.fifo = 2;
    c.schedulerMode = mode;
    c.active = 1;
    c.aggregation = aggregation;
    return c;
  }
  ULONG Base() { return alon_->txQueueManager->schedulerBase; }
};

TEST_F(SchedTest, ResetPublishesRingsAndConfiguresTheCommandQueue) {
  ASSERT_EQ(Create(Family::CalvexA), STATUS_SUCCESS);
  ASSERT_EQ(BringUp(), STATUS_SUCCESS);
  // The register holds the ring address shifted right by 8, so equality also requires a 256-byte
  // aligned ring: 0x12345600 is held as 0x123456.
  for (ULONG q = 0; q < 20; q++)
    EXPECT_EQ(static_cast<ULONGLONG>(dev().Reg(0x19D0 + 4 * q)) << 8, Queue(q)->tfdRing.aligned.physicalAddress);
  EXPECT_EQ(Base(), dev().Periphery(0x2C00));
  EXPECT_EQ(dev().Periphery(0x2D0C + 4 * 9), 7u | (1u << 3) | (1u << 4) | 0x017F0000u);  // FIFO 7, scheduler mode
  EXPECT_EQ(dev().Periphery(0x2CE8) & (1u << 9), 0u);  // never for the command queue
  // Both halves of this word are 64, so it reads 0x00400040.
  EXPECT_EQ(dev().DeviceMemory(Base() + 0x600 + 8 * 9 + 4), 64u | (64u << 16));
  EXPECT_EQ(dev().Periphery(0x2C10), 0xFFu);
  for (ULONG k = 0; k < 8; k++) EXPECT_EQ(dev().Reg(0x1D00 + 32 * k), 0x80000008u);
  EXPECT_EQ(dev().Reg(0x1E98) & 2, 2u);
}

TEST_F(SchedTest, TolvarQueueConfiguration) {
  ASSERT_EQ(Create(Family::Tolvar), STATUS_SUCCESS);
  ASSERT_EQ(BringUp(), STATUS_SUCCESS);
  // Queue 3 in scheduler mode: its station/TID entry is the high half of base + 0x504.
  TxQueueConfig c = Config(1, 1, 0, (5 << 4) | 6);
  ASSERT_EQ(alonQueueConfig(alon_, 3, &c), STATUS_SUCCESS);
  // The shift binds before the mask, so the high half comes down first and its low 9 bits must be
  // 0x56, station 5 and TID 6.
  EXPECT_EQ(dev().DeviceMemory(Base() + 0x504) >> 16 & 0x1FF, (5u << 4) | 6u);
  EXPECT_EQ(dev().DeviceMemory(Base() + 0x380 + 8 * 3), 32u);
  EXPECT_EQ(dev().DeviceMemory(Base() + 0x380 + 8 * 3 + 4), 48u << 16);
  EXPECT_TRUE(dev().Periphery(0x2CD0) & (1u << 3));
  EXPECT_TRUE(dev().Periphery(0x2CE4) & (1u << 3));
  // Queue 3's word is at 0x2D10, four bytes per queue. FIFO 2 shifted left once gives 4, and the
  // whole value is 0x0007FD25.
  EXPECT_EQ(dev().Periphery(0x2D04 + 12), 1u | (2u << 1) | (1u << 5) | 0x100u | 0x0007FC00u);
  EXPECT_EQ(Queue(3)->flags & (kTxqFlagScheduled | kTxqFlagAggregation), kTxqFlagScheduled | kTxqFlagAggregation);
  // Scheduler mode 0 takes the queue out of the scheduler's hands again.
  c = Config(0, 0);
  ASSERT_EQ(alonQueueConfig(alon_, 3, &c), STATUS_SUCCESS);
  EXPECT_EQ(Queue(3)->flags & (kTxqFlagScheduled | kTxqFlagAggregation), 0);
  EXPECT_FALSE(dev().Periphery(0x2CD0) & (1u << 3));
  EXPECT_FALSE(dev().Periphery(0x2CE4) & (1u << 3));
}

TEST_F(SchedTest, StartPositionAndItsKeepValue) {
  ASSERT_EQ(Create(Family::CalvexB), STATUS_SUCCESS);
  ASSERT_EQ(BringUp(), STATUS_SUCCESS);
  TxQueueConfig c = Config(1, 0, 0x1234);
  ASSERT_EQ(alonQueueConfig(alon_, 5, &c), STATUS_SUCCESS);
  // The ring indexes keep only the low 8 bits of 0x1234, while the scheduler's own register below
  // keeps all 16.
  EXPECT_EQ(Queue(5)->ring->readIndex, 0x34u);
  EXPECT_EQ(Queue(5)->ring->writeIndex, 0x34u);
  EXPECT_EQ(dev().Periphery(0x2C68 + 4 * 5), 0x1234u);
  EXPECT_EQ(dev().Reg(0x460), (5u << 8) | 0x34u);
  // Cleared so that a write by the next call would show: 0xFFFF means keep the position, and the
  // register must still read 0 afterwards.
  dev().SetReg(0x460, 0);
  c.startPosition = 0xFFFF;
  ASSERT_EQ(alonQueueConfig(alon_, 5, &c), STATUS_SUCCESS);
  EXPECT_EQ(Queue(5)->ring->readIndex, 0x34u);
  EXPECT_EQ(dev().Reg(0x460), 0u);
  // Valid queues are 0 to 19, so 20 is the first index refused.
  EXPECT_EQ(alonQueueConfig(alon_, 20, &c), NDIS_STATUS_INVALID_DATA);
}

TEST_F(SchedTest, StopWritesEveryChannelAndWaitsOnlyForTheLowOnes) {
  ASSERT_EQ(Create(Family::CalvexC), STATUS_SUCCESS);
  ASSERT_EQ(BringUp(), STATUS_SUCCESS);
  // Made nonzero first, so the zero read back below proves that stop wrote this channel: 0x1D00 +
  // 32 * 17 is 0x1F20.
  dev().SetReg(0x1D00 + 32 * 17, 0x80000008);
  const sched::Ticks before = sched::Now();
  ASSERT_EQ(tfdQueueMgrStop(alon_->txQueueManager), STATUS_SUCCESS);
  EXPECT_EQ(dev().Reg(0x1F20), 0u);  // queue 17's register
  EXPECT_EQ(dev().Periphery(0x2C10), 0u);
  // Idle channels answer at once: no queue waited out its 1 ms.
  EXPECT_LT(sched::Now() - before, 5 * sched::kTicksPerMs);
}

TEST_F(SchedTest, BriselUsesItsFixedScheduler) {
  ASSERT_EQ(Create(Family::Brisel), STATUS_SUCCESS);
  ASSERT_EQ(BringUp(), STATUS_SUCCESS);
  EXPECT_EQ(dev().Reg(0xE80), static_cast<ULONG>(alon_->txQueueManager->briselBaseTable.aligned.physicalAddress));
  EXPECT_EQ(dev().Periphery(0x2E10), 0x3Fu);
  EXPECT_EQ(dev().Reg(0xE88), 0xFFFF05A5u);
  auto* table = static_cast<ULONG*>(alon_->txQueueManager->briselBaseTable.aligned.virtualAddress);
  // The table is indexed by queue and holds the low 32 bits of each ring's address unshifted,
  // unlike the ring registers of the CalvexA test.
  EXPECT_EQ(table[4], static_cast<ULONG>(Queue(4)->tfdRing.aligned.physicalAddress));
}

}  // namespace
}  // namespace nictest
