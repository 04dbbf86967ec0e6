// The meter's calibration: one fixed piece of driver-side work per item, run directly, from
// a DPC the virtual clock dispatches, from an NDIS work item, and between stand-in timer
// services. driver_ns should read the same in every case (the dispatch and the services
// are platform_ns); what it reads above the direct case is the scopes' own overhead, which
// the last two benches show alone: an empty platform scope, and one with a callout.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "bench/driver_meter.h"
#include "platform/ndis/driver.h"
#include "platform/ndis/ndis.h"
#include "platform/sched/meter.h"
#include "platform/sched/sched.h"
#include "sim/device/sim_adapter.h"

namespace {

constexpr int kItems = 256;

// The driver's work: a fixed loop the compiler cannot fold.
[[gnu::noinline]] void DriverWork() {
  static uint64_t sink = 1;
  uint64_t v = sink;
  for (int i = 0; i < 200; i++) {
    v = v * 6364136223846793005ull + 1442695040888963407ull;
    benchmark::DoNotOptimize(v);
  }
  sink = v;
}

struct Fixture {
  Fixture() : device(sim::device::Family::CalvexA), meter(device) {}
  sim::device::SimAdapter device;
  bench::DriverMeter meter;
};

void BM_MeterDirect(benchmark::State& state) {
  sched::Reset();
  Fixture f;
  uint64_t items = 0;
  for (auto _ : state) {
    f.meter.Start();
    for (int i = 0; i < kItems; i++) DriverWork();
    f.meter.Stop();
    items += kItems;
  }
  f.meter.Report(state, items, "driver work called directly");
}
BENCHMARK(BM_MeterDirect);

void BM_MeterFromDpc(benchmark::State& state) {
  sched::Reset();
  Fixture f;
  uint64_t items = 0;
  for (auto _ : state) {
    f.meter.Start();
    for (int i = 0; i < kItems; i++) {
      sched::QueueWork(DISPATCH_LEVEL, [] { DriverWork(); });
      sched::RunPending();
    }
    f.meter.Stop();
    items += kItems;
  }
  f.meter.Report(state, items, "driver work from a DPC of the virtual clock");
}
BENCHMARK(BM_MeterFromDpc);

struct WorkItemBench {
  static void Routine(PVOID, NDIS_HANDLE) { DriverWork(); }
};

void BM_MeterFromNdisWorkItem(benchmark::State& state) {
  sched::Reset();
  Fixture f;
  int owner = 0;
  NDIS_HANDLE item = NdisAllocateIoWorkItem(&owner);
  uint64_t items = 0;
  for (auto _ : state) {
    f.meter.Start();
    for (int i = 0; i < kItems; i++) {
      NdisQueueIoWorkItem(item, &WorkItemBench::Routine, nullptr);
      sched::RunPending();
    }
    f.meter.Stop();
    items += kItems;
  }
  NdisFreeIoWorkItem(item);
  f.meter.Report(state, items, "driver work from an NDIS work item");
}
BENCHMARK(BM_MeterFromNdisWorkItem);

void OnTimer(PVOID, PVOID, PVOID, PVOID) {}

void BM_MeterBetweenTimerServices(benchmark::State& state) {
  sched::Reset();
  Fixture f;
  int owner = 0;
  NDIS_TIMER_CHARACTERISTICS c{};
  c.Header = {NDIS_OBJECT_TYPE_TIMER_CHARACTERISTICS, NDIS_TIMER_CHARACTERISTICS_REVISION_1,
              NDIS_SIZEOF_TIMER_CHARACTERISTICS_REVISION_1};
  c.AllocationTag = 0x724D7442;  // "BtMr"
  c.TimerFunction = OnTimer;
  NDIS_HANDLE timer = nullptr;
  if (NdisAllocateTimerObject(&owner, &c, &timer) != NDIS_STATUS_SUCCESS) {
    state.SkipWithError("no timer object");
    return;
  }
  LARGE_INTEGER due;
  due.QuadPart = -10'000;
  uint64_t items = 0;
  for (auto _ : state) {
    f.meter.Start();
    for (int i = 0; i < kItems; i++) {
      NdisSetTimerObject(timer, due, 0, nullptr);
      DriverWork();
      NdisCancelTimerObject(timer);
    }
    f.meter.Stop();
    items += kItems;
  }
  NdisFreeTimerObject(timer);
  f.meter.Report(state, items, "driver work between a timer set and its cancel");
}
BENCHMARK(BM_MeterBetweenTimerServices);

void BM_MeterEmptyScope(benchmark::State& state) {
  sched::Reset();
  Fixture f;
  uint64_t items = 0;
  for (auto _ : state) {
    f.meter.Start();
    for (int i = 0; i < kItems; i++) {
      sched::meter::PlatformScope scope;
      benchmark::ClobberMemory();
    }
    f.meter.Stop();
    items += kItems;
  }
  f.meter.Report(state, items, "an empty platform scope");
}
BENCHMARK(BM_MeterEmptyScope);

void BM_MeterScopeWithCallout(benchmark::State& state) {
  sched::Reset();
  Fixture f;
  uint64_t items = 0;
  for (auto _ : state) {
    f.meter.Start();
    for (int i = 0; i < kItems; i++) {
      sched::meter::PlatformScope scope;
      sched::meter::DriverCallout callout;
      benchmark::ClobberMemory();
    }
    f.meter.Stop();
    items += kItems;
  }
  f.meter.Report(state, items, "a platform scope around an empty callout");
}
BENCHMARK(BM_MeterScopeWithCallout);

}  // namespace

BENCHMARK_MAIN();
