// The pending-OID slot: filled by the OID entry before the upper MAC sees a request,
// emptied when the request is answered at once or taken by the one that completes it.
#include "win_driver/upper_mac/core/hmac_adl.h"

#include "win_driver/miniport/ndis60/mp_internal.h"

namespace {

NDIS_OID_REQUEST* exchange(MiniportAdapterContext* adapter, NDIS_OID_REQUEST* expected, bool any, bool take) {
  if (!adapter || !adapter->pendingOid) return nullptr;
  MiniportPendingOidRequest* slot = adapter->pendingOid;
  KIRQL irql;
  KeAcquireSpinLock(&slot->lock, &irql);
  NDIS_OID_REQUEST* request = slot->request;
  if (!any && request != expected) request = nullptr;
  if (request && take) slot->request = nullptr;
  KeReleaseSpinLock(&slot->lock, irql);
  return request;
}

}  // namespace

NDIS_OID_REQUEST* adlTakePendingOidRequest(MiniportAdapterContext* adapter, NDIS_OID_REQUEST* expected) {
  return exchange(adapter, expected, expected == nullptr, true);
}

NDIS_OID_REQUEST* adlPeekPendingOidRequest(MiniportAdapterContext* adapter) {
  return exchange(adapter, nullptr, true, false);
}

void adlSetPendingOidRequest(MiniportAdapterContext* adapter, NDIS_OID_REQUEST* request) {
  if (!adapter || !adapter->pendingOid) return;
  KIRQL irql;
  KeAcquireSpinLock(&adapter->pendingOid->lock, &irql);
  adapter->pendingOid->request = request;
  KeReleaseSpinLock(&adapter->pendingOid->lock, irql);
}

BOOLEAN adlCompletePendingOidRequest(MiniportAdapterContext* adapter, NDIS_STATUS status) {
  NDIS_OID_REQUEST* request = adlTakePendingOidRequest(adapter, nullptr);
  if (!request) return FALSE;
  NdisMOidRequestComplete(adapter->adapterHandle, request, status);
  return TRUE;
}
