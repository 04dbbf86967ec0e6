// The policy's diagnostic views 1 and 10 against golden texts.
#include "win_driver/upper_mac/policy/hpolicy_views.h"

#include <algorithm>
#include <string>

#include "win_driver/framework/vorn.h"
#include "win_driver/lower_mac/core/mmac_ordinals.h"
#include "win_driver/upper_mac/policy/hpolicy_steps_internal.h"
#include "win_driver/upper_mac/policy/tests/hpolicy_machines_fixture.h"

namespace hpolicy_test {
namespace {

// Renders the policy's two diagnostic views and its mask printers over a small hand-built BSS
// table and compares the result with golden text. A test first fills in entries, settings and
// trigger fields, then calls View, because the text reflects the state of p at that moment. SetUp
// supplies numbers that the expected lines repeat, so a change there means changing the golden
// texts too. The longest test also follows the ranking of the roaming candidates row by row.
class ViewsTest : public MachinesTest {
 public:
  void SetUp() override {
    MachinesTest::SetUp();
    PolicySettings& s = p->settings;
    s.roamingRssiThreshold = -77;
    // Rates are in tenths of a Mbps: view 1 prints this 90 as it stands, while view 10 is expected
    // to show 9 [Mbps].
    s.minTxRateA = 90;
    s.minTxRateB = 20;
    s.minTxRateG = 90;
    s.ratePeriod = 5;
    s.missedBeaconsPercent = 50;
    s.consecutiveMissedBeacons = 8;
    s.rssiDelta = 6;
    s.packetErrorRateThreshold = 30;
    s.idleTimeout = 30;
    s.apSelectionMask = 0;
    // 0xFFFFD9FF leaves bits 9, 10 and 13 clear. Bit 9 is the one MaskPrints names
    // MATCHING_MISSED_BEACONS, so that name is absent from the trigger chicken bits expected of
    // view 10.
    s.roamTriggerMask = 0xFFFFD9FF;
    for (LONG& w : s.weights) w = 0;
    // This 15 is the amount subtracted in the neighbour minimum RSSI that view 10 is expected to
    // show.
    SetLower(static_cast<USHORT>(MIB_CHANNEL_MAX_TX_POWER), 15);
  }
  std::string View(ULONG view) {
    std::vector<char> text(16384, 0);
    VornTextBuffer t{text.data(), 0, static_cast<ULONG>(text.size())};
    const NDIS_STATUS status = view == 1 ? prvhPolicyVornBssTableView(p, &t) : prvhPolicyVornRoamViewEvent(p, &t);
    EXPECT_EQ(status, NDIS_STATUS_SUCCESS);
    // The length comes from t.used, not from a terminator, so a stray zero byte inside the text
    // would show up in the comparison.
    return std::string(text.data(), t.used);
  }
};

TEST_F(ViewsTest, BssTableView) {
  BssDescription* a = Ap(1, -50, 6);
  a->noMatch = 0x8;
  // At 32 characters, the longest an SSID may be, the name fills its column and the expected row
  // has no padding before the comma.
  BssDescription* b = Ap(2, -61, 36, 1, "a-much-longer-network-name-of-32");
  MakeActive(a);
  // The flags belong to the policy, not to an entry, so both rows expect 0x20, while noMatch shows
  // in the first row alone.
  p->roamTriggerFlags = 0x20;
  (void)b;
  const std::string text = View(1);
  // rfind lands on the last five '=' of the closing rule; one more character for its newline ends
  // the cut exactly after the header.
  EXPECT_EQ(text.substr(0, text.rfind("=====") + 6),
            "=================================================================================================\n"
            "== Roaming threshold is: -77\n"
            "== minTxRateThresholdA is: 90\n"
            "== minTxRateThresholdB is: 20\n"
            "== minTxRateThresholdG is: 90\n"
            "== txRateMeasurementPeriodSec is: 5\n"
            "== missedBeaconsThreshold is: 50\n"
            "== consecutiveMissedBeaconsThreshold is: 8\n"
            "== BSSID                   SSID                       Active Chnl AvgRssi   NoMatch  RoamTrigMask\n"
            "=================================================================================================\n");
  EXPECT_NE(text.find(" 00:11:22:33:44:01,    net                             ,  \t1,  \t  6,  \t-50,  \t0x00000008,  "
                      "\t0x00000020\n"),
            std::string::npos);
  EXPECT_NE(text.find(" 00:11:22:33:44:02,    a-much-longer-network-name-of-32,  \t0,  \t 36,  \t-61,  \t0x00000000,  "
                      "\t0x00000020\n"),
            std::string::npos);
  // Ten header lines and two entry rows: an extra line fails here even when the searches above
  // succeed.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 12);
}

TEST_F(ViewsTest, RoamViewRanksTenCandidatesWithTheNeighbourColumn) {
  BssDescription* active = Ap(1, -70, 6);
  active->priority = 100;
  active->criterion[MATCHING_ESTIMATED_TX_RATE] = 54;
  MakeCandidate(active);
  MakeActive(active);
  p->state = POLICY_MANAGER_POLICY_APPLIED;
  // Twelve candidates; the 11th and 12th in table order are left out.
  for (UCHAR i = 2; i <= 13; i++) {
    BssDescription* e = Ap(i, -40 - i, 11);
    // 7 and 13 share no factor, so the twelve priorities differ: i = 2, 3, 4 give 101, 108, 102.
    // Entry 12 gets 106 and is still left out, although entry 10 with 105 is kept, because the
    // limit of ten applies before the sorting.
    e->priority = 100 + i * 7 % 13;
  }
  // It has the strongest signal of all, so RSSI alone would rank it first. Address byte 20 prints
  // as hex 14, which the row loop looks for.
  Ap(20, -30, 1)->priority = -1;  // no candidate
  NeighborList* list = policyNeighborList(p);
  list->count = 1;
  // The record carries the active entry's key, so the other rows expect an empty neighbour column.
  // Its 4 and -72 appear in the RSSI trigger line instead of the configured delta 6 and threshold
  // -77.
  list->entries[0].key = active->key;
  list->entries[0].rf[0] = -80;
  list->entries[0].rf[1] = 20;
  list->entries[0].rf[2] = 20;
  list->entries[0].rf[3] = 4;
  list->entries[0].rf[4] = -72;
  p->settings.apSelectionMask = 1u << MATCHING_RSSI;
  p->settings.weights[MATCHING_RSSI] = 2;
  p->roamTriggerFlags = 0;
  p->m.triggerSnapshot = 0;
  LARGE_INTEGER now;
  KeQuerySystemTime(&now);
  // Backdated by 12 s in 100 ns units; with 18 s expected to remain, the block lasts 30 s.
  p->m.linkReadyTime = static_cast<ULONG64>(now.QuadPart) - 12 * 10000000ULL;
  const std::string text = View(10);
  EXPECT_EQ(text.substr(0, text.find("==================== ROAMING CANDIDATES")),
            "Currently connected to:   net  (00:11:22:33:44:01)\n"
            "Last roaming trigger: FIRST WLAN CONNECTION \n"
            "Active roam triggers: NO ROAMING TRIGGER \n"
            "Roaming is BLOCKED: 18 sec remained\n");
  // Rows: the active entry, then the first ten candidates met, highest priority first.
  std::vector<std::string> rows;
  for (size_t at = 0; at < text.size(); at = text.find('\n', at) + 1) {
    if (text.compare(at, 4, "(   ") == 0) rows.push_back(text.substr(at, text.find('\n', at) - at));
    // Without this exit, a last line lacking a newline would make find return npos, and npos + 1
    // wraps to 0 and restarts the scan.
    if (text.find('\n', at) == std::string::npos) break;
  }
  ASSERT_EQ(rows.size(), 11u);
  EXPECT_EQ(rows[0],
            "(   net                  )(00:11:22:33:44:01  )(  -70 )(-75  ) (0            )(54       )(0           )"
            "(ACTIVE   )(100        )")
      << "the neighbour minimum RSSI: -80 + 20 - 15";
  LONG previous = 1000;
  for (size_t i = 1; i < rows.size(); i++) {
    const std::string& r = rows[i];
    EXPECT_EQ(r.find(":14  )"), std::string::npos) << "priority -1 is no candidate";
    EXPECT_NE(r.find("(          )"), std::string::npos) << "no neighbour record";
    // The last 12 characters are the priority, its padding and the closing bracket; stol stops at
    // the first blank.
    const LONG priority = std::stol(r.substr(r.size() - 12));
    EXPECT_LT(priority, previous) << r;
    // The delta is taken against the active entry's 100, so priority 112 must show "(12 ".
    EXPECT_NE(r.find("(" + std::to_string(priority - 100) + " "), std::string::npos) << "the priority delta";
    previous = priority;
  }
  EXPECT_NE(text.find("Priority params:  MATCHING_RSSI=0           \n"), std::string::npos);
  const size_t tail = text.find("==================== ROAMING TRIGGERS DETAILS");
  ASSERT_NE(tail, std::string::npos);
  EXPECT_EQ(text.substr(tail),
            "==================== ROAMING TRIGGERS DETAILS ======================\n"
            "RSSI:              threshold = -72 (S51), delta = 4 (S51)\n"
            "Missed beacons:    threshold = 50, current = 0\n"
            "TX rate:           current thershold = 2 [Mbps], A/B/G thresholds = 9 / 2 / 9 [Mbps]\n"
            "Packet Error Rate: threshold = 30, current = 0\n"
            "==================== ROAMING AGGRESSIVENESS ======================\n"
            "Level: " + std::to_string(mibRegTblGet(c_->upperFp->mib->regIntTable, 92)) + "): \n"
            "rssi:-77 dBm\n"
            "tx rate measurement period: 5 sec \n"
            "missed beacons: 50 percent \n"
            "consecutive missed beacons: 8 \n"
            "AP selection chicken bits (enabled): MATCHING_RSSI \n"
            "Roaming trigger chicken bits (enabled): MATCHING_SECURITY MATCHING_CONNECTION MATCHING_QOS "
            "MATCHING_POLICY MATCHING_EXCLUDE MATCHING_RSSI MATCHING_SSID MATCHING_PREFERRED_PROTOCOL "
            "MATCHING_ESTIMATED_THROUGHPUT MATCHING_CHANNEL_LOAD  MATCHING_DIRECT_ROAM MATCHING_HD MATCHING_FIPS "
            "MATCHING_SCAN_FAILURE MATCHING_WRONG_CHANNEL_FAILURE \n"
            "Roaming trigger bits (enabled): EVERYTHING'S DISABLED \n");
}

TEST_F(ViewsTest, MaskPrints) {
  struct Case {
    bool trigger;
    ULONG mask;
    UCHAR first;
    const char* text;
  };
  // An empty mask has three readings, depending on the printer and on first. A lone bit 31 is
  // UNKNOWN to the trigger printer, but the matching printer gives it the same text as an empty
  // mask.
  const Case cases[] = {
      {true, 0, 1, "FIRST WLAN CONNECTION \n"},
      {true, 0, 0, "NO ROAMING TRIGGER \n"},
      {true, 0x20 | 0x4000, 0, "MATCHING_RSSI MATCHING_DIRECT_ROAM \n"},
      {true, 0x80000000, 0, "UNKNOWN \n"},
      {false, 0, 0, "EVERYTHING'S DISABLED \n"},
      {false, 0x80000000, 0, "EVERYTHING'S DISABLED \n"},
      {false, 0x200, 0, "MATCHING_MISSED_BEACONS \n"},
  };
  for (const Case& c : cases) {
    char text[256] = {};
    VornTextBuffer t{text, 0, sizeof(text)};
    if (c.trigger)
      prvhPolicyVornShowTriggerMask(&t, c.mask, c.first);
    else
      prvhPolicyVornShowMatchingMask(&t, c.mask);
    EXPECT_EQ(std::string(text, t.used), c.text) << c.mask;
  }
}

TEST_F(ViewsTest, NotConnectedListsAvailableNetworksWithAnEmptyMask) {
  ActiveRecord()->flags = POLICY_FLAG_UNDEFINED;
  Ap(5, -55, 1)->priority = -1;
  const std::string text = View(10);
  EXPECT_EQ(text.rfind("Currently NOT connected\n"
                       "==================== AVAILABLE NETWORKS ======================\n",
                       0),
            0u);
  EXPECT_NE(text.find("(00:11:22:33:44:05  )"), std::string::npos) << "every row, candidate or not";
  // SetUp left apSelectionMask at 0, so there is no parameter to list.
  EXPECT_EQ(text.find("Priority params:  "), std::string::npos);
  // The newline straight after 50 shows that the "current" part of the connected form is dropped.
  EXPECT_NE(text.find("Missed beacons:    threshold = 50\n"), std::string::npos);
  EXPECT_NE(text.find("TX rate:           A/B/G thresholds"), std::string::npos);
}

}  // namespace
}  // namespace hpolicy_test
