// The NDIS 5.x 802.11 OIDs of management tools through the host's private method OID:
// OID_802_11_BSSID_LIST_SCAN starts a wildcard scan that reaches the air and fills the
// list OID_802_11_BSSID_LIST reads; OID_802_11_BSSID answers the BSSID of the
// connection the OS made.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "platform/ndis/host/bss_list_decode.h"
#include "tests/e2e/tests/os_connect_scene.h"

namespace e2e {
namespace {

using namespace os;
using platform::ndis::host::DecodeLegacyBssList;
using platform::ndis::host::LegacyBssEntry;

constexpr ULONG kLegacyBssid = 0x0D010101;
constexpr ULONG kLegacyBssidListScan = 0x0D01011A;
constexpr ULONG kLegacyBssidList = 0x0D010217;
constexpr ULONG kFlushBssList = 0x0E01017A;
constexpr USHORT kQuery = kOidKindPrivateQuery, kSet = kOidKindPrivateSet;
constexpr size_t kPrivateHeader = 8;  // {inner OID, kind} before the answer

// Strips the 8-byte header from a private method's result: a 14-byte buffer leaves the 6 bytes of
// a BSSID. A buffer shorter than the header gives an empty vector, which also keeps begin() + 8
// from running past the end.
std::vector<uint8_t> Answer(const platform::ndis::host::OidResult& r) {
  if (r.buffer.size() < kPrivateHeader) return {};
  return std::vector<uint8_t>(r.buffer.begin() + kPrivateHeader, r.buffer.end());
}

// True when the AP's BSSID is among the decoded entries. A failed query counts as not listed, so a
// caller can poll this until the entry appears.
bool Listed(OsLink& l) {
  const auto r = l.stack.host().PrivateMethod(kLegacyBssidList, kQuery, {}, 64 * 1024, false);
  if (r.status != NDIS_STATUS_SUCCESS) return false;
  std::vector<LegacyBssEntry> list;
  std::string error;
  const auto answer = Answer(r);
  // A decode error marks the test failed but does not stop it; the search below still runs over
  // the entries in the list.
  EXPECT_TRUE(DecodeLegacyBssList(answer, answer.size(), &list, &error)) << error;
  return std::any_of(list.begin(), list.end(), [](const LegacyBssEntry& e) {
    return std::memcmp(e.mac, AssociatedStack::kBssid.data(), 6) == 0;
  });
}

TEST(LegacyOidsOsTest, BssidListScanReachesTheAirAndFillsTheList) {
  OsLink l;
  ASSERT_TRUE(l.ok()) << l.stack.error();
  // An entry left from before the scan would satisfy the last wait by itself, so the list is
  // emptied first.
  ASSERT_EQ(l.stack.host().Set(kFlushBssList, {}).status, NDIS_STATUS_SUCCESS);
  AssociatedStack::Run(10);
  ASSERT_FALSE(Listed(l)) << "the list starts empty";
  auto& scanner = l.stack.microcode().commands().Scanner();
  // Baselines taken before the request, so that only later scans and probes count; heard is also
  // the index of the first new probe.
  const size_t started = scanner.Started(), heard = scanner.Heard().size();
  const auto r = l.stack.host().PrivateMethod(kLegacyBssidListScan, kSet, {}, 0, false);
  EXPECT_EQ(r.status, NDIS_STATUS_SUCCESS) << std::hex << r.status;
  // Fatal, because without a new probe the SSID loop below would check nothing.
  ASSERT_TRUE(OsLink::Wait([&] { return scanner.Heard().size() > heard; }, 3000)) << "no probe request on the air";
  EXPECT_GT(scanner.Started(), started);
  // A wildcard scan: the probes name no SSID.
  for (size_t i = heard; i < scanner.Heard().size(); i++) EXPECT_EQ(scanner.Heard()[i].ssid, "") << i;
  // The set returns before the results are in, so the list is queried again until the AP shows up
  // or 5000 ms pass.
  EXPECT_TRUE(OsLink::Wait([&] { return Listed(l); }, 5000)) << "the AP never reached the list";
}

TEST(LegacyOidsOsTest, BssidAnswersTheBssidOfTheConnection) {
  OsLink l;
  ASSERT_TRUE(l.ok()) << l.stack.error();
  // Not associated: no BSSID.
  EXPECT_EQ(l.stack.host().PrivateMethod(kLegacyBssid, kQuery, {}, kPrivateHeader + 6, false).status,
            static_cast<NDIS_STATUS>(0xC0010011));
  l.Connect();
  ASSERT_TRUE(l.Connected()) << l.Text(l.last.connectMark);
  // The same 14-byte query as before the connection, 8 for the header and 6 for the address.
  const auto r = l.stack.host().PrivateMethod(kLegacyBssid, kQuery, {}, kPrivateHeader + 6, false);
  ASSERT_EQ(r.status, NDIS_STATUS_SUCCESS) << std::hex << r.status;
  const auto answer = Answer(r);
  // Must stop the test on a short answer: std::equal below has no end bound for it.
  ASSERT_GE(answer.size(), 6u);
  EXPECT_TRUE(std::equal(AssociatedStack::kBssid.begin(), AssociatedStack::kBssid.end(), answer.begin()));
  EXPECT_EQ(dot11::Disconnect(l.stack.host()).status, NDIS_STATUS_SUCCESS);
  AssociatedStack::Run(50);
}

}  // namespace
}  // namespace e2e
