// The parts of the command-line host beside its hardware-layer bring-up.
#pragma once

#include "sim/device/family.h"
#include "sim/ucode/fw_nic.h"

namespace wlansim {

// Prints every queue configuration the simulated adapter recorded, in order.
void PrintQueueConfigs(sim::ucode::SimNic& nic);

// Builds the lower MAC (mmacAlMpInitialize) on a fresh adapter of the family, runs the
// virtual clock to NIC set-up complete, prints what the adapter's queues were configured
// to, and halts. 0, or 1 when set-up did not complete.
int RunLowerMac(sim::device::Family family);

}  // namespace wlansim
