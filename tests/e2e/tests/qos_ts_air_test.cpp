// Traffic streams through the host against a WMM AP that requires admission for voice:
// the management software's ADDTS OID, the request on the air (tshark and the serving AP's
// decoder), the AP's answer by its admission rule or as the test sets it, the host's
// reading of the result, the stream's frames, its end and its metrics reports.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "platform/ndis/host/qos_indications.h"
#include "platform/sched/sched.h"
#include "sim/air/tshark.h"
#include "sim/ucode/alive_microcode.h"
#include "tests/e2e/assoc_fixture.h"
#include "tests/e2e/test_capture.h"
#include "win_driver/upper_mac/core/hmac_ordinals.h"
#include "win_driver/upper_mac/qos/hqos_internal.h"

namespace e2e {
namespace {

using Bytes = std::vector<uint8_t>;
using sim::air::ApConfig;
using sim::air::ApQos;
using sim::air::ApQosDialect;
using sim::air::Tshark;
using sim::air::TsAdmissionRule;
using sim::air::TsAnswer;
namespace host = platform::ndis::host;

constexpr ULONG kAddtsOid = 0xFFA00000;
constexpr ULONG kDeltsOid = 0xFFA00001;
const sim::air::Mac kStranger = {0x02, 0x00, 0x00, 0x00, 0x00, 0x66};

Bytes Le16(uint16_t v) { return {uint8_t(v), uint8_t(v >> 8)}; }
Bytes Le32(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }
Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::string MacText(const sim::air::Mac& m) {
  char t[18];
  snprintf(t, sizeof t, "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
  return t;
}

// The ADDTS OID of an uplink voice stream, TSID 9, priority 6, with one IPv4 classifier
// for UDP to 10.0.0.2.
Bytes VoiceRequest(uint8_t token) {
  const uint32_t info = 9 << 1 | 0 << 5 | 1 << 7 | 6 << 11;
  Bytes tspec = {uint8_t(info), uint8_t(info >> 8), 0};
  tspec = tspec + Le16(200) + Le16(200) + Le32(20000) + Le32(40000) + Le32(0) + Le32(0) + Le32(0) + Le32(64000) +
          Le32(64000) + Le32(64000) + Le32(0) + Le32(30000) + Le32(0) + Le16(0) + Le16(0);
  Bytes tclas(43, 0);
  tclas[1] = 1;     // TCP/UDP over IP
  tclas[2] = 0x44;  // destination address, protocol
  tclas[3] = 4;
  tclas[8] = 10, tclas[11] = 2;
  tclas[17] = 17;
  return Bytes{token} + tspec + Bytes{1} + Le32(0) + Bytes{0} + Le32(0) + tclas;
}

struct StreamStack {
  explicit StreamStack(bool acmVoice, ApQosDialect dialect = ApQosDialect::kWmm, bool uapsd = false)
      : stack(Options()) {
    if (!stack.ok()) return;
    ApQos q;
    q.dialect = dialect;
    q.uapsd = uapsd;
    q.count = 1;
    q.ac[0] = {3, false, 4, 6, 0};
    q.ac[1] = {7, false, 5, 10, 0};
    q.ac[2] = {2, false, 3, 4, 94};
    q.ac[3] = {2, acmVoice, 2, 3, 47};
    stack.ap().UpdateConfig([&q](ApConfig& a) {
      a.wmm = false;
      a.qos = q;
    });
    stack.ap().SetTsAdmission(3, TsAdmissionRule{acmVoice});
  }
  static StackOptions Options() {
    StackOptions o;
    o.registry = [](platform::ndis::ConfigStore& r) { r.SetInt("TGeEnableBits", 0x17); };
    return o;
  }
  // The protocols OID_DOT11_QOS_PARAMS would enable: WMM and 802.11e.
  void BothProtocols() { qosOf(scGetService(stack.upper()->services, kQosServiceId))->enabledQosProtocolFlags = 3; }
  // Associates (with both protocols enabled first if asked, the air captured to `capture`
  // if given) and lets the association settle.
  ::testing::AssertionResult Join(bool bothProtocols = false, const TestCapture* capture = nullptr) {
    if (!stack.ok()) return ::testing::AssertionFailure() << stack.error();
    if (bothProtocols) BothProtocols();
    if (capture && !stack.medium().CaptureTo(capture->path()))
      return ::testing::AssertionFailure() << "cannot capture to " << capture->path();
    const NDIS_STATUS status = stack.Associate();
    if (status != NDIS_STATUS_SUCCESS) return ::testing::AssertionFailure() << "association status " << status;
    AssociatedStack::Run(100);
    return ::testing::AssertionSuccess();
  }
  host::OidResult Private(ULONG oid, const Bytes& data) { return stack.host().PrivateMethod(oid, 2, data, 0, true); }
  // The QoS action frames the AP took from the station, decoded by the AP.
  std::vector<sim::air::ApTsHeard> Heard() { return stack.ap().TsHeard(); }
  std::vector<sim::air::ApTsHeard> Requests() {
    std::vector<sim::air::ApTsHeard> out;
    for (auto& h : Heard())
      if (h.addts) out.push_back(h);
    return out;
  }
  std::vector<host::StatusRecord> Indications(uint16_t code) {
    std::vector<host::StatusRecord> out;
    for (const auto& r : stack.host().status_log())
      if (r.private_code && *r.private_code == code) out.push_back(r);
    return out;
  }
  // A 40-byte IPv4 datagram to 10.0.0.2 from the station, sent by the host.
  void SendDatagram() {
    DataFrameSpec d;
    d.sa = stack.own();
    d.payload = Ipv4Payload({10, 0, 0, 2}, 40);
    host::SendSpec send;
    send.frame = DataFrame(d);
    stack.host().Send(send);
  }
  ULONG Admitted() { return mibOrdTblGet(stack.upper()->mib->ordTable, MIB_ADMITTED_TS_COUNT); }
  AssociatedStack stack;
};

TEST(TrafficStreams, AWmmVoiceStreamIsAdmittedAndItsFramesLeaveWithItsPriority) {
  const TestCapture capture;
  StreamStack s(true);
  ASSERT_TRUE(s.Join(false, &capture));

  ASSERT_EQ(s.Private(kAddtsOid, VoiceRequest(3)).status, NDIS_STATUS_SUCCESS);
  AssociatedStack::Run(20);
  const auto heard = s.Requests();
  ASSERT_EQ(heard.size(), 1u);
  ASSERT_TRUE(heard[0].answer) << "admitted by the rule";
  EXPECT_EQ(heard[0].answer->status, 0);
  // The request as the AP decoded it: WMM, the priority in the TSID field.
  const sim::air::AddtsRequest& r = *heard[0].addts;
  EXPECT_EQ(r.length, 81u);
  EXPECT_EQ(r.category, 17);
  EXPECT_EQ(r.dialogToken, 3);
  EXPECT_EQ(r.tspec.info.tsid, 6) << "the priority in the TSID field";
  EXPECT_EQ(r.tspec.info.userPriority, 6);
  EXPECT_EQ(r.tspec.info.accessPolicy, 1) << "EDCA";
  EXPECT_EQ(r.tspec.surplusBandwidth, 0x2631);
  EXPECT_EQ(r.tspec.minPhyRate, 6144000u);
  EXPECT_NE(r.tspec.mediumTime, 0) << "the lower MAC's medium time";
  EXPECT_EQ(r.tspec.nominalMsduSize, 200);
  EXPECT_TRUE(r.tclas.empty());
  EXPECT_EQ(r.others, (std::vector<Bytes>{{221, 4, 0x00, 0x40, 0x96, 0x0A}, {221, 6, 0x00, 0x40, 0x96, 0x08, 6, 0x18}}));
  const auto kept = s.stack.ap().TrafficStream(s.stack.own(), 6, 0);
  ASSERT_TRUE(kept);
  EXPECT_EQ(s.stack.ap().ChargedMediumTimeOf(3), kept->mediumTime);
  EXPECT_NE(kept->mediumTime, 0u);

  const auto results = s.Indications(host::kQosIndAddts);
  ASSERT_EQ(results.size(), 1u);
  const auto result = host::DecodeQosAddts(results[0]);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 0);
  EXPECT_EQ(result->dialogToken, 3);
  EXPECT_EQ(result->tsInfo.tsid, 9);
  EXPECT_EQ(host::DescribeQosIndication(results[0]).rfind("ADDTS result: TSID 9", 0), 0u);
  EXPECT_EQ(s.Admitted(), 1u);
  auto* qos = qosOf(scGetService(s.stack.upper()->services, kQosServiceId));
  EXPECT_EQ(qos->powerSaveAllowed, 0) << "power save blocked";

  // A UDP frame to 10.0.0.2 leaves as QoS data of priority 6; a TCP one does not join.
  const size_t before = s.stack.dma().Frames().size();
  s.SendDatagram();
  AssociatedStack::Run(20);
  const auto frames = s.stack.dma().Frames();
  ASSERT_GT(frames.size(), before);
  const Bytes aired = sim::air::AiredFrame(frames.back());
  ASSERT_GE(aired.size(), 26u);
  EXPECT_EQ(aired[0] & 0x80, 0x80) << "QoS data";
  EXPECT_EQ(aired[24] & 0x0F, 6);

  // A DELTS from another transmitter changes nothing.
  s.stack.ap().SendDelts(s.stack.own(), 6, 0, sim::air::kReasonQosEndTs, {}, kStranger);
  AssociatedStack::Run(20);
  EXPECT_EQ(s.Admitted(), 1u);
  EXPECT_TRUE(s.Indications(host::kQosIndDelts).empty());

  // The host ends the stream: a WMM DELTS on the air.
  ASSERT_EQ(s.Private(kDeltsOid, Bytes(result->tspec.begin(), result->tspec.begin() + 3) + Bytes{1}).status,
            NDIS_STATUS_SUCCESS);
  AssociatedStack::Run(20);
  const auto after = s.Heard();
  ASSERT_EQ(after.size(), 2u);
  ASSERT_TRUE(after[1].delts) << after[1].error;
  EXPECT_EQ(after[1].body.size(), 67u);
  EXPECT_EQ(after[1].category, 17);
  EXPECT_EQ(sim::air::TsInfo::Of(after[1].delts->tsInfo).userPriority, 6);
  EXPECT_FALSE(s.stack.ap().TrafficStream(s.stack.own(), 6, 0)) << "the AP let the stream go";
  EXPECT_EQ(s.stack.ap().ChargedMediumTimeOf(3), 0u);
  EXPECT_EQ(s.Admitted(), 0u);

  if (!Tshark::Available()) return;
  const auto rows = Tshark::Fields(capture.path(),
                                   {"wlan.wfa.ie.wme.tspec.ts_info.up", "wlan.wfa.ie.wme.tspec.min_phy",
                                    "wlan.wfa.ie.wme.tspec.surplus", "wlan.fixed.action_code"},
                                   "wlan.fc.type_subtype == 0x000d && wlan.sa == " + MacText(s.stack.own()));
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0][0], "6");
  EXPECT_EQ(std::stoul(rows[0][1], nullptr, 0), 6144000u);
  EXPECT_EQ(std::stoul(rows[0][2], nullptr, 0), 0x2631u);
  EXPECT_EQ(std::stoul(rows[0][3], nullptr, 0), 0u) << "ADDTS request";
  EXPECT_EQ(std::stoul(rows[1][3], nullptr, 0), 2u) << "DELTS";
  for (const auto& p : Tshark::Problems(capture.path())) EXPECT_EQ(p.text.find("Malformed"), std::string::npos) << p.text;
}

// The AP stays silent: another transmitter's answer changes nothing, and the request
// times out with 39 and a DELTS 39 to the AP after eight ticks of the QoS timer (802.11e:
// a WMM DELTS carries no reason).
TEST(TrafficStreams, AnotherSendersAnswerChangesNothingAndSilenceTimesOut) {
  StreamStack s(true, ApQosDialect::kDot11e);
  ASSERT_TRUE(s.Join(true));
  TsAnswer silent;
  silent.kind = TsAnswer::Kind::kSilent;
  s.stack.ap().SetTsAnswer(silent);
  ASSERT_EQ(s.Private(kAddtsOid, VoiceRequest(4)).status, NDIS_STATUS_SUCCESS);
  AssociatedStack::Run(20);
  const auto heard = s.Requests();
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_FALSE(heard[0].answer);
  sim::air::AddtsResponse forged;
  forged.dialogToken = 4;
  forged.tspec = heard[0].addts->tspec;
  s.stack.ap().SendAddtsResponse(s.stack.own(), forged, {}, kStranger);
  AssociatedStack::Run(20);
  EXPECT_TRUE(s.Indications(host::kQosIndAddts).empty());
  EXPECT_EQ(s.Admitted(), 0u);
  // A second request for the waiting TSID and direction fails.
  EXPECT_NE(s.Private(kAddtsOid, VoiceRequest(5)).status, NDIS_STATUS_SUCCESS);

  ASSERT_TRUE(AssociatedStack::RunUntil([&] { return !s.Indications(host::kQosIndAddts).empty(); }, 3000));
  const auto results = s.Indications(host::kQosIndAddts);
  EXPECT_EQ(host::DecodeQosAddts(results[0])->status, 39);
  EXPECT_EQ(s.Admitted(), 0u);
  AssociatedStack::Run(20);
  const auto after = s.Heard();
  ASSERT_FALSE(after.empty());
  ASSERT_TRUE(after.back().delts) << after.back().error;
  EXPECT_EQ(after.back().delts->reason, 39);
  EXPECT_EQ(sim::air::TsInfo::Of(after.back().delts->tsInfo).tsid, 9);
  // Eight ticks of the 128-TU quantum (125 ms each).
  const int64_t waited = after.back().time - heard[0].time;
  EXPECT_GE(waited, 8 * 125000 * sched::kTicksPerUs);
  EXPECT_LT(waited, 9 * 125000 * sched::kTicksPerUs);
}

// The AP's other answers (802.11e: WMM has no TS delay): a full category declines with
// 37, a TS delay brings a retry that the rule then admits, a suggestion is a refusal with
// the AP's TSPEC, and a fifth TS delay counts as a refusal.
TEST(TrafficStreams, TheApsRefusalsReachTheHost) {
  StreamStack s(true, ApQosDialect::kDot11e);
  ASSERT_TRUE(s.Join(true));

  // No room in the voice category.
  s.stack.ap().SetTsAdmission(3, TsAdmissionRule{true, 1});
  ASSERT_EQ(s.Private(kAddtsOid, VoiceRequest(4)).status, NDIS_STATUS_SUCCESS);
  AssociatedStack::Run(20);
  auto results = s.Indications(host::kQosIndAddts);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(host::DecodeQosAddts(results[0])->status, 37);
  EXPECT_EQ(s.Admitted(), 0u);
  EXPECT_TRUE(s.stack.ap().TrafficStreams().empty());

  // A TS delay once, then room: the retry is admitted.
  s.stack.ap().SetTsAdmission(3, TsAdmissionRule{true});
  TsAnswer delay;
  delay.kind = TsAnswer::Kind::kDelay;
  delay.tsDelayTu = 100;
  delay.times = 1;
  s.stack.ap().SetTsAnswer(delay);
  ASSERT_EQ(s.Private(kAddtsOid, VoiceRequest(5)).status, NDIS_STATUS_SUCCESS);
  ASSERT_TRUE(AssociatedStack::RunUntil([&] { return s.Requests().size() == 3; }, 2000));
  AssociatedStack::Run(20);
  const auto requests = s.Requests();
  EXPECT_EQ(requests[1].answer->status, sim::air::kStatusTsDelay);
  EXPECT_EQ(requests[2].answer->status, 0);
  // The retry comes with the QoS timer's next ticks (it runs already: two at most).
  EXPECT_LE(requests[2].time - requests[1].time, 2 * 125000 * sched::kTicksPerUs);
  results = s.Indications(host::kQosIndAddts);
  ASSERT_GE(results.size(), 2u);
  EXPECT_EQ(host::DecodeQosAddts(results[results.size() - 2])->tsDelayTu, 100u);
  ASSERT_FALSE(results.empty());
  EXPECT_EQ(host::DecodeQosAddts(results.back())->status, 0);
  EXPECT_EQ(s.Admitted(), 1u);
  const auto admitted = host::DecodeQosAddts(results.back());
  ASSERT_EQ(s.Private(kDeltsOid, Bytes(admitted->tspec.begin(), admitted->tspec.begin() + 3) + Bytes{1}).status,
            NDIS_STATUS_SUCCESS);
  AssociatedStack::Run(20);
  EXPECT_EQ(s.Admitted(), 0u);

  // A suggestion: 39 with the AP's TSPEC, nothing admitted.
  TsAnswer suggest;
  suggest.kind = TsAnswer::Kind::kSuggest;
  sim::air::Tspec suggested = requests[2].addts->tspec;
  suggested.meanDataRate = 32000;
  suggest.suggested = suggested;
  suggest.times = 1;
  s.stack.ap().SetTsAnswer(suggest);
  const size_t had = s.Indications(host::kQosIndAddts).size();
  ASSERT_EQ(s.Private(kAddtsOid, VoiceRequest(6)).status, NDIS_STATUS_SUCCESS);
  AssociatedStack::Run(20);
  results = s.Indications(host::kQosIndAddts);
  ASSERT_EQ(results.size(), had + 1);
  const auto refused = host::DecodeQosAddts(results.back());
  EXPECT_EQ(refused->status, 39);
  const auto body = suggested.Body();
  EXPECT_EQ(Bytes(refused->tspec.begin() + 3, refused->tspec.end()), Bytes(body.begin() + 3, body.end()));
  EXPECT_EQ(s.Admitted(), 0u);

  // TS delays without end: each is told to the host, the fifth is told again as 37.
  delay.times = 0;
  s.stack.ap().SetTsAnswer(delay);
  const size_t asked = s.Requests().size();
  const size_t told = s.Indications(host::kQosIndAddts).size();
  auto last = [&] { return host::DecodeQosAddts(s.Indications(host::kQosIndAddts).back())->status; };
  ASSERT_EQ(s.Private(kAddtsOid, VoiceRequest(7)).status, NDIS_STATUS_SUCCESS);
  ASSERT_TRUE(AssociatedStack::RunUntil([&] { return s.Indications(host::kQosIndAddts).size() > told && last() == 37; },
                                        5000));
  AssociatedStack::Run(500);
  EXPECT_EQ(s.Requests().size() - asked, 5u);
  results = s.Indications(host::kQosIndAddts);
  ASSERT_EQ(results.size(), told + 6);
  for (size_t i = told; i + 1 < results.size(); i++) EXPECT_EQ(host::DecodeQosAddts(results[i])->status, 47);
  EXPECT_EQ(s.Admitted(), 0u);
}

// With a metrics element in the answer the station reports the stream's metrics to the AP
// as a 55-byte IAPP frame.
TEST(TrafficStreams, TheApReadsTheStationsMetricsReport) {
  const TestCapture capture;
  StreamStack s(true);
  ASSERT_TRUE(s.Join(false, &capture));
  TsAnswer metrics;
  metrics.metrics = sim::air::TsMetricsElement{6, 1, 1000};
  s.stack.ap().SetTsAnswer(metrics);
  ASSERT_EQ(s.Private(kAddtsOid, VoiceRequest(3)).status, NDIS_STATUS_SUCCESS);
  AssociatedStack::Run(20);
  ASSERT_EQ(s.Admitted(), 1u);
  for (int i = 0; i < 3; i++) {
    s.SendDatagram();
    AssociatedStack::Run(5);
  }
  ASSERT_TRUE(AssociatedStack::RunUntil([&] { return !s.stack.ap().IappReports().empty(); }, 3000));
  const auto report = s.stack.ap().IappReports().front();
  EXPECT_EQ(report.length, sim::air::kIappTsmReportBytes);
  EXPECT_EQ(report.iappLength, 47);
  EXPECT_EQ(report.source, s.stack.own());
  EXPECT_FALSE(s.Indications(host::kQosIndMetrics).empty());

  if (!Tshark::Available()) return;
  const auto rows = Tshark::Fields(capture.path(), {"wlccp.length"}, "wlccp");
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(std::stoul(rows[0][0], nullptr, 0), 47u);
}

// With U-APSD asked for, a lone bidirectional voice stream of a 20 ms service interval
// reaches the microcode's U-APSD command (the AP advertises U-APSD); its end stops it.
TEST(TrafficStreams, ALoneBidirectionalVoiceStreamGetsUapsd) {
  StreamStack s(true, ApQosDialect::kWmm, true);
  ASSERT_TRUE(s.Join());
  ASSERT_EQ(qosOf(scGetService(s.stack.upper()->services, kQosServiceId))->uapsdRequested, 1);
  Bytes request = VoiceRequest(3);
  request[1] = static_cast<uint8_t>(request[1] | 3 << 5);  // bidirectional
  ASSERT_EQ(s.Private(kAddtsOid, request).status, NDIS_STATUS_SUCCESS);
  AssociatedStack::Run(20);
  ASSERT_EQ(s.Admitted(), 1u);
  const auto& apsd = s.stack.microcode().commands().ApsdRecord();
  ASSERT_TRUE(apsd);
  // TID = TSID 9 AND 7, the stream's minimum service interval.
  EXPECT_EQ(apsd->words, (std::array<uint32_t, 7>{3, 15, 12, 15, 1, 20000, 3000}));
  const auto result = host::DecodeQosAddts(s.Indications(host::kQosIndAddts).back());
  ASSERT_EQ(s.Private(kDeltsOid, Bytes(result->tspec.begin(), result->tspec.begin() + 3) + Bytes{1}).status,
            NDIS_STATUS_SUCCESS);
  AssociatedStack::Run(20);
  EXPECT_EQ(s.stack.microcode().commands().ApsdRecord()->words, (std::array<uint32_t, 7>{1, 15, 12, 15, 0, 0, 0}));
}

TEST(TrafficStreams, WithoutAdmissionControlTheRequestIsRefusedAtOnce) {
  StreamStack s(false);
  ASSERT_TRUE(s.Join());
  EXPECT_EQ(s.Private(kAddtsOid, VoiceRequest(4)).status, static_cast<NDIS_STATUS>(0xC0010015));
  Bytes shortDelts = {0x12, 0x00, 0x00};
  EXPECT_NE(s.Private(kDeltsOid, shortDelts).status, NDIS_STATUS_SUCCESS);
  AssociatedStack::Run(20);
  EXPECT_TRUE(s.Heard().empty());
}

// A bidirectional voice stream with `downlink` classifiers for the AP, in the 802.11e and
// WMM-SA dialects: the request's TSPEC, TCLAS and TCLAS Processing elements as tshark and
// the AP's decoder read them, the AP's answer with a Schedule, the admission.
struct DialectCase {
  const char* name;
  ApQosDialect dialect;
  size_t downlink;
  size_t length;
};

class StreamDialectTest : public ::testing::TestWithParam<DialectCase> {};

TEST_P(StreamDialectTest, TheRequestCarriesTheClassifiersOfTheDownlinkHalf) {
  const DialectCase& c = GetParam();
  const TestCapture capture(c.name);
  StreamStack s(true, c.dialect);
  ASSERT_TRUE(s.Join(true, &capture));
  Bytes request = VoiceRequest(5);
  request[1] = static_cast<uint8_t>(request[1] | 3 << 5);  // bidirectional
  request[61] = static_cast<uint8_t>(c.downlink);         // downlink entries, processing 0
  const Bytes entry(request.end() - 43, request.end());
  for (size_t i = 0; i < c.downlink; i++) request = request + entry;
  sim::air::TsSchedule schedule{0x12, 0, 20000, 10000};
  TsAnswer withSchedule;
  withSchedule.schedule = schedule;
  s.stack.ap().SetTsAnswer(withSchedule);
  ASSERT_EQ(s.Private(kAddtsOid, request).status, NDIS_STATUS_SUCCESS);
  AssociatedStack::Run(20);
  const auto heard = s.Requests();
  ASSERT_EQ(heard.size(), 1u) << (s.Heard().empty() ? "" : s.Heard()[0].error);
  const sim::air::AddtsRequest& r = *heard[0].addts;
  const bool sa = c.dialect == ApQosDialect::kWmmSa;
  EXPECT_EQ(r.length, c.length);
  EXPECT_EQ(r.category, 1);
  EXPECT_EQ(r.dialogToken, 5);
  EXPECT_EQ(r.tspec.info.tsid, 9);
  EXPECT_EQ(r.tspec.info.direction, 3);
  EXPECT_EQ(r.tspec.info.userPriority, 6);
  EXPECT_EQ(r.tspec.minPhyRate, 6144000u);
  EXPECT_EQ(r.tspec.surplusBandwidth, 0x2631);
  // The classifiers of the downlink half: IPv4, UDP to 10.0.0.2.
  ASSERT_EQ(r.tclas.size(), c.downlink);
  for (const auto& t : r.tclas) {
    EXPECT_EQ(t.type, 1) << "TCP/UDP over IP";
    EXPECT_EQ(t.mask, 0x44);
    ASSERT_EQ(t.parameters.size(), 16u);
    EXPECT_EQ(t.parameters[0], 4);
    EXPECT_EQ(Bytes(t.parameters.begin() + 5, t.parameters.begin() + 9), (Bytes{10, 0, 0, 2}));
    EXPECT_EQ(t.parameters[14], 17);
  }
  if (c.downlink > 1) {
    EXPECT_EQ(r.tclasProcessing, std::optional<uint8_t>(0)) << "processing: all";
  } else {
    EXPECT_FALSE(r.tclasProcessing);
  }
  EXPECT_TRUE(r.others.empty());
  ASSERT_TRUE(heard[0].answer);
  EXPECT_EQ(heard[0].answer->status, 0);
  ASSERT_TRUE(heard[0].answer->schedule);
  if (sa) {
    EXPECT_EQ(heard[0].answer->tspec->info.tsid, 6) << "a WMM-SA AP names the stream by its priority";
  }

  const auto results = s.Indications(host::kQosIndAddts);
  ASSERT_EQ(results.size(), 1u);
  const auto result = host::DecodeQosAddts(results[0]);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 0);
  EXPECT_EQ(result->tclas.size(), c.downlink) << "the downlink half's classifiers";
  EXPECT_EQ(s.Admitted(), 1u);
  auto* qos = qosOf(scGetService(s.stack.upper()->services, kQosServiceId));
  const auto body = schedule.Body();
  EXPECT_EQ(Bytes(qos->currentSchedule + 2, qos->currentSchedule + 14), Bytes(body.begin(), body.end()));
  ASSERT_TRUE(s.stack.ap().TrafficStream(s.stack.own(), 9, 3));

  // The host ends it: the AP decodes the DELTS and lets the stream go.
  ASSERT_EQ(s.Private(kDeltsOid, Bytes(result->tspec.begin(), result->tspec.begin() + 3) + Bytes{1}).status,
            NDIS_STATUS_SUCCESS);
  AssociatedStack::Run(20);
  const auto after = s.Heard();
  ASSERT_EQ(after.size(), 2u);
  ASSERT_TRUE(after[1].delts) << after[1].error;
  EXPECT_EQ(after[1].body.size(), sa ? 15u : 7u);
  EXPECT_EQ(sim::air::TsInfo::Of(after[1].delts->tsInfo).tsid, 9);
  EXPECT_EQ(sim::air::TsInfo::Of(after[1].delts->tsInfo).direction, 3);
  EXPECT_EQ(s.Admitted(), 0u);
  EXPECT_FALSE(s.stack.ap().TrafficStream(s.stack.own(), 9, 3));

  if (!Tshark::Available()) return;
  if (sa) {
    const auto rows = Tshark::Fields(capture.path(), {"wlan.wfa.ie.wme.tspec.ts_info.tid", "wlan.wfa.ie.wme.tspec.min_phy"},
                                     "wlan.fc.type_subtype == 0x000d && wlan.sa == " + MacText(s.stack.own()));
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0][0], "9");
    EXPECT_EQ(std::stoul(rows[0][1], nullptr, 0), 6144000u);
    return;
  }
  const auto rows = Tshark::Fields(capture.path(),
                                   {"wlan.ts_info.tsid", "wlan.tspec.min_phy", "wlan.tspec.surplus", "wlan.tclas.version",
                                    "wlan.tclas_proc.processing", "wlan.fixed.action_code"},
                                   "wlan.fc.type_subtype == 0x000d && wlan.sa == " + MacText(s.stack.own()));
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1][0], "9") << "DELTS";
  EXPECT_EQ(std::stoul(rows[1][5], nullptr, 0), 2u);
  EXPECT_EQ(rows[0][0], "9");
  EXPECT_EQ(std::stoul(rows[0][1], nullptr, 0), 6144000u);
  EXPECT_EQ(std::stoul(rows[0][2], nullptr, 0), 0x2631u);
  EXPECT_EQ(rows[0][3], c.downlink > 1 ? "4,4" : "4");
  EXPECT_EQ(rows[0][4], c.downlink > 1 ? "0" : "");
  // The answer's Schedule has the 12-byte body of the station's reader; tshark's dissector
  // wants 14 there, so only that complaint is let pass.
  for (const auto& p : Tshark::Problems(capture.path())) {
    if (p.text.find("Tag Length 12 wrong") == std::string::npos) {
      EXPECT_EQ(p.text.find("Malformed"), std::string::npos) << p.text;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Dialects, StreamDialectTest,
                         ::testing::Values(DialectCase{"dot11e_one", ApQosDialect::kDot11e, 1, 81},
                                           DialectCase{"dot11e_two", ApQosDialect::kDot11e, 2, 105},
                                           DialectCase{"wmm_sa_one", ApQosDialect::kWmmSa, 1, 93}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace e2e
