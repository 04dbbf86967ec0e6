// The DLS action frames: the request body handed to the management-frame service, the fill
// that lays out the final body (capability field and rates elements), the dispatch of
// received frames with their checks, and the rate match.
#include <cstring>

#include "win_driver/framework/bss_description.h"
#include "win_driver/framework/trace.h"
#include "win_driver/framework/util.h"
#include "win_driver/lower_mac/core/mmac_ordinals.h"
#include "win_driver/upper_mac/core/hmac_events.h"
#include "win_driver/upper_mac/core/hmac_pt.h"
#include "win_driver/upper_mac/qos/hqos_dls_internal.h"

namespace {

// Handles the DLS frame body in both directions. On the way out, prvhDlsSendActionFrame builds a
// compact body and posts it towards the AP; the fill handler then finds such a body as the
// descriptor's context and expands it into the final layout. On the way in,
// prvhDlsProcessActionFrame checks lengths and addresses and calls the link procedures. Own and AP
// addresses are copied under the service lock, which is released before anything is posted or a
// link procedure runs.
constexpr UCHAR kIeSupportedRates = 1;
constexpr UCHAR kIeExtendedRates = 50;
constexpr ULONG kRateCckMark = 0x200;
// An accepted response has 18 fixed bytes (category, action, status, two addresses, capability)
// before the rates, so 18 + 3 = 21.
constexpr ULONG kResponseMinimumSuccess = 21;  // capability and a 3-byte rates element

// Reads byte by byte, low byte first, so the offset needs no alignment: 25 00 (hex) gives 37.
USHORT rd16(const UCHAR* p) { return static_cast<USHORT>(p[0] | p[1] << 8); }
void wr16(UCHAR* p, USHORT v) {
  p[0] = static_cast<UCHAR>(v);
  p[1] = static_cast<UCHAR>(v >> 8);
}

void ownAddressOf(QosService* s, UCHAR* out) {
  QosLock lock(s, true, false);
  std::memcpy(out, s->ownAddress, 6);
}

}  // namespace

// ---- Sending and filling -----------------------------------------------------------------

NDIS_STATUS prvhDlsSendActionFrame(QosService* s, FlowContext* flow, UCHAR action, const UCHAR* peer, USHORT value,
                                   ULONG bodySize) {
  if (!s || !flow || !peer) return BREADCRUMB(), WDRV_STATUS_BAD_ARGUMENT;
  // Each of the three layouts below fills offsets 0 to 15, so 16 bytes is the least that can hold
  // one. With 18, the last two bytes are not written here, and the fill does not take them from
  // this body for a request or response.
  if (bodySize < kDlsTeardownBodyBytes) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  auto* body = static_cast<UCHAR*>(cfAllocate(flow, bodySize));
  if (!body) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  UCHAR own[6];
  UCHAR ap[6];
  {
    QosLock lock(s, true, false);
    std::memcpy(own, s->ownAddress, 6);
    std::memcpy(ap, s->apAddress, 6);
  }
  body[0] = kDlsCategory;
  body[1] = action;
  switch (action) {
    case kDlsActionRequest:
    case kDlsActionTeardown:
      std::memcpy(body + 2, peer, 6);
      std::memcpy(body + 8, own, 6);
      wr16(body + 14, value);
      break;
    // The status comes first and moves the addresses up by two. The responder (this station) is at
    // 4 and the initiator at 10, which is where prvhDlsProcessActionFrame looks for them.
    case kDlsActionResponse:
      wr16(body + 2, value);
      std::memcpy(body + 4, own, 6);
      std::memcpy(body + 10, peer, 6);
      break;
    default:
      BREADCRUMB();
      break;
  }
  const NDIS_STATUS status =
      utilPostActionFrame(flow, kDlsCategory, ap, body, bodySize, action == kDlsActionTeardown ? 1 : 0);
  if (status == STATUS_UNSUCCESSFUL) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  return NDIS_STATUS_SUCCESS;
}

// Builds the capability bits from the registry and keeps those the active BSS entry also has. With
// QoS and U-APSD on, the bits are 0x0A00; an entry offering just 0x0200 leaves 0x0200. The result
// counts only on success: a failure can leave the unmasked bits in the field.
NDIS_STATUS prvhQosFillQosCapabilitiesAssociated(QosService* s, USHORT* field, const char* caller) {
  if (!s || !field) return dbgLogBreadcrumb(caller, __LINE__), WDRV_STATUS_BAD_ARGUMENT;
  // From 0: whatever an earlier fill wrote there is not this frame's.
  USHORT bits = 0;
  const ULONG tge = mibRegTblGet(s->regIntTable, kRegTGeEnableBits);
  // The block-ack and U-APSD bits depend on the QoS bit; without it the field stays 0.
  if (tge & kTGeQosOn) {
    bits |= 0x0200;
    if (tge & kTGeDelayedBlockAck) bits |= 0x4000;
    if (tge & kTGeImmediateBlockAck) bits |= 0x8000;
    if (tge & kTGeUapsd) bits |= 0x0800;
  }
  *field = bits;
  MibLockRequest request{};
  request.bssTable = s->bssTable;
  if (!s->mib || imibAquireTblLock(s->mib, &request) != NDIS_STATUS_SUCCESS)
    return dbgLogBreadcrumb(caller, __LINE__), STATUS_UNSUCCESSFUL;
  // The description belongs to the table, so it is read only while the table lock is held. The
  // release comes before the null test so that both outcomes give the lock back.
  const auto* d = static_cast<const BssDescription*>(mibBssTblGetActiveFld(s->bssTable, kBssFieldDescription));
  if (d) *field = static_cast<USHORT>(bits & d->capability);
  imibReleaseTblLock(s->mib, &request);
  if (!d) return dbgLogBreadcrumb(caller, __LINE__), STATUS_UNSUCCESSFUL;
  return NDIS_STATUS_SUCCESS;
}

// Offers the peer the same MIB rate mask that prvhDlsMatchRates later holds the peer's own rates
// against.
NDIS_STATUS prvhDlsAddRatesIEs(QosService* s, FlowContext* flow, MgmtFrameDescriptor* frame) {
  if (!s || !s->head.fp) return BREADCRUMB(), WDRV_STATUS_BAD_ARGUMENT;
  ULONG rates = 0;
  if (hmacAlPtGetOrdinal(s->head.fp, MIB_OPERATIONAL_RATES, &rates) != NDIS_STATUS_SUCCESS)
    return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  if (utilAddRatesIe(flow, frame, rates, 1) != NDIS_STATUS_SUCCESS) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  return NDIS_STATUS_SUCCESS;
}

// Turns the compact body into the final one. The fixed part must be complete, with its length and
// writePosition set, before the rates elements are added behind it.
NDIS_STATUS hqosHandleActionDlsFill(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event) || !event->data) return WDRV_STATUS_BAD_ARGUMENT;
  if (event->id != HMAC_EV_ACTION_DLS_FILL) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  if (event->length < sizeof(MgmtFrameDescriptor)) return BREADCRUMB(), WDRV_STATUS_BAD_ARGUMENT;
  QosService* s = qosOf(service);
  auto* f = static_cast<MgmtFrameDescriptor*>(event->data);
  const auto* request = static_cast<const UCHAR*>(f->context);
  // bodyEnd must not lie before fixedFields, or the unsigned room computed below would wrap to a
  // huge value.
  if (!request || f->dataLength < 2 || !f->fixedFields || f->bodyEnd < f->fixedFields) return BREADCRUMB(), WDRV_STATUS_BAD_ARGUMENT;
  if (request[0] != kDlsCategory) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  UCHAR* body = f->fixedFields;
  const ULONG room = static_cast<ULONG>(f->bodyEnd - f->fixedFields);
  const UCHAR action = request[1];
  if (action > kDlsActionTeardown) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  // 16 source bytes cover the furthest read below (request + 14, two bytes). The 18 bytes of room
  // are demanded for a teardown too, although it ends at 16.
  if (room < kDlsRequestBodyBytes || f->dataLength < kDlsTeardownBodyBytes) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  if (action == kDlsActionTeardown) {
    const ULONG n = f->dataLength < room ? f->dataLength : room;
    std::memcpy(body, request, n);
    f->fixedFieldsLength = kDlsTeardownBodyBytes;
    f->writePosition = body + kDlsTeardownBodyBytes;
    return NDIS_STATUS_SUCCESS;
  }
  ULONG capabilityOffset = 14;
  if (action == kDlsActionRequest) {
    // The capability goes between the addresses and the timeout, so the timeout moves from offset
    // 14 to 16.
    std::memcpy(body, request, 14);
    std::memcpy(body + 16, request + 14, 2);
  } else {
    std::memcpy(body, request, 16);
    // A declined response, for example with status 37, ends after the addresses at 16 and carries
    // neither capability nor rates.
    if (rd16(request + 2) != 0) {
      f->fixedFieldsLength = 16;
      f->writePosition = body + 16;
      return NDIS_STATUS_SUCCESS;
    }
    capabilityOffset = 16;
  }
  USHORT capability = 0;
  if (prvhQosFillQosCapabilitiesAssociated(s, &capability, __func__) != NDIS_STATUS_SUCCESS)
    return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  wr16(body + capabilityOffset, capability);
  f->fixedFieldsLength = kDlsRequestBodyBytes;
  f->writePosition = body + kDlsRequestBodyBytes;
  if (prvhDlsAddRatesIEs(s, flow, f) != NDIS_STATUS_SUCCESS) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  return NDIS_STATUS_SUCCESS;
}

// ---- Rates -------------------------------------------------------------------------------------

NDIS_STATUS prvhDlsMatchRatesMask(ULONG operational, const UCHAR* elements, ULONG length, UCHAR* outCommonBasic) {
  if (outCommonBasic) *outCommonBasic = 0;
  // No elements counts as an empty list: the loop is skipped, the status is success and the flag
  // stays 0.
  if (!elements) {
    BREADCRUMB();
    length = 0;
  }
  ULONG peerMask = 0;
  NDIS_STATUS result = NDIS_STATUS_SUCCESS;
  ULONG offset = 0;
  // Each accepted element fits in what remains, so the subtraction cannot wrap. One or two
  // leftover bytes are ignored.
  while (length - offset > 2) {
    const UCHAR id = elements[offset];
    const ULONG elementLength = elements[offset + 1];
    // An element claiming 8 bytes needs 10; with 9 left the walk stops, but the flag still
    // reflects the elements read before it.
    if (elementLength + 2 > length - offset) {
      BREADCRUMB();
      result = NDIS_STATUS_BUFFER_OVERFLOW;
      break;
    }
    if (id != kIeSupportedRates && id != kIeExtendedRates) return BREADCRUMB(), STATUS_INVALID_PARAMETER;
    bool bad = false;
    for (ULONG i = 0; i < elementLength; i++) {
      const UCHAR rate = elements[offset + 2 + i];
      const ULONG bits = utilRateBitTable[rate & 0x7F];
      const bool cck = (bits & kRateCckMark) != 0;
      const ULONG bit = bits & 0xFF;
      if (rate & kRateBasicFlag) {
        // A basic rate missing from the table is an error, while an unknown non-basic rate merely
        // adds no bit.
        if (bit == 0) bad = true;
        peerMask |= cck ? bit << 8 : bit;
      } else {
        peerMask |= cck ? bit << 24 : bit << 16;
      }
    }
    result = bad ? (BREADCRUMB(), STATUS_INVALID_PARAMETER) : NDIS_STATUS_SUCCESS;
    offset += elementLength + 2;
  }
  // The low 16 bits hold the basic rates, so a match among the others does not set the flag.
  if (outCommonBasic && (peerMask & operational & 0xFFFF) != 0) *outCommonBasic = 1;
  return result;
}

NDIS_STATUS prvhDlsMatchRates(QosService* s, const UCHAR* elements, ULONG length, UCHAR* outCommonBasic) {
  if (outCommonBasic) *outCommonBasic = 0;
  ULONG operational = 0;
  if (!s || !s->head.fp || hmacAlPtGetOrdinal(s->head.fp, MIB_OPERATIONAL_RATES, &operational) != NDIS_STATUS_SUCCESS)
    return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  return prvhDlsMatchRatesMask(operational, elements, length, outCommonBasic);
}

// ---- Receiving ---------------------------------------------------------------------------------

bool prvhDlsFromAssociatedAp(QosService* s, const UCHAR* header, ULONG headerLength) {
  // The transmitter address takes bytes 10 to 15 of the 802.11 header, hence the minimum of 16.
  if (!s || !header || headerLength < 16) return false;
  UCHAR ap[6];
  {
    QosLock lock(s, true, false);
    std::memcpy(ap, s->apAddress, 6);
  }
  // The null test keeps a frame with an all-zero transmitter from matching while no AP address is
  // stored.
  return !dlsIsNull(ap) && dlsSame(header + 10, ap);
}

// Returns success once category and action could be read; results of the link procedures are not
// passed on, and frames too short to name the peer are dropped.
NDIS_STATUS prvhDlsProcessActionFrame(QosService* s, FlowContext* flow, const UCHAR* body, ULONG length) {
  if (!s || !flow) return BREADCRUMB(), WDRV_STATUS_BAD_ARGUMENT;
  if (!body || length < 2) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  if (body[0] != kDlsCategory) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  UCHAR own[6];
  ownAddressOf(s, own);
  switch (body[1]) {
    case kDlsActionRequest:
      // The initiator's address ends at byte 14; below that there is nobody to answer. From 14 on,
      // a body that is short or names another destination is answered with status 38.
      if (length < 14) break;
      if (length >= kDlsRequestBodyBytes && dlsSame(body + 2, own))
        prvhDlsResponse(s, flow, body + 8, rd16(body + 16), body + 18, length - 18);
      else
        prvhDlsSendActionFrame(s, flow, kDlsActionResponse, body + 8, kDlsStatusInvalidParameters,
                               kDlsRequestBodyBytes);
      break;
    case kDlsActionResponse: {
      if (length < 16) break;
      const USHORT status = rd16(body + 2);
      // A refusal may stop after the addresses, but an acceptance needs its rates: status 0 with
      // 20 bytes leads to a teardown, status 37 with 16 bytes to prvhDlsConfirm without rates.
      const ULONG minimum = status == 0 ? kResponseMinimumSuccess : 16;
      if (length >= minimum && dlsSame(body + 10, own))
        prvhDlsConfirm(s, flow, body + 4, status, length > 18 ? body + 18 : nullptr, length > 18 ? length - 18 : 0);
      else
        prvhDlsTeardownRequest(s, flow, body + 4, kDlsTeardownInvalidResponse);
      break;
    }
    case kDlsActionTeardown:
      if (length >= 16 && dlsSame(body + 2, own)) prvhDlsTeardownIndication(s, flow, body + 8, rd16(body + 14));
      break;
    default:
      break;
  }
  return NDIS_STATUS_SUCCESS;
}
