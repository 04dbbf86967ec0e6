// The connection manager's terminations: requests and the pending request, a lost link
// (deauthentication, disassociation, missed beacons), link down, the deauthentication
// frame and its watchdog, suspension, radio off, the frame-class filter and the
// start-up media disconnect.
#include "platform/kernel/kernel.h"
#include "win_driver/framework/packet.h"
#include "win_driver/framework/util.h"
#include "win_driver/upper_mac/core/hmac_adl.h"
#include "win_driver/upper_mac/core/hmac_pt.h"
#include "win_driver/upper_mac/core/htx.h"
#include "win_driver/upper_mac/scan_connection/hcnct_internal.h"
#include "win_driver/upper_mac/scan_connection/hmfm.h"

namespace {

// The management frame body starts at this offset. The disassociation handler checks the body
// pointer against it and adds it to the body length to get the length of the whole frame.
constexpr ULONG kFrameHeader = sizeof(Dot11MgmtHeader);

// These reasons take the link down as soon as the termination starts, where other reasons arm
// HMAC_EV_TERMINATION_TIMEOUT instead. They may also replace a request that is already pending.
bool immediateReason(ULONG reason) { return reason == 7 || reason == 9 || reason == 14 || reason == 29 || reason == 33; }

// The termination of the TKIP countermeasures; its frame carries reason code 14 (MIC failure).
constexpr ULONG kTermMicFailure = 19;
// Used in both directions: a received code 14 is stored as termination reason 19, and a
// termination with reason 19 puts 14 into the outgoing frame.
constexpr UCHAR kReasonMicFailure = 14;
constexpr UCHAR kReasonUnspecified = 1;

// Turns the reason code of a lost link into the connection manager's own numbering. Code 7 becomes
// 21 and code 15 becomes 24, while a code without a case, such as 36 for missed beacons, becomes
// 18. The two numberings overlap, so a raw code must not be stored as a termination reason: none
// of the results here counts as immediate, but a raw 7 or 14 would.
ULONG terminationReasonOf(ULONG code) {
  switch (code) {
    case kReasonMicFailure: return kTermMicFailure;
    case 6: return 20;
    case 7: return 21;
    case 13: return 23;
    case 15: return 24;
    case 23: return 25;
    default: return 18;
  }
}

// The result points into the event's own data, so it must be copied before it is kept beyond the
// handler.
const TerminationRequest* requestOf(MacEvent* event) {
  if (!event->data || event->length < sizeof(TerminationRequest)) return nullptr;
  return static_cast<const TerminationRequest*>(event->data);
}

// Takes the table lock itself, so callers use it with the spin lock released. If the lock cannot
// be had, the active mark stays set and only a breadcrumb tells.
void clearActive(HcnctService* s) {
  HcnctTableLock lock(s, true, false);
  if (!lock.held()) return BREADCRUMB();
  mibBssTblUnSetActive(s->bssTable);
}

NDIS_STATUS hcnctPrvSendTerminationReq(HcnctService* s) { return hcnctPrvCommand(s, MMAC_CMD_TERMINATION, nullptr, 0); }

void postClearMediumForTermination(FlowContext* flow) {
  const ClearMediumRequest request{3, 2, 0, 0};
  hcnctPrvPost(flow, HMAC_EV_CLEAR_MEDIUM, &request, sizeof(request));
}

// The active key into `key` (zero when there is none).
void activeKey(HcnctService* s, MibBssKey* key) {
  RtlZeroMemory(key, sizeof(*key));
  HcnctTableLock lock(s, true, false);
  if (!lock.held() || mibBssTblGetActiveKey(s->bssTable, key) != NDIS_STATUS_SUCCESS) BREADCRUMB();
}

// The caller holds the spin lock. The reason is written after the fill so that "none" does not
// depend on the constant being zero.
void resetTerminationLocked(HcnctService* s) {
  RtlZeroMemory(&s->termination, sizeof(s->termination));
  s->termination.reason = kHcnctTermNone;
  s->terminationPending = 0;
}

}  // namespace

// Tells whether a termination can start now: either authentication is idle, or it is done and the
// association is complete. Any other pair is a handshake or a termination under way. The
// breadcrumbs mark pairs that do not belong together and do not change the answer; authentication
// idle with an association that is not idle still counts as stable.
bool hcnctIsStableStateForTermination(LONG pair) {
  const LONG auth = hcnctAuthOf(pair), assoc = hcnctAssocOf(pair);
  if (auth == HCNCT_AUTH_IDLE) {
    if (assoc != HCNCT_ASSOC_IDLE) BREADCRUMB();
    return true;
  }
  if (auth == HCNCT_AUTH_DONE) {
    if ((assoc >= HCNCT_ASSOC_TERM_CLEAR_MEDIUM && assoc <= HCNCT_ASSOC_SUSPENDED) || assoc < 1 || assoc > 11)
      BREADCRUMB();
    return assoc == HCNCT_ASSOC_ASSOCIATED;
  }
  if ((auth == HCNCT_AUTH_TERM_CLEAR_MEDIUM && assoc != HCNCT_ASSOC_TERM_CLEAR_MEDIUM) ||
      (auth == HCNCT_AUTH_TERMINATING && assoc != HCNCT_ASSOC_TERMINATING) ||
      (auth == HCNCT_AUTH_SUSPENDED && assoc != HCNCT_ASSOC_SUSPENDED))
    BREADCRUMB();
  return false;
}

// Posts a copy allocated from the flow, because the request passed in may lie in the event now
// being handled or on the caller's stack. The pending flag is cleared first, so a request that has
// been handed over is not posted a second time.
NDIS_STATUS hcnctPrvPostTerminateConnnection(HcnctService* s, FlowContext* flow, const TerminationRequest* request) {
  s->terminationPending = 0;
  auto* copy = static_cast<TerminationRequest*>(cfAllocate(flow, sizeof(TerminationRequest)));
  if (!copy) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  *copy = *request;
  if (cfCreateAndPostEvent(flow, HMAC_EV_TERMINATE_CONNECTION, 0, copy, sizeof(*copy)) != NDIS_STATUS_SUCCESS)
    return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  return NDIS_STATUS_SUCCESS;
}

// The caller holds the spin lock. True means that a request was waiting, not that its post
// succeeded.
bool hcnctPrvPostPendingLocked(HcnctService* s, FlowContext* flow) {
  if (!s->terminationPending) return false;
  const TerminationRequest request = s->termination;
  hcnctPrvPostTerminateConnnection(s, flow, &request);
  return true;
}

// Starts the termination at once in a stable state and otherwise parks the request in
// `termination` until hcnctPrvPostPendingLocked posts it. Only one request can wait. The first one
// stays unless a later one is immediate: reason 7 replaces a waiting reason 18, but 18 does not
// replace a waiting 7.
NDIS_STATUS hcnctHandleEvPrepareToTerminateConnection(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return STATUS_UNSUCCESSFUL;
  const TerminationRequest* request = requestOf(event);
  if (!request) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  HcnctService* s = hcnctOf(service);
  HcnctSpinLock lock(s);
  const bool immediate = immediateReason(request->reason);
  // An immediate termination takes the link down itself and arms no timeout, so one left over from
  // an earlier termination is cancelled.
  if (immediate) hcnctPrvCancel(flow, HMAC_EV_TERMINATION_TIMEOUT);
  if (hcnctIsStableStateForTermination(hcnctPrvState(s))) return hcnctPrvPostTerminateConnnection(s, flow, request);
  if (s->terminationPending) {
    if (RtlCompareMemory(s->termination.key.bssid, request->key.bssid, 6) != 6) BREADCRUMB();
    if (immediate) s->termination = *request;
    return NDIS_STATUS_SUCCESS;
  }
  s->termination = *request;
  s->terminationPending = 1;
  return NDIS_STATUS_SUCCESS;
}

// Picks the next state from the current one, claims it with a compare-and-swap and then does the
// work belonging to that state: idle reports the end, TERMINATING sends the termination command,
// and TERM_CLEAR_MEDIUM clears the medium first and goes on in
// hcnctPrvMediumClearedForTermination.
NDIS_STATUS hcnctHandleEvTerminateConnection(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return STATUS_UNSUCCESSFUL;
  const TerminationRequest* request = requestOf(event);
  if (!request) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  HcnctService* s = hcnctOf(service);
  {
    HcnctSpinLock lock(s);
    // Later steps run from other events and read the request here: the deauthentication fill takes
    // the reason, and hcnctPostConnectionTerminated reports the whole record and clears it.
    s->termination = *request;
  }
  const ULONG reason = request->reason;
  // A failed swap means that the state changed after it was read, so each try reads it again and
  // chooses anew.
  for (ULONG tries = 0; tries < kHcnctCasTries; tries++) {
    const LONG now = hcnctPrvState(s);
    const LONG auth = hcnctAuthOf(now), assoc = hcnctAssocOf(now);
    // With nothing to tear down, the end is reported directly. A move to a better AP also ends
    // here, whatever the state: both states and the media status stay as they are, and only the
    // timeout is armed.
    if (auth == HCNCT_AUTH_IDLE || reason == kHcnctTermBetterAp) {
      if (reason == kHcnctTermBetterAp)
        hcnctPrvPostDelayed(flow, HMAC_EV_TERMINATION_TIMEOUT, kHcnctTerminationTimeoutMs);
      else
        hcnctPrvLinkDown(s, flow);
      return hcnctPostConnectionTerminated(s, flow);
    }
    LONG next;
    // How far set-up has come decides the route. From CLEAR_MEDIUM it goes straight to idle, from
    // PHY_CONFIG or ADD_LINK to the termination command, and from a later stage, such as DONE with
    // ASSOCIATED, through clearing the medium. A request that finds both halves already
    // TERMINATING moves them to idle.
    if (auth == HCNCT_AUTH_CLEAR_MEDIUM)
      next = hcnctPair(HCNCT_AUTH_IDLE, HCNCT_ASSOC_IDLE);
    else if (auth == HCNCT_AUTH_PHY_CONFIG || auth == HCNCT_AUTH_ADD_LINK)
      next = hcnctPair(HCNCT_AUTH_TERMINATING, HCNCT_ASSOC_TERMINATING);
    else if (auth == HCNCT_AUTH_TERMINATING && assoc == HCNCT_ASSOC_TERMINATING)
      next = hcnctPair(HCNCT_AUTH_IDLE, HCNCT_ASSOC_IDLE);
    else
      next = hcnctPair(HCNCT_AUTH_TERM_CLEAR_MEDIUM, HCNCT_ASSOC_TERM_CLEAR_MEDIUM);
    if (!hcnctPrvMoveState(s, now, next)) continue;
    // Done only after the swap has succeeded, so a try that lost the race leaves the table alone.
    clearActive(s);
    if (immediateReason(reason)) {
      if (hcnctPrvLinkDown(s, flow) != NDIS_STATUS_SUCCESS) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
    } else {
      hcnctPrvPostDelayed(flow, HMAC_EV_TERMINATION_TIMEOUT, kHcnctTerminationTimeoutMs);
    }
    if (hcnctAuthOf(next) == HCNCT_AUTH_IDLE) return hcnctPostConnectionTerminated(s, flow);
    if (hcnctAuthOf(next) == HCNCT_AUTH_TERMINATING) return hcnctPrvSendTerminationReq(s);
    // The handshake is being abandoned, so its timeouts must not fire into the termination.
    hcnctPrvCancel(flow, HMAC_EV_AUTH_TIMEOUT);
    hcnctPrvCancel(flow, HMAC_EV_ASSOC_TIMEOUT);
    // Zero says that the peer can still be told: once the medium is clear, a deauthentication
    // frame goes out before the termination command. This must be set before the clear-medium
    // request is posted.
    InterlockedExchange(reinterpret_cast<volatile LONG*>(&s->linkDead), 0);
    postClearMediumForTermination(flow);
    return NDIS_STATUS_SUCCESS;
  }
  return BREADCRUMB(), STATUS_UNSUCCESSFUL;
}

// Second half of a termination that had to clear the medium; `pair` is the state the caller read.
// A pair with neither half in TERM_CLEAR_MEDIUM is not ours, and a failed swap means that the
// state has moved on since, so both return success without doing anything.
NDIS_STATUS hcnctPrvMediumClearedForTermination(HcnctService* s, FlowContext* flow, LONG pair) {
  if (hcnctAuthOf(pair) != HCNCT_AUTH_TERM_CLEAR_MEDIUM && hcnctAssocOf(pair) != HCNCT_ASSOC_TERM_CLEAR_MEDIUM)
    return NDIS_STATUS_SUCCESS;
  if (!hcnctPrvMoveState(s, pair, hcnctPair(HCNCT_AUTH_TERMINATING, HCNCT_ASSOC_TERMINATING))) return NDIS_STATUS_SUCCESS;
  // The link is already lost, so no frame is sent and the command follows directly.
  // hcnctPrvLinkDead left the key zero, so it is looked up here for the final report.
  if (s->linkDead) {
    MibBssKey key;
    {
      HcnctTableLock lock(s, true, false);
      RtlZeroMemory(&key, sizeof(key));
      if (!lock.held() || mibBssTblGetActiveKey(s->bssTable, &key) != NDIS_STATUS_SUCCESS) {
        if (hcnctAssocOf(pair) == HCNCT_ASSOC_ASSOCIATED) BREADCRUMB();
      }
      // The active mark is what the lookup above goes by, so it is cleared after the key has been
      // read and under the same lock.
      if (lock.held()) mibBssTblUnSetActive(s->bssTable);
    }
    {
      HcnctSpinLock lock(s);
      s->termination.key = key;
    }
    // A lost link does not pass through hcnctHandleEvTerminateConnection, which arms this timeout
    // for ordinary terminations, so it is armed here.
    hcnctPrvPostDelayed(flow, HMAC_EV_TERMINATION_TIMEOUT, kHcnctTerminationTimeoutMs);
    return hcnctPrvSendTerminationReq(s);
  }
  // The deauthentication's completion sends the termination command.
  return hcnctPrvDeauthFrame(s, flow, false);
}

// Sends a deauthentication to the current BSSID. With `ownFlow` a separate flow carries the frame
// and the request can stay on the stack. Otherwise the frame is posted to the caller's flow, needs
// an allocated copy and gets a watchdog.
NDIS_STATUS hcnctPrvDeauthFrame(HcnctService* s, FlowContext* flow, bool ownFlow) {
  MgmtFrameRequest request{};
  // First frame control byte of a management frame with subtype 12, deauthentication.
  request.frameControl = 0xC0;
  RtlCopyMemory(request.peer, s->currentKey.bssid, 6);
  if (ownFlow) {
    // The flow runs to its end before this returns; a stopped processor sends nothing.
    const NDIS_STATUS status = fpStartFlowWithEvent(s->head.fp, HMAC_EV_MGMT_FRAME_CREATE, 0, &request, sizeof(request));
    if (status == FLOW_PROCESSOR_NOT_RUNNING) return NDIS_STATUS_SUCCESS;
    return status;
  }
  // Checked before anything is posted, so that no frame is queued when its watchdog could not be
  // timed.
  if (ReadLongAcquire(&s->head.fp->timersAllowed) == 0) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  auto* copy = static_cast<MgmtFrameRequest*>(cfAllocate(flow, sizeof(MgmtFrameRequest)));
  if (!copy) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  *copy = request;
  if (cfCreateAndPostEvent(flow, HMAC_EV_MGMT_FRAME_CREATE, 0, copy, sizeof(*copy)) != NDIS_STATUS_SUCCESS)
    return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  // The termination waits for this frame to complete. If the watchdog fires, its handler flushes
  // the transmit side instead of leaving the frame outstanding.
  if (cfCreateAndPostDelayedEvent(flow, HMAC_EV_DEAUTH_FRAME_WATCHDOG, nullptr, 0, kHcnctDeauthWatchdogMs, 0) !=
      NDIS_STATUS_SUCCESS)
    return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  return NDIS_STATUS_SUCCESS;
}

// Writes the reason code into the frame's fixed fields, low byte first. A code already present is
// kept. The upper byte is known to be zero here, so one write is enough: termination reason 19
// gives 14, and any other, such as 20, gives 1.
NDIS_STATUS hcnctHandleEvTxDeauthReqFill(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return STATUS_UNSUCCESSFUL;
  if (!event->data || event->length < sizeof(MgmtFrameDescriptor)) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  auto* f = static_cast<MgmtFrameDescriptor*>(event->data);
  if (!f->fixedFields || f->fixedFieldsLength < 2) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  if (f->fixedFields[0] == 0 && f->fixedFields[1] == 0) {
    ULONG reason;
    {
      HcnctSpinLock lock(hcnctOf(service));
      reason = hcnctOf(service)->termination.reason;
    }
    f->fixedFields[0] = reason == kTermMicFailure ? kReasonMicFailure : kReasonUnspecified;
  }
  return NDIS_STATUS_SUCCESS;
}

// Accepted while at least one half of the state is TERMINATING. The body starts with the same
// two-byte reason code as a deauthentication, so that fill is reused.
NDIS_STATUS hcnctHandleEvTxDisassocReqFill(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return STATUS_UNSUCCESSFUL;
  const LONG now = hcnctPrvState(hcnctOf(service));
  if (hcnctAuthOf(now) != HCNCT_AUTH_TERMINATING && hcnctAssocOf(now) != HCNCT_ASSOC_TERMINATING)
    return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  return hcnctHandleEvTxDeauthReqFill(service, flow, event);
}

NDIS_STATUS hcnctHandleEvDeauthFrameWatchdog(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return STATUS_UNSUCCESSFUL;
  return hcnctPrvCommand(hcnctOf(service), MMAC_CMD_TX_FLUSH, nullptr, 0);
}

// MIB_MEDIA_CONNECT_STATUS is 0 while connected and 1 once disconnected. It works as a latch: the
// first call sets it, tells NDIS and posts HMAC_EV_LINK_DOWN, and further calls return success
// without a second indication. Several termination paths can therefore call this freely.
NDIS_STATUS hcnctPrvLinkDown(HcnctService* s, FlowContext* flow) {
  if (mibOrdTblGet(s->ordTable, MIB_MEDIA_CONNECT_STATUS) != 0) return NDIS_STATUS_SUCCESS;
  if (mibOrdTblSet(s->ordTable, MIB_MEDIA_CONNECT_STATUS, 1) != NDIS_STATUS_SUCCESS) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  adlIndicateStatusWithPort(fpGetMiniportAdapterHandle(s->head.fp), NDIS_STATUS_MEDIA_DISCONNECT, nullptr, 0,
                            "hcnctPrvLinkDown", __LINE__, 0);
  hcnctPrvPost(flow, HMAC_EV_LINK_DOWN, nullptr, 0);
  return NDIS_STATUS_SUCCESS;
}

// Ends a termination by handing the stored request on. The copy is allocated before the lock is
// taken, so a failed allocation leaves the record untouched.
NDIS_STATUS hcnctPostConnectionTerminated(HcnctService* s, FlowContext* flow) {
  auto* copy = static_cast<TerminationRequest*>(cfAllocate(flow, sizeof(TerminationRequest)));
  if (!copy) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  {
    HcnctSpinLock lock(s);
    *copy = s->termination;
    // Copying and clearing under one hold of the lock keeps a request stored in between from being
    // wiped unreported. The pending flag goes with it.
    resetTerminationLocked(s);
  }
  if (cfCreateAndPostEvent(flow, HMAC_EV_CONNECTION_TERMINATED, 0, copy, sizeof(*copy)) != NDIS_STATUS_SUCCESS)
    return BREADCRUMB(), STATUS_INSUFFICIENT_RESOURCES;
  return NDIS_STATUS_SUCCESS;
}

namespace {

// Common path for a link lost to the peer's frame or to missed beacons. It acts only in a stable
// state that is not idle, and unlike a termination request it is dropped, not parked, while a
// handshake is under way. The spin lock is held throughout, so the state and the `termination`
// record change together.
NDIS_STATUS hcnctPrvLinkDead(HcnctService* s, FlowContext* flow, ULONG code, ULONG flags) {
  HcnctSpinLock lock(s);
  for (ULONG tries = 0; tries < kHcnctCasTries; tries++) {
    const LONG now = hcnctPrvState(s);
    if (hcnctAuthOf(now) == HCNCT_AUTH_TERMINATING || hcnctPrvSuspended(now)) return NDIS_STATUS_SUCCESS;
    if (now == hcnctPair(HCNCT_AUTH_IDLE, HCNCT_ASSOC_IDLE)) {
      if (s->terminationPending) BREADCRUMB();
      return NDIS_STATUS_SUCCESS;
    }
    if (!hcnctIsStableStateForTermination(now)) return NDIS_STATUS_SUCCESS;
    // For an associated link this is true whatever `sameBss` says. That flag matters only when
    // authentication is idle but the association is not.
    const bool viaMedium = hcnctAssocOf(now) == HCNCT_ASSOC_ASSOCIATED || s->sameBss;
    const LONG next = viaMedium ? hcnctPair(HCNCT_AUTH_TERM_CLEAR_MEDIUM, HCNCT_ASSOC_TERM_CLEAR_MEDIUM)
                                : hcnctPair(HCNCT_AUTH_TERMINATING, HCNCT_ASSOC_TERMINATING);
    if (!hcnctPrvMoveState(s, now, next)) continue;
    // Looking up the key needs the table lock, which is not taken under the spin lock here;
    // hcnctPrvMediumClearedForTermination fills the key in later.
    RtlZeroMemory(&s->termination.key, sizeof(s->termination.key));
    s->termination.reason = terminationReasonOf(code);
    mibOrdTblSet(s->ordTable, MIB_LINK_DEAD_REASON, code);
    // The flag records the source beside the code: a deauthentication with code 7 is stored as
    // 0x10007, a disassociation with the same code as 0x20007.
    mibOrdTblSet(s->ordTable, MIB_CONNECTION_STATE, code | flags);
    if (viaMedium) {
      // Must be set before the post, because the step after the cleared medium reads it to skip
      // the deauthentication frame.
      InterlockedExchange(reinterpret_cast<volatile LONG*>(&s->linkDead), 1);
      if (s->terminationPending) BREADCRUMB();
      postClearMediumForTermination(flow);
    }
    return NDIS_STATUS_SUCCESS;
  }
  return BREADCRUMB(), STATUS_UNSUCCESSFUL;
}

}  // namespace

// Serves deauthentication and disassociation frames alike. The state is checked first, so frames
// that arrive during a termination or suspension are ignored without a breadcrumb.
NDIS_STATUS hcnctHandleEvRxDisassocReq(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return STATUS_UNSUCCESSFUL;
  HcnctService* s = hcnctOf(service);
  const LONG now = hcnctPrvState(s);
  if (hcnctAuthOf(now) == HCNCT_AUTH_TERMINATING || hcnctPrvSuspended(now)) return NDIS_STATUS_SUCCESS;
  if (!event->data || event->length < sizeof(RxMgmtFrameElements)) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  const auto* r = static_cast<const RxMgmtFrameElements*>(event->data);
  // The reason code; a shorter body carries none.
  if (!r->frame || !r->body || r->body != r->frame + kFrameHeader || r->bodyLength < 2)
    return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  // Only the current AP can end the link: a frame from any other sender, or to another
  // station, leaves a breadcrumb.
  if (!hcnctPrvFromCurrentBss(s, r->frame, kFrameHeader + r->bodyLength, true)) {
    BREADCRUMB();
    return NDIS_STATUS_SUCCESS;
  }
  // The mask drops the version and type bits and keeps the subtype: 0xC0 is deauthentication, 0xA0
  // disassociation. Another subtype leaves a breadcrumb and is then handled as a disassociation.
  const UCHAR subtype = r->frame[0] & 0xF0;
  if (subtype != 0xC0 && subtype != 0xA0) BREADCRUMB();
  // The reason code is little-endian: the bytes 07 00 give 7.
  const ULONG code = static_cast<ULONG>(r->body[0] | (r->body[1] << 8));
  return hcnctPrvLinkDead(s, flow, code, subtype == 0xC0 ? 0x10000 : 0x20000);
}

// No frame supplies a code here, so a fixed one is used. It has no case of its own in
// terminationReasonOf and becomes reason 18, and the connection state is stored as 36 | 2 = 38.
NDIS_STATUS hcnctHandleEvDiscnctMissedBcons(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return STATUS_UNSUCCESSFUL;
  return hcnctPrvLinkDead(hcnctOf(service), flow, 36, 2);
}

namespace {

// A null data frame with the power-management bit to the current BSSID. STATUS_UNSUCCESSFUL
// when its request cannot be had; a request that cannot be posted leaves a breadcrumb only.
NDIS_STATUS hcnctPrvSendNullDataPkt(HcnctService* s, FlowContext* flow) {
  auto* request = static_cast<TxDataFrameRequest*>(cfAllocate(flow, sizeof(TxDataFrameRequest)));
  if (!request) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  RtlCopyMemory(request->destination, s->currentKey.bssid, 6);
  request->flags = kTxPktFlagPowerMgmt | kTxPktFlagNullData;
  if (cfCreateAndPostEvent(flow, HMAC_EV_TX_DATA_FRAME, 0, request, sizeof(*request)) != NDIS_STATUS_SUCCESS)
    BREADCRUMB();
  return NDIS_STATUS_SUCCESS;
}

// Radio off: both states idle (for the PHY-state events, not for a radio off without
// set-up), link down and HMAC_EV_CONNECTION_TERMINATED; the first failure of the two.
NDIS_STATUS hcnctPRVRadioOff(HcnctService* s, FlowContext* flow, bool phyStateEvent) {
  if (phyStateEvent) hcnctPrvSetBoth(s, HCNCT_AUTH_IDLE, HCNCT_ASSOC_IDLE);
  NDIS_STATUS status = hcnctPrvLinkDown(s, flow);
  // Posted even when the link-down step failed, so the termination is still reported; the status
  // returned is then the earlier failure.
  const NDIS_STATUS posted = hcnctPostConnectionTerminated(s, flow);
  if (status == NDIS_STATUS_SUCCESS) status = posted;
  if (status != NDIS_STATUS_SUCCESS) BREADCRUMB();
  return status;
}

}  // namespace

// Suspends in one of two ways. With a nonzero value in the event the link is kept and the AP only
// gets a null data frame with the power-management bit. Otherwise the connection is ended, with a
// deauthentication if the handshake has gone far enough.
NDIS_STATUS hcnctHandleEvSuspendLink(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return STATUS_UNSUCCESSFUL;
  HcnctService* s = hcnctOf(service);
  if (!kindServed(s->kind) || !hmacAlPtIsNicSetupComplete(service->fp)) return NDIS_STATUS_SUCCESS;
  // Missing or short event data leaves this zero, which selects the full teardown.
  ULONG keep = 0;
  if (event->data && event->length >= 4) RtlCopyMemory(&keep, event->data, 4);
  if (keep) {
    // Requested before the state changes, so a failed allocation does not leave the link marked as
    // suspended.
    if (hcnctPrvSendNullDataPkt(s, flow) != NDIS_STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    hcnctPrvSetBoth(s, HCNCT_AUTH_SUSPENDED, HCNCT_ASSOC_SUSPENDED);
    return NDIS_STATUS_SUCCESS;
  }
  const LONG now = hcnctPrvState(s);
  MibBssKey key{};
  // Read before the spin lock is taken, since the lookup needs the table lock. Without a complete
  // association the recorded key stays zero.
  if (now == hcnctPair(HCNCT_AUTH_DONE, HCNCT_ASSOC_ASSOCIATED)) activeKey(s, &key);
  {
    HcnctSpinLock lock(s);
    s->termination.key = key;
    s->termination.reason = kHcnctTermNoPenalty;
  }
  mibOrdTblSet(s->ordTable, MIB_CONNECTION_STATE, 7);
  // Past SEQ1_PENDING the AP is sent a deauthentication. At an earlier stage, or for another kind,
  // the link goes straight to suspended and the end is reported without a frame.
  if (s->kind == kHcnctKindInfrastructure && hcnctAuthOf(now) > HCNCT_AUTH_SEQ1_PENDING) {
    if (hcnctPrvLinkDown(s, flow) != NDIS_STATUS_SUCCESS) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
    hcnctPrvCancel(flow, HMAC_EV_AUTH_TIMEOUT);
    hcnctPrvCancel(flow, HMAC_EV_ASSOC_TIMEOUT);
    // Set before the frame is sent: the frame's flow runs inside the next call, so its handlers
    // must already find this state.
    hcnctPrvUpdateAssocState(s, HCNCT_ASSOC_SUSPEND_DEAUTH);
    return hcnctPrvDeauthFrame(s, flow, true);
  }
  hcnctPrvSetBoth(s, HCNCT_AUTH_SUSPENDED, HCNCT_ASSOC_SUSPENDED);
  return hcnctPostConnectionTerminated(s, flow);
}

// Treats the radio as on only when the hardware and software states are both nonzero; hardware 1
// with software 0 is a radio off. HMAC_EV_RADIO_OFF_NO_SETUP needs no record, skips the decoding
// and leaves both states as they are. A suspended link ignores these events.
NDIS_STATUS hcnctHandleEvPhyStateChanged(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return STATUS_UNSUCCESSFUL;
  HcnctService* s = hcnctOf(service);
  if (hcnctPrvSuspended(hcnctPrvState(s))) return NDIS_STATUS_SUCCESS;
  if (event->id != HMAC_EV_RADIO_OFF_NO_SETUP) {
    if (!event->data || event->length < sizeof(StatusEventRecord)) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
    const auto* record = static_cast<const StatusEventRecord*>(event->data);
    UCHAR hardware = 0, software = 0;
    if (!hmacDecodePhyState(static_cast<const UCHAR*>(record->data), record->length, &hardware, &software))
      return BREADCRUMB(), STATUS_UNSUCCESSFUL;
    if (hardware && software) return NDIS_STATUS_SUCCESS;
  }
  return hcnctPRVRadioOff(s, flow, event->id != HMAC_EV_RADIO_OFF_NO_SETUP);
}

// Marks frames the current state does not allow and still returns success, so `notAccepted`
// carries the verdict. A permitted frame keeps the value it came with, except in monitor mode,
// where it is cleared.
NDIS_STATUS hcnctHandleEvRxCnctPort(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return STATUS_UNSUCCESSFUL;
  if (!event->data || event->length < sizeof(RxPacketInfo)) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  auto* info = static_cast<RxPacketInfo*>(event->data);
  if (!info->frame || info->frameLength < 2) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  // Frames of the monitor mode pass whatever the state.
  if (info->flags & kRxPktFlagPromiscuous) {
    info->notAccepted = 0;
    return NDIS_STATUS_SUCCESS;
  }
  const LONG now = hcnctPrvState(hcnctOf(service));
  const ULONG frameClass = UtilGetClassType(info->frame);
  // The AP holds the station associated from its response on: its class 3 frames pass
  // while the post-join is still under way.
  const LONG assoc = hcnctAssocOf(now);
  // Class 3 is judged by the association alone and class 2 by the authentication. With
  // authentication still pending both are refused, while class 1 passes in any state.
  if (frameClass == 3 && assoc != HCNCT_ASSOC_ASSOCIATED && assoc != HCNCT_ASSOC_POST_JOIN) info->notAccepted = 1;
  else if (frameClass == 2 && hcnctAuthOf(now) != HCNCT_AUTH_DONE) info->notAccepted = 1;
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS hcnctRegisterToConctPort(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return STATUS_UNSUCCESSFUL;
  if (emRegisterHandlerForEvent(service->fp->eventManager, HMAC_EV_RX_CONNECT_PORT, service->serviceId,
                                hcnctHandleEvRxCnctPort) != NDIS_STATUS_SUCCESS)
    return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  return NDIS_STATUS_SUCCESS;
}

// Repeats the disconnected state to NDIS, where hcnctPrvLinkDown would stay silent because the
// status is already 1.
NDIS_STATUS hcnctHandleEvIndicateDisconnect(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return STATUS_UNSUCCESSFUL;
  HcnctService* s = hcnctOf(service);
  MiniportAdapterContext* adapter = service->fp->adapter;
  if (!adapter) return NDIS_STATUS_SUCCESS;
  ULONG state = 0;
  {
    KIRQL irql;
    // Only the read is done under the adapter lock, so it is not held during the call into NDIS.
    KeAcquireSpinLock(&adapter->lock, &irql);
    state = adapter->state;
    KeReleaseSpinLock(&adapter->lock, irql);
  }
  // Returns before the cancel below, so an HMAC_EV_INDICATE_DISCONNECT still queued stays queued
  // while the adapter initializes.
  if (state == MINIPORT_STATE_INITIALIZING) return NDIS_STATUS_SUCCESS;
  hcnctPrvCancel(flow, HMAC_EV_INDICATE_DISCONNECT);
  // A link that has come up in the meantime reads 0 here and is not reported as lost.
  if (mibOrdTblGet(s->ordTable, MIB_MEDIA_CONNECT_STATUS) != 0)
    adlIndicateStatusWithPort(adapter->adapterHandle, NDIS_STATUS_MEDIA_DISCONNECT, nullptr, 0,
                              "hcnctHandleEvIndicateDisconnect", __LINE__, 0);
  return NDIS_STATUS_SUCCESS;
}
