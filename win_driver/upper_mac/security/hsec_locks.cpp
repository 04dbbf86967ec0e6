// The table-locking helpers every part of the service uses, and the accessors of the
// desired policy and the active BSS built on them. Each request names exactly one table;
// none is taken with the service spin lock held.
#include <cstring>

#include "win_driver/framework/trace.h"
#include "win_driver/upper_mac/core/hmac_ordinals.h"
#include "win_driver/upper_mac/security/hsec_internal.h"

namespace {

// Each acquire and release in this file passes this same owner name, together with the same
// request and lock mode, so the two calls of a pair agree.
constexpr const char* kLockOwner = "HmacSecurityService";

// The marked record of `which`, or none; a mark whose record is no longer in use is
// cleared.
void* markedRecord(MibBssTable* table, ULONG which) {
  void* record = nullptr;
  const NDIS_STATUS status =
      which == kSecBssCandidate ? mibBssTblGetCandidate(table, &record) : mibBssTblGetActive(table, &record);
  // A success status with a null record is treated like a failure and falls through to clearing
  // the mark. Any `which` other than kSecBssCandidate is handled as the active mark.
  if (status == NDIS_STATUS_SUCCESS && record) return record;
  if (which == kSecBssCandidate)
    mibBssTblUnSetCandidate(table);
  else
    mibBssTblUnSetActive(table);
  return nullptr;
}

}  // namespace

// On success this returns with the BSS table locked, and the caller must release it with the same
// request and lock mode once it has finished with the returned pointers. On failure no lock is
// held. A non-null key decides the record and `which` is then ignored; with a null key the marked
// record is used. Either output may be null when the caller does not need it.
NDIS_STATUS hSecLockGetBSSEntry(HmacSecurityContext* context, const MibBssKey* key, ULONG which, ULONG lockMode,
                                MibLockRequest* request, BssSecurityRecord** record, BssDescription** description) {
  if (!context || !request) return BREADCRUMB(), WDRV_STATUS_BAD_ARGUMENT;
  // Clearing the whole request leaves the table set next as the only one it names.
  std::memset(request, 0, sizeof(*request));
  request->bssTable = context->pBssTbl;
  if (!context->pMib || !request->bssTable) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  if (imibAquireTblLock(context->pMib, request, lockMode, kLockOwner) != NDIS_STATUS_SUCCESS)
    return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  void* entry = nullptr;
  if (key) {
    if (mibBssTblFindRecord(request->bssTable, key, &entry) != NDIS_STATUS_SUCCESS) entry = nullptr;
  } else {
    entry = markedRecord(request->bssTable, which);
  }
  void* security = nullptr;
  void* desc = nullptr;
  // Only the fields asked for are fetched, and a null field counts as a failure. The outputs are
  // written after this test, so a caller never receives one pointer without the other it
  // requested.
  if (!entry || (record && (mibBssTblGetFld(request->bssTable, kBssFieldSecurity, entry, &security) != NDIS_STATUS_SUCCESS ||
                            !security)) ||
      (description &&
       (mibBssTblGetFld(request->bssTable, kBssFieldDescription, entry, &desc) != NDIS_STATUS_SUCCESS || !desc))) {
    imibReleaseTblLock(context->pMib, request, lockMode, kLockOwner);
    return STATUS_UNSUCCESSFUL;
  }
  if (record) *record = static_cast<BssSecurityRecord*>(security);
  if (description) *description = static_cast<BssDescription*>(desc);
  return NDIS_STATUS_SUCCESS;
}

// Works like hSecLockGetBSSEntry: success leaves the key table locked for the caller to release,
// failure leaves it unlocked. A nonzero `add` goes through mibKeyTblAdd instead of a plain lookup.
// Field 0 is returned as the header and field 1 as the key slots.
NDIS_STATUS hSecLockGetKeyEntry(HmacSecurityContext* context, const UCHAR* address, ULONG add, ULONG lockMode,
                                MibLockRequest* request, UCHAR** header, TemporalKeySlot** keys) {
  if (!context || !request || !address) return BREADCRUMB(), WDRV_STATUS_BAD_ARGUMENT;
  std::memset(request, 0, sizeof(*request));
  request->keyTable = context->pKeyTbl;
  if (!context->pMib || !request->keyTable) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  if (imibAquireTblLock(context->pMib, request, lockMode, kLockOwner) != NDIS_STATUS_SUCCESS)
    return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  void* entry = nullptr;
  // Filled by mibKeyTblAdd but not passed on, so callers cannot tell from this function whether
  // the entry is new.
  UCHAR added = 0;
  NDIS_STATUS status = add ? mibKeyTblAdd(request->keyTable, address, &added, &entry)
                           : mibKeyTblGet(request->keyTable, address, &entry);
  void* field0 = nullptr;
  void* field1 = nullptr;
  if (status == NDIS_STATUS_SUCCESS && entry) {
    if ((header && (mibKeyTblGetFld(request->keyTable, 0, entry, &field0) != NDIS_STATUS_SUCCESS || !field0)) ||
        (keys && (mibKeyTblGetFld(request->keyTable, 1, entry, &field1) != NDIS_STATUS_SUCCESS || !field1)))
      status = STATUS_UNSUCCESSFUL;
  } else {
    // A success status without an entry is turned into a failure here, so that the one release
    // below covers each way of failing after the lock was taken.
    status = STATUS_UNSUCCESSFUL;
  }
  if (status != NDIS_STATUS_SUCCESS) {
    imibReleaseTblLock(context->pMib, request, lockMode, kLockOwner);
    return STATUS_UNSUCCESSFUL;
  }
  if (header) *header = static_cast<UCHAR*>(field0);
  if (keys) *keys = static_cast<TemporalKeySlot*>(field1);
  return NDIS_STATUS_SUCCESS;
}

// Success leaves the table locked; the caller reads through request->varLenTable and then releases
// the request with the same mode.
NDIS_STATUS hSecLockOrdVarTbl(HmacSecurityContext* context, ULONG lockMode, MibLockRequest* request) {
  if (!context || !request) return BREADCRUMB(), WDRV_STATUS_BAD_ARGUMENT;
  std::memset(request, 0, sizeof(*request));
  request->varLenTable = context->pOrdVarTbl;
  if (!context->pMib || !request->varLenTable) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  if (imibAquireTblLock(context->pMib, request, lockMode, kLockOwner) != NDIS_STATUS_SUCCESS)
    return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS prvhSecGetDesiredPolicy(HmacSecurityContext* context, DesiredNetworkPolicy* policy) {
  if (!context || !policy) return BREADCRUMB(), WDRV_STATUS_BAD_ARGUMENT;
  MibLockRequest request;
  if (hSecLockOrdVarTbl(context, 1, &request) != NDIS_STATUS_SUCCESS) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  const NDIS_STATUS status = mibOrdVarLenTblRead(request.varLenTable, MIB_VL_CONNECTION_POLICY, sizeof(*policy), policy);
  // Released before the status is looked at, so a failed read cannot leave the table locked. A
  // failed read is reported as NDIS_STATUS_INVALID_DATA, which keeps it distinct from the
  // STATUS_UNSUCCESSFUL of a failed lock.
  imibReleaseTblLock(context->pMib, &request, 1, kLockOwner);
  return status == NDIS_STATUS_SUCCESS ? NDIS_STATUS_SUCCESS : NDIS_STATUS_INVALID_DATA;
}

NDIS_STATUS prvhSecGetInfrastructureMode(HmacSecurityContext* context, ULONG* mode) {
  // Only `mode` is checked here because prvhSecGetDesiredPolicy checks the context. `mode` is left
  // untouched on failure.
  if (!mode) return BREADCRUMB(), WDRV_STATUS_BAD_ARGUMENT;
  DesiredNetworkPolicy policy;
  const NDIS_STATUS status = prvhSecGetDesiredPolicy(context, &policy);
  if (status != NDIS_STATUS_SUCCESS) return status;
  *mode = policy.infrastructureMode;
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS hSecGetBssSaMode(HmacSecurityContext* context, ULONG* mode) {
  if (!context || !mode) return BREADCRUMB(), WDRV_STATUS_BAD_ARGUMENT;
  MibLockRequest request;
  BssSecurityRecord* record = nullptr;
  const NDIS_STATUS status = hSecLockGetBSSEntry(context, nullptr, kSecBssActive, 1, &request, &record, nullptr);
  // A failed lookup has already given up its lock, so returning without a release is correct.
  // After a success the mode is copied out before the release.
  if (status != NDIS_STATUS_SUCCESS) return status;
  *mode = record->saMode;
  imibReleaseTblLock(context->pMib, &request, 1, kLockOwner);
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS hSecGetAPMac(HmacSecurityContext* context, UCHAR* mac) {
  if (!context || !mac) return BREADCRUMB(), WDRV_STATUS_BAD_ARGUMENT;
  MibLockRequest request;
  BssDescription* description = nullptr;
  if (hSecLockGetBSSEntry(context, nullptr, kSecBssActive, 1, &request, nullptr, &description) != NDIS_STATUS_SUCCESS) {
    // Without a usable active BSS the caller gets the broadcast address FF:FF:FF:FF:FF:FF and
    // still a success status. A failed table lock ends here too, so callers must look at the
    // address, not the status, to learn whether there is an AP.
    std::memset(mac, 0xFF, 6);
    return NDIS_STATUS_SUCCESS;
  }
  std::memcpy(mac, description->key.bssid, 6);
  imibReleaseTblLock(context->pMib, &request, 1, kLockOwner);
  return NDIS_STATUS_SUCCESS;
}
