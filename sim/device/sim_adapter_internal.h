// Shared by the files of the simulated adapter: the scope every entry of the model runs
// in, and small helpers.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/sched/meter.h"
#include "sim/device/registers.h"
#include "sim/device/sim_adapter.h"

namespace sim::device {

// Takes the model's lock; the outermost scope times the entry and, once the lock is
// released, makes the interrupt notifications it caused (the ISR comes back into the
// model, outside the timed span). The thread's owner is the model from the entry's first
// stamp to its last, so that host and platform meters leave the model's time out.
struct SimAdapter::Scope {
  SimAdapter& a;
  sched::meter::ModelEntry owner;
  explicit Scope(SimAdapter& adapter) : Scope(adapter, ModelTick()) {}
  Scope(SimAdapter& adapter, uint64_t t) : a(adapter), owner(t) {
    a.m_.lock();
    if (a.depth_++ == 0) a.entry_tick_ = t;
  }
  ~Scope() {
    bool notify = false, message = false;
    if (--a.depth_ == 0) {
      notify = a.want_notify_;
      message = a.want_message_;
      a.want_notify_ = a.want_message_ = false;
      a.entries_++;
      const uint64_t end = ModelTick();
      a.model_ticks_ += end - a.entry_tick_;
      a.m_.unlock();
      owner.Leave(end);
    } else {
      a.m_.unlock();
    }
    if (message) platform::ndis::SignalMessage(&a, 0);
    if (notify) platform::ndis::NotifyInterrupt(&a);
  }
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;
};

inline void Put32(uint8_t* b, uint32_t v) {
  for (int i = 0; i < 4; i++) b[i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace sim::device
