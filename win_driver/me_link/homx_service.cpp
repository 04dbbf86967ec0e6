/*
 * Answers the events of a manageability service that has no engine behind it. hOmxAddService
 * allocates the record and subscribes the five handlers; after that control arrives through the
 * event manager. The two set-up handlers share one answer, the packet handlers post the packet
 * again under the matching completion event, and the start handler either switches itself off or
 * notes the host state and PHY mode in the record. A handler that needs the record gets it back
 * from the MacService pointer, so the record must outlive its subscriptions.
 */
#include "win_driver/me_link/homx.h"

#include "platform/kernel/kernel.h"
#include "win_driver/framework/mib.h"
#include "win_driver/framework/status.h"
#include "win_driver/framework/trace.h"
#include "win_driver/upper_mac/core/hmac_events.h"
#include "win_driver/upper_mac/core/hmac_ordinals.h"

namespace {

constexpr char kName[] = "HMAC_OmxService";

// The cast holds because head is the first member of OmxServiceRecord: both pointers have the same
// address.
OmxServiceRecord* omxOf(MacService* s) { return reinterpret_cast<OmxServiceRecord*>(s); }

NDIS_STATUS postSetupComplete(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  // A failed post leaves only a breadcrumb and the handler still reports success, unlike the
  // packet handlers, which return the post's status.
  if (cfCreateAndPostEvent(flow, HMAC_EV_SETUP_COMPLETE, 0, nullptr, 0) != NDIS_STATUS_SUCCESS) BREADCRUMB();
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS hOmxEvNicSetupComplete(MacService* service, FlowContext* flow, MacEvent* event) {
  return postSetupComplete(service, flow, event);
}

NDIS_STATUS hOmxEvResetComplete(MacService* service, FlowContext* flow, MacEvent* event) {
  return postSetupComplete(service, flow, event);
}

ULONG ordinal(MacService* service, ULONG index) {
  ULONG v = 0;
  // Without an ordinal table the value stays 0, which hOmxPhyMode takes as a real band or
  // modulation number, not as unknown.
  if (service->ordTable) mibOrdTblGet(service->ordTable, index, &v);
  return v;
}

// The engine link is not built: a start that enables it is noted and the service stays
// dormant; enable 0 switches the start report off for the adapter's life.
NDIS_STATUS hOmxEvStart(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  // The length is checked before the cast, since the three record bytes are read straight from the
  // event's data.
  if (!event->data || event->length < sizeof(OmxStartRecord)) {
    BREADCRUMB();
    return NDIS_STATUS_INVALID_DATA;
  }
  const auto* start = static_cast<const OmxStartRecord*>(event->data);
  OmxServiceRecord* s = omxOf(service);
  if (!start->enable) {
    emDisableHandlerForEvent(flow->fp->eventManager, HMAC_EV_OMX_START, service->serviceId);
    return NDIS_STATUS_SUCCESS;
  }
  s->hostActive = start->hostActive;
  // The old mode goes in as the fallback, so a band and modulation pair without a PHY mode leaves
  // phyMode as it was.
  s->phyMode = hOmxPhyMode(ordinal(service, MIB_BAND_TYPE), ordinal(service, MIB_MODULATION_TYPE), s->phyMode);
  dbgLogBreadcrumb("hOmxEvStart: no engine link, dormant", __LINE__);
  return NDIS_STATUS_SUCCESS;
}

// While dormant every packet goes straight on.
NDIS_STATUS hOmxEvTxPacketRcv(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  if (!event->data || !event->length) {
    BREADCRUMB();
    return NDIS_STATUS_INVALID_DATA;
  }
  // The completion carries the same data pointer and length that came in; nothing in the packet is
  // looked at or changed.
  const NDIS_STATUS s = cfCreateAndPostEvent(flow, HMAC_EV_TX_PACKET_COMPLETE, 0, event->data, event->length);
  if (s != NDIS_STATUS_SUCCESS) BREADCRUMB();
  return s;
}

NDIS_STATUS hOmxEvRxPacketRcv(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  if (!event->data || !event->length) {
    BREADCRUMB();
    return NDIS_STATUS_INVALID_DATA;
  }
  const NDIS_STATUS s = cfCreateAndPostEvent(flow, HMAC_EV_RX_DATA_INDICATE_COMPLETE, 0, event->data, event->length);
  if (s != NDIS_STATUS_SUCCESS) BREADCRUMB();
  return s;
}

}  // namespace

// The result is a sum of the PHY kind bits. Band 0 with modulation 2 gives 6, both 2.4 GHz kinds
// (2 + 4); band 2 with modulation 1 gives 5, OFDM in both bands (1 + 4), and with another
// modulation 7. Band 1 ignores the modulation.
UCHAR hOmxPhyMode(ULONG bandType, ULONG modulationType, UCHAR previous) {
  switch (bandType) {
    case 0:
      if (modulationType == 0) return 2;
      if (modulationType == 1) return 4;
      if (modulationType == 2) return 6;
      return previous;
    case 1: return 1;
    case 2: return modulationType == 1 ? 5 : 7;
    default: return previous;
  }
}

NDIS_STATUS hOmxAddService(FlowProcessor* fp, ULONG serviceId, MacService** out) {
  if (!fp || !out) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  // Zeroed memory gives the dormant start values: started, hostActive and phyMode are all 0.
  auto* s = static_cast<OmxServiceRecord*>(OsAllocateZeroedMemory(sizeof(OmxServiceRecord)));
  if (!s) {
    BREADCRUMB();
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  // The copy below includes the terminating zero, so the name field must have room for it.
  static_assert(sizeof(kName) <= sizeof(s->head.name));
  RtlCopyMemory(s->head.name, kName, sizeof(kName));
  s->head.serviceId = serviceId;
  s->head.fp = fp;
  s->head.freeFn = hOmxRemoveService;
  // A flow processor without a MIB is accepted; ordTable then stays null, which ordinal() allows
  // for.
  if (Mib* mib = fp->mib) {
    s->head.mib = mib;
    s->head.ordTable = mib->ordTable;
  }
  const struct {
    ULONG id;
    EventHandler handler;
  } subscriptions[] = {{HMAC_EV_NIC_SETUP_COMPLETE, hOmxEvNicSetupComplete},
                       {HMAC_EV_RESET_COMPLETE, hOmxEvResetComplete},
                       {HMAC_EV_OMX_START, hOmxEvStart},
                       {HMAC_EV_OMX_RX_PACKET, hOmxEvRxPacketRcv},
                       {HMAC_EV_OMX_TX_PACKET, hOmxEvTxPacketRcv}};
  for (const auto& sub : subscriptions) {
    if (emRegisterHandlerForEvent(fp->eventManager, sub.id, serviceId, sub.handler) != NDIS_STATUS_SUCCESS) {
      BREADCRUMB();
      OsFreeMemory(s);
      return NDIS_STATUS_FAILURE;
    }
  }
  *out = &s->head;
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS hOmxRemoveService(MacService* service) {
  if (!service) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  // head is the record's first member, so this pointer is the address that was allocated.
  OsFreeMemory(service);
  return NDIS_STATUS_SUCCESS;
}
