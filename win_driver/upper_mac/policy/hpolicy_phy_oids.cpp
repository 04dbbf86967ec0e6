// The operating system's PHY list OIDs, the management software's current band and the
// IBSS parameters of the station's ad hoc networks.
#include <cstring>

#include "win_driver/lower_mac/core/mmac.h"
#include "win_driver/lower_mac/core/mmac_oids.h"
#include "win_driver/upper_mac/core/hmac_adl.h"
#include "win_driver/upper_mac/core/hmac.h"
#include "win_driver/upper_mac/policy/hpolicy_oids.h"

namespace {

// Answers requests about PHY lists, the desired band and the ad hoc (IBSS) parameters. The
// exported handlers validate the event through policyCheckOidRequest and then route by request
// kind: queries copy state out and report sizes, sets check the caller's bytes before they change
// state. The active and supported lists share phyListQuery, while the desired list is stored in
// the lower MAC and reached through lowerOf. The IBSS parameters are kept in two parts, the bytes
// in the varLen table and their length in the MIB_IBSS_CONFIG ordinal, and the set and query
// helpers depend on the two being written in a fixed order.
constexpr ULONG kNetworkMonitor = 0x80000000;
// Serves two layouts: the fixed head of the IBSS parameters, and the smallest desired PHY list,
// which is 12 bytes of head plus one 4-byte ID.
constexpr ULONG kHeadSize = 16;

bool isQuery(const OidEventRequest* r) { return r->kind == kOidKindPrivateQuery || r->kind == kOidKindPublicQuery; }
bool isSet(const OidEventRequest* r) { return r->kind == kOidKindPrivateSet || r->kind == kOidKindPublicSet; }

// The count pointers are optional, so each is tested before it is written.
void counters(const OidEventRequest* r, ULONG done, ULONG needed) {
  if (r->bytesWritten) *r->bytesWritten = done;
  if (r->methodBytesRead && (r->kind == kOidKindPrivateMethod || r->kind == kOidKindPublicMethod))
    *r->methodBytesRead = done;
  if (r->bytesNeeded) *r->bytesNeeded = needed;
}

// Null when the policy service has no flow processor or that one has no adapter; callers must test
// the result before using it.
FlowProcessor* lowerOf(HmacPolicyService* p) {
  FlowProcessor* fp = p->head.fp;
  return fp && fp->adapter ? fp->adapter->lowerFp : nullptr;
}

// A list the PHY manager fills: counters by its status. On an overflow the fill writes the
// list's head of `head` bytes (no entries, the total) when the buffer holds it; the head is
// then the bytes written.
template <typename Fill>
NDIS_STATUS phyListQuery(MacService* service, FlowContext* flow, MacEvent* event, ULONG id, Fill fill, ULONG head) {
  NDIS_STATUS status;
  const OidEventRequest* r = policyCheckOidRequest(service, flow, event, id, &status);
  if (!r) return status;
  if (!isQuery(r)) return STATUS_UNSUCCESSFUL;
  ULONG size = 0;
  // A null buffer is passed with length 0, whatever length the request claims, so the fill is
  // never told it has room that does not exist.
  status = fill(policyOf(service), static_cast<UCHAR*>(r->buffer), r->buffer ? r->bufferLength : 0, &size);
  if (status == NDIS_STATUS_SUCCESS) {
    counters(r, size, size);
  } else {
    BREADCRUMB();
    const bool overflow = status == NDIS_STATUS_BUFFER_OVERFLOW;
    // With a head of 12, an overflow on a 20-byte buffer reports 12 bytes written and the full
    // size needed; on a 10-byte buffer it reports 0 written. Other failures report nothing
    // written, and a needed size only for an invalid length.
    counters(r, overflow && r->buffer && r->bufferLength >= head ? head : 0,
             overflow || status == NDIS_STATUS_INVALID_LENGTH ? size : 0);
  }
  return status;
}

NDIS_STATUS prvPolicyGetDot11DesiredPhyList(HmacPolicyService* p, const OidEventRequest* r) {
  FlowProcessor* lower = lowerOf(p);
  if (!lower) return BREADCRUMB(), WDRV_STATUS_BAD_ARGUMENT;
  // The lower MIB answers a variable-length ordinal only into a buffer of its stored size.
  UCHAR stored[256];
  USHORT length = 0;
  // This first call is made for the length alone, so its status is ignored. The length it leaves
  // then sizes the second call, which has to match the stored size exactly.
  mmacAlMpQueryOrdinal(lower, MIB_VAR_DESIRED_PHY_ID_LIST, 1, stored, &length);
  // A length of 0 means nothing is stored, and one above 256 would overrun the local buffer, so
  // both stop before the second call.
  if (length == 0 || length > sizeof(stored) ||
      mmacAlMpQueryOrdinal(lower, MIB_VAR_DESIRED_PHY_ID_LIST, 1, stored, &length) != NDIS_STATUS_SUCCESS)
    return STATUS_UNSUCCESSFUL;
  if (r->bufferLength < length) {
    counters(r, 0, length);
    return NDIS_STATUS_BUFFER_OVERFLOW;
  }
  std::memcpy(r->buffer, stored, length);
  counters(r, length, length);
  return NDIS_STATUS_SUCCESS;
}

// Reads the entry count at offset 4 and the IDs from offset 12. The caller must have applied the
// 16-byte length rule first, because the count is read without a check here.
NDIS_STATUS prvhPolicySetDot11DesiredPhyList(HmacPolicyService* p, const OidEventRequest* r) {
  const auto* b = static_cast<const UCHAR*>(r->buffer);
  ULONG entries;
  std::memcpy(&entries, b + 4, sizeof(entries));
  if (entries == 0) return NDIS_STATUS_INVALID_DATA;
  // Computed in 64 bits so that a huge count cannot wrap: 0x40000000 entries would give 12 in 32
  // bits and pass the next test. Two entries give 20.
  const ULONG64 size = 12 + 4ull * entries;
  if (size > r->bufferLength) return NDIS_STATUS_INVALID_DATA;
  if (entries > p->phy.phyCount) return NDIS_STATUS_UNSUPPORTED_MEDIA;
  ULONG ids[8] = {};
  // Bounds the copy into ids, which holds 8 entries, independently of the phyCount test above.
  if (entries > 8) return NDIS_STATUS_UNSUPPORTED_MEDIA;
  std::memcpy(ids, b + 12, 4 * entries);
  // Runs before the lower MAC is written, so a list that cannot be converted never reaches the
  // stored ordinal.
  NDIS_STATUS status = prvhPolicyDesiredPhyIdListToBandModulation(p, ids, entries);
  if (status != NDIS_STATUS_SUCCESS) return status;
  FlowProcessor* lower = lowerOf(p);
  if (!lower) return BREADCRUMB(), WDRV_STATUS_BAD_ARGUMENT;
  const auto n = static_cast<ULONG>(size);
  // Stores the n bytes the list really uses rather than the whole buffer, so a later query returns
  // a list without trailing bytes.
  status = mmacAlMpSetOrdinal(lower, MIB_VAR_DESIRED_PHY_ID_LIST, 1, b, n);
  if (status != NDIS_STATUS_SUCCESS) return status;
  ULONG mode = 0;
  status = policyLowerGet(p, kLowerNetworkMonitorMode, &mode);
  // The list is also sent down as a command only while the lower MAC reports network monitor mode;
  // otherwise storing the ordinal is enough for success.
  if (status == NDIS_STATUS_SUCCESS && mode == kNetworkMonitor)
    status = policyLowerCommand(p, OID_DOT11_DESIRED_PHY_LIST, const_cast<UCHAR*>(b), n, false);
  if (status == NDIS_STATUS_SUCCESS) counters(r, n, n);
  return status;
}

NDIS_STATUS prvGetDot11IbssParams(HmacPolicyService* p, const OidEventRequest* r) {
  // Read before the lock is taken, so the record may have changed by the time it is copied; the
  // length test under the lock covers that.
  const ULONG length = policyOrd(p, MIB_IBSS_CONFIG);
  const ULONG64 needed = ULONG64{kHeadSize} + length;
  if (needed > r->bufferLength) {
    counters(r, 0, needed > 0xFFFFFFFF ? 0xFFFFFFFF : static_cast<ULONG>(needed));
    return NDIS_STATUS_BUFFER_OVERFLOW;
  }
  auto* b = static_cast<UCHAR*>(r->buffer);
  std::memset(b, 0, kHeadSize);
  // Bytes 0 to 3 form the object header: type, revision and a 16-bit size, whose high byte stays 0
  // from the memset. The set helper demands the same four values.
  b[0] = 0x80, b[1] = 1, b[2] = kHeadSize;
  b[4] = p->adhocJoinOnly;
  // The offset is 0 when no bytes follow. For 30 stored bytes the reply has offset 16, length 30
  // and a total of 46.
  const ULONG offset = length ? kHeadSize : 0;
  std::memcpy(b + 8, &offset, 4);
  std::memcpy(b + 12, &length, 4);
  if (length) {
    PolicyLocks locks(p, false, false, true);
    void* value = nullptr;
    // A record shorter than the length read earlier is refused, since copying length bytes would
    // read past its end.
    if (!locks.held || mibOrdVarLenTblGet(p->varLen, MIB_VAR_IBSS_PARAMS_IES, &value) != NDIS_STATUS_SUCCESS ||
        !value || mibRecordGetLength(value) < length)
      return STATUS_UNSUCCESSFUL;
    std::memcpy(b + kHeadSize, value, length);
  }
  counters(r, static_cast<ULONG>(needed), static_cast<ULONG>(needed));
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS prvhPolicySetDot11IbssParams(HmacPolicyService* p, const OidEventRequest* r) {
  const auto* b = static_cast<const UCHAR*>(r->buffer);
  if (b[0] != 0x80 || b[1] != 1 || b[2] != kHeadSize || b[3] != 0) return NDIS_STATUS_INVALID_DATA;
  ULONG offset, length;
  std::memcpy(&offset, b + 8, 4);
  std::memcpy(&length, b + 12, 4);
  // The sum of two caller-supplied 32-bit values is taken in 64 bits, so a large offset cannot
  // wrap around to a small end and pass the test.
  const ULONG64 end = ULONG64{offset} + length;
  if (end > r->bufferLength) {
    counters(r, 0, end > 0xFFFFFFFF ? 0xFFFFFFFF : static_cast<ULONG>(end));
    return NDIS_STATUS_INVALID_LENGTH;
  }
  {
    PolicyLocks locks(p, false, false, true);
    if (!locks.held) return STATUS_UNSUCCESSFUL;
    // The bytes are stored before the length ordinal. If the store fails, the old length and
    // adhocJoinOnly remain as they were. A length of 0 stores an empty value with no pointer.
    const NDIS_STATUS status =
        mibOrdVarLenTblSet(p->varLen, MIB_VAR_IBSS_PARAMS_IES, length, length ? b + offset : nullptr);
    if (status != NDIS_STATUS_SUCCESS) return status;
  }
  policySetOrd(p, MIB_IBSS_CONFIG, length);
  p->adhocJoinOnly = b[4];
  counters(r, static_cast<ULONG>(end), static_cast<ULONG>(end));
  return NDIS_STATUS_SUCCESS;
}

}  // namespace

// The head of 12 is the 4-byte object header and two 4-byte counts that precede the IDs.
NDIS_STATUS hPolicyDot11ActivePhyListEvent(MacService* service, FlowContext* flow, MacEvent* event) {
  return phyListQuery(service, flow, event, HMAC_EV_OID_DOT11_ACTIVE_PHY_LIST, prvhPolicyActiveBandModulationToActivePhyIdList,
                      12);
}

// This list has no object header, so its head is just the two 4-byte counts.
NDIS_STATUS hPolicyDot11SupportedPhyTypesEvent(MacService* service, FlowContext* flow, MacEvent* event) {
  return phyListQuery(service, flow, event, HMAC_EV_OID_DOT11_SUPPORTED_PHY_TYPES, prvhPolicyGetSupportedPhyTypeList,
                      8);
}

NDIS_STATUS hPolicyCurrentBandEvent(MacService* service, FlowContext* flow, MacEvent* event) {
  NDIS_STATUS status;
  const OidEventRequest* r = policyCheckOidRequest(service, flow, event, HMAC_EV_OID_CURRENT_BAND, &status);
  if (!r) return status;
  // The length must be exactly 4, for sets as well as queries; a larger buffer is refused too.
  if (r->bufferLength != sizeof(ULONG)) {
    if (r->bytesNeeded) *r->bytesNeeded = sizeof(ULONG);
    return NDIS_STATUS_INVALID_LENGTH;
  }
  if (!r->buffer) return NDIS_STATUS_INVALID_DATA;
  HmacPolicyService* p = policyOf(service);
  if (isSet(r)) {
    ULONG v;
    std::memcpy(&v, r->buffer, sizeof(v));
    // Accepts 0, 1 and 2; anything else leaves the stored band unchanged.
    if (v > 2) return NDIS_STATUS_NOT_SUPPORTED;
    p->desired.desiredBand = v;
    return NDIS_STATUS_SUCCESS;
  }
  // Any other kind is answered as a query, in the request's first count.
  ULONG* const first = mmacOidFirstCount(r);
  if (!first) return STATUS_UNSUCCESSFUL;
  std::memcpy(r->buffer, &p->desired.desiredBand, sizeof(ULONG));
  *first = sizeof(ULONG);
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS hPolicyDot11DesiredPhyListEvent(MacService* service, FlowContext* flow, MacEvent* event) {
  NDIS_STATUS status;
  const OidEventRequest* r = policyCheckOidRequest(service, flow, event, HMAC_EV_OID_DOT11_DESIRED_PHY_LIST, &status);
  if (!r) return status;
  status = policyOidLengthRule(r, kHeadSize);
  if (status != NDIS_STATUS_SUCCESS) return status;
  HmacPolicyService* p = policyOf(service);
  if (isQuery(r)) return prvPolicyGetDot11DesiredPhyList(p, r);
  if (!isSet(r)) return STATUS_UNSUCCESSFUL;
  // A set needs policy state 0, whereas queries were already answered above in any state.
  if (policyOrd(p, MIB_POLICY_STATE) != 0) return STATUS_INVALID_DEVICE_STATE;
  status = prvhPolicySetDot11DesiredPhyList(p, r);
  // A failed set overwrites the counts with zeros, so the caller sees no bytes taken.
  if (status != NDIS_STATUS_SUCCESS) counters(r, 0, 0);
  return status;
}

NDIS_STATUS hPolicyDot11IBSSParamsEvent(MacService* service, FlowContext* flow, MacEvent* event) {
  NDIS_STATUS status;
  const OidEventRequest* r = policyCheckOidRequest(service, flow, event, HMAC_EV_OID_DOT11_IBSS_PARAMS, &status);
  if (!r) return status;
  status = policyOidLengthRule(r, kHeadSize);
  if (status != NDIS_STATUS_SUCCESS) return status;
  HmacPolicyService* p = policyOf(service);
  if (isQuery(r)) return prvGetDot11IbssParams(p, r);
  if (!isSet(r)) return STATUS_UNSUCCESSFUL;
  // Only state 1 blocks this set, unlike the desired PHY list, which is refused in every state but
  // 0.
  if (policyOrd(p, MIB_POLICY_STATE) == 1) return STATUS_INVALID_DEVICE_STATE;
  return prvhPolicySetDot11IbssParams(p, r);
}
