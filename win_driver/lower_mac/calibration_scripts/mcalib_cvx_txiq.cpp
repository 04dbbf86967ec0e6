// The Calvex TX IQ calibration script (slot 4): per channel and chain the set-up, the gain
// search and the secant refinement of amplitude and phase; types 11 and 17.
#include "win_driver/lower_mac/calibration_scripts/mcalib_scripts_internal.h"

namespace cvxcal {
namespace {

// The saved arrays are filled in list order. A register that the set-up or gain search newly
// writes must be added here, or the restore will not cover it.
constexpr USHORT kFwList[kTxIqFwWords] = {0xD21C, 0xD20D, 0xD211, 0xD210, 0xD202, 0xD201, 0xD203, 0xD21B, 0xD20B,
                                          0x8000, 0xD205, 0xD212, 0xD213, 0xD214, 0x4304, 0xD206, 0xD207, 0xD204};
constexpr USHORT kRadioList[kTxIqRadioRegs] = {0xB5, 0x11A, 0x181, 0x05, 0x04, 0x06, 0x08, 0x09, 0x0A,
                                               0x0B, 0x0C, 0x83, 0x92, 0xE8, 0xF7, 0x14E, 0x15D, 0x0F};
// Paired by position with the values array in calibCvxTxIqSetupFirmware, so both must be reordered
// together.
constexpr USHORT kSetupWords[15] = {0xD204, 0xD20D, 0xD211, 0xD210, 0xD202, 0xD201, 0xD203, 0xD21B,
                                    0x8000, 0xD205, 0xD20B, 0xD212, 0xD213, 0xD214, 0x4304};
constexpr USHORT kSetupRegs[11] = {0xB5, 0x11A, 0x181, 0x04, 0x0F, 0x06, 0x08, 0x09, 0x0A, 0x0B, 0x0C};
constexpr USHORT kSetupRegValues[11] = {0, 0, 0, 0x2C, 1, 0x15, 0x15, 0x15, 1, 1, 1};
// Row 0 serves channels up to 14 and row 1 the higher ones.
constexpr USHORT kBandRegs[2][3] = {{0x83, 0xE8, 0x14E}, {0x92, 0xF7, 0x15D}};

ULONG calibCvxTxIqSaveRestore(CalibSlot* s) {
  CvxTxIqPrivate* p = prvPrivate<CvxTxIqPrivate>(s);
  return prvCvxSaveRestore(s, {kFwList, kTxIqFwWords, p->savedFwWords, p->savedSpace2Words, kRadioList, kTxIqRadioRegs, p->savedRadioRegs, p->saveFlags});
}

// Runs again for each chain, which also puts 0xD20B back to its default after a chain whose gain
// search changed it.
ULONG calibCvxTxIqSetupFirmware(CalibSlot* s) {
  CvxTxIqVariables* v = prvVariables<CvxTxIqVariables>(s);
  ULONG* L = prvLocals(s);
  switch (L[0]++) {
    case 0: return prvWriteMib(s, kSpace2, 0, 0);
    case 1: return prvWriteMib(s, kSpace2, 1, 0);
    case 2: return prvWriteMib(s, kSpace2, 2, 10);
    case 3: {
      const ULONG b24 = v->band ? 0 : 7;
      const ULONG values[15] = {0, 1, b24, b24, 0x1F6800FF, 3, 2, 3, 3, 0, 0x4B4B4B, 0, 0, 0, 0x3FF};
      // Must match the 0xD20B entry in values, since the low byte of d20bWord is later reported as
      // part of the gain result.
      v->d20bWord = 0x4B4B4B;
      return prvWriteMibs(s, kSpace0, kSetupWords, values, 15);
    }
    default: return kCalibStepFinished;
  }
}

// Locals: 0 position, 1 band-register index, 2 value read.
ULONG calibCvxTxIqSetupRadio(CalibSlot* s) {
  CvxTxIqVariables* v = prvVariables<CvxTxIqVariables>(s);
  ULONG* L = prvLocals(s);
  const ULONG band = v->band ? 1 : 0;
  switch (L[0]++) {
    case 0: return prvWriteRadios(s, kSetupRegs, kSetupRegValues, 11);
    // One bit selects the chain: chain 0 gives 0x49, chain 1 gives 0x4A and chain 2 gives 0x4C.
    case 1: return prvOp(s, CE_WRITE_RADIO_OP, 0x05, 0x48 | (1u << (v->chain & 3)));
    case 2: return prvOp(s, CE_READ_RADIO_OP, kBandRegs[band][L[1]], P(&L[2]));
    // Finishes a read-modify-write of one band register: bit 7 is set for band 0 and cleared for
    // band 1. The register is picked before the index moves on, and steps 2 and 3 repeat until
    // three are done.
    case 3: {
      const USHORT reg = kBandRegs[band][L[1]];
      const ULONG value = band ? (L[2] & 0x7F) : ((L[2] | 0x80) & 0xFFFF);
      if (++L[1] < 3) L[0] = 2;
      return prvOp(s, CE_WRITE_RADIO_OP, reg, value);
    }
    default: return kCalibStepFinished;
  }
}

// One secant step of amplitude (refinePhase 0) or phase (1).
ULONG prvRefine(CalibSlot* s, bool phase) {
  CvxTxIqVariables* v = prvVariables<CvxTxIqVariables>(s);
  ULONG* L = prvLocals(s);
  const ULONG k1 = phase ? 1 : 3, k2 = phase ? 2 : 4, option = phase ? 0 : 255;
  const LONG x = phase ? v->phase : v->amplitude;
  auto measure = [&](LONG at, ULONG kind) {
    const LONG p = phase ? at : v->phase, a = phase ? v->amplitude : at;
    return prvRun(s, calibCvxTxIqMeasure, p, a, kind, option);
  };
  switch (L[0]++) {
    case 0: return measure(x + v->refineStep, k1);
    // There is one shared magnitude field, so each result is copied out before the next
    // measurement starts.
    case 1: v->probe1 = v->magnitude; return measure(x + v->refineStep, k2);
    case 2: v->probe2 = v->magnitude; return measure(x - v->refineStep, k1);
    case 3: v->probe3 = v->magnitude; return measure(x - v->refineStep, k2);
    default: {
      v->probe4 = v->magnitude;
      const LONG updated = prvCvxTxIqSecant(x, v->refineStep, v->probe1 - v->probe2, v->probe3 - v->probe4);
      if (phase)
        v->phase = updated;
      else
        v->amplitude = updated;
      return kCalibStepFinished;
    }
  }
}

ULONG calibCvxTxIqRefineAmplitude(CalibSlot* s) { return prvRefine(s, false); }
ULONG calibCvxTxIqRefinePhase(CalibSlot* s) { return prvRefine(s, true); }

// Argument: channel index.
ULONG calibCvxTxIqRefineAndStore(CalibSlot* s) {
  CvxTxIqVariables* v = prvVariables<CvxTxIqVariables>(s);
  CvxTxIqPrivate* p = prvPrivate<CvxTxIqPrivate>(s);
  ULONG* L = prvLocals(s);
  for (;;) {
    switch (L[0]++) {
      case 0:
        v->chanIndex = prvArgs(s)[0];
        return prvRun(s, calibCvxTxIqRefineAmplitude);
      case 1:
        v->refinePass = 0;
        continue;
      case 2:
        if (v->refinePass < v->refinePasses) return prvRun(s, calibCvxTxIqRefinePhase);
        L[0] = 4;
        continue;
      case 3:
        v->refinePass++;
        L[0] = 2;
        continue;
      default: {
        const ULONG i = v->chanIndex, c = v->chain;
        // Each channel has 12 bytes, 4 per chain: phase then amplitude, low byte first. Channel
        // index 2, chain 1 uses IQ bytes 28 to 31 and gain bytes 14 and 15.
        if (i < kCalibChannels && c < 3) {
          UCHAR* iq = p->txIqResults + 12 * i + 4 * c;
          iq[0] = static_cast<UCHAR>(v->phase);
          iq[1] = static_cast<UCHAR>(static_cast<ULONG>(v->phase) >> 8);
          iq[2] = static_cast<UCHAR>(v->amplitude);
          iq[3] = static_cast<UCHAR>(static_cast<ULONG>(v->amplitude) >> 8);
          UCHAR* gain = p->txGainResults + 2 * (3 * i + c);
          gain[0] = static_cast<UCHAR>(v->gainCode);
          gain[1] = static_cast<UCHAR>(v->d20bWord);
        }
        return kCalibStepFinished;
      }
    }
  }
}

}  // namespace

// Returns the zero of the line through (x + step, dPlus) and (x - step, dMinus), rounded to the
// nearest integer. For x = 255, step 10, dPlus 300 and dMinus -100, q is 640, the move is 5 and
// the result 250. Differences of equal sign put the result outside the probed interval.
LONG prvCvxTxIqSecant(LONG x, LONG step, LONG dPlus, LONG dMinus) {
  // Formed in 64 bits: the 32-bit product overflows for magnitudes above about 2^20.
  const LONG64 den = static_cast<LONG64>(dPlus) - dMinus;
  // Equal differences define no crossing, so x is kept.
  if (den == 0) return x;
  // The factor 128 keeps seven fraction bits through the division; adding 64 to the absolute value
  // then rounds halves away from zero.
  const LONG64 q = (static_cast<LONG64>(step) * (static_cast<LONG64>(dPlus) + dMinus) * 128) / den;
  const LONG64 m = q < 0 ? -q : q;
  const LONG64 moved = (m + 64) / 128;
  return static_cast<LONG>(x - (q < 0 ? -moved : moved));
}

}  // namespace cvxcal

using namespace cvxcal;

// Locals: 0 position, 1 is1x2.
ULONG calibCvxTxIqCalib(CalibSlot* s) {
  CvxTxIqVariables* v = prvVariables<CvxTxIqVariables>(s);
  ULONG* L = prvLocals(s);
  for (;;) {
    switch (L[0]++) {
      case 0: return prvOp(s, CE_CALIB_START_OR_END_OP, 1);
      case 1:
        v->refinePasses = 2;
        v->refineStep = 10;
        // Must come before the first register write of the set-up, so that step 13 has the
        // original values to put back.
        return prvRun(s, calibCvxTxIqSaveRestore, kSaveMode);
      case 2: return prvOp(s, CE_FEM_OP, 0);
      case 3: return prvOp(s, CE_IS_CVX1X2_OP, P(&L[1]));
      case 4:
        v->chanIndex = 0;
        continue;
      case 5:  // channel loop head
        if (v->chanIndex >= kCalibChannels) {
          L[0] = 12;
          continue;
        }
        v->channel = kChannels[v->chanIndex];
        v->band = v->channel > 14 ? 1 : 0;
        v->chain = 0;
        return prvOp(s, CE_TUNE_OP, v->band, v->channel, 0);
      case 6:  // chain loop head
        if (v->chain >= 3) {
          v->chanIndex++;
          L[0] = 5;
          continue;
        }
        // A 1x2 device calibrates chain 1 only; the result entries of the other two chains are not
        // written in this run.
        if (L[1] && v->chain != 1) {
          v->chain++;
          L[0] = 6;
          continue;
        }
        return prvRun(s, calibCvxTxIqSetupFirmware);
      case 7: return prvRun(s, calibCvxTxIqSetupRadio);
      case 8:
        // Each chain starts from the same point, so one chain's refinement does not carry over
        // into the next.
        v->phase = 0;
        v->amplitude = 255;
        return prvRun(s, calibCvxTxIqFindTxGain);
      case 9: return prvRun(s, calibCvxTxIqRefineAndStore, v->chanIndex);
      case 10:
        v->chain++;
        L[0] = 6;
        continue;
      case 12: return prvRun(s, calibCvxTxIqSendResults);
      case 13: return prvRun(s, calibCvxTxIqSaveRestore, 16);
      case 14: return prvOp(s, CE_CALIB_START_OR_END_OP, 0);
      default: return kCalibStepFinished;
    }
  }
}

// Sends the IQ table and the gain table as two separate result types, one per call.
ULONG calibCvxTxIqSendResults(CalibSlot* s) {
  CvxTxIqPrivate* p = prvPrivate<CvxTxIqPrivate>(s);
  ULONG* L = prvLocals(s);
  switch (L[0]++) {
    case 0: return prvSendResults(s, 11, p->txIqResults, sizeof(p->txIqResults));
    case 1: return prvSendResults(s, 17, p->txGainResults, sizeof(p->txGainResults));
    default: return kCalibStepFinished;
  }
}
