// The serving AP's HT action frames (category 7): notify channel width and SM power save
// in its 3-byte form and the older 4-byte form, encoded here from the standard layout.
#include "sim/air/sim_ap.h"

#include <algorithm>

namespace sim::air {

HtAction HtAction::NotifyWidth(uint8_t width) { return HtAction{kHtActionNotifyWidth, {width}, {}, {}}; }

HtAction HtAction::SmPowerSave(bool enabled, bool dynamic) {
  return HtAction{kHtActionSmPowerSave, {static_cast<uint8_t>((enabled ? 1 : 0) | (dynamic ? 2 : 0))}, {}, {}};
}

HtAction HtAction::SmPowerSaveOld(uint8_t enabled, uint8_t mode) {
  return HtAction{kHtActionSmPowerSave, {enabled, mode}, {}, {}};
}

std::vector<uint8_t> EncodeHtAction(const Mac& a1, const Mac& a2, const Mac& a3, uint16_t sequence,
                                    const HtAction& action) {
  // Sized once and filled in place (GCC's bounds check misreads a growing insert here).
  std::vector<uint8_t> f(26 + action.parameters.size(), 0);
  f[0] = static_cast<uint8_t>(kFcAction);
  std::copy(a1.begin(), a1.end(), f.begin() + 4);
  std::copy(a2.begin(), a2.end(), f.begin() + 10);
  std::copy(a3.begin(), a3.end(), f.begin() + 16);
  const uint16_t sc = static_cast<uint16_t>((sequence & 0xFFF) << 4);
  f[22] = static_cast<uint8_t>(sc);
  f[23] = static_cast<uint8_t>(sc >> 8);
  f[24] = kHtActionCategory;
  f[25] = action.action;
  std::copy(action.parameters.begin(), action.parameters.end(), f.begin() + 26);
  return f;
}

std::vector<uint8_t> ServingAp::SendHtAction(const Mac& to, const HtAction& action) {
  std::vector<uint8_t> frame;
  {
    std::lock_guard<std::mutex> g(m_);
    frame = EncodeHtAction(to, action.transmitter.value_or(Address()), action.bssid.value_or(Address()), NextSequence(),
                           action);
  }
  Air(frame);
  return frame;
}

}  // namespace sim::air
