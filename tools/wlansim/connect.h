// The connect scenario of the host tool.
#pragma once

#include "sim/device/family.h"

// Builds the lower MAC on a simulated adapter of the family and runs the connect
// scenario for a simulated access point, printing each step. 0, or 1 on failure.
int RunConnectScenario(sim::device::Family family);
