// Pieces shared by the connection service's own files.
#pragma once

#include "win_driver/framework/trace.h"
#include "win_driver/hardware/mhiff.h"
#include "win_driver/lower_mac/core/mcnct.h"
#include "win_driver/lower_mac/core/mmac.h"
#include "win_driver/lower_mac/core/msys.h"

// Value indices of the registry integers the service reads.
constexpr ULONG kRegConnectionPriority = 0;
constexpr ULONG kRegBandType = 1;
constexpr ULONG kRegModulationType = 2;
constexpr ULONG kRegDiversity11a = 27;
constexpr ULONG kRegDiversity11b = 28;
constexpr ULONG kRegDiversity11g = 29;
constexpr ULONG kRegCtsToItself = 32;
constexpr ULONG kRegFixedLongPreamble = 49;
constexpr ULONG kRegTGeEnableBits = 61;
constexpr ULONG kRegApsdTriggerMode = 70;
constexpr ULONG kRegApsdTriggerQueues = 71;
constexpr ULONG kRegApsdTid = 73;
constexpr ULONG kRegPibssShortSlot = 76;
constexpr ULONG kRegIEEE11nMode = 78;
constexpr ULONG kRegChannelWidth52 = 80;
constexpr ULONG kRegChannelWidth24 = 81;
constexpr ULONG kRegMIMOPowerSaveMode = 82;
constexpr ULONG kRegShortGICapabilities = 83;
constexpr ULONG kRegGreenFieldCapable = 84;
constexpr ULONG kRegMpduDensity = 85;
constexpr ULONG kRegExtensionChannelOffset = 86;
constexpr ULONG kRegRxAmpduFactor = 87;
constexpr ULONG kRegForceDisableFatIn24 = 89;
constexpr ULONG kRegRlcChainSettings = 94;
constexpr ULONG kRegTlcFixedRateFlags = 101;
constexpr ULONG kRegNoisyPlatformCmdSend = 137;
constexpr ULONG kRegNoisyPlatformFirst = 138;  // NoisyPlatformDisabled .. OfdmMinSensitivity
constexpr ULONG kRegPibssTggProtection = 150;
constexpr ULONG kRegForceBcnAware = 169;

constexpr NDIS_STATUS kStatusNotInfrastructure = NDIS_STATUS_DEVICE_FAILED;  // not an ESS beacon

// The SM power-save value of each MIMOPowerSaveMode.
constexpr ULONG kSmPowerSaveOfMode[4] = {3, 0, 1, 3};

inline ConnectionService* mcnctOf(MacService* s) { return reinterpret_cast<ConnectionService*>(s); }
inline ULONG mcnctOrd(ConnectionService* s, ULONG ordinal) { return mibOrdTblGet(s->head.ordTable, ordinal); }
inline NDIS_STATUS mcnctSetOrd(ConnectionService* s, ULONG ordinal, ULONG value) {
  return mibOrdTblSet(s->head.ordTable, ordinal, value);
}
inline ULONG mcnctReg(ConnectionService* s, ULONG index) { return mibRegTblGet(s->head.regIntTable, index); }
ULONG mcnctJoinKind(const ConnectionService* s);
ULONG mcnctJoinBand(const ConnectionService* s);
inline UCHAR mcnctJoinHt(const ConnectionService* s) { return s->joinRequest[kJoinHtFlagOffset]; }
inline ULONG mcnctState(ConnectionService* s) { return static_cast<ULONG>(ReadLongAcquire(&s->state)); }
inline void mcnctSetState(ConnectionService* s, ULONG state) {
  InterlockedExchange(&s->state, static_cast<LONG>(state));
}

// The lockers of the variable-length table, and of the station table with it, held for
// a scope and released before any command is sent.
class McnctLock {
 public:
  McnctLock(Mib* mib, bool stations) : mib_(mib) {
    request_ = MibLockRequest{};
    request_.varLenTable = mib ? mib->varLenTable : nullptr;
    if (stations) request_.staTable = mib ? mib->staTable : nullptr;
  }
  ~McnctLock() { Release(); }
  McnctLock(const McnctLock&) = delete;
  McnctLock& operator=(const McnctLock&) = delete;
  bool Acquire() {
    if (!mib_ || held_) return held_;
    held_ = imibAquireTblLock(mib_, &request_) == NDIS_STATUS_SUCCESS;
    return held_;
  }
  void Release() {
    if (held_) imibReleaseTblLock(mib_, &request_);
    held_ = false;
  }

 private:
  Mib* mib_;
  MibLockRequest request_;
  bool held_ = false;
};

// A variable-length value of at least `length` bytes, or none (locker held).
void* mcnctVarLen(Mib* mib, ULONG slot, ULONG length);
inline RxOnParams* mcnctRxOn(Mib* mib, ULONG slot) {
  return static_cast<RxOnParams*>(mcnctVarLen(mib, slot, sizeof(RxOnParams)));
}
inline BeaconRecord* mcnctBeacon(Mib* mib, ULONG slot) {
  return static_cast<BeaconRecord*>(mcnctVarLen(mib, slot, kBeaconRecordLength));
}

// The request of an OID-raised event, or none (breadcrumb).
OidEventRequest* mcnctRequest(MacEvent* event);
// A request buffer of at least `needed` bytes: 0; 0xC0010015 without a buffer; 0xC0010014
// with `needed` written back when it is shorter.
NDIS_STATUS mcnctCheckBuffer(OidEventRequest* request, ULONG needed);
// Posts into the flow, or starts a new lower-MAC flow when there is none.
NDIS_STATUS mcnctPost(ConnectionService* s, FlowContext* flow, ULONG eventId, const void* data, ULONG length);
void mcnctIndicate(ConnectionService* s, ULONG code, const void* data, ULONG length);

// ---- RXON (mcnct_rxon.cpp) -------------------------------------------------------------
NDIS_STATUS mcnctPrvInitRxOnCmd(ConnectionService* s);
NDIS_STATUS mcnctPrvRxOnCmdUpdated(ConnectionService* s, FlowContext* flow);
NDIS_STATUS mcnctPrvPostRxOnFillAndUpdate(ConnectionService* s, FlowContext* flow);
NDIS_STATUS mcnctPrvRxOnTimingCmd(ConnectionService* s, FlowContext* flow);
NDIS_STATUS mcnctCbRxOnCmd(PVOID context, const TxReply* reply, PVOID* pair);
NDIS_STATUS mcnctCbRxOnAssocCmd(PVOID context, const TxReply* reply, PVOID* pair);
NDIS_STATUS mcnctCbRxOnCmdSV(PVOID context, const TxReply* reply, PVOID* pair);
NDIS_STATUS mcnctHandleEvRxOnCmdUpdated(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS mcnctHandleEvRxOnCmdUpdatedSV(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS mcnctHandleOidVokraPreambleMode(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS mcnctHandleEvRadioOn(MacService* service, FlowContext* flow, MacEvent* event);

// ---- Stations (mcnct_station.cpp) ------------------------------------------------------
NDIS_STATUS mCnctUtilAddBroadCast(ConnectionService* s, FlowContext* flow, const RxOnParams* rxOn, ULONG context,
                                  HostCommand* out);
NDIS_STATUS mcnctPrvRestoreAllStations(ConnectionService* s, FlowContext* flow);
NDIS_STATUS mcnctCbAddStaCmd(PVOID context, const TxReply* reply, PVOID* pair);
NDIS_STATUS mcnctCbAddStaCmdBrdcstAddr(PVOID context, const TxReply* reply, PVOID* pair);
NDIS_STATUS mcnctHandleOidAddLink(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS mcnctHandleOidRemoveLink(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS mcnctHandleEvDeleteStation(MacService* service, FlowContext* flow, MacEvent* event);

// ---- Join and the connection's life (mcnct_join.cpp) -----------------------------------
// Copies a beacon into a stored record: fixed fields and buffer, lists repointed into the
// copy's buffer from the copy's own nodes; elements outside the source's buffer dropped.
void mcnctPrvCopyParsedBeacon(const UCHAR* source, ULONG sourceLength, BeaconRecord* destination);
void mcnctPrvEmptyBeacon(BeaconRecord* record);
NDIS_STATUS mcnctPrvHandleBeaconInfoElement(ConnectionService* s, FlowContext* flow, UCHAR* changed,
                                            UCHAR* widthChanged);
NDIS_STATUS mcnctPrvTermination(ConnectionService* s, FlowContext* flow);
NDIS_STATUS mcnctHandleOidJoinReq(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS mcnctHandleOidPostJoinReq(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS mcnctHandleOidTerminationReq(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS mcnctHandleEvReassociation(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS mcnctHandleOidBssTableActiveEntryChanged(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS mcnctHandleOidBeaconOrdinalUpdated(MacService* service, FlowContext* flow, MacEvent* event);


// ---- HT, chains, SM power save (mcnct_ht.cpp) ------------------------------------------
NDIS_STATUS mcnctPrvHtInit(ConnectionService* s);
NDIS_STATUS mcnctPrvRxChainInit(ConnectionService* s);
NDIS_STATUS mcnctPrvInitRxOnHtData(ConnectionService* s, ULONG band, RxOnParams* rxOn);
NDIS_STATUS mcnctPrvFillHtIeInRxOn(ConnectionService* s, const ParsedBeacon* beacon, RxOnParams* rxOn,
                                   UCHAR* smChanged);
NDIS_STATUS mcnctPrvIsFatTxAllowed(ConnectionService* s, const ParsedBeacon* beacon, UCHAR* allowed);
// The HT fields of a station: into the record, and into `body` (the record's own body or
// the copy being built).
NDIS_STATUS mcnctPrvFillAddStaHtInfo(ConnectionService* s, FlowContext* flow, const ParsedBeacon* beacon,
                                     MmacStationInfo* info, AddStaParams* body);
NDIS_STATUS mCnctUtilPibssFillAddStaHtInfo(ConnectionService* s, MmacStationInfo* info, AddStaParams* body);
NDIS_STATUS mCnctUtilSetFixedRateFlags(Mib* mib, AddStaParams* body);
NDIS_STATUS mcnctPrvRxOnChainSelection(ConnectionService* s, RxOnParams* rxOn);
void mcnctPrvUpdateDefaultRxChainCounts(ConnectionService* s, const RxOnParams* rxOn);
NDIS_STATUS mcnctPrvUpdateMimoPowerSaveMode(ConnectionService* s, UCHAR noReport, UCHAR* changed);
ULONG mcnctRxChainModeOf(ULONG word);
NDIS_STATUS mcnctHandleOidHtActionRcvd(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS mcnctHandleSendMimoPsActionFrm(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS mcnctHandleEvCamPowerState(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS mcnctHandleDisconnAntCalibDone(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS mcnctHandleSvOidRLCParams(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS mcnctHandleEvCrcOk(MacService* service, FlowContext* flow, MacEvent* event);

// ---- U-APSD record (mcnct_apsd.cpp) ----------------------------------------------------
NDIS_STATUS mcnctPrvInitApsdCmdOrdinal(ConnectionService* s);
NDIS_STATUS mcnctHandleOidVokraApsd(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS mcnctHandleOidVokraApsdDeepSleepMode(MacService* service, FlowContext* flow, MacEvent* event);
