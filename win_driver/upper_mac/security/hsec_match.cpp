// Element parsing and BSS security matching. Until the parser and the RSNA and WEP
// matching are built, an interim matching of open networks stands here (marked below):
// a BSS matches a policy of open authentication without a cipher when it has no privacy
// bit or advertises Wi-Fi Protected Setup; automatic infrastructure mode matches all.
#include <cstring>

#include "win_driver/framework/trace.h"
#include "win_driver/upper_mac/core/hmac_ordinals.h"
#include "win_driver/upper_mac/security/hsec_internal.h"

namespace {

// Bit 4 of the 802.11 capability field: 0x0411 has it set, 0x0401 does not.
constexpr USHORT kCapabilityPrivacy = 0x10;

// ---- Interim open matching (goes with the parser and matching) ----
struct OpenPolicy {
  // True when the policy was read and its flags are zero. While false, matchRecord decides neither
  // a match nor a mismatch.
  bool inForce;
  bool open;       // authentication 0 with cipher none
  bool automatic;  // infrastructure mode 2
};

OpenPolicy readPolicy(HmacSecurityContext* s) {
  DesiredNetworkPolicy policy;
  if (prvhSecGetDesiredPolicy(s, &policy) != NDIS_STATUS_SUCCESS) return {false, false, false};
  return {policy.flags == 0, policy.authMode == 0 && policy.unicastCipher == 0, policy.infrastructureMode == 2};
}

// Looks for a vendor element with OUI 00:50:F2 and type 4. The length byte v[1] must be at least 4
// before bytes 2 to 5 are read, since they are the first four of the body. For example, DD 04 00
// 50 F2 04 is accepted, while the same element with type 1 is passed over.
bool hasWps(const BssDescription* e) {
  for (const IeListNode* n = e->ie.lists[IeKindTable[kIeIdVendor]].first; n; n = n->next) {
    const UCHAR* v = n->element;
    if (v && v[1] >= 4 && v[2] == 0x00 && v[3] == 0x50 && v[4] == 0xF2 && v[5] == 4) return true;
  }
  return false;
}

// Writes the result straight into the table's record and description, so it must run with the BSS
// table locked, as it does inside withBssTable.
void matchRecord(MibBssTable* table, void* entry, const OpenPolicy& policy) {
  void* d = nullptr;
  void* f = nullptr;
  if (mibBssTblGetFld(table, kBssFieldDescription, entry, &d) != NDIS_STATUS_SUCCESS || !d ||
      mibBssTblGetFld(table, kBssFieldSecurity, entry, &f) != NDIS_STATUS_SUCCESS || !f)
    return;
  auto* e = static_cast<BssDescription*>(d);
  auto* record = static_cast<BssSecurityRecord*>(f);
  // Drops the result of an earlier match before the new one is written. The size is a literal, so
  // it has to be kept in mind when BssSecurityRecord changes.
  std::memset(record, 0, 18);
  // This must come before the privacy bit is read. For a locally created BSS under an open policy,
  // a capability of 0x0011 becomes 0x0001 in the table, so the BSS then counts as having no
  // privacy and matches.
  if (policy.inForce && e->createdLocally && policy.open) e->capability &= static_cast<USHORT>(~kCapabilityPrivacy);
  const bool privacy = (e->capability & kCapabilityPrivacy) != 0;
  const bool wps = hasWps(e);
  record->privacy = privacy ? 1 : 0;
  record->wpsIeSeen = wps ? 1 : 0;
  // Privacy and WPS are facts about the BSS and are recorded regardless; criterion, noMatch and
  // priority keep their earlier values when no policy is in force.
  if (!policy.inForce) return;
  if (policy.automatic || (policy.open && (!privacy || wps))) {
    record->authType = 0;
    record->pairwiseCipher = 0;
    record->groupCipher = 0;
    record->matched = 1;
    e->criterion[0] = 1;
    // Only bit 0 belongs to this criterion, so other reasons for a mismatch survive: 0x5 becomes
    // 0x4.
    e->noMatch &= ~1u;
    return;
  }
  e->criterion[0] = 0;
  e->noMatch |= 1u;
  e->priority = -1;
}

// Runs `visit` under the BSS table lock. If a table is absent or the lock fails, `visit` is not
// called and the caller is not told.
template <typename Visit>
void withBssTable(HmacSecurityContext* s, Visit visit) {
  if (!s->pMib || !s->pBssTbl) return;
  MibLockRequest request{};
  request.bssTable = s->pBssTbl;
  if (imibAquireTblLock(s->pMib, &request) != NDIS_STATUS_SUCCESS) return;
  visit(request.bssTable);
  imibReleaseTblLock(s->pMib, &request);
}
// ---- end of the interim open matching ----

}  // namespace

NDIS_STATUS hSecHandleEvtBssEntryChanged(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return NDIS_STATUS_SUCCESS;
  // The data is used as a MibBssKey below, so an event too short to hold one is ignored.
  if (!event->data || event->length < sizeof(MibBssKey)) return NDIS_STATUS_SUCCESS;
  HmacSecurityContext* s = secContextOf(service);
  // The policy is read before the BSS table is locked. readPolicy takes and releases a lock on
  // another table, so the two locks are never nested.
  const OpenPolicy policy = readPolicy(s);
  const auto* key = static_cast<const MibBssKey*>(event->data);
  withBssTable(s, [&](MibBssTable* table) {
    void* entry = nullptr;
    if (mibBssTblFindRecord(table, key, &entry) == NDIS_STATUS_SUCCESS && entry) matchRecord(table, entry, policy);
  });
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS hSecHandleEvtPolicyUpdated(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return NDIS_STATUS_SUCCESS;
  HmacSecurityContext* s = secContextOf(service);
  const OpenPolicy policy = readPolicy(s);
  withBssTable(s, [&](MibBssTable* table) {
    MibRecordIterator* it = nullptr;
    if (mibBssTblGetAllRecords(table, ULONG{0}, kMibTypeStationPort, &it) != NDIS_STATUS_SUCCESS || !it) return;
    void* entry = nullptr;
    // Ends on the first status other than success or on a null entry. The iterator is freed while
    // the table is still locked.
    for (NDIS_STATUS st = mibRecordIteratorMoveFirst(it, &entry); st == NDIS_STATUS_SUCCESS && entry;
         st = mibRecordIteratorMoveNext(it, &entry))
      matchRecord(table, entry, policy);
    mibRecordIteratorFree(it);
  });
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS hSecHandleEvtBeaconFill(MacService*, FlowContext*, MacEvent*) { return NDIS_STATUS_SUCCESS; }

NDIS_STATUS hSecUpdatePolicyMatchingForAll(FlowContext*, HmacSecurityContext*, ULONG) { return NDIS_STATUS_SUCCESS; }
NDIS_STATUS prvhFilterBssEntriesByRsnMatch(Mib*, BOOLEAN) { return NDIS_STATUS_SUCCESS; }
NDIS_STATUS prvhSecParseRsnIe(const UCHAR*, ULONG, BssSecurityRecord*) { return NDIS_STATUS_SUCCESS; }
NDIS_STATUS prvhSecVerifyPolicyMatching(HmacSecurityContext*, const DesiredNetworkPolicy*, BssSecurityRecord*,
                                        BssDescription*) {
  return NDIS_STATUS_SUCCESS;
}
