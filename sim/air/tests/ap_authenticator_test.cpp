// The access point's authenticator: published vectors of its building blocks, the WPA2
// and WPA key handshakes against a minimal supplicant written here, the checks of
// message 2 and 4, retransmission on the virtual clock, rekeys, faults on command, and the
// shared-key and CCKM checks.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "sim/air/ap_authenticator.h"

#include <gtest/gtest.h>
#include <openssl/aes.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rc4.h>

#include <cstring>
#include <deque>
#include <memory>
#include <optional>

#include "platform/sched/sched.h"

namespace sim::air {
namespace {

// Turns hex text into bytes, skipping spaces between byte pairs so that elements can be written in
// groups. The bound `i + 1 < s.size()` handles an empty string without underflow and drops a lone
// last digit.
std::vector<uint8_t> Hex(const std::string& s) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < s.size();) {
    if (s[i] == ' ') { i++; continue; }
    out.push_back(static_cast<uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
    i += 2;
  }
  return out;
}
std::vector<uint8_t> Bytes(const std::string& s) { return {s.begin(), s.end()}; }

// ---- Published vectors -------------------------------------------------------------------

TEST(AuthenticatorVectors, PskFromPassphraseAndSsid) {
  struct Case { const char* passphrase; const char* ssid; const char* psk; };
  const Case cases[] = {
      {"password", "IEEE",
       "f42c6fc52df0ebef9ebb4b90b38a5f902e83fe1b135a70e23aed762e9710a12e"},
      {"ThisIsAPassword", "ThisIsASSID",
       "0dc0d6eb90555ed6419756b9a15ec3e3209b63df707dd508d14581f8982721af"},
      {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "ZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZ",
       "becb93866bb8c3832cb777c2f559807c8c59afcb6eae734885001300a981cc62"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(PskFromPassphrase(c.passphrase, c.ssid), Hex(c.psk)) << c.passphrase;
}

TEST(AuthenticatorVectors, Prf) {
  // Twenty bytes of 0x0b and "Hi There" are the inputs of the published PRF vector, with "prefix"
  // as its label.
  const std::vector<uint8_t> key(20, 0x0b);
  const std::vector<uint8_t> data = Bytes("Hi There");
  const std::vector<uint8_t> prf512 = Prf80211(key.data(), key.size(), "prefix", data.data(),
                                               data.size(), 512);
  EXPECT_EQ(prf512, Hex("bcd4c650b30b9684951829e0d75f9d54b862175ed9f00606e17d8da35402ffee"
                        "75df78c3d31e0f889f012120c0862beb67753e7439ae242edb8373698356cf5a"));
  // A shorter output is the start of the longer one (PTK of CCMP: 384 bits).
  const std::vector<uint8_t> prf384 = Prf80211(key.data(), key.size(), "prefix", data.data(),
                                               data.size(), 384);
  // The PRF yields 20-byte SHA-1 blocks and cuts the end: 512 bits take four blocks (80 bytes cut
  // to 64), 384 bits take three (60 cut to 48). Asking for less must not change the leading bytes.
  EXPECT_EQ(prf384, std::vector<uint8_t>(prf512.begin(), prf512.begin() + 48));
}

TEST(AuthenticatorVectors, AesKeyWrap) {
  const std::vector<uint8_t> kek = Hex("000102030405060708090A0B0C0D0E0F");
  const std::vector<uint8_t> key = Hex("00112233445566778899AABBCCDDEEFF");
  // Wrapping adds one 8-byte integrity block, so the 16-byte key comes out as 24 bytes.
  EXPECT_EQ(AesKeyWrap(kek.data(), key.data(), key.size()),
            Hex("1FA68B0A8112B447AEF34BD8FB5A7B829D3E862371D2CFE5"));
  // Key wrap works on 64-bit blocks and needs at least two. A length of 8 is one block and 12 is
  // not a multiple of 8, so both must give an empty result.
  EXPECT_TRUE(AesKeyWrap(kek.data(), key.data(), 8).empty());
  EXPECT_TRUE(AesKeyWrap(kek.data(), key.data(), 12).empty());
}

// ---- A minimal supplicant ----------------------------------------------------------------

const MacAddress kAp = {0x02, 0x00, 0x00, 0x00, 0x01, 0x00};
// Numerically below kAp (0x00 against 0x02 in the first byte), so this station's address comes
// first in the PTK input.
const MacAddress kSta = {0x00, 0x1b, 0x77, 0x00, 0x00, 0x01};
// RSN element with a 0x14 = 20 byte body, 22 bytes in all: version 1, CCMP as group and pairwise
// cipher, PSK key management, then two bytes of capabilities.
const std::vector<uint8_t> kRsnElement =
    Hex("30 14 0100 000fac04 0100 000fac04 0100 000fac02 3c00");
// WPA vendor element with a 0x16 = 22 byte body, 24 bytes in all: TKIP as group and pairwise
// cipher, PSK key management, no capabilities.
const std::vector<uint8_t> kWpaElement =
    Hex("dd 16 0050f201 0100 0050f202 0100 0050f202 0100 0050f202");

uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint64_t Be64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; i++) v = v << 8 | p[i];
  return v;
}

// The station's side of the handshakes as IEEE 802.11 gives it, only as far as the tests
// need: it answers what it accepts and counts what it refuses.
class TestSupplicant {
 public:
  TestSupplicant(KeyHandshake hs, std::string passphrase, std::string ssid,
                 std::vector<uint8_t> ap_element, MacAddress sta = kSta)
      : rsn_(hs == KeyHandshake::kWpa2Ccmp), ap_element_(std::move(ap_element)), sta_(sta) {
    pmk_.resize(32);
    // The PMK comes straight from OpenSSL's PBKDF2 and not from PskFromPassphrase, so a wrong PSK
    // on the AP's side shows up as a MIC that does not match.
    PKCS5_PBKDF2_HMAC_SHA1(passphrase.data(), static_cast<int>(passphrase.size()),
                           reinterpret_cast<const uint8_t*>(ssid.data()),
                           static_cast<int>(ssid.size()), 4096, 32, pmk_.data());
    element = rsn_ ? kRsnElement : kWpaElement;
    // The SNonce is the fixed run 0xA0 to 0xBF and is never renewed, so a second handshake can
    // only reach a different PTK through a new ANonce.
    for (int i = 0; i < 32; i++) snonce_[i] = static_cast<uint8_t>(0xA0 + i);
  }

  // Takes one EAPOL-Key frame, tells the message from its key information bits and returns the
  // answer, or nothing if it refuses. Offsets used: 4 descriptor type, 5 key information, 7 key
  // length, 9 replay counter, 17 nonce, 49 IV, 81 MIC, 97 key data length, 99 key data.
  std::optional<std::vector<uint8_t>> Handle(const std::vector<uint8_t>& f) {
    // 99 bytes are the 4-byte EAPOL header and the 95 fixed bytes of a key frame; this check must
    // come first because the fields below are read by fixed offset. Packet type 3 is EAPOL-Key,
    // descriptor 2 is RSN and 254 is WPA.
    if (f.size() < 99 || f[1] != 3 || f[4] != (rsn_ ? 2 : 254)) return Refuse();
    const uint16_t info = Be16(&f[5]);
    const uint64_t replay = Be64(&f[9]);
    // The counter must rise strictly, but the first frame may carry any value, even 0. It is
    // stored only by Accept, so a refused frame does not use up its number.
    if (have_replay_ && replay <= replay_) return Refuse();
    // The low three bits are the descriptor version: 2 for HMAC-SHA1 with AES, 1 for HMAC-MD5 with
    // RC4. Bit 0x80 is Ack, which the AP sets on the messages that want an answer.
    if ((info & 7) != (rsn_ ? 2 : 1) || !(info & 0x80)) return Refuse();
    const bool pairwise = info & 0x08, mic = info & 0x100;
    const uint8_t* data = &f[99];
    const size_t data_length = Be16(&f[97]);
    if (99 + data_length > f.size()) return Refuse();
    // Length of the temporal key: 16 bytes for CCMP, 32 for TKIP, which adds two 8-byte Michael
    // keys to its 16-byte encryption key.
    const uint16_t pairwise_key_length = rsn_ ? 16 : 32;
    if (pairwise && !mic) {  // message 1
      // 0x1240 gathers encrypted key data (0x1000), secure (0x200) and install (0x40). None may be
      // set in message 1, which comes before any key exists.
      if (info & 0x1240 || Be16(&f[7]) != pairwise_key_length) return Refuse();
      anonce_.assign(&f[17], &f[17] + 32);
      // Must run before Answer, because message 2's MIC is made with the first 16 bytes of this
      // PTK. A retransmitted message 1 with the same ANonce gives the same PTK again.
      DerivePtk();
      Accept(replay);
      return Answer(0x08 | 0x100, replay, snonce_, element);
    }
    // From here on a frame has to prove knowledge of the PTK before its key data is looked at. A
    // frame with a MIC that arrives before message 1 fails too, since MicOk refuses an empty PTK.
    if (!mic || !MicOk(f)) return Refuse();
    if (pairwise) {  // message 3: install; for RSN also secure and encrypted key data
      const uint16_t want = 0x40 | (rsn_ ? 0x1200 : 0);
      // The ANonce has to equal that of message 1; the PTK was derived from that one, so another
      // value would belong to another handshake.
      if ((info & 0x1240) != want || Be16(&f[7]) != pairwise_key_length ||
          !std::equal(anonce_.begin(), anonce_.end(), &f[17]))
        return Refuse();
      if (rsn_) {
        std::vector<uint8_t> plain = Unwrap(data, data_length);
        // Unwrap returns an empty vector on failure, which the size test turns into a refusal
        // before the comparison reads anything. The plaintext must begin with the AP's own
        // element, and the GTK is looked for after it.
        if (plain.size() < ap_element_.size() ||
            !std::equal(ap_element_.begin(), ap_element_.end(), plain.begin()) ||
            !TakeGtkKde(plain, ap_element_.size()))
          return Refuse();
      } else if (std::vector<uint8_t>(data, data + data_length) != ap_element_) {
        return Refuse();
      }
      Accept(replay);
      // The PTK's first 32 bytes are the MIC key and the key encryption key; what remains is the
      // temporal key, 16 bytes for CCMP or 32 for TKIP.
      tk.assign(ptk_.begin() + 32, ptk_.end());
      messages3++;
      // Message 4 has no nonce and no key data. RSN also sets the secure bit, giving key
      // information 0x30A once Answer adds the version; WPA's is 0x109.
      return Answer(0x08 | 0x100 | (rsn_ ? 0x200 : 0), replay, nullptr, {});
    }
    // Group message 1: secure, no install; RSN's key data encrypted.
    if ((info & 0x1240) != (rsn_ ? 0x1200 : 0x200)) return Refuse();
    if (rsn_) {
      if (!TakeGtkKde(Unwrap(data, data_length), 0)) return Refuse();
    } else {
      // WPA encrypts the GTK with RC4 under a 32-byte key: the frame's 16-byte key IV followed by
      // the key encryption key from the PTK.
      uint8_t key[32];
      std::memcpy(key, &f[49], 16);
      std::memcpy(key + 16, &ptk_[16], 16);
      RC4_KEY rc4;
      RC4_set_key(&rc4, 32, key);
      // The first 256 bytes of the RC4 stream are thrown away before the key data. Without this
      // step the GTK would decrypt to the wrong bytes.
      std::vector<uint8_t> skip(256);
      RC4(&rc4, skip.size(), skip.data(), skip.data());
      gtk.resize(data_length);
      RC4(&rc4, data_length, data, gtk.data());
      // WPA carries the key index in bits 4 and 5 of the key information, where RSN has it inside
      // the GTK KDE.
      key_id = (info >> 4) & 3;
    }
    Accept(replay);
    group_messages++;
    // WPA's answer repeats the key index bits of the request; RSN leaves them zero.
    return Answer(0x100 | 0x200 | (rsn_ ? 0 : (info & 0x30)), replay, nullptr, {});
  }

  std::vector<uint8_t> element;  // sent in message 2
  // Filled from message 3 and from group messages; the tests compare them with the keys the AP
  // reports.
  std::vector<uint8_t> tk, gtk;
  uint8_t key_id = 0;
  int refused = 0, messages3 = 0, group_messages = 0;

 private:
  std::nullopt_t Refuse() { refused++; return std::nullopt; }
  // Called only when all checks of a message have passed, so a forged or damaged frame cannot push
  // the counter ahead of the genuine ones.
  void Accept(uint64_t replay) { replay_ = replay; have_replay_ = true; }

  // The IEEE 802.11 PRF over label, zero byte, both addresses, both nonces and a block counter,
  // 100 bytes in all (22 + 1 + 12 + 64 + 1). Addresses and nonces each go in with the smaller
  // first, so both sides build the same input whoever they are.
  void DerivePtk() {
    std::vector<uint8_t> in = Bytes("Pairwise key expansion");
    in.push_back(0);
    const MacAddress& lo = std::min(kAp, sta_);
    const MacAddress& hi = std::max(kAp, sta_);
    in.insert(in.end(), lo.begin(), lo.end());
    in.insert(in.end(), hi.begin(), hi.end());
    std::vector<uint8_t> sn(snonce_, snonce_ + 32);
    const auto& nlo = std::min(anonce_, sn);
    const auto& nhi = std::max(anonce_, sn);
    in.insert(in.end(), nlo.begin(), nlo.end());
    in.insert(in.end(), nhi.begin(), nhi.end());
    // Place for the block counter, overwritten in each round of the loop below.
    in.push_back(0);
    ptk_.clear();
    // Each round adds 20 bytes: RSN stops after three (60, cut to 48), WPA after four (80, cut to
    // 64).
    for (uint8_t i = 0; ptk_.size() < (rsn_ ? 48u : 64u); i++) {
      in.back() = i;
      uint8_t d[20];
      unsigned int n = 0;
      HMAC(EVP_sha1(), pmk_.data(), 32, in.data(), in.size(), d, &n);
      ptk_.insert(ptk_.end(), d, d + 20);
    }
    ptk_.resize(rsn_ ? 48 : 64);
  }

  // MIC under the first 16 bytes of the PTK. HMAC-SHA1 gives 20 bytes and is cut to 16, HMAC-MD5
  // gives exactly 16; the MIC field inside the frame must be zero when this is called.
  void ComputeMic(const uint8_t* frame, size_t length, uint8_t out[16]) const {
    uint8_t d[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    HMAC(rsn_ ? EVP_sha1() : EVP_md5(), ptk_.data(), 16, frame, length, d, &n);
    std::memcpy(out, d, 16);
  }
  // Takes the frame by value because the MIC field has to be zeroed for the computation while the
  // caller goes on using the original.
  bool MicOk(std::vector<uint8_t> f) const {
    if (ptk_.empty()) return false;
    uint8_t got[16];
    std::memcpy(got, &f[81], 16);
    std::memset(&f[81], 0, 16);
    uint8_t want[16];
    ComputeMic(f.data(), 4 + Be16(&f[2]), want);
    return std::memcmp(got, want, 16) == 0;
  }

  // Undoes AES key wrap with the key encryption key, bytes 16 to 31 of the PTK. The shortest valid
  // input is 24 bytes, two blocks and the integrity block; a bad length or a failed integrity
  // check gives an empty result.
  std::vector<uint8_t> Unwrap(const uint8_t* data, size_t length) const {
    if (length < 24 || length % 8 != 0) return {};
    AES_KEY key;
    AES_set_decrypt_key(&ptk_[16], 128, &key);
    std::vector<uint8_t> out(length - 8);
    if (AES_unwrap_key(&key, nullptr, out.data(), data, static_cast<unsigned>(length)) <= 0)
      return {};
    return out;
  }
  // The GTK KDE among the elements from `at`.
  bool TakeGtkKde(const std::vector<uint8_t>& plain, size_t at) {
    // Both tests keep the element's header and its body inside the buffer. Each step moves on by
    // at least 2, so zero-length padding elements cannot stall the walk.
    while (at + 2 <= plain.size() && at + 2 + plain[at + 1] <= plain.size()) {
      const uint8_t* e = &plain[at];
      if (e[0] == 0xDD && e[1] >= 6 && e[2] == 0x00 && e[3] == 0x0F && e[4] == 0xAC && e[5] == 1) {
        key_id = e[6] & 3;
        // The body holds OUI (3), type (1), key ID (1) and a reserved byte (1) before the key,
        // hence the minimum of 6 above. A length of 22 leaves 22 - 6 = 16 bytes of GTK.
        gtk.assign(e + 8, e + 2 + e[1]);
        return true;
      }
      at += 2 + e[1];
    }
    return false;
  }

  // Builds a station frame of 99 fixed bytes plus key data. The caller passes the key information
  // without its version, which is added here; a null nonce leaves that field zero.
  std::vector<uint8_t> Answer(uint16_t info, uint64_t replay, const uint8_t* nonce,
                              const std::vector<uint8_t>& data) const {
    std::vector<uint8_t> f(99 + data.size(), 0);
    f[0] = rsn_ ? 2 : 1;
    f[1] = 3;
    // The header states the length of what follows its 4 bytes: 95 for an answer without key data,
    // 117 for a message 2 with the 22-byte RSN element.
    f[2] = static_cast<uint8_t>((f.size() - 4) >> 8);
    f[3] = static_cast<uint8_t>(f.size() - 4);
    f[4] = rsn_ ? 2 : 254;
    info |= rsn_ ? 2 : 1;
    f[5] = static_cast<uint8_t>(info >> 8);
    f[6] = static_cast<uint8_t>(info);
    for (int i = 0; i < 8; i++) f[9 + i] = static_cast<uint8_t>(replay >> (56 - 8 * i));
    if (nonce) std::memcpy(&f[17], nonce, 32);
    f[97] = static_cast<uint8_t>(data.size() >> 8);
    f[98] = static_cast<uint8_t>(data.size());
    std::copy(data.begin(), data.end(), f.begin() + 99);
    // Has to be the last step: the MIC covers the whole frame, and its own field is still zero
    // from the initial fill.
    ComputeMic(f.data(), f.size(), &f[81]);
    return f;
  }

  bool rsn_;
  std::vector<uint8_t> ap_element_;
  MacAddress sta_;
  std::vector<uint8_t> pmk_, ptk_, anonce_;
  uint8_t snonce_[32];
  uint64_t replay_ = 0;
  // Tells "no frame accepted yet" from an accepted counter of 0.
  bool have_replay_ = false;
};

// ---- The handshakes ----------------------------------------------------------------------

constexpr uint32_t kTimeoutMs = 1000;

// Runs each test for WPA2 and WPA. What the AP sends is only queued, and nothing reaches the
// supplicant or comes back until a test asks for it, so tests can lose, alter or repeat single
// frames; time moves only through sched::AdvanceMs.
class HandshakeTest : public ::testing::TestWithParam<KeyHandshake> {
 protected:
  // Also called by hand to start each case of the bad message 2 test, so it clears all that an
  // earlier run left: AP, queues, results and the virtual clock.
  void SetUp() override {
    ap_.reset();
    to_sta_.clear();
    to_other_.clear();
    results_.clear();
    sched::Reset();
    AuthenticatorConfig c;
    c.handshake = GetParam();
    c.ssid = "secnet";
    c.passphrase = "correct horse battery";
    c.bssid = kAp;
    c.element = rsn() ? kRsnElement : kWpaElement;
    c.timeout_ms = kTimeoutMs;
    // The first sending counts as an attempt: a silent station gets three frames in all.
    c.attempts = 3;
    ap_ = std::make_unique<ApAuthenticator>(
        c,
        [this](const MacAddress& sta, const std::vector<uint8_t>& pdu) {
          (sta == kSta ? to_sta_ : to_other_).push_back(pdu);
        },
        [this](const MacAddress& sta, bool completed) {
          if (sta == kSta) results_.push_back(completed);
        });
    sup_ = std::make_unique<TestSupplicant>(GetParam(), c.passphrase, c.ssid, c.element);
  }
  // The AP's callbacks write to the queues and results, which are declared after ap_ and so would
  // be destroyed before it. Dropping the AP here keeps them alive for as long as it exists.
  void TearDown() override { ap_.reset(); }

  bool rsn() const { return GetParam() == KeyHandshake::kWpa2Ccmp; }

  // The supplicant's answer to the oldest frame the AP sent, if it gives one.
  std::optional<std::vector<uint8_t>> NextAnswer() {
    // Nothing is returned both for an empty queue and for a refused frame; the supplicant's
    // `refused` count tells them apart.
    if (to_sta_.empty()) return std::nullopt;
    std::vector<uint8_t> f = to_sta_.front();
    to_sta_.pop_front();
    return sup_->Handle(f);
  }
  void Deliver(const std::vector<uint8_t>& pdu) { ap_->Receive(kSta, pdu.data(), pdu.size()); }
  // Passes frames back and forth until the AP has nothing more to say. Delivering an answer may
  // queue the next message, which the loop picks up; the clock stands still, so no retransmission
  // comes in between.
  void Pump() {
    while (!to_sta_.empty())
      if (auto a = NextAnswer()) Deliver(*a);
  }
  // Compares the AP's view with what the supplicant took from the frames. A failed ASSERT leaves
  // only this helper, and the calling test goes on.
  void ExpectKeysAgree() {
    const PairwiseKeys pk = ap_->pairwise(kSta);
    ASSERT_TRUE(pk.installed);
    EXPECT_EQ(pk.tk.size(), rsn() ? 16u : 32u);
    EXPECT_EQ(pk.tk, sup_->tk);
    const GroupKeys g = ap_->group();
    EXPECT_EQ(g.gtk.size(), rsn() ? 16u : 32u);
    EXPECT_EQ(g.gtk, sup_->gtk);
    EXPECT_EQ(g.key_id, sup_->key_id);
  }

  std::unique_ptr<ApAuthenticator> ap_;
  std::unique_ptr<TestSupplicant> sup_;
  std::deque<std::vector<uint8_t>> to_sta_, to_other_;  // kSta's frames, another's
  std::vector<bool> results_;
};

INSTANTIATE_TEST_SUITE_P(Both, HandshakeTest,
                         ::testing::Values(KeyHandshake::kWpa2Ccmp, KeyHandshake::kWpaTkip),
                         [](const auto& info) {
                           return info.param == KeyHandshake::kWpa2Ccmp ? "Wpa2" : "Wpa";
                         });

TEST_P(HandshakeTest, CompletesAndBothSidesHoldTheSameKeys) {
  ap_->StartHandshake(kSta, sup_->element);
  Pump();
  EXPECT_EQ(results_, std::vector<bool>{true});
  EXPECT_EQ(sup_->messages3, 1);
  EXPECT_EQ(sup_->group_messages, rsn() ? 0 : 1);  // WPA's GTK comes in the group handshake
  EXPECT_EQ(sup_->refused, 0);
  ExpectKeysAgree();
  EXPECT_EQ(ap_->group().key_id, 1);
  // Nothing is outstanding: no retransmission later.
  sched::AdvanceMs(10 * kTimeoutMs);
  EXPECT_TRUE(to_sta_.empty());
  const AuthenticatorCounters c = ap_->counters();
  EXPECT_EQ(c.retransmissions + c.mic_failures + c.replays + c.malformed, 0u);
}

// Each case damages a copy of message 2 in one way and names the counter that must move. The AP
// must neither answer the copy nor let it spoil the exchange: the untouched message 2, with the
// same replay counter, still completes it.
TEST_P(HandshakeTest, BadMessage2IsDroppedAndTheGenuineOneStillAccepted) {
  struct Case {
    const char* name;
    void (*corrupt)(std::vector<uint8_t>&);
    // Pointer to member, so that one loop can check a different counter for each case.
    uint32_t AuthenticatorCounters::*counter;
  };
  // Offsets are those of the key frame: 16 is the lowest replay counter byte, 20 lies in the
  // SNonce, 98 is the low byte of the key data length, and 0x08 in byte 5 is the Request bit.
  // Cutting to 98 bytes leaves the frame one short of its fixed part.
  const Case cases[] = {
      {"MIC", [](std::vector<uint8_t>& f) { f[81] ^= 0x80; },
       &AuthenticatorCounters::mic_failures},
      {"SNonce under the MIC", [](std::vector<uint8_t>& f) { f[20] ^= 1; },
       &AuthenticatorCounters::mic_failures},
      {"replay counter", [](std::vector<uint8_t>& f) { f[16] ^= 1; },
       &AuthenticatorCounters::replays},
      {"key data length beyond the frame",
       [](std::vector<uint8_t>& f) { f[98] = static_cast<uint8_t>(f[98] + 1); },
       &AuthenticatorCounters::malformed},
      {"body length beyond the buffer", [](std::vector<uint8_t>& f) { f[3] += 8; },
       &AuthenticatorCounters::malformed},
      {"truncated", [](std::vector<uint8_t>& f) { f.resize(98); },
       &AuthenticatorCounters::malformed},
      {"request bit", [](std::vector<uint8_t>& f) { f[5] |= 0x08; },
       &AuthenticatorCounters::malformed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new AP per case, so the counter expected to be 1 starts from zero.
    SetUp();
    ap_->StartHandshake(kSta, sup_->element);
    std::optional<std::vector<uint8_t>> msg2 = NextAnswer();
    ASSERT_TRUE(msg2);
    std::vector<uint8_t> bad = *msg2;
    c.corrupt(bad);
    Deliver(bad);
    EXPECT_TRUE(to_sta_.empty()) << "no message 3";
    EXPECT_EQ(ap_->counters().*c.counter, 1u);
    EXPECT_FALSE(ap_->pairwise(kSta).installed);
    Deliver(*msg2);
    Pump();
    EXPECT_EQ(results_, std::vector<bool>{true});
    ExpectKeysAgree();
  }
}

TEST_P(HandshakeTest, Message2WithAnotherElementThanTheRequestIsDropped) {
  ap_->StartHandshake(kSta, sup_->element);
  // The supplicant computes its MIC over the changed element, so the MIC is right and only the
  // comparison with the element given to StartHandshake can refuse the message.
  sup_->element.back() ^= 0x01;
  Pump();
  EXPECT_EQ(ap_->counters().malformed, 1u);
  EXPECT_EQ(sup_->messages3, 0);
  EXPECT_FALSE(ap_->pairwise(kSta).installed);
}

TEST_P(HandshakeTest, ReplayedAnswersAreRefused) {
  ap_->StartHandshake(kSta, sup_->element);
  std::optional<std::vector<uint8_t>> msg2 = NextAnswer();
  ASSERT_TRUE(msg2);
  Deliver(*msg2);
  Deliver(*msg2);  // message 3 is out: message 2 again is a replay
  EXPECT_EQ(to_sta_.size(), 1u);
  EXPECT_EQ(ap_->counters().replays, 1u);
  std::optional<std::vector<uint8_t>> msg4 = NextAnswer();
  ASSERT_TRUE(msg4);
  Deliver(*msg4);
  // Carries WPA's group handshake to its end; for WPA2 the queue is already empty.
  Pump();
  Deliver(*msg4);
  EXPECT_EQ(ap_->counters().replays, 2u);
  EXPECT_EQ(results_, std::vector<bool>{true});
  ExpectKeysAgree();
}

TEST_P(HandshakeTest, Message4WithABadMicLeavesTheKeysUninstalled) {
  ap_->StartHandshake(kSta, sup_->element);
  Deliver(*NextAnswer());
  std::vector<uint8_t> msg4 = *NextAnswer();
  // Byte 90 lies inside the MIC field, bytes 81 to 96.
  msg4[90] ^= 0x10;
  Deliver(msg4);
  EXPECT_EQ(ap_->counters().mic_failures, 1u);
  EXPECT_FALSE(ap_->pairwise(kSta).installed);
  // Neither success nor failure is reported yet, as the clock has not moved and the AP may still
  // send message 3 again.
  EXPECT_TRUE(results_.empty());
}

TEST_P(HandshakeTest, UnansweredMessagesGoAgainUnderANewReplayCounter) {
  ap_->StartHandshake(kSta, sup_->element);
  ASSERT_EQ(to_sta_.size(), 1u);
  const std::vector<uint8_t> first = to_sta_.front();
  to_sta_.clear();  // message 1 lost
  // One millisecond short of the timeout nothing may go out; the next one triggers the
  // retransmission.
  sched::AdvanceMs(kTimeoutMs - 1);
  EXPECT_TRUE(to_sta_.empty());
  sched::AdvanceMs(1);
  ASSERT_EQ(to_sta_.size(), 1u);
  const std::vector<uint8_t>& again = to_sta_.front();
  EXPECT_EQ(Be64(&again[9]), Be64(&first[9]) + 1);
  EXPECT_TRUE(std::equal(&first[17], &first[17] + 32, &again[17])) << "the same ANonce";
  Deliver(*NextAnswer());
  to_sta_.clear();  // message 3 lost
  sched::AdvanceMs(kTimeoutMs);
  ASSERT_EQ(to_sta_.size(), 1u);
  Pump();
  EXPECT_EQ(results_, std::vector<bool>{true});
  ExpectKeysAgree();
  // One for the lost message 1 and one for the lost message 3.
  EXPECT_EQ(ap_->counters().retransmissions, 2u);
}

TEST_P(HandshakeTest, AStationThatNeverAnswersIsGivenUp) {
  ap_->StartHandshake(kSta, sup_->element);
  sched::AdvanceMs(10 * kTimeoutMs);
  EXPECT_EQ(to_sta_.size(), 3u);  // the configured attempts, then no more
  EXPECT_EQ(results_, std::vector<bool>{false});
  EXPECT_EQ(ap_->counters().given_up, 1u);
  EXPECT_FALSE(ap_->pairwise(kSta).installed);
}

TEST_P(HandshakeTest, RekeysAlternateTheKeyIdAndInstallOnceAnswered) {
  ap_->StartHandshake(kSta, sup_->element);
  Pump();
  // A copy taken before the rekey, to compare with the keys held while it is pending and after it.
  const GroupKeys first = ap_->group();
  ap_->Rekey();
  ASSERT_EQ(to_sta_.size(), 1u);
  EXPECT_EQ(ap_->group().gtk, first.gtk) << "not installed before the station answered";
  Pump();
  GroupKeys second = ap_->group();
  EXPECT_NE(second.gtk, first.gtk);
  EXPECT_EQ(second.key_id, 2);
  // A new group key starts with its receive sequence counter at zero.
  EXPECT_EQ(second.rsc, 0u);
  ExpectKeysAgree();
  ap_->Rekey();
  Pump();
  EXPECT_EQ(ap_->group().key_id, 1);
  ExpectKeysAgree();
  EXPECT_EQ(sup_->refused, 0);
}

TEST_P(HandshakeTest, ARekeyWaitsForEveryStationAndEachGetsItUnderItsOwnKeys) {
  // Above the AP's address, so the PTK's address order differs from kSta's.
  const MacAddress other = {0x0a, 0x00, 0x00, 0x00, 0x00, 0x02};
  TestSupplicant other_sup(GetParam(), "correct horse battery", "secnet",
                           rsn() ? kRsnElement : kWpaElement, other);
  // Pump's counterpart for the second station, kept apart so that the test decides when that
  // station answers.
  auto pump_other = [&] {
    while (!to_other_.empty()) {
      std::optional<std::vector<uint8_t>> a = other_sup.Handle(to_other_.front());
      to_other_.pop_front();
      if (a) ap_->Receive(other, a->data(), a->size());
    }
  };
  ap_->StartHandshake(kSta, sup_->element);
  ap_->StartHandshake(other, other_sup.element);
  Pump();
  pump_other();
  ASSERT_TRUE(ap_->pairwise(other).installed);
  EXPECT_EQ(ap_->pairwise(other).tk, other_sup.tk);
  // Both stations share passphrase and SNonce, yet their addresses alone already make the PTK
  // inputs differ.
  EXPECT_NE(other_sup.tk, sup_->tk);

  ap_->Rekey();
  Pump();
  EXPECT_EQ(ap_->group().key_id, 1) << "the other station has not answered yet";
  pump_other();
  EXPECT_EQ(ap_->group().key_id, 2);
  EXPECT_EQ(other_sup.gtk, ap_->group().gtk);
  ExpectKeysAgree();
  EXPECT_EQ(sup_->refused + other_sup.refused, 0);
}

TEST_P(HandshakeTest, AReassociationRunsAFreshHandshakeWithHigherReplayCounters) {
  ap_->StartHandshake(kSta, sup_->element);
  Pump();
  const std::vector<uint8_t> tk = ap_->pairwise(kSta).tk;
  ap_->StartHandshake(kSta, sup_->element);
  EXPECT_FALSE(ap_->pairwise(kSta).installed) << "the old keys go with the new handshake";
  Pump();  // the supplicant refuses any counter not above those it has seen
  EXPECT_EQ(sup_->refused, 0);
  EXPECT_EQ(results_, (std::vector<bool>{true, true}));
  ExpectKeysAgree();
  // The addresses, PMK and SNonce are unchanged, so a different temporal key can only come from a
  // different ANonce.
  EXPECT_NE(ap_->pairwise(kSta).tk, tk) << "a new ANonce";
}

TEST_P(HandshakeTest, AnUnansweredRekeyIsInstalledOnceTheStationIsGivenUp) {
  ap_->StartHandshake(kSta, sup_->element);
  Pump();
  ap_->Rekey();
  to_sta_.clear();
  // Long enough for all attempts to run out. A silent station must not hold up the group key for
  // good, and its failed rekey adds no entry to the results.
  sched::AdvanceMs(10 * kTimeoutMs);
  EXPECT_EQ(ap_->counters().given_up, 1u);
  EXPECT_EQ(ap_->group().key_id, 2);
  EXPECT_EQ(results_, std::vector<bool>{true}) << "the pairwise keys stay";
}

TEST_P(HandshakeTest, FaultsOnCommand) {
  // A bad MIC in message 3: refused, and the retransmitted one completes the handshake.
  ap_->InjectFault(AuthenticatorFault::kBadMicMessage3);
  ap_->StartHandshake(kSta, sup_->element);
  // Stops at the refused message 3: no answer comes back, and the AP sends again only when its
  // timer fires.
  Pump();
  EXPECT_EQ(sup_->refused, 1);
  EXPECT_TRUE(results_.empty());
  sched::AdvanceMs(kTimeoutMs);
  Pump();
  EXPECT_EQ(results_, std::vector<bool>{true});
  ExpectKeysAgree();

  // A replayed frame: the same group message twice; the copy is refused.
  ap_->InjectFault(AuthenticatorFault::kReplayNext);
  ap_->Rekey();
  ASSERT_EQ(to_sta_.size(), 2u);
  EXPECT_EQ(to_sta_[0], to_sta_[1]);
  Pump();
  // Cumulative: one for the bad MIC above and one for the copy, whose replay counter is no longer
  // above the last accepted one.
  EXPECT_EQ(sup_->refused, 2);
  EXPECT_EQ(ap_->group().key_id, 2);
  ExpectKeysAgree();
}

// ---- Shared key ----------------------------------------------------------------------------

TEST(SharedKeyChallengeTest, Sequence3MustCarryTheChallengeWithinTheFrame) {
  SharedKeyChallenge sk;
  const std::vector<uint8_t> seq2 = sk.BuildSequence2();
  // 6 bytes of algorithm, sequence and status, 2 of element header and 128 of challenge.
  ASSERT_EQ(seq2.size(), 136u);
  // Little-endian fields: algorithm 1 (shared key), sequence 2, status 0, then element 0x10
  // (challenge text) with length 0x80 = 128.
  EXPECT_EQ(std::vector<uint8_t>(seq2.begin(), seq2.begin() + 8), Hex("0100 0200 0000 1080"));
  EXPECT_TRUE(std::equal(sk.challenge().begin(), sk.challenge().end(), seq2.begin() + 8));

  // The expected sequence 3 is the same body with only the sequence number changed; each further
  // case breaks one thing in it.
  std::vector<uint8_t> seq3 = seq2;
  seq3[2] = 3;
  struct Case { const char* name; std::vector<uint8_t> body; uint16_t status; };
  std::vector<Case> cases = {{"matching", seq3, 0}};
  cases.push_back({"one byte changed", seq3, kStatusChallengeFailure});
  cases.back().body[100] ^= 1;
  cases.push_back({"cut inside the challenge", seq3, kStatusChallengeFailure});
  // The element still claims 128 bytes, but only 100 - 8 = 92 are left in the body.
  cases.back().body.resize(100);
  cases.push_back({"sequence 1", seq3, kStatusChallengeFailure});
  cases.back().body[2] = 1;
  cases.push_back({"element length 127", seq3, kStatusChallengeFailure});
  cases.back().body[7] = 127;
  cases.push_back({"no element", Hex("0100 0300 0000"), kStatusChallengeFailure});
  for (const Case& c : cases)
    EXPECT_EQ(sk.CheckSequence3(c.body.data(), c.body.size()), c.status) << c.name;

  // A fresh object on which BuildSequence2 was never called must refuse even a well-formed body.
  EXPECT_EQ(SharedKeyChallenge().CheckSequence3(seq3.data(), seq3.size()),
            kStatusChallengeFailure) << "no challenge was issued";
}

// ---- CCKM ---------------------------------------------------------------------------------

// The element a station sends, its MIC computed here from the element's published layout.
std::vector<uint8_t> CckmElement(const uint8_t krk[16], const std::vector<uint8_t>& sta_element,
                                 uint64_t timestamp, uint32_t request) {
  // Element 156 with length 24: OUI and type (4), timestamp (8), request number (4) and MIC (8).
  // With its 2-byte header it is 26 bytes long.
  std::vector<uint8_t> e = {156, 24, 0x00, 0x40, 0x96, 0x00};
  for (int i = 0; i < 8; i++) e.push_back(static_cast<uint8_t>(timestamp >> (8 * i)));
  for (int i = 0; i < 4; i++) e.push_back(static_cast<uint8_t>(request >> (8 * i)));
  std::vector<uint8_t> in(kSta.begin(), kSta.end());
  in.insert(in.end(), kAp.begin(), kAp.end());
  in.insert(in.end(), sta_element.begin(), sta_element.end());
  // The MIC covers timestamp and request number but not the first 6 bytes. It follows station
  // address, AP address and the station's element, in that order.
  in.insert(in.end(), e.begin() + 6, e.end());
  uint8_t d[16];
  unsigned int n = 0;
  HMAC(EVP_md5(), krk, 16, in.data(), in.size(), d, &n);
  // Only the first 8 of HMAC-MD5's 16 bytes are sent.
  e.insert(e.end(), d, d + 8);
  return e;
}

TEST(CckmCheckTest, AcceptsTheKrkHoldersRequestsAndRefusesOthers) {
  uint8_t krk[16];
  for (int i = 0; i < 16; i++) krk[i] = static_cast<uint8_t>(0x10 + i);
  // A WPA2 CCKM station's 20-byte RSN element: no capabilities field.
  const std::vector<uint8_t> rsn = Hex("30 12 0100 000fac04 0100 000fac04 0100 00409600");
  const uint64_t ts = 0x0000001234567890;
  for (uint32_t request : {2u, 3u}) {
    const std::vector<uint8_t> e = CckmElement(krk, rsn, ts, request);
    const auto check = CheckCckmElement(krk, kSta, kAp, rsn.data(), rsn.size(), e.data(), e.size());
    // Two levels of result: an empty one means the elements could not be parsed, while a wrong MIC
    // still gives a result with mic_ok false.
    ASSERT_TRUE(check);
    EXPECT_TRUE(check->mic_ok) << request;
    EXPECT_EQ(check->request_number, request);
    EXPECT_EQ(check->timestamp, ts);
  }

  const std::vector<uint8_t> e = CckmElement(krk, rsn, ts, 2);
  uint8_t other_krk[16];
  std::memcpy(other_krk, krk, 16);
  other_krk[15] ^= 1;
  EXPECT_FALSE(CheckCckmElement(other_krk, kSta, kAp, rsn.data(), rsn.size(), e.data(), e.size())
                   ->mic_ok);
  EXPECT_FALSE(CheckCckmElement(krk, kAp, kSta, rsn.data(), rsn.size(), e.data(), e.size())
                   ->mic_ok) << "addresses swapped";
  std::vector<uint8_t> renumbered = e;
  // Byte 14 is the low byte of the request number (6 + 8), changed from 2 to 3 while the MIC stays
  // that of request 2.
  renumbered[14] = 3;  // a request number the MIC does not cover
  EXPECT_FALSE(CheckCckmElement(krk, kSta, kAp, rsn.data(), rsn.size(), renumbered.data(),
                                renumbered.size())->mic_ok);

  // Not a CCKM element, or one that is cut: no answer at all.
  std::vector<uint8_t> wrong_oui = e;
  wrong_oui[4] = 0x97;
  EXPECT_FALSE(CheckCckmElement(krk, kSta, kAp, rsn.data(), rsn.size(), wrong_oui.data(),
                                wrong_oui.size()));
  // 25 of the element's 26 bytes, so the last MIC byte is missing.
  EXPECT_FALSE(CheckCckmElement(krk, kSta, kAp, rsn.data(), rsn.size(), e.data(), 25));
  // The RSN element states a body of 18 bytes, 20 with its header, but only 10 are given.
  EXPECT_FALSE(CheckCckmElement(krk, kSta, kAp, rsn.data(), 10, e.data(), e.size()))
      << "the station's element lies about its length";
}

}  // namespace
}  // namespace sim::air
