// The parts of the command-line host beside its hardware-layer bring-up.
#pragma once

#include "sim/device/family.h"
#include "sim/ucode/fw_nic.h"

namespace wlansim {

// Prints every queue configuration the simulated adapter recorded, in order.
void PrintQueueConfigs(sim::ucode::SimNic& nic);

}  // namespace wlansim
