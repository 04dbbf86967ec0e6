// Transmit results, aggregates and block-ack responses counted per link-quality table index.
#include <gtest/gtest.h>

#include "win_driver/framework/trace.h"
#include "win_driver/lower_mac/link_quality/tlc.h"

namespace {

constexpr RateNFlags kRate = 0x4000 | 3;  // 54 Mbit/s on A

struct StatsFixture : ::testing::Test {
  TptStatsConfig config{1, 0, 1};
  PendingAggregate pending{};
  TxRateStatistics stats{};

  void SetUp() override { dbgLogConstruct(); }
  void TearDown() override { dbgLogRelease(); }

  void Single(UCHAR attempts, ULONG status, UCHAR lqIndex = 0, RateNFlags rate = kRate, UCHAR frames = 1) {
    TlcTxComplete r{};
    r.tid = 0;
    r.attempts = attempts;
    r.frameCount = frames;
    r.status = status;
    r.rate = rate;
    r.lqIndex = lqIndex;
    tptStatsCollectSingleTXComplete(&config, &pending, &r, kRate, &stats);
  }
  void Agg(USHORT id, USHORT first, USHORT seq, UCHAR lqIndex = 0) {
    TlcAggTxResponse r{};
    r.aggregateId = id;
    r.firstSeqCtl = first;
    r.seqCtl = seq;
    r.rate = kRate;
    r.lqIndex = lqIndex;
    tptStatsCollectAggTXResponse(&config, &pending, &r, &stats);
  }
  void Ba(USHORT start, ULONG64 bitmap, UCHAR sent = 0, UCHAR acked = 0) {
    TlcBaResponse r{start, bitmap, sent, acked};
    tptStatsCollectBackResponse(&config, &pending, &r, &stats);
  }
};

TEST_F(StatsFixture, SingleFramesCountEachAttemptOnItsIndex) {
  struct Case {
    UCHAR attempts;
    ULONG status;
    UCHAR lqIndex;
    TlcCounts at[4];  // indices lqIndex .. lqIndex+3
    TlcCounts totals;
    USHORT finallyFailed;
  };
  const Case cases[] = {
      {1, 0, 0, {{1, 0}, {0, 0}, {0, 0}, {0, 0}}, {1, 0}, 0},   // delivered at once
      {3, 0, 0, {{0, 1}, {0, 1}, {1, 0}, {0, 0}}, {1, 2}, 0},   // two failures, then a success
      {3, 1, 2, {{0, 1}, {0, 1}, {0, 1}, {0, 0}}, {0, 3}, 1},   // all attempts failed
      {0, 0, 0, {{0, 0}, {0, 0}, {0, 0}, {0, 0}}, {0, 2}, 0},   // no attempt: frame count + 1
  };
  for (const Case& c : cases) {
    stats = {};
    Single(c.attempts, c.status, c.lqIndex);
    for (UCHAR i = 0; i < 4; i++) {
      EXPECT_EQ(stats.perIndex[c.lqIndex + i].successes, c.at[i].successes) << int(c.attempts) << " @" << int(i);
      EXPECT_EQ(stats.perIndex[c.lqIndex + i].failures, c.at[i].failures) << int(c.attempts) << " @" << int(i);
    }
    EXPECT_EQ(stats.totals.successes, c.totals.successes);
    EXPECT_EQ(stats.totals.failures, c.totals.failures);
    EXPECT_EQ(stats.finallyFailed, c.finallyFailed);
  }
}

TEST_F(StatsFixture, AttemptsBeyondTheTableCountOnIndex15) {
  Single(20, 0, 10);
  EXPECT_EQ(stats.perIndex[14].failures, 1);
  EXPECT_EQ(stats.perIndex[15].failures, 14);  // failed attempts 6-19
  EXPECT_EQ(stats.perIndex[15].successes, 1);
  EXPECT_EQ(stats.totals.failures, 19);
}

TEST_F(StatsFixture, ReportsOfAnotherTableAreNotCounted) {
  Single(1, 0, 0, 0x4000 | 1);  // 48 Mbit/s: not the table's entry 0
  EXPECT_EQ(stats.totals.successes, 0);
  EXPECT_EQ(stats.notCounted, 1);
  // Generation mode compares the generation byte with the identity's low byte.
  config = {0, 1, 1};
  TlcTxComplete r{0, 1, 1, 0, 0x4000 | 1, 0, 5};
  tptStatsCollectSingleTXComplete(&config, &pending, &r, 0x105, &stats);
  EXPECT_EQ(stats.totals.successes, 1);
  r.generation = 4;
  tptStatsCollectSingleTXComplete(&config, &pending, &r, 0x105, &stats);
  EXPECT_EQ(stats.notCounted, 2);
}

TEST_F(StatsFixture, CountersSaturateInsteadOfWrapping) {
  stats.totals.failures = 0xFFF0;
  stats.perIndex[15].failures = 0xFFFE;
  Single(40, 1, 15);
  EXPECT_EQ(stats.totals.failures, 0xFFFF);
  EXPECT_EQ(stats.perIndex[15].failures, 0xFFFF);
}

TEST_F(StatsFixture, BlockAckBitmapAlignedEitherWay) {
  // Frames at sequence numbers 100..103 (sequence control = number << 4).
  struct Case {
    USHORT start;
    ULONG64 bitmap;
    USHORT acked;
  };
  const Case cases[] = {
      {100 << 4, 0xF, 4},        // same start
      {102 << 4, 0x3, 2},        // window starts two later: frames 102, 103 in bits 0, 1
      {98 << 4, 0xF << 2, 4},    // window starts two earlier: frames in bits 2-5
      {98 << 4, 0x3, 0},         // bits of frames never sent
      {(100 + 200) << 4, ~0ull, 0},   // far ahead: nothing aligns
      {30 << 4, ~0ull, 0},       // 70 earlier: the bitmap cannot hold it
  };
  for (const Case& c : cases) {
    stats = {};
    for (USHORT s = 100; s < 104; s++) Agg(7, 100 << 4, static_cast<USHORT>(s << 4), 1);
    EXPECT_EQ(pending.frameCount, 4);
    EXPECT_EQ(pending.sentBitmap, 0xFull);
    Ba(c.start, c.bitmap);
    const USHORT expected = c.acked;
    EXPECT_EQ(stats.perIndex[1].successes, expected) << c.start;
    EXPECT_EQ(stats.perIndex[1].failures, 4 - expected) << c.start;
    EXPECT_EQ(stats.totals.successes, expected);
    EXPECT_EQ(pending.frameCount, 0);
  }
}

TEST_F(StatsFixture, BlockAckCountsAndTheirLies) {
  for (USHORT s = 0; s < 5; s++) Agg(1, 0, static_cast<USHORT>(s << 4));
  Ba(0, 0, 5, 3);
  EXPECT_EQ(stats.perIndex[0].successes, 3);
  EXPECT_EQ(stats.perIndex[0].failures, 2);
  // More acknowledged than pending never makes the failures wrap.
  stats = {};
  for (USHORT s = 0; s < 2; s++) Agg(2, 0, static_cast<USHORT>(s << 4));
  const ULONG64 before = dbgLogTotalBreadcrumbs();
  Ba(0, 0, 9, 9);
  EXPECT_EQ(stats.perIndex[0].successes, 2);
  EXPECT_EQ(stats.perIndex[0].failures, 0);
  EXPECT_GT(dbgLogTotalBreadcrumbs(), before);
  // Without a pending aggregate the response is not counted.
  Ba(0, 1, 1, 1);
  EXPECT_EQ(stats.notCounted, 1);
  EXPECT_EQ(stats.totals.successes, 2);
}

TEST_F(StatsFixture, SequenceBeyondTheBitmapIsNotTracked) {
  Agg(3, 0, 0);
  Agg(3, 0, 64 << 4);          // 64 frames on: outside the 64-bit record
  Agg(3, 0, static_cast<USHORT>(0xFFF0));  // one before the first
  EXPECT_EQ(pending.sentBitmap, 1ull);
  EXPECT_EQ(pending.frameCount, 3);
  // A report stream that never changes its identifier cannot wrap the count.
  for (int i = 0; i < 300; i++) Agg(3, 0, 0);
  EXPECT_EQ(pending.frameCount, 0xFF);
}

TEST_F(StatsFixture, LostBlockAckFlushedByTheNextFrame) {
  for (USHORT s = 0; s < 6; s++) Agg(4, 0, static_cast<USHORT>(s << 4), 2);
  Agg(5, 6 << 4, 6 << 4, 3);  // another aggregate: the first is flushed
  EXPECT_EQ(stats.perIndex[2].failures, 6);  // "tlcNoBaCountedAsOne" set: the whole count
  EXPECT_EQ(stats.totals.failures, 6);
  EXPECT_EQ(stats.flushedWithoutResponse, 1);
  EXPECT_EQ(pending.aggregateId, 5);
  config.lostBaPolicy = 0;
  Single(1, 0);  // a single frame flushes too
  EXPECT_EQ(stats.perIndex[3].failures, 1);
  EXPECT_EQ(stats.totals.failures, 7);
  EXPECT_EQ(stats.flushedWithoutResponse, 2);
  EXPECT_EQ(pending.frameCount, 0);
}

}  // namespace
