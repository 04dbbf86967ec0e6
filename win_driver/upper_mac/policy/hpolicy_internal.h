// The policy service's context and the operations its files share.
#pragma once

#include "platform/kernel/kernel.h"
#include "win_driver/framework/bss_description.h"
#include "win_driver/framework/flow.h"
#include "win_driver/framework/mib.h"
#include "win_driver/framework/trace.h"
#include "win_driver/framework/util.h"
#include "win_driver/lower_mac/core/mmac_ordinals.h"
#include "win_driver/lower_mac/core/msys.h"
#include "win_driver/upper_mac/core/hmac_events.h"
#include "win_driver/upper_mac/core/hmac_ordinals.h"
#include "win_driver/upper_mac/policy/hpolicy.h"
#include "win_driver/upper_mac/policy/hpolicy_machines.h"

struct BssDescription;
struct OidEventRequest;

// The preamble of the policy's OID handlers: the request record of the event, or null
// with `status` set: WDRV_STATUS_BAD_ARGUMENT when an argument or the record is missing or
// short, STATUS_UNSUCCESSFUL when the event is not `id` (0 takes any event).
const OidEventRequest* policyCheckOidRequest(MacService* service, FlowContext* flow, MacEvent* event, ULONG id,
                                             NDIS_STATUS* status);

constexpr ULONG kPolicyServiceId = 5;
constexpr ULONG kPolicyPoolTag = 0x326B6F56;  // "Vok2"
constexpr ULONG kPolicyAssociationBlockSize = 9340;
constexpr ULONG kPolicyConnectWatchdogMs = 25000;
constexpr ULONG kPolicyScanGuardMs = 5000;
constexpr ULONG kPolicyAssocInfoWindowMs = 150;

// Lower ordinals the policy reads and writes.
constexpr USHORT kLowerMacType = 957;
constexpr USHORT kLowerSupportedRates = 961;
constexpr USHORT kLowerNicBusy = 1001;
constexpr USHORT kLowerRfKillState = 1002;
constexpr USHORT kLowerMaxLegacyRate = 1349;
constexpr USHORT kLowerMaxHtRate = 1350;
constexpr USHORT kLowerChannelTableBands = 1377;
constexpr USHORT kLowerHtMode = 1399;
constexpr USHORT kLowerRadioOwnership = 1526;
// The lower MAC keeps the desired DOT11 PHY id list for the policy, as storage only.
constexpr USHORT MIB_VAR_DESIRED_PHY_ID_LIST = 41;

constexpr ULONG kCoexRequestRf = 0xFF000F01;
constexpr ULONG kCoexReleaseRf = 0xFF000F02;
constexpr ULONG kCmdDfsChannel = 0xFF000109;
constexpr ULONG kCmdSwPowerState = 0xFF030004;
constexpr ULONG kCmdBeaconNotificationThreshold = 0xFF000803;

struct ExcludeTable {
  SHORT count;
  ExcludeEntry entries[kExcludeRingSize];
  SHORT head;
  SHORT tail;  // -1 when empty
  ULONG64 detectionTime[kExcludeRingSize];
  UCHAR detectionCount[kExcludeRingSize];
  SHORT heldCount;
  // BSSID bytes 2-5 of each slot's entry, kept beside the ring for a quick look-up.
  ULONG bssidWord[kExcludeRingSize];
};

struct PolicyPhyManager {
  ULONG phyMask;
  ULONG state;
  ULONG allPhys;
  ULONG softwarePhys;
  ULONG changedPhys;
  ULONG currentPhyId;
  ULONG currentPhyType;
  ULONG phyCount;
  ULONG desiredBand;
  ULONG desiredModulation;
  KSPIN_LOCK lock;
  KIRQL savedIrql;
};

// Settings copied from the registry.
struct PolicySettings {
  PolicyProtocol preferredProtocol;
  ULONG htRateMask;
  UCHAR ieee11nMode;
  ULONG consecutiveMissedBeacons;
  LONG roamingRssiThreshold;
  ULONG missedBeaconsPercent;
  ULONG minTxRateA, minTxRateB, minTxRateG;
  ULONG packetErrorRateThreshold;
  ULONG ratePeriod;
  ULONG rateDelta;
  ULONG rssiDelta;
  ULONG throughputDelta;
  ULONG throughputTrigger;
  ULONG idleTimeout;
  ULONG roamScanTooOld;
  ULONG movingRssiDelta;
  ULONG maxConnectionFailures;
  ULONG maxConnection1xFailures;
  ULONG roamTriggerMask;
  ULONG apSelectionMask;
  ULONG highDensity;
  ULONG beaconUnitMultiplier;
  USHORT recommendedBeaconInterval;
  ULONG excludeEnable;
  ULONG excludeEnable2;
  ULONG aggressivenessLevel;
  LONG weights[kMatchingCriteria];
};

// Link monitoring between the 200 ms ticks of an association.
struct PolicyTriggerState {
  USHORT beaconInterval;  // TU, from MIB_BEACON_INTERVAL at association; 0 when unread
  USHORT beaconPeriod;    // OID_DOT11_BEACON_PERIOD's stored value
  ULONG perFrameBaseline;
  ULONG perErrorBaseline;
  ULONG64 perSampleTime;  // 100 ns
  ULONG lastPacketErrorRate;
};

// The last-AP record of the CCX report.
struct LastApRecord {
  ULONG64 disassociationTime;  // 100 ns
  ULONG valid;
  UCHAR bssid[6];
  USHORT channel;
  USHORT ssidLength;
  UCHAR ssid[32];
  USHORT seconds;
};

struct HmacPolicyService {
  MacService head;
  Mib* mib;
  MibOrdinalTable* ord;
  MibVarLenOrdinalTable* varLen;
  MibRegStrTable* regStr;
  MibRegIntTable* regInt;
  MibBssTable* bssTable;
  UCHAR* associationBlock;
  LONG state;
  ULONG subState;
  ULONG macTypeFlag;
  DesiredNetworkPolicy desired;
  ULONG64 capabilityRates;
  ULONG htMcsSet;
  ULONG radarWait;
  UCHAR adhocChannel;
  ULONG adhocBand;
  ULONG recommendedBandValue;  // band value of the usable recommended channels
  ULONG roamingPreventCount;
  UCHAR adhocJoinOnly;
  UCHAR appProfileActive;
  UCHAR exclusionAdded;
  UCHAR exhaustionReported;
  ExcludeTable exclude;
  ULONG excludeMaxAge;
  PolicySettings settings;
  ULONG roamTriggerFlags;
  UCHAR firstConnection;
  UCHAR neighborResetPending;
  alignas(8) UCHAR ccxNeighborList[984];
  alignas(8) UCHAR ccxDirectedRoamList[984];
  MibBssKey borderlineKey;
  ULONG borderlineFailures;
  ULONG unreachableThresholdMs;
  PolicyPhyManager phy;
  MibSpinLockRecord policyLock;
  MibBssKey candidateKey;
  ULONG watchdogArmed;
  ULONG watchdogDone;
  ULONG associationResultReceived;
  MibBssKey coexCandidateKey;
  volatile LONG releaseRadioAtTermination;
  volatile LONG radioRequested;
  // The snapshot of the passes made under the policy lock (one pass at a time holds it).
  MibRecordIterator iterator;
  PolicyMachines m;
  USHORT ibssBeaconPeriod;      // TU, from the legacy 802.11 configuration
  MibBssKey lastAssociatedKey;  // all zero until the first association
  PolicyTriggerState triggers;
  LastApRecord lastAp;
};

inline HmacPolicyService* policyOf(MacService* service) { return reinterpret_cast<HmacPolicyService*>(service); }

// ---- Locks (hpolicy_service.cpp) -----------------------------------------------------------
// The policy lock, then the named tables, through one MibLockRequest; 0 when all are held.
NDIS_STATUS prvhPolicyAquireMibAndPolicyLock(HmacPolicyService* p, MibLockRequest* request, bool policyLock,
                                             bool bssTable, bool varLenTable);
void prvhPolicyReleaseMibAndPolicyLock(HmacPolicyService* p, MibLockRequest* request);
// Scoped form: `held` says whether the locks were taken.
struct PolicyLocks {
  PolicyLocks(HmacPolicyService* p, bool policyLock, bool bssTable, bool varLenTable);
  ~PolicyLocks() { release(); }
  void release();
  HmacPolicyService* p;
  MibLockRequest request{};
  bool held = false;
};
// The active policy; the caller holds the variable-length table's locker. None when unset.
ActivePolicy* prvhPolicyActivePolicyLocked(HmacPolicyService* p);

// Upper ordinals; lower ordinals and commands through the adaptation layer.
ULONG policyOrd(HmacPolicyService* p, ULONG ordinal);
void policySetOrd(HmacPolicyService* p, ULONG ordinal, ULONG value);
NDIS_STATUS policyLowerGet(HmacPolicyService* p, USHORT ordinal, ULONG* value);
NDIS_STATUS policyLowerSet(HmacPolicyService* p, USHORT ordinal, ULONG value);
NDIS_STATUS policyLowerCommand(HmacPolicyService* p, ULONG oid, void* buffer, ULONG length, bool query);
NDIS_STATUS policyIndicate(HmacPolicyService* p, ULONG code, const void* data, ULONG length);
// Sends the beacon-loss count of the aggressiveness level to the lower MAC's link quality;
// 0xE0020001 without a path to it.
NDIS_STATUS prvhPolicySetBeaconNotificationThreshold(HmacPolicyService* p);
// Arms a delayed event directly under the event manager's lock (no flow needed).
NDIS_STATUS policyArmTimer(HmacPolicyService* p, ULONG eventId, ULONG delayMs);
void policyCancelTimer(HmacPolicyService* p, ULONG eventId);

// ---- Desired policy (hpolicy_desired.cpp) --------------------------------------------------
void prvhPolicyInitUndefPolicySavingProprietarySettings(DesiredNetworkPolicy* policy);
void prvhPolicyInitUndefActivePolicy(DesiredNetworkPolicy* policy);
NDIS_STATUS prvhPolicyMarkScanNoMatch(HmacPolicyService* p);
void DebugPolicyDump(const DesiredNetworkPolicy* policy, const char* caller, ULONG line);
// DebugPolicyDump of the desired policy under the policy lock, which it takes.
void prvhPolicyDebugPolicyDumpLocked(HmacPolicyService* p, const char* caller, ULONG line);
NDIS_STATUS hPolicyDot11ConnectRequestEvent(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS hPolicyDot11DisconnectRequestEvent(MacService* service, FlowContext* flow, MacEvent* event);

// ---- Registry (hpolicy_registry.cpp) -------------------------------------------------------
NDIS_STATUS prvhPolicyGetRegistryParameters(FlowContext* flow, HmacPolicyService* p);
NDIS_STATUS prvhPolicyConfigureRoamAggressiveness(HmacPolicyService* p, ULONG level);
NDIS_STATUS prvhPolicySetHT(HmacPolicyService* p);
void prvhPolicyDeriveCapabilityRates(HmacPolicyService* p, ULONG* out);
NDIS_STATUS prvhPolicySetRegistryParameters(HmacPolicyService* p);
// The shift of "RoamingRssiThresholdShift": the trailing digits, negated after a leading
// '-'; saturated at the 32-bit range.
LONG prvhPolicyParseRssiShift(const char* text, ULONG length);
ULONG prvhPolicyConvertDesiredCipher(ULONG value);

// ---- Exclude table (hpolicy_exclude.cpp); the caller holds the policy lock -----------------
// The ring's slot after and before slot s (47 wraps to 0 and back).
SHORT excludeTblGetNextExcludeIdx(SHORT s);
SHORT excludeTblGetPreviousExcludeIdx(SHORT s);
NDIS_STATUS excludeTblAddToExcludeList(HmacPolicyService* p, FlowContext* flow, const ExcludeEntry* record);
NDIS_STATUS excludeTblRemoveFromExcludeList(HmacPolicyService* p, FlowContext* flow, const ExcludeEntry* key,
                                            ULONG bits);
NDIS_STATUS excludeTblClearFlagsAtIdx(HmacPolicyService* p, FlowContext* flow, ULONG bits, SHORT slot);
NDIS_STATUS excludeTblClearFlagsBySsid(HmacPolicyService* p, FlowContext* flow, ULONG bits, const UtilSsid* ssid);
NDIS_STATUS excludeTblIsDetectedAsExcludeAp(HmacPolicyService* p, ULONG reasonMask, const MibBssKey* key,
                                            UCHAR* listed, UCHAR* excluded, ULONG* counter);
NDIS_STATUS excludeTblGetExcludeList(HmacPolicyService* p, ULONG mask, ExcludeList* list);
NDIS_STATUS excludeTblClearExcludeListOldEntries(HmacPolicyService* p, FlowContext* flow, ULONG bits);
NDIS_STATUS prvExcludeTblFindExcludeApIdx(HmacPolicyService* p, const ExcludeEntry* key, UCHAR* found, SHORT* slot);
NDIS_STATUS prvExcludeTblRemoveFromExcludeList(HmacPolicyService* p, SHORT slot);
void excludeTblReset(HmacPolicyService* p);
void excludeKeyFromBssKey(const MibBssKey* key, ExcludeEntry* out);
void bssKeyFromExcludeKey(const ExcludeEntry* entry, MibBssKey* out);
NDIS_STATUS hPolicyExcludeCleanEvent(MacService* service, FlowContext* flow, MacEvent* event);
// Sends the CCX rogue-AP report for every listed rogue entry but the active AP (whose
// rogue bits are cleared instead). Takes the policy lock itself. The last step's status.
NDIS_STATUS prvTxRogueListAndFlush(HmacPolicyService* p, FlowContext* flow);

// ---- PHY manager (hpolicy_phy.cpp) ---------------------------------------------------------
NDIS_STATUS hPolicySetPolicyPhyEventEx(ULONG event, HmacPolicyService* p, FlowContext* flow, const void* data,
                                       UCHAR lockHeld);
NDIS_STATUS prvhPolicyPhySetResetEvent(HmacPolicyService* p, FlowContext* flow);
NDIS_STATUS prvhPolicyInitPhyManager(HmacPolicyService* p);
NDIS_STATUS prvhPolicyModulationAndBandToPhyBitMask(ULONG modulation, ULONG band, ULONG* out);
NDIS_STATUS prvhPolicyModulationAndBandToPhyList(HmacPolicyService* p, ULONG modulation, ULONG band, ULONG count,
                                                 ULONG* flags);
NDIS_STATUS prvhPolicyDesiredPhyIdListToBandModulation(HmacPolicyService* p, const ULONG* ids, ULONG count);
NDIS_STATUS prvhPolicyActiveBandModulationToActivePhyIdList(HmacPolicyService* p, UCHAR* buffer, ULONG size,
                                                            ULONG* needed);
NDIS_STATUS prvhPolicyGetSupportedPhyTypeList(HmacPolicyService* p, UCHAR* buffer, ULONG size, ULONG* needed);
NDIS_STATUS prvhPolicySetModulationAndBand(HmacPolicyService* p, FlowContext* flow, ULONG band, ULONG modulation);
NDIS_STATUS prvhPolicyNicPowerStateEventSet(HmacPolicyService* p, FlowContext* flow, UCHAR on, bool fromOid);
NDIS_STATUS prvhPolicyCurrentPhyIdEventSet(HmacPolicyService* p, ULONG id);
NDIS_STATUS hPolicyDot11CurrentPhyIdEvent(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS hPolicyDot11NicPowerStateEvent(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS hPolicyCurrentPhyIdEvent(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS hPolicyNicPowerStateEvent(MacService* service, FlowContext* flow, MacEvent* event);
// The PHY id of a PHY bit (0x10, 0x20, 0x40) over the supported and desired PHYs, and the
// DOT11 PHY type of an id (0 beyond the count).
ULONG policyPhyIdOfBit(HmacPolicyService* p, ULONG bit);
ULONG policyPhyTypeOfId(HmacPolicyService* p, ULONG id);

// ---- Radio, bands, coexistence (hpolicy_radio.cpp) -----------------------------------------
NDIS_STATUS hPolicyPhyStateChange(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS hPolicyRadioSwitch(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS hPolicyRadioOffNoSetup(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS hPolicyPhyReady(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS prvhPolicyRadioOn(HmacPolicyService* p, FlowContext* flow);
NDIS_STATUS prvhPolicyRadioOff(HmacPolicyService* p, FlowContext* flow);
NDIS_STATUS prvhPolicySetEEPROMPhyState(HmacPolicyService* p, FlowContext* flow);
NDIS_STATUS prvhPolicySetProtocolAccordingToEEPROM(HmacPolicyService* p, FlowContext* flow, ULONG band,
                                                   ULONG modulation, ULONG* outBand, ULONG* outModulation);
void prvhPolicyGetRecommendedIbssChannel(HmacPolicyService* p, ULONG* outBand, ULONG* outChannel);
bool prvhPolicyIsIbssBandUsable(HmacPolicyService* p, const DesiredNetworkPolicy* policy);
NDIS_STATUS prvhPolicyCoexRequestRF(HmacPolicyService* p, FlowContext* flow, const MibBssKey* key);
NDIS_STATUS prvhPolicyCoexReleaseRF(HmacPolicyService* p, FlowContext* flow);
NDIS_STATUS prvhPolicyPostScanTrigger(HmacPolicyService* p, FlowContext* flow, void* request, ULONG length);
NDIS_STATUS prvhPolicyArmConnectionStartWatchdog(HmacPolicyService* p, FlowContext* flow);
NDIS_STATUS prvhPolicyNotifyResetRequest(HmacPolicyService* p, FlowContext* flow, ULONG value);
NDIS_STATUS prvhPolicySetExtStaOpState(HmacPolicyService* p, ULONG op);
NDIS_STATUS prvhPolicyGetActiveBandAndModulation(HmacPolicyService* p, ULONG* band, ULONG* ofdmClass);
NDIS_STATUS prvhPolicyClearAppsData(HmacPolicyService* p, FlowContext* flow);
void prvhPolicyResetRoamingContext(HmacPolicyService* p, FlowContext* flow);
NDIS_STATUS prvhPolicyResetPolicyInternals(HmacPolicyService* p, FlowContext* flow);

// ---- Matching (hpolicy_match.cpp) ----------------------------------------------------------
bool prvhPolicyPolicySanityCheck(HmacPolicyService* p, const DesiredNetworkPolicy* policy, UCHAR* adhocRefused,
                                 UCHAR* invalid);
NDIS_STATUS prvhPolicyExamineActivePolicy(HmacPolicyService* p, FlowContext* flow, UCHAR firstSelection);
NDIS_STATUS prvhPolicySetAccumlatedSsid(HmacPolicyService* p, FlowContext* flow);
NDIS_STATUS prvhPolicyInvalidatePolicy(HmacPolicyService* p, FlowContext* flow, UCHAR reset, ULONG connectionState,
                                       ULONG reason);
NDIS_STATUS prvhPolicyClearNoMatch(HmacPolicyService* p);
// Matches one entry against the policy (no-match mask and criterion values); the caller
// holds the policy lock and the BSS table's locker. 0 also for an entry that does not
// match; 0xE0020001 without policy or entry; STATUS_UNSUCCESSFUL when the HT test fails.
NDIS_STATUS prvhPolicyUpdateBssEntryMatchingPriority(HmacPolicyService* p, const ActivePolicy* policy,
                                                     BssDescription* entry, FlowContext* flow);
// The entry's priority (stored), or -1 (not stored) when it is no candidate.
LONG prvhPolicyCalcBssEntryPriority(HmacPolicyService* p, BssDescription* entry, const BssDescription* current);
// Whether the entry is the key's BSS: band, BSSID, SSID length and SSID bytes.
bool prvhPolicyIsBssEntryOfKey(const BssDescription* entry, const MibBssKey* key);
bool prvhPolicyIsRoamingSuitable(HmacPolicyService* p, const BssDescription* candidate, const BssDescription* current);
// One pass over the station port's entries under the policy lock: each is matched and
// ranked; the best key and its priority (-1 when none is a candidate) come back.
NDIS_STATUS prvhPolicyMatchAndRankAll(HmacPolicyService* p, FlowContext* flow, MibBssKey* best, LONG* bestPriority);
NDIS_STATUS prvhPolicyUpdateBssTableMatchingExclude(HmacPolicyService* p, FlowContext* flow);

// ---- Attempts (hpolicy_attempt.cpp) --------------------------------------------------------
NDIS_STATUS prvhPolicyTerminateConnection(HmacPolicyService* p, FlowContext* flow, ULONG reason,
                                          const MibBssKey* key);
NDIS_STATUS prvhPolicyCancelConnReqWD(HmacPolicyService* p, FlowContext* flow);
NDIS_STATUS prvhPolicySendConnStartComplHandleWatchdog(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS hPolicyCoexRFActiveEvent(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS hPolicyCoexRFBusyEvent(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS hPolicyHandleAssocInfoEvent(MacService* service, FlowContext* flow, MacEvent* event);
// The ad hoc network the station starts: channel, band and radar wait through the lower
// MAC's DFS check; the band check against the EEPROM; a locally administered BSSID; the
// BSS entry; the radar wait before the start.
NDIS_STATUS prvhPolicyGetIbssChannelBand(HmacPolicyService* p);
NDIS_STATUS prvhPolicySetIbssBandAccordingToEEPROM(HmacPolicyService* p, ULONG band, ULONG channel5, ULONG channel24);
NDIS_STATUS prvhPolicyCreateBssid(HmacPolicyService* p, MibBssKey* key);
NDIS_STATUS prvhPolicyCreateBssEntry(FlowContext* flow, HmacPolicyService* p, MibBssKey* key);
NDIS_STATUS prvhPolicyTriggerRadarDetection(HmacPolicyService* p, FlowContext* flow);
// The collect-info step and the candidate step of an attempt; the caller holds the policy
// lock and the tables.
NDIS_STATUS prvhPolicyMatchingCollectInfo(HmacPolicyService* p, FlowContext* flow, bool force);
NDIS_STATUS prvhPolicyMatchingCandidateScan(HmacPolicyService* p, FlowContext* flow, const MibBssKey* key);
