// The PMKID cache, its OID and the PMKID candidate list.
#include <cstring>

#include "win_driver/framework/trace.h"
#include "win_driver/upper_mac/core/hmac_adl.h"
#include "win_driver/upper_mac/core/hmac_events.h"
#include "win_driver/upper_mac/security/hsec_internal.h"

namespace {

// OID_DOT11_PMKID_LIST: {header; uNumOfEntries; uTotalNumOfEntries} and 28-byte entries.
struct DOT11_PMKID_ENTRY {
  UCHAR BSSID[6];
  UCHAR PMKID[16];
  // Two padding bytes precede it: 6 + 16 = 22, aligned up to 24. A set ignores the flags and a
  // query returns them as 0.
  ULONG uFlags;
};
struct DOT11_PMKID_LIST {
  NDIS_OBJECT_HEADER Header;
  // A set goes by this count and does not look at uTotalNumOfEntries. A query writes the same
  // count to both.
  ULONG uNumOfEntries;
  ULONG uTotalNumOfEntries;
};
// NDIS_STATUS_DOT11_PMKID_CANDIDATE_LIST: {header; size; offset} and 12-byte candidates.
struct DOT11_BSSID_CANDIDATE {
  UCHAR BSSID[6];
  ULONG uFlags;
};
struct DOT11_PMKID_CANDIDATE_LIST_PARAMETERS {
  NDIS_OBJECT_HEADER Header;
  // Holds the number of candidates, not a number of bytes.
  ULONG uCandidateListSize;
  ULONG uCandidateListOffset;
};
// These records are copied byte for byte to and from the OID's buffer, so a change of packing that
// moved a field has to stop the build.
static_assert(sizeof(DOT11_PMKID_ENTRY) == 28 && offsetof(DOT11_PMKID_ENTRY, uFlags) == 24 &&
              sizeof(DOT11_PMKID_LIST) == 12);
static_assert(sizeof(DOT11_BSSID_CANDIDATE) == 12 && offsetof(DOT11_BSSID_CANDIDATE, uFlags) == 8 && sizeof(DOT11_PMKID_CANDIDATE_LIST_PARAMETERS) == 12);

constexpr UCHAR kObjectTypeDefault = 0x80;
constexpr USHORT kPmkidListHeaderSize = 40;  // the size its header has always carried
constexpr ULONG kCandidateIndicationLength = 204;  // always, whatever the count
// (204 - 12) / 12 = 16 candidates. It is also the room the caller of prvhSecAddPMKIDCandidates
// must provide.
constexpr ULONG kCandidateIndicationMax =
    (kCandidateIndicationLength - sizeof(DOT11_PMKID_CANDIDATE_LIST_PARAMETERS)) / sizeof(DOT11_BSSID_CANDIDATE);
static_assert(kCandidateIndicationMax == kSecPmkidCacheSize);
constexpr ULONG kCandidatePreAuthEnabled = 1;
constexpr ULONG kInfrastructure = 1;
constexpr ULONG kPriorityNone = 0xFFFFFFFF;

// No entries take 12 bytes, two take 12 + 2 * 28 = 68, and a full cache of 16 takes 460.
ULONG pmkidListLength(ULONG entries) { return sizeof(DOT11_PMKID_LIST) + entries * sizeof(DOT11_PMKID_ENTRY); }

NDIS_STATUS pmkidSet(HmacSecurityContext* s, const OidEventRequest* r) {
  // This also stops a null buffer, which the handler lets through when the length is 0, since 0 is
  // below the 12 bytes of the head.
  if (r->bufferLength < sizeof(DOT11_PMKID_LIST))
    return BREADCRUMB(), hSecOidFinish(r, NDIS_STATUS_INVALID_LENGTH, pmkidListLength(0));
  DOT11_PMKID_LIST list;
  // Working from a local copy, the count that is checked is the count that is used, and the buffer
  // needs no alignment.
  std::memcpy(&list, r->buffer, sizeof(list));
  const ULONG n = list.uNumOfEntries;
  // Checked before the length is computed: n is bounded, so the product cannot wrap.
  if (n > kSecPmkidCacheSize)
    return BREADCRUMB(), hSecOidFinish(r, NDIS_STATUS_INVALID_LENGTH, pmkidListLength(kSecPmkidCacheSize));
  const ULONG needed = pmkidListLength(n);
  if (r->bufferLength < needed) return BREADCRUMB(), hSecOidFinish(r, NDIS_STATUS_INVALID_LENGTH, needed);
  const auto* entries = static_cast<const UCHAR*>(r->buffer) + sizeof(DOT11_PMKID_LIST);
  {
    ServiceLock lock(s);
    // A set replaces the whole cache. Clearing first leaves nothing of a longer earlier list, and
    // a list of 0 entries empties it. Entries are stored in the order given, duplicates included.
    std::memset(s->pmkidCache, 0, sizeof(s->pmkidCache));
    for (ULONG i = 0; i < n; i++) {
      DOT11_PMKID_ENTRY entry;
      std::memcpy(&entry, entries + i * sizeof(entry), sizeof(entry));
      std::memcpy(s->pmkidCache[i].bssid, entry.BSSID, 6);
      std::memcpy(s->pmkidCache[i].pmkid, entry.PMKID, 16);
    }
    // Written in the same hold as the entries, so a query sees the count and the entries of one
    // list.
    s->pmkidCacheCount = n;
  }
  return hSecOidFinish(r, NDIS_STATUS_SUCCESS, needed);
}

NDIS_STATUS pmkidQuery(HmacSecurityContext* s, const OidEventRequest* r) {
  // Held to the end, so a set on another flow cannot change the cache between sizing the answer
  // and filling it.
  ServiceLock lock(s);
  // Bounds the reads of pmkidCache below, whatever the stored count says.
  const ULONG count = s->pmkidCacheCount <= kSecPmkidCacheSize ? s->pmkidCacheCount : kSecPmkidCacheSize;
  const ULONG needed = pmkidListLength(count);
  if (r->bufferLength < needed) return BREADCRUMB(), hSecOidFinish(r, NDIS_STATUS_INVALID_LENGTH, needed);
  auto* b = static_cast<UCHAR*>(r->buffer);
  const DOT11_PMKID_LIST list{{kObjectTypeDefault, 1, kPmkidListHeaderSize}, count, count};
  std::memcpy(b, &list, sizeof(list));
  for (ULONG i = 0; i < count; i++) {
    DOT11_PMKID_ENTRY entry;
    // Covers uFlags and the two padding bytes as well, so no stale stack bytes reach the caller.
    std::memset(&entry, 0, sizeof(entry));
    std::memcpy(entry.BSSID, s->pmkidCache[i].bssid, 6);
    std::memcpy(entry.PMKID, s->pmkidCache[i].pmkid, 16);
    std::memcpy(b + sizeof(list) + i * sizeof(entry), &entry, sizeof(entry));
  }
  return hSecOidFinish(r, NDIS_STATUS_SUCCESS, needed);
}

// The authentication type of the SA's BSS. An earlier action may have let the table go:
// it is taken again for the read, and the record read only while it is still the BSS's.
bool saAuthType(SaEventContext* e, ULONG* type) {
  // The table lock is still held from before, so the record can be read as it stands.
  if (!e->lockReleased) {
    *type = e->securityRecord->authType;
    return true;
  }
  Mib* mib = e->securityContext->pMib;
  if (imibAquireTblLock(mib, &e->lockRequest) != NDIS_STATUS_SUCCESS) return BREADCRUMB(), false;
  // The slot may have passed to another BSS while the lock was away. The address saved in the
  // event is compared with the one now in the description, and a mismatch yields no type.
  const bool same = std::memcmp(e->bssDescription->key.bssid, e->bssid, 6) == 0;
  if (same) *type = e->securityRecord->authType;
  imibReleaseTblLock(mib, &e->lockRequest);
  return same;
}

}  // namespace

void hSecFlushPmkidCache(HmacSecurityContext* s) {
  if (!s) return BREADCRUMB();
  ServiceLock lock(s);
  std::memset(s->pmkidCache, 0, sizeof(s->pmkidCache));
}

// Set and query share the same checks and part at the end. Outside infrastructure mode a set is
// dropped and a query writes nothing, yet both report success with 0 bytes.
NDIS_STATUS hSecHandleEvtPmkid(MacService* service, FlowContext* flow, MacEvent* event) {
  const OidEventRequest* r = hSecOidRequestOf(service, flow, event);
  if (!r) return BREADCRUMB(), WDRV_STATUS_BAD_ARGUMENT;
  if (event->id != HMAC_EV_OID_DOT11_PMKID_LIST) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  const bool query = hSecIsQueryKind(r->kind);
  if (!query && !hSecIsSetKind(r->kind)) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  // A request of no bytes may come without a buffer: the length checks answer it.
  if (!r->buffer && r->bufferLength) return BREADCRUMB(), WDRV_STATUS_BAD_ARGUMENT;
  HmacSecurityContext* s = secContextOf(service);
  ULONG mode = 0;
  const NDIS_STATUS status = prvhSecGetInfrastructureMode(s, &mode);
  if (status != NDIS_STATUS_SUCCESS) return BREADCRUMB(), hSecOidFinish(r, status, 0);
  // The cache serves infrastructure connections only.
  if (mode != kInfrastructure) return hSecOidFinish(r, NDIS_STATUS_SUCCESS, 0);
  return query ? pmkidQuery(s, r) : pmkidSet(s, r);
}

NDIS_STATUS hSecHandleEvtLinkDown(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  HmacSecurityContext* s = secContextOf(service);
  ServiceLock lock(s);
  // Arms the candidate list that prvhSecFirstPmkidRequest sends. That call takes the flag down
  // again.
  s->bFirstCandidateListPending = 1;
  return NDIS_STATUS_SUCCESS;
}

// Collects candidates from the BSS table, ranks them and copies the best to `sent`, returning how
// many. 0 also stands for a table lock that could not be taken. The caller must have let go of
// that lock, because it is taken here.
ULONG prvhSecAddPMKIDCandidates(HmacSecurityContext* s, PmkidCandidate* sent) {
  MibLockRequest request{};
  request.bssTable = s->pBssTbl;
  if (imibAquireTblLock(s->pMib, &request) != NDIS_STATUS_SUCCESS) return BREADCRUMB(), 0;
  // Taken under the table's locker into a copy: the candidate slots are the spin lock's,
  // which is never held with a table locker.
  PmkidCandidate found[kSecPmkidCandidateCount];
  ULONG count = 0;
  MibRecordIterator* it = nullptr;
  if (mibBssTblGetAllRecords(s->pBssTbl, ULONG{0}, kMibTypeStationPort, &it) == NDIS_STATUS_SUCCESS && it) {
    void* record = nullptr;
    // The walk stops once the slots are full. With more suitable BSSs than slots, the table's
    // order, not priority, decides which ones get ranked.
    for (NDIS_STATUS st = mibRecordIteratorMoveFirst(it, &record);
         st == NDIS_STATUS_SUCCESS && record && count < kSecPmkidCandidateCount;
         st = mibRecordIteratorMoveNext(it, &record)) {
      void* d = nullptr;
      void* r = nullptr;
      // A record lacking either field is passed over. The `continue` still runs the loop's step to
      // the next record.
      if (mibBssTblGetFld(s->pBssTbl, kBssFieldDescription, record, &d) != NDIS_STATUS_SUCCESS || !d ||
          mibBssTblGetFld(s->pBssTbl, kBssFieldSecurity, record, &r) != NDIS_STATUS_SUCCESS || !r)
        continue;
      const auto* description = static_cast<const BssDescription*>(d);
      const auto* security = static_cast<const BssSecurityRecord*>(r);
      const ULONG priority = static_cast<ULONG>(description->priority);
      // Priority 0 or kPriorityNone rules a BSS out, and so does an RSN IE that was not seen,
      // since a PMKID has a use just with RSN.
      if (priority == 0 || priority == kPriorityNone || !security->rsnIeSeen) continue;
      PmkidCandidate& c = found[count++];
      c.priority = priority;
      c.preAuthCapable = security->preAuthCapable;
      std::memcpy(c.bssid, description->key.bssid, 6);
    }
    // The iterator is freed while the table lock is still held, as it was when obtained.
    mibRecordIteratorFree(it);
  }
  imibReleaseTblLock(s->pMib, &request);

  // Highest priority first; a pass of neighbour swaps until none swaps, so equal
  // priorities keep the table's order.
  for (bool swapped = count >= 2; swapped;) {
    swapped = false;
    for (ULONG i = 0; i + 1 < count; i++) {
      PmkidCandidate* a = &found[i];
      // The sign of the 32-bit difference decides: 5 before 9 gives -4 and swaps, equal values
      // give 0 and stay. So 3, 7, 5 becomes 7, 5, 3 in one pass, and a second pass without swaps
      // ends the sort. Priorities must lie less than 2^31 apart for this to order them.
      if (static_cast<LONG>(a[0].priority - a[1].priority) >= 0) continue;
      const PmkidCandidate t = a[0];
      a[0] = a[1];
      a[1] = t;
      swapped = true;
    }
  }
  // The slots and what is sent of them in one critical section, so that another flow's
  // list never mixes with this one.
  ServiceLock lock(s);
  // Fills the first `count` slots. Later slots keep what an earlier list put there.
  std::memcpy(s->pmkidCandidates, found, count * sizeof(PmkidCandidate));
  // The smallest of three bounds wins: 5 found under a limit of 3 sends 3. The cap that follows
  // protects the caller's array of 16.
  ULONG sending = count < s->pmkidCandidateLimit ? count : s->pmkidCandidateLimit;
  if (sending > kCandidateIndicationMax) sending = kCandidateIndicationMax;
  std::memcpy(sent, s->pmkidCandidates, sending * sizeof(PmkidCandidate));
  return sending;
}

NDIS_STATUS prvhSecSendPmkidCandidatesList(FlowContext*, SaEventContext* e) {
  if (!e || !e->securityContext) return BREADCRUMB(), WDRV_STATUS_BAD_ARGUMENT;
  HmacSecurityContext* s = e->securityContext;
  // With a record, the authentication type is checked here. hSecHandleEvtScanComplete passes none,
  // having tested the policy itself.
  if (e->securityRecord) {
    // As an SA action: WPA2 (802.1X) connections only; the supplicant pre-authenticates.
    ULONG type = 0;
    const bool known = saAuthType(e, &type);
    // The type had to be read first, while the lock still covered the record. The lock must go now
    // because prvhSecAddPMKIDCandidates takes a lock on the table itself, and lockReleased tells
    // later users of the event that it is gone.
    if (!e->lockReleased) {
      e->lockReleased = 1;
      imibReleaseTblLock(s->pMib, &e->lockRequest);
    }
    if (!known || type != kVokraAuthWpa2) return NDIS_STATUS_SUCCESS;
  }
  PmkidCandidate sent[kCandidateIndicationMax];
  const ULONG count = prvhSecAddPMKIDCandidates(s, sent);
  // An empty list is not indicated at all.
  if (count == 0) return NDIS_STATUS_SUCCESS;
  // The full 204 bytes go up whatever the count, so the unused tail has to be zero.
  UCHAR indication[kCandidateIndicationLength] = {};
  for (ULONG i = 0; i < count; i++) {
    DOT11_BSSID_CANDIDATE c;
    std::memset(&c, 0, sizeof(c));  // the padding goes out too
    std::memcpy(c.BSSID, sent[i].bssid, 6);
    c.uFlags = sent[i].preAuthCapable ? kCandidatePreAuthEnabled : 0;
    // Candidates follow the 12-byte head without gaps: the one at index 2 starts at 12 + 2 * 12 =
    // 36.
    std::memcpy(indication + sizeof(DOT11_PMKID_CANDIDATE_LIST_PARAMETERS) + i * sizeof(c), &c, sizeof(c));
  }
  const DOT11_PMKID_CANDIDATE_LIST_PARAMETERS head{
      {kObjectTypeDefault, 1, sizeof(DOT11_PMKID_CANDIDATE_LIST_PARAMETERS)},
      count,
      sizeof(DOT11_PMKID_CANDIDATE_LIST_PARAMETERS)};
  std::memcpy(indication, &head, sizeof(head));
  adlIndicateStatusWithPort(fpGetMiniportAdapterHandle(s->head.fp), NDIS_STATUS_DOT11_PMKID_CANDIDATE_LIST, indication,
                            sizeof(indication), "prvhSecSendPmkidCandidatesList", __LINE__, 0);
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS prvhSecFirstPmkidRequest(FlowContext* flow, SaEventContext* e, void*) {
  HmacSecurityContext* s = e->securityContext;
  bool pending;
  {
    ServiceLock lock(s);
    // Test and clear share one hold, so of two flows arriving together just one sends. The flag is
    // spent even when the list then proves empty or the authentication type does not fit, and the
    // next link down arms it again.
    pending = s->bFirstCandidateListPending == 1;
    s->bFirstCandidateListPending = 0;
  }
  // Nothing is released on this path: a table lock the event still holds stays with it.
  if (!pending) return NDIS_STATUS_SUCCESS;
  return prvhSecSendPmkidCandidatesList(flow, e);
}

NDIS_STATUS hSecHandleEvtScanComplete(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  HmacSecurityContext* s = secContextOf(service);
  DesiredNetworkPolicy policy;
  if (prvhSecGetDesiredPolicy(s, &policy) != NDIS_STATUS_SUCCESS) return NDIS_STATUS_SUCCESS;
  if (policy.flags != 0 || policy.authMode != kVokraAuthWpa2) return NDIS_STATUS_SUCCESS;
  MibLockRequest request{};
  BssSecurityRecord* record = nullptr;
  if (hSecLockGetBSSEntry(s, nullptr, kSecBssActive, 1, &request, &record, nullptr) != NDIS_STATUS_SUCCESS)
    return NDIS_STATUS_SUCCESS;
  // Worked out before the release, since the record pointer must not be followed once the table is
  // unlocked.
  const bool ready = record && record->saState == SA_STATE_ENCR_READY;
  imibReleaseTblLock(s->pMib, &request);
  if (!ready) return NDIS_STATUS_SUCCESS;
  // securityRecord stays null, which makes the sender skip its own type check. lockReleased is set
  // to 1 because the table lock was given back above and must not be released a second time.
  SaEventContext e{};
  e.flow = flow;
  e.securityContext = s;
  e.lockReleased = 1;
  return prvhSecSendPmkidCandidatesList(flow, &e);
}
