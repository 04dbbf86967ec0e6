// The operating system's encoders of the cipher-key OIDs, as its supplicant and WLAN
// service build them: the default key id, a default key, and the byte array of key-mapping
// keys. TKIP and CCMP keys carry their algorithm records (IV48 counter, lengths, keys).
// Written from the native layouts, apart from the driver's declarations.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/ndis/host/dot11_connect.h"

namespace platform::ndis::host::dot11 {

constexpr NDIS_OID kOidCipherDefaultKeyId = 0x0E01018A;
constexpr NDIS_OID kOidCipherDefaultKey = 0x0E01018B;
constexpr NDIS_OID kOidCipherKeyMappingKey = 0x0E01018C;

constexpr uint32_t kCipherWep40 = 0x01, kCipherTkip = 0x02, kCipherCcmp = 0x04, kCipherWep104 = 0x05,
                   kCipherWep = 0x101, kCipherCkip = 0x80010000;
constexpr uint32_t kDirectionBoth = 3;

// The key field of a TKIP key: IV48 counter (6 bytes, low first), 2 pad, TKIP key length,
// MIC key length, then the 16-byte temporal key and the two 8-byte Michael keys.
std::vector<uint8_t> EncodeTkipKey(uint64_t iv48, const std::vector<uint8_t>& temporal,
                                   const std::vector<uint8_t>& mic);
// The key field of a CCMP key: IV48 counter, 2 pad, key length, key.
std::vector<uint8_t> EncodeCcmpKey(uint64_t iv48, const std::vector<uint8_t>& key);

// The default key id (a 32-bit value).
std::vector<uint8_t> EncodeDefaultKeyId(uint32_t id);

struct DefaultKey {
  uint32_t index = 0;
  uint32_t algorithm = kCipherWep;
  MacAddress address{};  // all zero: the driver chooses
  bool remove = false, isStatic = false;
  std::vector<uint8_t> key;  // the key field: WEP bytes, or EncodeTkipKey / EncodeCcmpKey
};
// DOT11_CIPHER_DEFAULT_KEY_VALUE: 22 fixed bytes then the key (at least 24 bytes in all).
std::vector<uint8_t> EncodeDefaultKey(const DefaultKey& k);

struct KeyMappingKey {
  MacAddress peer{};
  uint32_t algorithm = kCipherCcmp;
  uint32_t direction = kDirectionBoth;
  bool remove = false, isStatic = false;
  std::vector<uint8_t> key;
};
// DOT11_BYTE_ARRAY of DOT11_CIPHER_KEY_MAPPING_KEY_VALUE records (20 fixed bytes then the
// key each). `numberOfBytes`, when given, replaces the array's byte count (a lying count).
std::vector<uint8_t> EncodeKeyMappingKeys(const std::vector<KeyMappingKey>& keys, int64_t numberOfBytes = -1);

}  // namespace platform::ndis::host::dot11
