// Direct links: the four link slots, their states and timers, enabling at initialisation,
// allowing at connection, and the initiator, responder, confirmation and teardowns.
#include <cstring>

#include "win_driver/framework/bss_description.h"
#include "win_driver/framework/trace.h"
#include "win_driver/lower_mac/core/mmac_oids.h"
#include "win_driver/upper_mac/core/hmac_events.h"
#include "win_driver/upper_mac/core/hmac_pt.h"
#include "win_driver/upper_mac/qos/hqos_dls_internal.h"
#include "win_driver/upper_mac/security/hsec.h"

namespace {

// Carries a direct link from the first request or incoming frame to its teardown. The procedures
// check or take a slot under the service lock, then move the link through prvhDlsSetLinkState,
// which keeps the active count, the lower-MAC link, the power vote, the scan override and the
// slot's timer in step. Frames, commands and events go out with the lock released, so a slot is
// looked up again by address after each gap. prvhDlsInit has to run first, prvhDlsStart then opens
// the service to new links, and outcomes are reported as posted events.
constexpr ULONG kCipherNone = 0;
constexpr ULONG kCipherWep40 = 1;
constexpr ULONG kCipherWep104 = 5;
constexpr ULONG kCipherWep = 0x101;

// The slot of the peer, or -1; the caller holds the service lock.
LONG findSlotLocked(QosService* s, const UCHAR* peer) {
  // An all-zero address marks a free slot; the null test keeps an all-zero peer from matching one.
  for (ULONG i = 0; i < kDlsLinkSlots; i++)
    if (!dlsIsNull(s->dlsLinks[i].peer) && dlsSame(s->dlsLinks[i].peer, peer)) return static_cast<LONG>(i);
  return -1;
}

// Takes the first free slot; the caller holds the service lock. Ruling out a second slot for the
// same peer is left to the caller. Only the address and state are set, so the timeouts and
// countdown keep the previous link's values until they are written. An INACTIVE slot with an
// address is reserved but not yet in use.
bool allocLocked(QosService* s, const UCHAR* peer) {
  for (DlsLinkSlot& slot : s->dlsLinks) {
    if (!dlsIsNull(slot.peer)) continue;
    std::memcpy(slot.peer, peer, 6);
    slot.state = kDlsLinkInactive;
    return true;
  }
  return false;
}

// Frees the peer's slot when it is still unused (a request whose frame was not queued).
void releaseIfInactive(QosService* s, const UCHAR* peer) {
  QosLock lock(s, true, false);
  if (!lock.held()) return;
  const LONG i = findSlotLocked(s, peer);
  // A slot that has left INACTIVE belongs to a link in progress and must keep its address.
  if (i >= 0 && s->dlsLinks[i].state == kDlsLinkInactive) std::memset(s->dlsLinks[i].peer, 0, 6);
}

// Maps the internal teardown type to the reason code put in the teardown frame. An unlisted type
// is traced and sent as 37, like a declined link.
USHORT reasonOfType(ULONG type) {
  switch (type) {
    case kDlsTeardownLeaving: return 36;
    case kDlsTeardownDeclined: return 37;
    case kDlsTeardownInvalidResponse: return 38;
    case kDlsTeardownInactivity: return 39;
    default: BREADCRUMB(); return 37;
  }
}

// Maps the status given to prvhDlsConfirm to the value of the confirm event. Value 1 is absent
// here because hqosHandleDlsResponseTimeout posts it itself, which lets a listener tell a silent
// peer from a refusal. Status 37 gives 6, and an unlisted one gives 7.
ULONG confirmCodeOf(USHORT status) {
  switch (status) {
    case 0: return 0;
    case 38: return 2;
    case 48: return 3;
    case 49: return 4;
    case 50: return 5;
    case 37: return 6;
    default: BREADCRUMB(); return 7;
  }
}

// The receiving counterpart of reasonOfType: the peer's reason code becomes the index reported in
// the teardown indication. An unlisted reason is traced and reported as 1, the same as 37.
ULONG reasonIndexOf(USHORT reason) {
  switch (reason) {
    case 36: return 0;
    case 37: return 1;
    case 38: return 2;
    case 39: return 3;
    case 45: return 4;
    default: BREADCRUMB(); return 1;
  }
}

// Takes `bytes` zeroed bytes of the flow's arena for a DLS event record and posts the event
// with (peer, value); false when the arena had none.
bool postRecord(FlowContext* flow, ULONG eventId, ULONG bytes, const UCHAR* peer, ULONG value) {
  // The size is also the event's length, so it must cover at least the peer and value fields.
  auto* record = static_cast<DlsEventRecord*>(cfAllocate(flow, bytes));
  if (!record) return BREADCRUMB(), false;
  std::memcpy(record->peer, peer, 6);
  record->value = value;
  // A failed post is only traced: true means that the record was built, not that the event was
  // queued.
  if (cfCreateAndPostEvent(flow, eventId, 0, record, bytes) != NDIS_STATUS_SUCCESS) BREADCRUMB();
  return true;
}

// Cancels the slot's pending timer event, then disables this service's handler for it.
// prvhDlsTimerUpdate registers a handler again whenever it arms the timer.
void stopTimer(QosService* s, FlowContext* flow, ULONG timerEvent) {
  if (cfCancelDelayedEvent(flow, timerEvent) != NDIS_STATUS_SUCCESS) BREADCRUMB();
  emDisableHandlerForEvent(s->head.fp->eventManager, timerEvent, s->head.serviceId);
}

// A failing row does not stop the loop: the remaining rows are still registered, and the last
// failing status is returned.
NDIS_STATUS subscribe(QosService* s, const QosSubscription* rows, ULONG count) {
  NDIS_STATUS last = NDIS_STATUS_SUCCESS;
  for (ULONG i = 0; i < count; i++) {
    const NDIS_STATUS status = fpRegisterHandler(&s->head, rows[i].eventId, rows[i].handler);
    if (status != NDIS_STATUS_SUCCESS) BREADCRUMB(), last = status;
  }
  return last;
}

// Registered before the registry's enable value is read, so these events have handlers even when
// direct links are off.
const QosSubscription kDlsAlways[] = {
    {HMAC_EV_VORN_TEST_VIEW, hqosHandleDlsVorn},
    {HMAC_EV_OID_DLS_AUTO_REFUSE, hqosHandleOidDlsRefuse},
    {HMAC_EV_OID_DLS_RESPONSE, hqosHandleOidDlsResponse},
    {HMAC_EV_ACTION_DLS_FILL, hqosHandleActionDlsFill},
};
const QosSubscription kDlsEnabledRows[] = {
    {HMAC_EV_OID_VOW_FEATURES_SUPPORT, hqosHandleOidVowFeaturesSupported},
    {HMAC_EV_OID_DLS_REQUEST, hqosHandleOidVowDlsRequest},
    {HMAC_EV_OID_DLS_TEARDOWN_REQUEST, hqosHandleOidVowDlsTeardownRequest},
    {HMAC_EV_DLS_CONFIRM, hqosHandleVowDlsConfirm},
    {HMAC_EV_DLS_TEARDOWN_CONFIRM, hqosHandleVowDlsTeardownConfirm},
    {HMAC_EV_DLS_INDICATION, hqosHandleVowDlsIndication},
    {HMAC_EV_DLS_TEARDOWN_INDICATION, hqosHandleVowDlsTeardownIndication},
};

// The direct-link and SLS block of the record.
void zeroBlock(QosService* s) {
  // This also wipes each slot's timerEvent, so the ids have to be assigned again before a link is
  // used. The service state dlsState is not touched.
  QosLock lock(s, true, false);
  s->dlsEnabled = 0;
  s->dlsResponseTimeout = 0;
  s->dlsTimeoutCounter = 0;
  std::memset(s->dlsLinks, 0, sizeof(s->dlsLinks));
  s->dlsActiveLinkCount = 0;
  std::memset(s->dlsRefusedPeer, 0, sizeof(s->dlsRefusedPeer));
  std::memset(s->ownAddress, 0, sizeof(s->ownAddress));
  s->slsEnabled = 0;
  s->slsEnabledOnRecipient = 0;
  s->slsForcedToDirect = 0;
  s->slsLinkCount = 0;
  s->slsForcedLinkCount = 0;
  s->slsDecisionPeriod = 0;
  std::memset(s->slsLinks, 0, sizeof(s->slsLinks));
  InterlockedExchange(&s->slsRecordsInUse, 0);
}

}  // namespace

bool dlsIsNull(const UCHAR* a) {
  for (ULONG i = 0; i < 6; i++)
    if (a[i]) return false;
  return true;
}

bool dlsSame(const UCHAR* a, const UCHAR* b) { return std::memcmp(a, b, 6) == 0; }

// ---- Initialisation and allowing -------------------------------------------------------------

NDIS_STATUS prvhDlsInit(QosService* s) {
  // Works in two stages. The first clears the state and registers the permanent handlers; the
  // second runs only when the registry value is exactly 1, and loads the settings, prepares one
  // timer per slot and registers the link handlers. With another value the call still succeeds,
  // but the state stays INITIALIZED and prvhDlsStart will not allow links.
  if (!s || !s->head.fp) return BREADCRUMB(), WDRV_STATUS_BAD_ARGUMENT;
  {
    QosLock lock(s, true, false);
    std::memset(s->vowRequests, 0, sizeof(s->vowRequests));
  }
  zeroBlock(s);
  s->dlsState = kDlsInitialized;
  subscribe(s, kDlsAlways, sizeof(kDlsAlways) / sizeof(kDlsAlways[0]));
  s->dlsEnabled = mibRegTblGet(s->regIntTable, kRegDlsEnabled);
  if (s->dlsEnabled != 1) return NDIS_STATUS_SUCCESS;
  // zeroBlock clears dlsEnabled too, so the value just read is kept aside and put back.
  const ULONG enabled = s->dlsEnabled;
  zeroBlock(s);
  s->dlsEnabled = enabled;
  s->dlsState = kDlsEnabled;
  s->dlsResponseTimeout = mibRegTblGet(s->regIntTable, kRegDlsResponseTimeout);
  s->dlsTimeoutCounter = mibRegTblGet(s->regIntTable, kRegDlsTimeoutCounter);
  const ULONG sls = mibRegTblGet(s->regIntTable, kRegSlsEnabled);
  const ULONG onRecipient = mibRegTblGet(s->regIntTable, kRegSlsEnabledOnRecipient);
  const ULONG forced = mibRegTblGet(s->regIntTable, kRegSlsForcedToDirect);
  s->slsEnabled = sls;
  // The recipient side depends on SLS itself: sls 0 with onRecipient 1 still gives 0.
  s->slsEnabledOnRecipient = sls != 0 && onRecipient != 0 ? 1 : 0;
  // Zero only when SLS is on and the forced setting is 0. With sls 0 and forced 0 the result is 1.
  s->slsForcedToDirect = sls != 0 && forced == 0 ? 0 : 1;
  std::memset(s->dlsRefusedPeer, 0, 6);
  EventManager* em = s->head.fp->eventManager;
  for (ULONG i = 0; i < kDlsLinkSlots; i++) {
    DlsLinkSlot& slot = s->dlsLinks[i];
    std::memset(slot.peer, 0, 6);
    slot.state = kDlsLinkInactive;
    // The timer event belongs to the slot, not to the peer: slot 2 uses the first id plus 2,
    // whichever peer holds it.
    slot.timerEvent = HMAC_EV_DLS_LINK_TIMER_0 + i;
    const NDIS_STATUS status = emInitializeTimerForEvent(em, slot.timerEvent);
    if (status != NDIS_STATUS_SUCCESS) return BREADCRUMB(), status;
  }
  std::memset(s->vowRequests, 0, sizeof(s->vowRequests));
  // Registered after the loop, so that a link set up through these events finds its slot's timer
  // initialised.
  subscribe(s, kDlsEnabledRows, sizeof(kDlsEnabledRows) / sizeof(kDlsEnabledRows[0]));
  // An SLS failure is traced and not passed on: direct links stay enabled.
  if (prvQosSLSInit(s) != NDIS_STATUS_SUCCESS) BREADCRUMB();
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS prvhDlsStart(QosService* s, FlowContext*) {
  // Moves the service from ENABLED to ALLOWED when the active network is an infrastructure one
  // with authentication type 0 and no cipher or a WEP one. A network that does not qualify leaves
  // the state at ENABLED and still returns success; failure is kept for an address, lock or record
  // that could not be obtained.
  if (!s || !s->head.fp) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  UCHAR own[6] = {};
  if (hmacAlPtQueryInformation(s->head.fp, OID_DOT11_CURRENT_ADDRESS, own, sizeof(own)) != NDIS_STATUS_SUCCESS)
    return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  {
    QosLock lock(s, true, false);
    // Stored even when links will not be allowed. prvhDlsRequest and prvhDlsResponse compare
    // against it to refuse a link from this station to itself.
    std::memcpy(s->ownAddress, own, 6);
  }
  if (s->dlsState != kDlsEnabled || s->qosStyle == 0) return NDIS_STATUS_SUCCESS;
  MibLockRequest request{};
  request.bssTable = s->bssTable;
  // The two pointers fetched below refer to the active network's record, so they are read only
  // while the table is locked. Everything needed from them is reduced to one flag before the
  // release, and the early return has to release the lock as well.
  if (!s->mib || imibAquireTblLock(s->mib, &request) != NDIS_STATUS_SUCCESS) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  const auto* d = static_cast<const BssDescription*>(mibBssTblGetActiveFld(s->bssTable, kBssFieldDescription));
  const auto* sec = static_cast<const BssSecurityRecord*>(mibBssTblGetActiveFld(s->bssTable, kBssFieldSecurity));
  if (!d || !sec) {
    imibReleaseTblLock(s->mib, &request);
    return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  }
  // The mode word is the match's authentication type: 0 is open system.
  const ULONG cipher = sec->pairwiseCipher;
  const bool openCipher = cipher == kCipherNone || cipher == kCipherWep40 || cipher == kCipherWep104 || cipher == kCipherWep;
  const bool allowed = d->infrastructureType == kBssInfraInfrastructure && sec->authType == 0 && openCipher;
  imibReleaseTblLock(s->mib, &request);
  if (allowed) {
    QosLock lock(s, true, false);
    // The service lock was not held while the table was read, so the state is tested again: a
    // change made meanwhile must not be overwritten.
    if (s->dlsState == kDlsEnabled) s->dlsState = kDlsAllowed;
  }
  return NDIS_STATUS_SUCCESS;
}

// ---- Slots ---------------------------------------------------------------------------------

bool prvhDlsAllocLink(QosService* s, const UCHAR* peer) {
  // Takes the lock around allocLocked. False means either that the lock was not obtained or that
  // no slot is free.
  QosLock lock(s, true, false);
  return lock.held() && allocLocked(s, peer);
}

// Only stores the values; no timer is armed here. Call it before the state change, because
// prvhDlsTimerUpdate reads them from the slot. A link timeout of 0 means that an established link
// gets no inactivity timer. False when the peer has no slot.
bool prvhDlsSetLinkTimeouts(QosService* s, const UCHAR* peer, ULONG responseTimeoutTu, ULONG linkTimeoutSec) {
  const ULONG64 now = hqosSystemTime();
  QosLock lock(s, true, false);
  const LONG i = lock.held() ? findSlotLocked(s, peer) : -1;
  if (i < 0) return false;
  s->dlsLinks[i].responseTimeoutTu = responseTimeoutTu;
  s->dlsLinks[i].linkTimeoutSec = linkTimeoutSec;
  s->dlsLinks[i].lastUpdate = now;
  return true;
}

// Gives the link its full number of ticks again without touching the running timer. The caller
// holds the service lock, and a peer without a slot is ignored.
void prvhDlsRefreshCountdownLocked(QosService* s, const UCHAR* peer) {
  const LONG i = findSlotLocked(s, peer);
  if (i >= 0) s->dlsLinks[i].countdown = s->dlsTimeoutCounter;
}

// Changes the state and the active count under the lock, then carries out what follows from the
// change with the lock released. False means that the peer has no slot. Setting the state the link
// already has returns true and does nothing else: the timer is not restarted, and a slot that is
// already INACTIVE is not freed.
bool prvhDlsSetLinkState(QosService* s, FlowContext* flow, const UCHAR* peerIn, ULONG state) {
  // The private copy keeps the address usable for the repeated lookups, whatever happens to the
  // caller's storage.
  UCHAR peer[6];
  std::memcpy(peer, peerIn, 6);
  ULONG old = 0;
  ULONG timerEvent = 0;
  bool first = false;
  bool last = false;
  {
    QosLock lock(s, true, false);
    const LONG i = lock.held() ? findSlotLocked(s, peer) : -1;
    if (i < 0) return false;
    DlsLinkSlot& slot = s->dlsLinks[i];
    old = slot.state;
    slot.state = state;
    if (old == state) return true;
    timerEvent = slot.timerEvent;
    if (state == kDlsLinkEstablished) {
      // The count changes under the same lock as the state, so two flows cannot both take
      // themselves for the first link. Two links coming up give counts 1 and 2, and only the 1
      // sets first; going down gives 1 and 0, and only the 0 sets last.
      if (++s->dlsActiveLinkCount > static_cast<LONG>(kDlsLinkSlots)) BREADCRUMB();
      first = s->dlsActiveLinkCount == 1;
    } else if (old == kDlsLinkEstablished) {
      // Any way out of ESTABLISHED undoes the link, the count and the vote.
      if (--s->dlsActiveLinkCount < 0) BREADCRUMB();
      last = s->dlsActiveLinkCount == 0;
    }
  }
  if (state == kDlsLinkEstablished) {
    if (prvhDlsActivateLink(s, peer) != NDIS_STATUS_SUCCESS) BREADCRUMB();
    // The first link sets the scan override and votes against power save. Later links share both
    // until the last one leaves.
    if (first) {
      prvhQosDlsControlScanOverride(flow, 1);
      prvhQosDlsSetPmState(s, 0);
    }
  } else if (old == kDlsLinkEstablished) {
    if (prvhDlsDeactivateLink(s, peer) != NDIS_STATUS_SUCCESS) BREADCRUMB();
    if (last) {
      prvhQosDlsControlScanOverride(flow, 0);
      prvhQosDlsSetPmState(s, 1);
    }
  }
  if (state == kDlsLinkInactive) {
    // Done for a link that goes INACTIVE even if it never reached ESTABLISHED.
    prvQosSLSUnregister(s, flow, peer);
    {
      QosLock lock(s, true, false);
      const LONG i = lock.held() ? findSlotLocked(s, peer) : -1;
      if (i >= 0) s->dlsLinks[i].lastUpdate = hqosSystemTime();
    }
    // The timer stops while the slot is still the peer's: no new link can have armed it.
    stopTimer(s, flow, timerEvent);
    // Clearing the address is what frees the slot, so it comes last. Until then the INACTIVE slot
    // makes prvhDlsRequest refuse the peer and prvhDlsResponse decline it. The lock was dropped in
    // between, hence the new lookup and state test.
    QosLock lock(s, true, false);
    const LONG i = lock.held() ? findSlotLocked(s, peer) : -1;
    if (i >= 0 && s->dlsLinks[i].state == kDlsLinkInactive) std::memset(s->dlsLinks[i].peer, 0, 6);
    return true;
  }
  // The slot has a single timer: on the way from WAITING to ESTABLISHED this replaces the response
  // timeout with the inactivity tick.
  prvhDlsTimerUpdate(s, flow, peer);
  return true;
}

// Fits the slot's timer to its state: one shot while waiting for a response, periodic while
// established with a non-zero link timeout and counter, otherwise stopped. The slot's values are
// copied under the lock, and the timer work is done after it is released.
NDIS_STATUS prvhDlsTimerUpdate(QosService* s, FlowContext* flow, const UCHAR* peer) {
  ULONG state = 0, responseTu = 0, linkSec = 0, timerEvent = 0, counter = 0;
  {
    const ULONG64 now = hqosSystemTime();
    QosLock lock(s, true, false);
    const LONG i = lock.held() ? findSlotLocked(s, peer) : -1;
    if (i < 0) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
    DlsLinkSlot& slot = s->dlsLinks[i];
    slot.lastUpdate = now;
    state = slot.state;
    responseTu = slot.responseTimeoutTu;
    linkSec = slot.linkTimeoutSec;
    timerEvent = slot.timerEvent;
    counter = s->dlsTimeoutCounter;
    if (state == kDlsLinkEstablished && linkSec != 0) slot.countdown = counter;
  }
  ULONG delayMs = 0;
  ULONG periodic = 0;
  EventHandler handler = nullptr;
  if (state == kDlsLinkWaitingForResponse) {
    if (responseTu == 0) BREADCRUMB();
    // A time unit is 1024 microseconds, and the division drops the fraction: 100 units give 102400
    // / 1000 = 102 ms.
    delayMs = responseTu * 1024u / 1000u;
    handler = hqosHandleDlsResponseTimeout;
  } else if (state == kDlsLinkEstablished && linkSec != 0 && counter != 0) {
    // The link timeout is split into as many ticks as the countdown starts with. For 60 s and a
    // counter of 4 the timer fires every 15000 ms, and the fourth tick without a refresh ends the
    // link. The counter test above also prevents a division by zero.
    delayMs = linkSec * 1000u / counter;
    periodic = 1;
    handler = hqosHandleDlsInactivityTimeout;
  }
  // Either no timer applies to the state or the response wait has no length. Stopping the timer
  // counts as success.
  if (!handler || (state == kDlsLinkWaitingForResponse && responseTu == 0)) {
    stopTimer(s, flow, timerEvent);
    return NDIS_STATUS_SUCCESS;
  }
  FlowProcessor* fp = s->head.fp;
  // Registered on each arming because stopTimer disables the handler, and because the same event
  // id serves two different handlers in turn.
  NDIS_STATUS status = emRegisterHandlerForEvent(fp->eventManager, timerEvent, s->head.serviceId, handler);
  if (status != NDIS_STATUS_SUCCESS) return BREADCRUMB(), status;
  // The event carries the peer's address rather than a slot index. The handlers look it up again,
  // so a late event for a peer that has lost its slot has no effect.
  auto* address = static_cast<UCHAR*>(cfAllocate(flow, 6));
  if (!address) return BREADCRUMB(), WDRV_STATUS_NO_MEMORY;
  std::memcpy(address, peer, 6);
  MacEvent* event = cfCreateEvent(flow, timerEvent, 0, address, 6);
  if (!event) return BREADCRUMB(), WDRV_STATUS_BAD_ARGUMENT;
  // While the flow processor does not allow timers nothing is posted: the call reports failure,
  // but the link keeps its state.
  if (!ReadLongAcquire(&fp->timersAllowed)) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  status = cfPostDelayedEvent(flow, event, delayMs, periodic);
  if (status != NDIS_STATUS_SUCCESS) BREADCRUMB();
  return status;
}

// ---- Procedures --------------------------------------------------------------------------------

NDIS_STATUS prvhDlsRequest(QosService* s, FlowContext* flow, const UCHAR* peerIn, ULONG linkTimeoutSec,
                           ULONG responseTimeoutTu) {
  // The initiator's side: reserves a slot, sends the request frame and only then starts waiting.
  // The service must be ALLOWED. This station's own address, or a peer that already has a slot in
  // whatever state, is an invalid parameter; a full table gives WDRV_STATUS_NO_MEMORY. When the
  // frame cannot be sent the reservation is undone and the error returned, without a confirm
  // event.
  if (!s || !flow || !peerIn) return BREADCRUMB(), WDRV_STATUS_BAD_ARGUMENT;
  UCHAR peer[6];
  std::memcpy(peer, peerIn, 6);
  {
    // The checks and the take are one step: two requests cannot take one slot.
    QosLock lock(s, true, false);
    if (!lock.held()) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
    if (s->dlsState != kDlsAllowed) return BREADCRUMB(), STATUS_INVALID_DEVICE_STATE;
    if (dlsSame(peer, s->ownAddress) || findSlotLocked(s, peer) >= 0) return BREADCRUMB(), STATUS_INVALID_PARAMETER;
    if (!allocLocked(s, peer)) return BREADCRUMB(), WDRV_STATUS_NO_MEMORY;
  }
  const NDIS_STATUS status =
      prvhDlsSendActionFrame(s, flow, kDlsActionRequest, peer, static_cast<USHORT>(linkTimeoutSec), kDlsRequestBodyBytes);
  if (status != NDIS_STATUS_SUCCESS) {
    releaseIfInactive(s, peer);
    return status;
  }
  // The timeouts go in first, since the state change below arms the response timer from them.
  prvhDlsSetLinkTimeouts(s, peer, responseTimeoutTu, linkTimeoutSec);
  prvhDlsSetLinkState(s, flow, peer, kDlsLinkWaitingForResponse);
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS prvhDlsResponse(QosService* s, FlowContext* flow, const UCHAR* peerIn, USHORT linkTimeout,
                            const UCHAR* rates, ULONG ratesLength) {
  // The responder's side: decides on a peer's request, sets up the link if it is accepted, and
  // answers with status 0 or the declined status. Acceptance needs the ALLOWED state, matching
  // rates, a peer that is neither this station nor the refused address, and a slot. The return
  // value is normally that of sending the answer, so a declined request can still return success.
  if (!s || !flow || !peerIn) return BREADCRUMB(), WDRV_STATUS_BAD_ARGUMENT;
  UCHAR peer[6];
  std::memcpy(peer, peerIn, 6);
  UCHAR common = 0;
  const NDIS_STATUS match = prvhDlsMatchRates(s, rates, ratesLength, &common);
  bool accept = false;
  bool took = false;
  {
    QosLock lock(s, true, false);
    accept = lock.held() && s->dlsState == kDlsAllowed && !dlsSame(peer, s->ownAddress) &&
             !dlsSame(peer, s->dlsRefusedPeer) && match == NDIS_STATUS_SUCCESS && common == 1;
    const LONG i = accept ? findSlotLocked(s, peer) : -1;
    if (i >= 0 && s->dlsLinks[i].state == kDlsLinkInactive) {
      // Being set up or released by another flow: that flow owns the slot.
      accept = false;
    } else if (accept && i < 0) {
      // A peer whose slot is already WAITING or ESTABLISHED keeps it. In that case took stays
      // false, so the failure path below cannot release a slot this call did not take.
      took = allocLocked(s, peer);
      accept = took;
    }
  }
  if (accept) {
    // Allocated before the link changes state, so that an exhausted arena cannot leave an
    // established link without its indication.
    auto* record = static_cast<DlsEventRecord*>(cfAllocate(flow, kDlsIndicationRecordBytes));
    if (!record) {
      BREADCRUMB();
      if (took) releaseIfInactive(s, peer);
      return STATUS_UNSUCCESSFUL;
    }
    // The responder has no answer to wait for: its response timeout is 0 and the link goes
    // straight to ESTABLISHED, before the answer is sent.
    prvhDlsSetLinkTimeouts(s, peer, 0, linkTimeout);
    prvhDlsSetLinkState(s, flow, peer, kDlsLinkEstablished);
    std::memcpy(record->peer, peer, 6);
    record->value = linkTimeout;
    if (cfCreateAndPostEvent(flow, HMAC_EV_DLS_INDICATION, 0, record, kDlsIndicationRecordBytes) != NDIS_STATUS_SUCCESS)
      BREADCRUMB();
  }
  return prvhDlsSendActionFrame(s, flow, kDlsActionResponse, peer, accept ? 0 : kDlsStatusDeclined,
                                kDlsRequestBodyBytes);
}

NDIS_STATUS prvhDlsConfirm(QosService* s, FlowContext* flow, const UCHAR* peerIn, USHORT status, const UCHAR* rates,
                           ULONG ratesLength) {
  // Handles the answer to prvhDlsRequest. Only a WAITING slot is acted on, so a late, repeated or
  // unrequested answer returns success without an event. A non-zero status drops the link without
  // a frame. If the peer accepted but the rates do not match, a teardown frame is sent, because
  // the peer may already hold the link as set up.
  if (!s || !flow || !peerIn) return BREADCRUMB(), WDRV_STATUS_BAD_ARGUMENT;
  UCHAR peer[6];
  std::memcpy(peer, peerIn, 6);
  {
    QosLock lock(s, true, false);
    const LONG i = lock.held() ? findSlotLocked(s, peer) : -1;
    if (i < 0 || s->dlsLinks[i].state != kDlsLinkWaitingForResponse) return NDIS_STATUS_SUCCESS;
  }
  if (status != 0) {
    prvhDlsSetLinkState(s, flow, peer, kDlsLinkInactive);
  } else {
    UCHAR common = 0;
    if (prvhDlsMatchRates(s, rates, ratesLength, &common) == NDIS_STATUS_SUCCESS && common == 1)
      prvhDlsSetLinkState(s, flow, peer, kDlsLinkEstablished);
    else
      prvhDlsTeardownRequest(s, flow, peer, kDlsTeardownDeclined);
  }
  if (!postRecord(flow, HMAC_EV_DLS_CONFIRM, kDlsConfirmRecordBytes, peer, confirmCodeOf(status)))
    return STATUS_UNSUCCESSFUL;
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS prvhDlsTeardownRequest(QosService* s, FlowContext* flow, const UCHAR* peerIn, ULONG teardownType) {
  // The local teardown. A slot in use gets a teardown frame and is then freed, even if the frame
  // could not be sent. A peer without a slot, or with one only reserved, gets no frame, but the
  // confirm event is posted all the same.
  if (!s || !flow || !peerIn) return BREADCRUMB(), WDRV_STATUS_BAD_ARGUMENT;
  UCHAR peer[6];
  std::memcpy(peer, peerIn, 6);
  auto* record = static_cast<DlsEventRecord*>(cfAllocate(flow, kDlsTeardownRecordBytes));
  if (!record) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  bool occupied = false;
  {
    QosLock lock(s, true, false);
    const LONG i = lock.held() ? findSlotLocked(s, peer) : -1;
    occupied = i >= 0 && s->dlsLinks[i].state != kDlsLinkInactive;
  }
  NDIS_STATUS status = NDIS_STATUS_SUCCESS;
  if (occupied) {
    // The teardown's own flow hands the frame to the transmit path before the link
    // station goes.
    status = prvhDlsSendActionFrame(s, flow, kDlsActionTeardown, peer, reasonOfType(teardownType),
                                    kDlsTeardownBodyBytes);
    // Value 1 reports a frame that was not sent; otherwise the zeroed record leaves 0.
    if (status != NDIS_STATUS_SUCCESS) record->value = 1;
    prvhDlsSetLinkState(s, flow, peer, kDlsLinkInactive);
  }
  std::memcpy(record->peer, peer, 6);
  if (cfCreateAndPostEvent(flow, HMAC_EV_DLS_TEARDOWN_CONFIRM, 0, record, kDlsTeardownRecordBytes) !=
      NDIS_STATUS_SUCCESS)
    BREADCRUMB();
  return status;
}

NDIS_STATUS prvhDlsTeardownAll(QosService* s, FlowContext* flow) {
  // Tears down the slots one by one. Each address is copied and the lock released first, because
  // prvhDlsTeardownRequest takes the lock itself. The statuses are combined with OR, so a non-zero
  // result shows that at least one teardown failed but need not equal a status that was returned.
  if (!s || !flow) return BREADCRUMB(), WDRV_STATUS_BAD_ARGUMENT;
  NDIS_STATUS result = NDIS_STATUS_SUCCESS;
  for (ULONG i = 0; i < kDlsLinkSlots; i++) {
    UCHAR peer[6];
    {
      QosLock lock(s, true, false);
      std::memcpy(peer, s->dlsLinks[i].peer, 6);
    }
    if (!dlsIsNull(peer)) result |= prvhDlsTeardownRequest(s, flow, peer, kDlsTeardownDeclined);
  }
  return result;
}

NDIS_STATUS prvhDlsTeardownIndication(QosService* s, FlowContext* flow, const UCHAR* peerIn, USHORT reason) {
  // The peer has ended the link, so no frame goes back: the slot is freed and the event carries
  // the reason's index, for example 3 for reason 39. A peer without a slot is ignored with
  // success.
  if (!s || !flow || !peerIn) return BREADCRUMB(), WDRV_STATUS_BAD_ARGUMENT;
  UCHAR peer[6];
  std::memcpy(peer, peerIn, 6);
  {
    QosLock lock(s, true, false);
    if (!lock.held() || findSlotLocked(s, peer) < 0) return NDIS_STATUS_SUCCESS;
  }
  // Taken before the state change: without a record the link is left as it was.
  auto* record = static_cast<DlsEventRecord*>(cfAllocate(flow, kDlsTeardownRecordBytes));
  if (!record) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  prvhDlsSetLinkState(s, flow, peer, kDlsLinkInactive);
  std::memcpy(record->peer, peer, 6);
  record->value = reasonIndexOf(reason);
  if (cfCreateAndPostEvent(flow, HMAC_EV_DLS_TEARDOWN_INDICATION, 0, record, kDlsTeardownRecordBytes) !=
      NDIS_STATUS_SUCCESS)
    BREADCRUMB();
  return NDIS_STATUS_SUCCESS;
}

// ---- Timers -------------------------------------------------------------------------------------

NDIS_STATUS hqosHandleDlsResponseTimeout(MacService* service, FlowContext* flow, MacEvent* event) {
  // The peer did not answer in time. The state is checked again because the answer may have been
  // handled between the expiry and this call. The slot is freed without a teardown frame, and the
  // confirm event carries value 1.
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  if (!event->data || event->length < 6) return BREADCRUMB(), WDRV_STATUS_BAD_ARGUMENT;
  QosService* s = qosOf(service);
  UCHAR peer[6];
  std::memcpy(peer, event->data, 6);
  {
    QosLock lock(s, true, false);
    const LONG i = lock.held() ? findSlotLocked(s, peer) : -1;
    if (i < 0 || s->dlsLinks[i].state != kDlsLinkWaitingForResponse) return NDIS_STATUS_SUCCESS;
  }
  prvhDlsSetLinkState(s, flow, peer, kDlsLinkInactive);
  if (!postRecord(flow, HMAC_EV_DLS_CONFIRM, kDlsConfirmRecordBytes, peer, 1)) return STATUS_UNSUCCESSFUL;
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS hqosHandleDlsInactivityTimeout(MacService* service, FlowContext* flow, MacEvent* event) {
  // One tick of the periodic timer. With a countdown of 2 the first tick leaves 1 and the second
  // reaches 0 and ends the link. Only an ESTABLISHED link is counted, so a tick left over from an
  // earlier state does nothing.
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  if (!event->data || event->length < 6) return BREADCRUMB(), WDRV_STATUS_BAD_ARGUMENT;
  QosService* s = qosOf(service);
  UCHAR peer[6];
  std::memcpy(peer, event->data, 6);
  bool expired = false;
  {
    QosLock lock(s, true, false);
    const LONG i = lock.held() ? findSlotLocked(s, peer) : -1;
    if (i < 0 || s->dlsLinks[i].state != kDlsLinkEstablished) return NDIS_STATUS_SUCCESS;
    DlsLinkSlot& slot = s->dlsLinks[i];
    // A countdown already at 0 is not lowered further and counts as expired.
    if (slot.countdown > 0) slot.countdown--;
    expired = slot.countdown == 0;
  }
  // Called after the lock is released, since the teardown takes it again.
  if (expired) prvhDlsTeardownRequest(s, flow, peer, kDlsTeardownInactivity);
  return NDIS_STATUS_SUCCESS;
}

// ---- Lower-MAC commands and the scan override --------------------------------------------------

NDIS_STATUS prvhDlsActivateLink(QosService* s, const UCHAR* peer) {
  // Asks the lower MAC to add a link station for the peer. prvhDlsDeactivateLink sends the same
  // structure with the remove command, so both must fill it alike.
  MmacLinkCommand command{};
  std::memcpy(command.address, peer, 6);
  command.existing = kLinkCommandStation;
  const NDIS_STATUS status = hqosSendCommand(s, MMAC_CMD_ADD_LINK, &command, sizeof(command));
  if (status != NDIS_STATUS_SUCCESS) BREADCRUMB();
  return status;
}

NDIS_STATUS prvhDlsDeactivateLink(QosService* s, const UCHAR* peer) {
  MmacLinkCommand command{};
  std::memcpy(command.address, peer, 6);
  command.existing = kLinkCommandStation;
  const NDIS_STATUS status = hqosSendCommand(s, MMAC_CMD_REMOVE_LINK, &command, sizeof(command));
  if (status != NDIS_STATUS_SUCCESS) BREADCRUMB();
  return status;
}

// Casts the direct links' own vote on power save, 1 to allow it and 0 to forbid it, under a voter
// constant of their own. The command is the infrastructure one, matching the only network type in
// which prvhDlsStart allows links.
NDIS_STATUS prvhQosDlsSetPmState(QosService* s, UCHAR allowed) {
  QosPowerVote vote{allowed, 1, 0, kDlsPowerVoter};
  const NDIS_STATUS status = hqosSendCommand(s, MMAC_CMD_POWER_MGMT_STATE, &vote, sizeof(vote));
  if (status != NDIS_STATUS_SUCCESS) BREADCRUMB();
  return status;
}

// Posts a request to set or clear the direct-link part of the low-priority scan override, which
// the mask selects. A null flow or an exhausted arena returns a bad argument; a failed post is
// only traced.
NDIS_STATUS prvhQosDlsControlScanOverride(FlowContext* flow, UCHAR set) {
  auto* record = static_cast<LowPriorityScanOverride*>(flow ? cfAllocate(flow, sizeof(LowPriorityScanOverride)) : nullptr);
  if (!record) return BREADCRUMB(), WDRV_STATUS_BAD_ARGUMENT;
  record->mask = kScanOverrideDirectLink;
  record->set = set;
  if (cfCreateAndPostEvent(flow, HMAC_EV_LOW_PRIORITY_SCAN_OVERRIDE, 0, record, sizeof(*record)) !=
      NDIS_STATUS_SUCCESS)
    BREADCRUMB();
  return NDIS_STATUS_SUCCESS;
}
