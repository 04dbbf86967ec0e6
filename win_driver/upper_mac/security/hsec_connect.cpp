// Connection-time security: the connection manager's and policy's events turned into SA
// events, and the security parts of outgoing management frames (the Privacy bit, the
// Aironet element's CKIP bits, the authentication algorithm, the RSN or WPA element).
//
// Each handler takes what it needs under the service spin lock first, then locks the BSS
// table for the SA event; the two are never held together.
#include <cstring>

#include "win_driver/framework/trace.h"
#include "win_driver/lower_mac/core/micnct.h"
#include "win_driver/upper_mac/core/hmac_events.h"
#include "win_driver/upper_mac/core/hmac_ordinals.h"
#include "win_driver/upper_mac/core/hmac_pt.h"
#include "win_driver/upper_mac/scan_connection/hcnct.h"
#include "win_driver/upper_mac/scan_connection/hmfm.h"
#include "win_driver/upper_mac/security/hsec_keys_internal.h"

namespace {

constexpr USHORT kCapabilityPrivacy = 0x0010;
constexpr UCHAR kIeIdRsn = 48;
constexpr ULONG kAuthFixedFields = 6;  // algorithm, sequence, status
constexpr USHORT kAuthAlgorithmOpen = 0;
constexpr USHORT kAuthAlgorithmSharedKey = 1;
constexpr USHORT kAuthAlgorithmNetworkEap = 0x80;
constexpr USHORT kAuthStatusUnsupportedAlgorithm = 13;
constexpr ULONG kTerminateNetworkEapRefused = 1;
constexpr ULONG kAironetFlagsByte = 10;  // of the element, id first
constexpr UCHAR kAironetCkipMic = 0x08;
constexpr UCHAR kAironetCkipKp = 0x10;
constexpr UCHAR kAssocFlagCkipMic = 0x04;
constexpr UCHAR kAssocFlagCkipKp = 0x08;
constexpr ULONG kSecCipherGso = 0x80020000;
constexpr ULONG kStationLeft = 1;  // IbssStationChange::change
constexpr ULONG kOidMinimum = 4;
// Both two-bit replay counter fields hold 3, which stands for 16 counters, hence 0x003C. put16
// stores it low byte first, as 3C 00.
constexpr USHORT kRsnCapabilities = 0x003C;  // 16 PTKSA and 16 GTKSA replay counters
// Counts the bytes after the two-byte header: version 2, group suite 4, pairwise count 2 and suite
// 4, key management count 2 and suite 4, capabilities 2, in all 20. The WPA base is 4 more for its
// leading OUI and type. Both assume exactly one pairwise suite and one key management suite.
constexpr ULONG kRsnBaseLength = 20;
constexpr ULONG kWpaBaseLength = 24;
constexpr ULONG kPmkidLength = 16;
constexpr ULONG kMgmtHeaderLength = 24;
constexpr USHORT kFrameControlProtected = 0x4000;

// Suite selector OUI words, type byte last.
constexpr UCHAR kOuiWpa[4] = {0x00, 0x50, 0xF2, 0x01};
// The last byte is a default that prvhSecGetCipherForAssoc and the key management code overwrite
// when they know a type. If they don't, it goes out as it stands here.
constexpr UCHAR kOuiRsn[4] = {0x00, 0x0F, 0xAC, 0x00};
constexpr UCHAR kOuiCcx[4] = {0x00, 0x40, 0x96, 0x00};

// Built from single bytes, so frame fields may lie at odd addresses and the host's byte order
// doesn't matter: 10 04 reads as 0x0410.
USHORT rd16(const UCHAR* p) { return static_cast<USHORT>(p[0] | p[1] << 8); }
void wr16(UCHAR* p, USHORT v) {
  p[0] = static_cast<UCHAR>(v);
  p[1] = static_cast<UCHAR>(v >> 8);
}

// The SA event context of one BSS, its table held; false (nothing held) when the BSS
// cannot be locked or found.
bool lockBss(HmacSecurityContext* s, FlowContext* flow, const MibBssKey* key, ULONG which, SaEventContext* e) {
  *e = SaEventContext{};
  e->flow = flow;
  e->securityContext = s;
  // Must agree with the mode passed to hSecLockGetBSSEntry below, because this field tells whoever
  // receives the context how the table is held.
  e->lockMode = 1;
  if (hSecLockGetBSSEntry(s, key, which, 1, &e->lockRequest, &e->securityRecord, &e->bssDescription) !=
      NDIS_STATUS_SUCCESS)
    return false;
  // The context has its own copy of the address, so a handler may replace it without touching the
  // table entry. The IBSS branch of hSecHandleEvtDeauth does this.
  std::memcpy(e->bssid, e->bssDescription->key.bssid, 6);
  return true;
}

// A failed lockBss holds nothing, so the candidate can be tried straight after the active BSS
// fails. When both exist, the active one wins.
bool lockActiveElseCandidate(HmacSecurityContext* s, FlowContext* flow, SaEventContext* e) {
  return lockBss(s, flow, nullptr, kSecBssActive, e) || lockBss(s, flow, nullptr, kSecBssCandidate, e);
}

// Lets the table go unless an action did.
void releaseBss(SaEventContext* e) {
  // The flag makes a second call harmless. prvhSecSaRsnaAssocReqFill lets the table go halfway
  // through its work, and a release by raise after that must not repeat it. Once it is set, the
  // record and description pointers in the context must not be used.
  if (e->lockReleased) return;
  e->lockReleased = 1;
  imibReleaseTblLock(e->securityContext->pMib, &e->lockRequest);
}

// Raises `saEvent` on the held BSS and lets the table go. SA-event failures are the
// raiser's breadcrumb only.
void raise(FlowContext* flow, ULONG saEvent, SaEventContext* e, void* argument) {
  // The table is let go on failure as well as success. Callers must therefore copy what they need
  // from the record before calling raise, and may take the spin lock or the table again only
  // afterwards.
  if (hSecSaSetEvt(flow, saEvent, e, argument) != NDIS_STATUS_SUCCESS) BREADCRUMB();
  releaseBss(e);
}

// The adapter's own address, asked before any table is held; false when unknown.
bool ownAddress(HmacSecurityContext* s, UCHAR* out) {
  if (hmacAlPtQueryInformation(s->head.fp, OID_DOT11_CURRENT_ADDRESS, out, 6) == NDIS_STATUS_SUCCESS) return true;
  BREADCRUMB();
  return false;
}

// Whether a received frame comes from `bssid`: addresses 2 and 3 the BSSID, address 1
// `own` (or, with `broadcastToo`, broadcast). The header lies before the body.
bool fromBss(const RxMgmtFrameElements* rx, const UCHAR* own, const UCHAR* bssid, bool broadcastToo) {
  // The distance check guarantees 24 header bytes in front of the body, which covers the three
  // addresses read below at offsets 4, 10 and 16, the last ending at byte 22.
  if (!rx->frame || !rx->body || rx->body < rx->frame + kMgmtHeaderLength) return false;
  const UCHAR* a1 = rx->frame + 4;
  if (std::memcmp(rx->frame + 10, bssid, 6) != 0 || std::memcmp(rx->frame + 16, bssid, 6) != 0) return false;
  static const UCHAR kBroadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  return std::memcmp(a1, own, 6) == 0 || (broadcastToo && std::memcmp(a1, kBroadcast, 6) == 0);
}

// The management frame an event carries, or none.
MgmtFrameDescriptor* frameOf(MacEvent* event) {
  // The length check comes before the cast, so callers may read every field of the descriptor.
  // They still have to check the pointers inside it themselves.
  if (!event->data || event->length < sizeof(MgmtFrameDescriptor)) return nullptr;
  return static_cast<MgmtFrameDescriptor*>(event->data);
}

// Whether a default WEP key is the transmit key (and, with `withLength`, has material).
bool wepTransmitKeyInUse(HmacSecurityContext* s, bool withLength) {
  bool inUse = false;
  KIRQL irql;
  // The answer is a snapshot: keys can change as soon as the lock is dropped. This function takes
  // the spin lock itself, so a caller must hold neither that lock nor the BSS table.
  KeAcquireSpinLock(&s->lock.lock, &irql);
  for (const WepKeySlot& k : s->globalKey)
    if ((k.flags & kSecKeyValid) && (k.flags & kSecKeyTransmit) && (!withLength || k.length != 0)) inUse = true;
  KeReleaseSpinLock(&s->lock.lock, irql);
  return inUse;
}

// The SA event of a connection attempt by the BSS's authentication type.
ULONG attemptEvent(const BssSecurityRecord* r, ULONG infrastructureMode, bool wepInUse, UCHAR* algorithm) {
  const bool independent = infrastructureMode == kSecInfrastructureIndependent;
  // The GSO cipher value counts as no cipher here, so an open BSS with it gets the plain open
  // authentication event.
  const bool cipher = r->pairwiseCipher != DOT11_CIPHER_ALGO_NONE && r->pairwiseCipher != kSecCipherGso;
  switch (r->authType) {
    case kVokraAuthOpen:
      if (!cipher) return SA_EVENT_OPEN_AUTH;
      return independent && wepInUse ? SA_EVENT_OPEN_AUTH_WEP_IBSS : SA_EVENT_OPEN_AUTH_WEP;
    case kVokraAuthSharedKey:
      // Only the infrastructure case writes `algorithm`. On every other path the caller's initial
      // value, open system, stands.
      if (!independent) {
        *algorithm = kAuthAlgorithmSharedKey;
        return SA_EVENT_SHARED_AUTH;
      }
      return r->pairwiseCipher == DOT11_CIPHER_ALGO_NONE ? SA_EVENT_OPEN_AUTH : SA_EVENT_OPEN_AUTH_WEP_IBSS;
    case kVokraAuthWpa:
    case kVokraAuthWpaPsk:
    case kVokraAuthWpa2:
      return SA_EVENT_RSNA;
    // Of the WPA family only WPA2-PSK has a separate event for independent networks; the other
    // three types raise the same event in both modes.
    case kVokraAuthWpa2Psk:
      return independent ? SA_EVENT_RSNA_IBSS : SA_EVENT_RSNA;
    default:
      // kVokraAuthCckm has no case and ends here too. hSecHandleEvtAttemptToConnect replaces the
      // result with the CCKM event when CCKM is enabled and the BSS offers it.
      BREADCRUMB();
      return SA_EVENT_INVALID;
  }
}

// Drops the CCKM KRK.
void dropKrk(HmacSecurityContext* s) {
  KIRQL irql;
  // The valid flag and the key bytes change under one hold of the lock, so a reader that takes the
  // lock can't find the key marked valid but already wiped.
  KeAcquireSpinLock(&s->lock.lock, &irql);
  s->cckmKrk.bValid = 0;
  prvhSecWipe(s->cckmKrk.material, 16);
  KeReleaseSpinLock(&s->lock.lock, irql);
}

// The capability field is the first two fixed bytes of the frame. The bit is OR-ed in, so other
// capabilities survive and a second call changes nothing: 0x0401 becomes 0x0411 and stays so.
void setPrivacy(MgmtFrameDescriptor* f) {
  if (!f->fixedFields || f->fixedFieldsLength < 2) return BREADCRUMB();
  wr16(f->fixedFields, static_cast<USHORT>(rd16(f->fixedFields) | kCapabilityPrivacy));
}

// Whether CCX is on and the application gave association elements that carry a CCKM
// element. The elements are copied out of the variable-length table before they are
// looked at.
bool cckmInAppAssocInfo(HmacSecurityContext* s, FlowContext* flow) {
  ULONG ccx = 0;
  if (!s->pFixedOrdTbl || mibOrdTblGet(s->pFixedOrdTbl, MIB_CCX_MODE, &ccx) != NDIS_STATUS_SUCCESS || ccx != 1)
    return false;
  // This takes a table lock of its own, so it has to run before the caller locks a BSS.
  MibLockRequest lock;
  if (hSecLockOrdVarTbl(s, 1, &lock) != NDIS_STATUS_SUCCESS) return BREADCRUMB(), false;
  const auto* record = static_cast<const UCHAR*>(mibOrdVarLenTblGet(s->pOrdVarTbl, MIB_APP_ASSOC_INFO));
  const ULONG length = record ? mibRecordGetLength(record) : 0;
  UCHAR* copy = length ? static_cast<UCHAR*>(cfAllocate(flow, length)) : nullptr;
  // The record pointer is good only while the table is locked, so the bytes are copied before the
  // release and parsed after it.
  if (copy) std::memcpy(copy, record, length);
  imibReleaseTblLock(s->pMib, &lock);
  // A null copy covers three cases at once: no record, an empty record and a failed allocation.
  // All of them count as no CCKM element.
  if (!copy) return false;
  BOOLEAN found = 0;
  if (prvhSecIsCckmIeInAppAssocInfo(s, copy, length, &found) != NDIS_STATUS_SUCCESS) return false;
  return found != 0;
}

// The OID request of an 802.1X or mixed-cells event: at least 4 bytes with a buffer.
const OidEventRequest* oidOf(MacService* service, FlowContext* flow, MacEvent* event, NDIS_STATUS* status) {
  // A null return means the request needs no more work and the caller just returns `*status`. On
  // success `*status` is left unwritten, so it must not be read then.
  const OidEventRequest* r = hSecOidRequestOf(service, flow, event);
  if (!r) {
    *status = WDRV_STATUS_BAD_ARGUMENT;
    return BREADCRUMB(), nullptr;
  }
  if (r->bufferLength < kOidMinimum) {
    *status = hSecOidFinish(r, NDIS_STATUS_INVALID_LENGTH, kOidMinimum);
    return nullptr;
  }
  if (!r->buffer) {
    *status = hSecOidFinish(r, NDIS_STATUS_INVALID_DATA, 0);
    return nullptr;
  }
  return r;
}

}  // namespace

// ---- Connection events ------------------------------------------------------------------------

NDIS_STATUS hSecHandleEvtAttemptToConnect(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  if (!event->data || event->length < sizeof(AttemptToConnectRecord)) return BREADCRUMB(), WDRV_STATUS_BAD_ARGUMENT;
  HmacSecurityContext* s = secContextOf(service);
  // The record is read through its leading BSS key; the length check above covers the whole
  // record.
  const auto* key = static_cast<const MibBssKey*>(event->data);
  DesiredNetworkPolicy policy;
  // These defaults stand when the policy can't be read: an infrastructure network without Network
  // EAP.
  ULONG infrastructureMode = kSecInfrastructureBss;
  UCHAR networkEap = 0;
  if (prvhSecGetDesiredPolicy(s, &policy) == NDIS_STATUS_SUCCESS) {
    infrastructureMode = policy.infrastructureMode;
    networkEap = policy.leapRogueMode & 1;
  }
  bool wepInUse = false;
  UCHAR cckmEnabled = 0;
  {
    KIRQL irql;
    KeAcquireSpinLock(&s->lock.lock, &irql);
    // The attempt is noted before the BSS is looked up, so the band and SSID are kept even when
    // the lookup below fails.
    s->lastBandAttempedToConnect = key->band;
    s->lastSsidApplied.uSSIDLength = key->ssidLength;
    // The whole SSID buffer is copied whatever its length; uSSIDLength says how many of the bytes
    // count.
    std::memcpy(s->lastSsidApplied.ucSSID, key->ssid, sizeof(key->ssid));
    cckmEnabled = s->bCckmEnabled;
    KeReleaseSpinLock(&s->lock.lock, irql);
  }
  // Called after the block above has dropped the spin lock, because it takes the same lock and a
  // spin lock can't be taken twice by its holder.
  wepInUse = wepTransmitKeyInUse(s, false);
  SaEventContext e;
  if (!lockBss(s, flow, key, 0, &e)) return BREADCRUMB(), NDIS_STATUS_SUCCESS;
  BssDescription* d = e.bssDescription;
  BssSecurityRecord* r = e.securityRecord;
  // Clears what an earlier attempt on this BSS left behind. The algorithm is set again a few lines
  // below, and assocFlags when the association response is handled.
  d->authAlgorithm = kAuthAlgorithmOpen;
  d->fastReassociation = 0;
  r->assocFlags = 0;
  UCHAR algorithm = kAuthAlgorithmOpen;
  ULONG saEvent = attemptEvent(r, infrastructureMode, wepInUse, &algorithm);
  // Comes after attemptEvent so that Network EAP overrides a shared key choice. Only the algorithm
  // in the description changes; the SA event remains the one picked by authentication type.
  if (networkEap) algorithm = kAuthAlgorithmNetworkEap;
  d->authAlgorithm = algorithm;
  // One mask is enough: a BSS that offers CCKM in either its WPA or its RSN element qualifies. The
  // CCKM event then replaces whatever attemptEvent chose.
  const bool cckm = cckmEnabled == 1 && ((r->wpaAkmMask | r->rsnAkmMask) & kSecAkmCckm);
  if (cckm) saEvent = SA_EVENT_CCKM;
  raise(flow, saEvent, &e, nullptr);
  // The KRK is of use only to a CCKM attempt, so any other attempt discards it. This waits until
  // raise has let the table go, since dropKrk takes the spin lock.
  if (!cckm) dropKrk(s);
  return NDIS_STATUS_SUCCESS;
}

// Picks the SA event from the algorithm and sequence number already written in the outgoing frame,
// then raises it on the candidate BSS. The key lookup needs the spin lock and so comes before the
// table is locked.
NDIS_STATUS hSecHandleEvtAuthReqFill(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  MgmtFrameDescriptor* f = frameOf(event);
  if (!f) return BREADCRUMB(), WDRV_STATUS_BAD_ARGUMENT;
  // All six fixed bytes must be present. When the frame also gives an end of body, the fields must
  // fit in front of it; without one, fixedFieldsLength alone decides.
  if (!f->fixedFields || f->fixedFieldsLength < kAuthFixedFields ||
      (f->bodyEnd && f->bodyEnd - f->fixedFields < static_cast<ptrdiff_t>(kAuthFixedFields)))
    return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  HmacSecurityContext* s = secContextOf(service);
  const USHORT algorithm = rd16(f->fixedFields);
  const USHORT sequence = rd16(f->fixedFields + 2);
  ULONG saEvent = SA_EVENT_INVALID;
  void* argument = nullptr;
  if (algorithm == kAuthAlgorithmOpen || algorithm == kAuthAlgorithmNetworkEap) {
    // A transmit key counts here only if it has material, unlike in the connection attempt, where
    // the flags suffice.
    saEvent = wepTransmitKeyInUse(s, true) ? SA_EVENT_AUTH_TX_AND_WEP_KEY : SA_EVENT_AUTH_TX;
  } else if (algorithm == kAuthAlgorithmSharedKey) {
    switch (sequence) {
      case 1: saEvent = SA_EVENT_AUTH_SEQ1_TX; break;
      // From the second frame on, the descriptor goes along as the argument so that the SA action
      // can work on the frame itself. The first frame's event carries none.
      case 2: saEvent = SA_EVENT_AUTH_SEQ2_TX, argument = f; break;
      case 3: saEvent = SA_EVENT_AUTH_SEQ3_TX, argument = f; break;
      case 4: saEvent = SA_EVENT_AUTH_SEQ4_TX, argument = f; break;
      default: break;
    }
  }
  // An unknown algorithm or a shared key sequence outside 1 to 4 isn't an error: the frame goes on
  // without an SA event.
  if (saEvent == SA_EVENT_INVALID) return NDIS_STATUS_SUCCESS;
  SaEventContext e;
  if (!lockBss(s, flow, nullptr, kSecBssCandidate, &e)) return BREADCRUMB(), NDIS_STATUS_SUCCESS;
  raise(flow, saEvent, &e, argument);
  return NDIS_STATUS_SUCCESS;
}

// The body's lengths come from the air: the challenge element at offset 6 is read only
// within the received body. Only the candidate BSS's frames to this station count.
NDIS_STATUS hSecHandleEvtAuthRespReceived(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  if (!event->data || event->length < sizeof(RxMgmtFrameElements)) return BREADCRUMB(), WDRV_STATUS_BAD_ARGUMENT;
  const auto* rx = static_cast<const RxMgmtFrameElements*>(event->data);
  // Besides the three fields, this check protects the subtraction in the sequence 3 case: with at
  // least 6 bytes, bodyLength minus 6 can't wrap round.
  if (!rx->body || rx->bodyLength < kAuthFixedFields) return BREADCRUMB(), NDIS_STATUS_SUCCESS;
  HmacSecurityContext* s = secContextOf(service);
  const USHORT algorithm = rd16(rx->body);
  const USHORT sequence = rd16(rx->body + 2);
  const USHORT status = rd16(rx->body + 4);
  const bool eapRefused = algorithm == kAuthAlgorithmNetworkEap && status == kAuthStatusUnsupportedAlgorithm;
  // Two kinds of frame get past this point: shared key frames, and Network EAP frames refused with
  // status 13. Open system responses need no work here.
  if (algorithm != kAuthAlgorithmSharedKey && !eapRefused) return NDIS_STATUS_SUCCESS;
  // This view lives on the stack and points into the received frame, so an SA action given it must
  // be done with it when raise returns.
  SecAuthFrameBody body{rx->body, rx->bodyLength};
  ULONG saEvent = SA_EVENT_INVALID;
  void* argument = nullptr;
  if (algorithm == kAuthAlgorithmSharedKey) {
    switch (sequence) {
      case 2:
        if (status == 0)
          saEvent = SA_EVENT_AUTH_SEQ2_RX_SUCCESS, argument = &body;
        else
          saEvent = SA_EVENT_AUTH_SEQ2_RX_FAULT;
        break;
      case 3: {
        // The answer must come encrypted; the adapter has decrypted it by now.
        const bool protectedFrame = rx->frame && (rd16(rx->frame) & kFrameControlProtected);
        // The challenge is compared only if the Protected bit is set, so a correct answer sent in
        // the clear still gives the fault event. The comparison runs before the table is locked.
        saEvent = protectedFrame &&
                          hSecIsChallengeAnswered(s, rx->body + kAuthFixedFields, rx->bodyLength - kAuthFixedFields)
                      ? SA_EVENT_AUTH_SEQ3_RX_SUCCESS
                      : SA_EVENT_AUTH_SEQ3_RX_FAULT;
        break;
      }
      case 4:
        saEvent = status == 0 ? SA_EVENT_AUTH_SEQ4_RX_SUCCESS : SA_EVENT_AUTH_SEQ4_RX_FAULT;
        break;
      default:
        return NDIS_STATUS_SUCCESS;
    }
  }
  UCHAR own[6];
  if (!ownAddress(s, own)) return NDIS_STATUS_SUCCESS;
  SaEventContext e;
  if (!lockBss(s, flow, nullptr, kSecBssCandidate, &e)) return BREADCRUMB(), NDIS_STATUS_SUCCESS;
  // The candidate's BSSID is known only once its entry is locked, so the sender is checked here,
  // after the event was chosen but before anything acts on it.
  if (!fromBss(rx, own, e.bssid, false)) {
    releaseBss(&e);
    return BREADCRUMB(), NDIS_STATUS_SUCCESS;
  }
  if (eapRefused) {
    // prvhSecPostTerminateConnection locks the BSS table itself, so it has to be free first. A
    // refused Network EAP frame has no SA event and must not reach the raise below.
    releaseBss(&e);
    if (prvhSecPostTerminateConnection(s, flow, kSecBssCandidate, kTerminateNetworkEapRefused) != NDIS_STATUS_SUCCESS)
      BREADCRUMB();
    return NDIS_STATUS_SUCCESS;
  }
  raise(flow, saEvent, &e, argument);
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS hSecHandleEvtAssocReqFill(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  MgmtFrameDescriptor* f = frameOf(event);
  if (!f) return BREADCRUMB(), WDRV_STATUS_BAD_ARGUMENT;
  HmacSecurityContext* s = secContextOf(service);
  // Asked before the BSS is locked, because it takes and releases another table lock.
  const bool appCckm = cckmInAppAssocInfo(s, flow);
  SaEventContext e;
  if (!lockBss(s, flow, nullptr, kSecBssCandidate, &e)) return BREADCRUMB(), NDIS_STATUS_SUCCESS;
  BssDescription* d = e.bssDescription;
  // The Aironet element is added only if the BSS sent one itself and the application's own
  // elements don't carry CCKM.
  if (d->ie.lists[kIeListAironet].count && !appCckm) {
    const UCHAR* added = utilAddAiroNetIe(flow, &d->ie, f);
    // Byte 10 counts the id and length bytes, while added[1] doesn't. The flags byte therefore
    // exists from a length of 9 on.
    if (added && added[1] >= kAironetFlagsByte - 1)
      const_cast<UCHAR*>(added)[kAironetFlagsByte] |= kAironetCkipMic | kAironetCkipKp;
    else
      BREADCRUMB();
  }
  if (!e.securityRecord->privacy && e.securityRecord->pairwiseCipher != DOT11_CIPHER_ALGO_NONE) setPrivacy(f);
  // The frame is the argument because prvhSecSaRsnaAssocReqFill expects a descriptor there. That
  // function may let the table go itself, which raise allows for.
  raise(flow, SA_EVENT_ASSOC_REQ_FILL, &e, f);
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS hSecHandleEvtActionOnAssoc(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  if (!event->data || event->length < sizeof(ActionOnAssocRecord)) return BREADCRUMB(), WDRV_STATUS_BAD_ARGUMENT;
  const auto* action = static_cast<const ActionOnAssocRecord*>(event->data);
  const auto* response = static_cast<const RxMgmtFrameElements*>(action->response);
  // A missing response or one without an Aironet element leads to a null pointer, which the code
  // below takes as no CKIP bits offered.
  const IeListNode* aironet = response ? response->ie.lists[kIeListAironet].first : nullptr;
  const UCHAR* element = aironet ? aironet->element : nullptr;
  HmacSecurityContext* s = secContextOf(service);
  SaEventContext e;
  if (!lockBss(s, flow, nullptr, kSecBssCandidate, &e)) return BREADCRUMB(), NDIS_STATUS_SUCCESS;
  BssSecurityRecord* r = e.securityRecord;
  // WEP counts only when the response carries an Aironet element; CKIP counts either way. For
  // other ciphers assocFlags keeps the value it had.
  if (r->pairwiseCipher == kSecCipherCkip || (r->pairwiseCipher == DOT11_CIPHER_ALGO_WEP && element)) {
    r->assocFlags = 0;
    if (r->authType == kVokraAuthCckm) {
      // With CCKM the flags come from the record's pairwise mask, and the response's element isn't
      // consulted.
      r->assocFlags = r->wpaPairwiseMask;
    } else if (element && element[1] >= kAironetFlagsByte - 1) {
      // The element and the record place these bits differently, so each is translated: 0x18 in
      // the element becomes 0x0C in assocFlags.
      if (element[kAironetFlagsByte] & kAironetCkipMic) r->assocFlags |= kAssocFlagCkipMic;
      if (element[kAironetFlagsByte] & kAironetCkipKp) r->assocFlags |= kAssocFlagCkipKp;
    }
  }
  raise(flow, SA_EVENT_ASSOC_SUCCESS, &e, nullptr);
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS hSecHandleEvtAssociationSuccess(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  HmacSecurityContext* s = secContextOf(service);
  SaEventContext e;
  if (!lockActiveElseCandidate(s, flow, &e)) return BREADCRUMB(), NDIS_STATUS_SUCCESS;
  // Kept in a local because the record is out of reach once raise has let the table go, and the
  // answer is needed again below.
  const bool cipher = e.securityRecord->pairwiseCipher != DOT11_CIPHER_ALGO_NONE;
  raise(flow,
        cipher ? SA_EVENT_ASSOC_SUCCESS_COMPLETE : SA_EVENT_ASSOC_SUCCESS_COMPLETE_ENCR_DISABLED, &e, nullptr);
  if (!cipher) return NDIS_STATUS_SUCCESS;
  KIRQL irql;
  KeAcquireSpinLock(&s->lock.lock, &irql);
  // Read under the lock but acted on after it, so the event isn't posted with a spin lock held.
  // Without a pairwise cipher this point isn't reached.
  const bool fake = s->FakeOpenNoneEnabled == 1;
  KeReleaseSpinLock(&s->lock.lock, irql);
  if (fake && cfCreateAndPostEvent(flow, HMAC_EV_FAKE_OPEN_NONE_SET_KEYS, 0, nullptr, 0) != NDIS_STATUS_SUCCESS)
    BREADCRUMB();
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS hSecHandleEvtAssocFailure(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  SaEventContext e;
  if (!lockBss(secContextOf(service), flow, nullptr, kSecBssCandidate, &e)) return BREADCRUMB(), NDIS_STATUS_SUCCESS;
  raise(flow, SA_EVENT_ASSOC_FAILURE, &e, nullptr);
  return NDIS_STATUS_SUCCESS;
}

// Serves several events. A station table change is handled first and separately; the rest end the
// link, with a check of the sender for received frames and different rules for independent
// networks.
NDIS_STATUS hSecHandleEvtDeauth(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  HmacSecurityContext* s = secContextOf(service);
  SaEventContext e;
  if (event->id == HMAC_EV_STATION_TABLE_CHANGED) {
    if (!event->data || event->length < sizeof(StatusEventRecord)) return BREADCRUMB(), WDRV_STATUS_BAD_ARGUMENT;
    const auto* status = static_cast<const StatusEventRecord*>(event->data);
    constexpr ULONG kChangeEnd = offsetof(IbssStationChange, change) + sizeof(ULONG);
    if (!status->data || status->length < kChangeEnd) return BREADCRUMB(), NDIS_STATUS_SUCCESS;
    const auto* bytes = static_cast<const UCHAR*>(status->data);
    ULONG change;
    // Copied byte by byte because the status data is an untyped buffer whose alignment isn't
    // known.
    std::memcpy(&change, bytes + offsetof(IbssStationChange, change), sizeof(change));
    if (change != kStationLeft) return NDIS_STATUS_SUCCESS;
    if (!lockBss(s, flow, nullptr, kSecBssActive, &e)) return BREADCRUMB(), NDIS_STATUS_SUCCESS;
    // The context describes the whole IBSS, but the event concerns one peer, so the leaving
    // station's address takes the place of the BSSID before the event is raised.
    std::memcpy(e.bssid, bytes + offsetof(IbssStationChange, address), 6);
    raise(flow, SA_EVENT_IBSS_STATION_DISCONNECT, &e, nullptr);
    return NDIS_STATUS_SUCCESS;
  }
  ULONG infrastructureMode = kSecInfrastructureBss;
  DesiredNetworkPolicy policy;
  if (prvhSecGetDesiredPolicy(s, &policy) == NDIS_STATUS_SUCCESS) infrastructureMode = policy.infrastructureMode;
  // A received frame ends the link only when it comes from the BSS, to this station or all.
  const bool received = event->id == HMAC_EV_RX_DEAUTH || event->id == HMAC_EV_RX_DISASSOC;
  const RxMgmtFrameElements* rx = nullptr;
  UCHAR own[6] = {};
  // Independent networks skip the frame checks, so `rx` stays null for them and their event data
  // isn't read.
  if (received && infrastructureMode != kSecInfrastructureIndependent) {
    if (!event->data || event->length < sizeof(RxMgmtFrameElements)) return BREADCRUMB(), WDRV_STATUS_BAD_ARGUMENT;
    rx = static_cast<const RxMgmtFrameElements*>(event->data);
    if (!ownAddress(s, own)) return NDIS_STATUS_SUCCESS;
  }
  if (!lockActiveElseCandidate(s, flow, &e)) return BREADCRUMB(), NDIS_STATUS_SUCCESS;
  if (infrastructureMode != kSecInfrastructureIndependent) {
    // `rx` is null when the event isn't a received frame; such an event goes straight on to the
    // deauthentication.
    if (rx && !fromBss(rx, own, e.bssid, true)) {
      releaseBss(&e);
      return BREADCRUMB(), NDIS_STATUS_SUCCESS;
    }
    raise(flow, SA_EVENT_DEAUTH, &e, nullptr);
    return NDIS_STATUS_SUCCESS;
  }
  // In an independent network only WPA2-PSK reacts: it raises the event and then removes all keys.
  // With other types the event is dropped without a breadcrumb.
  if (e.securityRecord->authType != kVokraAuthWpa2Psk) {
    releaseBss(&e);
    return NDIS_STATUS_SUCCESS;
  }
  raise(flow, SA_EVENT_DEAUTH, &e, nullptr);
  // Runs after raise, when the BSS table is no longer held.
  if (prvhSecRemoveAllKeys(s, flow) != NDIS_STATUS_SUCCESS) BREADCRUMB();
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS hSecHandleEvtTerminateConnection(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  SaEventContext e;
  if (!lockActiveElseCandidate(secContextOf(service), flow, &e)) return BREADCRUMB(), NDIS_STATUS_SUCCESS;
  raise(flow, SA_EVENT_DEAUTH, &e, nullptr);
  return NDIS_STATUS_SUCCESS;
}

// The DLS frame's category and action are the request's data (as the connection manager
// reads them); its capability field lies in the body.
NDIS_STATUS hSecHandleEvtActionDlsFill(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  MgmtFrameDescriptor* f = frameOf(event);
  if (!f) return BREADCRUMB(), WDRV_STATUS_BAD_ARGUMENT;
  if (!f->context || f->dataLength < 2) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  const auto* data = static_cast<const UCHAR*>(f->context);
  if (data[0] != 2) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  ULONG offset;
  switch (data[1]) {
    // A DLS request has category, action and two 6-byte addresses before the capability field: 2 +
    // 12 = 14. A response has a 2-byte status code as well, which makes 16. A teardown, action 2,
    // has no such field.
    case 0: offset = 14; break;
    case 1: offset = 16; break;
    case 2: return NDIS_STATUS_SUCCESS;
    default: return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  }
  // The two capability bytes must fit too, so a request needs at least 16 bytes of body and a
  // response 18.
  if (!f->fixedFields || !f->bodyEnd || f->bodyEnd - f->fixedFields < static_cast<ptrdiff_t>(offset + 2))
    return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  SaEventContext e;
  if (!lockBss(secContextOf(service), flow, nullptr, kSecBssActive, &e)) return BREADCRUMB(), NDIS_STATUS_SUCCESS;
  // The decision is made while the record is held; the frame isn't part of the table and is
  // changed after the release.
  const bool privacy = !e.securityRecord->privacy && e.securityRecord->pairwiseCipher != DOT11_CIPHER_ALGO_NONE;
  releaseBss(&e);
  if (privacy) wr16(f->fixedFields + offset, static_cast<USHORT>(rd16(f->fixedFields + offset) | kCapabilityPrivacy));
  return NDIS_STATUS_SUCCESS;
}

// ---- Private OIDs -----------------------------------------------------------------------------

NDIS_STATUS hSecHandleEvt8021x(MacService* service, FlowContext* flow, MacEvent* event) {
  NDIS_STATUS status;
  const OidEventRequest* r = oidOf(service, flow, event, &status);
  if (!r) return status;
  // Only the first byte is examined, and only the value 1 starts anything. The request succeeds
  // for other values too, and even when no BSS is active.
  if (*static_cast<const UCHAR*>(r->buffer) == 1) {
    SaEventContext e;
    if (lockBss(secContextOf(service), flow, nullptr, kSecBssActive, &e))
      raise(flow, SA_EVENT_BEGIN_802_1X, &e, nullptr);
    else
      BREADCRUMB();
  }
  return hSecOidFinish(r, NDIS_STATUS_SUCCESS, 1);
}

NDIS_STATUS hSecHandleEvt8021xResult(MacService* service, FlowContext* flow, MacEvent* event) {
  NDIS_STATUS status;
  const OidEventRequest* r = oidOf(service, flow, event, &status);
  if (!r) return status;
  SaEventContext e;
  if (lockBss(secContextOf(service), flow, nullptr, kSecBssActive, &e)) {
    // Any first byte other than 1 counts as a failed authentication. A success is split by whether
    // the active BSS has a pairwise cipher.
    ULONG saEvent = SA_EVENT_802_1X_FAULT;
    if (*static_cast<const UCHAR*>(r->buffer) == 1)
      saEvent = e.securityRecord->pairwiseCipher != DOT11_CIPHER_ALGO_NONE ? SA_EVENT_802_1X_SUCCESS
                                                                            : SA_EVENT_802_1X_SUCCESS_ENCRYPTION_DISABLED;
    raise(flow, saEvent, &e, nullptr);
  } else {
    BREADCRUMB();
  }
  return hSecOidFinish(r, NDIS_STATUS_SUCCESS, 1);
}

NDIS_STATUS hSecHandleEvtMixedCells(MacService* service, FlowContext* flow, MacEvent* event) {
  const OidEventRequest* r = hSecOidRequestOf(service, flow, event);
  if (!r) return BREADCRUMB(), WDRV_STATUS_BAD_ARGUMENT;
  // A query is answered here with no data, before the buffer checks, so it may come without a
  // buffer.
  if (!hSecIsSetKind(r->kind)) return hSecOidFinish(r, NDIS_STATUS_SUCCESS, 0);
  NDIS_STATUS status;
  // Run for its checks alone: it guarantees that r->buffer is set and holds at least 4 bytes. If
  // it returns null, the status is already final.
  if (!oidOf(service, flow, event, &status)) return status;
  HmacSecurityContext* s = secContextOf(service);
  KIRQL irql;
  KeAcquireSpinLock(&s->lock.lock, &irql);
  // The byte is stored as given, not reduced to 0 or 1.
  s->bMixedCellsEnabled = *static_cast<const UCHAR*>(r->buffer);
  KeReleaseSpinLock(&s->lock.lock, irql);
  return hSecOidFinish(r, NDIS_STATUS_SUCCESS, kOidMinimum);
}

// ---- The RSN or WPA element -------------------------------------------------------------------

ULONG prvhSecGetCipherForAssoc(ULONG cipher, UCHAR mask, const UCHAR* ouiWord) {
  if (!ouiWord) return BREADCRUMB(), 0;
  UCHAR suite[4];
  std::memcpy(suite, ouiWord, 4);
  switch (cipher) {
    case DOT11_CIPHER_ALGO_WEP40:
    case DOT11_CIPHER_ALGO_WEP104:
    case DOT11_CIPHER_ALGO_WEP:
      // The larger key wins if the mask has both: the type is then 5, not 1. Which WEP cipher
      // value was passed makes no difference.
      if (mask & kSecSuiteWep104)
        suite[3] = 5;
      else if (mask & kSecSuiteWep40)
        suite[3] = 1;
      else
        BREADCRUMB();
      break;
    case DOT11_CIPHER_ALGO_TKIP: suite[3] = 2; break;
    // The mask plays no part for TKIP and CCMP. With the RSN word, CCMP gives 00 0F AC 04.
    case DOT11_CIPHER_ALGO_CCMP: suite[3] = 4; break;
    case kSecCipherCkip:
      // Exact comparisons, unlike the WEP case: a mask with any further bit matches none of them,
      // and the type byte of the OUI word remains.
      if (mask == kSecSuiteCkipMic)
        suite[3] = 2;
      else if (mask == kSecSuiteCkipKp)
        suite[3] = 0;
      else if (mask == (kSecSuiteCkipMic | kSecSuiteCkipKp))
        suite[3] = 1;
      break;
    default: break;
  }
  // The selector is the four bytes in memory order, not a number to compare. Copying it back with
  // memcpy, as put32 does, restores the same bytes on the wire.
  ULONG selector;
  std::memcpy(&selector, suite, 4);
  return selector;
}

// The element is built from the record under the BSS table; the PMKIDs of an RSN element
// are read after the table is let go, under the spin lock slot by slot.
NDIS_STATUS prvhSecSaRsnaAssocReqFill(FlowContext* flow, SaEventContext* e, void* argument) {
  auto* f = static_cast<MgmtFrameDescriptor*>(argument);
  if (!f || !e || !e->securityContext || !e->securityRecord) return BREADCRUMB(), WDRV_STATUS_BAD_ARGUMENT;
  HmacSecurityContext* s = e->securityContext;
  const BssSecurityRecord* r = e->securityRecord;
  const bool rsn = r->useRsnIe != 0;
  // An RSN element always uses the RSN word. The Cisco group flag matters only for the WPA form,
  // where it changes the word for the group and pairwise suites and, unless CCKM replaces it, for
  // key management.
  const UCHAR* oui = rsn ? kOuiRsn : (r->groupSuiteCisco ? kOuiCcx : kOuiWpa);
  const UCHAR groupMask = rsn ? r->rsnGroupMask : r->wpaGroupMask;
  const UCHAR pairwiseMask = rsn ? r->rsnPairwiseMask : r->wpaPairwiseMask;
  UCHAR element[kIeMaxLength];
  ULONG at = kIeHeaderLength;
  element[0] = rsn ? kIeIdRsn : kIeIdVendor;
  ULONG length = rsn ? kRsnBaseLength : kWpaBaseLength;
  if (!rsn) {
    // A WPA element is a vendor element, so it has to open with the OUI and type that identify it,
    // even when the suites below use the CCX word.
    std::memcpy(element + at, kOuiWpa, 4);
    at += 4;
  }
  auto put16 = [&](USHORT v) { wr16(element + at, v), at += 2; };
  auto put32 = [&](ULONG v) { std::memcpy(element + at, &v, 4), at += 4; };
  put16(1);
  put32(prvhSecGetCipherForAssoc(r->groupCipher, groupMask, oui));
  put16(1);
  put32(prvhSecGetCipherForAssoc(r->pairwiseCipher, pairwiseMask, oui));
  put16(1);
  const bool cckm = r->authType == kVokraAuthCckm;
  UCHAR akm[4];
  std::memcpy(akm, cckm ? kOuiCcx : oui, 4);
  // Type 1 stands for 802.1X and type 2 for a pre-shared key. CCKM matches neither test and keeps
  // the 0 of the CCX word.
  if (r->authType == kVokraAuthWpa || r->authType == kVokraAuthWpa2)
    akm[3] = 1;
  else if (r->authType == kVokraAuthWpaPsk || r->authType == kVokraAuthWpa2Psk)
    akm[3] = 2;
  std::memcpy(element + at, akm, 4);
  at += 4;
  // Without the capabilities a CCKM element is 18 bytes long in RSN form and 22 in WPA form. The
  // count must follow what is written, since the length byte comes from it.
  if (cckm)
    length -= 2;  // the capabilities are not counted
  else
    put16(kRsnCapabilities);
  if (rsn && !cckm) {
    UCHAR bssid[6];
    std::memcpy(bssid, e->bssid, 6);
    // From here on `r` points into a table that is no longer held, so the rest works from locals.
    // The release is needed because the PMKID loop takes the spin lock.
    releaseBss(e);
    // The element's length byte bounds the PMKIDs it can carry.
    constexpr ULONG kMaxPmkids = (255 - kRsnBaseLength - 2) / kPmkidLength;
    // The number of PMKIDs is known only after the scan, so two bytes are left free here and
    // filled in after the loop.
    const ULONG countAt = at;
    at += 2;
    ULONG count = 0;
    for (ULONG i = 0; i < kSecPmkidCacheSize; i++) {
      KIRQL irql;
      // The lock is taken anew for each slot and the limit read again each time, so a limit that
      // shrinks meanwhile ends the scan early.
      KeAcquireSpinLock(&s->lock.lock, &irql);
      const bool scanned = i < s->pmkidCandidateLimit;
      const bool match = scanned && std::memcmp(s->pmkidCache[i].bssid, bssid, 6) == 0;
      // The copy is made under the lock, and only while there is room. The limit is (255 - 20 - 2)
      // / 16 = 14 PMKIDs, which gives an element length of 246.
      if (match && count < kMaxPmkids) std::memcpy(element + at + kPmkidLength * count, s->pmkidCache[i].pmkid, kPmkidLength);
      KeReleaseSpinLock(&s->lock.lock, irql);
      if (!scanned) break;
      if (!match) continue;
      // Further matches are left out with a breadcrumb each; the element still goes out with the
      // first 14.
      if (count == kMaxPmkids) {
        BREADCRUMB();
        continue;
      }
      count++;
    }
    wr16(element + countAt, static_cast<USHORT>(count));
    at += kPmkidLength * count;
    // Two PMKIDs give 20 + 2 + 32 = 54. With none, the zero count is still sent and the length is
    // 22.
    length += 2 + kPmkidLength * count;
  }
  element[1] = static_cast<UCHAR>(length);
  // The kind found here is the index of the frame's element list in which the new element is
  // entered.
  ULONG kind = 0;
  if (hmfmGetEnumIe(element, kIeHeaderLength + length, &kind) != NDIS_STATUS_SUCCESS) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  // With a known end of body the bounded form is used, so an element too long for the frame is
  // refused, not written past the end.
  const NDIS_STATUS status = f->bodyEnd ? utilAddIeBounded(flow, &f->writePosition, f->bodyEnd, element, &f->ie.lists[kind])
                                        : utilAddIe(flow, &f->writePosition, element, &f->ie.lists[kind]);
  prvhSecWipe(element, sizeof(element));
  if (status != NDIS_STATUS_SUCCESS) return BREADCRUMB(), status;
  // Set only once the element is in the frame. The bit may already be there from
  // hSecHandleEvtAssocReqFill, which does no harm.
  setPrivacy(f);
  return NDIS_STATUS_SUCCESS;
}

// ---- Termination ------------------------------------------------------------------------------

NDIS_STATUS prvhSecPostTerminateConnection(HmacSecurityContext* context, FlowContext* flow, ULONG which, ULONG reason) {
  if (!context) return BREADCRUMB(), WDRV_STATUS_BAD_ARGUMENT;
  if (which != kSecBssActive && which != kSecBssCandidate) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  // Zeroed first, so that no field of the posted record holds stray stack bytes.
  TerminationRequest request{};
  request.reason = reason;
  MibLockRequest lock;
  BssDescription* description = nullptr;
  // The table is locked here, so callers must have released it. Only the description is needed,
  // hence the null for the security record.
  if (hSecLockGetBSSEntry(context, nullptr, which, 1, &lock, nullptr, &description) != NDIS_STATUS_SUCCESS)
    return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  // The key is copied whole while the table is held, because the description may change once it is
  // released.
  request.key = description->key;
  imibReleaseTblLock(context->pMib, &lock);
  // The event keeps its data pointer: the record lives in the flow's arena.
  NDIS_STATUS status;
  // With a flow the event joins it and is posted; without one a new flow is started for it. Either
  // way success means that the request was handed on, not that the connection has ended.
  if (flow) {
    auto* data = static_cast<TerminationRequest*>(cfAllocate(flow, sizeof(request)));
    if (!data) return BREADCRUMB(), STATUS_INSUFFICIENT_RESOURCES;
    *data = request;
    status = cfCreateAndPostEvent(flow, HMAC_EV_PREPARE_TERMINATE_CONNECTION, 0, data, sizeof(*data));
  } else {
    status = fpStartFlowWithEvent(context->head.fp, HMAC_EV_PREPARE_TERMINATE_CONNECTION, 0, &request, sizeof(request));
  }
  if (status != NDIS_STATUS_SUCCESS) BREADCRUMB();
  return status;
}
