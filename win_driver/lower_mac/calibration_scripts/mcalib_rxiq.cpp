// Receive IQ from the EEPROM (slot 5), Calvex and Ostrel forms: the stored corrections
// brought into the firmware's per-mode table, range-checked and sent as calibration type 12.
#include "win_driver/lower_mac/calibration_scripts/mcalib_scripts_internal.h"

namespace cvxcal {
namespace {

// Builds the correction table directly in the engine's payload, replaces out-of-range values
// there, and sends it by length alone, with no body pointer. The payload must therefore stay
// untouched between mapping and sending. Two EEPROM blocks are read first, since the first byte of
// bufferA decides which of them supplies the table and how it is laid out. The Calvex and Ostrel
// paths differ in table size and mapping but share the reading and range-checking helpers.
constexpr ULONG kCvxGroups = 7, kCvxModes = 12, kOztGroups = 5, kOztModes = 4;
// For each mode, which of the three 4-byte pairs of a 12-byte stored entry it takes.
constexpr UCHAR kCvxModePair[kCvxModes] = {0, 1, 2, 0, 1, 1, 2, 0, 2, 0, 1, 2};
// Row 0 serves version byte 1 and row 1 version byte 2; each element names the stored entry that
// supplies that group.
constexpr UCHAR kCvxSource[2][kCvxGroups] = {{1, 2, 2, 2, 2, 3, 0}, {0, 0, 0, 1, 1, 2, 3}};
constexpr UCHAR kOztSource[2][kOztGroups] = {{1, 2, 2, 3, 0}, {0, 0, 1, 2, 3}};
// Picks the Ostrel groups and modes out of a full Calvex table: group 4, mode 2 comes from group
// 6, mode 3, which is pair 6 * 12 + 3 = 75, at byte 300.
constexpr UCHAR kOztFromCvxGroup[kOztGroups] = {0, 1, 2, 3, 6};
constexpr UCHAR kOztFromCvxMode[kOztModes] = {0, 1, 3, 4};
constexpr ULONG kEntryBytes = 12;

UCHAR* prvTable(CalibSlot* s) { return s->engine->payload + 4; }

void prvCopyPair(UCHAR* to, const UCHAR* entry, ULONG pair) { RtlCopyMemory(to, entry + 4 * pair, 4); }

SHORT prvGet16(const UCHAR* p) { return static_cast<SHORT>(p[0] | (p[1] << 8)); }
void prvPut16(UCHAR* p, SHORT v) {
  p[0] = static_cast<UCHAR>(v);
  p[1] = static_cast<UCHAR>(static_cast<USHORT>(v) >> 8);
}

// The two halves are checked separately and the limits themselves pass: (340, 10) becomes (255,
// 10), and an all-zero pair becomes (255, 0).
void prvVerify(UCHAR* table, ULONG pairs, const char* name, ULONG line1, ULONG line2) {
  for (ULONG k = 0; k < pairs; k++) {
    UCHAR* pair = table + 4 * k;
    const SHORT first = prvGet16(pair), second = prvGet16(pair + 2);
    if (first < 180 || first > 330) {
      dbgLogBreadcrumb(name, line1);
      prvPut16(pair, 255);
    }
    if (second < -60 || second > 60) {
      dbgLogBreadcrumb(name, line2);
      prvPut16(pair + 2, 0);
    }
  }
}

ULONG prvReadBuffers(CalibSlot* s, ULONG at) {
  CvxRxIqPrivate* p = prvPrivate<CvxRxIqPrivate>(s);
  if (at == 0) return prvOp(s, CE_READ_EEPROM_OP, kRxIqEepromAddress, kRxIqBufferA, P(p->bufferA));
  return prvOp(s, CE_READ_EEPROM_OP, kRxIqEepromAddress, kRxIqBufferB, P(p->bufferB));
}

ULONG calibCvxRxIqLoadEeprom(CalibSlot* s) {
  CvxRxIqPrivate* p = prvPrivate<CvxRxIqPrivate>(s);
  ULONG* L = prvLocals(s);
  const ULONG at = L[0]++;
  if (at < 2) return prvReadBuffers(s, at);
  // A version byte below 4 means the old layouts in bufferA; from 4 on the complete table is
  // copied from bufferB, provided its first byte is not zero.
  if (p->bufferA[0] < 4)
    prvmMap12ModesTo3Modes(s, p->bufferA);
  else if (p->bufferB[0] != 0)
    RtlCopyMemory(prvTable(s), p->bufferB + kRxIqNewOffset, kRxIqCvxBytes);
  return kCalibStepFinished;
}

ULONG calibCvxRxIqSendResults(CalibSlot* s) {
  ULONG* L = prvLocals(s);
  if (L[0]++ == 0) return prvSendResults(s, 12, nullptr, kRxIqCvxBytes);
  return kCalibStepFinished;
}

ULONG calibOztRxIqSendResults(CalibSlot* s) {
  ULONG* L = prvLocals(s);
  if (L[0]++ == 0) return prvSendResults(s, 12, nullptr, kRxIqOztBytes);
  return kCalibStepFinished;
}

}  // namespace

// Expands stored entries of three pairs into twelve modes per group for versions 1 and 2; version
// 3 already holds the full table and is copied whole. For version 1, group 5, mode 6 takes pair 2
// of entry 3 and lands at pair 5 * 12 + 6 = 66.
ULONG prvmMap12ModesTo3Modes(CalibSlot* s, const UCHAR* a) {
  UCHAR* table = prvTable(s);
  const UCHAR v = a[0];
  if (v == 1 || v == 2) {
    for (ULONG g = 0; g < kCvxGroups; g++) {
      const UCHAR* entry = a + kRxIqOldOffset + kEntryBytes * kCvxSource[v - 1][g];
      for (ULONG m = 0; m < kCvxModes; m++) prvCopyPair(table + 4 * (g * kCvxModes + m), entry, kCvxModePair[m]);
    }
  } else if (v == 3) {
    RtlCopyMemory(table, a + kRxIqOldOffset, kRxIqCvxBytes);
  }
  return 0;
}

ULONG prvmMap12ModesTo3Modes(CalibSlot* s) {
  CvxRxIqPrivate* p = prvPrivate<CvxRxIqPrivate>(s);
  UCHAR* table = prvTable(s);
  const UCHAR v = p->bufferA[0];
  if (v >= 1 && v <= 3) {
    for (ULONG g = 0; g < kOztGroups; g++) {
      const UCHAR* entry = p->bufferA + kRxIqOldOffset + kEntryBytes * kOztSource[v == 1 ? 0 : 1][g];
      // Even modes take pair 0 and odd modes pair 1; the third pair of the entry is not used here.
      for (ULONG m = 0; m < kOztModes; m++) prvCopyPair(table + 4 * (g * kOztModes + m), entry, m & 1);
    }
  } else if (v >= 4) {
    const UCHAR* cvx = p->bufferB + kRxIqNewOffset;
    for (ULONG g = 0; g < kOztGroups; g++)
      for (ULONG m = 0; m < kOztModes; m++)
        RtlCopyMemory(table + 4 * (g * kOztModes + m), cvx + 4 * (kOztFromCvxGroup[g] * kCvxModes + kOztFromCvxMode[m]),
                      4);
  }
  return 0;
}

ULONG mcalibCalvexVerifyResults(CalibSlot* s) {
  prvVerify(prvTable(s), kCvxGroups * kCvxModes, "mcalibCalvexVerifyResults", 212, 222);
  return 0;
}

ULONG mcalibOstrelVerifyResults(CalibSlot* s) {
  prvVerify(prvTable(s), kOztGroups * kOztModes, "mcalibOstrelVerifyResults", 215, 225);
  return 0;
}

}  // namespace cvxcal

using namespace cvxcal;

ULONG calibCvxRxIqCalib(CalibSlot* s) {
  ULONG* L = prvLocals(s);
  switch (L[0]++) {
    case 0: return prvRun(s, calibCvxRxIqLoadEeprom, 0xFFFFFFFFu);
    case 1:
      mcalibCalvexVerifyResults(s);
      return prvRun(s, calibCvxRxIqSendResults, 0xFFFFFFFFu);
    default: return kCalibStepFinished;
  }
}

ULONG calibOztRxIqCalib(CalibSlot* s) {
  ULONG* L = prvLocals(s);
  const ULONG at = L[0]++;
  if (at < 2) return prvReadBuffers(s, at);
  if (at == 2) {
    // Must follow both reads, as the mapping may draw on either buffer, and must precede the range
    // check, which works on the mapped table.
    prvmMap12ModesTo3Modes(s);
    mcalibOstrelVerifyResults(s);
    return prvRun(s, calibOztRxIqSendResults);
  }
  return kCalibStepFinished;
}
