// Protected links on the simulated air: the lower MAC (keys set by internal command) over
// the adapter's receive model and cipher, with an access point that encrypts its data with
// its own ciphers. Every family and cipher: each MSDU the AP sends reaches the upper MAC
// once and equal to what was sent; a resent old frame is dropped as a replay; frames the
// adapter left encrypted are decrypted in software.
#include <memory>

#include "sim/air/ap_security.h"
#include "sim/air/medium.h"
#include "sim/air/sim_ap.h"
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
};

const Family kAirFamilies[] = {Family::Brisel, Family::Tolvar, Family::CalvexA, Family::CalvexC};

constexpr UCHAR kFill = 0x10;

class ProtectedAirTest : public MsecTest {
 protected:
  void TearDown() override {
    ap_.reset();
    if (sim_) nic().receiver.Attach(nullptr);
    MsecTest::TearDown();
  }
  // Connected on `family`, the pairwise key of `c` in the driver and the AP.
  void Link(Family family, const AirCipher& c) {
    Start(family);
    Connect(kConnectionKindInfrastructure, ApRecord{}, false);
    Run(2000);
    own_ = OwnAddress();
    nic().receiver.Attach(&medium_);
    ap_ = std::make_unique<sim::air::ServingAp>(medium_, sim::air::NamedAp("simap", kApAddress, 6));
    ap_->StopBeaconing();
    ap_->SetStationState(sim::air::Mac{own_[0], own_[1], own_[2], own_[3], own_[4], own_[5]},
                         sim::air::StationState::kAssociated);
    ASSERT_EQ(SetKey({c.cipher, c.length, 0, KEY_FLAG_TX | c.flags, kApAddress, kFill}), NDIS_STATUS_SUCCESS);
    const KeySetRequest r = MakeKeySet({c.cipher, c.length, 0, 0, kApAddress, kFill});
    ApKey key{c.ap, 0, std::vector<uint8_t>(r.key, r.key + c.length)};
    key.ckipKp = (c.flags & KEY_FLAG_CKIP_KP) != 0;
    key.ckipMic = (c.flags & KEY_FLAG_CKIP_MIC) != 0;
    if (c.ap == ApCipher::kTkip)  // the AP sends with the Michael key the station receives with
      std::swap_ranges(key.key.begin() + 16, key.key.begin() + 24, key.key.begin() + 24);
    ap_->Security().SetKey(false, key);
    Upper().receives.clear();
  }
  sim::air::Mac To() const { return {own_[0], own_[1], own_[2], own_[3], own_[4], own_[5]}; }
  std::vector<UCHAR> Payload(UCHAR seed) const {
    std::vector<UCHAR> p(120);
    for (size_t i = 0; i < p.size(); i++) p[i] = static_cast<UCHAR>(seed + 7 * i);
    return p;
  }
  // The upper MAC got `payload` as the tail of the i-th indicated MSDU.
  bool Indicated(size_t i, const std::vector<UCHAR>& payload) const {
    if (Upper().receives.size() <= i) return false;
    const auto& f = Upper().receives[i].frame;
    return f.size() >= payload.size() && std::equal(payload.begin(), payload.end(), f.end() - payload.size());
  }
  ULONG Dropped() { return Sec()->rxMsduDropped + Sec()->rxMpduDecryptFailed; }
  ULONG Replays() {
    ULONG n = 0;
    for (ULONG t = 0; t < kMsecReplayTids; t++) n += Sec()->replayCount[t];
    return n;
  }

  sim::air::Medium medium_;
  std::unique_ptr<sim::air::ServingAp> ap_;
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
        const auto aired = ap_->SendData(To(), 0x0800, sent.back());
        ASSERT_GE(aired.size(), 2u);
        EXPECT_TRUE(aired[1] & 0x40) << "protected on the air";
        Run(2000);
      }
      ASSERT_EQ(Upper().receives.size(), sent.size());
      for (size_t i = 0; i < sent.size(); i++) EXPECT_TRUE(Indicated(i, sent[i])) << i;
      // A frame the adapter leaves encrypted is decrypted in software.
      nic().microcode.cipher().LeaveEncrypted(1);
      sent.push_back(Payload(0x60));
      ap_->SendData(To(), 0x0800, sent.back());
      Run(2000);
      ASSERT_EQ(Upper().receives.size(), sent.size());
      EXPECT_TRUE(Indicated(3, sent[3]));
      if (c.replays) {
        const ULONG before = Replays();
        ap_->ResendLastData();
        Run(2000);
        EXPECT_EQ(Upper().receives.size(), sent.size()) << "the replay is not indicated";
        EXPECT_EQ(Replays(), before + 1);
      }
      TearDown();
      SetUp();
    }
  }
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
          ap_->SendData(To(), 0x0800, Payload(static_cast<UCHAR>(k)));
          Run(2000);
          EXPECT_TRUE(Upper().receives.empty()) << k;
          EXPECT_GT(Dropped() + Sec()->replayCount[0], before) << k;
        }
        EXPECT_EQ(StatusCount(MMAC_STATUS_TKIP_MIC_FAILURE), mic && c.ap == ApCipher::kTkip ? 2u : 0u);
        const std::vector<UCHAR> good = Payload(0x77);
        ap_->SendData(To(), 0x0800, good);
        Run(2000);
        ASSERT_EQ(Upper().receives.size(), 1u);
        EXPECT_TRUE(Indicated(0, good));
        TearDown();
        SetUp();
      }
    }
  }
}

}  // namespace
}  // namespace mmactest
