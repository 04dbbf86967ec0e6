// The upper receive road per MPDU: a received packet handed up where the lower MAC
// indicates it, through the receive service and the binding to the host's indication, on
// one core. Measured is the driver (the host's own indication and return cost, see
// host_bench's BM_HostIndicationAndReturn, is inside the span). No device model runs in
// the span: the lower MAC's part of the road is mrx_bench's.
//
// BM_UpperRxMpdu: one data MSDU of 64 or 1,500 bytes; NDIS returns the list inside the
//   indication (the packet ends by its done word).
// BM_UpperRxAmsdu: an A-MSDU of N subframes; per subframe (a 4 KiB block copy each).
// BM_UpperRxReturn: the return per list, NDIS holding the lists and giving them back
//   later (each return runs a flow and gives the packet back to the lower MAC).
// BM_DeviceToNdis: the whole road from the device, associated by the test fixture: the
//   AP airs 1 or 16 data frames of 64 or 1,500 bytes, the microcode's receive model writes
//   them into the ring with the interrupt held (outside the span); the span is the
//   interrupt, the DPC, both MAC halves and the indication with its return inside it.
//   The model's entries in the span are reported apart (bench/driver_meter.h).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

#include "bench/driver_meter.h"
#include "platform/ndis/host/host.h"
#include "sim/air/ap_frames.h"
#include "sim/ucode/rx_model.h"
#include "tests/e2e/assoc_fixture.h"
#include "platform/sched/sched.h"
#include "sim/device/dma_tx.h"
#include "sim/device/img_loader.h"
#include "sim/ucode/alive_microcode.h"
#include "win_driver/lower_mac/core/mmac.h"
#include "win_driver/miniport/ndis60/adapter.h"
#include "win_driver/framework/mib.h"
#include "win_driver/upper_mac/core/hmac.h"
#include "win_driver/upper_mac/core/hmac_pt.h"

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
  explicit Running(ReturnPolicy policy) {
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
    adapter->Restart();
    for (int i = 0; i < 2000; i++) {
      sched::AdvanceUs(100);
      sched::RunPending();
    }
    adapter->SetReturnPolicy(policy);
    context = static_cast<MiniportAdapterContext*>(adapter->context());
  }
  ~Running() {
    adapter->ReturnHeld();
    adapter->Halt();
    adapter.reset();
    driver->Unload();
  }
  std::unique_ptr<Driver> driver;
  std::unique_ptr<HostAdapter> adapter;
  MiniportAdapterContext* context = nullptr;
};

// A received packet as the lower MAC lends it.
struct Received {
  MacPacket head{};
  RxPacketInfo info{};
  std::vector<uint8_t> frame;
  ULONG done = 0;
  void Reset() {
    head = {};
    info = {};
    info.frame = frame.data();
    info.frameLength = static_cast<ULONG>(frame.size() - 4);
    head.info = &info;
    done = 0;
    head.freeAtOnce = &done;
  }
};

std::vector<uint8_t> DataFrame(size_t body, bool qos, uint8_t qosByte = 0) {
  std::vector<uint8_t> f = {static_cast<uint8_t>(qos ? 0x88 : 0x08), 0x02, 0, 0, 0x02, 0x11, 0x22, 0x33, 0x44, 0x55,
                            0x02, 0xAA, 0xAA, 0xAA, 0xAA, 0x01, 0x02, 0x66, 0x66, 0x66, 0x66, 0x66, 0x10, 0};
  if (qos) {
    f.push_back(qosByte);
    f.push_back(0);
  }
  const uint8_t llc[8] = {0xAA, 0xAA, 0x03, 0, 0, 0, 0x08, 0};
  for (uint8_t b : llc) f.push_back(b);  // by element: the range insert draws a false bounds warning from gcc 12
  f.resize(f.size() + (body > 8 ? body - 8 : 0), 0x5A);
  return f;
}

void Report(benchmark::State& state, uint64_t items, std::chrono::nanoseconds spent, uint64_t allocations) {
  const double n = static_cast<double>(items ? items : 1);
  state.counters["driver_ns"] = static_cast<double>(spent.count()) / n;
  state.counters["pool_allocs"] = static_cast<double>(allocations) / n;
}

void Indicate(Running& r, Received& p) {
  PacketQueue queue{};
  packetQueuePushBack(&queue, &p.head);
  hmacAlPtIndicateReceivePacket(r.context->upperFp, &queue);
}

void BM_UpperRxMpdu(benchmark::State& state) {
  Running r(ReturnPolicy::Inside);
  Received p;
  p.frame = DataFrame(static_cast<size_t>(state.range(0)) - 24, false);
  p.frame.resize(p.frame.size() + 4);
  uint64_t items = 0;
  std::chrono::nanoseconds spent{0};
  const uint64_t before = platform::PoolAllocationCount();
  KIRQL old;
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  for (auto _ : state) {
    p.Reset();
    const auto t0 = std::chrono::steady_clock::now();
    Indicate(r, p);
    spent += std::chrono::steady_clock::now() - t0;
    if (p.done != 1) state.SkipWithError("the packet did not end");
    items++;
  }
  KeLowerIrql(old);
  Report(state, items, spent, platform::PoolAllocationCount() - before);
}
BENCHMARK(BM_UpperRxMpdu)->ArgName("bytes")->Arg(64)->Arg(1500);

void BM_UpperRxAmsdu(benchmark::State& state) {
  Running r(ReturnPolicy::Inside);
  const int subframes = static_cast<int>(state.range(0));
  Received p;
  p.frame = DataFrame(0, true, 0x80);
  p.frame.resize(26);
  for (int i = 0; i < subframes; i++) {
    const uint8_t head[14] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55, 0x02, 0x66, 0x66, 0x66, 0x66, 0x66, 0x05, 0xDC};
    p.frame.insert(p.frame.end(), head, head + 14);
    p.frame.resize(p.frame.size() + 1500, 0x5A);
    while (p.frame.size() % 4 != 2) p.frame.push_back(0);  // 26 + whole steps
  }
  p.frame.resize(p.frame.size() + 4);
  uint64_t items = 0;
  std::chrono::nanoseconds spent{0};
  const uint64_t before = platform::PoolAllocationCount();
  KIRQL old;
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  for (auto _ : state) {
    p.Reset();
    const auto t0 = std::chrono::steady_clock::now();
    Indicate(r, p);
    spent += std::chrono::steady_clock::now() - t0;
    items += static_cast<uint64_t>(subframes);
  }
  KeLowerIrql(old);
  Report(state, items, spent, platform::PoolAllocationCount() - before);
}
BENCHMARK(BM_UpperRxAmsdu)->ArgName("subframes")->Arg(1)->Arg(3);

void BM_UpperRxReturn(benchmark::State& state) {
  Running r(ReturnPolicy::Later);
  constexpr int kBatch = 64;
  std::vector<Received> packets(kBatch);
  for (Received& p : packets) {
    p.frame = DataFrame(1500 - 24, false);
    p.frame.resize(p.frame.size() + 4);
  }
  uint64_t items = 0;
  std::chrono::nanoseconds spent{0};
  uint64_t allocations = 0;
  KIRQL old;
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  for (auto _ : state) {
    for (Received& p : packets) {
      p.Reset();
      Indicate(r, p);
    }
    const uint64_t before = platform::PoolAllocationCount();
    const auto t0 = std::chrono::steady_clock::now();
    r.adapter->ReturnHeld();
    spent += std::chrono::steady_clock::now() - t0;
    allocations += platform::PoolAllocationCount() - before;
    items += kBatch;
  }
  KeLowerIrql(old);
  Report(state, items, spent, allocations);
}
BENCHMARK(BM_UpperRxReturn);

// The driver's span: the held interrupt taken and its DPC run. Kept out of line so that a
// profiler can collect this span alone (callgrind --toggle-collect).
__attribute__((noinline)) void DeviceToNdisSpan(sim::device::SimAdapter& device) {
  device.HoldInterrupts(false);
  sched::RunPending();
}

void BM_DeviceToNdis(benchmark::State& state) {
  e2e::StackOptions o;
  o.keep_records = false;
  e2e::AssociatedStack stack(o);
  if (!stack.ok() || stack.host().Restart() != NDIS_STATUS_SUCCESS || stack.Associate() != NDIS_STATUS_SUCCESS) {
    state.SkipWithError("association failed");
    return;
  }
  stack.host().SetReturnPolicy(ReturnPolicy::Inside);
  // Outside the spans: two beacon intervals, so that the first beacon after the fixture's
  // association (whose elements complete the active BSS record) is not in a span.
  for (unsigned ms = 0; ms < 250; ms++) {
    sched::AdvanceUs(1000);
    sched::RunPending();
  }
  // The fixture's receive model already listens on the medium: a second one would write
  // every frame again.
  sim::ucode::RxModel& receiver = stack.receiver();
  const size_t bytes = static_cast<size_t>(state.range(0));
  const int64_t perInterrupt = state.range(1);
  sim::air::ApFrames ap(stack.medium(), e2e::AssociatedStack::kBssid, e2e::AssociatedStack::kChannel);
  const std::vector<uint8_t> body = sim::air::ApFrames::Llc(0x0800, std::vector<uint8_t>(bytes - 32, 0x5A));
  bench::DriverMeter meter(stack.host().device());
  sim::device::SimAdapter& device = stack.host().device();
  // The first frames fill the lookaside lists a steady stream draws on.
  for (int round = 0; round < 4; round++) {
    device.HoldInterrupts(true);
    receiver.Burst([&] {
      for (int64_t i = 0; i < perInterrupt; i++) ap.Data(stack.own(), {0x00, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e}, body);
    });
    DeviceToNdisSpan(device);
  }
  const ULONG before = mibOrdTblGet(stack.upper()->mib->ordTable, MIB_RX_FRAMES_INDICATED);
  for (auto _ : state) {
    device.HoldInterrupts(true);
    receiver.Burst([&] {
      for (int64_t i = 0; i < perInterrupt; i++) ap.Data(stack.own(), {0x00, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e}, body);
    });
    meter.Start();
    DeviceToNdisSpan(device);
    meter.Stop();
  }
  const uint64_t items = state.iterations() * static_cast<uint64_t>(perInterrupt);
  if (mibOrdTblGet(stack.upper()->mib->ordTable, MIB_RX_FRAMES_INDICATED) - before != items)
    state.SkipWithError("a frame was not indicated");
  meter.Report(state, items, "device to NDIS indication, per MPDU");
}
BENCHMARK(BM_DeviceToNdis)->ArgNames({"bytes", "per_irq"})->Args({64, 1})->Args({64, 16})->Args({1500, 1})->Args({1500, 16});

}  // namespace

BENCHMARK_MAIN();
