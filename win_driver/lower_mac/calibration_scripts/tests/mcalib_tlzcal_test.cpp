// The Tolvar host-side calibrations through the calibration service over the simulated
// adapter (receive IQ from the EEPROM, the supply voltage), the radio left as found and
// the resume steps; and the shared arithmetic (layouts, magnitude, rounding) as tables.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "sim/device/eeprom_image.h"
#include "win_driver/hardware/hw_common.h"
#include "win_driver/lower_mac/calibration_scripts/mcalib_tlzcal_internal.h"
#include "win_driver/lower_mac/core/mmac_events.h"
#include "win_driver/lower_mac/core/mmac_ordinals.h"
#include "win_driver/lower_mac/core/msys.h"
#include "win_driver/lower_mac/core/tests/mmac_fixture.h"

namespace {

using mmactest::Family;
using sim::ucode::CalibModel;
using namespace tlzcal;

// Result tables hold signed 16-bit values, low byte first; the cast restores the sign.
int Word(const std::vector<uint8_t>& d, size_t at) { return static_cast<int16_t>(d[at] | d[at + 1] << 8); }

// ---- Arithmetic ----------------------------------------------------------------------
TEST(TolvarArithmetic, MagnitudeRoundingAndLayouts) {
  struct M {
    LONG x, y;
    ULONG magnitude;
  };
  // The fraction is dropped, not rounded: {1, 1} is 1.41 and gives 1, {2, 3} is 3.61 and gives 3.
  // The largest negative pair checks that the squares and their sum do not overflow.
  for (const M& c : std::vector<M>{{3, 4, 5}, {1, 1, 1}, {0, 0, 0}, {-3, 4, 5}, {2, 3, 3}, {1, 0, 1},
                                   {-8388608, -8388608, 11863283}, {8388607, 0, 8388607}})
    EXPECT_EQ(tlzMagnitude(c.x, c.y), c.magnitude) << c.x << "," << c.y;

  struct R {
    LONG64 x, rounded;
  };
  // Divides by 128 with halves going away from zero: 64 gives 1 and -64 gives -1, while 63 and -63
  // both give 0.
  for (const R& c : std::vector<R>{{-64, -1}, {63, 0}, {64, 1}, {-63, 0}, {191, 1}, {192, 2}, {-192, -2}})
    EXPECT_EQ(r128(c.x), c.rounded) << c.x;

  LONG x = 0, y = 0;
  // The third word supplies the top byte of both values, its low byte for X and its high byte for
  // Y. 0x0580 gives X the top byte 0x80, which makes it negative, and puts 0x05 above 0x1234 in Y.
  prvTlzLayoutA(0x0000, 0x1234, 0x0580, &x, &y);
  EXPECT_EQ(x, -8388608) << "bit 23 of X set";
  EXPECT_EQ(y, 0x51234);
  prvTlzLayoutA(0x0000, 0xFFFF, 0xFF80, &x, &y, false);
  EXPECT_EQ(x, 0x800000) << "crosstalk reads them unsigned";
  EXPECT_EQ(y, 0xFFFFFF);
  // Layout B: X = w0 + (w1 & 0xFF) << 16, Y = (w1 >> 8) + w2 << 8.
  prvTlzLayoutB(0x5678, 0xAB12, 0x00CD, &x, &y);
  EXPECT_EQ(x, 0x125678);
  EXPECT_EQ(y, 0xCDAB);
  prvTlzLayoutB(0, 0xFF00, 0xFFFF, &x, &y);
  EXPECT_EQ(y, -1);
  struct V {
    ULONG w1, w2;
    LONG volts;
  };
  // The value is the same 24-bit Y as in layout B, divided by 16000 toward zero. 0x3E and 0x80
  // form 0x3E80 = 16000 and give 1; 0x3E and 0x7F form 15999 and give 0; 0xFFC100 is -16128 and
  // gives -1.
  for (const V& c : std::vector<V>{{0xFF00, 0xFFFF, 0}, {0x8000, 0x3E, 1}, {0x0000, 0x7D, 2}, {0x0000, 0xFFC1, -1},
                                   {0x7F00, 0x3E, 0}})
    EXPECT_EQ(prvTlzVoltage(c.w1, c.w2), c.volts) << std::hex << c.w1 << " " << c.w2;
}

// Covers the two EEPROM forms directly. Newer records hold signed bytes and add 255 to the first
// value: 0x80 is -128 and becomes 127, 0x7F becomes 382, and an empty mode becomes 255. Older
// entries hold three 16-bit pairs spread over twelve modes. The last two arguments are the source
// record and the destination group.
TEST(TolvarRxIqMap, NewerRecordsOffsetTheFirstValueAndOlderEntriesRepeatXyz) {
  RxIqModeTable table = {};
  UCHAR records[96] = {};
  records[24 + 0] = 0x80, records[24 + 1] = 0x7F;  // record 1, mode 0
  records[24 + 2] = 0x7F, records[24 + 3] = 0x80;  // record 1, mode 1
  ASSERT_EQ(prvmMap12ModesTo3Modes(&table, records, sizeof(records), 1, 2), STATUS_SUCCESS);
  EXPECT_EQ(table.mode[2][0].first, 127);
  EXPECT_EQ(table.mode[2][0].second, 127);
  EXPECT_EQ(table.mode[2][1].first, 382);
  EXPECT_EQ(table.mode[2][1].second, -128);
  EXPECT_EQ(table.mode[2][2].first, 255);
  EXPECT_EQ(prvmMap12ModesTo3Modes(nullptr, records, sizeof(records), 0, 0), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(prvmMap12ModesTo3Modes(&table, nullptr, sizeof(records), 0, 0), STATUS_UNSUCCESSFUL);
  // Record 1 spans bytes 24 to 47, so 47 bytes are one too few. The next check uses group 5, one
  // past the last of the five groups.
  EXPECT_EQ(prvmMap12ModesTo3Modes(&table, records, 47, 1, 0), STATUS_UNSUCCESSFUL) << "record past the bytes";
  EXPECT_EQ(prvmMap12ModesTo3Modes(&table, records, sizeof(records), 0, 5), STATUS_UNSUCCESSFUL);

  UCHAR entries[48] = {};
  const SHORT xyz[3][2] = {{1, -1}, {2, -2}, {3, -3}};
  for (int v = 0; v < 3; v++)
    for (int h = 0; h < 2; h++) {
      // Entry 3 starts at byte 36. Each value is stored low byte first, and the cast to USHORT
      // keeps the shift free of sign bits.
      entries[12 * 3 + 4 * v + 2 * h] = static_cast<UCHAR>(xyz[v][h]);
      entries[12 * 3 + 4 * v + 2 * h + 1] = static_cast<UCHAR>(static_cast<USHORT>(xyz[v][h]) >> 8);
    }
  ASSERT_EQ(prvmMap12ModesTo3ModesOLDEEPROM(&table, entries, sizeof(entries), 3, 4), STATUS_SUCCESS);
  const int order[12] = {0, 1, 2, 0, 1, 1, 2, 0, 2, 0, 1, 2};
  for (int k = 0; k < 12; k++) {
    EXPECT_EQ(table.mode[4][k].first, xyz[order[k]][0]) << k;
    EXPECT_EQ(table.mode[4][k].second, xyz[order[k]][1]) << k;
  }
  // Entry 3 needs all 48 bytes, so 40 must be refused.
  EXPECT_EQ(prvmMap12ModesTo3ModesOLDEEPROM(&table, entries, 40, 3, 0), STATUS_UNSUCCESSFUL);
}

// ---- Through the service ---------------------------------------------------------------
constexpr UCHAR kVoltRegs[] = {0x06, 0x01, 0x9F, 0x0A, 0x07, 0x9E, 0x08, 0x09, 0x7F};
// The voltage and filter calibrations touch different words, so each has its own list and
// ExpectFoundAsPreset compares only the list that matters.
constexpr USHORT kVoltWordList[] = {0xD217, 0xD202, 0x9019, 0xD24C, 0x4304};
constexpr USHORT kFilterWordList[] = {0xD20A, 0xD218, 0xD23C, 0xD23D, 0xD24D, 0xD24E, 0xD24F};

// Unlike a hand-driven slot, the calibrations here run as part of the adapter's own set-up.
// Everything they meet, the EEPROM, truths and presets, must therefore be in place before Build,
// and a test waits with SetUpWithin before it looks at results.
class TolvarCalibTest : public mmactest::MmacTest {
 protected:
  void Start(ULONG mask, sim::device::EepromFields eeprom, int32_t voltage = 3,
             std::function<void(CalibModel&)> prepare = {}) {
    // The mask has one bit per slot: 0x60 enables slots 5 and 6, receive IQ and voltage. It must
    // be in the registry before Build.
    registry().SetInt("CalibrationActive", mask);
    // Captured by value, since the callback runs later, inside Build, and must not depend on
    // Start's parameters.
    beforeBuild_ = [eeprom, voltage, prepare](sim::ucode::SimNic& nic) {
      nic.device.SetEeprom(sim::device::BuildEepromImage(Family::Tolvar, eeprom));
      CalibModel& m = nic.microcode.commands().Calib();
      m.Tolvar().Truth().voltage = voltage;
      for (USHORT w : kVoltWordList) m.PresetMibWord(0, w, 0x1000u + w);
      m.PresetMibWord(2, 2, 0x72);
      for (UCHAR r : kVoltRegs) m.PresetRadioRegister(r, 0x30u + r);
      for (USHORT w : kFilterWordList) m.PresetMibWord(0, w, 0x1000u + w);
      // These three registers are kept out of the lists because the filter changes them or handles
      // them by bits. Their presets have bits set that must survive: 0x79 starts as 0x45 and has
      // to keep its 0x40.
      m.PresetRadioRegister(0x7E, 0xA4);
      m.PresetRadioRegister(0x77, 0x30);
      m.PresetRadioRegister(0x79, 0x45);
      // Runs last, so a test can override anything set above. One that replaces the whole truth
      // also replaces the voltage.
      if (prepare) prepare(m);
    };
    ASSERT_EQ(Build(Family::Tolvar), NDIS_STATUS_SUCCESS);
  }
  static sim::device::EepromFields Newer() {
    sim::device::EepromFields f;
    f.tolvar_rx_iq_version = 5;
    std::array<uint8_t, 96> r{};
    // The pattern wraps at 256, so the bytes take both signs once they are read as signed: byte 0
    // is 112, while byte 3 is 133, which reads as -123.
    for (size_t k = 0; k < r.size(); k++) r[k] = static_cast<uint8_t>(k * 7 + 0x70);
    f.tolvar_rx_iq_records = r;
    return f;
  }
  bool SetUpWithin(int ms) {
    // Stops waiting as soon as the status appears, then requires it to have been given exactly
    // once.
    for (int k = 0; k < ms && StatusCount(MMAC_STATUS_NIC_SETUP_COMPLETE) == 0; k++) Run(1000);
    return StatusCount(MMAC_STATUS_NIC_SETUP_COMPLETE) == 1;
  }
  CalibModel& model() { return nic().microcode.commands().Calib(); }
  bool ResultsWithin(size_t results, int ms = 30000) {
    for (int k = 0; k < ms && model().Radio().Results().size() < results; k++) Run(1000);
    // The count must match exactly; more results than expected also return false.
    return model().Radio().Results().size() == results;
  }
  // A reset whose request is `request`, then the radio grant; waits for `results` results.
  void Reset(MsysResetRequest request, size_t results) {
    // The request has to be in the table before the reset event starts, and the grant follows
    // because the calibrations need the radio.
    ASSERT_EQ(mibOrdVarLenTblSetLocked(mib(), MIB_VL_RESET_REQUEST, sizeof(request), &request), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(fpStartFlowWithEvent(fp(), MMAC_EV_RESET_INIT, 0, nullptr, 0), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(fpStartFlowWithEvent(fp(), MMAC_EV_CALIB_RF_ACTIVE, 0, nullptr, 0), NDIS_STATUS_SUCCESS);
    ASSERT_TRUE(ResultsWithin(results));
    // The last result is not the end of the pass. Crosstalk, for one, sends no result, and its
    // measurements are counted after this returns, so extra time is given for it to finish.
    Run(100000);
  }
  void SetOrdinal(ULONG ordinal, ULONG value) { ASSERT_EQ(mibOrdTblSet(mib()->ordTable, ordinal, value), NDIS_STATUS_SUCCESS); }
  // The service is found by its registered name. The cast relies on the returned pointer being the
  // address of the CalibService itself.
  CalibService* calib() { return reinterpret_cast<CalibService*>(fpGetServiceName(fp(), "Calibration Service")); }
  // What the voltage (filter: `filter`) calibration saves is found again.
  void ExpectFoundAsPreset(const char* what, bool filter = false) {
    if (filter) {
      for (USHORT w : kFilterWordList) EXPECT_EQ(model().MibWord(0, w), 0x1000u + w) << what << " word " << std::hex << w;
      EXPECT_EQ(model().MibWord(0, 0xD217), 0x1000u + 0xD217) << what;
      // Registers 0x77 and 0x79 are not expected to return to their presets, as the filter leaves
      // its setting in them.
      for (UCHAR r : {0x06, 0x08, 0x09, 0x0A, 0x7F}) EXPECT_EQ(model().RadioRegister(r), 0x30u + r) << what << " register " << r;
      EXPECT_EQ(model().RadioRegister(0x7E), 0xA4u) << what << ": 0x7E by its masked bit";
    } else {
      for (USHORT w : kVoltWordList) EXPECT_EQ(model().MibWord(0, w), 0x1000u + w) << what << " word " << std::hex << w;
      for (UCHAR r : {0x06, 0x01, 0x9F, 0x0A, 0x07, 0x9E})
        EXPECT_EQ(model().RadioRegister(r), 0x30u + r) << what << " register " << int(r);
    }
    EXPECT_EQ(model().MibWord(2, 2), 0x72u) << what;
  }
};

// Slots 5 and 6 run during start-up. The table is 5 groups x 12 modes x 4 bytes = 240 bytes, 244
// with the 4 bytes that the stored data leaves out. The test then shows that the voltage is not
// measured again under any resume kind, while receive IQ starts from step 0.
TEST_F(TolvarCalibTest, StartUpSendsTheNewerRxIqTableMeasuresTheVoltageAndLeavesTheRadioAsFound) {
  Start(0x60, Newer());
  ASSERT_TRUE(SetUpWithin(30000));
  const auto& results = model().Radio().Results();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].type, 4);
  ASSERT_EQ(results[0].data.size() + 4, 244u);
  const auto records = *Newer().tolvar_rx_iq_records;
  // Groups 0 and 1 both take record 0; the others take records 1 to 3.
  const int source[5] = {0, 0, 1, 2, 3};
  for (int g = 0; g < 5; g++)
    for (int k = 0; k < 12; k++) {
      const size_t at = 4 * (12 * g + k);
      EXPECT_EQ(Word(results[0].data, at), static_cast<int8_t>(records[24 * source[g] + 2 * k]) + 255) << g << " " << k;
      EXPECT_EQ(Word(results[0].data, at + 2), static_cast<int8_t>(records[24 * source[g] + 2 * k + 1])) << g << " " << k;
    }
  EXPECT_EQ(static_cast<LONG>(Ordinal(MIB_VOLTAGE_CALIB_RESULT)), 3);
  ASSERT_FALSE(model().Tunes().empty());
  EXPECT_EQ(model().Tunes().back().channel, 40);
  EXPECT_FALSE(model().Tunes().back().band24());
  EXPECT_EQ(model().RadioRegister(0xDB), 7u) << "0xDB is set, not restored";
  ExpectFoundAsPreset("after the pass");
  EXPECT_EQ(calib()->slots[CALIB_SLOT_VOLTAGE]->step, 9u);
  EXPECT_EQ(calib()->slots[CALIB_SLOT_RX_IQ]->step, 0u);

  // Every resume kind: RX IQ from 0, the voltage at 9 (finished, its first value kept).
  for (ULONG kind = 0; kind < 4; kind++) {
    for (ULONG n = 0; n < kCalibSlotCount; n++) calib()->requested[n] = 0;
    ASSERT_EQ(mcalibSetResumeSteps(calib(), kind), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(calib()->slots[CALIB_SLOT_RX_IQ]->step, 0u) << kind;
    EXPECT_EQ(calib()->slots[CALIB_SLOT_VOLTAGE]->step, 9u) << kind;
  }
  for (ULONG n = 0; n < kCalibSlotCount; n++) calib()->requested[n] = 0;
  const uint32_t measured = model().Measurements();
  // The truth is changed so that a new measurement would show up as 9. The calls without a flow
  // context must fail before they measure or store anything, so the ordinal stays at 3.
  model().Tolvar().Truth().voltage = 9;
  EXPECT_EQ(mcalibTlzVoltageCalibrate(calib()->slots[CALIB_SLOT_VOLTAGE], nullptr), kCalibRunFailed);
  EXPECT_EQ(mcalibTLZRxIqCalibrate(nullptr, nullptr), kCalibRunFailed);
  EXPECT_EQ(model().Measurements(), measured);
  EXPECT_EQ(static_cast<LONG>(Ordinal(MIB_VOLTAGE_CALIB_RESULT)), 3);
}

TEST_F(TolvarCalibTest, RxIqVersionZeroSendsNothing) {
  sim::device::EepromFields none;
  none.tolvar_rx_iq_version = 0;
  Start(0x20, none);
  ASSERT_TRUE(SetUpWithin(30000));
  EXPECT_TRUE(model().Radio().Results().empty()) << "version 0 sends nothing";
  EXPECT_EQ(calib()->slots[CALIB_SLOT_RX_IQ]->step, 0u);
}

TEST_F(TolvarCalibTest, RxIqVersionFourTakesTheEntriesAt0x174) {
  sim::device::EepromFields older;
  older.tolvar_rx_iq_version = 4;
  std::array<int16_t, 24> e{};
  // Even positions are positive and odd ones negative, and each value names its position, so a
  // wrong entry or a swapped pair is visible at once.
  for (size_t k = 0; k < e.size(); k++) e[k] = static_cast<int16_t>(k % 2 ? -100 - static_cast<int>(k) : 100 + k);
  older.tolvar_rx_iq_entries = e;
  Start(0x20, older);
  ASSERT_TRUE(SetUpWithin(30000));
  const auto& results = model().Radio().Results();
  ASSERT_EQ(results.size(), 1u);
  ASSERT_EQ(results[0].data.size(), 240u);
  const int source[5] = {0, 0, 1, 2, 3};
  const int order[12] = {0, 1, 2, 0, 1, 1, 2, 0, 2, 0, 1, 2};
  for (int g = 0; g < 5; g++)
    for (int k = 0; k < 12; k++) {
      // An entry is three pairs, or six values. Group 2 reads entry 1, and mode 2 reads pair 2, so
      // the base is 6 + 4 = 10 and the expected pair is {110, -111}.
      const int base = 6 * source[g] + 2 * order[k];
      EXPECT_EQ(Word(results[0].data, 4 * (12 * g + k)), e[base]) << g << " " << k;
      EXPECT_EQ(Word(results[0].data, 4 * (12 * g + k) + 2), e[base + 1]) << g << " " << k;
    }
}

// Runs the division of the arithmetic test through the whole service with a negative truth and
// checks that the signed result survives being kept in an unsigned ordinal.
TEST_F(TolvarCalibTest, ANegativeVoltageTruncatesTowardZero) {
  Start(0x40, {}, -2);
  ASSERT_TRUE(SetUpWithin(30000));
  EXPECT_EQ(static_cast<LONG>(Ordinal(MIB_VOLTAGE_CALIB_RESULT)), -2);
  ExpectFoundAsPreset("after the voltage");
}

// ---- Filter ------------------------------------------------------------------------------
TEST(TolvarFilterArithmetic, LevelAndTarget) {
  // The level is (I + Q) x 256 / 8000: 392000 x 256 / 8000 = 12544. The largest pair makes a
  // product near 4.29 billion, too much for a signed 32-bit value. The target divides the level by
  // 3.92, so 3920 gives 1000.
  EXPECT_EQ(prvTlzFilterLevel(196000, 196000), 12544);
  EXPECT_EQ(prvTlzFilterLevel(-100, 0), -3) << "toward zero";
  EXPECT_EQ(prvTlzFilterLevel(8388607, 8388607), 536870) << "the sum times 256 in 64 bits";
  EXPECT_EQ(prvTlzFilterTarget(12544), 3200);
  EXPECT_EQ(prvTlzFilterTarget(-12544), -3200);
  EXPECT_EQ(prvTlzFilterTarget(3920), 1000);
  EXPECT_EQ(prvTlzFilterTarget(0), 0);
}

// The search halves the range 0 to 15. Truth 0 tries 7, 3 and 1; truth 9 tries 7, 11, 9 and 10;
// truth 14 tries 7, 11, 13 and 14. With the reference before and the two bounds after, this makes
// 6 or 7 measurements.
TEST_F(TolvarCalibTest, FilterFindsTheTruthWritesBothRegistersAndLeavesTheRestAsFound) {
  for (int truth : {0, 9, 14}) {
    SCOPED_TRACE(truth);
    Start(0x01, {}, 3, [truth](CalibModel& m) { m.Tolvar().Truth().filterSetting = truth; });
    ASSERT_TRUE(SetUpWithin(30000));
    EXPECT_TRUE(model().Radio().Results().empty()) << "no result command";
    EXPECT_EQ(Ordinal(MIB_TLZ_FILTER_CODE), static_cast<ULONG>(truth));
    // Bits 4 to 6 are masked out, so only bit 7 and the setting in the low nibble are compared.
    EXPECT_EQ(model().RadioRegister(0x77) & 0x8F, 0x80u + truth);
    EXPECT_EQ(model().RadioRegister(0x79), 0xC0u + truth) << "only the low nibble and bit 7 change";
    EXPECT_EQ(model().Tunes().back().channel, 40);
    EXPECT_EQ(model().Measurements(), truth == 0 ? 6u : 7u) << "reference, three or four midpoints, the two bounds";
    ExpectFoundAsPreset("after the filter", true);
    EXPECT_EQ(calib()->slots[CALIB_SLOT_FILTER]->step, 0u);
    TearDown();
    SetUp();
  }
}

TEST_F(TolvarCalibTest, FilterEqualLevelMovesTheLowerBoundAndATieTakesTheLowerSetting) {
  // Reference 392,000 (target 3200); midpoints 7 (equal: low), 11 and 9 (below: high), 8
  // (above: low); then 9 and 8 at equal distances below and above the target.
  Start(0x01, {}, 3, [](CalibModel& m) {
    // Seven pairs, in the order they are measured. 50000 + 50000 gives a level of exactly 3200,
    // the target. 45000 twice gives 2880, below it. 51000 gives 3264 and 49000 gives 3136, both 64
    // away, which makes the final comparison a tie.
    m.FeedMeasurements({196000, 196000, 50000, 50000, 45000, 45000, 45000, 45000, 51000, 51000,
                        49000, 49000, 51000, 51000});
  });
  ASSERT_TRUE(SetUpWithin(30000));
  EXPECT_EQ(Ordinal(MIB_TLZ_FILTER_CODE), 8u);
  EXPECT_EQ(model().Measurements(), 7u);
  // Resume kinds 0, 2, 3 start at 20 (apply without measuring), kind 1 from the start.
  const ULONG kSteps[4] = {20, 0, 20, 20};
  for (ULONG kind = 0; kind < 4; kind++) {
    for (ULONG n = 0; n < kCalibSlotCount; n++) calib()->requested[n] = 0;
    ASSERT_EQ(mcalibSetResumeSteps(calib(), kind), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(calib()->slots[CALIB_SLOT_FILTER]->step, kSteps[kind]) << kind;
  }
  for (ULONG n = 0; n < kCalibSlotCount; n++) calib()->requested[n] = 0;
  CalibSlot* slot = calib()->slots[CALIB_SLOT_FILTER];
  // Entered directly at the apply step, the calibration finishes in one call, and the count of 7
  // checked at the end shows that it measured nothing.
  slot->step = 20;
  FlowContext* flow = cfConstruct(fp());
  EXPECT_EQ(mcalibTlzFilterCalibrate(slot, flow), kCalibRunDone);
  // A counter past the last step breadcrumbs and goes on: the guard ends it.
  slot->step = 22;
  EXPECT_EQ(mcalibTlzFilterCalibrate(slot, flow), kCalibRunFailed);
  EXPECT_EQ(prvTlzPrivate<TlzFilterPrivate>(slot)->fltGuard, kFltGuardLimit);
  cfDestruct(flow);
  EXPECT_EQ(mcalibTlzFilterCalibrate(slot, nullptr), kCalibRunFailed);
  EXPECT_EQ(model().Measurements(), 7u);
}

// ---- DC ----------------------------------------------------------------------------------
TEST(TolvarDcArithmetic, AbcCalculationRowFlagsAndPayloadOrder) {
  auto slot = std::make_unique<CalibSlot>();
  LONG* r = prvTlzPrivate<TlzDcPrivate>(slot.get())->dcResults;
  struct C {
    LONG e[4];  // m0-m3 of I, in units of 16,000
    LONG code, residual;
  };
  for (const C& c : std::vector<C>{{{10, 255, 10, 10}, 5, 10},      // e0 = e3
                                   {{1, 2, 2, 1}, 128, 0},          // D = 0
                                   {{-100, 145, -245, 0}, 55, -50},
                                   {{7, 7, 7, 7}, 128, 0}}) {
    // Each value is pushed 15999 beyond its multiple of 16000, away from zero, so only a division
    // that truncates gives back the unit. 1 becomes 31999 and still counts as 1; -100 becomes
    // -1615999 and still counts as -100.
    for (int k = 0; k < 4; k++) r[2 * k] = r[2 * k + 1] = c.e[k] * 16000 + 15999 * (c.e[k] < 0 ? -1 : 1);
    ASSERT_EQ(performABCcalculation(slot.get()), STATUS_SUCCESS);
    EXPECT_EQ(r[8], c.code) << c.e[0] << " " << c.e[1];
    EXPECT_EQ(r[10], c.residual) << c.e[0] << " " << c.e[1];
    EXPECT_EQ(r[9], r[8]);
    EXPECT_EQ(r[11], r[10]);
  }
  EXPECT_EQ(performABCcalculation(nullptr), static_cast<NTSTATUS>(0xE0020001));

  TlzDcTable fresh;
  prvTlzDcDefaultTable(&fresh);
  // Row 0 uses all three chains, rows 1 to 3 a single chain each, and rows 4 to 6 the pairs 0-1,
  // 0-2 and 1-2.
  const UCHAR flags[7][3] = {{1, 1, 1}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {1, 1, 0}, {1, 0, 1}, {0, 1, 1}};
  for (int row = 0; row < 7; row++)
    for (int chain = 0; chain < 3; chain++) EXPECT_EQ(fresh.entry[row][chain].inUse, flags[row][chain]) << row << chain;

  TlzDcTable tables[5];
  for (int c = 0; c < 5; c++)
    for (int row = 0; row < 7; row++)
      for (int chain = 0; chain < 3; chain++) {
        TlzDcEntry& e = tables[c].entry[row][chain];
        e = {};
        // The residuals spell out where they came from, 100 x table + 10 x row + chain, so an
        // expected -402 can only be table 4, row 0, chain 2.
        e.residualI = static_cast<SHORT>(-(100 * c + 10 * row + chain));
        e.residualQ = static_cast<SHORT>(1000 + 100 * c + 10 * row + chain);
        e.dacI = 1, e.dacQ = 2, e.dacI2 = 3, e.dacQ2 = 4;
      }
  std::vector<uint8_t> payload(kDcResultBytes);
  prvTlzDcPayload(tables, payload.data(), static_cast<ULONG>(payload.size()));
  EXPECT_EQ(Word(payload, 4), -10) << "block 0 (channel 34), record 0: chain 0 of row 1";
  EXPECT_EQ(Word(payload, 6), 1010);
  // With the four codes numbered 1 to 4, the bytes show the order in the record: dacI2, dacI,
  // dacQ2, dacQ.
  EXPECT_EQ((std::vector<uint8_t>(payload.begin() + 8, payload.begin() + 12)), (std::vector<uint8_t>{3, 1, 4, 2}));
  EXPECT_EQ(Word(payload, 4 + 8 * 6), -62) << "record 6: chain 2 of row 6";
  // A block is 12 records of 8 bytes, 96 in all. The last record starts at 4 + 384 + 88 = 476 and
  // ends at byte 484, the full size.
  EXPECT_EQ(Word(payload, 4 + 96 * 4 + 8 * 11), -402) << "the last block (channel 7) ends with chain 2 of row 0";
}

// Five channels, three chains and four measurements each make 60. What is measured for a chain is
// copied into all seven rows of its channel's table, and every entry ends up in use, unlike in the
// default table.
TEST_F(TolvarCalibTest, DcMeasuresFiveChannelsAndThreeChainsAndSendsTheTablesOnce) {
  const auto truth = sim::ucode::TolvarTruth::Spread(5);
  Start(0x04, {}, 3, [truth](CalibModel& m) { m.Tolvar().Truth() = truth; });
  ASSERT_TRUE(SetUpWithin(30000));
  const auto& results = model().Radio().Results();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].type, 0);
  ASSERT_EQ(results[0].data.size() + 4, kDcResultBytes);
  EXPECT_EQ(model().Measurements(), 60u);
  for (int c = 0; c < 5; c++) {
    TlzDcTable table;
    ASSERT_EQ(mibOrdVarLenTblGetLocked(mib(), MIB_VL_TLZ_DC_TABLE + c, sizeof(table), &table), NDIS_STATUS_SUCCESS);
    for (int chain = 0; chain < 3; chain++) {
      const auto& t = truth.dc[c][chain];
      for (int row = 0; row < 7; row++) {
        const TlzDcEntry& e = table.entry[row][chain];
        EXPECT_EQ(e.inUse, 1) << c << " " << row << " " << chain;
        EXPECT_EQ(e.dacI, t.dacI) << c << " " << row << " " << chain;
        EXPECT_EQ(e.dacQ, t.dacQ);
        EXPECT_EQ(e.dacI2, t.dacI);
        EXPECT_EQ(e.residualI, t.residualI);
        EXPECT_EQ(e.residualQ, t.residualQ);
      }
      // The payload's records 9-11 are row 0.
      const size_t at = 96 * c + 8 * (9 + chain);
      EXPECT_EQ(Word(results[0].data, at), t.residualI);
      EXPECT_EQ(Word(results[0].data, at + 2), t.residualQ);
      EXPECT_EQ(results[0].data[at + 4], t.dacI);
      EXPECT_EQ(results[0].data[at + 6], t.dacQ);
    }
  }
  for (UCHAR r : {0x08, 0x09, 0x0A}) EXPECT_EQ(model().RadioRegister(r), 0x30u + r);
  // These registers are left at zero, not put back to an earlier value.
  for (UCHAR r : {0x44, 0x48, 0x4D, 0x51, 0x56, 0x5A}) EXPECT_EQ(model().RadioRegister(r), 0u) << int(r);
  EXPECT_EQ(model().MibWord(0, 0xD24C), 0x1000u + 0xD24C);
  EXPECT_EQ(model().MibWord(0, 0xD23D), 0x1000u + 0xD23D);
  EXPECT_EQ(model().Tunes().back().channel, 40);
  // The finished calibration stands at step 14, and every resume kind goes back to 13, which sends
  // the tables again without measuring.
  EXPECT_EQ(calib()->slots[CALIB_SLOT_DC]->step, 14u);

  // Every resume kind restarts at 13: tables replicated, restored, tuned, sent again.
  for (ULONG kind = 0; kind < 4; kind++) {
    for (ULONG n = 0; n < kCalibSlotCount; n++) calib()->requested[n] = 0;
    ASSERT_EQ(mcalibSetResumeSteps(calib(), kind), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(calib()->slots[CALIB_SLOT_DC]->step, 13u) << kind;
  }
  for (ULONG n = 0; n < kCalibSlotCount; n++) calib()->requested[n] = 0;
}

TEST_F(TolvarCalibTest, DcWithTheNoResultFlagStillFinishes) {
  // DbgFlags is global. It is put back before the assertion, because a failed assertion leaves the
  // test at once and would carry the flag into the tests that follow.
  const ULONG saved = DbgFlags;
  DbgFlags |= kDbgFlagsNoDcResult;
  Start(0x24, Newer());
  const bool done = SetUpWithin(30000);
  DbgFlags = saved;
  ASSERT_TRUE(done);
  const auto& results = model().Radio().Results();
  ASSERT_EQ(results.size(), 1u) << "only the receive IQ table";
  EXPECT_EQ(results[0].type, 4);
  // Sending is skipped, but the calibration still reaches its last step, and receive IQ after it
  // still runs.
  EXPECT_EQ(calib()->slots[CALIB_SLOT_DC]->step, 14u);
  EXPECT_EQ(model().RadioRegister(0x07), 0u);
}

// ---- TX IQ and LO leakage ------------------------------------------------------------------
TEST(TolvarTxIqArithmetic, SecantSolverSlopesAndChainOneFlags) {
  struct S {
    ULONG m[4];
    LONG before, after;
    BOOLEAN moved;
  };
  // The four values form two differences, m1 - m2 and m3 - m4. When the differences are equal
  // there is no slope, so the call returns FALSE and keeps the value. With 1000 and -1000 they
  // cancel and the value stays at the null; with 2000 and 0 it moves by -20.
  for (const S& c : std::vector<S>{{{1000, 900, 900, 1000}, 7, 7, TRUE},         // N = 0
                                   {{1000, 900, 1100, 1000}, 7, 7, FALSE},       // m1 - m2 = m3 - m4: D = 0
                                   {{1000, 1000, 1000, 1000}, 7, 7, FALSE},      // D = 0 keeps the value
                                   {{101000, 100000, 99000, 100000}, 0, 0, TRUE},  // null at 0
                                   {{102000, 100000, 100000, 100000}, 0, -20, TRUE},
                                   {{4000000000u, 0, 0, 4000000000u}, 3, 3, TRUE}})  // 64-bit sums
  {
    LONG v = c.before;
    EXPECT_EQ(prvTlzSecant(c.m, &v), c.moved) << c.m[0];
    EXPECT_EQ(v, c.after) << c.m[0];
  }
  // Seeded with 99 to show that a failed call leaves the outputs alone.
  LONG cOut = 99, dOut = 99;
  EXPECT_FALSE(prvTlzLoCd(5, 5, 5, 5, 5, 5, &cOut, &dOut)) << "L1 = 0";
  EXPECT_EQ(cOut, 99);
  // LO measurements 64 × (word − null) with nulls (3, -4): C is the Y null, D the X null.
  const LONG nx = 3, ny = -4;
  // With the nulls at 3 and -4 the X points are 64 x 17 = 1088 and 64 x -23 = -1472, and the Y
  // points 64 x 24 = 1536 and 64 x -16 = -1024. The nulls must come back exactly.
  ASSERT_TRUE(prvTlzLoCd(64 * (20 - nx), 64 * (20 - nx), 64 * (-20 - nx), 64 * (20 - ny), 64 * (-20 - ny),
                         64 * (-20 - ny), &cOut, &dOut));
  EXPECT_EQ(cOut, ny);
  EXPECT_EQ(dOut, nx);

  EXPECT_EQ(prvTlzLoSlope(0, 5, 5), 0u) << "C2 = C1";
  // The slope is 31 x (C1 - C0) / (C2 - C1), rounded: 31 x 40 / 31 = 40 here, and 31 x 1 / 2 =
  // 15.5 becomes 16 in the next row. Equal C1 and C2 would divide by zero and give 0 instead.
  EXPECT_EQ(prvTlzLoSlope(0, 40, 71), 40u);
  EXPECT_EQ(prvTlzLoSlope(0, 1, 3), 16u) << "15.5 rounds up";
  UCHAR group[16] = {};
  const LONG c40[3] = {0, 40, 71}, same[3] = {4, 4, 5};
  prvTlzLoStore(group, 0, c40, same);
  EXPECT_EQ(group[6], 0x20 + 31) << "a slope of 40 is stored as 31, C0 < C1 sets 0x20";
  EXPECT_EQ(group[4], 0) << "D0 = D1: no sign bit, slope 0";
  // The stored value continues the line through the first two points, 2 x second - first: D gives
  // 2 x 4 - 4 = 4 and C gives 2 x 40 - 0 = 80.
  EXPECT_EQ(Word(std::vector<uint8_t>(group, group + 16), 0), 4);
  EXPECT_EQ(Word(std::vector<uint8_t>(group, group + 16), 2), 80);
  const LONG c25[3] = {0, 5, 36}, d1a[3] = {26, 0, 31};
  prvTlzLoStore(group, 1, c25, d1a);
  // Chain 1 packs its flags differently. C has sign 1 and slope 5, D has sign 0 and slope 26, or
  // 0x1A. The C sign is 0x40 and bit 4 of the D slope is 0x20, together 0x60; the low nibbles 5
  // and 0xA make 0x5A.
  EXPECT_EQ(group[12] | group[13] << 8, 0x0060);
  EXPECT_EQ(group[14] | group[15] << 8, 0x005A);
}

// One calibration sends two results, LO leakage with 16 bytes per channel group and TX IQ with 8,
// each covering two chains. The IQ values may be off by 1 because they are searched for, while the
// LO values must match the model exactly.
TEST_F(TolvarCalibTest, TxIqMeasuresLoAndIqOfFiveGroupsAndTwoChains) {
  const auto truth = sim::ucode::TolvarTruth::Spread(4);
  Start(0x10, {}, 3, [truth](CalibModel& m) { m.Tolvar().Truth() = truth; });
  ASSERT_TRUE(SetUpWithin(30000));
  const auto& results = model().Radio().Results();
  ASSERT_EQ(results.size(), 2u) << calib()->slots[CALIB_SLOT_TX_IQ]->step << " " << (results.empty() ? -1 : results[0].type);
  EXPECT_EQ(results[0].type, 1);
  EXPECT_EQ(results[0].data.size() + 4, kLoResultBytes);
  EXPECT_EQ(results[1].type, 3);
  ASSERT_EQ(results[1].data.size() + 4, kTxIqResultBytes);
  const int channels[5] = {34, 64, 100, 140, 7};
  for (int g = 0; g < 5; g++)
    for (int c = 0; c < 2; c++) {
      SCOPED_TRACE(testing::Message() << "group " << g << " chain " << c);
      EXPECT_NEAR(Word(results[1].data, 8 * g + 4 * c), truth.txIq[g][c].a, 1);
      EXPECT_NEAR(Word(results[1].data, 8 * g + 4 * c + 2), truth.txIq[g][c].p, 1);
      const auto& t = truth.lo[g][c];
      // The truth gives a start and two increments; these are summed into the three points the
      // calibration measures.
      const int d[3] = {t.x0, t.x0 + t.dx, t.x0 + t.dx + t.ex}, cc[3] = {t.y0, t.y0 + t.dy, t.y0 + t.dy + t.ey};
      EXPECT_EQ(Word(results[0].data, 16 * g + 8 * c), 2 * d[1] - d[0]);
      EXPECT_EQ(Word(results[0].data, 16 * g + 8 * c + 2), 2 * cc[1] - cc[0]);
      auto flags = [](const int v[3]) {
        const int den = std::abs(v[2] - v[1]), num = std::abs(v[1] - v[0]);
        // Integer form of 31 x num / den rounded to nearest: num 1 and den 2 give (2 + 62) / 4 =
        // 16. A zero den gives slope 0, and the stored slope is limited to 31, leaving bit 5 for
        // the sign.
        const int slope = den ? (den + 62 * num) / (2 * den) : 0;
        return (v[0] < v[1] ? 0x20 : 0) + std::min(slope, 31);
      };
      const int fd = flags(d), fc = flags(cc);
      if (c == 0) {
        EXPECT_EQ(Word(results[0].data, 16 * g + 4), fd);
        EXPECT_EQ(Word(results[0].data, 16 * g + 6), fc);
      } else {
        // Chain 1 spreads the two six-bit flags over two words: the sign bits and slope bits 4
        // here, the low nibbles in the next word.
        EXPECT_EQ(Word(results[0].data, 16 * g + 12),
                  ((fd >> 5) & 1) << 7 | ((fc >> 5) & 1) << 6 | ((fd >> 4) & 1) << 5 | ((fc >> 4) & 1) << 4);
        EXPECT_EQ(Word(results[0].data, 16 * g + 14), (fc & 0xF) << 4 | (fd & 0xF));
      }
      (void)channels;
    }
  std::vector<int> tuned;
  for (const auto& t : model().Tunes()) tuned.push_back(t.channel);
  // Each channel is tuned once, in this order, with the 2.4 GHz channel last.
  EXPECT_EQ(tuned, (std::vector<int>{34, 64, 100, 140, 7}));
  EXPECT_TRUE(model().Tunes().back().band24());
  EXPECT_EQ(Ordinal(MIB_TLZ_LO_PASS), 0u);
  EXPECT_EQ(calib()->slots[CALIB_SLOT_TX_IQ]->step, 0u);
  // Kinds 0, 2 and 3 go to step 38, past the measurements; kind 1 starts over.
  const ULONG kSteps[4] = {38, 0, 38, 38};
  for (ULONG kind = 0; kind < 4; kind++) {
    for (ULONG n = 0; n < kCalibSlotCount; n++) calib()->requested[n] = 0;
    ASSERT_EQ(mcalibSetResumeSteps(calib(), kind), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(calib()->slots[CALIB_SLOT_TX_IQ]->step, kSteps[kind]) << kind;
  }
  for (ULONG n = 0; n < kCalibSlotCount; n++) calib()->requested[n] = 0;
  // A pass value the calibration never writes is a failure.
  CalibSlot* slot = calib()->slots[CALIB_SLOT_TX_IQ];
  SetOrdinal(MIB_TLZ_LO_PASS, 3);
  // The step is set by hand to where the pass value is looked at, so the value 3 stored just
  // before is met at once. The calibration must fail instead of treating it as one of its own
  // passes.
  slot->step = 17;
  FlowContext* flow = cfConstruct(fp());
  EXPECT_EQ(mcalibTLZTxIqCalibrate(slot, flow), kCalibRunFailed);
  cfDestruct(flow);
  slot->step = 0;
}

// ---- TX attenuation ------------------------------------------------------------------------
TEST(TolvarAttenArithmetic, RatioStepsAndDspClamps) {
  struct R {
    ULONG m, r;
    LONG steps;
  };
  // The rows fit half-decibel steps of the ratio, cut toward zero and limited to 12. 1500 to 1000
  // is 3.52 dB, 7 steps; 1058 is 0.49 dB, none; 1060 is 0.51 dB, one; 3000 is 9.54 dB, limited. A
  // zero on either side gives 12, so there is no division by zero.
  for (const R& c : std::vector<R>{{1000, 1000, 0}, {1500, 1000, 7}, {1000, 1500, -7}, {1058, 1000, 0},
                                   {1060, 1000, 1}, {3000, 1000, 12}, {5, 0, 12}, {0, 5, 12}, {0, 0, 12},
                                   {4000000000u, 3999999999u, 0}})
    EXPECT_EQ(prvTlzAttenSteps(c.m, c.r), c.steps) << c.m << " " << c.r;
  EXPECT_EQ(prvmGetDspattenfromIndex(0), 80u);
  // Indexes beyond -8 and 8 give the same value as the limits. The smallest LONG is included
  // because negating it would overflow.
  EXPECT_EQ(prvmGetDspattenfromIndex(-8), 127u);
  EXPECT_EQ(prvmGetDspattenfromIndex(-9), 127u);
  EXPECT_EQ(prvmGetDspattenfromIndex(8), 50u);
  EXPECT_EQ(prvmGetDspattenfromIndex(9), 50u);
  EXPECT_EQ(prvmGetDspattenfromIndex(-2147483647 - 1), 127u);
}

TEST_F(TolvarCalibTest, TxAttenFindsEachChainsIndexAndLeavesTheRadioAsFound) {
  const auto truth = sim::ucode::TolvarTruth::Spread(6);
  Start(0x1000, {}, 3, [truth](CalibModel& m) { m.Tolvar().Truth() = truth; });
  ASSERT_TRUE(SetUpWithin(30000));
  EXPECT_TRUE(model().Radio().Results().empty()) << "no result command";
  LONG table[10] = {};
  ASSERT_EQ(mibOrdVarLenTblGetLocked(mib(), MIB_VL_TLZ_TXATTEN_TABLE, sizeof(table), table), NDIS_STATUS_SUCCESS);
  // The table holds two indexes for each of five channels, chain 1 next to chain 0. A difference
  // of one step from the truth is accepted.
  for (int c = 0; c < 5; c++)
    for (int k = 0; k < 2; k++) EXPECT_NEAR(table[2 * c + k], truth.atten[c][k].index, 1) << c << " " << k;
  for (UCHAR r : {0x01, 0x08, 0x09, 0x07, 0x06}) EXPECT_EQ(model().RadioRegister(r), 0x30u + r) << int(r);
  EXPECT_EQ(model().MibWord(0, 0xD20A), 0x1000u + 0xD20A);
  EXPECT_EQ(model().MibWord(2, 2), 0x72u);
  EXPECT_EQ(calib()->slots[CALIB_SLOT_TX_ATTEN]->step, 0u);
  // Step 14 is used when the stored indexes are enough; kind 1 measures again from 0.
  const ULONG kSteps[4] = {14, 0, 14, 14};
  for (ULONG kind = 0; kind < 4; kind++) {
    for (ULONG n = 0; n < kCalibSlotCount; n++) calib()->requested[n] = 0;
    ASSERT_EQ(mcalibSetResumeSteps(calib(), kind), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(calib()->slots[CALIB_SLOT_TX_ATTEN]->step, kSteps[kind]) << kind;
  }
  for (ULONG n = 0; n < kCalibSlotCount; n++) calib()->requested[n] = 0;
}

TEST_F(TolvarCalibTest, TxAttenFailedAnswersMoveNoIndex) {
  // Every read fails, the references too: each chain keeps index 0.
  Start(0x1000, {}, 3, [](CalibModel& m) {
    m.Tolvar().Truth() = sim::ucode::TolvarTruth::Spread(6);
    // The count is far larger than the number of reads in the run, so no read succeeds. The pass
    // must still complete, with every index at its starting value.
    m.BadStatusNext(35, 100000);
  });
  ASSERT_TRUE(SetUpWithin(30000));
  LONG table[10] = {};
  ASSERT_EQ(mibOrdVarLenTblGetLocked(mib(), MIB_VL_TLZ_TXATTEN_TABLE, sizeof(table), table), NDIS_STATUS_SUCCESS);
  for (LONG v : table) EXPECT_EQ(v, 0);
}

// ---- Crosstalk -----------------------------------------------------------------------------
TEST(TolvarXtalkArithmetic, IntermediatePairAndCompensation) {
  LONG first = 7, second = 7;
  // Equal measurements give no slope to divide by, and a null output is refused as well; both
  // return FALSE.
  EXPECT_FALSE(prvmCalibXtlkCalcIntermediate(5, 5, 5, 9, 9, 9, &first, &second)) << "equal measurements: den = 0";
  EXPECT_FALSE(prvmCalibXtlkCalcIntermediate(1, 2, 3, 4, 5, 6, nullptr, &second));
  // I = 1000 (x - u) + 100,000, Q alike with v: the pair is (100 - v, 100 - u).
  const LONG u = 3, v = -2, k = 1000;
  // With u = 3 and v = -2 the first group of points is 107000, 107000 and 87000, and the second
  // 112000, 92000 and 92000. The expected pair is 100 + 2 = 102 and 100 - 3 = 97.
  ASSERT_TRUE(prvmCalibXtlkCalcIntermediate(k * (10 - u) + 100 * k, k * (10 - u) + 100 * k, k * (-10 - u) + 100 * k,
                                            k * (10 - v) + 100 * k, k * (-10 - v) + 100 * k, k * (-10 - v) + 100 * k,
                                            &first, &second));
  EXPECT_EQ(first, 100 - v);
  EXPECT_EQ(second, 100 - u);
  // Seeded with 9 so that a result of 0 is known to have been written.
  LONG v1 = 9, v2 = 9;
  prvTlzXtalkCompensation(13, 0, &v1, &v2);
  EXPECT_EQ(v1, 0);
  EXPECT_EQ(v2, -1);
  prvTlzXtalkCompensation(0, 0, &v1, &v2);
  EXPECT_EQ(v1, 0);
  EXPECT_EQ(v2, 0);
  prvTlzXtalkCompensation(130, 130, &v1, &v2);
  EXPECT_EQ(v1, 5);
  EXPECT_EQ(v2, -1);
}

TEST_F(TolvarCalibTest, CrosstalkFinishesKeepsItsValuesAndSendsNoResult) {
  const auto truth = sim::ucode::TolvarTruth::Spread(3);
  Start(0x100, {}, 3, [truth](CalibModel& m) { m.Tolvar().Truth() = truth; });
  ASSERT_TRUE(SetUpWithin(30000));
  EXPECT_TRUE(model().Radio().Results().empty()) << "no zero-filled type-0 command";
  EXPECT_EQ(model().Measurements(), 60u) << "two chains, five points, six measurements";
  UCHAR table[kXtalkTableBytes] = {};
  ASSERT_EQ(mibOrdVarLenTblGetLocked(mib(), MIB_VL_TLZ_XTALK_TABLE, sizeof(table), table), NDIS_STATUS_SUCCESS);
  for (int c = 0; c < 2; c++) {
    const auto& t = truth.xtalk[c];
    LONG v1 = 0, v2 = 0;
    // The pair (100 - v, 100 - u) moves by (v1 - v2, u1 - u2).
    prvTlzXtalkCompensation(t.v1 - t.v2, t.u1 - t.u2, &v1, &v2);
    // Radio 0x07 is set back only between the chains: points 1-4 measure both passes at
    // 57 and see no change.
    for (int p = 0; p < 5; p++) {
      // Entries are 8 bytes, two 32-bit values with the low byte first, ordered by point and then
      // by chain: point 1 of chain 1 is entry 3, at byte 24.
      const UCHAR* e = table + (p * 2 + c) * 8;
      EXPECT_EQ(static_cast<LONG>(e[0] | e[1] << 8 | e[2] << 16 | static_cast<ULONG>(e[3]) << 24), p ? 0 : v1) << c << p;
      EXPECT_EQ(static_cast<LONG>(e[4] | e[5] << 8 | e[6] << 16 | static_cast<ULONG>(e[7]) << 24), p ? 0 : v2) << c << p;
    }
    // Guards the test itself: if the truths gave no compensation, the comparison for point 0 would
    // pass on an all-zero table.
    EXPECT_TRUE(v1 != 0 || v2 != 0) << "the truths move the pair";
  }
  for (UCHAR r : {0x01, 0x06, 0x07, 0x08, 0x09}) EXPECT_EQ(model().RadioRegister(r), 0x30u + r) << int(r);
  EXPECT_EQ(model().MibWord(0, 0xD20A), 0x1000u + 0xD20A);
  EXPECT_EQ(calib()->slots[CALIB_SLOT_CROSSTALK]->step, 0u);
}

TEST_F(TolvarCalibTest, CrosstalkWithEqualMeasurementsStoresZeroAndFinishes) {
  Start(0x100, {}, 3, [](CalibModel& m) {
    // Two values for each of the 60 measurements, all equal, so every slope is zero. The
    // calibration must store zeros and go on to its end instead of failing.
    std::vector<uint32_t> same(120, 50000);
    m.FeedMeasurements(same);
  });
  ASSERT_TRUE(SetUpWithin(30000));
  UCHAR table[kXtalkTableBytes];
  // Filled with 0xEE first, so the zeros found below can only have come from the stored table.
  std::memset(table, 0xEE, sizeof(table));
  ASSERT_EQ(mibOrdVarLenTblGetLocked(mib(), MIB_VL_TLZ_XTALK_TABLE, sizeof(table), table), NDIS_STATUS_SUCCESS);
  for (UCHAR b : table) EXPECT_EQ(b, 0);
  EXPECT_EQ(model().RadioRegister(0x07), 0x37u);
}

// ---- The whole pass --------------------------------------------------------------------------
TEST_F(TolvarCalibTest, StartUpPassRunsEverySlotAndResumeReSendsWithoutMeasuring) {
  const auto truth = sim::ucode::TolvarTruth::Spread(2);
  // The mask 0x1177 sets bits 0, 1, 2, 4, 5, 6, 8 and 12, so every calibration tested above runs
  // in one pass.
  Start(0x1177, Newer(), 4, [truth](CalibModel& m) {
    // Start has put the requested voltage into the truth already. It is carried over, as replacing
    // the whole truth would lose it.
    const int voltage = m.Tolvar().Truth().voltage;
    m.Tolvar().Truth() = truth;
    m.Tolvar().Truth().voltage = voltage;
  });
  ASSERT_TRUE(SetUpWithin(60000));
  std::vector<std::pair<int, size_t>> got;
  for (const auto& r : model().Radio().Results()) got.emplace_back(r.type, r.data.size() + 4);
  using R = std::pair<int, size_t>;
  // Type, and size with the 4 leading bytes, in the order sent: DC, LO leakage, TX IQ, receive IQ.
  // Filter, voltage, crosstalk and attenuation send nothing.
  ASSERT_EQ(got, (std::vector<R>{{0, 484}, {1, 84}, {3, 44}, {4, 244}}));
  EXPECT_EQ(Ordinal(MIB_TLZ_FILTER_CODE), static_cast<ULONG>(truth.filterSetting));
  EXPECT_EQ(model().RadioRegister(0x77) & 0x8F, 0x80u + truth.filterSetting);
  EXPECT_EQ(model().RadioRegister(0x79) & 0x8F, 0x80u + truth.filterSetting);
  EXPECT_EQ(static_cast<LONG>(Ordinal(MIB_VOLTAGE_CALIB_RESULT)), 4);
  EXPECT_EQ(model().RadioRegister(0x7E), 0xA4u);
  // Copied, since the list grows with the results sent after the reset.
  const auto first = model().Radio().Results();
  const uint32_t measured = model().Measurements();

  // Kind 0: filter, DC, TX IQ and attenuation re-apply or re-send, the voltage finishes
  // at once, RX IQ and crosstalk run in full (crosstalk's 60 measurements).
  model().Tolvar().Truth().voltage = 9;
  // Waits for eight results in total, the four already there and the same four sent again. The
  // voltage truth was changed just before, so a second voltage measurement would show in the
  // ordinal.
  Reset(MsysResetRequest{1, 0, 0}, 8);
  const auto& all = model().Radio().Results();
  for (size_t k = 0; k < 4; k++) {
    EXPECT_EQ(all[4 + k].type, first[k].type);
    EXPECT_EQ(all[4 + k].data, first[k].data) << k;
  }
  EXPECT_EQ(model().Measurements(), measured + 60u);
  EXPECT_EQ(static_cast<LONG>(Ordinal(MIB_VOLTAGE_CALIB_RESULT)), 4) << "the first result stays";
  EXPECT_EQ(model().RadioRegister(0x77) & 0x8F, 0x80u + truth.filterSetting);
  EXPECT_EQ(StatusCount(MMAC_STATUS_NIC_SETUP_COMPLETE) >= 1, true);
}

}  // namespace
