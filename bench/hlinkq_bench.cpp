// The upper link-quality service's cost per received beacon, on a running wlanmp6 (linked
// in, under the host) whose BSS table holds 64, 256 or 512 entries: the beacon's entry is
// found, its RSSI, SNR and signal quality are kept, its expected rate and throughput
// recomputed, and the priority update is posted; for a non-active entry, for the active one
// (its RSSI through the 50-sample window, its rate only once per refresh period), and for a
// beacon of a BSSID the table does not hold (found in none, nothing updated).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

#include "bench/hosted_fixture.h"
#include "win_driver/upper_mac/aux/hlinkq_internal.h"
#include "win_driver/upper_mac/core/hmac_events.h"
#include "win_driver/upper_mac/scan_connection/hmfm.h"

namespace {

UCHAR gErp[3] = {42, 1, 0};

struct Running : bench::RunningWlanmp6 {
  explicit Running(ULONG count) {
    service = scGetService(context->upperFp->services, kLinkQualServiceId);
    handler = HandlerOf(HMAC_EV_RX_MGMT_FRAME);
    Mib* mib = context->upperFp->mib;
    bench::BssTableLock lock(mib);
    for (ULONG i = 0; i < count; i++) {
      const MibBssKey key = bench::BssKey(i);
      BssDescription* e = bench::AddBss(mib, key, 6);
      if (!e) continue;
      e->channel = 6;
      e->ofdmClass = 1;
      e->beaconInterval = 100;
      bssIeAppend(&e->ie.lists[IeKindTable[42]], gErp);
      if (i == 0) first = key;
      entries++;
    }
    mibBssTblSetActive(mib->bssTable, &first);
  }
  EventHandler HandlerOf(ULONG event) {
    for (EventSubscription* s = context->upperFp->eventManager->subscriptions[event]; s; s = s->next)
      if (s->serviceId == kLinkQualServiceId) return s->handler;
    return nullptr;
  }
  // The event through the service's handler, in a flow of its own.
  void Call(EventHandler h, ULONG event, void* data, ULONG length) {
    FlowProcessor* fp = context->upperFp;
    fpEnterFlow(fp);
    FlowContext* flow = cfConstruct(fp);
    MacEvent e{event, 0, data, length, nullptr};
    h(service, flow, &e);
    cfPumpTheEventQueue(flow);
    cfDestruct(flow);
    fpLeaveFlow(fp);
  }
  // One beacon from entry `index`; kept out of line so that a profiler can collect it alone
  // (callgrind --toggle-collect=*Running::Beacon*).
  __attribute__((noinline)) void Beacon(ULONG index, UCHAR signal) {
    UCHAR frame[24] = {0x80};
    frame[16] = 0x02;
    frame[20] = static_cast<UCHAR>(index >> 8);
    frame[21] = static_cast<UCHAR>(index);
    HmfmRxInfo info{};
    info.signal = signal;
    info.channel = 6;
    info.phyFlags = 1;
    RxMgmtFrameRecord record{&info, frame, sizeof(frame)};
    Call(handler, HMAC_EV_RX_MGMT_FRAME, &record, sizeof(record));
  }
  MacService* service = nullptr;
  EventHandler handler = nullptr;
  MibBssKey first{};
  ULONG entries = 0;
};

enum class From { OtherBss, ActiveBss, UnknownBss };

void Beacons(benchmark::State& state, From from) {
  const ULONG count = static_cast<ULONG>(state.range(0));
  Running r(count);
  if (!r.handler || r.entries != count) {
    state.SkipWithError("no link-quality service or the table did not take every entry");
    return;
  }
  if (from == From::ActiveBss)
    r.Call(r.HandlerOf(HMAC_EV_ASSOCIATION_SUCCESS), HMAC_EV_ASSOCIATION_SUCCESS, nullptr, 0);
  ULONG i = 0;
  const uint64_t before = platform::PoolAllocationCount();
  for (auto _ : state) {
    const ULONG index = from == From::ActiveBss ? 0 : from == From::OtherBss ? 1 + (i % (count - 1)) : count + (i % 64);
    r.Beacon(index, static_cast<UCHAR>(40 + (i & 15)));
    i++;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["pool_allocs/beacon"] = static_cast<double>(platform::PoolAllocationCount() - before) / n;
}

void BM_LinkQualityBeaconOtherBss(benchmark::State& state) { Beacons(state, From::OtherBss); }
void BM_LinkQualityBeaconActiveBss(benchmark::State& state) { Beacons(state, From::ActiveBss); }
void BM_LinkQualityBeaconUnknownBss(benchmark::State& state) { Beacons(state, From::UnknownBss); }
double Fastest(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

// With --benchmark_repetitions, the aggregates include the fastest repetition ("min").
void Sizes(benchmark::internal::Benchmark* b) {
  b->ArgName("entries")->Arg(64)->Arg(256)->Arg(512)->ComputeStatistics("min", Fastest)->Unit(benchmark::kNanosecond);
}
BENCHMARK(BM_LinkQualityBeaconOtherBss)->Apply(Sizes);
BENCHMARK(BM_LinkQualityBeaconActiveBss)->Apply(Sizes);
BENCHMARK(BM_LinkQualityBeaconUnknownBss)->Apply(Sizes);

}  // namespace

BENCHMARK_MAIN();
