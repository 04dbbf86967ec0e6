// The policy's matching and ranking pass over a full upper BSS table, on a running
// wlanmp6 (linked in, under the host): every entry matched against the active policy and
// ranked, and the best one picked, with the exclude ring empty and full (48 entries, none
// of them a table entry, so every look-up walks the whole ring). The table is filled with as
// many records as it takes ("entries"); a pass over 512 entries costs ns/entry x 512.
#include <benchmark/benchmark.h>

#include <cstring>

#include "bench/policy_fixture.h"

namespace {

struct Running : bench::RunningPolicy {
  void FillExcludeRing() {
    for (UCHAR i = 0; i < kExcludeRingSize; i++) {
      ExcludeEntry x{};
      x.bssid[0] = 0x06;
      x.bssid[5] = i;
      x.ssidLength = 3;
      std::memcpy(x.ssid, "net", 3);
      x.flags = kExcludeFlagHeld >> 1;  // listed, not excluded
      excludeTblAddToExcludeList(p, nullptr, &x);
    }
  }
};

void MatchAndRank(benchmark::State& state, bool fullRing) {
  Running r;
  if (fullRing) r.FillExcludeRing();
  const uint64_t before = platform::PoolAllocationCount();
  LONG best = -1;
  for (auto _ : state) {
    MibBssKey key;
    prvhPolicyMatchAndRankAll(r.p, nullptr, &key, &best);
    benchmark::DoNotOptimize(best);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["entries"] = r.entries;
  state.counters["pool_allocs/pass"] = static_cast<double>(platform::PoolAllocationCount() - before) / n;
  state.counters["ns/entry"] =
      benchmark::Counter(static_cast<double>(r.entries) * n, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  if (best < 0) state.SkipWithError("no candidate");
}

void BM_MatchAndRankEmptyExcludeRing(benchmark::State& state) { MatchAndRank(state, false); }
void BM_MatchAndRankFullExcludeRing(benchmark::State& state) { MatchAndRank(state, true); }
BENCHMARK(BM_MatchAndRankEmptyExcludeRing)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MatchAndRankFullExcludeRing)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
