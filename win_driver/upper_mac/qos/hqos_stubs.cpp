// The stream-teardown pieces that the core calls, in their smallest sound form: no
// admitted stream is carried over a roam, so each finds nothing to do.
#include "win_driver/upper_mac/qos/hqos_internal.h"

NDIS_STATUS hqosTsMoveActive2Negotiate(QosService*, QosStationRecord*) { return NDIS_STATUS_SUCCESS; }

NDIS_STATUS hqosDeleteTspecAndSendDelTs(QosService*, FlowContext*, QosStationRecord*, ULONG, USHORT) {
  return NDIS_STATUS_SUCCESS;
}

// ---- Traffic-stream carry-over and renegotiation (their smallest form: no stream is ever
// admitted yet, so none is carried, renegotiated, reported or added again) ------------------

NDIS_STATUS prvAddTspecInReassociation(QosService*, FlowContext*, MgmtFrameDescriptor*) { return NDIS_STATUS_SUCCESS; }

bool prvhqosHandleAcmOnReassoc(QosService*, FlowContext*, const TrafficStreamRecord*) { return false; }

NDIS_STATUS prvhqosPurgeOtherStations(QosService*, FlowContext*, const UCHAR*) { return NDIS_STATUS_SUCCESS; }

NDIS_STATUS hqosTsRenegotiateTs(QosService*, FlowContext*, QosStationRecord*) { return NDIS_STATUS_SUCCESS; }

NDIS_STATUS hqosTsNotifyDelTs(QosService*, FlowContext*, const UCHAR*, ULONG, USHORT) { return NDIS_STATUS_SUCCESS; }


// ---- Teardown pieces in their smallest form: no stream takes over a deleted one, and a
// DELTS of the AP waits for the teardown ---------------------------------------------------

bool hqosDetectAggreOnDel(QosService*, FlowContext*, const UCHAR*, ULONG, ULONG) { return false; }

NDIS_STATUS prvDeltsReceived(QosService*, FlowContext*, const UCHAR*, ULONG, const UCHAR*) { return NDIS_STATUS_SUCCESS; }

// The BSS description keeps no current rate yet: the minimum-PHY-rate check waits for its
// next reload.
NDIS_STATUS prvHqosGetCurrentPhyRate(QosService*, ULONG*) { return STATUS_UNSUCCESSFUL; }
