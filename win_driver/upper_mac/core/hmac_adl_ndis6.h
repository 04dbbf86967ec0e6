// The NDIS 6 build's part of the upper MAC's adaptation interface: the scatter-gather
// handler of the NET_BUFFER_LIST packet layer with the transmit DMA registration, and the
// pended NDIS_OID_REQUEST of the native 802.11 reset. The NDIS 6 binding defines these
// functions; hmac_adl.h includes this part in the NDIS 6 build and declares the packet
// layer both builds share.
#pragma once

#include "platform/ndis/driver.h"
#include "platform/ndis/nbl.h"
#include "platform/ndis/sg_dma.h"
#include "win_driver/framework/flow.h"
#include "win_driver/framework/packet.h"

// The end of hmac_adl.h includes this part; its users include hmac_adl.h.
#if !defined(WLAN_HMAC_ADL_BUILD_PART)
#error "include win_driver/upper_mac/core/hmac_adl.h, which includes its build's part"
#endif

// ---- The pended request ---------------------------------------------------------------
// adlTakePendingOidRequest - takes the adapter's pended request out of its slot when it
// is `expected` (any pended request when `expected` is null). Context: up to
// DISPATCH_LEVEL; takes the slot's spin lock. The request, now the caller's to complete
// exactly once, or none.
NDIS_OID_REQUEST* adlTakePendingOidRequest(MiniportAdapterContext* adapter, NDIS_OID_REQUEST* expected);
// The request in the slot without taking it (none when nothing is pended). Same context.
NDIS_OID_REQUEST* adlPeekPendingOidRequest(MiniportAdapterContext* adapter);

// ---- The scatter-gather handler --------------------------------------------------------
// The scatter-gather handler registered by the upper transmit service (DISPATCH_LEVEL):
// the list of the packet `context` goes to hmacTxProcessSGList.
void MiniportProcessSGList(PDEVICE_OBJECT device, PVOID reserved, PSCATTER_GATHER_LIST list, PVOID context);

inline NDIS_STATUS mpdlRegisterScatterGatherDma(NDIS_HANDLE adapterHandle, NDIS_HANDLE* outDmaHandle,
                                                ULONG* outListSize) {
  NDIS_SG_DMA_DESCRIPTION d{};
  d.Header = {NDIS_OBJECT_TYPE_SG_DMA_DESCRIPTION, NDIS_SG_DMA_DESCRIPTION_REVISION_1, 40};
  d.Flags = 0;
  d.MaximumPhysicalMapping = 4096;
  d.ProcessSGListHandler = MiniportProcessSGList;
  const NDIS_STATUS status = NdisMRegisterScatterGatherDma(adapterHandle, &d, outDmaHandle);
  if (status == NDIS_STATUS_SUCCESS) *outListSize = d.ScatterGatherListSize;
  return status;
}
inline void mpdlDeregisterScatterGatherDma(NDIS_HANDLE dmaHandle) { NdisMDeregisterScatterGatherDma(dmaHandle); }
