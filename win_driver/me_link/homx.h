// The upper MAC's manageability service ("HMAC_OmxService", upper service 19): the host
// side of the link to the platform management engine. Until the engine link is built it
// stays dormant: it answers set-up and reset, passes the send and receive roads' packets
// straight on, and takes a start report only to switch it off (enable 0) or to note it.
#pragma once

#include "win_driver/framework/flow.h"

// Data of HMAC_EV_OMX_START.
struct OmxStartRecord {
  UCHAR enable;      // 0: the link is not used
  UCHAR hostActive;
  UCHAR handOver;    // 1: a start after a hand-over
};
static_assert(sizeof(OmxStartRecord) == 3);

struct OmxServiceRecord {
  MacService head;
  UCHAR started;     // stays 0 while dormant
  UCHAR hostActive;
  UCHAR phyMode;     // PHY kinds: 0x01 5 GHz OFDM, 0x02 2.4 GHz CCK, 0x04 2.4 GHz OFDM
};

// Creates the record and subscribes set-up answers, the start and both packet hooks.
// PASSIVE_LEVEL (upper MAC construction). 0; 0xE0020001 for a missing argument;
// STATUS_INSUFFICIENT_RESOURCES when the record cannot be allocated.
NDIS_STATUS hOmxAddService(FlowProcessor* fp, ULONG serviceId, MacService** out);
// Frees the record (0, or 0xE0020001 without one).
NDIS_STATUS hOmxRemoveService(MacService* service);

// The PHY-mode byte of BandType and ModulationType; `previous` for a combination
// without one.
UCHAR hOmxPhyMode(ULONG bandType, ULONG modulationType, UCHAR previous);
