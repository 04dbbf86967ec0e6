// The driver CPU of one statistics notification in the calibration service on an
// associated Calvex B lower MAC: the translation, the temperature measurement (a nested
// flow, and the change event), the chain-noise sample and the sensitivity step with its
// table when it changed. Arg 0: chain noise done (the steady state); arg 1: chain noise
// collecting. The model's time is apart (DriverMeter). Target: well inside a DPC's 100 µs,
// under 20 µs.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "bench/driver_meter.h"
#include "win_driver/hardware/mhiff_generic.h"
#include "win_driver/lower_mac/core/msys.h"
#include "bench/lower_mac_fixture.h"
#include "sim/ucode/stats_model.h"
#include "win_driver/lower_mac/calibration/mcalib_rx_internal.h"

namespace {

// Kept out of line for callgrind's span (scripts/bench_callgrind --span StatisticsSpan).
__attribute__((noinline)) NDIS_STATUS StatisticsSpan(CalibService* s, FlowContext* flow, MacEvent* event) {
  const NDIS_STATUS status = mcalibRouteStatistics(s, flow, event);
  cfPumpTheEventQueue(flow);
  return status;
}

void Settle() {
  for (int i = 0; i < 20; i++) {
    sched::AdvanceUs(100);
    sched::RunPending();
  }
}

void BM_StatisticsNotification(benchmark::State& state) {
  const bool collecting = state.range(0) != 0;
  bench_lower::LowerMac mac(300);
  auto* s = reinterpret_cast<CalibService*>(fpGetServiceName(mac.fp(), "Calibration Service"));
  if (!mac.ok() || !s || mcalibRegisterCalibrations(s, 0x2282) != NDIS_STATUS_SUCCESS) {
    state.SkipWithError("no lower MAC");
    return;
  }
  // Unassociated then associated on channel 6: the sensitivity table, then chain noise.
  for (ULONG filter : {0ul, static_cast<unsigned long>(kRxonAssociated)}) {
    UCHAR rxon[52] = {};
    const ULONG flags = 1, f = filter;
    const USHORT channel = 6;
    std::memcpy(rxon + kRxonFlagsOffset, &flags, 4);
    std::memcpy(rxon + kRxonFilterFlagsOffset, &f, 4);
    std::memcpy(rxon + kRxonChannelOffset, &channel, 2);
    mibOrdVarLenTblSet(mac.fp()->mib->varLenTable, MIB_VL_RXON, sizeof(rxon), rxon);
    FlowContext* flow = cfConstruct(mac.fp());
    mcalibRxonReceiverCalibrations(s, flow, rxon, sizeof(rxon));
    cfPumpTheEventQueue(flow);
    cfDestruct(flow);
    Settle();
  }
  sim::ucode::StatsModel& model = mac.nic().microcode.commands().Stats();
  model.SetFalseAlarmBase(120, 120, 2);
  ChainNoiseState* chains = mcalibChainNoiseState(s->slots[CALIB_SLOT_CHAIN_NOISE]);
  bench::DriverMeter meter(mac.device());
  std::vector<UCHAR> packet(4 + kStatisticsLength);
  uint64_t n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    model.SetKelvin(300 + static_cast<int>(n % 4));
    const std::vector<uint8_t> body = model.Notification(sim::ucode::Generation::CalvexB, 6, true);
    std::memcpy(packet.data() + 4, body.data(), body.size());
    if (collecting) {
      chains->state = 2;
      chains->sampleCount = 0;
    }
    MmacNotificationRecord record{packet.data(), static_cast<ULONG>(packet.size())};
    MacEvent event{MMAC_EV_UCODE_STATISTICS, 0, &record, sizeof(record), nullptr};
    FlowContext* flow = cfConstruct(mac.fp());
    state.ResumeTiming();
    meter.Start();
    benchmark::DoNotOptimize(StatisticsSpan(s, flow, &event));
    meter.Stop();
    state.PauseTiming();
    cfDestruct(flow);
    Settle();  // the table's reply and its flow, outside the figure
    n++;
    state.ResumeTiming();
  }
  meter.Report(state, n, "per statistics notification");
  state.counters["tables_sent"] = model.SensitivityCommands();
}
BENCHMARK(BM_StatisticsNotification)->Arg(0)->Arg(1)->ArgName("collecting")->Unit(benchmark::kMicrosecond);

}  // namespace
BENCHMARK_MAIN();
