// The per-(station, queue id) transmit context: the queue of packets waiting for the
// schedulers, its counts and the block-ack identity of the queue. Every station's
// transmit field holds 18 of them. The block-ack state machine lives in mtid_ba.h.
#pragma once

#include "win_driver/framework/flow.h"
#include "win_driver/framework/mib.h"
#include "win_driver/framework/packet.h"

constexpr ULONG kTidQueueCount = 18;  // TIDs 0-15, 16 management, 17 PAN group
constexpr ULONG kTidQueueManagement = 16;
constexpr ULONG kTidQueuePanGroup = 17;
constexpr ULONG kTidStateLegacy = 0;

struct TidContext {
  ULONG state;  // block-ack state number (TID_STATE_*, mtid_ba.h)
  ULONG tid;
  PVOID baResource;  // HTBackResourceContext; none in LEGACY
  PacketQueue queue;
  ULONG totalPackets;  // inserted and not yet released
  ULONG totalBytes;
  USHORT sequenceControl;
  UCHAR peer[6];
  UCHAR stationIndex;
  ULONG interfaceNumber;  // 1 for a station of the PAN port
  UCHAR dialogToken;
  USHORT delbaReason;
  UCHAR bufferSize;
};

// All run inside lower-MAC flows with the station table's locker held (the contexts have
// no lock of their own), up to DISPATCH_LEVEL.
// An empty context of queue id `tid` for the station `init` describes.
void mmacTidContextInit(TidContext* context, ULONG tid, const MibStationInit* init);
// Unlinks every queued packet and posts one MMAC_EV_DROP_PACKET for each into `flow`; a
// drop that cannot be posted is kept by the scheduler, which completes it once it holds no
// lock. 0; the first failing post's status (every packet left all the same); 0xE0020001
// for a missing argument.
NDIS_STATUS mmacTidContextFlushPackets(TidContext* context, FlowContext* flow);
// The station goes: its packets are dropped as by the flush. Same results.
NDIS_STATUS mmacTidContextFree(TidContext* context, FlowContext* flow);
// Appends the packet and counts it (queued, total, header copy + payload bytes).
NDIS_STATUS mmacTidContextPacketInsert(TidContext* context, FlowContext* flow, MacPacket* packet);
// A packet of the context completed: the totals fall; never below 0.
NDIS_STATUS mmacTidContextPacketReleased(TidContext* context, FlowContext* flow, MacPacket* packet);
// The LEGACY state's extraction: the oldest queued packet, unlinked; none when empty.
MacPacket* mmacTidContextPacketExtract(TidContext* context);
// Packets waiting in the context; 0 for none.
inline ULONG mmacTidContextGetQueuedPacketCount(const TidContext* context) {
  return context && context->queue.count > 0 ? static_cast<ULONG>(context->queue.count) : 0;
}
// Packets inserted and not yet released.
inline ULONG mmacTidContextGetTotalPacketCount(const TidContext* context) { return context->totalPackets; }
