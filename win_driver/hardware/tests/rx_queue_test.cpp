// The receive ring on the simulated adapter: single- and multi-packet buffers, dispatch by
// id, lending and return, restocking in steps of 8, and device faults.
#include "win_driver/hardware/hw_internal.h"
#include "win_driver/hardware/tests/hw_fixture.h"

namespace hwtest {
namespace {

using sim::device::RxPacket;

std::vector<uint8_t> RawPacket(uint32_t length, uint8_t id, uint16_t sequence = 0x8000) {
  std::vector<uint8_t> p(8, 0);  // the header; the body stays as the buffer holds it
  p[0] = length & 0xFF;
  p[1] = (length >> 8) & 0x3F;
  p[4] = id;
  p[6] = sequence & 0xFF;
  p[7] = sequence >> 8;
  return p;
}

void Place(std::vector<uint8_t>& buf, size_t at, const std::vector<uint8_t>& bytes) {
  std::copy(bytes.begin(), bytes.end(), buf.begin() + at);
}

void PutMarker(std::vector<uint8_t>& buf, size_t at) {
  buf[at + 2] = 0x55;
  buf[at + 3] = 0x55;
}

class RxTest : public HwTest {
 protected:
  void Start(Family f, ULONG log2 = 8) {
    adapter_.config().SetInt("RfdQueueSize", log2);
    ASSERT_EQ(Create(f), STATUS_SUCCESS);
    StartReceive();
  }
  // Delivers several buffers before the DPC gets to run.
  void DeliverBatch(const std::vector<std::vector<uint8_t>>& buffers) {
    sched::SetCurrentIrql(WLAN_DEVICE_IRQL);
    for (auto& b : buffers) ASSERT_TRUE(dev().DeliverRawRx(b));
    sched::SetCurrentIrql(PASSIVE_LEVEL);
    platform::ndis::DeliverInterrupts();
    Pump();
  }
  ULONG Stocked() { return rx()->ring->count; }
  ULONG Buffers() { return rx()->ring->size - 2; }
  std::vector<UCHAR> FrameIds() {
    std::vector<UCHAR> ids;
    for (auto& f : Rec().frames) ids.push_back(f.id);
    return ids;
  }
};

class RxFamilyTest : public RxTest, public ::testing::WithParamInterface<Family> {};

TEST_P(RxFamilyTest, DispatchByIdAndRestock) {
  Start(GetParam());
  const bool multi = GetParam() != Family::Brisel;
  const UCHAR cmdq = GetParam() == Family::Brisel || GetParam() == Family::Tolvar ? 4 : 9;
  std::vector<RxPacket> packets = {Frame(GetParam() == Family::Brisel ? 0x1B : 0xC3), Notification(0x90),
                                   Reply(0x10, cmdq), Notification(0xC5, 32), Frame(0xC1)};
  if (multi) {
    ASSERT_TRUE(dev().DeliverRx(packets));
  } else {
    for (auto& p : packets) ASSERT_TRUE(dev().DeliverRx({p}));
  }
  Pump();
  EXPECT_EQ(FrameIds(), (std::vector<UCHAR>{multi ? UCHAR{0xC3} : UCHAR{0x1B}, 0xC1}));
  for (auto& f : Rec().frames) EXPECT_EQ(f.length, 4u + 40) << "header and body, nothing beyond";
  EXPECT_EQ(Rec().notifications, (std::vector<UCHAR>{0x90}));
  EXPECT_EQ(Rec().ssnReports, 1);
  EXPECT_EQ(Stocked(), Buffers()) << "every buffer back in the ring";
  EXPECT_EQ(rx()->ring->readIndex, dev().RxDeviceWriteIndex());
  EXPECT_EQ(dev().rx_restock_violations(), 0u);
  EXPECT_EQ(dev().mac_access_violations(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Families, RxFamilyTest,
                         ::testing::Values(Family::Brisel, Family::Tolvar, Family::CalvexA, Family::CalvexB,
                                           Family::CalvexC),
                         [](const auto& info) { return std::string(sim::device::FamilyName(info.param)); });

TEST_F(RxTest, ProgrammingOfTheDevice) {
  Start(Family::Tolvar);
  EXPECT_EQ(dev().Reg(0x1C00), (((8u << 16) | 16u) << 4) | 0x80011004u);
  EXPECT_EQ(dev().Reg(0x1BC4), static_cast<ULONG>(rx()->rbdTable.aligned.physicalAddress >> 8));
  EXPECT_EQ(dev().Reg(0x1BC0), static_cast<ULONG>(rx()->statusArea.aligned.physicalAddress >> 4));
  EXPECT_EQ(dev().RxRestockIndex(), 248u);
  EXPECT_EQ(dev().RxBuffersOwned(), 248u);
  EXPECT_EQ(rfdQueueStop(rx()), STATUS_SUCCESS);
  EXPECT_FALSE(dev().RxRunning());
  EXPECT_EQ(dev().Reg(0x1C44) & (1u << 24), 1u << 24);
  Destroy();
  Start(Family::Brisel, 5);
  EXPECT_EQ(dev().Reg(0xC00), (5u << 20) | 0xA9001010u);
  EXPECT_EQ(dev().Reg(0xC04), static_cast<ULONG>(rx()->rbdTable.aligned.physicalAddress));
  EXPECT_EQ(dev().RxRingSize(), 32u);
  EXPECT_EQ(dev().RxRestockIndex(), 24u);
}

TEST_F(RxTest, PacketPositionsAndEndMarker) {
  Start(Family::Tolvar);
  // L = 60 at 0 puts the next packet at 64; L = 64 at 64 puts the next at 192.
  std::vector<uint8_t> buf(8192, 0);
  Place(buf, 0, RawPacket(60, 0xC3));
  Place(buf, 64, RawPacket(64, 0xC0));
  Place(buf, 192, RawPacket(8, 0x90));
  PutMarker(buf, 256);
  Place(buf, 256 + 64, RawPacket(8, 0x91));  // behind the marker: never read
  DeliverBatch({buf});
  EXPECT_EQ(FrameIds(), (std::vector<UCHAR>{0xC3, 0xC0}));
  EXPECT_EQ(Rec().notifications, (std::vector<UCHAR>{0x90}));
  EXPECT_EQ(Stocked(), Buffers());
  // A marker at the second position: exactly one packet, and the buffer comes back.
  Rec().frames.clear();
  std::vector<uint8_t> one(8192, 0);
  Place(one, 0, RawPacket(40, 0xC3));
  PutMarker(one, 64);
  Place(one, 128, RawPacket(40, 0xC3));
  DeliverBatch({one});
  EXPECT_EQ(Rec().frames.size(), 1u);
  EXPECT_EQ(Stocked(), Buffers());
}

TEST_F(RxTest, PacketsFillingTheBufferWithoutMarkerAreAllDispatched) {
  Start(Family::CalvexB);
  std::vector<uint8_t> buf(8192, 0);
  for (size_t at = 0; at < 8192; at += 1024) Place(buf, at, RawPacket(1000, 0xC3));
  DeliverBatch({buf});
  EXPECT_EQ(Rec().frames.size(), 8u);
  EXPECT_EQ(Stocked(), Buffers()) << "the last packet of a full buffer restocks it";
}

TEST_F(RxTest, LentBuffersComeBackExactlyOnce) {
  Start(Family::Tolvar, 6);  // 64 entries, 62 buffers, low-water mark 16
  Rec().keepFrames = true;
  ASSERT_TRUE(dev().DeliverRx({Frame(), Frame(), Frame()}));  // three frames, one buffer
  Pump();
  ASSERT_EQ(Rec().frames.size(), 3u);
  RxBuffer* b = Rec().frames[0].buffer;
  EXPECT_EQ(Rec().frames[2].buffer, b);
  EXPECT_EQ(Stocked(), Buffers() - 1);
  EXPECT_EQ(alonReturnBuffer(alon_, b), STATUS_SUCCESS);
  EXPECT_EQ(alonReturnBuffer(alon_, b), STATUS_SUCCESS);
  EXPECT_EQ(Stocked(), Buffers() - 1) << "back only after the third return";
  EXPECT_EQ(alonReturnBuffer(alon_, b), STATUS_SUCCESS);
  EXPECT_EQ(Stocked(), Buffers());
  // A fourth return has no reference to give back: refused, nothing restocked twice.
  EXPECT_EQ(alonReturnBuffer(alon_, b), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(Stocked(), Buffers());

  // Lend until the ring runs low: the receiver is told to give the buffer back at once.
  Rec().frames.clear();
  for (int i = 0; i < 48; i++) ASSERT_TRUE(dev().DeliverRx({Frame()})) << i;
  Pump();
  ASSERT_EQ(Rec().frames.size(), 48u);
  EXPECT_EQ(Rec().frames[46].lowOnEntry, 0);  // 62 - 46 = 16 entries still stocked
  EXPECT_EQ(Rec().frames[47].lowOnEntry, 1);  // 15: below the mark
  for (auto& f : Rec().frames) EXPECT_EQ(alonReturnBuffer(alon_, f.buffer), STATUS_SUCCESS);
  EXPECT_EQ(Stocked(), Buffers());
  EXPECT_EQ(dev().rx_restock_violations(), 0u);
}

// A kept frame can come back before the upcall returns (another processor); the dispatch
// must not walk on in a buffer that is already back with the device.
TEST_F(RxTest, FrameReturnedDuringItsUpcallIsRestockedOnce) {
  Start(Family::Tolvar);
  Rec().keepFrames = true;
  Rec().onFrame = [&](AlonRxIndication* ind) { EXPECT_EQ(alonReturnBuffer(alon_, ind->buffer), STATUS_SUCCESS); };
  ASSERT_TRUE(dev().DeliverRx({Frame()}));
  ASSERT_TRUE(dev().DeliverRx({Frame(), Frame()}));
  Pump();
  EXPECT_EQ(Rec().frames.size(), 3u);
  EXPECT_EQ(Stocked(), Buffers());
  EXPECT_EQ(dev().rx_restock_violations(), 0u);
  EXPECT_FALSE(dbgLogHasBreadcrumb("prvRfdQueueDispatch"));
}

// Frames of one buffer that go back at once, before, between or after lent ones: the
// buffer is the device's again only once every lent frame is back, and exactly once.
TEST_F(RxTest, FramesGivenBackAtOnceAndLentShareTheBuffersReferences) {
  Start(Family::Tolvar);
  const std::vector<std::vector<bool>> cases = {
      {false, false, true}, {true, false, false}, {false, true, false}, {false, false, false}, {true, true, true}};
  for (const std::vector<bool>& keeps : cases) {
    Rec().frames.clear();
    size_t next = 0;
    Rec().onFrame = [&](AlonRxIndication*) { Rec().keepFrames = keeps[next++]; };
    ASSERT_TRUE(dev().DeliverRx({Frame(), Frame(), Frame()}));
    Pump();
    ASSERT_EQ(Rec().frames.size(), 3u);
    const bool anyKept = keeps[0] || keeps[1] || keeps[2];
    EXPECT_EQ(Stocked(), Buffers() - (anyKept ? 1 : 0));
    RxBuffer* b = Rec().frames[0].buffer;
    ULONG kept = 0;
    for (bool k : keeps) kept += k ? 1 : 0;
    for (ULONG i = 0; i < kept; i++) {
      EXPECT_EQ(Stocked(), Buffers() - 1) << "a lent frame is still out";
      EXPECT_EQ(alonReturnBuffer(alon_, b), STATUS_SUCCESS);
    }
    EXPECT_EQ(Stocked(), Buffers());
    EXPECT_EQ(alonReturnBuffer(alon_, b), STATUS_UNSUCCESSFUL) << "no reference is left";
    EXPECT_EQ(Stocked(), Buffers());
  }
  Rec().onFrame = nullptr;
  EXPECT_EQ(dev().rx_restock_violations(), 0u);
}

TEST_F(RxTest, RestockIsReportedInStepsOfEight) {
  Start(Family::Tolvar, 5);  // host write index 30, device told 24
  for (int i = 0; i < 2; i++) ASSERT_TRUE(dev().DeliverRx({Frame()}));
  Pump();
  EXPECT_EQ(rx()->ring->writeIndex, 0u);
  EXPECT_EQ(dev().RxRestockIndex(), 0u);  // 31 -> 0 is a multiple of 8
  for (int i = 0; i < 7; i++) ASSERT_TRUE(dev().DeliverRx({Frame()}));
  Pump();
  EXPECT_EQ(rx()->ring->writeIndex, 7u);
  EXPECT_EQ(dev().RxRestockIndex(), 0u);
  ASSERT_TRUE(dev().DeliverRx({Frame()}));
  Pump();
  EXPECT_EQ(dev().RxRestockIndex(), 8u) << "7 -> 8 writes 8";
  EXPECT_EQ(dev().rx_restock_violations(), 0u);
}

TEST_F(RxTest, SleepingNicGetsTheIndexAfterWakingUp) {
  Start(Family::Tolvar, 5);
  for (int i = 0; i < 2; i++) ASSERT_TRUE(dev().DeliverRx({Frame()}));
  Pump();
  for (int i = 0; i < 7; i++) ASSERT_TRUE(dev().DeliverRx({Frame()}));
  Pump();
  ASSERT_EQ(rx()->ring->writeIndex, 7u);
  // Asleep when the index reaches 8: not written, MAC access requested instead.
  Rec().onFrame = [&](AlonRxIndication*) { dev().SetAsleep(true); };
  ASSERT_TRUE(dev().DeliverRx({Frame()}));
  ASSERT_EQ(rx()->ring->writeIndex, 7u);  // the DPC has not run yet
  Pump();
  Rec().onFrame = nullptr;
  EXPECT_EQ(rx()->ring->writeIndex, 8u);
  EXPECT_EQ(dev().RxRestockIndex(), 0u);
  EXPECT_EQ(rx()->writePending, 1);
  // Five more returns while it sleeps: the index reaches 13.
  Rec().keepFrames = true;
  for (int i = 0; i < 5; i++) ASSERT_TRUE(dev().DeliverRx({Frame()}));
  Pump();
  for (size_t i = Rec().frames.size() - 5; i < Rec().frames.size(); i++) alonReturnBuffer(alon_, Rec().frames[i].buffer);
  EXPECT_EQ(rx()->ring->writeIndex, 13u);
  EXPECT_EQ(dev().RxRestockIndex(), 0u);
  // The wake-up interrupt (cause 1) lets the DPC write 13 as 8.
  sched::AdvanceUs(200);
  Pump();
  EXPECT_FALSE(dev().Asleep());
  EXPECT_EQ(dev().RxRestockIndex(), 8u);
  EXPECT_EQ(rx()->writePending, 0);
  EXPECT_EQ(dev().rx_restock_violations(), 0u);
}

TEST_F(RxTest, PolledModeDropsAllButAlive) {
  Start(Family::Tolvar);
  alonSetMode(alon_, 1, nullptr);
  EXPECT_TRUE(alon_->mib.hardwareFlags & kHwFlagPolled);
  RxPacket alive = Notification(0x01, 40);
  alive.body[28] = 1;  // status byte 32 of the header: alive and well
  ASSERT_TRUE(dev().DeliverRx({Notification(0x90), Frame(), alive}));
  UCHAR found = 0;
  EXPECT_EQ(isrWaitInta(isr(), 0, 5000), STATUS_SUCCESS);
  EXPECT_EQ(alonExRxPoll(alon_, &found), STATUS_SUCCESS);
  EXPECT_EQ(Rec().notifications, (std::vector<UCHAR>{0x01}));
  EXPECT_TRUE(Rec().frames.empty());
  EXPECT_EQ(Stocked(), Buffers());
  alonSetMode(alon_, 0, nullptr);
  nalReleaseConstMacAccess(nal());
}

TEST_F(RxTest, ReplyToAMissingQueueIsLoggedAndRestocked) {
  Start(Family::CalvexA);
  UCHAR found = 0;
  ASSERT_TRUE(dev().DeliverRx({Reply(0x77, 31), Reply(0x10, 9)}));
  ASSERT_EQ(isrWaitInta(isr(), 0, 5000), STATUS_SUCCESS);
  EXPECT_EQ(rfdQueueProcessFragments(rx(), alon_, 0x10, 1, &found), STATUS_SUCCESS);
  EXPECT_EQ(found, 1) << "the second reply was the one waited for";
  EXPECT_TRUE(dbgLogHasBreadcrumb("prvRfdQueueDispatch"));
  EXPECT_TRUE(Rec().notifications.empty());
  EXPECT_EQ(Stocked(), Buffers());
}

// The found flag moves only when a command reply was dispatched: to whether one had the
// awaited id, a match staying seen for the rest of the call. 255 awaits none, so a flag
// preset to 1 comes back cleared when a reply was dispatched.
TEST_F(RxTest, FoundFlagTellsWhetherTheAwaitedReplyWasAmongTheReplies) {
  Start(Family::CalvexA);
  struct Case {
    UCHAR preset;
    UCHAR replyId;
    std::vector<RxPacket> packets;
    UCHAR found;
  };
  const Case cases[] = {
      {1, 255, {}, 1},
      {1, 255, {Notification(0x90)}, 1},
      {1, 255, {Reply(0x77, 31)}, 0},
      {0, 0x10, {Reply(0x10, 31), Reply(0x77, 31)}, 1},
      {1, 0x10, {Reply(0x77, 31)}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.packets.size()) + " packets, reply id " + std::to_string(c.replyId));
    if (!c.packets.empty()) {
      ASSERT_TRUE(dev().DeliverRx(c.packets));
      ASSERT_EQ(isrWaitInta(isr(), 0, 5000), STATUS_SUCCESS);
    }
    UCHAR found = c.preset;
    EXPECT_EQ(rfdQueueProcessFragments(rx(), alon_, c.replyId, 1, &found), STATUS_SUCCESS);
    EXPECT_EQ(found, c.found);
  }
  EXPECT_EQ(Stocked(), Buffers());
}

// One call polls the ring for 10 us: what the device writes within that window is taken
// by the same call, what comes later is left for the next interrupt.
TEST_F(RxTest, ProcessingTakesWhatArrivesWithinTheWindow) {
  Start(Family::Tolvar);
  dev().HoldInterrupts(true);
  const sched::Ticks t0 = sched::Now();
  for (const sched::Ticks at : {t0 + 4 * sched::kTicksPerUs, t0 + 30 * sched::kTicksPerUs})
    sched::ScheduleDeviceEvent(at, [this] { EXPECT_TRUE(dev().DeliverRx({Frame()})); });
  EXPECT_EQ(rfdQueueProcessFragments(rx(), alon_, 255, 1, nullptr), STATUS_SUCCESS);
  EXPECT_EQ(Rec().frames.size(), 1u) << "the frame written 4 us in";
  EXPECT_GE(sched::Now() - t0, 10 * sched::kTicksPerUs);
  EXPECT_LT(sched::Now() - t0, 30 * sched::kTicksPerUs);
  sched::AdvanceUs(30);
  EXPECT_EQ(rfdQueueProcessFragments(rx(), alon_, 255, 1, nullptr), STATUS_SUCCESS);
  EXPECT_EQ(Rec().frames.size(), 2u);
  EXPECT_EQ(Stocked(), Buffers());
}

TEST_F(RxTest, ResetKeepsOnlyDeviceOwnedBuffersPackedFromZero) {
  Start(Family::Tolvar);
  Rec().keepFrames = true;
  for (int i = 0; i < 3; i++) ASSERT_TRUE(dev().DeliverRx({Frame()}));
  Pump();
  ASSERT_EQ(rfdQueueReset(rx()), STATUS_SUCCESS);
  EXPECT_EQ(rx()->ring->readIndex, 0u);
  EXPECT_EQ(rx()->ring->count, Buffers() - 3);
  EXPECT_EQ(rx()->ring->writeIndex, Buffers() - 3);
  EXPECT_EQ(dev().RxRestockIndex(), (Buffers() - 3) & ~7u);
  for (auto& f : Rec().frames) EXPECT_EQ(alonReturnBuffer(alon_, f.buffer), STATUS_SUCCESS);
  EXPECT_EQ(Stocked(), Buffers());
  EXPECT_EQ(dev().rx_restock_violations(), 0u);
  Rec().keepFrames = false;
  Rec().frames.clear();
  ASSERT_TRUE(dev().DeliverRx({Frame()}));
  Pump();
  EXPECT_EQ(Rec().frames.size(), 1u);
}

// ---- Faults the device can make ---------------------------------------------------------

TEST_F(RxTest, WriteIndexPastTheRingEndsThePass) {
  Start(Family::Tolvar);
  dev().ForceStatusWriteIndex(300);  // the ring has 256 entries
  Pump();
  EXPECT_EQ(rx()->ring->readIndex, 0u);
  EXPECT_TRUE(dbgLogHasBreadcrumb("rfdQueueProcessFragments"));
  EXPECT_EQ(rfdQueueProcessFragments(rx(), alon_, 255, 1, nullptr), STATUS_UNSUCCESSFUL);
  // A write index beyond the entries that hold buffers is refused the same way.
  Rec().keepFrames = true;
  for (int i = 0; i < 4; i++) ASSERT_TRUE(dev().DeliverRx({Frame()}));
  Pump();
  ASSERT_EQ(Rec().frames.size(), 4u);
  dev().ForceStatusWriteIndex(4 + Stocked() + 1);
  EXPECT_EQ(rfdQueueProcessFragments(rx(), alon_, 255, 1, nullptr), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(Rec().frames.size(), 4u) << "no entry dispatched twice";
  for (auto& f : Rec().frames) alonReturnBuffer(alon_, f.buffer);
  EXPECT_EQ(Stocked(), Buffers());
}

TEST_F(RxTest, LengthPastTheBufferIsDroppedNeverReadPast) {
  Start(Family::Tolvar);
  std::vector<uint8_t> buf(8192, 0);
  Place(buf, 0, RawPacket(100, 0xC3));
  Place(buf, 128, RawPacket(0x3FFF, 0xC0));  // runs past the 8 KiB buffer
  std::vector<uint8_t> tiny(8192, 0);
  Place(tiny, 0, RawPacket(4, 0xC3));  // shorter than its own header
  std::vector<uint8_t> at_end(8192, 0);
  Place(at_end, 0, RawPacket(8100, 0xC3));
  Place(at_end, 8128, RawPacket(100, 0xC1));  // the last 64 bytes cannot hold 100
  DeliverBatch({buf, tiny, at_end});
  EXPECT_EQ(FrameIds(), (std::vector<UCHAR>{0xC3, 0xC3}));
  EXPECT_TRUE(dbgLogHasBreadcrumb("prvRfdQueueDispatch"));
  EXPECT_EQ(Stocked(), Buffers()) << "dropped packets give their buffers back";
}

TEST_F(RxTest, FailedDispatchDoesNotLoseTheRestOfTheBatch) {
  Start(Family::Brisel);
  std::vector<uint8_t> good(8192, 0), bad(8192, 0);
  Place(good, 0, RawPacket(48, 0x1B));
  Place(bad, 0, RawPacket(9000 & 0x3FFF, 0x1B));
  DeliverBatch({good, bad, good, good});
  EXPECT_EQ(Rec().frames.size(), 3u);
  EXPECT_EQ(Stocked(), Buffers()) << "the ring keeps its size";
  EXPECT_EQ(rx()->ring->readIndex, 4u);
  // The ring goes on working.
  ASSERT_TRUE(dev().DeliverRx({Frame(0x1B)}));
  Pump();
  EXPECT_EQ(Rec().frames.size(), 4u);
  EXPECT_EQ(dev().rx_restock_violations(), 0u);
}

TEST_F(RxTest, ShortAliveAndSequenceReportsAreDropped) {
  Start(Family::Tolvar);
  ASSERT_TRUE(dev().DeliverRx({Notification(0x01, 8), Notification(0xC5, 8)}));
  Pump();
  EXPECT_TRUE(Rec().notifications.empty());
  EXPECT_EQ(Rec().ssnReports, 0);
  EXPECT_EQ(Stocked(), Buffers());
}

}  // namespace
}  // namespace hwtest
