// The packet layer's frame access: first buffers, 802.11 header parse, scatter-gather
// lists and private copies of frames to send.
#include "win_driver/upper_mac/core/hmac_adl.h"

#include <cstring>

#include "platform/ndis/sg_dma.h"
#include "win_driver/framework/memory.h"
#include "win_driver/framework/trace.h"
#include "win_driver/framework/util_mpdl.h"
#include "win_driver/upper_mac/core/htx.h"

namespace {

constexpr ULONG kSgWriteToDevice = 1;

// Works on the frame control word with its first byte low: bits 2-3 are the type, bits 4-7 the
// subtype. For example 0x0088 (QoS data) gives 26, 0x0388 with both DS bits gives 32, and the
// order bit adds a 4-byte HT control field to either.
ULONG headerLengthOf(USHORT fc) {
  const ULONG type = (fc >> 2) & 3, subtype = fc & 0xF0;
  const bool order = fc & 0x8000;
  switch (type) {
    case 0:
      return order ? 28 : 24;
    case 1:
      // PS-Poll, RTS and the two CF-End subtypes carry a second address; other control frames are
      // counted with one.
      return subtype == 0xA0 || subtype == 0xB0 || subtype == 0xE0 || subtype == 0xF0 ? 16 : 10;
    case 2: {
      ULONG length = (fc & 0x80) ? (order ? 30 : 26) : 24;
      if ((fc & 0x0300) == 0x0300) length += 6;
      return length;
    }
    default:
      return 10;
  }
}

}  // namespace

// Describes only the first NET_BUFFER. The usable count runs from the data offset to the end of
// the current MDL, so it can be smaller or larger than the data length; callers must check both.
// With a null argument the outputs are left untouched.
void mpdlGetFirstBufferFromNetBufferSafe(NET_BUFFER_LIST* nbl, MDL** outMdl, UCHAR** outData, ULONG* outUsable,
                                         ULONG* outDataLength) {
  if (!nbl || !outMdl || !outData || !outUsable || !outDataLength) {
    BREADCRUMB();
    return;
  }
  *outMdl = nullptr;
  *outData = nullptr;
  *outUsable = 0;
  *outDataLength = 0;
  NET_BUFFER* nb = NET_BUFFER_LIST_FIRST_NB(nbl);
  if (!nb) {
    BREADCRUMB();
    BREADCRUMB();
    return;
  }
  if (nb->Next) BREADCRUMB();
  *outMdl = nb->CurrentMdl;
  *outDataLength = nb->DataLength;
  PVOID address = nullptr;
  ULONG bytes = 0;
  // When the MDL cannot be mapped, the MDL and data length stay reported but the data pointer is
  // null, so callers must test the pointer.
  if (!mpdlQueryBuffer(nb->CurrentMdl, &address, &bytes)) return;
  // An offset past the MDL's bytes leaves no data in it.
  if (nb->CurrentMdlOffset >= bytes) return;
  *outData = static_cast<UCHAR*>(address) + nb->CurrentMdlOffset;
  *outUsable = bytes - nb->CurrentMdlOffset;
}

// Splits a frame into 802.11 header, LLC bytes and payload without copying: the pointers in the
// result point into the first buffer and live only as long as it does. The payload pointer stays
// at the end of the 802.11 header; the LLC length is reported apart and not skipped.
NDIS_STATUS mpdlParseMacHeader(NET_BUFFER_LIST* nbl, MDL** outMdl, MpdlMacHeader* header, const ULONG* packetFlags) {
  if (!outMdl || !header || !packetFlags) return WDRV_STATUS_BAD_ARGUMENT;
  UCHAR* data = nullptr;
  ULONG usable = 0, length = 0;
  mpdlGetFirstBufferFromNetBufferSafe(nbl, outMdl, &data, &usable, &length);
  *header = {data, 0, nullptr, 0, length};
  const auto fail = [] {
    BREADCRUMB();
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  };
  // Frames under 24 bytes are refused here, whatever their type, and two bytes must be readable
  // for the frame control word.
  if (!*outMdl || !data || length <= 23 || usable < 2) return fail();
  const USHORT fc = static_cast<USHORT>(data[0] | data[1] << 8);
  const ULONG headerLength = headerLengthOf(fc);
  if (length < headerLength || usable < headerLength) return fail();
  header->headerLength = headerLength;
  header->payload = data + headerLength;
  ULONG llc = 0;
  // In data frames, bit 0x40 of the first byte marks the subtypes without a body, such as null
  // data, so there is no LLC to find.
  if (!(*packetFlags & kMpdlPacketFlagKeepLlc) && !(*packetFlags & kMpdlPacketFlagNoLlc) && !(data[0] & 0x40)) {
    // The LLC bytes are looked at only where the first buffer holds them.
    const ULONG inBuffer = usable - headerLength;
    const UCHAR* p = header->payload;
    // Only three bytes are compared, but the 8 counted include the 5-byte SNAP part behind them.
    // An unknown pattern of three or more bytes still parses, with an LLC length of 0.
    if (inBuffer >= 3 && p[0] == 0xAA && p[1] == 0xAA && p[2] == 0x03)
      llc = 8;
    else if (inBuffer >= 3 && p[0] == 0xE0 && p[1] == 0xE0 && p[2] == 0x03)
      llc = 3;
    else if (inBuffer >= 2 && p[0] == 0xFF && p[1] == 0xFF)
      llc = 2;
    else if (inBuffer >= 3)
      BREADCRUMB();
    else
      return fail();
  }
  header->llcLength = llc;
  // The pattern match does not prove the whole LLC is present: a 24-byte header with 4 bytes
  // behind it needs 32 but has 28, and fails here.
  if (headerLength + llc > usable || length > kMpdlMaxFrameBytes || length < headerLength + llc) return fail();
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS mpdlAllocateNetBufferSGList(NDIS_HANDLE dmaHandle, MacPacket* packet, BOOLEAN atDispatch) {
  if (!packet || !packet->sgRecord || !packet->frameCarrier) return WDRV_STATUS_BAD_ARGUMENT;
  MacPacketSgRecord* record = packet->sgRecord;
  auto* nbl = static_cast<NET_BUFFER_LIST*>(packet->frameCarrier);
  // The record is filled before the NDIS call because MiniportProcessSGList can run before that
  // call returns.
  record->dmaHandle = dmaHandle;
  record->netBufferList = nbl;
  record->bufferSize = kMacPacketSgBufferBytes;
  KIRQL old = 0;
  if (!atDispatch) KeRaiseIrql(DISPATCH_LEVEL, &old);
  const NDIS_STATUS s = NdisMAllocateNetBufferSGList(dmaHandle, NET_BUFFER_LIST_FIRST_NB(nbl), packet,
                                                     kSgWriteToDevice, record->buffer, record->bufferSize);
  if (!atDispatch) KeLowerIrql(old);
  return s;
}

// The scatter-gather list covers the MDL from its start, so the bytes before the frame data are
// cut off in place. With an offset of 100 and elements of 64 and 200 bytes, the first is dropped
// and the second starts 36 bytes later with 164 left.
void mpdlModifySGList(MacPacketSgRecord* record, SCATTER_GATHER_LIST* list) {
  if (!record || !list) {
    BREADCRUMB();
    return;
  }
  // Stored before the checks below, so mpdlFreeSGList can release the list even when trimming
  // stops early.
  record->list = list;
  NET_BUFFER* nb = record->netBufferList ? NET_BUFFER_LIST_FIRST_NB(record->netBufferList) : nullptr;
  if (!nb || !list->NumberOfElements) {
    BREADCRUMB();
    return;
  }
  // Whole elements before the frame data go, then the first remaining one is trimmed.
  ULONG skip = nb->CurrentMdlOffset;
  ULONG first = 0;
  // An element ending exactly where the data starts is dropped too, so no zero-length element
  // remains in front.
  while (first < list->NumberOfElements && skip >= list->Elements[first].Length) {
    skip -= list->Elements[first].Length;
    ++first;
  }
  if (first == list->NumberOfElements) {
    BREADCRUMB();
    list->NumberOfElements = 0;
    return;
  }
  if (first) {
    std::memmove(&list->Elements[0], &list->Elements[first],
                 (list->NumberOfElements - first) * sizeof(SCATTER_GATHER_ELEMENT));
    list->NumberOfElements -= first;
  }
  list->Elements[0].Address.QuadPart += skip;
  list->Elements[0].Length -= skip;
}

// Clearing the list pointer makes a repeated call harmless, and a record that never received a
// list succeeds without freeing anything.
NDIS_STATUS mpdlFreeSGList(MacPacketSgRecord* record) {
  if (!record) return WDRV_STATUS_BAD_ARGUMENT;
  if (record->list && record->dmaHandle && record->netBufferList) {
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    NdisMFreeNetBufferSGList(record->dmaHandle, record->list, NET_BUFFER_LIST_FIRST_NB(record->netBufferList));
    KeLowerIrql(old);
    record->list = nullptr;
  }
  return NDIS_STATUS_SUCCESS;
}

void mpdlFreeTxInternalPacket(NET_BUFFER_LIST* copy) {
  if (!copy) return;
  if (PVOID extra = NET_BUFFER_LIST_INFO(copy, kMpdlExtraRecordSlot)) OsFreeMemory(extra);
  NET_BUFFER* nb = NET_BUFFER_LIST_FIRST_NB(copy);
  MDL* mdl = nb ? nb->MdlChain : nullptr;
  if (mdl) {
    // The address has to be read before the MDL that holds it is freed.
    PVOID data = MmGetMdlVirtualAddress(mdl);
    NdisFreeMdl(mdl);
    OsFreeMemory(data);
  }
  NdisFreeNetBufferList(copy);
}

// The data here is a fixed block, so this is not interchangeable with mpdlFreeTxInternalPacket,
// which returns its data through OsFreeMemory.
void mpdlFreeInternalDataPacket(NET_BUFFER_LIST* packet) {
  if (!packet) {
    BREADCRUMB();
    return;
  }
  NET_BUFFER* nb = NET_BUFFER_LIST_FIRST_NB(packet);
  MDL* mdl = nb ? nb->MdlChain : nullptr;
  if (mdl) {
    PVOID block = MmGetMdlVirtualAddress(mdl);
    NdisFreeMdl(mdl);
    if (block) OsFreeFixedBlock(block);
  } else {
    BREADCRUMB();
  }
  NdisFreeNetBufferList(packet);
}

// Flattens the first NET_BUFFER into one contiguous allocation. On success the caller owns the
// copy and releases it with mpdlFreeTxInternalPacket; the source is not changed.
NDIS_STATUS mpdlCopyWlanPacketToTxInternal(NDIS_HANDLE adapterHandle, NDIS_HANDLE pool, NET_BUFFER_LIST* source,
                                           NET_BUFFER_LIST** outCopy) {
  if (!source || !outCopy || !NET_BUFFER_LIST_FIRST_NB(source)) return WDRV_STATUS_BAD_ARGUMENT;
  *outCopy = nullptr;
  NET_BUFFER* from = NET_BUFFER_LIST_FIRST_NB(source);
  const ULONG length = from->DataLength;
  // A copy of nothing would be sent as a frame of nothing.
  if (!length) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  auto* data = static_cast<UCHAR*>(OsAllocateMemory(length));
  if (!data) return STATUS_UNSUCCESSFUL;
  MDL* mdl = NdisAllocateMdl(adapterHandle, data, length);
  NET_BUFFER_LIST* copy = nullptr;
  // Until the new list exists nothing else owns the MDL and data, so they are released by hand.
  if (!mdl || mpdlAllocatePacket(&copy, pool, mdl, length) != NDIS_STATUS_SUCCESS) {
    if (mdl) NdisFreeMdl(mdl);
    OsFreeMemory(data);
    return STATUS_UNSUCCESSFUL;
  }
  NET_BUFFER* to = NET_BUFFER_LIST_FIRST_NB(copy);
  ULONG copied = 0;
  NdisCopyFromNetBufferToNetBuffer(to, 0, length, from, 0, &copied);
  // A short copy would send bytes never written.
  if (copied != length) {
    BREADCRUMB();
    mpdlFreeTxInternalPacket(copy);
    return STATUS_UNSUCCESSFUL;
  }
  to->CurrentMdlOffset = 0;
  to->DataLength = length;
  to->DataOffset = 0;
  copy->Flags = source->Flags;
  copy->Status = source->Status;
  for (ULONG slot : {static_cast<ULONG>(TcpIpChecksumNetBufferListInfo), static_cast<ULONG>(TcpLargeSendNetBufferListInfo),
                     static_cast<ULONG>(Ieee8021QNetBufferListInfo), static_cast<ULONG>(NetBufferListFrameType)})
    NET_BUFFER_LIST_INFO(copy, slot) = NET_BUFFER_LIST_INFO(source, slot);
  NET_BUFFER_LIST_INFO(copy, kMpdlExtraRecordSlot) = nullptr;
  // The copy needs its own extra record: mpdlFreeTxInternalPacket frees whatever this slot points
  // to, and a shared pointer would leave the source with freed memory.
  if (PVOID extra = NET_BUFFER_LIST_INFO(source, kMpdlExtraRecordSlot)) {
    PVOID duplicate = OsAllocateMemory(kMpdlExtraRecordBytes);
    if (!duplicate) {
      mpdlFreeTxInternalPacket(copy);
      return STATUS_UNSUCCESSFUL;
    }
    std::memcpy(duplicate, extra, kMpdlExtraRecordBytes);
    NET_BUFFER_LIST_INFO(copy, kMpdlExtraRecordSlot) = duplicate;
  }
  *outCopy = copy;
  return NDIS_STATUS_SUCCESS;
}

// The context is the packet that mpdlAllocateNetBufferSGList passed to NDIS.
void MiniportProcessSGList(PDEVICE_OBJECT, PVOID, PSCATTER_GATHER_LIST list, PVOID context) {
  hmacTxProcessSGList(context, list);
}
