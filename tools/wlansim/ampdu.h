// The block-ack scenario of the host tool.
#pragma once

#include <string>

#include "sim/device/family.h"

// Loads wlanmp6 from `driver_path` into the NDIS host over a simulated adapter of the
// family, connects as the OS does to an HT WMM access point and negotiates block ack on the
// air as recipient: the AP's ADDBA request answered, its A-MPDUs (with holes, reordering,
// retransmissions and a block-ack request) indicated in order until the agreement times out
// and the station's DELBA goes out, each exchange printed as the AP decoded it. Then, on the
// lower MAC alone with the upper MAC's commands stood in for, a transmit session negotiated,
// its MSDUs sent as an A-MPDU and completed in order, and ended. The air goes to the pcap
// file `capture` when it is not empty (the second part's after the first's). 0, or 1 when
// something went otherwise than expected or a contract was broken.
int RunAmpduScenario(sim::device::Family family, const std::string& driver_path, const std::string& capture = "");
