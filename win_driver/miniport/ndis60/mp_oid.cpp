// The OID entry: NDIS requests become OidEventRequests of the upper MAC's OID road. The
// private method envelope and the routing tables come with the OID road itself.
#include "win_driver/framework/memory.h"
#include "win_driver/framework/trace.h"
#include "win_driver/lower_mac/core/mmac.h"
#include "win_driver/miniport/ndis60/adl_pending.h"
#include "win_driver/miniport/ndis60/mp_internal.h"
#include "win_driver/upper_mac/core/hmac.h"

NDIS_STATUS adlAllocatePendingOidRequest(MiniportAdapterContext* adapter) {
  if (!adapter) return WDRV_STATUS_BAD_ARGUMENT;
  auto* slot = static_cast<MiniportPendingOidRequest*>(OsAllocateZeroedMemory(sizeof(MiniportPendingOidRequest)));
  if (!slot) {
    BREADCRUMB();
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  KeInitializeSpinLock(&slot->lock);
  adapter->pendingOid = slot;
  return NDIS_STATUS_SUCCESS;
}

void adlFreePendingOidRequest(MiniportAdapterContext* adapter) {
  if (!adapter || !adapter->pendingOid) return;
  OsFreeMemory(adapter->pendingOid);
  adapter->pendingOid = nullptr;
}

NDIS_STATUS adl60OidRequest(NDIS_HANDLE context, NDIS_OID_REQUEST* request) {
  auto* adapter = static_cast<MiniportAdapterContext*>(context);
  if (!adapter || !request || !adapter->upperFp) {
    BREADCRUMB();
    return NDIS_STATUS_FAILURE;
  }
  OidEventRequest r{};
  r.port = request->PortNumber;
  switch (request->RequestType) {
    case NdisRequestQueryInformation:
    case NdisRequestQueryStatistics: {
      auto& q = request->DATA.QUERY_INFORMATION;
      r = {q.Oid, q.InformationBuffer, q.InformationBufferLength, 0, &q.BytesWritten, nullptr, &q.BytesNeeded,
           kOidKindPublicQuery, request->PortNumber, 0};
      break;
    }
    case NdisRequestSetInformation: {
      auto& s = request->DATA.SET_INFORMATION;
      r = {s.Oid, s.InformationBuffer, s.InformationBufferLength, 0, &s.BytesRead, nullptr, &s.BytesNeeded,
           kOidKindPublicSet, request->PortNumber, 0};
      break;
    }
    case NdisRequestMethod: {
      auto& m = request->DATA.METHOD_INFORMATION;
      r = {m.Oid, m.InformationBuffer, m.InputBufferLength, m.OutputBufferLength, &m.BytesRead, &m.BytesWritten,
           &m.BytesNeeded, kOidKindPublicMethod, request->PortNumber, 0};
      break;
    }
    default:
      return NDIS_STATUS_NOT_SUPPORTED;
  }
  // Recorded before the upper MAC runs: a handler that pends may complete on another
  // processor before this returns.
  adlSetPendingOidRequest(adapter, request);
  const NDIS_STATUS status = hmacAlMpOidRequestWithPort(adapter->upperFp, &r);
  if (status != NDIS_STATUS_PENDING) adlTakePendingOidRequest(adapter, request);
  return status;
}
