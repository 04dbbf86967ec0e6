// The block-ack scenario of the host tool.
#pragma once

#include <string>

#include "sim/device/family.h"

// Builds the lower MAC on a simulated adapter of the family, takes it as associated with a
// simulated access point, and runs block ack both ways with the upper MAC's commands stood
// in for: the AP's A-MPDUs (with a hole, reordering, a retransmission and a block-ack
// request) under a recipient agreement, then a transmit session negotiated and ended.
// Prints the events and counts; the exchanges' air (the A-MPDUs, the block-ack request and
// the compressed block acks answering them) goes to the pcap file `capture` when it is not
// empty. 0, or 1 when something went otherwise than expected.
int RunAmpduScenario(sim::device::Family family, const std::string& capture = "");
