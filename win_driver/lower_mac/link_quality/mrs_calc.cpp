// MAC type 0: the sliding windows of transmit results and the per-peer throughput
// calculators (station field 5): results walked through the rate-scaling table, the
// neighbours of a rate, the decision up or down, antenna and start rate. Every function
// runs under the station-table locker and the manager's spin lock.
#include "win_driver/framework/memory.h"
#include "win_driver/framework/trace.h"
#include "win_driver/framework/util.h"
#include "win_driver/lower_mac/aux/mutil.h"
#include "win_driver/lower_mac/core/mcnct.h"
#include "win_driver/lower_mac/core/mmac_ordinals.h"
#include "win_driver/lower_mac/data_path/mtx.h"
#include "win_driver/lower_mac/link_quality/mlq_internal.h"

// Each row maps a rate index to the next slower one. The mixed row follows falling ideal
// throughput, so CCK and OFDM rates interleave: from index 7 it runs 6, 5, 4, 3, 2, 11, 1, 0, 10,
// 9, 8 and ends at kTptNoRate. An edit must keep every chain ending, and must agree with the
// higher table below.
const UCHAR kTptLowerNeighbours[4][kLegacyRateCount] = {
    {10, 0, 11, 2, 3, 4, 5, 6, kTptNoRate, 8, 9, 1},  // none chosen: as mixed
    {10, 0, 11, 2, 3, 4, 5, 6, kTptNoRate, 8, 9, 1},
    {kTptNoRate, 0, 1, 2, 3, 4, 5, 6, 0, 0, 0, 0},
    {10, 10, 11, 11, 11, 11, 11, 11, kTptNoRate, 8, 9, 10},
};
// The mixed row is the exact reverse of the mixed lower row, for example 1 to 11 and 11 to 2, so a
// step up can be undone by a step down. In the CCK row every OFDM index leads to 8, the slowest
// CCK rate.
const UCHAR kTptHigherNeighbours[4][kLegacyRateCount] = {
    {1, 11, 3, 4, 5, 6, 7, kTptNoRate, 9, 10, 0, 2},
    {1, 11, 3, 4, 5, 6, 7, kTptNoRate, 9, 10, 0, 2},
    {1, 2, 3, 4, 5, 6, 7, kTptNoRate, 0, 0, 0, 0},
    {8, 8, 8, 8, 8, 8, 8, 8, 9, 10, 11, kTptNoRate},
};

namespace {

// Ideal throughput by rate index: modes 0 and 1 (2.4 GHz) with the CCK rates, 2 and 3 without.
constexpr USHORT kIdealMixed[kLegacyRateCount] = {40, 57, 72, 98, 121, 154, 177, 186, 7, 13, 35, 58};
constexpr USHORT kIdealOfdm[kLegacyRateCount] = {40, 57, 72, 98, 121, 154, 177, 186, 0, 0, 0, 0};
// Ratios are fixed-point, so 6400 means half of the samples succeeded. The manager's thresholds
// use the same unit and are compared with ratios directly.
constexpr LONG kRatioScale = 12800;  // per cent x 128
// One more than the number of rate indices, so a walk down a whole chain meets its end before this
// bound.
constexpr ULONG kForcedSteps = 13;
// The order by rate index is shared with the neighbour tables and the ideal arrays. Rate words and
// air times both read it, so one index means the same rate in both.
constexpr ULONG kLegacyPlcp[kLegacyRateCount] = {13, 15, 5, 7, 9, 11, 1, 3, 10, 20, 55, 110};

// Decision by lower-window state x 3 + higher-window state (0 no data, 1 better, 2 not).
constexpr UCHAR kDecisionTable[9] = {kTptDecideUp,   kTptDecideUp, kTptDecideDown, kTptDecideDown, kTptDecideUp,
                                     kTptDecideDown, kTptDecideUp, kTptDecideUp,   kTptDecideStay};

// The unset mode 0xFF also has the 5 GHz bit set, so it has to be ruled out before the bit is
// tested.
bool band5(UCHAR mode) { return mode != kTptUnset && (mode & kTptMode5GHz) != 0; }

// Whether the rate's bit is in the peer's masks of its kind; no CCK rate on 5 GHz.
bool usable(const TptRateMasks* masks, UCHAR index, bool fiveGHz) {
  // Basic and other rates count alike, because the two masks of a kind are joined before the test.
  // CCK bits count from the first CCK index, and an index beyond the table, kTptNoRate included,
  // is not usable.
  if (index < kRateIndexFirstCck) return (((masks->mask[0] | masks->mask[2]) >> index) & 1) != 0;
  if (index < kLegacyRateCount)
    return !fiveGHz && (((masks->mask[1] | masks->mask[3]) >> (index - kRateIndexFirstCck)) & 1) != 0;
  return false;
}

// Follows a neighbour table from `index` to the first usable rate (none after 12 steps).
UCHAR follow(const UCHAR* table, UCHAR index, const TptRateMasks* masks) {
  // The walk steps before it tests, so the starting rate itself is not considered. Example with
  // the mixed lower row: from 2 it looks at 11, and when 11 is not usable it goes on to 1. CCK is
  // allowed here because only the 2.4 GHz branch of mTptCalcGetAdjacentRates uses this walk.
  for (ULONG step = 0; step < kLegacyRateCount && index < kLegacyRateCount; step++) {
    index = table[index];
    if (index >= kLegacyRateCount) return kTptNoRate;
    if (usable(masks, index, false)) return index;
  }
  return kTptNoRate;
}

ULONG lowAndBreadcrumb(ULONG64 value) {
  if (value > 0xFFFFFFFFull) BREADCRUMB();
  return static_cast<ULONG>(value);
}

void clearAll(PeerTptCalculator* c) {
  for (SlidingWindow& w : c->windows) slidingWindowClear(&w);
}

}  // namespace

// ---- Sliding windows -------------------------------------------------------------------

NDIS_STATUS slidingWindowInit(SlidingWindow* w, ULONG capacity) {
  // A capacity of 0 is refused because every ring position is taken modulo the capacity.
  if (!w || capacity == 0) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  w->header = static_cast<TptWindowHeader*>(OsAllocateMemory(sizeof(TptWindowHeader)));
  w->ring = static_cast<TptWindowSample*>(OsAllocateMemory(sizeof(TptWindowSample) * capacity));
  // If just one allocation succeeded it stays attached to the window. The caller has to dispose of
  // it, as mTptCalcInit does by destructing the whole calculator.
  if (!w->header || !w->ring) {
    BREADCRUMB();
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  *w->header = {0, 0, 0, capacity};
  w->successes = 0;
  // -1 marks "unknown" and must stay distinct from 0, which is a real measurement where every
  // sample failed.
  w->ratio = -1;
  w->throughput = -1;
  w->uses = 0;
  w->failedAttempts = 0;
  return NDIS_STATUS_SUCCESS;
}

BOOLEAN slidingWindowHasData(const TptManager* manager, const SlidingWindow* w) {
  if (!w->header) return FALSE;
  // Either count alone is enough. With minFail 3 and minPass 8, three failures and no success
  // already permit a decision, while two failures and seven successes do not.
  const ULONG failures = w->header->samples - static_cast<ULONG>(w->successes);
  return failures >= manager->minFail || static_cast<ULONG>(w->successes) >= manager->minPass;
}

void prvSlidingWindowPushFront(const TptManager* manager, SlidingWindow* w, ULONG idealThroughput, LONG result) {
  TptWindowHeader* h = w->header;
  if (!h || !w->ring || h->capacity == 0 || h->write >= h->capacity || h->oldest >= h->capacity) {
    BREADCRUMB();
    return;
  }
  // A full ring gives up its oldest sample before the new one is stored, and the success count
  // drops if that sample was a success. Example with capacity 4 and write and oldest both 2:
  // oldest moves to 3, the new sample goes into slot 2 and write becomes 3.
  if (h->samples >= h->capacity) {
    if (w->ring[h->oldest].result == 0) w->successes--;
    h->oldest = (h->oldest + 1) % h->capacity;
    h->samples--;
    // With a capacity of 1 the eviction leaves no samples, so the division has to be avoided here.
    w->ratio = h->samples ? w->successes * kRatioScale / static_cast<LONG>(h->samples) : -1;
  }
  w->ring[h->write] = {KeQueryInterruptTime(), result};
  h->write = (h->write + 1) % h->capacity;
  h->samples++;
  if (result == 0) w->successes++;
  // The product fits a LONG up to 167,772 successes, which bounds the usable window size.
  w->ratio = w->successes * kRatioScale / static_cast<LONG>(h->samples);
  // Dividing by 128 turns the ratio into per cent, so the throughput is per cent times ideal,
  // rounded. Example: 9 successes in 10 samples give ratio 11520, and with ideal 186 the result is
  // 16740. Below the data thresholds it stays -1, which mTptCalcDecideRate treats as no data.
  w->throughput = slidingWindowHasData(manager, w)
                      ? static_cast<LONG>((static_cast<ULONG>(w->ratio) * idealThroughput + 64) / 128)
                      : -1;
}

void slidingWindowCollectMultipleData(const TptManager* manager, SlidingWindow* w, ULONG idealThroughput, ULONG count) {
  // A run of failures at one rate is one use but `count` samples, and any result other than 0 is a
  // failure.
  w->uses++;
  w->failedAttempts += count;
  for (ULONG i = 0; i < count; i++) prvSlidingWindowPushFront(manager, w, idealThroughput, 1);
}

void slidingWindowClear(SlidingWindow* w) {
  // The ring's old contents may stay, since a sample count of 0 keeps them from being read. The
  // uses and failedAttempts totals are not reset and run on across clears.
  w->successes = 0;
  if (w->header) {
    w->header->write = 0;
    w->header->oldest = 0;
    w->header->samples = 0;
  }
  w->ratio = -1;
  w->throughput = -1;
}

// ---- The calculator ------------------------------------------------------------------

NDIS_STATUS mTptCalcInit(TptManager* manager, PeerTptCalculator** out, const MmacStationInfo* peer,
                         const UCHAR* peerAddress, FlowContext* flow, ULONG recomputePending) {
  if (!manager || !out) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  // Zeroed memory matters for the failure path below: windows not reached yet have null header and
  // ring pointers when the half-built calculator is destructed.
  auto* c = static_cast<PeerTptCalculator*>(OsAllocateZeroedMemory(sizeof(PeerTptCalculator)));
  if (!c) {
    BREADCRUMB();
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  // Unset values must be stored explicitly, because 0 is a valid antenna mode (antenna A, 2.4 GHz)
  // and a valid rate index.
  c->antennaMode = kTptUnset;
  c->rateIndex = kTptUnset;
  for (SlidingWindow& w : c->windows) {
    if (slidingWindowInit(&w, manager->windowSize) != NDIS_STATUS_SUCCESS) {
      BREADCRUMB();
      mTptCalcDestruct(c);
      return STATUS_INSUFFICIENT_RESOURCES;
    }
  }
  c->recomputePending = recomputePending;
  // A failure here does not fail the creation. The calculator is handed out with its mode unset,
  // and checkAvailableRate then asks for a recompute.
  if (mTptCalcUpdateBandModulation(c, manager, peer, peerAddress, flow, FALSE) != NDIS_STATUS_SUCCESS) BREADCRUMB();
  *out = c;
  return NDIS_STATUS_SUCCESS;
}

void mTptCalcFlushStaleWindows(PeerTptCalculator* c, ULONG ageUs) {
  if (!c) {
    BREADCRUMB();
    return;
  }
  const ULONG64 now = KeQueryInterruptTime();
  for (SlidingWindow& w : c->windows) {
    const TptWindowHeader* h = w.header;
    if (!h || !w.ring || h->samples == 0 || h->capacity == 0 || h->write >= h->capacity) continue;
    // The slot before `write` holds the newest sample; adding the capacity first keeps the
    // unsigned value from going below zero. With write 0 and capacity 10 this is slot 9. One
    // recent sample therefore keeps the whole window.
    const ULONG64 newest = w.ring[(h->write + h->capacity - 1) % h->capacity].time;
    // Interrupt time counts in units of 100 ns, so dividing by 10 gives microseconds, the unit of
    // `ageUs`.
    const ULONG since = lowAndBreadcrumb(now > newest ? (now - newest) / 10 : 0);
    if (since > ageUs) slidingWindowClear(&w);
  }
}

void mTptCalcClearWindows(PeerTptCalculator* c) {
  if (!c) {
    BREADCRUMB();
    return;
  }
  if (c->antennaMode != kTptUnset) clearAll(c);
}

NDIS_STATUS mTptCalcTxComplete(const TptManager* manager, PeerTptCalculator* c, const MacType0RateScalingTable* table,
                               UCHAR rateIndex, ULONG attempts, LONG status, ULONG frameLength, ULONG* outAirTime) {
  if (!manager || !c) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  // Without a table this reports success but leaves `outAirTime` unwritten, so the caller must set
  // it beforehand.
  if (!table) return NDIS_STATUS_SUCCESS;
  if (rateIndex >= kLegacyRateCount || !c->idealThroughput) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  const MacType0RateScalingEntry* e = table->entries;
  UCHAR index = rateIndex;
  // Rates without tries are passed over (at most once round the table).
  for (ULONG step = 0; step < kLegacyRateCount && e[index].tryCount == 0; step++) {
    if (e[index].nextIndex >= kLegacyRateCount) {
      BREADCRUMB();
      return STATUS_UNSUCCESSFUL;
    }
    index = e[index].nextIndex;
  }
  // A frame reported with 0 attempts still has one result to record.
  ULONG remaining = attempts ? attempts : 1;
  // Each step spends at least one attempt unless the entry has no tries; the bound
  // ends a table whose chain goes round entries without tries.
  for (ULONG step = 0; remaining > 1 && step < 0x100; step++) {
    const ULONG tries = e[index].tryCount;
    // One attempt is always held back, because the last one carries the final status. Example with
    // two tries per rate, chain 7, 6, 5 and 5 attempts: two failures go to 7, two to 6, and the
    // status goes to 5. With 4 attempts, 7 gets two failures, 6 gets one, and the status also goes
    // to 6.
    const ULONG spent = tries < remaining - 1 ? tries : remaining - 1;
    if (spent) slidingWindowCollectMultipleData(manager, &c->windows[index], c->idealThroughput[index], spent);
    remaining -= spent;
    // This rate still has a try left, so the final attempt was made here as well.
    if (spent < tries) break;
    if (e[index].nextIndex >= kLegacyRateCount) {
      BREADCRUMB();
      break;
    }
    index = e[index].nextIndex;
  }
  SlidingWindow& last = c->windows[index];
  prvSlidingWindowPushFront(manager, &last, c->idealThroughput[index], status);
  last.uses++;
  if (status != 0) last.failedAttempts++;
  if (outAirTime) {
    // Only the last attempt's rate is timed, and a failed calculation is reported as 0.
    ULONG time = 0;
    if (mTxUtilCalcPpduDuration(frameLength, kLegacyPlcp[index], index < kRateIndexFirstCck ? 1 : 0, &time) !=
        NDIS_STATUS_SUCCESS)
      time = 0;
    *outAirTime = time;
  }
  return NDIS_STATUS_SUCCESS;
}

void mTptCalcGetAdjacentRates(UCHAR mode, UCHAR rate, const TptManager* manager, const TptRateMasks* masks,
                              UCHAR* outLower, UCHAR* outHigher) {
  UCHAR lower = kTptNoRate, higher = kTptNoRate;
  // An index out of range or missing masks leave both neighbours at kTptNoRate.
  if (rate < kLegacyRateCount && masks) {
    if (band5(mode)) {
      // 5 GHz: the OFDM bits only, below and above the rate (a CCK rate is above them all).
      const int top = rate < kRateIndexFirstCck ? rate : kRateIndexFirstCck;
      // OFDM indices rise with speed, so plain counting replaces the tables. Example: with usable
      // bits 0, 2, 4 and 6, rate 4 has 2 below and 6 above.
      for (int i = top - 1; i >= 0 && lower == kTptNoRate; i--)
        if (usable(masks, static_cast<UCHAR>(i), true)) lower = static_cast<UCHAR>(i);
      for (int i = rate + 1; i < kRateIndexFirstCck && higher == kTptNoRate; i++)
        if (usable(masks, static_cast<UCHAR>(i), true)) higher = static_cast<UCHAR>(i);
    } else {
      // Until the manager has chosen its tables, the mixed ones serve.
      const UCHAR* lowerTable = manager && manager->lowerNeighbours ? manager->lowerNeighbours
                                                                    : kTptLowerNeighbours[kTptNeighboursMixed];
      const UCHAR* higherTable = manager && manager->higherNeighbours ? manager->higherNeighbours
                                                                      : kTptHigherNeighbours[kTptNeighboursMixed];
      lower = follow(lowerTable, rate, masks);
      higher = follow(higherTable, rate, masks);
    }
  }
  if (outLower) *outLower = lower;
  if (outHigher) *outHigher = higher;
}

NDIS_STATUS mTptCalcUpdateBandModulation(PeerTptCalculator* c, TptManager* manager, const MmacStationInfo* peer,
                                         const UCHAR* peerAddress, FlowContext*, BOOLEAN forceLowest) {
  if (!c || !manager || !manager->owner) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  const bool fiveGHz = manager->band == 1;
  TlcChainRssi rssi;
  prvmLinkQualGetRxChainRssi(manager->owner, &rssi);
  UCHAR mode;
  // The stronger chain wins and a tie goes to antenna A. If the winner is not a valid antenna the
  // other is taken without a check; checkAvailableRate tests it before use.
  if (rssi.b > rssi.a)
    mode = (manager->validAntennas & kAntennaB) ? kTptModeAntennaB : 0;
  else
    mode = (manager->validAntennas & kAntennaA) ? 0 : kTptModeAntennaB;
  if (fiveGHz) mode |= kTptMode5GHz;

  UCHAR start = 0;
  if (manager->connectionPriority == 4) {
    start = !fiveGHz && manager->modulation == 2 ? kRateIndexFirstCck : 0;
  } else {
    LONG link = rssi.link;
    // A reading outside -100 to -1 is replaced by -100, the weakest signal of that range: -63
    // stays, while 0 or 5 becomes -100.
    if (link == 0 || link < -100 || link > 0) link = -100;
    const ExpectedTptEntry* entry = nullptr;
    if (utilGetExpectTptEntryByRssi(link, 2, fiveGHz ? 1 : 0, 0, 0, 0, &entry) == NDIS_STATUS_SUCCESS && entry &&
        entry->rateIndex >= 0 && entry->rateIndex < kLegacyRateCount)
      start = static_cast<UCHAR>(entry->rateIndex);
    else
      BREADCRUMB();
  }

  TptRateMasks masks{};
  TptPeerRates rates{};
  // This must come before any search for neighbours: besides filling the masks it may switch the
  // manager's neighbour tables, which mTptCalcGetAdjacentRates follows below. The manager's lock
  // has to be held for it.
  mTtptMgtGetTxSupportedRates(manager, peer, peerAddress, &masks, &rates, TRUE, TRUE);
  c->antennaMode = mode;
  if (!forceLowest) {
    // A start rate the peer cannot use moves to the nearest slower usable rate first, and up only
    // when there is none below.
    if (!usable(&masks, start, fiveGHz)) {
      UCHAR lower = kTptNoRate, higher = kTptNoRate;
      mTptCalcGetAdjacentRates(mode, start, manager, &masks, &lower, &higher);
      if (lower != kTptNoRate)
        start = lower;
      else if (higher != kTptNoRate)
        start = higher;
      else
        BREADCRUMB();
    }
  } else {
    // Each round goes down to the next usable rate, so `start` ends at the bottom of the chain.
    for (ULONG step = 0; step < kForcedSteps; step++) {
      UCHAR lower = kTptNoRate;
      mTptCalcGetAdjacentRates(mode, start, manager, &masks, &lower, nullptr);
      if (lower == kTptNoRate) break;
      start = lower;
    }
  }
  c->rateIndex = start;
  // A non-null array also marks the calculator as computed: mTptCalcTxComplete and
  // mTptCalcDecideRate refuse to work without it. The windows keep their samples here, so a caller
  // that needs them empty must clear them itself.
  c->idealThroughput = fiveGHz ? kIdealOfdm : kIdealMixed;
  c->peerRates = static_cast<ULONG>(masks.mask[0]) | static_cast<ULONG>(masks.mask[1]) << 8 |
                 static_cast<ULONG>(masks.mask[2]) << 16 | static_cast<ULONG>(masks.mask[3]) << 24;
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS mTptCalcBuildRateFlags(const TptManager*, RateNFlags* outRate, UCHAR mode, UCHAR index) {
  // The unset mode must be refused, since its bits would otherwise read as antenna B.
  if (!outRate || index >= kLegacyRateCount || mode == kTptUnset) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  RateNFlags rate = kLegacyPlcp[index];
  if (index >= kRateIndexFirstCck) rate |= kRnfCck;
  rate |= (mode & kTptModeAntennaB) ? static_cast<RateNFlags>(kAntennaB) << kRnfAntennaShift
                                    : static_cast<RateNFlags>(kAntennaA) << kRnfAntennaShift;
  *outRate = rate;
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS checkAvailableRate(PeerTptCalculator* c, const TptManager* manager, const TptRateMasks* masks,
                               BOOLEAN* outRecompute) {
  if (!c || !manager || !masks || !outRecompute) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  *outRecompute = FALSE;
  if (c->antennaMode == kTptUnset) {
    *outRecompute = TRUE;
    return NDIS_STATUS_SUCCESS;
  }
  const UCHAR antenna = (c->antennaMode & kTptModeAntennaB) ? kAntennaB : kAntennaA;
  if (!(manager->validAntennas & antenna)) {
    const UCHAR other = antenna == kAntennaA ? kAntennaB : kAntennaA;
    if (!(manager->validAntennas & other)) {
      *outRecompute = TRUE;
      return NDIS_STATUS_SUCCESS;
    }
    // Only the antenna bit flips, so the band is kept: mode 2 becomes 3.
    c->antennaMode ^= kTptModeAntennaB;
  }
  if (c->rateIndex < kLegacyRateCount && usable(masks, c->rateIndex, band5(c->antennaMode)))
    return NDIS_STATUS_SUCCESS;
  UCHAR lower = kTptNoRate, higher = kTptNoRate;
  // Unlike the start-rate choice in mTptCalcUpdateBandModulation, the faster neighbour is
  // preferred here. A rate index still unset has no neighbours and ends in the failure below.
  mTptCalcGetAdjacentRates(c->antennaMode, c->rateIndex, manager, masks, &lower, &higher);
  if (higher != kTptNoRate) {
    c->rateIndex = higher;
  } else if (lower != kTptNoRate) {
    c->rateIndex = lower;
  } else {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  return NDIS_STATUS_SUCCESS;
}

UCHAR mTptCalcDecideRate(PeerTptCalculator* c, const TptManager* manager, const TptRateMasks* masks) {
  if (!c || !manager || !masks || c->rateIndex >= kLegacyRateCount || !c->idealThroughput) {
    BREADCRUMB();
    return kTptDecideStay;
  }
  const SlidingWindow& w = c->windows[c->rateIndex];
  // The rate holds until its own window has enough samples to be judged.
  if (!slidingWindowHasData(manager, &w)) return kTptDecideStay;
  const LONG ratio = w.ratio;
  const LONG current = w.throughput;
  UCHAR lower = kTptNoRate, higher = kTptNoRate;
  mTptCalcGetAdjacentRates(c->antennaMode, c->rateIndex, manager, masks, &lower, &higher);
  // A neighbour that does not exist counts as "not better", so it never attracts a move. One
  // without data is state 0, which lets the table try it.
  auto state = [&](UCHAR index) -> ULONG {
    if (index == kTptNoRate) return 2;
    const LONG t = c->windows[index].throughput;
    if (t == -1) return 0;
    return t > current ? 1 : 2;
  };
  UCHAR decision;
  // At or below the forceDecrease ratio the rate goes down without comparing neighbours, provided
  // there is a lower rate.
  if (ratio > manager->forceDecrease || lower == kTptNoRate) {
    if (current == 0) {
      decision = kTptDecideDown;
    } else {
      // Example: a lower rate that is not better (2) and a higher one without data (0) give entry
      // 6, up, so the untried rate gets probed. That move still needs a ratio of at least
      // allowIncrease.
      decision = kDecisionTable[state(lower) * 3 + state(higher)];
      if (decision == kTptDecideUp && ratio < manager->allowIncrease) decision = kTptDecideStay;
    }
  } else {
    decision = kTptDecideDown;
  }
  // A step down is dropped when even a perfect lower rate could not match the current one. Ideal
  // times 100 is the throughput at full success: at rate 7 with 97 per cent the current value is
  // 18042, above the 17700 of rate 6, so it stays. At 90 per cent, 16740, this test lets the step
  // through.
  if (decision == kTptDecideDown &&
      (lower == kTptNoRate || static_cast<LONG>(c->idealThroughput[lower]) * 100 < current ||
       ratio > manager->noDecrease))
    decision = kTptDecideStay;
  if (decision == kTptDecideUp) {
    if (higher != kTptNoRate)
      c->rateIndex = higher;
    else
      decision = kTptDecideStay;
  } else if (decision == kTptDecideDown) {
    // `lower` is a real index here, because the check above turns a decision without a lower rate
    // into stay.
    c->rateIndex = lower;
  }
  return decision;
}

PeerTptCalculator* prvmTptCalcOfRecord(TptManager* manager, void* record, BOOLEAN create, FlowContext* flow,
                                       MmacStationInfo** outPeer) {
  void* info = nullptr;
  void* field = nullptr;
  if (!record || mibStaTblGetFld(manager->staTable, 0, record, &info) != NDIS_STATUS_SUCCESS || !info ||
      mibStaTblGetFld(manager->staTable, kMmacStaFieldTpt, record, &field) != NDIS_STATUS_SUCCESS || !field) {
    BREADCRUMB();
    return nullptr;
  }
  auto* peer = static_cast<MmacStationInfo*>(info);
  if (outPeer) *outPeer = peer;
  // The field holds the calculator pointer itself, so mTptCalcInit writes the new calculator
  // straight into the station record. It does so only on success, and a failed creation leaves the
  // slot empty.
  auto** slot = static_cast<PeerTptCalculator**>(field);
  const UCHAR* address = peer->body.stationAddress;
  if (create) {
    if (!*slot) {
      if (mTptCalcInit(manager, slot, peer, address, flow, FALSE) != NDIS_STATUS_SUCCESS) {
        BREADCRUMB();
        return nullptr;
      }
    } else if ((*slot)->recomputePending) {
      if (mTptCalcUpdateBandModulation(*slot, manager, peer, address, flow, FALSE) != NDIS_STATUS_SUCCESS)
        BREADCRUMB();
      (*slot)->recomputePending = 0;
    }
  }
  return *slot;
}

NDIS_STATUS getPeerTptCalculator(TptManager* manager, PeerTptCalculator** out, MmacStationInfo** outPeer,
                                 BOOLEAN create, FlowContext* flow, const UCHAR* peerAddress) {
  if (!manager || !out) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  *out = nullptr;
  UCHAR address[6];
  if (peerAddress) {
    RtlCopyMemory(address, peerAddress, 6);
  } else if (getPeerAddress(manager, address) != NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  void* record = nullptr;
  // The lowest bit of the first octet marks a group address. Such frames share the calculator of
  // the broadcast station, which is found by index and not by address.
  if (address[0] & 1) {
    UCHAR index = 0;
    utilGetBCastByInterface(0, manager->ordTable, &index);
    // The index starts at 0, so a lookup that finds nothing is caught here too.
    if (index == 0 || index > 254) {
      BREADCRUMB();
      BREADCRUMB();
      return STATUS_UNSUCCESSFUL;
    }
    record = mibStaTblGetByIdx(manager->staTable, index);
  } else if (mibStaTblGet(manager->staTable, address, 1, &record) != NDIS_STATUS_SUCCESS) {
    record = nullptr;
  }
  if (!record) return STATUS_UNSUCCESSFUL;
  *out = prvmTptCalcOfRecord(manager, record, create, flow, outPeer);
  // Without `create`, a known station that has no calculator yet also ends as STATUS_UNSUCCESSFUL.
  return *out ? NDIS_STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}
