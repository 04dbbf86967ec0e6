// The policy's 200 ms roam-trigger tick on a running wlanmp6 under the host, associated to
// one BSS: a quiet tick (no trigger) and a tick that raises the RSSI trigger and feeds the
// roaming machine, both inside one flow of the upper MAC; the tick's pool allocations.
#include <benchmark/benchmark.h>

#include "bench/hosted_fixture.h"
#include "win_driver/upper_mac/policy/hpolicy_triggers.h"

namespace {

// Associated to one BSS: the active entry, RSSI -50 dBm, expected rate 54 Mbit/s.
struct Associated : bench::RunningWlanmp6 {
  Associated() {
    p = policyOf(scGetService(context->upperFp->services, kPolicyServiceId));
    Mib* mib = context->upperFp->mib;
    {
      bench::BssTableLock lock(mib);
      const MibBssKey key = bench::BssKey(1);
      entry = bench::AddBss(mib, key, 6);
      entry->ofdmClass = 1;
      entry->rssi = -50;
      entry->criterion[MATCHING_ESTIMATED_TX_RATE] = 54;
      mibBssTblSetActive(mib->bssTable, &key);
    }
    p->state = POLICY_MANAGER_POLICY_APPLIED;
  }
  HmacPolicyService* p = nullptr;
  BssDescription* entry = nullptr;
};

void Tick(benchmark::State& state, LONG rssi) {
  Associated a;
  a.entry->rssi = rssi;
  FlowProcessor* fp = a.context->upperFp;
  fpEnterFlow(fp);
  FlowContext* flow = cfConstruct(fp);
  MacEvent event{HMAC_EV_ROAM_TRIGGER_TIMER, 0, nullptr, 0, nullptr};
  // The first tick after association takes the error-rate baselines; time the later ones.
  a.p->m.perFirstTick = 1;
  hPolicyRoamTriggerTimerEvent(&a.p->head, flow, &event);
  cfPumpTheEventQueue(flow);
  const uint64_t before = platform::PoolAllocationCount();
  for (auto _ : state) {
    hPolicyRoamTriggerTimerEvent(&a.p->head, flow, &event);
    cfPumpTheEventQueue(flow);
    benchmark::DoNotOptimize(a.p->roamTriggerFlags);
  }
  state.counters["pool_allocs/tick"] =
      static_cast<double>(platform::PoolAllocationCount() - before) / static_cast<double>(state.iterations());
  state.counters["flags"] = a.p->roamTriggerFlags;
  cfDestruct(flow);
  fpLeaveFlow(fp);
}

void BM_RoamTriggerTickQuiet(benchmark::State& state) { Tick(state, -50); }
void BM_RoamTriggerTickRssi(benchmark::State& state) { Tick(state, -80); }

}  // namespace

BENCHMARK(BM_RoamTriggerTickQuiet);
BENCHMARK(BM_RoamTriggerTickRssi);
BENCHMARK_MAIN();
