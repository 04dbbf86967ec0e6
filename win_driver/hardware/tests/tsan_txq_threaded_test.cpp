// The command queue with its completions running as DPCs on several processors at once,
// and a block-ack queue answered and flushed from several processors; also run under
// ThreadSanitizer.
#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "win_driver/hardware/tests/nic_fixture.h"

namespace nictest {
namespace {

class ThreadedLoopbackTest : public NicTest {
 protected:
  void Up(Family family) {
    ASSERT_EQ(Create(family), STATUS_SUCCESS);
    ASSERT_EQ(BringUp(), STATUS_SUCCESS);
  }
  // What a stalled run saw: completions, the command queue, the interrupt bookkeeping
  // and the device's mask and causes.
  std::string State() {
    const RingIndex* r = Queue(CommandQueue())->ring;
    const IsrObject* isr = alon_->isrObject;
    char s[256];
    snprintf(s, sizeof(s),
             "%zu completions, queue count %u read %u write %u; enabled %08x in service %08x latched %08x; "
             "device mask %08x causes %08x; %llu ISRs %llu DPCs",
             CompletionCount(), r->count, r->readIndex, r->writeIndex, isr->enableMask, isr->inService,
             isr->latched, dev().Reg(hwreg::kIntMask), dev().Reg(hwreg::kIntCause),
             (unsigned long long)platform::ndis::IsrCalls(adapter_.handle()),
             (unsigned long long)platform::ndis::DpcCalls(adapter_.handle()));
    return s;
  }
};

TEST_F(ThreadedLoopbackTest, CommandsWhileDpcsCompleteOnOtherProcessors) {
  sched::Reset(sched::Mode::Threaded, 4);
  Up(Family::CalvexA);
  std::vector<HostCommand> cmds(300);
  UCHAR four[4] = {};
  for (size_t i = 0; i < cmds.size(); i++) {
    cmds[i] = {0x9C, 4, four, nullptr, nullptr};
    // A full queue drains within a few replies; 100 ms of virtual time without room
    // means completions were lost.
    int waits = 0;
    while (alonSendCommand(alon_, &cmds[i], reinterpret_cast<PVOID>(i), RecordCompletion) != STATUS_SUCCESS) {
      ASSERT_LT(waits++, 1000) << "command " << i << " never found room: " << State();
      sched::AdvanceUs(100);
      sched::WaitIdle();
    }
    if (i % 7 == 0) sched::AdvanceUs(30);  // replies arrive while more commands go out
  }
  for (int i = 0; i < 100 && CompletionCount() < cmds.size(); i++) {
    sched::AdvanceUs(100);
    sched::WaitIdle();
  }
  ASSERT_EQ(Completions().size(), cmds.size()) << State();
  for (size_t i = 0; i < cmds.size(); i++) EXPECT_EQ(Completions()[i].context, reinterpret_cast<PVOID>(i));
  Destroy();
  sched::WaitIdle();
}

// Two overlapping block-acks and a flush on three processors at once: whichever way they
// interleave (the scratch array taken by one, the others delivering in batches), each
// frame is completed exactly once and the queue ends empty. The first response reclaims
// only its own first frames: a start sequence past frames another walker has still to
// deliver would leave that walker a queue with nothing outstanding.
TEST_F(ThreadedLoopbackTest, BlockAcksAndAFlushAtOnceCompleteEachFrameOnce) {
  constexpr USHORT kAgg = 10;
  constexpr ULONG kFrames = 20;
  sched::Reset(sched::Mode::Threaded, 4);
  Up(Family::CalvexA);
  TxQueueConfig c{};
  c.window = 64;
  c.frameLimit = 64;
  c.stationTid = (1 << 4) | 5;
  c.fifo = 1;
  c.schedulerMode = 1;
  c.active = 1;
  c.aggregation = 1;
  ASSERT_EQ(alonQueueConfig(alon_, kAgg, &c), STATUS_SUCCESS);
  nic().dma.Hold(true);
  TxQueue* q = Queue(kAgg);
  std::vector<UCHAR> payload(64, 0x5A);
  MacPacket packet{};
  packet.kind = kMacPacketKindControlFrame;
  packet.frameCarrier = payload.data();
  packet.carrierLength = static_cast<ULONG>(payload.size());
  std::vector<MmacFragDesc> frames(kFrames);
  for (auto& f : frames) {
    f.commandLength = 80;
    f.packet = &packet;
    f.payloadLength = static_cast<USHORT>(payload.size());
    f.byteCount = 88;
    f.mode = 1;
  }
  // A response naming the slots of ring positions [from, to), with start sequence `ssn`.
  auto blockAck = [&](ULONG from, ULONG to, ULONG ssn) {
    std::vector<UCHAR> reply(4 + 32 + 4 * (to - from) + 4, 0);
    reply[0] = kTxCommandIdFragment;
    reply[3] = kAgg;
    reply[4] = static_cast<UCHAR>(to - from);
    for (ULONG p = from; p < to; p++) {
      reply[0x24 + 4 * (p - from)] = 1;
      reply[0x24 + 4 * (p - from) + 2] = static_cast<UCHAR>(p % q->window);
    }
    reply[0x24 + 4 * (to - from)] = static_cast<UCHAR>(ssn % kTfdRingEntries);
    return reply;
  };
  for (int round = 0; round < 200; round++) {
    Completions().clear();
    const ULONG start = q->ring->writeIndex;
    for (ULONG i = 0; i < kFrames; i++)
      ASSERT_EQ(tfdQueueSendFragment(q, &frames[i], reinterpret_cast<PVOID>(static_cast<uintptr_t>(i)), RecordCompletion),
                STATUS_SUCCESS);
    const std::vector<UCHAR> a = blockAck(start, start + 14, start + 6),
                            b = blockAck(start + 6, start + kFrames, start);
    std::atomic<int> ready{0};
    auto onProcessor = [&](auto work) {
      return std::thread([&, work] {
        ready.fetch_add(1);
        while (ready.load() < 3) std::this_thread::yield();
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        work();
        KeLowerIrql(old);
      });
    };
    std::thread ta = onProcessor([&] { tfdQueueSendComplete(q, a.data(), static_cast<ULONG>(a.size()), nullptr); });
    std::thread tb = onProcessor([&] { tfdQueueSendComplete(q, b.data(), static_cast<ULONG>(b.size()), nullptr); });
    std::thread tf = onProcessor([&] { tfdQueueFlush(q); });
    ta.join();
    tb.join();
    tf.join();
    std::vector<int> seen(kFrames, 0);
    for (const auto& done : Completions()) seen[reinterpret_cast<uintptr_t>(done.context)]++;
    for (ULONG i = 0; i < kFrames; i++) ASSERT_EQ(seen[i], 1) << "round " << round << " frame " << i;
    ASSERT_EQ(q->ring->count, 0u) << "round " << round;
    ASSERT_EQ(q->scratchBusy, 0);
  }
  Destroy();
  sched::WaitIdle();
}

}  // namespace
}  // namespace nictest
