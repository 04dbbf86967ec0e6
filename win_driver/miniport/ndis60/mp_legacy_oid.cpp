// The legacy 802.11 OID handlers: NDIS 5.x records from management tools become native
// 802.11 OIDs (or internal OIDs of the upper MAC) on the upper MAC's OID road, and the
// answers become NDIS 5.x records again. Every caller buffer is read through its length.
#include <cstring>

#include "platform/ndis/dot11.h"
#include "platform/ndis/ndis5_80211.h"
#include "win_driver/framework/memory.h"
#include "win_driver/framework/trace.h"
#include "win_driver/lower_mac/core/hmac_al_calls.h"
#include "win_driver/miniport/ndis60/mp_internal.h"
#include "win_driver/miniport/ndis60/mp_legacy_oid.h"
#include "win_driver/upper_mac/core/hmac.h"
#include "win_driver/upper_mac/core/hmac_pt.h"

namespace {

constexpr ULONG OID_DOT11_CIPHER_DEFAULT_KEY_ID = 0x0E01018A;
constexpr ULONG OID_DOT11_CIPHER_DEFAULT_KEY = 0x0E01018B;
constexpr ULONG OID_DOT11_CIPHER_KEY_MAPPING_KEY = 0x0E01018C;
constexpr ULONG OID_DOT11_PMKID_LIST = 0x0E010280;
constexpr ULONG OID_DOT11_ENUM_ASSOCIATION_INFO = 0x0E01018D;
constexpr ULONG OID_DOT11_DESIRED_BSSID_LIST = 0x0E01017E;
constexpr ULONG OID_DOT11_ENABLED_UNICAST_CIPHER_ALGORITHM = 0x0E010187;
constexpr ULONG OID_DOT11_ENABLED_AUTHENTICATION_ALGORITHM = 0x0E010185;
constexpr ULONG OID_DOT11_DESIRED_BSS_TYPE = 0x0E01017F;
constexpr ULONG OID_DOT11_DESIRED_SSID_LIST_ = 0x0E01017C;
constexpr ULONG OID_DOT11_CONNECT_REQUEST = 0x0E010181;
constexpr ULONG OID_DOT11_DISCONNECT_REQUEST = 0x0E01018E;
constexpr ULONG OID_DOT11_SCAN_REQUEST = 0x0D01030B;
constexpr ULONG kOidIsKeyAbsent = 0xFF000D01;
constexpr ULONG kOidClearAppsData = 0xFF000D03;
constexpr ULONG kOidIsSecurityDefined = 0xFF000D04;
constexpr ULONG kOidSsidGet = 0xFF000614;

constexpr ULONG kCipherNone = 0, kCipherWep40 = 1, kCipherTkip = 2, kCipherCcmp = 4, kCipherWep104 = 5,
                kCipherWep = 0x101, kCipherVendor = 0x80010000;
constexpr ULONG kMaxPmkids = 16;
// The two bounds on adlOidHandler_80211Bssid's growing query: at most four requests and a list of
// at most 16 KiB.
constexpr ULONG kBssidQueryTries = 4;
constexpr ULONG kBssidQueryMaxBytes = 16384;

// Copies through memcpy because these offsets in byte buffers need not be aligned for a ULONG.
ULONG rd32(const UCHAR* p) {
  ULONG v;
  std::memcpy(&v, p, 4);
  return v;
}
void wr32(UCHAR* p, ULONG v) { std::memcpy(p, &v, 4); }
void wr16(UCHAR* p, USHORT v) { std::memcpy(p, &v, 2); }
// The 4-byte NDIS object header at the start of a native record: default object type (0x80),
// revision 1, then the structure's size in 16 bits.
void header(UCHAR* p, USHORT size) {
  p[0] = 0x80;
  p[1] = 1;
  wr16(p + 2, size);
}
bool isQuery(USHORT k) { return k == kOidKindPrivateQuery || k == kOidKindPublicQuery; }
bool isSet(USHORT k) { return k == kOidKindPrivateSet || k == kOidKindPublicSet; }
bool isMethod(USHORT k) { return k == kOidKindPrivateMethod || k == kOidKindPublicMethod; }

// One native request on the caller's road: its kind unless `kind` names another.
NDIS_STATUS issue(MiniportAdapterContext* a, const OidEventRequest* caller, ULONG oid, void* buffer, ULONG length,
                  USHORT kind = 0, ULONG* written = nullptr, ULONG* needed = nullptr) {
  ULONG count = 0, need = 0, read = 0;
  OidEventRequest r = *caller;
  r.oid = oid;
  r.buffer = buffer;
  r.bufferLength = length;
  r.outputLength = 0;
  r.bytesWritten = &count;
  r.methodBytesRead = nullptr;
  r.bytesNeeded = &need;
  if (kind) r.kind = kind;
  // A method uses one buffer both ways, so its output length equals its input length, and it also
  // needs a place for the bytes read.
  if (isMethod(r.kind)) {
    r.outputLength = length;
    r.methodBytesRead = &read;
  }
  const NDIS_STATUS s = hmacAlMpOidRequestWithPort(a->upperFp, &r);
  if (written) *written = count;
  if (needed) *needed = need;
  return s;
}
USHORT queryKind(const OidEventRequest* r) { return isQuery(r->kind) ? r->kind : kOidKindPublicQuery; }

enum class Allow { QueryAndSet, SetOnly, QueryOnly };

// The common frame: buffer and lengths against the needed length `n`, the kinds the
// handler serves (`refusal` for the other), methods refused. 0 to go on.
NDIS_STATUS frame(OidEventRequest* r, ULONG n, Allow allow, NDIS_STATUS refusal, bool needsBuffer = true) {
  if (needsBuffer && (!r->buffer || !r->bytesNeeded)) {
    if (ULONG* first = mmacOidFirstCount(r)) *first = 0;
    if (r->bytesNeeded) *r->bytesNeeded = n;
    return NDIS_STATUS_BUFFER_OVERFLOW;
  }
  if (isQuery(r->kind)) {
    if (r->bufferLength < n) {
      *r->bytesWritten = 0;
      *r->bytesNeeded = n;
      return NDIS_STATUS_BUFFER_OVERFLOW;
    }
    return allow == Allow::SetOnly ? refusal : NDIS_STATUS_SUCCESS;
  }
  if (isSet(r->kind)) {
    if (r->bufferLength < n) {
      if (r->bytesWritten) *r->bytesWritten = 0;
      if (r->bytesNeeded) *r->bytesNeeded = n;
      return NDIS_STATUS_INVALID_LENGTH;
    }
    return allow == Allow::QueryOnly ? refusal : NDIS_STATUS_SUCCESS;
  }
  if (isMethod(r->kind)) {
    if (r->bytesNeeded) *r->bytesNeeded = n;
    if (r->outputLength < n) return NDIS_STATUS_BUFFER_OVERFLOW;
    if (r->bufferLength < n) return NDIS_STATUS_INVALID_LENGTH;
    // Reached when both lengths would do: the legacy handlers don't serve methods.
    return STATUS_UNSUCCESSFUL;
  }
  return NDIS_STATUS_INVALID_DATA;
}

// Sets the caller's counts to match the final status and returns that status. Success reports n
// for both; a query's overflow or an invalid length reports nothing written and n needed. Other
// failures leave the counts as they were.
NDIS_STATUS counts(OidEventRequest* r, ULONG n, NDIS_STATUS s) {
  if (s == NDIS_STATUS_SUCCESS) {
    if (r->bytesWritten) *r->bytesWritten = n;
    if (r->bytesNeeded) *r->bytesNeeded = n;
  } else if ((s == NDIS_STATUS_BUFFER_OVERFLOW && isQuery(r->kind)) || s == NDIS_STATUS_INVALID_LENGTH) {
    if (r->bytesWritten) *r->bytesWritten = 0;
    if (r->bytesNeeded) *r->bytesNeeded = n;
  }
  return s;
}

// A failed request counts as not defined. AddKey and AddWep mark a key static when this is false.
bool securityDefined(MiniportAdapterContext* a, const OidEventRequest* r) {
  UCHAR defined = 0;
  return issue(a, r, kOidIsSecurityDefined, &defined, 1, kOidKindPrivateQuery) == NDIS_STATUS_SUCCESS && defined == 1;
}

// The native key body of a legacy key (CCMP and TKIP bodies; WEP and the vendor cipher's
// keys unchanged). `out` holds 48 bytes; the body's length, 0 when the key does not fit.
ULONG prvAdlSecConvertKeyMaterialToDot11(const MiniportAdapterContext* a, ULONG index, ULONG keyLength, ULONGLONG rsc,
                         const UCHAR* key, UCHAR* out) {
  // The receive counter in the legacy record means something only with its flag set; otherwise the
  // key starts from 0.
  if (!(index & NDIS_802_11_KEY_RSC_VALID)) rsc = 0;
  // The 16-byte form: the low 6 bytes of the counter, the key length at offset 8 and the key at
  // 12, 28 bytes in all. Under the vendor cipher a 16-byte key skips this and is copied unchanged
  // below.
  if (keyLength == 16 && a->pendingOid->legacyCipher != kCipherVendor) {
    std::memset(out, 0, 28);
    std::memcpy(out, &rsc, 6);
    wr32(out + 8, 16);
    std::memcpy(out + 12, key, 16);
    return 28;
  }
  // The 32-byte form is a 16-byte key followed by two 8-byte MIC keys. The body holds the 8-byte
  // counter, two lengths of 16, then the key at 16 and the MIC keys at 32 and 40.
  if (keyLength == 32) {
    std::memset(out, 0, 48);
    std::memcpy(out, &rsc, 8);
    wr32(out + 8, 16);
    wr32(out + 12, 16);
    std::memcpy(out + 16, key, 32);
    // A key from the authenticator has its MIC halves in the opposite order, so key bytes 24-31 go
    // to offset 32 and bytes 16-23 to offset 40.
    if (index & NDIS_802_11_KEY_FROM_AUTHENTICATOR) {
      std::memcpy(out + 16 + 16, key + 24, 8);
      std::memcpy(out + 16 + 24, key + 16, 8);
    }
    return 48;
  }
  // `out` holds 48 bytes, so this check guards the copy below it.
  if (keyLength > 48) return 0;
  std::memcpy(out, key, keyLength);
  return keyLength;
}

// The legacy encryption status of a native cipher, `keyAbsent` (0 or 1) added for the
// ciphers that have a key-absent form; false, with a breadcrumb, for a cipher without one.
bool hSecDot11CipherAlgorithmToVokraEncryptionTypeMap(ULONG cipher, ULONG keyAbsent, ULONG* status) {
  switch (cipher) {
    case kCipherNone: *status = 1 + keyAbsent; return true;
    case kCipherTkip: *status = 4 + keyAbsent; return true;
    case kCipherCcmp: *status = 6 + keyAbsent; return true;
    case kCipherVendor: *status = 8 + keyAbsent; return true;
    // The three WEP forms share status 0, and keyAbsent is not added to it.
    case kCipherWep40:
    case kCipherWep104:
    case kCipherWep: *status = 0; return true;
    default:
      BREADCRUMB();
      return false;
  }
}

// Cipher default key value: 22-byte head then the key.
ULONG buildDefaultKey(UCHAR* rec, ULONG index, const UCHAR* mac, bool remove, bool isStatic, const UCHAR* key,
                      ULONG keyLength) {
  // Clears the algorithm field at offset 8 too, which stays 0, and the address when `mac` is null.
  // `rec` must hold at least 24 bytes, and 22 + keyLength for a longer key.
  std::memset(rec, 0, 24);
  header(rec, 24);
  wr32(rec + 4, index);
  if (mac) std::memcpy(rec + 12, mac, 6);
  rec[18] = remove;
  rec[19] = isStatic;
  wr16(rec + 20, static_cast<USHORT>(keyLength));
  if (keyLength) std::memcpy(rec + 22, key, keyLength);
  // The native structure is 24 bytes with its padding, so a key of 0 or 1 byte still gives 24; a
  // 13-byte key gives 35.
  return keyLength + 22 < 24 ? 24 : keyLength + 22;
}

// Byte array with one cipher key-mapping key value: 32-byte head then the key.
ULONG buildMappingKey(UCHAR* rec, const UCHAR* peer, ULONG algorithm, bool remove, bool isStatic, const UCHAR* key,
                      ULONG keyLength) {
  std::memset(rec, 0, 32);
  header(rec, 16);
  // Both byte counts cover what follows the first 12 bytes: 20 bytes of fixed fields and the key.
  // A 28-byte key body gives 48 here and a record of 60 bytes.
  wr32(rec + 4, keyLength + 20);
  wr32(rec + 8, keyLength + 20);
  // Without a peer the address stays zero from the memset above.
  if (peer) std::memcpy(rec + 12, peer, 6);
  wr32(rec + 20, algorithm);
  wr32(rec + 24, 3);  // both directions
  rec[28] = remove;
  rec[29] = isStatic;
  wr16(rec + 30, static_cast<USHORT>(keyLength));
  if (keyLength) std::memcpy(rec + 32, key, keyLength);
  return keyLength + 32;
}

bool isBroadcast(const UCHAR* m) {
  for (int i = 0; i < 6; i++)
    if (m[i] != 0xFF) return false;
  return true;
}
bool isZero(const UCHAR* m) {
  for (int i = 0; i < 6; i++)
    if (m[i]) return false;
  return true;
}

// A single-entry native list: header, entries 1, total 1, the entry.
ULONG buildOneEntryList(UCHAR* rec, USHORT headerSize, const void* entry, ULONG entryLength) {
  header(rec, headerSize);
  wr32(rec + 4, 1);
  wr32(rec + 8, 1);
  std::memcpy(rec + 12, entry, entryLength);
  return 12 + entryLength;
}

// Tells a placeholder name from a real SSID: either the first three bytes are all control
// characters, or the name is the 17-character text below, ending there or followed by a zero byte.
// Names shorter than three bytes count as real.
bool isNoNetworkSsid(const UCHAR* ssid, ULONG length) {
  static const char kNone[] = "<No current ssid>";
  if (length < 3) return false;
  if (ssid[0] < 32 && ssid[1] < 32 && ssid[2] < 32) return true;
  return length >= sizeof(kNone) - 1 && std::memcmp(ssid, kNone, sizeof(kNone) - 1) == 0 &&
         (length == sizeof(kNone) - 1 || ssid[sizeof(kNone) - 1] == 0);
}

}  // namespace

NDIS_STATUS adlOidHandler_Dot11HWPhyState(MiniportAdapterContext* a, OidEventRequest* r) {
  NDIS_STATUS s = frame(r, 2, Allow::QueryOnly, STATUS_UNSUCCESSFUL);
  if (s != NDIS_STATUS_SUCCESS) return s;
  UCHAR state = 0;
  s = issue(a, r, OID_DOT11_HARDWARE_PHY_STATE, &state, 1);
  // The native answer is one byte; the legacy record is 16 bits wide, so the state is widened and
  // two bytes are reported.
  if (s == NDIS_STATUS_SUCCESS) wr16(static_cast<UCHAR*>(r->buffer), state);
  return counts(r, 2, s);
}

NDIS_STATUS adlOidHandler_80211PowerMode(MiniportAdapterContext* a, OidEventRequest* r) {
  NDIS_STATUS s = frame(r, 4, Allow::QueryAndSet, 0);
  if (s != NDIS_STATUS_SUCCESS) return s;
  auto* b = static_cast<UCHAR*>(r->buffer);
  ULONG native = 0;
  if (isQuery(r->kind)) {
    s = issue(a, r, OID_DOT11_POWER_MGMT_REQUEST, &native, 4);
    // The native value has a fixed 4 bytes, so an overflow from below says nothing about the
    // caller's buffer. Passing it on would make counts() ask the caller for a size it already
    // gave.
    if (s == NDIS_STATUS_BUFFER_OVERFLOW) s = STATUS_UNSUCCESSFUL;
    if (s == NDIS_STATUS_SUCCESS) {
      // Native 8 is legacy mode 2, and both 16 and 24 read back as mode 1. A set of mode 1 sends
      // 24, so it reads back as the mode that was set.
      if (native == 0) wr32(b, 0);
      else if (native == 8) wr32(b, 2);
      else if (native == 16 || native == 24) wr32(b, 1);
      else s = NDIS_STATUS_INVALID_DATA;
    }
    return counts(r, 4, s);
  }
  const ULONG mode = rd32(b);
  if (mode > 2) return NDIS_STATUS_INVALID_DATA;
  native = mode == 0 ? 0 : mode == 1 ? 24 : 8;
  return counts(r, 4, issue(a, r, OID_DOT11_POWER_MGMT_REQUEST, &native, 4));
}

// Splits the legacy key by its pairwise flag: a pairwise key becomes a key-mapping key for the
// BSSID, any other a default key under its index. The key material starts at offset 32 and is
// converted first, so the native record carries the body's length, not the caller's. Success
// reports 32 + the caller's key length.
NDIS_STATUS adlOidHandler_80211AddKey(MiniportAdapterContext* a, OidEventRequest* r) {
  NDIS_STATUS s = frame(r, 32, Allow::SetOnly, NDIS_STATUS_INVALID_OID);
  if (s != NDIS_STATUS_SUCCESS) return s;
  const auto* b = static_cast<const UCHAR*>(r->buffer);
  const ULONG index = rd32(b + 4), keyLength = rd32(b + 8);
  // Computed in 64 bits: a caller's key length near 4 GiB must not wrap the check.
  const ULONGLONG needed = static_cast<ULONGLONG>(keyLength) + 32;
  if (r->bufferLength < needed) {
    if (r->bytesNeeded) *r->bytesNeeded = needed > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<ULONG>(needed);
    return NDIS_STATUS_INVALID_LENGTH;
  }
  const UCHAR* bssid = b + 12;
  // A zero BSSID is only noted; the request goes on.
  if (isZero(bssid)) BREADCRUMB();
  // The 32-byte limit also bounds what follows: the converted body is at most 48 bytes, which
  // `body` and `rec` are sized for.
  if (keyLength <= 4 || keyLength > 32 || (keyLength == 32 && index == 0xC0000001)) return NDIS_STATUS_INVALID_DATA;
  const bool pairwise = index & NDIS_802_11_KEY_PAIRWISE;
  // A pairwise key belongs to one peer, so its index must be 0 and its address not broadcast.
  if (pairwise && (index & 0xFF)) return NDIS_STATUS_INVALID_DATA;
  if (pairwise && isBroadcast(bssid)) return NDIS_STATUS_INVALID_DATA;
  ULONGLONG rsc;
  std::memcpy(&rsc, b + 24, 8);
  UCHAR body[48];
  const ULONG bodyLength = prvAdlSecConvertKeyMaterialToDot11(a, index, keyLength, rsc, b + 32, body);
  UCHAR rec[32 + 48];
  const ULONG n = static_cast<ULONG>(needed);
  if (pairwise) {
    const ULONG size = buildMappingKey(rec, bssid, 0, false, false, body, bodyLength);
    return counts(r, n, issue(a, r, OID_DOT11_CIPHER_KEY_MAPPING_KEY, rec, size));
  }
  const ULONG size = buildDefaultKey(rec, index & 0xFF, bssid, false, !securityDefined(a, r), body, bodyLength);
  s = issue(a, r, OID_DOT11_CIPHER_DEFAULT_KEY, rec, size);
  // Lengths 5 and 13 are the WEP key sizes. Such a group key with the transmit flag must also be
  // selected for sending: index 0x80000002 stores key 2, then sets the default key id to 2. If
  // storing the key failed, the id is left alone.
  if (s == NDIS_STATUS_SUCCESS && isBroadcast(bssid) && (keyLength == 5 || keyLength == 13) &&
      (index & NDIS_802_11_KEY_TRANSMIT)) {
    ULONG id = index & 0xFF;
    s = issue(a, r, OID_DOT11_CIPHER_DEFAULT_KEY_ID, &id, 4);
  }
  return counts(r, n, s);
}

NDIS_STATUS adlOidHandler_80211RemoveWep(MiniportAdapterContext* a, OidEventRequest* r) {
  NDIS_STATUS s = frame(r, 4, Allow::SetOnly, STATUS_UNSUCCESSFUL);
  if (s != NDIS_STATUS_SUCCESS) return s;
  const ULONG index = rd32(static_cast<const UCHAR*>(r->buffer));
  if ((index & 0x3FFFFFFF) >= 4) return NDIS_STATUS_INVALID_DATA;
  UCHAR rec[24];
  // Removal is a default-key record with the remove flag set and no key, which makes exactly the
  // 24-byte minimum.
  buildDefaultKey(rec, index, nullptr, true, false, nullptr, 0);
  return counts(r, 4, issue(a, r, OID_DOT11_CIPHER_DEFAULT_KEY, rec, 24));
}

NDIS_STATUS adlOidHandler_80211AddWep(MiniportAdapterContext* a, OidEventRequest* r) {
  NDIS_STATUS s = frame(r, 12, Allow::SetOnly, STATUS_UNSUCCESSFUL);
  if (s != NDIS_STATUS_SUCCESS) return s;
  const auto* b = static_cast<const UCHAR*>(r->buffer);
  const ULONG index = rd32(b + 4), keyLength = rd32(b + 8);
  const ULONGLONG needed = static_cast<ULONGLONG>(keyLength) + 12;
  if (r->bufferLength < needed) {
    // The needed size is a 64-bit sum and the count field 32 bits, so a larger sum is reported as
    // the highest value instead of wrapping to a small one.
    if (r->bytesNeeded) *r->bytesNeeded = needed > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<ULONG>(needed);
    return NDIS_STATUS_INVALID_LENGTH;
  }
  if ((index & 0x3FFFFFFF) > 3) return NDIS_STATUS_INVALID_DATA;
  // At most 13 key bytes pass, so the larger of the two records, 32 + 13 bytes, fits the 46-byte
  // buffer below.
  if (keyLength >= 14) return STATUS_UNSUCCESSFUL;
  const ULONG n = static_cast<ULONG>(needed);
  UCHAR rec[32 + 14];
  const bool isStatic = !securityDefined(a, r);
  if (index & NDIS_802_11_KEY_PAIRWISE) {
    // A pairwise WEP key is accepted only as a transmit key with index 0.
    if (!(index & NDIS_802_11_KEY_TRANSMIT) || (index & 0xFF)) return NDIS_STATUS_INVALID_DATA;
    // The legacy WEP record carries no address, so the mapping key is built with a zero peer. WEP
    // keys go in as they are, without the conversion AddKey makes.
    const ULONG size = buildMappingKey(rec, nullptr, 0, false, isStatic, b + 12, keyLength);
    return counts(r, n, issue(a, r, OID_DOT11_CIPHER_KEY_MAPPING_KEY, rec, size));
  }
  const ULONG size = buildDefaultKey(rec, index & 0xFF, nullptr, false, isStatic, b + 12, keyLength);
  s = issue(a, r, OID_DOT11_CIPHER_DEFAULT_KEY, rec, size);
  // A transmit key also becomes the default key id, as in AddKey, and only once the key itself is
  // stored.
  if (s == NDIS_STATUS_SUCCESS && (index & NDIS_802_11_KEY_TRANSMIT)) {
    ULONG id = index & 0xFF;
    s = issue(a, r, OID_DOT11_CIPHER_DEFAULT_KEY_ID, &id, 4);
  }
  return counts(r, n, s);
}

NDIS_STATUS adlOidHandler_80211PMKId(MiniportAdapterContext* a, OidEventRequest* r) {
  NDIS_STATUS s = frame(r, 8, Allow::SetOnly, STATUS_UNSUCCESSFUL);
  if (s != NDIS_STATUS_SUCCESS) return s;
  const auto* b = static_cast<const UCHAR*>(r->buffer);
  const ULONG count = rd32(b + 4);
  // The count comes from the caller, so the size is worked out in 64 bits and checked against the
  // buffer before the count is used to read entries.
  const ULONGLONG needed = static_cast<ULONGLONG>(count) * sizeof(BSSID_INFO) + 8;
  if (r->bufferLength < needed) {
    if (r->bytesNeeded) *r->bytesNeeded = needed > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<ULONG>(needed);
    return NDIS_STATUS_INVALID_LENGTH;
  }
  if (count > kMaxPmkids) return NDIS_STATUS_INVALID_DATA;
  // A native entry takes 28 bytes and the list head 12. Two entries give 68 bytes; a count of 0 is
  // accepted and gives a bare head.
  const ULONG size = count * 28 + 12;
  auto* rec = static_cast<UCHAR*>(OsAllocateZeroedMemory(size));
  if (!rec) return WDRV_STATUS_NO_MEMORY;
  header(rec, 40);
  wr32(rec + 4, count);
  wr32(rec + 8, count);
  // Each legacy entry is shorter than the 28-byte native one; the rest of the native entry stays
  // zero from the allocation.
  for (ULONG i = 0; i < count; i++) std::memcpy(rec + 12 + i * 28, b + 8 + i * sizeof(BSSID_INFO), sizeof(BSSID_INFO));
  s = issue(a, r, OID_DOT11_PMKID_LIST, rec, size);
  OsFreeMemory(rec);
  return counts(r, static_cast<ULONG>(needed), s);
}

NDIS_STATUS adlOidHandler_80211RemoveKey(MiniportAdapterContext* a, OidEventRequest* r) {
  NDIS_STATUS s = frame(r, 16, Allow::SetOnly, STATUS_UNSUCCESSFUL);
  if (s != NDIS_STATUS_SUCCESS) return s;
  const auto* b = static_cast<const UCHAR*>(r->buffer);
  const ULONG index = rd32(b + 4);
  const UCHAR* bssid = b + 8;
  // Apart from the low byte, only the pairwise flag may be set: bits 8 to 29 and the transmit flag
  // are refused.
  if ((index & NDIS_802_11_KEY_TRANSMIT) || (index & 0x3FFFFF00)) return NDIS_STATUS_INVALID_DATA;
  UCHAR rec[48];
  // A broadcast address goes the default-key way even with the pairwise flag set, since it names
  // no single peer.
  if (isBroadcast(bssid) || !(index & NDIS_802_11_KEY_PAIRWISE)) {
    if ((index & 0xFF) >= 4) return NDIS_STATUS_INVALID_DATA;
    buildDefaultKey(rec, index & 0xFF, bssid, true, false, nullptr, 0);
    return counts(r, 16, issue(a, r, OID_DOT11_CIPHER_DEFAULT_KEY, rec, 24));
  }
  // The pairwise key of the BSSID; with a non-zero index the vendor cipher's key carries it.
  const UCHAR keyIndex[2] = {static_cast<UCHAR>(index & 0xFF), 0};
  const bool vendor = index & 0xFF;
  const ULONG size = buildMappingKey(rec, bssid, vendor ? kCipherVendor : 0, true, false, vendor ? keyIndex : nullptr,
                                     vendor ? 2 : 0);
  return counts(r, 16, issue(a, r, OID_DOT11_CIPHER_KEY_MAPPING_KEY, rec, vendor ? 48 : size < 36 ? 36 : size));
}

NDIS_STATUS adlOidHandler_80211Bssid(MiniportAdapterContext* a, OidEventRequest* r) {
  NDIS_STATUS s = frame(r, 6, Allow::QueryAndSet, 0);
  if (s != NDIS_STATUS_SUCCESS) return s;
  auto* b = static_cast<UCHAR*>(r->buffer);
  if (isSet(r->kind)) {
    // A set replaces the desired BSSID list with this one address; the two bytes after it stay
    // zero as padding.
    UCHAR rec[20] = {};
    buildOneEntryList(rec, 20, b, 6);
    return counts(r, 6, issue(a, r, OID_DOT11_DESIRED_BSSID_LIST, rec, sizeof(rec)));
  }
  // The association list grows to its needed size, within a bound of tries and bytes.
  ULONG size = 256;
  for (ULONG attempt = 0; attempt < kBssidQueryTries; attempt++) {
    auto* list = static_cast<UCHAR*>(OsAllocateZeroedMemory(size));
    // From here on the query has a single failure answer, ADAPTER_NOT_READY, whatever the cause.
    if (!list) return counts(r, 6, NDIS_STATUS_ADAPTER_NOT_READY);
    ULONG written = 0, needed = 0;
    s = issue(a, r, OID_DOT11_ENUM_ASSOCIATION_INFO, list, size, queryKind(r), &written, &needed);
    if (s == NDIS_STATUS_SUCCESS) {
      constexpr ULONG kFirstBssid =
          offsetof(DOT11_ASSOCIATION_INFO_LIST, dot11AssocInfo) + offsetof(DOT11_ASSOCIATION_INFO_EX, BSSID);
      // Both tests are needed before the address is read: the list must say it has an entry, and
      // enough bytes must have been written to reach the end of its BSSID. An empty list, with no
      // association, is reported as not ready.
      const bool entry =
          written >= kFirstBssid + 6 && rd32(list + offsetof(DOT11_ASSOCIATION_INFO_LIST, uNumOfEntries)) >= 1;
      if (entry) std::memcpy(b, list + kFirstBssid, 6);
      OsFreeMemory(list);
      return counts(r, 6, entry ? NDIS_STATUS_SUCCESS : NDIS_STATUS_ADAPTER_NOT_READY);
    }
    OsFreeMemory(list);
    // Tries again only for an overflow that asks for more than the last size and stays within the
    // bound, so an answer that doesn't grow can't keep the loop going.
    if (s != NDIS_STATUS_BUFFER_OVERFLOW || needed <= size || needed > kBssidQueryMaxBytes) break;
    size = needed;
  }
  return counts(r, 6, NDIS_STATUS_ADAPTER_NOT_READY);
}

// A query combines two native answers, the unicast cipher and whether its key is absent; TKIP
// gives 4 with a key and 5 without. A set turns the legacy status into one cipher through a table
// and also remembers it for later key conversion.
NDIS_STATUS adlOidHandler_80211EncryptionStatus(MiniportAdapterContext* a, OidEventRequest* r) {
  NDIS_STATUS s = frame(r, 4, Allow::QueryAndSet, 0);
  if (s != NDIS_STATUS_SUCCESS) return s;
  auto* b = static_cast<UCHAR*>(r->buffer);
  if (isQuery(r->kind)) {
    UCHAR list[16] = {};
    s = issue(a, r, OID_DOT11_ENABLED_UNICAST_CIPHER_ALGORITHM, list, sizeof(list));
    if (s != NDIS_STATUS_SUCCESS) return counts(r, 4, s);
    // The buffer has room for one cipher only, so an answer with another entry count can't be
    // mapped.
    if (rd32(list + 4) != 1) return counts(r, 4, STATUS_UNSUCCESSFUL);
    const ULONG cipher = rd32(list + 12);
    UCHAR io[4] = {};
    const NDIS_STATUS absent = issue(a, r, kOidIsKeyAbsent, io, 4, kOidKindPrivateMethod);
    // If the key-absent request fails, the key counts as present.
    const ULONG k = absent == NDIS_STATUS_SUCCESS && io[0] ? 1 : 0;
    ULONG status;
    if (!hSecDot11CipherAlgorithmToVokraEncryptionTypeMap(cipher, k, &status))
      return counts(r, 4, STATUS_UNSUCCESSFUL);
    wr32(b, status);
    return counts(r, 4, NDIS_STATUS_SUCCESS);
  }
  // Indexed by the legacy status 0 to 9. Pairs such as 4 and 5 differ only in the key-absent part,
  // so they select the same cipher.
  static const ULONG kCipherOfStatus[] = {kCipherWep, kCipherNone, kCipherWep, 0xFFFFFFFF, kCipherTkip,
                                          kCipherTkip, kCipherCcmp, kCipherCcmp, kCipherVendor, kCipherVendor};
  const ULONG legacy = rd32(b);
  if (legacy > 9) return NDIS_STATUS_INVALID_DATA;
  const ULONG cipher = kCipherOfStatus[legacy];
  // prvAdlSecConvertKeyMaterialToDot11 reads this to tell a 16-byte vendor key from a CCMP one, so
  // the encryption status has to be set before the keys are added. It is stored before the request
  // below is issued, whatever that request returns.
  a->pendingOid->legacyCipher = cipher;
  UCHAR list[16] = {};
  buildOneEntryList(list, 16, &cipher, 4);
  return counts(r, 4, issue(a, r, OID_DOT11_ENABLED_UNICAST_CIPHER_ALGORITHM, list, sizeof(list)));
}

NDIS_STATUS adlOidHandler_80211AuthenticationMode(MiniportAdapterContext* a, OidEventRequest* r) {
  NDIS_STATUS s = frame(r, 4, Allow::QueryAndSet, 0);
  if (s != NDIS_STATUS_SUCCESS) return s;
  auto* b = static_cast<UCHAR*>(r->buffer);
  if (isQuery(r->kind)) {
    UCHAR list[16] = {};
    s = issue(a, r, OID_DOT11_ENABLED_AUTHENTICATION_ALGORITHM, list, sizeof(list));
    if (s != NDIS_STATUS_SUCCESS) return counts(r, 4, s);
    if (rd32(list + 4) != 1) BREADCRUMB();
    const ULONG alg = rd32(list + 12);
    ULONG mode;
    switch (alg) {
      // Modes 0 and 1 are native algorithms 1 and 2, and mode 8 is the native value 0x80000000.
      // The numbers listed in the third case are the same on both sides.
      case 1: mode = 0; break;
      case 2: mode = 1; break;
      case 3: case 4: case 6: case 7: mode = alg; break;
      case 0x80000000: mode = 8; break;
      default: return counts(r, 4, STATUS_UNSUCCESSFUL);
    }
    wr32(b, mode);
    return counts(r, 4, NDIS_STATUS_SUCCESS);
  }
  const ULONG mode = rd32(b);
  // Mode 2 has no single native algorithm in this mapping and is refused along with values above
  // 8.
  if (mode == 2 || mode > 8) return NDIS_STATUS_INVALID_DATA;
  const ULONG alg = mode == 0 ? 1 : mode == 1 ? 2 : mode == 8 ? 0x80000000 : mode;
  UCHAR list[16] = {};
  buildOneEntryList(list, 16, &alg, 4);
  return counts(r, 4, issue(a, r, OID_DOT11_ENABLED_AUTHENTICATION_ALGORITHM, list, sizeof(list)));
}

NDIS_STATUS adlOidHandler_80211InfrastructureMode(MiniportAdapterContext* a, OidEventRequest* r) {
  NDIS_STATUS s = frame(r, 4, Allow::QueryAndSet, 0);
  if (s != NDIS_STATUS_SUCCESS) return s;
  auto* b = static_cast<UCHAR*>(r->buffer);
  ULONG type = 0;
  if (isQuery(r->kind)) {
    s = issue(a, r, OID_DOT11_DESIRED_BSS_TYPE, &type, 4);
    if (s == NDIS_STATUS_SUCCESS) {
      if (type > 3) return counts(r, 4, STATUS_UNSUCCESSFUL);
      // Indexed by the native type. For types 1 to 3 it is the inverse of kTypeOfMode below: type
      // 2 reads as mode 0, and mode 0 sets type 2. Type 0 reads as mode 3, which a set doesn't
      // accept.
      static const ULONG kModeOfType[] = {3, 1, 0, 2};
      wr32(b, kModeOfType[type]);
    }
    return counts(r, 4, s);
  }
  const ULONG mode = rd32(b);
  if (mode > 2) return NDIS_STATUS_INVALID_DATA;
  // Sent before the type changes; its status is not looked at, so a failure here doesn't stop the
  // mode change.
  issue(a, r, kOidClearAppsData, nullptr, 0, kOidKindPrivateSet);
  static const ULONG kTypeOfMode[] = {2, 1, 3};
  type = kTypeOfMode[mode];
  return counts(r, 4, issue(a, r, OID_DOT11_DESIRED_BSS_TYPE, &type, 4));
}

// A query is passed to the internal SSID request, which fills the caller's buffer directly. A set
// replaces the desired SSID list and then asks for a connection, except when a placeholder name
// arrives while no real network is wanted anyway.
NDIS_STATUS adlOidHandler_80211Ssid(MiniportAdapterContext* a, OidEventRequest* r) {
  NDIS_STATUS s = frame(r, 36, Allow::QueryAndSet, 0);
  if (s != NDIS_STATUS_SUCCESS) return s;
  auto* b = static_cast<UCHAR*>(r->buffer);
  if (isQuery(r->kind)) {
    ULONG written = 0;
    s = issue(a, r, kOidSsidGet, b, r->bufferLength, kOidKindPrivateQuery, &written);
    // Counted as the SSID request wrote it: its 36 bytes.
    return counts(r, s == NDIS_STATUS_SUCCESS ? written : 36, s == NDIS_STATUS_SUCCESS ? s : NDIS_STATUS_ADAPTER_NOT_READY);
  }
  const ULONG length = rd32(b);
  // The length is the caller's and is used below to read the name, which has 32 bytes in the
  // record.
  if (length > 32) return WDRV_STATUS_BAD_ARGUMENT;
  ULONG ignored = 0, ignoredNeeded = 0;
  hmacAlPtSetInformation(a->upperFp, OID_DOT11_DESIRED_SSID_LIST_, b, 36, &ignored, &ignoredNeeded);

  bool holdConnect = false;
  if (isNoNetworkSsid(b + 4, length)) {
    UCHAR current[48] = {};
    // The current list is read before it is replaced below; afterwards the old name could no
    // longer be seen.
    const NDIS_STATUS q = issue(a, r, OID_DOT11_DESIRED_SSID_LIST_, current, sizeof(current), kOidKindPublicQuery);
    if (q == NDIS_STATUS_SUCCESS) {
      const ULONG currentLength = rd32(current + 12);
      // The connection is held back when the list is empty or already holds a placeholder. The
      // length is limited to 32 first, which keeps the read within the 48-byte buffer (16 + 32).
      // If the list can't be read, holdConnect stays false.
      holdConnect = rd32(current + 4) == 0 || (currentLength <= 32 && isNoNetworkSsid(current + 16, currentLength));
    }
  }
  UCHAR list[48] = {};
  buildOneEntryList(list, 48, b, 36);
  s = issue(a, r, OID_DOT11_DESIRED_SSID_LIST_, list, sizeof(list));
  // The list has to be in place first, as the connect request itself carries no SSID.
  if (s == NDIS_STATUS_SUCCESS && !holdConnect) s = issue(a, r, OID_DOT11_CONNECT_REQUEST, nullptr, 0);
  return counts(r, 36, s);
}

NDIS_STATUS adlOidHandler_80211Disassociate(MiniportAdapterContext* a, OidEventRequest* r) {
  // Needs no input: with n = 0 and no buffer required, a set with a null buffer passes.
  NDIS_STATUS s = frame(r, 0, Allow::SetOnly, STATUS_UNSUCCESSFUL, /*needsBuffer=*/false);
  if (s != NDIS_STATUS_SUCCESS) return s;
  ULONG value = r->oid;
  // The request's own OID number travels as the 4-byte value, and the kind is set explicitly
  // instead of being taken from the caller.
  return counts(r, 0, issue(a, r, OID_DOT11_DISCONNECT_REQUEST, &value, 4, kOidKindPublicSet));
}

NDIS_STATUS adlOidHandler_80211BssidListScan(MiniportAdapterContext* a, OidEventRequest* r) {
  NDIS_STATUS s = frame(r, 0, Allow::SetOnly, STATUS_UNSUCCESSFUL, /*needsBuffer=*/false);
  if (s != NDIS_STATUS_SUCCESS) return s;
  auto* scan = static_cast<UCHAR*>(OsAllocateZeroedMemory(kAdlLegacyScanRequestBytes));
  if (!scan) return STATUS_UNSUCCESSFUL;
  LARGE_INTEGER now;
  KeQuerySystemTime(&now);
  // A request 62.72-65.28 s after the previous one is an auto scan; any other is forced.
  const LONGLONG since = now.QuadPart - a->pendingOid->lastLegacyScan;
  // 627200000 and 652800000 are in units of 100 ns. A last time of 0 means no earlier request, so
  // the first scan is forced. With 64 s since the last one, 640000000, the scan is automatic; with
  // 10 s it is forced.
  const bool automatic = a->pendingOid->lastLegacyScan && since >= 627200000 && since <= 652800000;
  // The fields at their DOT11_SCAN_REQUEST_V2 offsets; the buffer part begins at 56.
  static_assert(offsetof(DOT11_SCAN_REQUEST_V2, udot11SSIDsOffset) == 20 &&
                offsetof(DOT11_SCAN_REQUEST_V2, uNumOfdot11SSIDs) == 24 &&
                offsetof(DOT11_SCAN_REQUEST_V2, uPhyTypeInfosOffset) == 40 &&
                offsetof(DOT11_SCAN_REQUEST_V2, uNumOfPhyTypeInfos) == 44 &&
                kDot11ScanRequestV2FixedLength + sizeof(DOT11_SSID) + offsetof(DOT11_PHY_TYPE_INFO, ucChannelListBuffer) <=
                    kAdlLegacyScanRequestBytes);
  wr32(scan + 0, 3);  // any BSS type
  std::memset(scan + 4, 0xFF, 6);
  // The value 3 is the automatic scan type; the top bit added to it forces the scan.
  wr32(scan + 12, automatic ? 3 : 0x80000003);
  wr32(scan + 20, 0);   // SSIDs at offset 0 of the buffer part
  wr32(scan + 24, 1);   // one wildcard SSID: its length stays 0
  // 36 is the size of one DOT11_SSID, so the PHY entry begins right behind the wildcard SSID in
  // the buffer part.
  wr32(scan + 40, 36);  // PHY types after the SSID
  wr32(scan + 44, 1);   // one, of type 0 (any)
  s = issue(a, r, OID_DOT11_SCAN_REQUEST, scan, kAdlLegacyScanRequestBytes, kOidKindPublicSet);
  OsFreeMemory(scan);
  // The time is stored whatever the scan returned, so the interval test above measures from
  // request to request, not from the last scan that succeeded.
  a->pendingOid->lastLegacyScan = now.QuadPart;
  if (s == NDIS_STATUS_DOT11_MEDIA_IN_USE) s = NDIS_STATUS_SUCCESS;  // a scan already running
  return counts(r, 0, s);
}
