// Throughput statistics: transmit results, aggregates and block-ack responses counted per link-quality table index.
#include "win_driver/framework/trace.h"
#include "win_driver/lower_mac/link_quality/mlq_internal.h"

// Interim: every function below answers without effect until its file is built.

NDIS_STATUS tptStatsCollectSingleTXComplete(const TptStatsConfig*, PendingAggregate*, const TlcTxComplete*, ULONG, TxRateStatistics*) { return NDIS_STATUS_SUCCESS; }

NDIS_STATUS tptStatsCollectAggTXResponse(const TptStatsConfig*, PendingAggregate*, const TlcAggTxResponse*, TxRateStatistics*) { return NDIS_STATUS_SUCCESS; }

NDIS_STATUS tptStatsCollectBackResponse(const TptStatsConfig*, PendingAggregate*, const TlcBaResponse*, TxRateStatistics*) { return NDIS_STATUS_SUCCESS; }

NDIS_STATUS tptStatsClearStatstics(TxRateStatistics* statistics) {
  if (statistics) RtlZeroMemory(statistics, sizeof(*statistics));
  return NDIS_STATUS_SUCCESS;
}
