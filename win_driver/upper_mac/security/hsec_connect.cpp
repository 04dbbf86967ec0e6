// Connection-time security: the connection manager's and policy's events turned into SA
// events, and the security parts of outgoing management frames. The interim handler
// marked below stands until they are built.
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

NDIS_STATUS prvhSecPostTerminateConnection(HmacSecurityContext*, FlowContext*, ULONG, ULONG) { return NDIS_STATUS_SUCCESS; }
