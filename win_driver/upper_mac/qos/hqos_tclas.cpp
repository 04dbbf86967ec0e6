// TCLAS matching: whether an outgoing packet belongs to a stream, the admitted uplink stream
// of a packet, and the user priority of a stream's TS Info and TCLAS entries.
#include <cstring>

#include "win_driver/framework/trace.h"
#include "win_driver/framework/util.h"
#include "win_driver/upper_mac/qos/hqos_internal.h"

namespace {

// A TCLAS entry's classifierType selects one of these comparisons in entryMatches; any other type
// matches only when the entry's mask is 0.
constexpr UCHAR kTclasEthernet = 0;
constexpr UCHAR kTclasIp = 1;
constexpr UCHAR kTclas8021Q = 2;
constexpr USHORT kFcToDs = 0x0100;
constexpr USHORT kFcFromDs = 0x0200;

USHORT be16(const UCHAR* p) { return static_cast<USHORT>(p[0] << 8 | p[1]); }

// The 802.1Q tag control information of the packet: the NBL's 802.1Q record (native
// 802.11 frames carry no tag header of their own).
USHORT packetTagOf(const OsPacket* packet) {
  // The tag is rebuilt in its 16-bit wire layout: priority in bits 13-15, the CFI bit at 12, the
  // VLAN id below. Priority 5 on VLAN 100 gives 0xA064; an empty record gives 0.
  NDIS_NET_BUFFER_LIST_8021Q_INFO q;
  q.Value = NET_BUFFER_LIST_INFO(packet, Ieee8021QNetBufferListInfo);
  return static_cast<USHORT>(q.TagHeader.UserPriority << 13 | q.TagHeader.CanonicalFormatId << 12 |
                             q.TagHeader.VlanId);
}

// A zero mask compares nothing, so it matches before the type or any header is looked at, even for
// an unknown type.
bool entryMatches(const PacketClassification& c, const OsPacket* packet, const TclasEntry& e) {
  if (e.classifierMask == 0) return true;
  switch (e.classifierType) {
    case kTclasEthernet: {
      const UCHAR* h = c.dot11Header;
      // The addresses read below end at byte 21, so a full 24-byte header must be there first.
      if (!h || c.dot11HeaderLength < 24) return BREADCRUMB(), false;
      // Frame control is little-endian: the To DS flag 0x0100 is bit 0 of the second byte, From DS
      // bit 1.
      const USHORT fc = static_cast<USHORT>(h[0] | h[1] << 8);
      // The Ethernet view of a native 802.11 frame: DA is address 3 towards the DS.
      const UCHAR* destination = (fc & kFcToDs) ? h + 16 : h + 4;
      const UCHAR* source = (fc & kFcFromDs) ? h + 16 : h + 10;
      // etherType is a number, while the entry holds bytes in wire order, so the high byte goes
      // first: 0x0800 becomes 08 00.
      UCHAR type[2] = {static_cast<UCHAR>(c.etherType >> 8), static_cast<UCHAR>(c.etherType)};
      EthernetHeaderView view{};
      std::memcpy(view.destination, destination, 6);
      std::memcpy(view.source, source, 6);
      std::memcpy(view.type, type, 2);
      return prvhqosCmpTclasEther(&view, e.parameters, e.classifierMask);
    }
    // The entry's version byte must agree with the packet's EtherType even if the mask leaves the
    // version out, because it decides which parameter layout applies.
    case kTclasIp:
      if (c.etherType == kEtherTypeIpv4 && e.parameters[0] == 4)
        return prvhqosCmpTclas_TCP_UDP_ID_IPV4(&c, e.parameters, e.classifierMask);
      if (c.etherType == kEtherTypeIpv6 && e.parameters[0] == 6)
        return prvhqosCmpTclas_TCP_UDP_ID_IPV6(&c, e.parameters, e.classifierMask);
      return false;
    case kTclas8021Q:
      // Only mask bit 0 counts here. The whole tag is compared, so the priority bits must agree as
      // well as the VLAN id.
      return !(e.classifierMask & 1) || packetTagOf(packet) == be16(e.parameters);
    default:
      BREADCRUMB();
      return false;
  }
}

}  // namespace

// The parameters hold source at 0, destination at 6 and type at 12. A field whose mask bit is
// clear is ignored: mask 0x5 checks source and type only.
bool prvhqosCmpTclasEther(const EthernetHeaderView* packet, const UCHAR* parameters, UCHAR mask) {
  if ((mask & 0x2) && std::memcmp(parameters + 6, packet->destination, 6) != 0) return false;
  if ((mask & 0x1) && std::memcmp(parameters, packet->source, 6) != 0) return false;
  if ((mask & 0x4) && std::memcmp(parameters + 12, packet->type, 2) != 0) return false;
  return true;
}

// The parameters hold version at 0, source at 1, destination at 5, ports at 9 and 11, DSCP at 13
// and protocol at 14. Each set mask bit must agree; the first difference ends the comparison.
bool prvhqosCmpTclas_TCP_UDP_ID_IPV4(const PacketClassification* c, const UCHAR* p, UCHAR mask) {
  const UCHAR* ip = c->ipv4Header;
  if (!ip) return BREADCRUMB(), false;
  if ((mask & 0x01) && (ip[0] >> 4) != p[0]) return false;
  if ((mask & 0x02) && std::memcmp(ip + 12, p + 1, 4) != 0) return false;
  if ((mask & 0x04) && std::memcmp(ip + 16, p + 5, 4) != 0) return false;
  if ((mask & 0x08) && std::memcmp(c->sourcePort, p + 9, 2) != 0) return false;
  if ((mask & 0x10) && std::memcmp(c->destinationPort, p + 11, 2) != 0) return false;
  // The DSCP is the upper six bits of the second header byte: 0xB8 gives 46, which the entry holds
  // in its low six bits.
  if ((mask & 0x20) && (p[13] & 0x3F) != (ip[1] >> 2)) return false;
  if ((mask & 0x40) && ip[9] != p[14]) return false;
  return true;
}

bool prvhqosCmpTclas_TCP_UDP_ID_IPV6(const PacketClassification* c, const UCHAR* p, UCHAR mask) {
  const UCHAR* ip = c->ipv6Header;
  if (!ip) return BREADCRUMB(), false;
  if ((mask & 0x01) && (ip[0] >> 4) != p[0]) return false;
  if ((mask & 0x02) && std::memcmp(ip + 8, p + 1, 16) != 0) return false;
  if ((mask & 0x04) && std::memcmp(ip + 24, p + 17, 16) != 0) return false;
  if ((mask & 0x08) && std::memcmp(c->sourcePort, p + 33, 2) != 0) return false;
  if ((mask & 0x10) && std::memcmp(c->destinationPort, p + 35, 2) != 0) return false;
  if (mask & 0x20) {
    // The packet carries the 20-bit flow label high bits first, the entry low byte first. Header
    // bytes 60 01 23 45 and entry bytes 45 23 01 both give 0x12345.
    const ULONG packetLabel = static_cast<ULONG>(ip[1] & 0x0F) << 16 | ip[2] << 8 | ip[3];
    const ULONG label = (p[37] | p[38] << 8 | p[39] << 16) & 0xFFFFF;
    if (packetLabel != label) return false;
  }
  return true;
}

// Parses the packet for a single comparison; prvhqosFindTSID calls prvhqosMatchTclasses directly
// to share one parse among streams. An empty list matches without parsing, with priority 0.
bool prvhqosCmpTclasses(OsPacket* packet, const TclasEntry* entries, ULONG count, ULONG processing, UCHAR* outUp) {
  if (!packet || !entries || !outUp) return BREADCRUMB(), false;
  *outUp = 0;
  if (count == 0) return true;
  PacketClassification c{};
  if (CePacketParse(packet, &c) != NDIS_STATUS_SUCCESS) return BREADCRUMB(), false;
  return prvhqosMatchTclasses(&c, packet, entries, count, processing, outUp);
}

// Processing 1 accepts the first matching entry and takes its priority; processing 0 needs every
// entry to match and takes the highest. With priorities 4 and 6 both matching, 1 gives 4 and 0
// gives 6. *outUp is meaningful only when true is returned, since misses can raise it too.
bool prvhqosMatchTclasses(const PacketClassification* parsed, OsPacket* packet, const TclasEntry* entries,
                          ULONG count, ULONG processing, UCHAR* outUp) {
  *outUp = 0;
  if (count == 0) return true;
  const PacketClassification& c = *parsed;
  bool result = false;
  for (ULONG i = 0; i < count; i++) {
    const bool match = entryMatches(c, packet, entries[i]);
    const UCHAR up = entries[i].userPriority;
    if (processing == 1) {
      if (match) {
        *outUp = up;
        return true;
      }
      if (up > *outUp) *outUp = up;
    } else if (processing == 0) {
      if (!match) return false;
      if (up > *outUp) *outUp = up;
      result = true;
    } else {
      if (up > *outUp) *outUp = up;
      result = match;
    }
  }
  return result;
}

// The first active uplink stream, from TID 8 up, whose entries match wins; a stream without
// entries is used only if none does. With no record for the receiver it returns success with
// *outTsid unwritten and *outUp equal to the caller's priority.
NDIS_STATUS prvhqosFindTSID(QosService* s, MibStationTable* table, OsPacket* packet, ULONG up,
                            const UCHAR* receiver, ULONG* outTsid, ULONG* outUp, ULONG* outAccessPolicy,
                            QosStationRecord** outSta) {
  (void)s;
  if (!packet || !outTsid || !receiver || !table) return BREADCRUMB(), WDRV_STATUS_BAD_ARGUMENT;
  if (outUp) *outUp = up;
  void* record = nullptr;
  const NDIS_STATUS status = mibStaTblGetLookup(table, receiver, 1, &record, nullptr);
  if (status != NDIS_STATUS_SUCCESS) return status;
  if (!record) return NDIS_STATUS_SUCCESS;
  auto* sta = static_cast<QosStationRecord*>(record);
  if (outSta) *outSta = sta;
  // kQosTidRecords is one past the last TID, so it stands for no fallback found.
  ULONG fallback = kQosTidRecords;
  // The packet is parsed once, for the first stream with entries, and matched against
  // every stream's entries from that one parse.
  PacketClassification parsed;
  int parseState = 0;  // 0 not yet, 1 parsed, -1 failed
  for (ULONG tid = 8; tid < kQosTidRecords; tid++) {
    TrafficStreamRecord& ts = sta->tids[tid].uplinkTs;
    if (ts.state != TS_STATE_ACTIVE) continue;
    const USHORT tsInfo = static_cast<USHORT>(ts.tspec[0] | ts.tspec[1] << 8);
    *outTsid = tid;
    if (outAccessPolicy) *outAccessPolicy = (tsInfo >> 7) & 0x3;
    if (ts.tclasCount == 0 || !ts.tclas) {
      // Remembered rather than returned, so that a later stream with matching entries still takes
      // precedence. The last such stream wins.
      if (ts.tclasProcessing == 2) fallback = tid;
      continue;
    }
    if (parseState == 0) {
      std::memset(&parsed, 0, sizeof(parsed));
      parseState = CePacketParse(packet, &parsed) == NDIS_STATUS_SUCCESS ? 1 : -1;
      if (parseState < 0) BREADCRUMB();
    }
    // After a failed parse the walk goes on, because a later stream without entries can still
    // become the fallback.
    if (parseState < 0) continue;
    UCHAR matched = 0;
    if (prvhqosMatchTclasses(&parsed, packet, ts.tclas, ts.tclasCount, ts.tclasProcessing, &matched)) {
      if (outUp) *outUp = matched;
      LARGE_INTEGER frequency;
      const LONGLONG counter = KeQueryPerformanceCounter(&frequency).QuadPart;
      // The frequency is checked before it is passed on for the conversion to microseconds.
      if (frequency.QuadPart > 0)
        ts.lastClassifiedUs = prvHqosCounterToUs(static_cast<ULONG64>(counter), static_cast<ULONG64>(frequency.QuadPart));
      return NDIS_STATUS_SUCCESS;
    }
  }
  if (fallback < kQosTidRecords) {
    const TrafficStreamRecord& ts = sta->tids[fallback].uplinkTs;
    const USHORT tsInfo = static_cast<USHORT>(ts.tspec[0] | ts.tspec[1] << 8);
    *outTsid = fallback;
    // The fallback has no entries to give a priority, so it comes from TS Info bits 11-13: a
    // second byte of 0x30 gives 6.
    if (outUp) *outUp = (tsInfo >> 11) & 0x7;
    if (outAccessPolicy) *outAccessPolicy = (tsInfo >> 7) & 0x3;
    return NDIS_STATUS_SUCCESS;
  }
  return STATUS_UNSUCCESSFUL;
}

// Changes its input as well as reading it: entries with priority 0 take the stream's, and the
// highest is written back to TS Info. Stream priority 4 with entries 0 and 6 leaves entries 4 and
// 6 and returns 6. Without entries, TS Info stays as it was.
NDIS_STATUS prvhqosGetUpFromTs(UCHAR* tsInfo, TclasEntry* entries, ULONG count, USHORT* outUp) {
  if (!tsInfo) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  const UCHAR tsUp = static_cast<UCHAR>((tsInfo[1] >> 3) & 0x7);
  USHORT up = tsUp;
  if (count && entries) {
    for (ULONG i = 0; i < count; i++) {
      if (entries[i].userPriority == 0) entries[i].userPriority = tsUp;
      if (entries[i].userPriority > up) up = entries[i].userPriority;
    }
    // The field has three bits, so a result above 7 is replaced by 5 before it is stored; the
    // entry keeps its own value.
    if (up > 7) up = 5;
    // Only bits 3-5 change: 0x23 with priority 6 becomes 0x33.
    tsInfo[1] = static_cast<UCHAR>((tsInfo[1] & ~0x38) | (up << 3));
  }
  if (outUp) *outUp = up;
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS prvhqosSetUpToTs(UCHAR* tsInfo, TclasEntry* entries, ULONG count, USHORT up) {
  // A priority above 7 would spill into the bits beside the field, so it is refused before
  // anything is written.
  if (!tsInfo || up > 7) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  tsInfo[1] = static_cast<UCHAR>((tsInfo[1] & ~0x38) | (up << 3));
  for (ULONG i = 0; entries && i < count; i++) entries[i].userPriority = static_cast<UCHAR>(up);
  return NDIS_STATUS_SUCCESS;
}
