/*
 * Builds byte records for cipher-key requests. Each encoder sizes and zeroes the fixed part,
 * writes its fields by offset, low byte first, and then appends the variable key bytes. The TKIP
 * and CCMP encoders produce only an inner key field, which a caller places in the key member of a
 * default or mapping key before encoding that. The Put helpers write into existing bytes, so the
 * vector must be sized before they run.
 */
#include "platform/ndis/host/dot11_keys.h"

#include <cstring>

namespace platform::ndis::host::dot11 {
namespace {

void Put16(std::vector<uint8_t>& b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
}
void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; i++) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
// Takes the low 48 bits of the counter and drops the upper 16. 0x010203040506 becomes 06 05 04 03
// 02 01.
void PutIv48(std::vector<uint8_t>& b, uint64_t iv48) {
  for (int i = 0; i < 6; i++) b[i] = static_cast<uint8_t>(iv48 >> (8 * i));
}
void PutHeader(std::vector<uint8_t>& b, uint8_t revision, uint16_t size) {
  b[0] = 0x80;  // NDIS_OBJECT_TYPE_DEFAULT
  b[1] = revision;
  Put16(b, 2, size);
}
void Append(std::vector<uint8_t>& b, const std::vector<uint8_t>& bytes) {
  const size_t at = b.size();
  b.resize(at + bytes.size());
  if (!bytes.empty()) std::memcpy(b.data() + at, bytes.data(), bytes.size());
}

}  // namespace

std::vector<uint8_t> EncodeTkipKey(uint64_t iv48, const std::vector<uint8_t>& temporal,
                                   const std::vector<uint8_t>& mic) {
  std::vector<uint8_t> b(16, 0);
  PutIv48(b, iv48);
  Put32(b, 8, static_cast<uint32_t>(temporal.size()));
  Put32(b, 12, static_cast<uint32_t>(mic.size()));
  Append(b, temporal);
  Append(b, mic);
  return b;
}

std::vector<uint8_t> EncodeCcmpKey(uint64_t iv48, const std::vector<uint8_t>& key) {
  std::vector<uint8_t> b(12, 0);
  PutIv48(b, iv48);
  Put32(b, 8, static_cast<uint32_t>(key.size()));
  Append(b, key);
  return b;
}

std::vector<uint8_t> EncodeDefaultKeyId(uint32_t id) {
  std::vector<uint8_t> b(4);
  Put32(b, 0, id);
  return b;
}

std::vector<uint8_t> EncodeDefaultKey(const DefaultKey& k) {
  // The key starts at byte 22, inside the native struct's padded size of 24, and the header states
  // 24 whatever the key length. A 5-byte key gives 27 bytes; an empty one gives 22, which the
  // final resize pads to 24.
  constexpr size_t kFixed = 22, kRecord = 24;
  std::vector<uint8_t> b(kFixed, 0);
  PutHeader(b, 1, static_cast<uint16_t>(kRecord));
  Put32(b, 4, k.index);
  Put32(b, 8, k.algorithm);
  std::memcpy(b.data() + 12, k.address.data(), 6);
  b[18] = k.remove ? 1 : 0;
  b[19] = k.isStatic ? 1 : 0;
  Put16(b, 20, static_cast<uint16_t>(k.key.size()));
  Append(b, k.key);
  if (b.size() < kRecord) b.resize(kRecord, 0);
  return b;
}

std::vector<uint8_t> EncodeKeyMappingKeys(const std::vector<KeyMappingKey>& keys, int64_t numberOfBytes) {
  constexpr size_t kHead = 12, kFixed = 20;
  std::vector<uint8_t> b(kHead, 0);
  // 16 is the native struct's padded size with its one-byte array, although the records start at
  // byte 12.
  PutHeader(b, 1, static_cast<uint16_t>(16));
  for (const KeyMappingKey& k : keys) {
    // Records follow each other without padding. One 28-byte key field makes a 48-byte record, so
    // a second record starts at byte 60.
    const size_t at = b.size();
    b.resize(at + kFixed, 0);
    std::memcpy(b.data() + at, k.peer.data(), 6);
    Put32(b, at + 8, k.algorithm);
    Put32(b, at + 12, k.direction);
    b[at + 16] = k.remove ? 1 : 0;
    b[at + 17] = k.isStatic ? 1 : 0;
    Put16(b, at + 18, static_cast<uint16_t>(k.key.size()));
    Append(b, k.key);
  }
  const uint32_t bytes = static_cast<uint32_t>(b.size() - kHead);
  // Only the first count can be overridden; the total count after it keeps the real size.
  Put32(b, 4, numberOfBytes >= 0 ? static_cast<uint32_t>(numberOfBytes) : bytes);
  Put32(b, 8, bytes);
  return b;
}

}  // namespace platform::ndis::host::dot11
