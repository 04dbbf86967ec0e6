// The send road from several processors at once: packet arrays sent on two threads while
// two more flush the queues and the device completes what it sent. Every packet
// completes exactly once, and none is left waiting (ThreadSanitizer reports the races).
#include <atomic>
#include <thread>
#include <vector>

#include "win_driver/lower_mac/data_path/tests/msend_fixture.h"

namespace {

using namespace sendtest;

TEST_F(SendRoadTest, SendsFlushesAndCompletionsOnSeveralThreads) {
  Up();
  constexpr int kBatches = 20, kPerBatch = 4;
  std::vector<std::vector<TestPacket*>> batches(2 * kBatches);
  for (auto& b : batches)
    for (int i = 0; i < kPerBatch; i++) b.push_back(Packet(40 + i, static_cast<UCHAR>(i)));
  std::vector<PacketQueue> queues(batches.size());
  for (size_t i = 0; i < batches.size(); i++)
    for (TestPacket* p : batches[i]) ASSERT_EQ(packetQueuePushBack(&queues[i], &p->block.head), NDIS_STATUS_SUCCESS);
  FlowProcessor* lower = fp();
  std::atomic<bool> sending{true};
  auto sender = [&](size_t first) {
    for (size_t i = first; i < queues.size(); i += 2) mmacAlMpSendPackets(lower, &queues[i], kPerBatch);
  };
  std::thread a(sender, 0), b(sender, 1);
  // Two flushers: one may find scheduling switched off by the other.
  auto flush = [&] {
    while (sending.load()) {
      fpStartFlowWithEvent(lower, MMAC_EV_TX_FLUSH, 0, nullptr, 0);
      std::this_thread::yield();
    }
  };
  std::thread f1(flush), f2(flush);
  a.join();
  b.join();
  sending = false;
  f1.join();
  f2.join();
  Run(50000);
  for (const auto& batch : batches)
    for (TestPacket* p : batch) EXPECT_EQ(Completions(p).size(), 1u);
}

}  // namespace
