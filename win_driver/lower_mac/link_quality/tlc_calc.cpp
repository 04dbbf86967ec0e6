// The throughput calculator: success-ratio records, the event machine, the start rate and aggregation changes.
#include "win_driver/framework/trace.h"
#include "win_driver/lower_mac/link_quality/mlq_internal.h"
#include "win_driver/lower_mac/link_quality/tlc_internal.h"

namespace {

// Drives the rate search through a two-state event machine and keeps the success history that the
// search judges rates by. tptCalcInit must run first; after that tptCalcHandleEvent looks up a
// handler by state and event, runs it and feeds the event it returns back in until none is left.
// Handlers of a run execute outside the spin lock, and the busy state keeps a second caller from
// starting another run. That caller can only leave a reset or an aggregation change as the single
// pending event, which the running one picks up.
constexpr ULONG64 kAlternatingHistory = 0xAAAAAAAAAAAAAAAAull;

// The history is a 64-bit window with the newest result in bit 0. The success count follows it
// without recounting: with 40 successes, pushing a failure while a success drops out of bit 63
// gives 40 + 0 - 1 = 39.
void srPush(SuccessRatioRecord* record, ULONG bit) {
  const ULONG out = static_cast<ULONG>(record->history >> 63);
  record->history = (record->history << 1) | bit;
  record->successes = static_cast<UCHAR>(record->successes + bit - out);
  if (record->samples < 64) record->samples++;
}

// ---- Event machine ----------------------------------------------------------------------

constexpr ULONG kNextUnchanged = 2;

using TptCalcHandler = ULONG (*)(TptCalculator* calculator, TlcRate argument, const TxRateStatistics* statistics);

ULONG tptCalcSmTrigger(TptCalculator* calculator, TlcRate, const TxRateStatistics* statistics) {
  if (!statistics) {
    BREADCRUMB();
    // Reports done even without statistics, since the machine is already busy and needs this event
    // to become idle again.
    return kTptEvDone;
  }
  prvTptCalcTriggerRateScaling(calculator, statistics);
  return kTptEvDone;
}

// Serves both a reset and an aggregation change; they differ only in the rate passed as argument,
// which becomes the current rate before the search restarts.
ULONG tptCalcSmReset(TptCalculator* calculator, TlcRate argument, const TxRateStatistics*) {
  calculator->currentRate = argument;
  prvTptCalcRestartRateScaling(calculator, FALSE, FALSE);
  prvTptCalcSetMeasureLimits(calculator);
  return kTptEvDone;
}

// The mode goes in the low byte and the index in the high byte, so mode 0x01 with index 4 becomes
// 0x0401.
USHORT packRate(TlcRate rate) { return static_cast<USHORT>(rate.mode | (rate.index << 8)); }
TlcRate unpackRate(USHORT packed) { return {static_cast<UCHAR>(packed & 0xFF), static_cast<UCHAR>(packed >> 8)}; }

// The deferring handlers run under the calculator's lock, called by the caller that found
// the machine busy; the run in progress takes the event when it ends.
ULONG tptCalcSmDeferReset(TptCalculator* calculator, TlcRate argument, const TxRateStatistics*) {
  // The argument is stored before the event is published, so that whoever takes the event finds
  // its rate already there.
  calculator->pendingArgument = packRate(argument);
  InterlockedExchange(&calculator->pendingEvent, kTptEvReset);
  return kTptEvNone;
}

// A pending reset is not replaced: it restarts from its own rate anyway.
ULONG tptCalcSmDeferAggState(TptCalculator* calculator, TlcRate argument, const TxRateStatistics*) {
  if (calculator->pendingEvent == kTptEvReset) return kTptEvNone;
  calculator->pendingArgument = packRate(argument);
  InterlockedExchange(&calculator->pendingEvent, kTptEvAggregationChanged);
  return kTptEvNone;
}

// Stands for a done event while no run is active; it leaves breadcrumbs and the state unchanged.
ULONG tptCalcSMError(TptCalculator*, TlcRate, const TxRateStatistics*) {
  BREADCRUMB();
  BREADCRUMB();
  return kTptEvNone;
}

// Does nothing itself: for a done event the step back to idle comes from the next state in the
// table.
ULONG tptCalcSmDone(TptCalculator*, TlcRate, const TxRateStatistics*) { return kTptEvNone; }

// The next state is stored under the lock before the handler is called, so a handler already runs
// in its new state.
struct TptCalcTransition {
  TptCalcHandler handler;
  ULONG next;
};

// Rows are states; the columns are trigger, done, reset and aggregation change, and must keep the
// order of the event values that index them.
constexpr TptCalcTransition kTptCalcMachine[2][4] = {
    // idle
    {{tptCalcSmTrigger, kTptCalcBusy},
     {tptCalcSMError, kNextUnchanged},
     {tptCalcSmReset, kTptCalcBusy},
     {tptCalcSmReset, kTptCalcBusy}},
    // busy
    {{tptCalcSmDone, kTptCalcBusy},
     {tptCalcSmDone, kTptCalcIdle},
     {tptCalcSmDeferReset, kNextUnchanged},
     {tptCalcSmDeferAggState, kNextUnchanged}},
};

// ---- Start rate -------------------------------------------------------------------------

struct StartRateRow {
  SHORT rssi;  // dBm
  UCHAR index;
};

constexpr StartRateRow kStartOfdm[] = {{-60, 7}, {-64, 6}, {-72, 5}, {-80, 4}, {-84, 3}, {-85, 2}, {-87, 1}, {-89, 0}};
constexpr StartRateRow kStartCck[] = {{-86, 11}, {-88, 10}, {-90, 9}, {-92, 8}};
// With both kinds available, CCK rows replace the two slowest OFDM rows at the weak end.
constexpr StartRateRow kStartOfdmCck[] = {{-60, 7}, {-64, 6}, {-68, 5}, {-80, 4}, {-84, 3},
                                          {-85, 2}, {-86, 11}, {-88, 10}, {-90, 9}, {-92, 8}};

// Returns the first row whose threshold is not above 0 dBm. The thresholds in these tables are all
// negative, so the first row is taken: index 7 for OFDM or mixed rates, 11 for CCK alone.
template <ULONG N>
UCHAR startIndex(const StartRateRow (&rows)[N]) {
  for (ULONG i = 0; i < N; i++)
    if (rows[i].rssi <= 0) return rows[i].index;
  return rows[0].index;
}

}  // namespace

// Mixes successes and failures in pairs, then appends the surplus as the newest results. For 100
// successes and 40 failures, one block is skipped, leaving 68 and 8; eight pairs follow, then 60
// successes, and the window ends with 62 successes in 64 samples.
void srMgrAddMultipleSamples(SuccessRatioRecord* record, ULONG successes, ULONG failures) {
  if (!record) {
    BREADCRUMB();
    return;
  }
  // The division leaves 1 to 32 of the smaller count for the loop: 33 gives one block and leaves
  // 1, 64 gives one and leaves 32, 65 gives two and leaves 1.
  if (successes > 32 && failures > 32) {
    // Each 32/32 block leaves the same alternating record; only their number matters.
    const ULONG blocks = ((successes < failures ? successes : failures) - 33) / 32 + 1;
    successes -= blocks * 32;
    failures -= blocks * 32;
    // Bit 0 is clear in this pattern because each pair pushes its success first and its failure
    // last.
    record->history = kAlternatingHistory;
    record->samples = 64;
    record->successes = 32;
  }
  while (successes > 0 && failures > 0) {
    srPush(record, 1);
    srPush(record, 0);
    successes--;
    failures--;
  }
  // More than 64 pushes of one kind leave the record as 64 would.
  if (successes > 64) successes = 64;
  if (failures > 64) failures = 64;
  // At least one count is zero after the pairs, so at most one of these two loops pushes anything.
  for (; successes > 0; successes--) srPush(record, 1);
  for (; failures > 0; failures--) srPush(record, 0);
}

void srMgrReset(TptCalculator* calculator, BOOLEAN keepCurrent) {
  if (!calculator) {
    BREADCRUMB();
    return;
  }
  // Only the index is compared, so the record kept is the one at the current rate's index whatever
  // its mode.
  const UCHAR keep = keepCurrent ? calculator->currentRate.index : kTlcRateIndexNone;
  for (UCHAR i = 0; i < kLegacyRateCount; i++)
    if (i != keep) RtlZeroMemory(&calculator->records[i], sizeof(calculator->records[i]));
}

// The four pointers are stored, not copied, so what they point to must outlive the calculator's
// use; only params is copied. Without params the legacy bitmap stays zero.
void tptCalcInit(TptCalculator* calculator, const TlcThresholds* thresholds, const TlcPeerSettings* peerSettings,
                 TlcFlushLimits* flushLimits, UCHAR* timeTrigger, const PeerControlParams* params) {
  if (!calculator) {
    BREADCRUMB();
    return;
  }
  if (!thresholds || !peerSettings || !flushLimits || !timeTrigger) BREADCRUMB();
  // A context reused for another station starts with no search state of the last one.
  RtlZeroMemory(calculator, sizeof(*calculator));
  KeInitializeSpinLock(&calculator->lock);
  calculator->thresholds = thresholds;
  calculator->peerSettings = peerSettings;
  calculator->flushLimits = flushLimits;
  calculator->timeTrigger = timeTrigger;
  if (params) calculator->params = *params;
  calculator->currentRate = kTlcRateNone;
  calculator->testedRate = kTlcRateNone;
  calculator->state = kTptCalcIdle;
  // Zeroing is not enough here, because 0 is a real event, the first column of the machine.
  calculator->pendingEvent = kTptEvNone;
}

// Runs one event and its follow-ups to the end. Success means that *out holds the table; kTlcBusy
// means that *out was not written, either for bad arguments or because a run is active.
NDIS_STATUS tptCalcHandleEvent(TptCalculator* calculator, ULONG event, TlcRate argument,
                               const TxRateStatistics* statistics, LqTable* out) {
  if (!calculator || !calculator->thresholds || !calculator->peerSettings || !out || event >= kTptEvNone) {
    BREADCRUMB();
    return kTlcBusy;
  }
  // Tells a new caller from the later rounds of its own run, for which the busy state is expected.
  bool first = true;
  for (;;) {
    KeAcquireSpinLock(&calculator->lock, &calculator->savedIrql);
    ULONG state = calculator->state;
    // The state indexes the machine's rows, so a value beyond them is brought back to idle first.
    if (state > kTptCalcBusy) {
      BREADCRUMB();
      state = kTptCalcIdle;
      calculator->state = state;
    }
    if (first && state == kTptCalcBusy) {
      // Another processor runs the machine: a reset or an aggregation change is left to it
      // (stored under the lock, so that its run cannot end without seeing it), statistics
      // are dropped, and this caller takes no pending event of that run.
      if (event == kTptEvReset || event == kTptEvAggregationChanged)
        kTptCalcMachine[state][event].handler(calculator, argument, statistics);
      KeReleaseSpinLock(&calculator->lock, calculator->savedIrql);
      return kTlcBusy;
    }
    if (!first && state == kTptCalcBusy && event == kTptEvDone) {
      // The run ends: a pending event is taken before the calculator goes idle, so that no
      // other caller starts a run in between.
      const LONG pending = InterlockedExchange(&calculator->pendingEvent, kTptEvNone);
      if (pending == static_cast<LONG>(kTptEvReset) || pending == static_cast<LONG>(kTptEvAggregationChanged)) {
        // Only the local copy turns idle, to select the idle row; the shared state stays busy
        // throughout, so others keep deferring.
        state = kTptCalcIdle;
        event = static_cast<ULONG>(pending);
        argument = unpackRate(calculator->pendingArgument);
      } else if (pending != static_cast<LONG>(kTptEvNone)) {
        BREADCRUMB();
      }
    }
    first = false;
    // A plain trigger takes two rounds: idle goes to busy and the handler returns done, then busy
    // with done goes to idle and the handler returns none.
    const TptCalcTransition& transition = kTptCalcMachine[state][event];
    if (transition.next != kNextUnchanged) calculator->state = transition.next;
    KeReleaseSpinLock(&calculator->lock, calculator->savedIrql);

    event = transition.handler(calculator, argument, statistics);
    if (event != kTptEvNone) continue;
    const LONG pending = InterlockedExchange(&calculator->pendingEvent, kTptEvNone);
    if (pending == static_cast<LONG>(kTptEvNone)) break;
    if (pending < 0 || pending > static_cast<LONG>(kTptEvAggregationChanged)) {
      BREADCRUMB();
      break;
    }
    event = static_cast<ULONG>(pending);
    argument = unpackRate(calculator->pendingArgument);
  }

  NDIS_STATUS status = kTlcBusy;
  KeAcquireSpinLock(&calculator->lock, &calculator->savedIrql);
  // The lock was released after the last step, so another caller may have started a run; its
  // unfinished table must not be copied.
  if (calculator->state == kTptCalcIdle) {
    *out = calculator->table;
    // Cleared after the copy, so that a change is handed out once.
    calculator->table.changed = 0;
    status = NDIS_STATUS_SUCCESS;
  }
  KeReleaseSpinLock(&calculator->lock, calculator->savedIrql);
  return status;
}

NDIS_STATUS tptCalcResetRateScaling(TptCalculator* calculator, UCHAR antenna, LqTable* out) {
  if (!calculator || !calculator->peerSettings) {
    BREADCRUMB();
    return kTlcBusy;
  }
  const USHORT legacy = calculator->params.legacyRates;
  const bool ofdm = (legacy & kOfdmRateBits) != 0;
  const bool cck = (legacy & kCckRateBits) != 0;
  UCHAR index = 0;
  if (ofdm && cck) {
    index = startIndex(kStartOfdmCck);
  } else if (cck) {
    index = startIndex(kStartCck);
  } else {
    // With no legacy bits at all, the OFDM table still provides a start.
    if (!ofdm) BREADCRUMB();
    index = startIndex(kStartOfdm);
  }
  // A legacy rate goes out on one antenna: the first of the given ones that is valid.
  const UCHAR valid = calculator->peerSettings->validAntennas;
  const UCHAR given = antenna & valid & kRateModeAntennaMask;
  // If none of the given antennas is valid, the choice falls back to the peer's whole valid set.
  const UCHAR mode = tlcUtilGetFirstAntennaOn(given ? given : valid);
  // The table's index may be a rate the peer lacks, so the start moves down to a supported one.
  const TlcRate start = prvTptCalcGetSupportedRateAtOrBelow(calculator, {mode, index});
  return tptCalcHandleEvent(calculator, kTptEvReset, start, nullptr, out);
}

NDIS_STATUS tptCalcChangeAggregationState(TptCalculator* calculator, BOOLEAN on, LqTable* out) {
  if (!calculator || !calculator->thresholds) {
    BREADCRUMB();
    return kTlcBusy;
  }
  // The flags change before the event is sent, so the restarted search already works with the new
  // aggregation kind. An unknown kind leaves them clear, and the event still goes out.
  calculator->params.flags2 &= static_cast<UCHAR>(~kPeer2AggMask);
  if (on) {
    if (calculator->thresholds->aggregationKind == 2)
      calculator->params.flags2 |= kPeer2AggKind2;
    else if (calculator->thresholds->aggregationKind == 1)
      calculator->params.flags2 |= kPeer2AggKind1;
    else
      BREADCRUMB();
  }
  // Passing the current rate makes the search restart from where it stands, not from a start-rate
  // table.
  return tptCalcHandleEvent(calculator, kTptEvAggregationChanged, calculator->currentRate, nullptr, out);
}
