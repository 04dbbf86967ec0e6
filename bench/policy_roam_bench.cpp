// The roaming machine's best-candidate walk over a full upper BSS table (as many records as
// it takes, "entries"), on a running wlanmp6 under the host: the first selection (no
// current entry) and a roam check (the active entry as the current one), each under the
// policy lock with the BSS table, as the machine's actions take them.
#include <benchmark/benchmark.h>

#include "bench/policy_fixture.h"

namespace {

void BestCandidate(benchmark::State& state, bool roam) {
  bench::RunningPolicy r;
  MibBssKey key{};
  LONG best = -1;
  prvhPolicyMatchAndRankAll(r.p, nullptr, &key, &best);
  const BssDescription* current = nullptr;
  if (roam) {
    PolicyLocks locks(r.p, true, true, false);
    mibBssTblSetActive(r.p->bssTable, &key);
    current = static_cast<const BssDescription*>(mibBssTblGetActive(r.p->bssTable));
  }
  const uint64_t before = platform::PoolAllocationCount();
  bool found = false;
  for (auto _ : state) {
    PolicyLocks locks(r.p, true, true, false);
    found = hPolicyGetBestCandidateFromBssTable(r.p, current, &key, &best);
    benchmark::DoNotOptimize(best);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["entries"] = r.entries;
  state.counters["pool_allocs/pass"] = static_cast<double>(platform::PoolAllocationCount() - before) / n;
  state.counters["ns/entry"] =
      benchmark::Counter(static_cast<double>(r.entries) * n, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  if (!found && !roam) state.SkipWithError("no candidate");
}

void BM_BestCandidateFirstSelection(benchmark::State& state) { BestCandidate(state, false); }
void BM_BestCandidateRoamCheck(benchmark::State& state) { BestCandidate(state, true); }
BENCHMARK(BM_BestCandidateFirstSelection)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BestCandidateRoamCheck)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
