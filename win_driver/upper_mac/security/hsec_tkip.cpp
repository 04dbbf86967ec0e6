// TKIP MIC failures and the countermeasures.
#include "win_driver/framework/trace.h"
#include "win_driver/upper_mac/core/hmac_events.h"
#include "win_driver/upper_mac/security/hsec_internal.h"

NDIS_STATUS hSecHandleEvtTkipMicFailure(MacService*, FlowContext*, MacEvent*) { return NDIS_STATUS_SUCCESS; }
NDIS_STATUS hSecHandleEvtTkipCountermeasureBlockingTimer(MacService*, FlowContext*, MacEvent*) { return NDIS_STATUS_SUCCESS; }
NDIS_STATUS hSecHandleEvtTkipCountermeasureDisassociationTimer(MacService*, FlowContext*, MacEvent*) { return NDIS_STATUS_SUCCESS; }
NDIS_STATUS hSecHandleEvtDisassocReqFill(MacService*, FlowContext*, MacEvent*) { return NDIS_STATUS_SUCCESS; }
