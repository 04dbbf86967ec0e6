// Connection-time security, the PMKID cache and candidate list, TKIP countermeasures,
// CCKM fast reassociation, privacy exemption and the security data path. They stand empty
// until they are built, except the one interim handler marked below.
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
NDIS_STATUS hSecHandleEvtPmkid(MacService*, FlowContext*, MacEvent*) { return NDIS_STATUS_SUCCESS; }
NDIS_STATUS hSecHandleEvtMixedCells(MacService*, FlowContext*, MacEvent*) { return NDIS_STATUS_SUCCESS; }
NDIS_STATUS hSecHandleEvtCckm(MacService*, FlowContext*, MacEvent*) { return NDIS_STATUS_SUCCESS; }
NDIS_STATUS hSecHandleEvt8021x(MacService*, FlowContext*, MacEvent*) { return NDIS_STATUS_SUCCESS; }
NDIS_STATUS hSecHandleEvt8021xResult(MacService*, FlowContext*, MacEvent*) { return NDIS_STATUS_SUCCESS; }
NDIS_STATUS hSecHandleEvtScanComplete(MacService*, FlowContext*, MacEvent*) { return NDIS_STATUS_SUCCESS; }
NDIS_STATUS hSecHandleEvtAttemptToConnect(MacService*, FlowContext*, MacEvent*) { return NDIS_STATUS_SUCCESS; }
NDIS_STATUS hSecHandleEvtAuthReqFill(MacService*, FlowContext*, MacEvent*) { return NDIS_STATUS_SUCCESS; }
NDIS_STATUS hSecHandleEvtAuthRespReceived(MacService*, FlowContext*, MacEvent*) { return NDIS_STATUS_SUCCESS; }
NDIS_STATUS hSecHandleEvtAssocFailure(MacService*, FlowContext*, MacEvent*) { return NDIS_STATUS_SUCCESS; }
NDIS_STATUS hSecHandleEvtAssocReqFill(MacService*, FlowContext*, MacEvent*) { return NDIS_STATUS_SUCCESS; }
NDIS_STATUS hSecHandleEvtActionOnAssoc(MacService*, FlowContext*, MacEvent*) { return NDIS_STATUS_SUCCESS; }
NDIS_STATUS hSecHandleEvtDeauth(MacService*, FlowContext*, MacEvent*) { return NDIS_STATUS_SUCCESS; }
NDIS_STATUS hSecHandleEvtTxMsdu(MacService*, FlowContext*, MacEvent*) { return NDIS_STATUS_SUCCESS; }
NDIS_STATUS hSecHandleEvtOidDOT11PrivacyExemptionList(MacService*, FlowContext*, MacEvent*) { return NDIS_STATUS_SUCCESS; }
NDIS_STATUS hSecHandleEvtOidDOT11ExcludeUnencrypted(MacService*, FlowContext*, MacEvent*) { return NDIS_STATUS_SUCCESS; }
NDIS_STATUS hSecHandleEvtRxData(MacService*, FlowContext*, MacEvent*) { return NDIS_STATUS_SUCCESS; }
NDIS_STATUS hSecHandleEvtActionDlsFill(MacService*, FlowContext*, MacEvent*) { return NDIS_STATUS_SUCCESS; }
NDIS_STATUS hSecHandleEvtKrk(MacService*, FlowContext*, MacEvent*) { return NDIS_STATUS_SUCCESS; }
NDIS_STATUS hSecHandleEvtLinkDown(MacService*, FlowContext*, MacEvent*) { return NDIS_STATUS_SUCCESS; }
NDIS_STATUS hSecHandleEvtTkipMicFailure(MacService*, FlowContext*, MacEvent*) { return NDIS_STATUS_SUCCESS; }
NDIS_STATUS hSecHandleEvtTkipCountermeasureBlockingTimer(MacService*, FlowContext*, MacEvent*) { return NDIS_STATUS_SUCCESS; }
NDIS_STATUS hSecHandleEvtTkipCountermeasureDisassociationTimer(MacService*, FlowContext*, MacEvent*) { return NDIS_STATUS_SUCCESS; }

NDIS_STATUS prvhSecSaRsnaAssocReqFill(FlowContext*, SaEventContext*, void*) { return NDIS_STATUS_SUCCESS; }
NDIS_STATUS prvhSecFirstPmkidRequest(FlowContext*, SaEventContext*, void*) { return NDIS_STATUS_SUCCESS; }
NDIS_STATUS prvhSecCckmInit(FlowContext*, SaEventContext*, void*) { return NDIS_STATUS_SUCCESS; }
NDIS_STATUS prvhSecCheckCckmFastReassoc(FlowContext*, SaEventContext*, void*) { return NDIS_STATUS_SUCCESS; }
NDIS_STATUS prvhSecCckmAssocReqFill(FlowContext*, SaEventContext*, void*) { return NDIS_STATUS_SUCCESS; }
NDIS_STATUS prvhSecCckmReassocFailure(FlowContext*, SaEventContext*, void*) { return NDIS_STATUS_SUCCESS; }

void hSecFlushPmkidCache(HmacSecurityContext*) {}
NDIS_STATUS prvhSecRemovePrivacyExemptionList(HmacSecurityContext*) { return NDIS_STATUS_SUCCESS; }
