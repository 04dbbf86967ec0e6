// The NDIS 6 forms of the buffer helper's packet and configuration functions: packets are
// NET_BUFFER_LISTs, the configuration is opened with NdisOpenConfigurationEx.
#include "win_driver/framework/status.h"
#include "win_driver/framework/trace.h"
#include "win_driver/framework/util_mpdl.h"

NDIS_STATUS mpdlGetFirstBufferFromPacket(NET_BUFFER_LIST* packet, UCHAR** outData, ULONG* outFirstLength,
                                         ULONG* outPacketLength) {
  if (!packet || !outData || !outFirstLength || !outPacketLength) return WDRV_STATUS_BAD_ARGUMENT;
  *outData = nullptr;
  *outFirstLength = 0;
  *outPacketLength = 0;
  // Only the list's first NET_BUFFER is looked at; the packet length returned is that buffer's
  // alone.
  NET_BUFFER* nb = NET_BUFFER_LIST_FIRST_NB(packet);
  if (!nb) return STATUS_UNSUCCESSFUL;
  PVOID address = nullptr;
  ULONG bytes = 0;
  // An offset equal to the byte count is refused too, as no data would remain. The test also keeps
  // the subtraction below from wrapping.
  if (!mpdlQueryBuffer(nb->CurrentMdl, &address, &bytes) || nb->CurrentMdlOffset >= bytes) return STATUS_UNSUCCESSFUL;
  // With 1000 MDL bytes, offset 40 and a data length of 1500, the first length is 960 and the
  // packet length 1500. With a data length of 200 both are 200.
  const ULONG usable = bytes - nb->CurrentMdlOffset;
  *outData = static_cast<UCHAR*>(address) + nb->CurrentMdlOffset;
  *outFirstLength = usable < nb->DataLength ? usable : nb->DataLength;
  *outPacketLength = nb->DataLength;
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS mpdlOpenConfiguration(NDIS_HANDLE adapterHandle, NDIS_HANDLE* outConfiguration) {
  if (!outConfiguration) return NDIS_STATUS_FAILURE;
  *outConfiguration = nullptr;
  if (!adapterHandle) return NDIS_STATUS_FAILURE;
  NDIS_CONFIGURATION_OBJECT object{};
  // NDIS checks type, revision and size to recognise the structure, so they must be set before the
  // call.
  object.Header.Type = NDIS_OBJECT_TYPE_CONFIGURATION_OBJECT;
  object.Header.Revision = NDIS_CONFIGURATION_OBJECT_REVISION_1;
  object.Header.Size = sizeof(object);
  object.NdisHandle = adapterHandle;
  return NdisOpenConfigurationEx(&object, outConfiguration) == NDIS_STATUS_SUCCESS ? NDIS_STATUS_SUCCESS
                                                                                   : NDIS_STATUS_FAILURE;
}

// The MDL's memory is described, not copied, so it must stay valid while the packet is in use.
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
