// The beacons behind the ParsedBeacons go to a capture; an independent dissector's ERP,
// WMM and HT fields equal what the connection service derived from them.
#include <string>
#include <unistd.h>

#include "sim/air/pcap.h"
#include "sim/air/tshark.h"
#include "win_driver/lower_mac/core/tests/mcnct_fixture.h"

namespace mmactest {
namespace {

// Base 0 lets the dissector's decimal and 0x-prefixed numbers through alike. An absent field
// arrives as an empty string and counts as 0, so where presence itself matters the test looks at
// empty() instead.
ULONG Number(const std::string& field) {
  if (field == "True") return 1;
  if (field == "False") return 0;
  return field.empty() ? 0 : static_cast<ULONG>(std::stoul(field, nullptr, 0));
}

// A primary of 0 or more marks an AP whose HT element names that channel; the default -1 makes no
// such move.
ApRecord Ht(UCHAR capInfo, UCHAR ampdu, UCHAR secondary, UCHAR operation, bool wmm = true, int primary = -1) {
  ApRecord ap;
  ap.ht = true;
  ap.wmm = wmm;
  ap.htCapInfo = capInfo;
  ap.htAmpdu = ampdu;
  ap.htSecondary = secondary;
  ap.htOperation = operation;
  ap.htPrimary = primary;
  return ap;
}

ApRecord Erp(int erp) {
  ApRecord ap;
  ap.erp = erp;
  return ap;
}

class McnctPcapTest : public McnctTest, public ::testing::WithParamInterface<ApRecord> {};

TEST_P(McnctPcapTest, HtErpAndWmmFieldsMatchTheDissector) {
  if (!sim::air::Tshark::Available()) GTEST_SKIP() << "tshark is not installed";
  const ApRecord& ap = GetParam();
  registry().SetInt("ChannelWidth24", 1);
  Start(Family::CalvexC);
  Connect(kConnectionKindInfrastructure, ap, ap.ht);
  void* record = nullptr;
  ASSERT_EQ(mibStaTblGetExact(mib()->staTable, ap.bssid.data(), 0, &record), NDIS_STATUS_SUCCESS);
  const auto* info = static_cast<const MmacStationInfo*>(record);
  const auto& s = Model().Stations().at(0);
  const ULONG flags = ModelRxOn().flags;

  const std::string path = "/tmp/mcnct_beacon_" + std::to_string(getpid()) + ".pcap";
  ASSERT_TRUE(sim::air::WritePcap(path, {BeaconFrame(ap)}));
  // The order of this list fixes the indexes r[0] to r[7] below, so a new field belongs at the
  // end.
  const auto rows = sim::air::Tshark::Fields(
      path, {"wlan.erp_info.use_protection", "wlan.wfa.ie.wme.subtype", "wlan.ht.capabilities.sm",
             "wlan.ht.ampduparam.maxlength", "wlan.ht.ampduparam.mpdudensity", "wlan.ht.info.primarychannel",
             "wlan.ht.info.secchanoffset", "wlan.ht.info.ht_protection"});
  // This reads the capture file again, so the file can be removed only afterwards.
  EXPECT_TRUE(sim::air::Tshark::Problems(path).empty());
  std::remove(path.c_str());
  ASSERT_EQ(rows.size(), 1u);
  const auto& r = rows[0];
  if (ap.erp >= 0) {
    EXPECT_EQ((flags >> 3) & 1, Number(r[0]));
  }
  if (!ap.ht) return;
  // The AP's station is HT only with the WMM element.
  EXPECT_EQ(info->htFlag, r[1].empty() ? 0u : 1u);
  if (!ap.wmm) return;
  EXPECT_EQ(info->peerSmPowerSave, Number(r[2]));
  // The A-MPDU byte holds the maximum length in bits 0-1 and the density in bits 2-4: 0x1A gives 2
  // and 6.
  EXPECT_EQ((s.flags >> kStaFlagAmpduShift) & 3, Number(r[3]));
  EXPECT_EQ((s.flags >> kStaFlagDensityShift) & 7, Number(r[4]));
  EXPECT_EQ(ModelRxOn().channel, Number(r[5]));
  if (ap.htPrimary >= 0) return;  // a moved channel takes the other fields at the next beacon
  // Rebuilds the element's offset code from two flags: 3 is a secondary channel below, 1 above, 0
  // none.
  const ULONG offset = (flags & kRxOnFlagFat) ? ((flags & kRxOnFlagExtensionBelow) ? 3 : 1) : 0;
  EXPECT_EQ(offset, Number(r[6]));
  EXPECT_EQ((flags >> kRxOnFlagHtProtectionShift) & 3, Number(r[7]));
  EXPECT_EQ(Ordinal(MIB_HT_PROTECTION_MODE), Number(r[7]));
}

// The first three HT records reach the last check, with protection modes 3, 1 and 2; the fourth
// lacks WMM and the fifth moves to channel 7, so both stop earlier.
INSTANTIATE_TEST_SUITE_P(Beacons, McnctPcapTest,
                         ::testing::Values(Erp(0x02), Erp(0x00), Ht(0x62, 0x1A, 0x07, 0x03), Ht(0x66, 0x0D, 0x05, 0x01),
                                           Ht(0x6E, 0x03, 0x00, 0x02), Ht(0x6E, 0x17, 0x05, 0x00, false),
                                           Ht(0x6E, 0x17, 0x05, 0x00, true, 7)));

}  // namespace
}  // namespace mmactest
