// The Calvex TX IQ measurement layer (one loopback measurement, chain set-up, LO
// correction, magnitude) and the transmit gain search.
#include "win_driver/lower_mac/calibration_scripts/mcalib_scripts_internal.h"

namespace cvxcal {
namespace {

// Each chain has its own field in a shared word, 9 bits apart for phase and 10 bits apart for
// amplitude. Amplitude 255 on chain 1 is written as 255 << 10 = 0x3FC00.
constexpr ULONG kPhaseShift[3] = {0, 9, 18};
constexpr ULONG kAmplitudeShift[3] = {0, 10, 20};
constexpr USHORT kGainRegister[3] = {6, 8, 9};
// Slopes from 37500 to 62500 inclusive leave the starting gain code unchanged.
constexpr LONG kTargetSlope = 50000, kTolerance = 12500;

}  // namespace

// Takes the integer square root of I² + Q² bit by bit, then one Newton step. The remainder is at
// most 2r, so that step adds 1 only when the energy is one below a perfect square: I = Q = 2 gives
// e = 8, r = 2 and a result of 3. Zero input returns 0 without dividing.
ULONG calibCvxIqMagnitude(ULONG i, ULONG q) {
  const LONG64 si = prvSign24(i), sq = prvSign24(q);
  const ULONG64 e = static_cast<ULONG64>(si * si) + static_cast<ULONG64>(sq * sq);
  ULONG64 r = 0, rem = e;
  for (int bit = 31; bit >= 0; bit--) {
    const ULONG64 b = 1ull << bit;
    // (2r + b)b is the growth of r² when b is added to r, so the remainder can be compared without
    // squaring again.
    const ULONG64 trial = (2 * r + b) * b;
    if (rem >= trial) {
      r += b;
      rem -= trial;
    }
  }
  if (e != r * r && r != 0) return static_cast<ULONG>(r + (e - r * r) / (2 * r));
  return static_cast<ULONG>(r);
}

// Counts the thresholds reached: ratio 1 gives 0, 5 gives 3 and 159 gives the maximum of 11.
ULONG prvCvxTxGainAdjustment(ULONG ratio) {
  // floor(1000 log10 n) at the first n of each adjustment: 5 × entry / 1000 changes there.
  static constexpr ULONG kFirst[] = {2, 3, 4, 7, 10, 16, 26, 40, 64, 100, 159};
  ULONG adjustment = 0;
  for (ULONG first : kFirst)
    if (ratio >= first) adjustment++;
  return adjustment;
}

// Packs coarse above a four-bit fine value. The defaults equal the start codes 0x12 and 0x32 of
// calibCvxTxIqFindTxGain, so fine moves relative to the gain at which the slope was measured. On
// channel 6, slope 20000 gives ratio 2, adjustment 1 and code 0x13; slope 0 keeps 0x12.
ULONG prvCvxTxGainCode(ULONG channel, LONG slope, BOOLEAN* raised) {
  const bool band24 = channel <= 14;
  LONG coarse = band24 ? 1 : 3, fine = 2;
  *raised = FALSE;
  if (slope < 0) {
    coarse = band24 ? 0 : 2;
    fine = 3;
  } else {
    // The raised flag reports that this branch ran, not that the code changed: slope 30000 has
    // ratio 1 and adjustment 0, so fine stays 2.
    if (slope > 0 && slope < kTargetSlope - kTolerance) {
      LONG ratio = kTargetSlope / slope;
      if (ratio < 1) {
        dbgLogBreadcrumb("calibCvxTxIqFindTxGain", __LINE__);
        ratio = 1;
      } else if (ratio > 159) {
        dbgLogBreadcrumb("calibCvxTxIqFindTxGain", __LINE__);
        ratio = 159;
      }
      fine += static_cast<LONG>(prvCvxTxGainAdjustment(static_cast<ULONG>(ratio)));
      *raised = TRUE;
      // A fine value above 10 becomes 5 rather than 10: slope 500 gives ratio 100, adjustment 10
      // and fine 12, hence 5.
      if (static_cast<ULONG>(fine) > 10) fine = 5;
    }
    if (slope > kTargetSlope + kTolerance) {
      LONG ratio = slope / kTargetSlope;
      if (ratio < 1) {
        dbgLogBreadcrumb("calibCvxTxIqFindTxGain", __LINE__);
        ratio = 1;
      } else if (ratio > 159) {
        dbgLogBreadcrumb("calibCvxTxIqFindTxGain", __LINE__);
        ratio = 159;
      }
      fine -= static_cast<LONG>(prvCvxTxGainAdjustment(static_cast<ULONG>(ratio)));
      if (fine < 0) fine = 1;
    }
  }
  return static_cast<ULONG>(coarse * 16 + fine);
}

// Arguments: phase, amplitude, kind, option.
ULONG calibCvxTxIqMeasure(CalibSlot* s) {
  CvxTxIqVariables* v = prvVariables<CvxTxIqVariables>(s);
  ULONG* L = prvLocals(s);
  const ULONG* a = prvArgs(s);
  const ULONG c = v->chain < 3 ? v->chain : 0;
  switch (L[0]++) {
    case 0: return prvWriteMib(s, kSpace0, 0xD206, a[0] << kPhaseShift[c]);
    case 1: return prvWriteMib(s, kSpace0, 0xD207, a[1] << kAmplitudeShift[c]);
    case 2: return prvRun(s, calibCvxTxIqApplyLoCorrection, v->gainCode);
    case 3: return prvRun(s, calibCvxTxIqStartMeasurement, v->chain, a[2], a[3]);
    case 4: return prvReadMib(s, kSpace4, 0xD220, &v->measI);
    case 5: return prvReadMib(s, kSpace4, 0xD221, &v->measQ);
    default:
      v->magnitude = static_cast<LONG>(calibCvxIqMagnitude(v->measI, v->measQ));
      return kCalibStepFinished;
  }
}

// Arguments: chain, kind, option. Local 1: the 1x2 flag.
ULONG calibCvxTxIqStartMeasurement(CalibSlot* s) {
  ULONG* L = prvLocals(s);
  const ULONG* a = prvArgs(s);
  static constexpr ULONG kSetup[3][3] = {{1, 1, 10}, {2, 2, 20}, {4, 0, 33}};
  static constexpr ULONG kSetup1x2[3] = {2, 0, 17};
  // The row is chosen again on each call, so the flag fetched by step 0 takes effect from step 1
  // on. On a 1x2 device the one row replaces the per-chain rows.
  const ULONG* row = L[1] ? kSetup1x2 : kSetup[a[0] < 3 ? a[0] : 0];
  switch (L[0]++) {
    case 0: return prvOp(s, CE_IS_CVX1X2_OP, P(&L[1]));
    case 1: return prvWriteMib(s, kSpace0, 0xD21B, row[0]);
    case 2: return prvWriteMib(s, kSpace0, 0xD21C, row[1]);
    case 3: return prvWriteMib(s, kSpace2, 2, row[2]);
    case 4: return prvWriteMib(s, kSpace0, 0xD205, a[2]);
    // Written last, after the words that configure the measurement; kind 4 gives 9.
    case 5: return prvWriteMib(s, kSpace0, 0xD200, 2 * a[1] + 1);
    default: return kCalibStepFinished;
  }
}

// Argument: gain code.
ULONG calibCvxTxIqApplyLoCorrection(CalibSlot* s) {
  CvxTxIqVariables* v = prvVariables<CvxTxIqVariables>(s);
  ULONG* L = prvLocals(s);
  const ULONG at = L[0]++;
  if (at >= 9) return kCalibStepFinished;
  LONG xy[6] = {};
  CalibSlot* lo = s->service ? s->service->slots[CALIB_SLOT_LO_LEAKAGE] : nullptr;
  const ULONG step = prvArgs(s)[0] & 0xF;
  if (lo && v->chanIndex < kCalibChannels && step < kLoGainSteps) {
    // Results take 72 bytes per channel and 6 per gain step, as x, y pairs by chain. Channel index
    // 2 with gain code 0x13 starts at 2 * 72 + 3 * 6 = 162.
    const int8_t* e = &prvPrivate<CvxLoPrivate>(lo)->results[v->chanIndex * 72 + step * 6];
    for (int k = 0; k < 6; k++) xy[k] = e[k];
  }
  const ULONG chain = at / 3;
  const LONG x = xy[2 * chain], y = xy[2 * chain + 1];
  switch (at % 3) {
    case 0:
      // Both values are cut to 9-bit two's complement, y above x: x = -3, y = 5 gives 0xBFD.
      return prvWriteMib(s, kSpace0, 0xD208 + chain,
                         ((static_cast<ULONG>(y) & 0x1FF) << 9) | (static_cast<ULONG>(x) & 0x1FF));
    case 1: return prvWriteMib(s, kSpace1, 0x8200 + 2 * chain, static_cast<ULONG>(x));
    default: return prvWriteMib(s, kSpace1, 0x8201 + 2 * chain, static_cast<ULONG>(y));
  }
}

// Locals: 0 position, 1 m240, 2 1x2 flag.
ULONG calibCvxTxIqFindTxGain(CalibSlot* s) {
  CvxTxIqVariables* v = prvVariables<CvxTxIqVariables>(s);
  ULONG* L = prvLocals(s);
  const ULONG c = v->chain < 3 ? v->chain : 0;
  const ULONG start = v->channel <= 14 ? 0x12 : 0x32;
  switch (L[0]++) {
    case 0: return prvOp(s, CE_WRITE_RADIO_OP, kGainRegister[c], start);
    case 1: return prvRun(s, calibCvxTxIqApplyLoCorrection, start);
    // Amplitude 240 in each of the three 10-bit fields; the later 0x10E4390E holds 270 in the same
    // way.
    case 2: return prvWriteMib(s, kSpace0, 0xD207, 0x0F03C0F0);
    case 3: return prvWriteMib(s, kSpace0, 0xD206, 0);
    case 4: return prvRun(s, calibCvxTxIqStartMeasurement, v->chain, 4, 255);
    case 5: return prvReadMib(s, kSpace4, 0xD220, &v->measI);
    case 6: return prvReadMib(s, kSpace4, 0xD221, &v->measQ);
    case 7:
      L[1] = calibCvxIqMagnitude(v->measI, v->measQ);
      return prvWriteMib(s, kSpace0, 0xD207, 0x10E4390E);
    case 8: return prvWriteMib(s, kSpace0, 0xD206, 0);
    case 9: return prvRun(s, calibCvxTxIqStartMeasurement, v->chain, 4, 255);
    case 10: return prvReadMib(s, kSpace4, 0xD220, &v->measI);
    case 11: return prvReadMib(s, kSpace4, 0xD221, &v->measQ);
    case 12: {
      const LONG slope = static_cast<LONG>(calibCvxIqMagnitude(v->measI, v->measQ) - L[1]);
      BOOLEAN raised = FALSE;
      v->gainCode = prvCvxTxGainCode(v->channel, slope, &raised);
      // Both outcomes go on to write the gain code. A raised gain first changes 0xD20B and
      // d20bWord; otherwise d20bWord keeps the value from the firmware set-up, and its low byte is
      // stored with the results.
      if (raised) {
        v->d20bWord = 0x43;
        return prvWriteMib(s, kSpace0, 0xD20B, 0x434343);
      }
      L[0] = 14;
    }
      [[fallthrough]];
    case 13: return prvOp(s, CE_WRITE_RADIO_OP, kGainRegister[c], v->gainCode);
    case 14:
      // Only chain 1 needs the 1x2 flag, to choose between 17 and 20, so the other chains skip the
      // query.
      if (c == 1) return prvOp(s, CE_IS_CVX1X2_OP, P(&L[2]));
      L[0] = 16;
      [[fallthrough]];
    case 15: return prvWriteMib(s, kSpace2, 2, c == 0 ? 10 : c == 2 ? 33 : L[2] ? 17 : 20);
    default: return kCalibStepFinished;
  }
}

}  // namespace cvxcal
