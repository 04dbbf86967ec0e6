// The serving access point: its management-frame codecs, its answers and their timing,
// per-station state with the frame-class rule, forged and genuine deauthentications,
// beacons.
#include <gtest/gtest.h>
#include <openssl/hmac.h>

#include "platform/sched/sched.h"
#include "sim/air/ap_crypto.h"
#include "sim/air/rx_source.h"
#include "sim/air/sim_ap.h"

namespace {

using namespace sim::air;

constexpr uint8_t kIeRsn = 48, kIeCckm = 156;

const Mac kSta = {0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE};
// Plays two parts: the plain destination in address 3 of Data(), and the forged transmitter or
// BSSID in the deauthentication test. It must differ from both kSta and the AP's BSSID for the
// forged-address checks to mean anything.
const Mac kRogue = {0x02, 0x66, 0x66, 0x66, 0x66, 0x66};
const Mac kBroadcast = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
constexpr uint16_t kChannel = 6;

ApConfig Config() {
  ApConfig c;
  c.channel = kChannel;
  return c;
}

// Reads the BSSID from Config() rather than from ap_, so frames can be addressed before an AP
// exists. It holds only while the tests build their AP from that same Config().
Mac ApBssid() {
  Mac m{};
  const ApConfig c = Config();
  for (int i = 0; i < 6; i++) m[i] = c.bssid[i];
  return m;
}

// The clock moves first and the due work runs after, so an answer due in exactly 1000 us goes out
// within RunUs(1000). The tests that step 999 us and then 1 us rest on this.
void RunUs(uint64_t us) {
  ::sched::AdvanceUs(us);
  ::sched::RunPending();
}

// The fixture keeps one medium, at most one AP and one station that exists only as frames sent
// from kSta. A test calls Make() first, sends with Auth, Assoc or Data, lets the delayed answer go
// with RunUs, then reads ToSta() or the AP's own records.
class ServingApTest : public ::testing::Test {
 protected:
  // The scheduler is shared by the whole process, so its clock and pending work would otherwise
  // carry over from the test before. The AP is not built here because each test chooses its own
  // answers.
  void SetUp() override { ::sched::Reset(); }
  // The new AP is built before the assignment destroys the old one. Loops that make an AP per case
  // therefore call ap_.reset() first, or two APs with one BSSID would be on the medium together.
  void Make(ApAnswers answers = {}) {
    ap_ = std::make_unique<ServingAp>(medium_, Config(), answers);
    ap_->StopBeaconing();
  }
  // A frame from the station; true when the AP acknowledged it.
  bool FromSta(const std::vector<uint8_t>& frame) { return medium_.Send(kChannel, 0x0D, frame); }
  // The result says only that the frame was acknowledged, not that authentication succeeded. The
  // answer is aired later by the scheduler, so a caller needs RunUs before looking for it.
  bool Auth(uint16_t algorithm, uint16_t transaction, const std::vector<Element>& elements = {}) {
    return FromSta(EncodeAuth(ApBssid(), kSta, ApBssid(), seq_++, algorithm, transaction, 0, elements));
  }
  // Sends whatever the station's state is, which lets the class-rule test send it too early. The
  // default elements hold only the SSID; a caller passing its own list replaces the SSID as well
  // and has to add it again.
  bool Assoc(bool reassociation = false, std::vector<Element> elements = {{kIeSsid, {'s', 'i', 'm'}}}) {
    AssocRequest r;
    r.reassociation = reassociation;
    r.capability = 0x0421;
    r.listenInterval = 10;
    r.currentAp = ApBssid();
    r.elements = std::move(elements);
    return FromSta(EncodeAssocRequest(ApBssid(), kSta, ApBssid(), seq_++, r));
  }
  // A ToDS frame: address 1 is the BSSID, address 2 the station and address 3 the final
  // destination. Its sequence number is left at the default, so seq_ does not move.
  bool Data() {
    Frame80211 f;
    f.frameControl = kFcData | kFcToDs;
    f.addr1 = ApBssid();
    f.addr2 = kSta;
    f.addr3 = kRogue;
    f.body = SnapBody(0x0800, 20);
    return FromSta(Build(f));
  }
  // Frames the AP aired to the station since the capture was last cleared.
  std::vector<std::vector<uint8_t>> ToSta() {
    std::vector<std::vector<uint8_t>> out;
    // The 16 bytes cover address 1 at offset 4 and address 2 at offset 10. The station's own
    // frames, broadcasts and frames with a forged transmitter do not match, so tests of those read
    // the capture directly.
    for (const auto& c : medium_.Capture())
      if (c.bytes.size() >= 16 && MacAt(c.bytes, 4) == kSta && MacAt(c.bytes, 10) == ApBssid()) out.push_back(c.bytes);
    return out;
  }
  // There is no length check here: the caller must know that at + 6 bytes are present.
  static Mac MacAt(const std::vector<uint8_t>& b, size_t at) {
    Mac m{};
    for (int i = 0; i < 6; i++) m[i] = b[at + i];
    return m;
  }
  // The 2000 us outlast the default 1 ms delay of the answer. A failed ASSERT leaves only this
  // helper, and the calling test goes on.
  void Authenticate() {
    Auth(0, 1);
    RunUs(2000);
    ASSERT_EQ(ap_->StateOf(kSta), StationState::kAuthenticated);
  }

  // Declared before ap_ so that it is destroyed after it, since the AP is built on a reference to
  // this medium.
  Medium medium_;
  std::unique_ptr<ServingAp> ap_;
  uint16_t seq_ = 0;
};

TEST(MgmtCodec, DecodesAStationsReassociationRequestByteByByte) {
  // Reassociation request: capability 0x0431, listen interval 10, current AP, SSID "ab",
  // rates {0x82}, vendor HT wrapper 00-17-35.
  std::vector<uint8_t> f = {0x20, 0x00, 0x3A, 0x01, 1, 2, 3, 4, 5, 6, 0xA, 0xB, 0xC, 0xD, 0xE, 0xF,
                            1, 2, 3, 4, 5, 6, 0x10, 0x00, 0x31, 0x04, 0x0A, 0x00, 9, 8, 7, 6, 5, 4,
                            0, 2, 'a', 'b', 1, 1, 0x82, 221, 5, 0x00, 0x17, 0x35, 45, 0};
  // The header takes 24 bytes, capability and listen interval 4 more, the current AP bytes 28 to
  // 33, and the elements start at 34. Fields are little-endian: 0x31, 0x04 reads as 0x0431.
  auto r = DecodeAssocRequest(f);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->reassociation);
  EXPECT_EQ(r->capability, 0x0431);
  EXPECT_EQ(r->listenInterval, 10);
  EXPECT_EQ(r->currentAp, (Mac{9, 8, 7, 6, 5, 4}));
  EXPECT_EQ(r->header.addr2, (Mac{0xA, 0xB, 0xC, 0xD, 0xE, 0xF}));
  EXPECT_EQ(r->header.sequenceControl, 0x10);
  EXPECT_EQ(r->ElementIds(), (std::vector<uint8_t>{0, 1, 221}));
  // The vendor body is 00-17-35, 45, 0, so the search is by the three OUI bytes and then the type
  // byte 45 behind them.
  const uint8_t oui[3] = {0x00, 0x17, 0x35};
  ASSERT_NE(r->FindVendor(oui, 45), nullptr);
  EXPECT_EQ(r->Find(0)->body, (std::vector<uint8_t>{'a', 'b'}));
  EXPECT_FALSE(DecodeAssocRequest(std::vector<uint8_t>(f.begin(), f.end() - 1)));  // last element past the end
  // An association request has no current-AP field.
  std::vector<uint8_t> a(f.begin(), f.begin() + 28);
  // The copy stops at byte 28, just before the current-AP address, and the subtype changes from
  // 0x20 to 0x00. The two zero bytes added next must then be read as element id 0 with length 0,
  // not as part of an address.
  a[0] = 0x00;
  a.insert(a.end(), {0, 0});
  auto assoc = DecodeAssocRequest(a);
  ASSERT_TRUE(assoc);
  EXPECT_FALSE(assoc->reassociation);
  EXPECT_EQ(assoc->ElementIds(), (std::vector<uint8_t>{0}));
  EXPECT_TRUE(assoc->Find(0)->body.empty());  // a hidden AP's empty SSID
}

TEST(MgmtCodec, EncodedFramesDecodeAndShortOnesAreRefused) {
  const Mac a = {1, 2, 3, 4, 5, 6}, b = {6, 5, 4, 3, 2, 1};
  // The sequence number sits above the 4-bit fragment number, so 7 is expected as 7 << 4 = 0x70 in
  // the sequence control field.
  auto auth = DecodeAuth(EncodeAuth(a, b, b, 7, 1, 2, 0, {{kIeChallenge, std::vector<uint8_t>(128, 9)}}));
  ASSERT_TRUE(auth);
  EXPECT_EQ(auth->algorithm, 1);
  EXPECT_EQ(auth->sequence, 2);
  EXPECT_EQ(auth->header.sequenceControl, 7 << 4);
  ASSERT_TRUE(auth->Challenge());
  EXPECT_EQ(auth->Challenge()->size(), 128u);
  auto resp = DecodeAssocResponse(EncodeAssocResponse(a, b, b, 1, true, 0x0401, 17, 0, {{kIeRates, {0x82}}}));
  ASSERT_TRUE(resp);
  EXPECT_TRUE(resp->reassociation);
  EXPECT_EQ(resp->status, 17);
  auto deauth = DecodeDeauth(EncodeDeauth(a, b, b, 1, false, 1));
  ASSERT_TRUE(deauth);
  EXPECT_FALSE(deauth->disassociation);
  EXPECT_EQ(deauth->reason, 1);
  auto disassoc = DecodeDeauth(EncodeDeauth(a, b, b, 1, true, 8));
  ASSERT_TRUE(disassoc);
  EXPECT_TRUE(disassoc->disassociation);

  // Short frames, wrong kinds and elements past the end.
  const std::vector<uint8_t> full = EncodeAuth(a, b, b, 0, 0, 1, 0);
  struct Case {
    const char* name;
    std::vector<uint8_t> frame;
  };
  // Claims four body bytes for element 16 but supplies one. The decoder has to refuse the whole
  // frame, not return the fields it could read.
  std::vector<uint8_t> pastEnd = full;
  pastEnd.insert(pastEnd.end(), {16, 4, 1});
  // A complete authentication frame without elements is 30 bytes: a 24-byte header and three
  // 16-bit fields. The cases stop before the fields, one byte short of them, or inside an element;
  // the last is a well-formed frame of another subtype.
  const Case refused[] = {{"HeaderOnly", std::vector<uint8_t>(full.begin(), full.begin() + 24)},
                          {"FiveBodyBytes", std::vector<uint8_t>(full.begin(), full.end() - 1)},
                          {"ElementPastEnd", pastEnd},
                          {"LoneElementByte", [&] { auto f = full; f.push_back(16); return f; }()},
                          {"NotAuthentication", EncodeDeauth(a, b, b, 0, false, 1)}};
  for (const Case& c : refused) EXPECT_FALSE(DecodeAuth(c.frame)) << c.name;
  // The first byte gives the right subtype in both checks, so only the length can refuse them. A
  // deauthentication needs 24 + 2 = 26 bytes and gets 25; an association response needs 24 + 6 =
  // 30 and gets 29.
  EXPECT_FALSE(DecodeDeauth(std::vector<uint8_t>(25, 0xC0)));
  EXPECT_FALSE(DecodeAssocResponse(std::vector<uint8_t>(29, 0x10)));
}

TEST_F(ServingApTest, OpenSystemThenAssociationGivesTheStationItsAid) {
  ApAnswers answers;
  answers.aid = 5;
  Make(answers);
  EXPECT_TRUE(Auth(0, 1));
  RunUs(999);
  EXPECT_TRUE(ToSta().empty());  // 1 ms late by default
  RunUs(1);
  auto frames = ToSta();
  ASSERT_EQ(frames.size(), 1u);
  auto answer = DecodeAuth(frames[0]);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->algorithm, 0);
  EXPECT_EQ(answer->sequence, 2);
  EXPECT_EQ(answer->status, 0);
  EXPECT_EQ(answer->header.addr3, ApBssid());
  EXPECT_EQ(ap_->StateOf(kSta), StationState::kAuthenticated);

  medium_.ClearCapture();
  // A WMM information element asks for the WMM parameters of the answer.
  EXPECT_TRUE(Assoc(false, {{kIeSsid, {}}, {kIeRates, {0x82, 0x84}}, {kIeExtendedRates, {0x6C}}, {kIeHtCapabilities, std::vector<uint8_t>(26, 0)},
                            {kIeVendor, WmmBody(kWmmSubtypeInformation, {0})}}));
  RunUs(1000);
  frames = ToSta();
  ASSERT_EQ(frames.size(), 1u);
  auto resp = DecodeAssocResponse(frames[0]);
  ASSERT_TRUE(resp);
  EXPECT_FALSE(resp->reassociation);
  EXPECT_EQ(resp->status, 0);
  // The AID field on the air has its two top bits set, so AID 5 goes out as 0xC005. The station
  // record below keeps the plain 5.
  EXPECT_EQ(resp->aid, 0xC005);
  std::vector<uint8_t> ids;
  for (const auto& e : resp->elements) ids.push_back(e.id);
  // The response has no SSID element. Extended rates, HT capabilities and WMM were all in the
  // request, and 61, the HT operation element, comes in the answer although the station did not
  // send one.
  EXPECT_EQ(ids, (std::vector<uint8_t>{1, 50, 45, 61, 221}));
  auto station = ap_->Station(kSta);
  ASSERT_TRUE(station);
  EXPECT_EQ(station->state, StationState::kAssociated);
  EXPECT_EQ(station->aid, 5);
  EXPECT_EQ(station->listenInterval, 10);
  // What it heard: the requests decoded, element order kept.
  auto heard = ap_->Heard();
  ASSERT_EQ(heard.size(), 2u);
  ASSERT_TRUE(heard[0].auth);
  ASSERT_TRUE(heard[1].assoc);
  EXPECT_EQ(heard[1].assoc->ElementIds(), (std::vector<uint8_t>{0, 1, 50, 45, 221}));
  EXPECT_EQ(heard[1].assoc->capability, 0x0421);
  // Data is taken now, as from an associated station.
  EXPECT_TRUE(Data());
  ASSERT_EQ(ap_->Msdus().size(), 1u);
  EXPECT_TRUE(ap_->Msdus()[0].from_associated);
  // A null data frame with the power-management bit.
  Frame80211 null;
  // The low byte 0x48 goes first on the air and holds type data with subtype 4; the high byte 0x11
  // is ToDS (0x01) plus power management (0x10).
  null.frameControl = 0x1148;  // null data, ToDS, PM
  null.addr1 = ApBssid();
  null.addr3 = ApBssid();
  null.addr2 = kSta;
  EXPECT_TRUE(FromSta(Build(null)));
  EXPECT_TRUE(ap_->Station(kSta)->powerSave);
  EXPECT_EQ(ap_->Station(kSta)->nullFrames, 1u);
  // A reassociation gets a reassociation response.
  medium_.ClearCapture();
  Assoc(true);
  RunUs(1000);
  ASSERT_EQ(ToSta().size(), 1u);
  EXPECT_TRUE(DecodeAssocResponse(ToSta()[0])->reassociation);
  // The count covers the first association and the reassociation, so associating again adds to the
  // same station record instead of starting a new one.
  EXPECT_EQ(ap_->Station(kSta)->associations, 2u);
}

TEST_F(ServingApTest, SharedKeyGetsAChallengeThenFrameFour) {
  Make();
  Auth(1, 1);
  RunUs(1000);
  auto frames = ToSta();
  ASSERT_EQ(frames.size(), 1u);
  auto two = DecodeAuth(frames[0]);
  ASSERT_TRUE(two && two->Challenge());
  EXPECT_EQ(two->Challenge()->size(), 128u);
  // Frame 2 only hands out the challenge. The station stays unauthenticated until frame 4 goes out
  // with status 0.
  EXPECT_EQ(ap_->StateOf(kSta), StationState::kUnauthenticated);
  EXPECT_TRUE(ap_->Station(kSta)->challengeSent);
  // Frame 3 as WEP would send it (protected; the challenge is not checked).
  std::vector<uint8_t> three = EncodeAuth(ApBssid(), kSta, ApBssid(), 9, 1, 3, 0, {{kIeChallenge, *two->Challenge()}});
  // The flag is defined within the 16-bit frame control field, while byte 1 is that field's high
  // half, hence the shift by 8. Only the flag is set; the body stays readable, and this AP has
  // been given no WEP key.
  three[1] |= kFcProtected >> 8;
  FromSta(three);
  RunUs(1000);
  frames = ToSta();
  ASSERT_EQ(frames.size(), 2u);
  auto four = DecodeAuth(frames[1]);
  ASSERT_TRUE(four);
  EXPECT_EQ(four->sequence, 4);
  EXPECT_EQ(four->status, 0);
  EXPECT_EQ(ap_->StateOf(kSta), StationState::kAuthenticated);
  EXPECT_TRUE(ap_->Heard()[1].auth->protectedFrame);
}

// Shared key under the AP's WEP key: frame 3 as a station sends it (802.11: the IV, key
// id 0, then RC4 under IV || key over the body and its CRC-32 ICV), and frame 4's status.
TEST_F(ServingApTest, SharedKeyUnderAWepKeyChecksTheDecryptedChallenge) {
  const std::vector<uint8_t> apKey = {0x01, 0x02, 0x03, 0x04, 0x05};
  const std::vector<uint8_t> otherKey = {0x01, 0x02, 0x03, 0x04, 0x06};
  // Builds frame 3 in the order WEP needs: ICV over the clear body, RC4 over body and ICV, then
  // the IV in the clear before them. With a 128-byte challenge the body is 6 + 2 + 128 = 136
  // bytes, 140 with the ICV, and the whole frame 24 + 4 + 140 = 168.
  auto wepFrame3 = [&](const std::vector<uint8_t>& key, const std::vector<uint8_t>& challenge, bool encrypt) {
    std::vector<uint8_t> f = EncodeAuth(ApBssid(), kSta, ApBssid(), seq_++, 1, 3, 0, {{kIeChallenge, challenge}});
    if (!encrypt) return f;
    std::vector<uint8_t> body(f.begin() + 24, f.end());
    const uint32_t icv = crypto::Crc32(body.data(), body.size());
    // The ICV goes in least significant byte first: 0x11223344 would be added as 44 33 22 11. It
    // has to be in the body before the cipher runs because it is encrypted too.
    for (int i = 0; i < 4; i++) body.push_back(static_cast<uint8_t>(icv >> (8 * i)));
    const uint8_t iv[3] = {0x10, 0x20, 0x30};
    std::vector<uint8_t> seed(iv, iv + 3);
    seed.insert(seed.end(), key.begin(), key.end());
    crypto::Rc4(seed.data(), seed.size(), body.data(), body.size());
    // Cuts the frame back to its header, which WEP leaves in the clear, and drops the unencrypted
    // body before the encrypted one is added.
    f.resize(24);
    f[1] |= kFcProtected >> 8;
    f.insert(f.end(), {iv[0], iv[1], iv[2], 0x00});
    f.insert(f.end(), body.begin(), body.end());
    return f;
  };
  struct Case {
    const char* name;
    bool wrongKey, alterChallenge, encrypt;
    uint16_t wantStatus;
  };
  const Case cases[] = {
      {"the AP's key and its challenge", false, false, true, 0},
      {"another key: the ICV fails", true, false, true, kStatusChallengeFailure},
      {"one challenge byte changed", false, true, true, kStatusChallengeFailure},
      {"frame 3 in the clear", false, false, false, kStatusChallengeFailure},
  };
  std::vector<uint8_t> firstChallenge;
  for (const Case& c : cases) {
    ::sched::Reset();
    // Each case needs an AP that has seen nothing yet. The old one goes before Make() builds its
    // successor, and the capture is emptied so that ToSta().back() cannot be a frame from an
    // earlier case.
    ap_.reset();
    medium_.ClearCapture();
    Make();
    // A remade AP has no key, so this is repeated for each case. Key id 0 matches the fourth byte
    // that wepFrame3 puts behind the IV.
    ap_->Security().SetKey(true, ApKey{ApCipher::kWep, 0, apKey});
    Auth(1, 1);
    RunUs(1000);
    auto two = DecodeAuth(ToSta().back());
    ASSERT_TRUE(two && two->Challenge()) << c.name;
    std::vector<uint8_t> challenge = *two->Challenge();
    ASSERT_EQ(challenge.size(), 128u) << c.name;
    // The clock and the AP were both started afresh for this case, and the challenge must still
    // differ from the first one.
    if (firstChallenge.empty()) firstChallenge = challenge;
    else EXPECT_NE(challenge, firstChallenge) << c.name << ": each frame 2 has a fresh challenge";
    // The byte changes before encryption, so the ICV is computed over the altered body and fits
    // it. The refusal then comes from comparing the challenge, unlike the wrong-key case, where
    // decryption already fails.
    if (c.alterChallenge) challenge[77] ^= 0x01;
    FromSta(wepFrame3(c.wrongKey ? otherKey : apKey, challenge, c.encrypt));
    RunUs(1000);
    auto four = DecodeAuth(ToSta().back());
    ASSERT_TRUE(four) << c.name;
    EXPECT_EQ(four->sequence, 4) << c.name;
    EXPECT_EQ(four->status, c.wantStatus) << c.name;
    EXPECT_EQ(ap_->StateOf(kSta), c.wantStatus == 0 ? StationState::kAuthenticated : StationState::kUnauthenticated)
        << c.name;
  }
}

// The security elements of each (re)association request, as the AP records them.
TEST_F(ServingApTest, AssociationRequestsSecurityElementsAreRecorded) {
  // RSN: version 1, CCMP group, one CCMP pairwise, one PSK AKM, capabilities, then PMKIDs.
  auto rsnBody = [](uint8_t pmkids, uint8_t claimed) {
    // pmkids is how many PMKIDs are really added and claimed is the count written before them, so
    // the two can disagree. A claimed value of 0xFF leaves out the count field altogether.
    std::vector<uint8_t> b = {1, 0, 0x00, 0x0F, 0xAC, 4, 1, 0, 0x00, 0x0F, 0xAC, 4, 1, 0, 0x00, 0x0F, 0xAC, 2, 0x3C, 0};
    if (claimed == 0xFF) return b;  // ends after the capabilities
    b.insert(b.end(), {claimed, 0});
    for (uint8_t i = 0; i < pmkids; i++)
      for (uint8_t j = 0; j < 16; j++) b.push_back(static_cast<uint8_t>(i * 16 + j));
    return b;
  };
  const std::vector<uint8_t> wpaBody = {0x00, 0x50, 0xF2, 1, 1, 0, 0x00, 0x50, 0xF2, 2,
                                        1, 0, 0x00, 0x50, 0xF2, 2, 1, 0, 0x00, 0x50, 0xF2, 2};
  struct Case {
    const char* name;
    std::vector<Element> elements;
    uint8_t wantId;      // of the recorded element, 0 for none
    size_t wantPmkids;
  };
  // In the third case the count claims 3 PMKIDs, 48 bytes, with only 16 present. Not even the
  // complete one is recorded, yet the element itself is kept and the association succeeds.
  const Case cases[] = {
      {"RSN with two PMKIDs", {{kIeRsn, rsnBody(2, 2)}}, kIeRsn, 2},
      {"RSN without a PMKID list", {{kIeRsn, rsnBody(0, 0xFF)}}, kIeRsn, 0},
      {"RSN whose PMKID count runs past it", {{kIeRsn, rsnBody(1, 3)}}, kIeRsn, 0},
      {"WPA", {{kIeVendor, wpaBody}}, kIeVendor, 0},
      {"none", {}, 0, 0},
  };
  Make();
  Authenticate();
  for (const Case& c : cases) {
    std::vector<Element> elements = {{kIeSsid, {'s', 'i', 'm'}}};
    elements.insert(elements.end(), c.elements.begin(), c.elements.end());
    // The cases run against one AP and one station record, so each request must replace what the
    // last one left. The final case, without a security element, shows that the WPA element
    // recorded before it is cleared.
    Assoc(true, elements);
    RunUs(1000);
    const ApStation s = *ap_->Station(kSta);
    if (c.wantId) {
      // The record is expected to keep the id and length bytes too. For two PMKIDs the body is 20
      // + 2 + 32 = 54 bytes, so the recorded element is 56 bytes long and begins 48, 54.
      std::vector<uint8_t> whole = {c.wantId, static_cast<uint8_t>(c.elements[0].body.size())};
      whole.insert(whole.end(), c.elements[0].body.begin(), c.elements[0].body.end());
      EXPECT_EQ(s.securityElement, whole) << c.name;
    } else {
      EXPECT_TRUE(s.securityElement.empty()) << c.name;
    }
    ASSERT_EQ(s.pmkids.size(), c.wantPmkids) << c.name;
    // PMKID i is filled with i * 16 + j, so its last byte is 15 for the first and 31 for the
    // second. Checking that byte catches a list read from a wrong offset or in a wrong order.
    for (size_t i = 0; i < c.wantPmkids; i++) EXPECT_EQ(s.pmkids[i][15], i * 16 + 15) << c.name;
    EXPECT_TRUE(s.cckmElement.empty()) << c.name;
    EXPECT_EQ(s.state, StationState::kAssociated) << c.name;
  }
}

// CCKM: the element's MIC is HMAC-MD5 under the KRK over the station's address, the BSSID,
// its RSN element, the timestamp and the request number (the first 8 bytes).
TEST_F(ServingApTest, ACckmApAcceptsOnlyReassociationsProvingTheKrk) {
  const std::array<uint8_t, 16> krk = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  const std::vector<uint8_t> rsnBody = {1, 0, 0x00, 0x0F, 0xAC, 2, 1, 0, 0x00, 0x0F, 0xAC, 2,
                                        1, 0, 0x00, 0x40, 0x96, 0, 0, 0};
  // The MIC input is 6 + 6 address bytes, the 22-byte RSN element with its id and length, and 12
  // bytes of timestamp and request number: 46 in all. The element body comes to 4 + 8 + 4 + 8 = 24
  // bytes.
  auto cckm = [&](const std::array<uint8_t, 16>& key, uint32_t request) {
    std::vector<uint8_t> input(kSta.begin(), kSta.end());
    const Mac bssid = ApBssid();
    input.insert(input.end(), bssid.begin(), bssid.end());
    input.insert(input.end(), {kIeRsn, static_cast<uint8_t>(rsnBody.size())});
    input.insert(input.end(), rsnBody.begin(), rsnBody.end());
    std::vector<uint8_t> body = {0x00, 0x40, 0x96, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x08};
    for (int i = 0; i < 4; i++) body.push_back(static_cast<uint8_t>(request >> (8 * i)));
    // Skips the first four bytes, OUI and type, which the MIC does not cover. This must come
    // before the digest is added to body, or the MIC would cover itself.
    input.insert(input.end(), body.begin() + 4, body.end());
    uint8_t digest[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    HMAC(EVP_md5(), key.data(), 16, input.data(), input.size(), digest, &n);
    body.insert(body.end(), digest, digest + 8);
    return body;
  };
  std::array<uint8_t, 16> otherKrk = krk;
  otherKrk[0] ^= 0x80;
  Make();
  Authenticate();
  ap_->SetKrk(kSta, krk);
  struct Case {
    const char* name;
    std::vector<uint8_t> element;
    uint16_t wantStatus;
  };
  // The request number rises from case to case, so a refusal cannot be put down to a repeated
  // number. Cutting to 20 of 24 bytes leaves only half of the MIC.
  const Case cases[] = {
      {"request 2 under the KRK", cckm(krk, 2), kStatusSuccess},
      {"request 3 under the KRK", cckm(krk, 3), kStatusSuccess},
      {"under another KRK", cckm(otherKrk, 4), kStatusUnspecifiedFailure},
      {"cut short", [&] { auto e = cckm(krk, 5); e.resize(20); return e; }(), kStatusUnspecifiedFailure},
  };
  for (const Case& c : cases) {
    medium_.ClearCapture();
    Assoc(true, {{kIeSsid, {'s', 'i', 'm'}}, {kIeRsn, rsnBody}, {kIeCckm, c.element}});
    RunUs(1000);
    auto resp = DecodeAssocResponse(ToSta().back());
    ASSERT_TRUE(resp) << c.name;
    EXPECT_EQ(resp->status, c.wantStatus) << c.name;
    const ApStation s = *ap_->Station(kSta);
    // The element is recorded with its id and length even when the request is refused: 26 bytes
    // for a whole one, 22 for the one cut short.
    EXPECT_EQ(s.cckmElement.size(), 2 + c.element.size()) << c.name;
    if (c.wantStatus == kStatusSuccess) {
      ASSERT_TRUE(s.cckm) << c.name;
      EXPECT_TRUE(s.cckm->mic_ok) << c.name;
      // Byte 12 is the lowest byte of the little-endian request number, which is the whole value
      // for numbers as small as 2 and 3.
      EXPECT_EQ(s.cckm->request_number, c.element[12]) << c.name;
    }
  }
}

TEST_F(ServingApTest, RefusalsCarryTheChosenStatus) {
  struct Case {
    const char* name;
    uint16_t authStatus, auth4Status, assocStatus, algorithm;
    uint16_t wantStatus;  // of the last answer
    StationState wantState;
  };
  // Three cases refuse through a status set in the AP's answers. UnknownAlgorithm sets none: the
  // AP has to produce 13 by itself for algorithm 3.
  const Case cases[] = {
      {"AuthRefused13", 13, 0, 0, 0, 13, StationState::kUnauthenticated},
      {"UnknownAlgorithm", 0, 0, 0, 3, 13, StationState::kUnauthenticated},
      {"SharedKeyFrameFourRefused", 0, 15, 0, 1, 15, StationState::kUnauthenticated},
      {"ApFull17", 0, 0, 17, 0, 17, StationState::kAuthenticated},
  };
  for (const Case& c : cases) {
    ::sched::Reset();
    ap_.reset();
    medium_.ClearCapture();
    ApAnswers a;
    a.authStatus = c.authStatus;
    a.auth4Status = c.auth4Status;
    a.assocStatus = c.assocStatus;
    Make(a);
    Auth(c.algorithm, 1);
    RunUs(1000);
    // Shared key needs a second round trip. Frame 3 goes without a challenge and in the clear,
    // which this AP without a WEP key does not hold against it, so auth4Status alone decides frame
    // 4.
    if (c.algorithm == 1) {
      Auth(1, 3);
      RunUs(1000);
    }
    // The state reached picks which answer is checked. Should a case end up in the wrong branch,
    // the comparison with wantState after it still reports that.
    if (ap_->StateOf(kSta) == StationState::kAuthenticated) {
      Assoc();
      RunUs(1000);
      auto resp = DecodeAssocResponse(ToSta().back());
      ASSERT_TRUE(resp) << c.name;
      EXPECT_EQ(resp->status, c.wantStatus) << c.name;
      EXPECT_EQ(resp->aid, 0) << c.name;
    } else {
      auto auth = DecodeAuth(ToSta().back());
      ASSERT_TRUE(auth) << c.name;
      EXPECT_EQ(auth->status, c.wantStatus) << c.name;
    }
    EXPECT_EQ(ap_->StateOf(kSta), c.wantState) << c.name;
  }
}

TEST_F(ServingApTest, AnswersGoAfterTheirDelayOrNever) {
  ApAnswers a;
  a.auth2.delayUs = 300000;
  a.assoc.never = true;
  Make(a);
  Auth(0, 1);
  RunUs(299999);
  EXPECT_TRUE(ToSta().empty());
  EXPECT_EQ(ap_->StateOf(kSta), StationState::kUnauthenticated);  // changes when the answer goes
  RunUs(1);
  ASSERT_EQ(ToSta().size(), 1u);
  Assoc();
  // Five seconds is far beyond the other delays here. The capture was not cleared, so the one
  // frame still counted is the authentication answer.
  RunUs(5000000);
  EXPECT_EQ(ToSta().size(), 1u);
  EXPECT_EQ(ap_->StateOf(kSta), StationState::kAuthenticated);
  EXPECT_EQ(ap_->Heard().size(), 2u);  // the request was still heard
}

TEST_F(ServingApTest, NeverAckingTakesNothing) {
  Make();
  ap_->SetMode(AccessPoint::Mode::kNeverAck);
  EXPECT_FALSE(Auth(0, 1));
  RunUs(10000);
  EXPECT_TRUE(ToSta().empty());
  EXPECT_TRUE(ap_->Heard().empty());
}

TEST_F(ServingApTest, FramesOfAClassTheStationHasNotReachedAreDroppedAndNoticed) {
  Make();
  // Unauthenticated: an association request (class 2) gets deauthentication 6, data
  // (class 3) deauthentication 7.
  EXPECT_TRUE(Assoc());
  // Both frames are acknowledged although their class is refused: the acknowledgement says the
  // frame arrived, not that it was accepted.
  EXPECT_TRUE(Data());
  RunUs(1000);
  auto frames = ToSta();
  ASSERT_EQ(frames.size(), 2u);
  auto d6 = DecodeDeauth(frames[0]), d7 = DecodeDeauth(frames[1]);
  ASSERT_TRUE(d6 && d7);
  EXPECT_FALSE(d6->disassociation);
  EXPECT_EQ(d6->reason, kReasonClass2FromUnauthenticated);
  EXPECT_FALSE(d7->disassociation);
  EXPECT_EQ(d7->reason, kReasonClass3FromUnassociated);
  EXPECT_EQ(ap_->StateOf(kSta), StationState::kUnauthenticated);
  EXPECT_TRUE(ap_->Heard()[0].dropped);
  // Authenticated, not associated: data gets disassociation 7 and is not taken.
  Authenticate();
  medium_.ClearCapture();
  Data();
  // No RunUs comes between the data frame and this check: the notice is aired while the frame is
  // being received, not after a delay like the authentication answer.
  auto dis = DecodeDeauth(ToSta().at(0));
  ASSERT_TRUE(dis);
  EXPECT_TRUE(dis->disassociation);
  EXPECT_EQ(dis->reason, kReasonClass3FromUnassociated);
  EXPECT_TRUE(ap_->Msdus().empty());
  // Counts the association request and the data frame sent while unauthenticated, plus the data
  // frame just sent. Both classes of error share the one counter.
  EXPECT_EQ(ap_->DroppedByClass(), 3u);
  // Without the notice the frame is only dropped.
  ApAnswers quiet;
  quiet.noticeClassErrors = false;
  ap_->SetAnswers(quiet);
  medium_.ClearCapture();
  Data();
  EXPECT_TRUE(ToSta().empty());
  EXPECT_EQ(ap_->DroppedByClass(), 4u);
}

TEST_F(ServingApTest, StationsDeauthenticationAndDisassociationMoveItBack) {
  Make();
  // Places the station in the state directly, without the exchange, so the AP's list of heard
  // frames starts empty and holds just the two frames sent below.
  ap_->SetStationState(kSta, StationState::kAssociated);
  FromSta(EncodeDeauth(ApBssid(), kSta, ApBssid(), 1, true, 8));
  EXPECT_EQ(ap_->StateOf(kSta), StationState::kAuthenticated);
  FromSta(EncodeDeauth(ApBssid(), kSta, ApBssid(), 2, false, 3));
  EXPECT_EQ(ap_->StateOf(kSta), StationState::kUnauthenticated);
  auto heard = ap_->Heard();
  ASSERT_EQ(heard.size(), 2u);
  ASSERT_TRUE(heard[1].deauth);
  EXPECT_EQ(heard[1].deauth->reason, 3);
}

TEST_F(ServingApTest, ForgedDeauthenticationsCarryTheForgedAddressesAndLeaveTheApAlone) {
  Make();
  ap_->SetStationState(kSta, StationState::kAssociated);
  // The third argument replaces the transmitter and the fourth the BSSID. Either one being forged
  // is enough for the AP to leave its own record of the station unchanged.
  auto forged = DecodeDeauth(ap_->SendDeauthentication(kSta, 1, kRogue));
  ASSERT_TRUE(forged);
  EXPECT_EQ(forged->header.addr2, kRogue);
  EXPECT_EQ(forged->header.addr3, ApBssid());
  auto forgedBssid = DecodeDeauth(ap_->SendDisassociation(kSta, 1, std::nullopt, kRogue));
  ASSERT_TRUE(forgedBssid);
  EXPECT_EQ(forgedBssid->header.addr2, ApBssid());
  EXPECT_EQ(forgedBssid->header.addr3, kRogue);
  EXPECT_EQ(ap_->StateOf(kSta), StationState::kAssociated);
  // Its own: the state goes with it; broadcast reaches every station.
  ap_->SendDisassociation(kSta, 8);
  EXPECT_EQ(ap_->StateOf(kSta), StationState::kAuthenticated);
  auto all = DecodeDeauth(ap_->SendDeauthentication(kBroadcast, 1));
  ASSERT_TRUE(all);
  EXPECT_EQ(all->header.addr1, kBroadcast);
  EXPECT_EQ(ap_->StateOf(kSta), StationState::kUnauthenticated);
  // All four went on the air.
  size_t aired = 0;
  // DecodeDeauth returns a value for both kinds and nothing for other frames, so each match adds
  // 1. ToSta() would miss the forged transmitter and the broadcast.
  for (const auto& c : medium_.Capture()) aired += DecodeDeauth(c.bytes).has_value();
  EXPECT_EQ(aired, 4u);
}

TEST_F(ServingApTest, BeaconsEveryIntervalUntilStopped) {
  // Built directly because Make() would stop the beacons at once.
  ap_ = std::make_unique<ServingAp>(medium_, Config());
  // The interval is 102400 us and 10 * 102400 = 1024000. Exactly ten are expected, so starting
  // does not air one in addition to those at the intervals.
  RunUs(1024000);  // ten beacon intervals
  EXPECT_EQ(ap_->BeaconsSent(), 10u);
  size_t beacons = 0;
  for (const auto& c : medium_.Capture())
    if (c.bytes.size() > 24 && c.bytes[0] == 0x80 && MacAt(c.bytes, 16) == ApBssid()) beacons++;
  EXPECT_EQ(beacons, 10u);
  ap_->StopBeaconing();
  RunUs(1024000);
  EXPECT_EQ(ap_->BeaconsSent(), 10u);
  ap_->StartBeaconing();
  RunUs(102400);
  EXPECT_EQ(ap_->BeaconsSent(), 11u);
  // A changed field shows in the next beacon; BSSID and channel stay.
  ap_->UpdateConfig([](ApConfig& c) {
    c.ssid = {'n', 'e', 'w'};
    c.channel = 11;
  });
  medium_.ClearCapture();
  RunUs(102400);
  const auto last = medium_.Capture();
  ASSERT_EQ(last.size(), 1u);
  EXPECT_EQ(last[0].channel, kChannel);
  EXPECT_EQ(MacAt(last[0].bytes, 16), ApBssid());
  // A beacon's elements start at 36: the 24-byte header, then timestamp (8), beacon interval (2)
  // and capability (2). The SSID is the first of them.
  auto e = ParseElements(last[0].bytes, 36);
  ASSERT_TRUE(e);
  EXPECT_EQ((*e)[0].body, (std::vector<uint8_t>{'n', 'e', 'w'}));
}

}  // namespace

// ---- Several APs from named fields ----------------------------------------------------------

namespace {

using namespace sim::air;

const Mac kA = {0x00, 0x0A, 0x00, 0x00, 0x00, 0x01}, kB = {0x00, 0x0B, 0x00, 0x00, 0x00, 0x02},
          kC = {0x00, 0x0C, 0x00, 0x00, 0x00, 0x03};

// If parsing fails the EXPECT reports it and the caller gets an empty list, so the element then
// shows up as not found instead of an empty optional being read.
std::vector<Element> BeaconElements(const ApConfig& c) {
  auto e = ParseElements(SimAccessPoint(c).Beacon(0x12345), 36);
  EXPECT_TRUE(e);
  return e.value_or(std::vector<Element>{});
}
// Returns the first match, or null. With a vendorType it also compares the third OUI byte and the
// type behind it: (221, 2, 0xF2) finds 00-50-F2 type 2. The pointer leads into es, so with a
// temporary list it may be used only within the same statement.
const Element* FindIn(const std::vector<Element>& es, uint8_t id, int vendorType = -1, uint8_t oui2 = 0) {
  for (const auto& e : es)
    if (e.id == id && (vendorType < 0 || (e.body.size() >= 4 && e.body[2] == oui2 && e.body[3] == vendorType)))
      return &e;
  return nullptr;
}
// The capability field is the last fixed one of the beacon, at 24 + 8 + 2 = 34, low byte first.
uint16_t Capability(const ApConfig& c) {
  const auto f = SimAccessPoint(c).Beacon(1);
  return static_cast<uint16_t>(f[34] | f[35] << 8);
}

TEST(NamedAps, FieldsBecomeTheirElements) {
  ApConfig five = NamedAp("five", kA, 36);
  auto e = BeaconElements(five);
  ASSERT_NE(FindIn(e, 3), nullptr);
  EXPECT_EQ(FindIn(e, 3)->body, (std::vector<uint8_t>{36}));
  EXPECT_EQ(FindIn(e, 1)->body, (std::vector<uint8_t>{0x8C, 0x12, 0x98, 0x24, 0xB0, 0x48, 0x60, 0x6C}));
  EXPECT_EQ(FindIn(e, 42), nullptr);
  EXPECT_EQ(FindIn(e, 50), nullptr);

  ApConfig any = NamedAp("Any", kB, 1);
  EXPECT_EQ(FindIn(BeaconElements(any), 0)->body, (std::vector<uint8_t>{'A', 'n', 'y'}));
  ApConfig hidden = NamedAp("secret", kB, 1);
  hidden.hidden = true;
  EXPECT_TRUE(FindIn(BeaconElements(hidden), 0)->body.empty());
  // Hiding empties the SSID in beacons only; the probe response still carries all six characters
  // of "secret".
  auto probe = ParseElements(SimAccessPoint(hidden).ProbeResponse(1, kSta.data()), 36);
  ASSERT_TRUE(probe);
  EXPECT_EQ(FindIn(*probe, 0)->body.size(), 6u);

  ApConfig loaded = NamedAp("load", kC, 11);
  loaded.bssLoad = ApConfig::BssLoad{0x0102, 200, 0x0304};
  loaded.ccxVersion = 4;
  loaded.rsn = true;
  loaded.wmm = true;
  loaded.ht = 1;
  loaded.timBitmap = 0x22;
  loaded.timMulticast = true;
  loaded.dtimPeriod = 3;
  e = BeaconElements(loaded);
  ASSERT_NE(FindIn(e, 11), nullptr);
  EXPECT_EQ(FindIn(e, 11)->body, (std::vector<uint8_t>{0x02, 0x01, 200, 0x04, 0x03}));
  ASSERT_NE(FindIn(e, 221, 3, 0x96), nullptr);
  EXPECT_EQ(FindIn(e, 221, 3, 0x96)->body, (std::vector<uint8_t>{0x00, 0x40, 0x96, 3, 4}));
  ASSERT_NE(FindIn(e, 48), nullptr);
  ASSERT_NE(FindIn(e, 221, 2, 0xF2), nullptr);
  ASSERT_NE(FindIn(e, 45), nullptr);
  EXPECT_EQ(FindIn(e, 61)->body[0], 11);
  // Byte 0 is the DTIM count, which changes from beacon to beacon and is not checked. The period,
  // the multicast bit (bit 0 of the bitmap control) and the bitmap byte follow it.
  const auto tim = FindIn(e, 5)->body;
  EXPECT_EQ(tim[1], 3);
  EXPECT_EQ(tim[2], 1);
  EXPECT_EQ(tim[3], 0x22);
  EXPECT_EQ(Capability(loaded), 0x0011);  // ESS, privacy for RSN
  ApConfig wpa = NamedAp("wpa", kC, 11);
  wpa.wpa = true;
  EXPECT_NE(FindIn(BeaconElements(wpa), 221, 1, 0xF2), nullptr);
  // An explicit capability is used as it stands: 0x0421 has no privacy bit (0x0010) although WPA
  // is on.
  wpa.capability = 0x0421;
  EXPECT_EQ(Capability(wpa), 0x0421);
}

TEST(NamedAps, SecurityElementsAreLaidOutAsTheStandardHasThem) {
  ApConfig c = NamedAp("sec", kA, 6);
  c.rsnElement = ApSecurityElement::Rsn(4, 2, true);
  c.wpaElement = ApSecurityElement::Wpa(2, 1);
  // Replaces only the group suite, so the body mixes OUIs: 00-40-96 for the group, 00-50-F2 for
  // the pairwise cipher and the key management.
  c.wpaElement->group = CcxSuite(2);
  c.aironetFlags = 0x18;
  c.wps = true;
  auto e = BeaconElements(c);
  ASSERT_NE(FindIn(e, 48), nullptr);
  EXPECT_EQ(FindIn(e, 48)->body, (std::vector<uint8_t>{1, 0, 0x00, 0x0F, 0xAC, 4, 1, 0, 0x00, 0x0F, 0xAC, 4, 1, 0,
                                                       0x00, 0x0F, 0xAC, 2, 0x01, 0x00}));
  ASSERT_NE(FindIn(e, 221, 1, 0xF2), nullptr);
  EXPECT_EQ(FindIn(e, 221, 1, 0xF2)->body, (std::vector<uint8_t>{0x00, 0x50, 0xF2, 1, 1, 0, 0x00, 0x40, 0x96, 2, 1, 0,
                                                                0x00, 0x50, 0xF2, 2, 1, 0, 0x00, 0x50, 0xF2, 1}));
  ASSERT_NE(FindIn(e, 133), nullptr);
  EXPECT_EQ(FindIn(e, 133)->body.size(), 30u);
  EXPECT_EQ(FindIn(e, 133)->body[8], 0x18);  // byte 10 of the element
  EXPECT_NE(FindIn(e, 221, 4, 0xF2), nullptr);
  EXPECT_EQ(Capability(c) & 0x0010, 0x0010);

  // Faults: a count other than the list's, bytes cut off, an element ending early.
  ApSecurityElement lying = ApSecurityElement::Rsn(4, 2);
  // Changes the number written, not the list: the body shows a count of 0 with one suite still
  // behind it. The cut then takes 3 of the 20 bytes, the key management suite's type and both
  // capability bytes.
  lying.pairwiseCount = 0;
  lying.cut = 3;
  EXPECT_EQ(lying.Body(), (std::vector<uint8_t>{1, 0, 0x00, 0x0F, 0xAC, 4, 0, 0, 0x00, 0x0F, 0xAC, 4, 1, 0, 0x00, 0x0F,
                                                0xAC}));
  // Fields that are not set end the body early, so a group suite alone gives 2 + 4 = 6 bytes and a
  // version alone gives 2.
  ApSecurityElement groupOnly;
  groupOnly.group = RsnSuite(2);
  EXPECT_EQ(groupOnly.Body(), (std::vector<uint8_t>{1, 0, 0x00, 0x0F, 0xAC, 2}));
  ApSecurityElement versionOnly;
  versionOnly.version = 0;
  EXPECT_EQ(versionOnly.Body(), (std::vector<uint8_t>{0, 0}));
}

TEST(NamedAps, ASceneBeaconsEachApOnItsChannel) {
  ::sched::Reset();
  Medium medium;
  ApScene scene(medium);
  scene.Add(NamedAp("one", kA, 1));
  scene.Add(NamedAp("six", kB, 6));
  scene.Add(NamedAp("five", kC, 40));
  ASSERT_NE(scene.Find(kB), nullptr);
  EXPECT_EQ(scene.Find(kB)->Channel(), 6);
  EXPECT_EQ(scene.Find({}), nullptr);
  RunUs(102400);
  std::map<Mac, std::pair<uint16_t, uint32_t>> seen;  // bssid -> channel, rate
  for (const auto& c : medium.Capture()) {
    Mac bssid{};
    for (int i = 0; i < 6; i++) bssid[i] = c.bytes[16 + i];
    // A second beacon from the same AP would overwrite its entry unnoticed, which is why the
    // capture's size is checked at the end as well.
    seen[bssid] = {c.channel, c.rate};
  }
  EXPECT_EQ(seen[kA], (std::pair<uint16_t, uint32_t>{1, 0x20A}));
  EXPECT_EQ(seen[kB], (std::pair<uint16_t, uint32_t>{6, 0x20A}));
  EXPECT_EQ(seen[kC], (std::pair<uint16_t, uint32_t>{40, 0x0D}));
  EXPECT_EQ(medium.Capture().size(), 3u);
}

}  // namespace

// ---- Through the microcode's transmit model --------------------------------------------------

namespace {

using namespace sim::air;

// An authentication frame as the driver queues it: TxCommand (frame length, ACK flag,
// rate, no time limit, 3 retries), then the 24-byte header and the 6-byte body.
sim::device::TxDma::Frame QueuedAuth() {
  const std::vector<uint8_t> frame = EncodeAuth(ApBssid(), kSta, ApBssid(), 3, 0, 1, 0);
  sim::device::TxDma::Frame f;
  f.queue = 9;
  // The 56 command bytes start as zeros, so fields not set below read as 0. The 30-byte frame goes
  // behind them, 86 bytes in all, and the length at offset 0 counts the frame alone.
  f.command.assign(56, 0);
  Put16(f.command, 0, static_cast<uint32_t>(frame.size()));
  Put32(f.command, 4, 0x8);
  Put32(f.command, 12, 0x0D);
  Put32(f.command, 40, 0xFFFFFFFF);
  f.command[49] = 3;
  Append(f.command, frame);
  return f;
}

TEST(ServingApOnTheAir, TheTransmitModelDeliversToItAndNeverAckingGives0x83) {
  ::sched::Reset();
  Medium medium;
  ServingAp ap(medium, Config());
  ap.StopBeaconing();
  // The model asks for the channel through this callback. It has to be the AP's channel for the
  // frame to reach it.
  TransmitModel model(medium, [] { return kChannel; });
  auto a = model.Answer(QueuedAuth());
  EXPECT_EQ(a.status, kStatusDelivered);
  ::sched::AdvanceUs(1000);
  ::sched::RunPending();
  ASSERT_EQ(ap.Heard().size(), 1u);
  EXPECT_EQ(ap.StateOf(kSta), StationState::kAuthenticated);
  ap.SetMode(AccessPoint::Mode::kNeverAck);
  a = model.Answer(QueuedAuth());
  EXPECT_EQ(a.status, 0x83);
  // All 3 retries allowed by the command's byte 49 are used up before the model gives up, and the
  // AP's list of heard frames does not grow.
  EXPECT_EQ(a.retries, 3);
  EXPECT_EQ(ap.Heard().size(), 1u);
}

}  // namespace
