// The sensitivity calibration on the simulated adapter: the thresholds against the
// model's false alarms, the table sent only when it changed, the restart after missed
// beacons, the modes, the false-alarm arithmetic and the high-density override.
#include "win_driver/lower_mac/calibration/tests/mcalib_rx_fixture.h"

namespace mmactest {
namespace {

using sim::ucode::statsrec::kCckFalseAlarms;
using sim::ucode::statsrec::kChainNoise;
using sim::ucode::statsrec::kOfdmFalseAlarms;

class SensitivityTest : public RxCalibTest {
 protected:
  void Associated(Family family) {
    Start(family, kReceiverSlots | 2);
    ASSERT_EQ(Rxon(6, false), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(Rxon(6, true), NDIS_STATUS_SUCCESS);
  }
  uint32_t Tables() { return stats().SensitivityCommands(); }
  void Mode(ULONG mode) { calib()->regIntTable->values[kRegSensitivityMode] = mode; }
  // A record whose counters advance by `ofdm` and `cck` from the state's last ones.
  std::vector<uint8_t> Advance(uint32_t ofdm, uint32_t cck) {
    std::vector<uint8_t> body = Body();
    Put32(body, kOfdmFalseAlarms, sens()->lastCounters[0] + ofdm);
    Put32(body, kOfdmFalseAlarms + 4, sens()->lastCounters[1]);
    Put32(body, kCckFalseAlarms, sens()->lastCounters[2] + cck);
    Put32(body, kCckFalseAlarms + 4, sens()->lastCounters[3]);
    return body;
  }
};

// From too many false alarms the thresholds rise until the model's rates are within the
// bounds (5 to 50 per 204,800 µs), and stay: the unchanged table is not sent again.
TEST_F(SensitivityTest, ThresholdsRiseToTheBoundsAndStay) {
  for (Family family : {Family::Tolvar, Family::CalvexB}) {
    Associated(family);
    ASSERT_TRUE(stats().LastSensitivity());
    EXPECT_EQ(stats().LastSensitivity()->ofdmA, 90);
    stats().SetFalseAlarmBase(120, 120, 2);
    for (int i = 0; i < 30; i++) Statistics();
    const uint32_t tables = Tables();
    for (int i = 0; i < 10; i++) Statistics();
    EXPECT_EQ(Tables(), tables);
    EXPECT_LE(stats().OfdmFalseAlarmsPerPeriod(), 50u);
    EXPECT_GE(stats().OfdmFalseAlarmsPerPeriod(), 5u);
    EXPECT_LE(stats().CckFalseAlarmsPerPeriod(), 50u);
    EXPECT_GE(stats().CckFalseAlarmsPerPeriod(), 5u);
    EXPECT_GT(stats().LastSensitivity()->ofdmA, 90);
    // A counter that went back (a microcode restart) counts its new value.
    stats().SetCounters(0, 0);
    Statistics();
    EXPECT_EQ(Tables(), tables);
    // More than five missed beacons restart from the initial thresholds.
    nic().microcode.SendNotification(sim::ucode::kMissedBeaconsNotificationId, sim::ucode::StatsModel::MissedBeacons(5));
    Run(3000);
    EXPECT_EQ(Tables(), tables);
    nic().microcode.SendNotification(sim::ucode::kMissedBeaconsNotificationId, sim::ucode::StatsModel::MissedBeacons(6));
    Run(3000);
    EXPECT_EQ(Tables(), tables + 1);
    EXPECT_EQ(stats().LastSensitivity()->ofdmA, 90);
    // The initial table again: not sent again.
    ASSERT_EQ(Rxon(6, false), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(Tables(), tables + 1);
    Destroy();
    NdisCloseConfiguration(context_.configHandle);
    context_.configHandle = nullptr;
    Upper() = UpperCalls{};
  }
}

// F × 204,800 is compared in 64 bits: 20,972 false alarms are too many, not (wrapped) too
// few.
TEST_F(SensitivityTest, FalseAlarmTestDoesNotOverflow) {
  Associated(Family::Tolvar);
  ASSERT_EQ(Route(Advance(20972, 20)), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(sens()->ofdmA, 91u);
  EXPECT_EQ(sens()->ofdmC, 106u);
}

// A raise of the energy threshold stops at its cap but never lowers it.
TEST_F(SensitivityTest, EnergyRaiseNeverLowers) {
  struct Case {
    Family family;
    ULONG start, after;
  } cases[] = {{Family::Tolvar, 100, 100}, {Family::Tolvar, 90, 92}, {Family::CalvexB, 94, 95}};
  for (const Case& c : cases) {
    Associated(c.family);
    SensitivityState* t = sens();
    t->energyThreshold = c.start;
    t->previousEnergyState = 2;
    t->maxEnergy = 50;
    std::vector<uint8_t> body = Advance(20, 0);  // too few CCK false alarms
    for (int n = 0; n < 3; n++) Put32(body, kChainNoise + 4 * n, 10u << 8 | 20);
    ASSERT_EQ(Route(body), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(sens()->energyState, 1u);
    EXPECT_EQ(sens()->energyThreshold, c.after) << c.start;
    Destroy();
    NdisCloseConfiguration(context_.configHandle);
    context_.configHandle = nullptr;
    Upper() = UpperCalls{};
  }
}

// "SensitivityMode": 0 both CCK steps, 1 the energy step only, 2 the auto-correlation step
// only, anything else fails.
TEST_F(SensitivityTest, Modes) {
  struct Case {
    ULONG mode;
    NDIS_STATUS status;
    ULONG energy, cckA;
  } cases[] = {{0, NDIS_STATUS_SUCCESS, 98, 168},
               {1, NDIS_STATUS_SUCCESS, 98, 165},
               {2, NDIS_STATUS_SUCCESS, 100, 168},
               {3, STATUS_UNSUCCESSFUL, 100, 165}};
  Associated(Family::Tolvar);
  for (const Case& c : cases) {
    Mode(c.mode);
    sens()->energyThreshold = 100;
    sens()->cckA = 165;
    sens()->previousEnergyState = 0;
    EXPECT_EQ(Route(Advance(20, 120)), c.status) << c.mode;
    EXPECT_EQ(sens()->energyThreshold, c.energy) << c.mode;
    EXPECT_EQ(sens()->cckA, c.cckA) << c.mode;
  }
}

// The high-density override programs its thresholds on the saved statistics; after the
// reply the 32-byte record goes to the high-density service. A short record is refused.
TEST_F(SensitivityTest, HighDensityOverride) {
  Associated(Family::CalvexB);
  SetOrdinal(MIB_CHANNEL_MAX_TX_POWER, 17);
  Statistics();
  RxSeens().clear();
  LONG record[8] = {0, -80, -70, 0, 0, 0, 0, 2};
  ASSERT_EQ(fpStartFlowWithEvent(fp(), MMAC_EV_HD_PARAMS_CHANGED, 1, record, 20), WDRV_STATUS_BAD_ARGUMENT);
  ASSERT_EQ(fpStartFlowWithEvent(fp(), MMAC_EV_HD_PARAMS_CHANGED, 1, record, sizeof(record)), NDIS_STATUS_SUCCESS);
  Run(3000);
  ASSERT_TRUE(stats().LastSensitivity());
  EXPECT_EQ(stats().LastSensitivity()->energy, 80);
  EXPECT_EQ(stats().LastSensitivity()->barker, 70);
  EXPECT_EQ(sens()->hdActive, 0);
  ASSERT_EQ(Seen(MMAC_EV_SENSITIVITY_PARAMS_CHANGED), 1u);
  const std::vector<UCHAR>& d = RxSeens().back().data;
  ASSERT_EQ(d.size(), 32u);
  LONG words[8];
  std::memcpy(words, d.data(), sizeof(words));
  EXPECT_EQ(words[0], 0);
  EXPECT_EQ(words[1], -80);
  EXPECT_EQ(words[2], -70);
  EXPECT_EQ(words[3], 17);
  for (int i = 4; i < 8; i++) EXPECT_EQ(words[i], 0);
}

}  // namespace
}  // namespace mmactest

namespace mmactest {
namespace {

// "AutoCorrCckMinVal" within 125-200 starts CCK auto-correlation A; outside, the default.
TEST_F(SensitivityTest, CckStartFromTheRegistry) {
  for (auto [value, start] : {std::pair<ULONG, ULONG>{150, 150}, {201, 125}}) {
    registry().SetInt("AutoCorrCckMinVal", value);
    Associated(Family::Tolvar);
    EXPECT_EQ(sens()->cckA, start) << value;
    EXPECT_EQ(stats().LastSensitivity()->cckA, start) << value;
    Destroy();
    NdisCloseConfiguration(context_.configHandle);
    context_.configHandle = nullptr;
    Upper() = UpperCalls{};
  }
}

}  // namespace
}  // namespace mmactest
