// The Calvex transmit-power commands as the microcode model decodes them, and its
// amplifier's output for a table's gains.
#include <gtest/gtest.h>

#include "sim/device/eeprom_image.h"
#include "sim/ucode/txpower_model.h"

namespace sim::ucode {
namespace {

std::vector<uint8_t> Table(uint8_t band, uint8_t channel, uint8_t radio, uint8_t dsp) {
  std::vector<uint8_t> b(212, 0);
  b[0] = band;
  b[1] = 1;
  b[2] = channel;
  b[3] = 23;
  for (int j = 0; j < 26; j++)
    for (int c = 0; c < 3; c++) {
      b[4 + 8 * j + c] = radio;
      b[8 + 8 * j + c] = dsp;
    }
  return b;
}

TEST(TxPowerModelTest, DecodesTablesAndRefusesShortOnes) {
  TxPowerModel m;
  std::vector<uint8_t> t = Table(0, 36, 40, 110);
  EXPECT_FALSE(m.Apply(Generation::CalvexB, cmd::kTxPowerTable, Bytes(t.data(), 211)));
  ASSERT_TRUE(m.Apply(Generation::CalvexB, cmd::kTxPowerTable, Bytes(t.data(), t.size())));
  ASSERT_EQ(m.Tables().size(), 1u);
  EXPECT_EQ(m.Tables()[0].channel, 36);
  // Radio gain 40 is the seventh of the four-index steps, DSP 110 its first: index 24.
  EXPECT_EQ(m.IndexOf(m.Tables()[0], 1, 5), 24);
  std::vector<uint8_t> w(208, 0);
  EXPECT_FALSE(m.Apply(Generation::CalvexB, cmd::kWowlanTxPower, Bytes(w.data(), 207)));
  w[0] = 30;
  w[4] = 3;
  ASSERT_TRUE(m.Apply(Generation::CalvexB, cmd::kWowlanTxPower, Bytes(w.data(), w.size())));
  EXPECT_EQ(m.Wow()->channelMax, 30);
  EXPECT_EQ(m.Wow()->levelIndex, 3);
}

// Revision 0x94's 5 GHz rows: index 3 is radio 0 / DSP 208, index 17 radio 1 / DSP 104.
TEST(TxPowerModelTest, OstrelGainRows) {
  TxPowerModel m;
  m.SetCalibration(Generation::CalvexC, {});
  std::vector<uint8_t> t = Table(0, 36, 0, 208);
  ASSERT_TRUE(m.Apply(Generation::CalvexC, cmd::kTxPowerTable, Bytes(t.data(), t.size())));
  EXPECT_EQ(m.IndexOf(m.Tables()[0], 0, 0), 3);
  t = Table(0, 36, 1, 104);
  ASSERT_TRUE(m.Apply(Generation::CalvexC, cmd::kTxPowerTable, Bytes(t.data(), t.size())));
  EXPECT_EQ(m.IndexOf(m.Tables()[1], 0, 0), 17);
  t = Table(1, 6, 10, 104);
  ASSERT_TRUE(m.Apply(Generation::CalvexC, cmd::kTxPowerTable, Bytes(t.data(), t.size())));
  EXPECT_EQ(m.IndexOf(m.Tables()[2], 0, 0), 21);
}

}  // namespace
}  // namespace sim::ucode
