// Privacy exemption and the security data path: the transmit and receive decisions, the
// exemption list and exclude-unencrypted OIDs.
#include "win_driver/framework/trace.h"
#include "win_driver/upper_mac/core/hmac_events.h"
#include "win_driver/upper_mac/security/hsec_internal.h"

NDIS_STATUS hSecHandleEvtTxMsdu(MacService*, FlowContext*, MacEvent*) { return NDIS_STATUS_SUCCESS; }
NDIS_STATUS hSecHandleEvtOidDOT11PrivacyExemptionList(MacService*, FlowContext*, MacEvent*) { return NDIS_STATUS_SUCCESS; }
NDIS_STATUS hSecHandleEvtOidDOT11ExcludeUnencrypted(MacService*, FlowContext*, MacEvent*) { return NDIS_STATUS_SUCCESS; }
NDIS_STATUS hSecHandleEvtRxData(MacService*, FlowContext*, MacEvent*) { return NDIS_STATUS_SUCCESS; }
NDIS_STATUS prvhSecRemovePrivacyExemptionList(HmacSecurityContext*) { return NDIS_STATUS_SUCCESS; }
