// Connection-time security: the connection manager's and policy's events turned into SA
// events, and the security parts of outgoing management frames. The interim handler
// marked below stands until they are built.
#include <cstring>

#include "win_driver/framework/trace.h"
#include "win_driver/upper_mac/core/hmac_events.h"
#include "win_driver/upper_mac/security/hsec_internal.h"

// Interim: until connection-time security is built, an association under a policy of open
// authentication without a cipher is reported encrypted at once, so that open networks
// connect.
NDIS_STATUS hSecHandleEvtAssociationSuccess(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return NDIS_STATUS_SUCCESS;
  DesiredNetworkPolicy policy;
  if (prvhSecGetDesiredPolicy(secContextOf(service), &policy) != NDIS_STATUS_SUCCESS) return NDIS_STATUS_SUCCESS;
  if (policy.flags != 0 || policy.authMode != 0 || policy.unicastCipher != 0) return NDIS_STATUS_SUCCESS;
  if (cfCreateAndPostEvent(flow, HMAC_EV_ENCRYPTION_READY, 0, nullptr, 0) != NDIS_STATUS_SUCCESS) BREADCRUMB();
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS hSecHandleEvtTerminateConnection(MacService*, FlowContext*, MacEvent*) { return NDIS_STATUS_SUCCESS; }
NDIS_STATUS hSecHandleEvtMixedCells(MacService*, FlowContext*, MacEvent*) { return NDIS_STATUS_SUCCESS; }
NDIS_STATUS hSecHandleEvt8021x(MacService*, FlowContext*, MacEvent*) { return NDIS_STATUS_SUCCESS; }
NDIS_STATUS hSecHandleEvt8021xResult(MacService*, FlowContext*, MacEvent*) { return NDIS_STATUS_SUCCESS; }
NDIS_STATUS hSecHandleEvtAttemptToConnect(MacService*, FlowContext*, MacEvent*) { return NDIS_STATUS_SUCCESS; }
NDIS_STATUS hSecHandleEvtAuthReqFill(MacService*, FlowContext*, MacEvent*) { return NDIS_STATUS_SUCCESS; }
NDIS_STATUS hSecHandleEvtAuthRespReceived(MacService*, FlowContext*, MacEvent*) { return NDIS_STATUS_SUCCESS; }
NDIS_STATUS hSecHandleEvtAssocFailure(MacService*, FlowContext*, MacEvent*) { return NDIS_STATUS_SUCCESS; }
NDIS_STATUS hSecHandleEvtAssocReqFill(MacService*, FlowContext*, MacEvent*) { return NDIS_STATUS_SUCCESS; }
NDIS_STATUS hSecHandleEvtActionOnAssoc(MacService*, FlowContext*, MacEvent*) { return NDIS_STATUS_SUCCESS; }
NDIS_STATUS hSecHandleEvtDeauth(MacService*, FlowContext*, MacEvent*) { return NDIS_STATUS_SUCCESS; }
NDIS_STATUS hSecHandleEvtActionDlsFill(MacService*, FlowContext*, MacEvent*) { return NDIS_STATUS_SUCCESS; }

NDIS_STATUS prvhSecSaRsnaAssocReqFill(FlowContext*, SaEventContext*, void*) { return NDIS_STATUS_SUCCESS; }

NDIS_STATUS prvhSecPostTerminateConnection(HmacSecurityContext* context, FlowContext* flow, ULONG which, ULONG reason) {
  if (!context) return BREADCRUMB(), WDRV_STATUS_BAD_ARGUMENT;
  if (which != kSecBssActive && which != kSecBssCandidate) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  TerminationRequest request{};
  request.reason = reason;
  MibLockRequest lock;
  BssDescription* description = nullptr;
  if (hSecLockGetBSSEntry(context, nullptr, which, 1, &lock, nullptr, &description) != NDIS_STATUS_SUCCESS)
    return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  request.key = description->key;
  imibReleaseTblLock(context->pMib, &lock);
  // The event keeps its data pointer: the record lives in the flow's arena.
  NDIS_STATUS status;
  if (flow) {
    auto* data = static_cast<TerminationRequest*>(cfAllocate(flow, sizeof(request)));
    if (!data) return BREADCRUMB(), STATUS_INSUFFICIENT_RESOURCES;
    *data = request;
    status = cfCreateAndPostEvent(flow, HMAC_EV_PREPARE_TERMINATE_CONNECTION, 0, data, sizeof(*data));
  } else {
    status = fpStartFlowWithEvent(context->head.fp, HMAC_EV_PREPARE_TERMINATE_CONNECTION, 0, &request, sizeof(request));
  }
  if (status != NDIS_STATUS_SUCCESS) BREADCRUMB();
  return status;
}
