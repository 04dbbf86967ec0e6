// The upper receive road per MPDU: a received packet handed up where the lower MAC
// indicates it, through the receive service and the binding to the host's indication, on
// one core. Measured is the driver (the host's own indication and return cost, see
// host_bench's BM_HostIndicationAndReturn, is inside the span). No device model runs in
// the span: the lower MAC's part of the road is mrx_bench's.
//
// The Upper* benches run on the stack the test fixture associated with its AP: before the
// association the connection manager refuses every data frame (class 3) and the road ends
// the packet without a list. Their frames are the AP's FromDS data to the station (A1 the
// station, A2 the BSSID, A3 the source); each bench skips its figure unless the host got
// every list it names.
// BM_UpperRxMpdu: one data MSDU of 64 or 1,500 bytes; NDIS returns the list inside the
//   indication (the packet ends by its done word).
// BM_UpperRxAmsdu: an A-MSDU of N subframes of 1,500 bytes (LLC/SNAP first); per subframe
//   (a 4 KiB block copy each).
// BM_UpperRxReturn: the return per list, NDIS holding the lists and giving them back
//   later (each return runs a flow and gives the packet back to the lower MAC).
//   The bench's packets were never lent by the lower MAC, so its return handler finds no
//   lent descriptor and leaves a breadcrumb where a real return frees one (the A-MSDU
//   bench's returns likewise).
// BM_DeviceToNdis: the whole road from the device, associated by the test fixture: the
//   AP airs 1 or 16 data frames of 64 or 1,500 bytes, the microcode's receive model writes
//   them into the ring with the interrupt held (outside the span); the span is the
//   interrupt, the DPC, both MAC halves and the indication with its return inside it.
//   The model's entries and the NDIS host's own code in the span (its indication and
//   return bookkeeping; the miniport's return handler it calls stays in) are reported
//   apart (bench/driver_meter.h), as htx_bench does for the send road.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

#include "bench/driver_meter.h"
#include "platform/ndis/driver.h"
#include "platform/ndis/host/host.h"
#include "platform/sched/sched.h"
#include "sim/air/ap_frames.h"
#include "sim/ucode/rx_model.h"
#include "tests/e2e/assoc_fixture.h"
#include "win_driver/framework/mib.h"
#include "win_driver/upper_mac/core/hmac_adl.h"
#include "win_driver/upper_mac/core/hmac.h"
#include "win_driver/upper_mac/core/hmac_pt.h"

using namespace platform::ndis;
using namespace platform::ndis::host;

namespace {

// The fixture's stack, restarted and associated, returning lists by `policy`; then two
// beacon intervals, so that the first beacon after the association (whose elements
// complete the active BSS record) falls before any span.
bool Associate(benchmark::State& state, e2e::AssociatedStack& stack, ReturnPolicy policy) {
  if (!stack.ok() || stack.host().Restart() != NDIS_STATUS_SUCCESS || stack.Associate() != NDIS_STATUS_SUCCESS) {
    state.SkipWithError("association failed");
    return false;
  }
  stack.host().SetReturnPolicy(policy);
  for (unsigned ms = 0; ms < 250; ms++) {
    sched::AdvanceUs(1000);
    sched::RunPending();
  }
  return true;
}

e2e::StackOptions BenchOptions() {
  e2e::StackOptions o;
  o.keep_records = false;
  return o;
}

// Between NDIS and the host while a bench runs: counts the lists indicated to the host
// (which keeps no records in a bench) and passes every call on.
class CountingSide : public OsSide {
 public:
  explicit CountingSide(HostAdapter& host) : host_(host) { SetOsSide(host_.handle(), this); }
  ~CountingSide() override { SetOsSide(host_.handle(), &host_); }
  CountingSide(const CountingSide&) = delete;
  CountingSide& operator=(const CountingSide&) = delete;
  uint64_t lists() const { return lists_; }

  void SendComplete(NET_BUFFER_LIST* chain, ULONG flags) override { host_.SendComplete(chain, flags); }
  void IndicateReceive(NET_BUFFER_LIST* chain, NDIS_PORT_NUMBER port, ULONG count, ULONG flags) override {
    for (NET_BUFFER_LIST* l = chain; l; l = l->Next) lists_++;
    host_.IndicateReceive(chain, port, count, flags);
  }
  void OidComplete(NDIS_OID_REQUEST* request, NDIS_STATUS status) override { host_.OidComplete(request, status); }
  void Status(const NDIS_STATUS_INDICATION& indication) override { host_.Status(indication); }
  void ResetComplete(NDIS_STATUS status, BOOLEAN addressing_reset) override {
    host_.ResetComplete(status, addressing_reset);
  }
  void PauseComplete() override { host_.PauseComplete(); }
  void RestartComplete(NDIS_STATUS status) override { host_.RestartComplete(status); }

 private:
  HostAdapter& host_;
  uint64_t lists_ = 0;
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

constexpr sim::air::Mac kSource = {0x02, 0x66, 0x66, 0x66, 0x66, 0x66};
constexpr uint8_t kLlcIpv4[8] = {0xAA, 0xAA, 0x03, 0, 0, 0, 0x08, 0};

void Put(std::vector<uint8_t>& f, const sim::air::Mac& a) {
  for (uint8_t b : a) f.push_back(b);
}

// The AP's FromDS data frame to `station` (QoS data with `qosByte` when `qos`): A2 the
// BSSID, A3 `a3`; an LLC/SNAP header and `body` bytes in all after the header.
std::vector<uint8_t> DataFrame(const sim::air::Mac& station, const sim::air::Mac& a3, size_t body, bool qos,
                               uint8_t qosByte = 0) {
  std::vector<uint8_t> f = {static_cast<uint8_t>(qos ? 0x88 : 0x08), 0x02, 0, 0};
  Put(f, station);
  Put(f, e2e::AssociatedStack::kBssid);
  Put(f, a3);
  f.push_back(0x10);
  f.push_back(0);
  if (qos) {
    f.push_back(qosByte);
    f.push_back(0);
  }
  if (body == 0) return f;
  for (uint8_t b : kLlcIpv4) f.push_back(b);  // by element: the range insert draws a false bounds warning from gcc 12
  f.resize(f.size() + (body > 8 ? body - 8 : 0), 0x5A);
  return f;
}

void Report(benchmark::State& state, uint64_t items, std::chrono::nanoseconds spent, uint64_t allocations) {
  const double n = static_cast<double>(items ? items : 1);
  state.counters["driver_ns"] = static_cast<double>(spent.count()) / n;
  state.counters["pool_allocs"] = static_cast<double>(allocations) / n;
}

void Indicate(FlowProcessor* upper, Received& p) {
  PacketQueue queue{};
  packetQueuePushBack(&queue, &p.head);
  hmacAlPtIndicateReceivePacket(upper, &queue);
}

// The spans of the Upper* benches, kept out of line so that a profiler can collect them
// alone (callgrind --toggle-collect).
__attribute__((noinline)) void UpperRxSpan(FlowProcessor* upper, Received& p) { Indicate(upper, p); }
__attribute__((noinline)) void UpperReturnSpan(HostAdapter& host) { host.ReturnHeld(); }

void BM_UpperRxMpdu(benchmark::State& state) {
  e2e::AssociatedStack stack(BenchOptions());
  if (!Associate(state, stack, ReturnPolicy::Inside)) return;
  FlowProcessor* upper = stack.upper();
  Received p;
  p.frame = DataFrame(stack.own(), kSource, static_cast<size_t>(state.range(0)) - 24, false);
  p.frame.resize(p.frame.size() + 4);
  CountingSide side(stack.host());
  uint64_t items = 0;
  bool ended = true;
  std::chrono::nanoseconds spent{0};
  const uint64_t before = platform::PoolAllocationCount();
  KIRQL old;
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  for (auto _ : state) {
    p.Reset();
    const auto t0 = std::chrono::steady_clock::now();
    UpperRxSpan(upper, p);
    spent += std::chrono::steady_clock::now() - t0;
    if (p.done != 1) ended = false;
    items++;
  }
  KeLowerIrql(old);
  const uint64_t allocations = platform::PoolAllocationCount() - before;
  if (side.lists() != items)
    state.SkipWithError("the host did not receive a list per frame");
  else if (!ended)
    state.SkipWithError("the packet did not end");
  Report(state, items, spent, allocations);
}
BENCHMARK(BM_UpperRxMpdu)->ArgName("bytes")->Arg(64)->Arg(1500);

void BM_UpperRxAmsdu(benchmark::State& state) {
  e2e::AssociatedStack stack(BenchOptions());
  if (!Associate(state, stack, ReturnPolicy::Inside)) return;
  FlowProcessor* upper = stack.upper();
  const int subframes = static_cast<int>(state.range(0));
  Received p;
  p.frame = DataFrame(stack.own(), e2e::AssociatedStack::kBssid, 0, true, 0x80);
  for (int i = 0; i < subframes; i++) {
    Put(p.frame, stack.own());
    Put(p.frame, kSource);
    p.frame.push_back(0x05);  // 1,500 bytes: LLC/SNAP (IPv4), then data
    p.frame.push_back(0xDC);
    for (uint8_t b : kLlcIpv4) p.frame.push_back(b);
    p.frame.resize(p.frame.size() + 1500 - sizeof(kLlcIpv4), 0x5A);
    while (p.frame.size() % 4 != 2) p.frame.push_back(0);  // 26 + whole steps
  }
  p.frame.resize(p.frame.size() + 4);
  CountingSide side(stack.host());
  uint64_t items = 0;
  std::chrono::nanoseconds spent{0};
  const uint64_t before = platform::PoolAllocationCount();
  KIRQL old;
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  for (auto _ : state) {
    p.Reset();
    const auto t0 = std::chrono::steady_clock::now();
    UpperRxSpan(upper, p);
    spent += std::chrono::steady_clock::now() - t0;
    items += static_cast<uint64_t>(subframes);
  }
  KeLowerIrql(old);
  const uint64_t allocations = platform::PoolAllocationCount() - before;
  if (side.lists() != items) state.SkipWithError("the host did not receive a list per subframe");
  Report(state, items, spent, allocations);
}
BENCHMARK(BM_UpperRxAmsdu)->ArgName("subframes")->Arg(1)->Arg(3);

void BM_UpperRxReturn(benchmark::State& state) {
  e2e::AssociatedStack stack(BenchOptions());
  if (!Associate(state, stack, ReturnPolicy::Later)) return;
  FlowProcessor* upper = stack.upper();
  HostAdapter& host = stack.host();
  constexpr int kBatch = 64;
  std::vector<Received> packets(kBatch);
  for (Received& p : packets) {
    p.frame = DataFrame(stack.own(), kSource, 1500 - 24, false);
    p.frame.resize(p.frame.size() + 4);
  }
  uint64_t items = 0;
  bool held = true;
  std::chrono::nanoseconds spent{0};
  uint64_t allocations = 0;
  KIRQL old;
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  for (auto _ : state) {
    for (Received& p : packets) {
      p.Reset();
      Indicate(upper, p);
    }
    if (host.receives_held() != kBatch) held = false;
    const uint64_t before = platform::PoolAllocationCount();
    const auto t0 = std::chrono::steady_clock::now();
    UpperReturnSpan(host);
    spent += std::chrono::steady_clock::now() - t0;
    allocations += platform::PoolAllocationCount() - before;
    items += kBatch;
  }
  KeLowerIrql(old);
  if (!held) state.SkipWithError("the host did not hold a list per frame");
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
  e2e::AssociatedStack stack(BenchOptions());
  if (!Associate(state, stack, ReturnPolicy::Inside)) return;
  // The fixture's receive model already listens on the medium: a second one would write
  // every frame again.
  sim::ucode::RxModel& receiver = stack.receiver();
  const size_t bytes = static_cast<size_t>(state.range(0));
  const int64_t perInterrupt = state.range(1);
  sim::air::ApFrames ap(stack.medium(), e2e::AssociatedStack::kBssid, e2e::AssociatedStack::kChannel);
  const std::vector<uint8_t> body = sim::air::ApFrames::Llc(0x0800, std::vector<uint8_t>(bytes - 32, 0x5A));
  bench::DriverMeter meter(stack.host().device());
  meter.HostApart();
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
