// The connection manager's part of management frames: authentication bodies, the fixed
// fields and first elements of (re)association requests, the HT Capabilities element,
// the HT decision, frame addresses, DLS capability, the probe request's HT element, and
// the records kept of the request and the response.
#include "platform/kernel/kernel.h"
#include "win_driver/framework/memory.h"
#include "win_driver/upper_mac/core/hmac_pt.h"
#include "win_driver/upper_mac/core/htx.h"
#include "win_driver/upper_mac/measurement/hmeasure.h"
#include "win_driver/upper_mac/scan_connection/hcnct_internal.h"
#include "win_driver/upper_mac/scan_connection/hmfm.h"

namespace {

constexpr UCHAR kHtElementLength = 26;
// The vendor form wraps the whole 28-byte element, 2 header bytes and 26 of body, behind a 3-byte
// OUI: 3 + 28 = 31, and 33 bytes with its own header.
constexpr UCHAR kHtVendorLength = 31;
constexpr UCHAR kHtOui[3] = {0x00, 0x17, 0x35};
constexpr UCHAR kIeIdHtOperation = 61;
// An application element with this id goes into a reassociation request and is skipped in a first
// association.
constexpr UCHAR kIeIdCurrentApOnly = 156;
[[maybe_unused]] constexpr ULONG kAppInfoTotal = 0;   // u32 element length + 20
// Offset in the application's record of the u32 that gives the length of its elements; the
// elements themselves start at offset 20.
constexpr ULONG kAppInfoElementLength = 16;
constexpr ULONG kAppInfoElements = 20;

void wr16(UCHAR* p, USHORT v) {
  p[0] = static_cast<UCHAR>(v);
  p[1] = static_cast<UCHAR>(v >> 8);
}
USHORT rd16(const UCHAR* p) { return static_cast<USHORT>(p[0] | (p[1] << 8)); }
// The top byte is cast before the shift because shifting an int by 24 could run into its sign bit.
ULONG rd32(const UCHAR* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<ULONG>(p[3]) << 24); }

// A lower ordinal; false when it cannot be read.
bool lowerOrdinal(HcnctService* s, USHORT ordinal, ULONG* value) {
  return hmacAlPtGetOrdinal(s->head.fp, ordinal, value) == NDIS_STATUS_SUCCESS;
}

// Gives the fill handlers a descriptor whose write position lies between the fixed fields and the
// body's end, or null. Because of that order, callers can subtract fixedFields from bodyEnd and
// compare the result as an unsigned size.
MgmtFrameDescriptor* frameOf(MacEvent* event) {
  if (!event->data || event->length < sizeof(MgmtFrameDescriptor)) return nullptr;
  auto* f = static_cast<MgmtFrameDescriptor*>(event->data);
  if (!f->fixedFields || !f->bodyEnd || f->writePosition < f->fixedFields || f->writePosition > f->bodyEnd)
    return nullptr;
  return f;
}

// The HT element body: capability info at 0, A-MPDU parameters at 2, MCS set at 3.
struct HtElement {
  // The array starts with the element's id and length bytes, so each accessor adds 2 to the body
  // offsets named above.
  UCHAR bytes[2 + kHtElementLength];
  USHORT capability() const { return rd16(bytes + 2); }
  void setCapability(USHORT v) { wr16(bytes + 2, v); }
  void setBit(ULONG bit, bool on) {
    USHORT c = capability();
    c = static_cast<USHORT>(on ? (c | (1u << bit)) : (c & ~(1u << bit)));
    setCapability(c);
  }
  bool bit(ULONG b) const { return (capability() >> b) & 1; }
  UCHAR& ampdu() { return bytes[4]; }
  UCHAR* mcs() { return bytes + 5; }
};

// Builds the station's own HT element from settings and ordinals, without looking at an access
// point. The probe request sends the result as it is; the association path passes flags 0 and then
// narrows it to what the chosen BSS supports. Everything not set below stays zero from the
// clearing at the start.
NDIS_STATUS hcnctPrvFillHtIeFromRegistry(HcnctService* s, HtElement* e, ULONG flags) {
  RtlZeroMemory(e->bytes, sizeof(e->bytes));
  e->bytes[0] = kIeIdHtCapabilities;
  e->bytes[1] = kHtElementLength;
  e->setBit(11, hcnctPrvRegInt(s, kHcnctRegAmsdu8k) == 1);
  e->setBit(4, hcnctPrvRegInt(s, kHcnctRegGreenField) & 1);
  // The A-MPDU byte holds the density in bits 2 to 4 and the length factor in bits 0 and 1.
  // Density 5 with factor 2 gives (5 << 2) | 2 = 0x16.
  e->ampdu() = static_cast<UCHAR>((e->ampdu() & ~0x1C) | ((hcnctPrvRegInt(s, kHcnctRegMpduDensity) & 7) << 2));
  ULONG value = 0;
  lowerOrdinal(s, MIB_SM_POWER_SAVE, &value);
  e->setCapability(static_cast<USHORT>((e->capability() & ~0x000C) | ((value & 3) << 2)));
  e->ampdu() = static_cast<UCHAR>((e->ampdu() & ~3) | (hcnctPrvRegInt(s, kHcnctRegRxAmpduFactor) & 3));
  // Bit 2 of the flags selects the 2.4 GHz width ordinal; without it the 5 GHz one is read.
  lowerOrdinal(s, (flags & 4) ? MIB_CHANNEL_WIDTH_24 : MIB_CHANNEL_WIDTH_52, &value);
  e->setBit(1, value & 1);
  // Bit 0 of this setting allows the short guard interval at 20 MHz and bit 1 allows it at 40 MHz.
  // A value of 3 sets capability bits 5 and 6 when bit 1 (40 MHz) is on, but bit 5 alone when it
  // is off.
  const ULONG shortGi = hcnctPrvRegInt(s, kHcnctRegShortGi);
  e->setBit(5, shortGi & 1);
  lowerOrdinal(s, MIB_HT_SUPPORTED, &value);
  e->mcs()[0] = static_cast<UCHAR>(value);
  e->mcs()[1] = static_cast<UCHAR>(value >> 8);
  e->mcs()[2] = static_cast<UCHAR>(value >> 16);
  if (e->bit(1)) {
    e->mcs()[4] = static_cast<UCHAR>(mibOrdTblGet(s->ordTable, MIB_HT_ENABLED));
    e->setBit(6, (shortGi >> 1) & 1);
  }
  e->setBit(14, mibOrdTblGet(s->ordTable, MIB_FAT_CHANNEL_INTOLERANT) & 1);
  return NDIS_STATUS_SUCCESS;
}

// The HT element of a (re)association request.
NDIS_STATUS hcnctPrvFillHtIeInAssocReq(HcnctService* s, FlowContext* flow, const BssDescription* d, HtElement* e) {
  if (hcnctPrvFillHtIeFromRegistry(s, e, 0) != NDIS_STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
  ULONG value = 0;
  if (!lowerOrdinal(s, MIB_SM_POWER_SAVE, &value)) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  // The two power save bits are cleared before the new value goes in; a plain OR would mix it with
  // what the registry fill stored.
  e->setCapability(static_cast<USHORT>((e->capability() & ~0x000C) | ((value & 3) << 2)));
  ULONG band = d->key.band;
  // Band 2 is handled as band 0 from here on, so the width ordinal and the channel check both see
  // 0.
  if (band == 2) {
    BREADCRUMB();
    band = 0;
  }
  ULONG width = 0;
  if (!lowerOrdinal(s, band == 1 ? MIB_CHANNEL_WIDTH_52 : MIB_CHANNEL_WIDTH_24, &width))
    return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  // 40 MHz needs both sides: an access point capable of it and a nonzero width ordinal for the
  // band. The tests that follow can only take the bit away again: no secondary channel, band 0
  // without the 2.4 GHz permission, or a channel pair the check rejects.
  e->setBit(1, d->apHt.fortyMhzCapable && width != 0);
  if (e->bit(1)) {
    if (d->apHt.secondaryOffset == 0) {
      e->setBit(1, false);
    } else {
      ULONG greenfield = 0;
      // A failed read leaves the value at 0, which counts as not permitted, so band 0 falls back
      // to 20 MHz while band 1 is unaffected.
      if (!lowerOrdinal(s, MIB_FAT_IN_24_ALLOWED, &greenfield)) BREADCRUMB();
      if (band == 0 && greenfield == 0) {
        e->setBit(1, false);
      } else {
        UCHAR valid = 0;
        if (hMeasureUtilCheckValidFatChannel(s->head.fp, flow, band, d->apHt.primaryChannel, d->apHt.secondaryOffset,
                                             &valid) != NDIS_STATUS_SUCCESS ||
            !valid)
          e->setBit(1, false);
        e->setBit(12, d->apHt.dsssCck40 != 0);
      }
    }
  }
  // The registry fill may have set bit 6 from its own width ordinal. Once 40 MHz is dropped, the
  // element must not go on offering the 40 MHz short guard interval.
  if (!e->bit(1)) e->setBit(6, false);
  if (!lowerOrdinal(s, MIB_SUPPORTED_HT_RATES, &value)) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  // These rates replace the ones the registry fill took from MIB_HT_SUPPORTED. The low byte covers
  // MCS 0 to 7 and the next byte MCS 8 to 15, so 0x0000FFFF yields FF FF 00.
  e->mcs()[0] = static_cast<UCHAR>(value);
  e->mcs()[1] = static_cast<UCHAR>(value >> 8);
  e->mcs()[2] = static_cast<UCHAR>(value >> 16);
  // Bit 0 of the fifth MCS byte is MCS 32, a rate that exists at 40 MHz alone, so it follows the
  // final width decision.
  e->mcs()[4] = e->bit(1) ? 1 : 0;
  return NDIS_STATUS_SUCCESS;
}

// Records in the BSS entry what the request offered, together with the access point's own channel,
// protection and power save values. It writes to the entry, so the table lock must be held, and
// the element must be in its final form.
void hcnctPrvSetNegotiatedHtParams(HtElement* e, BssDescription* d) {
  BssNegotiatedHt& n = d->negotiatedHt;
  n.negotiated = 1;
  n.fortyMhz = e->bit(1);
  n.smPowerSave = static_cast<UCHAR>((e->capability() >> 2) & 3);
  n.greenfield = e->bit(4);
  n.shortGuardInterval = e->bit(5) && e->bit(6);
  n.maxAmsdu = e->bit(11);
  n.ampduExponent = e->ampdu() & 3;
  n.mpduSpacing = (e->ampdu() >> 2) & 7;
  n.mcs[0] = e->mcs()[0];
  n.mcs[1] = e->mcs()[1];
  n.mcs[2] = e->mcs()[2];
  // MCS 8 to 15 are the two-stream rates, so one bit in this byte is enough.
  n.twoStreams = e->mcs()[1] != 0;
  n.primaryChannel = d->apHt.primaryChannel;
  n.secondaryOffset = d->apHt.secondaryOffset;
  n.apSmPowerSave = d->apHt.smPowerSave;
  n.protection = d->apHt.protection;
  n.dsssCck40 = d->apHt.dsssCck40;
  n.channelWidth = e->bit(1) ? d->apHt.channelWidth : 0;
}

// The application's elements, each held to the record's element length, the record's
// stored length and the frame body's end.
void hcnctPrvSetAssocInfoIes(FlowContext* flow, MgmtFrameDescriptor* f, const UCHAR* record, ULONG stored,
                             bool reassociation) {
  if (stored < kAppInfoElements) return;
  ULONG length = rd32(record + kAppInfoElementLength);
  // With 40 bytes stored and a claimed length of 100, 40 - 20 = 20 bytes are walked. The check for
  // fewer than 20 stored bytes comes first because this subtraction would otherwise wrap.
  if (length > stored - kAppInfoElements) length = stored - kAppInfoElements;
  const UCHAR* elements = record + kAppInfoElements;
  for (ULONG offset = 0; offset + 2 <= length;) {
    const UCHAR* e = elements + offset;
    const ULONG size = kIeHeaderLength + e[1];
    // The loop condition guarantees that the length byte can be read; this test guarantees the
    // rest. With 20 bytes in all, an element of length 6 moves the offset to 8, and a following
    // one of length 12 needs 14 bytes where 12 remain, so the walk ends there.
    if (size > length - offset) break;
    // The offset moves on before the skip below; otherwise a skipped element would be looked at
    // forever.
    offset += size;
    if (e[0] == kIeIdCurrentApOnly && !reassociation) continue;
    ULONG kind = kIeListOther;
    // An element that can't be classified is still sent, under the catch-all list. The range test
    // also keeps the kind a valid index into the lists.
    if (hmfmGetEnumIe(e, size, &kind) != NDIS_STATUS_SUCCESS || kind >= kIeListCount) kind = kIeListOther;
    // The first element that can't be added ends the walk; those already added stay in the frame
    // and the request still goes out.
    if (utilAddIeBounded(flow, &f->writePosition, f->bodyEnd, e, &f->ie.lists[kind]) != NDIS_STATUS_SUCCESS) break;
  }
}

}  // namespace

// Copies out of a BSS entry what the HT decision needs, so that the decision can run after the
// table lock is released. The caller holds the lock during this call; the copied facts hold no
// pointer into the table that the decision would use.
void hcnctPrvHtFacts(const BssDescription* d, HcnctHtFacts* facts) {
  RtlZeroMemory(facts, sizeof(*facts));
  facts->band = d->key.band;
  facts->pairwiseCipher = d->pairwiseCipher;
  facts->mcs0 = d->apHt.mcs[0];
  facts->mcs1 = d->apHt.mcs[1];
  facts->smPowerSave = d->apHt.smPowerSave;
  facts->primaryChannel = d->apHt.primaryChannel;
  // The HT operation element's byte after the primary channel (list 57 holds the
  // standard or the 00-17-35 form; the body starts after the wrapper).
  const IeListNode* n = d->ie.lists[kIeKindHtInformation].first;
  if (n && n->element) {
    const UCHAR* e = n->element;
    const UCHAR* body = e + 2;
    ULONG length = e[1];
    if (e[0] == kIeIdVendor) {
      // Testing for at least 7 bytes first keeps the reads of e[5] and e[6] inside the element and
      // the subtraction from wrapping.
      if (length >= 5 + 2 && e[5] == kIeIdHtOperation && e[6] <= length - 5 - 2) {
        body = e + 7 + 2;
        length = e[6];
      } else {
        // A vendor element of another shape counts as having no HT operation data; hasHtOperation
        // stays 0 and the decision below refuses HT.
        length = 0;
      }
    }
    // Two body bytes are read here. The channel given by the element replaces the one taken from
    // the parsed description above.
    if (length >= 2) {
      facts->hasHtOperation = 1;
      facts->controlledAccess = (body[1] >> 4) & 1;
      facts->primaryChannel = body[0];
    }
  }
}

// Clears *ht when one of the conditions fails and never sets it, so the caller must start with 1.
// The return value tells whether the decision could be made, not how it came out: a refusal is
// still a success, and on failure *ht is left as it was.
NDIS_STATUS hcnctPrvIsHtConnectionAllowed(HcnctService* s, FlowContext* flow, const HcnctHtFacts* facts, UCHAR* ht) {
  ULONG supported = 0;
  if (!lowerOrdinal(s, MIB_HT_SUPPORTED, &supported)) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  bool allowed = facts->pairwiseCipher == 0 || facts->pairwiseCipher == 4;
  // At least one rate must be common to both sides, compared byte by byte. Supported rates of
  // 0x00FF against an access point with mcs0 = 0 and mcs1 = 0xFF share none, so HT is refused.
  allowed = allowed && (((supported & 0xFF) & facts->mcs0) || (((supported >> 8) & 0xFF) & facts->mcs1));
  allowed = allowed && mibOrdTblGet(s->ordTable, MIB_FIPS_MODE) == 0;
  allowed = allowed && facts->smPowerSave != 2;
  allowed = allowed && facts->hasHtOperation && !facts->controlledAccess;
  // The channel check is made last, and is skipped once a cheaper condition has already refused.
  if (allowed) {
    UCHAR valid = 0;
    allowed = hMeasureUtilCheckValidChannel(s->head.fp, flow, facts->band, facts->primaryChannel, 2, &valid) ==
                  NDIS_STATUS_SUCCESS &&
              valid;
  }
  if (!allowed) *ht = 0;
  return NDIS_STATUS_SUCCESS;
}

// Asks for an authentication frame by posting a create event. The algorithm and sequence travel in
// a 4-byte little-endian block, the layout hcnctHandleEvTxAuthReqFill reads back; algorithm 0 with
// sequence 1 is 00 00 01 00.
NDIS_STATUS hcnctPrvAuthFrame(HcnctService* s, FlowContext* flow, USHORT algorithm, USHORT sequence) {
  auto* request = static_cast<MgmtFrameRequest*>(cfAllocate(flow, sizeof(MgmtFrameRequest)));
  auto* block = request ? static_cast<UCHAR*>(cfAllocate(flow, 4)) : nullptr;
  // The block is null as well when the request allocation failed, so one test covers both.
  if (!block) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  wr16(block, algorithm);
  wr16(block + 2, sequence);
  // Frame control of an 802.11 management frame with the authentication subtype.
  request->frameControl = 0xB0;
  RtlCopyMemory(request->peer, s->currentKey.bssid, 6);
  request->context = block;
  request->dataLength = 4;
  if (cfCreateAndPostEvent(flow, HMAC_EV_MGMT_FRAME_CREATE, 0, request, sizeof(*request)) != NDIS_STATUS_SUCCESS)
    return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  return NDIS_STATUS_SUCCESS;
}

// Writes the 6 fixed bytes of an authentication frame: algorithm, sequence and status. While
// suspended it reports success and leaves the frame untouched; otherwise the state must be one in
// which sequence 1 or 3 is pending, the two frames a station sends.
NDIS_STATUS hcnctHandleEvTxAuthReqFill(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return STATUS_UNSUCCESSFUL;
  HcnctService* s = hcnctOf(service);
  const LONG now = hcnctPrvState(s);
  if (hcnctPrvSuspended(now)) return NDIS_STATUS_SUCCESS;
  if (hcnctAuthOf(now) != HCNCT_AUTH_SEQ1_PENDING && hcnctAuthOf(now) != HCNCT_AUTH_SEQ3_PENDING)
    return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  MgmtFrameDescriptor* f = frameOf(event);
  if (!f || !f->context || f->dataLength < 4 || f->fixedFieldsLength < 6 || f->bodyEnd - f->fixedFields < 6)
    return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  const auto* block = static_cast<const UCHAR*>(f->context);
  wr16(f->fixedFields, rd16(block));
  wr16(f->fixedFields + 2, rd16(block + 2));
  // The status field has a meaning in the access point's replies; in the station's own frames it
  // is zero.
  wr16(f->fixedFields + 4, 0);
  return NDIS_STATUS_SUCCESS;
}

// The field is both input and output: bits already in it are merged with the BSS entry's
// capability before the mask. From 0 and a capability of 0x0531, the mask 0x263D gives 0x0431, and
// preamble mode 1 then clears bit 5, the short preamble, leaving 0x0411. The caller holds the
// table lock for the description.
void hcnctPrvFillCapabilityInfo(HcnctService* s, const BssDescription* d, USHORT* field) {
  *field = static_cast<USHORT>((d->capability | *field) & 0x263D);
  ULONG preamble = 0;
  if (lowerOrdinal(s, MIB_PREAMBLE_MODE, &preamble) && preamble == 1) *field &= static_cast<USHORT>(~0x0020);
}

// Fills association and reassociation requests: fixed fields, SSID, rates, HT element, then the
// application's elements. The BSS table is locked twice, with the HT decision made between the two
// from copied facts. A missing BSS entry, a failed SSID, rates or HT append, or an unreadable rate
// or HT mode ordinal fails the request, while a failed HT decision merely leaves HT out.
NDIS_STATUS hcnctHandleEvTxAssocReqFill(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return STATUS_UNSUCCESSFUL;
  HcnctService* s = hcnctOf(service);
  const LONG now = hcnctPrvState(s);
  if (hcnctPrvSuspended(now)) return NDIS_STATUS_SUCCESS;
  // Both states are compared as one value from one reading, so a change between two separate reads
  // can't produce a false match.
  if (now != hcnctPair(HCNCT_AUTH_DONE, HCNCT_ASSOC_REQ_PENDING)) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  MgmtFrameDescriptor* f = frameOf(event);
  const bool reassociation = f && (f->header.frameControl & 0xF0) == 0x20;
  // An association request has capability and listen interval, 4 bytes; a reassociation request
  // adds the 6-byte address of the current access point.
  const ULONG fixed = reassociation ? 10 : 4;
  if (!f || f->fixedFieldsLength < fixed || static_cast<ULONG>(f->bodyEnd - f->fixedFields) < fixed)
    return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  const ULONG priority = hcnctPrvRegInt(s, kHcnctRegConnectionPriority);
  const bool appElements = mibOrdTblGet(s->ordTable, MIB_CCX_MODE) == 1 || (mibOrdTblGet(s->ordTable, MIB_FIPS_MODE) & 2);
  ULONG rates = 0, htMode = 0;
  if (!lowerOrdinal(s, MIB_OPERATIONAL_RATES, &rates)) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  if (!lowerOrdinal(s, MIB_HT_MODE, &htMode)) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  HcnctHtFacts facts{};
  {
    HcnctTableLock lock(s, true, false);
    const BssDescription* d = lock.held() ? hcnctPrvGetBssEntry(s, &s->currentKey) : nullptr;
    if (!d) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
    hcnctPrvHtFacts(d, &facts);
  }
  // Priority 4 bypasses the decision altogether and keeps this 1; otherwise a refusal or a failed
  // decision turns it into 0.
  UCHAR ht = 1;
  if (priority != 4 && hcnctPrvIsHtConnectionAllowed(s, flow, &facts, &ht) != NDIS_STATUS_SUCCESS) ht = 0;
  HtElement element;
  bool htBuilt = false;
  BssDescription* d = nullptr;
  {
    HcnctTableLock lock(s, true, false);
    // The entry is looked up again because the earlier pointer is no longer protected once the
    // first lock was released, and the entry may have gone meanwhile.
    d = lock.held() ? hcnctPrvGetBssEntry(s, &s->currentKey) : nullptr;
    if (!d) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
    USHORT capability = 0;
    hcnctPrvFillCapabilityInfo(s, d, &capability);
    wr16(f->fixedFields, capability);
    wr16(f->fixedFields + 2, kDummyBssListenInterval);
    if (reassociation) {
      const bool active = hcnctPrvActiveBssExists(s);
      // When roaming, this names the access point being left; without an active BSS, the target
      // itself is named.
      RtlCopyMemory(f->fixedFields + 4, active ? s->previousKey.bssid : s->currentKey.bssid, 6);
    }
    auto* ssid = static_cast<UCHAR*>(cfAllocate(flow, 2 + 32));
    if (!ssid) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
    // A length outside 1 to 32 becomes 0, so the copy stays within the 34-byte buffer and an empty
    // SSID element is sent.
    const ULONG ssidLength = d->key.ssidLength >= 1 && d->key.ssidLength <= 32 ? d->key.ssidLength : 0;
    ssid[0] = kIeIdSsid;
    ssid[1] = static_cast<UCHAR>(ssidLength);
    RtlCopyMemory(ssid + 2, d->key.ssid, ssidLength);
    if (utilAddIeBounded(flow, &f->writePosition, f->bodyEnd, ssid, &f->ie.lists[kIeListSsid]) != NDIS_STATUS_SUCCESS)
      return BREADCRUMB(), STATUS_UNSUCCESSFUL;
    if (utilAddRatesIe(flow, f, rates, 1) != NDIS_STATUS_SUCCESS) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
    htBuilt = d->htPresent == 1 && htMode == 1 && ht == 1;
    // A failure to build the element is not fatal: the request goes out as a non-HT one.
    if (htBuilt && hcnctPrvFillHtIeInAssocReq(s, flow, d, &element) != NDIS_STATUS_SUCCESS) htBuilt = false;
    if (htBuilt) {
      UCHAR* out = nullptr;
      if (hcnctPrvRegInt(s, kHcnctRegVendorHtIe) == 1) {
        out = static_cast<UCHAR*>(cfAllocate(flow, 2 + kHtVendorLength));
        if (out) {
          out[0] = kIeIdVendor;
          out[1] = kHtVendorLength;
          RtlCopyMemory(out + 2, kHtOui, 3);
          RtlCopyMemory(out + 5, element.bytes, sizeof(element.bytes));
        }
      } else {
        out = static_cast<UCHAR*>(cfAllocate(flow, sizeof(element.bytes)));
        if (out) RtlCopyMemory(out, element.bytes, sizeof(element.bytes));
      }
      if (!out || utilAddIeBounded(flow, &f->writePosition, f->bodyEnd, out, &f->ie.lists[kIeListHtCapabilities]) !=
                      NDIS_STATUS_SUCCESS)
        return BREADCRUMB(), STATUS_UNSUCCESSFUL;
      // Done after the element was added and while the lock is still held, so the entry describes
      // what the request really carries.
      hcnctPrvSetNegotiatedHtParams(&element, d);
    }
  }
  // Written for non-HT requests too, so that a 1 from an earlier connection doesn't remain.
  mibOrdTblSet(s->ordTable, MIB_HT_ASSOCIATED, htBuilt ? 1 : 0);
  if (appElements) {
    // The record is read in place, so the lock has to cover the whole walk over its elements.
    HcnctTableLock lock(s, false, true);
    if (!lock.held()) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
    const auto* record = static_cast<const UCHAR*>(mibOrdVarLenTblGet(s->varLenTable, MIB_APP_ASSOC_INFO));
    const ULONG stored = record ? mibRecordGetLength(record) : 0;
    if (record && stored) hcnctPrvSetAssocInfoIes(flow, f, record, stored, reassociation);
  }
  return NDIS_STATUS_SUCCESS;
}

namespace {
// Keeps the finished request twice: as split fields in the service under the spin lock, and as a
// whole record in the variable-length table. The spin lock is released before the table lock is
// taken. The fixed length is 4 or 10, depending on the handler.
NDIS_STATUS fillComplete(HcnctService* s, MacEvent* event, ULONG fixed) {
  if (!event->data || event->length < sizeof(AssocRequestCopy)) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  const auto* copy = static_cast<const AssocRequestCopy*>(event->data);
  // A body shorter than its fixed fields, or longer than a frame holds, is refused.
  if (copy->bodyLength < fixed || copy->bodyLength > kHcnctAssocBodyMax) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  {
    HcnctSpinLock lock(s);
    s->requestCapability = rd16(copy->body);
    s->requestListenInterval = rd16(copy->body + 2);
    // Can't wrap, since shorter bodies were refused above. An association body of 104 bytes leaves
    // 100 bytes of elements; for a reassociation the access point's address is left out of the
    // elements as well.
    s->requestElementsLength = copy->bodyLength - fixed;
    RtlCopyMemory(s->requestElements, copy->body + fixed, s->requestElementsLength);
  }
  HcnctTableLock lock(s, false, true);
  if (!lock.held() ||
      mibOrdVarLenTblSet(s->varLenTable, MIB_ASSOC_REQUEST_INFO, kHcnctAssocInfoRecordLength, copy) != NDIS_STATUS_SUCCESS)
    return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  return NDIS_STATUS_SUCCESS;
}
}  // namespace

NDIS_STATUS hcnctHandleEvAssocReqFillComplete(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return STATUS_UNSUCCESSFUL;
  return fillComplete(hcnctOf(service), event, 4);
}

NDIS_STATUS hcnctHandleEvReassocReqFillComplete(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return STATUS_UNSUCCESSFUL;
  return fillComplete(hcnctOf(service), event, 10);
}

// Keeps the response body in the service and in the table. The table record is a 4-byte length
// followed by the body, so the largest accepted body, 2312 bytes, exactly fills its 2316 bytes.
NDIS_STATUS hcnctprvUpdateAssocRespOrdinal(HcnctService* s, FlowContext* flow, const UCHAR* body, ULONG length) {
  // Capability, status and association id at least; no longer than a frame holds.
  if (!body || length < 6 || length > kHcnctAssocBodyMax) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  auto* record = static_cast<UCHAR*>(cfAllocate(flow, kHcnctAssocInfoRecordLength));
  if (!record) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  RtlCopyMemory(record, &length, 4);
  RtlCopyMemory(record + 4, body, length);
  {
    HcnctSpinLock lock(s);
    RtlCopyMemory(s->responseBody, body, length);
    s->responseLength = length;
  }
  HcnctTableLock lock(s, false, true);
  if (!lock.held() ||
      mibOrdVarLenTblSet(s->varLenTable, MIB_ASSOC_RESPONSE_INFO, kHcnctAssocInfoRecordLength, record) !=
          NDIS_STATUS_SUCCESS)
    return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  return NDIS_STATUS_SUCCESS;
}

// Sets the addresses of a management frame: the peer as receiver and the current BSSID as address
// 3. Frames with a nonzero variant are left alone. If the station's own address can't be queried,
// address 2 keeps its existing value and the handler still succeeds.
NDIS_STATUS hcnctHandleEvMgmtFill(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return STATUS_UNSUCCESSFUL;
  HcnctService* s = hcnctOf(service);
  if (!event->data || event->length < sizeof(MgmtFrameDescriptor)) return NDIS_STATUS_SUCCESS;
  auto* f = static_cast<MgmtFrameDescriptor*>(event->data);
  if (f->variant) return NDIS_STATUS_SUCCESS;
  RtlCopyMemory(f->header.address1, f->peer, 6);
  RtlCopyMemory(f->header.address3, s->currentKey.bssid, 6);
  UCHAR own[6] = {};
  if (hmacAlPtQueryInformation(service->fp, kHcnctOidCurrentAddress, own, sizeof(own)) == NDIS_STATUS_SUCCESS)
    RtlCopyMemory(f->header.address2, own, 6);
  return NDIS_STATUS_SUCCESS;
}

// Rewrites the DS bits and addresses 1 and 3 in the copied 802.11 header, and never address 2.
// Access point port frames pass unchanged.
NDIS_STATUS hcnctHandleEvTxPacketHdr(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return STATUS_UNSUCCESSFUL;
  HcnctService* s = hcnctOf(service);
  if (!event->data || event->length < sizeof(TxHeaderRecord)) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  const auto* r = static_cast<const TxHeaderRecord*>(event->data);
  if (r->apPort) return BREADCRUMB(), NDIS_STATUS_SUCCESS;
  if (!kindServed(s->kind)) return STATUS_UNSUCCESSFUL;
  // The writes below go as far as h + 21, so both the used length and the capacity must cover a
  // full management header.
  if (!r->headerCopy || !r->headerCopyLength || *r->headerCopyLength < sizeof(Dot11MgmtHeader) ||
      r->capacity < sizeof(Dot11MgmtHeader))
    return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  UCHAR destination[6];
  RtlCopyMemory(destination, &r->destinationLow, 4);
  RtlCopyMemory(destination + 4, &r->destinationHigh, 2);
  UCHAR* h = r->headerCopy;
  // A frame to another station of a pseudo-IBSS link, or to a direct-link peer, goes direct. A driver-built frame
  // has no DS bits or address 3 of its own: it goes to the AP. Native 802.11 frames carry
  // their own DS bits.
  if (s->kind == kHcnctKindPseudoIbss || r->directLink) {
    // Both DS bits are cleared for a direct frame: address 1 becomes the destination and address 3
    // the BSSID.
    h[1] = static_cast<UCHAR>(h[1] & ~0x03);
    RtlCopyMemory(h + 4, destination, 6);
    RtlCopyMemory(h + 16, s->currentKey.bssid, 6);
    return NDIS_STATUS_SUCCESS;
  }
  if (r->internal || (h[1] & 0x01)) {
    // Sets To DS and clears From DS without touching the other flags: 0x42 becomes 0x41. Address 1
    // is then the access point, and the final destination moves to address 3.
    h[1] = static_cast<UCHAR>((h[1] | 0x01) & ~0x02);
    RtlCopyMemory(h + 4, s->currentKey.bssid, 6);
    RtlCopyMemory(h + 16, destination, 6);
  }
  return NDIS_STATUS_SUCCESS;
}

// Merges the active BSS's capability into a DLS action frame that already has its other fields.
// Where the field lies depends on the action byte.
NDIS_STATUS hcnctHandleEvActionDlsFill(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return STATUS_UNSUCCESSFUL;
  if (event->id != HMAC_EV_ACTION_DLS_FILL) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  HcnctService* s = hcnctOf(service);
  MgmtFrameDescriptor* f = frameOf(event);
  if (!f || !f->context || f->dataLength < 2) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  const auto* data = static_cast<const UCHAR*>(f->context);
  if (data[0] != 2) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  ULONG offset = 0;
  switch (data[1]) {
    // A DLS request has category, action and two 6-byte addresses before the capability: 2 + 12 =
    // 14. A response has a 2-byte status as well, hence 16; a teardown carries no capability
    // field.
    case 0: offset = 14; break;
    case 1: offset = 16; break;
    case 2: return NDIS_STATUS_SUCCESS;
    default: return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  }
  if (static_cast<ULONG>(f->bodyEnd - f->fixedFields) < offset + 2) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  HcnctTableLock lock(s, true, false);
  const auto* d = lock.held() ? static_cast<const BssDescription*>(mibBssTblGetActiveFld(s->bssTable, kBssFieldDescription))
                              : nullptr;
  if (!d) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  // The value already in the frame is passed in, so those of its bits that lie within the mask
  // survive the merge.
  USHORT field = rd16(f->fixedFields + offset);
  hcnctPrvFillCapabilityInfo(s, d, &field);
  wr16(f->fixedFields + offset, field);
  return NDIS_STATUS_SUCCESS;
}

// Adds the registry HT element to a probe request that asks for it. No access point has been
// chosen yet, so nothing is narrowed. A missing ordinal table, connection priority 0 or HT mode 0
// leaves the probe as it is and counts as success.
NDIS_STATUS hcnctHandleEvTxProbeReqFill(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return STATUS_UNSUCCESSFUL;
  HcnctService* s = hcnctOf(service);
  if (!s->ordTable) return NDIS_STATUS_SUCCESS;
  if (hcnctPrvRegInt(s, kHcnctRegConnectionPriority) == 0) return NDIS_STATUS_SUCCESS;
  ULONG htMode = 0;
  if (!lowerOrdinal(s, MIB_HT_MODE, &htMode)) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  if (htMode == 0) return NDIS_STATUS_SUCCESS;
  MgmtFrameDescriptor* f = frameOf(event);
  if (!f) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  // The probe request's flags byte: the low byte of the request's probe kind.
  const ULONG flags = (f->requestKind >> 16) & 0xFF;
  // Bit 0 asks for the element, and bit 2 later selects the width ordinal. A request kind of
  // 0x00050000 gives flags 5: element added, 2.4 GHz width; 0x00010000 gives the 5 GHz width.
  if (!(flags & 1)) return NDIS_STATUS_SUCCESS;
  HtElement element;
  if (hcnctPrvFillHtIeFromRegistry(s, &element, flags) != NDIS_STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
  auto* out = static_cast<UCHAR*>(cfAllocate(flow, sizeof(element.bytes)));
  if (!out) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  RtlCopyMemory(out, element.bytes, sizeof(element.bytes));
  if (utilAddIeBounded(flow, &f->writePosition, f->bodyEnd, out, &f->ie.lists[kIeListHtCapabilities]) !=
      NDIS_STATUS_SUCCESS)
    return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  return NDIS_STATUS_SUCCESS;
}
