// The Brisel calibrations through the calibration service over the simulated adapter:
// the start-up pass with filter, DC, TX IQ and RX IQ, the results the radio was given
// against its truths, the words and registers left as found, resume and activation by
// request; each calibration's edge cases; and their arithmetic as tables of cases.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <vector>

#include "sim/device/eeprom_image.h"
#include "win_driver/hardware/eeprom.h"
#include "win_driver/hardware/mhiff_generic.h"
#include "win_driver/lower_mac/calibration_scripts/mcalib_brl_internal.h"
#include "win_driver/lower_mac/core/mmac_events.h"
#include "win_driver/lower_mac/core/mmac_ordinals.h"
#include "win_driver/lower_mac/core/msys.h"
#include "win_driver/lower_mac/core/tests/mmac_fixture.h"

namespace {

using mmactest::Family;
using sim::ucode::BriselRadio;
using sim::ucode::BriselTruth;
using sim::ucode::CalibModel;
using namespace brlcal;

// Words (space 0) and registers the calibrations save and restore, preset to be found again.
constexpr USHORT kWatchedWords[] = {0xD217, 0xD218, 0xD208, 0xD209, 0xD20A, 0xD23D, 0xD23C};
// Register 3 ends as the DC pass end leaves it (0), so it is preset to that.
constexpr USHORT kWatchedRegs[] = {0, 1, 3, 4};
// Entry k is the preset of kWatchedRegs[k]. Start and ExpectFoundAsPreset walk both arrays with a
// literal bound of 4, so a register added there needs a value here and both bounds raised.
constexpr uint16_t kRegPreset[] = {0x21, 0x47, 0x00, 0x5A};
// One word per group: the low byte is read as signed, the high byte as signed plus 128. 0x1203
// gives 3 and 18 + 128 = 146, 0xFEF0 gives -16 and 126, and 0x7F80 gives the extremes -128 and
// 255.
constexpr std::array<uint16_t, 5> kRxIqWords = {0x1203, 0xFEF0, 0x80FF, 0x7F80, 0x0001};

std::vector<UCHAR> Bytes(const std::vector<uint8_t>& v) { return {v.begin(), v.end()}; }
// Little-endian and signed: bytes FF FF give -1. A caller comparing an unsigned word masks the
// result with 0xFFFF.
int Word(const std::vector<uint8_t>& d, size_t at) { return static_cast<int16_t>(d[at] | d[at + 1] << 8); }

// Fixture whose tests call Start first, may then change ordinals, and only then run the clock with
// SetUpWithin, during which the start-up pass calibrates. Tests of single steps let that pass
// finish and call the calibration functions directly on the finished slots.
class BriselCalibTest : public mmactest::MmacTest {
 protected:
  // Builds a Brisel adapter whose "CalibrationActive" is `mask`, with the truths of
  // `seed`; `prepare` changes the model before the build, `eeprom` the image's fields.
  void Start(ULONG mask, std::function<void(CalibModel&)> prepare = {}, sim::device::EepromFields eeprom = Fields()) {
    // Each bit asks for the calibration in the slot of that number. The tests below use 0x01 for
    // the filter, 0x04 for DC, 0x10 for TX IQ and 0x20 for RX IQ.
    registry().SetInt("CalibrationActive", mask);
    // Captured by copy, because the hook is kept in the fixture after the arguments of Start are
    // gone.
    beforeBuild_ = [prepare, eeprom](sim::ucode::SimNic& nic) {
      nic.device.SetEeprom(sim::device::BuildEepromImage(Family::Brisel, eeprom));
      CalibModel& m = nic.microcode.commands().Calib();
      m.Brisel().Truth() = BriselTruth::Spread(5);
      // The value depends on the address, 0xD217 holding 0xE217 for example, so a value put back
      // into the wrong word shows as well as one not put back.
      for (USHORT w : kWatchedWords) m.PresetMibWord(0, w, 0x1000u + w);
      for (USHORT w : {0, 1, 2}) m.PresetMibWord(2, w, 0x70u + w);
      for (size_t k = 0; k < 4; k++) m.PresetRadioRegister(kWatchedRegs[k], kRegPreset[k]);
      // Runs last so that its changes win over the truths and presets above; the IQ swap test
      // replaces the preset of 0xD23D this way.
      if (prepare) prepare(m);
    };
    // A fatal assertion leaves only this helper, not the test, so each test still has to assert
    // SetUpWithin itself.
    ASSERT_EQ(Build(Family::Brisel), NDIS_STATUS_SUCCESS);
  }
  static sim::device::EepromFields Fields() {
    sim::device::EepromFields f;
    f.brisel_rx_iq_marker = 0x0102;
    f.brisel_rx_iq_groups = kRxIqWords;
    return f;
  }
  // Each round runs the clock by 1000, so `ms` is the number of rounds. The return value demands
  // exactly one completion: none in time and a second one both give false.
  bool SetUpWithin(int ms) {
    for (int k = 0; k < ms && StatusCount(MMAC_STATUS_NIC_SETUP_COMPLETE) == 0; k++) Run(1000);
    return StatusCount(MMAC_STATUS_NIC_SETUP_COMPLETE) == 1;
  }
  // Runs the clock until the model holds `results` results (at most `ms`).
  bool ResultsWithin(size_t results, int ms = 30000) {
    for (int k = 0; k < ms && model().Radio().Results().size() < results; k++) Run(1000);
    // Equality rather than "at least": a surplus result arriving in the last round makes this
    // false.
    return model().Radio().Results().size() == results;
  }
  CalibModel& model() { return nic().microcode.commands().Calib(); }
  const BriselTruth& truth() { return model().Brisel().Truth(); }
  CalibService* calib() { return reinterpret_cast<CalibService*>(fpGetServiceName(fp(), "Calibration Service")); }
  // Pairs of result type and length, where the length is the data plus 4 bytes. Offsets into
  // Applied count from the data, so they are 4 less than offsets into the whole block.
  std::vector<std::pair<int, size_t>> Results() {
    std::vector<std::pair<int, size_t>> r;
    for (const auto& x : model().Radio().Results()) r.emplace_back(x.type, x.data.size() + 4);
    return r;
  }
  // Dereferences what the radio holds for the type, so use it only once a result of that type has
  // been applied.
  const std::vector<uint8_t>& Applied(uint8_t type) { return *model().Radio().Applied(type); }
  // Called between Start and SetUpWithin it changes what the start-up pass works with; called
  // later it prepares a step that is run directly.
  void SetOrdinal(ULONG ordinal, ULONG value) { ASSERT_EQ(mibOrdTblSet(mib()->ordTable, ordinal, value), NDIS_STATUS_SUCCESS); }
  // `except`: a word the calibration leaves (DC does not restore 0xD23D).
  void ExpectFoundAsPreset(const char* what, USHORT except = 0) {
    // The default `except` of 0 matches no watched word, so nothing is skipped unless a test names
    // a word.
    for (USHORT w : kWatchedWords)
      if (w != except) EXPECT_EQ(model().MibWord(0, w), 0x1000u + w) << what << " word " << std::hex << w;
    for (USHORT w : {0, 1, 2}) EXPECT_EQ(model().MibWord(2, w), 0x70u + w) << what << " space-2 word " << w;
    for (size_t k = 0; k < 4; k++)
      EXPECT_EQ(model().RadioRegister(kWatchedRegs[k]), kRegPreset[k]) << what << " register " << kWatchedRegs[k];
  }
  // A reset whose request is `request`, then the radio grant; waits for `results` results.
  void Reset(MsysResetRequest request, size_t results) {
    // The reset event below carries no payload, so the request has to be in the table before that
    // flow starts.
    ASSERT_EQ(mibOrdVarLenTblSetLocked(mib(), MIB_VL_RESET_REQUEST, sizeof(request), &request), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(fpStartFlowWithEvent(fp(), MMAC_EV_RESET_INIT, 0, nullptr, 0), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(fpStartFlowWithEvent(fp(), MMAC_EV_CALIB_RF_ACTIVE, 0, nullptr, 0), NDIS_STATUS_SUCCESS);
    // The count is cumulative, since Forget leaves earlier results in place: with four from
    // start-up, the first reset waits for 8 and the second for 12.
    ASSERT_TRUE(ResultsWithin(results));
  }
  // A flow without an arena: every command that needs a payload block (radio writes,
  // reads, results) fails to go out; single firmware-word writes still go.
  FlowContext* StarvedFlow() {
    // Kept in a member because the pointer is returned, and assigned afresh on each call so that
    // nothing a previous step left in the context carries over.
    starved_ = FlowContext{fp(), nullptr, nullptr, nullptr, 0};
    return &starved_;
  }
  CalibSlot* Slot(ULONG n) { return calib()->slots[n]; }
  // Runs `calibrate` on `slot` at `step` with a starved flow; a firmware-word reply `word`
  // is what the step reads, when it reads one.
  ULONG RunStarved(ULONG (*calibrate)(CalibSlot*, FlowContext*), CalibSlot* slot, ULONG step, USHORT word = 0) {
    // The firmware word sits in bytes 6 and 7, low byte first: a `word` of 3 becomes 03 00.
    UCHAR reply[9] = {0, 0, 0, 0, 1, 0, static_cast<UCHAR>(word), static_cast<UCHAR>(word >> 8), 1};
    PVOID kept = slot->reply;
    const ULONG keptLength = slot->replyLength;
    slot->reply = reply;
    slot->replyLength = sizeof(reply);
    // The step is not put back afterwards, because callers check where the calibration left it.
    // They set it to 0 themselves when done.
    slot->step = step;
    const ULONG r = calibrate(slot, StarvedFlow());
    // The reply above lives on this stack frame, so the slot must get its own pointer and length
    // back before returning.
    slot->reply = kept;
    slot->replyLength = keptLength;
    return r;
  }
  FlowContext starved_{};
  // The diagnostic activation of slots 0-4 with one byte each.
  NDIS_STATUS Activate(std::array<UCHAR, 5> slots) {
    ULONG needed = 0, written = 0;
    OidEventRequest request{};
    request.buffer = slots.data();
    request.bufferLength = 5;
    request.bytesNeeded = &needed;
    request.bytesWritten = &written;
    return fpStartFlowWithEvent(fp(), MMAC_EV_CALIB_ACTIVATE, 0, &request, sizeof(request));
  }
};

TEST_F(BriselCalibTest, StartUpPassCalibratesFilterDcTxIqAndRxIqAndLeavesTheRadioAsFound) {
  // Bits 0, 1, 2, 4 and 5. Bit 1 adds no result, which is why four are expected below.
  Start(0x37);
  ASSERT_TRUE(SetUpWithin(60000));
  using R = std::pair<int, size_t>;
  // The first number is the radio's result type, not the slot: the filter sends type 2, DC 0, TX
  // IQ 3 and RX IQ 4. The order of the list is the order of sending.
  ASSERT_EQ(Results(), (std::vector<R>{{2, 8}, {0, 76}, {3, 24}, {4, 84}}));
  EXPECT_EQ(calib()->processState, CALIB_STATE_IDLE);
  const BriselRadio& radio = model().Brisel();
  EXPECT_EQ(radio.FilterResidual(Applied(2)), 0);
  EXPECT_EQ(Word(Applied(2), 0), truth().filterCode + 128);
  // Started on 2.4 GHz: the last band (5 GHz) first, the first band's copies behind it.
  EXPECT_EQ(radio.DcResidual(Applied(0), 1, 0), 0);
  EXPECT_EQ(Word(Applied(0), 20), truth().digital[1][0]);
  EXPECT_EQ(Word(Applied(0), 56), truth().digital[0][0]);
  EXPECT_LE(radio.TxIqResidual(Applied(3)), 1);
  for (ULONG g = 0; g < 5; g++) {
    EXPECT_EQ(static_cast<LONG>(Ordinal(MIB_BRXIQ_EEP_LOW + g)), static_cast<int8_t>(kRxIqWords[g] & 0xFF)) << g;
    EXPECT_EQ(Ordinal(MIB_BRXIQ_EEP_HIGH + g), static_cast<ULONG>(static_cast<int8_t>(kRxIqWords[g] >> 8) + 128)) << g;
    // The high-byte values start at offset 0 and the low-byte values at 46, both 8 bytes apart.
    // Group 4's low value is at 46 + 32 = 78, the last word of the 80-byte block.
    EXPECT_EQ(Word(Applied(4), 8 * g) & 0xFFFF, static_cast<int>(Ordinal(MIB_BRXIQ_EEP_HIGH + g)));
    EXPECT_EQ(Word(Applied(4), 46 + 8 * g), static_cast<int8_t>(kRxIqWords[g] & 0xFF));
  }
  // Group 2's word 0x80FF: low byte -1 sent as 0xFFFF, high byte -128 + 128.
  EXPECT_EQ(Ordinal(MIB_BRXIQ_EEP_LOW + 2), 0xFFFFFFFFu);
  EXPECT_EQ(Ordinal(MIB_BRXIQ_EEP_HIGH + 2), 0u);
  ExpectFoundAsPreset("after the pass");
  // The pass begins on 2.4 GHz with channel 7; channel 40 is the tune of the DC calibration's 5
  // GHz pass.
  EXPECT_EQ(model().Tunes().front().channel, 7);
  EXPECT_TRUE(std::any_of(model().Tunes().begin(), model().Tunes().end(), [](auto& t) { return t.channel == 40; }));
}

TEST_F(BriselCalibTest, ResumeResendsTheStoredResultsAndKindOneCalibratesAgainRestoringFirstRunValues) {
  Start(0x37);
  ASSERT_TRUE(SetUpWithin(60000));
  // A copy, needed because the resets below append to the model's list.
  const auto first = model().Radio().Results();
  ASSERT_EQ(first.size(), 4u);
  const uint32_t measured = model().Measurements();
  const size_t tunes = model().Tunes().size();
  // The words change after the first run: restores write what the first run found.
  model().Forget();
  // Values unlike the presets, so that the checks after the reset can tell a restore of the saved
  // 0xE218 from one that saved again and wrote 0x4444.
  model().PresetMibWord(0, 0xD218, 0x4444);
  model().PresetMibWord(0, 0xD20A, 0x5555);
  Reset(MsysResetRequest{1, 0, 0}, 8);
  EXPECT_EQ(model().Measurements(), measured) << "resume steps measure nothing";
  EXPECT_EQ(model().Tunes().size(), tunes);
  // A reference on purpose: the same name is used after the second reset to reach results 8 to 11.
  const auto& all = model().Radio().Results();
  for (size_t k = 0; k < 4; k++) {
    EXPECT_EQ(all[4 + k].type, first[k].type);
    EXPECT_EQ(all[4 + k].data, first[k].data) << "result " << k;
  }
  EXPECT_EQ(model().MibWord(0, 0xD218), 0x1000u + 0xD218) << "TX IQ step 25 restores the first run's value";
  EXPECT_EQ(model().MibWord(0, 0xD20A), 0x1000u + 0xD20A);

  model().Forget();
  model().PresetMibWord(0, 0xD218, 0x4444);
  Reset(MsysResetRequest{3, 4, 0}, 12);
  EXPECT_GT(model().Measurements(), measured) << "kind 1 calibrates again";
  // Only the types are compared, since a new measurement may differ slightly. The TX IQ data,
  // third of the run and so index 8 + 2, is judged by its residual instead.
  for (size_t k = 0; k < 4; k++) EXPECT_EQ(all[8 + k].type, first[k].type);
  EXPECT_LE(model().Brisel().TxIqResidual(all[10].data), 1);
  EXPECT_EQ(model().MibWord(0, 0xD218), 0x1000u + 0xD218) << "save-once: not the current value";

  // The registered resume steps of each kind, on finished slots.
  const ULONG kSteps[4][4] = {{24, 41, 25, 0}, {24, 0, 0, 0}, {24, 41, 25, 0}, {24, 41, 25, 0}};
  // Rows of kSteps are kinds, columns the filter, DC, TX IQ and RX IQ. Steps 24, 41 and 25 go
  // straight to the stored results, while step 0 starts from the beginning. The requests of the
  // previous kind are cleared first so that each kind starts from the same state.
  for (ULONG kind = 0; kind < 4; kind++) {
    for (ULONG n = 0; n < kCalibSlotCount; n++) calib()->requested[n] = 0;
    ASSERT_EQ(mcalibSetResumeSteps(calib(), kind), NDIS_STATUS_SUCCESS);
    const ULONG slots[4] = {CALIB_SLOT_FILTER, CALIB_SLOT_DC, CALIB_SLOT_TX_IQ, CALIB_SLOT_RX_IQ};
    for (ULONG k = 0; k < 4; k++) EXPECT_EQ(calib()->slots[slots[k]]->step, kSteps[kind][k]) << kind << " " << slots[k];
  }
  // Leaves no calibration requested by the last kind when the test ends.
  for (ULONG n = 0; n < kCalibSlotCount; n++) calib()->requested[n] = 0;
}

TEST_F(BriselCalibTest, RequestActivatedTxIqTunesToTheRxonChannelAndReportsOnePairFiveTimes) {
  Start(0x37);
  ASSERT_TRUE(SetUpWithin(60000));
  RxOnParams rxon{};
  rxon.channel = 196;
  rxon.flags = 0;  // 5 GHz
  ASSERT_EQ(mibOrdVarLenTblSetLocked(mib(), MIB_VL_RXON_SENT, sizeof(rxon), &rxon), NDIS_STATUS_SUCCESS);
  // Drops the results, tunes and measurements of the start-up pass, so the counts below belong to
  // the requested run alone.
  model().ClearLogs();
  // The byte's position is the slot number; the fifth byte selects slot 4, TX IQ.
  ASSERT_EQ(Activate({0, 0, 0, 0, 1}), NDIS_STATUS_SUCCESS);
  ASSERT_TRUE(ResultsWithin(1));
  ASSERT_EQ(model().Tunes().size(), 1u);
  EXPECT_EQ(model().Tunes()[0].channel, 196);
  EXPECT_FALSE(model().Tunes()[0].band24());
  EXPECT_EQ(Ordinal(MIB_BCAL_BAND), 1u);
  const auto& data = Applied(3);
  // Each group is a pair of words, 4 bytes. Only the group of the tuned channel was measured, so
  // its pair fills all five places, and it is compared with the truth at index 1.
  for (int g = 0; g < 5; g++) {
    EXPECT_EQ(Word(data, 4 * g), Word(data, 0));
    EXPECT_EQ(Word(data, 4 * g + 2), Word(data, 2));
  }
  EXPECT_LE(std::abs(Word(data, 0) - truth().txA[1]), 1);
  EXPECT_LE(std::abs(Word(data, 2) - truth().txB[1]), 1);
  EXPECT_EQ(model().Measurements(), 2u * 8) << "two iterations of eight tests, one group";
  // The result reaches the radio before the activation is reported as finished, so the clock runs
  // on before the status and the flag are checked.
  Run(10000);
  EXPECT_EQ(StatusCount(ADL_SV_STATUS_CALIB_SUCCESS), 1u);
  EXPECT_EQ(calib()->flags & CALIB_FLAG_OID_ACTIVATED, 0u);
}

// ---- Filter --------------------------------------------------------------------------

TEST_F(BriselCalibTest, FilterSearchTakesTheNearerBoundTheUpperOnATieAndStopsAtAnExactLevel) {
  struct Case {
    const char* name;
    std::function<void(std::array<int32_t, 32>&, int32_t)> levels;  // (levels, target)
    ULONG divisor;
    int code;
    uint32_t measurements;
  };
  // The reference 2,000,000 gives the target 2,000,000 × 128 / 3406 = 75,161.
  auto falling = [](std::array<int32_t, 32>& l, int32_t t) {
    // Levels fall by 1000 per code: code 15 is at target + 500 and code 16 at target - 500, so the
    // target is crossed between these two. The cases then overwrite both to decide which is
    // nearer.
    for (int c = 0; c < 32; c++) l[c] = t + 1000 * (16 - c) - 500;  // 16 is just below the target
  };
  // An exact hit at 15 needs two measurements, the reference and the first code tried. A divisor
  // of 0 gives target 0; even code 31 lies at 75,161 - 15,500 = 59,661, above it, so the search
  // keeps climbing to the last code.
  const Case kCases[] = {
      {"exact at 15", [](auto& l, int32_t t) { l.fill(t - 7); l[15] = t; }, 3406, 15, 2},
      {"nearer lower bound", [&](auto& l, int32_t t) { falling(l, t); l[15] = t + 100; l[16] = t - 900; }, 3406, 15, 8},
      {"tie takes the upper", [&](auto& l, int32_t t) { falling(l, t); l[15] = t + 300; l[16] = t - 300; }, 3406, 16, 8},
      {"target 0 climbs to 31", falling, 0, 31, 8},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Start(0x01, [&c](CalibModel& m) {
      std::array<int32_t, 32> levels{};
      c.levels(levels, static_cast<int32_t>(int64_t{2'000'000} * 128 / 3406));
      m.Brisel().Truth().filterLevels = levels;
    });
    // Has to come after Start, which creates the table, and before the clock runs, as the filter
    // works out its target during the pass.
    SetOrdinal(MIB_BFLT_TARGET_DIVISOR, c.divisor);
    ASSERT_TRUE(SetUpWithin(30000));
    EXPECT_EQ(Word(Applied(2), 0), c.code + 128);
    EXPECT_EQ(Ordinal(MIB_BFLT_CODE), static_cast<ULONG>(c.code));
    EXPECT_EQ(model().Measurements(), c.measurements);
    EXPECT_EQ(Ordinal(MIB_BFLT_REF_LEVEL), 2'000'000u) << "A and B negative, their high bytes 0x80 and above";
    ExpectFoundAsPreset("after the filter");
    // Each case needs a new adapter. Ending on SetUp leaves the fixture as the framework's own
    // TearDown expects it.
    TearDown();
    SetUp();
  }
}

// Re-enters the finished slot at single steps with a flow that cannot carry the next command. The
// step must report failure at once; reporting that it waits would leave the slot waiting for a
// reply to a command that was never sent.
TEST_F(BriselCalibTest, FilterFailsWhereTheCommandItWouldWaitOnCannotBeSent) {
  Start(0x01);
  ASSERT_TRUE(SetUpWithin(30000));
  CalibSlot* slot = Slot(CALIB_SLOT_FILTER);
  auto* bounds = reinterpret_cast<BrlFilterPrivate*>(slot->privateArea);
  // Level 100 against target 50: the search narrows, or tries the upper bound at the lower.
  SetOrdinal(MIB_BFLT_CORR_LOW_A, 100);
  SetOrdinal(MIB_BFLT_CORR_LOW_B, 0);
  SetOrdinal(MIB_BFLT_TARGET_LEVEL, 50);
  struct Case {
    const char* name;
    ULONG step, code;
    UCHAR low, high;
  };
  // Bounds 0 and 31 leave the search open, so it wants another code. Bounds 0 and 1 with code 0
  // are adjacent, so only the upper bound is left to try.
  const Case kCases[] = {
      {"next code of the search", 22, 15, 0, 31},
      {"upper bound of the search", 22, 0, 0, 1},
      {"result", 24, 15, 0, 31},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    SetOrdinal(MIB_BFLT_CODE, c.code);
    bounds->searchLow = c.low;
    bounds->searchHigh = c.high;
    EXPECT_EQ(RunStarved(mcalibFilterCalibrate, slot, c.step, 0), kCalibRunFailed);
  }
  // Step 0 is where a finished calibration leaves its slot.
  slot->step = 0;
}

// ---- DC ------------------------------------------------------------------------------

TEST_F(BriselCalibTest, DcWithIqSwapMeasuresUnswappedAndLeavesTheFirmwareSwapped) {
  Start(0x04, [](CalibModel& m) { m.PresetMibWord(0, 0xD23D, 1); });
  ASSERT_TRUE(SetUpWithin(60000));
  EXPECT_EQ(model().Brisel().DcResidual(Applied(0), 1, 0), 0);
  EXPECT_EQ(model().MibWord(0, 0xD23D), 1u);
  EXPECT_EQ(static_cast<int16_t>(model().MibWord(0, 0x7050)), truth().digital[1][1]);
  EXPECT_EQ(static_cast<int16_t>(model().MibWord(0, 0x7051)), truth().digital[1][0]);
  EXPECT_EQ(static_cast<int16_t>(model().MibWord(1, 0x8204)), truth().digital[1][1]);
  EXPECT_EQ(Word(Applied(0), 20), truth().digital[1][1]) << "the result carries the swapped terms";
}

// The two axes get slopes a factor of 4 apart so that different gain entries accept them. Taking
// both codes from the last iteration would get one of the two registers wrong.
TEST_F(BriselCalibTest, DcLiveRegistersTakeEachChannelsTermsFromTheIterationThatAcceptedIt) {
  // 5 GHz path 1: I accepted at gain entry 6 (slope 2 × 2), Q at entry 4 (0.5 × 8).
  Start(0x04, [](CalibModel& m) {
    auto& t = m.Brisel().Truth();
    // The indices are band, path and axis: 5 GHz, path 1, I.
    t.s2Slope[1][1][0] = 2.0;
    t.s2Offset[1][1][0] = 30;
    t.s2Slope[1][1][1] = 0.5;
    t.s2Offset[1][1][1] = -9;
  });
  ASSERT_TRUE(SetUpWithin(60000));
  EXPECT_EQ(model().Brisel().DcResidual(Applied(0), 1, 0), 0);
  // Path 1 of the last band is the last to write registers 53 and 55.
  EXPECT_NEAR(model().RadioRegister(53), model().Brisel().DcCode(1, 1, 2, 0), 1);
  EXPECT_NEAR(model().RadioRegister(55), model().Brisel().DcCode(1, 1, 2, 1), 1);
}

TEST_F(BriselCalibTest, DcOutOfGainsRestoresTheRadioBeforeSendingTheDefaults) {
  // Path 1's Q never moves in stage 2: all seven gain entries are tried.
  Start(0x04, [](CalibModel& m) { m.Brisel().Truth().s2Slope[0][1][1] = 0; });
  ASSERT_TRUE(SetUpWithin(60000));
  const auto& d = Applied(0);
  // 128 for the codes and 0 for the two words at 20 and 22 are the defaults. They replace whatever
  // the earlier stages had found for path 1.
  for (size_t at : {2u, 6u, 12u, 16u}) EXPECT_EQ(Word(d, at), 128) << "path 1 code at " << at;
  EXPECT_EQ(Word(d, 20), 0);
  EXPECT_EQ(Word(d, 22), 0);
  for (const auto& t : model().Tunes()) EXPECT_NE(t.channel, 40) << "no 5 GHz pass";
  ExpectFoundAsPreset("after running out of gains", 0xD23D);
  EXPECT_EQ(model().RadioRegister(80), 0);
  // The entries are 0 to 6, so 7 means that the gains ran out and names no entry.
  EXPECT_EQ(Ordinal(MIB_BDC_GAIN_INDEX), 7u);
  EXPECT_EQ(calib()->slots[CALIB_SLOT_DC]->step, 0u);
}

TEST_F(BriselCalibTest, DcOutOfGainsGoesOnToTheDefaultResultWhenTheRestoreIsLost) {
  Start(0x04);
  ASSERT_TRUE(SetUpWithin(60000));
  CalibSlot* slot = Slot(CALIB_SLOT_DC);
  slot->step = 27;
  // At index 0 step 27 has no further gain to go to, so one call leads straight to the restore and
  // the default result.
  SetOrdinal(MIB_BDC_GAIN_INDEX, 0);
  // Any value other than the default 128 would do; it proves below that the defaults were really
  // written.
  SetOrdinal(MIB_BDC_P1_S1_CODE_I, 77);
  // The restore's radio writes and the result both fail to go out: the result's send decides.
  EXPECT_EQ(mcalibDcCalibrate(slot, StarvedFlow()), kCalibRunFailed);
  EXPECT_EQ(slot->step, 41u) << "the result was tried";
  EXPECT_EQ(Ordinal(MIB_BDC_P1_S1_CODE_I), 128u) << "the defaults were set";
  EXPECT_EQ(Ordinal(MIB_BDC_GAIN_INDEX), 7u);
  slot->step = 0;
}

TEST_F(BriselCalibTest, DcGainIndexOutsideTheTableEndsTheGains) {
  Start(0x04);
  ASSERT_TRUE(SetUpWithin(60000));
  CalibSlot* slot = Slot(CALIB_SLOT_DC);
  // The first index past the table, a large one, the largest signed value, and all ones, which is
  // -1 when read as signed. None of them may be used to pick a gain entry.
  for (ULONG h : {static_cast<ULONG>(kDcGainEntries), 1000u, 0x7FFFFFFFu, 0xFFFFFFFFu}) {
    SCOPED_TRACE(h);
    slot->step = 27;
    SetOrdinal(MIB_BDC_GAIN_INDEX, h);
    EXPECT_EQ(mcalibDcCalibrate(slot, StarvedFlow()), kCalibRunFailed);
    EXPECT_EQ(slot->step, 41u) << "the default result, not a gain entry";
    EXPECT_EQ(Ordinal(MIB_BDC_GAIN_INDEX), 7u);
  }
  slot->step = 0;
}

// Starting on the last band leaves no further band to go to, so there is one band's measurement,
// no tune, and nothing that overwrites the saved copies.
TEST_F(BriselCalibTest, DcFromFiveGigahertzRunsTwoPassesAndKeepsTheEarlierCopies) {
  Start(0x04);
  SetOrdinal(MIB_BCAL_BAND, 1);
  // Marker values: ordinal 1087 gets 200, so 1093 gets 206 and 1089 gets 202. The check looks for
  // them at data offsets 36 and 38, which are 40 and 42 with the 4 leading bytes counted.
  for (ULONG k = 0; k < 8; k++) SetOrdinal(MIB_BDC_SAVED_CODES + k, 200 + k);
  ASSERT_TRUE(SetUpWithin(60000));
  EXPECT_TRUE(model().Tunes().empty());
  const auto& d = Applied(0);
  EXPECT_EQ(model().Brisel().DcResidual(d, 0, -1), 0) << "the band as found (no tune: 2.4 GHz)";
  // 1093, 1089, 1094, 1090 at 40; 1091, 1087, 1092, 1088 at 50.
  EXPECT_EQ(Word(d, 36), 206);
  EXPECT_EQ(Word(d, 38), 202);
  EXPECT_EQ(Word(d, 46), 204);
  EXPECT_EQ(Word(d, 48), 200);
  EXPECT_EQ(Ordinal(MIB_BCAL_BAND), 0u);
}

TEST(BriselDcEstimate, CodesCoarseAndFineTermsFromTheTwoValues) {
  struct Case {
    LONG zero, stepped;
    ULONG step;
    BrlDacEstimate want;
  };
  // For {-310, 330, 32} the slope is 640 / 32 = 20 and the offset -15.5 codes. The rounded code is
  // 128 + 16 = 144, while the split form is coarse 143 with fine 1, half a code more.
  const Case kCases[] = {
      {500, 540, 16, {128, 0, 0, 0, FALSE}},     // a change of 40 rounds to no effect
      {500, 500, 16, {128, 0, 0, 0, FALSE}},
      {300, 940, 32, {113, 113, 0, 20, TRUE}},   // slope 20: 300 / 20 = 15 codes
      {-310, 330, 32, {144, 143, 1, 20, TRUE}},  // -15.5 rounds away; half a code left as fine
      {300, 940, 40000, {0, 0, 0, 0, TRUE}},     // a slope that rounds to 0
      {300, 940, 0x10000, {128, 127, 1, 640, TRUE}},  // step 0: the slope is the difference
  };
  for (const Case& c : kCases) {
    const BrlDacEstimate e = prvBdcEstimate(c.zero, c.stepped, c.step);
    SCOPED_TRACE(testing::Message() << c.zero << " " << c.stepped << " " << c.step);
    EXPECT_EQ(e.measurable, c.want.measurable);
    EXPECT_EQ(e.code, c.want.code);
    EXPECT_EQ(e.slope, c.want.slope);
    // Rows that expect coarse 0, those without a measurable change and the one with slope 0, leave
    // the coarse and fine terms unchecked.
    if (c.want.coarse) {
      EXPECT_EQ(e.coarse, c.want.coarse);
      EXPECT_EQ(e.fine, c.want.fine);
    }
  }
}

// ---- RX IQ ---------------------------------------------------------------------------

TEST_F(BriselCalibTest, RxIqWithMarkerZeroSendsNothingAndAFailedGroupReadRepeatsThePrevious) {
  sim::device::EepromFields none = Fields();
  none.brisel_rx_iq_marker = 0;
  Start(0x20, {}, none);
  ASSERT_TRUE(SetUpWithin(30000));
  EXPECT_TRUE(model().Radio().Results().empty());
  EXPECT_EQ(calib()->requested[CALIB_SLOT_RX_IQ], 0);

  // Groups 2-4 lie beyond a shortened image: they repeat group 1.
  context_.alon->eepObject->imageSize = kRxIqGroupAddress + 2 * kRxIqGroupSpacing;
  // Called directly, since with marker 0 the calibration itself sends nothing. The failing status
  // is returned only after all five groups have been filled in.
  EXPECT_NE(mcalibRxIqSetEepValuesInMib(calib()->slots[CALIB_SLOT_RX_IQ]), NDIS_STATUS_SUCCESS);
  for (ULONG g = 2; g < 5; g++) {
    EXPECT_EQ(Ordinal(MIB_BRXIQ_EEP_LOW + g), Ordinal(MIB_BRXIQ_EEP_LOW + 1)) << g;
    EXPECT_EQ(Ordinal(MIB_BRXIQ_EEP_HIGH + g), Ordinal(MIB_BRXIQ_EEP_HIGH + 1)) << g;
  }
  // Group 1's word 0xFEF0: low byte -16, high byte -2 + 128 = 126. This shows that the repeated
  // values are the real ones of group 1.
  EXPECT_EQ(static_cast<LONG>(Ordinal(MIB_BRXIQ_EEP_LOW + 1)), -16);
  EXPECT_EQ(Ordinal(MIB_BRXIQ_EEP_HIGH + 1), 126u);
}

// ---- TX IQ ---------------------------------------------------------------------------

TEST_F(BriselCalibTest, TxIqConvergesWhereThirtyTwoBitSecantProductsWouldOverflow) {
  // Differences near 2^21: S × (P + M) × 128 passes 2^31.
  Start(0x10, [](CalibModel& m) {
    auto& t = m.Brisel().Truth();
    t.txBase = 4'000'000;
    // 32 × 2^16 is 2^21, and with a step of 10 the product 10 × 2^21 × 128 is about 2.68 × 10^9,
    // above 2^31.
    t.txSlope = 1 << 16;
    for (int g = 0; g < 5; g++) t.txA[g] = g % 2 ? -28 : 27;
  });
  ASSERT_TRUE(SetUpWithin(60000));
  EXPECT_LE(model().Brisel().TxIqResidual(Applied(3)), 1);
  // Five groups, two iterations each, eight tests per iteration: 80 measurements, with one tune
  // per group.
  EXPECT_EQ(model().Measurements(), 5u * 2 * 8);
  EXPECT_EQ(model().Tunes().size(), 5u);
  ExpectFoundAsPreset("after TX IQ");
}

TEST_F(BriselCalibTest, TxIqFailsWhereTheCommandItWouldWaitOnCannotBeSent) {
  Start(0x10);
  ASSERT_TRUE(SetUpWithin(60000));
  CalibSlot* slot = Slot(CALIB_SLOT_TX_IQ);
  struct Case {
    const char* name;
    ULONG step, phase;
  };
  // Phases 1 to 3 belong to the polling reads within a test and phase 4 to its closing read. Steps
  // 24 to 26 are run with phase 0.
  const Case kCases[] = {
      {"test read of 0x9001", 15, 1},
      {"test read of 0x9002", 16, 2},
      {"test read of 0x9003", 20, 3},
      {"closing read of a test", 23, 4},
      {"read before the next iteration", 24, 0},
      {"restore", 25, 0},
      {"result", 26, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    SetOrdinal(MIB_BTXIQ_TEST_PHASE, c.phase);
    SetOrdinal(MIB_BTXIQ_ITERATION, 1);
    EXPECT_EQ(RunStarved(mcalibTxIqCalibrate, slot, c.step, 3), kCalibRunFailed);
    // Only the polling phases are checked for staying where they are.
    if (c.phase > 0 && c.phase < 4) {
      EXPECT_EQ(slot->step, c.step) << "not stepped back for a reply that will not come";
      EXPECT_EQ(Ordinal(MIB_BTXIQ_TEST_PHASE), c.phase);
    }
  }
  SetOrdinal(MIB_BTXIQ_TEST_PHASE, 0);
  slot->step = 0;
}

TEST(BriselTxIqArithmetic, SecantAndLevel) {
  struct Secant {
    LONG step, plus, minus, delta;
  };
  // The change is -step × (plus + minus) / (plus - minus). Equal readings would divide by 0, so
  // plus is raised by one: (51 + 50) / 1 × -10 = -1010.
  const Secant kSecants[] = {
      {10, 200, -200, 0},            // centred
      {10, 300, -100, -5},           // −10 × 200 / 400
      {10, 50, 50, -1010},           // equal: P taken as 51, −10 × 101
      {10, 2'000'000, 1'900'000, -390},  // the products pass 32 bits
      {10, -100, 300, 5},
  };
  for (const Secant& c : kSecants)
    EXPECT_EQ(prvBtxiqSecant(c.step, c.plus, c.minus), c.delta) << c.plus << " " << c.minus;
  struct Level {
    ULONG a, b, high;
    LONG level;
  };
  const Level kLevels[] = {
      {0, 0, 0, 0},
      {3, 4, 0, 5},
      {0xFFFD, 0xFFFC, 0xFFFF, 5},          // -3 and -4
      {0x0000, 0x0000, 0x0010, 1048576},    // I = 2^20
      {2, 1, 0, 2},                          // √5 = 2.236
      {3, 3, 0, 4},                          // √18 = 4.243
  };
  for (const Level& c : kLevels) EXPECT_EQ(prvBtxiqLevel(c.a, c.b, c.high), c.level) << c.a << " " << c.b;
}

}  // namespace
