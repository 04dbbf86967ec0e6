// The packet view of the NDIS 6 build: a packet is a NET_BUFFER_LIST, its buffers are its
// NET_BUFFERs. Included through packet_view.h, which declares what is defined here.
#pragma once

#include "platform/ndis/nbl.h"
#include "platform/ndis/ndis.h"

using OsPacket = NET_BUFFER_LIST;
using OsPacketBuffer = NET_BUFFER;
using OsSgList = SCATTER_GATHER_LIST;

// The macro names the field itself and not a copy, which is what lets the next two functions
// assign to it and take its address.
inline OsPacket* OsPacketNext(const OsPacket* packet) { return NET_BUFFER_LIST_NEXT_NBL(packet); }
inline void OsPacketSetNext(OsPacket* packet, OsPacket* next) { NET_BUFFER_LIST_NEXT_NBL(packet) = next; }
// The pointer refers into the packet, so it is good only as long as the packet is. Storing through
// it links a new packet at the tail without a special case for an empty chain, if the caller
// starts from the address of its own head pointer.
inline OsPacket** OsPacketNextLink(OsPacket* packet) { return &NET_BUFFER_LIST_NEXT_NBL(packet); }

inline MacPacket* OsPacketGetMacPacket(const OsPacket* packet) {
  // The cast is unchecked: the result is whatever pointer slot 0 last received from
  // OsPacketSetMacPacket. Slot 1 is not touched here.
  return static_cast<MacPacket*>(NET_BUFFER_LIST_MINIPORT_RESERVED(packet)[0]);
}
inline void OsPacketSetMacPacket(OsPacket* packet, MacPacket* macPacket) {
  NET_BUFFER_LIST_MINIPORT_RESERVED(packet)[0] = macPacket;
}
inline NDIS_STATUS OsPacketStatus(const OsPacket* packet) { return NET_BUFFER_LIST_STATUS(packet); }
inline void OsPacketSetStatus(OsPacket* packet, NDIS_STATUS status) { NET_BUFFER_LIST_STATUS(packet) = status; }
inline PVOID OsPacketMediaSpecificInfo(const OsPacket* packet) {
  return NET_BUFFER_LIST_INFO(packet, MediaSpecificInformation);
}
inline ULONG OsPacketVlanId(const OsPacket* packet) {
  // A union: the list keeps the tag as one pointer-sized value, and storing it in Value makes the
  // bit fields readable.
  NDIS_NET_BUFFER_LIST_8021Q_INFO q;
  q.Value = NET_BUFFER_LIST_INFO(packet, Ieee8021QNetBufferListInfo);
  return q.TagHeader.VlanId;
}
inline void OsPacketSet8021Q(OsPacket* packet, ULONG userPriority, ULONG vlanId) {
  NDIS_NET_BUFFER_LIST_8021Q_INFO q{};
  // The present value is loaded first so that the fields not assigned below, such as the canonical
  // format bit, go back unchanged.
  q.Value = NET_BUFFER_LIST_INFO(packet, Ieee8021QNetBufferListInfo);
  q.TagHeader.UserPriority = userPriority;
  // The bit field is 12 bits wide and drops higher bits, so a vlanId of 4097 would be stored as 1.
  // UserPriority likewise keeps 3 bits.
  q.TagHeader.VlanId = vlanId;
  NET_BUFFER_LIST_INFO(packet, Ieee8021QNetBufferListInfo) = q.Value;
}

inline OsPacketBuffer* OsPacketFirstBuffer(const OsPacket* packet) { return NET_BUFFER_LIST_FIRST_NB(packet); }
inline OsPacketBuffer* OsPacketBufferNext(const OsPacketBuffer* buffer) { return NET_BUFFER_NEXT_NB(buffer); }
inline MDL* OsPacketBufferFirstMdl(const OsPacketBuffer* buffer) { return NET_BUFFER_FIRST_MDL(buffer); }
inline MDL* OsPacketBufferCurrentMdl(const OsPacketBuffer* buffer) { return NET_BUFFER_CURRENT_MDL(buffer); }
inline ULONG OsPacketBufferCurrentMdlOffset(const OsPacketBuffer* buffer) {
  return NET_BUFFER_CURRENT_MDL_OFFSET(buffer);
}
inline ULONG OsPacketBufferDataLength(const OsPacketBuffer* buffer) { return NET_BUFFER_DATA_LENGTH(buffer); }
inline ULONG OsPacketBufferDataOffset(const OsPacketBuffer* buffer) { return NET_BUFFER_DATA_OFFSET(buffer); }
inline MDL* OsPacketFirstMdl(const OsPacket* packet) {
  // Both steps are guarded here, whereas the single-field accessors above dereference their
  // argument without a check.
  const OsPacketBuffer* buffer = packet ? NET_BUFFER_LIST_FIRST_NB(packet) : nullptr;
  return buffer ? NET_BUFFER_FIRST_MDL(buffer) : nullptr;
}

inline NDIS_HANDLE OsPacketPoolAllocate(NDIS_HANDLE adapterHandle, ULONG tag) {
  NET_BUFFER_LIST_POOL_PARAMETERS p{};
  p.Header = {NDIS_OBJECT_TYPE_DEFAULT, NET_BUFFER_LIST_POOL_PARAMETERS_REVISION_1, sizeof(p)};
  p.ProtocolId = 0;
  // With DataSize 0, each list comes with its NET_BUFFER but with no data memory; the MDL chain
  // has to come from whoever allocates from the pool.
  p.fAllocateNetBuffer = TRUE;
  p.ContextSize = 0;
  p.PoolTag = tag;
  p.DataSize = 0;
  return NdisAllocateNetBufferListPool(adapterHandle, &p);
}
inline void OsPacketPoolFree(NDIS_HANDLE pool) { NdisFreeNetBufferListPool(pool); }
