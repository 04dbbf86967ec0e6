// Direct links per item:
// - BM_SlsHeaderConfig: the SLS header configuration of one outgoing data frame, with 0
//   or 4 direct links (forced, so that the frame to the last link's peer goes direct and
//   refreshes its countdown). With none it reads one atomic count and takes no lock;
//   with links it walks the four SLS records under the service lock. Targets: under 50 ns
//   with none, under 150 ns with four (a frame at 450 Mbit/s takes 26.7 µs); no allocation.
// The span is kept out of line (HeaderConfigSpan) for scripts/bench_callgrind.
#include <benchmark/benchmark.h>

#include <cstring>

#include "bench/qos_stack.h"
#include "platform/kernel/kernel.h"
#include "tests/e2e/assoc_fixture.h"
#include "win_driver/upper_mac/core/hmac_events.h"
#include "win_driver/upper_mac/core/htx.h"
#include "win_driver/upper_mac/qos/hqos_dls_internal.h"

namespace {

__attribute__((noinline)) NDIS_STATUS HeaderConfigSpan(MacService* service, FlowContext* flow, MacEvent* event) {
  return hQosSLSTxPacketHeaderConfigurationHandler(service, flow, event);
}

void BM_SlsHeaderConfig(benchmark::State& state) {
  const auto links = static_cast<ULONG>(state.range(0));
  e2e::AssociatedStack stack(bench_qos::WmmOptions());
  if (const char* why = bench_qos::AssociateWmm(stack)) {
    state.SkipWithError(why);
    return;
  }
  FlowProcessor* fp = stack.upper();
  QosService* qos = qosOf(scGetService(fp->services, kQosServiceId));
  UCHAR peer[6] = {0x02, 0, 0, 0, 0, 0x40};
  {
    // The state four forced links leave: their slots established, their SLS records in use.
    QosLock lock(qos, true, false);
    qos->dlsTimeoutCounter = 10;
    for (ULONG i = 0; i < links; i++) {
      peer[5] = static_cast<UCHAR>(0x40 + i);
      std::memcpy(qos->dlsLinks[i].peer, peer, 6);
      qos->dlsLinks[i].state = kDlsLinkEstablished;
      SlsLinkRecord& r = qos->slsLinks[i];
      r.inUse = 1;
      r.forced = 1;
      r.useDirect = 1;
      std::memcpy(r.peer, peer, 6);
    }
    qos->slsLinkCount = links;
    qos->slsForcedLinkCount = links;
    InterlockedExchange(&qos->slsRecordsInUse, static_cast<LONG>(links));
  }
  TxHeaderRecord header{};
  std::memcpy(&header.destinationLow, peer, 4);
  std::memcpy(&header.destinationHigh, peer + 4, 2);
  MacEvent event{HMAC_EV_TX_SLS_HEADER_CONFIG, 0, &header, sizeof(header), nullptr};
  fpEnterFlow(fp);
  FlowContext* flow = cfConstruct(fp);
  const uint64_t poolBefore = platform::PoolAllocationCount();
  for (auto _ : state) benchmark::DoNotOptimize(HeaderConfigSpan(&qos->head, flow, &event));
  const double allocs = static_cast<double>(platform::PoolAllocationCount() - poolBefore);
  if (header.directLink != (links ? 1 : 0)) state.SkipWithError("the frame's direct-link byte is wrong");
  state.counters["pool_allocs_per_frame"] = benchmark::Counter(allocs / static_cast<double>(state.iterations()));
  state.SetItemsProcessed(state.iterations());
  cfDestruct(flow);
  fpLeaveFlow(fp);
  {
    QosLock lock(qos, true, false);
    std::memset(qos->dlsLinks, 0, sizeof(qos->dlsLinks));
    std::memset(qos->slsLinks, 0, sizeof(qos->slsLinks));
    qos->slsLinkCount = qos->slsForcedLinkCount = 0;
    InterlockedExchange(&qos->slsRecordsInUse, 0);
  }
}
BENCHMARK(BM_SlsHeaderConfig)->ArgNames({"links"})->Arg(0)->Arg(4);

}  // namespace

BENCHMARK_MAIN();
