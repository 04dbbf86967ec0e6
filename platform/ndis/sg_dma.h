// NDIS stand-in: scatter-gather DMA. A list is built for one NET_BUFFER: from the first
// byte of its current MDL to the end of its data, one element per MDL piece, no element
// longer than the registration's maximum mapping. Its pages are mapped into the bus space
// (platform::ndis::ResolveBusAddress) until the list is freed; the device reading a freed
// list is a fatal error naming NdisMFreeNetBufferSGList.
#pragma once

#include "platform/ndis/miniport.h"
#include "platform/ndis/nbl.h"

struct DEVICE_OBJECT;
using PDEVICE_OBJECT = DEVICE_OBJECT*;

using MINIPORT_PROCESS_SG_LIST = void (*)(PDEVICE_OBJECT device, PVOID reserved, PSCATTER_GATHER_LIST list,
                                          PVOID context);
using MINIPORT_ALLOCATE_SHARED_MEM_COMPLETE = void (*)(NDIS_HANDLE context, PVOID va, NDIS_PHYSICAL_ADDRESS* pa,
                                                       ULONG length, PVOID shared_context);

struct NDIS_SG_DMA_DESCRIPTION {
  NDIS_OBJECT_HEADER Header;
  ULONG Flags;
  ULONG MaximumPhysicalMapping;
  MINIPORT_PROCESS_SG_LIST ProcessSGListHandler;
  MINIPORT_ALLOCATE_SHARED_MEM_COMPLETE SharedMemAllocateCompleteHandler;
  ULONG ScatterGatherListSize;  // out: the bytes a list may need
};

// PASSIVE_LEVEL, during initialise. Writes the list size into the description.
NDIS_STATUS NdisMRegisterScatterGatherDma(NDIS_HANDLE adapter, NDIS_SG_DMA_DESCRIPTION* description,
                                          PNDIS_HANDLE dma_handle);
// PASSIVE_LEVEL; refused (a contract violation) while lists of it are not freed.
void NdisMDeregisterScatterGatherDma(NDIS_HANDLE dma_handle);
// DISPATCH_LEVEL. Builds the list in `buffer` when it is large enough, else in memory of
// its own, and hands it to the registered handler (at once, or later: see
// SetSgDeliveryMode). NDIS_STATUS_RESOURCES on failure (nothing is delivered then).
NDIS_STATUS NdisMAllocateNetBufferSGList(NDIS_HANDLE dma_handle, NET_BUFFER* nb, PVOID context, ULONG flags,
                                         PVOID buffer, ULONG buffer_size);
// DISPATCH_LEVEL. Unmaps the list's pages from the bus space.
void NdisMFreeNetBufferSGList(NDIS_HANDLE dma_handle, PSCATTER_GATHER_LIST list, NET_BUFFER* nb);

namespace platform::ndis {

enum class SgDelivery {
  AtOnce,         // inside NdisMAllocateNetBufferSGList
  LaterInOrder,   // from a DPC, in the order requested
  LaterReversed,  // from a DPC, the requests pending at that moment in reverse order
};
void SetSgDeliveryMode(NDIS_HANDLE adapter, SgDelivery mode);
// Lists built but not yet handed to the miniport (later modes).
size_t SgListsAwaitingDelivery(NDIS_HANDLE adapter);

}  // namespace platform::ndis
