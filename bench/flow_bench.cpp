// Flows per second through one flow processor: one event with 1, 4 and 16 subscribers
// (the cost of each further handler), one event whose handler posts 5 more, and a chain of
// 6 events each posted by the last act of the one before (the cost of each further
// event); on 1, 2, 4 and 8 threads, each a processor of its own.
//
// Instructions per flow, the driver's code from the flow start to its end (the bench's
// handlers are a few instructions each), one thread:
//   valgrind --tool=callgrind --collect-atstart=no --toggle-collect='fpStartFlowWithEvent*'
//     build/release/bench/flow_bench --benchmark_filter='^BM_Flow1Subscriber/real_time/threads:1$'
// (one command line), then the totals line over the calls of fpStartFlowWithEvent.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>

#include "win_driver/framework/flow.h"
#include "win_driver/framework/trace.h"

namespace {

constexpr ULONG kServices = 16;
constexpr ULONG kEvents = 32;
constexpr ULONG kEvOne = 1;      // 1 subscriber
constexpr ULONG kEvFour = 2;     // 4 subscribers
constexpr ULONG kEvSixteen = 3;  // 16 subscribers
constexpr ULONG kEvPoster = 4;   // 1 subscriber that posts 5 events
constexpr ULONG kEvPosted = 5;   // 1 subscriber
constexpr ULONG kEvChain = 6;    // 6 .. 11: 1 subscriber each, which posts the next id
constexpr ULONG kChainEnd = 11;

FlowProcessor* g_fp;

NDIS_STATUS Nop(MacService*, FlowContext*, MacEvent* e) {
  benchmark::DoNotOptimize(e->id);
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS Poster(MacService*, FlowContext* f, MacEvent*) {
  for (int i = 0; i < 5; i++) cfCreateAndPostEvent(f, kEvPosted, 0, nullptr, 0);
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS Chain(MacService*, FlowContext* f, MacEvent* e) {
  if (e->id == kChainEnd) return NDIS_STATUS_SUCCESS;
  return cfCreateAndPostEvent(f, e->id + 1, 0, nullptr, 0);
}

NDIS_STATUS FreeService(MacService* s) {
  OsFreeMemory(s);
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS AddService(FlowProcessor* fp, ULONG id, MacService** out) {
  auto* s = static_cast<MacService*>(OsAllocateZeroedMemory(sizeof(MacService)));
  if (!s) return NDIS_STATUS_RESOURCES;
  s->serviceId = id;
  s->fp = fp;
  s->freeFn = FreeService;
  if (id == 1) fpRegisterHandler(s, kEvOne, Nop);
  if (id <= 4) fpRegisterHandler(s, kEvFour, Nop);
  fpRegisterHandler(s, kEvSixteen, Nop);
  if (id == 1) fpRegisterHandler(s, kEvPoster, Poster);
  if (id == 2) fpRegisterHandler(s, kEvPosted, Nop);
  if (id == 3)
    for (ULONG ev = kEvChain; ev <= kChainEnd; ev++) fpRegisterHandler(s, ev, Chain);
  *out = s;
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS Fill(FlowProcessor*, const AddServiceFn** outArray, ULONG* outCount) {
  auto* array = static_cast<AddServiceFn*>(OsAllocateMemory(sizeof(AddServiceFn) * kServices));
  if (!array) return NDIS_STATUS_RESOURCES;
  for (ULONG i = 0; i < kServices; i++) array[i] = AddService;
  *outArray = array;
  *outCount = kServices;
  return NDIS_STATUS_SUCCESS;
}

std::atomic<uint64_t> g_poolBefore;

void RunFlows(benchmark::State& state, ULONG event) {
  if (state.thread_index() == 0) g_poolBefore = platform::PoolAllocationCount();
  for (auto _ : state) {
    NDIS_STATUS st = fpStartFlowWithEvent(g_fp, event, 0, nullptr, 0);
    benchmark::DoNotOptimize(st);
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    const double allocs = static_cast<double>(platform::PoolAllocationCount() - g_poolBefore);
    state.counters["pool_allocs_per_flow"] =
        benchmark::Counter(allocs / static_cast<double>(state.iterations() * state.threads()));
  }
}

void BM_Flow1Subscriber(benchmark::State& state) { RunFlows(state, kEvOne); }
void BM_Flow4Subscribers(benchmark::State& state) { RunFlows(state, kEvFour); }
void BM_Flow16Subscribers(benchmark::State& state) { RunFlows(state, kEvSixteen); }
void BM_FlowPosting5Events(benchmark::State& state) { RunFlows(state, kEvPoster); }
void BM_FlowChainOf6Events(benchmark::State& state) { RunFlows(state, kEvChain); }

BENCHMARK(BM_Flow1Subscriber)->Threads(1)->Threads(2)->Threads(4)->Threads(8)->UseRealTime();
BENCHMARK(BM_Flow4Subscribers)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_Flow16Subscribers)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_FlowPosting5Events)->Threads(1)->Threads(2)->Threads(4)->Threads(8)->UseRealTime();
BENCHMARK(BM_FlowChainOf6Events)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  sched::Reset();
  dbgLogConstruct();
  g_fp = fpConstruct("benchFP");
  FlowProcessorInitParams params{};
  params.eventIdCount = kEvents;
  params.fillServices = Fill;
  if (!g_fp || fpInitialize(g_fp, &params) != NDIS_STATUS_SUCCESS) {
    std::fprintf(stderr, "flow processor set-up failed\n");
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  fpDestruct(g_fp);
  OsDeleteAllLookasideLists();
  dbgLogRelease();
  if (platform::PoolOutstandingBytesAllTags() != 0) {
    platform::PoolDumpOutstanding();
    return 1;
  }
  return 0;
}
