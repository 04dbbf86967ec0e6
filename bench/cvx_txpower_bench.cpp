// Calvex transmit power per RXON: the whole-table computation of the layout-4 calibration
// (both bands, 20 and 40 MHz records, three chains, 26 entries) that every RXON runs, on a
// lower MAC over the simulated CalvexB adapter. The channel-table lock is held for the
// whole pass but the limit area's EEPROM copy: hold_us is that span per computation.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>

#include "bench/driver_meter.h"
#include "platform/ndis/miniport.h"
#include "platform/sched/sched.h"
#include "sim/device/eeprom_image.h"
#include "sim/ucode/fw_nic.h"
#include "win_driver/framework/trace.h"
#include "win_driver/hardware/alon.h"
#include "win_driver/hardware/test_support/binding_entries.h"
#include "win_driver/lower_mac/calibration/mcalib_cvx_internal.h"
#include "win_driver/lower_mac/core/hmac_al_calls.h"
#include "win_driver/lower_mac/core/mmac.h"

struct MiniportAdapterContext {
  NDIS_HANDLE adapterHandle = nullptr;
  FlowProcessor* lowerFp = nullptr;
  Alon* alon = nullptr;
};

NDIS_STATUS hmacAlPtIndicateStatus(FlowProcessor*, ULONG, PVOID, ULONG) { return NDIS_STATUS_SUCCESS; }
void hmacAlPtResetComplete(FlowProcessor*, ULONG) {}
NDIS_STATUS hmacAlPtSendComplete(FlowProcessor*, MacPacket*, ULONG) { return NDIS_STATUS_SUCCESS; }
NDIS_STATUS hmacAlPtIndicateReceivePacket(FlowProcessor*, PacketQueue*) { return NDIS_STATUS_SUCCESS; }

namespace {

Alon* AlonOf(NDIS_HANDLE c) { return static_cast<MiniportAdapterContext*>(c)->alon; }
NDIS_HANDLE HandleOf(MiniportAdapterContext* a) { return a->adapterHandle; }
NDIS_HANDLE NoConfig(MiniportAdapterContext*) { return nullptr; }
FlowProcessor* NoUpper(MiniportAdapterContext*) { return nullptr; }
void SetLower(MiniportAdapterContext* a, FlowProcessor* fp, Alon* alon) {
  a->lowerFp = fp;
  a->alon = alon;
}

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

class LowerMac {
 public:
  LowerMac() {
    sched::Reset();
    platform::ndis::SetBusAddressBase(0x10000000ull);
    dbgLogConstruct();
    hwtest::InstallBindingEntries(AlonOf);
    static const FlowAdapterAccess flowAccess = {HandleOf, NoConfig};
    fpSetAdapterAccess(&flowAccess);
    static const MmacAdapterAccess access = {HandleOf, NoUpper, SetLower};
    mmacAlSetAdapterAccess(&access);
    nic_ = std::make_unique<sim::ucode::SimNic>(sim::device::Family::CalvexB);
    nic_->device.SetEeprom(sim::device::BuildEepromImage(sim::device::Family::CalvexB, Fields()));
    platform::ndis::AttachDevice(adapter_.handle(), &nic_->device);
    config_ = platform::ndis::OpenConfiguration(adapter_.config());
    context_.adapterHandle = adapter_.handle();
    platform::ndis::ResourceList resources(adapter_.handle());
    ok_ = mmacAlMpInitialize(&context_, config_, resources.get()) == NDIS_STATUS_SUCCESS;
    for (int ms = 0; ok_ && ms < 200; ms++) {
      sched::AdvanceUs(1000);
      sched::RunPending();
    }
  }
  ~LowerMac() {
    if (ok_) {
      mmacAlMpHalt(context_.lowerFp);
      mmacAlMpCleanup(context_.lowerFp);
      mmacAlMpDestroy(context_.lowerFp);
    }
    NdisCloseConfiguration(config_);
    platform::ndis::AttachDevice(adapter_.handle(), nullptr);
    nic_.reset();
    sched::RunPending();
    dbgLogRelease();
  }
  bool ok() const { return ok_; }
  FlowProcessor* fp() { return context_.lowerFp; }
  sim::device::SimAdapter& device() { return nic_->device; }

 private:
  platform::ndis::Adapter adapter_;
  std::unique_ptr<sim::ucode::SimNic> nic_;
  NDIS_HANDLE config_ = nullptr;
  MiniportAdapterContext context_;
  bool ok_ = false;
};

void BM_CvxTablesAtRxon(benchmark::State& state) {
  LowerMac mac;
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
