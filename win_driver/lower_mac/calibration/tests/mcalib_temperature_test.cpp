// The temperature calibration on the simulated adapter: each framework's conversion of
// the statistics' reading, the change event, the Tolvar script on the model's sensor and
// the critical-temperature thresholds.
#include "sim/ucode/stats_model.h"
#include "win_driver/hardware/mhiff_ordinals.h"
#include "win_driver/lower_mac/calibration/tests/mcalib_rx_fixture.h"

namespace mmactest {
namespace {

using sim::ucode::StatsModel;

class TemperatureTest : public RxCalibTest {};

struct ConversionCase {
  const char* name;
  Family family;
  LONG ostrelBase;  // Ostrel: the slot's EEPROM reference
  ULONG raw;        // 24-bit reading
  ULONG kelvin;
};

// Calvex takes degrees Celsius; Ostrel its reference minus a fifth of the reading.
TEST_F(TemperatureTest, ReadingConversionByFramework) {
  const ConversionCase cases[] = {
      {"calvex 30", Family::CalvexB, 0, 30, 303},
      {"calvex -10", Family::CalvexB, 0, 0xFFFFF6, 263},
      {"ostrel 50", Family::CalvexC, 600, 50, 590},
      {"ostrel -50", Family::CalvexC, 600, 0xFFFFCE, 610},
  };
  for (const ConversionCase& c : cases) {
    Start(c.family, kTemperatureSlots | 2);
    if (c.ostrelBase) mcalibTemperatureState(slot(CALIB_SLOT_TEMPERATURE))->ostrelBase = c.ostrelBase;
    std::vector<uint8_t> body = Body();
    Put32(body, sim::ucode::statsrec::kRawTemperature, c.raw);
    EXPECT_EQ(PostStatistics(body), NDIS_STATUS_SUCCESS) << c.name;
    EXPECT_EQ(Ordinal(MIB_TEMPERATURE), c.kelvin) << c.name;
    if (c.ostrelBase) {
      EXPECT_EQ(static_cast<LONG>(Ordinal(MIB_TEMPERATURE_RAW)), mcalibSignExtend24(c.raw)) << c.name;
    }
    Destroy();
    NdisCloseConfiguration(context_.configHandle);
    context_.configHandle = nullptr;
    Upper() = UpperCalls{};
  }
}

// Ostrel's run takes its reference from the EEPROM's calibration area and puts the kill
// threshold in the reading's units.
TEST_F(TemperatureTest, OstrelReferenceFromTheEeprom) {
  Start(Family::CalvexC, kTemperatureSlots | 2);
  const TemperatureState* t = mcalibTemperatureState(slot(CALIB_SLOT_TEMPERATURE));
  ASSERT_EQ(t->baseValid, 1u);
  const LONG critical = static_cast<LONG>(Ordinal(MIB_TEMPERATURE_CALIB_THRESHOLD));
  EXPECT_EQ(static_cast<LONG>(Ordinal(MIB_CT_KILL_THRESHOLD)), (t->ostrelBase - critical) * 5);
}

// The change event follows a change of MIB_TEMPERATURE only; the Calvex run sets the kill
// threshold to the critical temperature.
TEST_F(TemperatureTest, ChangeEventOnlyWhenTheTemperatureChanged) {
  Start(Family::CalvexB, kTemperatureSlots | 2);
  EXPECT_EQ(Ordinal(MIB_CT_KILL_THRESHOLD), Ordinal(MIB_TEMPERATURE_CALIB_THRESHOLD));
  stats().SetKelvin(320);
  Statistics();
  EXPECT_EQ(Ordinal(MIB_TEMPERATURE), 320u);
  EXPECT_EQ(Seen(MMAC_EV_TEMPERATURE_CHANGED), 1u);
  Statistics();
  EXPECT_EQ(Seen(MMAC_EV_TEMPERATURE_CHANGED), 1u);
  stats().SetKelvin(321);
  Statistics();
  EXPECT_EQ(Seen(MMAC_EV_TEMPERATURE_CHANGED), 2u);
}

// A statistics notification shorter than its record changes nothing.
TEST_F(TemperatureTest, ShortNotificationChangesNothing) {
  Start(Family::CalvexB, kTemperatureSlots | kReceiverSlots | 2);
  SetOrdinal(MIB_TEMPERATURE, 300);
  std::vector<uint8_t> body = Body();
  Put32(body, sim::ucode::statsrec::kRawTemperature, 50);
  body.resize(300);
  const SensitivityState before = *sens();
  EXPECT_EQ(Route(body), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(Ordinal(MIB_TEMPERATURE), 300u);
  EXPECT_EQ(Seen(MMAC_EV_TEMPERATURE_CHANGED), 0u);
  EXPECT_EQ(std::memcmp(&before, sens(), sizeof(before)), 0);
}

// Tolvar: the set that flags bit 3 names, and a set whose C equals its A fails and leaves
// the temperature.
TEST_F(TemperatureTest, TolvarMeasurementBySet) {
  Start(Family::Tolvar, kTemperatureSlots | 2);
  const StatsModel::SensorSet& s0 = StatsModel::kSets[0];
  const StatsModel::SensorSet& s1 = StatsModel::kSets[1];
  SetOrdinal(MIB_TEMP_CALIB_SET0_A, s0.a);
  SetOrdinal(MIB_TEMP_CALIB_SET0_B, s0.b);
  SetOrdinal(MIB_TEMP_CALIB_SET0_C, s0.c);
  SetOrdinal(MIB_TEMP_CALIB_SET1_A, s1.a);
  SetOrdinal(MIB_TEMP_CALIB_SET1_B, s1.b);
  SetOrdinal(MIB_TEMP_CALIB_SET1_C, s1.c);
  for (int set : {0, 1}) {
    stats().SetReadingSet(set);
    stats().SetKelvin(330 + set * 10);
    Statistics();
    EXPECT_NEAR(static_cast<double>(Ordinal(MIB_TEMPERATURE)), 330 + set * 10, 1.0) << set;
  }
  // Set 0's reading read with set 1's references gives another temperature.
  stats().SetReadingSet(0);
  std::vector<uint8_t> body = Body();
  Put32(body, 0, (6u << 16) | 0x2 | 0x8);
  EXPECT_EQ(PostStatistics(body), NDIS_STATUS_SUCCESS);
  EXPECT_GT(std::abs(static_cast<int>(Ordinal(MIB_TEMPERATURE)) - 340), 5);
  SetOrdinal(MIB_TEMP_CALIB_SET1_C, s1.a);
  SetOrdinal(MIB_TEMPERATURE, 299);
  EXPECT_EQ(Route(body), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(Ordinal(MIB_TEMPERATURE), 299u);
}

// The script on the model: its 43 steps at the pass of start-up read the sensor seven
// times on two tunes, give the model's temperature back, restore what they saved and set
// both thresholds as raw readings of the critical temperature in their own set.
TEST_F(TemperatureTest, TolvarScriptOnTheModel) {
  beforeBuild_ = [](sim::ucode::SimNic& n) {
    auto& c = n.microcode.commands();
    c.Stats().SetKelvin(318);
    const UCHAR regs[5] = {0x00, 0x06, 0x01, 0x0A, 0x07};
    for (int i = 0; i < 5; i++) c.Calib().PresetRadioRegister(regs[i], static_cast<uint16_t>(0x30 + i));
    c.Calib().PresetMibWord(0, 0xD217, 0x1111);
    c.Calib().PresetMibWord(0, 0x4304, 0x2222);
    c.Calib().PresetMibWord(2, 0x0002, 0x3333);
    c.Calib().PresetMibWord(2, 0x0000, 0x4444);
  };
  Start(Family::Tolvar, kTemperatureSlots | 2);
  EXPECT_EQ(Ordinal(MIB_TEMPERATURE), 318u);
  const StatsModel::SensorSet& s0 = StatsModel::kSets[0];
  const StatsModel::SensorSet& s1 = StatsModel::kSets[1];
  EXPECT_EQ(Ordinal(MIB_TEMP_CALIB_SET0_A), static_cast<ULONG>(s0.a));
  EXPECT_EQ(Ordinal(MIB_TEMP_CALIB_SET0_B), static_cast<ULONG>(s0.b));
  EXPECT_EQ(Ordinal(MIB_TEMP_CALIB_SET1_C), static_cast<ULONG>(s1.c));
  size_t sensorReads = 0;
  for (const auto& m : radio().MibAccesses()) sensorReads += !m.write && m.bank == 4 ? 1 : 0;
  EXPECT_EQ(sensorReads, 7u);
  ASSERT_EQ(radio().Tunes().size(), 2u);
  EXPECT_EQ(radio().Tunes()[0].channel, 40);
  EXPECT_FALSE(radio().Tunes()[0].flag());
  EXPECT_EQ(radio().Tunes()[1].channel, 44);
  EXPECT_TRUE(radio().Tunes()[1].flag());
  for (int i = 0; i < 5; i++) {
    const UCHAR regs[5] = {0x00, 0x06, 0x01, 0x0A, 0x07};
    EXPECT_EQ(radio().RadioRegister(regs[i]), 0x30 + i) << i;
  }
  EXPECT_EQ(radio().RadioRegister(0x9F), 0);
  EXPECT_EQ(radio().MibWord(0, 0xD217), 0x1111u);
  EXPECT_EQ(radio().MibWord(0, 0x4304), 0x2222u);
  EXPECT_EQ(radio().MibWord(2, 0x0002), 0x3333u);
  EXPECT_EQ(radio().MibWord(2, 0x0000), 0x4444u);
  const LONG critical = static_cast<LONG>(Ordinal(MIB_TEMPERATURE_CALIB_THRESHOLD));
  EXPECT_EQ(Ordinal(MIB_CT_KILL_THRESHOLD), static_cast<ULONG>((s0.c - s0.a) * critical / 259 + s0.b));
  // The exit threshold is the critical temperature in set 1's references, not the raw kill
  // threshold taken for a temperature.
  EXPECT_EQ(Ordinal(MIB_CT_KILL_EXIT_THRESHOLD), static_cast<ULONG>((s1.c - s1.a) * critical / 259 + s1.b));
  EXPECT_EQ(slot(CALIB_SLOT_TEMPERATURE)->step, 0u);
}

// The script's step counter past its end, and a failed read, end the run as failed.
TEST_F(TemperatureTest, TolvarScriptRefusals) {
  Start(Family::Tolvar, kTemperatureSlots | 2);
  CalibSlot* t = slot(CALIB_SLOT_TEMPERATURE);
  FlowContext* flow = cfConstruct(fp());
  ASSERT_NE(flow, nullptr);
  t->step = 43;
  EXPECT_EQ(mcalibTlzTemperatureCalibrate(t, flow), kCalibRunFailed);
  t->step = 9;
  t->reply = nullptr;
  EXPECT_EQ(mcalibTlzTemperatureCalibrate(t, flow), kCalibRunFailed);
  cfDestruct(flow);
  // Resume kind 0 recomputes the thresholds only.
  EXPECT_EQ(t->resumeSteps[0], 42u);
}

}  // namespace
}  // namespace mmactest
