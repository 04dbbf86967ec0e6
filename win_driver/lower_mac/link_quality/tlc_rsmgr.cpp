// The rate-scaling manager: per-station start, reset, transmit results, fixed rates, link speeds and committing tables.
#include <cstddef>

#include "win_driver/framework/trace.h"
#include "win_driver/lower_mac/link_quality/mlq_internal.h"

namespace {

// Stands in for a chain that is not valid or has no reading, so it loses to a chain measured above
// -100.
constexpr LONG kNoChainRssi = -100;

bool isHt(RateNFlags rate) { return (rate & kRnfHt) != 0; }

UCHAR antennasOf(RateNFlags rate) { return static_cast<UCHAR>((rate & kRnfAntennaMask) >> kRnfAntennaShift); }

// The old antenna bits are cleared first; otherwise the new antenna would be added to the previous
// ones.
RateNFlags withAntenna(RateNFlags rate, UCHAR antenna) {
  return (rate & ~kRnfAntennaMask) | (static_cast<RateNFlags>(antenna & kRateModeAntennaMask) << kRnfAntennaShift);
}

// The next antenna of A -> B -> C -> A.
UCHAR nextAntenna(UCHAR antenna) {
  if (antenna == kAntennaA) return kAntennaB;
  if (antenna == kAntennaB) return kAntennaC;
  return kAntennaA;
}

// First valid antenna plus the next other valid one; with one valid antenna, the next in
// the rotation.
UCHAR dualStreamMask(UCHAR valid) {
  const UCHAR first = tlcUtilGetFirstAntennaOn(valid);
  // With A and C valid, B is tried, found invalid and replaced by C, giving A and C. With B alone
  // valid neither other antenna qualifies, and the result is B and C.
  UCHAR second = nextAntenna(first);
  if (!(valid & second) && (valid & nextAntenna(second))) second = nextAntenna(second);
  return static_cast<UCHAR>(first | second);
}

// Covers an unused slot and a station whose calculator has no peer settings yet. The entry points
// test this before they dereference peerSettings.
bool stationFree(const TlcStationContext* station) {
  return station->stationId == kTlcStationFree || !station->calculator.peerSettings;
}

// Runs a search when a flush limit is reached or the time trigger has expired (`now` in
// ms of the system time): the calculator's result, or 0 when nothing was triggered.
NDIS_STATUS prvRsMgrCheckTrigger(RateScalingManager* manager, TlcStationContext* station, ULONG now,
                                 BOOLEAN* outTriggered) {
  const TxRateStatistics& s = station->statistics;
  const TlcFlushLimits& limits = station->flushLimits;
  *outTriggered = FALSE;
  // The search sets timeTrigger when it enters its stay stage and clears it on a restart. The
  // unsigned difference stays right when the millisecond count wraps.
  const bool timeUp = station->timeTrigger && now - station->lastTriggerTime > manager->thresholds.htFlushStatsMs;
  // One limit reached is enough. Under the stay limits 100/10/300/30, ten failures at table index
  // 0 start a run even without a single success.
  if (s.perIndex[0].successes < limits.index0Successes && s.perIndex[0].failures < limits.index0Failures &&
      s.totals.successes < limits.totalSuccesses && s.totals.failures < limits.totalFailures && !timeUp)
    return NDIS_STATUS_SUCCESS;
  *outTriggered = TRUE;
  // Set before the search runs, so the interval starts anew even if the calculator answers busy.
  station->lastTriggerTime = now;
  const NDIS_STATUS result =
      tptCalcHandleEvent(&station->calculator, kTptEvStatisticsReady, kTlcRateNone, &station->statistics, &station->table);
  // A busy calculator leaves nothing to commit. In the other cases the commit itself checks
  // whether the table changed.
  if (result != kTlcBusy) prvRsMgrCommitLqTable(manager, station);
  // The search has read the counts by now. They are cleared after a busy result too, so the next
  // period starts from zero.
  tptStatsClearStatstics(&station->statistics);
  return result;
}

// The table index of the report's rate when the report gives none; kTlcLqIndexNone when
// the rate is not in the table.
UCHAR resolveLqIndex(const TlcStationContext* station, UCHAR lqIndex, RateNFlags rate) {
  // An index beyond the table is taken as none given: the rate decides.
  if (lqIndex < kTlcLqIndexNone) return lqIndex;
  // Looks the reported rate up in the station's present table, so a frame sent at a rate that
  // table no longer holds yields kTlcLqIndexNone.
  return tlcUtilGetIndexForTxRate(&station->table, rate);
}

bool argumentsMissing(const void* a, const void* b, const void* c) {
  if (a && b && c) return false;
  BREADCRUMB();
  return true;
}

}  // namespace

// The system time counts 100 ns units, so 50,000 of them make 5 ms. The 32-bit result wraps after
// about 49.7 days; elapsed time has to be taken as an unsigned difference of two values.
ULONG tlcUtilNowMs() {
  LARGE_INTEGER now;
  KeQuerySystemTime(&now);
  return static_cast<ULONG>(now.QuadPart / 10000);
}

// Settled means the search is in its stay stage or the rate is fixed, and the first table entry is
// HT. The result goes to the aggregation manager through agg.htSettled. peerSettings must not be
// null here.
BOOLEAN prvRsMgrHtSettled(const TlcStationContext* station) {
  const bool settled = station->timeTrigger || station->calculator.peerSettings->fixedRateFlag;
  return settled && isHt(station->table.rates[0]);
}

// A set fixed rate does not govern when the run bits of flags2 equal 1; rsMgrResetStation then
// starts the normal search instead.
BOOLEAN prvRsMgrFixedRateGoverns(const TlcStationContext* station) {
  const TlcPeerSettings* peer = station->calculator.peerSettings;
  return peer && peer->fixedRateFlag && (station->calculator.params.flags2 & kPeer2RunMask) != 1;
}

NDIS_STATUS rsMgrInit(RateScalingManager* manager, LinkQualityService* owner, const TlcThresholds* thresholds,
                      const AggMgrParams* agg) {
  if (argumentsMissing(manager, thresholds, agg)) return STATUS_UNSUCCESSFUL;
  // The owner may be null. The MAC-dependent statistics settings below are then left as they were,
  // and prvRsMgrCommitLqTable sends no command.
  manager->owner = owner;
  // The manager keeps its own copy, and the stations' calculators point into it. The manager must
  // therefore stay at its address while stations use it.
  manager->thresholds = *thresholds;
  manager->agg = *agg;
  manager->aggFrameLimit = kTlcDefaultAggFrameLimit;
  // A second copy of this threshold for the statistics code; rsMgrSetAlgorithmThresholds has to
  // keep both in step.
  manager->stats.lostBaPolicy = thresholds->noBaCountedAsOne;
  if (owner) {
    manager->stats.trackBitmap = owner->macType == 1;
    manager->stats.tableGeneration = owner->macType == 2 || owner->macType == 3;
  }
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS rsMgrInitStation(RateScalingManager* manager, const PeerControlParams* params, UCHAR peerKind,
                             UCHAR stationId, TlcStationContext* station) {
  if (argumentsMissing(manager, params, station)) return STATUS_UNSUCCESSFUL;
  // peerKind indexes manager->peers below.
  if (peerKind >= kTlcPeerKinds) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  // A station already in use is left untouched and reported as success; kTlcChanged tells the
  // caller that this call set it up.
  if (station->stationId != kTlcStationFree) return NDIS_STATUS_SUCCESS;
  station->stationId = stationId;
  // The calculator is given addresses inside the manager and the station. Through them the search
  // writes the flush limits and the time trigger that prvRsMgrCheckTrigger reads.
  tptCalcInit(&station->calculator, &manager->thresholds, &manager->peers[peerKind], &station->flushLimits,
              &station->timeTrigger, params);
  // The manager's session count covers every station: a new station starts with nothing
  // requested, and what a removed station held is released by the field's destructor.
  station->activeTids = 0;
  // Read once, so the load windows of the TIDs share the same start.
  const ULONG now = tlcUtilNowMs();
  for (AggTidState& tid : station->tids) {
    tid.state = kAggTidNone;
    tid.loadCount = 0;
    tid.sessionsEstablished = 0;
    tid.sessionsLost = 0;
    tid.remoteAddBaCount = 0;
    tid.remoteDelBaCount = 0;
    tid.refusedTime = 0;
    tid.windowStart = now;
  }
  return kTlcChanged;
}

NDIS_STATUS rsMgrResetStation(RateScalingManager* manager, TlcStationContext* station, const TlcChainRssi* rssi) {
  if (!manager || !station) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  if (stationFree(station)) return NDIS_STATUS_SUCCESS;
  NDIS_STATUS result = NDIS_STATUS_SUCCESS;
  // A governing fixed rate needs no search: the table is written directly and committed.
  if (prvRsMgrFixedRateGoverns(station)) {
    prvRsMgrBuildFixedRateTable(manager, station);
    prvRsMgrCommitLqTable(manager, station);
  } else {
    // Missing readings are logged but do not stop the reset; the three chains then compare equal.
    if (!rssi) BREADCRUMB();
    const UCHAR valid = station->calculator.peerSettings->validAntennas;
    const LONG a = rssi && (valid & kAntennaA) ? rssi->a : kNoChainRssi;
    const LONG b = rssi && (valid & kAntennaB) ? rssi->b : kNoChainRssi;
    const LONG c = rssi && (valid & kAntennaC) ? rssi->c : kNoChainRssi;
    // The strongest chain becomes the start antenna. On a tie A is preferred to B and B to C: -60,
    // -55, -55 picks B.
    UCHAR antenna = kAntennaC;
    if (a >= b && a >= c)
      antenna = kAntennaA;
    else if (a < b && b >= c)
      antenna = kAntennaB;
    result = tptCalcResetRateScaling(&station->calculator, antenna, &station->table);
    if (result != kTlcBusy) prvRsMgrCommitLqTable(manager, station);
  }
  // The counts were gathered under the previous table and must not be credited to the new one.
  tptStatsClearStatstics(&station->statistics);
  return result;
}

NDIS_STATUS rsMgrSingleTxComplete(RateScalingManager* manager, const TlcTxComplete* report,
                                  TlcStationContext* station, TlcAddBaDecision* decision) {
  // Cleared before the checks, so a caller reads an empty decision after each early return.
  if (decision) RtlZeroMemory(decision, sizeof(*decision));
  if (argumentsMissing(manager, report, station) || !decision) return STATUS_UNSUCCESSFUL;
  if (stationFree(station)) {
    BREADCRUMB();
    return NDIS_STATUS_SUCCESS;
  }
  const ULONG now = tlcUtilNowMs();
  // A fixed rate skips the statistics and the search, but the frame still counts towards the TID
  // load below.
  if (!station->calculator.peerSettings->fixedRateFlag) {
    // The report is const, so the resolved index goes into a copy.
    TlcTxComplete counted = *report;
    counted.lqIndex = resolveLqIndex(station, report->lqIndex, report->rate);
    if (counted.lqIndex == kTlcLqIndexNone) return NDIS_STATUS_SUCCESS;  // not this table's rate: ignored
    tptStatsCollectSingleTXComplete(&manager->stats, &station->pendingAggregate, &counted, station->tableIdentity,
                                    &station->statistics);
    BOOLEAN triggered;
    prvRsMgrCheckTrigger(manager, station, now, &triggered);
  }
  // Load is tracked for TIDs 0 to 7; the test also keeps the index inside station->tids.
  if (report->tid >= 8) return NDIS_STATUS_SUCCESS;
  // Refreshed after the trigger check, which may have changed the table or the time trigger, and
  // before the load code gets agg.
  manager->agg.htSettled = prvRsMgrHtSettled(station);
  const NDIS_STATUS result = aggMgrAddPacketToTidLoad(station->tids, &manager->agg, report->tid, now, decision);
  // The session settings are filled in whether or not a session is requested.
  decision->holdOff = manager->agg.holdOff;
  decision->timeout = manager->agg.blockAckTimeout;
  return result;
}

NDIS_STATUS rsMgrAggregatedTxComplete(RateScalingManager* manager, const TlcAggTxResponse* report,
                                      TlcStationContext* station, TlcAddBaDecision* decision) {
  if (decision) RtlZeroMemory(decision, sizeof(*decision));
  if (argumentsMissing(manager, report, station) || !decision) return STATUS_UNSUCCESSFUL;
  if (stationFree(station)) {
    BREADCRUMB();
    return NDIS_STATUS_SUCCESS;
  }
  // Unlike the single-frame path, a fixed rate ends here and the TID load is not counted.
  if (station->calculator.peerSettings->fixedRateFlag) return NDIS_STATUS_SUCCESS;
  TlcAggTxResponse counted = *report;
  counted.lqIndex = resolveLqIndex(station, report->lqIndex, report->rate);
  if (counted.lqIndex == kTlcLqIndexNone) {
    // The aggregate cannot be tied to a table entry. Its pending state is dropped so that a
    // following block ack is not credited to an earlier aggregate.
    RtlZeroMemory(&station->pendingAggregate, sizeof(station->pendingAggregate));
    return NDIS_STATUS_SUCCESS;
  }
  tptStatsCollectAggTXResponse(&manager->stats, &station->pendingAggregate, &counted, &station->statistics);
  const ULONG now = tlcUtilNowMs();
  BOOLEAN triggered;
  prvRsMgrCheckTrigger(manager, station, now, &triggered);
  // In this function the table and the time trigger can change through a triggered run, so the
  // flag is recomputed after one.
  if (triggered) manager->agg.htSettled = prvRsMgrHtSettled(station);
  if (report->tid >= 8) return NDIS_STATUS_SUCCESS;
  const NDIS_STATUS result = aggMgrAddPacketToTidLoad(station->tids, &manager->agg, report->tid, now, decision);
  // Aggregates never start a session: a request the load asked for is taken back at once.
  if (decision->request) aggMgrWithdrawRequest(station->tids, &manager->agg, report->tid);
  return result;
}

NDIS_STATUS rsMgrBackResponse(RateScalingManager* manager, const TlcBaResponse* report, TlcStationContext* station) {
  if (argumentsMissing(manager, report, station)) return STATUS_UNSUCCESSFUL;
  if (stationFree(station)) {
    BREADCRUMB();
    return NDIS_STATUS_SUCCESS;
  }
  if (station->calculator.peerSettings->fixedRateFlag) return NDIS_STATUS_SUCCESS;
  // Completes the aggregate that rsMgrAggregatedTxComplete left in pendingAggregate, so the
  // transmit response has to be handled before its block ack.
  tptStatsCollectBackResponse(&manager->stats, &station->pendingAggregate, report, &station->statistics);
  BOOLEAN triggered;
  const NDIS_STATUS result = prvRsMgrCheckTrigger(manager, station, tlcUtilNowMs(), &triggered);
  if (triggered) manager->agg.htSettled = prvRsMgrHtSettled(station);
  return result;
}

NDIS_STATUS rsMgrSetAlgorithmThresholds(RateScalingManager* manager, const TlcThresholds* thresholds) {
  if (!manager || !thresholds) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  // This refers to the live thresholds, so the comparison has to be finished before they are
  // overwritten below.
  const TlcThresholds& o = manager->thresholds;
  const TlcThresholds& n = *thresholds;
  // Field by field: the records' padding is not compared.
  const bool same = o.srMinFail == n.srMinFail && o.srMinPass == n.srMinPass &&
                    o.srForceDecrease == n.srForceDecrease && o.srAllowIncrease == n.srAllowIncrease &&
                    o.htSrNoDecrease == n.htSrNoDecrease && o.legacySrNoDecrease == n.legacySrNoDecrease &&
                    o.stayInColTimeOut == n.stayInColTimeOut && o.legacyFlushStatsMs == n.legacyFlushStatsMs &&
                    o.htFlushStatsMs == n.htFlushStatsMs && o.legacyFlushStatsPackets == n.legacyFlushStatsPackets &&
                    o.htFlushStatsPackets == n.htFlushStatsPackets &&
                    o.legacyStayInColPassThresh == n.legacyStayInColPassThresh &&
                    o.legacyStayInColFailThresh == n.legacyStayInColFailThresh &&
                    o.htStayInColPassThresh == n.htStayInColPassThresh &&
                    o.htStayInColFailThresh == n.htStayInColFailThresh && o.retryPerRate == n.retryPerRate &&
                    o.retryPerHtRate == n.retryPerHtRate && o.noBaCountedAsOne == n.noBaCountedAsOne &&
                    o.aggShortLim == n.aggShortLim && o.aggLongLim == n.aggLongLim &&
                    o.aggregationKind == n.aggregationKind;
  // Written in place, so calculators that point at these thresholds see the new values without
  // being set up again.
  manager->thresholds = n;
  manager->stats.lostBaPolicy = n.noBaCountedAsOne;
  return same ? NDIS_STATUS_SUCCESS : kTlcChanged;
}

NDIS_STATUS rsMgrSetPeerControlParams(RateScalingManager* manager, const PeerControlParams* params,
                                      TlcStationContext* station) {
  if (argumentsMissing(manager, params, station)) return STATUS_UNSUCCESSFUL;
  // Stores the parameters and reports whether they differ. No table is rebuilt here; the caller
  // can act on kTlcChanged.
  PeerControlParams& o = station->calculator.params;
  const bool same = o.legacyRates == params->legacyRates && o.sisoMcs == params->sisoMcs &&
                    o.mimo2Mcs == params->mimo2Mcs && o.mimo3Mcs == params->mimo3Mcs && o.flags == params->flags &&
                    o.flags2 == params->flags2;
  o = *params;
  return same ? NDIS_STATUS_SUCCESS : kTlcChanged;
}

NDIS_STATUS rsMgrSetFixedRate(RateScalingManager* manager, RateNFlags rate, UCHAR peerKind) {
  if (!manager || peerKind >= kTlcPeerKinds) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  // The setting belongs to the peer kind, so it applies to each station bound to that kind. It
  // reaches a table when rsMgrResetStation builds one.
  TlcPeerSettings& peer = manager->peers[peerKind];
  // The flag is compared as well: the same rate word with the flag off still counts as a change.
  const bool same = peer.fixedRate == rate && peer.fixedRateFlag;
  peer.fixedRate = rate;
  peer.fixedRateFlag = 1;
  return same ? NDIS_STATUS_SUCCESS : kTlcChanged;
}

NDIS_STATUS rsMgrUnsetFixedRate(RateScalingManager* manager, UCHAR peerKind) {
  if (!manager || peerKind >= kTlcPeerKinds) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  TlcPeerSettings& peer = manager->peers[peerKind];
  // Remembered before the flag is cleared, since it decides the result.
  const bool wasSet = peer.fixedRateFlag != 0;
  peer.fixedRate = 0;
  peer.fixedRateFlag = 0;
  return wasSet ? kTlcChanged : NDIS_STATUS_SUCCESS;
}

NDIS_STATUS rsMgrSetAggTimeLong(RateScalingManager* manager, USHORT limit) {
  if (!manager) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  // Compared before the write; afterwards the two would always match.
  const bool same = manager->thresholds.aggLongLim == limit;
  manager->thresholds.aggLongLim = limit;
  return same ? NDIS_STATUS_SUCCESS : kTlcChanged;
}

ULONG rsMgrGetLinkSpeed(const RateScalingManager* manager, const TlcStationContext* station) {
  if (!manager || !station) {
    BREADCRUMB();
    return 0;
  }
  if (stationFree(station)) return 0;
  // The speed is that of the table's first entry, the same one committed as the data rate.
  const RateNFlags rate = station->table.rates[0];
  const ULONG row = tlcUtilRnfToRateIndex(rate);
  // A rate without a row in the speed table is reported as 0.
  if (row >= kRateIndexCount) return 0;
  // Columns run 20 MHz long GI, 20 MHz short GI, 40 MHz long GI, 40 MHz short GI; 40 MHz with
  // short GI gives 2 + 1 = 3.
  const ULONG column = ((rate & kRnf40MHz) ? 2 : 0) + ((rate & kRnfShortGi) ? 1 : 0);
  return kTlcLinkSpeedTable[row][column];
}

ULONG rsMgrGetMaxLinkSpeed(const RateScalingManager* manager, const TlcStationContext* station) {
  if (!manager || !station) {
    BREADCRUMB();
    return 0;
  }
  if (stationFree(station)) return 0;
  const PeerControlParams& params = station->calculator.params;
  // Takes the largest stream count the peer allows; 0 leaves a legacy mode.
  UCHAR kind = 0;
  if (params.flags2 & kPeer2Mimo3)
    kind = kRateModeMimo3;
  else if (params.flags2 & kPeer2Mimo2)
    kind = kRateModeMimo2;
  else if (params.flags2 & kPeer2Siso)
    kind = kRateModeSiso;
  const bool wide = (params.flags & kPeer40MHz) != 0;
  // Short GI is allowed separately for each channel width, and a legacy mode has none.
  const bool shortGi = kind && (params.flags & (wide ? kPeerShortGi40 : kPeerShortGi20));
  // One antenna is enough even for a MIMO kind, because this mode serves to look up a rate and is
  // not put in a table.
  const UCHAR mode = static_cast<UCHAR>(kind | (shortGi ? kRateModeShortGi : 0) |
                                        tlcUtilGetFirstAntennaOn(station->calculator.peerSettings->validAntennas));
  const TlcRate best = prvTptCalcGetMaxRateOfMode(&station->calculator, mode);
  const ULONG row = tlcUtilRnfToRateIndex(tlcUtilTlcRateToRnf(best, &params));
  if (row >= kRateIndexCount) return 0;
  return kTlcLinkSpeedTable[row][(wide ? 2 : 0) + (shortGi ? 1 : 0)];
}

void prvRsMgrCommitLqTable(RateScalingManager* manager, TlcStationContext* station) {
  LqTable& table = station->table;
  // Makes repeated calls harmless: a table is sent once for each time it was marked changed.
  if (!table.changed) return;
  // The identity goes with single-frame reports to the statistics code. It is either a 3-bit
  // counter, where 7 is followed by 0, or the table's first rate word. It is updated before the
  // command so that the station carries the new value when it is sent.
  const BOOLEAN useGeneration = manager->stats.tableGeneration != 0;
  if (useGeneration)
    station->tableIdentity = (station->tableIdentity + 1) & 7;
  else
    station->tableIdentity = table.rates[0];
  if (manager->owner) tlcClientSendLQCmd(manager->owner, station, useGeneration);
  table.changed = 0;
  StationRateRecord& commit = station->commit;
  commit.dataRateIndex = 0;
  commit.dataRateWord = table.rates[0];
  // Looked up after each commit, since the entry holding the management rate can move with the
  // table.
  commit.mgmtRateIndex = prvRsMgrGetMgmtRateIndex(station);
  commit.mgmtRateWord = table.rates[commit.mgmtRateIndex];
}

void prvRsMgrBuildFixedRateTable(RateScalingManager*, TlcStationContext* station) {
  const TlcPeerSettings* peer = station->calculator.peerSettings;
  LqTable& table = station->table;
  RateNFlags fixed = peer->fixedRate;
  if ((fixed & kRnfRateMask) == 32) {  // MCS 32: one antenna, no CCK, green field, duplicate or short GI bits
    const UCHAR antennas = antennasOf(fixed);
    fixed = withAntenna(fixed, antennas ? tlcUtilGetFirstAntennaOn(antennas) : kAntennaA);
    fixed &= ~(kRnfCck | kRnfGreenField | kRnfDuplicate | kRnfShortGi);
  }
  // The first 15 entries repeat the fixed rate; the last one is a slow fallback from the same
  // family, CCK for CCK and OFDM for the rest, HT included.
  for (ULONG i = 0; i < 15; i++) table.rates[i] = fixed;
  const UCHAR firstAntenna = tlcUtilGetFirstAntennaOn(antennasOf(fixed));
  const RateNFlags lowest = (fixed & kRnfCck) ? (tlcUtilIndexToRateCode(kRateIndexFirstCck) | kRnfCck)
                                              : tlcUtilIndexToRateCode(0);
  table.rates[15] = withAntenna(lowest, firstAntenna);
  // An HT code of 8 or more puts the delimiter at 15, the index of the legacy fallback entry.
  // Other rates give 0.
  table.mimoDelimiter = isHt(fixed) && (fixed & kRnfRateMask) >= 8 ? 15 : 0;
  table.singleStreamAntenna = firstAntenna;
  // Built from the peer's valid antennas, not from those of the fixed rate.
  table.dualStreamAntennaMask = dualStreamMask(peer->validAntennas);
  // Without this mark prvRsMgrCommitLqTable would return without sending the table.
  table.changed = 1;
}

UCHAR prvRsMgrGetMgmtRateIndex(const TlcStationContext* station) {
  const TlcRate lowest = prvTptCalcGetLowestLegacyRate(&station->calculator, FALSE);
  const UCHAR code = tlcUtilIndexToRateCode(lowest.index);
  // Code 0 is treated as no rate, so it is not searched for.
  if (code != 0) {
    for (UCHAR i = 0; i < 16; i++) {
      const RateNFlags rate = station->table.rates[i];
      // The HT test is needed because an MCS number can equal a legacy rate code in the same bits.
      if (!isHt(rate) && (rate & kRnfRateMask) == code) return i;
    }
  }
  BREADCRUMB();
  // The last entry is the fallback; in a fixed-rate table it holds the lowest rate.
  return 15;
}

void mLinkQualFldConstructor(void* field, void*) {
  if (!field) {
    BREADCRUMB();
    return;
  }
  auto* station = static_cast<TlcStationContext*>(field);
  // Zeroing has to come first, as it would wipe out the free mark, the lock and the pending event
  // set below.
  RtlZeroMemory(station, sizeof(*station));
  station->stationId = kTlcStationFree;
  KeInitializeSpinLock(&station->calculator.lock);
  station->calculator.pendingEvent = kTptEvNone;
}

void mLinkQualFldDestructor(void* field, void* flow) {
  if (!field) {
    BREADCRUMB();
    return;
  }
  // Without a flow the MIB itself is going, and the service may be gone before it.
  auto* station = static_cast<TlcStationContext*>(field);
  // A calculator without thresholds was never bound to a manager. The thresholds are a member of
  // the manager, so subtracting their offset from the pointer leads back to it.
  if (!flow || station->stationId == kTlcStationFree || !station->calculator.thresholds) return;
  // The calculator was bound to its manager's thresholds by rsMgrInitStation.
  auto* manager = reinterpret_cast<RateScalingManager*>(
      reinterpret_cast<UCHAR*>(const_cast<TlcThresholds*>(station->calculator.thresholds)) -
      offsetof(RateScalingManager, thresholds));
  // Hands back the sessions this station still holds, as the count in agg covers all stations.
  aggMgrReleaseSessions(station->tids, &manager->agg);
}
