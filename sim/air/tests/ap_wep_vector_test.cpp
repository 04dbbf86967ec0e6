// The access point's WEP against 802.11-2012 M.6.2 as fixed bytes: WEP-40 key
// 30 31 32 33 34, IV fb 02 9e, the body's ICV 1b d0 b6 04, and the ciphertext.
#include <gtest/gtest.h>

#include <string>

#include "sim/air/ap_crypto.h"

namespace {

using namespace sim::air::crypto;

// Keeps hex digits only, so the vectors can be spaced by field. Pairs become bytes, and an odd
// last digit would be dropped.
Bytes Hex(const std::string& s) {
  Bytes b;
  std::string digits;
  for (char c : s)
    if (std::isxdigit(static_cast<unsigned char>(c))) digits.push_back(c);
  for (size_t i = 0; i + 1 < digits.size(); i += 2) b.push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  return b;
}

const Bytes kHeader = Hex("0801 0000 ffffffffffff 001234567890 ffffffffffff 0000");
const Bytes kKey = Hex("3031323334");
const Bytes kIv = Hex("fb029e");
const Bytes kPlain = Hex(
    "aaaa030000000800 4500004e661a0000 8011be640a000122 0affffff00890089 003a000080a60110 0001000000000000"
    "20454345 4a454845 43464345 50464545 49454646 43434143 41434143 41434141 41000020 0001");
const Bytes kCipher = Hex(
    "f69c5806bd6ce84626bcbefb9474650aad1f7909b0f64d5f58a503a258b7ed22eb0ea64930d3a056a55742fcce141d48"
    "5f8aa836dea18df42c5380805ad0c61a5d6f58f41040b24b7d1a693856ed0d4398e7aee3bf0e2a2ca8f7");

TEST(ApWepVector, EncapsulatesAndDecapsulatesTheAnnexMpdu) {
  ASSERT_EQ(kCipher.size(), kPlain.size() + 4);
  Bytes plainFrame = kHeader;
  plainFrame.insert(plainFrame.end(), kPlain.begin(), kPlain.end());
  // The seed is the three IV bytes followed by the five key bytes, eight in all.
  const Bytes seed = WepSeed(kIv.data(), kKey);
  EXPECT_EQ(seed, Hex("fb029e3031323334"));
  const Bytes sealed = Rc4Protect(plainFrame, kIv.data(), 0, seed.data(), seed.size());
  ASSERT_EQ(sealed.size(), kHeader.size() + 4 + kCipher.size());
  EXPECT_TRUE(sealed[1] & 0x40) << "protected";
  // The fourth byte after the IV is the key ID octet, zero for key 0.
  EXPECT_EQ(Bytes(sealed.begin() + 24, sealed.begin() + 28), Hex("fb029e00"));
  EXPECT_EQ(Bytes(sealed.begin() + 28, sealed.end()), kCipher);
  // The CRC goes out low byte first, so 0x04b6d01b is the 1b d0 b6 04 of the ICV.
  EXPECT_EQ(Crc32(kPlain.data(), kPlain.size()), 0x04b6d01bu);

  Bytes opened = sealed;
  ASSERT_TRUE(Rc4Unprotect(opened, 4, seed.data(), seed.size()));
  // Opening decrypts in place and leaves the header, IV and ICV in the buffer, so the body lies
  // between offset 28 and the last four bytes.
  EXPECT_EQ(Bytes(opened.begin() + 28, opened.end() - 4), kPlain);
  Bytes bad = sealed;
  // One flipped ciphertext bit flips the same plaintext bit under RC4, so the ICV no longer
  // matches.
  bad[28 + 40] ^= 0x04;
  EXPECT_FALSE(Rc4Unprotect(bad, 4, seed.data(), seed.size()));
}

}  // namespace
