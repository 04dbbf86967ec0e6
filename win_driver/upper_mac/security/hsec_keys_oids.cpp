// The cipher-key OIDs (key-mapping keys, default keys, the default key id), the reload of
// the WEP defaults and the key-absent method: requests read within the OS's buffer and
// handed to the key operations. Also the registry keys of fake open-none mode.
#include <cstring>

#include "win_driver/framework/trace.h"
#include "win_driver/lower_mac/core/mmac.h"
#include "win_driver/upper_mac/core/hmac_ordinals.h"
#include "win_driver/upper_mac/security/hsec_keys_internal.h"

// ---- The key OIDs ------------------------------------------------------------------------------

namespace {

// Kinds 2 and 5 count as a set here, and 1 and 4 as a query; hSecHandleEvtIsKeyAbsent takes 6 and
// 7 instead. The handlers test the kind themselves, so a kind outside these pairs ends in
// STATUS_UNSUCCESSFUL.
bool isSetKind(USHORT kind) { return kind == 2 || kind == 5; }
bool isQueryKind(USHORT kind) { return kind == 1 || kind == 4; }

// Null when an argument is missing or the event's data is shorter than an OidEventRequest; the
// handlers answer that with WDRV_STATUS_BAD_ARGUMENT. It vouches for the request structure alone:
// the buffer and the two count pointers inside it are still unchecked, and each handler tests them
// before use.
OidEventRequest* requestOf(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event) || !event->data || event->length < sizeof(OidEventRequest))
    return nullptr;
  return static_cast<OidEventRequest*>(event->data);
}

// A failed read counts as an infrastructure BSS, so in prvhSecOneKeyMappingKey it does not set off
// the rule for independent networks. prvhSecDot11CipherDefaultKey reads the mode itself and
// returns the failure instead.
ULONG infrastructureMode(HmacSecurityContext* s) {
  ULONG mode = kSecInfrastructureBss;
  if (prvhSecGetInfrastructureMode(s, &mode) != NDIS_STATUS_SUCCESS) return kSecInfrastructureBss;
  return mode;
}

// The pairwise cipher of the active BSS's association record, when there is one.
bool activePairwiseCipher(HmacSecurityContext* s, ULONG* out) {
  // `*out` is written on success alone, so a caller can preset it with a fallback cipher and
  // ignore the result.
  MibLockRequest lock{};
  BssSecurityRecord* record = nullptr;
  // A successful lookup returns with the table locker held, and `record` points into the table.
  // The cipher is therefore copied out before the release, and no path may return between the two.
  if (hSecLockGetBSSEntry(s, nullptr, 0, 1, &lock, &record, nullptr) != NDIS_STATUS_SUCCESS) return false;
  *out = record->pairwiseCipher;
  imibReleaseTblLock(s->pMib, &lock);
  return true;
}

}  // namespace

// prvhSecOneKeyMappingKey - one record of the key-mapping byte array; `key` holds its
// `keyLength` key bytes, all within the OS's buffer (or a copy of them).
NDIS_STATUS prvhSecOneKeyMappingKey(HmacSecurityContext* s, FlowContext* flow,
                                    const DOT11_CIPHER_KEY_MAPPING_KEY_VALUE* k, const UCHAR* key, ULONG keyLength,
                                    ULONG available) {
  // Deleting for the zero address is answered as done without touching a key. Past this line a
  // zero address can only mean an add, which the per-client branch below relies on.
  if (prvhSecIsZeroMac(k->PeerMacAddr) && k->bDelete) return NDIS_STATUS_SUCCESS;
  // The record's algorithm is the fallback; the active BSS's pairwise cipher replaces it when
  // there is an active entry. The checks below then judge the key by the cipher in use on the
  // link, not by what the request names.
  ULONG cipher = k->AlgorithmId;
  activePairwiseCipher(s, &cipher);
  // A 48-byte field under cipher none is taken as TKIP, so its declared lengths are read by the
  // TKIP rule. This has to come before prvhSecDeclaredKeyLength, which would otherwise accept the
  // field's plain length.
  if (cipher == DOT11_CIPHER_ALGO_NONE && keyLength == 48) cipher = DOT11_CIPHER_ALGO_TKIP;
  ULONG declared = 0;
  // A field that fails its declaration is refused for ciphers other than TKIP and CCMP, deletes
  // included. For those two a delete goes on, since removal needs the peer and direction but no
  // key bytes; `declared` then goes unused because the length check skips deletes.
  if (!prvhSecDeclaredKeyLength(cipher, key, keyLength, &declared)) {
    if (cipher != DOT11_CIPHER_ALGO_TKIP && cipher != DOT11_CIPHER_ALGO_CCMP) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
    if (!k->bDelete) return BREADCRUMB(), NDIS_STATUS_INVALID_DATA;
  }
  if (!k->bDelete && !prvhSecDoesKeyLengthMatchCipher(cipher, declared)) return BREADCRUMB(), NDIS_STATUS_INVALID_DATA;
  // In an independent network a pairwise key is taken for CCMP alone, and this holds for deletes
  // as well.
  if (infrastructureMode(s) == kSecInfrastructureIndependent && cipher != DOT11_CIPHER_ALGO_CCMP)
    return BREADCRUMB(), NDIS_STATUS_INVALID_DATA;
  // No peer address means the context's per-client key and not an entry in the key table. This
  // test must stay ahead of the temporal calls, which look their entry up by peer address.
  if (prvhSecIsZeroMac(k->PeerMacAddr)) return prvhSecAddLegacyKeyUnicast(s, flow, k, key, keyLength);
  if (k->bDelete) return prvhSecRemoveTemporalKeyUnicast(s, flow, k->PeerMacAddr, k->Direction);
  return prvhSecAddTemporalKeyUnicast(s, flow, k, key, keyLength, available, cipher);
}

// hSecHandleDot11CipherKeyMappingKey - OID_DOT11_CIPHER_KEY_MAPPING_KEY (set): walks the
// byte array's records within the information buffer. A CKIP key is handed on with its
// length less the two key-id bytes, in a copy of the record; the OS's buffer is unchanged.
NDIS_STATUS hSecHandleDot11CipherKeyMappingKey(MacService* service, FlowContext* flow, MacEvent* event) {
  OidEventRequest* r = requestOf(service, flow, event);
  if (!r) return BREADCRUMB(), WDRV_STATUS_BAD_ARGUMENT;
  auto* s = reinterpret_cast<HmacSecurityContext*>(service);
  if (!isSetKind(r->kind)) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  // A request of no bytes may come without a buffer: the length checks below answer it.
  if ((!r->buffer && r->bufferLength) || !r->bytesWritten || !r->bytesNeeded)
    return BREADCRUMB(), NDIS_STATUS_BUFFER_OVERFLOW;
  const auto* base = static_cast<const UCHAR*>(r->buffer);
  // A null buffer is let through above when its length is zero, and it is turned away here before
  // `base` is read.
  if (r->bufferLength < offsetof(DOT11_BYTE_ARRAY, ucBuffer)) {
    *r->bytesWritten = 0;
    *r->bytesNeeded = offsetof(DOT11_BYTE_ARRAY, ucBuffer);
    return BREADCRUMB(), NDIS_STATUS_INVALID_LENGTH;
  }
  const ULONG bytes = prvhSecReadU32(base + offsetof(DOT11_BYTE_ARRAY, uNumOfBytes));
  // Cannot wrap, because the buffer was just found to hold at least the array's head.
  const ULONG available = r->bufferLength - offsetof(DOT11_BYTE_ARRAY, ucBuffer);
  if (bytes > available) {
    *r->bytesWritten = 0;
    *r->bytesNeeded = static_cast<ULONG>(offsetof(DOT11_BYTE_ARRAY, ucBuffer)) + bytes;
    return BREADCRUMB(), NDIS_STATUS_INVALID_LENGTH;
  }
  const UCHAR* records = base + offsetof(DOT11_BYTE_ARRAY, ucBuffer);
  NDIS_STATUS status = NDIS_STATUS_SUCCESS;
  ULONG at = 0;
  // `at` never passes `bytes`, so the subtractions below cannot wrap. A tail too short for a
  // record's fixed part, or for the key length it claims, ends the walk: it is counted as consumed
  // and leaves the status as it was. A refused record does not stop the walk, and the status
  // returned is that of the last record handed on.
  while (at < bytes) {
    if (bytes - at < kDot11KeyMappingKeyFixedLength) {
      at = bytes;
      break;
    }
    // Records follow one another by byte length, so one may start at any alignment. The fixed part
    // is copied to a local for that reason, and also so that the CKIP length can be changed
    // without writing to the request.
    DOT11_CIPHER_KEY_MAPPING_KEY_VALUE k{};
    std::memcpy(&k, records + at, kDot11KeyMappingKeyFixedLength);
    const ULONG length = k.usKeyLength;
    // The fixed part was checked above, so the right-hand side is what remains for the key.
    if (length > bytes - at - kDot11KeyMappingKeyFixedLength) {
      at = bytes;
      break;
    }
    const UCHAR* key = records + at + kDot11KeyMappingKeyFixedLength;
    ULONG keyLength = length;
    // The record's own algorithm decides here, before the BSS's cipher is looked up. With a length
    // of 18, keyLength becomes 16 while `available` is still passed as 18; a length of 0 or 1
    // gives 0 and does not wrap.
    if (!k.bDelete && k.AlgorithmId == kSecCipherCkip) {
      keyLength = length >= 2 ? length - 2 : 0;
      k.usKeyLength = static_cast<USHORT>(keyLength);
    }
    status = prvhSecOneKeyMappingKey(s, flow, &k, key, keyLength, length);
    // Advances by the record's full length, not the shortened CKIP one: an 18-byte key moves on by
    // 18, otherwise the next record would be read two bytes early.
    at += kDot11KeyMappingKeyFixedLength + length;
  }
  *r->bytesWritten = at;
  *r->bytesNeeded = at;
  return status;
}

// prvhSecDot11CipherDefaultKey - one default key (`length` bytes of request at `k`).
NDIS_STATUS prvhSecDot11CipherDefaultKey(HmacSecurityContext* s, FlowContext* flow, const UCHAR* buffer, ULONG length,
                                         ULONG* outNeeded) {
  // The caller must supply at least the fixed part, as this copy comes before any length test. OID
  // requests are checked in hSecHandleDot11CipherDefaultKey, and the fake open-none path builds
  // its request to size.
  DOT11_CIPHER_DEFAULT_KEY_VALUE k{};
  std::memcpy(&k, buffer, kDot11DefaultKeyFixedLength);
  *outNeeded = sizeof(DOT11_CIPHER_DEFAULT_KEY_VALUE);
  // The low byte is the key index, 0 to 3, and the top two bits must be clear. So 0x103 passes as
  // index 3, 0x104 fails on its low byte, and 0x40000001 fails on its high bits.
  if ((k.uKeyIndex & 0xFF) > 3 || k.uKeyIndex > 0x3FFFFFFF) return BREADCRUMB(), NDIS_STATUS_INVALID_DATA;
  // A delete carries no key, so its usKeyLength is ignored. For an add, the size needed is
  // reported even when the request is too short for it.
  if (!k.bDelete) {
    *outNeeded = kDot11DefaultKeyFixedLength + k.usKeyLength;
    if (length < *outNeeded) return BREADCRUMB(), NDIS_STATUS_INVALID_LENGTH;
  }
  const UCHAR* key = buffer + kDot11DefaultKeyFixedLength;
  const ULONG keyLength = k.bDelete ? 0 : k.usKeyLength;
  ULONG mode = 0;
  const NDIS_STATUS readMode = prvhSecGetInfrastructureMode(s, &mode);
  if (readMode != NDIS_STATUS_SUCCESS) return BREADCRUMB(), readMode;
  UCHAR address[6];
  std::memcpy(address, k.MacAddr, 6);
  ULONG saMode = SA_MODE_NOT_DEFINED;
  // In this mode the address given is overridden, so the key is handled as one for the broadcast
  // address, whichever peer the request named.
  if (hSecGetBssSaMode(s, &saMode) == NDIS_STATUS_SUCCESS && saMode == SA_MODE_OPEN_WEP_EAP)
    std::memcpy(address, kSecBroadcast, 6);
  if (prvhSecIsZeroMac(address)) {
    if (mode == kSecInfrastructureAuto)
      hSecGetAPMac(s, address);
    else
      std::memcpy(address, kSecBroadcast, 6);
  }
  // The cipher: the candidate BSS's group cipher for a group temporal key.
  ULONG cipher = 0;
  // Stays false, with `cipher` at 0, when there is no candidate entry; the address and cipher
  // choices below both depend on it.
  bool haveCandidate = false;
  UCHAR candidate[6] = {};
  {
    MibLockRequest lock{};
    BssSecurityRecord* record = nullptr;
    BssDescription* description = nullptr;
    if (hSecLockGetBSSEntry(s, nullptr, 1, 1, &lock, &record, &description) == NDIS_STATUS_SUCCESS) {
      haveCandidate = true;
      cipher = record->groupCipher;
      // Cipher and BSSID are copied while the locker is held, as both pointers lead into the
      // table. The locker must also be released before the spin lock is taken and the key
      // operations are called.
      std::memcpy(candidate, description->key.bssid, 6);
      imibReleaseTblLock(s->pMib, &lock);
    }
  }
  // True means `cipher` keeps the candidate's group cipher. False makes the block below replace it
  // with the last unicast cipher.
  bool chosen = false;
  if (prvhSecIsBroadcast(address)) {
    const bool temporal = cipher == DOT11_CIPHER_ALGO_TKIP || cipher == DOT11_CIPHER_ALGO_CCMP || k.AlgorithmId == DOT11_CIPHER_ALGO_TKIP ||
                          k.AlgorithmId == DOT11_CIPHER_ALGO_CCMP;
    // Tells a group temporal key from a WEP default key when both come for the broadcast address.
    // Key fields of 5 or 13 bytes are WEP sizes: under a CCMP group cipher a 5-byte key keeps the
    // broadcast address and goes on to the fallback cipher, while a longer CCMP field is filed
    // under the candidate's BSSID.
    if (haveCandidate && temporal && mode != kSecInfrastructureIndependent &&
        ((keyLength != 5 && keyLength != 13) || k.bDelete)) {
      std::memcpy(address, candidate, 6);
      chosen = true;
    }
  } else if (haveCandidate) {
    chosen = true;
  }
  if (!chosen) {
    KIRQL irql;
    KeAcquireSpinLock(&s->lock.lock, &irql);
    cipher = s->eLastDot11UnicastCipherAlgo[0];
    // Shared-key authentication works with a WEP key, so cipher none is read as WEP here. Without
    // this the broadcast branch below would accept the key with success but not store it.
    if (cipher == DOT11_CIPHER_ALGO_NONE && s->lastAuthType == kVokraAuthSharedKey) cipher = DOT11_CIPHER_ALGO_WEP;
    KeReleaseSpinLock(&s->lock.lock, irql);
  }
  {
    KIRQL irql;
    KeAcquireSpinLock(&s->lock.lock, &irql);
    // Set for WEP40 and WEP104 in an independent BSS and cleared in every other case, the generic
    // WEP value included. It is written before the length checks, so deletes and keys refused
    // below update it too.
    s->pendingIbssWepCipher =
        ((cipher == DOT11_CIPHER_ALGO_WEP40 || cipher == DOT11_CIPHER_ALGO_WEP104) && s->eBssType == kSecBssTypeIndependent) ? cipher
                                                                                                              : 0;
    KeReleaseSpinLock(&s->lock.lock, irql);
  }
  // Deletes skip both checks, having no key bytes to measure.
  if (!k.bDelete) {
    ULONG declared = 0;
    if (!prvhSecDeclaredKeyLength(cipher, key, keyLength, &declared)) {
      if (cipher != DOT11_CIPHER_ALGO_TKIP && cipher != DOT11_CIPHER_ALGO_CCMP) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
      return BREADCRUMB(), NDIS_STATUS_INVALID_DATA;
    }
    if (!prvhSecDoesKeyLengthMatchCipher(cipher, declared)) return BREADCRUMB(), NDIS_STATUS_INVALID_DATA;
  }
  if (prvhSecIsBroadcast(address)) {
    // Default key slots serve WEP, CKIP, and CCMP in an independent network. A broadcast key under
    // another cipher is answered with success and dropped.
    if (!prvhSecIsWepCipher(cipher) && cipher != kSecCipherCkip && !(cipher == DOT11_CIPHER_ALGO_CCMP && mode == kSecInfrastructureIndependent))
      return NDIS_STATUS_SUCCESS;
    // Removal takes the bare index, while the add below receives the whole uKeyIndex with its
    // upper bits.
    if (k.bDelete) return prvhSecRemoveLegacyKey(s, flow, k.uKeyIndex & 0xFF);
    return prvhSecAddLegacyKeyGroupcast(s, flow, k.uKeyIndex, key, keyLength, k.bStatic);
  }
  if (mode == kSecInfrastructureIndependent && cipher != DOT11_CIPHER_ALGO_CCMP) return BREADCRUMB(), NDIS_STATUS_INVALID_DATA;
  // Group temporal keys are removed by address; the key index plays no part.
  if (k.bDelete) return prvhSecRemoveTemporalKeyGroupcast(s, flow, address);
  return prvhSecAddTemporalKeyGroupcast(s, flow, &k, key, keyLength, cipher, address, mode);
}

// hSecHandleDot11CipherDefaultKey - OID_DOT11_CIPHER_DEFAULT_KEY (set).
NDIS_STATUS hSecHandleDot11CipherDefaultKey(MacService* service, FlowContext* flow, MacEvent* event) {
  OidEventRequest* r = requestOf(service, flow, event);
  if (!r) return BREADCRUMB(), WDRV_STATUS_BAD_ARGUMENT;
  if (!isSetKind(r->kind)) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  // A request of no bytes may come without a buffer: the length checks below answer it.
  if ((!r->buffer && r->bufferLength) || !r->bytesWritten || !r->bytesNeeded)
    return BREADCRUMB(), NDIS_STATUS_BUFFER_OVERFLOW;
  // The full structure size is demanded here, deletes included, which covers the fixed part that
  // prvhSecDot11CipherDefaultKey copies unchecked.
  if (r->bufferLength < sizeof(DOT11_CIPHER_DEFAULT_KEY_VALUE)) {
    *r->bytesWritten = 0;
    *r->bytesNeeded = sizeof(DOT11_CIPHER_DEFAULT_KEY_VALUE);
    return BREADCRUMB(), NDIS_STATUS_INVALID_LENGTH;
  }
  ULONG needed = 0;
  const NDIS_STATUS status = prvhSecDot11CipherDefaultKey(reinterpret_cast<HmacSecurityContext*>(service), flow,
                                                          static_cast<const UCHAR*>(r->buffer), r->bufferLength,
                                                          &needed);
  *r->bytesNeeded = needed;
  *r->bytesWritten = status == NDIS_STATUS_INVALID_LENGTH ? 0 : needed;
  return status;
}

// hSecHandleDot11CipherDefaultKeyId - OID_DOT11_CIPHER_DEFAULT_KEY_ID (query and set).
NDIS_STATUS hSecHandleDot11CipherDefaultKeyId(MacService* service, FlowContext* flow, MacEvent* event) {
  OidEventRequest* r = requestOf(service, flow, event);
  if (!r) return BREADCRUMB(), WDRV_STATUS_BAD_ARGUMENT;
  auto* s = reinterpret_cast<HmacSecurityContext*>(service);
  if (!isSetKind(r->kind) && !isQueryKind(r->kind)) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  // A request of no bytes may come without a buffer: the length checks below answer it.
  if ((!r->buffer && r->bufferLength) || !r->bytesWritten || !r->bytesNeeded)
    return BREADCRUMB(), NDIS_STATUS_BUFFER_OVERFLOW;
  if (r->bufferLength < 4) {
    *r->bytesWritten = 0;
    *r->bytesNeeded = 4;
    // The same shortage has two answers: a query lacks room for its result, a set lacks input.
    return BREADCRUMB(), isQueryKind(r->kind) ? NDIS_STATUS_BUFFER_OVERFLOW : NDIS_STATUS_INVALID_LENGTH;
  }
  KIRQL irql;
  if (isQueryKind(r->kind)) {
    KeAcquireSpinLock(&s->lock.lock, &irql);
    // Read under the lock and written to the request's buffer after it, which keeps the locked
    // stretch to a single load.
    const ULONG id = s->ulDefaultKeyId;
    KeReleaseSpinLock(&s->lock.lock, irql);
    std::memcpy(r->buffer, &id, 4);
    *r->bytesWritten = *r->bytesNeeded = 4;
    return NDIS_STATUS_SUCCESS;
  }
  const ULONG id = prvhSecReadU32(static_cast<const UCHAR*>(r->buffer));
  *r->bytesWritten = *r->bytesNeeded = 4;
  // Refused before any state changes; the id also indexes globalKey below, so 3 is the highest
  // allowed.
  if (id > 3) return BREADCRUMB(), NDIS_STATUS_INVALID_DATA;
  ULONG saMode = SA_MODE_NOT_DEFINED;
  hSecGetBssSaMode(s, &saMode);
  bool temporal = false;
  // With RSNA the id may name the group key held for the AP. If the entry's second slot is valid
  // and has this id, it is marked for transmit and the WEP slots and ulDefaultKeyId are left
  // alone; otherwise the request falls through to the WEP defaults.
  if (saMode == SA_MODE_RSNA) {
    UCHAR ap[6];
    MibLockRequest lock{};
    UCHAR* header = nullptr;
    TemporalKeySlot* slots = nullptr;
    // The order matters: `ap` is filled before it is used as the lookup key, and the locker is
    // held only if both calls succeed, which is why its release sits inside this block.
    if (hSecGetAPMac(s, ap) == NDIS_STATUS_SUCCESS &&
        hSecLockGetKeyEntry(s, ap, 0, 1, &lock, &header, &slots) == NDIS_STATUS_SUCCESS) {
      TemporalKeySlot& g = slots[1];
      if ((g.flags & kSecKeyValid) && g.id == id) {
        g.flags |= kSecKeyTransmit;
        // Cleared together with setting the transmit flag, while the locker still protects the
        // slot.
        g.bAlreadySetToImmediate = 0;
        temporal = true;
      }
      imibReleaseTblLock(s->pMib, &lock);
    }
  }
  if (!temporal) {
    KeAcquireSpinLock(&s->lock.lock, &irql);
    // The transmit flag is taken from each valid slot before one gets it back, so no two valid
    // default keys carry it at once.
    for (WepKeySlot& k : s->globalKey)
      if (k.flags & kSecKeyValid) k.flags &= static_cast<UCHAR>(~kSecKeyTransmit);
    // A valid per-client key that already transmits takes precedence over a default key: the
    // request is refused and ulDefaultKeyId keeps its value. This early return has to release the
    // lock itself.
    if ((s->perClientKey.flags & kSecKeyValid) && (s->perClientKey.flags & kSecKeyTransmit)) {
      KeReleaseSpinLock(&s->lock.lock, irql);
      return BREADCRUMB(), NDIS_STATUS_INVALID_DATA;
    }
    WepKeySlot& k = s->globalKey[id];
    if (k.flags & kSecKeyValid) {
      k.installCnt = 0;
      k.flags |= kSecKeyTransmit;
    }
    // The id is recorded even when its slot is empty, so a later query returns it.
    s->ulDefaultKeyId = id;
    KeReleaseSpinLock(&s->lock.lock, irql);
  }
  // Raised with both the table locker and the spin lock released, as the event may send keys down.
  // In other modes the new id is stored without an event.
  if (saMode == SA_MODE_OPEN_WEP || saMode == SA_MODE_OPEN_WEP_EAP || saMode == SA_MODE_RSNA ||
      saMode == SA_MODE_RSNA_IBSS)
    return prvhSecRaiseSaEvent(s, flow, nullptr, 1, SA_EVENT_SET_KEY);
  return NDIS_STATUS_SUCCESS;
}

// hSecHandleEvtReloadDefaults - OID_802_11_RELOAD_DEFAULTS: 0 (the WEP keys) removes the
// per-client and the four default keys.
NDIS_STATUS hSecHandleEvtReloadDefaults(MacService* service, FlowContext* flow, MacEvent* event) {
  OidEventRequest* r = requestOf(service, flow, event);
  if (!r) return BREADCRUMB(), WDRV_STATUS_BAD_ARGUMENT;
  auto* s = reinterpret_cast<HmacSecurityContext*>(service);
  // A request of no bytes may come without a buffer: the length checks below answer it.
  if ((!r->buffer && r->bufferLength) || !r->bytesWritten || !r->bytesNeeded)
    return BREADCRUMB(), NDIS_STATUS_BUFFER_OVERFLOW;
  if (r->bufferLength < 4) {
    *r->bytesWritten = 0;
    *r->bytesNeeded = 4;
    return BREADCRUMB(), NDIS_STATUS_INVALID_LENGTH;
  }
  // A set only: a query's buffer holds nothing to read, and it is answered with nothing.
  if (!isSetKind(r->kind)) {
    *r->bytesWritten = *r->bytesNeeded = 0;
    return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  }
  *r->bytesWritten = *r->bytesNeeded = 4;
  if (prvhSecReadU32(static_cast<const UCHAR*>(r->buffer)) != 0) return BREADCRUMB(), NDIS_STATUS_INVALID_DATA;
  // Each removal is tried even if an earlier one fails, and the last failure becomes the result.
  NDIS_STATUS status = prvhSecRemoveWepPerClient(s, nullptr);
  for (ULONG i = 0; i < kSecWepKeyCount; i++) {
    const NDIS_STATUS st = prvhSecRemoveWepGlobal(s, i, 1, nullptr);
    if (st != NDIS_STATUS_SUCCESS) status = st;
  }
  // One event follows all five removals, and it is raised even when some of them failed.
  prvhSecRaiseSaEventAll(s, flow, SA_EVENT_REMOVE_KEY);
  return status;
}

// hSecHandleEvtIsKeyAbsent - the internal method 0xFF000D01: the u32 cipher in, the
// answer of prvhSecIsKeyAbsent in the first byte out.
NDIS_STATUS hSecHandleEvtIsKeyAbsent(MacService* service, FlowContext* flow, MacEvent* event) {
  OidEventRequest* r = requestOf(service, flow, event);
  if (!r) return BREADCRUMB(), WDRV_STATUS_BAD_ARGUMENT;
  if (r->kind != 6 && r->kind != 7) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  // A request of no bytes may come without a buffer: the length checks below answer it.
  if ((!r->buffer && r->bufferLength) || !r->bytesWritten || !r->bytesNeeded)
    return BREADCRUMB(), NDIS_STATUS_BUFFER_OVERFLOW;
  if (r->bufferLength < 4) {
    *r->bytesWritten = 0;
    *r->bytesNeeded = 4;
    return BREADCRUMB(), NDIS_STATUS_INVALID_LENGTH;
  }
  // Input and output share one buffer but have separate lengths, so room for the answer is checked
  // on its own.
  if (r->outputLength < 1) {
    *r->bytesNeeded = 1;
    return BREADCRUMB(), NDIS_STATUS_BUFFER_OVERFLOW;
  }
  auto* buffer = static_cast<UCHAR*>(r->buffer);
  // The cipher is read in full before its first byte is overwritten by the answer; the other three
  // bytes keep the input.
  buffer[0] = static_cast<UCHAR>(prvhSecIsKeyAbsent(secContextOf(service), prvhSecReadU32(buffer)));
  // This count is optional, unlike bytesWritten and bytesNeeded, which were required above.
  if (r->methodBytesRead) *r->methodBytesRead = 4;
  *r->bytesWritten = 1;
  *r->bytesNeeded = 1;
  return NDIS_STATUS_SUCCESS;
}

// ---- Fake open-none keys -------------------------------------------------------------------

namespace {

constexpr ULONG kSecRegFakeOpenNoneCipherDefaultKeyId = 139;
constexpr ULONG kSecRegStrPibssPeerMacAddress = 5;
constexpr ULONG kSecRegStrFakeOpenNoneKeyMappingKey = 16;
constexpr ULONG kSecRegStrFakeOpenNoneKeyDefaultKey = 17;
constexpr ULONG kSecConnectionPriorityPibss = 4;
// In key bytes, not digits: a registry text of up to 64 digits fits, and a longer one is treated
// as no key.
constexpr ULONG kSecFakeOpenNoneMaxKey = 32;

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // Negative, so that it cannot be mistaken for a digit's value of 0 to 15.
  return -1;
}

// A registry text of hexadecimal digit pairs decoded into `out` (at most `capacity`
// bytes); 0 when the text is empty, odd, too long or holds anything else.
ULONG decodeHex(const RegStrValue* text, UCHAR* out, ULONG capacity) {
  // All lengths are tested before the first digit is read, so the loop stays inside both arrays.
  // The text "0aF3" has length 4 and gives two bytes, 0x0A and 0xF3.
  if (!text || text->length == 0 || text->length % 2 != 0 || text->length > sizeof(text->text) ||
      text->length / 2 > capacity)
    return 0;
  const ULONG n = text->length / 2;
  for (ULONG i = 0; i < n; i++) {
    const int hi = hexValue(text->text[2 * i]), lo = hexValue(text->text[2 * i + 1]);
    if (hi < 0 || lo < 0) {
      // A bad digit late in the text leaves earlier key bytes decoded, so the whole output is
      // wiped. Callers rely on this: they return on 0 without wiping their own buffer.
      prvhSecWipe(out, capacity);
      return 0;
    }
    out[i] = static_cast<UCHAR>(hi << 4 | lo);
  }
  return n;
}

// The BSSID of the active BSS, else of the candidate; false when there is neither.
bool activeOrCandidateBssid(HmacSecurityContext* s, UCHAR* bssid) {
  // The active BSS is tried first. A failed lookup holds no locker, so moving on needs no release.
  for (ULONG which : {kSecBssActive, kSecBssCandidate}) {
    MibLockRequest lock{};
    BssDescription* description = nullptr;
    if (hSecLockGetBSSEntry(s, nullptr, which, 1, &lock, nullptr, &description) != NDIS_STATUS_SUCCESS) continue;
    std::memcpy(bssid, description->key.bssid, 6);
    imibReleaseTblLock(s->pMib, &lock);
    return true;
  }
  return false;
}

}  // namespace

// hSecHandleEvtFakeOpenNoneSetKeys - after association in fake open-none mode: the
// registry's CCMP pairwise and group keys for the peer, built as the OS would set them.
// Both are built in the flow's arena and wiped after use.
NDIS_STATUS hSecHandleEvtFakeOpenNoneSetKeys(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return BREADCRUMB(), WDRV_STATUS_BAD_ARGUMENT;
  HmacSecurityContext* s = secContextOf(service);
  UCHAR peer[6] = {};
  ULONG priority = 0;
  // Priority stays 0 without a table, which selects the branch by BSS type below.
  if (s->pFixedOrdTbl) mibOrdTblGet(s->pFixedOrdTbl, MIB_CONNECTION_PRIORITY, &priority);
  KIRQL irql;
  // The three fields are read under one hold of the lock, so they belong to the same moment, and
  // the lock is gone before the table lookups and key operations.
  KeAcquireSpinLock(&s->lock.lock, &irql);
  const ULONG bssType = s->eBssType;
  const ULONG unicastCipher = s->FakeOpenNoneActualUcastCipher;
  const ULONG multicastCipher = s->FakeOpenNoneActualMcastCipher;
  KeReleaseSpinLock(&s->lock.lock, irql);
  if (priority == kSecConnectionPriorityPibss) {
    const RegStrValue* text = s->pRegStrTbl ? mibRegStrTblGet(s->pRegStrTbl, kSecRegStrPibssPeerMacAddress) : nullptr;
    // Exactly 12 digits are required, giving the six address bytes. A missing or malformed peer is
    // a failure here, whereas finding no BSS in the next branch is success with no keys set.
    if (!text || text->length != 12 || decodeHex(text, peer, sizeof(peer)) != 6) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  } else if (bssType == kSecBssTypeInfrastructure) {
    if (!activeOrCandidateBssid(s, peer)) return NDIS_STATUS_SUCCESS;
  }

  // Used for the pairwise key and then for the group key, so each use must end with a wipe.
  UCHAR key[kSecFakeOpenNoneMaxKey];
  const RegStrValue* pairwiseText =
      s->pRegStrTbl ? mibRegStrTblGet(s->pRegStrTbl, kSecRegStrFakeOpenNoneKeyMappingKey) : nullptr;
  ULONG keyLength = 0;
  // Another cipher, or a text that does not decode, skips the pairwise key and the group key is
  // still tried.
  if (unicastCipher == DOT11_CIPHER_ALGO_CCMP && (keyLength = decodeHex(pairwiseText, key, sizeof(key))) != 0) {
    // Two lengths are kept apart: for 32 digits the CCMP header declares 16 key bytes, while
    // usKeyLength and fieldLength count the header plus those 16.
    const ULONG fieldLength = kDot11KeyAlgoCcmpFixedLength + keyLength;
    auto* field = static_cast<UCHAR*>(fmaAllocate(flow->arena, fieldLength));
    if (!field) {
      // The decoded key sits on the stack, so it is wiped on this exit too.
      prvhSecWipe(key, sizeof(key));
      return BREADCRUMB(), NDIS_STATUS_RESOURCES;
    }
    std::memcpy(field + offsetof(DOT11_KEY_ALGO_CCMP, ulCCMPKeyLength), &keyLength, 4);
    std::memcpy(field + kDot11KeyAlgoCcmpFixedLength, key, keyLength);
    DOT11_CIPHER_KEY_MAPPING_KEY_VALUE k{};
    std::memcpy(k.PeerMacAddr, peer, 6);
    k.AlgorithmId = DOT11_CIPHER_ALGO_CCMP;
    k.Direction = DOT11_DIR_BOTH;
    k.usKeyLength = static_cast<USHORT>(fieldLength);
    // The same path as an OID record, so the active BSS's cipher and the length rules apply. Both
    // lengths are equal because no key-id bytes are set apart.
    const NDIS_STATUS st = prvhSecOneKeyMappingKey(s, flow, &k, field, fieldLength, fieldLength);
    prvhSecWipe(field, fieldLength);
    prvhSecWipe(key, sizeof(key));
    // A refused pairwise key ends the work before the group key, yet the caller sees success; the
    // breadcrumb is the one sign of it.
    if (st != NDIS_STATUS_SUCCESS) return BREADCRUMB(), NDIS_STATUS_SUCCESS;
  }

  const RegStrValue* groupText =
      s->pRegStrTbl ? mibRegStrTblGet(s->pRegStrTbl, kSecRegStrFakeOpenNoneKeyDefaultKey) : nullptr;
  if (multicastCipher != DOT11_CIPHER_ALGO_CCMP || (keyLength = decodeHex(groupText, key, sizeof(key))) == 0)
    return NDIS_STATUS_SUCCESS;
  // Key index 0 is used when there is no registry table.
  ULONG keyId = 0;
  if (s->pRegTbl) mibRegTblGet(s->pRegTbl, kSecRegFakeOpenNoneCipherDefaultKeyId, &keyId);
  // The group key in the CCMP key field, the actual multicast cipher's layout.
  const ULONG fieldLength = kDot11KeyAlgoCcmpFixedLength + keyLength;
  // Matches what prvhSecDot11CipherDefaultKey computes as needed, its fixed part plus usKeyLength,
  // so the request passes the length check exactly.
  const ULONG requestLength = kDot11DefaultKeyFixedLength + fieldLength;
  auto* request = static_cast<UCHAR*>(fmaAllocate(flow->arena, requestLength));
  if (!request) {
    prvhSecWipe(key, sizeof(key));
    return BREADCRUMB(), NDIS_STATUS_RESOURCES;
  }
  DOT11_CIPHER_DEFAULT_KEY_VALUE d{};
  d.Header = NDIS_OBJECT_HEADER{0x80, 1, sizeof(DOT11_CIPHER_DEFAULT_KEY_VALUE)};
  d.uKeyIndex = keyId;
  d.AlgorithmId = DOT11_CIPHER_ALGO_CCMP;
  // A peer still all zero is resolved by prvhSecDot11CipherDefaultKey, to the AP's address in auto
  // mode and to broadcast otherwise.
  std::memcpy(d.MacAddr, peer, 6);
  d.usKeyLength = static_cast<USHORT>(fieldLength);
  std::memcpy(request, &d, kDot11DefaultKeyFixedLength);
  UCHAR* field = request + kDot11DefaultKeyFixedLength;
  std::memcpy(field + offsetof(DOT11_KEY_ALGO_CCMP, ulCCMPKeyLength), &keyLength, 4);
  std::memcpy(field + kDot11KeyAlgoCcmpFixedLength, key, keyLength);
  // From here the request holds the remaining copy, which is wiped after the call whatever its
  // status.
  prvhSecWipe(key, sizeof(key));
  ULONG needed = 0;
  const NDIS_STATUS status = prvhSecDot11CipherDefaultKey(s, flow, request, requestLength, &needed);
  prvhSecWipe(request, requestLength);
  if (status != NDIS_STATUS_SUCCESS) BREADCRUMB();
  return status;
}
