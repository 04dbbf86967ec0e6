// The throughput calculator: success-ratio records, rate navigation, the table builder,
// the start rate, the event machine, the adjacent-rate test, the columns and a search that
// converges on synthetic links.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>

#include "win_driver/framework/trace.h"
#include "win_driver/lower_mac/link_quality/mlq_internal.h"
#include "win_driver/lower_mac/link_quality/tests/tlc_fixture.h"

namespace {

using namespace tlctest;

std::string Text(TlcRate r) { return std::to_string(r.mode) + "/" + std::to_string(r.index); }
#define EXPECT_RATE(a, b) EXPECT_EQ(Text(a), Text(b))

struct CalcTest : ::testing::Test, CalcFixture {
  void SetUp() override {
    sched::Reset();
    dbgLogConstruct();
  }
  void TearDown() override { dbgLogRelease(); }
};

// ---- Success-ratio records -----------------------------------------------------------

// The record as the literal algorithm leaves it, one push at a time.
SuccessRatioRecord Reference(SuccessRatioRecord r, ULONG s, ULONG f) {
  auto push = [&r](ULONG bit) {
    const ULONG out = static_cast<ULONG>(r.history >> 63);
    r.history = (r.history << 1) | bit;
    r.successes = static_cast<UCHAR>(r.successes + bit - out);
    if (r.samples < 64) r.samples++;
  };
  while (s > 32 && f > 32) {
    s -= 32;
    f -= 32;
    r = {0xAAAAAAAAAAAAAAAAull, 64, 32};
  }
  for (; s > 0 && f > 0; s--, f--) {
    push(1);
    push(0);
  }
  for (; s > 0; s--) push(1);
  for (; f > 0; f--) push(0);
  return r;
}

TEST(SrMgr, FortyAndFortyGiveSixtyFourSamplesHalfSuccesses) {
  SuccessRatioRecord r{};
  srMgrAddMultipleSamples(&r, 40, 40);
  EXPECT_EQ(r.samples, 64);
  EXPECT_EQ(r.successes, 32);
}

TEST(SrMgr, LargeCountsLeaveTheRecordTheLiteralPushesLeave) {
  std::mt19937 gen(7);
  for (int i = 0; i < 500; i++) {
    SuccessRatioRecord start{};
    srMgrAddMultipleSamples(&start, gen() % 40, gen() % 40);
    const ULONG s = gen() % (i < 250 ? 200 : 3000);
    const ULONG f = gen() % (i % 3 ? 200 : 3000);
    SuccessRatioRecord mine = start;
    srMgrAddMultipleSamples(&mine, s, f);
    const SuccessRatioRecord ref = Reference(start, s, f);
    ASSERT_EQ(mine.history, ref.history) << s << "/" << f;
    ASSERT_EQ(mine.samples, ref.samples);
    ASSERT_EQ(mine.successes, ref.successes);
  }
}

TEST_F(CalcTest, EnoughDataByPassOrFailThreshold) {
  Init();
  struct Case {
    ULONG s, f;
    bool enough;
  };
  const Case cases[] = {{7, 2, false}, {7, 3, true}, {8, 0, true}, {0, 2, false}, {0, 3, true}, {0, 0, false}};
  for (const Case& c : cases) {
    SuccessRatioRecord r{};
    srMgrAddMultipleSamples(&r, c.s, c.f);
    EXPECT_EQ(prvTptCalcHasEnoughData(&calc, &r) != 0, c.enough) << c.s << "/" << c.f;
  }
}

TEST_F(CalcTest, ResetKeepsOnlyTheCurrentRecordWhenAsked) {
  Init();
  calc.currentRate = Legacy(5);
  for (auto& r : calc.records) srMgrAddMultipleSamples(&r, 3, 3);
  srMgrReset(&calc, TRUE);
  for (UCHAR i = 0; i < kLegacyRateCount; i++) EXPECT_EQ(calc.records[i].samples, i == 5 ? 6 : 0) << int(i);
  srMgrReset(&calc, FALSE);
  EXPECT_EQ(calc.records[5].samples, 0);
}

// ---- Rate navigation -----------------------------------------------------------------

TEST_F(CalcTest, RateNavigation) {
  struct Case {
    const char* what;
    USHORT legacy;
    TlcRate from;
    int op;  // 0 lower, 1 lower with drop, 2 higher
    TlcRate expect;
  };
  const Case cases[] = {
      {"6 falls to 5.5 with CCK", kAllLegacy, Legacy(0), 0, Legacy(10)},
      {"6 stays without CCK", kOfdmOnly, Legacy(0), 0, Legacy(0)},
      {"11 climbs to 12", kAllLegacy, Legacy(11), 2, Legacy(2)},
      {"11 is the top without OFDM", 0x0F00, Legacy(11), 2, kTlcRateNone},
      {"1 is the bottom", kAllLegacy, Legacy(8), 0, Legacy(8)},
      {"54 is the top", kAllLegacy, Legacy(7), 2, kTlcRateNone},
      {"12 falls past a missing 9 to 6", kAllLegacy & ~0x2, Legacy(2), 0, Legacy(0)},
      {"6 past a missing 5.5 to 2", kAllLegacy & ~0x400, Legacy(0), 0, Legacy(9)},
      {"MCS 0 falls to 6 on the first antenna", kAllLegacy, Siso(0, kAntennaB), 0, Legacy(0, kAntennaB)},
      {"MCS 6 with drop falls to 48", kAllLegacy, Siso(6), 1, Legacy(6)},
      {"MCS 5 steps to 4", kAllLegacy, Siso(5), 0, Siso(4)},
      {"MCS 7 is the top", kAllLegacy, Siso(7), 2, kTlcRateNone},
      {"MIMO2 MCS 3 with drop to 18 on A", kAllLegacy, Mimo2(3, kAntennaB | kAntennaC), 1, Legacy(3, kAntennaB)},
  };
  for (const Case& c : cases) {
    params = {c.legacy, 0xFF, 0xFF, 0, 0, kPeer2Siso | kPeer2Mimo2};
    Init();
    const TlcRate got = c.op == 2 ? prvTptCalcGetHigherRate(&calc, c.from)
                                  : prvTptCalcGetLowerRate(&calc, c.from, c.op == 1 ? TRUE : FALSE);
    EXPECT_EQ(Text(got), Text(c.expect)) << c.what;
  }
}

// The lowest legacy rate: OFDM first for the search, CCK first for the command's last
// entry; with no legacy rate at all, the other family's bottom.
TEST_F(CalcTest, LowestLegacyRateByFamilyPreference) {
  struct Case {
    USHORT legacy;
    BOOLEAN preferCck;
    UCHAR index;
  } cases[] = {
      {kAllLegacy, FALSE, 0},           {kAllLegacy, TRUE, 8},        {kOfdmOnly, TRUE, 0},
      {kOfdmOnly & ~0x3, TRUE, 2},      {0x0F00, FALSE, 8},           {0x0F00 & ~0x100, TRUE, 9},
      {0x0C00 | 0x00F0, TRUE, 10},      {0x0C00 | 0x00F0, FALSE, 4},  {0, FALSE, 8},
      {0, TRUE, 0},
  };
  for (const Case& c : cases) {
    params = {c.legacy, 0, 0, 0, 0, 0};
    Init();
    calc.currentRate = Legacy(0, kAntennaB);
    EXPECT_RATE(prvTptCalcGetLowestLegacyRate(&calc, c.preferCck), Legacy(c.index, kAntennaB))
        << std::hex << c.legacy << " " << int(c.preferCck);
  }
}

TEST_F(CalcTest, HtSkipsMissingMcsAndMaxAndLowestRates) {
  params = {kOfdmOnly, 0x2D, 0, 0, 0, kPeer2Siso};  // MCS 0, 2, 3, 5
  Init();
  EXPECT_RATE(prvTptCalcGetLowerRate(&calc, Siso(5), FALSE), Siso(3));
  EXPECT_RATE(prvTptCalcGetHigherRate(&calc, Siso(3)), Siso(5));
  EXPECT_RATE(prvTptCalcGetMaxRateOfMode(&calc, kRateModeSiso | kAntennaA), Siso(5));
  EXPECT_RATE(prvTptCalcGetMaxRateOfMode(&calc, kAntennaA), Legacy(7));
  calc.currentRate = Siso(3, kAntennaB);
  EXPECT_RATE(prvTptCalcGetLowestLegacyRate(&calc, FALSE), Legacy(0, kAntennaB));
  params.legacyRates = 0x0F00 & ~0x100;  // CCK without 1 Mbit/s
  Init();
  calc.currentRate = Legacy(11);
  EXPECT_RATE(prvTptCalcGetLowestLegacyRate(&calc, FALSE), Legacy(9));
  EXPECT_RATE(prvTptCalcGetMaxRateOfMode(&calc, kAntennaA), Legacy(11));
  EXPECT_RATE(prvTptCalcGetLowestRateOfMode(&calc, kAntennaB), Legacy(9, kAntennaB));
  params.legacyRates = kAllLegacy;
  Init();
  EXPECT_RATE(prvTptCalcGetLowestRateOfMode(&calc, kAntennaA), Legacy(8));  // below 6 Mbit/s
  params.legacyRates = kAllLegacy & ~0x700;  // OFDM and 11 Mbit/s: nothing below 6 Mbit/s
  Init();
  EXPECT_RATE(prvTptCalcGetLowestRateOfMode(&calc, kAntennaA), Legacy(0));
  params.legacyRates = 0x0F00 & ~0x100;
  Init();
  TlcRate lower, higher;
  prvTptCalcGetAdjacentRates(&calc, Legacy(9), &lower, &higher);
  EXPECT_RATE(lower, kTlcRateNone);  // nothing below: no move
  EXPECT_RATE(higher, Legacy(10));
}

// ---- Expected throughput and the table builder ------------------------------------------

TEST_F(CalcTest, ExpectedThroughputRows) {
  Init();
  EXPECT_EQ(prvTptCalcGetExpectedTpt(&calc, 0, 7), 186);
  EXPECT_EQ(prvTptCalcGetExpectedTpt(&calc, 0, 11), 58);
  EXPECT_EQ(prvTptCalcGetExpectedTpt(&calc, 3, 4), 214);
  calc.params.flags2 = kPeer2AggKind2;
  calc.params.flags = kPeer40MHz;
  EXPECT_EQ(prvTptCalcGetExpectedTpt(&calc, 2, 7), 1000);
  calc.params.flags2 = kPeer2AggKind1;
  EXPECT_EQ(prvTptCalcGetExpectedTpt(&calc, 6, 0), 277);
  const ULONG64 before = dbgLogTotalBreadcrumbs();
  EXPECT_EQ(prvTptCalcGetExpectedTpt(&calc, 0, 12), 0xFFFF);
  EXPECT_EQ(prvTptCalcGetExpectedTpt(&calc, 1, 8), 0xFFFF);
  EXPECT_EQ(prvTptCalcGetExpectedTpt(&calc, 7, 0), 0xFFFF);
  EXPECT_EQ(dbgLogTotalBreadcrumbs(), before + 3);
}

TEST_F(CalcTest, SisoMcs7TableWithThreeRetriesPerHtRate) {
  peer.validAntennas = kAntennaA | kAntennaB;
  params = {kAllLegacy, 0xFF, 0, 0, 0, kPeer2Siso};
  Init();
  calc.currentRate = Siso(7);
  prvTptCalcBuildRateTable(&calc, Siso(7));
  out = calc.table;
  for (int i = 0; i < 3; i++) EXPECT_RATE(Entry(i), Siso(7));
  for (int i = 3; i < 6; i++) EXPECT_RATE(Entry(i), Siso(6));
  EXPECT_RATE(Entry(6), Legacy(6));             // 48 Mbit/s
  EXPECT_RATE(Entry(7), Legacy(5, kAntennaB));  // each later legacy entry on the next antenna
  EXPECT_RATE(Entry(8), Legacy(4, kAntennaA));
  EXPECT_EQ(out.mimoDelimiter, 0);
  EXPECT_EQ(out.singleStreamAntenna, kAntennaA);
  EXPECT_EQ(out.dualStreamAntennaMask, kAntennaA | kAntennaB);
  EXPECT_EQ(out.changed, 1);
  // The chain ends on 1 Mbit/s and stays there.
  EXPECT_RATE(Entry(15), Legacy(8, kAntennaB));
}

TEST_F(CalcTest, MimoEntriesSetTheDelimiter) {
  InitHt();
  calc.currentRate = Mimo2(5);
  prvTptCalcBuildRateTable(&calc, Mimo2(5));
  EXPECT_EQ(tlcUtilRnfToTlcRate(calc.table.rates[5]).index, 4);
  EXPECT_EQ(calc.table.mimoDelimiter, 6);
  EXPECT_RATE(tlcUtilRnfToTlcRate(calc.table.rates[6]), Legacy(4));
}

TEST_F(CalcTest, TestTableContinuesWithTheCurrentColumn) {
  InitHt();
  calc.currentRate = Siso(5);
  calc.flags = kTptFlagTesting | kTptFlagContinueCurrent;
  prvTptCalcBuildRateTable(&calc, Mimo2(3));
  out = calc.table;
  EXPECT_RATE(Entry(0), Mimo2(3));
  EXPECT_EQ(out.mimoDelimiter, 1);
  // The first current-column rate not above MCS 3 is SISO MCS 3; one HT unit is left for it.
  for (int i = 1; i < 4; i++) EXPECT_RATE(Entry(i), Siso(3));
  EXPECT_RATE(Entry(4), Legacy(3));
  // Without the continue flag the next rate is the tested rate's lower neighbour.
  calc.flags = kTptFlagTesting;
  prvTptCalcBuildRateTable(&calc, Mimo2(3));
  EXPECT_RATE(tlcUtilRnfToTlcRate(calc.table.rates[1]), Mimo2(2));
  // Legacy across the kinds: 11 Mbit/s is above 6 Mbit/s.
  params = {kAllLegacy, 0, 0, 0, 0, 0};
  Init();
  calc.currentRate = Legacy(11);
  calc.flags = kTptFlagTesting | kTptFlagContinueCurrent;
  prvTptCalcBuildRateTable(&calc, Legacy(0));
  EXPECT_RATE(tlcUtilRnfToTlcRate(calc.table.rates[1]), Legacy(10));
}

// ---- Start rate and the event machine ----------------------------------------------------

TEST_F(CalcTest, StartRateByBandKindAndAntenna) {
  struct Case {
    USHORT legacy;
    UCHAR valid;
    UCHAR antenna;
    TlcRate expect;
  };
  const Case cases[] = {
      {kAllLegacy, kAntennaA | kAntennaB, kAntennaB, Legacy(7, kAntennaB)},
      {0x0F00, kAntennaA, kAntennaA, Legacy(11)},
      {kOfdmOnly & ~0x80, kAntennaA | kAntennaC, kAntennaB, Legacy(6)},  // B not valid; 54 missing
      {kAllLegacy, kAntennaB | kAntennaC, kAntennaA | kAntennaC, Legacy(7, kAntennaC)},  // one antenna of a mask
      {0, kAntennaA, kAntennaA, Legacy(8)},  // no rate at all: OFDM, then the lowest (1 Mbit/s)
  };
  for (const Case& c : cases) {
    peer.validAntennas = c.valid;
    params = {c.legacy, 0, 0, 0, 0, 0};
    Init();
    EXPECT_EQ(tptCalcResetRateScaling(&calc, c.antenna, &out), NDIS_STATUS_SUCCESS);
    EXPECT_RATE(calc.currentRate, c.expect);
    EXPECT_RATE(Entry(0), c.expect);
    EXPECT_EQ(out.changed, 1);
    EXPECT_EQ(calc.table.changed, 0);  // the calculator's own copy is handed over
    EXPECT_EQ(limits.index0Successes, 8);
    EXPECT_EQ(limits.index0Failures, 3);
    EXPECT_EQ(limits.totalSuccesses, 0xFFFF);
    EXPECT_EQ(calc.state, kTptCalcIdle);
  }
}

TEST_F(CalcTest, ResetArrivingWhileBusyIsAppliedAfterTheRun) {
  Init();
  ASSERT_EQ(Reset(Legacy(7)), NDIS_STATUS_SUCCESS);
  const LqTable before = out;
  // A run in progress on another processor.
  calc.state = kTptCalcBusy;
  EXPECT_EQ(Reset(Legacy(3)), kTlcBusy);
  EXPECT_EQ(calc.pendingEvent, static_cast<LONG>(kTptEvReset));
  EXPECT_EQ(0, memcmp(&out, &before, sizeof(out)));
  // An aggregation change does not replace the pending reset; statistics are dropped.
  EXPECT_EQ(tptCalcChangeAggregationState(&calc, TRUE, &out), kTlcBusy);
  EXPECT_EQ(calc.pendingEvent, static_cast<LONG>(kTptEvReset));
  TxRateStatistics stats{};
  stats.perIndex[0] = {100, 0};
  EXPECT_EQ(Search(stats), kTlcBusy);
  EXPECT_EQ(calc.records[7].samples, 0);
  // The run ends: the pending reset is handled before the calculator goes idle.
  calc.state = kTptCalcIdle;
  EXPECT_EQ(Search(TxRateStatistics{}), NDIS_STATUS_SUCCESS);
  EXPECT_RATE(calc.currentRate, Legacy(3));
  EXPECT_RATE(Entry(0), Legacy(3));
  EXPECT_EQ(calc.pendingEvent, static_cast<LONG>(kTptEvNone));
  EXPECT_EQ(calc.state, kTptCalcIdle);
}

TEST_F(CalcTest, ResetsFromAnotherProcessorDuringRunsAreNeverLost) {
  Init();
  ASSERT_EQ(Reset(Legacy(7)), NDIS_STATUS_SUCCESS);
  std::atomic<bool> stop{false};
  std::atomic<int> deferred{0};
  LqTable runnerOut{};
  // Empty statistics: a run rebuilds nothing, so only resets move the rate.
  std::thread runner([&] {
    const TxRateStatistics none{};
    while (!stop.load()) tptCalcHandleEvent(&calc, kTptEvStatisticsReady, kTlcRateNone, &none, &runnerOut);
  });
  LqTable mine{};
  UCHAR last = 0;
  for (int i = 0; i < 20000; i++) {
    last = static_cast<UCHAR>(i % 8);
    if (tptCalcHandleEvent(&calc, kTptEvReset, Legacy(last), nullptr, &mine) == kTlcBusy) deferred++;
  }
  stop = true;
  runner.join();
  EXPECT_EQ(calc.pendingEvent, static_cast<LONG>(kTptEvNone));
  EXPECT_EQ(calc.state, kTptCalcIdle);
  EXPECT_RATE(calc.currentRate, Legacy(last));
  RecordProperty("deferred", deferred.load());
}

TEST_F(CalcTest, ShortGuardIntervalRateThePeerRefusesIsNotKept) {
  InitHt(kPeer2Siso | kPeer2Mimo2, 0);  // no short guard interval in 20 MHz
  const TlcRate sgi = {static_cast<UCHAR>(kRateModeSiso | kRateModeShortGi | kAntennaA), 3};
  ASSERT_EQ(Reset(sgi), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(calc.currentRate.mode & kRateModeShortGi, 0);
  for (ULONG i = 0; i < 16; i++) EXPECT_EQ(out.rates[i] & kRnfShortGi, 0u) << i;
  // With the permission the same rate stays.
  InitHt(kPeer2Siso | kPeer2Mimo2, kPeerShortGi20);
  ASSERT_EQ(Reset(sgi), NDIS_STATUS_SUCCESS);
  EXPECT_RATE(calc.currentRate, sgi);
}

TEST_F(CalcTest, RunsResetsAndAggregationChangesOnFourProcessorsEndIdle) {
  Init();
  ASSERT_EQ(Reset(Legacy(7)), NDIS_STATUS_SUCCESS);
  std::atomic<bool> stop{false};
  auto runner = [&] {
    LqTable mine{};
    TxRateStatistics stats{};
    stats.perIndex[0] = {5, 5};
    while (!stop.load()) tptCalcHandleEvent(&calc, kTptEvStatisticsReady, kTlcRateNone, &stats, &mine);
  };
  std::thread a(runner), b(runner);
  std::thread c([&] {
    LqTable mine{};
    for (int i = 0; i < 5000; i++) tptCalcChangeAggregationState(&calc, (i & 1) != 0, &mine);
  });
  LqTable mine{};
  for (int i = 0; i < 5000; i++) tptCalcHandleEvent(&calc, kTptEvReset, Legacy(static_cast<UCHAR>(i % 8)), nullptr, &mine);
  c.join();
  stop = true;
  a.join();
  b.join();
  EXPECT_EQ(calc.pendingEvent, static_cast<LONG>(kTptEvNone));
  EXPECT_EQ(calc.state, kTptCalcIdle);
  ASSERT_EQ(Reset(Legacy(2)), NDIS_STATUS_SUCCESS);
  EXPECT_RATE(calc.currentRate, Legacy(2));
}

TEST_F(CalcTest, AggregationChangeSelectsTheAggregatedRows) {
  InitHt();
  ASSERT_EQ(Reset(Siso(4)), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(tptCalcChangeAggregationState(&calc, TRUE, &out), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(calc.params.flags2 & kPeer2AggMask, kPeer2AggKind1);
  EXPECT_RATE(calc.currentRate, Siso(4));
  EXPECT_EQ(out.changed, 1);
  thresholds.aggregationKind = 2;
  tptCalcChangeAggregationState(&calc, TRUE, &out);
  EXPECT_EQ(calc.params.flags2 & kPeer2AggMask, kPeer2AggKind2);
  tptCalcChangeAggregationState(&calc, FALSE, &out);
  EXPECT_EQ(calc.params.flags2 & kPeer2AggMask, 0);
  EXPECT_EQ(calc.params.flags2 & kPeer2StreamMask, kPeer2Siso | kPeer2Mimo2);
}

// ---- The adjacent-rate test ----------------------------------------------------------------

struct DecisionCase {
  const char* what;
  TlcRate current;
  ULONG s, f;            // current
  ULONG ls, lf, hs, hf;  // lower, higher (0/0: no data)
  ULONG expect;
};

TEST_F(CalcTest, AdjacentRateDecisions) {
  const DecisionCase cases[] = {
      {"higher better: up", Legacy(4), 50, 14, 0, 0, 50, 14, kTptUp},
      {"force decrease beats a better higher rate", Legacy(4), 9, 55, 0, 0, 64, 0, kTptDown},
      {"HT at no-decrease never goes down for its lower neighbour", Siso(7), 56, 8, 64, 0, 0, 0, kTptStay},
      {"HT below no-decrease goes down to a better lower", Siso(7), 50, 14, 64, 0, 0, 0, kTptDown},
      {"higher worse, lower worse: stay", Legacy(4), 60, 4, 20, 44, 20, 44, kTptStay},
      {"higher untested, lower better: down", Legacy(4), 40, 24, 64, 0, 0, 0, kTptDown},
      {"higher untested, lower worse: up", Legacy(4), 60, 4, 20, 44, 0, 0, kTptUp},
      {"below allow-increase an untested higher waits", Legacy(4), 40, 24, 10, 54, 0, 0, kTptStay},
  };
  for (const DecisionCase& c : cases) {
    InitHt();
    calc.currentRate = c.current;
    calc.stage = kTptStageImprove;
    srMgrAddMultipleSamples(&calc.records[c.current.index], c.s, c.f);
    if (c.ls + c.lf) srMgrAddMultipleSamples(&calc.records[c.current.index - 1], c.ls, c.lf);
    if (c.hs + c.hf) srMgrAddMultipleSamples(&calc.records[c.current.index + 1], c.hs, c.hf);
    TlcRate lower, higher;
    BOOLEAN measure, forced;
    EXPECT_EQ(prvTptCalcTestAdjacentRatesTpt(&calc, &lower, &higher, &measure, &forced), c.expect) << c.what;
  }
}

TEST_F(CalcTest, ForcedDecreaseWaitsForTheLowerRate) {
  InitHt();
  calc.currentRate = Legacy(4);
  srMgrAddMultipleSamples(&calc.records[4], 5, 59);
  srMgrAddMultipleSamples(&calc.records[5], 64, 0);
  EXPECT_EQ(prvTptCalcImproveRate(&calc), kTptImproveWait);
  EXPECT_RATE(calc.currentRate, Legacy(3));
  EXPECT_EQ(limits.index0Successes, 8);
  EXPECT_EQ(limits.totalFailures, 0xFFFF);
}

// ---- Columns ------------------------------------------------------------------------------

TEST_F(CalcTest, ColumnsFromEachKind) {
  peer.validAntennas = kAntennaA | kAntennaB | kAntennaC;
  params = {kAllLegacy, 0xFF, 0xFF, 0xFF, kPeerShortGi20, kPeer2Siso | kPeer2Mimo2 | kPeer2Mimo3};
  Init();
  calc.currentRate = Legacy(3, kAntennaB);
  prvTptCalcRestartRateScaling(&calc, FALSE, FALSE);
  const UCHAR legacyList[] = {2, 4, 1, 0x12, 0x14, 0x11, 0x26, 0x25, 0x23};
  ASSERT_EQ(calc.columnCount, sizeof(legacyList));
  for (ULONG i = 0; i < sizeof(legacyList); i++) EXPECT_EQ(calc.columns[i].mode, legacyList[i]) << i;
  EXPECT_EQ(calc.columns[3].tableNumber, 1);
  EXPECT_EQ(calc.columns[6].tableNumber, 3);

  calc.currentRate = Siso(2, kAntennaC);
  prvTptCalcRestartRateScaling(&calc, FALSE, FALSE);
  const UCHAR sisoList[] = {0x14, 0x11, 0x12, 0x25, 0x23, 0x26, 0x47, 0x94, 0x91, 0x92, 0xA5, 0xA3, 0xA6, 0xC7};
  ASSERT_EQ(calc.columnCount, sizeof(sisoList));
  for (ULONG i = 0; i < sizeof(sisoList); i++) EXPECT_EQ(calc.columns[i].mode, sisoList[i]) << i;
  EXPECT_EQ(calc.columns[13].tableNumber, 6);

  // Legacy only, and antennas or kinds the peer lacks.
  calc.currentRate = Legacy(3);
  prvTptCalcRestartRateScaling(&calc, TRUE, FALSE);
  EXPECT_EQ(calc.columnCount, 3);
  peer.validAntennas = kAntennaA | kAntennaC;
  params.flags = 0;
  params.flags2 = kPeer2Siso | kPeer2Mimo3;
  Init();
  calc.currentRate = Mimo2(1, kAntennaA | kAntennaC);
  prvTptCalcRestartRateScaling(&calc, FALSE, FALSE);
  EXPECT_RATE(calc.currentRate, Legacy(0));  // MIMO2 is not allowed: the lowest legacy rate
  EXPECT_EQ(calc.columnCount, 4);            // legacy and SISO, on A and on C
}

TEST_F(CalcTest, PruningAfterALoss) {
  peer.validAntennas = kAntennaA | kAntennaB | kAntennaC;
  params = {kAllLegacy, 0xFF, 0xFF, 0xFF, kPeerShortGi20, kPeer2Siso | kPeer2Mimo2 | kPeer2Mimo3};
  Init();
  calc.currentRate = Legacy(3);
  prvTptCalcRestartRateScaling(&calc, FALSE, FALSE);
  // Legacy on A lost: SISO on A is pointless.
  EXPECT_FALSE(prvTptCalcPruneColumns(&calc, kAntennaA));
  for (UCHAR i = 0; i < calc.columnCount; i++)
    EXPECT_EQ(calc.columns[i].enabled, calc.columns[i].mode == (kRateModeSiso | kAntennaA) ? 0 : 1) << int(i);
  // Now on SISO with a list built from legacy: rebuilt.
  calc.currentRate = Siso(3);
  EXPECT_TRUE(prvTptCalcPruneColumns(&calc, kAntennaA));
  EXPECT_EQ(calc.columns[0].mode, kRateModeSiso | kAntennaA);
  // From SISO: MIMO2 AC lost and the next column is not MIMO2: MIMO3 goes, and the twin.
  calc.testedColumn = 5;  // MIMO2 AC
  EXPECT_FALSE(prvTptCalcPruneColumns(&calc, kRateModeMimo2 | kAntennaA | kAntennaC));
  EXPECT_EQ(calc.columns[6].enabled, 0);   // MIMO3
  EXPECT_EQ(calc.columns[13].enabled, 0);  // MIMO3 SGI
  EXPECT_EQ(calc.columns[12].enabled, 0);  // MIMO2 AC SGI, the loser's twin
  EXPECT_EQ(calc.columns[11].enabled, 1);
}

// ---- The stages, step by step ------------------------------------------------------------

TxRateStatistics AtEntry0(USHORT successes, USHORT failures) {
  TxRateStatistics stats{};
  stats.perIndex[0] = {successes, failures};
  stats.totals = {successes, failures};
  return stats;
}

TEST_F(CalcTest, StagesFromLegacyThroughColumnTestsToStaying) {
  InitHt();  // SISO and MIMO2 on A and B, no short GI
  ASSERT_EQ(Reset(Legacy(7)), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(calc.columnCount, 5);  // legacy A, B; SISO A, B; MIMO2 AB

  // 54 Mbit/s delivers everything: nothing better in its column; legacy B cannot beat it
  // (and takes SISO B with it); SISO MCS 6 (193 against 186) is the first rate worth a test.
  ASSERT_EQ(Search(AtEntry0(64, 0)), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(calc.stage, kTptStageCompare);
  EXPECT_RATE(calc.testedRate, Siso(6));
  EXPECT_EQ(calc.columns[3].enabled, 0);
  EXPECT_RATE(Entry(0), Siso(6));
  EXPECT_RATE(Entry(1), Legacy(6));  // then the current column's first rate not above it
  EXPECT_EQ(out.changed, 1);
  EXPECT_EQ(limits.index0Successes, 8);

  // The test wins: SISO is the column and the list is rebuilt from it; MCS 7 is measured.
  ASSERT_EQ(Search(AtEntry0(64, 0)), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(calc.columns[0].mode, kRateModeSiso | kAntennaA);
  EXPECT_EQ(calc.columnCount, 3);  // SISO A, B; MIMO2 AB
  EXPECT_RATE(calc.currentRate, Siso(7));
  EXPECT_EQ(calc.stage, kTptStageImprove);
  EXPECT_RATE(Entry(0), Siso(7));

  // MCS 7 holds; SISO B cannot beat it; MIMO2 MCS 4 is tested, falling back to SISO MCS 4.
  ASSERT_EQ(Search(AtEntry0(64, 0)), NDIS_STATUS_SUCCESS);
  EXPECT_RATE(calc.testedRate, Mimo2(4));
  EXPECT_RATE(Entry(0), Mimo2(4));
  EXPECT_RATE(Entry(1), Siso(4));
  EXPECT_EQ(out.mimoDelimiter, 1);

  // MIMO2 wins too; its higher neighbour is measured next.
  ASSERT_EQ(Search(AtEntry0(64, 0)), NDIS_STATUS_SUCCESS);
  EXPECT_RATE(calc.currentRate, Mimo2(5));
  EXPECT_EQ(calc.stage, kTptStageImprove);
  EXPECT_EQ(calc.flags & kTptFlagTesting, kTptFlagTesting);
  EXPECT_RATE(Entry(0), Mimo2(5));

  // MCS 5 does badly: back to MCS 4 at once, which holds; no column is left: stay.
  ASSERT_EQ(Search(AtEntry0(20, 44)), NDIS_STATUS_SUCCESS);
  EXPECT_RATE(calc.currentRate, Mimo2(4));
  EXPECT_EQ(calc.stage, kTptStageStay);
  EXPECT_EQ(timeTrigger, 1);
  EXPECT_EQ(limits.totalSuccesses, 300);
  EXPECT_RATE(Entry(0), Mimo2(4));
  EXPECT_RATE(Entry(3), Mimo2(3));

  // "tlcStayInColTimeOut" later the search starts again from the column it stayed in.
  sched::AdvanceMs(thresholds.stayInColTimeOut);
  ASSERT_EQ(Search(AtEntry0(64, 0)), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(timeTrigger, 0);
  EXPECT_EQ(calc.stage, kTptStageImprove);
  EXPECT_EQ(calc.columns[0].mode, kRateModeMimo2 | kAntennaA | kAntennaB);
}

TEST_F(CalcTest, HtRateWithNothingBelowFallsToLegacyColumns) {
  InitHt(kPeer2Siso);
  params.sisoMcs = 0x01;  // MCS 0 alone
  Init();
  ASSERT_EQ(Reset(Siso(0)), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(Search(AtEntry0(2, 62)), NDIS_STATUS_SUCCESS);
  EXPECT_RATE(calc.currentRate, Legacy(0));
  EXPECT_EQ(calc.columnCount, 2);  // legacy on A and B only
  EXPECT_EQ(calc.columns[1].mode, kAntennaB);
}

TEST_F(CalcTest, FailingAtTheBottomTestsTheOtherAntenna) {
  peer.validAntennas = kAntennaA | kAntennaB;
  Init();
  ASSERT_EQ(Reset(Legacy(8)), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(Search(AtEntry0(2, 62)), NDIS_STATUS_SUCCESS);
  EXPECT_RATE(calc.currentRate, Legacy(8));
  EXPECT_EQ(calc.stage, kTptStageCompare);
  EXPECT_RATE(calc.testedRate, Legacy(8, kAntennaB));
  EXPECT_RATE(Entry(0), Legacy(8, kAntennaB));
}

TEST_F(CalcTest, CorruptStateAndZeroRetriesEndTheRun) {
  Init();
  ASSERT_EQ(Reset(Legacy(7)), NDIS_STATUS_SUCCESS);
  calc.stage = 9;
  const ULONG64 before = dbgLogTotalBreadcrumbs();
  EXPECT_EQ(Search(AtEntry0(3, 3)), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(calc.stage, kTptStageImprove);
  EXPECT_GT(dbgLogTotalBreadcrumbs(), before);
  // No retries asked for: every rate still takes one entry.
  thresholds.retryPerRate = 0;
  prvTptCalcBuildRateTable(&calc, Legacy(7));
  out = calc.table;
  EXPECT_RATE(Entry(0), Legacy(7));
  EXPECT_RATE(Entry(1), Legacy(6));
  EXPECT_NE(out.rates[15], 0u);
}

// Random peers, results, resets and aggregation changes: every run ends, on a supported
// rate, with a table of valid rates.
TEST_F(CalcTest, RandomRunsKeepTheirInvariants) {
  std::mt19937 gen(99);
  for (int peerNo = 0; peerNo < 60; peerNo++) {
    peer.validAntennas = static_cast<UCHAR>(gen() % 7 + 1);
    params = {static_cast<USHORT>(gen() % 0xFFF + 1), static_cast<UCHAR>(gen()), static_cast<UCHAR>(gen()),
              static_cast<UCHAR>(gen()), static_cast<UCHAR>(gen() & 0x0F), static_cast<UCHAR>(gen() & 0x7C)};
    thresholds.retryPerRate = static_cast<UCHAR>(gen() % 3);
    thresholds.retryPerHtRate = static_cast<UCHAR>(gen() % 4);
    Init();
    ASSERT_EQ(tptCalcResetRateScaling(&calc, static_cast<UCHAR>(1 << (gen() % 3)), &out), NDIS_STATUS_SUCCESS);
    for (int run = 0; run < 200; run++) {
      TxRateStatistics stats{};
      for (auto& c : stats.perIndex) {
        if (gen() % 3) continue;
        c = {static_cast<USHORT>(gen() % 200), static_cast<USHORT>(gen() % 200)};
        stats.totals.successes = static_cast<USHORT>(stats.totals.successes + c.successes);
        stats.totals.failures = static_cast<USHORT>(stats.totals.failures + c.failures);
      }
      sched::AdvanceMs(gen() % 800);
      NDIS_STATUS status = NDIS_STATUS_SUCCESS;
      switch (gen() % 16) {
        case 0: status = tptCalcResetRateScaling(&calc, static_cast<UCHAR>(gen() % 8), &out); break;
        case 1: status = tptCalcChangeAggregationState(&calc, gen() % 2 ? TRUE : FALSE, &out); break;
        default: status = Search(stats); break;
      }
      ASSERT_EQ(status, NDIS_STATUS_SUCCESS);
      ASSERT_FALSE(dbgLogHasBreadcrumb("prvTptCalcImproveSteps")) << peerNo << "/" << run;
      ASSERT_FALSE(dbgLogHasBreadcrumb("prvTptCalcTriggerRateScaling")) << peerNo << "/" << run;
      ASSERT_LE(calc.columnCount, kTptMaxColumns);
      ASSERT_LE(calc.stage, kTptStageStay);
      ASSERT_TRUE(prvTptCalcIsRateSupported(&calc, calc.currentRate)) << peerNo << "/" << run;
      for (int i = 0; i < 16; i++) {
        const TlcRate r = tlcUtilRnfToTlcRate(calc.table.rates[i]);
        ASSERT_TRUE(prvTptCalcIsRateSupported(&calc, r)) << peerNo << "/" << run << " entry " << i << " " << Text(r);
      }
    }
  }
}

// ---- A search that converges -------------------------------------------------------------

// The microcode's walk of the table: one attempt per entry, success with the rate's
// probability; the manager's counting and triggering around the calculator.
struct Link {
  Link(CalcFixture& fixture, double (*probability)(TlcRate)) : f(fixture), p(probability) {}
  CalcFixture& f;
  double (*p)(TlcRate);
  std::mt19937 gen{1234};
  TptStatsConfig config{0, 1, 1};
  PendingAggregate pending{};
  TxRateStatistics stats{};
  UCHAR generation = 0;
  LqTable table{};
  ULONG lastTrigger = 0;

  void Frame() {
    std::uniform_real_distribution<double> u(0, 1);
    TlcTxComplete r{0, 0, 1, 1, table.rates[0], 0, generation};
    for (UCHAR i = 0; i < 8; i++) {
      r.attempts = static_cast<UCHAR>(i + 1);
      if (u(gen) < p(tlcUtilRnfToTlcRate(table.rates[i]))) {
        r.status = 0;
        break;
      }
    }
    tptStatsCollectSingleTXComplete(&config, &pending, &r, generation, &stats);
    const TlcFlushLimits& l = f.limits;
    const ULONG now = tlcUtilNowMs();
    if (stats.perIndex[0].successes >= l.index0Successes || stats.perIndex[0].failures >= l.index0Failures ||
        stats.totals.successes >= l.totalSuccesses || stats.totals.failures >= l.totalFailures ||
        (f.timeTrigger && now - lastTrigger > f.thresholds.htFlushStatsMs)) {
      lastTrigger = now;
      if (f.Search(stats) != kTlcBusy) Commit();
      tptStatsClearStatstics(&stats);
    }
  }
  void Commit() {
    if (!f.out.changed) return;
    generation = static_cast<UCHAR>((generation + 1) & 7);
    table = f.out;
    f.out.changed = 0;
  }
  // Share of the samples (one each 100 frames) whose entry 0 is `best`, after a warm-up.
  double Run(ULONG frames, TlcRate best) {
    Start();
    ULONG hits = 0, samples = 0;
    for (ULONG i = 0; i < frames; i++) {
      Frame();
      sched::AdvanceUs(300);
      if (i > frames / 4 && i % 100 == 0) {
        samples++;
        if (tptSameRate(tlcUtilRnfToTlcRate(table.rates[0]), best)) hits++;
      }
    }
    return static_cast<double>(hits) / samples;
  }
  void Start() {
    EXPECT_EQ(tptCalcResetRateScaling(&f.calc, kAntennaA, &f.out), NDIS_STATUS_SUCCESS);
    Commit();
  }
};

double LegacyLink(TlcRate r) {
  static const double p[kLegacyRateCount] = {0.99, 0.99, 0.98, 0.96, 0.9, 0.8, 0.45, 0.2, 1, 1, 1, 1};
  return tptIsHt(r.mode) || r.index >= kLegacyRateCount ? 0 : p[r.index];
}

double HtLink(TlcRate r) {
  static const double legacy[kLegacyRateCount] = {1, 1, 1, 1, 0.95, 0.9, 0.7, 0.5, 1, 1, 1, 1};
  static const double siso[8] = {1, 1, 1, 1, 0.95, 0.9, 0.6, 0.3};
  static const double mimo2[8] = {1, 1, 0.98, 0.97, 0.9, 0.6, 0.2, 0};
  if (r.index == kTlcRateIndexNone) return 0;
  switch (r.mode & kRateModeStreamMask) {
    case 0: return legacy[r.index];
    case kRateModeSiso: return siso[r.index];
    case kRateModeMimo2: return mimo2[r.index];
    default: return 0;
  }
}

TEST_F(CalcTest, LegacySearchSettlesOnTheBestRate) {
  Init();
  Link link(*this, LegacyLink);
  // 36 Mbit/s: 154 x 0.8 beats 24 (121 x 0.9) and 48 (177 x 0.45).
  EXPECT_GT(link.Run(40000, Legacy(5)), 0.75);
}

TEST_F(CalcTest, HtSearchSettlesOnTheBestColumnAndRate) {
  InitHt();
  Link link(*this, HtLink);
  // MIMO2 MCS 4 (214 x 0.9) beats SISO MCS 5 (183 x 0.9) and 54 Mbit/s.
  EXPECT_GT(link.Run(60000, Mimo2(4)), 0.85);
}

}  // namespace
