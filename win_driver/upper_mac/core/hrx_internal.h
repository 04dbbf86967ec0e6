// The upper receive service's context and the helpers its files share.
#pragma once

#include "platform/kernel/kernel.h"
#include "win_driver/framework/flow.h"
#include "win_driver/framework/mib.h"
#include "win_driver/upper_mac/core/hrx.h"

struct HrxService {
  MacService head;
  NDIS_HANDLE ndisHandle;
  NDIS_HANDLE nblPool;
  UCHAR poolOwned;
  volatile LONG outstanding;  // lists with NDIS, interlocked
  ULONG running;              // written under `lock` (atomically), read with acquire without it
  KSPIN_LOCK lock;
  KIRQL irql;
  Mib* mib;
  UCHAR stationAddress[6];
  UCHAR apAddress[6];
  // Lists of `nblPool` given back, each with its one buffer and one MDL, chained by next
  // and taken again for the next frames (at most kHrxSpareLists); under `spareLock`.
  KSPIN_LOCK spareLock;
  OsPacket* spare;
  ULONG spareCount;
  // Subframe lists given back with their 4 KiB block still behind the MDL (at most
  // kHrxSpareBlocks), taken again with the block for the next subframes; under `spareLock`.
  OsPacket* spareBlocks;
  ULONG spareBlockCount;
  // One more kept list, ahead of `spare`, taken and given back by interlocked pointer
  // exchange without the lock: null or a list nobody else holds.
  PVOID volatile hotList;
};

constexpr ULONG kHrxSpareLists = 64;
constexpr ULONG kHrxSpareBlocks = 16;

inline HrxService* hrxOf(MacService* service) { return reinterpret_cast<HrxService*>(service); }

// Frame-control bits and layouts the receive road reads.
constexpr UCHAR kFcTypeMask = 0x0C;
constexpr UCHAR kFcTypeManagement = 0x00;
constexpr UCHAR kFcTypeControl = 0x04;
constexpr UCHAR kFcTypeData = 0x08;
constexpr UCHAR kFcTypeReserved = 0x0C;
constexpr UCHAR kFcQosSubtype = 0x80;
constexpr UCHAR kFcToDs = 0x01;
constexpr UCHAR kFcFromDs = 0x02;
constexpr UCHAR kFcOrder = 0x80;  // second byte
constexpr UCHAR kSubtypeProbeResponse = 0x50;
constexpr ULONG kAddress1 = 4, kAddress2 = 10, kAddress3 = 16;
constexpr ULONG kMinHeader = 24;
constexpr ULONG kPhyPrefixBytes = 32;
// The active policy record's infrastructure-mode word (0: an IBSS connection).
constexpr ULONG kPolicyInfrastructureModeOffset = 404;

// Header length by the frame control: 24, 30 with both DS bits, +2 for QoS data, +4 more
// with the Order bit.
inline ULONG hrxHeaderLength(const UCHAR* frame) {
  ULONG length = (frame[1] & (kFcToDs | kFcFromDs)) == (kFcToDs | kFcFromDs) ? 30 : 24;
  if ((frame[0] & kFcTypeMask) == kFcTypeData && (frame[0] & kFcQosSubtype)) {
    length += 2;
    if (frame[1] & kFcOrder) length += 4;
  }
  return length;
}

// Ends a packet that keeps no list: its done word (the lower MAC takes the buffer back when
// its indicate call returns) and HMAC_EV_RX_RETURN_PACKET {packet, no list, status, 0}.
NDIS_STATUS prvhMacRxPostReturnPacketEvent(FlowContext* flow, MacPacket* packet, NDIS_STATUS status);
// Takes one lent list off the packet without going below 0; the count left.
LONG hrxTakeLent(RxPacketInfo* info);
void hrxAddLent(RxPacketInfo* info);

// hmacAlMpIndicateReceivePacket for the service's own lists: a list freed here is given
// back to the service.
ULONG hrxIndicateList(HrxService* s, OsPacket* nbl, MacPacket* packet);

NDIS_STATUS hrxHandleNotifyRcvFrame(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS hrxHandleDataIndicateInit(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS hrxHandleDataIndicateComplete(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS hrxHandleMgmtIndicate(MacService* service, FlowContext* flow, MacEvent* event);

// ---- hrx_lists_ndis6.cpp: the build's lists ----
// Frees every kept list (and the blocks kept with subframe lists). Up to DISPATCH_LEVEL,
// takes spareLock briefly; the service's removal, once no list can come back.
void freeSpareLists(HrxService* s);
// A list with one buffer over `length` bytes at `data`, from the service's pool: a kept
// list described anew, else an MDL and a list allocated; null on failure (nothing kept).
// IRQL <= DISPATCH_LEVEL; takes the service's spareLock briefly, no other lock held needed.
OsPacket* hrxTakeList(HrxService* s, UCHAR* data, ULONG length);
// A subframe's 4 KiB block: one kept with its list (*list set; describe the list with
// hrxDescribeList once the block is filled), else a new block (*list null); null when
// none can be had. IRQL <= DISPATCH_LEVEL, takes spareLock briefly.
UCHAR* hrxTakeBlock(HrxService* s, OsPacket** list);
// Describes a kept list (one buffer, one MDL) anew over `length` bytes at `data`, as
// the pool and NdisAllocateMdl hand them out.
void hrxDescribeList(OsPacket* nbl, UCHAR* data, ULONG length);
// Frees a list made over a frame, or over a subframe's block (the block is freed too). A
// list of the service's pool is kept for reuse while there is room (a subframe's with its block). Call only once NDIS and
// the driver are done with the list; IRQL <= DISPATCH_LEVEL, takes spareLock briefly.
void hrxGiveList(HrxService* s, OsPacket* nbl, bool subframe);
