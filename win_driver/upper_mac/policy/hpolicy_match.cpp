// Candidate matching and ranking, the policy checks before matching, invalidation and the
// table passes.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "win_driver/upper_mac/policy/hpolicy_internal.h"

namespace {

constexpr UCHAR kBroadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

bool isMatching(LONG state) {
  return state == POLICY_MANAGER_MATCHING_POLICY || state == POLICY_MANAGER_RE_MATCHING_POLICY;
}

void mismatch(BssDescription* e, ULONG criterion) {
  e->noMatch |= 1u << criterion;
  e->criterion[criterion] = 0;
  e->priority = -1;
}

UtilSsid ssidOf(const DesiredNetworkPolicy* p) {
  UtilSsid s{p->ssidLength, {}};
  std::memcpy(s.bytes, p->ssid, sizeof(s.bytes));
  return s;
}

// The first element of a list, read within its stated length; none when it is too short.
const UCHAR* firstElement(const BssDescription* e, ULONG list, ULONG minimumBody) {
  const IeListNode* n = e->ie.lists[list].first;
  if (!n || !n->element || n->element[1] < minimumBody) return nullptr;
  return n->element;
}

// The HT test of a 2.4 GHz HT entry; out 1 when the entry was marked as a mismatch.
NDIS_STATUS prvhPolicyMatchHtParams(HmacPolicyService* p, BssDescription* e, UCHAR* out) {
  *out = 0;
  if (isMatching(p->state) || e->htPresent != 1 || e->htInUse != 1 || e->key.band != 0) return NDIS_STATUS_SUCCESS;
  // An ERP element shorter than its one byte of flags counts as absent.
  const UCHAR* erp = firstElement(e, IeKindTable[42], 1);
  bool matches;
  NDIS_STATUS status = NDIS_STATUS_SUCCESS;
  if (erp && (erp[2] & 1)) {
    matches = false;
  } else {
    ULONG greenfield = 0;
    status = policyLowerGet(p, MIB_FAT_IN_24_ALLOWED, &greenfield);
    if (status != NDIS_STATUS_SUCCESS) {
      BREADCRUMB();
      greenfield = 0;
    }
    matches = e->ofdmClass == 1 || greenfield != 0;
  }
  if (matches) return status;
  mismatch(e, MATCHING_POLICY);
  *out = 1;
  return NDIS_STATUS_SUCCESS;
}

}  // namespace

namespace {

// What one entry's match reads besides the entry and the policy; a pass reads it once.
// rateFound memoises utilIsRateInMask per rate (0 not asked, 1 in the mask, 2 not in it or
// refused): the answer depends only on the rate and the inputs above it. excludeWords
// has the two bits of every exclude-ring slot's BSSID set, so that an entry whose BSSID lacks
// either bit is in no slot (every ring match needs the same BSSID) and skips the ring
// look-up. anyBssid: the policy's
// BSSID list starts with the broadcast address (every BSSID is listed). lastRates keeps the
// length and rates of the last rates element judged (lastRatesLength 0: none) and its answer:
// most APs of a table send the same set.
constexpr ULONG kRatesMemoBytes = 30;
struct MatchInputs {
  ULONG supportedRates;
  ULONG htSupported;
  ULONG bandType;
  ULONG modulation;
  ULONG connectionPriority;
  bool anyBssid;
  UCHAR rateFound[128];
  ULONG64 excludeWords[16];
  ULONG lastRatesLength;
  bool lastRatesCompatible;
  UCHAR lastRates[kRatesMemoBytes];
};

// Two bits (0-1023 each) of a 6-byte address, from one multiplicative hash.
ULONG64 excludeAddressHash(const UCHAR* bssid) {
  ULONG64 a = 0;
  std::memcpy(&a, bssid, 6);
  return a * 0x9E3779B97F4A7C15ull;
}
ULONG excludeBit1(ULONG64 h) { return static_cast<ULONG>(h >> 54); }
ULONG excludeBit2(ULONG64 h) { return static_cast<ULONG>(h >> 44) & 1023; }
bool excludeWordsHave(const ULONG64* words, ULONG bit) { return (words[bit >> 6] >> (bit & 63)) & 1; }

MatchInputs readMatchInputs(HmacPolicyService* p, const ActivePolicy* policy) {
  MatchInputs in{0,
                 0,
                 policyOrd(p, MIB_BAND_TYPE),
                 policyOrd(p, MIB_MODULATION_TYPE),
                 policyOrd(p, MIB_CONNECTION_PRIORITY),
                 std::memcmp(policy->bssids[0], kBroadcast, 6) == 0,
                 {},
                 {},
                 0,
                 false,
                 {}};
  if (policyLowerGet(p, kLowerSupportedRates, &in.supportedRates) != NDIS_STATUS_SUCCESS) BREADCRUMB();
  if (policyLowerGet(p, MIB_HT_SUPPORTED, &in.htSupported) != NDIS_STATUS_SUCCESS) BREADCRUMB();
  // Every slot, live or not: a superset only costs a look-up.
  for (ULONG s = 0; s < kExcludeRingSize; s++) {
    const ULONG64 h = excludeAddressHash(p->exclude.entries[s].bssid);
    for (const ULONG bit : {excludeBit1(h), excludeBit2(h)}) in.excludeWords[bit >> 6] |= ULONG64{1} << (bit & 63);
  }
  return in;
}

// utilAreRatesCompatible over the inputs' rate mask, bands and modulation: every basic rate
// of the element must be in the mask.
bool ratesCompatibleUncached(MatchInputs& in, const UCHAR* rates) {
  const RateMask mask = in.supportedRates | (static_cast<RateMask>(in.htSupported) << 32);
  const ULONG length = rates[1];
  for (ULONG i = 0; i < length; i++) {
    const UCHAR r = rates[2 + i];
    if (!(r & kRateBasicFlag)) continue;
    UCHAR& found = in.rateFound[r & 0x7F];
    if (found == 0) {
      ULONG inMask = 0;
      found = utilIsRateInMask(mask, in.bandType, in.modulation, r, &inMask) == NDIS_STATUS_SUCCESS && inMask ? 1 : 2;
    }
    if (found != 1) return false;
  }
  return true;
}

bool ratesCompatible(MatchInputs& in, const UCHAR* rates) {
  const ULONG length = rates[1];
  if (length != 0 && length == in.lastRatesLength && std::memcmp(in.lastRates, rates + 2, length) == 0)
    return in.lastRatesCompatible;
  const bool compatible = ratesCompatibleUncached(in, rates);
  if (length <= kRatesMemoBytes) {
    std::memcpy(in.lastRates, rates + 2, length);
    in.lastRatesLength = length;
    in.lastRatesCompatible = compatible;
  }
  return compatible;
}

// The walks read the record's head (key, criteria, no-match bits, priority), its rates list,
// the list's first node and element, and the kind and signal words at its end: lines spread
// over each 7.4 KB record and two more behind pointers. The record's own lines are fetched
// kPrefetchAhead entries ahead; the node once its list has arrived, and the element once the
// node has, so a pass never waits on a record in turn.
constexpr ULONG kPrefetchAhead = 8;
constexpr ULONG kPrefetchNode = 4;
constexpr ULONG kPrefetchElement = 2;
constexpr std::size_t kLine = 64;
constexpr std::size_t kHeadEnd = offsetof(BssDescription, priority) + sizeof(LONG);
constexpr std::size_t kRatesList = offsetof(BssDescription, ie) + kIeListSupportedRates * sizeof(IeList);
constexpr std::size_t kTailBegin = offsetof(BssDescription, infrastructureType);
constexpr std::size_t kTailEnd = offsetof(BssDescription, htInUse) + 1;
static_assert(kTailEnd - kTailBegin <= kLine);

const BssDescription* entryAt(const MibRecordIterator* it, ULONG i) {
  return static_cast<const BssDescription*>(it->entries[i].record);
}

void prefetchEntry(const MibRecordIterator* it) {
  const ULONG position = it->position;
  if (position + kPrefetchAhead < it->count) {
    const auto* b = reinterpret_cast<const UCHAR*>(entryAt(it, position + kPrefetchAhead));
    const auto first = reinterpret_cast<std::uintptr_t>(b - kMibRecordLinkSize) & ~(kLine - 1);
    for (std::uintptr_t line = first; line < reinterpret_cast<std::uintptr_t>(b + kHeadEnd); line += kLine)
      __builtin_prefetch(reinterpret_cast<const void*>(line));
    __builtin_prefetch(b + kRatesList);
    __builtin_prefetch(b + kTailBegin);
    __builtin_prefetch(b + kTailEnd - 1);
  }
  if (position + kPrefetchNode < it->count)
    if (const IeListNode* n = entryAt(it, position + kPrefetchNode)->ie.lists[kIeListSupportedRates].first)
      __builtin_prefetch(n);
  if (position + kPrefetchElement < it->count)
    if (const IeListNode* n = entryAt(it, position + kPrefetchElement)->ie.lists[kIeListSupportedRates].first)
      __builtin_prefetch(n->element);
}

// Both SSIDs are 32-byte arrays and `length` is 1-32: the first eight bytes compare as one
// word, masked to the length.
bool sameSsid(const UCHAR (&a)[32], const UCHAR (&b)[32], ULONG length) {
  ULONG64 x = 0, y = 0;
  std::memcpy(&x, a, sizeof(x));
  std::memcpy(&y, b, sizeof(y));
  const ULONG64 differ = x ^ y;
  if (length < sizeof(x)) return (differ & ((ULONG64{1} << (8 * length)) - 1)) == 0;
  return differ == 0 && std::memcmp(a + sizeof(x), b + sizeof(x), length - sizeof(x)) == 0;
}

[[gnu::always_inline]] inline NDIS_STATUS matchEntry(HmacPolicyService* p, const ActivePolicy* policy,
                                                    BssDescription* e, MatchInputs& in);

}  // namespace

NDIS_STATUS prvhPolicyUpdateBssEntryMatchingPriority(HmacPolicyService* p, const ActivePolicy* policy,
                                                     BssDescription* e, FlowContext*) {
  if (!p || !policy || !e) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  MatchInputs in = readMatchInputs(p, policy);
  return matchEntry(p, policy, e, in);
}

namespace {

[[gnu::always_inline]] inline NDIS_STATUS matchEntry(HmacPolicyService* p, const ActivePolicy* policy,
                                                    BssDescription* e, MatchInputs& in) {
  if (!p || !policy || !e) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  e->noMatch &= ~0xD8u;
  e->criterion[MATCHING_POLICY] = e->criterion[MATCHING_EXCLUDE] = 0;
  e->criterion[MATCHING_SSID] = e->criterion[MATCHING_PREFERRED_PROTOCOL] = 0;
  const ULONG band = e->key.band;
  if (e->infrastructureType != policy->infrastructureMode) return mismatch(e, MATCHING_POLICY), NDIS_STATUS_SUCCESS;
  if (e->infrastructureType == 0 && policy->infrastructureMode == 0) {
    const ULONG v = p->recommendedBandValue;
    if (v == 3 || (v != 2 && v != band)) return mismatch(e, MATCHING_POLICY), NDIS_STATUS_SUCCESS;
  }
  const ULONG ssidLength = e->key.ssidLength;
  if (ssidLength == 0 || ssidLength > 32 || e->key.ssid[0] == 0 || (ssidLength == 1 && e->key.ssid[0] == ' '))
    return mismatch(e, MATCHING_SSID), NDIS_STATUS_SUCCESS;
  if (policy->ssidLength != 0) {
    if (policy->ssidLength != ssidLength || !sameSsid(policy->ssid, e->key.ssid, ssidLength))
      return mismatch(e, MATCHING_SSID), NDIS_STATUS_SUCCESS;
    e->criterion[MATCHING_SSID] = 1;
  }
  if (!in.anyBssid) {
    bool listed = false;
    const ULONG count = policy->bssidCount < kPolicyMaxBssids ? policy->bssidCount : kPolicyMaxBssids;
    for (ULONG i = 0; i < count && !listed; i++) listed = std::memcmp(policy->bssids[i], e->key.bssid, 6) == 0;
    if (!listed) return mismatch(e, MATCHING_POLICY), NDIS_STATUS_SUCCESS;
  }
  const ULONG bandType = in.bandType, modulation = in.modulation;
  const ULONG ofdm = e->ofdmClass;
  const bool bandOk = (bandType == 2 || bandType == band) && (policy->desiredBand == 2 || policy->desiredBand == band) &&
                      (modulation == 2 || ofdm == 2 || ofdm == modulation || e->infrastructureType == 0) &&
                      (p->phy.desiredBand == 2 || p->phy.desiredBand == band) &&
                      (p->phy.desiredModulation == 2 || ofdm == 2 || ofdm == p->phy.desiredModulation);
  if (!bandOk) return mismatch(e, MATCHING_POLICY), NDIS_STATUS_SUCCESS;
  if (const UCHAR* rates = firstElement(e, kIeListSupportedRates, 0))
    if (!ratesCompatible(in, rates)) return mismatch(e, MATCHING_POLICY), NDIS_STATUS_SUCCESS;
  if (p->settings.ieee11nMode == 1) {
    UCHAR marked = 0;
    if (prvhPolicyMatchHtParams(p, e, &marked) != NDIS_STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    if (marked) return NDIS_STATUS_SUCCESS;
  }
  const ULONG priority = in.connectionPriority;
  if ((priority == 1 && e->infrastructureType != 1) || (priority == 0 && e->infrastructureType != 0))
    return mismatch(e, MATCHING_POLICY), NDIS_STATUS_SUCCESS;
  const PolicyProtocol protocol = band == 1 ? 0 : (band == 0 && ofdm == 0) ? 1 : 2;
  if (protocol == p->settings.preferredProtocol) {
    e->noMatch &= ~(1u << MATCHING_PREFERRED_PROTOCOL);
    e->criterion[MATCHING_PREFERRED_PROTOCOL] = 1;
  }
  UCHAR listed = 0, excluded = 0;
  ULONG failures = 0;
  // No slot's BSSID has both bits: the ring look-up would find nothing.
  const ULONG64 h = excludeAddressHash(e->key.bssid);
  if (excludeWordsHave(in.excludeWords, excludeBit1(h)) && excludeWordsHave(in.excludeWords, excludeBit2(h)))
    excludeTblIsDetectedAsExcludeAp(p, policy->leapRogueMode, &e->key, &listed, &excluded, &failures);
  if (excluded) {
    mismatch(e, MATCHING_EXCLUDE);
  } else {
    e->noMatch &= ~(1u << MATCHING_EXCLUDE);
    // Never below 0: an AP that failed more often than allowed adds nothing.
    const ULONG max = p->settings.maxConnectionFailures;
    e->criterion[MATCHING_EXCLUDE] = failures < max ? static_cast<LONG>(max - failures) : 0;
  }
  return NDIS_STATUS_SUCCESS;
}

}  // namespace

bool prvhPolicyIsBssEntryOfKey(const BssDescription* entry, const MibBssKey* key) {
  return entry->key.band == key->band && std::memcmp(entry->key.bssid, key->bssid, 6) == 0 &&
         entry->key.ssidLength == key->ssidLength &&
         std::memcmp(entry->key.ssid, key->ssid, key->ssidLength <= 32 ? key->ssidLength : 32) == 0;
}

bool prvhPolicyIsRoamingSuitable(HmacPolicyService* p, const BssDescription* candidate, const BssDescription* current) {
  if (!p || !candidate || !current) {
    BREADCRUMB();
    return false;
  }
  if (candidate->infrastructureType == 0 || current->infrastructureType == 0) return true;
  // The CCX neighbour lists are empty until their Part is built: no neighbour record.
  if (p->roamTriggerFlags & (1u << MATCHING_QOS)) return true;
  if (p->settings.apSelectionMask & (1u << MATCHING_RSSI))
    return static_cast<LONG64>(current->rssi) + p->settings.rssiDelta < candidate->rssi;
  return false;
}

namespace {

// The criteria a table pass sums: selected by the mask and weighted (a zero weight adds
// nothing to the sum).
ULONG weightedCriteria(const HmacPolicyService* p) {
  ULONG bits = 0;
  for (ULONG c = 0; c < kMatchingCriteria; c++)
    if ((p->settings.apSelectionMask & (1u << c)) && p->settings.weights[c] != 0) bits |= 1u << c;
  return bits;
}

// `weighted`: the selected criteria to sum, at least those of non-zero weight.
LONG calcPriority(HmacPolicyService* p, BssDescription* e, const BssDescription* current, ULONG weighted) {
  const ULONG mask = p->settings.apSelectionMask;
  if (e->noMatch & mask) return -1;
  if (current && !mibBssTblIsActiveKey(p->bssTable, &e->key) && !prvhPolicyIsRoamingSuitable(p, e, current)) return -1;
  // The entry's RSSI is whatever was stored: added in 64 bits.
  const LONG64 rssi = static_cast<LONG64>(e->rssi) + 120;
  e->criterion[MATCHING_RSSI] = rssi > 99 ? 99 : rssi < 0 ? 0 : static_cast<LONG>(rssi);
  // Summed exactly (19 products of two 32-bit values fit 128 bits): a negative sum is never
  // chosen, one above the 32-bit range ranks as high as possible.
  __int128 sum = 0;
  for (ULONG m = weighted; m != 0; m &= m - 1) {
    const ULONG c = static_cast<ULONG>(__builtin_ctz(m));
    sum += static_cast<LONG64>(e->criterion[c]) * p->settings.weights[c];
  }
  LONG priority;
  if (sum < 0) {
    BREADCRUMB();
    priority = 0;
  } else if (sum > 0x7FFFFFFF) {
    BREADCRUMB();
    priority = 0x7FFFFFFF;
  } else {
    priority = static_cast<LONG>(sum);
  }
  e->priority = priority;
  return priority;
}

}  // namespace

LONG prvhPolicyCalcBssEntryPriority(HmacPolicyService* p, BssDescription* e, const BssDescription* current) {
  if (!p || !e) {
    BREADCRUMB();
    return -1;
  }
  // One entry alone: every selected criterion, the zero weights included (the same sum).
  return calcPriority(p, e, current, p->settings.apSelectionMask & ((1u << kMatchingCriteria) - 1));
}

bool prvhPolicyPolicySanityCheck(HmacPolicyService* p, const DesiredNetworkPolicy* policy, UCHAR* adhocRefused,
                                 UCHAR* invalid) {
  if (adhocRefused) *adhocRefused = 0;
  if (invalid) *invalid = 0;
  if (!p || !policy) {
    BREADCRUMB();
    return false;
  }
  if (policy->flags != 0) return false;
  const UtilSsid ssid = ssidOf(policy);
  if (ssid.length <= 32 && utilIsDummySsid(&ssid)) return false;
  bool result = true;
  if (policy->infrastructureMode == 0) {
    const ULONG disable = policyOrd(p, MIB_DISABLE_AD_HOC);
    if (disable == 2 || (disable == 1 && policy->unicastCipher == 0)) {
      if (adhocRefused) *adhocRefused = 1;
      if (invalid) *invalid = 1;
      result = false;
    }
    if (!prvhPolicyIsIbssBandUsable(p, policy)) {
      policyIndicate(p, VOKRA_EVENT_AD_HOC_NOT_ALLOWED_BY_SKU, nullptr, 0);
      if (invalid) *invalid = 1;
      result = false;
    }
  }
  return result;
}

NDIS_STATUS prvhPolicyExamineActivePolicy(HmacPolicyService* p, FlowContext* flow, UCHAR firstSelection) {
  bool sane = false;
  {
    PolicyLocks locks(p, true, true, true);
    if (!locks.held) return STATUS_UNSUCCESSFUL;
    if (p->state == POLICY_MANAGER_IDLE_WAIT_INIT || p->state == POLICY_MANAGER_RADIO_OFF_POLICY_DEFINED ||
        p->state == POLICY_MANAGER_RADIO_OFF_POLICY_UNDEFINED)
      return NDIS_STATUS_SUCCESS;
    const ActivePolicy* active = prvhPolicyActivePolicyLocked(p);
    UCHAR refused = 0, invalid = 0;
    sane = active && prvhPolicyPolicySanityCheck(p, active, &refused, &invalid);
    if (!sane) {
      p->state = POLICY_MANAGER_POLICY_NOT_DEFINED;
      return NDIS_STATUS_SUCCESS;
    }
    p->state = POLICY_MANAGER_MATCHING_POLICY;
    p->subState = POLICY_MANAGER_MATCHING_AP_SELECTION;
  }
  return hPolicySetRoamEvent(p, flow, firstSelection ? RoamEvent::FIRST_AP_SELECTION : RoamEvent::INVALIDATE_ACTIVE_ENTRY,
                             nullptr);
}

NDIS_STATUS prvhPolicySetAccumlatedSsid(HmacPolicyService* p, FlowContext* flow) {
  {
    PolicyLocks locks(p, true, false, false);
    if (!locks.held) return STATUS_UNSUCCESSFUL;
    const UtilSsid ssid = ssidOf(&p->desired);
    const bool placeholder = ssid.length >= 3 && ssid.length <= 32 && utilIsDummySsid(&ssid);
    locks.release();
    if (placeholder) return prvhPolicyInvalidatePolicy(p, flow, 0, 7, 9);
  }
  PolicyLocks locks(p, true, true, true);
  if (!locks.held) return STATUS_UNSUCCESSFUL;
  UCHAR refused = 0, invalid = 0;
  if (prvhPolicyPolicySanityCheck(p, &p->desired, &refused, &invalid)) {
    if (mibOrdVarLenTblSet(p->varLen, MIB_VL_CONNECTION_POLICY, sizeof(p->desired), &p->desired) !=
        NDIS_STATUS_SUCCESS)
      BREADCRUMB();
    const LONG state = p->state;
    MibBssKey key{};
    mibBssTblGetActiveKey(p->bssTable, &key);
    prvhPolicyResetRoamingContext(p, flow);
    locks.release();
    prvhPolicyClearNoMatch(p);
    if (state == POLICY_MANAGER_IDLE_WAIT_INIT || state == POLICY_MANAGER_RADIO_OFF_POLICY_DEFINED ||
        state == POLICY_MANAGER_RADIO_OFF_POLICY_UNDEFINED)
      return NDIS_STATUS_SUCCESS;
    const NDIS_STATUS status = prvhPolicyTerminateConnection(p, flow, 33, &key);
    cfCreateAndPostEvent(flow, HMAC_EV_POLICY_UPDATED, 0, nullptr, 0);
    return status;
  }
  if (!invalid) return NDIS_STATUS_SUCCESS;
  const ActivePolicy* active = prvhPolicyActivePolicyLocked(p);
  if (!active || (active->flags & POLICY_FLAG_UNDEFINED)) {
    prvhPolicyInitUndefPolicySavingProprietarySettings(&p->desired);
    mibOrdVarLenTblSet(p->varLen, MIB_ACCUMULATED_SSID, 0, nullptr);
    mibBssTblUnSetCandidate(p->bssTable);
  } else {
    p->desired = *active;
    UtilSsid ssid = ssidOf(&p->desired);
    mibOrdVarLenTblSet(p->varLen, MIB_ACCUMULATED_SSID, sizeof(ssid), &ssid);
  }
  if (refused) {
    const ULONG disable = policyOrd(p, MIB_DISABLE_AD_HOC);
    locks.release();
    policyIndicate(p, VOKRA_EVENT_AD_HOC_STATUS, &disable, sizeof(disable));
  }
  return STATUS_UNSUCCESSFUL;
}

NDIS_STATUS prvhPolicyInvalidatePolicy(HmacPolicyService* p, FlowContext* flow, UCHAR reset, ULONG connectionState,
                                       ULONG reason) {
  PolicyLocks locks(p, true, true, false);
  if (!locks.held) return STATUS_UNSUCCESSFUL;
  policySetOrd(p, MIB_CONNECTION_STATE, connectionState);
  if (p->state == POLICY_MANAGER_IDLE_WAIT_INIT) {
    InterlockedExchange(&p->releaseRadioAtTermination, 0);
    prvhPolicyNotifyResetRequest(p, flow, 1);
  } else if (p->state == POLICY_MANAGER_RADIO_OFF_POLICY_DEFINED ||
             p->state == POLICY_MANAGER_RADIO_OFF_POLICY_UNDEFINED) {
    prvhPolicyNotifyResetRequest(p, flow, 1);
    p->state = POLICY_MANAGER_RADIO_OFF_POLICY_UNDEFINED;
  } else {
    MibBssKey key{};
    mibBssTblGetActiveKey(p->bssTable, &key);
    InterlockedExchange(&p->releaseRadioAtTermination, 1);
    locks.release();
    prvhPolicyTerminateConnection(p, flow, reason, &key);
    locks.held = prvhPolicyAquireMibAndPolicyLock(p, &locks.request, true, true, false) == NDIS_STATUS_SUCCESS;
    if (!locks.held) return STATUS_UNSUCCESSFUL;
  }
  p->exhaustionReported = 0;
  if (reset) {
    prvhPolicyInitUndefPolicySavingProprietarySettings(&p->desired);
  } else {
    p->desired.flags |= POLICY_FLAG_UNDEFINED;
    p->desired.ibssChannel = 0;
  }
  p->desired.desiredBand = 2;
  std::memset(&p->borderlineKey, 0, sizeof(p->borderlineKey));
  p->borderlineFailures = 0;
  locks.release();
  {
    PolicyLocks varLen(p, false, false, true);
    if (varLen.held) mibOrdVarLenTblSet(p->varLen, MIB_ACCUMULATED_SSID, 0, nullptr);
  }
  return prvhPolicyResetPolicyInternals(p, flow);
}

// Both walks below keep their own iterator: they run without the policy lock.
template <typename Visit>
NDIS_STATUS walkAllEntries(HmacPolicyService* p, Visit visit) {
  PolicyLocks locks(p, false, true, false);
  if (!locks.held) return STATUS_UNSUCCESSFUL;
  MibRecordIterator* it = nullptr;
  if (mibBssTblGetAllRecords(p->bssTable, ULONG{0}, kMibAllTypes, &it) != NDIS_STATUS_SUCCESS || !it) {
    BREADCRUMB();
    return NDIS_STATUS_SUCCESS;
  }
  void* record = nullptr;
  for (NDIS_STATUS s = mibRecordIteratorMoveFirst(it, &record); s == NDIS_STATUS_SUCCESS && record;
       s = mibRecordIteratorMoveNext(it, &record))
    visit(static_cast<BssDescription*>(record));
  mibRecordIteratorFree(it);
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS prvhPolicyClearNoMatch(HmacPolicyService* p) {
  return walkAllEntries(p, [](BssDescription* e) { e->noMatch &= 0x20200; });
}

NDIS_STATUS prvhPolicyMarkScanNoMatch(HmacPolicyService* p) {
  return walkAllEntries(p, [](BssDescription* e) { e->noMatch |= 1u << MATCHING_SCAN_FAILURE; });
}

NDIS_STATUS prvhPolicyUpdateBssTableMatchingExclude(HmacPolicyService* p, FlowContext* flow) {
  PolicyLocks locks(p, true, true, true);
  if (!locks.held) return NDIS_STATUS_SUCCESS;
  const ActivePolicy* active = prvhPolicyActivePolicyLocked(p);
  if (!active || active->flags != 0) return NDIS_STATUS_SUCCESS;
  MibRecordIterator* it = &p->iterator;
  if (mibBssTblGetAllRecordsInto(p->bssTable, kMibAllTypes, it) != NDIS_STATUS_SUCCESS) return NDIS_STATUS_SUCCESS;
  MatchInputs in = readMatchInputs(p, active);
  const ULONG weighted = weightedCriteria(p);
  (void)flow;
  void* record = nullptr;
  for (NDIS_STATUS s = mibRecordIteratorMoveFirst(it, &record); s == NDIS_STATUS_SUCCESS && record;
       s = mibRecordIteratorMoveNext(it, &record)) {
    prefetchEntry(it);
    auto* e = static_cast<BssDescription*>(record);
    if (!(e->noMatch & (1u << MATCHING_EXCLUDE))) continue;
    if (matchEntry(p, active, e, in) != NDIS_STATUS_SUCCESS) break;
    calcPriority(p, e, nullptr, weighted);
  }
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS prvhPolicyMatchAndRankAll(HmacPolicyService* p, FlowContext* flow, MibBssKey* best, LONG* bestPriority) {
  *bestPriority = -1;
  PolicyLocks locks(p, true, true, true);
  if (!locks.held) return STATUS_UNSUCCESSFUL;
  const ActivePolicy* active = prvhPolicyActivePolicyLocked(p);
  if (!active) return STATUS_UNSUCCESSFUL;
  MibRecordIterator* it = &p->iterator;
  if (mibBssTblGetAllRecordsInto(p->bssTable, kMibTypeStationPort, it) != NDIS_STATUS_SUCCESS)
    return NDIS_STATUS_SUCCESS;
  MatchInputs in = readMatchInputs(p, active);
  const ULONG weighted = weightedCriteria(p);
  (void)flow;
  void* record = nullptr;
  for (NDIS_STATUS s = mibRecordIteratorMoveFirst(it, &record); s == NDIS_STATUS_SUCCESS && record;
       s = mibRecordIteratorMoveNext(it, &record)) {
    prefetchEntry(it);
    auto* e = static_cast<BssDescription*>(record);
    if (matchEntry(p, active, e, in) != NDIS_STATUS_SUCCESS) continue;
    const LONG priority = calcPriority(p, e, nullptr, weighted);
    if (priority > *bestPriority) {
      *bestPriority = priority;
      *best = e->key;
    }
  }
  return NDIS_STATUS_SUCCESS;
}
