// The security service's context and the operations its files share: the SA state
// machine, the key operations, the element parser and matching, the configuration and
// the connection-time handlers.
#pragma once

#include "platform/ndis/dot11.h"
#include "win_driver/lower_mac/core/mmac.h"
#include "win_driver/framework/mib.h"
#include "win_driver/framework/mib_record.h"
#include "win_driver/framework/packet_view.h"
#include "win_driver/lower_mac/security/msec_keys.h"
#include "win_driver/upper_mac/policy/hpolicy.h"
#include "win_driver/upper_mac/security/hsec.h"

constexpr ULONG kSecPoolTag = 0x63655348;  // "HSec"
constexpr ULONG kSecTransitionListCount = kSaModeCount * kSaStateCount;  // 63
constexpr ULONG kSecChallengeLength = 258;  // element id, length, up to 256 bytes of text
constexpr ULONG kSecWepKeyCount = 4;
constexpr ULONG kSecPmkidCacheSize = 16;
constexpr ULONG kSecPmkidCandidateCount = 64;
constexpr ULONG kSecMaxUnicastCiphers = 1;
constexpr ULONG kSecMaxMulticastCiphers = 10;

// Upper registry rows the service reads (integers, then the key-text strings).
constexpr ULONG kSecRegDesiredCipher = 60;
constexpr ULONG kSecRegDesiredDefaultKeyId = 61;
constexpr ULONG kSecRegDesiredKeyLength = 62;
constexpr ULONG kSecRegMixedCellsEnabled = 75;
constexpr ULONG kSecRegCcxCckm = 78;
constexpr ULONG kSecRegPmkidEntries = 86;
constexpr ULONG kSecRegFakeOpenNoneEnabled = 135;
constexpr ULONG kSecRegFakeOpenNoneActualAuthType = 136;
constexpr ULONG kSecRegFakeOpenNoneActualUcastCipher = 137;
constexpr ULONG kSecRegFakeOpenNoneActualMcastCipher = 138;
constexpr ULONG kSecRegVistaSafeModePacketProc = 146;
constexpr ULONG kSecRegStrDesiredKey = 12;   // DesiredPSKey1..4: rows 12-15
constexpr ULONG kSecRegStrFallbackKey = 18;  // DesiredPSKeyFallback1..4: rows 18-21

// WepKeySlot::flags and TemporalKeySlot::flags.
constexpr UCHAR kSecKeyValid = 0x01;
constexpr UCHAR kSecKeyRemovable = 0x02;
constexpr UCHAR kSecKeyRscPresent = 0x04;
constexpr UCHAR kSecKeyStatic = 0x40;
constexpr UCHAR kSecKeyTransmit = 0x80;

// SA events (0 is not an event).
constexpr ULONG SA_EVENT_INVALID = 0;
constexpr ULONG SA_EVENT_OPEN_AUTH = 1;
constexpr ULONG SA_EVENT_OPEN_AUTH_WEP = 2;
constexpr ULONG SA_EVENT_OPEN_AUTH_WEP_IBSS = 3;
constexpr ULONG SA_EVENT_SHARED_AUTH = 4;
constexpr ULONG SA_EVENT_RSNA = 5;
constexpr ULONG SA_EVENT_RSNA_IBSS = 6;
constexpr ULONG SA_EVENT_CCKM = 7;
constexpr ULONG SA_EVENT_CCKM_FAST = 8;
constexpr ULONG SA_EVENT_POLICY_UPDATED = 9;
constexpr ULONG SA_EVENT_AUTH_TX = 10;
constexpr ULONG SA_EVENT_AUTH_TX_AND_WEP_KEY = 11;
constexpr ULONG SA_EVENT_AUTH_SEQ1_TX = 12;
constexpr ULONG SA_EVENT_AUTH_SEQ2_RX_SUCCESS = 13;
constexpr ULONG SA_EVENT_AUTH_SEQ2_RX_FAULT = 14;
constexpr ULONG SA_EVENT_AUTH_SEQ2_TX = 15;
constexpr ULONG SA_EVENT_AUTH_SEQ3_RX_SUCCESS = 16;
constexpr ULONG SA_EVENT_AUTH_SEQ3_RX_FAULT = 17;
constexpr ULONG SA_EVENT_AUTH_SEQ3_TX = 18;
constexpr ULONG SA_EVENT_AUTH_SEQ4_RX_SUCCESS = 19;
constexpr ULONG SA_EVENT_AUTH_SEQ4_RX_FAULT = 20;
constexpr ULONG SA_EVENT_AUTH_SEQ4_TX = 21;
constexpr ULONG SA_EVENT_ASSOC_SUCCESS = 22;
constexpr ULONG SA_EVENT_ASSOC_SUCCESS_COMPLETE = 23;
constexpr ULONG SA_EVENT_ASSOC_SUCCESS_COMPLETE_ENCR_DISABLED = 24;
constexpr ULONG SA_EVENT_ASSOC_SUCCESS_AND_WEP_KEY = 25;
constexpr ULONG SA_EVENT_ASSOC_FAILURE = 26;
constexpr ULONG SA_EVENT_ASSOC_REQ_FILL = 27;
constexpr ULONG SA_EVENT_DEAUTH = 28;
constexpr ULONG SA_EVENT_IBSS_STATION_DISCONNECT = 29;
constexpr ULONG SA_EVENT_TERMINATE_CONNECTION = 30;
constexpr ULONG SA_EVENT_REMOVE_KEY = 31;
constexpr ULONG SA_EVENT_SET_KEY = 32;
constexpr ULONG SA_EVENT_SET_GROUP_KEY = 33;
constexpr ULONG SA_EVENT_BEGIN_802_1X = 34;
constexpr ULONG SA_EVENT_802_1X_SUCCESS = 35;
constexpr ULONG SA_EVENT_802_1X_SUCCESS_ENCRYPTION_DISABLED = 36;
constexpr ULONG SA_EVENT_802_1X_FAULT = 37;
constexpr ULONG SA_EVENT_ADD_KRK = 38;
constexpr ULONG SA_EVENT_REMOVE_KRK = 39;
constexpr ULONG SA_EVENT_SCAN_COMPLETE = 40;
constexpr ULONG SA_EVENT_ENABLE_ENCRYPTION_OFFLOAD = 41;
constexpr ULONG SA_EVENT_DISABLE_ENCRYPTION_OFFLOAD = 42;
constexpr ULONG kSaEventCount = 43;

// One WEP key: a default key (globalKey[0..3]) or the per-client key.
struct WepKeySlot {
  UCHAR material[32];
  ULONG length;
  UCHAR flags;       // kSecKey*
  USHORT installCnt;  // security associations that installed the key; removed at 1 -> 0
};
static_assert(sizeof(WepKeySlot) == 40);

// One temporal key of a key-table record (accessor field 1 holds unicast, then groupcast).
struct TemporalKeySlot {
  UCHAR bAlreadySetToImmediate;  // sent down with MMAC_CMD_KEY_SET
  UCHAR pad0[3];
  ULONG cipher;
  UCHAR material[32];
  ULONG id;
  ULONG length;  // 0 for a null key
  UCHAR flags;   // kSecKey*
  UCHAR pad1[7];
  ULONG64 initialRSC;  // the IV48 counter, low four bytes then high two
};
static_assert(sizeof(TemporalKeySlot) == 64);

struct PmkidCacheEntry {
  UCHAR bssid[6];
  UCHAR pmkid[16];
};
static_assert(sizeof(PmkidCacheEntry) == 22);

struct PmkidCandidate {
  ULONG priority;  // the BSS's matching priority
  UCHAR preAuthCapable;
  UCHAR bssid[6];
};

struct HmacSecurityContext;
struct SaEventContext;

// An SA action: (flow, SA event context, argument) -> status.
using SaAction = NDIS_STATUS (*)(FlowContext* flow, SaEventContext* context, void* argument);

// One row of a transition list; event 0 ends the list, an empty action ends the actions.
struct SaTransition {
  ULONG event;
  SaAction actions[3];
  ULONG nextMode;
  ULONG nextState;
};

// Built on the stack by the raiser of an SA event and passed to every action.
struct SaEventContext {
  FlowContext* flow;  // may be absent
  HmacSecurityContext* securityContext;
  BssDescription* bssDescription;
  BssSecurityRecord* securityRecord;
  UCHAR bssid[6];
  MibLockRequest lockRequest;  // holds the BSS table (hSecLockGetBSSEntry)
  ULONG lockMode;              // always 1
  UCHAR lockReleased;          // set by the first action that releases the BSS table
};

// The service's context, one per adapter, zeroed at creation.
struct HmacSecurityContext {
  MacService head;
  USHORT versionMajor;  // 1
  USHORT versionMinor;  // 0
  // Taken once at initialisation.
  Mib* pMib;
  MibBssTable* pBssTbl;
  MibKeyTable* pKeyTbl;
  MibVarLenOrdinalTable* pOrdVarTbl;
  MibRegIntTable* pRegTbl;
  MibRegStrTable* pRegStrTbl;
  MibOrdinalTable* pFixedOrdTbl;
  // Transition lists, index mode * 9 + state; empty lists have no transitions.
  const SaTransition* SaTransitionTable[kSecTransitionListCount];
  UCHAR challengeSent[kSecChallengeLength];
  UCHAR challengeReceived[kSecChallengeLength];
  WepKeySlot globalKey[kSecWepKeyCount];
  WepKeySlot perClientKey;
  ULONG lastBandAttempedToConnect;
  DOT11_SSID lastSsidApplied;
  // TKIP countermeasures.
  UCHAR counterMeasureBssid[6];
  ULONG64 lastFailureTime;  // system time, 100 ns units; 0 = none
  UCHAR bBlockingActive;
  UCHAR bOccuredDuringRSNA;
  ULONG64 blockingStartTime;  // system time the 60 s block was armed; 0 until then
  // CCX.
  UCHAR bMixedCellsEnabled;
  UCHAR bCckmEnabled;
  struct {
    UCHAR bValid;
    UCHAR material[32];
  } cckmKrk;
  UCHAR bFirstCandidateListPending;
  // PMKID cache and candidates.
  PmkidCacheEntry pmkidCache[kSecPmkidCacheSize];
  ULONG pmkidCacheCount;
  UCHAR pmkidCandidateLimit;  // registry PmkidEntries, 3..16
  PmkidCandidate pmkidCandidates[kSecPmkidCandidateCount];
  // The enabled lists in force and the negotiated algorithms.
  ULONG eLastDot11UnicastCipherAlgo[kSecMaxUnicastCiphers];
  ULONG unicastCipherCount;
  ULONG eDot11MulticastCipherAlgo[kSecMaxMulticastCiphers];
  ULONG multicastCipherCount;
  ULONG eLastTempDot11UnicastCipherAlgo;
  ULONG eBssType;  // 1 infrastructure, 2 independent
  UCHAR bEncryptionNegotiated;
  ULONG lastAuthType;  // VokraAuthenticationType in force
  ULONG lastTempAuthType;
  UCHAR bAuthenticationNegotiated;
  // Guards the key slots, the challenges, the countermeasure and CCX state, the PMKID
  // cache and candidates, the lists and the statistics. Never held with a table locker.
  MibSpinLockRecord lock;
  ULONG ulDefaultKeyId;
  UCHAR bUnicastUseGroupEnabled;
  UCHAR bDot11ExcludeUnencrypted;
  ULONG64 ullTKIPCounterMeasuresInvoked;
  ULONG64 ullWEPExcludedUcastCount;
  ULONG64 ullWEPExcludedMcastCount;
  // Fake open-none: the registry's actual values and what the operating system asked for.
  ULONG FakeOpenNoneEnabled;
  ULONG requestedAuthType;
  ULONG FakeOpenNoneActualAuthType;
  ULONG requestedUnicastCipher;
  ULONG FakeOpenNoneActualUcastCipher;
  ULONG requestedMulticastCiphers[kSecMaxMulticastCiphers];
  ULONG requestedMulticastCipherCount;
  ULONG FakeOpenNoneActualMcastCipher;
  // Configuration marks.
  UCHAR bUnicastCipherSet;    // the OS set the unicast list; cleared with application data
  ULONG pendingIbssWepCipher;  // 1 or 5 from a WEP default key set in IBSS, 0 when none
};

inline HmacSecurityContext* secContextOf(MacService* service) { return reinterpret_cast<HmacSecurityContext*>(service); }

// Holds the service spin lock for a scope (raises to DISPATCH_LEVEL). Never taken with a
// table locker held, and nothing is called down or out while it is held.
struct ServiceLock {
  explicit ServiceLock(HmacSecurityContext* s) : s_(s) { KeAcquireSpinLock(&s_->lock.lock, &s_->lock.savedIrql); }
  ~ServiceLock() { KeReleaseSpinLock(&s_->lock.lock, s_->lock.savedIrql); }
  ServiceLock(const ServiceLock&) = delete;
  ServiceLock& operator=(const ServiceLock&) = delete;
  HmacSecurityContext* s_;
};
// Clears key material that leaves scope; volatile, so the stores stay.
inline void prvhSecWipe(void* p, SIZE_T n) {
  volatile UCHAR* b = static_cast<volatile UCHAR*>(p);
  while (n--) *b++ = 0;
}

// ---- Table locks and accessors --------------------------------------------------------
// Which BSS hSecLockGetBSSEntry finds when no key is given.
constexpr ULONG kSecBssActive = 0;
constexpr ULONG kSecBssCandidate = 1;

// hSecLockGetBSSEntry - locks the BSS table and finds the BSS (by key, else the active or
// the candidate BSS); either out pointer may be null. Up to DISPATCH_LEVEL; no service
// spin lock held. 0 with the table still locked (the caller releases `request`); on
// failure the table is released and STATUS_UNSUCCESSFUL returned (0xE0020001 for a
// missing context or request).
NDIS_STATUS hSecLockGetBSSEntry(HmacSecurityContext* context, const MibBssKey* key, ULONG which, ULONG lockMode,
                                MibLockRequest* request, BssSecurityRecord** record, BssDescription** description);

// hSecLockGetKeyEntry - locks the key table and finds (add 0) or finds-or-adds (add 1)
// the key record of `address`; `header` is accessor field 0, `keys` accessor field 1
// (two TemporalKeySlots). Up to DISPATCH_LEVEL. 0 with the table locked; on failure
// (a missing record included) the table is released and STATUS_UNSUCCESSFUL returned.
NDIS_STATUS hSecLockGetKeyEntry(HmacSecurityContext* context, const UCHAR* address, ULONG add, ULONG lockMode,
                                MibLockRequest* request, UCHAR** header, TemporalKeySlot** keys);

// hSecLockOrdVarTbl - locks the variable-length ordinal table. Up to DISPATCH_LEVEL.
NDIS_STATUS hSecLockOrdVarTbl(HmacSecurityContext* context, ULONG lockMode, MibLockRequest* request);

// prvhSecGetDesiredPolicy - copies the desired policy record out under the
// variable-length table's lock. 0; 0xC0010015 when the record is absent.
NDIS_STATUS prvhSecGetDesiredPolicy(HmacSecurityContext* context, DesiredNetworkPolicy* policy);

// prvhSecGetInfrastructureMode - the desired policy's infrastructure mode (0, 1, 2).
// 0; 0xC0010015 when the record is absent.
NDIS_STATUS prvhSecGetInfrastructureMode(HmacSecurityContext* context, ULONG* mode);

// hSecGetBssSaMode - the SA mode of the active BSS. 0, or the lock's failure.
NDIS_STATUS hSecGetBssSaMode(HmacSecurityContext* context, ULONG* mode);

// hSecGetAPMac - the active BSS's BSSID, or FF:FF:FF:FF:FF:FF without one.
NDIS_STATUS hSecGetAPMac(HmacSecurityContext* context, UCHAR* mac);

// hSecDecryptKeyFromRegistry - a stored registry key text (hexadecimal key bytes, then
// four hexadecimal digits of their CRC-16) to key bytes (`key` holds 32). A text that
// fails its check is replaced by `fallback` (the index's fallback setting, none by
// default), which must pass the same check. Any IRQL. 0 with the key; 0xC0010014 for a
// text shorter than 6 bytes; STATUS_UNSUCCESSFUL when neither text passes.
NDIS_STATUS hSecDecryptKeyFromRegistry(const UCHAR* text, ULONG length, const UCHAR* fallback, ULONG fallbackLength,
                                       UCHAR* key, ULONG* keyLength);

// prvhSecInstallRegistryKeys - installs the registry's static WEP keys 0-3 through the
// default-key set and selects key `defaultKeyId` - 1 (0: none). Initialisation only
// (PASSIVE_LEVEL); a key that cannot be read, decoded, allocated or installed is skipped.
void prvhSecInstallRegistryKeys(HmacSecurityContext* context, FlowContext* flow, ULONG defaultKeyId);

// ---- SA state machine -----------------------------------------------------------------
// hSecSaInitTransitionTables - fills the context's 20 transition lists.
void hSecSaInitTransitionTables(HmacSecurityContext* context);

// hSecSaSetEvt - runs one SA event on the record of `context` (the raiser holds the BSS
// table; an action that releases it sets context->lockReleased). 0 or the failing
// action's status; STATUS_UNSUCCESSFUL for a missing context, 0xE0020001 for one without
// its security context, description or record.
NDIS_STATUS hSecSaSetEvt(FlowContext* flow, ULONG saEvent, SaEventContext* context, void* argument);

// The argument of SA_EVENT_AUTH_SEQ2_RX_SUCCESS: a received authentication frame's body.
struct SecAuthFrameBody {
  const UCHAR* bytes;
  ULONG length;
};

// hSecIsChallengeAnswered - whether a received sequence-3 frame's challenge element
// (`length` bytes from the frame, id first) is the one sent in sequence 2; false while
// none is kept. Takes the service spin lock; no table locker held.
bool hSecIsChallengeAnswered(HmacSecurityContext* context, const UCHAR* element, ULONG length);

// Actions of the transition table built by the other parts of the service.
NDIS_STATUS prvhSecSaRsnaAssocReqFill(FlowContext* flow, SaEventContext* context, void* argument);
NDIS_STATUS prvhSecFirstPmkidRequest(FlowContext* flow, SaEventContext* context, void* argument);
NDIS_STATUS prvhSecCckmInit(FlowContext* flow, SaEventContext* context, void* argument);
NDIS_STATUS prvhSecCheckCckmFastReassoc(FlowContext* flow, SaEventContext* context, void* argument);
NDIS_STATUS prvhSecCckmAssocReqFill(FlowContext* flow, SaEventContext* context, void* argument);
NDIS_STATUS prvhSecCckmReassocFailure(FlowContext* flow, SaEventContext* context, void* argument);
NDIS_STATUS hSecSetGlobalKeyRemovable(FlowContext* flow, SaEventContext* context, void* argument);

// ---- Keys -----------------------------------------------------------------------------
// The match result a null key is installed for.
struct SecMatchResult {
  ULONG authType;
  ULONG pairwiseCipher;
  ULONG groupCipher;
  ULONG flags;  // the record's matched word
};

// The key operations. Up to DISPATCH_LEVEL with no table locker and no service spin lock
// held (they send key commands to the lower MAC as nested lower flows). Each returns 0 or
// a failure status: the lower MAC's refusal, or 0xC0010015 for a key that does not fit.
NDIS_STATUS hSecSaInstallKey(HmacSecurityContext* context, const UCHAR* peer, const BssSecurityRecord* record);
NDIS_STATUS hSecSaInstallNullKey(HmacSecurityContext* context, const UCHAR* peer, const SecMatchResult* match,
                                 UCHAR privacy);
NDIS_STATUS hSecSaRemoveKey(HmacSecurityContext* context, const UCHAR* peer, BOOLEAN keepWepDefaults);
// Every key, then SA_EVENT_REMOVE_KEY on every BSS entry (in a flow of its own when
// `flow` is none).
NDIS_STATUS prvhSecRemoveAllKeys(HmacSecurityContext* context, FlowContext* flow = nullptr);
NDIS_STATUS prvhSecRemoveWepGlobal(HmacSecurityContext* context, ULONG index, BOOLEAN forget, BOOLEAN* noneLeft);
NDIS_STATUS prvhSecRemoveWepPerClient(HmacSecurityContext* context, BOOLEAN* noneLeft);
// Counts one installation off every default WEP key; the keys whose last installation
// goes are chosen under the spin lock and deleted from the lower MAC after releasing it
// (forgotten when null, or removable unless `forgetRemovable` is FALSE).
NDIS_STATUS prvhSecReleaseWepDefaults(HmacSecurityContext* context, BOOLEAN forgetRemovable = TRUE);
// prvhSecInvalidateTemporalKey - invalidates the pairwise or group slot of a key record
// the caller holds under the key table's lock (the record goes from the table when no
// slot is left valid) and fills the delete request the caller sends after releasing it.
void prvhSecInvalidateTemporalKey(HmacSecurityContext* context, TemporalKeySlot* slots, const UCHAR* peer,
                                  BOOLEAN pairwise, BOOLEAN* wholeRecord, KeyDeleteRequest* request);
// Invalidates the peer's valid slot of one kind and sends the delete. STATUS_UNSUCCESSFUL
// when the peer has no key record; 0 when the slot was not valid.
NDIS_STATUS prvhSecInvalidatePeerKey(HmacSecurityContext* context, const UCHAR* peer, BOOLEAN pairwise,
                                     BOOLEAN* wholeRecord);
NDIS_STATUS prvhSecInvalidateAllTemporalKeys(HmacSecurityContext* context, BOOLEAN pairwise);
NDIS_STATUS prvhSecIsKeyAbsent(HmacSecurityContext* context, ULONG cipher);
// prvhSecRaiseSaEvent - raises an SA event on one BSS entry (by key, else the candidate or
// the active one as `which` says) with the BSS table held as the state machine expects;
// no entry, nothing. prvhSecRaiseSaEventAll does it for every entry. No lock held on entry.
NDIS_STATUS prvhSecRaiseSaEvent(HmacSecurityContext* context, FlowContext* flow, const MibBssKey* key, ULONG which,
                                ULONG saEvent);
NDIS_STATUS prvhSecRaiseSaEventAll(HmacSecurityContext* context, FlowContext* flow, ULONG saEvent);

// ---- Parsing and matching -------------------------------------------------------------
// hSecUpdatePolicyMatchingForAll - matches every BSS again; raises `saEvent` (0: none)
// on each. Up to DISPATCH_LEVEL, no lock held.
NDIS_STATUS hSecUpdatePolicyMatchingForAll(FlowContext* flow, HmacSecurityContext* context, ULONG saEvent);
// prvhFilterBssEntriesByRsnMatch - marks (filter on) or clears the safe-mode exclusion of
// every BSS without a valid RSN element. Up to DISPATCH_LEVEL, no lock held.
NDIS_STATUS prvhFilterBssEntriesByRsnMatch(Mib* mib, BOOLEAN filterOn);
// prvhSecParseRsnIe - parses one RSN or WPA element (`length` bytes from its id) into the
// record's parse bytes. The caller holds the BSS table.
// 0; 0x10001 or 0xC00000BB when a suite was not recognised (the masks are written, the
// element is not valid); 0xC0010015 or 0xC00000BB (version 0) for a refused element,
// which leaves the record as it was.
NDIS_STATUS prvhSecParseRsnIe(const UCHAR* element, ULONG length, BssSecurityRecord* record);

constexpr ULONG kSecParseBytes = 18;  // the record's element-parse bytes
constexpr ULONG kSecOwnIbssRsnIeLength = 22;

// What matching reads besides the policy and the BSS, taken before the BSS table is
// locked: the lower MAC's MIB_HT_MODE (a call down) and the context's flags (under the
// service spin lock, which is never held with a table locker).
struct SecMatchSettings {
  ULONG htMode;
  UCHAR blockingActive;  // TKIP countermeasures
  UCHAR cckmEnabled;
  UCHAR mixedCellsEnabled;
  UCHAR excludeUnencrypted;
  UCHAR unicastUseGroupEnabled;
};

// prvhSecGetMatchSettings - fills `settings`. Up to DISPATCH_LEVEL, no lock held.
void prvhSecGetMatchSettings(HmacSecurityContext* context, SecMatchSettings* settings);
// prvhSecVerifyPolicyMatching - matches one BSS against a copy of the desired policy; on
// a match (or a TKIP countermeasure block) writes the match into the record and the
// pairwise cipher into the description's last-match byte. The caller holds the BSS table.
// 0 on a match; STATUS_UNSUCCESSFUL for no match or a block.
NDIS_STATUS prvhSecVerifyPolicyMatching(const SecMatchSettings* settings, const DesiredNetworkPolicy* policy,
                                        BssSecurityRecord* record, BssDescription* description);
// prvhSecIsValidPolicy - whether the policy's infrastructure mode, authentication type and
// unicast cipher go together. Any IRQL.
BOOLEAN prvhSecIsValidPolicy(const DesiredNetworkPolicy* policy);

// ---- Configuration (authentication and cipher lists) ----------------------------------
// prvhSecCheckRequest - the configuration OIDs' shared checks before their work (a query
// or method needs `minimum` bytes). 0 to go on; else the request's end status, its
// counters written.
NDIS_STATUS prvhSecCheckRequest(const OidEventRequest* request, ULONG minimum);
// prvhSecSetDefaults - the authentication and cipher defaults of a BSS type, posted to
// the policy. 0; 0xC0000001 for a BSS type other than 1 or 2.
NDIS_STATUS prvhSecSetDefaults(HmacSecurityContext* context, FlowContext* flow, ULONG bssType);

// ---- Connection time (hsec_connect.cpp) -----------------------------------------------
// prvhSecPostTerminateConnection - posts HMAC_EV_PREPARE_TERMINATE_CONNECTION for the
// active (which kSecBssActive) or candidate BSS with `reason`. Up to DISPATCH_LEVEL, no
// lock held (it locks the BSS table). 0; STATUS_UNSUCCESSFUL for another `which` or no BSS.
NDIS_STATUS prvhSecPostTerminateConnection(HmacSecurityContext* context, FlowContext* flow, ULONG which, ULONG reason);
// prvhSecGetCipherForAssoc - the suite selector of `cipher` under `ouiWord` (4 bytes, its
// type byte replaced by the cipher's as `mask`, the BSS's suite mask, says), as it lies in
// the element; 0 without an OUI word. Any IRQL.
ULONG prvhSecGetCipherForAssoc(ULONG cipher, UCHAR mask, const UCHAR* ouiWord);

// ---- PMKID cache and candidates (hsec_pmkid.cpp) --------------------------------------
// hSecFlushPmkidCache - zeroes the 16 cache slots (not their count). Takes the spin lock.
void hSecFlushPmkidCache(HmacSecurityContext* context);
// prvhSecAddPMKIDCandidates - fills the candidate slots from the BSS table (every BSS with
// a matching priority and an RSN element, at most 64), highest priority first, and copies
// the first of them, at most the registry's PmkidEntries, into `sent` (room for
// kSecPmkidCacheSize) under the same hold of the spin lock. Takes the BSS table, then the
// spin lock; neither held on entry. The number copied.
ULONG prvhSecAddPMKIDCandidates(HmacSecurityContext* context, PmkidCandidate* sent);
// prvhSecSendPmkidCandidatesList - indicates the candidate list (204 bytes, at most the
// registry's PmkidEntries candidates) when there is one. With a security record (as an
// SA action) only for a WPA2 BSS; the SA's BSS table is released either way. 0.
NDIS_STATUS prvhSecSendPmkidCandidatesList(FlowContext* flow, SaEventContext* context);

// ---- TKIP countermeasures (hsec_tkip.cpp) ---------------------------------------------
constexpr ULONG kSecTkipBlockingMs = 60000;
NDIS_STATUS hSecHandleEvtDisassocReqFill(MacService* service, FlowContext* flow, MacEvent* event);
// prvhSecBlockRoaming - posts HMAC_EV_ROAMING_PREVENT into the flow: hold (1) or allow (0)
// roaming. No lock held. 0; an allocation failure posts nothing (breadcrumb).
NDIS_STATUS prvhSecBlockRoaming(FlowContext* flow, UCHAR value);
// prvhSecTkipBlockingRemainingMs - what is left at `now` (system time) of the 60 s block,
// at least 1 ms; 0 while blocking is not active or its timer is not armed (the
// disassociation timer arms it). Takes the spin lock.
ULONG prvhSecTkipBlockingRemainingMs(HmacSecurityContext* context, ULONG64 now);

// ---- CCKM (hsec_cckm.cpp) -------------------------------------------------------------
// prvhSecIsCckmIeInAppAssocInfo - whether MIB_CCX_MODE is on and the application's
// association elements (`info`, `length` bytes of AppAssocInfo: u32 total length, the
// element-bytes length at byte 16, the elements from byte 20) carry a CCKM element that
// ends within them. `info` may be none (nothing found). Any IRQL; the caller holds the
// variable-length table when `info` points into it. 0; 0xE0020001 without `found`.
NDIS_STATUS prvhSecIsCckmIeInAppAssocInfo(HmacSecurityContext* context, const UCHAR* info, ULONG length,
                                          BOOLEAN* found);

constexpr ULONG kSecKrkOidLength = 48;  // an NDIS_802_11_KEY with a 16-byte key
constexpr ULONG kSecKrkLength = 16;
constexpr ULONG kSecCckmIeLength = 26;  // id 156, length 24

// MD5 (RFC 1321). The context is the caller's; any IRQL, no lock.
struct SecMd5Context {
  ULONG state[4];
  ULONG64 length;  // bytes taken so far
  UCHAR block[64];
};
// secMd5Init - the initial MD5 state, no bytes counted. Any IRQL, no lock.
void secMd5Init(SecMd5Context* context);
// secMd5Transform - one 64-byte block into the four state words.
void secMd5Transform(ULONG state[4], const UCHAR block[64]);
// secMd5Update - hashes `length` bytes of `data` on, a block at a time. Any IRQL, no lock.
void secMd5Update(SecMd5Context* context, const UCHAR* data, ULONG length);
// secMd5Final - pads, writes the 16-byte digest and wipes the context.
void secMd5Final(SecMd5Context* context, UCHAR digest[16]);
// secHmacMd5 - HMAC-MD5 (RFC 2104) of `length` bytes under a key of `keyLength` bytes (a
// key longer than 64 bytes is hashed first); a key area padded with zeros gives the MIC
// of its unpadded key. Any IRQL, no lock.
void secHmacMd5(const UCHAR* key, ULONG keyLength, const UCHAR* message, ULONG length, UCHAR out[16]);

// ---- Privacy exemption and the data path (hsec_datapath.cpp) --------------------------
// prvhSecRemovePrivacyExemptionList - clears the stored exemption list under the
// variable-length table's lock. Up to DISPATCH_LEVEL, no lock held. 0; 0xC000009A when
// the table cannot be locked or the list not cleared.
NDIS_STATUS prvhSecRemovePrivacyExemptionList(HmacSecurityContext* context);
// hSecIsEapolFrame - whether the packet's 802.11 frame carries ethertype 0x888E behind its
// header's LLC/SNAP (the SNAP bytes are not compared); both the first buffer and the whole
// packet must hold the header and 8 bytes. Any IRQL; the packet is only read.
BOOLEAN hSecIsEapolFrame(const OsPacket* packet);
// prvhFilterFramesLH - the receive filter: the exemption list, then exclude-unencrypted,
// for a received frame (`header`, `length` bytes from its 802.11 header) under the active
// BSS's SA mode and state; `multicast` is the receive record's multicast byte. Sets
// `drop` and counts an excluded frame under the service spin lock. Up to DISPATCH_LEVEL,
// no lock held. 0; 0xC0000001 when the exemption list cannot be read; 0xE0020001 for a
// missing argument or a frame shorter than 24 bytes.
NDIS_STATUS prvhFilterFramesLH(HmacSecurityContext* context, const UCHAR* header, ULONG length, ULONG saMode,
                               ULONG saState, UCHAR multicast, BOOLEAN* drop);

// ---- Event handlers (subscribed by hSecHandleEvtInit, in its table's order) -----------
NDIS_STATUS hSecHandleEvtInit(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS hSecHandleEvtSuspend(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS hSecHandleEvtResume(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS hSecHandleEvtResetComplete(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS hSecHandleEvtHalt(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS hSecHandleEvtTerminateConnection(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS hSecHandleEvtAuthenticationMode(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS hSecHandleEvtCapability(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS hSecHandleEvtReloadDefaults(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS hSecHandleEvtPmkid(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS hSecHandleEvtMixedCells(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS hSecHandleEvtCckm(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS hSecHandleEvtDesiredBssType(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS hSecHandleEvtEnabledAuthenticationAlgorithm(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS hSecHandleEvtInfrastructureMode(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS hSecHandleClearAppsData(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS hSecHandleEvtSvBssTbl(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS hSecHandleEvtIsSecurityDefined(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS hSecHandleEvtVornTestView(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS hSecHandleEvtSvKeyTbl(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS hSecHandleEvt8021x(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS hSecHandleEvt8021xResult(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS hSecHandleEvtBssEntryChanged(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS hSecHandleEvtScanComplete(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS hSecHandleEvtPolicyUpdated(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS hSecHandleEvtAttemptToConnect(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS hSecHandleEvtAuthReqFill(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS hSecHandleEvtAuthRespReceived(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS hSecHandleEvtAssocFailure(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS hSecHandleEvtAssocReqFill(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS hSecHandleEvtActionOnAssoc(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS hSecHandleEvtAssociationSuccess(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS hSecHandleEvtDeauth(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS hSecHandleEvtTxMsdu(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS hSecHandleEvtBeaconFill(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS hSecHandleEvtOidDOT11PrivacyExemptionList(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS hSecHandleEvtOidDOT11ExcludeUnencrypted(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS hSecHandleEvtRxData(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS hSecHandleDot11CipherDefaultKeyId(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS hSecHandleDot11CipherDefaultKey(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS hSecHandleDot11CipherKeyMappingKey(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS hSecHandleDot11UnicastUseGroupEnabled(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS hSecHandleEvtReinitializeTables(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS hSecHandleEvtEnabledUnicastCipherAlgorithm(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS hSecHandleEvtEnabledMulticastCipherAlgorithm(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS hSecHandleEvtIsKeyAbsent(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS hSecHandleDot11Statistics(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS hSecHandleDot11StatisticsReset(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS hSecHandleEvtActionDlsFill(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS hSecHandleEvtFakeOpenNoneSetKeys(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS hSecHandleEvtDesiredSsidList(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS hSecurityDot11HandleSafeModeEnabledEvent(MacService* service, FlowContext* flow, MacEvent* event);

// Subscribed at run time: the RSNA handlers (prvhSecRsnaInit) and the TKIP timers.
NDIS_STATUS hSecHandleEvtKrk(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS hSecHandleEvtLinkDown(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS hSecHandleEvtTkipMicFailure(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS hSecHandleEvtTkipCountermeasureBlockingTimer(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS hSecHandleEvtTkipCountermeasureDisassociationTimer(MacService* service, FlowContext* flow,
                                                               MacEvent* event);

// ---- OID requests ---------------------------------------------------------------------
constexpr bool hSecIsQueryKind(USHORT kind) { return kind == kOidKindPrivateQuery || kind == kOidKindPublicQuery; }
constexpr bool hSecIsSetKind(USHORT kind) { return kind == kOidKindPrivateSet || kind == kOidKindPublicSet; }

// hSecOidRequestOf - the OID request an OID event carries, or none for missing arguments.
const OidEventRequest* hSecOidRequestOf(MacService* service, FlowContext* flow, MacEvent* event);

// hSecOidFinish - writes the request's counters from its result and returns `status`:
// success counts `size` bytes written (a query) or read (a set) and needed; a length
// failure (0x80000005, 0xC0010014) counts 0 and `size` needed; other failures 0 and 0. A
// method's input-bytes-read count is 0.
NDIS_STATUS hSecOidFinish(const OidEventRequest* request, NDIS_STATUS status, ULONG size);
