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
#include "win_driver/upper_mac/security/hsec_internal.h"

namespace {

constexpr ULONG kSecCipherCkip = 0x80010000;
constexpr UCHAR kSecCkipBits = kSecSuiteCkipMic | kSecSuiteCkipKp;
// The desired policy's infrastructure modes.
constexpr ULONG kSecInfrastructureIndependent = 0;
constexpr ULONG kSecInfrastructureBss = 1;
constexpr ULONG kSecInfrastructureAuto = 2;
constexpr ULONG kSecBssTypeIndependent = 2;

constexpr UCHAR kBroadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

bool isBroadcast(const UCHAR* a) { return std::memcmp(a, kBroadcast, 6) == 0; }
bool isZeroMac(const UCHAR* a) {
  static constexpr UCHAR kZero[6] = {};
  return std::memcmp(a, kZero, 6) == 0;
}
bool isWepCipher(ULONG c) { return c == DOT11_CIPHER_ALGO_WEP40 || c == DOT11_CIPHER_ALGO_WEP104 || c == DOT11_CIPHER_ALGO_WEP; }

ULONG readU32(const UCHAR* p) {
  ULONG v;
  std::memcpy(&v, p, 4);
  return v;
}
ULONG64 readIv48(const UCHAR* p) {
  ULONG64 v = 0;
  for (int i = 5; i >= 0; i--) v = v << 8 | p[i];
  return v;
}

// Clears key material that leaves scope.
void wipe(void* p, SIZE_T n) {
  volatile UCHAR* b = static_cast<volatile UCHAR*>(p);
  while (n--) *b++ = 0;
}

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
  return sendToLower(s, MMAC_CMD_KEY_SET, &r, sizeof(r));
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
  const ULONG tkipLength = readU32(field + 8), micLength = readU32(field + 12);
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

// The declared key length of a key field by cipher; false when the field does not hold
// the lengths it declares (or the cipher has no rule).
bool declaredLength(ULONG cipher, const UCHAR* key, ULONG keyLength, ULONG* out) {
  if (cipher == DOT11_CIPHER_ALGO_TKIP) {
    if (keyLength < kDot11KeyAlgoTkipMicFixedLength) return false;
    const ULONG64 sum = static_cast<ULONG64>(readU32(key + 8)) + readU32(key + 12);
    if (sum + kDot11KeyAlgoTkipMicFixedLength > keyLength) return false;
    *out = static_cast<ULONG>(sum);
    return true;
  }
  if (cipher == DOT11_CIPHER_ALGO_CCMP) {
    if (keyLength < kDot11KeyAlgoCcmpFixedLength) return false;
    const ULONG ccmp = readU32(key + 8);
    if (static_cast<ULONG64>(ccmp) + kDot11KeyAlgoCcmpFixedLength > keyLength) return false;
    *out = ccmp;
    return true;
  }
  if (cipher == DOT11_CIPHER_ALGO_NONE || isWepCipher(cipher) || cipher == kSecCipherCkip) {
    *out = keyLength;
    return true;
  }
  return false;
}

}  // namespace

// prvhSecDoesKeyLengthMatchCipher - the key lengths each cipher takes, in bytes.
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
    u.initialRSC = readIv48(key);
    u.flags |= kSecKeyRscPresent;
    storeTkip(&u, key, keyLength);
  } else if (cipher == DOT11_CIPHER_ALGO_CCMP) {
    u.initialRSC = readIv48(key);
    u.flags |= kSecKeyRscPresent;
    u.length = readU32(key + 8);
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
    const ULONG ccmp = keyLength >= kDot11KeyAlgoCcmpFixedLength ? readU32(key + 8) : 0;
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
  if (keyLength == 16 || keyLength == 32) {
    g.initialRSC = readIv48(key);
    g.flags |= kSecKeyRscPresent;
  }
  g.length = keyLength;
  if (mode == kSecInfrastructureIndependent && std::memcmp(address, own, 6) == 0) g.flags |= kSecKeyTransmit;
  g.flags |= k->bStatic ? kSecKeyStatic : kSecKeyRemovable;
  if (cipher == DOT11_CIPHER_ALGO_TKIP && keyLength >= kDot11KeyAlgoTkipMicFixedLength) {
    storeTkip(&g, key, keyLength);
  } else if (cipher == DOT11_CIPHER_ALGO_CCMP) {
    g.length = readU32(key + 8);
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
  if (isBroadcast(peer)) {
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
bool wepInUse(const WepKeySlot& k, bool isDefault) {
  return (k.flags & kSecKeyValid) && (k.flags & kSecKeyTransmit) && (!isDefault || k.installCnt != 0);
}
// Spin lock held.
UCHAR noWepLeftLocked(const HmacSecurityContext* s) {
  for (const WepKeySlot& k : s->globalKey)
    if (wepInUse(k, true)) return 0;
  return wepInUse(s->perClientKey, false) ? 0 : 1;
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
  return sendDelete(s, index, kBroadcast, KEY_DEL_GROUP);
}

// prvhSecRemoveWepPerClient - forgets the per-client key and deletes it at the active BSS.
NDIS_STATUS prvhSecRemoveWepPerClient(HmacSecurityContext* s, UCHAR* outNoneLeft) {
  KIRQL irql;
  KeAcquireSpinLock(&s->lock.lock, &irql);
  s->perClientKey.flags = 0;
  UCHAR noneLeft = 1;
  for (const WepKeySlot& k : s->globalKey)
    if (wepInUse(k, true)) noneLeft = 0;
  KeReleaseSpinLock(&s->lock.lock, irql);
  if (outNoneLeft) *outNoneLeft = noneLeft;
  UCHAR ap[6];
  if (hSecGetAPMac(s, ap) != NDIS_STATUS_SUCCESS || isBroadcast(ap)) return NDIS_STATUS_SUCCESS;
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

// ---- The key OIDs ------------------------------------------------------------------------------

namespace {

bool isSetKind(USHORT kind) { return kind == 2 || kind == 5; }
bool isQueryKind(USHORT kind) { return kind == 1 || kind == 4; }

OidEventRequest* requestOf(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event) || !event->data || event->length < sizeof(OidEventRequest))
    return nullptr;
  return static_cast<OidEventRequest*>(event->data);
}

ULONG infrastructureMode(HmacSecurityContext* s) {
  ULONG mode = kSecInfrastructureBss;
  if (prvhSecGetInfrastructureMode(s, &mode) != NDIS_STATUS_SUCCESS) return kSecInfrastructureBss;
  return mode;
}

// The pairwise cipher of the active BSS's association record, when there is one.
bool activePairwiseCipher(HmacSecurityContext* s, ULONG* out) {
  MibLockRequest lock{};
  BssSecurityRecord* record = nullptr;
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
  if (isZeroMac(k->PeerMacAddr) && k->bDelete) return NDIS_STATUS_SUCCESS;
  ULONG cipher = k->AlgorithmId;
  activePairwiseCipher(s, &cipher);
  if (cipher == DOT11_CIPHER_ALGO_NONE && keyLength == 48) cipher = DOT11_CIPHER_ALGO_TKIP;
  ULONG declared = 0;
  if (!declaredLength(cipher, key, keyLength, &declared)) {
    if (cipher != DOT11_CIPHER_ALGO_TKIP && cipher != DOT11_CIPHER_ALGO_CCMP) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
    if (!k->bDelete) return BREADCRUMB(), NDIS_STATUS_INVALID_DATA;
  }
  if (!k->bDelete && !prvhSecDoesKeyLengthMatchCipher(cipher, declared)) return BREADCRUMB(), NDIS_STATUS_INVALID_DATA;
  if (infrastructureMode(s) == kSecInfrastructureIndependent && cipher != DOT11_CIPHER_ALGO_CCMP)
    return BREADCRUMB(), NDIS_STATUS_INVALID_DATA;
  if (isZeroMac(k->PeerMacAddr)) return prvhSecAddLegacyKeyUnicast(s, flow, k, key, keyLength);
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
  if (!r->buffer || !r->bytesWritten || !r->bytesNeeded) return BREADCRUMB(), NDIS_STATUS_BUFFER_OVERFLOW;
  const auto* base = static_cast<const UCHAR*>(r->buffer);
  if (r->bufferLength < offsetof(DOT11_BYTE_ARRAY, ucBuffer)) {
    *r->bytesWritten = 0;
    *r->bytesNeeded = offsetof(DOT11_BYTE_ARRAY, ucBuffer);
    return BREADCRUMB(), NDIS_STATUS_INVALID_LENGTH;
  }
  const ULONG bytes = readU32(base + offsetof(DOT11_BYTE_ARRAY, uNumOfBytes));
  const ULONG available = r->bufferLength - offsetof(DOT11_BYTE_ARRAY, ucBuffer);
  if (bytes > available) {
    *r->bytesWritten = 0;
    *r->bytesNeeded = static_cast<ULONG>(offsetof(DOT11_BYTE_ARRAY, ucBuffer)) + bytes;
    return BREADCRUMB(), NDIS_STATUS_INVALID_LENGTH;
  }
  const UCHAR* records = base + offsetof(DOT11_BYTE_ARRAY, ucBuffer);
  NDIS_STATUS status = NDIS_STATUS_SUCCESS;
  ULONG at = 0;
  while (at < bytes) {
    if (bytes - at < kDot11KeyMappingKeyFixedLength) {
      at = bytes;
      break;
    }
    DOT11_CIPHER_KEY_MAPPING_KEY_VALUE k{};
    std::memcpy(&k, records + at, kDot11KeyMappingKeyFixedLength);
    const ULONG length = k.usKeyLength;
    if (length > bytes - at - kDot11KeyMappingKeyFixedLength) {
      at = bytes;
      break;
    }
    const UCHAR* key = records + at + kDot11KeyMappingKeyFixedLength;
    ULONG keyLength = length;
    if (!k.bDelete && k.AlgorithmId == kSecCipherCkip) {
      keyLength = length >= 2 ? length - 2 : 0;
      k.usKeyLength = static_cast<USHORT>(keyLength);
    }
    status = prvhSecOneKeyMappingKey(s, flow, &k, key, keyLength, length);
    at += kDot11KeyMappingKeyFixedLength + length;
  }
  *r->bytesWritten = at;
  *r->bytesNeeded = at;
  return status;
}

// prvhSecDot11CipherDefaultKey - one default key (`length` bytes of request at `k`).
NDIS_STATUS prvhSecDot11CipherDefaultKey(HmacSecurityContext* s, FlowContext* flow, const UCHAR* buffer, ULONG length,
                                         ULONG* outNeeded) {
  DOT11_CIPHER_DEFAULT_KEY_VALUE k{};
  std::memcpy(&k, buffer, kDot11DefaultKeyFixedLength);
  *outNeeded = sizeof(DOT11_CIPHER_DEFAULT_KEY_VALUE);
  if ((k.uKeyIndex & 0xFF) > 3 || k.uKeyIndex > 0x3FFFFFFF) return BREADCRUMB(), NDIS_STATUS_INVALID_DATA;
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
  if (hSecGetBssSaMode(s, &saMode) == NDIS_STATUS_SUCCESS && saMode == SA_MODE_OPEN_WEP_EAP)
    std::memcpy(address, kBroadcast, 6);
  if (isZeroMac(address)) {
    if (mode == kSecInfrastructureAuto)
      hSecGetAPMac(s, address);
    else
      std::memcpy(address, kBroadcast, 6);
  }
  // The cipher: the candidate BSS's group cipher for a group temporal key.
  ULONG cipher = 0;
  bool haveCandidate = false;
  UCHAR candidate[6] = {};
  {
    MibLockRequest lock{};
    BssSecurityRecord* record = nullptr;
    BssDescription* description = nullptr;
    if (hSecLockGetBSSEntry(s, nullptr, 1, 1, &lock, &record, &description) == NDIS_STATUS_SUCCESS) {
      haveCandidate = true;
      cipher = record->groupCipher;
      std::memcpy(candidate, description->key.bssid, 6);
      imibReleaseTblLock(s->pMib, &lock);
    }
  }
  bool chosen = false;
  if (isBroadcast(address)) {
    const bool temporal = cipher == DOT11_CIPHER_ALGO_TKIP || cipher == DOT11_CIPHER_ALGO_CCMP || k.AlgorithmId == DOT11_CIPHER_ALGO_TKIP ||
                          k.AlgorithmId == DOT11_CIPHER_ALGO_CCMP;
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
    if (cipher == DOT11_CIPHER_ALGO_NONE && s->lastAuthType == kVokraAuthSharedKey) cipher = DOT11_CIPHER_ALGO_WEP;
    KeReleaseSpinLock(&s->lock.lock, irql);
  }
  {
    KIRQL irql;
    KeAcquireSpinLock(&s->lock.lock, &irql);
    s->pendingIbssWepCipher =
        ((cipher == DOT11_CIPHER_ALGO_WEP40 || cipher == DOT11_CIPHER_ALGO_WEP104) && s->eBssType == kSecBssTypeIndependent) ? cipher
                                                                                                              : 0;
    KeReleaseSpinLock(&s->lock.lock, irql);
  }
  if (!k.bDelete) {
    ULONG declared = 0;
    if (!declaredLength(cipher, key, keyLength, &declared)) {
      if (cipher != DOT11_CIPHER_ALGO_TKIP && cipher != DOT11_CIPHER_ALGO_CCMP) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
      return BREADCRUMB(), NDIS_STATUS_INVALID_DATA;
    }
    if (!prvhSecDoesKeyLengthMatchCipher(cipher, declared)) return BREADCRUMB(), NDIS_STATUS_INVALID_DATA;
  }
  if (isBroadcast(address)) {
    if (!isWepCipher(cipher) && cipher != kSecCipherCkip && !(cipher == DOT11_CIPHER_ALGO_CCMP && mode == kSecInfrastructureIndependent))
      return NDIS_STATUS_SUCCESS;
    if (k.bDelete) return prvhSecRemoveLegacyKey(s, flow, k.uKeyIndex & 0xFF);
    return prvhSecAddLegacyKeyGroupcast(s, flow, k.uKeyIndex, key, keyLength, k.bStatic);
  }
  if (mode == kSecInfrastructureIndependent && cipher != DOT11_CIPHER_ALGO_CCMP) return BREADCRUMB(), NDIS_STATUS_INVALID_DATA;
  if (k.bDelete) return prvhSecRemoveTemporalKeyGroupcast(s, flow, address);
  return prvhSecAddTemporalKeyGroupcast(s, flow, &k, key, keyLength, cipher, address, mode);
}

// hSecHandleDot11CipherDefaultKey - OID_DOT11_CIPHER_DEFAULT_KEY (set).
NDIS_STATUS hSecHandleDot11CipherDefaultKey(MacService* service, FlowContext* flow, MacEvent* event) {
  OidEventRequest* r = requestOf(service, flow, event);
  if (!r) return BREADCRUMB(), WDRV_STATUS_BAD_ARGUMENT;
  if (!isSetKind(r->kind)) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  if (!r->buffer || !r->bytesWritten || !r->bytesNeeded) return BREADCRUMB(), NDIS_STATUS_BUFFER_OVERFLOW;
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
  if (!r->buffer || !r->bytesWritten || !r->bytesNeeded) return BREADCRUMB(), NDIS_STATUS_BUFFER_OVERFLOW;
  if (r->bufferLength < 4) {
    *r->bytesWritten = 0;
    *r->bytesNeeded = 4;
    return BREADCRUMB(), isQueryKind(r->kind) ? NDIS_STATUS_BUFFER_OVERFLOW : NDIS_STATUS_INVALID_LENGTH;
  }
  KIRQL irql;
  if (isQueryKind(r->kind)) {
    KeAcquireSpinLock(&s->lock.lock, &irql);
    const ULONG id = s->ulDefaultKeyId;
    KeReleaseSpinLock(&s->lock.lock, irql);
    std::memcpy(r->buffer, &id, 4);
    *r->bytesWritten = *r->bytesNeeded = 4;
    return NDIS_STATUS_SUCCESS;
  }
  const ULONG id = readU32(static_cast<const UCHAR*>(r->buffer));
  *r->bytesWritten = *r->bytesNeeded = 4;
  if (id > 3) return BREADCRUMB(), NDIS_STATUS_INVALID_DATA;
  ULONG saMode = SA_MODE_NOT_DEFINED;
  hSecGetBssSaMode(s, &saMode);
  bool temporal = false;
  if (saMode == SA_MODE_RSNA) {
    UCHAR ap[6];
    MibLockRequest lock{};
    UCHAR* header = nullptr;
    TemporalKeySlot* slots = nullptr;
    if (hSecGetAPMac(s, ap) == NDIS_STATUS_SUCCESS &&
        hSecLockGetKeyEntry(s, ap, 0, 1, &lock, &header, &slots) == NDIS_STATUS_SUCCESS) {
      TemporalKeySlot& g = slots[1];
      if ((g.flags & kSecKeyValid) && g.id == id) {
        g.flags |= kSecKeyTransmit;
        g.bAlreadySetToImmediate = 0;
        temporal = true;
      }
      imibReleaseTblLock(s->pMib, &lock);
    }
  }
  if (!temporal) {
    KeAcquireSpinLock(&s->lock.lock, &irql);
    for (WepKeySlot& k : s->globalKey)
      if (k.flags & kSecKeyValid) k.flags &= static_cast<UCHAR>(~kSecKeyTransmit);
    if ((s->perClientKey.flags & kSecKeyValid) && (s->perClientKey.flags & kSecKeyTransmit)) {
      KeReleaseSpinLock(&s->lock.lock, irql);
      return BREADCRUMB(), NDIS_STATUS_INVALID_DATA;
    }
    WepKeySlot& k = s->globalKey[id];
    if (k.flags & kSecKeyValid) {
      k.installCnt = 0;
      k.flags |= kSecKeyTransmit;
    }
    s->ulDefaultKeyId = id;
    KeReleaseSpinLock(&s->lock.lock, irql);
  }
  if (saMode == SA_MODE_OPEN_WEP || saMode == SA_MODE_OPEN_WEP_EAP || saMode == SA_MODE_RSNA ||
      saMode == SA_MODE_RSNA_IBSS)
    return prvhSecRaiseSaEvent(s, flow, nullptr, 1, SA_EVENT_SET_KEY);
  return NDIS_STATUS_SUCCESS;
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
    const ULONG inner = slot->length >= kDot11KeyAlgoCcmpFixedLength ? readU32(slot->material + 8) : 0;
    if (slot->length < kDot11KeyAlgoCcmpFixedLength || inner > slot->length - kDot11KeyAlgoCcmpFixedLength)
      return BREADCRUMB(), NDIS_STATUS_INVALID_DATA;
    r.receiveCounter = readIv48(slot->material);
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
  if (isBroadcast(address)) r.flags |= KEY_FLAG_GROUP;
  return sendToLower(s, MMAC_CMD_KEY_SET, &r, sizeof(r));
}

namespace {

// The WEP keys of step 2 of an installation: the per-client key to the peer, then each
// default key not yet installed, stopping at the first failure. Each slot is copied under
// the spin lock and sent after it; a successful send counts the installation.
NDIS_STATUS prvhSecInstallWepKeys(HmacSecurityContext* s, const UCHAR* peer, const BssSecurityRecord* bss) {
  NDIS_STATUS status = NDIS_STATUS_SUCCESS;
  KIRQL irql;
  for (LONG i = -1; i < static_cast<LONG>(kSecWepKeyCount); i++) {
    KeAcquireSpinLock(&s->lock.lock, &irql);
    WepKeySlot* live = i < 0 ? &s->perClientKey : &s->globalKey[i];
    const bool send = (live->flags & kSecKeyValid) && (i < 0 || live->installCnt == 0);
    WepKeySlot copy = *live;
    KeReleaseSpinLock(&s->lock.lock, irql);
    if (!send) continue;
    status = prvhSecInstallImmediateWep(s, &copy, i < 0 ? 0 : static_cast<ULONG>(i), i < 0 ? peer : kBroadcast, bss);
    KeAcquireSpinLock(&s->lock.lock, &irql);
    if (status == NDIS_STATUS_SUCCESS && (live->flags & kSecKeyValid)) {
      live->installCnt++;
      live->flags |= copy.flags & kSecKeyRemovable;
    }
    KeReleaseSpinLock(&s->lock.lock, irql);
    wipe(&copy, sizeof(copy));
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
    status = prvhSecInstallWepKeys(s, peer, bss);
    if (!ibss) {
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
    wipe(k.material, sizeof(k.material));
    k.length = 0;
    k.installCnt = 1;
    k.flags |= kSecKeyValid;
  }
  KeReleaseSpinLock(&s->lock.lock, irql);
  NDIS_STATUS status = NDIS_STATUS_SUCCESS;
  for (ULONG i = 0; i < kSecWepKeyCount; i++) {
    WepKeySlot nullKey{};
    const NDIS_STATUS st = prvhSecInstallImmediateWep(s, &nullKey, i, kBroadcast, nullptr);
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
// or removable). The keys are chosen under the spin lock and deleted after releasing it.
NDIS_STATUS prvhSecReleaseWepDefaults(HmacSecurityContext* s) {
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
      forget[count++] = (k.length == 0 || (k.flags & kSecKeyRemovable)) ? 1 : 0;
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

// hSecHandleEvtReloadDefaults - OID_802_11_RELOAD_DEFAULTS: 0 (the WEP keys) removes the
// per-client and the four default keys.
NDIS_STATUS hSecHandleEvtReloadDefaults(MacService* service, FlowContext* flow, MacEvent* event) {
  OidEventRequest* r = requestOf(service, flow, event);
  if (!r) return BREADCRUMB(), WDRV_STATUS_BAD_ARGUMENT;
  auto* s = reinterpret_cast<HmacSecurityContext*>(service);
  if (!r->buffer || !r->bytesWritten || !r->bytesNeeded) return BREADCRUMB(), NDIS_STATUS_BUFFER_OVERFLOW;
  if (r->bufferLength < 4) {
    *r->bytesWritten = 0;
    *r->bytesNeeded = 4;
    return BREADCRUMB(), NDIS_STATUS_INVALID_LENGTH;
  }
  *r->bytesWritten = *r->bytesNeeded = 4;
  if (readU32(static_cast<const UCHAR*>(r->buffer)) != 0) return BREADCRUMB(), NDIS_STATUS_INVALID_DATA;
  NDIS_STATUS status = prvhSecRemoveWepPerClient(s, nullptr);
  for (ULONG i = 0; i < kSecWepKeyCount; i++) {
    const NDIS_STATUS st = prvhSecRemoveWepGlobal(s, i, 1, nullptr);
    if (st != NDIS_STATUS_SUCCESS) status = st;
  }
  prvhSecRaiseSaEventAll(s, flow, SA_EVENT_REMOVE_KEY);
  return status;
}

// prvhSecIsKeyAbsent - 1 when no key of `cipher` is usable for transmission (valid and
// marked 0x80): for a WEP cipher a default or the per-client key, for any cipher a slot
// of the key table.
NDIS_STATUS prvhSecIsKeyAbsent(HmacSecurityContext* s, ULONG cipher) {
  bool present = false;
  if (isWepCipher(cipher)) {
    KIRQL irql;
    KeAcquireSpinLock(&s->lock.lock, &irql);
    for (const WepKeySlot& k : s->globalKey) present |= wepInUse(k, false);
    present |= wepInUse(s->perClientKey, false);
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

// hSecHandleEvtIsKeyAbsent - the internal method 0xFF000D01: the u32 cipher in, the
// answer of prvhSecIsKeyAbsent in the first byte out.
NDIS_STATUS hSecHandleEvtIsKeyAbsent(MacService* service, FlowContext* flow, MacEvent* event) {
  OidEventRequest* r = requestOf(service, flow, event);
  if (!r) return BREADCRUMB(), WDRV_STATUS_BAD_ARGUMENT;
  if (r->kind != 6 && r->kind != 7) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  if (!r->buffer || !r->bytesWritten || !r->bytesNeeded) return BREADCRUMB(), NDIS_STATUS_BUFFER_OVERFLOW;
  if (r->bufferLength < 4) {
    *r->bytesWritten = 0;
    *r->bytesNeeded = 4;
    return BREADCRUMB(), NDIS_STATUS_INVALID_LENGTH;
  }
  if (r->outputLength < 1) {
    *r->bytesNeeded = 1;
    return BREADCRUMB(), NDIS_STATUS_BUFFER_OVERFLOW;
  }
  auto* buffer = static_cast<UCHAR*>(r->buffer);
  buffer[0] = static_cast<UCHAR>(prvhSecIsKeyAbsent(secContextOf(service), readU32(buffer)));
  if (r->methodBytesRead) *r->methodBytesRead = 4;
  *r->bytesWritten = 1;
  *r->bytesNeeded = 1;
  return NDIS_STATUS_SUCCESS;
}

// Not built yet: the registry keys of the fake open-none mode are not installed.
NDIS_STATUS hSecHandleEvtFakeOpenNoneSetKeys(MacService*, FlowContext*, MacEvent*) { return NDIS_STATUS_SUCCESS; }
