// The ad hoc scenario of the host tool through the NDIS host.
#pragma once

#include <string>

#include "sim/device/family.h"

namespace wlansim {

// Loads wlanmp6 into the NDIS host over a simulated adapter of the family with simulated
// IBSS peers on its air and plays the OS's ad hoc road: starts a network, a peer joins it,
// data crosses both ways, the peer falls silent and ages out, the disconnect; then joins a
// network two peers beacon and merges into an older network of the SSID. Each step is
// printed in virtual time with the indications it brought; the air goes to `pcap`.
// 0, or 1 on any failure or contract violation.
int RunAdhocScenario(sim::device::Family family, const std::string& driver_path, const std::string& pcap);

}  // namespace wlansim
