// The OID road of the upper MAC.
#include "win_driver/framework/trace.h"
#include "win_driver/lower_mac/core/hmac_al_calls.h"
#include "win_driver/lower_mac/core/mmac.h"
#include "win_driver/upper_mac/core/hmac_adl.h"
#include "win_driver/upper_mac/core/hmac.h"
#include "win_driver/upper_mac/core/hsys.h"

namespace {

constexpr USHORT kMmacOrdCurrentOperationMode = 1365;

bool isSet(USHORT kind) { return kind == kOidKindPrivateSet || kind == kOidKindPublicSet; }
bool isQuery(USHORT kind) { return kind == kOidKindPrivateQuery || kind == kOidKindPublicQuery; }

// Sets of native 802.11 OIDs, and the query of the desired SSID list, are refused in the
// sniffer modes (operation mode 0 or 2).
bool refusedInSnifferMode(FlowProcessor* lowerFp, const OidEventRequest* r) {
  const ULONG group = r->oid >> 24;
  const bool guarded =
      (isSet(r->kind) && (group == 0x0D || group == 0x0E)) || (isQuery(r->kind) && r->oid == OID_DOT11_DESIRED_SSID_LIST);
  if (!guarded) return false;
  ULONG mode = 3;
  USHORT length = sizeof(mode);
  if (mmacAlMpQueryOrdinal(lowerFp, kMmacOrdCurrentOperationMode, 0, &mode, &length) != NDIS_STATUS_SUCCESS)
    return false;
  return mode == 0 || mode == 2;
}

}  // namespace

NDIS_STATUS hmacAlMpOidRequestWithPort(FlowProcessor* fp, const OidEventRequest* r) {
  MiniportAdapterContext* adapter = fp ? fp->adapter : nullptr;
  if (!adapter || !r) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  FlowProcessor* lower = adapter->lowerFp;
  if (refusedInSnifferMode(lower, r)) return STATUS_UNSUCCESSFUL;

  ULONG eventId = 0;
  if (fpGetEventIdForOid(fp, r->oid, r->port, &eventId) == NDIS_STATUS_SUCCESS) {
    // A row whose event no built service handles yet is not answered as if it were.
    if (!eventId || !emHasEnabledHandler(fp->eventManager, eventId)) return NDIS_STATUS_NOT_SUPPORTED;
    OidEventRequest copy = *r;
    const NDIS_STATUS status = fpStartFlowWithEvent(fp, eventId, 1, &copy, sizeof(copy));
    if (status == NDIS_STATUS_PENDING && r->oid == OID_SV_RESET_DRIVER && isSet(r->kind)) {
      // Ordered by the diagnostic OID, not by NDIS: its end completes the OID.
      if (hmacAlMpDiagnosticReset(fp) == NDIS_STATUS_SUCCESS) {
        const NDIS_STATUS lowerStatus = mmacAlMpReset(lower);
        if (lowerStatus != NDIS_STATUS_SUCCESS) hmacAlPtResetComplete(fp, lowerStatus);
      }
    }
    return status;
  }
  switch (r->kind) {
    case kOidKindPrivateQuery:
    case kOidKindPublicQuery:
      return mmacAlMpQueryInformationWithPort(lower, r->oid, r->buffer, r->bufferLength, r->bytesWritten,
                                              r->bytesNeeded, r->port);
    case kOidKindPrivateSet:
    case kOidKindPublicSet:
      return mmacAlMpSetInformationWithPort(lower, r->oid, r->buffer, r->bufferLength, r->bytesWritten, r->bytesNeeded,
                                            r->port);
    case kOidKindPrivateMethod:
    case kOidKindPublicMethod:
      return mmacAlMpMethodInformationWithPort(lower, r->oid, r->buffer, r->bufferLength, r->bytesWritten,
                                               r->bytesNeeded, r->outputLength, r->methodBytesRead, r->port);
    default:
      return NDIS_STATUS_NOT_SUPPORTED;
  }
}
