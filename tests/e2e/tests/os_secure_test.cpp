// Secured connections the OS makes through the host, end to end: the OS sets its lists and
// connects, its supplicant runs the PSK key handshakes over EAPOL frames the driver passes
// in the clear and sets the keys by OID; then data both ways is protected on the air, as
// tshark, given the passphrase, decrypts it.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "platform/ndis/dot11.h"
#include "platform/ndis/host/os_security.h"
#include "sim/air/tshark.h"
#include "tests/e2e/test_capture.h"
#include "tests/e2e/tests/policy_air_scene.h"
#include "win_driver/upper_mac/core/hmac_events.h"

namespace e2e {
namespace {

using namespace policy_air;

constexpr char kSsid[] = "secured";
constexpr char kPassphrase[] = "correct horse battery";
constexpr ULONG kPacketFilterOid = 0x0001010E;
constexpr ULONG kRecorderSlot = 12;  // the QoS service's row, not built: free for a recorder
constexpr uint16_t kTest = 0x88B5;  // local experimental: tshark shows the payload as data
constexpr size_t kFrames = 8;

std::mutex gReadyLock;
size_t gEncryptionReady = 0;

NDIS_STATUS RecordReady(MacService*, FlowContext*, MacEvent*) {
  std::lock_guard<std::mutex> g(gReadyLock);
  gEncryptionReady++;
  return NDIS_STATUS_SUCCESS;
}

bool IsData(const std::vector<uint8_t>& f) { return f.size() >= 24 && (f[0] & 0x0C) == 0x08; }
bool IsProtected(const std::vector<uint8_t>& f) { return f.size() > 1 && (f[1] & 0x40); }
bool IsEapolInTheClear(const std::vector<uint8_t>& f) {
  std::vector<uint8_t> pdu;
  return IsData(f) && !IsProtected(f) && dot11::EapolPduOf(f, &pdu);
}

// One secured AP on the air and the OS's road to it: the scene's connect with the OS's
// supplicant polled at every step of virtual time.
struct SecureScene {
  explicit SecureScene(sim::device::Family family) : scene([&] {
    StackOptions o;
    o.family = family;
    return o;
  }()) {}

  bool ok() { return scene.ok(); }
  // A PSK AP (WPA with TKIP, or WPA2 with CCMP), from now on the one connected to.
  sim::air::ServingAp& AddAp(bool wpa, uint8_t n = 7, const std::string& ssid = kSsid) {
    ApConfig c = sim::air::NamedAp(ssid, MacOf(n), 6);
    c.levelDbm = -45;
    (wpa ? c.wpa : c.rsn) = true;
    c.passphrase = kPassphrase;
    sim::air::ServingAp& added = scene.Add(c);
    Target(added, wpa);
    return added;
  }
  void Target(sim::air::ServingAp& to, bool wpa) {
    ap = &to;
    wpa_ = wpa;
    psk_ = true;
  }
  // A WEP AP: its key (5 or 13 bytes) as the default key 0 for both directions.
  sim::air::ServingAp& AddWepAp(const std::vector<uint8_t>& key) {
    ApConfig c = sim::air::NamedAp(kSsid, MacOf(7), 6);
    c.levelDbm = -45;
    c.privacy = true;
    ap = &scene.Add(c);
    sim::air::ApKey k;
    k.cipher = sim::air::ApCipher::kWep;
    k.keyId = 0;
    k.key = key;
    ap->Security().SetKey(true, k);
    return *ap;
  }
  dot11::OsSecurityProfile Profile() {
    dot11::OsSecurityProfile p;
    p.authAlgorithms = {wpa_ ? dot11::kAuthWpaPsk : dot11::kAuthRsnaPsk};
    p.unicastCiphers = {wpa_ ? 2u : 4u};
    p.multicastCiphers = {wpa_ ? 2u : 4u};
    p.passphrase = kPassphrase;
    return p;
  }
  // The road starts once the AP holds the station associated, with the association
  // request's element (the one the supplicant repeats in message 2); until then nothing of
  // the AP's was indicated.
  void Poll() {
    if (!psk_) return;
    if (!road) {
      auto station = ap->Station(scene.link.stack.own());
      if (!station || station->state != sim::air::StationState::kAssociated) return;
      dot11::OsSecurityRoadConfig c;
      c.protocol = wpa_ ? platform::ndis::host::supplicant::Protocol::Wpa
                        : platform::ndis::host::supplicant::Protocol::Wpa2;
      c.pairwiseCipher = c.groupCipher = wpa_ ? dot11::kCipherTkip : dot11::kCipherCcmp;
      c.passphrase = kPassphrase;
      c.ssid.assign(ap->config().ssid.begin(), ap->config().ssid.end());
      c.bssid = ap->Bssid();
      c.own = scene.link.stack.own();
      c.ownElement = station->securityElement;
      road = std::make_unique<dot11::OsSecurityRoad>(c, dot11::IoOf(scene.link.stack.host()));
    }
    road->Poll(scene.link.stack.host().receives(), &mark);
  }
  bool Wait(const std::function<bool()>& done, uint64_t ms) {
    return AssociatedStack::RunUntil(
        [&] {
          Poll();
          return done();
        },
        ms);
  }
  dot11::OsConnectResult Connect(uint64_t ms = 5000) { return Connect(Profile(), ms); }
  dot11::OsConnectResult Connect(const dot11::OsSecurityProfile& profile, uint64_t ms = 5000) {
    // Directed and broadcast data reach the OS from the start (EAPOL among them).
    const ULONG filter = 0x1 | 0x8;
    std::vector<uint8_t> bytes(4);
    std::memcpy(bytes.data(), &filter, 4);
    scene.link.stack.host().Set(kPacketFilterOid, bytes);
    // Each connection runs a supplicant of its own over what is indicated from now on.
    road.reset();
    mark = scene.link.stack.host().receives().size();
    dot11::OsConnectOptions o = scene.Options(std::string(ap->config().ssid.begin(), ap->config().ssid.end()));
    o.security = profile;
    o.wait = [this](const std::function<bool()>& done, uint64_t t) { return Wait(done, t); };
    scene.link.completion.reset();
    scene.link.last = dot11::RunOsConnect(scene.link.stack.host(), o);
    if (scene.link.last.status == NDIS_STATUS_SUCCESS)
      scene.link.completion =
          dot11::WaitForConnectionCompletion(scene.link.stack.host(), scene.link.last.connectMark, ms, o.wait);
    return scene.link.last;
  }
  // The data frames indicated to the host from `from` on.
  std::vector<platform::ndis::host::ReceiveRecord> DataReceived(size_t from, uint16_t ethertype) {
    std::vector<platform::ndis::host::ReceiveRecord> out;
    const auto all = scene.link.stack.host().receives();
    for (size_t i = from; i < all.size(); i++) {
      const auto& d = all[i].data;
      if (IsData(d) && d.size() >= 32 && (d[30] << 8 | d[31]) == ethertype) out.push_back(all[i]);
    }
    return out;
  }
  std::vector<sim::air::AccessPoint::Msdu> ApMsdus(uint16_t ethertype) {
    std::vector<sim::air::AccessPoint::Msdu> out;
    for (const auto& m : ap->Msdus())
      if (m.ethertype == ethertype) out.push_back(m);
    return out;
  }

  AirScene scene;
  sim::air::ServingAp* ap = nullptr;
  std::unique_ptr<dot11::OsSecurityRoad> road;
  size_t mark = 0;
  bool wpa_ = false;
  bool psk_ = false;
};

struct PskCase {
  const char* name;
  sim::device::Family family;
  bool wpa;  // WPA with TKIP, else WPA2 with CCMP
};

class OsPskTest : public ::testing::TestWithParam<PskCase> {};

// WPA2: the 4-way handshake; WPA: then the group-key handshake under the PTK.
TEST_P(OsPskTest, ConnectsThroughTheOsAndProtectsDataBothWays) {
  const bool wpa = GetParam().wpa;
  TestCapture capture;
  {
    SecureScene s(GetParam().family);
    ASSERT_TRUE(s.ok()) << s.scene.link.stack.error();
    sim::air::ServingAp& ap = s.AddAp(wpa);
    ASSERT_TRUE(s.scene.link.stack.medium().CaptureTo(capture.path()));
    {
      std::lock_guard<std::mutex> g(gReadyLock);
      gEncryptionReady = 0;
    }
    ASSERT_EQ(emRegisterHandlerForEvent(s.scene.link.stack.upper()->eventManager, HMAC_EV_ENCRYPTION_READY,
                                        kRecorderSlot, RecordReady),
              NDIS_STATUS_SUCCESS);

    const auto r = s.Connect();
    ASSERT_EQ(r.status, NDIS_STATUS_SUCCESS) << r.failedStep;
    ASSERT_TRUE(s.scene.link.completion) << s.scene.link.Text(r.connectMark);
    EXPECT_EQ(s.scene.link.completion->status, 0u) << s.scene.link.Text(r.connectMark);
    ASSERT_TRUE(s.road);
    // Each message of the AP's is taken the first time: WPA2's handshake ends well within
    // the AP's retransmission time of a second. WPA's group message 1, sent under the PTK
    // right after message 4, is not yet taken the first time: its retransmission a second
    // later carries the group-key handshake on.
    ASSERT_TRUE(s.Wait([&] { return s.road->keyOids().size() >= 2 && ap.Station(s.scene.link.stack.own())->keyed; },
                       wpa ? 4000 : 900))
        << s.scene.link.Text(r.connectMark);

    // The handshakes: each message of the AP's taken, the keys set by OID after message 4
    // (pairwise, then WPA2's group key) or WPA's group message 2, each accepted.
    using R = platform::ndis::host::supplicant::RxResult;
    EXPECT_EQ(s.road->results(), wpa ? (std::vector<R>{R::Message1, R::Message3, R::GroupMessage1})
                                     : (std::vector<R>{R::Message1, R::Message3}));
    ASSERT_EQ(s.road->keyOids().size(), 2u);
    for (const auto& k : s.road->keyOids()) EXPECT_EQ(k.result.status, NDIS_STATUS_SUCCESS) << std::hex << k.oid;
    EXPECT_TRUE(ap.Station(s.scene.link.stack.own())->keyed);
    {
      std::lock_guard<std::mutex> g(gReadyLock);
      EXPECT_EQ(gEncryptionReady, 1u);
    }
    // The link came up once the keys were held.
    ASSERT_TRUE(s.scene.link.Last(NDIS_STATUS_LINK_STATE, r.connectMark)) << s.scene.link.Text(r.connectMark);
    dot11::LinkState link;
    std::string error;
    ASSERT_TRUE(dot11::DecodeLinkState(s.scene.link.Last(NDIS_STATUS_LINK_STATE, r.connectMark)->buffer, &link,
                                       &error))
        << error;
    EXPECT_EQ(link.mediaConnectState, dot11::kMediaConnected);

    // Before the keys only EAPOL went, in the clear both ways, each message once; WPA's
    // group-key handshake went protected. The AP dropped nothing.
    size_t eapol = 0, sealed = 0;
    for (const auto& c : s.scene.link.stack.medium().Capture()) {
      if (!IsData(c.bytes)) continue;
      if (IsEapolInTheClear(c.bytes)) eapol++;
      else if (IsProtected(c.bytes)) sealed++;
      else ADD_FAILURE() << "a data frame in the clear that is not EAPOL";
    }
    EXPECT_EQ(eapol, 4u);
    EXPECT_EQ(sealed, wpa ? 2u : 0u);
    EXPECT_EQ(ap.DroppedBeforeKeys(), 0u);

    // Data both ways, protected on the air; each MSDU taken once on each side.
    platform::ndis::host::SendSpec spec;
    for (size_t i = 0; i < kFrames; i++) {
      DataFrameSpec f;
      f.bssid = MacOf(7);
      f.sa = s.scene.link.stack.own();
      f.ethertype = kTest;
      f.payload = std::vector<uint8_t>(64 + i, static_cast<uint8_t>(i));
      spec.frames.push_back(DataFrame(f));
    }
    spec.lists = kFrames;
    s.scene.link.stack.host().Send(spec);
    ASSERT_TRUE(s.Wait([&] { return s.ApMsdus(kTest).size() >= kFrames; }, 2000));
    const auto taken = s.ApMsdus(kTest);
    ASSERT_EQ(taken.size(), kFrames);
    for (size_t i = 0; i < kFrames; i++) {
      EXPECT_TRUE(taken[i].was_protected) << i;
      EXPECT_EQ(taken[i].payload.back(), static_cast<uint8_t>(i)) << i;
    }
    const size_t before = s.scene.link.stack.host().receives().size();
    std::vector<std::vector<uint8_t>> sent;
    for (size_t i = 0; i < kFrames; i++) {
      sent.push_back(ap.SendData(s.scene.link.stack.own(), kTest, std::vector<uint8_t>(40 + i, uint8_t(i))));
      EXPECT_TRUE(IsProtected(sent.back())) << i;
      AssociatedStack::Run(1);
    }
    ASSERT_TRUE(s.Wait([&] { return s.DataReceived(before, kTest).size() >= kFrames; }, 500));
    const auto got = s.DataReceived(before, kTest);
    ASSERT_EQ(got.size(), kFrames);
    for (size_t i = 0; i < kFrames; i++) EXPECT_EQ(got[i].data.size(), 32 + 40 + i) << i;

    // A group rekey: group message 1 and its answer protected, the new group key by OID,
    // group frames go on under it.
    const size_t keysBefore = s.road->keyOids().size();
    const size_t airBefore = s.scene.link.stack.medium().Capture().size();
    ap.RekeyGroup();
    ASSERT_TRUE(s.Wait([&] { return s.road->keyOids().size() > keysBefore; }, 1000));
    EXPECT_EQ(s.road->results().back(), R::GroupMessage1);
    ASSERT_TRUE(s.Wait([&] { return ap.Authenticator()->group().key_id == 2; }, 1000));
    const auto air = s.scene.link.stack.medium().Capture();
    size_t rekeyFrames = 0;
    for (size_t i = airBefore; i < air.size(); i++) {
      if (!IsData(air[i].bytes) || air[i].bytes.size() < 32) continue;
      rekeyFrames++;
      EXPECT_TRUE(IsProtected(air[i].bytes)) << i;
      EXPECT_FALSE(IsEapolInTheClear(air[i].bytes)) << i;
    }
    EXPECT_GE(rekeyFrames, 2u);
    const sim::air::Mac broadcast = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    const size_t groupBefore = s.scene.link.stack.host().receives().size();
    const auto groupFrame = ap.SendData(broadcast, kTest, std::vector<uint8_t>(48, 0x33));
    EXPECT_EQ(groupFrame[24 + 3] >> 6, 2);
    ASSERT_TRUE(s.Wait([&] { return s.DataReceived(groupBefore, kTest).size() >= 1; }, 500));

    EXPECT_EQ(dot11::Disconnect(s.scene.link.stack.host()).status, NDIS_STATUS_SUCCESS);
    AssociatedStack::Run(50);
  }
  for (const auto& v : platform::ndis::Violations()) ADD_FAILURE() << v.call << ": " << v.what;
  platform::ndis::ClearViolations();

  if (!sim::air::Tshark::Available()) GTEST_SKIP() << "tshark is not installed";
  // The association request's RSN (or WPA) element as tshark dissects it.
  const auto element =
      wpa ? sim::air::Tshark::Fields(capture.path(),
                                     {"wlan.wfa.ie.wpa.version", "wlan.wfa.ie.wpa.mcs.type", "wlan.wfa.ie.wpa.ucs.type",
                                      "wlan.wfa.ie.wpa.akms"},
                                     "wlan.fc.type_subtype == 0x0000")
          : sim::air::Tshark::Fields(capture.path(),
                                     {"wlan.rsn.version", "wlan.rsn.pcs.type", "wlan.rsn.akms.type",
                                      "wlan.rsn.capabilities", "wlan.rsn.pmkid.count"},
                                     "wlan.fc.type_subtype == 0x0000");
  ASSERT_FALSE(element.empty());
  // WPA: TKIP group and pairwise, the AKM suite 00-50-F2 type 2 (PSK).
  EXPECT_EQ(element[0], wpa ? (std::vector<std::string>{"1", "2", "2", std::to_string(0x0050F202)})
                            : (std::vector<std::string>{"1", "4", "2", "0x003c", "0"}));
  // Every protected data frame decrypts under the passphrase, and nothing is malformed.
  const std::string options = std::string(" -o wlan.enable_decryption:TRUE -o 'uat:80211_keys:\"wpa-pwd\",\"") +
                              kPassphrase + ":" + kSsid + "\"'";
  const std::string protectedData = sim::air::Tshark::Run(
      "tshark -n -r '" + capture.path() + "'" + options +
      " -Y 'wlan.fc.type == 2 && wlan.fc.protected == 1' -T fields -e frame.number -e llc.type 2>/dev/null");
  size_t rows = 0, decrypted = 0;
  for (size_t at = 0; at < protectedData.size();) {
    const size_t end = protectedData.find('\n', at);
    const std::string line = protectedData.substr(at, end - at);
    at = end == std::string::npos ? protectedData.size() : end + 1;
    if (line.empty()) continue;
    rows++;
    if (line.find('\t') != std::string::npos && line.substr(line.find('\t') + 1).size() > 0) decrypted++;
  }
  EXPECT_GE(rows, 2 * kFrames + 3);
  EXPECT_EQ(decrypted, rows) << protectedData;
  const std::string expert = sim::air::Tshark::Run("tshark -n -q -r '" + capture.path() + "'" + options +
                                                   " -z expert,error 2>/dev/null");
  EXPECT_EQ(expert.find("Malformed"), std::string::npos) << expert;
}

INSTANTIATE_TEST_SUITE_P(Networks, OsPskTest,
                         ::testing::Values(PskCase{"Wpa2Tolvar", sim::device::Family::Tolvar, false},
                                           PskCase{"Wpa2CalvexA", sim::device::Family::CalvexA, false},
                                           PskCase{"Wpa2CalvexC", sim::device::Family::CalvexC, false},
                                           PskCase{"WpaTkipCalvexA", sim::device::Family::CalvexA, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Faults on the air ----------------------------------------------------------------------

// A PSK link up: connected with both keys by OID and the AP holding the station's keys.
void ConnectPsk(SecureScene& s, const dot11::OsSecurityProfile& profile) {
  const auto r = s.Connect(profile);
  ASSERT_EQ(r.status, NDIS_STATUS_SUCCESS) << r.failedStep;
  ASSERT_TRUE(s.scene.link.completion && s.scene.link.completion->status == 0) << s.scene.link.Text(r.connectMark);
  ASSERT_TRUE(s.Wait([&] { return s.road && s.road->keyOids().size() >= 2 && s.ap->Station(s.scene.link.stack.own())->keyed; },
                     4000));
}

// A counter of OID_DOT11_STATISTICS: `field` of the unicast or group MAC counters.
ULONG64 MacCounter(SecureScene& s, bool group, size_t field) {
  const auto r = s.scene.link.stack.host().Query(dot11::kOidStatistics, 256 + 144 * 8);
  EXPECT_EQ(r.status, NDIS_STATUS_SUCCESS);
  const size_t at = (group ? offsetof(DOT11_STATISTICS, MacMcastCounters) : offsetof(DOT11_STATISTICS, MacUcastCounters)) + field;
  ULONG64 v = 0;
  if (r.buffer.size() >= at + 8) std::memcpy(&v, r.buffer.data() + at, 8);
  return v;
}

TEST(OsSecureFaults, AReplayedCcmpFrameIsDroppedAndAFrameInTheClearExcludedAndCounted) {
  SecureScene s(sim::device::Family::CalvexA);
  ASSERT_TRUE(s.ok()) << s.scene.link.stack.error();
  sim::air::ServingAp& ap = s.AddAp(false);
  dot11::OsSecurityProfile p = s.Profile();
  p.excludeUnencrypted = true;
  // EAPOL in the clear stays allowed while no key-mapping key is held.
  p.exemptions = std::vector<dot11::PrivacyExemption>{{0x888E, 2, 1}};
  ASSERT_NO_FATAL_FAILURE(ConnectPsk(s, p));
  const sim::air::Mac own = s.scene.link.stack.own();

  // A frame, then the same frame again (its old packet number): the host takes it once.
  size_t before = s.scene.link.stack.host().receives().size();
  ap.SendData(own, kTest, std::vector<uint8_t>(40, 1));
  ASSERT_TRUE(s.Wait([&] { return s.DataReceived(before, kTest).size() >= 1; }, 500));
  ASSERT_FALSE(ap.ResendLastData().empty());
  ap.SendData(own, kTest, std::vector<uint8_t>(41, 2));
  ASSERT_TRUE(s.Wait([&] { return s.DataReceived(before, kTest).size() >= 2; }, 500));
  AssociatedStack::Run(20);
  auto got = s.DataReceived(before, kTest);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].data.size(), 32u + 41);
  // The lower MAC's replay drop is counted in the OID; the group counters stay clear.
  EXPECT_EQ(MacCounter(s, false, offsetof(DOT11_MAC_FRAME_STATISTICS, ullCCMPReplays)), 1u);
  EXPECT_EQ(MacCounter(s, true, offsetof(DOT11_MAC_FRAME_STATISTICS, ullCCMPReplays)), 0u);
  EXPECT_GE(MacCounter(s, false, offsetof(DOT11_MAC_FRAME_STATISTICS, ullDecryptSuccessCount)), 2u);

  // A data frame in the clear while the keys are held: excluded and counted.
  before = s.scene.link.stack.host().receives().size();
  ap.SendNextDataInClear();
  EXPECT_FALSE(IsProtected(ap.SendData(own, kTest, std::vector<uint8_t>(42, 3))));
  ap.SendData(own, kTest, std::vector<uint8_t>(43, 4));
  ASSERT_TRUE(s.Wait([&] { return s.DataReceived(before, kTest).size() >= 1; }, 500));
  AssociatedStack::Run(20);
  got = s.DataReceived(before, kTest);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].data.size(), 32u + 43);
  EXPECT_EQ(MacCounter(s, false, offsetof(DOT11_MAC_FRAME_STATISTICS, ullWEPExcludedCount)), 1u);
}

TEST(OsSecureFaults, AMichaelFailureIsIndicatedToTheOs) {
  SecureScene s(sim::device::Family::CalvexA);
  ASSERT_TRUE(s.ok()) << s.scene.link.stack.error();
  sim::air::ServingAp& ap = s.AddAp(true);
  ASSERT_NO_FATAL_FAILURE(ConnectPsk(s, s.Profile()));
  const sim::air::Mac own = s.scene.link.stack.own();

  // A bad Michael MIC: the host decodes the indication, naming the AP's pairwise key.
  const size_t mark = s.scene.link.Mark();
  ap.Security().CorruptNextMic();
  ap.SendData(own, kTest, std::vector<uint8_t>(40, 1));
  ASSERT_TRUE(s.Wait([&] { return !dot11::DecodeSecurityIndications(s.scene.link.stack.host().status_log(), mark).micFailures.empty(); },
                     500));
  auto ind = dot11::DecodeSecurityIndications(s.scene.link.stack.host().status_log(), mark);
  EXPECT_TRUE(ind.errors.empty());
  ASSERT_EQ(ind.micFailures.size(), 1u);
  EXPECT_FALSE(ind.micFailures[0].defaultKeyFailure);
  EXPECT_EQ(ind.micFailures[0].peer, MacOf(7));
}

TEST(OsSecureFaults, TwoMichaelFailuresWithin60sKeepTheTkipApAwayFor60s) {
  SecureScene s(sim::device::Family::CalvexA);
  ASSERT_TRUE(s.ok()) << s.scene.link.stack.error();
  sim::air::ServingAp& ccmp = s.AddAp(false, 8, "elsewhere");
  sim::air::ServingAp& tkip = s.AddAp(true);
  ASSERT_NO_FATAL_FAILURE(ConnectPsk(s, s.Profile()));
  const sim::air::Mac own = s.scene.link.stack.own();
  auto associated = [&](sim::air::ServingAp& a) { return a.StateOf(own) == sim::air::StationState::kAssociated; };

  // Two failures 10 s apart: the station leaves the TKIP AP about 150 ms after the second.
  for (int i = 0; i < 2; i++) {
    if (i) AssociatedStack::Run(10000);
    tkip.ClearHeard();
    tkip.Security().CorruptNextMic();
    tkip.SendData(own, kTest, std::vector<uint8_t>(40, uint8_t(i)));
  }
  const uint64_t second = dot11::NowUs();
  ASSERT_TRUE(s.Wait([&] { return !associated(tkip); }, 1000));
  bool left = false;
  for (const auto& h : tkip.Heard()) {
    if (!h.deauth || left) continue;
    left = true;
    const uint64_t atUs = static_cast<uint64_t>(h.time) / 10;
    EXPECT_GE(atUs, second + 145000);
    EXPECT_LE(atUs, second + 200000);
  }
  EXPECT_TRUE(left);

  // Within the 60 s the TKIP AP is no candidate, while the CCMP one may be joined.
  AssociatedStack::Run(1000);
  tkip.ClearHeard();
  const auto refused = s.Connect(s.Profile(), 2000);
  EXPECT_FALSE(s.scene.link.completion && s.scene.link.completion->status == 0) << s.scene.link.Text(refused.connectMark);
  EXPECT_FALSE(associated(tkip));
  for (const auto& h : tkip.Heard()) EXPECT_FALSE(h.assoc) << "an association request within the block";
  dot11::Disconnect(s.scene.link.stack.host());
  AssociatedStack::Run(100);
  s.Target(ccmp, false);
  ASSERT_NO_FATAL_FAILURE(ConnectPsk(s, s.Profile()));
  EXPECT_TRUE(associated(ccmp));
  EXPECT_EQ(dot11::Disconnect(s.scene.link.stack.host()).status, NDIS_STATUS_SUCCESS);

  // After the 60 s it is joinable again.
  AssociatedStack::Run(60000);
  s.Target(tkip, true);
  ASSERT_NO_FATAL_FAILURE(ConnectPsk(s, s.Profile()));
  EXPECT_TRUE(associated(tkip));
}

// ---- WEP --------------------------------------------------------------------------------

const std::vector<uint8_t> kWepKey = {0x0B, 0x1E, 0x31, 0x44, 0x57, 0x6A, 0x7D, 0x90, 0xA3, 0xB6, 0xC9, 0xDC, 0xEF};
constexpr uint32_t kCipherWep = 0x101;

struct WepCase {
  const char* name;
  bool sharedKey;
  bool wrongKey;  // the OS's key differs from the AP's
};

class OsWepTest : public ::testing::TestWithParam<WepCase> {};

// Open system or shared key under a WEP key set by OID before connecting: connected, data
// both ways protected and decrypted by tshark with the key (the shared-key road keeps the
// key it authenticated with); a wrong key fails shared key with status 15.
TEST_P(OsWepTest, ConnectsWithTheOsKeyAndProtectsData) {
  const WepCase& c = GetParam();
  TestCapture capture;
  {
    SecureScene s(sim::device::Family::CalvexA);
    ASSERT_TRUE(s.ok()) << s.scene.link.stack.error();
    sim::air::ServingAp& ap = s.AddWepAp(kWepKey);
    ASSERT_TRUE(s.scene.link.stack.medium().CaptureTo(capture.path()));
    dot11::OsSecurityProfile p;
    p.authAlgorithms = {c.sharedKey ? dot11::kAuthSharedKey : dot11::kAuthOpenSystem};
    p.unicastCiphers = {kCipherWep};
    p.multicastCiphers = {kCipherWep};
    dot11::OsSecurityProfile::WepKey key;
    key.index = 0;
    key.key = kWepKey;
    if (c.wrongKey) key.key.back() ^= 0xFF;
    p.wepKeys = {key};
    const auto r = s.Connect(p, c.wrongKey ? 2000 : 5000);
    ASSERT_EQ(r.status, NDIS_STATUS_SUCCESS) << r.failedStep;

    // Shared key: frame 2's challenge comes back in frame 3 under the key, frame 4 says
    // whether it decrypted to the challenge.
    std::vector<sim::air::AuthFrame> answers;
    for (const auto& f : ap.Answered())
      if (auto a = sim::air::DecodeAuth(f)) answers.push_back(*a);
    if (c.sharedKey) {
      ASSERT_GE(answers.size(), 2u);
      EXPECT_EQ(answers[0].sequence, 2);
      EXPECT_TRUE(answers[0].Challenge());
      EXPECT_EQ(answers[1].sequence, 4);
      EXPECT_EQ(answers[1].status, c.wrongKey ? sim::air::kStatusChallengeFailure : 0);
      bool protectedThird = false;
      for (const auto& h : ap.Heard())
        if (h.auth && h.auth->protectedFrame) protectedThird = true;
      EXPECT_TRUE(protectedThird);
    }
    if (c.wrongKey) {
      EXPECT_FALSE(s.scene.link.completion && s.scene.link.completion->status == 0) << s.scene.link.Text(r.connectMark);
      EXPECT_NE(ap.StateOf(s.scene.link.stack.own()), sim::air::StationState::kAssociated);
      return;
    }
    ASSERT_TRUE(s.scene.link.completion) << s.scene.link.Text(r.connectMark);
    ASSERT_EQ(s.scene.link.completion->status, 0u) << s.scene.link.Text(r.connectMark);
    ASSERT_TRUE(s.Wait([&] { return ap.StateOf(s.scene.link.stack.own()) == sim::air::StationState::kAssociated; }, 100));

    platform::ndis::host::SendSpec spec;
    for (size_t i = 0; i < kFrames; i++) {
      DataFrameSpec f;
      f.bssid = MacOf(7);
      f.sa = s.scene.link.stack.own();
      f.ethertype = kTest;
      f.payload = std::vector<uint8_t>(64 + i, static_cast<uint8_t>(i));
      spec.frames.push_back(DataFrame(f));
    }
    spec.lists = kFrames;
    s.scene.link.stack.host().Send(spec);
    ASSERT_TRUE(s.Wait([&] { return s.ApMsdus(kTest).size() >= kFrames; }, 2000));
    const auto taken = s.ApMsdus(kTest);
    ASSERT_EQ(taken.size(), kFrames);
    for (size_t i = 0; i < kFrames; i++) EXPECT_TRUE(taken[i].was_protected) << i;
    const size_t before = s.scene.link.stack.host().receives().size();
    for (size_t i = 0; i < kFrames; i++) {
      EXPECT_TRUE(IsProtected(ap.SendData(s.scene.link.stack.own(), kTest, std::vector<uint8_t>(40 + i, uint8_t(i)))));
      AssociatedStack::Run(1);
    }
    ASSERT_TRUE(s.Wait([&] { return s.DataReceived(before, kTest).size() >= kFrames; }, 500));
    EXPECT_EQ(s.DataReceived(before, kTest).size(), kFrames);
    EXPECT_EQ(dot11::Disconnect(s.scene.link.stack.host()).status, NDIS_STATUS_SUCCESS);
    AssociatedStack::Run(50);
  }
  for (const auto& v : platform::ndis::Violations()) ADD_FAILURE() << v.call << ": " << v.what;
  platform::ndis::ClearViolations();

  if (!sim::air::Tshark::Available()) GTEST_SKIP() << "tshark is not installed";
  std::string hex;
  for (uint8_t b : kWepKey) {
    char t[3];
    std::snprintf(t, sizeof t, "%02x", b);
    hex += t;
  }
  const std::string options = " -o wlan.enable_decryption:TRUE -o 'uat:80211_keys:\"wep\",\"" + hex + "\"'";
  const std::string rows = sim::air::Tshark::Run("tshark -n -r '" + capture.path() + "'" + options +
                                                 " -Y 'wlan.fc.type == 2 && wlan.fc.protected == 1' -T fields"
                                                 " -e frame.number -e llc.type 2>/dev/null");
  size_t n = 0, decrypted = 0;
  for (size_t at = 0; at < rows.size();) {
    const size_t end = rows.find('\n', at);
    const std::string line = rows.substr(at, end - at);
    at = end == std::string::npos ? rows.size() : end + 1;
    if (line.empty()) continue;
    n++;
    if (line.find('\t') != std::string::npos && line.substr(line.find('\t') + 1).size() > 0) decrypted++;
  }
  EXPECT_EQ(n, 2 * kFrames);
  EXPECT_EQ(decrypted, n) << rows;
}

INSTANTIATE_TEST_SUITE_P(Wep, OsWepTest,
                         ::testing::Values(WepCase{"OpenSystem", false, false}, WepCase{"SharedKey", true, false},
                                           WepCase{"SharedKeyWrongKey", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace e2e
