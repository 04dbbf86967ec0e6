// The Ostrel-radio scripts (framework type 4) against the simulated radio: filter, DC
// offset and DAC range, LO leakage and TX IQ through the service's registration and
// engine, the results against the radio's truths, the radio left as found, resume; the
// scripts' arithmetic as tables of cases; and the start-up pass through the host.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "sim/device/eeprom_image.h"
#include "win_driver/lower_mac/calibration/mcalib.h"
#include "win_driver/lower_mac/calibration_scripts/mcalib_ozt_internal.h"
#include "win_driver/lower_mac/core/mmac_events.h"
#include "win_driver/lower_mac/core/mmac_ordinals.h"
#include "win_driver/lower_mac/core/msys.h"
#include "win_driver/lower_mac/core/tests/mmac_fixture.h"

namespace {

using mmactest::Family;
using sim::ucode::CalibModel;
namespace ucmd = sim::ucode::cmd;
using namespace cvxcal;

// Completion set on every slot by Start. It copies the reply into the slot and points slot->reply
// at the copy, which is what the script's next step reads when RunSlot calls it again.
NDIS_STATUS KeepReply(PVOID context, const TxReply* reply, PVOID*) {
  auto* slot = static_cast<CalibSlot*>(context);
  // A reply longer than the slot's copy buffer is cut, and replyLength then tells the cut length.
  const ULONG length = reply->length < kCalibReplyCopyBytes ? reply->length : kCalibReplyCopyBytes;
  std::memcpy(slot->replyCopy, reply->packet, length);
  slot->reply = slot->replyCopy;
  slot->replyLength = length;
  // The failure bit is in byte 1, so a reply shorter than two bytes cannot carry it and counts as
  // not failed.
  slot->replyFailed = length >= 2 && (slot->replyCopy[1] & kCalibReplyFailedBit) ? 1 : 0;
  return NDIS_STATUS_SUCCESS;
}

// Start gives each word 0x1000 plus its address, and ExpectFoundAsPreset looks for the same.
// 0xD208 is passed as an exception where TX IQ is among the calibrations checked, so it may end
// changed there.
constexpr USHORT kWatchedWords[] = {0xD20D, 0xD211, 0xD210, 0xD202, 0xD201, 0xD203, 0xD20B, 0xD21B,
                                    0xD208, 0x8000, 0xD205, 0xD212, 0xD213, 0xD214, 0x4304, 0xD21C,
                                    0xD206, 0xD207, 0x4001, 0x4115, 0x4002};
constexpr USHORT kWatchedSpace2[] = {2, 3, 4};
constexpr USHORT kWatchedRegs[] = {0x19, 0x18, 0x14, 0x15, 0x0C, 0x0D, 0x0E, 0x0F, 0x11, 0x10, 0x12, 0x1B, 0x1C};
constexpr ULONG kOztSlots = 0x3D;  // 0, 2, 3, 4, 5

// Runs single scripts on a calibration service that the fixture allocates itself, with RunSlot
// taking the place of the host's engine loop. Start wires the service and presets the model,
// RunSlot drives one slot to its end, and the checks read the model's logs.
class OstrelScriptTest : public mmactest::MmacTest {
 protected:
  // The adapter goes down while the service and its slots still exist, since completions write
  // into the slots.
  void TearDown() override {
    Destroy();
    // Tests call TearDown between cases and the framework calls it again at the end. The null test
    // and the reset keep the service from being destructed twice, or at all when Start never
    // allocated it.
    if (service_) mcalibDestruct(&service_->head);
    service_ = nullptr;
    MmacTest::TearDown();
  }
  void Start(const sim::device::EepromFields* eeprom = nullptr) {
    if (eeprom) {
      // Copied so that the hook does not hold the caller's pointer, which refers to a local of the
      // test's loop.
      const sim::device::EepromFields fields = *eeprom;
      beforeBuild_ = [fields](sim::ucode::SimNic& nic) {
        nic.device.SetEeprom(sim::device::BuildEepromImage(Family::CalvexC, fields));
      };
    }
    ASSERT_EQ(Build(Family::CalvexC), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(BringUp(), STATUS_SUCCESS);
    ASSERT_EQ(mcalibAlloc(&service_, 60), NDIS_STATUS_SUCCESS);
    // The service gets its links to the host's tables by hand, and must have them before the
    // framework type is asked for and the scripts are registered.
    service_->head.fp = fp();
    service_->alon = context_.alon;
    service_->mib = mib();
    service_->ordTable = mib()->ordTable;
    service_->regIntTable = mib()->regIntTable;
    service_->varLenTable = mib()->varLenTable;
    // The framework type decides which set of scripts the registration below installs, so a wrong
    // type stops the test here.
    ASSERT_EQ(mcalibGetFrameworkType(service_), CALIB_FW_OSTREL);
    ASSERT_EQ(mcalibRegisterCalibrations(service_, kOztSlots), NDIS_STATUS_SUCCESS);
    // Slots exist only after registration, and only those in the mask: slot 1 is not in 0x3D and
    // stays null.
    for (ULONG n = 0; n < kCalibSlotCount; n++)
      if (service_->slots[n]) service_->slots[n]->completion = KeepReply;
    // Set after bring-up and registration, so these are the values that a script finds and has to
    // put back.
    model().Ostrel().Truth() = sim::ucode::OstrelTruth::Spread(5);
    for (USHORT w : kWatchedWords) model().PresetMibWord(0, w, 0x1000u + w);
    for (USHORT w : kWatchedSpace2) model().PresetMibWord(2, w, 0x70u + w);
    for (USHORT r : kWatchedRegs) model().PresetRadioRegister(r, static_cast<USHORT>(0x300 + r));
  }
  CalibSlot* Slot(ULONG n) { return service_->slots[n]; }
  // Selects the slot in the engine, then calls its run function with a new flow each round until
  // it reports something other than waiting. Between rounds the clock runs by 1000 so that
  // commands can be answered.
  ULONG RunSlot(ULONG n, int stopAfter = -1) {
    SetCalibEngineCalibFunc(service_, n);
    for (int round = 0; round < 200000; round++) {
      // With stopAfter 60 the script has had 60 rounds and is left in the middle of its work. The
      // default -1 equals no round, so the run goes to its end.
      if (round == stopAfter) return kCalibRunWaiting;
      FlowContext* flow = cfConstruct(fp());
      const ULONG r = Slot(n)->run(Slot(n), flow);
      cfDestruct(flow);
      if (r != kCalibRunWaiting) return r;
      Run(1000);
    }
    // The script was still waiting after 200,000 rounds; 99 tells this from a requested stop.
    return 99;
  }
  CalibModel& model() { return nic().microcode.commands().Calib(); }
  std::vector<uint8_t> ResultTypes() {
    std::vector<uint8_t> t;
    for (const auto& r : model().Radio().Results()) t.push_back(r.type);
    return t;
  }
  void ExpectFoundAsPreset(const char* what, std::initializer_list<USHORT> exceptWords = {}) {
    for (USHORT w : kWatchedWords)
      if (std::find(exceptWords.begin(), exceptWords.end(), w) == exceptWords.end()) {
        EXPECT_EQ(model().MibWord(0, w), 0x1000u + w) << what << " word " << std::hex << w;
      }
    for (USHORT w : kWatchedSpace2) EXPECT_EQ(model().MibWord(2, w), 0x70u + w) << what << " space-2 word " << w;
    for (USHORT r : kWatchedRegs)
      EXPECT_EQ(model().RadioRegister(r), 0x300 + r) << what << " register " << std::hex << r;
  }
  // Starts (0xD200 writes) of value `v`, and space-4 reads.
  size_t Starts(uint32_t v) {
    size_t n = 0;
    // One logged access can hold several addresses, so entries are counted rather than accesses.
    // The test for a bank 0 write is in the inner loop's condition, which gives other accesses no
    // iterations.
    for (const auto& m : model().MibAccesses())
      for (size_t i = 0; m.write && m.bank == 0 && i < m.addresses.size(); i++)
        if (m.addresses[i] == 0xD200 && m.values[i] == v) n++;
    return n;
  }
  size_t ResultReads() {
    size_t n = 0;
    // Counts addresses, not commands: one read of four addresses adds 4.
    for (const auto& m : model().MibAccesses())
      if (!m.write && m.bank == 4) n += m.addresses.size();
    return n;
  }

  CalibService* service_ = nullptr;
};

TEST_F(OstrelScriptTest, RegistersTheScriptsOfFrameworkFourInTheirSlots) {
  Start();
  struct Row {
    ULONG slot;
    CalibStepFn calibrate, results;
  };
  // Resume function 0 sends stored results and function 1 calibrates. The filter and RX IQ have
  // the same function in both places.
  const Row rows[] = {{0, calibOztFilterCalib, calibOztFilterCalib},
                      {2, calibOztDcCalib, calibOztDcSendResults},
                      {3, calibOztLoCalib, calibOztLoSendResults},
                      {4, calibOztTxIqCalib, calibOztTxIqSendResults},
                      {5, calibOztRxIqCalib, calibOztRxIqCalib}};
  for (const Row& r : rows) {
    ASSERT_NE(Slot(r.slot), nullptr);
    EXPECT_EQ(Slot(r.slot)->mainStep, r.calibrate) << r.slot;
    EXPECT_EQ(Slot(r.slot)->resumeStepFns[0], r.results) << r.slot;
    EXPECT_EQ(Slot(r.slot)->resumeStepFns[1], r.calibrate) << r.slot;
  }
  // 560 is 4 passes of 140 bytes, 80 is 5 channels of 8 gain steps with 2 bytes each, and 20 is 5
  // channels of 4 bytes.
  EXPECT_EQ(mcalibScriptFor(CALIB_FW_OSTREL, CALIB_SLOT_DC)->resultLength, 560u);
  EXPECT_EQ(mcalibScriptFor(CALIB_FW_OSTREL, CALIB_SLOT_LO_LEAKAGE)->resultLength, 80u);
  EXPECT_EQ(mcalibScriptFor(CALIB_FW_OSTREL, CALIB_SLOT_TX_IQ)->resultLength, 20u);
}

TEST_F(OstrelScriptTest, FilterDecodesTheByteAtTheOffsetOfTheLayoutVersion) {
  struct Case {
    uint8_t version, byte;
    bool otherAt1032;  // version 4: a different byte at 1032 that must not be used
    std::vector<uint8_t> words;
  };
  // The expected bytes are two little-endian words: E1 00 A0 04 is 0x00E1 and 0x04A0. Bytes 0x0C
  // and 0x09 differ in the first word only, which shows which byte was decoded.
  const Case cases[] = {{3, 0x0C, false, {0xE1, 0x00, 0xA0, 0x04}},
                        {0, 0x09, false, {0xE1, 0x04, 0xA0, 0x04}},
                        {4, 0x00, true, {0x81, 0x00, 0xA0, 0x00}},
                        {4, 0x24, true, {0xE1, 0x00, 0xE0, 0x00}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.version));
    sim::device::EepromFields f;
    f.calib_version = c.version;
    f.calib_filter = c.byte;
    Start(&f);
    // Planted after the build. If the script read the old offset for version 4, the first word
    // would come out as 0x04E1, which neither version 4 case expects.
    if (c.otherAt1032) context_.alon->eepObject->image[kRxIqEepromAddress + kOztFilterOldOffset] = 0x09;
    ASSERT_EQ(RunSlot(CALIB_SLOT_FILTER), kCalibRunDone);
    ASSERT_EQ(ResultTypes(), std::vector<uint8_t>{16});
    EXPECT_EQ(*model().Radio().Applied(16), c.words);
    EXPECT_EQ(model().Measurements(), 0u);
    EXPECT_TRUE(model().RadioAccesses().empty() && model().MibAccesses().empty()) << "nothing written";
    TearDown();
    // The base class's SetUp is enough, because this fixture overrides only TearDown.
    MmacTest::SetUp();
  }
}

TEST_F(OstrelScriptTest, AShortEepromFailsTheFilterWithNothingSent) {
  Start();
  // The image now ends 1000 bytes into the calibration area, before the filter byte at 1032, so
  // the read itself fails.
  context_.alon->eepObject->imageSize = kRxIqEepromAddress + 1000;
  EXPECT_EQ(RunSlot(CALIB_SLOT_FILTER), kCalibRunFailed);
  EXPECT_EQ(model().Radio().Applied(16), nullptr);
}

TEST_F(OstrelScriptTest, DcFindsCoarseCodesRangesResidualAndFineCodesAndLeavesTheRadioAsFound) {
  Start();
  ASSERT_EQ(RunSlot(CALIB_SLOT_DC), kCalibRunDone);
  ASSERT_EQ(ResultTypes(), std::vector<uint8_t>{8});
  const auto& t = *model().Radio().Applied(8);
  ASSERT_EQ(t.size(), 560u);
  // What was sent must equal what the slot keeps, because a later resume sends the kept area
  // again.
  EXPECT_EQ(std::memcmp(t.data(), prvPrivate<OztDcPrivate>(Slot(2))->passes, 560), 0) << "the result area as kept";
  // Three fits of truncated means stand behind each entry: a few mean units remain.
  EXPECT_LE(model().Ostrel().DcResidual(t), 4.0);
  auto u16 = [&](size_t o) { return uint16_t(t[o] | t[o + 1] << 8); };
  const auto& truth = model().Ostrel().Truth();
  for (int p = 0; p < 4; p++) {
    SCOPED_TRACE(p);
    // Layout of a 140-byte pass: residual word at 0, coarse words at 4 and 6, zeros from 8 to 15,
    // ranges at 16 and 18, then 30 fine entries of 4 bytes from 20 to 139.
    const size_t at = 140u * p;
    EXPECT_EQ(u16(at + 4) & 0xF00, 0x400);
    EXPECT_EQ(u16(at + 6) & 0xF00, 0x600);
    // The coarse code cancels the offset of row 5, column 9 at channel 153 (index 3).
    const double offI = truth.dcRow[p & 1][3][6][0] + truth.dcColumn[p & 1][3][9][0];
    EXPECT_NEAR(sim::ucode::OstrelSm8(uint8_t(u16(at + 4))) * sim::ucode::OstrelRadio::kCoarse, -offI, 2.5);
    for (size_t z = 8; z < 16; z++) EXPECT_EQ(t[at + z], 0);
    for (size_t r : {16u, 18u}) {
      // 301 to 381 is 341 ± 40, the window that prvOztDcClampRange lets through; anything outside
      // it is replaced by 341.
      EXPECT_GE(u16(at + r), 301);
      EXPECT_LE(u16(at + r), 381);
      EXPECT_NEAR(u16(at + r), 341, 12);
    }
    EXPECT_EQ(t[at + 2] & 0xF0, 0) << "bits 20-31 of the residual word are zero";
    for (int k = 0; k < 5; k++)
      for (int row = 0; row < 6; row++) {
        // The ideal fine code is worked out from the coarse codes actually sent, so an acceptable
        // difference in the coarse code does not count against the fine one.
        const auto ideal = model().Ostrel().DcIdealFine(p & 1, k, row, uint8_t(u16(at + 4)), uint8_t(u16(at + 6)));
        const size_t e = at + 20 + 4 * (6 * k + row);
        EXPECT_NEAR(sim::ucode::OstrelSm11(u16(e)), ideal.first, 5.5) << k << "," << row;
        EXPECT_NEAR(sim::ucode::OstrelSm11(u16(e + 2)), ideal.second, 5.5) << k << "," << row;
      }
  }
  ExpectFoundAsPreset("after DC");
  // The restore writes the listed duplicates with their own saved values.
  const auto& mibs = model().MibAccesses();
  // Searches from the end of the log: the last bank 0 write of the run is the restore.
  const auto restore = std::find_if(mibs.rbegin(), mibs.rend(), [](const auto& m) { return m.write && m.bank == 0; });
  ASSERT_NE(restore, mibs.rend());
  EXPECT_EQ(std::count(restore->addresses.begin(), restore->addresses.end(), 0xD202), 2);
  const auto& radios = model().RadioAccesses();
  ASSERT_FALSE(radios.empty());
  const auto& last = radios.back().entries;
  // Twelve entries for ten different registers, as 0x0D and 0x0E are each listed twice. Each
  // repeat must carry the saved value too, or the later entry would undo the earlier one.
  ASSERT_EQ(last.size(), 12u);
  EXPECT_EQ(std::count_if(last.begin(), last.end(), [](const auto& e) { return e.reg == 0x0D; }), 2);
  EXPECT_EQ(std::count_if(last.begin(), last.end(), [](const auto& e) { return e.reg == 0x0E; }), 2);
  const auto* p = prvPrivate<OztDcPrivate>(Slot(2));
  // Cleared flags let the next run save the current values again; a run that fails leaves them
  // set.
  EXPECT_EQ(p->saveFlags[0] | p->saveFlags[1] | p->saveFlags[2], 0u);
}

TEST_F(OstrelScriptTest, DcSelectsTheCodeTableOfTheBandAndWritesTheChainRegistersOfThePass) {
  Start();
  ASSERT_EQ(RunSlot(CALIB_SLOT_DC), kCalibRunDone);
  // Per tune, the 0x4002 codes written; per pass, which of 0x0D / 0x0E a sweep wrote.
  std::vector<uint32_t> codes;
  const auto& tunes = model().Tunes();
  // Bit 0x800 picks out the code writes. The restore writes the preset 0x5002 to the same address,
  // and that value has the bit clear.
  for (const auto& m : model().MibAccesses())
    for (size_t i = 0; m.write && m.bank == 0 && i < m.addresses.size(); i++)
      if (m.addresses[i] == 0x4002 && m.values[i] & 0x800) codes.push_back(m.values[i]);
  // Each of the four passes tunes six times, starting on 153 and ending on 7, so tunes 6p and 6p +
  // 5 are its first and last.
  ASSERT_EQ(tunes.size(), 4u * 6);
  for (int p = 0; p < 4; p++) {
    EXPECT_EQ(tunes[6 * p].channel, 153);
    EXPECT_EQ(tunes[6 * p + 5].channel, 7);
    EXPECT_TRUE(tunes[6 * p + 5].band24());
  }
  // The codes are those of prvOztDcCode for row 4, column 10: 0x0E0 for channel 7 and 0x160 for
  // channel 153, written with 0x800 added.
  const bool has24 = std::count(codes.begin(), codes.end(), 0x0E0u | 0x800) > 0;
  const bool has5 = std::count(codes.begin(), codes.end(), 0x160u | 0x800) > 0;
  EXPECT_TRUE(has24) << "row 4, column 10 of the 2.4 GHz table on channel 7";
  EXPECT_TRUE(has5) << "and of the 5 GHz table elsewhere";
  // Which chain registers the passes' sweeps set (0xBF or 0xBC written alone).
  std::vector<std::vector<uint16_t>> perPass(1);
  // The first bucket takes whatever comes before the first pass, and each four-entry write
  // beginning with register 0x0C opens another. That makes five buckets, with the passes in 1 to
  // 4.
  for (const auto& a : model().RadioAccesses()) {
    if (a.entries.size() == 4 && a.entries[0].reg == 0x0C) perPass.emplace_back();  // a pass's radio set-up
    if (a.entries.size() == 1 && (a.entries[0].value == 0xBF || a.entries[0].value == 0xBC))
      perPass.back().push_back(a.entries[0].reg);
  }
  ASSERT_EQ(perPass.size(), 5u);
  // Compares the set of registers and ignores repeats; `want` has to be given sorted and without
  // duplicates.
  auto only = [](const std::vector<uint16_t>& v, std::vector<uint16_t> want) {
    std::vector<uint16_t> u = v;
    std::sort(u.begin(), u.end());
    u.erase(std::unique(u.begin(), u.end()), u.end());
    return u == want;
  };
  EXPECT_TRUE(only(perPass[1], {0x0D}));
  EXPECT_TRUE(only(perPass[2], {0x0E}));
  EXPECT_TRUE(only(perPass[3], {0x0D, 0x0E}));
  EXPECT_TRUE(only(perPass[4], {0x0D, 0x0E}));
  EXPECT_EQ(std::count(perPass[3].begin(), perPass[3].end(), 0x0D),
            std::count(perPass[3].begin(), perPass[3].end(), 0x0E)) << "both before each sweep";
}

// Runs DC twice on equal truths, the second time with a power that fails the check on every
// attempt. The means do not change, so the results must be identical and only the number of
// attempts grows.
TEST_F(OstrelScriptTest, AMeasurementThatStaysBadIsTriedFiveTimesAndUsed) {
  Start();
  ASSERT_EQ(RunSlot(CALIB_SLOT_DC), kCalibRunDone);
  const size_t measurements = Starts(0x19);
  ASSERT_EQ(ResultReads(), 4 * measurements) << "four reads per good measurement";
  // Copied, because the adapter and its model are torn down before the comparison.
  const auto good = *model().Radio().Applied(8);
  TearDown();
  MmacTest::SetUp();
  Start();
  // Set after Start, which assigns the whole truth and would overwrite it.
  model().Ostrel().Truth().dcPower = 0x7FFFFF;
  ASSERT_EQ(RunSlot(CALIB_SLOT_DC), kCalibRunDone);
  EXPECT_EQ(Starts(0x19), 5 * measurements);
  // Five attempts of four reads each make 20 reads per measurement.
  EXPECT_EQ(ResultReads(), 20 * measurements);
  EXPECT_EQ(*model().Radio().Applied(8), good) << "the last attempt's means stand";
}

TEST_F(OstrelScriptTest, LoLeakageRecoversTheNullOfEveryGainStepAndLeavesTheRadioAsFound) {
  Start();
  ASSERT_EQ(RunSlot(CALIB_SLOT_LO_LEAKAGE), kCalibRunDone);
  ASSERT_EQ(ResultTypes(), std::vector<uint8_t>{9});
  EXPECT_EQ(model().Radio().Applied(9)->size(), 80u);
  EXPECT_LE(model().Ostrel().LoResidual(*model().Radio().Applied(9)), 1);
  // Five channels of nine points each: 45 starts.
  EXPECT_EQ(Starts(1), 5u * 9) << "nine points per channel";
  EXPECT_EQ(model().Tunes().size(), 5u);
  EXPECT_TRUE(model().Tunes().back().band24());
  ExpectFoundAsPreset("after LO leakage");
}

// Slot 3 has to run first: TX IQ takes its LO correction from the table kept there and would work
// with a correction of 0 without it.
TEST_F(OstrelScriptTest, TxIqFindsPhaseAndAmplitudeWithTheLoCorrectionOfSlotThree) {
  Start();
  ASSERT_EQ(RunSlot(CALIB_SLOT_LO_LEAKAGE), kCalibRunDone);
  ASSERT_EQ(RunSlot(CALIB_SLOT_TX_IQ), kCalibRunDone);
  EXPECT_EQ(ResultTypes(), (std::vector<uint8_t>{9, 11}));
  const auto& iq = *model().Radio().Applied(11);
  ASSERT_EQ(iq.size(), 20u);
  EXPECT_LE(model().Ostrel().TxIqResidual(iq), 1);
  EXPECT_LE(model().Ostrel().TxLoError(), 1) << "the measurements carry slot 3's correction of step 0";
  // Five channels, two rounds and two starts per round make 20 of each kind.
  for (uint32_t kind : {3u, 5u, 7u, 9u}) EXPECT_EQ(Starts(kind), 5u * 2 * 2) << kind;
  ASSERT_EQ(model().Tunes().size(), 10u);
  EXPECT_EQ(model().Tunes().back().channel, 7) << "channel 7 last, its pair the table's last 4 bytes";
  EXPECT_TRUE(model().Tunes().back().band24());
  ExpectFoundAsPreset("after TX IQ", {0xD208});
}

// Stops each script after it has saved the radio's values and changed them, makes its next read
// fail, and then runs it again. The second run must not save the changed values as if they were
// the originals.
TEST_F(OstrelScriptTest, AFailedRunKeepsItsSaveFlagsAndTheNextRunRestoresTheFirstValues) {
  for (ULONG slot : {CALIB_SLOT_DC, CALIB_SLOT_LO_LEAKAGE, CALIB_SLOT_TX_IQ}) {
    SCOPED_TRACE(slot);
    Start();
    ASSERT_EQ(RunSlot(slot, 60), kCalibRunWaiting);
    model().FailNext(ucmd::kUcodeMibRead, 1);
    ULONG r = kCalibRunWaiting;
    // Continues by hand rather than through RunSlot, which would select the slot in the engine
    // anew instead of letting the interrupted run go on.
    for (int round = 0; round < 10000 && r == kCalibRunWaiting; round++) {
      FlowContext* flow = cfConstruct(fp());
      r = Slot(slot)->run(Slot(slot), flow);
      cfDestruct(flow);
      Run(1000);
    }
    ASSERT_EQ(r, kCalibRunFailed);
    // Each script has its own private layout, so the flags are reached through the type that
    // belongs to the slot.
    const ULONG* flags = slot == CALIB_SLOT_DC        ? prvPrivate<OztDcPrivate>(Slot(slot))->saveFlags
                         : slot == CALIB_SLOT_TX_IQ ? prvPrivate<OztTxIqPrivate>(Slot(slot))->saveFlags
                                                    : prvPrivate<OztLoPrivate>(Slot(slot))->saveFlags;
    // The AND is 1 only when all three flags are set, so all three groups of values count as
    // saved.
    EXPECT_EQ(flags[0] & flags[1] & flags[2], 1u);
    EXPECT_NE(model().MibWord(0, 0xD202), 0x1000u + 0xD202) << "the set-up is still in place";
    // With the flags still set this run keeps the first run's saved values, and its restore writes
    // those.
    ASSERT_EQ(RunSlot(slot), kCalibRunDone);
    ExpectFoundAsPreset("after the second run", {0xD208});
    TearDown();
    MmacTest::SetUp();
  }
}

TEST_F(OstrelScriptTest, ResultsStepsResendTheStoredResultsWithoutMeasuring) {
  Start();
  const ULONG slots[] = {0, 2, 3, 4, 5};
  // In slot order, so that LO leakage in slot 3 is ready before TX IQ in slot 4 needs it.
  for (ULONG n : slots) ASSERT_EQ(RunSlot(n), kCalibRunDone) << n;
  const auto first = model().Radio().Results();
  ASSERT_EQ(ResultTypes(), (std::vector<uint8_t>{16, 8, 9, 11, 12}));
  const uint32_t measured = model().Measurements();
  // Kinds 0, 2 and 3 select the results steps; kind 1, tried at the end, selects the calibration.
  for (ULONG kind : {0u, 2u, 3u}) {
    SCOPED_TRACE(kind);
    model().ClearLogs();
    ASSERT_EQ(mcalibSetResumeSteps(service_, kind), NDIS_STATUS_SUCCESS);
    for (ULONG n : slots) ASSERT_EQ(RunSlot(n), kCalibRunDone) << n;
    EXPECT_EQ(model().Measurements(), 0u);
    const auto& again = model().Radio().Results();
    ASSERT_EQ(again.size(), 5u);
    for (size_t k = 0; k < 5; k++) {
      EXPECT_EQ(again[k].type, first[k].type);
      EXPECT_EQ(again[k].data, first[k].data);
    }
    // Takes back the requests of this kind before the next call sets its own.
    for (ULONG n : slots) service_->requested[n] = 0;
  }
  ASSERT_EQ(mcalibSetResumeSteps(service_, 1), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(RunSlot(2), kCalibRunDone);
  EXPECT_GT(model().Measurements(), 0u) << "kind 1 measures again";
  (void)measured;
}

// Only DC, LO leakage and TX IQ have a separate results function. Run before any calibration, it
// still sends a table of full length, filled with the zeros the private area starts with.
TEST_F(OstrelScriptTest, ResultsStepsBeforeAnyCalibrationSendTheZeroTables) {
  Start();
  ASSERT_EQ(mcalibSetResumeSteps(service_, 0), NDIS_STATUS_SUCCESS);
  for (ULONG n : {2u, 3u, 4u}) ASSERT_EQ(RunSlot(n), kCalibRunDone) << n;
  ASSERT_EQ(ResultTypes(), (std::vector<uint8_t>{8, 9, 11}));
  const size_t sizes[] = {560, 80, 20};
  for (size_t k = 0; k < 3; k++) {
    const auto& d = model().Radio().Results()[k].data;
    EXPECT_EQ(d.size(), sizes[k]);
    EXPECT_TRUE(std::all_of(d.begin(), d.end(), [](uint8_t b) { return b == 0; }));
  }
  EXPECT_EQ(model().Measurements(), 0u);
}

// ---- Arithmetic --------------------------------------------------------------------------

TEST(OstrelArithmetic, SignMagnitudeCodesAndTheirDecoding) {
  struct Case8 {
    LONG zero;
    USHORT record;
  };
  // Coarse: zero x 10 / 18, limited to +-127, 8-bit sign-magnitude, 0x400 in the record.
  for (const Case8& c : {Case8{400, 0x47F}, Case8{-400, 0x4FF}, Case8{-17, 0x489}, Case8{0, 0x400}, Case8{18, 0x40A}})
    EXPECT_EQ(0x400 | prvOztSm8(c.zero * 10 / 18), c.record) << c.zero;
  // The most negative value has no positive counterpart in 32 bits. It must still be limited to
  // -127, which is 0xFF in sign-magnitude.
  EXPECT_EQ(prvOztSm8(-0x7FFFFFFF - 1), 0xFFu);
  struct Case11 {
    LONG v;
    ULONG code;
    LONG decoded;
  };
  // Unlike the 8-bit code this one is not limited: bit 10 is the sign and the low 10 bits the
  // magnitude. 1024 therefore becomes 0x400, a sign with magnitude 0, and decodes to 0.
  for (const Case11& c : {Case11{5, 5, 5}, Case11{-5, 0x405, -5}, Case11{0, 0, 0}, Case11{1023, 0x3FF, 1023},
                          Case11{-1023, 0x7FF, -1023}, Case11{1024, 0x400, 0}, Case11{-0x7FFFFFFF - 1, 0x400, 0}}) {
    EXPECT_EQ(prvOztSm11(c.v), c.code) << c.v;
    EXPECT_EQ(prvOztSm11Decode(c.code), c.decoded) << c.v;
  }
  // The residual: an arithmetic shift, then the low 10 bits.
  const LONG residual = LONG(-3) >> 1;
  EXPECT_EQ(residual, -2);
  EXPECT_EQ(static_cast<ULONG>(residual) & 0x3FF, 0x3FEu);
}

TEST(OstrelArithmetic, DacRangeClampsAndCodeTables) {
  // The window is tested on the signed value: -340 gives the default 341 although its magnitude
  // would fit. 301 and 381 are the last values kept, and the second argument makes no difference
  // in these cases.
  for (auto [in, out] : {std::pair<LONG, LONG>{-340, 341}, {300, 341}, {301, 301}, {381, 381}, {382, 341}, {341, 341}}) {
    EXPECT_EQ(prvOztDcClampRange(in, false), out) << in;
    EXPECT_EQ(prvOztDcClampRange(in, true), out) << in;
  }
  EXPECT_EQ(prvOztDcCode(7, 4, 10), 0x0E0u);
  EXPECT_EQ(prvOztDcCode(153, 4, 10), 0x160u);
  // Channels 14 and 15 sit on either side of the change from the 2.4 GHz to the 5 GHz table.
  EXPECT_EQ(prvOztDcCode(14, 5, 0), 0x1BFu);
  EXPECT_EQ(prvOztDcCode(15, 0, 9), 0x027u);
}

TEST(OstrelArithmetic, DcFitGuardsEachDivision) {
  struct Case {
    LONG a, b, m0, m1;
    LONG zero, range;  // from 111 and 222
  };
  // The first row worked out: slope 382 × 256 / 510 = 191, zero -(-161 × 256 + 255 × 191) / 191 =
  // -39, range 510 × 256 / 382 = 341. Each division truncates. In the last row the slope is 0 but
  // the range can still be formed, 510 × 256 / 1 = 130560.
  const Case cases[] = {
      // Means 0.75 x + 30 as measured (-161.25, 221.25): slope 191, zero -39, range 341.
      {-255, 255, -161, 221, -39, 341},
      {7, 7, 10, 90, 111, 222},     // equal settings: both kept
      {-255, 255, 10, 10, 111, 222}, // equal measurements: both kept
      {-255, 255, 1, 2, 111, 130560},  // slope -256 / -510 truncates to 0: zero kept
  };
  for (const Case& c : cases) {
    LONG zero = 111, range = 222;
    prvOztDcFitAxis(c.a, c.b, c.m0, c.m1, &zero, &range);
    EXPECT_EQ(zero, c.zero) << c.a << " " << c.m0;
    EXPECT_EQ(range, c.range) << c.a << " " << c.m0;
  }
  // The power test: bad above tI^2 x 40 / 128.
  EXPECT_FALSE(prvOztDcBad(0, 0, 195, 0));
  // For a mean of 0 the term tI is 25, so the limit is 625 × 40 = 25,000. 195 × 128 = 24,960 stays
  // under it and 196 × 128 = 25,088 does not.
  EXPECT_TRUE(prvOztDcBad(0, 0, 196, 0));
  EXPECT_TRUE(prvOztDcBad(-5, 0, 0, 282)) << "tQ = 25";
  EXPECT_FALSE(prvOztDcBad(-5, 0, 281, 0)) << "tI = 30: 281 x 128 < 36000";
}

TEST(OstrelArithmetic, LoScalingWindowAndEstimate) {
  // The low 24 bits are taken as signed and scaled by 0.032: -8,388,608 becomes -268,435. The top
  // byte has no influence, as the case 0xFF800000 shows.
  EXPECT_EQ(prvOztLoScale(0x800000), -268435);
  EXPECT_EQ(prvOztLoScale(0x7FFFFF), 268435);
  EXPECT_EQ(prvOztLoScale(0xFFFFFF), 0);
  EXPECT_EQ(prvOztLoScale(0xFF800000), -268435);
  // Negated and cut towards zero: 2999 / 1000 is 2, so the centre is -2.
  EXPECT_EQ(prvOztLoWindowCentre(2999), -2);
  EXPECT_EQ(prvCvxLoRound1000(2999), 3) << "where the Calvex window rounds";
  EXPECT_EQ(prvOztLoWindowCentre(-2999), 2);

  auto engine = std::make_unique<CalibEngineState>();
  CalibSlot slot{};
  slot.engine = engine.get();
  auto* v = prvVariables<OztLoVariables>(&slot);
  // Three equal points give no plane to solve. The results keep what the engine state holds, which
  // is 0 in a new one.
  prvOztLoEstimate(&slot, 5, 5, 5, 5, 5, 5, 5);  // det 0 in the first iteration of a run
  EXPECT_EQ(v->resultX, 0);
  EXPECT_EQ(v->resultY, 0);
  // Points (5, 5), (5, -5), (-5, -5) around a null at (+3, -2), slope 640: X = -3000, Y = 2000.
  auto pt = [](int x, int n) { return 640 * (x - n); };
  // The X readings are 1280, 1280 and -5120, the Y readings 4480, -1920 and -1920. The determinant
  // is -(6400 × 6400) / 1000 = -40960, and the X numerator 3840 × 6400 × 5 = 122,880,000, which
  // gives -3000.
  prvOztLoEstimate(&slot, pt(5, 3), pt(5, 3), pt(-5, 3), pt(5, -2), pt(-5, -2), pt(-5, -2), 5);
  EXPECT_EQ(v->resultX, -3000);
  EXPECT_EQ(v->resultY, 2000);
  prvOztLoEstimate(&slot, 7, 7, 7, 9, 9, 9, 5);  // det 0 repeats the previous iteration
  EXPECT_EQ(v->resultX, -3000);
  EXPECT_EQ(v->resultY, 2000);
}

// Products of the estimate that do not fit in 32 bits wrap as 32-bit arithmetic does.
TEST(OstrelArithmetic, LoEstimateProductsWrapInThirtyTwoBits) {
  auto engine = std::make_unique<CalibEngineState>();
  CalibSlot slot{};
  slot.engine = engine.get();
  auto* v = prvVariables<OztLoVariables>(&slot);
  // The two large values are the extremes that prvOztLoScale can return, so the products are as
  // large as real readings can make them.
  const LONG p1 = 268435, p2 = -268435, p3 = 100, q1 = -268435, q2 = 268435, q3 = 5;
  // The expected values are formed in unsigned arithmetic, where wrapping is defined, and turned
  // back to signed before each division.
  auto w = [](uint64_t x) { return static_cast<int32_t>(static_cast<uint32_t>(x)); };
  auto u = [](LONG x) { return static_cast<uint32_t>(x); };
  const int32_t det = w(u(p1 - p2) * u(q2 - q3) - u(p2 - p3) * u(q1 - q2)) / 1000;
  const int32_t nx = w((u(q1 + q3) * u(p1 - p2) - u(p1 + p3) * u(q1 - q2)) * 5u);
  const int32_t ny = w((u(q1 + q3) * u(p2 - p3) - u(p1 + p3) * u(q2 - q3)) * 5u);
  // With a determinant of 0 the divisions below would fail and the estimate would keep its
  // previous result instead.
  ASSERT_NE(det, 0);
  prvOztLoEstimate(&slot, p1, p2, p3, q1, q2, q3, 5);
  EXPECT_EQ(v->resultX, nx / det);
  EXPECT_EQ(v->resultY, -(ny / det));
  // The one quotient that does not fit wraps too.
  EXPECT_EQ(prvDiv32(-0x7FFFFFFF - 1, -1), -0x7FFFFFFF - 1);
  // The stored bytes: -((DX / G + CX) / 1000), low 8 bits.
  v->cx = 2999;
  v->dx = 446 * 3000;
  v->cy = -0x7FFFFFFF - 1;
  v->dy = -0x7FFFFFFF - 1;
  calibOztLoStoreResults(&slot, 4);
  // Each channel has 16 bytes, X and Y for eight gain steps, so channel 4 starts at 64, and entry
  // 14 is the X of step 7.
  const int8_t* e = prvPrivate<OztLoPrivate>(&slot)->results + 4 * 16;
  EXPECT_EQ(e[0], int8_t(-((446 * 3000 / 1000 + 2999) / 1000)));   // step 0, G 1000
  EXPECT_EQ(e[14], int8_t(-((446 * 3000 / 446 + 2999) / 1000)));   // step 7, G 446
  // Step 0 of Y: -2147483 + INT_MIN wraps to 2145336165; -(2145336165 / 1000) = -2145336,
  // low byte 0xC8.
  EXPECT_EQ(e[1], int8_t(0xC8));
}

TEST(OstrelArithmetic, SecantUpdateFollowsTheFormula) {
  struct Case {
    LONG x, p1, p2, p3, p4, updated;
  };
  // The first difference is p1 - p2 and the second p3 - p4; x moves against their sum. In the
  // first row 320 / 128 rounds to 3, giving -3. In the last, 5 × 6,000,000 × 128 is 3.84 × 10^9,
  // too large for 32 bits, yet the change must still be 3.
  const Case cases[] = {
      {0, 30, 0, -10, 0, -3},  // dPlus 30, dMinus -10: den 40, q = 5 x 20 x 128 / 40 = 320
      {0, 10, 0, -30, 0, 3},
      {7, 5, 0, 5, 0, 7},      // equal differences: unchanged
      {255, 100, 100, 100, 100, 255},
      {0, 5, 0, -4, 0, -1},    // q = 5 x 1 x 128 / 9 = 71 moves by (71 + 64) / 128 = 1
      {0, 4, 0, -4, 0, 0},     // q = 0
      {100, 8000000, 0, -2000000, 0, 97},  // a product past 32 bits
  };
  for (const Case& c : cases)
    EXPECT_EQ(calibOztIqSecantUpdate(c.x, 5, c.p1, c.p2, c.p3, c.p4), c.updated) << c.p1 << "," << c.p3;
}

TEST(OstrelArithmetic, FilterDecodingAndLoCorrectionWord) {
  auto engine = std::make_unique<CalibEngineState>();
  CalibSlot slot{};
  slot.engine = engine.get();
  auto* p = prvPrivate<OztFilterPrivate>(&slot);
  struct Case {
    UCHAR b;
    USHORT first, second;
  };
  // 0xFF gives the same words as 0x00, and 0xC9 the same as 0x09, so the two top bits of 0xC9 have
  // no effect.
  for (const Case& c : {Case{0x0C, 0x0E1, 0x4A0}, Case{0x00, 0x081, 0x0A0}, Case{0x09, 0x4E1, 0x4A0},
                        Case{0x24, 0x0E1, 0x0E0}, Case{0xFF, 0x081, 0x0A0}, Case{0xC9, 0x4E1, 0x4A0}}) {
    calibOztFilterDecode(&slot, c.b);
    EXPECT_EQ(p->firstWord, c.first) << int(c.b);
    EXPECT_EQ(p->secondWord, c.second) << int(c.b);
  }
  // LO bytes X = -1, Y = 1 at channel 2, step 7 (a gain register of 0x0F) of slot 3.
  CalibService service{};
  CalibSlot* slots[kCalibSlotCount] = {};
  auto lo = std::make_unique<CalibSlot>();
  slots[CALIB_SLOT_LO_LEAKAGE] = lo.get();
  service.slots = slots;
  slot.service = &service;
  // Channel 2 starts at 2 × 16 and step 7 lies 14 bytes further on. All other entries stay 0,
  // which is why step 0 gives no correction below.
  prvPrivate<OztLoPrivate>(lo.get())->results[2 * 16 + 7 * 2] = -1;
  prvPrivate<OztLoPrivate>(lo.get())->results[2 * 16 + 7 * 2 + 1] = 1;
  EXPECT_EQ(prvOztTxIqLoWord(&slot, 2, 0x0F & 7), 0x3FFu);
  EXPECT_EQ(prvOztTxIqLoWord(&slot, 2, 0), 0u);
  slots[CALIB_SLOT_LO_LEAKAGE] = nullptr;
  EXPECT_EQ(prvOztTxIqLoWord(&slot, 2, 7), 0u) << "no slot-3 record: no correction";
}

// ---- Through the host --------------------------------------------------------------------

class OstrelPassTest : public mmactest::MmacTest {
 protected:
  void Start(ULONG mask = 0x3F) {
    registry().SetInt("CalibrationActive", mask);
    // Only presets are set here; the truths stay the model's own. The service under test is the
    // host's, created by the build, not one allocated by the test.
    beforeBuild_ = [](sim::ucode::SimNic& nic) {
      CalibModel& m = nic.microcode.commands().Calib();
      for (USHORT w : kWatchedWords) m.PresetMibWord(0, w, 0x1000u + w);
      for (USHORT r : kWatchedRegs) m.PresetRadioRegister(r, static_cast<USHORT>(0x300 + r));
    };
    ASSERT_EQ(Build(Family::CalvexC), NDIS_STATUS_SUCCESS);
  }
  bool SetUpWithin(int ms) {
    for (int k = 0; k < ms && StatusCount(MMAC_STATUS_NIC_SETUP_COMPLETE) == 0; k++) Run(1000);
    return StatusCount(MMAC_STATUS_NIC_SETUP_COMPLETE) == 1;
  }
  CalibModel& model() { return nic().microcode.commands().Calib(); }
  std::vector<std::pair<int, size_t>> Results() {
    std::vector<std::pair<int, size_t>> r;
    for (const auto& x : model().Radio().Results()) r.emplace_back(x.type, x.data.size() + 4);
    return r;
  }
};

TEST_F(OstrelPassTest, StartUpRunsFilterDcLoTxIqAndRxIqInSlotOrderBeforeSetUpCompletes) {
  Start();
  ASSERT_TRUE(SetUpWithin(120000));
  using R = std::pair<int, size_t>;
  // The lengths are those of the scripts' tables plus 4 bytes, 560 + 4 for DC for example. The
  // mask also has bit 1 set, but slot 1 sends nothing.
  EXPECT_EQ(Results(), (std::vector<R>{{16, 8}, {8, 564}, {9, 84}, {11, 24}, {12, 84}}));
  const auto& radio = model().Ostrel();
  EXPECT_LE(radio.LoResidual(*model().Radio().Applied(9)), 1);
  EXPECT_LE(radio.TxIqResidual(*model().Radio().Applied(11)), 1);
  EXPECT_LE(radio.DcResidual(*model().Radio().Applied(8)), 4.0);
  for (USHORT w : kWatchedWords) {
    if (w != 0xD208) EXPECT_EQ(model().MibWord(0, w), 0x1000u + w) << std::hex << w;
  }
  for (USHORT r : kWatchedRegs) EXPECT_EQ(model().RadioRegister(r), 0x300 + r) << std::hex << r;
  EXPECT_TRUE(model().StartsAndEnds().empty()) << "no start and end markers on Ostrel";
  // The diagnostic query hands out each script's block as sent.
  for (auto [slot, type] : {std::pair<ULONG, uint8_t>{CALIB_SLOT_DC, 8}, {CALIB_SLOT_LO_LEAKAGE, 9}, {CALIB_SLOT_TX_IQ, 11}}) {
    const auto& sent = *model().Radio().Applied(type);
    // The query's buffer starts with 12 bytes: the framework type at 0 and the slot at 4 are
    // filled in by the caller, and the calibration data follows from byte 12.
    std::vector<UCHAR> buffer(12 + sent.size());
    const ULONG framework = CALIB_FW_OSTREL;
    std::memcpy(buffer.data(), &framework, 4);
    std::memcpy(buffer.data() + 4, &slot, 4);
    ULONG written = 0, needed = 0;
    OidEventRequest request{};
    request.oid = ADL_OID_SV_QJD_GET_CALIB_DATA;
    request.buffer = buffer.data();
    request.bufferLength = static_cast<ULONG>(buffer.size());
    request.bytesWritten = &written;
    request.bytesNeeded = &needed;
    fpStartFlowWithEvent(fp(), MMAC_EV_OID_SV_QJD_GET_CALIB_DATA, 0, &request, sizeof(request));
    // The written length includes the 12 leading bytes, so a query that was refused or cut short
    // fails here before the data is compared.
    ASSERT_EQ(written, buffer.size()) << slot;
    EXPECT_EQ(std::vector<uint8_t>(buffer.begin() + 12, buffer.end()), sent) << slot;
  }
}

TEST_F(OstrelPassTest, AResetResendsTheStoredResultsAndADiagnosticResetMeasuresAgain) {
  Start();
  ASSERT_TRUE(SetUpWithin(120000));
  const auto first = model().Radio().Results();
  ASSERT_EQ(first.size(), 5u);
  const uint32_t measured = model().Measurements();
  // `results` is the total since start-up, as earlier results stay in the list: 10 after the first
  // reset and 15 after the second. A fatal assertion in here leaves only the lambda.
  auto reset = [&](MsysResetRequest request, size_t results) {
    ASSERT_EQ(mibOrdVarLenTblSetLocked(mib(), MIB_VL_RESET_REQUEST, sizeof(request), &request), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(fpStartFlowWithEvent(fp(), MMAC_EV_RESET_INIT, 0, nullptr, 0), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(fpStartFlowWithEvent(fp(), MMAC_EV_CALIB_RF_ACTIVE, 0, nullptr, 0), NDIS_STATUS_SUCCESS);
    for (int k = 0; k < 120000 && model().Radio().Results().size() < results; k++) Run(1000);
    ASSERT_EQ(model().Radio().Results().size(), results);
  };
  reset(MsysResetRequest{1, 0, 0}, 10);
  EXPECT_EQ(model().Measurements(), measured) << "the results steps measure nothing";
  const auto& all = model().Radio().Results();
  for (size_t k = 0; k < 5; k++) {
    EXPECT_EQ(all[5 + k].type, first[k].type);
    EXPECT_EQ(all[5 + k].data, first[k].data);
  }
  reset(MsysResetRequest{3, 4, 0}, 15);
  EXPECT_GT(model().Measurements(), measured) << "kind 1 calibrates again";
}

}  // namespace
