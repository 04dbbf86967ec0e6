// The microcode's own checks of the commands it receives: an RXON with impossible
// addresses, channel or chains, a transmit command that contradicts its frame or the
// RXON in force, a Calvex link-quality table with impossible rate words. Each function
// names every rule that the command breaks; an empty list means the command is taken.
#pragma once

#include <string>
#include <vector>

#include "sim/ucode/hcmd_decode.h"

namespace sim::ucode {

using Violations = std::vector<std::string>;

Violations RxOnViolations(Generation g, const RxOn& r);
// `header` is the 802.11 header of the frame (24 bytes, 26 for QoS data); a shorter one
// is itself a violation.
Violations TxViolations(Generation g, const RxOn& inForce, const Tx& t, Bytes header);
// Calvex only; the other generations have no rules for link-quality tables.
Violations LinkQualityViolations(Generation g, const LinkQuality& q);

// Brisel's rate-scaling table: tables 0 and 1 only, entry i the rate of index i, every
// fall-back an index of the table.
Violations RateScaleViolations(const RateScale& t);

// Spatial streams of an HT MCS per the 802.11n MCS tables (0 above MCS 76).
int SpatialStreams(int mcs);

}  // namespace sim::ucode
