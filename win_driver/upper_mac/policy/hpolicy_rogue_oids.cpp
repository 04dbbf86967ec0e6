// The LEAP rogue mode and the rogue-AP status reports of the management software.
#include <cstring>

#include "win_driver/lower_mac/core/mmac.h"
#include "win_driver/upper_mac/core/hmac_adl.h"
#include "win_driver/upper_mac/core/hmac.h"
#include "win_driver/upper_mac/policy/hpolicy_oids.h"

namespace {

// The status code at offset 8 and the six-byte BSSID at offset 12 are the fields read from the
// report, so 12 + 6 = 18 bytes is the least that can be parsed.
constexpr ULONG kRogueStatusSize = 18;

bool isQuery(const OidEventRequest* r) { return r->kind == kOidKindPrivateQuery || r->kind == kOidKindPublicQuery; }
bool isSet(const OidEventRequest* r) { return r->kind == kOidKindPrivateSet || r->kind == kOidKindPublicSet; }

// Yields null both for a missing record and for a failed field lookup, so callers need a single
// null test.
BssDescription* descriptionOfRecord(HmacPolicyService* p, void* record) {
  void* field = nullptr;
  if (!record || mibBssTblGetFld(p->bssTable, kBssFieldDescription, record, &field) != NDIS_STATUS_SUCCESS)
    return nullptr;
  return static_cast<BssDescription*>(field);
}

// Puts the entry in the exclude table with `reason` and marks it excluded; the caller
// holds the policy lock and the BSS table.
NDIS_STATUS excludeEntry(HmacPolicyService* p, FlowContext* flow, BssDescription* e, ULONG reason) {
  ExcludeEntry x{};
  excludeKeyFromBssKey(&e->key, &x);
  x.flags = reason;
  // A failure here does not stop the marking below. The entry is still barred from matching, and
  // the returned status speaks only for the exclude table.
  const NDIS_STATUS status = excludeTblAddToExcludeList(p, flow, &x);
  if (status != NDIS_STATUS_SUCCESS) BREADCRUMB();
  e->noMatch |= 1u << MATCHING_EXCLUDE;
  e->criterion[MATCHING_EXCLUDE] = 0;
  e->priority = -1;
  return status;
}

// Excludes the reported AP. If it is the active BSS, the connection is also torn down; otherwise
// every table record with that BSSID and the active policy's SSID is excluded. With no active
// policy nothing is touched and the result is success.
NDIS_STATUS reportRogue(HmacPolicyService* p, FlowContext* flow, const UCHAR* bssid, ULONG reason) {
  MibBssKey connected{};
  bool terminate = false;
  NDIS_STATUS result = NDIS_STATUS_SUCCESS;
  {
    PolicyLocks locks(p, true, true, true);
    if (!locks.held) return STATUS_UNSUCCESSFUL;
    BssDescription* active = descriptionOfRecord(p, mibBssTblGetActive(p->bssTable));
    if (active && std::memcmp(active->key.bssid, bssid, 6) == 0) {
      excludeEntry(p, flow, active, reason);
      // The key is copied while the locks are held because it is needed after this scope, when the
      // entry may no longer be used.
      connected = active->key;
      terminate = true;
    } else {
      const ActivePolicy* policy = prvhPolicyActivePolicyLocked(p);
      MibRecordIterator* it = nullptr;
      if (policy && mibBssTblGetAllRecords(p->bssTable, nullptr, 2, &it) == NDIS_STATUS_SUCCESS && it) {
        void* record = nullptr;
        for (NDIS_STATUS s = mibRecordIteratorMoveFirst(it, &record); s == NDIS_STATUS_SUCCESS;
             s = mibRecordIteratorMoveNext(it, &record)) {
          BssDescription* e = descriptionOfRecord(p, record);
          // The length checks come before the SSID compare, so it never reads past 32 bytes or
          // compares names of different length.
          if (!e || std::memcmp(e->key.bssid, bssid, 6) != 0 || e->key.ssidLength != policy->ssidLength ||
              policy->ssidLength > 32 || std::memcmp(e->key.ssid, policy->ssid, policy->ssidLength) != 0)
            continue;
          const NDIS_STATUS s2 = excludeEntry(p, flow, e, reason);
          // Keeps the first failure while the loop goes on to exclude the remaining matches.
          if (result == NDIS_STATUS_SUCCESS) result = s2;
        }
        mibRecordIteratorFree(it);
      }
    }
  }
  if (!terminate) return result;
  policySetOrd(p, MIB_CONNECTION_STATE, 0x80000001);
  return prvhPolicyTerminateConnection(p, flow, 29, &connected);
}

}  // namespace

NDIS_STATUS hPolicyLeapRougeEvent(MacService* service, FlowContext* flow, MacEvent* event) {
  NDIS_STATUS status;
  const OidEventRequest* r = policyCheckOidRequest(service, flow, event, HMAC_EV_OID_CISCO_LEAP_ROGUE_MODE, &status);
  if (!r) return status;
  // Both counters are zeroed next, so the early returns below report no bytes unless they set a
  // count themselves.
  if (!mmacOidFirstCount(r) || !r->bytesNeeded) return WDRV_STATUS_BAD_ARGUMENT;
  *mmacOidFirstCount(r) = *r->bytesNeeded = 0;
  // A query returns no data. Only bits 16 to 23 of the OID decide the answer: 0xFF500001 gives
  // 0x50 and succeeds.
  if (isQuery(r)) return ((r->oid >> 16) & 0xFF) == 0x50 ? NDIS_STATUS_SUCCESS : NDIS_STATUS_INVALID_OID;
  if (!isSet(r)) return BREADCRUMB(), NDIS_STATUS_INVALID_OID;
  HmacPolicyService* p = policyOf(service);
  // Without an active application profile a set is accepted but ignored, even before its buffer is
  // checked.
  if (p->appProfileActive == 0) return NDIS_STATUS_SUCCESS;
  if (!r->buffer) return WDRV_STATUS_BAD_ARGUMENT;
  if (r->bufferLength < sizeof(ULONG)) {
    *r->bytesNeeded = sizeof(ULONG);
    status = NDIS_STATUS_INVALID_LENGTH;
  } else {
    ULONG v;
    std::memcpy(&v, r->buffer, sizeof(v));
    // Modes 0 to 3 are stored; a larger value leaves the previous mode in place.
    if (v > 3) {
      BREADCRUMB();
      status = NDIS_STATUS_INVALID_DATA;
    } else {
      p->desired.leapRogueMode = v;
      *r->bytesWritten = sizeof(ULONG);
      status = NDIS_STATUS_SUCCESS;
    }
  }
  PolicyLocks locks(p, true, false, true);
  p->desired.flags |= POLICY_FLAG_UNDEFINED;
  if (locks.held) mibOrdVarLenTblSet(p->varLen, MIB_ACCUMULATED_SSID, 0, nullptr);
  return status;
}

NDIS_STATUS hPolicyRogueStatusEvent(MacService* service, FlowContext* flow, MacEvent* event) {
  NDIS_STATUS status;
  const OidEventRequest* r = policyCheckOidRequest(service, flow, event, HMAC_EV_OID_CCX_RAP_STATUS, &status);
  if (!r) return status;
  if (!isSet(r)) return BREADCRUMB(), NDIS_STATUS_INVALID_OID;
  if (!r->buffer) return WDRV_STATUS_BAD_ARGUMENT;
  if (r->bufferLength < kRogueStatusSize) {
    if (r->bytesNeeded) *r->bytesNeeded = kRogueStatusSize;
    return NDIS_STATUS_INVALID_LENGTH;
  }
  HmacPolicyService* p = policyOf(service);
  const auto* b = static_cast<const UCHAR*>(r->buffer);
  ULONG type;
  // Copied bytewise, since the caller's buffer need not be aligned for a ULONG.
  std::memcpy(&type, b + 8, sizeof(type));
  // Types 1, 2 and 3 become the single-bit reasons 0x4, 0x8 and 0x10; for type 2, 1 << 3 is 0x8.
  if (type >= 1 && type <= 3) return reportRogue(p, flow, b + 12, 1u << (type + 1));
  if (type == 4) {
    bool active = false;
    {
      // The locks cover just the test for an active BSS; this scope ends before the list is sent.
      PolicyLocks locks(p, false, true, false);
      active = locks.held && mibBssTblGetActive(p->bssTable) != nullptr;
    }
    if (!active) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
    prvTxRogueListAndFlush(p, flow);
    prvhPolicyUpdateBssTableMatchingExclude(p, flow);
    return NDIS_STATUS_SUCCESS;
  }
  if (type == 5) {
    {
      PolicyLocks locks(p, true, true, false);
      // 0x8 is the reason bit that a type 2 report stores, so type 5 withdraws those exclusions,
      // and the update below then re-evaluates the BSS table against the exclude table.
      if (locks.held) excludeTblClearFlagsBySsid(p, flow, 0x8, nullptr);
    }
    return prvhPolicyUpdateBssTableMatchingExclude(p, flow);
  }
  return NDIS_STATUS_INVALID_DATA;
}
