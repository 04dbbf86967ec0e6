// Protected links on the simulated air: the lower MAC (keys set by internal command) over
// the adapter's receive model and cipher, with an access point that encrypts its data with
// its own ciphers. Every family and cipher: each MSDU the AP sends reaches the upper MAC
// once and equal to what was sent; a resent old frame is dropped as a replay; frames the
// adapter left encrypted (by choice, or after TKIP's IV32 moved on) are decrypted in
// software.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <random>
#include <string>

#include "platform/ndis/nbl.h"
#include "sim/air/ac_tx_model.h"
#include "sim/air/ap_security.h"
#include "sim/air/medium.h"
#include "sim/air/sim_ap.h"
#include "sim/air/tshark.h"
#include "win_driver/framework/packet.h"
#include "win_driver/lower_mac/data_path/mtx.h"
#include "win_driver/lower_mac/security/msec_ciphers.h"
#include "win_driver/lower_mac/security/tests/msec_fixture.h"

namespace mmactest {
namespace {

using sim::air::ApCipher;
using sim::air::ApKey;

struct AirCipher {
  const char* name;
  ULONG cipher;  // the key request's
  ULONG length;
  ULONG flags;
  ApCipher ap;
  bool replays;  // the cipher carries a counter the receiver checks
};

const AirCipher kAirCiphers[] = {
    {"CCMP", kMsecCipherCcmp, 16, 0, ApCipher::kCcmp, true},
    {"TKIP", kMsecCipherTkip, 32, 0, ApCipher::kTkip, true},
    {"WEP-104", kMsecRequestCipherWep, 13, 0, ApCipher::kWep, false},
    {"CKIP", kMsecRequestCipherCkip, 16, KEY_FLAG_CKIP_KP | KEY_FLAG_CKIP_MIC, ApCipher::kCkip, true},
    // Shorter keys, repeated to the 16 bytes MMH and the permutation key with.
    {"CKIP-MIC-104", kMsecRequestCipherCkip, 13, KEY_FLAG_CKIP_MIC, ApCipher::kCkip, true},
    {"CKIP-40", kMsecRequestCipherCkip, 5, KEY_FLAG_CKIP_KP | KEY_FLAG_CKIP_MIC, ApCipher::kCkip, true},
};

const Family kAirFamilies[] = {Family::Brisel, Family::Tolvar, Family::CalvexA, Family::CalvexC};

constexpr UCHAR kFill = 0x10;
constexpr uint16_t kEthertype = 0x88B5;  // local experimental: the payload is the test's

// One protected data MSDU to the AP as the upper transmit service hands it down: an NBL
// of the whole frame and a scatter-gather list over bus memory; the MAC header and LLC
// are the header copy.
struct ProtectedMsdu {
  ProtectedMsdu(NDIS_HANDLE a, const Mac& own, const std::vector<UCHAR>& payload) : adapter(a) {
    std::vector<UCHAR> frame(24, 0);
    frame[0] = 0x08;
    frame[1] = 0x41;  // ToDS, protected
    std::memcpy(&frame[4], kApAddress.data(), 6);
    std::memcpy(&frame[10], own.data(), 6);
    std::memcpy(&frame[16], kApAddress.data(), 6);
    frame.insert(frame.end(), {0xAA, 0xAA, 0x03, 0, 0, 0, 0x88, 0xB5});
    frame.insert(frame.end(), payload.begin(), payload.end());
    length = static_cast<ULONG>(frame.size());
    NdisMAllocateSharedMemory(adapter, length, FALSE, &va, &pa);
    std::memcpy(va, frame.data(), frame.size());
    nbl = std::make_unique<platform::ndis::TestNbl>(std::vector<std::vector<uint8_t>>{frame});
    sg.assign(sizeof(SCATTER_GATHER_LIST) + sizeof(SCATTER_GATHER_ELEMENT), 0);
    auto* list = reinterpret_cast<SCATTER_GATHER_LIST*>(sg.data());
    list->NumberOfElements = 1;
    list->Elements[0].Address.QuadPart = pa.QuadPart;
    list->Elements[0].Length = length;
    block.head.kind = kMacPacketKindNdis;
    block.head.frameCarrier = nbl->nbl();
    block.head.info = &block.info;
    block.head.sgRecord = &block.sg;
    block.sg.list = list;
    block.sg.netBufferList = static_cast<PNET_BUFFER_LIST>(nbl->nbl());
    block.sg.bufferSize = kMacPacketSgBufferBytes;
    block.sg.buffer = block.sgBuffer;
    TxPacketInfo& i = block.info;
    i.size = kTxPacketInfoSize;
    i.payloadOffset = 32;
    i.payloadLength = length - 32;
    i.headerCopyCapacity = kTxHeaderCopyBytes;
    i.headerCopyLength = 32;
    std::memcpy(i.headerCopy, frame.data(), 32);
    i.lifetime = 0xFFFFFFFF;
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    i.arrivalTime = static_cast<ULONG64>(now.QuadPart);
  }
  ~ProtectedMsdu() {
    if (va) NdisMFreeSharedMemory(adapter, length, FALSE, va, pa);
  }
  ProtectedMsdu(const ProtectedMsdu&) = delete;
  ProtectedMsdu& operator=(const ProtectedMsdu&) = delete;
  MacTxPacketBlock block{};
  std::unique_ptr<platform::ndis::TestNbl> nbl;
  std::vector<uint8_t> sg;
  NDIS_HANDLE adapter = nullptr;
  PVOID va = nullptr;
  NDIS_PHYSICAL_ADDRESS pa{};
  ULONG length = 0;
};

class ProtectedAirTest : public MsecTest {
 protected:
  void TearDown() override {
    if (sim_) nic().dma.SetFrameResponder(nullptr);
    calvex_.reset();
    ac_.reset();
    ap_.reset();
    if (sim_) nic().receiver.Attach(nullptr);
    MsecTest::TearDown();
  }
  // Connected on `family` (its record marked HT when `ht`), the pairwise key of `c` in the
  // driver and the AP.
  void Link(Family family, const AirCipher& c, bool ht = false) {
    Start(family);
    Connect(kConnectionKindInfrastructure, ApRecord{}, false);
    Run(2000);
    if (ht) MarkApHt();
    own_ = OwnAddress();
    nic().receiver.Attach(&medium_);
    ap_ = std::make_unique<sim::air::ServingAp>(medium_, sim::air::NamedAp("simap", kApAddress, 6));
    ap_->StopBeaconing();
    ap_->SetStationState(sim::air::Mac{own_[0], own_[1], own_[2], own_[3], own_[4], own_[5]},
                         sim::air::StationState::kAssociated);
    Rekey(c, kFill);
    if (HasFatalFailure()) return;
    const auto channel = [] { return uint16_t{6}; };
    calvex_ = std::make_unique<sim::air::TransmitModel>(medium_, channel);
    ac_ = std::make_unique<sim::air::AcTransmitModel>(medium_, channel, family == Family::Brisel);
    calvex_->SetCipher(nic().microcode.cipher().TransmitHook());
    ac_->SetCipher(nic().microcode.cipher().TransmitHook());
    const bool older = family == Family::Brisel || family == Family::Tolvar;
    nic().dma.SetFrameResponder(
        [this, older](const sim::device::TxDma::Frame& f) { return older ? ac_->Answer(f) : calvex_->Answer(f); });
    Upper().receives.clear();
    Upper().sendCompletes.clear();
  }
  // The pairwise key of `c` with bytes from `fill` on, in the driver and the AP.
  void Rekey(const AirCipher& c, UCHAR fill) {
    ASSERT_EQ(SetKey({c.cipher, c.length, 0, KEY_FLAG_TX | c.flags, kApAddress, fill}), NDIS_STATUS_SUCCESS);
    const KeySetRequest r = MakeKeySet({c.cipher, c.length, 0, 0, kApAddress, fill});
    ApKey key{c.ap, 0, std::vector<uint8_t>(r.key, r.key + c.length)};
    key.ckipKp = (c.flags & KEY_FLAG_CKIP_KP) != 0;
    key.ckipMic = (c.flags & KEY_FLAG_CKIP_MIC) != 0;
    if (c.ap == ApCipher::kTkip)  // the AP sends with the Michael key the station receives with
      std::swap_ranges(key.key.begin() + 16, key.key.begin() + 24, key.key.begin() + 24);
    ASSERT_TRUE(ap_->Security().SetKey(false, key));
    apKey_ = key.key;
  }
  // Hands `payloads` down as protected MSDUs and runs until they complete.
  void Send(const std::vector<std::vector<UCHAR>>& payloads) {
    std::vector<std::unique_ptr<ProtectedMsdu>> msdus;
    PacketQueue queue{};
    for (const auto& p : payloads) {
      msdus.push_back(std::make_unique<ProtectedMsdu>(adapter_.handle(), own_, p));
      packetQueuePushBack(&queue, &msdus.back()->block.head);
    }
    mmacAlMpSendPackets(fp(), &queue, static_cast<ULONG>(payloads.size()));
    Run(20000);
  }
  sim::air::Mac To() const { return {own_[0], own_[1], own_[2], own_[3], own_[4], own_[5]}; }
  std::vector<UCHAR> Payload(UCHAR seed) const {
    std::vector<UCHAR> p(120);
    for (size_t i = 0; i < p.size(); i++) p[i] = static_cast<UCHAR>(seed + 7 * i);
    return p;
  }
  // The i-th indicated MSDU is the header, an RFC 1042 LLC of the EtherType and `payload`:
  // no IV, ICV, MIC or CKIP encapsulation left.
  bool Indicated(size_t i, const std::vector<UCHAR>& payload) const {
    if (Upper().receives.size() <= i) return false;
    const auto& f = Upper().receives[i].frame;
    const std::vector<UCHAR> llc = {0xAA, 0xAA, 0x03, 0, 0, 0, kEthertype >> 8, kEthertype & 0xFF};
    return f.size() == 24 + llc.size() + payload.size() && std::equal(llc.begin(), llc.end(), f.begin() + 24) &&
           std::equal(payload.begin(), payload.end(), f.begin() + 32);
  }
  ULONG Dropped() { return Sec()->rxMsduDropped + Sec()->rxMpduDecryptFailed; }
  // The AP airs its last data frame again: dropped, counted as one replay, not indicated.
  void ResendIsAReplay() {
    const ULONG before = Replays();
    const size_t indicated = Upper().receives.size();
    ap_->ResendLastData();
    Run(2000);
    EXPECT_EQ(Upper().receives.size(), indicated) << "the replay is not indicated";
    EXPECT_EQ(Replays(), before + 1);
  }
  ULONG Replays() {
    ULONG n = 0;
    for (ULONG t = 0; t < kMsecReplayTids; t++) n += Sec()->replayCount[t];
    return n;
  }

  sim::air::Medium medium_;
  std::unique_ptr<sim::air::ServingAp> ap_;
  std::vector<uint8_t> apKey_;
  std::unique_ptr<sim::air::TransmitModel> calvex_;
  std::unique_ptr<sim::air::AcTransmitModel> ac_;
  Mac own_{};
};

TEST_F(ProtectedAirTest, ApFramesReachTheUpperMacOnceAndReplaysAreDropped) {
  for (const Family family : kAirFamilies) {
    for (const AirCipher& c : kAirCiphers) {
      SCOPED_TRACE(testing::Message() << sim::device::FamilyName(family) << " " << c.name);
      Link(family, c);
      if (HasFatalFailure()) return;
      std::vector<std::vector<UCHAR>> sent;
      for (UCHAR k = 0; k < 3; k++) {
        sent.push_back(Payload(static_cast<UCHAR>(0x30 + k)));
        const auto aired = ap_->SendData(To(), kEthertype, sent.back());
        ASSERT_GE(aired.size(), 2u);
        EXPECT_TRUE(aired[1] & 0x40) << "protected on the air";
        Run(2000);
      }
      ASSERT_EQ(Upper().receives.size(), sent.size());
      for (size_t i = 0; i < sent.size(); i++) EXPECT_TRUE(Indicated(i, sent[i])) << i;
      // A frame the adapter leaves encrypted is decrypted in software.
      nic().microcode.cipher().LeaveEncrypted(1);
      sent.push_back(Payload(0x60));
      ap_->SendData(To(), kEthertype, sent.back());
      Run(2000);
      ASSERT_EQ(Upper().receives.size(), sent.size());
      EXPECT_TRUE(Indicated(3, sent[3]));
      if (c.ap == ApCipher::kTkip) {
        // IV32 moves on: the adapter's receive phase-1 key no longer fits (0x1000) and the
        // frame is decrypted in software; the next ones fit again.
        const auto phase1 = nic().microcode.cipher().counts().phase1Mismatches;
        ap_->Security().JumpIv32(1);
        for (UCHAR k = 0; k < 2; k++) {
          sent.push_back(Payload(static_cast<UCHAR>(0x70 + k)));
          ap_->SendData(To(), kEthertype, sent.back());
          Run(2000);
        }
        ASSERT_EQ(Upper().receives.size(), sent.size());
        EXPECT_TRUE(Indicated(4, sent[4]));
        EXPECT_TRUE(Indicated(5, sent[5]));
        EXPECT_EQ(nic().microcode.cipher().counts().phase1Mismatches, phase1 + 1);
      }
      if (c.replays) ResendIsAReplay();
      TearDown();
      SetUp();
    }
  }
}

// After a rekey the AP's counters start again under the new key: its frames are taken, and
// one of them sent again is dropped and counted as a replay against the new key's counter.
TEST_F(ProtectedAirTest, AReplayAfterARekeyIsDropped) {
  for (const Family family : {Family::Tolvar, Family::CalvexA}) {
    for (const AirCipher& c : kAirCiphers) {
      if (!c.replays) continue;
      SCOPED_TRACE(testing::Message() << sim::device::FamilyName(family) << " " << c.name);
      Link(family, c);
      if (HasFatalFailure()) return;
      std::vector<std::vector<UCHAR>> sent;
      for (UCHAR k = 0; k < 3; k++) {
        sent.push_back(Payload(static_cast<UCHAR>(0x20 + k)));
        ap_->SendData(To(), kEthertype, sent.back());
        Run(2000);
      }
      Rekey(c, 0x40);
      if (HasFatalFailure()) return;
      Run(2000);
      // The adapter model decrypts with the first slot of the peer's address, still the
      // replaced key's: the new key's frames are left to the driver's software ciphers.
      nic().microcode.cipher().LeaveEncrypted(3);
      for (UCHAR k = 0; k < 2; k++) {
        sent.push_back(Payload(static_cast<UCHAR>(0x50 + k)));
        ap_->SendData(To(), kEthertype, sent.back());
        Run(2000);
      }
      ASSERT_EQ(Upper().receives.size(), sent.size());
      for (size_t i = 0; i < sent.size(); i++) EXPECT_TRUE(Indicated(i, sent[i])) << i;
      ResendIsAReplay();
      TearDown();
      SetUp();
    }
  }
}

// With MIB_SW_CRYPTO_ENABLED set the operating system protects and verifies the station
// port's frames: the AP's frames go up as they came off the air (the adapter's decryption
// in place, IV and trailer kept), a resent one too, and nothing is counted or dropped.
TEST_F(ProtectedAirTest, SoftwareCryptoLeavesStationPortFramesAsTheyCame) {
  for (const Family family : {Family::Tolvar, Family::CalvexA}) {
    for (const AirCipher& c : kAirCiphers) {
      SCOPED_TRACE(testing::Message() << sim::device::FamilyName(family) << " " << c.name);
      Link(family, c);
      if (HasFatalFailure()) return;
      SetOrdinal(MIB_SW_CRYPTO_ENABLED, 1);
      const ULONG decrypted = Sec()->rxMpduDecrypted, dropped = Dropped(), replays = Replays();
      const std::vector<UCHAR> payload = Payload(0x33);
      const auto aired = ap_->SendData(To(), kEthertype, payload);
      Run(2000);
      ap_->ResendLastData();
      Run(2000);
      ASSERT_EQ(Upper().receives.size(), 2u);
      for (const auto& r : Upper().receives) {
        const auto& f = r.frame;
        ASSERT_EQ(f.size(), aired.size());
        EXPECT_TRUE(f[1] & 0x40) << "still marked protected";
        const size_t iv = c.ap == ApCipher::kTkip || c.ap == ApCipher::kCcmp ? 8 : 4;
        EXPECT_TRUE(std::equal(aired.begin() + 24, aired.begin() + 24 + iv, f.begin() + 24)) << "the IV in place";
      }
      EXPECT_EQ(Sec()->rxMpduDecrypted, decrypted);
      EXPECT_EQ(Dropped(), dropped);
      EXPECT_EQ(Replays(), replays);
      SetOrdinal(MIB_SW_CRYPTO_ENABLED, 0);
      TearDown();
      SetUp();
    }
  }
}

// The station's protected MSDUs go out encrypted and the AP's decoder takes each once.
TEST_F(ProtectedAirTest, StationFramesGoEncryptedAndTheApTakesEachOnce) {
  for (const Family family : kAirFamilies) {
    for (const AirCipher& c : kAirCiphers) {
      SCOPED_TRACE(testing::Message() << sim::device::FamilyName(family) << " " << c.name);
      Link(family, c);
      if (HasFatalFailure()) return;
      const size_t aired = medium_.Capture().size();
      const std::vector<std::vector<UCHAR>> sent = {Payload(1), Payload(2), Payload(3)};
      Send(sent);
      ASSERT_EQ(Upper().sendCompletes.size(), sent.size());
      for (const auto& done : Upper().sendCompletes) EXPECT_EQ(done.status, 0u);
      const auto capture = medium_.Capture();
      size_t data = 0;
      for (size_t i = aired; i < capture.size(); i++) {
        const auto& f = capture[i].bytes;
        if (f.size() < 24 || (f[0] & 0x0C) != 0x08 || !(f[1] & 0x01)) continue;
        data++;
        EXPECT_TRUE(f[1] & 0x40) << "protected on the air";
        const std::vector<UCHAR> plain(sent[0].begin(), sent[0].begin() + 16);
        EXPECT_EQ(std::search(f.begin(), f.end(), plain.begin(), plain.end()), f.end()) << "no payload in the clear";
      }
      EXPECT_GE(data, sent.size());
      const auto msdus = ap_->Msdus();
      ASSERT_EQ(msdus.size(), sent.size());
      for (size_t i = 0; i < sent.size(); i++) {
        EXPECT_TRUE(msdus[i].was_protected);
        EXPECT_EQ(msdus[i].payload, sent[i]) << i;
      }
      TearDown();
      SetUp();
    }
  }
}

// On an HT association the pairwise keys of WEP, TKIP and CKIP stay out of the microcode:
// the AP's frames, left encrypted by the adapter, are decrypted in software from the key's
// installation on, and the station's go out encrypted.
TEST_F(ProtectedAirTest, KeysKeptInSoftwareOnAnHtLinkServeBothWaysAtOnce) {
  for (const Family family : {Family::CalvexA, Family::CalvexC}) {
    for (const AirCipher& c : kAirCiphers) {
      if (c.ap == ApCipher::kCcmp) continue;
      SCOPED_TRACE(testing::Message() << sim::device::FamilyName(family) << " " << c.name);
      Link(family, c, true);
      if (HasFatalFailure()) return;
      ASSERT_NE(ApSecurity(), nullptr);
      EXPECT_EQ(ApSecurity()->UnicastKey.UCodeKeyIndex, kMsecNoSlot) << "kept in software";
      std::vector<std::vector<UCHAR>> sent;
      for (UCHAR k = 0; k < 2; k++) {
        sent.push_back(Payload(static_cast<UCHAR>(0x30 + k)));
        ap_->SendData(To(), kEthertype, sent.back());
        Run(2000);
      }
      ASSERT_EQ(Upper().receives.size(), sent.size());
      for (size_t i = 0; i < sent.size(); i++) EXPECT_TRUE(Indicated(i, sent[i])) << i;
      Send({Payload(4), Payload(5)});
      const auto msdus = ap_->Msdus();
      ASSERT_EQ(msdus.size(), 2u);
      for (size_t i = 0; i < msdus.size(); i++) {
        EXPECT_TRUE(msdus[i].was_protected);
        EXPECT_EQ(msdus[i].payload, Payload(static_cast<UCHAR>(4 + i))) << i;
      }
      if (c.replays) ResendIsAReplay();
      TearDown();
      SetUp();
    }
  }
}

// tshark decrypts the capture of both directions with the keys (CCMP, WEP) and finds
// nothing malformed.
TEST_F(ProtectedAirTest, TsharkDecryptsTheCapture) {
  if (!sim::air::Tshark::Available()) GTEST_SKIP() << "tshark not installed";
  const std::string pcap = testing::TempDir() + "msec_air_" + std::to_string(::getpid()) + ".pcap";
  for (const Family family : kAirFamilies) {
    for (const AirCipher& c : kAirCiphers) {
      SCOPED_TRACE(testing::Message() << sim::device::FamilyName(family) << " " << c.name);
      ASSERT_TRUE(medium_.CaptureTo(pcap));
      Link(family, c);
      if (HasFatalFailure()) return;
      for (UCHAR k = 0; k < 3; k++) ap_->SendData(To(), kEthertype, Payload(k));
      Run(2000);
      Send({Payload(4), Payload(5), Payload(6)});
      ASSERT_EQ(Upper().receives.size(), 3u);
      ASSERT_EQ(ap_->Msdus().size(), 3u);
      std::string hex;
      for (const uint8_t b : apKey_) {
        char two[3];
        std::snprintf(two, sizeof(two), "%02x", b);
        hex += two;
      }
      // tshark takes neither TKIP's temporal key nor CKIP's permuted keys: well-formed only.
      if (c.ap == ApCipher::kTkip || c.ap == ApCipher::kCkip) {
        EXPECT_TRUE(sim::air::Tshark::Problems(pcap).empty());
        TearDown();
        SetUp();
        continue;
      }
      const bool wep = c.ap == ApCipher::kWep;
      const std::string keys = std::string("-o wlan.enable_decryption:TRUE -o 'uat:80211_keys:\"") +
                               (wep ? "wep" : "tk") + "\",\"" + hex + "\"'";
      const std::string plain = "llc.type == 0x88b5";
      const auto count = [&](const std::string& filter) {
        const std::string out = sim::air::Tshark::Run("tshark -n -r '" + pcap + "' " + keys + " -Y '" + filter +
                                                      "' -T fields -e frame.number 2>/dev/null");
        return std::count(out.begin(), out.end(), '\n');
      };
      const auto protectedData = count("wlan.fc.type == 2 && wlan.fc.protected == 1");
      EXPECT_GE(protectedData, 6);
      EXPECT_EQ(count("wlan.fc.type == 2 && wlan.fc.protected == 1 && " + plain), protectedData);
      EXPECT_EQ(count("_ws.malformed || _ws.expert.severity >= warning"), 0);
      TearDown();
      SetUp();
    }
  }
  std::remove(pcap.c_str());
}

// A corrupted MIC or ICV from the AP: the frame is dropped and counted, the link goes on.
// Two bad Michael MICs give two MIC-failure reports.
TEST_F(ProtectedAirTest, CorruptedIntegrityIsDroppedAndCounted) {
  for (const Family family : {Family::Tolvar, Family::CalvexA}) {
    for (const AirCipher& c : kAirCiphers) {
      for (const bool mic : {true, false}) {
        if (mic && c.ap == ApCipher::kWep) continue;
        if (!mic && c.ap == ApCipher::kCcmp) continue;
        SCOPED_TRACE(testing::Message() << sim::device::FamilyName(family) << " " << c.name << (mic ? " MIC" : " ICV"));
        Link(family, c);
        if (HasFatalFailure()) return;
        for (int k = 0; k < 2; k++) {
          const ULONG before = Dropped() + Sec()->replayCount[0];
          if (mic)
            ap_->Security().CorruptNextMic();
          else
            ap_->Security().CorruptNextIcv();
          ap_->SendData(To(), kEthertype, Payload(static_cast<UCHAR>(k)));
          Run(2000);
          EXPECT_TRUE(Upper().receives.empty()) << k;
          EXPECT_GT(Dropped() + Sec()->replayCount[0], before) << k;
        }
        EXPECT_EQ(StatusCount(MMAC_STATUS_TKIP_MIC_FAILURE), mic && c.ap == ApCipher::kTkip ? 2u : 0u);
        const std::vector<UCHAR> good = Payload(0x77);
        ap_->SendData(To(), kEthertype, good);
        Run(2000);
        ASSERT_EQ(Upper().receives.size(), 1u);
        EXPECT_TRUE(Indicated(0, good));
        TearDown();
        SetUp();
      }
    }
  }
}

// The driver's MMH and CKIP key permutation agree with the access point's own code on
// random keys, messages (fed in uneven pieces) and IVs.
TEST(CkipAgainstTheAp, MmhAndKeyPermutation) {
  std::mt19937 rng(56);
  const auto random = [&rng](size_t n) {
    std::vector<UCHAR> b(n);
    for (auto& x : b) x = static_cast<UCHAR>(rng());
    return b;
  };
  for (int i = 0; i < 200; i++) {
    const std::vector<UCHAR> key = random(16), message = random(rng() % 1600), iv = random(3);
    SCOPED_TRACE(testing::Message() << i << " length " << message.size());
    MmhContext mmh;
    mSecurityMmhInit(&mmh, key.data());
    for (size_t at = 0; at < message.size();) {
      const size_t n = std::min<size_t>(1 + rng() % 9, message.size() - at);
      mSecurityMmhUpdate(message.data() + at, static_cast<ULONG>(n), &mmh);
      at += n;
    }
    std::array<UCHAR, 4> mic{};
    mSecurityMmhFinal(&mmh, mic.data());
    EXPECT_EQ(mic, sim::air::crypto::CkipMmh(key.data(), message.data(), message.size()));
    const UCHAR ds = static_cast<UCHAR>(i & 3);
    std::array<UCHAR, 16> permuted{};
    mSecurityCkipKeyPermute(key.data(), iv.data(), ds, permuted.data());
    EXPECT_EQ(permuted, sim::air::crypto::CkipKeyPermute(key.data(), iv.data(), ds));
  }
}

}  // namespace
}  // namespace mmactest
