// The connection manager's handshake: the transmit completions of its frames, the
// authentication and (re)association answers, the response acted on, its timers and the
// posting of a failure.
#include "platform/kernel/kernel.h"
#include "platform/ndis/ndis.h"
#include "win_driver/framework/memory.h"
#include "win_driver/upper_mac/core/hmac_pt.h"
#include "win_driver/upper_mac/core/htx.h"
#include "win_driver/upper_mac/scan_connection/hcnct_internal.h"
#include "win_driver/upper_mac/scan_connection/hmfm.h"

namespace {

// Added to a body length, this gives hcnctPrvFromCurrentBss the length of the whole frame.
constexpr ULONG kFrameHeader = sizeof(Dot11MgmtHeader);
constexpr ULONG kTxRecordBody = sizeof(TxMgmtCompleteRecord);

// Reads a little-endian field: bytes 0x11 0x00 give 17. The caller must have checked that two
// bytes are there.
USHORT rd16(const UCHAR* p) { return static_cast<USHORT>(p[0] | (p[1] << 8)); }

}  // namespace

namespace {

// Acts on the completion of an authentication frame. A delivered frame (result 1) turns its
// pending state into the wait for the peer's answer and arms the time-out; another result drops
// the attempt to idle and reports it. The work is redone from a fresh pair when the
// compare-and-swap loses, and side effects follow a won swap, so a lost race leaves none behind.
NDIS_STATUS authFrameDelivered(HcnctService* s, FlowContext* flow, ULONG result, const UCHAR* body, ULONG bodyLength) {
  for (ULONG tries = 0; tries < kHcnctCasTries; tries++) {
    const LONG now = hcnctPrvState(s);
    const LONG auth = hcnctAuthOf(now);
    // The answer can arrive before this completion and move the state on; there is then nothing
    // left to wait for. The comparison relies on the numeric order of the authentication states.
    if (auth == HCNCT_AUTH_SEQ2_WAIT || auth > HCNCT_AUTH_SEQ3_PENDING) return NDIS_STATUS_SUCCESS;
    if (result != 1) {
      // Only a frame this attempt sent can fail it.
      if (auth != HCNCT_AUTH_SEQ1_PENDING && auth != HCNCT_AUTH_SEQ3_PENDING) return NDIS_STATUS_SUCCESS;
      if (!hcnctPrvMoveState(s, now, hcnctPair(HCNCT_AUTH_IDLE, HCNCT_ASSOC_IDLE))) continue;
      hcnctPrvSetConnectionState(s, 2);
      hcnctPrvSendAssocFailureEv(s, flow, result == 0x83 ? HCNCT_FAIL_AUTH_TX_FAILED_83 : HCNCT_FAIL_AUTH_TX_FAILED);
      return NDIS_STATUS_SUCCESS;
    }
    // The sequence number follows the two-byte algorithm. A body too short to hold it gives 0,
    // which matches neither 1 nor 3 below and leaves the state alone.
    const USHORT sequence = bodyLength >= 4 ? rd16(body + 2) : 0;
    LONG next = -1;
    if (sequence == 1 && auth == HCNCT_AUTH_SEQ1_PENDING) next = HCNCT_AUTH_SEQ2_WAIT;
    if (sequence == 3 && auth == HCNCT_AUTH_SEQ3_PENDING) next = HCNCT_AUTH_SEQ4_WAIT;
    if (next < 0) return NDIS_STATUS_SUCCESS;
    // The association half is carried over from the pair just read, so this move changes the
    // authentication half alone.
    if (!hcnctPrvMoveState(s, now, hcnctPair(next, hcnctAssocOf(now)))) continue;
    hcnctPrvPostDelayed(flow, HMAC_EV_AUTH_TIMEOUT, kHcnctAuthTimeoutMs);
    return NDIS_STATUS_SUCCESS;
  }
  return BREADCRUMB(), STATUS_UNSUCCESSFUL;
}

// Counterpart of authFrameDelivered for association and reassociation requests. The subtype just
// selects the failure reason. A failed request is not reported here: the pair goes to
// HCNCT_ASSOC_FAIL_DEAUTH, a deauthentication frame is sent, and its completion in
// hcnctHandleEvTxMgmtComplete posts the failure.
NDIS_STATUS assocRequestDelivered(HcnctService* s, FlowContext* flow, ULONG subtype, ULONG result) {
  for (ULONG tries = 0; tries < kHcnctCasTries; tries++) {
    const LONG now = hcnctPrvState(s);
    const LONG assoc = hcnctAssocOf(now);
    // A state past the pending request means the response, or another event, has overtaken this
    // completion.
    if (assoc > HCNCT_ASSOC_REQ_PENDING) return NDIS_STATUS_SUCCESS;
    if (result == 1) {
      if (assoc == HCNCT_ASSOC_REQ_PENDING &&
          !hcnctPrvMoveState(s, now, hcnctPair(hcnctAuthOf(now), HCNCT_ASSOC_RESP_WAIT)))
        continue;
      hcnctPrvPostDelayed(flow, HMAC_EV_ASSOC_TIMEOUT, kHcnctAssocTimeoutMs);
      return NDIS_STATUS_SUCCESS;
    }
    // A request this attempt did not send (idle association) cannot fail it.
    if (assoc != HCNCT_ASSOC_REQ_PENDING) return NDIS_STATUS_SUCCESS;
    if (!hcnctPrvMoveState(s, now, hcnctPair(hcnctAuthOf(now), HCNCT_ASSOC_FAIL_DEAUTH))) continue;
    hcnctPrvSetConnectionState(s, 2);
    // Must be stored before the deauthentication frame goes out, because that frame's completion
    // reads it as the reason to report.
    s->deferredReason = subtype == 0x20 ? HCNCT_FAIL_REASSOC_TX_FAILED : HCNCT_FAIL_ASSOC_TX_FAILED;
    return hcnctPrvDeauthFrame(s, flow, false);
  }
  return BREADCRUMB(), STATUS_UNSUCCESSFUL;
}

}  // namespace

// Sorts transmit completions by the frame's subtype byte: 0xB0 authentication, 0x00 and 0x20
// association and reassociation requests, 0xC0 deauthentication, 0xD0 action. The first two kinds
// advance an attempt; the deauthentication completion finishes whichever procedure was waiting for
// that frame.
NDIS_STATUS hcnctHandleEvTxMgmtComplete(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return STATUS_UNSUCCESSFUL;
  // This check also keeps the body length computed below from wrapping, as both operands are
  // unsigned.
  if (!event->data || event->length < kTxRecordBody) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  HcnctService* s = hcnctOf(service);
  const auto* record = static_cast<const TxMgmtCompleteRecord*>(event->data);
  if (record->apPort != 0) return NDIS_STATUS_SUCCESS;  // the access-point port's frame
  const UCHAR* body = static_cast<const UCHAR*>(event->data) + kTxRecordBody;
  const ULONG bodyLength = event->length - kTxRecordBody;
  const LONG now = hcnctPrvState(s);
  switch (record->subtype) {
    case 0xB0:
      if (hcnctPrvSuspended(now)) return NDIS_STATUS_SUCCESS;
      return authFrameDelivered(s, flow, record->transmitResult, body, bodyLength);
    case 0x00:
    case 0x20:
      if (hcnctPrvSuspended(now)) return NDIS_STATUS_SUCCESS;
      return assocRequestDelivered(s, flow, record->subtype, record->transmitResult);
    // The transmit result is not consulted: the waiting procedure goes on whether or not the peer
    // got the frame. The association state tells which one it is: a suspend, a failed attempt or a
    // termination.
    case 0xC0: {
      hcnctPrvCancel(flow, HMAC_EV_DEAUTH_FRAME_WATCHDOG);
      for (ULONG tries = 0; tries < kHcnctCasTries; tries++) {
        const LONG pair = hcnctPrvState(s);
        const LONG assoc = hcnctAssocOf(pair);
        if (assoc == HCNCT_ASSOC_SUSPEND_DEAUTH) {
          if (!hcnctPrvMoveState(s, pair, hcnctPair(HCNCT_AUTH_SUSPENDED, HCNCT_ASSOC_SUSPENDED))) continue;
          {
            // The inner scope releases the BSS locker before the command and the event below.
            // Without the locker the active mark stays as it is and the suspend still goes on.
            HcnctTableLock lock(s, true, false);
            if (lock.held()) mibBssTblUnSetActive(s->bssTable);
          }
          hcnctPrvSetConnectionState(s, 5);
          NDIS_STATUS st = hcnctPrvCommand(s, MMAC_CMD_TERMINATION, nullptr, 0);
          const NDIS_STATUS posted = hcnctPostConnectionTerminated(s, flow);
          // Both steps run even if the first fails; the command's error takes precedence over that
          // of the post.
          if (st == NDIS_STATUS_SUCCESS) st = posted;
          return st;
        }
        if (assoc == HCNCT_ASSOC_FAIL_DEAUTH) {
          // The swap to idle comes before the report, so a second completion finds no
          // HCNCT_ASSOC_FAIL_DEAUTH and cannot report the same failure again.
          if (!hcnctPrvMoveState(s, pair, hcnctPair(HCNCT_AUTH_IDLE, HCNCT_ASSOC_IDLE))) continue;
          return hcnctPrvSendAssocFailureEv(s, flow, s->deferredReason);
        }
        if (assoc == HCNCT_ASSOC_TERMINATING || hcnctAuthOf(pair) == HCNCT_AUTH_TERMINATING)
          return hcnctPrvCommand(s, MMAC_CMD_TERMINATION, nullptr, 0);
        return NDIS_STATUS_SUCCESS;
      }
      return BREADCRUMB(), STATUS_UNSUCCESSFUL;
    }
    case 0xD0:
      if (hcnctAssocOf(now) != HCNCT_ASSOC_ASSOCIATED) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
      return NDIS_STATUS_SUCCESS;
    default:
      return NDIS_STATUS_SUCCESS;
  }
}

// Takes the peer's authentication answer. With algorithm 1 (shared key) the answer in
// HCNCT_AUTH_SEQ2_WAIT leads to frame 3, and the one in HCNCT_AUTH_SEQ4_WAIT completes
// authentication; with other algorithms the first answer completes it. Completion posts the
// creation of an association or reassociation request, while a refusal ends the attempt.
NDIS_STATUS hcnctHandleEvRxAuthResp(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return STATUS_UNSUCCESSFUL;
  HcnctService* s = hcnctOf(service);
  const RxMgmtFrameElements* r = hcnctPrvRxElements(event);
  if (!r) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  {
    // An early look that drops late or repeated answers before the frame is examined. The loop
    // below tests again, since the pair can change in between.
    const LONG now = hcnctPrvState(s);
    const LONG auth = hcnctAuthOf(now);
    if (hcnctPrvSuspended(now) || auth == HCNCT_AUTH_SEQ3_PENDING || auth > HCNCT_AUTH_SEQ4_WAIT)
      return NDIS_STATUS_SUCCESS;
  }
  // Algorithm, transaction sequence and status code; a shorter body is no answer.
  if (r->bodyLength < 6) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  // A frame from another BSS is ignored with success and leaves the running attempt untouched.
  if (!hcnctPrvFromCurrentBss(s, r->frame, kFrameHeader + r->bodyLength, false)) return BREADCRUMB(), NDIS_STATUS_SUCCESS;
  const USHORT status = rd16(r->body + 4);
  for (ULONG tries = 0; tries < kHcnctCasTries; tries++) {
    LONG now = hcnctPrvState(s);
    LONG auth = hcnctAuthOf(now);
    if (hcnctPrvSuspended(now) || auth == HCNCT_AUTH_SEQ3_PENDING || auth > HCNCT_AUTH_SEQ4_WAIT)
      return NDIS_STATUS_SUCCESS;
    // An answer that overtakes its frame's completion counts as the completion.
    if (auth == HCNCT_AUTH_SEQ1_PENDING) auth = HCNCT_AUTH_SEQ2_WAIT;
    if (auth != HCNCT_AUTH_SEQ2_WAIT && auth != HCNCT_AUTH_SEQ4_WAIT) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
    const LONG assoc = hcnctAssocOf(now);
    if (status != 0) {
      if (!hcnctPrvMoveState(s, now, hcnctPair(HCNCT_AUTH_IDLE, HCNCT_ASSOC_IDLE))) continue;
      hcnctPrvCancel(flow, HMAC_EV_AUTH_TIMEOUT);
      // The peer's status code goes in the low 16 bits under the marker 0x30000: status 17 is
      // stored as 0x30011.
      hcnctPrvSetConnectionState(s, 0x30000 | status);
      hcnctPrvSendAssocFailureEv(s, flow, HCNCT_FAIL_AUTH_REFUSED);
      hcnctPrvIndicate(s, ADL_SV_STATUS_AUTH_FAILURE);
      return NDIS_STATUS_SUCCESS;
    }
    // The facts are copied out under the BSS locker because the entry may be used just while it is
    // held; the moves and posts below then run without it.
    UCHAR algorithm = 0, fast = 0;
    bool active = false;
    {
      HcnctTableLock lock(s, true, false);
      const BssDescription* d = lock.held() ? hcnctPrvGetBssEntry(s, &s->currentKey) : nullptr;
      if (!d) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
      algorithm = d->authAlgorithm;
      fast = d->fastReassociation;
      active = hcnctPrvActiveBssExists(s);
    }
    if ((algorithm != 1 && auth == HCNCT_AUTH_SEQ2_WAIT) || (algorithm == 1 && auth == HCNCT_AUTH_SEQ4_WAIT)) {
      // One swap finishes authentication and marks the request as pending, so no handler sees one
      // half changed without the other.
      if (!hcnctPrvMoveState(s, now, hcnctPair(HCNCT_AUTH_DONE, HCNCT_ASSOC_REQ_PENDING))) continue;
      hcnctPrvCancel(flow, HMAC_EV_AUTH_TIMEOUT);
      // With a BSS still active, or an entry marked for fast reassociation, the request is a
      // reassociation. The frame control chosen below, 0x20 or 0x00, is the subtype its transmit
      // completion is sorted by.
      const bool reassoc = active || fast;
      s->reassociated = reassoc ? 1 : 0;
      auto* request = static_cast<MgmtFrameRequest*>(cfAllocate(flow, sizeof(MgmtFrameRequest)));
      if (!request) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
      request->frameControl = reassoc ? 0x20 : 0x00;
      RtlCopyMemory(request->peer, s->currentKey.bssid, 6);
      if (cfCreateAndPostEvent(flow, HMAC_EV_MGMT_FRAME_CREATE, 0, request, sizeof(*request)) != NDIS_STATUS_SUCCESS)
        return BREADCRUMB(), STATUS_UNSUCCESSFUL;
      return NDIS_STATUS_SUCCESS;
    }
    if (algorithm == 1 && auth == HCNCT_AUTH_SEQ2_WAIT) {
      // While frame 3 is pending, repeated answers to frame 1 are dropped by the check at the top
      // of the loop; its completion then moves the state to HCNCT_AUTH_SEQ4_WAIT.
      if (!hcnctPrvMoveState(s, now, hcnctPair(HCNCT_AUTH_SEQ3_PENDING, assoc))) continue;
      hcnctPrvCancel(flow, HMAC_EV_AUTH_TIMEOUT);
      return hcnctPrvAuthFrame(s, flow, 1, 3);
    }
    return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  }
  return BREADCRUMB(), STATUS_UNSUCCESSFUL;
}

// Takes the association or reassociation response. Acceptance stores the association id and posts
// the action on the response followed by its completion event, which
// hcnctHandleEvActionOnAssocComplete turns into the post-join. Refusal goes through a
// deauthentication frame, whose completion reports the failure.
NDIS_STATUS hcnctHandleEvRxAssocResp(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return STATUS_UNSUCCESSFUL;
  HcnctService* s = hcnctOf(service);
  const RxMgmtFrameElements* r = hcnctPrvRxElements(event);
  if (!r) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  {
    const LONG now = hcnctPrvState(s);
    if (hcnctPrvSuspended(now) ||
        (hcnctAuthOf(now) == HCNCT_AUTH_DONE && hcnctAssocOf(now) > HCNCT_ASSOC_RESP_WAIT))
      return NDIS_STATUS_SUCCESS;
  }
  // Capability, status code and association id.
  if (r->bodyLength < 6) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  if (!hcnctPrvFromCurrentBss(s, r->frame, kFrameHeader + r->bodyLength, false)) return BREADCRUMB(), NDIS_STATUS_SUCCESS;
  const USHORT status = rd16(r->body + 2);
  for (ULONG tries = 0; tries < kHcnctCasTries; tries++) {
    const LONG now = hcnctPrvState(s);
    if (hcnctPrvSuspended(now) || (hcnctAuthOf(now) == HCNCT_AUTH_DONE && hcnctAssocOf(now) > HCNCT_ASSOC_RESP_WAIT))
      return NDIS_STATUS_SUCCESS;
    LONG assoc = hcnctAssocOf(now);
    // A response that overtakes its request's completion counts as that completion too.
    if (assoc == HCNCT_ASSOC_REQ_PENDING) assoc = HCNCT_ASSOC_RESP_WAIT;
    if (hcnctAuthOf(now) != HCNCT_AUTH_DONE || assoc != HCNCT_ASSOC_RESP_WAIT) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
    if (status != 0) {
      if (!hcnctPrvMoveState(s, now, hcnctPair(HCNCT_AUTH_DONE, HCNCT_ASSOC_FAIL_DEAUTH))) continue;
      hcnctPrvCancel(flow, HMAC_EV_ASSOC_TIMEOUT);
      hcnctprvUpdateAssocRespOrdinal(s, flow, r->body, r->bodyLength);
      // Kept for the deauthentication completion, which posts the failure; nothing is posted here.
      s->deferredReason = HCNCT_FAIL_ASSOC_REFUSED;
      hcnctPrvIndicate(s, ADL_SV_STATUS_ASSOC_FAILURE);
      hcnctPrvSetConnectionState(s, 0x30000 | status);
      return hcnctPrvDeauthFrame(s, flow, false);
    }
    // The new pair may equal the old one; the swap then just confirms that nothing changed it
    // meanwhile. When the request was still pending, it brings the pair to the exact value
    // hcnctHandleEvActionOnAssocComplete requires.
    if (!hcnctPrvMoveState(s, now, hcnctPair(HCNCT_AUTH_DONE, HCNCT_ASSOC_RESP_WAIT))) continue;
    hcnctPrvCancel(flow, HMAC_EV_ASSOC_TIMEOUT);
    hcnctprvUpdateAssocRespOrdinal(s, flow, r->body, r->bodyLength);
    hcnctPrvCancel(flow, HMAC_EV_TERMINATION_TIMEOUT);
    // The two top bits of the field are not part of the id: 0xC001 gives 1.
    s->associationId = rd16(r->body + 4) & 0x3FFF;
    auto* action = static_cast<ActionOnAssocRecord*>(cfAllocate(flow, sizeof(ActionOnAssocRecord)));
    if (!action) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
    // Just the pointer is stored, so the received elements must stay valid until the action has
    // used them. The key below is a copy and does not follow later changes of currentKey.
    action->response = r;
    action->key = s->currentKey;
    if (cfCreateAndPostEvent(flow, HMAC_EV_ACTION_ON_ASSOC, 0, action, sizeof(*action)) != NDIS_STATUS_SUCCESS)
      BREADCRUMB();
    hcnctPrvPost(flow, HMAC_EV_ACTION_ON_ASSOC_COMPLETE, nullptr, 0);
    hcnctPrvSetConnectionState(s, 0);
    return NDIS_STATUS_SUCCESS;
  }
  return BREADCRUMB(), STATUS_UNSUCCESSFUL;
}

// Sends the post-join once the response has been acted on. The state moves before the command, so
// a duplicate event finds another pair and is refused instead of sending a second post-join.
NDIS_STATUS hcnctHandleEvActionOnAssocComplete(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return STATUS_UNSUCCESSFUL;
  HcnctService* s = hcnctOf(service);
  for (ULONG tries = 0; tries < kHcnctCasTries; tries++) {
    const LONG now = hcnctPrvState(s);
    if (hcnctPrvSuspended(now)) return NDIS_STATUS_SUCCESS;
    if (now != hcnctPair(HCNCT_AUTH_DONE, HCNCT_ASSOC_RESP_WAIT)) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
    if (!hcnctPrvMoveState(s, now, hcnctPair(HCNCT_AUTH_DONE, HCNCT_ASSOC_POST_JOIN))) continue;
    return hcnctPrvSendPostJoin(s);
  }
  return BREADCRUMB(), STATUS_UNSUCCESSFUL;
}

// Serves the authentication, association and termination timers, told apart by the event id. An
// expiry can already be queued when its timer is cancelled, so the pair is checked again here
// before the attempt is failed.
NDIS_STATUS hcnctHandleEvTimerExpired(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return STATUS_UNSUCCESSFUL;
  HcnctService* s = hcnctOf(service);
  for (ULONG tries = 0; tries < kHcnctCasTries; tries++) {
    const LONG now = hcnctPrvState(s);
    const LONG auth = hcnctAuthOf(now), assoc = hcnctAssocOf(now);
    // A suspend, reset or restore has taken over the link in these states, and a stale time-out
    // must not pull the pair back to idle.
    if (hcnctPrvSuspended(now) || assoc == HCNCT_ASSOC_RESETTING || assoc == HCNCT_ASSOC_RESTORING ||
        assoc == HCNCT_ASSOC_SUSPEND_DEAUTH)
      return NDIS_STATUS_SUCCESS;
    switch (event->id) {
      case HMAC_EV_AUTH_TIMEOUT:
        // A time-out only ends the wait it was armed for: an answer that moved the
        // attempt on has won.
        if (auth != HCNCT_AUTH_SEQ2_WAIT && auth != HCNCT_AUTH_SEQ4_WAIT) return NDIS_STATUS_SUCCESS;
        if (!hcnctPrvMoveState(s, now, hcnctPair(HCNCT_AUTH_IDLE, HCNCT_ASSOC_IDLE))) continue;
        hcnctPrvSetConnectionState(s, 2);
        hcnctPrvIndicate(s, ADL_SV_STATUS_AUTH_TIMER_EXPIRED);
        if (hcnctPrvDeauthFrame(s, flow, false) != NDIS_STATUS_SUCCESS) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
        // Reported at once, unlike the association time-out: the pair is already idle, so the
        // deauthentication completion finds nothing to finish and posts no failure.
        return hcnctPrvSendAssocFailureEv(s, flow, HCNCT_FAIL_AUTH_TIMEOUT);
      case HMAC_EV_ASSOC_TIMEOUT:
        if (auth != HCNCT_AUTH_DONE || assoc != HCNCT_ASSOC_RESP_WAIT) return NDIS_STATUS_SUCCESS;
        // This state hands the report to the deauthentication completion, which picks up
        // deferredReason.
        if (!hcnctPrvMoveState(s, now, hcnctPair(HCNCT_AUTH_DONE, HCNCT_ASSOC_FAIL_DEAUTH))) continue;
        hcnctPrvSetConnectionState(s, 2);
        s->deferredReason = HCNCT_FAIL_ASSOC_TIMEOUT;
        hcnctPrvIndicate(s, ADL_SV_STATUS_ASSOC_TIMER_EXPIRED);
        return hcnctPrvDeauthFrame(s, flow, false);
      case HMAC_EV_TERMINATION_TIMEOUT: {
        if (!hcnctPrvMoveState(s, now, hcnctPair(HCNCT_AUTH_IDLE, HCNCT_ASSOC_IDLE))) continue;
        hcnctPrvSetConnectionState(s, 2);
        const NDIS_STATUS st = hcnctPrvLinkDown(s, flow);
        if (st != NDIS_STATUS_SUCCESS) return BREADCRUMB(), st;
        // Makes hcnctPrvSendAssocFailureEv clear the active BSS mark, so it has to be set before
        // that call.
        s->sameBss = 1;
        return hcnctPrvSendAssocFailureEv(s, flow, HCNCT_FAIL_TERMINATION_TIMEOUT);
      }
      default:
        return BREADCRUMB(), NDIS_STATUS_INVALID_DATA;
    }
  }
  return BREADCRUMB(), STATUS_UNSUCCESSFUL;
}

// Reports the busy medium as a failed association without changing the state pair.
NDIS_STATUS hcnctHandleEvPanMediumBusy(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return STATUS_UNSUCCESSFUL;
  return hcnctPrvSendAssocFailureEv(hcnctOf(service), flow, HCNCT_FAIL_MEDIUM_BUSY);
}

// Posts the association failure, unless a termination is pending: that is posted in its place. The
// service's spin lock is held throughout and the BSS locker is taken inside it, so callers must
// hold neither, and code needing both should keep this order.
NDIS_STATUS hcnctPrvSendAssocFailureEv(HcnctService* s, FlowContext* flow, ULONG reason) {
  HcnctSpinLock lock(s);
  if (hcnctPrvPostPendingLocked(s, flow)) return NDIS_STATUS_SUCCESS;
  AssociationFailureRecord record{};
  record.reason = reason;
  {
    HcnctTableLock tables(s, true, false);
    if (!tables.held()) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
    // Read before the mark is cleared below; otherwise a link that had just been up would be
    // reported as not associated.
    record.wasAssociated = hcnctPrvActiveBssExists(s) ? 1 : 0;
    if (s->sameBss) {
      // The request to clear the mark is used up here, so a later failure leaves a newly active
      // BSS alone.
      s->sameBss = 0;
      mibBssTblUnSetActive(s->bssTable);
    }
  }
  hcnctPrvPost(flow, HMAC_EV_ASSOCIATION_FAILURE, &record, sizeof(record));
  return NDIS_STATUS_SUCCESS;
}

