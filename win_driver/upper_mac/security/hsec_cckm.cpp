// CCKM fast reassociation: the CCKM and KRK OIDs, the choice between a fast and a full
// reassociation, the CCKM element of a reassociation request and its MIC.
//
// The KRK is CCX state under the service spin lock, which is never held with a table
// locker: the actions that need it let the BSS table go first and take it again for the
// record. The KRK goes into no breadcrumb and no view.
#include <cstring>

#include "win_driver/framework/memory.h"
#include "win_driver/framework/trace.h"
#include "win_driver/framework/util.h"
#include "win_driver/upper_mac/core/hmac_events.h"
#include "win_driver/upper_mac/core/hmac_ordinals.h"
#include "win_driver/upper_mac/scan_connection/hmfm.h"
#include "win_driver/upper_mac/security/hsec_keys_internal.h"

namespace {

constexpr ULONG kCckmOidLength = 4;
constexpr ULONG kKrkKeyLengthAt = 8;  // NDIS_802_11_KEY: Length, KeyIndex, KeyLength, BSSID, KeyRSC
constexpr ULONG kKrkMaterialAt = 32;
constexpr UCHAR kIeIdCckm = 156;
constexpr UCHAR kIeIdRsn = 48;
constexpr UCHAR kCckmIeHead[6] = {kIeIdCckm, kSecCckmIeLength - kIeHeaderLength, 0x00, 0x40, 0x96, 0x00};
constexpr UCHAR kWpaOuiType[4] = {0x00, 0x50, 0xF2, 0x01};
constexpr UCHAR kCckmFirstRequestNumber = 2;
constexpr UCHAR kCckmGiveUpRequestNumber = 5;  // a failure with this number in the record drops the KRK
constexpr ULONG kMicInputLength = 1024;
constexpr ULONG kMicLength = 8;
constexpr ULONG kAppInfoTotalAt = 0;
constexpr ULONG kAppInfoElementLengthAt = 16;
constexpr ULONG kAppInfoElements = 20;

// Lets the event's BSS table go, once.
void releaseBssTable(SaEventContext* e) {
  if (e->lockReleased) return;
  e->lockReleased = 1;
  imibReleaseTblLock(e->securityContext->pMib, &e->lockRequest);
}

// Takes the event's BSS table again after releaseBssTable; false (nothing held) when it
// cannot be taken or the record is no longer the BSS's.
bool retakeBssTable(SaEventContext* e) {
  if (imibAquireTblLock(e->securityContext->pMib, &e->lockRequest) != NDIS_STATUS_SUCCESS) return false;
  if (std::memcmp(e->bssDescription->key.bssid, e->bssid, 6) == 0) return true;
  imibReleaseTblLock(e->securityContext->pMib, &e->lockRequest);
  return false;
}

// Whether the application's association elements carry their own CCKM element, and the
// desired policy's authentication type, read under the variable-length table's lock. No
// table locker held on entry.
void readAppInfo(HmacSecurityContext* s, BOOLEAN* appCckm, ULONG* authType) {
  *appCckm = 0;
  if (authType) *authType = kVokraAuthOpen;
  MibLockRequest lock{};
  if (hSecLockOrdVarTbl(s, 1, &lock) != NDIS_STATUS_SUCCESS) return BREADCRUMB();
  const auto* info = static_cast<const UCHAR*>(mibOrdVarLenTblGet(s->pOrdVarTbl, MIB_APP_ASSOC_INFO));
  if (info) prvhSecIsCckmIeInAppAssocInfo(s, info, mibRecordGetLength(info), appCckm);
  if (authType) {
    const auto* policy = static_cast<const DesiredNetworkPolicy*>(mibOrdVarLenTblGet(s->pOrdVarTbl, MIB_VL_CONNECTION_POLICY));
    if (policy) *authType = policy->authMode;
  }
  imibReleaseTblLock(s->pMib, &lock);
}

// The first element of `list` that is a WPA element (vendor 00-50-F2 type 1).
const UCHAR* firstWpaElement(const IeList& list) {
  for (const IeListNode* n = list.first; n; n = n->next) {
    const UCHAR* e = n->element;
    if (e && e[0] == kIeIdVendor && e[1] >= sizeof(kWpaOuiType) && std::memcmp(e + 2, kWpaOuiType, 4) == 0) return e;
  }
  return nullptr;
}

// The station's own RSN (authentication types 6 and 7) or WPA element in the request.
const UCHAR* ownSecurityElement(const MgmtFrameDescriptor* f, ULONG authType) {
  if (authType == kVokraAuthWpa2 || authType == kVokraAuthWpa2Psk) {
    const IeListNode* n = f->ie.lists[IeKindTable[kIeIdRsn]].first;
    return n && n->element && n->element[0] == kIeIdRsn ? n->element : nullptr;
  }
  // The request's vendor elements: listed by their kind, or with the unclassified ones.
  for (ULONG list : {kIeKindWpa, kIeKindVendorOther, kIeListOther})
    if (const UCHAR* e = firstWpaElement(f->ie.lists[list])) return e;
  return nullptr;
}

}  // namespace

NDIS_STATUS hSecHandleEvtCckm(MacService* service, FlowContext* flow, MacEvent* event) {
  const OidEventRequest* r = hSecOidRequestOf(service, flow, event);
  if (!r) return BREADCRUMB(), WDRV_STATUS_BAD_ARGUMENT;
  if (!hSecIsSetKind(r->kind)) return hSecOidFinish(r, NDIS_STATUS_SUCCESS, 0);
  if (!r->buffer || r->bufferLength < kCckmOidLength)
    return BREADCRUMB(), hSecOidFinish(r, NDIS_STATUS_INVALID_LENGTH, kCckmOidLength);
  HmacSecurityContext* s = secContextOf(service);
  {
    ServiceLock lock(s);
    s->bCckmEnabled = *static_cast<const UCHAR*>(r->buffer);
  }
  return hSecOidFinish(r, NDIS_STATUS_SUCCESS, kCckmOidLength);
}

// hSecHandleEvtKrk - MH_OID_CCX_ADD_KRK (an NDIS_802_11_KEY of a 16-byte KRK) and
// MH_OID_CCX_REMOVE_KRK, then SA_EVENT_ADD_KRK / SA_EVENT_REMOVE_KRK on the active BSS.
NDIS_STATUS hSecHandleEvtKrk(MacService* service, FlowContext* flow, MacEvent* event) {
  const OidEventRequest* r = hSecOidRequestOf(service, flow, event);
  if (!r) return BREADCRUMB(), WDRV_STATUS_BAD_ARGUMENT;
  HmacSecurityContext* s = secContextOf(service);
  const bool add = event->id == HMAC_EV_OID_CCX_ADD_KRK;
  if (!hSecIsSetKind(r->kind)) return BREADCRUMB(), hSecOidFinish(r, NDIS_STATUS_INVALID_DATA, 0);
  if (add) {
    if (!r->buffer || r->bufferLength < kSecKrkOidLength)
      return BREADCRUMB(), hSecOidFinish(r, NDIS_STATUS_INVALID_LENGTH, kSecKrkOidLength);
    const auto* key = static_cast<const UCHAR*>(r->buffer);
    // Only a 16-byte key, which the 48 bytes hold.
    if (prvhSecReadU32(key + kKrkKeyLengthAt) != kSecKrkLength) return BREADCRUMB(), hSecOidFinish(r, NDIS_STATUS_INVALID_DATA, 0);
    ServiceLock lock(s);
    s->cckmKrk.bValid = 1;
    std::memcpy(s->cckmKrk.material, key + kKrkMaterialAt, kSecKrkLength);
  } else {
    ServiceLock lock(s);
    s->cckmKrk.bValid = 0;
    prvhSecWipe(s->cckmKrk.material, kSecKrkLength);
  }
  if (prvhSecRaiseSaEvent(s, flow, nullptr, kSecBssActive, add ? SA_EVENT_ADD_KRK : SA_EVENT_REMOVE_KRK) !=
      NDIS_STATUS_SUCCESS)
    BREADCRUMB();
  return hSecOidFinish(r, NDIS_STATUS_SUCCESS, add ? kSecKrkOidLength : 0);
}

NDIS_STATUS prvhSecIsCckmIeInAppAssocInfo(HmacSecurityContext* s, const UCHAR* info, ULONG length, BOOLEAN* found) {
  if (!found) return BREADCRUMB(), WDRV_STATUS_BAD_ARGUMENT;
  *found = 0;
  if (!s || !info || length < kAppInfoElements || !s->pFixedOrdTbl) return NDIS_STATUS_SUCCESS;
  if (mibOrdTblGet(s->pFixedOrdTbl, MIB_CCX_MODE) == 0) return NDIS_STATUS_SUCCESS;
  // The elements are walked up to the total length (held to what is stored); a CCKM
  // element counts when it ends within the element bytes.
  ULONG total = prvhSecReadU32(info + kAppInfoTotalAt);
  if (total > length) total = length;
  const ULONG elementBytes = prvhSecReadU32(info + kAppInfoElementLengthAt);
  for (ULONG at = kAppInfoElements; at + kIeHeaderLength <= total;) {
    const ULONG size = kIeHeaderLength + info[at + 1];
    const ULONG end = at - kAppInfoElements + size;
    if (info[at] == kIeIdCckm && end <= elementBytes) {
      *found = 1;
      break;
    }
    at += size;
  }
  return NDIS_STATUS_SUCCESS;
}

// prvhSecCckmInit - a CCKM attempt numbers its requests from 2. The BSS table is held.
NDIS_STATUS prvhSecCckmInit(FlowContext*, SaEventContext* e, void*) {
  if (e->lockReleased) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  e->securityRecord->cckmRequestNumber = kCckmFirstRequestNumber;
  return NDIS_STATUS_SUCCESS;
}

// prvhSecCheckCckmFastReassoc - with a KRK the BSS is reassociated fast (SA_EVENT_CCKM_FAST);
// without one the record goes back to a full association (SA_EVENT_REMOVE_KRK). Both are
// raised on the same context, the BSS table still held.
NDIS_STATUS prvhSecCheckCckmFastReassoc(FlowContext* flow, SaEventContext* e, void* argument) {
  if (e->lockReleased) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  // A byte read without the spin lock, which cannot be taken under the table: the KRK OID
  // raises its own SA event after it changed the byte.
  const UCHAR valid = *static_cast<volatile const UCHAR*>(&e->securityContext->cckmKrk.bValid);
  if (valid == 1) {
    e->bssDescription->fastReassociation = 1;
    return hSecSaSetEvt(flow, SA_EVENT_CCKM_FAST, e, argument);
  }
  e->securityRecord->cckmRequestNumber = kCckmFirstRequestNumber;
  return hSecSaSetEvt(flow, SA_EVENT_REMOVE_KRK, e, argument);
}

// prvhSecCckmAssocReqFill - adds the CCKM element to the reassociation request being built
// (argument: its MgmtFrameDescriptor), unless the application's elements carry one.
NDIS_STATUS prvhSecCckmAssocReqFill(FlowContext* flow, SaEventContext* e, void* argument) {
  auto* f = static_cast<MgmtFrameDescriptor*>(argument);
  HmacSecurityContext* s = e->securityContext;
  releaseBssTable(e);
  if (!f) return BREADCRUMB(), WDRV_STATUS_BAD_ARGUMENT;
  BOOLEAN appCckm = 0;
  ULONG authType = kVokraAuthOpen;
  readAppInfo(s, &appCckm, &authType);
  if (appCckm) return NDIS_STATUS_SUCCESS;
  auto* input = static_cast<UCHAR*>(OsAllocateZeroedMemory(kMicInputLength));
  if (!input) return BREADCRUMB(), WDRV_STATUS_NO_MEMORY;
  const UCHAR* own = ownSecurityElement(f, authType);
  if (!own) {
    BREADCRUMB();
    OsFreeMemory(input);
    return STATUS_UNSUCCESSFUL;
  }
  // This request's number and the BSS's timestamp; the record counts the request.
  ULONG number = 0;
  ULONG64 timestamp = 0;
  if (!retakeBssTable(e)) {
    BREADCRUMB();
    OsFreeMemory(input);
    return STATUS_UNSUCCESSFUL;
  }
  number = e->securityRecord->cckmRequestNumber;
  e->securityRecord->cckmRequestNumber = static_cast<UCHAR>(number + 1);
  timestamp = e->bssDescription->timestamp;
  imibReleaseTblLock(s->pMib, &e->lockRequest);
  // Station address, target BSSID, the station's element, timestamp, request number.
  UCHAR tail[12];
  for (int i = 0; i < 8; i++) tail[i] = static_cast<UCHAR>(timestamp >> (8 * i));
  for (int i = 0; i < 4; i++) tail[8 + i] = static_cast<UCHAR>(number >> (8 * i));
  const ULONG ownLength = kIeHeaderLength + own[1];
  ULONG used = 0;
  std::memcpy(input + used, f->header.address2, 6);
  used += 6;
  std::memcpy(input + used, e->bssid, 6);
  used += 6;
  std::memcpy(input + used, own, ownLength);
  used += ownLength;
  std::memcpy(input + used, tail, sizeof(tail));
  used += sizeof(tail);
  // The KRK may have gone since the attempt: a MIC keyed with zeros would be refused.
  UCHAR krk[sizeof(s->cckmKrk.material)];
  bool krkValid;
  {
    ServiceLock lock(s);
    krkValid = s->cckmKrk.bValid == 1;
    std::memcpy(krk, s->cckmKrk.material, sizeof(krk));
  }
  if (!krkValid) {
    BREADCRUMB();
    prvhSecWipe(krk, sizeof(krk));
    prvhSecWipe(input, used);
    OsFreeMemory(input);
    return STATUS_UNSUCCESSFUL;
  }
  UCHAR mic[16];
  secHmacMd5(krk, sizeof(krk), input, used, mic);
  prvhSecWipe(krk, sizeof(krk));
  prvhSecWipe(input, used);
  OsFreeMemory(input);
  UCHAR element[kSecCckmIeLength];
  std::memcpy(element, kCckmIeHead, sizeof(kCckmIeHead));
  std::memcpy(element + sizeof(kCckmIeHead), tail, sizeof(tail));
  std::memcpy(element + sizeof(kCckmIeHead) + sizeof(tail), mic, kMicLength);
  prvhSecWipe(mic, sizeof(mic));
  return utilAddIeBounded(flow, &f->writePosition, f->bodyEnd, element, &f->ie.lists[IeKindTable[kIeIdCckm]]);
}

// prvhSecCckmReassocFailure - a failed fast reassociation tries again below request number
// 5; from 5 on the KRK goes and the record falls back to a full association.
NDIS_STATUS prvhSecCckmReassocFailure(FlowContext* flow, SaEventContext* e, void*) {
  HmacSecurityContext* s = e->securityContext;
  if (e->lockReleased) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  const UCHAR number = e->securityRecord->cckmRequestNumber;
  const MibBssKey key = e->bssDescription->key;
  releaseBssTable(e);
  BOOLEAN appCckm = 0;
  readAppInfo(s, &appCckm, nullptr);
  if (appCckm || number < kCckmGiveUpRequestNumber) return NDIS_STATUS_SUCCESS;
  {
    ServiceLock lock(s);
    s->cckmKrk.bValid = 0;
    prvhSecWipe(s->cckmKrk.material, kSecKrkLength);
  }
  return prvhSecRaiseSaEvent(s, flow, &key, kSecBssActive, SA_EVENT_REMOVE_KRK);
}
