// What the key files of the security service share: cipher and mode values, the reading
// of key fields, and the key operations the OID handlers call. Every operation is called
// with no table locker and no service spin lock held, up to DISPATCH_LEVEL, and returns 0
// or a failure status (0xC0010015 for a key that does not fit its cipher or direction).
#pragma once

#include <cstring>

#include "platform/ndis/dot11_keys.h"
#include "win_driver/upper_mac/security/hsec_internal.h"

constexpr ULONG kSecCipherCkip = 0x80010000;
constexpr UCHAR kSecCkipBits = kSecSuiteCkipMic | kSecSuiteCkipKp;
// The desired policy's infrastructure modes, and the BSS types.
constexpr ULONG kSecInfrastructureIndependent = 0;
constexpr ULONG kSecInfrastructureBss = 1;
constexpr ULONG kSecInfrastructureAuto = 2;
constexpr ULONG kSecBssTypeInfrastructure = 1;
constexpr ULONG kSecBssTypeIndependent = 2;

inline constexpr UCHAR kSecBroadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

inline bool prvhSecIsBroadcast(const UCHAR* a) { return std::memcmp(a, kSecBroadcast, 6) == 0; }
inline bool prvhSecIsZeroMac(const UCHAR* a) {
  static constexpr UCHAR kZero[6] = {};
  return std::memcmp(a, kZero, 6) == 0;
}
inline bool prvhSecIsWepCipher(ULONG c) {
  return c == DOT11_CIPHER_ALGO_WEP40 || c == DOT11_CIPHER_ALGO_WEP104 || c == DOT11_CIPHER_ALGO_WEP;
}
inline ULONG prvhSecReadU32(const UCHAR* p) {
  ULONG v;
  std::memcpy(&v, p, 4);
  return v;
}
// The six-byte IV48 counter of a key field, first byte lowest.
inline ULONG64 prvhSecReadIv48(const UCHAR* p) {
  ULONG64 v = 0;
  for (int i = 5; i >= 0; i--) v = v << 8 | p[i];
  return v;
}

// The declared length of a key field (`keyLength` bytes) by cipher: TKIP the temporal and
// MIC lengths, CCMP its key length, WEP, none and CKIP the field's length. False when the
// field does not hold what it declares or the cipher has no rule.
bool prvhSecDeclaredKeyLength(ULONG cipher, const UCHAR* key, ULONG keyLength, ULONG* out);
// The key lengths each cipher takes, in bytes.
bool prvhSecDoesKeyLengthMatchCipher(ULONG cipher, ULONG length);

// Pairwise and group temporal keys. `key` holds the record's key field: `keyLength` bytes,
// and for CKIP the two key-id bytes before them (`available` counts all the record holds).
// Up to DISPATCH_LEVEL with no lock held: each takes the key table's locker for its record,
// releases it, then raises the SA event. 0, or the lookup's, length check's or event's failure.
NDIS_STATUS prvhSecAddTemporalKeyUnicast(HmacSecurityContext* context, FlowContext* flow,
                                         const DOT11_CIPHER_KEY_MAPPING_KEY_VALUE* k, const UCHAR* key,
                                         ULONG keyLength, ULONG available, ULONG cipher);
NDIS_STATUS prvhSecAddTemporalKeyGroupcast(HmacSecurityContext* context, FlowContext* flow,
                                           const DOT11_CIPHER_DEFAULT_KEY_VALUE* k, const UCHAR* key,
                                           ULONG keyLength, ULONG cipher, const UCHAR* address, ULONG mode);
NDIS_STATUS prvhSecRemoveTemporalKeyUnicast(HmacSecurityContext* context, FlowContext* flow, const UCHAR* peer,
                                            ULONG direction);
NDIS_STATUS prvhSecRemoveTemporalKeyGroupcast(HmacSecurityContext* context, FlowContext* flow, const UCHAR* peer);

// WEP keys of the context: a default key, the per-client key, a removal by index. No lock
// held on entry; the slots change under the service spin lock, and the SA event (which may
// send keys down) is raised after it.
// 0 or the failure status.
NDIS_STATUS prvhSecAddLegacyKeyGroupcast(HmacSecurityContext* context, FlowContext* flow, ULONG keyIndex,
                                         const UCHAR* key, ULONG keyLength, BOOLEAN isStatic);
NDIS_STATUS prvhSecAddLegacyKeyUnicast(HmacSecurityContext* context, FlowContext* flow,
                                       const DOT11_CIPHER_KEY_MAPPING_KEY_VALUE* k, const UCHAR* key,
                                       ULONG keyLength);
NDIS_STATUS prvhSecRemoveLegacyKey(HmacSecurityContext* context, FlowContext* flow, ULONG index);
