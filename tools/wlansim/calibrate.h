// wlansim --calibrate: the lower MAC's start-up calibration of a Calvex adapter (on Calvex
// C, its Ostrel radio) or a Brisel adapter against the simulated radio, slot by slot.
#pragma once

#include "sim/device/family.h"

namespace wlansim {

// Prints, per calibration slot, the calibration commands it sent up to its results, the
// virtual time it took, the head of its results and the radio's residual; 0 when set-up
// completed with every result given, 1 otherwise.
int RunCalibrate(sim::device::Family family);

}  // namespace wlansim
