// One status to NDIS per call through a running wlanmp6 (linked in, under the host): a
// mapped public code, an unmapped microcode notification that the upper MAC passes on and
// the binding drops, and a private event wrapped in its 4-byte record.
#include <benchmark/benchmark.h>

#include <memory>

#include "platform/kernel/kernel.h"
#include "platform/ndis/host/host.h"
#include "platform/sched/sched.h"
#include "sim/device/dma_tx.h"
#include "sim/device/img_loader.h"
#include "sim/ucode/alive_microcode.h"
#include "win_driver/lower_mac/core/hmac_al_calls.h"
#include "win_driver/miniport/ndis60/adapter.h"
#include "win_driver/miniport/ndis60/adl_status.h"

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING path);

using namespace platform::ndis;
using namespace platform::ndis::host;

namespace {

struct Models {
  explicit Models(sim::device::SimAdapter& d) : loader(d), dma(d, &loader), microcode(d, dma) {}
  sim::device::ImageLoader loader;
  sim::device::TxDma dma;
  sim::ucode::Microcode microcode;
};

struct Running {
  Running() {
    sched::Reset();
    std::string error;
    driver = Driver::FromEntry(DriverEntry, &error);
    AdapterOptions o;
    o.check_for_hang = false;
    o.keep_records = false;
    o.device_models = [](sim::device::SimAdapter& d) {
      return std::static_pointer_cast<void>(std::make_shared<Models>(d));
    };
    adapter = std::make_unique<HostAdapter>(*driver, o);
    adapter->Initialize();
    context = static_cast<MiniportAdapterContext*>(adapter->context());
  }
  ~Running() {
    adapter->Halt();
    adapter.reset();
    driver->Unload();
  }
  std::unique_ptr<Driver> driver;
  std::unique_ptr<HostAdapter> adapter;
  MiniportAdapterContext* context = nullptr;
};

uint64_t PoolAllocations() { return platform::PoolAllocationCount(); }

template <typename Call>
void Measure(benchmark::State& state, Call call) {
  Running r;
  const uint64_t before = PoolAllocations();
  for (auto _ : state) call(r.context);
  state.counters["allocs/item"] =
      benchmark::Counter(static_cast<double>(PoolAllocations() - before) / static_cast<double>(state.iterations()));
}

void BM_MappedPublicStatus(benchmark::State& state) {
  UCHAR data[12] = {0x80, 1, 12};
  Measure(state, [&](MiniportAdapterContext* c) {
    hmacAlPtIndicateStatus(c->upperFp, 0x4003000C, data, sizeof(data));
  });
}
BENCHMARK(BM_MappedPublicStatus);

void BM_UnmappedNotification(benchmark::State& state) {
  UCHAR packet[8] = {0x84, 0, 0, 0, 20, 0, 0, 0};
  Measure(state, [&](MiniportAdapterContext* c) {
    hmacAlPtIndicateStatus(c->upperFp, 0x60040084, packet, sizeof(packet));
  });
}
BENCHMARK(BM_UnmappedNotification);

void BM_WrappedPrivateStatus(benchmark::State& state) {
  UCHAR data[2] = {1, 0};
  Measure(state, [&](MiniportAdapterContext* c) {
    hmacAlPtIndicateStatus(c->upperFp, 0x8, data, sizeof(data));
  });
}
BENCHMARK(BM_WrappedPrivateStatus);

}  // namespace

BENCHMARK_MAIN();
