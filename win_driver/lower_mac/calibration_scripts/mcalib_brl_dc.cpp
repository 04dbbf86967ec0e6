// Brisel DC offset calibration (slot 2): the digital DC terms, a coarse DAC (stage 1) and a
// fine DAC searched over receiver gains (stage 2), for receive paths 1 and 0 on the band
// the radio is on and, from 2.4 GHz, on 5 GHz channel 40; sent as calibration type 0.
#include "win_driver/lower_mac/calibration_scripts/mcalib_brl_internal.h"

namespace brlcal {

// Shared by all adapters. Row 0 is not filled and stays zero, because gain index 0 means that the
// search has ended. The first value of a row goes into the high bits of radio register 80, the
// second into registers 77 and 78.
UCHAR dcGainList[kDcGainEntries][2];

// Finds the DAC setting that cancels an offset from two measurements: one with the DAC at 128 and
// one at 128 + step. Inputs are scaled by 128. With zero = 1280, stepped = 3328 and step = 16, the
// slope is 128 (one unit per DAC step), q is 1280, and code and coarse are 128 - 10 = 118 with
// fine 0.
BrlDacEstimate prvBdcEstimate(LONG zero, LONG stepped, ULONG stepOrdinal) {
  BrlDacEstimate e{128, 0, 0, 0, FALSE};
  const LONG64 s = stepOrdinal & 0xFFFF;
  const LONG64 d = static_cast<LONG64>(stepped) - zero;
  // A change that rounds to nothing means the DAC had no visible effect; the caller learns this
  // from measurable being FALSE.
  if (r128(d) == 0) return e;
  e.measurable = TRUE;
  // A step of 0 would divide by zero, so the raw difference is used instead. 64-bit values keep
  // the products with 128 from overflowing.
  const LONG64 k = s ? r128(d * 128 / s) : d;
  e.slope = static_cast<LONG>(k);
  if (k == 0) {
    e.code = 0;
    return e;
  }
  const LONG64 q = static_cast<LONG64>(zero) * 128 / k;
  const LONG64 v = 16384 - q;
  // Coarse holds whole DAC steps and fine the remainder in half steps: v = 15168 is 118.5 steps,
  // so 2 * v rounds to 237, coarse is 118 and fine is 1.
  const LONG64 coarse = r128(2 * v) / 2;
  e.code = static_cast<LONG>(128 - r128(q));
  e.coarse = static_cast<LONG>(coarse);
  e.fine = static_cast<LONG>(r128(2 * (v - 128 * coarse)));
  return e;
}

namespace {

constexpr UCHAR kDcStart = 1;
constexpr ULONG kPassEndStep = 40, kSendStep = 41;
constexpr ULONG kGainPassEnd = 5;

BrlDcPrivate* prvDc(CalibSlot* s) { return reinterpret_cast<BrlDcPrivate*>(s->privateArea); }

// Waiting means that the caller comes back with the step number raised by one. Code that assigns
// s->step therefore names the step just finished: setting 8 leads to step 9 next.
ULONG prvSendStatus(NDIS_STATUS status) { return status == NDIS_STATUS_SUCCESS ? kCalibRunWaiting : kCalibRunFailed; }

// Scaled value of a measurement: X × 128 / divisor, truncating (the pass set-up refused 0).
LONG prvScaled(CalibSlot* s, LONG x) {
  const LONG64 divisor = prvBrlGet(s, MIB_BDC_MEAS_DIVISOR);
  return divisor ? static_cast<LONG>(static_cast<LONG64>(x) * 128 / divisor) : 0;
}

// Ends a set-up function; the four steps after it read the measurement back.
NDIS_STATUS prvStartMeasurement(CalibSlot* s, FlowContext* flow) {
  return prvBrlWrite(s, kFwStart, kDcStart, kSpace0, flow, TRUE);
}

void prvSwapDigital(CalibSlot* s) {
  const ULONG i = prvBrlGet(s, MIB_BDC_DIGITAL_I);
  prvBrlSet(s, MIB_BDC_DIGITAL_I, prvBrlGet(s, MIB_BDC_DIGITAL_Q));
  prvBrlSet(s, MIB_BDC_DIGITAL_Q, i);
}

bool prvPath1(CalibSlot* s) { return prvBrlGet(s, MIB_BDC_PATH) == 1; }

// Steps 0-8: the reads of the words and registers found, and where their replies go.
struct SaveRow {
  ULONG ordinal;  // 0: none (step 0); MIB_BDC_IQ_SWAP is written always
  bool radioReply;
  bool radioRead;
  UCHAR space;
  USHORT next;
};
// Each row joins two reads: its ordinal says where the reply to the previous row's read goes, the
// rest describes the next read. Row 0 asks for 0xD217, row 1 stores it and asks for 0xD23D, row 2
// stores that. The read fields of row 8 are not used, since step 8 goes on to the pass set-up.
constexpr SaveRow kSaveRows[9] = {
    {0, false, false, kSpace0, 0xD217},
    {MIB_BCAL_SAVED_D217, false, false, kSpace0, 0xD23D},
    {MIB_BDC_IQ_SWAP, false, false, kSpace2, 0},
    {MIB_BDC_SAVED_S2_0, false, false, kSpace2, 1},
    {MIB_BDC_SAVED_S2_0 + 1, false, false, kSpace2, 2},
    {MIB_BDC_SAVED_S2_0 + 2, false, true, kSpace0, 0},
    {MIB_BDC_SAVED_RADIO0, true, true, kSpace0, 1},
    {MIB_BDC_SAVED_RADIO0 + 1, true, true, kSpace0, 4},
    {MIB_BDC_SAVED_RADIO0 + 2, true, false, kSpace0, 0},
};

// Stores one word of a measurement (the second to fourth step of M). The fourth gives
// the scaled I and Q.
NDIS_STATUS prvKeepWord(CalibSlot* s, ULONG ordinal) {
  ULONG word = 0;
  NDIS_STATUS status = prvBrlReplyWord(s, &word);
  if (status == NDIS_STATUS_SUCCESS) status = prvBrlSet(s, ordinal, word);
  return status;
}
// Needs all three words of the measurement in their ordinals, so it is called only from
// prvMeasured, at the fourth step.
void prvScaledPair(CalibSlot* s, LONG* i, LONG* q) {
  LONG rawI = 0, rawQ = 0;
  prvBrlDcPair(prvBrlGet(s, MIB_BDC_MEAS_9004), prvBrlGet(s, MIB_BDC_MEAS_9005), prvBrlGet(s, MIB_BDC_MEAS_9006),
               &rawI, &rawQ);
  *i = prvScaled(s, rawI);
  *q = prvScaled(s, rawQ);
}

// Step 9.
ULONG prvPassSetUp(CalibSlot* s, FlowContext* flow) {
  prvBrlRadio(s, 3, 1, flow);
  prvBrlRadio(s, 51, 1, flow);
  prvBrlRadio(s, 81, 1, flow);
  const bool path1 = prvPath1(s);
  mcalibWriteMaskRadioReg(s, 4, path1 ? 16 : 0, 16, FALSE, flow);
  // The DAC register numbers of this path are kept in ordinals, so that the later steps serve both
  // paths with the same code.
  prvBrlSet(s, MIB_BDC_S2_REG_I, path1 ? 53 : 52);
  prvBrlSet(s, MIB_BDC_S2_REG_Q, path1 ? 55 : 54);
  prvBrlSet(s, MIB_BDC_S1_REG_I, path1 ? 83 : 82);
  prvBrlSet(s, MIB_BDC_S1_REG_Q, path1 ? 85 : 84);
  prvBrlSet(s, MIB_BDC_PATH_INDEX_A, path1 ? 2 : 3);
  prvBrlSet(s, MIB_BDC_PATH_INDEX_B, path1 ? 2 : 3);
  NDIS_STATUS status = prvBrlWrite(s, 0xD217, 0, kSpace0, flow);
  const ULONG divisor = prvBrlGet(s, MIB_BDC_MEAS_DIVISOR);
  // Every later scaling divides by this value, so a zero ends the run before anything is measured.
  if (divisor == 0) {
    BREADCRUMB();
    return kCalibRunFailed;
  }
  // The swap and both digital terms are cleared so that the measurement shows the bare offset and
  // not one already corrected by earlier terms.
  status |= prvBrlWrite(s, 0xD23D, 0, kSpace0, flow);
  status |= prvBrlWrite(s, 0x7050, 0, kSpace0, flow);
  status |= prvBrlWrite(s, 0x7051, 0, kSpace0, flow);
  status |= prvBrlWrite(s, 0xD202, prvBrlGet(s, MIB_BDC_FW_D202), kSpace0, flow);
  status |= prvBrlWrite(s, 0, 0, kSpace2, flow);
  status |= prvBrlWrite(s, 1, 0, kSpace2, flow);
  status |= prvBrlWrite(s, 2, 1, kSpace2, flow);
  status |= prvBrlRadio(s, 0, 3, flow);
  status |= prvBrlRadio(s, 1, 20, flow);
  if (!path1) {
    // Path 0 reuses path 1's digital terms.
    if (prvBrlGet(s, MIB_BDC_IQ_SWAP) == 1) prvSwapDigital(s);
    // The reply to this read is not used; it only brings the next call. Step 13 counts as
    // finished, so the digital measurement of steps 10-13 is skipped and stage 1 follows at 14.
    status |= mcalibSendReadRadioRegHc(s, 1, flow);
    s->step = 13;
    return prvSendStatus(status);
  }
  status |= prvBrlRadio(s, 80, 16, flow);
  status |= prvBrlRadio(s, 78, 16, flow);
  status |= prvBrlWrite(s, kFwIntegration, divisor, kSpace0, flow);
  status |= prvStartMeasurement(s, flow);
  return prvSendStatus(status);
}

// Step 14.
ULONG prvStage1SetUp(CalibSlot* s, FlowContext* flow) {
  // The digital terms go in first, so stage 1 sees only what they leave over. Both DACs start at
  // the midpoint 128, which makes the measurement of steps 15-18 the zero point; steps 19-22
  // repeat it with the DACs moved.
  NDIS_STATUS status = prvBrlWrite(s, 0x7050, prvBrlGet(s, MIB_BDC_DIGITAL_I), kSpace0, flow);
  status |= prvBrlWrite(s, 0x7051, prvBrlGet(s, MIB_BDC_DIGITAL_Q), kSpace0, flow);
  status |= prvBrlRadio(s, 80, (dcGainList[1][0] * 128u | 16u) & 0xFF, flow);
  status |= prvBrlRadio(s, 77, 16, flow);
  status |= prvBrlRadio(s, 78, 2, flow);
  status |= mcalibWriteMaskRadioReg(s, 81, 8, 8, FALSE, flow);
  status |= prvBrlRadio(s, prvBrlGet(s, MIB_BDC_S1_REG_I), 128, flow);
  status |= prvBrlRadio(s, prvBrlGet(s, MIB_BDC_S1_REG_Q), 128, flow);
  status |= prvBrlWrite(s, kFwIntegration, prvBrlGet(s, MIB_BDC_MEAS_DIVISOR), kSpace0, flow);
  status |= prvStartMeasurement(s, flow);
  return prvSendStatus(status);
}

// Step 22.
ULONG prvStage1Decision(CalibSlot* s, FlowContext* flow) {
  const ULONG step = prvBrlGet(s, MIB_BDC_S1_STEP);
  const BrlDacEstimate i = prvBdcEstimate(prvBrlGetSigned(s, MIB_BDC_S1_ZERO_I), prvBrlGetSigned(s, MIB_BDC_S1_STEP_I), step);
  const BrlDacEstimate q = prvBdcEstimate(prvBrlGetSigned(s, MIB_BDC_S1_ZERO_Q), prvBrlGetSigned(s, MIB_BDC_S1_STEP_Q), step);
  const bool path1 = prvPath1(s);
  prvBrlSet(s, path1 ? MIB_BDC_P1_S1_CODE_I : MIB_BDC_P0_S1_CODE_I, static_cast<ULONG>(i.code));
  prvBrlSet(s, path1 ? MIB_BDC_P1_S1_CODE_Q : MIB_BDC_P0_S1_CODE_Q, static_cast<ULONG>(q.code));
  prvBrlSet(s, MIB_BDC_S1_COARSE_I, static_cast<ULONG>(i.coarse));
  prvBrlSet(s, MIB_BDC_S1_COARSE_Q, static_cast<ULONG>(q.coarse));
  prvBrlSet(s, MIB_BDC_S1_FINE, static_cast<ULONG>(3 * (i.fine + 4 * q.fine)));
  NDIS_STATUS status = prvBrlRadio(s, prvBrlGet(s, MIB_BDC_S1_REG_I), static_cast<ULONG>(i.coarse), flow);
  status |= prvBrlRadio(s, prvBrlGet(s, MIB_BDC_S1_REG_Q), static_cast<ULONG>(q.coarse), flow);
  status |= prvBrlRadio(s, 86, static_cast<ULONG>(3 * i.fine + 12 * q.fine) & 0xFF, flow);
  // This measurement is read in steps 23-26. Its values are not used; its last step leads into the
  // gain search.
  status |= prvStartMeasurement(s, flow);
  return prvSendStatus(status);
}

// The restore of a pass end; false when one of its commands could not be sent.
bool prvRestore(CalibSlot* s, FlowContext* flow) {
  // Statuses are collected with OR, so one failed write does not keep the remaining registers from
  // being restored.
  NDIS_STATUS status = prvBrlWrite(s, 0xD217, prvBrlGet(s, MIB_BCAL_SAVED_D217), kSpace0, flow);
  for (USHORT w = 0; w < 3; w++) status |= prvBrlWrite(s, w, prvBrlGet(s, MIB_BDC_SAVED_S2_0 + w), kSpace2, flow);
  static constexpr UCHAR kRadios[3] = {0, 1, 4};
  // kRadios must stay in the order in which kSaveRows reads registers 0, 1 and 4, because both
  // index the same three ordinals.
  for (ULONG k = 0; k < 3; k++) status |= prvBrlRadio(s, kRadios[k], prvBrlGet(s, MIB_BDC_SAVED_RADIO0 + k), flow);
  status |= prvBrlRadio(s, 80, 0, flow);
  status |= mcalibWriteMaskRadioReg(s, 51, 8, 8, FALSE, flow);
  status |= mcalibWriteMaskRadioReg(s, 81, 8, 8, FALSE, flow);
  status |= mcalibWriteMaskRadioReg(s, 3, 0, 1, FALSE, flow);
  return status == NDIS_STATUS_SUCCESS;
}

// Step 27.
ULONG prvStage2Iteration(CalibSlot* s, FlowContext* flow) {
  const LONG h = prvBrlGetSigned(s, MIB_BDC_GAIN_INDEX);
  // An index beyond the table (the ordinal can be written from outside) ends the gains too.
  if (h <= 0 || h >= static_cast<LONG>(kDcGainEntries)) {
    // Out of gains: the radio and firmware go back to what was found before the default
    // result goes out, as at every pass end; no further pass runs. Running out of gains is
    // no failure: a lost restore write does not keep the result back.
    prvRestore(s, flow);
    // The default codes must be in the ordinals before the send, which builds its payload from
    // them.
    mcalibDcSetDefaultVals(s);
    const NDIS_STATUS status = mcalibDcSendDcCalibHc(s, flow);
    mcalibDcSetOrdinals(s);
    s->step = kSendStep;
    return prvSendStatus(status);
  }
  // The index is lowered before the measurement, so a rejected gain leads straight to the next
  // row. The search runs downwards, row 1 is the last one tried, and 0 ends it.
  prvBrlSet(s, MIB_BDC_GAIN_INDEX, static_cast<ULONG>(h - 1));
  const ULONG a = dcGainList[h][0], b = dcGainList[h][1];
  // The first value of a row sets bits 7 and 6 together: 1 gives 208, 0 gives 16.
  NDIS_STATUS status = prvBrlRadio(s, 80, (a * 128 | a * 64 | 16) & 0xFF, flow);
  status |= prvBrlRadio(s, 77, b, flow);
  status |= prvBrlRadio(s, 78, b, flow);
  status |= prvBrlRadio(s, prvBrlGet(s, MIB_BDC_S2_REG_I), 128, flow);
  status |= prvBrlRadio(s, prvBrlGet(s, MIB_BDC_S2_REG_Q), 128, flow);
  status |= prvStartMeasurement(s, flow);
  return prvSendStatus(status);
}

// Step 35.
ULONG prvStage2Decision(CalibSlot* s, FlowContext* flow) {
  const LONG threshold = prvBrlGetSigned(s, MIB_BDC_MIN_SLOPE);
  const ULONG step = prvBrlGet(s, MIB_BDC_S2_STEP);
  BrlDacEstimate e[2];
  LONG slope[2];
  static constexpr ULONG kDone[2] = {MIB_BDC_DONE_I, MIB_BDC_DONE_Q};
  static constexpr ULONG kDoneSlope[2] = {MIB_BDC_DONE_SLOPE_I, MIB_BDC_DONE_SLOPE_Q};
  static constexpr ULONG kZero[2] = {MIB_BDC_S2_ZERO_I, MIB_BDC_S2_ZERO_Q};
  static constexpr ULONG kStepped[2] = {MIB_BDC_S2_STEP_I, MIB_BDC_S2_STEP_Q};
  for (int c = 0; c < 2; c++) {
    if (prvBrlGet(s, kDone[c])) {
      e[c] = BrlDacEstimate{0, 0, 0, 0, TRUE};
      slope[c] = prvBrlGetSigned(s, kDoneSlope[c]);
    } else {
      e[c] = prvBdcEstimate(prvBrlGetSigned(s, kZero[c]), prvBrlGetSigned(s, kStepped[c]), step);
      // Without a usable response the slope is put just below the threshold, so the channel is not
      // accepted: a threshold of 3 gives 2.
      slope[c] = e[c].measurable ? e[c].slope : threshold - 1;
    }
  }
  const bool path1 = prvPath1(s);
  BrlDcPrivate* p = prvDc(s);
  // Only the size of the slope counts, not its sign. The negation is done in 64 bits because the
  // smallest LONG has no positive counterpart.
  if ((slope[0] < 0 ? -static_cast<LONG64>(slope[0]) : slope[0]) >= threshold) {
    prvBrlSet(s, path1 ? MIB_BDC_P1_S2_CODE_I : MIB_BDC_P0_S2_CODE_I, static_cast<ULONG>(e[0].code));
    prvBrlSet(s, MIB_BDC_DONE_I, 1);
    prvBrlSet(s, MIB_BDC_S2_COARSE_I, static_cast<ULONG>(e[0].coarse));
    prvBrlSet(s, MIB_BDC_S2_COARSE_Q, static_cast<ULONG>(e[1].coarse));
    prvBrlSet(s, MIB_BDC_S2_FINE_I, static_cast<ULONG>(3 * e[0].fine));
    prvBrlSet(s, MIB_BDC_S2_FINE_Q, static_cast<ULONG>(12 * e[1].fine));
    // Kept in the private area because the other channel may need further gains, and the DAC
    // registers are reset to 128 for each of them.
    p->acceptedCoarse[0] = e[0].coarse;
    p->acceptedFine[0] = e[0].fine;
  }
  if ((slope[1] < 0 ? -static_cast<LONG64>(slope[1]) : slope[1]) >= threshold) {
    prvBrlSet(s, path1 ? MIB_BDC_P1_S2_CODE_Q : MIB_BDC_P0_S2_CODE_Q, static_cast<ULONG>(e[1].code));
    prvBrlSet(s, MIB_BDC_DONE_Q, 1);
    p->acceptedCoarse[1] = e[1].coarse;
    p->acceptedFine[1] = e[1].fine;
  }
  // As long as one channel is missing, the search goes back to step 27 with the next gain. The
  // read only brings the next call; step 27 does not look at its reply.
  if (!prvBrlGet(s, MIB_BDC_DONE_I) || !prvBrlGet(s, MIB_BDC_DONE_Q)) {
    s->step = 26;
    return prvSendStatus(mcalibSendReadMibHc(s, kFwDcQ, kSpace0, flow));
  }
  prvBrlSet(s, MIB_BDC_S2_COARSE_I, static_cast<ULONG>(e[0].coarse));
  prvBrlSet(s, MIB_BDC_S2_COARSE_Q, static_cast<ULONG>(e[1].coarse));
  prvBrlSet(s, MIB_BDC_S2_FINE_I, static_cast<ULONG>(e[0].fine));
  prvBrlSet(s, MIB_BDC_S2_FINE_Q, static_cast<ULONG>(e[1].fine));
  // Each channel's DAC takes the terms of the iteration that accepted it.
  NDIS_STATUS status = prvBrlRadio(s, prvBrlGet(s, MIB_BDC_S2_REG_I), static_cast<ULONG>(p->acceptedCoarse[0]), flow);
  status |= prvBrlRadio(s, prvBrlGet(s, MIB_BDC_S2_REG_Q), static_cast<ULONG>(p->acceptedCoarse[1]), flow);
  status |= prvBrlRadio(s, 56, static_cast<ULONG>(p->acceptedFine[0] + p->acceptedFine[1]) & 0xFF, flow);
  status |= prvBrlRadio(s, 80, 16, flow);
  // The gain registers leave the search with the second value of row 5, which is 130.
  status |= prvBrlRadio(s, 77, dcGainList[kGainPassEnd][1], flow);
  status |= prvBrlRadio(s, 78, dcGainList[kGainPassEnd][1], flow);
  const ULONG swap = prvBrlGet(s, MIB_BDC_IQ_SWAP);
  // The terms were measured with the swap off. Now the swap found at the start goes back into
  // 0xD23D, so with a swap of 1 the terms must change places before they are written.
  if (swap == 1) prvSwapDigital(s);
  const ULONG digitalI = prvBrlGet(s, MIB_BDC_DIGITAL_I), digitalQ = prvBrlGet(s, MIB_BDC_DIGITAL_Q);
  status |= prvBrlWrite(s, 0xD23D, swap, kSpace0, flow);
  status |= prvBrlWrite(s, 0x7050, digitalI, kSpace0, flow);
  status |= prvBrlWrite(s, 0x7051, digitalQ, kSpace0, flow);
  status |= prvBrlWrite(s, 0x8204, digitalI, kSpace1, flow);
  status |= prvBrlWrite(s, 0x8205, digitalQ, kSpace1, flow);
  status |= prvBrlWrite(s, 0x8206, digitalI, kSpace1, flow);
  status |= prvBrlWrite(s, 0x8207, digitalQ, kSpace1, flow);
  // Read in steps 36-39. The values do not change the result; the fourth step starts the pass end.
  status |= prvStartMeasurement(s, flow);
  return prvSendStatus(status);
}

// After step 39, or at step 40.
ULONG prvPassEnd(CalibSlot* s, FlowContext* flow) {
  if (!prvRestore(s, flow)) return kCalibRunFailed;
  mcalibDcSetOrdinals(s);
  if (prvPath1(s)) {
    prvBrlSet(s, MIB_BDC_PATH, 0);
    // Step 9 comes next, so the new pass sets up again without repeating the saves of steps 0-8.
    s->step = 8;
    return prvSendStatus(mcalibSendReadRadioRegHc(s, 3, flow));
  }
  prvBrlSet(s, MIB_BDC_PATH, 1);
  if (prvBrlGet(s, MIB_BCAL_BAND) == 0) {
    // This has to come before the 5 GHz passes, which write their codes into the same ordinals.
    mcalibDcSaveResults(s);
    prvBrlSet(s, MIB_BCAL_BAND, 1);
    s->step = 8;
    return prvSendStatus(mcalibSendTuneCmd(s, 1, 40, FALSE, flow));
  }
  prvBrlSet(s, MIB_BCAL_BAND, 0);
  s->step = kSendStep;
  return prvSendStatus(mcalibDcSendDcCalibHc(s, flow));
}

// The work after the fourth step of a measurement, by that step.
ULONG prvMeasured(CalibSlot* s, ULONG step, FlowContext* flow) {
  LONG i = 0, q = 0;
  prvScaledPair(s, &i, &q);
  switch (step) {
    case 13:
      prvBrlSet(s, MIB_BDC_DIGITAL_I, static_cast<ULONG>(r128(i)));
      prvBrlSet(s, MIB_BDC_DIGITAL_Q, static_cast<ULONG>(r128(q)));
      s->step = 14;
      return prvStage1SetUp(s, flow);
    case 18: {
      prvBrlSet(s, MIB_BDC_S1_ZERO_I, static_cast<ULONG>(i));
      prvBrlSet(s, MIB_BDC_S1_ZERO_Q, static_cast<ULONG>(q));
      // The second measurement moves both DACs up from the midpoint: a step of 16 writes 144. Only
      // the low byte fits the register.
      const ULONG stepped = (prvBrlGet(s, MIB_BDC_S1_STEP) + 128) & 0xFF;
      NDIS_STATUS status = prvBrlRadio(s, prvBrlGet(s, MIB_BDC_S1_REG_I), stepped, flow);
      status |= prvBrlRadio(s, prvBrlGet(s, MIB_BDC_S1_REG_Q), stepped, flow);
      status |= prvBrlWrite(s, kFwIntegration, prvBrlGet(s, MIB_BDC_MEAS_DIVISOR), kSpace0, flow);
      status |= prvStartMeasurement(s, flow);
      return prvSendStatus(status);
    }
    case 22:
      prvBrlSet(s, MIB_BDC_S1_STEP_I, static_cast<ULONG>(i));
      prvBrlSet(s, MIB_BDC_S1_STEP_Q, static_cast<ULONG>(q));
      return prvStage1Decision(s, flow);
    case 26:
      // The values of this measurement are ignored. The first gain of stage 2 is set up in the
      // same call, which is why the step moves on to 27 here.
      if (mcalibWriteMaskRadioReg(s, 51, 8, 8, FALSE, flow) != NDIS_STATUS_SUCCESS) return kCalibRunFailed;
      s->step = 27;
      return prvStage2Iteration(s, flow);
    case 31: {
      prvBrlSet(s, MIB_BDC_S2_ZERO_I, static_cast<ULONG>(i));
      prvBrlSet(s, MIB_BDC_S2_ZERO_Q, static_cast<ULONG>(q));
      const ULONG stepped = (prvBrlGet(s, MIB_BDC_S2_STEP) + 128) & 0xFF;
      NDIS_STATUS status = prvBrlRadio(s, prvBrlGet(s, MIB_BDC_S2_REG_I), stepped, flow);
      status |= prvBrlRadio(s, prvBrlGet(s, MIB_BDC_S2_REG_Q), stepped, flow);
      status |= prvStartMeasurement(s, flow);
      return prvSendStatus(status);
    }
    case 35:
      prvBrlSet(s, MIB_BDC_S2_STEP_I, static_cast<ULONG>(i));
      prvBrlSet(s, MIB_BDC_S2_STEP_Q, static_cast<ULONG>(q));
      return prvStage2Decision(s, flow);
    default:  // 39
      s->step = kSendStep;
      return prvPassEnd(s, flow);
  }
}

// Whether a failed send of a measurement's read ends the run (the later reads are not
// checked).
bool prvReadChecked(ULONG step, ULONG position) {
  // The first read of a measurement is checked except at steps 19 and 36. Among the later reads,
  // step < 16 holds only for 11 and 12. Where the check is off, the run goes on waiting.
  if (position == 0) return step != 19 && step != 36;
  return step < 16;
}

}  // namespace
}  // namespace brlcal

using namespace brlcal;

void mcalibDcFillGainList() {
  static constexpr UCHAR kEntries[kDcGainEntries - 1][2] = {
      {1, 2},  {1, 4},  {1, 8},  {0, 129}, {0, 130}, {0, 132}, {0, 136}, {0, 65}, {0, 66},
      {0, 68}, {0, 72}, {0, 33}, {0, 34},  {0, 36},  {0, 40},  {0, 33},  {0, 34}};
  // Row k takes entry k - 1, which leaves row 0 free as the end mark of the search.
  for (ULONG k = 1; k < kDcGainEntries; k++) {
    // Every adapter writes the same values; skip the write once they stand.
    if (dcGainList[k][0] != kEntries[k - 1][0]) dcGainList[k][0] = kEntries[k - 1][0];
    if (dcGainList[k][1] != kEntries[k - 1][1]) dcGainList[k][1] = kEntries[k - 1][1];
  }
}

NDIS_STATUS mcalibDcSetOrdinals(CalibSlot* slot) {
  if (!slot) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  // None of these ordinals is read into the result payload, so they can be reset between passes
  // without losing codes or digital terms already found.
  static constexpr ULONG kDefaults[][2] = {{1046, 0},  {1047, 40000}, {1061, 16}, {1062, 32}, {1063, 2},
                                           {1064, 2},  {1065, 7},     {1066, 0},  {1067, 0},  {1068, 3}};
  for (const auto& d : kDefaults) prvBrlSet(slot, d[0], d[1]);
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS mcalibDcSetDefaultVals(CalibSlot* slot) {
  if (!slot) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  // 128 is the midpoint from which both stages start their DACs, so together with digital terms of
  // 0 it stands for no correction.
  for (ULONG o : {MIB_BDC_P1_S2_CODE_I, MIB_BDC_P1_S2_CODE_Q, MIB_BDC_P1_S1_CODE_I, MIB_BDC_P1_S1_CODE_Q})
    prvBrlSet(slot, o, 128);
  prvBrlSet(slot, MIB_BDC_DIGITAL_I, 0);
  prvBrlSet(slot, MIB_BDC_DIGITAL_Q, 0);
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS mcalibDcSaveResults(CalibSlot* slot) {
  if (!slot) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  // Copies eight codes in one go, which relies on both groups of ordinals being numbered without
  // gaps and in the same order.
  for (ULONG k = 0; k < 8; k++) prvBrlSet(slot, MIB_BDC_SAVED_CODES + k, prvBrlGet(slot, MIB_BDC_P1_S1_CODE_I + k));
  prvBrlSet(slot, MIB_BDC_SAVED_DIGITAL_I, prvBrlGet(slot, MIB_BDC_DIGITAL_I));
  prvBrlSet(slot, MIB_BDC_SAVED_DIGITAL_Q, prvBrlGet(slot, MIB_BDC_DIGITAL_Q));
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS mcalibDcSendDcCalibHc(CalibSlot* slot, FlowContext* flow) {
  if (!slot) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  // Offsets missing from kLayout, such as 0-3 and 12-13, go out as zero.
  UCHAR payload[kDcResultBytes] = {0};
  auto put = [&](ULONG offset, ULONG ordinal) {
    const ULONG v = prvBrlGet(slot, ordinal);
    // Values are stored as 16 bits, low byte first; a negative term keeps its two's complement
    // form, so -3 becomes FD FF.
    payload[offset] = static_cast<UCHAR>(v);
    payload[offset + 1] = static_cast<UCHAR>(v >> 8);
  };
  // Stage 2 then stage 1 codes as {path 0 I, path 1 I, path 0 Q, path 1 Q}; the digital
  // terms twice; the same again from the first band's copies.
  static constexpr ULONG kLayout[][2] = {
      {4, 1085},  {6, 1081},  {8, 1086},  {10, 1082}, {14, 1083}, {16, 1079}, {18, 1084}, {20, 1080},
      {24, 1057}, {26, 1058}, {28, 1057}, {30, 1058}, {40, 1093}, {42, 1089}, {44, 1094}, {46, 1090},
      {50, 1091}, {52, 1087}, {54, 1092}, {56, 1088}, {60, 1059}, {62, 1060}, {64, 1059}, {66, 1060}};
  for (const auto& f : kLayout) put(f[0], f[1]);
  return prvBrlSendResult(slot, flow, payload, sizeof(payload));
}

// Runs one step per call: it takes the reply to the previous command, does the work of the step
// and sends the next command. The state lives in s->step, the ordinals and the private area, since
// nothing local survives between calls.
ULONG mcalibDcCalibrate(CalibSlot* slot, FlowContext* flow) {
  if (!slot || !flow || !slot->service) {
    BREADCRUMB();
    return kCalibRunFailed;
  }
  CalibSlot* s = slot;
  const ULONG step = s->step;
  if (step <= 8) {
    const SaveRow& row = kSaveRows[step];
    if (step == 0) {
      mcalibDcFillGainList();
      prvBrlSet(s, MIB_BDC_PATH, 1);
    } else {
      ULONG value = 0;
      NDIS_STATUS status = row.radioReply ? prvBrlReplyRadio(s, &value) : prvBrlReplyWord(s, &value);
      if (status == NDIS_STATUS_SUCCESS)
        status = row.ordinal == MIB_BDC_IQ_SWAP ? prvBrlSet(s, row.ordinal, value) : prvBrlSaveOnce(s, row.ordinal, value);
      if (status != NDIS_STATUS_SUCCESS) return kCalibRunFailed;
    }
    // The last saved register needs no further read, so the pass set-up runs in the same call and
    // the step is moved to 9 to match.
    if (step == 8) {
      s->step = 9;
      return prvPassSetUp(s, flow);
    }
    return prvSendStatus(row.radioRead ? mcalibSendReadRadioRegHc(s, static_cast<UCHAR>(row.next), flow)
                                       : mcalibSendReadMibHc(s, row.next, row.space, flow));
  }
  if (step == 9) return prvPassSetUp(s, flow);
  if (step == 14) return prvStage1SetUp(s, flow);
  if (step == 27) return prvStage2Iteration(s, flow);
  if (step == kPassEndStep) return prvPassEnd(s, flow);
  if (step == kSendStep) return prvSendStatus(mcalibDcSendDcCalibHc(s, flow));
  // Reached when the result command has completed. Step 0 makes the slot ready for another run.
  if (step > kSendStep) {
    s->step = 0;
    return kCalibRunDone;
  }
  // Steps 10-13, 15-26, 28-39: the four steps of a measurement, M's first at 10, 15, 19,
  // 23, 28, 32, 36.
  static constexpr ULONG kFirst[] = {10, 15, 19, 23, 28, 32, 36};
  ULONG first = 10;
  // Picks the last start not above the step, so kFirst must stay ascending: step 17 gives start 15
  // and position 2. Steps 14 and 27 lie between measurements and have been handled above.
  for (ULONG f : kFirst)
    if (f <= step) first = f;
  const ULONG position = step - first;
  if (position == 0) {
    const NDIS_STATUS status = mcalibSendReadMibHc(s, kFwDcI, kSpace4, flow);
    return status != NDIS_STATUS_SUCCESS && prvReadChecked(step, 0) ? kCalibRunFailed : kCalibRunWaiting;
  }
  static constexpr ULONG kKeep[3] = {MIB_BDC_MEAS_9004, MIB_BDC_MEAS_9005, MIB_BDC_MEAS_9006};
  if (prvKeepWord(s, kKeep[position - 1]) != NDIS_STATUS_SUCCESS) return kCalibRunFailed;
  if (position < 3) {
    const NDIS_STATUS status = mcalibSendReadMibHc(s, position == 1 ? kFwDcMixed : kFwDcQ, kSpace0, flow);
    return status != NDIS_STATUS_SUCCESS && prvReadChecked(step, position) ? kCalibRunFailed : kCalibRunWaiting;
  }
  return prvMeasured(s, step, flow);
}
