// The security-association state machine: one transition list per (mode, state), the
// running of an SA event, and the actions its transitions run.
//
// An action that installs or removes keys, posts an event or takes another lock first
// lets the BSS table go (prvhSecReleaseBssTable), so that no key operation, no call to the
// lower MAC and no other lock runs under it; the RSNA subscriptions keep it.
#include <cstring>

#include "platform/kernel/random.h"
#include "win_driver/framework/trace.h"
#include "win_driver/framework/util.h"
#include "win_driver/lower_mac/core/mmac_ordinals.h"
#include "win_driver/upper_mac/core/hmac_events.h"
#include "win_driver/upper_mac/core/hmac_ordinals.h"
#include "win_driver/upper_mac/core/hmac_pt.h"
#include "win_driver/upper_mac/security/hsec_keys_internal.h"

namespace {

// Drives the security association of a BSS. An event is looked up in the list for the record's
// mode and state, the record takes the row's next mode and state, and the row's actions run in
// order on one shared SaEventContext. The caller enters with the BSS table locked; lockReleased
// tells later actions and the caller whether an action has let it go. Actions pass key work to the
// key routines, ordinals to the lower MAC and the ready event to a flow, or fill shared-key
// frames. hSecSaInitTransitionTables must run before events can match.
constexpr ULONG kSecFipsSafeMode = 0x01;  // MIB_FIPS_MODE bit 0
constexpr ULONG kSecFipsGso = 0x02;       // bit 1

// Lets the BSS table of the event go, once.
void prvhSecReleaseBssTable(SaEventContext* e) {
  // Several actions of one row share the context and may each call this, so the flag keeps the
  // lock from being released twice.
  if (e->lockReleased) return;
  e->lockReleased = 1;
  imibReleaseTblLock(e->securityContext->pMib, &e->lockRequest);
}

// A failed action leaves the record ENCR_NOT_READY. An action may have let the table go:
// it is taken again for the write, and the record written only while it is still the
// BSS's.
void prvhSecSaMarkNotReady(SaEventContext* e) {
  // While the lock is still held the record can be written directly, and the release stays with
  // the caller.
  if (!e->lockReleased) {
    e->securityRecord->saState = SA_STATE_ENCR_NOT_READY;
    return;
  }
  if (imibAquireTblLock(e->securityContext->pMib, &e->lockRequest) != NDIS_STATUS_SUCCESS) return BREADCRUMB();
  if (std::memcmp(e->bssDescription->key.bssid, e->bssid, 6) == 0) e->securityRecord->saState = SA_STATE_ENCR_NOT_READY;
  // This release pairs with the retake above. lockReleased stays 1, so the caller does not release
  // a second time.
  imibReleaseTblLock(e->securityContext->pMib, &e->lockRequest);
}

}  // namespace

// Expects the BSS table locked through e->lockRequest. Afterwards the caller releases it only if
// lockReleased is still 0, as raiseOffload does. An event without a row in the current list is no
// error: the record stays as it is and the result is success.
NDIS_STATUS hSecSaSetEvt(FlowContext* flow, ULONG event, SaEventContext* e, void* argument) {
  if (!e) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  if (!e->securityContext || !e->bssDescription || !e->securityRecord) return BREADCRUMB(), WDRV_STATUS_BAD_ARGUMENT;
  e->lockReleased = 0;
  if (event == SA_EVENT_INVALID || event >= kSaEventCount) return NDIS_STATUS_SUCCESS;
  BssSecurityRecord* r = e->securityRecord;
  // Both values index the table, so they are range-checked before the slot is computed.
  if (r->saMode >= kSaModeCount || r->saState >= kSaStateCount) return NDIS_STATUS_SUCCESS;
  // One mode's lists lie side by side, and the next mode's begin kSaStateCount slots later. A null
  // slot means the pair has no list, and the loop ends at once.
  const SaTransition* row = e->securityContext->SaTransitionTable[r->saMode * kSaStateCount + r->saState];
  for (; row && row->event != SA_EVENT_INVALID; row++) {
    if (row->event != event) continue;
    // The new mode and state are written before the actions run, because actions depend on them:
    // prvhSecSaRemoveAllKeys tests for ENCR_READY, and the event nested by raiseOffload is looked
    // up from the new state.
    r->saMode = row->nextMode;
    r->saState = row->nextState;
    for (SaAction action : row->actions) {
      // Unused action slots are null, so the first null ends the row.
      if (!action) break;
      const NDIS_STATUS status = action(flow, e, argument);
      if (status != NDIS_STATUS_SUCCESS) {
        // The remaining actions are skipped and only the state is corrected; the mode stays at
        // nextMode. Example: SET_KEY in OPEN_WEP / ENCR_NOT_READY with a failing install ends in
        // OPEN_WEP_EAP / ENCR_NOT_READY, and no ready event is posted.
        prvhSecSaMarkNotReady(e);
        BREADCRUMB();
        return status;
      }
    }
    // Only the first row for an event runs; a second row for the same event in one list would not
    // be reached.
    return NDIS_STATUS_SUCCESS;
  }
  return NDIS_STATUS_SUCCESS;
}

// ---- Actions -------------------------------------------------------------------------------------

// prvhSecSaRemoveAllKeys - the BSS's temporal keys, the per-client key, and one
// installation of each default key (deleted when it was the last). The default keys are
// chosen under the spin lock and deleted after it is released. A transition into
// ENCR_READY sends the keys again at once (shared key's association, 802.1X success): a
// removable default key is then released but kept, to be sent again; only null keys are
// forgotten.
NDIS_STATUS prvhSecSaRemoveAllKeys(FlowContext*, SaEventContext* e, void*) {
  HmacSecurityContext* s = e->securityContext;
  UCHAR bssid[6];
  std::memcpy(bssid, e->bssid, 6);
  // Must be read before the release below. saState already holds the row's next state:
  // ASSOC_SUCCESS_COMPLETE in shared key gives ENCR_READY, so true, while DEAUTH gives
  // ENCR_NOT_READY, so false.
  const bool reinstalled = !e->lockReleased && e->securityRecord->saState == SA_STATE_ENCR_READY;
  prvhSecReleaseBssTable(e);
  UCHAR whole = 0;
  // `whole` starts at 0, so the second call is made only when the first succeeded and did not set
  // it.
  if (prvhSecInvalidatePeerKey(s, bssid, 1, &whole) == NDIS_STATUS_SUCCESS && !whole)
    prvhSecInvalidatePeerKey(s, bssid, 0, nullptr);
  KIRQL irql;
  // Only the flag is sampled under the spin lock, which raises the IRQL; the removal itself runs
  // after the lock is released.
  KeAcquireSpinLock(&s->lock.lock, &irql);
  const bool perClient = (s->perClientKey.flags & kSecKeyValid) != 0;
  KeReleaseSpinLock(&s->lock.lock, irql);
  if (perClient) prvhSecRemoveWepPerClient(s, nullptr);
  prvhSecReleaseWepDefaults(s, !reinstalled);
  // The results of the removals are not passed on, so a failed delete does not keep the row's next
  // action, such as the reinstall, from running.
  return NDIS_STATUS_SUCCESS;
}

// Serves the disconnect of an IBSS station. Unlike prvhSecSaRemoveAllKeys it passes the removal's
// status on, so a failure sets the record to ENCR_NOT_READY even where the row itself keeps
// ENCR_READY.
NDIS_STATUS prvhSecSaRemovePairwiseKey(FlowContext*, SaEventContext* e, void*) {
  UCHAR bssid[6];
  std::memcpy(bssid, e->bssid, 6);
  prvhSecReleaseBssTable(e);
  return hSecSaRemoveKey(e->securityContext, bssid, 1);
}

// The install status is returned, so a failure stops the row before a following
// prvhSecPostEncrReadyEvent can announce the link.
NDIS_STATUS prvhSecSaInstallKey(FlowContext*, SaEventContext* e, void*) {
  UCHAR bssid[6];
  std::memcpy(bssid, e->bssid, 6);
  // A copy by value: once the table is let go, the record behind the pointer may change, so the
  // key routine works from this snapshot.
  const BssSecurityRecord record = *e->securityRecord;
  prvhSecReleaseBssTable(e);
  return hSecSaInstallKey(e->securityContext, bssid, &record);
}

// Run at association or at the start of 802.1X, before real keys arrive, and in FIPS_ENABLED in
// place of them.
NDIS_STATUS prvhSecSaInstallNullKey(FlowContext*, SaEventContext* e, void*) {
  UCHAR bssid[6];
  std::memcpy(bssid, e->bssid, 6);
  const BssSecurityRecord& r = *e->securityRecord;
  // `r` refers into the locked table, so the fields needed later, privacy included, are copied out
  // before the release and `r` is not used after it.
  const SecMatchResult match{r.authType, r.pairwiseCipher, r.groupCipher, r.matched};
  const UCHAR privacy = r.privacy;
  prvhSecReleaseBssTable(e);
  return hSecSaInstallNullKey(e->securityContext, bssid, &match, privacy);
}

namespace {

ULONG fipsMode(HmacSecurityContext* s) {
  ULONG mode = 0;
  // A missing table or a failed read counts as 0, so neither safe mode nor GSO is assumed.
  if (!s->pFixedOrdTbl || mibOrdTblGet(s->pFixedOrdTbl, MIB_FIPS_MODE, &mode) != NDIS_STATUS_SUCCESS) return 0;
  return mode;
}

// Raises the offload event on the candidate BSS, locked again into `e`.
NDIS_STATUS raiseOffload(FlowContext* flow, SaEventContext* e, ULONG enable) {
  HmacSecurityContext* s = e->securityContext;
  // A second context is needed because the lock of `e` is gone by now. Callers must have released
  // it, since the lookup below takes the table lock again.
  SaEventContext again{};
  again.flow = e->flow;
  again.securityContext = s;
  again.lockMode = 1;
  // With no candidate BSS there is no record to run the event on; this is traced and counts as
  // success.
  if (hSecLockGetBSSEntry(s, nullptr, 1, 1, &again.lockRequest, &again.securityRecord, &again.bssDescription) !=
      NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    return NDIS_STATUS_SUCCESS;
  }
  std::memcpy(again.bssid, again.bssDescription->key.bssid, 6);
  // `enable` is a masked bit, 1 for safe mode or 2 for GSO, so it is tested for nonzero. The event
  // meets the state the outer transition just wrote: in RSNA / ENCR_NOT_READY enabling leads to
  // FIPS_ENABLED and disabling stays, while in OPEN / ENCR_DISABLED both stay.
  const NDIS_STATUS status = hSecSaSetEvt(
      flow, enable ? SA_EVENT_ENABLE_ENCRYPTION_OFFLOAD : SA_EVENT_DISABLE_ENCRYPTION_OFFLOAD, &again, nullptr);
  // Both offload actions let the table go themselves, so it is still held here only when no row
  // matched.
  if (!again.lockReleased) imibReleaseTblLock(s->pMib, &again.lockRequest);
  if (status != NDIS_STATUS_SUCCESS) BREADCRUMB();
  return status;
}

}  // namespace

// prvhSecSaCheckForFips - after the null key, safe mode (MIB_FIPS_MODE bit 0) switches the
// lower MAC's software crypto on (RSNA / FIPS_ENABLED) or off. A new association has not
// announced its encryption yet.
NDIS_STATUS prvhSecSaCheckForFips(FlowContext* flow, SaEventContext* e, void* argument) {
  // Written first, while the table is still locked, because installing the null key lets it go.
  e->securityRecord->encryptionReadyPosted = 0;
  if (prvhSecSaInstallNullKey(flow, e, argument) != NDIS_STATUS_SUCCESS) BREADCRUMB();
  raiseOffload(flow, e, fipsMode(e->securityContext) & kSecFipsSafeMode);
  // Failures above are not returned. The nested offload event has already settled the record's
  // state, and an error from here would make the outer hSecSaSetEvt overwrite it, FIPS_ENABLED for
  // example, with ENCR_NOT_READY.
  return NDIS_STATUS_SUCCESS;
}

// prvhSecSaCheckForGSO - software crypto by the GSO bit (MIB_FIPS_MODE bit 1).
NDIS_STATUS prvhSecSaCheckForGSO(FlowContext* flow, SaEventContext* e, void*) {
  const ULONG mode = fipsMode(e->securityContext);
  // raiseOffload locks the table afresh, so this hold must end first.
  prvhSecReleaseBssTable(e);
  raiseOffload(flow, e, mode & kSecFipsGso);
  return NDIS_STATUS_SUCCESS;
}

// The lower MAC's software crypto for the station port's frames. The write goes down to
// the lower MAC: the BSS table is let go first.
NDIS_STATUS prvhSecSaEnableEncryptionOffload(FlowContext*, SaEventContext* e, void*) {
  prvhSecReleaseBssTable(e);
  // The status is passed on, so in RSNA a failed write leaves the record ENCR_NOT_READY instead of
  // FIPS_ENABLED.
  return hmacAlPtSetOrdinal(e->securityContext->head.fp, MIB_SW_CRYPTO_ENABLED, 1);
}

// Counterpart that writes 0. In RSNA its row keeps ENCR_NOT_READY, so keys set afterwards go
// through prvhSecSaInstallKey and not prvhSecSaFipsInstallKey.
NDIS_STATUS prvhSecSaDisableEncryptionOffload(FlowContext*, SaEventContext* e, void*) {
  prvhSecReleaseBssTable(e);
  return hmacAlPtSetOrdinal(e->securityContext->head.fp, MIB_SW_CRYPTO_ENABLED, 0);
}

// Posts into the running flow when the context has one, and otherwise starts a new flow with the
// event. A failed post is only traced: success is returned so that the record keeps the state the
// row gave it.
NDIS_STATUS prvhSecPostEncrReadyEvent(FlowContext*, SaEventContext* e, void*) {
  prvhSecReleaseBssTable(e);
  const NDIS_STATUS status = e->flow ? cfCreateAndPostEvent(e->flow, HMAC_EV_ENCRYPTION_READY, 0, nullptr, 0)
                                     : fpStartFlowWithEvent(e->securityContext->head.fp, HMAC_EV_ENCRYPTION_READY, 0, nullptr, 0);
  if (status != NDIS_STATUS_SUCCESS) BREADCRUMB();
  return NDIS_STATUS_SUCCESS;
}

// prvhSecSaFipsInstallKey - under safe mode the OS's keys only reach the null key; the
// first of them, once the null key is in place, announces the link's encryption (once per
// association: prvhSecSaCheckForFips re-arms it).
NDIS_STATUS prvhSecSaFipsInstallKey(FlowContext* flow, SaEventContext* e, void* argument) {
  // The flag is read and set before the install, which lets the table go. Example: after an
  // association the first SET_KEY finds 0 and announces; the SET_GROUP_KEY after it finds 1 and
  // only installs the null key again.
  const bool first = e->securityRecord->encryptionReadyPosted == 0;
  e->securityRecord->encryptionReadyPosted = 1;
  const NDIS_STATUS status = prvhSecSaInstallNullKey(flow, e, argument);
  if (status != NDIS_STATUS_SUCCESS) return status;
  return first ? prvhSecPostEncrReadyEvent(flow, e, argument) : NDIS_STATUS_SUCCESS;
}

// Sets dot1xProfile in the stored connection policy. It takes a lock request of its own, separate
// from the event's. A policy that is not there is no error, but failing to get the lock is, and
// that marks the record ENCR_NOT_READY.
NDIS_STATUS prvhSecMark1xProfile(FlowContext*, SaEventContext* e, void*) {
  HmacSecurityContext* s = e->securityContext;
  prvhSecReleaseBssTable(e);
  MibLockRequest lock{};
  if (hSecLockOrdVarTbl(s, 1, &lock) != NDIS_STATUS_SUCCESS) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  void* value = nullptr;
  // `value` points at the stored policy, which is changed in place, so the lock is held until the
  // write is done.
  if (mibOrdVarLenTblGet(s->pOrdVarTbl, MIB_VL_CONNECTION_POLICY, &value) == NDIS_STATUS_SUCCESS && value)
    static_cast<DesiredNetworkPolicy*>(value)->dot1xProfile = 1;
  imibReleaseTblLock(s->pMib, &lock);
  return NDIS_STATUS_SUCCESS;
}

// The handlers an RSNA association needs while it lives (SA_EVENT_RSNA or SA_EVENT_CCKM to
// the record's next SA_EVENT_POLICY_UPDATED).
constexpr struct {
  ULONG event;
  EventHandler handler;
} kRsnaHandlers[] = {
    {HMAC_EV_PMKID, hSecHandleEvtPmkid},
    {HMAC_EV_OID_DOT11_PMKID_LIST, hSecHandleEvtPmkid},
    {HMAC_EV_OID_CCX_ADD_KRK, hSecHandleEvtKrk},
    {HMAC_EV_OID_CCX_REMOVE_KRK, hSecHandleEvtKrk},
    {HMAC_EV_LINK_DOWN, hSecHandleEvtLinkDown},
    {HMAC_EV_TKIP_MIC_FAILURE, hSecHandleEvtTkipMicFailure},
};

// prvhSecRsnaInit - subscribes the RSNA handlers; a second subscription replaces the first
// and enables it again.
NDIS_STATUS prvhSecRsnaInit(FlowContext*, SaEventContext* e, void*) {
  MacService* service = &e->securityContext->head;
  for (const auto& row : kRsnaHandlers) {
    const NDIS_STATUS status = fpRegisterHandler(service, row.event, row.handler);
    // The first failure ends the row, so in the SA_EVENT_CCKM row the CCKM actions after this one
    // do not run.
    if (status != NDIS_STATUS_SUCCESS) return BREADCRUMB(), status;
  }
  return NDIS_STATUS_SUCCESS;
}

// prvhSecRsnaExit - disables them (they stay subscribed, disabled, until the next init).
NDIS_STATUS prvhSecRsnaExit(FlowContext*, SaEventContext* e, void*) {
  MacService* service = &e->securityContext->head;
  // Walks the same table as prvhSecRsnaInit, so a handler added there is both subscribed and
  // disabled without further change.
  for (const auto& row : kRsnaHandlers) emDisableHandlerForEvent(service->fp->eventManager, row.event, service->serviceId);
  return NDIS_STATUS_SUCCESS;
}

// ---- Shared-key authentication frames --------------------------------------------------------------

namespace {

constexpr UCHAR kIeIdChallengeText = 16;
// Three 2-byte fields, so the first element of the body starts at offset 6.
constexpr ULONG kAuthFixedFields = 6;  // algorithm, sequence, status
constexpr ULONG kChallengeTextLength = 128;
constexpr USHORT kFrameControlProtected = 0x4000;
constexpr ULONG kAuthStatusChallengeFailure = 15;

}  // namespace

// prvhSecAuthRxSeq2Success - keeps the challenge of a received sequence-2 frame (its body,
// argument: AuthFrameBody {bytes, length}) for sequence 3; a refused element wipes the
// one kept before, so that sequence 3 echoes no stale challenge.
NDIS_STATUS prvhSecAuthRxSeq2Success(FlowContext*, SaEventContext* e, void* argument) {
  const auto* body = static_cast<const SecAuthFrameBody*>(argument);
  prvhSecReleaseBssTable(e);
  const UCHAR* element = nullptr;
  ULONG elementLength = 0;
  // The body must reach past the element's header before its length byte, element[1], may be read.
  // A body of just the 6 fixed bytes is refused here.
  if (body && body->bytes && body->length >= kAuthFixedFields + kIeHeaderLength) {
    element = body->bytes + kAuthFixedFields;
    elementLength = kIeHeaderLength + element[1];
    // The length byte comes from the received frame, so it is checked twice: against the bytes
    // left after the fixed fields and against the buffer. The subtraction cannot wrap, because the
    // length was checked above.
    if (element[0] != kIeIdChallengeText || elementLength > body->length - kAuthFixedFields ||
        elementLength > sizeof(e->securityContext->challengeReceived))
      element = nullptr;
  }
  KIRQL irql;
  // The element was checked beforehand, so the spin lock covers only the copy or the wipe.
  KeAcquireSpinLock(&e->securityContext->lock.lock, &irql);
  if (element)
    std::memcpy(e->securityContext->challengeReceived, element, elementLength);
  else
    prvhSecWipe(e->securityContext->challengeReceived, sizeof(e->securityContext->challengeReceived));
  KeReleaseSpinLock(&e->securityContext->lock.lock, irql);
  return NDIS_STATUS_SUCCESS;
}

// prvhSecAuthTxSeq3 - the sequence-3 frame (argument: its MgmtFrameDescriptor) is
// protected and echoes the kept challenge after its fixed fields.
NDIS_STATUS prvhSecAuthTxSeq3(FlowContext* flow, SaEventContext* e, void* argument) {
  auto* frame = static_cast<MgmtFrameDescriptor*>(argument);
  prvhSecReleaseBssTable(e);
  if (!frame || !frame->fixedFields) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  frame->header.frameControl |= kFrameControlProtected;
  UCHAR* at = frame->fixedFields + kAuthFixedFields;
  KIRQL irql;
  KeAcquireSpinLock(&e->securityContext->lock.lock, &irql);
  // Length and bytes are read under one hold of the lock, so another sequence-2 frame cannot swap
  // the challenge between measuring and copying.
  const ULONG length = kIeHeaderLength + e->securityContext->challengeReceived[1];
  const bool fits = !frame->bodyEnd || at + length <= frame->bodyEnd;
  if (fits) std::memcpy(at, e->securityContext->challengeReceived, length);
  KeReleaseSpinLock(&e->securityContext->lock.lock, irql);
  // Acted on only after the spin lock is released; the write position has not moved by then.
  if (!fits) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  frame->writePosition = at;
  if (utilAppendAnIePtrIntoIeDesc(flow, &frame->ie.lists[IeKindTable[kIeIdChallengeText]], at) != NDIS_STATUS_SUCCESS)
    return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  // Moved past the element only once it is recorded in the descriptor's list for its kind.
  frame->writePosition = at + length;
  return NDIS_STATUS_SUCCESS;
}

namespace {

NDIS_STATUS seq4Status(void* argument, USHORT status) {
  auto* frame = static_cast<MgmtFrameDescriptor*>(argument);
  if (!frame || !frame->fixedFields) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  // Offset 4 skips the algorithm (bytes 0 and 1) and the sequence number (bytes 2 and 3).
  std::memcpy(frame->fixedFields + 4, &status, 2);
  return NDIS_STATUS_SUCCESS;
}

}  // namespace

// Runs from BEFORE_ASSOC, after sequence 3 was accepted. It touches only the frame, so the table
// lock stays with the caller.
NDIS_STATUS prvhSecAuthTxSeq4Success(FlowContext*, SaEventContext*, void* argument) { return seq4Status(argument, 0); }
// Runs from DELETE_ASSOC, after sequence 3 was refused, and reports 802.11 status 15, challenge
// failure.
NDIS_STATUS prvhSecAuthTxSeq4Fault(FlowContext*, SaEventContext*, void* argument) {
  return seq4Status(argument, kAuthStatusChallengeFailure);
}

// prvhSecAuthTxSeq2 - as responder: a fresh 128-byte challenge from the system's random
// generator is kept (under the spin lock) and written into the sequence-2 frame after its
// fixed fields. When none can be had, nothing is kept and sequence 3 cannot match.
NDIS_STATUS prvhSecAuthTxSeq2(FlowContext* flow, SaEventContext* e, void* argument) {
  auto* frame = static_cast<MgmtFrameDescriptor*>(argument);
  HmacSecurityContext* s = e->securityContext;
  prvhSecReleaseBssTable(e);
  UCHAR element[kIeHeaderLength + kChallengeTextLength];
  element[0] = kIeIdChallengeText;
  element[1] = kChallengeTextLength;
  // Drawn before the spin lock is taken, so the lock covers only replacing the kept challenge.
  const NTSTATUS random =
      BCryptGenRandom(nullptr, element + kIeHeaderLength, kChallengeTextLength, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
  KIRQL irql;
  KeAcquireSpinLock(&s->lock.lock, &irql);
  // The old challenge goes first. If the draw failed, the length byte stays 0, which
  // hSecIsChallengeAnswered takes as none kept.
  prvhSecWipe(s->challengeSent, sizeof(s->challengeSent));
  if (random == STATUS_SUCCESS) std::memcpy(s->challengeSent, element, sizeof(element));
  KeReleaseSpinLock(&s->lock.lock, irql);
  if (random != STATUS_SUCCESS) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  if (!frame || !frame->fixedFields) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  UCHAR* at = frame->fixedFields + kAuthFixedFields;
  // The whole element has to fit: 6 fixed bytes, the header and 128 bytes of challenge, counted
  // from fixedFields.
  if (frame->bodyEnd && at + sizeof(element) > frame->bodyEnd) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  std::memcpy(at, element, sizeof(element));
  prvhSecWipe(element, sizeof(element));
  if (utilAppendAnIePtrIntoIeDesc(flow, &frame->ie.lists[IeKindTable[kIeIdChallengeText]], at) != NDIS_STATUS_SUCCESS)
    return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  frame->writePosition = at + sizeof(element);
  return NDIS_STATUS_SUCCESS;
}

// hSecIsChallengeAnswered - whether a received sequence-3 frame's challenge element
// (`length` bytes from the frame) is the one kept for sequence 2; false while none is kept.
// Takes the spin lock.
bool hSecIsChallengeAnswered(HmacSecurityContext* s, const UCHAR* element, ULONG length) {
  if (!s || !element || length < kIeHeaderLength) return false;
  KIRQL irql;
  KeAcquireSpinLock(&s->lock.lock, &irql);
  // A wiped challenge has length 0 and gives 0 here, so an empty element cannot pass as an answer.
  const ULONG kept = s->challengeSent[1] ? kIeHeaderLength + s->challengeSent[1] : 0;
  // `length >= kept` is tested before the compare, so memcmp stays within the received bytes.
  // Bytes after the element are allowed: only the first `kept` of them are compared.
  const bool match = kept != 0 && s->challengeSent[0] == kIeIdChallengeText && length >= kept &&
                     element[1] == s->challengeSent[1] && std::memcmp(element, s->challengeSent, kept) == 0;
  KeReleaseSpinLock(&s->lock.lock, irql);
  return match;
}

// ---- The transition table ------------------------------------------------------------------------

namespace {

// The starting list: the authentication event picks the mode. Open without encryption goes to
// ENCR_DISABLED, and OPEN_AUTH_WEP_IBSS goes straight to BEFORE_ASSOC without waiting for
// AUTH_TX_AND_WEP_KEY. The RSNA and CCKM rows subscribe handlers that prvhSecRsnaExit must later
// disable.
constexpr SaTransition kNotDefinedEncrNotDefined[] = {
    {SA_EVENT_OPEN_AUTH, {}, SA_MODE_OPEN, SA_STATE_ENCR_DISABLED},
    {SA_EVENT_SHARED_AUTH, {}, SA_MODE_SHARED_KEY, SA_STATE_ENCR_NOT_READY},
    {SA_EVENT_OPEN_AUTH_WEP, {}, SA_MODE_OPEN_WEP, SA_STATE_ENCR_NOT_READY},
    {SA_EVENT_OPEN_AUTH_WEP_IBSS, {}, SA_MODE_OPEN_WEP, SA_STATE_BEFORE_ASSOC},
    {SA_EVENT_RSNA, {prvhSecRsnaInit}, SA_MODE_RSNA, SA_STATE_ENCR_NOT_READY},
    {SA_EVENT_CCKM, {prvhSecRsnaInit, prvhSecCckmInit, prvhSecCheckCckmFastReassoc}, SA_MODE_RSNA, SA_STATE_ENCR_NOT_READY},
    {SA_EVENT_RSNA_IBSS, {}, SA_MODE_RSNA_IBSS, SA_STATE_ENCR_NOT_READY},
    {}};
// Entered from ENCR_DISABLED by BEGIN_802_1X. Both success and deauthentication take the keys away
// again and return there.
constexpr SaTransition kOpenEncrNotReady[] = {
    {SA_EVENT_POLICY_UPDATED, {}, SA_MODE_NOT_DEFINED, SA_STATE_ENCR_NOT_DEFINED},
    {SA_EVENT_802_1X_SUCCESS, {prvhSecSaRemoveAllKeys}, SA_MODE_OPEN, SA_STATE_ENCR_DISABLED},
    {SA_EVENT_DEAUTH, {prvhSecSaRemoveAllKeys}, SA_MODE_OPEN, SA_STATE_ENCR_DISABLED},
    {}};
// The two offload rows receive the event that prvhSecSaCheckForGSO raises on ASSOC_SUCCESS.
// Without them that event would be ignored and the ordinal not written.
constexpr SaTransition kOpenEncrDisabled[] = {
    {SA_EVENT_POLICY_UPDATED, {}, SA_MODE_NOT_DEFINED, SA_STATE_ENCR_NOT_DEFINED},
    {SA_EVENT_ASSOC_SUCCESS_COMPLETE_ENCR_DISABLED, {prvhSecPostEncrReadyEvent}, SA_MODE_OPEN, SA_STATE_ENCR_DISABLED},
    {SA_EVENT_BEGIN_802_1X, {prvhSecSaInstallNullKey, prvhSecMark1xProfile}, SA_MODE_OPEN, SA_STATE_ENCR_NOT_READY},
    {SA_EVENT_ASSOC_SUCCESS, {prvhSecSaCheckForGSO}, SA_MODE_OPEN, SA_STATE_ENCR_DISABLED},
    {SA_EVENT_ENABLE_ENCRYPTION_OFFLOAD, {prvhSecSaEnableEncryptionOffload}, SA_MODE_OPEN, SA_STATE_ENCR_DISABLED},
    {SA_EVENT_DISABLE_ENCRYPTION_OFFLOAD, {prvhSecSaDisableEncryptionOffload}, SA_MODE_OPEN, SA_STATE_ENCR_DISABLED},
    {}};
// The ways part here: AUTH_TX_AND_WEP_KEY waits for the association with its keys, while AUTH_TX
// marks the profile 802.1X and waits for keys in OPEN_WEP_EAP.
constexpr SaTransition kOpenWepEncrNotReady[] = {
    {SA_EVENT_POLICY_UPDATED, {}, SA_MODE_NOT_DEFINED, SA_STATE_ENCR_NOT_DEFINED},
    {SA_EVENT_AUTH_TX_AND_WEP_KEY, {}, SA_MODE_OPEN_WEP, SA_STATE_BEFORE_ASSOC},
    {SA_EVENT_SET_KEY, {prvhSecSaInstallKey, hSecSetGlobalKeyRemovable, prvhSecPostEncrReadyEvent}, SA_MODE_OPEN_WEP_EAP, SA_STATE_ENCR_READY},
    {SA_EVENT_SET_GROUP_KEY, {prvhSecSaInstallKey, hSecSetGlobalKeyRemovable, prvhSecPostEncrReadyEvent}, SA_MODE_OPEN_WEP_EAP, SA_STATE_ENCR_READY},
    {SA_EVENT_AUTH_TX, {prvhSecMark1xProfile}, SA_MODE_OPEN_WEP_EAP, SA_STATE_ENCR_NOT_READY},
    {}};
// Keys are sent only at ASSOC_SUCCESS_COMPLETE, and the ready event follows them. Failure or
// deauthentication before that has nothing to remove, so those rows have no action.
constexpr SaTransition kOpenWepBeforeAssoc[] = {
    {SA_EVENT_ASSOC_FAILURE, {}, SA_MODE_OPEN_WEP, SA_STATE_ENCR_NOT_READY},
    {SA_EVENT_ASSOC_SUCCESS_COMPLETE, {prvhSecSaInstallKey, prvhSecPostEncrReadyEvent}, SA_MODE_OPEN_WEP, SA_STATE_ENCR_READY},
    {SA_EVENT_REMOVE_KEY, {}, SA_MODE_OPEN_WEP, SA_STATE_ENCR_NOT_READY},
    {SA_EVENT_POLICY_UPDATED, {}, SA_MODE_NOT_DEFINED, SA_STATE_ENCR_NOT_DEFINED},
    {SA_EVENT_DEAUTH, {}, SA_MODE_OPEN_WEP, SA_STATE_ENCR_NOT_READY},
    {}};
// A key set here moves to OPEN_WEP_EAP without a second ready event, as encryption is already
// ready.
constexpr SaTransition kOpenWepEncrReady[] = {
    {SA_EVENT_DEAUTH, {prvhSecSaRemoveAllKeys}, SA_MODE_OPEN_WEP, SA_STATE_ENCR_NOT_READY},
    {SA_EVENT_REMOVE_KEY, {}, SA_MODE_OPEN_WEP, SA_STATE_ENCR_NOT_READY},
    {SA_EVENT_POLICY_UPDATED, {}, SA_MODE_NOT_DEFINED, SA_STATE_ENCR_NOT_DEFINED},
    {SA_EVENT_SET_KEY, {prvhSecSaInstallKey, hSecSetGlobalKeyRemovable}, SA_MODE_OPEN_WEP_EAP, SA_STATE_ENCR_READY},
    {SA_EVENT_SET_GROUP_KEY, {prvhSecSaInstallKey, hSecSetGlobalKeyRemovable}, SA_MODE_OPEN_WEP_EAP, SA_STATE_ENCR_READY},
    {}};
// Deauthentication goes back to OPEN_WEP, so the next attempt chooses between the two ways again.
constexpr SaTransition kOpenWepEapEncrNotReady[] = {
    {SA_EVENT_POLICY_UPDATED, {}, SA_MODE_NOT_DEFINED, SA_STATE_ENCR_NOT_DEFINED},
    {SA_EVENT_ASSOC_SUCCESS, {prvhSecSaInstallNullKey}, SA_MODE_OPEN_WEP_EAP, SA_STATE_ENCR_NOT_READY},
    {SA_EVENT_SET_KEY, {prvhSecSaInstallKey, hSecSetGlobalKeyRemovable, prvhSecPostEncrReadyEvent}, SA_MODE_OPEN_WEP_EAP, SA_STATE_ENCR_READY},
    {SA_EVENT_SET_GROUP_KEY, {prvhSecSaInstallKey, hSecSetGlobalKeyRemovable, prvhSecPostEncrReadyEvent}, SA_MODE_OPEN_WEP_EAP, SA_STATE_ENCR_READY},
    {SA_EVENT_DEAUTH, {prvhSecSaRemoveAllKeys}, SA_MODE_OPEN_WEP, SA_STATE_ENCR_NOT_READY},
    {}};
// BEGIN_802_1X puts the null key in and drops to ENCR_NOT_READY, from where the next key set
// announces encryption again.
constexpr SaTransition kOpenWepEapEncrReady[] = {
    {SA_EVENT_DEAUTH, {prvhSecSaRemoveAllKeys}, SA_MODE_OPEN_WEP, SA_STATE_ENCR_NOT_READY},
    {SA_EVENT_REMOVE_KEY, {}, SA_MODE_OPEN_WEP, SA_STATE_ENCR_NOT_READY},
    {SA_EVENT_BEGIN_802_1X, {prvhSecSaInstallNullKey}, SA_MODE_OPEN_WEP_EAP, SA_STATE_ENCR_NOT_READY},
    {SA_EVENT_POLICY_UPDATED, {}, SA_MODE_NOT_DEFINED, SA_STATE_ENCR_NOT_DEFINED},
    {SA_EVENT_SET_KEY, {prvhSecSaInstallKey, hSecSetGlobalKeyRemovable}, SA_MODE_OPEN_WEP_EAP, SA_STATE_ENCR_READY},
    {SA_EVENT_SET_GROUP_KEY, {prvhSecSaInstallKey, hSecSetGlobalKeyRemovable}, SA_MODE_OPEN_WEP_EAP, SA_STATE_ENCR_READY},
    {}};
// ASSOC_SUCCESS runs prvhSecSaCheckForFips, whose nested event takes one of the two offload rows
// and so decides between FIPS_ENABLED and staying here. Either key event makes the link ready, but
// only SET_KEY also runs prvhSecFirstPmkidRequest. POLICY_UPDATED must run prvhSecRsnaExit, here
// and in the other RSNA lists.
constexpr SaTransition kRsnaEncrNotReady[] = {
    {SA_EVENT_POLICY_UPDATED, {prvhSecRsnaExit}, SA_MODE_NOT_DEFINED, SA_STATE_ENCR_NOT_DEFINED},
    {SA_EVENT_SET_KEY, {prvhSecSaInstallKey, prvhSecPostEncrReadyEvent, prvhSecFirstPmkidRequest}, SA_MODE_RSNA, SA_STATE_ENCR_READY},
    {SA_EVENT_SET_GROUP_KEY, {prvhSecSaInstallKey, prvhSecPostEncrReadyEvent}, SA_MODE_RSNA, SA_STATE_ENCR_READY},
    {SA_EVENT_ASSOC_REQ_FILL, {prvhSecSaRsnaAssocReqFill}, SA_MODE_RSNA, SA_STATE_ENCR_NOT_READY},
    {SA_EVENT_ASSOC_SUCCESS, {prvhSecSaCheckForFips}, SA_MODE_RSNA, SA_STATE_ENCR_NOT_READY},
    {SA_EVENT_ENABLE_ENCRYPTION_OFFLOAD, {prvhSecSaEnableEncryptionOffload}, SA_MODE_RSNA, SA_STATE_FIPS_ENABLED},
    {SA_EVENT_DISABLE_ENCRYPTION_OFFLOAD, {prvhSecSaDisableEncryptionOffload}, SA_MODE_RSNA, SA_STATE_ENCR_NOT_READY},
    {SA_EVENT_DEAUTH, {prvhSecSaRemoveAllKeys}, SA_MODE_RSNA, SA_STATE_ENCR_NOT_READY},
    {SA_EVENT_CCKM, {prvhSecCheckCckmFastReassoc, prvhSecCckmInit}, SA_MODE_RSNA, SA_STATE_ENCR_NOT_READY},
    {SA_EVENT_CCKM_FAST, {}, SA_MODE_RSNA, SA_STATE_BEFORE_REASSOC},
    {}};
// A group key alone does not finish the reassociation; SET_KEY does, and it announces the link.
// Failure and deauthentication stay here, while REMOVE_KRK falls back to the ordinary RSNA list.
constexpr SaTransition kRsnaBeforeReassoc[] = {
    {SA_EVENT_DEAUTH, {prvhSecSaRemoveAllKeys}, SA_MODE_RSNA, SA_STATE_BEFORE_REASSOC},
    {SA_EVENT_POLICY_UPDATED, {prvhSecRsnaExit}, SA_MODE_NOT_DEFINED, SA_STATE_ENCR_NOT_DEFINED},
    {SA_EVENT_SET_KEY, {prvhSecSaInstallKey, prvhSecPostEncrReadyEvent}, SA_MODE_RSNA, SA_STATE_ENCR_READY},
    {SA_EVENT_SET_GROUP_KEY, {prvhSecSaInstallKey}, SA_MODE_RSNA, SA_STATE_BEFORE_REASSOC},
    {SA_EVENT_ASSOC_REQ_FILL, {prvhSecSaRsnaAssocReqFill, prvhSecCckmAssocReqFill}, SA_MODE_RSNA, SA_STATE_BEFORE_REASSOC},
    {SA_EVENT_ASSOC_SUCCESS, {prvhSecSaInstallNullKey}, SA_MODE_RSNA, SA_STATE_BEFORE_REASSOC},
    {SA_EVENT_ASSOC_FAILURE, {prvhSecCckmReassocFailure}, SA_MODE_RSNA, SA_STATE_BEFORE_REASSOC},
    {SA_EVENT_CCKM, {prvhSecCheckCckmFastReassoc}, SA_MODE_RSNA, SA_STATE_BEFORE_REASSOC},
    {SA_EVENT_REMOVE_KRK, {}, SA_MODE_RSNA, SA_STATE_ENCR_NOT_READY},
    {}};
// Keys set here are renewals and post no ready event. REMOVE_KEY only moves the state, so the next
// key is announced again.
constexpr SaTransition kRsnaEncrReady[] = {
    {SA_EVENT_DEAUTH, {prvhSecSaRemoveAllKeys}, SA_MODE_RSNA, SA_STATE_ENCR_NOT_READY},
    {SA_EVENT_REMOVE_KEY, {}, SA_MODE_RSNA, SA_STATE_ENCR_NOT_READY},
    {SA_EVENT_POLICY_UPDATED, {prvhSecRsnaExit}, SA_MODE_NOT_DEFINED, SA_STATE_ENCR_NOT_DEFINED},
    {SA_EVENT_SET_KEY, {prvhSecSaInstallKey}, SA_MODE_RSNA, SA_STATE_ENCR_READY},
    {SA_EVENT_SET_GROUP_KEY, {prvhSecSaInstallKey}, SA_MODE_RSNA, SA_STATE_ENCR_READY},
    {}};
// Key events do not leave this state; prvhSecSaFipsInstallKey uses encryptionReadyPosted, not the
// state, to announce only once.
constexpr SaTransition kRsnaFipsEnabled[] = {
    {SA_EVENT_DEAUTH, {prvhSecSaRemoveAllKeys}, SA_MODE_RSNA, SA_STATE_ENCR_NOT_READY},
    {SA_EVENT_REMOVE_KEY, {}, SA_MODE_RSNA, SA_STATE_ENCR_NOT_READY},
    {SA_EVENT_POLICY_UPDATED, {prvhSecRsnaExit}, SA_MODE_NOT_DEFINED, SA_STATE_ENCR_NOT_DEFINED},
    {SA_EVENT_SET_KEY, {prvhSecSaFipsInstallKey}, SA_MODE_RSNA, SA_STATE_FIPS_ENABLED},
    {SA_EVENT_SET_GROUP_KEY, {prvhSecSaFipsInstallKey}, SA_MODE_RSNA, SA_STATE_FIPS_ENABLED},
    {}};
// In an IBSS a group key leaves the state as it is and SET_KEY makes it ready. Neither IBSS list
// posts the ready event.
constexpr SaTransition kRsnaIbssEncrNotReady[] = {
    {SA_EVENT_POLICY_UPDATED, {}, SA_MODE_NOT_DEFINED, SA_STATE_ENCR_NOT_DEFINED},
    {SA_EVENT_SET_KEY, {prvhSecSaInstallKey}, SA_MODE_RSNA_IBSS, SA_STATE_ENCR_READY},
    {SA_EVENT_SET_GROUP_KEY, {prvhSecSaInstallKey}, SA_MODE_RSNA_IBSS, SA_STATE_ENCR_NOT_READY},
    {SA_EVENT_DEAUTH, {}, SA_MODE_RSNA_IBSS, SA_STATE_ENCR_NOT_READY},
    {SA_EVENT_IBSS_STATION_DISCONNECT, {prvhSecSaRemovePairwiseKey}, SA_MODE_RSNA_IBSS, SA_STATE_ENCR_NOT_READY},
    {}};
// One station's disconnect removes its key but leaves the IBSS ready.
constexpr SaTransition kRsnaIbssEncrReady[] = {
    {SA_EVENT_POLICY_UPDATED, {}, SA_MODE_NOT_DEFINED, SA_STATE_ENCR_NOT_DEFINED},
    {SA_EVENT_SET_KEY, {prvhSecSaInstallKey}, SA_MODE_RSNA_IBSS, SA_STATE_ENCR_READY},
    {SA_EVENT_SET_GROUP_KEY, {prvhSecSaInstallKey}, SA_MODE_RSNA_IBSS, SA_STATE_ENCR_READY},
    {SA_EVENT_DEAUTH, {}, SA_MODE_RSNA_IBSS, SA_STATE_ENCR_NOT_READY},
    {SA_EVENT_IBSS_STATION_DISCONNECT, {prvhSecSaRemovePairwiseKey}, SA_MODE_RSNA_IBSS, SA_STATE_ENCR_READY},
    {SA_EVENT_REMOVE_KEY, {}, SA_MODE_RSNA_IBSS, SA_STATE_ENCR_NOT_READY},
    {}};
// Sending sequence 1 installs the keys already now, since sequence 3 goes out protected. Sending
// sequence 2, as responder, only creates the challenge.
constexpr SaTransition kSharedKeyEncrNotReady[] = {
    {SA_EVENT_POLICY_UPDATED, {}, SA_MODE_NOT_DEFINED, SA_STATE_ENCR_NOT_DEFINED},
    {SA_EVENT_AUTH_SEQ1_TX, {prvhSecSaInstallKey}, SA_MODE_SHARED_KEY, SA_STATE_BEFORE_AUTH},
    {SA_EVENT_AUTH_SEQ2_TX, {prvhSecAuthTxSeq2}, SA_MODE_SHARED_KEY, SA_STATE_BEFORE_AUTH},
    {SA_EVENT_SET_KEY, {prvhSecSaInstallKey, prvhSecPostEncrReadyEvent}, SA_MODE_SHARED_KEY, SA_STATE_ENCR_READY},
    {SA_EVENT_802_1X_SUCCESS, {prvhSecSaRemoveAllKeys, prvhSecSaInstallKey, prvhSecPostEncrReadyEvent}, SA_MODE_SHARED_KEY, SA_STATE_ENCR_READY},
    {SA_EVENT_802_1X_SUCCESS_ENCRYPTION_DISABLED, {prvhSecSaRemoveAllKeys}, SA_MODE_SHARED_KEY, SA_STATE_ENCR_DISABLED},
    {SA_EVENT_DEAUTH, {prvhSecSaRemoveAllKeys}, SA_MODE_SHARED_KEY, SA_STATE_ENCR_NOT_READY},
    {}};
constexpr SaTransition kSharedKeyEncrDisabled[] = {
    {SA_EVENT_DEAUTH, {prvhSecSaRemoveAllKeys}, SA_MODE_SHARED_KEY, SA_STATE_ENCR_NOT_READY},
    {SA_EVENT_POLICY_UPDATED, {}, SA_MODE_NOT_DEFINED, SA_STATE_ENCR_NOT_DEFINED},
    {}};
// Serves both roles: the requester receives 2, sends 3 and receives 4, while the responder
// receives 3. A refused sequence 3 goes to DELETE_ASSOC, so that the fault can still be reported
// in sequence 4.
constexpr SaTransition kSharedKeyBeforeAuth[] = {
    {SA_EVENT_AUTH_SEQ2_RX_SUCCESS, {prvhSecAuthRxSeq2Success}, SA_MODE_SHARED_KEY, SA_STATE_BEFORE_AUTH},
    {SA_EVENT_AUTH_SEQ2_RX_FAULT, {prvhSecSaRemoveAllKeys}, SA_MODE_SHARED_KEY, SA_STATE_ENCR_NOT_READY},
    {SA_EVENT_AUTH_SEQ3_TX, {prvhSecAuthTxSeq3}, SA_MODE_SHARED_KEY, SA_STATE_BEFORE_AUTH},
    {SA_EVENT_AUTH_SEQ3_RX_SUCCESS, {}, SA_MODE_SHARED_KEY, SA_STATE_BEFORE_ASSOC},
    {SA_EVENT_AUTH_SEQ3_RX_FAULT, {prvhSecSaRemoveAllKeys}, SA_MODE_SHARED_KEY, SA_STATE_DELETE_ASSOC},
    {SA_EVENT_AUTH_SEQ4_RX_SUCCESS, {}, SA_MODE_SHARED_KEY, SA_STATE_BEFORE_ASSOC},
    {SA_EVENT_AUTH_SEQ4_RX_FAULT, {prvhSecSaRemoveAllKeys}, SA_MODE_SHARED_KEY, SA_STATE_ENCR_NOT_READY},
    {SA_EVENT_ASSOC_FAILURE, {prvhSecSaRemoveAllKeys}, SA_MODE_SHARED_KEY, SA_STATE_ENCR_NOT_READY},
    {SA_EVENT_REMOVE_KEY, {}, SA_MODE_SHARED_KEY, SA_STATE_ENCR_NOT_READY},
    {SA_EVENT_DEAUTH, {prvhSecSaRemoveAllKeys}, SA_MODE_SHARED_KEY, SA_STATE_ENCR_NOT_READY},
    {SA_EVENT_POLICY_UPDATED, {}, SA_MODE_NOT_DEFINED, SA_STATE_ENCR_NOT_DEFINED},
    {}};
// On completion the order matters: the authentication keys are removed first, then the keys are
// installed again, and only then is the link announced.
constexpr SaTransition kSharedKeyBeforeAssoc[] = {
    {SA_EVENT_AUTH_SEQ4_TX, {prvhSecAuthTxSeq4Success}, SA_MODE_SHARED_KEY, SA_STATE_BEFORE_ASSOC},
    {SA_EVENT_ASSOC_FAILURE, {prvhSecSaRemoveAllKeys}, SA_MODE_SHARED_KEY, SA_STATE_ENCR_NOT_READY},
    {SA_EVENT_ASSOC_SUCCESS_COMPLETE, {prvhSecSaRemoveAllKeys, prvhSecSaInstallKey, prvhSecPostEncrReadyEvent}, SA_MODE_SHARED_KEY, SA_STATE_ENCR_READY},
    {SA_EVENT_ASSOC_SUCCESS_COMPLETE_ENCR_DISABLED, {prvhSecSaRemoveAllKeys, prvhSecPostEncrReadyEvent}, SA_MODE_SHARED_KEY, SA_STATE_ENCR_DISABLED},
    {SA_EVENT_REMOVE_KEY, {}, SA_MODE_SHARED_KEY, SA_STATE_ENCR_NOT_READY},
    {SA_EVENT_POLICY_UPDATED, {}, SA_MODE_NOT_DEFINED, SA_STATE_ENCR_NOT_DEFINED},
    {}};
// SET_KEY also marks the profile 802.1X; a group key does not.
constexpr SaTransition kSharedKeyEncrReady[] = {
    {SA_EVENT_DEAUTH, {prvhSecSaRemoveAllKeys}, SA_MODE_SHARED_KEY, SA_STATE_ENCR_NOT_READY},
    {SA_EVENT_REMOVE_KEY, {}, SA_MODE_SHARED_KEY, SA_STATE_ENCR_NOT_READY},
    {SA_EVENT_POLICY_UPDATED, {}, SA_MODE_NOT_DEFINED, SA_STATE_ENCR_NOT_DEFINED},
    {SA_EVENT_BEGIN_802_1X, {prvhSecSaInstallNullKey, prvhSecMark1xProfile}, SA_MODE_SHARED_KEY, SA_STATE_ENCR_NOT_READY},
    {SA_EVENT_SET_KEY, {prvhSecSaInstallKey, prvhSecMark1xProfile}, SA_MODE_SHARED_KEY, SA_STATE_ENCR_READY},
    {SA_EVENT_SET_GROUP_KEY, {prvhSecSaInstallKey}, SA_MODE_SHARED_KEY, SA_STATE_ENCR_READY},
    {}};
// Holds the record until sequence 4 carries the failure status out, then lets a new attempt start.
constexpr SaTransition kSharedKeyDeleteAssoc[] = {
    {SA_EVENT_AUTH_SEQ4_TX, {prvhSecAuthTxSeq4Fault}, SA_MODE_SHARED_KEY, SA_STATE_ENCR_NOT_READY},
    {}};

// Binds each list to its pair. A pair may appear only once, since a later row would replace an
// earlier one in the table.
constexpr struct {
  ULONG mode, state;
  const SaTransition* list;
} kLists[] = {
    {SA_MODE_NOT_DEFINED, SA_STATE_ENCR_NOT_DEFINED, kNotDefinedEncrNotDefined},
    {SA_MODE_OPEN, SA_STATE_ENCR_NOT_READY, kOpenEncrNotReady},
    {SA_MODE_OPEN, SA_STATE_ENCR_DISABLED, kOpenEncrDisabled},
    {SA_MODE_OPEN_WEP, SA_STATE_ENCR_NOT_READY, kOpenWepEncrNotReady},
    {SA_MODE_OPEN_WEP, SA_STATE_BEFORE_ASSOC, kOpenWepBeforeAssoc},
    {SA_MODE_OPEN_WEP, SA_STATE_ENCR_READY, kOpenWepEncrReady},
    {SA_MODE_OPEN_WEP_EAP, SA_STATE_ENCR_NOT_READY, kOpenWepEapEncrNotReady},
    {SA_MODE_OPEN_WEP_EAP, SA_STATE_ENCR_READY, kOpenWepEapEncrReady},
    {SA_MODE_RSNA, SA_STATE_ENCR_NOT_READY, kRsnaEncrNotReady},
    {SA_MODE_RSNA, SA_STATE_BEFORE_REASSOC, kRsnaBeforeReassoc},
    {SA_MODE_RSNA, SA_STATE_ENCR_READY, kRsnaEncrReady},
    {SA_MODE_RSNA, SA_STATE_FIPS_ENABLED, kRsnaFipsEnabled},
    {SA_MODE_RSNA_IBSS, SA_STATE_ENCR_NOT_READY, kRsnaIbssEncrNotReady},
    {SA_MODE_RSNA_IBSS, SA_STATE_ENCR_READY, kRsnaIbssEncrReady},
    {SA_MODE_SHARED_KEY, SA_STATE_ENCR_NOT_READY, kSharedKeyEncrNotReady},
    {SA_MODE_SHARED_KEY, SA_STATE_ENCR_DISABLED, kSharedKeyEncrDisabled},
    {SA_MODE_SHARED_KEY, SA_STATE_BEFORE_AUTH, kSharedKeyBeforeAuth},
    {SA_MODE_SHARED_KEY, SA_STATE_BEFORE_ASSOC, kSharedKeyBeforeAssoc},
    {SA_MODE_SHARED_KEY, SA_STATE_ENCR_READY, kSharedKeyEncrReady},
    {SA_MODE_SHARED_KEY, SA_STATE_DELETE_ASSOC, kSharedKeyDeleteAssoc},
};

}  // namespace

void hSecSaInitTransitionTables(HmacSecurityContext* s) {
  if (!s) return BREADCRUMB();
  // Cleared first, so pairs without a list hold null and hSecSaSetEvt ignores their events.
  for (const SaTransition*& list : s->SaTransitionTable) list = nullptr;
  // Uses the same index formula as hSecSaSetEvt; the two must change together. The lists are
  // constants, so there is nothing to free.
  for (const auto& l : kLists) s->SaTransitionTable[l.mode * kSaStateCount + l.state] = l.list;
}
