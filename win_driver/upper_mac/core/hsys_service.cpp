// The upper system service: creation, check for hang, the books of a reset, resume,
// power-down, the radio-on flag, link down in the sniffer modes and the ownership
// hand-over to the management engine.
#include "platform/ndis/driver.h"
#include "platform/ndis/miniport.h"
#include "win_driver/framework/mib.h"
#include "win_driver/framework/trace.h"
#include "win_driver/hardware/hw_common.h"
#include "win_driver/lower_mac/core/mmac.h"
#include "win_driver/lower_mac/core/mmac_oids.h"
#include "win_driver/upper_mac/core/hmac_adl.h"
#include "win_driver/upper_mac/core/hmac.h"
#include "win_driver/upper_mac/core/hmac_pt.h"
#include "win_driver/upper_mac/core/hsys_internal.h"

namespace {

constexpr char kName[] = "HMAC SYS SERVICE";
constexpr ULONG kRegRadioEnable = 5;
constexpr USHORT kLowerOrdNicErrorStatus = 956;
constexpr USHORT kLowerOrdOperationMode = 1365;
// These two DbgFlags bits narrow what hsysHandleEvCheckStatus counts as a hang; with neither set,
// the whole status word except the diagnostic reset bit counts.
constexpr ULONG kDbgHangResetAskedOnly = 0x10000;
constexpr ULONG kDbgIgnoreWhileNicError = 0x20000;
constexpr ULONG kSnifferSliceLength = 7952;
constexpr ULONG kSnifferSliceFlags = 0x111;
constexpr ULONG kOwnershipRetryMs = 1000;
constexpr ULONG kOperationModeNormal = 3;

// One row of the table below: hsysInit registers the handler for the event under this service's
// id.
struct Subscription {
  ULONG eventId;
  EventHandler handler;
};

// A reset passes through three of these handlers in turn: ResetInit claims it and notes who
// ordered it, ResetComplete either ends it on failure or arms a count of services, and
// SetupComplete counts down and ends it. ResetInit takes resetInProgress and finishReset gives it
// back.
NDIS_STATUS hsysHandleEvInit(MacService*, FlowContext*, MacEvent*);
NDIS_STATUS hsysHandleEvCheckStatus(MacService*, FlowContext*, MacEvent*);
NDIS_STATUS hsysHandleEvResetInit(MacService*, FlowContext*, MacEvent*);
NDIS_STATUS hsysHandleEvResetComplete(MacService*, FlowContext*, MacEvent*);
NDIS_STATUS hsysHandleEvSetupComplete(MacService*, FlowContext*, MacEvent*);
NDIS_STATUS hsysHandleEvHalt(MacService*, FlowContext*, MacEvent*);
NDIS_STATUS hsysHandleEvMmacResumeDone(MacService*, FlowContext*, MacEvent*);
NDIS_STATUS hsysHandleEvChangeOwnership(MacService*, FlowContext*, MacEvent*);
NDIS_STATUS hsysHandleEvPhyStateChanged(MacService*, FlowContext*, MacEvent*);
NDIS_STATUS hsysHandleEvLinkDown(MacService*, FlowContext*, MacEvent*);

// Several ids may share one handler, which then tells them apart by event->id; the three radio
// rows near the end do so with hsysHandleEvPhyStateChanged. An event without a row here is not
// registered by hsysInit.
const Subscription kSubscriptions[] = {
    {HMAC_EV_INIT, hsysHandleEvInit},
    {HMAC_EV_CHECK_STATUS, hsysHandleEvCheckStatus},
    {HMAC_EV_RESET_INIT, hsysHandleEvResetInit},
    {HMAC_EV_RESET_COMPLETE, hsysHandleEvResetComplete},
    {HMAC_EV_SETUP_COMPLETE, hsysHandleEvSetupComplete},
    {HMAC_EV_HALT, hsysHandleEvHalt},
    {HMAC_EV_MMAC_RESUME_DONE, hsysHandleEvMmacResumeDone},
    {HMAC_EV_CHANGE_OWNERSHIP, hsysHandleEvChangeOwnership},
    {HMAC_EV_OID_GEN_SUPPORTED_LIST, hsysHandleEvOid},
    {HMAC_EV_OID_GEN_RCV_OK, hsysHandleEvOid},
    {HMAC_EV_OID_GEN_XMIT_OK, hsysHandleEvOid},
    {HMAC_EV_OID_GEN_XMIT_ERROR, hsysHandleEvOid},
    {HMAC_EV_OID_PNP_SET_POWER, hsysHandleEvOid},
    {HMAC_EV_OID_PNP_QUERY_POWER, hsysHandleEvOid},
    {HMAC_EV_OID_802_11_TEST, hsysHandleEvOid},
    {HMAC_EV_OID_802_11_RSSI, hsysHandleEvOid},
    {HMAC_EV_OID_GET_QGM_VERSION, hsysHandleEvOid},
    {HMAC_EV_OID_FEATURES_SUPPORTED, hsysHandleEvOid},
    {HMAC_EV_OID_ADAPTER_STATISTICS, hsysHandleEvOid},
    {HMAC_EV_OID_IS_VOKRA_CARD, hsysHandleEvOid},
    {HMAC_EV_OID_CURR_RSSI, hsysHandleEvOid},
    {HMAC_EV_OID_CURR_RSSI_ACTIVE_AP, hsysHandleEvOid},
    {HMAC_EV_OID_ISV_ASSOCIATION_STATUS, hsysHandleEvOid},
    {HMAC_EV_OID_ISV_PMODE_PACKET_SLICE, hsysHandleEvOid},
    {HMAC_EV_OID_ISV_PMODE_DISABLE, hsysHandleEvOid},
    {HMAC_EV_OID_ISV_PMODE_ENABLE, hsysHandleEvOid},
    {HMAC_EV_OID_ISV_CURRENT_BAND_CHANNEL, hsysHandleEvOid},
    {HMAC_EV_OID_ISV_CURRENT_BAND_CHANNEL_EX, hsysHandleEvOid},
    {HMAC_EV_OID_APP_DRV_INTERFACE_VERSION, hsysHandleEvOid},
    {HMAC_EV_OID_DOT11_RESET_REQUEST, hsysHandleEvOidDot11ResetRequest},
    {HMAC_EV_DOT11_RESET_COMPLETED, hsysHandleEvDot11ResetCompleted},
    {HMAC_EV_DOT11_RESET_REQUEST_START, hsysHandleEvOidDot11ResetRequestStart},
    {HMAC_EV_DOT11_RESET_TIMEOUT, hsysHandleEvDot11ResetTimeOut},
    {HMAC_EV_OID_DOT11_CURRENT_OPERATION_MODE, hsysHandleEvCurrentOperationalModeEvent},
    {HMAC_EV_PHY_STATE_CHANGED, hsysHandleEvPhyStateChanged},
    {HMAC_EV_OWNERSHIP_PHY_STATE_CHANGED, hsysHandleEvPhyStateChanged},
    {HMAC_EV_RADIO_OFF_NO_SETUP, hsysHandleEvPhyStateChanged},
    {HMAC_EV_LINK_DOWN, hsysHandleEvLinkDown},
};

// Null while the service has no flow processor, so callers that use the adapter test the result.
MiniportAdapterContext* adapterOf(HsysService* s) { return s->head.fp ? s->head.fp->adapter : nullptr; }
FlowProcessor* lowerOf(HsysService* s) {
  MiniportAdapterContext* a = adapterOf(s);
  return a ? a->lowerFp : nullptr;
}
Mib* mibOf(HsysService* s) { return s->head.fp ? s->head.fp->mib : nullptr; }

// Needs serviceId and fp already set in the head, as hsysAddService does. The lock is initialized
// before the first handler is registered, because hsysHandleEvPhyStateChanged and
// prvHsysClearStatus take it. The first failed registration ends the loop, and the caller then
// frees the service.
NDIS_STATUS hsysInit(HsysService* s) {
  FlowProcessor* fp = s->head.fp;
  InterlockedExchange(&s->ownershipPending, 0);
  KeInitializeSpinLock(&s->lock);
  for (const Subscription& row : kSubscriptions) {
    if (emRegisterHandlerForEvent(fp->eventManager, row.eventId, s->head.serviceId, row.handler) !=
        NDIS_STATUS_SUCCESS) {
      BREADCRUMB();
      return NDIS_STATUS_FAILURE;
    }
  }
  // HMAC_EV_CHANGE_OWNERSHIP needs a timer because hsysHandleEvChangeOwnership posts that event to
  // itself with a delay when the lower MAC refuses.
  if (emInitializeTimerForEvent(fp->eventManager, HMAC_EV_DOT11_RESET_TIMEOUT) != NDIS_STATUS_SUCCESS ||
      emInitializeTimerForEvent(fp->eventManager, HMAC_EV_CHANGE_OWNERSHIP) != NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    return NDIS_STATUS_FAILURE;
  }
  return NDIS_STATUS_SUCCESS;
}

// NDIS hears the end of its own reset exactly once; a diagnostic reset answers its
// pended OID instead, and never NDIS. Only a reset whose services all set up again is a
// success for the diagnostic OID.
void finishReset(HsysService* s, NDIS_STATUS status, BOOLEAN addressingReset, NDIS_STATUS diagnosticStatus) {
  // Only the one that ends the open reset completes it.
  if (InterlockedExchange(&s->resetInProgress, 0) == 0) return;
  const ULONG orderedBy = s->resetOrderedBy;
  s->resetOrderedBy = 0;
  MiniportAdapterContext* adapter = adapterOf(s);
  // The reset is already marked as ended here, so even without an adapter to answer through,
  // hsysHandleEvResetInit accepts the next one.
  if (!adapter) {
    BREADCRUMB();
    return;
  }
  // An orderer that is neither of the two gets no completion call; the reset just ends.
  if (orderedBy == kHsysResetByNdis)
    NdisMResetComplete(adapter->adapterHandle, status, addressingReset);
  else if (orderedBy == kHsysResetByDiagnostic)
    prvHsysCompletePendedOid(s, diagnosticStatus);
}

// Forgets any open reset without completing it, then loads the start values through
// prvHsysClearStatus, whose failure for a missing MIB becomes the result of the event.
NDIS_STATUS hsysHandleEvInit(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  HsysService* s = hsysOf(service);
  InterlockedExchange(&s->resetInProgress, 0);
  s->resetOrderedBy = 0;
  return prvHsysClearStatus(s);
}

// The answer goes through the pointer in the record, not through the return value. It is set to 0
// before the MIB is looked up, so a failure below reads as not hung.
NDIS_STATUS hsysHandleEvCheckStatus(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  if (!event->data || event->length < sizeof(HmacCheckStatusRecord)) return NDIS_STATUS_INVALID_DATA;
  UCHAR* hung = static_cast<HmacCheckStatusRecord*>(event->data)->hung;
  if (!hung) return NDIS_STATUS_INVALID_DATA;
  *hung = 0;
  HsysService* s = hsysOf(service);
  Mib* mib = mibOf(s);
  if (!mib) {
    BREADCRUMB();
    return NDIS_STATUS_FAILURE;
  }
  // The word is only read here. Its bits stay set until prvHsysClearStatus zeroes them, so further
  // checks before that report the hang again and count it again.
  ULONG word = mibOrdTblGet(mib->ordTable, MIB_HSYS_STATUS);
  if (DbgFlags & kDbgHangResetAskedOnly) word &= kHsysStatusResetAsked;
  if (DbgFlags & kDbgIgnoreWhileNicError) {
    ULONG nicError = 0;
    USHORT length = sizeof(nicError);
    // The lower MAC's own hang check deals with a NIC error.
    if (mmacAlMpQueryOrdinal(lowerOf(s), kLowerOrdNicErrorStatus, 0, &nicError, &length) == NDIS_STATUS_SUCCESS &&
        nicError != 0)
      word = 0;
  }
  // A word holding nothing but kHsysStatusDiagnosticReset is no hang; one more bit beside it is
  // enough to report one. The log entry carries three values, the last being the word after the
  // debug masks.
  if (word & ~kHsysStatusDiagnosticReset) {
    *hung = 1;
    s->hangCount++;
    NdisWriteErrorLogEntry(fpGetMiniportAdapterHandle(s->head.fp), kHsysHangLogCode, 3, kHsysHangLogTag,
                           kHsysHangLogLine, word);
  }
  return NDIS_STATUS_SUCCESS;
}

// Opens a reset. An event without data counts as ordered by NDIS; hmacAlMpDiagnosticReset sends
// its own orderer as the first ULONG.
NDIS_STATUS hsysHandleEvResetInit(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  HsysService* s = hsysOf(service);
  // First in service order: a refusal stops the flow before any other service sees it.
  ULONG orderedBy = kHsysResetByNdis;
  if (event->data && event->length >= sizeof(ULONG)) orderedBy = *static_cast<const ULONG*>(event->data);
  // Test and set are one atomic step, so of two resets that start together only one gets through.
  // The loser returns before resetOrderedBy is written and cannot change who gets the answer of
  // the running reset.
  if (InterlockedCompareExchange(&s->resetInProgress, 1, 0) != 0) return NDIS_STATUS_RESET_IN_PROGRESS;
  s->resetOrderedBy = orderedBy;
  Mib* mib = mibOf(s);
  // Only a reset ordered by NDIS marks the status word here; prvHsysClearStatus removes the mark
  // when the reset ends.
  if (mib && orderedBy == kHsysResetByNdis) mibOrdTblInterlockedBitSet(mib->ordTable, MIB_HSYS_STATUS, kHsysStatusNdisReset);
  return NDIS_STATUS_SUCCESS;
}

// The event carries the lower MAC's result as a ULONG. Both failure branches end the reset at
// once, while success leaves it open until the services have set up again, which
// hsysHandleEvSetupComplete counts.
NDIS_STATUS hsysHandleEvResetComplete(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  if (!event->data || event->length < sizeof(ULONG)) return NDIS_STATUS_INVALID_DATA;
  HsysService* s = hsysOf(service);
  const NDIS_STATUS result = *static_cast<const ULONG*>(event->data);
  if (result == NDIS_STATUS_ADAPTER_REMOVED) {
    // The lower MAC gave up: the NIC stays stopped until another reset starts it. NDIS
    // hears a hardware failure, not a success, so that the system can act on it.
    prvHsysClearStatus(s);
    NdisWriteErrorLogEntry(fpGetMiniportAdapterHandle(s->head.fp), kHsysResetFailedLogCode, 2, kHsysHangLogTag,
                           result);
    finishReset(s, NDIS_STATUS_HARD_ERRORS, FALSE, NDIS_STATUS_FAILURE);
    return NDIS_STATUS_ADAPTER_REMOVED;
  }
  // NDIS gets the lower MAC's own status here, whereas a diagnostic OID gets a plain failure.
  if (result != NDIS_STATUS_SUCCESS) {
    // Ended here with the failure, so that the next reset is not refused as busy.
    BREADCRUMB();
    prvHsysClearStatus(s);
    finishReset(s, result, FALSE, NDIS_STATUS_FAILURE);
    return NDIS_STATUS_HARD_ERRORS;
  }
  // Arms the countdown for hsysHandleEvSetupComplete. With 12 registered services it starts at 12,
  // and the eleventh setup-complete event brings it to 1 and ends the reset.
  InterlockedExchange(&s->setupCompleteCount, static_cast<LONG>(fpGetNumOfRegisteredServices(s->head.fp)));
  return NDIS_STATUS_SUCCESS;
}

// Only the event that brings the count to exactly 1 acts. Later ones take it to 0 and below and
// are ignored, so one arming ends at most one reset.
NDIS_STATUS hsysHandleEvSetupComplete(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  HsysService* s = hsysOf(service);
  if (InterlockedDecrement(&s->setupCompleteCount) != 1) return NDIS_STATUS_SUCCESS;
  // Cleared before the completion, so that a hang check following it does not find the bits that
  // led to this reset.
  prvHsysClearStatus(s);
  // TRUE asks NDIS to set the packet filter and address lists again, which the failure paths do
  // not ask for. Without an open reset the call does nothing.
  finishReset(s, NDIS_STATUS_SUCCESS, TRUE, NDIS_STATUS_SUCCESS);
  return NDIS_STATUS_SUCCESS;
}

// Checks the arguments only; this handler releases nothing.
NDIS_STATUS hsysHandleEvHalt(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  return NDIS_STATUS_SUCCESS;
}

// HMAC_EV_RESUME_INIT is posted ahead of HMAC_EV_RESUME, and if posting the first fails the second
// is not posted at all.
NDIS_STATUS hsysHandleEvMmacResumeDone(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  // Both carry the resume-done status's record (the flow's arena holds it).
  if (cfCreateAndPostEvent(flow, HMAC_EV_RESUME_INIT, 0, event->data, event->length) != NDIS_STATUS_SUCCESS ||
      cfCreateAndPostEvent(flow, HMAC_EV_RESUME, 0, event->data, event->length) != NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    return NDIS_STATUS_FAILURE;
  }
  return NDIS_STATUS_SUCCESS;
}

// The byte counts the lower MAC returns are dropped, so callers learn the status alone.
NDIS_STATUS setLower(HsysService* s, ULONG oid, PVOID buffer, ULONG length) {
  FlowProcessor* lower = lowerOf(s);
  if (!lower) {
    BREADCRUMB();
    return NDIS_STATUS_FAILURE;
  }
  ULONG read = 0, needed = 0;
  return mmacAlMpSetInformation(lower, oid, buffer, length, &read, &needed);
}

// The value selects the step. 0 and 1 are passed down and retried on refusal, 2 ends a hand-over
// and allows resets again, and 3 or more starts one: resets are disabled, then the lower MAC is
// told and asked to suspend.
NDIS_STATUS hsysHandleEvChangeOwnership(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  if (!event->data || event->length < sizeof(ULONG)) return NDIS_STATUS_INVALID_DATA;
  HsysService* s = hsysOf(service);
  ULONG value = *static_cast<const ULONG*>(event->data);
  if (value <= 1) {
    if (setLower(s, MMAC_CMD_CHANGE_OWNERSHIP, &value, sizeof(value)) == NDIS_STATUS_SUCCESS)
      return NDIS_STATUS_SUCCESS;
    // Asked again every second until the lower MAC accepts it.
    if (cfCreateAndPostDelayedEvent(flow, HMAC_EV_CHANGE_OWNERSHIP, &value, sizeof(value), kOwnershipRetryMs, 0) !=
        NDIS_STATUS_SUCCESS)
      BREADCRUMB();
    // The refusal is hidden from the flow, since the delayed event carries the same value and
    // comes back to this handler.
    return NDIS_STATUS_SUCCESS;
  }
  // Resets are enabled and the pending mark is dropped even when the lower MAC refuses; the
  // refusal is still returned.
  if (value == 2) {
    const NDIS_STATUS status = setLower(s, MMAC_CMD_CHANGE_OWNERSHIP, &value, sizeof(value));
    fpEnableReset(s->head.fp);
    InterlockedExchange(&s->ownershipPending, 0);
    return status;
  }
  // Both are set before the lower MAC is told, so that no reset is allowed in while ownership
  // changes. They stay set if the command fails, and a later value of 2 undoes them.
  InterlockedExchange(&s->ownershipPending, 1);
  fpDisableReset(s->head.fp);
  const NDIS_STATUS status = setLower(s, MMAC_CMD_CHANGE_OWNERSHIP, &value, sizeof(value));
  if (status != NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    return status;
  }
  // The result is not looked at: once the lower MAC has accepted the change, the event counts as
  // handled.
  ULONG suspend[2] = {0, 1};
  setLower(s, MMAC_CMD_SUSPEND_REQUEST, suspend, sizeof(suspend));
  return NDIS_STATUS_SUCCESS;
}

// HMAC_EV_RADIO_OFF_NO_SETUP means off by its id alone and its data is not read. The other ids
// must carry a status record that decodes, otherwise the flag keeps its old value.
NDIS_STATUS hsysHandleEvPhyStateChanged(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  HsysService* s = hsysOf(service);
  UCHAR on = 0;
  if (event->id != HMAC_EV_RADIO_OFF_NO_SETUP) {
    if (!event->data || event->length < sizeof(StatusEventRecord)) return WDRV_STATUS_BAD_ARGUMENT;
    const auto* record = static_cast<const StatusEventRecord*>(event->data);
    UCHAR hardware = 0, software = 0;
    if (!hmacDecodePhyState(static_cast<const UCHAR*>(record->data), record->length, &hardware, &software)) {
      BREADCRUMB();
      return WDRV_STATUS_BAD_ARGUMENT;
    }
    // Both switches must be on: hardware 1 with software 0 gives 0.
    on = hardware == 1 && software == 1;
  }
  KIRQL irql;
  KeAcquireSpinLock(&s->lock, &irql);
  s->radioOn = on;
  KeReleaseSpinLock(&s->lock, irql);
  return NDIS_STATUS_SUCCESS;
}

// In mode 3 nothing is indicated from here. In another mode NDIS is told that the medium is
// connected, although the event reports the link down.
NDIS_STATUS hsysHandleEvLinkDown(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  HsysService* s = hsysOf(service);
  ULONG mode = 0;
  USHORT length = sizeof(mode);
  if (mmacAlMpQueryOrdinal(lowerOf(s), kLowerOrdOperationMode, 0, &mode, &length) != NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    return NDIS_STATUS_FAILURE;
  }
  if (mode == kOperationModeNormal) return NDIS_STATUS_SUCCESS;
  // The link stays up for the sniffer.
  adlIndicateStatusWithPort(fpGetMiniportAdapterHandle(s->head.fp), NDIS_STATUS_MEDIA_CONNECT, nullptr, 0,
                            "hsysHandleEvLinkDown", __LINE__, 0);
  return NDIS_STATUS_SUCCESS;
}

}  // namespace

// Puts the status word, the reset request, the sniffer slice settings and the radio flag back to
// their start values. It runs at init and at the end of a reset, both failed and successful.
NDIS_STATUS prvHsysClearStatus(HsysService* s) {
  Mib* mib = mibOf(s);
  if (!mib) {
    BREADCRUMB();
    return NDIS_STATUS_FAILURE;
  }
  mibOrdTblSet(mib->ordTable, MIB_HSYS_STATUS, 0);
  const ULONG request[3] = {1, 0, 0};
  // A failure to store the request is only traced; the remaining values are still set.
  if (mibOrdVarLenTblSetLocked(mib, MIB_SV_RESET_REQUEST, sizeof(request), request) != NDIS_STATUS_SUCCESS) BREADCRUMB();
  mibOrdTblSet(mib->ordTable, MIB_SNIFFER_SLICE_LENGTH, kSnifferSliceLength);
  mibOrdTblSet(mib->ordTable, MIB_SNIFFER_SLICE_FLAGS, kSnifferSliceFlags);
  // Without the integer registry table the radio flag keeps its value, and the call still succeeds
  // because the MIB part is done.
  if (!mib->regIntTable) {
    BREADCRUMB();
    return NDIS_STATUS_SUCCESS;
  }
  // Only a setting of exactly 1 turns the flag on. It replaces what hsysHandleEvPhyStateChanged
  // stored last.
  const UCHAR on = mibRegTblGet(mib->regIntTable, kRegRadioEnable) == 1;
  KIRQL irql;
  KeAcquireSpinLock(&s->lock, &irql);
  s->radioOn = on;
  KeReleaseSpinLock(&s->lock, irql);
  return NDIS_STATUS_SUCCESS;
}

// Suspends the upper services before the lower MAC, which gets its suspend request last. The
// results of the single steps are not checked, so once the arguments are valid the call reports
// success.
NDIS_STATUS prvHsysSetPowerDown(HsysService* s) {
  if (!s || !s->head.fp) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  FlowProcessor* fp = s->head.fp;
  fpStartFlowWithEvent(fp, HMAC_EV_CLEAR_MEDIUM_HALT, 0, nullptr, 0);
  fpStartFlowWithEvent(fp, HMAC_EV_SUSPEND, 0, nullptr, 0);
  // Stays {0, 0} when there is no lower flow processor, which skips the stream step below.
  ULONG wow[2] = {0, 0};
  if (FlowProcessor* lower = lowerOf(s)) {
    ULONG written = 0, needed = 0;
    mmacAlMpQueryInformation(lower, MMAC_CMD_WOW_ACTIVE, wow, sizeof(wow), &written, &needed);
  }
  if (wow[0] == 1) {
    fpStartFlowWithEvent(fp, HMAC_EV_SUSPEND_STREAMS, 0, nullptr, 0);
    setLower(s, MMAC_CMD_WOW_PM_DISABLE, nullptr, 0);
  }
  // The upper link suspend and the lower suspend request get the same two words, so both halves
  // act on one answer to the wake query.
  fpStartFlowWithEvent(fp, HMAC_EV_SUSPEND_LINK, 0, wow, sizeof(wow));
  setLower(s, MMAC_CMD_SUSPEND_REQUEST, wow, sizeof(wow));
  return NDIS_STATUS_SUCCESS;
}

bool prvHsysCompletePendedOid(HsysService* s, NDIS_STATUS status) {
  return adlCompletePendingOidRequest(adapterOf(s), status);
}

// Writes *out only when everything has succeeded; on failure the service is freed here and the
// caller has nothing to release.
NDIS_STATUS hsysAddService(FlowProcessor* fp, ULONG serviceId, MacService** out) {
  if (!fp || !out) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  // Zeroed memory gives the fields not set below their start values, such as resetInProgress and
  // hangCount at 0.
  auto* s = static_cast<HsysService*>(OsAllocateZeroedMemory(sizeof(HsysService)));
  if (!s) {
    dbgLogBreadcrumb("hsysAlloc", __LINE__);
    return NDIS_STATUS_FAILURE;
  }
  // The head must be filled before hsysInit, which registers the handlers with this id on the
  // event manager of this flow processor.
  s->head.serviceId = serviceId;
  s->head.fp = fp;
  s->head.freeFn = hsysFree;
  // The size includes the closing null, so the name takes 17 bytes and the copy is a terminated
  // string.
  static_assert(sizeof(kName) <= sizeof(s->head.name));
  RtlCopyMemory(s->head.name, kName, sizeof(kName));
  if (Mib* mib = fp->mib) {
    s->head.mib = mib;
    s->head.bssTable = mib->bssTable;
    s->head.ordTable = mib->ordTable;
  }
  if (hsysInit(s) != NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    hsysFree(&s->head);
    return NDIS_STATUS_FAILURE;
  }
  // Comes after hsysInit, so hsysFree is also called for a service that has no work items yet.
  if (prvHsysAllocateWorkItems(s) != NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    hsysFree(&s->head);
    return NDIS_STATUS_FAILURE;
  }
  *out = &s->head;
  return NDIS_STATUS_SUCCESS;
}

// Starts the same flow as a reset from NDIS, but with another orderer, so that finishReset later
// answers the pended OID instead of NDIS.
NDIS_STATUS hmacAlMpDiagnosticReset(FlowProcessor* fp) {
  const ULONG orderedBy = kHsysResetByDiagnostic;
  const NDIS_STATUS status = fpStartFlowWithEvent(fp, HMAC_EV_RESET_INIT, 1, &orderedBy, sizeof(orderedBy));
  // A start that fails has no finishReset to answer for it. The test of fp covers a call without a
  // flow processor, where there is no adapter to complete on.
  if (status != NDIS_STATUS_SUCCESS && fp && fp->adapter) {
    // Refused (a reset runs already): the diagnostic OID that pended for it ends here.
    adlCompletePendingOidRequest(fp->adapter, NDIS_STATUS_FAILURE);
  }
  return status;
}
