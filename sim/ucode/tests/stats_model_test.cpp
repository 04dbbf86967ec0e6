// The statistics model: the temperature in each generation's raw form, Tolvar's sensor,
// a disconnected chain, false alarms against the last command 168.
#include <gtest/gtest.h>

#include <vector>

#include "sim/ucode/command_model.h"
#include "sim/ucode/stats_model.h"

namespace sim::ucode {
namespace {

// Reads a little-endian word. The top byte is widened to unsigned before the shift because a value
// of 0x80 or more would otherwise reach the sign bit of an int. The caller must make sure that at
// + 4 bytes exist.
uint32_t Get32(const std::vector<uint8_t>& b, size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

// Builds the 24-byte body as twelve little-endian words. The arguments do not land in parameter
// order: C and D go to words 3 and 4, A and B to words 6 and 7.
std::vector<uint8_t> Table(uint16_t ofdmA, uint16_t ofdmB, uint16_t ofdmC, uint16_t ofdmD) {
  const uint16_t w[12] = {1, 100, 100, ofdmC, ofdmD, 200, ofdmA, ofdmB, 190, 390, 125, 62};
  std::vector<uint8_t> b;
  for (uint16_t v : w) {
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
  }
  return b;
}

// CalvexB reports degrees Celsius as a 24-bit two's complement number: 303 K gives 30, and 263 K
// gives -10, which is 0x1000000 - 10 = 0xFFFFF6.
TEST(StatsModelTest, RawTemperaturePerGeneration) {
  StatsModel m;
  m.SetKelvin(303);
  EXPECT_EQ(Get32(m.Notification(Generation::CalvexB, 6, true), statsrec::kRawTemperature), 30u);
  m.SetKelvin(263);
  EXPECT_EQ(Get32(m.Notification(Generation::CalvexB, 6, true), statsrec::kRawTemperature), 0xFFFFF6u);
  m.SetOstrelBase(600);
  m.SetKelvin(590);
  EXPECT_EQ(Get32(m.Notification(Generation::CalvexC, 6, true), statsrec::kRawTemperature), 50u);
  m.SetReadingSet(1);
  const auto b = m.Notification(Generation::Tolvar, 6, true);
  EXPECT_EQ(Get32(b, statsrec::kFlags) & 0x8u, 0x8u);
  EXPECT_GT(Get32(b, statsrec::kRawTemperature), static_cast<uint32_t>(StatsModel::kSets[1].b));
}

// The three references and the measurement as the script reads them, by 0x9F and tune.
TEST(StatsModelTest, SensorWordsFollowRegister9FAndTune) {
  StatsModel m;
  m.SetKelvin(300);
  // Joins the two sensor words into one 24-bit value: the low byte of the 0x9005 word is dropped
  // and the 0x9006 word is placed from bit 8 up.
  auto reading = [&](uint16_t reg, uint16_t channel) {
    const uint32_t w0 = *m.SensorWord(0x9005, reg, channel), w1 = *m.SensorWord(0x9006, reg, channel);
    return static_cast<int32_t>((w1 << 8 | w0 >> 8) & 0xFFFFFF);
  };
  // Register values 0x0A, 0x22 and 0x12 select the references a, b and c, and 0x06 below selects
  // the measurement. Channel 40 reads from set 0 and channel 44 from set 1.
  EXPECT_EQ(reading(0x0A, 40), StatsModel::kSets[0].a);
  EXPECT_EQ(reading(0x22, 40), StatsModel::kSets[0].b);
  EXPECT_EQ(reading(0x12, 44), StatsModel::kSets[1].c);
  const int32_t r = reading(0x06, 40);
  const StatsModel::SensorSet& s = StatsModel::kSets[0];
  // Turns the measurement back into kelvin through the references. The division truncates, so the
  // model's rounding has to leave exactly 300 here.
  EXPECT_EQ((r - s.b) * 259 / (s.c - s.a), 300);
  EXPECT_FALSE(m.SensorWord(0x9007, 0x06, 40));
}

TEST(StatsModelTest, DisconnectedChainIsQuieterAndAtTheFloor) {
  StatsModel m;
  m.SetLink(-50, -95);
  m.DisconnectChain(2);
  const auto b = m.Notification(Generation::Tolvar, 6, true);
  // The chain fields are 4 bytes apart, so offset 8 is chain 2, the disconnected one. It reads 20
  // below chain 0.
  EXPECT_EQ(Get32(b, statsrec::kChainSignal) - Get32(b, statsrec::kChainSignal + 8), 20u);
  EXPECT_EQ(Get32(b, statsrec::kChainNoise + 8) & 0xFF, 0u);
  EXPECT_NE(Get32(b, statsrec::kChainNoise) & 0xFF, 0u);
}

// Through the command model: 168 is decoded and kept, and the false alarms per period fall
// as the OFDM thresholds rise; the counters are cumulative.
TEST(StatsModelTest, FalseAlarmsFallAsThresholdsRise) {
  CommandModel c;
  // A reference into the command model, so tables applied through c show up in m.
  StatsModel& m = c.Stats();
  m.SetFalseAlarmBase(100, 0, 2);
  EXPECT_EQ(m.OfdmFalseAlarmsPerPeriod(), 100u);
  const auto table = Table(95, 175, 110, 225);  // 20 steps above Tolvar's start
  EXPECT_FALSE(c.Apply(Generation::Tolvar, kSensitivityCommand, table).flags & kReplyRefused);
  ASSERT_TRUE(m.LastSensitivity());
  EXPECT_EQ(m.LastSensitivity()->ofdmA, 95);
  EXPECT_EQ(m.LastSensitivity()->ofdmD, 225);
  // Twenty steps at 2 alarms each take 40 off the base of 100.
  EXPECT_EQ(m.OfdmFalseAlarmsPerPeriod(), 60u);
  const auto first = m.Notification(Generation::Tolvar, 6, true);
  const auto second = m.Notification(Generation::Tolvar, 6, true);
  // The counter adds up over notifications, so one period's alarms are the difference between two
  // of them.
  EXPECT_EQ(Get32(second, statsrec::kOfdmFalseAlarms) - Get32(first, statsrec::kOfdmFalseAlarms), 60u);
  const std::vector<uint8_t> shortTable(10, 0);
  EXPECT_TRUE(c.Apply(Generation::Tolvar, kSensitivityCommand, shortTable).flags & kReplyRefused);
  // The refused short table is not counted, so the count stays at the one accepted command.
  EXPECT_EQ(m.SensitivityCommands(), 1u);
}

}  // namespace
}  // namespace sim::ucode
