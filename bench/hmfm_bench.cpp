// The management-frame service's beacon update and the native BSS list, in wlanmp6
// linked in under the host: a beacon of about 300 element bytes through
// HMAC_EV_RX_MGMT_FRAME with 10, 100 and 512 entries in the table, unchanged (only the TIM
// bitmap moves) and changed (the DTIM period flips), and OID_DOT11_ENUM_BSS_LIST over 512
// entries (the handler holds the BSS table's locker for nearly all of its time). Pool
// allocations per item are counted.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

#include "bench/hosted_fixture.h"
#include "platform/kernel/kernel.h"
#include "sim/air/sim_ap.h"
#include "win_driver/lower_mac/core/mmac.h"
#include "win_driver/upper_mac/core/hmac.h"
#include "win_driver/upper_mac/scan_connection/hmfm.h"

namespace {

struct Stack : bench::RunningWlanmp6 {
  FlowProcessor* fp = upper();
};

sim::air::ApConfig Ap(int i) {
  sim::air::ApConfig c;
  c.bssid[4] = static_cast<uint8_t>(i >> 8);
  c.bssid[5] = static_cast<uint8_t>(i);
  c.rsn = c.wpa = c.wmm = c.country = true;
  c.ht = 1;
  c.vendor.push_back({{0x00, 0x90, 0x4C}, 51, std::vector<uint8_t>(120, 0x5A)});
  return c;
}

NDIS_STATUS Rx(Stack& s, std::vector<uint8_t>& frame) {
  static HmfmRxInfo info{};
  info.signal = 50;
  info.channel = 6;
  info.phyFlags = 1;
  RxMgmtFrameRecord r{&info, frame.data(), static_cast<ULONG>(frame.size())};
  return fpStartFlowWithEvent(s.fp, HMAC_EV_RX_MGMT_FRAME, 0, &r, sizeof(r));
}

void Fill(Stack& s, int entries) {
  for (int i = 0; i < entries; i++) {
    auto f = sim::air::SimAccessPoint(Ap(i)).Beacon(1);
    Rx(s, f);
  }
}

void Beacon(benchmark::State& state, bool changing) {
  Stack s;
  const int entries = static_cast<int>(state.range(0));
  Fill(s, entries);
  sim::air::SimAccessPoint ap(Ap(0));
  std::vector<uint8_t> frames[2];
  frames[0] = ap.Beacon(1 << 10);
  if (changing) ap.config().dtimPeriod = 2;
  frames[1] = ap.Beacon(2 << 10);
  state.counters["element_bytes"] = static_cast<double>(frames[0].size() - 36);
  uint64_t i = 0;
  const uint64_t pool = platform::PoolAllocationCount();
  for (auto _ : state) {
    benchmark::DoNotOptimize(Rx(s, frames[i++ & 1]));
  }
  state.counters["pool_allocs"] =
      benchmark::Counter(static_cast<double>(platform::PoolAllocationCount() - pool), benchmark::Counter::kAvgIterations);
}

void BM_BeaconUnchanged(benchmark::State& state) { Beacon(state, false); }
void BM_BeaconChanged(benchmark::State& state) { Beacon(state, true); }
BENCHMARK(BM_BeaconUnchanged)->Arg(10)->Arg(100)->Arg(512);
BENCHMARK(BM_BeaconChanged)->Arg(10)->Arg(100)->Arg(512);

// The same flow with a reserved subtype, which the dispatch drops at once: the flow's own
// cost, to be taken from the beacon figures.
void BM_FlowOnly(benchmark::State& state) {
  Stack s;
  Fill(s, 512);
  auto frame = sim::air::SimAccessPoint(Ap(0)).Beacon(1);
  frame[0] = 0x60;
  for (auto _ : state) benchmark::DoNotOptimize(Rx(s, frame));
}
BENCHMARK(BM_FlowOnly);

void BM_EnumBssList(benchmark::State& state) {
  Stack s;
  Fill(s, static_cast<int>(state.range(0)));
  std::vector<uint8_t> out(512 * 400);
  ULONG written = 0, read = 0, needed = 0;
  const uint64_t pool = platform::PoolAllocationCount();
  for (auto _ : state) {
    OidEventRequest r{};
    r.buffer = out.data();
    r.outputLength = static_cast<ULONG>(out.size());
    r.bytesWritten = &written;
    r.methodBytesRead = &read;
    r.bytesNeeded = &needed;
    r.kind = 6;
    benchmark::DoNotOptimize(fpStartFlowWithEvent(s.fp, HMAC_EV_OID_DOT11_ENUM_BSS_LIST, 1, &r, sizeof(r)));
  }
  state.counters["bytes"] = written;
  state.counters["pool_allocs"] =
      benchmark::Counter(static_cast<double>(platform::PoolAllocationCount() - pool), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_EnumBssList)->Arg(512);

}  // namespace

BENCHMARK_MAIN();
