// Internals of the upper transmit service shared by its files.
#pragma once

#include "win_driver/upper_mac/core/htx.h"

struct PanIpFilterEntry {
  ULONG length;
  ULONG enable;
  ULONG family;
  UCHAR first[4];
};

// Flush kinds of the gate.
constexpr ULONG kHtxFlushStation = 0x1;
constexpr ULONG kHtxFlushAccessPoint = 0x2;

struct HtxService {
  MacService head;
  ULONG txMode;
  NDIS_HANDLE nblPool;
  UCHAR poolOwned;
  NDIS_HANDLE ndisHandle;
  NDIS_HANDLE dmaHandle;
  ULONG sgListSize;
  volatile LONG heldNbls;
  KSPIN_LOCK lock;
  KIRQL irql;
  ULONG copyDecisionCount;
  UCHAR copyMode;
  UCHAR linkSuspended;
  ULONG lowerWatermark;
  ULONG upperWatermark;
  ULONG changeThreshold;
  volatile LONG dataInFlight;
  volatile LONG internalPackets;
  ULONG lifetime;
  ULONG flushInProgress;
  ULONG flushWaiting;  // kinds asked for while a flush ran: sent when it completes
  PanIpFilterEntry panFilter[2];
  UCHAR panMask[2][16];
  UCHAR panAddress[2][16];
  ULONG panClientAssociated;
  ULONG stationAssociated;
  volatile LONG quietState;
  UCHAR apAddress[6];
  UCHAR stationAddress[6];
};

// The queue of one array (or one driver-built frame). `outstanding` counts the packets
// that have not reached their hand-down step, plus one while the array is being split:
// the one who takes it to 0 hands the queue down, whatever the order of the callbacks.
struct HtxQueue {
  PacketQueue queue;
  volatile LONG outstanding;
  HtxService* service;
};

inline HtxService* htxOf(MacService* s) { return reinterpret_cast<HtxService*>(s); }
// The block of a packet made by prvhTxAddPacketToQueue, or none for another packet.
inline MacTxPacketBlock* htxBlockOf(MacPacket* p) {
  auto* b = reinterpret_cast<MacTxPacketBlock*>(p);
  return p && p->sgRecord == &b->sg ? b : nullptr;
}
inline HtxQueue* htxQueueOf(PacketQueue* q) { return reinterpret_cast<HtxQueue*>(q); }
static_assert(offsetof(HtxQueue, queue) == 0);

// ---- htx_service.cpp ----
NDIS_STATUS htxHandleInitEvent(MacService* service, FlowContext* flow, MacEvent* event);
// A queue record with one hold (the caller's); none when out of memory.
HtxQueue* prvhTxAllocQueue(HtxService* s);
void prvhTxFreeQueue(HtxQueue* q);
// A zeroed MacPacket (its list buffer aside) at the tail of the queue, with its information
// and scatter-gather record inside it and `nbl` (may be none) linked to it; counted in the
// queue.
NDIS_STATUS prvhTxAddPacketToQueue(HtxService* s, OsPacket* nbl, HtxQueue* q, MacPacket** out);
void prvhTxFreeMacPacket(MacPacket* packet);
// The packet reached its hand-down step (ready, or refused with its mark set): takes one
// off its queue and hands the queue down at 0. `flow` may be none (no flow could start).
void prvhTxPacketDone(HtxService* s, FlowContext* flow, MacPacket* packet);
// Drops the caller's hold on the queue; the queue goes down when it was the last.
void prvhTxReleaseHold(HtxService* s, FlowContext* flow, HtxQueue* q);
// Marks the packet refused and ends its part of the array (prvhTxPacketDone).
void prvhTxDropBeforeTx(HtxService* s, FlowContext* flow, MacPacket* packet);
// Starts the per-packet chain of a driver-built data frame (htx_complete.cpp's caller).
NDIS_STATUS prvhTxPostPacketInit(FlowContext* flow, const TxPacketEventRecord& seed);

// ---- htx_complete.cpp ----
NDIS_STATUS htxHandleTxCompleteEvent(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS htxHandleTxMgmtFrame(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS htxHandleTxDataFrame(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS htxHandleOidSvTxFilterMode(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS htxHandleOidIpFilter(MacService* service, FlowContext* flow, MacEvent* event);
// Ends a packet: HMAC_EV_TX_COMPLETE {packet, STATUS_UNSUCCESSFUL, refused 1} in `flow`,
// or, when no event can be posted there, the completion at once.
void prvhTxPostPacketCompletion(HtxService* s, FlowContext* flow, MacPacket* packet);
// The completion of one packet (the handler's body; `flow` may be none, then no
// completion events are posted).
void prvhTxCompletePacket(HtxService* s, FlowContext* flow, MacPacket* packet, ULONG status, ULONG refused);
// Whether an access-point frame may pass the IP filter (service lock held).
void prvhTxPanIpFilterPacket(HtxService* s, OsPacket* nbl, BOOLEAN* pass);
// Takes one off a count that must stay non-negative (breadcrumb when it was already 0).
void prvhTxDecrementPacketCount(volatile LONG* count, const char* name, ULONG line);

// ---- htx_sv_filter_ndis6.cpp (the build's form) ----
// TRUE when the array must be refused (a packet that is not an EAPOL frame, or unreadable).
BOOLEAN prvhTxSvFilter(const SendNblList* lists);

// ---- htx_gate.cpp ----
NDIS_STATUS htxHandleAssocSuccess(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS htxHandleClearMedium(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS htxHandleFlushComplete(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS htxHandlePanClientAssociation(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS htxHandleSuspendLink(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS htxHandleQuietModeEvent(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS htxHandleResetInit(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS htxHandleResetComplete(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS htxHandleNicSetupComplete(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS htxHandleHalt(MacService* service, FlowContext* flow, MacEvent* event);
