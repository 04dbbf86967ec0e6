// The receive ring with lent frames given back on other processors while the DPC still
// dispatches the rest of their buffers' packets; also run under ThreadSanitizer.
#include <atomic>

#include "win_driver/hardware/hw_internal.h"
#include "win_driver/hardware/tests/hw_fixture.h"

namespace hwtest {
namespace {

class ThreadedRxTest : public HwTest {};

// Buffers of one to four frames; every other frame is lent and given back by a work item
// at DISPATCH_LEVEL on whichever processor takes it, the rest go back at once. Each
// buffer is restocked exactly once, after its last reference, and none is given twice.
TEST_F(ThreadedRxTest, LentFramesReturnedOnOtherProcessorsRestockEachBufferOnce) {
  sched::Reset(sched::Mode::Threaded, 4);
  adapter_.config().SetInt("RfdQueueSize", 6);  // 62 buffers, low-water mark 16
  ASSERT_EQ(Create(Family::Tolvar), STATUS_SUCCESS);
  StartReceive();
  std::atomic<int> lent{0}, returned{0}, refused{0};
  int seen = 0;  // the DPCs that run the upcall take turns under the interrupt's locks
  Rec().onFrame = [&](AlonRxIndication* ind) {
    Rec().keepFrames = seen++ % 2 == 0;
    if (!Rec().keepFrames) return;
    lent++;
    RxBuffer* b = ind->buffer;
    sched::QueueWork(DISPATCH_LEVEL, [&, b] {
      if (alonReturnBuffer(alon_, b) == STATUS_SUCCESS)
        returned++;
      else
        refused++;
    });
  };
  constexpr int kBuffers = 400;
  int delivered = 0;
  for (int i = 0; i < kBuffers; i++) {
    std::vector<sim::device::RxPacket> packets(1 + i % 4, Frame());
    int waits = 0;
    while (!dev().DeliverRx(packets)) {
      ASSERT_LT(waits++, 1000) << "buffer " << i << " never found room";
      sched::AdvanceUs(100);
      sched::WaitIdle();
    }
    delivered += static_cast<int>(packets.size());
    if (i % 5 == 0) {
      sched::AdvanceUs(100);
      sched::WaitIdle();
    }
  }
  for (int i = 0; i < 100 && (seen < delivered || returned + refused < lent); i++) {
    sched::AdvanceUs(100);
    sched::WaitIdle();
  }
  EXPECT_EQ(seen, delivered);
  EXPECT_EQ(returned.load(), lent.load());
  EXPECT_EQ(refused.load(), 0);
  EXPECT_EQ(rx()->ring->count, rx()->ring->size - 2) << "every buffer back in the ring";
  EXPECT_EQ(dev().rx_restock_violations(), 0u);
  Rec().onFrame = nullptr;
  Destroy();
  sched::WaitIdle();
}

}  // namespace
}  // namespace hwtest
