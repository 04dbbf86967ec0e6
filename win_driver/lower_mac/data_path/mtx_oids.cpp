// The transmit service's OIDs: the three thresholds, the auto-configuration flag and the
// device power state, all of the lower MAC's 4-byte form.
#include <stddef.h>

#include "win_driver/framework/trace.h"
#include "win_driver/lower_mac/core/mmac_ordinals.h"
#include "win_driver/lower_mac/data_path/mtx_internal.h"

namespace {

constexpr ULONG kMpduMaxLength = 2346;
constexpr ULONG kFragmentationOffset = 42;  // the OID counts header and FCS, the MIB does not
constexpr ULONG kFragmentationMin = 256, kFragmentationMax = 2346;
constexpr ULONG kPowerD0 = 1, kPowerD3 = 4;

enum class OidKind { Query, Set, Method, Unknown };

// Private and public requests of a kind are answered alike, so each pair folds into one value.
// Anything else becomes Unknown, which fourByteRule refuses.
OidKind kindOf(const OidEventRequest* r) {
  switch (r->kind) {
    case kOidKindPrivateQuery:
    case kOidKindPublicQuery:
      return OidKind::Query;
    case kOidKindPrivateSet:
    case kOidKindPublicSet:
      return OidKind::Set;
    case kOidKindPrivateMethod:
    case kOidKindPublicMethod:
      return OidKind::Method;
    default:
      return OidKind::Unknown;
  }
}

// The count pointer is optional; a request without one simply gets no count.
void setNeeded(const OidEventRequest* r, ULONG n) {
  if (r->bytesNeeded) *r->bytesNeeded = n;
}

// The request of an OID event, or none (breadcrumb) when the event carries none.
OidEventRequest* requestOf(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return nullptr;
  if (!event->data || event->length < sizeof(OidEventRequest)) {
    BREADCRUMB();
    return nullptr;
  }
  return static_cast<OidEventRequest*>(event->data);
}

// The lower MAC's 4-byte rule. True when the request may go on to its kind's answer;
// otherwise *status holds the refusal.
bool fourByteRule(const OidEventRequest* r, OidKind kind, NDIS_STATUS* status) {
  // Tested before the buffer, so a request of unknown kind is refused without a byte count.
  if (kind == OidKind::Unknown) {
    BREADCRUMB();
    *status = NDIS_STATUS_INVALID_DATA;
    return false;
  }
  if (!r->buffer) {
    setNeeded(r, sizeof(ULONG));  // every kind's length failure carries the count
    *status = NDIS_STATUS_BUFFER_OVERFLOW;
    return false;
  }
  // Only a short buffer fails. A longer one passes, and readWord and answerWord then touch just
  // its first four bytes. Two bytes give a set NDIS_STATUS_INVALID_LENGTH and a query
  // NDIS_STATUS_BUFFER_OVERFLOW, both with 4 as the count needed.
  if (r->bufferLength < sizeof(ULONG)) {
    setNeeded(r, sizeof(ULONG));
    *status = kind == OidKind::Set ? NDIS_STATUS_INVALID_LENGTH : NDIS_STATUS_BUFFER_OVERFLOW;
    return false;
  }
  return true;
}

// Copying the bytes spares the request's buffer any alignment demand. The length must have been
// checked before the call.
ULONG readWord(const OidEventRequest* r) {
  ULONG v = 0;
  RtlCopyMemory(&v, r->buffer, sizeof(v));
  return v;
}

NDIS_STATUS answered(const OidEventRequest* r) {
  if (r->bytesWritten) *r->bytesWritten = sizeof(ULONG);
  setNeeded(r, sizeof(ULONG));
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS answerWord(const OidEventRequest* r, ULONG value) {
  RtlCopyMemory(r->buffer, &value, sizeof(value));
  return answered(r);
}

// An ordinal read by query and written by set; methods refused.
NDIS_STATUS ordinalOid(MacService* service, FlowContext* flow, MacEvent* event, ULONG ordinal) {
  OidEventRequest* r = requestOf(service, flow, event);
  if (!r) return WDRV_STATUS_BAD_ARGUMENT;
  const OidKind kind = kindOf(r);
  NDIS_STATUS status;
  // Past this point the buffer holds at least four bytes, which readWord and answerWord rely on.
  if (!fourByteRule(r, kind, &status)) return status;
  MtxService* s = mtxOf(service);
  if (kind == OidKind::Query) return answerWord(r, mibOrdTblGet(s->ordTable, ordinal));
  if (kind == OidKind::Set) {
    mibOrdTblSet(s->ordTable, ordinal, readWord(r));
    return answered(r);
  }
  // A method arrives here only with a large enough buffer; with a missing or short one it has
  // already had the length refusal and its count.
  return STATUS_UNSUCCESSFUL;
}

}  // namespace

NDIS_STATUS mTxDot11MpduMaxLengthEvent(MacService* service, FlowContext* flow, MacEvent* event) {
  OidEventRequest* r = requestOf(service, flow, event);
  if (!r) return WDRV_STATUS_BAD_ARGUMENT;
  // This event id is refused before the 4-byte rule runs, so neither byte count is written for it.
  if (event->id == MMAC_EV_MPDU_MAX_LENGTH_2) return STATUS_UNSUCCESSFUL;
  const OidKind kind = kindOf(r);
  NDIS_STATUS status;
  if (!fourByteRule(r, kind, &status)) return status;
  // The maximum is a constant, so there is nothing a set could change.
  if (kind != OidKind::Query) return STATUS_UNSUCCESSFUL;
  return answerWord(r, kMpduMaxLength);
}

NDIS_STATUS mTxDot11FragmentationThresholdEvent(MacService* service, FlowContext* flow, MacEvent* event) {
  OidEventRequest* r = requestOf(service, flow, event);
  if (!r) return WDRV_STATUS_BAD_ARGUMENT;
  const OidKind kind = kindOf(r);
  NDIS_STATUS status;
  if (!fourByteRule(r, kind, &status)) return status;
  MtxService* s = mtxOf(service);
  if (kind == OidKind::Query)
    return answerWord(r, mibOrdTblGet(s->ordTable, MIB_FRAGMENTATION_THRESHOLD) + kFragmentationOffset);
  if (kind != OidKind::Set) return STATUS_UNSUCCESSFUL;
  const ULONG value = readWord(r);
  // The range is tested in the OID's own terms, before the offset comes off. The smallest accepted
  // value, 256, becomes 214, so the subtraction below cannot wrap.
  if (value < kFragmentationMin || value > kFragmentationMax) {
    BREADCRUMB();
    return NDIS_STATUS_INVALID_DATA;
  }
  // A set of 2346 is stored as 2304, and a later query adds the 42 back and answers 2346.
  mibOrdTblSet(s->ordTable, MIB_FRAGMENTATION_THRESHOLD, value - kFragmentationOffset);
  return answered(r);
}

NDIS_STATUS mTxDot11RtsThresholdEvent(MacService* service, FlowContext* flow, MacEvent* event) {
  return ordinalOid(service, flow, event, MIB_RTS_THRESHOLD);
}

NDIS_STATUS mDot11AutoConfigEnabled(MacService* service, FlowContext* flow, MacEvent* event) {
  return ordinalOid(service, flow, event, MIB_AUTO_CONFIG_ENABLED);
}

NDIS_STATUS mTxEvOidPnpSetPower(MacService* service, FlowContext* flow, MacEvent* event) {
  OidEventRequest* r = requestOf(service, flow, event);
  if (!r) return WDRV_STATUS_BAD_ARGUMENT;
  // Other kinds succeed at once, before the buffer is looked at.
  if (kindOf(r) != OidKind::Set) return NDIS_STATUS_SUCCESS;
  // Stricter than fourByteRule: the length must be exactly four, and a missing buffer is a length
  // error too.
  if (!r->buffer || r->bufferLength != sizeof(ULONG)) {
    setNeeded(r, sizeof(ULONG));
    return NDIS_STATUS_INVALID_LENGTH;
  }
  const ULONG state = readWord(r);
  MtxService* s = mtxOf(service);
  // lowPower changes under the service lock. Power states other than D0 and D3 match neither
  // branch and leave the flag as it was.
  MtxLock lock(s);
  if (state == kPowerD0)
    s->lowPower = 0;
  else if (state == kPowerD3)
    s->lowPower = 1;
  return NDIS_STATUS_SUCCESS;
}
