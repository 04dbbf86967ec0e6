// A peer's ADDBA request from the air to its answer, per request, through the whole stack
// associated by the test fixture with an HT WMM AP: the AP airs the request (TID 0-7 in
// turn) and the microcode's receive model writes it into the ring with the interrupt held
// (outside the span); the span is the interrupt, the DPC, the management-frame and QoS
// services, the receive service's agreement (MMAC_CMD_ADDBA_REQUEST and its station
// command) and the ADDBA response sent down to the device. The model's entries and the
// platform's dispatch are reported apart (bench/driver_meter.h). Between requests the AP
// ends the session with a DELBA, outside the span, so that each request finds the TID free.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "bench/driver_meter.h"
#include "bench/qos_stack.h"
#include "platform/sched/sched.h"
#include "sim/air/sim_ap.h"
#include "sim/ucode/rx_model.h"
#include "tests/e2e/assoc_fixture.h"

namespace {

using bench_qos::RunMs;

// The driver's span: the held interrupt taken and its DPC run. Kept out of line so that a
// profiler can collect this span alone (callgrind --toggle-collect).
__attribute__((noinline)) void RequestToAnswerSpan(sim::device::SimAdapter& device) {
  device.HoldInterrupts(false);
  sched::RunPending();
}

void BM_AddbaRequestToAnswer(benchmark::State& state) {
  e2e::AssociatedStack stack(bench_qos::WmmOptions());
  if (const char* why = bench_qos::AssociateWmm(stack)) {
    state.SkipWithError(why);
    return;
  }
  sim::air::ServingAp& ap = stack.ap();
  const sim::air::Mac own = stack.own();
  sim::device::SimAdapter& device = stack.host().device();
  bench::DriverMeter meter(device);
  uint8_t tid = 0;
  uint64_t answered = 0;
  auto request = [&] {
    sim::air::ApAddbaRequest r;
    r.tid = tid;
    r.bufferSize = 32;
    r.startingSequence = 0;
    device.HoldInterrupts(true);
    ap.SendAddbaRequest(own, r);
  };
  auto end = [&] {
    RunMs(1);
    const auto session = ap.Session(own, tid, true);
    if (session && session->established) answered++;
    ap.SendDelba(own, tid, true, 1);
    RunMs(1);
    tid = static_cast<uint8_t>((tid + 1) & 7);
  };
  // The first requests fill the lookaside lists the steady road draws on.
  for (int i = 0; i < 8; i++) {
    request();
    RequestToAnswerSpan(device);
    end();
  }
  answered = 0;
  for (auto _ : state) {
    request();
    meter.Start();
    RequestToAnswerSpan(device);
    meter.Stop();
    end();
  }
  if (answered != static_cast<uint64_t>(state.iterations())) state.SkipWithError("a request was not accepted");
  meter.Report(state, state.iterations(), "ADDBA request on the air to its response sent, per request");
}
BENCHMARK(BM_AddbaRequestToAnswer);

}  // namespace

BENCHMARK_MAIN();
