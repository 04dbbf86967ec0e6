// The packet records every layer shares: a frame travels between NDIS, the upper MAC and
// the lower MAC as a MacPacket head (linked into PacketQueues) followed by its transmit or
// receive information. The services that fill the fields are the owners named below.
#pragma once

#include <stddef.h>

#include "win_driver/framework/memory.h"
#include "win_driver/framework/packet_view.h"

struct TxPacketInfo;
struct RxPacketInfo;
struct MmacFragDesc;

// The scatter-gather record of a transmit block from NDIS (behind its TxPacketInfo).
struct MacPacketSgRecord {
  OsSgList* list;
  NDIS_HANDLE dmaHandle;
  OsPacket* netBufferList;
  ULONG bufferSize;  // 256
  PVOID buffer;
};
constexpr ULONG kMacPacketSgBufferBytes = 256;

constexpr ULONG64 kMacPacketKindNdis = 0;
constexpr ULONG64 kMacPacketKindControlFrame = 1;  // built by the lower MAC, inside its fragment descriptor
// A transmit packet whose information pointer holds this is refused by completion.
constexpr ULONG_PTR kMacPacketInfoRetired = 0xDEADBEAF;

// Return state of a received packet (compare-and-swap between NDIS's return and the
// indicating side).
constexpr LONG kRxReturnIndicating = 0;
constexpr LONG kRxReturnHeldByNdis = 1;
constexpr LONG kRxReturnEarly = 2;  // returned while still being indicated: the indicating side frees it
constexpr LONG kRxReturnLater = 3;  // NDIS's return hands the packet back to the upper MAC

struct MacPacket {
  MacPacketLinks links;  // next, previous: kept by the PacketQueue operations
  // The build's packet holding the frame (an OsPacket: a NET_BUFFER_LIST in NDIS 6); for
  // a lower-MAC control frame its payload; null for a received A-MSDU parent.
  PVOID frameCarrier;
  ULONG64 kind;
  PacketQueue* owningQueue;  // cleared whenever the packet leaves a queue
  PVOID info;                // TxPacketInfo or RxPacketInfo
  PVOID context;             // transmit: the upper transmit service; receive: the lower descriptor
  MacPacketSgRecord* sgRecord;
  MmacFragDesc* fragDesc;    // block-ack path only
  ULONG* freeAtOnce;         // receive: written 1 by the upper side when it keeps nothing
  LONG returnState;
  // Bytes at frameCarrier when it is a control frame's payload (kind 1); 0 otherwise.
  ULONG carrierLength;
};
static_assert(offsetof(MacPacket, links) == 0, "queue operations link packets through their first bytes");

// TxPacketInfo flag bits.
constexpr ULONG kTxPktFlagDriverMgmt = 0x1;
constexpr ULONG kTxPktFlagDriverBuilt = 0x2;
constexpr ULONG kTxPktFlagLinkTest = 0x4;
constexpr ULONG kTxPktFlagEapol = 0x10;
constexpr ULONG kTxPktFlagPowerMgmt = 0x20;
constexpr ULONG kTxPktFlagLinkTest2 = 0x40;
constexpr ULONG kTxPktFlagNullData = 0x80;
constexpr ULONG kTxPktFlagCopied = 0x100;
constexpr ULONG kTxPktFlagFilterExempt = 0x200;
constexpr ULONG kTxPktFlagLeftInArray = 0x400;
constexpr ULONG kTxPktFlagAmsdu = 0x800;
constexpr ULONG kTxPktFlagSdk = 0x1000;
constexpr ULONG kTxPktFlagRelayed = 0x40000;

constexpr ULONG kTxPacketInfoSize = 192;
constexpr ULONG kTxPacketInfoAmsduSize = 146;
constexpr ULONG kTxHeaderCopyBytes = 64;

struct TxPacketInfo {
  ULONG size;
  ULONG payloadOffset;  // in the frame data: header length, plus the LLC once it moved into the copy
  ULONG payloadLength;
  ULONG headerCopyCapacity;
  ULONG headerCopyLength;
  ULONG flags;
  ULONG transmitResult;
  USHORT outstandingFragments;  // 0 = MSDU finished
  UCHAR outstandingMask;
  UCHAR fragmentsSent;
  UCHAR fragmentsFailed;
  UCHAR retries;
  UCHAR failureMarks;
  ULONG64 arrivalTime;          // system time, 100 ns
  ULONG64 arrivalMicroseconds;  // performance counter
  ULONG64 commitTime;
  ULONG64 completionMicroseconds;
  ULONG lifetime;  // 100 ns; 0xFFFFFFFF = none
  ULONG stationGeneration;
  ULONG queued;
  ULONG bytesSent;
  ULONG completionStatus;
  ULONG qosMark;
  ULONG port;  // 0 main station, 1 access-point port
  ULONG blockAckState;
  ULONG attempts;
  ULONG completionSeen;
  UCHAR lastOfArray;
  UCHAR refused;
  UCHAR dispatchLevel;
  UCHAR userPriority;  // the QoS classification's user priority (or TID)
  ULONG tsid;          // the admitted stream that carries the frame; 0xFFFFFFFF = none
  // 1: the QoS classification leaves a group-addressed frame non-QoS (the transmit
  // service marks packets of VLAN 2 that it did not build or relay).
  ULONG groupCheck;
  // 802.11 header (frame control first, receiver at byte 4, sequence control at 22),
  // then LLC/SNAP.
  UCHAR headerCopy[kTxHeaderCopyBytes];
};
static_assert(sizeof(TxPacketInfo) == kTxPacketInfoSize, "the size field tells the record's own size");

constexpr ULONG kRxPhyInfoBytes = 80;
constexpr ULONG kRxNativeContextBytes = 48;

// RxPacketInfo flag bits.
constexpr ULONG kRxPktFlagPhyDiagnostic = 0x1;
constexpr ULONG kRxPktFlagPromiscuous = 0x4;
constexpr ULONG kRxPktFlagCopied = 0x8;
constexpr ULONG kRxPktFlagImmediate = 0x10;
constexpr ULONG kRxPktFlagKeep = 0x20;
constexpr ULONG kRxPktFlagAmsdu = 0x40;

struct RxPacketInfo {
  UCHAR* frame;  // 802.11 header first, IV gap removed
  ULONG frameLength;
  UCHAR phyInfo[kRxPhyInfoBytes];
  ULONG flags;
  UCHAR notAccepted;
  UCHAR multicastMatch;
  UCHAR relay;
  ULONG mpduStatus;
  ULONG port;
  ULONG listsLent;
  UCHAR notCounted;
  // The native 802.11 receive context every list of the packet points to; the lower MAC
  // writes its RSSI as dBm + 95, the first indication makes it dBm (rssiConverted).
  alignas(8) UCHAR nativeContext[kRxNativeContextBytes];
  UCHAR panFlag;
  UCHAR rssiConverted;
};

// The start step's header parse of a packet to send, kept with what it read (the packet, its
// first buffer's position, the flag word, the frame control) for the header step
// (upper transmit service). `valid` 0: nothing kept.
struct MacTxHeaderParse {
  OsPacket* nbl;
  OsPacketBuffer* nb;
  PMDL mdl;
  ULONG mdlOffset;
  ULONG dataLength;
  ULONG flags;
  USHORT frameControl;
  UCHAR valid;
  UCHAR* frame;
  ULONG headerLength;
  UCHAR* payload;
  ULONG llcLength;
};

// The transmit block the upper transmit service takes per packet to send.
struct MacTxPacketBlock {
  MacPacket head;
  TxPacketInfo info;
  MacPacketSgRecord sg;
  UCHAR sgBuffer[kMacPacketSgBufferBytes];
  // The scatter-gather request's hand-off (upper transmit service): kTxSgHandOffInCall
  // while its request is being made in a flow, kTxSgHandOffDelivered once the callback
  // left its list in sgHandOffList during that call; 0 otherwise.
  volatile LONG sgHandOff;
  OsSgList* sgHandOffList;
  MacTxHeaderParse parsed;
};
constexpr LONG kTxSgHandOffInCall = 1;
constexpr LONG kTxSgHandOffDelivered = 2;

// The packet's transmit information, or none when the pointer is missing or retired.
// No lock: a packet belongs to one flow at a time.
inline TxPacketInfo* macPacketTxInfo(const MacPacket* packet) {
  if (!packet || !packet->info || reinterpret_cast<ULONG_PTR>(packet->info) == kMacPacketInfoRetired) return nullptr;
  return static_cast<TxPacketInfo*>(packet->info);
}

// The lists of one NDIS send call; the binding builds it and the upper MAC's send event
// carries a copy.
struct SendNblList {
  OsPacket* first;
  OsPacket* cursor;
  LONG completionStatus;
  ULONG listCount;
  ULONG completedCount;
  UCHAR sendCompleteFlags;  // bit 0: completed at DISPATCH_LEVEL
  PVOID reserved;
};
