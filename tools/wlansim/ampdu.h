// The block-ack scenario of the host tool.
#pragma once

#include "sim/device/family.h"

// Builds the lower MAC on a simulated adapter of the family, takes it as associated with a
// simulated access point, and runs block ack both ways with the upper MAC's commands stood
// in for: the AP's A-MPDUs (with a hole, reordering, a retransmission and a block-ack
// request) under a recipient agreement, then a transmit session negotiated and ended.
// Prints the events and counts. 0, or 1 when something went otherwise than expected.
int RunAmpduScenario(sim::device::Family family);
