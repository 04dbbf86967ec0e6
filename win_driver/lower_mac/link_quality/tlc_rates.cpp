// The calculator's rate navigation: supported, lower, higher and lowest rates, and the rate data
// the search compares.
#include "win_driver/framework/trace.h"
#include "win_driver/lower_mac/link_quality/tlc_internal.h"

namespace {

// Legacy indexes hold OFDM first, 0 (6 Mbit/s) to 7 (54 Mbit/s), then CCK, 8 (1 Mbit/s) to 11 (11
// Mbit/s). A larger index is therefore a faster rate within one family only.
constexpr UCHAR kLegacyTop = 7;       // 54 Mbit/s
constexpr UCHAR kCckTop = 11;         // 11 Mbit/s
constexpr UCHAR kCckBottom = 8;       // 1 Mbit/s
constexpr UCHAR kCck5_5 = 10;
constexpr UCHAR kOfdm12 = 2;

// Legacy modes and modes with more than one stream bit get an empty bitmap, so the HT loops below
// find no MCS in them.
UCHAR htBitmap(const TptCalculator* calculator, UCHAR mode) {
  switch (mode & kRateModeStreamMask) {
    case kRateModeSiso: return calculator->params.sisoMcs;
    case kRateModeMimo2: return calculator->params.mimo2Mcs;
    case kRateModeMimo3: return calculator->params.mimo3Mcs;
    default: return 0;
  }
}

// The range test comes before the shift, so an index past the legacy rates counts as unsupported.
bool legacySupported(const TptCalculator* calculator, UCHAR index) {
  return index < kLegacyRateCount && (calculator->params.legacyRates & (1u << index)) != 0;
}

bool hasOfdm(const TptCalculator* calculator) { return (calculator->params.legacyRates & kOfdmRateBits) != 0; }
bool hasCck(const TptCalculator* calculator) { return (calculator->params.legacyRates & kCckRateBits) != 0; }

// One legacy step down: OFDM by one, 6 Mbit/s to CCK 5.5 Mbit/s, CCK down to 1 Mbit/s.
// Returns false when there is no step.
bool legacyStepDown(const TptCalculator* calculator, UCHAR* index) {
  // Index 0 cannot be decremented. The chain goes on at 5.5 Mbit/s and skips 11, which is faster
  // than 6.
  if (*index == 0) {
    if (!hasCck(calculator)) return false;
    *index = kCck5_5;
    return true;
  }
  // CCK's bottom has to stop here: one more decrement would turn index 8 (1 Mbit/s) into 7 (54
  // Mbit/s).
  if (*index == kCckBottom || *index >= kLegacyRateCount) return false;
  (*index)--;
  return true;
}

// One legacy step up: within OFDM and within CCK, 11 Mbit/s on to 12 Mbit/s.
bool legacyStepUp(const TptCalculator* calculator, UCHAR* index) {
  // The mirror case: an increment from 54 Mbit/s would land on 1 Mbit/s.
  if (*index == kLegacyTop || *index >= kLegacyRateCount) return false;
  // 6 and 9 Mbit/s are slower than 11, so the way up enters OFDM at index 2.
  if (*index == kCckTop) {
    if (!hasOfdm(calculator)) return false;
    *index = kOfdm12;
    return true;
  }
  (*index)++;
  return true;
}

// Steps down until a supported rate turns up. With 5.5 Mbit/s as the next supported rate below 12,
// index 2 goes 1, 0, 10 and stops. With nothing lower the input comes back unchanged, which
// callers detect with tptSameRate.
TlcRate legacyLower(const TptCalculator* calculator, TlcRate rate) {
  UCHAR index = rate.index;
  while (legacyStepDown(calculator, &index))
    if (legacySupported(calculator, index)) return {rate.mode, index};
  return rate;
}

// The records array is indexed by rate alone and belongs to the current mode. The tested rate has
// to be checked first, because its index may equal one of the current column.
const SuccessRatioRecord* recordOf(const TptCalculator* calculator, TlcRate rate) {
  if (!tptIsNone(calculator->testedRate) && tptSameRate(rate, calculator->testedRate)) return &calculator->testedRecord;
  if (rate.index < kLegacyRateCount) return &calculator->records[rate.index];
  BREADCRUMB();
  return nullptr;
}

}  // namespace

// ---- Rate navigation ----------------------------------------------------------------------

BOOLEAN prvTptCalcIsRateSupported(const TptCalculator* calculator, TlcRate rate) {
  if (tptIsNone(rate)) return FALSE;
  if (!tptIsHt(rate.mode)) return legacySupported(calculator, rate.index);
  return rate.index < kHtRatesPerStream && (htBitmap(calculator, rate.mode) & (1u << rate.index)) != 0;
}

// Returns the input itself when there is no lower rate. With dropAllowed the lower MCS values of
// the mode are skipped and the result is a legacy rate straight away, so MCS 4 becomes legacy
// index 4 if the peer supports it.
TlcRate prvTptCalcGetLowerRate(const TptCalculator* calculator, TlcRate rate, BOOLEAN dropAllowed) {
  if (tptIsNone(rate)) return rate;
  if (!tptIsHt(rate.mode)) return legacyLower(calculator, rate);
  if (rate.index >= kHtRatesPerStream) {
    BREADCRUMB();
    return rate;
  }
  UCHAR mcs = rate.index;
  if (!dropAllowed) {
    // When this loop finds nothing, mcs has reached 0, so the fall below starts from 6 Mbit/s and
    // not from the MCS passed in.
    while (mcs > 0) {
      mcs--;
      if (htBitmap(calculator, rate.mode) & (1u << mcs)) return {rate.mode, mcs};
    }
  }
  // MCS m falls to the legacy rate of index m on the mode's first antenna.
  const TlcRate legacy = {tlcUtilGetFirstAntennaOn(rate.mode & kRateModeAntennaMask), mcs};
  if (legacySupported(calculator, legacy.index)) return legacy;
  const TlcRate below = legacyLower(calculator, legacy);
  // legacyLower handing back its input means no legacy rate fits, and the HT rate is then kept.
  return tptSameRate(below, legacy) ? rate : below;
}

// Unlike the lower search this one returns kTlcRateNone at the top, and an HT rate never leaves
// its mode.
TlcRate prvTptCalcGetHigherRate(const TptCalculator* calculator, TlcRate rate) {
  if (tptIsNone(rate)) return kTlcRateNone;
  if (tptIsHt(rate.mode)) {
    for (UCHAR mcs = static_cast<UCHAR>(rate.index + 1); mcs < kHtRatesPerStream; mcs++)
      if (htBitmap(calculator, rate.mode) & (1u << mcs)) return {rate.mode, mcs};
    return kTlcRateNone;
  }
  UCHAR index = rate.index;
  while (legacyStepUp(calculator, &index))
    if (legacySupported(calculator, index)) return {rate.mode, index};
  return kTlcRateNone;
}

void prvTptCalcGetAdjacentRates(const TptCalculator* calculator, TlcRate rate, TlcRate* lower, TlcRate* higher) {
  // A lower rate in another mode, as when HT falls to legacy, is reported as none. The improve
  // step thus sees the bottom of the column and handles leaving HT itself.
  const TlcRate down = prvTptCalcGetLowerRate(calculator, rate, FALSE);
  *lower = (down.mode != rate.mode || tptSameRate(down, rate)) ? kTlcRateNone : down;
  *higher = prvTptCalcGetHigherRate(calculator, rate);
}

TlcRate prvTptCalcGetSupportedRateAtOrBelow(const TptCalculator* calculator, TlcRate rate) {
  if (prvTptCalcIsRateSupported(calculator, rate)) return rate;
  // With nothing supported at or below the rate, the unsupported input is returned.
  return prvTptCalcGetLowerRate(calculator, rate, FALSE);
}

TlcRate prvTptCalcGetLowestRateOfMode(const TptCalculator* calculator, UCHAR mode) {
  if (tptIsHt(mode)) {
    for (UCHAR mcs = 0; mcs < kHtRatesPerStream; mcs++)
      if (htBitmap(calculator, mode) & (1u << mcs)) return {mode, mcs};
    return kTlcRateNone;
  }
  // The bottom of the legacy chain: below 6 Mbit/s come the CCK rates.
  const UCHAR antenna = mode & kRateModeAntennaMask;
  // First finds some supported rate, then walks down from it. With 9, 5.5 and 1 Mbit/s supported
  // it starts at index 1, goes to 10, then to 8, and stops there.
  TlcRate lowest = {antenna, 0};
  if (!legacySupported(calculator, 0)) {
    lowest = prvTptCalcGetHigherRate(calculator, lowest);
    if (tptIsNone(lowest))
      lowest = legacySupported(calculator, kCckBottom) ? TlcRate{antenna, kCckBottom}
                                                       : prvTptCalcGetHigherRate(calculator, {antenna, kCckBottom});
    if (tptIsNone(lowest)) return kTlcRateNone;
  }
  for (;;) {
    const TlcRate lower = legacyLower(calculator, lowest);
    if (tptSameRate(lower, lowest)) return lowest;
    lowest = lower;
  }
}

TlcRate prvTptCalcGetLowestLegacyRate(const TptCalculator* calculator, BOOLEAN preferCck) {
  if (!calculator) {
    BREADCRUMB();
    return kTlcRateNone;
  }
  // The antenna comes from the current rate, so a caller that changes antennas must set
  // currentRate.mode before the call.
  const UCHAR antenna = tlcUtilGetFirstAntennaOn(calculator->currentRate.mode & kRateModeAntennaMask);
  // The preferred family's bottom (OFDM's unless only CCK exists, or CCK's where the peer
  // has CCK); with no rate at all, the other family's bottom.
  const bool cckFirst = preferCck ? hasCck(calculator) : !hasOfdm(calculator);
  const TlcRate lowest = {antenna, cckFirst ? kCckBottom : UCHAR{0}};
  if (legacySupported(calculator, lowest.index)) return lowest;
  const TlcRate higher = prvTptCalcGetHigherRate(calculator, lowest);
  if (!tptIsNone(higher)) return higher;
  const TlcRate lower = legacyLower(calculator, lowest);
  if (!tptSameRate(lower, lowest)) return lower;
  // The peer has no legacy rate the search can reach; the unsupported start is returned and
  // prvTptCalcRestartRateScaling checks for that.
  BREADCRUMB();
  return lowest;
}

TlcRate prvTptCalcGetMaxRateOfMode(const TptCalculator* calculator, UCHAR mode) {
  if (!calculator || mode == 0) {
    BREADCRUMB();
    return kTlcRateNone;
  }
  // Starts at the family's top index and comes down to a supported one. An HT mode with an empty
  // bitmap ends up among the legacy rates.
  const TlcRate top = {mode, tptIsHt(mode) ? UCHAR{kHtRatesPerStream - 1}
                                           : (hasOfdm(calculator) ? kLegacyTop : kCckTop)};
  return prvTptCalcGetSupportedRateAtOrBelow(calculator, top);
}

// Table 0 is legacy; each stream kind then has a pair, long guard interval first. MIMO2 with short
// GI gives 3 + 1 = 4.
UCHAR prvTptCalcTableOfMode(UCHAR mode) {
  const UCHAR shortGi = (mode & kRateModeShortGi) ? 1 : 0;
  switch (mode & kRateModeStreamMask) {
    case 0: return 0;
    case kRateModeSiso: return static_cast<UCHAR>(1 + shortGi);
    case kRateModeMimo2: return static_cast<UCHAR>(3 + shortGi);
    case kRateModeMimo3: return static_cast<UCHAR>(5 + shortGi);
    default: BREADCRUMB(); return 0;
  }
}

// Either count is enough, so a failing rate is judged without waiting for successes. The
// difference is the failure count, which requires samples to be no smaller than successes.
BOOLEAN prvTptCalcHasEnoughData(const TptCalculator* calculator, const SuccessRatioRecord* record) {
  return record->successes >= calculator->thresholds->srMinPass ||
         record->samples - record->successes >= calculator->thresholds->srMinFail;
}

BOOLEAN prvTptCalcGetCurrRateData(const TptCalculator* calculator, TlcRateData* data) {
  const TlcRate current = calculator->currentRate;
  *data = {current.mode, current.index, 0, 0, 0};
  if (tptIsNone(current) || current.index >= kLegacyRateCount) {
    BREADCRUMB();
    return FALSE;
  }
  // The expected throughput is filled in even when FALSE follows for lack of data; successes and
  // samples then stay 0.
  data->tpt = prvTptCalcGetExpectedTpt(calculator, prvTptCalcTableOfMode(current.mode), current.index);
  const SuccessRatioRecord* record = &calculator->records[current.index];
  if (!prvTptCalcHasEnoughData(calculator, record)) return FALSE;
  data->successes = record->successes;
  data->samples = record->samples;
  return TRUE;
}

ULONG prvTptCalcGetActualTptRelations(const TptCalculator* calculator, UCHAR tableNumber, TlcRateData* candidate,
                                      const TlcRateData* reference) {
  if (candidate->mode == 0 || candidate->index == kTlcRateIndexNone) return kTptRelNone;
  const TlcRate rate = {candidate->mode, candidate->index};
  const SuccessRatioRecord* record = recordOf(calculator, rate);
  if (!record || !prvTptCalcHasEnoughData(calculator, record)) return kTptRelNoData;
  candidate->successes = record->successes;
  candidate->samples = record->samples;
  candidate->tpt = prvTptCalcGetExpectedTpt(calculator, tableNumber, candidate->index);
  // Compares tpt * successes / samples on both sides without dividing. A candidate of 100 with 6
  // of 8 against a reference of 80 with 9 of 10 gives 6000 to 5760, so it is better. A reference
  // without samples makes both products 0, hence equal. The casts widen before multiplying.
  const ULONG64 mine = static_cast<ULONG64>(candidate->tpt) * candidate->successes * reference->samples;
  const ULONG64 theirs = static_cast<ULONG64>(reference->tpt) * reference->successes * candidate->samples;
  if (mine > theirs) return kTptRelBetter;
  if (mine < theirs) return kTptRelWorse;
  return kTptRelEqual;
}
