// The burst step of the connect scenario: data MSDUs to the associated access point.
#pragma once

#include <string>

#include "sim/ucode/fw_nic.h"
#include "win_driver/framework/flow.h"

// Sends `count` data MSDUs to the simulated access point `bssid` on `channel` through the
// lower MAC, prints their completions and the transmit statistics, and writes every
// aired frame to `capture` when it is not empty. 0, or 1 when an MSDU did not complete.
int RunBurst(FlowProcessor* fp, sim::ucode::SimNic& nic, NDIS_HANDLE adapter, const unsigned char* bssid,
             unsigned short channel, int count, const std::string& capture);
