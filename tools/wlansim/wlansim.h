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

// Loads the driver shared object at `driver_path` into the NDIS host over a fresh adapter
// of the family, initialises, restarts, pauses and halts it, and prints each state, the
// error log, the attributes, the ports, the status indications and the leak check. 0, or 1
// on any failure or contract violation.
int RunDriver(sim::device::Family family, const std::string& driver_path, const std::string& image_dir);

// Loads the driver as RunDriver does, with three open APs of one SSID on the air, runs the
// OS's connection road and prints the BSS list, the AP chosen and the connection
// indications, then disconnects. 0, or 1 when the connection did not complete with 0.
int RunPolicyAir(sim::device::Family family, const std::string& driver_path, const std::string& image_dir);

}  // namespace wlansim
