// The upper MAC's adaptation interface: what the upper MAC needs of the driver build that
// carries it, in a form both builds share. The binding of the build (the NDIS 6 binding in
// wlanmp6) defines these functions; the upper MAC reaches them by direct calls resolved at
// link time. What only the NDIS 6 build has is in hmac_adl_ndis6.h, which the end of this
// header includes in that build.
#pragma once

#include "platform/kernel/kernel.h"
#include "platform/ndis/ndis.h"
#include "win_driver/framework/driver_build.h"
#include "win_driver/framework/flow.h"
#include "win_driver/framework/packet.h"
#include "win_driver/framework/util_mpdl.h"

// ---- The adapter record ---------------------------------------------------------------
// The adapter context and adapter states: one context per adapter, zero-filled at
// allocation, owned by the binding from initialise to halt. Every other module reaches it
// through its flow processors. This is the part both builds have: a build's binding
// allocates a record that begins with it and adds its own fields (the NDIS 6 one: the PAN
// port, the pended pause, the PHY attribute list). Only the NDIS 6 binding pauses and
// restarts.
struct MiniportPendingOidRequest;

constexpr ULONG MINIPORT_STATE_SHUT_DOWN = 1;
constexpr ULONG MINIPORT_STATE_INITIALIZING = 2;
constexpr ULONG MINIPORT_STATE_PAUSED = 3;
constexpr ULONG MINIPORT_STATE_RESTARTING = 4;
constexpr ULONG MINIPORT_STATE_RUNNING = 5;
constexpr ULONG MINIPORT_STATE_PAUSING = 6;

constexpr ULONG kMpVendorDriverVersion = 0x00020001;
constexpr ULONG kMpSecondVersionWord = 0x000C0001;
constexpr ULONG kMpContextPoolTag = PoolTag("Vok2");

struct MiniportAdapterContext {
  NDIS_HANDLE adapterHandle;
  NDIS_HANDLE configurationHandle;  // open only during initialise
  FlowProcessor* upperFp;
  FlowProcessor* lowerFp;
  MiniportPendingOidRequest* pendingOid;
  Alon* alon;
  ULONG vendorDriverVersion;
  ULONG secondVersionWord;
  volatile ULONG state;
  KSPIN_LOCK lock;
  KIRQL savedIrql;
};

// Moves the adapter to `next` when the current state allows it (under the adapter lock,
// which the caller must not hold); a forbidden change writes a breadcrumb. Any IRQL up to
// DISPATCH_LEVEL. TRUE when the state was changed.
BOOLEAN MiniportChangeState(MiniportAdapterContext* adapter, ULONG next);
// The same with the adapter lock already held.
BOOLEAN MiniportChangeStateLocked(MiniportAdapterContext* adapter, ULONG next);

// ---- Status indications ---------------------------------------------------------------
// Status indications to the operating system: public native 802.11 and link-state codes as
// they are, the driver's private events wrapped in a ProprietaryIndication, diagnostic codes
// raw; every other code is dropped.
// The status buffer of NDIS_STATUS_MEDIA_SPECIFIC_INDICATION for a private event
// (little-endian); the caller's data follows it.
struct ProprietaryIndication {
  USHORT code;    // the driver code's low 16 bits
  USHORT length;  // data bytes
};
static_assert(sizeof(ProprietaryIndication) == 4);
constexpr ULONG kAdlPrivateWrapHeaderBytes = sizeof(ProprietaryIndication);
constexpr ULONG kAdlMaxPrivateDataBytes = 0xFFFF;  // the wrap's length field is 16 bits

// Indicates `code` on `port` (0 the station, 1 the access-point port) when one of the two
// maps knows it; `name` and `line` identify the caller for diagnostics. Any IRQL up to
// DISPATCH_LEVEL; no lock. 0 (also for a dropped code); STATUS_INSUFFICIENT_RESOURCES when
// no buffer could be had, or when private data is too long for its 16-bit length.
NDIS_STATUS adlIndicateStatusWithPort(NDIS_HANDLE adapterHandle, ULONG code, const void* data, ULONG length,
                                      const char* name, ULONG line, ULONG port);
// Writes {u16 code's low half, u16 length, data} into `out`, which holds outLength bytes
// (at least length + 4). Nothing when it does not fit.
void adlWrapProprietaryIndication(ULONG code, const void* data, ULONG length, UCHAR* out, ULONG outLength);
// adlIndicateStatusUnmapped - indicates `code` with `length` bytes at `data` as it is, past
// the two maps: for the one road that must tell a status no map carries (the media connect
// of an association the lower MAC kept across a restart). `port` as above; a build without
// ports ignores it. Any IRQL up to DISPATCH_LEVEL; no lock; the data is the caller's again
// when the call returns.
void adlIndicateStatusUnmapped(NDIS_HANDLE adapterHandle, ULONG code, const void* data, ULONG length, ULONG port);

// ---- The pended request ---------------------------------------------------------------
// adlCompletePendingOidRequest - completes the adapter's pended request, whichever it is,
// with `status`. Context: up to DISPATCH_LEVEL; takes the slot's spin lock, and releases it
// before the completion. TRUE when a request was pended (and is now completed).
BOOLEAN adlCompletePendingOidRequest(MiniportAdapterContext* adapter, NDIS_STATUS status);

// ---- The system clock -----------------------------------------------------------------
// adlGetSystemUpTimeMs - the milliseconds since the system started, in the low 32 bits
// (any IRQL).
ULONG adlGetSystemUpTimeMs();

// ---- Upper-MAC counters of the binding ------------------------------------------------
// Takes 1 off an upper ordinal when it is non-zero (compare-and-swap on its word, any
// IRQL; for gauges, never a counter kept per processor); the value it had, or 0 when
// nothing was taken.
ULONG mpCounterTakeOne(FlowProcessor* upperFp, ULONG ordinal);
// Adds to an upper ordinal (interlocked, any IRQL).
void mpCounterAdd(FlowProcessor* upperFp, ULONG ordinal, LONG addend);
// Reads an upper ordinal (acquire, any IRQL; a counter kept per processor is summed); 0
// for an ordinal the counter table lacks.
ULONG mpCounterGet(FlowProcessor* upperFp, ULONG ordinal);

// ---- The packet layer --------------------------------------------------------------------
// The build's packets (OsPacket, framework/packet_view.h): completing sends, indicating
// received packets, the frame access of the transmit and receive services. Calls on the send
// and receive roads are direct calls, and the frame-header cache is inline.

// Completes each packet of the chain alone, with the SendNblList's status and flags, and
// takes 1 off MIB_SENDS_IN_PROGRESS per packet. Up to DISPATCH_LEVEL; the adapter lock must
// not be held (NDIS may send again from the completion).
void mpdlMpListSendComplete(FlowProcessor* upperFp, SendNblList* lists);
// Completes one packet with `status`; flags bit 0 = DISPATCH_LEVEL. Takes 1 off
// MIB_SENDS_IN_PROGRESS when it is non-zero.
void mpdlMpPacketSendComplete(FlowProcessor* upperFp, OsPacket* nbl, LONG status, UCHAR flags);
// Indicates one received packet on port 0 when the adapter is running (counted in
// MIB_RX_INDICATIONS_OUTSTANDING unless `resources`). Up to DISPATCH_LEVEL; takes the
// adapter lock for the state test only. 0 when indicated, else STATUS_UNSUCCESSFUL (the
// caller frees the packet).
NDIS_STATUS mpdlMpIndicateReceivePacket(FlowProcessor* upperFp, OsPacket* nbl, MacPacket* packet,
                                        UCHAR resources);

// Frees the first buffer's MDL and the packet (up to DISPATCH_LEVEL).
void mpdlFreePacket(OsPacket* nbl);

// ---- Frame access ----------------------------------------------------------------------
// The first buffer of a packet, the 802.11 header at the front of a frame, scatter-gather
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
constexpr ULONG kMpdlExtraRecordSlot = 1;  // the packet's information slot of the driver's 16-byte record

// The first buffer's current MDL, the data at its current offset, the bytes usable in
// that MDL from there, and the buffer's data length (up to DISPATCH_LEVEL). Nothing
// written for a missing argument; no data pointer (usable 0) when the mapping fails or the
// current offset lies past the MDL's bytes.
void mpdlGetFirstBufferFromNetBufferSafe(OsPacket* nbl, MDL** outMdl, UCHAR** outData, ULONG* outUsable,
                                         ULONG* outDataLength);
// Parses the 802.11 header and the LLC of a frame to send (up to DISPATCH_LEVEL). 0, or
// STATUS_UNSUCCESSFUL (short, oversize or unmapped frame, header or LLC outside the first
// buffer), 0xE0020001 for a missing record or flags pointer.
NDIS_STATUS mpdlParseMacHeader(OsPacket* nbl, MDL** outMdl, MpdlMacHeader* header, const ULONG* packetFlags);
// Keeps a successful parse of `nbl` with `flags` and what it read, when that parse left no
// breadcrumb (one buffer; an LLC found, or none looked for); otherwise nothing is kept.
inline void mpdlKeepMacHeader(OsPacket* nbl, MDL* mdl, const MpdlMacHeader& header, ULONG flags,
                              MacTxHeaderParse* keep) {
  keep->valid = 0;
  OsPacketBuffer* nb = nbl ? OsPacketFirstBuffer(nbl) : nullptr;
  if (!nb || OsPacketBufferNext(nb) || OsPacketBufferCurrentMdl(nb) != mdl || !header.frame) return;
  if (!header.llcLength && !(flags & (kMpdlPacketFlagKeepLlc | kMpdlPacketFlagNoLlc)) && !(header.frame[0] & 0x40))
    return;
  *keep = {nbl,
           nb,
           mdl,
           OsPacketBufferCurrentMdlOffset(nb),
           OsPacketBufferDataLength(nb),
           flags,
           static_cast<USHORT>(header.frame[0] | header.frame[1] << 8),
           1,
           header.frame,
           header.headerLength,
           header.payload,
           header.llcLength};
}
// The kept parse, when the packet, its first buffer's position, the flag word and the frame
// control are still those it was made from: what mpdlParseMacHeader would find again.
inline bool mpdlKeptMacHeader(OsPacket* nbl, ULONG flags, const MacTxHeaderParse& keep, MDL** outMdl,
                              MpdlMacHeader* header) {
  if (!keep.valid || !nbl || keep.nbl != nbl || keep.flags != flags) return false;
  const OsPacketBuffer* nb = OsPacketFirstBuffer(nbl);
  if (nb != keep.nb || OsPacketBufferNext(nb) || OsPacketBufferCurrentMdl(nb) != keep.mdl ||
      OsPacketBufferCurrentMdlOffset(nb) != keep.mdlOffset || OsPacketBufferDataLength(nb) != keep.dataLength)
    return false;
  if (static_cast<USHORT>(keep.frame[0] | keep.frame[1] << 8) != keep.frameControl) return false;
  *outMdl = keep.mdl;
  *header = {keep.frame, keep.headerLength, keep.payload, keep.llcLength, keep.dataLength};
  return true;
}
// Requests the scatter-gather list of the packet's first buffer into its 256-byte
// buffer; the list arrives through the build's scatter-gather handler, which hands it to
// hmacTxProcessSGList. Made at DISPATCH_LEVEL.
NDIS_STATUS mpdlAllocateNetBufferSGList(NDIS_HANDLE dmaHandle, MacPacket* packet, BOOLEAN atDispatch);
// Stores `list` in the record and makes it start at the frame data: whole elements before
// the current MDL offset are skipped, then the first remaining one is trimmed.
void mpdlModifySGList(MacPacketSgRecord* record, OsSgList* list);
// Gives the record's list back to NDIS (at DISPATCH_LEVEL). 0, or 0xE0020001 without record.
NDIS_STATUS mpdlFreeSGList(MacPacketSgRecord* record);
// mpdlAllocatePacket is framework/util_mpdl.h's.
// A private copy of the source packet's frame, with its flags, status, information slots and
// 16-byte extra record (up to DISPATCH_LEVEL). 0, STATUS_UNSUCCESSFUL (an empty frame, a
// short copy, no memory), 0xE0020001 for missing arguments.
NDIS_STATUS mpdlCopyWlanPacketToTxInternal(NDIS_HANDLE adapterHandle, NDIS_HANDLE pool, OsPacket* source,
                                           OsPacket** outCopy);
// Frees a copy made by mpdlCopyWlanPacketToTxInternal: data, extra record, MDL and packet.
void mpdlFreeTxInternalPacket(OsPacket* copy);
// An internal data packet: one packet, one buffer, one MDL over a 4,096-byte block of
// OsAllocateFixedBlock (the driver-wide list of that size when there is one).
constexpr ULONG kMpdlInternalDataBlockBytes = 4096;
// Gives the block back to its allocator, then frees the MDL and the packet (up to
// DISPATCH_LEVEL). A packet without MDL is freed alone, with a breadcrumb.
void mpdlFreeInternalDataPacket(OsPacket* packet);

// Registers the upper transmit service's scatter-gather DMA for the adapter with the
// build's scatter-gather handler (PASSIVE_LEVEL, transmit service initialisation): the DMA
// handle and the size of one scatter-gather list. The NDIS status; the handle and the size
// are the caller's to use only on success.
inline NDIS_STATUS mpdlRegisterScatterGatherDma(NDIS_HANDLE adapterHandle, NDIS_HANDLE* outDmaHandle,
                                                ULONG* outListSize);
// Gives the registration back (PASSIVE_LEVEL).
inline void mpdlDeregisterScatterGatherDma(NDIS_HANDLE dmaHandle);

// ---- The build's own part ---------------------------------------------------------------
#define WLAN_HMAC_ADL_BUILD_PART 1
#if defined(WLAN_NDIS6)
#include "win_driver/upper_mac/core/hmac_adl_ndis6.h"
#else
#error "no adaptation interface for this driver build"
#endif
