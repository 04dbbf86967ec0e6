// One status to NDIS per call through a running wlanmp6 (linked in, under the host): a
// mapped public code, an unmapped microcode notification that the upper MAC passes on and
// the binding drops, and a private event wrapped in its 4-byte record.
#include <benchmark/benchmark.h>

#include <memory>

#include "bench/hosted_fixture.h"
#include "platform/kernel/kernel.h"
#include "win_driver/framework/status.h"
#include "win_driver/lower_mac/core/hmac_al_calls.h"
#include "win_driver/upper_mac/core/hmac_adl.h"

namespace {

// Measured right after initialise: no set-up time is run.
struct Running : bench::RunningWlanmp6 {
  Running() : RunningWlanmp6(0) {}
};

uint64_t PoolAllocations() { return platform::PoolAllocationCount(); }

template <typename Call>
void Measure(benchmark::State& state, Call call) {
  Running r;
  const uint64_t before = PoolAllocations();
  for (auto _ : state) call(r.context);
  state.counters["allocs/item"] =
      benchmark::Counter(static_cast<double>(PoolAllocations() - before) / static_cast<double>(state.iterations()));
}

void BM_MappedPublicStatus(benchmark::State& state) {
  UCHAR data[12] = {0x80, 1, 12};
  Measure(state, [&](MiniportAdapterContext* c) {
    hmacAlPtIndicateStatus(c->upperFp, 0x4003000C, data, sizeof(data));
  });
}
BENCHMARK(BM_MappedPublicStatus);

void BM_UnmappedNotification(benchmark::State& state) {
  UCHAR packet[8] = {0x84, 0, 0, 0, 20, 0, 0, 0};
  Measure(state, [&](MiniportAdapterContext* c) {
    hmacAlPtIndicateStatus(c->upperFp, MMAC_STATUS_FW_NOTIFICATION + 0x84, packet, sizeof(packet));
  });
}
BENCHMARK(BM_UnmappedNotification);

void BM_WrappedPrivateStatus(benchmark::State& state) {
  UCHAR data[2] = {1, 0};
  Measure(state, [&](MiniportAdapterContext* c) {
    hmacAlPtIndicateStatus(c->upperFp, VOKRA_EVENT_HARDWARE_RADIO_SWITCH, data, sizeof(data));
  });
}
BENCHMARK(BM_WrappedPrivateStatus);

}  // namespace

BENCHMARK_MAIN();
