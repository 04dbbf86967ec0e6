// Internals of the lower transmit service shared by its files.
#pragma once

#include "win_driver/lower_mac/core/mmac.h"
#include "win_driver/lower_mac/data_path/mtx.h"

inline MtxService* mtxOf(MacService* service) { return reinterpret_cast<MtxService*>(service); }

// The service lock, with the IRQL it saved.
class MtxLock {
 public:
  explicit MtxLock(MtxService* s) : s_(s) { KeAcquireSpinLock(&s_->lock, &s_->lockIrql); }
  ~MtxLock() { KeReleaseSpinLock(&s_->lock, s_->lockIrql); }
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
