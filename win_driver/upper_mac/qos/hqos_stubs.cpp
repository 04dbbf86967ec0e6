// The traffic-stream, direct-link, voice and TCLAS pieces that the core calls, in their
// smallest sound form: no stream is ever admitted and no direct link is ever set up, so
// each finds nothing to do.
#include "win_driver/upper_mac/qos/hqos_internal.h"

NDIS_STATUS hqosTsMoveActive2Negotiate(QosService*, QosStationRecord*) { return NDIS_STATUS_SUCCESS; }

NDIS_STATUS hqosDeleteTspecAndSendDelTs(QosService*, FlowContext*, QosStationRecord*, ULONG, USHORT) {
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS prvhqosFindTSID(QosService*, MibStationTable*, OsPacket*, ULONG, const UCHAR*, ULONG*, ULONG*, ULONG*,
                            QosStationRecord**) {
  return STATUS_UNSUCCESSFUL;
}

NDIS_STATUS prvhDlsInit(QosService* s) {
  s->dlsState = kDlsInitialized;
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS prvhDlsStart(QosService*, FlowContext*) { return NDIS_STATUS_SUCCESS; }

NDIS_STATUS prvhDlsTeardownRequest(QosService*, FlowContext*, const UCHAR*, ULONG) { return NDIS_STATUS_SUCCESS; }

NDIS_STATUS prvhDlsTeardownAll(QosService*, FlowContext*) { return NDIS_STATUS_SUCCESS; }

NDIS_STATUS prvhDlsProcessActionFrame(QosService*, FlowContext*, const UCHAR*, ULONG) { return NDIS_STATUS_SUCCESS; }

// ---- Traffic-stream carry-over and renegotiation (their smallest form: no stream is ever
// admitted yet, so none is carried, renegotiated, reported or added again) ------------------

NDIS_STATUS prvAddTspecInReassociation(QosService*, FlowContext*, MgmtFrameDescriptor*) { return NDIS_STATUS_SUCCESS; }

bool prvhqosHandleAcmOnReassoc(QosService*, FlowContext*, const TrafficStreamRecord*) { return false; }

void prvCopyTs(QosService*, const TrafficStreamRecord*, TrafficStreamRecord*) {}

NDIS_STATUS prvhqosPurgeOtherStations(QosService*, FlowContext*, const UCHAR*) { return NDIS_STATUS_SUCCESS; }

NDIS_STATUS hqosTsRenegotiateTs(QosService*, FlowContext*, QosStationRecord*) { return NDIS_STATUS_SUCCESS; }

NDIS_STATUS hqosTsNotifyDelTs(QosService*, FlowContext*, const UCHAR*, ULONG, USHORT) { return NDIS_STATUS_SUCCESS; }

NDIS_STATUS prvtsOnAddtsStatusSuccess(QosService*, FlowContext*, QosStationRecord*, ULONG) { return NDIS_STATUS_SUCCESS; }

// ---- Stream steps of the QoS timer (their smallest form: no stream is negotiated,
// admitted or measured yet, so the tick never reaches them; a call is refused) ---------------

NDIS_STATUS prvTsTimerActionAddtsTimeout(QosService*, FlowContext*, const UCHAR*, ULONG, ULONG, ULONG*) {
  return NDIS_STATUS_NOT_SUPPORTED;
}

NDIS_STATUS prvAddtsReqSend(QosService*, FlowContext*, const UCHAR*, const UCHAR*, ULONG, ULONG, UCHAR*) {
  return NDIS_STATUS_NOT_SUPPORTED;
}

NDIS_STATUS prvTSReportStatisticsIndicationSend(QosService*, FlowContext*, const TsMetricsRecord*) {
  return NDIS_STATUS_NOT_SUPPORTED;
}

NDIS_STATUS prvTSReportStatistics2AP(QosService*, FlowContext*, const TsMetricsRecord*) {
  return NDIS_STATUS_NOT_SUPPORTED;
}

// The BSS description keeps no current rate yet: the minimum-PHY-rate check waits for its
// next reload.
NDIS_STATUS prvHqosGetCurrentPhyRate(QosService*, ULONG*) { return STATUS_UNSUCCESSFUL; }
