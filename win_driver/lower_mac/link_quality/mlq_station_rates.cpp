// Fixed and lowest rates, power states, wake-on-WLAN, the diagnostic test station and the transmit antennas.
#include "win_driver/framework/trace.h"
#include "win_driver/lower_mac/link_quality/mlq_internal.h"

// Interim: every function below answers without effect until its file is built.

NDIS_STATUS mLinkQualInitQjdSta(MacService*, FlowContext*, MacEvent*) { return NDIS_STATUS_SUCCESS; }

NDIS_STATUS mLinkQualQjdFixedRate(MacService*, FlowContext*, MacEvent*) { return NDIS_STATUS_SUCCESS; }

NDIS_STATUS mLinkQualEvOidSetTxAntennas(MacService*, FlowContext*, MacEvent*) { return NDIS_STATUS_NOT_SUPPORTED; }

NDIS_STATUS mLinkQualAntenaStatus(MacService*, FlowContext*, MacEvent*) { return NDIS_STATUS_SUCCESS; }

NDIS_STATUS mLinkQualEvOidPnpSetPower(MacService*, FlowContext*, MacEvent*) { return NDIS_STATUS_SUCCESS; }

NDIS_STATUS mLinkQualEvWowConfig(MacService*, FlowContext*, MacEvent*) { return NDIS_STATUS_SUCCESS; }
