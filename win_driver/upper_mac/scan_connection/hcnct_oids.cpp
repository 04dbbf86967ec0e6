// The connection manager's OIDs: media connect status, the legacy association
// information, the association entry of the native association-information enumeration,
// the preamble mode and the 802.11n settings it uses when it builds association requests.
#include "platform/kernel/kernel.h"
#include "platform/ndis/dot11.h"
#include "win_driver/framework/util.h"
#include "win_driver/lower_mac/core/mmac.h"
#include "win_driver/lower_mac/core/mmac_oids.h"
#include "win_driver/lower_mac/core/mmac_ordinals.h"
#include "win_driver/upper_mac/core/hmac_pt.h"
#include "win_driver/upper_mac/scan_connection/hcnct_internal.h"

namespace {

// Answers OID queries and sets that arrive as events, and fills the single association entry of
// the NDIS enumeration. The OID handlers unpack the request with requestOf, check its kind and
// buffer length, and report their byte counts through counts. Settings are read and written either
// in the lower MAC or in the service's own ordinal table; BSS entries and stored frame records are
// read under HcnctTableLock. A set that affects the running link does not end it directly: it
// posts HMAC_EV_PREPARE_TERMINATE_CONNECTION and lets that handler do the work.
constexpr ULONG kValueLength = 4;
constexpr ULONG kAssocInfoQueryCounters = 0x0D030003;
constexpr ULONG kHtAllowedBand = 0x40;  // MIB_CHANNEL_TABLE_BANDS: HT allowed

// NDIS_802_11_ASSOCIATION_INFORMATION: the 40-byte head, then the request and the
// response elements.
constexpr ULONG kAiHeadLength = 40;
// Byte offsets into the head, which is filled field by field with put16 and put32 and not through
// a struct. The last field starts at 36 and takes 4 bytes, so the head ends at 40, where the
// request elements begin.
constexpr ULONG kAiAvailableRequest = 4;
constexpr ULONG kAiRequestCapability = 6;
constexpr ULONG kAiRequestListenInterval = 8;
constexpr ULONG kAiRequestCurrentAp = 10;
constexpr ULONG kAiRequestLength = 16;
constexpr ULONG kAiRequestOffset = 20;
constexpr ULONG kAiAvailableResponse = 24;
constexpr ULONG kAiResponseCapability = 26;
constexpr ULONG kAiResponseStatus = 28;
constexpr ULONG kAiResponseAid = 30;
constexpr ULONG kAiResponseLength = 32;
constexpr ULONG kAiResponseOffset = 36;
// These masks carry one bit per field: 1 for the capability, 2 for the listen interval and 4 for
// the current AP, so 3 and 7 differ only in the AP address.
constexpr USHORT kAiRequestFields = 3;        // capability, listen interval
constexpr USHORT kAiReassocRequestFields = 7;  // and the current AP
constexpr USHORT kAiResponseFields = 7;        // capability, status, association id
// Three 16-bit fields, 2 + 2 + 2 bytes, stand before the elements of an association response body.
constexpr ULONG kResponseFixedLength = 6;

// DOT11_ASSOCIATION_INFO_LIST: {0x80, 1, 344}, the entry counts, then the entries.
constexpr ULONG kEnumListSize = sizeof(DOT11_ASSOCIATION_INFO_LIST);
constexpr ULONG kEnumEntries = offsetof(DOT11_ASSOCIATION_INFO_LIST, uNumOfEntries);
constexpr ULONG kEnumTotal = offsetof(DOT11_ASSOCIATION_INFO_LIST, uTotalNumOfEntries);
constexpr ULONG kEnumFirstEntry = offsetof(DOT11_ASSOCIATION_INFO_LIST, dot11AssocInfo);
constexpr ULONG kMaxPeerRates = 255;

// Copying bytes lets p have any alignment; the same holds for put32.
void put16(UCHAR* p, USHORT v) { RtlCopyMemory(p, &v, 2); }
void put32(UCHAR* p, ULONG v) { RtlCopyMemory(p, &v, 4); }
// Joins the bytes low first, as 802.11 and the Windows structures store them: 0x31, 0x04 reads as
// 0x0431.
USHORT get16(const UCHAR* p) { return static_cast<USHORT>(p[0] | (p[1] << 8)); }

// Private and public kinds are treated alike here. A method kind matches neither isQuery nor
// isSet, which is how the handlers come to refuse it.
bool isQuery(USHORT kind) { return kind == kOidKindPrivateQuery || kind == kOidKindPublicQuery; }
bool isSet(USHORT kind) { return kind == kOidKindPrivateSet || kind == kOidKindPublicSet; }

// The event's request, when the event is `id` and carries one.
OidEventRequest* requestOf(MacEvent* event, ULONG id) {
  // The comma form evaluates BREADCRUMB() first and then returns the value after it; the same
  // pattern is used for error returns throughout.
  if (event->id != id) return BREADCRUMB(), nullptr;
  if (!event->data || event->length < sizeof(OidEventRequest)) return BREADCRUMB(), nullptr;
  return static_cast<OidEventRequest*>(event->data);
}

// A query's bytes written, a set's bytes read; a method (always refused) reads and
// writes nothing, so both its counts take the same value.
void counts(const OidEventRequest* r, ULONG written, ULONG needed) {
  // The three count pointers are optional, so each is tested before it is written.
  if (r->bytesWritten) *r->bytesWritten = written;
  if (mmacIsMethodKind(r->kind) && r->methodBytesRead) *r->methodBytesRead = written;
  if (r->bytesNeeded) *r->bytesNeeded = needed;
}

// The length rule of a one-value query or set: NDIS_STATUS_SUCCESS when the buffer holds
// the value, else the answer (0 written, 4 needed). A short query buffer is an overflow,
// a short set an invalid length; a request without buffer or bytes-needed pointer an
// overflow.
NDIS_STATUS valueLength(const OidEventRequest* r) {
  if (!r->buffer || !r->bytesNeeded) {
    counts(r, 0, kValueLength);
    return NDIS_STATUS_BUFFER_OVERFLOW;
  }
  if (r->bufferLength >= kValueLength) return NDIS_STATUS_SUCCESS;
  counts(r, 0, kValueLength);
  return isSet(r->kind) ? NDIS_STATUS_INVALID_LENGTH : NDIS_STATUS_BUFFER_OVERFLOW;
}

// The caller must have checked that the buffer exists and holds 4 bytes, through valueLength or a
// test of its own; nothing is checked here.
ULONG valueOf(const OidEventRequest* r) {
  ULONG v = 0;
  RtlCopyMemory(&v, r->buffer, kValueLength);
  return v;
}

// Has the same precondition as valueOf: the buffer is already known to hold 4 bytes. Both counts
// become 4.
NDIS_STATUS answer(const OidEventRequest* r, ULONG value) {
  RtlCopyMemory(r->buffer, &value, kValueLength);
  counts(r, kValueLength, kValueLength);
  return NDIS_STATUS_SUCCESS;
}

// Both counts go to 0, which tells this failure apart from a short buffer, where the needed count
// is 4 or more.
NDIS_STATUS failed(const OidEventRequest* r) {
  counts(r, 0, 0);
  return STATUS_UNSUCCESSFUL;
}

// Compares both halves of the state in one read of the packed pair, so the authentication and
// association parts belong to the same moment.
bool associated(HcnctService* s) { return hcnctPrvState(s) == hcnctPair(HCNCT_AUTH_DONE, HCNCT_ASSOC_ASSOCIATED); }

// The value may be used only when this returns true; callers set it to a default beforehand.
bool lowerOrdinal(HcnctService* s, ULONG ordinal, ULONG* value) {
  return hmacAlPtGetOrdinal(s->head.fp, static_cast<USHORT>(ordinal), value) == NDIS_STATUS_SUCCESS;
}

}  // namespace

// Asks for the link to be ended without a penalty, and does nothing unless the link is fully up.
// An attempt still in progress is left alone, so a setting changed during one does not stop it
// here. The request names the active BSS; if its key cannot be read, the event still goes out with
// the key as zeros.
void hcnctPrvPostPrepareToTerminateConnectionNoPanelty(HcnctService* s, FlowContext* flow) {
  if (!associated(s)) return;
  TerminationRequest request{};
  request.reason = kHcnctTermNoPenalty;
  {
    // The inner scope drops the table lock before the event is posted.
    HcnctTableLock lock(s, true, false);
    if (!lock.held() || mibBssTblGetActiveKey(s->bssTable, &request.key) != NDIS_STATUS_SUCCESS) BREADCRUMB();
  }
  hcnctPrvPost(flow, HMAC_EV_PREPARE_TERMINATE_CONNECTION, &request, sizeof(request));
}

// ---- Media connect status --------------------------------------------------------------------

NDIS_STATUS hcnctHandleEvOidMediaConnectStatus(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return STATUS_UNSUCCESSFUL;
  OidEventRequest* r = requestOf(event, HMAC_EV_OID_GEN_MEDIA_CONNECT_STATUS);
  if (!r) return STATUS_UNSUCCESSFUL;
  if (!isQuery(r->kind)) {
    counts(r, 0, 0);
    return BREADCRUMB(), NDIS_STATUS_INVALID_DATA;
  }
  // The needed count of 4 lets the caller come back with a large enough buffer.
  if (!r->buffer || r->bufferLength < kValueLength) {
    counts(r, 0, kValueLength);
    return NDIS_STATUS_BUFFER_OVERFLOW;
  }
  // The value is kept by the connection code: hcnctInit stores 1 and associationComplete stores 0,
  // matching NDIS, where 0 means connected.
  return answer(r, mibOrdTblGet(hcnctOf(service)->ordTable, MIB_MEDIA_CONNECT_STATUS));
}

// ---- Association information -----------------------------------------------------------------

NDIS_STATUS hcnctHandleEvOidAssociationInfo(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return STATUS_UNSUCCESSFUL;
  OidEventRequest* r = requestOf(event, HMAC_EV_OID_802_11_ASSOCIATION_INFORMATION);
  if (!r) return STATUS_UNSUCCESSFUL;
  if (!isQuery(r->kind)) {
    counts(r, 0, 0);
    return BREADCRUMB(), NDIS_STATUS_INVALID_DATA;
  }
  HcnctService* s = hcnctOf(service);
  if (!s->mib) return BREADCRUMB(), failed(r);
  // The spin lock keeps a concurrent fill-complete from changing the request's copy.
  HcnctSpinLock spin(s);
  // Taken after the spin lock and, as destructors run in reverse order, released before it. Both
  // are held until return because the stored response and the request elements are copied straight
  // from shared memory.
  HcnctTableLock lock(s, true, true);
  if (!lock.held()) return BREADCRUMB(), failed(r);
  // Having no association is not an error: the query succeeds with 0 bytes written and 0 needed.
  if (!hcnctPrvActiveBssExists(s) || s->kind != kHcnctKindInfrastructure) {
    counts(r, 0, 0);
    return NDIS_STATUS_SUCCESS;
  }
  const auto* stored = static_cast<const UCHAR*>(mibOrdVarLenTblGet(s->varLenTable, MIB_ASSOC_RESPONSE_INFO));
  // The record must at least hold its own 4-byte length prefix before that prefix is read.
  if (!stored || mibRecordGetLength(stored) < 4) return BREADCRUMB(), failed(r);
  // {u32 body length; body}, held to what the slot holds.
  ULONG bodyLength = 0;
  RtlCopyMemory(&bodyLength, stored, 4);
  // The stated length is not relied on beyond the record: in a 100-byte record, room is 96, so a
  // stated 200 is cut to 96.
  const ULONG room = mibRecordGetLength(stored) - 4;
  if (bodyLength > room) bodyLength = room;
  const UCHAR* body = stored + 4;
  // A body without its fixed fields has no elements (and no length that wraps).
  const ULONG responseLength = bodyLength > kResponseFixedLength ? bodyLength - kResponseFixedLength : 0;
  const ULONG requestLength = s->requestElementsLength;
  // With 60 bytes of request elements and a 106-byte response body, the response elements take 100
  // bytes and the total is 40 + 60 + 100 = 200.
  const ULONG needed = kAiHeadLength + requestLength + responseLength;
  // Checked before the first write, so a short buffer stays untouched and the caller learns the
  // full size to bring.
  if (!r->buffer || r->bufferLength < needed) {
    counts(r, 0, needed);
    return NDIS_STATUS_INVALID_LENGTH;
  }
  auto* b = static_cast<UCHAR*>(r->buffer);
  // Fields that are not set below then read as zero, such as the current AP address after a first
  // association.
  RtlZeroMemory(b, kAiHeadLength);
  put32(b, kAiHeadLength);
  put16(b + kAiRequestCapability, s->requestCapability);
  put16(b + kAiRequestListenInterval, s->requestListenInterval);
  // Only a reassociation request carries a current AP address. It is the BSS that was left, saved
  // in previousKey by hcnctPrvReassociation when it starts from an associated link.
  if (s->reassociated) {
    put16(b + kAiAvailableRequest, kAiReassocRequestFields);
    RtlCopyMemory(b + kAiRequestCurrentAp, s->previousKey.bssid, 6);
  } else {
    put16(b + kAiAvailableRequest, kAiRequestFields);
  }
  put32(b + kAiRequestLength, requestLength);
  put32(b + kAiRequestOffset, kAiHeadLength);
  put16(b + kAiAvailableResponse, kAiResponseFields);
  // A shorter body leaves these three fields at the zeros written above, so nothing is read past
  // its end.
  if (bodyLength >= kResponseFixedLength) {
    put16(b + kAiResponseCapability, get16(body));
    put16(b + kAiResponseStatus, get16(body + 2));
    put16(b + kAiResponseAid, get16(body + 4));
  }
  put32(b + kAiResponseLength, responseLength);
  // Offsets count from the start of the buffer: with 60 bytes of request elements, the response
  // elements start at 100.
  put32(b + kAiResponseOffset, kAiHeadLength + requestLength);
  RtlCopyMemory(b + kAiHeadLength, s->requestElements, requestLength);
  if (responseLength) RtlCopyMemory(b + kAiHeadLength + requestLength, body + kResponseFixedLength, responseLength);
  counts(r, needed, needed);
  return NDIS_STATUS_SUCCESS;
}

// ---- Association entry -------------------------------------------------------------------------

namespace {

// Appends the known rates of one rates element to the entry; false when they would bring
// the count over 255.
bool addRates(const UCHAR* element, UCHAR* rates, ULONG* count) {
  const ULONG length = element[1];
  for (ULONG i = 0; i < length; i++) {
    // The top bit of a rate byte marks a basic rate and is no part of the speed, so 0x82 and 0x02
    // both give 2, which is 1 Mbit/s in units of 500 kbit/s.
    const ULONG rate = element[2 + i] & 0x7F;
    if (rate < 2 || rate > 127) BREADCRUMB();
    ULONG id = 0;
    // A rate that the driver's table does not know is skipped and does not fail the entry.
    if (utilGetIdByRate(rate, &id) != NDIS_STATUS_SUCCESS) continue;
    if (*count >= kMaxPeerRates) return false;
    rates[(*count)++] = static_cast<UCHAR>(rate);
  }
  return true;
}

}  // namespace

NDIS_STATUS hcnctHandleEvEnumAssociationInfoBSS(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return STATUS_UNSUCCESSFUL;
  if (event->id != HMAC_EV_ENUM_ASSOCIATION_INFO_BSS || !event->data || event->length < sizeof(void*))
    return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  // The event data holds a pointer to the caller's list, not the list itself, hence the length
  // check against a pointer's size.
  UCHAR* list = nullptr;
  RtlCopyMemory(&list, event->data, sizeof(list));
  HcnctService* s = hcnctOf(service);
  if (!list || !s->mib || s->kind != kHcnctKindInfrastructure) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  // Type, revision and size must match the expected structure before its offsets are used.
  if (list[0] != 0x80 || list[1] != 1 || get16(list + 2) != kEnumListSize) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  // Without a link the enumeration succeeds with zero entries.
  if (!associated(s)) {
    put32(list + kEnumEntries, 0);
    put32(list + kEnumTotal, 0);
    return NDIS_STATUS_SUCCESS;
  }
  // Built on the stack and copied out only once everything has succeeded, so a failure below
  // leaves the caller's entry and counts as they were.
  DOT11_ASSOCIATION_INFO_EX entry{};
  {
    // The record and field pointers lead into the table, so everything needed from them is copied
    // before this scope ends.
    HcnctTableLock lock(s, true, true);
    if (!lock.held()) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
    void* record = mibBssTblGetActive(s->bssTable);
    void* field = nullptr;
    if (!record || mibBssTblGetFld(s->bssTable, kBssFieldDescription, record, &field) != NDIS_STATUS_SUCCESS || !field)
      return BREADCRUMB(), STATUS_UNSUCCESSFUL;
    const auto* d = static_cast<const BssDescription*>(field);
    // An entry with no beacon, no probe response and no timestamp counts as empty, the same rule
    // as in hcnctPrvActiveBssExists.
    if (d->beacon.length == 0 && d->probeResponse.length == 0 && d->timestamp == 0)
      return BREADCRUMB(), STATUS_UNSUCCESSFUL;
    RtlCopyMemory(entry.PeerMacAddress, d->key.bssid, 6);
    RtlCopyMemory(entry.BSSID, d->key.bssid, 6);
    entry.usCapabilityInformation = d->capability;
    // The request copy: {u32 body length; capability; listen interval; ...}.
    const auto* request = static_cast<const UCHAR*>(mibOrdVarLenTblGet(s->varLenTable, MIB_ASSOC_REQUEST_INFO));
    // The length prefix takes 4 bytes, the capability 2 and the listen interval 2, so 8 bytes are
    // needed to read the interval at offset 6.
    if (!request || mibRecordGetLength(request) < 8) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
    entry.usListenInterval = get16(request + 6);
    // The supported rates element is required; the extended one below is optional, and its rates
    // are added after the first ones.
    const IeListNode* supported = d->ie.lists[kIeListSupportedRates].first;
    if (!supported || !supported->element) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
    ULONG count = 0;
    addRates(supported->element, entry.ucPeerSupportedRates, &count);
    const IeListNode* extended = d->ie.lists[kIeListExtendedRates].first;
    if (extended && extended->element && !addRates(extended->element, entry.ucPeerSupportedRates, &count))
      return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  }
  entry.usAssociationID = s->associationId;
  entry.dot11AssociationState = dot11_assoc_state_auth_assoc;
  entry.dot11PowerMode = dot11_power_mode_active;
  entry.liAssociationUpTime.QuadPart = static_cast<LONGLONG>(s->associationTime);
  // The lower MAC receives the entry with the fields above already set, so this query comes last
  // before the copy to the caller.
  if (hmacAlPtQueryInformation(service->fp, kAssocInfoQueryCounters, &entry, sizeof(entry)) != NDIS_STATUS_SUCCESS)
    return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  RtlCopyMemory(list + kEnumFirstEntry, &entry, sizeof(entry));
  put32(list + kEnumEntries, 1);
  put32(list + kEnumTotal, 1);
  return NDIS_STATUS_SUCCESS;
}

// ---- Preamble mode -----------------------------------------------------------------------------

NDIS_STATUS hcnctHandleEvOidfPreambleMode(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return STATUS_UNSUCCESSFUL;
  OidEventRequest* r = requestOf(event, HMAC_EV_OID_PREAMBLE_MODE);
  if (!r) return STATUS_UNSUCCESSFUL;
  // The length is tested before the kind, so a short request gets the overflow answer whatever its
  // kind.
  if (!r->buffer || r->bufferLength < kValueLength) {
    counts(r, 0, kValueLength);
    return NDIS_STATUS_BUFFER_OVERFLOW;
  }
  const bool query = isQuery(r->kind);
  if (!query && !isSet(r->kind)) {
    counts(r, 0, 0);
    return BREADCRUMB(), NDIS_STATUS_INVALID_DATA;
  }
  HcnctService* s = hcnctOf(service);
  ULONG current = 0;
  // A failed read counts as mode 0, for the query's answer as well as for the comparison below.
  if (!lowerOrdinal(s, MIB_PREAMBLE_MODE, &current)) current = 0;
  if (query) return answer(r, current);
  const ULONG value = valueOf(r);
  // A value above 1, or the one already in force, changes nothing and still reports success with 4
  // bytes read.
  if (value <= 1 && value != current) {
    if (hmacAlPtSetOrdinal(service->fp, MIB_PREAMBLE_MODE, value) != NDIS_STATUS_SUCCESS) BREADCRUMB();
    // The command takes a 16-bit mode, while the OID and the ordinal use 32 bits.
    USHORT mode = static_cast<USHORT>(value);
    if (hcnctPrvCommand(s, MMAC_CMD_PREAMBLE_MODE, &mode, sizeof(mode)) != NDIS_STATUS_SUCCESS) return failed(r);
    const LONG now = hcnctPrvState(s);
    // Unlike hcnctPrvPostPrepareToTerminateConnectionNoPanelty, this also ends an attempt in
    // progress: any state other than idle in both halves counts.
    if (hcnctAuthOf(now) != HCNCT_AUTH_IDLE || hcnctAssocOf(now) != HCNCT_ASSOC_IDLE) {
      // The connection is rebuilt with the new preamble.
      TerminationRequest request{};
      request.reason = kHcnctTermNoPenalty;
      // Only an associated link has an active BSS to name; for an unfinished attempt the key stays
      // zero.
      if (now == hcnctPair(HCNCT_AUTH_DONE, HCNCT_ASSOC_ASSOCIATED)) {
        HcnctTableLock lock(s, true, false);
        if (!lock.held() || mibBssTblGetActiveKey(s->bssTable, &request.key) != NDIS_STATUS_SUCCESS) BREADCRUMB();
      }
      hcnctPrvPost(flow, HMAC_EV_PREPARE_TERMINATE_CONNECTION, &request, sizeof(request));
      hcnctPrvSetConnectionState(s, 4);
    }
  }
  counts(r, kValueLength, kValueLength);
  return NDIS_STATUS_SUCCESS;
}

// ---- 802.11n settings --------------------------------------------------------------------------

NDIS_STATUS hcnctHandleEvOid11nMode(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return STATUS_UNSUCCESSFUL;
  OidEventRequest* r = requestOf(event, HMAC_EV_OID_11N_MODE);
  if (!r) return STATUS_UNSUCCESSFUL;
  // This OID accepts the private kinds only, while the channel settings below take the public ones
  // too.
  if (r->kind != kOidKindPrivateQuery && r->kind != kOidKindPrivateSet) {
    counts(r, 0, 0);
    return BREADCRUMB(), NDIS_STATUS_INVALID_DATA;
  }
  HcnctService* s = hcnctOf(service);
  ULONG current = 0;
  // The current value is read before the length check, so a lower MAC failure is reported even
  // when the buffer is short.
  if (!lowerOrdinal(s, MIB_HT_MODE, &current)) return BREADCRUMB(), failed(r);
  const NDIS_STATUS length = valueLength(r);
  if (length != NDIS_STATUS_SUCCESS) return length;
  if (r->kind == kOidKindPrivateQuery) return answer(r, current);
  const ULONG value = valueOf(r);
  // Reports 4 bytes read in advance for the quiet successes below; the later failure paths
  // overwrite the counts with zeros.
  counts(r, kValueLength, kValueLength);
  if (value > 1 || value == current) return NDIS_STATUS_SUCCESS;
  if (mibOrdTblGet(s->ordTable, MIB_MODULATION_TYPE) == 0) return NDIS_STATUS_SUCCESS;
  ULONG bands = 0;
  lowerOrdinal(s, MIB_CHANNEL_TABLE_BANDS, &bands);
  // Turning 11n on needs the HT bit in the channel table's bands: 0x43 passes, 0x03 is refused.
  // Turning it off is never refused for this reason.
  if (value == 1 && !(bands & kHtAllowedBand)) {
    counts(r, 0, 0);
    return NDIS_STATUS_NOT_SUPPORTED;
  }
  if (hmacAlPtSetOrdinal(service->fp, MIB_HT_MODE, value) != NDIS_STATUS_SUCCESS) return BREADCRUMB(), failed(r);
  // The new mode is announced before the termination is requested, so the events are posted in
  // that order.
  const HtModeUpdatedRecord record{value};
  hcnctPrvPost(flow, HMAC_EV_11N_MODE_UPDATED, &record, sizeof(record));
  hcnctPrvPostPrepareToTerminateConnectionNoPanelty(s, flow);
  return NDIS_STATUS_SUCCESS;
}

namespace {

// The 40 MHz setting of one band (0 the 2.4 GHz band, 1 the 5.2 GHz band).
NDIS_STATUS channelMode(MacService* service, FlowContext* flow, MacEvent* event, ULONG id, ULONG ordinal, ULONG band) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return STATUS_UNSUCCESSFUL;
  OidEventRequest* r = requestOf(event, id);
  if (!r) return STATUS_UNSUCCESSFUL;
  if (!isQuery(r->kind) && !isSet(r->kind)) {
    counts(r, 0, 0);
    return BREADCRUMB(), NDIS_STATUS_INVALID_DATA;
  }
  HcnctService* s = hcnctOf(service);
  ULONG current = 0;
  if (!lowerOrdinal(s, ordinal, &current)) return BREADCRUMB(), failed(r);
  const NDIS_STATUS length = valueLength(r);
  if (length != NDIS_STATUS_SUCCESS) return length;
  if (isQuery(r->kind)) return answer(r, current);
  const ULONG value = valueOf(r);
  counts(r, kValueLength, kValueLength);
  if (value > 1 || value == current) return NDIS_STATUS_SUCCESS;
  if (hmacAlPtSetOrdinal(service->fp, static_cast<USHORT>(ordinal), value) != NDIS_STATUS_SUCCESS)
    return BREADCRUMB(), failed(r);
  // The width matters to the running link only if that link is in the same band: a 2.4 GHz change
  // (band 0) leaves a 5.2 GHz link (band 1) up. The helper also does nothing when no link is up.
  if (s->currentKey.band == band) hcnctPrvPostPrepareToTerminateConnectionNoPanelty(s, flow);
  return NDIS_STATUS_SUCCESS;
}

}  // namespace

NDIS_STATUS hcnctHandleOid11nChannelMode52(MacService* service, FlowContext* flow, MacEvent* event) {
  return channelMode(service, flow, event, HMAC_EV_OID_11N_CHANNEL_MODE_52, MIB_CHANNEL_WIDTH_52, 1);
}

NDIS_STATUS hcnctHandleOid11nChannelMode24(MacService* service, FlowContext* flow, MacEvent* event) {
  return channelMode(service, flow, event, HMAC_EV_OID_11N_CHANNEL_MODE_24, MIB_CHANNEL_WIDTH_24, 0);
}

NDIS_STATUS hcnctHandleOid11nFatChannelIntolerant(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return STATUS_UNSUCCESSFUL;
  OidEventRequest* r = requestOf(event, HMAC_EV_OID_11N_FAT_CHANNEL_INTOLERANT);
  if (!r) return STATUS_UNSUCCESSFUL;
  if (!isQuery(r->kind) && !isSet(r->kind)) {
    counts(r, 0, 0);
    return BREADCRUMB(), NDIS_STATUS_INVALID_DATA;
  }
  HcnctService* s = hcnctOf(service);
  ULONG current = 0;
  // This setting lives in the service's own ordinal table, where hcnctInit loads it from the
  // registry value, so the lower MAC is not asked.
  if (mibOrdTblGet(s->ordTable, MIB_FAT_CHANNEL_INTOLERANT, &current) != NDIS_STATUS_SUCCESS)
    return BREADCRUMB(), failed(r);
  const NDIS_STATUS length = valueLength(r);
  if (length != NDIS_STATUS_SUCCESS) return length;
  if (isQuery(r->kind)) return answer(r, current);
  const ULONG value = valueOf(r);
  counts(r, kValueLength, kValueLength);
  if (value > 1 || value == current) return NDIS_STATUS_SUCCESS;
  // Used by the next association request; the running link stays.
  if (mibOrdTblSet(s->ordTable, MIB_FAT_CHANNEL_INTOLERANT, value) != NDIS_STATUS_SUCCESS) return BREADCRUMB(), failed(r);
  return NDIS_STATUS_SUCCESS;
}
