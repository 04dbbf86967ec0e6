// The link-quality service's statistics road per received frame (mLinkQualEvRxFrame: the
// pending RXON's basic rates, the response rates, the frame's air time, the counters, the
// last RSSI and the receive deltas), on 1-4 threads of one lower MAC over the simulated
// adapter, with the pool allocations per frame.
#include <benchmark/benchmark.h>

#include <atomic>
#include <vector>

#include "win_driver/lower_mac/core/mmac_events.h"
#include "win_driver/lower_mac/core/msys.h"
#include "win_driver/lower_mac/data_path/mrx.h"
#include "win_driver/lower_mac/link_quality/mlq_internal.h"

#include "bench/lower_mac_fixture.h"

namespace {

constexpr ULONG kLoopEvent = kMmacEventIdCount - 1;  // the tests' own id
constexpr ULONG kLinkQualityServiceId = 9;

// A unicast QoS data frame of 1,500 bytes at 54 Mbit/s OFDM.
struct Frame {
  Frame() {
    bytes.assign(1500, 0);
    bytes[0] = 0x88;
    mpdu.frame = bytes.data();
    mpdu.frameLength = static_cast<USHORT>(bytes.size());
    mpdu.phy.rssi = 45;
    mpdu.phy.rateCode = 3;
    record.mpdu = &mpdu;
    event = MacEvent{MMAC_EV_RX_CRC_OK, 0, &record, sizeof(record), nullptr};
  }
  std::vector<UCHAR> bytes;
  MpduDesc mpdu{};
  MrxCrcRecord record{};
  MacEvent event{};
};

bench_lower::LowerMac* g_mac;
std::atomic<uint64_t> g_poolBefore;

// Runs the benchmark's iterations inside one flow of the calling thread.
NDIS_STATUS Loop(MacService* service, FlowContext* flow, MacEvent* event) {
  auto& state = *static_cast<benchmark::State*>(*static_cast<void* const*>(event->data));
  Frame frame;
  for (auto _ : state) {
    NDIS_STATUS status = mLinkQualEvRxFrame(service, flow, &frame.event);
    benchmark::DoNotOptimize(status);
  }
  return NDIS_STATUS_SUCCESS;
}

void BM_LinkQualityRxFrame(benchmark::State& state) {
  if (state.thread_index() == 0) g_poolBefore = platform::PoolAllocationCount();
  benchmark::State* self = &state;
  if (!g_mac || !g_mac->ok()) {
    state.SkipWithError("construction failed");
    return;
  }
  fpStartFlowWithEvent(g_mac->fp(), kLoopEvent, 0, &self, sizeof(self));
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    const double allocs = static_cast<double>(platform::PoolAllocationCount() - g_poolBefore);
    state.counters["pool_allocs_per_frame"] =
        benchmark::Counter(allocs / static_cast<double>(state.iterations() * state.threads()));
    state.SetLabel("driver: one received frame's statistics");
  }
}
BENCHMARK(BM_LinkQualityRxFrame)->Threads(1)->Threads(2)->Threads(3)->Threads(4)->UseRealTime();

}  // namespace

// One lower MAC for every run, brought up to set-up complete before the threads start.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  g_mac = new bench_lower::LowerMac();
  for (int ms = 0; g_mac->ok() && ms < 200; ms++) {
    sched::AdvanceUs(1000);
    sched::RunPending();
  }
  if (g_mac->ok()) emRegisterHandlerForEvent(g_mac->fp()->eventManager, kLoopEvent, kLinkQualityServiceId, Loop);
  benchmark::RunSpecifiedBenchmarks();
  delete g_mac;
  benchmark::Shutdown();
  return 0;
}
