// Keys of the operating system's cipher-key OIDs: the upper key table (temporal keys, one
// record per peer), the WEP slots of the context (four default keys, one per-client key),
// and the key requests they become for the lower MAC.
//
// Locks: the key table and the BSS table through MIB lock requests, the WEP slots under
// the service spin lock; never two at once, and no key command is sent while any is held.
#include <cstring>

#include "platform/ndis/dot11_keys.h"
#include "win_driver/framework/trace.h"
#include "win_driver/lower_mac/core/mmac.h"
#include "win_driver/lower_mac/core/mmac_oids.h"
#include "win_driver/lower_mac/security/msec_keys.h"
#include "win_driver/upper_mac/core/hmac_adl.h"
#include "win_driver/upper_mac/core/hmac_ordinals.h"
#include "win_driver/upper_mac/security/hsec_keys_internal.h"

namespace {

FlowProcessor* lowerOf(HmacSecurityContext* s) {
  return s->head.fp && s->head.fp->adapter ? s->head.fp->adapter->lowerFp : nullptr;
}

// Sends one key command down as a nested lower flow; no lock may be held.
NDIS_STATUS sendToLower(HmacSecurityContext* s, ULONG command, void* buffer, ULONG length) {
  FlowProcessor* lower = lowerOf(s);
  if (!lower) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  ULONG read = 0, needed = 0;
  const NDIS_STATUS status = mmacAlMpSetInformation(lower, command, buffer, length, &read, &needed);
  if (status != NDIS_STATUS_SUCCESS) BREADCRUMB();
  return status;
}

NDIS_STATUS sendDelete(HmacSecurityContext* s, ULONG keyIndex, const UCHAR* address, ULONG flags) {
  KeyDeleteRequest r{};
  r.keyIndex = keyIndex;
  std::memcpy(r.address, address, 6);
  r.flags = flags;
  return sendToLower(s, MMAC_CMD_KEY_DELETE, &r, sizeof(r));
}

}  // namespace

// ---- Temporal keys in the key table ---------------------------------------------------------

// prvhSecInstallImmediateTemporal - sends one temporal slot of `peer` down. No lock held.
NDIS_STATUS prvhSecInstallImmediateTemporal(HmacSecurityContext* s, const TemporalKeySlot* slot, const UCHAR* peer,
                                            UCHAR ckipBits, ULONG group) {
  if (slot->length > sizeof(slot->material)) return BREADCRUMB(), NDIS_STATUS_INVALID_DATA;
  KeySetRequest r{};
  std::memcpy(r.key, slot->material, slot->length);
  r.keyIndex = slot->id;
  r.cipher = slot->cipher;
  r.keyLength = slot->length;
  std::memcpy(r.address, peer, 6);
  if (slot->cipher == kSecCipherCkip) {
    if (ckipBits & kSecSuiteCkipMic) r.flags |= KEY_FLAG_CKIP_MIC;
    if (ckipBits & kSecSuiteCkipKp) r.flags |= KEY_FLAG_CKIP_KP;
  }
  if (slot->flags & kSecKeyTransmit) r.flags |= KEY_FLAG_TX;
  if (slot->flags & kSecKeyRscPresent) {
    r.flags |= KEY_FLAG_RSC_VALID;
    r.receiveCounter = slot->initialRSC;
  }
  if (group) r.flags |= KEY_FLAG_GROUP;
  const NDIS_STATUS status = sendToLower(s, MMAC_CMD_KEY_SET, &r, sizeof(r));
  prvhSecWipe(&r, sizeof(r));
  return status;
}

// The whole record goes (flags 0x10) when the other slot could not serve alone: for the
// pairwise slot a group key that is not the transmit key, for the group slot no pairwise
// key.
void prvhSecInvalidateTemporalKey(HmacSecurityContext* s, TemporalKeySlot* slots, const UCHAR* address,
                                  BOOLEAN pairwise, BOOLEAN* outWhole, KeyDeleteRequest* out) {
  TemporalKeySlot& u = slots[0];
  TemporalKeySlot& g = slots[1];
  bool whole;
  if (pairwise)
    whole = !((g.flags & kSecKeyValid) && (g.flags & kSecKeyTransmit));
  else
    whole = !(u.flags & kSecKeyValid);
  *out = KeyDeleteRequest{};
  std::memcpy(out->address, address, 6);
  if (whole) {
    out->flags = KEY_DEL_ALL;
    u.flags = 0;
    g.flags = 0;
  } else if (pairwise) {
    u.flags = 0;
    out->keyIndex = u.id;
  } else {
    g.flags = 0;
    out->keyIndex = g.id;
    out->flags = KEY_DEL_GROUP;
  }
  if (!(u.flags & kSecKeyValid) && !(g.flags & kSecKeyValid) &&
      mibKeyTblDelete(s->pKeyTbl, address) != NDIS_STATUS_SUCCESS)
    BREADCRUMB();
  if (outWhole) *outWhole = whole ? 1 : 0;
}

namespace {

// Copies a TKIP key field (IV48, TKIP length at 8, MIC length at 12, keys from 16) into a
// slot: the temporal key, then the second Michael key, then the first. The caller checked
// that the field holds 16 + both lengths.
void storeTkip(TemporalKeySlot* slot, const UCHAR* field, ULONG fieldLength) {
  const ULONG tkipLength = prvhSecReadU32(field + 8), micLength = prvhSecReadU32(field + 12);
  if (tkipLength != 16 || micLength != 16) BREADCRUMB();
  std::memset(slot->material, 0, sizeof(slot->material));
  const UCHAR* keys = field + kDot11KeyAlgoTkipMicFixedLength;
  const ULONG available = fieldLength - kDot11KeyAlgoTkipMicFixedLength;
  const ULONG tk = tkipLength < 16 ? tkipLength : 16;
  std::memcpy(slot->material, keys, tk < available ? tk : available);
  if (available >= tkipLength + 16) {
    std::memcpy(slot->material + 16, keys + tkipLength + 8, 8);
    std::memcpy(slot->material + 24, keys + tkipLength, 8);
  }
  slot->length = tkipLength + micLength;
}

}  // namespace

bool prvhSecDeclaredKeyLength(ULONG cipher, const UCHAR* key, ULONG keyLength, ULONG* out) {
  if (cipher == DOT11_CIPHER_ALGO_TKIP) {
    if (keyLength < kDot11KeyAlgoTkipMicFixedLength) return false;
    const ULONG64 sum = static_cast<ULONG64>(prvhSecReadU32(key + 8)) + prvhSecReadU32(key + 12);
    if (sum + kDot11KeyAlgoTkipMicFixedLength > keyLength) return false;
    *out = static_cast<ULONG>(sum);
    return true;
  }
  if (cipher == DOT11_CIPHER_ALGO_CCMP) {
    if (keyLength < kDot11KeyAlgoCcmpFixedLength) return false;
    const ULONG ccmp = prvhSecReadU32(key + 8);
    if (static_cast<ULONG64>(ccmp) + kDot11KeyAlgoCcmpFixedLength > keyLength) return false;
    *out = ccmp;
    return true;
  }
  if (cipher == DOT11_CIPHER_ALGO_NONE || prvhSecIsWepCipher(cipher) || cipher == kSecCipherCkip) {
    *out = keyLength;
    return true;
  }
  return false;
}

bool prvhSecDoesKeyLengthMatchCipher(ULONG cipher, ULONG length) {
  switch (cipher) {
    case DOT11_CIPHER_ALGO_NONE:
    case DOT11_CIPHER_ALGO_WEP40:
    case DOT11_CIPHER_ALGO_WEP104:
    case DOT11_CIPHER_ALGO_WEP:
      return length == 5 || length == 13;
    case DOT11_CIPHER_ALGO_TKIP:
      return length == 32;
    case DOT11_CIPHER_ALGO_CCMP:
      return length == 16;
    case kSecCipherCkip:
      return length == 5 || length == 13 || length == 16;
    default:
      return false;
  }
}

// ---- SA events of the key operations --------------------------------------------------------

// Raises `event` on one BSS entry (by key, else the candidate (which 1) or active (0) one),
// releasing the BSS table unless an action did. No entry: nothing, success.
NDIS_STATUS prvhSecRaiseSaEvent(HmacSecurityContext* s, FlowContext* flow, const MibBssKey* key, ULONG which,
                                ULONG event) {
  SaEventContext e{};
  e.flow = flow;
  e.securityContext = s;
  e.lockMode = 1;
  if (hSecLockGetBSSEntry(s, key, which, 1, &e.lockRequest, &e.securityRecord, &e.bssDescription) != NDIS_STATUS_SUCCESS)
    return NDIS_STATUS_SUCCESS;
  std::memcpy(e.bssid, e.bssDescription->key.bssid, 6);
  const NDIS_STATUS status = hSecSaSetEvt(flow, event, &e, nullptr);
  if (!e.lockReleased) imibReleaseTblLock(s->pMib, &e.lockRequest);
  if (status != NDIS_STATUS_SUCCESS) BREADCRUMB();
  return status;
}

// Raises `event` on every BSS entry of the station port, under one hold of the table.
NDIS_STATUS prvhSecRaiseSaEventAll(HmacSecurityContext* s, FlowContext* flow, ULONG event) {
  MibLockRequest lock{};
  lock.bssTable = s->pBssTbl;
  if (imibAquireTblLock(s->pMib, &lock) != NDIS_STATUS_SUCCESS) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  MibRecordIterator* it = nullptr;
  NDIS_STATUS result = NDIS_STATUS_SUCCESS;
  if (mibBssTblGetAllRecords(s->pBssTbl, ULONG{0}, kMibTypeStationPort, &it) == NDIS_STATUS_SUCCESS && it) {
    void* record = nullptr;
    for (NDIS_STATUS st = mibRecordIteratorMoveFirst(it, &record); st == NDIS_STATUS_SUCCESS && record;
         st = mibRecordIteratorMoveNext(it, &record)) {
      SaEventContext e{};
      e.flow = flow;
      e.securityContext = s;
      e.lockMode = 1;
      e.lockRequest = lock;
      void* d = nullptr;
      void* r = nullptr;
      if (mibBssTblGetFld(s->pBssTbl, kBssFieldDescription, record, &d) != NDIS_STATUS_SUCCESS || !d ||
          mibBssTblGetFld(s->pBssTbl, kBssFieldSecurity, record, &r) != NDIS_STATUS_SUCCESS || !r)
        continue;
      e.bssDescription = static_cast<BssDescription*>(d);
      e.securityRecord = static_cast<BssSecurityRecord*>(r);
      std::memcpy(e.bssid, e.bssDescription->key.bssid, 6);
      const NDIS_STATUS st2 = hSecSaSetEvt(flow, event, &e, nullptr);
      if (st2 != NDIS_STATUS_SUCCESS) result = st2;
      if (e.lockReleased) {  // an action let the table go: the walk cannot go on
        mibRecordIteratorFree(it);
        return result;
      }
    }
    mibRecordIteratorFree(it);
  }
  imibReleaseTblLock(s->pMib, &lock);
  return result;
}

// ---- Pairwise and group temporal keys ---------------------------------------------------------

// prvhSecAddTemporalKeyUnicast - stores a key-mapping key of `cipher` (TKIP, CCMP, CKIP)
// in the peer's pairwise slot and raises SA_EVENT_SET_KEY on the candidate entry.
// `keyLength` is the record's (already checked against `length`, the buffer's bytes).
NDIS_STATUS prvhSecAddTemporalKeyUnicast(HmacSecurityContext* s, FlowContext* flow,
                                         const DOT11_CIPHER_KEY_MAPPING_KEY_VALUE* k, const UCHAR* key,
                                         ULONG keyLength, ULONG available, ULONG cipher) {
  if (k->Direction != DOT11_DIR_BOTH) return BREADCRUMB(), NDIS_STATUS_INVALID_DATA;
  MibLockRequest lock{};
  UCHAR* header = nullptr;
  TemporalKeySlot* slots = nullptr;
  NDIS_STATUS status = hSecLockGetKeyEntry(s, k->PeerMacAddr, 1, 1, &lock, &header, &slots);
  if (status != NDIS_STATUS_SUCCESS) return BREADCRUMB(), status;
  std::memcpy(header, k->PeerMacAddr, 6);
  TemporalKeySlot& u = slots[0];
  u = TemporalKeySlot{};
  u.cipher = cipher;
  u.flags = k->bStatic ? (kSecKeyStatic | kSecKeyTransmit) : (kSecKeyTransmit | kSecKeyRemovable);
  if (cipher == kSecCipherCkip) {
    // The record holds the key id's two bytes before the `keyLength` key bytes.
    if (available < 2) return imibReleaseTblLock(s->pMib, &lock), BREADCRUMB(), NDIS_STATUS_INVALID_DATA;
    u.id = static_cast<ULONG>(key[0] | key[1] << 8);
    u.length = keyLength > available - 2 ? available - 2 : keyLength;
    if (u.length > sizeof(u.material)) u.length = sizeof(u.material);
    std::memcpy(u.material, key + 2, u.length);
  } else if (cipher == DOT11_CIPHER_ALGO_TKIP) {
    u.initialRSC = prvhSecReadIv48(key);
    u.flags |= kSecKeyRscPresent;
    storeTkip(&u, key, keyLength);
  } else if (cipher == DOT11_CIPHER_ALGO_CCMP) {
    u.initialRSC = prvhSecReadIv48(key);
    u.flags |= kSecKeyRscPresent;
    u.length = prvhSecReadU32(key + 8);
    if (u.length > sizeof(u.material)) u.length = sizeof(u.material);
    std::memcpy(u.material, key + kDot11KeyAlgoCcmpFixedLength, u.length);
  } else {
    u.length = keyLength > sizeof(u.material) ? sizeof(u.material) : keyLength;
    std::memcpy(u.material, key, u.length);
  }
  u.flags |= kSecKeyValid;
  imibReleaseTblLock(s->pMib, &lock);
  return prvhSecRaiseSaEvent(s, flow, nullptr, 1, SA_EVENT_SET_KEY);
}

namespace {

// The adapter's own address, asked of the lower MAC.
NDIS_STATUS ownAddress(HmacSecurityContext* s, UCHAR* out) {
  FlowProcessor* lower = lowerOf(s);
  if (!lower) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  ULONG written = 0, needed = 0;
  return mmacAlMpQueryInformation(lower, OID_DOT11_CURRENT_ADDRESS, out, 6, &written, &needed);
}

}  // namespace

// prvhSecAddTemporalKeyGroupcast - stores a default key with a specific address in that
// peer's group slot and raises SA_EVENT_SET_GROUP_KEY on the candidate entry. The key
// field (`keyLength` bytes) lies within the request.
NDIS_STATUS prvhSecAddTemporalKeyGroupcast(HmacSecurityContext* s, FlowContext* flow,
                                           const DOT11_CIPHER_DEFAULT_KEY_VALUE* k, const UCHAR* key,
                                           ULONG keyLength, ULONG cipher, const UCHAR* address, ULONG mode) {
  if (cipher == DOT11_CIPHER_ALGO_CCMP) {
    const ULONG ccmp = keyLength >= kDot11KeyAlgoCcmpFixedLength ? prvhSecReadU32(key + 8) : 0;
    if (keyLength < kDot11KeyAlgoCcmpFixedLength || ccmp > 32 || keyLength < ccmp + kDot11KeyAlgoCcmpFixedLength)
      return BREADCRUMB(), NDIS_STATUS_INVALID_DATA;
  }
  UCHAR own[6] = {};
  const NDIS_STATUS got = ownAddress(s, own);
  if (got != NDIS_STATUS_SUCCESS) return BREADCRUMB(), got;
  MibLockRequest lock{};
  UCHAR* header = nullptr;
  TemporalKeySlot* slots = nullptr;
  NDIS_STATUS status = hSecLockGetKeyEntry(s, address, 1, 1, &lock, &header, &slots);
  if (status != NDIS_STATUS_SUCCESS) return BREADCRUMB(), status;
  std::memcpy(header, address, 6);
  TemporalKeySlot& g = slots[1];
  g = TemporalKeySlot{};
  g.cipher = cipher;
  g.id = k->uKeyIndex & 0xFF;
  // The receive counter is the IV48 field that TKIP and CCMP keys carry before their key;
  // any other key has none (its first bytes are key material).
  const bool counted = (cipher == DOT11_CIPHER_ALGO_CCMP && keyLength >= kDot11KeyAlgoCcmpFixedLength) ||
                       (cipher == DOT11_CIPHER_ALGO_TKIP && keyLength >= kDot11KeyAlgoTkipMicFixedLength);
  if (counted) {
    g.initialRSC = prvhSecReadIv48(key);
    g.flags |= kSecKeyRscPresent;
  }
  g.length = keyLength;
  if (mode == kSecInfrastructureIndependent && std::memcmp(address, own, 6) == 0) g.flags |= kSecKeyTransmit;
  g.flags |= k->bStatic ? kSecKeyStatic : kSecKeyRemovable;
  if (cipher == DOT11_CIPHER_ALGO_TKIP && keyLength >= kDot11KeyAlgoTkipMicFixedLength) {
    storeTkip(&g, key, keyLength);
  } else if (cipher == DOT11_CIPHER_ALGO_CCMP) {
    g.length = prvhSecReadU32(key + 8);
    std::memcpy(g.material, key + kDot11KeyAlgoCcmpFixedLength, g.length);
  } else {
    if (g.length > sizeof(g.material)) g.length = sizeof(g.material);
    std::memcpy(g.material, key, g.length);
  }
  g.flags |= kSecKeyValid;
  imibReleaseTblLock(s->pMib, &lock);
  return prvhSecRaiseSaEvent(s, flow, nullptr, 1, SA_EVENT_SET_GROUP_KEY);
}

namespace {

// Invalidates one slot kind of every record of the key table; the deletes go down after
// the table is released. Returns the last failing send's status.
NDIS_STATUS invalidateAll(HmacSecurityContext* s, ULONG pairwise, ULONG* outCount) {
  KeyDeleteRequest deletes[kMibKeyMaxRecords];
  ULONG count = 0;
  MibLockRequest lock{};
  lock.keyTable = s->pKeyTbl;
  if (imibAquireTblLock(s->pMib, &lock) != NDIS_STATUS_SUCCESS) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  MibRecordIterator* it = nullptr;
  if (mibKeyTblGetAllRecords(s->pKeyTbl, &it) == NDIS_STATUS_SUCCESS && it) {
    void* record = nullptr;
    for (NDIS_STATUS st = mibRecordIteratorMoveFirst(it, &record); st == NDIS_STATUS_SUCCESS && record;
         st = mibRecordIteratorMoveNext(it, &record)) {
      void* header = nullptr;
      void* keys = nullptr;
      if (mibKeyTblGetFld(s->pKeyTbl, 0, record, &header) != NDIS_STATUS_SUCCESS || !header ||
          mibKeyTblGetFld(s->pKeyTbl, 1, record, &keys) != NDIS_STATUS_SUCCESS || !keys)
        continue;
      auto* slots = static_cast<TemporalKeySlot*>(keys);
      const TemporalKeySlot& slot = pairwise ? slots[0] : slots[1];
      if (!(slot.flags & kSecKeyValid) || count >= kMibKeyMaxRecords) continue;
      UCHAR address[6];
      std::memcpy(address, header, 6);
      prvhSecInvalidateTemporalKey(s, slots, address, pairwise, nullptr, &deletes[count++]);
    }
    mibRecordIteratorFree(it);
  }
  imibReleaseTblLock(s->pMib, &lock);
  NDIS_STATUS result = NDIS_STATUS_SUCCESS;
  for (ULONG i = 0; i < count; i++) {
    const NDIS_STATUS st = sendToLower(s, MMAC_CMD_KEY_DELETE, &deletes[i], sizeof(deletes[i]));
    if (st != NDIS_STATUS_SUCCESS) result = st;
  }
  if (outCount) *outCount = count;
  return result;
}

}  // namespace

NDIS_STATUS prvhSecInvalidateAllTemporalKeys(HmacSecurityContext* s, BOOLEAN pairwise) {
  return invalidateAll(s, pairwise, nullptr);
}

// Invalidates the peer's slot of one kind (found under the key table's lock), then sends
// the delete. STATUS_UNSUCCESSFUL when the peer has no record.
NDIS_STATUS prvhSecInvalidatePeerKey(HmacSecurityContext* s, const UCHAR* peer, BOOLEAN pairwise, BOOLEAN* outWhole) {
  MibLockRequest lock{};
  UCHAR* header = nullptr;
  TemporalKeySlot* slots = nullptr;
  const NDIS_STATUS found = hSecLockGetKeyEntry(s, peer, 0, 1, &lock, &header, &slots);
  if (found != NDIS_STATUS_SUCCESS) return found;
  if (!((pairwise ? slots[0] : slots[1]).flags & kSecKeyValid)) {
    imibReleaseTblLock(s->pMib, &lock);
    return NDIS_STATUS_SUCCESS;
  }
  KeyDeleteRequest r{};
  prvhSecInvalidateTemporalKey(s, slots, peer, pairwise, outWhole, &r);
  imibReleaseTblLock(s->pMib, &lock);
  return sendToLower(s, MMAC_CMD_KEY_DELETE, &r, sizeof(r));
}

// prvhSecRemoveKeyTriggerBssid - SA_EVENT_REMOVE_KEY on the BSS entry of `peer` (its
// address, the band of the last attempt and the SSID last applied); no entry, no event.
NDIS_STATUS prvhSecRemoveKeyTriggerBssid(HmacSecurityContext* s, FlowContext* flow, const UCHAR* peer) {
  MibBssKey key{};
  KIRQL irql;
  KeAcquireSpinLock(&s->lock.lock, &irql);
  std::memcpy(key.bssid, peer, 6);
  key.band = s->lastBandAttempedToConnect;
  key.ssidLength = s->lastSsidApplied.uSSIDLength > 32 ? 32 : s->lastSsidApplied.uSSIDLength;
  std::memcpy(key.ssid, s->lastSsidApplied.ucSSID, key.ssidLength);
  KeReleaseSpinLock(&s->lock.lock, irql);
  return prvhSecRaiseSaEvent(s, flow, &key, 0, SA_EVENT_REMOVE_KEY);
}

NDIS_STATUS prvhSecRemoveTemporalKeyUnicast(HmacSecurityContext* s, FlowContext* flow, const UCHAR* peer,
                                            ULONG direction) {
  if (direction != DOT11_DIR_BOTH) return BREADCRUMB(), NDIS_STATUS_INVALID_DATA;
  if (prvhSecIsBroadcast(peer)) {
    const NDIS_STATUS status = prvhSecInvalidateAllTemporalKeys(s, 1);
    prvhSecRaiseSaEventAll(s, flow, SA_EVENT_REMOVE_KEY);
    return status;
  }
  UCHAR whole = 0;
  const NDIS_STATUS status = prvhSecInvalidatePeerKey(s, peer, 1, &whole);
  if (whole) prvhSecRemoveKeyTriggerBssid(s, flow, peer);
  return status;
}

NDIS_STATUS prvhSecRemoveTemporalKeyGroupcast(HmacSecurityContext* s, FlowContext* flow, const UCHAR* peer) {
  UCHAR whole = 0;
  const NDIS_STATUS status = prvhSecInvalidatePeerKey(s, peer, 0, &whole);
  if (whole) prvhSecRemoveKeyTriggerBssid(s, flow, peer);
  return status;
}

// ---- WEP slots ---------------------------------------------------------------------------------

namespace {

// A WEP key in use: valid, the transmit key and, for a default key, installed.
bool prvhSecWepInUse(const WepKeySlot& k, bool isDefault) {
  return (k.flags & kSecKeyValid) && (k.flags & kSecKeyTransmit) && (!isDefault || k.installCnt != 0);
}
// Spin lock held.
UCHAR noWepLeftLocked(const HmacSecurityContext* s) {
  for (const WepKeySlot& k : s->globalKey)
    if (prvhSecWepInUse(k, true)) return 0;
  return prvhSecWepInUse(s->perClientKey, false) ? 0 : 1;
}

}  // namespace

// prvhSecRemoveWepGlobal - removes default key `index` from the lower MAC (forgetting it
// when asked). Takes the spin lock; sends with no lock held.
NDIS_STATUS prvhSecRemoveWepGlobal(HmacSecurityContext* s, ULONG index, BOOLEAN forget, BOOLEAN* outNoneLeft) {
  if (index >= kSecWepKeyCount) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  KIRQL irql;
  KeAcquireSpinLock(&s->lock.lock, &irql);
  WepKeySlot& k = s->globalKey[index];
  if (!(k.flags & kSecKeyValid)) {
    if (outNoneLeft) *outNoneLeft = noWepLeftLocked(s);
    KeReleaseSpinLock(&s->lock.lock, irql);
    return NDIS_STATUS_SUCCESS;
  }
  if (forget) k.flags = 0;
  if (outNoneLeft) *outNoneLeft = noWepLeftLocked(s);
  KeReleaseSpinLock(&s->lock.lock, irql);
  return sendDelete(s, index, kSecBroadcast, KEY_DEL_GROUP);
}

// prvhSecRemoveWepPerClient - forgets the per-client key and deletes it at the active BSS.
NDIS_STATUS prvhSecRemoveWepPerClient(HmacSecurityContext* s, UCHAR* outNoneLeft) {
  KIRQL irql;
  KeAcquireSpinLock(&s->lock.lock, &irql);
  s->perClientKey.flags = 0;
  UCHAR noneLeft = 1;
  for (const WepKeySlot& k : s->globalKey)
    if (prvhSecWepInUse(k, true)) noneLeft = 0;
  KeReleaseSpinLock(&s->lock.lock, irql);
  if (outNoneLeft) *outNoneLeft = noneLeft;
  UCHAR ap[6];
  if (hSecGetAPMac(s, ap) != NDIS_STATUS_SUCCESS || prvhSecIsBroadcast(ap)) return NDIS_STATUS_SUCCESS;
  return sendDelete(s, 0, ap, 0);
}

// prvhSecAddLegacyKeyGroupcast - stores WEP default key `index`; the transmit mark goes
// to the per-client key when valid, else to the default key id's slot. Then
// SA_EVENT_SET_GROUP_KEY on the active entry.
NDIS_STATUS prvhSecAddLegacyKeyGroupcast(HmacSecurityContext* s, FlowContext* flow, ULONG keyIndex, const UCHAR* key,
                                         ULONG keyLength, BOOLEAN isStatic) {
  const ULONG index = keyIndex & 0x3FFFFFFF;
  if (index >= kSecWepKeyCount) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  KIRQL irql;
  KeAcquireSpinLock(&s->lock.lock, &irql);
  WepKeySlot& slot = s->globalKey[index];
  slot.flags = 0;
  slot.installCnt = 0;
  for (WepKeySlot& k : s->globalKey)
    if (k.flags & kSecKeyValid) k.flags &= static_cast<UCHAR>(~kSecKeyTransmit);
  const ULONG id = s->ulDefaultKeyId;
  if (s->perClientKey.flags & kSecKeyValid)
    s->perClientKey.flags |= kSecKeyTransmit;
  else if (id < kSecWepKeyCount && (id == index || (s->globalKey[id].flags & kSecKeyValid)))
    s->globalKey[id].flags |= kSecKeyTransmit;
  if (keyLength > sizeof(slot.material)) {
    KeReleaseSpinLock(&s->lock.lock, irql);
    return BREADCRUMB(), NDIS_STATUS_INVALID_DATA;
  }
  std::memset(slot.material, 0, sizeof(slot.material));
  std::memcpy(slot.material, key, keyLength);
  slot.length = keyLength;
  slot.flags |= static_cast<UCHAR>((isStatic ? kSecKeyStatic : kSecKeyRemovable) | kSecKeyValid);
  KeReleaseSpinLock(&s->lock.lock, irql);
  return prvhSecRaiseSaEvent(s, flow, nullptr, 0, SA_EVENT_SET_GROUP_KEY);
}

// prvhSecAddLegacyKeyUnicast - stores the per-client WEP key, the transmit key from now
// on, and raises SA_EVENT_SET_KEY on the active entry.
NDIS_STATUS prvhSecAddLegacyKeyUnicast(HmacSecurityContext* s, FlowContext* flow,
                                       const DOT11_CIPHER_KEY_MAPPING_KEY_VALUE* k, const UCHAR* key,
                                       ULONG keyLength) {
  if (k->Direction != DOT11_DIR_BOTH) return BREADCRUMB(), NDIS_STATUS_INVALID_DATA;
  KIRQL irql;
  KeAcquireSpinLock(&s->lock.lock, &irql);
  for (WepKeySlot& g : s->globalKey)
    if (g.flags & kSecKeyValid) g.flags &= static_cast<UCHAR>(~kSecKeyTransmit);
  WepKeySlot& p = s->perClientKey;
  p.flags |= kSecKeyTransmit;
  if (keyLength > sizeof(p.material)) {
    KeReleaseSpinLock(&s->lock.lock, irql);
    return BREADCRUMB(), NDIS_STATUS_INVALID_DATA;
  }
  std::memset(p.material, 0, sizeof(p.material));
  std::memcpy(p.material, key, keyLength);
  p.length = keyLength;
  p.installCnt = 0;
  p.flags |= static_cast<UCHAR>(kSecKeyValid | (k->bStatic ? kSecKeyStatic : kSecKeyRemovable));
  KeReleaseSpinLock(&s->lock.lock, irql);
  return prvhSecRaiseSaEvent(s, flow, nullptr, 0, SA_EVENT_SET_KEY);
}

// prvhSecRemoveLegacyKey - removes default key `index` (or, when that slot is empty, the
// per-client key) and reports the removal when no WEP key is left in use.
NDIS_STATUS prvhSecRemoveLegacyKey(HmacSecurityContext* s, FlowContext* flow, ULONG index) {
  if (index >= kSecWepKeyCount) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  KIRQL irql;
  KeAcquireSpinLock(&s->lock.lock, &irql);
  const bool valid = (s->globalKey[index].flags & kSecKeyValid) != 0;
  KeReleaseSpinLock(&s->lock.lock, irql);
  UCHAR noneLeft = 0;
  NDIS_STATUS status;
  if (valid) {
    status = prvhSecRemoveWepGlobal(s, index, 1, &noneLeft);
    if (noneLeft) prvhSecRaiseSaEventAll(s, flow, SA_EVENT_REMOVE_KEY);
  } else {
    status = prvhSecRemoveWepPerClient(s, &noneLeft);
    if (noneLeft) prvhSecRaiseSaEvent(s, flow, nullptr, 0, SA_EVENT_REMOVE_KEY);
  }
  return status;
}

// ---- Installation and removal of a peer's keys ---------------------------------------------------

// prvhSecInstallImmediateWep - sends one WEP slot (a copy taken under the spin lock) as key
// `index` of `address`, the cipher taken from the BSS's record when one is given.
NDIS_STATUS prvhSecInstallImmediateWep(HmacSecurityContext* s, WepKeySlot* slot, ULONG index, const UCHAR* address,
                                       const BssSecurityRecord* bss) {
  KeySetRequest r{};
  ULONG cipher = DOT11_CIPHER_ALGO_WEP;
  if (bss) {
    cipher = bss->pairwiseCipher;
    if (cipher == DOT11_CIPHER_ALGO_NONE) {
      cipher = DOT11_CIPHER_ALGO_WEP40;
    } else if (cipher == kSecCipherCkip || (cipher == DOT11_CIPHER_ALGO_WEP && (bss->ckipBits & kSecCkipBits))) {
      // WEP under Aironet's CKIP bits is CKIP; plain WEP stays WEP.
      cipher = kSecCipherCkip;
      if (bss->ckipBits & kSecSuiteCkipMic) r.flags |= KEY_FLAG_CKIP_MIC;
      if (bss->ckipBits & kSecSuiteCkipKp) r.flags |= KEY_FLAG_CKIP_KP;
    }
  }
  if (slot->length > sizeof(slot->material)) return BREADCRUMB(), NDIS_STATUS_INVALID_DATA;
  if (cipher == DOT11_CIPHER_ALGO_CCMP && slot->length != 0) {
    // An IBSS group key held in a WEP slot: a CCMP key field.
    const ULONG inner = slot->length >= kDot11KeyAlgoCcmpFixedLength ? prvhSecReadU32(slot->material + 8) : 0;
    if (slot->length < kDot11KeyAlgoCcmpFixedLength || inner > slot->length - kDot11KeyAlgoCcmpFixedLength)
      return BREADCRUMB(), NDIS_STATUS_INVALID_DATA;
    r.receiveCounter = prvhSecReadIv48(slot->material);
    r.flags |= KEY_FLAG_RSC_VALID;
    std::memcpy(r.key, slot->material + kDot11KeyAlgoCcmpFixedLength, inner);
    r.keyLength = inner;
    slot->flags |= kSecKeyRemovable;
  } else {
    std::memcpy(r.key, slot->material, slot->length);
    r.keyLength = slot->length;
  }
  r.keyIndex = index;
  r.cipher = cipher;
  if (slot->flags & kSecKeyTransmit) r.flags |= KEY_FLAG_TX;
  std::memcpy(r.address, address, 6);
  if (prvhSecIsBroadcast(address)) r.flags |= KEY_FLAG_GROUP;
  const NDIS_STATUS status = sendToLower(s, MMAC_CMD_KEY_SET, &r, sizeof(r));
  prvhSecWipe(&r, sizeof(r));
  return status;
}

namespace {

// The WEP keys of step 2 of an installation: the per-client key to the peer, then each
// default key not yet installed, stopping at the first failure. Each slot is copied under
// the spin lock and sent after it; a successful send counts the installation. `sent` counts
// the keys sent.
NDIS_STATUS prvhSecInstallWepKeys(HmacSecurityContext* s, const UCHAR* peer, const BssSecurityRecord* bss,
                                  ULONG* sent) {
  NDIS_STATUS status = NDIS_STATUS_SUCCESS;
  *sent = 0;
  KIRQL irql;
  for (LONG i = -1; i < static_cast<LONG>(kSecWepKeyCount); i++) {
    KeAcquireSpinLock(&s->lock.lock, &irql);
    WepKeySlot* live = i < 0 ? &s->perClientKey : &s->globalKey[i];
    const bool send = (live->flags & kSecKeyValid) && (i < 0 || live->installCnt == 0);
    WepKeySlot copy = *live;
    KeReleaseSpinLock(&s->lock.lock, irql);
    if (!send) continue;
    status = prvhSecInstallImmediateWep(s, &copy, i < 0 ? 0 : static_cast<ULONG>(i), i < 0 ? peer : kSecBroadcast, bss);
    KeAcquireSpinLock(&s->lock.lock, &irql);
    if (status == NDIS_STATUS_SUCCESS) ++*sent;
    if (status == NDIS_STATUS_SUCCESS && (live->flags & kSecKeyValid)) {
      live->installCnt++;
      live->flags |= copy.flags & kSecKeyRemovable;
    }
    KeReleaseSpinLock(&s->lock.lock, irql);
    prvhSecWipe(&copy, sizeof(copy));
    if (status != NDIS_STATUS_SUCCESS) break;
  }
  return status;
}

}  // namespace

// hSecSaInstallKey - sends the peer's temporal keys not yet sent, else (or in an IBSS) the
// WEP keys not yet installed. No lock held on entry; the status of the last send.
NDIS_STATUS hSecSaInstallKey(HmacSecurityContext* s, const UCHAR* peer, const BssSecurityRecord* bss) {
  if (!s || !peer || !bss) return BREADCRUMB(), WDRV_STATUS_BAD_ARGUMENT;
  const bool ibss = bss->saMode == SA_MODE_RSNA_IBSS;
  NDIS_STATUS status = NDIS_STATUS_SUCCESS;
  // 1. The temporal slots not yet sent, marked under the key table's lock, sent after it.
  TemporalKeySlot pending[2];
  ULONG pendingGroup[2];
  ULONG pendingCount = 0;
  {
    MibLockRequest lock{};
    UCHAR* header = nullptr;
    TemporalKeySlot* slots = nullptr;
    if (hSecLockGetKeyEntry(s, peer, 0, 1, &lock, &header, &slots) == NDIS_STATUS_SUCCESS) {
      TemporalKeySlot* both[2] = {&slots[0], &slots[1]};
      for (ULONG g = 0; g < 2; g++) {
        if ((both[g]->flags & kSecKeyValid) && !both[g]->bAlreadySetToImmediate) {
          both[g]->bAlreadySetToImmediate = 1;
          pending[pendingCount] = *both[g];
          pendingGroup[pendingCount++] = g;
        }
      }
      imibReleaseTblLock(s->pMib, &lock);
    }
  }
  ULONG unsent = 0;  // bit g: slot kind g failed and is to be sent again
  for (ULONG i = 0; i < pendingCount; i++) {
    status = prvhSecInstallImmediateTemporal(s, &pending[i], peer, bss->ckipBits, pendingGroup[i]);
    if (status != NDIS_STATUS_SUCCESS) unsent |= 1u << pendingGroup[i];
  }
  std::memset(pending, 0, sizeof(pending));
  if (unsent) {
    MibLockRequest lock{};
    UCHAR* header = nullptr;
    TemporalKeySlot* slots = nullptr;
    if (hSecLockGetKeyEntry(s, peer, 0, 1, &lock, &header, &slots) == NDIS_STATUS_SUCCESS) {
      if (unsent & 1) slots[0].bAlreadySetToImmediate = 0;
      if (unsent & 2) slots[1].bAlreadySetToImmediate = 0;
      imibReleaseTblLock(s->pMib, &lock);
    }
  }
  // 2. The WEP keys.
  if (pendingCount == 0 || ibss) {
    ULONG sent = 0;
    status = prvhSecInstallWepKeys(s, peer, bss, &sent);
    // A WEP key now serves the peer: its temporal keys go. With none sent (an RSNA link whose
    // keys are all down already) the peer's keys stay.
    if (!ibss && sent) {
      UCHAR whole = 0;
      prvhSecInvalidatePeerKey(s, peer, 1, &whole);
      if (!whole) prvhSecInvalidatePeerKey(s, peer, 0, nullptr);
    }
  } else if (status == NDIS_STATUS_SUCCESS) {
    for (ULONG i = 0; i < kSecWepKeyCount; i++) prvhSecRemoveWepGlobal(s, i, 1, nullptr);
  }
  return status;
}

// hSecSaInstallNullKey - before 802.1X: removable default keys become null keys, a null
// WEP key goes down for each index, and the peer's pairwise (and, with privacy, group)
// slot becomes a null key of the match's pairwise cipher, sent at once.
NDIS_STATUS hSecSaInstallNullKey(HmacSecurityContext* s, const UCHAR* peer, const SecMatchResult* match,
                                 UCHAR privacy) {
  if (!s || !peer || !match) return BREADCRUMB(), WDRV_STATUS_BAD_ARGUMENT;
  // A match without a pairwise cipher (802.1X over an open link) gets a WEP null key, as the
  // WEP slots do.
  const ULONG pairwiseCipher = match->pairwiseCipher == DOT11_CIPHER_ALGO_NONE ? DOT11_CIPHER_ALGO_WEP40
                                                                              : match->pairwiseCipher;
  KIRQL irql;
  KeAcquireSpinLock(&s->lock.lock, &irql);
  for (WepKeySlot& k : s->globalKey) {
    if (!(k.flags & kSecKeyRemovable)) continue;
    prvhSecWipe(k.material, sizeof(k.material));
    k.length = 0;
    k.installCnt = 1;
    k.flags |= kSecKeyValid;
  }
  KeReleaseSpinLock(&s->lock.lock, irql);
  NDIS_STATUS status = NDIS_STATUS_SUCCESS;
  for (ULONG i = 0; i < kSecWepKeyCount; i++) {
    WepKeySlot nullKey{};
    const NDIS_STATUS st = prvhSecInstallImmediateWep(s, &nullKey, i, kSecBroadcast, nullptr);
    if (st != NDIS_STATUS_SUCCESS) status = st;
  }
  TemporalKeySlot slots[2];
  ULONG count = 0;
  {
    MibLockRequest lock{};
    UCHAR* header = nullptr;
    TemporalKeySlot* record = nullptr;
    const NDIS_STATUS got = hSecLockGetKeyEntry(s, peer, 1, 1, &lock, &header, &record);
    if (got != NDIS_STATUS_SUCCESS) return BREADCRUMB(), got;
    std::memcpy(header, peer, 6);
    TemporalKeySlot* both[2] = {&record[0], &record[1]};
    for (ULONG g = 0; g < (privacy ? 2u : 1u); g++) {
      *both[g] = TemporalKeySlot{};
      both[g]->cipher = pairwiseCipher;
      both[g]->flags = kSecKeyValid;
      both[g]->bAlreadySetToImmediate = 1;
      slots[count++] = *both[g];
    }
    imibReleaseTblLock(s->pMib, &lock);
  }
  for (ULONG g = 0; g < count; g++) {
    const NDIS_STATUS st = prvhSecInstallImmediateTemporal(s, &slots[g], peer, 0, g);
    if (st != NDIS_STATUS_SUCCESS) status = st;
  }
  return status;
}

// hSecSaRemoveKey - removes the peer's keys; the default WEP keys too unless kept, each
// going from the lower MAC when its last installation is removed.
NDIS_STATUS hSecSaRemoveKey(HmacSecurityContext* s, const UCHAR* peer, BOOLEAN keepWepDefaults) {
  if (!s || !peer) return BREADCRUMB(), WDRV_STATUS_BAD_ARGUMENT;
  NDIS_STATUS status = NDIS_STATUS_SUCCESS;
  UCHAR whole = 0;
  NDIS_STATUS st = prvhSecInvalidatePeerKey(s, peer, 1, &whole);
  if (st == NDIS_STATUS_SUCCESS && !whole) st = prvhSecInvalidatePeerKey(s, peer, 0, nullptr);
  KIRQL irql;
  KeAcquireSpinLock(&s->lock.lock, &irql);
  const bool perClient = (s->perClientKey.flags & kSecKeyValid) != 0;
  KeReleaseSpinLock(&s->lock.lock, irql);
  if (perClient) status = prvhSecRemoveWepPerClient(s, nullptr);
  if (!keepWepDefaults) {
    const NDIS_STATUS wep = prvhSecReleaseWepDefaults(s);
    if (wep != NDIS_STATUS_SUCCESS) status = wep;
  }
  return status;
}

// prvhSecReleaseWepDefaults - counts one installation off each default key; a key whose
// last installation goes is deleted from the lower MAC (and forgotten when it is a null key
// or, unless kept, removable). The keys are chosen under the spin lock and deleted after
// releasing it.
NDIS_STATUS prvhSecReleaseWepDefaults(HmacSecurityContext* s, BOOLEAN forgetRemovable) {
  ULONG remove[kSecWepKeyCount];
  ULONG forget[kSecWepKeyCount];
  ULONG count = 0;
  KIRQL irql;
  KeAcquireSpinLock(&s->lock.lock, &irql);
  for (ULONG i = 0; i < kSecWepKeyCount; i++) {
    WepKeySlot& k = s->globalKey[i];
    if (k.installCnt == 1) {
      k.installCnt = 0;
      remove[count] = i;
      forget[count++] = (k.length == 0 || (forgetRemovable && (k.flags & kSecKeyRemovable))) ? 1 : 0;
    } else if (k.installCnt > 1) {
      k.installCnt--;
    }
  }
  KeReleaseSpinLock(&s->lock.lock, irql);
  NDIS_STATUS status = NDIS_STATUS_SUCCESS;
  for (ULONG i = 0; i < count; i++) {
    const NDIS_STATUS st = prvhSecRemoveWepGlobal(s, remove[i], forget[i], nullptr);
    if (st != NDIS_STATUS_SUCCESS) status = st;
  }
  return status;
}

// prvhSecRemoveAllKeys - every temporal key, default key and the per-client key, then
// SA_EVENT_REMOVE_KEY on every BSS entry.
NDIS_STATUS prvhSecRemoveAllKeys(HmacSecurityContext* s, FlowContext* flow) {
  NDIS_STATUS status = prvhSecInvalidateAllTemporalKeys(s, 1);
  const NDIS_STATUS group = prvhSecInvalidateAllTemporalKeys(s, 0);
  if (group != NDIS_STATUS_SUCCESS) status = group;
  for (ULONG i = 0; i < kSecWepKeyCount; i++) {
    const NDIS_STATUS st = prvhSecRemoveWepGlobal(s, i, 1, nullptr);
    if (st != NDIS_STATUS_SUCCESS) status = st;
  }
  const NDIS_STATUS pc = prvhSecRemoveWepPerClient(s, nullptr);
  if (pc != NDIS_STATUS_SUCCESS) status = pc;
  if (prvhSecRaiseSaEventAll(s, flow, SA_EVENT_REMOVE_KEY) != NDIS_STATUS_SUCCESS) BREADCRUMB();
  return status;
}

// hSecSetGlobalKeyRemovable (SA action): every valid default key becomes removable.
NDIS_STATUS hSecSetGlobalKeyRemovable(FlowContext*, SaEventContext* e, void*) {
  if (!e || !e->securityContext) return BREADCRUMB(), WDRV_STATUS_BAD_ARGUMENT;
  HmacSecurityContext* s = e->securityContext;
  KIRQL irql;
  KeAcquireSpinLock(&s->lock.lock, &irql);
  for (WepKeySlot& k : s->globalKey)
    if (k.flags & kSecKeyValid) k.flags |= kSecKeyRemovable;
  KeReleaseSpinLock(&s->lock.lock, irql);
  return NDIS_STATUS_SUCCESS;
}

// prvhSecIsKeyAbsent - 1 when no key of `cipher` is usable for transmission (valid and
// marked 0x80): for a WEP cipher a default or the per-client key, for any cipher a slot
// of the key table.
NDIS_STATUS prvhSecIsKeyAbsent(HmacSecurityContext* s, ULONG cipher) {
  bool present = false;
  if (prvhSecIsWepCipher(cipher)) {
    KIRQL irql;
    KeAcquireSpinLock(&s->lock.lock, &irql);
    for (const WepKeySlot& k : s->globalKey) present |= prvhSecWepInUse(k, false);
    present |= prvhSecWepInUse(s->perClientKey, false);
    KeReleaseSpinLock(&s->lock.lock, irql);
  }
  MibLockRequest lock{};
  lock.keyTable = s->pKeyTbl;
  if (!present && s->pKeyTbl && imibAquireTblLock(s->pMib, &lock) == NDIS_STATUS_SUCCESS) {
    MibRecordIterator* it = nullptr;
    if (mibKeyTblGetAllRecords(s->pKeyTbl, &it) == NDIS_STATUS_SUCCESS && it) {
      void* record = nullptr;
      for (NDIS_STATUS st = mibRecordIteratorMoveFirst(it, &record); st == NDIS_STATUS_SUCCESS && record && !present;
           st = mibRecordIteratorMoveNext(it, &record)) {
        void* keys = nullptr;
        if (mibKeyTblGetFld(s->pKeyTbl, 1, record, &keys) != NDIS_STATUS_SUCCESS || !keys) continue;
        for (ULONG g = 0; g < 2; g++) {
          const TemporalKeySlot& k = static_cast<const TemporalKeySlot*>(keys)[g];
          present |= (k.flags & kSecKeyValid) && (k.flags & kSecKeyTransmit) && k.cipher == cipher;
        }
      }
      mibRecordIteratorFree(it);
    }
    imibReleaseTblLock(s->pMib, &lock);
  }
  return present ? 0 : 1;
}

