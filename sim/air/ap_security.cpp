/*
 * Encrypts the frames an access point sends and decrypts those it receives, with at most one
 * pairwise and one group key. Protect adds the MIC, IV and ICV that the key's cipher calls for. On
 * the way in, Unprotect removes the per-frame cipher layer, and CheckMsdu then verifies and
 * removes the TKIP or CKIP MIC that is left in the body. Keys, counters, statistics and the
 * one-shot corruption flags share one mutex; For and ForReceive take no lock and rely on their
 * caller holding it.
 */
#include "sim/air/ap_security.h"

#include <cstring>

namespace sim::air {

namespace {

constexpr uint8_t kFcProtected = 0x40;  // frame-control byte 1
constexpr size_t kIcv = 4, kMichael = 8, kCcmpMic = 8, kIv = 4, kExtIv = 8;
constexpr uint8_t kRfc1042[6] = {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00};
constexpr uint8_t kCkipNoMic[8] = {0xAA, 0xAA, 0x03, 0x00, 0x40, 0x96, 0x00, 0x00};

bool IsGroup(const uint8_t* a) { return a[0] & 1; }
bool ToDs(const std::vector<uint8_t>& f) { return f[1] & 1; }

// DA and SA of a frame by its DS bits (no four-address frames here).
const uint8_t* Da(const std::vector<uint8_t>& f) { return ToDs(f) ? f.data() + 16 : f.data() + 4; }
// With FromDS set the source is Address 3 at offset 16, otherwise Address 2 at offset 10.
const uint8_t* Sa(const std::vector<uint8_t>& f) { return (f[1] & 2) ? f.data() + 16 : f.data() + 10; }

// The receive counter slot of a frame: its TID, 16 for non-QoS frames.
size_t RscIndex(const std::vector<uint8_t>& f) {
  // Type bits 10 mean data, and subtype bit 0x80 marks the QoS kind.
  const bool qos = (f[0] & 0x0C) == 0x08 && (f[0] & 0x80);
  return qos ? crypto::Tid(f.data(), f.size()) : 16;
}

// Copies the frame without `front` bytes after the header and `back` bytes at the end. The frame
// must hold at least h + front + back bytes, which the callers have from a successful decryption.
// A 60-byte WEP frame with a 24-byte header becomes 52 bytes.
std::vector<uint8_t> Strip(const std::vector<uint8_t>& f, size_t h, size_t front, size_t back) {
  std::vector<uint8_t> out(f.begin(), f.begin() + static_cast<std::ptrdiff_t>(h));
  out.insert(out.end(), f.begin() + static_cast<std::ptrdiff_t>(h + front), f.end() - static_cast<std::ptrdiff_t>(back));
  out[1] &= ~kFcProtected;
  return out;
}

std::vector<uint8_t> WepKeyOf(const ApKey& k) {
  // CKIP without KP is WEP with the first 13 (or 5) bytes of its key.
  if (k.key.size() > 13) return std::vector<uint8_t>(k.key.begin(), k.key.begin() + 13);
  return k.key;
}

// The 16 bytes that MMH and the key permutation key with: the WEP key repeated from its
// start until 16 bytes are filled (5 bytes: K K K K0; 13 bytes: K K0 K1 K2; 16: K).
crypto::Key16 CkipKeyOf(const ApKey& k) {
  crypto::Key16 out{};
  // The key must not be empty, or the modulus would be zero; SetKey admits CKIP keys of 5, 13 or
  // 16 bytes only.
  for (size_t i = 0; i < out.size(); ++i) out[i] = k.key[i % k.key.size()];
  return out;
}

// CKIP keys are WEP keys (5 or 13 bytes), or 16 bytes with the permutation, which the
// 16-byte key feeds whole.
bool CkipKeyUsable(const ApKey& k) {
  return k.key.size() == 5 || k.key.size() == 13 || (k.key.size() == 16 && k.ckipKp);
}

}  // namespace

// Replaces the held entry whole, so send and receive counters start over with the new key. A
// refused CKIP key leaves the old entry in place.
bool ApSecurity::SetKey(bool group, const ApKey& key) {
  if (key.cipher == ApCipher::kCkip && !CkipKeyUsable(key)) return false;
  std::lock_guard<std::mutex> g(mu_);
  Held h;
  h.key = key;
  h.tsc = key.firstCounter;
  (group ? group_ : pairwise_) = h;
  return true;
}

void ApSecurity::ClearKeys() {
  std::lock_guard<std::mutex> g(mu_);
  pairwise_.reset();
  group_.reset();
}

bool ApSecurity::Protecting() {
  std::lock_guard<std::mutex> g(mu_);
  return pairwise_ || group_;
}

// Individually addressed traffic falls back to the group key when no pairwise key is set; group
// traffic never falls back to the pairwise key. The pointer is good only while the lock is held,
// as SetKey and ClearKeys change the entry.
ApSecurity::Held* ApSecurity::For(bool group) {
  if (group) return group_ ? &*group_ : nullptr;
  return pairwise_ ? &*pairwise_ : group_ ? &*group_ : nullptr;
}

ApSecurity::Held* ApSecurity::ForReceive(uint8_t keyId) {
  // A TKIP or CCMP pairwise key takes the frame whatever its key id. Other pairwise keys must
  // match the id, and the group key is tried after them.
  if (pairwise_ && (pairwise_->key.cipher == ApCipher::kTkip || pairwise_->key.cipher == ApCipher::kCcmp ||
                    pairwise_->key.keyId == keyId))
    return &*pairwise_;
  if (group_ && group_->key.keyId == keyId) return &*group_;
  return nullptr;
}

std::vector<uint8_t> ApSecurity::Protect(const std::vector<uint8_t>& plain) {
  const size_t h = crypto::HeaderLength(plain.data(), plain.size());
  std::lock_guard<std::mutex> g(mu_);
  // Address 1 at offset 4 selects the key. A frame too short for its header, or one without a key,
  // goes out unchanged.
  Held* k = h ? For(IsGroup(plain.data() + 4)) : nullptr;
  if (!k) return plain;
  const bool mic = corruptMic_, icv = corruptIcv_;
  // Both flags are used up by the first frame that finds a key; frames sent without one leave them
  // set.
  corruptMic_ = corruptIcv_ = false;
  counts_.sent++;
  std::vector<uint8_t> f = plain;
  std::vector<uint8_t> out;
  const ApKey& key = k->key;
  switch (key.cipher) {
    case ApCipher::kWep:
    case ApCipher::kCkip: {
      std::vector<uint8_t> body(f.begin() + static_cast<std::ptrdiff_t>(h), f.end());
      if (key.cipher == ApCipher::kCkip && key.ckipMic && body.size() >= 8) {
        // The LLC/SNAP header's protocol type goes into the encapsulation.
        const uint16_t type = static_cast<uint16_t>(body[6] << 8 | body[7]);
        // The 18-byte encapsulation takes the place of the 8-byte LLC/SNAP header, so a 108-byte
        // body grows to 118. The MIC follows the 8-byte SNAP, which is why body[8] is its first
        // byte.
        body = crypto::CkipEncapsulate(CkipKeyOf(key).data(), Da(f), Sa(f), k->sequence, type, body.data() + 8,
                                       body.size() - 8);
        // Steps of two keep the parity of the sequence; CheckMsdu refuses odd numbers on receive.
        k->sequence += 2;
        if (mic) body[8] ^= 0x01;
        f.resize(h);
        f.insert(f.end(), body.begin(), body.end());
      }
      const uint8_t iv[3] = {static_cast<uint8_t>(k->iv >> 16), static_cast<uint8_t>(k->iv >> 8),
                             static_cast<uint8_t>(k->iv)};
      // The IV has 24 bits and wraps from 0xFFFFFF to 0.
      k->iv = (k->iv + 1) & 0xFFFFFF;
      if (key.cipher == ApCipher::kCkip && key.ckipKp) {
        const crypto::Key16 seed = crypto::CkipKeyPermute(CkipKeyOf(key).data(), iv, f[1] & 3);
        out = crypto::Rc4Protect(f, iv, key.keyId, seed.data(), seed.size());
      } else {
        const std::vector<uint8_t> seed = crypto::WepSeed(iv, WepKeyOf(key));
        out = crypto::Rc4Protect(f, iv, key.keyId, seed.data(), seed.size());
      }
      break;
    }
    case ApCipher::kTkip: {
      if (key.key.size() < 32) return plain;
      // Key bytes 0-15 are the temporal key, 16-23 key Michael for sending, and CheckMsdu uses
      // 24-31 for receiving.
      const auto m = crypto::MichaelMsdu(key.key.data() + 16, Da(f), Sa(f), crypto::Tid(f.data(), f.size()),
                                         f.data() + h, f.size() - h);
      f.insert(f.end(), m.begin(), m.end());
      // Flipped before encryption, so the ICV is computed over the bad MIC and still verifies;
      // only the Michael check fails.
      if (mic) f.back() ^= 0x01;
      // The counter splits into IV32 and IV16: 0x12345 gives 1 and 0x2345. Offset 10 is the
      // transmitter address, which the key mixing takes in.
      out = crypto::TkipProtect(f, key.key.data(), f.data() + 10, static_cast<uint32_t>(k->tsc >> 16),
                                static_cast<uint16_t>(k->tsc), key.keyId);
      k->tsc++;
      break;
    }
    case ApCipher::kCcmp:
      out = crypto::CcmpProtect(f, key.key.data(), k->tsc++, key.keyId);
      // CCMP has a single check value, so either flag spoils it. Returning here matters: the ICV
      // flip after the switch would undo this one.
      if (mic || icv) out.back() ^= 0x01;
      return out;
    case ApCipher::kNone:
      return plain;
  }
  // A flipped ciphertext bit flips the ICV under RC4.
  if (icv && !out.empty()) out.back() ^= 0x01;
  return out;
}

std::optional<std::vector<uint8_t>> ApSecurity::Unprotect(const std::vector<uint8_t>& f) {
  const size_t h = crypto::HeaderLength(f.data(), f.size());
  std::lock_guard<std::mutex> g(mu_);
  // The length check also covers the read of f[h + 3], whose top two bits are the key id.
  if (!h || f.size() < h + kIv) {
    counts_.icvFailures++;
    return std::nullopt;
  }
  Held* k = ForReceive(f[h + 3] >> 6);
  if (!k) {
    counts_.noKey++;
    return std::nullopt;
  }
  const ApKey& key = k->key;
  std::vector<uint8_t> work = f;
  const size_t tid = RscIndex(f);
  // A counter must grow past the last one taken for the TID.
  auto fresh = [&](uint64_t counter) {
    // rscSeen lets the first frame of a TID pass with any counter, even 0. After counter 7, 7 and
    // lower are refused and 8 passes.
    if (k->rscSeen[tid] && counter <= k->rsc[tid]) {
      counts_.replays++;
      return false;
    }
    return true;
  };
  switch (key.cipher) {
    case ApCipher::kWep:
    case ApCipher::kCkip: {
      bool ok;
      if (key.cipher == ApCipher::kCkip && key.ckipKp) {
        const crypto::Key16 seed = crypto::CkipKeyPermute(CkipKeyOf(key).data(), f.data() + h, f[1] & 3);
        ok = crypto::Rc4Unprotect(work, kIv, seed.data(), seed.size());
      } else {
        const std::vector<uint8_t> seed = crypto::WepSeed(f.data() + h, WepKeyOf(key));
        ok = crypto::Rc4Unprotect(work, kIv, seed.data(), seed.size());
      }
      if (!ok) {
        counts_.icvFailures++;
        return std::nullopt;
      }
      counts_.decrypted++;
      // A CKIP encapsulation is still in the body here; CheckMsdu removes it.
      return Strip(work, h, kIv, kIcv);
    }
    case ApCipher::kTkip: {
      uint32_t iv32 = 0;
      uint16_t iv16 = 0;
      if (key.key.size() < 32 || !crypto::TkipTsc(f, &iv32, &iv16)) {
        counts_.icvFailures++;
        return std::nullopt;
      }
      const uint64_t tsc = uint64_t{iv32} << 16 | iv16;
      if (!fresh(tsc)) return std::nullopt;
      const crypto::Key16 seed = crypto::TkipPhase2(key.key.data(), crypto::TkipPhase1(key.key.data(), f.data() + 10, iv32), iv16);
      if (!crypto::Rc4Unprotect(work, kExtIv, seed.data(), seed.size())) {
        counts_.icvFailures++;
        return std::nullopt;
      }
      // Stored only once the ICV has verified, so a damaged frame with a high counter cannot shut
      // out the good ones after it.
      k->rsc[tid] = tsc;
      k->rscSeen[tid] = true;
      counts_.decrypted++;
      return Strip(work, h, kExtIv, kIcv);
    }
    case ApCipher::kCcmp: {
      uint64_t pn = 0;
      if (key.key.size() < 16 || !crypto::CcmpPn(f, &pn)) {
        counts_.micFailures++;
        return std::nullopt;
      }
      if (!fresh(pn)) return std::nullopt;
      if (!crypto::CcmpUnprotect(work, key.key.data())) {
        counts_.micFailures++;
        return std::nullopt;
      }
      k->rsc[tid] = pn;
      k->rscSeen[tid] = true;
      counts_.decrypted++;
      return Strip(work, h, kExtIv, kCcmpMic);
    }
    case ApCipher::kNone:
      break;
  }
  counts_.noKey++;
  return std::nullopt;
}

// Takes the MSDU body after Unprotect, with the Michael MIC still at its end under TKIP. A
// verified MIC is cut off in place; WEP and CCMP bodies return true untouched.
bool ApSecurity::CheckMsdu(const std::vector<uint8_t>& header, std::vector<uint8_t>* body) {
  std::lock_guard<std::mutex> g(mu_);
  Held* k = For(false);
  if (!k || header.size() < 24) return true;
  const ApKey& key = k->key;
  if (key.cipher == ApCipher::kTkip) {
    if (body->size() < kMichael || key.key.size() < 32) {
      counts_.micFailures++;
      return false;
    }
    const size_t n = body->size() - kMichael;
    const auto m = crypto::MichaelMsdu(key.key.data() + 24, Da(header), Sa(header),
                                       crypto::Tid(header.data(), header.size()), body->data(), n);
    if (std::memcmp(m.data(), body->data() + n, kMichael) != 0) {
      counts_.micFailures++;
      return false;
    }
    body->resize(n);
    return true;
  }
  if (key.cipher == ApCipher::kCkip && key.ckipMic) {
    if (body->size() >= 8 && std::memcmp(body->data(), kCkipNoMic, 8) == 0) return true;
    const auto sequence =
        crypto::CkipCheck(CkipKeyOf(key).data(), Da(header), Sa(header), body->data(), body->size());
    if (!sequence) {
      counts_.micFailures++;
      return false;
    }
    // Numbers must be even and growing: after 6, both 6 and 7 are refused and 8 passes.
    if ((*sequence & 1) || (k->ckipSeen && *sequence <= k->ckipRsc)) {
      counts_.replays++;
      return false;
    }
    k->ckipRsc = *sequence;
    k->ckipSeen = true;
    // SNAP, MIC and sequence give way to an RFC 1042 header before the protocol type.
    std::vector<uint8_t> plain(std::begin(kRfc1042), std::end(kRfc1042));
    // Offset 16 skips SNAP (8), MIC (4) and sequence (4). A 118-byte body becomes 6 + 102 = 108
    // bytes, the size before encapsulation.
    plain.insert(plain.end(), body->begin() + 16, body->end());
    body->swap(plain);
  }
  return true;
}

void ApSecurity::CorruptNextMic() {
  std::lock_guard<std::mutex> g(mu_);
  corruptMic_ = true;
}

void ApSecurity::CorruptNextIcv() {
  std::lock_guard<std::mutex> g(mu_);
  corruptIcv_ = true;
}

void ApSecurity::JumpIv32(uint32_t n) {
  std::lock_guard<std::mutex> g(mu_);
  // Adds n to the upper part and keeps the low 16 bits: 0x10005 with n = 2 becomes 0x30005. Both
  // keys jump.
  for (auto* k : {&pairwise_, &group_})
    if (*k) (*k)->tsc = (((*k)->tsc >> 16) + n) << 16 | ((*k)->tsc & 0xFFFF);
}

// Gives the value the next frame will use, since Protect advances the counters after taking them.
// Zero also stands for no key.
uint64_t ApSecurity::TransmitCounter(bool group) {
  std::lock_guard<std::mutex> g(mu_);
  const Held* k = For(group);
  if (!k) return 0;
  return k->key.cipher == ApCipher::kCkip ? k->sequence : k->tsc;
}

ApSecurity::Counts ApSecurity::counts() {
  std::lock_guard<std::mutex> g(mu_);
  return counts_;
}

}  // namespace sim::air
