// A busy TID of the HT WMM serving AP gets one block-ack session request: QoS data of one
// priority through the host loads the TID past its threshold, the lower MAC's rate
// scaling asks for the session, and the ADDBA request goes out on the air.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "sim/air/tshark.h"
#include "sim/device/dma_tx.h"
#include "sim/air/medium.h"
#include "sim/ucode/alive_microcode.h"
#include "sim/ucode/ampdu_model.h"
#include "sim/ucode/lq_tx_model.h"
#include "tests/e2e/test_capture.h"
#include "tests/e2e/tests/block_ack_scene.h"
#include "win_driver/lower_mac/core/mcnct.h"

namespace e2e {
namespace {

using namespace block_ack;
using platform::ndis::host::SendSpec;
using sim::air::Tshark;

constexpr uint8_t kPriority = 5;

bool ApIsHt(AssociatedStack& stack) {
  Mib* mib = stack.lower()->mib;
  MibLockRequest request{};
  request.staTable = mib->staTable;
  imibAquireTblLock(mib, &request, 1, "test");
  void* record = nullptr;
  bool ht = false;
  if (mibStaTblGetExact(mib->staTable, AssociatedStack::kBssid.data(), 0, &record) == NDIS_STATUS_SUCCESS && record)
    ht = static_cast<MmacStationInfo*>(record)->htFlag == 1;
  imibReleaseTblLock(mib, &request, 1, "test");
  return ht;
}

TEST(LqAddbaAir, ABusyTidGetsOneAddbaRequestOnTheAir) {
  const TestCapture capture;
  StackOptions o;
  o.family = sim::device::Family::CalvexA;
  o.registry = Registry();
  Scene s(o);
  ASSERT_TRUE(s.Up()) << s.stack.error();
  EXPECT_TRUE(ApIsHt(s.stack));
  // The microcode walks the station's table for the frames that take their rate from it.
  s.stack.SetRateTable(sim::ucode::TableOf(s.stack.microcode().commands(), sim::ucode::Generation::CalvexA));
  ApAnswers answers = s.stack.ap().Answers();
  answers.addba.kind = ApAnswers::AddbaAnswer::Kind::kAccept;
  answers.addba.bufferSize = 64;
  answers.addba.timeout = 0;
  s.stack.ap().SetAnswers(answers);
  ASSERT_TRUE(s.stack.medium().CaptureTo(capture.path()));

  constexpr size_t kFrames = 400;
  for (size_t i = 0; i < kFrames; i++) {
    DataFrameSpec f;
    f.sa = s.stack.own();
    f.payload = Ipv4Payload({10, 0, 0, 9}, 200, static_cast<uint8_t>(i));
    SendSpec spec;
    spec.frame = DataFrame(f);
    spec.wmm = kPriority;
    s.stack.host().Send(spec);
    AssociatedStack::Run(2);
  }
  AssociatedStack::Run(500);
  const auto heard = s.Heard();
  size_t requests = 0;
  for (const auto& h : heard)
    if (h.action == sim::air::kAddbaRequestAction) {
      requests++;
      EXPECT_EQ(h.Parameters().tid, kPriority);
    }
  EXPECT_EQ(requests, 1u);
  // The AP accepted: the lower session holds its resource and an aggregation queue of the
  // TID runs with the AP's window.
  EXPECT_TRUE(s.Tid(kPriority).session);
  EXPECT_TRUE(s.stack.ap().Session(s.stack.own(), kPriority, false));
  bool queued = false;
  for (const auto& c : s.stack.dma().QueueConfigs())
    if (c.queue >= 10 && (c.station_tid & 0xF) == kPriority && c.window == 64) queued = true;
  EXPECT_TRUE(queued);

  // The TID's frames now leave as A-MPDUs that the AP's window takes.
  sim::ucode::AmpduModel::Config config;
  std::copy(AssociatedStack::kBssid.begin(), AssociatedStack::kBssid.end(), config.peer.begin());
  config.tid = kPriority;
  sim::ucode::AmpduModel model(config);
  s.stack.dma().SetAggregateResponder([&](uint16_t q, const std::vector<sim::device::TxDma::Frame>& frames) {
    for (const auto& f : frames) s.stack.medium().Send(s.stack.channel(), 0x100 | 7, sim::air::AiredFrame(f));
    return model.Answer(q, frames);
  });
  constexpr size_t kMsdus = 12;
  SendSpec burst;
  for (size_t i = 0; i < kMsdus; i++) {
    DataFrameSpec f;
    f.sa = s.stack.own();
    f.payload = Ipv4Payload({10, 0, 0, 9}, 100, static_cast<uint8_t>(i));
    burst.frames.push_back(DataFrame(f));
  }
  burst.lists = kMsdus;
  burst.wmm = kPriority;
  const size_t completed = s.stack.host().completion_statuses().size();
  s.stack.host().Send(burst);
  ASSERT_TRUE(AssociatedStack::RunUntil(
      [&] { return s.stack.host().completion_statuses().size() >= completed + kMsdus; }, 2000));
  s.stack.dma().SetAggregateResponder(nullptr);
  const auto statuses = s.stack.host().completion_statuses();
  for (size_t i = completed; i < statuses.size(); i++) EXPECT_EQ(statuses[i], NDIS_STATUS_SUCCESS) << i;
  EXPECT_GE(model.Aggregates(), 1u);

  if (!Tshark::Available()) return;
  const auto rows = Tshark::Fields(capture.path(), {"wlan.fixed.baparams.tid", "wlan.fixed.baparams.buffersize"},
                                   "wlan.fixed.category_code == 3 && wlan.fixed.action_code == 0");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(std::stoul(rows[0][0], nullptr, 0), kPriority);
  // The request leaves the buffer size to the recipient (0).
  EXPECT_EQ(std::stoul(rows[0][1], nullptr, 0), 0u);
}

}  // namespace
}  // namespace e2e
