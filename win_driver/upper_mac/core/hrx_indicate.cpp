// The upper receive road: frame arrays sorted by kind, the services' look at each frame,
// the From-DS rewrite, A-MSDU subframes into blocks of their own, relay on the
// access-point port, and the lists made over the frames.
#include "platform/ndis/miniport.h"
#include "win_driver/framework/trace.h"
#include "win_driver/framework/util_mpdl.h"
#include "win_driver/lower_mac/core/mmac.h"
#include "win_driver/lower_mac/core/msys.h"
#include "win_driver/lower_mac/data_path/mrx.h"
#include "win_driver/upper_mac/core/hmac_adl.h"
#include "win_driver/upper_mac/core/hmac.h"
#include "win_driver/upper_mac/core/hmac_pt.h"
#include "win_driver/upper_mac/core/hrx_internal.h"
#include "win_driver/upper_mac/scan_connection/hmfm.h"

namespace {

constexpr ULONG kNetworkMonitorOn = 0x80000000;
constexpr ULONG kFcsBytes = 4;
constexpr ULONG kSubframeHeader = 14;
constexpr ULONG kRelayFlags = kTxPktFlagRelayed | kTxPktFlagDriverBuilt;  // with the given source address
constexpr USHORT kVlanStationPort = 1;
constexpr USHORT kVlanAccessPointPort = 2;
constexpr ULONG kPortAccessPoint = 1;
constexpr ULONG kMinControl = 10;  // frame control, duration, Address 1

constexpr UCHAR kRfc1042[6] = {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00};
constexpr UCHAR kBridgeTunnel[6] = {0xAA, 0xAA, 0x03, 0x00, 0x00, 0xF8};
// The synthetic 802.11 header and LLC laid over the front of a sniffer frame.
constexpr UCHAR kPhyPrefix[kPhyPrefixBytes] = {
    0x08, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0xAA, 0x03, 0x00, 0x00, 0x00, 0x52, 0x24};

enum class Kind { Data, Management, Control, Phy, Reserved };

MacPacket* packetOf(MacPacketLinks* links) { return reinterpret_cast<MacPacket*>(links); }
RxPacketInfo* infoOf(MacPacket* p) { return p ? static_cast<RxPacketInfo*>(p->info) : nullptr; }
// A frame the road can read a header of (frame control and three addresses).
bool hasHeader(const RxPacketInfo* info) { return info && info->frame && info->frameLength >= kMinHeader; }

// The management-frame service's view of a received frame's PHY part and port.
HmfmRxInfo mgmtInfoOf(const RxPacketInfo* info) {
  static_assert(sizeof(RxPhyPart) <= sizeof(info->phyInfo));
  RxPhyPart phy;
  RtlCopyMemory(&phy, info->phyInfo, sizeof(phy));
  HmfmRxInfo out{};
  out.signal = phy.rssi;
  out.afterSignal = phy.agc;
  out.channel = phy.channel;
  out.phyFlags = phy.phyFlags;
  out.timestamp = phy.timestamp;
  out.beaconTime = phy.beaconTimestamp;
  out.port = info->port;
  return out;
}

PacketQueue* queueOf(MacEvent* event) {
  return event->data && event->length >= sizeof(PacketQueue*) ? *static_cast<PacketQueue**>(event->data) : nullptr;
}

// One aligned word, stored atomically under the lock: a reader needs only its value.
bool isRunning(HrxService* s) { return ReadLongAcquire(reinterpret_cast<volatile LONG*>(&s->running)) != 0; }

// The lower MAC's word, read inline (0 when refused, as the query's value form gives it).
bool networkMonitor(HrxService* s) {
  FlowProcessor* fp = s->head.fp;
  ULONG mode = 0;
  if (mmacAlMpGetOrdinal(fp->adapter ? fp->adapter->lowerFp : nullptr, static_cast<USHORT>(MIB_NETWORK_MONITOR_MODE),
                         &mode) != NDIS_STATUS_SUCCESS)
    return false;
  return mode == kNetworkMonitorOn;
}

void swap6(UCHAR* a, UCHAR* b) {
  for (ULONG i = 0; i < 6; i++) {
    const UCHAR t = a[i];
    a[i] = b[i];
    b[i] = t;
  }
}

void write8021Q(OsPacket* nbl, ULONG port, UCHAR tid) {
  OsPacketSet8021Q(nbl, tid & 7, port == kPortAccessPoint ? kVlanAccessPointPort : kVlanStationPort);
}

// A list with one buffer over `length` bytes; null on failure (nothing kept).
OsPacket* makeList(HrxService* s, UCHAR* data, ULONG length) { return hrxTakeList(s, data, length); }

// Ends a packet that keeps no list. The done word is written first, so that the packet
// ends even when the flow arena cannot hold the return record.
void endPacket(FlowContext* flow, MacPacket* packet, NDIS_STATUS status) {
  if (RxPacketInfo* info = infoOf(packet)) InterlockedExchange(reinterpret_cast<volatile LONG*>(&info->listsLent), 0);
  if (prvhMacRxPostReturnPacketEvent(flow, packet, status) != NDIS_STATUS_SUCCESS) BREADCRUMB();
}

// Ends every packet still in the queue (those the road can no longer carry).
void endRest(FlowContext* flow, PacketQueue* queue, NDIS_STATUS status) {
  while (queue->first) {
    MacPacket* p = packetOf(queue->first);
    packetQueueRemove(queue, p);
    endPacket(flow, p, status);
  }
}

bool prvhRxIsIbssPolicy(HrxService* s) {
  bool ibss = false;
  MibLockRequest lock{};
  lock.varLenTable = s->head.varLenTable;
  imibAquireTblLock(s->mib, &lock);
  const void* record = mibOrdVarLenTblGet(s->head.varLenTable, MIB_VL_CONNECTION_POLICY);
  if (record && mibRecordGetLength(record) >= kPolicyInfrastructureModeOffset + sizeof(ULONG)) {
    ULONG mode = 0;
    RtlCopyMemory(&mode, static_cast<const UCHAR*>(record) + kPolicyInfrastructureModeOffset, sizeof(mode));
    ibss = mode == 0;
  }
  imibReleaseTblLock(s->mib, &lock);
  return ibss;
}

// ---- Data frames ----------------------------------------------------------------------

NDIS_STATUS prvhRxHandleDataFrameArray(HrxService* s, FlowContext* flow, PacketQueue* queue) {
  for (MacPacketLinks* l = queue->first; l; l = l->next) {
    RxPacketInfo* info = infoOf(packetOf(l));
    // Immediate frames and frames too short for a header reach no service.
    if (!hasHeader(info) || (info->flags & kRxPktFlagImmediate) || info->frameLength < hrxHeaderLength(info->frame))
      continue;
    if (!(info->frame[kAddress1] & 1)) mibOrdTblSet(s->head.ordTable, MIB_LAST_ACTIVITY_TIME, 1);
    auto* record = static_cast<RxIndicateRecord*>(cfAllocate(flow, sizeof(RxIndicateRecord)));
    if (record) *record = {info, info->frame, info->frameLength};
    if (!record || cfCreateAndPostEvent(flow, HMAC_EV_RX_CONNECT_PORT, 0, info, sizeof(*info)) != NDIS_STATUS_SUCCESS ||
        cfCreateAndPostEvent(flow, HMAC_EV_RX_DATA, 0, record, sizeof(*record)) != NDIS_STATUS_SUCCESS ||
        cfCreateAndPostEvent(flow, HMAC_EV_RX_DATA_FRAME, 0, record, sizeof(*record)) != NDIS_STATUS_SUCCESS) {
      BREADCRUMB();
      endRest(flow, queue, STATUS_UNSUCCESSFUL);
      return WDRV_STATUS_BAD_ARGUMENT;
    }
  }
  auto* data = static_cast<PacketQueue**>(cfAllocate(flow, sizeof(PacketQueue*)));
  if (!data) {
    BREADCRUMB();
    endRest(flow, queue, STATUS_UNSUCCESSFUL);
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  *data = queue;
  if (cfCreateAndPostEvent(flow, HMAC_EV_RX_DATA_INDICATE_INIT, 0, data, sizeof(*data)) != NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    endRest(flow, queue, STATUS_UNSUCCESSFUL);
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  return NDIS_STATUS_SUCCESS;
}

// Posts the list to the management-engine link; a list it cannot post is freed again.
NDIS_STATUS offerList(HrxService* s, FlowContext* flow, MacPacket* packet, OsPacket* nbl, bool subframe) {
  auto* data = static_cast<OsPacket**>(cfAllocate(flow, sizeof(OsPacket*)));
  if (data) *data = nbl;
  if (data && cfCreateAndPostEvent(flow, HMAC_EV_OMX_RX_PACKET, 0, data, sizeof(*data)) == NDIS_STATUS_SUCCESS)
    return NDIS_STATUS_SUCCESS;
  BREADCRUMB();
  hrxGiveList(s, nbl, subframe);
  if (packet->frameCarrier == nbl) packet->frameCarrier = nullptr;
  hrxTakeLent(infoOf(packet));
  return STATUS_INSUFFICIENT_RESOURCES;
}

// `header`: the frame's header length, which neither DS rewrite changes (a one-bit header
// stays 24 bytes, plus its QoS part).
NDIS_STATUS prvhRxAllocateMsduPacket(HrxService* s, FlowContext* flow, MacPacket* packet, UCHAR* frame, ULONG length,
                                     ULONG header) {
  RxPacketInfo* info = infoOf(packet);
  if (info->port == kPortAccessPoint && (frame[1] & (kFcToDs | kFcFromDs)) == kFcToDs) {
    // A client's ToDS frame shown as the access point would forward it: A1 the
    // destination, A2 the BSSID, A3 the source.
    UCHAR a1[6];
    RtlCopyMemory(a1, frame + kAddress1, 6);
    RtlCopyMemory(frame + kAddress1, frame + kAddress3, 6);
    RtlCopyMemory(frame + kAddress3, frame + kAddress2, 6);
    RtlCopyMemory(frame + kAddress2, a1, 6);
    frame[1] = static_cast<UCHAR>((frame[1] & ~kFcToDs) | kFcFromDs);
  }
  OsPacket* nbl = makeList(s, frame, length);
  if (!nbl) return STATUS_INSUFFICIENT_RESOURCES;
  packet->frameCarrier = nbl;
  OsPacketSetMacPacket(nbl, packet);
  write8021Q(nbl, info->port, header == kHrxQosHeaderBytes ? frame[24] : 0);
  hrxAddLent(info);
  return offerList(s, flow, packet, nbl, false);
}

NDIS_STATUS mpdlCreatePayloadFromAMSDU(HrxService* s, FlowContext* flow, MacPacket* packet, UCHAR* frame,
                                       ULONG length) {
  RxPacketInfo* info = infoOf(packet);
  InterlockedExchange(&packet->returnState, kRxReturnLater);
  packet->frameCarrier = nullptr;
  const UCHAR tid = frame[24] & 7;
  const UCHAR* at = frame + kHrxQosHeaderBytes;
  ULONG r = length - kHrxQosHeaderBytes;
  ULONG made = 0;
  // A split that made no list fails, so that the caller ends the packet.
  for (;;) {
    if (r < 1) return made ? NDIS_STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
    const ULONG bodyLength = r >= kSubframeHeader ? (ULONG(at[12]) << 8) | at[13] : 0;
    if (r < kSubframeHeader || r < bodyLength + kSubframeHeader) {
      BREADCRUMB();
      return made ? NDIS_STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
    }
    const ULONG step = (bodyLength + kSubframeHeader + 3) & ~3u;
    const UCHAR* body = at + kSubframeHeader;
    if (bodyLength > kHrxMaxSubframeBody) {
      // Does not fit a block behind its header: dropped, the next one is read.
      BREADCRUMB();
    } else {
      const bool rfc1042 = bodyLength >= 8 && RtlCompareMemory(body, kRfc1042, 6) == 6;
      const bool tunnel = bodyLength >= 6 && RtlCompareMemory(body, kBridgeTunnel, 6) == 6;
      if ((!rfc1042 && !tunnel) || (rfc1042 && ((body[6] == 0x81 && body[7] == 0x37) || (body[6] == 0x80 && body[7] == 0xF3))))
        BREADCRUMB();
      OsPacket* nbl = nullptr;
      UCHAR* block = hrxTakeBlock(s, &nbl);
      if (!block) {
        BREADCRUMB();
        return STATUS_INSUFFICIENT_RESOURCES;
      }
      const ULONG used = kHrxQosHeaderBytes + bodyLength;
      RtlCopyMemory(block, frame, kHrxQosHeaderBytes);
      RtlCopyMemory(block + kAddress3, at + 6, 6);
      RtlCopyMemory(block + kHrxQosHeaderBytes, body, bodyLength);
      // The block ends zeroed behind what was copied, as a block zeroed first would.
      RtlZeroMemory(block + used, kHrxBlockBytes - used);
      if (nbl) {
        hrxDescribeList(nbl, block, used);
      } else if (!(nbl = makeList(s, block, used))) {
        OsFreeFixedBlock(block);
        return STATUS_INSUFFICIENT_RESOURCES;
      }
      OsPacketSetMacPacket(nbl, packet);
      write8021Q(nbl, info->port, tid);
      hrxAddLent(info);
      const NDIS_STATUS offered = offerList(s, flow, packet, nbl, true);
      if (offered != NDIS_STATUS_SUCCESS) return offered;
      made++;
    }
    // The last subframe may lack its padding: r never wraps.
    if (step >= r) return made ? NDIS_STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
    r -= step;
    at += step;
  }
}

NDIS_STATUS prvhRxRepeatPacket(HrxService*, FlowContext* flow, RxPacketInfo* info) {
  if (info->port != kPortAccessPoint) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  const UCHAR* frame = info->frame;
  const ULONG header = hrxHeaderLength(frame);
  const ULONG bodyLength = info->frameLength - header;
  auto* request = static_cast<TxDataFrameRequest*>(cfAllocate(flow, sizeof(TxDataFrameRequest)));
  auto* body = static_cast<UCHAR*>(cfAllocate(flow, bodyLength ? bodyLength : 1));
  if (!request || !body) {
    BREADCRUMB();
    BREADCRUMB();
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  RtlCopyMemory(body, frame + header, bodyLength);
  *request = {};
  request->payload = body;
  request->payloadLength = bodyLength;
  RtlCopyMemory(request->destination, frame + kAddress3, 6);
  RtlCopyMemory(request->source, frame + kAddress2, 6);
  request->flags = kRelayFlags;
  request->apPort = 1;
  if (cfCreateAndPostEvent(flow, HMAC_EV_TX_DATA_FRAME, 0, request, sizeof(*request)) != NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  return NDIS_STATUS_SUCCESS;
}

// ---- Management, control and sniffer frames --------------------------------------------

NDIS_STATUS prvhRxHandleMgmtFrameArray(HrxService* s, FlowContext* flow, PacketQueue* queue) {
  for (MacPacketLinks* l = queue->first; l; l = l->next) {
    RxPacketInfo* info = infoOf(packetOf(l));
    if (!hasHeader(info) || (info->flags & kRxPktFlagImmediate)) continue;
    const UCHAR* frame = info->frame;
    if (RtlCompareMemory(frame + kAddress1, s->stationAddress, 6) == 6 && (frame[0] & 0xF0) != kSubtypeProbeResponse)
      mibOrdTblSet(s->head.ordTable, MIB_LAST_ACTIVITY_TIME, 1);
    if (cfCreateAndPostEvent(flow, HMAC_EV_RX_CONNECT_PORT, 0, info, sizeof(*info)) != NDIS_STATUS_SUCCESS) {
      BREADCRUMB();
      endRest(flow, queue, STATUS_UNSUCCESSFUL);
      return WDRV_STATUS_BAD_ARGUMENT;
    }
    InterlockedExchange(reinterpret_cast<volatile LONG*>(&info->listsLent), 0);
    // The management-frame service reads the receive fields from its own record; the
    // nested flow runs to its end here, so the record may live on the stack.
    const HmfmRxInfo mgmtInfo = mgmtInfoOf(info);
    const RxMgmtFrameRecord record{&mgmtInfo, info->frame, info->frameLength};
    if (fpStartFlowWithEvent(s->head.fp, HMAC_EV_RX_MGMT_FRAME, 0, &record, sizeof(record)) != NDIS_STATUS_SUCCESS)
      BREADCRUMB();
  }
  auto* data = static_cast<PacketQueue**>(cfAllocate(flow, sizeof(PacketQueue*)));
  if (data) *data = queue;
  if (!data || cfCreateAndPostEvent(flow, HMAC_EV_RX_MGMT_INDICATE, 0, data, sizeof(*data)) != NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    endRest(flow, queue, STATUS_UNSUCCESSFUL);
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  return NDIS_STATUS_SUCCESS;
}

// A list over the whole frame (with its FCS in network-monitor mode, when the buffer
// holds it), stored in the packet. A failure ends the packet.
NDIS_STATUS prvhRxCreateNdisPacket(HrxService* s, FlowContext* flow, MacPacket* packet, bool monitor) {
  RxPacketInfo* info = infoOf(packet);
  ULONG length = info->frameLength;
  if (monitor && length + kFcsBytes <= kHrxBlockBytes) length += kFcsBytes;
  OsPacket* nbl = makeList(s, info->frame, length);
  if (!nbl) {
    BREADCRUMB();
    endPacket(flow, packet, STATUS_UNSUCCESSFUL);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  packet->frameCarrier = nbl;
  OsPacketSetMacPacket(nbl, packet);
  write8021Q(nbl, info->port, 0);
  return NDIS_STATUS_SUCCESS;
}

enum class Direct { Management, Control, Phy };

// Lists for the management, control and sniffer arrays, indicated one by one.
NDIS_STATUS indicateDirect(HrxService* s, FlowContext* flow, PacketQueue* queue, Direct kind) {
  const bool running = isRunning(s);
  const bool monitor = kind != Direct::Phy && networkMonitor(s);
  NDIS_STATUS result = NDIS_STATUS_SUCCESS;
  // Made first, then indicated: the outstanding count covers every list before the first
  // can come back.
  OsPacket* head = nullptr;
  OsPacket** tail = &head;
  LONG made = 0;
  while (queue->first) {
    MacPacket* p = packetOf(queue->first);
    packetQueueRemove(queue, p);
    RxPacketInfo* info = infoOf(p);
    const ULONG least = kind == Direct::Phy ? kPhyPrefixBytes : kind == Direct::Management ? kMinHeader : kMinControl;
    if (!info || !info->frame || info->frameLength < least) {
      BREADCRUMB();
      endPacket(flow, p, STATUS_UNSUCCESSFUL);
      continue;
    }
    if (kind == Direct::Management && (info->notAccepted || !running)) {
      endPacket(flow, p, NDIS_STATUS_SUCCESS);
      continue;
    }
    if (kind == Direct::Control && info->notAccepted) {
      endPacket(flow, p, STATUS_UNSUCCESSFUL);
      continue;
    }
    if (kind == Direct::Phy) RtlCopyMemory(info->frame, kPhyPrefix, kPhyPrefixBytes);
    result = prvhRxCreateNdisPacket(s, flow, p, monitor);
    if (result != NDIS_STATUS_SUCCESS) continue;
    hrxAddLent(info);
    *tail = static_cast<OsPacket*>(p->frameCarrier);
    tail = OsPacketNextLink(*tail);
    made++;
  }
  if (!made) return result;
  InterlockedAdd(&s->outstanding, made);
  LONG notKept = 0;
  for (OsPacket* nbl = head; nbl;) {
    OsPacket* next = OsPacketNext(nbl);
    OsPacketSetNext(nbl, nullptr);
    notKept += static_cast<LONG>(hrxIndicateList(s, nbl, OsPacketGetMacPacket(nbl)));
    nbl = next;
  }
  if (notKept) InterlockedAdd(&s->outstanding, -notKept);
  return result;
}

// A control array: a consumed packet ends with STATUS_UNSUCCESSFUL, every other gets a list.
NDIS_STATUS prvhRxHandleControlFrameArray(HrxService* s, FlowContext* flow, PacketQueue* queue) {
  return indicateDirect(s, flow, queue, Direct::Control);
}

// A sniffer array: each frame gets the synthetic 32-byte prefix over its first bytes and a list.
NDIS_STATUS prvhRxIndicatePhyFrames(HrxService* s, FlowContext* flow, PacketQueue* queue) {
  return indicateDirect(s, flow, queue, Direct::Phy);
}

}  // namespace

NDIS_STATUS hrxHandleNotifyRcvFrame(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  HrxService* s = hrxOf(service);
  PacketQueue* queue = queueOf(event);
  if (!queue) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  if (!queue->first) return NDIS_STATUS_SUCCESS;
  RxPacketInfo* info = infoOf(packetOf(queue->first));
  if (!info || !info->frame) {
    // Nothing tells the kind: the array is ended rather than kept.
    BREADCRUMB();
    endRest(flow, queue, STATUS_UNSUCCESSFUL);
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  Kind kind = Kind::Reserved;
  if (info->flags & kRxPktFlagPhyDiagnostic)
    kind = Kind::Phy;
  else if (info->frameLength >= 1) {
    switch (info->frame[0] & kFcTypeMask) {
      case kFcTypeData: kind = Kind::Data; break;
      case kFcTypeControl: kind = Kind::Control; break;
      case kFcTypeManagement: kind = Kind::Management; break;
      default: kind = Kind::Reserved; break;
    }
  }
  switch (kind) {
    case Kind::Data: return prvhRxHandleDataFrameArray(s, flow, queue);
    case Kind::Management: return prvhRxHandleMgmtFrameArray(s, flow, queue);
    case Kind::Control: return prvhRxHandleControlFrameArray(s, flow, queue);
    case Kind::Phy: return prvhRxIndicatePhyFrames(s, flow, queue);
    case Kind::Reserved: break;
  }
  // The reserved type: nothing can use the frames, so they are ended.
  BREADCRUMB();
  endRest(flow, queue, STATUS_UNSUCCESSFUL);
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS hrxHandleMgmtIndicate(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  PacketQueue* queue = queueOf(event);
  if (!queue) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  return indicateDirect(hrxOf(service), flow, queue, Direct::Management);
}

NDIS_STATUS hrxHandleDataIndicateInit(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  HrxService* s = hrxOf(service);
  PacketQueue* queue = queueOf(event);
  if (!queue) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  const bool running = isRunning(s);
  int monitor = -1;  // read once, when a frame needs it (an A-MSDU's subframes do not)
  int ibss = -1;     // likewise
  NDIS_STATUS result = NDIS_STATUS_SUCCESS;
  while (queue->first) {
    MacPacket* p = packetOf(queue->first);
    packetQueueRemove(queue, p);
    RxPacketInfo* info = infoOf(p);
    if (!hasHeader(info) || info->frameLength < hrxHeaderLength(info->frame)) {
      // Shorter than its own header: no payload to speak of.
      BREADCRUMB();
      endPacket(flow, p, STATUS_UNSUCCESSFUL);
      result = STATUS_UNSUCCESSFUL;
      continue;
    }
    UCHAR* frame = info->frame;
    const ULONG header = hrxHeaderLength(frame);
    const ULONG payload = info->frameLength - header;
    // A frame security refused is not relayed either.
    if (info->port == kPortAccessPoint && info->relay && !info->notAccepted && payload)
      prvhRxRepeatPacket(s, flow, info);
    if (payload == 0 || info->notAccepted || !running) {
      if (!info->notAccepted) {
        BREADCRUMB();
        BREADCRUMB();
      }
      endPacket(flow, p, info->notAccepted ? NDIS_STATUS_SUCCESS : STATUS_UNSUCCESSFUL);
      result = NDIS_STATUS_SUCCESS;
      continue;
    }
    // Only a frame with neither DS bit: a ToDS frame rewritten so would claim the
    // four-address header it does not have.
    if ((frame[1] & (kFcToDs | kFcFromDs)) == 0 && info->port != kPortAccessPoint) {
      if (ibss < 0) ibss = prvhRxIsIbssPolicy(s) ? 1 : 0;
      if (!ibss) {
        frame[1] |= kFcFromDs;
        swap6(frame + kAddress2, frame + kAddress3);
      }
    }
    ULONG length = info->frameLength;
    if (header == kHrxQosHeaderBytes && (frame[24] & 0x80)) {
      // Subframes are split from the frame alone: the FCS behind it is no subframe data.
      info->flags |= kRxPktFlagAmsdu;
      result = mpdlCreatePayloadFromAMSDU(s, flow, p, frame, length);
    } else {
      if (monitor < 0) monitor = networkMonitor(s) ? 1 : 0;
      if (monitor && length + kFcsBytes <= kHrxBlockBytes) length += kFcsBytes;
      result = prvhRxAllocateMsduPacket(s, flow, p, frame, length, header);
    }
    if (result != NDIS_STATUS_SUCCESS &&
        InterlockedCompareExchange(reinterpret_cast<volatile LONG*>(&info->listsLent), 0, 0) == 0)
      endPacket(flow, p, STATUS_UNSUCCESSFUL);
  }
  return result;
}
