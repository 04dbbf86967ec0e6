// The serving AP on a PSK network: its authenticator runs after each association, EAPOL
// goes as data behind LLC/SNAP (in the clear before the keys, protected after), other
// data of the station is dropped and counted until the keys are held, the handshake's
// keys protect data both ways, group rekeys, and the unprotected-frame fault. The station
// is written here: the OS's supplicant for the key handshakes, a second set of the AP's
// ciphers for its own protection.
#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <memory>
#include <optional>

#include "platform/ndis/host/supplicant.h"
#include "platform/sched/sched.h"
#include "sim/air/ap_crypto.h"
#include "sim/air/ap_security.h"
#include "sim/air/rx_source.h"
#include "sim/air/sim_ap.h"

namespace {

using namespace sim::air;
namespace sup = platform::ndis::host::supplicant;

const Mac kSta = {0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE};
const Mac kBroadcast = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
const Mac kRemote = {0x02, 0x44, 0x44, 0x44, 0x44, 0x44};
constexpr uint16_t kChannel = 6;
constexpr uint16_t kEapol = 0x888E, kTest = 0x88B5;
const char kPassphrase[] = "correct horse battery";

// The station's elements as its association request carries them (body only).
const std::vector<uint8_t> kRsnBody = {0x01, 0x00, 0x00, 0x0F, 0xAC, 0x04, 0x01, 0x00, 0x00, 0x0F, 0xAC,
                                       0x04, 0x01, 0x00, 0x00, 0x0F, 0xAC, 0x02, 0x3C, 0x00};
const std::vector<uint8_t> kWpaBody = {0x00, 0x50, 0xF2, 0x01, 0x01, 0x00, 0x00, 0x50, 0xF2, 0x02, 0x01, 0x00,
                                       0x00, 0x50, 0xF2, 0x02, 0x01, 0x00, 0x00, 0x50, 0xF2, 0x02};

void RunUs(uint64_t us) {
  ::sched::AdvanceUs(us);
  ::sched::RunPending();
}

Mac MacAt(const std::vector<uint8_t>& b, size_t at) {
  Mac m{};
  for (int i = 0; i < 6; i++) m[i] = b[at + i];
  return m;
}

bool IsProtected(const std::vector<uint8_t>& f) { return f.size() > 1 && (f[1] & 0x40); }

// A station's own view of a key: for TKIP its transmit Michael key is the AP's receive one.
ApKey StationKey(bool tkip, uint8_t keyId, std::vector<uint8_t> key) {
  if (tkip && key.size() == 32) std::swap_ranges(key.begin() + 16, key.begin() + 24, key.begin() + 24);
  ApKey k;
  k.cipher = tkip ? ApCipher::kTkip : ApCipher::kCcmp;
  k.keyId = keyId;
  k.key = std::move(key);
  return k;
}

// The station: takes every frame addressed to it and the AP's group frames, answers EAPOL
// through the supplicant.
class Station : public Peer, public Listener {
 public:
  Station(Medium& medium, const Mac& bssid, bool wpa) : medium_(medium), bssid_(bssid), wpa_(wpa) {
    sup::SupplicantConfig c;
    c.protocol = wpa ? sup::Protocol::Wpa : sup::Protocol::Wpa2;
    c.pairwiseCipher = c.groupCipher = wpa ? sup::kCipherTkip : sup::kCipherCcmp;
    c.pmk = sup::PskFromPassphrase(kPassphrase, {'s', 'i', 'm'});
    std::copy(bssid.begin(), bssid.end(), c.aa.begin());
    std::copy(kSta.begin(), kSta.end(), c.spa.begin());
    c.ownElement = Element();
    c.send = [this](const sup::Bytes& pdu) { Send(kEapol, pdu); };
    c.onPairwiseKey = [this](const sup::PairwiseKey& k) { pairwise_.SetKey(false, StationKey(wpa_, 0, k.key)); };
    c.onGroupKey = [this](const sup::GroupKey& k) {
      auto& keys = groups_[static_cast<uint8_t>(k.keyId)];
      keys = std::make_unique<ApSecurity>();
      keys->SetKey(true, StationKey(wpa_, static_cast<uint8_t>(k.keyId), k.key));
      groupKeyIds.push_back(k.keyId);
    };
    supplicant_ = std::make_unique<sup::Supplicant>(std::move(c));
    medium_.Add(kChannel, this);
    medium_.Listen(this);
  }
  ~Station() override {
    medium_.Unlisten(this);
    medium_.Remove(this);
  }

  Mac Address() const override { return kSta; }
  bool Receive(const std::vector<uint8_t>& frame) override {
    inbox_.push_back(frame);
    return true;
  }
  void Heard(uint16_t, uint32_t, const std::vector<uint8_t>& frame) override {
    if (frame.size() >= 24 && (frame[4] & 1) && MacAt(frame, 10) == bssid_) inbox_.push_back(frame);
  }

  std::vector<uint8_t> Element() const {
    std::vector<uint8_t> e = {static_cast<uint8_t>(wpa_ ? 221 : 48),
                              static_cast<uint8_t>((wpa_ ? kWpaBody : kRsnBody).size())};
    const auto& body = wpa_ ? kWpaBody : kRsnBody;
    e.insert(e.end(), body.begin(), body.end());
    return e;
  }

  // A data MSDU to the AP (ToDS, address 3 `da`), protected once the station has its key.
  void Send(uint16_t ethertype, const std::vector<uint8_t>& payload, const Mac& da = kRemote) {
    Frame80211 f;
    f.frameControl = kFcData | kFcToDs;
    f.addr1 = bssid_;
    f.addr2 = kSta;
    f.addr3 = da;
    f.sequence = sequence_++;
    f.body = {0xAA, 0xAA, 0x03, 0, 0, 0, static_cast<uint8_t>(ethertype >> 8), static_cast<uint8_t>(ethertype)};
    f.body.insert(f.body.end(), payload.begin(), payload.end());
    const std::vector<uint8_t> frame = pairwise_.Protect(Build(f));
    if (ethertype == kEapol) eapolSent.push_back(IsProtected(frame));
    medium_.Send(kChannel, 0x0D, frame);
  }

  // Handles what arrived: EAPOL to the supplicant (its answers go at once), other data
  // MSDUs kept with whether they came protected.
  struct Taken {
    uint16_t ethertype = 0;
    std::vector<uint8_t> payload;
    bool wasProtected = false;
    bool group = false;
  };
  void Pump() {
    while (!inbox_.empty()) {
      std::vector<uint8_t> f = std::move(inbox_.front());
      inbox_.pop_front();
      if ((f[0] & 0x0C) != 0x08 || f.size() < 24) continue;
      const bool group = f[4] & 1;
      std::optional<std::vector<uint8_t>> body = Open(group ? GroupKeysOf(f) : &pairwise_, f);
      if (!body || body->size() < 8) {
        refused++;
        continue;
      }
      Taken t;
      t.ethertype = static_cast<uint16_t>((*body)[6] << 8 | (*body)[7]);
      t.payload.assign(body->begin() + 8, body->end());
      t.wasProtected = IsProtected(f);
      t.group = group;
      if (t.ethertype == kEapol) {
        eapolTaken.push_back(t.wasProtected);
        results.push_back(supplicant_->Receive(t.payload));
      } else {
        taken.push_back(std::move(t));
      }
    }
  }

  std::vector<Taken> taken;
  std::vector<sup::RxResult> results;
  std::vector<bool> eapolTaken, eapolSent;  // whether each came or went protected
  std::vector<uint32_t> groupKeyIds;
  uint32_t refused = 0;

 private:
  // The body (LLC onwards) of a frame from the AP: as it came when in the clear, else
  // decrypted and checked with `keys`.
  static std::optional<std::vector<uint8_t>> Open(ApSecurity* keys, const std::vector<uint8_t>& f) {
    const size_t h = crypto::HeaderLength(f.data(), f.size());
    if (!h) return std::nullopt;
    if (!IsProtected(f)) return std::vector<uint8_t>(f.begin() + h, f.end());
    if (!keys) return std::nullopt;
    auto plain = keys->Unprotect(f);
    if (!plain) return std::nullopt;
    std::vector<uint8_t> body(plain->begin() + h, plain->end());
    if (!keys->CheckMsdu(std::vector<uint8_t>(plain->begin(), plain->begin() + h), &body)) return std::nullopt;
    return body;
  }
  // The group key of a protected group frame's key id, as the station holds one per id.
  ApSecurity* GroupKeysOf(const std::vector<uint8_t>& f) {
    const size_t h = crypto::HeaderLength(f.data(), f.size());
    if (!h || f.size() < h + 4) return nullptr;
    auto it = groups_.find(static_cast<uint8_t>(f[h + 3] >> 6));
    return it == groups_.end() ? nullptr : it->second.get();
  }

  Medium& medium_;
  Mac bssid_;
  bool wpa_;
  std::unique_ptr<sup::Supplicant> supplicant_;
  ApSecurity pairwise_;  // the station's keys, each in a set of its own
  std::map<uint8_t, std::unique_ptr<ApSecurity>> groups_;
  std::deque<std::vector<uint8_t>> inbox_;
  uint16_t sequence_ = 0;
};

struct Network {
  const char* name;
  bool wpa;
};

class ServingApPskTest : public ::testing::TestWithParam<Network> {
 protected:
  void SetUp() override {
    ::sched::Reset();
    ApConfig c;
    c.channel = kChannel;
    (GetParam().wpa ? c.wpa : c.rsn) = true;
    c.passphrase = kPassphrase;
    ap_ = std::make_unique<ServingAp>(medium_, c);
    ap_->StopBeaconing();
    sta_ = std::make_unique<Station>(medium_, ap_->Bssid(), GetParam().wpa);
  }
  void Associate(bool reassociation = false) {
    medium_.Send(kChannel, 0x0D, EncodeAuth(ap_->Bssid(), kSta, ap_->Bssid(), seq_++, 0, 1, 0));
    RunUs(2000);
    AssocRequest r;
    r.reassociation = reassociation;
    r.capability = 0x0431;
    r.listenInterval = 10;
    r.currentAp = ap_->Bssid();
    const std::vector<uint8_t> element = sta_->Element();
    r.elements = {{kIeSsid, {'s', 'i', 'm'}}, {element[0], std::vector<uint8_t>(element.begin() + 2, element.end())}};
    medium_.Send(kChannel, 0x0D, EncodeAssocRequest(ap_->Bssid(), kSta, ap_->Bssid(), seq_++, r));
    RunUs(1000);
  }
  // The data frames the AP aired to `to`, in order.
  std::vector<std::vector<uint8_t>> DataTo(const Mac& to) {
    std::vector<std::vector<uint8_t>> out;
    for (const auto& c : medium_.Capture())
      if (c.bytes.size() >= 24 && (c.bytes[0] & 0x0C) == 0x08 && MacAt(c.bytes, 4) == to &&
          MacAt(c.bytes, 10) == ap_->Bssid())
        out.push_back(c.bytes);
    return out;
  }
  std::vector<AccessPoint::Msdu> TestMsdus() {
    std::vector<AccessPoint::Msdu> out;
    for (const auto& m : ap_->Msdus())
      if (m.ethertype == kTest) out.push_back(m);
    return out;
  }

  Medium medium_;
  std::unique_ptr<ServingAp> ap_;
  std::unique_ptr<Station> sta_;
  uint16_t seq_ = 0;
};

TEST_P(ServingApPskTest, HandshakeAfterAssociationThenProtectedDataBothWays) {
  Associate();
  // Message 1 went right after the association response, in the clear.
  std::vector<std::vector<uint8_t>> frames = DataTo(kSta);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_FALSE(IsProtected(frames[0]));
  ASSERT_NE(ap_->Authenticator(), nullptr);
  EXPECT_FALSE(ap_->Station(kSta)->keyed);
  EXPECT_FALSE(ap_->Security().Protecting());

  // Before the keys only EAPOL passes: other data is dropped and counted.
  sta_->Send(kTest, {1, 2, 3});
  EXPECT_EQ(ap_->DroppedBeforeKeys(), 1u);
  EXPECT_TRUE(TestMsdus().empty());

  sta_->Pump();  // message 1 -> 2, the AP answers with 3
  sta_->Pump();  // message 3 -> 4 (WPA: then the group message 1 -> 2)
  sta_->Pump();
  using R = sup::RxResult;
  const std::vector<R> want = GetParam().wpa ? std::vector<R>{R::Message1, R::Message3, R::GroupMessage1}
                                             : std::vector<R>{R::Message1, R::Message3};
  EXPECT_EQ(sta_->results, want);
  // The 4-way handshake in the clear both ways; WPA's group handshake under the PTK.
  const std::vector<bool> fromAp = GetParam().wpa ? std::vector<bool>{false, false, true} : std::vector<bool>{false, false};
  const std::vector<bool> fromSta = GetParam().wpa ? std::vector<bool>{false, false, true} : std::vector<bool>{false, false};
  EXPECT_EQ(sta_->eapolTaken, fromAp);
  EXPECT_EQ(sta_->eapolSent, fromSta);
  EXPECT_TRUE(ap_->Station(kSta)->keyed);
  const AuthenticatorCounters n = ap_->Authenticator()->counters();
  EXPECT_EQ(n.mic_failures + n.replays + n.malformed, 0u);
  ASSERT_EQ(sta_->groupKeyIds, std::vector<uint32_t>{1});

  // Data both ways protected under the handshake's keys, each MSDU taken once.
  sta_->Send(kTest, {4, 5, 6});
  sta_->Send(kTest, {7, 8});
  const auto msdus = TestMsdus();
  ASSERT_EQ(msdus.size(), 2u);
  EXPECT_TRUE(msdus[0].was_protected);
  EXPECT_EQ(msdus[0].payload, (std::vector<uint8_t>{4, 5, 6}));
  EXPECT_EQ(msdus[1].payload, (std::vector<uint8_t>{7, 8}));
  EXPECT_EQ(ap_->DroppedBeforeKeys(), 1u);

  EXPECT_TRUE(IsProtected(ap_->SendData(kSta, kTest, {9, 9})));
  EXPECT_TRUE(IsProtected(ap_->SendData(kBroadcast, kTest, {8, 8})));
  sta_->Pump();
  ASSERT_EQ(sta_->taken.size(), 2u);
  EXPECT_EQ(sta_->taken[0].payload, (std::vector<uint8_t>{9, 9}));
  EXPECT_TRUE(sta_->taken[0].wasProtected);
  EXPECT_TRUE(sta_->taken[1].group);
  EXPECT_EQ(sta_->taken[1].payload, (std::vector<uint8_t>{8, 8}));
  EXPECT_EQ(sta_->refused, 0u);
}

TEST_P(ServingApPskTest, GroupRekeyGoesProtectedAndTheNewKeyFollows) {
  Associate();
  for (int i = 0; i < 3; i++) sta_->Pump();
  ASSERT_TRUE(ap_->Station(kSta)->keyed);
  const size_t before = sta_->eapolTaken.size();

  ap_->RekeyGroup();
  // Until the station answered the old key stays in use.
  const std::vector<uint8_t> old = ap_->SendData(kBroadcast, kTest, {1});
  EXPECT_EQ(old[24 + 3] >> 6, 1);
  sta_->Pump();
  ASSERT_EQ(sta_->eapolTaken.size(), before + 1);
  EXPECT_TRUE(sta_->eapolTaken.back());   // group message 1 under the PTK
  EXPECT_TRUE(sta_->eapolSent.back());    // and its answer
  EXPECT_EQ(sta_->results.back(), sup::RxResult::GroupMessage1);
  EXPECT_EQ(sta_->groupKeyIds.back(), 2u);
  EXPECT_EQ(ap_->Authenticator()->group().key_id, 2);

  // Group frames go on under key id 2, and the station takes them.
  const std::vector<uint8_t> next = ap_->SendData(kBroadcast, kTest, {2});
  EXPECT_EQ(next[24 + 3] >> 6, 2);
  sta_->Pump();
  ASSERT_EQ(sta_->taken.size(), 2u);
  EXPECT_EQ(sta_->taken[0].payload, std::vector<uint8_t>{1});
  EXPECT_EQ(sta_->taken[1].payload, std::vector<uint8_t>{2});
  EXPECT_EQ(sta_->refused, 0u);
}

TEST_P(ServingApPskTest, TheUnprotectedFrameFaultSendsOneFrameInTheClear) {
  Associate();
  for (int i = 0; i < 3; i++) sta_->Pump();
  ASSERT_TRUE(ap_->Security().Protecting());
  ap_->SendNextDataInClear();
  EXPECT_FALSE(IsProtected(ap_->SendData(kSta, kTest, {1})));
  EXPECT_TRUE(IsProtected(ap_->SendData(kSta, kTest, {2})));
}

TEST_P(ServingApPskTest, AssociatingAgainOrLeavingDropsTheKeys) {
  Associate();
  for (int i = 0; i < 3; i++) sta_->Pump();
  ASSERT_TRUE(ap_->Station(kSta)->keyed);

  // A reassociation: the keys go, message 1 again in the clear, data dropped until done.
  medium_.ClearCapture();
  Associate(true);
  EXPECT_FALSE(ap_->Station(kSta)->keyed);
  EXPECT_FALSE(ap_->Security().Protecting());
  const auto frames = DataTo(kSta);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_FALSE(IsProtected(frames[0]));
  const uint32_t dropped = ap_->DroppedBeforeKeys();
  Frame80211 f;
  f.frameControl = kFcData | kFcToDs;
  f.addr1 = ap_->Bssid();
  f.addr2 = kSta;
  f.addr3 = kRemote;
  f.body = SnapBody(kTest, 8);
  medium_.Send(kChannel, 0x0D, Build(f));
  EXPECT_EQ(ap_->DroppedBeforeKeys(), dropped + 1);

  // A deauthentication from the AP forgets them as well.
  ap_->SendDeauthentication(kSta, kReasonLeaving);
  EXPECT_FALSE(ap_->Station(kSta)->keyed);
}

INSTANTIATE_TEST_SUITE_P(Networks, ServingApPskTest,
                         ::testing::Values(Network{"Wpa2Ccmp", false}, Network{"WpaTkip", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
