// The scan service's dispatcher and its six states: stand-by, idle, build, wait medium,
// pend and abort, with the events every state handles alike.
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

// Events every state handles the same way; NDIS_STATUS_NOT_ACCEPTED for the others.
NDIS_STATUS commonEvent(HmacScanService* s, FlowContext* flow, MacEvent* event) {
  // The state functions call this from their default branch, so a case in a state function takes
  // precedence over the one here. It runs with s->lock held, which hscnDispatchEvent takes before
  // any state function.
  switch (event->id) {
    case HMAC_EV_SCAN_OID_REQUEST: {
      if (!event->data || event->length < sizeof(ULONG)) return WDRV_STATUS_BAD_ARGUMENT;
      // The payload is a mask of inhibit bits to lift. With inhibitMask 0x5, a payload of 0x4
      // leaves 0x1 and stand-by goes on; a payload of 0x5 leaves 0 and the service moves to Idle.
      // The old value is kept so that a request arriving when nothing was inhibited does not cause
      // that move.
      const ULONG before = s->inhibitMask;
      s->inhibitMask &= ~*static_cast<const ULONG*>(event->data);
      if (s->state == HscnState::StandBy && s->scanEnabled == 1 && before && !s->inhibitMask) {
        prvHscnReschedule(s, flow);
        prvHscnSetStateMachineFunc(s, flow, HscnState::Idle);
      }
      return NDIS_STATUS_SUCCESS;
    }
    case HMAC_EV_SCAN_STANDBY_TIMER:
      s->standbyTimerFired = 1;
      return NDIS_STATUS_SUCCESS;
    case HMAC_EV_OID_SCAN_WHEN_ASSOC:
      // While the medium is being waited for, this event is dropped and answered with success.
      if (s->state == HscnState::WaitMedium) return NDIS_STATUS_SUCCESS;
      return prvHscanHndleScanWhenAssocEvent(s, flow, event);
    case HMAC_EV_OID_DOT11_SCAN_REQUEST:
      return prvHscnDot11ScanRequestEvent(s, flow, event);
    case HMAC_EV_SCAN_REQUEST_STEP:
      return prvHscnIndicateScanConfirm(s);
    case HMAC_EV_VORN_SCAN_VIEW:
      return prvhScanVornScanView(s, event);
    case HMAC_EV_PHY_STATE_CHANGED:
    case HMAC_EV_OWNERSHIP_PHY_STATE_CHANGED:
      return phyStateEvent(s, flow, event);
    case HMAC_EV_HALT:
      if (s->state != HscnState::StandBy) {
        prvHscnSetStateMachineFunc(s, flow, HscnState::StandBy);
        s->associated = 0;
      }
      return NDIS_STATUS_SUCCESS;
    case HMAC_EV_SCAN_OP_MODE_CHANGED:
      if (event->data && event->length >= sizeof(ULONG)) {
        // Stand-by and Idle have no queue to reset. This test must come before the state change
        // below, because both read s->state.
        if (s->state != HscnState::StandBy && s->state != HscnState::Idle) prvHscnResetJobQueue(s, flow);
        // The last argument is worked out before the call, from the state being left: it is false
        // when leaving Abort and true otherwise.
        if (s->state != HscnState::StandBy)
          prvHscnSetStateMachineFunc(s, flow, HscnState::StandBy, s->state != HscnState::Abort);
        // The bits add up over several events. HMAC_EV_SCAN_OID_REQUEST takes them away again and
        // leaves stand-by once the last one is gone.
        s->inhibitMask |= *static_cast<const ULONG*>(event->data);
      }
      return NDIS_STATUS_SUCCESS;
    case HMAC_EV_SUSPEND:
      if (s->state == HscnState::Build || s->state == HscnState::WaitMedium || s->state == HscnState::Pend ||
          s->state == HscnState::Abort)
        prvHscnResetJobQueue(s, flow);
      // The job timer is stopped while the state still says Pend or Abort. Stand-by has no case
      // for it, so a late expiry there would end as an event not accepted.
      if (s->state == HscnState::Pend || s->state == HscnState::Abort) cfCancelDelayedEvent(flow, HMAC_EV_SCAN_JOB_TIMER);
      // While this flag is set, the connection events in stand-by do not start scanning.
      // HMAC_EV_NIC_SETUP_COMPLETE, HMAC_EV_RESUME and the reset-complete events clear it.
      s->suspended = 1;
      s->associated = s->nicUp = 0;
      s->coexState = 0;
      if (s->state != HscnState::StandBy) prvHscnSetStateMachineFunc(s, flow, HscnState::StandBy);
      return NDIS_STATUS_SUCCESS;
    case HMAC_EV_RESET_INIT:
      if (s->state != HscnState::StandBy) {
        // The state being left is saved first, since the two tests after the transition depend on
        // it.
        const HscnState before = s->state;
        prvHscnSetStateMachineFunc(s, flow, HscnState::StandBy);
        if (before != HscnState::Idle) prvHscnResetJobQueue(s, flow);
        // A reset that arrives during an abort keeps coexState; from the other states it goes back
        // to 0.
        if (before != HscnState::Abort) s->coexState = 0;
      }
      s->suspended = 1;
      return NDIS_STATUS_SUCCESS;
    default:
      return NDIS_STATUS_NOT_ACCEPTED;
  }
}

// Stand-by is left for Idle when the NIC, the connection or a resume allows it. The transitions
// written out here ask canScan first and call prvHscnReschedule before setting Idle; the
// connection events also check suspended, because they can arrive while the service is suspended.
NDIS_STATUS stateStandBy(HmacScanService* s, FlowContext* flow, MacEvent* event) {
  switch (event->id) {
    case HMAC_EV_INIT:
      return prvHscnConfig(s);
    case HMAC_EV_NIC_SETUP_COMPLETE:
      s->clearMediumPending = s->suspended = s->radioOff = 0;
      s->nicUp = 1;
      if (canScan(s)) {
        // The timer runs for 60000 ms, one minute. No state has its own case for the expiry, so
        // commonEvent sets standbyTimerFired whatever state the service is in by then.
        armTimer(s, flow, HMAC_EV_SCAN_STANDBY_TIMER, 60000);
        prvHscnReschedule(s, flow);
        prvHscnSetStateMachineFunc(s, flow, HscnState::Idle);
      }
      return NDIS_STATUS_SUCCESS;
    case HMAC_EV_RESUME:
      s->clearMediumPending = s->suspended = s->radioOff = 0;
      s->coexState = 0;
      s->nicUp = 1;
      // Setup completion is posted whether or not canScan lets the service go to Idle, so whoever
      // waits for it does not depend on scanning being possible.
      cfCreateAndPostEvent(flow, HMAC_EV_SETUP_COMPLETE, 0, nullptr, 0);
      if (canScan(s)) {
        prvHscnReschedule(s, flow);
        prvHscnSetStateMachineFunc(s, flow, HscnState::Idle);
      }
      return NDIS_STATUS_SUCCESS;
    case HMAC_EV_RESET_COMPLETE:
    case HMAC_EV_DOT11_STATISTICS_RESET: {
      s->clearMediumPending = s->suspended = 0;
      // The configuration status is kept and returned at the end, so a failure does not skip the
      // deferred confirm, the resume or the posted setup completion.
      const NDIS_STATUS status = prvHscnConfig(s);
      if (s->scanEnabled != 1) prvHscnConfirmDeferredScanRequest(s);
      // Unlike HMAC_EV_NIC_SETUP_COMPLETE and HMAC_EV_RESUME, a finished reset leaves radioOff as
      // it was, so a radio that was off keeps the service in stand-by.
      if (!s->radioOff && canScan(s)) resume(s, flow);
      cfCreateAndPostEvent(flow, HMAC_EV_SETUP_COMPLETE, 0, nullptr, 0);
      return status;
    }
    case HMAC_EV_HALT:
      return NDIS_STATUS_SUCCESS;
    case HMAC_EV_CLEAR_MEDIUM:
    case HMAC_EV_CLEAR_MEDIUM_HALT:
      hscnComplete(flow, event->id);
      return prvHscnNotifyResetRequest(flow);
    case HMAC_EV_PAN_CLEAR_MEDIUM:
      return hscnComplete(flow, event->id);
    case HMAC_EV_CONNECTION_TERMINATED:
      prvHscnIndicateMediaDisconnect(s);
      s->clearMediumPending = s->associated = 0;
      if (canScan(s) && !s->suspended && !s->radioOff) {
        prvHscnReschedule(s, flow);
        prvHscnSetStateMachineFunc(s, flow, HscnState::Idle);
      }
      return NDIS_STATUS_SUCCESS;
    case HMAC_EV_ASSOCIATION_SUCCESS:
      s->clearMediumPending = 0;
      s->associated = 1;
      if (canScan(s) && !s->suspended) {
        // The SSID statistics take in the new connection here, from the active BSS entry, even if
        // the service then stays in stand-by.
        prvHscnUpdateLastConnInfo(s);
        // Without scanWhenAssociated an association leaves the service in stand-by, so it stays
        // quiet until a later event such as a disconnect moves it to Idle.
        if (s->scanWhenAssociated == 1) {
          prvHscnReschedule(s, flow);
          prvHscnSetStateMachineFunc(s, flow, HscnState::Idle);
        }
      }
      return NDIS_STATUS_SUCCESS;
    case HMAC_EV_ASSOCIATION_FAILURE:
      s->clearMediumPending = s->associated = 0;
      if (canScan(s) && !s->suspended && !s->radioOff) {
        prvHscnReschedule(s, flow);
        prvHscnSetStateMachineFunc(s, flow, HscnState::Idle);
      }
      return NDIS_STATUS_SUCCESS;
    case HMAC_EV_RADIO_OFF_NO_SETUP:
      s->nicUp = 1;
      return NDIS_STATUS_SUCCESS;
    case HMAC_EV_PROBE_REQ_FILL_COMPLETE:
      return prvHscnProbeRequestFillCompleteEventNoProcess(s, flow, event);
    // No job runs in stand-by, so triggers and late completions are accepted and dropped. Without
    // these cases they would reach the default branch and leave a trace point.
    case HMAC_EV_SCAN_TRIGGER:
    case HMAC_EV_CANDIDATE_SCAN_REQUEST:
    case HMAC_EV_NIC_SCAN_COMPLETE:
      return NDIS_STATUS_SUCCESS;
    case HMAC_EV_NO_CANDIDATE:
      // The event is completed here when scanning is disabled or inhibited, since no scan will
      // follow that could answer it.
      if (s->scanEnabled != 1 || s->inhibitMask != 0) return hscnComplete(flow, event->id);
      return NDIS_STATUS_SUCCESS;
    case HMAC_EV_COEX_SCAN_RF_461:
    case HMAC_EV_COEX_SCAN_RF_462:
      s->coexState = 1;
      // With the radio on, the RF is given back at once. With it off, coexState stays 1 and the
      // HMAC_EV_COEX_SCAN_RF_TIMER case below does the release later.
      if (!s->radioOff) prvHscnCoexReleaseRF(s, flow);
      return NDIS_STATUS_SUCCESS;
    case HMAC_EV_COEX_SCAN_RF_TIMER:
      if (s->coexState != 0 && s->radioOff == 1) prvHscnCoexReleaseRF(s, flow);
      return NDIS_STATUS_SUCCESS;
    default: {
      const NDIS_STATUS status = commonEvent(s, flow, event);
      if (status == NDIS_STATUS_NOT_ACCEPTED) BREADCRUMB();
      return status;
    }
  }
}

NDIS_STATUS stateIdle(HmacScanService* s, FlowContext* flow, MacEvent* event) {
  switch (event->id) {
    case HMAC_EV_CLEAR_MEDIUM:
    case HMAC_EV_CLEAR_MEDIUM_HALT:
      hscnComplete(flow, event->id);
      prvHscnSetStateMachineFunc(s, flow, HscnState::StandBy);
      s->associated = 0;
      s->coexState = 0;
      return prvHscnNotifyResetRequest(flow);
    case HMAC_EV_PAN_CLEAR_MEDIUM:
      return hscnComplete(flow, event->id);
    case HMAC_EV_CONNECTION_TERMINATED:
      prvHscnIndicateMediaDisconnect(s);
      s->associated = 0;
      return NDIS_STATUS_SUCCESS;
    case HMAC_EV_SCAN_TRIGGER:
      return triggerRule(s, flow, event);
    case HMAC_EV_CANDIDATE_SCAN_REQUEST: {
      // If the build fails, the service stays in Idle and the caller gets the build's status.
      // policyScanPending is set after a successful build, because stateBuildOrWait puts off a
      // clear-medium request for as long as it sees that flag.
      const NDIS_STATUS status = prvHscnBuildScanReqRefresh(s, flow);
      if (status != NDIS_STATUS_SUCCESS) return status;
      s->policyScanPending = 1;
      prvHscnSetStateMachineFunc(s, flow, HscnState::Build);
      return NDIS_STATUS_SUCCESS;
    }
    case HMAC_EV_NO_CANDIDATE: {
      // The time is stamped before the build, so it is kept even when no request can be built.
      s->noCandidateTime = hscnNow();
      const NDIS_STATUS status = prvHscnBuildScanReqNormal(s, flow, nullptr, 0);
      if (status != NDIS_STATUS_SUCCESS) return status;
      prvHscnSetStateMachineFunc(s, flow, HscnState::Build);
      return NDIS_STATUS_SUCCESS;
    }
    case HMAC_EV_PROBE_REQ_FILL_COMPLETE:
      return prvHscnProbeRequestFillCompleteEventNoProcess(s, flow, event);
    case HMAC_EV_COEX_SCAN_RF_461:
      s->coexState = 1;
      return prvHscnCoexPostScanTrigger(flow);
    case HMAC_EV_COEX_SCAN_RF_462:
    case HMAC_EV_COEX_SCAN_RF_TIMER:
      // Idle has no job that could use the RF, so it is released before the next scan is
      // scheduled.
      prvHscnCoexReleaseRF(s, flow);
      return prvHscnReschedule(s, flow);
    default:
      return commonEvent(s, flow, event);
  }
}

// BUILD and WAIT MEDIUM share most rows; WAIT MEDIUM also holds or waits for the radio.
NDIS_STATUS stateBuildOrWait(HmacScanService* s, FlowContext* flow, MacEvent* event) {
  // This flag separates the two states in the shared rows. Events that belong to the medium
  // handshake or to a running scan are refused with NDIS_STATUS_NOT_ACCEPTED in Build.
  const bool waiting = s->state == HscnState::WaitMedium;
  switch (event->id) {
    case HMAC_EV_CLEAR_MEDIUM:
    case HMAC_EV_CLEAR_MEDIUM_HALT:
      // With a policy scan pending, the clear-medium request is just noted: the jobs stay queued,
      // the state does not change and hscnComplete is not called here. Otherwise the jobs are
      // dropped and the request is completed at once. The reset notification goes out either way.
      if (s->policyScanPending) {
        s->clearMediumPending = 1;
      } else {
        prvHscnResetJobQueue(s, flow);
        hscnComplete(flow, event->id);
        prvHscnSetStateMachineFunc(s, flow, HscnState::StandBy);
        s->associated = 0;
        s->coexState = 0;
        if (waiting) prvHscnCoexReleaseRF(s, flow);
      }
      return prvHscnNotifyResetRequest(flow);
    case HMAC_EV_PAN_CLEAR_MEDIUM:
      prvHscnResetJobQueue(s, flow);
      hscnComplete(flow, event->id);
      if (waiting) prvHscnCoexReleaseRF(s, flow);
      // A PAN request ends in Idle rather than stand-by and leaves associated alone, so scanning
      // can start again without a new connection event.
      prvHscnSetStateMachineFunc(s, flow, HscnState::Idle);
      return NDIS_STATUS_SUCCESS;
    case HMAC_EV_CONNECTION_TERMINATED:
      if (waiting) return NDIS_STATUS_SUCCESS;
      prvHscnIndicateMediaDisconnect(s);
      s->associated = 0;
      return NDIS_STATUS_SUCCESS;
    case HMAC_EV_SCAN_TRIGGER:
      if (waiting) return hscnComplete(flow, event->id);
      return NDIS_STATUS_SUCCESS;
    case HMAC_EV_CANDIDATE_SCAN_REQUEST:
      if (waiting) {
        // A wait that is cut short gives the RF back and forgets the coex state, because the new
        // request returns to Build and has to go through the medium handshake again.
        prvHscnCoexReleaseRF(s, flow);
        s->coexState = 0;
      }
      s->policyScanPending = 1;
      // The queue is emptied before the refresh request is built; in the opposite order the reset
      // would throw the new jobs away.
      prvHscnResetJobQueue(s, flow);
      prvHscnBuildScanReqRefresh(s, flow);
      if (waiting) prvHscnSetStateMachineFunc(s, flow, HscnState::Build);
      return NDIS_STATUS_SUCCESS;
    case HMAC_EV_NO_CANDIDATE:
      return waiting ? NDIS_STATUS_SUCCESS : NDIS_STATUS_SUCCESS;
    case HMAC_EV_PROBE_REQ_FILL_COMPLETE:
      if (waiting) return NDIS_STATUS_SUCCESS;
      return prvHscnProbeRequestFillCompleteEventProcess(s, flow, event);
    case HMAC_EV_COEX_SCAN_RF_461:
      s->coexState = 1;
      // While waiting, this offer is turned into HMAC_EV_COEX_SCAN_RF_ACTIVE, so the grant is
      // recorded by that one case together with its mediumGranted and mediumAnswered bits.
      if (waiting) return cfCreateAndPostEvent(flow, HMAC_EV_COEX_SCAN_RF_ACTIVE, 0, nullptr, 0);
      return NDIS_STATUS_SUCCESS;
    case HMAC_EV_COEX_SCAN_RF_462:
      prvHscnCoexReleaseRF(s, flow);
      prvHscnResetJobQueue(s, flow);
      prvHscnReschedule(s, flow);
      hscnComplete(flow, event->id);
      prvHscnSetStateMachineFunc(s, flow, HscnState::Idle);
      return NDIS_STATUS_SUCCESS;
    case HMAC_EV_COEX_SCAN_RF_TIMER:
      // In Build nothing waits for the RF yet, so the timer is started again for another
      // coexScanTimeout. In WaitMedium its expiry ends the wait: RF released, jobs dropped, next
      // scan scheduled, back to Idle.
      if (!waiting) return armTimer(s, flow, HMAC_EV_COEX_SCAN_RF_TIMER, s->coexScanTimeout);
      prvHscnCoexReleaseRF(s, flow);
      prvHscnResetJobQueue(s, flow);
      prvHscnReschedule(s, flow);
      hscnComplete(flow, event->id);
      prvHscnSetStateMachineFunc(s, flow, HscnState::Idle);
      return NDIS_STATUS_SUCCESS;
    case HMAC_EV_NIC_SCAN_START:
      if (!waiting) return NDIS_STATUS_NOT_ACCEPTED;
      if (!event->data) BREADCRUMB();
      return NDIS_STATUS_SUCCESS;
    case HMAC_EV_NIC_CHANNEL_RESULT:
      if (!waiting) return NDIS_STATUS_NOT_ACCEPTED;
      return prvHscnNicChannelResult(s, event);
    case HMAC_EV_COEX_SCAN_RF_ACTIVE:
      if (!waiting) return NDIS_STATUS_NOT_ACCEPTED;
      // Bit 1 stands for the coex answer and bit 2 for the PAN policy answer. mediumAnswered tells
      // who has replied and mediumGranted who agreed. Active followed by event 470 gives 3 in
      // both, and the job can be issued; busy followed by 470 gives answered 3 but granted 2, so
      // the scan is given up.
      s->mediumGranted |= 1;
      s->mediumAnswered |= 1;
      s->coexState = 1;
      return prvHscnCheckIfMediumIsClearForScan(s, flow, event->id);
    case HMAC_EV_COEX_SCAN_RF_BUSY:
      if (!waiting) return NDIS_STATUS_NOT_ACCEPTED;
      // A refusal sets the answered bit alone. The missing granted bit is what makes the check
      // fail once both sides have replied.
      s->mediumAnswered |= 1;
      s->coexState = 2;
      return prvHscnCheckIfMediumIsClearForScan(s, flow, event->id);
    case HMAC_EV_PAN_POLICY_TO_SCAN_470:
      if (!waiting) return NDIS_STATUS_NOT_ACCEPTED;
      s->mediumGranted |= 2;
      s->mediumAnswered |= 2;
      return prvHscnCheckIfMediumIsClearForScan(s, flow, event->id);
    case HMAC_EV_PAN_POLICY_TO_SCAN_471:
      if (!waiting) return NDIS_STATUS_NOT_ACCEPTED;
      s->mediumAnswered |= 2;
      return prvHscnCheckIfMediumIsClearForScan(s, flow, event->id);
    default: {
      const NDIS_STATUS status = commonEvent(s, flow, event);
      // WaitMedium reports unknown events as success, while Build passes NDIS_STATUS_NOT_ACCEPTED
      // on to the dispatcher's caller.
      return waiting && status == NDIS_STATUS_NOT_ACCEPTED ? NDIS_STATUS_SUCCESS : status;
    }
  }
}

// In Pend a job is running in the NIC; in Abort the service waits for that job to stop.
// Interruptions in Pend issue an abort and move to Abort, where HMAC_EV_NIC_SCAN_COMPLETE leads to
// abortComplete instead of pendComplete.
NDIS_STATUS statePendOrAbort(HmacScanService* s, FlowContext* flow, MacEvent* event) {
  const bool pend = s->state == HscnState::Pend;
  switch (event->id) {
    case HMAC_EV_CLEAR_MEDIUM:
    case HMAC_EV_CLEAR_MEDIUM_HALT:
    case HMAC_EV_PAN_CLEAR_MEDIUM:
      // The request is noted but not completed here, because the scan is still running. In Abort
      // that is all there is to do, as an abort has already been issued.
      s->clearMediumPending = 1;
      if (!pend) return NDIS_STATUS_SUCCESS;
      prvHscnResetJobQueue(s, flow);
      prvHscnIssueScanAbort(s, flow);
      prvHscnSetStateMachineFunc(s, flow, HscnState::Abort);
      return NDIS_STATUS_SUCCESS;
    case HMAC_EV_CONNECTION_TERMINATED:
      prvHscnIndicateMediaDisconnect(s);
      s->associated = 0;
      return NDIS_STATUS_SUCCESS;
    case HMAC_EV_SCAN_TRIGGER: {
      if (!pend) return NDIS_STATUS_NOT_ACCEPTED;
      const auto* record = event->data && event->length >= sizeof(ScanTriggerRecord)
                               ? static_cast<const ScanTriggerRecord*>(event->data)
                               : nullptr;
      // A running scan is interrupted just for a trigger that has flag bit 0 set and names an SSID
      // or at least one channel. A payload too short for the record gives a null pointer and is
      // ignored in the same way.
      if (!record || !(record->flags & 1) || (!record->ssidLength && !record->channelCount)) return NDIS_STATUS_SUCCESS;
      prvHscnResetJobQueue(s, flow);
      prvHscnIssueScanAbort(s, flow);
      ULONG count = record->channelCount;
      // The channel count comes from the payload, so it is limited to the entries that fit behind
      // the record: a count of 10 with room for 6 becomes 6. The subtraction cannot wrap, because
      // a non-null record means the length covers it.
      const ULONG room = (event->length - sizeof(ScanTriggerRecord)) / sizeof(ScanTriggerChannel);
      if (count > room) count = room;
      // The roaming jobs are built after the queue reset, which would otherwise remove them, and
      // they then wait in Abort for the old scan to end.
      if (prvHscnBuildScanReqRoaming(s, flow, record, reinterpret_cast<const ScanTriggerChannel*>(record + 1), count) ==
          NDIS_STATUS_SUCCESS) {
        s->policyScanPending = 1;
        prvHscnSetStateMachineFunc(s, flow, HscnState::Abort);
        return NDIS_STATUS_SUCCESS;
      }
      return hscnComplete(flow, event->id);
    }
    case HMAC_EV_CANDIDATE_SCAN_REQUEST:
      if (!pend) return NDIS_STATUS_NOT_ACCEPTED;
      prvHscnResetJobQueue(s, flow);
      prvHscnIssueScanAbort(s, flow);
      prvHscnBuildScanReqRefresh(s, flow);
      prvHscnSetStateMachineFunc(s, flow, HscnState::Abort);
      return NDIS_STATUS_SUCCESS;
    case HMAC_EV_NO_CANDIDATE:
      return NDIS_STATUS_SUCCESS;
    case HMAC_EV_SCAN_JOB_TIMER:
      // In Pend an expiry means the scan outran its time, so it is aborted. In Abort it means the
      // abort has not been answered either; that is recorded in the status ordinal and the state
      // stays Abort.
      if (pend) {
        prvHscnIssueScanAbort(s, flow);
        prvHscnSetStateMachineFunc(s, flow, HscnState::Abort);
        return NDIS_STATUS_SUCCESS;
      }
      BREADCRUMB();
      if (Mib* mib = hscnMib(s)) mibOrdTblInterlockedBitSet(mib->ordTable, MIB_HSYS_STATUS, kHsysStatusScanAbortHung);
      return NDIS_STATUS_SUCCESS;
    case HMAC_EV_MEASURE_NOTIFY_START: {
      if (!pend) return NDIS_STATUS_NOT_ACCEPTED;
      // Starting from 0 means a query that stores nothing cannot pass the comparison below, so the
      // running timer is left alone.
      ULONG extension = 0;
      hscnLowerOrdinal(s, MIB_MEASUREMENT_ACTIVE, &extension);
      // The timer is extended when the measurement extension grows; an equal or smaller value
      // changes nothing, so repeated notices do not keep pushing the deadline back.
      if (s->currentJob && s->currentJob->measurementExtension < extension) {
        cfCancelDelayedEvent(flow, HMAC_EV_SCAN_JOB_TIMER);
        s->currentJob->measurementExtension = extension;
        // The new deadline is the job's whole time plus the extension, counted from now. With
        // totalTime 500 and extension 100 it is 600 ms, or 2400 ms on a slow platform.
        ULONG timeout = s->currentJob->totalTime + extension;
        if (slowPlatform(s)) timeout *= 4;
        armTimer(s, flow, HMAC_EV_SCAN_JOB_TIMER, timeout);
      }
      return NDIS_STATUS_SUCCESS;
    }
    case HMAC_EV_NIC_SCAN_START:
      if (!event->data) BREADCRUMB();
      return NDIS_STATUS_SUCCESS;
    case HMAC_EV_NIC_CHANNEL_RESULT:
      if (!pend) return NDIS_STATUS_NOT_ACCEPTED;
      return prvHscnNicChannelResult(s, event);
    case HMAC_EV_NIC_SCAN_COMPLETE:
      return pend ? pendComplete(s, flow, event) : abortComplete(s, flow, event);
    case HMAC_EV_PROBE_REQ_FILL_COMPLETE:
      return prvHscnProbeRequestFillCompleteEventNoProcess(s, flow, event);
    case HMAC_EV_COEX_SCAN_RF_461:
      return pend ? NDIS_STATUS_NOT_ACCEPTED : NDIS_STATUS_SUCCESS;
    case HMAC_EV_COEX_SCAN_RF_462:
      if (!pend) return NDIS_STATUS_SUCCESS;
      // Losing the RF in mid-scan drops the remaining jobs, aborts the running one and queues a
      // refresh request, so the scan is made again after the abort.
      prvHscnResetJobQueue(s, flow);
      prvHscnIssueScanAbort(s, flow);
      prvHscnBuildScanReqRefresh(s, flow);
      prvHscnSetStateMachineFunc(s, flow, HscnState::Abort);
      return NDIS_STATUS_SUCCESS;
    case HMAC_EV_COEX_SCAN_RF_TIMER:
      if (!pend) return NDIS_STATUS_SUCCESS;
      // A running scan is not stopped by this timer; it is started again so that the check comes
      // back later.
      return armTimer(s, flow, HMAC_EV_COEX_SCAN_RF_TIMER, s->coexScanTimeout);
    default:
      return commonEvent(s, flow, event);
  }
}

}  // namespace

NDIS_STATUS hscnDispatchEvent(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  HmacScanService* s = hscnOf(service);
  // The state's calls down and out are made after the lock is released: their
  // completions may run flows that come back here.
  HscnDeferredCalls calls{flow, nullptr, nullptr};
  KIRQL irql;
  KeAcquireSpinLock(&s->lock, &irql);
  // The list of deferred calls lives on this function's stack, so s->deferred may be used only
  // while the lock is held.
  s->deferred = &calls;
  NDIS_STATUS status;
  switch (s->state) {
    case HscnState::StandBy:
      status = stateStandBy(s, flow, event);
      break;
    case HscnState::Idle:
      status = stateIdle(s, flow, event);
      break;
    case HscnState::Build:
    case HscnState::WaitMedium:
      status = stateBuildOrWait(s, flow, event);
      break;
    // Pend and Abort both come here.
    default:
      status = statePendOrAbort(s, flow, event);
      break;
  }
  // The pointer is cleared before the lock is released; otherwise the next flow to take the lock
  // could find this call's stack object.
  s->deferred = nullptr;
  KeReleaseSpinLock(&s->lock, irql);
  const NDIS_STATUS sent = hscnRunDeferredCalls(s, &calls);
  // The deferred calls run even when the state function failed, but its own error is the one
  // returned. Their status counts when the state function succeeded.
  return status == NDIS_STATUS_SUCCESS ? sent : status;
}
