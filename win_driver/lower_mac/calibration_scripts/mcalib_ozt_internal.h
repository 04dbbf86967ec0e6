// Internals of the Ostrel-radio scripts (framework type 4): private-area layouts, script
// variables and the arithmetic that the tables test.
#pragma once

#include "win_driver/lower_mac/calibration_scripts/mcalib_scripts_internal.h"

namespace cvxcal {

constexpr ULONG kOztChannels = 5;
// LO leakage and TX IQ channels, in calibration and result order.
constexpr ULONG kOztChannelList[kOztChannels] = {34, 64, 100, 140, 7};

// 32-bit signed arithmetic that wraps as the hardware's does (signed overflow is
// undefined in C++): formed on unsigned words and converted back.
inline LONG prvAdd32(LONG a, LONG b) { return static_cast<LONG>(static_cast<ULONG>(a) + static_cast<ULONG>(b)); }
inline LONG prvSub32(LONG a, LONG b) { return static_cast<LONG>(static_cast<ULONG>(a) - static_cast<ULONG>(b)); }
inline LONG prvMul32(LONG a, LONG b) { return static_cast<LONG>(static_cast<ULONG>(a) * static_cast<ULONG>(b)); }
// a / b truncating toward zero, b not 0; the one quotient that does not fit wraps.
inline LONG prvDiv32(LONG a, LONG b) { return static_cast<LONG>(static_cast<LONG64>(a) / b); }

// Save groups of an Ostrel script: space-0 words, space-2 words and radio registers.
struct OztSaveSet {
  const USHORT* space0List;
  ULONG space0Count;
  ULONG* savedSpace0;
  const USHORT* space2List;
  ULONG space2Count;
  ULONG* savedSpace2;
  const USHORT* radioList;
  ULONG radioCount;
  USHORT* savedRadio;
  ULONG* saveFlags;  // [3]
};
// One step of the save (kSaveMode in argument 0) or restore of `set`, as prvCvxSaveRestore.
ULONG prvOztSaveRestore(CalibSlot* s, const OztSaveSet& set);

// ---- Filter (slot 0) ---------------------------------------------------------------------
constexpr ULONG kOztFilterOldOffset = 1032, kOztFilterNewOffset = 600;
struct OztFilterPrivate {
  UCHAR bufferA[kRxIqBufferA];
  UCHAR bufferB[kRxIqBufferB];
  USHORT firstWord;  // with secondWord the body of the type-16 result
  USHORT secondWord;
};
static_assert(offsetof(OztFilterPrivate, secondWord) == offsetof(OztFilterPrivate, firstWord) + 2);
void calibOztFilterDecode(CalibSlot* slot, UCHAR filterByte);

// ---- DC offset and DAC range (slot 2) ----------------------------------------------------
constexpr ULONG kOztDcSpace0Words = 11, kOztDcRadioRegs = 12, kOztDcEntries = 30;

#pragma pack(push, 1)
// One pass's results, a wire format (the type-8 body is four of them).
struct OztDcPassRecord {
  ULONG residualWord;
  USHORT coarseI;  // 0x400 | code
  USHORT coarseQ;  // 0x600 | code
  USHORT zero[4];
  USHORT dacRangeI;
  USHORT dacRangeQ;
  USHORT fine[kOztDcEntries][2];  // [channel index x 6 + code row][I, Q]
};
#pragma pack(pop)
static_assert(sizeof(OztDcPassRecord) == 140);

struct OztDcPrivate {
  ULONG savedSpace0[kOztDcSpace0Words];
  ULONG savedSpace2[1];
  USHORT savedRadio[kOztDcRadioRegs];
  ULONG saveFlags[3];
  OztDcPassRecord passes[4];  // the result area
};
static_assert(sizeof(OztDcPrivate::passes) == 560);

struct OztDcVariables {
  ULONG pass, chain, selector;
  ULONG channelIndex;
  ULONG codeRow, codeColumn;
  ULONG chainSetting;
  LONG zeroI, zeroQ;
  LONG dacRangeI, dacRangeQ;
  LONG meanI, meanQ;
  LONG measI[2], measQ[2];
  LONG powerI, powerQ;
  LONG residualI, residualQ;
  ULONG rawP[2], rawS[2];  // power and sum words as read
};

// 11-bit sign-magnitude code of v, and its value.
ULONG prvOztSm11(LONG v);
LONG prvOztSm11Decode(ULONG code);
// 8-bit sign-magnitude code of v limited to +-127.
ULONG prvOztSm8(LONG v);
// The DAC range as kept: outside 301..381 (unsigned) it becomes 341, with breadcrumbs.
LONG prvOztDcClampRange(LONG range, bool q);
// calibOztDcCodeTable[band][row][column]: band 0 2.4 GHz, 1 5 GHz.
ULONG prvOztDcCode(ULONG channel, ULONG row, ULONG column);
// The two-point fit: zero and range from settings a (minus) and b (plus) and their means;
// each left as it was where its division is not possible.
void prvOztDcFitAxis(LONG a, LONG b, LONG m0, LONG m1, LONG* zero, LONG* range);
// Whether a measurement's power words fail the DC test.
bool prvOztDcBad(LONG meanI, LONG meanQ, LONG powerI, LONG powerQ);

// ---- LO leakage (slot 3) -----------------------------------------------------------------
constexpr ULONG kOztLoSteps = 8, kOztLoFwWords = 16, kOztLoRadioRegs = 4;
constexpr ULONG kOztLoResultBytes = kOztChannels * kOztLoSteps * 2;
static_assert(kOztLoResultBytes == 80);
struct OztLoPrivate {
  ULONG savedFw[kOztLoFwWords];
  ULONG savedSpace2[3];
  USHORT savedRadio[kOztLoRadioRegs];
  int8_t results[kOztLoResultBytes];  // OztLoResultTable [channel][step][X, Y]
  ULONG saveFlags[3];
};
struct OztLoVariables {
  LONG m1x, m1y, m2x, m2y, m3x, m3y;
  LONG p[3], q[3];
  ULONG rawA, rawB;
  LONG resultX, resultY;
  LONG cx, cy, dx, dy;
};
extern const ULONG kOztLoGain[kOztLoSteps];
// (v << 8) / 8000 of a raw 24-bit result, truncating toward zero.
LONG prvOztLoScale(ULONG raw);
// -(c / 1000), truncating: the centre of the refined window.
LONG prvOztLoWindowCentre(LONG c);
// The three-point estimate in wrapping 32-bit arithmetic; det 0 keeps resultX/resultY.
void prvOztLoEstimate(CalibSlot* slot, LONG p1, LONG p2, LONG p3, LONG q1, LONG q2, LONG q3, LONG d);
void calibOztLoStoreResults(CalibSlot* slot, ULONG channelIndex);

// ---- TX IQ (slot 4) ----------------------------------------------------------------------
constexpr ULONG kOztTxIqFwWords = 17, kOztTxIqRadioRegs = 4;
struct OztTxIqPrivate {
  ULONG savedFwWords[kOztTxIqFwWords];
  ULONG savedSpace2Words[3];
  USHORT savedRadioRegs[kOztTxIqRadioRegs];
  UCHAR txIqResults[20];  // OztTxIqResultTable {i16 phase; i16 amplitude} per channel
  ULONG saveFlags[3];
};
struct OztTxIqVariables {
  ULONG chanIndex;
  ULONG channel;
  ULONG band;
  ULONG radioGain;
  ULONG refinePasses;
  ULONG refinePass;
  LONG refineStep;
  LONG phase;
  LONG amplitude;
  LONG probe1, probe2, probe3, probe4;
  LONG magnitude;
  ULONG measI, measQ;
  ULONG gainStepReg;
};
// The secant update of x from the probes (p1 - p2 at x + s, p3 - p4 at x - s).
LONG calibOztIqSecantUpdate(LONG x, LONG s, LONG p1, LONG p2, LONG p3, LONG p4);
// The LO correction word of slot 3's table at (channel index, gain step); 0 without a record.
ULONG prvOztTxIqLoWord(CalibSlot* slot, ULONG channelIndex, ULONG gainStep);

}  // namespace cvxcal
