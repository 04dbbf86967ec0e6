// Internals of the calibration scripts: the step-writing helpers, the private-area layouts
// of the slots and the script variables kept in the engine's saved lists.
//
// A step function keeps its position in local word 0 of its level (zeroed when the level
// is pushed) and goes on from there on each call. Engine lists: saved list 0 carries a
// push's arguments, lists 1 and 2 an operation's address and value lists, lists 3-5 the
// script's variables for one run.
#pragma once

#include <cstddef>

#include "win_driver/framework/trace.h"
#include "win_driver/lower_mac/calibration_scripts/mcalib_scripts.h"

namespace cvxcal {

constexpr ULONG64 kNone = kCalibEngineUnusedArg;
constexpr ULONG kListArgs = 0, kListAddresses = 1, kListValues = 2, kListVariables = 3;
constexpr ULONG kVariableBytes = 3 * kCalibEngineArgList * sizeof(ULONG);
constexpr ULONG kLocalWords = kCalibEngineScratch / sizeof(ULONG);
constexpr UCHAR HOST_CMD_CALIB_CONFIG = 140;
constexpr ULONG kSpace0 = 0, kSpace1 = 1, kSpace2 = 2, kSpace4 = 4;
constexpr ULONG kSaveMode = 0x8;
constexpr ULONG kCalibChannels = 7;
// Calibration channels, in calibration and result order.
constexpr ULONG kChannels[kCalibChannels] = {56, 104, 116, 128, 140, 157, 7};

template <typename T>
inline ULONG64 P(T* p) {
  return reinterpret_cast<ULONG_PTR>(p);
}
inline ULONG* prvLocals(CalibSlot* s) { return reinterpret_cast<ULONG*>(s->engine->levelScratch[s->engine->level]); }
inline ULONG* prvArgs(CalibSlot* s) { return s->engine->levelArgs[s->engine->level]; }
template <typename T>
inline T* prvVariables(CalibSlot* s) {
  static_assert(sizeof(T) <= kVariableBytes, "script variables must fit saved lists 3-5");
  return reinterpret_cast<T*>(s->engine->savedArgs[kListVariables]);
}
template <typename T>
inline T* prvPrivate(CalibSlot* s) {
  static_assert(sizeof(T) <= kCalibSlotPrivateBytes, "private area too small");
  return reinterpret_cast<T*>(s->privateArea);
}

// Leaves one engine command; returns kCalibStepContinue.
inline ULONG prvOp(CalibSlot* s, ULONG opcode, ULONG64 a = kNone, ULONG64 b = kNone, ULONG64 c = kNone,
                   ULONG64 d = kNone, ULONG flags = 0, CalibStepFn function = nullptr) {
  CalibEngineCommand& cmd = s->engine->command;
  cmd.opcode = opcode;
  cmd.a = a;
  cmd.b = b;
  cmd.c = c;
  cmd.d = d;
  cmd.flags = flags;
  cmd.function = function;
  return kCalibStepContinue;
}

// Pushes `fn` with the argument words (one word -1 when there are none).
template <typename... T>
inline ULONG prvRun(CalibSlot* s, CalibStepFn fn, T... args) {
  ULONG n = 0;
  if constexpr (sizeof...(T) == 0)
    n = mcalibScriptSetArgs(s, 0xFFFFFFFFu, kCalibScriptArgsEnd);
  else
    n = mcalibScriptSetArgs(s, static_cast<ULONG>(args)..., kCalibScriptArgsEnd);
  ULONG* list = mcalibScriptSaveArgs(s, kListArgs, nullptr, 0, 1);
  return prvOp(s, CE_RUN_FUNC_REF_OP, kNone, P(list), n, kNone, 0, fn);
}

inline USHORT* prvAddressList(CalibSlot* s, const USHORT* addresses, ULONG count) {
  return reinterpret_cast<USHORT*>(mcalibScriptSaveArgs(s, kListAddresses, addresses, count * sizeof(USHORT), 0));
}
inline void* prvValueList(CalibSlot* s, const void* values, ULONG bytes) {
  return mcalibScriptSaveArgs(s, kListValues, values, bytes, 0);
}
inline ULONG prvWriteMibs(CalibSlot* s, ULONG space, const USHORT* addresses, const ULONG* values, ULONG count) {
  return prvOp(s, CE_WRITE_MULTIPLE_MIB_OP, P(prvAddressList(s, addresses, count)),
               P(prvValueList(s, values, count * sizeof(ULONG))), count, space);
}
inline ULONG prvReadMibs(CalibSlot* s, ULONG space, const USHORT* addresses, ULONG count, ULONG* out) {
  return prvOp(s, CE_READ_MULTIPLE_MIB_OP, P(prvAddressList(s, addresses, count)), P(out), count, space,
               kCalibCmdRawResults);
}
inline ULONG prvWriteRadios(CalibSlot* s, const USHORT* regs, const USHORT* values, ULONG count) {
  return prvOp(s, CE_WRITE_MULTIPLE_RADIO_OP, P(prvAddressList(s, regs, count)),
               P(prvValueList(s, values, count * sizeof(USHORT))), count);
}
inline ULONG prvReadRadios(CalibSlot* s, const USHORT* regs, ULONG count, USHORT* out) {
  return prvOp(s, CE_READ_MULTIPLE_RADIO_OP, P(prvAddressList(s, regs, count)), P(out), count, kNone,
               kCalibCmdRawResults);
}
// The three groups a Calvex script saves before its set-up and restores afterwards:
// space-0 MIB words, space-2 words 0..2 and radio registers.
struct CvxSaveSet {
  const USHORT* space0List;
  ULONG space0Count;
  ULONG* savedSpace0;
  ULONG* savedSpace2;
  const USHORT* radioList;
  ULONG radioCount;
  USHORT* savedRadio;
  ULONG* saveFlags;  // [3]: group holds a saved copy
};

// One step of the save (kSaveMode in argument 0) or restore of `set`, a group per call.
// L[0] is the next group; L[1] is 1 + the group whose save read is out. The engine calls
// again only after that read was accepted, so the group counts as saved from there on.
inline ULONG prvCvxSaveRestore(CalibSlot* s, const CvxSaveSet& set) {
  static constexpr USHORT kSpace2List[3] = {0, 1, 2};
  ULONG* L = prvLocals(s);
  const bool save = (prvArgs(s)[0] & kSaveMode) != 0;
  if (L[1]) {
    set.saveFlags[L[1] - 1] = 1;
    L[1] = 0;
  }
  for (;;) {
    const ULONG group = L[0]++;
    if (group >= 3) return kCalibStepFinished;
    if (save) {
      if (set.saveFlags[group]) continue;
      L[1] = group + 1;
      if (group == 0) return prvReadMibs(s, kSpace0, set.space0List, set.space0Count, set.savedSpace0);
      if (group == 1) return prvReadMibs(s, kSpace2, kSpace2List, 3, set.savedSpace2);
      return prvReadRadios(s, set.radioList, set.radioCount, set.savedRadio);
    }
    set.saveFlags[group] = 0;
    if (group == 0) return prvWriteMibs(s, kSpace0, set.space0List, set.savedSpace0, set.space0Count);
    if (group == 1) return prvWriteMibs(s, kSpace2, kSpace2List, set.savedSpace2, 3);
    return prvWriteRadios(s, set.radioList, set.savedRadio, set.radioCount);
  }
}
inline ULONG prvWriteMib(CalibSlot* s, ULONG space, ULONG address, ULONG value) {
  return prvOp(s, CE_WRITE_MIB_OP, address, value, kNone, space);
}
inline ULONG prvReadMib(CalibSlot* s, ULONG space, ULONG address, ULONG* out) {
  return prvOp(s, CE_READ_MIB_OP, address, P(out), kNone, space);
}
// Sends `length` bytes at `payload` (the engine's payload area or the slot's own buffer).
inline ULONG prvSendHc(CalibSlot* s, UCHAR id, PVOID payload, USHORT length) {
  HostCommand& hc = s->engine->hostCommand;
  hc = {};
  hc.commandId = id;
  hc.length = length;
  hc.payload = payload;
  return prvOp(s, CE_SEND_HC_OP);
}
// Fills the engine payload with the results header {type; 0; 1; 1} and `length` bytes.
inline ULONG prvSendResults(CalibSlot* s, UCHAR type, const void* data, ULONG length) {
  UCHAR* p = s->engine->payload;
  p[0] = type;
  p[1] = 0;
  p[2] = 1;
  p[3] = 1;
  if (data) RtlCopyMemory(p + 4, data, length);
  return prvSendHc(s, HOST_CMD_CALIBRATION, p, static_cast<USHORT>(4 + length));
}

// 24-bit two's complement in the low bits of a result word.
inline LONG prvSign24(ULONG v) {
  v &= 0xFFFFFF;
  return (v & 0x800000) ? static_cast<LONG>(v | 0xFF000000u) : static_cast<LONG>(v);
}
// A firmware result word as read: bit 23 set sets bits 24-31.
inline LONG prvResultWord(ULONG v) { return (v & 0x800000) ? static_cast<LONG>(v | 0xFF000000u) : static_cast<LONG>(v); }

// ---- Filter (slot 0) ---------------------------------------------------------------------
constexpr ULONG kFilterSpace0Words = 23, kFilterRadioRegs = 10;
struct CvxFilterPrivate {
  ULONG savedSpace0[kFilterSpace0Words];
  ULONG savedSpace2[3];
  USHORT savedRadio[kFilterRadioRegs];
  UCHAR configCmd[12];
  USHORT resultCode;  // the result block: code, then mapped value
  USHORT mappedValue;
  ULONG saveFlags[3];
};
struct CvxFilterVariables {
  ULONG bandwidth;
  ULONG selector;
  ULONG measI;
  ULONG measQ;
  ULONG resultCode;
  ULONG mappedValue;
};
constexpr ULONG MIB_FILTER_CALIB_DONE = 1519;
constexpr ULONG MIB_FILTER_CALIB_CODE = 1520;
constexpr ULONG MIB_FILTER_CALIB_VALUE = 1521;
// The verdict of one candidate: 1 too weak (go lower), 2 too strong (go higher), 0 within.
ULONG prvCvxFilterVerdict(LONG refI, LONG refQ, LONG candI, LONG candQ);
void calibCvxFilterConfigCmd(CalibSlot* slot, ULONG bandwidth, ULONG selector, ULONG index);
extern const USHORT calibCvxFilterMapTable[32];

// ---- LO leakage (slot 3) -----------------------------------------------------------------
constexpr ULONG kLoFwWords = 20, kLoRadioRegs = 18, kLoGainSteps = 12, kLoChains = 3;
constexpr ULONG kLoResultBytes = kCalibChannels * kLoGainSteps * kLoChains * 2;
static_assert(kLoResultBytes == 504);
struct CvxLoPrivate {
  ULONG savedFw[kLoFwWords];
  ULONG savedSpace2[3];
  USHORT savedRadio[kLoRadioRegs];
  UCHAR configCmd[12];
  int8_t results[kLoResultBytes];  // CvxLoResultTable [channel][step][chain][X, Y]
  ULONG saveFlags[3];
};
struct CvxLoVariables {
  ULONG regValue;
  LONG m1x, m1y, m2x, m2y, m3x, m3y;
  LONG p[3], q[3];
  ULONG rawA, rawB;
  LONG scaledA, scaledB;
  LONG resultX, resultY;
  LONG cx, cy, dx, dy;
};
extern const ULONG kCvxLoGain[kLoGainSteps];
// v × 256 / 8040 of a raw 24-bit result, truncating toward zero.
LONG prvCvxLoScale(ULONG raw);
// v / 1000 rounded half away from zero.
LONG prvCvxLoRound1000(LONG v);
// 2 × m2 − m1 in 32-bit wrapping arithmetic: the null model's centre from the
// estimates at the two gains.
LONG prvCvxLoCentre(LONG m1, LONG m2);
void CalcC_D(CalibSlot* slot, LONG p1, LONG p2, LONG p3, LONG q1, LONG q2, LONG q3, LONG d);
ULONG calibCvxLoStoreResults(CalibSlot* slot, ULONG channelIndex, ULONG chain);
void calibCvxLoBuildConfigCmd(CalibSlot* slot, ULONG chain);

// ---- TX IQ (slot 4) ----------------------------------------------------------------------
constexpr ULONG kTxIqFwWords = 18, kTxIqRadioRegs = 18;
struct CvxTxIqPrivate {
  ULONG savedFwWords[kTxIqFwWords];
  ULONG savedSpace2Words[3];
  USHORT savedRadioRegs[kTxIqRadioRegs];
  UCHAR txIqResults[84];    // CvxTxIqResultTable
  UCHAR txGainResults[42];  // CvxTxGainResultTable
  UCHAR pad[2];
  ULONG saveFlags[3];
};
struct CvxTxIqVariables {
  ULONG chanIndex;
  ULONG chain;
  ULONG channel;
  ULONG band;
  ULONG gainCode;
  ULONG d20bWord;
  ULONG refinePasses;
  ULONG refinePass;
  LONG refineStep;
  LONG phase;
  LONG amplitude;
  LONG magnitude;
  LONG probe1, probe2, probe3, probe4;
  ULONG measI, measQ;
};
// The magnitude of a measurement: the integer square root of I^2 + Q^2, each a 24-bit
// two's-complement result word. Pure.
ULONG calibCvxIqMagnitude(ULONG i, ULONG q);
// The secant update of a refinement step: x moved to the zero of the line through the
// two probe differences; unchanged when they are equal.
LONG prvCvxTxIqSecant(LONG x, LONG step, LONG dPlus, LONG dMinus);
// Fine-step adjustment for a slope ratio 1-159: floor(5 × floor(1000 log10 n) / 1000).
ULONG prvCvxTxGainAdjustment(ULONG ratio);
// The final gain code for a measured slope (the search's arithmetic, without its commands).
ULONG prvCvxTxGainCode(ULONG channel, LONG slope, BOOLEAN* raised);
ULONG calibCvxTxIqFindTxGain(CalibSlot* slot);
ULONG calibCvxTxIqMeasure(CalibSlot* slot);
ULONG calibCvxTxIqStartMeasurement(CalibSlot* slot);
ULONG calibCvxTxIqApplyLoCorrection(CalibSlot* slot);

// ---- RX IQ (slot 5) ----------------------------------------------------------------------
constexpr ULONG kRxIqEepromAddress = 0x21E;
constexpr ULONG kRxIqBufferA = 1372, kRxIqBufferB = 938;
constexpr ULONG kRxIqOldOffset = 0x40A, kRxIqNewOffset = 0x25A;
constexpr ULONG kRxIqCvxBytes = 336, kRxIqOztBytes = 80;
struct CvxRxIqPrivate {
  UCHAR bufferA[kRxIqBufferA];
  UCHAR bufferB[kRxIqBufferB];
};
// Builds the table from buffer A of an old layout (Calvex form); 0.
ULONG prvmMap12ModesTo3Modes(CalibSlot* slot, const UCHAR* bufferA);
// Builds the Ostrel table from buffer A or B (Ostrel form); 0.
ULONG prvmMap12ModesTo3Modes(CalibSlot* slot);
ULONG mcalibCalvexVerifyResults(CalibSlot* slot);
ULONG mcalibOstrelVerifyResults(CalibSlot* slot);

}  // namespace cvxcal
