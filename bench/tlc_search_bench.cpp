// One run of the throughput calculator's search (event 0 with a flush's statistics), on a
// legacy and on an HT peer whose rates deliver with fixed probabilities; the statistics
// are made without a per-frame loop so that the run itself is measured.
#include <benchmark/benchmark.h>

#include "platform/kernel/kernel.h"
#include "win_driver/framework/trace.h"
#include "win_driver/lower_mac/link_quality/tests/tlc_fixture.h"

namespace {

using namespace tlctest;

struct XorShift {
  uint32_t s = 0x9E3779B9u;
  uint32_t operator()() {
    s ^= s << 13;
    s ^= s >> 17;
    s ^= s << 5;
    return s;
  }
};

// Success per 256 of each rate.
uint32_t LegacyOdds(TlcRate r) {
  static const uint32_t p[kLegacyRateCount] = {253, 253, 251, 246, 230, 205, 115, 51, 256, 256, 256, 256};
  return r.index < kLegacyRateCount ? p[r.index] : 0;
}

uint32_t HtOdds(TlcRate r) {
  static const uint32_t siso[8] = {256, 256, 256, 256, 243, 230, 154, 77};
  static const uint32_t mimo2[8] = {256, 256, 251, 248, 230, 154, 51, 0};
  if (r.index >= kLegacyRateCount) return 0;
  switch (r.mode & kRateModeStreamMask) {
    case 0: return LegacyOdds(r);
    case kRateModeSiso: return r.index < 8 ? siso[r.index] : 0;
    case kRateModeMimo2: return r.index < 8 ? mimo2[r.index] : 0;
    default: return 0;
  }
}

// A flush's worth of results: the frames of the trigger that fired, spread over the first
// two entries of the table as the microcode's retries would put them.
void Flush(const CalcFixture& f, uint32_t (*odds)(TlcRate), XorShift& rng, TxRateStatistics* stats) {
  *stats = {};
  const ULONG frames = f.limits.totalSuccesses == 0xFFFF ? 16 : 40;
  for (ULONG entry = 0; entry < 2; entry++) {
    const uint32_t p = odds(tlcUtilRnfToTlcRate(f.out.rates[entry]));
    const ULONG n = entry == 0 ? frames : frames / 4;
    ULONG s = (n * p) >> 8;
    if (s && (rng() & 1)) s--;
    stats->perIndex[entry] = {static_cast<USHORT>(s), static_cast<USHORT>(n - s)};
    stats->totals.successes = static_cast<USHORT>(stats->totals.successes + s);
    stats->totals.failures = static_cast<USHORT>(stats->totals.failures + n - s);
  }
}

// The synthetic statistics (a few ns) are inside the figure; the clock moves 5 ms every 16
// runs so that the stay stage times out as on a link.
void SearchRuns(benchmark::State& state, bool ht) {
  dbgLogConstruct();
  sched::Reset();
  CalcFixture f;
  if (ht)
    f.InitHt();
  else
    f.Init();
  tptCalcResetRateScaling(&f.calc, kAntennaA, &f.out);
  uint32_t (*odds)(TlcRate) = ht ? HtOdds : LegacyOdds;
  XorShift rng;
  TxRateStatistics stats{};
  ULONG runs = 0;
  const uint64_t pool = platform::PoolAllocationCount();
  for (auto _ : state) {
    Flush(f, odds, rng, &stats);
    if ((++runs & 15) == 0) sched::AdvanceUs(5000);
    benchmark::DoNotOptimize(tptCalcHandleEvent(&f.calc, kTptEvStatisticsReady, f.calc.currentRate, &stats, &f.out));
  }
  const double allocations = static_cast<double>(platform::PoolAllocationCount() - pool);
  state.counters["pool_allocs_per_run"] = benchmark::Counter(allocations, benchmark::Counter::kAvgIterations);
  dbgLogRelease();
}

void BM_TptCalcSearchRun_Legacy(benchmark::State& s) { SearchRuns(s, false); }
void BM_TptCalcSearchRun_SisoMimo2(benchmark::State& s) { SearchRuns(s, true); }
BENCHMARK(BM_TptCalcSearchRun_Legacy);
BENCHMARK(BM_TptCalcSearchRun_SisoMimo2);

}  // namespace

BENCHMARK_MAIN();
