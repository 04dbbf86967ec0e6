// The seeds of hqos_assoc_fuzz: association responses and beacons whose elements are the
// simulated APs' own QoS encodings (802.11e, WMM, WMM-SA, records in any order, AIFSN 0,
// count-only beacons), laid out as the target reads its input.
//   hqos_seeds <directory>
#include <cstdio>
#include <string>
#include <vector>

#include "sim/air/ap_qos.h"

namespace {

using sim::air::ApQos;
using sim::air::ApQosDialect;

// op, capability, [status,] protocols or style, elements, run.
std::vector<uint8_t> Response(const ApQos& q, uint8_t protocols, bool reassociation) {
  // 0x0401 sets the ESS bit and the short slot time bit; the dialect's own capability bits are
  // added to them. The value is stored low byte first, so 0x0401 alone becomes 01 04.
  const uint16_t capability = static_cast<uint16_t>(0x0401 | q.CapabilityBits());
  std::vector<uint8_t> s = {static_cast<uint8_t>(reassociation ? 3 : 1), static_cast<uint8_t>(capability),
                            static_cast<uint8_t>(capability >> 8), protocols};
  const auto e = sim::air::QosElements(q, true);
  // One byte holds the length, so the elements must stay within 255 bytes for it to match what
  // follows.
  s.push_back(static_cast<uint8_t>(e.size()));
  s.insert(s.end(), e.begin(), e.end());
  // The run byte closes the record. Together with the length byte it lets records be joined end to
  // end in one seed.
  s.push_back(1);
  return s;
}

// Same record shape as Response, but the op is 0 for an infrastructure beacon and 2 for an IBSS
// one, and the capability sets the ESS bit (0x0001) or the IBSS bit (0x0002) to agree with it.
std::vector<uint8_t> Beacon(const ApQos& q, uint8_t style, bool ibss) {
  const uint16_t capability = static_cast<uint16_t>((ibss ? 0x0002 : 0x0001) | q.CapabilityBits());
  std::vector<uint8_t> s = {static_cast<uint8_t>(ibss ? 2 : 0), static_cast<uint8_t>(capability),
                            static_cast<uint8_t>(capability >> 8), style};
  const auto e = sim::air::QosElements(q, false);
  s.push_back(static_cast<uint8_t>(e.size()));
  s.insert(s.end(), e.begin(), e.end());
  s.push_back(1);
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: hqos_seeds <directory>\n");
    return 2;
  }
  // The three base configurations differ only in dialect. All start at parameter count 3, which
  // the beacon seeds below change to look like an update.
  auto dialect = [](ApQosDialect d) {
    ApQos q;
    q.dialect = d;
    q.count = 3;
    q.uapsd = true;
    q.ac[3].acm = true;
    return q;
  };
  std::vector<std::pair<std::string, std::vector<uint8_t>>> seeds;
  const ApQos e = dialect(ApQosDialect::kDot11e), w = dialect(ApQosDialect::kWmm), sa = dialect(ApQosDialect::kWmmSa);
  seeds.emplace_back("dot11e_response", Response(e, 3, false));
  seeds.emplace_back("wmm_response", Response(w, 1, false));
  seeds.emplace_back("wmm_sa_reassociation", Response(sa, 1, true));
  // A copy, because w is used again below with its default order and AIFSN.
  ApQos shuffled = w;
  shuffled.order = {3, 2, 1, 0};
  shuffled.ac[3].aifsn = 0;
  seeds.emplace_back("wmm_voice_first", Response(shuffled, 1, false));
  ApQos countOnly = e;
  countOnly.beaconCountOnly = true;
  countOnly.count = 7;
  // Two records in one input: the response with count 3, then a beacon with count 7, so the second
  // arrives with a count that differs from the first.
  std::vector<uint8_t> both = Response(e, 3, false);
  const auto next = Beacon(countOnly, 1, false);
  both.insert(both.end(), next.begin(), next.end());
  seeds.emplace_back("dot11e_then_count_only_beacon", both);
  // Count 9 instead of 3, but the beacon stands alone in its file, with no response before it.
  ApQos changed = w;
  changed.count = 9;
  seeds.emplace_back("wmm_beacon_new_count", Beacon(changed, 2, false));
  seeds.emplace_back("wmm_sa_ibss_beacon", Beacon(sa, 3, true));
  for (const auto& [name, bytes] : seeds) {
    const std::string path = std::string(argv[1]) + "/" + name;
    FILE* f = std::fopen(path.c_str(), "wb");
    // The null test comes first so that fwrite never gets a null stream; the error path tests f
    // again because either failure can lead there.
    if (!f || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) {
      std::fprintf(stderr, "hqos_seeds: cannot write %s\n", path.c_str());
      if (f) std::fclose(f);
      return 1;
    }
    std::fclose(f);
  }
  return 0;
}
