// The BSS list queries: visibility, OID_DOT11_ENUM_BSS_LIST, OID_802_11_BSSID_LIST with
// its legacy list table and S53 SSIDs, and the S53 record's elements.
#include "platform/ndis/dot11_bss_list.h"
#include "win_driver/lower_mac/core/mmac.h"
#include "win_driver/upper_mac/scan_connection/hmfm_internal.h"

namespace {

// Offset of the first element in a stored frame body and in the legacy record's element area; the
// time stamp, beacon interval and capability come before it.
constexpr ULONG kFixed = kBssFixedFieldsLength;
constexpr ULONG kEnumHeader = 12;
// A list without visible entries has a size of 12, yet an output of 12 to 15 bytes is refused with
// this value as the needed length.
constexpr ULONG kEnumMinimumFill = 16;
constexpr ULONG kLegacyEmptyAnswer = 124;
constexpr ULONG kLegacyEmptyNeeded = 4096;
// Added to the entry bytes when the legacy buffer is too short: entries of 400 bytes in total make
// the query ask for 4500.
constexpr ULONG kLegacyNeededExtra = 4100;
constexpr ULONG kS53EntryHeader = 6;  // five bytes, then the SSID length
constexpr ULONG kS53Entries = 6;      // body offset of the first entry
constexpr UCHAR kOui50F2[3] = {0x00, 0x50, 0xF2};
constexpr ULONG kElementArea = kBssBodyMaxLength;

// Record of the legacy table. Both pointers are borrowed: `bss` from the BSS table and `s53` from
// an element of that BSS. They may be followed only under the lock taken by the query that stored
// them; the next station query empties the table before refilling it.
struct BssIdListEntry {
  BssDescription* bss;
  const UCHAR* s53;  // the S53 SSID entry, or none for the BSS's own SSID
};

// Gives none for absent data or an event shorter than the request structure, so handlers must test
// the result before reading a field.
OidEventRequest* requestOf(MacEvent* event) {
  return event->data && event->length >= sizeof(OidEventRequest) ? static_cast<OidEventRequest*>(event->data)
                                                                   : nullptr;
}

// Algorithm A.
bool prvHmfmIsBssListed(HmfmService* s, bool apPort, MibBssTable* table, void* record, const BssDescription* d) {
  // The access-point port lists by type alone; the band, modulation and ad hoc settings below
  // apply to the station port only.
  if (apPort) return d->infrastructureType == 3 || d->infrastructureType == 4;
  // This test must come before the filters: the active BSS stays listed even when it has missed
  // beacons or no longer fits the settings.
  if (mibBssTblGetActive(table) == record) return true;
  if (d->noMatch & kBssMatchingMissedBeacons) return false;
  MibOrdinalTable* ord = s->head.mib->ordTable;
  const ULONG band = mibOrdTblGet(ord, kHmfmOrdBandType);
  const ULONG modulation = mibOrdTblGet(ord, kHmfmOrdModulationType);
  ULONG priority = mibOrdTblGet(ord, kHmfmOrdConnectionPriority);
  // With ad hoc disabled, priority 0 (independent only) lists nothing, and each other value except
  // 4 becomes 1. A priority of 2, which would list both kinds, is thus narrowed to infrastructure.
  if (mibOrdTblGet(ord, kHmfmOrdDisableAdHoc) == 2) {
    if (priority == 0) return false;
    if (priority != 4) priority = 1;
  }
  if (band != 2 && band != d->key.band) return false;
  // The value 2 on either side matches everything; otherwise both must be equal. A setting of 1
  // hides a BSS of class 0 but keeps one of class 2.
  if (modulation != 2 && d->ofdmClass != 2 && modulation != d->ofdmClass) return false;
  switch (priority) {
    case 0: return d->infrastructureType == kBssInfraIndependent;
    case 1: return d->infrastructureType == kBssInfraInfrastructure;
    case 2:
    case 3: return d->infrastructureType <= kBssInfraInfrastructure;
    case 4: return d->infrastructureType == kBssInfraPseudoIbss;
    default: return true;
  }
}

// Compares all 32 SSID bytes and not the length, so both names must be padded alike behind their
// last character.
bool fakeOpenNone(const HmfmService* s, const BssDescription* d) {
  return s->fakeOpenNone == 1 && hmfmEqual(d->key.ssid, s->fakeOpenNoneSsid, 32);
}

// The elements algorithm B reports: the dummy elements of a fake-open-none entry (into
// `dummy`), else the last probe response's or beacon's.
void elementsOf(const HmfmService* s, const BssDescription* d, UCHAR* dummy, const UCHAR** bytes, ULONG* length) {
  if (fakeOpenNone(s, d)) {
    UtilSsid ssid{};
    // A length above 32 counts as an empty SSID, which keeps the copy inside the SSID array.
    ssid.length = d->key.ssidLength <= 32 ? d->key.ssidLength : 0;
    RtlCopyMemory(ssid.bytes, d->key.ssid, ssid.length);
    ULONG used = 0;
    // The result then points into the caller's `dummy`, so that buffer must live as long as the
    // returned pointer is used.
    utilDummyBssAddIEs(&ssid, dummy, &used);
    *bytes = dummy;
    *length = used;
    return;
  }
  // The probe response is used only if it holds bytes and its time equals the entry's host time
  // stamp. In either case a body no longer than the fixed fields gives length 0 instead of
  // wrapping around.
  const BssStoredBody& body = d->probeResponseTime == d->hostTimestamp && d->probeResponse.length ? d->probeResponse
                                                                                                   : d->beacon;
  *bytes = body.body + kFixed;
  *length = body.length > kFixed ? body.length - kFixed : 0;
}

// The PHY id is the position of the BSS's PHY type in the list from utilGetPhyTypes, not the type
// itself; 7 stands for a type that could not be determined or placed.
ULONG phyIdOf(FlowProcessor* fp, MibOrdinalTable* ord, const BssDescription* d) {
  LONG type = -1;
  if (utilGetBssEntryPhyType(d->key.band, d->ofdmClass, ord, &type) != NDIS_STATUS_SUCCESS || type > 6 || type < 0)
    return 7;
  ULONG types[8] = {};
  ULONG count = 0;
  if (utilGetPhyTypes(fp, types, 8, &count) == NDIS_STATUS_SUCCESS) {
    for (ULONG i = 0; i < count; i++)
      if (types[i] == static_cast<ULONG>(type)) return i;
  }
  // Used when the type list fails or lacks the type. The ids are the positions the types would
  // have in the list 5, 6, 4.
  return type == 4 ? 2 : type == 5 ? 0 : type == 6 ? 1 : 7;
}

// Algorithm B into `out` (room bytes).
NDIS_STATUS prvHmfmFillDot11BssEntry(HmfmService* s, const BssDescription* d, UCHAR* out, ULONG room, ULONG* size) {
  // Asks for a whole structure, more than the header that is copied, so the subtraction from
  // `room` further down cannot wrap.
  if (room < sizeof(DOT11_BSS_ENTRY)) return NDIS_STATUS_BUFFER_OVERFLOW;
  DOT11_BSS_ENTRY e{};
  e.uPhyId = phyIdOf(s->head.fp, s->head.mib->ordTable, d);
  // The helper's result is in kHz, while this field takes MHz: 2437000 becomes 2437. The legacy
  // record stores the undivided value.
  e.PhySpecificInfo.uChCenterFrequency = utilChannelToFrequency(d->channel) / 1000;
  RtlCopyMemory(e.dot11BSSID, d->key.bssid, 6);
  // A type above 5 has no DOT11 equivalent. The STATUS_UNSUCCESSFUL it gives makes
  // prvGetEnumBssList skip the record and go on, unlike an overflow, which ends the list.
  if (d->infrastructureType == kBssInfraIndependent)
    e.dot11BSSType = dot11_BSS_type_independent;
  else if (d->infrastructureType <= 5)
    e.dot11BSSType = dot11_BSS_type_infrastructure;
  else
    return STATUS_UNSUCCESSFUL;
  e.lRSSI = d->rssi;
  e.uLinkQuality = d->linkQuality;
  e.bInRegDomain = 1;
  e.usBeaconPeriod = d->beaconInterval;
  e.ullTimestamp = d->timestamp;
  e.ullHostTimestamp = d->hostTimestamp;
  // The capability has to agree with the dummy elements that elementsOf reports for the same
  // entry.
  e.usCapabilityInformation = fakeOpenNone(s, d) ? kDummyBssCapability : d->capability;
  UCHAR dummy[64];
  const UCHAR* bytes = nullptr;
  ULONG length = 0;
  elementsOf(s, d, dummy, &bytes, &length);
  if (length > room - kDot11BssEntryHeader) return NDIS_STATUS_BUFFER_OVERFLOW;
  e.uBufferLength = length;
  RtlCopyMemory(out, &e, kDot11BssEntryHeader);
  RtlCopyMemory(out + kDot11BssEntryHeader, bytes, length);
  *size = kDot11BssEntryHeader + length;
  return NDIS_STATUS_SUCCESS;
}

// Takes its length from elementsOf, as the fill does; the two must keep choosing the same
// elements, or the size check of the enumeration no longer matches what is written.
ULONG dot11EntrySize(const HmfmService* s, const BssDescription* d) {
  UCHAR dummy[64];
  const UCHAR* bytes = nullptr;
  ULONG length = 0;
  elementsOf(s, d, dummy, &bytes, &length);
  return kDot11BssEntryHeader + length;
}

// ---- prvhCcxCopyIe -------------------------------------------------------------------
struct Writer {
  UCHAR* at;
  ULONG used;
  ULONG room;
  // An element goes in whole or not at all. After a refusal `used` is unchanged, so a later,
  // shorter element may still fit.
  bool put(const UCHAR* e, ULONG size) {
    if (used + size > room) {
      BREADCRUMB();
      return false;
    }
    RtlCopyMemory(at + used, e, size);
    used += size;
    return true;
  }
};

void suite(UCHAR* p, const UCHAR* oui, UCHAR type) {
  RtlCopyMemory(p, oui, 3);
  p[3] = type;
}

// One RSN (wpa false) or WPA element from an S53 entry; 0 when nothing was built.
ULONG buildRsnOrWpa(const UCHAR* entry, bool wpa, UCHAR* out, UCHAR* ckip) {
  static constexpr UCHAR kRsnOui[3] = {0x00, 0x0F, 0xAC};
  static constexpr UCHAR kWpaOui[3] = {0x00, 0x50, 0xF2};
  static constexpr UCHAR kCiscoOui[3] = {0x00, 0x40, 0x96};
  const UCHAR* oui = wpa ? kWpaOui : kRsnOui;
  // Building starts behind the id and length bytes; the length is known only at the end and is
  // filled in there.
  ULONG n = 2;
  out[0] = wpa ? kIeIdVendor : 48;
  if (wpa) {
    suite(out + n, kWpaOui, 1);
    n += 4;
  }
  out[n++] = 1;
  out[n++] = 0;
  // The low four bits choose the group suite. Bit 3 is tested first, so the last branch sees only
  // 5 to 7 and its index stays within 0 to 2. A value of 2 gives type 5 under the element's own
  // OUI; a value of 5 gives Cisco type 1.
  const UCHAR group = entry[4] & 0x0F;
  static constexpr UCHAR kGroupType[5] = {0, 1, 5, 2, 4};
  static constexpr UCHAR kCiscoType[3] = {1, 0, 2};
  if (group & 8)
    suite(out + n, oui, wpa ? 1 : 0);
  else if (group <= 4)
    suite(out + n, oui, kGroupType[group]);
  else
    suite(out + n, kCiscoOui, kCiscoType[group - 5]);
  n += 4;
  // Two bytes are kept free for the suite count, which is written once the suites have been added.
  const ULONG countAt = n;
  n += 2;
  USHORT count = 0;
  bool cisco = false;
  auto add = [&](const UCHAR* o, UCHAR type) {
    suite(out + n, o, type);
    n += 4;
    count++;
    // This compares addresses, not bytes, so callers must pass the kCiscoOui array itself and not
    // a copy of it.
    if (o == kCiscoOui) cisco = true;
  };
  // Each set bit adds one pairwise suite. RSN reads bits 0-2 of byte 2 and bits 4-7 of byte 3, at
  // most 7 suites; WPA reads bits 0-3 of byte 3 and bits 4-7 of byte 4, at most 8. For RSN, 0x40
  // in byte 3 is b = 2 and adds type 2.
  if (!wpa) {
    for (ULONG b = 0; b < 3; b++)
      if (entry[2] & (1u << b)) add(kCiscoOui, kCiscoType[b]);
    static constexpr UCHAR kRsnPair[4] = {1, 5, 2, 4};
    for (ULONG b = 0; b < 4; b++)
      if (entry[3] & (0x10u << b)) add(kRsnOui, kRsnPair[b]);
  } else {
    if (entry[3] & 1) add(kWpaOui, 4);
    for (ULONG b = 1; b < 4; b++)
      if (entry[3] & (1u << b)) add(kCiscoOui, kCiscoType[b - 1]);
    static constexpr UCHAR kWpaPair[4] = {0, 1, 5, 2};
    for (ULONG b = 0; b < 4; b++)
      if (entry[4] & (0x10u << b)) add(kWpaOui, kWpaPair[b]);
  }
  // At most 8 suites are possible, so the count fits the low byte and the high byte is zero.
  out[countAt] = static_cast<UCHAR>(count);
  out[countAt + 1] = 0;
  *ckip = cisco ? 0x10 : 0;
  const UCHAR keys = entry[1];
  const ULONG akmAt = n;
  n += 2;
  USHORT akm = 0;
  auto addAkm = [&](const UCHAR* o, UCHAR type) {
    suite(out + n, o, type);
    n += 4;
    akm++;
  };
  // The RSN bits add up to 0x58 and the WPA bits to 0x26, the masks prvhCcxCopyIe tests before
  // calling. An element therefore has at least one key-management suite; a new bit must be added
  // in both places.
  if (!wpa) {
    if (keys & 0x40) addAkm(kCiscoOui, 0);
    if (keys & 0x08) addAkm(kRsnOui, 1);
    if (keys & 0x10) addAkm(kRsnOui, 2);
  } else {
    if (keys & 0x20) addAkm(kCiscoOui, 0);
    if (keys & 0x02) addAkm(kWpaOui, 1);
    if (keys & 0x04) addAkm(kWpaOui, 2);
  }
  out[akmAt] = static_cast<UCHAR>(akm);
  out[akmAt + 1] = 0;
  // The length byte leaves out the id and itself. RSN with one pairwise and one key-management
  // suite ends at n = 20 and stores 18.
  out[1] = static_cast<UCHAR>(n - 2);
  return n;
}

// Kinds that may pass unchanged from the beacon into an S53 record. The SSID (1) and WPA (36) are
// left out because the record gets its own, made from the S53 entry.
bool ccxCopied(ULONG kind) {
  return (kind >= 2 && kind <= 8) || kind == 11 || kind == kIeKindChannelSwitch || kind == kIeKindQuiet ||
         kind == 23 || kind == 25 || (kind >= 37 && kind <= 48) || (kind >= 55 && kind <= 61);
}

}  // namespace

// The elements of an S53 record: its SSID, a selection of the BSS's beacon elements and
// the RSN/WPA elements of the S53 entry; each only while the area stays within 2,312
// bytes. `*privacy` is 1 when the entry's network needs privacy.
NDIS_STATUS prvhCcxCopyIe(const BssDescription* d, UCHAR* elements, ULONG room, const UCHAR* entry, ULONG* outLength,
                          ULONG* privacy) {
  if (!d || !elements || !entry || !outLength || !privacy) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  Writer w{elements, 0, room < kElementArea ? room : kElementArea};
  UCHAR aironet[32];
  ULONG aironetLength = 0;
  for (ULONG kind = 1; kind < kIeKindCount; kind++) {
    for (const IeListNode* n = d->ie.lists[kind].first; n; n = n->next) {
      const UCHAR* e = n->element;
      // The lists can also hold elements that lie outside the stored beacon; only those within its
      // body are taken.
      if (e < d->beacon.body || e >= d->beacon.body + d->beacon.length) continue;
      if (kind == kIeKindSsid) {
        // The BSS's own SSID is replaced by that of the S53 entry. The 34 bytes suffice because
        // hmfmGetNextS53SSID refuses names longer than 32.
        UCHAR ssid[34];
        ssid[0] = kIeIdSsid;
        ssid[1] = entry[5];
        RtlCopyMemory(ssid + 2, entry + kS53EntryHeader, entry[5]);
        w.put(ssid, kIeHeaderLength + entry[5]);
      } else if (ccxCopied(kind)) {
        w.put(e, kIeHeaderLength + e[1]);
      }
    }
  }
  for (const IeListNode* n = d->ie.lists[kIeListAironet].first; n; n = n->next) {
    if (n->element < d->beacon.body || n->element >= d->beacon.body + d->beacon.length) continue;
    // The element is set aside and written last, behind the RSN and WPA elements. It is cut to 32
    // bytes and its length byte corrected: a length of 40 becomes 30. If there are several, the
    // last one is kept.
    aironetLength = kIeHeaderLength + n->element[1] < sizeof(aironet) ? kIeHeaderLength + n->element[1] : sizeof(aironet);
    RtlCopyMemory(aironet, n->element, aironetLength);
    aironet[1] = static_cast<UCHAR>(aironetLength - kIeHeaderLength);
  }
  const UCHAR keys = entry[1];
  UCHAR ckip = 0;
  *privacy = 0;
  // Any key-management bit means privacy. The entry may then yield an RSN element, a WPA element
  // or both.
  if (keys & 0x7E) {
    *privacy = 1;
    // The largest element: id, length, WPA OUI and type, version, group suite, 8 pairwise
    // suites and 3 key-management suites with their counts.
    UCHAR element[2 + 4 + 2 + 4 + 2 + 8 * 4 + 2 + 3 * 4];
    if (keys & 0x58) w.put(element, buildRsnOrWpa(entry, false, element, &ckip));
    if (keys & 0x26) w.put(element, buildRsnOrWpa(entry, true, element, &ckip));
  } else {
    const UCHAR group = entry[4] & 0x0F;
    // Joins the pairwise bits of three bytes into one number: the high half of byte 4 in bits 0-3,
    // byte 3 in bits 4-11, the low half of byte 2 in bits 12-15. Without key management only a
    // group suite with its one matching pairwise bit is recognised: byte 4 = 0x21 with the others
    // zero gives group 1, pattern 2 and so privacy. Other combinations leave a breadcrumb and
    // privacy 0.
    const USHORT pattern = static_cast<USHORT>((entry[4] >> 4) | (entry[3] << 4) | ((entry[2] & 0x0F) << 12));
    if (group == 0 && pattern == 1) {
      *privacy = 0;
    } else if ((group == 1 && pattern == 2) || (group == 2 && pattern == 4)) {
      *privacy = 1;
    } else if ((group == 5 && pattern == 32) || (group == 6 && pattern == 64) || (group == 7 && pattern == 128)) {
      *privacy = 1;
      ckip = 0x10;
    } else {
      BREADCRUMB();
    }
  }
  if (aironetLength) w.put(aironet, aironetLength);
  *outLength = w.used;
  return NDIS_STATUS_SUCCESS;
}

namespace {

// Algorithm D into a zeroed record of kNdisWlanBssidExMaximum bytes; the record's length.
ULONG prvHmfmFillLegacyBssidEntry(const BssIdListEntry& entry, UCHAR* out) {
  const BssDescription* d = entry.bss;
  NDIS_WLAN_BSSID_EX r{};
  RtlCopyMemory(r.MacAddress, d->key.bssid, 6);
  if (entry.s53) {
    r.Ssid.SsidLength = entry.s53[5];
    RtlCopyMemory(r.Ssid.Ssid, entry.s53 + kS53EntryHeader, entry.s53[5]);
  } else if (d->key.ssidLength != 0 && d->key.ssidLength <= 32 && d->key.ssid[0] != 0 &&
             !(d->key.ssidLength == 1 && d->key.ssid[0] == ' ')) {
    // An empty or oversized SSID, one starting with a zero byte, or a single space is reported
    // with length 0.
    r.Ssid.SsidLength = d->key.ssidLength;
    RtlCopyMemory(r.Ssid.Ssid, d->key.ssid, d->key.ssidLength);
  }
  r.Privacy = (d->capability & 0x10) ? 1 : 0;
  r.Rssi = d->rssi;
  r.NetworkTypeInUse = d->key.band == 0 ? (d->ofdmClass == 0 ? Ndis802_11DS : Ndis802_11OFDM24)
                       : d->key.band == 1 ? Ndis802_11OFDM5
                                          : Ndis802_11Automode;
  r.Configuration.Length = 32;
  r.Configuration.BeaconPeriod = d->beaconInterval;
  // The ATIM window needs two bytes of element data; without them it stays zero.
  if (const IeListNode* ibss = d->ie.lists[kIeKindIbssParams].first; ibss && ibss->element[1] >= 2)
    r.Configuration.ATIMWindow = rd16(ibss->element + 2);
  r.Configuration.DSConfig = utilChannelToFrequency(d->channel);
  r.InfrastructureMode = d->infrastructureType == kBssInfraInfrastructure ? Ndis802_11Infrastructure : Ndis802_11IBSS;
  // The record has room for 16 rates; further ones are dropped, while a shorter set leaves zeros
  // behind it.
  if (const IeListNode* rates = d->ie.lists[kIeKindRates].first)
    RtlCopyMemory(r.SupportedRates, rates->element + 2, rates->element[1] < 16 ? rates->element[1] : 16);
  UCHAR* ies = out + kNdisWlanBssidExHeader;
  const ULONG room = kNdisWlanBssidExMaximum - kNdisWlanBssidExHeader;
  // The fixed fields: time stamp, beacon interval, capability.
  for (ULONG i = 0; i < 8; i++) ies[i] = static_cast<UCHAR>(d->timestamp >> (8 * i));
  ies[8] = static_cast<UCHAR>(d->beaconInterval);
  ies[9] = static_cast<UCHAR>(d->beaconInterval >> 8);
  ies[10] = static_cast<UCHAR>(d->capability);
  ies[11] = static_cast<UCHAR>(d->capability >> 8);
  ULONG used = kFixed;
  if (entry.s53) {
    ULONG length = 0, privacy = 0;
    // The entry decides privacy for its own network, so its answer overrides the BSS's capability,
    // both in the record and in bit 0x10 of the capability bytes just written, which must agree.
    prvhCcxCopyIe(d, ies + kFixed, room - kFixed, entry.s53, &length, &privacy);
    used += length;
    r.Privacy = privacy;
    if (privacy)
      ies[10] |= 0x10;
    else
      ies[10] &= static_cast<UCHAR>(~0x10);
  } else {
    for (const IeList& list : d->ie.lists)
      for (const IeListNode* n = list.first; n; n = n->next) {
        const ULONG size = kIeHeaderLength + n->element[1];
        // An element that does not fit is passed over, not treated as the end, so shorter ones
        // behind it can still be added.
        if (used + size > room) continue;
        RtlCopyMemory(ies + used, n->element, size);
        used += size;
      }
  }
  r.IELength = used;
  // Rounded up to a multiple of 4 so that the next record starts aligned: 173 becomes 176. The
  // padding is zero because the caller clears the buffer first.
  r.Length = (kNdisWlanBssidExHeader + used + 3) & ~3u;
  RtlCopyMemory(out, &r, kNdisWlanBssidExHeader);
  return r.Length;
}

// The S53 entry at *offset of the element body, *offset moved past it; none (a breadcrumb)
// when the entry or its SSID does not end within the body or the SSID is longer than 32.
const UCHAR* hmfmGetNextS53SSID(const UCHAR* body, ULONG bodyLength, ULONG* offset) {
  // At least one byte must follow the entry header, so an entry with an empty SSID at the very end
  // of the body is refused too. An entry at offset 6 with a 4-byte SSID needs a body of 16 bytes
  // and moves the offset to 16.
  if (*offset + kS53EntryHeader + 1 > bodyLength) return BREADCRUMB(), nullptr;
  const UCHAR* entry = body + *offset;
  const ULONG ssidLength = entry[5];
  if (ssidLength > 32 || *offset + kS53EntryHeader + ssidLength > bodyLength) return BREADCRUMB(), nullptr;
  *offset += kS53EntryHeader + ssidLength;
  return entry;
}

// Algorithm F: the entry and its S53 SSIDs into the legacy table (under the MIB lock).
void hmfmUpdatBssIdList(HmfmService* s, BssDescription* d) {
  MibBssTable* t = s->legacyTable;
  UCHAR isNew = 0;
  void* record = nullptr;
  if (mibBssTblAdd(t, &d->key, d->channel, kMibTypeStationPort, &isNew, &record) != NDIS_STATUS_SUCCESS || !record)
    return;
  *static_cast<BssIdListEntry*>(record) = {d, nullptr};
  // The additional SSIDs are listed only with S53 enabled, and then only while zero configuration
  // is mastering or no capability query has arrived; the two event handlers at the end of the file
  // set these fields.
  if (s->s53Enabled != 1 || !(s->zeroConfigMastering == 1 || s->capabilityQueried == 0)) return;
  const UCHAR* element = nullptr;
  // The first matching element is used. The length test must come first, as it ensures that the
  // OUI and type bytes belong to the element.
  for (const IeListNode* n = d->ie.lists[kIeKindS53].first; n && !element; n = n->next)
    if (n->element[1] > 3 && hmfmEqual(n->element + 2, kOui50F2, 3) && n->element[5] == 5) element = n->element;
  // Six bytes of data are needed to reach the entry count in body[5].
  if (!element || element[1] < 6) return;
  const ULONG bodyLength = element[1];
  const UCHAR* body = element + kIeHeaderLength;
  const ULONG count = body[5];
  ULONG offset = kS53Entries;
  for (ULONG i = 0; i < count; i++) {
    const UCHAR* entry = hmfmGetNextS53SSID(body, bodyLength, &offset);
    if (!entry) return;
    const ULONG ssidLength = entry[5];
    // The key differs from the BSS's own only in its SSID, so each S53 name becomes a separate
    // record for the same BSSID. The array is cleared first so that nothing of the longer old name
    // remains.
    MibBssKey key = d->key;
    RtlZeroMemory(key.ssid, sizeof(key.ssid));
    key.ssidLength = ssidLength;
    RtlCopyMemory(key.ssid, entry + kS53EntryHeader, ssidLength);
    void* found = nullptr;
    // A name already in the table, such as the BSS's own, keeps its existing record.
    if (mibBssTblFindRecord(t, &key, &found) == NDIS_STATUS_SUCCESS) continue;
    if (mibBssTblAdd(t, &key, d->channel, kMibTypeStationPort, &isNew, &record) != NDIS_STATUS_SUCCESS || !record)
      return BREADCRUMB();
    *static_cast<BssIdListEntry*>(record) = {d, entry};
  }
}

}  // namespace

namespace {

// Algorithm C's size: the header and every visible entry of the iterator.
ULONG prvCalcBssListSize(HmfmService* s, bool apPort, MibBssTable* table, MibRecordIterator* it) {
  // Counts every visible entry, also those of a type the fill leaves out, so the result can be
  // larger than what is finally written.
  ULONG size = kEnumHeader;
  void* record = nullptr;
  for (NDIS_STATUS st = mibRecordIteratorMoveFirst(it, &record); st == NDIS_STATUS_SUCCESS && record;
       st = mibRecordIteratorMoveNext(it, &record)) {
    const BssDescription* d = prvHmfmDescription(table, record);
    if (d && prvHmfmIsBssListed(s, apPort, table, record, d)) size += dot11EntrySize(s, d);
  }
  return size;
}

// Algorithm C's fill: the visible entries one after another behind the header of `out`,
// their bytes in *bytes; a record of a type that has no DOT11 entry is left out.
// NDIS_STATUS_BUFFER_OVERFLOW when a record does not fit.
NDIS_STATUS prvGetEnumBssList(HmfmService* s, bool apPort, MibBssTable* table, MibRecordIterator* it, UCHAR* out,
                              ULONG outputLength, ULONG* bytes) {
  NDIS_STATUS status = NDIS_STATUS_SUCCESS;
  void* record = nullptr;
  for (NDIS_STATUS st = mibRecordIteratorMoveFirst(it, &record); st == NDIS_STATUS_SUCCESS && record;
       st = mibRecordIteratorMoveNext(it, &record)) {
    const BssDescription* d = prvHmfmDescription(table, record);
    if (!d || !prvHmfmIsBssListed(s, apPort, table, record, d)) continue;
    ULONG one = 0;
    // `*bytes` must be 0 on entry and `outputLength` at least the header length; as each entry is
    // counted only after it fitted, the remaining room cannot wrap.
    status = prvHmfmFillDot11BssEntry(s, d, out + kEnumHeader + *bytes, outputLength - kEnumHeader - *bytes, &one);
    if (status == STATUS_UNSUCCESSFUL) {
      status = NDIS_STATUS_SUCCESS;
      continue;
    }
    if (status != NDIS_STATUS_SUCCESS) break;
    *bytes += one;
  }
  return status;
}

}  // namespace

// Answers in two passes under one lock: the first adds up the size of the visible entries, the
// second writes them if the output can hold that size. A short output that still has room for the
// header gets the header with the total and no entries.
NDIS_STATUS hmfmEvOidDot11EnumBssList(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return STATUS_UNSUCCESSFUL;
  OidEventRequest* r = requestOf(event);
  if (!r || !service->mib) return BREADCRUMB(), WDRV_STATUS_BAD_ARGUMENT;
  if (r->kind != 6 && r->kind != 7) return STATUS_UNSUCCESSFUL;
  if (!r->bytesWritten || !r->bytesNeeded) return BREADCRUMB(), WDRV_STATUS_BAD_ARGUMENT;
  auto* out = static_cast<UCHAR*>(r->buffer);
  // A request without a buffer has no room: it learns the size as a short one does.
  const ULONG outputLength = out ? r->outputLength : 0;
  auto counts = [&](ULONG written, ULONG needed) {
    *r->bytesWritten = written;
    if (r->methodBytesRead) *r->methodBytesRead = 0;
    *r->bytesNeeded = needed;
  };
  HmfmService* s = hmfmOf(service);
  DOT11_BYTE_ARRAY header{};
  header.Header = {0x80, 1, 16};
  auto writeHeader = [&](ULONG bytes, ULONG total) {
    header.uNumOfBytes = bytes;
    header.uTotalNumOfBytes = total;
    RtlCopyMemory(out, &header, kEnumHeader);
  };
  // Held until return, so the table cannot change between sizing and filling, and the descriptions
  // read by both passes stay valid.
  HmfmTableLock lock(service->mib, false);
  if (!lock.held()) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  MibBssTable* table = service->mib->bssTable;
  const bool apPort = r->port == 1;
  MibRecordIterator* it = nullptr;
  if (mibBssTblGetAllRecords(table, apPort ? kMibTypePanPort : kMibTypeStationPort, &it) != NDIS_STATUS_SUCCESS)
    it = nullptr;
  const ULONG size = it ? prvCalcBssListSize(s, apPort, table, it) : kEnumHeader;
  // Nothing is written to an output too short for the header.
  if (outputLength < kEnumHeader) {
    if (it) mibRecordIteratorFree(it);
    counts(0, size);
    return NDIS_STATUS_BUFFER_OVERFLOW;
  }
  // Only the bytes counted as written are touched: the header is on every answer from here
  // and in the count, the entries follow it whole.
  if (!it) {
    writeHeader(0, 0);
    counts(kEnumHeader, 0);
    return NDIS_STATUS_SUCCESS;
  }
  NDIS_STATUS status = NDIS_STATUS_SUCCESS;
  if (outputLength < size) {
    writeHeader(0, size - kEnumHeader);
    counts(kEnumHeader, size);
    status = NDIS_STATUS_BUFFER_OVERFLOW;
  } else if (outputLength < kEnumMinimumFill) {
    counts(0, kEnumMinimumFill);
    status = NDIS_STATUS_INVALID_LENGTH;
  } else {
    ULONG bytes = 0;
    status = prvGetEnumBssList(s, apPort, table, it, out, outputLength, &bytes);
    // Entries copied before the overflow stay in the answer and are counted, while the total still
    // names the full size for a repeated request.
    if (status == NDIS_STATUS_BUFFER_OVERFLOW) {
      writeHeader(bytes, size - kEnumHeader);
      counts(bytes + kEnumHeader, size);
    } else {
      writeHeader(bytes, bytes);
      counts(bytes + kEnumHeader, 0);
    }
  }
  mibRecordIteratorFree(it);
  return status;
}

// Rebuilds the legacy table from the visible BSSs, adding one record per S53 SSID, then turns each
// record into an NDIS_WLAN_BSSID_EX. On the access-point port the table is not filled, so that
// port gets the empty answer.
NDIS_STATUS hmfmEvOidBssidList(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return STATUS_UNSUCCESSFUL;
  OidEventRequest* r = requestOf(event);
  if (!r || !service->mib) return BREADCRUMB(), WDRV_STATUS_BAD_ARGUMENT;
  if (r->kind != 1 && r->kind != 4) return NDIS_STATUS_NOT_SUPPORTED;
  // A missing buffer is accepted only with length 0, which serves as a query for the needed size.
  if (!r->bytesWritten || !r->bytesNeeded || (!r->buffer && r->bufferLength)) return NDIS_STATUS_INVALID_ADDRESS;
  HmfmService* s = hmfmOf(service);
  auto* out = static_cast<UCHAR*>(r->buffer);
  const ULONG length = r->buffer ? r->bufferLength : 0;
  auto* record = static_cast<UCHAR*>(cfAllocate(flow, kNdisWlanBssidExMaximum));
  if (!record) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  HmfmTableLock lock(service->mib, false);
  if (!lock.held()) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  MibBssTable* table = service->mib->bssTable;
  const bool apPort = r->port == 1;
  // Must precede the refill: the records left by the previous query hold pointers that may no
  // longer be valid.
  if (!apPort) mibBssTblDeleteAllRecords(s->legacyTable, kMibTypeStationPort);
  MibRecordIterator* it = nullptr;
  void* entry = nullptr;
  if (mibBssTblGetAllRecords(table, apPort ? kMibTypePanPort : kMibTypeStationPort, &it) == NDIS_STATUS_SUCCESS && it) {
    for (NDIS_STATUS st = mibRecordIteratorMoveFirst(it, &entry); st == NDIS_STATUS_SUCCESS && entry;
         st = mibRecordIteratorMoveNext(it, &entry)) {
      BssDescription* d = prvHmfmDescription(table, entry);
      if (d && prvHmfmIsBssListed(s, apPort, table, entry, d) && !apPort) hmfmUpdatBssIdList(s, d);
    }
    mibRecordIteratorFree(it);
  }
  ULONG items = 0, size = 0;
  it = nullptr;
  if (!apPort && mibBssTblGetAllRecords(s->legacyTable, kMibTypeStationPort, &it) == NDIS_STATUS_SUCCESS && it) {
    for (NDIS_STATUS st = mibRecordIteratorMoveFirst(it, &entry); st == NDIS_STATUS_SUCCESS && entry;
         st = mibRecordIteratorMoveNext(it, &entry)) {
      RtlZeroMemory(record, kNdisWlanBssidExMaximum);
      const ULONG one = prvHmfmFillLegacyBssidEntry(*static_cast<const BssIdListEntry*>(entry), record);
      // `size` grows even when a record is not copied, so one pass both fills the buffer and finds
      // the full length. Once a record does not fit, none behind it can, and the request ends as
      // too short with no bytes counted as written.
      if (kNdisBssidListHeader + size + one <= length) RtlCopyMemory(out + kNdisBssidListHeader + size, record, one);
      size += one;
      items++;
    }
    mibRecordIteratorFree(it);
  }
  if (items == 0) {
    if (length < kLegacyEmptyAnswer) {
      *r->bytesNeeded = kLegacyEmptyNeeded;
      *r->bytesWritten = 0;
      return NDIS_STATUS_BUFFER_TOO_SHORT;
    }
    // The zeroed answer reads as a list of 0 items.
    RtlZeroMemory(out, kLegacyEmptyAnswer);
    *r->bytesWritten = kLegacyEmptyAnswer;
    *r->bytesNeeded = 0;
    return NDIS_STATUS_SUCCESS;
  }
  if (length < size + kNdisBssidListHeader) {
    *r->bytesNeeded = size + kLegacyNeededExtra;
    *r->bytesWritten = 0;
    return NDIS_STATUS_BUFFER_TOO_SHORT;
  }
  RtlCopyMemory(out, &items, sizeof(items));
  *r->bytesWritten = size + kNdisBssidListHeader;
  *r->bytesNeeded = 0;
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS hmfmEvtWzcMasteringStatus(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return STATUS_UNSUCCESSFUL;
  if (!event->data || event->length < 1) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  hmfmOf(service)->zeroConfigMastering = *static_cast<const UCHAR*>(event->data);
  return NDIS_STATUS_SUCCESS;
}

// Sets the flag and never clears it: from then on hmfmUpdatBssIdList lists S53 SSIDs only while
// zeroConfigMastering is 1.
NDIS_STATUS hmfmEvt_802_11_Capability(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return STATUS_UNSUCCESSFUL;
  if (!requestOf(event)) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  hmfmOf(service)->capabilityQueried = 1;
  return NDIS_STATUS_SUCCESS;
}
