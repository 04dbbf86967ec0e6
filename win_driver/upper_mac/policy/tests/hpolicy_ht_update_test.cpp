// The policy's answer to an 802.11n mode change: the HT rate mask set again and written down.
#include "win_driver/upper_mac/policy/hpolicy_oids.h"
#include "win_driver/upper_mac/policy/tests/hpolicy_ndis6_fixture.h"

namespace hpolicy_test {
namespace {

TEST_F(PolicyTest, ElevenNModeUpdateWritesTheHtMaskDown) {
  Start([](ConfigStore& r) {
    r.SetInt("FixedSupportedHtRates", 0x1FF0F);
    r.SetInt("DuplicateRateSupported", 0);
  });
  HmacPolicyService* p = P();
  ASSERT_NE(Handler(HMAC_EV_11N_MODE_UPDATED, kPolicyServiceId), nullptr);
  struct Case {
    const char* name;
    UCHAR mode;
    ULONG lowerAfter;  // MIB_HT_SUPPORTED, which starts at 0x55
  } cases[] = {
      {"off keeps the lower mask", 0, 0x55},
      {"any value but 1 keeps it", 2, 0x55},
      {"on writes the registry's mask", 1, 0x1FF0F},
  };
  for (const Case& c : cases) {
    SetLower(MIB_HT_SUPPORTED, 0x55);
    p->settings.htRateMask = 0;
    SetOrd(MIB_HT_ENABLED, 1);
    const ULONG data = c.mode | 0xAB00u;  // only the first byte counts
    EXPECT_EQ(Post(HMAC_EV_11N_MODE_UPDATED, &data, sizeof(data)), NDIS_STATUS_SUCCESS) << c.name;
    EXPECT_EQ(p->settings.ieee11nMode, c.mode) << c.name;
    EXPECT_EQ(Lower(MIB_HT_SUPPORTED), c.lowerAfter) << c.name;
    EXPECT_EQ(p->settings.htRateMask, c.mode == 1 ? 0x1FF0Fu : 0u) << c.name;
    EXPECT_EQ(Ord(MIB_HT_ENABLED), c.mode == 1 ? 0u : 1u) << c.name;
  }
  // Without data nothing changes.
  SetLower(MIB_HT_SUPPORTED, 0x55);
  Post(HMAC_EV_11N_MODE_UPDATED);
  EXPECT_EQ(Lower(MIB_HT_SUPPORTED), 0x55u);
  EXPECT_EQ(p->settings.ieee11nMode, 1);
}

TEST_F(PolicyTest, ElevenNModeUpdateWithoutFixedRatesWritesAllMcs) {
  Start();
  SetLower(MIB_HT_SUPPORTED, 0);
  const UCHAR on = 1;
  EXPECT_EQ(Post(HMAC_EV_11N_MODE_UPDATED, &on, 1), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Lower(MIB_HT_SUPPORTED), 0xFFFFFFu);
}

}  // namespace
}  // namespace hpolicy_test
