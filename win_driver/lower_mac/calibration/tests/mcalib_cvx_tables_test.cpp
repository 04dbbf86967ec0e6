// Calvex transmit-power tables from EEPROM images built from named fields: the tables the
// RXONs send, the defaults, refused calibrations, revision 0x94's clamp and gains,
// temperature.
#include <algorithm>
#include <cmath>

#include "win_driver/lower_mac/calibration/tests/mcalib_cvx_fixture.h"

namespace mmactest {
namespace {

using sim::device::EepromFields;

// Chains in use per family.
struct Chains {
  ULONG first, last;
};
Chains ChainsOf(Family f) {
  if (f == Family::CalvexA) return {1, 1};
  if (f == Family::CalvexC) return {0, 0};
  return {0, 2};
}

EepromFields Fields4() {
  EepromFields f;
  f.calib_version = 4;
  f.calib_area = LinearArea4();
  return f;
}

// The index every chain's entry j must carry for a channel maximum of `dbm`, with a 2.4 GHz
// limit of `limit` dBm (-1: none): target = min(2 x maximum - rate backoff, group maximum
// 60 - EEPROM backoff, 2 x limit); the samples' line gives index = 55 - (2 x target - 10)
// x 10 / 16, rounded half up; entries 24 and 25 eight steps weaker.
int ExpectedIndex4(ULONG j, int dbm, int limit) {
  static constexpr int kEeprom[8] = {10, 10, 10, 10, 10, 13, 17, 20};
  const int rate = j < 8 || j == 24 ? 0 : j < 16 || j == 25 ? 6 : 9;
  const int eeprom = j >= 24 ? 10 : kEeprom[j % 8];
  int target = std::min(2 * dbm - rate, 60 - eeprom);
  if (limit >= 0 && j < 24) target = std::min(target, 2 * limit);
  const int index = static_cast<int>(std::floor(55.5 - (2 * target - 10) * 0.625));
  return j >= 24 ? index + 8 : index;
}

class CvxTablesTest : public CvxTest, public ::testing::WithParamInterface<Family> {};

// RXONs to 5 GHz channel 36 and 2.4 GHz channel 6 send the tables the formulas give, on
// the revision's chains only.
TEST_P(CvxTablesTest, RxonSendsTheComputedTableOfTheNewChannel) {
  EepromFields f = Fields4();
  std::array<uint8_t, 26> limits{};
  for (int c = 1; c <= 13; c++) {
    limits[2 * c - 2] = 0x11;
    limits[2 * c - 1] = 15;
  }
  limits[11] = 12;  // channel 6
  f.limit_area = limits;
  Start(GetParam(), f);
  const Chains chains = ChainsOf(GetParam());
  ASSERT_EQ(data()->eepromCalValid, 1);
  ASSERT_EQ(data()->firstChain, chains.first);
  ASSERT_EQ(data()->lastChain, chains.last);

  struct Case {
    ULONG channel;
    bool band24, ht40, upper;
    UCHAR firstBytes[4];
    int limit;
  };
  // Channel 40 at 40 MHz with the control channel in the upper half: channel 36's 40 MHz
  // record. 40 MHz records take no 2.4 GHz limit.
  for (const Case& c : {Case{36, false, false, false, {0, 1, 36, 23}, -1},
                        Case{6, true, false, false, {1, 1, 6, 23}, 12},
                        Case{40, false, true, true, {0, 1, 40, 23}, -1},
                        Case{3, true, true, false, {1, 1, 3, 23}, -1}}) {
    SCOPED_TRACE(c.channel);
    const LONG band = c.band24 ? 0 : 1;
    const UCHAR record = static_cast<UCHAR>(c.upper ? c.channel - 4 : c.channel);
    UCHAR* info = c.ht40 ? mibChTlbGetChannelCurrentInfoFat(mib()->chTable, band, record)
                         : mibChTlbGetChannelCurrentInfo(mib()->chTable, band, record);
    ASSERT_TRUE(info[kChannelInfoFlags] & CHANNEL_FLAG_VALID);
    const int dbm = cvxChannelMaxPower(info);
    model().ClearLog();
    SendRxon(Rxon(c.channel, c.band24, c.ht40, c.upper));
    ASSERT_FALSE(model().Tables().empty());
    const sim::ucode::PowerTable& t = model().Tables().back();
    EXPECT_EQ(t.id, HOST_CMD_TX_POWER_TABLE);
    EXPECT_EQ(std::vector<uint8_t>(t.bytes.begin(), t.bytes.begin() + 4),
              std::vector<uint8_t>(c.firstBytes, c.firstBytes + 4));
    for (ULONG chain = 0; chain < 3; chain++)
      for (ULONG j = 0; j < 26; j++) {
        if (chain < chains.first || chain > chains.last) {
          EXPECT_EQ(t.radio[j][chain] | t.dsp[j][chain], 0) << chain << "/" << j;
          continue;
        }
        EXPECT_EQ(model().IndexOf(t, static_cast<int>(chain), static_cast<int>(j)), ExpectedIndex4(j, dbm, c.limit))
            << chain << "/" << j;
      }
    EXPECT_TRUE(data()->flags & CVX_TXP_MEAS_PENDING);
    EXPECT_EQ(Ordinal(MIB_CHANNEL_MAX_TX_POWER), static_cast<ULONG>(dbm));
    const UCHAR* eeprom = c.ht40 ? mibChTlbGetChannelEepromInfoFat(mib()->chTable, band, record)
                                 : mibChTlbGetChannelEepromInfo(mib()->chTable, band, record);
    EXPECT_EQ(Ordinal(MIB_TX_POWER_HW_LIMIT), static_cast<ULONG>(static_cast<LONG>(static_cast<CHAR>(eeprom[1]))));
  }
}

// Layout 1-3 tables hit the samples' indices exactly where a target is a sample power.
TEST_P(CvxTablesTest, OrigLayoutComputesFromTheFiveSamples) {
  EepromFields f;
  f.calib_version = 2;
  f.calib_area = LinearAreaOrig();
  Start(GetParam(), f);
  ASSERT_EQ(data()->eepromCalValid, 1);
  // The service's old-layout mark lands in the flags, not in the record's first word.
  const LONG channel = data()->channel;
  ASSERT_EQ(fpStartFlowWithEvent(fp(), MMAC_EV_CALIB_DATA_VALID, 0, nullptr, 0), NDIS_STATUS_SUCCESS);
  Run(1000);
  EXPECT_TRUE(data()->flags & CVX_TXP_NO_TEMPERATURE);
  EXPECT_EQ(data()->channel, channel);
  const Chains chains = ChainsOf(GetParam());
  // Targets 30, 24, 21: samples 4 and 3, then half-way between samples 2 and 3.
  for (ULONG j = 0; j < 26; j++) {
    const LONG expected = j < 8 ? 10 : j < 16 ? 20 : j < 24 ? 25 : j == 24 ? 18 : 28;
    ChannelTxPowerEntry* e = Entry(1, 36, chains.first, j);
    EXPECT_EQ(e->powerIndex, expected) << j;
    EXPECT_EQ(e->targetPower, j < 8 || j == 24 ? 30 : j < 16 || j == 25 ? 24 : 21) << j;
  }
}

INSTANTIATE_TEST_SUITE_P(Revisions, CvxTablesTest,
                         ::testing::Values(Family::CalvexA, Family::CalvexB, Family::CalvexC));

// Version 0: index 59 on the listed channels, entries 24 and 25 eight steps weaker.
TEST_F(CvxTest, VersionZeroGivesTheDefaults) {
  EepromFields f;
  f.calib_version = 0;
  Start(Family::CalvexB, f);
  EXPECT_EQ(data()->eepromCalValid, 0);
  EXPECT_EQ(data()->tablesValid, 1);
  struct Case {
    LONG band;
    ULONG channel, entry;
    UCHAR radio, dsp;
  };
  for (const Case& c : {Case{1, 36, 0, 6, 92}, Case{1, 36, 23, 6, 92}, Case{1, 36, 24, 4, 92}, Case{1, 36, 25, 4, 92},
                        Case{0, 6, 10, 6, 92}}) {
    ChannelTxPowerEntry* e = Entry(c.band, c.channel, 2, c.entry);
    EXPECT_EQ(e->radioGain, c.radio) << c.channel << "/" << c.entry;
    EXPECT_EQ(e->dspGain, c.dsp) << c.channel << "/" << c.entry;
  }
}

// Calibrations that cannot be used leave the calibration invalid and the defaults in force.
struct Spoiled {
  const char* name;
  void (*spoil)(sim::device::CvxCalibArea&);
};
class CvxRefusedTest : public CvxTest, public ::testing::WithParamInterface<Spoiled> {};

TEST_P(CvxRefusedTest, LeavesTheDefaults) {
  EepromFields f = Fields4();
  GetParam().spoil(*f.calib_area);
  Start(Family::CalvexC, f);
  EXPECT_EQ(data()->eepromCalValid, 0);
  // Index 59 on revision 0x94, band 1.
  EXPECT_EQ(Entry(1, 36, 0, 0)->radioGain, 22);
  EXPECT_EQ(Entry(1, 36, 0, 0)->dspGain, 104);
}

INSTANTIATE_TEST_SUITE_P(
    Images, CvxRefusedTest,
    ::testing::Values(Spoiled{"maximum39", [](sim::device::CvxCalibArea& a) { a.groups[0][3].max_power = 39; }},
                      Spoiled{"equalPowers",
                              [](sim::device::CvxCalibArea& a) {
                                for (auto& s : a.groups[0][1].samples) s.power = 20;
                              }},
                      Spoiled{"channelWithoutEntry",
                              [](sim::device::CvxCalibArea& a) { a.groups[0][2].sample_channel = 37; }},
                      Spoiled{"chainWithoutGroups",
                              [](sim::device::CvxCalibArea& a) {
                                for (auto& g : a.groups[0]) g = {};
                              }}),
    [](const ::testing::TestParamInfo<Spoiled>& i) { return std::string(i.param.name); });

// A group sampled at channel 0 is accepted whatever its maximum; a channel above every
// group frequency left takes the highest group that has one.
TEST_F(CvxTest, UnsampledGroupIsAccepted) {
  EepromFields f = Fields4();
  f.calib_area->groups[0][6] = {};
  f.calib_area->groups[0][6].max_power = 3;
  Start(Family::CalvexC, f);
  EXPECT_EQ(data()->eepromCalValid, 1);
  EXPECT_EQ(getCvxTxCorrectionEntry(data(), 1, 165)->group, 5);
}

// An empty 2.4 GHz group on every chain leaves its channels at the default index (59 on
// the listed channels, eight steps weaker for entries 24 and 25), not at index 0.
TEST_F(CvxTest, EmptyGroupOnEveryChainKeepsTheDefaultIndex) {
  EepromFields f = Fields4();
  for (auto& chain : f.calib_area->groups) chain[0] = {};
  Start(Family::CalvexB, f);
  ASSERT_EQ(data()->eepromCalValid, 1);
  struct Case {
    ULONG entry;
    UCHAR radio, dsp;
  };
  for (ULONG chain = 0; chain <= 2; chain++)
    for (const Case& c : {Case{0, 6, 92}, Case{23, 6, 92}, Case{24, 4, 92}, Case{25, 4, 92}}) {
      ChannelTxPowerEntry* e = Entry(0, 6, chain, c.entry);
      EXPECT_EQ(e->radioGain, c.radio) << chain << "/" << c.entry;
      EXPECT_EQ(e->dspGain, c.dsp) << chain << "/" << c.entry;
    }
}

// Revision 0x94's gain rows and its clamp, which follows the band being computed.
TEST(CvxGainsTest, RevisionGainRowsAndClamp) {
  CvxTxPowerData d = {};
  struct Gains {
    ULONG revision;
    LONG index, band;
    UCHAR radio, dsp;
  };
  for (const Gains& g : {Gains{0x84, 59, 1, 6, 92}, Gains{0x84, 67, 0, 4, 92}, Gains{0x84, 0, 1, 59, 110},
                         Gains{0x84, 90, 1, 0, 92}, Gains{0x94, 3, 1, 0, 208}, Gains{0x94, 16, 1, 1, 110},
                         Gains{0x94, 83, 1, 32, 104}, Gains{0x94, 79, 0, 39, 104}, Gains{0x94, -2, 0, 0, 110}}) {
    d.hwRevision = g.revision;
    UCHAR radio = 0, dsp = 0;
    cvxGetGainsForPowerIndex(&d, g.index, g.band, &radio, &dsp);
    EXPECT_EQ(radio, g.radio) << g.revision << "/" << g.index;
    EXPECT_EQ(dsp, g.dsp) << g.revision << "/" << g.index;
  }
  struct Clamp {
    ULONG revision, flags;
    LONG currentBand, computedBand, x, result;
  };
  for (const Clamp& c : {Clamp{0x94, 0, 1, 1, 2, 4}, Clamp{0x94, 0, 0, 0, 2, 2}, Clamp{0x94, 0, 0, 1, 2, 4},
                         Clamp{0x94, CVX_TXP_SV_MODE, 1, 1, 2, 2}, Clamp{0x84, 0, 1, 1, 2, 2},
                         Clamp{0x84, 0, 1, 1, -3, 0}, Clamp{0x84, 0, 1, 1, 90, 83}}) {
    d.hwRevision = c.revision;
    d.flags = c.flags;
    d.band = c.currentBand;
    EXPECT_EQ(cvxClampIndex(&d, c.x, c.computedBand), c.result) << c.revision << "/" << c.x;
  }
}

// On revision 0x94 a 5 GHz table computed while 2.4 GHz is current stores no index below
// 4, and the temperature compensation takes the 5 GHz gains for it.
TEST_F(CvxTest, OstrelClampAndCompensationUseTheComputedBand) {
  EepromFields f = Fields4();
  f.band52_low[1].max_power = 25;  // channel 36: target 50, beyond the strongest sample
  Start(Family::CalvexC, f);
  SetTemperature(30);
  SendRxon(Rxon(6, true));
  ASSERT_EQ(data()->band, 0);
  EXPECT_EQ(Entry(1, 36, 0, 0)->powerIndex, 4);
  EXPECT_EQ(Entry(1, 36, 0, 0)->dspGain, 196);
  // 5 degrees: nothing; 6: the current channel's table goes out again.
  model().ClearLog();
  SetTemperature(35);
  InFlow([&](FlowContext* flow) { mcalibCvxCompensateForTemperatureDif(slot(), data(), flow); });
  EXPECT_TRUE(model().Tables().empty());
  SetTemperature(36);
  InFlow([&](FlowContext* flow) { mcalibCvxCompensateForTemperatureDif(slot(), data(), flow); });
  ASSERT_EQ(model().Tables().size(), 1u);
  EXPECT_EQ(model().Tables()[0].channel, 6);
  EXPECT_EQ(data()->tablesTemperature, 36);
  // Channel 36's entry 8: index 6, whose 5 GHz gains are 0 and 175 (2.4 GHz: 3 and 110).
  EXPECT_EQ(Entry(1, 36, 0, 8)->powerIndex, 6);
  EXPECT_EQ(Entry(1, 36, 0, 8)->radioGain, 0);
  EXPECT_EQ(Entry(1, 36, 0, 8)->dspGain, 175);
}

// MIB_TEMPERATURE 500 (never measured): the last table temperature, or before any the
// factory temperature of group 2.
TEST_F(CvxTest, UnmeasuredTemperatureFallsBack) {
  EepromFields f = Fields4();
  f.calib_area->groups[0][2].samples[0].temperature = 28;
  Start(Family::CalvexB, f);
  mibOrdTblSet(mib()->ordTable, MIB_TEMPERATURE, 500);
  data()->tablesTemperature = 500;
  EXPECT_EQ(getCvxCurrentTemperature(slot()), 28);
  data()->tablesTemperature = 33;
  EXPECT_EQ(getCvxCurrentTemperature(slot()), 33);
  SetTemperature(60);
  EXPECT_EQ(getCvxCurrentTemperature(slot()), 60);
}

}  // namespace
}  // namespace mmactest
