// The infrastructure connection manager: the service record and its life cycle, the road
// of one attempt up to the link (medium clearing, join, add-link) and the post-join's
// answer.
#include "platform/kernel/kernel.h"
#include "platform/ndis/ndis.h"
#include "win_driver/framework/memory.h"
#include "win_driver/lower_mac/core/micnct.h"
#include "win_driver/upper_mac/core/hmac_pt.h"
#include "win_driver/upper_mac/core/htx.h"
#include "win_driver/upper_mac/scan_connection/hcnct_internal.h"
#include "win_driver/upper_mac/scan_connection/hmfm.h"

namespace {

// Owns the connection manager's service record and drives one connection attempt as a chain of
// events. hcnctHandleEvAttemptToConnect asks for a clear medium; once scan, transmit and PAN have
// all reported, the join is sent, its answer leads to the add-link, and that answer starts
// authentication or, for a pseudo-IBSS, the post-join. The answer to the post-join completes the
// association. Progress is held in one packed word of authentication and association state, moved
// by compare-and-swap before the next command or event goes out, so a late or competing handler
// sees the change and backs off.
constexpr ULONG kFrameHeader = sizeof(Dot11MgmtHeader);
// Events that can be posted with a delay; hcnctAddService prepares a timer for each of them.
constexpr ULONG kTimerEvents[] = {HMAC_EV_AUTH_TIMEOUT, HMAC_EV_ASSOC_TIMEOUT, HMAC_EV_TERMINATION_TIMEOUT,
                                  HMAC_EV_DEAUTH_FRAME_WATCHDOG, HMAC_EV_INDICATE_DISCONNECT};

struct Subscription {
  ULONG id;
  EventHandler handler;
};

// Subscribed by hcnctInit: the first eight only while the kind is 1 or 2.
constexpr ULONG kInitKindBound = 8;
// Row order matters: kInitKindBound splits the table by index, so a row inserted among the first
// eight pushes another one over to the unconditional part.
const Subscription kInitSubscriptions[] = {
    {HMAC_EV_TERMINATE_CONNECTION, hcnctHandleEvTerminateConnection},
    {HMAC_EV_PREPARE_TERMINATE_CONNECTION, hcnctHandleEvPrepareToTerminateConnection},
    {HMAC_EV_MGMT_ADDRESS_FILL, hcnctHandleEvMgmtFill},
    {HMAC_EV_ENUM_ASSOCIATION_INFO_BSS, hcnctHandleEvEnumAssociationInfoBSS},
    {HMAC_EV_OID_11N_MODE, hcnctHandleEvOid11nMode},
    {HMAC_EV_OID_11N_CHANNEL_MODE_52, hcnctHandleOid11nChannelMode52},
    {HMAC_EV_OID_11N_CHANNEL_MODE_24, hcnctHandleOid11nChannelMode24},
    {HMAC_EV_OID_11N_FAT_CHANNEL_INTOLERANT, hcnctHandleOid11nFatChannelIntolerant},
    {HMAC_EV_ATTEMPT_TO_CONNECT, hcnctHandleEvAttemptToConnect},
    {HMAC_EV_RESET_INIT, hcnctHandleEvResetInit},
    {HMAC_EV_RESET_COMPLETE, hcnctHandleEvResetComplete},
    {HMAC_EV_DISCONNECT_MISSED_BEACONS, hcnctHandleEvDiscnctMissedBcons},
    {HMAC_EV_OID_GEN_MEDIA_CONNECT_STATUS, hcnctHandleEvOidMediaConnectStatus},
    {HMAC_EV_OID_802_11_ASSOCIATION_INFORMATION, hcnctHandleEvOidAssociationInfo},
    {HMAC_EV_RX_CONNECT_PORT, hcnctHandleEvRxCnctPort},
    {HMAC_EV_CONNECTION_TERMINATED, hcnctRegisterToConctPort},
    {HMAC_EV_DEAUTH_FRAME_WATCHDOG, hcnctHandleEvDeauthFrameWatchdog},
    {HMAC_EV_RX_ACTION_HT, hcnctHandleEvtActionFrameRecieved},
    {HMAC_EV_PROBE_REQ_FILL, hcnctHandleEvTxProbeReqFill},
    {HMAC_EV_INDICATE_DISCONNECT, hcnctHandleEvIndicateDisconnect},
};

// The 37 per-attempt subscriptions, in order.
const Subscription kAttemptSubscriptions[] = {
    {HMAC_EV_TERMINATE_CONNECTION, hcnctHandleEvTerminateConnection},
    {HMAC_EV_PREPARE_TERMINATE_CONNECTION, hcnctHandleEvPrepareToTerminateConnection},
    {HMAC_EV_SCAN_COMPLETE, hcnctHandleEvClearMediumIndication},
    {HMAC_EV_TX_FLUSH_COMPLETE, hcnctHandleEvClearMediumIndication},
    {HMAC_EV_PAN_MEDIUM_CLEAR, hcnctHandleEvClearMediumIndication},
    {HMAC_EV_PHY_CONFIG_RESP, hcnctHandleEvPhyConfigResp},
    {HMAC_EV_ADD_LINK_RESP, hcnctHandleEvAddLinkResp},
    {HMAC_EV_AUTH_REQ_FILL, hcnctHandleEvTxAuthReqFill},
    {HMAC_EV_ASSOC_REQ_FILL, hcnctHandleEvTxAssocReqFill},
    {HMAC_EV_REASSOC_REQ_FILL, hcnctHandleEvTxAssocReqFill},
    {HMAC_EV_DISASSOC_FILL, hcnctHandleEvTxDisassocReqFill},
    {HMAC_EV_DEAUTH_FILL, hcnctHandleEvTxDeauthReqFill},
    {HMAC_EV_ACTION_DLS_FILL, hcnctHandleEvActionDlsFill},
    {HMAC_EV_RX_AUTH, hcnctHandleEvRxAuthResp},
    {HMAC_EV_RX_ASSOC_RESP, hcnctHandleEvRxAssocResp},
    {HMAC_EV_RX_REASSOC_RESP, hcnctHandleEvRxAssocResp},
    {HMAC_EV_ACTION_ON_ASSOC_COMPLETE, hcnctHandleEvActionOnAssocComplete},
    {HMAC_EV_RX_DISASSOC, hcnctHandleEvRxDisassocReq},
    {HMAC_EV_RX_DEAUTH, hcnctHandleEvRxDisassocReq},
    {HMAC_EV_TX_MGMT_COMPLETE, hcnctHandleEvTxMgmtComplete},
    {HMAC_EV_TX_PACKET_HEADER, hcnctHandleEvTxPacketHdr},
    {HMAC_EV_MGMT_ADDRESS_FILL, hcnctHandleEvMgmtFill},
    {HMAC_EV_AUTH_TIMEOUT, hcnctHandleEvTimerExpired},
    {HMAC_EV_ASSOC_TIMEOUT, hcnctHandleEvTimerExpired},
    {HMAC_EV_TERMINATION_TIMEOUT, hcnctHandleEvTimerExpired},
    {HMAC_EV_ASSOC_REQ_FILL_COMPLETE, hcnctHandleEvAssocReqFillComplete},
    {HMAC_EV_REASSOC_REQ_FILL_COMPLETE, hcnctHandleEvReassocReqFillComplete},
    {HMAC_EV_SUSPEND, hcnctHandleEvSuspend},
    {HMAC_EV_SUSPEND_LINK, hcnctHandleEvSuspendLink},
    {HMAC_EV_RESUME, hcnctHandleEvResume},
    {HMAC_EV_HALT, hcnctHandleEvHalt},
    {HMAC_EV_RADIO_OFF_NO_SETUP, hcnctHandleEvPhyStateChanged},
    {HMAC_EV_PHY_STATE_CHANGED, hcnctHandleEvPhyStateChanged},
    {HMAC_EV_OWNERSHIP_PHY_STATE_CHANGED, hcnctHandleEvPhyStateChanged},
    {HMAC_EV_OID_PREAMBLE_MODE, hcnctHandleEvOidfPreambleMode},
    {HMAC_EV_RX_CONNECT_PORT, hcnctHandleEvRxCnctPort},
    {HMAC_EV_PAN_MEDIUM_BUSY, hcnctHandleEvPanMediumBusy},
};
static_assert(sizeof(kAttemptSubscriptions) / sizeof(kAttemptSubscriptions[0]) == 37);

// A failed row is traced and the remaining rows are still registered; the result is the status of
// the last failure, or success if there was none. Rows without a handler are skipped.
NDIS_STATUS subscribe(HcnctService* s, const Subscription* rows, ULONG count) {
  NDIS_STATUS result = NDIS_STATUS_SUCCESS;
  for (ULONG i = 0; i < count; i++) {
    if (!rows[i].handler) continue;
    const NDIS_STATUS st =
        emRegisterHandlerForEvent(s->head.fp->eventManager, rows[i].id, s->head.serviceId, rows[i].handler);
    if (st != NDIS_STATUS_SUCCESS) {
      BREADCRUMB();
      result = st;
    }
  }
  return result;
}

// Maps the registry's connection priority to a kind: 1 and 2 give infrastructure, 4 gives
// pseudo-IBSS, and any other value, 3 included, gives none.
ULONG kindOfPriority(ULONG priority) {
  switch (priority) {
    case 1: case 2: return kHcnctKindInfrastructure;
    case 4: return kHcnctKindPseudoIbss;
    default: return kHcnctKindNone;
  }
}

// The same mapping from a BSS entry's own type. An attempt sets the kind from this, replacing the
// one hcnctInit took from the registry.
ULONG kindOfInfrastructureType(ULONG type) {
  if (type == kBssInfraInfrastructure) return kHcnctKindInfrastructure;
  if (type == kBssInfraPseudoIbss) return kHcnctKindPseudoIbss;
  return kHcnctKindNone;
}


void setMediaConnectStatus(HcnctService* s, ULONG value) {
  if (mibOrdTblSet(s->ordTable, MIB_MEDIA_CONNECT_STATUS, value) != NDIS_STATUS_SUCCESS) BREADCRUMB();
}

}  // namespace

void hcnctPrvSetConnectionState(HcnctService* s, ULONG value) {
  if (mibOrdTblSet(s->ordTable, MIB_CONNECTION_STATE, value) != NDIS_STATUS_SUCCESS) BREADCRUMB();
}

// Gives the parsed elements of a received management frame, or null. The body must begin right
// behind the management header in the same frame, so callers can use the header and the body
// together.
const RxMgmtFrameElements* hcnctPrvRxElements(MacEvent* event) {
  if (!event->data || event->length < sizeof(RxMgmtFrameElements)) return nullptr;
  const auto* r = static_cast<const RxMgmtFrameElements*>(event->data);
  if (!r->frame || !r->body || r->body != r->frame + sizeof(Dot11MgmtHeader)) return nullptr;
  return r;
}

// An infrastructure link passes the association id it was given; a pseudo-IBSS has no such id and
// passes 0. The answer arrives at hcnctHandleEvPhyConfigResp.
NDIS_STATUS hcnctPrvSendPostJoin(HcnctService* s) {
  USHORT aid = s->kind == kHcnctKindPseudoIbss ? 0 : s->associationId;
  return hcnctPrvCommand(s, MMAC_CMD_POST_JOIN, &aid, sizeof(aid));
}

// ---- Shared helpers ------------------------------------------------------------------------

bool hcnctPrvMoveState(HcnctService* s, LONG from, LONG to) {
  // The interlocked call returns the value it found, so equality with from means that this caller
  // made the change. On false, another thread moved the state and nothing was written.
  return InterlockedCompareExchange(&s->state, to, from) == from;
}

// Replaces only the authentication half. If the word changes between the read and the swap, the
// loop starts again with the new association half, so a concurrent update of that half is not
// lost.
void hcnctPrvUpdateAuthState(HcnctService* s, LONG auth) {
  for (;;) {
    const LONG now = hcnctPrvState(s);
    if (hcnctPrvMoveState(s, now, hcnctPair(auth, hcnctAssocOf(now)))) return;
  }
}

// The counterpart for the association half, with the same retry.
void hcnctPrvUpdateAssocState(HcnctService* s, LONG assoc) {
  for (;;) {
    const LONG now = hcnctPrvState(s);
    if (hcnctPrvMoveState(s, now, hcnctPair(hcnctAuthOf(now), assoc))) return;
  }
}

// Overwrites both halves whatever they were, so a handler still holding an older reading fails its
// compare-and-swap.
void hcnctPrvSetBoth(HcnctService* s, LONG auth, LONG assoc) { InterlockedExchange(&s->state, hcnctPair(auth, assoc)); }

void hcnctGetState(MacService* service, LONG* auth, LONG* assoc) {
  // Both outputs come from a single read and so fit together. A null service gives the halves of a
  // zero word, and either output pointer may be null.
  const LONG pair = service ? hcnctPrvState(hcnctOf(service)) : 0;
  if (auth) *auth = hcnctAuthOf(pair);
  if (assoc) *assoc = hcnctAssocOf(pair);
}

// The returned pointer leads into the BSS table. Callers hold the table lock for as long as they
// use it and copy out what they need later.
BssDescription* hcnctPrvGetBssEntry(HcnctService* s, const MibBssKey* key) {
  void* field = nullptr;
  if (mibBssTblGetFieldByBssKey(s->bssTable, ULONG{kBssFieldDescription}, key, &field) != NDIS_STATUS_SUCCESS)
    return nullptr;
  return static_cast<BssDescription*>(field);
}

// An active mark alone is not enough: the entry must also have a beacon, a probe response or a
// timestamp. Callers hold the table lock.
bool hcnctPrvActiveBssExists(HcnctService* s) {
  void* record = mibBssTblGetActive(s->bssTable);
  if (!record) return false;
  void* field = nullptr;
  if (mibBssTblGetFld(s->bssTable, kBssFieldDescription, record, &field) != NDIS_STATUS_SUCCESS || !field) return false;
  const auto* d = static_cast<const BssDescription*>(field);
  return d->beacon.length != 0 || d->probeResponse.length != 0 || d->timestamp != 0;
}

ULONG hcnctPrvRegInt(HcnctService* s, ULONG index) { return mibRegTblGet(s->regIntTable, index); }

// Sends one command to the lower MAC and returns its status. The byte counts are dropped because
// callers act on the status alone, and failures are traced here so that callers need not do it
// again.
NDIS_STATUS hcnctPrvCommand(HcnctService* s, ULONG command, PVOID buffer, ULONG length) {
  ULONG read = 0, needed = 0;
  const NDIS_STATUS status = hmacAlPtSetInformation(s->head.fp, command, buffer, length, &read, &needed);
  if (status != NDIS_STATUS_SUCCESS) BREADCRUMB();
  return status;
}

void hcnctPrvIndicate(HcnctService* s, ULONG code) {
  hmacAlMpIndicateStatusExWithPort(s->head.fp, code, nullptr, 0, "hcnct", __LINE__, 0);
}

// Copies the data into memory from the flow, so callers can pass a record on their own stack. If
// that allocation fails, the event is not posted at all, so a handler never gets the id without
// its data. Null data or zero length posts an event without a payload.
void hcnctPrvPost(FlowContext* flow, ULONG id, const void* data, ULONG length) {
  PVOID copy = nullptr;
  if (data && length) {
    copy = cfAllocate(flow, length);
    if (!copy) {
      BREADCRUMB();
      return;
    }
    RtlCopyMemory(copy, data, length);
  }
  if (cfCreateAndPostEvent(flow, id, 0, copy, copy ? length : 0) != NDIS_STATUS_SUCCESS) BREADCRUMB();
}

void hcnctPrvPostDelayed(FlowContext* flow, ULONG id, ULONG delayMs) {
  if (cfCreateAndPostDelayedEvent(flow, id, nullptr, 0, delayMs, 0) != NDIS_STATUS_SUCCESS) BREADCRUMB();
}

void hcnctPrvCancel(FlowContext* flow, ULONG id) { cfCancelDelayedEvent(flow, id); }

void hcnctPrvStoreCurrentBssid(HcnctService* s, const UCHAR* bssid) {
  // A null bssid stores six zeros, which is how the termination path clears the published BSSID.
  UCHAR value[6] = {};
  if (bssid) RtlCopyMemory(value, bssid, 6);
  HcnctTableLock lock(s, false, true);
  if (!lock.held() || mibOrdVarLenTblSet(s->varLenTable, MIB_CURRENT_BSSID, 6, value) != NDIS_STATUS_SUCCESS)
    BREADCRUMB();
}

bool hcnctPrvFromCurrentBss(HcnctService* s, const UCHAR* frame, ULONG length, bool broadcastToo) {
  // The length check covers all three addresses read below, at offsets 4, 10 and 16 of the
  // management header.
  if (!frame || length < kFrameHeader) return false;
  const UCHAR* a1 = frame + 4;
  const UCHAR* a2 = frame + 10;
  const UCHAR* a3 = frame + 16;
  // The sender and the BSSID field must both name the current BSS; a match in only one of them is
  // not enough.
  if (RtlCompareMemory(a2, s->currentKey.bssid, 6) != 6 || RtlCompareMemory(a3, s->currentKey.bssid, 6) != 6)
    return false;
  static const UCHAR kBroadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  if (broadcastToo && RtlCompareMemory(a1, kBroadcast, 6) == 6) return true;
  // The receiver must be this station's present address, which is asked from the lower MAC each
  // time. If the query fails, the frame is treated as not from the current BSS.
  UCHAR own[6] = {};
  if (hmacAlPtQueryInformation(s->head.fp, kHcnctOidCurrentAddress, own, sizeof(own)) != NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    return false;
  }
  return RtlCompareMemory(a1, own, 6) == 6;
}

// ---- Life cycle ----------------------------------------------------------------------------

NDIS_STATUS hcnctAddService(FlowProcessor* fp, ULONG serviceId, MacService** out) {
  if (!fp || !out || !fp->eventManager) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  HcnctService* s = nullptr;
  // Tries the allocation up to seven times and stops at the first success.
  for (ULONG tries = 0; tries < 7 && !s; tries++)
    s = static_cast<HcnctService*>(OsAllocateZeroedMemory(sizeof(HcnctService)));
  if (!s) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  const char name[] = "Connection manager";
  RtlCopyMemory(s->head.name, name, sizeof(name));
  s->head.serviceId = serviceId;
  s->head.fp = fp;
  // Lets the owner of the service free it through the head without knowing the record's real type.
  s->head.freeFn = hcnctRemoveService;
  s->kind = kHcnctKindNone;
  s->termination.reason = kHcnctTermNone;
  KeInitializeSpinLock(&s->lock);
  // Only the head gets the tables here. The service's own copies, which the handlers use, are set
  // by hcnctInit, and handlers test s->mib for that reason.
  if (Mib* mib = fp->mib) {
    s->head.mib = mib;
    s->head.bssTable = mib->bssTable;
    s->head.ordTable = mib->ordTable;
    s->head.varLenTable = mib->varLenTable;
    s->head.regIntTable = mib->regIntTable;
    s->head.regStrTable = mib->regStrTable;
  }
  // Only initialization and the probe request fill are subscribed at this point; the other events
  // follow from hcnctInit and from the first attempt.
  if (emRegisterHandlerForEvent(fp->eventManager, HMAC_EV_INIT, serviceId, hcnctInit) != NDIS_STATUS_SUCCESS ||
      emRegisterHandlerForEvent(fp->eventManager, HMAC_EV_PROBE_REQ_FILL, serviceId, hcnctHandleEvTxProbeReqFill) !=
          NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    OsFreeMemory(s);
    return STATUS_UNSUCCESSFUL;
  }
  // A timer that cannot be prepared is traced and does not fail the service.
  for (ULONG id : kTimerEvents)
    if (emInitializeTimerForEvent(fp->eventManager, id) != NDIS_STATUS_SUCCESS) BREADCRUMB();
  *out = &s->head;
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS hcnctRemoveService(MacService* service) {
  if (!service) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  // Frees through the head pointer that hcnctAddService handed out, so head has to stay the first
  // member of HcnctService.
  OsFreeMemory(service);
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS hcnctInit(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return STATUS_UNSUCCESSFUL;
  HcnctService* s = hcnctOf(service);
  // Done before the check of the MIB, so the state is idle even if initialization stops there. The
  // function also runs again after a type 3 reset and must therefore clear what an earlier
  // connection left behind.
  hcnctPrvSetBoth(s, HCNCT_AUTH_IDLE, HCNCT_ASSOC_IDLE);
  Mib* mib = service->fp->mib;
  if (!mib) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  s->mib = mib;
  s->bssTable = mib->bssTable;
  s->ordTable = mib->ordTable;
  s->varLenTable = mib->varLenTable;
  s->regIntTable = mib->regIntTable;
  // 1 is disconnected in NDIS terms; associationComplete sets 0 once the link is up.
  setMediaConnectStatus(s, 1);
  // Medium reports collected for an earlier attempt must not count towards the next one.
  InterlockedExchange(&s->mediumFlags, 0);
  {
    HcnctSpinLock lock(s);
    RtlZeroMemory(&s->termination, sizeof(s->termination));
    s->termination.reason = kHcnctTermNone;
    s->terminationPending = 0;
  }
  // Reads the registry table, so it has to come after the table pointers are set above.
  s->kind = kindOfPriority(hcnctPrvRegInt(s, kHcnctRegConnectionPriority));
  hcnctPrvStoreCurrentBssid(s, s->currentKey.bssid);
  mibOrdTblSet(s->ordTable, MIB_FIPS_MODE, 0);
  mibOrdTblSet(s->ordTable, MIB_FAT_CHANNEL_INTOLERANT, hcnctPrvRegInt(s, kHcnctRegFatChannelIntolerant));
  const ULONG count = sizeof(kInitSubscriptions) / sizeof(kInitSubscriptions[0]);
  // The termination, fill and 11n handlers are subscribed only for a kind this manager serves. The
  // rest are needed in any case, among them the attempt event, which may bring in a served kind
  // later.
  if (kindServed(s->kind)) subscribe(s, kInitSubscriptions, kInitKindBound);
  subscribe(s, kInitSubscriptions + kInitKindBound, count - kInitKindBound);
  if (cfCreateAndPostDelayedEvent(flow, HMAC_EV_INDICATE_DISCONNECT, nullptr, 0, kHcnctIndicateDisconnectMs, 1) !=
      NDIS_STATUS_SUCCESS)
    BREADCRUMB();
  return NDIS_STATUS_SUCCESS;
}

// ---- The attempt ---------------------------------------------------------------------------

namespace {

// Starts an attempt while a BSS is active. It begins only from a finished association or from full
// idle; any other state means that an attempt or a termination is under way, and it fails. The
// state is read again on each try, up to kHcnctCasTries times.
NDIS_STATUS hcnctPrvReassociation(HcnctService* s, FlowContext* flow, const MibBssKey* key) {
  for (ULONG tries = 0; tries < kHcnctCasTries; tries++) {
    const LONG now = hcnctPrvState(s);
    const bool associated = now == hcnctPair(HCNCT_AUTH_DONE, HCNCT_ASSOC_ASSOCIATED);
    if (!associated && now != hcnctPair(HCNCT_AUTH_IDLE, HCNCT_ASSOC_IDLE)) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
    // Kept aside now because currentKey is overwritten after the swap.
    MibBssKey previous = s->currentKey;
    ULONG channel = 0, band = key->band;
    {
      HcnctTableLock lock(s, true, false);
      if (!lock.held()) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
      const BssDescription* d = hcnctPrvGetBssEntry(s, key);
      if (!d) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
      channel = d->channel;
    }
    // The keys are written only by the caller that wins this swap, so a loser cannot disturb the
    // winner's target.
    if (!hcnctPrvMoveState(s, now, hcnctPair(HCNCT_AUTH_CLEAR_MEDIUM, HCNCT_ASSOC_IDLE))) continue;
    // From idle there is no AP being left, so previousKey keeps its old value.
    if (associated) s->previousKey = previous;
    s->currentKey = *key;
    // The leading field is 2 here and 0 for an attempt without an active BSS; band and channel
    // describe the target, not the BSS being left.
    const ClearMediumRequest request{2, band, channel, 0};
    hcnctPrvPost(flow, HMAC_EV_CLEAR_MEDIUM, &request, sizeof(request));
    return NDIS_STATUS_SUCCESS;
  }
  return BREADCRUMB(), STATUS_UNSUCCESSFUL;
}

// Another manager's attempt: the per-attempt handlers stay off, the PAN medium pair on.
NDIS_STATUS standAside(HcnctService* s) {
  // Turns off 35 of the 37 rows for this service. Some of these ids are in the init table as well,
  // such as HMAC_EV_TERMINATE_CONNECTION, and go quiet too. A later attempt of a served kind
  // subscribes them again.
  for (const Subscription& row : kAttemptSubscriptions) {
    if (row.id == HMAC_EV_PAN_MEDIUM_CLEAR || row.id == HMAC_EV_PAN_MEDIUM_BUSY) continue;
    emDisableHandlerForEvent(s->head.fp->eventManager, row.id, s->head.serviceId);
  }
  return NDIS_STATUS_SUCCESS;
}

}  // namespace

NDIS_STATUS hcnctHandleEvAttemptToConnect(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return STATUS_UNSUCCESSFUL;
  if (!event->data || event->length < sizeof(MibBssKey)) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  HcnctService* s = hcnctOf(service);
  if (!s->mib) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  MibBssKey key;
  // Copied out first, so the key no longer depends on the event's memory.
  RtlCopyMemory(&key, event->data, sizeof(key));
  ULONG channel = 0, kind = kHcnctKindNone;
  {
    // Covers both the BSS table and the variable-length table, as the stored application
    // information is compared with the candidate entry.
    HcnctTableLock lock(s, true, true);
    if (!lock.held()) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
    const auto* app = static_cast<const UCHAR*>(mibOrdVarLenTblGet(s->varLenTable, MIB_APP_ASSOC_INFO));
    if (app && mibRecordGetLength(app) != 0) {
      // The candidate's BSSID as its table header keeps it (key bytes 1-6).
      void* candidate = mibBssTblGetCandidate(s->bssTable);
      const MibBssEntryHeader* header = candidate ? mibBssTblGetHeader(s->bssTable, candidate) : nullptr;
      if (!header) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
      // Stored application association information belongs to the candidate it was given for. If
      // this attempt targets another BSSID, the record is emptied so that it does not end up in
      // the wrong request.
      if (RtlCompareMemory(header->key + 1, key.bssid, 6) != 6)
        mibOrdVarLenTblSet(s->varLenTable, MIB_APP_ASSOC_INFO, 0, nullptr);
    }
    s->sameBss = 0;
    const BssDescription* d = hcnctPrvGetBssEntry(s, &key);
    if (hcnctPrvActiveBssExists(s)) {
      // An IBSS attempt while its network is active is the IBSS manager's rejoin.
      if (d && !kindServed(kindOfInfrastructureType(d->infrastructureType))) {
        // The early paths let go of the lock themselves; hcnctPrvReassociation takes it again on
        // its own.
        lock.release();
        return standAside(s);
      }
      // Remembers that the target is the BSS already in use; associationComplete resets the mark.
      if (mibBssTblIsActiveKey(s->bssTable, &key)) s->sameBss = 1;
      lock.release();
      return hcnctPrvReassociation(s, flow, &key);
    }
    // Checked only without an active BSS, because hcnctPrvReassociation looks the entry up again
    // and fails there if it is gone.
    if (!d) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
    kind = kindOfInfrastructureType(d->infrastructureType);
    channel = d->channel;
  }
  if (!kindServed(kind)) return standAside(s);
  {
    HcnctSpinLock lock(s);
    if (s->terminationPending) BREADCRUMB();
  }
  // Must come before the clear-medium request: the reports that answer it are delivered to
  // handlers from this table.
  subscribe(s, kAttemptSubscriptions, sizeof(kAttemptSubscriptions) / sizeof(kAttemptSubscriptions[0]));
  for (ULONG tries = 0; tries < kHcnctCasTries; tries++) {
    const LONG now = hcnctPrvState(s);
    // Only one attempt may run at a time, so an authentication half that is not idle refuses this
    // one.
    if (hcnctAuthOf(now) != HCNCT_AUTH_IDLE) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
    // Changes the authentication half and keeps the association half as it was read. Losing the
    // swap means reading the state again.
    if (!hcnctPrvMoveState(s, now, hcnctPair(HCNCT_AUTH_CLEAR_MEDIUM, hcnctAssocOf(now)))) continue;
    // Target and kind are stored only after the swap is won, and before the request is posted, so
    // the handlers of its answers find them in place.
    s->currentKey = key;
    s->kind = kind;
    const ClearMediumRequest request{0, key.band, channel, 0};
    hcnctPrvPost(flow, HMAC_EV_CLEAR_MEDIUM, &request, sizeof(request));
    return NDIS_STATUS_SUCCESS;
  }
  return BREADCRUMB(), STATUS_UNSUCCESSFUL;
}

NDIS_STATUS hcnctHandleEvClearMediumIndication(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return STATUS_UNSUCCESSFUL;
  HcnctService* s = hcnctOf(service);
  const LONG now = hcnctPrvState(s);
  const LONG auth = hcnctAuthOf(now), assoc = hcnctAssocOf(now);
  // Scans and flushes also finish for other reasons, so reports are ignored unless an attempt or a
  // termination is waiting for the medium.
  if (auth != HCNCT_AUTH_CLEAR_MEDIUM && auth != HCNCT_AUTH_TERM_CLEAR_MEDIUM && assoc != HCNCT_ASSOC_TERM_CLEAR_MEDIUM &&
      assoc != HCNCT_ASSOC_SUSPEND_DEAUTH)
    return NDIS_STATUS_SUCCESS;
  LONG bit = 0;
  switch (event->id) {
    case HMAC_EV_SCAN_COMPLETE: bit = kHcnctMediumScan; break;
    case HMAC_EV_TX_FLUSH_COMPLETE: bit = kHcnctMediumTx; break;
    case HMAC_EV_PAN_MEDIUM_CLEAR: bit = kHcnctMediumPan; break;
    default: return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  }
  // The flags are cleared only when all three are set, by the one handler whose
  // compare-and-swap takes them back.
  for (;;) {
    // A compare-and-swap of 0 with 0 changes nothing and serves as an atomic read.
    const LONG flags = InterlockedCompareExchange(&s->mediumFlags, 0, 0);
    // A repeated report adds nothing: two scan completions still leave the transmit and PAN bits
    // to wait for. The three may arrive in any order.
    if (flags & bit) break;
    if (InterlockedCompareExchange(&s->mediumFlags, flags | bit, flags) == flags) break;
  }
  if (InterlockedCompareExchange(&s->mediumFlags, 0, kHcnctMediumAll) != kHcnctMediumAll) return NDIS_STATUS_SUCCESS;
  return hcnctPrvMediumCleared(s, flow);
}

NDIS_STATUS hcnctPrvMediumCleared(HcnctService* s, FlowContext* flow) {
  const LONG now = hcnctPrvState(s);
  // The same three reports also serve terminations; only CLEAR_MEDIUM in the authentication half
  // means a join.
  if (hcnctAuthOf(now) != HCNCT_AUTH_CLEAR_MEDIUM) return hcnctPrvMediumClearedForTermination(s, flow, now);
  const ULONG priority = hcnctPrvRegInt(s, kHcnctRegConnectionPriority);
  bool active = false;
  {
    HcnctTableLock lock(s, true, false);
    if (!lock.held()) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
    active = hcnctPrvActiveBssExists(s);
  }
  // An active BSS means that this is a move from a running network, so the lower MAC gets the
  // pre-join command first. It is sent after the table lock is released.
  if (active && hcnctPrvCommand(s, MMAC_CMD_PRE_JOIN, nullptr, 0) != NDIS_STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
  // The join message is a byte array filled through offsets, so fields that are not set stay zero.
  UCHAR join[MmacJoinRequest::kLength] = {};
  LONG signal = 0;
  HcnctHtFacts facts{};
  {
    HcnctTableLock lock(s, true, false);
    if (!lock.held()) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
    const BssDescription* d = hcnctPrvGetBssEntry(s, &s->currentKey);
    if (!d) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
    const ULONG channel = d->channel;
    RtlCopyMemory(join + MmacJoinRequest::channel, &channel, 4);
    join[MmacJoinRequest::htFlag] = d->htPresent ? 1 : 0;
    join[MmacJoinRequest::pairwiseCipher] = d->pairwiseCipher;
    RtlCopyMemory(join + MmacJoinRequest::bssid, d->key.bssid, 6);
    const ULONG linkKind = s->kind == kHcnctKindPseudoIbss ? 4 : 1;
    RtlCopyMemory(join + MmacJoinRequest::linkKind, &linkKind, 4);
    const USHORT band = static_cast<USHORT>(d->key.band);
    RtlCopyMemory(join + MmacJoinRequest::band, &band, 2);
    RtlCopyMemory(join + MmacJoinRequest::phyMode, &d->phyModeWord, 2);
    // Shifts the averaged signal down by 95: an average of 40 becomes -55, which is stored below
    // as 0xFFFFFFC9.
    signal = static_cast<LONG>(d->signal.averaged) - 95;
    // Gathers the HT data while the entry is locked, so the HT decision below can run without the
    // lock.
    hcnctPrvHtFacts(d, &facts);
  }
  if (hmacAlPtSetOrdinal(s->head.fp, MIB_CURRENT_BAND_MODULATION, static_cast<ULONG>(signal)) != NDIS_STATUS_SUCCESS)
    return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  // Uses the state read on entry, so if anything changed it meanwhile, such as a termination, the
  // join is dropped quietly. It also has to precede the command, because the answer is recognised
  // by PHY_CONFIG.
  if (!hcnctPrvMoveState(s, now, hcnctPair(HCNCT_AUTH_PHY_CONFIG, hcnctAssocOf(now)))) return NDIS_STATUS_SUCCESS;
  NDIS_STATUS status = NDIS_STATUS_SUCCESS;
  // Takes the HT flag by address and can change it before the join goes out. With priority 4 the
  // flag stays as the BSS entry gave it.
  if (priority != 4) status = hcnctPrvIsHtConnectionAllowed(s, flow, &facts, &join[MmacJoinRequest::htFlag]);
  if (status == NDIS_STATUS_SUCCESS) status = hcnctPrvCommand(s, MMAC_CMD_JOIN, join, sizeof(join));
  if (status != NDIS_STATUS_SUCCESS) return BREADCRUMB(), status;
  return NDIS_STATUS_SUCCESS;
}

namespace {

// Post-join answered: the BSS becomes active and the success goes out (or the pending
// termination instead of it).
NDIS_STATUS associationComplete(HcnctService* s, FlowContext* flow, LONG now) {
  {
    // The BSS is marked active before the state says ASSOCIATED, because code that sees ASSOCIATED
    // goes on to look up the active key.
    HcnctTableLock lock(s, true, true);
    if (!lock.held() || mibBssTblSetActive(s->bssTable, &s->currentKey) != NDIS_STATUS_SUCCESS)
      return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  }
  if (!hcnctPrvMoveState(s, now, hcnctPair(HCNCT_AUTH_DONE, HCNCT_ASSOC_ASSOCIATED))) return NDIS_STATUS_SUCCESS;
  {
    HcnctSpinLock lock(s);
    // A termination requested during the attempt wins: its event is posted and no success is
    // reported. The state is already ASSOCIATED, so the termination starts from a complete link.
    if (hcnctPrvPostPendingLocked(s, flow)) return NDIS_STATUS_SUCCESS;
  }
  LARGE_INTEGER time;
  KeQuerySystemTime(&time);
  // Reported later as the association time in the enumeration entry.
  s->associationTime = static_cast<ULONG64>(time.QuadPart);
  const AssociationSuccessRecord record{s->reassociated, {}};
  hcnctPrvPost(flow, HMAC_EV_ASSOCIATION_SUCCESS, &record, sizeof(record));
  mibOrdTblInterlockedIncrement(s->ordTable, MIB_ASSOCIATION_SUCCESS_COUNT, 1);
  // The next attempt's subscribe call registers this handler again.
  emDisableHandlerForEvent(s->head.fp->eventManager, HMAC_EV_RX_CONNECT_PORT, s->head.serviceId);
  // Stored before the indication below, so a status query made in response to it already reads
  // connected.
  if (mibOrdTblSet(s->ordTable, MIB_MEDIA_CONNECT_STATUS, 0) != NDIS_STATUS_SUCCESS) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  s->sameBss = 0;
  hcnctPrvIndicate(s, NDIS_STATUS_MEDIA_CONNECT);
  hcnctPrvStoreCurrentBssid(s, s->currentKey.bssid);
  return NDIS_STATUS_SUCCESS;
}

// Prepares the add-link after a successful join. The peer is the AP for infrastructure; for a
// pseudo-IBSS it is a station address from the registry.
NDIS_STATUS joinDone(HcnctService* s, FlowContext* flow, LONG now) {
  UCHAR link[MmacAddLinkRequest::kLength] = {};
  if (s->kind == kHcnctKindPseudoIbss) {
    const RegStrValue* text = mibRegStrTblGet(s->head.regStrTable, kHcnctRegStrPibssPeer);
    char digits[13] = {};
    // The text must be exactly 12 hex digits, two for each address byte; the thirteenth array
    // element keeps the string terminated.
    if (!text || text->length != 12) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
    RtlCopyMemory(digits, text->text, 12);
    if (!utilHexStringToBytes(digits, link + MmacAddLinkRequest::peer, 6)) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
    link[MmacAddLinkRequest::apFlag] = 0;
    if (hmacAlPtSetOrdinal(s->head.fp, MIB_KEEP_ALIVE_PERIOD, 0) != NDIS_STATUS_SUCCESS)
      BREADCRUMB();
    if (utilUpdateDummyBssInfo(flow, s->mib, s->bssTable, s->varLenTable, &s->currentKey) != NDIS_STATUS_SUCCESS)
      BREADCRUMB();
  } else {
    RtlCopyMemory(link + MmacAddLinkRequest::peer, s->currentKey.bssid, 6);
    link[MmacAddLinkRequest::apFlag] = 1;
  }
  // As with the join, the state moves before the command, since hcnctHandleEvAddLinkResp accepts
  // the answer only in ADD_LINK.
  if (!hcnctPrvMoveState(s, now, hcnctPair(HCNCT_AUTH_ADD_LINK, hcnctAssocOf(now)))) return NDIS_STATUS_SUCCESS;
  return hcnctPrvCommand(s, MMAC_CMD_ADD_LINK, link, sizeof(link));
}

}  // namespace

NDIS_STATUS hcnctHandleEvPhyConfigResp(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return STATUS_UNSUCCESSFUL;
  HcnctService* s = hcnctOf(service);
  const LONG now = hcnctPrvState(s);
  // An answer that arrives during suspend or reset belongs to work that has been given up.
  if (hcnctPrvSuspended(now) || hcnctAssocOf(now) == HCNCT_ASSOC_RESETTING) return NDIS_STATUS_SUCCESS;
  if (!event->data || event->length < sizeof(StatusEventRecord)) return NDIS_STATUS_SUCCESS;
  const auto* status = static_cast<const StatusEventRecord*>(event->data);
  if (!status->data || status->length < sizeof(PhyConfigResponse)) return NDIS_STATUS_SUCCESS;
  PhyConfigResponse answer;
  RtlCopyMemory(&answer, status->data, sizeof(answer));
  // Only status 0 moves the state on; any other value leaves it unchanged.
  if (answer.status != 0) return NDIS_STATUS_SUCCESS;
  const LONG auth = hcnctAuthOf(now), assoc = hcnctAssocOf(now);
  // One event answers the join, the post-join and the last step of a termination alike, so the
  // state alone tells which command was answered.
  if (auth == HCNCT_AUTH_PHY_CONFIG) return joinDone(s, flow, now);
  if (auth == HCNCT_AUTH_DONE && assoc == HCNCT_ASSOC_POST_JOIN) return associationComplete(s, flow, now);
  if (auth == HCNCT_AUTH_TERMINATING && assoc == HCNCT_ASSOC_TERMINATING) {
    // Idle comes before the terminated event, so a new attempt made in response to it is not
    // refused.
    if (!hcnctPrvMoveState(s, now, hcnctPair(HCNCT_AUTH_IDLE, HCNCT_ASSOC_IDLE))) return NDIS_STATUS_SUCCESS;
    const NDIS_STATUS st = hcnctPostConnectionTerminated(s, flow);
    hcnctPrvStoreCurrentBssid(s, nullptr);
    return st;
  }
  if (assoc == HCNCT_ASSOC_RESTORING) {
    // The post-join after a reset has succeeded, so the old link counts as up again without a new
    // association. Only now is setup reported complete, and a termination that waited through the
    // reset is then posted.
    if (!hcnctPrvMoveState(s, now, hcnctPair(auth, HCNCT_ASSOC_ASSOCIATED))) return NDIS_STATUS_SUCCESS;
    hcnctPrvPost(flow, HMAC_EV_SETUP_COMPLETE, nullptr, 0);
    HcnctSpinLock lock(s);
    hcnctPrvPostPendingLocked(s, flow);
    return NDIS_STATUS_SUCCESS;
  }
  if (answer.ended == 2) {
    hcnctPrvIndicate(s, NDIS_STATUS_MEDIA_CONNECT);
    return NDIS_STATUS_SUCCESS;
  }
  return STATUS_UNSUCCESSFUL;
}

NDIS_STATUS hcnctHandleEvAddLinkResp(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return STATUS_UNSUCCESSFUL;
  HcnctService* s = hcnctOf(service);
  for (ULONG tries = 0; tries < kHcnctCasTries; tries++) {
    const LONG now = hcnctPrvState(s);
    const LONG assoc = hcnctAssocOf(now);
    if (hcnctPrvSuspended(now) || assoc == HCNCT_ASSOC_RESETTING || assoc == HCNCT_ASSOC_RESTORING)
      return NDIS_STATUS_SUCCESS;
    if (hcnctAuthOf(now) != HCNCT_AUTH_ADD_LINK) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
    // Stays 0 if the event carries no usable record, and is then handled as a failure, because
    // only 1 means that the link was added.
    ULONG status = 0;
    const auto* record = event->data && event->length >= sizeof(StatusEventRecord)
                             ? static_cast<const StatusEventRecord*>(event->data)
                             : nullptr;
    if (record && record->data && record->length >= 4) RtlCopyMemory(&status, record->data, 4);
    if (status != 1) {
      // The state returns to idle before the failure is announced, so whoever receives that event
      // can start another attempt.
      if (!hcnctPrvMoveState(s, now, hcnctPair(HCNCT_AUTH_IDLE, HCNCT_ASSOC_IDLE))) continue;
      hcnctPrvSetConnectionState(s, 1);
      hcnctPrvSendAssocFailureEv(s, flow, HCNCT_FAIL_ADD_LINK_FAILED);
      return STATUS_UNSUCCESSFUL;
    }
    if (s->kind == kHcnctKindInfrastructure) {
      // Moved before the frame is sent, so an authentication response finds the state expecting
      // the first exchange.
      if (!hcnctPrvMoveState(s, now, hcnctPair(HCNCT_AUTH_SEQ1_PENDING, assoc))) continue;
      hcnctPrvPost(flow, HMAC_EV_AUTH_START, nullptr, 0);
      UCHAR algorithm = 0;
      {
        // Held only to copy the algorithm; the frame is built after the lock is released.
        HcnctTableLock lock(s, true, false);
        const BssDescription* d = lock.held() ? hcnctPrvGetBssEntry(s, &s->currentKey) : nullptr;
        if (!d) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
        algorithm = d->authAlgorithm;
      }
      // The final 1 is the authentication sequence number of the first frame.
      return hcnctPrvAuthFrame(s, flow, algorithm, 1);
    }
    // A pseudo-IBSS has no AP to authenticate with, so it goes straight to the post-join. DONE
    // with POST_JOIN is the pair that sends the answer to associationComplete.
    if (s->kind == kHcnctKindPseudoIbss) {
      if (!hcnctPrvMoveState(s, now, hcnctPair(HCNCT_AUTH_DONE, HCNCT_ASSOC_POST_JOIN))) continue;
      return hcnctPrvSendPostJoin(s);
    }
    return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  }
  return BREADCRUMB(), STATUS_UNSUCCESSFUL;
}

