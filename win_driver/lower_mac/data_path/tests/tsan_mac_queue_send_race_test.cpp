// The access-category rings from several processors at once: packet arrays sent on two
// threads and a flush on a third, while the device completes what the rings committed on
// the thread that runs its clock. Every packet completes exactly once, none is left
// waiting, and the rings end empty (ThreadSanitizer reports the races).
#include <atomic>
#include <thread>
#include <vector>

#include "sim/air/ac_tx_model.h"
#include "win_driver/lower_mac/data_path/tests/msend_fixture.h"
#include "win_driver/lower_mac/scheduler/msched.h"

namespace {

using namespace sendtest;

class AcSendRaceTest : public SendRoadTest {
 protected:
  sim::air::AcTransmitModel ac_{medium_, [this] { return static_cast<uint16_t>(ap_.channel); }, false};
};

TEST_F(AcSendRaceTest, SendsAndAFlushWhileCompletionsArrive) {
  respond_ = [this](const TxDma::Frame& f) { return ac_.Answer(f); };
  Up(true, mmactest::Family::Tolvar);
  constexpr int kBatches = 24, kPerBatch = 4;
  std::vector<std::vector<TestPacket*>> batches(2 * kBatches);
  for (auto& b : batches)
    for (int i = 0; i < kPerBatch; i++) b.push_back(Packet(40 + i, static_cast<UCHAR>(i)));
  std::vector<PacketQueue> queues(batches.size());
  for (size_t i = 0; i < batches.size(); i++)
    for (TestPacket* p : batches[i]) ASSERT_EQ(packetQueuePushBack(&queues[i], &p->block.head), NDIS_STATUS_SUCCESS);
  FlowProcessor* lower = fp();
  std::atomic<int> running{2};
  std::atomic<bool> flushed{false};
  auto sender = [&](size_t first) {
    for (size_t i = first; i < queues.size(); i += 2) {
      // Each sender's last array goes after the last flush, so that some must be sent.
      if (i + 2 >= queues.size())
        while (!flushed.load()) std::this_thread::yield();
      mmacAlMpSendPackets(lower, &queues[i], kPerBatch);
      std::this_thread::yield();
    }
    running--;
  };
  std::thread a(sender, 0), b(sender, 1);
  std::thread flusher([&] {
    for (int i = 0; i < 4 && running.load() > 0; i++) {
      fpStartFlowWithEvent(lower, MMAC_EV_TX_FLUSH, 0, nullptr, 0);
      std::this_thread::yield();
    }
    flushed = true;
  });
  // The device's clock, and with it its completions, runs here meanwhile.
  while (running.load() > 0) Run(200);
  a.join();
  b.join();
  flusher.join();
  Run(100000);
  size_t sent = 0;
  for (const auto& batch : batches)
    for (TestPacket* p : batch) {
      const auto c = Completions(p);
      EXPECT_EQ(c.size(), 1u);
      if (c.size() == 1 && c[0] == 0) sent++;
    }
  EXPECT_GE(sent, 2u * kPerBatch) << "the arrays sent after the last flush";
  auto* s = reinterpret_cast<MmacSchedulerContext*>(fpGetServiceName(fp(), "MmacScheduler"));
  ASSERT_NE(s, nullptr);
  for (const AcQueue& q : s->acQueues) {
    EXPECT_EQ(q.queuedCount, 0u);
    EXPECT_EQ(q.inFlightCount, 0u);
  }
}

}  // namespace
