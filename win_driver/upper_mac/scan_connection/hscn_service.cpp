// The scan service's life cycle and subscriptions, the medium and coexistence handshake,
// issuing, aborting and ending jobs, and the timing of periodic scans.
#include "platform/ndis/ndis.h"
#include "win_driver/framework/memory.h"
#include "win_driver/framework/trace.h"
#include "win_driver/framework/util.h"
#include "win_driver/hardware/hw_common.h"
#include "win_driver/lower_mac/aux/coex.h"
#include "win_driver/lower_mac/core/mmac.h"
#include "win_driver/lower_mac/core/mmac_oids.h"
#include "win_driver/lower_mac/core/mpm.h"
#include "win_driver/upper_mac/core/hmac_adl.h"
#include "win_driver/upper_mac/core/hmac.h"
#include "win_driver/upper_mac/core/hmac_pt.h"
#include "win_driver/upper_mac/scan_connection/hscn_internal.h"
#include "win_driver/upper_mac/scan_connection/hscn_service_internal.h"

namespace {

// Carries a scan from trigger to completion. triggerRule builds the jobs, resume asks for the
// medium, and prvHscnCheckIfMediumIsClearForScan sends the first job down once both parties have
// granted it; pendComplete and abortComplete then issue the next queued job or close the scan and
// return to Idle or StandBy. The steps share the job queue, the current job, the state and the
// coexistence state in HmacScanService. While the dispatcher has a deferred list in place,
// lower-driver commands and indications are recorded on it and carried out later, in order, by
// hscnRunDeferredCalls.
constexpr char kName[] = "HMAC SCAN SERVICE";
constexpr USHORT kLowerCoexMode = 1515;
constexpr ULONG kScanCompleteStatusCoex = 9;
constexpr ULONG kRegConnectionPriority = 28;
constexpr ULONG kPolicyMinLength = 408;

// Declared ahead because the subscription table names these handlers before their definitions.
NDIS_STATUS hscnHandleLowPriorityScanOverride(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS prvHscnCoexRequestRF(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS hscnHandleFlushBssList(MacService* service, FlowContext* flow, MacEvent* event);

struct Subscription {
  ULONG eventId;
  EventHandler handler;
};
// hscnInit registers one handler for each row. The rows that do not name hscnDispatchEvent bypass
// the dispatcher, so their handlers must take any lock they need themselves, as
// hscnHandleLowPriorityScanOverride does.
const Subscription kSubscriptions[] = {
    {HMAC_EV_INIT, hscnDispatchEvent},
    {HMAC_EV_NIC_SETUP_COMPLETE, hscnDispatchEvent},
    {HMAC_EV_RESUME, hscnDispatchEvent},
    {HMAC_EV_SUSPEND, hscnDispatchEvent},
    {HMAC_EV_RESET_INIT, hscnDispatchEvent},
    {HMAC_EV_RESET_COMPLETE, hscnDispatchEvent},
    {HMAC_EV_HALT, hscnDispatchEvent},
    {HMAC_EV_CLEAR_MEDIUM_HALT, hscnDispatchEvent},
    {HMAC_EV_DOT11_STATISTICS_RESET, hscnDispatchEvent},
    {HMAC_EV_MEASURE_NOTIFY_START, hscnDispatchEvent},
    {HMAC_EV_SCAN_REQUEST_FAILED, hscnDispatchEvent},
    {HMAC_EV_SCAN_TRIGGER, hscnDispatchEvent},
    {HMAC_EV_SCAN_JOB_TIMER, hscnDispatchEvent},
    {HMAC_EV_NIC_SCAN_START, hscnDispatchEvent},
    {HMAC_EV_NIC_CHANNEL_RESULT, hscnDispatchEvent},
    {HMAC_EV_NIC_SCAN_COMPLETE, hscnDispatchEvent},
    {HMAC_EV_SCAN_OP_MODE_CHANGED, hscnDispatchEvent},
    {HMAC_EV_SCAN_OID_REQUEST, hscnDispatchEvent},
    {HMAC_EV_SCAN_STANDBY_TIMER, hscnDispatchEvent},
    {HMAC_EV_CANDIDATE_SCAN_REQUEST, hscnDispatchEvent},
    {HMAC_EV_NO_CANDIDATE, hscnDispatchEvent},
    {HMAC_EV_CONNECTION_TERMINATED, hscnDispatchEvent},
    {HMAC_EV_CLEAR_MEDIUM, hscnDispatchEvent},
    {HMAC_EV_ASSOCIATION_SUCCESS, hscnDispatchEvent},
    {HMAC_EV_ASSOCIATION_FAILURE, hscnDispatchEvent},
    {HMAC_EV_PROBE_REQ_FILL_COMPLETE, hscnDispatchEvent},
    {HMAC_EV_VORN_SCAN_VIEW, hscnDispatchEvent},
    {HMAC_EV_RADIO_OFF_NO_SETUP, hscnDispatchEvent},
    {HMAC_EV_PHY_STATE_CHANGED, hscnDispatchEvent},
    {HMAC_EV_OID_SCAN_WHEN_ASSOC, hscnDispatchEvent},
    {HMAC_EV_OID_DOT11_SCAN_REQUEST, hscnDispatchEvent},
    {HMAC_EV_SCAN_REQUEST_STEP, hscnDispatchEvent},
    {HMAC_EV_OWNERSHIP_PHY_STATE_CHANGED, hscnDispatchEvent},
    {HMAC_EV_COEX_SCAN_RF_ACTIVE, hscnDispatchEvent},
    {HMAC_EV_COEX_SCAN_RF_BUSY, hscnDispatchEvent},
    {HMAC_EV_COEX_SCAN_RF_461, hscnDispatchEvent},
    {HMAC_EV_COEX_SCAN_RF_462, hscnDispatchEvent},
    {HMAC_EV_COEX_SCAN_RF_TIMER, hscnDispatchEvent},
    {HMAC_EV_PAN_POLICY_TO_SCAN_470, hscnDispatchEvent},
    {HMAC_EV_PAN_POLICY_TO_SCAN_471, hscnDispatchEvent},
    {HMAC_EV_PAN_CLEAR_MEDIUM, hscnDispatchEvent},
    {HMAC_EV_LOW_PRIORITY_SCAN_OVERRIDE, hscnHandleLowPriorityScanOverride},
    {HMAC_EV_SCAN_REQUEST_RF, prvHscnCoexRequestRF},
    {HMAC_EV_OID_DOT11_FLUSH_BSS_LIST, hscnHandleFlushBssList},
    {HMAC_EV_VORN_BSS_TABLE_BASIC1, hScanHandleVornBssTblBasic1},
    {HMAC_EV_VORN_BSS_TABLE_BASIC2, hScanHandleVornBssTblBasic2},
    {HMAC_EV_OID_SV_SCAN_ENABLED, hscnHandleOidSvScanEnabledEvent},
    {HMAC_EV_OID_DOT11_MEDIA_STREAMING_ENABLED, hscnHandleOidMediaStream},
};

}  // namespace

// Both conditions must hold: scanEnabled must be exactly 1, and a single bit left in inhibitMask
// is enough to stop scanning.
bool canScan(HmacScanService* s) { return s->scanEnabled == 1 && s->inhibitMask == 0; }

bool slowPlatform(HmacScanService* s) { return s->slowPlatform != 0; }

namespace {

bool timersAllowed(HmacScanService* s) { return s->head.fp && ReadLongAcquire(&s->head.fp->timersAllowed) != 0; }

}  // namespace

// Re-arming replaces the pending event, so at most one timer per event id comes from here. When
// timers are not allowed nothing is armed, yet the result is success, so callers cannot take
// success as proof that the event will come.
NDIS_STATUS armTimer(HmacScanService* s, FlowContext* flow, ULONG eventId, ULONG ms, PVOID data,
                     ULONG length) {
  if (!timersAllowed(s)) return NDIS_STATUS_SUCCESS;
  cfCancelDelayedEvent(flow, eventId);
  return cfCreateAndPostDelayedEvent(flow, eventId, data, length, ms, 0);
}

namespace {

// The payload is copied into flow memory, so callers may pass variables from their own stack. A
// length of 0 posts the event with null data, and if the copy cannot be had no event is posted at
// all.
NDIS_STATUS postWithData(FlowContext* flow, ULONG eventId, const void* data, ULONG length) {
  void* copy = nullptr;
  if (length) {
    copy = cfAllocate(flow, length);
    if (!copy) {
      BREADCRUMB();
      return WDRV_STATUS_NO_MEMORY;
    }
    NdisMoveMemory(copy, data, length);
  }
  return cfCreateAndPostEvent(flow, eventId, 0, copy, length);
}

}  // namespace

NDIS_STATUS prvHscnNotifyResetRequest(FlowContext* flow) {
  const ULONG words[2] = {2, 0};
  return postWithData(flow, HMAC_EV_DOT11_RESET_COMPLETED, words, sizeof(words)) == NDIS_STATUS_SUCCESS
             ? NDIS_STATUS_SUCCESS
             : STATUS_INSUFFICIENT_RESOURCES;
}

namespace {

// Under the scan lock: sent once the dispatcher released it.
NDIS_STATUS coexCommand(HmacScanService* s, ULONG oid, UCHAR kind) {
  // The request may live on the stack: the deferred path copies it before this returns, and the
  // direct path uses it during the call.
  CoexRfRequest request{kind, 0};
  return hscnDeferLowerSet(s, oid, &request, sizeof(request));
}

NDIS_STATUS prvHscnCoexReopenEnvelope(HmacScanService* s) {
  return coexCommand(s, MMAC_CMD_COEX_REQUEST_RF, COEX_REQ_SCAN_REOPEN);
}

}  // namespace

// bypass 1 lets triggerRule skip the scan-allowed decision. flags stays 0, so the trigger still
// takes the periodic path, where a radio that is off or active media streaming holds it back.
NDIS_STATUS prvHscnCoexPostScanTrigger(FlowContext* flow) {
  ScanTriggerRecord record{};
  record.bypass = 1;
  return postWithData(flow, HMAC_EV_SCAN_TRIGGER, &record, sizeof(record));
}

// *state is written only on success, so a caller must set a fallback beforehand, as both callers
// here do with 0.
NDIS_STATUS hscnPowerState(HmacScanService* s, UCHAR* state) {
  UCHAR answer[kPowerMgmtStateLength] = {};
  const NDIS_STATUS status = hscnLowerQuery(s, MMAC_CMD_POWER_MGMT_STATE, answer, sizeof(answer));
  if (status == NDIS_STATUS_SUCCESS) *state = answer[0];
  return status;
}

namespace {

void config(HmacScanService* s) {
  s->scanEnabled = static_cast<LONG>(hscnReg(s, 63));
  // This overrides the value just read from register 63, so it has to come after it.
  if (hscnReg(s, kRegConnectionPriority) == 4) s->scanEnabled = 0;
  s->scanMode = hscnReg(s, 64);
  s->scanWhenAssociated = static_cast<LONG>(hscnReg(s, 70));
  s->scanWhenAssociatedFreshness = hscnReg(s, 71);
  s->fixPassiveDwellTimeBase = static_cast<SHORT>(hscnReg(s, 72));
  s->fixAssociatedScanFreq = static_cast<LONG>(hscnReg(s, 73));
  s->fixDisassociatedScanFreq = static_cast<LONG>(hscnReg(s, 74));
  s->fragScan = static_cast<LONG>(hscnReg(s, 65));
  s->ssidStatsLength = static_cast<UCHAR>(hscnReg(s, 67));
  // The length is capped at the number of slots so that it never exceeds what the table holds.
  if (s->ssidStatsLength > kSsidStatsSlots) s->ssidStatsLength = kSsidStatsSlots;
  s->lastChannelGroupLength = static_cast<UCHAR>(hscnReg(s, 68));
  s->mediaStreaming = 0;
}

}  // namespace

// The settings are re-read on every call, and the reset kind then decides how much history
// survives. Kind 1 keeps everything; kind 3 clears the two times but keeps the statistics unless
// the priority switch is 1; other kinds clear the times and the statistics.
NDIS_STATUS prvHscnConfig(HmacScanService* s) {
  config(s);
  Mib* mib = hscnMib(s);
  if (!mib) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  ULONG kind = 0;
  mibOrdVarLenTblGetLocked(mib, MIB_SV_RESET_REQUEST, sizeof(kind), &kind);
  if (kind == 1) return NDIS_STATUS_SUCCESS;
  // With noCandidateTime at 0, the elapsed time computed by prvHscnReschedule is far beyond 120 s,
  // so its short retry steps do not apply until a new time is recorded.
  s->noCandidateTime = s->lastScanTime = 0;
  if (kind == 3) {
    if (mibOrdTblGet(mib->ordTable, MIB_CONNECTION_PRIORITY_SWITCH) != 1) return NDIS_STATUS_SUCCESS;
    s->scanWhenAssociated = 0;
    s->radioOff = 0;
  }
  return prvHscnResetStats(s);
}

// The disconnect is sent only if streaming was on. Clearing the flag makes a second call silent.
void prvHscnIndicateMediaDisconnect(HmacScanService* s) {
  if (s->mediaStreaming == 1) {
    const ULONG words[2] = {1, 0};
    hscnDeferIndication(s, NDIS_STATUS_MEDIA_DISCONNECT, words, sizeof(words), __func__, __LINE__);
  }
  s->mediaStreaming = 0;
}

namespace {

NDIS_STATUS prvHscnRadioOn(HmacScanService* s, FlowContext* flow) {
  s->clearMediumPending = 0;
  if (canScan(s) && !s->suspended) {
    // Setting this before the reschedule makes the first scan after radio-on start with delay 0,
    // unless a fixed frequency is configured.
    s->osRequestedScan = 1;
    prvHscnReschedule(s, flow);
    prvHscnSetStateMachineFunc(s, flow, HscnState::Idle);
  }
  s->radioOff = 0;
  return NDIS_STATUS_SUCCESS;
}

// Returns the service to StandBy and forgets the association and the coexistence grant. resetQueue
// is false from StandBy and Idle, and true from the other states, where jobs may be queued or
// running.
NDIS_STATUS prvHscnRadioOff(HmacScanService* s, FlowContext* flow, bool resetQueue) {
  prvHscnIndicateMediaDisconnect(s);
  if (resetQueue) prvHscnResetJobQueue(s, flow);
  cfCancelDelayedEvent(flow, HMAC_EV_SCAN_JOB_TIMER);
  cfCancelDelayedEvent(flow, HMAC_EV_SCAN_TRIGGER);
  prvHscnSetStateMachineFunc(s, flow, HscnState::StandBy);
  s->radioOff = 1;
  s->associated = 0;
  s->bssListStale = 1;
  s->coexState = 0;
  Mib* mib = hscnMib(s);
  if (!mib) return NDIS_STATUS_SUCCESS;
  mibOrdTblInterlockedBitClear(mib->ordTable, MIB_SCAN_IN_PROGRESS, kScanInProgressOs);
  // The deferred OS request was told it was accepted: it gets its confirm.
  if (mibOrdTblGet(mib->ordTable, MIB_DEFERRED_SCAN_REQUEST_LENGTH) >= 60)
    prvHscnIndicateScanConfirm(s, NDIS_STATUS_REQUEST_ABORTED);
  // Clearing the length after the confirm prevents the same deferred request from being confirmed
  // or run again.
  mibOrdTblSet(mib->ordTable, MIB_DEFERRED_SCAN_REQUEST_LENGTH, 0);
  return NDIS_STATUS_SUCCESS;
}

}  // namespace

NDIS_STATUS phyStateEvent(HmacScanService* s, FlowContext* flow, MacEvent* event) {
  const auto* record = static_cast<const StatusEventRecord*>(event->data);
  // Bytes 8 and 9 are read below, hence the minimum of 10 bytes.
  if (!record || event->length < sizeof(StatusEventRecord) || !record->data || record->length < 10)
    return WDRV_STATUS_BAD_ARGUMENT;
  const auto* phy = static_cast<const UCHAR*>(record->data);
  // Both bytes must be nonzero; one of them at 0 already counts as radio off.
  const bool bothOn = phy[8] && phy[9];
  switch (s->state) {
    case HscnState::StandBy:
      return bothOn ? prvHscnRadioOn(s, flow) : prvHscnRadioOff(s, flow, false);
    case HscnState::Idle:
      return bothOn ? NDIS_STATUS_SUCCESS : prvHscnRadioOff(s, flow, false);
    default:
      return bothOn ? NDIS_STATUS_SUCCESS : prvHscnRadioOff(s, flow, true);
  }
}

// Asks for the medium on behalf of the current job, or else the first queued one. The job's forced
// byte travels as the priority, which prvHscnCoexRequestRF turns into a manual scan request when
// it is 1. With no job there is nothing to wait for, so the state returns to Idle.
NDIS_STATUS resume(HmacScanService* s, FlowContext* flow) {
  ScanJob* job = s->currentJob ? s->currentJob : s->queueHead;
  if (job) return prvHscnRequestMedium(s, flow, job->params[ScanRequestParams::forced]);
  prvHscnSetStateMachineFunc(s, flow, HscnState::Idle);
  return NDIS_STATUS_SUCCESS;
}

namespace {

// Sends the current (or next queued) job down and arms its timer. The timer is armed
// whatever the send gives, so that a refused query or command is ended by it; it is armed
// before the command goes down (after the scan lock is released), whose completion may
// end the job at once.
NDIS_STATUS prvHscnIssueScanReq(HmacScanService* s, FlowContext* flow) {
  // A job that is already current is sent again as it is. Otherwise the queue head is unlinked
  // under queueLock, and from then on currentJob owns it, so clearing the queue does not reach it.
  if (!s->currentJob) {
    KIRQL irql;
    KeAcquireSpinLock(&s->queueLock, &irql);
    s->currentJob = s->queueHead;
    if (s->queueHead) {
      s->queueHead = s->queueHead->next;
      // An emptied queue must drop its tail too, or it would go on pointing at the job that has
      // just left.
      if (!s->queueHead) s->queueTail = nullptr;
      s->queueCount--;
      s->currentJob->next = nullptr;
    }
    KeReleaseSpinLock(&s->queueLock, irql);
  }
  ScanJob* job = s->currentJob;
  if (!job) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  ULONG extension = 0;
  hscnLowerOrdinal(s, MIB_MEASUREMENT_ACTIVE, &extension);
  job->measurementExtension = extension;
  // A total time of 500 with an extension of 20 gives 520 ms, or 2080 ms on a slow platform.
  ULONG timeout = job->totalTime + job->measurementExtension;
  if (slowPlatform(s)) timeout *= 4;
  UCHAR pm = 0;
  NDIS_STATUS status = hscnPowerState(s, &pm);
  if (status == NDIS_STATUS_SUCCESS) {
    // These fields must be filled in before the send, because the deferred path copies the
    // parameters at that moment and later changes would not go down.
    jobWr32(job->params, ScanRequestParams::rxChainMode, s->standbyTimerFired && pm != 0 ? 1 : 0);
    jobWr16(job->params, ScanRequestParams::probeFlag, (s->scanMode & kScanModeForcePassive) ? 0 : 1);
    hscnRecordIssue(s, job, timeout);
    // The length covers the fixed parameters plus the variable template behind them, as the job
    // itself states it.
    const ULONG length = ScanRequestParams::kParamsLength + jobRd16(job->params, ScanRequestParams::templateLength);
    // With report set, a refusal that shows up only when the deferred list runs still reaches the
    // dispatcher as a failure.
    status = hscnDeferLowerSet(s, MMAC_CMD_SCAN_REQUEST, job->params, length, true);
  }
  armTimer(s, flow, HMAC_EV_SCAN_JOB_TIMER, timeout);
  return status == NDIS_STATUS_SUCCESS ? NDIS_STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

// An OS request can be split over several jobs. Only the one without notLast carries the confirm,
// so the OS gets its answer after the final part and not after each part.
bool lastOfOsRequest(const ScanJob* job) {
  return job->params[ScanRequestParams::fromOid] && !job->params[ScanRequestParams::notLast];
}

// The firmware's scan complete: the job ends. The completion status byte.
ULONG prvHscnNicScanComplete(HmacScanService* s, FlowContext* flow, MacEvent* event) {
  hscnDeferLowerSet(s, MMAC_CMD_SCAN_JOB_RESET, nullptr, 0);
  prvHscnInitScanTimesOrds(s);
  ULONG status = 0;
  const auto* record = static_cast<const StatusEventRecord*>(event->data);
  // Byte 5 holds the status, so the record needs at least 6 bytes. A missing or shorter record
  // yields 0 and is treated as an ordinary completion.
  if (record && event->length >= sizeof(StatusEventRecord) && record->data && record->length > 5)
    status = static_cast<const UCHAR*>(record->data)[5];
  // The scan was cut short for coexistence, and the lower driver's mode decides what follows. Mode
  // 0 drops the coexistence state and its timer. Mode 1 sets state 2, in which
  // prvHscnCoexRequestRF answers busy at once, and asks for the envelope to be reopened.
  if (status == kScanCompleteStatusCoex) {
    ULONG mode = 0;
    hscnLowerOrdinal(s, kLowerCoexMode, &mode);
    if (mode == 0) {
      s->coexState = 0;
      cfCancelDelayedEvent(flow, HMAC_EV_COEX_SCAN_RF_TIMER);
    } else if (mode == 1) {
      s->coexState = 2;
      prvHscnCoexReopenEnvelope(s);
    } else {
      BREADCRUMB();
    }
  }
  Mib* mib = hscnMib(s);
  if (mib) mibOrdTblInterlockedBitClear(mib->ordTable, MIB_SCAN_IN_PROGRESS, kScanInProgressOs);
  if (s->currentJob) {
    if (lastOfOsRequest(s->currentJob)) {
      // The mark is cleared before the confirm, so the job can no longer count as an unanswered OS
      // request.
      s->currentJob->params[ScanRequestParams::fromOid] = 0;
      prvHscnIndicateScanConfirm(s);
    }
    // The finished job is freed and unlinked here because prvHscnIssueScanReq takes the next one
    // from the queue only when currentJob is null.
    hscnFreeJob(s->currentJob);
    s->currentJob = nullptr;
  }
  return status;
}

}  // namespace

// While jobs remain and the scan was not cut, the next one goes down and the state stays as it is,
// so scan complete is announced once for the whole batch. A cut drops the remaining jobs and
// neither re-arms the periodic trigger nor releases the RF, since prvHscnNicScanComplete has
// already settled the coexistence state.
NDIS_STATUS pendComplete(HmacScanService* s, FlowContext* flow, MacEvent* event) {
  const bool cut = prvHscnNicScanComplete(s, flow, event) == kScanCompleteStatusCoex;
  if (s->queueHead && !cut) {
    prvHscnIssueScanReq(s, flow);
    s->bssListStale = 0;
    return NDIS_STATUS_SUCCESS;
  }
  if (cut) prvHscnResetJobQueue(s, flow);
  // A pending clear-medium request wins over going back to Idle: the service parks in StandBy and
  // reports that the reset may go on.
  if (s->clearMediumPending == 1) {
    prvHscnSetStateMachineFunc(s, flow, HscnState::StandBy);
    prvHscnNotifyResetRequest(flow);
  } else {
    prvHscnSetStateMachineFunc(s, flow, HscnState::Idle);
    if (!cut) prvHscnReschedule(s, flow);
  }
  s->policyScanPending = 0;
  s->lastScanTime = hscnNow();
  NDIS_STATUS status = hscnComplete(flow, HMAC_EV_NIC_SCAN_COMPLETE);
  if (status == NDIS_STATUS_SUCCESS) {
    hscnDeferIndication(s, ADL_SV_STATUS_SCAN_COMPLETE, nullptr, 0, __func__, __LINE__);
    cfCancelDelayedEvent(flow, HMAC_EV_SCAN_JOB_TIMER);
    if (!cut) prvHscnCoexReleaseRF(s, flow);
    // A scan requested for roaming uses up its flag here and posts no continue event; other scans
    // post one.
    if (s->roamingRequestedScan) s->roamingRequestedScan = 0;
    else cfCreateAndPostEvent(flow, HMAC_EV_SCAN_PEND_CONTINUE, 0, nullptr, 0);
    if (Mib* mib = hscnMib(s)) mibOrdTblInterlockedIncrement(mib->ordTable, MIB_SCANS_COMPLETED, 1);
  } else {
    status = WDRV_STATUS_NO_MEMORY;
  }
  s->roamingRequestedScan = 0;
  s->bssListStale = 0;
  return status;
}

// Ends the aborted job and then looks at the queue. Jobs still waiting for probe fills send the
// state back to Build, otherwise the next job is issued at once. Only with an empty queue is the
// scan closed, the RF released and the aborted counter raised instead of the completed one.
NDIS_STATUS abortComplete(HmacScanService* s, FlowContext* flow, MacEvent* event) {
  prvHscnNicScanComplete(s, flow, event);
  if (s->queueHead) {
    if (s->pendingProbeFills) {
      prvHscnSetStateMachineFunc(s, flow, HscnState::Build);
      return NDIS_STATUS_SUCCESS;
    }
    prvHscnSetStateMachineFunc(s, flow, HscnState::Pend);
    return prvHscnIssueScanReq(s, flow);
  }
  if (s->clearMediumPending == 1) {
    prvHscnSetStateMachineFunc(s, flow, HscnState::StandBy);
    prvHscnNotifyResetRequest(flow);
  } else {
    prvHscnSetStateMachineFunc(s, flow, HscnState::Idle);
  }
  s->policyScanPending = 0;
  s->roamingRequestedScan = 0;
  s->lastScanTime = hscnNow();
  hscnComplete(flow, HMAC_EV_NIC_SCAN_COMPLETE);
  hscnDeferIndication(s, ADL_SV_STATUS_SCAN_COMPLETE, nullptr, 0, __func__, __LINE__);
  cfCancelDelayedEvent(flow, HMAC_EV_SCAN_JOB_TIMER);
  prvHscnCoexReleaseRF(s, flow);
  prvHscnReschedule(s, flow);
  if (Mib* mib = hscnMib(s)) mibOrdTblInterlockedIncrement(mib->ordTable, MIB_SCANS_ABORTED, 1);
  return NDIS_STATUS_SUCCESS;
}

// Both answers in: issue when both granted, else give up with the later answer's cause.
NDIS_STATUS prvHscnCheckIfMediumIsClearForScan(HmacScanService* s, FlowContext* flow, ULONG cause) {
  // Each party owns one bit, so 3 means that both have answered; until then the first answer just
  // waits. With answered 3 and granted 1, coexistence agreed and the other party refused, so the
  // RF is handed back and the queue dropped.
  if (s->mediumAnswered != 3) return NDIS_STATUS_SUCCESS;
  if (s->mediumGranted == 3) {
    prvHscnSetStateMachineFunc(s, flow, HscnState::Pend);
    return prvHscnIssueScanReq(s, flow);
  }
  // A grant of coexistence is not kept when the PAN policy refuses.
  if (s->mediumGranted & 1) prvHscnCoexReleaseRF(s, flow);
  prvHscnResetJobQueue(s, flow);
  // The completion names the event that brought the refusal, so whoever waits for this scan gets
  // an answer although no job was sent.
  hscnComplete(flow, cause);
  prvHscnSetStateMachineFunc(s, flow, HscnState::Idle);
  // Periodic scanning goes on after a refused medium.
  prvHscnReschedule(s, flow);
  return NDIS_STATUS_SUCCESS;
}

// Bit 0 of flags separates an explicit request from a periodic trigger. A periodic one that may
// not run, or whose build fails, simply re-arms the timer. An explicit one ignores the
// scan-allowed answer and reports a failed build through a completion event.
NDIS_STATUS triggerRule(HmacScanService* s, FlowContext* flow, MacEvent* event) {
  const ScanTriggerRecord* record = nullptr;
  // Data shorter than the record is treated like no data, which makes the trigger periodic. It
  // also keeps the subtraction for room below from going under zero.
  if (event->data && event->length >= sizeof(ScanTriggerRecord)) record = static_cast<const ScanTriggerRecord*>(event->data);
  const bool allowed = (record && record->bypass == 1) || prvHscnIsScanAllowed(s, false);
  if (!record || !(record->flags & 1)) {
    if (!allowed || s->radioOff || s->mediaStreaming) return prvHscnReschedule(s, flow);
    const NDIS_STATUS status = prvHscnBuildScanReqNormal(s, flow, nullptr, 0);
    if (status != NDIS_STATUS_SUCCESS) {
      prvHscnReschedule(s, flow);
      return NDIS_STATUS_SUCCESS;
    }
    // No timer is armed on this path; the completion handlers and the refused-medium path schedule
    // the next periodic scan.
    prvHscnSetStateMachineFunc(s, flow, HscnState::Build);
    return status;
  }
  if (s->radioOff) return NDIS_STATUS_SUCCESS;
  NDIS_STATUS status;
  bool policy = false;
  if (record->ssidLength || record->channelCount) {
    ULONG count = record->channelCount;
    // The channel list follows the record directly. A record that claims 20 channels with data for
    // only 3 is cut to 3, so the builder does not read past the event.
    const ULONG room = (event->length - sizeof(ScanTriggerRecord)) / sizeof(ScanTriggerChannel);
    if (count > room) count = room;
    status =
        prvHscnBuildScanReqRoaming(s, flow, record, reinterpret_cast<const ScanTriggerChannel*>(record + 1), count);
    policy = true;
  } else {
    status = prvHscnBuildScanReqNormal(s, flow, nullptr, 0);
  }
  if (status != NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    return hscnComplete(flow, HMAC_EV_SCAN_TRIGGER) == NDIS_STATUS_SUCCESS ? NDIS_STATUS_SUCCESS : WDRV_STATUS_NO_MEMORY;
  }
  // The flag is set only after a successful build, because the completion handlers are what clears
  // it.
  if (policy) s->policyScanPending = 1;
  prvHscnSetStateMachineFunc(s, flow, HscnState::Build);
  return NDIS_STATUS_SUCCESS;
}

namespace {

// Word 0 holds the bits and word 1 says whether to set them (1) or clear them (any other value).
// Data {4, 1} sets bit 2 and {4, 0} clears it again without disturbing bits set by others. While
// any bit remains, prvHscnIsScanAllowed refuses scans not requested by the OS, unless scanning is
// forced.
NDIS_STATUS hscnHandleLowPriorityScanOverride(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  if (event->id != HMAC_EV_LOW_PRIORITY_SCAN_OVERRIDE) return STATUS_UNSUCCESSFUL;
  if (!event->data || event->length < 2 * sizeof(ULONG)) return WDRV_STATUS_BAD_ARGUMENT;
  const auto* words = static_cast<const ULONG*>(event->data);
  HmacScanService* s = hscnOf(service);
  KIRQL irql;
  // The lock protects the read-modify-write of the mask; two requests at once could otherwise lose
  // a bit.
  KeAcquireSpinLock(&s->lock, &irql);
  if (words[1] == 1) s->lowPriorityOverrideMask |= words[0];
  else s->lowPriorityOverrideMask &= ~words[0];
  KeReleaseSpinLock(&s->lock, irql);
  return NDIS_STATUS_SUCCESS;
}

// Coexistence's part of the medium request; runs beside the scan lock.
NDIS_STATUS prvHscnCoexRequestRF(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  HmacScanService* s = hscnOf(service);
  const ULONG priority = event->data && event->length >= sizeof(ULONG) ? *static_cast<const ULONG*>(event->data) : 0;
  // A known state is answered at once with the matching event, and only state 0 puts a question to
  // the lower driver.
  if (s->coexState == 1) return cfCreateAndPostEvent(flow, HMAC_EV_COEX_SCAN_RF_ACTIVE, 0, nullptr, 0);
  if (s->coexState == 2) return cfCreateAndPostEvent(flow, HMAC_EV_COEX_SCAN_RF_BUSY, 0, nullptr, 0);
  if (s->coexState != 0) return NDIS_STATUS_SUCCESS;
  // The timer starts before the request goes down, so an answer that comes immediately finds it
  // already running and can cancel it.
  const NDIS_STATUS timer = armTimer(s, flow, HMAC_EV_COEX_SCAN_RF_TIMER, s->coexScanTimeout);
  // No scan lock is held here: the request goes down at once.
  CoexRfRequest request{static_cast<UCHAR>(priority == 1 ? COEX_REQ_MANUAL_SCAN : COEX_REQ_AUTO_SCAN), 0};
  const NDIS_STATUS command = hscnLowerSet(s, MMAC_CMD_COEX_REQUEST_RF, &request, sizeof(request));
  // The first failure is the one reported.
  return timer != NDIS_STATUS_SUCCESS ? timer : command;
}

NDIS_STATUS hscnHandleFlushBssList(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  // Only the flag is set here; a later completed scan in pendComplete clears it again.
  hscnOf(service)->bssListStale = 1;
  return NDIS_STATUS_SUCCESS;
}

// The queue is detached under its lock and freed outside it. The current job is freed separately
// because it is no longer linked in the queue. The context itself goes last, so the service
// pointer is invalid afterwards.
NDIS_STATUS hscnFree(MacService* service) {
  if (!service) return WDRV_STATUS_BAD_ARGUMENT;
  HmacScanService* s = hscnOf(service);
  KIRQL irql;
  KeAcquireSpinLock(&s->queueLock, &irql);
  ScanJob* job = s->queueHead;
  s->queueHead = s->queueTail = nullptr;
  s->queueCount = 0;
  KeReleaseSpinLock(&s->queueLock, irql);
  while (job) {
    ScanJob* next = job->next;
    hscnFreeJob(job);
    job = next;
  }
  if (s->currentJob) hscnFreeJob(s->currentJob);
  OsFreeMemory(s);
  return NDIS_STATUS_SUCCESS;
}

}  // namespace

Mib* hscnMib(HmacScanService* s) { return s->head.fp ? s->head.fp->mib : nullptr; }
FlowProcessor* hscnLower(HmacScanService* s) {
  return s->head.fp && s->head.fp->adapter ? s->head.fp->adapter->lowerFp : nullptr;
}
// The result counts 100 ns units, so 600000000 is one minute.
LONGLONG hscnNow() {
  LARGE_INTEGER now;
  NdisGetCurrentSystemTime(&now);
  return now.QuadPart;
}
// A missing MIB or table reads as 0, which callers cannot tell from a register that is really 0.
ULONG hscnReg(HmacScanService* s, ULONG index) {
  Mib* mib = hscnMib(s);
  return mib && mib->regIntTable ? mibRegTblGet(mib->regIntTable, index) : 0;
}

NDIS_STATUS hscnLowerSet(HmacScanService* s, ULONG oid, void* buffer, ULONG length) {
  FlowProcessor* lower = hscnLower(s);
  if (!lower) return WDRV_STATUS_BAD_ARGUMENT;
  ULONG read = 0, needed = 0;
  return mmacAlMpSetInformation(lower, oid, buffer, length, &read, &needed);
}
NDIS_STATUS hscnLowerQuery(HmacScanService* s, ULONG oid, void* buffer, ULONG length) {
  FlowProcessor* lower = hscnLower(s);
  if (!lower) return WDRV_STATUS_BAD_ARGUMENT;
  ULONG written = 0, needed = 0;
  return mmacAlMpQueryInformation(lower, oid, buffer, length, &written, &needed);
}
// *value is left alone when there is no lower driver, which is why callers start it at 0.
NDIS_STATUS hscnLowerOrdinal(HmacScanService* s, USHORT ordinal, ULONG* value) {
  FlowProcessor* lower = hscnLower(s);
  if (!lower) return WDRV_STATUS_BAD_ARGUMENT;
  USHORT length = sizeof(*value);
  return mmacAlMpQueryOrdinal(lower, ordinal, 0, value, &length);
}

namespace {

// In the dispatcher: a record at the end of its list with a copy of `length` bytes; none
// when the flow arena is out of memory (breadcrumb).
HscnDeferredCall* deferredCall(HmacScanService* s, const void* data, ULONG length) {
  HscnDeferredCalls* calls = s->deferred;
  // Header and payload share one allocation, with the payload starting directly behind the header
  // at call + 1.
  auto* call = static_cast<HscnDeferredCall*>(cfAllocate(calls->flow, sizeof(HscnDeferredCall) + length));
  if (!call) {
    BREADCRUMB();
    return nullptr;
  }
  // Only the header is zeroed, which ends the list at this record and makes it a command until the
  // caller marks it as an indication.
  NdisZeroMemory(call, sizeof(*call));
  call->length = length;
  if (length) NdisMoveMemory(call + 1, data, length);
  if (calls->last) calls->last->next = call;
  else calls->first = call;
  calls->last = call;
  return call;
}

}  // namespace

// Without a dispatcher list the command goes down immediately and its own status is returned.
// Otherwise success means only that it was recorded: the buffer has been copied and may be freed
// or reused. report and abortTimerMs take effect only on the deferred path, so a direct caller
// must arm its own timer.
NDIS_STATUS hscnDeferLowerSet(HmacScanService* s, ULONG oid, const void* buffer, ULONG length, bool report,
                              ULONG abortTimerMs) {
  if (!buffer) length = 0;
  if (!s->deferred) return hscnLowerSet(s, oid, const_cast<void*>(buffer), length);
  HscnDeferredCall* call = deferredCall(s, buffer, length);
  if (!call) return STATUS_INSUFFICIENT_RESOURCES;
  call->code = oid;
  call->report = report;
  call->abortTimerMs = abortTimerMs;
  return NDIS_STATUS_SUCCESS;
}

// Follows the same rule as hscnDeferLowerSet. The data is copied but name is kept as a pointer, so
// it must stay valid until the list has run, as __func__ does.
NDIS_STATUS hscnDeferIndication(HmacScanService* s, ULONG code, const void* data, ULONG length, const char* name,
                                ULONG line) {
  if (!data) length = 0;
  if (!s->deferred) return hmacAlMpIndicateStatusExWithPort(s->head.fp, code, data, length, name, line, 0);
  HscnDeferredCall* call = deferredCall(s, data, length);
  if (!call) return STATUS_INSUFFICIENT_RESOURCES;
  call->code = code;
  call->indication = 1;
  call->name = name;
  call->line = line;
  return NDIS_STATUS_SUCCESS;
}

// Runs commands and indications in the order they were recorded, so a confirm does not overtake a
// command issued before it. A failure does not stop the rest; if the command asked for a report,
// the result becomes STATUS_UNSUCCESSFUL. The records are not freed one by one, the list is merely
// emptied.
NDIS_STATUS hscnRunDeferredCalls(HmacScanService* s, HscnDeferredCalls* calls) {
  NDIS_STATUS result = NDIS_STATUS_SUCCESS;
  for (HscnDeferredCall* call = calls->first; call; call = call->next) {
    void* data = call->length ? static_cast<void*>(call + 1) : nullptr;
    if (call->indication) {
      hmacAlMpIndicateStatusExWithPort(s->head.fp, call->code, data, call->length, call->name, call->line, 0);
      continue;
    }
    const NDIS_STATUS status = hscnLowerSet(s, call->code, data, call->length);
    // The abort timer replaces the running job timer only if the abort went down. After a refused
    // abort the earlier timer stays in place and can still end the job.
    if (status == NDIS_STATUS_SUCCESS && call->abortTimerMs)
      armTimer(s, calls->flow, HMAC_EV_SCAN_JOB_TIMER, call->abortTimerMs);
    if (status != NDIS_STATUS_SUCCESS && call->report && result == NDIS_STATUS_SUCCESS) result = STATUS_UNSUCCESSFUL;
  }
  calls->first = calls->last = nullptr;
  return result;
}

// Reads the fixed fields of the connection policy; the last one ends at 404 + 4 = 408, the minimum
// length. On failure *out is not written, so a caller that uses it anyway must zero it first, as
// prvHscnReschedule does.
bool hscnReadPolicy(HmacScanService* s, HscnPolicyView* out) {
  Mib* mib = hscnMib(s);
  UCHAR raw[kPolicyMinLength];
  if (!mib || mibOrdVarLenTblGetLocked(mib, MIB_VL_CONNECTION_POLICY, sizeof(raw), raw) != NDIS_STATUS_SUCCESS)
    return false;
  out->flags = jobRd32(raw, 0);
  out->ssidLength = jobRd32(raw, 260);
  // A longer length is cut to the 32 bytes that are copied below.
  if (out->ssidLength > 32) out->ssidLength = 32;
  NdisMoveMemory(out->ssid, raw + 264, 32);
  out->ibssBand = jobRd32(raw, 396);
  out->ibssChannel = raw[400];
  out->infrastructureMode = jobRd32(raw, 404);
  return true;
}

bool hscnDesiredNetwork(HmacScanService* s) {
  HscnPolicyView policy;
  return hscnReadPolicy(s, &policy) && policy.flags == 0;
}

void prvHscnSetStateMachineFunc(HmacScanService* s, FlowContext* flow, HscnState state, bool runDeferred) {
  // The state is stored before the deferred OS request is processed, so that request already finds
  // Idle. It may move the state on, so callers should not assume Idle after this returns.
  s->state = state;
  if (state == HscnState::Idle && runDeferred) prvHscnProcessDeferredScanRequest(s, flow);
}

NDIS_STATUS hscnComplete(FlowContext* flow, ULONG cause) {
  const ScanCompleteRecord record{cause};
  return postWithData(flow, HMAC_EV_SCAN_COMPLETE, &record, sizeof(record));
}

NDIS_STATUS prvHscnIndicateScanConfirm(HmacScanService* s, NDIS_STATUS status) {
  const ULONG word = static_cast<ULONG>(status);
  return hscnDeferIndication(s, NDIS_STATUS_DOT11_SCAN_CONFIRM, &word, sizeof(word), __func__, __LINE__);
}

NDIS_STATUS prvHscnCoexReleaseRF(HmacScanService* s, FlowContext* flow) {
  // The state and the timer are cleared first, so a late timeout does not act on a grant that has
  // been given back.
  s->coexState = 0;
  cfCancelDelayedEvent(flow, HMAC_EV_COEX_SCAN_RF_TIMER);
  return coexCommand(s, MMAC_CMD_COEX_RELEASE_RF, COEX_REL_SCAN);
}

// In the dispatcher the abort goes down, and its timer is armed, once the scan lock is released.
NDIS_STATUS prvHscnIssueScanAbort(HmacScanService* s, FlowContext* flow) {
  // The abort gets 500 ms, or four times that on a slow platform, the same factor as for a job.
  const ULONG timeout = slowPlatform(s) ? 2000 : 500;
  if (s->deferred)
    return hscnDeferLowerSet(s, MMAC_CMD_SCAN_ABORT, nullptr, 0, false, timeout) == NDIS_STATUS_SUCCESS
               ? NDIS_STATUS_SUCCESS
               : STATUS_UNSUCCESSFUL;
  // On the direct path a refused abort arms nothing, so the job's own timer remains in force.
  if (hscnLowerSet(s, MMAC_CMD_SCAN_ABORT, nullptr, 0) != NDIS_STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
  armTimer(s, flow, HMAC_EV_SCAN_JOB_TIMER, timeout);
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS prvHscnRequestMedium(HmacScanService* s, FlowContext* flow, ULONG priority) {
  // Old answers must be gone before the request is posted, or a leftover bit could complete the
  // pair in prvHscnCheckIfMediumIsClearForScan too early.
  s->mediumGranted = s->mediumAnswered = 0;
  const NDIS_STATUS status = postWithData(flow, HMAC_EV_SCAN_REQUEST_RF, &priority, sizeof(priority));
  if (status != NDIS_STATUS_SUCCESS) return WDRV_STATUS_NO_MEMORY;
  // The state changes only once the event is posted; after a failed post the service stays where
  // it was.
  s->state = HscnState::WaitMedium;
  return NDIS_STATUS_SUCCESS;
}

void hscnFreeJob(ScanJob* job) { OsFreeMemory(job); }

// Drops every queued job and the current one. However many of them belong to an OS request,
// confirm is a single flag, so at most one confirm goes out. The queue is emptied under queueLock,
// and the detached jobs are freed after its release.
NDIS_STATUS prvHscnResetJobQueue(HmacScanService* s, FlowContext* flow) {
  (void)flow;
  Mib* mib = hscnMib(s);
  if (mib) mibOrdTblInterlockedBitClear(mib->ordTable, MIB_SCAN_IN_PROGRESS, kScanInProgressOs);
  KIRQL irql;
  KeAcquireSpinLock(&s->queueLock, &irql);
  ScanJob* job = s->queueHead;
  s->queueHead = s->queueTail = nullptr;
  s->queueCount = 0;
  KeReleaseSpinLock(&s->queueLock, irql);
  bool confirm = false;
  while (job) {
    ScanJob* next = job->next;
    if (lastOfOsRequest(job)) {
      if (s->currentJob) s->currentJob->params[ScanRequestParams::fromOid] = 0;
      confirm = true;
    }
    hscnFreeJob(job);
    job = next;
  }
  if (s->currentJob) {
    if (s->currentJob->params[ScanRequestParams::fromOid]) confirm = true;
    // The lower driver is told to reset its job only when one was current, since queued jobs have
    // not been sent down.
    hscnDeferLowerSet(s, MMAC_CMD_SCAN_JOB_RESET, nullptr, 0);
    hscnFreeJob(s->currentJob);
    s->currentJob = nullptr;
  }
  if (confirm) prvHscnIndicateScanConfirm(s);
  // The fill numbers jump to a fresh, empty range: starting from 10 and 10, one reset gives 20 and
  // 20, which keeps new numbers apart from those given out before.
  s->probeFillNext += 10;
  s->probeFillFirst = s->probeFillNext;
  s->pendingProbeFills = 0;
  return NDIS_STATUS_SUCCESS;
}

namespace {

// The zero-filled context (tag Vok2); none when the pool has no memory.
HmacScanService* hscnAlloc() {
  auto* s = static_cast<HmacScanService*>(OsAllocateMemoryWithTag(sizeof(HmacScanService), kHscnTag));
  // Zeroing gives null queue and job pointers and coexistence state 0, which hscnInit relies on
  // without setting them.
  if (s) NdisZeroMemory(s, sizeof(*s));
  return s;
}

// The context's first state, its timers and its subscriptions; STATUS_UNSUCCESSFUL when a
// timer or a subscription cannot be had.
NDIS_STATUS hscnInit(HmacScanService* s, FlowProcessor* fp, ULONG serviceId) {
  KeInitializeSpinLock(&s->lock);
  KeInitializeSpinLock(&s->queueLock);
  s->state = HscnState::StandBy;
  // The service starts as if the radio were off; phyStateEvent leads it out of StandBy once both
  // bytes report on.
  s->radioOff = 1;
  s->bssListStale = 1;
  s->probeFillFirst = s->probeFillNext = 10;
  s->coexScanTimeout = hscnReg(s, 143);
  prvHscnInitScanTimesOrds(s);
  // The maps and the history exist from creation: a reset of kind 1 at INIT keeps them.
  if (prvHscnResetStats(s) != NDIS_STATUS_SUCCESS) BREADCRUMB();
  for (ULONG id : {HMAC_EV_SCAN_TRIGGER, HMAC_EV_SCAN_JOB_TIMER, HMAC_EV_SCAN_STANDBY_TIMER, HMAC_EV_COEX_SCAN_RF_TIMER}) {
    if (emInitializeTimerForEvent(fp->eventManager, id) != NDIS_STATUS_SUCCESS) {
      BREADCRUMB();
      return STATUS_UNSUCCESSFUL;
    }
  }
  for (const Subscription& row : kSubscriptions) {
    if (emRegisterHandlerForEvent(fp->eventManager, row.eventId, serviceId, row.handler) != NDIS_STATUS_SUCCESS) {
      BREADCRUMB();
      return STATUS_UNSUCCESSFUL;
    }
  }
  return NDIS_STATUS_SUCCESS;
}

}  // namespace

NDIS_STATUS hscnAddService(FlowProcessor* fp, ULONG serviceId, MacService** out) {
  if (!fp || !out) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  HmacScanService* s = hscnAlloc();
  if (!s) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  // The copy stops one short of the field size, so the zeroed memory always leaves a terminator.
  for (ULONG i = 0; i + 1 < sizeof(s->head.name) && kName[i]; i++) s->head.name[i] = kName[i];
  s->head.serviceId = serviceId;
  // The flow processor must be set before hscnInit, which reads a register through it; without it
  // the coexistence timeout would read as 0.
  s->head.fp = fp;
  s->head.freeFn = hscnFree;
  if (hscnInit(s, fp, serviceId) != NDIS_STATUS_SUCCESS) {
    OsFreeMemory(s);
    return STATUS_UNSUCCESSFUL;
  }
  *out = &s->head;
  return NDIS_STATUS_SUCCESS;
}
