// The PMKID cache, its OID and the PMKID candidate list.
#include "win_driver/framework/trace.h"
#include "win_driver/upper_mac/core/hmac_events.h"
#include "win_driver/upper_mac/security/hsec_internal.h"

NDIS_STATUS hSecHandleEvtPmkid(MacService*, FlowContext*, MacEvent*) { return NDIS_STATUS_SUCCESS; }
NDIS_STATUS hSecHandleEvtScanComplete(MacService*, FlowContext*, MacEvent*) { return NDIS_STATUS_SUCCESS; }
NDIS_STATUS hSecHandleEvtLinkDown(MacService*, FlowContext*, MacEvent*) { return NDIS_STATUS_SUCCESS; }
NDIS_STATUS prvhSecFirstPmkidRequest(FlowContext*, SaEventContext*, void*) { return NDIS_STATUS_SUCCESS; }
void hSecFlushPmkidCache(HmacSecurityContext*) {}
