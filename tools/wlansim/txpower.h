// The lower-only run's transmit power: the calibrated EEPROM, the table of the
// first RXON and, on request, the closed loop's steps.
#pragma once

#include "sim/device/family.h"
#include "sim/ucode/fw_nic.h"
#include "win_driver/framework/flow.h"

namespace wlansim {

// Gives the adapter's EEPROM a transmit-power calibration built from named fields: layout 4
// on Calvex, the five groups on Brisel, layout 5 on Tolvar.
void PrepareTxPowerEeprom(sim::ucode::SimNic& nic, sim::device::Family family);
// Sends an RXON for 5 GHz channel 36 and prints the power table it sent (on Brisel and
// Tolvar that is all); with `loop`, the
// amplifier runs 3 dB strong on chain 0 and 2 dB weak on chain 1 and the closed loop's
// steps are printed until it reports success. 0, or 1 when no table or no success came.
int PrintTxPower(sim::ucode::SimNic& nic, FlowProcessor* fp, sim::device::Family family, bool loop);

}  // namespace wlansim
