// Pieces shared by the IBSS connection service's own files.
#pragma once

#include "win_driver/framework/trace.h"
#include "win_driver/lower_mac/core/mcnct_internal.h"
#include "win_driver/lower_mac/core/micnct.h"

inline IbssConnectionManager* micnctOf(MacService* s) { return reinterpret_cast<IbssConnectionManager*>(s); }
inline ULONG micnctOrd(IbssConnectionManager* s, ULONG ordinal) { return mibOrdTblGet(s->head.mib->ordTable, ordinal); }
inline NDIS_STATUS micnctSetOrd(IbssConnectionManager* s, ULONG ordinal, ULONG value) {
  return mibOrdTblSet(s->head.mib->ordTable, ordinal, value);
}
inline ULONG micnctReg(IbssConnectionManager* s, ULONG index) { return mibRegTblGet(s->head.mib->regIntTable, index); }

// The service's spin lock; it comes before the MIB's table lockers.
inline void micnctAcquire(IbssConnectionManager* s) {
  mibCheckOwnLockOrder(s->head.mib);
  NdisAcquireSpinLock(&s->lock);
}

constexpr UCHAR kIeIdErp = 42;

// A bounded view of an element's body.
struct McnctIeView {
  const UCHAR* body;
  ULONG length;
};
// The first element `id` of a laid-out management frame (header and fixed fields first);
// the walk stops at an element that runs past `length`.
bool micnctFindIe(const UCHAR* frame, ULONG length, UCHAR id, McnctIeView* out);

// ---- micnct_service.cpp ------------------------------------------------------------------
// Lists the pending stations and sends the ATIM request (nothing with ATIM window 0 or
// the radio gate not ready). Takes the spin lock.
NDIS_STATUS micnctAtimRequest(IbssConnectionManager* s, FlowContext* flow);
NDIS_STATUS micnctCbRxOnUnAssoc(PVOID context, const TxReply* reply, PVOID* pair);
NDIS_STATUS micnctCbRxOnAssoc(PVOID context, const TxReply* reply, PVOID* pair);
NDIS_STATUS micnctCbRxOnTiming(PVOID context, const TxReply* reply, PVOID* pair);
NDIS_STATUS micnctCbUpdateBeacon(PVOID context, const TxReply* reply, PVOID* pair);
NDIS_STATUS micnctEvRxOnCmdFill(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS micnctEvTerminateConnection(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS micnctEvAtimRequestUpdated(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS micnctEvWhoIsAwake(MacService* service, FlowContext* flow, MacEvent* event);

// ---- micnct_station.cpp ------------------------------------------------------------------
// Counts the station count down once per peer record (spin lock held; the records stay).
void micnctCountDown(IbssConnectionManager* s);
// Deletes every station record and recomputes the highest rates (spin lock held).
NDIS_STATUS micnctEmptyStations(IbssConnectionManager* s, FlowContext* flow);
// One add-station command per peer record, in the flow's arena (spin lock held).
NDIS_STATUS micnctBuildAllAddStations(IbssConnectionManager* s, FlowContext* flow, HostCommand** out, ULONG* count);
NDIS_STATUS micnctCbAddStation(PVOID context, const TxReply* reply, PVOID* pair);
NDIS_STATUS micnctCbRemoveStation(PVOID context, const TxReply* reply, PVOID* pair);
NDIS_STATUS micnctEvMsduReady(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS micnctEvStationTableDaemon(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS micnctEvOidPowerMgmtState(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS micnctEvEnumAssociationInfo(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS micnctEvExcludedMacList(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS micnctEvVornStationTable(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS micnctEvDeleteStation(MacService* service, FlowContext* flow, MacEvent* event);
