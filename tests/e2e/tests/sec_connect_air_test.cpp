// The security parts of the station's association requests on the air, through the OS's
// road: the RSN element of a WPA2-PSK request (as the AP records it and as tshark
// dissects the capture), the WPA element of a WPA-PSK request, the Privacy bit, and the
// PMKIDs the OS cached for the AP in a later request.
#include <gtest/gtest.h>

#include <cstring>

#include "sim/air/tshark.h"
#include "tests/e2e/test_capture.h"
#include "tests/e2e/tests/policy_air_scene.h"

namespace e2e {
namespace {

using namespace policy_air;
using Bytes = std::vector<uint8_t>;

constexpr char kSsid[] = "office";

struct Request {
  Bytes element;      // the RSN or WPA element the AP recorded
  uint16_t capability = 0;
};

// Connects with the OS's lists to one AP offering `offer` and returns the request it took.
Request Associate(const std::string& pcap, bool rsn, uint32_t auth, uint32_t cipher) {
  Request out;
  {
    AirScene s;
    EXPECT_TRUE(s.ok()) << s.link.stack.error();
    if (!s.ok()) return out;
    ApConfig c = sim::air::NamedAp(kSsid, MacOf(3), 1);
    (rsn ? c.rsnElement : c.wpaElement) =
        rsn ? sim::air::ApSecurityElement::Rsn(4, 2) : sim::air::ApSecurityElement::Wpa(2, 2);
    sim::air::ServingAp& ap = s.Add(c);
    EXPECT_TRUE(s.link.stack.medium().CaptureTo(pcap));
    dot11::OsConnectOptions o = s.Options(kSsid);
    o.security.authAlgorithms = {auth};
    o.security.unicastCiphers = {cipher};
    o.security.multicastCiphers = {cipher};
    o.security.passphrase = "a passphrase of the office";
    // Only the association request is looked at: the connection need not complete.
    const auto r = s.Connect(o, 1000);
    EXPECT_EQ(r.status, NDIS_STATUS_SUCCESS) << r.failedStep;
    const Mac own = s.link.stack.own();
    EXPECT_TRUE(OsLink::Wait(
        [&] {
          const auto st = ap.Station(own);
          return st && !st->securityElement.empty();
        },
        1000));
    if (const auto st = ap.Station(own)) out.element = st->securityElement;
    for (const auto& h : ap.Heard())
      if (h.assoc && h.frame.size() >= 26) out.capability = static_cast<uint16_t>(h.frame[24] | h.frame[25] << 8);
  }
  for (const auto& v : platform::ndis::Violations()) ADD_FAILURE() << v.call << ": " << v.what;
  platform::ndis::ClearViolations();
  return out;
}

TEST(SecurityOnTheAir, Wpa2PskRequestCarriesTheRsnElement) {
  TestCapture capture;
  const Request r = Associate(capture.path(), true, 7, 4);
  EXPECT_EQ(r.element, (Bytes{48, 22, 1, 0, 0x00, 0x0F, 0xAC, 4, 1, 0, 0x00, 0x0F, 0xAC, 4, 1, 0, 0x00, 0x0F, 0xAC, 2,
                              0x3C, 0x00, 0, 0}));
  EXPECT_EQ(r.capability & 0x0010, 0x0010);
  if (!sim::air::Tshark::Available()) GTEST_SKIP() << "tshark is not installed";
  const auto rows = sim::air::Tshark::Fields(
      capture.path(),
      {"wlan.fixed.capabilities.privacy", "wlan.rsn.version", "wlan.rsn.gcs.type", "wlan.rsn.pcs.count",
       "wlan.rsn.pcs.type", "wlan.rsn.akms.count", "wlan.rsn.akms.type", "wlan.rsn.capabilities",
       "wlan.rsn.pmkid.count"},
      "wlan.fc.type_subtype == 0x0000");
  ASSERT_FALSE(rows.empty());
  for (const auto& row : rows)
    EXPECT_EQ(row, (std::vector<std::string>{"1", "1", "4", "1", "4", "1", "2", "0x003c", "0"}));
  for (const auto& p : sim::air::Tshark::Problems(capture.path()))
    EXPECT_EQ(p.text.find("Malformed"), std::string::npos) << p.text;
}

TEST(SecurityOnTheAir, WpaPskRequestCarriesTheWpaElement) {
  TestCapture capture;
  const Request r = Associate(capture.path(), false, 4, 2);
  EXPECT_EQ(r.element, (Bytes{221, 24, 0x00, 0x50, 0xF2, 1, 1, 0, 0x00, 0x50, 0xF2, 2, 1, 0, 0x00, 0x50, 0xF2, 2, 1,
                              0, 0x00, 0x50, 0xF2, 2, 0x3C, 0x00}));
  EXPECT_EQ(r.capability & 0x0010, 0x0010);
  if (!sim::air::Tshark::Available()) GTEST_SKIP() << "tshark is not installed";
  // tshark 4 names the WPA element's AKM type field wlan.wfa.ie.wpa.type.
  const auto rows = sim::air::Tshark::Fields(
      capture.path(), {"wlan.wfa.ie.wpa.version", "wlan.wfa.ie.wpa.mcs.type", "wlan.wfa.ie.wpa.ucs.type",
                       "wlan.wfa.ie.wpa.type"},
      "wlan.fc.type_subtype == 0x0000");
  ASSERT_FALSE(rows.empty());
  for (const auto& row : rows) EXPECT_EQ(row, (std::vector<std::string>{"1", "2", "2", "2"}));
}


// DOT11_PMKID_LIST: header {0x80, 1, 40}, the count twice, 28-byte entries {BSSID, PMKID,
// 2 bytes of padding, uFlags}.
Bytes PmkidList(const std::vector<std::pair<Mac, Bytes>>& entries) {
  Bytes b(12 + 28 * entries.size(), 0);
  b[0] = 0x80, b[1] = 1, b[2] = 40;
  const uint32_t n = static_cast<uint32_t>(entries.size());
  std::memcpy(b.data() + 4, &n, 4);
  std::memcpy(b.data() + 8, &n, 4);
  for (size_t i = 0; i < entries.size(); i++) {
    std::memcpy(b.data() + 12 + 28 * i, entries[i].first.data(), 6);
    std::memcpy(b.data() + 12 + 28 * i + 6, entries[i].second.data(), 16);
  }
  return b;
}

// The OS caches PMKIDs while a WPA2 attempt runs; the next request to that AP carries the
// AP's two, in cache order, and not the other AP's.
TEST(SecurityOnTheAir, Wpa2RequestCarriesTheCachedPmkidsOfItsAp) {
  TestCapture capture;
  const Bytes first(16, 0xA1), other(16, 0xB2), second(16, 0xC3);
  std::vector<std::array<uint8_t, 16>> heard;
  {
    AirScene s;
    ASSERT_TRUE(s.ok()) << s.link.stack.error();
    ApConfig c = sim::air::NamedAp(kSsid, MacOf(3), 1);
    c.rsnElement = sim::air::ApSecurityElement::Rsn(4, 2);
    sim::air::ServingAp& ap = s.Add(c);
    dot11::OsConnectOptions o = s.Options(kSsid);
    o.security.authAlgorithms = {7};
    o.security.unicastCiphers = {4};
    o.security.multicastCiphers = {4};
    o.security.passphrase = "a passphrase of the office";
    const Mac own = s.link.stack.own();
    auto requested = [&] {
      return OsLink::Wait(
          [&] {
            const auto st = ap.Station(own);
            return st && !st->securityElement.empty();
          },
          1000);
    };
    ASSERT_EQ(s.Connect(o, 1000).status, NDIS_STATUS_SUCCESS);
    ASSERT_TRUE(requested());
    // The cache answers while the RSNA attempt runs.
    const auto set = s.link.stack.host().Set(
        0x0E010280, PmkidList({{MacOf(3), first}, {MacOf(9), other}, {MacOf(3), second}}));
    ASSERT_EQ(set.status, NDIS_STATUS_SUCCESS);
    dot11::Disconnect(s.link.stack.host());
    ASSERT_TRUE(s.link.stack.medium().CaptureTo(capture.path()));
    ASSERT_EQ(s.Connect(o, 1000).status, NDIS_STATUS_SUCCESS);
    ASSERT_TRUE(OsLink::Wait(
        [&] {
          const auto st = ap.Station(own);
          return st && st->pmkids.size() == 2;
        },
        2000));
    heard = ap.Station(own)->pmkids;
  }
  for (const auto& v : platform::ndis::Violations()) ADD_FAILURE() << v.call << ": " << v.what;
  platform::ndis::ClearViolations();
  ASSERT_EQ(heard.size(), 2u);
  EXPECT_EQ(Bytes(heard[0].begin(), heard[0].end()), first);
  EXPECT_EQ(Bytes(heard[1].begin(), heard[1].end()), second);
  if (!sim::air::Tshark::Available()) GTEST_SKIP() << "tshark is not installed";
  const auto rows = sim::air::Tshark::Fields(capture.path(), {"wlan.rsn.pmkid.count", "wlan.pmkid.akms"},
                                             "wlan.fc.type_subtype == 0x0000 || wlan.fc.type_subtype == 0x0002");
  ASSERT_FALSE(rows.empty());
  for (const auto& row : rows) {
    ASSERT_EQ(row.size(), 2u);
    EXPECT_EQ(row[0], "2");
    EXPECT_EQ(row[1], "a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1,c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3");
  }
  for (const auto& p : sim::air::Tshark::Problems(capture.path()))
    EXPECT_EQ(p.text.find("Malformed"), std::string::npos) << p.text;
}

}  // namespace
}  // namespace e2e
