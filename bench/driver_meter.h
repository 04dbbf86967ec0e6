// The figures of a benchmark that drives the simulated adapter, per item: the driver's
// CPU time (the time of the measured spans, on the model's clock, less the time the model
// spent inside its own entry points; run pinned to one core), the model's time, the register reads and writes,
// interrupts and DMA bytes the model counted, and the pool allocations.
//
//   DriverMeter meter(device);
//   for (auto _ : state) { <set-up>; meter.Start(); <measured work>; meter.Stop(); }
//   meter.Report(state, items, "what the figure covers");
//
// Start and Stop go around each measured span, or once around the whole loop; what lies
// outside the spans (set-up, the model's filling of buffers) is in no figure.
//
// The time spent in the platform (the virtual clock's dispatch of DPCs, timers, work items
// and device events; the kernel and NDIS stand-ins' timer, work-item, interrupt-delivery,
// bus-address and object-tracking services; the driver routines they call excluded) is
// reported as platform_ns and taken out of driver_ns; so is, with HostApart(), the time
// spent in the NDIS host's own code (sends and completions, list, MDL and scatter-gather
// services; miniport handlers it calls excluded), reported as host_ns. The model's entries
// count in neither: they are model_ns.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>

#include "platform/kernel/kernel.h"
#include "platform/ndis/host_meter.h"
#include "platform/sched/meter.h"
#include "sim/device/sim_adapter.h"

namespace bench {

class DriverMeter {
 public:
  // Reads the model once, so that its clock calibration is not in the first span.
  explicit DriverMeter(sim::device::SimAdapter& device) : device_(&device) { device_->meter(); }

  // Between spans, moves the meter to another adapter (a bench that builds its scene anew
  // for each item): the figures so far stay, later spans read that adapter's model.
  void Use(sim::device::SimAdapter& device) {
    device_ = &device;
    device_->meter();
  }

  void HostApart() { host_apart_ = true; }

  void Start() {
    host_start_ = platform::ndis::HostTicks();
    platform_start_ = sched::meter::PlatformTicks();
    start_ = device_->meter();
    pool_start_ = platform::PoolAllocationCount();
    tick_start_ = sim::device::ModelTick();
  }
  void Stop() {
    const uint64_t ticks = sim::device::ModelTick() - tick_start_;
    const uint64_t pool = platform::PoolAllocationCount();
    const sim::device::SimAdapter::Meter m = device_->meter();
    host_ticks_ += platform::ndis::HostTicks() - host_start_;
    platform_ticks_ += sched::meter::PlatformTicks() - platform_start_;
    ticks_ += ticks;
    pool_ += pool - pool_start_;
    model_ns_ += m.model_ns - start_.model_ns;
    reads_ += m.register_reads - start_.register_reads;
    writes_ += m.register_writes - start_.register_writes;
    interrupts_ += m.interrupts - start_.interrupts;
    dma_ += m.dma_bytes - start_.dma_bytes;
    entries_ += m.entries - start_.entries;
  }

  // Counters per item; `label` names what the driver figure covers.
  void Report(benchmark::State& state, uint64_t items, const char* label) {
    if (items == 0) return;
    const double n = static_cast<double>(items);
    const uint64_t span_ns = sim::device::ModelTicksToNs(ticks_);
    const uint64_t host_ns = host_apart_ ? sim::device::ModelTicksToNs(host_ticks_) : 0;
    const uint64_t platform_ns = sim::device::ModelTicksToNs(platform_ticks_);
    const uint64_t apart = model_ns_ + host_ns + platform_ns;
    const double driver = span_ns > apart ? static_cast<double>(span_ns - apart) : 0.0;
    state.counters["driver_ns"] = driver / n;
    state.counters["model_ns"] = static_cast<double>(model_ns_) / n;
    if (host_apart_) state.counters["host_ns"] = static_cast<double>(host_ns) / n;
    state.counters["platform_ns"] = static_cast<double>(platform_ns) / n;
    state.counters["reg_rd"] = static_cast<double>(reads_) / n;
    state.counters["reg_wr"] = static_cast<double>(writes_) / n;
    state.counters["irq"] = static_cast<double>(interrupts_) / n;
    state.counters["dma_B"] = static_cast<double>(dma_) / n;
    state.counters["model_entries"] = static_cast<double>(entries_) / n;
    state.counters["pool_allocs"] = static_cast<double>(pool_) / n;
    state.SetItemsProcessed(static_cast<int64_t>(items));
    state.SetLabel(label);
  }

 private:
  sim::device::SimAdapter* device_;
  sim::device::SimAdapter::Meter start_{};
  bool host_apart_ = false;
  uint64_t pool_start_ = 0, tick_start_ = 0, host_start_ = 0, platform_start_ = 0;
  uint64_t ticks_ = 0, model_ns_ = 0, pool_ = 0, host_ticks_ = 0, platform_ticks_ = 0;
  uint64_t reads_ = 0, writes_ = 0, interrupts_ = 0, dma_ = 0, entries_ = 0;
};

}  // namespace bench
