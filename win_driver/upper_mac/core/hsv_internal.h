// The upper diagnostic service's context and the helpers its files share.
#pragma once

#include "platform/kernel/kernel.h"
#include "win_driver/lower_mac/core/mmac.h"
#include "win_driver/upper_mac/core/hsv.h"

struct HsvService {
  MacService head;
  ULONG resetRequest[3];  // the last driver-reset request
};

inline HsvService* hsvOf(MacService* service) { return reinterpret_cast<HsvService*>(service); }

// The request of an OID handler, with its counts zeroed; null (and the status in *status)
// when the request, its buffer or its count pointers are missing.
OidEventRequest* hsvRequestOf(MacService* service, FlowContext* flow, MacEvent* event, NDIS_STATUS* status);
inline bool hsvIsQuery(USHORT kind) { return kind == kOidKindPrivateQuery || kind == kOidKindPublicQuery; }
inline bool hsvIsSet(USHORT kind) { return kind == kOidKindPrivateSet || kind == kOidKindPublicSet; }

// A row of the view table.
struct HsvViewRow {
  ULONG eventId;     // 0: posted to no upper service
  ULONG slotBytes;   // 8 a slot
  UCHAR postUpper;
  UCHAR postLower;
  void (*print)(VornViewContext* context);
};
// The row of a view: 0, or NDIS_STATUS_FAILURE for an index of 19 or more.
NDIS_STATUS hsvVORNGetViewParams(ULONG view, HsvViewRow* out);
const char* hsvViewName(ULONG view);

NDIS_STATUS hsvHandleSvOidVorn(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS hsvHandleVornTestView(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS hsvHandleVornBssTblBasic1View(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS hsvHandleVornBssTblBasic2View(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS hsvHandleVornBssView(MacService* service, FlowContext* flow, MacEvent* event);

NDIS_STATUS hsvHandleSvOidObjAddr(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS hsvHandleSvOidDrvMem(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS hsvHandleSvOidLog(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS hsvHandleSvOidReset(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS hsvHandleSvApiVersion(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS hsvHandleSvOidOrdinal(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS hsvHandleSvOidSetData(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS hsvHandleSvOidChannelSwitch(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS hsvHandleSvOidConnectionPrioritySwitch(MacService* service, FlowContext* flow, MacEvent* event);
