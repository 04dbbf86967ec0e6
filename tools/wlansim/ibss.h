// The IBSS scenario of the host tool.
#pragma once

#include <string>

#include "sim/device/family.h"

// Builds the lower MAC on a simulated adapter of the family, starts an IBSS as the upper
// MAC's IBSS manager would (beacon template, join of kind 2), lets two simulated peers
// beacon on the medium (the second falls silent after a second and ages out), prints the
// start, the peers and the station changes, and writes every aired frame to `pcap`.
// 0, or 1 on failure.
int RunIbssScenario(sim::device::Family family, const std::string& pcap);
