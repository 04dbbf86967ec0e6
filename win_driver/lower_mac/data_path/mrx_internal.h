// Internals of the receive service shared by its files.
#pragma once

#include "win_driver/lower_mac/data_path/mrx.h"
#include "win_driver/lower_mac/data_path/mrx_special.h"
#include "win_driver/lower_mac/data_path/mrx_reorder.h"

// Internals behind mrx.h.
// Frees an own block, gives a ring buffer back to the ring, and clears the descriptor.
void prvmRxFreeMemoryDescriptor(MrxService* s, MemoryDescriptor* memory);
// An own block of whole pages with room for `dataBytes` after its header (data pointer
// and capacity written), for a MemoryDescriptor; its page count in `*pages`. Null when
// memory runs out.
UCHAR* prvmRxAllocateMemoryDescriptor(ULONG dataBytes, ULONG* pages);
void prvmRxClearMsduDesc(MrxService* s, MrxMsduSlot* slot);
// Copies `phyLength` PHY bytes, then the MPDU's frame and the `behind` bytes that follow
// it in the packet, into an own block that the descriptor then holds (PHY data and frame
// pointing into it, copied 1). False, the descriptor unchanged, when no block can be had.
// The caller has checked that the `behind` bytes lie in the packet. Any IRQL up to
// DISPATCH_LEVEL.
bool prvmRxCopyMpdu(MpduDesc* mpdu, const UCHAR* phyData, ULONG phyLength, ULONG behind);
// The frame road after a descriptor was built; runs under the service lock.
// `phyResult`: the 60-byte PHY result of an 0xC3 notification (none for the others).
NDIS_STATUS prvmRxProcessRcvdFrame(MrxService* s, FlowContext* flow, MpduDesc* mpdu, AlonRxIndication* buffer,
                                   const UCHAR* phyResult = nullptr);
// The same with the service lock already held by the caller.
NDIS_STATUS prvmRxProcessRcvdFrameLocked(MrxService* s, FlowContext* flow, MpduDesc* mpdu, AlonRxIndication* buffer,
                                         const UCHAR* phyResult = nullptr);
// Both classifiers read the RXON in force once; `rxonFlags`, when given, receives its flags
// (left alone when there is none).
void prvmRXClassifyPacket(MrxService* s, const UCHAR* frame, ULONG length, UCHAR* indicate, ULONG* result,
                          UCHAR* multicastMatch, ULONG* rxonFlags = nullptr);
void prvmRXClassifyPacketPan(MrxService* s, const UCHAR* frame, ULONG length, UCHAR* indicate, ULONG* result,
                             UCHAR* forward, UCHAR* multicastMatch, ULONG* rxonFlags = nullptr);
NDIS_STATUS prvmRxProcessMpdu(MrxService* s, FlowContext* flow, StationRxPart* part, MpduDesc* mpdu);
NDIS_STATUS prvmRxProcessMpduAux(MrxService* s, FlowContext* flow, MpduDesc* mpdu, bool postReady);
void prvmRxUpdateNoiseAverage(MrxService* s, const RxPhyPart* phy);
void prvmRxUpdatePhyStats(MrxService* s, const MpduDesc* mpdu, bool promiscuous);
// `countKnown` false leaves the count of frames from known transmitters to the caller,
// which counts through mrxCountFromKnown once it has looked the transmitter up itself.
void prvmRxUpdateDot11StatsOnNotifyRcvFrame(MrxService* s, const MpduDesc* mpdu, bool crcBad, bool countKnown = true);
void prvmRxUpdateDot11StatsOnMpduReady(MrxService* s, const MpduDesc* mpdu, void* record, bool abandons);
// Per-rate statistics ordinals of a frame on the CRC road, with the flags word of the RXON
// in force (service lock held).
void prvmRxUpdateStatOrdinals(MrxService* s, FlowContext* flow, const MpduDesc* mpdu, ULONG rxonFlags);
// A duplicate: its PHY type's counter and, with `haveFlags`, the duplicate ordinals.
void prvmRxUpdateDuplicateOrdinals(MrxService* s, FlowContext* flow, const MpduDesc* mpdu, bool haveFlags,
                                   ULONG rxonFlags);

// Internals behind mrx_special.h.
// Immediate indication of a frame as received, through MMAC_EV_RX_MSDU_INDICATE with flags
// 0x10 (and 0x4 when `promiscuous`). Preallocated (RX_CLASS_ACCEPT_RAW): the copy goes
// into the service's kept descriptor and block (flag 0x20), which the flow holds until its
// indication returned; while another flow holds it, into an MSDU and block of its own as
// for RX_CLASS_INDICATE_ONLY. The MPDU stays with the caller, which releases it. Under the
// service lock. 0, STATUS_INSUFFICIENT_RESOURCES, or 0xC0010014 for a frame larger than
// the kept block (nothing indicated).
NDIS_STATUS prvmRxHandleImmediateFrames(MrxService* s, FlowContext* flow, MpduDesc* mpdu, bool preallocated,
                                        bool promiscuous);
// A kept descriptor's indication returned (or will not be made): the immediate descriptor
// takes the next raw copy again. Takes the service lock.
void mrxReleaseKept(MrxService* s, const MsduDesc* msdu);
// Receive-header diagnostic mode, called first for every frame of the notification road
// (service lock held): stamps the frame's sequence control when the stamp flag is set,
// then indicates the receive-header record of the frame (MAC type 0's form, or the
// 60-byte `phyResult`; none: the last PHY notification's) from a block of its own with
// flags 0x1 and 0x8. 0, STATUS_INSUFFICIENT_RESOURCES or the builder's refusal; the frame's
// road goes on either way.
NDIS_STATUS prvmRxHandlePhyHdrFrames(MrxService* s, FlowContext* flow, MpduDesc* mpdu, const UCHAR* phyResult);
// Loop-back (mode 1), MMAC_EV_TX_COMPLETE: each transmitted MSDU (not flushed) is copied,
// header copy and payload, into the loop-back's own kept block and indicated with flags
// 0x34, the channel of the RXON in force and the rate code of the transmit result. A copy
// that does not fit the block is dropped with a breadcrumb. Returns 0 in every case.
NDIS_STATUS prvmRXHandleTxComplete(MacService* service, FlowContext* flow, MacEvent* event);
// The three notifications' records: PHY (0xC0), MPDU (0xC1) and frame (0xC3).
inline NDIS_STATUS prvmRxVokraWiFiSnifferNotifyRcvPhy(MrxService* s, FlowContext* flow, const UCHAR* body,
                                                      ULONG length) {
  return mrxSnifferIndicate(s, flow, RxPhyNotification, body, length);
}
inline NDIS_STATUS prvmRxVokraWiFiSnifferNotifyRcvMpdu(MrxService* s, FlowContext* flow, const UCHAR* body,
                                                       ULONG length) {
  return mrxSnifferIndicate(s, flow, HOST_NTF_RX_MPDU, body, length);
}
inline NDIS_STATUS prvmRxVokraWiFiSnifferNotifyRcvFrame(MrxService* s, FlowContext* flow, const UCHAR* body,
                                                        ULONG length) {
  return mrxSnifferIndicate(s, flow, RxFrameNotification, body, length);
}

// Internals behind mrx_reorder.h.
// A block-ack request on the CRC road, under the service lock; takes the station-table
// lock. False when the frame must be dropped (shorter than a block-ack request).
bool prvmRxHandleCtrlFrameBlockAckReq(MrxService* s, FlowContext* flow, MpduDesc* mpdu);
// A block-ack frame for the transmit sessions: its first 28 bytes go to the scheduler as
// MMAC_EV_BACK_RESPONSE. False for a shorter frame (nothing posted).
bool prvmRxHandleCtrlFrameBlockAck(MrxService* s, FlowContext* flow, const MpduDesc* mpdu);
// The MPDU forwarding step of the MSDU road (security and ready events).
NDIS_STATUS prvmRxIsValidMpduDesc(MrxService* s, FlowContext* flow, MpduDesc* mpdu);
