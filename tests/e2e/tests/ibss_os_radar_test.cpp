// The OS's ad hoc road on a radar channel through the host, over the real IBSS connection
// manager and lower MAC: the start waits out the channel's radar time (the lower MAC's
// "RadarTuneTime") before any beacon, a radar during the wait starts the wait again, a
// radar once the network runs changes nothing, and a wait longer than the connect
// watchdog ends in a failed completion. The 802.11h service is not built: the tests post
// the radar the lower MAC would report.
#include <gtest/gtest.h>

#include <cstring>

#include "tests/e2e/tests/ibss_os_scene.h"
#include "win_driver/upper_mac/core/hmac_events.h"
#include "win_driver/upper_mac/policy/hpolicy.h"
#include "win_driver/upper_mac/policy/hpolicy_internal.h"

namespace e2e::ibss {
namespace {

constexpr ULONG kAssociationStatusOid = 0xFF100009;
constexpr USHORT kWaitRadarBit = 0x100;
constexpr ULONG kAssocStatusUnreachable = 2;

// The ad hoc network starts in 5 GHz on `channel`, whose radar time is `radarSeconds`; the
// adapter allows ad hoc networks on the radar channels 52-64 (valid, IBSS, radar, listed).
StackOptions FiveGhzStart(uint16_t channel, ULONG radarSeconds) {
  StackOptions o;
  o.eeprom = [](sim::device::EepromFields& f) {
    for (size_t i = 8; i < 12; i++) f.band52_low[i] = {0x33, 15};
  };
  o.registry = [=](platform::ndis::ConfigStore& c) {
    c.SetInt("RecommendedBand", 1);
    c.SetInt("RecommendedChannel52", channel);
    c.SetInt("RadarTuneTime", radarSeconds);
  };
  return o;
}

struct RadarLink : IbssLink {
  using IbssLink::IbssLink;
  HmacPolicyService* Policy() { return policyOf(scGetService(stack.upper()->services, kPolicyServiceId)); }
  bool Waiting() { return Policy()->state == POLICY_MANAGER_IDLE_WAIT_RADAR; }
  // The OS's sequence up to the connect request; the completion is waited for apart.
  dot11::OsConnectResult Start() {
    completion.reset();
    last = dot11::RunOsConnect(stack.host(), AdhocOptions());
    return last;
  }
  // Waits for the connection completion; `completedUs` is the virtual time it came.
  bool WaitCompletion(uint64_t ms) {
    completion = dot11::WaitForConnectionCompletion(stack.host(), last.connectMark, ms, Wait);
    completedUs = dot11::NowUs();
    return completion.has_value();
  }
  // Runs until the policy waits out a radar time; the virtual time then (µs), 0 if never.
  uint64_t WaitForRadarWait(uint64_t ms) { return Wait([&] { return Waiting(); }, ms) ? dot11::NowUs() : 0; }
  // The driver's association status word (private OID); 0 when the query fails.
  USHORT AssociationStatus() {
    const auto r = stack.host().PrivateMethod(kAssociationStatusOid, 1, {}, 16, true);
    USHORT word = 0;
    // After the 8-byte header and the 12-byte envelope.
    if (r.status == NDIS_STATUS_SUCCESS && r.buffer.size() >= 22) std::memcpy(&word, r.buffer.data() + 20, 2);
    return word;
  }
  NDIS_STATUS PostRadar() { return fpStartFlowWithEvent(stack.upper(), HMAC_EV_RADAR_DETECTED, 0, nullptr, 0); }
  size_t Beacons() { return Model().Beacons().size(); }
  uint64_t completedUs = 0;
};

// Where the network starts and after how long, by the channel's radar time: nothing is
// aired and nothing told to the OS before the wait ends, then the start and its completion.
TEST(IbssOsRadarTest, StartWaitsOutTheChannelsRadarTime) {
  struct Case {
    uint16_t channel;
    ULONG radarSeconds;  // "RadarTuneTime"
    bool radar;          // the channel needs radar detection
  };
  for (const Case& c : {Case{52, 5, true}, Case{64, 2, true}, Case{36, 5, false}}) {
    SCOPED_TRACE(c.channel);
    RadarLink l(FiveGhzStart(c.channel, c.radarSeconds));
    ASSERT_TRUE(l.ok()) << l.stack.error();
    const auto r = l.Start();
    ASSERT_EQ(r.status, NDIS_STATUS_SUCCESS) << r.failedStep;
    if (c.radar) {
      const uint64_t waitStart = l.WaitForRadarWait(5000);
      ASSERT_NE(waitStart, 0u) << "no radar wait";
      EXPECT_EQ(l.Policy()->adhocChannel, c.channel);
      EXPECT_EQ(l.Policy()->radarWait, c.radarSeconds);
      // Half-way: the status word says so, no beacon, the OS is told nothing yet.
      AssociatedStack::Run(c.radarSeconds * 500);
      EXPECT_TRUE(l.Waiting());
      EXPECT_EQ(l.AssociationStatus() & kWaitRadarBit, kWaitRadarBit);
      EXPECT_EQ(l.Beacons(), 0u);
      EXPECT_TRUE(l.Names(r.connectMark).empty()) << l.All(r.connectMark);
      ASSERT_TRUE(l.WaitCompletion(c.radarSeconds * 1000 + 3000)) << l.All(r.connectMark);
      const uint64_t waited = (l.completedUs - waitStart) / 1000;
      EXPECT_GE(waited, c.radarSeconds * 1000);
      EXPECT_LT(waited, c.radarSeconds * 1000 + 1000);
    } else {
      ASSERT_TRUE(l.WaitCompletion(3000)) << l.All(r.connectMark);
      EXPECT_FALSE(l.Waiting());
    }
    EXPECT_EQ(l.completion->status, 0u);
    EXPECT_EQ(l.Names(r.connectMark), (std::vector<std::string>{"connection start", "connection completion"}))
        << l.All(r.connectMark);
    AssociatedStack::Run(500);
    EXPECT_EQ(l.OurChannel(), c.channel);
    const auto beacon = l.OurBeacon();
    ASSERT_TRUE(beacon) << "no beacon aired";
    EXPECT_EQ(beacon->dsChannel, c.channel);
    EXPECT_EQ(l.AssociationStatus() & kWaitRadarBit, 0);
  }
}

// A radar during the wait: the channel is chosen again (nothing here closes it) and its
// whole radar time starts over; the network starts once that has passed without radar.
TEST(IbssOsRadarTest, RadarDuringTheWaitStartsTheWaitAgain) {
  RadarLink l(FiveGhzStart(52, 5));
  ASSERT_TRUE(l.ok()) << l.stack.error();
  const auto r = l.Start();
  ASSERT_EQ(r.status, NDIS_STATUS_SUCCESS) << r.failedStep;
  ASSERT_NE(l.WaitForRadarWait(5000), 0u);
  AssociatedStack::Run(3000);
  const uint64_t radarAt = dot11::NowUs();
  ASSERT_EQ(l.PostRadar(), NDIS_STATUS_SUCCESS);
  EXPECT_TRUE(l.Waiting());
  EXPECT_EQ(l.Policy()->adhocChannel, 52);
  EXPECT_EQ(l.Policy()->radarWait, 5u);
  // The first wait would have ended 2 s after the radar: nothing starts then.
  AssociatedStack::Run(3000);
  EXPECT_TRUE(l.Waiting());
  EXPECT_EQ(l.Beacons(), 0u);
  EXPECT_TRUE(l.Names(r.connectMark).empty()) << l.All(r.connectMark);
  ASSERT_TRUE(l.WaitCompletion(5000)) << l.All(r.connectMark);
  EXPECT_EQ(l.completion->status, 0u);
  EXPECT_GE((l.completedUs - radarAt) / 1000, 5000u);
  AssociatedStack::Run(500);
  EXPECT_EQ(l.OurChannel(), 52);
}

// A radar once the network runs: the policy is not waiting, so nothing changes: the
// network keeps its channel, BSSID and beacons, and the OS is told nothing.
TEST(IbssOsRadarTest, RadarOnARunningNetworkChangesNothing) {
  RadarLink l(FiveGhzStart(52, 2));
  ASSERT_TRUE(l.ok()) << l.stack.error();
  const auto r = l.Start();
  ASSERT_EQ(r.status, NDIS_STATUS_SUCCESS) << r.failedStep;
  ASSERT_TRUE(l.WaitCompletion(8000)) << l.All(r.connectMark);
  ASSERT_EQ(l.completion->status, 0u);
  AssociatedStack::Run(500);
  const auto bssid = l.OurBssid();
  ASSERT_TRUE(bssid);
  const size_t mark = l.Mark(), beacons = l.Beacons();
  ASSERT_EQ(l.PostRadar(), NDIS_STATUS_SUCCESS);
  AssociatedStack::Run(2000);
  EXPECT_EQ(l.Policy()->state, POLICY_MANAGER_POLICY_APPLIED);
  EXPECT_EQ(l.OurChannel(), 52);
  EXPECT_EQ(l.OurBssid(), bssid);
  EXPECT_GT(l.Beacons(), beacons);
  EXPECT_TRUE(l.Names(mark).empty()) << l.All(mark);
}

// The default radar time (60 s) outlasts the 25 s connect watchdog: the request is given up
// before the network starts, and the OS gets its completion with "unreachable".
TEST(IbssOsRadarTest, WaitLongerThanTheConnectWatchdogEndsInAFailedCompletion) {
  RadarLink l(FiveGhzStart(52, 60));
  ASSERT_TRUE(l.ok()) << l.stack.error();
  const auto r = l.Start();
  ASSERT_EQ(r.status, NDIS_STATUS_SUCCESS) << r.failedStep;
  ASSERT_NE(l.WaitForRadarWait(5000), 0u);
  ASSERT_TRUE(l.WaitCompletion(30000)) << l.All(r.connectMark);
  EXPECT_EQ(l.completion->status, kAssocStatusUnreachable);
  EXPECT_EQ(l.Names(r.connectMark), (std::vector<std::string>{"connection start", "connection completion"}))
      << l.All(r.connectMark);
  EXPECT_LE((l.completedUs - r.connectStartUs) / 1000, 25500u);
  EXPECT_EQ(l.Policy()->state, POLICY_MANAGER_POLICY_NOT_DEFINED);
  // The given-up request starts nothing later.
  AssociatedStack::Run(40000);
  EXPECT_EQ(l.Beacons(), 0u);
}

}  // namespace
}  // namespace e2e::ibss
