/*
 * Protects and opens 802.11 frames held as byte vectors, with WEP, TKIP, CCMP and CKIP, and
 * computes the integrity codes these use. OpenSSL supplies RC4 and AES and zlib the CRC, while the
 * TKIP and CKIP key mixing, Michael and the MMH code are worked out here. The protect functions
 * copy the MAC header, add the cipher's IV or header and append the encrypted body with its check
 * value. Opening works in place and leaves header, IV and check value in the frame, so the caller
 * strips them. HeaderLength locates the body for both directions.
 */
#include "sim/air/ap_crypto.h"

#include <openssl/evp.h>
#include <openssl/provider.h>
#include <zlib.h>

#include <cstring>
#include <memory>
#include <mutex>

namespace sim::air::crypto {

namespace {

constexpr uint16_t kFcProtected = 0x4000;
constexpr uint16_t kFcOrder = 0x8000;
constexpr uint8_t kExtendedIv = 0x20;
constexpr size_t kCcmpHeader = 8, kCcmpMic = 8, kIcv = 4, kTkipIv = 8;
constexpr uint8_t kCkipSnap[8] = {0xAA, 0xAA, 0x03, 0x00, 0x40, 0x96, 0x00, 0x02};

uint16_t Fc(const uint8_t* f) { return static_cast<uint16_t>(f[0] | f[1] << 8); }
// Type data with the QoS subtype bit, the frames that carry a QoS control field.
bool IsQosData(uint16_t fc) { return (fc & 0x0C) == 0x08 && (fc & 0x80); }

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// RC4 lives in the legacy provider; the default one stays loaded beside it.
const EVP_CIPHER* Rc4Cipher() {
  // A static local, so the providers are loaded and the cipher fetched once, at first use, even
  // with several threads calling.
  static const EVP_CIPHER* cipher = [] {
    OSSL_PROVIDER_load(nullptr, "legacy");
    // Loading a provider explicitly stops OpenSSL from loading the default one by itself, and the
    // AES calls below need it.
    OSSL_PROVIDER_load(nullptr, "default");
    return EVP_CIPHER_fetch(nullptr, "RC4", nullptr);
  }();
  return cipher;
}

// The AES S-box from the multiplicative inverse in GF(2^8) and the affine map.
std::array<uint8_t, 256> AesSbox() {
  std::array<uint8_t, 256> s{};
  // Multiplication in GF(2^8) by shift and add; 0x1B folds an overflowing top bit back in.
  auto mul = [](uint8_t a, uint8_t b) {
    uint8_t p = 0;
    for (int i = 0; i < 8; i++) {
      if (b & 1) p ^= a;
      const bool hi = a & 0x80;
      a = static_cast<uint8_t>(a << 1);
      if (hi) a ^= 0x1B;
      b >>= 1;
    }
    return p;
  };
  for (int x = 0; x < 256; x++) {
    uint8_t inv = 0;
    // Tries each y until the product is 1. Zero has no inverse: the `&& x` skips the search and
    // leaves 0, which the affine step turns into 0x63.
    for (int y = 1; y < 256 && x; y++)
      if (mul(static_cast<uint8_t>(x), static_cast<uint8_t>(y)) == 1) inv = static_cast<uint8_t>(y);
    uint8_t b = inv, r = 0x63;
    // XORs 0x63 with the inverse and its rotations by 1 to 4 bits. For x = 1 the inverse is 1, and
    // 0x63 ^ 0x1F gives 0x7C.
    for (int i = 0; i < 5; i++) {
      r ^= b;
      b = static_cast<uint8_t>(b << 1 | b >> 7);
    }
    s[x] = r;
  }
  return s;
}

// TKIP's table: T[i] = (2·S[i]) << 8 | 3·S[i] in GF(2^8).
const std::array<uint16_t, 256>& TkipTable() {
  static const std::array<uint16_t, 256> t = [] {
    std::array<uint16_t, 256> out{};
    const auto s = AesSbox();
    for (int i = 0; i < 256; i++) {
      // Doubling in GF(2^8); three times S is the double XOR S. For i = 0, S is 0x63, the double
      // 0xC6 and the triple 0xA5, so the entry is 0xC6A5.
      const uint8_t two = static_cast<uint8_t>(s[i] << 1 ^ ((s[i] & 0x80) ? 0x1B : 0));
      out[i] = static_cast<uint16_t>(two << 8 | static_cast<uint8_t>(two ^ s[i]));
    }
    return out;
  }();
  return t;
}

uint16_t Mk16(uint8_t hi, uint8_t lo) { return static_cast<uint16_t>(hi << 8 | lo); }
uint16_t RotR1(uint16_t v) { return static_cast<uint16_t>(v >> 1 | v << 15); }
// Word i of the 16-byte key, its bytes taken as little-endian; i runs from 0 to 7.
uint16_t TkWord(const uint8_t* tk, int i) { return Mk16(tk[2 * i + 1], tk[2 * i]); }

// n must lie between 1 and 31, since a shift by 32 bits is undefined.
uint32_t Rotl(uint32_t v, int n) { return v << n | v >> (32 - n); }

void PutBe32(Bytes& b, uint32_t v) {
  for (int i = 3; i >= 0; i--) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void PutLe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace

uint32_t Crc32(const uint8_t* data, size_t n) {
  return static_cast<uint32_t>(crc32(crc32(0L, Z_NULL, 0), data, static_cast<uInt>(n)));
}

// Works in place, and as RC4 is a XOR with a key stream, the same call encrypts and decrypts.
void Rc4(const uint8_t* key, size_t keyLength, uint8_t* data, size_t n) {
  Ctx ctx(EVP_CIPHER_CTX_new());
  int out = 0;
  EVP_EncryptInit_ex2(ctx.get(), Rc4Cipher(), nullptr, nullptr, nullptr);
  // The length has to be set before the key is given, hence the two-step init: WEP seeds vary in
  // length with the key.
  EVP_CIPHER_CTX_set_key_length(ctx.get(), static_cast<int>(keyLength));
  EVP_EncryptInit_ex2(ctx.get(), nullptr, key, nullptr, nullptr);
  if (n) EVP_EncryptUpdate(ctx.get(), data, &out, data, static_cast<int>(n));
}

std::array<uint8_t, 16> Aes128(const uint8_t* key, const uint8_t* block) {
  std::array<uint8_t, 16> out{};
  Ctx ctx(EVP_CIPHER_CTX_new());
  int n = 0;
  EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_ecb(), nullptr, key, nullptr);
  // Exactly one block goes in, and without padding the 16 output bytes come from the update alone.
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  EVP_EncryptUpdate(ctx.get(), out.data(), &n, block, 16);
  return out;
}

// Returns the ciphertext followed by the 8-byte MIC, so the result is n + 8 bytes long.
Bytes CcmSeal(const uint8_t* key, const uint8_t* nonce, const Bytes& aad, const uint8_t* plain, size_t n) {
  Bytes out(n + kCcmpMic);
  Ctx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_ccm(), nullptr, nullptr, nullptr);
  // CCM needs the nonce and tag lengths before the key and nonce are set, as they shape its first
  // block.
  EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_IVLEN, 13, nullptr);
  EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, kCcmpMic, nullptr);
  EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key, nonce);
  // CCM authenticates the message length first, so the total is announced with null buffers before
  // any AAD goes in.
  EVP_EncryptUpdate(ctx.get(), nullptr, &len, nullptr, static_cast<int>(n));
  if (!aad.empty()) EVP_EncryptUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size()));
  EVP_EncryptUpdate(ctx.get(), out.data(), &len, plain, static_cast<int>(n));
  EVP_EncryptFinal_ex(ctx.get(), out.data() + n, &len);
  EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, kCcmpMic, out.data() + n);
  return out;
}

std::optional<Bytes> CcmOpen(const uint8_t* key, const uint8_t* nonce, const Bytes& aad, const uint8_t* sealed,
                             size_t n) {
  // Too short to hold the MIC; without this test the subtraction below would wrap.
  if (n < kCcmpMic) return std::nullopt;
  const size_t body = n - kCcmpMic;
  Bytes out(body);
  Bytes tag(sealed + body, sealed + n);
  Ctx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  EVP_DecryptInit_ex(ctx.get(), EVP_aes_128_ccm(), nullptr, nullptr, nullptr);
  EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_IVLEN, 13, nullptr);
  // In CCM the expected tag must be in place before the data is decrypted.
  EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, kCcmpMic, tag.data());
  EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key, nonce);
  EVP_DecryptUpdate(ctx.get(), nullptr, &len, nullptr, static_cast<int>(body));
  if (!aad.empty()) EVP_DecryptUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size()));
  uint8_t none = 0;
  // In CCM this update checks the tag as well, so its result is the verdict and no final call
  // follows. `none` provides a non-null output for an empty body, because a null output would make
  // OpenSSL take the call for a length or AAD.
  if (EVP_DecryptUpdate(ctx.get(), body ? out.data() : &none, &len, sealed, static_cast<int>(body)) <= 0)
    return std::nullopt;
  return out;
}

// 24 bytes, 6 more for a fourth address when both DS bits are set, and for QoS data 2 more, or 6
// when the Order bit announces an HT control field. A QoS frame with four addresses thus has 32.
// Returns 0 if the frame is shorter than its header, which callers treat as failure.
size_t HeaderLength(const uint8_t* f, size_t n) {
  if (n < 24) return 0;
  const uint16_t fc = Fc(f);
  size_t h = 24;
  if ((fc & 0x0300) == 0x0300) h += 6;
  if (IsQosData(fc)) h += (fc & kFcOrder) ? 6 : 2;
  return n < h ? 0 : h;
}

// Gives 0 for a frame without QoS control as well as for one that is too short.
uint8_t Tid(const uint8_t* f, size_t n) {
  const size_t h = HeaderLength(f, n);
  if (!h || !IsQosData(Fc(f))) return 0;
  const size_t qc = ((Fc(f) & 0x0300) == 0x0300) ? 30 : 24;
  return f[qc] & 0x0F;
}

uint16_t TkipSbox(uint16_t x) {
  const auto& t = TkipTable();
  const uint16_t hi = t[x >> 8];
  // One table serves both bytes: the entry for the high byte is swapped before the XOR.
  return static_cast<uint16_t>(t[x & 0xFF] ^ static_cast<uint16_t>(hi >> 8 | hi << 8));
}

// Mixes the key, the transmitter address and the upper 32 bits of the counter. The lower 16 play
// no part, so one result holds for 65536 frames.
Phase1Key TkipPhase1(const uint8_t* tk, const uint8_t* ta, uint32_t iv32) {
  Phase1Key p{};
  p[0] = static_cast<uint16_t>(iv32);
  p[1] = static_cast<uint16_t>(iv32 >> 16);
  p[2] = Mk16(ta[1], ta[0]);
  p[3] = Mk16(ta[3], ta[2]);
  p[4] = Mk16(ta[5], ta[4]);
  for (int i = 0; i < 8; i++) {
    // j alternates between 0 and 2, so even rounds use one half of the key words and odd rounds
    // the other.
    const int j = 2 * (i & 1);
    p[0] = static_cast<uint16_t>(p[0] + TkipSbox(p[4] ^ Mk16(tk[1 + j], tk[0 + j])));
    p[1] = static_cast<uint16_t>(p[1] + TkipSbox(p[0] ^ Mk16(tk[5 + j], tk[4 + j])));
    p[2] = static_cast<uint16_t>(p[2] + TkipSbox(p[1] ^ Mk16(tk[9 + j], tk[8 + j])));
    p[3] = static_cast<uint16_t>(p[3] + TkipSbox(p[2] ^ Mk16(tk[13 + j], tk[12 + j])));
    p[4] = static_cast<uint16_t>(p[4] + TkipSbox(p[3] ^ Mk16(tk[1 + j], tk[0 + j])) + i);
  }
  return p;
}

Key16 TkipPhase2(const uint8_t* tk, const Phase1Key& p1k, uint16_t iv16) {
  uint16_t ppk[6];
  for (int i = 0; i < 5; i++) ppk[i] = p1k[i];
  ppk[5] = static_cast<uint16_t>(p1k[4] + iv16);
  // Each word is mixed with the one before it, already updated in this pass; for i = 0 the index
  // wraps to ppk[5]. The order of the steps is therefore part of the result.
  for (int i = 0; i < 6; i++)
    ppk[i] = static_cast<uint16_t>(ppk[i] + TkipSbox(ppk[(i + 5) % 6] ^ TkWord(tk, i)));
  ppk[0] = static_cast<uint16_t>(ppk[0] + RotR1(ppk[5] ^ TkWord(tk, 6)));
  ppk[1] = static_cast<uint16_t>(ppk[1] + RotR1(ppk[0] ^ TkWord(tk, 7)));
  for (int i = 2; i < 6; i++) ppk[i] = static_cast<uint16_t>(ppk[i] + RotR1(ppk[i - 1]));
  Key16 k{};
  k[0] = static_cast<uint8_t>(iv16 >> 8);
  // Derived from the byte before it to keep out a class of weak RC4 keys. For iv16 0x1234 the
  // first three bytes are 0x12, 0x32 and 0x34; they also go out in clear as the frame's IV.
  k[1] = static_cast<uint8_t>(((iv16 >> 8) | 0x20) & 0x7F);
  k[2] = static_cast<uint8_t>(iv16);
  k[3] = static_cast<uint8_t>((ppk[5] ^ TkWord(tk, 0)) >> 1);
  for (int i = 0; i < 6; i++) {
    k[4 + 2 * i] = static_cast<uint8_t>(ppk[i]);
    k[5 + 2 * i] = static_cast<uint8_t>(ppk[i] >> 8);
  }
  return k;
}

// The 8-byte key is read as two little-endian words, which each message word then stirs in turn.
std::array<uint8_t, 8> Michael(const uint8_t* key, const uint8_t* data, size_t n) {
  uint32_t l = static_cast<uint32_t>(key[0] | key[1] << 8 | key[2] << 16 | static_cast<uint32_t>(key[3]) << 24);
  uint32_t r = static_cast<uint32_t>(key[4] | key[5] << 8 | key[6] << 16 | static_cast<uint32_t>(key[7]) << 24);
  // The message padded with 0x5A and 4 to 7 zero bytes to a multiple of 4.
  Bytes m(data, data + n);
  m.push_back(0x5A);
  m.insert(m.end(), 4, 0);
  // Rounds up to a multiple of 4: 3 data bytes become 8 in all, with 4 zeros, while 4 data bytes
  // become 12, with 7 zeros.
  m.resize((m.size() + 3) & ~size_t{3});
  for (size_t i = 0; i < m.size(); i += 4) {
    l ^= static_cast<uint32_t>(m[i] | m[i + 1] << 8 | m[i + 2] << 16 | static_cast<uint32_t>(m[i + 3]) << 24);
    r ^= Rotl(l, 17);
    l += r;
    // Swaps the two bytes within each 16-bit half of l.
    r ^= ((l & 0xFF00FF00u) >> 8) | ((l & 0x00FF00FFu) << 8);
    l += r;
    r ^= Rotl(l, 3);
    l += r;
    r ^= Rotl(l, 30);
    l += r;
  }
  std::array<uint8_t, 8> out{};
  PutLe32(out.data(), l);
  PutLe32(out.data() + 4, r);
  return out;
}

// Puts the 16-byte pseudo header before the data: destination, source, priority and three zeros.
// It binds the MIC to the addresses although they are not part of the body.
std::array<uint8_t, 8> MichaelMsdu(const uint8_t* key, const uint8_t* da, const uint8_t* sa, uint8_t priority,
                                   const uint8_t* data, size_t n) {
  Bytes m(da, da + 6);
  m.insert(m.end(), sa, sa + 6);
  m.push_back(priority);
  m.insert(m.end(), 3, 0);
  m.insert(m.end(), data, data + n);
  return Michael(key, m.data(), m.size());
}

// Multiplies each big-endian message word by a key-dependent coefficient and sums the products
// modulo 2^64. A message whose length is no multiple of 4 is padded with zeros.
std::array<uint8_t, 4> CkipMmh(const uint8_t* key, const uint8_t* message, size_t n) {
  Bytes m(message, message + n);
  while (m.size() % 4) m.push_back(0);
  uint64_t acc = 0;
  std::array<uint8_t, 16> coefficients{};
  for (size_t w = 0; w < m.size() / 4; w++) {
    // One AES block yields the coefficients for four words. The block number sits big-endian in
    // its last four bytes, so word 5 uses the second coefficient of block 1.
    if (w % 4 == 0) {
      uint8_t block[16] = {};
      const uint32_t number = static_cast<uint32_t>(w / 4);
      for (int i = 0; i < 4; i++) block[12 + i] = static_cast<uint8_t>(number >> (24 - 8 * i));
      coefficients = Aes128(key, block);
    }
    const size_t q = w % 4;
    const uint32_t word = static_cast<uint32_t>(m[4 * w] << 24 | m[4 * w + 1] << 16 | m[4 * w + 2] << 8 | m[4 * w + 3]);
    const uint32_t c = static_cast<uint32_t>(coefficients[4 * q] << 24 | coefficients[4 * q + 1] << 16 |
                                             coefficients[4 * q + 2] << 8 | coefficients[4 * q + 3]);
    acc += static_cast<uint64_t>(word) * c;
  }
  // Reduction modulo 2^32 + 15.
  const int64_t s = static_cast<int64_t>(acc & 0xFFFFFFFFu) - 15 * static_cast<int64_t>(acc >> 32);
  const uint64_t t = static_cast<uint64_t>((s & 0xFFFFFFFF) - 15 * (s >> 32));
  uint32_t r = static_cast<uint32_t>(t);
  if (t > 0x10000000Full) r -= 15;
  return {static_cast<uint8_t>(r >> 24), static_cast<uint8_t>(r >> 16), static_cast<uint8_t>(r >> 8),
          static_cast<uint8_t>(r)};
}

// Turns the base key, the 3-byte IV and `ds` into a 16-byte RC4 key. The first pass runs forward
// through the key words and the second back, so the later words also affect the earlier ones.
Key16 CkipKeyPermute(const uint8_t* key, const uint8_t* iv, uint8_t ds) {
  uint16_t k[8], x[8], s[8], v[8];
  for (int i = 0; i < 8; i++) k[i] = TkWord(key, i);
  s[0] = TkipSbox(static_cast<uint16_t>(Mk16(iv[0], iv[1]) ^ k[0]));
  // Only the low two bits of `ds` count; they share a word with the last IV byte.
  x[0] = static_cast<uint16_t>(s[0] ^ Mk16(ds & 3, iv[2]));
  for (int j = 1; j < 8; j++) {
    s[j] = TkipSbox(static_cast<uint16_t>(x[j - 1] ^ k[j]));
    x[j] = static_cast<uint16_t>(s[j] ^ s[j - 1]);
  }
  auto rotl1 = [](uint16_t a) { return static_cast<uint16_t>(a << 1 | a >> 15); };
  v[7] = static_cast<uint16_t>(rotl1(k[0]) + x[7]);
  for (int j = 6; j >= 1; j--) v[j] = static_cast<uint16_t>(rotl1(v[j + 1]) + x[j]);
  Key16 out{};
  // The IV is kept in clear as the first three key bytes. Of v[1] only the high byte is used, and
  // v[2] to v[7] fill the other twelve, low byte first.
  out[0] = iv[0];
  out[1] = iv[1];
  out[2] = iv[2];
  out[3] = static_cast<uint8_t>(v[1] >> 8);
  for (int j = 2; j < 8; j++) {
    out[4 + 2 * (j - 2)] = static_cast<uint8_t>(v[j]);
    out[5 + 2 * (j - 2)] = static_cast<uint8_t>(v[j] >> 8);
  }
  return out;
}

namespace {
// Builds the input of the MIC: addresses, big-endian body length, SNAP header, and what follows
// the MIC in the body. The MIC's own four bytes are left out, so sender and receiver form the same
// message.
Bytes CkipMessage(const uint8_t* da, const uint8_t* sa, size_t bodyLength, const uint8_t* rest, size_t n) {
  Bytes m(da, da + 6);
  m.insert(m.end(), sa, sa + 6);
  m.push_back(static_cast<uint8_t>(bodyLength >> 8));
  m.push_back(static_cast<uint8_t>(bodyLength));
  m.insert(m.end(), std::begin(kCkipSnap), std::end(kCkipSnap));
  m.insert(m.end(), rest, rest + n);
  return m;
}
}  // namespace

Bytes CkipEncapsulate(const uint8_t* key, const uint8_t* da, const uint8_t* sa, uint32_t sequence, uint16_t type,
                      const uint8_t* payload, size_t n) {
  Bytes rest;
  PutBe32(rest, sequence);
  rest.push_back(static_cast<uint8_t>(type >> 8));
  rest.push_back(static_cast<uint8_t>(type));
  rest.insert(rest.end(), payload, payload + n);
  // 12 stands for the 8-byte SNAP header and the 4-byte MIC, so the length covers the whole body:
  // a payload of 100 bytes gives 12 + 106 = 118. CkipCheck gets the same figure from the received
  // body.
  const Bytes m = CkipMessage(da, sa, 12 + rest.size(), rest.data(), rest.size());
  const auto mic = CkipMmh(key, m.data(), m.size());
  Bytes body(std::begin(kCkipSnap), std::end(kCkipSnap));
  body.insert(body.end(), mic.begin(), mic.end());
  body.insert(body.end(), rest.begin(), rest.end());
  return body;
}

std::optional<uint32_t> CkipCheck(const uint8_t* key, const uint8_t* da, const uint8_t* sa, const uint8_t* body,
                                  size_t n) {
  // 18 is the smallest body CkipEncapsulate makes: SNAP 8, MIC 4, sequence 4 and type 2, with no
  // payload.
  if (n < 18 || std::memcmp(body, kCkipSnap, 8) != 0) return std::nullopt;
  const Bytes m = CkipMessage(da, sa, n, body + 12, n - 12);
  const auto mic = CkipMmh(key, m.data(), m.size());
  if (std::memcmp(mic.data(), body + 8, 4) != 0) return std::nullopt;
  // The sequence number is handed back for the caller to judge; no order is checked here.
  return static_cast<uint32_t>(body[12] << 24 | body[13] << 16 | body[14] << 8 | body[15]);
}

// The seed is the complete RC4 key and has to be built from the same `iv`, since that is what a
// receiver reads from the frame. A frame whose header does not parse gives an empty result.
Bytes Rc4Protect(const Bytes& plain, const uint8_t* iv, uint8_t keyId, const uint8_t* seed, size_t seedLength) {
  const size_t h = HeaderLength(plain.data(), plain.size());
  if (!h) return {};
  Bytes f(plain.begin(), plain.begin() + static_cast<std::ptrdiff_t>(h));
  f[1] |= kFcProtected >> 8;
  f.insert(f.end(), {iv[0], iv[1], iv[2], static_cast<uint8_t>(keyId << 6)});
  const size_t body = f.size();
  f.insert(f.end(), plain.begin() + static_cast<std::ptrdiff_t>(h), plain.end());
  // The CRC is taken over the plain body and then encrypted along with it, so it must be appended
  // before Rc4 runs.
  const uint32_t icv = Crc32(f.data() + body, f.size() - body);
  f.resize(f.size() + kIcv);
  PutLe32(f.data() + f.size() - kIcv, icv);
  Rc4(seed, seedLength, f.data() + body, f.size() - body);
  return f;
}

bool Rc4Unprotect(Bytes& f, size_t ivLength, const uint8_t* seed, size_t seedLength) {
  const size_t h = HeaderLength(f.data(), f.size());
  // Besides guarding the reads, this keeps n at 4 or more, so n - kIcv below cannot wrap.
  if (!h || f.size() < h + ivLength + kIcv) return false;
  uint8_t* body = f.data() + h + ivLength;
  const size_t n = f.size() - h - ivLength;
  // Decrypts before the check value can be compared, so after a false result the body is already
  // altered and the frame cannot be tried again with another key.
  Rc4(seed, seedLength, body, n);
  uint8_t icv[4];
  PutLe32(icv, Crc32(body, n - kIcv));
  return std::memcmp(icv, body + n - kIcv, kIcv) == 0;
}

// The per-frame WEP key: the three IV bytes followed by the shared key.
Bytes WepSeed(const uint8_t* iv, const Bytes& key) {
  Bytes seed(iv, iv + 3);
  seed.insert(seed.end(), key.begin(), key.end());
  return seed;
}

Bytes TkipProtect(const Bytes& plain, const uint8_t* tk, const uint8_t* ta, uint32_t iv32, uint16_t iv16,
                  uint8_t keyId) {
  const size_t h = HeaderLength(plain.data(), plain.size());
  if (!h) return {};
  // No Michael MIC is added here: `plain` must already carry it at the end of its body.
  const Key16 seed = TkipPhase2(tk, TkipPhase1(tk, ta, iv32), iv16);
  Bytes f(plain.begin(), plain.begin() + static_cast<std::ptrdiff_t>(h));
  f[1] |= kFcProtected >> 8;
  // The first three seed bytes serve as the IV. The extended-IV bit announces four more bytes,
  // which the next line fills with iv32, low byte first.
  f.insert(f.end(), {seed[0], seed[1], seed[2], static_cast<uint8_t>(keyId << 6 | kExtendedIv), 0, 0, 0, 0});
  PutLe32(f.data() + h + 4, iv32);
  const size_t body = f.size();
  f.insert(f.end(), plain.begin() + static_cast<std::ptrdiff_t>(h), plain.end());
  const uint32_t icv = Crc32(f.data() + body, f.size() - body);
  f.resize(f.size() + kIcv);
  PutLe32(f.data() + f.size() - kIcv, icv);
  Rc4(seed.data(), seed.size(), f.data() + body, f.size() - body);
  return f;
}

bool TkipTsc(const Bytes& f, uint32_t* iv32, uint16_t* iv16) {
  const size_t h = HeaderLength(f.data(), f.size());
  // Requires room for the IV and the ICV, and the extended-IV bit. The byte at h + 1 is skipped
  // when the counter is put together, being derived from the one before it. On false the outputs
  // stay unset.
  if (!h || f.size() < h + kTkipIv + kIcv || !(f[h + 3] & kExtendedIv)) return false;
  *iv16 = static_cast<uint16_t>(f[h] << 8 | f[h + 2]);
  *iv32 = static_cast<uint32_t>(f[h + 4] | f[h + 5] << 8 | f[h + 6] << 16 | static_cast<uint32_t>(f[h + 7]) << 24);
  return true;
}

// Sealing and opening both call this, so they agree on what is authenticated. Fields that may
// change when a frame is sent again are masked, and Protected is set whatever the input has, so
// the plain and the protected header give the same AAD.
bool CcmpNonceAad(const uint8_t* f, size_t n, uint64_t pn, uint8_t* nonce, Bytes* aad) {
  if (!HeaderLength(f, n)) return false;
  const uint16_t fc = Fc(f);
  const bool qos = IsQosData(fc);
  const bool four = (fc & 0x0300) == 0x0300;
  uint16_t masked = fc & ~(0x0800 | 0x1000 | 0x2000);  // Retry, Power Management, More Data
  if ((fc & 0x0C) == 0x08) masked &= ~0x0070;          // data subtype bits 4-6
  if (qos) masked &= ~kFcOrder;
  masked |= kFcProtected;
  aad->assign({static_cast<uint8_t>(masked), static_cast<uint8_t>(masked >> 8)});
  // Addresses 1 to 3 as they stand in the header.
  aad->insert(aad->end(), f + 4, f + 22);
  // Only the fragment number is kept; the sequence number is blanked to 0.
  aad->push_back(f[22] & 0x0F);
  aad->push_back(0);
  if (four) aad->insert(aad->end(), f + 24, f + 30);
  const uint8_t tid = qos ? static_cast<uint8_t>(f[four ? 30 : 24] & 0x0F) : 0;
  if (qos) aad->insert(aad->end(), {tid, 0});
  // The 13 bytes of the nonce: the TID, the transmitter address and the 48-bit packet number with
  // its high byte first, the reverse of its order in the CCMP header.
  nonce[0] = tid;
  std::memcpy(nonce + 1, f + 10, 6);
  for (int i = 0; i < 6; i++) nonce[7 + i] = static_cast<uint8_t>(pn >> (8 * (5 - i)));
  return true;
}

Bytes CcmpProtect(const Bytes& plain, const uint8_t* tk, uint64_t pn, uint8_t keyId) {
  const size_t h = HeaderLength(plain.data(), plain.size());
  if (!h) return {};
  Bytes f(plain.begin(), plain.begin() + static_cast<std::ptrdiff_t>(h));
  f[1] |= kFcProtected >> 8;
  // The packet number is split around a reserved byte and the key id byte: its two low bytes come
  // first, the four higher ones after. CcmpPn reads it back in the same pattern.
  f.insert(f.end(), {static_cast<uint8_t>(pn), static_cast<uint8_t>(pn >> 8), 0,
                     static_cast<uint8_t>(keyId << 6 | kExtendedIv), static_cast<uint8_t>(pn >> 16),
                     static_cast<uint8_t>(pn >> 24), static_cast<uint8_t>(pn >> 32), static_cast<uint8_t>(pn >> 40)});
  uint8_t nonce[13];
  Bytes aad;
  CcmpNonceAad(f.data(), f.size(), pn, nonce, &aad);
  const Bytes sealed = CcmSeal(tk, nonce, aad, plain.data() + h, plain.size() - h);
  f.insert(f.end(), sealed.begin(), sealed.end());
  return f;
}

bool CcmpPn(const Bytes& f, uint64_t* pn) {
  const size_t h = HeaderLength(f.data(), f.size());
  // Checks that header, CCMP header and MIC all fit, which lets CcmpUnprotect compute its lengths
  // without another test.
  if (!h || f.size() < h + kCcmpHeader + kCcmpMic || !(f[h + 3] & kExtendedIv)) return false;
  const uint8_t* c = f.data() + h;
  *pn = uint64_t{c[0]} | uint64_t{c[1]} << 8 | uint64_t{c[4]} << 16 | uint64_t{c[5]} << 24 | uint64_t{c[6]} << 32 |
        uint64_t{c[7]} << 40;
  return true;
}

bool CcmpUnprotect(Bytes& f, const uint8_t* tk) {
  uint64_t pn = 0;
  if (!CcmpPn(f, &pn)) return false;
  const size_t h = HeaderLength(f.data(), f.size());
  uint8_t nonce[13];
  Bytes aad;
  CcmpNonceAad(f.data(), f.size(), pn, nonce, &aad);
  const size_t at = h + kCcmpHeader;
  const auto plain = CcmOpen(tk, nonce, aad, f.data() + at, f.size() - at);
  if (!plain) return false;
  // Copied only after the MIC has matched, so a failed attempt leaves the frame unchanged. The
  // frame keeps its size, with the CCMP header before the plaintext and the MIC after it.
  std::copy(plain->begin(), plain->end(), f.begin() + static_cast<std::ptrdiff_t>(at));
  return true;
}

}  // namespace sim::air::crypto
