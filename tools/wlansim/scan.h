// The scan scenario of the host tool.
#pragma once

#include <string>

#include "sim/device/family.h"

// Builds the lower MAC on a simulated adapter of the family with access points on
// channels 1, 6 and 11, runs one scan of channels 1-11 through the scan service and the
// microcode's scan, and prints per channel the BSSIDs whose beacons and probe responses
// reached the upper MAC; the scan's air (probe requests, beacons, probe responses and
// their acknowledgements) goes to the pcap file `capture` when it is not empty. 0, or 1
// when an access point was not heard.
int RunScanScenario(sim::device::Family family, const std::string& capture = "");
