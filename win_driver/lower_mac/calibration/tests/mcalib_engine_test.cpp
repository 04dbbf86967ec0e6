// The calibration engine and its host commands against the microcode model: a script of
// resumable steps in nested blocks, pushes and pops, waiting and non-waiting commands,
// the replies read within their length, and the stack's limit.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "win_driver/lower_mac/calibration/mcalib_internal.h"
#include "win_driver/hardware/mhiff_ordinals.h"
#include "win_driver/lower_mac/core/tests/mmac_fixture.h"

namespace {

using mmactest::Family;
using sim::ucode::CalibModel;
namespace ucmd = sim::ucode::cmd;

// Stands in for an operand a command leaves unset, so a step names the operands it uses and the
// rest carry the engine's own filler value.
constexpr ULONG64 kArg = kCalibEngineUnusedArg;
constexpr ULONG kTestOrdinal = 1007;  // a calibration parameter ordinal

// The resumable-statement convention of the test's steps: a statement runs when its
// position at the current depth equals the level's resume counter there; a block enters
// one depth deeper and, when all of it ran, counts as one statement of its own depth.
struct Statements {
  CalibEngineState* e;
  ULONG level;
  // Built at the top of a step on every entry. It clears the positions, which are recounted from
  // the first statement, but leaves resumeCounters and activeDepth alone, as those carry the
  // progress from one entry to the next.
  explicit Statements(CalibSlot* slot) : e(slot->engine), level(slot->engine->level) {
    e->nestingIndex = 0;
    std::memset(e->positionCounters, 0, sizeof(e->positionCounters));
  }
  // The position advances whether or not the statement runs, so later statements keep their
  // numbers. With the resume counter at 2, positions 0 and 1 are skipped and position 2 runs.
  bool Next() {
    const ULONG d = e->nestingIndex;
    if (e->positionCounters[d]++ != e->resumeCounters[level][d] || e->activeDepth[level] != d) return false;
    // The counter moves on before the command is even issued, so the next entry starts with the
    // statement after this one and this one is not repeated.
    e->resumeCounters[level][d]++;
    return true;
  }
  // Returns true on each entry while the block is the current statement, not just the first time,
  // because the statements inside have to be walked again to find the one to resume.
  bool Enter() {
    const ULONG d = e->nestingIndex;
    if (e->positionCounters[d]++ != e->resumeCounters[level][d]) return false;
    // Holds on the first entry alone: the inner counter then starts at 0. On a resumed entry
    // activeDepth is already deeper, and clearing the counter would run the block's first
    // statement again.
    if (e->activeDepth[level] == d) {
      e->activeDepth[level] = d + 1;
      e->resumeCounters[level][d + 1] = 0;
    }
    e->nestingIndex = d + 1;
    e->positionCounters[d + 1] = 0;
    return true;
  }
  // Must follow the last statement inside the block. A statement that runs returns from the step,
  // so this is reached when none was left to run. It moves the outer counter past the block, and
  // the next outer statement can run in the same entry.
  void Leave() {
    const ULONG d = e->nestingIndex--;
    e->activeDepth[level] = d - 1;
    e->resumeCounters[level][d - 1]++;
  }
};

// Overwrites every field of the engine's one command, so no operand or flag of the previous
// command leaks into this one. Nothing is sent here: the engine acts on the command once the step
// has returned kCalibStepContinue.
ULONG Command(CalibSlot* slot, ULONG opcode, ULONG64 a = kArg, ULONG64 b = kArg, ULONG64 c = kArg, ULONG64 d = kArg,
              ULONG flags = 0, CalibStepFn function = nullptr) {
  CalibEngineCommand& cmd = slot->engine->command;
  cmd.opcode = opcode;
  cmd.a = a;
  cmd.b = b;
  cmd.c = c;
  cmd.d = d;
  cmd.flags = flags;
  cmd.function = function;
  return kCalibStepContinue;
}
// Carries a pointer as a 64-bit operand. A read's target is filled on a later entry, when the
// reply is in, so it must point at something that outlives the step's own stack frame, such as
// Script or Others.
template <typename T>
ULONG64 P(T* p) {
  return reinterpret_cast<ULONG_PTR>(p);
}

// What the script saw; each statement counts its runs.
struct Script {
  std::vector<int> runs = std::vector<int>(16, 0);
  UCHAR mibRaw[8] = {};
  ULONG radio[2] = {};
  ULONG multi[2] = {};
  // Points into this same object, so a copied Script would still deliver its reads into the
  // original. The fixture keeps one in place and hands out its address.
  ULONG* targets[2] = {&multi[0], &multi[1]};
  ULONG pushes = 0;
};
Script* gScript;

// Level 1: writes its two argument registers, then reads them back into the script.
ULONG SubStep(CalibSlot* slot) {
  Statements st(slot);
  // The register list is filled by the first statement and read again by the second, one
  // suspension later, so it lives in the level's scratch area and not in a local. The two values
  // sit right behind the two addresses.
  auto* regs = reinterpret_cast<USHORT*>(slot->engine->levelScratch[st.level]);
  auto* values = regs + 2;
  if (st.Next()) {
    gScript->runs[10]++;
    // The arguments MainStep saved for the push, 0x1B0 and 0x1B1, arrive as the first two entries
    // of this level's argument list.
    regs[0] = static_cast<USHORT>(slot->engine->levelArgs[st.level][0]);
    regs[1] = static_cast<USHORT>(slot->engine->levelArgs[st.level][1]);
    values[0] = 0x1234;
    // Has its top bit set, so reading it back into a ULONG shows the sign extension: 0x8765
    // becomes 0xFFFF8765, while 0x1234 stays 0x1234.
    values[1] = 0x8765;
    return Command(slot, CE_WRITE_MULTIPLE_RADIO_OP, P(regs), P(values), 2);
  }
  if (st.Next()) {
    gScript->runs[11]++;
    return Command(slot, CE_READ_MULTIPLE_RADIO_OP, P(regs), P(gScript->targets), 2);
  }
  return kCalibStepFinished;
}

ULONG MainStep(CalibSlot* slot) {
  Statements st(slot);
  Script& s = *gScript;
  // The comma counts the run first and then returns the command's result, which keeps each
  // statement to one line. The index into runs is just a label and need not match the statement's
  // position.
  if (st.Next()) return s.runs[0]++, Command(slot, CE_CALIB_START_OR_END_OP, 1);
  // With kCalibCmdNoWait the script goes on to the read below in the same entry, so the write
  // takes no round of its own. The read of the same address then proves that the write arrived
  // first.
  if (st.Next()) return s.runs[1]++, Command(slot, CE_WRITE_MIB_OP, 0x10, 0xA1B2C3D4, kArg, 0, kCalibCmdNoWait);
  if (st.Next()) return s.runs[2]++, Command(slot, CE_READ_MIB_OP, 0x10, P(s.mibRaw), kArg, 0);
  // The block is position 3 of depth 0. Its two reads take two entries; on the third both are
  // skipped, Leave moves the outer counter from 3 to 4, and the push below runs at once.
  if (st.Enter()) {
    if (st.Next()) return s.runs[3]++, Command(slot, CE_READ_RADIO_OP, 0x1A0, P(&s.radio[0]));
    if (st.Next()) return s.runs[4]++, Command(slot, CE_READ_RADIO_OP, 0x1A1, P(&s.radio[1]));
    st.Leave();
  }
  if (st.Next()) {
    s.runs[5]++;
    // The list must close with kCalibScriptArgsEnd, which is not counted, so n is 2. The arguments
    // have to be set before they are saved, as the save gets no source of its own.
    const ULONG n = mcalibScriptSetArgs(slot, 0x1B0u, 0x1B1u, kCalibScriptArgsEnd);
    ULONG* saved = mcalibScriptSaveArgs(slot, 0, nullptr, 0, 1);
    return Command(slot, CE_RUN_FUNC_REF_OP, kArg, P(saved), n, kArg, 0, SubStep);
  }
  // Setting an ordinal needs no reply, so without kCalibCmdForceWait this statement would not
  // suspend the script. The flag adds one of the nine suspensions the test counts.
  if (st.Next()) return s.runs[6]++, Command(slot, CE_CALIB_ORDINAL_SET_OP, kTestOrdinal, 7, kArg, kArg, kCalibCmdForceWait);
  if (st.Next()) return s.runs[7]++, Command(slot, CE_WAIT_OP, 5);
  if (st.Next()) return s.runs[8]++, Command(slot, CE_CALIB_START_OR_END_OP, 0);
  return kCalibStepFinished;
}

// The other opcodes, one statement each.
struct Others {
  UCHAR eeprom[4] = {};
  // Starts at 7, which is neither 0 nor 1, so an answer that was never written cannot pass for a
  // real one. The same goes for band below.
  ULONG isCvx1x2 = 7;
  USHORT addresses[2] = {0x30, 0x31};
  // The second word has its top bit set and its lowest bit too, so a value cut to 16 bits or
  // changed on the way would show.
  ULONG values[2] = {0x11223344, 0x80000001};
  ULONG mib[2] = {};
  ULONG* targets[2] = {&mib[0], &mib[1]};
  ULONG band = 7;
};
Others* gOthers;

ULONG OtherOpsStep(CalibSlot* slot) {
  Statements st(slot);
  Others& o = *gOthers;
  if (st.Next()) return Command(slot, CE_READ_EEPROM_OP, kCalibEepromCalibArea, sizeof(o.eeprom), P(o.eeprom));
  if (st.Next()) return Command(slot, CE_IS_CVX1X2_OP, P(&o.isCvx1x2));
  if (st.Next()) return Command(slot, CE_FEM_OP, 0x00C0FFEE);
  if (st.Next()) return Command(slot, CE_SYS_ASSERT_OP);
  if (st.Next()) return Command(slot, CE_TUNE_OP, 1, 44, 1);
  if (st.Next()) return Command(slot, CE_WRITE_MULTIPLE_MIB_OP, P(o.addresses), P(o.values), 2, 2);
  if (st.Next()) return Command(slot, CE_READ_MULTIPLE_MIB_OP, P(o.addresses), P(o.targets), 2, 2);
  // Has to come after the tune above, which leaves its band, 1, in this ordinal.
  if (st.Next()) return Command(slot, CE_CALIB_ORDINAL_GET_OP, MIB_LAST_TUNED_BAND, P(&o.band));
  if (st.Next()) return Command(slot, CE_RF_KILL_OP, 1);
  // Repeats the statement above on purpose: the radio is already off by then, and the test expects
  // a single power-state event from the two.
  if (st.Next()) return Command(slot, CE_RF_KILL_OP, 1);
  if (st.Next()) return Command(slot, CE_WRITE_RADIO_OP, 0x1A5, 0x4242, kArg, kArg, kCalibCmdNoWait);
  return kCalibStepFinished;
}

// The RF-kill service's software power state, as the engine's radio off relies on it.
struct PowerStateCall {
  USHORT kind;
  ULONG length;
  ULONG value;
};
std::vector<PowerStateCall> gPowerState;
// Copies the value out of the request while the event is being handled. A request without a buffer
// is recorded as 0xFF, which keeps it apart from a real value of 0.
NDIS_STATUS RecordPowerState(MacService*, FlowContext*, MacEvent* event) {
  const auto* r = static_cast<const OidEventRequest*>(event->data);
  gPowerState.push_back({r->kind, r->bufferLength, r->buffer ? *static_cast<const ULONG*>(r->buffer) : 0xFFu});
  return NDIS_STATUS_SUCCESS;
}

// Pushes itself until the stack refuses.
ULONG PushingStep(CalibSlot* slot) {
  // The counters are kept per level, so each new level finds its own at 0 and pushes again. Tests
  // that never enter the engine also pass this step to Start, merely to fill the slot.
  Statements st(slot);
  if (st.Next()) {
    gScript->pushes++;
    return Command(slot, CE_RUN_FUNC_REF_OP, kArg, kArg, kArg, kArg, 0, PushingStep);
  }
  return kCalibStepFinished;
}

ULONG ReadMibStep(CalibSlot* slot) {
  Statements st(slot);
  if (st.Next()) return Command(slot, CE_READ_MIB_OP, 0x10, P(gScript->mibRaw), kArg, 0);
  return kCalibStepFinished;
}
ULONG ReadRadioStep(CalibSlot* slot) {
  Statements st(slot);
  if (st.Next()) return Command(slot, CE_READ_RADIO_OP, 0x1A0, P(&gScript->radio[0]));
  return kCalibStepFinished;
}

int gReplies = 0;

// Stands in for the pass: keeps the reply in the slot as the reply event would.
NDIS_STATUS KeepReply(PVOID context, const TxReply* reply, PVOID*) {
  // Clips the reply to the slot's copy and points slot->reply at that copy, which the engine reads
  // on its next entry. The failure bit is in byte 1, so a reply shorter than 2 bytes is not tested
  // for it and counts as not failed.
  auto* slot = static_cast<CalibSlot*>(context);
  const ULONG length = reply->length < kCalibReplyCopyBytes ? reply->length : kCalibReplyCopyBytes;
  std::memcpy(slot->replyCopy, reply->packet, length);
  slot->reply = slot->replyCopy;
  slot->replyLength = length;
  slot->replyFailed = length >= 2 && (slot->replyCopy[1] & kCalibReplyFailedBit) ? 1 : 0;
  gReplies++;
  return NDIS_STATUS_SUCCESS;
}

class CalibEngineTest : public mmactest::MmacTest {
 protected:
  void SetUp() override {
    MmacTest::SetUp();
    gScript = &script_;
    gReplies = 0;
  }
  // The lower MAC goes first: a reply still queued completes into the slot.
  void TearDown() override {
    Destroy();
    // There is no service when a test did not call Start, or when its loop has already torn down
    // the last one. Clearing the pointer keeps gtest's own final TearDown from destructing it
    // twice.
    if (service_) mcalibDestruct(&service_->head);
    service_ = nullptr;
    slot_.reset();
    MmacTest::TearDown();
  }

  // The lower MAC up on `family`, a service record over it and one engine slot.
  void Start(Family family, CalibStepFn main) {
    ASSERT_EQ(Build(family), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(BringUp(), STATUS_SUCCESS);
    ASSERT_EQ(mcalibAlloc(&service_, 60), NDIS_STATUS_SUCCESS);
    // This service record is made by hand beside the running lower MAC, so its links are filled in
    // here. It shares the lower MAC's tables, which is why an ordinal set by a script can be
    // checked through Ordinal().
    service_->head.fp = fp();
    service_->alon = context_.alon;
    service_->mib = mib();
    service_->ordTable = mib()->ordTable;
    service_->regIntTable = mib()->regIntTable;
    service_->varLenTable = mib()->varLenTable;
    mcalibGetFrameworkType(service_);
    ASSERT_EQ(emInitializeTimerForEvent(fp()->eventManager, MMAC_EV_CALIB_WAIT), NDIS_STATUS_SUCCESS);
    slot_ = std::make_unique<CalibSlot>();
    slot_->index = CALIB_SLOT_TX_IQ;
    slot_->service = service_;
    slot_->engine = service_->engine;
    slot_->completion = KeepReply;
    slot_->engineSlot = 1;
    slot_->run = mcalibRunEngineSlot;
    slot_->mainStep = slot_->currentStep = main;
    // Level 0 of the step stack has to hold the main step before the first entry, since the engine
    // takes the step to run from there.
    service_->engine->stepFunctions[0] = main;
  }

  ULONG Enter() {
    // Every entry gets a flow of its own, so whatever must survive a suspension has to be in the
    // slot or the engine state.
    FlowContext* flow = cfConstruct(fp());
    const ULONG r = slot_->run(slot_.get(), flow);
    cfDestruct(flow);
    return r;
  }
  // Re-enters the engine after each suspension, once 20 ms of replies had their time.
  ULONG RunScript(int* rounds = nullptr) {
    // The limit ends a script that keeps waiting, and 99 then fails the comparison instead of the
    // test hanging. A round is one entry, so a script that suspends nine times finishes in round
    // 10.
    for (int round = 1; round <= 64; round++) {
      const ULONG r = Enter();
      if (r != kCalibRunWaiting) {
        if (rounds) *rounds = round;
        return r;
      }
      Run(20000);
    }
    return 99;
  }
  CalibModel& model() { return nic().microcode.commands().Calib(); }

  Script script_;
  CalibService* service_ = nullptr;
  std::unique_ptr<CalibSlot> slot_;
};

TEST_F(CalibEngineTest, RunsAScriptOfNestedResumableStepsAgainstTheMicrocode) {
  Start(Family::CalvexA, MainStep);
  model().PresetRadioRegister(0x1A0, 0x8001);
  model().PresetRadioRegister(0x1A1, 0x7FFF);
  int rounds = 0;
  ASSERT_EQ(RunScript(&rounds), kCalibRunDone);
  // Suspended at the start, the MIB read, both radio reads, the sub-step's two commands,
  // the forced wait of a synchronous opcode, the timer wait and the end; the MIB write did
  // not wait.
  EXPECT_EQ(rounds, 10);
  // Ten entries walk MainStep from its top each time, yet each statement must have run exactly
  // once. Index 9 is left out because no statement uses it.
  for (int k : {0, 1, 2, 3, 4, 5, 6, 7, 8, 10, 11}) EXPECT_EQ(script_.runs[k], 1) << "statement " << k;

  EXPECT_EQ(model().StartsAndEnds(), (std::vector<bool>{true, false}));
  ASSERT_FALSE(model().MibAccesses().empty());
  EXPECT_TRUE(model().MibAccesses()[0].wide);
  EXPECT_EQ(model().MibWord(0, 0x10), 0xA1B2C3D4u);
  // The word 0xA1B2C3D4 as the reply carries it, lowest byte first; the read hands over the raw
  // bytes without converting them.
  const UCHAR raw[4] = {0xD4, 0xC3, 0xB2, 0xA1};
  EXPECT_EQ(std::memcmp(script_.mibRaw, raw, 4), 0);
  EXPECT_EQ(script_.radio[0], 0xFFFF8001u) << "sign-extended";
  EXPECT_EQ(script_.radio[1], 0x00007FFFu);
  EXPECT_EQ(model().RadioRegister(0x1B0), 0x1234);
  EXPECT_EQ(model().RadioRegister(0x1B1), 0x8765);
  EXPECT_EQ(script_.multi[0], 0x1234u);
  EXPECT_EQ(script_.multi[1], 0xFFFF8765u);
  EXPECT_EQ(Ordinal(kTestOrdinal), 7u);

  // The state is clear at the end.
  const CalibEngineState* e = service_->engine;
  EXPECT_EQ(e->level, kCalibEngineNoLevel);
  EXPECT_EQ(e->commandPending, 0);
  for (ULONG l = 0; l < kCalibEngineLevels; l++) {
    EXPECT_EQ(e->stepFunctions[l], nullptr);
    for (ULONG d = 0; d < kCalibEngineDepths; d++) EXPECT_EQ(e->resumeCounters[l][d], 0u);
  }
}

TEST_F(CalibEngineTest, EveryOtherOpcodeAgainstTheMicrocode) {
  Others others;
  gOthers = &others;
  gPowerState.clear();
  Start(Family::CalvexA, OtherOpsStep);
  Subscribe(MMAC_EV_SW_POWER_STATE, 1, RecordPowerState);
  ASSERT_EQ(RunScript(), kCalibRunDone);
  Run(20000);  // the last write did not wait
  EXPECT_EQ(others.eeprom[0], 4) << "the calibration area's version, through section 4";
  EXPECT_EQ(others.isCvx1x2, 1u);
  ASSERT_FALSE(model().RadioAccesses().empty());
  // The front-end command is the first radio access of the script, ahead of the unwaited register
  // write that ends it.
  EXPECT_EQ(model().RadioAccesses()[0].frontEnd, 0x00C0FFEEu);
  EXPECT_EQ(model().Asserts(), 1u);
  ASSERT_EQ(model().Tunes().size(), 1u);
  EXPECT_EQ(model().Tunes()[0].flags, 0x8);
  EXPECT_EQ(model().Tunes()[0].channel, 44);
  EXPECT_EQ(model().MibWord(2, 0x31), 0x80000001u);
  EXPECT_EQ(others.mib[0], 0x11223344u);
  EXPECT_EQ(others.mib[1], 0x80000001u);
  EXPECT_EQ(others.band, 1u);
  ASSERT_EQ(gPowerState.size(), 1u) << "A = 1 turns the radio off once per adapter";
  EXPECT_EQ(gPowerState[0].kind, kOidKindPrivateSet);
  EXPECT_EQ(gPowerState[0].length, 4u);
  EXPECT_EQ(gPowerState[0].value, 0u);
  EXPECT_EQ(service_->swRadioOff, 1);
  EXPECT_EQ(model().RadioRegister(0x1A5), 0x4242);
}

TEST_F(CalibEngineTest, APushPastTheTwentiethLevelFailsTheRun) {
  Start(Family::CalvexB, PushingStep);
  // A push does not wait for the microcode, so a single entry climbs through the levels until the
  // refusal. The failed run leaves the level at the last one reached, 19.
  EXPECT_EQ(Enter(), kCalibRunFailed);
  EXPECT_EQ(script_.pushes, kCalibEngineLevels) << "levels 0-19 each pushed once; the 21st was refused";
  EXPECT_EQ(service_->engine->level, kCalibEngineLevels - 1);
}

// A reply that fails, carries status 0, or is cut short fails the run; nothing is read
// past the reply.
TEST_F(CalibEngineTest, RepliesAreReadWithinTheirLength) {
  // A MIB reply's body is a 2-byte count, a 4-byte word and a status byte: 6 bytes stop just
  // before the status and 1 byte stops inside the count. A radio value takes 2 bytes, so there 4
  // bytes stop before the status.
  struct Case {
    const char* what;
    CalibStepFn step;
    uint8_t id;
    void (*control)(CalibModel&, uint8_t);
  } cases[] = {
      {"failed read", ReadMibStep, ucmd::kUcodeMibRead, [](CalibModel& m, uint8_t id) { m.FailNext(id, 1); }},
      {"status 0", ReadMibStep, ucmd::kUcodeMibRead, [](CalibModel& m, uint8_t id) { m.BadStatusNext(id, 1); }},
      {"no status", ReadMibStep, ucmd::kUcodeMibRead, [](CalibModel& m, uint8_t id) { m.CutNextReply(id, 6); }},
      {"no count", ReadMibStep, ucmd::kUcodeMibRead, [](CalibModel& m, uint8_t id) { m.CutNextReply(id, 1); }},
      {"radio no status", ReadRadioStep, ucmd::kRadioReg, [](CalibModel& m, uint8_t id) { m.CutNextReply(id, 4); }},
      {"radio failed", ReadRadioStep, ucmd::kRadioReg, [](CalibModel& m, uint8_t id) { m.FailNext(id, 1); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Start(Family::CalvexA, c.step);
    // Bytes past a short reply would read as a count of 1, a word and status 1.
    std::memset(slot_->replyCopy, 1, sizeof(slot_->replyCopy));
    // Set after Start, so that the commands of bring-up cannot use up a fault meant for the step's
    // read.
    c.control(model(), c.id);
    EXPECT_EQ(RunScript(), kCalibRunFailed);
    // Rebuilds the adapter for the next case and ends with SetUp, so gtest's closing TearDown
    // finds a fixture that is set up. The fixture object stays the same, and script_ keeps what
    // earlier cases wrote.
    TearDown();
    SetUp();
  }
}

// The host-side senders: lengths and entry types as the microcode decodes them.
TEST_F(CalibEngineTest, HostCommandsReachTheMicrocodeInTheirGenerationsForm) {
  struct Case {
    Family family;
    void (*send)(CalibSlot*, FlowContext*);
    void (*check)(CalibModel&);
  } cases[] = {
      {Family::CalvexA,
       [](CalibSlot* s, FlowContext* f) {
         const ULONG values[3] = {1, 0x10000, 0xFFFFFFFF};
         const USHORT addresses[3] = {0x20, 0x21, 0x22};
         mcalibWriteMibMultipleHc32(s, values, addresses, 3, 4, FALSE, f);  // 24 bytes
       },
       [](CalibModel& m) {
         ASSERT_EQ(m.MibAccesses().size(), 1u);
         EXPECT_TRUE(m.MibAccesses()[0].wide);
         EXPECT_EQ(m.MibWord(4, 0x22), 0xFFFFFFFFu);
       }},
      {Family::Tolvar,
       [](CalibSlot* s, FlowContext* f) {
         const USHORT addresses[3] = {0x1018, 0x1019, 0x106D};
         mcalibSendReadMultipleMibHc(s, addresses, 3, 0, f);  // 12 bytes
         mcalibWriteMibHc(s, 0x1081, 0xFF, 0, FALSE, f);
       },
       [](CalibModel& m) {
         ASSERT_EQ(m.MibAccesses().size(), 2u);
         EXPECT_EQ(m.MibAccesses()[0].addresses.size(), 3u);
         EXPECT_EQ(m.MibWord(0, 0x1081), 0xFFu);
       }},
      {Family::Brisel,
       [](CalibSlot* s, FlowContext* f) {
         mcalibWriteRadioReg(s, 0x21, 0x5A, FALSE, f);
         mcalibWriteMaskRadioReg(s, 0x22, 0x77, 0x0F, FALSE, f);
         mcalibSendTuneCmd(s, 0, 7, TRUE, f);
       },
       [](CalibModel& m) {
         ASSERT_EQ(m.RadioAccesses().size(), 2u);
         EXPECT_EQ(m.RadioAccesses()[0].entries[0].type, 0x0A);
         EXPECT_EQ(m.RadioAccesses()[1].entries[0].mask, 0);
         ASSERT_EQ(m.Tunes().size(), 1u);
         // Band 0 gives 0x9 where band 1 gives 0x8 in the CalvexB case, so the lowest bit follows
         // the band.
         EXPECT_EQ(m.Tunes()[0].flags, 0x9);
       }},
      {Family::CalvexB,
       [](CalibSlot* s, FlowContext* f) {
         mcalibWriteRadioReg16(s, 0x1A0, 0xBEEF, FALSE, f);
         mcalibWriteFeDirectCntrl(s, 0x00C0FFEE, FALSE, f);
         mcalibSendTuneCmd(s, 1, 44, TRUE, f);
       },
       [](CalibModel& m) {
         EXPECT_EQ(m.RadioRegister(0x1A0), 0xBEEF);
         ASSERT_EQ(m.RadioAccesses().size(), 2u);
         EXPECT_EQ(m.RadioAccesses()[1].frontEnd, 0x00C0FFEEu);
         ASSERT_EQ(m.Tunes().size(), 1u);
         EXPECT_EQ(m.Tunes()[0].flags, 0x8);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(sim::device::FamilyName(c.family));
    Start(c.family, PushingStep);
    FlowContext* flow = cfConstruct(fp());
    // The senders are called directly, without the engine, so nothing waits for the replies; the
    // simulated time run below lets the microcode take the commands before they are checked.
    c.send(slot_.get(), flow);
    cfDestruct(flow);
    Run(20000);
    c.check(model());
    TearDown();
    SetUp();
  }
}

TEST_F(CalibEngineTest, RadioCommandsRefuseAPhyTypeAboveThreeAndTuneKeepsTheBand) {
  Start(Family::Tolvar, PushingStep);
  FlowContext* flow = cfConstruct(fp());
  EXPECT_EQ(mcalibSendTuneCmd(slot_.get(), 1, 40, FALSE, flow), NDIS_STATUS_SUCCESS);
  // The band is stored as the command is sent, before any simulated time has passed, both in the
  // ordinal and in the service record.
  EXPECT_EQ(Ordinal(MIB_LAST_TUNED_BAND), 1u);
  EXPECT_EQ(service_->lastTuneBand, 1u);
  mibOrdTblSet(mib()->ordTable, MIB_PHY_TYPE, 4);
  EXPECT_EQ(mcalibWriteRadioReg(slot_.get(), 0x21, 1, FALSE, flow), NDIS_STATUS_FAILURE);
  cfDestruct(flow);
  mibOrdTblSet(mib()->ordTable, kTestOrdinal, 0);
  EXPECT_EQ(mcalibSetOrdinalDefault(mib()->ordTable, kTestOrdinal, 5), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Ordinal(kTestOrdinal), 0u) << "a value other than -1 stays";
  mibOrdTblSet(mib()->ordTable, kTestOrdinal, 0xFFFFFFFF);
  mcalibSetOrdinalDefault(mib()->ordTable, kTestOrdinal, 5);
  EXPECT_EQ(Ordinal(kTestOrdinal), 5u);
}

// At the radio grant of start-up the microcode takes the analog override from EEPROM 974
// on every generation and, on PHY type 2, the crystal values of the calibration area.
TEST_F(CalibEngineTest, StartUpSendsTheEepromsOverrideAndCrystalValues) {
  for (Family family : {Family::Brisel, Family::Tolvar, Family::CalvexA, Family::CalvexB, Family::CalvexC}) {
    SCOPED_TRACE(sim::device::FamilyName(family));
    ASSERT_EQ(Build(family), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(BringUp(), STATUS_SUCCESS);
    ASSERT_EQ(model().Overrides().size(), 1u);
    EXPECT_EQ(model().Overrides()[0].entries, (std::vector<uint16_t>{0x2105, 0x4C1A}));
    // These two generations are the ones expected to send the crystal values; the others must send
    // none, while the override is expected once from all five.
    const bool phy2 = family == Family::CalvexA || family == Family::CalvexB;
    ASSERT_EQ(model().Crystals().size(), phy2 ? 1u : 0u);
    if (phy2) {
      EXPECT_EQ(model().Crystals()[0].first, 0x3C);
      EXPECT_EQ(model().Crystals()[0].second, 0x41);
    }
    TearDown();
    SetUp();
  }
}

ULONG Finished(CalibSlot*) { return kCalibStepFinished; }

// A read's reply carrying more words than the command asked for is refused: the caller's
// buffer holds only those it asked for.
TEST(CalibEngineReply, AReplyWithMoreWordsThanAskedFailsAndWritesNothing) {
  CalibService service = {};
  service.flags = CALIB_FLAG_WIDE_WORDS;
  CalibEngineState engine = {};
  auto slot = std::make_unique<CalibSlot>();
  slot->service = &service;
  slot->engine = &engine;
  // Four header bytes, a count of 3 with its low byte first, twelve bytes of words and status 1.
  // The reply is whole and successful, so the count is the one reason to refuse it.
  const UCHAR reply[] = {0x23, 0, 0, 0, 3, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 1};
  std::memcpy(slot->replyCopy, reply, sizeof(reply));
  slot->reply = slot->replyCopy;
  slot->replyLength = sizeof(reply);
  // Large enough for all three words, so a wrong copy shows up as nonzero bytes here instead of
  // overrunning the array.
  UCHAR buffer[12] = {};
  engine.stepFunctions[0] = Finished;
  // Makes the engine take the slot's reply as the answer to the command below before it runs a
  // step. The step then finishes at once and sends nothing, so the run needs no flow.
  engine.commandPending = 1;
  engine.command.opcode = CE_READ_MIB_OP;
  engine.command.b = reinterpret_cast<ULONG_PTR>(buffer);
  EXPECT_EQ(mmacCErunEngine(slot.get(), nullptr), kCalibRunFailed);
  for (UCHAR b : buffer) EXPECT_EQ(b, 0);

  // One word, as asked: read.
  const UCHAR one[] = {0x23, 0, 0, 0, 1, 0, 1, 2, 3, 4, 1};
  std::memcpy(slot->replyCopy, one, sizeof(one));
  slot->replyLength = sizeof(one);
  // Clears what the failed run left behind; the pending command and the step have to be set again
  // after it.
  engine = {};
  engine.stepFunctions[0] = Finished;
  engine.commandPending = 1;
  engine.command.opcode = CE_READ_MIB_OP;
  engine.command.b = reinterpret_cast<ULONG_PTR>(buffer);
  EXPECT_EQ(mmacCErunEngine(slot.get(), nullptr), kCalibRunDone);
  EXPECT_EQ(buffer[3], 4);
  EXPECT_EQ(buffer[4], 0);
}

// The result readers write no more items than the caller's buffer holds, whatever count
// the device's reply carries.
TEST(CalibEngineReply, ResultReadersRefuseACountAboveTheBuffer) {
  CalibService service = {};
  service.flags = CALIB_FLAG_WIDE_WORDS;
  auto slot = std::make_unique<CalibSlot>();
  slot->service = &service;
  struct Case {
    bool mib;
    std::vector<UCHAR> reply;
    ULONG outCount;
    NDIS_STATUS status;
    size_t written;
  };
  const Case kCases[] = {
      {true, {0x23, 0, 0, 0, 2, 0, 1, 2, 3, 4, 5, 6, 7, 8, 1}, 1, NDIS_STATUS_FAILURE, 0},
      {true, {0x23, 0, 0, 0, 2, 0, 1, 2, 3, 4, 5, 6, 7, 8, 1}, 2, NDIS_STATUS_SUCCESS, 8},
      {false, {0x24, 0, 0, 0, 1, 3, 1, 2, 3, 4, 5, 6, 1}, 2, NDIS_STATUS_FAILURE, 0},
      {false, {0x24, 0, 0, 0, 1, 3, 1, 2, 3, 4, 5, 6, 1}, 3, NDIS_STATUS_SUCCESS, 6},
  };
  for (const Case& c : kCases) {
    std::memcpy(slot->replyCopy, c.reply.data(), c.reply.size());
    slot->reply = slot->replyCopy;
    slot->replyLength = static_cast<ULONG>(c.reply.size());
    std::vector<UCHAR> buffer(16, 0xEE);
    const NDIS_STATUS status = c.mib ? mcalibReadMibHcRes(slot.get(), buffer.data(), c.outCount)
                                     : mcalibReadRadioHcRes(slot.get(), buffer.data(), c.outCount);
    EXPECT_EQ(status, c.status) << c.mib << " " << c.outCount;
    // Checks from the first byte that should be untouched: two 4-byte words leave 8 onwards, three
    // 2-byte values leave 6 onwards, and a refusal leaves the whole buffer, so a partial copy
    // fails too.
    for (size_t i = c.written; i < buffer.size(); i++) EXPECT_EQ(buffer[i], 0xEE) << i;
    if (c.written) EXPECT_EQ(buffer[0], 1);
  }
}

TEST_F(CalibEngineTest, ArgumentListsAndSavedLists) {
  Start(Family::CalvexA, PushingStep);
  EXPECT_EQ(mcalibScriptSetArgs(slot_.get(), 1u, 2u, 3u, kCalibScriptArgsEnd), 3u);
  EXPECT_EQ(service_->engine->currentArgs[3], kCalibScriptArgsEnd);
  const ULONG source[2] = {9, 8};
  // The size is in bytes: 8 copies the two words, and the rest of the saved list reads as zero.
  ULONG* saved = mcalibScriptSaveArgs(slot_.get(), 2, source, sizeof(source), 0);
  ASSERT_EQ(saved, service_->engine->savedArgs[2]);
  EXPECT_EQ(saved[0], 9u);
  EXPECT_EQ(saved[2], 0u);
  // This pointer value is a marker and not an address: it comes back unchanged, nothing is read
  // through it, and list 2 keeps its contents.
  EXPECT_EQ(mcalibScriptSaveArgs(slot_.get(), 2, reinterpret_cast<void*>(static_cast<ULONG_PTR>(0xFFFFFFFF)), 4, 0),
            reinterpret_cast<ULONG*>(static_cast<ULONG_PTR>(0xFFFFFFFF)));
  EXPECT_EQ(saved[0], 9u) << "untouched";
  EXPECT_EQ(mcalibScriptSaveArgs(slot_.get(), 6, source, 4, 0), nullptr);
}

}  // namespace
