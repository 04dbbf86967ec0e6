// The channel validity checks against the lower MAC's channel table, on a running stack.
#include <gtest/gtest.h>

#include <vector>

#include "tests/e2e/assoc_fixture.h"
#include "win_driver/upper_mac/core/hmac_pt.h"
#include "win_driver/upper_mac/measurement/hmeasure.h"

namespace e2e {
namespace {

// Checks the channel validity answers of the measurement code on the upper flow processor of an
// associated stack. Each test builds the stack first and a Flow second, so the flow context is
// destructed while its flow processor still exists. One test compares two validity calls over the
// same band and channel pairs. The other first queries a channel's record through the pass-through
// path, then works out from it what the 40 MHz check must answer.
struct Flow {
  explicit Flow(FlowProcessor* fp) : fp(fp), flow(cfConstruct(fp)) {}
  ~Flow() { cfDestruct(flow); }
  FlowProcessor* fp;
  FlowContext* flow;
};

TEST(HmeasureTest, AChannelIsValidOnlyInItsOwnBand) {
  AssociatedStack stack;
  ASSERT_TRUE(stack.ok());
  Flow f(stack.upper());
  struct Case {
    ULONG band, channel;
    UCHAR valid;
  } cases[] = {{0, 6, 1}, {0, 1, 1}, {0, 36, 0}, {1, 36, 1}, {1, 6, 0}, {0, 200, 0}};
  for (const Case& c : cases) {
    // Both start at 9, which no case expects, so a call that reports success without writing its
    // answer fails.
    UCHAR valid = 9, forSwitch = 9;
    ASSERT_EQ(hMeasureUtilCheckValidChannel(f.fp, f.flow, c.band, c.channel, 2, &valid), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(valid, c.valid) << c.band << "/" << c.channel;
    ASSERT_EQ(hMeasureUtilCheckChannelForSwitch(f.fp, f.flow, c.channel, c.band, &forSwitch), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(forSwitch, c.valid);
  }
  UCHAR valid = 0;
  EXPECT_NE(hMeasureUtilCheckValidChannel(f.fp, nullptr, 0, 6, 2, &valid), NDIS_STATUS_SUCCESS);
  EXPECT_NE(hMeasureUtilCheckValidChannel(f.fp, f.flow, 0, 6, 2, nullptr), NDIS_STATUS_SUCCESS);
}

// The 40 MHz answer follows the channel's EEPROM record: allowed, and the extension on the
// side asked for or on either (position 4).
TEST(HmeasureTest, FortyMegahertzFollowsTheChannelsRecord) {
  AssociatedStack stack;
  ASSERT_TRUE(stack.ok());
  Flow f(stack.upper());
  int checked = 0;
  for (ULONG band : {0u, 1u}) {
    for (ULONG channel : {1u, 6u, 11u, 36u, 40u, 149u}) {
      std::vector<UCHAR> raw(ChannelListRequest::kFatLength, 0);
      raw[ChannelListRequest::band] = static_cast<UCHAR>(band);
      raw[ChannelListRequest::listType] = 11;
      raw[ChannelListRequest::channel] = static_cast<UCHAR>(channel);
      // A band and channel pair that the query refuses has no record to compare with and is
      // skipped; the count checked at the end keeps the test from passing on skips alone.
      if (hmacAlPtQueryInformation(f.fp, MMAC_CMD_SUPPORTED_CHANNELS, raw.data(), ChannelListRequest::kFatLength) !=
          NDIS_STATUS_SUCCESS)
        continue;
      const UCHAR* info = raw.data() + ChannelListRequest::records;
      for (ULONG position : {1u, 3u}) {
        UCHAR valid = 9;
        ASSERT_EQ(hMeasureUtilCheckValidFatChannel(f.fp, f.flow, band, channel, position, &valid), NDIS_STATUS_SUCCESS);
        // With bit 0 of info[0] set and info[3] equal to 3, position 3 expects 1 and position 1
        // expects 0; with bit 0 clear both expect 0.
        const UCHAR expected = (info[0] & 1) && (info[3] == position || info[3] == kFatExtensionEither) ? 1 : 0;
        EXPECT_EQ(valid, expected) << band << "/" << channel << " position " << position << " record " << int{info[3]};
        checked++;
      }
    }
  }
  EXPECT_GT(checked, 0);
}

}  // namespace
}  // namespace e2e
