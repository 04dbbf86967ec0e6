// QoS dialects of the simulated access points and peers, encoded here from the 802.11e
// and WMM layouts (never by the driver's builders): the QoS Capability element (46), the
// EDCA Parameter Set element (12), the WMM information and parameter elements (vendor
// 00-50-F2, type 2, subtypes 0 and 1) and the subtype-5 element of the WMM-SA dialect.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace sim::air {

constexpr uint8_t kIeQbssLoad = 11, kIeEdcaParameterSet = 12, kIeQosCapability = 46;
constexpr uint16_t kCapabilityQos = 0x0200, kCapabilityApsd = 0x0800;
constexpr uint8_t kWmmSubtypeInformation = 0, kWmmSubtypeParameter = 1, kWmmSubtypeTspec = 2, kWmmSubtypeSa = 5;
constexpr uint8_t kWmmUapsd = 0x80;  // QoS-info bit 7 of an AP's WMM element

// One access category's EDCA parameters as an AP advertises them.
struct ApAcParams {
  uint8_t aifsn = 0;  // 0 is aired as it is
  bool acm = false;   // admission control mandatory
  uint8_t ecwMin = 0, ecwMax = 0;
  uint16_t txop = 0;  // units of 32 us
  bool operator==(const ApAcParams&) const = default;
};

enum class ApQosDialect { kNone, kDot11e, kWmm, kWmmSa };

struct ApQos {
  ApQosDialect dialect = ApQosDialect::kNone;
  // By ACI: 0 best effort, 1 background, 2 video, 3 voice.
  std::array<ApAcParams, 4> ac = {{{3, false, 4, 10, 0}, {7, false, 4, 10, 0}, {2, false, 3, 4, 94}, {2, false, 2, 3, 47}}};
  // The ACIs of the four records in element order.
  std::array<uint8_t, 4> order = {0, 1, 2, 3};
  uint8_t count = 0;     // the parameter-set update count, QoS-info bits 0-3
  bool uapsd = false;    // WMM: QoS-info bit 7; 802.11e: capability bit 11 (APSD)
  // Beacons carry the count only (802.11e: a QoS Capability element; WMM: the information
  // element); probe and (re)association responses always carry the full set.
  bool beaconCountOnly = false;

  // The AP's QoS-info byte of its elements.
  uint8_t QosInfo() const;
  // Capability bits the dialect sets (9 for 802.11e, 11 with U-APSD).
  uint16_t CapabilityBits() const;
};

// A WMM element's body (after id and length): OUI, type 2, `subtype`, version 1, `rest`.
std::vector<uint8_t> WmmBody(uint8_t subtype, const std::vector<uint8_t>& rest);
// The four 4-byte AC parameter records {ACI/AIFSN, ECWmin/ECWmax, TXOP} in element order.
std::vector<uint8_t> AcParameterRecords(const ApQos& qos);
// The dialect's elements, whole (id, length, body): the full set, or the count only.
std::vector<uint8_t> QosElements(const ApQos& qos, bool full);

// Four AC parameter records read back by ACI, with the ACIs in the order they came;
// nullopt for fewer than 16 bytes.
struct ApAcRecords {
  std::array<ApAcParams, 4> ac{};
  std::array<uint8_t, 4> order{};
};
std::optional<ApAcRecords> DecodeAcParameterRecords(const uint8_t* records, size_t length);

}  // namespace sim::air
