// Receive path per packet.
//
// BM_RxDispatch: the driver's receive dispatch alone. The model fills receive buffers
// with its interrupt held (outside the measured span); measured is what follows the
// interrupt: ISR, DPC, the ring walk dispatching each packet to the receive-complete
// upcall, and the restock of the buffers. One interrupt for 1 or for 16 buffers.
//
// BM_RxWholePath: the whole path, labelled so: the model writing each buffer and raising
// its interrupt, then the driver as above, one buffer per interrupt.
//
// Both report the driver's CPU and the model's time per packet apart (bench/driver_meter.h).
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "bench/driver_meter.h"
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

// What a receiver does at least: looks at the frame it was given and hands it back.
NDIS_STATUS Receive(PVOID context, AlonRxIndication* ind) {
  auto* c = static_cast<Context*>(context);
  c->frames++;
  benchmark::DoNotOptimize(ind->packet[0]);
  ind->returnNow = 1;
  return NDIS_STATUS_SUCCESS;
}
NTSTATUS AcceptAll(Alon*, ULONG) { return STATUS_SUCCESS; }

// A hardware layer brought up on a simulated adapter with its receive DMA running.
class Receiver {
 public:
  Receiver(sim::device::Family family, size_t perBuffer) : dev_(family) {
    sched::Reset();
    dbgLogConstruct();
    hwtest::InstallBindingEntries(AlonOf);
    platform::ndis::AttachDevice(adapter_.handle(), &dev_);
    config_ = platform::ndis::OpenConfiguration(adapter_.config());
    platform::ndis::ResourceList resources(adapter_.handle());
    AlonUpcalls up{};
    up.context = &ctx_;
    up.receiveComplete = Receive;
    ok_ = alonInitialize(&ctx_.alon, adapter_.handle(), &ctx_, config_, resources.get(), &up) == STATUS_SUCCESS;
    if (!ok_) return;
    apmHandleEvent(ctx_.alon->apmObject, APM_EV_POWER_UP);
    ctx_.alon->nicStateHandler = AcceptAll;
    rfdQueueReset(ctx_.alon->rxQueue);
    isrResetIct(ctx_.alon->isrObject);
    isrEnable(ctx_.alon->isrObject, ctx_.alon->mib.interruptMask);
    packets_.resize(perBuffer);
    for (auto& p : packets_) {
      p.id = 0xC3;
      p.sequence = 0x8000;
      p.body.assign(sim::device::kRxBufferBytes / perBuffer - 72, 0x5A);
    }
  }
  ~Receiver() {
    if (ok_) alonHalt(ctx_.alon);
    NdisCloseConfiguration(config_);
    platform::ndis::AttachDevice(adapter_.handle(), nullptr);
    dbgLogRelease();
  }
  bool ok() const { return ok_; }
  sim::device::SimAdapter& device() { return dev_; }
  uint64_t frames() const { return ctx_.frames; }
  bool Deliver() { return dev_.DeliverRx(packets_); }

 private:
  sim::device::SimAdapter dev_;
  platform::ndis::Adapter adapter_;
  NDIS_HANDLE config_ = nullptr;
  Context ctx_;
  std::vector<sim::device::RxPacket> packets_;
  bool ok_ = false;
};

sim::device::Family FamilyOf(int64_t calvex) {
  return calvex ? sim::device::Family::CalvexB : sim::device::Family::Tolvar;
}

void BM_RxDispatch(benchmark::State& state) {
  Receiver r(FamilyOf(state.range(2)), static_cast<size_t>(state.range(0)));
  if (!r.ok()) {
    state.SkipWithError("alonInitialize failed");
    return;
  }
  const int64_t buffersPerInterrupt = state.range(1);
  bench::DriverMeter meter(r.device());
  uint64_t measured = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const uint64_t before = r.frames();
    r.device().HoldInterrupts(true);
    int64_t filled = 0;
    while (filled < buffersPerInterrupt && r.Deliver()) filled++;
    state.ResumeTiming();
    if (filled == 0) {
      state.SkipWithError("no receive buffer");
      break;
    }
    meter.Start();
    r.device().HoldInterrupts(false);  // the ISR runs now
    sched::RunPending();               // the DPC
    meter.Stop();
    measured += r.frames() - before;
  }
  meter.Report(state, measured, "driver dispatch");
}

void BM_RxWholePath(benchmark::State& state) {
  Receiver r(FamilyOf(state.range(1)), static_cast<size_t>(state.range(0)));
  if (!r.ok()) {
    state.SkipWithError("alonInitialize failed");
    return;
  }
  bench::DriverMeter meter(r.device());
  const uint64_t before = r.frames();
  meter.Start();
  for (auto _ : state) {
    if (!r.Deliver()) {
      state.SkipWithError("no receive buffer");
      break;
    }
    sched::RunPending();
  }
  meter.Stop();
  meter.Report(state, r.frames() - before, "whole path: model fill + driver");
}

}  // namespace

BENCHMARK(BM_RxDispatch)
    ->ArgNames({"per_buffer", "buffers_per_irq", "calvex"})
    ->Args({1, 1, 0})
    ->Args({4, 1, 0})
    ->Args({8, 1, 1})
    ->Args({8, 16, 1});
BENCHMARK(BM_RxWholePath)->ArgNames({"per_buffer", "calvex"})->Args({1, 0})->Args({4, 0})->Args({8, 1});
BENCHMARK_MAIN();
