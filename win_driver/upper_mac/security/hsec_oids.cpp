// The service's life-cycle handlers (suspend, resume, reset, halt) and its own OIDs:
// capability, statistics, is-security-defined and safe mode.
#include "win_driver/framework/trace.h"
#include "win_driver/upper_mac/core/hmac_events.h"
#include "win_driver/upper_mac/security/hsec_internal.h"

NDIS_STATUS hSecHandleEvtResetComplete(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return BREADCRUMB(), WDRV_STATUS_BAD_ARGUMENT;
  if (cfCreateAndPostEvent(flow, HMAC_EV_SETUP_COMPLETE, 0, nullptr, 0) != NDIS_STATUS_SUCCESS) BREADCRUMB();
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS hSecHandleEvtSuspend(MacService*, FlowContext*, MacEvent*) { return NDIS_STATUS_SUCCESS; }
NDIS_STATUS hSecHandleEvtResume(MacService*, FlowContext*, MacEvent*) { return NDIS_STATUS_SUCCESS; }
NDIS_STATUS hSecHandleEvtHalt(MacService*, FlowContext*, MacEvent*) { return NDIS_STATUS_SUCCESS; }
NDIS_STATUS hSecHandleEvtCapability(MacService*, FlowContext*, MacEvent*) { return NDIS_STATUS_SUCCESS; }
NDIS_STATUS hSecHandleEvtIsSecurityDefined(MacService*, FlowContext*, MacEvent*) { return NDIS_STATUS_SUCCESS; }
NDIS_STATUS hSecHandleDot11Statistics(MacService*, FlowContext*, MacEvent*) { return NDIS_STATUS_SUCCESS; }
NDIS_STATUS hSecHandleDot11StatisticsReset(MacService*, FlowContext*, MacEvent*) { return NDIS_STATUS_SUCCESS; }
NDIS_STATUS hSecurityDot11HandleSafeModeEnabledEvent(MacService*, FlowContext*, MacEvent*) { return NDIS_STATUS_SUCCESS; }

NDIS_STATUS hSecDecryptKeyFromRegistry(const UCHAR*, ULONG, UCHAR*, ULONG*) { return STATUS_UNSUCCESSFUL; }
