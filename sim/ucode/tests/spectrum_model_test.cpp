// The microcode's channel-switch timing on its beacon clock.
#include <gtest/gtest.h>

#include <vector>

#include "platform/sched/sched.h"
#include "sim/ucode/command_model.h"

namespace sim::ucode {
namespace {

// A time unit is 1024 us, so this is the 100 TU beacon interval, 102400 us, in scheduler ticks.
// The cases below are built on it and must use the interval passed to Timing.
constexpr int64_t kIntervalTicks = 100 * 1024 * sched::kTicksPerUs;

// Lays out the timing command as the TSF in bytes 0-7 and the beacon interval in bytes 8-9, both
// little-endian; the other ten bytes stay zero.
std::vector<uint8_t> Timing(uint64_t tsfUs, uint16_t intervalTu) {
  std::vector<uint8_t> b(20, 0);
  for (int i = 0; i < 8; i++) b[i] = static_cast<uint8_t>(tsfUs >> (8 * i));
  b[8] = static_cast<uint8_t>(intervalTu);
  b[9] = static_cast<uint8_t>(intervalTu >> 8);
  return b;
}

// The body length depends on the generation, while the channel at byte 2 and the switch time at
// bytes 12-15 sit at the same place in each. Only the low byte of the channel is written, so it
// must stay below 256.
std::vector<uint8_t> Switch(Generation g, uint16_t channel, uint32_t switchTime) {
  std::vector<uint8_t> b(g == Generation::Brisel ? 64 : g == Generation::Tolvar ? 148 : 224, 0);
  b[2] = static_cast<uint8_t>(channel);
  for (int i = 0; i < 4; i++) b[12 + i] = static_cast<uint8_t>(switchTime >> (8 * i));
  return b;
}

struct Notified {
  uint8_t id;
  std::vector<uint8_t> body;
};

class SpectrumModelTest : public ::testing::Test {
 protected:
  // The scheduler is reset before each test so that no event left by an earlier one can reach this
  // sink, which captures the fixture.
  void SetUp() override {
    sched::Reset();
    m_.Spectrum().SetSink([this](uint8_t id, std::vector<uint8_t> body) { seen_.push_back({id, body}); });
  }
  void TearDown() override { sched::RunPending(); }
  CommandModel m_;
  std::vector<Notified> seen_;
};

struct DueCase {
  const char* name;
  Generation generation;
  uint64_t tsfUs;
  uint32_t switchTime;
  int64_t dueTicks;  // after the command
};

class SwitchDueTest : public SpectrumModelTest, public ::testing::WithParamInterface<DueCase> {};

TEST_P(SwitchDueTest, TheSwitchFallsDueAtItsBeaconTime) {
  const DueCase& c = GetParam();
  ASSERT_TRUE(m_.Spectrum().ApplyTiming(Timing(c.tsfUs, 100)));
  // PendingDue is an absolute time, so the clock is read before the command and subtracted to get
  // the delay.
  const int64_t asked = sched::Now();
  ASSERT_FALSE(m_.Apply(c.generation, cmd::kChanSwitch, Switch(c.generation, 44, c.switchTime)).Refused());
  ASSERT_TRUE(m_.Spectrum().PendingDue());
  EXPECT_EQ(*m_.Spectrum().PendingDue() - asked, c.dueTicks);
  EXPECT_TRUE(seen_.empty());
  // With a due time of 0 this moves nothing, and RunPending alone has to deliver the notification.
  sched::AdvanceBy(c.dueTicks);
  sched::RunPending();
  ASSERT_EQ(seen_.size(), 1u);
  EXPECT_EQ(seen_[0].id, kChannelSwitchNotificationId);
  EXPECT_EQ(seen_[0].body, (std::vector<uint8_t>{0, 0, 44, 0, 0, 0, 0, 0}));
}

// A switch time holds a beacon count above an offset in microseconds. The count starts at bit 24
// for Brisel, leaving 8 bits for it, and at bit 22 for the others, leaving 10.
INSTANTIATE_TEST_SUITE_P(
    Times, SwitchDueTest,
    ::testing::Values(
        // Beacon 3 + 1000 us from a clock at beacon 1 + 0: two intervals and 1000 us.
        DueCase{"LaterBeacon", Generation::CalvexA, 102400, (3u << 22) + 1000, 2 * kIntervalTicks + 10000},
        DueCase{"BriselFormat", Generation::Brisel, 0, (1u << 24) + 50, kIntervalTicks + 500},
        // The clock stands at beacon 5: beacon 4 has passed.
        DueCase{"PassedSwitchesAtOnce", Generation::Tolvar, 5 * 102400, 4u << 22, 0},
        // The beacon count wraps at 1024 (10 bits): from beacon 1023, beacon 0 is the next.
        DueCase{"AcrossTheWrap", Generation::CalvexB, 1023ull * 102400, 0, kIntervalTicks}),
    [](const auto& info) { return std::string(info.param.name); });

// With no timing command there is no beacon clock to measure 123456 against, so the switch is due
// now. The status 7 shows up in byte 4 of the notification.
TEST_F(SpectrumModelTest, WithoutTimingTheSwitchIsImmediateAndCarriesTheStatus) {
  m_.Spectrum().SetSwitchStatus(7);
  ASSERT_FALSE(m_.Apply(Generation::CalvexA, cmd::kChanSwitch, Switch(Generation::CalvexA, 40, 123456)).Refused());
  EXPECT_EQ(*m_.Spectrum().PendingDue(), sched::Now());
  sched::RunPending();
  ASSERT_EQ(seen_.size(), 1u);
  EXPECT_EQ(seen_[0].body, (std::vector<uint8_t>{0, 0, 40, 0, 7, 0, 0, 0}));
  EXPECT_EQ(m_.Spectrum().SwitchesDone(), 1u);
  // Nine bytes end in the middle of the interval field, so the timing is refused.
  EXPECT_FALSE(m_.Spectrum().ApplyTiming(std::vector<uint8_t>(9, 0)));
}

}  // namespace
}  // namespace sim::ucode
