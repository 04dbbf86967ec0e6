// The connect scenario of the host tool.
#pragma once

#include "sim/device/family.h"

// Builds the lower MAC on a simulated adapter of the family and runs the connect
// scenario for a simulated access point, printing each step. 0, or 1 on failure.
// With `send`, after the post-join it sends data MSDUs (A-MSDU on when `amsdu`) to the
// access point over the simulated air and prints what completed and what the AP received.
int RunConnectScenario(sim::device::Family family, bool send = false, bool amsdu = false);
