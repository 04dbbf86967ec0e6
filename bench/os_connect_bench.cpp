// The OS's connection through the whole stack with the real policy and connection
// manager: virtual time from OID_DOT11_CONNECT_REQUEST to the link-state indication, split
// into the policy's part (the request, matching and any scan it runs, to the attempt it
// posts), the connection manager's part (the attempt to the media-connect hand-off, the
// AP answering each request 1 ms after it took it) and the indication of the result;
// driver CPU per connection with the model's and the host's time apart. Then the send and
// receive roads over such a connection: NBL send to completion per MSDU, and a held
// interrupt's receive to NDIS per MPDU.
#include <benchmark/benchmark.h>

#include <atomic>

#include "bench/driver_meter.h"
#include "platform/sched/sched.h"
#include "sim/air/ap_frames.h"
#include "sim/ucode/rx_model.h"
#include "tests/e2e/tests/os_connect_scene.h"
#include "win_driver/upper_mac/core/hmac_events.h"
#include "win_driver/upper_mac/core/htx_internal.h"

namespace {

namespace dot11 = platform::ndis::host::dot11;
using e2e::AssociatedStack;
using e2e::os::OsLink;
using platform::ndis::host::ReturnPolicy;
using platform::ndis::host::SendSpec;

constexpr ULONG kRecorderSlot = 23;  // an upper placeholder row

struct Marks {
  static inline std::atomic<int64_t> attempt{0}, success{0};
  static inline std::atomic<uint64_t> attempts{0};
};
NDIS_STATUS MarkAttempt(MacService*, FlowContext*, MacEvent*) {
  Marks::attempt = sched::Now();
  Marks::attempts++;
  return NDIS_STATUS_SUCCESS;
}
NDIS_STATUS MarkSuccess(MacService*, FlowContext*, MacEvent*) {
  Marks::success = sched::Now();
  return NDIS_STATUS_SUCCESS;
}

e2e::StackOptions Quiet() {
  e2e::StackOptions o;
  o.check_for_hang = false;
  return o;
}

bool LinkStateSince(OsLink& l, size_t mark) {
  return l.Last(NDIS_STATUS_LINK_STATE, mark).has_value();
}

void BM_OsConnectToLinkState(benchmark::State& state) {
  OsLink l(Quiet());
  if (!l.ok()) {
    state.SkipWithError("the stack did not start");
    return;
  }
  EventManager* em = l.stack.upper()->eventManager;
  emRegisterHandlerForEvent(em, HMAC_EV_ATTEMPT_TO_CONNECT, kRecorderSlot, MarkAttempt);
  emRegisterHandlerForEvent(em, HMAC_EV_ASSOCIATION_SUCCESS, kRecorderSlot, MarkSuccess);
  bench::DriverMeter meter(l.stack.host().device());
  meter.HostApart();
  uint64_t items = 0, totalUs = 0, policyUs = 0, managerUs = 0, indicateUs = 0;
  const uint64_t attempts0 = Marks::attempts;
  const size_t requests0 = l.Heard(sim::air::kFcAssocRequest).size(), auth0 = l.Heard(sim::air::kFcAuthentication).size();
  for (auto _ : state) {
    dot11::OsConnectOptions o = l.Options();
    o.connect = false;
    const auto r = dot11::RunOsConnect(l.stack.host(), o);
    if (r.status != NDIS_STATUS_SUCCESS) {
      state.SkipWithError(("the OS road failed at " + r.failedStep).c_str());
      return;
    }
    const size_t mark = l.Mark();
    const sched::Ticks start = sched::Now();
    meter.Start();
    if (l.stack.host().Set(dot11::kOidConnectRequest, {}).status != NDIS_STATUS_SUCCESS) {
      state.SkipWithError("the connect request was refused");
      return;
    }
    // The status log is read (a copy) only once the manager has handed the link over.
    for (int i = 0; i < 200000; i++) {
      sched::AdvanceUs(50);
      sched::RunPending();
      if (Marks::success > start && LinkStateSince(l, mark)) break;
    }
    meter.Stop();
    if (!LinkStateSince(l, mark)) {
      state.SkipWithError("no link state");
      return;
    }
    const sched::Ticks end = sched::Now();
    totalUs += static_cast<uint64_t>(end - start) / sched::kTicksPerUs;
    policyUs += static_cast<uint64_t>(Marks::attempt - start) / sched::kTicksPerUs;
    managerUs += static_cast<uint64_t>(Marks::success - Marks::attempt) / sched::kTicksPerUs;
    indicateUs += static_cast<uint64_t>(end - Marks::success) / sched::kTicksPerUs;
    items++;
    dot11::Disconnect(l.stack.host());
    AssociatedStack::Run(50);
  }
  meter.Report(state, items, "connect request to link state, per connection");
  const double n = static_cast<double>(items);
  state.counters["virtual_ms"] = static_cast<double>(totalUs) / 1000.0 / n;
  state.counters["policy_ms"] = static_cast<double>(policyUs) / 1000.0 / n;
  state.counters["manager_ms"] = static_cast<double>(managerUs) / 1000.0 / n;
  state.counters["indicate_ms"] = static_cast<double>(indicateUs) / 1000.0 / n;
  // One attempt, one authentication and one association request per connection: no
  // time-out repeated a step.
  state.counters["attempts"] = static_cast<double>(Marks::attempts - attempts0) / n;
  state.counters["auth_req"] = static_cast<double>(l.Heard(sim::air::kFcAuthentication).size() - auth0) / n;
  state.counters["assoc_req"] = static_cast<double>(l.Heard(sim::air::kFcAssocRequest).size() - requests0) / n;
}
BENCHMARK(BM_OsConnectToLinkState)->Unit(benchmark::kMillisecond)->Iterations(10);

bool Up(OsLink& l) {
  if (!l.ok()) return false;
  l.Connect();
  return l.Connected();
}

// More than the host keeps of completed lists to recognise a second completion (512).
constexpr unsigned kWarmUpLists = 640;

void BM_OsSendToCompletion(benchmark::State& state) {
  const size_t bytes = static_cast<size_t>(state.range(0));
  e2e::StackOptions o = Quiet();
  o.keep_records = false;
  o.registry = [](platform::ndis::ConfigStore& r) {
    r.SetInt("TxPacketCopyLowerWatermark", 0);
    r.SetInt("TxPacketCopyUpperWatermark", 0);
  };
  OsLink l(o);
  if (!Up(l)) {
    state.SkipWithError("the OS connection did not come up");
    return;
  }
  e2e::DataFrameSpec d;
  d.sa = l.stack.own();
  d.qos = true;
  d.payload = e2e::Ipv4Payload({10, 0, 0, 1}, bytes > 28 ? bytes - 28 : 0);
  SendSpec spec;
  spec.frame = e2e::DataFrame(d);
  spec.lists = 8;
  const HtxService* htx = htxOf(scGetService(l.stack.upper()->services, 7));
  auto drain = [&](uint64_t target) {
    while (l.stack.host().sends_completed() < target || htx->internalPackets != 0 || htx->dataInFlight != 0) {
      sched::AdvanceUs(50);
      sched::RunPending();
    }
  };
  for (unsigned round = 0; round < 2 * kWarmUpLists / spec.lists; round++) {
    const uint64_t target = l.stack.host().sends_completed() + spec.lists;
    l.stack.host().Send(spec);
    drain(target);
  }
  bench::DriverMeter meter(l.stack.host().device());
  meter.HostApart();
  uint64_t items = 0;
  for (auto _ : state) {
    const uint64_t target = l.stack.host().sends_completed() + spec.lists;
    meter.Start();
    l.stack.host().Send(spec);
    drain(target);
    meter.Stop();
    items += spec.lists;
  }
  meter.Report(state, items, "send to completion per MSDU over an OS connection");
}
BENCHMARK(BM_OsSendToCompletion)->ArgName("bytes")->Arg(64)->Arg(1500)->Unit(benchmark::kMicrosecond);

void BM_OsDeviceToNdis(benchmark::State& state) {
  e2e::StackOptions o = Quiet();
  o.keep_records = false;
  OsLink l(o);
  if (!Up(l)) {
    state.SkipWithError("the OS connection did not come up");
    return;
  }
  l.stack.host().SetReturnPolicy(ReturnPolicy::Inside);
  const size_t bytes = static_cast<size_t>(state.range(0));
  const int64_t perInterrupt = state.range(1);
  sim::air::ApFrames ap(l.stack.medium(), AssociatedStack::kBssid, AssociatedStack::kChannel);
  const std::vector<uint8_t> body = sim::air::ApFrames::Llc(0x0800, std::vector<uint8_t>(bytes - 32, 0x5A));
  sim::device::SimAdapter& device = l.stack.host().device();
  bench::DriverMeter meter(device);
  const ULONG before = mibOrdTblGet(l.stack.upper()->mib->ordTable, MIB_RX_FRAMES_INDICATED);
  uint64_t items = 0;
  for (auto _ : state) {
    device.HoldInterrupts(true);
    l.stack.receiver().Burst([&] {
      for (int64_t i = 0; i < perInterrupt; i++) ap.Data(l.stack.own(), {0x00, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e}, body);
    });
    meter.Start();
    device.HoldInterrupts(false);
    sched::RunPending();
    meter.Stop();
    items += static_cast<uint64_t>(perInterrupt);
  }
  // The clock does not move: no beacon comes between the frames.
  if (mibOrdTblGet(l.stack.upper()->mib->ordTable, MIB_RX_FRAMES_INDICATED) - before != items)
    state.SkipWithError("a frame was not indicated");
  meter.Report(state, items, "device to NDIS indication per MPDU over an OS connection");
}
BENCHMARK(BM_OsDeviceToNdis)->ArgNames({"bytes", "per_irq"})->Args({64, 1})->Args({64, 16})->Args({1500, 1})->Args({1500, 16});

}  // namespace

BENCHMARK_MAIN();
