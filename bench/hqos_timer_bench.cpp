// One QoS timer tick on a running wlanmp6 whose private station table is full (as many of
// the 32 records as the table gives), each record with a block-ack session in place
// (nothing to count down) or with an ADDBA request waiting for its answer (a countdown
// that does not run out during the run). The tick runs
// in one flow of the upper MAC, as the timer's flow runs it; driver CPU only (the tick
// calls nothing of the model). Target: under 10 µs per tick, no pool allocation. The
// handler is kept out of line as TickSpan for scripts/bench_callgrind.
#include <benchmark/benchmark.h>

#include "bench/hosted_fixture.h"
#include "win_driver/upper_mac/core/hmac_events.h"
#include "win_driver/upper_mac/qos/hqos_internal.h"

namespace {

__attribute__((noinline)) NDIS_STATUS TickSpan(MacService* service, FlowContext* flow, MacEvent* event) {
  return hqosHandleEvtQosTimer(service, flow, event);
}

// arg: 1 = every record has a request waiting on TID 0, else a session in place.
void BM_QosTimerTick(benchmark::State& state) {
  const bool waiting = state.range(0) != 0;
  bench::RunningWlanmp6 stack;
  QosService* qos = qosOf(scGetService(stack.context->upperFp->services, kQosServiceId));
  hqosSubscribeConnectionEvents(qos);
  ULONG records = 0;
  for (ULONG i = 0; i < 32; i++) {
    const UCHAR peer[6] = {0x02, 0, 0, 0, 0x10, static_cast<UCHAR>(i)};
    QosStationRecord* sta = nullptr;
    UCHAR isNew = 0;
    if (prvFindOrAddSta(qos, qos->staTable, peer, &sta, &isNew) != NDIS_STATUS_SUCCESS) break;
    // A record that is not idle stays: the table's adds purge idle ones when it is full.
    sta->tids[0].originatorBa.state = waiting ? kBaStateWaiting : kBaStateEstablished;
    sta->tids[0].originatorBa.timeoutTicks = 0xFFFFFFFF;
  }
  for (ULONG i = 0; i <= qos->staTable->maxRecords; i++) records += qos->staTable->headers[i].valid ? 1 : 0;
  MacEvent event{HMAC_EV_QOS_TIMER, 0, nullptr, 0, nullptr};
  FlowProcessor* fp = stack.context->upperFp;
  fpEnterFlow(fp);
  FlowContext* flow = cfConstruct(fp);
  const uint64_t poolBefore = platform::PoolAllocationCount();
  for (auto _ : state) benchmark::DoNotOptimize(TickSpan(&qos->head, flow, &event));
  const double allocs = static_cast<double>(platform::PoolAllocationCount() - poolBefore);
  state.counters["records"] = records;
  state.counters["pool_allocs_per_tick"] = benchmark::Counter(allocs / static_cast<double>(state.iterations()));
  state.SetItemsProcessed(state.iterations());
  cfDestruct(flow);
  fpLeaveFlow(fp);
  prvhqosStaQosDataClean(qos, qos->staTable, 1);
}

BENCHMARK(BM_QosTimerTick)->ArgNames({"waiting"})->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
