// The connection manager's frames on the air, read back by tshark and by the AP's own
// decoder: authentication fields and addresses, the (re)association request's fixed
// fields and elements (HT in its standard and 00-17-35 forms), the deauthentication's
// reason and the null data frame of a kept link.
#include <gtest/gtest.h>


#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/ndis/contract.h"
#include "sim/air/tshark.h"
#include "tests/e2e/tests/hcnct_scenario.h"
#include "tests/e2e/test_capture.h"
#include "win_driver/framework/bss_description.h"
#include "win_driver/lower_mac/core/mmac_ordinals.h"
#include "win_driver/upper_mac/core/hmac_pt.h"

namespace e2e {
namespace {

using namespace hcnct;
using sim::air::Tshark;

// The policy's part of an HT join: the adapter's MCS set in the lower MAC and the entry's
// HT-supported flag.
void MarkHt(AssociatedStack& stack) {
  hmacAlPtSetOrdinal(stack.upper(), 962, 0x0000FFFF);  // MIB_HT_SUPPORTED: two streams
  Mib* mib = stack.upper()->mib;
  MibLockRequest lock{};
  lock.bssTable = mib->bssTable;
  imibAquireTblLock(mib, &lock);
  const MibBssKey key = AssociatedStack::Key();
  void* field = nullptr;
  if (mibBssTblGetFieldByBssKey(mib->bssTable, ULONG{0}, &key, &field) == NDIS_STATUS_SUCCESS && field)
    static_cast<BssDescription*>(field)->htPresent = 1;
  imibReleaseTblLock(mib, &lock);
}

struct AirCase {
  const char* name;
  bool vendorHt;
};

class AirTest : public ::testing::TestWithParam<AirCase> {};

TEST_P(AirTest, TsharkReadsEveryFrameOfTheLinkWithoutAFinding) {
  if (!Tshark::Available()) GTEST_SKIP() << "no tshark";
  const AirCase& c = GetParam();
  const TestCapture capture(c.name);
  const std::string& path = capture.path();
  {
    StackOptions o;
    if (c.vendorHt) o.registry = [](platform::ndis::ConfigStore& r) { r.SetInt("SendVendorSpecificHtIe", 1); };
    Link l(o);
    ASSERT_TRUE(l.stack.ok());
    ASSERT_TRUE(l.stack.medium().CaptureTo(path));
    ASSERT_EQ(l.stack.Associate(), NDIS_STATUS_SUCCESS);
    // The AP's beacons are heard on the joined channel now: an HT reassociation.
    AssociatedStack::Run(300);
    MarkHt(l.stack);
    ASSERT_EQ(l.stack.Attempt(), NDIS_STATUS_SUCCESS);
    ASSERT_TRUE(AssociatedStack::RunUntil([&] { return PostedOf(HMAC_EV_ASSOCIATION_SUCCESS).size() == 2; }, 500));
    const auto re = l.Heard(sim::air::kFcReassocRequest);
    ASSERT_EQ(re.size(), 1u);
    ASSERT_TRUE(re[0].assoc);
    const sim::air::Element* std45 = re[0].assoc->Find(sim::air::kIeHtCapabilities);
    const uint8_t oui[3] = {0x00, 0x17, 0x35};
    const sim::air::Element* wrapped = re[0].assoc->FindVendor(oui, sim::air::kIeHtCapabilities);
    if (c.vendorHt) {
      EXPECT_FALSE(std45);
      ASSERT_TRUE(wrapped);
      EXPECT_EQ(wrapped->body.size(), 31u);
      EXPECT_EQ(wrapped->body[4], 26);
    } else {
      ASSERT_TRUE(std45);
      EXPECT_EQ(std45->body.size(), 26u);
      EXPECT_FALSE(wrapped);
    }
    EXPECT_EQ(l.Ord(MIB_HT_ASSOCIATED), 1u);
    // A kept link's null frame, then the end with our deauthentication.
    ULONG keep = 1;
    l.Post(HMAC_EV_SUSPEND_LINK, &keep, sizeof(keep));
    AssociatedStack::Run(20);
    l.Post(HMAC_EV_RESUME, nullptr, 0);
    AssociatedStack::Run(20);
    ASSERT_EQ(l.stack.Associate(), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(l.Terminate(7), NDIS_STATUS_SUCCESS);
    AssociatedStack::Run(100);
  }
  const auto auth = Tshark::Fields(path, {"wlan.fixed.auth.alg", "wlan.fixed.auth_seq", "wlan.da", "wlan.bssid"},
                                   "wlan.fc.type_subtype == 0x0b && wlan.da == 00:1b:2c:3d:4e:5f");
  ASSERT_FALSE(auth.empty());
  for (const auto& row : auth) {
    EXPECT_EQ(row[0], "0");
    EXPECT_EQ(row[1], "0x0001");
    EXPECT_EQ(row[3], "00:1b:2c:3d:4e:5f");
  }
  const auto assoc = Tshark::Fields(
      path, {"wlan.fixed.capabilities", "wlan.fixed.listen_ival", "wlan.ssid", "wlan.supported_rates"},
      "wlan.fc.type_subtype == 0x00 || wlan.fc.type_subtype == 0x02");
  ASSERT_GE(assoc.size(), 2u);
  for (const auto& row : assoc) {
    EXPECT_EQ(std::stoul(row[0], nullptr, 16) & ~0x263Du, 0u) << row[0];
    EXPECT_EQ(row[1], "0x000a");
    EXPECT_TRUE(row[2] == "simap" || row[2] == "73696d6170") << row[2];  // tshark versions print text or hex
    // The AP's basic rates (bit 7) keep their mark in the request.
    for (const char* basic : {"0x82", "0x84", "0x8b", "0x96"}) EXPECT_NE(row[3].find(basic), std::string::npos) << row[3];
  }
  const auto reassoc =
      Tshark::Fields(path, {"wlan.fixed.current_ap", "wlan.fixed.listen_ival"}, "wlan.fc.type_subtype == 0x02");
  ASSERT_FALSE(reassoc.empty());
  EXPECT_EQ(reassoc[0][0], "00:1b:2c:3d:4e:5f");
  const auto deauth = Tshark::Fields(path, {"wlan.fixed.reason_code"},
                                     "wlan.fc.type_subtype == 0x0c && wlan.da == 00:1b:2c:3d:4e:5f");
  ASSERT_FALSE(deauth.empty());
  EXPECT_EQ(deauth[0][0], "0x0001");
  // A null frame, or a QoS null once the WMM AP gave the reassociation QoS.
  const auto null = Tshark::Fields(path, {"wlan.fc.pwrmgt"}, "wlan.fc.type_subtype == 0x24 || wlan.fc.type_subtype == 0x2c");
  ASSERT_FALSE(null.empty());
  EXPECT_EQ(null[0][0], "1");
  for (const auto& p : Tshark::Problems(path)) ADD_FAILURE() << p.severity << ": " << p.text;
}

INSTANTIATE_TEST_SUITE_P(HtForms, AirTest,
                         ::testing::Values(AirCase{"Standard", false}, AirCase{"Vendor", true}),
                         [](const ::testing::TestParamInfo<AirCase>& i) { return std::string(i.param.name); });

// A hidden AP: its beacons carry an empty SSID; the station names the SSID in its scan and
// in its association request.
TEST(HiddenApAirTest, TheAssociationRequestNamesTheSsidTheBeaconsLeaveOut) {
  if (!Tshark::Available()) GTEST_SKIP() << "no tshark";
  const TestCapture capture;
  const std::string& path = capture.path();
  {
    StackOptions o;
    o.hidden_ap = true;
    Link l(o);
    ASSERT_TRUE(l.stack.ok());
    ASSERT_TRUE(l.stack.medium().CaptureTo(path));
    ASSERT_EQ(l.stack.Associate(), NDIS_STATUS_SUCCESS);
    AssociatedStack::Run(300);  // beacons of the joined channel
    ASSERT_TRUE(l.stack.Associated());
    const auto assoc = l.Heard(sim::air::kFcAssocRequest);
    ASSERT_EQ(assoc.size(), 1u);
    ASSERT_TRUE(assoc[0].assoc);
    const sim::air::Element* ssid = assoc[0].assoc->Find(sim::air::kIeSsid);
    ASSERT_TRUE(ssid);
    EXPECT_EQ(std::string(ssid->body.begin(), ssid->body.end()), "simap");
  }
  // Each beacon's first element is the SSID, with length 0.
  const auto beacons = Tshark::Fields(path, {"wlan.tag.number", "wlan.tag.length"},
                                      "wlan.fc.type_subtype == 0x08 && wlan.bssid == 00:1b:2c:3d:4e:5f");
  ASSERT_FALSE(beacons.empty());
  for (const auto& row : beacons) {
    EXPECT_EQ(row[0].substr(0, row[0].find(',')), "0") << row[0];
    EXPECT_EQ(row[1].substr(0, row[1].find(',')), "0") << row[1];
  }
  const auto assoc = Tshark::Fields(path, {"wlan.ssid", "wlan.supported_rates", "wlan.fixed.listen_ival"},
                                    "wlan.fc.type_subtype == 0x00 && wlan.bssid == 00:1b:2c:3d:4e:5f");
  ASSERT_EQ(assoc.size(), 1u);
  EXPECT_TRUE(assoc[0][0] == "simap" || assoc[0][0] == "73696d6170") << assoc[0][0];
  for (const char* basic : {"0x82", "0x84", "0x8b", "0x96"})
    EXPECT_NE(assoc[0][1].find(basic), std::string::npos) << assoc[0][1];
  EXPECT_EQ(assoc[0][2], "0x000a");
  for (const auto& p : Tshark::Problems(path)) ADD_FAILURE() << p.severity << ": " << p.text;
}

}  // namespace
}  // namespace e2e
