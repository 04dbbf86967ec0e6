// The connect scenario of the host tool.
#pragma once

#include <string>

#include "sim/device/family.h"

// Builds the lower MAC on a simulated adapter of the family and runs the connect
// scenario for a simulated access point, printing each step; with a burst, that many data
// MSDUs go to the AP once associated (their capture to `capture` when given). 0, or 1 on
// failure.
int RunConnectScenario(sim::device::Family family, int burst = 0, const std::string& capture = "");
