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
NDIS_STATUS prvmICnctRxOnUnAssocCB(PVOID context, const TxReply* reply, PVOID* pair);
NDIS_STATUS prvmICnctRxOnAssocCB(PVOID context, const TxReply* reply, PVOID* pair);
NDIS_STATUS prvmICnctRxOnTimingCB(PVOID context, const TxReply* reply, PVOID* pair);
NDIS_STATUS prvmICnctUpdateBeaconCB(PVOID context, const TxReply* reply, PVOID* pair);
NDIS_STATUS mICnctEvRxOnCmdFill(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS mICnctEvTerminateConnection(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS mICnctEvAtimRequestUpdated(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS mICnctEvUcodeIndicationWhoIsAwake(MacService* service, FlowContext* flow, MacEvent* event);

// ---- micnct_station.cpp ------------------------------------------------------------------
// Counts the station count down once per peer record (spin lock held; the records stay).
void prvmICnctRemoveAllMibStations(IbssConnectionManager* s);
// Deletes every station record and recomputes the highest rates (spin lock held).
NDIS_STATUS micnctEmptyStations(IbssConnectionManager* s, FlowContext* flow);
// One add-station command per peer record, in the flow's arena (spin lock held).
NDIS_STATUS prvmICnctAddAllMibStationTblToUCode(IbssConnectionManager* s, FlowContext* flow, HostCommand** out,
                                                ULONG* count);
NDIS_STATUS prvmICnctAddStationCB(PVOID context, const TxReply* reply, PVOID* pair);
NDIS_STATUS prvmICnctRemoveStationCB(PVOID context, const TxReply* reply, PVOID* pair);
NDIS_STATUS mICnctEvMsduReady(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS mICnctEvStationTableDaemon(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS mICnctEvOidPowerMgmtState(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS mICnctDot11EnumAssociationInfo(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS mICnctDot11SetExcludedMacAddressList(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS mICnctVornStaTbl(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS mICnctEvDeleteStation(MacService* service, FlowContext* flow, MacEvent* event);
