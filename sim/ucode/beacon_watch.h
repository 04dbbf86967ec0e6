// The microcode's missed-beacon count of the associated BSS: one check per beacon
// interval, a beacon of the BSSID heard since the last check or not. The receive model
// drives it (rx_model.h says when); the notification body it gives is
// HOST_NTF_MISSED_BEACONS's after the 4-byte header.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "sim/air/medium.h"

namespace sim::ucode {

struct BeaconCounts {
  air::Mac bssid{};          // the BSSID watched (zero while not associated)
  uint32_t consecutive = 0;  // missed in a row
  uint32_t missed = 0;       // since the association
  uint32_t expected = 0;
  uint32_t received = 0;
  uint32_t notifications = 0;  // bodies given since the watch was made
};

class BeaconWatch {
 public:
  // A beacon whose address 3 is `bssid` was heard.
  void Heard(const air::Mac& bssid);
  // The check at the end of an interval. `associated` is the main RXON's state, `bssid`
  // its BSSID and `rxOn` the count of full RXON commands taken; a change of any starts the
  // counts afresh (that check counts nothing): the microcode restarts its count at each
  // RXON, a re-association to the same BSS included. Returns the notification body {u32 consecutive; u32 missed; u32 expected;
  // u32 received} when the consecutive count is at least `threshold` (0: never).
  std::optional<std::vector<uint8_t>> Check(bool associated, const air::Mac& bssid, uint64_t rxOn, uint32_t threshold);
  // Forgets the BSS (the model stopped listening).
  void Reset();
  const BeaconCounts& Counts() const { return c_; }

 private:
  BeaconCounts c_;
  bool watching_ = false;
  bool heard_ = false;
  uint64_t rxOn_ = 0;
};

}  // namespace sim::ucode
