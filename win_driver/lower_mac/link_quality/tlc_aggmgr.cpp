// The aggregation manager: per-TID load, block-ack session requests and their status.
#include "win_driver/framework/trace.h"
#include "win_driver/lower_mac/link_quality/mlq_internal.h"

namespace {

// Keeps each TID's block-ack session state and turns load and status reports into session requests
// and aggregation changes. Counted packets or an OID call mark a TID requested, a status report
// makes it active or ends it, and rsMgrBAStatus passes an on or off result to the throughput
// calculator. The session count in AggMgrParams is shared by the stations: a TID takes one place
// when it enters requested, active or teardown and gives it back on leaving them, so the count
// must be adjusted before the state is overwritten.
constexpr ULONG kBaInvalid = 0;
constexpr ULONG kBaLastEnded = 4;  // 1-4: not started, ended here, ended by the peer, failed
constexpr ULONG kBaEstablished = 5;

// States that hold one of the manager's requested-or-active sessions.
bool holdsSession(UCHAR state) {
  return state == kAggTidRequested || state == kAggTidActive || state == kAggTidTeardown;
}

// A count already at zero stays there and leaves a breadcrumb instead of going below zero.
void releaseSession(AggMgrParams* params) {
  if (params->sessionsRequested > 0)
    params->sessionsRequested--;
  else
    BREADCRUMB();
}

void takeSession(AggMgrParams* params) {
  if (params->sessionsRequested < 0xFF) params->sessionsRequested++;
}

// Fills in the answer "no request" with the manager's current timing values; a caller that wants a
// session sets request to 1 afterwards.
void fillDecision(const RateScalingManager* manager, UCHAR tid, TlcAddBaDecision* decision) {
  decision->request = 0;
  decision->tid = tid;
  decision->holdOff = manager->agg.holdOff;
  decision->timeout = manager->agg.blockAckTimeout;
}

// Remote block-ack counts are kept in TID 0's record for the whole station.
NDIS_STATUS countRemote(RateScalingManager* manager, TlcStationContext* station, UCHAR AggTidState::*count) {
  if (!manager || !station) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  // The cast keeps the count in one byte, so 255 is followed by 0.
  station->tids[0].*count = static_cast<UCHAR>(station->tids[0].*count + 1);
  return NDIS_STATUS_SUCCESS;
}

}  // namespace

NDIS_STATUS aggMgrAddPacketToTidLoad(AggTidState* tids, AggMgrParams* params, UCHAR tid, ULONG now,
                                     TlcAddBaDecision* out) {
  if (!tids || !params || !out) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  // Set before the TID check, because a TID of 8 or more still returns success and the caller then
  // reads "no request".
  out->request = 0;
  out->tid = tid;
  if (tid >= 8) {
    BREADCRUMB();
    return NDIS_STATUS_SUCCESS;
  }
  AggTidState& t = tids[tid];
  bool loadReached = false;
  // The unsigned difference stays right when the millisecond counter wraps: with 32-bit times, a
  // start of 0xFFFFFFFB and a now of 5 give 10.
  if (now - t.windowStart < params->loadWindow) {
    if (t.loadCount < 0xFF) t.loadCount++;  // a busy window stays reached instead of wrapping
    loadReached = t.loadCount >= params->loadThreshold[tid];
  } else {
    // The packet that opens a window is not counted itself. With a threshold of 10, the eleventh
    // packet inside the window is the first to reach it.
    t.loadCount = 0;
    t.windowStart = now;
  }
  bool allowed = params->autoAggregation && t.state != kAggTidActive && params->htSettled;
  // A refused TID is released only by a packet that arrives after more than holdOff has passed.
  // The state is tested again below, so this same packet may already make the new request.
  if (allowed && t.state == kAggTidHoldOff && now - t.refusedTime > params->holdOff) {
    t.state = kAggTidNone;
    t.refusedTime = 0;
  }
  allowed = allowed && t.state == kAggTidNone;
  // With the limit reached the TID stays in kAggTidNone, so a later packet can still ask once
  // another session has ended.
  if (allowed && params->sessionsRequested < params->sessionLimit && loadReached) {
    // The place is taken at the request, not when the session is established, and the new state
    // keeps the following packets from asking again.
    t.state = kAggTidRequested;
    takeSession(params);
    out->request = 1;
  }
  return NDIS_STATUS_SUCCESS;
}

void aggMgrWithdrawRequest(AggTidState* tids, AggMgrParams* params, UCHAR tid) {
  if (!tids || !params || tid >= 8) {
    BREADCRUMB();
    return;
  }
  // Only an unanswered request can be withdrawn; an active session or one in teardown keeps its
  // place until its end is reported.
  if (tids[tid].state != kAggTidRequested) return;
  tids[tid].state = kAggTidNone;
  releaseSession(params);
}

NDIS_STATUS rsMgrWithdrawAddBa(RateScalingManager* manager, UCHAR tid, TlcStationContext* station) {
  if (!manager || !station || tid >= 8) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  if (station->stationId == kTlcStationFree) return NDIS_STATUS_SUCCESS;
  aggMgrWithdrawRequest(station->tids, &manager->agg, tid);
  return NDIS_STATUS_SUCCESS;
}

// Applies one status report to a TID. The result is on for each established session, but off only
// when no active TID is left: with activeTids 0x05, the end of TID 0 leaves 0x04 and no result,
// and the end of TID 2 then leaves 0 and gives off.
NDIS_STATUS aggMgrBaStatus(AggTidState* tids, AggMgrParams* params, UCHAR* activeTids, UCHAR tid, ULONG status,
                           UCHAR* outResult) {
  if (!tids || !params || !activeTids || !outResult) {
    BREADCRUMB();
    return 1;
  }
  *outResult = kAggResultNone;
  if (tid >= 8) {
    BREADCRUMB();
    return 1;
  }
  AggTidState& t = tids[tid];
  if (status == kBaInvalid) {
    BREADCRUMB();
    BREADCRUMB();
    return 1;
  }
  if (status <= kBaLastEnded) {
    // Tested before the state changes below; a request that was refused does not count as a lost
    // session.
    if (t.state == kAggTidActive && t.sessionsLost < 0xFF) t.sessionsLost++;
    // Only a TID that held a session gives one back: a second report of the same end, or
    // one for a TID never requested, must not let another station pass the limit.
    if (holdsSession(t.state)) releaseSession(params);
    // Automatic requests must wait out the hold-off time, while in manual mode the TID is free at
    // once for the next rsMgrOidAddBa.
    if (params->autoAggregation) {
      t.state = kAggTidHoldOff;
      t.refusedTime = tlcUtilNowMs();
    } else {
      t.state = kAggTidNone;
    }
    *activeTids = static_cast<UCHAR>(*activeTids & ~(1u << tid));
    if (*activeTids == 0) *outResult = kAggResultOff;
    return NDIS_STATUS_SUCCESS;
  }
  if (status == kBaEstablished) {
    if (t.sessionsEstablished < 0xFF) t.sessionsEstablished++;
    // A session can be established without a request from here; it takes its place now so that its
    // end has one to give back.
    if (!holdsSession(t.state)) takeSession(params);
    t.state = kAggTidActive;
    *activeTids = static_cast<UCHAR>(*activeTids | (1u << tid));
    *outResult = kAggResultOn;
    return NDIS_STATUS_SUCCESS;
  }
  BREADCRUMB();
  return 1;
}

// Both pointers must be valid. TIDs in hold-off keep their state and refusal time, since they hold
// no place.
void aggMgrReleaseSessions(AggTidState* tids, AggMgrParams* params) {
  for (ULONG tid = 0; tid < 8; tid++)
    if (holdsSession(tids[tid].state)) {
      releaseSession(params);
      tids[tid].state = kAggTidNone;
    }
}

NDIS_STATUS rsMgrBAStatus(RateScalingManager* manager, UCHAR tid, TlcStationContext* station, ULONG status,
                          TlcAddBaDecision* decision) {
  if (!manager || !station || !decision) {
    BREADCRUMB();
    if (decision) RtlZeroMemory(decision, sizeof(*decision));
    return STATUS_UNSUCCESSFUL;
  }
  fillDecision(manager, tid, decision);
  if (station->stationId == kTlcStationFree || !station->calculator.peerSettings) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  UCHAR result = kAggResultNone;
  const NDIS_STATUS aggStatus = aggMgrBaStatus(station->tids, &manager->agg, &station->activeTids, tid, status, &result);
  // Without an on or off result the aggregation state is unchanged for the calculator, and the
  // rate table stays as it is.
  if (aggStatus != NDIS_STATUS_SUCCESS || result == kAggResultNone) return aggStatus;
  // Under a fixed rate the session is still recorded above, but no search is started.
  if (prvRsMgrFixedRateGoverns(station)) return NDIS_STATUS_SUCCESS;
  const NDIS_STATUS calc =
      tptCalcChangeAggregationState(&station->calculator, result == kAggResultOn ? TRUE : FALSE, &station->table);
  // On kTlcBusy the calculator has not written station->table, so there is nothing new to commit.
  if (calc != kTlcBusy) {
    prvRsMgrCommitLqTable(manager, station);
    tptStatsClearStatstics(&station->statistics);
    // This flag gates the automatic requests in aggMgrAddPacketToTidLoad, so it is renewed after
    // each table change made here.
    manager->agg.htSettled = prvRsMgrHtSettled(station);
  }
  return calc;
}

NDIS_STATUS rsMgrOidAddBa(RateScalingManager* manager, UCHAR tid, TlcStationContext* station,
                          TlcAddBaDecision* decision) {
  if (!manager || !station || !decision) {
    BREADCRUMB();
    if (decision) RtlZeroMemory(decision, sizeof(*decision));
    return STATUS_UNSUCCESSFUL;
  }
  fillDecision(manager, tid, decision);
  if (tid >= 8) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  // Manual requests are refused while the manager starts sessions by itself.
  if (manager->agg.autoAggregation == 1) {
    BREADCRUMB();
    return 1;
  }
  AggTidState& t = station->tids[tid];
  if (t.state != kAggTidRequested && t.state != kAggTidActive) {
    // A TID in teardown still has its place and reuses it, so the count does not rise twice for
    // one TID.
    if (!holdsSession(t.state)) takeSession(&manager->agg);
    t.state = kAggTidRequested;
    decision->request = 1;
  }
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS rsMgrOidDelba(RateScalingManager* manager, UCHAR tid, TlcStationContext* station,
                          TlcDelbaDecision* decision) {
  // Cleared before the checks, so that a failing call leaves no old decision behind.
  if (decision) RtlZeroMemory(decision, sizeof(*decision));
  if (!manager || !station || !decision) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  if (tid >= 8) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  if (manager->agg.autoAggregation == 1) {
    BREADCRUMB();
    return 1;
  }
  decision->kind = 2;
  decision->tid = tid;
  AggTidState& t = station->tids[tid];
  if (!holdsSession(t.state)) takeSession(&manager->agg);  // its end gives it back
  // Teardown keeps the place until aggMgrBaStatus reports the end of the session.
  t.state = kAggTidTeardown;
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS rsMgrOidRemotAddBAStatus(RateScalingManager* manager, UCHAR, TlcStationContext* station) {
  return countRemote(manager, station, &AggTidState::remoteAddBaCount);
}

NDIS_STATUS rsMgrOidRemotDelBAStatus(RateScalingManager* manager, UCHAR, TlcStationContext* station) {
  return countRemote(manager, station, &AggTidState::remoteDelBaCount);
}
