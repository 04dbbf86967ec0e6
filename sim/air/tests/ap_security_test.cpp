// The access point's own protection: what it sends decrypts with the standard's
// constructions (and tshark's), its counters move, its controls corrupt, jump and replay;
// what stations send is decrypted, checked and recorded once, or refused and counted.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "platform/sched/sched.h"
#include "sim/air/ap_crypto.h"
#include "sim/air/sim_ap.h"
#include "sim/air/tshark.h"

namespace {

using namespace sim::air;
namespace c = sim::air::crypto;

const Mac kSta = {0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE};
const Mac kDest = {0x02, 0x44, 0x44, 0x44, 0x44, 0x44};
constexpr uint16_t kEthertype = 0x88B5;  // local experimental: tshark shows the payload as data

// Bytes in steps of three from a start value, wrapping at 256: Seq(5, 0x10) is 10 13 16 19 1C.
// Different starts give keys and payloads that cannot be mistaken for one another.
std::vector<uint8_t> Seq(size_t n, uint8_t from) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; i++) v[i] = static_cast<uint8_t>(from + 3 * i);
  return v;
}

// One cipher with its key. A TKIP key is 32 bytes: the temporal key in 0 to 15, the Michael key
// for frames from the AP at 16 and the one for frames from the station at 24.
struct CipherCase {
  const char* name;
  ApCipher cipher;
  std::vector<uint8_t> key;
};

// The order counts: two tests fetch the TKIP case as Ciphers()[2].
std::vector<CipherCase> Ciphers() {
  return {{"Wep40", ApCipher::kWep, Seq(5, 0x10)},
          {"Wep104", ApCipher::kWep, Seq(13, 0x20)},
          {"Tkip", ApCipher::kTkip, Seq(32, 0x30)},
          {"Ccmp", ApCipher::kCcmp, Seq(16, 0x40)},
          {"Ckip", ApCipher::kCkip, Seq(16, 0x50)}};
}

// The LLC/SNAP header with the ethertype high byte first (88 B5), then the payload. This is the
// MSDU body that Open() returns and FromStation() encrypts.
std::vector<uint8_t> Llc(const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> b = {0xAA, 0xAA, 0x03, 0, 0, 0, kEthertype >> 8, kEthertype & 0xFF};
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

// Puts a station's side next to the AP: Open() undoes what the AP sent, and FromStation() builds
// what the AP is to receive. Both work from the cipher primitives directly and not through the
// AP's Security(), so the AP is not checked against itself.
class ApSecurityTest : public ::testing::Test {
 protected:
  // Tests also call this inside their loops to get a new AP with no keys, fresh counters and no
  // recorded MSDUs. The medium is a member and carries over between those calls.
  void SetUp() override {
    ::sched::Reset();
    ap = std::make_unique<ServingAp>(medium, ApConfig{});
    ap->StopBeaconing();
    ap->SetStationState(kSta, StationState::kAssociated);
    bssid = ap->Bssid();
  }
  // The key id is 1, which Open() insists on and FromStation() writes into its frames.
  void Key(const CipherCase& k, bool group = false) { ap->Security().SetKey(group, ApKey{k.cipher, 1, k.key}); }

  // What a station would take from a frame the AP sent: the MSDU body (LLC onwards), or
  // none when a check fails. `sequence`: CKIP's, as sent.
  std::optional<std::vector<uint8_t>> Open(const CipherCase& k, std::vector<uint8_t> f, uint32_t* sequence = nullptr) {
    // f is a copy, so the decryption below can work in place without touching the caller's frame.
    const size_t h = c::HeaderLength(f.data(), f.size());
    // The frame must have Protected set and carry key id 1 in the top two bits of the fourth IV
    // byte.
    if (!(f[1] & 0x40) || f[h + 3] >> 6 != 1) return std::nullopt;
    std::vector<uint8_t> body;
    switch (k.cipher) {
      case ApCipher::kWep: {
        const auto seed = c::WepSeed(f.data() + h, k.key);
        if (!c::Rc4Unprotect(f, 4, seed.data(), seed.size())) return std::nullopt;
        // Cuts the 4 bytes of IV and key id in front and the 4-byte ICV behind.
        return std::vector<uint8_t>(f.begin() + h + 4, f.end() - 4);
      }
      case ApCipher::kCkip: {
        // The DS bits enter the key permutation, so they are taken from the frame; 2 (FromDS) is
        // expected from the AP.
        const auto seed = c::CkipKeyPermute(k.key.data(), f.data() + h, f[1] & 3);
        if (!c::Rc4Unprotect(f, 4, seed.data(), seed.size())) return std::nullopt;
        body.assign(f.begin() + h + 4, f.end() - 4);
        // In a FromDS frame the destination is address 1 (offset 4) and the source is address 3
        // (offset 16). The MIC covers both.
        const auto s = c::CkipCheck(k.key.data(), f.data() + 4, f.data() + 16, body.data(), body.size());
        if (!s) return std::nullopt;
        if (sequence) *sequence = *s;
        // The CKIP body has its own SNAP header, MIC and sequence in the first 16 bytes. Replacing
        // those with the six plain LLC bytes and going on from the ethertype gives the same form
        // as Llc(), so one comparison serves all ciphers.
        std::vector<uint8_t> llc = {0xAA, 0xAA, 0x03, 0, 0, 0};
        llc.insert(llc.end(), body.begin() + 16, body.end());
        return llc;
      }
      case ApCipher::kTkip: {
        uint32_t iv32;
        uint16_t iv16;
        if (!c::TkipTsc(f, &iv32, &iv16)) return std::nullopt;
        // Phase 1 takes the transmitter's address, address 2 at offset 10.
        const auto seed = c::TkipPhase2(k.key.data(), c::TkipPhase1(k.key.data(), f.data() + 10, iv32), iv16);
        if (!c::Rc4Unprotect(f, 8, seed.data(), seed.size())) return std::nullopt;
        // Behind the LLC and payload stand the 8-byte Michael MIC and the 4-byte ICV; both are cut
        // off.
        body.assign(f.begin() + h + 8, f.end() - 4 - 8);
        // Offset 16 is the Michael key for frames from the AP. The 0 is the priority of a frame
        // without QoS.
        const auto mic = c::MichaelMsdu(k.key.data() + 16, f.data() + 4, f.data() + 16, 0, body.data(), body.size());
        // The MIC starts 12 bytes before the end (8 + 4). It is readable only because Rc4Unprotect
        // has already decrypted f in place.
        if (std::memcmp(mic.data(), f.data() + f.size() - 12, 8) != 0) return std::nullopt;
        return body;
      }
      case ApCipher::kCcmp:
        if (!c::CcmpUnprotect(f, k.key.data())) return std::nullopt;
        return std::vector<uint8_t>(f.begin() + h + 8, f.end() - 8);
      case ApCipher::kNone:
        break;
    }
    return std::nullopt;
  }

  // A station's protected frame to the AP (ToDS, to kDest), as the standard builds it;
  // CKIP with its MIC encapsulation and `ckipSequence`.
  std::vector<uint8_t> FromStation(const CipherCase& k, const std::vector<uint8_t>& payload, uint16_t sc,
                                   uint64_t counter, uint32_t ckipSequence = 2, bool badMic = false) {
    // Data with only ToDS set, so the addresses go BSSID, source, destination.
    std::vector<uint8_t> f = {0x08, 0x01, 0, 0};
    f.insert(f.end(), bssid.begin(), bssid.end());
    f.insert(f.end(), kSta.begin(), kSta.end());
    f.insert(f.end(), kDest.begin(), kDest.end());
    f.insert(f.end(), {static_cast<uint8_t>(sc), static_cast<uint8_t>(sc >> 8)});
    std::vector<uint8_t> msdu = Llc(payload);
    // WEP and CKIP take the low 16 bits of the counter as their IV. TKIP and CCMP use the counter
    // itself and ignore this.
    const uint8_t iv[3] = {0x00, static_cast<uint8_t>(counter >> 8), static_cast<uint8_t>(counter)};
    switch (k.cipher) {
      case ApCipher::kWep: {
        f.insert(f.end(), msdu.begin(), msdu.end());
        const auto seed = c::WepSeed(iv, k.key);
        return c::Rc4Protect(f, iv, 1, seed.data(), seed.size());
      }
      case ApCipher::kCkip: {
        // The encapsulation writes its own SNAP header and ethertype, so it gets the bare payload
        // and not msdu.
        const auto body = c::CkipEncapsulate(k.key.data(), kDest.data(), kSta.data(), ckipSequence, kEthertype,
                                             payload.data(), payload.size());
        f.insert(f.end(), body.begin(), body.end());
        // Byte 8 of the body is the first MIC byte. Flipping it before encryption lets the ICV be
        // computed over the damaged body, so the MIC check alone can fail.
        if (badMic) f[24 + 8] ^= 1;
        const auto seed = c::CkipKeyPermute(k.key.data(), iv, 1);
        return c::Rc4Protect(f, iv, 1, seed.data(), seed.size());
      }
      case ApCipher::kTkip: {
        // Offset 24 is the Michael key for the station's direction, the counterpart of offset 16
        // in Open().
        const auto mic = c::MichaelMsdu(k.key.data() + 24, kDest.data(), kSta.data(), 0, msdu.data(), msdu.size());
        msdu.insert(msdu.end(), mic.begin(), mic.end());
        // Damaged ahead of the encryption for the same reason as with CKIP: the ICV stays good.
        if (badMic) msdu.back() ^= 1;
        f.insert(f.end(), msdu.begin(), msdu.end());
        // The 48-bit counter splits into IV32 and IV16; a counter of 5 gives 0 and 5.
        return c::TkipProtect(f, k.key.data(), kSta.data(), static_cast<uint32_t>(counter >> 16),
                              static_cast<uint16_t>(counter), 1);
      }
      // badMic has no effect for CCMP, which makes its MIC while encrypting. A caller that wants a
      // bad one changes the finished frame.
      case ApCipher::kCcmp:
        f.insert(f.end(), msdu.begin(), msdu.end());
        return c::CcmpProtect(f, k.key.data(), counter, 1);
      case ApCipher::kNone:
        break;
    }
    return f;
  }

  // Declared before ap so that it is destroyed after it.
  Medium medium;
  std::unique_ptr<ServingAp> ap;
  Mac bssid{};
};

TEST_F(ApSecurityTest, SentFramesDecryptByTheStandardAndCountersMove) {
  for (const CipherCase& k : Ciphers()) {
    SCOPED_TRACE(k.name);
    // A new AP per cipher, because the expected counters start from the beginning.
    SetUp();
    Key(k);
    const std::vector<uint8_t> payload = Seq(50, 1);
    // The same payload goes out twice, so differences between the two frames come from the
    // counters.
    const auto first = ap->SendData(kSta, kEthertype, payload);
    const auto second = ap->SendData(kSta, kEthertype, payload);
    uint32_t s1 = 0, s2 = 0;
    const auto b1 = Open(k, first, &s1), b2 = Open(k, second, &s2);
    ASSERT_TRUE(b1);
    ASSERT_TRUE(b2);
    EXPECT_EQ(*b1, Llc(payload));
    EXPECT_EQ(*b2, Llc(payload));
    const size_t h = 24;
    EXPECT_NE(std::vector<uint8_t>(first.begin() + h, first.begin() + h + 8),
              std::vector<uint8_t>(second.begin() + h, second.begin() + h + 8));  // a new IV / PN
    if (k.cipher == ApCipher::kCcmp) {
      uint64_t pn1 = 0, pn2 = 0;
      ASSERT_TRUE(c::CcmpPn(first, &pn1) && c::CcmpPn(second, &pn2));
      // The first frame uses PN 1, not 0.
      EXPECT_EQ(pn1, 1u);
      EXPECT_EQ(pn2, 2u);
    }
    if (k.cipher == ApCipher::kCkip) {
      EXPECT_EQ(s1, 1u);  // the AP's numbers are odd
      // The sequence advances by two per frame, which keeps it odd; stations use even numbers.
      EXPECT_EQ(s2, 3u);
    }
    // The group key serves group addresses.
    ap->Security().SetKey(true, ApKey{k.cipher, 2, k.key});
    const auto group = ap->SendData(Mac{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, kEthertype, payload);
    // The group key has id 2 and the pairwise key id 1, so the id in the frame shows which one was
    // chosen. Open() is not used here because it accepts key id 1 only.
    EXPECT_EQ(group[24 + 3] >> 6, 2);
  }
}

// CKIP keys are 5 or 13 bytes, with or without KP, or 16 with KP; a shorter key is
// repeated to the 16 bytes MMH keys with (13 bytes: K then K's first three bytes), and
// without KP the frame is WEP under the key itself.
TEST_F(ApSecurityTest, CkipKeysByLength) {
  const struct {
    size_t length;
    bool kp;
    bool taken;
  } cases[] = {{5, false, true}, {13, false, true}, {16, false, false}, {5, true, true},
               {13, true, true}, {16, true, true},  {0, true, false},   {8, false, false}};
  for (const auto& k : cases) {
    SCOPED_TRACE(testing::Message() << k.length << (k.kp ? " KP" : ""));
    // Starting without keys means that Protecting() afterwards tells whether this very key was
    // taken.
    ap->Security().ClearKeys();
    EXPECT_EQ(ap->Security().SetKey(false, ApKey{ApCipher::kCkip, 1, Seq(k.length, 0x20), k.kp, true}), k.taken);
    EXPECT_EQ(ap->Security().Protecting(), k.taken);
  }
  ap->Security().ClearKeys();
  const std::vector<uint8_t> key = Seq(13, 0x20);
  ASSERT_TRUE(ap->Security().SetKey(false, ApKey{ApCipher::kCkip, 1, key, false, true}));
  const std::vector<uint8_t> payload = Seq(40, 0x01);
  std::vector<uint8_t> f = ap->SendData(kSta, kEthertype, payload);
  const size_t h = c::HeaderLength(f.data(), f.size());
  // The seed is the IV followed by the key, with no key permutation in between.
  const auto seed = c::WepSeed(f.data() + h, key);
  ASSERT_TRUE(c::Rc4Unprotect(f, 4, seed.data(), seed.size()));
  const std::vector<uint8_t> body(f.begin() + h + 4, f.end() - 4);
  uint8_t mmhKey[16];
  std::memcpy(mmhKey, key.data(), 13);
  // The 13 key bytes and their first three again fill the 16: K0..K12, K0, K1, K2.
  std::memcpy(mmhKey + 13, key.data(), 3);
  // The MIC key is the expanded one, while the RC4 seed above used the 13 bytes as they are.
  const auto sequence = c::CkipCheck(mmhKey, f.data() + 4, f.data() + 16, body.data(), body.size());
  ASSERT_TRUE(sequence.has_value());
  EXPECT_EQ(*sequence, 1u);
  // The payload is the tail of the body, after the 18 bytes that CKIP puts in front: 40 of 58
  // bytes here.
  EXPECT_TRUE(std::equal(payload.begin(), payload.end(), body.end() - static_cast<std::ptrdiff_t>(payload.size())));
}

TEST_F(ApSecurityTest, ControlsCorruptJumpAndReplay) {
  for (const CipherCase& k : Ciphers()) {
    SCOPED_TRACE(k.name);
    SetUp();
    Key(k);
    const std::vector<uint8_t> payload = Seq(30, 5);
    // WEP has no MIC that could be corrupted.
    if (k.cipher != ApCipher::kWep) {
      // Michael and CKIP's MIC under a good ICV; CCMP's MIC.
      ap->Security().CorruptNextMic();
      EXPECT_FALSE(Open(k, ap->SendData(kSta, kEthertype, payload)));
    }
    // CCMP has no ICV; its MIC is covered above.
    if (k.cipher != ApCipher::kCcmp) {
      ap->Security().CorruptNextIcv();
      EXPECT_FALSE(Open(k, ap->SendData(kSta, kEthertype, payload)));
    }
    EXPECT_TRUE(Open(k, ap->SendData(kSta, kEthertype, payload)));  // the controls last one frame
    const std::vector<uint8_t> last = ap->SendData(kSta, kEthertype, payload);
    // A resend repeats the stored frame byte for byte, IV and counter included, which is what
    // makes it a replay to the receiver.
    EXPECT_EQ(ap->ResendLastData(), last);
  }
  // TKIP: the IV32 jumps, IV16 goes on.
  const CipherCase tkip = Ciphers()[2];
  SetUp();
  Key(tkip);
  uint32_t iv32 = 0;
  uint16_t iv16 = 0;
  ASSERT_TRUE(c::TkipTsc(ap->SendData(kSta, kEthertype, {1}), &iv32, &iv16));
  // The first frame of a new AP has IV32 0 and IV16 1.
  EXPECT_EQ(iv32, 0u);
  EXPECT_EQ(iv16, 1u);
  ap->Security().JumpIv32(1);
  const auto jumped = ap->SendData(kSta, kEthertype, {1});
  ASSERT_TRUE(c::TkipTsc(jumped, &iv32, &iv16));
  EXPECT_EQ(iv32, 1u);
  // The jump adds to IV32 without restarting IV16, which simply takes its next value.
  EXPECT_EQ(iv16, 2u);
  // The frame still opens, since the receiver derives the phase 1 key from the IV32 in the frame.
  EXPECT_TRUE(Open(tkip, jumped));
}

TEST_F(ApSecurityTest, StationFramesAreDecryptedCheckedAndRecordedOnce) {
  // What is wrong with the second frame a station sends. The first is good in every case, so the
  // counters and the MSDU list show what the second one added.
  enum class Fault { kNone, kReplay, kIcv, kMic, kOddCkipSequence, kNoKey, kShort };
  struct Case {
    const char* name;
    Fault fault;
  };
  const Case cases[] = {{"Good", Fault::kNone},    {"Replay", Fault::kReplay},
                        {"Icv", Fault::kIcv},      {"Mic", Fault::kMic},
                        {"OddCkip", Fault::kOddCkipSequence}, {"NoKey", Fault::kNoKey},
                        {"Short", Fault::kShort}};
  const std::vector<uint8_t> payload = Seq(40, 7);
  for (const CipherCase& k : Ciphers()) {
    for (const Case& cs : cases) {
      // TKIP and CCMP detect a replay by the MPDU counter and CKIP by its sequence number. WEP has
      // neither, so that pair is left out.
      const bool mpduReplay = k.cipher == ApCipher::kCcmp || k.cipher == ApCipher::kTkip;
      // Also left out are a MIC fault for WEP, an ICV fault for CCMP and an odd sequence for
      // ciphers other than CKIP, as they have no such field.
      if ((cs.fault == Fault::kReplay && !mpduReplay && k.cipher != ApCipher::kCkip) ||
          (cs.fault == Fault::kMic && (k.cipher == ApCipher::kWep)) ||
          (cs.fault == Fault::kIcv && k.cipher == ApCipher::kCcmp) ||
          (cs.fault == Fault::kOddCkipSequence && k.cipher != ApCipher::kCkip))
        continue;
      SCOPED_TRACE(testing::Message() << k.name << " " << cs.name);
      SetUp();
      // No key for the frame: only a group key of another key id.
      if (cs.fault == Fault::kNoKey)
        ap->Security().SetKey(true, ApKey{k.cipher, 3, k.key});
      else
        Key(k);
      // The reference frame: counter 5 and CKIP sequence 4. The second one normally goes on with 6
      // and 6.
      ASSERT_TRUE(ap->Receive(FromStation(k, payload, 0x0100, 5, 4)));
      // 7 is higher than 4 and would pass as new; it is refused because it is odd, which is the
      // AP's side of the numbering.
      std::vector<uint8_t> f = FromStation(k, payload, 0x0110, 6, cs.fault == Fault::kOddCkipSequence ? 7 : 6,
                                           cs.fault == Fault::kMic);
      // The counter and CKIP sequence are those of the first frame but the sequence control is
      // new, so the replay check has to catch it and not a repeated frame number.
      if (cs.fault == Fault::kReplay) f = FromStation(k, payload, 0x0110, 5, 4);
      // The last byte of the finished frame belongs to the ICV, or with CCMP to the MIC, so one
      // flip serves both faults.
      if (cs.fault == Fault::kIcv || (cs.fault == Fault::kMic && k.cipher == ApCipher::kCcmp)) f.back() ^= 1;
      // 27 bytes end inside the IV field, before the key id octet.
      if (cs.fault == Fault::kShort) f.resize(24 + 3);
      // Receive() returns true for a refused frame as well; the refusal shows only in the counters
      // and the missing MSDU.
      ASSERT_TRUE(ap->Receive(f));
      const auto msdus = ap->Msdus();
      const auto n = ap->Security().counts();
      // Two MSDUs when both frames are good, none when no key fits either frame, otherwise just
      // the first.
      const size_t expected = cs.fault == Fault::kNone ? 2 : cs.fault == Fault::kNoKey ? 0 : 1;
      ASSERT_EQ(msdus.size(), expected);
      for (const auto& m : msdus) {
        EXPECT_TRUE(m.was_protected);
        EXPECT_EQ(m.ethertype, kEthertype);
        EXPECT_EQ(m.payload, payload);
      }
      switch (cs.fault) {
        case Fault::kReplay:
        // An odd CKIP sequence is counted as a replay and has no counter of its own.
        case Fault::kOddCkipSequence: EXPECT_EQ(n.replays, 1u); break;
        case Fault::kIcv: EXPECT_EQ(n.icvFailures, 1u); break;
        case Fault::kMic: EXPECT_EQ(n.micFailures, 1u); break;
        case Fault::kNoKey: {
          // Both frames count, since the first one found no key either.
          EXPECT_EQ(n.noKey, 2u);
          // An AP without any key records protected frames as they came.
          ap->Security().ClearKeys();
          ASSERT_TRUE(ap->Receive(FromStation(k, payload, 0x0120, 7, 8)));
          // The list was empty until now, so the single entry is the frame just sent, kept without
          // decryption.
          ASSERT_EQ(ap->Msdus().size(), 1u);
          EXPECT_FALSE(ap->Msdus()[0].was_protected);
          break;
        }
        // Which counter a cut frame lands in depends on the cipher, so the sum is checked.
        case Fault::kShort: EXPECT_EQ(n.icvFailures + n.micFailures, 1u); break;
        case Fault::kNone: EXPECT_EQ(n.decrypted, 2u); break;
      }
    }
  }
}

// A TKIP MSDU in two fragments: each MPDU has its own TSC and ICV, the Michael MIC spans
// the MSDU and ends in the last fragment.
TEST_F(ApSecurityTest, TkipMichaelSpansTheFragments) {
  const CipherCase k = Ciphers()[2];
  const std::vector<uint8_t> payload = Seq(90, 2);
  for (bool corrupt : {false, true}) {
    SCOPED_TRACE(corrupt ? "bad MIC" : "good");
    SetUp();
    Key(k);
    std::vector<uint8_t> msdu = Llc(payload);
    // The MIC is computed over the whole MSDU before it is split.
    const auto mic = c::MichaelMsdu(k.key.data() + 24, kDest.data(), kSta.data(), 0, msdu.data(), msdu.size());
    msdu.insert(msdu.end(), mic.begin(), mic.end());
    // Only the MIC is damaged. Each fragment's ICV is computed later and stays good, so the
    // failure can appear only after reassembly.
    if (corrupt) msdu.back() ^= 1;
    // The MSDU is 8 + 90 + 8 = 106 bytes. A cut at 50 leaves 56 for the second fragment, with the
    // whole MIC in it.
    const size_t cut = 50;
    for (int part = 0; part < 2; part++) {
      // 0x04 is More Fragments, set on the first part only.
      std::vector<uint8_t> f = {0x08, static_cast<uint8_t>(0x01 | (part == 0 ? 0x04 : 0)), 0, 0};
      f.insert(f.end(), bssid.begin(), bssid.end());
      f.insert(f.end(), kSta.begin(), kSta.end());
      f.insert(f.end(), kDest.begin(), kDest.end());
      // Both parts share the sequence number 0x024, and the low four bits hold fragment number 0
      // or 1, which lets the AP join them.
      f.insert(f.end(), {static_cast<uint8_t>(0x40 | part), 0x02});
      f.insert(f.end(), msdu.begin() + (part ? cut : 0), part ? msdu.end() : msdu.begin() + cut);
      // The counters are 10 and 11. Fragments need rising values of their own, or the second would
      // count as a replay.
      ASSERT_TRUE(ap->Receive(c::TkipProtect(f, k.key.data(), kSta.data(), 0, static_cast<uint16_t>(10 + part), 1)));
    }
    const auto msdus = ap->Msdus();
    // Two even with the bad MIC: decryption is counted per MPDU, while the MIC is judged once for
    // the MSDU.
    EXPECT_EQ(ap->Security().counts().decrypted, 2u);
    if (corrupt) {
      EXPECT_TRUE(msdus.empty());
      EXPECT_EQ(ap->Security().counts().micFailures, 1u);
    } else {
      ASSERT_EQ(msdus.size(), 1u);
      EXPECT_EQ(msdus[0].fragments, 2);
      EXPECT_EQ(msdus[0].payload, payload);
    }
  }
}

// tshark, an implementation of its own, decrypts the AP's WEP, TKIP and CCMP frames with
// the keys given as "wep" and "tk" and finds the payload and nothing malformed.
TEST_F(ApSecurityTest, TsharkDecryptsTheApsFrames) {
  if (!Tshark::Available()) GTEST_SKIP() << "tshark not installed";
  for (const CipherCase& k : Ciphers()) {
    if (k.cipher == ApCipher::kCkip) continue;  // tshark has no CKIP decryption
    SCOPED_TRACE(k.name);
    SetUp();
    Key(k);
    // The process id and the cipher name keep parallel runs and the cases of one run from writing
    // to the same file.
    const std::string path = testing::TempDir() + "/ap_security_" + std::to_string(::getpid()) + "_" + k.name + ".pcap";
    // The capture must be open before the first frame is sent, or tshark would not see it.
    ASSERT_TRUE(medium.CaptureTo(path));
    const std::vector<uint8_t> payload = Seq(64, 9);
    ap->SendData(kSta, kEthertype, payload);
    // A QoS header is two bytes longer and its priority enters the CCMP nonce and the Michael MIC,
    // so this frame tests more than the first.
    ap->SendData(kSta, kEthertype, payload, 3);  // QoS data
    std::string hex;
    // A TKIP "tk" is the temporal key alone.
    for (uint8_t b : std::vector<uint8_t>(k.key.begin(), k.key.begin() + std::min<size_t>(k.key.size(), 16))) {
      char two[3];
      std::snprintf(two, sizeof two, "%02x", b);
      hex += two;
    }
    const std::string type = k.cipher == ApCipher::kWep ? "wep" : "tk";
    // The single quotes are for the shell; the double quotes inside belong to tshark's own table
    // syntax of key type and key.
    const std::string keys = "-o wlan.enable_decryption:TRUE -o 'uat:80211_keys:\"" + type + "\",\"" + hex + "\"'";
    // The filter keeps frames with an undissected payload, and data.data prints that payload as
    // hex, one line per frame.
    const std::string out =
        Tshark::Run("tshark -n -r " + path + " " + keys + " -T fields -e data.data -Y data 2>/dev/null");
    std::string want;
    for (uint8_t b : payload) {
      char two[3];
      std::snprintf(two, sizeof two, "%02x", b);
      want += two;
    }
    // Two equal lines are expected: the plain data frame and the QoS one.
    EXPECT_EQ(out, want + "\n" + want + "\n");
    for (const auto& p : Tshark::Problems(path)) ADD_FAILURE() << p.severity << ": " << p.text;
    // HasFailure() covers the whole test so far, so after one failure the captures of later
    // ciphers are kept too.
    if (!HasFailure()) ::unlink(path.c_str());
  }
}

}  // namespace
