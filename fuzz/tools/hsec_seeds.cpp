// The seeds of hsec_match_fuzz: a desired policy and a BSS entry whose elements are the
// simulated APs' beacons (their own encoders: RSN, WPA, Aironet, WPS, faulty elements),
// laid out as the target reads its input.
//   hsec_seeds <directory>
#include <cstdio>
#include <string>
#include <vector>

#include "sim/air/sim_ap.h"

namespace {

using sim::air::ApConfig;
using sim::air::ApSecurityElement;

// Indexes into the target's cipher table: 0 none, 1 WEP-40, 2 TKIP, 3 CCMP, 4 WEP-104, 5 WEP.
struct Policy {
  // Each value goes into the seed as one byte; multicast may hold at most ten entries, the number
  // of slots Seed writes.
  uint8_t mode, auth, unicast;
  std::vector<uint8_t> multicast;
};

// Builds a 25-byte prefix followed by the beacon's elements. Order and widths are the input
// format, so a field added or resized here shifts everything after it.
std::vector<uint8_t> Seed(const Policy& p, const ApConfig& ap, uint8_t created) {
  std::vector<uint8_t> s = {0, p.mode, p.auth, p.unicast, static_cast<uint8_t>(p.multicast.size())};
  // Unused slots are zero-filled to keep later offsets fixed: {3, 2} gives count 2, then 3, 2 and
  // eight zeros.
  for (size_t i = 0; i < 10; i++) s.push_back(i < p.multicast.size() ? p.multicast[i] : 0);
  s.insert(s.end(), {0, 0, 0});  // CCKM, mixed cells, countermeasures off
  const auto frame = sim::air::SimAccessPoint(ap).Beacon(0);
  s.insert(s.end(), {static_cast<uint8_t>(created ? 0x70 : ap.bssid[5]), static_cast<uint8_t>(created ? 0 : 1)});
  // The beacon has a 24-byte MAC header, an 8-byte timestamp and a 2-byte interval, so capability
  // starts at 34 and the elements at 36.
  s.insert(s.end(), frame.begin() + 34, frame.begin() + 36);  // capability
  s.insert(s.end(), {created, 0, 0});
  s.insert(s.end(), frame.begin() + 36, frame.end());
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: hsec_seeds <directory>\n");
    return 2;
  }
  const Policy open{1, 0, 0, {0}}, wep{1, 0, 4, {4}}, wpa2{1, 7, 3, {3, 2}}, wpa{1, 4, 2, {2}}, ibss{0, 7, 3, {3}};
  // The last address byte differs per AP, and Seed copies it into the entry unless created is set.
  auto ap = [](uint8_t n) { return sim::air::NamedAp("sec", {0x02, 0, 0, 0, 0, n}, 6); };
  std::vector<std::pair<std::string, std::vector<uint8_t>>> seeds;
  seeds.emplace_back("open", Seed(open, ap(1), 0));
  ApConfig privacy = ap(2);
  privacy.privacy = true;
  seeds.emplace_back("wep", Seed(wep, privacy, 0));
  ApConfig rsn = ap(3);
  rsn.rsnElement = ApSecurityElement::Rsn(4, 2, true);
  rsn.wps = true;
  seeds.emplace_back("wpa2_psk", Seed(wpa2, rsn, 0));
  ApConfig mixed = ap(4);
  mixed.rsnElement = ApSecurityElement::Rsn(2, 1);
  mixed.wpaElement = ApSecurityElement::Wpa(2, 2);
  // Must follow the Wpa() assignment, which replaces the whole element.
  mixed.wpaElement->group = sim::air::CcxSuite(2);
  mixed.aironetFlags = 0x18;
  seeds.emplace_back("wpa_cisco", Seed(wpa, mixed, 0));
  ApConfig faulty = ap(5);
  faulty.rsnElement = ApSecurityElement::Rsn(4, 2);
  // Overwrites the version after the element is built, leaving the other fields as Rsn() set them.
  faulty.rsnElement->version = 0;
  faulty.wpaElement = ApSecurityElement::Wpa(2, 2);
  faulty.wpaElement->akmCount = 0;
  seeds.emplace_back("faulty_counts", Seed(wpa2, faulty, 0));
  ApConfig cut = ap(6);
  cut.rsnElement = ApSecurityElement::Rsn(4, 2);
  // Adds a suite whose OUI is neither the RSN nor the WPA one.
  cut.rsnElement->pairwise->push_back({{0x00, 0x11, 0x22}, 9});
  cut.rsnElement->cut = 5;
  seeds.emplace_back("cut_unknown", Seed(wpa2, cut, 0));
  seeds.emplace_back("own_ibss", Seed(ibss, ap(7), 1));
  for (const auto& [name, bytes] : seeds) {
    const std::string path = std::string(argv[1]) + "/" + name;
    // The directory must already exist, since fopen creates only the file; an older seed of the
    // same name is replaced.
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) {
      std::fprintf(stderr, "hsec_seeds: cannot write %s\n", path.c_str());
      return 1;
    }
    std::fclose(f);
  }
  return 0;
}
