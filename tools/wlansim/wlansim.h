// The parts of the command-line host beside its hardware-layer bring-up.
#pragma once

#include <string>

#include "sim/device/family.h"
#include "sim/ucode/fw_nic.h"

namespace wlansim {

// Prints every queue configuration the simulated adapter recorded, in order.
void PrintQueueConfigs(sim::ucode::SimNic& nic);

// Brings the hardware layer alone up on a fresh adapter of the family (polled, or by
// interrupt), prints what it learned and halts it. 0, or 1 when the bring-up failed.
int RunHardwareLayer(sim::device::Family family, bool interrupt, const std::string& image_dir);

}  // namespace wlansim
