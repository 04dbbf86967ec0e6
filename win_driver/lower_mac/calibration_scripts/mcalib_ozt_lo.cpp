// The Ostrel LO leakage calibration (slot 3): on the single chain, per channel two
// three-point null estimates at gains 7 and 1, a refined one in a window around their
// gain-independent part, and the corrections of eight gain steps (calibration type 9).
#include "win_driver/lower_mac/calibration_scripts/mcalib_ozt_internal.h"

namespace cvxcal {

// Runs as a chain of resumable steps: each entry advances local 0, returns one operation or nested
// script, and carries on from there at the next entry. For each channel, measured points are
// scaled and fitted to a null estimate, and the estimates are split into a gain-independent part
// (cx, cy) and a gain-dependent part (dx, dy) from which the stored byte pairs are computed. All
// levels share one OztLoVariables, so an estimate must be copied out of resultX and resultY before
// the next fit. Registers are saved before the first channel and restored after the results are
// sent.
const ULONG kOztLoGain[kOztLoSteps] = {1000, 891, 794, 707, 631, 562, 501, 446};

namespace {

constexpr USHORT kFwList[kOztLoFwWords] = {0xD20D, 0xD211, 0xD210, 0xD202, 0xD201, 0xD203, 0xD20B, 0xD21B,
                                           0xD208, 0x8000, 0xD205, 0xD212, 0xD213, 0xD214, 0x4304, 0xD21C};
// Paired with kFwList by index, so both arrays must be reordered together: 0xD202 at index 3 gets
// 0x1F4000FF and 0xD20B at index 6 gets 0x30.
constexpr ULONG kFwSetup[kOztLoFwWords] = {1, 0, 0, 0x1F4000FF, 3, 4, 0x30, 1, 0, 3, 0, 0, 0, 0, 0x3FF, 2};
constexpr USHORT kSpace2List[3] = {2, 3, 4};
constexpr ULONG kSpace2Setup[3] = {7, 255, 255};
constexpr USHORT kRadioList[kOztLoRadioRegs] = {0x19, 0x18, 0x14, 0x15};
constexpr USHORT kRadioSetup[kOztLoRadioRegs] = {0x240, 0x4, 0xBF, 0};
constexpr USHORT kGainRegister = 0x15;
// Must stay equal to the last entry of kOztLoGain, so that dx / G[7] gives back the estimate m3x
// measured at gain 7.
constexpr LONG kMeasureGainFactor = 446;  // G[7]

ULONG calibOztLoSaveRestore(CalibSlot* s) {
  OztLoPrivate* p = prvPrivate<OztLoPrivate>(s);
  return prvOztSaveRestore(s, {kFwList, kOztLoFwWords, p->savedFw, kSpace2List, 3, p->savedSpace2, kRadioList,
                               kOztLoRadioRegs, p->savedRadio, p->saveFlags});
}

// Arguments: X, Y. Leaves rawA and rawB.
ULONG calibOztLoMeasurePoint(CalibSlot* s) {
  OztLoVariables* v = prvVariables<OztLoVariables>(s);
  ULONG* L = prvLocals(s);
  const ULONG* a = prvArgs(s);
  switch (L[0]++) {
    // Both coordinates are packed as 9-bit two's complement, Y above X: X = 5, Y = -5 gives (0x1FB
    // << 9) | 5 = 0x3F605.
    case 0: return prvWriteMib(s, kSpace0, 0xD208, ((a[1] & 0x1FF) << 9) | (a[0] & 0x1FF));
    case 1: return prvWriteMib(s, kSpace0, 0xD200, 1);
    case 2: return prvReadMib(s, kSpace4, 0xD220, &v->rawA);
    case 3: return prvReadMib(s, kSpace4, 0xD221, &v->rawB);
    default: return kCalibStepFinished;
  }
}

// Arguments: gain, X1, Y1, X2, Y2, X3, Y3, d. Leaves resultX, resultY.
ULONG calibOztLoSingleIteration(CalibSlot* s) {
  OztLoVariables* v = prvVariables<OztLoVariables>(s);
  ULONG* L = prvLocals(s);
  const ULONG* a = prvArgs(s);
  const ULONG at = L[0]++;
  if (at == 0) return prvOp(s, CE_WRITE_RADIO_OP, kGainRegister, a[0] & 0xFFFF);
  // Each entry from 2 on collects the point started by the entry before it: entry 2 stores point 1
  // and starts point 2, and entry 4 stores point 3 and goes on to the fit.
  if (at > 1) {
    v->p[at - 2] = prvOztLoScale(v->rawA);
    v->q[at - 2] = prvOztLoScale(v->rawB);
  }
  if (at < 4) return prvRun(s, calibOztLoMeasurePoint, a[1 + 2 * (at - 1)], a[2 + 2 * (at - 1)]);
  prvOztLoEstimate(s, v->p[0], v->p[1], v->p[2], v->q[0], v->q[1], v->q[2], static_cast<LONG>(a[7]));
  return kCalibStepFinished;
}

// Local 1: channel index.
ULONG calibOztLoIterChannels(CalibSlot* s) {
  OztLoVariables* v = prvVariables<OztLoVariables>(s);
  ULONG* L = prvLocals(s);
  // A reference into the stored locals, because the index must survive the return at each step;
  // the first channel relies on the locals starting at zero.
  ULONG& k = L[1];
  for (;;) {
    switch (L[0]++) {
      case 0: {
        if (k >= kOztChannels) return kCalibStepFinished;
        const ULONG ch = kOztChannelList[k];
        return prvOp(s, CE_TUNE_OP, ch > 14 ? 1 : 0, ch, 0);
      }
      case 1: return prvWriteMibs(s, kSpace2, kSpace2List, kSpace2Setup, 3);
      case 2: return prvWriteMibs(s, kSpace0, kFwList, kFwSetup, kOztLoFwWords);
      case 3: return prvWriteRadios(s, kRadioList, kRadioSetup, kOztLoRadioRegs);
      case 4: return prvWriteMib(s, kSpace0, 0xD20B, 0x30);
      // The points (5, 5), (5, -5) and (-5, -5) are three corners of a square, and the last
      // argument is its half-width. The fit depends on this order.
      case 5: return prvRun(s, calibOztLoSingleIteration, 7, 5, 5, 5, -5, -5, -5, 5);
      case 6:
        v->m1x = v->resultX;
        v->m1y = v->resultY;
        return prvRun(s, calibOztLoSingleIteration, 1, 5, 5, 5, -5, -5, -5, 5);
      case 7: {
        v->m2x = v->resultX;
        v->m2y = v->resultY;
        v->cx = prvCvxLoCentre(v->m1x, v->m2x);
        v->cy = prvCvxLoCentre(v->m1y, v->m2y);
        const LONG cX = prvOztLoWindowCentre(v->cx), cY = prvOztLoWindowCentre(v->cy);
        return prvRun(s, calibOztLoSingleIteration, 7, cX + 5, cY + 5, cX + 5, cY - 5, cX - 5, cY - 5, 5);
      }
      default:
        v->m3x = v->resultX;
        v->m3y = v->resultY;
        // Scaled by the gain factor of the measurement, so that dividing by another step's factor
        // converts the offset to that step.
        v->dx = prvMul32(kMeasureGainFactor, v->m3x);
        v->dy = prvMul32(kMeasureGainFactor, v->m3y);
        calibOztLoStoreResults(s, k);
        k++;
        // Going back to step 0 without returning lets the same entry tune the next channel or
        // finish.
        L[0] = 0;
        continue;
    }
  }
}

}  // namespace

LONG prvOztLoScale(ULONG raw) {
  // The low 24 bits sign-extended, times 256: the 32-bit shift of the word.
  return static_cast<LONG>(static_cast<LONG64>(prvSign24(raw)) * 256 / 8000);
}

// The estimates are the null position times -1000, hence the sign change: c = 3400 gives -3, so
// the refined points lie at 2 and -8 on that axis.
LONG prvOztLoWindowCentre(LONG c) { return -(c / 1000); }

void prvOztLoEstimate(CalibSlot* s, LONG p1, LONG p2, LONG p3, LONG q1, LONG q2, LONG q3, LONG d) {
  OztLoVariables* v = prvVariables<OztLoVariables>(s);
  // Treats p and q as linear in X and Y and solves for the point where both are zero. Dividing the
  // determinant by 1000 makes the results -1000 times that point. With d = 5, p = 300, 300, -700
  // and q = 800, -200, -200, det is -1000, nx 2000000 and ny 3000000, so resultX is -2000 and
  // resultY 3000: a null at (2, -3).
  const LONG det = prvDiv32(prvSub32(prvMul32(prvSub32(p1, p2), prvSub32(q2, q3)),
                                     prvMul32(prvSub32(p2, p3), prvSub32(q1, q2))),
                            1000);
  // Also reached when the undivided determinant is below 1000 in magnitude. The results of the
  // previous fit then stand.
  if (det == 0) {
    dbgLogBreadcrumb("calibOztLoSingleIteration", 314);
    return;
  }
  const LONG sq = prvAdd32(q1, q3), sp = prvAdd32(p1, p3);
  const LONG ny = prvMul32(prvSub32(prvMul32(sq, prvSub32(p2, p3)), prvMul32(sp, prvSub32(q2, q3))), d);
  const LONG nx = prvMul32(prvSub32(prvMul32(sq, prvSub32(p1, p2)), prvMul32(sp, prvSub32(q1, q2))), d);
  v->resultY = prvSub32(0, prvDiv32(ny, det));
  v->resultX = prvDiv32(nx, det);
}

void calibOztLoStoreResults(CalibSlot* s, ULONG k) {
  OztLoVariables* v = prvVariables<OztLoVariables>(s);
  OztLoPrivate* p = prvPrivate<OztLoPrivate>(s);
  if (k >= kOztChannels) return;
  for (ULONG j = 0; j < kOztLoSteps; j++) {
    const LONG g = static_cast<LONG>(kOztLoGain[j]);
    // With cx = 3000 and m3x = 1000, dx is 446000: step 0 gives -(3446 / 1000) = -3 and step 7
    // gives -(4000 / 1000) = -4.
    const LONG x = -(prvAdd32(v->dx / g, v->cx) / 1000);
    const LONG y = -(prvAdd32(v->dy / g, v->cy) / 1000);
    int8_t* e = &p->results[k * 16 + j * 2];
    e[0] = static_cast<int8_t>(x & 0xFF);
    e[1] = static_cast<int8_t>(y & 0xFF);
  }
}

}  // namespace cvxcal

using namespace cvxcal;

ULONG calibOztLoCalib(CalibSlot* s) {
  ULONG* L = prvLocals(s);
  switch (L[0]++) {
    case 0: return prvRun(s, calibOztLoSaveRestore, kSaveMode);
    case 1: return prvRun(s, calibOztLoIterChannels, 0xFFFFFFFFu);
    case 2: return prvRun(s, calibOztLoSendResults, 0xFFFFFFFFu);
    case 3: return prvRun(s, calibOztLoSaveRestore, 16);
    default: return kCalibStepFinished;
  }
}

ULONG calibOztLoSendResults(CalibSlot* s) {
  ULONG* L = prvLocals(s);
  if (L[0]++ == 0) return prvSendResults(s, 9, prvPrivate<OztLoPrivate>(s)->results, kOztLoResultBytes);
  return kCalibStepFinished;
}
