// The roam decision on the simulated air: a station connected to AP1 (channel 6) whose level
// steps from -50 to -85 dBm a second after the link came up while AP2 of the same network is
// at -60 dBm on channel 11, with "RoamIdleTimeoutSec" 0 so that the tick that raises the RSSI
// trigger leads to the roam (the refresh scan, the selection, termination 11, the
// reassociation). Figures
// per roam, in virtual time: from that tick to the reassociation request on the air
// (tick_to_reassoc_us) and to ROAMING_COMPLETION (tick_to_completion_us); and the driver's
// CPU over the same span with the model's and the host's time apart (the harness's clock
// steps of 100 us are in it).
#include <benchmark/benchmark.h>

#include "bench/driver_meter.h"
#include "platform/sched/sched.h"
#include "tests/e2e/roam_scene.h"

namespace {

using e2e::roam::RoamScene;
using e2e::roam::SceneOptions;

void RoamDecision(benchmark::State& state) {
  uint64_t items = 0;
  double toReassocUs = 0, toCompletionUs = 0;
  std::unique_ptr<bench::DriverMeter> meter;
  for (auto _ : state) {
    state.PauseTiming();
    SceneOptions o;
    o.diagnostics = false;
    o.ap1 = sim::air::LevelPlan(-50).Step(1'000'000, -85);
    o.registry = [](platform::ndis::ConfigStore& c) { c.SetInt("RoamIdleTimeoutSec", 0); };
    RoamScene scene(o);
    if (!scene.ok() || scene.Connect() != NDIS_STATUS_SUCCESS) {
      state.SkipWithError("the station did not connect");
      return;
    }
    // Each iteration's scene has its own adapter, gone with the scene.
    if (!meter) {
      meter = std::make_unique<bench::DriverMeter>(scene.host().device());
      meter->HostApart();
    } else {
      meter->Use(scene.host().device());
    }
    scene.StartLevels();
    // Up to the tick that raises the trigger (the flags are read between 100 us steps).
    if (!e2e::AssociatedStack::RunUntil([&] { return (scene.TriggerFlags() & 0x20) != 0; }, 5000)) {
      state.SkipWithError("no trigger");
      return;
    }
    const sched::Ticks tick = sched::Now();
    const size_t mark = scene.Mark();
    state.ResumeTiming();
    meter->Start();
    sched::Ticks reassoc = 0;
    const bool done = e2e::AssociatedStack::RunUntil(
        [&] {
          if (!reassoc) {
            const auto heard = scene.ReassociationsAt(scene.ap2());
            if (!heard.empty()) reassoc = heard.front().time;
          }
          for (ULONG c : scene.Codes(mark))
            if (c == e2e::roam::kRoamDone) return true;
          return false;
        },
        5000);
    meter->Stop();
    state.PauseTiming();
    if (!done || !reassoc) {
      state.SkipWithError("the roam did not complete");
      return;
    }
    toReassocUs += static_cast<double>(reassoc - tick) / sched::kTicksPerUs;
    toCompletionUs += static_cast<double>(sched::Now() - tick) / sched::kTicksPerUs;
    items++;
    state.ResumeTiming();
  }
  if (!items || !meter) return;
  meter->Report(state, items, "trigger tick to ROAMING_COMPLETION on the air");
  state.counters["tick_to_reassoc_us"] = toReassocUs / static_cast<double>(items);
  state.counters["tick_to_completion_us"] = toCompletionUs / static_cast<double>(items);
}
BENCHMARK(RoamDecision)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
BENCHMARK_MAIN();
