// The Ostrel TX IQ calibration script (slot 4): per channel the set-up and two passes of
// a phase and an amplitude secant step on the single chain, the LO correction taken from
// slot 3's table; calibration type 11.
#include "win_driver/lower_mac/calibration_scripts/mcalib_ozt_internal.h"

namespace cvxcal {
namespace {

// Searches, channel by channel, for the phase and amplitude at which paired measurements balance.
// Each refinement pass takes four probes to move the phase, then four more at the new phase to
// move the amplitude, and the final values are stored as 16-bit pairs for sending. Every
// measurement leaves its outcome in the shared magnitude variable, so the caller must copy it to a
// probe before starting another. The LO correction is read from slot 3's private area before each
// measurement, so that slot's results should be in place first.
constexpr USHORT kFwList[kOztTxIqFwWords] = {0xD21C, 0xD20D, 0xD211, 0xD210, 0xD202, 0xD201,
                                             0xD203, 0xD21B, 0xD20B, 0x8000, 0xD205, 0xD212,
                                             0xD213, 0xD214, 0x4304, 0xD206, 0xD207};
constexpr USHORT kSpace2List[3] = {2, 3, 4};
constexpr USHORT kRadioList[kOztTxIqRadioRegs] = {0x19, 0x18, 0x14, 0x15};
struct SetupWord {
  ULONG space;
  USHORT address;
  ULONG value;
};
// Written one row per entry by calibOztTxIqSetupFirmware, whose bound must match the row count.
// The save list also holds 0xD21C, 0xD206 and 0xD207, which are not set here but are written by
// later steps.
constexpr SetupWord kFwSetup[17] = {{kSpace2, 2, 7},        {kSpace2, 3, 255},  {kSpace2, 4, 255},
                                    {kSpace0, 0xD20D, 1},   {kSpace0, 0xD211, 0}, {kSpace0, 0xD210, 0},
                                    {kSpace0, 0xD202, 0x1F4000FF}, {kSpace0, 0xD201, 3}, {kSpace0, 0xD203, 2},
                                    {kSpace0, 0xD21B, 1},   {kSpace0, 0xD20B, 0x20}, {kSpace0, 0x8000, 3},
                                    {kSpace0, 0xD205, 0},   {kSpace0, 0xD212, 0}, {kSpace0, 0xD213, 0},
                                    {kSpace0, 0xD214, 0},   {kSpace0, 0x4304, 0x3FF}};

OztTxIqVariables* Vars(CalibSlot* s) { return prvVariables<OztTxIqVariables>(s); }

ULONG calibOztTxIqSaveRestore(CalibSlot* s) {
  OztTxIqPrivate* p = prvPrivate<OztTxIqPrivate>(s);
  return prvOztSaveRestore(s, {kFwList, kOztTxIqFwWords, p->savedFwWords, kSpace2List, 3, p->savedSpace2Words,
                               kRadioList, kOztTxIqRadioRegs, p->savedRadioRegs, p->saveFlags});
}

ULONG calibOztTxIqSetupFirmware(CalibSlot* s) {
  ULONG* L = prvLocals(s);
  const ULONG at = L[0]++;
  if (at >= 17) return kCalibStepFinished;
  return prvWriteMib(s, kFwSetup[at].space, kFwSetup[at].address, kFwSetup[at].value);
}

ULONG calibOztTxIqSetupRadio(CalibSlot* s) {
  ULONG* L = prvLocals(s);
  switch (L[0]++) {
    case 0: return prvOp(s, CE_WRITE_RADIO_OP, 0x19, 0x240);
    case 1: return prvOp(s, CE_WRITE_RADIO_OP, 0x18, 0x4);
    case 2: return prvOp(s, CE_WRITE_RADIO_OP, 0x14, 0xBF);
    // The low three bits of this register later select the gain step of the LO correction; the
    // script sets radioGain to 0, which is step 0.
    case 3: return prvOp(s, CE_WRITE_RADIO_OP, 0x15, Vars(s)->radioGain & 0xFFFF);
    default: return kCalibStepFinished;
  }
}

ULONG calibOztTxIqApplyLoCorrection(CalibSlot* s) {
  OztTxIqVariables* v = Vars(s);
  ULONG* L = prvLocals(s);
  switch (L[0]++) {
    case 0: return prvOp(s, CE_READ_RADIO_OP, 0x15, P(&v->gainStepReg));
    // The table lookup waits for this step because gainStepReg is filled by the radio read of the
    // step before. Masking with 7 keeps the step within the eight table rows.
    case 1: return prvWriteMib(s, kSpace0, 0xD208, prvOztTxIqLoWord(s, v->chanIndex, v->gainStepReg & 7));
    default: return kCalibStepFinished;
  }
}

// Arguments: phase, amplitude, kind.
ULONG calibOztTxIqMeasure(CalibSlot* s) {
  OztTxIqVariables* v = Vars(s);
  ULONG* L = prvLocals(s);
  const ULONG* a = prvArgs(s);
  switch (L[0]++) {
    case 0: return prvRun(s, calibOztTxIqApplyLoCorrection);
    case 1: return prvWriteMib(s, kSpace0, 0xD206, a[0]);
    case 2: return prvWriteMib(s, kSpace0, 0xD207, a[1]);
    // Bit 0 is set for every kind and the kind sits above it: kinds 1 to 4 write 3, 5, 7 and 9.
    case 3: return prvWriteMib(s, kSpace0, 0xD200, 2 * a[2] + 1);
    case 4: return prvReadMib(s, kSpace4, 0xD220, &v->measI);
    case 5: return prvReadMib(s, kSpace4, 0xD221, &v->measQ);
    default:
      v->magnitude = static_cast<LONG>(calibCvxIqMagnitude(v->measI, v->measQ));
      return kCalibStepFinished;
  }
}

ULONG calibOztTxIqRefinePass(CalibSlot* s) {
  OztTxIqVariables* v = Vars(s);
  ULONG* L = prvLocals(s);
  const LONG st = v->refineStep;
  switch (L[0]++) {
    // 0xD205 is 0 during the phase probes and 255 during the amplitude probes, and each half has
    // its own pair of measurement kinds: 1 and 2, then 3 and 4.
    case 0: return prvWriteMib(s, kSpace0, 0xD205, 0);
    case 1: return prvRun(s, calibOztTxIqMeasure, v->phase + st, v->amplitude, 1);
    case 2: v->probe1 = v->magnitude; return prvRun(s, calibOztTxIqMeasure, v->phase + st, v->amplitude, 2);
    case 3: v->probe2 = v->magnitude; return prvRun(s, calibOztTxIqMeasure, v->phase - st, v->amplitude, 1);
    case 4: v->probe3 = v->magnitude; return prvRun(s, calibOztTxIqMeasure, v->phase - st, v->amplitude, 2);
    case 5:
      v->probe4 = v->magnitude;
      // Updated before the amplitude half starts, so that all four amplitude probes use the new
      // phase.
      v->phase = calibOztIqSecantUpdate(v->phase, st, v->probe1, v->probe2, v->probe3, v->probe4);
      return prvWriteMib(s, kSpace0, 0xD205, 255);
    case 6: return prvRun(s, calibOztTxIqMeasure, v->phase, v->amplitude + st, 3);
    case 7: v->probe1 = v->magnitude; return prvRun(s, calibOztTxIqMeasure, v->phase, v->amplitude + st, 4);
    case 8: v->probe2 = v->magnitude; return prvRun(s, calibOztTxIqMeasure, v->phase, v->amplitude - st, 3);
    case 9: v->probe3 = v->magnitude; return prvRun(s, calibOztTxIqMeasure, v->phase, v->amplitude - st, 4);
    default:
      v->probe4 = v->magnitude;
      v->amplitude = calibOztIqSecantUpdate(v->amplitude, st, v->probe1, v->probe2, v->probe3, v->probe4);
      return kCalibStepFinished;
  }
}

// Argument: channel index.
ULONG calibOztTxIqChannel(CalibSlot* s) {
  OztTxIqVariables* v = Vars(s);
  ULONG* L = prvLocals(s);
  for (;;) {
    switch (L[0]++) {
      case 0:
        v->chanIndex = prvArgs(s)[0];
        return prvRun(s, calibOztTxIqSetupFirmware);
      case 1: return prvRun(s, calibOztTxIqSetupRadio);
      case 2: return prvWriteMib(s, kSpace0, 0xD21C, 2);
      case 3:
        v->refinePass = 0;
        continue;
      case 4:
        // Local 0 is already 5 here, so when the pass completes the next entry counts it at step 5
        // and loops back to this test.
        if (v->refinePass < v->refinePasses) return prvRun(s, calibOztTxIqRefinePass);
        // Skips the counting step and goes straight to storing the result.
        L[0] = 6;
        continue;
      case 5:
        v->refinePass++;
        L[0] = 4;
        continue;
      default: {
        if (v->chanIndex < kOztChannels) {
          UCHAR* e = prvPrivate<OztTxIqPrivate>(s)->txIqResults + 4 * v->chanIndex;
          // Stored low byte first whatever the host's byte order: a phase of -3 becomes FD FF and
          // an amplitude of 255 becomes FF 00.
          e[0] = static_cast<UCHAR>(v->phase);
          e[1] = static_cast<UCHAR>(static_cast<ULONG>(v->phase) >> 8);
          e[2] = static_cast<UCHAR>(v->amplitude);
          e[3] = static_cast<UCHAR>(static_cast<ULONG>(v->amplitude) >> 8);
        }
        return kCalibStepFinished;
      }
    }
  }
}

}  // namespace

LONG calibOztIqSecantUpdate(LONG x, LONG s, LONG p1, LONG p2, LONG p3, LONG p4) {
  // In 64 bits: magnitudes reach 2^23, and the 32-bit product s x (dPlus + dMinus) x 128
  // would overflow from differences of about 2^21.
  const LONG64 dPlus = static_cast<LONG64>(p1) - p2, dMinus = static_cast<LONG64>(p3) - p4;
  // dPlus and dMinus are the probe differences at x + s and x - s; the line through them crosses
  // zero at x - s * (dPlus + dMinus) / (dPlus - dMinus). Equal differences give no slope, so x is
  // kept.
  const LONG64 den = dPlus - dMinus;
  if (den == 0) return x;
  // The quotient carries 7 fraction bits and its magnitude is rounded before the sign returns, so
  // both directions round alike. For x = 10, s = 5, dPlus = 300 and dMinus = -100, q is 5 * 200 *
  // 128 / 400 = 320, or 2.5, which rounds to 3 and gives 7.
  const LONG64 q = static_cast<LONG64>(s) * (dPlus + dMinus) * 128 / den;
  const LONG64 moved = ((q < 0 ? -q : q) + 64) / 128;
  return static_cast<LONG>(x - (q < 0 ? -moved : moved));
}

ULONG prvOztTxIqLoWord(CalibSlot* s, ULONG k, ULONG step) {
  // A missing service or slot, or an index outside the table, yields a zero correction word, and
  // the measurement goes ahead with it.
  CalibSlot* lo = s->service ? s->service->slots[CALIB_SLOT_LO_LEAKAGE] : nullptr;
  if (!lo || k >= kOztChannels || step >= kOztLoSteps) return 0;
  const int8_t* e = &prvPrivate<OztLoPrivate>(lo)->results[k * 16 + step * 2];
  // The bytes are sign-extended before packing into the 9-bit fields that the LO script also
  // writes to 0xD208: x = -3, y = 4 gives 0x800 | 0x1FD = 0x9FD.
  const ULONG x = static_cast<ULONG>(static_cast<LONG>(e[0])), y = static_cast<ULONG>(static_cast<LONG>(e[1]));
  return ((y << 9) & 0x3FFFF) | (x & 0x1FF);
}

}  // namespace cvxcal

using namespace cvxcal;

ULONG calibOztTxIqCalib(CalibSlot* s) {
  OztTxIqVariables* v = Vars(s);
  ULONG* L = prvLocals(s);
  for (;;) {
    switch (L[0]++) {
      case 0:
        v->radioGain = 0;
        v->refinePasses = 2;
        v->refineStep = 5;
        return prvRun(s, calibOztTxIqSaveRestore, kSaveMode);
      case 1:
        v->chanIndex = 0;
        continue;
      case 2:
        if (v->chanIndex >= kOztChannels) {
          L[0] = 5;
          continue;
        }
        // Each channel starts afresh from phase 0 and amplitude 255, so nothing carries over from
        // the channel before.
        v->phase = 0;
        v->amplitude = 255;
        v->channel = kOztChannelList[v->chanIndex];
        v->band = v->channel > 14 ? 1 : 0;
        return prvOp(s, CE_TUNE_OP, v->band, v->channel, 0);
      case 3: return prvRun(s, calibOztTxIqChannel, v->chanIndex);
      case 4:
        v->chanIndex++;
        L[0] = 2;
        continue;
      case 5: return prvRun(s, calibOztTxIqSendResults);
      case 6: return prvRun(s, calibOztTxIqSaveRestore, 16);
      default: return kCalibStepFinished;
    }
  }
}

ULONG calibOztTxIqSendResults(CalibSlot* s) {
  ULONG* L = prvLocals(s);
  // The length is five channels of 4 bytes and must follow kOztChannels and the size of
  // txIqResults.
  if (L[0]++ == 0) return prvSendResults(s, 11, prvPrivate<OztTxIqPrivate>(s)->txIqResults, 20);
  return kCalibStepFinished;
}
