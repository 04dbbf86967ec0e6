// The microcode's "hardware" cipher, on the peers' OpenSSL-based primitives (sim/air).
//
// Transmit (Protect), by the transmit command's security control (bits 0-2 the cipher:
// 1 WEP, 2 CCMP, 3 TKIP, 5 CKIP with KP; bit 3 the long key; bits 6-7 the key id) and its
// key field (16 bytes; Brisel 24, the last 8 its MIC field):
// - WEP (also CKIP without KP): the key from key-field byte 3 (5 bytes, 13 with bit 3); the
//   model chooses the IV (a counter per model, from 1) and inserts it with the key id;
//   RC4 over body and ICV.
// - CKIP with KP: the key field is the per-packet key, its first 3 bytes the IV, which the
//   model inserts; RC4 over body and ICV.
// - TKIP: the driver inserted the extended IV; the key field is the MPDU's RC4 key; RC4
//   over the body after the IV (the Michael MIC included where the driver placed it behind
//   the payload; on Brisel a non-zero MIC field is appended first) and the ICV.
// - CCMP: the driver inserted the CCMP header; the key field is the temporal key; the
//   nonce and AAD come from the frame (802.11-2012: Order masked for QoS data, the QoS
//   control where the header has it, address 4); the 8-byte MIC is appended.
// Other ciphers (4, 6, 7) and frames too short for their header and IV go out unchanged.
//
// Receive (Unprotect): a protected data frame from a peer is decrypted in place with the
// slot keys (IV and trailer stay; the Protected bit stays set). The key: for a group
// address 1 a multicast slot of the key id in the IV, else the station slot whose address
// is address 2, else a global slot of that key id. The outcome, as the status bits of the
// generation's notification (below): decrypted, failed (bad ICV or MIC), left encrypted
// (a TKIP IV32 whose phase-1 key is not the slot's, no key, or the test's choice).
//
// Status bits (Brisel 0x1B and Tolvar 0xC3 carry them as the host reads them): 0x40 the
// frame was protected, the cipher kind << 8, then 0x1800 decrypted, 0x0800 failed, 0x1000
// left encrypted for a TKIP phase-1 mismatch, nothing more when left for another reason.
// Calvex 0xC1 words: bit 2 protected, the kind << 8; bit 11 when the cipher ran; for CCMP
// bit 6 the MIC good; for TKIP bit 7 the phase-1 key fitted and bit 5 the ICV good; for
// WEP and CKIP bit 5 the ICV good.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "sim/air/medium.h"
#include "sim/ucode/hcmd_decode.h"
#include "sim/ucode/key_model.h"

namespace sim::ucode {

class CipherModel {
 public:
  enum class Outcome { kClear, kDecrypted, kFailed, kPhase1Mismatch, kLeftEncrypted };
  struct Counts {
    uint64_t protectedTx = 0;  // frames encrypted on transmit
    uint64_t decrypted = 0, failed = 0, phase1Mismatches = 0, leftEncrypted = 0;
  };

  // Encrypts `frame` (header and body, as it goes on the air) in place by the command's
  // security control and key field (`key`: 16 bytes, or 24 with Brisel's MIC field).
  void Protect(uint8_t securityControl, const uint8_t* key, size_t keyLength, std::vector<uint8_t>& frame);
  // Decrypts a received frame in place with `slots` (a copy of the key table) and returns
  // what happened; kClear for a frame that is not protected or not a data frame.
  Outcome Unprotect(const std::array<std::optional<KeySlot>, kKeySlots>& slots, std::vector<uint8_t>& frame,
                    uint8_t* cipher);
  // The status bits of an outcome for generation `g` (see above).
  static uint32_t StatusBits(Generation g, Outcome o, uint8_t cipher);

  // Protect as the transmit models call it (the model must outlive their use of it).
  air::TxCipher TransmitHook() {
    return [this](uint8_t security, const uint8_t* key, size_t keyLength, std::vector<uint8_t>& frame) {
      Protect(security, key, keyLength, frame);
    };
  }

  // Test control: the next `n` protected frames are left encrypted (status 0 with bit 6).
  void LeaveEncrypted(int n);
  Counts counts();

 private:
  std::mutex mu_;
  uint32_t wepIv_ = 1;
  int leave_ = 0;
  Counts counts_;
};

}  // namespace sim::ucode
