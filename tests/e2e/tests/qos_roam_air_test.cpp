// Traffic streams carried across a roam through the host: two WMM APs of one network, AP1
// controlling voice and video, AP2 voice only. The management software's streams admitted
// with AP1 go back to negotiation when the link to AP1 ends; the reassociation request to
// AP2 carries the voice stream (AP2's decoder reads its WMM TSPEC and 00-40-96 elements) and
// not the video one; AP2's response admits voice again without an ADDTS on the air.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/sched/sched.h"
#include "sim/air/roam_air.h"
#include "sim/air/tshark.h"
#include "tests/e2e/roam_scene.h"
#include "tests/e2e/test_capture.h"
#include "win_driver/framework/mib.h"
#include "win_driver/upper_mac/core/hmac.h"
#include "win_driver/upper_mac/qos/hqos_internal.h"

namespace e2e::roam {
namespace {

using Bytes = std::vector<uint8_t>;
constexpr ULONG kAddtsOid = 0xFFA00000;

Bytes Le16(uint16_t v) { return {uint8_t(v), uint8_t(v >> 8)}; }
Bytes Le32(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }
Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The ADDTS OID of a stream: uplink ones with one IPv4 classifier (UDP to 10.0.0.2).
Bytes Request(uint8_t token, uint32_t tsid, uint32_t up, uint32_t direction) {
  const uint32_t info = tsid << 1 | direction << 5 | 1 << 7 | up << 11;
  Bytes tspec = {uint8_t(info), uint8_t(info >> 8), 0};
  tspec = tspec + Le16(200) + Le16(200) + Le32(20000) + Le32(40000) + Le32(0) + Le32(0) + Le32(0) + Le32(64000) +
          Le32(64000) + Le32(64000) + Le32(0) + Le32(30000) + Le32(0) + Le16(0) + Le16(0);
  if (direction == 1) return Bytes{token} + tspec + Bytes{0} + Le32(0) + Bytes{0} + Le32(0);
  Bytes tclas(43, 0);
  tclas[1] = 1;
  tclas[2] = 0x44;
  tclas[3] = 4;
  tclas[8] = 10, tclas[11] = 2;
  tclas[17] = 17;
  return Bytes{token} + tspec + Bytes{1} + Le32(0) + Bytes{0} + Le32(0) + tclas;
}

class QosRoamTest : public ::testing::Test {
 protected:
  QosService* Qos() { return qosOf(scGetService(scene_->stack().upper()->services, kQosServiceId)); }
  ULONG Admitted() { return mibOrdTblGet(scene_->stack().upper()->mib->ordTable, kQosOrdAdmittedTsCount); }
  // The QoS service's record of `ap` (none: nullptr), read on the test's thread while the
  // clock stands.
  QosStationRecord* Record(const sim::air::Mac& ap) {
    void* record = nullptr;
    if (mibStaTblGetLookup(Qos()->staTable, ap.data(), 1, &record, nullptr) != NDIS_STATUS_SUCCESS) return nullptr;
    return static_cast<QosStationRecord*>(record);
  }
  size_t Count(uint16_t code, size_t from) {
    size_t n = 0;
    const auto& log = scene_->host().status_log();
    for (size_t i = from; i < log.size(); i++) n += log[i].private_code && *log[i].private_code == code;
    return n;
  }
  // Admits voice streams of priorities 6 and 7 with AP1, arms wake-on-WLAN and powers down
  // `waitMs` later.
  void PowerDownWithTwoVoiceStreams(uint32_t waitMs);
  void Roam(const TestCapture& capture, std::vector<uint8_t> admitted,
            sim::air::ApQosDialect ap2Dialect = sim::air::ApQosDialect::kWmm);
  std::unique_ptr<RoamScene> scene_;
  size_t mark_ = 0;
};

// Connects to AP1, admits voice (TSID 9, priority 6, uplink) and video (TSID 12, priority 5,
// downlink) there, and roams to AP2, whose response admits the carried priorities
// `admitted`. The host's log mark before the roam.
void QosRoamTest::Roam(const TestCapture& capture, std::vector<uint8_t> admitted, sim::air::ApQosDialect ap2Dialect) {
  SceneOptions o;
  o.ap1 = sim::air::LevelPlan(-50).Ramp(0, -3.5, -85);
  o.registry = [](platform::ndis::ConfigStore& c) {
    c.SetInt("RoamScanTooOldSec", 35);
    c.SetInt("TGeEnableBits", 0x07);
  };
  scene_ = std::make_unique<RoamScene>(o);
  ASSERT_TRUE(scene_->ok()) << scene_->error();
  sim::air::SetRoamQos(scene_->ap1(), sim::air::ApQosDialect::kWmm, {false, false, true, true});
  sim::air::SetRoamQos(scene_->ap2(), ap2Dialect, {false, false, false, true});
  scene_->ap2().SetReassocAdmission(std::move(admitted));
  ASSERT_EQ(scene_->Connect(), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(Qos()->qosStyle, kQosStyleWmm);
  auto& host = scene_->host();
  ASSERT_EQ(host.PrivateMethod(kAddtsOid, 2, Request(1, 9, 6, 0), 0, true).status, NDIS_STATUS_SUCCESS);
  ASSERT_EQ(host.PrivateMethod(kAddtsOid, 2, Request(2, 12, 5, 1), 0, true).status, NDIS_STATUS_SUCCESS);
  ASSERT_TRUE(AssociatedStack::RunUntil([&] { return Admitted() == 2; }, 2000));
  ASSERT_TRUE(scene_->medium().CaptureTo(capture.path()));
  mark_ = scene_->Mark();
  const size_t mark = mark_;
  scene_->StartLevels();
  ASSERT_TRUE(AssociatedStack::RunUntil(
      [&] {
        for (ULONG c : scene_->Codes(mark))
          if (c == kRoamDone) return true;
        return false;
      },
      90000));
  AssociatedStack::Run(200);
  ASSERT_EQ(scene_->ActiveBssid(), kAp2);
}

TEST_F(QosRoamTest, VoiceIsCarriedToTheNewApAndVideoDropped) {
  const TestCapture capture;
  Roam(capture, {6});
  if (HasFatalFailure()) return;
  const size_t mark = mark_;

  // The request carried one stream: priority 6's TSPEC, then the two 00-40-96 elements.
  const auto heard = scene_->ap2().ReassocTspecsHeard();
  ASSERT_EQ(heard.size(), 1u);
  ASSERT_EQ(heard[0].size(), 1u);
  const sim::air::ReassocTspec& t = heard[0][0];
  EXPECT_EQ(t.tspec.info.tsid, 6) << "the priority in the TSID field";
  EXPECT_EQ(t.tspec.info.userPriority, 6);
  EXPECT_EQ(t.tspec.info.accessPolicy, 1);
  ASSERT_TRUE(t.priority);
  EXPECT_EQ((*t.priority)[0], 6);
  EXPECT_EQ((*t.priority)[1], 0x18);
  EXPECT_TRUE(t.marker);
  if (sim::air::Tshark::Available()) {
    const auto rows = sim::air::Tshark::Fields(capture.path(), {"wlan.wfa.ie.wme.tspec.ts_info.up"},
                                               "wlan.fc.type_subtype == 0x02");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][0], "6");
  }

  // Voice admitted again as the response says: no ADDTS on the air, no result to the host.
  for (const auto& h : scene_->ap2().TsHeard()) EXPECT_FALSE(h.addts) << "no ADDTS to AP2";
  EXPECT_EQ(Count(OID_VOKRA_QOS_IND_ADDTS, mark), 0u);
  EXPECT_EQ(Admitted(), 1u);
  QosStationRecord* ap2 = Record(kAp2);
  ASSERT_NE(ap2, nullptr);
  EXPECT_EQ(ap2->tids[9].uplinkTs.state, TS_STATE_ACTIVE);
  EXPECT_EQ(ap2->tids[12].downlinkTs.state, TS_STATE_IDLE) << "video dropped before the request";
  EXPECT_EQ(ap2->tids[4].downlinkTs.state, TS_STATE_IDLE);
  EXPECT_EQ(Record(kAp1), nullptr) << "the old AP's record purged";
  EXPECT_TRUE(scene_->ap2().TrafficStream(scene_->stack().own(), 6, 0)) << "AP2 keeps the stream";

  // AP2's DELTS ends the stream at the host with its reason.
  const size_t beforeDelts = scene_->Mark();
  scene_->ap2().SendDelts(scene_->stack().own(), 6, 0, 37);
  AssociatedStack::Run(100);
  EXPECT_EQ(Count(OID_VOKRA_QOS_IND_DELTS, beforeDelts), 1u);
  EXPECT_EQ(Admitted(), 0u);
  EXPECT_EQ(Record(kAp2)->tids[9].uplinkTs.state, TS_STATE_IDLE);
}

// A carried stream the response does not admit waits for its time-out once: status 39 to
// the host, its TSID free for a new request, which AP2 admits by its rule.
TEST_F(QosRoamTest, AStreamTheNewApDoesNotAdmitEndsOnceAtItsTimeOut) {
  const TestCapture capture;
  Roam(capture, {});
  if (HasFatalFailure()) return;
  const size_t mark = mark_;
  ASSERT_EQ(scene_->ap2().ReassocTspecsHeard().size(), 1u);
  ASSERT_TRUE(AssociatedStack::RunUntil([&] { return Count(OID_VOKRA_QOS_IND_ADDTS, mark) > 0; }, 3000));
  AssociatedStack::Run(3000);
  EXPECT_EQ(Count(OID_VOKRA_QOS_IND_ADDTS, mark), 1u) << "once";
  const auto& log = scene_->host().status_log();
  for (size_t i = mark; i < log.size(); i++) {
    if (!log[i].private_code || *log[i].private_code != OID_VOKRA_QOS_IND_ADDTS) continue;
    ASSERT_GE(log[i].buffer.size(), 4u + 62);
    EXPECT_EQ((log[i].buffer[5] >> 1) & 0xF, 9);
    EXPECT_EQ(log[i].buffer[4 + 60] | log[i].buffer[4 + 61] << 8, 39);
  }
  EXPECT_EQ(Admitted(), 0u);
  EXPECT_EQ(Record(kAp2)->tids[1].uplinkTs.state, TS_STATE_IDLE);
  ASSERT_EQ(scene_->host().PrivateMethod(kAddtsOid, 2, Request(3, 9, 6, 0), 0, true).status, NDIS_STATUS_SUCCESS);
  ASSERT_TRUE(AssociatedStack::RunUntil([&] { return Admitted() == 1; }, 2000)) << "the TSID is free again";
}

// An AP2 without QoS: the carried streams end at the host with reason 36, one indication
// per stream, and nothing is counted.
TEST_F(QosRoamTest, AfterARoamToAnApWithoutQosEveryCarriedStreamIsReportedDeleted) {
  const TestCapture capture;
  Roam(capture, {}, sim::air::ApQosDialect::kNone);
  if (HasFatalFailure()) return;
  const size_t mark = mark_;
  EXPECT_NE(Qos()->qosState, 2u) << "no QoS with AP2";
  std::vector<uint32_t> tsids;
  const auto& log = scene_->host().status_log();
  for (size_t i = mark; i < log.size(); i++) {
    if (!log[i].private_code || *log[i].private_code != OID_VOKRA_QOS_IND_DELTS) continue;
    ASSERT_GE(log[i].buffer.size(), 4u + 5);
    tsids.push_back((log[i].buffer[4] >> 1) & 0xF);
    EXPECT_EQ(log[i].buffer[4 + 3] | log[i].buffer[4 + 4] << 8, 36);
  }
  std::sort(tsids.begin(), tsids.end());
  EXPECT_EQ(tsids, (std::vector<uint32_t>{9, 12}));
  EXPECT_EQ(Admitted(), 0u);
  EXPECT_EQ(Count(OID_VOKRA_QOS_IND_ADDTS, mark), 0u);
  for (const auto& h : scene_->ap2().TsHeard()) EXPECT_FALSE(h.addts) << "no ADDTS to AP2";
  QosStationRecord* ap2 = Record(kAp2);
  if (ap2) {
    for (ULONG slot = 0; slot < kQosTidRecords; slot++) EXPECT_TRUE(prvhqosTidIsIdle(&ap2->tids[slot])) << slot;
  }
  AssociatedStack::Run(3000);
  EXPECT_EQ(Count(OID_VOKRA_QOS_IND_DELTS, mark), 2u) << "no later notice";
}

// Power down with wake-on-WLAN armed and two admitted voice streams: one DELTS on the air
// for both (WMM carries no reason: status 0, the first stream's TSPEC), two deletions with
// reason 36 to the host, before the adapter goes down.
void QosRoamTest::PowerDownWithTwoVoiceStreams(uint32_t waitMs) {
  scene_.reset();  // one adapter at a time
  SceneOptions o;
  o.registry = [](platform::ndis::ConfigStore& c) { c.SetInt("TGeEnableBits", 0x07); };
  scene_ = std::make_unique<RoamScene>(o);
  ASSERT_TRUE(scene_->ok()) << scene_->error();
  sim::air::SetRoamQos(scene_->ap1(), sim::air::ApQosDialect::kWmm, {false, false, true, true});
  ASSERT_EQ(scene_->Connect(), NDIS_STATUS_SUCCESS);
  auto& host = scene_->host();
  ASSERT_EQ(host.PrivateMethod(kAddtsOid, 2, Request(1, 9, 6, 0), 0, true).status, NDIS_STATUS_SUCCESS);
  ASSERT_EQ(host.PrivateMethod(kAddtsOid, 2, Request(2, 10, 7, 0), 0, true).status, NDIS_STATUS_SUCCESS);
  ASSERT_TRUE(AssociatedStack::RunUntil([&] { return Admitted() == 2; }, 2000));
  const TestCapture capture;
  ASSERT_TRUE(scene_->medium().CaptureTo(capture.path()));
  const size_t mark = scene_->Mark();
  const size_t tsMark = scene_->ap1().TsHeard().size();
  ASSERT_EQ(host.Set(0xFD010106, Le32(0x1)).status, NDIS_STATUS_SUCCESS) << "wake on magic packet";
  AssociatedStack::Run(waitMs);
  ASSERT_EQ(host.SetPower(NdisDeviceStateD3).status, NDIS_STATUS_SUCCESS);
  AssociatedStack::Run(100);
  if (waitMs > 150) {
    for (size_t i = tsMark; i < scene_->ap1().TsHeard().size(); i++)
      EXPECT_FALSE(scene_->ap1().TsHeard()[i].delts) << "a stale enable arms nothing";
    EXPECT_EQ(Count(OID_VOKRA_QOS_IND_DELTS, mark), 0u);
    EXPECT_EQ(host.SetPower(NdisDeviceStateD0).status, NDIS_STATUS_SUCCESS);
    return;
  }

  const auto heard = scene_->ap1().TsHeard();
  std::vector<sim::air::ApTsHeard> delts;
  for (size_t i = tsMark; i < heard.size(); i++)
    if (heard[i].delts) delts.push_back(heard[i]);
  ASSERT_EQ(delts.size(), 1u) << "one DELTS for the voice category";
  EXPECT_EQ(delts[0].delts->reason, 0);
  ASSERT_TRUE(delts[0].delts->tspec);
  EXPECT_EQ(delts[0].delts->tspec->info.userPriority, 6);
  std::vector<uint16_t> reasons;
  const auto& log = host.status_log();
  for (size_t i = mark; i < log.size(); i++)
    if (log[i].private_code && *log[i].private_code == OID_VOKRA_QOS_IND_DELTS && log[i].buffer.size() >= 9)
      reasons.push_back(uint16_t(log[i].buffer[7] | log[i].buffer[8] << 8));
  EXPECT_EQ(reasons, (std::vector<uint16_t>{36, 36}));
  EXPECT_EQ(Admitted(), 0u);
  // In the capture: the DELTS action frame comes before anything the power-down sends.
  const auto frames = scene_->medium().Capture();
  size_t deltsAt = frames.size();
  for (size_t i = 0; i < frames.size() && deltsAt == frames.size(); i++) {
    const auto& b = frames[i].bytes;
    if (b.size() > 25 && b[0] == 0xD0 && b[24] == 17 && b[25] == 2) deltsAt = i;
  }
  ASSERT_LT(deltsAt, frames.size()) << "the DELTS is on the air";
  EXPECT_LE(delts[0].time, frames[deltsAt].time + 1000000);
  for (size_t i = 0; i < deltsAt; i++) {
    const uint8_t fc = frames[i].bytes.empty() ? 0 : frames[i].bytes[0];
    EXPECT_NE(fc, 0xC0) << "a deauthentication before the DELTS";
    EXPECT_NE(fc, 0xA0) << "a disassociation before the DELTS";
  }
  EXPECT_EQ(host.SetPower(NdisDeviceStateD0).status, NDIS_STATUS_SUCCESS);
}

TEST_F(QosRoamTest, APowerDownWithWakeOnWlanArmedEndsTheVoiceStreamsFirst) {
  // The enable counts within "WoWLanEnableMaxDelay" (150 ms) of the power-down only.
  for (const uint32_t waitMs : {0u, 200u}) {
    SCOPED_TRACE(waitMs);
    PowerDownWithTwoVoiceStreams(waitMs);
    if (HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace e2e::roam
