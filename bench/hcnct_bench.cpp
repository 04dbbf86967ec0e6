// The connection manager: an attempt to the media-connect hand-off through the whole
// stack (virtual time from HMAC_EV_ATTEMPT_TO_CONNECT to the association success, the AP
// answering each request 1 ms after it took it, and driver CPU with the model's and the
// host's time apart), and the two per-packet hooks, the transmit header's addresses and
// the receive frame-class filter, called as the transmit and receive services call them,
// with pool allocations per call.
#include <benchmark/benchmark.h>

#include <vector>

#include "bench/driver_meter.h"
#include "platform/kernel/kernel.h"
#include "platform/sched/sched.h"
#include "tests/e2e/assoc_fixture.h"
#include "win_driver/framework/packet.h"
#include "win_driver/upper_mac/core/htx.h"
#include "win_driver/upper_mac/policy/hpolicy.h"
#include "win_driver/upper_mac/scan_connection/hcnct_internal.h"

namespace {

bool Up(e2e::AssociatedStack& stack) {
  return stack.ok() && stack.host().Restart() == NDIS_STATUS_SUCCESS && stack.Associate() == NDIS_STATUS_SUCCESS;
}

e2e::StackOptions Quiet() {
  e2e::StackOptions o;
  o.check_for_hang = false;
  o.keep_records = false;
  return o;
}

void AttemptToMediaConnect(benchmark::State& state) {
  e2e::AssociatedStack stack(Quiet());
  if (!Up(stack)) {
    state.SkipWithError("the stack did not associate");
    return;
  }
  bench::DriverMeter meter(stack.host().device());
  meter.HostApart();
  uint64_t items = 0, virtualUs = 0;
  for (auto _ : state) {
    TerminationRequest r{};
    r.reason = 7;
    r.key = e2e::AssociatedStack::Key();
    fpStartFlowWithEvent(stack.upper(), HMAC_EV_PREPARE_TERMINATE_CONNECTION, 0, &r, sizeof(r));
    LONG auth = 0, assoc = 0;
    if (!e2e::AssociatedStack::RunUntil(
            [&] {
              stack.States(&auth, &assoc);
              return auth == HCNCT_AUTH_IDLE && assoc == HCNCT_ASSOC_IDLE;
            },
            500)) {
      state.SkipWithError("the link did not end");
      return;
    }
    const sched::Ticks start = sched::Now();
    meter.Start();
    stack.Attempt();
    while (!stack.Associated()) {
      sched::AdvanceUs(50);
      sched::RunPending();
    }
    meter.Stop();
    virtualUs += static_cast<uint64_t>(sched::Now() - start) / sched::kTicksPerUs;
    items++;
  }
  meter.Report(state, items, "attempt to media connect");
  state.counters["virtual_ms"] = static_cast<double>(virtualUs) / 1000.0 / static_cast<double>(items);
}
BENCHMARK(AttemptToMediaConnect)->Unit(benchmark::kMillisecond)->Iterations(50);

// Per-packet hooks, called directly as the dispatcher calls them.
template <typename Call>
void PerPacket(benchmark::State& state, Call call, const char* label) {
  e2e::AssociatedStack stack(Quiet());
  if (!Up(stack)) {
    state.SkipWithError("the stack did not associate");
    return;
  }
  MacService* service = scGetService(stack.upper()->services, kHcnctServiceId);
  FlowContext* flow = cfConstruct(stack.upper());
  const uint64_t pool = platform::PoolAllocationCount();
  uint64_t items = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(call(service, flow));
    items++;
  }
  state.counters["pool_allocs"] = static_cast<double>(platform::PoolAllocationCount() - pool) / static_cast<double>(items);
  state.SetItemsProcessed(static_cast<int64_t>(items));
  state.SetLabel(label);
  cfDestruct(flow);
}

void TxHeaderHook(benchmark::State& state) {
  std::vector<UCHAR> header(kTxHeaderCopyBytes, 0);
  ULONG length = 24;
  UCHAR refused = 0;
  TxHeaderRecord record{};
  record.headerCopy = header.data();
  record.capacity = kTxHeaderCopyBytes;
  record.headerCopyLength = &length;
  record.destinationLow = 0x0C0B0A00;
  record.destinationHigh = 0x0E0D;
  record.refused = &refused;
  MacEvent event{HMAC_EV_TX_PACKET_HEADER, 0, &record, sizeof(record), nullptr};
  PerPacket(
      state,
      [&](MacService* s, FlowContext* f) {
        header[1] = 0x01;  // To-DS, as the operating system's native frame has it
        return hcnctHandleEvTxPacketHdr(s, f, &event);
      },
      "transmit header hook per packet");
}
BENCHMARK(TxHeaderHook);

void RxClassFilter(benchmark::State& state) {
  std::vector<UCHAR> frame(24, 0);
  frame[0] = 0x08;
  frame[1] = 0x02;
  RxPacketInfo info{};
  info.frame = frame.data();
  info.frameLength = static_cast<ULONG>(frame.size());
  MacEvent event{HMAC_EV_RX_CONNECT_PORT, 0, &info, sizeof(info), nullptr};
  PerPacket(
      state, [&](MacService* s, FlowContext* f) { return hcnctHandleEvRxCnctPort(s, f, &event); },
      "receive class filter per packet");
}
BENCHMARK(RxClassFilter);

}  // namespace

BENCHMARK_MAIN();
