// Internals of the throughput calculator shared by tlc_calc.cpp, tlc_rates.cpp,
// tlc_search.cpp and tlc_table.cpp: rate navigation, the expected-throughput tables, the
// columns and the search stages. Every function runs under the station-table locker,
// outside the calculator's spin lock, and allocates nothing.
#pragma once

#include "win_driver/lower_mac/link_quality/tlc.h"

// A rate with its expected throughput and the successes and samples of its record.
struct TlcRateData {
  UCHAR mode;
  UCHAR index;
  USHORT tpt;
  USHORT successes;
  USHORT samples;
};

// prvTptCalcGetActualTptRelations: the candidate against the reference.
constexpr ULONG kTptRelEqual = 0;
constexpr ULONG kTptRelWorse = 1;
constexpr ULONG kTptRelBetter = 2;
constexpr ULONG kTptRelNoData = 3;
constexpr ULONG kTptRelNone = 4;

// prvTptCalcImproveRate's results.
constexpr ULONG kTptImproveWait = 0;      // the table waits for more results
constexpr ULONG kTptImproveContinue = 1;  // the next step runs at once on existing data
constexpr ULONG kTptImproveDone = 2;      // the column's best rate is found

// prvTptCalcTestAdjacentRatesTpt's decisions.
constexpr ULONG kTptStay = 0;
constexpr ULONG kTptDown = 1;
constexpr ULONG kTptUp = 2;

// The legacy bitmap's OFDM (6-54 Mbit/s) and CCK (1-11 Mbit/s) bits.
constexpr USHORT kOfdmRateBits = 0x00FF;
constexpr USHORT kCckRateBits = 0x0F00;

// Counters cleared after every search run: a burst between two runs saturates instead of
// wrapping, so that a full counter still reaches its flush limit.
inline void tptAddCount(USHORT* counter, ULONG amount) {
  const ULONG sum = static_cast<ULONG>(*counter) + amount;
  *counter = sum > 0xFFFF ? static_cast<USHORT>(0xFFFF) : static_cast<USHORT>(sum);
}

// ---- Rates (tlc_rates.cpp) -----------------------------------------------------------

inline bool tptIsHt(UCHAR mode) { return (mode & kRateModeStreamMask) != 0; }
inline bool tptIsCck(TlcRate rate) {
  return !tptIsHt(rate.mode) && rate.index >= kRateIndexFirstCck && rate.index < kLegacyRateCount;
}
inline bool tptSameRate(TlcRate a, TlcRate b) { return a.mode == b.mode && a.index == b.index; }
inline bool tptIsNone(TlcRate rate) { return rate.mode == 0 || rate.index == kTlcRateIndexNone; }

// Whether the peer supports `rate` (the bitmap of its stream kind).
BOOLEAN prvTptCalcIsRateSupported(const TptCalculator* calculator, TlcRate rate);
// The next lower supported rate (HT drops to legacy at MCS 0, or at once with
// `dropAllowed`); `rate` itself when nothing lower exists.
TlcRate prvTptCalcGetLowerRate(const TptCalculator* calculator, TlcRate rate, BOOLEAN dropAllowed);
// The next higher supported rate of the kind (11 Mbit/s continues at 12); kTlcRateNone when none.
TlcRate prvTptCalcGetHigherRate(const TptCalculator* calculator, TlcRate rate);
// The lower (none when it left the mode or did not move) and higher neighbours in the column.
void prvTptCalcGetAdjacentRates(const TptCalculator* calculator, TlcRate rate, TlcRate* lower, TlcRate* higher);
// `rate` when supported, else the next lower supported one.
TlcRate prvTptCalcGetSupportedRateAtOrBelow(const TptCalculator* calculator, TlcRate rate);
// The lowest supported rate of `mode` (legacy: the bottom of the chain of lower rates, 1 Mbit/s
// when CCK rates exist); none when none.
TlcRate prvTptCalcGetLowestRateOfMode(const TptCalculator* calculator, UCHAR mode);
// Expected-throughput table of a mode: 0 legacy, 1-6 SISO to MIMO3 with short GI.
UCHAR prvTptCalcTableOfMode(UCHAR mode);
// The current rate's expected throughput, and its successes and samples when it has enough
// data (else 0, 0); returns whether it has.
BOOLEAN prvTptCalcGetCurrRateData(const TptCalculator* calculator, TlcRateData* data);
// The candidate against the reference by table `tableNumber`: kTptRel*.
ULONG prvTptCalcGetActualTptRelations(const TptCalculator* calculator, UCHAR tableNumber, TlcRateData* candidate,
                                      const TlcRateData* reference);
// Whether a success-ratio record has enough data ("tlcSRMinPass" / "tlcSRMinFail").
BOOLEAN prvTptCalcHasEnoughData(const TptCalculator* calculator, const SuccessRatioRecord* record);

// ---- Columns and the search (tlc_search.cpp) ---------------------------------------------

void prvTptCalcAddColumn(TptCalculator* calculator, UCHAR mode);
void prvTptCalcLegacySearchCycle(TptCalculator* calculator, BOOLEAN legacyOnly);
void prvTptCalcSisoSearchCycle(TptCalculator* calculator);
void prvTptCalcMimo2SearchCycle(TptCalculator* calculator);
void prvTptCalcMimo3SearchCycle(TptCalculator* calculator);
// Disables the remaining columns the loser makes pointless; TRUE when it restarted the search.
BOOLEAN prvTptCalcPruneColumns(TptCalculator* calculator, UCHAR loserMode);
// One search run on the statistics of the last flush.
void prvTptCalcTriggerRateScaling(TptCalculator* calculator, const TxRateStatistics* statistics);
void prvTptCalcUpdateSuccessRatios(TptCalculator* calculator, const TxRateStatistics* statistics);
ULONG prvTptCalcImproveRate(TptCalculator* calculator);
// Improve steps until one waits or is done.
ULONG prvTptCalcImproveSteps(TptCalculator* calculator);
ULONG prvTptCalcTestAdjacentRatesTpt(TptCalculator* calculator, TlcRate* lower, TlcRate* higher, BOOLEAN* measure,
                                     BOOLEAN* forced);
TlcRate prvTptCalcGetTestWindowRate(TptCalculator* calculator, const CandidateColumn* column,
                                    const TlcRateData* current, ULONG noDecrease);
// Stage handlers: TRUE when the run is done.
BOOLEAN prvTptCalcFirstStage(TptCalculator* calculator);
BOOLEAN prvTptCalcSecondStage(TptCalculator* calculator);
BOOLEAN prvTptCalcStayInColumn(TptCalculator* calculator);
void prvTptCalcRestartRateScaling(TptCalculator* calculator, BOOLEAN legacyOnly, BOOLEAN keepCurrent);
// Sets the four flush limits the manager triggers a run on.
void prvTptCalcSetFlushLimits(TptCalculator* calculator, USHORT index0Successes, USHORT index0Failures,
                              USHORT totalSuccesses, USHORT totalFailures);
// The "measure" limits {"tlcSRMinPass", "tlcSRMinFail", 0xFFFF, 0xFFFF}.
void prvTptCalcSetMeasureLimits(TptCalculator* calculator);

// ---- The table builder and the expected-throughput tables (tlc_table.cpp) --------------

// Expected throughput of rate `index` in table `tableNumber` for the peer's width and
// aggregation; 0xFFFF with a breadcrumb beyond the table.
USHORT prvTptCalcGetExpectedTpt(const TptCalculator* calculator, UCHAR tableNumber, UCHAR index);
// The next valid antenna after `antenna` in the order A, B, C, A; `antenna` when it is the only one.
UCHAR prvTptCalcNextValidAntenna(const TptCalculator* calculator, UCHAR antenna);
// Builds the 16-entry table under construction from `start`; sets its changed flag.
void prvTptCalcBuildRateTable(TptCalculator* calculator, TlcRate start);
