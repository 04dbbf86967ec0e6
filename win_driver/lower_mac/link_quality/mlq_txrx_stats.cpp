// Transmit and receive statistics: air time, traffic load, packet rate, receive deltas, the last RSSI and the link-statistics collector.
#include "win_driver/framework/trace.h"
#include "win_driver/lower_mac/link_quality/mlq_internal.h"

// Interim: every function below answers without effect until its file is built.

NDIS_STATUS mTxRxStatUpdateTxDuration(TxRxStatistics*, FlowContext*, const TxResSpecifics*, LqAirTimeCounters*, const MmacTxCompleteRecord*, ULONG* outChannelTime, ULONG* outBackoff) {
  if (outChannelTime) *outChannelTime = 0;
  if (outBackoff) *outBackoff = 0;
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS mTxRxStatTxComplete(TxRxStatistics*, FlowContext*, const TxResSpecifics*, ULONG, LqAirTimeCounters*, const MmacTxCompleteRecord*, ULONG* outChannelTime) {
  if (outChannelTime) *outChannelTime = 0;
  return NDIS_STATUS_SUCCESS;
}

LONG mTxRxStatCountPacket(TxRxStatistics* statistics) { return InterlockedIncrement(&statistics->txPacketCount) - 1; }

ULONG prvmLinkQualCalcTxAirTime(const LqTable*, ULONG, ULONG, ULONG) { return 0; }

void mSmartSnifferUpdate(LinkQualityService*, FlowContext*, const MmacTxCompleteRecord*, ULONG) {}
