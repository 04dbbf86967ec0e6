// The calculator's link-quality table builder and its expected-throughput tables.
#include "win_driver/framework/trace.h"
#include "win_driver/lower_mac/link_quality/mlq_internal.h"
#include "win_driver/lower_mac/link_quality/tlc_internal.h"

namespace {

// Relative throughput; only ratios and products with sample counts are compared.
constexpr USHORT kLegacyTpt[kLegacyRateCount] = {40, 57, 72, 98, 121, 154, 177, 186, 7, 13, 35, 58};

// Tables 1-6 (SISO, SISO SGI, MIMO2, MIMO2 SGI, MIMO3, MIMO3 SGI), rows 20 MHz without,
// with kind-1 and with kind-2 aggregation, then the same for 40 MHz; MCS 0-7 of the kind.
constexpr USHORT kHtTpt[6][6][kHtRatesPerStream] = {
    {{42, 76, 102, 124, 159, 183, 193, 202},
     {47, 91, 133, 171, 242, 305, 334, 362},
     {49, 97, 145, 192, 285, 375, 420, 464},
     {77, 127, 160, 184, 220, 242, 250, 257},
     {94, 177, 249, 313, 423, 512, 550, 586},
     {101, 199, 295, 389, 570, 744, 828, 911}},
    {{46, 82, 110, 132, 168, 192, 202, 211},
     {52, 101, 145, 187, 264, 330, 361, 390},
     {54, 108, 160, 213, 315, 415, 465, 513},
     {83, 135, 169, 193, 229, 250, 257, 264},
     {104, 193, 270, 338, 454, 545, 584, 620},
     {112, 220, 326, 429, 629, 819, 912, 1000}},
    {{74, 123, 155, 179, 214, 236, 244, 251},
     {89, 167, 235, 296, 402, 488, 526, 560},
     {98, 193, 286, 375, 550, 718, 799, 878},
     {123, 182, 214, 235, 264, 279, 285, 289},
     {171, 305, 410, 496, 634, 731, 771, 805},
     {200, 390, 571, 741, 1067, 1365, 1505, 1640}},
    {{81, 131, 164, 188, 222, 243, 251, 257},
     {97, 182, 255, 320, 431, 520, 558, 593},
     {109, 214, 316, 414, 607, 790, 879, 965},
     {131, 191, 222, 242, 270, 284, 289, 293},
     {186, 329, 439, 527, 667, 764, 803, 838},
     {221, 430, 630, 816, 1169, 1490, 1641, 1784}},
    {{99, 153, 186, 208, 239, 256, 263, 268},
     {134, 249, 346, 431, 574, 685, 732, 775},
     {144, 284, 419, 549, 797, 1030, 1140, 1248},
     {152, 211, 239, 255, 279, 290, 294, 297},
     {254, 443, 584, 695, 868, 984, 1030, 1070},
     {294, 568, 823, 1061, 1499, 1885, 2061, 2229}},
    {{106, 162, 194, 215, 246, 262, 268, 273},
     {148, 272, 376, 465, 614, 727, 775, 818},
     {160, 314, 462, 605, 876, 1128, 1248, 1363},
     {160, 219, 245, 261, 284, 294, 297, 300},
     {277, 478, 624, 737, 911, 1026, 1070, 1109},
     {325, 626, 904, 1162, 1633, 2042, 2229, 2404}},
};

// Returned for an invalid table or index. It is larger than any real entry, so it must be tested
// for before throughputs are compared.
constexpr USHORT kTptNone = 0xFFFF;
constexpr UCHAR kLqEntries = 16;

bool isMultiStream(TlcRate rate) { return (rate.mode & (kRateModeMimo2 | kRateModeMimo3)) != 0; }

// Whether W is not above R when both are compared across the legacy kinds.
bool notAbove(TlcRate w, TlcRate r) {
  const bool wCck = tptIsCck(w);
  const bool rCck = tptIsCck(r);
  // Within one kind the index alone decides; antenna and other mode bits play no part.
  if (wCck == rCck) return w.index <= r.index;
  // A CCK rate ranks below the other kind, except that index 11 is above index 0, in line with 58
  // against 40 in kLegacyTpt. The last line is the same rule seen from the other side.
  if (wCck) return !(w.index == 11 && r.index == 0);
  return r.index == 11 && w.index == 0;
}

}  // namespace

USHORT prvTptCalcGetExpectedTpt(const TptCalculator* calculator, UCHAR tableNumber, UCHAR index) {
  // Legacy throughput ignores the peer's channel width and aggregation.
  if (tableNumber == 0) {
    if (index < kLegacyRateCount) return kLegacyTpt[index];
    BREADCRUMB();
    return kTptNone;
  }
  if (tableNumber > 6 || index >= kHtRatesPerStream) {
    BREADCRUMB();
    return kTptNone;
  }
  // Rows 0-2 are 20 MHz and 3-5 are 40 MHz, ordered by aggregation kind. Table 3 with kind 2 at 40
  // MHz reads kHtTpt[2][5], where index 7 gives 1640. An unexpected flag combination is traced and
  // read as no aggregation.
  ULONG row = 0;
  switch (calculator->params.flags2 & kPeer2AggMask) {
    case kPeer2AggKind1: row = 1; break;
    case kPeer2AggKind2: row = 2; break;
    case 0: break;
    default: BREADCRUMB(); break;
  }
  if (calculator->params.flags & kPeer40MHz) row += 3;
  return kHtTpt[tableNumber - 1][row][index];
}

// Rotates from the first antenna set in the argument to the next valid one, wrapping from
// kAntennaC to kAntennaA. Two steps cover the other antennas; if neither is valid, or peerSettings
// is null, the starting antenna comes back. The result holds antenna bits only.
UCHAR prvTptCalcNextValidAntenna(const TptCalculator* calculator, UCHAR antenna) {
  const UCHAR valid = calculator->peerSettings ? calculator->peerSettings->validAntennas : 0;
  const UCHAR from = tlcUtilGetFirstAntennaOn(antenna & kRateModeAntennaMask);
  UCHAR next = from;
  for (ULONG step = 0; step < 2; step++) {
    next = next == kAntennaC ? kAntennaA : static_cast<UCHAR>(next << 1);
    if (next & valid) return next;
  }
  return from;
}

// Fills all sixteen entries as a retry chain going down from the start rate. Under kTptFlagTesting
// the start rate takes entry 0 just once and the chain goes on from a fallback rate. The
// thresholds pointer must be set, while peerSettings may be null.
void prvTptCalcBuildRateTable(TptCalculator* calculator, TlcRate start) {
  LqTable* table = &calculator->table;
  const TlcThresholds* thresholds = calculator->thresholds;
  const PeerControlParams* params = &calculator->params;
  for (UCHAR i = 0; i < kLqEntries; i++) table->rates[i] = 0;
  table->mimoDelimiter = 0;
  // Allows two different HT rates per table. A tested HT rate uses up one of them, leaving one for
  // the fallback.
  LONG htBudget = 2;
  UCHAR entry = 0;
  TlcRate rate = start;

  if (calculator->flags & kTptFlagTesting) {
    table->rates[entry++] = tlcUtilTlcRateToRnf(start, params);
    if (isMultiStream(start)) table->mimoDelimiter = 1;
    if (tptIsHt(start.mode)) htBudget = 1;
    // Continue with the first rate of the current column not above the tested one, so that a
    // lost test frame falls back to what the station already sends.
    bool found = false;
    if (calculator->flags & kTptFlagContinueCurrent) {
      TlcRate w = calculator->currentRate;
      // The bound ends the walk even if the lower rates never settle. An unchanged rate means the
      // bottom was reached without a match, and the chain then starts just below the tested rate.
      for (ULONG guard = 0; guard < 2 * kLegacyRateCount + kHtRatesPerStream; guard++) {
        if (notAbove(w, start)) {
          found = true;
          break;
        }
        const TlcRate lower = prvTptCalcGetLowerRate(calculator, w, FALSE);
        if (tptSameRate(lower, w)) break;
        w = lower;
      }
      if (found) rate = w;
    }
    if (!found) rate = prvTptCalcGetLowerRate(calculator, start, FALSE);
  }

  // Each HT rate started costs one unit; below one unit the chain drops to legacy.
  const UCHAR perHt = thresholds->retryPerHtRate ? thresholds->retryPerHtRate : 1;
  const UCHAR perLegacy = thresholds->retryPerRate ? thresholds->retryPerRate : 1;
  bool legacySeen = false;
  bool started = false;
  TlcRate previous = kTlcRateNone;
  while (entry < kLqEntries) {
    const bool ht = tptIsHt(rate.mode);
    // Repeats of a rate are not charged again. With retryPerHtRate 3 and an HT start outside
    // testing, the first rate fills entries 0-2 and the second 3-5; the budget is then 0 and
    // legacy rates follow from entry 6.
    if (ht && (!started || !tptSameRate(rate, previous))) htBudget--;
    started = true;
    const UCHAR repeats = ht ? perHt : perLegacy;
    for (UCHAR r = 0; r < repeats && entry < kLqEntries; r++) {
      if (!ht) {
        // The first legacy entry keeps its antenna; each later one, repeats included, moves to the
        // next valid antenna.
        if (legacySeen) rate.mode = prvTptCalcNextValidAntenna(calculator, rate.mode);
        legacySeen = true;
      }
      table->rates[entry] = tlcUtilTlcRateToRnf(rate, params);
      // Ends up one past the last multi-stream entry, or 0 if there is none: MIMO in entries 0-2
      // gives 3.
      if (ht && isMultiStream(rate)) table->mimoDelimiter = static_cast<UCHAR>(entry + 1);
      entry++;
    }
    previous = rate;
    rate = prvTptCalcGetLowerRate(calculator, rate, htBudget < 1 ? TRUE : FALSE);
  }

  // Taken from the current rate rather than the start rate, so testing a rate on another antenna
  // does not change it.
  table->singleStreamAntenna = tlcUtilGetFirstAntennaOn(calculator->currentRate.mode & kRateModeAntennaMask);
  const UCHAR valid = calculator->peerSettings ? calculator->peerSettings->validAntennas : 0;
  const UCHAR first = tlcUtilGetFirstAntennaOn(valid);
  // When no second antenna is valid, the rotation returns the first again and the mask has a
  // single bit, which the next step widens to two. If only kAntennaC is valid, the pair becomes C
  // and A.
  table->dualStreamAntennaMask = static_cast<UCHAR>(first | prvTptCalcNextValidAntenna(calculator, first));
  if ((table->dualStreamAntennaMask & ~first) == 0) {
    // Only one valid antenna: its neighbour in the rotation.
    const UCHAR next = first == kAntennaC ? kAntennaA : static_cast<UCHAR>(first << 1);
    table->dualStreamAntennaMask = static_cast<UCHAR>(first | next);
  }
  // Set on every build, even when the entries come out the same as before.
  table->changed = 1;
}
