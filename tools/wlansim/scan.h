// The scan scenario of the host tool.
#pragma once

#include "sim/device/family.h"

// Builds the lower MAC on a simulated adapter of the family with access points on
// channels 1, 6 and 11, runs one scan of channels 1-11 through the scan service and the
// microcode's scan, and prints per channel the BSSIDs whose beacons and probe responses
// reached the upper MAC. 0, or 1 when an access point was not heard.
int RunScanScenario(sim::device::Family family);
