// The 802.11n mode turned on through the host while connected: the policy sets its HT rate
// mask again and writes it down to the lower MAC.
#include <gtest/gtest.h>

#include <cstring>

#include "tests/e2e/tests/hcnct_scenario.h"
#include "tests/e2e/tests/os_connect_scene.h"
#include "win_driver/lower_mac/core/mmac_ordinals.h"
#include "win_driver/upper_mac/core/hmac_pt.h"

namespace e2e {
namespace {

constexpr ULONG k11nModeOid = 0xFF10013A;

ULONG LowerOrdinal(os::OsLink& l, ULONG ordinal) {
  ULONG v = 0;
  hmacAlPtGetOrdinal(l.stack.upper(), ordinal, &v);
  return v;
}

TEST(PolicyHtUpdateHost, ElevenNOnWhileConnectedWritesTheHtMaskDown) {
  os::OsLink l;
  ASSERT_TRUE(l.ok()) << l.stack.error();
  FlowProcessor* up = l.stack.upper();
  ASSERT_EQ(hmacAlPtSetOrdinal(up, MIB_HT_MODE, 0), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(hmacAlPtSetOrdinal(up, MIB_CHANNEL_TABLE_BANDS, LowerOrdinal(l, MIB_CHANNEL_TABLE_BANDS) | 0x40u),
            NDIS_STATUS_SUCCESS);
  l.Connect();
  ASSERT_TRUE(l.Connected()) << l.Text(l.last.connectMark);
  ASSERT_EQ(hmacAlPtSetOrdinal(up, MIB_HT_SUPPORTED, 0x55), NDIS_STATUS_SUCCESS);

  std::vector<uint8_t> on(4, 0);
  on[0] = 1;
  const auto r = l.stack.host().PrivateMethod(k11nModeOid, 2, on, 0, true);
  ASSERT_EQ(r.status, NDIS_STATUS_SUCCESS);
  AssociatedStack::Run(200);
  EXPECT_EQ(LowerOrdinal(l, MIB_HT_MODE), 1u);
  // No fixed HT rates in the registry: every MCS of the mask.
  EXPECT_EQ(LowerOrdinal(l, MIB_HT_SUPPORTED), 0xFFFFFFu);
}

}  // namespace
}  // namespace e2e
