// The simulated APs' QoS dialects: beacons and probe responses per dialect, records in
// any order, the count, the answer to a station that asks for QoS, the ad hoc peer's QoS,
// and tshark's reading of the encodings.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>

#include "platform/sched/sched.h"
#include "sim/air/ibss_peer.h"
#include "sim/air/sim_ap.h"
#include "sim/air/tshark.h"

namespace {

using namespace sim::air;

// The MAC header, then the fixed fields of a beacon or probe response: an 8-byte timestamp, a
// 2-byte interval and the 2-byte capability. Elements start at byte 36.
constexpr size_t kHeader = 24, kFixed = 12;
const Mac kSta = {0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE};

// Reads the last two fixed bytes, low byte first. The frame must have at least 36 bytes, as
// nothing checks the index.
uint16_t CapabilityOf(const std::vector<uint8_t>& frame) {
  return static_cast<uint16_t>(frame[kHeader + 10] | frame[kHeader + 11] << 8);
}

// A list that does not parse comes back empty, so a malformed frame looks to the tests like one
// without elements.
std::vector<Element> ElementsOf(const std::vector<uint8_t>& frame) {
  auto e = ParseElements(frame, kHeader + kFixed);
  return e ? *e : std::vector<Element>{};
}

// The first match wins. The pointer refers into the vector passed in, which must outlive it and
// stay unchanged.
const Element* Find(const std::vector<Element>& elements, uint8_t id) {
  for (const Element& e : elements)
    if (e.id == id) return &e;
  return nullptr;
}

// The settings behind the expected bytes below: count 5 with U-APSD gives the WMM QoS info 0x85
// (0x80 | 5), and ACM is set on access category 3 alone.
ApQos Dialect(ApQosDialect d) {
  ApQos q;
  q.dialect = d;
  q.count = 5;
  q.uapsd = true;
  q.ac[3].acm = true;
  return q;
}

// The four records of an element body that carries them from `at`, decoded by ACI.
ApAcRecords RecordsAt(const Element& e, size_t at) {
  // `at` must not exceed the body size, or the unsigned subtraction wraps; callers assert the size
  // first.
  auto r = DecodeAcParameterRecords(e.body.data() + at, e.body.size() - at);
  // ASSERT cannot be used in a function that returns a value, so a failed decode is reported and
  // default records go back to the caller.
  EXPECT_TRUE(r);
  return r ? *r : ApAcRecords{};
}

TEST(ApQosDialects, BeaconsAndProbeResponsesCarryEachDialectsElements) {
  const uint8_t to[6] = {0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE};
  struct Case {
    ApQosDialect dialect;
    bool countOnly;
    // 0x0A00 is the QoS bit (0x0200) together with the APSD bit (0x0800).
    uint16_t capabilityBits;       // of beacons and probe responses
    int beaconEdca, beaconQosCap;  // element counts in the beacon
    int beaconWmmInfo, beaconWmmParameter, wmmSa;
  } cases[] = {
      {ApQosDialect::kNone, false, 0, 0, 0, 0, 0, 0},
      {ApQosDialect::kDot11e, false, 0x0A00, 1, 0, 0, 0, 0},
      {ApQosDialect::kDot11e, true, 0x0A00, 0, 1, 0, 0, 0},
      {ApQosDialect::kWmm, false, 0, 0, 0, 0, 1, 0},
      {ApQosDialect::kWmm, true, 0, 0, 0, 1, 0, 0},
      {ApQosDialect::kWmmSa, false, 0, 0, 0, 0, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.dialect) * 10 + c.countOnly);
    ApConfig config;
    // The configuration is complete before the AP is built from it, and a new AP serves each case.
    config.qos = Dialect(c.dialect);
    config.qos.beaconCountOnly = c.countOnly;
    SimAccessPoint ap(config);
    const auto beacon = ap.Beacon(0);
    const auto probe = ap.ProbeResponse(0, to);
    EXPECT_EQ(CapabilityOf(beacon) & 0x0A00, c.capabilityBits);
    EXPECT_EQ(CapabilityOf(probe) & 0x0A00, c.capabilityBits);
    const auto b = ElementsOf(beacon), p = ElementsOf(probe);
    int edca = 0, qosCap = 0;
    // Each comparison adds 0 or 1, so a duplicated element would show as a count of 2.
    for (const Element& e : b) edca += e.id == kIeEdcaParameterSet, qosCap += e.id == kIeQosCapability;
    EXPECT_EQ(edca, c.beaconEdca);
    EXPECT_EQ(qosCap, c.beaconQosCap);
    // FindWmm only tells presence, so the 0 and 1 columns are compared as yes or no here.
    EXPECT_EQ(FindWmm(b, kWmmSubtypeInformation) != nullptr, c.beaconWmmInfo == 1);
    EXPECT_EQ(FindWmm(b, kWmmSubtypeParameter) != nullptr, c.beaconWmmParameter == 1);
    EXPECT_EQ(FindWmm(b, kWmmSubtypeSa) != nullptr, c.wmmSa == 1);
    // Probe responses always carry the full set; the QoS info is the count (and U-APSD
    // in WMM's bit 7).
    if (c.dialect == ApQosDialect::kDot11e) {
      const Element* edcaProbe = Find(p, kIeEdcaParameterSet);
      ASSERT_NE(edcaProbe, nullptr);
      // One byte of QoS info, one reserved byte and four 4-byte records, which is why the records
      // are read from offset 2.
      ASSERT_EQ(edcaProbe->body.size(), 18u);
      EXPECT_EQ(edcaProbe->body[0], 5);
      EXPECT_TRUE(RecordsAt(*edcaProbe, 2).ac[3].acm);
      if (c.countOnly) {
        // The body is the count alone, although Dialect() turns U-APSD on: 802.11e shows that in
        // the capability bits.
        EXPECT_EQ(Find(b, kIeQosCapability)->body, std::vector<uint8_t>{5});
      }
    }
    if (c.dialect == ApQosDialect::kWmm || c.dialect == ApQosDialect::kWmmSa) {
      const Element* wmm = FindWmm(p, kWmmSubtypeParameter);
      ASSERT_NE(wmm, nullptr);
      // Six bytes of OUI, type, subtype and version, then QoS info at 6, a reserved byte at 7 and
      // the 16 record bytes from 8.
      ASSERT_EQ(wmm->body.size(), 24u);
      EXPECT_EQ(wmm->body[6], 0x85);
      EXPECT_TRUE(RecordsAt(*wmm, 8).ac[3].acm);
      if (c.countOnly) {
        // The information element ends with the QoS info at byte 6 and carries no records.
        EXPECT_EQ(FindWmm(b, kWmmSubtypeInformation)->body.size(), 7u);
      }
    }
    if (c.dialect == ApQosDialect::kWmmSa) {
      const Element* sa = FindWmm(p, kWmmSubtypeSa);
      ASSERT_NE(sa, nullptr);
      // After the OUI and type come subtype 5, version 1 and the same QoS info as in the parameter
      // element.
      EXPECT_EQ(sa->body, (std::vector<uint8_t>{0x00, 0x50, 0xF2, 0x02, 0x05, 0x01, 0x85}));
    }
  }
}

TEST(ApQosDialects, RecordsGoInTheOrderGivenWithTheirAciAndAifsnZeroAsItIs) {
  ApQos q = Dialect(ApQosDialect::kWmm);
  // The order lists ACIs by position, so record 0 describes access category 3; q.ac itself stays
  // indexed by ACI.
  q.order = {3, 2, 1, 0};  // voice first
  q.ac[0].aifsn = 0;
  // AIFSN 0 and an ECWmin above ECWmax have to pass through unaltered. Distinct values also expose
  // swapped nibbles (0x35) and swapped TXOP bytes (34 12).
  q.ac[2] = {0, true, 5, 3, 0x1234};
  const auto records = AcParameterRecords(q);
  ASSERT_EQ(records.size(), 16u);
  // The first byte of a record is ACI << 5 | ACM << 4 | AIFSN: 0x60 + 0x10 + 2 = 0x72.
  EXPECT_EQ(records[0], 0x72);  // ACI 3, ACM, AIFSN 2
  EXPECT_EQ(records[4], 0x50);  // ACI 2, ACM, AIFSN 0
  EXPECT_EQ(records[5], 0x35);  // ECWmax 3, ECWmin 5
  EXPECT_EQ(records[6], 0x34);
  EXPECT_EQ(records[7], 0x12);
  EXPECT_EQ(records[12], 0x00);  // ACI 0, AIFSN 0
  // Decoding puts the records back by their ACI and recovers the order they were sent in, so both
  // halves of the configuration must survive.
  auto back = DecodeAcParameterRecords(records.data(), records.size());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->ac, q.ac);
  EXPECT_EQ(back->order, q.order);
  // One byte short of four whole records.
  EXPECT_FALSE(DecodeAcParameterRecords(records.data(), 15));
}

TEST(ApQosDialects, ANewCountReachesTheNextBeacon) {
  ::sched::Reset();
  Medium medium;
  ApConfig config;
  config.qos = Dialect(ApQosDialect::kWmm);
  ServingAp ap(medium, config);
  // The change comes after the AP has been built and started. Simulated time then moves on by 110
  // units of 1024 µs, so that another beacon goes out with the new count.
  ap.UpdateConfig([](ApConfig& c) { c.qos.count = 9; });
  ::sched::AdvanceUs(110 * 1024);
  ::sched::RunPending();
  ap.StopBeaconing();
  const auto captured = medium.Capture();
  ASSERT_FALSE(captured.empty());
  // The last captured frame is read, because beacons sent before the change may still carry the
  // old count.
  const auto elements = ElementsOf(captured.back().bytes);
  const Element* wmm = FindWmm(elements, kWmmSubtypeParameter);
  ASSERT_NE(wmm, nullptr);
  // 0x80 for U-APSD plus the new count 9.
  EXPECT_EQ(wmm->body[6], 0x89);
}

// Runs association and probe exchanges against one ServingAp in simulated time. A test calls
// Make() first, since Associate() and the probes need ap_; each exchange clears the capture, sends
// one frame, advances the clock and reads the answer from the capture.
class ServingApQosTest : public ::testing::Test {
 protected:
  void SetUp() override { ::sched::Reset(); }
  void Make(ApQos qos, ApAnswers answers = {}) {
    ApConfig config;
    config.qos = qos;
    // The new AP is built before the assignment destroys an old one, so two would share medium_
    // for a moment. A test that calls Make() repeatedly resets ap_ first.
    ap_ = std::make_unique<ServingAp>(medium_, config, answers);
    // Without beacons the capture holds little besides the exchange under test.
    ap_->StopBeaconing();
    // Association needs an authenticated station; setting the state directly spares the tests the
    // authentication frames.
    ap_->SetStationState(kSta, StationState::kAuthenticated);
  }
  // Associates with `capability` and `elements`; the AP's response.
  AssocResponse Associate(uint16_t capability, std::vector<Element> elements) {
    AssocRequest r;
    r.capability = capability;
    r.listenInterval = 10;
    r.elements = {{kIeSsid, {'s', 'i', 'm'}}};
    r.elements.insert(r.elements.end(), elements.begin(), elements.end());
    // An answer from an earlier call would otherwise be found first.
    medium_.ClearCapture();
    medium_.Send(6, 0x0D, EncodeAssocRequest(ap_->Bssid(), kSta, ap_->Bssid(), 1, r));
    ::sched::AdvanceUs(2000);
    ::sched::RunPending();
    // The request itself may be in the capture too, so the search takes the first frame that
    // decodes as an association response.
    for (const auto& c : medium_.Capture())
      if (auto a = DecodeAssocResponse(c.bytes)) return *a;
    ADD_FAILURE() << "no response";
    return {};
  }
  static Element WmmInfo(uint8_t qosInfo) { return {kIeVendor, WmmBody(kWmmSubtypeInformation, {qosInfo})}; }

  // Declared before ap_ and therefore destroyed after it, as the AP works on this medium.
  Medium medium_;
  std::unique_ptr<ServingAp> ap_;
};

TEST_F(ServingApQosTest, EachDialectAnswersOnlyAStationThatAsks) {
  struct Case {
    ApQosDialect dialect;
    uint16_t capability;
    std::vector<Element> asked;
    bool granted;
    uint16_t responseBits;
    bool edca, wmm, sa;
  };
  // An 802.11e AP does not take a WMM element as a request, and an AP without QoS does not take
  // the 802.11e one. The kNone AP still grants WMM because of the default ApAnswers that Make()
  // passes. Only 802.11e shows the grant in the capability bits.
  const std::vector<Case> cases = {
      {ApQosDialect::kDot11e, 0x0A01, {{kIeQosCapability, {0x0F}}}, true, 0x0A00, true, false, false},
      {ApQosDialect::kDot11e, 0x0001, {WmmInfo(0)}, false, 0, false, false, false},
      {ApQosDialect::kWmm, 0x0001, {WmmInfo(0x0F)}, true, 0, false, true, false},
      {ApQosDialect::kWmm, 0x0001, {}, false, 0, false, false, false},
      {ApQosDialect::kWmmSa, 0x0001, {WmmInfo(0), {kIeVendor, WmmBody(kWmmSubtypeSa, {0})}}, true, 0, false, true, true},
      {ApQosDialect::kNone, 0x0001, {WmmInfo(0)}, true, 0, false, true, false},  // ApAnswers::wmm
      {ApQosDialect::kNone, 0x0201, {{kIeQosCapability, {0}}}, false, 0, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.dialect) * 100 + c.capability);
    Make(Dialect(c.dialect));
    const AssocResponse r = Associate(c.capability, c.asked);
    EXPECT_EQ(r.status, kStatusSuccess);
    EXPECT_EQ(r.capability & 0x0A00, c.responseBits);
    EXPECT_EQ(Find(r.elements, kIeEdcaParameterSet) != nullptr, c.edca);
    EXPECT_EQ(FindWmm(r.elements, kWmmSubtypeParameter) != nullptr, c.wmm);
    EXPECT_EQ(FindWmm(r.elements, kWmmSubtypeSa) != nullptr, c.sa);
    auto s = ap_->Station(kSta);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->qosGranted, c.granted);
    // The AP keeps the capability as the station sent it, whatever it granted.
    EXPECT_EQ(s->qos.capability, c.capability);
    // Drops this AP before the next Make() puts another on the same medium.
    ap_.reset();
  }
}

TEST_F(ServingApQosTest, TheStationsQosElementsAreDecoded) {
  Make(Dialect(ApQosDialect::kWmmSa));
  // The QoS info 0x0A differs from the AP's own values, so reading the wrong element would show.
  Associate(0x0001, {WmmInfo(0x0A), {kIeVendor, WmmBody(kWmmSubtypeSa, {0})}});
  auto s = ap_->Station(kSta);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->qos.wmmInfo, 0x0A);
  EXPECT_TRUE(s->qos.wmmSa);
  EXPECT_FALSE(s->qos.qosCapability);
  // Two elements: the WMM information and the SA one.
  EXPECT_EQ(s->qos.qosElements, 2u);
  // 802.11e: the element's QoS info; a WMM element cut before its QoS info is none.
  Associate(0x0A01, {{kIeQosCapability, {0x0F}}, {kIeVendor, {0x00, 0x50, 0xF2, 0x02, 0x00, 0x01}}});
  s = ap_->Station(kSta);
  EXPECT_EQ(s->qos.qosCapability, 0x0F);
  // The first association had left 0x0A here. The second must replace the station's record rather
  // than add to it, and the six-byte WMM element supplies no value.
  EXPECT_FALSE(s->qos.wmmInfo);
  EXPECT_TRUE(s->qos.Dot11e());
}

TEST_F(ServingApQosTest, ADirectedProbeIsAnsweredWithTheFullSet) {
  ApQos q = Dialect(ApQosDialect::kDot11e);
  q.beaconCountOnly = true;
  Make(q);
  // Sends a probe request to the AP's own BSSID and returns the probe responses. An empty ssid
  // produces an SSID element of length 0, the wildcard.
  auto probe = [&](std::vector<uint8_t> ssid) {
    std::vector<uint8_t> f(24, 0);
    // 0x40 is a probe request; the filter below looks for 0x50, a probe response.
    f[0] = 0x40;
    const Mac bssid = ap_->Bssid();
    std::copy(bssid.begin(), bssid.end(), f.begin() + 4);
    std::copy(kSta.begin(), kSta.end(), f.begin() + 10);
    std::copy(bssid.begin(), bssid.end(), f.begin() + 16);
    // Element id 0 is the SSID, followed by its length.
    f.insert(f.end(), {0, static_cast<uint8_t>(ssid.size())});
    f.insert(f.end(), ssid.begin(), ssid.end());
    medium_.ClearCapture();
    medium_.Send(6, 0x0D, f);
    ::sched::AdvanceUs(2000);
    ::sched::RunPending();
    std::vector<std::vector<uint8_t>> answers;
    for (const auto& c : medium_.Capture())
      if (c.bytes[0] == 0x50) answers.push_back(c.bytes);
    return answers;
  };
  const auto answers = probe({});
  ASSERT_EQ(answers.size(), 1u);
  const auto elements = ElementsOf(answers[0]);
  ASSERT_NE(Find(elements, kIeEdcaParameterSet), nullptr);
  // The beacon of this configuration carries QoS Capability instead of the EDCA set; the probe
  // response must turn that round.
  EXPECT_EQ(Find(elements, kIeQosCapability), nullptr);
  EXPECT_EQ(probe({'s', 'i', 'm'}).size(), 1u);
  // Being addressed to the BSSID is not enough: a foreign SSID gets no answer.
  EXPECT_TRUE(probe({'o', 't', 'h', 'e', 'r'}).empty());
}

// The two signs exclude each other, so each kind of peer is also checked for the absence of the
// other's sign.
TEST(IbssPeerQos, PeersBeaconWmmOrTheQosBit) {
  for (IbssQos qos : {IbssQos::kNone, IbssQos::kWmm, IbssQos::kQosBit}) {
    IbssPeerConfig c;
    c.qos = qos;
    IbssPeer peer(c);
    IbssFrameInfo info;
    ASSERT_TRUE(DecodeIbssFrame(peer.BeaconFrame(), &info));
    EXPECT_EQ(info.wmmSubtype.has_value(), qos == IbssQos::kWmm);
    if (info.wmmSubtype) {
      // An ad hoc peer sends the information element, not the parameter set an AP sends.
      EXPECT_EQ(*info.wmmSubtype, kWmmSubtypeInformation);
    }
    EXPECT_EQ((info.capability & kCapabilityQos) != 0, qos == IbssQos::kQosBit);
  }
}

// tshark reads the sim's encodings as 802.11e and WMM elements, without findings.
TEST(ApQosDialects, TsharkReadsTheEncodings) {
  if (!Tshark::Available()) GTEST_SKIP() << "tshark not installed";
  ::sched::Reset();
  // mkstemp writes the chosen name over the X's, so this has to be a writable array and not a
  // pointer to a literal.
  char path[] = "/tmp/ap_qos_XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  // Only the unique name is needed; the medium opens the file by its path.
  close(fd);
  {
    // The inner scope destroys the medium before tshark reads the file.
    Medium medium;
    ASSERT_TRUE(medium.CaptureTo(path));
    ApConfig e;
    e.qos = Dialect(ApQosDialect::kDot11e);
    e.qos.order = {3, 2, 1, 0};
    // The third value, 3125, is what tshark shows as wlan.qbss.adc in the first row.
    e.bssLoad = ApConfig::BssLoad{2, 30, 3125};
    medium.Send(6, 0x20A, SimAccessPoint(e).Beacon(0));
    ApConfig w;
    w.qos = Dialect(ApQosDialect::kWmmSa);
    medium.Send(6, 0x20A, SimAccessPoint(w).Beacon(0));
  }
  // One row per frame in the order sent; a field that occurs several times in a frame is joined
  // with commas.
  const auto rows = Tshark::Fields(path, {"wlan.fixed.capabilities.qos", "wlan.wfa.ie.wme.qos_info.ap.parameter_set_count",
                                          "wlan.wfa.ie.wme.acp.aci", "wlan.wfa.ie.wme.acp.acm", "wlan.qbss.adc",
                                          "wlan.wfa.ie.wme.subtype", "wlan.wfa.ie.wme.qos_info.ap.u_apsd"});
  ASSERT_EQ(rows.size(), 2u);
  // Voice first puts ACM, which is set on ACI 3, at the front. The second row keeps the default
  // order, so its ACM comes last and its subtypes 1 and 5 are the parameter and SA elements.
  EXPECT_EQ(rows[0], (std::vector<std::string>{"1", "0x05", "3,2,1,0", "1,0,0,0", "3125", "", "0"}));
  EXPECT_EQ(rows[1], (std::vector<std::string>{"0", "0x05", "0,1,2,3", "0,0,0,1", "", "1,5", "1"}));
  EXPECT_TRUE(Tshark::Problems(path).empty());
  // A failed run keeps the capture for inspection.
  if (!HasFailure()) std::remove(path);
}

}  // namespace
