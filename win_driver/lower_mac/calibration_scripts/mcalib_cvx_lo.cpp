// The Calvex LO leakage calibration (slot 3): per chain and channel three three-point null
// estimates at two gains, a two-gain model of the null, and the table of corrections for
// twelve gain steps (calibration type 9).
#include "win_driver/lower_mac/calibration_scripts/mcalib_scripts_internal.h"

namespace cvxcal {

// Each entry is about 1.26 times the one before. The table is used both ways: a measured offset is
// multiplied by the entry of its own gain step, then divided by each entry in turn to predict the
// other steps.
const ULONG kCvxLoGain[kLoGainSteps] = {223, 281, 354, 446, 562, 707, 891, 1122, 1412, 1778, 2238, 2818};

namespace {

// calibCvxLoSetMibValues fills its values in this order and patches entries 1, 2 and 17 by
// position, so a reordering must be made in both places.
constexpr USHORT kFwList[kLoFwWords] = {0xD20D, 0xD211, 0xD210, 0xD202, 0xD201, 0xD203, 0xD21B,
                                        0xD20B, 0x8000, 0xD205, 0xD212, 0xD213, 0xD214, 0x4304,
                                        0xD208, 0xD209, 0xD20A, 0xD21C, 0xD206, 0xD207};
constexpr USHORT kSpace2List[3] = {0, 1, 2};
constexpr ULONG kSpace2Setup[3] = {0, 0, 10};
constexpr USHORT kRadioList[kLoRadioRegs] = {0xB5, 0x11A, 0x181, 0x4, 0xF, 0x83, 0xE8, 0x14E, 0x92,
                                             0xF7, 0x15D, 0x6, 0x8, 0x9, 0xA, 0xB, 0xC, 0x5};
constexpr USHORT kBandRegs[2][3] = {{0x83, 0xE8, 0x14E}, {0x92, 0xF7, 0x15D}};
constexpr UCHAR kConfigChainByte[kLoChains] = {0x45, 0x89, 0x31};
constexpr USHORT kGainRegister[kLoChains] = {6, 8, 9};

// The set-up list's values for a band and chain.
void calibCvxLoSetMibValues(ULONG band, ULONG chain, ULONG* values) {
  static constexpr ULONG kBase[kLoFwWords] = {1, 7, 7, 0x1F6800FF, 3, 4, 3, 0x202020, 3, 0,
                                              0, 0, 0, 0x3FF, 0x140A, 0x140A, 0x140A, 1, 0, 0x0FF3FCFF};
  static constexpr ULONG kD21C[kLoChains] = {1, 2, 0};
  for (ULONG k = 0; k < kLoFwWords; k++) values[k] = kBase[k];
  // Entries 1 and 2 are the words 0xD211 and 0xD210, which depend on the band; entry 17 is 0xD21C,
  // which depends on the chain.
  values[1] = values[2] = band ? 0 : 7;
  values[17] = kD21C[chain];
}

ULONG calibCvxLoSaveRestore(CalibSlot* s) {
  CvxLoPrivate* p = prvPrivate<CvxLoPrivate>(s);
  return prvCvxSaveRestore(s, {kFwList, kLoFwWords, p->savedFw, p->savedSpace2, kRadioList, kLoRadioRegs, p->savedRadio, p->saveFlags});
}

// Argument: chain.
ULONG calibCvxLoTriggerMeasure(CalibSlot* s) {
  ULONG* L = prvLocals(s);
  if (L[0]++ == 0) {
    calibCvxLoBuildConfigCmd(s, prvArgs(s)[0]);
    return prvSendHc(s, HOST_CMD_CALIB_CONFIG, prvPrivate<CvxLoPrivate>(s)->configCmd, 12);
  }
  return kCalibStepFinished;
}

// Arguments: chain, correction word address, X, Y. Leaves scaledA (p) and scaledB (q).
ULONG calibCvxLoMeasurePoint(CalibSlot* s) {
  CvxLoVariables* v = prvVariables<CvxLoVariables>(s);
  ULONG* L = prvLocals(s);
  const ULONG* a = prvArgs(s);
  switch (L[0]++) {
    // X and Y are packed as 9-bit two's complement fields, X in the low bits, so each must stay
    // within -256 to 255. X 10 and Y -10 give 0x1F6 << 9 | 0x00A = 0x3EC0A.
    case 0: return prvWriteMib(s, kSpace0, a[1], ((a[3] & 0x1FF) << 9) | (a[2] & 0x1FF));
    case 1: return prvRun(s, calibCvxLoTriggerMeasure, a[0]);
    case 2: return prvReadMib(s, kSpace4, 0xD220, &v->rawA);
    case 3: return prvReadMib(s, kSpace4, 0xD221, &v->rawB);
    default:
      v->scaledA = prvCvxLoScale(v->rawA);
      v->scaledB = prvCvxLoScale(v->rawB);
      return kCalibStepFinished;
  }
}

// Arguments: chain, gain, word, X1, Y1, X2, Y2, X3, Y3, d. Leaves resultX, resultY.
ULONG calibCvxLoSingleIteration(CalibSlot* s) {
  CvxLoVariables* v = prvVariables<CvxLoVariables>(s);
  ULONG* L = prvLocals(s);
  const ULONG* a = prvArgs(s);
  // Positions 0-2 write the gain to all three gain registers, 3-5 measure one point each, and the
  // last one computes.
  const ULONG at = L[0]++;
  if (at < 3) return prvOp(s, CE_WRITE_RADIO_OP, kGainRegister[at], a[1]);
  if (at < 6) {
    const ULONG point = at - 3;
    // A point's values are ready only at the following entry, so point 1 collects those of point
    // 0, and the third set is collected after this block.
    if (point > 0) {
      v->p[point - 1] = v->scaledA;
      v->q[point - 1] = v->scaledB;
    }
    return prvRun(s, calibCvxLoMeasurePoint, a[0], a[2], a[3 + 2 * point], a[4 + 2 * point]);
  }
  v->p[2] = v->scaledA;
  v->q[2] = v->scaledB;
  CalcC_D(s, v->p[0], v->p[1], v->p[2], v->q[0], v->q[1], v->q[2], static_cast<LONG>(a[9]));
  return kCalibStepFinished;
}

// Locals: 0 position, 1 chain, 2 channel index, 3 band, 4 g1, 5 g2, 6 saved 0xD20B,
// 7 band-register index, 8 cX, 9 cY, 10 gain index.
ULONG calibCvxLoIterChannels(CalibSlot* s) {
  CvxLoVariables* v = prvVariables<CvxLoVariables>(s);
  ULONG* L = prvLocals(s);
  ULONG& chain = L[1];
  ULONG& k = L[2];
  ULONG& band = L[3];
  // Worked out anew at each entry. The loop head may change the chain, but it then returns with
  // the tune operation, so the uses below see the matching word.
  const ULONG word = 0xD208 + chain;
  for (;;) {
    switch (L[0]++) {
      case 0:  // loop head
        // Channels are the inner loop and chains the outer: once the channels are used up, the
        // index wraps and the next chain begins.
        if (k >= kCalibChannels) {
          k = 0;
          chain++;
        }
        if (chain >= kLoChains) return kCalibStepFinished;
        band = kChannels[k] > 14 ? 1 : 0;
        // The second gain is 3 above the first in both bands. prvCvxLoCentre relies on having
        // these two measurements.
        L[4] = band ? 38 : 18;
        L[5] = band ? 41 : 21;
        return prvOp(s, CE_TUNE_OP, band, kChannels[k], 0);
      case 1: return prvWriteMibs(s, kSpace2, kSpace2List, kSpace2Setup, 3);
      case 2: {
        ULONG values[kLoFwWords];
        calibCvxLoSetMibValues(band, chain, values);
        return prvWriteMibs(s, kSpace0, kFwList, values, kLoFwWords);
      }
      case 3: {
        USHORT values[kLoRadioRegs] = {0, 0, 0, 0x2C, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 0};
        // The last list entry, register 0x05, gets one bit per chain: 0x49, 0x4A or 0x4C.
        values[17] = static_cast<USHORT>(0x48 | (1u << chain));
        L[7] = 0;
        return prvWriteRadios(s, kRadioList, values, kLoRadioRegs);
      }
      case 4:  // read one band register
        return prvOp(s, CE_READ_RADIO_OP, kBandRegs[band][L[7]], P(&v->regValue));
      case 5: {
        // The register number must be taken before L[7] is advanced, or the value would be written
        // to the next register. Setting L[0] back to 4 repeats the read and write for the three
        // registers of the band.
        const USHORT reg = kBandRegs[band][L[7]];
        if (++L[7] < 3) L[0] = 4;
        return prvOp(s, CE_WRITE_RADIO_OP, reg, (v->regValue | 0x80) & 0xFFFF);
      }
      // Measures (10, 10), (10, -10) and (-10, -10). CalcC_D relies on this order of the corners
      // and on d being half their spacing.
      case 6: return prvRun(s, calibCvxLoSingleIteration, chain, L[4], word, 10, 10, 10, -10, -10, -10, 10);
      case 7:
        // Must be saved now, because the next iteration writes its result to the same two
        // variables.
        v->m1x = v->resultX;
        v->m1y = v->resultY;
        return prvReadMib(s, kSpace0, 0xD20B, &L[6]);
      // Changed for the second-gain measurement only; the old value, kept in L[6], is written back
      // right after it.
      case 8: return prvWriteMib(s, kSpace0, 0xD20B, 0x101010);
      case 9: return prvRun(s, calibCvxLoSingleIteration, chain, L[5], word, 5, 5, 5, -5, -5, -5, 5);
      case 10:
        v->m2x = v->resultX;
        v->m2y = v->resultY;
        return prvWriteMib(s, kSpace0, 0xD20B, L[6]);
      case 11: {
        v->cx = prvCvxLoCentre(v->m1x, v->m2x);
        v->cy = prvCvxLoCentre(v->m1y, v->m2y);
        // Results are in thousandths and carry the opposite sign of the null position, hence the
        // rounding and the minus: a cx of 3400 centres the third measurement on -3. CalcC_D knows
        // only the spacing, so m3 is an offset from this centre.
        const LONG cX = -prvCvxLoRound1000(v->cx), cY = -prvCvxLoRound1000(v->cy);
        return prvRun(s, calibCvxLoSingleIteration, chain, L[4], word, cX + 10, cY + 10, cX + 10, cY - 10, cX - 10,
                      cY - 10, 10);
      }
      case 12:
        v->m3x = v->resultX;
        v->m3y = v->resultY;
        return prvOp(s, CE_READ_RADIO_OP, kGainRegister[chain], P(&L[10]));
      case 13: {
        // The low four bits select the gain step and can reach 15, while the table ends at 11.
        ULONG gi = L[10] & 0xF;
        if (gi > 11) {
          dbgLogBreadcrumb("calibCvxLoIterChannels", 297);
          gi = 11;
        }
        // Multiplying by the gain entry makes the offset independent of the gain step at which it
        // was measured; calibCvxLoStoreResults divides it out again for each step.
        v->dx = static_cast<LONG>(static_cast<ULONG>(kCvxLoGain[gi]) * static_cast<ULONG>(v->m3x));
        v->dy = static_cast<LONG>(static_cast<ULONG>(kCvxLoGain[gi]) * static_cast<ULONG>(v->m3y));
        // A result of (0, 0) is what CalcC_D leaves when the points give no solution. One such
        // result discards the whole model, so zero corrections are stored for this channel and
        // chain.
        if ((v->m1x == 0 && v->m1y == 0) || (v->m2x == 0 && v->m2y == 0) || (v->m3x == 0 && v->m3y == 0))
          v->cx = v->cy = v->dx = v->dy = 0;
        calibCvxLoStoreResults(s, k, chain);
        k++;
        L[0] = 0;
        continue;
      }
      default: return kCalibStepFinished;
    }
  }
}

}  // namespace

LONG prvCvxLoScale(ULONG raw) {
  // Only the low 24 bits carry the value; shifting a negative value left is undefined,
  // so scale by 256 in 64 bits.
  const LONG64 v = prvResultWord(raw & 0xFFFFFFu);
  // Scales by 256 / 8040 and truncates toward zero, so a raw value of 8040 becomes 256.
  return static_cast<LONG>((v * 256) / 8040);
}

// Removes the part of the offset that halves between the two gains: if m1 = c + k and m2 = c + k /
// 2, then 2 × m2 - m1 = c. With 9000 and 6000 the centre is 3000.
LONG prvCvxLoCentre(LONG m1, LONG m2) {
  return static_cast<LONG>(2u * static_cast<ULONG>(m2) - static_cast<ULONG>(m1));
}

LONG prvCvxLoRound1000(LONG v) {
  const LONG64 m = v < 0 ? -static_cast<LONG64>(v) : v;
  // Rounds halves away from zero: 1500 gives 4000 / 2000 = 2, 1499 gives 1 and -1500 gives -2.
  const LONG64 r = (2 * m + 1000) / 2000;
  return static_cast<LONG>(v < 0 ? -r : r);
}

// Treats p and q as linear in X and Y and solves for the point where both vanish, returning its
// negative in thousandths. With p = 100X - 400, q = 100Y + 200 and d = 10, det is -4000 and the
// result is (-4000, 2000), for a null at (4, -2).
void CalcC_D(CalibSlot* s, LONG p1, LONG p2, LONG p3, LONG q1, LONG q2, LONG q3, LONG d) {
  CvxLoVariables* v = prvVariables<CvxLoVariables>(s);
  const LONG64 P1 = p1, P2 = p2, P3 = p3, Q1 = q1, Q2 = q2, Q3 = q3, D = d;
  // Dividing by 1000 here is what puts the results in thousandths. It also makes a determinant
  // below 1000 in size count as zero, so points almost on one line are rejected before the
  // divisions below.
  const LONG64 det = ((P1 - P2) * (Q2 - Q3) - (Q1 - Q2) * (P2 - P3)) / 1000;
  if (det == 0) {
    v->resultX = 0;
    v->resultY = 0;
    dbgLogBreadcrumb("CalcC_D", 746);
    return;
  }
  v->resultY = static_cast<LONG>(-((((Q1 + Q3) * (P2 - P3) - (P1 + P3) * (Q2 - Q3)) * D) / det));
  v->resultX = static_cast<LONG>((((Q1 + Q3) * (P1 - P2) - (P1 + P3) * (Q1 - Q2)) * D) / det);
}

ULONG calibCvxLoStoreResults(CalibSlot* s, ULONG k, ULONG chain) {
  CvxLoVariables* v = prvVariables<CvxLoVariables>(s);
  CvxLoPrivate* p = prvPrivate<CvxLoPrivate>(s);
  if (k >= kCalibChannels || chain >= kLoChains) return 0;
  for (ULONG i = 0; i < kLoGainSteps; i++) {
    const LONG g = static_cast<LONG>(kCvxLoGain[i]);
    // The device-derived sums wrap in 32 bits.
    const LONG sx = static_cast<LONG>(static_cast<ULONG>(v->dx / g) + static_cast<ULONG>(v->cx));
    const LONG sy = static_cast<LONG>(static_cast<ULONG>(v->dy / g) + static_cast<ULONG>(v->cy));
    const LONG x = -(sx / 1000);
    const LONG y = -(sy / 1000);
    // A channel takes 72 bytes, twelve gain steps of three chains with an X and a Y byte each.
    // Channel index 2, step 3, chain 1 starts at 144 + 18 + 2 = 164.
    int8_t* e = &p->results[k * 72 + i * 6 + chain * 2];
    e[0] = static_cast<int8_t>(x & 0xFF);
    e[1] = static_cast<int8_t>(y & 0xFF);
  }
  return 0;
}

void calibCvxLoBuildConfigCmd(CalibSlot* s, ULONG chain) {
  UCHAR* c = prvPrivate<CvxLoPrivate>(s)->configCmd;
  RtlZeroMemory(c, 12);
  // A chain number outside the table falls back to the byte of chain 0.
  c[0] = kConfigChainByte[chain < kLoChains ? chain : 0];
  c[1] = 2;
  c[2] = 0xFF;
  c[4] = 0x20;
  c[10] = 0xC9;
}

}  // namespace cvxcal

using namespace cvxcal;

// The results are sent only after the channel loop has filled the table, and the saved words and
// registers are put back last.
ULONG calibCvxLoCalib(CalibSlot* s) {
  ULONG* L = prvLocals(s);
  switch (L[0]++) {
    case 0: return prvRun(s, calibCvxLoSaveRestore, kSaveMode);
    case 1: return prvOp(s, CE_FEM_OP, 0);
    case 2: return prvRun(s, calibCvxLoIterChannels, 0xFFFFFFFFu);
    case 3: return prvRun(s, calibCvxLoSendResults, 0xFFFFFFFFu);
    case 4: return prvRun(s, calibCvxLoSaveRestore, 16);
    default: return kCalibStepFinished;
  }
}

ULONG calibCvxLoSendResults(CalibSlot* s) {
  ULONG* L = prvLocals(s);
  if (L[0]++ == 0) return prvSendResults(s, 9, prvPrivate<CvxLoPrivate>(s)->results, kLoResultBytes);
  return kCalibStepFinished;
}
