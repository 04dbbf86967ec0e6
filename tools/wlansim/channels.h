// The lower MAC's part of wlansim: the channel table and masks after start-up.
#pragma once

#include "sim/device/family.h"

// Prints the channels per band, the masks and the PHY-ready reports; 0, or 1 when
// start-up or the table failed.
int RunChannels(sim::device::Family family);
