// Brisel filter calibration (slot 0): the code of radio register 99 whose response level
// comes nearest a target taken from a reference measurement, found by halving the code
// interval, sent as calibration type 2.
#include "win_driver/lower_mac/calibration_scripts/mcalib_brl_internal.h"

namespace brlcal {
namespace {

// Runs one calibration as a state machine that is re-entered after each answered command, with the
// slot's step selecting the work. It saves the registers and words it will change, measures a
// reference level and scales that to a target, then measures one code after another while
// narrowing an interval. At the end it writes the saved values back and sends the chosen code.
// Nothing survives between calls except ordinals, the two interval bounds in the slot's private
// area and the step itself. A waiting return relies on the step being advanced by one before the
// next entry.
constexpr UCHAR kFilterRegister = 99;
constexpr ULONG kCodeFlag = 128;  // bit 7 of register 99 and the offset of the result
// The first code is the midpoint of the starting interval, 0 + (31 - 0) / 2 = 15, so it fits the
// halving rule of prvSearchStep.
constexpr ULONG kFirstCode = 15, kHighCode = 31;
constexpr UCHAR kFilterStart = 25;

// The reads of steps 6-12 and the ordinals their replies go to (steps 7-13).
constexpr USHORT kSavedWords[] = {0xD217, 0xD218, 0xD208, 0xD209, 0xD20A, 0xD23D, 0xD23C};
constexpr ULONG kSavedWordCount = sizeof(kSavedWords) / sizeof(kSavedWords[0]);
constexpr UCHAR kSavedRadios[] = {0, 1, 3};

BrlFilterPrivate* prvFilter(CalibSlot* s) { return reinterpret_cast<BrlFilterPrivate*>(s->privateArea); }

// Turns a send status into a run result: a command that went out means waiting for its answer,
// anything else ends the run as failed.
ULONG prvFailedSend(NDIS_STATUS status) { return status == NDIS_STATUS_SUCCESS ? kCalibRunWaiting : kCalibRunFailed; }

// |A + B| of the last measurement: A and B from the two kept words and the 0x9003 word.
LONG64 prvFilterLevel(CalibSlot* s, ULONG word9003) {
  LONG a = 0, b = 0;
  // The 0x9003 word carries the top byte of both values. With words 0x0010 and 0x0020 and a high
  // word of 0x00FF, A is 0xFF0010 = -65520 and B is 32, so the level is 65488.
  prvBrlPair(prvBrlGet(s, MIB_BFLT_CORR_LOW_A), prvBrlGet(s, MIB_BFLT_CORR_LOW_B), word9003, &a, &b);
  const LONG64 sum = static_cast<LONG64>(a) + b;
  return sum < 0 ? -sum : sum;
}

// The ordinal keeps the bare code while the register gets it with bit 7 set, so code 15 is written
// as 143. Pass wait as TRUE only when this is the last command of the call, since its answer
// brings the next step.
NDIS_STATUS prvSetCode(CalibSlot* s, ULONG code, FlowContext* flow, BOOLEAN wait) {
  prvBrlSet(s, MIB_BFLT_CODE, code);
  return prvBrlRadio(s, kFilterRegister, code + kCodeFlag, flow, wait);
}

// Steps 2-13: the reply of the previous read goes to its ordinal (only while unset).
NDIS_STATUS prvSaveReply(CalibSlot* s, ULONG step) {
  ULONG value = 0;
  NDIS_STATUS status = step <= 4 ? prvBrlReplyRadio(s, &value) : prvBrlReplyWord(s, &value);
  if (status != NDIS_STATUS_SUCCESS) return status;
  // Steps 2-4 fill 1034-1036 with the radio registers, steps 5-6 fill 1037-1038 with the space-2
  // words, and steps 7-13 fill 1039-1045 in the order of kSavedWords. prvRestore reads them back
  // by the same offsets, so the read order and the ordinals must change together.
  const ULONG ordinal = step <= 4 ? MIB_BFLT_SAVED_RADIO0 + (step - 2) : MIB_BFLT_SAVED_S2_0 + (step - 5);
  return prvBrlSaveOnce(s, ordinal, value);
}

// The read of steps 1-12.
NDIS_STATUS prvSaveRead(CalibSlot* s, ULONG step, FlowContext* flow) {
  if (step <= 3) return mcalibSendReadRadioRegHc(s, kSavedRadios[step - 1], flow);
  if (step <= 5) return mcalibSendReadMibHc(s, static_cast<USHORT>(step - 4), kSpace2, flow);
  return mcalibSendReadMibHc(s, kSavedWords[step - 6], kSpace0, flow);
}

// Step 13's set-up; the status of its last (waited) write.
NDIS_STATUS prvSetUp(CalibSlot* s, FlowContext* flow) {
  prvBrlRadio(s, 1, 29, flow);
  // The field sits above five fixed low bits: the default 1 gives 35. The register write keeps 8
  // bits, so a field above 7 would lose its upper part.
  prvBrlRadio(s, 0, prvBrlGet(s, MIB_BFLT_RADIO0_FIELD) * 32 + 3, flow);
  prvBrlRadio(s, 3, prvBrlGet(s, MIB_BFLT_RADIO3_FIELD) * 2 + 1, flow);
  prvBrlWrite(s, 0, 0, kSpace2, flow);
  prvBrlWrite(s, 1, 0, kSpace2, flow);
  prvBrlWrite(s, 0xD217, 1, kSpace0, flow);
  prvBrlWrite(s, 0xD218, 1, kSpace0, flow);
  prvBrlWrite(s, 0xD202, prvBrlGet(s, MIB_BFLT_FW_D202), kSpace0, flow);
  prvBrlWrite(s, kFwIntegration, prvBrlGet(s, MIB_BFLT_FW_9019), kSpace0, flow);
  prvBrlWrite(s, 0xD208, 0, kSpace0, flow);
  prvBrlWrite(s, 0xD209, 0, kSpace0, flow);
  prvBrlWrite(s, 0xD20A, prvBrlGet(s, MIB_BFLT_FW_D20A), kSpace0, flow);
  prvBrlWrite(s, 0xD201, 3, kSpace0, flow);
  prvBrlWrite(s, 0xD203, prvBrlGet(s, MIB_BFLT_D203_REF), kSpace0, flow);
  for (USHORT w : {0xD204, 0xD23D, 0xD23C, 0xD205}) prvBrlWrite(s, w, 0, kSpace0, flow);
  // The reference is measured at code 10, written as 138; the search codes come only from step 17
  // on.
  prvBrlRadio(s, kFilterRegister, 10 + kCodeFlag, flow);
  return prvBrlWrite(s, kFwStart, kFilterStart, kSpace0, flow, TRUE);
}

// Writes back what the first run saved, because prvSaveReply never overwrites a filled ordinal.
// None of these writes is waited for; the result command sent next in the same call is.
void prvRestore(CalibSlot* s, FlowContext* flow) {
  for (ULONG k = 0; k < 3; k++) prvBrlRadio(s, kSavedRadios[k], prvBrlGet(s, MIB_BFLT_SAVED_RADIO0 + k), flow);
  for (ULONG k = 0; k < 2; k++) prvBrlWrite(s, static_cast<USHORT>(k), prvBrlGet(s, MIB_BFLT_SAVED_S2_0 + k), kSpace2, flow);
  for (ULONG k = 0; k < kSavedWordCount; k++)
    prvBrlWrite(s, kSavedWords[k], prvBrlGet(s, MIB_BFLT_SAVED_D217 + k), kSpace0, flow);
}

NDIS_STATUS prvSendCode(CalibSlot* s, FlowContext* flow) {
  UCHAR payload[8] = {2, 0, 0, 0};
  // The result carries the register form of the code, low byte first after the 4-byte header: code
  // 18 goes out as 146, 0.
  const ULONG value = prvBrlGet(s, MIB_BFLT_CODE) + kCodeFlag;
  payload[4] = static_cast<UCHAR>(value);
  payload[5] = static_cast<UCHAR>(value >> 8);
  return prvBrlSendResult(s, flow, payload, sizeof(payload));
}

// Step 22. kCalibRunWaiting once the next code went out (kCalibRunFailed when it could not
// be sent); kCalibRunDone when the code is chosen (the caller goes on with the restore).
ULONG prvSearchStep(CalibSlot* s, LONG64 level, FlowContext* flow) {
  BrlFilterPrivate* p = prvFilter(s);
  prvBrlSet(s, MIB_BFLT_LEVEL, static_cast<ULONG>(level));
  const ULONG code = prvBrlGet(s, MIB_BFLT_CODE);
  const LONG64 target = static_cast<LONG64>(prvBrlGet(s, MIB_BFLT_TARGET_LEVEL));
  if (target == level) return kCalibRunDone;
  // A midpoint is always below searchHigh, so this holds only after the lower end has been
  // measured and the upper end tried. The previous code and level are therefore already filled in.
  if (code == p->searchHigh) {
    const LONG64 prev = static_cast<LONG64>(prvBrlGet(s, MIB_BFLT_PREV_LEVEL));
    const LONG64 toPrev = target > prev ? target - prev : prev - target;
    const LONG64 toThis = target > level ? target - level : level - target;
    // The comparison is strict, so on a tie the upper code stays. Choosing the lower one changes
    // only the ordinals, from which prvSendCode takes the result.
    if (toPrev < toThis) {
      prvBrlSet(s, MIB_BFLT_LEVEL, static_cast<ULONG>(prev));
      prvBrlSet(s, MIB_BFLT_CODE, prvBrlGet(s, MIB_BFLT_PREV_CODE));
    }
    return kCalibRunDone;
  }
  // The interval has shrunk to two neighbours, and the midpoint rounds down to the lower one. Its
  // code and level are kept, then the upper end is measured for the final comparison.
  if (code == p->searchLow) {
    prvBrlSet(s, MIB_BFLT_PREV_CODE, code);
    const NDIS_STATUS sent = prvSetCode(s, p->searchHigh, flow, TRUE);
    prvBrlSet(s, MIB_BFLT_PREV_LEVEL, static_cast<ULONG>(level));
    // The advance to the next step leads to 18, which starts a new measurement; entering 17 again
    // would recompute the target and reset the interval.
    s->step = 17;
    return prvFailedSend(sent);
  }
  // The search takes the level to fall as the code rises, so a level above the target moves the
  // lower bound up. If that happens every time, the codes are 15, 23, 27, 29, 30, 30 again as the
  // lower end, then 31.
  if (target < level)
    p->searchLow = static_cast<UCHAR>(code);
  else
    p->searchHigh = static_cast<UCHAR>(code);
  s->step = 17;
  return prvFailedSend(prvSetCode(s, p->searchLow + (p->searchHigh - p->searchLow) / 2u, flow, TRUE));
}

}  // namespace
}  // namespace brlcal

using namespace brlcal;

// Sets the tuning inputs only. The saved-value ordinals 1034-1045 are left alone; they must hold
// kUnset before the first run for prvSaveReply to fill them.
NDIS_STATUS mcalibFilterSetOrdinals(CalibSlot* slot) {
  if (!slot) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  static constexpr ULONG kDefaults[][2] = {{1014, 7},  {1015, 0},  {1016, 255}, {1017, 8000}, {1028, 3406},
                                           {1029, 1},  {1030, 5},  {1031, 110}, {1032, 1},    {1033, 12}};
  for (const auto& d : kDefaults) prvBrlSet(slot, d[0], d[1]);
  return NDIS_STATUS_SUCCESS;
}

// Step 0 tunes, 1-13 save and set up, 14-17 read the reference, 18-22 repeat for each code tried,
// 23 restores and 24 sends the result. A `continue` moves to the next step without waiting for an
// answer.
ULONG mcalibFilterCalibrate(CalibSlot* slot, FlowContext* flow) {
  if (!slot || !flow || !slot->service) {
    BREADCRUMB();
    return kCalibRunFailed;
  }
  CalibSlot* s = slot;
  for (;;) {
    const ULONG step = s->step;
    if (step == 0) {
      prvBrlSet(s, MIB_BCAL_BAND, 0);
      return prvFailedSend(mcalibSendTuneCmd(s, 0, static_cast<USHORT>(prvBrlGet(s, MIB_BFLT_CHANNEL)), FALSE, flow));
    }
    // The answer at this step belongs to the tune command, so there is no value to save yet.
    if (step == 1) return prvFailedSend(prvSaveRead(s, step, flow));
    if (step <= 12) {
      if (prvSaveReply(s, step) != NDIS_STATUS_SUCCESS) return kCalibRunFailed;
      return prvFailedSend(prvSaveRead(s, step, flow));
    }
    if (step == 13) {
      prvSaveReply(s, step);  // the last saved word's parse status is not used
      return prvFailedSend(prvSetUp(s, flow));
    }
    if (step == 14 || step == 19) return prvFailedSend(mcalibSendReadMibHc(s, kFwResultA, kSpace4, flow));
    // Each of these steps stores the answer to the previous read before sending the next one. The
    // third word is not stored; steps 17 and 22 use it directly.
    if (step == 15 || step == 16 || step == 20 || step == 21) {
      ULONG word = 0;
      const bool first = step == 15 || step == 20;
      if (prvBrlReplyWord(s, &word) != NDIS_STATUS_SUCCESS ||
          prvBrlSet(s, first ? MIB_BFLT_CORR_LOW_A : MIB_BFLT_CORR_LOW_B, word) != NDIS_STATUS_SUCCESS)
        return kCalibRunFailed;
      return prvFailedSend(mcalibSendReadMibHc(s, first ? kFwResultB : kFwResultHigh, kSpace0, flow));
    }
    if (step == 17) {
      ULONG high = 0;
      if (prvBrlReplyWord(s, &high) != NDIS_STATUS_SUCCESS) return kCalibRunFailed;
      const LONG64 level = prvFilterLevel(s, high);
      const ULONG divisor = prvBrlGet(s, MIB_BFLT_TARGET_DIVISOR);
      prvBrlSet(s, MIB_BFLT_REF_LEVEL, static_cast<ULONG>(level));
      // The level can reach 2^24, and times 128 that no longer fits a signed 32-bit value, hence
      // the 64-bit product. With the default divisor 3406, a level of 100000 gives a target of
      // 3758. A zero divisor gives target 0.
      prvBrlSet(s, MIB_BFLT_TARGET_LEVEL, divisor ? static_cast<ULONG>(level * 128 / divisor) : 0);
      prvFilter(s)->searchHigh = kHighCode;
      prvFilter(s)->searchLow = 0;
      // Not waited for, because step 18 follows in this same call and its start command is the one
      // whose answer is awaited.
      prvSetCode(s, kFirstCode, flow, FALSE);
      s->step = 18;
      continue;
    }
    if (step == 18) {
      // The search measures with its own 0xD203 value, 12 by default against 1 for the reference.
      prvBrlWrite(s, 0xD203, prvBrlGet(s, MIB_BFLT_D203_SEARCH), kSpace0, flow);
      return prvFailedSend(prvBrlWrite(s, kFwStart, kFilterStart, kSpace0, flow, TRUE));
    }
    if (step == 22) {
      ULONG high = 0;
      if (prvBrlReplyWord(s, &high) != NDIS_STATUS_SUCCESS) return kCalibRunFailed;
      const ULONG searched = prvSearchStep(s, prvFilterLevel(s, high), flow);
      // Done here means only that the code is chosen; the restore and the result are still to
      // come.
      if (searched != kCalibRunDone) return searched;
      s->step = 23;
      continue;
    }
    if (step == 23) {
      prvRestore(s, flow);
      s->step = 24;
      continue;
    }
    if (step == 24) {
      return prvFailedSend(prvSendCode(s, flow));
    }
    // Reached once the result command has been answered; resetting the step lets the next run
    // start with the tune.
    s->step = 0;
    return kCalibRunDone;
  }
}
