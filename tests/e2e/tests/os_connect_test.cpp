// The OS road on each MAC type: desired network, scan, list, connect request; the
// indications in their order, their contents against what the AP saw and sent, and media
// connect kept from the OS.
#include <gtest/gtest.h>

#include "tests/e2e/tests/os_connect_scene.h"
#include "win_driver/upper_mac/core/hmac_ordinals.h"

namespace e2e {
namespace {

using namespace os;

class OsConnectTest : public ::testing::TestWithParam<sim::device::Family> {};

TEST_P(OsConnectTest, TheOsRoadConnectsWithTheIndicationsInOrder) {
  {
    StackOptions o;
    o.family = GetParam();
    OsLink l(o);
    ASSERT_TRUE(l.ok()) << l.stack.error();
    const auto r = l.Connect();
    ASSERT_EQ(r.status, NDIS_STATUS_SUCCESS) << r.failedStep;
    ASSERT_TRUE(l.Connected()) << l.Text(r.connectMark);

    // The OS's steps in order, in virtual time.
    std::vector<std::string> steps;
    for (size_t i = 0; i < r.steps.size(); i++) {
      steps.push_back(r.steps[i].what);
      if (i) {
        EXPECT_GE(r.steps[i].timeUs, r.steps[i - 1].timeUs);
      }
    }
    EXPECT_EQ(steps, (std::vector<std::string>{"desired ssid list", "desired bss type", "enabled authentication",
                                               "enabled unicast cipher", "enabled multicast cipher",
                                               "desired bssid list", "scan", "scan confirm", "bss list", "connect"}));
    ASSERT_EQ(r.bssList.entries.size(), 1u);
    EXPECT_EQ(std::memcmp(r.bssList.entries[0].bssid, AssociatedStack::kBssid.data(), 6), 0);

    // The indications of the connection, in the indication machine's order.
    EXPECT_EQ(l.Names(r.connectMark),
              (std::vector<std::string>{"connection start", "association start", "association completion",
                                        "link state", "connection completion"}))
        << l.Text(r.connectMark);
    std::string error;
    dot11::ConnectionStart start;
    ASSERT_TRUE(dot11::DecodeConnectionStart(l.Last(NDIS_STATUS_DOT11_CONNECTION_START)->buffer, &start, &error));
    EXPECT_EQ(start.bssType, dot11::kBssTypeInfrastructure);
    dot11::AssociationStart as;
    ASSERT_TRUE(dot11::DecodeAssociationStart(l.Last(NDIS_STATUS_DOT11_ASSOCIATION_START)->buffer, &as, &error));
    EXPECT_EQ(as.mac, AssociatedStack::kBssid);
    EXPECT_EQ(std::string(as.ssid.begin(), as.ssid.end()), "simap");

    // The completion carries the request the AP heard and the response it sent.
    dot11::AssociationCompletion done;
    ASSERT_TRUE(dot11::DecodeAssociationCompletion(l.Last(NDIS_STATUS_DOT11_ASSOCIATION_COMPLETION)->buffer, &done,
                                                   &error))
        << error;
    EXPECT_EQ(done.status, 0u);
    EXPECT_EQ(done.mac, AssociatedStack::kBssid);
    EXPECT_EQ(done.reassocRequest, 0);
    const auto requests = l.Heard(sim::air::kFcAssocRequest);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(done.request.bytes, Body(requests[0].frame));
    const auto answers = l.stack.ap().Answered();
    ASSERT_FALSE(answers.empty());
    EXPECT_EQ(done.response.bytes, Body(answers.back()));
    ASSERT_FALSE(done.beacon.bytes.empty());
    std::vector<platform::ndis::host::InformationElement> elements;
    ASSERT_TRUE(platform::ndis::host::DecodeElements(done.beacon.bytes.data() + 12, done.beacon.bytes.size() - 12,
                                                     &elements));
    ASSERT_FALSE(elements.empty());
    EXPECT_EQ(std::string(elements[0].body.begin(), elements[0].body.end()), "simap");
    EXPECT_EQ(done.phyIds.size(), 1u);
    EXPECT_EQ(done.authAlgorithm, dot11::kAuthOpenSystem);
    EXPECT_EQ(done.unicastCipher, dot11::kCipherNone);
    EXPECT_EQ(done.dsInfo, 2u);

    dot11::LinkState link;
    ASSERT_TRUE(dot11::DecodeLinkState(l.Last(NDIS_STATUS_LINK_STATE, r.connectMark)->buffer, &link, &error));
    EXPECT_EQ(link.mediaConnectState, dot11::kMediaConnected);
    // The lower MAC's link speed: in the link's first frames the peer's maximum (the AP's
    // rates go up to 18 Mbit/s, no HT).
    EXPECT_EQ(link.xmitLinkSpeed, 18000000u);
    EXPECT_EQ(link.rcvLinkSpeed, 18000000u);
    EXPECT_EQ(l.completion->status, 0u);

    // Media connect went to the binding (the connection manager's state) and not to the OS.
    EXPECT_EQ(l.Ord(MIB_MEDIA_CONNECT_STATUS), 0u);
    EXPECT_FALSE(l.Logged(NDIS_STATUS_MEDIA_CONNECT));
  }
  for (const auto& v : platform::ndis::Violations()) ADD_FAILURE() << v.call << ": " << v.what;
}

// The OS reads the link's speed (OID_GEN_LINK_SPEED, 100 bit/s units) as the link state
// told it; after a disconnect the last speed stays 10 s, then the adapter's maximum.
TEST_P(OsConnectTest, TheOsReadsTheLinkSpeedAndAfterADisconnectTheLastOneForTenSeconds) {
  StackOptions o;
  o.family = GetParam();
  OsLink l(o);
  ASSERT_TRUE(l.ok()) << l.stack.error();
  const auto r = l.Connect();
  ASSERT_EQ(r.status, NDIS_STATUS_SUCCESS) << r.failedStep;
  ASSERT_TRUE(l.Connected()) << l.Text(r.connectMark);
  std::string error;
  dot11::LinkState link;
  ASSERT_TRUE(dot11::DecodeLinkState(l.Last(NDIS_STATUS_LINK_STATE, r.connectMark)->buffer, &link, &error));
  auto speed = [&] {
    const platform::ndis::host::OidResult q = l.stack.host().Query(0x00010107, 4);
    EXPECT_EQ(q.status, NDIS_STATUS_SUCCESS);
    uint32_t v = 0;
    if (q.buffer.size() >= 4) std::memcpy(&v, q.buffer.data(), 4);
    return v;
  };
  const uint32_t connected = speed();
  EXPECT_EQ(uint64_t{connected} * 100, link.xmitLinkSpeed);
  EXPECT_EQ(connected, 180000u);  // the AP's highest rate, 18 Mbit/s
  const size_t mark = l.Mark();
  EXPECT_EQ(dot11::Disconnect(l.stack.host()).status, NDIS_STATUS_SUCCESS);
  ASSERT_TRUE(OsLink::Wait([&] { return l.Last(NDIS_STATUS_DOT11_DISASSOCIATION, mark).has_value(); }, 2000));
  // A second on, the lower MAC has left the link: this query starts the 10 s.
  OsLink::Wait([] { return false; }, 1000);
  EXPECT_EQ(speed(), connected);
  OsLink::Wait([] { return false; }, 9500);
  EXPECT_EQ(speed(), connected);
  OsLink::Wait([] { return false; }, 1000);
  EXPECT_GE(speed(), 540000u);  // the unassociated maximum: 54 Mbit/s or an HT rate
}

INSTANTIATE_TEST_SUITE_P(MacTypes, OsConnectTest,
                         ::testing::Values(sim::device::Family::CalvexA, sim::device::Family::Brisel,
                                           sim::device::Family::Tolvar, sim::device::Family::CalvexC));

}  // namespace
}  // namespace e2e
