// Internals of the lower transmit service shared by its files.
#pragma once

#include "win_driver/lower_mac/core/mmac.h"
#include "win_driver/lower_mac/data_path/mtx.h"

inline MtxService* mtxOf(MacService* service) { return reinterpret_cast<MtxService*>(service); }

// The service lock, with the IRQL it saved.
class MtxLock {
 public:
  explicit MtxLock(MtxService* s) : s_(s) { KeAcquireSpinLock(&s_->lock, &s_->lockIrql); }
  // The state the lock's holder left is what the transmit filter sees from now on.
  ~MtxLock() {
    WriteULongRelease(&s_->filterWord, s_->txState | static_cast<ULONG>(s_->panGate) << 8 |
                                           static_cast<ULONG>(s_->mainGate) << 16);
    KeReleaseSpinLock(&s_->lock, s_->lockIrql);
  }
  MtxLock(const MtxLock&) = delete;
  MtxLock& operator=(const MtxLock&) = delete;

 private:
  MtxService* s_;
};

// Handlers: (service, flow, event) -> status; 0xE0020001 for a missing argument.
NDIS_STATUS mtxHandleInitEvent(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS mtxHandleSetupEvent(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS mtxHandleResetInit(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS mtxHandleResetComplete(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS mtxQueuesConfigTlz(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS mtxQueuesConfigCvx(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS mtxHandleRxonSent(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS mtxHandleRadioOffEvent(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS mtxHandleRadioOnEvent(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS mtxHandleTxFlushOid(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS mtxHandlePanTxFlushOid(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS mtxHandleSvOids(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS mtxHandleDropPacket(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS mtxHandlePacketArrayEvent(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS mtxHandleTxPacket(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS mtxHandleMsduParams(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS mtxHandleFragmentationThreshold(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS mtxHandleCompleteFragmentationEvent(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS mtxHandleMpduParams(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS mtxHandleTxCompleteEvent(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS mtxHandleIndicateSendCompleteEvent(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS mtxHandleFreeMmacFragDescEvent(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS mTxEvOidPnpSetPower(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS mDot11AutoConfigEnabled(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS mTxDot11MpduMaxLengthEvent(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS mTxDot11FragmentationThresholdEvent(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS mTxDot11RtsThresholdEvent(MacService* service, FlowContext* flow, MacEvent* event);

// Drops the queued packets of every station of an interface (0 main, 1 PAN, 2 all), with
// the station table's locker held. 0, or the first failure.
NDIS_STATUS prvmTxFlushQueues(MtxService* service, FlowContext* flow, ULONG interfaceNumber);

// ---- Transmit statistics (mtx_stats.cpp) ----------------------------------------------
// PHY block of the association (MIB_CONNECTED_PHY_TYPE; 0 when out of range).
ULONG prvmTxGetPhyParams(MtxService* service);
// One completed fragment, under the service lock: fragment counts, the packet's retries,
// the PHY's ACK failures and, when the fragment went with RTS, its RTS outcome (the
// result's RTS failures against the command's RTS limit).
void prvmTxUpdatePerFragStats(MtxService* service, TxPacketInfo* info, const UCHAR* header, ULONG phyIndex,
                              ULONG retries, bool delivered, bool rtsUsed, ULONG rtsFailures, ULONG rtsLimit);
// One completed MSDU, once, under the service lock; nothing for a flushed MSDU or one
// whose fragments brought no result. The per-rate ordinals follow the rate word and the
// sent RXON's flags.
void prvmTxUpdateStatOrdinals(MtxService* service, const TxPacketInfo* info, bool hadResult, const UCHAR* header,
                              ULONG phyIndex, ULONG frameLength, ULONG queueId, ULONG rateWord, ULONG rxonFlags);
// Adds the backoff of `retries` on the category's queue to MIB_TX_BACKOFF_TOTAL, under the
// service lock, from the service's copies of the backoff table and the queue map (0
// without a table or a queue row). 0.
NDIS_STATUS prvmTxUpdateBackoffOrdinal(MtxService* service, ULONG retries, ULONG accessCategory);
// The hardware queue of an access category from the service's copy of MIB_VL_AC_QUEUE_MAP,
// under the service lock; 0xFFFFFFFF for a category above 3 or no map.
ULONG prvmTxAcQueueLocked(MtxService* service, ULONG accessCategory);
// Sets or clears the CTS-to-self bit of the staged RXON (MAC types 2 and 3) and asks for
// an RXON update. 0; STATUS_UNSUCCESSFUL without a staged RXON.
NDIS_STATUS mtxSetCtsToSelfInRxOnCmd(MtxService* service, FlowContext* flow, ULONG value);
NDIS_STATUS mtxHandleDot11Statistics(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS mtxHandleDot11StatisticsReset(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS mtxHandleDot11EnumAssocInfo(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS mtxHandleGenStatistics(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS mtxHandleOidCtsToSelf(MacService* service, FlowContext* flow, MacEvent* event);

// ---- Control frames, queue statistics, IBSS announcements (mtx_ctrl.cpp) ---------------
// Builds the 20-byte block-ack request and hands it to the scheduler as a raw frame.
// 0; STATUS_UNSUCCESSFUL without pool or arena memory; 0xE0020001.
NDIS_STATUS prvmTxGenerateBackReq(MtxService* service, FlowContext* flow, const UCHAR* peer, USHORT startSequence,
                                  ULONG tid, UCHAR stationIndex);
// A completed MSDU of an IBSS: its station's announcement bit, and after a failure the
// station's power-save flag cleared in the microcode. Takes the station table's locker.
NDIS_STATUS prvmTxAtimTxComplete(MtxService* service, FlowContext* flow, MmacFragDesc* descriptor,
                                 const TxResSpecifics* result);
NDIS_STATUS mtxHandleTxCtrlFrame(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS mTxSendBar(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS mtxQueuesStats(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS mtxHandleAtimTxCompleteEvent(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS mtxWhoIsAwake(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS mTxPanClientAssociation(MacService* service, FlowContext* flow, MacEvent* event);
// The response and protection rates of a fragment that rate selection left unset: the
// basic rate of its PHY.
void prvmTxDefaultResponseRate(MmacFragDesc* descriptor);

// ---- Block-ack MPDUs (mtx_ba.cpp; helpers in mtx_send.cpp) -------------------------------
// Copies the header (and the LLC behind it) behind the TxCommand; false when it cannot fit.
bool mtxCopyHeader(MmacFragDesc* d, const TxPacketInfo* info);
// The MSDU is done: MMAC_EV_PACKET_RELEASE, its indication with `status`, the descriptor's
// release, in that order.
void mtxPostMsduDone(FlowContext* flow, MacPacket* packet, const TxPacketInfo* info, ULONG status, MmacFragDesc* d);
void mtxPostFreeFragDesc(FlowContext* flow, MmacFragDesc* d);
NDIS_STATUS mtxHandleSchedAckTxPacket(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS mtxHandleSchedAckTxCompleteEvent(MacService* service, FlowContext* flow, MacEvent* event);

// Internals behind mtx.h.
// The transmit filter: whether a frame with this 802.11 frame control word, of port 1 or
// not, is to be dropped in the current state. No lock (a racing state change is seen at
// the next packet); any IRQL.
bool prvmTxFilterPackets(const MtxService* service, USHORT frameControl, bool panPort);
// Splits the MSDU of `descriptor` (its MAC header `header`, `headerLength` bytes) by the
// threshold into `list`: the descriptor first, further descriptors from the VokG
// lookaside list. 0; STATUS_INSUFFICIENT_RESOURCES (the further fragments freed) when a
// block cannot be had; STATUS_UNSUCCESSFUL (the further fragments freed) when the MSDU
// needs more than 16 fragments; 0xE0020001 for a missing argument.
NDIS_STATUS prvmTxGenerateFragments(MtxService* service, FlowContext* flow, MmacFragDesc* descriptor,
                                    const UCHAR* header, ULONG headerLength, FragmentList* list, ULONG threshold);
// Acknowledgement, station index, protection, QoS policy and frame class of one fragment,
// under the station table's locker. 0, or 0xE0020001.
NDIS_STATUS prvmTxFragMpduParams(MtxService* service, FlowContext* flow, MmacFragDesc* descriptor, ULONG port);
// Rate, retry limits and protection from the station's rate record and the diagnostic
// ordinals, under the station table's locker. 0; STATUS_UNSUCCESSFUL without a station
// even by the broadcast address; 0xC0010015 for an out-of-range diagnostic override
// (rate and retries already set).
NDIS_STATUS prvmTxFlagsSelection(MtxService* service, FlowContext* flow, MmacFragDesc* descriptor);
NDIS_STATUS prvmTxHTFlagsSelection(MtxService* service, FlowContext* flow, MmacFragDesc* descriptor);
