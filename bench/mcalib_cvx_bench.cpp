// The calibrations' driver CPU. Calvex scripts, and the Ostrel-radio scripts of a Calvex C
// adapter: per command round trip (the scripts, the engine and the command functions from
// a reply to the next command handed over) and per calibration, each with its command
// count; the whole Ostrel pass; and resume passes that only re-send the stored results.
// Brisel: per answered command of each host-side calibration, and per start-up pass of all
// four with its command count. Tolvar likewise, its seven host-side calibrations with
// "CalibrationActive" 0x1175 (slot 1 has no Tolvar operation). The model's time is apart
// (DriverMeter).
#include <benchmark/benchmark.h>

#include <array>
#include <cstring>
#include <vector>

#include "bench/driver_meter.h"
#include "sim/device/eeprom_image.h"
// The fixture reads the MAC address ordinal and the RXON record.
#include "win_driver/hardware/mhiff_generic.h"
#include "win_driver/lower_mac/core/msys.h"
#include "bench/lower_mac_fixture.h"
#include "win_driver/lower_mac/calibration_scripts/mcalib_scripts.h"

namespace {

NDIS_STATUS KeepReply(PVOID context, const TxReply* reply, PVOID*) {
  auto* slot = static_cast<CalibSlot*>(context);
  const ULONG length = reply->length < kCalibReplyCopyBytes ? reply->length : kCalibReplyCopyBytes;
  std::memcpy(slot->replyCopy, reply->packet, length);
  slot->reply = slot->replyCopy;
  slot->replyLength = length;
  return NDIS_STATUS_SUCCESS;
}

// One call of a slot's run function: for the engine, a reply read, the scripts' steps up to
// the next command, that command handed over; for a host-side calibration, a reply read,
// its step, the next commands handed over. Kept out of line for callgrind's span
// (scripts/bench_callgrind --span EngineSpan).
__attribute__((noinline)) ULONG EngineSpan(CalibSlot* slot, FlowContext* flow) { return slot->run(slot, flow); }

struct Scene {
  bench_lower::LowerMac mac;
  CalibService* service = nullptr;
  explicit Scene(bool ostrel = false)
      : mac(0, {}, ostrel ? sim::device::Family::CalvexC : sim::device::Family::CalvexB) {
    if (!mac.ok() || mcalibAlloc(&service, 60) != NDIS_STATUS_SUCCESS) return;
    FlowProcessor* fp = mac.fp();
    service->head.fp = fp;
    service->alon = fp->alon;
    service->mib = fp->mib;
    service->ordTable = fp->mib->ordTable;
    service->regIntTable = fp->mib->regIntTable;
    service->varLenTable = fp->mib->varLenTable;
    mcalibRegisterCalibrations(service, ostrel ? 0x3D : 0x39);
    for (ULONG n = 0; n < kCalibSlotCount; n++)
      if (service->slots[n]) service->slots[n]->completion = KeepReply;
  }
  ~Scene() {
    if (service) mcalibDestruct(&service->head);
  }
  uint64_t Commands() {
    const auto& m = mac.nic().microcode.commands().Calib();
    return m.MibAccesses().size() + m.RadioAccesses().size() + m.Tunes().size() + m.Configs().size() +
           m.StartsAndEnds().size() + m.Radio().Results().size();
  }
  // Runs slot n to its end, metering each entry of the engine; the entries it took.
  uint64_t RunSlot(ULONG n, bench::DriverMeter& meter) {
    SetCalibEngineCalibFunc(service, n);
    uint64_t entries = 0;
    for (;;) {
      FlowContext* flow = cfConstruct(mac.fp());
      meter.Start();
      const ULONG r = EngineSpan(service->slots[n], flow);
      meter.Stop();
      cfDestruct(flow);
      entries++;
      if (r != kCalibRunWaiting) return entries;
      for (int k = 0; k < 10 && service->engine->commandPending && !service->slots[n]->reply; k++) {
        sched::AdvanceUs(100);
        sched::RunPending();
      }
      sched::AdvanceUs(100);
      sched::RunPending();
    }
  }
};

void BM_CalvexCalibration(benchmark::State& state) {
  const ULONG slot = static_cast<ULONG>(state.range(0));
  uint64_t commands = 0, entries = 0;
  bench::DriverMeter* meter = nullptr;
  for (auto _ : state) {
    state.PauseTiming();
    Scene scene;
    if (!scene.service) {
      state.SkipWithError("no lower MAC");
      return;
    }
    if (!meter) meter = new bench::DriverMeter(scene.mac.device());
    meter->Use(scene.mac.device());
    if (slot == CALIB_SLOT_TX_IQ) {
      bench::DriverMeter unmetered(scene.mac.device());
      scene.RunSlot(CALIB_SLOT_LO_LEAKAGE, unmetered);
    }
    const uint64_t before = scene.Commands();
    state.ResumeTiming();
    entries += scene.RunSlot(slot, *meter);
    commands += scene.Commands() - before;
  }
  if (meter) meter->Report(state, commands, "per command round trip");
  state.counters["commands_per_calibration"] = static_cast<double>(commands) / state.iterations();
  state.counters["engine_entries_per_calibration"] = static_cast<double>(entries) / state.iterations();
  delete meter;
}
BENCHMARK(BM_CalvexCalibration)->Arg(0)->Arg(3)->Arg(4)->Arg(5)->ArgName("slot")->Iterations(3)->Unit(benchmark::kMicrosecond);

// A resume pass: every slot's results step alone.
void BM_CalvexResumePass(benchmark::State& state) {
  Scene scene;
  if (!scene.service) {
    state.SkipWithError("no lower MAC");
    return;
  }
  bench::DriverMeter unmetered(scene.mac.device());
  for (ULONG n : {0u, 3u, 4u, 5u}) scene.RunSlot(n, unmetered);
  bench::DriverMeter meter(scene.mac.device());
  uint64_t passes = 0;
  for (auto _ : state) {
    // The pass clears a slot's request when it finishes; these runs go round the pass.
    for (ULONG n = 0; n < kCalibSlotCount; n++) scene.service->requested[n] = 0;
    mcalibSetResumeSteps(scene.service, 0);
    for (ULONG n : {0u, 3u, 4u, 5u}) scene.RunSlot(n, meter);
    passes++;
  }
  meter.Report(state, passes, "per resume pass");
}
BENCHMARK(BM_CalvexResumePass)->Unit(benchmark::kMicrosecond);

// ---- Ostrel (Calvex C) ---------------------------------------------------------------
constexpr ULONG kOztSlots[] = {0, 2, 3, 4, 5};

void BM_OstrelCalibration(benchmark::State& state) {
  const ULONG slot = static_cast<ULONG>(state.range(0));
  uint64_t commands = 0, entries = 0;
  bench::DriverMeter* meter = nullptr;
  for (auto _ : state) {
    state.PauseTiming();
    Scene scene(true);
    if (!scene.service) {
      state.SkipWithError("no lower MAC");
      return;
    }
    if (!meter) meter = new bench::DriverMeter(scene.mac.device());
    meter->Use(scene.mac.device());
    if (slot == CALIB_SLOT_TX_IQ) {
      bench::DriverMeter unmetered(scene.mac.device());
      scene.RunSlot(CALIB_SLOT_LO_LEAKAGE, unmetered);
    }
    const uint64_t before = scene.Commands();
    state.ResumeTiming();
    entries += scene.RunSlot(slot, *meter);
    commands += scene.Commands() - before;
  }
  if (meter) meter->Report(state, commands, "per command round trip");
  state.counters["commands_per_calibration"] = static_cast<double>(commands) / state.iterations();
  state.counters["engine_entries_per_calibration"] = static_cast<double>(entries) / state.iterations();
  delete meter;
}
BENCHMARK(BM_OstrelCalibration)->Arg(0)->Arg(2)->Arg(3)->Arg(4)->Arg(5)->ArgName("slot")->Iterations(3)->Unit(benchmark::kMicrosecond);

// The whole start-up pass of the Ostrel radio's slots, per pass.
void BM_OstrelPass(benchmark::State& state) {
  uint64_t commands = 0, passes = 0;
  bench::DriverMeter* meter = nullptr;
  for (auto _ : state) {
    state.PauseTiming();
    Scene scene(true);
    if (!scene.service) {
      state.SkipWithError("no lower MAC");
      return;
    }
    if (!meter) meter = new bench::DriverMeter(scene.mac.device());
    meter->Use(scene.mac.device());
    const uint64_t before = scene.Commands();
    state.ResumeTiming();
    for (ULONG n : kOztSlots) scene.RunSlot(n, *meter);
    commands += scene.Commands() - before;
    passes++;
  }
  if (meter) meter->Report(state, passes, "per pass");
  state.counters["commands_per_pass"] = static_cast<double>(commands) / state.iterations();
  delete meter;
}
BENCHMARK(BM_OstrelPass)->Iterations(3)->Unit(benchmark::kMicrosecond);

void BM_OstrelResumePass(benchmark::State& state) {
  Scene scene(true);
  if (!scene.service) {
    state.SkipWithError("no lower MAC");
    return;
  }
  bench::DriverMeter unmetered(scene.mac.device());
  for (ULONG n : kOztSlots) scene.RunSlot(n, unmetered);
  bench::DriverMeter meter(scene.mac.device());
  uint64_t passes = 0;
  for (auto _ : state) {
    for (ULONG n = 0; n < kCalibSlotCount; n++) scene.service->requested[n] = 0;
    mcalibSetResumeSteps(scene.service, 0);
    for (ULONG n : kOztSlots) scene.RunSlot(n, meter);
    passes++;
  }
  meter.Report(state, passes, "per resume pass");
}
BENCHMARK(BM_OstrelResumePass)->Unit(benchmark::kMicrosecond);

// ---- Brisel -----------------------------------------------------------------------------
// Stands in for the service's reply event: keeps the reply and moves the step counter.
NDIS_STATUS KeepReplyAndStep(PVOID context, const TxReply* reply, PVOID* pair) {
  KeepReply(context, reply, pair);
  static_cast<CalibSlot*>(context)->step++;
  return NDIS_STATUS_SUCCESS;
}

// Tolvar's image carries a newer receive IQ block, so that its slot sends its table.
std::vector<uint16_t> TolvarEeprom() {
  sim::device::EepromFields f;
  f.tolvar_rx_iq_version = 5;
  std::array<uint8_t, 96> records{};
  for (size_t k = 0; k < records.size(); k++) records[k] = static_cast<uint8_t>(k * 7 + 0x70);
  f.tolvar_rx_iq_records = records;
  return sim::device::BuildEepromImage(sim::device::Family::Tolvar, f);
}

// The Brisel calibrations, or the Tolvar ones (their measurements counted as commands too).
struct BriselScene {
  const bool tolvar;
  bench_lower::LowerMac mac;
  CalibService* service = nullptr;
  explicit BriselScene(bool tolvarRadio = false)
      : tolvar(tolvarRadio),
        mac(0, tolvarRadio ? TolvarEeprom() : std::vector<uint16_t>{},
            tolvarRadio ? sim::device::Family::Tolvar : sim::device::Family::Brisel) {
    if (!mac.ok() || mcalibAlloc(&service, 60) != NDIS_STATUS_SUCCESS) return;
    FlowProcessor* fp = mac.fp();
    service->head.fp = fp;
    service->alon = fp->alon;
    service->mib = fp->mib;
    service->ordTable = fp->mib->ordTable;
    service->regIntTable = fp->mib->regIntTable;
    service->varLenTable = fp->mib->varLenTable;
    if (tolvar) {
      mac.nic().microcode.commands().Calib().Tolvar().Truth() = sim::ucode::TolvarTruth::Spread(2);
      mac.nic().microcode.commands().Calib().Tolvar().Truth().voltage = 4;
    }
    mcalibRegisterCalibrations(service, tolvar ? 0x1175 : 0x35);
    for (ULONG n = 0; n < kCalibSlotCount; n++)
      if (service->slots[n]) service->slots[n]->completion = KeepReplyAndStep;
  }
  ~BriselScene() {
    if (service) mcalibDestruct(&service->head);
  }
  uint64_t Commands() {
    const auto& m = mac.nic().microcode.commands().Calib();
    return m.MibAccesses().size() + m.RadioAccesses().size() + m.Tunes().size() + m.Radio().Results().size() +
           (tolvar ? m.Configs().size() + m.StartsAndEnds().size() : 0);
  }
  // Runs slot n to its end, metering each call; the calls it took (one per answered command).
  uint64_t RunSlot(ULONG n, bench::DriverMeter& meter) {
    SetCalibEngineCalibFunc(service, n);
    uint64_t calls = 0;
    for (;;) {
      FlowContext* flow = cfConstruct(mac.fp());
      meter.Start();
      const ULONG r = EngineSpan(service->slots[n], flow);
      meter.Stop();
      cfDestruct(flow);
      calls++;
      if (r != kCalibRunWaiting) return calls;
      sched::AdvanceUs(100);
      sched::RunPending();
    }
  }
};

void BM_BriselCalibration(benchmark::State& state) {
  const ULONG slot = static_cast<ULONG>(state.range(0));
  uint64_t commands = 0, calls = 0;
  bench::DriverMeter* meter = nullptr;
  for (auto _ : state) {
    state.PauseTiming();
    BriselScene scene;
    if (!scene.service) {
      state.SkipWithError("no lower MAC");
      return;
    }
    if (!meter) meter = new bench::DriverMeter(scene.mac.device());
    meter->Use(scene.mac.device());
    const uint64_t before = scene.Commands();
    state.ResumeTiming();
    calls += scene.RunSlot(slot, *meter);
    commands += scene.Commands() - before;
  }
  if (meter) meter->Report(state, calls, "per answered command");
  state.counters["commands_per_calibration"] = static_cast<double>(commands) / state.iterations();
  state.counters["answered_per_calibration"] = static_cast<double>(calls) / state.iterations();
  delete meter;
}
BENCHMARK(BM_BriselCalibration)->Arg(0)->Arg(2)->Arg(4)->Arg(5)->ArgName("slot")->Iterations(5)->Unit(benchmark::kMicrosecond);

// The start-up pass of the four calibrations.
void BM_BriselPass(benchmark::State& state) {
  uint64_t commands = 0, passes = 0;
  bench::DriverMeter* meter = nullptr;
  for (auto _ : state) {
    state.PauseTiming();
    BriselScene scene;
    if (!scene.service) {
      state.SkipWithError("no lower MAC");
      return;
    }
    if (!meter) meter = new bench::DriverMeter(scene.mac.device());
    meter->Use(scene.mac.device());
    const uint64_t before = scene.Commands();
    state.ResumeTiming();
    for (ULONG n : {0u, 2u, 4u, 5u}) scene.RunSlot(n, *meter);
    commands += scene.Commands() - before;
    passes++;
  }
  if (meter) meter->Report(state, passes, "per pass");
  state.counters["commands_per_pass"] = static_cast<double>(commands) / state.iterations();
  delete meter;
}
BENCHMARK(BM_BriselPass)->Iterations(5)->Unit(benchmark::kMicrosecond);

// ---- Tolvar -----------------------------------------------------------------------------
constexpr ULONG kTolvarSlots[] = {0, 2, 4, 5, 6, 8, 12};

void BM_TolvarCalibration(benchmark::State& state) {
  const ULONG slot = static_cast<ULONG>(state.range(0));
  uint64_t commands = 0, calls = 0;
  bench::DriverMeter* meter = nullptr;
  for (auto _ : state) {
    state.PauseTiming();
    BriselScene scene(true);
    if (!scene.service) {
      state.SkipWithError("no lower MAC");
      return;
    }
    if (!meter) meter = new bench::DriverMeter(scene.mac.device());
    meter->Use(scene.mac.device());
    const uint64_t before = scene.Commands();
    state.ResumeTiming();
    calls += scene.RunSlot(slot, *meter);
    commands += scene.Commands() - before;
  }
  if (meter) meter->Report(state, calls, "per answered command");
  state.counters["commands_per_calibration"] = static_cast<double>(commands) / state.iterations();
  state.counters["answered_per_calibration"] = static_cast<double>(calls) / state.iterations();
  delete meter;
}
BENCHMARK(BM_TolvarCalibration)
    ->Arg(0)->Arg(2)->Arg(4)->Arg(5)->Arg(6)->Arg(8)->Arg(12)
    ->ArgName("slot")->Iterations(5)->Unit(benchmark::kMicrosecond);

// The start-up pass of the seven calibrations in slot order.
void BM_TolvarPass(benchmark::State& state) {
  uint64_t commands = 0, calls = 0, passes = 0;
  bench::DriverMeter* meter = nullptr;
  for (auto _ : state) {
    state.PauseTiming();
    BriselScene scene(true);
    if (!scene.service) {
      state.SkipWithError("no lower MAC");
      return;
    }
    if (!meter) meter = new bench::DriverMeter(scene.mac.device());
    meter->Use(scene.mac.device());
    const uint64_t before = scene.Commands();
    state.ResumeTiming();
    for (ULONG n : kTolvarSlots) calls += scene.RunSlot(n, *meter);
    commands += scene.Commands() - before;
    passes++;
  }
  if (meter) meter->Report(state, passes, "per pass");
  state.counters["commands_per_pass"] = static_cast<double>(commands) / state.iterations();
  state.counters["answered_per_pass"] = static_cast<double>(calls) / state.iterations();
  delete meter;
}
BENCHMARK(BM_TolvarPass)->Iterations(5)->Unit(benchmark::kMicrosecond);

}  // namespace
BENCHMARK_MAIN();
