// The direct-link and voice pieces that the core calls, in their smallest sound form: no
// direct link is ever set up, so each finds nothing to do.
#include "win_driver/upper_mac/qos/hqos_internal.h"

NDIS_STATUS prvhDlsInit(QosService* s) {
  s->dlsState = kDlsInitialized;
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS prvhDlsStart(QosService*, FlowContext*) { return NDIS_STATUS_SUCCESS; }

NDIS_STATUS prvhDlsTeardownRequest(QosService*, FlowContext*, const UCHAR*, ULONG) { return NDIS_STATUS_SUCCESS; }

NDIS_STATUS prvhDlsTeardownAll(QosService*, FlowContext*) { return NDIS_STATUS_SUCCESS; }

NDIS_STATUS prvhDlsProcessActionFrame(QosService*, FlowContext*, const UCHAR*, ULONG) { return NDIS_STATUS_SUCCESS; }

// The BSS description keeps no current rate yet: the minimum-PHY-rate check waits for its
// next reload.
NDIS_STATUS prvHqosGetCurrentPhyRate(QosService*, ULONG*) { return STATUS_UNSUCCESSFUL; }
