/*
 * Counts heard and missed beacons per interval: Heard only sets a flag, and Check consumes it,
 * updates the counts and builds the notification body once the run of misses is long enough.
 */
#include "sim/ucode/beacon_watch.h"

#include "sim/air/rx_source.h"

namespace sim::ucode {

void BeaconWatch::Heard(const air::Mac& bssid) {
  if (watching_ && bssid == c_.bssid) heard_ = true;
}

void BeaconWatch::Reset() {
  const uint32_t notifications = c_.notifications;
  c_ = BeaconCounts{};
  c_.notifications = notifications;
  watching_ = false;
  heard_ = false;
}

std::optional<std::vector<uint8_t>> BeaconWatch::Check(bool associated, const air::Mac& bssid, uint64_t rxOn, uint32_t threshold) {
  if (!associated || !watching_ || bssid != c_.bssid || rxOn != rxOn_) {
    Reset();
    if (associated) {
      watching_ = true;
      c_.bssid = bssid;
      rxOn_ = rxOn;
    }
    return std::nullopt;
  }
  c_.expected++;
  if (heard_) {
    c_.received++;
    c_.consecutive = 0;
  } else {
    c_.consecutive++;
    c_.missed++;
  }
  heard_ = false;
  // With threshold 3 the third miss in a row gives a body, and so does each further miss until a
  // beacon is heard.
  if (!threshold || c_.consecutive < threshold) return std::nullopt;
  c_.notifications++;
  std::vector<uint8_t> body(16, 0);
  air::Put32(body, 0, c_.consecutive);
  air::Put32(body, 4, c_.missed);
  air::Put32(body, 8, c_.expected);
  air::Put32(body, 12, c_.received);
  return body;
}

}  // namespace sim::ucode
