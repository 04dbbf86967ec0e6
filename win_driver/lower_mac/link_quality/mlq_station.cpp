// Station rate-scaling control: the manager's set-up, stations started, updated and reset, transmit results and block-ack reports, slots sent.
#include "win_driver/framework/trace.h"
#include "win_driver/lower_mac/link_quality/mlq_internal.h"

// Interim: every function below answers without effect until its file is built.

NDIS_STATUS prvmLinkQualInitRSMgr(LinkQualityService*, UCHAR* outValidAntennas) {
  if (outValidAntennas) *outValidAntennas = kAntennaA;
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS prvmLinkQualResetStations(LinkQualityService*, ULONG, FlowContext*) { return NDIS_STATUS_SUCCESS; }

NDIS_STATUS mLinkQualEvTxComplete(MacService*, FlowContext*, MacEvent*) { return NDIS_STATUS_SUCCESS; }

NDIS_STATUS mLinkQualEvAggregatedTxResponse(MacService*, FlowContext*, MacEvent*) { return NDIS_STATUS_SUCCESS; }

NDIS_STATUS mLinkQualEvBaResponse(MacService*, FlowContext*, MacEvent*) { return NDIS_STATUS_SUCCESS; }

NDIS_STATUS mLinkQualNewStationAdded(MacService*, FlowContext*, MacEvent*) { return NDIS_STATUS_SUCCESS; }

NDIS_STATUS mLinkQualStationUpdated(MacService*, FlowContext*, MacEvent*) { return NDIS_STATUS_SUCCESS; }

NDIS_STATUS mLinkQualEvRxOnCommandSent(MacService*, FlowContext*, MacEvent*) { return NDIS_STATUS_SUCCESS; }

NDIS_STATUS mLinkQualEvStartJoinReq(MacService*, FlowContext*, MacEvent*) { return NDIS_STATUS_SUCCESS; }
