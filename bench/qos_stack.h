// The whole stack of the scenario helper for the QoS benchmarks: the virtual clock run in
// 100 us steps, and the stack associated with its AP in the WMM dialect (TGe bits 0x17).
#pragma once

#include "platform/sched/sched.h"
#include "sim/air/sim_ap.h"
#include "tests/e2e/assoc_fixture.h"

namespace bench_qos {

inline void RunMs(unsigned ms) {
  for (unsigned i = 0; i < ms * 10; i++) {
    sched::AdvanceUs(100);
    sched::RunPending();
  }
}

// No records kept; the TGe bits 0x17 in the registry.
inline e2e::StackOptions WmmOptions() {
  e2e::StackOptions o;
  o.keep_records = false;
  o.registry = [](platform::ndis::ConfigStore& r) { r.SetInt("TGeEnableBits", 0x17); };
  return o;
}

// Turns the AP to the WMM dialect (admission control on AC_VO when voiceAcm), restarts and
// associates stack, then runs 250 ms. Returns null, or why the benchmark is skipped.
inline const char* AssociateWmm(e2e::AssociatedStack& stack, bool voiceAcm = false) {
  if (!stack.ok()) return "the stack did not start";
  stack.ap().UpdateConfig([voiceAcm](sim::air::ApConfig& a) {
    a.wmm = false;
    a.qos.dialect = sim::air::ApQosDialect::kWmm;
    if (voiceAcm) a.qos.ac[3].acm = true;
  });
  if (stack.host().Restart() != NDIS_STATUS_SUCCESS || stack.Associate() != NDIS_STATUS_SUCCESS)
    return "association failed";
  RunMs(250);
  return nullptr;
}

}  // namespace bench_qos
