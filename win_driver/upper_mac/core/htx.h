// The upper transmit service ("HmacTxService", upper service 7): the send road between the
// NDIS binding and the lower MAC, its completion, the driver-built frames of the other
// upper services, the SV and access-point IP filters, and the transmit gate.
#pragma once

#include <stddef.h>

#include "platform/ndis/dot11.h"
#include "win_driver/framework/flow.h"
#include "win_driver/framework/packet.h"
#include "win_driver/upper_mac/core/hmac_adl.h"
#include "win_driver/upper_mac/core/hmac.h"

constexpr ULONG TX_MODE_CLOSED = 0;
constexpr ULONG TX_MODE_OPEN = 1;
constexpr ULONG TX_MODE_SV_FILTER = 2;

constexpr ULONG kHtxQuietRunning = 2;
constexpr ULONG kHtxMaxDriverPayload = 2322;  // largest body of a driver-built frame
constexpr ULONG kDot11HeaderBytes = 24;

constexpr ULONG OID_VOKRA_PAN_IP_FILTER = 0xFF100208;
constexpr ULONG OID_SV_TX_FILTER_MODE = 0xFF400060;

// ---- Event records (flow arena; layouts of the service's events) -------------------------

// Data of HMAC_EV_TX_PACKET_INIT, HMAC_EV_OMX_TX_PACKET and HMAC_EV_TX_PACKET_COMPLETE.
struct TxPacketEventRecord {
  SendNblList lists;  // the array's list as received (made up for a driver-built frame)
  PacketQueue* queue;
  MacPacket* packet;
  ULONG flags;        // per-packet flags (kTxPktFlag*)
  UCHAR last;         // this packet ends its array
  OsPacket* nbl;
  UCHAR sendContextPresent;
  DOT11_EXTSTA_SEND_CONTEXT sendContext;
};

// Data of HMAC_EV_TX_SLS_HEADER_CONFIG and HMAC_EV_TX_PACKET_HEADER.
struct TxHeaderRecord {
  UCHAR* headerCopy;
  ULONG capacity;
  ULONG* headerCopyLength;
  ULONG destinationLow;   // destination bytes 0-3
  USHORT destinationHigh; // bytes 4-5
  ULONG apPort;
  UCHAR* refused;
  UCHAR internal;
  UCHAR directLink;  // 1: straight to the destination over a direct link (the QoS service's)
};

// Data of HMAC_EV_TX_QOS_CLASSIFICATION.
struct TxClassifyRecord {
  UCHAR* headerCopy;
  ULONG capacity;
  ULONG* headerCopyLength;
  OsPacket* nbl;
  UCHAR* refused;
  TxPacketInfo* info;
};

// Data of HMAC_EV_TX_MSDU.
struct TxMsduRecord {
  UCHAR* headerCopy;
  ULONG capacity;
  ULONG* headerCopyLength;
  OsPacket* nbl;
  UCHAR* refused;
  ULONG* flags;  // the TxPacketInfo's flags (security ORs in kTxPktFlagEapol)
  DOT11_EXTSTA_SEND_CONTEXT* sendContext;  // none when the list had no send context
};

// Data of HMAC_EV_TX_LLC_HEADER.
struct TxLlcRecord {
  PacketQueue* queue;
  TxPacketInfo* info;
  UCHAR* refused;
  MacPacket* packet;
  MpdlMacHeader header;
};

// Data of HMAC_EV_TX_ALLOC_SGL.
struct TxSglRequest {
  PacketQueue* queue;
  MacPacket* packet;
  UCHAR atDispatch;
};

// Data of HMAC_EV_TX_PACKET_RECONSTRUCT.
struct TxReconstructRecord {
  MacPacket* packet;
  OsSgList* list;  // none for a copy or a driver-built frame
  UCHAR present;
  UCHAR* refused;
};

// Data of HMAC_EV_TX_MGMT_FRAME: a whole frame, 24-byte header first, in the layout the
// management-frame service posts (its TxMgmtFrameRecord). Only the frame and the variant
// are read here.
struct TxMgmtFrameRequest {
  const UCHAR* frame;
  ULONG length;
  ULONG requestWord;  // the building request's first four bytes
  PVOID context;
  ULONG dataLength;
  ULONG variant;  // 1: a frame of the access-point port
};

// Data of HMAC_EV_TX_DATA_FRAME: what follows the 802.11 header (LLC header and data).
struct TxDataFrameRequest {
  const UCHAR* payload;
  ULONG payloadLength;
  UCHAR destination[6];
  UCHAR source[6];  // only with kTxPktFlagRelayed
  ULONG flags;      // kTxPktFlagPowerMgmt, kTxPktFlagNullData, kTxPktFlagSdk (handle in bits 13-16), kTxPktFlagRelayed
  ULONG apPort;
};
// The 32-byte request its posters build.
static_assert(sizeof(TxDataFrameRequest) == 32 && offsetof(TxDataFrameRequest, destination) == 12 &&
              offsetof(TxDataFrameRequest, flags) == 24);

// Data of HMAC_EV_TX_MGMT_COMPLETE: this fixed part, then the body as it was sent.
struct TxMgmtCompleteRecord {
  ULONG subtype;         // frame control first byte AND 0xF0
  ULONG transmitResult;  // 1: delivered; 0 when the lower MAC wrote none
  UCHAR receiver[6];
  ULONG apPort;
};
// Its readers take the receiver at byte 8 and the body from byte 20.
static_assert(sizeof(TxMgmtCompleteRecord) == 20 && offsetof(TxMgmtCompleteRecord, receiver) == 8);

// The TxPacketInfo without its header copy.
constexpr ULONG kTxPacketInfoFixedBytes = offsetof(TxPacketInfo, headerCopy);
// Data of HMAC_EV_TX_DATA_COMPLETE.
struct TxDataCompleteRecord {
  ULONG status;
  ULONG transmitResult;
  UCHAR info[kTxPacketInfoFixedBytes];
  UCHAR receiver[6];
};
static_assert(offsetof(TxDataCompleteRecord, info) == 8 && offsetof(TxDataCompleteRecord, receiver) == 8 + kTxPacketInfoFixedBytes);

// Data of HMAC_EV_CCX_PACKET_SEND_COMPLETE (indicated unchanged: external layout).
struct CcxSendCompleteRecord {
  ULONG handle;  // bits 13-16 of the TxPacketInfo flags
  UCHAR zero[36];
  UCHAR status;
  UCHAR zero2[7];
};
static_assert(sizeof(CcxSendCompleteRecord) == 48 && offsetof(CcxSendCompleteRecord, status) == 40);

// OID_VOKRA_PAN_IP_FILTER buffer head; address then mask follow (4 or 16 bytes each).
struct PanIpFilterOidHead {
  ULONG length;  // address plus mask: 8 (IPv4) or 32 (IPv6)
  ULONG enable;  // 1: on; 0 and 2: off
  ULONG family;  // 0 IPv4, 1 IPv6
};
static_assert(sizeof(PanIpFilterOidHead) == 12);

// ---- Entry points ----------------------------------------------------------------------

// Creates the service (PASSIVE_LEVEL, upper MAC construction): context, the "W3Tx" list
// pool, the packet lookaside lists; subscribes HMAC_EV_INIT. 0, STATUS_INSUFFICIENT_RESOURCES
// or STATUS_UNSUCCESSFUL (no pool).
NDIS_STATUS htxAddService(FlowProcessor* fp, ULONG serviceId, MacService** out);
// Frees the service (PASSIVE_LEVEL, upper MAC destruction, after the lower MAC is gone):
// scatter-gather DMA deregistered, the list pool freed when none of its lists is out.
NDIS_STATUS htxRemoveService(MacService* service);
// The scatter-gather callback for a packet of the service (DISPATCH_LEVEL, from
// MiniportProcessSGList): the packet's hand-down step, in the requesting handler's flow when
// delivered inside its request, else in a flow of its own; with no flow, refused at once.
void hmacTxProcessSGList(PVOID context, OsSgList* list);
// Ends a packet of the service whose completion could not start an upper flow (up to
// DISPATCH_LEVEL): its list completes with `status` and no completion event is posted.
// Packets of an upper MAC without this service only get a breadcrumb.
void htxCompletePacketWithoutFlow(FlowProcessor* fp, MacPacket* packet, ULONG status);
