// The rate-scaling manager: per-station start, reset, transmit results, fixed rates, link speeds and committing tables.
#include "win_driver/framework/trace.h"
#include "win_driver/lower_mac/link_quality/mlq_internal.h"

// Interim: every function below answers without effect until its file is built.

NDIS_STATUS rsMgrInit(RateScalingManager* manager, LinkQualityService* owner, const TlcThresholds* thresholds, const AggMgrParams* agg) {
  manager->owner = owner;
  if (thresholds) manager->thresholds = *thresholds;
  if (agg) manager->agg = *agg;
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS rsMgrInitStation(RateScalingManager*, const PeerControlParams*, UCHAR, UCHAR stationId, TlcStationContext* station) {
  station->stationId = stationId;
  return kTlcChanged;
}

NDIS_STATUS rsMgrResetStation(RateScalingManager*, TlcStationContext*, const TlcChainRssi*) { return NDIS_STATUS_SUCCESS; }

NDIS_STATUS rsMgrSingleTxComplete(RateScalingManager*, const TlcTxComplete*, TlcStationContext*, TlcAddBaDecision* decision) {
  if (decision) RtlZeroMemory(decision, sizeof(*decision));
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS rsMgrAggregatedTxComplete(RateScalingManager*, const TlcAggTxResponse*, TlcStationContext*, TlcAddBaDecision* decision) {
  if (decision) RtlZeroMemory(decision, sizeof(*decision));
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS rsMgrBackResponse(RateScalingManager*, const TlcBaResponse*, TlcStationContext*) { return NDIS_STATUS_SUCCESS; }

NDIS_STATUS rsMgrSetAlgorithmThresholds(RateScalingManager*, const TlcThresholds*) { return NDIS_STATUS_SUCCESS; }

NDIS_STATUS rsMgrSetPeerControlParams(RateScalingManager*, const PeerControlParams*, TlcStationContext*) { return NDIS_STATUS_SUCCESS; }

NDIS_STATUS rsMgrSetFixedRate(RateScalingManager*, RateNFlags, UCHAR) { return NDIS_STATUS_SUCCESS; }

NDIS_STATUS rsMgrUnsetFixedRate(RateScalingManager*, UCHAR) { return NDIS_STATUS_SUCCESS; }

NDIS_STATUS rsMgrSetAggTimeLong(RateScalingManager*, USHORT) { return NDIS_STATUS_SUCCESS; }

ULONG rsMgrGetLinkSpeed(const RateScalingManager*, const TlcStationContext*) { return 0; }

ULONG rsMgrGetMaxLinkSpeed(const RateScalingManager*, const TlcStationContext*) { return 0; }

void mLinkQualFldConstructor(void* field, void*) {
  if (!field) {
    BREADCRUMB();
    return;
  }
  auto* station = static_cast<TlcStationContext*>(field);
  RtlZeroMemory(station, sizeof(*station));
  station->stationId = kTlcStationFree;
  KeInitializeSpinLock(&station->calculator.lock);
  station->calculator.pendingEvent = kTptEvNone;
}
