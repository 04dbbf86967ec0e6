// The connection manager's reset, suspend, halt and resume.
#include "platform/kernel/kernel.h"
#include "platform/ndis/ndis.h"
#include "win_driver/framework/memory.h"
#include "win_driver/upper_mac/core/hmac_pt.h"
#include "win_driver/upper_mac/core/htx.h"
#include "win_driver/upper_mac/scan_connection/hcnct_internal.h"
#include "win_driver/upper_mac/scan_connection/hmfm.h"

// ---- Reset and power -----------------------------------------------------------------------

namespace {
// Carries the connection manager through reset, halt and resume by moving its state pair, and
// decides what becomes of the link afterwards. Reset init saves the association half and marks it
// RESETTING; reset complete then uses the saved half to restore the link or fall back to idle. A
// stored reset request of type 3 takes the link down and runs hcnctInit again; an absent or short
// record reads as type 0. Halt marks both halves suspended, and resume either redoes the post-join
// or clears everything to idle.
ULONG resetType(HcnctService* s) {
  ULONG type = 0;
  HcnctTableLock lock(s, false, true);
  const auto* record = lock.held() ? static_cast<const UCHAR*>(mibOrdVarLenTblGet(s->varLenTable, MIB_SV_RESET_REQUEST))
                                   : nullptr;
  if (record && mibRecordGetLength(record) >= 4) RtlCopyMemory(&type, record, 4);
  return type;
}
}  // namespace

NDIS_STATUS hcnctHandleEvResetInit(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return STATUS_UNSUCCESSFUL;
  HcnctService* s = hcnctOf(service);
  if (!kindServed(s->kind)) return NDIS_STATUS_SUCCESS;
  // Must be read before the state becomes RESETTING below, because hcnctHandleEvResetComplete
  // chooses between restoring and idling by this value.
  s->savedAssocState = hcnctAssocOf(hcnctPrvState(s));
  if (resetType(s) == 3) {
    hcnctPrvLinkDown(s, flow);
    // With the priority switch set, the old BSS is forgotten, so the hcnctInit that follows
    // publishes a zero BSSID.
    if (mibOrdTblGet(s->ordTable, MIB_CONNECTION_PRIORITY_SWITCH) != 0) {
      s->savedAssocState = 0;
      RtlZeroMemory(&s->currentKey, sizeof(s->currentKey));
    }
  }
  hcnctPrvUpdateAssocState(s, HCNCT_ASSOC_RESETTING);
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS hcnctHandleEvResetComplete(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return STATUS_UNSUCCESSFUL;
  HcnctService* s = hcnctOf(service);
  const LONG assoc = hcnctAssocOf(hcnctPrvState(s));
  // In other states the reset has nothing to finish here, but HMAC_EV_SETUP_COMPLETE is still
  // posted.
  if (!kindServed(s->kind) || (assoc != HCNCT_ASSOC_RESETTING && assoc != HCNCT_ASSOC_IDLE)) {
    hcnctPrvPost(flow, HMAC_EV_SETUP_COMPLETE, nullptr, 0);
    return NDIS_STATUS_SUCCESS;
  }
  // Setup completion is posted even if the new initialization fails; the failure goes back as the
  // return value.
  if (resetType(s) == 3) {
    const NDIS_STATUS st = hcnctInit(service, flow, event);
    hcnctPrvPost(flow, HMAC_EV_SETUP_COMPLETE, nullptr, 0);
    return st;
  }
  // No setup-complete event is posted here: hcnctHandleEvPhyConfigResp posts it when the post-join
  // is answered in RESTORING.
  if (s->savedAssocState == HCNCT_ASSOC_ASSOCIATED) {
    hcnctPrvUpdateAssocState(s, HCNCT_ASSOC_RESTORING);
    return hcnctPrvSendPostJoin(s);
  }
  hcnctPrvSetBoth(s, HCNCT_AUTH_IDLE, HCNCT_ASSOC_IDLE);
  hcnctPrvPost(flow, HMAC_EV_SETUP_COMPLETE, nullptr, 0);
  // hcnctPrvPostPendingLocked expects the spin lock to be held by its caller.
  HcnctSpinLock lock(s);
  hcnctPrvPostPendingLocked(s, flow);
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS hcnctHandleEvSuspend(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return STATUS_UNSUCCESSFUL;
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS hcnctHandleEvHalt(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return STATUS_UNSUCCESSFUL;
  hcnctPrvSetBoth(hcnctOf(service), HCNCT_AUTH_SUSPENDED, HCNCT_ASSOC_SUSPENDED);
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS hcnctHandleEvResume(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return STATUS_UNSUCCESSFUL;
  HcnctService* s = hcnctOf(service);
  // Stays 0, meaning the link is not kept, when the event carries no usable record.
  ULONG keep = 0;
  if (event->data && event->length >= sizeof(StatusEventRecord)) {
    const auto* record = static_cast<const StatusEventRecord*>(event->data);
    if (record->data && record->length >= 4) RtlCopyMemory(&keep, record->data, 4);
  }
  if (keep) {
    // Set before the command goes out, so that its answer finds POST_JOIN and ends in
    // associationComplete; a suspended state would make the answer be ignored.
    hcnctPrvSetBoth(s, HCNCT_AUTH_DONE, HCNCT_ASSOC_POST_JOIN);
    if (hcnctPrvSendPostJoin(s) != NDIS_STATUS_SUCCESS) BREADCRUMB();
    return NDIS_STATUS_SUCCESS;
  }
  {
    // A termination still pending from before the suspend must not hit the next connection.
    HcnctSpinLock lock(s);
    RtlZeroMemory(&s->termination, sizeof(s->termination));
    s->termination.reason = kHcnctTermNone;
    s->terminationPending = 0;
  }
  hcnctPrvSetBoth(s, HCNCT_AUTH_IDLE, HCNCT_ASSOC_IDLE);
  return NDIS_STATUS_SUCCESS;
}
