// The upper services in service-id order. Services 1 and 6 are built; every other is a
// placeholder row that takes part only in start-up and reset, the two that sit on the
// data roads give back what reaches them so that nothing is lost, and the PAN policy's
// row answers the medium requests as a PAN that is not enabled does.
#include "platform/kernel/kernel.h"
#include "win_driver/framework/trace.h"
#include "win_driver/miniport/ndis60/mpdl.h"
#include "win_driver/upper_mac/core/hmac.h"
#include "win_driver/upper_mac/core/hsys.h"
#include "win_driver/upper_mac/scan_connection/hscn.h"

namespace {

NDIS_STATUS placeholderAnswerSetup(MacService*, FlowContext* flow, MacEvent*) {
  if (cfCreateAndPostEvent(flow, HMAC_EV_SETUP_COMPLETE, 0, nullptr, 0) != NDIS_STATUS_SUCCESS) BREADCRUMB();
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS placeholderFree(MacService* service) {
  OsFreeMemory(service);
  return NDIS_STATUS_SUCCESS;
}

// The transmit service is not built: every array is completed at once with a failure.
NDIS_STATUS placeholderFailSends(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event) || event->length < sizeof(HmacSendRecord)) return NDIS_STATUS_SUCCESS;
  SendNblList* lists = static_cast<HmacSendRecord*>(event->data)->lists;
  if (!lists) return NDIS_STATUS_SUCCESS;
  lists->completionStatus = NDIS_STATUS_FAILURE;
  mpdlMpListSendComplete(flow->fp, lists);
  return NDIS_STATUS_SUCCESS;
}

// The receive service is not built: every received packet is ended at once.
NDIS_STATUS placeholderEndReceives(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event) || event->length < sizeof(PacketQueue*)) return NDIS_STATUS_SUCCESS;
  PacketQueue* queue = *static_cast<PacketQueue**>(event->data);
  if (!queue) return NDIS_STATUS_SUCCESS;
  for (MacPacketLinks* l = queue->first; l; l = l->next) {
    MacPacket* p = reinterpret_cast<MacPacket*>(l);  // the links are the packet's first bytes
    if (p->freeAtOnce) *p->freeAtOnce = 1;
  }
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
  if (serviceId == 7) subscriptions[1] = {HMAC_EV_TX_PACKET_ARRAY, placeholderFailSends};
  if (serviceId == 9) subscriptions[1] = {HMAC_EV_RX_FRAME_ARRAY, placeholderEndReceives};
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

}  // namespace

// Placeholder rows, marked: each goes when its service is built.
const HmacServiceRow kHmacServiceTable[kHmacServiceCount] = {
    {hsysAddService, "HMAC SYS SERVICE"},
    {addPlaceholder, "Connection manager"},
    {addPlaceholder, "HmacTGh"},
    {addPlaceholder, "hMacCcxS36"},
    {addPlaceholder, "HmacPolicyService"},
    {hscnAddService, "HMAC SCAN SERVICE"},
    {addPlaceholder, "HmacTxService"},
    {addPlaceholder, "HMAC IBSS CONNECTION MANAGER"},
    {addPlaceholder, "HmacRxService"},
    {addPlaceholder, "HMAC SV SERVICE"},
    {addPlaceholder, "MGMT FRAME service"},
    {addPlaceholder, "HmacQosService"},
    {addPlaceholder, "HmacSecurityService"},
    {addPlaceholder, "HmacSpectrum"},
    {addPlaceholder, "HMAC LINK QUALITY"},
    {addPlaceholder, "HmacTGk"},
    {addPlaceholder, "HMAC_CCXService"},
    {addPlaceholder, "HmacEouService"},
    {addPlaceholder, "HMAC_OmxService"},
    {addPlaceholder, "HMAC_HdService"},
    {addPlaceholder, "HMAC_BCSService"},
    {addPlaceholder, "PAN policy manager"},
    {addPlaceholder, "PAN Connection manager"},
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
