// The desired network OIDs of the operating system: BSS type, the security service's
// algorithm lists, the supported algorithm pairs, the desired BSSID list and the excluded
// MAC address list; and the OID length rule of the native 802.11 handlers.
#include <cstring>

#include "win_driver/upper_mac/core/hmac.h"
#include "win_driver/upper_mac/policy/hpolicy_oids.h"

namespace {

// Answers requests to read or replace parts of the desired 802.11 policy, and folds accumulated
// algorithm lists into it. An OID handler first turns the event into an OidEventRequest, then
// checks buffer lengths, then branches on the request kind, and most outcomes go through
// policyOidFinish, which fills the caller's byte counters. Handlers share the desired block of
// HmacPolicyService, mostly reached under a scoped PolicyLocks, while the exclusion list lives in
// a separate table. The length check must come before any access to the caller's buffer, because
// later code dereferences buffer and bytesNeeded without testing them again. Replacing the
// exclusion list also refreshes BSS matching, may end the active connection and passes the list to
// the lower layer.
constexpr ULONG kRegGsoAllowed = 168;
// Serves as a wildcard in both lists: it is stored as the desired BSSID when the caller names
// none, and as the sole excluded address it means exclude everything.
constexpr UCHAR kBroadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// Copied byte for byte into the caller's buffer, so the field order and the 8-byte size are part
// of the answer's layout.
struct AlgoPair {
  ULONG auth;
  ULONG cipher;
};
// Returned in this order when the desired infrastructure mode is 1. The entry count is taken from
// the array size, so a pair can be added here without touching the handler.
constexpr AlgoPair kInfrastructurePairs[] = {{1, 0}, {1, 1}, {1, 5}, {1, 0x101}, {2, 1}, {2, 5}, {2, 0x101}, {3, 2},
                                             {3, 4}, {4, 2}, {4, 4}, {6, 2},     {6, 4}, {7, 2}, {7, 4}};
constexpr AlgoPair kAdHocPairs[] = {{1, 0}, {1, 1}, {1, 5}, {1, 0x101}, {2, 1}, {2, 5}, {2, 0x101}, {7, 4}};

bool isQuery(const OidEventRequest* r) { return r->kind == kOidKindPrivateQuery || r->kind == kOidKindPublicQuery; }
bool isSet(const OidEventRequest* r) { return r->kind == kOidKindPrivateSet || r->kind == kOidKindPublicSet; }

// Returns the request inside the event, or null with *status set. The id is tested first, so a
// null or foreign event gives STATUS_UNSUCCESSFUL, while a missing service, missing data or a
// short record gives WDRV_STATUS_BAD_ARGUMENT. A report from cfHandlerArgumentsMissing leaves a
// breadcrumb but does not by itself refuse the request.
const OidEventRequest* requestOf(MacService* service, FlowContext* flow, MacEvent* event, ULONG id,
                                 NDIS_STATUS* status) {
  if (cfHandlerArgumentsMissing(service, flow, event)) BREADCRUMB();
  if (!event || event->id != id) {
    BREADCRUMB();
    *status = STATUS_UNSUCCESSFUL;
    return nullptr;
  }
  if (!service || !event->data || event->length < sizeof(OidEventRequest)) {
    *status = WDRV_STATUS_BAD_ARGUMENT;
    return nullptr;
  }
  return static_cast<const OidEventRequest*>(event->data);
}

// Copies the head out rather than casting, so the caller's buffer needs no particular alignment.
// The buffer must already be known to hold a whole head.
Dot11ListHead headOf(const OidEventRequest* r) {
  Dot11ListHead h;
  std::memcpy(&h, r->buffer, sizeof(h));
  return h;
}

// The size must match exactly; a larger value is refused too. It is the size declared in the
// header and is not compared with the buffer length here.
bool headerIs(const Dot11ListHead& h, USHORT size) {
  return h.header.type == 0x80 && h.header.revision == 1 && h.header.size == size;
}

// The DOT11 list an accumulation record names: its count, or 0 with no list.
struct IdList {
  const UCHAR* list;
  ULONG count;
  // Reads entry i, each 4 bytes wide, from just behind the head. There is no range check, so i
  // must be below count, and list must not be null.
  ULONG Id(ULONG i) const {
    ULONG v;
    std::memcpy(&v, list + sizeof(Dot11ListHead) + 4 * i, sizeof(v));
    return v;
  }
};

// A null pointer becomes a null list with count 0, which callers tell apart from a list that is
// present but empty by looking at the list pointer.
IdList idListOf(const void* pointer) {
  if (!pointer) return {nullptr, 0};
  Dot11ListHead h;
  std::memcpy(&h, pointer, sizeof(h));
  return {static_cast<const UCHAR*>(pointer), h.numberOfEntries};
}

}  // namespace

// Success means that buffer and bytesNeeded are both non-null and the lengths cover size; the
// counters are then left for the caller to fill. On failure the result is already reported, so the
// caller just returns the status.
NDIS_STATUS policyOidLengthRule(const OidEventRequest* r, ULONG size) {
  // Without a buffer the answer is an overflow for sets as well as queries, with the required size
  // reported if there is somewhere to put it.
  if (!r->buffer || !r->bytesNeeded) {
    if (r->bytesNeeded) *r->bytesNeeded = size;
    return NDIS_STATUS_BUFFER_OVERFLOW;
  }
  NDIS_STATUS status;
  if (isQuery(r)) {
    status = r->bufferLength < size ? NDIS_STATUS_BUFFER_OVERFLOW : NDIS_STATUS_SUCCESS;
  } else if (isSet(r)) {
    status = r->bufferLength < size ? NDIS_STATUS_INVALID_LENGTH : NDIS_STATUS_SUCCESS;
  } else if (r->kind == kOidKindPrivateMethod || r->kind == kOidKindPublicMethod) {
    // A method has two lengths, and the output is judged first. With size 12, an output of 8 gives
    // an overflow even if the input is short too; an output of 12 with an input of 8 gives an
    // invalid length.
    status = r->outputLength < size ? NDIS_STATUS_BUFFER_OVERFLOW
             : r->bufferLength < size ? NDIS_STATUS_INVALID_LENGTH
                                      : NDIS_STATUS_SUCCESS;
  } else {
    return policyOidFinish(r, NDIS_STATUS_INVALID_DATA, size);
  }
  return status == NDIS_STATUS_SUCCESS ? status : policyOidFinish(r, status, size);
}

// Stricter than requestOf: arguments are checked before the id, and any report of missing
// arguments refuses the request. An id of 0 accepts every event id.
const OidEventRequest* policyCheckOidRequest(MacService* service, FlowContext* flow, MacEvent* event, ULONG id,
                                             NDIS_STATUS* status) {
  if (cfHandlerArgumentsMissing(service, flow, event) || !event->data || event->length < sizeof(OidEventRequest)) {
    BREADCRUMB();
    *status = WDRV_STATUS_BAD_ARGUMENT;
    return nullptr;
  }
  if (id && event->id != id) {
    BREADCRUMB();
    *status = STATUS_UNSUCCESSFUL;
    return nullptr;
  }
  return static_cast<const OidEventRequest*>(event->data);
}

// Derives the counters from the status. With size 4, success reports 4 done and 4 needed, a length
// error reports 0 done and 4 needed, and any other failure reports 0 and 0. Null counter pointers
// are skipped, and the status is handed back so callers can return the call directly.
NDIS_STATUS policyOidFinish(const OidEventRequest* r, NDIS_STATUS status, ULONG size) {
  const bool length = status == NDIS_STATUS_BUFFER_OVERFLOW || status == NDIS_STATUS_INVALID_LENGTH;
  const ULONG done = status == NDIS_STATUS_SUCCESS ? size : 0;
  const ULONG needed = status == NDIS_STATUS_SUCCESS || length ? size : 0;
  if (r->bytesWritten) *r->bytesWritten = done;
  if (r->methodBytesRead && (r->kind == kOidKindPrivateMethod || r->kind == kOidKindPublicMethod))
    *r->methodBytesRead = done;
  if (r->bytesNeeded) *r->bytesNeeded = needed;
  return status;
}

// Several inputs share a result, so the mapping cannot be undone exactly: 4 and 5 both give 4, and
// 1 and 0x80020000 both give 0. An unknown algorithm fails and leaves *out untouched.
NDIS_STATUS Dot11AuthAlgorithmToVokraAuthenticationType(ULONG algorithm, ULONG* out) {
  if (!out) return WDRV_STATUS_BAD_ARGUMENT;
  switch (algorithm) {
    case 1: *out = 0; return NDIS_STATUS_SUCCESS;
    case 2: *out = 1; return NDIS_STATUS_SUCCESS;
    case 3: *out = 3; return NDIS_STATUS_SUCCESS;
    case 4:
    case 5: *out = 4; return NDIS_STATUS_SUCCESS;
    case 6: *out = 6; return NDIS_STATUS_SUCCESS;
    case 7: *out = 7; return NDIS_STATUS_SUCCESS;
    case 0x80000000: *out = 8; return NDIS_STATUS_SUCCESS;
    case 0x80020000: *out = 0; return NDIS_STATUS_SUCCESS;
    default: return STATUS_UNSUCCESSFUL;
  }
}

// Not a full inverse of the function above: 0 always comes back as 1, and 8 has no counterpart and
// fails, as does 2. Types 3 to 7 pass through unchanged.
NDIS_STATUS VokraAuthenticationTypeToDot11AuthAlgorithm(ULONG type, ULONG* out) {
  if (!out) return STATUS_UNSUCCESSFUL;
  switch (type) {
    case 0: *out = 1; return NDIS_STATUS_SUCCESS;
    case 1: *out = 2; return NDIS_STATUS_SUCCESS;
    case 3:
    case 4:
    case 5:
    case 6:
    case 7: *out = type; return NDIS_STATUS_SUCCESS;
    default: return STATUS_UNSUCCESSFUL;
  }
}

namespace {

// The DOT11_BSS_TYPE of an infrastructure mode: 0 (ad hoc) is independent (2), 1-5
// infrastructure (1), the pseudo-IBSS mode 2 included.
NDIS_STATUS InfrastructureTypeToDot11BssType(ULONG mode, ULONG* type) {
  // *type stays unset on this path, so callers must test the status before using it.
  if (mode > 5) return STATUS_UNSUCCESSFUL;
  *type = mode == 0 ? 2 : 1;
  return NDIS_STATUS_SUCCESS;
}

// The infrastructure mode of a DOT11_BSS_TYPE: infrastructure (1) is 1, independent (2) is 0.
NDIS_STATUS Dot11BssTypeToInfrastructureType(ULONG type, ULONG* mode) {
  if (type == 1) {
    *mode = 1;
  } else if (type == 2) {
    *mode = 0;
  } else {
    return NDIS_STATUS_INVALID_DATA;
  }
  return NDIS_STATUS_SUCCESS;
}

}  // namespace

// Reads or replaces the infrastructure mode as a 4-byte BSS type. Method kinds can pass the length
// rule but are refused afterwards, since only queries and sets are served.
NDIS_STATUS hPolicyDot11DesiredBssTypeEvent(MacService* service, FlowContext* flow, MacEvent* event) {
  NDIS_STATUS status;
  const OidEventRequest* r = requestOf(service, flow, event, HMAC_EV_OID_DOT11_DESIRED_BSS_TYPE, &status);
  if (!r) return status;
  HmacPolicyService* p = policyOf(service);
  status = policyOidLengthRule(r, sizeof(ULONG));
  if (status != NDIS_STATUS_SUCCESS) return status;
  if (isQuery(r)) {
    ULONG type;
    if (InfrastructureTypeToDot11BssType(p->desired.infrastructureMode, &type) != NDIS_STATUS_SUCCESS)
      return policyOidFinish(r, STATUS_UNSUCCESSFUL, 4);
    std::memcpy(r->buffer, &type, sizeof(type));
    return policyOidFinish(r, NDIS_STATUS_SUCCESS, 4);
  }
  if (!isSet(r)) return policyOidFinish(r, STATUS_UNSUCCESSFUL, 4);
  // The mode can be changed only while the policy state is 0; queries are answered in any state.
  if (policyOrd(p, MIB_POLICY_STATE) != 0) return policyOidFinish(r, STATUS_INVALID_DEVICE_STATE, 4);
  ULONG type;
  std::memcpy(&type, r->buffer, sizeof(type));
  ULONG mode;
  // With connection priority 4 the caller's type is not looked at and mode 2 is stored. A later
  // query then reports type 1, because every mode from 1 to 5 reads back as infrastructure.
  if (policyOrd(p, MIB_CONNECTION_PRIORITY) == 4)
    mode = 2;
  else if (Dot11BssTypeToInfrastructureType(type, &mode) != NDIS_STATUS_SUCCESS)
    return policyOidFinish(r, NDIS_STATUS_INVALID_DATA, 4);
  WriteULongRelease(&p->desired.infrastructureMode, mode);
  return policyOidFinish(r, NDIS_STATUS_SUCCESS, 4);
}

// The event data is three list pointers in the order authentication, unicast, multicast. A null
// pointer leaves that part of the policy as it is, so a caller can update one part alone.
NDIS_STATUS hPolicyAccumulateAuthCipherAlgoList(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event) || !event->data || event->length < 3 * sizeof(void*) ||
      event->id != HMAC_EV_ACCUMULATE_CIPHER_LIST) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  HmacPolicyService* p = policyOf(service);
  void* lists[3];
  std::memcpy(lists, event->data, sizeof(lists));
  IdList auth = idListOf(lists[0]), unicast = idListOf(lists[1]);
  const IdList multicast = idListOf(lists[2]);
  // One authentication algorithm and one unicast cipher at most. The multicast limit is also what
  // keeps the copy loop below inside the fixed array.
  if (auth.count > 1 || unicast.count > 1 || multicast.count > kPolicyMaxMulticastCiphers) return STATUS_UNSUCCESSFUL;
  // A list without entries has no first identifier to read: it changes nothing.
  if (auth.list && auth.count == 0) BREADCRUMB(), auth.list = nullptr;
  if (unicast.list && unicast.count == 0) BREADCRUMB(), unicast.list = nullptr;
  ULONG authMode = 0;
  // Translated before the lock is taken, so an unknown algorithm refuses the whole event and not
  // just its own part.
  if (auth.list && Dot11AuthAlgorithmToVokraAuthenticationType(auth.Id(0), &authMode) != NDIS_STATUS_SUCCESS)
    return STATUS_UNSUCCESSFUL;
  // Every check is made before anything is stored: a refused vendor cipher leaves the
  // desired policy as it was.
  const ULONG cipher = unicast.list ? unicast.Id(0) : 0;
  bool markGso = false;
  if (unicast.list && cipher == kVendorCipherGso) {
    if (policyOrd(p, MIB_FIPS_MODE) & 1) {
      BREADCRUMB();
    } else if (mibRegTblGet(p->regInt, kRegGsoAllowed) == 0) {
      return STATUS_UNSUCCESSFUL;
    } else {
      markGso = true;
    }
  }
  {
    PolicyLocks locks(p, true, false, false);
    if (!locks.held) return STATUS_UNSUCCESSFUL;
    if (auth.list) p->desired.authMode = authMode;
    if (unicast.list) p->desired.unicastCipher = cipher;
    if (markGso) policySetOrd(p, MIB_FIPS_MODE, policyOrd(p, MIB_FIPS_MODE) | 2);
    // Unlike the other two lists, an empty multicast list does have an effect: the count becomes 0
    // and the old ciphers are wiped.
    if (multicast.list) {
      p->desired.multicastCipherCount = multicast.count;
      std::memset(p->desired.multicastCiphers, 0, sizeof(p->desired.multicastCiphers));
      for (ULONG i = 0; i < multicast.count; i++) p->desired.multicastCiphers[i] = multicast.Id(i);
    }
  }
  prvhPolicyDebugPolicyDumpLocked(p, "hPolicyAccumulateAuthCipherAlgoList", __LINE__);
  return NDIS_STATUS_SUCCESS;
}

// Picks a fixed pair table by the desired mode: 15 pairs for mode 1, 8 for mode 0. Only queries
// are served, and the length rule asks just for the head, so that a short buffer can still receive
// the total.
NDIS_STATUS hPolicyDot11SupportedAlgoPairEvent(MacService* service, FlowContext* flow, MacEvent* event) {
  NDIS_STATUS status;
  const OidEventRequest* r =
      requestOf(service, flow, event, HMAC_EV_OID_DOT11_SUPPORTED_UNICAST_ALGORITHM_PAIR, &status);
  if (!r) return status;
  HmacPolicyService* p = policyOf(service);
  status = policyOidLengthRule(r, sizeof(Dot11ListHead));
  if (status != NDIS_STATUS_SUCCESS) return status;
  if (!isQuery(r)) return policyOidFinish(r, STATUS_UNSUCCESSFUL, 0);
  // Cleared up front because the paths below do not use policyOidFinish. An unsupported mode thus
  // reports zeros, and a full answer leaves bytesNeeded at 0.
  if (r->bytesWritten) *r->bytesWritten = 0;
  if (r->bytesNeeded) *r->bytesNeeded = 0;
  const AlgoPair* table;
  ULONG pairs;
  if (p->desired.infrastructureMode == 0) {
    table = kAdHocPairs, pairs = sizeof(kAdHocPairs) / sizeof(kAdHocPairs[0]);
  } else if (p->desired.infrastructureMode == 1) {
    table = kInfrastructurePairs, pairs = sizeof(kInfrastructurePairs) / sizeof(kInfrastructurePairs[0]);
  } else {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  // Mode 1 needs 12 + 8 * 15 = 132 bytes and mode 0 needs 12 + 8 * 8 = 76.
  const ULONG size = sizeof(Dot11ListHead) + sizeof(AlgoPair) * pairs;
  auto* out = static_cast<UCHAR*>(r->buffer);
  if (r->bufferLength < size) {
    // A zero head with the total alone is the answer, and counted as written: the length
    // rule left room for it, and nothing past it is touched.
    *r->bytesNeeded = size;
    std::memset(out, 0, sizeof(Dot11ListHead));
    std::memcpy(out + offsetof(Dot11ListHead, totalNumberOfEntries), &pairs, sizeof(pairs));
    // Set directly because policyOidFinish would report 0 bytes written for an overflow status,
    // although the head was filled in.
    if (r->bytesWritten) *r->bytesWritten = sizeof(Dot11ListHead);
    return NDIS_STATUS_BUFFER_OVERFLOW;
  }
  // The declared size stays 20 however many pairs follow: it covers the 12-byte head and one
  // 8-byte entry.
  const Dot11ListHead head{{0x80, 1, 20}, pairs, pairs};
  std::memcpy(out, &head, sizeof(head));
  std::memcpy(out + sizeof(head), table, sizeof(AlgoPair) * pairs);
  if (r->bytesWritten) *r->bytesWritten = size;
  return NDIS_STATUS_SUCCESS;
}

namespace {

// The desired BSSID list; a buffer passed the length rule.
NDIS_STATUS prvhPolicyGetDesiredBssidList(HmacPolicyService* p, const OidEventRequest* r) {
  PolicyLocks locks(p, true, false, false);
  auto* out = static_cast<UCHAR*>(r->buffer);
  const bool any = p->desired.flags & POLICY_FLAG_ANY_BSSID;
  // With the any-BSSID flag set the list is reported as empty, although slot 0 is still copied out
  // below. Otherwise the count is capped at the array size.
  const ULONG count = any ? 0 : (p->desired.bssidCount < kPolicyMaxBssids ? p->desired.bssidCount : kPolicyMaxBssids);
  // Room for one slot is required even when the count is 0, because that slot is written in either
  // case.
  if (r->bufferLength < sizeof(Dot11ListHead) + 6 * (count ? count : 1))
    return policyOidFinish(r, NDIS_STATUS_INVALID_LENGTH, sizeof(Dot11ListHead) + 6 * count);
  const Dot11ListHead head{{0x80, 1, 20}, count, count};
  // The answer is 20 bytes, the one slot's padding included: all of it is written.
  std::memset(out, 0, 20);
  std::memcpy(out, &head, sizeof(head));
  if (any)
    std::memcpy(out + sizeof(head), p->desired.bssids[0], 6);
  else
    std::memcpy(out + sizeof(head), p->desired.bssids, 6 * count);
  return policyOidFinish(r, NDIS_STATUS_SUCCESS, 20);
}

// Stores a desired BSSID list of at most one entry; none means any BSSID.
NDIS_STATUS prvhPolicySetDesiredBssidList(HmacPolicyService* p, const OidEventRequest* r) {
  // Only the 12-byte head is required at this point; whether the entry fits is checked once the
  // count is known. An empty list may therefore be 12 bytes long and a list of one 18, both below
  // the padded 20.
  if (r->bufferLength < sizeof(Dot11ListHead)) return policyOidFinish(r, NDIS_STATUS_INVALID_LENGTH, 20);
  const Dot11ListHead head = headOf(r);
  if (!headerIs(head, 20)) return policyOidFinish(r, NDIS_STATUS_INVALID_DATA, 0);
  // Checked before the size calculation, which keeps the multiplication below from wrapping on a
  // huge count.
  if (head.numberOfEntries > 1) return policyOidFinish(r, NDIS_STATUS_INVALID_LENGTH, 20);
  // The declared entry must lie inside the buffer.
  const ULONG needed = sizeof(Dot11ListHead) + 6 * head.numberOfEntries;
  if (r->bufferLength < needed) return policyOidFinish(r, NDIS_STATUS_INVALID_LENGTH, needed);
  {
    PolicyLocks locks(p, true, false, false);
    if (!locks.held) return policyOidFinish(r, STATUS_UNSUCCESSFUL, 0);
    std::memset(p->desired.bssids, 0, sizeof(p->desired.bssids));
    if (head.numberOfEntries == 1) {
      std::memcpy(p->desired.bssids[0], static_cast<const UCHAR*>(r->buffer) + sizeof(head), 6);
    } else {
      // No entry means any BSSID: the flag is raised and the broadcast address fills slot 0, so
      // the stored count is 1 in both cases.
      p->desired.flags |= POLICY_FLAG_ANY_BSSID;
      std::memcpy(p->desired.bssids[0], kBroadcast, 6);
    }
    p->desired.bssidCount = 1;
  }
  // Bytes read: the 20-byte list, or all of a shorter input that still holds its entry.
  return policyOidFinish(r, NDIS_STATUS_SUCCESS, r->bufferLength < 20 ? r->bufferLength : 20);
}

}  // namespace

NDIS_STATUS hPolicyDot11DesiredBssidListEvent(MacService* service, FlowContext* flow, MacEvent* event) {
  NDIS_STATUS status;
  const OidEventRequest* r = requestOf(service, flow, event, HMAC_EV_OID_DOT11_DESIRED_BSSID_LIST, &status);
  if (!r) return status;
  HmacPolicyService* p = policyOf(service);
  if (isQuery(r)) {
    status = policyOidLengthRule(r, 20);
    if (status != NDIS_STATUS_SUCCESS) return status;
    return prvhPolicyGetDesiredBssidList(p, r);
  }
  if (!isSet(r)) return STATUS_UNSUCCESSFUL;
  // Sets do not use the length rule with 20, since that would refuse the shorter inputs the setter
  // accepts. Only the pointers are checked here, and the setter checks the lengths.
  if (!r->buffer || !r->bytesNeeded) {
    if (r->bytesNeeded) *r->bytesNeeded = 20;
    return NDIS_STATUS_BUFFER_OVERFLOW;
  }
  if (policyOrd(p, MIB_POLICY_STATE) != 0) return policyOidFinish(r, STATUS_INVALID_DEVICE_STATE, 0);
  return prvhPolicySetDesiredBssidList(p, r);
}

namespace {

// Takes a private copy of the held entries under the lock and formats the answer from it after the
// lock scope has ended. Every exit after the allocation has to free that copy.
NDIS_STATUS prvhPolicyGetDot11ExcludedMacAddressList(HmacPolicyService* p, const OidEventRequest* r) {
  auto* list = static_cast<ExcludeList*>(OsAllocateMemory(sizeof(ExcludeList)));
  if (!list) return BREADCRUMB(), policyOidFinish(r, STATUS_UNSUCCESSFUL, 0);
  NDIS_STATUS status;
  {
    PolicyLocks locks(p, true, false, false);
    status = locks.held ? excludeTblGetExcludeList(p, kExcludeFlagHeld, list) : STATUS_UNSUCCESSFUL;
  }
  if (status != NDIS_STATUS_SUCCESS) {
    OsFreeMemory(list);
    return policyOidFinish(r, status, 0);
  }
  const ULONG count = list->count;
  const ULONG size = sizeof(Dot11ListHead) + 6 * count;
  auto* out = static_cast<UCHAR*>(r->buffer);
  // Starts with 0 entries and the true total, which is the form a short buffer gets. For three
  // addresses the full answer needs 12 + 6 * 3 = 30 bytes.
  Dot11ListHead head{{0x80, 1, 20}, 0, count};
  if (r->bufferLength < size) {
    // The head alone, counted as written: no entries, the total.
    std::memcpy(out, &head, sizeof(head));
    OsFreeMemory(list);
    if (r->bytesWritten) *r->bytesWritten = sizeof(head);
    *r->bytesNeeded = size;
    return NDIS_STATUS_BUFFER_OVERFLOW;
  }
  head.numberOfEntries = count;
  std::memcpy(out, &head, sizeof(head));
  // Table entries hold more than the address, so they are copied one at a time to pack the 6-byte
  // addresses without gaps.
  for (ULONG i = 0; i < count; i++) std::memcpy(out + sizeof(head) + 6 * i, list->entries[i].bssid, 6);
  OsFreeMemory(list);
  return policyOidFinish(r, NDIS_STATUS_SUCCESS, size);
}

// Replaces the held list in stages: validate the whole input, drop the old entries, add the new
// ones, refresh the matching, end the active connection if it is now excluded, and finally inform
// the lower layer. The caller must have applied the length rule, which guarantees the head and
// bytesNeeded.
NDIS_STATUS prvhPolicySetDot11ExcludedMacAddressList(HmacPolicyService* p, FlowContext* flow,
                                                     const OidEventRequest* r) {
  const auto* in = static_cast<const UCHAR*>(r->buffer);
  const Dot11ListHead head = headOf(r);
  if (!headerIs(head, 20)) return policyOidFinish(r, NDIS_STATUS_INVALID_DATA, 0);
  // The cap comes before the size calculation so that 6 * count cannot wrap. The caller learns the
  // limit twice: as the total in its own buffer and as the byte size in bytesNeeded.
  if (head.numberOfEntries > kExcludeMaxHeld) {
    const ULONG most = kExcludeMaxHeld;
    std::memcpy(static_cast<UCHAR*>(r->buffer) + offsetof(Dot11ListHead, totalNumberOfEntries), &most, 4);
    if (r->bytesWritten) *r->bytesWritten = 0;
    *r->bytesNeeded = sizeof(Dot11ListHead) + 6 * kExcludeMaxHeld;
    return NDIS_STATUS_INVALID_LENGTH;
  }
  const ULONG count = head.numberOfEntries;
  const ULONG needed = sizeof(Dot11ListHead) + 6 * count;
  // The declared entries must lie inside the buffer.
  if (r->bufferLength < needed) {
    if (r->bytesWritten) *r->bytesWritten = 0;
    *r->bytesNeeded = needed;
    return NDIS_STATUS_INVALID_LENGTH;
  }
  *r->bytesNeeded = needed;
  MibBssKey activeKey{};
  bool haveActive = false;
  // The active key is copied while the BSS table lock is held, and the copy is used after release
  // for both the comparison and the termination. An empty list cannot hit the active BSS, so the
  // lookup is skipped.
  if (count) {
    PolicyLocks locks(p, false, true, false);
    haveActive = locks.held && mibBssTblGetActiveKey(p->bssTable, &activeKey) == NDIS_STATUS_SUCCESS;
  }
  bool excludeAll = false, hitsActive = false;
  // Scans every address before anything is changed, so a broadcast address mixed with others is
  // refused while the old list is still intact.
  for (ULONG i = 0; i < count; i++) {
    const UCHAR* a = in + sizeof(Dot11ListHead) + 6 * i;
    if (std::memcmp(a, kBroadcast, 6) == 0) {
      if (count != 1) return policyOidFinish(r, NDIS_STATUS_INVALID_DATA, 0);
      excludeAll = true;
    }
    if (haveActive && std::memcmp(a, activeKey.bssid, 6) == 0) hitsActive = true;
  }
  NDIS_STATUS status;
  {
    PolicyLocks locks(p, true, true, false);
    if (!locks.held) return policyOidFinish(r, STATUS_UNSUCCESSFUL, 0);
    // A removed entry whose BSS is not in the table has no one to notify: the walk's
    // status says so, and the removal itself stands.
    excludeTblClearFlagsBySsid(p, flow, kExcludeFlagHeld, nullptr);
  }
  for (ULONG i = 0; i < count; i++) {
    ExcludeEntry e{};
    std::memcpy(e.bssid, in + sizeof(Dot11ListHead) + 6 * i, 6);
    e.band = 2;
    e.flags = kExcludeFlagHeld;
    PolicyLocks locks(p, true, true, false);
    status = locks.held ? excludeTblAddToExcludeList(p, flow, &e) : STATUS_UNSUCCESSFUL;
    if (status != NDIS_STATUS_SUCCESS) return policyOidFinish(r, status, 0);
  }
  // Excluding everything drops the accumulated SSID and invalidates the policy instead of
  // re-running the match. An empty list takes neither branch.
  if (excludeAll) {
    {
      PolicyLocks locks(p, true, false, true);
      p->desired.flags |= POLICY_FLAG_EXCLUDE_ALL;
      if (locks.held) mibOrdVarLenTblSet(p->varLen, MIB_ACCUMULATED_SSID, 0, nullptr);
    }
    prvhPolicyInvalidatePolicy(p, flow, 0, 1, 9);
  } else if (count) {
    // The matching sees the new exclusions at once.
    prvhPolicyUpdateBssTableMatchingExclude(p, flow);
  }
  // Runs only after the new exclusions are in the table. The connection state is changed before
  // the termination is started with the saved key.
  if (hitsActive) {
    policySetOrd(p, MIB_CONNECTION_STATE, 1);
    prvhPolicyTerminateConnection(p, flow, 29, &activeKey);
  }
  // Sends the caller's own list, head included, cut to the declared entries: two addresses make 24
  // bytes. An empty list is sent too, as the bare 12-byte head. The result of this command becomes
  // the result of the request.
  status = policyLowerCommand(p, kCmdExcludedMacList, r->buffer, needed, false);
  return policyOidFinish(r, status, needed);
}

}  // namespace

NDIS_STATUS hPolicyDot11ExcludedMacAddressList(MacService* service, FlowContext* flow, MacEvent* event) {
  NDIS_STATUS status;
  const OidEventRequest* r = requestOf(service, flow, event, HMAC_EV_OID_DOT11_EXCLUDED_MAC_ADDRESS_LIST, &status);
  if (!r) return status;
  HmacPolicyService* p = policyOf(service);
  // Asks only for the head: that is enough for a query to report the total and for a set to read
  // its count. Each helper then checks the room for the entries itself.
  status = policyOidLengthRule(r, sizeof(Dot11ListHead));
  if (status != NDIS_STATUS_SUCCESS) return status;
  if (isQuery(r)) return prvhPolicyGetDot11ExcludedMacAddressList(p, r);
  if (isSet(r)) return prvhPolicySetDot11ExcludedMacAddressList(p, flow, r);
  return policyOidFinish(r, STATUS_UNSUCCESSFUL, 0);
}
