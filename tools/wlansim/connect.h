// The connect scenario of the host tool.
#pragma once

#include <cstdint>
#include <string>

#include "platform/ndis/ndis_constants.h"
#include "sim/device/family.h"

// Builds the lower MAC on a simulated adapter of the family and runs the connect
// scenario for a simulated access point, printing each step; with a burst, that many data
// MSDUs go to the AP once associated (their capture to `capture` when given). With `send`,
// after the post-join it sends data MSDUs (A-MSDU on when `amsdu`) to the access point over
// the simulated air and prints what completed and what the AP received. 0, or 1 on failure.
// With `cipher` (wep, tkip, ccmp, ckip), after the post-join a pairwise key of it is set by
// internal command and data runs both ways protected (protected_link.h).
int RunConnectScenario(sim::device::Family family, int burst = 0, const std::string& capture = "", bool send = false,
                       bool amsdu = false, const std::string& cipher = "");

struct FlowProcessor;
// The connect road for the scenario's access point, without printing: candidate beacon,
// join, add-link, post-join. The AP's channel goes to `channel`. The first failing status.
NDIS_STATUS ConnectToAccessPoint(FlowProcessor* fp, uint16_t* channel);
