// The host side of direct links: the voice-over-WLAN OIDs, the host's request records, the
// handlers of the four DLS events and the three indications.
#include <cstring>

#include "win_driver/framework/status.h"
#include "win_driver/framework/trace.h"
#include "win_driver/lower_mac/core/mmac.h"
#include "win_driver/upper_mac/core/hmac.h"
#include "win_driver/upper_mac/core/hmac_events.h"
#include "win_driver/upper_mac/qos/hqos_dls_internal.h"

namespace {

constexpr ULONG kVowFeatures = 14;
constexpr ULONG kFeaturesBytes = 4;
constexpr ULONG kTeardownOidBytes = 6;
constexpr ULONG kDlsOidBytes = sizeof(VowDlsOidBuffer);

// A method kind is neither a query nor a set here, so checkRequest measures its buffer and then
// refuses it at its last test.
bool isQuery(USHORT kind) { return kind == kOidKindPrivateQuery || kind == kOidKindPublicQuery; }
bool isSet(USHORT kind) { return kind == kOidKindPrivateSet || kind == kOidKindPublicSet; }

// Takes a null counter because checkRequest calls it just when one of the request's pointers may
// be missing.
void put(ULONG* counter, ULONG value) {
  if (counter) *counter = value;
}

// The request check shared by the five handlers: n the buffer size, query whether the
// OID is the features query. 0 with *out; otherwise the OID's status.
NDIS_STATUS checkRequest(MacEvent* event, ULONG eventId, ULONG n, bool query, const OidEventRequest** out) {
  *out = nullptr;
  // Without a whole request there are no counters to reach, so this exit and the next leave them
  // as they were.
  if (!event->data || event->length < sizeof(OidEventRequest)) return BREADCRUMB(), WDRV_STATUS_BAD_ARGUMENT;
  if (event->id != eventId) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  const auto* r = static_cast<const OidEventRequest*>(event->data);
  // One missing pointer fails the request, yet whichever counters exist are still zeroed, so the
  // caller does not read stale numbers.
  if (!r->buffer || !r->bytesWritten || !r->bytesNeeded) {
    BREADCRUMB();
    put(r->bytesWritten, 0);
    put(r->bytesNeeded, 0);
    return NDIS_STATUS_BUFFER_OVERFLOW;
  }
  if (isQuery(r->kind)) {
    *r->bytesNeeded = query ? kFeaturesBytes : 0;
    // The size needed is already stored at this point: a features query with 2 bytes of room gets
    // needed 4, written 0 and the length status.
    if (query && r->bufferLength < kFeaturesBytes) {
      *r->bytesWritten = 0;
      return NDIS_STATUS_INVALID_LENGTH;
    }
  } else if (isSet(r->kind)) {
    // A set of the features OID needs 0 bytes, so it passes the length test whatever its buffer
    // and is refused below for its kind, not its size.
    const ULONG needed = query ? 0 : n;
    *r->bytesNeeded = needed;
    if (r->bufferLength < needed) {
      BREADCRUMB();
      *r->bytesWritten = 0;
      return NDIS_STATUS_INVALID_LENGTH;
    }
  } else if (mmacIsMethodKind(r->kind)) {
    if (r->bufferLength < n) {
      BREADCRUMB();
      *r->bytesNeeded = n;
      return NDIS_STATUS_INVALID_LENGTH;
    }
  } else {
    return BREADCRUMB(), NDIS_STATUS_INVALID_DATA;
  }
  // The kind is judged after the length, so a request that is both short and of the wrong kind can
  // report the length first. Past this line the handlers may rely on the buffer, both counters
  // and, for a set, at least n readable bytes.
  if (query ? !isQuery(r->kind) : !isSet(r->kind)) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  *out = r;
  return NDIS_STATUS_SUCCESS;
}

// The counters of a set after its work.
NDIS_STATUS finishSet(const OidEventRequest* r, ULONG n, NDIS_STATUS status) {
  // Takes the outcome of the work, not of the check: a success claims all n bytes, a length
  // failure names n as needed, and another failure clears both counters.
  if (status == NDIS_STATUS_SUCCESS) {
    *r->bytesWritten = n;
    *r->bytesNeeded = n;
  } else if (status == NDIS_STATUS_INVALID_LENGTH) {
    *r->bytesWritten = 0;
    *r->bytesNeeded = n;
  } else {
    *r->bytesWritten = 0;
    *r->bytesNeeded = 0;
  }
  return status;
}

// Works on a copy, so the handlers can use the peer and value after the lock is released and need
// no alignment from the host's buffer. checkRequest must have accepted n bytes first; the copy
// stops at the structure's size and anything beyond n stays zero.
VowDlsOidBuffer readBuffer(const OidEventRequest* r, ULONG n) {
  VowDlsOidBuffer b{};
  std::memcpy(&b, r->buffer, n < sizeof(b) ? n : sizeof(b));
  return b;
}

// The DLS record the event carries, its peer copied to peer; nullptr when the event is too
// short for one.
const DlsEventRecord* recordOf(MacEvent* event, UCHAR (&peer)[6]) {
  // On nullptr the caller's peer is left unset, so it must return before using it. On success the
  // record still points into the event's data, while peer is a copy of its own.
  if (!event->data || event->length < sizeof(DlsEventRecord)) return nullptr;
  const auto* e = static_cast<const DlsEventRecord*>(event->data);
  std::memcpy(peer, e->peer, 6);
  return e;
}

// Codes 1 to 6 move up by 3, so 3 becomes 6. An unknown code leaves a breadcrumb and shares 5 with
// code 2.
ULONG hostCodeOf(ULONG confirmCode) {
  switch (confirmCode) {
    case 0: return 0;
    case 1: return 4;
    case 2: return 5;
    case 3: return 6;
    case 4: return 7;
    case 5: return 8;
    case 6: return 9;
    default: BREADCRUMB(); return 5;
  }
}

}  // namespace

// ---- Request records ---------------------------------------------------------------------------

VowRequestRecord* prvhVowRequestFindLocked(QosService* s, const UCHAR* peer) {
  // An all-zero peer marks a free slot, so a null address finds nothing. The caller holds the
  // service's lock, and the pointer returned is good only while it does, since the slot can be
  // freed and reused afterwards.
  for (VowRequestRecord& r : s->vowRequests)
    if (!dlsIsNull(r.peer) && dlsSame(r.peer, peer)) return &r;
  return nullptr;
}

// Takes the first free slot and does not look for a duplicate: the caller must have searched for
// the peer under the same lock. Returns false when the table is full.
bool prvhVowRequestAddLocked(QosService* s, const UCHAR* peer, ULONG timeout) {
  for (VowRequestRecord& r : s->vowRequests) {
    if (!dlsIsNull(r.peer)) continue;
    std::memcpy(r.peer, peer, 6);
    r.state = kVowUnregistered;
    r.timeout = timeout;
    return true;
  }
  return false;
}

// Clearing the address is what frees the slot. The state and timeout stay behind until the next
// add overwrites them.
bool prvhVowRequestRemoveLocked(QosService* s, const UCHAR* peer) {
  VowRequestRecord* r = prvhVowRequestFindLocked(s, peer);
  if (!r) return false;
  std::memset(r->peer, 0, 6);
  return true;
}

// The result also tells whether the peer had a record, which the teardown handlers use as their
// test.
bool prvhVowRequestSetStateLocked(QosService* s, const UCHAR* peer, ULONG state) {
  VowRequestRecord* r = prvhVowRequestFindLocked(s, peer);
  if (!r) return false;
  r->state = state;
  return true;
}

// The handlers call this after their lock scope has closed, with a peer they copied earlier.
// Without a miniport adapter handle the indication is dropped, leaving a breadcrumb.
void prvhVowIndicate(QosService* s, ULONG code, const UCHAR* peer, ULONG value) {
  if (!s->head.fp || !fpGetMiniportAdapterHandle(s->head.fp)) return BREADCRUMB();
  VowIndication indication{};
  std::memcpy(indication.peer, peer, 6);
  indication.value = value;
  hmacAlMpIndicateStatusExWithPort(s->head.fp, code, &indication, sizeof(indication), __func__, __LINE__, 0);
}

// ---- OIDs --------------------------------------------------------------------------------------

NDIS_STATUS hqosHandleOidVowFeaturesSupported(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  const OidEventRequest* r = nullptr;
  const NDIS_STATUS check = checkRequest(event, HMAC_EV_OID_VOW_FEATURES_SUPPORT, kFeaturesBytes, true, &r);
  if (check != NDIS_STATUS_SUCCESS) return check;
  const ULONG features = kVowFeatures;
  std::memcpy(r->buffer, &features, sizeof(features));
  *r->bytesWritten = kFeaturesBytes;
  *r->bytesNeeded = kFeaturesBytes;
  return NDIS_STATUS_SUCCESS;
}

// Reserves a record under the lock, then sends the request with the lock released, and takes the
// record back if sending fails. A refusal found here still completes the OID with success: the
// host learns of it from the confirm indication, with code 5 for a null or own address, 1 for a
// peer already recorded and 2 for a full table.
NDIS_STATUS hqosHandleOidVowDlsRequest(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  const OidEventRequest* r = nullptr;
  const NDIS_STATUS check = checkRequest(event, HMAC_EV_OID_DLS_REQUEST, kDlsOidBytes, false, &r);
  if (check != NDIS_STATUS_SUCCESS) return check;
  QosService* s = qosOf(service);
  const VowDlsOidBuffer b = readBuffer(r, kDlsOidBytes);
  ULONG refused = 0;
  ULONG responseTimeout = 0;
  {
    QosLock lock(s, true, false);
    if (!lock.held()) return finishSet(r, kDlsOidBytes, STATUS_UNSUCCESSFUL);
    responseTimeout = s->dlsResponseTimeout;
    // The null address has to be caught first: the search would not match it, and the add would
    // report success while its slot still counted as free.
    if (dlsIsNull(b.peer) || dlsSame(b.peer, s->ownAddress))
      refused = 5;
    else if (prvhVowRequestFindLocked(s, b.peer))
      refused = 1;
    else if (!prvhVowRequestAddLocked(s, b.peer, b.value))
      refused = 2;
    else
      // Waiting before the request goes out: its answer may come on another processor.
      prvhVowRequestSetStateLocked(s, b.peer, kVowWaitingForRegistration);
  }
  if (refused) {
    prvhVowIndicate(s, VOKRA_EVENT_DLS_CONFIRM, b.peer, refused);
    return finishSet(r, kDlsOidBytes, NDIS_STATUS_SUCCESS);
  }
  // Uses the local copies of the buffer and the timeout, as the lock is no longer held.
  const NDIS_STATUS status = prvhDlsRequest(s, flow, b.peer, b.value, responseTimeout);
  if (status != NDIS_STATUS_SUCCESS) {
    {
      QosLock lock(s, true, false);
      // The state is set before the removal, because once the address is cleared the record can't
      // be found by peer.
      prvhVowRequestSetStateLocked(s, b.peer, kVowUnregistered);
      prvhVowRequestRemoveLocked(s, b.peer);
    }
    // A failed send reaches the host twice: as confirm code 2 and as the OID's own status.
    prvhVowIndicate(s, VOKRA_EVENT_DLS_CONFIRM, b.peer, 2);
  }
  return finishSet(r, kDlsOidBytes, status);
}

// The buffer is just the 6-byte peer address. A recorded peer keeps its record here;
// hqosHandleVowDlsTeardownConfirm removes it later and indicates 0. A peer without a record is
// answered at once with 1, and the OID succeeds in both cases.
NDIS_STATUS hqosHandleOidVowDlsTeardownRequest(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  const OidEventRequest* r = nullptr;
  const NDIS_STATUS check = checkRequest(event, HMAC_EV_OID_DLS_TEARDOWN_REQUEST, kTeardownOidBytes, false, &r);
  if (check != NDIS_STATUS_SUCCESS) return check;
  QosService* s = qosOf(service);
  UCHAR peer[6];
  std::memcpy(peer, r->buffer, 6);
  bool recorded = false;
  {
    QosLock lock(s, true, false);
    // A lock that was not obtained counts as no record, so no teardown is started on an unread
    // table.
    recorded = lock.held() && prvhVowRequestFindLocked(s, peer) != nullptr;
  }
  if (recorded)
    prvhDlsTeardownRequest(s, flow, peer, kDlsTeardownDeclined);
  else
    prvhVowIndicate(s, VOKRA_EVENT_DLS_TEARDOWN_CONFIRM, peer, 1);
  return finishSet(r, kTeardownOidBytes, NDIS_STATUS_SUCCESS);
}

NDIS_STATUS hqosHandleOidDlsRefuse(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  const OidEventRequest* r = nullptr;
  const NDIS_STATUS check = checkRequest(event, HMAC_EV_OID_DLS_AUTO_REFUSE, kDlsOidBytes, false, &r);
  if (check != NDIS_STATUS_SUCCESS) return check;
  QosService* s = qosOf(service);
  const VowDlsOidBuffer b = readBuffer(r, kDlsOidBytes);
  {
    QosLock lock(s, true, false);
    // There is room for one refused peer: a second request with value 1 replaces the first.
    // Another value clears the slot, whatever peer the buffer names.
    if (b.value == 1)
      std::memcpy(s->dlsRefusedPeer, b.peer, 6);
    else
      std::memset(s->dlsRefusedPeer, 0, 6);
  }
  return finishSet(r, kDlsOidBytes, NDIS_STATUS_SUCCESS);
}

NDIS_STATUS hqosHandleOidDlsResponse(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  const OidEventRequest* r = nullptr;
  const NDIS_STATUS check = checkRequest(event, HMAC_EV_OID_DLS_RESPONSE, kDlsOidBytes, false, &r);
  if (check != NDIS_STATUS_SUCCESS) return check;
  // The low 16 bits of value are what is passed on, so 0x10025 would arrive as 0x25.
  const VowDlsOidBuffer b = readBuffer(r, kDlsOidBytes);
  // Without rates no common basic rate is found: the peer is always declined.
  prvhDlsResponse(qosOf(service), flow, b.peer, static_cast<USHORT>(b.value), nullptr, 0);
  return finishSet(r, kDlsOidBytes, NDIS_STATUS_SUCCESS);
}

// ---- DLS events -----------------------------------------------------------------------------------

NDIS_STATUS hqosHandleVowDlsConfirm(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  UCHAR peer[6];
  const DlsEventRecord* e = recordOf(event, peer);
  if (!e) return BREADCRUMB(), WDRV_STATUS_BAD_ARGUMENT;
  QosService* s = qosOf(service);
  const ULONG code = e->value;
  UCHAR forced = 0;
  {
    QosLock lock(s, true, false);
    VowRequestRecord* r = lock.held() ? prvhVowRequestFindLocked(s, peer) : nullptr;
    // Ends the event quietly for a peer the host did not ask for and for a repeated confirm, whose
    // record is already registered or gone. This keeps the host from hearing two confirms for one
    // request.
    if (!r || r->state != kVowWaitingForRegistration) return NDIS_STATUS_SUCCESS;
    if (code == 0) {
      r->state = kVowRegistered;
    } else {
      // A refused request frees its slot at once, so the host can ask for the same peer again. The
      // indication below uses the copied address, not this one.
      r->state = kVowUnregistered;
      std::memset(r->peer, 0, 6);
    }
    // Read under the lock and kept for the registration, which runs after the release.
    forced = s->slsForcedToDirect == 1 ? 1 : 0;
  }
  if (code != 0) {
    // The event's code is translated first: a confirm with 1 reaches the host as 4.
    prvhVowIndicate(s, VOKRA_EVENT_DLS_CONFIRM, peer, hostCodeOf(code));
    return NDIS_STATUS_SUCCESS;
  }
  prvhVowIndicate(s, VOKRA_EVENT_DLS_CONFIRM, peer, 0);
  prvQosSLSRegister(s, flow, peer, forced);
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS hqosHandleVowDlsTeardownConfirm(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  UCHAR peer[6];
  if (!recordOf(event, peer)) return BREADCRUMB(), WDRV_STATUS_BAD_ARGUMENT;
  QosService* s = qosOf(service);
  {
    QosLock lock(s, true, false);
    // The removal runs only if the state change found a record.
    if (lock.held() && prvhVowRequestSetStateLocked(s, peer, kVowUnregistered)) prvhVowRequestRemoveLocked(s, peer);
  }
  // Indicated even when no record was found, so a teardown confirm reaches the host in either
  // case.
  prvhVowIndicate(s, VOKRA_EVENT_DLS_TEARDOWN_CONFIRM, peer, 0);
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS hqosHandleVowDlsIndication(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  UCHAR peer[6];
  if (!recordOf(event, peer)) return BREADCRUMB(), WDRV_STATUS_BAD_ARGUMENT;
  QosService* s = qosOf(service);
  // The peer opened this link, so no host record is made and nothing is indicated here. The last
  // argument is inverted: it is 1 when slsEnabledOnRecipient is 0, otherwise 0.
  prvQosSLSRegister(s, flow, peer, s->slsEnabledOnRecipient == 0 ? 1 : 0);
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS hqosHandleVowDlsTeardownIndication(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  UCHAR peer[6];
  if (!recordOf(event, peer)) return BREADCRUMB(), WDRV_STATUS_BAD_ARGUMENT;
  QosService* s = qosOf(service);
  bool recorded = false;
  {
    // The peer ended the link: the host's record goes too, so that a new request for the
    // peer starts one.
    QosLock lock(s, true, false);
    recorded = lock.held() && prvhVowRequestSetStateLocked(s, peer, kVowUnregistered);
    if (recorded) prvhVowRequestRemoveLocked(s, peer);
  }
  // Indicated after the lock is released, and only for a peer without a host record; a recorded
  // one loses its record with no indication from here.
  if (!recorded) prvhVowIndicate(s, VOKRA_EVENT_DLS_DIRECT, peer, 0);
  return NDIS_STATUS_SUCCESS;
}
