// Traffic streams through the host against a WMM AP that requires admission for voice:
// the management software's ADDTS OID, the request on the air (tshark and a decoder of the
// test's own), the AP's answer, the host's reading of the result, and the stream's frames.
// The AP's side of the exchange is a stand-in here: the test reads the request the AP
// heard and airs the answer an admitting (or refusing) AP gives.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/ndis/host/qos_indications.h"
#include "sim/air/tshark.h"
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
namespace host = platform::ndis::host;

constexpr ULONG kAddtsOid = 0xFFA00000;
constexpr ULONG kDeltsOid = 0xFFA00001;
constexpr uint16_t kFcAction = 0x00D0;

Bytes Le16(uint16_t v) { return {uint8_t(v), uint8_t(v >> 8)}; }
Bytes Le32(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }
uint32_t At32(const Bytes& b, size_t at) { return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | uint32_t(b[at + 3]) << 24; }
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
  explicit StreamStack(bool acmVoice, ApQosDialect dialect = ApQosDialect::kWmm) : stack(Options()) {
    if (!stack.ok()) return;
    ApQos q;
    q.dialect = dialect;
    q.count = 1;
    q.ac[0] = {3, false, 4, 6, 0};
    q.ac[1] = {7, false, 5, 10, 0};
    q.ac[2] = {2, false, 3, 4, 94};
    q.ac[3] = {2, acmVoice, 2, 3, 47};
    stack.ap().UpdateConfig([&q](ApConfig& a) {
      a.wmm = false;
      a.qos = q;
    });
  }
  static StackOptions Options() {
    StackOptions o;
    o.registry = [](platform::ndis::ConfigStore& r) { r.SetInt("TGeEnableBits", 0x17); };
    return o;
  }
  // The protocols OID_DOT11_QOS_PARAMS would enable: WMM and 802.11e.
  void BothProtocols() { qosOf(scGetService(stack.upper()->services, kQosServiceId))->enabledQosProtocolFlags = 3; }
  host::OidResult Private(ULONG oid, const Bytes& data) { return stack.host().PrivateMethod(oid, 2, data, 0, true); }
  // The QoS action bodies the AP heard from the station, in order.
  std::vector<Bytes> ActionsHeard() {
    std::vector<Bytes> out;
    for (const auto& h : stack.ap().Heard())
      if (h.frameControl == kFcAction && h.frame.size() > 25 && (h.frame[24] == 1 || h.frame[24] == 17))
        out.push_back(Bytes(h.frame.begin() + 24, h.frame.end()));
    return out;
  }
  // Airs a QoS action body from the AP (or a forged transmitter) to the station.
  void AirAction(const Bytes& body, const sim::air::Mac* transmitter = nullptr) {
    const sim::air::Mac own = stack.own();
    const sim::air::Mac& from = transmitter ? *transmitter : AssociatedStack::kBssid;
    Bytes frame = {0xD0, 0x00, 0x00, 0x00};
    frame.insert(frame.end(), own.begin(), own.end());
    frame.insert(frame.end(), from.begin(), from.end());
    frame.insert(frame.end(), AssociatedStack::kBssid.begin(), AssociatedStack::kBssid.end());
    frame = frame + Bytes{0x10, 0x00} + body;
    stack.medium().Send(stack.channel(), 0x0A, frame);
  }
  std::vector<host::StatusRecord> Indications(uint16_t code) {
    std::vector<host::StatusRecord> out;
    for (const auto& r : stack.host().status_log())
      if (r.private_code && *r.private_code == code) out.push_back(r);
    return out;
  }
  ULONG Admitted() { return mibOrdTblGet(stack.upper()->mib->ordTable, MIB_ADMITTED_TS_COUNT); }
  AssociatedStack stack;
};

// The AP's answer to a WMM request body: the same dialog token and TSPEC element.
Bytes WmmAnswer(const Bytes& request, uint8_t status) {
  return Bytes{17, 1, request[2], status} + Bytes(request.begin() + 4, request.begin() + 67);
}

TEST(TrafficStreams, AWmmVoiceStreamIsAdmittedAndItsFramesLeaveWithItsPriority) {
  const TestCapture capture;
  StreamStack s(true);
  ASSERT_TRUE(s.stack.ok()) << s.stack.error();
  ASSERT_TRUE(s.stack.medium().CaptureTo(capture.path()));
  ASSERT_EQ(s.stack.Associate(), NDIS_STATUS_SUCCESS);
  AssociatedStack::Run(100);

  ASSERT_EQ(s.Private(kAddtsOid, VoiceRequest(3)).status, NDIS_STATUS_SUCCESS);
  AssociatedStack::Run(20);
  const auto heard = s.ActionsHeard();
  ASSERT_EQ(heard.size(), 1u);
  const Bytes& r = heard[0];
  // The request in the WMM layout.
  ASSERT_EQ(r.size(), 81u);
  EXPECT_EQ(Bytes(r.begin(), r.begin() + 12), (Bytes{17, 0, 3, 0, 221, 61, 0x00, 0x50, 0xF2, 2, 2, 1}));
  const uint32_t info = r[12] | r[13] << 8 | r[14] << 16;
  EXPECT_EQ((info >> 1) & 0xF, 6u) << "the priority in the TSID field";
  EXPECT_EQ((info >> 7) & 3, 1u) << "EDCA";
  EXPECT_EQ((info >> 11) & 7, 6u);
  EXPECT_EQ(r[12 + 51] | r[12 + 52] << 8, 0x2631);
  EXPECT_EQ(At32(r, 12 + 47), 6144000u);
  EXPECT_NE(r[12 + 53] | r[12 + 54] << 8, 0) << "the lower MAC's medium time";
  EXPECT_EQ(Bytes(r.begin() + 67, r.end()), (Bytes{221, 4, 0x00, 0x40, 0x96, 0x0A, 221, 6, 0x00, 0x40, 0x96, 0x08, 6, 0x18}));

  s.AirAction(WmmAnswer(r, 0));
  AssociatedStack::Run(20);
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
  DataFrameSpec d;
  d.sa = s.stack.own();
  d.payload = Ipv4Payload({10, 0, 0, 2}, 40);
  host::SendSpec send;
  send.frame = DataFrame(d);
  s.stack.host().Send(send);
  AssociatedStack::Run(20);
  const auto frames = s.stack.dma().Frames();
  ASSERT_GT(frames.size(), before);
  const Bytes aired = sim::air::AiredFrame(frames.back());
  ASSERT_GE(aired.size(), 26u);
  EXPECT_EQ(aired[0] & 0x80, 0x80) << "QoS data";
  EXPECT_EQ(aired[24] & 0x0F, 6);

  // The host ends the stream: a WMM DELTS on the air.
  ASSERT_EQ(s.Private(kDeltsOid, Bytes(result->tspec.begin(), result->tspec.begin() + 3) + Bytes{1}).status,
            NDIS_STATUS_SUCCESS);
  AssociatedStack::Run(20);
  const auto after = s.ActionsHeard();
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[1].size(), 67u);
  EXPECT_EQ(Bytes(after[1].begin(), after[1].begin() + 2), (Bytes{17, 2}));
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

TEST(TrafficStreams, ARefusalAndAnotherSendersAnswerChangeNothingAdmitted) {
  StreamStack s(true);
  ASSERT_TRUE(s.stack.ok()) << s.stack.error();
  ASSERT_EQ(s.stack.Associate(), NDIS_STATUS_SUCCESS);
  AssociatedStack::Run(100);
  ASSERT_EQ(s.Private(kAddtsOid, VoiceRequest(4)).status, NDIS_STATUS_SUCCESS);
  AssociatedStack::Run(20);
  const auto heard = s.ActionsHeard();
  ASSERT_EQ(heard.size(), 1u);
  const sim::air::Mac stranger = {0x02, 0x00, 0x00, 0x00, 0x00, 0x66};
  s.AirAction(WmmAnswer(heard[0], 0), &stranger);
  AssociatedStack::Run(20);
  EXPECT_TRUE(s.Indications(host::kQosIndAddts).empty());
  EXPECT_EQ(s.Admitted(), 0u);
  s.AirAction(WmmAnswer(heard[0], 3));
  AssociatedStack::Run(20);
  const auto results = s.Indications(host::kQosIndAddts);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(host::DecodeQosAddts(results[0])->status, 37);
  EXPECT_EQ(s.Admitted(), 0u);
}

TEST(TrafficStreams, WithoutAdmissionControlTheRequestIsRefusedAtOnce) {
  StreamStack s(false);
  ASSERT_TRUE(s.stack.ok()) << s.stack.error();
  ASSERT_EQ(s.stack.Associate(), NDIS_STATUS_SUCCESS);
  AssociatedStack::Run(100);
  EXPECT_EQ(s.Private(kAddtsOid, VoiceRequest(4)).status, static_cast<NDIS_STATUS>(0xC0010015));
  Bytes shortDelts = {0x12, 0x00, 0x00};
  EXPECT_NE(s.Private(kDeltsOid, shortDelts).status, NDIS_STATUS_SUCCESS);
  AssociatedStack::Run(20);
  EXPECT_TRUE(s.ActionsHeard().empty());
}

// A bidirectional voice stream with `downlink` classifiers for the AP, in the 802.11e and
// WMM-SA dialects: the request's TSPEC, TCLAS and TCLAS Processing elements as tshark and
// the test's decoder read them, the AP's answer with a Schedule, the admission.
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
  ASSERT_TRUE(s.stack.ok()) << s.stack.error();
  s.BothProtocols();
  ASSERT_TRUE(s.stack.medium().CaptureTo(capture.path()));
  ASSERT_EQ(s.stack.Associate(), NDIS_STATUS_SUCCESS);
  AssociatedStack::Run(100);
  Bytes request = VoiceRequest(5);
  request[1] = static_cast<uint8_t>(request[1] | 3 << 5);  // bidirectional
  request[61] = static_cast<uint8_t>(c.downlink);         // downlink entries, processing 0
  const Bytes entry(request.end() - 43, request.end());
  for (size_t i = 0; i < c.downlink; i++) request = request + entry;
  ASSERT_EQ(s.Private(kAddtsOid, request).status, NDIS_STATUS_SUCCESS);
  AssociatedStack::Run(20);
  const auto heard = s.ActionsHeard();
  ASSERT_EQ(heard.size(), 1u);
  const Bytes& r = heard[0];
  ASSERT_EQ(r.size(), c.length);
  EXPECT_EQ(Bytes(r.begin(), r.begin() + 3), (Bytes{1, 0, 5}));
  const bool sa = c.dialect == ApQosDialect::kWmmSa;
  const size_t tspecAt = sa ? 11 : 5;
  if (sa) EXPECT_EQ(Bytes(r.begin() + 3, r.begin() + 11), (Bytes{221, 61, 0x00, 0x50, 0xF2, 2, 2, 1}));
  else EXPECT_EQ(Bytes(r.begin() + 3, r.begin() + 5), (Bytes{13, 55}));
  EXPECT_EQ((r[tspecAt] >> 1) & 0xF, 9) << "the TSID";
  EXPECT_EQ((r[tspecAt] >> 5) & 3, 3);
  // The classifiers follow the TSPEC: 19-byte IPv4 bodies, then processing with two.
  size_t at = tspecAt + 55;
  for (size_t i = 0; i < c.downlink; i++) {
    if (sa) {
      EXPECT_EQ(Bytes(r.begin() + at, r.begin() + at + 8), (Bytes{221, 25, 0x00, 0x50, 0xF2, 2, 6, 1}));
      at += 8;
    } else {
      EXPECT_EQ(Bytes(r.begin() + at, r.begin() + at + 2), (Bytes{14, 19}));
      at += 2;
    }
    EXPECT_EQ(r[at + 1], 1) << "TCP/UDP over IP";
    EXPECT_EQ(r[at + 3], 4);
    at += 19;
  }
  if (c.downlink > 1) EXPECT_EQ(r[r.size() - 1], 0) << "processing: all";
  EXPECT_EQ(at + (c.downlink > 1 ? (sa ? 9 : 3) : 0), r.size());

  // The AP admits it with a Schedule (802.11e: the elements; WMM-SA: the subtypes).
  const Bytes schedule = Bytes{0x12, 0} + Le32(0) + Le32(20000) + Le16(10000);
  Bytes answer = Bytes{1, 1, 5} + Le16(0) + Bytes(r.begin() + 3, r.begin() + tspecAt + 55);
  // A WMM-SA AP names the stream by its user priority in the TSID field.
  if (sa) answer[5 + 8] = static_cast<uint8_t>((answer[5 + 8] & ~0x1E) | 6 << 1);
  answer = answer + (sa ? Bytes{221, 18, 0x00, 0x50, 0xF2, 2, 9, 1} : Bytes{15, 12}) + schedule;
  s.AirAction(answer);
  AssociatedStack::Run(20);
  const auto results = s.Indications(host::kQosIndAddts);
  ASSERT_EQ(results.size(), 1u);
  const auto result = host::DecodeQosAddts(results[0]);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 0);
  EXPECT_EQ(result->tclas.size(), c.downlink) << "the downlink half's classifiers";
  EXPECT_EQ(s.Admitted(), 1u);
  auto* qos = qosOf(scGetService(s.stack.upper()->services, kQosServiceId));
  EXPECT_EQ(Bytes(qos->currentSchedule + 2, qos->currentSchedule + 14), schedule);

  if (!Tshark::Available()) return;
  if (sa) {
    const auto rows = Tshark::Fields(capture.path(), {"wlan.wfa.ie.wme.tspec.ts_info.tid", "wlan.wfa.ie.wme.tspec.min_phy"},
                                     "wlan.fc.type_subtype == 0x000d && wlan.sa == " + MacText(s.stack.own()));
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][0], "9");
    EXPECT_EQ(std::stoul(rows[0][1], nullptr, 0), 6144000u);
    return;
  }
  const auto rows = Tshark::Fields(capture.path(),
                                   {"wlan.ts_info.tsid", "wlan.tspec.min_phy", "wlan.tspec.surplus", "wlan.tclas.version",
                                    "wlan.tclas_proc.processing"},
                                   "wlan.fc.type_subtype == 0x000d && wlan.sa == " + MacText(s.stack.own()));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0], "9");
  EXPECT_EQ(std::stoul(rows[0][1], nullptr, 0), 6144000u);
  EXPECT_EQ(std::stoul(rows[0][2], nullptr, 0), 0x2631u);
  EXPECT_EQ(rows[0][3], c.downlink > 1 ? "4,4" : "4");
  EXPECT_EQ(rows[0][4], c.downlink > 1 ? "0" : "");
  // The answer's Schedule has the 12-byte body of the station's reader; tshark's dissector
  // wants 14 there, so only that complaint is let pass.
  for (const auto& p : Tshark::Problems(capture.path()))
    if (p.text.find("Tag Length 12 wrong") == std::string::npos)
      EXPECT_EQ(p.text.find("Malformed"), std::string::npos) << p.text;
}

INSTANTIATE_TEST_SUITE_P(Dialects, StreamDialectTest,
                         ::testing::Values(DialectCase{"dot11e_one", ApQosDialect::kDot11e, 1, 81},
                                           DialectCase{"dot11e_two", ApQosDialect::kDot11e, 2, 105},
                                           DialectCase{"wmm_sa_one", ApQosDialect::kWmmSa, 1, 93}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace e2e
