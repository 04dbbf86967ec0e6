// The transmit service per MPDU: the air time of one fragment over every rate the tables
// hold, and a 1,500-byte MSDU split into 1 and into 8 fragment descriptors (the further
// ones from the descriptor lookaside list, freed again each round).
#include <benchmark/benchmark.h>

#include <vector>

#include "platform/kernel/kernel.h"
#include "win_driver/framework/memory.h"
#include "win_driver/framework/trace.h"
#include "win_driver/lower_mac/data_path/mtx.h"
#include "win_driver/lower_mac/data_path/mtx_internal.h"

namespace {

std::vector<ULONG> EveryRate() {
  std::vector<ULONG> rates = {13, 15, 5, 7, 9, 11, 1, 3, 10, 20, 55, 110};
  for (ULONG mcs = 0; mcs < 16; mcs++)
    for (ULONG flags : {0x0u, 0x800u, 0x2000u, 0x2800u}) rates.push_back(0x100 | flags | mcs);
  rates.push_back(0x100 | 32);
  return rates;
}

void BM_CalcFragDuration(benchmark::State& state) {
  const std::vector<ULONG> rates = EveryRate();
  size_t i = 0;
  const uint64_t pool = platform::PoolAllocationCount();
  for (auto _ : state) {
    ULONG frame, protection, response;
    const ULONG rate = rates[i];
    i = i + 1 == rates.size() ? 0 : i + 1;
    mTxUtilCalcFragDuration(1500, rate, 13, 13, 0x8 | 0x2, 1, &frame, &protection, &response);
    benchmark::DoNotOptimize(frame + protection + response);
  }
  state.counters["rates"] = static_cast<double>(rates.size());
  state.counters["pool_allocs"] =
      static_cast<double>(platform::PoolAllocationCount() - pool) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_CalcFragDuration);

// Threshold 2304 leaves the MSDU whole; 230 makes 8 fragments (194 + 7 × at most 202 bytes).
void BM_GenerateFragments(benchmark::State& state) {
  dbgLogConstruct();
  OsInitLookasideList(kFragDescBlockBytes, kFragDescPoolTag, 32);
  MtxService service{};
  FlowContext flow{};
  UCHAR header[24] = {0x08, 0x01, 0, 0, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
  MmacFragDesc first{};
  first.txCommandLength = 56;
  first.macHeaderLength = 24;
  first.commandLength = 56 + 24 + 8;
  const ULONG threshold = static_cast<ULONG>(state.range(0));
  FragmentList list{};
  // Warm the list once so that its blocks are cached.
  first.payloadLength = 1492;
  prvmTxGenerateFragments(&service, &flow, &first, header, sizeof(header), &list, threshold);
  for (ULONG k = 1; k < list.count; k++) mtxFreeFragDesc(list.fragments[k]);
  const uint64_t pool = platform::PoolAllocationCount();
  for (auto _ : state) {
    first.payloadLength = 1492;
    if (prvmTxGenerateFragments(&service, &flow, &first, header, sizeof(header), &list, threshold) != 0) abort();
    for (ULONG k = 1; k < list.count; k++) mtxFreeFragDesc(list.fragments[k]);
  }
  state.counters["fragments"] = static_cast<double>(list.count);
  state.counters["pool_allocs"] =
      static_cast<double>(platform::PoolAllocationCount() - pool) / static_cast<double>(state.iterations());
  OsDeleteAllLookasideLists();
  dbgLogRelease();
}
BENCHMARK(BM_GenerateFragments)->Arg(2304)->Arg(230);

}  // namespace

BENCHMARK_MAIN();
