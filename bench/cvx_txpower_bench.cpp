// Calvex transmit power per RXON: the whole-table computation of the layout-4 calibration
// (both bands, 20 and 40 MHz records, three chains, 26 entries) that every RXON runs, on a
// lower MAC over the simulated CalvexB adapter. The channel-table lock is held for the
// whole pass but the limit area's EEPROM copy: hold_us is that span per computation.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>

#include "bench/driver_meter.h"
#include "bench/lower_mac_fixture.h"
#include "sim/device/eeprom_image.h"
#include "win_driver/lower_mac/calibration/mcalib_cvx_internal.h"

namespace {

sim::device::EepromFields Fields() {
  sim::device::EepromFields f;
  f.calib_version = 4;
  sim::device::CvxCalibArea a;
  static constexpr uint8_t kChannels[7] = {6, 36, 64, 100, 140, 157, 165};
  for (auto& chain : a.groups)
    for (int g = 0; g < 7; g++) {
      for (int i = 0; i < 6; i++)
        chain[g].samples[i] = {static_cast<uint8_t>(55 - 10 * i), static_cast<int8_t>(10 + 16 * i),
                               static_cast<uint8_t>(200 - 30 * i), 25};
      chain[g].max_power = 60;
      chain[g].sample_channel = kChannels[g];
      chain[g].power_temp_coef = 2;
      chain[g].detector_temp_coef = 3;
    }
  f.calib_area = a;
  return f;
}

void BM_CvxTablesAtRxon(benchmark::State& state) {
  bench_lower::LowerMac mac(200, sim::device::BuildEepromImage(sim::device::Family::CalvexB, Fields()));
  if (!mac.ok()) {
    state.SkipWithError("construction failed");
    return;
  }
  auto* calib = reinterpret_cast<CalibService*>(fpGetServiceName(mac.fp(), "Calibration Service"));
  CalibSlot* slot = prvMcalibTxSlot(calib);
  CvxTxPowerData* data = cvxData(slot);
  if (!data || !data->eepromCalValid) {
    state.SkipWithError("no calibration");
    return;
  }
  bench::DriverMeter meter(mac.device());
  double worst = 0, total = 0;
  int64_t n = 0;
  for (auto _ : state) {
    meter.Start();
    const auto t0 = std::chrono::steady_clock::now();
    const NDIS_STATUS status = cvxCvxTxPowerCalibUpdateChannels(slot);
    const double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
    meter.Stop();
    if (status != NDIS_STATUS_SUCCESS) {
      state.SkipWithError("computation failed");
      return;
    }
    total += us;
    worst = us > worst ? us : worst;
    n++;
  }
  meter.Report(state, n, "one whole-table computation");
  state.counters["hold_us"] = n ? total / n : 0;
  state.counters["worst_hold_us"] = worst;
}
BENCHMARK(BM_CvxTablesAtRxon);

}  // namespace

BENCHMARK_MAIN();
