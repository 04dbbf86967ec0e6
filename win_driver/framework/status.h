// Status codes of the driver, beside the NT and NDIS codes of the platform.
#pragma once

#include "platform/ndis/ndis.h"

#define FLOW_PROCESSOR_NOT_RUNNING kNdisStatus(0x00010003u)
#define WDRV_STATUS_BAD_ARGUMENT kNdisStatus(0xE0020001u)      // a missing or bad argument
#define WDRV_STATUS_HW_TIMEOUT kNdisStatus(0xE0020002u)        // a hardware wait timed out
#define WDRV_STATUS_NO_STATION kNdisStatus(0xE0020009u)        // no station record found
#define WDRV_STATUS_BUFFER_TOO_SHORT kNdisStatus(0xC0010014u)  // needed size written back
#define WDRV_STATUS_BAD_LENGTH_OR_DATA kNdisStatus(0xC0010015u)
#define WDRV_STATUS_NOT_SUPPORTED kNdisStatus(0xC0010017u)
#define WDRV_STATUS_BUSY kNdisStatus(0xC001000Du)
#define WDRV_STATUS_HW_ACCESS_FAILED kNdisStatus(0xC0010008u)
#define WDRV_STATUS_NIC_NOT_ACTIVE kNdisStatus(0xC0010011u)
#define WDRV_STATUS_MORE_ENTRIES kNdisStatus(0x80000005u)

// Pool tags.
constexpr ULONG kTagDriver = PoolTag("Vok2");  // the miniports' pool memory
constexpr ULONG kTagTimer = PoolTag("VokO");   // NDIS timer objects of the event manager
