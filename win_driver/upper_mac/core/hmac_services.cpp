// The upper services in service-id order. Services 1 (system), 2 (connection manager),
// 5 (policy), 6 (scan), 7 (transmit), 8 (IBSS connections), 9 (receive), 10 (diagnostics),
// 11 (management frames), 12 (QoS), 13 (security), 15 (link quality) and 19 (manageability,
// dormant) are built; every other is a placeholder row that takes part only in start-up
// and reset, and the PAN policy's row answers the medium requests as a PAN that is not
// enabled does.
#include "platform/kernel/kernel.h"
#include "win_driver/framework/trace.h"
#include "win_driver/upper_mac/core/hmac_adl.h"
#include "win_driver/upper_mac/core/hmac.h"
#include "win_driver/upper_mac/core/hrx.h"
#include "win_driver/upper_mac/security/hsec.h"
#include "win_driver/upper_mac/core/hsv.h"
#include "win_driver/upper_mac/core/hsys.h"
#include "win_driver/upper_mac/core/htx.h"
#include "win_driver/me_link/homx.h"
#include "win_driver/upper_mac/scan_connection/hibss.h"
#include "win_driver/upper_mac/scan_connection/hmfm.h"
#include "win_driver/upper_mac/aux/hlinkq.h"
#include "win_driver/upper_mac/policy/hpolicy.h"
#include "win_driver/upper_mac/qos/hqos.h"
#include "win_driver/upper_mac/scan_connection/hscn.h"
#include "win_driver/upper_mac/scan_connection/hcnct.h"

namespace {

NDIS_STATUS placeholderAnswerSetup(MacService*, FlowContext* flow, MacEvent*) {
  if (cfCreateAndPostEvent(flow, HMAC_EV_SETUP_COMPLETE, 0, nullptr, 0) != NDIS_STATUS_SUCCESS) BREADCRUMB();
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS placeholderFree(MacService* service) {
  OsFreeMemory(service);
  return NDIS_STATUS_SUCCESS;
}

// The PAN policy while no PAN is enabled: the scan may have the medium, and a clear
// medium is clear at once.
NDIS_STATUS placeholderPanScanMedium(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return NDIS_STATUS_SUCCESS;
  if (cfCreateAndPostEvent(flow, HMAC_EV_PAN_POLICY_TO_SCAN_470, 0, nullptr, 0) != NDIS_STATUS_SUCCESS) BREADCRUMB();
  return NDIS_STATUS_SUCCESS;
}
NDIS_STATUS placeholderPanClearMedium(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return NDIS_STATUS_SUCCESS;
  if (cfCreateAndPostEvent(flow, HMAC_EV_PAN_MEDIUM_CLEAR, 0, nullptr, 0) != NDIS_STATUS_SUCCESS) BREADCRUMB();
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS addPlaceholder(FlowProcessor* fp, ULONG serviceId, MacService** out) {
  if (!fp || !out || serviceId == 0 || serviceId > kHmacServiceCount) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  auto* service = static_cast<MacService*>(OsAllocateZeroedMemory(sizeof(MacService)));
  if (!service) {
    BREADCRUMB();
    return NDIS_STATUS_RESOURCES;
  }
  const char* name = kHmacServiceTable[serviceId - 1].name;
  for (ULONG i = 0; i + 1 < sizeof(service->name) && name[i]; i++) service->name[i] = name[i];
  service->serviceId = serviceId;
  service->fp = fp;
  service->freeFn = placeholderFree;
  struct Subscription {
    ULONG eventId;
    EventHandler handler;
  } subscriptions[3] = {{HMAC_EV_RESET_COMPLETE, placeholderAnswerSetup}, {0, nullptr}, {0, nullptr}};
  if (serviceId == 22) {
    subscriptions[1] = {HMAC_EV_SCAN_REQUEST_RF, placeholderPanScanMedium};
    subscriptions[2] = {HMAC_EV_CLEAR_MEDIUM, placeholderPanClearMedium};
  }
  for (const Subscription& s : subscriptions) {
    if (!s.handler) continue;
    if (emRegisterHandlerForEvent(fp->eventManager, s.eventId, serviceId, s.handler) != NDIS_STATUS_SUCCESS) {
      BREADCRUMB();
      placeholderFree(service);
      return NDIS_STATUS_FAILURE;
    }
  }
  *out = service;
  return NDIS_STATUS_SUCCESS;
}

// The placeholder rows' add functions, each under its service's name; each goes when its
// service is built.
NDIS_STATUS hTGhAddService(FlowProcessor* fp, ULONG serviceId, MacService** out) {
  return addPlaceholder(fp, serviceId, out);
}
NDIS_STATUS hCcxS36AddService(FlowProcessor* fp, ULONG serviceId, MacService** out) {
  return addPlaceholder(fp, serviceId, out);
}
NDIS_STATUS hSpctrmAddService(FlowProcessor* fp, ULONG serviceId, MacService** out) {
  return addPlaceholder(fp, serviceId, out);
}
NDIS_STATUS hTGkAddService(FlowProcessor* fp, ULONG serviceId, MacService** out) {
  return addPlaceholder(fp, serviceId, out);
}
NDIS_STATUS hccxAddService(FlowProcessor* fp, ULONG serviceId, MacService** out) {
  return addPlaceholder(fp, serviceId, out);
}
NDIS_STATUS hEouAddService(FlowProcessor* fp, ULONG serviceId, MacService** out) {
  return addPlaceholder(fp, serviceId, out);
}
NDIS_STATUS hHighDensityAddService(FlowProcessor* fp, ULONG serviceId, MacService** out) {
  return addPlaceholder(fp, serviceId, out);
}
NDIS_STATUS hBcsAddService(FlowProcessor* fp, ULONG serviceId, MacService** out) {
  return addPlaceholder(fp, serviceId, out);
}
NDIS_STATUS hPanPolicyAddService(FlowProcessor* fp, ULONG serviceId, MacService** out) {
  return addPlaceholder(fp, serviceId, out);
}
NDIS_STATUS hPanCnctAddService(FlowProcessor* fp, ULONG serviceId, MacService** out) {
  return addPlaceholder(fp, serviceId, out);
}

}  // namespace

// Placeholder rows, marked: each goes when its service is built.
const HmacServiceRow kHmacServiceTable[kHmacServiceCount] = {
    {hsysAddService, "HMAC SYS SERVICE"},
    {hcnctAddService, "Connection manager"},
    {hTGhAddService, "HmacTGh"},
    {hCcxS36AddService, "hMacCcxS36"},
    {hPolicyAddService, "HmacPolicyService"},
    {hscnAddService, "HMAC SCAN SERVICE"},
    {htxAddService, "HmacTxService"},
    {hICnctAddService, "HMAC IBSS CONNECTION MANAGER"},
    {hrxAddService, "HmacRxService"},
    {hsvAddService, "HMAC SV SERVICE"},
    {hmfmAddService, "MGMT FRAME service"},
    {hqosAddService, "HmacQosService"},
    {hSecurityAddService, "HmacSecurityService"},
    {hSpctrmAddService, "HmacSpectrum"},
    {hLinkQualAddService, "HMAC LINK QUALITY"},
    {hTGkAddService, "HmacTGk"},
    {hccxAddService, "HMAC_CCXService"},
    {hEouAddService, "HmacEouService"},
    {hOmxAddService, "HMAC_OmxService"},
    {hHighDensityAddService, "HMAC_HdService"},
    {hBcsAddService, "HMAC_BCSService"},
    {hPanPolicyAddService, "PAN policy manager"},
    {hPanCnctAddService, "PAN Connection manager"},
};

NDIS_STATUS hmacFillRegisteredServicesArray(FlowProcessor*, const AddServiceFn** outArray, ULONG* outCount) {
  if (!outArray || !outCount) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  // Tried 7 times by the allocator.
  auto* array = static_cast<AddServiceFn*>(OsAllocateMemory(kHmacServiceCount * sizeof(AddServiceFn)));
  if (!array) {
    BREADCRUMB();
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  // fpInitialize frees the array once the services are added.
  for (ULONG i = 0; i < kHmacServiceCount; i++) array[i] = kHmacServiceTable[i].addService;
  *outArray = array;
  *outCount = kHmacServiceCount;
  return NDIS_STATUS_SUCCESS;
}
