// OID_DOT11_RESET_REQUEST: accepted in its OID flow, run on two I/O work items through the
// disconnect and clear-medium phases with a 1,000 ms time-out, and completed once, with
// the reset confirmation in the request's own buffer. The work items are allocated with
// the service and freed with it.
#include "win_driver/framework/mib.h"
#include "win_driver/framework/trace.h"
#include "win_driver/lower_mac/core/mmac.h"
#include "win_driver/upper_mac/core/hmac_adl.h"
#include "win_driver/upper_mac/core/hmac.h"
#include "win_driver/upper_mac/core/hsys_internal.h"

namespace {

constexpr ULONG OID_DOT11_DISCONNECT_REQUEST = 0x0E01018E;
constexpr ULONG kRequestBytes = 12;
constexpr ULONG kConfirmBytes = 8;
constexpr ULONG kResetTypePhyAndMac = 3;
constexpr ULONG kStatusResetConfirm = 4;
constexpr ULONG kTimeoutMs = 1000;
constexpr ULONG kConnectionStateReset = 7;
constexpr ULONG kSetDefaultMibOffset = 10;

struct ClearMedium {
  ULONG words[4];
};
constexpr ClearMedium kClearMedium = {{6, 2, 0, 0}};

struct Locked {
  explicit Locked(HsysService* s) : s_(s) { KeAcquireSpinLock(&s_->lock, &s_->irql); }
  ~Locked() { release(); }
  void release() {
    if (s_) KeReleaseSpinLock(&s_->lock, s_->irql);
    s_ = nullptr;
  }
  HsysService* s_;
};

// Cancels the pending time-out; the caller holds the service lock.
void prvHsysCancelDot11ResetTimeOut(HsysService* s) {
  EventManager* em = s->head.fp ? s->head.fp->eventManager : nullptr;
  if (!em) return;
  // Under the event manager's lock, taken after the service lock as the arming does.
  KIRQL irql;
  KeAcquireSpinLock(&em->lock, &irql);
  emCancelTimerForEvent(em, HMAC_EV_DOT11_RESET_TIMEOUT);
  KeReleaseSpinLock(&em->lock, irql);
}

// Ends the running reset once: only the request it accepted is completed, after the
// service lock is released. False when no reset was open (already completed).
bool prvHsysCompleteDot11ResetOid(HsysService* s, NDIS_STATUS status, ULONG generation = 0) {
  PVOID own = nullptr;
  {
    Locked lock(s);
    if (!s->dot11ResetInProgress || (generation && generation != s->dot11ResetGeneration)) return false;
    own = s->dot11ResetOid;
    s->dot11ResetOid = nullptr;
    s->dot11ResetPhase = 0;
    s->dot11ResetInProgress = 0;
    prvHsysCancelDot11ResetTimeOut(s);
  }
  MiniportAdapterContext* adapter = s->head.fp ? s->head.fp->adapter : nullptr;
  NDIS_OID_REQUEST* request = own ? adlTakePendingOidRequest(adapter, static_cast<NDIS_OID_REQUEST*>(own)) : nullptr;
  if (!request) {
    BREADCRUMB();
    return true;
  }
  auto& m = request->DATA.METHOD_INFORMATION;
  if (m.InformationBuffer && m.OutputBufferLength >= kConfirmBytes) {
    const ULONG confirm[2] = {kStatusResetConfirm, static_cast<ULONG>(status)};
    RtlCopyMemory(m.InformationBuffer, confirm, sizeof(confirm));
  }
  // The outcome travels in the confirmation; the request itself succeeds.
  NdisMOidRequestComplete(adapter->adapterHandle, request, NDIS_STATUS_SUCCESS);
  return true;
}

// Arms the time-out with the reset's generation as its data, so that an expiry already on
// its way when a reset ended cannot end a later one. The handler stays subscribed (its
// subscription is not switched while timer flows may be dispatching it).
NDIS_STATUS prvHsysPostDot11ResetTimeOut(HsysService* s, FlowContext* flow) {
  Locked lock(s);
  if (s->dot11ResetPhase == 0 || !s->dot11ResetInProgress) return NDIS_STATUS_SUCCESS;
  FlowProcessor* fp = s->head.fp;
  auto* generation = static_cast<ULONG*>(cfAllocate(flow, sizeof(ULONG)));
  MacEvent* event = generation ? cfCreateEvent(flow, HMAC_EV_DOT11_RESET_TIMEOUT, 0, generation, sizeof(ULONG)) : nullptr;
  if (!event || !ReadLongAcquire(&fp->timersAllowed)) {
    BREADCRUMB();
    return NDIS_STATUS_FAILURE;
  }
  *generation = s->dot11ResetGeneration;
  return cfPostDelayedEvent(flow, event, kTimeoutMs, 0);
}

// A nested flow of the phase's first event, flag 1.
NDIS_STATUS startPhaseFlow(HsysService* s, bool radioOn) {
  if (radioOn) return fpStartFlowWithEvent(s->head.fp, HMAC_EV_CLEAR_MEDIUM, 1, &kClearMedium, sizeof(kClearMedium));
  const HsysDot11ResetCompleted done = {kDot11ResetPhaseClearMedium, 0};
  return fpStartFlowWithEvent(s->head.fp, HMAC_EV_DOT11_RESET_COMPLETED, 1, &done, sizeof(done));
}

// A queued item holds a flow admission until it has run: halt waits for the active flows
// before it frees this service, and NDIS may halt as soon as the request is completed.
bool queueWorkItem(HsysService* s, NDIS_HANDLE item, NDIS_IO_WORKITEM_FUNCTION routine) {
  if (fpEnterFlow(s->head.fp) != NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    return false;
  }
  NdisQueueIoWorkItem(item, routine, s);
  return true;
}

void prvHsysDot11ResetWorkItem(PVOID context, NDIS_HANDLE) {
  auto* s = static_cast<HsysService*>(context);
  FlowProcessor* fp = s->head.fp;
  const NDIS_STATUS status = fpStartFlowWithEvent(fp, HMAC_EV_DOT11_RESET_REQUEST_START, 1, nullptr, 0);
  if (status != NDIS_STATUS_SUCCESS) {
    // A flow that never started set up no phase and no time-out: the request ends here.
    // One that ran and failed has ended it already.
    BREADCRUMB();
    prvHsysCompleteDot11ResetOid(s, status);
  }
  fpLeaveFlow(fp);  // the last touch of the service
}

void prvHsysDot11ResetCleanUpWorkItem(PVOID context, NDIS_HANDLE) {
  auto* s = static_cast<HsysService*>(context);
  FlowProcessor* fp = s->head.fp;
  if (fpStartFlowWithEvent(fp, HMAC_EV_CLEANUP, 0, nullptr, 0) != NDIS_STATUS_SUCCESS) BREADCRUMB();
  ULONG generation;
  {
    Locked lock(s);
    generation = s->cleanUpGeneration;
    s->cleanUpQueued = 0;
  }
  // A reset that timed out meanwhile is over; a later one is not this item's to complete.
  prvHsysCompleteDot11ResetOid(s, NDIS_STATUS_SUCCESS, generation);
  if (fpStartFlowWithEvent(fp, HMAC_EV_DOT11_STATISTICS_RESET, 0, nullptr, 0) != NDIS_STATUS_SUCCESS) BREADCRUMB();
  fpLeaveFlow(fp);  // the last touch of the service
}

}  // namespace

NDIS_STATUS prvHsysAllocateWorkItems(HsysService* s) {
  const NDIS_HANDLE handle = fpGetMiniportAdapterHandle(s->head.fp);
  s->resetWorkItem = NdisAllocateIoWorkItem(handle);
  s->cleanUpWorkItem = s->resetWorkItem ? NdisAllocateIoWorkItem(handle) : nullptr;
  return s->cleanUpWorkItem ? NDIS_STATUS_SUCCESS : NDIS_STATUS_FAILURE;
}

NDIS_STATUS hsysFree(MacService* service) {
  if (!service) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  HsysService* s = hsysOf(service);
  if (s->resetWorkItem) NdisFreeIoWorkItem(s->resetWorkItem);
  if (s->cleanUpWorkItem) NdisFreeIoWorkItem(s->cleanUpWorkItem);
  OsFreeMemory(s);
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS hsysHandleEvOidDot11ResetRequest(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  auto* r = event->data && event->length >= sizeof(OidEventRequest) ? static_cast<OidEventRequest*>(event->data)
                                                                     : nullptr;
  if (event->id != HMAC_EV_OID_DOT11_RESET_REQUEST || !r || !r->buffer) {
    BREADCRUMB();
    return NDIS_STATUS_FAILURE;
  }
  HsysService* s = hsysOf(service);
  if (r->kind == kOidKindPublicMethod || r->kind == kOidKindPrivateMethod) {
    if (!r->bytesWritten || !r->methodBytesRead || !r->bytesNeeded) {
      BREADCRUMB();
      if (r->bytesNeeded) *r->bytesNeeded = kConfirmBytes;
      return NDIS_STATUS_BUFFER_OVERFLOW;
    }
    *r->bytesWritten = *r->methodBytesRead = *r->bytesNeeded = 0;
    if (r->outputLength < kConfirmBytes) {
      *r->bytesNeeded = kConfirmBytes;
      BREADCRUMB();
      return NDIS_STATUS_BUFFER_OVERFLOW;
    }
    if (r->bufferLength < kRequestBytes) {
      *r->bytesNeeded = kRequestBytes;
      BREADCRUMB();
      return NDIS_STATUS_INVALID_LENGTH;
    }
  } else if (r->kind == kOidKindPublicQuery || r->kind == kOidKindPrivateQuery) {
    if (!r->bytesWritten || !r->bytesNeeded || r->bufferLength < kConfirmBytes) {
      BREADCRUMB();
      if (r->bytesNeeded) *r->bytesNeeded = kConfirmBytes;
      return NDIS_STATUS_BUFFER_OVERFLOW;
    }
    BREADCRUMB();
    return NDIS_STATUS_FAILURE;  // a method request only
  } else if (r->kind == kOidKindPublicSet || r->kind == kOidKindPrivateSet) {
    if (r->bufferLength < kRequestBytes) {
      BREADCRUMB();
      if (r->bytesNeeded) *r->bytesNeeded = kRequestBytes;
      return NDIS_STATUS_INVALID_LENGTH;
    }
    BREADCRUMB();
    return NDIS_STATUS_FAILURE;
  } else {
    BREADCRUMB();
    return NDIS_STATUS_INVALID_DATA;
  }
  ULONG type = 0;
  RtlCopyMemory(&type, r->buffer, sizeof(type));
  if (type != kResetTypePhyAndMac) {
    BREADCRUMB();
    return NDIS_STATUS_INVALID_DATA;
  }
  {
    Locked lock(s);
    if (s->dot11ResetInProgress) {
      lock.release();
      BREADCRUMB();
      return NDIS_STATUS_FAILURE;
    }
    RtlCopyMemory(s->dot11ResetRequest, r->buffer, kRequestBytes);
    s->dot11ResetInProgress = 1;
    s->dot11ResetPhase = 0;
    if (++s->dot11ResetGeneration == 0) s->dot11ResetGeneration = 1;
    // The request this reset answers: the one NDIS is handing in now.
    s->dot11ResetOid = adlPeekPendingOidRequest(s->head.fp->adapter);
  }
  if (!queueWorkItem(s, s->resetWorkItem, prvHsysDot11ResetWorkItem)) {
    Locked lock(s);
    s->dot11ResetInProgress = 0;
    s->dot11ResetOid = nullptr;
    return NDIS_STATUS_FAILURE;
  }
  *r->methodBytesRead = kRequestBytes;
  *r->bytesWritten = kConfirmBytes;
  return NDIS_STATUS_PENDING;
}

NDIS_STATUS hsysHandleEvOidDot11ResetRequestStart(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return NDIS_STATUS_FAILURE;
  HsysService* s = hsysOf(service);
  Mib* mib = s->head.fp->mib;
  const ULONG policy = mib ? mibOrdTblGet(mib->ordTable, MIB_POLICY_STATE) : 0;
  bool radioOn;
  NDIS_STATUS status;
  if (policy == 0) {
    {
      Locked lock(s);
      s->dot11ResetPhase |= kDot11ResetPhaseClearMedium;
      radioOn = s->radioOn != 0;
    }
    prvHsysPostDot11ResetTimeOut(s, flow);
    status = startPhaseFlow(s, radioOn);
  } else if (policy == 1) {
    {
      Locked lock(s);
      s->dot11ResetPhase |= kDot11ResetPhaseDisconnect;
    }
    prvHsysPostDot11ResetTimeOut(s, flow);
    mibOrdTblSet(mib->ordTable, MIB_CONNECTION_STATE, kConnectionStateReset);
    OidEventRequest disconnect{};
    disconnect.oid = OID_DOT11_DISCONNECT_REQUEST;
    disconnect.kind = kOidKindPublicSet;
    status = fpStartFlowWithEvent(s->head.fp, HMAC_EV_OID_DOT11_DISCONNECT_REQUEST, 1, &disconnect, sizeof(disconnect));
  } else {
    BREADCRUMB();
    prvHsysCompleteDot11ResetOid(s, NDIS_STATUS_INVALID_DATA);
    return NDIS_STATUS_INVALID_DATA;
  }
  if (status == NDIS_STATUS_SUCCESS) return NDIS_STATUS_SUCCESS;
  BREADCRUMB();
  prvHsysCompleteDot11ResetOid(s, status);
  return status;
}

NDIS_STATUS hsysHandleEvDot11ResetCompleted(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return NDIS_STATUS_FAILURE;
  if (!event->data || event->length < sizeof(HsysDot11ResetCompleted)) return NDIS_STATUS_FAILURE;
  HsysService* s = hsysOf(service);
  const auto report = *static_cast<const HsysDot11ResetCompleted*>(event->data);
  Locked lock(s);
  if (!(s->dot11ResetPhase & report.phase)) return NDIS_STATUS_SUCCESS;  // not open: changes nothing
  s->dot11ResetPhase &= ~report.phase;
  if (report.phase == kDot11ResetPhaseDisconnect && report.value == 1) {
    s->dot11ResetPhase |= kDot11ResetPhaseClearMedium;
    const bool radioOn = s->radioOn != 0;
    lock.release();
    NDIS_STATUS status;
    if (radioOn) {
      auto* data = static_cast<ClearMedium*>(cfAllocate(flow, sizeof(ClearMedium)));
      if (!data) {
        BREADCRUMB();
        return NDIS_STATUS_FAILURE;  // the time-out ends the reset
      }
      *data = kClearMedium;
      status = cfCreateAndPostEvent(flow, HMAC_EV_CLEAR_MEDIUM, 0, data, sizeof(*data));
    } else {
      auto* data = static_cast<HsysDot11ResetCompleted*>(cfAllocate(flow, sizeof(HsysDot11ResetCompleted)));
      if (!data) {
        BREADCRUMB();
        return NDIS_STATUS_FAILURE;
      }
      *data = {kDot11ResetPhaseClearMedium, 0};
      status = cfCreateAndPostEvent(flow, HMAC_EV_DOT11_RESET_COMPLETED, 0, data, sizeof(*data));
    }
    if (status != NDIS_STATUS_SUCCESS) {
      BREADCRUMB();
      prvHsysCompleteDot11ResetOid(s, status);
    }
    return status;
  }
  if (s->dot11ResetPhase != 0) return NDIS_STATUS_SUCCESS;
  prvHsysCancelDot11ResetTimeOut(s);
  s->cleanUpGeneration = s->dot11ResetGeneration;
  // An item still queued completes the newest reset when it starts.
  const bool queue = !s->cleanUpQueued;
  s->cleanUpQueued = 1;
  const bool defaults = s->dot11ResetRequest[kSetDefaultMibOffset] == 1;
  lock.release();
  NDIS_STATUS status = fpStartFlowWithEvent(s->head.fp, HMAC_EV_REINIT_SECURITY_TABLES, 0, nullptr, 0);
  if (status != NDIS_STATUS_SUCCESS) BREADCRUMB();
  if (defaults) {
    status = fpStartFlowWithEvent(s->head.fp, HMAC_EV_RELOAD_DEFAULTS, 0, nullptr, 0);
    if (status != NDIS_STATUS_SUCCESS) BREADCRUMB();
  }
  if (queue && !queueWorkItem(s, s->cleanUpWorkItem, prvHsysDot11ResetCleanUpWorkItem)) {
    {
      Locked relock(s);
      s->cleanUpQueued = 0;
    }
    prvHsysCompleteDot11ResetOid(s, FLOW_PROCESSOR_NOT_RUNNING);
  }
  return status;
}

NDIS_STATUS hsysHandleEvDot11ResetTimeOut(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return NDIS_STATUS_FAILURE;
  if (!event->data || event->length < sizeof(ULONG)) return NDIS_STATUS_FAILURE;
  HsysService* s = hsysOf(service);
  const ULONG generation = *static_cast<const ULONG*>(event->data);
  bool open;
  {
    Locked lock(s);
    prvHsysCancelDot11ResetTimeOut(s);
    // With every phase closed the clean-up work item is on its way and completes it.
    open = s->dot11ResetInProgress && s->dot11ResetPhase != 0 && generation == s->dot11ResetGeneration;
  }
  BREADCRUMB();
  if (open) prvHsysCompleteDot11ResetOid(s, NDIS_STATUS_FAILURE, generation);
  return NDIS_STATUS_SUCCESS;
}
