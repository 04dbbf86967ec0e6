// CCKM fast reassociation: the KRK, the CCKM element and its MIC.
#include "win_driver/framework/trace.h"
#include "win_driver/upper_mac/core/hmac_events.h"
#include "win_driver/upper_mac/security/hsec_internal.h"

NDIS_STATUS hSecHandleEvtCckm(MacService*, FlowContext*, MacEvent*) { return NDIS_STATUS_SUCCESS; }
NDIS_STATUS hSecHandleEvtKrk(MacService*, FlowContext*, MacEvent*) { return NDIS_STATUS_SUCCESS; }
NDIS_STATUS prvhSecCckmInit(FlowContext*, SaEventContext*, void*) { return NDIS_STATUS_SUCCESS; }
NDIS_STATUS prvhSecCheckCckmFastReassoc(FlowContext*, SaEventContext*, void*) { return NDIS_STATUS_SUCCESS; }
NDIS_STATUS prvhSecCckmAssocReqFill(FlowContext*, SaEventContext*, void*) { return NDIS_STATUS_SUCCESS; }
NDIS_STATUS prvhSecCckmReassocFailure(FlowContext*, SaEventContext*, void*) { return NDIS_STATUS_SUCCESS; }
NDIS_STATUS prvhSecIsCckmIeInAppAssocInfo(HmacSecurityContext*, const UCHAR*, ULONG, BOOLEAN* found) {
  if (found) *found = 0;
  return NDIS_STATUS_SUCCESS;
}
