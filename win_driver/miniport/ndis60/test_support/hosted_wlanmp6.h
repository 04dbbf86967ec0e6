// wlanmp6 linked into the program (its DriverEntry, not the shared object) and brought up
// under the NDIS host over a simulated adapter with its microcode model, on the virtual
// clock: the running adapter of benches and fuzz targets. Header only; never linked into a
// driver.
#pragma once

#include <memory>
#include <string>

#include "platform/ndis/host/host.h"
#include "platform/sched/sched.h"
#include "sim/device/dma_tx.h"
#include "sim/device/img_loader.h"
#include "sim/host/sim_host_adapter.h"
#include "sim/ucode/alive_microcode.h"
#include "win_driver/upper_mac/core/hmac_adl.h"

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING path);

namespace hosted {

// The models that sit on the simulated device: image loader, transmit DMA, microcode.
struct DeviceModels {
  explicit DeviceModels(sim::device::SimAdapter& d) : loader(d), dma(d, &loader), microcode(d, dma) {}
  sim::device::ImageLoader loader;
  sim::device::TxDma dma;
  sim::ucode::Microcode microcode;
};

// Adapter options for a measured or fuzzed adapter: no check for hang, no records kept.
inline sim::host::SimAdapterOptions QuietOptions() {
  sim::host::SimAdapterOptions o;
  o.check_for_hang = false;
  o.keep_records = false;
  return o;
}

// The driver and one adapter of it.
struct Wlanmp6 {
  // Resets the scheduler, loads the linked-in driver, initialises an adapter with `options`
  // (the device models are set here) and lets set-up run for `setup_ms` of virtual time.
  // Returns false when the driver or the adapter did not come up.
  bool Start(sim::host::SimAdapterOptions options, unsigned setup_ms = 200) {
    sched::Reset();
    std::string error;
    driver = platform::ndis::host::Driver::FromEntry(DriverEntry, &error);
    if (!driver) return false;
    options.device_models = [](sim::device::SimAdapter& d) {
      return std::static_pointer_cast<void>(std::make_shared<DeviceModels>(d));
    };
    adapter = std::make_unique<sim::host::SimHostAdapter>(*driver, options);
    const NDIS_STATUS status = adapter->Initialize();
    for (unsigned i = 0; i < setup_ms * 10; i++) {
      sched::AdvanceUs(100);
      sched::RunPending();
    }
    context = static_cast<MiniportAdapterContext*>(adapter->context());
    return status == NDIS_STATUS_SUCCESS;
  }
  // Halts the adapter and unloads the driver.
  void Stop() {
    adapter->Halt();
    adapter.reset();
    driver->Unload();
  }
  FlowProcessor* upper() const { return context->upperFp; }

  std::unique_ptr<platform::ndis::host::Driver> driver;
  std::unique_ptr<sim::host::SimHostAdapter> adapter;
  MiniportAdapterContext* context = nullptr;
};

}  // namespace hosted
