/*
 * Turns an ApConfig into the bytes of beacons and probe responses, including deliberately
 * malformed ones. Beacon and ProbeResponse both go through Frame, which writes the header and
 * fixed fields and then appends what Elements builds. Elements walks the configuration in a fixed
 * order, and that order is the order on the air. These methods are const and keep no counters, so
 * what varies between two beacons of one configuration comes from the time stamp passed in. The
 * free functions at the end prepare configurations for it.
 */
#include "sim/air/sim_ap.h"

#include <cstring>

namespace sim::air {
namespace {

// The length is a single byte, so a body must not exceed 255 bytes.
void put(std::vector<uint8_t>& out, uint8_t id, const std::vector<uint8_t>& body) {
  out.push_back(id);
  out.push_back(static_cast<uint8_t>(body.size()));
  out.insert(out.end(), body.begin(), body.end());
}

// The OUI and type count towards the element's length, which leaves at most 251 bytes for data.
void vendor(std::vector<uint8_t>& out, const uint8_t* oui, uint8_t type, const std::vector<uint8_t>& data) {
  std::vector<uint8_t> b = {oui[0], oui[1], oui[2], type};
  b.insert(b.end(), data.begin(), data.end());
  put(out, 221, b);
}

std::vector<uint8_t> htCapabilities() {
  std::vector<uint8_t> b(26, 0);
  b[0] = 0x6E;  // 40 MHz, SM power save off (3), short GI 20/40
  b[1] = 0x10;  // DSSS/CCK in 40 MHz
  b[2] = 0x17;  // A-MPDU exponent 3, spacing 5
  // Bytes 3 and 4 start the receive MCS bitmap: MCS 0 to 15, that is, two spatial streams.
  b[3] = 0xFF;
  b[4] = 0xFF;
  return b;
}

std::vector<uint8_t> htInformation(uint8_t primary) {
  std::vector<uint8_t> b(22, 0);
  b[0] = primary;
  b[1] = 0x05;  // secondary above, any width
  b[2] = 0x02;  // protection mode 2
  return b;
}

constexpr uint8_t kOuiWfa[3] = {0x00, 0x50, 0xF2};
constexpr uint8_t kOui1735[3] = {0x00, 0x17, 0x35};
constexpr uint8_t kOuiCcx[3] = {0x00, 0x40, 0x96};

void suite(std::vector<uint8_t>& b, const ApSuite& s) { b.insert(b.end(), {s.oui[0], s.oui[1], s.oui[2], s.type}); }

// Low byte first, as 802.11 sends its fields: 0x0102 becomes 02 01.
void u16(std::vector<uint8_t>& b, uint16_t v) { b.insert(b.end(), {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)}); }

}  // namespace

ApSuite RsnSuite(uint8_t type) { return {{0x00, 0x0F, 0xAC}, type}; }
ApSuite WpaSuite(uint8_t type) { return {{0x00, 0x50, 0xF2}, type}; }
ApSuite CcxSuite(uint8_t type) { return {{0x00, 0x40, 0x96}, type}; }

// The nesting follows the wire format: a field can only be placed after those before it, so an akm
// without a pairwise list is ignored.
std::vector<uint8_t> ApSecurityElement::Body() const {
  std::vector<uint8_t> b;
  u16(b, version);
  if (group) {
    suite(b, *group);
    if (pairwise) {
      // An overriding count changes only the number written; the selectors that follow are still
      // those in the list.
      u16(b, pairwiseCount ? *pairwiseCount : static_cast<uint16_t>(pairwise->size()));
      for (const auto& s : *pairwise) suite(b, s);
      if (akm) {
        u16(b, akmCount ? *akmCount : static_cast<uint16_t>(akm->size()));
        for (const auto& s : *akm) suite(b, s);
        if (capabilities) u16(b, *capabilities);
      }
    }
  }
  // A full one-cipher RSN body is 2+4+2+4+2+4+2 = 20 bytes, so a cut of 2 removes just the
  // capabilities. A cut beyond the size gives an empty body instead of wrapping below zero.
  b.resize(b.size() > cut ? b.size() - cut : 0);
  return b;
}

ApSecurityElement ApSecurityElement::Rsn(uint8_t cipher, uint8_t akm, bool preauth) {
  ApSecurityElement e;
  e.group = RsnSuite(cipher);
  e.pairwise = std::vector<ApSuite>{RsnSuite(cipher)};
  e.akm = std::vector<ApSuite>{RsnSuite(akm)};
  // Set even without pre-authentication, so the body carries a zero capabilities field; Wpa leaves
  // it unset and ends after the AKM list.
  e.capabilities = preauth ? 1 : 0;
  return e;
}

ApSecurityElement ApSecurityElement::Wpa(uint8_t cipher, uint8_t akm) {
  ApSecurityElement e;
  e.group = WpaSuite(cipher);
  e.pairwise = std::vector<ApSuite>{WpaSuite(cipher)};
  e.akm = std::vector<ApSuite>{WpaSuite(akm)};
  return e;
}

std::vector<uint8_t> SimAccessPoint::Elements(bool probe, uint64_t tsf) const {
  std::vector<uint8_t> e;
  // The oversized SSID takes precedence over hiding, and a hidden AP still names itself in probe
  // responses.
  if (c_.ssid33) {
    put(e, 0, std::vector<uint8_t>(33, 'x'));
  } else if (c_.hidden && !probe) {
    put(e, 0, {});
  } else {
    put(e, 0, c_.ssid);
  }
  put(e, 1, c_.rates);
  if (c_.dsChannel != 0) put(e, 3, {static_cast<uint8_t>(c_.dsChannel < 0 ? c_.channel : c_.dsChannel)});
  if (!probe) {
    if (c_.shortElements) {
      put(e, 5, {c_.dtimPeriod});
    } else {
      // The count stays below the DTIM period; a period of 0 is replaced by 1 to avoid dividing by
      // zero.
      const uint8_t count = static_cast<uint8_t>(tsf % (c_.dtimPeriod ? c_.dtimPeriod : 1));
      // Unless fixed, the bitmap changes every 1024 units of the time stamp and wraps at 256 such
      // steps.
      const uint8_t bitmap = c_.timBitmap >= 0 ? static_cast<uint8_t>(c_.timBitmap) : static_cast<uint8_t>(tsf >> 10);
      put(e, 5, {count, c_.dtimPeriod, static_cast<uint8_t>(c_.timMulticast ? 1 : 0), bitmap});
    }
  }
  if (c_.ibss) put(e, 6, c_.shortElements ? std::vector<uint8_t>{1} : std::vector<uint8_t>{0x02, 0x00});
  if (c_.country) put(e, 7, {'D', 'E', ' ', 1, 13, 20});
  if (c_.channelSwitch) put(e, 37, {1, 11, 5});
  if (c_.quiet) put(e, 40, {1, 10, 2, 0, 1, 0});
  if (c_.erp) put(e, 42, {0x00});
  if (c_.rsnElement) put(e, 48, c_.rsnElement->Body());
  else if (c_.rsn) put(e, 48, {1, 0, 0x00, 0x0F, 0xAC, 4, 1, 0, 0x00, 0x0F, 0xAC, 4, 1, 0, 0x00, 0x0F, 0xAC, 2, 0, 0});
  if (c_.bssLoad) {
    const auto& l = *c_.bssLoad;
    put(e, 11, {static_cast<uint8_t>(l.stations), static_cast<uint8_t>(l.stations >> 8), l.utilization,
                static_cast<uint8_t>(l.capacity), static_cast<uint8_t>(l.capacity >> 8)});
  }
  // The 802.11e elements go here among the standard ones, while the two WMM dialects add theirs
  // further down with the vendor elements.
  if (c_.qos.dialect == ApQosDialect::kDot11e) {
    const std::vector<uint8_t> q = QosElements(c_.qos, probe);
    e.insert(e.end(), q.begin(), q.end());
  }
  if (!c_.extendedRates.empty()) put(e, 50, c_.extendedRates);
  const uint8_t primary = c_.htPrimary ? c_.htPrimary : c_.channel;
  if (c_.ht == 1) {
    put(e, 45, c_.shortElements ? std::vector<uint8_t>{0x02} : htCapabilities());
    put(e, 61, c_.shortElements ? std::vector<uint8_t>{primary} : htInformation(primary));
  } else if (c_.ht == 2) {
    // 00-17-35 wrappers: the type byte is the inner element's id, its length and body follow.
    std::vector<uint8_t> cap = htCapabilities();
    // The inner length byte precedes the body, so the wrapper's own length is 4 + 1 + 26 = 31.
    cap.insert(cap.begin(), static_cast<uint8_t>(cap.size()));
    vendor(e, kOui1735, 45, cap);
    std::vector<uint8_t> inf = htInformation(primary);
    inf.insert(inf.begin(), static_cast<uint8_t>(inf.size()));
    vendor(e, kOui1735, 61, inf);
  }
  if (c_.aironetFlags >= 0) {
    // Aironet: 8 bytes before the flags byte, then the device name, clients and 3 bytes.
    std::vector<uint8_t> body(30, 0);
    body[8] = static_cast<uint8_t>(c_.aironetFlags);
    // Copies the six letters without a terminator; the zeroed body pads the name.
    std::memcpy(&body[10], "sim-ap", 6);
    put(e, 133, body);
  }
  if (c_.wpaElement) vendor(e, kOuiWfa, 1, c_.wpaElement->Body());
  else if (c_.wpa) vendor(e, kOuiWfa, 1, {1, 0, 0x00, 0x50, 0xF2, 2, 1, 0, 0x00, 0x50, 0xF2, 2, 1, 0, 0x00, 0x50, 0xF2, 2});
  // Wi-Fi Simple Configuration attributes: version 1.0, state "configured".
  if (c_.wps) vendor(e, kOuiWfa, 4, {0x10, 0x4A, 0x00, 0x01, 0x10, 0x10, 0x44, 0x00, 0x01, 0x02});
  if (c_.ccxVersion >= 0) vendor(e, kOuiCcx, 3, {static_cast<uint8_t>(c_.ccxVersion)});
  if (c_.wmm) vendor(e, kOuiWfa, 2, {0, 1, 0x80, 0, 0x03, 0xA4, 0, 0, 0x27, 0xA4, 0, 0, 0x42, 0x43, 0x5E, 0, 0x62, 0x32, 0x2F, 0});
  if (c_.qos.dialect == ApQosDialect::kWmm || c_.qos.dialect == ApQosDialect::kWmmSa) {
    const std::vector<uint8_t> q = QosElements(c_.qos, probe);
    e.insert(e.end(), q.begin(), q.end());
  }
  if (!c_.s53Ssids.empty()) {
    // Each record is 6 bytes plus the SSID, numbered from 1. Two SSIDs of 3 bytes give 2 + 2 * 9 =
    // 20 data bytes and an element length of 24.
    std::vector<uint8_t> d = {0, static_cast<uint8_t>(c_.s53Ssids.size())};
    uint8_t index = 1;
    for (const auto& s : c_.s53Ssids) {
      d.insert(d.end(), {index++, 0x10, 0, 0x80, 0x04, static_cast<uint8_t>(s.size())});
      d.insert(d.end(), s.begin(), s.end());
    }
    vendor(e, kOuiWfa, 5, d);
  }
  for (const auto& v : c_.vendor) vendor(e, v.oui, v.type, v.data);
  // Any nonzero value switches this on; the value itself does not choose the element's type.
  if (c_.repeatKind)
    for (int i = 0; i < 26; i++) vendor(e, kOuiWfa, 9, {static_cast<uint8_t>(i)});
  for (const auto& x : c_.extra) e.insert(e.end(), x.begin(), x.end());
  // Must stay after every append, since it alters whichever element is last. The walk hops from
  // length to length to find it, because elements cannot be located from the end.
  if (c_.pastBody && e.size() >= 2) {
    // The last element claims one byte more than it carries.
    std::size_t last = 0;
    for (std::size_t at = 0; at + 2 <= e.size(); at += 2 + e[at + 1]) last = at;
    e[last + 1]++;
  }
  return e;
}

std::vector<uint8_t> SimAccessPoint::Frame(uint8_t subtype, const uint8_t destination[6], uint64_t tsf,
                                           bool probe) const {
  std::vector<uint8_t> f(24, 0);
  // Only the first frame-control byte is set; flags, duration and sequence control stay zero.
  f[0] = subtype;
  for (int i = 0; i < 6; i++) {
    f[4 + i] = destination[i];
    f[10 + i] = c_.bssid[i];
    f[16 + i] = c_.bssid[i];
  }
  for (int i = 0; i < 8; i++) f.push_back(static_cast<uint8_t>(tsf >> (8 * i)));
  f.push_back(static_cast<uint8_t>(c_.beaconInterval));
  f.push_back(static_cast<uint8_t>(c_.beaconInterval >> 8));
  uint16_t capability = c_.ibss ? 0x0002 : 0x0001;
  if (c_.privacy || c_.rsn || c_.wpa || c_.rsnElement || c_.wpaElement) capability |= 0x0010;
  capability |= c_.qos.CapabilityBits();
  // A given capability replaces everything computed above, including the privacy and QoS bits.
  // Otherwise an ESS with RSN starts from 0x0001 | 0x0010 = 0x0011.
  if (c_.capability >= 0) capability = static_cast<uint16_t>(c_.capability);
  f.push_back(static_cast<uint8_t>(capability));
  f.push_back(static_cast<uint8_t>(capability >> 8));
  auto e = Elements(probe, tsf);
  f.insert(f.end(), e.begin(), e.end());
  return f;
}

std::vector<uint8_t> SimAccessPoint::Beacon(uint64_t tsf) const {
  static constexpr uint8_t kBroadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  return Frame(0x80, kBroadcast, tsf, false);
}

std::vector<uint8_t> SimAccessPoint::ProbeResponse(uint64_t tsf, const uint8_t destination[6]) const {
  return Frame(0x50, destination, tsf, true);
}

Mac BssidOf(const ApConfig& c) {
  Mac m{};
  for (size_t i = 0; i < 6; i++) m[i] = c.bssid[i];
  return m;
}

ApConfig NamedAp(const std::string& ssid, const Mac& bssid, uint8_t channel) {
  ApConfig c;
  c.ssid.assign(ssid.begin(), ssid.end());
  for (size_t i = 0; i < 6; i++) c.bssid[i] = bssid[i];
  c.channel = channel;
  if (channel > 14) {
    // Rates are in units of 500 kbit/s with bit 7 marking basic ones: 0x8C is 12 units, a basic 6
    // Mbit/s. This list already holds the default extended rates, so those are cleared to avoid
    // announcing them twice.
    c.rates = {0x8C, 0x12, 0x98, 0x24, 0xB0, 0x48, 0x60, 0x6C};
    c.extendedRates.clear();
    c.erp = false;
  }
  return c;
}

}  // namespace sim::air
