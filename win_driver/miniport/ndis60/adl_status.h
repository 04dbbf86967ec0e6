// Status indications to NDIS: public native 802.11 and link-state codes as they are, the
// driver's private events wrapped in a ProprietaryIndication, diagnostic codes raw; every
// other code is dropped.
#pragma once

#include "platform/ndis/ndis.h"

// The status buffer of NDIS_STATUS_MEDIA_SPECIFIC_INDICATION for a private event
// (little-endian); the caller's data follows it.
struct ProprietaryIndication {
  USHORT code;    // the driver code's low 16 bits
  USHORT length;  // data bytes
};
static_assert(sizeof(ProprietaryIndication) == 4);
constexpr ULONG kAdlPrivateWrapHeaderBytes = sizeof(ProprietaryIndication);
constexpr ULONG kAdlMaxPrivateDataBytes = 0xFFFF;  // the wrap's length field is 16 bits

// Indicates `code` on `port` (0 the station, 1 the access-point port) when one of the two
// maps knows it; `name` and `line` identify the caller for diagnostics. Any IRQL up to
// DISPATCH_LEVEL; no lock. 0 (also for a dropped code); STATUS_INSUFFICIENT_RESOURCES when
// no buffer could be had, or when private data is too long for its 16-bit length.
NDIS_STATUS adlIndicateStatusWithPort(NDIS_HANDLE adapterHandle, ULONG code, const void* data, ULONG length,
                                      const char* name, ULONG line, ULONG port);
// Writes {u16 code's low half, u16 length, data} into `out`, which holds outLength bytes
// (at least length + 4). Nothing when it does not fit.
void adlWrapProprietaryIndication(ULONG code, const void* data, ULONG length, UCHAR* out, ULONG outLength);
