// The QoS service of the scenario helper's associated stack, for the QoS fuzz targets
// (linked with e2e_assoc_fixture).
#pragma once

#include "fuzz/hosted_fuzz.h"
#include "win_driver/upper_mac/qos/hqos_internal.h"

namespace fuzz {

// A sender other than the AP.
inline constexpr sim::air::Mac kStranger = {0x02, 0x00, 0x00, 0x00, 0x00, 0x66};

// The associated stack's QoS service, its status log forgotten for a new input; traps
// when the upper MAC has no QoS service.
inline QosService* QosForInput() {
  e2e::AssociatedStack& st = AssociatedStackOnce();
  st.host().ForgetStatusLog();
  QosService* q = qosOf(scGetService(st.upper()->services, kQosServiceId));
  if (!q) __builtin_trap();
  return q;
}

}  // namespace fuzz
