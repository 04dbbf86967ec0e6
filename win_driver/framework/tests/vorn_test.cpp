/*
 * Checks three helpers that work within fixed limits: formatted text in a bounded buffer,
 * reservations from a caller's memory area, and a moving average over a ring of samples. The
 * fixture gives each test a fresh breadcrumb log and ends by requiring that no pool memory is
 * outstanding, so a test must free what it initialises.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "win_driver/framework/framework_internal.h"
#include "win_driver/framework/trace.h"
#include "win_driver/framework/vorn.h"

namespace {

class VornTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sched::Reset();
    platform::PoolClearFaults();
    dbgLogConstruct();
  }
  void TearDown() override {
    platform::PoolClearFaults();
    // The log has allocations of its own, so it is released before the outstanding bytes are
    // counted.
    dbgLogRelease();
    EXPECT_EQ(platform::PoolOutstandingBytesAllTags(), 0u);
  }
};

TEST_F(VornTest, TextBufferNeverPassesItsCapacity) {
  char area[16];
  std::memset(area, '#', sizeof(area));
  VornTextBuffer b{area, 0, 10};
  EXPECT_EQ(vornBufferPrintf(&b, "%d-%s", 42, "ab"), 5);
  EXPECT_EQ(b.used, 5u);
  EXPECT_EQ(std::string(area, 5), "42-ab");
  // Five of the seven characters fit. They are kept and used moves to 10, but the result is -1, so
  // a failed call can still have changed the buffer.
  EXPECT_EQ(vornBufferPrintf(&b, "%s", "toolong"), -1);
  EXPECT_EQ(b.used, 10u);
  EXPECT_EQ(std::string(area, 10), "42-abtoolo");
  // The byte after the capacity is untouched, so not even a terminator is written there.
  EXPECT_EQ(area[10], '#');
  EXPECT_EQ(vornBufferPrintf(&b, "x"), -1);
  EXPECT_EQ(b.used, 10u);
}

TEST_F(VornTest, AllocBufferReservations) {
  char area[100];
  PVOID result = nullptr;
  VornAllocBuffer b{&result, area, 100, 0, {}, 0};
  KeInitializeSpinLock(&b.lock);
  PVOID p = nullptr;
  ASSERT_EQ(prvVORNallocFromBuffer(&b, 80, &p), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(p, area);
  EXPECT_EQ(prvVORNallocFromBuffer(&b, 80, &p), NDIS_STATUS_FAILURE);
  EXPECT_EQ(b.used, 80u);
  ASSERT_EQ(prvVORNallocFromBuffer(&b, 20, &p), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(p, area + 80);
  p = area;
  EXPECT_EQ(prvVORNallocFromBuffer(&b, 0, &p), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(p, nullptr);
  // With used at 100, a 32-bit sum would wrap to 99 and seem to fit, yet the request has to be
  // refused.
  EXPECT_EQ(prvVORNallocFromBuffer(&b, 0xFFFFFFFF, &p), NDIS_STATUS_FAILURE);
  EXPECT_EQ(prvVORNallocFromBuffer(nullptr, 1, &p), WDRV_STATUS_BAD_ARGUMENT);
  EXPECT_EQ(prvVORNallocFromBuffer(&b, 1, nullptr), WDRV_STATUS_BAD_ARGUMENT);
}

// The divisor is the number of samples so far, up to the window: 10, 30 / 2, 60 / 3, then (20 + 30
// + 40) / 3 once 10 drops out. Division truncates toward zero, so -3 / 2 gives -1.
TEST_F(VornTest, MovingAverage) {
  struct Case {
    ULONG window;
    std::vector<LONG> samples;
    std::vector<LONG> averages;
  };
  const Case cases[] = {
      {3, {10, 20, 30, 40}, {10, 15, 20, 30}},
      {3, {-1, -2}, {-1, -1}},
      {1, {5, 9}, {5, 9}},
  };
  for (const Case& c : cases) {
    SampleStatistics s{};
    ASSERT_EQ(utilSampleStatisticsInit(&s, c.window), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(s.window, c.window);
    EXPECT_EQ(s.ring->size, c.window);
    for (size_t i = 0; i < c.samples.size(); i++) {
      ASSERT_EQ(utilSampleStatisticsCalcAverage(&s, c.samples[i]), NDIS_STATUS_SUCCESS);
      EXPECT_EQ(s.average, c.averages[i]) << "window " << c.window << " sample " << i;
    }
    utilSampleStatisticsFree(&s);
  }
  // A window outside 1 to 50 is replaced by 50 rather than refused.
  for (ULONG w : {0u, 51u}) {
    SampleStatistics s{};
    utilSampleStatisticsInit(&s, w);
    EXPECT_EQ(s.window, 50u);
    utilSampleStatisticsFree(&s);
  }
}

TEST_F(VornTest, ResetStartsOverAndFailedInitRefusesSamples) {
  SampleStatistics s{};
  ASSERT_EQ(utilSampleStatisticsInit(&s, 2), NDIS_STATUS_SUCCESS);
  utilSampleStatisticsCalcAverage(&s, 100);
  utilSampleStatisticsCalcAverage(&s, 200);
  ASSERT_EQ(utilSampleStatisticsReset(&s), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(s.average, 0);
  utilSampleStatisticsCalcAverage(&s, 7);
  // Had 200 stayed in the window, the average would be 207 / 2 = 103.
  EXPECT_EQ(s.average, 7);
  utilSampleStatisticsFree(&s);

  platform::PoolFailAllocations(UINT64_MAX);
  SampleStatistics f{};
  // The status is success even though the allocation failed. The failure shows in the breadcrumb
  // and in the refusal of the first sample.
  EXPECT_EQ(utilSampleStatisticsInit(&f, 4), NDIS_STATUS_SUCCESS);
  platform::PoolClearFaults();
  EXPECT_TRUE(dbgLogHasBreadcrumb("utilSampleStatisticsInit"));
  EXPECT_EQ(utilSampleStatisticsCalcAverage(&f, 1), WDRV_STATUS_BAD_ARGUMENT);
  utilSampleStatisticsFree(&f);
  EXPECT_EQ(utilSampleStatisticsInit(nullptr, 4), WDRV_STATUS_BAD_ARGUMENT);
  EXPECT_EQ(utilSampleStatisticsReset(nullptr), WDRV_STATUS_BAD_ARGUMENT);
}

}  // namespace
