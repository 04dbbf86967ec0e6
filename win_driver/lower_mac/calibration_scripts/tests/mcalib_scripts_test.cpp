// The Calvex calibration scripts against the simulated radio: each slot's script through
// the service's registration and engine, the results the radio was given against its
// truths, the words and registers left as found, failure and resume; and the scripts'
// arithmetic as tables of cases.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "sim/device/eeprom_image.h"
#include "win_driver/hardware/eeprom.h"
#include "win_driver/lower_mac/calibration_scripts/mcalib_scripts_internal.h"
#include "win_driver/lower_mac/core/tests/mmac_fixture.h"

namespace {

using mmactest::Family;
using sim::ucode::CalibModel;
using sim::ucode::CalibTruth;
namespace ucmd = sim::ucode::cmd;
using namespace cvxcal;

// Stands in for the service's reply event: keeps the reply in the slot.
NDIS_STATUS KeepReply(PVOID context, const TxReply* reply, PVOID*) {
  auto* slot = static_cast<CalibSlot*>(context);
  // Only the first kCalibReplyCopyBytes of the packet are kept, and the slot then points at its
  // own copy, so a script can read the reply after this callback has returned without depending on
  // the packet's lifetime. The reply length is cut to match, so it never claims more bytes than
  // were copied.
  const ULONG length = reply->length < kCalibReplyCopyBytes ? reply->length : kCalibReplyCopyBytes;
  std::memcpy(slot->replyCopy, reply->packet, length);
  slot->reply = slot->replyCopy;
  slot->replyLength = length;
  // The failed bit sits in byte 1, so it is tested only when at least two bytes arrived. A shorter
  // reply is not marked failed here; only its replyLength tells a script that something is
  // missing.
  slot->replyFailed = length >= 2 && (slot->replyCopy[1] & kCalibReplyFailedBit) ? 1 : 0;
  return NDIS_STATUS_SUCCESS;
}

// Words and registers preset in the radio, to be found again after a script.
constexpr USHORT kWatchedWords[] = {0xD20B, 0xD20D, 0xD20E, 0xD211, 0xD210, 0xD202, 0xD201, 0xD203, 0xD21B,
                                    0xD21C, 0x8000, 0xD205, 0xD206, 0xD207, 0xD208, 0xD209, 0xD20A, 0xD212,
                                    0xD213, 0xD214, 0x4304, 0xD204, 0x4500, 0xD230, 0xD231};
// Start presets each of these to 0x300 plus its own number, so 0xB5 holds 0x3B5. Register 0x4B is
// not in the list because the filter script leaves its last candidate there on purpose.
constexpr USHORT kWatchedRegs[] = {0xB5, 0x11A, 0x181, 0x04, 0x05, 0x06, 0x08, 0x09, 0x0A, 0x0B,
                                   0x0C, 0x0F, 0x10, 0x83, 0x92, 0xE8, 0xF7, 0x14E, 0x15D};

// Fixture that builds the adapter, then allocates and wires a calibration service of its own.
// Start must come first; RunSlot then selects a slot and drives its script to an end, and Resume
// carries on from wherever the slot stands. Slots, saved words and save flags survive between runs
// within one Start, which the failure tests rely on.
class CalvexScriptTest : public mmactest::MmacTest {
 protected:
  // Tests that loop over cases call this themselves and then MmacTest::SetUp, and the framework
  // calls it once more at the end. Clearing service_ keeps that last call from destructing the
  // same service twice.
  void TearDown() override {
    Destroy();
    if (service_) mcalibDestruct(&service_->head);
    service_ = nullptr;
    MmacTest::TearDown();
  }

  void Start(Family family, ULONG mask, const sim::device::EepromFields* eeprom = nullptr) {
    if (eeprom) {
      // The fields are copied because the lambda owns its data and does not refer back to the
      // caller's pointer when beforeBuild_ is used.
      const sim::device::EepromFields fields = *eeprom;
      beforeBuild_ = [family, fields](sim::ucode::SimNic& nic) {
        nic.device.SetEeprom(sim::device::BuildEepromImage(family, fields));
      };
    }
    // The adapter has to be built and brought up before the service is wired, since fp(), mib()
    // and the alon pointer come from it. The service gets all of these before its calibrations are
    // registered.
    ASSERT_EQ(Build(family), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(BringUp(), STATUS_SUCCESS);
    ASSERT_EQ(mcalibAlloc(&service_, 60), NDIS_STATUS_SUCCESS);
    service_->head.fp = fp();
    service_->alon = context_.alon;
    service_->mib = mib();
    service_->ordTable = mib()->ordTable;
    service_->regIntTable = mib()->regIntTable;
    service_->varLenTable = mib()->varLenTable;
    ASSERT_EQ(mcalibRegisterCalibrations(service_, mask), NDIS_STATUS_SUCCESS);
    // Slots outside the mask stay null. For the others the completion is replaced by KeepReply, so
    // a reply lands in the slot and the next engine entry, made by Resume, picks it up.
    for (ULONG n = 0; n < kCalibSlotCount; n++)
      if (service_->slots[n]) service_->slots[n]->completion = KeepReply;
    // The truths and presets are written last, after bring-up and registration, so nothing done by
    // those steps can overwrite the values the tests later look for.
    model().Radio().Truth() = CalibTruth::Spread(7);
    // Each word gets a value derived from its own address, for example 0xE20B in 0xD20B. A script
    // that restores a saved value to the wrong word is therefore caught, not just one that forgets
    // to restore.
    for (USHORT w : kWatchedWords) model().PresetMibWord(0, w, 0x1000u + w);
    for (USHORT w : {0, 1, 2}) model().PresetMibWord(2, w, 0x70u + w);
    for (USHORT r : kWatchedRegs) model().PresetRadioRegister(r, static_cast<USHORT>(0x300 + r));
  }

  CalibSlot* Slot(ULONG n) { return service_->slots[n]; }
  // Makes slot n current with its current step and runs its script, re-entering the
  // engine after each reply; `stopAfter` rounds, when given, end the run early.
  ULONG RunSlot(ULONG n, int stopAfter = -1) {
    // Selecting the slot is what separates a new run from Resume, which enters the engine again
    // without touching the selection or the step.
    SetCalibEngineCalibFunc(service_, n);
    return Resume(n, stopAfter);
  }
  // Enters the slot's run function until it returns something other than waiting. The result is
  // the engine's own code, kCalibRunWaiting when stopAfter ends the run early, or 99 when 20000
  // entries were not enough, so a script that never finishes fails its test instead of hanging it.
  ULONG Resume(ULONG n, int stopAfter = -1) {
    for (int round = 0; round < 20000; round++) {
      // The test comes before the engine entry, so stopAfter 40 means exactly 40 entries, rounds 0
      // to 39. The default of -1 matches no round.
      if (round == stopAfter) return kCalibRunWaiting;
      FlowContext* flow = cfConstruct(fp());
      const ULONG r = Slot(n)->run(Slot(n), flow);
      cfDestruct(flow);
      if (r != kCalibRunWaiting) return r;
      // A waiting script has a command outstanding. Simulated time must pass for the answer to
      // reach KeepReply before the engine is entered again.
      Run(1000);
    }
    return 99;
  }
  CalibModel& model() { return nic().microcode.commands().Calib(); }
  std::vector<uint8_t> ResultTypes() const {
    std::vector<uint8_t> t;
    // The const_cast is needed only because model() is not const; the results are read, not
    // changed.
    for (const auto& r : const_cast<CalvexScriptTest*>(this)->model().Radio().Results()) t.push_back(r.type);
    return t;
  }
  // `exceptWords`: words the script does not save (TX IQ leaves the LO correction words it
  // applied last, as its save list has them not).
  void ExpectFoundAsPreset(const char* what, std::initializer_list<USHORT> exceptWords = {}) {
    // Restored words must hold exactly their preset. Words in exceptWords are skipped altogether,
    // so nothing is claimed about what the script left in them.
    for (USHORT w : kWatchedWords)
      if (std::find(exceptWords.begin(), exceptWords.end(), w) == exceptWords.end()) {
        EXPECT_EQ(model().MibWord(0, w), 0x1000u + w) << what << " word " << std::hex << w;
      }
    for (USHORT w : {0, 1, 2}) EXPECT_EQ(model().MibWord(2, w), 0x70u + w) << what << " space-2 word " << w;
    for (USHORT r : kWatchedRegs)
      EXPECT_EQ(model().RadioRegister(r), 0x300 + r) << what << " register " << std::hex << r;
  }

  // Owned by the fixture: allocated in Start and released in TearDown, with null meaning that
  // there is nothing to release.
  CalibService* service_ = nullptr;
};

constexpr ULONG kCvxSlots = 0x39;  // 0, 3, 4, 5

// Checks the wiring the other tests depend on: each masked slot runs through the common engine,
// resume kind 0 leads to the script's results step and kind 1 back to its main step. The script
// table is also asked for another framework's receive IQ script and for a Calvex DC script, which
// does not exist.
TEST_F(CalvexScriptTest, RegistersTheScriptsOfFrameworkThreeInTheirSlots) {
  Start(Family::CalvexB, kCvxSlots);
  for (ULONG n : {0u, 3u, 4u, 5u}) {
    ASSERT_NE(Slot(n), nullptr);
    EXPECT_TRUE(Slot(n)->engineSlot) << n;
    EXPECT_EQ(Slot(n)->run, &mcalibRunEngineSlot);
    EXPECT_EQ(Slot(n)->resumeStepFns[1], Slot(n)->mainStep) << "kind 1 measures again";
    EXPECT_EQ(Slot(n)->resumeStepFns[0], mcalibScriptFor(CALIB_FW_CALVEX, n)->results);
  }
  EXPECT_EQ(Slot(3)->mainStep, &calibCvxLoCalib);
  EXPECT_EQ(mcalibScriptFor(CALIB_FW_OSTREL, CALIB_SLOT_RX_IQ)->calibrate, &calibOztRxIqCalib);
  EXPECT_EQ(mcalibScriptFor(CALIB_FW_CALVEX, CALIB_SLOT_DC), nullptr);
}

// Runs the LO leakage script against spread truths. The 504 result bytes are 24 for each of 3
// chains and 7 channels, and 3 x 7 x 9 makes 189 measurements. The residual must be within 1 on
// all three chains.
TEST_F(CalvexScriptTest, LoLeakageRecoversTheNullModelAndLeavesTheRadioAsFound) {
  Start(Family::CalvexB, kCvxSlots);
  ASSERT_EQ(RunSlot(CALIB_SLOT_LO_LEAKAGE), kCalibRunDone);
  // Asserted, not just expected, because the next line indexes the first result.
  ASSERT_EQ(ResultTypes(), std::vector<uint8_t>{9});
  EXPECT_EQ(model().Radio().Results()[0].data.size(), 504u);
  EXPECT_LE(model().Radio().LoResidual({0, 1, 2}), 1);
  EXPECT_EQ(model().Measurements(), 3u * 7 * 9) << "nine points per chain and channel";
  EXPECT_EQ(model().Configs()[0][0], 0x45);
  EXPECT_EQ(model().Configs().back()[0], 0x31);
  ExpectFoundAsPreset("after LO leakage");
  const auto* p = prvPrivate<CvxLoPrivate>(Slot(3));
  // All three save groups must be released once their values are back. A flag left set would tell
  // the next run that it still holds values to restore.
  EXPECT_EQ(p->saveFlags[0] | p->saveFlags[1] | p->saveFlags[2], 0u);
}

TEST_F(CalvexScriptTest, FilterSetUpWritesThreeTo8000) {
  Start(Family::CalvexB, kCvxSlots);
  ASSERT_EQ(RunSlot(CALIB_SLOT_FILTER), kCalibRunDone);
  const auto& accesses = model().MibAccesses();
  // The set-up is recognised by its shape, a bank 0 write of 23 addresses, since the access log
  // has no names for its entries.
  const auto setup = std::find_if(accesses.begin(), accesses.end(),
                                  [](const auto& m) { return m.write && m.bank == 0 && m.addresses.size() == 23; });
  ASSERT_NE(setup, accesses.end());
  const auto at = std::find(setup->addresses.begin(), setup->addresses.end(), 0x8000);
  ASSERT_NE(at, setup->addresses.end());
  // Addresses and values are parallel lists, so the position of 0x8000 among the addresses picks
  // out the value written to it.
  EXPECT_EQ(setup->values[at - setup->addresses.begin()], 3u);
}

// The candidates are the midpoints of a halving search over 0 to 31. For truth 19 they are 15,
// then (15 + 31) / 2 = 23, then (15 + 23) / 2 = 19, which meets the window. At either end the
// search runs out without a match: it reports done 0 and a code of 1 or 31. The mapped value is
// the code halved and rounded down, so 19 gives 9.
TEST_F(CalvexScriptTest, FilterSearchMeetsTheWindowAndKeepsTheLastCandidateIn4B) {
  struct Case {
    int truth;
    std::vector<int> candidates;
    int code, mapped;
    ULONG done;
  };
  // Truth 0: every candidate too weak; 31: every one too strong.
  const Case cases[] = {{19, {15, 23, 19}, 19, 9, 1}, {0, {15, 7, 3, 1}, 1, 0, 0}, {31, {15, 23, 27, 29, 30}, 31, 15, 0},
                        {15, {15}, 15, 7, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.truth);
    Start(Family::CalvexB, kCvxSlots);
    model().Radio().Truth().filterCode = c.truth;
    ASSERT_EQ(RunSlot(CALIB_SLOT_FILTER), kCalibRunDone);
    std::vector<int> written;
    // Collects every value written to radio register 0x4B in order, keeping its low five bits,
    // which carry the filter code. The first is the reference setting and the rest are the
    // candidates.
    for (const auto& a : model().RadioAccesses())
      for (const auto& e : a.entries)
        if (a.operation == sim::ucode::kRadioWrite && e.reg == 0x4B) written.push_back(e.value & 0x1F);
    // front() and begin() + 1 below need at least one entry, so an empty list has to stop the test
    // here.
    ASSERT_FALSE(written.empty());
    EXPECT_EQ(written.front(), 15) << "the reference";
    EXPECT_EQ(std::vector<int>(written.begin() + 1, written.end()), c.candidates);
    EXPECT_EQ(model().Configs().front()[0], 0x89);
    EXPECT_EQ(model().Configs().front()[1], 1);
    EXPECT_EQ(model().Configs().back()[1], 5);
    const auto* applied = model().Radio().Applied(16);
    ASSERT_NE(applied, nullptr);
    // The result carries two 16-bit values, low byte first: the code and its mapped value. Truth
    // 19 gives the bytes 19, 0, 9, 0.
    EXPECT_EQ(*applied, (std::vector<uint8_t>{uint8_t(c.code), 0, uint8_t(c.mapped), 0}));
    EXPECT_EQ(Ordinal(MIB_FILTER_CALIB_DONE), c.done);
    EXPECT_EQ(Ordinal(MIB_FILTER_CALIB_CODE), ULONG(c.code));
    EXPECT_EQ(Ordinal(MIB_FILTER_CALIB_VALUE), ULONG(c.mapped));
    // The register keeps the last candidate tried with bit 7 set, which need not be the reported
    // code. For truth 31 the code is 31 but the register holds 0x80 | 30 = 0x9E.
    EXPECT_EQ(model().RadioRegister(0x4B), 0x80 | c.candidates.back()) << "not restored";
    ExpectFoundAsPreset("after the filter");
    // Each case needs a fresh adapter and service, as the access log, results and ordinals of the
    // previous case would otherwise mix with its own.
    TearDown();
    MmacTest::SetUp();
  }
}

// LO leakage runs first and its measurements and accesses are counted out of what follows. Each of
// the 21 chain and channel pairs takes 2 + 4 + 8 = 14 measurements, 294 in all. The results are 84
// bytes, two 16-bit values per pair, and 42 bytes, one 16-bit value per pair.
TEST_F(CalvexScriptTest, TxIqFindsGainAmplitudeAndPhaseOfEveryChainAfterLoLeakage) {
  Start(Family::CalvexB, kCvxSlots);
  ASSERT_EQ(RunSlot(CALIB_SLOT_LO_LEAKAGE), kCalibRunDone);
  const uint32_t before = model().Measurements();
  // Marks where the TX IQ accesses begin in the log, so the LO leakage writes are not decoded as
  // phase probes.
  const size_t writesBefore = model().MibAccesses().size();
  ASSERT_EQ(RunSlot(CALIB_SLOT_TX_IQ), kCalibRunDone);
  EXPECT_EQ(ResultTypes(), (std::vector<uint8_t>{9, 11, 17}));
  EXPECT_EQ(model().Radio().Applied(11)->size(), 84u);
  EXPECT_EQ(model().Radio().Applied(17)->size(), 42u);
  EXPECT_LE(model().Radio().TxIqResidual({0, 1, 2}), 1);
  // Per chain and channel: 2 gain probes, 4 amplitude and 2 x 4 phase probes.
  EXPECT_EQ(model().Measurements() - before, 21u * 14);
  ExpectFoundAsPreset("after TX IQ", {0xD208, 0xD209, 0xD20A});
  // The phase values refined (the centres of each pass's probes, then the stored value)
  // never move away from the truth.
  const auto& truth = model().Radio().Truth();
  std::vector<int> probes;  // phase fields of the kind 1 and 2 measurements, in order
  std::vector<int> chains;
  // The last values seen for 0xD206 and 0xD21B are carried across writes. A measurement starts
  // with a write to 0xD200, and what it used is whatever these two words held at that moment.
  uint32_t d206 = 0, chainBit = 0;
  for (size_t k = writesBefore; k < model().MibAccesses().size(); k++) {
    const auto& m = model().MibAccesses()[k];
    for (size_t i = 0; m.write && m.bank == 0 && i < m.addresses.size(); i++) {
      if (m.addresses[i] == 0xD206) d206 = m.values[i];
      if (m.addresses[i] == 0xD21B) chainBit = m.values[i];
      if (m.addresses[i] == 0xD200 && (m.values[i] == 3 || m.values[i] == 5)) {
        // The selection word has one bit per chain: 1 is chain 0, 2 is chain 1, and everything
        // else is taken as chain 2.
        const int c = chainBit == 1 ? 0 : chainBit == 2 ? 1 : 2;
        const uint32_t f = (d206 >> (9 * c)) & 0x1FF;
        // Each chain has a signed 9-bit phase field at bit 9 x chain of 0xD206. Bit 8 of the field
        // is its sign, so 0x1FF reads as 0x1FF - 0x200 = -1.
        probes.push_back(f & 0x100 ? int(f) - 0x200 : int(f));
        chains.push_back(c);
      }
    }
  }
  // Eight phase probes for each of 21 chain and channel pairs, 168 in all. The indexing below is
  // valid only with exactly this count.
  ASSERT_EQ(probes.size(), 21u * 8);
  const auto& iq = *model().Radio().Applied(11);
  // Probes come in blocks of eight, three chains to a channel, so block 7 belongs to channel 2.
  // The chain is read from the recorded selection instead of being assumed from the order.
  for (size_t n = 0; n < 21; n++) {
    const int k = int(n / 3), c = chains[8 * n];
    const int t = truth.txPhase[c][k];
    // Probes 0 and 2 of a pass lie on either side of its centre, so their mean recovers the value
    // the pass was refining; probes 4 and 6 do the same for the second pass.
    const int first = (probes[8 * n] + probes[8 * n + 2]) / 2, second = (probes[8 * n + 4] + probes[8 * n + 6]) / 2;
    // Stored phases are signed 16-bit values, low byte first, at 12 x channel + 4 x chain. Channel
    // 2, chain 1 is therefore at bytes 28 and 29.
    const int stored = int16_t(iq[12 * k + 4 * c] | iq[12 * k + 4 * c + 1] << 8);
    EXPECT_EQ(first, 0);
    EXPECT_LE(std::abs(second - t), std::abs(first - t)) << "chain " << c << " channel " << k;
    EXPECT_LE(std::abs(stored - t), std::abs(second - t)) << "chain " << c << " channel " << k;
  }
}

// On this family only chain 1 is calibrated. The result tables keep their three-chain layout, with
// the entries of chains 0 and 2 left at zero, so their offsets are the same as on the three-chain
// radio.
TEST_F(CalvexScriptTest, OneByTwoRadioCalibratesChainOneOnly) {
  Start(Family::CalvexA, kCvxSlots);
  ASSERT_EQ(RunSlot(CALIB_SLOT_LO_LEAKAGE), kCalibRunDone);
  ASSERT_EQ(RunSlot(CALIB_SLOT_TX_IQ), kCalibRunDone);
  EXPECT_LE(model().Radio().TxIqResidual({1}), 1);
  const auto& iq = *model().Radio().Applied(11);
  const auto& gain = *model().Radio().Applied(17);
  for (int k = 0; k < 7; k++)
    for (int c : {0, 2}) {
      EXPECT_EQ(std::memcmp(&iq[12 * k + 4 * c], "\0\0\0\0", 4), 0);
      EXPECT_EQ(gain[2 * (3 * k + c)], 0);
    }
  bool saw17 = false;
  for (const auto& m : model().MibAccesses())
    for (size_t i = 0; i < m.addresses.size(); i++)
      if (m.write && m.bank == 2 && m.addresses[i] == 2 && m.values[i] == 17) saw17 = true;
  EXPECT_TRUE(saw17);
  // Every bank 0 write to 0xD21B is checked except the value 3 and the preset 0xE21B that
  // restoring puts back. What remains must be 2, the bit of chain 1.
  for (const auto& m : model().MibAccesses())
    for (size_t i = 0; i < m.addresses.size(); i++)
      if (m.write && m.bank == 0 && m.addresses[i] == 0xD21B && m.values[i] != 3 && m.values[i] != 0x1000u + 0xD21B) {
        EXPECT_EQ(m.values[i], 2u) << "the measurement selects chain 1";
      }
}

// Stops LO leakage after 40 engine entries, when its set-up is in the radio, and fails the next
// word read. The save flags must survive the failure. Had the second run saved again, it would
// have saved the set-up values and restored those instead of the presets.
TEST_F(CalvexScriptTest, AFailedOperationKeepsTheSaveFlagsAndTheNextRunRestoresTheFirstValues) {
  Start(Family::CalvexB, kCvxSlots);
  ASSERT_EQ(RunSlot(CALIB_SLOT_LO_LEAKAGE, 40), kCalibRunWaiting);
  model().FailNext(ucmd::kUcodeMibRead, 1);
  ASSERT_EQ(Resume(CALIB_SLOT_LO_LEAKAGE), kCalibRunFailed);
  const auto* p = prvPrivate<CvxLoPrivate>(Slot(3));
  // ANDing the three flags gives 1 only if bit 0 is set in every one, so a single released group
  // fails the check.
  EXPECT_EQ(p->saveFlags[0] & p->saveFlags[1] & p->saveFlags[2], 1u);
  EXPECT_NE(model().MibWord(0, 0xD202), 0x1000u + 0xD202) << "the set-up is still in place";
  EXPECT_TRUE(ResultTypes().empty());
  ASSERT_EQ(RunSlot(CALIB_SLOT_LO_LEAKAGE), kCalibRunDone);
  ExpectFoundAsPreset("after the second run");
}

// The opposite case to the test above: the very first save read fails, so there is nothing worth
// keeping. If a group were marked as saved anyway, the second run would restore values that were
// never read, and the preset check would fail.
TEST_F(CalvexScriptTest, AFailedSaveReadLeavesItsGroupUnsavedAndTheNextRunSavesAgain) {
  struct Case {
    ULONG slot;
    uint8_t command;
    bool cut;  // short reply instead of the failed bit
    std::initializer_list<USHORT> exceptWords;
  };
  const Case cases[] = {{CALIB_SLOT_FILTER, ucmd::kUcodeMibRead, false, {}},
                        {CALIB_SLOT_LO_LEAKAGE, ucmd::kUcodeMibRead, false, {}},
                        {CALIB_SLOT_LO_LEAKAGE, ucmd::kUcodeMibRead, true, {}},
                        {CALIB_SLOT_TX_IQ, ucmd::kUcodeMibRead, false, {0xD208, 0xD209, 0xD20A}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.slot);
    SCOPED_TRACE(c.cut);
    Start(Family::CalvexB, kCvxSlots);
    // A reply cut to four bytes does not carry the failed bit, so the script has to reject it by
    // its length.
    if (c.cut)
      model().CutNextReply(c.command, 4);
    else
      model().FailNext(c.command, 1);
    ASSERT_EQ(RunSlot(c.slot), kCalibRunFailed);
    ASSERT_EQ(RunSlot(c.slot), kCalibRunDone);
    ExpectFoundAsPreset("after a failed save read", c.exceptWords);
    TearDown();
    MmacTest::SetUp();
  }
}

TEST_F(CalvexScriptTest, ResultsStepsResendTheStoredResultsWithoutMeasuring) {
  Start(Family::CalvexB, kCvxSlots);
  for (ULONG n : {0u, 3u, 4u, 5u}) ASSERT_EQ(RunSlot(n), kCalibRunDone) << n;
  // A copy, not a reference, because the same list grows while the results are sent a second time.
  const auto first = model().Radio().Results();
  ASSERT_EQ(ResultTypes(), (std::vector<uint8_t>{16, 9, 11, 17, 12}));
  const uint32_t measured = model().Measurements();
  ASSERT_EQ(mcalibSetResumeSteps(service_, 0), NDIS_STATUS_SUCCESS);
  for (ULONG n : {0u, 3u, 4u, 5u}) ASSERT_EQ(RunSlot(n), kCalibRunDone) << n;
  EXPECT_EQ(model().Measurements(), measured);
  const auto& all = model().Radio().Results();
  // The first pass sent five results and the resend adds the same five. Entry 5 + k must match
  // entry k in both type and bytes.
  ASSERT_EQ(all.size(), 10u);
  for (size_t k = 0; k < 5; k++) {
    EXPECT_EQ(all[5 + k].type, first[k].type);
    EXPECT_EQ(all[5 + k].data, first[k].data);
  }
  // The requests are cleared before the resume steps are set for another kind.
  for (ULONG n : {0u, 3u, 4u, 5u}) {
    service_->requested[n] = 0;
  }
  ASSERT_EQ(mcalibSetResumeSteps(service_, 1), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(RunSlot(0), kCalibRunDone);
  EXPECT_GT(model().Measurements(), measured) << "kind 1 measures again";
}

// Results steps do not check that a calibration ever ran. Straight after registration they send
// tables of the usual types filled with zeros, and take no measurement. Receive IQ, slot 5, is
// left out of this test.
TEST_F(CalvexScriptTest, ResultsStepsBeforeAnyCalibrationSendWhatTheZeroedSlotsHold) {
  Start(Family::CalvexB, kCvxSlots);
  ASSERT_EQ(mcalibSetResumeSteps(service_, 0), NDIS_STATUS_SUCCESS);
  for (ULONG n : {0u, 3u, 4u}) ASSERT_EQ(RunSlot(n), kCalibRunDone) << n;
  EXPECT_EQ(ResultTypes(), (std::vector<uint8_t>{16, 9, 11, 17}));
  for (const auto& r : model().Radio().Results())
    EXPECT_TRUE(std::all_of(r.data.begin(), r.data.end(), [](uint8_t b) { return b == 0; })) << int(r.type);
  EXPECT_EQ(model().Measurements(), 0u);
}

// ---- Receive IQ from the EEPROM --------------------------------------------------------

std::vector<uint8_t> Pairs(std::initializer_list<std::pair<int, int>> pairs) {
  // Packs each pair as two signed 16-bit values, low byte first, the form the EEPROM and the
  // result tables share. For example -70 becomes 0xBA, 0xFF.
  std::vector<uint8_t> b;
  for (auto [a, c] : pairs)
    for (int v : {a, c}) {
      b.push_back(uint8_t(v & 0xFF));
      b.push_back(uint8_t((v >> 8) & 0xFF));
    }
  return b;
}
// The reverse of Pairs: pair n starts at byte 4 x n, and the int16_t casts bring the sign back.
std::pair<int, int> PairAt(const std::vector<uint8_t>& t, size_t pair) {
  return {int16_t(t[4 * pair] | t[4 * pair + 1] << 8), int16_t(t[4 * pair + 2] | t[4 * pair + 3] << 8)};
}

// Three EEPROM versions go through the same script. First values of 180 to 330 and second values
// of -60 to 60 are kept. Outside these, a first value becomes 255 and a second becomes 0, each on
// its own: {200, -70} turns into {200, 0} and {400, 5} into {255, 5}.
TEST_F(CalvexScriptTest, RxIqMapsEachEepromLayoutAndClampsOutOfRangeValues) {
  // Version 1: entry 1 feeds group 0.
  std::vector<uint8_t> entries = Pairs({{250, 1}, {251, 2}, {252, 3}});
  const auto entry1 = Pairs({{300, 10}, {200, -70}, {400, 5}});
  entries.insert(entries.end(), entry1.begin(), entry1.end());
  // Four 12-byte entries make 48 bytes; entries 2 and 3 are left at zero.
  entries.resize(48, 0);
  sim::device::EepromFields v1;
  v1.calib_version = 1;
  v1.rx_iq = entries;
  Start(Family::CalvexB, kCvxSlots, &v1);
  ASSERT_EQ(RunSlot(CALIB_SLOT_RX_IQ), kCalibRunDone);
  const auto* t = model().Radio().Applied(12);
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(t->size(), 336u);
  const std::pair<int, int> group0[12] = {{300, 10},  {200, 0}, {255, 5}, {300, 10}, {200, 0},  {200, 0},
                                          {255, 5},   {300, 10}, {255, 5}, {300, 10}, {200, 0}, {255, 5}};
  for (size_t m = 0; m < 12; m++) EXPECT_EQ(PairAt(*t, m), group0[m]) << "mode " << m;
  // Each group has 12 modes, so pair 72 is the first of group 6. The 336 bytes checked above are 7
  // groups of 12 modes with 4 bytes each.
  EXPECT_EQ(PairAt(*t, 12 * 6), (std::pair<int, int>{250, 1})) << "group 6 takes entry 0";
  TearDown();
  MmacTest::SetUp();

  // Version 4: the table as stored, edge values kept.
  std::vector<uint8_t> table;
  // Every first value is one of the two limits, 180 or 330, and every second value is 60 or -60.
  // The limits themselves must count as in range for the table to come back unchanged.
  for (int k = 0; k < 84; k++) {
    const auto p = Pairs({{k % 2 ? 180 : 330, k % 3 ? -60 : 60}});
    table.insert(table.end(), p.begin(), p.end());
  }
  sim::device::EepromFields v4;
  v4.calib_version = 4;
  v4.rx_iq = table;
  Start(Family::CalvexB, kCvxSlots, &v4);
  ASSERT_EQ(RunSlot(CALIB_SLOT_RX_IQ), kCalibRunDone);
  EXPECT_EQ(*model().Radio().Applied(12), table);
  TearDown();
  MmacTest::SetUp();

  // Version 0: nothing mapped, every first value replaced.
  sim::device::EepromFields v0;
  v0.calib_version = 0;
  Start(Family::CalvexB, kCvxSlots, &v0);
  ASSERT_EQ(RunSlot(CALIB_SLOT_RX_IQ), kCalibRunDone);
  // Unmapped pairs are zero. A first value of 0 is below 180 and becomes 255, while a second value
  // of 0 is in range and stays.
  for (size_t m = 0; m < 84; m++) EXPECT_EQ(PairAt(*model().Radio().Applied(12), m), (std::pair<int, int>{255, 0}));
}

TEST_F(CalvexScriptTest, AShortEepromFailsRxIqWithNothingSent) {
  Start(Family::CalvexB, kCvxSlots);
  // The image is shortened after bring-up, so only the script meets the short EEPROM. The table
  // starting at kRxIqEepromAddress no longer fits in it.
  context_.alon->eepObject->imageSize = kRxIqEepromAddress + 100;
  EXPECT_EQ(RunSlot(CALIB_SLOT_RX_IQ), kCalibRunFailed);
  EXPECT_EQ(model().Radio().Applied(12), nullptr);
}

TEST(OstrelRxIq, MapsOldAndNewLayoutsIntoFiveGroupsOfFourModes) {
  // The mapping functions need only a slot, its private area and the engine's payload, so these
  // are built bare, without a service or a radio.
  auto engine = std::make_unique<CalibEngineState>();
  auto slot = std::make_unique<CalibSlot>();
  slot->engine = engine.get();
  auto* p = prvPrivate<CvxRxIqPrivate>(slot.get());
  // Version 4: Calvex groups 0, 1, 2, 3, 6, modes 0, 1, 3, 4.
  p->bufferA[0] = 4;
  for (int k = 0; k < 84; k++) {
    const auto pair = Pairs({{200 + k, k % 50}});
    std::memcpy(p->bufferB + kRxIqNewOffset + 4 * k, pair.data(), 4);
  }
  prvmMap12ModesTo3Modes(slot.get());
  mcalibOstrelVerifyResults(slot.get());
  // The table starts 4 bytes into the payload and holds 5 groups x 4 modes x 4 bytes = 80 bytes.
  const std::vector<uint8_t> t(engine->payload + 4, engine->payload + 4 + 80);
  const int groups[5] = {0, 1, 2, 3, 6}, modes[4] = {0, 1, 3, 4};
  for (int g = 0; g < 5; g++)
    for (int m = 0; m < 4; m++) {
      // Picks the source pair in the 12-mode table. The last group and mode give 6 x 12 + 4 = 76,
      // so the last output pair is {276, 26}.
      const int k = groups[g] * 12 + modes[m];
      EXPECT_EQ(PairAt(t, g * 4 + m), (std::pair<int, int>{200 + k > 330 ? 255 : 200 + k, k % 50}));
    }
  // Version 3 reads four 12-byte entries: pairs 0, 1, 0, 1 of entries 0, 0, 1, 2, 3.
  std::memset(engine->payload, 0, sizeof(engine->payload));
  p->bufferA[0] = 3;
  for (int e = 0; e < 4; e++) {
    const auto entry = Pairs({{190 + e, e}, {290 + e, -e}, {0, 0}});
    std::memcpy(p->bufferA + kRxIqOldOffset + 12 * e, entry.data(), 12);
  }
  prvmMap12ModesTo3Modes(slot.get());
  const std::vector<uint8_t> o(engine->payload + 4, engine->payload + 4 + 80);
  // Groups 0 and 1 both read entry 0. Modes 0 and 3 are checked because they take pair 0 and pair
  // 1 of the entry.
  const int source[5] = {0, 0, 1, 2, 3};
  for (int g = 0; g < 5; g++) {
    EXPECT_EQ(PairAt(o, g * 4 + 0), (std::pair<int, int>{190 + source[g], source[g]}));
    EXPECT_EQ(PairAt(o, g * 4 + 3), (std::pair<int, int>{290 + source[g], -source[g]}));
  }
}

// ---- Arithmetic --------------------------------------------------------------------------

TEST(CalvexArithmetic, MagnitudeOfTwentyFourBitPairs) {
  struct Case {
    ULONG i, q, magnitude;
  };
  // Only the low 24 bits count and they are signed: 0xFFFFFF is -1 with magnitude 1, and
  // 0xFF000003 is 3, which with 4 gives 5.
  const Case cases[] = {{0xFFFFFF, 0, 1}, {1, 0, 1}, {3, 4, 5}, {2, 2, 3}, {1, 2, 2}, {0, 0, 0},
                        {0x800000, 0, 8388608}, {0xFF000003, 0x04, 5}, {0x7FFFFF, 0x7FFFFF, 11863281}};
  for (const Case& c : cases) EXPECT_EQ(calibCvxIqMagnitude(c.i, c.q), c.magnitude) << c.i << "," << c.q;
}

TEST(CalvexArithmetic, SecantRoundsHalvesAwayAndFormsItsProductIn64Bits) {
  struct Case {
    LONG x, dPlus, dMinus, updated;
  };
  // The first row has x = 0 and a step of 10. The sum 30 - 10 = 20 over the difference 30 + 10 =
  // 40, scaled by 10 x 128, is 640; divided by 128 that moves x by 5, down to -5. The last row's
  // product, 10 x 128 x 3000000, is 3.84 billion and exceeds a signed 32-bit value.
  const Case cases[] = {{0, 30, -10, -5},  {0, 10, -30, 5}, {7, 5, 5, 7} /* den 0 */,
                        // q = 10 x 128 x 1 / 20 = 64 moves by 1; q = 63 leaves x.
                        {0, 10, -9, -1},   {0, 63, -65, 0},
                        // Magnitudes near 2^22: the product needs 64 bits.
                        {100, 4000000, -1000000, 94}};
  for (const Case& c : cases) EXPECT_EQ(prvCvxTxIqSecant(c.x, 10, c.dPlus, c.dMinus), c.updated) << c.dPlus;
}

TEST(CalvexArithmetic, LoScalingRoundingAndDeterminant) {
  EXPECT_EQ(prvCvxLoScale(0x800000), -267099);
  EXPECT_EQ(prvCvxLoScale(0x7FFFFF), 267099);
  EXPECT_EQ(prvCvxLoScale(0xFFFFFF), 0);
  EXPECT_EQ(prvCvxLoScale(0xFFFFF000), -130) << "bits 24-31 of a negative word are set anyway";
  EXPECT_EQ(prvCvxLoScale(0x01000000), 0) << "bits 24-31 do not count";
  EXPECT_EQ(prvCvxLoScale(0xFF000003), 0);
  EXPECT_EQ(prvCvxLoScale(0xFF800000), -267099);
  for (auto [v, r] : {std::pair<LONG, LONG>{1500, 2}, {-1500, -2}, {1499, 1}, {0, 0}, {-499, 0}, {500, 1}})
    EXPECT_EQ(prvCvxLoRound1000(v), r) << v;

  auto engine = std::make_unique<CalibEngineState>();
  CalibSlot slot{};
  slot.engine = engine.get();
  auto* v = prvVariables<CvxLoVariables>(&slot);
  CalcC_D(&slot, 5, 5, 5, 5, 5, 5, 10);  // det 0
  EXPECT_EQ(v->resultX, 0);
  EXPECT_EQ(v->resultY, 0);
  // Linear points around a null at (+3, -2), slope 100: X = -3000, Y = 2000.
  auto pt = [](int x, int n) { return 100 * (x - n); };
  // Both results are the null times -1000: the null at +3 gives -3000 and the one at -2 gives
  // 2000. With a zero determinant, as in the call before, both results are 0.
  CalcC_D(&slot, pt(10, 3), pt(10, 3), pt(-10, 3), pt(10, -2), pt(-10, -2), pt(-10, -2), 10);
  EXPECT_EQ(v->resultX, -3000);
  EXPECT_EQ(v->resultY, 2000);
}

// Device-derived values at the ends of the range wrap in 32 bits instead of overflowing.
TEST(CalvexArithmetic, LoModelArithmeticWrapsAtTheEndsOfTheRange) {
  // kMin is formed from kMax because 2147483648 does not fit in a 32-bit LONG and so cannot simply
  // be negated.
  constexpr LONG kMax = 0x7FFFFFFF, kMin = -kMax - 1;
  // The centre is twice the second value less the first: 1000 and 3000 give 5000. Here 2 x kMax -
  // kMin is 3 x 2^31 - 2, which wraps to 2^31 - 2, or kMax - 1.
  EXPECT_EQ(prvCvxLoCentre(kMin, kMax), kMax - 1);
  EXPECT_EQ(prvCvxLoCentre(kMax, kMin), kMin + 1);
  EXPECT_EQ(prvCvxLoCentre(1000, 3000), 5000);

  auto engine = std::make_unique<CalibEngineState>();
  CalibSlot slot{};
  slot.engine = engine.get();
  auto* v = prvVariables<CvxLoVariables>(&slot);
  v->cx = kMax;
  v->dx = kMax;
  v->cy = kMin;
  v->dy = kMin;
  calibCvxLoStoreResults(&slot, 0, 0);
  const int8_t* e = prvPrivate<CvxLoPrivate>(&slot)->results;
  // Step 0 (gain 223): x = -((kMax + 9629971 wrapped) / 1000) = 2137853, low byte 0xFD;
  // y = -((kMin - 9629971 wrapped) / 1000) = -2137853, low byte 0x03.
  EXPECT_EQ(e[0], int8_t(0xFD));
  EXPECT_EQ(e[1], int8_t(0x03));
}

TEST(CalvexArithmetic, GainSearchSlopesAndClamps) {
  struct Case {
    ULONG channel;
    LONG slope;
    ULONG code;
    bool raised;
  };
  // For channel 7 the code 0x12 is returned both with and without the raised flag, at slopes 30000
  // and 0, so the flag must be checked separately from the code. Negative slopes give a fixed code
  // for each of the two channels.
  const Case cases[] = {{7, -1, 0x03, false},     {56, -1, 0x23, false},    {7, 25000, 0x13, true},
                        {7, 30000, 0x12, true},   {56, 100, 0x35, true},    {7, 200000, 0x11, false},
                        {7, 62500, 0x12, false},  {7, 37500, 0x12, false},  {7, 0, 0x12, false},
                        {56, 5000, 0x37, true}};
  for (const Case& c : cases) {
    // Reset for each case so that a TRUE from an earlier one cannot pass for the current answer.
    BOOLEAN raised = FALSE;
    EXPECT_EQ(prvCvxTxGainCode(c.channel, c.slope, &raised), c.code) << c.slope;
    EXPECT_EQ(raised != 0, c.raised) << c.slope;
  }
  // Neighbouring inputs sit on either side of a threshold: 15 gives 5 and 16 gives 6, while 158
  // still gives 10 and 159 gives 11.
  const ULONG firsts[][2] = {{1, 0}, {2, 1}, {3, 2}, {6, 3}, {7, 4}, {15, 5}, {16, 6}, {39, 7},
                             {40, 8}, {99, 9}, {100, 10}, {158, 10}, {159, 11}};
  for (const auto& f : firsts) EXPECT_EQ(prvCvxTxGainAdjustment(f[0]), f[1]) << f[0];
}

TEST(CalvexArithmetic, FilterWindowBoundsCountAsWithin) {
  // Pcand = 1: the bounds are (4650 >> 11) = 2 and (4086 >> 11) = 1.
  EXPECT_EQ(prvCvxFilterVerdict(1, 1, 1, 0), 0u) << "Pref on the upper bound";
  EXPECT_EQ(prvCvxFilterVerdict(0, 1, 1, 0), 0u) << "Pref on the lower bound";
  // The first two arguments are the reference pair and the last two the candidate. A reference
  // power of 4 is above the upper bound 2 and gives 1; a power of 0 is below the lower bound 1 and
  // gives 2; within the bounds the verdict is 0.
  EXPECT_EQ(prvCvxFilterVerdict(2, 0, 1, 0), 1u);
  EXPECT_EQ(prvCvxFilterVerdict(0, 0, 1, 0), 2u);
  EXPECT_EQ(prvSign24(0xFFFFFF), -1);
  EXPECT_EQ(prvCvxFilterVerdict(prvSign24(0xFFFFFF), prvSign24(0xFFFFFF), prvSign24(0xFFFFFF), 0), 0u);
  EXPECT_EQ(prvCvxFilterVerdict(0x7FFFFF, 0x7FFFFF, 0x7FFFFF, 0), 0u) << "2 x Pcand, no overflow";
}

}  // namespace
