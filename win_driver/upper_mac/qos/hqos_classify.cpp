// The transmit classification (user priority, TSID, QoS header, admission-control
// downgrade), the video and voice activity and the QoS power-save vote.
#include <cstring>

#include "win_driver/framework/trace.h"
#include "win_driver/framework/util.h"
#include "win_driver/lower_mac/core/mmac_oids.h"
#include "win_driver/upper_mac/core/hmac_adl.h"
#include "win_driver/upper_mac/core/hmac_events.h"
#include "win_driver/upper_mac/core/hmac_pt.h"
#include "win_driver/upper_mac/core/hrx.h"
#include "win_driver/upper_mac/core/htx.h"
#include "win_driver/upper_mac/qos/hqos_internal.h"

const ULONG upToAc[18] = {kAcBestEffort, kAcBackground, kAcBackground, kAcBestEffort, kAcVideo, kAcVideo,
                          kAcVoice,      kAcVoice,      kAcNone,       kAcNone,       kAcNone,  kAcNone,
                          kAcNone,       kAcNone,       kAcNone,       kAcNone,       kAcVoice, kAcBestEffort};
const UCHAR acToUp[4] = {0, 2, 5, 7};

namespace {

constexpr ULONG kDot11Header = 24;
constexpr ULONG kQosDataHeader = 26;
constexpr USHORT kFcTypeMask = 0x000C;
constexpr USHORT kFcTypeData = 0x0008;
constexpr USHORT kFcQosSubtype = 0x0080;
constexpr USHORT kFcToDs = 0x0100;
constexpr USHORT kFcFromDs = 0x0200;
constexpr USHORT kFcOrder = 0x8000;
constexpr ULONG kEtherTypeEapol = 0x888E;

USHORT frameControl(const UCHAR* h) { return static_cast<USHORT>(h[0] | h[1] << 8); }

// Broadcast, or a group bit in a first byte other than 0xFF.
bool isGroupAddress(const UCHAR* a) {
  if (a[0] == 0xFF) {
    for (ULONG i = 1; i < 6; i++)
      if (a[i] != 0xFF) return false;
    return true;
  }
  return (a[0] & 1) != 0;
}

// The header length the frame control gives: 24, 30 with both DS bits, 2 more for QoS
// data and 4 more again with the order bit.
ULONG headerLengthOf(USHORT fc) {
  ULONG length = kDot11Header;
  if ((fc & (kFcToDs | kFcFromDs)) == (kFcToDs | kFcFromDs)) length = 30;
  if ((fc & kFcTypeMask) == kFcTypeData && (fc & kFcQosSubtype)) {
    length += 2;
    if (fc & kFcOrder) length += 4;
  }
  return length;
}

// The WLAN tag's WMM information of the packet's 802.1Q record: 0 when none.
ULONG wmmInformationOf(const OsPacket* packet) {
  NDIS_NET_BUFFER_LIST_8021Q_INFO q;
  q.Value = NET_BUFFER_LIST_INFO(packet, Ieee8021QNetBufferListInfo);
  return q.WLanTagHeader.WMMInfo;
}

// The peer's QoS dialect in an independent network, read under the station table's locker
// held shared. A group receiver has no peer of its own: it is left unclassified.
bool ibssPeerSpeaksQos(QosService* s, const UCHAR* receiver) {
  if (isGroupAddress(receiver)) return false;
  MibStationTable* table = s->staTable;
  if (!table) return false;
  bool qos = false;
  const KIRQL old = mibTblLockerEnterRead(table->locker);
  void* record = nullptr;
  if (mibStaTblGetLookup(table, receiver, 1, &record, nullptr) == NDIS_STATUS_SUCCESS && record)
    qos = static_cast<const QosStationRecord*>(record)->peerQosStyle != kPeerQosNone;
  mibTblLockerLeaveRead(table->locker, old);
  return qos;
}

// An admitted stream that carries the frame, looked up under the locker held shared: the
// descriptor's TSID, UP and lifetime. False when none does.
bool applyStream(QosService* s, OsPacket* packet, const UCHAR* receiver, TxPacketInfo* info) {
  MibStationTable* table = s->staTable;
  if (!table) return false;
  bool found = false;
  const KIRQL old = mibTblLockerEnterRead(table->locker);
  ULONG tsid = 0;
  ULONG streamUp = 0;
  ULONG policy = 0;
  QosStationRecord* sta = nullptr;
  if (prvhqosFindTSID(s, table, packet, info->userPriority, receiver, &tsid, &streamUp, &policy, &sta) ==
          NDIS_STATUS_SUCCESS &&
      sta && tsid < kQosTidRecords) {
    found = true;
    info->tsid = tsid;
    if (policy == 1)
      info->userPriority = static_cast<UCHAR>(streamUp);
    else if (policy == 2 || policy == 3)
      info->userPriority = static_cast<UCHAR>(tsid);
    const ULONG lifetime = sta->tids[tsid].uplinkTs.packetLifetime;
    if (lifetime) info->lifetime = lifetime;
  }
  mibTblLockerLeaveRead(table->locker, old);
  return found;
}

}  // namespace

UCHAR prvhqosAcmDowngrade(const QosService* s, UCHAR up) {
  ULONG ac = upToAc[up < 18 ? up : 0];
  if (ac >= kAcNone || !(s->acParams[ac].aciAifsn & kAcParamAcm)) return up;
  // Voice → video → best effort → background, moving on while the category reached also
  // requires admission; best effort goes to background untested.
  while (ac != kAcBackground && (s->acParams[ac].aciAifsn & kAcParamAcm)) {
    if (ac == kAcVoice)
      ac = kAcVideo;
    else if (ac == kAcVideo)
      ac = kAcBestEffort;
    else {
      ac = kAcBackground;
      break;
    }
  }
  return acToUp[ac];
}

void prvhqosClassifyPacket(QosService* s, FlowContext* flow, OsPacket* packet, ULONG* outUp, ULONG* outEapol) {
  (void)flow;
  *outUp = 0;
  *outEapol = 0;
  if (!packet) return;
  MDL* mdl = nullptr;
  UCHAR* data = nullptr;
  ULONG usable = 0;
  ULONG dataLength = 0;
  mpdlGetFirstBufferFromNetBufferSafe(packet, &mdl, &data, &usable, &dataLength);
  if (data && usable >= 2) {
    const ULONG header = headerLengthOf(frameControl(data));
    if (header + 8 <= usable && header + 8 <= dataLength) {
      const ULONG etherType = static_cast<ULONG>(data[header + 6]) << 8 | data[header + 7];
      if (etherType == kEtherTypeEapol) {
        *outUp = 7;
        *outEapol = 1;
        return;
      }
    }
  }
  LONG dscp = -1;
  LONG parserPriority = -1;
  PacketClassification c;
  if (CePacketParse(packet, &c) == NDIS_STATUS_SUCCESS) {
    if (c.marker != 0xFF) parserPriority = c.marker;
    if (c.etherType == kEtherTypeIpv4 && c.ipv4Header)
      dscp = c.ipv4Header[1] >> 2;
    else if (c.etherType == kEtherTypeIpv6 && c.ipv6Header)
      dscp = static_cast<LONG>(((c.ipv6Header[0] & 0x0F) << 4 | c.ipv6Header[1] >> 4) >> 2);
  }
  const ULONG wmm = wmmInformationOf(packet);
  const ULONG count = s->classifyMethodCount <= kQosClassifyMethodsMax ? s->classifyMethodCount : 0;
  for (ULONG i = 0; i < count; i++) {
    switch (s->classifyMethods[i]) {
      case 0:
        if (dscp >= 0 && dscp < static_cast<LONG>(kQosDscpValues)) {
          *outUp = s->dscpToUp[dscp];
          return;
        }
        break;
      case 1:
        if (parserPriority >= 0 && parserPriority <= 7) {
          *outUp = static_cast<ULONG>(parserPriority);
          return;
        }
        break;
      case 2:
        if (wmm >= 1 && wmm <= 7) {
          *outUp = wmm;
          return;
        }
        break;
      default:
        break;
    }
  }
}

void hqosRecordQosActivity(QosService* s) {
  mibOrdTblSet(s->ordTable, kQosOrdLastQosActivity, static_cast<ULONG>(hqosSystemTime() / 10000));
}

NDIS_STATUS prvhqosSendPowerMgmtOid(QosService* s) {
  if (!s) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  NDIS_STATUS status = 0;
  // One flow wins each change and sends its vote; the winner works the vote out again after
  // its send, so that a change that lost the swap meanwhile is not left unsent.
  for (;;) {
    const LONG allowed = (s->uapsdRequested || s->uapsdDeepSleep ||
                          (ReadLongAcquire(&s->qosTrafficActive) == 0 && s->admittedTsCount == 0))
                             ? 1
                             : 0;
    if (InterlockedCompareExchange(&s->powerSaveAllowed, allowed, 1 - allowed) != 1 - allowed) return status;
    BREADCRUMB();
    QosPowerVote vote{static_cast<UCHAR>(allowed), 1, 0, kQosPowerVoterIndex};
    switch (s->bssType) {
      case 1:
        status = hqosSendCommand(s, MMAC_CMD_POWER_MGMT_STATE, &vote, sizeof(vote));
        break;
      case 0:
        if (hmacAlPtSetOrdinal(s->head.fp, MIB_QOS_POWER_SAVE_STATE, allowed ? 0 : 1) != NDIS_STATUS_SUCCESS)
          BREADCRUMB();
        status = hqosSendCommand(s, MMAC_CMD_IBSS_POWER_MGMT_STATE, &vote, sizeof(vote));
        break;
      default:
        status = 0;
        break;
    }
  }
}

void prvhqosNoteVideoVoice(QosService* s, FlowContext* flow) {
  hqosRecordQosActivity(s);
  if (ReadLongAcquire(&s->qosTrafficActive) != 0 || InterlockedCompareExchange(&s->qosTrafficActive, 1, 0) != 0)
    return;
  prvhqosSendPowerMgmtOid(s);
  // Armed once per activity, after the vote: the timeout posts itself again for the rest of
  // the 10 s while frames keep coming. A termination that cancels the timeout first and
  // then clears the activity leaves either no activity or a timeout that clears it.
  if (cfCreateAndPostDelayedEvent(flow, HMAC_EV_QOS_TRAFFIC_INACTIVE_TIMEOUT, nullptr, 0, kQosInactivityTimeoutMs, 0) ==
      NDIS_STATUS_SUCCESS)
    return;
  BREADCRUMB();
  // No timeout to end it: give the activity back, so that the next frame arms one.
  if (InterlockedCompareExchange(&s->qosTrafficActive, 0, 1) == 1) prvhqosSendPowerMgmtOid(s);
}

NDIS_STATUS hqosHandleTxQosClassification(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  const auto* r = static_cast<const TxClassifyRecord*>(event->data);
  // The QoS control follows the 24-byte header, inside the header copy: a copy of another
  // length or without room for it is refused before any of it is read.
  if (!r || event->length < sizeof(*r) || !r->headerCopy || !r->headerCopyLength || !r->info ||
      *r->headerCopyLength != kDot11Header || r->capacity < kQosDataHeader)
    return BREADCRUMB(), WDRV_STATUS_BAD_ARGUMENT;
  QosService* s = qosOf(service);
  UCHAR* header = r->headerCopy;
  TxPacketInfo* info = r->info;
  const USHORT fc = frameControl(header);
  if ((fc & kFcTypeMask) != kFcTypeData) return NDIS_STATUS_SUCCESS;
  const UCHAR* receiver = header + 4;
  if (info->groupCheck == 1 && isGroupAddress(receiver)) return NDIS_STATUS_SUCCESS;
  info->tsid = kQosTsidNone;
  info->userPriority = 0;
  if (s->qosState != kQosStateActive) return NDIS_STATUS_SUCCESS;
  if (s->bssType == 0 && !ibssPeerSpeaksQos(s, receiver)) return NDIS_STATUS_SUCCESS;

  const bool nullFrame = (info->flags & kTxPktFlagNullData) != 0;
  if (s->uapsdRequested == 1 && nullFrame) {
    info->userPriority = 6;
  } else if (s->fixedTid < kQosNoFixedTid) {
    info->userPriority = static_cast<UCHAR>(s->fixedTid);
  } else if (s->uapsdRequested == 0 && nullFrame) {
    info->userPriority = 0;
  } else {
    ULONG up = 0;
    ULONG eapol = 0;
    prvhqosClassifyPacket(s, flow, r->nbl, &up, &eapol);
    info->userPriority = static_cast<UCHAR>(up <= 7 ? up : 0);
    if (!eapol && !(s->admittedTsCount != 0 && applyStream(s, r->nbl, receiver, info)))
      info->userPriority = prvhqosAcmDowngrade(s, info->userPriority);
  }

  USHORT qosControl = static_cast<USHORT>(header[24] | header[25] << 8);
  qosControl = static_cast<USHORT>((qosControl & ~0xF) | (info->userPriority & 0xF));
  const USHORT qosFc = static_cast<USHORT>(fc | kFcQosSubtype);
  header[0] = static_cast<UCHAR>(qosFc);
  header[1] = static_cast<UCHAR>(qosFc >> 8);
  header[24] = static_cast<UCHAR>(qosControl);
  header[25] = static_cast<UCHAR>(qosControl >> 8);
  *r->headerCopyLength = kQosDataHeader;

  const ULONG ac = upToAc[info->userPriority < 18 ? info->userPriority : 0];
  if (ac == kAcVideo || ac == kAcVoice) prvhqosNoteVideoVoice(s, flow);
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS hqosHandleRxDataFrame(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  const auto* r = static_cast<const RxIndicateRecord*>(event->data);
  if (!r || event->length < sizeof(*r)) return BREADCRUMB(), WDRV_STATUS_BAD_ARGUMENT;
  const UCHAR* frame = r->frame;
  if (!frame || r->frameLength < kQosDataHeader) return NDIS_STATUS_SUCCESS;
  const USHORT fc = frameControl(frame);
  if ((fc & kFcTypeMask) != kFcTypeData || headerLengthOf(fc) != kQosDataHeader) return NDIS_STATUS_SUCCESS;
  const ULONG ac = upToAc[frame[24] & 0xF];
  if (ac == kAcVideo || ac == kAcVoice) prvhqosNoteVideoVoice(qosOf(service), flow);
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS hqosHandleQosTrafficInactiveTimeout(MacService* service, FlowContext* flow, MacEvent* event) {
  // A null service answers STATUS_UNSUCCESSFUL; a null flow or event, a bad argument.
  if (!service) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  QosService* s = qosOf(service);
  // A re-arm that met the expiry may have been lost: the last activity (milliseconds, upper
  // ordinal 67) less than the timeout ago posts the timeout again for the remainder.
  ULONG lastMs = 0;
  if (mibOrdTblGet(s->ordTable, kQosOrdLastQosActivity, &lastMs) != NDIS_STATUS_SUCCESS) BREADCRUMB();
  const ULONG sinceMs = static_cast<ULONG>(hqosSystemTime() / 10000) - lastMs;
  if (ReadLongAcquire(&s->qosTrafficActive) != 0 && sinceMs < kQosInactivityTimeoutMs) {
    if (cfCreateAndPostDelayedEvent(flow, HMAC_EV_QOS_TRAFFIC_INACTIVE_TIMEOUT, nullptr, 0,
                                    kQosInactivityTimeoutMs - sinceMs, 0) == NDIS_STATUS_SUCCESS)
      return NDIS_STATUS_SUCCESS;
    BREADCRUMB();
  }
  InterlockedExchange(&s->qosTrafficActive, 0);
  prvhqosSendPowerMgmtOid(s);
  return NDIS_STATUS_SUCCESS;
}
