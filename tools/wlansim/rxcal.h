// The lower-only run's temperature and receiver sensitivity: the temperature measured from
// one statistics notification and the sensitivity table of an unassociated RXON.
#pragma once

#include "sim/device/family.h"
#include "sim/ucode/fw_nic.h"
#include "win_driver/framework/flow.h"

namespace wlansim {

// The "CalibrationActive" bits of the temperature, chain-noise and sensitivity slots.
constexpr unsigned kRxCalibrationSlots = 0x2280;
// Sends an unassociated RXON on channel 6 and one statistics notification of the model
// at 45 °C, and prints MIB_TEMPERATURE, the critical-temperature thresholds and the table
// the microcode was given (none on Brisel, which has neither calibration).
void PrintTemperatureAndSensitivity(sim::ucode::SimNic& nic, FlowProcessor* fp, sim::device::Family family);

}  // namespace wlansim
