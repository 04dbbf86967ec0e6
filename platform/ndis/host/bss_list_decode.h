// The operating system's reading of the two BSS list answers: the native byte array of
// BSS entries and the NDIS 5 BSSID list, decoded from the records' byte layouts. Every
// read stays inside the answer; a record that does not fit makes the decode fail.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace platform::ndis::host {

struct InformationElement {
  uint8_t id = 0;
  std::vector<uint8_t> body;
};

// One DOT11_BSS_ENTRY.
struct NativeBssEntry {
  uint32_t phyId = 0;
  uint32_t centerFrequency = 0;  // MHz
  uint8_t bssid[6] = {};
  uint32_t bssType = 0;          // 1 infrastructure, 2 independent
  int32_t rssi = 0;
  uint32_t linkQuality = 0;
  uint8_t inRegDomain = 0;
  uint16_t beaconPeriod = 0;
  uint64_t timestamp = 0;
  uint64_t hostTimestamp = 0;
  uint16_t capability = 0;
  std::vector<uint8_t> buffer;   // the elements as stored
  std::vector<InformationElement> elements;
};

// One NDIS_WLAN_BSSID_EX.
struct LegacyBssEntry {
  uint8_t mac[6] = {};
  std::vector<uint8_t> ssid;
  uint32_t privacy = 0;
  int32_t rssi = 0;
  uint32_t networkType = 0;
  uint32_t beaconPeriod = 0;
  uint32_t atimWindow = 0;
  uint32_t dsConfig = 0;         // kHz
  uint32_t infrastructureMode = 0;
  std::vector<uint8_t> rates;    // up to the first zero
  std::vector<uint8_t> ies;      // 12 fixed bytes, then the elements
  std::vector<InformationElement> elements;
};

struct NativeBssList {
  uint32_t bytes = 0;       // uNumOfBytes
  uint32_t totalBytes = 0;  // uTotalNumOfBytes
  std::vector<NativeBssEntry> entries;
};

// Splits `bytes` into elements; false when one claims more than remains.
bool DecodeElements(const uint8_t* bytes, size_t length, std::vector<InformationElement>* out);

// `length`: the bytes the request wrote. False, with `error`, on any record that does
// not lie inside them.
bool DecodeNativeBssList(const std::vector<uint8_t>& answer, size_t length, NativeBssList* out, std::string* error);
bool DecodeLegacyBssList(const std::vector<uint8_t>& answer, size_t length, std::vector<LegacyBssEntry>* out,
                         std::string* error);

// One line per entry: BSSID, type, channel frequency, SSID and the element ids.
std::string FormatBssList(const NativeBssList& list);

}  // namespace platform::ndis::host
