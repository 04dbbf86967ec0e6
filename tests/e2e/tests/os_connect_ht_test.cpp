// An HT access point joined by the OS's connection road through the host: the entry
// the AP's own beacons and probe responses make says it supports HT, so the association
// request carries the HT Capabilities element (the AP's decoder and tshark read it) with
// the AP's MCS within the adapter's own, and the join makes the AP an HT station of the
// lower MAC with that MCS set as the rates it sends at. An AP without HT gets neither.
#include <gtest/gtest.h>


#include <cstdio>
#include <string>

#include "sim/air/tshark.h"
#include "tests/e2e/tests/policy_air_scene.h"
#include "tests/e2e/test_capture.h"
#include "win_driver/lower_mac/core/mcnct.h"
#include "win_driver/lower_mac/core/mmac_ordinals.h"
#include "win_driver/upper_mac/core/hmac_pt.h"

namespace e2e {
namespace {

using namespace policy_air;
using sim::air::Tshark;

constexpr ULONG kApMcs = 0xFFFF;  // the simulated AP's MCS 0-15

struct StationView {
  bool found = false;
  UCHAR htFlag = 0;
  ULONG htMcs = 0;
};

// The lower MAC's station record of `peer`.
StationView Station(AssociatedStack& stack, const Mac& peer) {
  StationView v;
  Mib* mib = stack.lower()->mib;
  MibLockRequest request{};
  request.staTable = mib->staTable;
  imibAquireTblLock(mib, &request, 1, "test");
  void* record = nullptr;
  void* field = nullptr;
  if (mibStaTblGet(mib->staTable, peer.data(), 1, &record) == NDIS_STATUS_SUCCESS && record &&
      mibStaTblGetFld(mib->staTable, 0, record, &field) == NDIS_STATUS_SUCCESS && field) {
    const auto* info = static_cast<const MmacStationInfo*>(field);
    v = {true, info->htFlag, info->htMcs};
  }
  imibReleaseTblLock(mib, &request, 1, "test");
  return v;
}

struct HtCase {
  const char* name;
  sim::device::Family family;
  int ht;            // the AP's HT elements: 0 none, 1 standard
  ULONG adapterMcs;  // the lower MAC's MCS set: one MCS byte per transmit antenna
};

class OsHtTest : public ::testing::TestWithParam<HtCase> {};

TEST_P(OsHtTest, AnHtApIsJoinedWithTheHtElementAndItsHtRates) {
  const HtCase& c = GetParam();
  const TestCapture capture;
  const std::string& path = capture.path();
  {
    StackOptions o;
    o.family = c.family;
    AirScene s(o);
    ASSERT_TRUE(s.ok()) << s.link.stack.error();
    ULONG adapter = 0;
    ASSERT_EQ(hmacAlPtGetOrdinal(s.link.stack.upper(), MIB_HT_SUPPORTED, &adapter), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(adapter, c.adapterMcs);
    ApConfig ap = sim::air::NamedAp("office", MacOf(1), 6);
    ap.ht = c.ht;
    ap.wmm = true;
    s.Add(ap);
    ASSERT_TRUE(s.link.stack.medium().CaptureTo(path));
    const auto r = s.Connect("office");
    ASSERT_TRUE(s.link.completion) << s.link.Text(r.connectMark);
    ASSERT_EQ(s.link.completion->status, 0u) << s.link.Text(r.connectMark);
    ASSERT_TRUE(OsLink::Wait([&] { return s.AssociatedAp() != nullptr; }, 200));
    auto* joined = const_cast<sim::air::ServingAp*>(s.AssociatedAp());
    size_t requests = 0;
    for (const auto& h : joined->Heard()) {
      if (!h.assoc) continue;
      ++requests;
      const sim::air::Element* e = h.assoc->Find(sim::air::kIeHtCapabilities);
      ASSERT_EQ(e != nullptr, c.ht != 0);
      if (!e) continue;
      ASSERT_EQ(e->body.size(), 26u);
      // The MCS set offered: the AP's within the adapter's.
      EXPECT_EQ(e->body[3], 0xFF & kApMcs & adapter);
      EXPECT_EQ(e->body[4], 0xFF & (kApMcs & adapter) >> 8);
    }
    EXPECT_EQ(requests, 1u);
    EXPECT_EQ(s.link.Ord(MIB_HT_ASSOCIATED), c.ht ? 1u : 0u);

    // The rates the lower MAC sends the AP at: its station record's HT set, the MCS the
    // AP offers within the adapter's own.
    ULONG connection = 0;
    ASSERT_EQ(hmacAlPtGetOrdinal(s.link.stack.upper(), MIB_SUPPORTED_HT_RATES, &connection), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(connection, c.ht ? kApMcs & adapter : 0u);
    const StationView station = Station(s.link.stack, sim::air::BssidOf(ap));
    ASSERT_TRUE(station.found);
    EXPECT_EQ(station.htFlag, c.ht ? 1 : 0);
    if (c.ht) {
      EXPECT_EQ(station.htMcs & adapter, kApMcs & adapter);
    }
    EXPECT_EQ(dot11::Disconnect(s.link.stack.host()).status, NDIS_STATUS_SUCCESS);
    AssociatedStack::Run(50);
  }
  if (Tshark::Available()) {
    const auto rows = Tshark::Fields(path, {"wlan.ht.capabilities", "wlan.ht.mcsset.rxbitmask.0to7"},
                                     "wlan.fc.type_subtype == 0x00 && wlan.bssid == 00:1c:11:22:33:01");
    ASSERT_EQ(rows.size(), 1u);
    if (c.ht) {
      EXPECT_FALSE(rows[0][0].empty()) << "no HT capabilities";
      EXPECT_EQ(rows[0][1], "0x000000ff");
    } else {
      EXPECT_TRUE(rows[0][0].empty()) << rows[0][0];
    }
    for (const auto& p : Tshark::Problems(path)) ADD_FAILURE() << p.severity << ": " << p.text;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Aps, OsHtTest,
    ::testing::Values(HtCase{"CalvexAHt", sim::device::Family::CalvexA, 1, 0xFF},
                      HtCase{"TolvarHt", sim::device::Family::Tolvar, 1, 0xFFFF},
                      HtCase{"CalvexANoHt", sim::device::Family::CalvexA, 0, 0xFF}),
    [](const ::testing::TestParamInfo<HtCase>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace e2e
