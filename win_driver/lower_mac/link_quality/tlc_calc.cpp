// The throughput calculator: success-ratio records, the event machine, the rate search and the table builder.
#include "win_driver/framework/trace.h"
#include "win_driver/lower_mac/link_quality/mlq_internal.h"

// Interim: every function below answers without effect until its file is built.

void srMgrAddMultipleSamples(SuccessRatioRecord*, ULONG, ULONG) {}

void srMgrReset(TptCalculator*, BOOLEAN) {}

void tptCalcInit(TptCalculator* calculator, const TlcThresholds* thresholds, const TlcPeerSettings* peerSettings,
                 TlcFlushLimits* flushLimits, UCHAR* timeTrigger, const PeerControlParams* params) {
  calculator->thresholds = thresholds;
  calculator->peerSettings = peerSettings;
  calculator->flushLimits = flushLimits;
  calculator->timeTrigger = timeTrigger;
  if (params) calculator->params = *params;
  calculator->state = kTptCalcIdle;
  calculator->pendingEvent = kTptEvNone;
}

NDIS_STATUS tptCalcHandleEvent(TptCalculator*, ULONG, TlcRate, const TxRateStatistics*, LqTable*) { return NDIS_STATUS_SUCCESS; }

NDIS_STATUS tptCalcResetRateScaling(TptCalculator*, UCHAR, LqTable*) { return NDIS_STATUS_SUCCESS; }

NDIS_STATUS tptCalcChangeAggregationState(TptCalculator*, BOOLEAN, LqTable*) { return NDIS_STATUS_SUCCESS; }

TlcRate prvTptCalcGetMaxRateOfMode(const TptCalculator*, UCHAR) { return kTlcRateNone; }

TlcRate prvTptCalcGetLowestLegacyRate(const TptCalculator*) { return kTlcRateNone; }
