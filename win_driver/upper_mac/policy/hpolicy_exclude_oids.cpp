// The management software's private OIDs of the exclude list, ad hoc permission, the ATIM
// window, the association status word and the roam aggressiveness level.
#include <cstring>

#include "win_driver/lower_mac/core/mmac.h"
#include "win_driver/upper_mac/core/hmac_adl.h"
#include "win_driver/upper_mac/core/hmac.h"
#include "win_driver/upper_mac/policy/hpolicy_machines.h"
#include "win_driver/upper_mac/policy/hpolicy_oids.h"

namespace {

constexpr UCHAR kBroadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
constexpr ULONG kExcludeListSize = sizeof(ExcludeList);

bool isQuery(const OidEventRequest* r) { return r->kind == kOidKindPrivateQuery || r->kind == kOidKindPublicQuery; }
bool isSet(const OidEventRequest* r) { return r->kind == kOidKindPrivateSet || r->kind == kOidKindPublicSet; }

// Either pointer may be null; the other is still written.
void setCounters(const OidEventRequest* r, ULONG done, ULONG needed) {
  if (r->bytesWritten) *r->bytesWritten = done;
  if (r->bytesNeeded) *r->bytesNeeded = needed;
}

// The request buffer need not be aligned for a ULONG, hence the memcpy.
ULONG read32(const void* buffer) {
  ULONG v;
  std::memcpy(&v, buffer, sizeof(v));
  return v;
}

// The first failure of two steps that both ran.
NDIS_STATUS firstFailure(NDIS_STATUS a, NDIS_STATUS b) { return a != NDIS_STATUS_SUCCESS ? a : b; }

// Gives null for a null record or a failed field lookup, so callers can pass a lookup result
// straight in. The pointer leads into the table's own data, and the callers here use it while
// holding the BSS table lock.
BssDescription* descriptionOfRecord(HmacPolicyService* p, void* record) {
  void* field = nullptr;
  if (!record || mibBssTblGetFld(p->bssTable, kBssFieldDescription, record, &field) != NDIS_STATUS_SUCCESS)
    return nullptr;
  return static_cast<BssDescription*>(field);
}

bool exclusionEnabled(const HmacPolicyService* p) { return p->settings.excludeEnable == 1; }

// The set OIDs of the exclude table: the entry (48 bytes) or the reason mask (4 bytes).
const OidEventRequest* checkExcludeSet(MacService* service, FlowContext* flow, MacEvent* event, ULONG id,
                                       ULONG minimum, NDIS_STATUS* status) {
  const OidEventRequest* r = policyCheckOidRequest(service, flow, event, id, status);
  if (!r) return nullptr;
  if (!isSet(r)) {
    *status = NDIS_STATUS_INVALID_OID;
    return nullptr;
  }
  // The length is tested before a caller copies its fixed-size argument out of the buffer.
  if (!r->buffer || r->bufferLength < minimum) {
    *status = WDRV_STATUS_BAD_ARGUMENT;
    return nullptr;
  }
  // With exclusion off, these OIDs answer as if they did not exist. The list query does not come
  // through here and works in either setting.
  if (!exclusionEnabled(policyOf(service))) {
    *status = NDIS_STATUS_INVALID_OID;
    return nullptr;
  }
  return r;
}

}  // namespace

NDIS_STATUS hPolicyGetExcludeListEvent(MacService* service, FlowContext* flow, MacEvent* event) {
  NDIS_STATUS status;
  const OidEventRequest* r = policyCheckOidRequest(service, flow, event, HMAC_EV_OID_GET_EXCLUDE_LIST, &status);
  if (!r) return status;
  if (!isQuery(r)) return NDIS_STATUS_INVALID_OID;
  // The whole fixed-size list is required whatever number of entries is in use, and the caller
  // learns that size from bytesNeeded.
  if (r->bufferLength < kExcludeListSize) {
    if (r->bytesNeeded) *r->bytesNeeded = kExcludeListSize;
    return NDIS_STATUS_INVALID_LENGTH;
  }
  HmacPolicyService* p = policyOf(service);
  ExcludeList* list = nullptr;
  // A failed allocation is tried again at once, up to 7 times in all. The memory is zeroed, so if
  // the lock is not obtained below, the reply is an empty list.
  for (int tries = 0; tries < 7 && !list; tries++) list = static_cast<ExcludeList*>(OsAllocateZeroedMemory(kExcludeListSize));
  if (!list) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  {
    PolicyLocks locks(p, true, false, false);
    if (locks.held) excludeTblGetExcludeList(p, 0xFFFFFFFF, list);
  }
  status = STATUS_UNSUCCESSFUL;
  if (r->buffer && r->bytesWritten) {
    std::memcpy(r->buffer, list, kExcludeListSize);
    *r->bytesWritten = kExcludeListSize;
    status = NDIS_STATUS_SUCCESS;
  }
  OsFreeMemory(list);
  return status;
}

// Accepts just the BSS now in use: BSSID, band and SSID must all match the active entry. That
// entry is then marked as unsuitable, and the roam machine is told to leave it.
NDIS_STATUS hPolicyAddExcludeEvent(MacService* service, FlowContext* flow, MacEvent* event) {
  NDIS_STATUS status;
  const OidEventRequest* r =
      checkExcludeSet(service, flow, event, HMAC_EV_OID_ADD_EXCLUDED_AP, sizeof(ExcludeEntry), &status);
  if (!r) return status;
  HmacPolicyService* p = policyOf(service);
  ExcludeEntry entry;
  std::memcpy(&entry, r->buffer, sizeof(entry));
  NDIS_STATUS added;
  {
    PolicyLocks locks(p, true, true, false);
    if (!locks.held) return STATUS_UNSUCCESSFUL;
    BssDescription* active = descriptionOfRecord(p, mibBssTblGetActive(p->bssTable));
    // The SSID length is checked here because it sizes the copy into e.bytes below.
    if (!active || entry.ssidLength > 32 || std::memcmp(active->key.bssid, entry.bssid, 6) != 0 ||
        active->key.band != entry.band)
      return STATUS_UNSUCCESSFUL;
    UtilSsid a{}, e{};
    a.length = active->key.ssidLength <= 32 ? active->key.ssidLength : 32;
    std::memcpy(a.bytes, active->key.ssid, a.length);
    e.length = entry.ssidLength;
    std::memcpy(e.bytes, entry.ssid, e.length);
    if (!utilIsSsidEqual(&a, &e)) return STATUS_UNSUCCESSFUL;
    added = excludeTblAddToExcludeList(p, flow, &entry);
    if (added != NDIS_STATUS_SUCCESS) BREADCRUMB();
    // The cached match result is changed by hand, so that the active entry already counts as
    // excluded when the roam event is handled.
    active->criterion[MATCHING_EXCLUDE] = 0;
    active->noMatch |= 1u << MATCHING_EXCLUDE;
    active->priority = -1;
  }
  // Sent after the locks are released, and even if the add failed, since the entry has been marked
  // in both cases.
  const NDIS_STATUS roam = hPolicySetRoamEvent(p, flow, RoamEvent::INVALIDATE_ACTIVE_ENTRY, nullptr);
  return firstFailure(added, roam);
}

NDIS_STATUS hPolicyRemoveExcludeEvent(MacService* service, FlowContext* flow, MacEvent* event) {
  NDIS_STATUS status;
  const OidEventRequest* r = checkExcludeSet(service, flow, event, HMAC_EV_OID_REMOVE_AP_FROM_EXCLUDE_LIST,
                                             sizeof(ExcludeEntry), &status);
  if (!r) return status;
  HmacPolicyService* p = policyOf(service);
  ExcludeEntry entry;
  std::memcpy(&entry, r->buffer, sizeof(entry));
  // The broadcast BSSID turns the request into a removal by SSID. With an ssidLength of 0 it
  // reaches the entries without an SSID, not the whole list; entry.flags selects the bits to
  // clear.
  if (std::memcmp(entry.bssid, kBroadcast, 6) == 0) {
    if (entry.ssidLength > 32) return WDRV_STATUS_BAD_ARGUMENT;
    UtilSsid ssid{};
    ssid.length = entry.ssidLength;
    std::memcpy(ssid.bytes, entry.ssid, ssid.length);
    NDIS_STATUS removed;
    {
      // The BSS table joins the lock: a removal tells the entry's BSS that it changed.
      PolicyLocks locks(p, true, true, false);
      if (!locks.held) return STATUS_UNSUCCESSFUL;
      removed = excludeTblClearFlagsBySsid(p, flow, entry.flags, &ssid);
    }
    // The table update is an argument of the call, so it runs even when the removal failed. By
    // then the locks above are released.
    return firstFailure(removed, prvhPolicyUpdateBssTableMatchingExclude(p, flow));
  }
  {
    PolicyLocks locks(p, true, true, false);
    if (!locks.held) return STATUS_UNSUCCESSFUL;
    // The result is not used: a key that was not listed still has its BSS matched again below.
    excludeTblRemoveFromExcludeList(p, flow, &entry, entry.flags);
  }
  // Taken anew with the third lock added, because the matching below also reads the active policy.
  PolicyLocks locks(p, true, true, true);
  if (!locks.held) return STATUS_UNSUCCESSFUL;
  const ActivePolicy* policy = prvhPolicyActivePolicyLocked(p);
  MibBssKey key{};
  bssKeyFromExcludeKey(&entry, &key);
  void* record = nullptr;
  // A BSS that is no longer in the table has no match result to refresh, so the request is
  // complete.
  if (mibBssTblGetByBssKey(p->bssTable, &key, &record) != NDIS_STATUS_SUCCESS || !record)
    return NDIS_STATUS_SUCCESS;
  BssDescription* bss = descriptionOfRecord(p, record);
  if (!bss) return NDIS_STATUS_SUCCESS;
  status = prvhPolicyUpdateBssEntryMatchingPriority(p, policy, bss, flow);
  // Comes after the matching update, so that the priority is worked out from the new criteria.
  prvhPolicyCalcBssEntryPriority(p, bss, nullptr);
  return status;
}

NDIS_STATUS hPolicyClearExcludeListEvent(MacService* service, FlowContext* flow, MacEvent* event) {
  NDIS_STATUS status;
  const OidEventRequest* r =
      checkExcludeSet(service, flow, event, HMAC_EV_OID_CLEAR_EXCLUDE_LIST, sizeof(ULONG), &status);
  if (!r) return status;
  HmacPolicyService* p = policyOf(service);
  const ULONG mask = read32(r->buffer);
  NDIS_STATUS removed;
  {
    PolicyLocks locks(p, true, true, false);
    if (!locks.held) return STATUS_UNSUCCESSFUL;
    // A null SSID applies the mask to each entry. A mask of 0xFFFFFFFF leaves no flags and so
    // empties the table; a narrower one keeps entries that have other flags.
    removed = excludeTblClearFlagsBySsid(p, flow, mask, nullptr);
  }
  return firstFailure(removed, prvhPolicyUpdateBssTableMatchingExclude(p, flow));
}

NDIS_STATUS hPolicyExcludeEnableEvent(MacService* service, FlowContext* flow, MacEvent* event) {
  NDIS_STATUS status;
  const OidEventRequest* r = policyCheckOidRequest(service, flow, event, HMAC_EV_OID_EXCLUDE_ENABLE, &status);
  if (!r) return status;
  if (!isSet(r)) return NDIS_STATUS_INVALID_OID;
  if (!r->buffer || r->bufferLength < 1) return WDRV_STATUS_BAD_ARGUMENT;
  HmacPolicyService* p = policyOf(service);
  const UCHAR v = *static_cast<const UCHAR*>(r->buffer);
  p->settings.excludeEnable2 = v;
  // The byte is stored as it comes, but the tests compare with 1, so a value of 2 leaves exclusion
  // off just as 0 does.
  p->settings.excludeEnable = v;
  return NDIS_STATUS_SUCCESS;
}

// Query and set share the length check and the closing counters. A set can end the current
// connection when the new value no longer permits it.
NDIS_STATUS hPolicyAdHocStatusEvent(MacService* service, FlowContext* flow, MacEvent* event) {
  NDIS_STATUS status;
  const OidEventRequest* r = policyCheckOidRequest(service, flow, event, HMAC_EV_OID_AD_HOC_CONNECTION, &status);
  if (!r) return status;
  if (!isQuery(r) && !isSet(r)) return NDIS_STATUS_INVALID_DATA;
  if (!r->buffer) return WDRV_STATUS_BAD_ARGUMENT;
  if (r->bufferLength < sizeof(ULONG)) {
    setCounters(r, 0, sizeof(ULONG));
    return NDIS_STATUS_INVALID_LENGTH;
  }
  HmacPolicyService* p = policyOf(service);
  if (isQuery(r)) {
    const ULONG v = policyOrd(p, MIB_DISABLE_AD_HOC);
    std::memcpy(r->buffer, &v, sizeof(v));
  } else {
    const ULONG v = read32(r->buffer);
    // A refused value changes nothing.
    if (v > 2) return NDIS_STATUS_INVALID_DATA;
    policySetOrd(p, MIB_DISABLE_AD_HOC, v);
    bool refused = false;
    {
      PolicyLocks locks(p, true, false, true);
      if (locks.held) {
        const ActivePolicy* a = prvhPolicyActivePolicyLocked(p);
        // An active ad hoc policy is refused by 2 in any case and by 1 when it has no unicast
        // cipher. With v at 1 and a cipher set, the network stays up; with v at 0 nothing is
        // refused.
        refused = a && a->infrastructureMode == 0 && (v == 2 || (v == 1 && a->unicastCipher == 0));
      }
    }
    // Done outside the lock scope, from the flag worked out inside it. The connection is
    // invalidated first and the indication follows, even if the invalidation failed.
    if (refused) {
      if (prvhPolicyInvalidatePolicy(p, flow, 1, 1, 9) != NDIS_STATUS_SUCCESS) BREADCRUMB();
      policyIndicate(p, VOKRA_EVENT_AD_HOC_STATUS, &v, sizeof(v));
    }
  }
  setCounters(r, sizeof(ULONG), 0);
  return NDIS_STATUS_SUCCESS;
}

// The query reads the value from the lower MAC, while a set goes into the desired policy, where
// prvhPolicyInitUndefPolicySavingProprietarySettings preserves it across a reset.
NDIS_STATUS hPolicyAtimWindowSize(MacService* service, FlowContext* flow, MacEvent* event) {
  NDIS_STATUS status;
  const OidEventRequest* r = policyCheckOidRequest(service, flow, event, HMAC_EV_OID_ATIM_WINDOW_SIZE, &status);
  if (!r) return status;
  if (!mmacOidFirstCount(r) || !r->bytesNeeded) return WDRV_STATUS_BAD_ARGUMENT;
  HmacPolicyService* p = policyOf(service);
  if (isQuery(r)) {
    ULONG v = 0;
    status = policyLowerGet(p, kLowerAtimWindow, &v);
    if (status != NDIS_STATUS_SUCCESS) {
      BREADCRUMB();
      return STATUS_UNSUCCESSFUL;
    }
    if (!r->buffer || r->bufferLength <= 3) {
      *r->bytesNeeded = sizeof(ULONG);
      return NDIS_STATUS_INVALID_LENGTH;
    }
    std::memcpy(r->buffer, &v, sizeof(v));
    *r->bytesWritten = sizeof(ULONG);
    return NDIS_STATUS_SUCCESS;
  }
  if (!isSet(r)) return NDIS_STATUS_INVALID_OID;
  if (!r->buffer || r->bufferLength < sizeof(ULONG)) {
    *r->bytesNeeded = sizeof(ULONG);
    return NDIS_STATUS_INVALID_LENGTH;
  }
  // The beacon carries the window in one byte: a larger one would be cut.
  const ULONG v = read32(r->buffer);
  // 255 is the largest value stored; 256 is refused and the earlier window stays.
  if (v > 255) return NDIS_STATUS_INVALID_DATA;
  p->desired.atimWindow = v;
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS hPolicyAssociationStatusEvent(MacService* service, FlowContext* flow, MacEvent* event) {
  NDIS_STATUS status;
  const OidEventRequest* r = policyCheckOidRequest(service, flow, event, HMAC_EV_OID_ASSOCIATION_STATUS, &status);
  if (!r) return status;
  if (!isQuery(r)) return NDIS_STATUS_INVALID_DATA;
  HmacPolicyService* p = policyOf(service);
  // 0x40 and 0x80 exclude each other: without an active BSS or without the lock it is 0x40,
  // otherwise 0x80. The other bits are added on top, so no active BSS with the medium disconnected
  // gives 0x60, and a radar wait makes that 0x160.
  USHORT word = 0x40;
  {
    PolicyLocks locks(p, false, true, false);
    if (locks.held && mibBssTblGetActive(p->bssTable)) word = 0x80;
  }
  // 0x20 while the medium is disconnected (the ordinal is 0 when connected).
  if (policyOrd(p, MIB_MEDIA_CONNECT_STATUS) != 0) word |= 0x20;
  if (p->state == POLICY_MANAGER_IDLE_WAIT_RADAR) word |= 0x100;
  if (r->bufferLength < sizeof(USHORT)) {
    if (r->bytesNeeded) *r->bytesNeeded = sizeof(USHORT);
    return NDIS_STATUS_INVALID_LENGTH;
  }
  if (!r->buffer || !r->bytesWritten) return STATUS_UNSUCCESSFUL;
  std::memcpy(r->buffer, &word, sizeof(word));
  *r->bytesWritten = sizeof(USHORT);
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS hPolicyRoamAggressivenessEvent(MacService* service, FlowContext* flow, MacEvent* event) {
  NDIS_STATUS status;
  const OidEventRequest* r = policyCheckOidRequest(service, flow, event, 0, &status);
  if (!r) return status;
  if (!r->buffer) return WDRV_STATUS_BAD_ARGUMENT;
  if (r->bufferLength < sizeof(ULONG)) {
    if (r->bytesNeeded) *r->bytesNeeded = sizeof(ULONG);
    return NDIS_STATUS_INVALID_LENGTH;
  }
  if (isQuery(r)) return NDIS_STATUS_SUCCESS;
  HmacPolicyService* p = policyOf(service);
  const NDIS_STATUS configured = prvhPolicyConfigureRoamAggressiveness(p, read32(r->buffer));
  // Runs even when the configuration step failed; the first of the two failures is then reported.
  const NDIS_STATUS sent = prvhPolicySetBeaconNotificationThreshold(p);
  return firstFailure(configured, sent);
}
