// The lower MAC's link-quality service ("MMAC LINK QUALITY MGR", service id 9): the
// rate-scaling scheme of the chip's MAC type, transmit and receive statistics, the
// link-quality percentage and the power-save vote of link quality, and the host commands
// that carry a station's rate table to the microcode. Reached only through events of the
// lower MAC's flow processor.
#pragma once

#include "win_driver/framework/flow.h"
#include "win_driver/lower_mac/link_quality/tlc.h"

// Creates the service through the lower MAC's service list (PASSIVE_LEVEL): allocates the
// context (tag Vok2, 7 tries), creates the timers of its delayed events and subscribes
// MMAC_EV_INIT, whose handler subscribes the rest. 0; 0xE0020001 for a missing argument;
// STATUS_INSUFFICIENT_RESOURCES; a timer's failure.
NDIS_STATUS mLinkQualAddService(FlowProcessor* fp, ULONG serviceId, MacService** out);
// Frees the service's context.
NDIS_STATUS mLinkQualRemoveService(MacService* service);
