// The aggregation manager: per-TID load, block-ack session requests and their status.
#include "win_driver/framework/trace.h"
#include "win_driver/lower_mac/link_quality/mlq_internal.h"

// Interim: every function below answers without effect until its file is built.

NDIS_STATUS rsMgrOidAddBa(RateScalingManager*, UCHAR, TlcStationContext*, TlcAddBaDecision* decision) {
  if (decision) RtlZeroMemory(decision, sizeof(*decision));
  return 1;
}

NDIS_STATUS rsMgrOidDelba(RateScalingManager*, UCHAR, TlcStationContext*, TlcDelbaDecision* decision) {
  if (decision) RtlZeroMemory(decision, sizeof(*decision));
  return 1;
}

NDIS_STATUS rsMgrBAStatus(RateScalingManager*, UCHAR, TlcStationContext*, ULONG, TlcAddBaDecision* decision) {
  if (decision) RtlZeroMemory(decision, sizeof(*decision));
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS rsMgrOidRemotAddBAStatus(RateScalingManager*, UCHAR, TlcStationContext*) { return NDIS_STATUS_SUCCESS; }

NDIS_STATUS rsMgrOidRemotDelBAStatus(RateScalingManager*, UCHAR, TlcStationContext*) { return NDIS_STATUS_SUCCESS; }
