// Brisel and Tolvar transmit power on a lower MAC over the simulated adapter. Brisel: the
// computation of every valid channel of both bands (twelve rates, the groups'
// interpolation), which holds the channel-table lock for all of it but the temperature
// register read: hold_us is that span. Tolvar: the set-up list of 91 channel and width
// computations, each holding the lock for its channel's 33 positions of two chains only:
// hold_us is one computation (an upper bound of its hold, the EEPROM reads included).
#include <benchmark/benchmark.h>

#include <chrono>

#include "bench/driver_meter.h"
#include "bench/lower_mac_fixture.h"
#include "sim/device/eeprom_image.h"
#include "win_driver/lower_mac/calibration/mcalib_brl_internal.h"
#include "win_driver/lower_mac/calibration/mcalib_tlz_internal.h"

namespace {

sim::device::EepromFields BriselFields() {
  sim::device::EepromFields f;
  sim::device::BriselTxpCalib c;
  static constexpr uint8_t kChannels[5] = {6, 36, 60, 120, 157};
  for (int g = 0; g < 5; g++) {
    for (int i = 0; i < 5; i++)
      c.groups[g].samples[i] = {static_cast<uint8_t>(10 + 10 * i), static_cast<int8_t>(70 - 12 * i)};
    c.groups[g].max_power = 40;
    c.groups[g].sample_channel = kChannels[g];
    c.groups[g].temperature = 20;
  }
  f.brisel_txp = c;
  return f;
}

sim::device::EepromFields TolvarFields() {
  sim::device::EepromFields f;
  sim::device::TlzTxpCalib c;
  static constexpr sim::device::TlzTxpMeasurement kM[3] = {{25, 20, 20, 10}, {25, 40, 30, 40}, {25, 60, 40, 70}};
  static constexpr uint8_t kBands[4][2] = {{1, 14}, {34, 64}, {100, 140}, {145, 165}};
  for (int b = 0; b < 4; b++) {
    c.bands[b].first = kBands[b][0];
    c.bands[b].last = kBands[b][1];
    for (int n = 0; n < 2; n++) {
      c.bands[b].channels[n].channel = static_cast<uint8_t>(kBands[b][n]);
      for (int i = 0; i < 6; i++) c.bands[b].channels[n].m[i] = kM[i % 3];
    }
  }
  f.tolvar_txp = c;
  return f;
}

CalibSlot* TxSlot(bench_lower::LowerMac& mac) {
  auto* calib = reinterpret_cast<CalibService*>(fpGetServiceName(mac.fp(), "Calibration Service"));
  return prvMcalibTxSlot(calib);
}

double Micros(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
}

void BM_BriselChannels(benchmark::State& state) {
  bench_lower::LowerMac mac(200, sim::device::BuildEepromImage(sim::device::Family::Brisel, BriselFields()),
                            sim::device::Family::Brisel);
  CalibSlot* slot = mac.ok() ? TxSlot(mac) : nullptr;
  BriselTxPowerData* d = brlData(slot);
  if (!d || !d->eepromCalValid) {
    state.SkipWithError("no calibration");
    return;
  }
  bench::DriverMeter meter(mac.device());
  double total = 0, worst = 0;
  int64_t n = 0;
  for (auto _ : state) {
    meter.Start();
    const auto t0 = std::chrono::steady_clock::now();
    const NDIS_STATUS status = txPowerCalibUpdateChannels(slot);
    const double us = Micros(t0);
    meter.Stop();
    if (status != NDIS_STATUS_SUCCESS) {
      state.SkipWithError("computation failed");
      return;
    }
    total += us;
    worst = us > worst ? us : worst;
    n++;
  }
  meter.Report(state, n, "one computation of every channel");
  state.counters["hold_us"] = n ? total / n : 0;
  state.counters["worst_hold_us"] = worst;
}
BENCHMARK(BM_BriselChannels);

void BM_TolvarSetupList(benchmark::State& state) {
  bench_lower::LowerMac mac(200, sim::device::BuildEepromImage(sim::device::Family::Tolvar, TolvarFields()),
                            sim::device::Family::Tolvar);
  CalibSlot* slot = mac.ok() ? TxSlot(mac) : nullptr;
  if (!tlzData(slot)) {
    state.SkipWithError("no record");
    return;
  }
  bench::DriverMeter meter(mac.device());
  double hold = 0, worst = 0;
  int64_t n = 0, lists = 0;
  for (auto _ : state) {
    meter.Start();
    mcalibTlzTxSetChannels(slot, nullptr, nullptr);
    meter.Stop();
    lists++;
    // One computation of the list alone, timed: the hold's bound.
    const auto t0 = std::chrono::steady_clock::now();
    const NDIS_STATUS status = mcalibTlzTxPowerExecute(slot, nullptr, 0, 36, 1, 0, kTlzNoRequest, false);
    const double us = Micros(t0);
    if (status != NDIS_STATUS_SUCCESS) {
      state.SkipWithError("computation failed");
      return;
    }
    hold += us;
    worst = us > worst ? us : worst;
    n++;
  }
  meter.Report(state, lists, "one set-up list");
  state.counters["hold_us"] = n ? hold / n : 0;
  state.counters["worst_hold_us"] = worst;
}
BENCHMARK(BM_TolvarSetupList);

}  // namespace

BENCHMARK_MAIN();
