// The OS's supplicant: the standard's PSK and PRF vectors, RFC 3394's key-wrap vectors, and
// whole handshakes against a small authenticator of this test's own (its frames built byte
// by byte, its keys from OpenSSL directly), with replays, bad MICs and lying frames dropped.
#include "platform/ndis/host/supplicant.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstring>
#include <string>

#include "platform/ndis/host/tests/test_authenticator.h"

namespace {

using namespace platform::ndis::host::supplicant;
using namespace supplicant_test;

// ---- Vectors --------------------------------------------------------------------------------
TEST(SupplicantVectors, PskFromPassphraseAndSsid) {
  // The expected keys are 64 hex digits, so 32 bytes each. The last case puts the SSID at its
  // limit of 32 bytes, and the SSID is passed as raw bytes rather than as text.
  struct Case {
    std::string passphrase, ssid, psk;
  } cases[] = {
      {"password", "IEEE", "f4283b8e6940bc1d97d04814799eeff98ed1b904ac01079fbff2591de6862e91"},
      {"ThisIsAPassword", "ThisIsASSID", "0dc6e368c20ad8b091d39484626366da2481302443ee8419b473201c1b64a0b6"},
      {std::string(32, 'a'), std::string(32, 'Z'), "becb93866bb8c3832cb777c2f559807c8c59afcb6eae734885001300a981cc62"},
  };
  for (const auto& c : cases) EXPECT_EQ(PskFromPassphrase(c.passphrase, Str(c.ssid)), Hex(c.psk)) << c.passphrase;
  // Outside 8..63 printable characters, or an SSID over 32 bytes: no key.
  EXPECT_TRUE(PskFromPassphrase("short", Str("IEEE")).empty());
  // 64 characters is one past the longest passphrase, and the 63 tried at the end of this test
  // must still give a key.
  EXPECT_TRUE(PskFromPassphrase(std::string(64, 'a'), Str("IEEE")).empty());
  // Nine characters is a valid length, so only the newline can be the cause of the refusal.
  EXPECT_TRUE(PskFromPassphrase("pass\nword", Str("IEEE")).empty());
  EXPECT_TRUE(PskFromPassphrase("password", Bytes(33, 'x')).empty());
  EXPECT_EQ(PskFromPassphrase(std::string(63, 'a'), Str("IEEE")).size(), 32u);
}

// Checks the keyed expansion that the pairwise key derivation rests on, at the two lengths the
// ciphers use: 512 bits for TKIP and 384 for CCMP.
TEST(SupplicantVectors, Prf) {
  struct Case {
    Bytes key;
    std::string label, data, out;
  } cases[] = {
      {Bytes(20, 0x0b), "prefix", "Hi There",
       "bcd4c650b30b9684951829e0d75f9d54b862175ed9f00606e17d8da35402ffee75df78c3d31e0f889f012120c0862beb67753e7439ae2"
       "42edb8373698356cf5a"},
      {Str("Jefe"), "prefix-2", "what do ya want for nothing?",
       "47c4908e30c947521ad20be9053450ecbea23d3aa604b77326d8b3825ff7475c06f51fb9c5313d1e9f90d897d134b72e090fc23150bc8"
       "414382043418678e700"},
      {Bytes(80, 0xaa), "prefix-3", "Test Using Larger Than Block-Size Key - Hash Key First",
       "0ab6c33ccf70d0d736f4b04c8a7373255511abc5073713163bd0b8c9eeb7e1956fa066820a73ddee3f6d3bd407e0682a8b21b58b67358"
       "e7a423c3a7b02f154f3"},
  };
  // The output is made in 20-byte SHA-1 blocks and then cut, so a shorter request is a prefix of a
  // longer one. 384 bits are the first 48 of the 64 expected bytes.
  for (const auto& c : cases) {
    EXPECT_EQ(Prf(c.key, c.label, Str(c.data), 512), Hex(c.out)) << c.label;
    EXPECT_EQ(Prf(c.key, c.label, Str(c.data), 384), Slice(Hex(c.out), 0, 48)) << c.label;
  }
}

// Builds the PRF input by hand as smaller address, larger address, smaller nonce, larger nonce (6
// + 6 + 32 + 32 = 76 bytes) and expects the derivation to sort its arguments into that order. Both
// ends must reach the same key although each one sees itself as the local side.
TEST(SupplicantVectors, PairwiseKeyExpansionOrdersAddressesAndNonces) {
  const Bytes pmk = Hex("0dc6e368c20ad8b091d39484626366da2481302443ee8419b473201c1b64a0b6");
  const MacAddress a{0xa0, 0xa1, 0xa2, 0xa3, 0xa4, 0xa5}, s{0xb0, 0xb1, 0xb2, 0xb3, 0xb4, 0xb5};
  Bytes n1(32), n2(32);
  // The first bytes, 0xc0 and 0xe0, already decide the order: n1 is the smaller nonce, as a is the
  // smaller address.
  for (int i = 0; i < 32; i++) n1[i] = static_cast<uint8_t>(0xc0 + i), n2[i] = static_cast<uint8_t>(0xe0 + i);
  Bytes data(a.begin(), a.end());
  data.insert(data.end(), s.begin(), s.end());
  data.insert(data.end(), n1.begin(), n1.end());
  data.insert(data.end(), n2.begin(), n2.end());
  const Bytes expected = Prf(pmk, "Pairwise key expansion", data, 384);
  // Whichever side holds the smaller address or nonce, the same key.
  EXPECT_EQ(PairwiseKeyExpansion(pmk, a, s, n2, n1, 384), expected);
  // The call before pairs the smaller address with the larger nonce, and this one reverses both
  // pairs. Together they show that addresses and nonces are sorted independently, each pair by its
  // own values.
  EXPECT_EQ(PairwiseKeyExpansion(pmk, s, a, n1, n2, 384), expected);
  EXPECT_EQ(PairwiseKeyExpansion(pmk, a, s, n2, n1, 512).size(), 64u);
}

// Runs each vector both ways, with KEKs of 16, 24 and 32 bytes. The wrapped form is 8 bytes longer
// than the plaintext, because it carries the integrity check: 16 bytes become 24, and 32 become
// 40.
TEST(SupplicantVectors, AesKeyWrapRfc3394) {
  struct Case {
    std::string kek, plain, wrapped;
  } cases[] = {
      {"000102030405060708090A0B0C0D0E0F", "00112233445566778899AABBCCDDEEFF",
       "1FA68B0A8112B447AEF34BD8FB5A7B829D3E862371D2CFE5"},
      {"000102030405060708090A0B0C0D0E0F1011121314151617", "00112233445566778899AABBCCDDEEFF",
       "96778B25AE6CA435F92B5B97C050AED2468AB8A17AD84E5D"},
      {"000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F", "00112233445566778899AABBCCDDEEFF",
       "64E8C3F9CE0F5BA263E9777905818A2A93C8191E7D6E8AE7"},
      {"000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F",
       "00112233445566778899AABBCCDDEEFF000102030405060708090A0B0C0D0E0F",
       "28C9F404C4B810F4CBCCB35CFB87F8263F5786E2D80ED326CBC7F0E71A99F43BFB988B9B7A02DD21"},
  };
  for (const auto& c : cases) {
    Bytes wrapped, plain;
    ASSERT_TRUE(AesKeyWrap(Hex(c.kek), Hex(c.plain), &wrapped));
    EXPECT_EQ(wrapped, Hex(c.wrapped));
    ASSERT_TRUE(AesKeyUnwrap(Hex(c.kek), Hex(c.wrapped), &plain));
    EXPECT_EQ(plain, Hex(c.plain));
    Bytes tampered = Hex(c.wrapped);
    // One flipped bit anywhere in the wrapped data spoils the check value that unwrapping
    // recovers, so the call must fail rather than return a wrong key.
    tampered[5] ^= 1;
    EXPECT_FALSE(AesKeyUnwrap(Hex(c.kek), tampered, &plain));
  }
  Bytes out;
  EXPECT_FALSE(AesKeyWrap(Bytes(16), Bytes(12), &out));    // not a multiple of 8
  EXPECT_FALSE(AesKeyWrap(Bytes(16), Bytes(8), &out));     // one block
  EXPECT_FALSE(AesKeyUnwrap(Bytes(16), Bytes(16), &out));  // shorter than two blocks and the check
  // The plaintext length is valid here; 15 bytes is no AES key size.
  EXPECT_FALSE(AesKeyWrap(Bytes(15), Bytes(16), &out));
}

TEST(SupplicantVectors, Rc4AndItsSkip) {
  EXPECT_EQ(Rc4(Str("Key"), Str("Plaintext"), 0), Hex("BBF316E8D940AF0AD3"));
  EXPECT_EQ(Rc4(Str("Secret"), Str("Attack at dawn"), 0), Hex("459448701A190F4FA514250A38D4"));
  // Skipping n bytes is the stream from byte n on.
  Bytes data(256 + 5, 0);
  // RC4 XORs its key stream with the data, so the 256 zeros only use up stream bytes. "hello" then
  // meets the stream at byte 256, where the call with a skip of 256 starts.
  std::memcpy(data.data() + 256, "hello", 5);
  EXPECT_EQ(Rc4(Bytes(32, 7), Str("hello"), 256), Slice(Rc4(Bytes(32, 7), data, 0), 256, 5));
}

// ---- EAPOL-Key frames -----------------------------------------------------------------------
TEST(SupplicantEapol, EncodeDecodeAndLyingLengths) {
  // The fields get distinct byte values, so that a swapped byte order or a shifted offset shows up
  // in the encoded frame.
  EapolKey k;
  k.descriptorType = kDescriptorWpa;
  k.info = 0x0109;
  k.keyLength = 32;
  k.replayCounter = 0x0102030405060708ull;
  k.nonce[0] = 0xAB;
  k.keyData = {1, 2, 3};
  const Bytes pdu = EncodeEapolKey(k);
  // 4 bytes of EAPOL header, 95 of fixed key fields and 3 of key data. The body length leaves out
  // the header, so it is 98, or 0x62.
  ASSERT_EQ(pdu.size(), 102u);
  EXPECT_EQ(Slice(pdu, 0, 9), Hex("01030062fe01090020"));  // body length, info and key length big-endian
  EXPECT_EQ(Slice(pdu, 9, 8), Hex("0102030405060708"));
  EapolKey back;
  std::string error;
  ASSERT_TRUE(DecodeEapolKey(pdu, &back, &error)) << error;
  EXPECT_EQ(back.info, 0x0109);
  EXPECT_EQ(back.replayCounter, k.replayCounter);
  EXPECT_EQ(back.nonce[0], 0xAB);
  EXPECT_EQ(back.keyData, k.keyData);

  // Each case spoils one byte of a good frame: value is written at offset at. A nonzero cut also
  // shortens the frame to that many bytes.
  struct Bad {
    const char* what;
    size_t at;
    uint8_t value;
    size_t cut;
  } bad[] = {
      {"not a key packet", 1, 0, 0},        {"body length past the frame", 3, 0x63, 0},
      {"body shorter than the key fields", 3, 0x5e, 0}, {"unknown descriptor", 4, 1, 0},
      {"key data length past the body", 98, 4, 0},      {"cut in the header", 0, 1, 3},
  };
  // The length cases miss by one. 0x63 claims 99 body bytes where 98 follow, 0x5e claims 94 where
  // the fixed fields need 95, and a key data length of 4 exceeds the 3 bytes present. A decoder
  // that trusted any of them would read outside the frame or the body.
  for (const auto& b : bad) {
    Bytes p = pdu;
    p[b.at] = b.value;
    // Three bytes do not even hold the 4-byte EAPOL header, so the length field itself is
    // incomplete.
    if (b.cut) p.resize(b.cut);
    EXPECT_FALSE(DecodeEapolKey(p, &back, &error)) << b.what;
  }
}

// The supplicant under test with its authenticator, and what the supplicant did in order.
struct Handshake : ::testing::Test {
  // Plays the access point. Tests change its fields, such as counter, gtk and gtkId, to choose
  // what the next frame carries.
  Authenticator ap;
  std::unique_ptr<Supplicant> sta;
  std::vector<Bytes> sent;
  // One log shared by the three callbacks. It is what lets a test check the order of sending and
  // key installation, which the separate vectors cannot show.
  std::vector<std::string> events;
  std::vector<PairwiseKey> pairwise;
  std::vector<GroupKey> groups;

  // Gives both ends the same PMK, addresses and element, so that a handshake can succeed. WPA2
  // runs with CCMP and a 16-byte group key, WPA with TKIP and a 32-byte one. Call it before any
  // use of sta, which is null until then.
  void Start(bool wpa2) {
    ap.wpa2 = wpa2;
    ap.pairwise = wpa2 ? kCipherCcmp : kCipherTkip;
    ap.pmk = PskFromPassphrase("correct horse battery", Str("secured"));
    ap.element = wpa2 ? kRsnElement : kWpaElement;
    ap.gtk = Bytes(wpa2 ? 16 : 32, 0);
    for (size_t i = 0; i < ap.gtk.size(); i++) ap.gtk[i] = static_cast<uint8_t>(0x40 + i);
    SupplicantConfig c;
    c.protocol = wpa2 ? Protocol::Wpa2 : Protocol::Wpa;
    c.pairwiseCipher = c.groupCipher = ap.pairwise;
    c.pmk = ap.pmk;
    c.aa = ap.aa;
    c.spa = ap.spa;
    c.ownElement = c.apElement = ap.element;
    // A fixed sequence in place of random bytes makes the SNonce predictable: it starts with 0xA0,
    // which a test checks.
    c.random = [](uint8_t* out, size_t n) {
      for (size_t i = 0; i < n; i++) out[i] = static_cast<uint8_t>(0xA0 + i);
    };
    // The callbacks capture this and write into the fixture's vectors, so the supplicant must not
    // call them after the fixture is gone.
    c.send = [this](const Bytes& pdu) {
      sent.push_back(pdu);
      events.push_back("send");
    };
    c.onPairwiseKey = [this](const PairwiseKey& k) {
      pairwise.push_back(k);
      events.push_back("pairwise");
    };
    c.onGroupKey = [this](const GroupKey& k) {
      groups.push_back(k);
      events.push_back("group");
    };
    sta = std::make_unique<Supplicant>(c);
  }
  // Messages 1 to 4; the authenticator checks messages 2 and 4.
  void FourWay() {
    // A failed ASSERT leaves only this helper, not the test that called it. Callers therefore wrap
    // the call in ASSERT_NO_FATAL_FAILURE.
    ASSERT_EQ(sta->Receive(ap.Message1()), RxResult::Message1);
    ASSERT_EQ(sent.size(), 1u);
    ASSERT_TRUE(ap.TakeMessage2(sent.back()));
    // Message 3 needs a replay counter above message 1's; the counter belongs to the
    // authenticator, and the supplicant echoes it.
    ap.counter++;
    // The argument is the group key's receive counter. In WPA2 it must come back out as the rsc of
    // the installed group key.
    ASSERT_EQ(sta->Receive(ap.Message3(0x0000000000000305ull)), RxResult::Message3);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_TRUE(ap.MicVerifies(sent.back()));
  }
};

TEST_F(Handshake, Wpa2FourWayInstallsKeysAfterMessage4) {
  Start(true);
  ASSERT_NO_FATAL_FAILURE(FourWay());
  const Bytes& m2 = sent[0];
  EXPECT_EQ(m2[4], 2);
  EXPECT_EQ(ap.Info(m2), 0x010a);                  // version 2, pairwise, MIC
  EXPECT_EQ(Slice(m2, 9, 8), Hex("0000000000000001"));  // message 1's replay counter echoed
  EXPECT_EQ(ap.snonce, Slice(sta->snonce(), 0, 32));
  EXPECT_EQ(ap.snonce[0], 0xA0);                    // from the random source
  // The fixed fields end at offset 99. What follows in message 2 is the station's own element, as
  // the authenticator must be able to compare it with the one from association.
  EXPECT_EQ(Slice(m2, 99, m2.size() - 99), kRsnElement);
  const Bytes& m4 = sent[1];
  EXPECT_EQ(ap.Info(m4), 0x030a);  // secure too
  // 99 bytes means no key data at all, and the nonce at offset 17 is zero as well.
  EXPECT_EQ(m4.size(), 99u);
  EXPECT_EQ(Slice(m4, 17, 32), Bytes(32, 0));

  // Message 4 must go out before the keys are handed over. Otherwise it could be encrypted under a
  // key that the authenticator does not use yet.
  EXPECT_EQ(events, (std::vector<std::string>{"send", "send", "pairwise", "group"}));
  ASSERT_EQ(pairwise.size(), 1u);
  EXPECT_EQ(pairwise[0].peer, ap.aa);
  EXPECT_EQ(pairwise[0].cipher, kCipherCcmp);
  // The CCMP PTK is 48 bytes: the MIC key at 0, the key-wrapping key at 16 and the temporal key at
  // 32. Only the last is installed.
  EXPECT_EQ(pairwise[0].key, Slice(ap.ptk, 32, 16));
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0].keyId, 1u);
  EXPECT_EQ(groups[0].rsc, 0x305u);
  EXPECT_EQ(groups[0].key, ap.gtk);
  EXPECT_EQ(sta->ptk(), ap.ptk);
}

TEST_F(Handshake, Wpa2DropsWhatItCannotVerify) {
  Start(true);
  ASSERT_EQ(sta->Receive(ap.Message1()), RxResult::Message1);
  ASSERT_TRUE(ap.TakeMessage2(sent.back()));
  ap.counter++;
  const Bytes m3 = ap.Message3();
  // Frames are built when called, not when the table is set up. Cases that need other fields
  // change a copy of the authenticator, so ap stays genuine for the message 3 that must succeed
  // afterwards.
  struct Case {
    const char* what;
    std::function<Bytes()> frame;
    RxResult result;
  } cases[] = {
      {"MIC flipped", [&] { Bytes f = m3; f[81] ^= 1; return f; }, RxResult::BadMic},
      {"key data changed under the MIC", [&] { Bytes f = m3; f[100] ^= 1; return f; }, RxResult::BadMic},
      {"another ANonce", [&] { Authenticator o = ap; o.anonce[0] ^= 1; return o.Message3(); }, RxResult::Unexpected},
      {"another AP element", [&] { Authenticator o = ap; o.element[7] = 2; return o.Message3(); }, RxResult::Unexpected},
      {"GTK missing", [&] {
         // The wrapped key data holds just the element. Everything else about the frame is right,
         // so the missing group key is what gets it refused.
         Authenticator o = ap;
         return o.Frame(0x13c8, o.anonce, o.Wrap(o.element));
       }, RxResult::Malformed},
      {"key data not wrapped", [&] { return ap.Frame(0x03c8, ap.anonce, ap.element); }, RxResult::Malformed},
      {"wrapped under another KEK", [&] {
         // Byte 16 is the first byte of the key-wrapping key. The frame itself comes from the
         // unchanged ap, so its MIC holds and the failure appears only on unwrapping.
         Authenticator o = ap;
         o.ptk[16] ^= 1;
         Bytes f = ap.Frame(0x13c8, ap.anonce, o.Wrap(ap.element));
         return f;
       }, RxResult::Malformed},
      {"descriptor version 1", [&] { Bytes f = m3; f[6] = static_cast<uint8_t>((f[6] & ~7) | 1); return f; },
       RxResult::Malformed},
      {"a request", [&] { Bytes f = m3; f[5] |= 0x08; return f; }, RxResult::Unexpected},
      {"counter of message 1", [&] { Authenticator o = ap; o.counter = 0; return o.Message3(); }, RxResult::Replayed},
  };
  for (const auto& c : cases) {
    // Counter 0 is below message 1's only once a MIC was verified; prove the rest first.
    if (c.result == RxResult::Replayed) continue;
    // The version and request cases also break the MIC, yet neither reports BadMic: those bits are
    // judged before the MIC is.
    EXPECT_EQ(sta->Receive(c.frame()), c.result) << c.what;
  }
  EXPECT_EQ(sent.size(), 1u);
  EXPECT_TRUE(pairwise.empty());
  // None of them changed the state: the genuine message 3 still completes.
  ASSERT_EQ(sta->Receive(m3), RxResult::Message3);
  // An equal counter counts as a replay, not just a lower one. Accepting the same message 3 twice
  // would install the same keys again.
  EXPECT_EQ(sta->Receive(m3), RxResult::Replayed);
  // Index 9 is the skipped counter case, so keep it in that place when adding to the table.
  EXPECT_EQ(sta->Receive(cases[9].frame()), RxResult::Replayed);
  EXPECT_EQ(sta->Receive(ap.Message1()), RxResult::Replayed);  // message 1's counter, now old
  EXPECT_EQ(sent.size(), 2u);
  EXPECT_EQ(pairwise.size(), 1u);
}

TEST_F(Handshake, MessageOrderAndRetransmittedMessage1) {
  Start(true);
  // Without a message 2 there is no derived PTK, so a zero one lets the authenticator build frames
  // that need keys.
  ap.ptk.assign(48, 0);  // a forger's keys
  EXPECT_EQ(sta->Receive(ap.Message3()), RxResult::Unexpected);        // no message 1 yet
  EXPECT_EQ(sta->Receive(ap.GroupMessage1(0)), RxResult::Unexpected);  // no PTK yet
  ASSERT_EQ(sta->Receive(ap.Message1()), RxResult::Message1);
  // A retransmitted message 1 with the same ANonce gets the same SNonce; a lost message 2
  // does not break the handshake.
  ap.counter++;
  ASSERT_EQ(sta->Receive(ap.Message1()), RxResult::Message1);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(Slice(sent[0], 17, 32), Slice(sent[1], 17, 32));
  // The authenticator uses only the second message 2, as if the first had been lost.
  ASSERT_TRUE(ap.TakeMessage2(sent[1]));
  ap.counter++;
  EXPECT_EQ(sta->Receive(ap.Message3()), RxResult::Message3);
  // A message 1 without a MIC does not advance the counter: one with a huge counter does
  // not lock the genuine group message 1 out.
  Authenticator liar = ap;
  // The genuine counter is 4 by the time of the group message. Had 1000 been stored, that message
  // would be refused as a replay. The changed ANonce also shows that a new message 1 leaves the
  // PTK in use alone, since the group message's MIC still verifies.
  liar.counter = 1000;
  liar.anonce[0] = 0x99;
  EXPECT_EQ(sta->Receive(liar.Message1()), RxResult::Message1);
  ap.counter++;
  EXPECT_EQ(sta->Receive(ap.GroupMessage1(0)), RxResult::GroupMessage1);
}

TEST_F(Handshake, Wpa2GroupRekey) {
  Start(true);
  ASSERT_NO_FATAL_FAILURE(FourWay());
  ap.counter++;
  // The new key takes another index than the first one, which was installed under index 1 by
  // message 3.
  ap.gtkId = 2;
  ap.gtk.assign(16, 0x77);
  const Bytes g1 = ap.GroupMessage1(0x1234);
  ASSERT_EQ(sta->Receive(g1), RxResult::GroupMessage1);
  ASSERT_EQ(sent.size(), 3u);
  // This refers into sent, so it must not be used after another send, which may move the vector's
  // contents. The frames received below are refused and send nothing.
  const Bytes& g2 = sent.back();
  EXPECT_EQ(ap.Info(g2), 0x0302);  // version 2, MIC, secure; group
  EXPECT_TRUE(ap.MicVerifies(g2));
  EXPECT_EQ(Slice(g2, 9, 8), Slice(g1, 9, 8));
  EXPECT_EQ(g2.size(), 99u);
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[1].keyId, 2u);
  EXPECT_EQ(groups[1].rsc, 0x1234u);
  EXPECT_EQ(groups[1].key, ap.gtk);
  EXPECT_EQ(sta->Receive(g1), RxResult::Replayed);
  Bytes bad = ap.GroupMessage1(0);
  // A freshly built frame is still a replay if its counter was already used.
  EXPECT_EQ(sta->Receive(bad), RxResult::Replayed);  // same counter
  ap.counter++;
  bad = ap.GroupMessage1(0);
  // The MIC field covers offsets 81 to 96, so this flips a bit inside it.
  bad[90] ^= 0x10;
  EXPECT_EQ(sta->Receive(bad), RxResult::BadMic);
  EXPECT_EQ(groups.size(), 2u);
  EXPECT_EQ(events.back(), "group");
  // A group rekey must leave the pairwise key alone and not install it a second time.
  EXPECT_EQ(pairwise.size(), 1u);
}

TEST_F(Handshake, WpaTkipFourWayThenGroupHandshakeAndRekey) {
  Start(false);
  ASSERT_NO_FATAL_FAILURE(FourWay());
  const Bytes& m2 = sent[0];
  EXPECT_EQ(m2[4], 254);
  EXPECT_EQ(ap.Info(m2), 0x0109);  // version 1 (HMAC-MD5), pairwise, MIC
  EXPECT_EQ(Slice(m2, 99, m2.size() - 99), kWpaElement);
  EXPECT_EQ(ap.Info(sent[1]), 0x0109);  // message 4: no secure bit in WPA
  // The pairwise key after message 4; no group key before the group handshake.
  EXPECT_EQ(events, (std::vector<std::string>{"send", "send", "pairwise"}));
  ASSERT_EQ(pairwise.size(), 1u);
  EXPECT_EQ(pairwise[0].cipher, kCipherTkip);
  // TK, then the authenticator's transmit Michael key, then its receive Michael key.
  EXPECT_EQ(pairwise[0].key, Slice(ap.ptk, 32, 32));

  // The first round is the group handshake that completes the WPA connection, the second a rekey
  // under the other index.
  for (uint8_t id : {1, 2}) {
    ap.counter++;
    ap.gtkId = id;
    ap.gtk.assign(32, static_cast<uint8_t>(0x30 + id));
    const Bytes g1 = ap.GroupMessage1(7 + id);
    ASSERT_EQ(sta->Receive(g1), RxResult::GroupMessage1) << int(id);
    const Bytes& g2 = sent.back();
    // The index sits in bits 4 and 5 of the info field: id 1 gives 0x0311 and id 2 gives 0x0321.
    EXPECT_EQ(ap.Info(g2), 0x0301 | id << 4);  // MIC, secure, the key index echoed
    EXPECT_TRUE(ap.MicVerifies(g2));
    EXPECT_EQ(events.back(), "group");
    EXPECT_EQ(groups.back().keyId, id);
    EXPECT_EQ(groups.back().rsc, 7u + id);
    EXPECT_EQ(groups.back().key, ap.gtk);
    EXPECT_EQ(sta->Receive(g1), RxResult::Replayed);
  }
  ap.counter++;
  Bytes bad = ap.GroupMessage1(0);
  bad[99] ^= 1;  // the encrypted key, under the MIC
  EXPECT_EQ(sta->Receive(bad), RxResult::BadMic);
  // A group key of the wrong length is refused.
  ap.gtk.resize(16);
  // The counter has not moved since the frame with the bad MIC. Getting Malformed and not Replayed
  // shows that a frame which failed its MIC does not use up its counter.
  EXPECT_EQ(sta->Receive(ap.GroupMessage1(0)), RxResult::Malformed);
  EXPECT_EQ(groups.size(), 2u);
}

// ---- Indications ----------------------------------------------------------------------------
Bytes Record(uint16_t size, size_t length) {
  // Starts an indication with its 4-byte header: type, revision and a little-endian 16-bit size.
  // The claimed size is separate from the real length, so a test can make the two disagree; length
  // must be at least 4.
  Bytes b(length, 0);
  b[0] = 0x80;
  b[1] = 1;
  b[2] = static_cast<uint8_t>(size);
  b[3] = static_cast<uint8_t>(size >> 8);
  return b;
}

TEST(SupplicantIndications, TkipMicFailure) {
  Bytes b = Record(20, 20);
  b[4] = 1;
  b[8] = 2;
  // The address starts at offset 12, after the header and two 32-bit fields, and the record ends
  // with two more bytes to make 20.
  for (int i = 0; i < 6; i++) b[12 + i] = static_cast<uint8_t>(0x10 + i);
  TkipMicFailure f;
  std::string error;
  ASSERT_TRUE(DecodeTkipMicFailure(b, &f, &error)) << error;
  EXPECT_TRUE(f.defaultKeyFailure);
  EXPECT_EQ(f.keyIndex, 2u);
  EXPECT_EQ(f.peer, (MacAddress{0x10, 0x11, 0x12, 0x13, 0x14, 0x15}));
  b[4] = 0;
  ASSERT_TRUE(DecodeTkipMicFailure(b, &f, &error));
  EXPECT_FALSE(f.defaultKeyFailure);
  EXPECT_FALSE(DecodeTkipMicFailure(Bytes(b.begin(), b.begin() + 19), &f, &error));
  // The header claims 24 bytes but only 20 are there.
  EXPECT_FALSE(DecodeTkipMicFailure(Record(24, 20), &f, &error));
  Bytes wrongType = b;
  wrongType[0] = 0x81;
  EXPECT_FALSE(DecodeTkipMicFailure(wrongType, &f, &error));
}

TEST(SupplicantIndications, PmkidCandidateList) {
  // The header's size counts only the 12-byte head, not the entries after it. 204 bytes leave room
  // for 16 entries of 12.
  Bytes b = Record(12, 204);
  b[4] = 3;
  b[8] = 12;
  for (int i = 0; i < 3; i++) {
    b[12 + 12 * i] = static_cast<uint8_t>(0xA0 + i);
    // The flags follow the 6-byte address and 2 bytes of padding, at offset 8 of the entry. Only
    // the middle entry gets a flag, so a wrong stride would show.
    b[12 + 12 * i + 8] = i == 1;
  }
  std::vector<PmkidCandidate> list;
  std::string error;
  ASSERT_TRUE(DecodePmkidCandidateList(b, &list, &error)) << error;
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[1].bssid[0], 0xA1);
  EXPECT_EQ(list[0].flags, 0u);
  EXPECT_EQ(list[1].flags, 1u);
  // Sixteen fill the 204 bytes exactly; a count or offset that reaches past them is refused.
  b[4] = 16;
  EXPECT_TRUE(DecodePmkidCandidateList(b, &list, &error));
  EXPECT_EQ(list.size(), 16u);
  // The count is 16 here, so 0x40 in its top byte makes 0x40000010. Times 12 that is 192 in 32-bit
  // arithmetic, which would seem to fit exactly, so the bounds check must not wrap. The offset
  // past the end becomes 0x10c, or 268, against 204 bytes.
  struct Bad {
    const char* what;
    size_t at;
    uint8_t value;
  } bad[] = {{"count 17", 4, 17},       {"count near 2^32", 7, 0x40}, {"offset inside the head", 8, 4},
             {"offset past the end", 9, 1}, {"header size", 2, 20},     {"revision", 1, 2}};
  for (const auto& c : bad) {
    Bytes p = b;
    p[c.at] = c.value;
    EXPECT_FALSE(DecodePmkidCandidateList(p, &list, &error)) << c.what;
  }
  // One byte less than the head, so the offset field is cut off.
  EXPECT_FALSE(DecodePmkidCandidateList(Bytes(b.begin(), b.begin() + 11), &list, &error));
}

}  // namespace
