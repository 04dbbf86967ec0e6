// The exclude list over an OS connection through the host: with exclusion on, only the
// associated AP can be added, and adding it takes the urgent road off that AP.
#include <gtest/gtest.h>

#include <cstring>

#include "tests/e2e/tests/os_connect_scene.h"
#include "win_driver/upper_mac/policy/hpolicy.h"

namespace e2e {
namespace {

constexpr ULONG kGetList = 0xFF100111, kAdd = 0xFF100112, kEnable = 0xFF100115;
constexpr char kSsid[] = "simap";

// Reason 0x20 excludes while exclusion is on (the rogue reasons 0x2-0x10 only in LEAP rogue mode).
std::vector<uint8_t> Entry(const sim::air::Mac& bssid, const char* ssid, UCHAR band) {
  ExcludeEntry e{};
  std::memcpy(e.bssid, bssid.data(), 6);
  e.band = band;
  e.ssidLength = static_cast<ULONG>(std::strlen(ssid));
  std::memcpy(e.ssid, ssid, e.ssidLength);
  e.flags = 0x20;
  std::vector<uint8_t> b(sizeof(e));
  std::memcpy(b.data(), &e, sizeof(e));
  return b;
}

TEST(PolicyExcludeHost, OnlyTheAssociatedApIsAddedAndTheLinkLeavesIt) {
  os::OsLink l;
  ASSERT_TRUE(l.ok()) << l.stack.error();
  l.Connect();
  ASSERT_TRUE(l.Connected()) << l.Text(l.last.connectMark);
  auto& host = l.stack.host();
  auto set = [&](ULONG oid, const std::vector<uint8_t>& data) { return host.PrivateMethod(oid, 2, data, 0, true); };
  auto listed = [&] {
    const auto r = host.PrivateMethod(kGetList, 1, {}, sizeof(ExcludeList), true);
    ExcludeList list{};
    if (r.status == NDIS_STATUS_SUCCESS && r.buffer.size() >= 20 + sizeof(list))
      std::memcpy(&list, r.buffer.data() + 20, sizeof(list));
    return list;
  };

  ASSERT_EQ(set(kEnable, {1}).status, NDIS_STATUS_SUCCESS);
  sim::air::Mac other = AssociatedStack::kBssid;
  other[5] ^= 1;
  struct Refused {
    const char* name;
    std::vector<uint8_t> entry;
  } refused[] = {{"another BSSID", Entry(other, kSsid, 0)},
                 {"the other band", Entry(AssociatedStack::kBssid, kSsid, 1)},
                 {"another SSID", Entry(AssociatedStack::kBssid, "simaq", 0)}};
  for (const Refused& c : refused) EXPECT_NE(set(kAdd, c.entry).status, NDIS_STATUS_SUCCESS) << c.name;
  EXPECT_EQ(listed().count, 0u);
  AssociatedStack::Run(100);
  EXPECT_TRUE(l.Associated());

  const size_t mark = l.Mark();
  l.stack.ap().ClearHeard();
  ASSERT_EQ(set(kAdd, Entry(AssociatedStack::kBssid, kSsid, 0)).status, NDIS_STATUS_SUCCESS);
  const ExcludeList list = listed();
  ASSERT_EQ(list.count, 1u);
  EXPECT_EQ(std::memcmp(list.entries[0].bssid, AssociatedStack::kBssid.data(), 6), 0);
  // The urgent road: the excluded AP is left, and with no other AP nothing is joined again.
  ASSERT_TRUE(os::OsLink::Wait([&] { return !l.Associated(); }, 3000)) << l.Text(mark);
  AssociatedStack::Run(2000);
  EXPECT_FALSE(l.Associated()) << l.Text(mark);
  EXPECT_FALSE(l.Heard(sim::air::kFcDeauth).empty() && l.Heard(sim::air::kFcDisassoc).empty());
  EXPECT_TRUE(l.Heard(sim::air::kFcAssocRequest).empty());
  EXPECT_TRUE(l.Heard(sim::air::kFcReassocRequest).empty());
  EXPECT_TRUE(l.Last(NDIS_STATUS_DOT11_DISASSOCIATION, mark).has_value()) << l.Text(mark);
}

}  // namespace
}  // namespace e2e
