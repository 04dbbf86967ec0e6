// The OS's ad hoc network meets another network of its SSID: an older one (its clock
// ahead) wins the merge and our beacons move to it, a younger one changes nothing; the
// air of a started network with a peer, read by tshark without a finding.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "sim/air/tshark.h"
#include "tests/e2e/tests/ibss_os_scene.h"
#include "tests/e2e/test_capture.h"

namespace e2e {
namespace {

using namespace ibss;
using sim::air::Tshark;

constexpr Mac kOtherBssid = {0x02, 0x33, 0x44, 0x55, 0x66, 0x77};
constexpr Mac kOtherPeer = {0x02, 0xBB, 0x00, 0x00, 0x00, 0x01};
constexpr char kSsidHex[] = "73696d69627373";  // tshark versions print the SSID as text or hex

struct MergeRow {
  const char* name;
  bool older;   // the other network's clock is ahead of ours
  bool joined;  // ours is a network a peer beacons, joined (else started)
};

class IbssOsMergeTest : public ::testing::TestWithParam<MergeRow> {};

TEST_P(IbssOsMergeTest, AnOlderNetworkOfTheSsidWinsAYoungerChangesNothing) {
  {
    IbssLink l;
    ASSERT_TRUE(l.ok()) << l.stack.error();
    if (GetParam().joined) {
      l.cell.Add(PeerConfig(kPeerA));
      AssociatedStack::Run(400);
    }
    const auto r = l.Adhoc();
    ASSERT_TRUE(l.completion && l.completion->status == 0) << l.All(r.connectMark);
    AssociatedStack::Run(300);
    const auto ours = l.OurBssid();
    if (GetParam().joined) {
      ASSERT_EQ(ours, kPeerBssid);
    }
    ASSERT_TRUE(ours);
    const uint64_t ourTsf = l.Model().TsfNowUs();
    const uint64_t now = static_cast<uint64_t>(sched::Now()) / sched::kTicksPerUs;

    auto c = PeerConfig(kOtherPeer, kOtherBssid);
    // Ahead of our clock by a minute, or behind it (half our clock: a network started later).
    c.tsfOffsetUs = (GetParam().older ? ourTsf + 60'000'000ull : ourTsf / 2) - now;  // modulo 2^64
    ASSERT_GT(ourTsf, 0u);
    const size_t mark = l.Mark();
    l.cell.Add(c);
    const bool moved =
        os::OsLink::Wait([&] { return l.OurBssid() && *l.OurBssid() == kOtherBssid; }, GetParam().older ? 5000 : 2000);
    EXPECT_EQ(moved, GetParam().older) << l.All(mark);
    if (GetParam().older) {
      AssociatedStack::Run(500);
      const auto beacon = l.OurBeacon();
      ASSERT_TRUE(beacon);
      EXPECT_GE(beacon->timestamp, ourTsf + 60'000'000ull);
    } else {
      EXPECT_EQ(*l.OurBssid(), *ours);
    }
  }
  for (const auto& v : platform::ndis::Violations()) ADD_FAILURE() << v.call << ": " << v.what;
}

INSTANTIATE_TEST_SUITE_P(Networks, IbssOsMergeTest,
                         ::testing::Values(MergeRow{"older", true, false}, MergeRow{"younger", false, false},
                                           MergeRow{"joinedOlder", true, true}, MergeRow{"joinedYounger", false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A started network, a peer joining it and a prober: our beacons and probe responses and
// the peer's frames as tshark reads them.
TEST(IbssOsAirTest, TsharkReadsTheAdhocAirWithoutAFinding) {
  if (!Tshark::Available()) GTEST_SKIP() << "no tshark";
  const TestCapture capture;
  const std::string& path = capture.path();
  char own[18] = "";
  {
    IbssLink l;
    ASSERT_TRUE(l.ok()) << l.stack.error();
    const sim::air::Mac a = l.stack.own();
    std::snprintf(own, sizeof own, "%02x:%02x:%02x:%02x:%02x:%02x", a[0], a[1], a[2], a[3], a[4], a[5]);
    ASSERT_TRUE(l.stack.medium().CaptureTo(path));
    const auto r = l.Adhoc();
    ASSERT_TRUE(l.completion && l.completion->status == 0) << l.All(r.connectMark);
    AssociatedStack::Run(300);
    const auto bssid = l.OurBssid();
    ASSERT_TRUE(bssid);
    sim::air::IbssPeer* peer = l.JoinOurs(kPeerA);
    ASSERT_TRUE(peer);
    AssociatedStack::Run(500);
    l.cell.SendProbeRequest(*peer, std::nullopt);
    AssociatedStack::Run(300);
  }
  const auto beacons = Tshark::Fields(path,
                                      {"wlan.da", "wlan.sa", "wlan.bssid", "wlan.fixed.capabilities.ibss",
                                       "wlan.fixed.capabilities.short_slot_time", "wlan.ssid", "wlan.ds.current_channel",
                                       "wlan.tag.number"},
                                      "wlan.fc.type_subtype == 0x08 && wlan.fixed.capabilities.ibss == 1");
  ASSERT_FALSE(beacons.empty());
  size_t ours = 0;
  for (const auto& b : beacons) {
    EXPECT_EQ(b[0], "ff:ff:ff:ff:ff:ff");
    EXPECT_TRUE(b[3] == "1" || b[3] == "True") << b[3];
    EXPECT_TRUE(b[4] == "0" || b[4] == "False") << b[4];
    EXPECT_TRUE(b[5] == "simibss" || b[5] == kSsidHex) << b[5];
    EXPECT_EQ(b[6], "6");
    EXPECT_NE(b[7].find("6"), std::string::npos);  // the IBSS Parameter Set
    ours += b[1] != "02:aa:00:00:00:01";
  }
  EXPECT_GT(ours, 0u);
  // Our answers (the scan's probes are answered on the air too, by the stack's AP).
  const auto answers =
      Tshark::Fields(path, {"wlan.da", "wlan.ssid"}, "wlan.fc.type_subtype == 0x05 && wlan.sa == " + std::string(own));
  ASSERT_FALSE(answers.empty());
  for (const auto& a : answers) {
    EXPECT_EQ(a[0], "02:aa:00:00:00:01");
    EXPECT_TRUE(a[1] == "simibss" || a[1] == kSsidHex) << a[1];
  }
  for (const auto& p : Tshark::Problems(path)) ADD_FAILURE() << p.severity << ": " << p.text;
  for (const auto& v : platform::ndis::Violations()) ADD_FAILURE() << v.call << ": " << v.what;
}

}  // namespace
}  // namespace e2e
