// The seeds of hqos_ts_fuzz: an AP's ADDTS responses (accepted with a Schedule and the
// metrics element, TS delay, a suggestion with classifiers, refusal), DELTS and Schedule
// bodies in the 802.11e, WMM and WMM-SA layouts, and the two OIDs, laid out as the target
// reads its input (style, token, then op, 16-bit length, bytes, run).
//   hqos_ts_seeds <directory>
#include <cstdio>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
Bytes Le16(uint16_t v) { return {uint8_t(v), uint8_t(v >> 8)}; }
Bytes Le32(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }

constexpr uint8_t kToken = 7;

// A TSPEC body: TS Info (TSID or user priority in bits 1-4), then the 52 bytes of rates.
Bytes Tspec(uint8_t tsidField, uint8_t direction, uint8_t up) {
  const uint32_t info = tsidField << 1 | direction << 5 | 1 << 7 | up << 11;
  return Bytes{uint8_t(info), uint8_t(info >> 8), 0} + Le16(200) + Le16(200) + Le32(20000) + Le32(40000) +
         Le32(0) + Le32(0) + Le32(0) + Le32(64000) + Le32(64000) + Le32(64000) + Le32(0) + Le32(30000) +
         Le32(6144000) + Le16(0x2631) + Le16(163);
}
Bytes WmmElement(uint8_t subtype, const Bytes& body) {
  return Bytes{221, uint8_t(6 + body.size()), 0x00, 0x50, 0xF2, 2, subtype, 1} + body;
}
Bytes Tclas(uint8_t up) {
  return Bytes{up, 1, 0x44, 4, 192, 168, 1, 2, 10, 0, 0, 2, 0, 1, 0, 2, 0, 17, 0};
}
Bytes Schedule() { return Bytes{0x12, 0} + Le32(0) + Le32(20000) + Le16(10000); }
Bytes Metrics(uint8_t state, uint16_t interval) { return Bytes{221, 8, 0x00, 0x40, 0x96, 7, 0, state} + Le16(interval); }

// A step of the target: op, 16-bit length, bytes (without the category and action bytes
// the target adds for ops 0-2), then the run byte.
Bytes Step(uint8_t op, const Bytes& bytes) { return Bytes{op} + Le16(uint16_t(bytes.size())) + bytes + Bytes{1}; }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: hqos_ts_seeds <directory>\n");
    return 2;
  }
  std::vector<std::pair<std::string, Bytes>> seeds;
  const Bytes tgeTspec = Bytes{13, 55} + Tspec(9, 0, 6);
  // 802.11e: dialog token, status, then elements.
  seeds.emplace_back("dot11e_accepted", Bytes{1, kToken} +
                                            Step(0, Bytes{kToken} + Le16(0) + tgeTspec + Bytes{15, 12} + Schedule()));
  seeds.emplace_back("dot11e_ts_delay", Bytes{1, kToken} +
                                            Step(0, Bytes{kToken} + Le16(47) + Bytes{43, 4} + Le32(100) + tgeTspec) +
                                            Step(7, {}) + Step(7, {}));
  Bytes suggestion = Bytes{kToken} + Le16(39) + Bytes{13, 55} + Tspec(10, 1, 5);
  for (int i = 0; i < 3; i++) suggestion = suggestion + Bytes{14, 19} + Tclas(5);
  seeds.emplace_back("dot11e_suggestion", Bytes{1, kToken} + Step(0, suggestion + Bytes{44, 1, 1}));
  seeds.emplace_back("dot11e_delts", Bytes{1, kToken} + Step(1, Bytes{0x12, 0x00, 0x00} + Le16(32)));
  seeds.emplace_back("dot11e_schedule", Bytes{1, kToken} + Step(2, Bytes{15, 12} + Schedule()));
  // WMM: dialog token, status byte, then the WMM TSPEC element (user priority in the TSID field).
  seeds.emplace_back("wmm_accepted_metrics",
                     Bytes{2, kToken} + Step(0, Bytes{kToken, 0} + WmmElement(2, Tspec(6, 0, 6)) + Metrics(1, 1000)));
  seeds.emplace_back("wmm_refused", Bytes{2, kToken} + Step(0, Bytes{kToken, 3} + WmmElement(2, Tspec(6, 0, 6))));
  seeds.emplace_back("wmm_delts", Bytes{2, kToken} + Step(1, Bytes{0, 1} + WmmElement(2, Tspec(6, 0, 6))));
  // WMM-SA: dialog token, status, then WMM elements of the subtypes.
  Bytes sa = Bytes{kToken} + Le16(39) + WmmElement(2, Tspec(5, 1, 5));
  for (int i = 0; i < 2; i++) sa = sa + WmmElement(6, Tclas(5));
  seeds.emplace_back("wmm_sa_suggestion", Bytes{3, kToken} + Step(0, sa + WmmElement(7, {1})));
  seeds.emplace_back("wmm_sa_accepted", Bytes{3, kToken} + Step(0, Bytes{kToken} + Le16(0) + WmmElement(2, Tspec(6, 0, 6)) +
                                                                      WmmElement(8, Le32(0)) + WmmElement(9, Schedule())));
  seeds.emplace_back("wmm_sa_delts", Bytes{3, kToken} + Step(1, WmmElement(10, {0x12, 0, 0}) + Le16(37)));
  // The OIDs: an ADDTS request (one uplink classifier) and a DELTS.
  const Bytes oid = Bytes{9} + Tspec(9, 0, 6) + Bytes{1} + Le32(0) + Bytes{0} + Le32(0) + Tclas(0) + Bytes(24, 0);
  seeds.emplace_back("oids", Bytes{2, kToken} + Step(4, oid) + Step(5, Bytes{0x12, 0, 0, 1}));
  for (const auto& [name, bytes] : seeds) {
    const std::string path = std::string(argv[1]) + "/" + name;
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return 1;
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
  }
  return 0;
}
