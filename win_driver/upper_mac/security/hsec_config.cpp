// The enabled authentication and cipher lists, their checks and defaults, and the small
// configuration handlers around them. The lists are kept under the service spin lock; the
// policy service hears of every change through the accumulation events.
#include <cstring>

#include "win_driver/framework/trace.h"
#include "win_driver/upper_mac/core/hmac_events.h"
#include "win_driver/upper_mac/core/hmac_ordinals.h"
#include "win_driver/upper_mac/policy/hpolicy_oids.h"
#include "win_driver/upper_mac/security/hsec_internal.h"

namespace {

// Offset of the first id: a 4-byte header, then the entry count at 4 and the total at 8. A list of
// n ids takes 12 + 4n bytes.
constexpr ULONG kListHead = offsetof(DOT11_AUTH_ALGORITHM_LIST, AlgorithmIds);  // 12
// The structure's size with one id in it. It serves both as the Size value expected in list
// headers and as the smallest buffer the three list handlers accept for a query.
constexpr ULONG kListMinimum = sizeof(DOT11_AUTH_ALGORITHM_LIST);              // 16
constexpr ULONG kBssInfrastructure = 1;
constexpr ULONG kBssIndependent = 2;

// DOT11 authentication algorithms and ciphers.
constexpr ULONG kAuthOpen = 1, kAuthShared = 2, kAuthWpa = 3, kAuthWpaPsk = 4, kAuthRsna = 6, kAuthRsnaPsk = 7;
constexpr ULONG kVendorAny = 0x80020000;  // counts as any cipher of the pair table
constexpr ULONG kCipherNone = 0, kCipherWep40 = 1, kCipherTkip = 2, kCipherCcmp = 4, kCipherWep104 = 5,
                kCipherWep = 0x101;

struct AlgoPair {
  ULONG algorithm;
  ULONG cipher;
};

// Algorithms a set may enable on an infrastructure BSS. kVendorAny is accepted here but not for an
// independent BSS.
constexpr ULONG kInfraAuth[] = {kAuthOpen, kAuthShared, kAuthWpa, kAuthWpaPsk, kAuthRsna, kAuthRsnaPsk, kVendorAny};
constexpr ULONG kIbssAuth[] = {kAuthOpen, kAuthShared, kAuthRsnaPsk};
// These multicast arrays do two jobs: they are the sets a request is checked against, and they are
// copied whole, in this order, as the default lists. Reordering them changes what a query reports
// after a reset to defaults.
constexpr ULONG kInfraMulticast[] = {kCipherCcmp, kCipherNone, kCipherWep40, kCipherWep104, kCipherWep, kCipherTkip};
constexpr ULONG kIbssMulticast[] = {kCipherCcmp, kCipherNone, kCipherWep40, kCipherWep104, kCipherWep};
// Unicast ciphers allowed with each authentication algorithm. An algorithm has one row per cipher,
// so a lookup has to go on past the first row that matches it.
constexpr AlgoPair kInfraPairs[] = {
    {kAuthOpen, kCipherNone},    {kAuthOpen, kCipherWep40},   {kAuthOpen, kCipherWep104},  {kAuthOpen, kCipherWep},
    {kAuthShared, kCipherWep40}, {kAuthShared, kCipherWep104}, {kAuthShared, kCipherWep},  {kAuthWpa, kCipherTkip},
    {kAuthWpa, kCipherCcmp},     {kAuthWpaPsk, kCipherTkip},  {kAuthWpaPsk, kCipherCcmp},  {kAuthRsna, kCipherTkip},
    {kAuthRsna, kCipherCcmp},    {kAuthRsnaPsk, kCipherTkip}, {kAuthRsnaPsk, kCipherCcmp},
};
// For an independent BSS, kAuthRsnaPsk pairs with CCMP alone; the infrastructure table also lets
// it use TKIP.
constexpr AlgoPair kIbssPairs[] = {
    {kAuthOpen, kCipherNone},    {kAuthOpen, kCipherWep40},    {kAuthOpen, kCipherWep104}, {kAuthOpen, kCipherWep},
    {kAuthShared, kCipherWep40}, {kAuthShared, kCipherWep104}, {kAuthShared, kCipherWep},  {kAuthRsnaPsk, kCipherCcmp},
};

// Takes the length from the array's type, so the tables above can grow without a count to keep in
// step. A pointer will not compile here.
template <typename T, ULONG N>
constexpr ULONG countOf(const T (&)[N]) {
  return N;
}

// A DOT11 authentication or cipher list of up to ten ids, as posted to the policy.
struct AlgoList {
  NDIS_OBJECT_HEADER header;
  ULONG numberOfEntries;
  ULONG totalNumberOfEntries;
  // Fixed room, sized for the multicast case; unicast lists use the same structure and fill less
  // of it.
  ULONG ids[kSecMaxMulticastCiphers];
};
// The ids must sit where the DOT11 structure has them, since this type stands in for it under the
// same header.
static_assert(offsetof(AlgoList, ids) == kListHead);

// Builds a list by value, with unused ids left zero. The caller must keep count within
// kSecMaxMulticastCiphers, as the copy does not check it.
AlgoList makeList(const ULONG* ids, ULONG count) {
  AlgoList l{};
  // Size is the DOT11 structure's 16, whatever the count, which matches what readList demands of
  // incoming lists.
  l.header = {0x80, 1, kListMinimum};
  l.numberOfEntries = l.totalNumberOfEntries = count;
  std::memcpy(l.ids, ids, 4 * count);
  return l;
}

// While this holds, the OS's attempts to set the authentication list, the cipher lists or the
// use-group flag are refused with STATUS_INVALID_DEVICE_STATE.
bool policyInForce(HmacSecurityContext* s) { return mibOrdTblGet(s->pFixedOrdTbl, MIB_POLICY_STATE) != 0; }
// In this mode what the OS asked for and what is in force differ: setters keep the request in the
// requested fields and put the FakeOpenNoneActual values in force, and the list queries answer
// from the requested fields.
bool fakeOpenNone(const HmacSecurityContext* s) { return s->FakeOpenNoneEnabled == 1; }

}  // namespace

// Common entry check for the handlers. A failure has already filled in the byte counts it can, so
// callers return the status as it is and do not pass it through hSecOidFinish.
NDIS_STATUS prvhSecCheckRequest(const OidEventRequest* r, ULONG minimum) {
  if (!r->buffer || !r->bytesNeeded) {
    if (r->bytesWritten) *r->bytesWritten = 0;
    if (r->bytesNeeded) *r->bytesNeeded = minimum;  // a failed length always says what it needs
    return BREADCRUMB(), NDIS_STATUS_BUFFER_OVERFLOW;
  }
  // Past this check a query has a buffer of at least `minimum` bytes and a non-null bytesWritten,
  // which writeList relies on.
  if (hSecIsQueryKind(r->kind)) {
    if (!r->bytesWritten || r->bufferLength < minimum) {
      if (r->bytesWritten) *r->bytesWritten = 0;
      *r->bytesNeeded = minimum;
      return BREADCRUMB(), NDIS_STATUS_BUFFER_OVERFLOW;
    }
    return NDIS_STATUS_SUCCESS;
  }
  // The length of a set is not judged here: list sets are measured by readList, and other handlers
  // must test bufferLength themselves before reading.
  if (hSecIsSetKind(r->kind)) return r->bytesWritten ? NDIS_STATUS_SUCCESS : (BREADCRUMB(), NDIS_STATUS_BUFFER_OVERFLOW);
  // Method requests fail either way. A short output buffer gets the overflow status with the size
  // needed; a large enough one gets STATUS_UNSUCCESSFUL.
  if (mmacIsMethodKind(r->kind)) {
    if (r->methodBytesRead) *r->methodBytesRead = 0;
    if (r->outputLength < minimum) {
      *r->bytesNeeded = minimum;
      return BREADCRUMB(), NDIS_STATUS_BUFFER_OVERFLOW;
    }
    return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  }
  return BREADCRUMB(), NDIS_STATUS_INVALID_DATA;
}

namespace {

// A set's list inside the OS's buffer: header {0x80, 1, 16} and 12 + 4n bytes present.
// 0 with the count; 0xC0010015 for a wrong header; 0xC0010014 with `needed` when short.
NDIS_STATUS readList(const OidEventRequest* r, ULONG* count, ULONG* needed) {
  *needed = kListHead;
  // The head must be present before the header and count can be read. `needed` already holds 12
  // for this case.
  if (r->bufferLength < kListHead) return NDIS_STATUS_INVALID_LENGTH;
  const auto* b = static_cast<const UCHAR*>(r->buffer);
  NDIS_OBJECT_HEADER h;
  // Copied out instead of read through a cast, so the OS's buffer needs no particular alignment.
  std::memcpy(&h, b, sizeof(h));
  if (h.Type != 0x80 || h.Revision != 1 || h.Size != kListMinimum) return NDIS_STATUS_INVALID_DATA;
  // The entry count at offset 4 decides how many ids are read; the total at offset 8 is ignored.
  std::memcpy(count, b + 4, 4);
  // Dividing the room left avoids overflow in 4 * count. With 20 bytes, (20 - 12) / 4 = 2 ids fit,
  // so a count of 3 fails and reports 24 needed. A count above 0x3FFFFFFC would wrap the size, so
  // `needed` is pinned at 0xFFFFFFFF.
  if (*count > (r->bufferLength - kListHead) / 4) {
    *needed = *count > (0xFFFFFFFFu - kListHead) / 4 ? 0xFFFFFFFFu : kListHead + 4 * *count;
    return NDIS_STATUS_INVALID_LENGTH;
  }
  *needed = kListHead + 4 * *count;
  // On success `needed` is the size of the list itself, which handlers report as the bytes
  // consumed; spare bytes after the ids are not counted.
  return NDIS_STATUS_SUCCESS;
}

// Reads without a bounds check: i must be below a count that readList has accepted.
ULONG listId(const OidEventRequest* r, ULONG i) {
  ULONG v;
  std::memcpy(&v, static_cast<const UCHAR*>(r->buffer) + kListHead + 4 * i, 4);
  return v;
}

// Writes a one-kind list answer: the header and total always; the entries when they fit.
NDIS_STATUS writeList(const OidEventRequest* r, const ULONG* ids, ULONG count) {
  // Needs at least 12 bytes of buffer and a non-null bytesWritten; callers get both from
  // prvhSecCheckRequest with kListMinimum. For example, six ids need 12 + 24 = 36 bytes, so a
  // 16-byte buffer gets zero entries, a total of 6, 12 bytes written and 36 needed.
  const ULONG size = kListHead + 4 * count;
  auto* b = static_cast<UCHAR*>(r->buffer);
  const NDIS_OBJECT_HEADER h{0x80, 1, kListMinimum};
  std::memcpy(b, &h, sizeof(h));
  std::memcpy(b + 8, &count, 4);
  if (r->bufferLength < size) {
    // The head with the total alone, counted as written (the caller reads the total).
    const ULONG none = 0;
    std::memcpy(b + 4, &none, 4);
    // hSecOidFinish zeroes bytesWritten on a failure, so the 12 bytes of the head must be recorded
    // after this call.
    hSecOidFinish(r, NDIS_STATUS_BUFFER_OVERFLOW, size);
    *r->bytesWritten = kListHead;
    return NDIS_STATUS_BUFFER_OVERFLOW;
  }
  std::memcpy(b + 4, &count, 4);
  std::memcpy(b + kListHead, ids, 4 * count);
  return hSecOidFinish(r, NDIS_STATUS_SUCCESS, size);
}

bool inSet(const ULONG* set, ULONG n, ULONG id) {
  for (ULONG i = 0; i < n; i++)
    if (set[i] == id) return true;
  return false;
}

// The permitted set depends on the BSS type, and a type other than 1 or 2 refuses every algorithm.
NDIS_STATUS prvhSecCheckAuthAlgorithmList(ULONG bssType, ULONG algorithm) {
  if (bssType == kBssInfrastructure && inSet(kInfraAuth, countOf(kInfraAuth), algorithm)) return NDIS_STATUS_SUCCESS;
  if (bssType == kBssIndependent && inSet(kIbssAuth, countOf(kIbssAuth), algorithm)) return NDIS_STATUS_SUCCESS;
  return NDIS_STATUS_INVALID_DATA;
}

// 0 when one entry of the list qualifies; 0xC0010015 when none does; 0xC0000001 for a
// BSS type other than 1 or 2. The caller holds the service lock.
NDIS_STATUS prvhSecCheckCipherAlgorithmList(HmacSecurityContext* s, bool unicast, const ULONG* ids, ULONG count) {
  if (s->eBssType != kBssInfrastructure && s->eBssType != kBssIndependent) return STATUS_UNSUCCESSFUL;
  const bool infra = s->eBssType == kBssInfrastructure;
  // Multicast ciphers are checked against the BSS type alone, with no regard to the authentication
  // algorithm. An empty list has nothing to qualify and is refused.
  if (!unicast) {
    for (ULONG i = 0; i < count; i++)
      if (ids[i] == kVendorAny || (infra ? inSet(kInfraMulticast, countOf(kInfraMulticast), ids[i])
                                         : inSet(kIbssMulticast, countOf(kIbssMulticast), ids[i])))
        return NDIS_STATUS_SUCCESS;
    return NDIS_STATUS_INVALID_DATA;
  }
  // Unicast ciphers are judged against the authentication type in force, so that type must be set
  // before the cipher list.
  ULONG algorithm;
  if (VokraAuthenticationTypeToDot11AuthAlgorithm(s->lastAuthType, &algorithm) != NDIS_STATUS_SUCCESS)
    return NDIS_STATUS_INVALID_DATA;
  const AlgoPair* pairs = infra ? kInfraPairs : kIbssPairs;
  const ULONG n = infra ? countOf(kInfraPairs) : countOf(kIbssPairs);
  // For example, with kAuthRsna on an infrastructure BSS, the list {kCipherWep40, kCipherCcmp}
  // fails on the TKIP row and passes on the CCMP row.
  for (ULONG p = 0; p < n; p++) {
    if (pairs[p].algorithm != algorithm) continue;
    for (ULONG i = 0; i < count; i++)
      if (ids[i] == pairs[p].cipher || ids[i] == kVendorAny) return NDIS_STATUS_SUCCESS;
  }
  return NDIS_STATUS_INVALID_DATA;
}

// The default lists of a BSS type for an authentication algorithm: one unicast cipher
// and the whole supported multicast set.
NDIS_STATUS prvhSecGetDefaultCipherAlgorithmList(ULONG bssType, ULONG algorithm, AlgoList* unicast, AlgoList* multicast) {
  // The cipher is chosen first and an unsupported algorithm returns at once, so a failure leaves
  // both output lists unwritten.
  ULONG cipher;
  if (bssType == kBssInfrastructure) {
    // Open and shared both default to kCipherWep, not to kCipherNone, although open may also be
    // paired with no cipher.
    if (algorithm == kAuthOpen || algorithm == kAuthShared || algorithm == kVendorAny)
      cipher = kCipherWep;
    else if (algorithm == kAuthWpa || algorithm == kAuthWpaPsk || algorithm == kAuthRsna || algorithm == kAuthRsnaPsk)
      cipher = kCipherCcmp;
    else
      return STATUS_UNSUCCESSFUL;
    *multicast = makeList(kInfraMulticast, countOf(kInfraMulticast));
  } else if (bssType == kBssIndependent) {
    if (algorithm == kAuthOpen || algorithm == kAuthShared)
      cipher = kCipherWep;
    else if (algorithm == kAuthRsnaPsk)
      cipher = kCipherCcmp;
    else
      return STATUS_UNSUCCESSFUL;
    *multicast = makeList(kIbssMulticast, countOf(kIbssMulticast));
  } else {
    return STATUS_UNSUCCESSFUL;
  }
  *unicast = makeList(&cipher, 1);
  return NDIS_STATUS_SUCCESS;
}

// Stores the default lists as the lists in force and as the requested ones.
NDIS_STATUS prvhSecSetDefaultCipherAlgorithms(HmacSecurityContext* s, ULONG algorithm, AlgoList* unicast,
                                              AlgoList* multicast) {
  // Also hands the two lists back to the caller, which posts them once the lock is released.
  if (prvhSecGetDefaultCipherAlgorithmList(s->eBssType, algorithm, unicast, multicast) != NDIS_STATUS_SUCCESS)
    return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  ServiceLock lock(s);
  s->unicastCipherCount = 1;
  s->eLastDot11UnicastCipherAlgo[0] = unicast->ids[0];
  // The count and the ids change under one lock, so a query cannot pair the new count with old
  // ids. Infrastructure stores six multicast ciphers, independent five.
  s->multicastCipherCount = multicast->numberOfEntries;
  std::memcpy(s->eDot11MulticastCipherAlgo, multicast->ids, 4 * multicast->numberOfEntries);
  // The requested copies are reset as well, since those are what queries read in fake open/none
  // mode.
  s->requestedUnicastCipher = unicast->ids[0];
  s->requestedMulticastCipherCount = multicast->numberOfEntries;
  std::memcpy(s->requestedMulticastCiphers, multicast->ids, 4 * multicast->numberOfEntries);
  return NDIS_STATUS_SUCCESS;
}

// Posts the lists (any may be absent) to the policy in a flow of their own; its status.
NDIS_STATUS prvhSecPostAccumulateAuthCipherAlgoList(HmacSecurityContext* s, const AlgoList* auth,
                                                    const AlgoList* unicast, const AlgoList* multicast) {
  if (!auth && !unicast && !multicast) return NDIS_STATUS_SUCCESS;
  // The event carries three pointers in a fixed order, with null for an absent list. The lists
  // themselves stay in the caller's stack frame.
  const void* record[3] = {auth, unicast, multicast};
  return fpStartFlowWithEvent(s->head.fp, HMAC_EV_ACCUMULATE_CIPHER_LIST, 1, record, sizeof(record));
}

// Enables one authentication algorithm and, as a consequence, resets both cipher lists to that
// algorithm's defaults. Cipher lists set earlier are lost, so authentication has to be set first.
NDIS_STATUS prvhSecSetEnabledAuthenticationAlgorithmList(HmacSecurityContext* s, const OidEventRequest* r,
                                                         ULONG* consumed) {
  if (policyInForce(s)) return BREADCRUMB(), STATUS_INVALID_DEVICE_STATE;
  ULONG count;
  NDIS_STATUS status = readList(r, &count, consumed);
  if (status != NDIS_STATUS_SUCCESS) return BREADCRUMB(), status;
  if (count == 0) return BREADCRUMB(), NDIS_STATUS_INVALID_DATA;
  // Only the first entry counts; later ones are neither checked nor stored.
  ULONG algorithm = listId(r, 0);
  if (prvhSecCheckAuthAlgorithmList(s->eBssType, algorithm) != NDIS_STATUS_SUCCESS)
    return BREADCRUMB(), NDIS_STATUS_INVALID_DATA;
  ULONG type;
  status = Dot11AuthAlgorithmToVokraAuthenticationType(algorithm, &type);
  if (status != NDIS_STATUS_SUCCESS) return BREADCRUMB(), status;
  {
    ServiceLock lock(s);
    // Keeps the OS's own choice before the fake mode may replace it, so that a query can return
    // what was set.
    s->requestedAuthType = type;
    if (fakeOpenNone(s)) {
      type = s->FakeOpenNoneActualAuthType;
      // Algorithm 0 has no default ciphers for either BSS type, so a type without a DOT11
      // equivalent makes the defaults step below fail and nothing is posted.
      if (VokraAuthenticationTypeToDot11AuthAlgorithm(type, &algorithm) != NDIS_STATUS_SUCCESS) algorithm = 0;
    }
    s->lastAuthType = type;
  }
  const AlgoList auth = makeList(&algorithm, 1);
  AlgoList unicast, multicast;
  // Takes the service lock itself, which is why the block above releases it first.
  if (prvhSecSetDefaultCipherAlgorithms(s, algorithm, &unicast, &multicast) != NDIS_STATUS_SUCCESS)
    return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  return prvhSecPostAccumulateAuthCipherAlgoList(s, &auth, &unicast, &multicast);
}

// Sets the unicast or multicast list from `ids` (the OS's request, or the pending IBSS
// WEP cipher) from the support check on.
NDIS_STATUS prvhSecStoreCipherList(HmacSecurityContext* s, bool unicast, const ULONG* ids, ULONG count) {
  // Filled under the lock and posted after it is released, so the policy's flow does not start
  // with the spin lock held.
  AlgoList list;
  {
    ServiceLock lock(s);
    // Read once under the lock, so the check and the choice of list below act on the same mode.
    const bool fake = fakeOpenNone(s);
    // In fake mode the support check is skipped, because the ids given are only remembered and do
    // not go into force.
    if (!fake && prvhSecCheckCipherAlgorithmList(s, unicast, ids, count) != NDIS_STATUS_SUCCESS)
      return BREADCRUMB(), NDIS_STATUS_INVALID_DATA;
    if (fake) {
      if (unicast) {
        // Only one requested unicast cipher is kept: the first id, or 0 for an empty list.
        s->requestedUnicastCipher = count ? ids[0] : 0;
        list = makeList(&s->FakeOpenNoneActualUcastCipher, 1);
      } else {
        s->requestedMulticastCipherCount = count;
        // The caller must have limited count to kSecMaxMulticastCiphers;
        // prvhSecSetEnabledCipherAlgorithmList does so.
        std::memcpy(s->requestedMulticastCiphers, ids, 4 * count);
        list = makeList(&s->FakeOpenNoneActualMcastCipher, 1);
      }
    } else {
      // Outside fake mode the requested fields are left alone, as queries then read the lists in
      // force.
      list = makeList(ids, count);
    }
    if (unicast) {
      s->unicastCipherCount = list.numberOfEntries;
      std::memcpy(s->eLastDot11UnicastCipherAlgo, list.ids, 4 * list.numberOfEntries);
    } else {
      s->multicastCipherCount = list.numberOfEntries;
      std::memcpy(s->eDot11MulticastCipherAlgo, list.ids, 4 * list.numberOfEntries);
    }
  }
  // The policy is told the ciphers now in force, which in fake mode are not the ones the OS
  // passed.
  return prvhSecPostAccumulateAuthCipherAlgoList(s, nullptr, unicast ? &list : nullptr, unicast ? nullptr : &list);
}

NDIS_STATUS prvhSecSetEnabledCipherAlgorithmList(HmacSecurityContext* s, const OidEventRequest* r, bool unicast,
                                                 ULONG* consumed) {
  if (policyInForce(s)) return BREADCRUMB(), STATUS_INVALID_DEVICE_STATE;
  ULONG count;
  const NDIS_STATUS status = readList(r, &count, consumed);
  if (status != NDIS_STATUS_SUCCESS) return BREADCRUMB(), status;
  // Must come before the copy into `ids`. That array has the multicast size for both kinds, so
  // kSecMaxUnicastCiphers must not exceed kSecMaxMulticastCiphers.
  if (count > (unicast ? kSecMaxUnicastCiphers : kSecMaxMulticastCiphers)) return BREADCRUMB(), NDIS_STATUS_INVALID_DATA;
  ULONG ids[kSecMaxMulticastCiphers];
  for (ULONG i = 0; i < count; i++) ids[i] = listId(r, i);
  return prvhSecStoreCipherList(s, unicast, ids, count);
}

NDIS_STATUS prvhSecGetEnabledCipherAlgorithmList(HmacSecurityContext* s, const OidEventRequest* r, bool unicast) {
  ULONG ids[kSecMaxMulticastCiphers];
  ULONG count;
  {
    // The ids are copied out under the lock, so the OS's buffer is written without holding it.
    ServiceLock lock(s);
    const bool fake = fakeOpenNone(s);
    if (unicast) {
      // Fake mode has a single requested unicast cipher, so its count is fixed at 1.
      count = fake ? 1 : s->unicastCipherCount;
      if (count > kSecMaxUnicastCiphers) count = kSecMaxUnicastCiphers;
      if (fake)
        ids[0] = s->requestedUnicastCipher;
      else
        std::memcpy(ids, s->eLastDot11UnicastCipherAlgo, 4 * count);
    } else {
      count = fake ? s->requestedMulticastCipherCount : s->multicastCipherCount;
      // Keeps the copy within `ids` whatever count is stored.
      if (count > kSecMaxMulticastCiphers) count = kSecMaxMulticastCiphers;
      std::memcpy(ids, fake ? s->requestedMulticastCiphers : s->eDot11MulticastCipherAlgo, 4 * count);
    }
  }
  return writeList(r, ids, count);
}

// Raises SA_EVENT_POLICY_UPDATED on every BSS with the BSS table held, stopping at the
// first entry whose fields cannot be read. 0, or 0xC0000001 when the table cannot be locked.
NDIS_STATUS raisePolicyUpdatedForAll(HmacSecurityContext* s, FlowContext* flow) {
  if (!s->pMib || !s->pBssTbl) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  MibLockRequest request{};
  request.bssTable = s->pBssTbl;
  if (imibAquireTblLock(s->pMib, &request, 1, "HmacSecurityService") != NDIS_STATUS_SUCCESS)
    return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  MibRecordIterator* it = nullptr;
  // If no iterator is obtained, the walk is skipped, the table is released and the result is still
  // success.
  if (mibBssTblGetAllRecords(s->pBssTbl, ULONG{0}, kMibTypeStationPort, &it) == NDIS_STATUS_SUCCESS && it) {
    void* entry = nullptr;
    for (NDIS_STATUS st = mibRecordIteratorMoveFirst(it, &entry); st == NDIS_STATUS_SUCCESS && entry;
         st = mibRecordIteratorMoveNext(it, &entry)) {
      void* d = nullptr;
      void* f = nullptr;
      // Leaving by break still reaches the iterator free and the table release below.
      if (mibBssTblGetFld(s->pBssTbl, kBssFieldDescription, entry, &d) != NDIS_STATUS_SUCCESS || !d ||
          mibBssTblGetFld(s->pBssTbl, kBssFieldSecurity, entry, &f) != NDIS_STATUS_SUCCESS || !f)
        break;
      // Built afresh for each BSS, so lockReleased starts clear and reports only what this entry's
      // actions did.
      SaEventContext sa{};
      sa.flow = flow;
      sa.securityContext = s;
      sa.bssDescription = static_cast<BssDescription*>(d);
      sa.securityRecord = static_cast<BssSecurityRecord*>(f);
      std::memcpy(sa.bssid, sa.bssDescription->key.bssid, 6);
      // The actions get their own copy of the lock request, which identifies the table held here.
      sa.lockRequest = request;
      sa.lockMode = 1;
      // A failure on one BSS is only traced, and the walk goes on to the next.
      if (hSecSaSetEvt(flow, SA_EVENT_POLICY_UPDATED, &sa, nullptr) != NDIS_STATUS_SUCCESS) BREADCRUMB();
      // The actions of this event run with the table held; one that released it ends
      // the walk (the table is no longer ours to read or release).
      if (sa.lockReleased) {
        mibRecordIteratorFree(it);
        return NDIS_STATUS_SUCCESS;
      }
    }
    mibRecordIteratorFree(it);
  }
  imibReleaseTblLock(s->pMib, &request, 1, "HmacSecurityService");
  return NDIS_STATUS_SUCCESS;
}

}  // namespace

// Gives the request inside the event's data, or null if an argument is missing or the data is too
// short to hold one. The pointer is borrowed from the event, so it must not be kept beyond it.
const OidEventRequest* hSecOidRequestOf(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event) || !event->data || event->length < sizeof(OidEventRequest))
    return nullptr;
  return static_cast<const OidEventRequest*>(event->data);
}

// `size` means bytes consumed or written on success and bytes needed on a length failure. With
// size 20, success reports 20 written and 20 needed, a length failure 0 and 20, and any other
// failure 0 and 0.
NDIS_STATUS hSecOidFinish(const OidEventRequest* r, NDIS_STATUS status, ULONG size) {
  const bool length = status == NDIS_STATUS_BUFFER_OVERFLOW || status == NDIS_STATUS_INVALID_LENGTH;
  if (r->bytesWritten) *r->bytesWritten = status == NDIS_STATUS_SUCCESS ? size : 0;
  if (r->bytesNeeded) *r->bytesNeeded = status == NDIS_STATUS_SUCCESS || length ? size : 0;
  if (r->methodBytesRead && mmacIsMethodKind(r->kind)) *r->methodBytesRead = 0;
  return status;
}

// Puts the defaults for bssType in force and posts them to the policy. It does not store the type:
// callers write eBssType first, since later list checks depend on it.
NDIS_STATUS prvhSecSetDefaults(HmacSecurityContext* s, FlowContext*, ULONG bssType) {
  if (!s) return BREADCRUMB(), WDRV_STATUS_BAD_ARGUMENT;
  ULONG algorithm;
  ULONG type;
  if (bssType == kBssInfrastructure) {
    // The algorithm and the type name the same choice in two numberings: the posted list takes the
    // DOT11 one, the context the other. Both defaults lead to CCMP as the unicast cipher.
    algorithm = kAuthRsna, type = kVokraAuthWpa2;
  } else if (bssType == kBssIndependent) {
    algorithm = kAuthRsnaPsk, type = kVokraAuthWpa2Psk;
  } else {
    return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  }
  {
    ServiceLock lock(s);
    s->lastAuthType = type;
    s->requestedAuthType = type;
  }
  const AlgoList auth = makeList(&algorithm, 1);
  AlgoList unicast, multicast;
  // Given the BSS type directly, so this lookup does not depend on eBssType.
  if (prvhSecGetDefaultCipherAlgorithmList(bssType, algorithm, &unicast, &multicast) != NDIS_STATUS_SUCCESS)
    return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  {
    ServiceLock lock(s);
    s->unicastCipherCount = 1;
    s->eLastDot11UnicastCipherAlgo[0] = unicast.ids[0];
    s->multicastCipherCount = multicast.numberOfEntries;
    std::memcpy(s->eDot11MulticastCipherAlgo, multicast.ids, 4 * multicast.numberOfEntries);
    s->requestedUnicastCipher = unicast.ids[0];
    s->requestedMulticastCipherCount = multicast.numberOfEntries;
    std::memcpy(s->requestedMulticastCiphers, multicast.ids, 4 * multicast.numberOfEntries);
    // The default key index returns to 0 together with the lists, under the same lock.
    s->ulDefaultKeyId = 0;
  }
  return prvhSecPostAccumulateAuthCipherAlgoList(s, &auth, &unicast, &multicast);
}

NDIS_STATUS hSecHandleEvtEnabledAuthenticationAlgorithm(MacService* service, FlowContext* flow, MacEvent* event) {
  const OidEventRequest* r = hSecOidRequestOf(service, flow, event);
  if (!r) return BREADCRUMB(), WDRV_STATUS_BAD_ARGUMENT;
  HmacSecurityContext* s = secContextOf(service);
  NDIS_STATUS status = prvhSecCheckRequest(r, kListMinimum);
  if (status != NDIS_STATUS_SUCCESS) return status;
  if (hSecIsQueryKind(r->kind)) {
    ULONG type;
    {
      ServiceLock lock(s);
      // In fake mode the OS gets back the type it asked for, not the one in force.
      type = fakeOpenNone(s) ? s->requestedAuthType : s->lastAuthType;
    }
    ULONG algorithm;
    if (VokraAuthenticationTypeToDot11AuthAlgorithm(type, &algorithm) != NDIS_STATUS_SUCCESS)
      return BREADCRUMB(), hSecOidFinish(r, STATUS_UNSUCCESSFUL, 0);
    return writeList(r, &algorithm, 1);
  }
  ULONG consumed = 0;
  // `consumed` stays 0 if the set is refused before the list is read; otherwise readList fills it
  // with the size read or needed.
  status = prvhSecSetEnabledAuthenticationAlgorithmList(s, r, &consumed);
  return hSecOidFinish(r, status, consumed);
}

NDIS_STATUS hSecHandleEvtEnabledUnicastCipherAlgorithm(MacService* service, FlowContext* flow, MacEvent* event) {
  const OidEventRequest* r = hSecOidRequestOf(service, flow, event);
  if (!r) return BREADCRUMB(), WDRV_STATUS_BAD_ARGUMENT;
  HmacSecurityContext* s = secContextOf(service);
  NDIS_STATUS status = prvhSecCheckRequest(r, kListMinimum);
  if (status != NDIS_STATUS_SUCCESS) return status;
  if (hSecIsQueryKind(r->kind)) return prvhSecGetEnabledCipherAlgorithmList(s, r, true);
  // Marks that the OS has chosen a unicast cipher itself, which stops hSecHandleEvtDesiredSsidList
  // from applying the pending IBSS WEP cipher. Under a policy the set is refused anyway, so the
  // mark is left alone.
  if (!policyInForce(s)) s->bUnicastCipherSet = 1;
  ULONG consumed = 0;
  status = prvhSecSetEnabledCipherAlgorithmList(s, r, true, &consumed);
  return hSecOidFinish(r, status, consumed);
}

NDIS_STATUS hSecHandleEvtEnabledMulticastCipherAlgorithm(MacService* service, FlowContext* flow, MacEvent* event) {
  const OidEventRequest* r = hSecOidRequestOf(service, flow, event);
  if (!r) return BREADCRUMB(), WDRV_STATUS_BAD_ARGUMENT;
  HmacSecurityContext* s = secContextOf(service);
  NDIS_STATUS status = prvhSecCheckRequest(r, kListMinimum);
  if (status != NDIS_STATUS_SUCCESS) return status;
  // Unlike the unicast handler, this one sets no mark, because the pending WEP cipher concerns the
  // unicast list only.
  if (hSecIsQueryKind(r->kind)) return prvhSecGetEnabledCipherAlgorithmList(s, r, false);
  ULONG consumed = 0;
  status = prvhSecSetEnabledCipherAlgorithmList(s, r, false, &consumed);
  return hSecOidFinish(r, status, consumed);
}

NDIS_STATUS hSecHandleEvtDesiredBssType(MacService* service, FlowContext* flow, MacEvent* event) {
  const OidEventRequest* r = hSecOidRequestOf(service, flow, event);
  if (!r) return BREADCRUMB(), WDRV_STATUS_BAD_ARGUMENT;
  // Queries are the policy service's; it also validates the value.
  if (!hSecIsSetKind(r->kind) || !r->buffer || r->bufferLength < 4) return NDIS_STATUS_SUCCESS;
  HmacSecurityContext* s = secContextOf(service);
  ULONG type;
  std::memcpy(&type, r->buffer, 4);
  {
    ServiceLock lock(s);
    // Stored before the defaults, since later authentication and cipher checks pick their tables
    // by this field.
    s->eBssType = type;
  }
  // Neither this failure nor one in removing the keys stops the sequence; the returned status is
  // that of the final walk alone.
  if (prvhSecSetDefaults(s, flow, type) != NDIS_STATUS_SUCCESS) BREADCRUMB();
  if (prvhSecRemoveAllKeys(s) != NDIS_STATUS_SUCCESS) BREADCRUMB();
  // Raised last, so the actions of the event run after the lists and keys have been reset.
  return raisePolicyUpdatedForAll(s, flow);
}

NDIS_STATUS hSecHandleEvtInfrastructureMode(MacService* service, FlowContext* flow, MacEvent* event) {
  const OidEventRequest* r = hSecOidRequestOf(service, flow, event);
  if (!r) return BREADCRUMB(), WDRV_STATUS_BAD_ARGUMENT;
  if (!hSecIsSetKind(r->kind)) return NDIS_STATUS_SUCCESS;
  HmacSecurityContext* s = secContextOf(service);
  // Without a registered app profile the request succeeds with no effect here, even if its buffer
  // is short.
  if (mibOrdTblGet(s->pFixedOrdTbl, MIB_APP_PROFILE_REGISTERED) == 0) return NDIS_STATUS_SUCCESS;
  if (!r->buffer || r->bufferLength < 4) {
    if (r->bytesNeeded) *r->bytesNeeded = 4;
    return BREADCRUMB(), NDIS_STATUS_INVALID_LENGTH;
  }
  // The mode value itself is not read; any set removes the keys and notifies each BSS.
  if (prvhSecRemoveAllKeys(s) != NDIS_STATUS_SUCCESS) BREADCRUMB();
  return raisePolicyUpdatedForAll(s, flow);
}

NDIS_STATUS hSecHandleEvtAuthenticationMode(MacService* service, FlowContext* flow, MacEvent* event) {
  const OidEventRequest* r = hSecOidRequestOf(service, flow, event);
  if (!r) return BREADCRUMB(), WDRV_STATUS_BAD_ARGUMENT;
  if (!r->buffer) return BREADCRUMB(), WDRV_STATUS_BAD_ARGUMENT;
  HmacSecurityContext* s = secContextOf(service);
  // Applies to queries and sets alike, as both move one ULONG.
  if (r->bufferLength < 4) {
    if (r->bytesNeeded) *r->bytesNeeded = 4;
    return BREADCRUMB(), NDIS_STATUS_INVALID_LENGTH;
  }
  if (hSecIsQueryKind(r->kind)) {
    ULONG type;
    {
      ServiceLock lock(s);
      // Reports the type in force even in fake mode, unlike the query in
      // hSecHandleEvtEnabledAuthenticationAlgorithm.
      type = s->lastAuthType;
    }
    std::memcpy(r->buffer, &type, 4);
    if (r->bytesWritten) *r->bytesWritten = 4;
    return NDIS_STATUS_SUCCESS;
  }
  ULONG type;
  std::memcpy(&type, r->buffer, 4);
  // The value is in the driver's own authentication numbering, not DOT11, so it is checked by
  // range and not against the algorithm tables.
  if (type == kVokraAuthAutoSwitch || type == kVokraAuthWpaNone || type > kVokraAuthCckm)
    return BREADCRUMB(), NDIS_STATUS_INVALID_DATA;
  {
    ServiceLock lock(s);
    // Only the type in force changes: the requested type and both cipher lists stay as they were,
    // unlike a set of the DOT11 algorithm list.
    s->lastAuthType = type;
  }
  // The event carries a pointer, so the value goes into memory allocated from the flow and not on
  // this stack frame. The type is already stored by then, so a failure to allocate or post is
  // traced and the set still reports success.
  auto* value = static_cast<ULONG*>(cfAllocate(flow, sizeof(ULONG)));
  if (!value) return BREADCRUMB(), NDIS_STATUS_SUCCESS;
  *value = type;
  if (cfCreateAndPostEvent(flow, HMAC_EV_ACCUMULATE_AUTH_MODE, 0, value, sizeof(ULONG)) != NDIS_STATUS_SUCCESS)
    BREADCRUMB();
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS hSecHandleDot11UnicastUseGroupEnabled(MacService* service, FlowContext* flow, MacEvent* event) {
  const OidEventRequest* r = hSecOidRequestOf(service, flow, event);
  if (!r) return BREADCRUMB(), WDRV_STATUS_BAD_ARGUMENT;
  HmacSecurityContext* s = secContextOf(service);
  const NDIS_STATUS status = prvhSecCheckRequest(r, 1);
  if (status != NDIS_STATUS_SUCCESS) return status;
  if (hSecIsQueryKind(r->kind)) {
    *static_cast<UCHAR*>(r->buffer) = s->bUnicastUseGroupEnabled;
    return hSecOidFinish(r, NDIS_STATUS_SUCCESS, 1);
  }
  if (policyInForce(s)) return BREADCRUMB(), hSecOidFinish(r, STATUS_INVALID_DEVICE_STATE, 0);
  // prvhSecCheckRequest leaves the length of a set unchecked, so a zero-length buffer is caught
  // here before its byte is read.
  if (r->bufferLength < 1) return BREADCRUMB(), hSecOidFinish(r, NDIS_STATUS_INVALID_LENGTH, 1);
  s->bUnicastUseGroupEnabled = *static_cast<const UCHAR*>(r->buffer);
  return hSecOidFinish(r, NDIS_STATUS_SUCCESS, 1);
}

NDIS_STATUS hSecHandleEvtDesiredSsidList(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return BREADCRUMB(), WDRV_STATUS_BAD_ARGUMENT;
  HmacSecurityContext* s = secContextOf(service);
  // Nothing to do when no WEP cipher is pending (0) or a unicast cipher has been set already,
  // whether by the OS or by an earlier pass through here.
  if (s->pendingIbssWepCipher == 0 || s->bUnicastCipherSet) return NDIS_STATUS_SUCCESS;
  ULONG mode;
  if (prvhSecGetInfrastructureMode(s, &mode) != NDIS_STATUS_SUCCESS || mode != 0) return NDIS_STATUS_SUCCESS;
  // Set before storing, so the pending cipher is tried once; hSecHandleClearAppsData has to clear
  // the mark before it can be tried again.
  s->bUnicastCipherSet = 1;
  const ULONG cipher = s->pendingIbssWepCipher;
  // Goes through the same support check, storage and posting as a one-entry list from the OS.
  return prvhSecStoreCipherList(s, true, &cipher, 1);
}

// Forgets the pending WEP cipher and the mark that a unicast cipher was set. The cipher lists in
// force are not touched.
NDIS_STATUS hSecHandleClearAppsData(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return BREADCRUMB(), WDRV_STATUS_BAD_ARGUMENT;
  HmacSecurityContext* s = secContextOf(service);
  s->bUnicastCipherSet = 0;
  s->pendingIbssWepCipher = 0;
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS hSecHandleEvtReinitializeTables(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return BREADCRUMB(), WDRV_STATUS_BAD_ARGUMENT;
  HmacSecurityContext* s = secContextOf(service);
  {
    ServiceLock lock(s);
    // Entries and count are cleared under one lock, so the count cannot refer to wiped entries.
    std::memset(s->pmkidCache, 0, sizeof(s->pmkidCache));
    s->pmkidCacheCount = 0;
    // Must precede prvhSecSetDefaults, which does not write this field.
    s->eBssType = kBssInfrastructure;
  }
  if (prvhSecRemoveAllKeys(s) != NDIS_STATUS_SUCCESS) BREADCRUMB();
  if (prvhSecRemovePrivacyExemptionList(s) != NDIS_STATUS_SUCCESS) BREADCRUMB();
  // The two removals above only trace their failures; the handler's status is that of restoring
  // the infrastructure defaults.
  return prvhSecSetDefaults(s, flow, kBssInfrastructure);
}
