// The Calvex filter calibration (slot 0): bisection of the filter code of radio register
// 0x4B against a reference power measured at code 15.
#include "win_driver/lower_mac/calibration_scripts/mcalib_scripts_internal.h"

namespace cvxcal {

// Indexed by the five-bit filter code. It is close to halving but not equal to it: code 6 maps to
// 2, code 16 to 7 and code 31 to 15, so it cannot be replaced by a shift.
const USHORT calibCvxFilterMapTable[32] = {0, 0, 1, 1, 2,  2,  2,  3,  3,  4,  4,  5,  5,  6,  6,  7,
                                           7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13, 14, 14, 15};

namespace {

constexpr ULONG kSelectorByBandwidth[2] = {1, 2};
constexpr USHORT kSpace0List[kFilterSpace0Words] = {0xD20B, 0xD20E, 0xD20D, 0xD208, 0xD209, 0xD20A, 0xD212, 0xD213,
                                                    0xD214, 0xD211, 0xD210, 0xD202, 0xD201, 0xD203, 0x8000, 0xD205,
                                                    0x4304, 0xD21B, 0xD21C, 0xD204, 0x4500, 0xD230, 0xD231};
// Paired with kSpace0List by index; entry 16, 0x3FF, goes to 0x4304. Four of the words are written
// again straight afterwards with their working values, so their entries here are only interim.
constexpr ULONG kSpace0Setup[kFilterSpace0Words] = {0, 1, 1, 0, 0, 0, 0, 0, 0, 7, 7, 0, 3, 4, 3, 0,
                                                    0x3FF, 3, 0, 0, 0, 1, 1};
constexpr USHORT kSpace2List[3] = {0, 1, 2};
constexpr USHORT kRadioList[kFilterRadioRegs] = {0xB5, 0x11A, 0x181, 0x05, 0x04, 0x0F, 0x10, 0x0A, 0x0B, 0x0C};
// Paired with kRadioList by index. The 0 for register 0x05 is replaced in the next position by a
// value that depends on the bandwidth.
constexpr USHORT kRadioSetup[kFilterRadioRegs] = {0, 0, 0, 0, 0x2C, 1, 0, 2, 2, 2};
constexpr USHORT kFilterRegister = 0x4B;

ULONG calibCvxFilterSaveRestore(CalibSlot* s);
ULONG calibCvxFilterSearch(CalibSlot* s);
ULONG calibCvxFilterMibSetup(CalibSlot* s);
ULONG calibCvxFilterRadioSetup(CalibSlot* s);
ULONG calibCvxFilterMeasureCode(CalibSlot* s);
ULONG calibCvxFilterMeasure(CalibSlot* s);

ULONG calibCvxFilterSaveRestore(CalibSlot* s) {
  CvxFilterPrivate* p = prvPrivate<CvxFilterPrivate>(s);
  return prvCvxSaveRestore(s, {kSpace0List, kFilterSpace0Words, p->savedSpace0, p->savedSpace2, kRadioList, kFilterRadioRegs, p->savedRadio, p->saveFlags});
}

ULONG calibCvxFilterMibSetup(CalibSlot* s) {
  CvxFilterVariables* v = prvVariables<CvxFilterVariables>(s);
  ULONG* L = prvLocals(s);
  // Local 0 holds the position and is advanced before the operation is returned, so the next entry
  // continues after it. The other sequences here work the same way, and inserting a case means
  // renumbering those behind it.
  switch (L[0]++) {
    case 0: return prvWriteMibs(s, kSpace0, kSpace0List, kSpace0Setup, kFilterSpace0Words);
    case 1: {
      static constexpr USHORT kAddresses[4] = {0xD20B, 0xD202, 0xD21B, 0xD21C};
      // For bandwidth 1 the last two values are 1 << 1 = 2 and selector 2.
      const ULONG values[4] = {0x505050, 0x1F4000FF, 1u << v->bandwidth, v->selector};
      return prvWriteMibs(s, kSpace0, kAddresses, values, 4);
    }
    case 2: {
      static constexpr ULONG kZero[3] = {0, 0, 0};
      return prvWriteMibs(s, kSpace2, kSpace2List, kZero, 3);
    }
    default: return kCalibStepFinished;
  }
}

ULONG calibCvxFilterRadioSetup(CalibSlot* s) {
  CvxFilterVariables* v = prvVariables<CvxFilterVariables>(s);
  ULONG* L = prvLocals(s);
  switch (L[0]++) {
    case 0: return prvWriteRadios(s, kRadioList, kRadioSetup, kFilterRadioRegs);
    case 1: return prvOp(s, CE_WRITE_RADIO_OP, 0x05, (1u << v->bandwidth) | 0x50);
    default: return kCalibStepFinished;
  }
}

// Arguments: filter code, measurement index.
ULONG calibCvxFilterMeasureCode(CalibSlot* s) {
  ULONG* L = prvLocals(s);
  const ULONG* a = prvArgs(s);
  switch (L[0]++) {
    // The code fills the low five bits and bit 7 is set with it, so code 15 is written as 0x8F.
    // The register is written before the measurement that depends on it.
    case 0: return prvOp(s, CE_WRITE_RADIO_OP, kFilterRegister, (a[0] & 0x1F) | 0x80);
    case 1: return prvRun(s, calibCvxFilterMeasure, a[1]);
    default: return kCalibStepFinished;
  }
}

// Argument: measurement index.
ULONG calibCvxFilterMeasure(CalibSlot* s) {
  CvxFilterVariables* v = prvVariables<CvxFilterVariables>(s);
  CvxFilterPrivate* p = prvPrivate<CvxFilterPrivate>(s);
  ULONG* L = prvLocals(s);
  switch (L[0]++) {
    case 0:
      // Built in the slot's private data rather than on the stack, because this function returns
      // as soon as the command is handed over.
      calibCvxFilterConfigCmd(s, v->bandwidth, v->selector, prvArgs(s)[0]);
      return prvSendHc(s, HOST_CMD_CALIB_CONFIG, p->configCmd, sizeof(p->configCmd));
    case 1: return prvReadMib(s, kSpace4, 0xD220, &v->measI);
    case 2: return prvReadMib(s, kSpace4, 0xD221, &v->measQ);
    default: return kCalibStepFinished;
  }
}

// Locals: 0 position, 1 low, 2 high, 3 mid, 4 found, 5 refI, 6 refQ.
ULONG calibCvxFilterSearch(CalibSlot* s) {
  CvxFilterVariables* v = prvVariables<CvxFilterVariables>(s);
  ULONG* L = prvLocals(s);
  ULONG& low = L[1];
  ULONG& high = L[2];
  ULONG& mid = L[3];
  ULONG& found = L[4];
  for (;;) {
    switch (L[0]++) {
      case 0: return prvOp(s, CE_CALIB_ORDINAL_SET_OP, MIB_FILTER_CALIB_DONE, 0);
      case 1:
        v->bandwidth = prvArgs(s)[0];
        // Bandwidths beyond the table get selector 0 instead of reading past its end.
        v->selector = v->bandwidth < 2 ? kSelectorByBandwidth[v->bandwidth] : 0;
        return prvRun(s, calibCvxFilterMibSetup);
      case 2: return prvRun(s, calibCvxFilterRadioSetup);
      case 3:
        high = 31;
        low = 0;
        found = 0;
        return prvRun(s, calibCvxFilterMeasureCode, 15, 2);
      case 4:
        // The reference must be copied to locals, since each later measurement overwrites measI
        // and measQ.
        L[5] = v->measI;
        L[6] = v->measQ;
        continue;
      case 5:  // loop head
        // Stops when the bounds are adjacent or a code fell inside the window. If each candidate
        // is still too strong, the codes tried are 15, 23, 27, 29 and 30, leaving low 30 and high
        // 31.
        if (high - low < 2 || found) {
          L[0] = 8;
          continue;
        }
        mid = ((low + high) >> 1) & 0xFFFF;
        return prvRun(s, calibCvxFilterMeasureCode, mid, 10);
      case 6: {
        // The raw words are sign-extended here, just before use. Verdict 1 means the candidate is
        // too weak and lowers the upper bound; verdict 2 means it is too strong and raises the
        // lower one.
        const ULONG verdict = prvCvxFilterVerdict(prvSign24(L[5]), prvSign24(L[6]), prvSign24(v->measI),
                                                  prvSign24(v->measQ));
        if (verdict == 1) {
          high = mid;
        } else if (verdict == 2) {
          low = mid;
        } else {
          // The ordinal write needs its own return. The next entry runs case 7, goes back to the
          // loop head and leaves through the found test.
          found = 1;
          return prvOp(s, CE_CALIB_ORDINAL_SET_OP, MIB_FILTER_CALIB_DONE, 1);
        }
        continue;
      }
      case 7:
        L[0] = 5;
        continue;
      case 8:
        // A hit leaves the bounds at least two apart, so mid is the matching code. With adjacent
        // bounds no code matched, and the upper one is taken.
        v->resultCode = high - low < 2 ? high : mid;
        v->mappedValue = calibCvxFilterMapTable[v->resultCode & 0x1F];
        return kCalibStepFinished;
      default: return kCalibStepFinished;
    }
  }
}

}  // namespace

// Looks for a candidate with about half the reference power: the ratio must lie between roughly
// 1.995 (4086 / 2048) and 2.27 (4650 / 2048). Against a reference of 1000, a candidate of 450
// gives limits 897 and 1021 and returns 0; 400 returns 1 and 600 returns 2.
ULONG prvCvxFilterVerdict(LONG refI, LONG refQ, LONG candI, LONG candQ) {
  const LONG64 pref = static_cast<LONG64>(refI) * refI + static_cast<LONG64>(refQ) * refQ;
  const LONG64 pcand = static_cast<LONG64>(candI) * candI + static_cast<LONG64>(candQ) * candQ;
  // Powers of 24-bit values stay below 2^47, so the products by 4650 fit in 64 bits.
  if (pref > (pcand * 4650) >> 11) return 1;
  if (pref < (pcand * 4086) >> 11) return 2;
  return 0;
}

void calibCvxFilterConfigCmd(CalibSlot* s, ULONG bandwidth, ULONG selector, ULONG index) {
  UCHAR* c = prvPrivate<CvxFilterPrivate>(s)->configCmd;
  RtlZeroMemory(c, 12);
  const UCHAR bw = bandwidth == 0 ? 0x04 : bandwidth == 1 ? 0x08 : 0x10;
  const UCHAR sel = selector == 0 ? 0x20 : selector == 1 ? 0x40 : 0x80;
  // One bit for the bandwidth and one for the selector are joined with bit 0; bandwidth 1 with
  // selector 2 gives 0x89.
  c[0] = static_cast<UCHAR>(0x01 | bw | sel);
  c[1] = static_cast<UCHAR>(index >> 1);
  c[2] = 255;
  c[10] = 200;
}

}  // namespace cvxcal

using namespace cvxcal;

// The save must come before the search, which overwrites the listed words and registers, and the
// restore comes last.
ULONG calibCvxFilterCalib(CalibSlot* s) {
  CvxFilterVariables* v = prvVariables<CvxFilterVariables>(s);
  CvxFilterPrivate* p = prvPrivate<CvxFilterPrivate>(s);
  ULONG* L = prvLocals(s);
  switch (L[0]++) {
    case 0: return prvRun(s, calibCvxFilterSaveRestore, kSaveMode);
    case 1:
      v->bandwidth = 1;
      return prvRun(s, calibCvxFilterSearch, 1);
    case 2: return prvOp(s, CE_CALIB_ORDINAL_SET_OP, MIB_FILTER_CALIB_CODE, v->resultCode);
    case 3: return prvOp(s, CE_CALIB_ORDINAL_SET_OP, MIB_FILTER_CALIB_VALUE, v->mappedValue);
    case 4:
      // calibCvxFilterSendResults reads the private copy, so the results must be moved there
      // before it runs.
      p->resultCode = static_cast<USHORT>(v->resultCode);
      p->mappedValue = static_cast<USHORT>(v->mappedValue);
      return prvRun(s, calibCvxFilterSendResults);
    case 5: return prvRun(s, calibCvxFilterSaveRestore, 16);
    default: return kCalibStepFinished;
  }
}

ULONG calibCvxFilterSendResults(CalibSlot* s) {
  CvxFilterPrivate* p = prvPrivate<CvxFilterPrivate>(s);
  ULONG* L = prvLocals(s);
  if (L[0]++ == 0) {
    UCHAR body[4] = {static_cast<UCHAR>(p->resultCode), static_cast<UCHAR>(p->resultCode >> 8),
                     static_cast<UCHAR>(p->mappedValue), static_cast<UCHAR>(p->mappedValue >> 8)};
    return prvSendResults(s, 16, body, sizeof(body));
  }
  return kCalibStepFinished;
}
