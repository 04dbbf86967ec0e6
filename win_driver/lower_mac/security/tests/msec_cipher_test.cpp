// AES-128, CCM and CCMP, CKIP and WEP in software: FIPS-197 and the standard's CCMP
// vector, OpenSSL's AES-128-ECB, AES-128-CCM and RC4 on random buffers, MMH and the CKIP
// key permutation against a reference written here from their definitions, the PN replay
// check across a rekey, the CKIP MSDU check, and short frames.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <zlib.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "win_driver/lower_mac/data_path/mrx.h"
#include "win_driver/lower_mac/security/msec_ciphers.h"
#include "win_driver/lower_mac/security/msec_tkip.h"

namespace {

using Bytes = std::vector<UCHAR>;

// Any character that is not a hex digit is skipped, so vectors may be grouped with spaces. Digits
// are taken in pairs, and an odd one left at the end is ignored.
Bytes Hex(const std::string& text) {
  Bytes out;
  std::string digits;
  for (char c : text)
    if (isxdigit(static_cast<unsigned char>(c))) digits += c;
  for (size_t i = 0; i + 1 < digits.size(); i += 2)
    out.push_back(static_cast<UCHAR>(std::stoul(digits.substr(i, 2), nullptr, 16)));
  return out;
}

Bytes Random(std::mt19937& rng, size_t n) {
  Bytes b(n);
  for (auto& x : b) x = static_cast<UCHAR>(rng());
  return b;
}

// ---- OpenSSL references ---------------------------------------------------------------------

// Loading the legacy provider (RC4) ends the implicit load of the default one (AES): both
// are held for the program and let go at its end.
struct Providers {
  Providers() : standard(OSSL_PROVIDER_load(nullptr, "default")), legacy(OSSL_PROVIDER_load(nullptr, "legacy")) {}
  ~Providers() {
    OSSL_PROVIDER_unload(legacy);
    OSSL_PROVIDER_unload(standard);
  }
  OSSL_PROVIDER* standard;
  OSSL_PROVIDER* legacy;
};
// Built during static initialization, before main starts a test, so both providers are loaded when
// the helpers below ask for AES, CCM or RC4.
const Providers kProviders;

Bytes OsslAesEcb(const Bytes& key, const Bytes& block) {
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(c, EVP_aes_128_ecb(), nullptr, key.data(), nullptr);
  // The input is exactly one block. Update alone returns its 16 bytes, and no Final call follows
  // that could add a padding block.
  EVP_CIPHER_CTX_set_padding(c, 0);
  Bytes out(16);
  int n = 0;
  EVP_EncryptUpdate(c, out.data(), &n, block.data(), 16);
  EVP_CIPHER_CTX_free(c);
  return out;
}

// AES-128-CCM with an 8-byte tag and a 13-byte nonce: ciphertext, then the tag.
Bytes OsslCcmEncrypt(const Bytes& key, const Bytes& nonce, const Bytes& aad, const Bytes& plain) {
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(c, EVP_aes_128_ccm(), nullptr, nullptr, nullptr);
  // Nonce and tag lengths have to be set before the key and nonce are handed over below. A 13-byte
  // nonce leaves 15 - 13 = 2 bytes for CCM's length field, enough for the largest payload here,
  // 1500 bytes.
  EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_CCM_SET_IVLEN, 13, nullptr);
  EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_CCM_SET_TAG, 8, nullptr);
  EVP_EncryptInit_ex(c, nullptr, nullptr, key.data(), nonce.data());
  int n = 0;
  // With null input and output this call only announces the payload length. CCM authenticates that
  // length in its first block, so it must be known before any AAD is fed.
  EVP_EncryptUpdate(c, nullptr, &n, nullptr, static_cast<int>(plain.size()));
  if (!aad.empty()) EVP_EncryptUpdate(c, nullptr, &n, aad.data(), static_cast<int>(aad.size()));
  Bytes out(plain.size() + 8);
  UCHAR none = 0;  // CCM computes its tag in this call, an empty payload included
  // An empty vector's data() may be null, and a null input would be taken as a length announcement
  // instead of data, hence the dummy byte on both sides.
  EVP_EncryptUpdate(c, plain.empty() ? &none : out.data(), &n, plain.empty() ? &none : plain.data(),
                    static_cast<int>(plain.size()));
  EVP_EncryptFinal_ex(c, out.data() + plain.size(), &n);
  EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_CCM_GET_TAG, 8, out.data() + plain.size());
  EVP_CIPHER_CTX_free(c);
  return out;
}

Bytes OsslRc4(const Bytes& key, const Bytes& data) {
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "RC4", nullptr);
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex2(c, cipher, nullptr, nullptr, nullptr);
  // The length must be set before the key is given, because RC4 keys here vary: WEP-40 makes 3 + 5
  // = 8 bytes, while WEP-104 and CKIP make 16.
  EVP_CIPHER_CTX_set_key_length(c, static_cast<int>(key.size()));
  EVP_EncryptInit_ex2(c, nullptr, key.data(), nullptr, nullptr);
  Bytes out(data.size());
  int n = 0;
  EVP_EncryptUpdate(c, out.data(), &n, data.data(), static_cast<int>(data.size()));
  EVP_CIPHER_CTX_free(c);
  EVP_CIPHER_free(cipher);
  return out;
}

// A WEP body (IV, RC4 of payload and zlib CRC-32) under the RC4 key given.
Bytes WepBody(const Bytes& iv4, const Bytes& rc4Key, const Bytes& payload) {
  Bytes plain = payload;
  const uLong crc = crc32(0, payload.data(), static_cast<uInt>(payload.size()));
  // The checksum is appended low byte first, so 0x11223344 becomes 44 33 22 11. It is encrypted
  // together with the payload, while the four IV bytes stay in clear.
  for (int i = 0; i < 4; ++i) plain.push_back(static_cast<UCHAR>(crc >> (8 * i)));
  Bytes body = iv4;
  const Bytes enc = OsslRc4(rc4Key, plain);
  body.insert(body.end(), enc.begin(), enc.end());
  return body;
}

// ---- CKIP reference, written from the definitions ---------------------------------------------

uint32_t Be32(const UCHAR* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

// Sums the products of 32-bit message words and AES-generated coefficients modulo 2^64, then
// reduces modulo 2^32 + 15. The message is taken by value, so zero padding to a whole word does
// not reach the caller's copy.
uint32_t RefMmh(const Bytes& key, Bytes message) {
  while (message.size() % 4) message.push_back(0);
  uint64_t sum = 0;
  Bytes coefficients;
  for (size_t w = 0; w < message.size() / 4; ++w) {
    // One AES block supplies four coefficients, so a new one is made at each fourth word by
    // encrypting the block number, stored big-endian in the last four bytes. Word 5 uses block 1,
    // bytes 4 to 7.
    if (w % 4 == 0) {
      Bytes block(16, 0);
      const uint32_t number = static_cast<uint32_t>(w / 4);
      for (int i = 0; i < 4; ++i) block[12 + i] = static_cast<UCHAR>(number >> (24 - 8 * i));
      coefficients = OsslAesEcb(key, block);
    }
    sum += uint64_t(Be32(&message[4 * w])) * Be32(&coefficients[4 * (w % 4)]);
  }
  // Modulo 2^32 + 15, 2^32 equals -15, so the high half is folded in as -15 times itself. For sum
  // 0x200000005, s = 5 - 30 = -25.
  const int64_t s = int64_t(sum & 0xFFFFFFFF) - 15 * int64_t(sum >> 32);
  // The same fold again, with an arithmetic shift on a negative s. For -25 the low half is
  // 4294967271 and the high half -1, so t = 4294967286, which is 2^32 + 15 - 25. The result cannot
  // be negative and exceeds 2^32 by less than 225.
  const uint64_t t = uint64_t(int64_t(s & 0xFFFFFFFF) - 15 * (s >> 32));
  uint32_t r = static_cast<uint32_t>(t);
  // r already lost 2^32 when it was cut to 32 bits, so subtracting the modulus takes only 15 more.
  // For t = 0x100000014, r goes from 0x14 to 5.
  if (t > 0x10000000FULL) r -= 15;
  return r;
}

// Multiplication in AES's field GF(2^8): a is doubled once per bit of b and added by XOR where the
// bit is set. Doubling 0x80 overflows the byte and is reduced with 0x1B, so Mul(0x80, 2) is 0x1B.
UCHAR Mul(UCHAR a, UCHAR b) {
  UCHAR p = 0;
  while (b) {
    if (b & 1) p ^= a;
    a = static_cast<UCHAR>((a << 1) ^ ((a & 0x80) ? 0x1B : 0));
    b >>= 1;
  }
  return p;
}
// Finds the multiplicative inverse by trying each candidate, then applies the affine step, so no
// table is shared with the code under test. Zero has no inverse and keeps inv = 0, which gives
// 0x63. For x = 1 the rotations XOR to 0x1F, and 0x1F ^ 0x63 = 0x7C.
UCHAR AesSbox(UCHAR x) {
  UCHAR inv = 0;
  for (int c = 1; c < 256 && x; ++c)
    if (Mul(x, static_cast<UCHAR>(c)) == 1) inv = static_cast<UCHAR>(c);
  UCHAR s = inv;
  for (int k = 1; k <= 4; ++k) s ^= static_cast<UCHAR>((inv << k) | (inv >> (8 - k)));
  return static_cast<UCHAR>(s ^ 0x63);
}
// 802.11i's S-box: the MixColumns column (2s, 3s) of the low byte XOR the swapped one of the high.
uint16_t RefS(uint16_t v) {
  auto t = [](UCHAR i) {
    const UCHAR s = AesSbox(i);
    return static_cast<uint16_t>(Mul(s, 2) << 8 | Mul(s, 3));
  };
  // The high byte's column enters with its halves swapped. For v = 0 both bytes give 0xC6A5, and
  // 0xC6A5 ^ 0xA5C6 = 0x6363.
  const uint16_t hi = t(static_cast<UCHAR>(v >> 8));
  return static_cast<uint16_t>(t(static_cast<UCHAR>(v)) ^ static_cast<uint16_t>(hi << 8 | hi >> 8));
}

// Mixes key, IV and the DS bits into a 16-byte RC4 key in two passes: a forward one through RefS,
// where each word depends on the one before, and a backward one of rotations and additions, so
// later key words also affect earlier output.
Bytes RefPermute(const Bytes& key, const Bytes& iv, UCHAR ds) {
  uint16_t k[8], x[8], s[8], v[8];
  for (int i = 0; i < 8; ++i) k[i] = static_cast<uint16_t>(key[2 * i] | key[2 * i + 1] << 8);
  // The first two IV bytes are joined high byte first, although the key words above are read low
  // byte first. Mixing up the two orders changes the whole result.
  s[0] = RefS(static_cast<uint16_t>((iv[0] << 8 | iv[1]) ^ k[0]));
  x[0] = static_cast<uint16_t>(s[0] ^ (ds << 8 | iv[2]));
  for (int j = 1; j < 8; ++j) {
    s[j] = RefS(static_cast<uint16_t>(x[j - 1] ^ k[j]));
    x[j] = static_cast<uint16_t>(s[j] ^ s[j - 1]);
  }
  auto rotl = [](uint16_t a) { return static_cast<uint16_t>(a << 1 | a >> 15); };
  v[7] = static_cast<uint16_t>(rotl(k[0]) + x[7]);
  // Runs downward because v[j] needs v[j + 1]. It stops at 1: v[0] is never set and never read.
  for (int j = 6; j >= 1; --j) v[j] = static_cast<uint16_t>(rotl(v[j + 1]) + x[j]);
  // The first three output bytes are the IV itself. Only the high byte of v[1] is used, and v[2]
  // to v[7] follow low byte first: 4 + 12 = 16 bytes.
  Bytes out = {iv[0], iv[1], iv[2], static_cast<UCHAR>(v[1] >> 8)};
  for (int j = 2; j < 8; ++j) {
    out.push_back(static_cast<UCHAR>(v[j]));
    out.push_back(static_cast<UCHAR>(v[j] >> 8));
  }
  return out;
}

// ---- AES-128 ------------------------------------------------------------------------------------

TEST(Aes128, Fips197VectorsAndKeyExpansion) {
  struct Case {
    const char *key, *plain, *cipher;
  } cases[] = {
      {"000102030405060708090a0b0c0d0e0f", "00112233445566778899aabbccddeeff", "69c4e0d86a7b0430d8cdb78070b4c55a"},
      {"2b7e151628aed2a6abf7158809cf4f3c", "3243f6a8885a308d313198a2e0370734", "3925841d02dc09fbdc118597196a0b32"},
  };
  for (const Case& c : cases) {
    AesKeySchedule schedule;
    mSecurityAesExpandKey(&schedule, Hex(c.key).data());
    Bytes out(16);
    mSecurityAesEncrypt(&schedule, Hex(c.plain).data(), out.data());
    EXPECT_EQ(out, Hex(c.cipher)) << c.key;
  }
  // A.1: the last round key of 2b7e1516...
  AesKeySchedule schedule;
  mSecurityAesExpandKey(&schedule, Hex(cases[1].key).data());
  Bytes last(16);
  // AES-128 has 11 round keys of four words, so the last one starts at word 40. Comparing raw
  // memory also fixes the byte order in which the schedule keeps its words.
  std::memcpy(last.data(), &schedule.rk[40], 16);
  EXPECT_EQ(last, Hex("d014f9a8c9ee2589e13f0cc8b6630ca6"));
}

TEST(Aes128, MatchesOpenSslEcbOnRandomKeysAndBlocks) {
  // The fixed seed makes each run use the same keys and blocks, so the index printed on a failure
  // can be reproduced.
  std::mt19937 rng(7);
  for (int i = 0; i < 200; ++i) {
    const Bytes key = Random(rng, 16), block = Random(rng, 16);
    AesKeySchedule schedule;
    mSecurityAesExpandKey(&schedule, key.data());
    Bytes out = block;
    mSecurityAesEncrypt(&schedule, out.data(), out.data());  // in place
    ASSERT_EQ(out, OsslAesEcb(key, block)) << i;
  }
}

// ---- CCM and CCMP -------------------------------------------------------------------------------

// RFC 3610 packet vector 1 (M = 8, L = 2), then random nonces, AAD of the RFC's and of
// 802.11's sizes and payloads around block edges against OpenSSL; any changed byte fails.
TEST(Ccm, Rfc3610VectorAndOpenSslOnRandomBuffers) {
  {
    const Bytes key = Hex("c0c1c2c3c4c5c6c7c8c9cacbcccdcecf");
    const Bytes nonce = Hex("00000003020100a0a1a2a3a4a5");
    const Bytes aad = Hex("0001020304050607");
    Bytes sealed = Hex("588c979a61c663d2f066d0c2c0f989806d5f6b61dac38417e8d12cfdf926e0");
    // The sealed buffer is 23 bytes of ciphertext followed by the 8-byte tag. Decryption works in
    // place, so the plaintext is then read from the same buffer.
    ASSERT_TRUE(mSecurityCcmDecryptVerify(key.data(), nonce.data(), aad.data(), 8, sealed.data(), 23, sealed.data() + 23));
    EXPECT_EQ(Bytes(sealed.begin(), sealed.begin() + 23), Hex("08090a0b0c0d0e0f101112131415161718191a1b1c1d1e"));
  }
  std::mt19937 rng(3610);
  // The AAD is hashed behind a 2-byte length, so 30 bytes fill exactly two blocks while the other
  // sizes need padding. 22, 24, 28 and 30 are the 802.11 sizes for three or four addresses,
  // without and with QoS.
  for (size_t aadLength : {8u, 12u, 22u, 24u, 28u, 30u})
    for (size_t length : {0u, 1u, 15u, 16u, 17u, 23u, 24u, 25u, 31u, 1500u}) {
      SCOPED_TRACE(std::to_string(aadLength) + "/" + std::to_string(length));
      const Bytes key = Random(rng, 16), nonce = Random(rng, 13), aad = Random(rng, aadLength);
      const Bytes plain = Random(rng, length);
      Bytes sealed = OsslCcmEncrypt(key, nonce, aad, plain);
      // Each call may overwrite its buffer, so every attempt starts from a new copy of the sealed
      // bytes.
      Bytes copy = sealed;
      ASSERT_TRUE(mSecurityCcmDecryptVerify(key.data(), nonce.data(), aad.data(), static_cast<ULONG>(aadLength),
                                            copy.data(), static_cast<ULONG>(length), copy.data() + length));
      EXPECT_EQ(Bytes(copy.begin(), copy.begin() + length), plain);
      copy = sealed;
      // The index covers ciphertext and tag alike. With an empty payload only the 8 tag bytes
      // exist, so the change falls there.
      copy[rng() % copy.size()] ^= 0x01;
      EXPECT_FALSE(mSecurityCcmDecryptVerify(key.data(), nonce.data(), aad.data(), static_cast<ULONG>(aadLength),
                                             copy.data(), static_cast<ULONG>(length), copy.data() + length));
      Bytes otherAad = aad;
      otherAad[0] ^= 0x80;
      copy = sealed;
      EXPECT_FALSE(mSecurityCcmDecryptVerify(key.data(), nonce.data(), otherAad.data(), static_cast<ULONG>(aadLength),
                                             copy.data(), static_cast<ULONG>(length), copy.data() + length));
    }
}

// Holds a zeroed security context and one valid 16-byte CCMP key. Seal makes an encrypted MPDU
// through OpenSSL, Decrypt passes a whole MPDU to the service, and Replay exercises the packet
// number check alone, with no encrypted body. SetKey must run before Seal, or the key is all
// zeros.
class CcmpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ctx_ = std::make_unique<MmacSecurityContext>();
    std::memset(ctx_.get(), 0, sizeof(*ctx_));
    std::memset(&key_, 0, sizeof(key_));
    key_.Cipher = kMsecCipherCcmp;
    key_.KeyLength = 16;
    key_.KeyFlags = KEY_FLAG_VALID;
  }
  void SetKey(const Bytes& tk) { std::memcpy(key_.KeyMaterial, tk.data(), 16); }
  // An MPDU sealed by OpenSSL with the nonce and AAD built here as 802.11-2012 has them.
  Bytes Seal(const Bytes& header, const Bytes& ccmp, const Bytes& plain) {
    const USHORT fc = static_cast<USHORT>(header[0] | header[1] << 8);
    // QoS control exists only in data frames (type bits 0x08) whose subtype has bit 0x80 set. With
    // both DS bits set a fourth address comes first, which moves QoS control from offset 24 to 30.
    const bool qos = (fc & 0x0C) == 0x08 && (fc & 0x80);
    const bool four = (fc & 0x0300) == 0x0300;
    const size_t qosAt = four ? 30 : 24;
    // Bits a retransmission may change are cleared, since both ends must authenticate the same
    // bytes. The second byte loses retry, power management and more data, so 0x48 becomes 0x40.
    // QoS frames also lose the Order bit, so 0xC1 becomes 0x41.
    Bytes aad = {static_cast<UCHAR>(header[0] & (qos ? 0x8F : 0x8F)), static_cast<UCHAR>(header[1] & (qos ? 0x47 : 0xC7))};
    // Starts at byte 4 to leave out the duration field and takes the three addresses, 18 bytes.
    aad.insert(aad.end(), header.begin() + 4, header.begin() + 22);
    // Only the fragment number is authenticated. The sequence number is replaced by zeros.
    aad.push_back(header[22] & 0x0F);
    aad.push_back(0);
    if (four) aad.insert(aad.end(), header.begin() + 24, header.begin() + 30);
    if (qos) {
      aad.push_back(header[qosAt] & 0x0F);
      aad.push_back(0);
    }
    // The nonce is the TID (zero without QoS), address 2, then the packet number: 1 + 6 + 6 = 13
    // bytes.
    Bytes nonce = {static_cast<UCHAR>(qos ? header[qosAt] & 0x0F : 0)};
    nonce.insert(nonce.end(), header.begin() + 10, header.begin() + 16);
    // The packet number goes in highest byte first, whereas the CCMP header stores it lowest first
    // with bytes 2 and 3 set apart for other uses. Header 01 00 00 20 00 00 00 00 therefore ends
    // the nonce with 00 00 00 00 00 01.
    for (int i : {7, 6, 5, 4, 1, 0}) nonce.push_back(ccmp[i]);
    Bytes key(key_.KeyMaterial, key_.KeyMaterial + 16);
    Bytes mpdu = header;
    mpdu.insert(mpdu.end(), ccmp.begin(), ccmp.end());
    const Bytes sealed = OsslCcmEncrypt(key, nonce, aad, plain);
    mpdu.insert(mpdu.end(), sealed.begin(), sealed.end());
    return mpdu;
  }
  NDIS_STATUS Decrypt(Bytes& mpdu, size_t headerLength) {
    // The body passed in begins at the CCMP header and runs to the end of the MIC, so its length
    // includes 16 bytes that are not payload.
    return mSecurityCcmpDecrypt(ctx_.get(), mpdu.data() + headerLength, static_cast<ULONG>(mpdu.size() - headerLength),
                                mpdu.data(), static_cast<ULONG>(headerLength), &key_);
  }
  NDIS_STATUS Replay(const Bytes& header, uint64_t pn, SecurityKey* key = nullptr) {
    // Spreads a 48-bit packet number over the CCMP header, where 0x20 in byte 3 is the extended IV
    // bit. For 0x10000 the first two bytes are zero and byte 4 is 1.
    const Bytes ccmp = {static_cast<UCHAR>(pn),       static_cast<UCHAR>(pn >> 8),  0, 0x20,
                        static_cast<UCHAR>(pn >> 16), static_cast<UCHAR>(pn >> 24), static_cast<UCHAR>(pn >> 32),
                        static_cast<UCHAR>(pn >> 40)};
    return mSecurityCcmMPDUReplayCheck(ctx_.get(), key ? key : &key_, header.data(), static_cast<ULONG>(header.size()),
                                       ccmp.data(), 8, FALSE);
  }
  std::unique_ptr<MmacSecurityContext> ctx_;
  SecurityKey key_;
};

// 802.11-2012 M.6.4, decrypted through the service's CCMP function; then its corruption,
// a missing extended IV and a body shorter than header and MIC.
TEST_F(CcmpTest, StandardMpduVector) {
  SetKey(Hex("c97c1f67ce371185514a8a19f2bdd52f"));
  const Bytes header = Hex("08 48 c3 2c 0f d2 e1 28 a5 7c 50 30 f1 84 44 08 ab ae a5 b8 fc ba 80 33");
  const Bytes encrypted = Hex(
      "0c e7 00 20 76 97 03 b5 f3 d0 a2 fe 9a 3d bf 23 42 a6 43 e4 32 46 e8 0c 3c 04 d0 19 78 45 ce 0b 16 f9 76 23");
  Bytes mpdu = header;
  mpdu.insert(mpdu.end(), encrypted.begin(), encrypted.end());
  // Copied before the first decryption, which overwrites mpdu.
  Bytes corrupt = mpdu;
  ASSERT_EQ(Decrypt(mpdu, 24), STATUS_SUCCESS);
  // The payload starts after 24 header and 8 CCMP bytes, at 32. Its 20 bytes end where the 8-byte
  // MIC begins.
  EXPECT_EQ(Bytes(mpdu.begin() + 32, mpdu.begin() + 52), Hex("f8 ba 1a 55 d0 2f 85 ae 96 7b b6 2f b6 cd a8 eb 7e 78 a0 50"));

  UCHAR nonce[13], aad[30];
  // The return value is the AAD length: 2 bytes of frame control, 18 of addresses and 2 of
  // sequence control.
  ASSERT_EQ(mSecurityCcmpBuildNonceAad(header.data(), 24, encrypted.data(), nonce, aad), 22u);
  EXPECT_EQ(Bytes(nonce, nonce + 13), Hex("00 50 30 f1 84 44 08 b5 03 97 76 e7 0c"));
  EXPECT_EQ(Bytes(aad, aad + 22), Hex("08 40 0f d2 e1 28 a5 7c 50 30 f1 84 44 08 ab ae a5 b8 fc ba 00 00"));

  // Byte 40 is the ninth ciphertext byte, so the headers stay intact and only the MIC comparison
  // can reveal the change.
  corrupt[40] ^= 0x04;
  EXPECT_EQ(Decrypt(corrupt, 24), STATUS_UNSUCCESSFUL);
  Bytes noExtIv = header;
  noExtIv.insert(noExtIv.end(), encrypted.begin(), encrypted.end());
  // Byte 3 of the CCMP header holds the extended IV bit. Clearing it must fail the frame and also
  // raise the counter checked below.
  noExtIv[24 + 3] = 0;
  EXPECT_EQ(Decrypt(noExtIv, 24), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(ctx_->rxMpduNoExtIv, 1u);
  // 15 bytes after the header: under header and MIC, nothing past them is read.
  Bytes joined(header);
  joined.insert(joined.end(), encrypted.begin(), encrypted.begin() + 15);
  Bytes shortBody(joined.begin(), joined.end());
  EXPECT_EQ(Decrypt(shortBody, 24), STATUS_UNSUCCESSFUL);
}

// Headers whose AAD differs from the three-address form: QoS with EOSP and ack policy
// bits, QoS with HT control (Order bit), four addresses with and without QoS; and an
// MPDU with no payload.
TEST_F(CcmpTest, AadAndNonceFollowTheHeader) {
  SetKey(Hex("000102030405060708090a0b0c0d0e0f"));
  // Three addresses and a sequence control whose low four bits, the fragment number, are zero.
  const Bytes addresses = Hex("020000000001 020000000002 020000000003 2033");
  struct Case {
    const char* name;
    Bytes fc;
    Bytes tail;  // after sequence control: address 4, QoS control, HT control
    size_t plain;
  } cases[] = {
      {"qos-eosp-ackpolicy", {0x88, 0x41}, {0x75, 0x00}, 40},
      {"qos-htc", {0x88, 0xC1}, {0x05, 0x00, 0x11, 0x22, 0x33, 0x44}, 40},
      {"four-address", {0x08, 0x43}, Hex("020000000004"), 40},
      {"four-address-qos", {0x88, 0x43}, Hex("020000000004 0600"), 40},
      {"four-address-qos-htc", {0x88, 0xC3}, Hex("020000000004 0700 01020304"), 17},
      {"empty-payload", {0x08, 0x41}, {}, 0},
  };
  std::mt19937 rng(11);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes header = c.fc;
    header.insert(header.end(), {0, 0});
    header.insert(header.end(), addresses.begin(), addresses.end());
    header.insert(header.end(), c.tail.begin(), c.tail.end());
    // The service's own header length must agree with the frame built here before decryption is
    // tried, since it sets where the body starts. The four-address QoS frame with HT control has
    // 24 + 6 + 2 + 4 = 36 bytes.
    ASSERT_EQ(prvmSecurityHeaderLength(header.data()), header.size());
    const Bytes plain = Random(rng, c.plain);
    Bytes mpdu = Seal(header, Hex("0100002000000000"), plain);
    ASSERT_EQ(Decrypt(mpdu, header.size()), STATUS_SUCCESS);
    EXPECT_EQ(Bytes(mpdu.begin() + header.size() + 8, mpdu.end() - 8), plain);
  }
}

// The PN check: per TID, fragments in sequence, and the three rekey modes.
TEST_F(CcmpTest, ReplayCheckAndRekeyModes) {
  const Bytes plain = Hex("08 41 0000 020000000001 020000000002 020000000003 1000");
  Bytes qos5 = Hex("88 41 0000 020000000001 020000000002 020000000003 1000 0500");
  EXPECT_EQ(Replay(plain, 5), STATUS_SUCCESS);
  EXPECT_EQ(Replay(plain, 5), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(Replay(qos5, 3), STATUS_SUCCESS);  // its own TID's counter
  EXPECT_EQ(ctx_->replayCount[0], 1u);
  // A later fragment carries the next PN, across the low part's wrap.
  Bytes frag = plain;
  EXPECT_EQ(Replay(plain, 0xFFFF), STATUS_SUCCESS);
  frag[22] = 0x01;
  EXPECT_EQ(Replay(frag, 0x10000), STATUS_SUCCESS);
  frag[22] = 0x02;
  // After 0x10000 the next fragment must carry exactly 0x10001. A larger number, enough for an
  // unfragmented frame, is refused because a fragment would be missing between them.
  EXPECT_EQ(Replay(frag, 0x10002), STATUS_UNSUCCESSFUL);

  struct Case {
    ULONG mode;
    uint64_t pn;
    NDIS_STATUS first;
    uint64_t previousAfter;
  } cases[] = {
      {0, 61, STATUS_SUCCESS, 100},     // the previous key plays no part
      {1, 101, STATUS_SUCCESS, 101},    // continues above it: compared with it, stored in it
      {1, 50, STATUS_UNSUCCESSFUL, 0},  // not above it: cleared; the own counter (60) refuses 50
      {1, 61, STATUS_SUCCESS, 0},
      {2, 101, STATUS_UNSUCCESSFUL, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.mode) + "/" + std::to_string(c.pn));
    SecurityKey old{}, fresh{};
    old.KeyFlags = fresh.KeyFlags = KEY_FLAG_VALID;
    // The previous key stands at 100 and the new one at 60, so a packet number between them tells
    // which counter decided. In mode 1, 61 fails against the previous key, clears its counter and
    // passes on the new key's own. Mode 2 refuses 101 although it is above both, and leaves the
    // previous counter alone.
    old.RSC[0] = SecurityCounter{100, 0, 0};
    fresh.RSC[0] = SecurityCounter{60, 0, 0};
    fresh.previousKey = &old;
    ctx_->ccmpRekeyPnCheckMode = c.mode;
    EXPECT_EQ(Replay(plain, c.pn, &fresh), c.first);
    EXPECT_EQ(old.RSC[0].low, c.previousAfter);
  }
  // Mode 1: a continuing frame is kept in the new key's own counter too, so once the
  // previous key's counter is cleared its replay still fails.
  ctx_->ccmpRekeyPnCheckMode = 1;
  SecurityKey old{}, fresh{};
  old.KeyFlags = fresh.KeyFlags = KEY_FLAG_VALID;
  old.RSC[0] = SecurityCounter{100, 0, 0};
  fresh.previousKey = &old;
  ASSERT_EQ(Replay(plain, 101, &fresh), STATUS_SUCCESS);
  // The new key started at 0, so had the accepted 101 advanced only the previous counter, packet
  // number 1 would pass here.
  EXPECT_EQ(Replay(plain, 1, &fresh), STATUS_UNSUCCESSFUL);  // clears the previous counter
  EXPECT_EQ(old.RSC[0].low, 0u);
  EXPECT_EQ(Replay(plain, 101, &fresh), STATUS_UNSUCCESSFUL);
  // A frame without the extended IV bit fails and counts.
  const Bytes noExt = {1, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(mSecurityCcmMPDUReplayCheck(ctx_.get(), &key_, plain.data(), 24, noExt.data(), 8, FALSE), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(ctx_->rxMpduNoExtIv, 1u);
}

// ---- CKIP ---------------------------------------------------------------------------------------

TEST(Ckip, MmhMatchesTheReferenceOnAnyLengthAndAnyPieces) {
  std::mt19937 rng(5);
  for (size_t length : {1u, 4u, 5u, 15u, 16u, 17u, 63u, 64u, 65u, 1500u}) {
    SCOPED_TRACE(length);
    const Bytes key = Random(rng, 16), message = Random(rng, length);
    MmhContext mmh;
    mSecurityMmhInit(&mmh, key.data());
    for (size_t at = 0; at < length;) {  // uneven pieces
      // Pieces of 1 to 7 bytes split words across calls, so the context must carry leftover bytes
      // from one update to the next. The reference takes the message whole.
      const size_t n = std::min<size_t>(1 + rng() % 7, length - at);
      mSecurityMmhUpdate(message.data() + at, static_cast<ULONG>(n), &mmh);
      at += n;
    }
    UCHAR out[4];
    mSecurityMmhFinal(&mmh, out);
    EXPECT_EQ(Be32(out), RefMmh(key, message));
    if (length == 5) {
      EXPECT_EQ(mmh.count, 8u);  // two words: the fifth byte and three zeros
    }
  }
}

TEST(Ckip, KeyPermutationMatchesTheReference) {
  std::mt19937 rng(9);
  for (int i = 0; i < 50; ++i) {
    const Bytes key = Random(rng, 16), iv = Random(rng, 3);
    // Runs through all four values of the two DS bits that enter the permutation.
    const UCHAR ds = static_cast<UCHAR>(i % 4);
    Bytes out(16);
    mSecurityCkipKeyPermute(key.data(), iv.data(), ds, out.data());
    ASSERT_EQ(out, RefPermute(key, iv, ds)) << i;
  }
}

// Supplies a zeroed context and a CKIP key with both the MIC and the key permutation flags. Msdu
// builds a frame whose MIC comes from RefMmh, and Check wraps it in a fresh descriptor. The
// descriptor points into the caller's frame, which must therefore outlive it.
class CkipMsduTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ctx_ = std::make_unique<MmacSecurityContext>();
    std::memset(ctx_.get(), 0, sizeof(*ctx_));
    std::memset(&key_, 0, sizeof(key_));
    key_.Cipher = kMsecCipherCkip104;
    key_.KeyLength = 16;
    key_.KeyFlags = KEY_FLAG_VALID | KEY_FLAG_CKIP_MIC | KEY_FLAG_CKIP_KP;
    for (int i = 0; i < 16; ++i) key_.KeyMaterial[i] = static_cast<UCHAR>(0x30 + i);
  }
  // From-DS data frame: header, the encapsulation with the reference MIC, the payload.
  Bytes Msdu(uint32_t sequence, const Bytes& payload) {
    Bytes frame = Hex("08 02 0000 020000000001 020000000002 020000000003 1000");
    const Bytes snap = Hex("aaaa03004096 0002");
    Bytes message(frame.begin() + 4, frame.begin() + 10);             // DA: address 1
    message.insert(message.end(), frame.begin() + 16, frame.begin() + 22);  // SA: address 3
    // Counts 8 bytes of SNAP, 4 of MIC, 4 of sequence and 2 of type. An 8-byte payload gives 26,
    // hashed as 00 1A. The MIC is included in this length although its own bytes are not hashed.
    const size_t bodyLength = 18 + payload.size();
    message.push_back(static_cast<UCHAR>(bodyLength >> 8));
    message.push_back(static_cast<UCHAR>(bodyLength));
    message.insert(message.end(), snap.begin(), snap.end());
    Bytes tail = {static_cast<UCHAR>(sequence >> 24), static_cast<UCHAR>(sequence >> 16),
                  static_cast<UCHAR>(sequence >> 8), static_cast<UCHAR>(sequence), 0x08, 0x00};
    tail.insert(tail.end(), payload.begin(), payload.end());
    message.insert(message.end(), tail.begin(), tail.end());
    const uint32_t mic = RefMmh(Bytes(key_.KeyMaterial, key_.KeyMaterial + 16), message);
    // In the frame the MIC sits between the SNAP and the sequence number, where the hashed message
    // has nothing.
    frame.insert(frame.end(), snap.begin(), snap.end());
    for (int i = 0; i < 4; ++i) frame.push_back(static_cast<UCHAR>(mic >> (24 - 8 * i)));
    frame.insert(frame.end(), tail.begin(), tail.end());
    return frame;
  }
  NDIS_STATUS Check(Bytes& frame, MsduDesc* msdu, UCHAR* drop) {
    std::memset(msdu, 0, sizeof(*msdu));
    msdu->data = frame.data();
    msdu->length = static_cast<USHORT>(frame.size());
    return mSecurityCkipVerifyFrameIntegrity(ctx_.get(), &key_, 24, msdu, drop);
  }
  std::unique_ptr<MmacSecurityContext> ctx_;
  SecurityKey key_;
};

TEST_F(CkipMsduTest, VerifiedMsduBecomesRfc1042AndSequencesMustBeOddAndGrow) {
  const Bytes payload = Hex("45000014 deadbeef");
  Bytes frame = Msdu(9, payload);
  const Bytes header(frame.begin(), frame.begin() + 24);
  MsduDesc msdu;
  UCHAR drop = 0;
  ASSERT_EQ(Check(frame, &msdu, &drop), STATUS_SUCCESS);
  EXPECT_EQ(drop, 0);
  // The 18-byte encapsulation shrinks to an 8-byte RFC 1042 header. The 24-byte MAC header is
  // moved up by the 10 bytes saved, so data advances and the payload stays where it was.
  EXPECT_EQ(msdu.data, frame.data() + 10);
  EXPECT_EQ(msdu.length, frame.size() - 10);
  Bytes expected = header;
  const Bytes rfc1042 = Hex("aaaa03000000 0800");
  expected.insert(expected.end(), rfc1042.begin(), rfc1042.end());
  expected.insert(expected.end(), payload.begin(), payload.end());
  EXPECT_EQ(Bytes(msdu.data, msdu.data + msdu.length), expected);

  struct Case {
    uint32_t sequence;
    NDIS_STATUS status;
    ULONG replays;
  } cases[] = {{7, STATUS_UNSUCCESSFUL, 1}, {8, STATUS_UNSUCCESSFUL, 1}, {9, STATUS_UNSUCCESSFUL, 2}, {11, STATUS_SUCCESS, 2}};
  // The context still remembers sequence 9. The lower 7 and the repeated 9 count as replays, the
  // even 8 is refused without being counted, and 11 is accepted.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sequence);
    Bytes next = Msdu(c.sequence, payload);
    EXPECT_EQ(Check(next, &msdu, &drop), c.status);
    EXPECT_EQ(ctx_->replayCount[0], c.replays);
  }
  // 13 is odd and above 11, so the changed payload byte alone makes the check fail. The descriptor
  // must then still point at the start of the frame.
  Bytes bad = Msdu(13, payload);
  bad.back() ^= 1;
  EXPECT_EQ(Check(bad, &msdu, &drop), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(msdu.data, bad.data());
}

TEST_F(CkipMsduTest, PlainSnapPassesForeignSnapDropsShortBodiesFail) {
  MsduDesc msdu;
  UCHAR drop = 0;
  Bytes plain = Hex("08 02 0000 020000000001 020000000002 020000000003 1000 aaaa03004096 0000 0102");
  const Bytes before = plain;
  EXPECT_EQ(Check(plain, &msdu, &drop), STATUS_SUCCESS);
  EXPECT_EQ(drop, 0);
  EXPECT_EQ(plain, before);
  EXPECT_EQ(msdu.length, before.size());

  Bytes foreign = Hex("08 02 0000 020000000001 020000000002 020000000003 1000 aaaa03000000 0800 0102");
  // The status is success even though the frame is unwanted: the drop flag carries that verdict,
  // so a caller has to look at both.
  EXPECT_EQ(Check(foreign, &msdu, &drop), STATUS_SUCCESS);
  EXPECT_EQ(drop, 1);
  EXPECT_EQ(ctx_->rxCkipForeignSnap, 1u);

  // The MIC SNAP with less than the 18 bytes of the encapsulation, in buffers of their own
  // size (the sanitizer sees any read past them).
  for (size_t cut : {8u, 12u, 17u}) {
    // An empty payload leaves exactly the 18 encapsulation bytes. The cuts end after the SNAP,
    // after the MIC and one byte before the end.
    Bytes full = Msdu(21, {});
    Bytes shortFrame(full.begin(), full.begin() + 24 + cut);
    drop = 0;
    EXPECT_EQ(Check(shortFrame, &msdu, &drop), STATUS_UNSUCCESSFUL) << cut;
  }
}

// ---- WEP and CKIP decryption ----------------------------------------------------------------------

TEST(Rc4Decrypt, WepAndCkipAgainstOpenSslRc4) {
  std::mt19937 rng(1042);
  const Bytes header = Hex("08 41 0000 020000000001 020000000002 020000000003 1000");
  struct Case {
    const char* name;
    ULONG cipher, length, flags;
  } cases[] = {
      {"wep40", kMsecCipherWep40, 5, 0},
      {"wep104", kMsecCipherWep104, 13, 0},
      {"ckip-kp", kMsecCipherCkip104, 16, KEY_FLAG_CKIP_KP},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SecurityKey key{};
    key.Cipher = c.cipher;
    key.KeyLength = c.length;
    key.KeyFlags = KEY_FLAG_VALID | c.flags;
    const Bytes material = Random(rng, 16);
    std::memcpy(key.KeyMaterial, material.data(), 16);
    for (size_t length : {0u, 1u, 8u, 100u, 1500u}) {
      const Bytes iv = {static_cast<UCHAR>(rng()), static_cast<UCHAR>(rng()), static_cast<UCHAR>(rng()), 0x40};
      Bytes rc4Key;
      if (c.flags & KEY_FLAG_CKIP_KP) {
        // The permuted key already begins with the three IV bytes, so nothing is put in front of
        // it. The header's second byte 0x41 gives DS bits 1.
        rc4Key = RefPermute(material, iv, header[1] & 3);
      } else {
        // WEP puts the three IV bytes before the secret key. The fourth, which carries the key
        // index, is no part of the RC4 key.
        rc4Key = Bytes(iv.begin(), iv.begin() + 3);
        rc4Key.insert(rc4Key.end(), material.begin(), material.begin() + c.length);
      }
      const Bytes payload = Random(rng, length);
      Bytes body = WepBody(iv, rc4Key, payload);
      Bytes corrupt = body;
      ASSERT_EQ(secManagerRc4Decrypt(body.data(), static_cast<ULONG>(body.size()), &key, header.data()), STATUS_SUCCESS);
      EXPECT_EQ(Bytes(body.begin() + 4, body.end() - 4), payload);
      // The index skips the four IV bytes, so the change hits payload or ICV. RC4 carries a
      // flipped bit through to the same plaintext bit, and CRC-32 detects every single-bit error.
      corrupt[4 + rng() % (corrupt.size() - 4)] ^= 0x20;
      EXPECT_EQ(secManagerRc4Decrypt(corrupt.data(), static_cast<ULONG>(corrupt.size()), &key, header.data()),
                STATUS_UNSUCCESSFUL);
    }
  }
  // Under IV and ICV, and a key length RC4 cannot take from the key store: refused.
  SecurityKey key{};
  key.Cipher = kMsecCipherWep40;
  key.KeyLength = 5;
  // The smallest body is 4 bytes of IV and 4 of ICV, so seven is one too few.
  Bytes seven(7, 0);
  EXPECT_EQ(secManagerRc4Decrypt(seven.data(), 7, &key, header.data()), STATUS_UNSUCCESSFUL);
  key.KeyLength = 16;
  Bytes eight(8, 0);
  EXPECT_EQ(secManagerRc4Decrypt(eight.data(), 8, &key, header.data()), STATUS_UNSUCCESSFUL);
}

}  // namespace
