// The upper link-quality service "HMAC LINK QUALITY" (upper service 15): per-BSS RSSI,
// noise, signal and link quality, expected rate and throughput from received frames; the
// active BSS's 50-sample RSSI average, link SNR and missed-beacon statistics.
#pragma once

#include "platform/ndis/ndis.h"
#include "win_driver/framework/flow.h"

// hLinkQualAddService - creates the service record (zeroed, tag "Vok2") and subscribes
// HMAC_EV_INIT. Context: PASSIVE_LEVEL (flow processor initialisation). 0, or
// STATUS_INSUFFICIENT_RESOURCES when the record cannot be allocated.
NDIS_STATUS hLinkQualAddService(FlowProcessor* fp, ULONG serviceId, MacService** out);
