// The microcode's cipher: an AP's protected frames reach the host decrypted (or not) with
// the status the generation reports; frames the transmit model encrypts by the command's
// security control and key field are taken by the AP's own ciphers.
#include <gtest/gtest.h>

#include "platform/sched/sched.h"
#include "sim/air/ac_tx_model.h"
#include "sim/air/ap_crypto.h"
#include "sim/air/rx_source.h"
#include "sim/air/sim_ap.h"
#include "sim/ucode/fw_nic.h"

namespace {

namespace crypto = sim::air::crypto;
using sim::air::ApCipher;
using sim::air::ApKey;
using sim::air::Mac;
using sim::ucode::Generation;

const Mac kNode = {0x00, 1, 2, 3, 4, 5};
const Mac kDest = {0x02, 0x44, 0x44, 0x44, 0x44, 0x44};
constexpr uint8_t kFcProtected = 0x40;

// Taken from a default ApConfig, the same one the tests give to ServingAp. The RXON, the station
// key entry and the TKIP key mixing all rely on this address being the AP's.
Mac ApBssid() {
  const sim::air::ApConfig c;
  Mac m{};
  std::copy(c.bssid, c.bssid + 6, m.begin());
  return m;
}

// Counting bytes, so a shifted, cut or swapped part shows up in a comparison. Values wrap after
// 0xFF.
std::vector<uint8_t> Seq(size_t n, uint8_t from) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; i++) v[i] = static_cast<uint8_t>(from + i);
  return v;
}

// The keys of one cipher: the AP's and the station-modify key part the driver would send.
struct Cipher {
  const char* name;
  ApCipher ap;
  uint8_t kind;  // security control bits 0-2 / station key cipher
  // For TKIP these are 32 bytes: the temporal key in the first 16, the Michael keys behind it.
  std::vector<uint8_t> key;
  // Marks the 13-byte WEP key, which the kind alone does not tell from the 5-byte one. It becomes
  // 0x1000 in the station key flags and 0x08 in the transmit control.
  bool longKey = false;
};

// The order matters: tests below pick entry 0 as a WEP cipher and entry 2 as TKIP.
std::vector<Cipher> Ciphers() {
  return {
      {"Wep40", ApCipher::kWep, 1, Seq(5, 0x31)},
      {"Wep104", ApCipher::kWep, 1, Seq(13, 0x41), true},
      {"Tkip", ApCipher::kTkip, 3, Seq(32, 0x51)},
      {"Ccmp", ApCipher::kCcmp, 2, Seq(16, 0x71)},
      {"CkipKp", ApCipher::kCkip, 5, Seq(16, 0x81)},
  };
}

// A microcode booted with an associated RXON on the AP's channel, hearing `medium`, and
// what it writes for the host.
struct Nic {
  explicit Nic(sim::device::Family family, Generation g) : nic(family), generation(g) {
    // The microcode has to be booted by these two register writes before it is given the RXON.
    nic.device.RegisterWrite(0x020, 1);
    nic.device.RegisterWrite(0x020, 0);
    std::vector<uint8_t> rxon(52, 0);
    // The node address stands at byte 0, the BSSID at 8, the filter word at 36 and the channel at
    // 40. BSSID and channel must match the AP's or its frames would not pass the receiver.
    std::copy(kNode.begin(), kNode.end(), rxon.begin());
    const Mac bssid = ApBssid();
    std::copy(bssid.begin(), bssid.end(), rxon.begin() + 8);
    rxon[24] = 3;
    sim::air::Put16(rxon, 26, 0x6 | (2 << 10) | (2 << 12));
    rxon[28] = 0x15;
    rxon[29] = 0x03;
    sim::air::Put16(rxon, 30, 1);
    sim::air::Put32(rxon, 32, 0x5);
    sim::air::Put32(rxon, 36, 0x24);
    sim::air::Put16(rxon, 40, sim::air::ApConfig{}.channel);
    const bool taken = !nic.microcode.commands().Apply(g, sim::ucode::cmd::kRxOn, rxon).Refused();
    // gtest's ASSERT macros cannot be used in a constructor, so the outcome is kept here and each
    // test that builds a Nic asserts it first.
    ok = taken && nic.microcode.Running();
    EXPECT_TRUE(taken);
    EXPECT_TRUE(nic.microcode.Running());
    // Set before the receiver joins the medium, so no frame is written unseen. The lambda holds
    // `this`, which means a Nic must stay where it was built.
    nic.receiver.ObserveWrites([this](const std::vector<sim::device::RxPacket>& ps) {
      for (const auto& p : ps) Decode(p);
    });
    nic.receiver.Attach(&medium);
  }
  // Takes the receiver off the medium before the members go, so the medium is not left with a
  // receiver that no longer exists.
  ~Nic() { nic.receiver.Attach(nullptr); }

  // The station-modify key part of the AP's pairwise key into slot 0 (the TKIP receive
  // phase-1 key for IV32 0, as the driver computes it).
  void InstallPairwise(const Cipher& c) {
    std::vector<uint8_t> b(48, 0);
    b[0] = 1;
    b[13] = 1;
    const Mac bssid = ApBssid();
    std::copy(bssid.begin(), bssid.end(), b.begin() + 4);
    // Wep104 gives 1 | 8 | 0x1000 = 0x1009, Tkip 0x000B, Ccmp 0x000A.
    const uint16_t flags = static_cast<uint16_t>(c.kind | 0x08 | (c.longKey ? 0x1000 : 0));
    sim::air::Put16(b, 16, flags);
    if (c.kind == 3) {
      // Phase 1 mixes the transmitter's address into the key. These frames come from the AP, hence
      // the BSSID and not kNode. The five 16-bit words fill bytes 20 to 29.
      const auto p1k = crypto::TkipPhase1(c.key.data(), bssid.data(), 0);
      for (int i = 0; i < 5; i++) sim::air::Put16(b, 20 + 2 * i, p1k[i]);
    }
    b[30] = 0;
    // At most 16 bytes go in, so TKIP's Michael keys stay out of the slot. WEP keys start three
    // bytes later, leaving room for the 3-byte IV that precedes the key in a WEP seed; 13 bytes
    // from 35 end exactly at 48.
    std::copy(c.key.begin(), c.key.begin() + std::min<size_t>(c.key.size(), 16), b.begin() + (c.kind == 1 ? 35 : 32));
    ASSERT_TRUE(nic.microcode.commands().Keys().ApplyStationKey(b));
  }

  // Finds the frame in a receive packet by the layout of its id, then reads the 32-bit status
  // right behind it. Frames and statuses grow together, so the same index belongs to the same
  // frame. Packets with other ids are passed over.
  void Decode(const sim::device::RxPacket& p) {
    const auto& v = p.body;
    size_t at = 0, len = 0;
    if (p.id == 0xC1) {
      // Here the length comes first and the frame follows at byte 4, without the reception details
      // that the 0xC3 and 0x1B layouts carry in front.
      len = v[0] | v[1] << 8;
      at = 4;
    } else if (p.id == 0xC3) {
      len = v[56] | v[57] << 8;
      at = 60 + v[1];
    } else if (p.id == 0x1B) {
      // Byte 0 is the size of a variable part that pushes everything behind it back. With 20
      // there, the length is at 34 and the frame at 36.
      len = v[14 + v[0]] | v[15 + v[0]] << 8;
      at = 16 + v[0];
    } else {
      return;
    }
    frames.emplace_back(v.begin() + static_cast<std::ptrdiff_t>(at), v.begin() + static_cast<std::ptrdiff_t>(at + len));
    const size_t s = at + len;
    statuses.push_back(v[s] | v[s + 1] << 8 | v[s + 2] << 16 | static_cast<uint32_t>(v[s + 3]) << 24);
  }

  // The decryption bits the host reads (the 0xC1 word translated as the receive service does).
  uint32_t HostBits(uint32_t s) const {
    // Brisel and Tolvar already report in the host's layout, so masking is enough. The rest
    // rebuilds that layout from the Calvex word: 0x1800 decrypted, 0x0800 failed check, 0x1000
    // TKIP key mismatch, neither bit when nothing was decrypted.
    if (!IsCalvex(generation)) return s & 0x18C0;
    uint32_t f = (s & 0x4) ? 0xC0 : 0;
    const uint32_t t = s & 0x700;
    // No cipher, the highest type value, or a clear 0x800 bit: no result is reported beyond the
    // bits from 0x4.
    if (t == 0 || t == 0x700 || !(s & 0x800)) return f;
    // CCMP has its own result bit, 0x40, for the MIC; the other ciphers use 0x20 for the ICV.
    if (t == 0x200) return f | ((s & 0x40) ? 0x1800 : 0x800);
    // Has to come before the ICV bit is looked at: with the wrong phase-1 key the frame was not
    // decrypted, and a clear 0x20 would be taken for a failed check. A good TKIP word such as
    // 0xBA4 passes this line and ends as 0xC0 | 0x1800 = 0x18C0.
    if (t == 0x300 && !(s & 0x80)) return f | 0x1000;
    return f | ((s & 0x20) ? 0x1800 : 0x800);
  }

  // Declared before nic, so it is destroyed after it.
  sim::air::Medium medium;
  sim::ucode::SimNic nic;
  Generation generation;
  bool ok = false;
  std::vector<std::vector<uint8_t>> frames;
  std::vector<uint32_t> statuses;
};

// The family builds the device and the generation chooses command forms and status layout, so the
// two values of a row must belong together.
struct Family {
  const char* name;
  sim::device::Family family;
  Generation generation;
};
const Family kFamilies[] = {{"Brisel", sim::device::Family::Brisel, Generation::Brisel},
                            {"Tolvar", sim::device::Family::Tolvar, Generation::Tolvar},
                            {"CalvexA", sim::device::Family::CalvexA, Generation::CalvexA}};

// TKIP and CCMP carry an extended IV, 4 bytes more than the plain WEP one that CKIP also uses.
size_t IvBytes(uint8_t kind) { return kind == 2 || kind == 3 ? 8 : 4; }
// CCMP ends in its 8-byte MIC, the others in a 4-byte ICV. TKIP's Michael MIC is not part of this
// and is added separately where lengths are compared.
size_t TrailerBytes(uint8_t kind) { return kind == 2 ? 8 : 4; }

TEST(CipherModelReceive, ApFramesReachTheHostDecryptedWithTheSlotKeys) {
  for (const Family& fam : kFamilies) {
    for (const Cipher& c : Ciphers()) {
      SCOPED_TRACE(testing::Message() << fam.name << " " << c.name);
      ::sched::Reset();
      Nic n(fam.family, fam.generation);
      ASSERT_TRUE(n.ok);
      n.InstallPairwise(c);
      sim::air::ServingAp ap(n.medium, sim::air::ApConfig{});
      // Keeps beacons out of n.frames, so that the data frame is the single entry.
      ap.StopBeaconing();
      ap.Security().SetKey(false, ApKey{c.ap, 0, c.key, true, false});
      const std::vector<uint8_t> payload = Seq(60, 0);
      const auto aired = ap.SendData(kNode, 0x0800, payload, c.kind == 2 ? std::optional<uint8_t>(5) : std::nullopt);
      ASSERT_EQ(n.frames.size(), 1u);
      const auto& host = n.frames[0];
      ASSERT_EQ(host.size(), aired.size());
      // Comes to 0x18C0 on Calvex and 0x1840 on the others: 0x1800 means decrypted with a good
      // check, while bit 0x80 comes from the Calvex translation alone.
      EXPECT_EQ(n.HostBits(n.statuses[0]), 0x18C0u & (IsCalvex(fam.generation) ? 0x18C0u : 0x1840u));
      // IV and trailer in place, the body between them plain: LLC/SNAP, payload (TKIP: and
      // the Michael MIC). The Protected bit stays.
      const size_t h = crypto::HeaderLength(host.data(), host.size());
      EXPECT_TRUE(host[1] & kFcProtected);
      EXPECT_EQ(std::vector<uint8_t>(host.begin(), host.begin() + static_cast<std::ptrdiff_t>(h + IvBytes(c.kind))),
                std::vector<uint8_t>(aired.begin(), aired.begin() + static_cast<std::ptrdiff_t>(h + IvBytes(c.kind))));
      const std::vector<uint8_t> llc = {0xAA, 0xAA, 0x03, 0, 0, 0, 0x08, 0x00};
      EXPECT_EQ(std::vector<uint8_t>(host.begin() + static_cast<std::ptrdiff_t>(h + IvBytes(c.kind)),
                                     host.begin() + static_cast<std::ptrdiff_t>(h + IvBytes(c.kind) + 8)),
                llc);
      EXPECT_EQ(std::vector<uint8_t>(host.begin() + static_cast<std::ptrdiff_t>(h + IvBytes(c.kind) + 8),
                                     host.begin() + static_cast<std::ptrdiff_t>(h + IvBytes(c.kind) + 8 + payload.size())),
                payload);
      // Michael's 8 bytes are still in the frame, since the microcode removes the encryption and
      // not the MIC. Beyond the header, TKIP has 8 + 8 + 60 + 8 + 4 = 88 bytes, CCMP 84, WEP and
      // CKIP 76.
      const size_t micBytes = c.kind == 3 ? 8 : 0;
      EXPECT_EQ(host.size(), h + IvBytes(c.kind) + 8 + payload.size() + micBytes + TrailerBytes(c.kind));
      EXPECT_EQ(n.nic.microcode.cipher().counts().decrypted, 1u);
    }
  }
}

TEST(CipherModelReceive, BadIcvOrMicFailsAndIv32JumpsLeaveTkipEncrypted) {
  enum class Fault { kIcv, kMic, kIv32, kTestChoice, kNoKey };
  struct Case {
    const char* name;
    Fault fault;
    uint32_t host;  // the decryption bits the host reads, besides 0x40
  };
  const Case cases[] = {{"Icv", Fault::kIcv, 0x0800},
                        {"Mic", Fault::kMic, 0x0800},
                        {"Iv32Jump", Fault::kIv32, 0x1000},
                        {"LeftByTest", Fault::kTestChoice, 0},
                        {"NoKey", Fault::kNoKey, 0}};
  for (const Family& fam : kFamilies) {
    for (const Cipher& c : Ciphers()) {
      for (const Case& k : cases) {
        // A CCMP MIC is its only check; an IV32 jump is TKIP's.
        if ((k.fault == Fault::kIcv && c.kind == 2) || (k.fault == Fault::kMic && c.kind != 2) ||
            (k.fault == Fault::kIv32 && c.kind != 3))
          continue;
        SCOPED_TRACE(testing::Message() << fam.name << " " << c.name << " " << k.name);
        ::sched::Reset();
        Nic n(fam.family, fam.generation);
        ASSERT_TRUE(n.ok);
        // Without a key the slot stays empty while the AP still encrypts, so the frame arrives
        // with nothing to open it.
        if (k.fault != Fault::kNoKey) n.InstallPairwise(c);
        sim::air::ServingAp ap(n.medium, sim::air::ApConfig{});
        ap.StopBeaconing();
        ap.Security().SetKey(false, ApKey{c.ap, 0, c.key, true, false});
        // The faults are armed before SendData because they act on the next frame sent.
        if (k.fault == Fault::kIcv) ap.Security().CorruptNextIcv();
        if (k.fault == Fault::kMic) ap.Security().CorruptNextMic();
        // The AP moves on to IV32 1 while the slot still holds the phase-1 key for 0.
        if (k.fault == Fault::kIv32) ap.Security().JumpIv32(1);
        if (k.fault == Fault::kTestChoice) n.nic.microcode.cipher().LeaveEncrypted(1);
        const auto aired = ap.SendData(kNode, 0x0800, Seq(40, 9));
        ASSERT_EQ(n.frames.size(), 1u);
        // A bad ICV gives 0x40 | 0x80 | 0x800 = 0x8C0 on CalvexA and 0x840 on Brisel; the IV32
        // jump gives 0x1040 on Brisel.
        EXPECT_EQ(n.HostBits(n.statuses[0]), 0x40u | (IsCalvex(fam.generation) ? 0x80u : 0u) | k.host);
        // A failed check is known only once the body has been decrypted, so those frames are not
        // compared with what was on the air. In the other cases no decryption took place and the
        // bytes must be identical.
        if (k.host != 0x0800) {
          EXPECT_EQ(n.frames[0], aired);  // left as it came
        }
        // The next frame is the model's again: decrypted (after the jump, once the
        // driver resends the phase-1 key; here it stays a mismatch).
        if (k.fault == Fault::kTestChoice) {
          // LeaveEncrypted(1) covers one frame, so this second one must come out decrypted with
          // the key that was in the slot all along.
          ap.SendData(kNode, 0x0800, Seq(40, 9));
          ASSERT_EQ(n.frames.size(), 2u);
          EXPECT_EQ(n.HostBits(n.statuses[1]) & 0x1800, 0x1800u);
        }
      }
    }
  }
}

TEST(CipherModelReceive, TheResentPhase1KeyDecryptsAgain) {
  ::sched::Reset();
  Nic n(sim::device::Family::CalvexA, Generation::CalvexA);
  ASSERT_TRUE(n.ok);
  const Cipher c = Ciphers()[2];
  n.InstallPairwise(c);
  sim::air::ServingAp ap(n.medium, sim::air::ApConfig{});
  ap.StopBeaconing();
  ap.Security().SetKey(false, ApKey{c.ap, 0, c.key});
  // The first frame goes out under IV32 1 before the slot knows of it, which gives the mismatch
  // 0x1000.
  ap.Security().JumpIv32(1);
  ap.SendData(kNode, 0x0800, Seq(20, 0));
  // The driver sends the station key again with the phase-1 key of IV32 1.
  std::vector<uint8_t> b(48, 0);
  b[0] = 1;
  b[13] = 1;
  const Mac bssid = ApBssid();
  std::copy(bssid.begin(), bssid.end(), b.begin() + 4);
  // Same address, flags and key as InstallPairwise wrote; the phase-1 words are what changes.
  sim::air::Put16(b, 16, 0x08 | 3);
  const auto p1k = crypto::TkipPhase1(c.key.data(), bssid.data(), 1);
  for (int i = 0; i < 5; i++) sim::air::Put16(b, 20 + 2 * i, p1k[i]);
  std::copy(c.key.begin(), c.key.begin() + 16, b.begin() + 32);
  // Must happen between the two sends: the slot is updated while the AP stays at IV32 1, so the
  // second frame matches.
  ASSERT_TRUE(n.nic.microcode.commands().Keys().ApplyStationKey(b));
  ap.SendData(kNode, 0x0800, Seq(20, 0));
  ASSERT_EQ(n.frames.size(), 2u);
  EXPECT_EQ(n.HostBits(n.statuses[0]) & 0x1800, 0x1000u);
  EXPECT_EQ(n.HostBits(n.statuses[1]) & 0x1800, 0x1800u);
}

// ---- Transmit: the command's security control and key field, through the air to the AP ----

// The frame a driver hands the microcode: header (ToDS), the IV it inserts (TKIP, CCMP),
// LLC/SNAP, payload, and the Michael trailer (TKIP); with the key field and control.
struct Outgoing {
  // Still in plain text but with the Protected bit set; encrypting it and adding the trailer is
  // left to the transmit model.
  std::vector<uint8_t> frame;
  uint8_t control = 0;
  std::vector<uint8_t> keyField;  // 16 bytes (Brisel 24)
};

Outgoing DriverFrame(const Cipher& c, const std::vector<uint8_t>& payload, bool brisel, uint16_t iv16, uint32_t iv32) {
  const Mac bssid = ApBssid();
  Outgoing o;
  std::vector<uint8_t>& f = o.frame;
  // With ToDS the addresses run BSSID, source, destination. Together with the sequence control
  // added below, the header is 24 bytes.
  f = {0x08, 0x01, 0, 0};
  f.insert(f.end(), bssid.begin(), bssid.end());
  f.insert(f.end(), kNode.begin(), kNode.end());
  f.insert(f.end(), kDest.begin(), kDest.end());
  f.insert(f.end(), {0x10, 0x00});
  f[1] |= kFcProtected;
  std::vector<uint8_t> msdu = {0xAA, 0xAA, 0x03, 0, 0, 0, 0x08, 0x00};
  msdu.insert(msdu.end(), payload.begin(), payload.end());
  o.keyField.assign(brisel ? 24 : 16, 0);
  const uint8_t keyId = 0;
  // The cipher sits in the low bits, 0x08 marks the long WEP key and the key id takes the top two
  // bits. Wep104 gives 0x09.
  o.control = static_cast<uint8_t>(c.kind | (c.longKey ? 0x08 : 0) | keyId << 6);
  switch (c.kind) {
    case 1:
      // Three bytes in, as in the station key entry, leaving the front for the IV. No IV goes into
      // the frame here, as the model inserts WEP's own.
      std::copy(c.key.begin(), c.key.end(), o.keyField.begin() + 3);
      break;
    case 5: {
      // CKIP's MIC encapsulation with the station's even sequence number.
      msdu = crypto::CkipEncapsulate(c.key.data(), kDest.data(), kNode.data(), 2u * iv16, 0x0800, payload.data(),
                                     payload.size());
      // The IV is an input to the permutation, so the key field is worked out anew for every
      // frame. Just the low byte of iv16 is used, which limits this to small counters.
      const uint8_t iv[3] = {0, 0, static_cast<uint8_t>(iv16)};
      const auto ppk = crypto::CkipKeyPermute(c.key.data(), iv, 1);
      std::copy(ppk.begin(), ppk.end(), o.keyField.begin());
      break;
    }
    case 3: {
      // TKIP sends the high counter byte first, then the same byte with 0x20 set and 0x80 cleared
      // to avoid weak RC4 keys, then the low byte. 0x20 in the fourth byte announces the extended
      // IV. For iv16 1 and iv32 7 this is 00 20 01 20 07 00 00 00.
      f.insert(f.end(), {static_cast<uint8_t>(iv16 >> 8), static_cast<uint8_t>(((iv16 >> 8) | 0x20) & 0x7F),
                         static_cast<uint8_t>(iv16), static_cast<uint8_t>(keyId << 6 | 0x20),
                         static_cast<uint8_t>(iv32), static_cast<uint8_t>(iv32 >> 8), static_cast<uint8_t>(iv32 >> 16),
                         static_cast<uint8_t>(iv32 >> 24)});
      // Now the station transmits, so phase 1 takes kNode where the receive key took the BSSID.
      // The field gets the finished RC4 key of this one packet, not the temporal key.
      const auto rc4 = crypto::TkipPhase2(c.key.data(), crypto::TkipPhase1(c.key.data(), kNode.data(), iv32), iv16);
      std::copy(rc4.begin(), rc4.end(), o.keyField.begin());
      // The station sends with the authenticator's receive Michael key.
      const auto mic = crypto::MichaelMsdu(c.key.data() + 24, kDest.data(), kNode.data(), 0, msdu.data(), msdu.size());
      // Brisel takes the MIC in bytes 16 to 23 of its longer key field, so its frame is handed
      // over 8 bytes shorter. For the others it travels at the end of the body.
      if (brisel)
        std::copy(mic.begin(), mic.end(), o.keyField.begin() + 16);
      else
        msdu.insert(msdu.end(), mic.begin(), mic.end());
      break;
    }
    case 2:
      // CCMP sends the low counter byte first and has a zero third byte, unlike TKIP: 01 00 00 20
      // 07 00 00 00 for the same counters.
      f.insert(f.end(), {static_cast<uint8_t>(iv16), static_cast<uint8_t>(iv16 >> 8), 0,
                         static_cast<uint8_t>(keyId << 6 | 0x20), static_cast<uint8_t>(iv32),
                         static_cast<uint8_t>(iv32 >> 8), static_cast<uint8_t>(iv32 >> 16),
                         static_cast<uint8_t>(iv32 >> 24)});
      // The AES key itself, the same for each packet: CCMP takes the packet number into its nonce,
      // not into the key.
      std::copy(c.key.begin(), c.key.end(), o.keyField.begin());
      break;
  }
  // Appended last, so that any IV added above lies between header and body.
  f.insert(f.end(), msdu.begin(), msdu.end());
  return o;
}

// The transmit command of the generation, the frame behind it.
sim::device::TxDma::Frame Command(const Outgoing& o, bool brisel) {
  sim::device::TxDma::Frame t;
  const size_t length = brisel ? 52 : 56;
  t.command.assign(length, 0);
  // Counts the frame as handed over, with its IV but without the trailer the model adds: 24 + 8 +
  // 8 + 77 = 117 for CCMP with a 77-byte payload.
  sim::air::Put16(t.command, 0, static_cast<uint32_t>(o.frame.size()));
  sim::air::Put32(t.command, 4, 0x8);  // acknowledgement expected
  sim::air::Put32(t.command, 40, 0xFFFFFFFF);
  // Control and key field are placed by generation. Brisel's 24 bytes from 12 and the others' 16
  // from 20 both end at byte 35, clear of the word at 40.
  t.command[brisel ? 11 : 17] = o.control;
  std::copy(o.keyField.begin(), o.keyField.end(), t.command.begin() + (brisel ? 12 : 20));
  t.command.insert(t.command.end(), o.frame.begin(), o.frame.end());
  return t;
}

TEST(CipherModelTransmit, TheApTakesWhatTheModelEncrypted) {
  for (const Family& fam : kFamilies) {
    const bool brisel = fam.generation == Generation::Brisel;
    for (const Cipher& c : Ciphers()) {
      SCOPED_TRACE(testing::Message() << fam.name << " " << c.name);
      ::sched::Reset();
      sim::air::Medium medium;
      sim::ucode::CipherModel cipher;
      sim::air::ServingAp ap(medium, sim::air::ApConfig{});
      ap.StopBeaconing();
      // Set directly, without an authentication exchange, so that the AP takes data from this
      // station.
      ap.SetStationState(kNode, sim::air::StationState::kAssociated);
      ap.Security().SetKey(false, ApKey{c.ap, 0, c.key});
      // Holds the cipher by reference. It is declared before the transmit models that keep the
      // hook and so outlives them.
      sim::air::TxCipher hook = [&cipher](uint8_t s, const uint8_t* k, size_t n, std::vector<uint8_t>& f) {
        cipher.Protect(s, k, n, f);
      };
      // Both models are built for each case, but just the one of the generation answers, so the
      // medium carries each frame once. 6 is the channel they send on.
      sim::air::TransmitModel calvex(medium, [] { return uint16_t{6}; });
      sim::air::AcTransmitModel ac(medium, [] { return uint16_t{6}; }, brisel);
      calvex.SetCipher(hook);
      ac.SetCipher(hook);
      const std::vector<uint8_t> payload = Seq(77, 3);
      // Two frames: counters and the model's WEP IV move on.
      for (uint16_t i = 1; i <= 2; i++) {
        // iv16 is the loop count, so the second frame has a higher packet number; a receiver that
        // checks for replays would drop a repeated one.
        const sim::device::TxDma::Frame t = Command(DriverFrame(c, payload, brisel, i, 7), brisel);
        const auto answer = IsCalvex(fam.generation) ? calvex.Answer(t) : ac.Answer(t);
        EXPECT_EQ(answer.status, sim::air::kStatusDelivered);
      }
      const auto msdus = ap.Msdus();
      // An acknowledgement alone would not show that the AP could decrypt. The MSDU count and the
      // payloads do.
      ASSERT_EQ(msdus.size(), 2u);
      for (const auto& m : msdus) {
        EXPECT_TRUE(m.was_protected);
        EXPECT_EQ(m.ethertype, 0x0800);
        EXPECT_EQ(m.payload, payload);
      }
      EXPECT_EQ(ap.Security().counts().decrypted, 2u);
      // One call of the hook per frame; a second pass would encrypt the frame twice.
      EXPECT_EQ(cipher.counts().protectedTx, 2u);
    }
  }
}

TEST(CipherModelTransmit, UnprotectedAndUnknownCiphersGoAsTheyAre) {
  sim::ucode::CipherModel cipher;
  const Cipher c = Ciphers()[0];
  // 0 asks for no cipher; 4, 6 and 7 are values outside the kinds 1, 2, 3 and 5 used above.
  for (uint8_t control : {uint8_t{0}, uint8_t{4}, uint8_t{6}, uint8_t{7}}) {
    Outgoing o = DriverFrame(c, Seq(10, 0), false, 1, 0);
    // Protect changes the frame in place, so the comparison needs a copy taken beforehand.
    const std::vector<uint8_t> before = o.frame;
    cipher.Protect(control, o.keyField.data(), o.keyField.size(), o.frame);
    EXPECT_EQ(o.frame, before) << int{control};
  }
  // A frame too short for its header stays as it is.
  std::vector<uint8_t> shortFrame = {0x08, 0x41, 0, 0, 1, 2, 3};
  const std::vector<uint8_t> key(16, 1);
  // Control 2 is a known cipher and the Protected bit is set in 0x41, so the 7-byte length is what
  // stops it.
  cipher.Protect(2, key.data(), key.size(), shortFrame);
  EXPECT_EQ(shortFrame.size(), 7u);
  // Covers the four calls in the loop as well: a frame passed through untouched is not counted as
  // protected.
  EXPECT_EQ(cipher.counts().protectedTx, 0u);
}

}  // namespace
