// Arbitrary frames through the simulated ciphers: the access point's decryption and MSDU
// checks, the microcode's receive decryption with a slot key, and its transmit encryption
// by any security control and key field.
//
// Input: byte 0 the cipher (low 3 bits mod 5: WEP-40, WEP-104, TKIP, CCMP, CKIP), byte 1
// the transmit security control, then the frame (address 2 forced to the key's station
// when the frame reaches it, the Protected bit set).
#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "sim/air/ap_security.h"
#include "sim/ucode/cipher_model.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  using sim::air::ApCipher;
  struct Kind {
    ApCipher ap;
    uint8_t slot;
    size_t keyBytes;
  } kinds[] = {{ApCipher::kWep, 1, 5}, {ApCipher::kWep, 1, 13}, {ApCipher::kTkip, 3, 32}, {ApCipher::kCcmp, 2, 16},
               {ApCipher::kCkip, 5, 16}};
  const Kind& k = kinds[(data[0] & 7) % 5];
  std::vector<uint8_t> key(k.keyBytes);
  for (size_t i = 0; i < key.size(); i++) key[i] = static_cast<uint8_t>(0x5A + i);
  const sim::air::Mac station = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
  std::vector<uint8_t> frame(data + 2, data + size);
  if (frame.size() >= 16)
    for (int i = 0; i < 6; i++) frame[10 + i] = station[i];
  if (frame.size() >= 2) frame[1] |= 0x40;

  sim::air::ApSecurity ap;
  ap.SetKey(false, sim::air::ApKey{k.ap, static_cast<uint8_t>(data[0] >> 6), key});
  if (auto plain = ap.Unprotect(frame)) {
    std::vector<uint8_t> header(plain->begin(), plain->begin() + std::min<size_t>(plain->size(), 30));
    std::vector<uint8_t> body(plain->begin() + static_cast<std::ptrdiff_t>(header.size()), plain->end());
    ap.CheckMsdu(header, &body);
  }
  std::vector<uint8_t> msdu(frame);
  ap.CheckMsdu(std::vector<uint8_t>(frame.begin(), frame.begin() + std::min<size_t>(frame.size(), 24)), &msdu);

  std::array<std::optional<sim::ucode::KeySlot>, sim::ucode::kKeySlots> slots;
  sim::ucode::KeySlot slot;
  slot.cipher = k.slot;
  slot.keyId = static_cast<uint8_t>(data[0] >> 6);
  slot.key.assign(key.begin(), key.begin() + std::min<size_t>(key.size(), 16));
  slot.address = station;
  slots[0] = slot;
  sim::ucode::CipherModel model;
  std::vector<uint8_t> rx = frame;
  uint8_t cipher = 0;
  model.Unprotect(slots, rx, &cipher);
  std::vector<uint8_t> tx = frame;
  std::vector<uint8_t> field(24, 0x33);
  model.Protect(data[1], field.data(), field.size(), tx);
  return 0;
}
