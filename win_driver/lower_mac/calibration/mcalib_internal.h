// Internals of the calibration service shared by the directory's files: the service and
// slot records, the engine's state and opcode table, the host-command helpers and the
// scheduler's entry points.
#pragma once

#include "platform/kernel/kernel.h"
#include "win_driver/framework/flow.h"
#include "win_driver/framework/mib.h"
#include "win_driver/hardware/alon.h"
#include "win_driver/hardware/mhiff_generic.h"
#include "win_driver/hardware/txq_queue.h"
#include "win_driver/lower_mac/calibration/mcalib.h"
#include "win_driver/lower_mac/core/mmac.h"

// ---- Constants --------------------------------------------------------------------------
constexpr ULONG kCalibSlotCount = 14;
constexpr ULONG kCalibNoSlot = 14;  // current slot and first slot when there is none

// Framework types (there is no type 2).
constexpr ULONG CALIB_FW_BRISEL = 0;
constexpr ULONG CALIB_FW_TOLVAR = 1;
constexpr ULONG CALIB_FW_CALVEX = 3;
constexpr ULONG CALIB_FW_OSTREL = 4;
constexpr ULONG CALIB_FW_UNSUPPORTED = 5;

// Slot numbers; 10 and 11 hold no calibration.
constexpr ULONG CALIB_SLOT_FILTER = 0;
constexpr ULONG CALIB_SLOT_TX_POWER = 1;
constexpr ULONG CALIB_SLOT_DC = 2;
constexpr ULONG CALIB_SLOT_LO_LEAKAGE = 3;
constexpr ULONG CALIB_SLOT_TX_IQ = 4;
constexpr ULONG CALIB_SLOT_RX_IQ = 5;
constexpr ULONG CALIB_SLOT_VOLTAGE = 6;
constexpr ULONG CALIB_SLOT_TEMPERATURE = 7;
constexpr ULONG CALIB_SLOT_CROSSTALK = 8;
constexpr ULONG CALIB_SLOT_CHAIN_NOISE = 9;
constexpr ULONG CALIB_SLOT_TX_ATTEN = 12;
constexpr ULONG CALIB_SLOT_SENSITIVITY = 13;

// Process states.
constexpr ULONG CALIB_STATE_INIT = 0;
constexpr ULONG CALIB_STATE_RUNNING = 1;
constexpr ULONG CALIB_STATE_WAITING = 2;
constexpr ULONG CALIB_STATE_IDLE = 3;
constexpr ULONG CALIB_STATE_RESET = 4;
constexpr ULONG CALIB_STATE_RADIO_OFF = 5;
constexpr ULONG CALIB_STATE_SUSPENDED = 6;
constexpr ULONG CALIB_STATE_ERROR = 7;
constexpr ULONG CALIB_STATE_WOW = 8;

// Service flags.
constexpr ULONG CALIB_FLAG_FULL_PASS = 0x1;
constexpr ULONG CALIB_FLAG_OID_ACTIVATED = 0x2;
constexpr ULONG CALIB_FLAG_RESET_DONE = 0x4;
constexpr ULONG CALIB_FLAG_DIAG_RESET = 0x8;
constexpr ULONG CALIB_FLAG_TOLVAR_RADIO = 0x10;
constexpr ULONG CALIB_FLAG_CALVEX_MAC = 0x20;
constexpr ULONG CALIB_FLAG_WIDE_WORDS = 0x40;

// Run results of a slot's calibration.
constexpr ULONG kCalibRunDone = 0;
constexpr ULONG kCalibRunWaiting = 1;
constexpr ULONG kCalibRunFailed = 2;

// Registry integers of the lower MAC read here (indices into the integer table).
constexpr ULONG kRegCalibrationActive = 25;     // "CalibrationActive": bit n registers slot n
constexpr ULONG kRegCalibrationWdEnabled = 26;  // "CalibrationWdEnabled"
constexpr ULONG kRegHostIntTimeoutCalib = 164;  // "HostIntTimeoutCalib"

// Lower MIB ordinals of the calibrations.
constexpr ULONG MIB_LAST_TUNED_BAND = 1015;
constexpr ULONG MIB_CALIB_RX_HOLD = 1479;  // chosen here; 1 while the receiver calibrations hold
constexpr ULONG kCalibResetOrdinal = 52;   // read at reset start
constexpr ULONG kCalibResetRequestVarLen = 5;  // variable-length ordinal of the reset request

// Host commands of the calibrations (the microcode's ids).
constexpr UCHAR HOST_CMD_SYS_ASSERT = 7;
constexpr UCHAR HOST_CMD_UCODE_MIB_WRITE = 34;
constexpr UCHAR HOST_CMD_UCODE_MIB_READ = 35;
constexpr UCHAR HOST_CMD_RADIO_REG = 36;
constexpr UCHAR HOST_CMD_OVERRIDE_ANALOG_MIB = 79;
constexpr UCHAR HOST_CMD_CALIB_START_OR_END = 101;
constexpr UCHAR HOST_CMD_TUNE = 154;
constexpr UCHAR HOST_CMD_CALIBRATION = 176;

// EEPROM addresses read by the service.
constexpr ULONG kCalibEepromAnalogOverride = 974;  // 50 bytes: count n, then n 16-bit words
constexpr ULONG kCalibEepromAnalogOverrideLength = 50;
constexpr ULONG kCalibAnalogOverrideMaxEntries = 24;
constexpr ULONG kCalibEepromCalibArea = 0x140000;  // indirect: the calibration area
constexpr ULONG kCalibAreaLength = 1372;
constexpr ULONG kCalibAreaNewLength = 938;  // layout version 4 and later

// Bit 17 of MIB_NIC_ERROR_STATUS: the calibration watchdog gave up.
constexpr ULONG kCalibNicErrorBit = 0x20000;

constexpr ULONG kCalibWatchdogMs = 500;
constexpr ULONG kCalibWatchdogRetries = 5;
// Rounds one trigger's pass makes over slots that stay requested before it leaves them
// for the next trigger.
constexpr ULONG kCalibMaxPassRounds = 8;

// Bit 6 of a reply packet's second byte: the microcode failed the command.
constexpr UCHAR kCalibReplyFailedBit = 0x40;

// The Ostrel filter's two EEPROM copies (1,372 and 938 bytes) and its two result words are
// the largest use.
constexpr ULONG kCalibSlotPrivateBytes = 2316;
constexpr ULONG kCalibReplyCopyBytes = 512;

struct CalibService;
struct CalibSlot;
struct CalibEngineState;
struct CalibEngineCommand;

// run(slot, flow) -> kCalibRunDone, kCalibRunWaiting, kCalibRunFailed.
using CalibRunFn = ULONG (*)(CalibSlot* slot, FlowContext* flow);
using CalibInitFn = NDIS_STATUS (*)(CalibSlot* slot);
// step(slot) -> 1 finished, 4 failed, any other value (3 by convention) continue.
using CalibStepFn = ULONG (*)(CalibSlot* slot);

// ---- Transmit-power operations ------------------------------------------------------------
// The fifteen operations of a chip generation, in this order; any entry may be null.
// Buffers come with their lengths in bytes.
struct TxPowerOps {
  NDIS_STATUS (*setChannels)(CalibSlot* txSlot, FlowContext* flow, MacEvent* event);  // flow, event null at reset
  void (*invalidate)(CalibSlot* txSlot);
  NDIS_STATUS (*setUcodeTable)(CalibService* service, PVOID rxon, ULONG rxonLength, FlowContext* flow);
  NDIS_STATUS (*rxOnSent)(CalibSlot* txSlot, PVOID rxon, ULONG rxonLength, FlowContext* flow);
  void (*free)(CalibSlot* txSlot);
  NDIS_STATUS (*onChannelPowerChange)(CalibSlot* txSlot, FlowContext* flow, PVOID data, ULONG length);
  void (*onChannelSwitch)(CalibSlot* txSlot, const UCHAR* payload, ULONG payloadLength, MacEvent* event,
                          CalibService* service);
  NDIS_STATUS (*checkResponse)(CalibSlot* txSlot, PVOID data, ULONG length, FlowContext* flow);
  NDIS_STATUS (*handleSvOidControl)(CalibSlot* txSlot, MacEvent* event, FlowContext* flow);
  NDIS_STATUS (*activateSvOid)(CalibSlot* txSlot, MacEvent* event, FlowContext* flow);
  NDIS_STATUS (*checkTxFrame)(CalibSlot* txSlot, PVOID data, ULONG length);
  void (*wowConfig)(CalibService* service, FlowContext* flow, MacEvent* event, CalibSlot* txSlot);
  ULONG (*periodical)(CalibSlot* txSlot, FlowContext* flow);  // also slot 1's run function
  NDIS_STATUS (*getPower)(CalibSlot* txSlot, UCHAR* request28);
  NDIS_STATUS (*calcRxGains)(CalibSlot* txSlot, FlowContext* flow);
};

// ---- Engine -------------------------------------------------------------------------------
constexpr ULONG kCalibEngineLevels = 20;
constexpr ULONG kCalibEngineDepths = 10;
constexpr ULONG kCalibEngineLevelArgs = 30;
constexpr ULONG kCalibEngineScratch = 160;
constexpr ULONG kCalibEngineArgList = 60;
constexpr ULONG kCalibEngineSavedLists = 6;
constexpr ULONG kCalibEnginePayloadBytes = 1400;
constexpr ULONG kCalibEngineOpcodeCount = 21;
constexpr ULONG kCalibEngineNoLevel = 0xFFFFFFFF;  // the script has ended
constexpr ULONG kCalibScriptArgsEnd = 0xDEADBEEF;
constexpr ULONG64 kCalibEngineUnusedArg = 0xFFFFFFFF;

// Step results.
constexpr ULONG kCalibStepFinished = 1;
constexpr ULONG kCalibStepContinue = 3;
constexpr ULONG kCalibStepFailed = 4;

// Command flags.
constexpr ULONG kCalibCmdNoWait = 0x2;
constexpr ULONG kCalibCmdForceWait = 0x4;
constexpr ULONG kCalibCmdRawResults = 0x20;

// Opcodes.
constexpr ULONG CE_UNUSED_FUNC_OP = 0;
constexpr ULONG CE_RUN_FUNC_REF_OP = 1;
constexpr ULONG CE_SEND_HC_OP = 2;
constexpr ULONG CE_READ_MIB_OP = 3;
constexpr ULONG CE_READ_MULTIPLE_MIB_OP = 4;
constexpr ULONG CE_WRITE_MIB_OP = 5;
constexpr ULONG CE_WRITE_MULTIPLE_MIB_OP = 6;
constexpr ULONG CE_READ_RADIO_OP = 7;
constexpr ULONG CE_READ_MULTIPLE_RADIO_OP = 8;
constexpr ULONG CE_WRITE_RADIO_OP = 9;
constexpr ULONG CE_WRITE_MULTIPLE_RADIO_OP = 10;
constexpr ULONG CE_TUNE_OP = 11;
constexpr ULONG CE_WAIT_OP = 12;
constexpr ULONG CE_FEM_OP = 13;
constexpr ULONG CE_SYS_ASSERT_OP = 14;
constexpr ULONG CE_RF_KILL_OP = 15;
constexpr ULONG CE_READ_EEPROM_OP = 16;
constexpr ULONG CE_IS_CVX1X2_OP = 17;
constexpr ULONG CE_CALIB_START_OR_END_OP = 18;
constexpr ULONG CE_CALIB_ORDINAL_SET_OP = 19;
constexpr ULONG CE_CALIB_ORDINAL_GET_OP = 20;

// The command a step leaves (cleared by the engine before each call of a step). Unused
// arguments are -1 (0xFFFFFFFF) by convention.
struct CalibEngineCommand {
  ULONG opcode;  // 0 = no command
  ULONG64 a;
  ULONG64 b;
  ULONG64 c;
  ULONG64 d;
  CalibStepFn function;  // ce_runFuncRef
  ULONG flags;           // kCalibCmd*
};

using CalibEngineExecFn = NDIS_STATUS (*)(CalibSlot* slot, FlowContext* flow, CalibEngineCommand* command);
using CalibEngineReplyFn = NDIS_STATUS (*)(CalibSlot* slot, FlowContext* flow, CalibEngineCommand* command);

struct CalibEngineOpcodeEntry {
  ULONG64 opcode;
  CalibEngineExecFn execute;
  ULONG64 synchronous;
  CalibEngineReplyFn reply;  // null: nothing to read back
  char name[104];
};
extern const CalibEngineOpcodeEntry kCalibEngineOpcodes[kCalibEngineOpcodeCount];

// One per service, shared by the engine slots; only the current slot uses it. Cleared
// whole when an engine slot becomes current and when its script ends.
struct CalibEngineState {
  ULONG nestingIndex;
  ULONG positionCounters[kCalibEngineDepths];
  ULONG level;  // 0-19; kCalibEngineNoLevel once the script has ended
  CalibStepFn stepFunctions[kCalibEngineLevels];
  ULONG resumeCounters[kCalibEngineLevels][kCalibEngineDepths];
  ULONG levelArgs[kCalibEngineLevels][kCalibEngineLevelArgs];
  UCHAR levelScratch[kCalibEngineLevels][kCalibEngineScratch];
  ULONG activeDepth[kCalibEngineLevels];
  UCHAR blockFlags[kCalibEngineLevels][kCalibEngineDepths];
  ULONG currentArgs[kCalibEngineArgList];
  ULONG savedArgs[kCalibEngineSavedLists][kCalibEngineArgList];
  UCHAR commandPending;
  CalibEngineCommand command;
  UCHAR payload[kCalibEnginePayloadBytes];
  HostCommand hostCommand;
};

// ---- Service and slots ----------------------------------------------------------------------
struct CalibSlot {
  ULONG index;  // 0-13; first, so that the timer events' data starts with it
  // The last reply of a command of this slot (set by mcalibEvHostCmdCb, read by the result
  // readers); in slot 1, the transmit-power generation data.
  PVOID reply;
  ULONG replyLength;  // bytes at reply, from the 4-byte reply header on
  // The slot's copy of its last reply (reply points here): the hardware layer's packet
  // is gone once the completion returns. A longer reply is cut, and reads short.
  UCHAR replyCopy[kCalibReplyCopyBytes];
  ULONG step;         // host-side calibrations: advanced by each reply and each wait expiry
  CalibService* service;
  UCHAR periodic;
  UCHAR replyFailed;  // bit 6 of the last reply's second byte
  ULONG period;       // ms
  ULONG event;        // event of the slot's timer
  ULONG resumeSteps[4];  // by resume kind 0-3
  CalibRunFn run;
  TxCompletionCallback completion;  // mcalibHcCbCreateFlow
  UCHAR privateArea[kCalibSlotPrivateBytes];
  UCHAR engineSlot;  // run is mcalibRunEngineSlot
  CalibEngineState* engine;
  CalibStepFn currentStep;  // loaded as engine level 0 when the slot becomes current
  CalibStepFn mainStep;
  CalibStepFn resumeStepFns[4];  // kind 0, kind 1, kind 3, kind 2, in that order
  // Slot 1: the generation's transmit-power record, kept apart from `reply`, which every
  // reply of the slot's commands overwrites.
  PVOID txPowerData;
};

struct CalibService {
  MacService head;
  ULONG slotCount;  // always 14
  UCHAR* registered;
  UCHAR* requested;
  UCHAR* setupCopy;
  CalibSlot** slots;
  CalibEngineState* engine;
  ULONG currentSlot;
  ULONG firstSlot;
  ULONG watchdogRetries;
  ULONG processState;
  ULONG flags;
  Alon* alon;
  Mib* mib;
  MibOrdinalTable* ordTable;
  MibRegIntTable* regIntTable;
  MibChannelTable* chTable;
  MibVarLenOrdinalTable* varLenTable;
  ULONG lastTuneBand;
  UCHAR setupPending;
  UCHAR eepromSeen;
  UCHAR calibDataSeen;
  // What is used of the EEPROM's calibration area: its layout version and the two crystal
  // values, read once after each EEPROM ready (prvMcalibCalibArea).
  UCHAR calibAreaRead;
  UCHAR calibLayoutVersion;
  UCHAR xtalValues[2];
  TxPowerOps txPowerOps;
  // The handler of MMAC_EV_WOW_CALIBRATE: mcalibEvWowCalibrate, or mcalibEvWowConfig for
  // the one event after a diagnostic reset of mode 6.
  EventHandler wowCalibrateHandler;
  UCHAR swRadioOff;  // the engine's software radio off was done on this adapter
};

// Data of MMAC_EV_CALIB_HOST_CMD_CB (16 bytes in the kernel's layout).
struct CalibReplyEventData {
  ULONG slotIndex;
  ULONG reserved;
  const UCHAR* reply;
  ULONG replyLength;
};

// ---- Service (mcalib_service.cpp) --------------------------------------------------------
// Unless said otherwise these run in lower-MAC flows at up to dispatch level; the service
// takes no lock of its own, and none may be held by the caller across a call that sends.

// Allocates the zeroed service, its three flag arrays, slot table and engine state (7 tries
// each, the driver's pool tag) into *out. PASSIVE_LEVEL (service construction). 0, or
// 0xC0000001 with what was allocated left in *out for mcalibDestruct.
NDIS_STATUS mcalibAlloc(CalibService** out, ULONG serviceId);
// The service head's free callback: the transmit-power `free`, then every record and
// array and the service itself. PASSIVE_LEVEL (lower-MAC destruction). Returns 0.
NDIS_STATUS mcalibDestruct(MacService* service);
// The framework type of the chip (CALIB_FW_*; CALIB_FW_UNSUPPORTED when the MAC or PHY type
// cannot be read or is 4); sets the Calvex-MAC, wide-words and Tolvar-radio flags.
ULONG mcalibGetFrameworkType(CalibService* service);
// Copies the generation's TxPowerOps and creates a record for every slot of `mask` (bit n:
// slot n), filled by slot and framework type; makes the first registered slot current.
// MMAC_EV_INIT. 0; 0xC0000001 for an unsupported framework or a failed allocation.
NDIS_STATUS mcalibRegisterCalibrations(CalibService* service, ULONG mask);
// Makes `slot` current; for an engine slot the engine is cleared and the slot's current
// step function loaded as level 0; above 13 only level 0 is cleared.
void SetCalibEngineCalibFunc(CalibService* service, ULONG slot);
// Creates the timer of every registered periodic slot's event. MMAC_EV_INIT. 0; the
// timer's status, or 0xC0000001 for a registered slot without record.
NDIS_STATUS mcalibInitializePeriodicEvents(FlowProcessor* fp, CalibService* service);
// The one-shot commands of the radio grant, sent without completion in `flow`: the analog
// override from EEPROM 974 (nothing for count 0; more than 24 entries or an EEPROM failure:
// 0xC0000001) and the crystal calibration from the cached calibration area (nothing while
// the NIC is busy; the EEPROM status ORed with the send status).
NDIS_STATUS mcalibOverrideAnalogMib(CalibService* service, FlowContext* flow);
NDIS_STATUS mcalibXtalCalib(CalibService* service, FlowContext* flow);
// Writes the CCA threshold MIB words of Brisel and Tolvar through `txSlot`, no wait; other
// framework types write nothing. The ORed write statuses.
NDIS_STATUS mcalibInitCcaThreshold(CalibService* service, CalibSlot* txSlot, FlowContext* flow);
// Reads the EEPROM's calibration area into a buffer of `flow` once after each EEPROM ready
// and keeps its layout version and crystal values in the service. 0 (also when kept from an
// earlier read); 0xC0000001 without service, flow or memory; the EEPROM read's failure.
NDIS_STATUS prvMcalibCalibArea(CalibService* service, FlowContext* flow);
// The transmit-power slot's record, or none when slot 1 has no record.
CalibSlot* prvMcalibTxSlot(CalibService* service);
// A registry integer of the lower MAC, or `fallback` when it cannot be read.
ULONG prvMcalibRegInt(CalibService* service, ULONG index, ULONG fallback);
// A lower MIB ordinal, or 0 when it cannot be read.
ULONG prvMcalibOrdinal(CalibService* service, ULONG ordinal);

// ---- Pass and scheduling (mcalib_pass.cpp) -----------------------------------------------
// All run in lower-MAC flows at up to dispatch level with no lock held; what they post runs
// later in the same flow.

// Runs or continues a pass from the current slot (a waiting slot ends the call, to be
// re-entered by its reply, wait expiry or the engine). 0; 0xC0000001 while suspended or
// in reset, for a requested slot without record or a run that failed (the slot stays
// requested and current).
NDIS_STATUS mcalibProcess(CalibService* service, FlowContext* flow);
// Start the pass of the radio grant: from states 0 and 2 (first pass, or calibration
// skipped), from reset (by the reset request's kind and mode) and from 3 and 6 (resume).
// A failed pass is logged; 0, or the failure of what they post or subscribe, or of the
// pass a reset runs; 0xC0000001 without a flow.
NDIS_STATUS mcalibSetup(CalibService* service, FlowContext* flow);
NDIS_STATUS mcalibResetComplete(CalibService* service, FlowContext* flow);
NDIS_STATUS mcalibResume(CalibService* service, FlowContext* flow);
// Re-requests every registered slot with its resume step and resume step function of
// `kind` (0-3); slots already requested restart from their beginning. 0; 0xC0000001 for a
// registered slot without record.
NDIS_STATUS mcalibSetResumeSteps(CalibService* service, ULONG kind);
// Arms MMAC_EV_CALIB_WATCHDOG for 500 ms (ms is not used) carrying the slot; retry 0 first
// sets the retries to 5. 0xC0000001 when the flow processor allows no timers.
NDIS_STATUS mcalibSetCmdWatchDog(CalibSlot* slot, FlowContext* flow, ULONG ms, ULONG retry);
// Arms MMAC_EV_CALIB_WAIT for ms (0 becomes 1) carrying the slot.
NDIS_STATUS mcalibSetCalibWait(CalibSlot* slot, FlowContext* flow, ULONG ms);
// The default completion of a slot's commands (context: the slot), called by the hardware
// layer at up to dispatch level with no queue lock held: starts a lower-MAC flow with
// MMAC_EV_CALIB_HOST_CMD_CB carrying the slot index and the reply (pointer and length),
// which stays valid while that flow runs and is the caller's again when this returns. The
// flow start's status (logged), 0xC0000001 for a missing slot or reply.
NDIS_STATUS mcalibHcCbCreateFlow(PVOID context, const TxReply* reply, PVOID* pair);
// Subscribes mcalibEvPeriodicFunc to the event of every registered periodic slot; posts
// (mask byte non-zero) or, for Control, cancels (mask byte 0) the delayed periodic event of
// every registered periodic slot. `mask` holds 14 bytes, the caller's. 0 or the first
// failure.
NDIS_STATUS mcalibRegisterDelayedEvents(CalibService* service, FlowContext* flow);
NDIS_STATUS mcalibPostDelayedEvents(CalibService* service, FlowContext* flow, const UCHAR* mask);
NDIS_STATUS mcalibControlDelayedEvents(CalibService* service, FlowContext* flow, const UCHAR* mask);

// Event handlers (service, flow, event), as the service subscribes them; the event's data
// is the poster's and is read within its length. Each returns its status: 0xE0020001 or
// 0xC0000001 for missing arguments and for the states that refuse the event.
NDIS_STATUS mcalibEvNicCalibration(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS mcalibEvNicCalibrationRFActive(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS mcalibEvNicCalibrationRFRelease(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS mcalibEvSetup(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS mcalibEvResetComplete(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS mcalibEvHostCmdCb(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS mcalibEvRadioOn(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS mcalibActivateOid(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS mcalibEvResetInit(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS mcalibEvSuspend(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS mcalibEvResume(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS mcalibEvRadioOff(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS mcalibEvWatchdog(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS mcalibEvWowCalibrate(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS mcalibEvWowConfig(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS mcalibEvWait(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS mcalibEvPeriodicFunc(MacService* service, FlowContext* flow, MacEvent* event);
// The watchdog gave up on `slot`'s command: state CALIB_STATE_ERROR, the full pass ended,
// the slot's commands forgotten by the hardware layer (no late reply reaches the slot),
// bit 17 of MIB_NIC_ERROR_STATUS raised while set-up is pending, and the radio released
// (MMAC_EV_CALIB_RF_RELEASE, which reports calibration complete). The post status;
// 0xC0000001 without slot or service.
NDIS_STATUS mcalibHandleCmdWatchDogError(CalibSlot* slot, FlowContext* flow);

// ---- Host-command helpers (mcalib_cmd.cpp) -----------------------------------------------
// All take the calling slot first and, where they send, the current flow last. The senders
// return 0 once the command was handed over (send failures are logged), 0xC0000001 for a
// missing slot or service, a failed flow allocation or a PHY type above 3.
// The two senders hand `command` (its payload the caller's, copied or translated into
// `command->flowContext`) to the lower MAC, arming the watchdog first for a waiting command
// while "CalibrationWdEnabled" is set; NoTranslation skips the command table's builder.
NDIS_STATUS mmacCalibSendCommand(CalibSlot* slot, HostCommand* command, PVOID completionContext,
                                 TxCompletionCallback completion);
NDIS_STATUS mmacCalibSendCommandNoTranslation(CalibSlot* slot, HostCommand* command, PVOID completionContext,
                                              TxCompletionCallback completion);
// Firmware MIB writes (34) of bank `bank`, 16- or 32-bit entries; `values` and `addresses`
// hold `count` items, the caller's. `wait` sends with the slot's completion.
NDIS_STATUS mcalibWriteMibHc(CalibSlot* slot, USHORT address, USHORT value, UCHAR bank, BOOLEAN wait,
                             FlowContext* flow);
NDIS_STATUS mcalibWriteMibHc32(CalibSlot* slot, USHORT address, ULONG value, UCHAR bank, BOOLEAN wait,
                               FlowContext* flow);
NDIS_STATUS mcalibWriteMibMultipleHc(CalibSlot* slot, const USHORT* values, const USHORT* addresses, USHORT count,
                                     UCHAR bank, BOOLEAN wait, FlowContext* flow);
NDIS_STATUS mcalibWriteMibMultipleHc32(CalibSlot* slot, const ULONG* values, const USHORT* addresses, USHORT count,
                                       UCHAR bank, BOOLEAN wait, FlowContext* flow);
// Firmware MIB reads (35): always with the slot's completion; the reply is read with
// mcalibReadMibHcRes.
NDIS_STATUS mcalibSendReadMibHc(CalibSlot* slot, USHORT address, UCHAR bank, FlowContext* flow);
NDIS_STATUS mcalibSendReadMultipleMibHc(CalibSlot* slot, const USHORT* addresses, USHORT count, UCHAR bank,
                                        FlowContext* flow);
// Radio-register commands (36): writes, masked writes and reads of 8-bit registers (16-bit
// on Calvex, the *16 forms) with the radio's entry types, and the front-end control; arrays
// hold `count` items, the caller's. Reads always wait; their reply is read with
// mcalibReadRadioHcRes.
NDIS_STATUS mcalibWriteRadioReg(CalibSlot* slot, UCHAR reg, UCHAR value, BOOLEAN wait, FlowContext* flow);
NDIS_STATUS mcalibWriteRadioReg16(CalibSlot* slot, USHORT reg, USHORT value, BOOLEAN wait, FlowContext* flow);
NDIS_STATUS mcalibWriteMultipleRadioReg(CalibSlot* slot, const UCHAR* values, const UCHAR* regs, UCHAR count,
                                        BOOLEAN wait, FlowContext* flow);
NDIS_STATUS mcalibWriteMultipleRadioReg16(CalibSlot* slot, const USHORT* values, const USHORT* regs, UCHAR count,
                                          BOOLEAN wait, FlowContext* flow);
NDIS_STATUS mcalibWriteMaskRadioReg(CalibSlot* slot, UCHAR reg, UCHAR value, UCHAR mask, BOOLEAN wait,
                                    FlowContext* flow);
NDIS_STATUS mcalibSendReadRadioRegHc(CalibSlot* slot, UCHAR reg, FlowContext* flow);
NDIS_STATUS mcalibSendReadMultipleRadioRegHc(CalibSlot* slot, const UCHAR* regs, UCHAR count, FlowContext* flow);
NDIS_STATUS mcalibSendReadMultipleRadioRegHc16(CalibSlot* slot, const USHORT* regs, UCHAR count, FlowContext* flow);
NDIS_STATUS mcalibWriteFeDirectCntrl(CalibSlot* slot, ULONG value, BOOLEAN wait, FlowContext* flow);
// Tune (154) to `channel` of `band` (0: 2.4 GHz), with the slot's completion; records the
// band in the service and MIB_LAST_TUNED_BAND.
NDIS_STATUS mcalibSendTuneCmd(CalibSlot* slot, ULONG band, USHORT channel, BOOLEAN flag, FlowContext* flow);
// Decode the slot's stored reply within its length (short or failed: 0xC0000001); `out`
// holds `outCount` items of 4 bytes per word (35) or 2 bytes per value (36), and a reply
// counting more fails without writing.
NDIS_STATUS mcalibReadMibHcRes(CalibSlot* slot, PVOID out, ULONG outCount);
NDIS_STATUS mcalibReadMibHcRes(CalibSlot* slot, FlowContext* flow, PVOID out, ULONG outCount);
NDIS_STATUS mcalibReadRadioHcRes(CalibSlot* slot, PVOID out, ULONG outCount);
NDIS_STATUS mcalibReadRadioHcRes(CalibSlot* slot, FlowContext* flow, PVOID out, ULONG outCount);
// Writes `value` to `ordinal` only while it holds -1 (a value set meanwhile stays). Any
// IRQL the MIB allows. Returns 0; a failed read or write is logged.
NDIS_STATUS mcalibSetOrdinalDefault(MibOrdinalTable* table, ULONG ordinal, ULONG value);

// ---- Engine (mcalib_engine.cpp) ------------------------------------------------------------
// Lower-MAC flows at up to dispatch level, no lock held; only the current slot drives the
// service's engine.

// The run function of every engine slot: 0 script finished, 1 waiting, 2 failed.
// mmacCErunEngine is its loop: reads back the pending command's reply, then calls the step
// function of the current level and executes the command it left, until a command waits,
// the script ends or a step, command or level change fails.
ULONG mcalibRunEngineSlot(CalibSlot* slot, FlowContext* flow);
ULONG mmacCErunEngine(CalibSlot* slot, FlowContext* flow);
// Words up to the terminator kCalibScriptArgsEnd into the current argument list; the count
// before it (at most 59).
ULONG mcalibScriptSetArgs(CalibSlot* slot, ...);
// Fills saved argument list n (below 6) from the current list (`fromCurrent` non-zero) or
// from `length` bytes at `source` (cut to the list, the rest zeroed; `source` stays the
// caller's). The list, owned by the engine; none for n of 6 or more or without an engine.
ULONG* mcalibScriptSaveArgs(CalibSlot* slot, ULONG n, const void* source, ULONG length, ULONG fromCurrent);
