// The calculator's rate search: candidate columns and pruning, the improve step and the three stages.
#include "win_driver/framework/trace.h"
#include "win_driver/lower_mac/link_quality/mlq_internal.h"
#include "win_driver/lower_mac/link_quality/tlc_internal.h"

namespace {

// Two-stream columns use exactly one of these three pairs; three-stream columns use all three
// antennas.
constexpr UCHAR kPairAB = kAntennaA | kAntennaB;
constexpr UCHAR kPairBC = kAntennaB | kAntennaC;
constexpr UCHAR kPairAC = kAntennaA | kAntennaC;
constexpr UCHAR kAntennasABC = kAntennaA | kAntennaB | kAntennaC;
// A run makes a bounded number of steps; more means the stages cycle.
constexpr ULONG kMaxSteps = 64;

// Shifting works because A, B and C are neighbouring bits in that order; C goes back to A.
UCHAR rotateSingle(UCHAR antenna) { return antenna == kAntennaC ? kAntennaA : static_cast<UCHAR>(antenna << 1); }

// The cycle is AB, BC, AC and back to AB, so three steps visit each pair once.
UCHAR rotatePair(UCHAR pair) {
  switch (pair) {
    case kPairAB: return kPairBC;
    case kPairBC: return kPairAC;
    default: return kPairAB;
  }
}

// The pair a rotation starts from for the current mode's antennas.
UCHAR pairOf(UCHAR antennas) {
  // A single antenna leads to a pair containing it: A to AB, B to BC, C to AC. All three antennas
  // start at AB.
  switch (antennas & kRateModeAntennaMask) {
    case kPairAB: case kPairBC: case kPairAC: return static_cast<UCHAR>(antennas & kRateModeAntennaMask);
    case kAntennaB: return kPairBC;
    case kAntennaC: return kPairAC;
    default: return kPairAB;
  }
}

// Starts at the first antenna of the given mode, so B is followed by C and A. Antennas that are
// not valid are dropped by prvTptCalcAddColumn.
void addSingles(TptCalculator* calculator, UCHAR kind, UCHAR from) {
  UCHAR antenna = tlcUtilGetFirstAntennaOn(from);
  for (ULONG i = 0; i < 3; i++, antenna = rotateSingle(antenna))
    prvTptCalcAddColumn(calculator, static_cast<UCHAR>(kind | antenna));
}

void addPairs(TptCalculator* calculator, UCHAR kind, UCHAR from) {
  UCHAR pair = pairOf(from);
  for (ULONG i = 0; i < 3; i++, pair = rotatePair(pair))
    prvTptCalcAddColumn(calculator, static_cast<UCHAR>(kind | pair));
}

void addTwins(TptCalculator* calculator) {
  // The count is taken before the loop because each added twin raises columnCount; a live count
  // would go on to add twins of twins.
  const UCHAR count = calculator->columnCount;
  for (UCHAR i = 0; i < count; i++)
    prvTptCalcAddColumn(calculator, static_cast<UCHAR>(calculator->columns[i].mode ^ kRateModeShortGi));
}

bool isHtRate(TlcRate rate) { return tptIsHt(rate.mode); }

ULONG noDecreaseOf(const TptCalculator* calculator, UCHAR mode) {
  return tptIsHt(mode) ? calculator->thresholds->htSrNoDecrease : calculator->thresholds->legacySrNoDecrease;
}

// The stay stage's limits of the current mode's kind.
struct StayLimits {
  // The flush limits renew the records and the stage goes on; the pass and fail limits end it and
  // start a new search.
  ULONG flushMs;
  ULONG flushPackets;
  ULONG pass;
  ULONG fail;
};

StayLimits stayLimits(const TptCalculator* calculator) {
  const TlcThresholds* t = calculator->thresholds;
  if (tptIsHt(calculator->currentRate.mode))
    return {t->htFlushStatsMs, t->htFlushStatsPackets, t->htStayInColPassThresh, t->htStayInColFailThresh};
  return {t->legacyFlushStatsMs, t->legacyFlushStatsPackets, t->legacyStayInColPassThresh,
          t->legacyStayInColFailThresh};
}

// One stream kind the peer allows, on as many valid antennas as it has streams.
bool rateModeValid(const TptCalculator* calculator, UCHAR mode) {
  // Applies much the same conditions as prvTptCalcAddColumn, and also checks the number of
  // antennas. The restart uses it to decide whether the current mode may still be used.
  const UCHAR kind = mode & kRateModeStreamMask;
  ULONG streams = 1;
  switch (kind) {
    // Legacy rates have no short guard interval.
    case 0: if (mode & kRateModeShortGi) return false; break;
    case kRateModeSiso: break;
    case kRateModeMimo2: streams = 2; break;
    case kRateModeMimo3: streams = 3; break;
    default: return false;
  }
  // The peer's stream flags sit at the same bit positions as the stream bits of a mode.
  if (kind && (kind & calculator->params.flags2) == 0) return false;
  if (mode & kRateModeShortGi) {
    const UCHAR allowed = (calculator->params.flags & kPeer40MHz) ? kPeerShortGi40 : kPeerShortGi20;
    if ((calculator->params.flags & allowed) == 0) return false;
  }
  const UCHAR antennas = mode & kRateModeAntennaMask;
  // Without peer settings no antenna is valid, so the mode is rejected.
  const UCHAR valid = calculator->peerSettings ? calculator->peerSettings->validAntennas : 0;
  // The antenna count must equal the stream count: MIMO2 on A alone fails, on A and B it passes if
  // both are valid.
  return static_cast<ULONG>(__builtin_popcount(antennas)) == streams && (antennas & ~valid) == 0;
}

// While a rate is kept, a run is due after 100 successes or 10 failures at index 0, or 300 and 30
// in total.
void setStayLimits(TptCalculator* calculator) { prvTptCalcSetFlushLimits(calculator, 100, 10, 300, 30); }

}  // namespace

// These limits live in the station; prvRsMgrCheckTrigger compares the collected counts with them
// to decide when the search runs next.
void prvTptCalcSetFlushLimits(TptCalculator* calculator, USHORT index0Successes, USHORT index0Failures,
                              USHORT totalSuccesses, USHORT totalFailures) {
  if (!calculator->flushLimits) {
    BREADCRUMB();
    return;
  }
  *calculator->flushLimits = {index0Successes, index0Failures, totalSuccesses, totalFailures};
}

void prvTptCalcSetMeasureLimits(TptCalculator* calculator) {
  // The index 0 limits are the same two thresholds prvTptCalcHasEnoughData uses, so a run comes as
  // soon as the first entry can be judged. The totals are set to the largest USHORT to keep them
  // from triggering early.
  prvTptCalcSetFlushLimits(calculator, calculator->thresholds->srMinPass, calculator->thresholds->srMinFail, 0xFFFF,
                           0xFFFF);
}

// ---- Candidate columns --------------------------------------------------------------------

void prvTptCalcAddColumn(TptCalculator* calculator, UCHAR mode) {
  const UCHAR antennas = mode & kRateModeAntennaMask;
  const UCHAR valid = calculator->peerSettings->validAntennas;
  // Unusable modes are dropped without a message, which lets the search cycles offer each
  // combination and leave the filtering to this method.
  if (antennas == 0 || (antennas & ~valid) != 0) return;
  const UCHAR kind = mode & kRateModeStreamMask;
  if (kind && (kind & calculator->params.flags2 & kPeer2StreamMask) == 0) return;
  if (mode & kRateModeShortGi) {
    if (!kind) return;
    // Only the flag for the peer's channel width counts; short GI at 20 MHz does not permit it at
    // 40 MHz.
    const UCHAR allowed = (calculator->params.flags & kPeer40MHz) ? kPeerShortGi40 : kPeerShortGi20;
    if ((calculator->params.flags & allowed) == 0) return;
  }
  // Keeps the write below inside the column array.
  if (calculator->columnCount >= kTptMaxColumns) {
    BREADCRUMB();
    return;
  }
  CandidateColumn* column = &calculator->columns[calculator->columnCount++];
  column->tableNumber = prvTptCalcTableOfMode(mode);
  column->mode = mode;
  column->enabled = 1;
}

// Legacy antennas come first, then SISO, then MIMO2. For a peer without HT streams the later
// columns are dropped as they are added. legacyOnly is used after HT has run out of lower rates,
// so the search does not go straight back.
void prvTptCalcLegacySearchCycle(TptCalculator* calculator, BOOLEAN legacyOnly) {
  const UCHAR from = calculator->currentRate.mode;
  addSingles(calculator, 0, from);
  if (legacyOnly) return;
  addSingles(calculator, kRateModeSiso, from);
  addPairs(calculator, kRateModeMimo2, from);
}

void prvTptCalcSisoSearchCycle(TptCalculator* calculator) {
  const UCHAR from = calculator->currentRate.mode;
  // The current guard interval is kept so that the running mode is itself in the list; the restart
  // looks it up there. The seven modes offered and their twins give at most 14 columns.
  addSingles(calculator, static_cast<UCHAR>(kRateModeSiso | (from & kRateModeShortGi)), from);
  addPairs(calculator, kRateModeMimo2, from);
  prvTptCalcAddColumn(calculator, kRateModeMimo3 | kAntennasABC);
  addTwins(calculator);
}

void prvTptCalcMimo2SearchCycle(TptCalculator* calculator) {
  const UCHAR from = calculator->currentRate.mode;
  // The pairs start with the current one and keep its guard interval. MIMO3 is tried before the
  // step back to SISO.
  addPairs(calculator, static_cast<UCHAR>(kRateModeMimo2 | (from & kRateModeShortGi)), from);
  prvTptCalcAddColumn(calculator, kRateModeMimo3 | kAntennasABC);
  addSingles(calculator, kRateModeSiso, from);
  addTwins(calculator);
}

void prvTptCalcMimo3SearchCycle(TptCalculator* calculator) {
  const UCHAR from = calculator->currentRate.mode;
  prvTptCalcAddColumn(calculator, static_cast<UCHAR>(kRateModeMimo3 | kAntennasABC | (from & kRateModeShortGi)));
  // MIMO3 uses all antennas and so gives no preferred one; the pairs start at AB and the singles
  // at A.
  addPairs(calculator, kRateModeMimo2, kPairAB);
  addSingles(calculator, kRateModeSiso, kAntennaA);
  addTwins(calculator);
}

// Uses a lost or resultless mode to drop later columns that are unlikely to do better. TRUE means
// the whole list was rebuilt and the caller must drop its place in it.
BOOLEAN prvTptCalcPruneColumns(TptCalculator* calculator, UCHAR loserMode) {
  if (loserMode == 0 || calculator->columnCount == 0) return FALSE;
  // Columns up to the tested one have had their turn, so pruning starts after it.
  const UCHAR first = static_cast<UCHAR>(calculator->testedColumn + 1);
  const UCHAR count = calculator->columnCount;
  const UCHAR current = calculator->currentRate.mode;
  if (calculator->columns[0].tableNumber == 0) {
    // A list built from legacy that now runs on SISO or MIMO2 is rebuilt for it.
    const UCHAR kind = current & kRateModeStreamMask;
    if (kind == kRateModeSiso || kind == kRateModeMimo2) {
      prvTptCalcRestartRateScaling(calculator, FALSE, TRUE);
      return TRUE;
    }
    // A legacy column that lost on an antenna also rules out SISO on that same antenna.
    if (!tptIsHt(loserMode)) {
      for (UCHAR i = first; i < count; i++) {
        CandidateColumn* column = &calculator->columns[i];
        if ((column->mode & kRateModeStreamMask) == kRateModeSiso &&
            (column->mode & kRateModeAntennaMask) == (loserMode & kRateModeAntennaMask))
          column->enabled = 0;
      }
    }
    return FALSE;
  }
  const bool startsSiso = (calculator->columns[0].mode & kRateModeStreamMask) == kRateModeSiso;
  const bool nextMimo2 = first < count && (calculator->columns[first].mode & kRateModeStreamMask) == kRateModeMimo2;
  // While still on SISO, a lost MIMO2 column with no further MIMO2 column right after it removes
  // the MIMO3 columns.
  if (startsSiso && (current & kRateModeStreamMask) == kRateModeSiso &&
      (loserMode & kRateModeStreamMask) == kRateModeMimo2 && !nextMimo2) {
    for (UCHAR i = first; i < count; i++)
      if ((calculator->columns[i].mode & kRateModeStreamMask) == kRateModeMimo3) calculator->columns[i].enabled = 0;
  }
  // The twin differs in guard interval alone: if SISO on A with long GI lost, SISO on A with short
  // GI is not tried.
  const UCHAR twin = loserMode ^ kRateModeShortGi;
  for (UCHAR i = first; i < count; i++) {
    if (calculator->columns[i].enabled && calculator->columns[i].mode == twin) {
      calculator->columns[i].enabled = 0;
      break;
    }
  }
  return FALSE;
}

// ---- The search ---------------------------------------------------------------------------

void prvTptCalcUpdateSuccessRatios(TptCalculator* calculator, const TxRateStatistics* statistics) {
  for (UCHAR i = 0; i < 16; i++) {
    const TlcCounts& counts = statistics->perIndex[i];
    // Unused table entries would add nothing to a record.
    if (counts.successes == 0 && counts.failures == 0) continue;
    // The counts carry a table index, so the table they were collected under must still be in
    // place when they are turned into rates.
    const TlcRate rate = tlcUtilRnfToTlcRate(calculator->table.rates[i]);
    if (tptIsNone(rate)) continue;
    // Counts of the current mode go to the record of their rate index, and the tested rate has a
    // record of its own. Entries of other modes, such as fallbacks, are ignored.
    if (rate.mode == calculator->currentRate.mode) {
      if (rate.index < kLegacyRateCount)
        srMgrAddMultipleSamples(&calculator->records[rate.index], counts.successes, counts.failures);
    } else if (!tptIsNone(calculator->testedRate) && tptSameRate(rate, calculator->testedRate)) {
      srMgrAddMultipleSamples(&calculator->testedRecord, counts.successes, counts.failures);
    }
  }
  // These totals run across all table entries and feed the limits that prvTptCalcStayInColumn
  // checks.
  if (calculator->stage == kTptStageStay) {
    tptAddCount(&calculator->staySuccesses, statistics->totals.successes);
    tptAddCount(&calculator->stayFailures, statistics->totals.failures);
    tptAddCount(&calculator->samplesSinceFlush,
             static_cast<ULONG>(statistics->totals.successes) + statistics->totals.failures);
  }
}

void prvTptCalcTriggerRateScaling(TptCalculator* calculator, const TxRateStatistics* statistics) {
  // The records have to be brought up to date first, because the stages decide from them.
  prvTptCalcUpdateSuccessRatios(calculator, statistics);
  // A stage returns FALSE when it has handed over to another, which then runs on the same data.
  // TRUE means a table is out and new statistics are needed.
  for (ULONG step = 0;; step++) {
    if (step == kMaxSteps) {
      BREADCRUMB();
      // Gives up the cycle but still leaves a table for the current rate.
      prvTptCalcBuildRateTable(calculator, calculator->currentRate);
      return;
    }
    BOOLEAN done = FALSE;
    switch (calculator->stage) {
      case kTptStageImprove: done = prvTptCalcFirstStage(calculator); break;
      case kTptStageCompare: done = prvTptCalcSecondStage(calculator); break;
      case kTptStageStay: done = prvTptCalcStayInColumn(calculator); break;
      default:
        BREADCRUMB();
        // An unknown stage is replaced by the improve stage, and the loop goes on from there.
        calculator->stage = kTptStageImprove;
        break;
    }
    if (done) return;
  }
}

ULONG prvTptCalcTestAdjacentRatesTpt(TptCalculator* calculator, TlcRate* lower, TlcRate* higher, BOOLEAN* measure,
                                     BOOLEAN* forced) {
  const TlcThresholds* t = calculator->thresholds;
  TlcRateData current;
  // The result can be ignored, since prvTptCalcImproveRate has already made sure that there is
  // enough data.
  prvTptCalcGetCurrRateData(calculator, &current);
  const UCHAR table = prvTptCalcTableOfMode(calculator->currentRate.mode);
  prvTptCalcGetAdjacentRates(calculator, calculator->currentRate, lower, higher);
  TlcRateData low = {lower->mode, lower->index, 0, 0, 0};
  TlcRateData high = {higher->mode, higher->index, 0, 0, 0};
  const ULONG l = prvTptCalcGetActualTptRelations(calculator, table, &low, &current);
  const ULONG h = prvTptCalcGetActualTptRelations(calculator, table, &high, &current);
  *measure = FALSE;
  *forced = FALSE;

  ULONG decision = kTptStay;
  // An equal higher rate is taken as well, so a tie moves up.
  if (h == kTptRelEqual || h == kTptRelBetter) {
    decision = kTptUp;
  } else if (h == kTptRelWorse || h == kTptRelNone) {
    // With nothing to gain above, a better lower rate is taken at once and an unmeasured one is
    // tried. Otherwise the rate stays.
    if (l == kTptRelBetter) {
      decision = kTptDown;
    } else if (l == kTptRelNoData) {
      decision = kTptDown;
      *measure = TRUE;
    }
  } else {  // the higher rate lacks data
    if (l == kTptRelBetter) {
      decision = kTptDown;
    } else {
      // An unknown higher rate is worth measuring unless the lower one is already known to be
      // better.
      decision = kTptUp;
      *measure = TRUE;
    }
  }

  // Ratios are compared as successes * 100 against percent * samples, which avoids division. With
  // a limit of 15 and 20 samples, 3 successes give 300 against 300 and count as at the limit.
  const ULONG64 s100 = static_cast<ULONG64>(current.successes) * 100;
  const ULONG64 n = current.samples;
  if (s100 <= t->srForceDecrease * n) {
    // Marks a downward move that the comparison had not chosen; the caller then waits for new data
    // before it moves again.
    if (decision != kTptDown) *forced = TRUE;
    decision = kTptDown;
  } else if (s100 <= t->srAllowIncrease * n && decision == kTptUp) {
    // The ratio is too low to climb: an unmeasured lower rate is tried instead, or the rate stays.
    // In the stay stage with a known lower rate the upward decision stands.
    if (l == kTptRelNoData) {
      decision = kTptDown;
      *measure = TRUE;
    } else if (calculator->stage != kTptStageStay) {
      decision = kTptStay;
      *measure = FALSE;
    }
  } else if (s100 >= noDecreaseOf(calculator, calculator->currentRate.mode) * n && decision == kTptDown) {
    // A ratio this high blocks a move down, whatever the comparison said.
    decision = kTptStay;
    *measure = FALSE;
  }

  if (!tptIsNone(*lower) && decision == kTptDown) {
    const USHORT lowTpt = prvTptCalcGetExpectedTpt(calculator, table, lower->index);
    // Even without a loss the lower rate could not beat what is achieved now. Lower 60 against
    // current 80 with 8 of 10 gives 600 to 640, so the rate stays. This also overrides a forced
    // decrease.
    if (static_cast<ULONG64>(lowTpt) * n <= static_cast<ULONG64>(current.tpt) * current.successes) {
      decision = kTptStay;
      *measure = FALSE;
    }
  }
  return decision;
}

// Makes at most one move. Wait asks for new statistics, Continue means the new rate already has
// data and can be judged at once, and Done means the column has nothing better.
ULONG prvTptCalcImproveRate(TptCalculator* calculator) {
  TlcRateData current;
  if (!prvTptCalcGetCurrRateData(calculator, &current)) {
    prvTptCalcSetMeasureLimits(calculator);
    return kTptImproveWait;
  }
  TlcRate lower;
  TlcRate higher;
  BOOLEAN measure = FALSE;
  BOOLEAN forced = FALSE;
  const ULONG decision = prvTptCalcTestAdjacentRatesTpt(calculator, &lower, &higher, &measure, &forced);
  if (decision == kTptStay) return kTptImproveDone;
  if (decision == kTptDown) {
    if (!tptIsNone(lower)) {
      // The move stays within the column, so the records kept per rate index remain valid.
      calculator->currentRate = lower;
    } else if (isHtRate(calculator->currentRate)) {
      // Nothing below in the HT column: the search goes on among the legacy columns alone.
      calculator->currentRate = prvTptCalcGetLowestLegacyRate(calculator, FALSE);
      prvTptCalcRestartRateScaling(calculator, TRUE, FALSE);
      // Set after the restart so that the next run comes once the new rate can be judged.
      prvTptCalcSetMeasureLimits(calculator);
      return kTptImproveWait;
    } else {
      calculator->flags &= static_cast<UCHAR>(~kTptFlagTesting);
      return kTptImproveDone;
    }
  } else {
    // higher cannot be none here: a missing higher rate never leads to a decision to go up.
    calculator->currentRate = higher;
  }
  calculator->flags = static_cast<UCHAR>((calculator->flags & ~(kTptFlagTesting | kTptFlagContinueCurrent)) |
                                         (measure ? kTptFlagTesting : 0));
  if (!measure && !forced) {
    setStayLimits(calculator);
    return kTptImproveContinue;
  }
  prvTptCalcSetMeasureLimits(calculator);
  return kTptImproveWait;
}

// Picks the lowest rate of a column that could do better than the current one. kTlcRateNone means
// the column is not worth a test.
TlcRate prvTptCalcGetTestWindowRate(TptCalculator* calculator, const CandidateColumn* column,
                                    const TlcRateData* current, ULONG noDecrease) {
  const TlcThresholds* t = calculator->thresholds;
  const ULONG64 s100 = static_cast<ULONG64>(current->successes) * 100;
  const ULONG64 n = current->samples;
  const ULONG64 actual = static_cast<ULONG64>(current->tpt) * current->successes;
  if (s100 > t->srForceDecrease * n) {
    const bool mayIncrease = s100 > t->srAllowIncrease * n;
    const bool holdTpt = mayIncrease && s100 >= noDecrease * n;
    // The flag records whether the current rate does well enough to climb further.
    if (mayIncrease)
      calculator->flags |= kTptFlagContinueCurrent;
    else
      calculator->flags &= static_cast<UCHAR>(~kTptFlagContinueCurrent);
    for (TlcRate rate = prvTptCalcGetLowestRateOfMode(calculator, column->mode); !tptIsNone(rate);
         rate = prvTptCalcGetHigherRate(calculator, rate)) {
      const USHORT tpt = prvTptCalcGetExpectedTpt(calculator, column->tableNumber, rate.index);
      // The candidate's expected throughput without loss must exceed what the current rate really
      // achieves.
      bool take = static_cast<ULONG64>(tpt) * n > actual;
      // When the current ratio is high, the candidate must also have the higher expected
      // throughput, as reliability leaves little to gain.
      if (holdTpt) take = take && tpt > current->tpt;
      // In the middle band the candidate may not exceed the current expected throughput. With 100
      // expected and 70 of 100 delivered, 80 is taken (8000 over 7000), while 60 and 120 are not.
      if (!mayIncrease) take = take && tpt <= current->tpt;
      if (take) return rate;
    }
    return kTlcRateNone;
  }
  const TlcRate cur = calculator->currentRate;
  // The current rate is failing. If it is already the lowest legacy rate, the one thing left to
  // try is the lowest rate on another legacy column.
  if (!isHtRate(cur) && !tptIsHt(column->mode) &&
      tptSameRate(cur, prvTptCalcGetLowestRateOfMode(calculator, cur.mode))) {
    calculator->flags &= static_cast<UCHAR>(~kTptFlagContinueCurrent);
    return prvTptCalcGetLowestRateOfMode(calculator, column->mode);
  }
  return kTlcRateNone;
}

// Improve steps while they continue on existing data; a run of moves that never settles
// ends with a breadcrumb.
ULONG prvTptCalcImproveSteps(TptCalculator* calculator) {
  ULONG result = prvTptCalcImproveRate(calculator);
  for (ULONG step = 0; result == kTptImproveContinue; step++) {
    if (step == kMaxSteps) {
      BREADCRUMB();
      // Wait makes the caller stop with the rate reached so far.
      return kTptImproveWait;
    }
    result = prvTptCalcImproveRate(calculator);
  }
  return result;
}

// Improves within the column first. Once that is done it looks for the next column worth a test,
// or enters the stay stage when the list is used up.
BOOLEAN prvTptCalcFirstStage(TptCalculator* calculator) {
  const ULONG result = prvTptCalcImproveSteps(calculator);
  if (result != kTptImproveDone) {
    if (calculator->stage == kTptStageImprove) prvTptCalcBuildRateTable(calculator, calculator->currentRate);
    return TRUE;
  }

  calculator->stage = kTptStageCompare;
  calculator->testedRate = kTlcRateNone;
  TlcRateData current;
  // Read again because the improve steps may have moved the current rate.
  prvTptCalcGetCurrRateData(calculator, &current);
  const ULONG noDecrease = noDecreaseOf(calculator, calculator->currentRate.mode);
  UCHAR lastWithoutResult = 0;
  TlcRate test = kTlcRateNone;
  for (;;) {
    // The previous column gave no rate, which may rule out related ones. If the list was rebuilt,
    // the restart has set the improve stage, and FALSE makes it run at once.
    if (prvTptCalcPruneColumns(calculator, lastWithoutResult)) return FALSE;
    lastWithoutResult = 0;
    // The restart sets testedColumn to the current column, so testing begins with the one after
    // it.
    calculator->testedColumn++;
    if (calculator->testedColumn >= calculator->columnCount) {
      // Holds the index at the end of the list, so later additions cannot carry it further.
      calculator->testedColumn = calculator->columnCount;
      calculator->stage = kTptStageStay;
      calculator->stayStart = calculator->lastFlush = tlcUtilNowMs();
      calculator->staySuccesses = calculator->stayFailures = calculator->samplesSinceFlush = 0;
      setStayLimits(calculator);
      // From here on prvRsMgrCheckTrigger also runs the search by time, and prvRsMgrHtSettled
      // treats the station as settled.
      if (calculator->timeTrigger) *calculator->timeTrigger = 1;
      calculator->flags &= static_cast<UCHAR>(~(kTptFlagTesting | kTptFlagContinueCurrent));
      prvTptCalcBuildRateTable(calculator, calculator->currentRate);
      return TRUE;
    }
    const CandidateColumn* column = &calculator->columns[calculator->testedColumn];
    // A disabled column is skipped without counting as a loser, so it prunes nothing itself.
    if (!column->enabled) continue;
    test = prvTptCalcGetTestWindowRate(calculator, column, &current, noDecrease);
    if (!tptIsNone(test)) break;
    lastWithoutResult = column->mode;
  }
  calculator->testedRate = test;
  // The record must start empty, or counts from the previous test would be credited to this rate.
  RtlZeroMemory(&calculator->testedRecord, sizeof(calculator->testedRecord));
  calculator->flags |= kTptFlagTesting;
  prvTptCalcSetMeasureLimits(calculator);
  prvTptCalcBuildRateTable(calculator, test);
  return TRUE;
}

BOOLEAN prvTptCalcSecondStage(TptCalculator* calculator) {
  // This stage needs a rate under test; without one it goes back to improving instead of reading a
  // column out of range.
  if (calculator->testedColumn >= calculator->columnCount || tptIsNone(calculator->testedRate)) {
    BREADCRUMB();
    calculator->stage = kTptStageImprove;
    calculator->testedRate = kTlcRateNone;
    return FALSE;
  }
  const CandidateColumn* column = &calculator->columns[calculator->testedColumn];
  TlcRateData current;
  prvTptCalcGetCurrRateData(calculator, &current);
  TlcRateData tested = {calculator->testedRate.mode, calculator->testedRate.index, 0, 0, 0};
  const ULONG relation = prvTptCalcGetActualTptRelations(calculator, column->tableNumber, &tested, &current);
  // The test is not decided yet, so the present table stays in use until more statistics arrive.
  if (relation == kTptRelNoData) return TRUE;

  const ULONG noDecrease = noDecreaseOf(calculator, tested.mode);
  // A tested rate also wins on expected throughput alone if its ratio reaches the no-decrease
  // limit. With a limit of 85, 17 successes of 20 are just enough (1700 against 1700).
  const bool keepsUp = tested.tpt > current.tpt && static_cast<ULONG64>(tested.successes) * 100 >=
                                                       static_cast<ULONG64>(noDecrease) * tested.samples;
  UCHAR loser = calculator->testedRate.mode;
  if (keepsUp || relation == kTptRelBetter) {
    // The old mode becomes the loser and has to be saved before currentRate is replaced.
    loser = calculator->currentRate.mode;
    calculator->currentColumn = calculator->testedColumn;
    calculator->currentRate = calculator->testedRate;
    // The records belong to one mode, so the old column's counts would be misread as the new
    // one's. The test's own record is carried over before it is cleared below, so the new rate can
    // be judged at once.
    RtlZeroMemory(calculator->records, sizeof(calculator->records));
    calculator->records[calculator->currentRate.index] = calculator->testedRecord;
  }
  calculator->testedRate = kTlcRateNone;
  RtlZeroMemory(&calculator->testedRecord, sizeof(calculator->testedRecord));
  calculator->flags &= static_cast<UCHAR>(~kTptFlagTesting);
  calculator->stage = kTptStageImprove;
  // The result can be ignored: a rebuild also leaves the improve stage set, and FALSE runs it
  // either way.
  prvTptCalcPruneColumns(calculator, loser);
  return FALSE;
}

BOOLEAN prvTptCalcStayInColumn(TptCalculator* calculator) {
  const StayLimits limits = stayLimits(calculator);
  const ULONG now = tlcUtilNowMs();
  // Time, successes or failures, whichever comes first, end the stay and start a new search from
  // the current rate.
  if (now - calculator->stayStart >= calculator->thresholds->stayInColTimeOut ||
      calculator->staySuccesses >= limits.pass || calculator->stayFailures >= limits.fail) {
    if (calculator->timeTrigger) *calculator->timeTrigger = 0;
    prvTptCalcRestartRateScaling(calculator, FALSE, TRUE);
    return FALSE;
  }
  if (now - calculator->lastFlush >= limits.flushMs || calculator->samplesSinceFlush > limits.flushPackets) {
    // Drops old records so that neighbouring rates are measured afresh; the request to keep the
    // current one leaves the running rate its data.
    srMgrReset(calculator, TRUE);
    calculator->samplesSinceFlush = 0;
    calculator->lastFlush = now;
  }
  const TlcRate before = calculator->currentRate;
  prvTptCalcImproveSteps(calculator);
  // If the improve steps left the HT column, the restart has already built a table and changed the
  // stage. Otherwise a new table is needed only when the rate moved.
  if (calculator->stage == kTptStageStay && !tptSameRate(before, calculator->currentRate))
    prvTptCalcBuildRateTable(calculator, calculator->currentRate);
  return TRUE;
}

void prvTptCalcRestartRateScaling(TptCalculator* calculator, BOOLEAN legacyOnly, BOOLEAN keepCurrent) {
  // Brings the calculator back to the start of the improve stage. The current rate is checked
  // before the columns are built, because their order and kind depend on its mode.
  srMgrReset(calculator, keepCurrent);
  RtlZeroMemory(&calculator->testedRecord, sizeof(calculator->testedRecord));
  calculator->testedRate = kTlcRateNone;
  calculator->stayStart = calculator->lastFlush = 0;
  calculator->staySuccesses = calculator->stayFailures = calculator->samplesSinceFlush = 0;
  // The commit looks at this mark, so that of an earlier table is dropped before the new one is
  // built at the end.
  calculator->table.changed = 0;
  if (calculator->timeTrigger) *calculator->timeTrigger = 0;
  // The peer's parameters or antennas may have changed since the rate was chosen.
  if (!rateModeValid(calculator, calculator->currentRate.mode) ||
      !prvTptCalcIsRateSupported(calculator, calculator->currentRate)) {
    BREADCRUMB();
    // On a valid antenna of the rate when it has one.
    const UCHAR valid = calculator->peerSettings->validAntennas & kRateModeAntennaMask;
    // With the mode on A and C and only B and C valid, C is kept. Without a common antenna the
    // first valid one is used.
    const UCHAR antennas = calculator->currentRate.mode & valid;
    // Has to be set first, since prvTptCalcGetLowestLegacyRate takes its antenna from the current
    // mode.
    calculator->currentRate.mode = tlcUtilGetFirstAntennaOn(antennas ? antennas : valid);
    calculator->currentRate = prvTptCalcGetLowestLegacyRate(calculator, FALSE);
    if (!prvTptCalcIsRateSupported(calculator, calculator->currentRate)) BREADCRUMB();
  }
  // The cycles append, so the old list has to be emptied first.
  calculator->columnCount = 0;
  switch (calculator->currentRate.mode & kRateModeStreamMask) {
    case kRateModeSiso: prvTptCalcSisoSearchCycle(calculator); break;
    case kRateModeMimo2: prvTptCalcMimo2SearchCycle(calculator); break;
    case kRateModeMimo3: prvTptCalcMimo3SearchCycle(calculator); break;
    default: prvTptCalcLegacySearchCycle(calculator, legacyOnly); break;
  }
  // Column 0 stands if the current mode is not in the list.
  calculator->currentColumn = 0;
  for (UCHAR i = 0; i < calculator->columnCount; i++) {
    if (calculator->columns[i].mode == calculator->currentRate.mode) {
      calculator->currentColumn = i;
      break;
    }
  }
  // Testing goes on after the current column; columns listed before it are not tried in this
  // round.
  calculator->testedColumn = calculator->currentColumn;
  calculator->flags &= static_cast<UCHAR>(~(kTptFlagTesting | kTptFlagContinueCurrent));
  calculator->stage = kTptStageImprove;
  // Comes last, when the rate, columns, flags and stage already agree.
  prvTptCalcBuildRateTable(calculator, calculator->currentRate);
}
