// Link diagnostics through the host on Tolvar and Calvex: block-ack sessions started and
// ended by hand (their actions on the air, read by the AP and by tshark), the session
// results moving the station between its tables, and the rate-scaling manager's SV OIDs.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "sim/air/tshark.h"
#include "sim/ucode/alive_microcode.h"
#include "sim/ucode/lq_tx_model.h"
#include "tests/e2e/test_capture.h"
#include "tests/e2e/tests/block_ack_scene.h"
#include "win_driver/lower_mac/link_quality/mlq_internal.h"

namespace e2e {
namespace {

using namespace block_ack;
using sim::air::Tshark;

constexpr uint8_t kTid = 5;
constexpr ULONG kLinkQualityServiceId = 9;

class LqDiagAir : public ::testing::TestWithParam<sim::device::Family> {
 protected:
  void Up(bool automatic) {
    StackOptions o;
    o.family = GetParam();
    o.registry = Registry([automatic](platform::ndis::ConfigStore& r) {
      r.SetInt("DiagnosticsEnabled", 1);
      r.SetInt("tlcAutoAggregation", automatic ? 1 : 0);
    });
    scene_ = std::make_unique<Scene>(o);
    ASSERT_TRUE(scene_->Up()) << scene_->stack.error();
    ApAnswers answers = scene_->stack.ap().Answers();
    answers.addba.kind = ApAnswers::AddbaAnswer::Kind::kAccept;
    answers.addba.bufferSize = 32;
    answers.addba.timeout = 0;
    scene_->stack.ap().SetAnswers(answers);
  }
  LinkQualityService* Lq() {
    return reinterpret_cast<LinkQualityService*>(scGetService(scene_->stack.lower()->services, kLinkQualityServiceId));
  }
  // The AP's rate-scaling context in the lower MAC (read between flows).
  TlcStationContext* Ap() {
    Mib* mib = scene_->stack.lower()->mib;
    void* record = nullptr;
    void* field = nullptr;
    if (mibStaTblGetExact(mib->staTable, AssociatedStack::kBssid.data(), 0, &record) != NDIS_STATUS_SUCCESS ||
        mibStaTblGetFld(mib->staTable, kMmacStaFieldRate, record, &field) != NDIS_STATUS_SUCCESS)
      return nullptr;
    return static_cast<TlcStationContext*>(field);
  }
  platform::ndis::host::OidResult Sv(NDIS_REQUEST_TYPE type, ULONG oid, std::vector<uint8_t> data) {
    const auto length = static_cast<ULONG>(data.size());
    return scene_->stack.host().Issue(type, oid, data, length);
  }
  size_t Taken() { return scene_->stack.microcode().commands().CommandsTaken(); }
  std::unique_ptr<Scene> scene_;
};

TEST_P(LqDiagAir, SessionsByHandGoOnTheAirAndMoveTheStationBetweenTables) {
  const TestCapture capture;
  Up(false);
  Scene& s = *scene_;
  ASSERT_TRUE(s.stack.medium().CaptureTo(capture.path()));
  ASSERT_EQ(s.StartLowerSession(kTid), NDIS_STATUS_SUCCESS);
  AssociatedStack::Run(20);
  auto heard = s.Heard();
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard[0].action, sim::air::kAddbaRequestAction);
  EXPECT_EQ(heard[0].Parameters().tid, kTid);
  ASSERT_TRUE(s.Tid(kTid).session);
  // Established: the manager's TID is active and the calculator on its aggregated tables.
  ASSERT_NE(Ap(), nullptr);
  EXPECT_EQ(Ap()->tids[kTid].state, kAggTidActive);
  EXPECT_EQ(Ap()->activeTids, 1 << kTid);
  EXPECT_NE(Ap()->calculator.params.flags2 & kPeer2AggMask, 0);

  ASSERT_EQ(s.EndLowerSession(kTid), NDIS_STATUS_SUCCESS);
  AssociatedStack::Run(200);
  heard = s.Heard(1);
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard[0].action, sim::air::kDelbaAction);
  EXPECT_TRUE(heard[0].Initiator());
  EXPECT_EQ(heard[0].reason, 37);
  EXPECT_EQ(heard[0].Tid(), kTid);
  EXPECT_FALSE(s.Tid(kTid).session);
  EXPECT_EQ(Ap()->activeTids, 0);
  EXPECT_EQ(Ap()->calculator.params.flags2 & kPeer2AggMask, 0);

  if (!Tshark::Available()) return;
  const auto rows = Tshark::Fields(capture.path(),
                                   {"wlan.fixed.delba.param.initiator", "wlan.fixed.delba.param.tid",
                                    "wlan.fixed.reason_code"},
                                   "wlan.fixed.category_code == 3 && wlan.fixed.action_code == 2");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_TRUE(rows[0][0] == "1" || rows[0][0] == "True") << rows[0][0];
  EXPECT_EQ(std::stoul(rows[0][1], nullptr, 0), kTid);
  EXPECT_EQ(std::stoul(rows[0][2], nullptr, 0), 37u);
  EXPECT_EQ(Tshark::Fields(capture.path(), {"wlan.fixed.baparams.tid"},
                           "wlan.fixed.category_code == 3 && wlan.fixed.action_code == 0")
                .size(),
            1u);
}

TEST_P(LqDiagAir, AutomaticAggregationRefusesSessionsByHand) {
  Up(true);
  Scene& s = *scene_;
  EXPECT_NE(s.StartLowerSession(kTid), NDIS_STATUS_SUCCESS);
  EXPECT_NE(s.EndLowerSession(kTid), NDIS_STATUS_SUCCESS);
  AssociatedStack::Run(50);
  EXPECT_TRUE(s.Heard().empty());
  EXPECT_FALSE(s.Tid(kTid).present && s.Tid(kTid).session);
}

// The AP declines the session the TID's load asked for: the TID waits "tlcAddbaHisteresis"
// (3,000 ms) before its load asks again.
TEST_P(LqDiagAir, ADeclinedSessionWaitsItsHoldOffBeforeTheNextRequest) {
  Up(true);
  Scene& s = *scene_;
  const auto generation =
      GetParam() == sim::device::Family::Tolvar ? sim::ucode::Generation::Tolvar : sim::ucode::Generation::CalvexA;
  s.stack.SetRateTable(sim::ucode::TableOf(s.stack.microcode().commands(), generation));
  ApAnswers answers = s.stack.ap().Answers();
  answers.addba.kind = ApAnswers::AddbaAnswer::Kind::kDecline;
  s.stack.ap().SetAnswers(answers);
  // Frames of the TID for `ms`, one every 2 ms; the ADDBA requests the AP heard.
  auto load = [&](int ms) {
    for (int i = 0; i < ms / 2; i++) {
      DataFrameSpec f;
      f.sa = s.stack.own();
      f.payload = Ipv4Payload({10, 0, 0, 9}, 200, static_cast<uint8_t>(i));
      platform::ndis::host::SendSpec spec;
      spec.frame = DataFrame(f);
      spec.wmm = kTid;
      s.stack.host().Send(spec);
      AssociatedStack::Run(2);
    }
    size_t requests = 0;
    for (const auto& h : s.Heard())
      if (h.action == sim::air::kAddbaRequestAction) requests++;
    return requests;
  };
  ASSERT_EQ(load(800), 1u);
  ASSERT_NE(Ap(), nullptr);
  EXPECT_EQ(Ap()->tids[kTid].state, kAggTidHoldOff);
  EXPECT_EQ(Lq()->rsMgr.agg.sessionsRequested, 0);
  EXPECT_EQ(load(1600), 1u);  // still inside the hold-off
  EXPECT_EQ(load(1600), 2u);  // past it: the load asks again
}

TEST_P(LqDiagAir, RateScalingSvOidsThroughTheHost) {
  Up(true);
  // Thresholds: the same values reset nothing; one byte changed resets every station and
  // sends its command.
  auto t = Sv(NdisRequestQueryInformation, 0xFF400023, std::vector<uint8_t>(24));
  ASSERT_EQ(t.status, NDIS_STATUS_SUCCESS);
  ASSERT_EQ(t.bytes_written, 24u);
  std::vector<uint8_t> thresholds(t.buffer.begin(), t.buffer.begin() + 24);
  AssociatedStack::Run(20);
  size_t taken = Taken();
  EXPECT_EQ(Sv(NdisRequestSetInformation, 0xFF400023, thresholds).status, NDIS_STATUS_SUCCESS);
  AssociatedStack::Run(20);
  EXPECT_EQ(Taken(), taken);
  thresholds[4]++;
  taken = Taken();
  EXPECT_EQ(Sv(NdisRequestSetInformation, 0xFF400023, thresholds).status, NDIS_STATUS_SUCCESS);
  AssociatedStack::Run(20);
  ULONG started = 0;
  for (const LqCommandSlot& slot : Lq()->slots) EXPECT_FALSE(slot.pending);
  Mib* mib = scene_->stack.lower()->mib;
  for (ULONG i = 0; i <= mib->staTable->maxRecords; i++)
    if ((mib->staTable->liveSlots >> i) & 1) started++;
  EXPECT_EQ(Taken() - taken, started);
  EXPECT_EQ(Sv(NdisRequestQueryInformation, 0xFF400023, std::vector<uint8_t>(23)).status,
            static_cast<NDIS_STATUS>(0xC0010014));

  // Parameters: a short aggregation limit of 50 is stored as 100, antennas 0 keep them.
  auto p = Sv(NdisRequestQueryInformation, 0xFF400024, std::vector<uint8_t>(140));
  ASSERT_EQ(p.status, NDIS_STATUS_SUCCESS);
  std::vector<uint8_t> params(p.buffer.begin(), p.buffer.begin() + 140);
  const UCHAR antennas = Lq()->rsMgr.peers[0].validAntennas;
  const ULONG fifty = 50, zero = 0;
  std::memcpy(params.data() + 64, &fifty, 4);
  std::memcpy(params.data() + 4, &zero, 4);
  EXPECT_EQ(Sv(NdisRequestSetInformation, 0xFF400024, params).status, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Lq()->rsMgr.thresholds.aggShortLim, 100);
  EXPECT_EQ(Lq()->rsMgr.peers[0].validAntennas, antennas);
  EXPECT_EQ(Lq()->rsMgr.peers[1].validAntennas, antennas);

  // The history: every station of the table (the AP and the broadcast station), the AP's
  // remote ADDBA counted by OID_ZWLAN_MMAC_REMOTE_BA in its TID 0 entry.
  std::vector<uint8_t> remote(8, 0);
  remote[0] = 3;
  remote[4] = 1;
  EXPECT_EQ(scene_->stack.host().PrivateMethod(0xFF000713, kOidKindPrivateSet, remote, 0, false).status,
            NDIS_STATUS_SUCCESS);
  auto h = Sv(NdisRequestQueryInformation, 0xFF40002A, std::vector<uint8_t>(1028));
  ASSERT_EQ(h.status, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(h.bytes_written, 1028u);
  ULONG count = 0;
  std::memcpy(&count, h.buffer.data(), 4);
  EXPECT_EQ(count, started);
  EXPECT_EQ(h.buffer[4 + 2], 1);  // the AP is record 0: TID 0's remote ADDBA count

  // The peer's command with its 16 rate texts.
  auto c = Sv(NdisRequestQueryInformation, 0xFF40002B, std::vector<uint8_t>(532));
  ASSERT_EQ(c.status, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(c.bytes_written, 532u);
  ASSERT_NE(Ap(), nullptr);
  EXPECT_EQ(c.buffer[0], Ap()->stationId);
  for (int i = 0; i < 16; i++) {
    const char* text = reinterpret_cast<const char*>(c.buffer.data() + 20 + 32 * i);
    char expected[32];
    tlcUtilRateToText(Ap()->table.rates[i], expected, sizeof(expected));
    EXPECT_STREQ(text, expected) << i;
    EXPECT_NE(std::string(text).find("M "), std::string::npos) << text;
  }
}

INSTANTIATE_TEST_SUITE_P(Families, LqDiagAir,
                         ::testing::Values(sim::device::Family::Tolvar, sim::device::Family::CalvexA));

}  // namespace
}  // namespace e2e
