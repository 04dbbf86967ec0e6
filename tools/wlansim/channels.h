// The spectrum service's part of wlansim: the channel table and masks after start-up.
#pragma once

#include "platform/ndis/ndis.h"
#include "win_driver/framework/flow.h"

// Prints the PHY-ready count, the channels per band and the channel masks the lower MAC
// wrote to the registry.
void PrintChannels(FlowProcessor* lowerFp, const platform::ndis::ConfigStore& registry, int phyReady);
