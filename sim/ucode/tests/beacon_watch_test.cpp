// The microcode's missed-beacon count and the notification body it gives.
#include <gtest/gtest.h>

#include "sim/ucode/beacon_watch.h"

namespace {

using sim::air::Mac;
using sim::ucode::BeaconWatch;

const Mac kBss = {0x02, 0x00, 0x00, 0x00, 0x00, 0xAA};
const Mac kOther = {0x02, 0x00, 0x00, 0x00, 0x00, 0xBB};

uint32_t U32(const std::vector<uint8_t>& b, size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

TEST(BeaconWatch, NotifiesFromTheThresholdOnWithTheConsecutiveCountFirst) {
  BeaconWatch w;
  EXPECT_FALSE(w.Check(true, kBss, 3));  // the association is seen: counting starts
  w.Heard(kBss);
  EXPECT_FALSE(w.Check(true, kBss, 3));
  EXPECT_FALSE(w.Check(true, kBss, 3));
  EXPECT_FALSE(w.Check(true, kBss, 3));
  auto body = w.Check(true, kBss, 3);
  ASSERT_TRUE(body);
  ASSERT_EQ(body->size(), 16u);
  EXPECT_EQ(U32(*body, 0), 3u);   // consecutive (byte 4 of the notification)
  EXPECT_EQ(U32(*body, 4), 3u);   // missed since the association
  EXPECT_EQ(U32(*body, 8), 4u);   // expected
  EXPECT_EQ(U32(*body, 12), 1u);  // received
  body = w.Check(true, kBss, 3);  // and at every further miss
  ASSERT_TRUE(body);
  EXPECT_EQ(U32(*body, 0), 4u);
  // A beacon ends the run.
  w.Heard(kBss);
  EXPECT_FALSE(w.Check(true, kBss, 3));
  EXPECT_EQ(w.Counts().consecutive, 0u);
  EXPECT_EQ(w.Counts().notifications, 2u);
}

TEST(BeaconWatch, OnlyTheAssociatedBssCountsAndAChangeStartsAfresh) {
  struct Case {
    const char* name;
    bool associated;
    Mac bssid;
  };
  const Case cases[] = {{"Unassociated", false, kBss}, {"OtherBssid", true, kOther}};
  for (const Case& c : cases) {
    BeaconWatch w;
    w.Check(true, kBss, 1);
    w.Heard(kOther);  // another BSS's beacon is no beacon of ours
    EXPECT_TRUE(w.Check(true, kBss, 1)) << c.name;
    EXPECT_FALSE(w.Check(c.associated, c.bssid, 1)) << c.name;
    EXPECT_EQ(w.Counts().missed, 0u) << c.name;
    EXPECT_EQ(w.Counts().expected, 0u) << c.name;
  }
  // Threshold 0: counted, never notified.
  BeaconWatch w;
  w.Check(true, kBss, 0);
  for (int i = 0; i < 20; i++) EXPECT_FALSE(w.Check(true, kBss, 0));
  EXPECT_EQ(w.Counts().consecutive, 20u);
}

}  // namespace
