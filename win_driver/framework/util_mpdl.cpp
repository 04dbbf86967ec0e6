#include "win_driver/framework/util_mpdl.h"

#include "win_driver/framework/status.h"
#include "win_driver/framework/trace.h"

BOOLEAN mpdlQueryBuffer(MDL* mdl, PVOID* outAddress, ULONG* outLength) {
  *outAddress = nullptr;
  *outLength = 0;
  if (mdl == nullptr) return FALSE;
  PVOID va = MmGetSystemAddressForMdlSafe(mdl, NormalPoolPriority);
  if (va == nullptr) return FALSE;
  *outAddress = va;
  *outLength = MmGetMdlByteCount(mdl);
  return TRUE;
}

NDIS_STATUS mpdlGetFirstBufferFromPacket(NET_BUFFER_LIST* packet, UCHAR** outData, ULONG* outFirstLength,
                                         ULONG* outPacketLength) {
  if (!packet || !outData || !outFirstLength || !outPacketLength) return WDRV_STATUS_BAD_ARGUMENT;
  *outData = nullptr;
  *outFirstLength = 0;
  *outPacketLength = 0;
  NET_BUFFER* nb = NET_BUFFER_LIST_FIRST_NB(packet);
  if (!nb) return STATUS_UNSUCCESSFUL;
  PVOID address = nullptr;
  ULONG bytes = 0;
  if (!mpdlQueryBuffer(nb->CurrentMdl, &address, &bytes) || nb->CurrentMdlOffset >= bytes) return STATUS_UNSUCCESSFUL;
  const ULONG usable = bytes - nb->CurrentMdlOffset;
  *outData = static_cast<UCHAR*>(address) + nb->CurrentMdlOffset;
  *outFirstLength = usable < nb->DataLength ? usable : nb->DataLength;
  *outPacketLength = nb->DataLength;
  return NDIS_STATUS_SUCCESS;
}

MDL* mpdlGetNextBuffer(MDL* buffer) { return buffer ? buffer->Next : nullptr; }

NDIS_STATUS mpdlOpenConfiguration(NDIS_HANDLE adapterHandle, NDIS_HANDLE* outConfiguration) {
  if (!outConfiguration) return NDIS_STATUS_FAILURE;
  *outConfiguration = nullptr;
  if (!adapterHandle) return NDIS_STATUS_FAILURE;
  NDIS_CONFIGURATION_OBJECT object{};
  object.Header.Type = NDIS_OBJECT_TYPE_CONFIGURATION_OBJECT;
  object.Header.Revision = NDIS_CONFIGURATION_OBJECT_REVISION_1;
  object.Header.Size = sizeof(object);
  object.NdisHandle = adapterHandle;
  return NdisOpenConfigurationEx(&object, outConfiguration) == NDIS_STATUS_SUCCESS ? NDIS_STATUS_SUCCESS
                                                                                   : NDIS_STATUS_FAILURE;
}

NDIS_STATUS mpdlAllocatePacket(NET_BUFFER_LIST** out, NDIS_HANDLE pool, MDL* mdl, ULONG dataLength) {
  if (!out || !mdl) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  *out = NdisAllocateNetBufferAndNetBufferList(pool, 0, 0, mdl, 0, dataLength);
  if (!*out) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  return NDIS_STATUS_SUCCESS;
}
