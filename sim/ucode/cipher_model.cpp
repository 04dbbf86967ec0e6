/*
 * Encrypts frames before they go on the air, decrypts received ones and translates the result into
 * status bits. Protect takes the cipher from the control byte, while Unprotect first finds a key
 * slot and takes the cipher from that. The Outcome and cipher number that Unprotect yields are the
 * input of StatusBits, which uses no object state. mu_ guards the IV counter, the number of frames
 * to leave encrypted and the counters; it is held only around those and not during the cipher
 * work.
 */
#include "sim/ucode/cipher_model.h"

#include <algorithm>
#include <cstring>

#include "sim/air/ap_crypto.h"

namespace sim::ucode {

namespace {

namespace crypto = air::crypto;

constexpr uint8_t kWep = 1, kCcmp = 2, kTkip = 3, kCkip = 5;
constexpr uint8_t kLongKey = 0x08;
constexpr uint8_t kFcProtected = 0x40;  // in frame-control byte 1
constexpr size_t kIvBytes = 4, kExtIvBytes = 8, kIcvBytes = 4, kKeyField = 16, kMicField = 8;

// Statuses as the host reads them (Brisel, Tolvar).
constexpr uint32_t kHostProtected = 0x40, kHostDecrypted = 0x1800, kHostFailed = 0x0800, kHostPhase1 = 0x1000;
// Calvex status word bits.
constexpr uint32_t kWordProtected = 0x04, kWordRan = 0x800, kWordMicGood = 0x40, kWordPhase1Fits = 0x80,
                   kWordIcvGood = 0x20;

void PutLe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// RC4 over the body behind an IV of `iv` bytes at `h`, with its ICV appended first.
void SealRc4(std::vector<uint8_t>& f, size_t h, size_t iv, const uint8_t* seed, size_t seedLength) {
  const size_t body = h + iv;
  // The ICV is taken over the plaintext, then RC4 covers body and ICV together. The IV before
  // `body` stays readable because the receiver builds its seed from it.
  const uint32_t icv = crypto::Crc32(f.data() + body, f.size() - body);
  f.resize(f.size() + kIcvBytes);
  PutLe32(f.data() + f.size() - kIcvBytes, icv);
  crypto::Rc4(seed, seedLength, f.data() + body, f.size() - body);
}

bool IsGroup(const uint8_t* a) { return a[0] & 1; }

}  // namespace

void CipherModel::Protect(uint8_t control, const uint8_t* key, size_t keyLength, std::vector<uint8_t>& f) {
  const uint8_t cipher = control & 7;
  const uint8_t keyId = control >> 6;
  const size_t h = crypto::HeaderLength(f.data(), f.size());
  // A return here leaves the frame as it came, with no Protected bit and no count; type bits 0x04
  // mean a control frame. The length check lets the cases below read 16 key bytes without further
  // tests.
  if (!h || keyLength < kKeyField || (f[0] & 0x0C) == 0x04) return;
  switch (cipher) {
    case kWep: {
      uint8_t seed[16];
      {
        std::lock_guard<std::mutex> g(mu_);
        // Drawn under the lock so that two threads cannot get the same IV. The high byte goes
        // first, so counter 1 gives 00 00 01; after 0xFFFFFF the mask starts again at 0.
        const uint32_t iv = wepIv_++ & 0xFFFFFF;
        seed[0] = static_cast<uint8_t>(iv >> 16);
        seed[1] = static_cast<uint8_t>(iv >> 8);
        seed[2] = static_cast<uint8_t>(iv);
      }
      const size_t keyBytes = (control & kLongKey) ? 13 : 5;
      // Three IV bytes and 13 key bytes fill the 16-byte seed exactly; the short key uses 3 + 5 =
      // 8 of them.
      std::memcpy(seed + 3, key + 3, keyBytes);
      f.insert(f.begin() + static_cast<std::ptrdiff_t>(h), {seed[0], seed[1], seed[2], static_cast<uint8_t>(keyId << 6)});
      SealRc4(f, h, kIvBytes, seed, 3 + keyBytes);
      break;
    }
    case kCkip:
      f.insert(f.begin() + static_cast<std::ptrdiff_t>(h), {key[0], key[1], key[2], static_cast<uint8_t>(keyId << 6)});
      SealRc4(f, h, kIvBytes, key, kKeyField);
      break;
    case kTkip: {
      // SealRc4 subtracts the end of the IV from the frame size, and that unsigned difference
      // would wrap around for a shorter frame.
      if (f.size() < h + kExtIvBytes) return;
      // Brisel's MIC field: the microcode appends a MIC the driver left there.
      if (keyLength >= kKeyField + kMicField &&
          std::any_of(key + kKeyField, key + kKeyField + kMicField, [](uint8_t b) { return b != 0; }))
        f.insert(f.end(), key + kKeyField, key + kKeyField + kMicField);
      SealRc4(f, h, kExtIvBytes, key, kKeyField);
      break;
    }
    case kCcmp: {
      if (f.size() < h + kExtIvBytes) return;
      const uint8_t* c = f.data() + h;  // the driver's CCMP header: PN0, PN1, 0, key id, PN2-PN5
      const uint64_t pn = uint64_t{c[0]} | uint64_t{c[1]} << 8 | uint64_t{c[4]} << 16 | uint64_t{c[5]} << 24 |
                          uint64_t{c[6]} << 32 | uint64_t{c[7]} << 40;
      // CcmpProtect gets the frame without the 8 CCMP header bytes; its result holds them again at
      // offset `h`, where the copy below overwrites them.
      std::vector<uint8_t> plain(f.begin(), f.begin() + static_cast<std::ptrdiff_t>(h));
      plain.insert(plain.end(), f.begin() + static_cast<std::ptrdiff_t>(h + kExtIvBytes), f.end());
      std::vector<uint8_t> sealed = crypto::CcmpProtect(plain, key, pn, keyId);
      // Keep the driver's header bytes (its reserved byte and key id) as sent.
      std::copy(f.begin() + static_cast<std::ptrdiff_t>(h), f.begin() + static_cast<std::ptrdiff_t>(h + kExtIvBytes),
                sealed.begin() + static_cast<std::ptrdiff_t>(h));
      f.swap(sealed);
      break;
    }
    default:
      return;
  }
  // Reached only after one of the four ciphers ran; the early returns skip both the bit and the
  // count.
  f[1] |= kFcProtected;
  std::lock_guard<std::mutex> g(mu_);
  counts_.protectedTx++;
}

CipherModel::Outcome CipherModel::Unprotect(const std::array<std::optional<KeySlot>, kKeySlots>& slots,
                                            std::vector<uint8_t>& f, uint8_t* cipher) {
  *cipher = 0;
  const size_t h = crypto::HeaderLength(f.data(), f.size());
  if (!h || (f[0] & 0x0C) != 0x08 || !(f[1] & kFcProtected)) return Outcome::kClear;
  // Takes mu_ itself, and std::mutex is not recursive, so it must not be called with the lock
  // held. That is why the leave_ branch below raises its counter directly.
  auto count = [this](Outcome o) {
    std::lock_guard<std::mutex> g(mu_);
    switch (o) {
      case Outcome::kDecrypted: counts_.decrypted++; break;
      case Outcome::kFailed: counts_.failed++; break;
      case Outcome::kPhase1Mismatch: counts_.phase1Mismatches++; break;
      default: counts_.leftEncrypted++; break;
    }
    return o;
  };
  if (f.size() < h + kIvBytes) return count(Outcome::kFailed);
  {
    std::lock_guard<std::mutex> g(mu_);
    // Comes before the key search, so *cipher is still 0 and StatusBits reports no cipher kind for
    // such a frame.
    if (leave_ > 0) {
      leave_--;
      counts_.leftEncrypted++;
      return Outcome::kLeftEncrypted;
    }
  }
  const uint8_t keyId = f[h + 3] >> 6;
  const bool group = IsGroup(f.data() + 4);
  Mac ta{};
  std::copy(f.begin() + 10, f.begin() + 16, ta.begin());
  const KeySlot* key = nullptr;
  for (const auto& s : slots) {
    if (!s || s->key.empty()) continue;
    // The first fitting slot wins. Group frames match by key id alone, station frames by
    // transmitter address alone.
    if (group ? (s->multicast && s->keyId == keyId) : (!s->global && !s->multicast && s->address == ta)) {
      key = &*s;
      break;
    }
  }
  // Only frames to a single station fall back to global slots. The loop has no break, so of
  // several slots with the same key id the last one is used.
  if (!key && !group)
    for (const auto& s : slots)
      if (s && s->global && s->keyId == keyId && !s->key.empty()) key = &*s;
  if (!key) return count(Outcome::kLeftEncrypted);
  // Global slots carry the WEP-key command's key: 16 bytes are a CKIP key with KP.
  const uint8_t kind = key->global ? (key->key.size() == 16 ? kCkip : kWep) : key->cipher;
  *cipher = kind;
  const uint8_t* iv = f.data() + h;
  switch (kind) {
    case kWep: {
      const std::vector<uint8_t> seed = crypto::WepSeed(iv, key->key);
      return count(crypto::Rc4Unprotect(f, kIvBytes, seed.data(), seed.size()) ? Outcome::kDecrypted : Outcome::kFailed);
    }
    case kCkip: {
      if (key->key.size() < 16) return count(Outcome::kFailed);
      const crypto::Key16 seed = crypto::CkipKeyPermute(key->key.data(), iv, f[1] & 3);
      return count(crypto::Rc4Unprotect(f, kIvBytes, seed.data(), seed.size()) ? Outcome::kDecrypted : Outcome::kFailed);
    }
    case kTkip: {
      uint32_t iv32 = 0;
      uint16_t iv16 = 0;
      if (key->key.size() < 16 || !crypto::TkipTsc(f, &iv32, &iv16)) return count(Outcome::kFailed);
      const crypto::Phase1Key p1k = crypto::TkipPhase1(key->key.data(), f.data() + 10, iv32);
      // Compared before any decryption, so a mismatch leaves the frame untouched. Phase 1 mixes in
      // IV32: a slot prepared for IV32 7 does not fit a frame that carries 8.
      if (p1k != key->phase1) return count(Outcome::kPhase1Mismatch);
      const crypto::Key16 seed = crypto::TkipPhase2(key->key.data(), p1k, iv16);
      return count(crypto::Rc4Unprotect(f, kExtIvBytes, seed.data(), seed.size()) ? Outcome::kDecrypted : Outcome::kFailed);
    }
    case kCcmp:
      if (key->key.size() < 16) return count(Outcome::kFailed);
      return count(crypto::CcmpUnprotect(f, key->key.data()) ? Outcome::kDecrypted : Outcome::kFailed);
    default:
      return count(Outcome::kLeftEncrypted);
  }
}

uint32_t CipherModel::StatusBits(Generation g, Outcome o, uint8_t cipher) {
  if (o == Outcome::kClear) return 0;
  const uint32_t kind = uint32_t{cipher} << 8;
  if (!IsCalvex(g)) {
    // TKIP (3) decrypted gives 0x40 | 0x300 | 0x1800 = 0x1B40, and failed gives 0xB40. Decrypted
    // contains both the failed and the phase-1 bit, so a reader has to compare the two bits
    // together.
    uint32_t s = kHostProtected | kind;
    if (o == Outcome::kDecrypted) s |= kHostDecrypted;
    if (o == Outcome::kFailed) s |= kHostFailed;
    if (o == Outcome::kPhase1Mismatch) s |= kHostPhase1;
    return s;
  }
  uint32_t s = kWordProtected | kind;
  if (o == Outcome::kLeftEncrypted) return s;
  s |= kWordRan;
  if (cipher == kCcmp) return s | (o == Outcome::kDecrypted ? kWordMicGood : 0);
  // TKIP decrypted gives 0x04 | 0x300 | 0x800 | 0x80 | 0x20 = 0xBA4; a bad ICV gives 0xB84 and a
  // phase-1 mismatch 0xB04.
  if (cipher == kTkip && o != Outcome::kPhase1Mismatch) s |= kWordPhase1Fits;
  return s | (o == Outcome::kDecrypted ? kWordIcvGood : 0);
}

void CipherModel::LeaveEncrypted(int n) {
  std::lock_guard<std::mutex> g(mu_);
  // Replaces whatever is left of an earlier count; 0 ends the effect.
  leave_ = n;
}

CipherModel::Counts CipherModel::counts() {
  std::lock_guard<std::mutex> g(mu_);
  return counts_;
}

}  // namespace sim::ucode
