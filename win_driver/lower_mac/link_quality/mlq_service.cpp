// The link-quality service: creation, the choice of scheme, the event table, timers and
// the handlers of the service as a whole.
#include "win_driver/framework/memory.h"
#include "win_driver/framework/trace.h"
#include "win_driver/lower_mac/core/mmac_events.h"
#include "win_driver/lower_mac/link_quality/mlq_internal.h"

namespace {

constexpr char kName[] = "MMAC LINK QUALITY MGR";

NDIS_STATUS answerSetup(MacService*, FlowContext* flow, MacEvent*) {
  if (cfCreateAndPostEvent(flow, MMAC_EV_SETUP_COMPLETE, 0, nullptr, 0) != NDIS_STATUS_SUCCESS) BREADCRUMB();
  return NDIS_STATUS_SUCCESS;
}

}  // namespace

NDIS_STATUS mLinkQualEvInit(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  const ULONG answered[] = {MMAC_EV_SETUP, MMAC_EV_RESET_COMPLETE, MMAC_EV_RESUME};
  for (ULONG eventId : answered) {
    const NDIS_STATUS status =
        emRegisterHandlerForEvent(service->fp->eventManager, eventId, service->serviceId, answerSetup);
    if (status != NDIS_STATUS_SUCCESS) {
      BREADCRUMB();
      return status;
    }
  }
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS prvmLinkQualOrdinalUpdate(LinkQualityService*, FlowContext*) { return NDIS_STATUS_SUCCESS; }

BOOLEAN prvmLinkQualSuspended(LinkQualityService* service) {
  KIRQL irql;
  KeAcquireSpinLock(&service->txRxStats.suspendLock, &irql);
  const BOOLEAN suspended = service->txRxStats.suspended != 0;
  KeReleaseSpinLock(&service->txRxStats.suspendLock, irql);
  return suspended;
}

NDIS_STATUS mLinkQualRemoveService(MacService* service) {
  if (!service) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  OsFreeMemory(service);
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS mLinkQualAddService(FlowProcessor* fp, ULONG serviceId, MacService** out) {
  if (!fp || !out) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  LinkQualityService* s = nullptr;
  for (ULONG attempt = 0; attempt < kPoolTries && !s; attempt++)
    s = static_cast<LinkQualityService*>(OsAllocateZeroedMemory(sizeof(LinkQualityService)));
  if (!s) {
    BREADCRUMB();
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  s->head.serviceId = serviceId;
  static_assert(sizeof(kName) <= sizeof(s->head.name));
  RtlCopyMemory(s->head.name, kName, sizeof(kName));
  s->head.freeFn = mLinkQualRemoveService;
  s->head.fp = fp;
  KeInitializeSpinLock(&s->txRxStats.suspendLock);
  KeInitializeSpinLock(&s->txRxStats.collector.lock);
  KeInitializeSpinLock(&s->load.lock);
  const NDIS_STATUS status = emRegisterHandlerForEvent(fp->eventManager, MMAC_EV_INIT, serviceId, mLinkQualEvInit);
  if (status != NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    mLinkQualRemoveService(&s->head);
    return status;
  }
  *out = &s->head;
  return NDIS_STATUS_SUCCESS;
}
