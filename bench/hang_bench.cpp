// Check for hang through both MAC halves of a running wlanmp6 (linked in, under the host),
// per call: the upper status flow and the lower hang and status flows with the NIC status
// read from the device.
#include <benchmark/benchmark.h>

#include <memory>

#include "bench/driver_meter.h"
#include "platform/ndis/host/host.h"
#include "platform/sched/sched.h"
#include "sim/device/dma_tx.h"
#include "sim/device/img_loader.h"
#include "sim/host/sim_host_adapter.h"
#include "sim/ucode/alive_microcode.h"

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING path);

using namespace platform::ndis;
using namespace platform::ndis::host;
using sim::host::SimAdapterOptions;
using sim::host::SimHostAdapter;

namespace {

struct Models {
  explicit Models(sim::device::SimAdapter& d) : loader(d), dma(d, &loader), microcode(d, dma) {}
  sim::device::ImageLoader loader;
  sim::device::TxDma dma;
  sim::ucode::Microcode microcode;
};

void BM_CheckForHangBothHalves(benchmark::State& state) {
  sched::Reset();
  std::string error;
  auto driver = Driver::FromEntry(DriverEntry, &error);
  SimAdapterOptions o;
  o.check_for_hang = false;  // the benchmark makes the calls
  o.keep_records = false;
  o.device_models = [](sim::device::SimAdapter& d) {
    return std::static_pointer_cast<void>(std::make_shared<Models>(d));
  };
  auto adapter = std::make_unique<SimHostAdapter>(*driver, o);
  adapter->Initialize();
  for (int i = 0; i < 2000; i++) {
    sched::AdvanceUs(100);
    sched::RunPending();
  }
  adapter->Restart();
  bench::DriverMeter meter(adapter->device());
  int hung = 0;
  meter.Start();
  for (auto _ : state) hung += adapter->CheckForHang();
  meter.Stop();
  meter.Report(state, state.iterations(), "one check for hang");
  state.counters["hung"] = hung;
  adapter->Pause();
  adapter->Halt();
  adapter.reset();
  driver->Unload();
}
BENCHMARK(BM_CheckForHangBothHalves);

}  // namespace

BENCHMARK_MAIN();
