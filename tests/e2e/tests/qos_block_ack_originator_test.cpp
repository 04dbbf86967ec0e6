// Originator block-ack sessions through the host: the lower session started by
// OID_ZWLAN_MMAC_ADDBA, its ADDBA request on the air with the
// TID context's TID, sequence control and dialog token, the AP's response down to the
// scheduler, an A-MPDU exchange through the AP's receive window, and the AP's DELBA as
// recipient ending the lower session.
#include <gtest/gtest.h>

#include <set>

#include "sim/air/medium.h"
#include "sim/device/dma_tx.h"
#include "sim/ucode/ampdu_model.h"
#include "tests/e2e/tests/block_ack_scene.h"

namespace e2e {
namespace {

using namespace block_ack;
using platform::ndis::host::SendSpec;

constexpr uint8_t kTid = 5;

uint16_t SequenceOf(const std::vector<uint8_t>& frame) {
  return frame.size() >= 24 ? static_cast<uint16_t>((frame[22] | frame[23] << 8) >> 4) : 0;
}

TEST(BlockAckOriginatorAir, TheLowerSessionsRequestGoesOnTheAirAndItsAmpdusArriveInOrder) {
  StackOptions o;
  o.registry = Registry([](platform::ndis::ConfigStore& r) { r.SetInt("tlcAutoAggregation", 0); });
  Scene s(o);
  ASSERT_TRUE(s.Up()) << s.stack.error();
  const Mac own = s.stack.own();
  ApAnswers answers = s.stack.ap().Answers();
  answers.addba.kind = ApAnswers::AddbaAnswer::Kind::kAccept;
  answers.addba.bufferSize = 32;
  answers.addba.timeout = 0;
  s.stack.ap().SetAnswers(answers);

  ASSERT_EQ(s.StartLowerSession(kTid), NDIS_STATUS_SUCCESS);
  // The request as the AP decoded it: the event's policy, TID, sequence control and token.
  const TxContext t = s.Tid(kTid);
  ASSERT_TRUE(t.present);
  const auto heard = s.Heard();
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard[0].action, sim::air::kAddbaRequestAction);
  EXPECT_TRUE(heard[0].Parameters().immediate);
  EXPECT_EQ(heard[0].Parameters().tid, kTid);
  EXPECT_EQ(heard[0].startingSequenceControl, t.sequenceControl);
  EXPECT_EQ(heard[0].dialogToken, t.dialogToken);
  // The AP's response reached the scheduler: the session holds its resource and an
  // aggregation queue of the TID is configured with the AP's window.
  AssociatedStack::Run(20);
  const auto apSession = s.stack.ap().Session(own, kTid, false);
  ASSERT_TRUE(apSession);
  EXPECT_TRUE(s.Tid(kTid).session);
  bool queued = false;
  for (const auto& c : s.stack.dma().QueueConfigs())
    if (c.queue >= 10 && (c.station_tid & 0xF) == kTid && c.window == 32) queued = true;
  EXPECT_TRUE(queued);
  EXPECT_EQ(s.Count(), 1u);

  // A-MPDUs: the microcode's model answers, the members go on the air to the AP (the
  // third lost once and sent again), whose window records them from the agreed start.
  sim::ucode::AmpduModel::Config config;
  std::copy(AssociatedStack::kBssid.begin(), AssociatedStack::kBssid.end(), config.peer.begin());
  config.tid = kTid;
  sim::ucode::AmpduModel model(config);
  const uint16_t first = apSession->startingSequence;
  auto lose = [first](uint16_t seq, int attempt) { return seq == static_cast<uint16_t>(first + 2) && attempt == 0; };
  model.SetLoss(lose);
  s.stack.dma().SetAggregateResponder([&](uint16_t q, const std::vector<sim::device::TxDma::Frame>& frames) {
    std::vector<std::vector<uint8_t>> pending;
    for (const auto& f : frames) pending.push_back(sim::air::AiredFrame(f));
    for (int attempt = 0; attempt < config.retryLimit && !pending.empty(); attempt++) {
      std::vector<std::vector<uint8_t>> again;
      for (auto& m : pending) {
        if (lose(SequenceOf(m), attempt)) {
          m[1] |= 0x08;  // retry
          again.push_back(m);
          continue;
        }
        s.stack.medium().Send(s.stack.channel(), 0x100 | 7, m);
      }
      pending = std::move(again);
    }
    return model.Answer(q, frames);
  });
  constexpr size_t kMsdus = 12;
  SendSpec spec;
  for (size_t i = 0; i < kMsdus; i++) {
    DataFrameSpec f;
    f.sa = own;
    f.payload = Ipv4Payload({10, 0, 0, 9}, 100, static_cast<uint8_t>(i));
    spec.frames.push_back(DataFrame(f));
  }
  spec.lists = kMsdus;
  spec.wmm = kTid;
  const size_t completed = s.stack.host().completion_statuses().size();
  s.stack.host().Send(spec);
  ASSERT_TRUE(AssociatedStack::RunUntil(
      [&] { return s.stack.host().completion_statuses().size() >= completed + kMsdus; }, 2000));
  s.stack.dma().SetAggregateResponder(nullptr);
  const auto statuses = s.stack.host().completion_statuses();
  for (size_t i = completed; i < statuses.size(); i++) EXPECT_EQ(statuses[i], NDIS_STATUS_SUCCESS) << i;
  EXPECT_GE(model.Aggregates(), 1u);
  // The AP's window released every MPDU once, in order from the agreed start.
  const auto window = s.stack.ap().Session(own, kTid, false)->window;
  ASSERT_TRUE(window);
  std::vector<uint16_t> want;
  for (size_t i = 0; i < kMsdus; i++) want.push_back(static_cast<uint16_t>((first + i) & 0xFFF));
  EXPECT_EQ(window->Released(), want);
  std::vector<uint8_t> fills;
  for (const auto& m : s.stack.ap().Msdus())
    if (m.tid == kTid && m.ethertype == 0x0800 && m.payload.size() > 20) fills.push_back(m.payload[20]);
  ASSERT_EQ(fills.size(), kMsdus);
  for (size_t i = 0; i < kMsdus; i++) EXPECT_EQ(fills[i], i);

  // The AP ends the session as recipient: the lower session goes, and the count.
  s.stack.ap().SendDelba(own, kTid, false, 1);
  AssociatedStack::Run(50);
  EXPECT_FALSE(s.Tid(kTid).session);
  EXPECT_EQ(s.Count(), 0u);
}

}  // namespace
}  // namespace e2e
