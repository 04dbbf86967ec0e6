// The whole send road with 1, 2, 4 or 8 senders, each on its own thread, on the threaded
// scheduler (DPCs, timers and work items on its workers): NBL send to completion per MSDU
// through wlanmp6, the lower MAC and the hardware layer to the simulated air and the access
// point's acknowledgement, and back to NDIS. Associated by the test-only fixture; copy mode
// off (every list held until the air answers), 64-byte MSDUs, each sender an array of 8
// lists at a time.
//
// Figures per MSDU: the CPU time of every thread of the process over the span (cpu_ns:
// senders, workers and the thread that moves the clock); the time charged to the model, the
// NDIS host and the platform, on whichever thread spent it, as the single-threaded benches
// take them apart (apart_ns); the driver's CPU, the first less the second (driver_cpu_ns);
// the wall time (wall_ns) and the MSDUs per second, so that the scaling with senders shows;
// and the CPU of the senders' own threads over their sends (sender_cpu_ns, each thread's
// clock): the binding's send entry, the upper and lower MAC's send road run inline under
// it, and the host's send, without the waits that the owners' wall time counts.
// The owners' time is wall time inside their scopes: a sender that waits for the host's
// own locks inside a send, or a thread taken off its processor inside a scope, counts that
// wait to the scope's owner without spending CPU, so with several senders apart_ns can
// exceed cpu_ns and driver_cpu_ns falls to 0: the wall time and the throughput are then
// the figures to compare.
#include <benchmark/benchmark.h>

#include <ctime>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "platform/ndis/host_meter.h"
#include "platform/sched/meter.h"
#include "platform/sched/sched.h"
#include "sim/device/sim_adapter.h"
#include "tests/e2e/assoc_fixture.h"
#include "win_driver/upper_mac/core/hmac_adl.h"
#include "win_driver/upper_mac/core/htx_internal.h"

namespace {

using platform::ndis::host::SendSpec;

constexpr unsigned kListsPerArray = 8;
constexpr unsigned kArraysPerSender = 8;  // per iteration
// More than the host keeps of completed lists to recognise a second completion (512).
constexpr unsigned kWarmUpLists = 640;

uint64_t ProcessCpuNs() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<uint64_t>(t.tv_sec) * 1'000'000'000ull + static_cast<uint64_t>(t.tv_nsec);
}

// Sender threads that wait for a round, each send their arrays, and wait again.
class Senders {
 public:
  Senders(e2e::AssociatedStack& stack, const SendSpec& spec, unsigned count) : stack_(stack), spec_(spec) {
    for (unsigned i = 0; i < count; i++) threads_.emplace_back([this] { Run(); });
  }
  ~Senders() {
    stop_ = true;
    round_.fetch_add(1);
    round_.notify_all();
    for (auto& t : threads_) t.join();
  }
  // Starts a round of `arrays` arrays per sender.
  void Start(unsigned arrays) {
    arrays_ = arrays;
    finished_.store(0);
    round_.fetch_add(1);
    round_.notify_all();
  }
  bool Finished() const { return finished_.load() == threads_.size(); }
  // The senders' thread CPU over their sends since the last call.
  uint64_t TakeCpuNs() { return cpuNs_.exchange(0); }

 private:
  void Run() {
    uint64_t seen = 0;
    for (;;) {
      round_.wait(seen);
      seen = round_.load();
      if (stop_) return;
      const uint64_t cpu0 = sched::meter::ThreadCpuNs();
      for (unsigned i = 0; i < arrays_; i++) stack_.host().Send(spec_);
      cpuNs_.fetch_add(sched::meter::ThreadCpuNs() - cpu0);
      finished_.fetch_add(1);
    }
  }
  e2e::AssociatedStack& stack_;
  const SendSpec spec_;
  std::vector<std::thread> threads_;
  std::atomic<uint64_t> round_{0};
  std::atomic<unsigned> finished_{0};
  std::atomic<uint64_t> cpuNs_{0};
  std::atomic<bool> stop_{false};
  unsigned arrays_ = 0;
};

// One round: the senders' arrays handed to the host while the clock moves, then the clock
// moved until every list completed and the air has every frame.
void Round(e2e::AssociatedStack& stack, const HtxService& htx, Senders& senders, unsigned arrays, uint64_t target) {
  senders.Start(arrays);
  while (!senders.Finished() || stack.host().sends_completed() < target || htx.internalPackets != 0 ||
         htx.dataInFlight != 0) {
    sched::AdvanceUs(50);
    sched::RunPending();
  }
}

void ThreadedSenders(benchmark::State& state) {
  const unsigned count = static_cast<unsigned>(state.range(0));
  e2e::StackOptions o;
  o.threaded = true;
  o.check_for_hang = false;
  o.keep_records = false;
  o.registry = [](platform::ndis::ConfigStore& r) {
    r.SetInt("TxPacketCopyLowerWatermark", 0);
    r.SetInt("TxPacketCopyUpperWatermark", 0);
  };
  e2e::AssociatedStack stack(o);
  if (!stack.ok() || stack.host().Restart() != NDIS_STATUS_SUCCESS || stack.Associate() != NDIS_STATUS_SUCCESS) {
    state.SkipWithError("the stack did not associate");
    return;
  }
  e2e::DataFrameSpec d;
  d.sa = stack.own();
  d.qos = true;
  d.payload = e2e::Ipv4Payload({10, 0, 0, 1}, 36);  // MSDU = LLC + IP, 64 bytes
  SendSpec spec;
  spec.frame = e2e::DataFrame(d);
  spec.lists = kListsPerArray;
  const HtxService* htx = htxOf(scGetService(stack.upper()->services, 7));
  // Outside the spans, as in the single-threaded bench: two beacon intervals, then sends
  // until the host keeps its full history of completed lists and the pools hold what a
  // steady stream needs.
  for (unsigned ms = 0; ms < 250; ms++) {
    sched::AdvanceUs(1000);
    sched::RunPending();
  }
  Senders senders(stack, spec, count);
  const uint64_t perRound = uint64_t{count} * kArraysPerSender * kListsPerArray;
  for (uint64_t sent = 0; sent < 2 * kWarmUpLists; sent += perRound)
    Round(stack, *htx, senders, kArraysPerSender, stack.host().sends_completed() + perRound);

  sim::device::SimAdapter& device = stack.host().device();
  device.meter();  // the model's clock calibration outside the spans
  uint64_t items = 0, cpuNs = 0, wallTicks = 0, apartTicks = 0, modelNs = 0, senderNs = 0;
  senders.TakeCpuNs();
  for (auto _ : state) {
    const uint64_t target = stack.host().sends_completed() + perRound;
    const uint64_t model0 = device.meter().model_ns;
    const uint64_t apart0 = platform::ndis::HostTicks() + sched::meter::PlatformTicks();
    const uint64_t cpu0 = ProcessCpuNs();
    const uint64_t wall0 = sim::device::ModelTick();
    Round(stack, *htx, senders, kArraysPerSender, target);
    wallTicks += sim::device::ModelTick() - wall0;
    cpuNs += ProcessCpuNs() - cpu0;
    apartTicks += platform::ndis::HostTicks() + sched::meter::PlatformTicks() - apart0;
    modelNs += device.meter().model_ns - model0;
    items += perRound;
  }
  senderNs = senders.TakeCpuNs();  // every round has finished: their sends are all counted
  if (!items) return;
  const double n = static_cast<double>(items);
  const double apart = static_cast<double>(sim::device::ModelTicksToNs(apartTicks) + modelNs);
  state.counters["driver_cpu_ns"] = std::max(0.0, static_cast<double>(cpuNs) - apart) / n;
  state.counters["cpu_ns"] = static_cast<double>(cpuNs) / n;
  state.counters["apart_ns"] = apart / n;
  state.counters["sender_cpu_ns"] = static_cast<double>(senderNs) / n;
  state.counters["wall_ns"] = static_cast<double>(sim::device::ModelTicksToNs(wallTicks)) / n;
  state.counters["msdus_per_s"] = n * 1e9 / static_cast<double>(sim::device::ModelTicksToNs(wallTicks));
  state.SetItemsProcessed(static_cast<int64_t>(items));
  state.SetLabel("send to completion per MSDU, senders on their own threads");
}

double Fastest(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

BENCHMARK(ThreadedSenders)
    ->ArgName("senders")
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Arg(8)
    ->ComputeStatistics("min", Fastest)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
