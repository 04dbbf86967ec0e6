/*
 * Turns an access point's QoS settings into information elements and reads AC parameter records
 * back. QosElements builds the QoS-info byte and the four records, lets the dialect choose between
 * full set and count-only form, and appends each element with its id and length. WmmBody adds the
 * vendor header for the WMM dialects. Nothing is kept between calls.
 */
#include "sim/air/ap_qos.h"

#include <algorithm>

namespace sim::air {
namespace {

void put(std::vector<uint8_t>& out, uint8_t id, const std::vector<uint8_t>& body) {
  out.push_back(id);
  out.push_back(static_cast<uint8_t>(body.size()));
  out.insert(out.end(), body.begin(), body.end());
}

}  // namespace

uint8_t ApQos::QosInfo() const {
  // The count wraps at 16 by the mask. With WMM, count 5 and U-APSD give 0x85.
  const uint8_t info = count & 0x0F;
  // 802.11e keeps U-APSD in the capability field; WMM in bit 7.
  return dialect == ApQosDialect::kDot11e || !uapsd ? info : static_cast<uint8_t>(info | kWmmUapsd);
}

uint16_t ApQos::CapabilityBits() const {
  if (dialect != ApQosDialect::kDot11e) return 0;
  return static_cast<uint16_t>(kCapabilityQos | (uapsd ? kCapabilityApsd : 0));
}

std::vector<uint8_t> WmmBody(uint8_t subtype, const std::vector<uint8_t>& rest) {
  std::vector<uint8_t> b(6 + rest.size());
  const uint8_t head[6] = {0x00, 0x50, 0xF2, 0x02, subtype, 0x01};
  std::copy(head, head + 6, b.begin());
  std::copy(rest.begin(), rest.end(), b.begin() + 6);
  return b;
}

std::vector<uint8_t> AcParameterRecords(const ApQos& qos) {
  std::vector<uint8_t> r;
  for (uint8_t aci : qos.order) {
    const ApAcParams& p = qos.ac[aci & 3];
    // Voice with AIFSN 2 and no ACM gives 2 | 3 << 5 = 0x62; its ECW pair 2 and 3 gives 0x32.
    r.push_back(static_cast<uint8_t>((p.aifsn & 0x0F) | (p.acm ? 0x10 : 0) | (aci & 3) << 5));
    r.push_back(static_cast<uint8_t>((p.ecwMin & 0x0F) | (p.ecwMax & 0x0F) << 4));
    // TXOP goes low byte first: 94 is aired as 5E 00.
    r.push_back(static_cast<uint8_t>(p.txop));
    r.push_back(static_cast<uint8_t>(p.txop >> 8));
  }
  return r;
}

std::vector<uint8_t> QosElements(const ApQos& qos, bool full) {
  std::vector<uint8_t> e;
  const uint8_t info = qos.QosInfo();
  // QoS info, a zero byte and 16 record bytes make 18; WmmBody's 6 bytes bring a WMM body to 24.
  std::vector<uint8_t> parameters = {info, 0};
  const std::vector<uint8_t> records = AcParameterRecords(qos);
  parameters.insert(parameters.end(), records.begin(), records.end());
  switch (qos.dialect) {
    case ApQosDialect::kNone:
      break;
    case ApQosDialect::kDot11e:
      if (full || !qos.beaconCountOnly)
        put(e, kIeEdcaParameterSet, parameters);
      else
        put(e, kIeQosCapability, {info});
      break;
    case ApQosDialect::kWmm:
    case ApQosDialect::kWmmSa:
      if (full || !qos.beaconCountOnly)
        put(e, 221, WmmBody(kWmmSubtypeParameter, parameters));
      else
        put(e, 221, WmmBody(kWmmSubtypeInformation, {info}));
      if (qos.dialect == ApQosDialect::kWmmSa) put(e, 221, WmmBody(kWmmSubtypeSa, {info}));
      break;
  }
  return e;
}

std::optional<ApAcRecords> DecodeAcParameterRecords(const uint8_t* records, size_t length) {
  // Bytes past the first 16 are ignored.
  if (!records || length < 16) return std::nullopt;
  ApAcRecords out;
  for (size_t i = 0; i < 4; i++) {
    const uint8_t* r = records + 4 * i;
    const uint8_t aci = (r[0] >> 5) & 3;
    // If an ACI comes twice, the later record replaces the earlier one in ac, while order keeps
    // both.
    out.order[i] = aci;
    out.ac[aci] = {static_cast<uint8_t>(r[0] & 0x0F), (r[0] & 0x10) != 0, static_cast<uint8_t>(r[1] & 0x0F),
                   static_cast<uint8_t>(r[1] >> 4), static_cast<uint16_t>(r[2] | r[3] << 8)};
  }
  return out;
}

}  // namespace sim::air
