// The registry's static WEP keys: a stored key text is the key in hexadecimal followed by
// four hexadecimal digits of the CRC-16 (CCITT, initial value 0xFFFF) of the key bytes.
// The texts are protected by the registry's access control; neither a text nor a key is
// ever logged.
#include <cstring>

#include "win_driver/framework/memory.h"
#include "win_driver/framework/trace.h"
#include "win_driver/upper_mac/core/hmac_events.h"
#include "win_driver/upper_mac/security/hsec_internal.h"

namespace {

constexpr ULONG kMinimumText = 6;  // one key byte and the check digits
constexpr ULONG kCheckDigits = 4;
constexpr ULONG kMaxKey = 32;
constexpr ULONG kDefaultKeyValueFixed = 23;  // DOT11_CIPHER_DEFAULT_KEY_VALUE up to its key
constexpr ULONG kDefaultKeyValueSize = 24;   // its object size

// Clears key bytes in a way the compiler keeps.
void secureZero(void* p, ULONG n) {
  volatile UCHAR* b = static_cast<volatile UCHAR*>(p);
  for (ULONG i = 0; i < n; i++) b[i] = 0;
}

int hexDigit(UCHAR c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

USHORT crc16(const UCHAR* b, ULONG n) {
  USHORT crc = 0xFFFF;
  for (ULONG i = 0; i < n; i++) {
    crc ^= static_cast<USHORT>(b[i] << 8);
    for (int bit = 0; bit < 8; bit++)
      crc = (crc & 0x8000) ? static_cast<USHORT>((crc << 1) ^ 0x1021) : static_cast<USHORT>(crc << 1);
  }
  return crc;
}

// One text checked and decoded; false (key untouched) when it fails its check.
bool decodeKeyText(const UCHAR* text, ULONG length, UCHAR* key, ULONG* keyLength) {
  if (!text || length < kMinimumText || (length - kCheckDigits) % 2 != 0) return false;
  const ULONG n = (length - kCheckDigits) / 2;
  if (n > kMaxKey) return false;
  UCHAR bytes[kMaxKey];
  struct Wipe {
    UCHAR* p;
    ~Wipe() { secureZero(p, kMaxKey); }
  } wipe{bytes};  // the decoded bytes go on every return
  for (ULONG i = 0; i < n; i++) {
    const int hi = hexDigit(text[2 * i]), lo = hexDigit(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    bytes[i] = static_cast<UCHAR>(hi << 4 | lo);
  }
  ULONG check = 0;
  for (ULONG i = 0; i < kCheckDigits; i++) {
    const int d = hexDigit(text[2 * n + i]);
    if (d < 0) return false;
    check = check << 4 | static_cast<ULONG>(d);
  }
  if (check != crc16(bytes, n)) return false;
  std::memcpy(key, bytes, n);
  *keyLength = n;
  return true;
}

// Hands one key to the default-key set as a static WEP default key of index `index`.
NDIS_STATUS installDefaultKey(HmacSecurityContext* s, FlowContext* flow, ULONG index, const UCHAR* key, ULONG keyLength) {
  const ULONG size = keyLength + kDefaultKeyValueFixed;
  auto* b = static_cast<UCHAR*>(OsAllocateMemoryWithTag(size, kSecPoolTag));  // tried 7 times
  if (!b) return BREADCRUMB(), STATUS_INSUFFICIENT_RESOURCES;
  std::memset(b, 0, size);
  const NDIS_OBJECT_HEADER header{0x80, 1, kDefaultKeyValueSize};
  const USHORT length16 = static_cast<USHORT>(keyLength);
  std::memcpy(b, &header, sizeof(header));
  std::memcpy(b + 4, &index, 4);
  b[19] = 1;  // bStatic
  std::memcpy(b + 20, &length16, 2);
  std::memcpy(b + 22, key, keyLength);
  ULONG done = 0, needed = 0;
  OidEventRequest r{};
  r.oid = 0x0E01018B;  // OID_DOT11_CIPHER_DEFAULT_KEY
  r.buffer = b;
  r.bufferLength = size;
  r.bytesWritten = &done;
  r.bytesNeeded = &needed;
  r.kind = kOidKindPublicSet;
  MacEvent e{HMAC_EV_OID_DOT11_CIPHER_DEFAULT_KEY, 1, &r, sizeof(r), nullptr};
  const NDIS_STATUS status = hSecHandleDot11CipherDefaultKey(&s->head, flow, &e);
  secureZero(b, size);
  OsFreeMemory(b);
  return status;
}

NDIS_STATUS setDefaultKeyId(HmacSecurityContext* s, FlowContext* flow, ULONG index) {
  ULONG value = index;
  ULONG done = 0, needed = 0;
  OidEventRequest r{};
  r.oid = 0x0E01018A;  // OID_DOT11_CIPHER_DEFAULT_KEY_ID
  r.buffer = &value;
  r.bufferLength = sizeof(value);
  r.bytesWritten = &done;
  r.bytesNeeded = &needed;
  r.kind = kOidKindPublicSet;
  MacEvent e{HMAC_EV_OID_DOT11_CIPHER_DEFAULT_KEY_ID, 1, &r, sizeof(r), nullptr};
  return hSecHandleDot11CipherDefaultKeyId(&s->head, flow, &e);
}

}  // namespace

NDIS_STATUS hSecDecryptKeyFromRegistry(const UCHAR* text, ULONG length, const UCHAR* fallback, ULONG fallbackLength,
                                       UCHAR* key, ULONG* keyLength) {
  if (!key || !keyLength) return BREADCRUMB(), WDRV_STATUS_BAD_ARGUMENT;
  *keyLength = 0;
  if (!text || length < kMinimumText) return BREADCRUMB(), NDIS_STATUS_INVALID_LENGTH;
  if (decodeKeyText(text, length, key, keyLength)) return NDIS_STATUS_SUCCESS;
  if (decodeKeyText(fallback, fallbackLength, key, keyLength)) return NDIS_STATUS_SUCCESS;
  return BREADCRUMB(), STATUS_UNSUCCESSFUL;
}

void prvhSecInstallRegistryKeys(HmacSecurityContext* s, FlowContext* flow, ULONG defaultKeyId) {
  for (ULONG i = 0; i < kSecWepKeyCount; i++) {
    const RegStrValue* text = mibRegStrTblGet(s->pRegStrTbl, kSecRegStrDesiredKey + i);
    if (!text || text->length == 0) continue;
    const RegStrValue* fallback = mibRegStrTblGet(s->pRegStrTbl, kSecRegStrFallbackKey + i);
    UCHAR key[kMaxKey];
    ULONG keyLength = 0;
    const NDIS_STATUS decoded = hSecDecryptKeyFromRegistry(
        reinterpret_cast<const UCHAR*>(text->text), text->length,
        fallback ? reinterpret_cast<const UCHAR*>(fallback->text) : nullptr, fallback ? fallback->length : 0, key,
        &keyLength);
    if (decoded != NDIS_STATUS_SUCCESS || keyLength == 0) continue;
    const NDIS_STATUS installed = installDefaultKey(s, flow, i, key, keyLength);
    secureZero(key, sizeof(key));
    if (installed != NDIS_STATUS_SUCCESS) {
      BREADCRUMB();
      continue;
    }
    // DesiredDefaultKeyId counts from 1: 0 selects no key.
    if (i + 1 == defaultKeyId && setDefaultKeyId(s, flow, i) != NDIS_STATUS_SUCCESS) BREADCRUMB();
  }
}
