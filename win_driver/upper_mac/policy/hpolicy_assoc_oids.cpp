// The operating system's association information, the binding's current SSID request and
// the regulatory-domain answers.
#include <cstring>

#include "win_driver/lower_mac/core/mmac.h"
#include "win_driver/lower_mac/core/mmac_oids.h"
#include "win_driver/upper_mac/core/hmac_adl.h"
#include "win_driver/upper_mac/core/hmac.h"
#include "win_driver/upper_mac/policy/hpolicy_oids.h"

namespace {

// Answers system queries from the policy service's state, filling the buffer that comes with the
// request event. A handler first has the request checked, by queryOnly for all but the SSID
// request, then reads what it needs under PolicyLocks and reports byte counts through the request.
// For association information the active BSS's infrastructure type decides who writes the entries:
// a flow inside the upper MAC for type 1, a lower MAC command for type 0. The regulatory answers
// are fixed values and read no table.
constexpr ULONG kAssociationInfoHead = 16;
constexpr ULONG kAssociationInfoEntry = 328;
constexpr ULONG kAssociationInfoSize = kAssociationInfoHead + kAssociationInfoEntry;
constexpr ULONG kSsidSize = 36;

bool isQuery(const OidEventRequest* r) { return r->kind == kOidKindPrivateQuery || r->kind == kOidKindPublicQuery; }

// The length rule, then queries only.
const OidEventRequest* queryOnly(MacService* service, FlowContext* flow, MacEvent* event, ULONG id, ULONG size,
                                 NDIS_STATUS* status) {
  // The first check that fails sets the status and yields null, so a handler returns that status
  // unchanged and must not touch the buffer.
  const OidEventRequest* r = policyCheckOidRequest(service, flow, event, id, status);
  if (!r) return nullptr;
  *status = policyOidLengthRule(r, size);
  if (*status != NDIS_STATUS_SUCCESS) return nullptr;
  if (!isQuery(r)) {
    *status = STATUS_UNSUCCESSFUL;
    return nullptr;
  }
  return r;
}

// Takes a null record, so the result of mibBssTblGetActive can be passed straight in. The
// description lies in the BSS table, so use it only while the table lock is held.
BssDescription* descriptionOfRecord(HmacPolicyService* p, void* record) {
  void* field = nullptr;
  if (!record || mibBssTblGetFld(p->bssTable, kBssFieldDescription, record, &field) != NDIS_STATUS_SUCCESS)
    return nullptr;
  return static_cast<BssDescription*>(field);
}

}  // namespace

NDIS_STATUS hPolicyDot11EnumAssociationInfo(MacService* service, FlowContext* flow, MacEvent* event) {
  NDIS_STATUS status;
  const OidEventRequest* r =
      queryOnly(service, flow, event, HMAC_EV_OID_DOT11_ENUM_ASSOCIATION_INFO, kAssociationInfoSize, &status);
  if (!r) return status;
  HmacPolicyService* p = policyOf(service);
  auto* b = static_cast<UCHAR*>(r->buffer);
  const bool applied = p->state == POLICY_MANAGER_POLICY_APPLIED;
  ULONG type = ~0u;
  if (applied) {
    // The lock covers only this block: the type is copied out, and the buffer is filled later
    // without the lock or the table pointer.
    PolicyLocks locks(p, false, true, false);
    const BssDescription* e = locks.held ? descriptionOfRecord(p, mibBssTblGetActive(p->bssTable)) : nullptr;
    if (!e) {
      BREADCRUMB();
      return policyOidFinish(r, STATUS_UNSUCCESSFUL, kAssociationInfoSize);
    }
    type = e->infrastructureType;
    // Type 2 passes but has no filler below. The count in the cleared head then stays 0 and the
    // answer is 16 + 328 * 0 = 16 bytes.
    if (type > 2) {
      BREADCRUMB();
      return policyOidFinish(r, STATUS_UNSUCCESSFUL, kAssociationInfoSize);
    }
  }
  // The head is written on every answer from here and counted in it. Outside an applied
  // policy the answer is the 344 bytes of a list with no entry: the unused slot is zeros.
  std::memset(b, 0, applied ? kAssociationInfoHead : kAssociationInfoSize);
  b[0] = 0x80, b[1] = 1;
  const USHORT headerSize = kAssociationInfoSize;
  std::memcpy(b + 2, &headerSize, 2);
  ULONG64 size = kAssociationInfoSize;
  status = NDIS_STATUS_SUCCESS;
  if (applied) {
    if (type == 1) {
      void* pointer = r->buffer;
      status = fpStartFlowWithEvent(p->head.fp, HMAC_EV_ENUM_ASSOCIATION_INFO_BSS, 1, &pointer, sizeof(pointer));
    } else if (type == 0) {
      status = policyLowerCommand(p, MMAC_CMD_ENUM_ASSOCIATION_INFO, r->buffer, r->bufferLength, true);
    }
    if (status == NDIS_STATUS_SUCCESS || status == NDIS_STATUS_BUFFER_OVERFLOW) {
      // The filler leaves the entry count at offset 8. Three entries make 16 + 328 * 3 = 1000
      // bytes; a 344-byte buffer then gives BUFFER_OVERFLOW with 16 written and 1000 needed. The
      // 64-bit product keeps a huge count from wrapping, and the next step caps it at 0xFFFFFFFF.
      ULONG total;
      std::memcpy(&total, b + 8, 4);
      size = kAssociationInfoHead + ULONG64{kAssociationInfoEntry} * total;
    }
  }
  const ULONG answered = size > 0xFFFFFFFF ? 0xFFFFFFFF : static_cast<ULONG>(size);
  if (status == NDIS_STATUS_SUCCESS && size > r->bufferLength) status = NDIS_STATUS_BUFFER_OVERFLOW;
  if (status == NDIS_STATUS_SUCCESS) {
    if (r->bytesWritten) *r->bytesWritten = answered;
    if (r->bytesNeeded) *r->bytesNeeded = answered;
  } else {
    if (r->bytesWritten) *r->bytesWritten = kAssociationInfoHead;
    if ((status == NDIS_STATUS_BUFFER_OVERFLOW || status == NDIS_STATUS_INVALID_LENGTH) && r->bytesNeeded)
      *r->bytesNeeded = answered;
  }
  return status;
}

// Starts from an all-zero record, so without a defined policy, a lock or an active BSS the answer
// is still a success with SSID length 0.
NDIS_STATUS hPolicySsidGet(MacService* service, FlowContext* flow, MacEvent* event) {
  NDIS_STATUS status;
  const OidEventRequest* r = policyCheckOidRequest(service, flow, event, HMAC_EV_SSID_GET, &status);
  if (!r) return status;
  if (!r->buffer) return WDRV_STATUS_BAD_ARGUMENT;
  HmacPolicyService* p = policyOf(service);
  Dot11SsidRecord ssid{};
  if (p->state != POLICY_MANAGER_IDLE_WAIT_INIT && p->state != POLICY_MANAGER_POLICY_NOT_DEFINED &&
      p->state != POLICY_MANAGER_RADIO_OFF_POLICY_UNDEFINED) {
    PolicyLocks locks(p, false, true, false);
    if (const BssDescription* e = locks.held ? descriptionOfRecord(p, mibBssTblGetActive(p->bssTable)) : nullptr) {
      // The length is capped at 32 because the copy that follows writes into a 32-byte SSID field.
      ssid.length = e->key.ssidLength <= 32 ? e->key.ssidLength : 32;
      std::memcpy(ssid.bytes, e->key.ssid, ssid.length);
    }
  }
  if (r->bufferLength < kSsidSize) {
    if (r->bytesNeeded) *r->bytesNeeded = kSsidSize;
    return NDIS_STATUS_INVALID_LENGTH;
  }
  // Every kind is answered as a query, in the request's first count.
  ULONG* const first = mmacOidFirstCount(r);
  if (!first) return STATUS_UNSUCCESSFUL;
  std::memcpy(r->buffer, &ssid, kSsidSize);
  *first = kSsidSize;
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS hPolicyDot11CurrentRegDomainEvent(MacService* service, FlowContext* flow, MacEvent* event) {
  NDIS_STATUS status;
  const OidEventRequest* r = queryOnly(service, flow, event, HMAC_EV_OID_DOT11_CURRENT_REG_DOMAIN, 4, &status);
  if (!r) return status;
  // The state ordinal is tested before the buffer is written; value 1 refuses the query, and in
  // other states the answer is four zero bytes.
  if (policyOrd(policyOf(service), MIB_POLICY_STATE) == 1) return policyOidFinish(r, STATUS_INVALID_DEVICE_STATE, 4);
  std::memset(r->buffer, 0, 4);
  return policyOidFinish(r, NDIS_STATUS_SUCCESS, 4);
}

NDIS_STATUS hPolicyDot11RegDomainsSupportValueEvent(MacService* service, FlowContext* flow, MacEvent* event) {
  NDIS_STATUS status;
  const OidEventRequest* r =
      queryOnly(service, flow, event, HMAC_EV_OID_DOT11_REG_DOMAINS_SUPPORT_VALUE, 16, &status);
  if (!r) return status;
  static constexpr ULONG kValue[4] = {1, 1, 0, 0};
  std::memcpy(r->buffer, kValue, sizeof(kValue));
  return policyOidFinish(r, NDIS_STATUS_SUCCESS, 16);
}
