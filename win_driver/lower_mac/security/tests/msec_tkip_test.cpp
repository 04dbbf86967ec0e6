// TKIP in software: the standard's Michael, key-mixing and whole-MPDU vectors; RC4 and
// CRC-32 against RFC 6229, OpenSSL and zlib; the replay check, the two cached receive
// phase-1 keys and the Michael MIC of frames to send.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <zlib.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "platform/ndis/nbl.h"
#include "win_driver/framework/trace.h"
#include "win_driver/hardware/tx_fragment.h"
#include "win_driver/lower_mac/data_path/mrx.h"
#include "win_driver/lower_mac/security/msec_tkip.h"
#include "win_driver/lower_mac/security/tests/msec_tkip_doubles.h"

namespace {

using Bytes = std::vector<UCHAR>;

// Everything that is not a hex digit is skipped, so vectors can be written with spaces: "08 42"
// gives 0x08, 0x42. A last digit without a partner is dropped. The cast to unsigned char matters
// because isxdigit is undefined for negative values.
Bytes Hex(const std::string& text) {
  Bytes out;
  std::string digits;
  for (char c : text)
    if (isxdigit(static_cast<unsigned char>(c))) digits += c;
  for (size_t i = 0; i + 1 < digits.size(); i += 2) out.push_back(static_cast<UCHAR>(std::stoul(digits.substr(i, 2), nullptr, 16)));
  return out;
}

// Digits come out in lower case without separators, so expected strings compared with the result
// must be written the same way.
std::string ToHex(const UCHAR* p, size_t n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}

// Needs at least 16 bytes in tk, as the copy does not look at its size. The Michael keys, counters
// and phase-1 keys stay zero for the caller to fill in.
SecurityKey TemporalKey(const Bytes& tk) {
  SecurityKey key{};
  key.Cipher = kMsecCipherTkip;
  key.KeyLength = 16;
  std::memcpy(key.tkip.temporalKey, tk.data(), 16);
  return key;
}

// ---- Michael, key mixing -------------------------------------------------------------------

TEST(TkipVectors, MichaelChainedEachMicKeysTheNext) {
  // Each result is the key of the next message.
  const struct {
    const char* message;
    const char* mic;
  } chain[] = {{"", "82925c1ca1d130b8"},     {"M", "434721ca40639b3f"},    {"Mi", "e8f9becae97e5d29"},
               {"Mic", "90038fc6cf13c1db"}, {"Mich", "d55e100510128986"}, {"Michael", "0a942b124ecaa546"}};
  // The chain starts from the all-zero key. The empty message comes first and never enters the
  // append loop, so its result rests on the padding done by the finish step alone.
  UCHAR key[8] = {};
  for (const auto& step : chain) {
    MichaelContext mic;
    secManagerTkipMichaelInit(&mic, key);
    // One byte at a time: the partial word carries across pieces.
    for (const char* c = step.message; *c; ++c) secManagerTkipAppendArrayToMichael(&mic, reinterpret_cast<const UCHAR*>(c), 1);
    // Finish writes the MIC over the key used for this step: 82925c1ca1d130b8, the result for "",
    // keys "M". One wrong result therefore makes the steps after it fail as well, and the first
    // failure is the one to look at.
    secManagerTkipMichaelFinish(&mic, key);
    EXPECT_EQ(ToHex(key, 8), step.mic) << "message \"" << step.message << "\"";
  }
}

// Phase 1 depends on the temporal key, the transmitter address and IV32, and phase 2 adds IV16.
// The first two cases differ just in IV16 and so share one phase-1 result. In the third, IV16
// 0xFFFF gives the RC4 key bytes ff 7f ff, because the second byte is (0xFF | 0x20) & 0x7F.
TEST(TkipVectors, KeyMixingPhase1AndPhase2) {
  const struct {
    const char* tk;
    const char* ta;
    ULONG iv32;
    USHORT iv16;
    USHORT phase1[5];
    const char* rc4Key;
  } cases[] = {
      {"000102030405060708090a0b0c0d0e0f", "102233445566", 0, 0, {0x3DD2, 0x016E, 0x76F4, 0x8697, 0xB2E8},
       "00200033ea8d2f60ca6d1374234a660b"},
      {"000102030405060708090a0b0c0d0e0f", "102233445566", 0, 1, {0x3DD2, 0x016E, 0x76F4, 0x8697, 0xB2E8},
       "00200190ffdc314389a9d9d074fd20aa"},
      {"63893B250840B8AE0BD0FA7E61D2783E", "64F2EAEDDC25", 0x20DCFD43, 0xFFFF,
       {0x7C67, 0x49D7, 0x9724, 0xB5E9, 0xB4F1}, "ff7fff93810fc6e58f5dd326251544ce"},
  };
  for (const auto& c : cases) {
    const SecurityKey key = TemporalKey(Hex(c.tk));
    const Bytes ta = Hex(c.ta);
    TkipPhase1Key p1{};
    ASSERT_EQ(mSecurityTkipKeyMixingPhase1(&p1, &key, ta.data(), c.iv32), STATUS_SUCCESS);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(p1.ttak[i], c.phase1[i]) << c.tk << " word " << i;
    UCHAR rc4Key[16];
    ASSERT_EQ(mSecurityTkipKeyMixingPhase2(&key, &p1, c.iv16, rc4Key), STATUS_SUCCESS);
    EXPECT_EQ(ToHex(rc4Key, 16), c.rc4Key) << c.tk << " IV16 " << c.iv16;
  }
}

// One pointer is null per call and the others are valid, so a failure belongs to that argument.
// The output pointers count as required too.
TEST(TkipVectors, MissingArgumentsFail) {
  const SecurityKey key = TemporalKey(Bytes(16, 1));
  const UCHAR ta[6] = {};
  TkipPhase1Key p1{};
  UCHAR rc4Key[16];
  EXPECT_EQ(mSecurityTkipKeyMixingPhase1(nullptr, &key, ta, 0), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(mSecurityTkipKeyMixingPhase1(&p1, nullptr, ta, 0), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(mSecurityTkipKeyMixingPhase1(&p1, &key, nullptr, 0), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(mSecurityTkipKeyMixingPhase2(nullptr, &p1, 0, rc4Key), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(mSecurityTkipKeyMixingPhase2(&key, nullptr, 0, rc4Key), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(mSecurityTkipKeyMixingPhase2(&key, &p1, 0, nullptr), STATUS_UNSUCCESSFUL);
}

// ---- CRC-32 and RC4 ---------------------------------------------------------------------------

TEST(TkipCrc32, CheckValueAndZlibOnRandomBuffers) {
  UCHAR icv[4];
  mSecurityComputeCrc32(reinterpret_cast<const UCHAR*>("123456789"), 9, icv);
  EXPECT_EQ(ToHex(icv, 4), "2639f4cb");  // 0xCBF43926, least significant byte first

  std::mt19937 rng(54);
  // The longest length tried is 40 + 23 * 97 = 2271, and the largest start offset is 7, so reads
  // end at 2278, inside the 2400 bytes.
  Bytes buffer(2400);
  for (auto& b : buffer) b = static_cast<UCHAR>(rng());
  // Every length up to 40 (the eight-byte passes and their tails) and longer ones, at
  // every alignment of the first byte.
  for (ULONG length = 0; length < 2300; length += length < 40 ? 1 : 97) {
    for (ULONG at = 0; at < 8; ++at) {
      mSecurityComputeCrc32(buffer.data() + at, length, icv);
      const ULONG expected = static_cast<ULONG>(crc32(0, buffer.data() + at, length));
      // The ICV travels least significant byte first, so zlib's value is split in that order
      // rather than compared in the host's own layout.
      const UCHAR le[4] = {UCHAR(expected), UCHAR(expected >> 8), UCHAR(expected >> 16), UCHAR(expected >> 24)};
      ASSERT_EQ(ToHex(icv, 4), ToHex(le, 4)) << "length " << length << " at " << at;
    }
  }
}

TEST(TkipRc4, Rfc6229Keystreams) {
  const struct {
    const char* key;
    ULONG offset;
    const char* stream;
  } cases[] = {
      {"0102030405", 0, "b2396305f03dc027ccc3524a0a1118a8"},
      {"0102030405", 16, "6982944f18fc82d589c403a47a0d0919"},
      {"0102030405", 240, "28cb1132c96ce286421dcaadb8b69eae"},
      {"0102030405060708", 0, "97ab8a1bf0afb96132f2f67258da15a8"},
      {"0102030405060708", 16, "8263efdb45c4a18684ef87e6b19e5b09"},
      {"0102030405060708090a0b0c0d0e0f10", 0, "9ac7cc9a609d1ef7b2932899cde41b97"},
      {"0102030405060708090a0b0c0d0e0f10", 16, "5248c4959014126a6e8a84f11d1a9e1c"},
  };
  for (const auto& c : cases) {
    const Bytes key = Hex(c.key);
    Rc4Context rc4;
    secManagerRc4Init(&rc4, key.data(), static_cast<ULONG>(key.size()));
    // RC4 XORs its keystream into the data, so encrypting zeros yields the keystream itself. For
    // offset 240 the buffer is 256 bytes: the earlier bytes must be generated to bring the state
    // to the wanted position.
    Bytes stream(c.offset + 16, 0);
    secManagerRc4Crypt(&rc4, stream.data(), static_cast<ULONG>(stream.size()));
    EXPECT_EQ(ToHex(stream.data() + c.offset, 16), c.stream) << c.key << " at " << c.offset;
  }
}

TEST(TkipRc4, MatchesOpenSslOnRandomKeysAndBuffers) {
  OSSL_PROVIDER* legacy = OSSL_PROVIDER_load(nullptr, "legacy");
  // OpenSSL 3 keeps RC4 in the legacy provider. Loading a provider explicitly stops the automatic
  // loading of the default one, so that is loaded here as well.
  OSSL_PROVIDER* standard = OSSL_PROVIDER_load(nullptr, "default");
  ASSERT_NE(legacy, nullptr);
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "RC4", nullptr);
  ASSERT_NE(cipher, nullptr);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  std::mt19937 rng(6229);
  for (int round = 0; round < 200; ++round) {
    Bytes key(1 + rng() % 32);
    for (auto& b : key) b = static_cast<UCHAR>(rng());
    Bytes data(rng() % 2400);
    for (auto& b : data) b = static_cast<UCHAR>(rng());

    // The cipher is set without a key first, then the key length, then the key. RC4 takes 16 bytes
    // by default, and the key schedule has to run with the length already changed to the 1 to 32
    // bytes of this round.
    ASSERT_EQ(EVP_EncryptInit_ex2(ctx, cipher, nullptr, nullptr, nullptr), 1);
    ASSERT_EQ(EVP_CIPHER_CTX_set_key_length(ctx, static_cast<int>(key.size())), 1);
    ASSERT_EQ(EVP_EncryptInit_ex2(ctx, nullptr, key.data(), nullptr, nullptr), 1);
    Bytes expected(data.size() + 16);
    int n = 0;
    ASSERT_EQ(EVP_EncryptUpdate(ctx, expected.data(), &n, data.data(), static_cast<int>(data.size())), 1);
    expected.resize(static_cast<size_t>(n));

    // In two pieces: the state carries from one call to the next.
    Rc4Context rc4;
    secManagerRc4Init(&rc4, key.data(), static_cast<ULONG>(key.size()));
    // The empty buffer is handled apart because a remainder by zero is undefined. Otherwise the
    // split lies between 0 and size - 1, so the first piece may be empty but the second never is.
    const ULONG split = data.empty() ? 0 : static_cast<ULONG>(rng() % data.size());
    secManagerRc4Crypt(&rc4, data.data(), split);
    secManagerRc4Crypt(&rc4, data.data() + split, static_cast<ULONG>(data.size() - split));
    ASSERT_EQ(data, expected) << "round " << round << " key length " << key.size();
  }
  // The context and the cipher are released before the providers that implement them are unloaded.
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(cipher);
  OSSL_PROVIDER_unload(standard);
  OSSL_PROVIDER_unload(legacy);
}

// ---- Received frames ------------------------------------------------------------------------

// The whole-MPDU vector: a FromDS data frame, TK 12 34 56 78 90 repeated, TSC 1, the
// sender's Michael key 34 56 78 90 12 34 56 78.
const char* kVectorHeader = "08 42 2c 00 02 03 04 05 06 08 02 03 04 05 06 07 02 03 04 05 06 07 d0 02";
// 92 bytes: the 8-byte LLC header and the IP packet behind it. With the 24-byte header, 8 bytes of
// IV, 8 of MIC and 4 of ICV this makes the 136 bytes of kVectorMpdu.
const char* kVectorPlaintext =
    "aa aa 03 00 00 00 08 00 45 00 00 54 00 00 40 00 40 01 a5 55 c0 a8 0a 02 c0 a8 0a 01 08 00 3a b0 00 00 00 00"
    " cd 4c 05 00 00 00 00 00 08 09 0a 0b 0c 0d 0e 0f 10 11 12 13 14 15 16 17 18 19 1a 1b 1c 1d 1e 1f 20 21 22 23"
    " 24 25 26 27 28 29 2a 2b 2c 2d 2e 2f 30 31 32 33 34 35 36 37";
const char* kVectorMic = "68 81 a3 f3 d6 48 d0 3c";
const char* kVectorMpdu =
    "08 42 2c 00 02 03 04 05 06 08 02 03 04 05 06 07 02 03 04 05 06 07 d0 02 00 20 01 20 00 00 00 00"
    " c0 0e 14 fc e7 cf ab c7 75 47 e6 66 e5 7c 0d ac 70 4a 1e 35 8a 88 c1 1c 8e 2e 28 2e 38 01 02 7a"
    " 46 56 05 5e e9 3e 9c 25 47 02 e9 73 58 05 dd b5 76 9b a7 3f 1e bb 56 e8 44 ef 91 22 85 d3 dd 6e"
    " 54 1e 82 38 73 55 8a db a0 79 06 8a bd 7f 7f 50 95 96 75 ac c4 b4 de 9a a9 9c 05 f2 89 a7 c5 2f"
    " ee 5b fc 14 f6 f8 e5 f8";

// A TKIP key as the key store builds it for a peer: counters at `start`, A computed for
// the peer and the start's IV32, B's counter 0.
SecurityKey PeerKey(const Bytes& tk, const Bytes& rxMic, const UCHAR* peer, SecurityCounter start) {
  SecurityKey key = TemporalKey(tk);
  key.KeyFlags = KEY_FLAG_VALID;
  std::memcpy(key.tkip.rxMicKey, rxMic.data(), 8);
  for (ULONG t = 0; t < kMsecRscEntries; ++t) key.RSC[t] = key.tkip.pendingRsc[t] = start;
  // The address enters phase 1, so a key built for one peer does not decrypt frames of another.
  // EXPECT is used because gtest's ASSERT macros cannot stand in a function that returns a value.
  EXPECT_EQ(mSecurityTkipKeyMixingPhase1(&key.tkip.rxPhase1A, &key, peer, start.high), STATUS_SUCCESS);
  // The counter kept beside key A tells which IV32 it was computed for; the two must be set
  // together or A would be used for the wrong frames.
  key.tkip.rxPhase1ACounter = start;
  return key;
}

// Drives the receive path in its required order: the replay check records the frame's counter in
// pendingRsc, decryption picks or moves a phase-1 key, and the Michael check commits the counter
// to RSC. The three share key_, so a test can stop after one stage and see what it left behind.
// Seal builds frames independently with OpenSSL and zlib.
class TkipReceive : public ::testing::Test {
 protected:
  void SetUp() override {
    dbgLogConstruct();
    // The list of recorded calls is a static that outlives a test, so calls left by an earlier
    // test would be counted here without this.
    tkiptest::ResendCalls().clear();
    ctx_ = std::make_unique<MmacSecurityContext>();
    header_ = Hex(kVectorHeader);
    // Offset 10 in the header is address 2, the transmitter, which key mixing needs. The empty
    // start value sets the counters to zero and computes A for IV32 0.
    key_ = PeerKey(Hex("12345678901234567890123456789012"), Hex("3456789012345678"), header_.data() + 10, {});
  }
  void TearDown() override { dbgLogRelease(); }

  // The second byte is derived from the high half of IV16, and 0x20 in the fourth marks the
  // extended IV. IV32 0 with IV16 1 gives 00 20 01 20 00 00 00 00, the same eight bytes that
  // follow the header in kVectorMpdu.
  static Bytes Iv(ULONG iv32, USHORT iv16, bool extIv = true) {
    return {UCHAR(iv16 >> 8), UCHAR(((iv16 >> 8) | 0x20) & 0x7F), UCHAR(iv16), UCHAR(extIv ? 0x20 : 0),
            UCHAR(iv32),      UCHAR(iv32 >> 8),                   UCHAR(iv32 >> 16), UCHAR(iv32 >> 24)};
  }
  // Header with fragment number `fragment`.
  Bytes Header(ULONG fragment) const {
    Bytes h = header_;
    // The low four bits of byte 22 hold the fragment number; the upper four belong to the sequence
    // number and are kept.
    h[22] = static_cast<UCHAR>((h[22] & 0xF0) | fragment);
    return h;
  }
  // The body passed is nothing but the 8-byte IV, which shows that the replay check needs neither
  // ciphertext nor ICV.
  NDIS_STATUS Check(const Bytes& header, ULONG iv32, USHORT iv16, bool multicast = false) {
    const Bytes iv = Iv(iv32, iv16);
    return mSecurityTkipMPDUReplayCheck(ctx_.get(), &key_, header.data(), 24, iv.data(), static_cast<ULONG>(iv.size()), multicast);
  }
  // The MPDU body (IV on) of `plaintext` sealed with the key for (iv32, iv16), RC4 of
  // OpenSSL, ICV of zlib.
  Bytes Seal(const Bytes& plaintext, ULONG iv32, USHORT iv16) {
    // Phase 1 is computed afresh for this IV32 instead of being taken from A or B. A receive path
    // that chose the wrong cached key would thus fail the ICV.
    TkipPhase1Key p1{};
    EXPECT_EQ(mSecurityTkipKeyMixingPhase1(&p1, &key_, header_.data() + 10, iv32), STATUS_SUCCESS);
    UCHAR rc4Key[16];
    EXPECT_EQ(mSecurityTkipKeyMixingPhase2(&key_, &p1, iv16, rc4Key), STATUS_SUCCESS);
    Bytes data = plaintext;
    // The CRC covers the plaintext and is appended before encryption, so the ICV is encrypted
    // together with the data.
    const ULONG crc = static_cast<ULONG>(crc32(0, data.data(), static_cast<uInt>(data.size())));
    for (int i = 0; i < 4; ++i) data.push_back(static_cast<UCHAR>(crc >> (8 * i)));
    OSSL_PROVIDER* legacy = OSSL_PROVIDER_load(nullptr, "legacy");
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "RC4", nullptr);
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex2(c, cipher, rc4Key, nullptr, nullptr);
    Bytes out(data.size() + 16);
    int n = 0;
    EVP_EncryptUpdate(c, out.data(), &n, data.data(), static_cast<int>(data.size()));
    out.resize(static_cast<size_t>(n));
    EVP_CIPHER_CTX_free(c);
    EVP_CIPHER_free(cipher);
    OSSL_PROVIDER_unload(legacy);
    Bytes body = Iv(iv32, iv16);
    body.insert(body.end(), out.begin(), out.end());
    return body;
  }
  // The vector's MSDU (plaintext and MIC) sealed as one MPDU for (iv32, iv16).
  Bytes SealVectorMsdu(ULONG iv32, USHORT iv16) {
    // Michael does not cover the IV, so the vector's MIC stays valid for whatever counter the
    // frame is sealed with.
    Bytes msdu = Hex(kVectorPlaintext);
    const Bytes mic = Hex(kVectorMic);
    msdu.insert(msdu.end(), mic.begin(), mic.end());
    return Seal(msdu, iv32, iv16);
  }
  // Replay check, decryption, then the MSDU's Michael check of one unfragmented MPDU.
  NDIS_STATUS Receive(Bytes body) {
    // A refusal at this stage or in decryption returns at once, so RSC is not touched by a frame
    // that has not reached the Michael check.
    NDIS_STATUS s = mSecurityTkipMPDUReplayCheck(ctx_.get(), &key_, header_.data(), 24, body.data(), static_cast<ULONG>(body.size()), FALSE);
    if (s != STATUS_SUCCESS) return s;
    s = mSecurityTkipDecrypt(body.data(), static_cast<ULONG>(body.size()), header_.data(), 24, &key_);
    if (s != STATUS_SUCCESS) return s;
    Bytes msdu = header_;
    // Decryption leaves the IV in front and the ICV behind. Both are cut here, 8 and 4 bytes,
    // since the Michael check expects the header followed directly by the data and its MIC.
    msdu.insert(msdu.end(), body.begin() + 8, body.end() - 4);
    MsduDesc d{};
    d.data = msdu.data();
    d.length = static_cast<USHORT>(msdu.size());
    return mSecurityTkipVerifyFrameIntegrity(ctx_.get(), &key_, msdu.data(), 24, &d, nullptr, nullptr);
  }

  std::unique_ptr<MmacSecurityContext> ctx_;
  Bytes header_;
  SecurityKey key_{};
};

TEST_F(TkipReceive, StandardMpduDecryptsAndItsMichaelVerifies) {
  Bytes mpdu = Hex(kVectorMpdu);
  ASSERT_EQ(mpdu.size(), 136u);
  UCHAR* body = mpdu.data() + 24;
  const ULONG bodyLength = static_cast<ULONG>(mpdu.size() - 24);
  ASSERT_EQ(mSecurityTkipMPDUReplayCheck(ctx_.get(), &key_, mpdu.data(), 24, body, bodyLength, FALSE), STATUS_SUCCESS);
  // The replay check alone has moved the pending counter; the committed one is still 0 further
  // down, until the MIC has been verified.
  EXPECT_EQ(key_.tkip.pendingRsc[0].low, 1);
  ASSERT_EQ(mSecurityTkipDecrypt(body, bodyLength, mpdu.data(), 24, &key_), STATUS_SUCCESS);
  const Bytes plaintext = Hex(kVectorPlaintext);
  const Bytes mic = Hex(kVectorMic);
  EXPECT_EQ(Bytes(body + 8, body + 8 + plaintext.size()), plaintext);
  EXPECT_EQ(Bytes(body + 8 + plaintext.size(), body + bodyLength - 4), mic);

  // The MSDU as reassembly hands it on: header and body, without IV and ICV.
  Bytes msdu(mpdu.begin(), mpdu.begin() + 24);
  msdu.insert(msdu.end(), body + 8, body + bodyLength - 4);
  MsduDesc d{};
  d.data = msdu.data();
  d.length = static_cast<USHORT>(msdu.size());
  EXPECT_EQ(key_.RSC[0].low, 0);
  ASSERT_EQ(mSecurityTkipVerifyFrameIntegrity(ctx_.get(), &key_, msdu.data(), 24, &d, nullptr, nullptr), STATUS_SUCCESS);
  EXPECT_EQ(d.length, 24 + plaintext.size());  // the MIC is gone
  EXPECT_EQ(key_.RSC[0].low, 1);               // committed
  EXPECT_EQ(key_.RSC[0].high, 0u);
  EXPECT_TRUE(tkiptest::ResendCalls().empty());  // A was already for IV32 0
}

TEST_F(TkipReceive, CorruptionFailsTheIcvOrTheMichaelAndCommitsNothing) {
  // A flipped ciphertext bit: the ICV fails.
  Bytes mpdu = Hex(kVectorMpdu);
  // Byte 60 is 28 bytes into the ciphertext, which starts at 24 + 8 = 32. The IV is intact, so the
  // replay check still passes and the ICV is what catches the change.
  mpdu[60] ^= 0x01;
  ASSERT_EQ(mSecurityTkipMPDUReplayCheck(ctx_.get(), &key_, mpdu.data(), 24, mpdu.data() + 24, static_cast<ULONG>(mpdu.size() - 24), FALSE), STATUS_SUCCESS);
  EXPECT_EQ(mSecurityTkipDecrypt(mpdu.data() + 24, 112, mpdu.data(), 24, &key_), STATUS_UNSUCCESSFUL);
  // Shorter than IV and ICV.
  EXPECT_EQ(mSecurityTkipDecrypt(mpdu.data() + 24, 11, mpdu.data(), 24, &key_), STATUS_UNSUCCESSFUL);

  // Another receive Michael key: the MIC differs; the MSDU keeps its length, the
  // counter stays uncommitted.
  key_.tkip.rxMicKey[0] ^= 1;
  // Seal does not use the receive Michael key, so the frame itself is good and its ICV passes. The
  // pending counter reaches 2 while the committed one stays at 0.
  EXPECT_EQ(Receive(SealVectorMsdu(0, 2)), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(key_.RSC[0].low, 0);
  EXPECT_EQ(key_.tkip.pendingRsc[0].low, 2);
  // An MSDU body shorter than the MIC.
  Bytes shortMsdu = header_;
  // Seven body bytes are one fewer than a MIC. The length must stay at 24 + 7 = 31, as subtracting
  // 8 first would eat into the header.
  shortMsdu.resize(24 + 7);
  MsduDesc d{};
  d.data = shortMsdu.data();
  d.length = static_cast<USHORT>(shortMsdu.size());
  EXPECT_EQ(mSecurityTkipVerifyFrameIntegrity(ctx_.get(), &key_, shortMsdu.data(), 24, &d, nullptr, nullptr),
            STATUS_UNSUCCESSFUL);
  EXPECT_EQ(d.length, 31);
}

TEST_F(TkipReceive, ReplayCheckRefusesAMissingExtendedIvAndOldCounters) {
  // The initialiser gives the low part first and the high part last, so the last accepted counter
  // here is IV32 3, IV16 7.
  key_.RSC[0] = key_.tkip.pendingRsc[0] = {7, 0, 3};
  const Bytes noExtIv = Iv(3, 8, false);
  EXPECT_EQ(mSecurityTkipMPDUReplayCheck(ctx_.get(), &key_, header_.data(), 24, noExtIv.data(), static_cast<ULONG>(noExtIv.size()), FALSE),
            STATUS_UNSUCCESSFUL);
  // A missing extended IV has its own counter and is not a replay. The 7-byte body below is
  // counted in neither of the two.
  EXPECT_EQ(ctx_->rxMpduNoExtIv, 1u);
  EXPECT_EQ(ctx_->replayCount[0], 0u);
  // A body too short for the IV is refused before a byte of it is read as one.
  const Bytes good = Iv(8, 8, true);
  EXPECT_EQ(mSecurityTkipMPDUReplayCheck(ctx_.get(), &key_, header_.data(), 24, good.data(), 7, FALSE),
            STATUS_UNSUCCESSFUL);
  EXPECT_EQ(ctx_->rxMpduNoExtIv, 1u);

  // A first fragment must be strictly above 3/7. The equal value fails, and 2/0xFFFF fails because
  // IV32 is compared before IV16; 4/0 passes for the same reason.
  const struct {
    ULONG iv32;
    USHORT iv16;
    bool pass;
  } firsts[] = {{3, 7, false}, {3, 6, false}, {2, 0xFFFF, false}, {3, 8, true}, {4, 0, true}};
  ULONG replays = 0;
  for (const auto& f : firsts) {
    // The 0x99 lies above every IV32 in the table, so a comparison with the pending counter would
    // wrongly refuse the two cases that should pass.
    key_.tkip.pendingRsc[0] = {0x1234, 0, 0x99};  // a first fragment starts from the committed counter
    EXPECT_EQ(Check(Header(0), f.iv32, f.iv16), f.pass ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL)
        << f.iv32 << "/" << f.iv16;
    if (f.pass) {
      EXPECT_EQ(key_.tkip.pendingRsc[0].low, f.iv16);
      EXPECT_EQ(key_.tkip.pendingRsc[0].high, f.iv32);
    } else {
      ++replays;
    }
  }
  EXPECT_EQ(ctx_->replayCount[0], replays);
  EXPECT_EQ(ctx_->statistics[kMsecStatTkipReplays], replays);  // address 1 is individual
  EXPECT_EQ(key_.RSC[0].low, 7);                               // nothing committed

  // A replay of a group frame counts as multicast by the flag; a group address without
  // the flag counts in neither.
  Bytes group = Header(0);
  // The lowest bit of the first byte of address 1, at offset 4, makes it a group address.
  group[4] = 0x01;
  EXPECT_EQ(Check(group, 3, 7, true), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(Check(group, 3, 7, false), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(ctx_->statistics[kMsecStatMulticast + kMsecStatTkipReplays], 1u);
  EXPECT_EQ(ctx_->statistics[kMsecStatTkipReplays], replays);
}

TEST_F(TkipReceive, ReplayCheckFollowsFragmentsAcrossTheIv16WrapPerTid) {
  // A QoS data frame of TID 5: its own counters.
  Bytes qos = Hex("88 42 2c 00 02 03 04 05 06 08 02 03 04 05 06 07 02 03 04 05 06 07 d0 02 05 00");
  // The TID comes from the QoS control field after the 24-byte header, which makes this header 26
  // bytes long. The committed counter stands two steps before the IV16 wrap.
  key_.RSC[5] = {0xFFFD, 0, 5};
  auto fragment = [&](ULONG n, ULONG iv32, USHORT iv16) {
    Bytes h = qos;
    h[22] = static_cast<UCHAR>((h[22] & 0xF0) | n);
    const Bytes iv = Iv(iv32, iv16);
    return mSecurityTkipMPDUReplayCheck(ctx_.get(), &key_, h.data(), 26, iv.data(), static_cast<ULONG>(iv.size()), FALSE);
  };
  // The three fragments run 5/0xFFFE, 5/0xFFFF, 6/0: when IV16 wraps, the step has to carry into
  // IV32 to count as the next value.
  EXPECT_EQ(fragment(0, 5, 0xFFFE), STATUS_SUCCESS);
  EXPECT_EQ(fragment(1, 5, 0xFFFF), STATUS_SUCCESS);
  EXPECT_EQ(fragment(2, 6, 0), STATUS_SUCCESS);
  EXPECT_EQ(key_.tkip.pendingRsc[5].low, 0);
  EXPECT_EQ(key_.tkip.pendingRsc[5].high, 6u);
  EXPECT_EQ(key_.tkip.pendingRsc[0].high, 0u);  // TID 0 untouched

  // A later fragment must carry the very next value.
  const struct {
    // The pending counter is 6/0, so 6/1 is the one acceptable value. The table tries a repeat, a
    // gap and two jumps in IV32.
    ULONG iv32;
    USHORT iv16;
  } wrong[] = {{6, 0}, {6, 2}, {7, 1}, {7, 0}};
  for (const auto& w : wrong) EXPECT_EQ(fragment(3, w.iv32, w.iv16), STATUS_UNSUCCESSFUL) << w.iv32 << "/" << w.iv16;
  EXPECT_EQ(ctx_->replayCount[5], 4u);
  // This passes because the four refusals left the pending counter at 6/0; had one of them been
  // stored, 6/1 would no longer be the next value.
  EXPECT_EQ(fragment(3, 6, 1), STATUS_SUCCESS);
  // IV16 0 with IV32 one higher is the next value only after 0xFFFF.
  EXPECT_EQ(fragment(4, 7, 0), STATUS_UNSUCCESSFUL);

  // Not verified: the next first fragment starts again from the committed counter.
  EXPECT_EQ(fragment(0, 5, 0xFFFE), STATUS_SUCCESS);
}

TEST_F(TkipReceive, NewerIv32MovesAToBAndSendsTheKeyAgainOnceVerified) {
  // A copy taken before any frame arrives, since A is overwritten when it moves and its old value
  // is what B must hold afterwards.
  const TkipPhase1Key a0 = key_.tkip.rxPhase1A;
  ASSERT_EQ(Receive(SealVectorMsdu(0, 1)), STATUS_SUCCESS);
  EXPECT_TRUE(tkiptest::ResendCalls().empty());

  // IV32 goes from 0 to 1, so decryption computes a new A and keeps the old one as B. The verified
  // MSDU then triggers one key re-installation.
  ASSERT_EQ(Receive(SealVectorMsdu(1, 0)), STATUS_SUCCESS);
  TkipPhase1Key a1{};
  ASSERT_EQ(mSecurityTkipKeyMixingPhase1(&a1, &key_, header_.data() + 10, 1), STATUS_SUCCESS);
  EXPECT_EQ(std::memcmp(&key_.tkip.rxPhase1A, &a1, sizeof(a1)), 0);
  EXPECT_EQ(key_.tkip.rxPhase1ACounter.high, 1u);
  EXPECT_EQ(std::memcmp(&key_.tkip.rxPhase1B, &a0, sizeof(a0)), 0);
  EXPECT_EQ(key_.tkip.rxPhase1BCounter.high, 0u);
  // The flag is cleared once the key has been sent, which keeps the later frames of the same IV32
  // from sending it again.
  EXPECT_EQ(key_.tkip.rxPhase1Changed, 0);
  ASSERT_EQ(tkiptest::ResendCalls().size(), 1u);
  const auto& call = tkiptest::ResendCalls()[0];
  EXPECT_EQ(call.key, &key_);
  EXPECT_EQ(Bytes(call.address, call.address + 6), Bytes(header_.begin() + 10, header_.begin() + 16));
  // The double copies A at the moment of the call, so this proves that the new key was in place
  // before it was sent and not just by the end.
  EXPECT_EQ(call.phase1AIv32, 1u);
  EXPECT_EQ(std::memcmp(&call.phase1A, &a1, sizeof(a1)), 0);

  // More frames of that IV32: A as it is, nothing sent again.
  ASSERT_EQ(Receive(SealVectorMsdu(1, 1)), STATUS_SUCCESS);
  ASSERT_EQ(Receive(SealVectorMsdu(1, 2)), STATUS_SUCCESS);
  EXPECT_EQ(tkiptest::ResendCalls().size(), 1u);
}

TEST_F(TkipReceive, MovedAIsNotSentAgainWhenTheMsduFails) {
  // The changed Michael key lets decryption succeed and move A, and then fails the MSDU, which
  // separates the two stages.
  key_.tkip.rxMicKey[7] ^= 0x80;
  EXPECT_EQ(Receive(SealVectorMsdu(1, 0)), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(key_.tkip.rxPhase1ACounter.high, 1u);  // A moved with the decryption
  EXPECT_EQ(key_.tkip.rxPhase1Changed, 1);         // and waits for a verified MSDU
  EXPECT_TRUE(tkiptest::ResendCalls().empty());
  key_.tkip.rxMicKey[7] ^= 0x80;
  // This frame finds A already computed for IV32 1, so the single call comes from the flag the
  // failed MSDU left set.
  EXPECT_EQ(Receive(SealVectorMsdu(1, 1)), STATUS_SUCCESS);
  EXPECT_EQ(tkiptest::ResendCalls().size(), 1u);
}

TEST_F(TkipReceive, OlderIv32UsesATemporaryPhase1KeyAndLeavesAAndB) {
  // A for IV32 9, B for IV32 7; the committed counter lets an IV32 of 8 pass.
  ASSERT_EQ(mSecurityTkipKeyMixingPhase1(&key_.tkip.rxPhase1B, &key_, header_.data() + 10, 7), STATUS_SUCCESS);
  key_.tkip.rxPhase1BCounter = {0, 0, 7};
  ASSERT_EQ(mSecurityTkipKeyMixingPhase1(&key_.tkip.rxPhase1A, &key_, header_.data() + 10, 9), STATUS_SUCCESS);
  key_.tkip.rxPhase1ACounter = {0, 0, 9};
  const TkipKeyMaterial before = key_.tkip;
  // A committed IV32 of 6 lets frames of 7 and 8 through the replay check, although A already
  // stands at 9.
  key_.RSC[0] = {0, 0, 6};

  // IV32 8 is older than A's 9 and is not B's 7, so neither cached key fits. Success means a key
  // was computed for this frame alone.
  ASSERT_EQ(Receive(SealVectorMsdu(8, 3)), STATUS_SUCCESS);
  EXPECT_EQ(std::memcmp(&key_.tkip.rxPhase1A, &before.rxPhase1A, sizeof(TkipPhase1Key)), 0);
  EXPECT_EQ(std::memcmp(&key_.tkip.rxPhase1B, &before.rxPhase1B, sizeof(TkipPhase1Key)), 0);
  EXPECT_EQ(key_.tkip.rxPhase1ACounter.high, 9u);
  EXPECT_EQ(key_.tkip.rxPhase1BCounter.high, 7u);
  EXPECT_TRUE(tkiptest::ResendCalls().empty());
  // B's IV32 decrypts with B.
  ASSERT_EQ(Receive(SealVectorMsdu(8, 4)), STATUS_SUCCESS);
  // The frame of IV32 8 was committed, which would make one of IV32 7 a replay; setting the
  // counter back lets it reach decryption.
  key_.RSC[0] = {0, 0, 6};
  ASSERT_EQ(Receive(SealVectorMsdu(7, 9)), STATUS_SUCCESS);
  EXPECT_EQ(key_.tkip.rxPhase1ACounter.high, 9u);
}

// ---- Frames to send ---------------------------------------------------------------------------

// The Michael MIC of an MSDU in a fragment descriptor: header and LLC header in the
// command, the rest of the payload in two buffers of the packet.
class TkipTransmitMichael : public ::testing::Test {
 protected:
  void SetUp() override { dbgLogConstruct(); }
  void TearDown() override { dbgLogRelease(); }

  // `body`: LLC header (8 bytes) and payload.
  Bytes Mic(const Bytes& header, const Bytes& body, const Bytes& micKey) {
    // The LLC header goes into the command and the rest into two buffers, so the MIC has to carry
    // over two seams: command to packet, and buffer to buffer.
    const Bytes payload(body.begin() + 8, body.end());
    const size_t half = payload.size() / 2;
    // The packet holds 3 bytes before the payload window.
    Bytes first = {0xEE, 0xEE, 0xEE};
    // The three 0xEE bytes lie before the window that payloadOffset opens. Including them would
    // change the MIC.
    first.insert(first.end(), payload.begin(), payload.begin() + half);
    platform::ndis::TestNbl nbl({first, Bytes(payload.begin() + half, payload.end())});
    MacPacket packet{};
    packet.frameCarrier = nbl.nbl();
    auto d = std::make_unique<MmacFragDesc>();
    *d = MmacFragDesc{};
    d->txCommandLength = 40;
    d->macHeaderLength = static_cast<ULONG>(header.size());
    std::memcpy(d->command + 40, header.data(), header.size());
    // For a 24-byte header the LLC header starts at 40 + 24 = 64 and the command ends at 72; a QoS
    // header of 26 bytes shifts both by two. The three fields must agree with each other, since
    // the calculation refuses a descriptor where they do not.
    d->llcStart = static_cast<USHORT>(40 + header.size());
    std::memcpy(d->command + d->llcStart, body.data(), 8);
    d->commandLength = static_cast<USHORT>(d->llcStart + 8);
    d->packet = &packet;
    d->payloadOffset = 3;
    d->payloadLength = static_cast<USHORT>(payload.size());
    UCHAR mic[8] = {};
    EXPECT_EQ(mSecurityTkipCalculateMichael(d.get(), micKey.data(), mic), STATUS_SUCCESS);
    return Bytes(mic, mic + 8);
  }
};

TEST_F(TkipTransmitMichael, FromDsFrameOfTheAccessPointPortGetsTheStandardMic) {
  // The vector's frame is FromDS: DA = address 1, SA = address 3.
  EXPECT_EQ(Mic(Hex(kVectorHeader), Hex(kVectorPlaintext), Hex("3456789012345678")), Hex(kVectorMic));
}

TEST_F(TkipTransmitMichael, AddressesFollowTheDsBitsOnBothSidesAndPriorityTheTid) {
  const Bytes key = Hex("0011223344556677");
  Bytes body = Hex(kVectorPlaintext);
  body.resize(60);
  const Bytes a1 = Hex("0a0000000001"), a2 = Hex("0a0000000002"), a3 = Hex("0a0000000003"), a4 = Hex("0a0000000004");
  // Address 4 is added for a length of 30 or more and the QoS field when 0x80 is set in the first
  // byte, so the largest form has 24 + 6 + 2 = 32 bytes.
  auto header = [&](UCHAR fc0, UCHAR fc1, size_t length) {
    Bytes h = {fc0, fc1, 0, 0};
    for (const Bytes* a : {&a1, &a2, &a3}) h.insert(h.end(), a->begin(), a->end());
    h.push_back(0x10);
    h.push_back(0);
    if (length >= 30) h.insert(h.end(), a4.begin(), a4.end());
    if (fc0 & 0x80) {
      h.push_back(0x05);  // TID 5
      h.push_back(0);
    }
    return h;
  };
  // Michael runs over destination, source, the priority with three zero bytes, and then the body
  // from the LLC header on. Priority is 0 for a frame without a QoS field.
  auto expected = [&](const Bytes& da, const Bytes& sa, UCHAR priority) {
    MichaelContext mic;
    secManagerTkipMichaelInit(&mic, key.data());
    secManagerTkipAppendArrayToMichael(&mic, da.data(), 6);
    secManagerTkipAppendArrayToMichael(&mic, sa.data(), 6);
    const UCHAR p[4] = {priority, 0, 0, 0};
    secManagerTkipAppendArrayToMichael(&mic, p, 4);
    secManagerTkipAppendArrayToMichael(&mic, body.data(), static_cast<ULONG>(body.size()));
    UCHAR out[8];
    secManagerTkipMichaelFinish(&mic, out);
    return Bytes(out, out + 8);
  };
  // The two low bits of fc1 select the addresses: 1 is ToDS, 2 FromDS, 3 both, 0 neither. Distinct
  // addresses make a wrong choice change the MIC.
  const struct {
    const char* name;
    UCHAR fc0, fc1;
    size_t headerLength;
    const Bytes* da;
    const Bytes* sa;
    UCHAR priority;
  } cases[] = {
      {"ToDS", 0x08, 0x41, 24, &a3, &a2, 0},
      {"FromDS", 0x08, 0x42, 24, &a1, &a3, 0},
      {"FromDS QoS", 0x88, 0x42, 26, &a1, &a3, 5},
      {"IBSS", 0x08, 0x40, 24, &a1, &a2, 0},
      {"WDS QoS", 0x88, 0x43, 32, &a3, &a4, 5},
  };
  for (const auto& c : cases) {
    const Bytes h = header(c.fc0, c.fc1, c.headerLength);
    // Checks the header builder itself, so that a mistake in the table does not pass for one in
    // the MIC code.
    ASSERT_EQ(h.size(), c.headerLength) << c.name;
    EXPECT_EQ(Mic(h, body, key), expected(*c.da, *c.sa, c.priority)) << c.name;
    // The receive form takes the same addresses (an IBSS peer's SA is address 2).
    Bytes received = body;
    // The receive form takes the last 8 bytes as the received MIC and leaves them out of its
    // calculation. The zeros added here fill that place, so the computed MIC is still the one for
    // the body.
    received.resize(body.size() + 8);
    UCHAR got[8] = {}, computed[8] = {};
    ASSERT_EQ(mSecurityTkipCalculateMichael(received.data(), static_cast<ULONG>(received.size()), h.data(),
                                            static_cast<ULONG>(h.size()), key.data(), got, computed),
              STATUS_SUCCESS)
        << c.name;
    EXPECT_EQ(Bytes(computed, computed + 8), expected(*c.da, *c.sa, c.priority)) << c.name << " received";
  }
}

TEST_F(TkipTransmitMichael, DescriptorThatLiesAboutItsLengthsFails) {
  platform::ndis::TestNbl nbl({Bytes(20, 1)});
  MacPacket packet{};
  packet.frameCarrier = nbl.nbl();
  auto d = std::make_unique<MmacFragDesc>();
  *d = MmacFragDesc{};
  const Bytes h = Hex(kVectorHeader);
  d->txCommandLength = 40;
  d->macHeaderLength = 24;
  std::memcpy(d->command + 40, h.data(), 24);
  d->llcStart = 64;
  d->commandLength = 72;
  d->packet = &packet;
  d->payloadLength = 20;
  const UCHAR key[8] = {};
  UCHAR mic[8];
  // The unmodified descriptor has to pass first. After that one field is changed at a time and put
  // back, so a failure can be traced to that field.
  ASSERT_EQ(mSecurityTkipCalculateMichael(d.get(), key, mic), STATUS_SUCCESS);
  d->payloadOffset = 1;  // 21 bytes asked of 20
  EXPECT_EQ(mSecurityTkipCalculateMichael(d.get(), key, mic), STATUS_UNSUCCESSFUL);
  d->payloadOffset = 0;
  // One byte more than the command array holds; it must be refused before the length is used to
  // read from it.
  d->commandLength = kFragCommandBytes + 1;
  EXPECT_EQ(mSecurityTkipCalculateMichael(d.get(), key, mic), STATUS_UNSUCCESSFUL);
  d->commandLength = 72;
  d->llcStart = 50;  // inside the header
  EXPECT_EQ(mSecurityTkipCalculateMichael(d.get(), key, mic), STATUS_UNSUCCESSFUL);
  d->llcStart = 64;
  // With a payload length of 20 there is data to fetch, so a missing packet has to end in an error
  // and not in a MIC over the command part alone.
  d->packet = nullptr;
  EXPECT_EQ(mSecurityTkipCalculateMichael(d.get(), key, mic), STATUS_UNSUCCESSFUL);
}

}  // namespace
