// The binding's buffer helper, reachable by the framework while the NDIS binding is
// being built. The MDL helpers are the same in every build; the packet and configuration
// helpers have a form per build (util_mpdl_ndis6.cpp for NDIS 6).
#pragma once

#include "platform/ndis/ndis.h"
#include "win_driver/framework/packet_view.h"

// Up to DISPATCH_LEVEL.
// System address and byte count of an MDL: its mapped address when it is mapped or built
// for non-paged pool, else a mapping made now with normal priority. FALSE (address null,
// count 0) for a missing MDL or a failed mapping.
BOOLEAN mpdlQueryBuffer(MDL* mdl, PVOID* outAddress, ULONG* outLength);

// Up to DISPATCH_LEVEL.
// The first buffer of a packet to send: the mapped data at the first buffer's current
// MDL offset, the bytes of the packet in that buffer (never more than its data length),
// and the packet's data length. 0; STATUS_UNSUCCESSFUL (outputs cleared) for a packet
// without buffer or MDL, a failed mapping or an offset past the MDL's bytes;
// 0xE0020001 for a missing argument.
NDIS_STATUS mpdlGetFirstBufferFromPacket(OsPacket* packet, UCHAR** outData, ULONG* outFirstLength,
                                         ULONG* outPacketLength);
// The buffer after `buffer` in its chain; none at the end or for no buffer.
MDL* mpdlGetNextBuffer(MDL* buffer);

// PASSIVE_LEVEL.
// Opens the adapter's registry configuration (its driver instance key); close it with
// NdisCloseConfiguration. NDIS_STATUS_FAILURE for a missing handle or a refused open.
NDIS_STATUS mpdlOpenConfiguration(NDIS_HANDLE adapterHandle, NDIS_HANDLE* outConfiguration);

// Up to DISPATCH_LEVEL.
// One packet from `pool` with one buffer over `mdl` (data offset 0, `dataLength` bytes, no
// context space). 0; STATUS_UNSUCCESSFUL when NDIS gives none;
// 0xE0020001 without an out pointer or MDL.
NDIS_STATUS mpdlAllocatePacket(OsPacket** out, NDIS_HANDLE pool, MDL* mdl, ULONG dataLength);
