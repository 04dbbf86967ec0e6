// The NDIS 6 build's part of the upper MAC's adaptation interface: the NET_BUFFER_LIST
// packet layer (completing sends, indicating received lists, the frame access of the
// transmit and receive services) and the pended NDIS_OID_REQUEST of the native 802.11
// reset. The NDIS 6 binding defines these functions; calls on the send and receive roads
// are direct calls, and the frame-header cache is inline.
#pragma once

#include "platform/ndis/driver.h"
#include "platform/ndis/nbl.h"
#include "platform/ndis/sg_dma.h"
#include "win_driver/framework/flow.h"
#include "win_driver/framework/packet.h"
#include "win_driver/framework/util_mpdl.h"
#include "win_driver/upper_mac/core/hmac_adl.h"

// ---- The pended request ---------------------------------------------------------------
// adlTakePendingOidRequest - takes the adapter's pended request out of its slot when it
// is `expected` (any pended request when `expected` is null). Context: up to
// DISPATCH_LEVEL; takes the slot's spin lock. The request, now the caller's to complete
// exactly once, or none.
NDIS_OID_REQUEST* adlTakePendingOidRequest(MiniportAdapterContext* adapter, NDIS_OID_REQUEST* expected);
// The request in the slot without taking it (none when nothing is pended). Same context.
NDIS_OID_REQUEST* adlPeekPendingOidRequest(MiniportAdapterContext* adapter);

// ---- Send completion and receive indication -------------------------------------------
// Completes each list of the chain alone, with the SendNblList's status and flags, and
// takes 1 off MIB_SENDS_IN_PROGRESS per list. Up to DISPATCH_LEVEL; the adapter lock must
// not be held (NDIS may send again from the completion).
void mpdlMpListSendComplete(FlowProcessor* upperFp, SendNblList* lists);
// Completes one list with `status`; flags bit 0 = DISPATCH_LEVEL. Takes 1 off
// MIB_SENDS_IN_PROGRESS when it is non-zero.
void mpdlMpPacketSendComplete(FlowProcessor* upperFp, NET_BUFFER_LIST* nbl, LONG status, UCHAR flags);
// Indicates one received list on port 0 when the adapter is running (counted in
// MIB_RX_INDICATIONS_OUTSTANDING unless `resources`). Up to DISPATCH_LEVEL; takes the
// adapter lock for the state test only. 0 when indicated, else STATUS_UNSUCCESSFUL (the
// caller frees the list).
NDIS_STATUS mpdlMpIndicateReceivePacket(FlowProcessor* upperFp, NET_BUFFER_LIST* nbl, MacPacket* packet,
                                        UCHAR resources);

// Frees the first NET_BUFFER's MDL and the list (up to DISPATCH_LEVEL).
void mpdlFreePacket(NET_BUFFER_LIST* nbl);

// ---- Frame access ----------------------------------------------------------------------
// The first buffer of a list, the 802.11 header at the front of a frame, scatter-gather
// lists for transmit DMA, private copies of frames.
// What mpdlParseMacHeader found at the front of a frame.
struct MpdlMacHeader {
  UCHAR* frame;
  ULONG headerLength;
  UCHAR* payload;
  ULONG llcLength;
  ULONG dataLength;
};
constexpr ULONG kMpdlMaxFrameBytes = 2346;
constexpr ULONG kMpdlPacketFlagNoLlc = 0x80;      // the packet carries no LLC
constexpr ULONG kMpdlPacketFlagKeepLlc = 0x40000;  // leave the LLC length at 0 without looking
constexpr ULONG kMpdlExtraRecordBytes = 16;
constexpr ULONG kMpdlExtraRecordSlot = 1;  // the list's information slot of the driver's 16-byte record

// The first NET_BUFFER's current MDL, the data at its current offset, the bytes usable in
// that MDL from there, and the NET_BUFFER's data length (up to DISPATCH_LEVEL). Nothing
// written for a missing argument; no data pointer (usable 0) when the mapping fails or the
// current offset lies past the MDL's bytes.
void mpdlGetFirstBufferFromNetBufferSafe(NET_BUFFER_LIST* nbl, MDL** outMdl, UCHAR** outData, ULONG* outUsable,
                                         ULONG* outDataLength);
// Parses the 802.11 header and the LLC of a frame to send (up to DISPATCH_LEVEL). 0, or
// STATUS_UNSUCCESSFUL (short, oversize or unmapped frame, header or LLC outside the first
// buffer), 0xE0020001 for a missing record or flags pointer.
NDIS_STATUS mpdlParseMacHeader(NET_BUFFER_LIST* nbl, MDL** outMdl, MpdlMacHeader* header, const ULONG* packetFlags);
// Keeps a successful parse of `nbl` with `flags` and what it read, when that parse left no
// breadcrumb (one NET_BUFFER; an LLC found, or none looked for); otherwise nothing is kept.
inline void mpdlKeepMacHeader(NET_BUFFER_LIST* nbl, MDL* mdl, const MpdlMacHeader& header, ULONG flags,
                              MacTxHeaderParse* keep) {
  keep->valid = 0;
  NET_BUFFER* nb = nbl ? NET_BUFFER_LIST_FIRST_NB(nbl) : nullptr;
  if (!nb || nb->Next || nb->CurrentMdl != mdl || !header.frame) return;
  if (!header.llcLength && !(flags & (kMpdlPacketFlagKeepLlc | kMpdlPacketFlagNoLlc)) && !(header.frame[0] & 0x40))
    return;
  *keep = {nbl,
           nb,
           mdl,
           nb->CurrentMdlOffset,
           nb->DataLength,
           flags,
           static_cast<USHORT>(header.frame[0] | header.frame[1] << 8),
           1,
           header.frame,
           header.headerLength,
           header.payload,
           header.llcLength};
}
// The kept parse, when the list, its first NET_BUFFER's position, the flag word and the frame
// control are still those it was made from: what mpdlParseMacHeader would find again.
inline bool mpdlKeptMacHeader(NET_BUFFER_LIST* nbl, ULONG flags, const MacTxHeaderParse& keep, MDL** outMdl,
                              MpdlMacHeader* header) {
  if (!keep.valid || !nbl || keep.nbl != nbl || keep.flags != flags) return false;
  const NET_BUFFER* nb = NET_BUFFER_LIST_FIRST_NB(nbl);
  if (nb != keep.nb || nb->Next || nb->CurrentMdl != keep.mdl || nb->CurrentMdlOffset != keep.mdlOffset ||
      nb->DataLength != keep.dataLength)
    return false;
  if (static_cast<USHORT>(keep.frame[0] | keep.frame[1] << 8) != keep.frameControl) return false;
  *outMdl = keep.mdl;
  *header = {keep.frame, keep.headerLength, keep.payload, keep.llcLength, keep.dataLength};
  return true;
}
// Requests the scatter-gather list of the packet's first NET_BUFFER into its 256-byte
// buffer; the list arrives through MiniportProcessSGList. Made at DISPATCH_LEVEL.
NDIS_STATUS mpdlAllocateNetBufferSGList(NDIS_HANDLE dmaHandle, MacPacket* packet, BOOLEAN atDispatch);
// The scatter-gather handler registered by the upper transmit service (DISPATCH_LEVEL):
// the list of the packet `context` goes to hmacTxProcessSGList.
void MiniportProcessSGList(PDEVICE_OBJECT device, PVOID reserved, PSCATTER_GATHER_LIST list, PVOID context);
// Stores `list` in the record and makes it start at the frame data: whole elements before
// the current MDL offset are skipped, then the first remaining one is trimmed.
void mpdlModifySGList(MacPacketSgRecord* record, SCATTER_GATHER_LIST* list);
// Gives the record's list back to NDIS (at DISPATCH_LEVEL). 0, or 0xE0020001 without record.
NDIS_STATUS mpdlFreeSGList(MacPacketSgRecord* record);
// mpdlAllocatePacket is framework/util_mpdl.h's.
// A private copy of the source list's frame, with its flags, status, information slots and
// 16-byte extra record (up to DISPATCH_LEVEL). 0, STATUS_UNSUCCESSFUL (an empty frame, a
// short copy, no memory), 0xE0020001 for missing arguments.
NDIS_STATUS mpdlCopyWlanPacketToTxInternal(NDIS_HANDLE adapterHandle, NDIS_HANDLE pool, NET_BUFFER_LIST* source,
                                           NET_BUFFER_LIST** outCopy);
// Frees a copy made by mpdlCopyWlanPacketToTxInternal: data, extra record, MDL and list.
void mpdlFreeTxInternalPacket(NET_BUFFER_LIST* copy);
// An internal data packet: one list, one NET_BUFFER, one MDL over a 4,096-byte block of
// OsAllocateFixedBlock (the driver-wide list of that size when there is one).
constexpr ULONG kMpdlInternalDataBlockBytes = 4096;
// Gives the block back to its allocator, then frees the MDL and the list (up to
// DISPATCH_LEVEL). A list without MDL is freed alone, with a breadcrumb.
void mpdlFreeInternalDataPacket(NET_BUFFER_LIST* packet);
