// Published vectors as fixed bytes through the driver's software ciphers: RFC 3610's CCM
// packet vectors (M = 8, L = 2) through the CCM core, each also sealed by OpenSSL, and the
// 802.11 annex's WEP encapsulation through the RC4 decryption.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <string>
#include <vector>

#include "win_driver/lower_mac/security/msec_ciphers.h"

namespace {

using Bytes = std::vector<UCHAR>;

// Keeps only the hex digits of the text, so the vectors can carry spaces between their header,
// payload and address parts.
Bytes Hex(const std::string& text) {
  Bytes out;
  std::string digits;
  // The cast matters where char is signed: isxdigit is undefined for negative values other than
  // EOF.
  for (char c : text)
    if (isxdigit(static_cast<unsigned char>(c))) digits += c;
  // Testing i + 1 keeps the loop safe on empty text, where size() - 1 would wrap, and drops a lone
  // last digit.
  for (size_t i = 0; i + 1 < digits.size(); i += 2)
    out.push_back(static_cast<UCHAR>(std::stoul(digits.substr(i, 2), nullptr, 16)));
  return out;
}

// The bound is inclusive: Counting(0x1f) gives the 32 bytes 00 to 1f. The counter is wider than
// UCHAR, which would wrap at 0xff and never end the loop.
Bytes Counting(UCHAR last) {
  Bytes b;
  for (unsigned i = 0; i <= last; i++) b.push_back(static_cast<UCHAR>(i));
  return b;
}

// AES-128-CCM, 8-byte tag, 13-byte nonce: ciphertext then tag.
Bytes OsslCcmSeal(const Bytes& key, const Bytes& nonce, const Bytes& aad, const Bytes& plain) {
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  // Only the cipher is chosen here; the nonce and tag lengths must be set before the key and nonce
  // go in below.
  EVP_EncryptInit_ex(c, EVP_aes_128_ccm(), nullptr, nullptr, nullptr);
  // CCM's nonce and length field share 15 bytes, so a 13-byte nonce means L = 2.
  EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_CCM_SET_IVLEN, 13, nullptr);
  // With no tag buffer this sets just the tag length, M = 8, which the first authenticated block
  // encodes.
  EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_CCM_SET_TAG, 8, nullptr);
  EVP_EncryptInit_ex(c, nullptr, nullptr, key.data(), nonce.data());
  int n = 0;
  // Null input and output announce the payload length. CCM authenticates that length ahead of the
  // AAD, so it must be known first.
  EVP_EncryptUpdate(c, nullptr, &n, nullptr, static_cast<int>(plain.size()));
  // A null output with real input marks these bytes as AAD: authenticated, not encrypted.
  EVP_EncryptUpdate(c, nullptr, &n, aad.data(), static_cast<int>(aad.size()));
  Bytes out(plain.size() + 8);
  // OpenSSL's CCM takes the whole payload in one call; it can't be fed in pieces.
  EVP_EncryptUpdate(c, out.data(), &n, plain.data(), static_cast<int>(plain.size()));
  EVP_EncryptFinal_ex(c, out.data() + plain.size(), &n);
  // The tag is not part of the update's output and can be read only once encryption is done; it
  // lands right behind the ciphertext.
  EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_CCM_GET_TAG, 8, out.data() + plain.size());
  EVP_CIPHER_CTX_free(c);
  return out;
}

const char* const kKeyA = "c0c1c2c3c4c5c6c7c8c9cacbcccdcecf";
const char* const kKeyB = "d7828d13b2b0bdc325a76236df93cc6b";

// One published packet. In vector 2 the packet is 32 bytes with header = 8, leaving 24 bytes of
// payload, and out is 8 + 24 + 8 = 40 bytes.
struct CcmVector {
  int number;
  const char* key;
  const char* nonce;
  Bytes packet;     // the clear header (AAD), then the payload
  size_t header;    // bytes of AAD
  const char* out;  // the header, the ciphertext and the 8-byte tag
};

TEST(CcmVectors, Rfc3610PacketVectors) {
  const CcmVector vectors[] = {
      {2, kKeyA, "00000004030201a0a1a2a3a4a5", Counting(0x1f), 8,
       "0001020304050607 72c91a36e135f8cf291ca894085c87e3cc15c439c9e43a3ba091d56e10400916"},
      {3, kKeyA, "00000005040302a0a1a2a3a4a5", Counting(0x20), 8,
       "0001020304050607 51b1e5f44a197d1da46b0f8e2d282ae871e838bb64da8596574adaa76fbd9fb0c5"},
      {4, kKeyA, "00000006050403a0a1a2a3a4a5", Counting(0x1e), 12,
       "000102030405060708090a0b a28c6865939a9a79faaa5c4c2a9d4a91cdac8c96c861b9c9e61ef1"},
      {5, kKeyA, "00000007060504a0a1a2a3a4a5", Counting(0x1f), 12,
       "000102030405060708090a0b dcf1fb7b5d9e23fb9d4e131253658ad86ebdca3e51e83f077d9c2d93"},
      {6, kKeyA, "00000008070605a0a1a2a3a4a5", Counting(0x20), 12,
       "000102030405060708090a0b 6fc1b011f006568b5171a42d953d469b2570a4bd87405a0443ac91cb94"},
      {13, kKeyB, "00412b4ea9cdbe3c9696766cfa",
       Hex("0be1a88bace018b1 08e8cf97d820ea258460e96ad9cf5289054d895ceac47c"), 8,
       "0be1a88bace018b1 4cb97f86a2a4689a877947ab8091ef5386a6ffbdd080f8e78cf7cb0cddd7b3"},
      {14, kKeyB, "0033568ef7b2633c9696766cfa",
       Hex("63018f76dc8a1bcb 9020ea6f91bdd85afa0039ba4baff9bfb79c7028949cd0ec"), 8,
       "63018f76dc8a1bcb 4ccb1e7ca981befaa0726c55d378061298c85c92814abc33c52ee81d7d77c08a"},
      {15, kKeyB, "00103fe41336713c9696766cfa",
       Hex("aa6cfa36cae86b40 b916e0eacc1c00d7dcec68ec0b3bbb1a02de8a2d1aa346132e"), 8,
       "aa6cfa36cae86b40 b1d23a2220ddc0ac900d9aa03c61fcf4a559a4417767089708a776796edb723506"},
      {16, kKeyB, "00764c63b8058e3c9696766cfa",
       Hex("d0d0735c531e1becf049c244 12daac5630efa5396f770ce1a66b21f7b2101c"), 12,
       "d0d0735c531e1becf049c244 14d253c3967b70609b7cbb7c499160283245269a6f49975bcadeaf"},
      {17, kKeyB, "00f8b678094e3b3c9696766cfa",
       Hex("77b60f011c03e1525899bcae e88b6a46c78d63e52eb8c546efb5de6f75e9cc0d"), 12,
       "77b60f011c03e1525899bcae 5545ff1a085ee2efbf52b2e04bee1e2336c73e3f762c0c7744fe7e3c"},
      {18, kKeyB, "00d560912d3f703c9696766cfa",
       Hex("cd9044d2b71fdb8120ea60c0 6435acbafb11a82e2f071d7ca4a5ebd93a803ba87f"), 12,
       "cd9044d2b71fdb8120ea60c0 009769ecabdf48625594c59251e6035722675e04c847099e5ae0704551"},
  };
  for (const CcmVector& v : vectors) {
    SCOPED_TRACE(testing::Message() << "packet vector " << v.number);
    const Bytes key = Hex(v.key), nonce = Hex(v.nonce), out = Hex(v.out);
    const Bytes aad(v.packet.begin(), v.packet.begin() + static_cast<long>(v.header));
    const Bytes plain(v.packet.begin() + static_cast<long>(v.header), v.packet.end());
    // Stops a mistyped vector here, before the iterator arithmetic below relies on its sizes.
    ASSERT_EQ(out.size(), v.packet.size() + kCcmpMicBytes);
    ASSERT_EQ(Bytes(out.begin(), out.begin() + static_cast<long>(v.header)), aad);
    Bytes sealed(out.begin() + static_cast<long>(v.header), out.end());
    EXPECT_EQ(OsslCcmSeal(key, nonce, aad, plain), sealed) << "OpenSSL agrees with the vector";
    const ULONG length = static_cast<ULONG>(plain.size());
    // Decryption is in place, so it gets a copy and sealed stays intact for the tampered cases.
    Bytes opened = sealed;
    // The length counts ciphertext alone; the tag is passed separately, from the byte just after
    // it.
    ASSERT_TRUE(mSecurityCcmDecryptVerify(key.data(), nonce.data(), aad.data(), static_cast<ULONG>(aad.size()),
                                          opened.data(), length, opened.data() + length));
    EXPECT_EQ(Bytes(opened.begin(), opened.begin() + length), plain);
    // The last tag byte, the first ciphertext byte, the last AAD byte: each fails.
    for (const size_t at : {sealed.size() - 1, size_t{0}}) {
      // Each case starts from the intact bytes, so exactly one bit differs from the accepted
      // packet.
      Bytes bad = sealed;
      bad[at] ^= 0x01;
      EXPECT_FALSE(mSecurityCcmDecryptVerify(key.data(), nonce.data(), aad.data(), static_cast<ULONG>(aad.size()),
                                             bad.data(), length, bad.data() + length))
          << at;
    }
    // Ciphertext and tag are unchanged here, so only the AAD's part in the tag can cause the
    // refusal.
    Bytes badAad = aad;
    badAad.back() ^= 0x01;
    Bytes copy = sealed;
    EXPECT_FALSE(mSecurityCcmDecryptVerify(key.data(), nonce.data(), badAad.data(), static_cast<ULONG>(aad.size()),
                                           copy.data(), length, copy.data() + length));
  }
}

// 802.11-2012 M.6.2: WEP-40 key 30 31 32 33 34, IV fb 02 9e; the body and its ICV
// (1b d0 b6 04) under RC4.
const char* const kWepPlain =
    "aaaa030000000800 4500004e661a0000 8011be640a000122 0affffff00890089 003a000080a60110 0001000000000000"
    "20454345 4a454845 43464345 50464545 49454646 43434143 41434143 41434141 41000020 0001";
const char* const kWepCipher =
    "f69c5806bd6ce84626bcbefb9474650aad1f7909b0f64d5f58a503a258b7ed22eb0ea64930d3a056a55742fcce141d48"
    "5f8aa836dea18df42c5380805ad0c61a5d6f58f41040b24b7d1a693856ed0d4398e7aee3bf0e2a2ca8f7";

TEST(WepVector, AnnexEncapsulationDecryptsAndChecksItsIcv) {
  // A 24-byte MAC header whose second byte, 41, has the protected-frame bit (40) set.
  const Bytes header = Hex("0841 0000 ffffffffffff 001234567890 ffffffffffff 0000");
  SecurityKey key{};
  key.Cipher = kMsecCipherWep40;
  key.KeyLength = 5;
  key.KeyFlags = KEY_FLAG_VALID;
  // The ASCII digits are the key bytes 30 to 34; a length of 5 leaves out the terminating null.
  std::memcpy(key.KeyMaterial, "01234", 5);
  // The three IV bytes, then the key ID byte, here selecting key 0.
  Bytes body = Hex("fb029e00");
  const Bytes cipher = Hex(kWepCipher);
  body.insert(body.end(), cipher.begin(), cipher.end());
  const Bytes plain = Hex(kWepPlain);
  // 86 bytes of plaintext plus the 4-byte ICV make the 90 bytes of ciphertext.
  ASSERT_EQ(plain.size() + kWepIcvBytes, cipher.size());
  // Copied before the call below overwrites body with plaintext.
  Bytes bad = body;
  ASSERT_EQ(secManagerRc4Decrypt(body.data(), static_cast<ULONG>(body.size()), &key, header.data()), STATUS_SUCCESS);
  // The plaintext stays where the ciphertext was, between the IV and the ICV; nothing is moved
  // forward.
  EXPECT_EQ(Bytes(body.begin() + kWepIvBytes, body.end() - kWepIcvBytes), plain);
  EXPECT_EQ(Bytes(body.end() - kWepIcvBytes, body.end()), Hex("1bd0b604"));
  // RC4 is an XOR stream, so the flip passes straight through: the ICV decrypts to 1b d0 b6 84
  // while the payload's CRC still gives 04 at the end.
  bad[bad.size() - 1] ^= 0x80;  // the ICV's last byte
  EXPECT_EQ(secManagerRc4Decrypt(bad.data(), static_cast<ULONG>(bad.size()), &key, header.data()), STATUS_UNSUCCESSFUL);
}

}  // namespace
