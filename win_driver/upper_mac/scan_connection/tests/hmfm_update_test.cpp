// BSS entries from beacons and probe responses.
#include "win_driver/upper_mac/scan_connection/tests/hmfm_fixture.h"

namespace hmfm_test {
namespace {

using sim::air::ApConfig;
using sim::air::SimAccessPoint;

constexpr uint8_t kMe[6] = {0x02, 0, 0, 0, 0, 1};

TEST_F(HmfmTest, ABeaconCreatesTheEntryAndPostsReceiveAndChange) {
  Start();
  ApConfig c;
  c.rsn = true;
  c.wmm = true;
  c.ht = 1;
  SimAccessPoint ap(c);
  ASSERT_EQ(Rx(ap.Beacon(1000)), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(PostedIds(), (std::vector<ULONG>{HMAC_EV_RX_BEACON, HMAC_EV_BSS_ENTRY_CHANGED}));
  BssDescription d;
  ASSERT_TRUE(Entry(Key(c.bssid, c.ssid), &d));
  EXPECT_EQ(d.channel, 6);
  EXPECT_EQ(d.infrastructureType, kBssInfraInfrastructure);
  EXPECT_EQ(d.beaconInterval, 100);
  EXPECT_EQ(d.capability, 0x0011);
  EXPECT_EQ(d.ofdmClass, kBssOfdmSupported);  // CCK basic, OFDM supported
  EXPECT_EQ(d.htPresent, 1);
  EXPECT_EQ(d.apHt.fortyMhzCapable, 1);
  EXPECT_EQ(d.apHt.ampduExponent, 3);
  EXPECT_EQ(d.apHt.mpduSpacing, 5);
  EXPECT_EQ(d.apHt.twoStreams, 1);
  EXPECT_EQ(d.apHt.secondaryOffset, 1);
  EXPECT_EQ(d.apHt.protection, 2);
  EXPECT_EQ(d.signal.strongest, 50);
  EXPECT_EQ(d.ie.lists[kIeKindWmm].count, 1u);
  EXPECT_EQ(d.ie.lists[27].count, 1u);  // RSN
  EXPECT_EQ(mibOrdTblGet(Upper()->ordTable, kUtilOrdBssTableCount), 1u);
  EXPECT_EQ(mibOrdTblGet(Upper()->ordTable, kHmfmOrdBeaconRxCount), 1u);
}

}  // namespace
}  // namespace hmfm_test
