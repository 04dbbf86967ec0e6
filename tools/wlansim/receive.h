// The receive scenario of the host tool.
#pragma once

#include <string>

#include "sim/device/family.h"

// Builds the lower MAC on a simulated adapter of the family, takes it as associated with
// a simulated access point, lets the AP send data frames (one of them retransmitted) and
// prints what reached the upper MAC and what was dropped. 0, or 1 on failure.
int RunReceiveScenario(sim::device::Family family, const std::string& capture = "");
