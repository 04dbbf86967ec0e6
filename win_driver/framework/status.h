// Status codes of the driver's own. The NT and NDIS codes are the platform's
// (platform/kernel/types.h, platform/ndis/ndis_constants.h); a code of the driver that has
// an NDIS number is written with the NDIS name. No other file defines a status number
// (scripts/check_status_codes).
#pragma once

#include "platform/ndis/ndis.h"

// Starting a flow on a flow processor that is not running.
#define FLOW_PROCESSOR_NOT_RUNNING NDIS_STATUS_NOT_ACCEPTED
#define WDRV_STATUS_BAD_ARGUMENT kNdisStatus(0xE0020001u)     // a missing or bad argument
#define WDRV_STATUS_HW_TIMEOUT kNdisStatus(0xE0020002u)       // a hardware wait timed out
#define WDRV_STATUS_PACKET_EXPIRED kNdisStatus(0xE0020003u)   // dropped: its lifetime ran out
#define WDRV_STATUS_NO_MEMORY kNdisStatus(0xE0020008u)        // arena or pool exhausted
#define WDRV_STATUS_NO_STATION kNdisStatus(0xE0020009u)       // no station record found
#define WDRV_STATUS_IGNORED kNdisStatus(0x20020001u)          // not for this state: nothing changed

// Pool tags.
constexpr ULONG kTagDriver = PoolTag("Vok2");  // the miniports' pool memory
constexpr ULONG kTagTimer = PoolTag("VokO");   // NDIS timer objects of the event manager
