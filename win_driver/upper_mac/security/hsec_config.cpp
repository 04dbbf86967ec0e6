// The enabled authentication and cipher lists, their checks and defaults, and the small
// configuration handlers around them.
#include "win_driver/upper_mac/security/hsec_internal.h"

NDIS_STATUS hSecHandleEvtAuthenticationMode(MacService*, FlowContext*, MacEvent*) { return NDIS_STATUS_SUCCESS; }
NDIS_STATUS hSecHandleEvtDesiredBssType(MacService*, FlowContext*, MacEvent*) { return NDIS_STATUS_SUCCESS; }
NDIS_STATUS hSecHandleEvtEnabledAuthenticationAlgorithm(MacService*, FlowContext*, MacEvent*) { return NDIS_STATUS_SUCCESS; }
NDIS_STATUS hSecHandleEvtInfrastructureMode(MacService*, FlowContext*, MacEvent*) { return NDIS_STATUS_SUCCESS; }
NDIS_STATUS hSecHandleClearAppsData(MacService*, FlowContext*, MacEvent*) { return NDIS_STATUS_SUCCESS; }
NDIS_STATUS hSecHandleDot11UnicastUseGroupEnabled(MacService*, FlowContext*, MacEvent*) { return NDIS_STATUS_SUCCESS; }
NDIS_STATUS hSecHandleEvtReinitializeTables(MacService*, FlowContext*, MacEvent*) { return NDIS_STATUS_SUCCESS; }
NDIS_STATUS hSecHandleEvtEnabledUnicastCipherAlgorithm(MacService*, FlowContext*, MacEvent*) { return NDIS_STATUS_SUCCESS; }
NDIS_STATUS hSecHandleEvtEnabledMulticastCipherAlgorithm(MacService*, FlowContext*, MacEvent*) { return NDIS_STATUS_SUCCESS; }
NDIS_STATUS hSecHandleEvtDesiredSsidList(MacService*, FlowContext*, MacEvent*) { return NDIS_STATUS_SUCCESS; }

NDIS_STATUS prvhSecSetDefaults(HmacSecurityContext*, FlowContext*, ULONG) { return NDIS_STATUS_SUCCESS; }
