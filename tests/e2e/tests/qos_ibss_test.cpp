// QoS in an independent network through the OS's ad hoc road: the beacons of a network
// the station starts carry the WMM information element (IbssQosEnabled bit 0) or the QoS
// capability bit (bit 1), as a peer and tshark read them, and the service is active; in a
// network it joins, frames to a WMM peer are QoS frames and to a non-QoS peer not.
#include <gtest/gtest.h>

#include "sim/air/tshark.h"
#include "tests/e2e/test_capture.h"
#include "tests/e2e/tests/ibss_os_scene.h"
#include "win_driver/upper_mac/core/hmac_ordinals.h"
#include "win_driver/upper_mac/qos/hqos_internal.h"

namespace e2e::ibss {
namespace {

using sim::air::Tshark;

constexpr ULONG kMediaConnected = 0;  // the binding's media state

struct BeaconCase {
  const char* name;
  uint32_t ibssQosEnabled;
  bool wmm;         // a WMM information element
  bool qosBit;      // capability bit 9
  ULONG state;      // the service's qosState once started
};

class QosIbssBeaconTest : public ::testing::TestWithParam<BeaconCase> {};

TEST_P(QosIbssBeaconTest, OurBeaconsCarryTheIbssDialect) {
  const BeaconCase& c = GetParam();
  const TestCapture capture(c.name);
  {
    StackOptions o;
    o.registry = [&c](platform::ndis::ConfigStore& r) { r.SetInt("IbssQosEnabled", c.ibssQosEnabled); };
    IbssLink l(o);
    ASSERT_TRUE(l.ok()) << l.stack.error();
    ASSERT_TRUE(l.stack.medium().CaptureTo(capture.path()));
    const size_t mark = l.Mark();
    const auto r = l.Adhoc();
    ASSERT_EQ(r.status, NDIS_STATUS_SUCCESS) << r.failedStep << l.All(mark);
    ASSERT_TRUE(l.completion) << l.All(mark);
    AssociatedStack::Run(500);
    const auto beacon = l.OurBeacon();
    ASSERT_TRUE(beacon);
    EXPECT_EQ(beacon->wmmSubtype.has_value(), c.wmm);
    if (beacon->wmmSubtype) {
      EXPECT_EQ(*beacon->wmmSubtype, sim::air::kWmmSubtypeInformation);
      EXPECT_EQ(beacon->wmmQosInfo, 0);
    }
    EXPECT_EQ((beacon->capability & 0x0200) != 0, c.qosBit);
    QosService* s = qosOf(scGetService(l.stack.upper()->services, kQosServiceId));
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->qosState, c.state);
    EXPECT_EQ(dot11::Disconnect(l.stack.host()).status, NDIS_STATUS_SUCCESS);
    AssociatedStack::Run(50);
  }
  for (const auto& v : platform::ndis::Violations()) ADD_FAILURE() << v.call << ": " << v.what;
  platform::ndis::ClearViolations();
  if (!Tshark::Available()) return;
  const auto rows = Tshark::Fields(capture.path(), {"wlan.fixed.capabilities.qos", "wlan.wfa.ie.wme.subtype"},
                                   "wlan.fc.type_subtype == 0x0008 && wlan.fixed.capabilities.ibss == 1");
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(rows.back(), (std::vector<std::string>{c.qosBit ? "1" : "0", c.wmm ? "0" : ""}));
  for (const auto& p : Tshark::Problems(capture.path())) EXPECT_EQ(p.text.find("Malformed"), std::string::npos) << p.text;
}

INSTANTIATE_TEST_SUITE_P(Styles, QosIbssBeaconTest,
                         ::testing::Values(BeaconCase{"wmm", 1, true, false, kQosStateActive},
                                           BeaconCase{"dot11e", 2, false, true, kQosStateActive},
                                           BeaconCase{"none", 0, false, false, kQosStateNone}),
                         [](const auto& info) { return std::string(info.param.name); });

// A native 802.11 data frame of an independent BSS: DS bits clear, addresses DA, SA, BSSID.
std::vector<uint8_t> AdhocFrame(const Mac& da, const Mac& sa, const Mac& bssid) {
  std::vector<uint8_t> f = {0x08, 0x00, 0, 0};
  f.insert(f.end(), da.begin(), da.end());
  f.insert(f.end(), sa.begin(), sa.end());
  f.insert(f.end(), bssid.begin(), bssid.end());
  f.insert(f.end(), {0, 0, 0xAA, 0xAA, 0x03, 0, 0, 0, 0x08, 0x00});
  f.insert(f.end(), {0x45, 0xB8, 0, 28, 0, 0, 0, 0, 64, 17, 0, 0, 10, 0, 0, 1, 10, 0, 0, 2, 0, 1, 0, 2, 0, 8, 0, 0});
  return f;
}

// Joined to the network of a WMM peer and a peer without QoS: frames to the first are QoS
// data (TID 5, the precedence of TOS 0xB8), to the second plain data.
TEST(QosIbssData, FramesToAWmmPeerAreQosFramesToANonQosPeerNot) {
  {
    IbssLink l;
    ASSERT_TRUE(l.ok()) << l.stack.error();
    auto ca = PeerConfig(kPeerA);
    ca.channel = l.OurChannel();
    ca.qos = sim::air::IbssQos::kWmm;
    auto cb = ca;
    cb.address = kPeerB;
    cb.qos = sim::air::IbssQos::kNone;
    sim::air::IbssPeer& a = l.cell.Add(ca);
    sim::air::IbssPeer& b = l.cell.Add(cb);
    AssociatedStack::Run(400);
    const auto r = l.Adhoc();
    ASSERT_EQ(r.status, NDIS_STATUS_SUCCESS) << r.failedStep;
    ASSERT_TRUE(l.completion && l.completion->status == 0) << l.All(r.connectMark);
    ASSERT_TRUE(os::OsLink::Wait([&] { return l.Ord(MIB_MEDIA_CONNECT_STATUS) == kMediaConnected; }, 3000));
    AssociatedStack::Run(1500);  // both peers' beacons heard
    for (const auto* peer : {&a, &b}) {
      platform::ndis::host::SendSpec spec;
      spec.frame = AdhocFrame(peer->Address(), l.stack.own(), kPeerBssid);
      l.stack.host().Send(spec);
      AssociatedStack::Run(20);
    }
    auto data = [](sim::air::IbssPeer& p) {
      std::vector<std::vector<uint8_t>> out;
      for (const auto& f : p.Received())
        if (f.size() >= 24 && (f[0] & 0x0C) == 0x08) out.push_back(f);
      return out;
    };
    const auto toA = data(a), toB = data(b);
    ASSERT_EQ(toA.size(), 1u);
    ASSERT_EQ(toB.size(), 1u);
    EXPECT_EQ(toA[0][0], 0x88);
    EXPECT_EQ(toA[0][24] & 0x0F, 5);
    EXPECT_EQ(toB[0][0], 0x08);
    EXPECT_EQ(dot11::Disconnect(l.stack.host()).status, NDIS_STATUS_SUCCESS);
    AssociatedStack::Run(50);
  }
  for (const auto& v : platform::ndis::Violations()) ADD_FAILURE() << v.call << ": " << v.what;
  platform::ndis::ClearViolations();
}

}  // namespace
}  // namespace e2e::ibss
