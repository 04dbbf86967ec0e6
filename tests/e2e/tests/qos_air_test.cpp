// QoS on the connection through the host, against the simulated AP's dialects: the
// request's QoS element and capability bits (as tshark and the AP's decoder read them),
// the dialect and state the service reaches, the AP's EDCA parameters in command 19, and
// the parameter-set count of later beacons.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "sim/air/tshark.h"
#include "sim/ucode/alive_microcode.h"
#include "tests/e2e/assoc_fixture.h"
#include "tests/e2e/test_capture.h"
#include "win_driver/framework/flow.h"
#include "win_driver/upper_mac/core/hmac_ordinals.h"
#include "win_driver/upper_mac/qos/hqos_internal.h"

namespace e2e {
namespace {

using sim::air::ApAcParams;
using sim::air::ApConfig;
using sim::air::ApQos;
using sim::air::ApQosDialect;
using sim::air::Tshark;

constexpr uint16_t kFcProbeRequest = 0x0040;

ApQos Qos(ApQosDialect dialect) {
  ApQos q;
  q.dialect = dialect;
  q.count = 4;
  q.uapsd = true;
  // Distinct sets, so that each category's place in command 19 shows.
  q.ac[0] = {3, false, 4, 6, 0};
  q.ac[1] = {7, false, 5, 10, 0};
  q.ac[2] = {2, true, 3, 4, 94};
  q.ac[3] = {2, true, 2, 3, 47};
  return q;
}

QosService* Service(AssociatedStack& stack) {
  return qosOf(scGetService(stack.upper()->services, kQosServiceId));
}

// The protocols of OID_DOT11_QOS_PARAMS, whose handler comes with the QoS OIDs: WMM and
// 802.11e, as that OID would set them.
void EnableBothProtocols(AssociatedStack& stack) { Service(stack)->enabledQosProtocolFlags = 3; }

// The set command 19 carries for an AP record at element position `position`.
sim::ucode::QosAc Expected(const ApAcParams& p, size_t position) {
  static constexpr uint8_t kDefaultAifsn[4] = {3, 7, 2, 2};
  sim::ucode::QosAc a;
  a.cwMin = static_cast<uint16_t>((1u << p.ecwMin) - 1);
  a.cwMax = static_cast<uint16_t>((1u << p.ecwMax) - 1);
  if (a.cwMax < a.cwMin) a.cwMax = a.cwMin;
  a.aifsn = p.aifsn ? p.aifsn : kDefaultAifsn[position];
  a.txop = static_cast<uint16_t>(p.txop * 32);
  return a;
}

void ExpectSets(const sim::ucode::QosParams& got, const ApQos& q) {
  for (size_t position = 0; position < 4; position++) {
    const uint8_t aci = q.order[position];
    const sim::ucode::QosAc want = Expected(q.ac[aci], position);
    SCOPED_TRACE(aci);
    EXPECT_EQ(got.ac[aci].cwMin, want.cwMin);
    EXPECT_EQ(got.ac[aci].cwMax, want.cwMax);
    EXPECT_EQ(got.ac[aci].aifsn, want.aifsn);
    EXPECT_EQ(got.ac[aci].txop, want.txop);
  }
}

struct DialectCase {
  const char* name;
  ApQosDialect dialect;
  uint32_t apsdTriggerQueues;  // 0: the default
  // What the request carries.
  int qosCapability;  // the QoS Capability element's QoS info; -1 none
  int wmmInfo;        // the WMM information element's QoS info; -1 none
  bool wmmSa;
  uint32_t style;     // ordinal 48 and qosStyle
};

class QosDialectTest : public ::testing::TestWithParam<DialectCase> {};

TEST_P(QosDialectTest, TheRequestAsksForTheApsDialectAndCommand19TakesItsSets) {
  const DialectCase& c = GetParam();
  const TestCapture capture(c.name);
  StackOptions o;
  // TGeEnableBits: QoS, both block acks, U-APSD.
  o.registry = [&c](platform::ndis::ConfigStore& r) {
    r.SetInt("TGeEnableBits", 0x17);
    if (c.apsdTriggerQueues) r.SetInt("ApsdTriggerQueues", c.apsdTriggerQueues);
  };
  AssociatedStack stack(o);
  ASSERT_TRUE(stack.ok()) << stack.error();
  const ApQos q = Qos(c.dialect);
  stack.ap().UpdateConfig([&q](ApConfig& a) {
    a.wmm = false;
    a.qos = q;
  });
  EnableBothProtocols(stack);
  ASSERT_TRUE(stack.medium().CaptureTo(capture.path()));
  const size_t before = stack.microcode().commands().QosCommands(0).size();
  ASSERT_EQ(stack.Associate(), NDIS_STATUS_SUCCESS);
  AssociatedStack::Run(300);

  // The AP's decoder.
  const auto st = stack.ap().Station(stack.own());
  ASSERT_TRUE(st);
  EXPECT_EQ(st->qos.qosCapability.has_value(), c.qosCapability >= 0);
  if (c.qosCapability >= 0) {
    EXPECT_EQ(*st->qos.qosCapability, c.qosCapability);
  }
  EXPECT_EQ(st->qos.wmmInfo.has_value(), c.wmmInfo >= 0);
  if (c.wmmInfo >= 0) {
    EXPECT_EQ(*st->qos.wmmInfo, c.wmmInfo);
  }
  EXPECT_EQ(st->qos.wmmSa, c.wmmSa);
  // 802.11e: QoS (bit 9), APSD (11), delayed (14) and immediate (15) block ack.
  const uint16_t bits = c.dialect == ApQosDialect::kDot11e ? 0xCA00 : 0;
  EXPECT_EQ(st->qos.capability & 0xCA00, bits);
  EXPECT_EQ(st->qosGranted, c.style != 0);

  QosService* s = Service(stack);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->qosState, c.style ? kQosStateActive : kQosStateNone);
  EXPECT_EQ(s->qosStyle, c.style);
  EXPECT_EQ(mibOrdTblGet(stack.upper()->mib->ordTable, MIB_QOS_ACTIVE), c.style);
  const auto& sets = stack.microcode().commands().QosCommands(0);
  if (c.style) {
    ASSERT_GT(sets.size(), before);
    ExpectSets(sets.back(), q);
    EXPECT_EQ(s->edcaParamSetCount, 4u);
  }

  if (!Tshark::Available()) return;
  const auto rows = Tshark::Fields(capture.path(),
                                   {"wlan.fixed.capabilities.qos", "wlan.fixed.capabilities.apsd",
                                    "wlan.fixed.qosinfo.sta", "wlan.wfa.ie.wme.subtype", "wlan.wfa.ie.wme.qos_info"},
                                   "wlan.fc.type_subtype == 0x0000");
  ASSERT_FALSE(rows.empty());
  const auto& r = rows.back();
  EXPECT_EQ(r[0], c.dialect == ApQosDialect::kDot11e ? "1" : "0");
  EXPECT_EQ(r[1], c.dialect == ApQosDialect::kDot11e ? "1" : "0");
  if (c.qosCapability >= 0) {
    EXPECT_EQ(std::stoul(r[2], nullptr, 16), static_cast<unsigned long>(c.qosCapability));
  }
  if (c.wmmInfo >= 0) {
    EXPECT_EQ(r[3], c.wmmSa ? "0,5" : "0");
    EXPECT_EQ(std::stoul(r[4].substr(0, r[4].find(',')), nullptr, 16), static_cast<unsigned long>(c.wmmInfo));
  } else {
    EXPECT_EQ(r[3], "");
  }
  for (const auto& p : Tshark::Problems(capture.path())) EXPECT_EQ(p.text.find("Malformed"), std::string::npos) << p.text;
}

INSTANTIATE_TEST_SUITE_P(
    Dialects, QosDialectTest,
    ::testing::Values(DialectCase{"dot11e", ApQosDialect::kDot11e, 0, 0x0F, -1, false, kQosStyle80211e},
                      DialectCase{"wmm", ApQosDialect::kWmm, 0, -1, 0x0F, false, kQosStyleWmm},
                      DialectCase{"wmm_queues5", ApQosDialect::kWmm, 5, -1, 0x0A, false, kQosStyleWmm},
                      DialectCase{"wmm_sa", ApQosDialect::kWmmSa, 0, -1, 0x0F, true, kQosStyleWmmSa},
                      DialectCase{"none", ApQosDialect::kNone, 0, -1, -1, false, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// The AP's records by ACI wherever they stand in the element, an AIFSN of 0 taking its
// position's default.
TEST(QosParameters, RecordsSentVoiceFirstAndAifsnZeroReachTheirCategories) {
  AssociatedStack stack;
  ASSERT_TRUE(stack.ok()) << stack.error();
  ApQos q = Qos(ApQosDialect::kWmm);
  q.order = {3, 2, 1, 0};
  q.ac[3].aifsn = 0;  // first position: 3
  q.ac[0].aifsn = 0;  // fourth position: 2
  stack.ap().UpdateConfig([&q](ApConfig& a) {
    a.wmm = false;
    a.qos = q;
  });
  ASSERT_EQ(stack.Associate(), NDIS_STATUS_SUCCESS);
  AssociatedStack::Run(300);
  const auto& sets = stack.microcode().commands().QosCommands(0);
  ASSERT_FALSE(sets.empty());
  ExpectSets(sets.back(), q);
  EXPECT_EQ(sets.back().ac[3].aifsn, 3);
  EXPECT_EQ(sets.back().ac[0].aifsn, 2);
}

class QosBeaconTest : public ::testing::Test {
 protected:
  void Join(ApQosDialect dialect, bool countOnly) {
    stack_ = std::make_unique<AssociatedStack>();
    ASSERT_TRUE(stack_->ok()) << stack_->error();
    q_ = Qos(dialect);
    q_.beaconCountOnly = countOnly;
    stack_->ap().UpdateConfig([this](ApConfig& a) {
      a.wmm = false;
      a.qos = q_;
    });
    EnableBothProtocols(*stack_);
    ASSERT_EQ(stack_->Associate(), NDIS_STATUS_SUCCESS);
    AssociatedStack::Run(500);
    ASSERT_EQ(Service(*stack_)->qosState, kQosStateActive);
  }
  void Change(const std::function<void(ApQos&)>& change) {
    change(q_);
    stack_->ap().UpdateConfig([this](ApConfig& a) { a.qos = q_; });
  }
  size_t Sets() { return stack_->microcode().commands().QosCommands(0).size(); }
  size_t ProbeRequestsToAp() {
    size_t n = 0;
    for (const auto& f : stack_->medium().Capture())
      if (f.bytes.size() >= 24 && (f.bytes[0] | f.bytes[1] << 8) == kFcProbeRequest &&
          std::memcmp(f.bytes.data() + 4, AssociatedStack::kBssid.data(), 6) == 0)
        n++;
    return n;
  }
  std::unique_ptr<AssociatedStack> stack_;
  ApQos q_;
};

TEST_F(QosBeaconTest, ANewCountUpdatesCommand19AndOverriddenCategoriesKeepTheirSets) {
  Join(ApQosDialect::kWmm, false);
  QosService* s = Service(*stack_);
  const size_t before = Sets();
  // The same count with other parameters: nothing is sent.
  Change([](ApQos& q) { q.ac[0].txop = 10; });
  AssociatedStack::Run(500);
  EXPECT_EQ(Sets(), before);
  // Voice overridden locally, then a new count.
  AcParamRecord voice;
  {
    QosLock lock(s, true, false);
    s->acParamsOverridden[kAcVoice] = 1;
    voice = s->acParams[kAcVoice];
  }
  Change([](ApQos& q) {
    q.count = 5;
    q.ac[3].txop = 20;
    q.ac[2].txop = 30;
  });
  AssociatedStack::Run(500);
  ASSERT_EQ(Sets(), before + 1);
  const auto& last = stack_->microcode().commands().QosCommands(0).back();
  EXPECT_EQ(last.ac[0].txop, 10 * 32);
  EXPECT_EQ(last.ac[2].txop, 30 * 32);
  EXPECT_EQ(last.ac[3].txop, voice.txopUs);
  EXPECT_EQ(s->edcaParamSetCount, 5u);
}

TEST_F(QosBeaconTest, ACountOnlyChangeSendsOneProbeRequest) {
  const TestCapture capture;
  Join(ApQosDialect::kDot11e, true);
  ASSERT_TRUE(stack_->medium().CaptureTo(capture.path()));
  stack_->medium().ClearCapture();
  AssociatedStack::Run(500);
  EXPECT_EQ(ProbeRequestsToAp(), 0u);  // the count as installed
  const size_t before = Sets();
  Change([](ApQos& q) {
    q.count = 9;
    q.ac[1].txop = 40;
  });
  AssociatedStack::Run(1000);
  EXPECT_EQ(ProbeRequestsToAp(), 1u);
  // The probe response's full set went down.
  ASSERT_EQ(Sets(), before + 1);
  EXPECT_EQ(stack_->microcode().commands().QosCommands(0).back().ac[1].txop, 40 * 32);
  EXPECT_EQ(Service(*stack_)->edcaParamSetCount, 9u);
  if (!Tshark::Available()) return;
  const auto probes = Tshark::Fields(capture.path(), {"wlan.da"}, "wlan.fc.type_subtype == 0x0004");
  ASSERT_EQ(probes.size(), 1u);
  EXPECT_EQ(probes[0][0], "00:1b:2c:3d:4e:5f");
}

// Data through the host: each MSDU leaves with its TID in a QoS data frame to a WMM AP (the
// NBL's WMM information, EAPOL 7, the IPv4 precedence), as a plain data frame to an AP
// without QoS; the AP records each one's TID and tshark reads the QoS control.
struct DataCase {
  const char* name;
  ApQosDialect dialect;
  bool qos;  // QoS data frames with the TIDs below
};

class QosDataTest : public ::testing::TestWithParam<DataCase> {};

TEST_P(QosDataTest, EachMsduLeavesWithItsTid) {
  const DataCase& c = GetParam();
  const TestCapture capture(c.name);
  AssociatedStack stack;
  ASSERT_TRUE(stack.ok()) << stack.error();
  const ApQos q = [&] {
    ApQos a;
    a.dialect = c.dialect;
    return a;
  }();
  stack.ap().UpdateConfig([&q](ApConfig& a) {
    a.wmm = false;
    a.qos = q;
  });
  ASSERT_EQ(stack.Associate(), NDIS_STATUS_SUCCESS);
  AssociatedStack::Run(200);
  ASSERT_TRUE(stack.medium().CaptureTo(capture.path()));
  struct Frame {
    uint16_t ethertype;
    uint8_t wmm;   // the NBL's WMM information
    uint8_t tos;   // the IPv4 type of service
    uint8_t tid;   // what a WMM AP gets
  } frames[] = {{0x0800, 6, 0, 6}, {0x888E, 0, 0, 7}, {0x0800, 0, 0xB8, 5}, {0x0800, 0, 0, 0}};
  const size_t before = stack.ap().Msdus().size();
  uint8_t tag = 0x60;
  for (const Frame& f : frames) {
    DataFrameSpec d;
    d.sa = stack.own();
    d.ethertype = f.ethertype;
    d.payload = f.ethertype == 0x0800 ? Ipv4Payload({10, 0, 0, 9}, 16, tag) : EapolPayload();
    if (f.ethertype == 0x0800) d.payload[1] = f.tos;
    platform::ndis::host::SendSpec spec;
    spec.frame = DataFrame(d);
    spec.wmm = f.wmm;
    stack.host().Send(spec);
    AssociatedStack::Run(20);
    tag++;
  }
  ASSERT_TRUE(AssociatedStack::RunUntil([&] { return stack.ap().Msdus().size() >= before + 4; }, 1000));
  const auto msdus = stack.ap().Msdus();
  for (size_t i = 0; i < 4; i++) {
    SCOPED_TRACE(i);
    const auto& m = msdus[before + i];
    EXPECT_EQ(m.ethertype, frames[i].ethertype);
    EXPECT_EQ((m.frame_control & 0x0080) != 0, c.qos);
    EXPECT_EQ(m.tid, c.qos ? frames[i].tid : 0);
  }
  if (!Tshark::Available()) return;
  const auto rows = Tshark::Fields(capture.path(), {"wlan.fc.type_subtype", "wlan.qos.tid"},
                                   "wlan.fc.type == 2 && wlan.fc.tods == 1");
  std::vector<std::string> tids;
  for (const auto& r : rows)
    if (r[0] == (c.qos ? "0x0028" : "0x0020")) tids.push_back(r[1]);
  const std::vector<std::string> want =
      c.qos ? std::vector<std::string>{"6", "7", "5", "0"} : std::vector<std::string>{"", "", "", ""};
  EXPECT_EQ(tids, want);
  for (const auto& p : Tshark::Problems(capture.path())) EXPECT_EQ(p.text.find("Malformed"), std::string::npos) << p.text;
}

INSTANTIATE_TEST_SUITE_P(Aps, QosDataTest,
                         ::testing::Values(DataCase{"wmm", ApQosDialect::kWmm, true},
                                           DataCase{"none", ApQosDialect::kNone, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace e2e
