// The QoS service's record and the operations its files share.
#pragma once

#include <cstring>

#include "win_driver/framework/memory.h"
#include "win_driver/framework/mib.h"
#include "win_driver/framework/packet.h"
#include "win_driver/lower_mac/core/mmac_ordinals.h"
#include "win_driver/upper_mac/qos/hqos.h"

constexpr ULONG kQosStaRecordSize = sizeof(QosStationRecord);
constexpr char kQosStaTableName[] = "PrvQosStaTbl ";  // the trailing blank is the name's

// qosState.
constexpr ULONG kQosStateNone = 0;
constexpr ULONG kQosStateGettingReady = 1;
constexpr ULONG kQosStateActive = 2;
// qosStyle.
constexpr ULONG kQosStyle80211e = 1;
constexpr ULONG kQosStyleWmm = 2;
constexpr ULONG kQosStyleWmmSa = 3;
// ibssQosStyle.
constexpr ULONG kIbssQosNone = 0;
constexpr ULONG kIbssQosWmm = 1;
constexpr ULONG kIbssQos80211e = 2;

constexpr ULONG kQosNoFixedTid = 17;
constexpr ULONG kQosTsidNone = 0xFFFFFFFF;
constexpr ULONG kQosClassifyMethodsMax = 9;
constexpr ULONG kQosDscpValues = 64;
constexpr ULONG kQosInactivityTimeoutMs = 10000;
constexpr ULONG kQosPowerVoterIndex = 2;
constexpr USHORT kQosDeleteReasonLinkDown = 36;

// Upper registry rows (integers) and string row the service reads.
constexpr ULONG kRegFixedTid = 6;
constexpr ULONG kRegTGeEnableBits = 7;
constexpr ULONG kRegBlockAckTimeout = 9;
constexpr ULONG kRegRxBlockAckTimeout = 10;
constexpr ULONG kRegBlockAckBufferSize = 11;
constexpr ULONG kRegQosTimerQuantum = 12;
constexpr ULONG kRegAddtsFailureTimeout = 13;
constexpr ULONG kRegAddbaFailureTimeout = 14;
constexpr ULONG kRegTsStatisticsReport = 15;
constexpr ULONG kRegIbssQosEnabled = 16;
constexpr ULONG kRegTsTimeCheckMinPhyRate = 17;
constexpr ULONG kRegApsdTriggerQueues = 105;
constexpr ULONG kRegRxAddbaDisable = 141;
constexpr ULONG kRegStrQosClassMap = 11;
constexpr ULONG kTGeQosOn = 0x1;
constexpr ULONG kTGeImmediateBlockAck = 0x2;
constexpr ULONG kTGeDelayedBlockAck = 0x4;
constexpr ULONG kTGeHcca = 0x8;
constexpr ULONG kTGeUapsd = 0x10;

// Upper ordinals.
constexpr ULONG kQosOrdAdmittedTsCount = 45;     // MIB_ADMITTED_TS_COUNT
constexpr ULONG kQosOrdBlockAckSessions = 46;
constexpr ULONG kQosOrdLastQosActivity = 67;     // MIB_LAST_QOS_ACTIVITY_TIME, ms
// Lower ordinals (with MIB_QOS_POWER_SAVE_STATE and MIB_APSD_ENABLED).
constexpr USHORT kQosLowerBcastStationIndex = 1384;  // the IBSS's group-frame station index

// Internal commands of the lower MAC that only this service sends.
constexpr ULONG MMAC_CMD_QOS_705 = 0xFF000705;

// The 8-byte power-save vote of MMAC_CMD_POWER_MGMT_STATE and MMAC_CMD_IBSS_POWER_MGMT_STATE.
struct QosPowerVote {
  UCHAR allowed;
  UCHAR allowed2;  // always 1
  USHORT reserved;
  ULONG voter;     // kQosPowerVoterIndex
};
static_assert(sizeof(QosPowerVote) == 8);

// MMAC_CMD_QOS_705: the DELBA of a torn-down session.
#pragma pack(push, 1)
struct QosDelbaCommand {
  USHORT delbaParamSet;  // TID << 12 | initiator << 11
  USHORT reason;
  UCHAR peer[6];
  USHORT reserved;
};
// MMAC_CMD_DELTS.
struct QosDeltsCommand {
  UCHAR tsInfo[3];
  UCHAR reserved;
  USHORT reason;
};
#pragma pack(pop)
static_assert(sizeof(QosDelbaCommand) == 12 && sizeof(QosDeltsCommand) == 6);

// Direct-link slot and the voice-over-WLAN request (owned by the direct-link and voice
// code; the core clears and walks them).
constexpr ULONG kDlsInitialized = 0;
constexpr ULONG kDlsEnabled = 1;
constexpr ULONG kDlsAllowed = 2;
constexpr ULONG kDlsLinkSlots = 4;
struct DlsLinkSlot {
  UCHAR peer[6];  // the null address marks a free slot
  ULONG responseTimeoutTu;
  ULONG linkTimeoutSec;
  ULONG state;
  ULONG countdown;
  ULONG timerEvent;
  ULONG64 lastUpdate;  // system time, 100 ns
};
struct VowRequestRecord {
  UCHAR peer[6];  // the null address marks a free record
  ULONG state;
  ULONG timeout;
};
constexpr ULONG kSlsLinkRecords = 4;
struct SlsLinkRecord {
  UCHAR inUse;
  UCHAR useDirect;
  UCHAR forced;
  ULONG state;
  ULONG apPathCost;      // air time per byte × 100, own→AP plus AP→peer; 0 = not measured
  ULONG directPathCost;  // air time per byte × 100, own→peer; 0 = not measured
  ULONG probeDirectCountdown;
  ULONG probeIndirectCountdown;
  UCHAR peer[6];
};

constexpr ULONG kMediumTimeSlots = 3;
constexpr ULONG kMediumTimeCounters = 6;

// The service record, zeroed at creation. Field order is the record's; the direct-link,
// voice and medium-time fields belong to their own code.
struct QosService {
  MacService head;
  ULONG qosState;  // kQosState*; under `lock`
  ULONG qosStyle;  // kQosStyle*
  MibSpinLockRecord lock;
  // Traffic-stream fields.
  UCHAR currentSchedule[14];
  UCHAR apsdStreamActive;
  ULONG edcaParamSetCount;  // the low 4 bits of the AP's QoS-info byte
  AcParamRecord acParams[4];  // by ACI: 0 best effort, 1 background, 2 video, 3 voice
  ULONG fixedTid;             // kQosNoFixedTid: classify each frame
  MibStationTable* staTable;  // "PrvQosStaTbl "
  UCHAR qosTimerInUse;            // this service started the QoS timer; under `lock`
  UCHAR connectionEventsEnabled;  // group C is subscribed
  volatile LONG qosTimerArmed;    // the adapter's QoS timer is armed (hqosSetQosTimer)
  ULONG admittedTsCount;          // copy of upper ordinal 45
  ULONG blockAckSessionCount;     // copy of upper ordinal 46
  volatile LONG lowerOriginatorEnds;  // originator ends the scheduler reported and counted off
  // Video or voice was seen less than 10 s ago, and the last vote sent. Each changes by
  // compare-and-exchange, so a change is made (and its vote sent) by one flow only.
  volatile LONG qosTrafficActive;
  volatile LONG powerSaveAllowed;
  // MIB views.
  Mib* mib;
  MibRegIntTable* regIntTable;
  MibBssTable* bssTable;
  MibOrdinalTable* ordTable;
  MibVarLenOrdinalTable* varLenTable;
  UCHAR qosInfo;
  ULONG bssType;  // 1 infrastructure; 0 and 2 independent
  ULONG minPhyRateCheckPeriod;  // TU
  UCHAR reAddtsPending[8];      // TSID 8-15
  UCHAR apAddress[6];
  UCHAR dscpToUp[kQosDscpValues];
  UCHAR classifyMethodCount;
  UCHAR classifyMethods[kQosClassifyMethodsMax];  // 0 DSCP table, 1 parser priority, 2 WMM information
  UCHAR uapsdRequested;
  ULONG uapsdDeepSleep;
  ULONG ibssQosStyle;  // kIbssQos*
  UCHAR qosRoamTriggerClear;
  // Direct links, smart link selection and voice.
  ULONG dlsState;
  ULONG dlsEnabled;
  ULONG dlsResponseTimeout;
  ULONG dlsTimeoutCounter;
  DlsLinkSlot dlsLinks[kDlsLinkSlots];
  LONG dlsActiveLinkCount;
  UCHAR dlsRefusedPeer[6];
  UCHAR ownAddress[6];
  VowRequestRecord vowRequests[4];
  // Smart link selection. The slots, the request records and the SLS records change under
  // `lock`; slsRecordsInUse mirrors slsLinkCount for the lock-free transmit check.
  ULONG slsEnabled;
  ULONG slsEnabledOnRecipient;
  ULONG slsForcedToDirect;
  ULONG slsLinkCount;
  ULONG slsForcedLinkCount;
  ULONG slsDecisionPeriod;  // seconds
  SlsLinkRecord slsLinks[kSlsLinkRecords];
  volatile LONG slsRecordsInUse;
  ULONG64 terminateTime;  // system time (100 ns) of a termination with reason 11; 0 = none
  ULONG reconnectDurationMs;
  UCHAR enabledQosProtocolFlags;  // bit 0 WMM, bit 1 802.11e
  // Medium time.
  ULONG mediumTimeSamples[kMediumTimeSlots][kMediumTimeCounters];
  RingIndex* mediumTimeRing;
  ULONG mediumTimeSampleCount;
  ULONG64 lastMediumTimeAnalysis;
  UCHAR acParamsOverridden[4];
  ULONG rxAddbaDisabled[kQosTidRecords];
};
static_assert(offsetof(QosService, head) == 0);
static_assert(sizeof(((QosService*)nullptr)->dscpToUp) + sizeof(((QosService*)nullptr)->classifyMethodCount) +
                      sizeof(((QosService*)nullptr)->classifyMethods) ==
                  74 &&
              offsetof(QosService, classifyMethods) == offsetof(QosService, dscpToUp) + 65,
              "the initialisation zeroes the map, the count and the methods as one block of 74 bytes");

inline QosService* qosOf(MacService* service) { return reinterpret_cast<QosService*>(service); }

// The user priority's (or TID's) access category, 0-17: 4 for the stream TIDs 8-15; and an
// access category's canonical user priority.
constexpr ULONG kAcBestEffort = 0;
constexpr ULONG kAcBackground = 1;
constexpr ULONG kAcVideo = 2;
constexpr ULONG kAcVoice = 3;
constexpr ULONG kAcNone = 4;
extern const ULONG upToAc[18];
extern const UCHAR acToUp[4];

// ---- Service core (hqos_service.cpp) ------------------------------------------------------
// The lock of the record: the own lock through the MIB's request, and with staTable the
// station table's locker after it, entered exclusive (the classification's shared readers
// drained). Up to DISPATCH_LEVEL; no call down or out while held.
struct QosLock {
  QosLock(QosService* s, bool ownLock, bool staTable);
  ~QosLock() { release(); }
  void release();
  bool held() const { return held_; }
  QosService* s_;
  MibLockRequest request_{};
  MibStationTable* staTable_ = nullptr;
  bool held_ = false;
};

// hqosRemoveService - the free callback: cleans every station record with sessions and
// streams torn down, frees the table, the ring and the record (PASSIVE_LEVEL, upper MAC
// destruction).
NDIS_STATUS hqosRemoveService(MacService* service);
// Subscribes the group B events (TGeEnableBits bit 0: all; else HMAC_EV_RESET_COMPLETE only).
NDIS_STATUS hqosSubscribeEvents(QosService* s);
// Group C: subscribed (or re-enabled) by an attempt to connect; the unsubscription disables
// every row but the last four, which stay once subscribed. With the timeout's row disabled,
// the unsubscription cancels the timeout, clears the activity and votes, and stops the
// QoS timer. No lock held.
NDIS_STATUS hqosSubscribeConnectionEvents(QosService* s);
void hqosUnsubscribeConnectionEvents(QosService* s, FlowContext* flow);

// prvFindOrAddSta - the peer's record in the private table, created (zeroed, with the
// address) when missing; when the table is full its idle records are deleted once and
// the add tried again. The caller holds no lock: the table's locker is taken exclusive
// for the add (and the clean). The record is handed out after the locker is released, so a
// purge may delete it at any time: a caller that changes it looks it up again by address
// under mibTblLockerEnterExclusive and changes it there. 0 with *outRecord and *outNew;
// STATUS_UNSUCCESSFUL.
NDIS_STATUS prvFindOrAddSta(QosService* s, MibStationTable* table, const UCHAR* macAddress,
                            QosStationRecord** outRecord, UCHAR* outNew);
// Walks every record: with clean 1 tears each TID record 0-15 down first; deletes the
// records whose TID records 0-15 are idle. The number of records deleted. Each record is
// changed under the table's locker held exclusive; the commands of its teardown go down
// after the locker is released. The caller holds no lock.
ULONG prvhqosStaQosDataClean(QosService* s, MibStationTable* table, ULONG clean);
// Tears one TID record (0-16) of the peer's station record down: DELBA (MMAC_CMD_QOS_705)
// for each established session, DELTS for an admitted uplink or bidirectional stream, the
// TCLAS arrays freed, the record zeroed. The station record is looked up and changed under
// the table's locker held exclusive (nothing when the peer has none), the commands go down
// after it is released; the caller holds no lock.
void prvTidDataClean(QosService* s, const UCHAR* peerAddress, ULONG tid);
// Whether the TID record's two sessions and two streams are all idle.
bool prvhqosTidIsIdle(const QosTidRecord* tid);
// Sends MMAC_CMD_QOS_DEFAULTS; its status.
NDIS_STATUS prvhqosUpdateMmacToDefaults(QosService* s);
// An internal command down (set). 0xE0020001 without a flow processor; else its status.
NDIS_STATUS hqosSendCommand(QosService* s, ULONG oid, PVOID buffer, ULONG length);
// The system time in 100-ns units (KeQuerySystemTime); any IRQL, no lock.
ULONG64 hqosSystemTime();

// ---- Classification and the vote (hqos_classify.cpp) ----------------------------------------
// Re-evaluates the vote; on a change sends it (MMAC_CMD_POWER_MGMT_STATE in an
// infrastructure network, MIB_QOS_POWER_SAVE_STATE and MMAC_CMD_IBSS_POWER_MGMT_STATE in an
// independent one), then works it out again and sends again until powerSaveAllowed holds
// the current vote. The last command's status, or 0. No lock held by the caller.
NDIS_STATUS prvhqosSendPowerMgmtOid(QosService* s);
// Writes the current time in milliseconds to upper ordinal 67.
void hqosRecordQosActivity(QosService* s);
// Step 8 of the classification, shared with the receive hook: activity noted, the vote sent
// on a change to active, then the inactivity timeout re-armed.
void prvhqosNoteVideoVoice(QosService* s, FlowContext* flow);
// The per-packet classifier: the UP (0-7, 0 when none) and whether the frame is EAPOL.
void prvhqosClassifyPacket(QosService* s, FlowContext* flow, OsPacket* packet, ULONG* outUp, ULONG* outEapol);
// The admission-control downgrade of a user priority.
UCHAR prvhqosAcmDowngrade(const QosService* s, UCHAR up);

// ---- Handlers (each returns the event's status) ------------------------------------------------
NDIS_STATUS hqosHandleInitEvent(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS hqosHandleResetComplete(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS hqosHandleAttemptToConnect(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS hqosHandleConnectionTerminated(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS hqosHandleEncryptionReady(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS hqosHandleLinkDown(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS hqosHandleSuspendStreams(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS hqosHandleSuspend(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS hqosHandleSuspendLink(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS hqosHandleActionDlsReceived(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS hqosHandleTxQosClassification(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS hqosHandleRxDataFrame(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS hqosHandleQosTrafficInactiveTimeout(MacService* service, FlowContext* flow, MacEvent* event);

// Subscription rows. Group B (at initialisation, TGeEnableBits bit 0) and group C (per
// connection) are tables in hqos_service.cpp; each handler gets its row there when it is
// built, in the order of the tables' comments.
struct QosSubscription {
  ULONG eventId;
  EventHandler handler;
};

// ---- Direct links (hqos_dls.cpp, hqos_dlsframes.cpp) ------------------------------------------
// Init reads the DLS registry values and
// subscribes the DLS events (at the service's init; a slot timer that cannot be made is its
// failure); start allows links on an open infrastructure connection (at encryption ready;
// STATUS_UNSUCCESSFUL without the own address or the active BSS); a teardown request tears
// the link to the peer down with the type's reason and posts its confirmation;
// teardown-all does so for every link with reason 37 (at suspend), the OR of the results;
// the action-frame handler acts on a received DLS body of `length` bytes (0, or
// STATUS_UNSUCCESSFUL for another category). The caller holds no lock.
NDIS_STATUS prvhDlsInit(QosService* s);
NDIS_STATUS prvhDlsStart(QosService* s, FlowContext* flow);
NDIS_STATUS prvhDlsTeardownRequest(QosService* s, FlowContext* flow, const UCHAR* peer, ULONG teardownType);
NDIS_STATUS prvhDlsTeardownAll(QosService* s, FlowContext* flow);
NDIS_STATUS prvhDlsProcessActionFrame(QosService* s, FlowContext* flow, const UCHAR* frame, ULONG length);

// ---- QoS elements, the AP's parameters and their installation (hqos_elements.cpp) -------------
struct BssDescription;
struct IeDescriptor;
struct IeList;
struct MgmtFrameDescriptor;
struct RxMgmtFrameElements;
constexpr UCHAR kWmmSubtypeInformation = 0;
constexpr UCHAR kWmmSubtypeParameter = 1;
constexpr UCHAR kWmmSubtypeTspec = 2;
constexpr UCHAR kWmmSubtypeSa = 5;  // marks the WMM-SA dialect
constexpr ULONG kWmmInformationLength = 7;  // OUI, type, subtype, version, QoS info
constexpr ULONG kWmmParameterLength = 24;   // ... reserved byte, four AC records

// MMAC_CMD_QOS_PARAMETERS: the four sets in the order the lower MAC reads them
// (background, best effort, video, voice), the AP's QoS-info byte and the BSS's HT-in-use
// byte.
#pragma pack(push, 1)
struct QosParametersCommand {
  ULONG context;  // 0: the station's main context
  AcParamRecord ac[4];
  UCHAR qosInfo;
  UCHAR htInUse;
  USHORT reserved;
};
#pragma pack(pop)
static_assert(sizeof(QosParametersCommand) == 40 && offsetof(QosParametersCommand, ac) == 4 &&
              offsetof(QosParametersCommand, qosInfo) == 36);
// Fills the command from records by ACI.
void prvhqosBuildParametersCommand(const AcParamRecord* acParams, UCHAR qosInfo, UCHAR htInUse,
                                   QosParametersCommand* out);

// The 802.11e elements of a description or received frame: the QoS-info byte (the QoS
// Capability element's, else the EDCA Parameter Set's first byte) and the four records by
// ACI. 0; 0x10002 with the QoS Capability element only; STATUS_UNSUCCESSFUL with neither.
// An element too short for what is read counts as absent.
NDIS_STATUS prvGetCountAndAcFromEdcaIe(const IeDescriptor* ie, UCHAR* outQosInfo, AcParamRecord* outParams);
// The BSS record's parameters by qosStyle (802.11e or WMM); STATUS_UNSUCCESSFUL for another
// style. The caller holds the BSS table's locker.
NDIS_STATUS prvGetCountAndAcFromBssEntry(QosService* s, void* record, MibBssTable* table, UCHAR* outQosInfo,
                                         AcParamRecord* outParams);
// Sets the request's (or beacon's) capability bits from TGeEnableBits (bit 0: QoS, bit 9;
// bit 2: 14; bit 1: 15; bit 4: APSD, 11); nothing with bit 0 clear. 0.
NDIS_STATUS prvhQoSFillQosCapabiliies(QosService* s, UCHAR* capabilityField);
// The QoS elements of a (re)association request to the candidate BSS; writes
// MIB_APSD_ENABLED after the BSS locker is released. 0; STATUS_UNSUCCESSFUL without the
// locker or a candidate.
NDIS_STATUS prvhqosHandleAssocReqFill(QosService* s, FlowContext* flow, MgmtFrameDescriptor* f, ULONG reassociation);
// Installs the AP's parameters: qosState 1, the records, ordinal 48, then (no lock held)
// HMAC_EV_QOS_READY_FOR_ACTIVE and MMAC_CMD_QOS_PARAMETERS. The OR of the lookup's,
// post's and command's statuses.
NDIS_STATUS prvGetReadyForActiveQos(QosService* s, FlowContext* flow, const AcParamRecord* params, UCHAR qosInfo,
                                    ULONG style, const MibBssKey* key);
// Marks the AP's streams of the response's WMM TSPECs to be added again.
NDIS_STATUS prvCheckTspecsOnReassoc(QosService* s, FlowContext* flow, const RxMgmtFrameElements* response);
// Posts HMAC_EV_MGMT_FRAME_CREATE for a probe request to the BSSID; 0, or 0xE0020001
// without arena memory.
NDIS_STATUS hqosInitiateProbeRequest(QosService* s, FlowContext* flow, const UCHAR* bssid);
// The description's QoS rating; the caller holds the BSS table's locker.
void hqosRateBssQos(BssDescription* d);

NDIS_STATUS hqosHandleAssocReqFill(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS hqosHandleReAssocReqFill(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS hqosHandleActionOnAssocRespReceived(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS hqosHandleAssociationSuccess(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS hqosHandleActiveBeaconChanged(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS hqosHandleBeaconFill(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS hqosHandleBssEntryChanged(MacService* service, FlowContext* flow, MacEvent* event);

// ---- WMM elements, medium time and air time (hqos_acparams.cpp) ---------------------------------
// The lower MAC's air time of each TID's transmissions (µs), TID 0-16 from here.
constexpr USHORT MIB_TID_AIR_TIME = 1313;

// Four element-order AC parameter records into records by ACI: CW from ECW, an AIFSN of
// 0 replaced by its position's default (3, 7, 2, 2), TXOP × 32; the ecw byte as received,
// or left as the caller had it with keepEcw.
void prvParseAcParamRecords(const UCHAR* records, AcParamRecord* out, bool keepEcw);
// The first WMM element (00-50-F2-02, version 1) of the subtype in the list; true and the
// element when found. An empty entry, or no list, writes a breadcrumb.
bool hQosWmmHasWmmIeWithSubType(const IeList* list, UCHAR subtype, const UCHAR** outElement);
// The same, skipping elements whose length byte covers fewer than `minLength` body bytes.
const UCHAR* prvhqosFindWmmElement(const IeList* list, UCHAR subtype, ULONG minLength);
// The WMM parameter element of the lists: the parameter-set count and the records by ACI.
// 0; STATUS_UNSUCCESSFUL without a (whole) parameter element.
NDIS_STATUS hQosWmmIsWmmType(const IeDescriptor* ie, UCHAR* outQosInfo, AcParamRecord* outParams);
// Byte 8 (QoS info) of the list's first WMM information or parameter element.
NDIS_STATUS prvGetWmmQosInfoFromWmmIeDesc(const IeList* list, UCHAR* outQosInfo);
// The medium time (units of 32 µs per second) of a stream of `nominal`-byte frames
// (bit 15 clear) at `meanDataRate` bit/s, each taking `airTimeUs` under the parameters;
// 0 for a nominal size of 0.
USHORT prvhqosMediumTime(const AcParamRecord* p, ULONG airTimeUs, ULONG nominal, ULONG meanDataRate);
// Fills the medium-time field of a 55-byte TSPEC body for the user priority (0-7), asking
// the lower MAC for one frame's air time. 0; STATUS_UNSUCCESSFUL for a nominal MSDU size
// of 0; the query's failure (0xE0020001 without a flow processor). No lock held.
NDIS_STATUS prvHqosCalculateMediumTime(QosService* s, ULONG up, UCHAR* tspec);
// The air-time samples start over: ring and counts 0, the analysis time now, no
// category overridden.
void prvHqosResetWirelessMediaTimeData(QosService* s);
// The admitted air time (µs per second) of each access category's streams with the AP.
NDIS_STATUS prvHqosCalculateAdmittedTimePerAc(QosService* s, ULONG* admitted);
// One sample: MIB_TID_AIR_TIME of TIDs 0-16 added up by access category. The status of
// the last read. No lock held (the reads go down).
NDIS_STATUS prvHqosCalculateWirelessMediaTimePerAc(QosService* s, ULONG* sample);
// The per-category decision on a new sample; the caller holds the service lock.
NDIS_STATUS prvHqosAnalyzeAcMediumTime(QosService* s, const ULONG* admitted, const AcParamRecord* apParams,
                                       const ULONG* sample, NDIS_STATUS sampleStatus, ULONG* outChanged);
// Samples, decides under the service lock and the BSS locker, and sends changed sets.
NDIS_STATUS prvHqosAnalyzeAndUpdateQueuePriority(QosService* s, FlowContext* flow, const ULONG* admitted);
// The analysis gate (infrastructure, QoS active, 500 ms since the last, an AP with
// admitted streams), then the analysis.
NDIS_STATUS prvHqosAnalyzeWirelessMediaTime(QosService* s, FlowContext* flow);
NDIS_STATUS hqosHandleEvUcodeStatistics(MacService* service, FlowContext* flow, MacEvent* event);

// ---- Teardown and carry-over across roams (hqos_tsroam.cpp) -------------------------------------
// Each looks the peer's station record up by address under QosLock(s, true, true) and
// sends its frames, commands and indications with no lock held; the caller holds none.
constexpr ULONG kReassocTspecRecordBytes = 6;    // HMAC_EV_QOS_REASSOC_TSPEC {TS Info, 0, u16 37}
constexpr ULONG kReassocTspecElementBytes = 63;  // WMM TSPEC element of a reassociation request
constexpr ULONG kReassocTsidElementBytes = 8;    // 00-40-96 type 8 {user priority, 0x18}
constexpr ULONG kReassocMarkerElementBytes = 6;  // 00-40-96 type 0x0A
// prvAddTspecInReassociation - the reassociation request's TSPECs for the streams carried
// from the old AP (apAddress): those whose category the new AP (`params`, by ACI) does not
// control are dropped (HMAC_EV_QOS_REASSOC_TSPEC), uplink streams of one priority merged
// into one WMM TSPEC followed by the two 00-40-96 elements, written at the frame's write
// position; each carried record goes to state 1 with its response wait armed. Called in
// the fill flow, no lock held. 0 (0xE0020001 for missing arguments).
NDIS_STATUS prvAddTspecInReassociation(QosService* s, FlowContext* flow, const AcParamRecord* params,
                                       MgmtFrameDescriptor* f);
// prvhqosHandleAcmOnReassoc - keeps the record (slot, half) of the peer when the new AP's
// parameter record of its category has ACM set; else clears it (both halves for a
// bidirectional stream) and posts HMAC_EV_QOS_REASSOC_TSPEC. 0; STATUS_UNSUCCESSFUL
// without arena memory for the record.
NDIS_STATUS prvhqosHandleAcmOnReassoc(QosService* s, FlowContext* flow, const UCHAR* peer, ULONG slot, ULONG uplink,
                                      const AcParamRecord* params);
// hqosAggregateStream - merges stream E into aggregate A (TSPEC fields by the merge rules,
// A's aggregation bit set, its TCLAS data dropped); E's surplus allowance may be raised to
// A's. STATUS_UNSUCCESSFUL (A unchanged but for the aggregation bit once the first rule
// passed) for streams that do not merge. Pure; the caller holds what keeps them.
NDIS_STATUS hqosAggregateStream(TrafficStreamRecord* e, TrafficStreamRecord* a);
// prvhqosPurgeOtherStations - every station record but `keep`'s: its streams cleared and
// the record deleted. STATUS_UNSUCCESSFUL once the walk ran past the last record (the
// caller ignores it); 0 with no record.
NDIS_STATUS prvhqosPurgeOtherStations(QosService* s, FlowContext* flow, const UCHAR* keep);
// hqosTsRenegotiateTs - after a reassociation with QoS active: each carried stream of the
// peer's negotiation slots 0-7 still in state 3 is asked for again with an internal ADDTS
// (in WMM only marked internal when the response or an earlier request of its slot
// covered it); a failed request ends it with reason 37. The last step's status.
NDIS_STATUS hqosTsRenegotiateTs(QosService* s, FlowContext* flow, const UCHAR* peer);
// hqosTsNotifyDelTs - reports the streams of the peer's TID record `slot` deleted with
// `reason` (0xFA04, one for a bidirectional stream) and clears them; no frame, no
// command. `flow` may be absent. 0.
NDIS_STATUS hqosTsNotifyDelTs(QosService* s, FlowContext* flow, const UCHAR* peer, ULONG slot, USHORT reason);
// hqosTsMoveActive2Negotiate - at a connection end: exchanges still running reported
// deleted (37), admitted streams copied to their negotiation slots with `roamed`, every
// slot's sessions and streams torn down, the admitted count 0.
NDIS_STATUS hqosTsMoveActive2Negotiate(QosService* s, const UCHAR* peer);
// hqosDeleteTspecAndSendDelTs - deletes the admitted stream of `tsid` (8-15) before power
// down: 0xFA04 and MMAC_CMD_DELTS with reason 36 (none down for a downlink stream), in WMM
// every other stream of its access category as well, then one DELTS frame with reason 37
// run as a flow of its own; `doneFlags` (17, by slot) marks each slot handled. `reason` is
// not used. The status of the frame or of the APSD command; STATUS_UNSUCCESSFUL for a TSID
// outside 8-15.
NDIS_STATUS hqosDeleteTspecAndSendDelTs(QosService* s, FlowContext* flow, ULONG tsid, USHORT reason,
                                        const UCHAR* peer, UCHAR* doneFlags);

// ---- QoS timer, stream statistics and roaming triggers (hqos_timer.cpp) ------------------------
constexpr USHORT kQosDelbaReasonTimeout = 39;
constexpr ULONG kQosRoamingTrigger = 2;  // the policy's trigger bit of the QoS service
constexpr ULONG kTsDirectionUplink = 0;

// The 44-byte metrics report of a stream: to the host (TSID first) and to the AP (user
// priority first).
#pragma pack(push, 1)
struct TsMetricsRecord {
  ULONG tsidOrUp;
  ULONG intervalMs;
  TsMetrics uplink;
  TsMetrics downlink;
};
#pragma pack(pop)
static_assert(sizeof(TsMetricsRecord) == 44 && offsetof(TsMetricsRecord, downlink) == 26);

// ⌈tu / periodTu⌉ ticks of the QoS timer; 0 for a period of 0.
ULONG hqosTicksOf(ULONG tu, ULONG periodTu);
// hqosSetQosTimer - starts (start 1) or stops the service's QoS timer. A start posts
// HMAC_EV_QOS_TIMER periodic, every periodTu × 1000 / 1024 ms (at least 1 ms), unless the
// timer is armed already or the period is 0; a stop cancels an armed timer. The armed flag
// is the service's own, so each adapter's timer runs by itself. No lock held by the caller
// (the post and the cancel take the event manager's lock); a caller that decided to start
// under `lock` (qosTimerInUse) starts after releasing it. 0, or the post's failure (the
// flag then stays clear).
NDIS_STATUS hqosSetQosTimer(QosService* s, FlowContext* flow, ULONG periodTu, ULONG start);
// hqosTriggerRoaming - posts HMAC_EV_SET_ROAMING_TRIGGER (trigger 2) into the flow and
// clears qosRoamTriggerClear once posted. The post's status; STATUS_UNSUCCESSFUL without
// arena memory. No lock held.
NDIS_STATUS hqosTriggerRoaming(QosService* s, FlowContext* flow);
// One tick (DISPATCH_LEVEL, timer flow): the block-ack waits, the stream countdowns and
// reports; the timer stops after a tick that finds nothing pending.
NDIS_STATUS hqosHandleEvtQosTimer(MacService* service, FlowContext* flow, MacEvent* event);
// A received traffic-stream metrics frame of the AP (CCX IAPP): its metrics into the
// admitted downlink, direct-link and bidirectional streams of the sender's record.
NDIS_STATUS hqosHandleCcxFrameData(MacService* service, FlowContext* flow, MacEvent* event);
// An entry point no OID reaches: posts HMAC_EV_MISSED_BEACONS with 100 missed beacons.
NDIS_STATUS hqosHandleEvtOidQosRoamTrig(MacService* service, FlowContext* flow, MacEvent* event);

// ---- QoS OIDs (hqos_oids.cpp; OID flows, PASSIVE_LEVEL; the request's status) ----------------
NDIS_STATUS hqosHandleOidDot11QosParams(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS hqosHandleDot11ResetStart(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS hqosHandleOidVokraIbssQosStyle(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS hqosHandleUapsdDeepSleepOid(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS hqosHandleEvtOidRxBackDisabled(MacService* service, FlowContext* flow, MacEvent* event);
// The station table copied out under `lock`: {n; 0; n records; their TCLAS entries}, each
// copied stream's TCLAS pointer replaced by its first entry's offset in the buffer (0 when
// none). NDIS_STATUS_BUFFER_OVERFLOW with the bytes needed when the buffer is shorter.
NDIS_STATUS hqosHandleOidSvQosPerStaPerTidData(MacService* service, FlowContext* flow, MacEvent* event);

// The active BSS's current PHY rate in bit/s. No lock held.
NDIS_STATUS prvHqosGetCurrentPhyRate(QosService* s, ULONG* outRate);

// ---- Block-ack sessions (hqos_ba.cpp) ---------------------------------------------------------
// Action frames of category 3, from the category byte; multi-byte fields little-endian.
constexpr UCHAR kBaCategory = 3;
constexpr UCHAR kBaActionAddbaRequest = 0;
constexpr UCHAR kBaActionAddbaResponse = 1;
constexpr UCHAR kBaActionDelba = 2;
constexpr ULONG kAddbaBodyBytes = 9;  // request and response
constexpr ULONG kDelbaBodyBytes = 6;
constexpr USHORT kBaStatusDeclined = 37;  // ADDBA response status: request declined
constexpr USHORT kBaReasonUnwanted = 37;  // DELBA reasons
constexpr USHORT kBaReasonTimeout = 39;
constexpr USHORT kBaParamAmsdu = 0x0001;  // block-ack parameter set: A-MSDU, policy, TID, buffer size
constexpr USHORT kBaParamPolicy = 0x0002;
constexpr USHORT kDelbaInitiator = 0x0800;  // DELBA parameter set: initiator bit 11, TID bits 12-15
constexpr ULONG kBaRemoteAddba = 1;  // OID_ZWLAN_MMAC_REMOTE_BA events
constexpr ULONG kBaRemoteDelba = 2;
constexpr USHORT kQos704StartQuery = 999;
constexpr NDIS_STATUS kBaRestrictedMode = WDRV_STATUS_IGNORED;  // MMAC_CMD_ADDBA_RESPONSE refused in restricted mode
inline ULONG baTidOf(USHORT parameterSet) { return (parameterSet >> 2) & 0xF; }
inline ULONG delbaTidOf(USHORT delbaParamSet) { return delbaParamSet >> 12; }

// Internal commands and OIDs of the block-ack sessions (with the MMAC_CMD_ ones of
// mmac_oids.h and MMAC_CMD_QOS_705 above).
constexpr ULONG MMAC_CMD_QOS_704 = 0xFF000704;
constexpr ULONG OID_ZWLAN_INITIATOR_DELBA_REQ = 0xFF00070E;
constexpr ULONG OID_ZWLAN_HT_ADDBA = 0xFF000710;

#pragma pack(push, 1)
// MMAC_CMD_ADDBA_REQUEST, MMAC_CMD_QOS_704, and the ADDBA request record of HMAC_EV_ADDBA
// and HMAC_EV_OID_ADDBA (its second word is the request's timeout).
struct QosAddbaCommand {
  USHORT parameterSet;
  USHORT timeout;
  USHORT startingSequence;  // 999 in the MMAC_CMD_QOS_704 query
  UCHAR peer[6];
};
// MMAC_CMD_ADDBA_RESPONSE.
struct QosAddbaResponseCommand {
  USHORT statusCode;
  USHORT parameterSet;
  USHORT timeout;
  UCHAR dialogToken;
  UCHAR peer[6];
  UCHAR reserved;
};
// OID_ZWLAN_MMAC_REMOTE_BA.
struct QosRemoteBaReport {
  ULONG tid;
  ULONG event;  // kBaRemoteAddba, kBaRemoteDelba
};
// Data of HMAC_EV_HT_ADDBA_SEND.
struct QosHtAddbaSendRecord {
  USHORT parameterSet;  // policy bit 1, TID bits 2-5
  USHORT reserved;
  USHORT startingSequence;
  UCHAR peer[6];
  UCHAR dialogToken;
  UCHAR reserved2;
};
// Data of HMAC_EV_DELBA.
struct QosDelbaEventRecord {
  USHORT delbaParamSet;
  USHORT reason;
  UCHAR peer[6];
  USHORT reserved;
  ULONG countFlag;  // 1: the session count goes down
  ULONG sendFlag;   // 1: this service sends the DELBA frame
};
// OID_ZWLAN_INITIATOR_DELBA_REQ.
struct QosInitiatorDelbaRequest {
  USHORT delbaParamSet;
  USHORT reason;
  UCHAR peer[6];
  UCHAR sendFrame;  // non-zero: this service sends the DELBA itself
  UCHAR reserved;
};
// OID_ZWLAN_RECIPIENT_DELBA_REQ, and the DELBA request record of HMAC_EV_LEGACY_DELBA and
// HMAC_EV_OID_DELBA.
struct QosDelbaRequest {
  USHORT delbaParamSet;
  USHORT reason;
  UCHAR peer[6];
};
#pragma pack(pop)
static_assert(sizeof(QosAddbaCommand) == 12 && sizeof(QosAddbaResponseCommand) == 14 &&
              sizeof(QosRemoteBaReport) == 8 && sizeof(QosHtAddbaSendRecord) == 14 &&
              offsetof(QosHtAddbaSendRecord, dialogToken) == 12 && sizeof(QosDelbaEventRecord) == 20 &&
              offsetof(QosDelbaEventRecord, countFlag) == 12 && sizeof(QosInitiatorDelbaRequest) == 12 &&
              sizeof(QosDelbaRequest) == 10);

// The service's session records follow what it counted in upper ordinal 46: recipientBa is
// established for each ADDBA request it accepted (the lower MAC's receive service holds the
// session), originatorBa is kBaStateLowerMac for each ADDBA response the lower MAC's
// scheduler took for its own request. The cleans end both halves in the lower MAC.

// prvDelbaSend - posts a DELBA frame to the peer into the flow: {TID << 12 | initiator << 11,
// reason}. 0, STATUS_UNSUCCESSFUL (breadcrumb) when the arena has no room, or the post's
// status. No lock held by the caller (also called from the QoS timer's tick after its
// lock is released).
NDIS_STATUS prvDelbaSend(QosService* s, FlowContext* flow, USHORT reason, ULONG tid, ULONG initiator,
                         const UCHAR* peer);
// Posts the 9-byte ADDBA request {policy << 1 | TID << 2, blockAckTimeout, the starting
// sequence control, the dialog token}. The post's status, STATUS_UNSUCCESSFUL without
// arena memory.
NDIS_STATUS prvCreateAddbaReqFrame(QosService* s, FlowContext* flow, ULONG policy, ULONG tid, const UCHAR* peer,
                                   USHORT startingSequence, UCHAR dialogToken);
// The frames of a peer, from the category byte; the caller checked the length (9 bytes),
// the category and the sender. Each sends its commands with no lock held.
// A peer's ADDBA request: MMAC_CMD_ADDBA_REQUEST with this station's buffer size (and
// RxBlockAckTimeout for a timeout of 0) unless the TID is refused, then the response
// (status 0 or 37, A-MSDU clear). The command's status; 0 for a refused TID.
NDIS_STATUS prvAddbaReqReceived(QosService* s, FlowContext* flow, const UCHAR* body, const UCHAR* peer);
// A peer's ADDBA response: the service's own waiting request, or the lower MAC's
// (prvInformMmacOfAddbaResp).
NDIS_STATUS prvAddbaRespReceived(QosService* s, FlowContext* flow, const UCHAR* body, const UCHAR* peer);
NDIS_STATUS prvInformMmacOfAddbaResp(QosService* s, FlowContext* flow, const UCHAR* body, const UCHAR* peer);
// A peer's DELBA (6 bytes): the recipient session it originated, or this station's
// originator session.
NDIS_STATUS prvDelbaReceived(QosService* s, FlowContext* flow, const UCHAR* body, const UCHAR* peer);
// Sends MMAC_CMD_RECIPIENT_DELBA or OID_ZWLAN_RECIPIENT_DELBA_REQ {parameter set, reason,
// peer}; on success takes one session off the count (STATUS_UNSUCCESSFUL when it is 0)
// and the peer's recipientBa of the TID back to idle. The command's failure, else 0.
NDIS_STATUS prvInformMmacWithDelBAOid(QosService* s, ULONG command, USHORT reason, USHORT delbaParamSet,
                                      const UCHAR* peer);
// Ends a session recorded established: MMAC_CMD_QOS_705 (the initiator bit set as given),
// and where the lower MAC refuses it the command that ends that half there
// (MMAC_CMD_RECIPIENT_DELBA for the recipient, MMAC_CMD_RECIPIENT_DELBA_RECEIVED for the
// originator); one session off the count whatever the result. The first command's status.
NDIS_STATUS prvDelbaInformMmacWith(QosService* s, FlowContext* flow, USHORT reason, USHORT delbaParamSet,
                                   const UCHAR* peer, ULONG initiator);
// The lower MAC command that ends the half of a session there when MMAC_CMD_QOS_705 is
// refused: initiator 0 (this station the recipient) MMAC_CMD_RECIPIENT_DELBA, initiator 1
// MMAC_CMD_RECIPIENT_DELBA_RECEIVED (its parameter set as the recipient's DELBA: initiator
// bit clear). The command's status.
NDIS_STATUS prvhqosEndLowerSession(QosService* s, USHORT reason, ULONG tid, ULONG initiator, const UCHAR* peer);
// Ends the half with prvhqosEndLowerSession; true when the scheduler reported an originator
// half's end within the command and hqosHandleEvtDelba counted it off. No lock held.
bool prvhqosEndLowerSessionCounted(QosService* s, USHORT reason, ULONG tid, ULONG initiator, const UCHAR* peer);
// Whether the sender of a received block-ack frame (its 24-byte header) is one this station
// negotiates with: the associated AP (address 2 the BSSID of the active infrastructure
// BSS), or a member of the active independent network (address 3 its BSSID, address 2 an
// individual address). Takes the BSS table's locker.
bool prvhqosBaSenderAllowed(QosService* s, const UCHAR* header);
// 1 when TGeEnableBits has bit 1 or 2 and the active BSS's capability has bit 9 and bit
// 15 or 14; else 0.
ULONG prvCheckBackSupport(QosService* s, FlowContext* flow, const UCHAR* peer);
// The peer's originatorBa state of the TID, its record found or added; *outAllowed 1 for
// TIDs 0-7, and for 8-15 with the uplink stream admitted. STATUS_UNSUCCESSFUL without a
// record.
NDIS_STATUS prvGetBaSessionState(QosService* s, FlowContext* flow, ULONG tid, const UCHAR* peer, ULONG* outState,
                                 ULONG* outAllowed);
// The service's own originator path (reached only through HMAC_EV_ADDBA and
// HMAC_EV_OID_ADDBA) and its teardown (HMAC_EV_LEGACY_DELBA, HMAC_EV_OID_DELBA).
NDIS_STATUS prvInitAddba(QosService* s, FlowContext* flow, QosAddbaCommand* record, const UCHAR* peer);
NDIS_STATUS prvAddbaReqSend(QosService* s, FlowContext* flow, const QosAddbaCommand* record, const UCHAR* peer);
NDIS_STATUS prvInitDelba(QosService* s, FlowContext* flow, const QosDelbaRequest* record, const UCHAR* peer,
                         USHORT reason);

NDIS_STATUS hqosHandleActionBackReceived(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS hqosHandleEvtHTAddbaSend(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS hqosHandleEvtDelba(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS hqosHandleEvtLegacyDelba(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS hqosHandleEvtAddba(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS hqosHandleEvtOidAddba(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS hqosHandleEvtOidHTAddba(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS hqosHandleEvtOidDelba(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS hqosHandleEvtOidRecipientDelbaReq(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS hqosHandleEvtInitiatorDelbaReqOid(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS hqosHandleMgmtCompleteEvent(MacService* service, FlowContext* flow, MacEvent* event);

// ---- Traffic streams (hqos_ts.cpp, hqos_tsframes.cpp, hqos_tsmetrics.cpp, hqos_tclas.cpp) ----
struct PacketClassification;
// Every record a function below changes is looked up again by the peer's address under
// QosLock(s, true, true); no command, indication or lower-MAC query is made while held.
constexpr ULONG kTsFirstTsid = 8;
constexpr ULONG kTsDirectionDownlink = 1;
constexpr ULONG kTsDirectionDirectLink = 2;
constexpr ULONG kTsDirectionBidirectional = 3;
constexpr ULONG kTsNoDirection = 4;  // the parsers' "no TSPEC seen"
constexpr NDIS_STATUS kTsStatusBadLength = NDIS_STATUS_INVALID_LENGTH;
constexpr NDIS_STATUS kTsStatusBadRequest = NDIS_STATUS_INVALID_DATA;
constexpr ULONG kTsScratchEntries = 32;
constexpr ULONG kTsMgmtFrameKind = 0x1D0;
constexpr UCHAR kTsCategoryQos = 1;
constexpr UCHAR kTsCategoryWmm = 17;
constexpr UCHAR kTsActionAddtsRequest = 0;
constexpr UCHAR kTsActionAddtsResponse = 1;
constexpr UCHAR kTsActionDelts = 2;
constexpr UCHAR kTsActionSchedule = 3;
constexpr USHORT kTsStatusRejectedWithSuggestion = 39;  // also: no response in time
constexpr USHORT kTsStatusTsDelay = 47;
constexpr USHORT kTsStatusRefused = 37;
constexpr USHORT kTsReasonDeleted = 36;
constexpr USHORT kTsReasonUnspecifiedQos = 32;
constexpr USHORT kTsReasonTimeout = 39;
constexpr ULONG kTsApsdMinServiceIntervalUs = 20000;
constexpr ULONG kTsScheduleBytes = 14;
constexpr ULONG kAddtsOidFixedBytes = 66;
constexpr ULONG kDeltsOidBytes = 4;
constexpr ULONG kAddtsIndicationFixedBytes = 63;
constexpr ULONG kIappReportBytes = 55;
constexpr ULONG kIappBufferBytes = 2318;
constexpr ULONG kIappFrameOffset = 14;
constexpr ULONG OID_VOKRA_QOS_IND_ADDTS = 0xFA03;
constexpr ULONG OID_VOKRA_QOS_IND_DELTS = 0xFA04;
constexpr ULONG OID_VOKRA_QOS_IND_METRICS = 0xFA05;
constexpr USHORT kQosOrdReportState = 49;  // MIB_QOS_REPORT_STATE
constexpr ULONG MMAC_CMD_QOS_706 = 0xFF000706;
// TSPEC body offsets.
constexpr ULONG kTspecNominal = 3;
constexpr ULONG kTspecMinServiceInterval = 7;
constexpr ULONG kTspecMaxServiceInterval = 11;
constexpr ULONG kTspecStartTime = 23;
constexpr ULONG kTspecDelayBound = 43;
constexpr ULONG kTspecMinPhy = 47;
constexpr ULONG kTspecSurplus = 51;
constexpr USHORT kTsSurplusAllowance = 0x2631;
constexpr ULONG kTsMinPhyRate = 6144000;

inline ULONG tsInfoTsid(const UCHAR* tsInfo) { return (tsInfo[0] >> 1) & 0xF; }
inline ULONG tsInfoDirection(const UCHAR* tsInfo) { return (tsInfo[0] >> 5) & 0x3; }
inline ULONG tsInfoAccessPolicy(const UCHAR* tsInfo) { return (tsInfo[0] >> 7 | tsInfo[1] << 1) & 0x3; }
inline ULONG tsInfoAckPolicy(const UCHAR* tsInfo) { return (tsInfo[1] >> 6) & 0x3; }
inline ULONG tsInfoUp(const UCHAR* tsInfo) { return (tsInfo[1] >> 3) & 0x7; }
inline void tsInfoSetAccessPolicy(UCHAR* tsInfo, ULONG policy) {
  tsInfo[0] = static_cast<UCHAR>((tsInfo[0] & 0x7F) | (policy & 1) << 7);
  tsInfo[1] = static_cast<UCHAR>((tsInfo[1] & 0xFE) | (policy >> 1 & 1));
}
// The record of a direction's half in a TID record.
inline TrafficStreamRecord* tsHalf(QosTidRecord* tid, ULONG direction) {
  return hqosTsDirectionIsUplink(direction) ? &tid->uplinkTs : &tid->downlinkTs;
}

#pragma pack(push, 1)
// The ADDTS OID's fixed part; the uplink and then the downlink entries follow.
struct AddtsRequestOid {
  UCHAR dialogToken;
  UCHAR tspec[kQosTspecBytes];
  UCHAR uplinkCount;
  ULONG uplinkProcessing;
  UCHAR downlinkCount;
  ULONG downlinkProcessing;
};
struct DeltsRequestOid {
  UCHAR tsInfo[3];
  UCHAR reason;
};
// MMAC_CMD_ADDTS.
struct QosAddtsCommand {
  UCHAR tspec[kQosTspecBytes];
  UCHAR schedule[kTsScheduleBytes];
  UCHAR peer[6];
};
// MMAC_CMD_APSD.
struct QosApsdCommand {
  UCHAR enable;
  UCHAR tspec[kQosTspecBytes];
};
#pragma pack(pop)
// What an ADDTS response's parser gives.
struct AddtsParseResult {
  USHORT status;
  UCHAR flags[kQosTidRecords];
  ULONG direction;  // kTsNoDirection: no TSPEC
  ULONG tsDelayTu;
  UCHAR schedule[kTsScheduleBytes];  // length byte 0: none
};
static_assert(sizeof(AddtsRequestOid) == kAddtsOidFixedBytes && sizeof(DeltsRequestOid) == kDeltsOidBytes &&
              sizeof(QosAddtsCommand) == 75 && sizeof(QosApsdCommand) == 56);

// The Ethernet view of a packet for the type-0 classifier.
struct EthernetHeaderView {
  UCHAR destination[6];
  UCHAR source[6];
  UCHAR type[2];
};

// Record operations; the caller holds `lock` with the table's locker (pool calls only).
// prvClearTs frees the array and zeroes the record. prvCopyTs gives the destination its
// own array: 0; STATUS_INSUFFICIENT_RESOURCES when it cannot be allocated (the count is
// kept, no array); 0xE0020001 for missing arguments.
void prvClearTs(TrafficStreamRecord* ts);
NDIS_STATUS prvCopyTs(QosService* s, const TrafficStreamRecord* from, TrafficStreamRecord* to);
// A TCLAS entry's length as an element body: 17, 19, 43 or 5 by type; 0 for another type.
ULONG prvGetTclasLength(const TclasEntry* entry);

// The associated AP of the active infrastructure BSS: true and its address. Takes the BSS
// table's locker; no other lock held.
bool hqosActiveApAddress(QosService* s, UCHAR* outAddress);

// Handlers (OID flows at PASSIVE_LEVEL; frames and completions in the receive DPC).
NDIS_STATUS hqosHandleOidAddtsRequest(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS hqosHandleOidDeltsRequest(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS hqosHandleActionQosReceived(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS hqosHandleTxCompleteData(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS hqosHandleCcxActionFrame(MacService* service, FlowContext* flow, MacEvent* event);

// prvAddtsReqSend - sends the ADDTS request of the stream whose TS Info is given (a copy
// the caller owns) to the peer, and arms its response wait. lockHeld 1: the caller holds
// QosLock(s, true, true). setPending 1 puts the record in state 1. sentFlags (8, by slot)
// marks the slot sent (WMM). 0; STATUS_UNSUCCESSFUL without a record or a buildable body.
NDIS_STATUS prvAddtsReqSend(QosService* s, FlowContext* flow, const UCHAR* tsInfo, const UCHAR* peer,
                            ULONG lockHeld, ULONG setPending, UCHAR* sentFlags);
// An ADDTS response body of `length` bytes from `sender`; no lock held.
NDIS_STATUS prvAddtsRespReceived(QosService* s, FlowContext* flow, const UCHAR* body, ULONG length,
                                 const UCHAR* sender);
// Admission of the negotiation record of (tsid, direction) of the peer: copied into the
// admitted slot, the lower MAC told (sendToLower), U-APSD decided, block ack and metrics
// started, the count raised. `schedule` (14 bytes) and `elements` may be absent. No lock
// held. With sendToLower (a response) and the negotiation record no longer waiting:
// nothing changed, 0. Its status.
NDIS_STATUS prvtsOnAddtsStatusSuccess(QosService* s, FlowContext* flow, ULONG tsid, ULONG direction,
                                      ULONG sendToLower, const UCHAR* schedule, const UCHAR* peer,
                                      const UCHAR* elements, ULONG elementsLength);
// Refusal of the negotiation record of (tsid, direction) with `status`. No lock held.
NDIS_STATUS prvtsOnAddtsStatusFailure(QosService* s, FlowContext* flow, ULONG tsid, ULONG direction,
                                      const UCHAR* peer, USHORT status);
// The response wait of the peer's negotiation record (TSID `tsid`, half `uplink`) in state
// 1, once per QoS-timer tick: counts one pending while it runs, else withdraws the request
// (DELTS 39) and indicates status 39. No lock held.
NDIS_STATUS prvTsTimerActionAddtsTimeout(QosService* s, FlowContext* flow, const UCHAR* peer, ULONG uplink,
                                         ULONG tsid, ULONG* pending);
// Whether the negotiation record of (slot, uplink) of the peer exists and its state:
// STATUS_UNSUCCESSFUL without a record (*outState left as preset). No lock held.
NDIS_STATUS prvQueryTsState(QosService* s, ULONG uplink, ULONG slot, const UCHAR* peer, ULONG* outState);
// Whether the stream just admitted in `sta` may use U-APSD; the caller holds the lock.
bool prvTsSuitableForAPSD(const QosStationRecord* sta, ULONG tsid, ULONG direction);

// Frames (hqos_tsframes.cpp). Builders allocate the body from the flow's arena; the caller
// holds the lock that keeps the records read. 0, STATUS_INSUFFICIENT_RESOURCES without
// arena memory, 0xE0020001 for missing arguments.
NDIS_STATUS prvHqosCreateADDTSTgeFrame(QosService* s, FlowContext* flow, const QosStationRecord* sta, ULONG slot,
                                       ULONG uplink, ULONG* outLength, UCHAR** outBody);
NDIS_STATUS prvHqosCreateADDTSWmmSaFrame(QosService* s, FlowContext* flow, const QosStationRecord* sta, ULONG slot,
                                         ULONG uplink, ULONG* outLength, UCHAR** outBody);
NDIS_STATUS prvHqosCreateADDTSWmmFrame(QosService* s, FlowContext* flow, const TrafficStreamRecord* copy,
                                       ULONG* outLength, UCHAR** outBody);
NDIS_STATUS prvHqosCreateDelTsWmmFrame(QosService* s, FlowContext* flow, const TrafficStreamRecord* ts,
                                       ULONG* outLength, UCHAR** outBody);
// Writes the two 00-40-96 elements at `offset` when the buffer holds 14 more bytes; 14.
ULONG prvAddtsAdditionalIE(UCHAR* buffer, ULONG offset, ULONG bufferLength, UCHAR up);
// The TSPEC body in its WMM form (TSID field the user priority, EDCA, no aggregation, no
// block ack, no schedule).
void prvTsWmmTspec(const UCHAR* tspec, UCHAR* out);
// Builds and posts the DELTS body of a record (a copy) to the peer; newFlow runs it as a
// flow of its own. No lock held. 0 or the build's failure.
NDIS_STATUS prvDeltsSend(QosService* s, FlowContext* flow, ULONG newFlow, USHORT reason,
                         const TrafficStreamRecord* ts, const UCHAR* peer);
// The parsers of an ADDTS response body; the caller holds QosLock(s, true, true) on
// `sta` (they write suggested TSPECs and TCLAS entries into its waiting records). The
// TCLAS scratch (pool) is freed on every exit.
NDIS_STATUS prvHqosParseAddtsResponseTGe(QosService* s, const UCHAR* body, ULONG length, QosStationRecord* sta,
                                         AddtsParseResult* out);
NDIS_STATUS prvHqosParseAddtsResponseWmmSa(QosService* s, const UCHAR* body, ULONG length, QosStationRecord* sta,
                                           AddtsParseResult* out);
NDIS_STATUS prvHqosParseAddtsResponseWmm(QosService* s, const UCHAR* body, ULONG length, QosStationRecord* sta,
                                         AddtsParseResult* out);
// A Schedule frame: stored and sent down as MMAC_CMD_QOS_706. No lock held.
NDIS_STATUS prvScheduleReceived(QosService* s, const UCHAR* body, ULONG length, const UCHAR* sender);
// The DELTS of a received body as the dialect reads it: TS Info and reason. False when
// the body is too short.
bool prvTsReadDelts(ULONG qosStyle, const UCHAR* body, ULONG length, UCHAR* outTsInfo, USHORT* outReason);
// prvDeltsReceived - a DELTS from the AP (hqos_tsroam.cpp): its admitted stream cleared
// and counted off, MMAC_CMD_DELTS and 0xFA04 with the AP's reason (also for a stream not
// known); in WMM a TSID field below 8 names the admitted stream of that user priority.
// The indication's status; STATUS_UNSUCCESSFUL for a short body or a TSID below 8 that
// names no stream.
NDIS_STATUS prvDeltsReceived(QosService* s, FlowContext* flow, const UCHAR* body, ULONG length, const UCHAR* sender);
// hqosDetectAggreOnDel - WMM: whether another stream of the deleted one's priority (record
// `slot`, half `uplink`) takes over: the first whose ADDTS request goes again does
// (*outTakenOver 1, the deleted record idle); one whose request fails is reported deleted
// (37). Other dialects: 0 with the flag 0. The caller holds no lock (hqos_tsroam.cpp).
NDIS_STATUS hqosDetectAggreOnDel(QosService* s, FlowContext* flow, const UCHAR* peer, ULONG slot, ULONG uplink,
                                 ULONG* outTakenOver);

// Microseconds of `ticks` performance-counter ticks at `frequency` Hz, without the 64-bit
// overflow of ticks * 1000000; 0 for a frequency of 0. Any IRQL, no lock.
inline ULONG64 prvHqosCounterToUs(ULONG64 ticks, ULONG64 frequency) {
  if (frequency == 0) return 0;
  return ticks / frequency * 1000000ULL + ticks % frequency * 1000000ULL / frequency;
}

// Little-endian fields of a traffic-stream element at p (the caller has checked the
// length). No lock.
inline ULONG prvHqosGet32(const UCHAR* p) {
  ULONG v;
  std::memcpy(&v, p, 4);
  return v;
}
inline USHORT prvHqosGet16(const UCHAR* p) { return static_cast<USHORT>(p[0] | p[1] << 8); }
inline void prvHqosPut32(UCHAR* p, ULONG v) { std::memcpy(p, &v, 4); }
inline void prvHqosPut16(UCHAR* p, USHORT v) {
  p[0] = static_cast<UCHAR>(v);
  p[1] = static_cast<UCHAR>(v >> 8);
}

// Indications and metrics (hqos_tsmetrics.cpp); no lock held by the caller.
NDIS_STATUS prvAddtsIndicationSend(QosService* s, FlowContext* flow, USHORT status, const UCHAR* tsInfo,
                                   const UCHAR* peer, ULONG tsDelayTu);
// The DELTS indication 0xFA04 {TS Info (3 bytes at `tsInfo`), reason} to the host; success,
// or WDRV_STATUS_BAD_ARGUMENT without a service or TS Info.
NDIS_STATUS prvDeltsIndicationSend(QosService* s, USHORT reason, const UCHAR* tsInfo);
// The metrics indication 0xFA05 to the host, and the IAPP report to the AP.
NDIS_STATUS prvTSReportStatisticsIndicationSend(QosService* s, FlowContext* flow, const TsMetricsRecord* record);
NDIS_STATUS prvTSReportStatistics2AP(QosService* s, FlowContext* flow, const TsMetricsRecord* record);
// The metrics vendor element of a response's element area; *outFound 1 when one set the
// interval. The status of the last interval set (0 when none).
NDIS_STATUS prvHqosParseCcxV4S54IeInAddTsResponce(QosService* s, FlowContext* flow, const UCHAR* elements,
                                                  ULONG length, const UCHAR* peer, ULONG tsid, ULONG direction,
                                                  ULONG* outFound);
NDIS_STATUS prvSetTsMetricsInterval(QosService* s, FlowContext* flow, const UCHAR* peer, ULONG tsid, ULONG direction,
                                    ULONG intervalTu, ULONG enable);
// One completion's update of a metrics block (µs times; n the packets sent successfully,
// this one included); means and counters cap at 65,535.
void prvTsMetricsUpdate(TsMetrics* m, ULONG completionStatus, ULONG64 queuedUs, ULONG64 handedUs,
                        ULONG64 completedUs);

// TCLAS matching (hqos_tclas.cpp): no lock (the classification holds the table's locker
// shared).
bool prvhqosCmpTclasEther(const EthernetHeaderView* packet, const UCHAR* parameters, UCHAR mask);
bool prvhqosCmpTclas_TCP_UDP_ID_IPV4(const PacketClassification* c, const UCHAR* parameters, UCHAR mask);
bool prvhqosCmpTclas_TCP_UDP_ID_IPV6(const PacketClassification* c, const UCHAR* parameters, UCHAR mask);
bool prvhqosCmpTclasses(OsPacket* packet, const TclasEntry* entries, ULONG count, ULONG processing, UCHAR* outUp);
// The same match on a packet already parsed (prvhqosFindTSID parses once for all streams).
bool prvhqosMatchTclasses(const PacketClassification* parsed, OsPacket* packet, const TclasEntry* entries,
                          ULONG count, ULONG processing, UCHAR* outUp);
// The admitted stream that carries the frame: TSID, the stream's UP, its access policy and
// its station record. STATUS_UNSUCCESSFUL when none does. Runs with the station table's
// locker held shared by the caller: it must not take the locker nor add records, and the
// record it gives is read only while the locker is held.
NDIS_STATUS prvhqosFindTSID(QosService* s, MibStationTable* table, OsPacket* packet, ULONG up,
                            const UCHAR* receiver, ULONG* outTsid, ULONG* outUp, ULONG* outAccessPolicy,
                            QosStationRecord** outSta);
// The stream's user priority: the TS Info's, raised to the highest of its `count` TCLAS
// entries (an entry without one takes the TS Info's; above 7 counts as 5), written back to
// the TS Info when there are entries. Takes no lock; STATUS_UNSUCCESSFUL without TS Info.
NDIS_STATUS prvhqosGetUpFromTs(UCHAR* tsInfo, TclasEntry* entries, ULONG count, USHORT* outUp);
// Writes user priority `up` (0-7) to the TS Info and each of its `count` TCLAS entries.
// Takes no lock; STATUS_UNSUCCESSFUL without TS Info or for a priority above 7.
NDIS_STATUS prvhqosSetUpToTs(UCHAR* tsInfo, TclasEntry* entries, ULONG count, USHORT up);
