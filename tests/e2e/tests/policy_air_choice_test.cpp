// The policy's choice among several APs on the air, reached by the OS's connection road
// through the host: each scene's APs differ in one thing (signal, band, privacy, SSID,
// hidden SSID, load, the OS's BSSID and excluded lists, BSS type, auto-config). Every
// entry's priority is the weighted sum of its criteria, the chosen AP is the highest and
// the one the station ends associated with.
#include <gtest/gtest.h>

#include "tests/e2e/tests/policy_air_scene.h"
#include "win_driver/lower_mac/core/mmac_oids.h"
#include "win_driver/upper_mac/core/hmac_events.h"

namespace e2e {
namespace {

using namespace policy_air;

constexpr char kSsid[] = "office";

ApConfig Ap(uint8_t n, uint8_t channel, int dbm, const char* ssid = kSsid) {
  ApConfig c = sim::air::NamedAp(ssid, MacOf(n), channel);
  c.levelDbm = dbm;
  return c;
}

struct Choice {
  const char* name;
  std::function<std::vector<ApConfig>()> aps;
  uint8_t chosen;                   // the chosen AP's number
  std::vector<uint8_t> skipped;     // APs that are no candidate (priority -1)
  std::function<void(dot11::OsConnectOptions&)> os = {};
  std::function<void(platform::ndis::ConfigStore&)> registry = {};
  int autoConfig = -1;              // OID_DOT11_AUTO_CONFIG_ENABLED before the sequence
  bool qos = false;                 // the QoS service's rating stood in for
  int bandPreference = -1;          // OID_VOKRA_BAND_PREFERENCE: 0 802.11a, 2 802.11g
};

// Stands for the QoS service (not built) in its slot: on each entry change it rates the
// entry 0x3FFF with a WMM element, plus 3 x (the BSS Load's admission capacity / 2).
constexpr ULONG kQosSlot = 12;
Mib* gMib = nullptr;

NDIS_STATUS RateQos(MacService*, FlowContext*, MacEvent* ev) {
  if (!ev->data || ev->length < sizeof(MibBssKey) || !gMib) return NDIS_STATUS_SUCCESS;
  MibBssKey key;
  std::memcpy(&key, ev->data, sizeof(key));
  MibLockRequest lock{};
  lock.bssTable = gMib->bssTable;
  imibAquireTblLock(gMib, &lock);
  void* record = nullptr;
  if (mibBssTblFindRecord(gMib->bssTable, &key, &record) == NDIS_STATUS_SUCCESS && record) {
    auto* e = static_cast<BssDescription*>(record);
    LONG rating = 0;
    for (const IeListNode* n = e->ie.lists[IeKindTable[221]].first; n; n = n->next) {
      const UCHAR* el = n->element;
      if (el[0] == 221 && el[1] >= 4 && el[2] == 0x00 && el[3] == 0x50 && el[4] == 0xF2 && el[5] == 2) rating = 0x3FFF;
    }
    if (const IeListNode* n = e->ie.lists[IeKindTable[11]].first; n && n->element[1] >= 5)
      rating += 3 * ((n->element[5] | n->element[6] << 8) / 2);
    e->criterion[MATCHING_QOS] = rating;
  }
  imibReleaseTblLock(gMib, &lock);
  return NDIS_STATUS_SUCCESS;
}

std::vector<ApConfig> LoadedStrongerAp() {
  ApConfig loaded = Ap(1, 1, -48);
  loaded.bssLoad = ApConfig::BssLoad{40, 230, 10};
  loaded.wmm = true;
  ApConfig idle = Ap(2, 11, -52);
  idle.bssLoad = ApConfig::BssLoad{1, 5, 30000};
  idle.wmm = true;
  return {loaded, idle};
}

const Choice kChoices[] = {
    {"StrongerSignal", [] { return std::vector<ApConfig>{Ap(1, 1, -70), Ap(2, 6, -45), Ap(3, 11, -60)}; }, 2, {}},
    // At one level the band weight decides: 5 GHz preferred, then 802.11g.
    {"FiveGhzPreferred", [] { return std::vector<ApConfig>{Ap(1, 6, -50), Ap(2, 36, -50)}; }, 2, {}, {},
     [](platform::ndis::ConfigStore& c) { c.SetInt("RoamingPreferredBandScale", 1000); }, -1, false, 0},
    {"TwoFourPreferred", [] { return std::vector<ApConfig>{Ap(1, 6, -50), Ap(2, 36, -50)}; }, 1, {}, {},
     [](platform::ndis::ConfigStore& c) { c.SetInt("RoamingPreferredBandScale", 1000); }, -1, false, 2},
    // Without it the stronger one is chosen whatever its band.
    {"StrongerTwoFourOverFive", [] { return std::vector<ApConfig>{Ap(1, 6, -45), Ap(2, 36, -62)}; }, 1, {}},
    {"StrongerFiveOverTwoFour", [] { return std::vector<ApConfig>{Ap(1, 6, -62), Ap(2, 36, -45)}; }, 2, {}},
    {"StrongerPrivacyApSkipped",
     [] {
       ApConfig secured = Ap(1, 6, -35);
       secured.privacy = true;
       secured.rsn = true;
       return std::vector<ApConfig>{secured, Ap(2, 11, -65)};
     },
     2,
     {1}},
    {"OtherSsidsSkipped", [] { return std::vector<ApConfig>{Ap(1, 1, -35, "lobby"), Ap(2, 6, -60), Ap(3, 11, -30, "guest")}; },
     2,
     {1, 3}},
    {"HiddenApFoundByItsProbe",
     [] {
       ApConfig hidden = Ap(1, 1, -40);
       hidden.hidden = true;
       return std::vector<ApConfig>{hidden, Ap(2, 6, -66)};
     },
     1,
     {}},
    {"LoadIgnoredByDefault", LoadedStrongerAp, 1, {}},
    {"LoadRuleFortyDecides", LoadedStrongerAp, 2, {},
     {},
     [](platform::ndis::ConfigStore& c) { c.SetInt("RoamingChannelLoadRule", 40); }},
    {"QosRatingDecides", LoadedStrongerAp, 2, {}, {}, {}, -1, true},
    {"BssidListPins", [] { return std::vector<ApConfig>{Ap(1, 1, -40), Ap(2, 6, -70)}; }, 2, {1},
     [](dot11::OsConnectOptions& o) { o.bssids = {MacOf(2)}; }},
    {"ExcludedAddressSkipped", [] { return std::vector<ApConfig>{Ap(1, 1, -40), Ap(2, 6, -70)}; }, 2, {1},
     [](dot11::OsConnectOptions& o) { o.excluded = {MacOf(1)}; }},
    {"IndependentCellSkipped",
     [] {
       ApConfig cell = Ap(1, 1, -40);
       cell.ibss = true;
       return std::vector<ApConfig>{cell, Ap(2, 6, -70)};
     },
     2,
     {1}},
    {"AutoConfigOff", [] { return std::vector<ApConfig>{Ap(1, 1, -70), Ap(2, 6, -45)}; }, 2, {}, {}, {}, 0},
    {"AutoConfigOn", [] { return std::vector<ApConfig>{Ap(1, 1, -70), Ap(2, 6, -45)}; }, 2, {}, {}, {}, 3},
};

void PrintTo(const Choice& c, std::ostream* os) { *os << c.name; }

class PolicyAirChoiceTest : public ::testing::TestWithParam<Choice> {};

TEST_P(PolicyAirChoiceTest, TheHighestWeighedApIsChosenAndJoined) {
  const Choice& c = GetParam();
  {
    StackOptions o;
    o.registry = c.registry;
    AirScene s(o);
    ASSERT_TRUE(s.ok()) << s.link.stack.error();
    const auto aps = c.aps();
    for (const auto& ap : aps) s.Add(ap);
    if (c.qos) {
      gMib = s.link.stack.upper()->mib;
      emRegisterHandlerForEvent(s.link.stack.upper()->eventManager, HMAC_EV_BSS_ENTRY_CHANGED, kQosSlot, RateQos);
    }
    if (c.bandPreference >= 0) {
      std::vector<uint8_t> v(4, 0);
      v[0] = static_cast<uint8_t>(c.bandPreference);
      EXPECT_EQ(s.link.stack.host().PrivateMethod(0xFF10001B, 2, v, 0, true).status, NDIS_STATUS_SUCCESS);
    }
    if (c.autoConfig >= 0) {
      std::vector<uint8_t> v(4, 0);
      v[0] = static_cast<uint8_t>(c.autoConfig);
      EXPECT_EQ(s.link.stack.host().Set(OID_DOT11_AUTO_CONFIG_ENABLED, v).status, NDIS_STATUS_SUCCESS);
    }
    auto options = s.Options(kSsid);
    if (c.os) c.os(options);
    const auto r = s.Connect(options);
    ASSERT_EQ(r.status, NDIS_STATUS_SUCCESS) << r.failedStep;
    ASSERT_TRUE(s.link.completion) << s.link.Text(r.connectMark);
    EXPECT_EQ(s.link.completion->status, 0u) << s.link.Text(r.connectMark);


    // The first association started with the chosen AP, which holds the station.
    const auto started = s.Started(r.connectMark);
    ASSERT_FALSE(started.empty()) << s.link.Text(r.connectMark);
    EXPECT_EQ(started.front(), MacOf(c.chosen)) << s.link.Text(r.connectMark);
    ASSERT_TRUE(OsLink::Wait([&] { return s.AssociatedAp() != nullptr; }, 200));
    EXPECT_EQ(s.AssociatedAp()->Bssid(), MacOf(c.chosen));
    EXPECT_EQ(s.link.Names(r.connectMark),
              (std::vector<std::string>{"connection start", "association start", "association completion",
                                        "link state", "connection completion"}))
        << s.link.Text(r.connectMark);

    // Every AP's entry (of its SSID): its priority is what the weights give it; the
    // chosen one ranks highest and the skipped ones are no candidate, nor is any other
    // entry (a hidden AP's beacon).
    const auto entries = s.Entries();
    std::string table;
    for (const auto& [key, e] : entries) {
      table += "\n  " + std::to_string(e.bssid[5]) + " \"" + e.ssid + "\" ch " + std::to_string(e.channel) + " rssi " +
               std::to_string(e.rssi) + " noMatch " + std::to_string(e.noMatch) + " priority " +
               std::to_string(e.priority) + " [";
      for (ULONG k = 0; k < kMatchingCriteria; k++) table += " " + std::to_string(e.criterion[k]);
      table += " ]";
    }
    table += "\n  preferred protocol " + std::to_string(s.Policy()->settings.preferredProtocol) + ", weights";
    for (ULONG k = 0; k < kMatchingCriteria; k++) table += " " + std::to_string(s.Policy()->settings.weights[k]);
    LONG best = -1, chosen = -1;
    size_t named = 0;
    for (const auto& ap : aps) {
      const Mac mac = sim::air::BssidOf(ap);
      const auto it = entries.find({mac, std::string(ap.ssid.begin(), ap.ssid.end())});
      ASSERT_NE(it, entries.end()) << "AP " << int(mac[5]) << table;
      named++;
      const EntryView& e = it->second;
      EXPECT_EQ(e.priority, s.Weighed(e)) << "AP " << int(mac[5]) << table;
      const bool skipped = std::find(c.skipped.begin(), c.skipped.end(), mac[5]) != c.skipped.end();
      if (skipped) {
        EXPECT_EQ(e.priority, -1) << "AP " << int(mac[5]) << table;
      } else {
        EXPECT_GE(e.priority, 0) << "AP " << int(mac[5]) << table;
      }
      if (mac[5] == c.chosen) chosen = e.priority;
      else best = std::max(best, e.priority);
    }
    EXPECT_GT(chosen, best) << table;
    EXPECT_EQ(r.bssList.entries.size(), entries.size());
    for (const auto& [key, e] : entries) {
      bool isAp = false;
      for (const auto& ap : aps)
        isAp |= key.first == sim::air::BssidOf(ap) && key.second == std::string(ap.ssid.begin(), ap.ssid.end());
      if (!isAp) {
        EXPECT_EQ(e.priority, -1) << table;
      }
    }
    EXPECT_EQ(named, aps.size());
  }
  for (const auto& v : platform::ndis::Violations()) ADD_FAILURE() << v.call << ": " << v.what;
}

INSTANTIATE_TEST_SUITE_P(Scenes, PolicyAirChoiceTest, ::testing::ValuesIn(kChoices),
                         [](const ::testing::TestParamInfo<Choice>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace e2e
