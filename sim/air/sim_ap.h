// A simulated access point's beacons and probe responses, encoded here from the
// standard layouts (never by the driver's builders), with the faults tests ask for.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace sim::air {

struct ApVendorElement {
  uint8_t oui[3];
  uint8_t type;
  std::vector<uint8_t> data;  // after the type byte
};

struct ApConfig {
  uint8_t bssid[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
  std::vector<uint8_t> ssid = {'s', 'i', 'm'};
  bool hidden = false;          // beacons carry an empty SSID
  bool ibss = false;            // capability IBSS instead of ESS
  bool privacy = false;
  uint16_t beaconInterval = 100;
  uint8_t channel = 6;
  int dsChannel = -1;           // the DS Parameter Set's channel (-1: the channel; 0: none)
  std::vector<uint8_t> rates = {0x82, 0x84, 0x8B, 0x96, 0x0C, 0x12, 0x18, 0x24};  // bit 7 = basic
  std::vector<uint8_t> extendedRates = {0x30, 0x48, 0x60, 0x6C};
  uint8_t dtimPeriod = 1;
  bool erp = true;
  bool rsn = false;
  bool wpa = false;
  bool wmm = false;
  int ht = 0;                   // 0 none, 1 standard, 2 wrapped in 00-17-35
  uint8_t htPrimary = 0;        // 0: the channel
  bool quiet = false;
  bool channelSwitch = false;
  bool country = false;
  std::vector<std::vector<uint8_t>> s53Ssids;  // extra SSIDs of a 00-50-F2 type-5 element
  std::vector<ApVendorElement> vendor;
  std::vector<std::vector<uint8_t>> extra;     // whole elements appended as they are
  // Faults.
  bool shortElements = false;   // HT, TIM, IBSS parameters one byte long
  bool pastBody = false;        // the last element claims one byte more than the body holds
  bool ssid33 = false;          // an SSID element of 33 bytes
  int repeatKind = 0;           // 26 vendor elements of this one kind (0: none)
};

class SimAccessPoint {
 public:
  explicit SimAccessPoint(ApConfig config) : c_(std::move(config)) {}
  ApConfig& config() { return c_; }
  // A whole frame, header first. `tsf` is the time stamp; the TIM bitmap changes with it.
  std::vector<uint8_t> Beacon(uint64_t tsf) const;
  std::vector<uint8_t> ProbeResponse(uint64_t tsf, const uint8_t destination[6]) const;
  // The elements only (after the 12 fixed bytes).
  std::vector<uint8_t> Elements(bool probeResponse, uint64_t tsf) const;

 private:
  std::vector<uint8_t> Frame(uint8_t subtype, const uint8_t destination[6], uint64_t tsf, bool probe) const;
  ApConfig c_;
};

}  // namespace sim::air
