// NBL send to completion per MSDU through the whole stack: the host's lists through
// wlanmp6's upper transmit service, the lower MAC and the hardware layer to the simulated
// air and the access point's acknowledgement, and back to NDIS. Associated by the
// test-only fixture. Driver CPU per MSDU with the model's time and the NDIS host's own time
// (its sends and completions, list, MDL and scatter-gather services) apart, each reported
// as its own counter; the kernel and scheduler stand-ins stay in driver_ns. Pool
// allocations per MSDU are counted. Copy mode off (watermarks 0/0, every list held) and on
// (all ones, every list copied and completed at once) separately; 64- and 1,500-byte
// MSDUs; 1, 4 or 8 senders each with an array of 8 lists in flight at once; and with QoS on
// (a WMM AP: each MSDU classified, voice).
#include <benchmark/benchmark.h>

#include "bench/driver_meter.h"
#include "platform/sched/sched.h"
#include "tests/e2e/assoc_fixture.h"
#include "win_driver/upper_mac/core/hmac_adl.h"
#include "win_driver/upper_mac/core/htx_internal.h"

namespace {

using platform::ndis::host::SendSpec;

// More than the host keeps of completed lists to recognise a second completion (512).
constexpr unsigned kWarmUpLists = 640;

// The measured span: each sender's array handed to the host, then the clock moved until
// every list completed and the air has every frame (a copy completes before it is sent).
inline void SendAndDrain(e2e::AssociatedStack& stack, const HtxService& htx, const SendSpec& spec, unsigned senders,
                         uint64_t target) {
  for (unsigned s = 0; s < senders; s++) stack.host().Send(spec);
  while (stack.host().sends_completed() < target || htx.internalPackets != 0 || htx.dataInFlight != 0) {
    sched::AdvanceUs(50);
    sched::RunPending();
  }
}

// The same span, kept out of line and used only inside the measured spans, so that a
// profiler can collect them alone (callgrind --toggle-collect=*MeasuredSpan*).
__attribute__((noinline)) void MeasuredSpan(e2e::AssociatedStack& stack, const HtxService& htx, const SendSpec& spec,
                                            unsigned senders, uint64_t target) {
  SendAndDrain(stack, htx, spec, senders, target);
}

void SendToCompletion(benchmark::State& state) {
  const size_t bytes = static_cast<size_t>(state.range(0));
  const unsigned senders = static_cast<unsigned>(state.range(1));
  const bool copy = state.range(2) != 0;
  const bool qos = state.range(3) != 0;
  e2e::StackOptions o;
  o.check_for_hang = false;
  o.keep_records = false;
  o.registry = [copy](platform::ndis::ConfigStore& r) {
    r.SetInt("TxPacketCopyLowerWatermark", copy ? 0xFFFFFFFF : 0);
    r.SetInt("TxPacketCopyUpperWatermark", copy ? 0xFFFFFFFF : 0);
  };
  e2e::AssociatedStack stack(o);
  // QoS on: a WMM AP, so that every MSDU passes the QoS classification (its WMM information
  // 6, voice) and leaves as a QoS data frame of its TID.
  if (stack.ok() && qos)
    stack.ap().UpdateConfig([](sim::air::ApConfig& c) {
      c.wmm = false;
      c.qos.dialect = sim::air::ApQosDialect::kWmm;
    });
  if (!stack.ok() || stack.host().Restart() != NDIS_STATUS_SUCCESS || stack.Associate() != NDIS_STATUS_SUCCESS) {
    state.SkipWithError("the stack did not associate");
    return;
  }
  e2e::DataFrameSpec d;
  d.sa = stack.own();
  d.qos = true;
  d.payload = e2e::Ipv4Payload({10, 0, 0, 1}, bytes > 28 ? bytes - 28 : 0);  // MSDU = LLC + IP
  SendSpec spec;
  spec.frame = e2e::DataFrame(d);
  spec.lists = 8;
  if (qos) spec.wmm = 6;
  const HtxService* htx = htxOf(scGetService(stack.upper()->services, 7));
  // Outside the spans: two beacon intervals, so that the first beacon after the fixture's
  // association (whose elements complete the active BSS record: element lists, the lower
  // MAC's rates, a status indication) is not in a span; then sends until the host keeps
  // its full history of completed lists and the pools and lookaside lists hold what a
  // steady stream needs. The figures are per MSDU of that stream, not of a stack's first
  // sends.
  for (unsigned ms = 0; ms < 250; ms++) {
    sched::AdvanceUs(1000);
    sched::RunPending();
  }
  for (unsigned round = 0; round < 2 * kWarmUpLists / spec.lists; round++) {
    const uint64_t target = stack.host().sends_completed() + uint64_t{senders} * spec.lists;
    SendAndDrain(stack, *htx, spec, senders, target);
  }
  bench::DriverMeter meter(stack.host().device());
  meter.HostApart();
  uint64_t items = 0;
  for (auto _ : state) {
    const uint64_t target = stack.host().sends_completed() + uint64_t{senders} * spec.lists;
    meter.Start();
    MeasuredSpan(stack, *htx, spec, senders, target);
    meter.Stop();
    items += uint64_t{senders} * spec.lists;
  }
  meter.Report(state, items,
               qos    ? "send to completion per MSDU, QoS on (WMM, voice)"
               : copy ? "send to completion per MSDU, copy mode on"
                      : "send to completion per MSDU");
}

BENCHMARK(SendToCompletion)
    ->ArgNames({"bytes", "senders", "copy", "qos"})
    ->ArgsProduct({{64, 1500}, {1, 4, 8}, {0, 1}, {0}})
    ->Args({64, 1, 0, 1})
    ->Args({1500, 1, 0, 1})
    ->Args({64, 8, 0, 1})
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
