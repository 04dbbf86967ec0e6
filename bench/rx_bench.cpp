// Receive path per packet: the device fills buffers, the ISR and DPC dispatch them to the
// receive-complete upcall, and the buffers are restocked.
#include <benchmark/benchmark.h>

#include <memory>

#include "platform/ndis/miniport.h"
#include "platform/sched/sched.h"
#include "sim/device/sim_adapter.h"
#include "win_driver/hardware/test_support/binding_entries.h"
#include "win_driver/framework/trace.h"
#include "win_driver/hardware/alon.h"
#include "win_driver/hardware/isr.h"
#include "win_driver/hardware/rx_queue.h"

namespace {

struct Context {
  Alon* alon = nullptr;
  uint64_t frames = 0;
};

Alon* AlonOf(NDIS_HANDLE c) { return static_cast<Context*>(c)->alon; }

NDIS_STATUS Receive(PVOID context, AlonRxIndication* ind) {
  static_cast<Context*>(context)->frames++;
  ind->returnNow = 1;
  return NDIS_STATUS_SUCCESS;
}
NTSTATUS AcceptAll(Alon*, ULONG) { return STATUS_SUCCESS; }

void BM_ReceiveFrames(benchmark::State& state) {
  const auto family = state.range(1) ? sim::device::Family::CalvexB : sim::device::Family::Tolvar;
  const size_t perBuffer = static_cast<size_t>(state.range(0));
  sched::Reset();
  dbgLogConstruct();
  hwtest::InstallBindingEntries(AlonOf);
  platform::ndis::Adapter adapter;
  auto dev = std::make_unique<sim::device::SimAdapter>(family);
  platform::ndis::AttachDevice(adapter.handle(), dev.get());
  NDIS_HANDLE config = platform::ndis::OpenConfiguration(adapter.config());
  platform::ndis::ResourceList resources(adapter.handle());
  Context ctx;
  AlonUpcalls up{};
  up.context = &ctx;
  up.receiveComplete = Receive;
  if (alonInitialize(&ctx.alon, adapter.handle(), &ctx, config, resources.get(), &up) != STATUS_SUCCESS) {
    state.SkipWithError("alonInitialize failed");
    return;
  }
  apmHandleEvent(ctx.alon->apmObject, APM_EV_POWER_UP);
  ctx.alon->nicStateHandler = AcceptAll;
  rfdQueueReset(ctx.alon->rxQueue);
  isrResetIct(ctx.alon->isrObject);
  isrEnable(ctx.alon->isrObject, ctx.alon->mib.interruptMask);
  std::vector<sim::device::RxPacket> packets(perBuffer);
  for (auto& p : packets) {
    p.id = 0xC3;
    p.sequence = 0x8000;
    p.body.assign(8192 / perBuffer - 72, 0x5A);
  }
  for (auto _ : state) {
    if (!dev->DeliverRx(packets)) {
      state.SkipWithError("no receive buffer");
      break;
    }
    sched::RunPending();
  }
  state.SetItemsProcessed(static_cast<int64_t>(ctx.frames));
  alonHalt(ctx.alon);
  NdisCloseConfiguration(config);
  platform::ndis::AttachDevice(adapter.handle(), nullptr);
  dev.reset();
  dbgLogRelease();
}

}  // namespace

BENCHMARK(BM_ReceiveFrames)->ArgNames({"frames_per_buffer", "calvex"})->Args({1, 0})->Args({4, 0})->Args({8, 1});
BENCHMARK_MAIN();
