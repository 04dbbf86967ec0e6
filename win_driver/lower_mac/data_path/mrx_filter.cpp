// The packet filter, the multicast lists, the RXON filter bits and the classification of
// every received frame (main and PAN contexts).
#include "platform/kernel/kernel.h"
#include "win_driver/framework/trace.h"
#include "win_driver/framework/util.h"
#include "win_driver/hardware/mhiff_generic.h"
#include "win_driver/lower_mac/core/mcnct.h"
#include "win_driver/lower_mac/core/mmac.h"
#include "win_driver/lower_mac/core/msys.h"
#include "win_driver/lower_mac/data_path/mrx.h"
#include "win_driver/lower_mac/data_path/mrx_internal.h"

namespace {

// Decides for a received frame whether the operating system sees it and whether the driver itself
// needs it, and keeps the host settings behind that decision. A filter set by OID is stored for
// the classifiers, translated to RXON bits and posted as MMAC_EV_SET_RX_FILTER, whose handler
// merges three sources and updates the stored RXON. The classifiers take association and BSSID
// from the RXON last sent, which can lag behind the stored one. They expect their caller to hold
// the service lock, which guards the filter, the multicast list and the kept RXON copies.
constexpr ULONG kPromiscuousBits = 0x02200020;
const UCHAR kBroadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

bool same(const UCHAR* a, const UCHAR* b) { return mrxSameAddress(a, b); }
bool isGroup(const UCHAR* a) { return a[0] & 1; }
bool isQuery(USHORT kind) { return kind == 1 || kind == 4; }
bool isSet(USHORT kind) { return kind == 2 || kind == 5; }

OidEventRequest* requestOf(MacEvent* event) {
  if (!event->data || event->length < sizeof(OidEventRequest)) return nullptr;
  return static_cast<OidEventRequest*>(event->data);
}

NDIS_STATUS mfilterHandleEvOidCurrPacketFilter(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  MrxService* s = mrxOf(service);
  OidEventRequest* r = requestOf(event);
  if (!r || !r->bytesWritten || !r->bytesNeeded) return NDIS_STATUS_INVALID_DATA;
  *r->bytesWritten = 0;
  *r->bytesNeeded = 0;
  // Queries and sets alike need exactly 4 bytes; a longer buffer is refused too, with the right
  // size reported.
  if (r->bufferLength != 4) {
    *r->bytesNeeded = 4;
    return NDIS_STATUS_INVALID_LENGTH;
  }
  if (!r->buffer) return NDIS_STATUS_INVALID_DATA;
  if (isQuery(r->kind)) {
    RtlCopyMemory(r->buffer, &s->packetFilter, 4);
    *r->bytesWritten = 4;
    return NDIS_STATUS_SUCCESS;
  }
  if (!isSet(r->kind)) return STATUS_UNSUCCESSFUL;
  ULONG filter = 0;
  RtlCopyMemory(&filter, r->buffer, 4);
  *r->bytesWritten = 4;  // a set's bytes read
  // Outside monitor mode the three promiscuous bits (data 0x20, management 0x00200000, control
  // 0x02000000) are removed silently: a set of 0x2B is stored as 0x0B and still succeeds.
  if (mibOrdTblGet(s->head.ordTable, MIB_NETWORK_MONITOR_MODE) != 0x80000000) filter &= ~kPromiscuousBits;
  {
    // The classifiers read the filter under the lock on other processors.
    KIRQL irql;
    KeAcquireSpinLock(&s->lock, &irql);
    const bool unchanged = filter == s->packetFilter;
    s->packetFilter = filter;
    KeReleaseSpinLock(&s->lock, irql);
    if (unchanged) return NDIS_STATUS_SUCCESS;
  }
  // The new filter is already in force for mfilterNdisPacketfilter at this point; only the RXON
  // update is left out.
  if (mibOrdTblGet(s->head.ordTable, MIB_NIC_BUSY) == 1) return NDIS_STATUS_SUCCESS;
  auto* request = static_cast<RxFilterRequest*>(cfAllocate(flow, sizeof(RxFilterRequest)));
  if (!request) return STATUS_UNSUCCESSFUL;
  *request = RxFilterRequest{0, mfilterPacketFilterToRxOnFilter(filter), 1};
  if (cfCreateAndPostEvent(flow, MMAC_EV_SET_RX_FILTER, 0, request, sizeof(*request)) != NDIS_STATUS_SUCCESS)
    return STATUS_UNSUCCESSFUL;
  return NDIS_STATUS_SUCCESS;
}

// Both multicast-list OIDs; the native one reports its counts as its own rows say.
NDIS_STATUS multicastList(MrxService* s, OidEventRequest* r, bool native) {
  if ((!r->buffer && r->bufferLength) || !r->bytesWritten || !r->bytesNeeded) return NDIS_STATUS_INVALID_DATA;
  *r->bytesWritten = 0;
  *r->bytesNeeded = 0;
  // The classifiers read the list on other processors: every access takes the lock.
  KIRQL irql;
  if (isQuery(r->kind)) {
    // The count and the copy must come from one hold of the lock, or a concurrent set could change
    // the list between them. The caller's buffer is touched at DISPATCH_LEVEL, so it must be
    // resident memory.
    KeAcquireSpinLock(&s->lock, &irql);
    const ULONG bytes = s->multicastCount * 6;
    NDIS_STATUS status = NDIS_STATUS_SUCCESS;
    if (r->bufferLength < bytes) {
      *r->bytesNeeded = bytes;
      status = NDIS_STATUS_INVALID_LENGTH;
    } else {
      if (bytes) RtlCopyMemory(r->buffer, s->multicast, bytes);
      *r->bytesWritten = bytes;
      if (native) *r->bytesNeeded = bytes;
    }
    KeReleaseSpinLock(&s->lock, irql);
    return status;
  }
  if (!isSet(r->kind)) return STATUS_UNSUCCESSFUL;
  // A length of 8, for example, reports (8 / 6 + 1) * 6 = 12 bytes needed.
  if (r->bufferLength % 6) {
    *r->bytesNeeded = (r->bufferLength / 6 + 1) * 6;  // the list rounded up to whole addresses
    return NDIS_STATUS_INVALID_LENGTH;
  }
  // The table holds 32 addresses, 192 bytes. The old list is kept when a longer one is refused.
  if (r->bufferLength > sizeof(s->multicast)) return NDIS_STATUS_MULTICAST_FULL;
  KeAcquireSpinLock(&s->lock, &irql);
  RtlZeroMemory(s->multicast, sizeof(s->multicast));
  if (r->bufferLength) RtlCopyMemory(s->multicast, r->buffer, r->bufferLength);
  s->multicastCount = r->bufferLength / 6;
  KeReleaseSpinLock(&s->lock, irql);
  *r->bytesWritten = r->bufferLength;
  if (native) *r->bytesNeeded = r->bufferLength;
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS mfilterHandleEvOid8023MulticastList(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  OidEventRequest* r = requestOf(event);
  if (!r) return NDIS_STATUS_INVALID_DATA;
  return multicastList(mrxOf(service), r, false);
}

NDIS_STATUS mfilterHandleEvOidDot11MulticastList(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  if (event->id != MMAC_EV_OID_DOT11_MULTICAST_LIST) return STATUS_UNSUCCESSFUL;
  OidEventRequest* r = requestOf(event);
  if (!r) return NDIS_STATUS_INVALID_DATA;
  return multicastList(mrxOf(service), r, true);
}

NDIS_STATUS mfilterHandleEvSetRxFilter(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  MrxService* s = mrxOf(service);
  if (!event->data || event->length < sizeof(RxFilterRequest)) return WDRV_STATUS_BAD_ARGUMENT;
  const RxFilterRequest* r = static_cast<const RxFilterRequest*>(event->data);
  // The source indexes filterSources, so it must be 0 to 2. Source 0 is the host's packet filter.
  if (r->source > 2) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  KIRQL irql;
  KeAcquireSpinLock(&s->lock, &irql);
  s->filterSources[r->source] = r->bits;
  // Each source replaces only its own bits, so one that clears a bit cannot take it from another
  // that still asks for it: 0x04 from source 0 and 0x01 from source 1 give 0x05.
  const ULONG bits = s->filterSources[0] | s->filterSources[1] | s->filterSources[2];
  const bool unchanged = bits == s->appliedFilterBits;
  s->appliedFilterBits = bits;
  KeReleaseSpinLock(&s->lock, irql);
  // Before set-up the merged bits are only remembered. The lock is released by now because the
  // update takes the MIB's locks and may post an event.
  if (unchanged || !s->setUp) return NDIS_STATUS_SUCCESS;
  return mfilterUpdateRxOnCmd(s, bits, flow, r->apply) == NDIS_STATUS_SUCCESS ? NDIS_STATUS_SUCCESS
                                                                              : STATUS_UNSUCCESSFUL;
}

// The RXON last sent for a context: the classifiers' kept copy, refreshed under the
// variable-length table's lock when the slot changed; nullptr when there is none. Service
// lock held.
const RxOnParams* readSent(MrxService* s, ULONG slot) {
  const bool pan = slot == MIB_VL_PAN_RXON_SENT;
  // Each context has its own copy, so reading the PAN RXON in the middle of a main classification
  // leaves the main pointer valid. The next refresh may overwrite the content, so the pointer must
  // not be used after the service lock is released.
  RxOnParams* r = pan ? &s->classifyPanRxon : &s->classifyRxon;
  return mibOrdVarLenTblRefreshLocked(s->head.mib, slot, sizeof(*r), r,
                                      pan ? &s->classifyPanRxonCopy : &s->classifyRxonCopy) == NDIS_STATUS_SUCCESS
             ? r
             : nullptr;
}

}  // namespace

// The caller holds the service lock, since a set clears and refills the table. The count is
// clamped so that the scan stays inside the array.
bool mfilterIsInMulticastList(MrxService* s, const UCHAR* address) {
  const ULONG count = s->multicastCount < kMrxMulticastEntries ? s->multicastCount : kMrxMulticastEntries;
  for (ULONG i = 0; i < count; i++)
    if (same(s->multicast[i], address)) return true;
  return false;
}

// Several packet-filter bits share one RXON bit, because the finer choice is made per frame in
// mfilterNdisPacketfilter. The default 0x0B meets only the 0x0E mask and gives 0x04; adding
// 0x00200000 gives 0x84.
ULONG mfilterPacketFilterToRxOnFilter(ULONG f) {
  ULONG bits = 0;
  if (f & 0x0E) bits |= 0x04;
  if (f & 0xA0) bits |= 0x01;
  if (f & 0x003C0000) bits |= 0x80;
  if (f & 0x02000000) bits |= 0x02;
  return bits;
}

NDIS_STATUS mfilterUpdateRxOnCmd(MrxService* s, ULONG bits, FlowContext* flow, ULONG apply) {
  Mib* mib = s->head.mib;
  RxOnParams r{};
  if (!mib || mibOrdVarLenTblGetLocked(mib, MIB_VL_RXON, sizeof(r), &r) != NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  const ULONG old = r.filterFlags;
  // Bits 0x04, 0x20 and 0x40 survive from the stored RXON whatever the sources ask; 0x20 is the
  // one the classifiers read as associated. With old flags 0x24, a request for 0x81 gives 0xA5.
  r.filterFlags = bits | (old & 0x64);
  if (mibOrdVarLenTblSetLocked(mib, MIB_VL_RXON, sizeof(r), &r) != NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  // The RXON is already stored, so a failed post leaves a breadcrumb and the call still succeeds.
  if (bits != old && apply && cfCreateAndPostEvent(flow, MMAC_EV_RXON_CMD_UPDATED, 0, nullptr, 0) != NDIS_STATUS_SUCCESS)
    BREADCRUMB();
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS mfilterInit(MrxService* s) {
  if (!s) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  // The default admits data frames that are directed (0x01), in the multicast list (0x02) or
  // broadcast (0x08). Source 0 starts at 0x04, which is what the translation of 0x0B yields, so
  // the two must change together. Both are set before the handlers are registered, so the first
  // event finds them ready.
  s->packetFilter = 0x0000000B;
  s->filterSources[0] = 0x04;
  s->multicastCount = 0;
  struct Row {
    ULONG event;
    EventHandler handler;
  };
  const Row rows[] = {{MMAC_EV_OID_GEN_CURRENT_PACKET_FILTER, mfilterHandleEvOidCurrPacketFilter},
                      {MMAC_EV_OID_802_3_MULTICAST_LIST, mfilterHandleEvOid8023MulticastList},
                      {MMAC_EV_OID_DOT11_MULTICAST_LIST, mfilterHandleEvOidDot11MulticastList},
                      {MMAC_EV_SET_RX_FILTER, mfilterHandleEvSetRxFilter}};
  for (const Row& row : rows)
    if (emRegisterHandlerForEvent(s->head.fp->eventManager, row.event, s->head.serviceId, row.handler) !=
        NDIS_STATUS_SUCCESS)
      return STATUS_UNSUCCESSFUL;
  return NDIS_STATUS_SUCCESS;
}

// The NDIS packet-filter test of a frame of at least 10 bytes; `toMe`: its receiver is our
// own individual address.
bool mfilterNdisPacketfilter(MrxService* s, const UCHAR* h, ULONG rxonFlags, bool bssidMatch, bool toMe,
                             UCHAR* multicastMatch) {
  const USHORT fc = mrxU16(h);
  const ULONG type = fc & 0xC;
  if (type == 0xC) return false;
  const ULONG f = s->packetFilter;
  const UCHAR* a1 = h + 4;
  // The caller passes the RXON's filterFlags here, where 0x20 means associated. This test comes
  // before the promiscuous one, so while associated even that bit does not admit data of another
  // BSS.
  if (type == 0x8 && (rxonFlags & 0x20) && !bssidMatch) return false;
  if (toMe) {
    const ULONG directed = type == 0x8 ? 0x1 : type == 0x0 ? 0x00020000 : 0x00800000;
    if (f & directed) return true;
  }
  const ULONG promiscuous = type == 0x8 ? 0x20 : type == 0x0 ? 0x00200000 : 0x02000000;
  if (f & promiscuous) return true;
  // An address that starts with 0xFF is settled here: it is the full broadcast address or it is
  // refused, and the multicast bits are not consulted.
  if (a1[0] == 0xFF) {
    const ULONG broadcast = type == 0x8 ? 0x08 : type == 0x0 ? 0x00040000 : 0x01000000;
    return same(a1, kBroadcast) && (f & broadcast);
  }
  if (!isGroup(a1)) return false;
  if (type == 0x4) return false;
  const ULONG all = type == 0x8 ? 0x04 : 0x00100000;
  if (f & all) return true;
  // Only this path writes multicastMatch. A frame let in by the promiscuous or all-multicast bit
  // leaves the caller's 0, and a listed address sets 1 even if the filter bit then refuses the
  // frame.
  const bool match = mfilterIsInMulticastList(s, a1);
  *multicastMatch = match ? 1 : 0;
  return match && (f & (type == 0x8 ? 0x02 : 0x00080000));
}

// Forms two separate answers, *indicate from the host's filter and `accepted` from the driver's
// own needs, and joins them at the end. The outputs are preset to a drop, so each early return
// leaves them defined.
void prvmRXClassifyPacket(MrxService* s, const UCHAR* h, ULONG length, UCHAR* indicate, ULONG* result,
                          UCHAR* multicastMatch, ULONG* rxonFlags) {
  *indicate = 0;
  *result = RX_CLASS_DROP;
  *multicastMatch = 0;
  const RxOnParams* sent = readSent(s, MIB_VL_RXON_SENT);
  if (!sent) return;
  const RxOnParams& main = *sent;
  if (rxonFlags) *rxonFlags = main.flags;
  if (length < 10) return;
  const bool associated = (main.filterFlags & 0x20) != 0;
  const UCHAR deviceType = main.deviceType;
  const USHORT fc = mrxU16(h);
  const ULONG type = fc & 0xC;
  const UCHAR* a1 = h + 4;
  const UCHAR* a2 = h + 10;
  const UCHAR* a3 = h + 16;
  const UCHAR* bssid = main.bssid;
  bool bssidMatch = false, byMe = false;
  if (type != 0x4) {  // the notification handlers saw to 24 bytes
    // The DS bits decide which address is the BSSID and which the source. With From-DS, a group
    // frame we sent and the access point relayed carries our address in a3, so byMe keeps it from
    // being indicated. With both DS bits neither flag is set, so such data is refused while
    // associated.
    switch (fc & 0x0300) {
      case 0x0000: bssidMatch = same(a3, bssid); byMe = same(a2, s->ownAddress); break;
      case 0x0100: bssidMatch = same(a1, bssid); byMe = same(a2, s->ownAddress); break;
      case 0x0200: bssidMatch = same(a2, bssid); byMe = same(a3, s->ownAddress); break;
      default: break;
    }
  }
  const bool toMe = !isGroup(a1) && same(a1, s->ownAddress);
  *indicate = mfilterNdisPacketfilter(s, h, main.filterFlags, bssidMatch, toMe, multicastMatch) && !byMe ? 1 : 0;
  const UCHAR subtype = fc & 0xF0;
  bool accepted = false;
  if (type == 0x4) {
    // Of the control frames the driver needs only block-ack requests (0x80) and block acks (0x90)
    // addressed to it.
    accepted = toMe && (subtype == 0x80 || subtype == 0x90);
  } else if (type == 0x8) {
    accepted = (toMe || isGroup(a1)) && bssidMatch && associated;
  } else if (type == 0x0) {
    const bool broadcast = same(a1, kBroadcast);
    switch (subtype) {
      case 0x10: case 0x30: accepted = deviceType == 3 && toMe; break;
      case 0x40: {
        // Only probe requests look at the PAN context's RXON, sent only while PAN is on.
        const RxOnParams* pan = deviceType != 4 && s->panEnabled ? readSent(s, MIB_VL_PAN_RXON_SENT) : nullptr;
        const bool panAssociated = pan && (pan->filterFlags & 0x20);
        accepted = (deviceType == 4 || panAssociated) && (bssidMatch || same(a3, kBroadcast));
        break;
      }
      case 0x50: case 0xB0: accepted = toMe; break;
      case 0x80: accepted = true; break;
      case 0xA0: accepted = deviceType == 3 && associated && (toMe || broadcast) && bssidMatch; break;
      case 0xC0:
        // Once associated with deviceType 3, a deauthentication may also be broadcast but must
        // name our BSSID; otherwise it has to be addressed to us.
        accepted = deviceType == 3 && associated ? (toMe || broadcast) && bssidMatch : toMe;
        break;
      case 0xD0: accepted = associated && (toMe || broadcast) && bssidMatch; break;
      default: break;
    }
    // For an associated deviceType 3 the transmitter must also be the BSSID named in a3. Probe
    // requests, probe responses and beacons are exempt, as they may concern other networks.
    if (accepted && subtype != 0x40 && subtype != 0x50 && subtype != 0x80 && deviceType == 3 && associated)
      accepted = same(a2, a3);
  }
  if (*indicate) {
    // The host's filter wants the frame but the driver does not. It is passed up only when a
    // sniffer, receive flag 0x4 or one of the wider RXON bits asks for such frames; otherwise the
    // result is a drop although *indicate stays 1.
    if (!accepted) {
      *result = (s->sniffer || (s->rxFlags & 0x4) || (s->appliedFilterBits & 0x83)) ? RX_CLASS_INDICATE_ONLY
                                                                                     : RX_CLASS_DROP;
      return;
    }
    const USHORT sc = type != 0x4 ? mrxU16(h + 22) : 0;
    // More-fragments, a non-zero fragment number or the protected bit makes a frame a candidate
    // for raw delivery. Frame control 0x4208 (protected data, From-DS) gives RX_CLASS_ACCEPT_RAW
    // when the filter has 0x00010000, and RX_CLASS_ACCEPT with the default 0x0B.
    const bool fragmentOrProtected = (fc & 0x0400) || (sc & 0xF) || (fc & 0x4000);
    const ULONG raw = type == 0x8 ? 0x00010000 : type == 0x0 ? 0x00400000 : 0;
    *result = fragmentOrProtected && (s->packetFilter & raw) ? RX_CLASS_ACCEPT_RAW : RX_CLASS_ACCEPT;
    return;
  }
  *result = accepted ? RX_CLASS_ACCEPT : RX_CLASS_DROP;
}

// Classifies for the role of an access point: clients send to the PAN BSSID, and a3 names the
// final destination. Frame control and a1 are read before the length is tested, so the frame must
// have at least 10 bytes. The multicast list is not consulted, hence the fixed multicastMatch of
// 1.
void prvmRXClassifyPacketPan(MrxService* s, const UCHAR* h, ULONG length, UCHAR* indicate, ULONG* result,
                             UCHAR* forward, UCHAR* multicastMatch, ULONG* rxonFlags) {
  *indicate = 0;
  *forward = 0;
  *multicastMatch = 1;
  *result = RX_CLASS_DROP;
  const RxOnParams* sent = readSent(s, MIB_VL_PAN_RXON_SENT);
  if (!sent) {
    BREADCRUMB();
    return;
  }
  const RxOnParams& pan = *sent;
  if (rxonFlags) *rxonFlags = pan.flags;
  const USHORT fc = mrxU16(h);
  const ULONG type = fc & 0xC;
  if (type == 0x0) {
    *result = RX_CLASS_ACCEPT;
    return;
  }
  const UCHAR* a1 = h + 4;
  if (!same(a1, pan.bssid) && !isGroup(a1)) return;
  // Only data with To-DS alone is traffic from a client to its access point.
  if (type == 0x8 && (fc & 0x0300) != 0x0100) return;
  if (length < 16) return;  // no transmitter
  Mib* mib = s->head.mib;
  void* station = nullptr;
  void* field = nullptr;
  MibLockRequest request{};
  request.staTable = mib->staTable;
  // One hold of the table lock covers both look-ups and the reads through their pointers. Only the
  // values are used after the release, because a record may be deleted then.
  imibAquireTblLock(mib, &request, 1, "mrxPan");
  const bool found = mibStaTblGetExact(mib->staTable, h + 10, 1, &station) == NDIS_STATUS_SUCCESS &&
                     mibStaTblGetFld(mib->staTable, 0, station, &field) == NDIS_STATUS_SUCCESS && field;
  // The PAN client's state word leads its connection-service record.
  const ULONG state = found ? *static_cast<const ULONG*>(field) : 0;
  bool clientToA3 = false;
  // A group destination needs no look-up, as it has its own branch below.
  if (type == 0x8 && length >= 24 && !isGroup(h + 16)) {
    void* dest = nullptr;
    void* destField = nullptr;
    clientToA3 = mibStaTblGetExact(mib->staTable, h + 16, 1, &dest) == NDIS_STATUS_SUCCESS &&
                 mibStaTblGetFld(mib->staTable, 0, dest, &destField) == NDIS_STATUS_SUCCESS && destField &&
                 *static_cast<const ULONG*>(destField) == 1;
  }
  imibReleaseTblLock(mib, &request, 1, "mrxPan");
  // A known transmitter must be in state 1. An unknown one passes only with a frame that
  // UtilGetClassType puts in class 1.
  if (found && state != 1) return;
  const ULONG cls = UtilGetClassType(h);
  if (cls != 1 && !(found && state == 1)) return;
  *result = RX_CLASS_ACCEPT;
  if (type != 0x8 || length < 24) return;
  const UCHAR* a3 = h + 16;
  // Group frames go both to the host and back out to the clients. A frame for another client in
  // state 1 is only forwarded, and one for our PAN address or an unknown destination goes only to
  // the host.
  if (isGroup(a3)) {
    *forward = 1;
    *indicate = 1;
  } else if (same(a3, s->panAddress)) {
    *indicate = 1;
  } else if (clientToA3) {
    *forward = 1;
  } else {
    *indicate = 1;
  }
}
