// The receiver calibrations through the whole stack: after association with chain C
// disconnected, the chain-noise calibration finds chains A and B, announces them, and the
// next link-quality command of the AP's station leaves chain C out; meanwhile the
// sensitivity calibration programs its table and the adapter's temperature is measured.
#include <gtest/gtest.h>

#include "sim/ucode/alive_microcode.h"
#include "sim/ucode/stats_model.h"
#include "tests/e2e/assoc_fixture.h"
#include "win_driver/framework/flow.h"
#include "win_driver/framework/mib.h"
#include "win_driver/lower_mac/core/mmac_ordinals.h"

namespace e2e {
namespace {

constexpr uint32_t kAntennaC = 1u << 16;  // rate word bits 14-16: antennas A, B, C

bool AnyRateOnC(const sim::ucode::LinkQuality& table) {
  for (uint32_t rate : table.rates)
    if (rate & kAntennaC) return true;
  return false;
}

TEST(ReceiverCalibrationTest, DisconnectedChainLeavesTheLinkQualityCommand) {
  for (sim::device::Family family : {sim::device::Family::Tolvar, sim::device::Family::CalvexB}) {
    SCOPED_TRACE(static_cast<int>(family));
    const bool tolvar = family == sim::device::Family::Tolvar;
    StackOptions o;
    o.family = family;
    // Transmit power, temperature, chain noise, sensitivity.
    o.registry = [](platform::ndis::ConfigStore& r) { r.SetInt("CalibrationActive", 0x2282); };
    AssociatedStack s(o);
    ASSERT_TRUE(s.ok()) << s.error();
    ASSERT_EQ(s.Associate(), NDIS_STATUS_SUCCESS);
    auto& commands = s.microcode().commands();
    sim::ucode::StatsModel& stats = commands.Stats();
    ASSERT_TRUE(stats.LastSensitivity()) << "the table of the unassociated RXON";
    bool before = false;
    for (const auto& [station, table] : commands.LinkQualityTables()) before = before || AnyRateOnC(table);
    // Calvex B transmits on all three chains until told otherwise (Tolvar's rates use A and B).
    if (!tolvar) {
      EXPECT_TRUE(before) << "chain C in use before the calibration";
    }
    stats.DisconnectChain(2);
    stats.SetKelvin(323);
    MibOrdinalTable* ord = s.lower()->mib->ordTable;
    // The microcode's own statistics, one per beacon interval.
    s.microcode().SetOwnStatistics(true);
    AssociatedStack::Run(tolvar ? 2100 : 1700);
    EXPECT_EQ(mibOrdTblGet(ord, MIB_CHAIN_NOISE_RX_CHAINS), 3u);
    if (!tolvar) {
      EXPECT_EQ(mibOrdTblGet(ord, MIB_TEMPERATURE), 323u);
    }
    AssociatedStack::Run(200);
    ASSERT_FALSE(commands.LinkQualityTables().empty());
    for (const auto& [station, table] : commands.LinkQualityTables())
      EXPECT_FALSE(AnyRateOnC(table)) << "station " << int(station);
  }
}

// Too many false alarms: the microcode's periodic statistics make the sensitivity
// calibration raise its thresholds step by step until the rates are within the bounds
// (5 to 50 per period), after which the table is not sent again.
TEST(ReceiverCalibrationTest, FalseAlarmsFallAsThresholdsRise) {
  for (sim::device::Family family : {sim::device::Family::Tolvar, sim::device::Family::CalvexB}) {
    SCOPED_TRACE(static_cast<int>(family));
    StackOptions o;
    o.family = family;
    o.registry = [](platform::ndis::ConfigStore& r) { r.SetInt("CalibrationActive", 0x2282); };
    AssociatedStack s(o);
    ASSERT_TRUE(s.ok()) << s.error();
    ASSERT_EQ(s.Associate(), NDIS_STATUS_SUCCESS);
    sim::ucode::StatsModel& stats = s.microcode().commands().Stats();
    ASSERT_TRUE(stats.LastSensitivity());
    const uint16_t ofdmA = stats.LastSensitivity()->ofdmA;
    stats.SetFalseAlarmBase(120, 120, 2);
    s.microcode().SetOwnStatistics(true);
    uint32_t tables = stats.SensitivityCommands();
    uint32_t previous = stats.OfdmFalseAlarmsPerPeriod() + stats.CckFalseAlarmsPerPeriod();
    bool fell = false;
    for (int i = 0; i < 40; i++) {
      AssociatedStack::Run(103);
      const uint32_t now = stats.OfdmFalseAlarmsPerPeriod() + stats.CckFalseAlarmsPerPeriod();
      EXPECT_LE(now, previous) << "period " << i;
      fell = fell || now < previous;
      previous = now;
    }
    EXPECT_TRUE(fell);
    EXPECT_GT(stats.SensitivityCommands(), tables);
    EXPECT_GT(stats.LastSensitivity()->ofdmA, ofdmA);
    EXPECT_LE(stats.OfdmFalseAlarmsPerPeriod(), 50u);
    EXPECT_GE(stats.OfdmFalseAlarmsPerPeriod(), 5u);
    EXPECT_LE(stats.CckFalseAlarmsPerPeriod(), 50u);
    EXPECT_GE(stats.CckFalseAlarmsPerPeriod(), 5u);
    tables = stats.SensitivityCommands();
    AssociatedStack::Run(1000);
    EXPECT_EQ(stats.SensitivityCommands(), tables) << "within the bounds: nothing sent again";
  }
}

}  // namespace
}  // namespace e2e
