// The Ostrel DC offset and DAC range calibration (slot 2): four passes over the two chains,
// each finding the coarse DC codes and the fine DAC range at channel 153, the residual DC
// word, and the fine DAC codes of six code rows at five channels; calibration type 8.
#include "win_driver/lower_mac/calibration_scripts/mcalib_ozt_internal.h"

namespace cvxcal {
namespace {

// The order fixes the layout of the fine-code table, five channels of six rows each, and
// kCentreChannelIndex must keep pointing at 153.
constexpr ULONG kDcChannels[kOztChannels] = {48, 112, 132, 153, 7};
// Passes 0 and 1 drive one register for their chain; passes 2 and 3 repeat the two chains with
// both registers driven.
constexpr ULONG kPassChain[4] = {0, 1, 0, 1};
constexpr ULONG kPassSelector[4] = {0, 1, 2, 2};  // 0: register 0x0D, 1: 0x0E, 2: both
constexpr USHORT kCoarseReg[2] = {0x1B, 0x1C};
constexpr USHORT kFineRegI[2] = {0x0F, 0x11};
constexpr USHORT kFineRegQ[2] = {0x10, 0x12};
constexpr USHORT kDigitalWord[2] = {0xD212, 0xD213};
constexpr ULONG kCentreChannelIndex = 3;  // channel 153
constexpr ULONG kRows = 6, kColumns = 13;
constexpr ULONG kColumnCode[kColumns] = {0x3F, 0x24, 0x1F, 0x19, 0x17, 0x14, 0x11, 0x18, 0x1B, 0x27, 0x20, 0x36, 0x30};
// Row bases are multiples of 0x40 and column codes stay below 0x40, so OR joins them without
// overlap. The two band tables differ only in row 4.
constexpr ULONG kRowBase[2][kRows] = {{0x000, 0x040, 0x080, 0x100, 0x0C0, 0x180},
                                      {0x000, 0x040, 0x080, 0x100, 0x140, 0x180}};

constexpr USHORT kSpace0List[kOztDcSpace0Words] = {0xD20D, 0xD212, 0xD213, 0xD202, 0xD211, 0x4304,
                                                   0x4001, 0x4115, 0x4002, 0xD202, 0xD21C};
constexpr USHORT kSpace2List[1] = {2};
constexpr USHORT kRadioList[kOztDcRadioRegs] = {0x0C, 0x0D, 0x0E, 0x14, 0x0D, 0x0E,
                                                0x0F, 0x11, 0x10, 0x12, 0x1B, 0x1C};

OztDcVariables* Vars(CalibSlot* s) { return prvVariables<OztDcVariables>(s); }
// Valid only after calibOztDcPass has set the pass; the mask keeps the index within four records.
OztDcPassRecord& Record(CalibSlot* s) { return prvPrivate<OztDcPrivate>(s)->passes[Vars(s)->pass & 3]; }
bool WritesD(ULONG selector) { return selector == 0 || selector == 2; }
bool WritesE(ULONG selector) { return selector == 1 || selector == 2; }
// Bits above the low ten are ignored, so a packed word can be passed unmasked: 0x3FF gives -1 and
// 0x200 gives -512.
LONG Sext10(ULONG v) { return (v & 0x200) ? static_cast<LONG>(v | 0xFFFFFC00u) : static_cast<LONG>(v & 0x3FF); }

ULONG calibOztDcMeasure(CalibSlot* s);
ULONG calibOztDcApply(CalibSlot* s);
ULONG calibOztDcSelectCode(CalibSlot* s);
ULONG calibOztDcSweep(CalibSlot* s);
ULONG calibOztDcFit(CalibSlot* s);

ULONG calibOztDcSaveRestore(CalibSlot* s) {
  OztDcPrivate* p = prvPrivate<OztDcPrivate>(s);
  return prvOztSaveRestore(s, {kSpace0List, kOztDcSpace0Words, p->savedSpace0, kSpace2List, 1, p->savedSpace2,
                               kRadioList, kOztDcRadioRegs, p->savedRadio, p->saveFlags});
}

// Clears both digital correction words, so the fits start without one.
ULONG calibOztDcMibSetup(CalibSlot* s) {
  static constexpr USHORT kWords[6] = {0xD20D, 0xD212, 0xD213, 0xD202, 0xD211, 0x4304};
  static constexpr ULONG kValues[6] = {0, 0, 0, 0xA000FF, 0, 0x3FF};
  ULONG* L = prvLocals(s);
  switch (L[0]++) {
    case 0: return prvWriteMib(s, kSpace2, 2, 7);
    case 1: return prvWriteMibs(s, kSpace0, kWords, kValues, 6);
    default: return kCalibStepFinished;
  }
}

// Registers 0x0D and 0x0E both start at 0x80. Later steps write only those the selector names, so
// in passes 0 and 1 the other one stays at 0x80.
ULONG calibOztDcRadioSetup(CalibSlot* s) {
  static constexpr USHORT kRegs[4] = {0x0C, 0x0D, 0x0E, 0x14};
  static constexpr USHORT kValues[4] = {0xE1, 0x80, 0x80, 0};
  ULONG* L = prvLocals(s);
  if (L[0]++ == 0) return prvWriteRadios(s, kRegs, kValues, 4);
  return kCalibStepFinished;
}

// Locals: 0 position, 1 attempts, 2 bad.
ULONG calibOztDcMeasure(CalibSlot* s) {
  OztDcVariables* v = Vars(s);
  ULONG* L = prvLocals(s);
  for (;;) {
    switch (L[0]++) {
      case 0: {
        static constexpr USHORT kWords[2] = {0xD202, 0xD21C};
        const ULONG values[2] = {0xA000FF, v->chain};
        L[1] = 0;
        // Starting as bad forces the first attempt.
        L[2] = 1;
        return prvWriteMibs(s, kSpace0, kWords, values, 2);
      }
      case 1:
        if (!L[2] || L[1] >= 5) return kCalibStepFinished;
        L[1]++;
        return prvWriteMib(s, kSpace0, 0xD200, 0x19);
      case 2: return prvReadMib(s, kSpace4, 0xD220, &v->rawP[0]);
      case 3: return prvReadMib(s, kSpace4, 0xD221, &v->rawP[1]);
      case 4: return prvReadMib(s, kSpace4, 0xD222, &v->rawS[0]);
      case 5: return prvReadMib(s, kSpace4, 0xD223, &v->rawS[1]);
      default:
        v->powerI = prvResultWord(v->rawP[0]);
        v->powerQ = prvResultWord(v->rawP[1]);
        // The converted sum is scaled down to a mean: 1600 gives 10.
        v->meanI = prvResultWord(v->rawS[0]) / 160;
        v->meanQ = prvResultWord(v->rawS[1]) / 160;
        L[2] = prvOztDcBad(v->meanI, v->meanQ, v->powerI, v->powerQ) ? 1 : 0;
        L[0] = 1;
        continue;
    }
  }
}

// Arguments: I code, Q code, digital I, digital Q.
ULONG calibOztDcApply(CalibSlot* s) {
  OztDcVariables* v = Vars(s);
  ULONG* L = prvLocals(s);
  const ULONG* a = prvArgs(s);
  const ULONG chain = v->chain & 1;
  switch (L[0]++) {
    case 0: {
      const USHORT regs[2] = {kFineRegI[chain], kFineRegQ[chain]};
      const USHORT values[2] = {static_cast<USHORT>(a[0]), static_cast<USHORT>(a[1])};
      return prvWriteRadios(s, regs, values, 2);
    }
    case 1: return prvWriteMib(s, kSpace0, kDigitalWord[chain], ((a[3] & 0x3FF) << 10) | (a[2] & 0x3FF));
    case 2: return prvRun(s, calibOztDcMeasure);
    default: return kCalibStepFinished;
  }
}

// Takes channel, row and column from the shared variables, so callers set them first. Channel 153,
// row 5, column 10 gives 0x1A0, written as 0x9A0.
ULONG calibOztDcSelectCode(CalibSlot* s) {
  OztDcVariables* v = Vars(s);
  ULONG* L = prvLocals(s);
  if (L[0]++ == 0) {
    static constexpr USHORT kWords[3] = {0x4001, 0x4115, 0x4002};
    const ULONG code = prvOztDcCode(kDcChannels[v->channelIndex % kOztChannels], v->codeRow, v->codeColumn);
    const ULONG values[3] = {0x29FF, 3, code | 0x800};
    return prvWriteMibs(s, kSpace0, kWords, values, 3);
  }
  return kCalibStepFinished;
}

// Arguments: I-, I+, Q-, Q+, digital I, digital Q, code column, chain setting.
ULONG calibOztDcSweep(CalibSlot* s) {
  OztDcVariables* v = Vars(s);
  ULONG* L = prvLocals(s);
  const ULONG* a = prvArgs(s);
  for (;;) {
    switch (L[0]++) {
      case 0:
        if (WritesD(v->selector)) return prvOp(s, CE_WRITE_RADIO_OP, 0x0D, a[7]);
        continue;
      case 1:
        if (WritesE(v->selector)) return prvOp(s, CE_WRITE_RADIO_OP, 0x0E, a[7]);
        continue;
      case 2:
        v->codeColumn = a[6];
        return prvRun(s, calibOztDcSelectCode);
      case 3: return prvRun(s, calibOztDcApply, a[0], a[2], a[4], a[5]);
      case 4:
        // Copied now because the second apply overwrites the means.
        v->measI[0] = v->meanI;
        v->measQ[0] = v->meanQ;
        return prvRun(s, calibOztDcApply, a[1], a[3], a[4], a[5]);
      default:
        v->measI[1] = v->meanI;
        v->measQ[1] = v->meanQ;
        return kCalibStepFinished;
    }
  }
}

// Arguments: code column, centre I, centre Q, span. Locals 1-4: I-, I+, Q-, Q+.
ULONG calibOztDcFit(CalibSlot* s) {
  OztDcVariables* v = Vars(s);
  ULONG* L = prvLocals(s);
  const ULONG* a = prvArgs(s);
  if (L[0]++ == 0) {
    const LONG cI = static_cast<LONG>(a[1]), cQ = static_cast<LONG>(a[2]), span = static_cast<LONG>(a[3]);
    L[1] = prvOztSm11(prvSub32(cI, span));
    L[2] = prvOztSm11(prvAdd32(cI, span));
    L[3] = prvOztSm11(prvSub32(cQ, span));
    L[4] = prvOztSm11(prvAdd32(cQ, span));
    return prvRun(s, calibOztDcSweep, L[1], L[2], L[3], L[4], 0, 0, a[0], v->chainSetting);
  }
  // The codes are decoded again so that the fit uses the positions the written codes stand for.
  prvOztDcFitAxis(prvOztSm11Decode(L[1]), prvOztSm11Decode(L[2]), v->measI[0], v->measI[1], &v->zeroI, &v->dacRangeI);
  prvOztDcFitAxis(prvOztSm11Decode(L[3]), prvOztSm11Decode(L[4]), v->measQ[0], v->measQ[1], &v->zeroQ, &v->dacRangeQ);
  return kCalibStepFinished;
}

// Finds the coarse codes, applies them, then measures the range with the coarse correction in
// place. Needs the centre channel tuned and codeRow set to 5, as calibOztDcPass does. Each fit
// overwrites the range, so the last one, at column 1, normally supplies the stored value.
ULONG calibOztDcDacRangeCalib(CalibSlot* s) {
  OztDcVariables* v = Vars(s);
  ULONG* L = prvLocals(s);
  OztDcPassRecord& r = Record(s);
  switch (L[0]++) {
    case 0:
      v->chainSetting = 0xBF;
      return prvRun(s, calibOztDcFit, 9, 0, 0, 255);
    case 1: {
      const ULONG coarseI = prvOztSm8(prvDiv32(prvMul32(v->zeroI, 10), 18));
      const ULONG coarseQ = prvOztSm8(prvDiv32(prvMul32(v->zeroQ, 10), 18));
      r.coarseI = static_cast<USHORT>(0x400 | coarseI);
      r.coarseQ = static_cast<USHORT>(0x600 | coarseQ);
      const USHORT reg = kCoarseReg[v->chain & 1];
      // Both values go to the same register; bit 0x200 in the value tells Q from I.
      const USHORT regs[2] = {reg, reg};
      const USHORT values[2] = {r.coarseI, r.coarseQ};
      return prvWriteRadios(s, regs, values, 2);
    }
    case 2:
      v->chainSetting = 0xBC;
      // The search restarts around 0 because the coarse codes just written have moved the zero.
      return prvRun(s, calibOztDcFit, 9, 0, 0, 255);
    case 3: return prvRun(s, calibOztDcFit, 10, v->zeroI, v->zeroQ, 32);
    case 4:
      v->chainSetting = 0xBC;
      return prvRun(s, calibOztDcFit, 1, v->zeroI, v->zeroQ, 32);
    default:
      v->dacRangeI = prvOztDcClampRange(v->dacRangeI, false);
      v->dacRangeQ = prvOztDcClampRange(v->dacRangeQ, true);
      r.dacRangeI = static_cast<USHORT>(v->dacRangeI);
      r.dacRangeQ = static_cast<USHORT>(v->dacRangeQ);
      for (USHORT& z : r.zero) z = 0;
      return kCalibStepFinished;
  }
}

// Locals 1, 2: the fine codes applied.
ULONG calibOztDcResidual(CalibSlot* s) {
  OztDcVariables* v = Vars(s);
  ULONG* L = prvLocals(s);
  for (;;) {
    switch (L[0]++) {
      case 0:
        v->chainSetting = 0xBC;
        return prvRun(s, calibOztDcFit, 10, 0, 0, 255);
      case 1: return prvRun(s, calibOztDcFit, 10, v->zeroI, v->zeroQ, 32);
      case 2:
        L[1] = prvOztSm11(v->zeroI);
        L[2] = prvOztSm11(v->zeroQ);
        v->codeColumn = 0;
        return prvRun(s, calibOztDcSelectCode);
      case 3: return prvRun(s, calibOztDcApply, L[1], L[2], 0, 0);
      case 4:
        // The shift rounds down, so a mean of -5 gives -3.
        v->residualI = v->meanI >> 1;
        v->residualQ = v->meanQ >> 1;
        v->chainSetting = 0xBF;
        if (WritesD(v->selector)) return prvOp(s, CE_WRITE_RADIO_OP, 0x0D, 0xBF);
        continue;
      case 5:
        if (WritesE(v->selector)) return prvOp(s, CE_WRITE_RADIO_OP, 0x0E, 0xBF);
        continue;
      default: return kCalibStepFinished;
    }
  }
}

// Locals: 1, 2 reference zero; 3, 4 offset; 5 row; 6, 7 digital I, Q.
ULONG calibOztDcChannelRows(CalibSlot* s) {
  OztDcVariables* v = Vars(s);
  ULONG* L = prvLocals(s);
  OztDcPassRecord& r = Record(s);
  const ULONG c = v->channelIndex % kOztChannels;
  for (;;) {
    switch (L[0]++) {
      case 0:
        v->chainSetting = 0xBF;
        v->codeRow = 5;
        return prvRun(s, calibOztDcFit, 10, 0, 0, 255);
      case 1: return prvRun(s, calibOztDcFit, 10, v->zeroI, v->zeroQ, 32);
      case 2:
        L[1] = static_cast<ULONG>(v->zeroI);
        L[2] = static_cast<ULONG>(v->zeroQ);
        r.fine[c * 6 + 5][0] = static_cast<USHORT>(prvOztSm11(v->zeroI));
        r.fine[c * 6 + 5][1] = static_cast<USHORT>(prvOztSm11(v->zeroQ));
        return prvRun(s, calibOztDcFit, 0, 0, 0, 255);
      case 3:
        // If row 5 has its zero at 40 in column 10 and at 28 in column 0, the offset is 12, and a
        // row fitted at 20 is stored as 32.
        L[3] = static_cast<ULONG>(prvSub32(static_cast<LONG>(L[1]), v->zeroI));
        L[4] = static_cast<ULONG>(prvSub32(static_cast<LONG>(L[2]), v->zeroQ));
        L[5] = 0;
        continue;
      case 4:
        if (L[5] >= 5) return kCalibStepFinished;
        v->codeRow = L[5];
        return prvRun(s, calibOztDcFit, 0, 0, 0, 255);
      case 5: return prvRun(s, calibOztDcFit, 0, v->zeroI, v->zeroQ, 32);
      case 6: {
        v->zeroI = prvAdd32(v->zeroI, static_cast<LONG>(L[3]));
        v->zeroQ = prvAdd32(v->zeroQ, static_cast<LONG>(L[4]));
        USHORT* e = r.fine[c * 6 + L[5]];
        e[0] = static_cast<USHORT>(prvOztSm11(v->zeroI));
        e[1] = static_cast<USHORT>(prvOztSm11(v->zeroQ));
        // The fits left the digital word at 0, so the residual is unpacked and applied again
        // together with the new codes.
        L[6] = static_cast<ULONG>(Sext10(r.residualWord));
        L[7] = static_cast<ULONG>(Sext10(r.residualWord >> 10));
        return prvRun(s, calibOztDcApply, e[0], e[1], L[6], L[7]);
      }
      case 7:
        // Applies the same codes once more with column 10 selected; the next row's fit switches
        // back to column 0 by itself.
        v->codeColumn = 10;
        return prvRun(s, calibOztDcSelectCode);
      case 8: {
        const USHORT* e = r.fine[c * 6 + L[5]];
        return prvRun(s, calibOztDcApply, e[0], e[1], L[6], L[7]);
      }
      default:
        L[5]++;
        L[0] = 4;
        continue;
    }
  }
}

// Argument: pass index. Local 1: channel loop index.
ULONG calibOztDcPass(CalibSlot* s) {
  OztDcVariables* v = Vars(s);
  ULONG* L = prvLocals(s);
  for (;;) {
    switch (L[0]++) {
      case 0:
        v->pass = prvArgs(s)[0] & 3;
        v->chain = kPassChain[v->pass];
        v->selector = kPassSelector[v->pass];
        v->channelIndex = kCentreChannelIndex;
        v->codeRow = 5;
        return prvRun(s, calibOztDcMibSetup);
      case 1: return prvRun(s, calibOztDcRadioSetup);
      case 2: return prvOp(s, CE_TUNE_OP, 1, kDcChannels[kCentreChannelIndex], 0);
      case 3: {
        const USHORT reg = kCoarseReg[v->chain];
        const USHORT regs[2] = {reg, reg};
        static constexpr USHORT kValues[2] = {0x400, 0x600};
        return prvWriteRadios(s, regs, kValues, 2);
      }
      case 4: return prvRun(s, calibOztDcDacRangeCalib);
      case 5: return prvRun(s, calibOztDcResidual);
      case 6: {
        OztDcPassRecord& r = Record(s);
        r.residualWord = ((static_cast<ULONG>(v->residualQ) & 0x3FF) << 10) | (static_cast<ULONG>(v->residualI) & 0x3FF);
        L[1] = 0;
        return prvWriteMib(s, kSpace0, kDigitalWord[v->chain], r.residualWord);
      }
      case 7: {
        if (L[1] >= kOztChannels) return kCalibStepFinished;
        v->channelIndex = L[1];
        const ULONG ch = kDcChannels[L[1]];
        return prvOp(s, CE_TUNE_OP, ch > 14 ? 1 : 0, ch, 0);
      }
      case 8: return prvRun(s, calibOztDcChannelRows);
      default:
        L[1]++;
        L[0] = 7;
        continue;
    }
  }
}

}  // namespace

// Encodes as sign-magnitude with the sign in bit 10: 5 gives 0x005 and -5 gives 0x405. Nothing is
// limited here, so the round trip through prvOztSm11Decode holds only from -1023 to 1023.
ULONG prvOztSm11(LONG v) {
  if (v >= 0) return static_cast<ULONG>(v) & 0x7FF;
  return ((0u - static_cast<ULONG>(v)) | 0x400) & 0x7FF;
}

LONG prvOztSm11Decode(ULONG code) {
  if (code & 0x400) return -static_cast<LONG>(code & 0x3FF);
  return static_cast<LONG>(code & 0x7FF);
}

// Limits to ±127 before setting sign bit 0x80: -50 gives 0xB2 and -300 gives 0xFF.
ULONG prvOztSm8(LONG v) {
  if (v > 127) v = 127;
  if (v < -127) v = -127;
  return (v < 0 ? (static_cast<ULONG>(-v) | 0x80) : static_cast<ULONG>(v)) & 0xFF;
}

// Accepts 301 to 381 and replaces other values by the midpoint 341 rather than the nearest limit,
// so 400 gives 341. As an unsigned number a negative range is large and is replaced too.
LONG prvOztDcClampRange(LONG range, bool q) {
  const ULONG u = static_cast<ULONG>(range);
  if (u >= 301 && u <= 381) return range;
  dbgLogBreadcrumb("calibOztDcDacRangeCalib", q ? 320 : 308);
  dbgLogBreadcrumb("calibOztDcDacRangeCalib", q ? 322 : 310);
  dbgLogBreadcrumb("calibOztDcDacRangeCalib", q ? 325 : 313);
  return 341;
}

ULONG prvOztDcCode(ULONG channel, ULONG row, ULONG column) {
  return kRowBase[channel < 15 ? 0 : 1][row % kRows] | kColumnCode[column % kColumns];
}

// Fits a line through (a, m0) and (b, m1), with the slope scaled by 256. For a = -255, b = 255, m0
// = -500 and m1 = 520 the slope is 512, the zero -5 and the range 128.
void prvOztDcFitAxis(LONG a, LONG b, LONG m0, LONG m1, LONG* zero, LONG* range) {
  const LONG d = prvSub32(a, b);
  if (d == 0) return;
  const LONG g = prvSub32(m0, m1);
  const LONG slope = prvDiv32(prvMul32(g, 256), d);
  // A slope that rounds to 0 leaves *zero as it was, and equal measurements leave *range as it
  // was, so the caller goes on with the values of the previous fit.
  if (slope != 0) *zero = prvDiv32(prvSub32(prvMul32(a, slope), prvMul32(m0, 256)), slope);
  if (g != 0) *range = prvDiv32(prvMul32(d, 256), g);
}

// A reading is bad when 128 * power exceeds 40 * (|mean| + 25)² on either axis. With mean 75 the
// limit is 400000 / 128 = 3125, so 3125 passes and 3126 fails. The 25 keeps the limit above zero
// for small means.
bool prvOztDcBad(LONG meanI, LONG meanQ, LONG powerI, LONG powerQ) {
  const LONG tI = prvAdd32(meanI < 0 ? prvSub32(0, meanI) : meanI, 25);
  const LONG tQ = prvAdd32(meanQ < 0 ? prvSub32(0, meanQ) : meanQ, 25);
  return prvSub32(prvMul32(powerI, 128), prvMul32(prvMul32(tI, tI), 40)) > 0 ||
         prvSub32(prvMul32(powerQ, 128), prvMul32(prvMul32(tQ, tQ), 40)) > 0;
}

// Handles three register groups, one request per call. Saving skips a group whose flag is set, so
// a second save cannot replace the stored values. Restoring clears the flags and writes the arrays
// without checking them, so a save must have come first.
ULONG prvOztSaveRestore(CalibSlot* s, const OztSaveSet& set) {
  ULONG* L = prvLocals(s);
  const bool save = (prvArgs(s)[0] & kSaveMode) != 0;
  // Local 1 holds the group just read, plus one. Its flag is set only on the following call, so a
  // group is not marked as saved when its read is merely being requested.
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
      if (group == 1) return prvReadMibs(s, kSpace2, set.space2List, set.space2Count, set.savedSpace2);
      return prvReadRadios(s, set.radioList, set.radioCount, set.savedRadio);
    }
    set.saveFlags[group] = 0;
    if (group == 0) return prvWriteMibs(s, kSpace0, set.space0List, set.savedSpace0, set.space0Count);
    if (group == 1) return prvWriteMibs(s, kSpace2, set.space2List, set.savedSpace2, set.space2Count);
    return prvWriteRadios(s, set.radioList, set.savedRadio, set.radioCount);
  }
}

}  // namespace cvxcal

using namespace cvxcal;

// Saves, runs passes 0 to 3 as steps 1 to 4, restores the registers and then sends the results,
// which the passes have kept in the slot's private data.
ULONG calibOztDcCalib(CalibSlot* s) {
  ULONG* L = prvLocals(s);
  const ULONG at = L[0]++;
  if (at == 0) return prvRun(s, calibOztDcSaveRestore, kSaveMode);
  if (at <= 4) return prvRun(s, calibOztDcPass, at - 1);
  if (at == 5) return prvRun(s, calibOztDcSaveRestore, 16);
  if (at == 6) return prvRun(s, calibOztDcSendResults, 0xFFFFFFFFu);
  return kCalibStepFinished;
}

ULONG calibOztDcSendResults(CalibSlot* s) {
  ULONG* L = prvLocals(s);
  // The length is a literal, so it must follow a change in the size of the pass records or their
  // number.
  if (L[0]++ == 0) return prvSendResults(s, 8, prvPrivate<OztDcPrivate>(s)->passes, 560);
  return kCalibStepFinished;
}
