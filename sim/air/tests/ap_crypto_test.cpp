// The peers' ciphers against the standards' vectors, MMH against a big-integer model of
// its definition, and the MPDU encapsulations round trip and refuse what they must.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "sim/air/ap_crypto.h"

namespace {

using namespace sim::air::crypto;

// Turns a vector as printed in a standard into bytes: characters that are not hex digits are
// skipped, so spaces may group the text freely. "00 20 0" gives 00 20, as an unpaired last digit
// is dropped.
Bytes Hex(const std::string& s) {
  Bytes b;
  std::string digits;
  // The cast to unsigned char matters because isxdigit is undefined for negative values, which a
  // plain char can hold.
  for (char c : s)
    if (std::isxdigit(static_cast<unsigned char>(c))) digits.push_back(c);
  // Testing i + 1 rather than size() - 1 keeps the unsigned arithmetic from wrapping when there
  // are no digits.
  for (size_t i = 0; i + 1 < digits.size(); i += 2) b.push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  return b;
}

// Fixed-size cipher results become Bytes so that EXPECT_EQ can compare them with Hex().
template <size_t N>
Bytes B(const std::array<uint8_t, N>& a) {
  return Bytes(a.begin(), a.end());
}

TEST(ApCryptoVectors, MichaelChained) {
  // Each MIC keys the next message.
  const char* messages[] = {"", "M", "Mi", "Mic", "Mich", "Michael"};
  const char* mics[] = {"82925c1ca1d130b8", "434721ca40639b3f", "e8f9becae97e5d29",
                        "90038fc6cf13c1db", "d55e100510128986", "0a942b124ecaa546"};
  // The chain starts from eight zero bytes.
  Bytes key(8, 0);
  for (int i = 0; i < 6; i++) {
    const std::string m = messages[i];
    const Bytes mic = B(Michael(key.data(), reinterpret_cast<const uint8_t*>(m.data()), m.size()));
    EXPECT_EQ(mic, Hex(mics[i])) << '"' << m << '"';
    // The computed MIC is carried on, not the listed one, so a fault at one message also shows in
    // the messages after it.
    key = mic;
  }
}

// The first two cases differ only in iv16 and share one phase 1 key, since phase 1 sees the
// temporal key, the transmitter address and iv32. The first three bytes of the RC4 key come from
// iv16: its high byte, that byte with 0x20 set and 0x80 cleared, then its low byte. So 0xFFFF
// gives FF 7F FF and 1 gives 00 20 01.
TEST(ApCryptoVectors, TkipKeyMixing) {
  struct Case {
    const char *tk, *ta;
    uint32_t iv32;
    uint16_t iv16;
    std::array<uint16_t, 5> p1k;
    const char* rc4;
  } cases[] = {
      {"000102030405060708090a0b0c0d0e0f", "102233445566", 0, 0, {0x3DD2, 0x016E, 0x76F4, 0x8697, 0xB2E8},
       "00 20 00 33 EA 8D 2F 60 CA 6D 13 74 23 4A 66 0B"},
      {"000102030405060708090a0b0c0d0e0f", "102233445566", 0, 1, {0x3DD2, 0x016E, 0x76F4, 0x8697, 0xB2E8},
       "00 20 01 90 FF DC 31 43 89 A9 D9 D0 74 FD 20 AA"},
      {"63893B250840B8AE0BD0FA7E61D2783E", "64F2EAEDDC25", 0x20DCFD43, 0xFFFF,
       {0x7C67, 0x49D7, 0x9724, 0xB5E9, 0xB4F1}, "FF 7F FF 93 81 0F C6 E5 8F 5D D3 26 25 15 44 CE"},
  };
  for (const Case& c : cases) {
    const Bytes tk = Hex(c.tk), ta = Hex(c.ta);
    const Phase1Key p1k = TkipPhase1(tk.data(), ta.data(), c.iv32);
    EXPECT_EQ(p1k, c.p1k) << c.tk << " " << c.iv16;
    // Phase 2 is fed the key phase 1 just produced, so a phase 1 error fails both expectations.
    EXPECT_EQ(B(TkipPhase2(tk.data(), p1k, c.iv16)), Hex(c.rc4)) << c.tk << " " << c.iv16;
  }
}

TEST(ApCryptoVectors, CcmPacketVector1) {
  // RFC 3610 packet vector #1 (8-byte tag, 13-byte nonce, 8 bytes of AAD).
  const Bytes key = Hex("C0C1C2C3C4C5C6C7C8C9CACBCCCDCECF");
  const Bytes nonce = Hex("00000003020100A0A1A2A3A4A5");
  const Bytes packet = Hex("000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E");
  const Bytes aad(packet.begin(), packet.begin() + 8);
  // Of the 31 packet bytes the first 8 are only authenticated and stay out of the result. The
  // other 23 are encrypted and the 8-byte tag follows, so the sealed text is again 31 bytes long.
  const Bytes sealed = CcmSeal(key.data(), nonce.data(), aad, packet.data() + 8, packet.size() - 8);
  EXPECT_EQ(sealed, Hex("588C979A61C663D2F066D0C2C0F989806D5F6B61DAC38417E8D12CFDF926E0"));
  const auto opened = CcmOpen(key.data(), nonce.data(), aad, sealed.data(), sealed.size());
  // Stops here when the tag is refused, because the next line dereferences the optional.
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, Bytes(packet.begin() + 8, packet.end()));
}

TEST(ApCryptoVectors, CcmpMpdu) {
  // 802.11-2012 M.6.4: a non-QoS data frame with Retry set, PN 0xB5039776E70C.
  const Bytes tk = Hex("c97c1f67ce371185514a8a19f2bdd52f");
  Bytes plain = Hex("08 48 c3 2c 0f d2 e1 28 a5 7c 50 30 f1 84 44 08 ab ae a5 b8 fc ba 80 33");
  // 0x48 becomes 0x08: Retry stays and Protected goes. CcmpProtect has to set Protected again, as
  // the expected header shows 0x48.
  plain[1] &= ~0x40;  // the vector's header is that of the protected frame
  const Bytes data = Hex("f8 ba 1a 55 d0 2f 85 ae 96 7b b6 2f b6 cd a8 eb 7e 78 a0 50");
  plain.insert(plain.end(), data.begin(), data.end());
  const Bytes mpdu = CcmpProtect(plain, tk.data(), 0xB5039776E70Cull, 0);
  // After the 24 header bytes come the 8 CCMP header bytes, with the PN's low two bytes first (0C
  // E7), a zero, the key id octet (0x20: extended IV, key id 0) and the upper four PN bytes. Then
  // follow 20 encrypted bytes and the 8-byte MIC.
  EXPECT_EQ(mpdu, Hex("08 48 c3 2c 0f d2 e1 28 a5 7c 50 30 f1 84 44 08 ab ae a5 b8 fc ba 80 33"
                      "0c e7 00 20 76 97 03 b5"
                      "f3 d0 a2 fe 9a 3d bf 23 42 a6 43 e4 32 46 e8 0c 3c 04 d0 19"
                      "78 45 ce 0b 16 f9 76 23"));
  uint8_t nonce[13];
  Bytes aad;
  ASSERT_TRUE(CcmpNonceAad(mpdu.data(), mpdu.size(), 0xB5039776E70Cull, nonce, &aad));
  // The nonce is a priority byte (0 without QoS), address 2, and the PN with its highest byte
  // first, the reverse of its order in the CCMP header.
  EXPECT_EQ(Bytes(nonce, nonce + 13), Hex("00 50 30 f1 84 44 08 b5 03 97 76 e7 0c"));
  // Fields that a retransmission may change are masked or left out: the duration is absent, 0x48
  // loses Retry and becomes 0x40, and the sequence number 80 33 is zeroed.
  EXPECT_EQ(aad, Hex("08 40 0f d2 e1 28 a5 7c 50 30 f1 84 44 08 ab ae a5 b8 fc ba 00 00"));
}

TEST(ApCryptoVectors, Crc32AndRc4) {
  const std::string check = "123456789";
  EXPECT_EQ(Crc32(reinterpret_cast<const uint8_t*>(check.data()), check.size()), 0xCBF43926u);
  // RFC 6229, 40-bit key 0102030405, keystream offset 0.
  Bytes zero(16, 0);
  const Bytes key = Hex("0102030405");
  // RC4 XORs its keystream into the buffer in place, so a buffer of zeros ends up holding the
  // keystream itself.
  Rc4(key.data(), key.size(), zero.data(), zero.size());
  EXPECT_EQ(zero, Hex("b2 39 63 05 f0 3d c0 27 cc c3 52 4a 0a 11 18 a8"));
}

// MMH32 as defined: the sum of word × coefficient modulo 2^64, then modulo 2^32 + 15,
// then modulo 2^32; coefficients from AES in counter mode.
uint32_t MmhModel(const Bytes& key, Bytes m) {
  while (m.size() % 4) m.push_back(0);
  // 128 bits hold the full sum, so the reduction modulo 2^64 is a visible step below and not an
  // accident of overflow.
  unsigned __int128 sum = 0;
  for (size_t w = 0; w < m.size() / 4; w++) {
    uint8_t block[16] = {};
    // One AES block gives four coefficients, and its counter sits in the last two bytes, high byte
    // first. Word 5 takes block 1 (5 / 4) and bytes 4 to 7 of it (4 * (5 % 4)).
    block[15] = static_cast<uint8_t>(w / 4);
    block[14] = static_cast<uint8_t>(w / 4 >> 8);
    const auto c = Aes128(key.data(), block);
    const size_t q = 4 * (w % 4);
    // The leading byte is widened before the shift; as an int, a byte of 0x80 or more shifted by
    // 24 would reach the sign bit and could spoil the upper half.
    const uint64_t cw = uint64_t{c[q]} << 24 | c[q + 1] << 16 | c[q + 2] << 8 | c[q + 3];
    const uint64_t mw = uint64_t{m[4 * w]} << 24 | m[4 * w + 1] << 16 | m[4 * w + 2] << 8 | m[4 * w + 3];
    // Both factors are below 2^32, so their product fits in 64 bits before it is widened for the
    // sum.
    sum += static_cast<unsigned __int128>(mw * cw);
  }
  const uint64_t mod64 = static_cast<uint64_t>(sum);
  // The remainder can be as large as 2^32 + 14. The cast is the last reduction and maps 2^32 to
  // 2^32 + 14 onto 0 to 14.
  return static_cast<uint32_t>(mod64 % ((uint64_t{1} << 32) + 15));
}

TEST(ApCryptoCkip, MmhMatchesItsDefinition) {
  // The fixed seed makes a failing length and round repeatable.
  std::mt19937 rng(7);
  const Bytes key = Hex("00112233445566778899aabbccddeeff");
  // Short messages (a 5-byte one is two words), block boundaries, long ones, and words of
  // all ones that push the reduction to its edges.
  for (size_t n : {0, 1, 4, 5, 15, 16, 17, 63, 64, 65, 300, 1500}) {
    for (int round = 0; round < 4; round++) {
      Bytes m(n);
      // Rounds 0 to 2 use random bytes and round 3 uses 0xFF throughout.
      for (auto& b : m) b = round == 3 ? 0xFF : static_cast<uint8_t>(rng());
      const auto mic = CkipMmh(key.data(), m.data(), m.size());
      // The MIC is read with its most significant byte first to match the model's integer.
      const uint32_t got = uint32_t{mic[0]} << 24 | mic[1] << 16 | mic[2] << 8 | mic[3];
      EXPECT_EQ(got, MmhModel(key, m)) << n << " bytes, round " << round;
    }
  }
}

TEST(ApCryptoCkip, KeyPermutationKeepsTheIvAndTakesTheDsBits) {
  const Bytes key = Hex("0f1e2d3c4b5a69788796a5b4c3d2e1f0");
  const uint8_t iv[3] = {0x01, 0x02, 0x03};
  // The last argument is the frame's DS bits: 1 for ToDS, 2 for FromDS.
  const Key16 toDs = CkipKeyPermute(key.data(), iv, 1), fromDs = CkipKeyPermute(key.data(), iv, 2);
  // The IV travels in clear in front of the ciphertext, and the RC4 key has to begin with those
  // same three bytes.
  EXPECT_EQ(Bytes(toDs.begin(), toDs.begin() + 3), Bytes(iv, iv + 3));
  EXPECT_NE(toDs, fromDs);
  const uint8_t next[3] = {0x01, 0x02, 0x04};
  EXPECT_NE(CkipKeyPermute(key.data(), next, 1), toDs);
}

TEST(ApCryptoCkip, EncapsulationChecksMicAndCarriesSequence) {
  const Bytes key = Hex("0f1e2d3c4b5a69788796a5b4c3d2e1f0");
  const uint8_t da[6] = {1, 2, 3, 4, 5, 6}, sa[6] = {2, 3, 4, 5, 6, 7};
  const Bytes payload = Hex("450000281234");
  const Bytes body = CkipEncapsulate(key.data(), da, sa, 0x11223345, 0x0800, payload.data(), payload.size());
  // The 18 bytes in front of the payload are an 8-byte LLC/SNAP header, the 4-byte MIC at offset
  // 8, the 4-byte sequence at 12 and the ethertype at 16.
  ASSERT_EQ(body.size(), 18 + payload.size());
  EXPECT_EQ(Bytes(body.begin(), body.begin() + 8), Hex("AAAA030040960002"));
  EXPECT_EQ(Bytes(body.begin() + 12, body.begin() + 18), Hex("11223345 0800"));
  // CkipCheck hands back the sequence number when the MIC holds and nothing otherwise; the
  // comparison fails for an empty result too.
  EXPECT_EQ(CkipCheck(key.data(), da, sa, body.data(), body.size()), 0x11223345u);
  Bytes bad = body;
  bad.back() ^= 1;
  EXPECT_FALSE(CkipCheck(key.data(), da, sa, bad.data(), bad.size()));
  EXPECT_FALSE(CkipCheck(key.data(), sa, da, body.data(), body.size()));  // addresses are covered
  // 17 bytes are one short of the fixed part, so there is nothing complete to check.
  EXPECT_FALSE(CkipCheck(key.data(), da, sa, body.data(), 17));
}

// A data frame: FC, duration, three addresses, sequence control [, QoS control], body.
Bytes DataFrame(uint16_t fc, size_t body, bool fourAddresses = false) {
  Bytes f = {static_cast<uint8_t>(fc), static_cast<uint8_t>(fc >> 8), 0, 0};
  // The addresses run 10..15, 16..1B and 1C..21, so a mix-up between them changes the result.
  for (int i = 0; i < 18; i++) f.push_back(static_cast<uint8_t>(0x10 + i));
  // Little endian 0x1230: sequence number 0x123, fragment 0.
  f.insert(f.end(), {0x30, 0x12});
  if (fourAddresses) f.insert(f.end(), {0xA4, 0xA4, 0xA4, 0xA4, 0xA4, 0xA4});
  // Type bits 0x08 with subtype bit 0x80 mean QoS data. The bits above the TID are set on purpose,
  // so that masking 0x65 down to 0x05 can be seen.
  if ((fc & 0x0C) == 0x08 && (fc & 0x80)) f.insert(f.end(), {0x65, 0x00});  // TID 5, EOSP, ack policy
  // In a QoS data frame the Order bit announces a 4-byte HT control field after the QoS control.
  if ((fc & 0x0C) == 0x08 && (fc & 0x80) && (fc & 0x8000)) f.insert(f.end(), {0, 0, 0, 0});
  for (size_t i = 0; i < body; i++) f.push_back(static_cast<uint8_t>(i * 7));
  return f;
}

TEST(ApCryptoMpdu, CcmpAadAndNonceFollowTheHeader) {
  // QoS +HTC: Order masked, TID from the QoS control; four addresses: address 4 in the AAD
  // and the QoS control at byte 30.
  const Bytes htc = DataFrame(0x8088 | 0x0100, 10);
  uint8_t nonce[13];
  Bytes aad;
  ASSERT_TRUE(CcmpNonceAad(htc.data(), htc.size(), 1, nonce, &aad));
  // 22 bytes for frame control, three addresses and sequence control, plus 2 for the QoS control.
  ASSERT_EQ(aad.size(), 24u);
  EXPECT_EQ(aad[0], 0x88 & ~0x70);
  // The second frame control byte starts as 0x81 (Order and ToDS). Order is cleared and Protected
  // is set, though the frame passed in has neither change made, which gives 0x41.
  EXPECT_EQ(aad[1], 0x41);
  EXPECT_EQ(aad[22], 0x05);
  EXPECT_EQ(nonce[0], 5);
  const Bytes four = DataFrame(0x0388, 10, true);
  ASSERT_TRUE(CcmpNonceAad(four.data(), four.size(), 1, nonce, &aad));
  // The QoS control fills bytes 30 and 31, so a length of 31 cuts it in half. The checks below
  // still read the output of the successful call, so they also need this refused call to leave it
  // alone.
  EXPECT_FALSE(CcmpNonceAad(four.data(), 31, 1, nonce, &aad));
  ASSERT_EQ(aad.size(), 30u);
  EXPECT_EQ(Bytes(aad.begin() + 22, aad.begin() + 28), Bytes(6, 0xA4));
  EXPECT_EQ(aad[28], 0x05);
  EXPECT_EQ(nonce[0], 5);
}

TEST(ApCryptoMpdu, RoundTripsAndFailures) {
  const Bytes tk = Hex("000102030405060708090a0b0c0d0e0f");
  const Bytes wep = Hex("0102030405");
  const uint8_t ta[6] = {0x02, 0, 0, 0, 0, 1};
  const uint8_t iv[3] = {0xAB, 0xCD, 0xEF};
  for (uint16_t fc : {uint16_t{0x0108}, uint16_t{0x0188}, uint16_t{0x8288}}) {
    for (size_t body : {size_t{0}, size_t{1}, size_t{100}}) {
      const Bytes plain = DataFrame(fc, body);
      // The length is taken from the plain frame and holds for the protected ones too, since
      // setting Protected adds nothing to the MAC header.
      const size_t h = HeaderLength(plain.data(), plain.size());
      SCOPED_TRACE(testing::Message() << std::hex << fc << std::dec << " body " << body);

      Bytes c = CcmpProtect(plain, tk.data(), 0x010203040506ull, 2);
      // CCMP adds an 8-byte header and an 8-byte MIC.
      ASSERT_EQ(c.size(), plain.size() + 16);
      uint64_t pn = 0;
      ASSERT_TRUE(CcmpPn(c, &pn));
      EXPECT_EQ(pn, 0x010203040506ull);
      // Key id 2 in the top two bits (0x80) and the extended IV bit (0x20).
      EXPECT_EQ(c[h + 3], 0xA0);
      Bytes bad = c;
      bad.back() ^= 1;
      EXPECT_FALSE(CcmpUnprotect(bad, tk.data()));
      // Decryption works in place and leaves the CCMP header and the MIC where they are, so the
      // plaintext is what lies between them. The damaged copy had to be taken before this call.
      ASSERT_TRUE(CcmpUnprotect(c, tk.data()));
      EXPECT_EQ(Bytes(c.begin() + h + 8, c.end() - 8), Bytes(plain.begin() + h, plain.end()));

      const Bytes seed = WepSeed(iv, wep);
      Bytes w = Rc4Protect(plain, iv, 3, seed.data(), seed.size());
      ASSERT_EQ(w.size(), plain.size() + 8);
      // Key id 3 in the top two bits, with no extended IV bit in this short form.
      EXPECT_EQ(w[h + 3], 0xC0);
      Bytes wrong = w;
      // The first byte behind the 4-byte IV exists even for an empty body, where it belongs to the
      // ICV.
      wrong[h + 4] ^= 1;
      EXPECT_FALSE(Rc4Unprotect(wrong, 4, seed.data(), seed.size()));
      ASSERT_TRUE(Rc4Unprotect(w, 4, seed.data(), seed.size()));
      EXPECT_EQ(Bytes(w.begin() + h + 4, w.end() - 4), Bytes(plain.begin() + h, plain.end()));

      Bytes t = TkipProtect(plain, tk.data(), ta, 0x12345678, 0xFFFF, 1);
      uint32_t iv32 = 0;
      uint16_t iv16 = 0;
      ASSERT_TRUE(TkipTsc(t, &iv32, &iv16));
      EXPECT_EQ(iv32, 0x12345678u);
      EXPECT_EQ(iv16, 0xFFFF);
      // As a receiver would, this rebuilds the RC4 key from the counter read out of the frame.
      const Key16 rc4 = TkipPhase2(tk.data(), TkipPhase1(tk.data(), ta, iv32), iv16);
      // The IV field is 8 bytes here against 4 for WEP. No Michael MIC is involved: TkipProtect
      // was given none, so only the 4-byte ICV follows the body.
      ASSERT_TRUE(Rc4Unprotect(t, 8, rc4.data(), rc4.size()));
      EXPECT_EQ(Bytes(t.begin() + h + 8, t.end() - 4), Bytes(plain.begin() + h, plain.end()));
    }
  }
}

TEST(ApCryptoMpdu, ShortFramesAreRefused) {
  const Bytes tk(16, 1);
  const Bytes plain = DataFrame(0x0108, 0);
  const Bytes c = CcmpProtect(plain, tk.data(), 1, 0);
  // The whole frame is 40 bytes (24 + 8 + 8), and every shorter prefix must be refused.
  for (size_t n = 0; n < c.size(); n++) {
    Bytes cut(c.begin(), c.begin() + static_cast<std::ptrdiff_t>(n));
    EXPECT_FALSE(CcmpUnprotect(cut, tk.data())) << n;
    // 32 is the smallest RC4 frame with this header: 24, a 4-byte IV and a 4-byte ICV. Longer
    // prefixes are not refused on length.
    if (n < 32) {
      EXPECT_FALSE(Rc4Unprotect(cut, 4, tk.data(), 16)) << n;
    }
    uint32_t iv32;
    uint16_t iv16;
    // With TKIP's 8-byte IV the smallest frame is 24 + 8 + 4 = 36 bytes.
    if (n < 36) {
      EXPECT_FALSE(TkipTsc(cut, &iv32, &iv16)) << n;
    }
  }
  // Without the extended-IV bit there is no PN.
  Bytes noExt = c;
  // Byte 27 is the key id octet, the fourth byte after the 24-byte header.
  noExt[27] &= ~0x20;
  uint64_t pn;
  EXPECT_FALSE(CcmpPn(noExt, &pn));
}

}  // namespace
