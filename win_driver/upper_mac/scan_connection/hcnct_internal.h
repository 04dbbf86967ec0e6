// Internals of the infrastructure connection manager shared by its files.
#pragma once

#include "platform/kernel/kernel.h"
#include "win_driver/framework/bss_description.h"
#include "win_driver/framework/mib.h"
#include "win_driver/framework/trace.h"
#include "win_driver/lower_mac/core/mmac_oids.h"
#include "win_driver/lower_mac/core/mmac_ordinals.h"
#include "win_driver/upper_mac/core/hmac.h"
#include "win_driver/upper_mac/policy/hpolicy.h"
#include "win_driver/upper_mac/scan_connection/hcnct.h"
#include "win_driver/upper_mac/scan_connection/hmfm.h"

// Registry integer rows of the upper MIB.
constexpr ULONG kHcnctRegShortGi = 100;
constexpr ULONG kHcnctRegGreenField = 101;
constexpr ULONG kHcnctRegMpduDensity = 102;
constexpr ULONG kHcnctRegRxAmpduFactor = 103;
constexpr ULONG kHcnctRegVendorHtIe = 121;
constexpr ULONG kHcnctRegFatChannelIntolerant = 142;
constexpr ULONG kHcnctRegAmsdu8k = 144;
constexpr ULONG kHcnctRegConnectionPriority = 28;
constexpr ULONG kHcnctRegStrPibssPeer = 5;

// Lower ordinals.

constexpr ULONG kHcnctOidCurrentAddress = 0x0D010702;

// MmacJoinRequest, the buffer of MMAC_CMD_JOIN: its length and the byte offsets of the
// fields this service sets (all others are 0).
namespace MmacJoinRequest {
constexpr ULONG kLength = 192;
constexpr ULONG channel = 136;         // u32
constexpr ULONG htFlag = 140;          // byte
constexpr ULONG pairwiseCipher = 141;  // byte
constexpr ULONG bssid = 148;           // 6 bytes
constexpr ULONG linkKind = 156;        // u32: 1 infrastructure, 4 pseudo-IBSS
constexpr ULONG band = 184;            // u16
constexpr ULONG phyMode = 186;         // u16, the BSS's PHY mode word
}  // namespace MmacJoinRequest

// MmacAddLinkRequest, the buffer of MMAC_CMD_ADD_LINK: its length and field offsets.
namespace MmacAddLinkRequest {
constexpr ULONG kLength = 7;
constexpr ULONG peer = 0;    // 6 bytes
constexpr ULONG apFlag = 6;  // byte: 1 the AP, 0 the pseudo-IBSS peer
}  // namespace MmacAddLinkRequest

// Timer lengths (ms).
constexpr ULONG kHcnctAuthTimeoutMs = 200;
constexpr ULONG kHcnctAssocTimeoutMs = 1000;
constexpr ULONG kHcnctTerminationTimeoutMs = 10000;
constexpr ULONG kHcnctDeauthWatchdogMs = 100;
constexpr ULONG kHcnctIndicateDisconnectMs = 500;

// Both state words live in one 32-bit word (authentication in the low half, association
// in the high half) so that a handler changes the pair with one compare-and-swap from the
// pair it decided on; a handler that loses the race reads the new pair and decides again.
constexpr LONG hcnctPair(LONG auth, LONG assoc) { return (auth & 0xFFFF) | (assoc << 16); }
constexpr LONG hcnctAuthOf(LONG pair) { return pair & 0xFFFF; }
constexpr LONG hcnctAssocOf(LONG pair) { return (pair >> 16) & 0xFFFF; }
constexpr ULONG kHcnctCasTries = 16;
constexpr LONG kHcnctMediumScan = 1, kHcnctMediumTx = 2, kHcnctMediumPan = 4, kHcnctMediumAll = 7;

struct HcnctService {
  MacService head;
  volatile LONG state;  // hcnctPair(authentication, association)
  Mib* mib;
  MibBssTable* bssTable;
  MibOrdinalTable* ordTable;
  MibVarLenOrdinalTable* varLenTable;
  MibRegIntTable* regIntTable;
  MibBssKey currentKey;
  MibBssKey previousKey;
  ULONG kind;
  USHORT associationId;
  // The association request and response kept for the association-information OIDs.
  USHORT requestCapability;
  USHORT requestListenInterval;
  UCHAR requestElements[kHcnctAssocBodyMax];
  ULONG requestElementsLength;
  UCHAR responseBody[kHcnctAssocBodyMax];
  ULONG responseLength;
  // The three medium flags (scan finished, transmit flushed, PAN medium clear) as bits
  // 0-2 of one word, set and taken back with compare-and-swap.
  volatile LONG mediumFlags;
  LONG savedAssocState;
  TerminationRequest termination;
  UCHAR terminationPending;
  ULONG64 associationTime;
  KSPIN_LOCK lock;
  KIRQL irql;
  UCHAR reassociated;
  UCHAR sameBss;
  volatile ULONG linkDead;
  ULONG deferredReason;
};

inline HcnctService* hcnctOf(MacService* s) { return reinterpret_cast<HcnctService*>(s); }
inline bool kindServed(ULONG kind) { return kind == kHcnctKindInfrastructure || kind == kHcnctKindPseudoIbss; }

// ---- State -------------------------------------------------------------------------------
inline LONG hcnctPrvState(HcnctService* s) { return InterlockedCompareExchange(&s->state, 0, 0); }
// One compare-and-swap of the pair: true when the pair was `from` and is now `to`.
bool hcnctPrvMoveState(HcnctService* s, LONG from, LONG to);
// Unconditional forms (initialisation, reset, halt, and handlers whose change does not
// depend on the pair they read).
void hcnctPrvUpdateAuthState(HcnctService* s, LONG auth);
void hcnctPrvUpdateAssocState(HcnctService* s, LONG assoc);
void hcnctPrvSetBoth(HcnctService* s, LONG auth, LONG assoc);
inline bool hcnctPrvSuspended(LONG pair) {
  return hcnctAuthOf(pair) == HCNCT_AUTH_SUSPENDED || hcnctAssocOf(pair) == HCNCT_ASSOC_SUSPENDED;
}
bool hcnctIsStableStateForTermination(LONG pair);

// ---- Locks and lookups -------------------------------------------------------------------
// The BSS table's locker, with the variable-length table's when asked, held for a scope.
class HcnctTableLock {
 public:
  HcnctTableLock(HcnctService* s, bool bss, bool varLen) : mib_(s->mib) {
    if (!mib_) return;
    if (bss) request_.bssTable = s->bssTable;
    if (varLen) request_.varLenTable = s->varLenTable;
    held_ = imibAquireTblLock(mib_, &request_) == NDIS_STATUS_SUCCESS;
  }
  ~HcnctTableLock() { release(); }
  void release() {
    if (held_) imibReleaseTblLock(mib_, &request_);
    held_ = false;
  }
  bool held() const { return held_; }
  HcnctTableLock(const HcnctTableLock&) = delete;
  HcnctTableLock& operator=(const HcnctTableLock&) = delete;

 private:
  Mib* mib_;
  MibLockRequest request_{};
  bool held_ = false;
};

// The service's spin lock for a scope (raised to DISPATCH_LEVEL).
class HcnctSpinLock {
 public:
  explicit HcnctSpinLock(HcnctService* s) : s_(s) { KeAcquireSpinLock(&s_->lock, &irql_); }
  ~HcnctSpinLock() { KeReleaseSpinLock(&s_->lock, irql_); }
  HcnctSpinLock(const HcnctSpinLock&) = delete;
  HcnctSpinLock& operator=(const HcnctSpinLock&) = delete;

 private:
  HcnctService* s_;
  KIRQL irql_;
};

// The description of the key's record; the caller holds the BSS locker.
BssDescription* hcnctPrvGetBssEntry(HcnctService* s, const MibBssKey* key);
// An active BSS: the mark names a live record with a body. Caller holds the BSS locker.
bool hcnctPrvActiveBssExists(HcnctService* s);
ULONG hcnctPrvRegInt(HcnctService* s, ULONG index);
// A set command down to the lower MAC; the flow's status.
NDIS_STATUS hcnctPrvCommand(HcnctService* s, ULONG command, PVOID buffer, ULONG length);
void hcnctPrvIndicate(HcnctService* s, ULONG code);
void hcnctPrvPost(FlowContext* flow, ULONG id, const void* data, ULONG length);
void hcnctPrvPostDelayed(FlowContext* flow, ULONG id, ULONG delayMs);
void hcnctPrvCancel(FlowContext* flow, ULONG id);
// The 6 bytes of MIB_CURRENT_BSSID (zero for `bssid` none).
void hcnctPrvStoreCurrentBssid(HcnctService* s, const UCHAR* bssid);

// ---- The attempt road (hcnct_service.cpp, hcnct_handshake.cpp, hcnct_power.cpp) ----------
NDIS_STATUS hcnctInit(MacService*, FlowContext*, MacEvent*);
NDIS_STATUS hcnctHandleEvAttemptToConnect(MacService*, FlowContext*, MacEvent*);
NDIS_STATUS hcnctHandleEvClearMediumIndication(MacService*, FlowContext*, MacEvent*);
NDIS_STATUS hcnctHandleEvPhyConfigResp(MacService*, FlowContext*, MacEvent*);
NDIS_STATUS hcnctHandleEvAddLinkResp(MacService*, FlowContext*, MacEvent*);
NDIS_STATUS hcnctHandleEvTxMgmtComplete(MacService*, FlowContext*, MacEvent*);
NDIS_STATUS hcnctHandleEvRxAuthResp(MacService*, FlowContext*, MacEvent*);
NDIS_STATUS hcnctHandleEvRxAssocResp(MacService*, FlowContext*, MacEvent*);
NDIS_STATUS hcnctHandleEvActionOnAssocComplete(MacService*, FlowContext*, MacEvent*);
NDIS_STATUS hcnctHandleEvTimerExpired(MacService*, FlowContext*, MacEvent*);
NDIS_STATUS hcnctHandleEvPanMediumBusy(MacService*, FlowContext*, MacEvent*);
NDIS_STATUS hcnctHandleEvResetInit(MacService*, FlowContext*, MacEvent*);
NDIS_STATUS hcnctHandleEvResetComplete(MacService*, FlowContext*, MacEvent*);
NDIS_STATUS hcnctHandleEvSuspend(MacService*, FlowContext*, MacEvent*);
NDIS_STATUS hcnctHandleEvResume(MacService*, FlowContext*, MacEvent*);
NDIS_STATUS hcnctHandleEvHalt(MacService*, FlowContext*, MacEvent*);
NDIS_STATUS hcnctPrvSendAssocFailureEv(HcnctService* s, FlowContext* flow, ULONG reason);
// MIB_CONNECTION_STATE := value.
void hcnctPrvSetConnectionState(HcnctService* s, ULONG value);
// The receive event's frame and body, held to what the dispatcher handed over; none when
// the record is short or its body is not right behind the header.
const RxMgmtFrameElements* hcnctPrvRxElements(MacEvent* event);
// Sends the post-join with the association id (0 for a pseudo-IBSS link).
NDIS_STATUS hcnctPrvSendPostJoin(HcnctService* s);
NDIS_STATUS hcnctPrvMediumCleared(HcnctService* s, FlowContext* flow);
// Whether a received management frame comes from the current BSS and is meant for us:
// address 2 and address 3 the current BSSID, address 1 our own address (or broadcast when
// `broadcastToo`).
bool hcnctPrvFromCurrentBss(HcnctService* s, const UCHAR* frame, ULONG length, bool broadcastToo);

// ---- Frames (hcnct_frames.cpp) -----------------------------------------------------------
NDIS_STATUS hcnctPrvAuthFrame(HcnctService* s, FlowContext* flow, USHORT algorithm, USHORT sequence);
// What the HT decision needs of a BSS entry, read under the BSS locker.
struct HcnctHtFacts {
  ULONG band;
  UCHAR pairwiseCipher;
  UCHAR mcs0;
  UCHAR mcs1;
  UCHAR smPowerSave;
  UCHAR hasHtOperation;
  UCHAR controlledAccess;  // bit 4 of the byte after the HT operation's primary channel
  UCHAR primaryChannel;
};
void hcnctPrvHtFacts(const BssDescription* d, HcnctHtFacts* facts);
NDIS_STATUS hcnctPrvIsHtConnectionAllowed(HcnctService* s, FlowContext* flow, const HcnctHtFacts* facts, UCHAR* ht);
NDIS_STATUS hcnctprvUpdateAssocRespOrdinal(HcnctService* s, FlowContext* flow, const UCHAR* body, ULONG length);
void hcnctPrvFillCapabilityInfo(HcnctService* s, const BssDescription* d, USHORT* field);
NDIS_STATUS hcnctHandleEvTxAuthReqFill(MacService*, FlowContext*, MacEvent*);
NDIS_STATUS hcnctHandleEvTxAssocReqFill(MacService*, FlowContext*, MacEvent*);
NDIS_STATUS hcnctHandleEvAssocReqFillComplete(MacService*, FlowContext*, MacEvent*);
NDIS_STATUS hcnctHandleEvReassocReqFillComplete(MacService*, FlowContext*, MacEvent*);
NDIS_STATUS hcnctHandleEvMgmtFill(MacService*, FlowContext*, MacEvent*);
NDIS_STATUS hcnctHandleEvTxPacketHdr(MacService*, FlowContext*, MacEvent*);
NDIS_STATUS hcnctHandleEvActionDlsFill(MacService*, FlowContext*, MacEvent*);
NDIS_STATUS hcnctHandleEvTxProbeReqFill(MacService*, FlowContext*, MacEvent*);

// ---- Termination (hcnct_terminate.cpp) ---------------------------------------------------
NDIS_STATUS hcnctHandleEvPrepareToTerminateConnection(MacService*, FlowContext*, MacEvent*);
NDIS_STATUS hcnctHandleEvTerminateConnection(MacService*, FlowContext*, MacEvent*);
NDIS_STATUS hcnctHandleEvRxDisassocReq(MacService*, FlowContext*, MacEvent*);
NDIS_STATUS hcnctHandleEvDiscnctMissedBcons(MacService*, FlowContext*, MacEvent*);
NDIS_STATUS hcnctHandleEvSuspendLink(MacService*, FlowContext*, MacEvent*);
NDIS_STATUS hcnctHandleEvPhyStateChanged(MacService*, FlowContext*, MacEvent*);
NDIS_STATUS hcnctHandleEvDeauthFrameWatchdog(MacService*, FlowContext*, MacEvent*);
NDIS_STATUS hcnctHandleEvTxDisassocReqFill(MacService*, FlowContext*, MacEvent*);
NDIS_STATUS hcnctHandleEvTxDeauthReqFill(MacService*, FlowContext*, MacEvent*);
NDIS_STATUS hcnctHandleEvRxCnctPort(MacService*, FlowContext*, MacEvent*);
NDIS_STATUS hcnctRegisterToConctPort(MacService*, FlowContext*, MacEvent*);
NDIS_STATUS hcnctHandleEvIndicateDisconnect(MacService*, FlowContext*, MacEvent*);
// Termination pieces used by the attempt road.
NDIS_STATUS hcnctPrvLinkDown(HcnctService* s, FlowContext* flow);
NDIS_STATUS hcnctPrvDeauthFrame(HcnctService* s, FlowContext* flow, bool ownFlow);
NDIS_STATUS hcnctPostConnectionTerminated(HcnctService* s, FlowContext* flow);
// Posts the pending termination as HMAC_EV_TERMINATE_CONNECTION when one is pending;
// true when it did. Caller holds the service's spin lock.
bool hcnctPrvPostPendingLocked(HcnctService* s, FlowContext* flow);
NDIS_STATUS hcnctPrvPostTerminateConnnection(HcnctService* s, FlowContext* flow, const TerminationRequest* request);
NDIS_STATUS hcnctPrvMediumClearedForTermination(HcnctService* s, FlowContext* flow, LONG pair);

// ---- OIDs and HT action frames (hcnct_oids.cpp, hcnct_oids_ht.cpp) ------------------------
// Each runs in its flow at the flow's IRQL (up to DISPATCH_LEVEL) with no lock held on
// entry; it takes the service's spin lock or the BSS locker itself where it reads what they
// guard. The OID handlers answer the event's OidEventRequest and set its bytes written and
// needed; each returns STATUS_UNSUCCESSFUL for an event that is not its own or carries no
// request.

// HMAC_EV_OID_GEN_MEDIA_CONNECT_STATUS, a query: MIB_MEDIA_CONNECT_STATUS in 4 bytes.
// NDIS_STATUS_BUFFER_OVERFLOW (4 needed) for a short buffer, NDIS_STATUS_INVALID_DATA for
// a set.
NDIS_STATUS hcnctHandleEvOidMediaConnectStatus(MacService*, FlowContext*, MacEvent*);
// HMAC_EV_OID_802_11_ASSOCIATION_INFORMATION, a query: the 40-byte head, the association
// request's elements, then the response's. Success with nothing written while no
// infrastructure BSS is active; NDIS_STATUS_INVALID_LENGTH with the length needed for a
// short buffer; NDIS_STATUS_INVALID_DATA for a set; STATUS_UNSUCCESSFUL when the MIB, the
// BSS locker or the stored response is missing.
NDIS_STATUS hcnctHandleEvOidAssociationInfo(MacService*, FlowContext*, MacEvent*);
// HMAC_EV_ENUM_ASSOCIATION_INFO_BSS (the policy's enumeration; the data is a pointer to the
// caller's DOT11_ASSOCIATION_INFO_LIST): while associated, the one entry of the active AP
// with the lower MAC's counters, counted 1; otherwise counted 0. STATUS_UNSUCCESSFUL for a
// list of another header, a service not in infrastructure mode, or an entry, request copy,
// rate set or counters that cannot be read.
NDIS_STATUS hcnctHandleEvEnumAssociationInfoBSS(MacService*, FlowContext*, MacEvent*);
// HMAC_EV_OID_PREAMBLE_MODE, query or set of the lower MAC's MIB_PREAMBLE_MODE. A set of 0
// or 1 that changes it sends MMAC_CMD_PREAMBLE_MODE and, outside the idle pair, ends the
// connection so that it is rebuilt with the new preamble; other values are success and
// nothing. NDIS_STATUS_BUFFER_OVERFLOW (4 needed) for a short buffer,
// NDIS_STATUS_INVALID_DATA for a kind that is neither query nor set, STATUS_UNSUCCESSFUL
// when the command fails.
NDIS_STATUS hcnctHandleEvOidfPreambleMode(MacService*, FlowContext*, MacEvent*);
// HMAC_EV_OID_11N_MODE, private query or set of the lower MAC's MIB_HT_MODE. A set of 0 or
// 1 that changes it posts HMAC_EV_11N_MODE_UPDATED and ends a running association; it is
// success and nothing without a modulation type, NDIS_STATUS_NOT_SUPPORTED when HT is
// asked for and no band allows it. NDIS_STATUS_INVALID_DATA for a kind other than a private
// query or set; for a short buffer (4 needed) NDIS_STATUS_BUFFER_OVERFLOW, or
// NDIS_STATUS_INVALID_LENGTH for a set; STATUS_UNSUCCESSFUL when the ordinal cannot be read
// or set.
NDIS_STATUS hcnctHandleEvOid11nMode(MacService*, FlowContext*, MacEvent*);
// HMAC_EV_OID_11N_CHANNEL_MODE_52 and _24, query or set of one band's 40 MHz setting (the
// lower MAC's MIB_CHANNEL_WIDTH_52, MIB_CHANNEL_WIDTH_24). A set of 0 or 1 that changes it
// ends a running association on that band. NDIS_STATUS_INVALID_DATA for a kind that is
// neither query nor set; short buffers and ordinals as hcnctHandleEvOid11nMode.
NDIS_STATUS hcnctHandleOid11nChannelMode52(MacService*, FlowContext*, MacEvent*);
NDIS_STATUS hcnctHandleOid11nChannelMode24(MacService*, FlowContext*, MacEvent*);
// HMAC_EV_OID_11N_FAT_CHANNEL_INTOLERANT, query or set of the upper MIB's
// MIB_FAT_CHANNEL_INTOLERANT, which the next association request carries; the running link
// stays. Statuses as the channel modes'.
NDIS_STATUS hcnctHandleOid11nFatChannelIntolerant(MacService*, FlowContext*, MacEvent*);
// HMAC_EV_RX_ACTION_HT (an RxActionFrameRecord): while associated, an HT notify channel
// width (40 MHz negotiated) or a change of SM power save from the active BSS (addresses 2
// and 3 its BSSID) is recorded in the active entry's negotiated HT group under the BSS
// locker and goes down as MMAC_CMD_HT_ACTION_RECEIVED: the command's status. Any other
// frame, sender or state is success and nothing; STATUS_UNSUCCESSFUL for a malformed
// record, no active entry, an action body shorter than 3 bytes or an SM power save of
// another form.
NDIS_STATUS hcnctHandleEvtActionFrameRecieved(MacService*, FlowContext*, MacEvent*);
// While associated: HMAC_EV_PREPARE_TERMINATE_CONNECTION with reason 13 and the active
// key (the BSS locker taken here); otherwise nothing.
void hcnctPrvPostPrepareToTerminateConnectionNoPanelty(HcnctService* s, FlowContext* flow);
