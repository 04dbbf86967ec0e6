// The packet as the MAC halves see it, whatever the driver build's packet is: a chain of
// packets, each a list of buffers (an MDL chain with a current MDL, an offset into it and a
// data length), a back pointer to its MacPacket, a completion status and the per-packet
// information the upper MAC reads. NDIS 6 carries it in a NET_BUFFER_LIST chain (one
// NET_BUFFER per list as the driver uses it), NDIS 5.1 in an NDIS_PACKET. The build's
// header defines the types and the accessors; every accessor is inline (the send and
// receive roads call them per packet).
#pragma once

#include "win_driver/framework/driver_build.h"

struct MacPacket;

#if defined(WLAN_NDIS6)
// OsPacket (NET_BUFFER_LIST), OsPacketBuffer (NET_BUFFER), OsSgList (SCATTER_GATHER_LIST).
#include "win_driver/framework/packet_view_ndis6.h"
#else
#error "no packet view for this driver build"
#endif

// ---- The chain --------------------------------------------------------------------------
// No lock: a packet belongs to one flow at a time. Any IRQL.
// The next packet of the chain, or none.
inline OsPacket* OsPacketNext(const OsPacket* packet);
inline void OsPacketSetNext(OsPacket* packet, OsPacket* next);
// Where the packet keeps its next pointer (for appending at a chain's tail).
inline OsPacket** OsPacketNextLink(OsPacket* packet);

// ---- The packet's own fields -------------------------------------------------------------
// The MacPacket the packet points back to (the driver's first reserved word).
inline MacPacket* OsPacketGetMacPacket(const OsPacket* packet);
inline void OsPacketSetMacPacket(OsPacket* packet, MacPacket* macPacket);
// The completion status the packet carries back to the operating system.
inline NDIS_STATUS OsPacketStatus(const OsPacket* packet);
inline void OsPacketSetStatus(OsPacket* packet, NDIS_STATUS status);
// The per-packet media-specific information (the native 802.11 send context on send), or
// none.
inline PVOID OsPacketMediaSpecificInfo(const OsPacket* packet);
// The 802.1Q tag's VLAN id; and its user priority and VLAN id written, the tag's other
// bits kept.
inline ULONG OsPacketVlanId(const OsPacket* packet);
inline void OsPacketSet8021Q(OsPacket* packet, ULONG userPriority, ULONG vlanId);

// ---- Buffers ----------------------------------------------------------------------------
// The packet's first buffer, or none; the buffer after `buffer`, or none.
inline OsPacketBuffer* OsPacketFirstBuffer(const OsPacket* packet);
inline OsPacketBuffer* OsPacketBufferNext(const OsPacketBuffer* buffer);
// A buffer's MDL chain, the MDL its data starts in, the data's offset into that MDL, its
// length, and its offset from the start of the chain.
inline MDL* OsPacketBufferFirstMdl(const OsPacketBuffer* buffer);
inline MDL* OsPacketBufferCurrentMdl(const OsPacketBuffer* buffer);
inline ULONG OsPacketBufferCurrentMdlOffset(const OsPacketBuffer* buffer);
inline ULONG OsPacketBufferDataLength(const OsPacketBuffer* buffer);
inline ULONG OsPacketBufferDataOffset(const OsPacketBuffer* buffer);
// The first MDL of the first buffer; none for no packet, no buffer or no MDL.
inline MDL* OsPacketFirstMdl(const OsPacket* packet);

// ---- Pools ------------------------------------------------------------------------------
// A pool of packets (each with one buffer) in pool memory of `tag`, for the adapter
// `adapterHandle`; none on failure. Up to DISPATCH_LEVEL. Free it with OsPacketPoolFree once
// none of its packets is out.
inline NDIS_HANDLE OsPacketPoolAllocate(NDIS_HANDLE adapterHandle, ULONG tag);
inline void OsPacketPoolFree(NDIS_HANDLE pool);
