// The send road end to end: a Calvex lower MAC connected through the connection service
// to the simulated access point; packets built as the upper transmit service builds them.
#include <tuple>

#include "win_driver/lower_mac/link_quality/tlc.h"
#include "win_driver/lower_mac/core/mmac_ordinals.h"
#include "win_driver/framework/status.h"
#include "win_driver/lower_mac/core/msys.h"
#include "win_driver/lower_mac/data_path/mtx_internal.h"
#include "platform/kernel/kernel.h"
#include "sim/air/tshark.h"
#include "win_driver/hardware/isr.h"
#include "win_driver/lower_mac/data_path/tests/msend_fixture.h"
#include "win_driver/lower_mac/data_path/tests/mtx_doubles.h"
#include "win_driver/lower_mac/scheduler/msched_internal.h"
#include <unistd.h>

namespace {

using namespace sendtest;

SEND_ROAD_ON_MAC_TYPES(SendRoadTypesTest);

TEST_P(SendRoadTypesTest, DataGoesOutOnQueueOneAndTheApGetsEachMsduOnceInOrder) {
  Up();
  std::vector<TestPacket*> batch;
  for (UCHAR i = 0; i < 5; i++) batch.push_back(Packet(100 + i, static_cast<UCHAR>(0x10 + i)));
  Send(batch);
  for (TestPacket* p : batch) EXPECT_EQ(Completions(p), std::vector<ULONG>{0});
  auto msdus = peer_.Msdus();
  ASSERT_EQ(msdus.size(), 5u);
  for (size_t i = 0; i < msdus.size(); i++) {
    EXPECT_EQ(msdus[i].body.size(), 8u + 100 + i);
    EXPECT_EQ(msdus[i].body.back(), 0x10 + i);
    if (i) {
      EXPECT_EQ(msdus[i].sequence, (msdus[i - 1].sequence + 1) & 0xFFF) << "numbered in order";
    }
  }
  for (const auto& f : DataFrames()) EXPECT_EQ(f.queue, 1u);
  EXPECT_EQ(Ordinal(MIB_TX_SUCCESS_COUNT), 5u);
  EXPECT_EQ(Ordinal(MIB_TX_FAILED_COUNT), 0u);
}

TEST_P(SendRoadTypesTest, ApThatNeverAcksOrIsGoneGivesFailures) {
  Up();
  peer_.SetMode(sim::air::AccessPoint::Mode::kNeverAck);
  TestPacket* a = Packet(60, 1);
  Send({a});
  EXPECT_EQ(Completions(a), std::vector<ULONG>{static_cast<ULONG>(STATUS_UNSUCCESSFUL)});
  peer_.SetMode(sim::air::AccessPoint::Mode::kGone);
  TestPacket* b = Packet(60, 2);
  Send({b});
  EXPECT_EQ(Completions(b), std::vector<ULONG>{static_cast<ULONG>(STATUS_UNSUCCESSFUL)});
  EXPECT_TRUE(peer_.Msdus().empty());
  EXPECT_EQ(Ordinal(MIB_TX_FAILED_COUNT), 2u) << "each failure counts once";
  // Lost attempts within the retry limit still deliver.
  peer_.SetMode(sim::air::AccessPoint::Mode::kLoseAttempts, 1);
  TestPacket* c = Packet(60, 3);
  Send({c});
  EXPECT_EQ(Completions(c), std::vector<ULONG>{0});
}

TEST_P(SendRoadTypesTest, ThreeFragmentsOneFailingGiveOneFailureAfterTheThird) {
  Up();
  SetOrdinal(MIB_FRAGMENTATION_THRESHOLD, 256);
  int seen = 0;
  respond_ = [&](const TxDma::Frame& f) {
    seen++;
    TxDma::FrameAnswer a = model_.Answer(f);
    if (f.command.size() > 56 + 23 && (f.command[56 + 22] & 0xF) == 1) a.status = sim::air::kStatusRetriesExhausted;
    return a;
  };
  ASSERT_EQ(mtxtest::InstallCalibrationDouble(fp()), NDIS_STATUS_SUCCESS);
  TestPacket* p = Packet(600, 7);
  Send({p});
  EXPECT_EQ(seen, 3);
  auto frames = DataFrames();
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(mtxtest::Calibration().calls, 1) << "one MPDU-parameters event per MSDU";
  EXPECT_EQ(mtxtest::Calibration().fragments, 3u);
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(frames[i].command[56 + 22] & 0xF, i);
    EXPECT_EQ((frames[i].command[57] & 0x04) != 0, i < 2) << "more fragments on all but the last";
  }
  EXPECT_EQ(Completions(p), std::vector<ULONG>{static_cast<ULONG>(STATUS_UNSUCCESSFUL)});
}

// Before association a data frame is refused; a management frame (a probe request) leaves
// on the voice object's queue.
TEST_P(SendRoadTypesTest, BeforeAssociationOnlyManagementFramesLeave) {
  Up(false);
  TestPacket* p = Packet(60, 1);
  TestPacket* m = Packet(6, 2);
  UCHAR* h = m->block.info.headerCopy;
  h[0] = 0x40;
  h[1] = 0x00;
  std::memset(h + 4, 0xFF, 6);
  std::memset(h + 16, 0xFF, 6);
  std::memcpy(m->va, h, 24);
  Send({p, m});
  EXPECT_EQ(Completions(p), std::vector<ULONG>{static_cast<ULONG>(STATUS_UNSUCCESSFUL)});
  EXPECT_TRUE(DataFrames().empty());
  EXPECT_EQ(Completions(m), std::vector<ULONG>{0});
  std::vector<TxDma::Frame> management;
  for (const auto& f : nic().dma.Frames())
    if (f.command.size() > 56 && f.command[56] == 0x40) management.push_back(f);
  ASSERT_EQ(management.size(), 1u);
  EXPECT_EQ(management[0].queue, 3u) << "queue id 16 is the voice object's";
}

TEST_P(SendRoadTypesTest, ExpiredInTheDriverIsDroppedUnsent) {
  Up();
  TestPacket* p = Packet(60, 1);
  p->block.info.lifetime = 10;  // 1 µs
  p->block.info.arrivalTime -= 1000;
  Send({p});
  EXPECT_EQ(Completions(p), std::vector<ULONG>{static_cast<ULONG>(STATUS_UNSUCCESSFUL)});
  EXPECT_TRUE(DataFrames().empty());
  EXPECT_EQ(Ordinal(MIB_TX_DROPPED_COUNT), 1u);
}

// An expired packet ahead of two good ones in the same pass: it is dropped, and the two
// behind it still go out.
TEST_P(SendRoadTypesTest, AnExpiredPacketAheadOfTwoGoodOnesLeavesBothToTheAir) {
  Up();
  TestPacket* old = Packet(60, 1);
  old->block.info.lifetime = 10;  // 1 µs
  old->block.info.arrivalTime -= 1000;
  TestPacket* a = Packet(70, 2);
  TestPacket* b = Packet(80, 3);
  Send({old, a, b});
  EXPECT_EQ(Completions(old), std::vector<ULONG>{static_cast<ULONG>(STATUS_UNSUCCESSFUL)});
  EXPECT_EQ(Completions(a), std::vector<ULONG>{0});
  EXPECT_EQ(Completions(b), std::vector<ULONG>{0});
  auto msdus = peer_.Msdus();
  ASSERT_EQ(msdus.size(), 2u);
  EXPECT_EQ(msdus[0].body.back(), 2);
  EXPECT_EQ(msdus[1].body.back(), 3);
  EXPECT_EQ(Ordinal(MIB_TX_DROPPED_COUNT), 1u);
  // The object is idle with nothing pending: a later packet is fetched and sent.
  TestPacket* c = Packet(60, 4);
  Send({c});
  EXPECT_EQ(Completions(c), std::vector<ULONG>{0});
  EXPECT_EQ(peer_.Msdus().size(), 3u);
}

// A fetch in a flow whose arena is spent (and cannot grow) gives up the packet it took and
// cannot post its drop: the packet still completes, once, with its failure, and leaves its
// TID context's counts; the object fetches the next packet as usual.
TEST_P(SendRoadTypesTest, APacketWhoseDropCannotBePostedStillCompletesWithItsFailure) {
  Up();
  auto* s = Sched();
  s->enabled = 0;  // the packet waits in its TID context, unfetched
  TestPacket* a = Packet(60, 1);
  Send({a});
  EXPECT_TRUE(Completions(a).empty());
  InFlow([&](FlowContext* flow) {
    s->enabled = 1;
    MschedTriggerRecord trigger{0, 0};
    EXPECT_EQ(cfCreateAndPostEvent(flow, MMAC_EV_EDCA_TRIGGER, 0, &trigger, sizeof(trigger)), NDIS_STATUS_SUCCESS);
    SpendFlowArena(flow);
    EXPECT_EQ(fmaAllocate(flow->arena, 64), nullptr);
    return NDIS_STATUS_SUCCESS;
  });
  platform::PoolClearFaults();
  EXPECT_EQ(Completions(a), std::vector<ULONG>{static_cast<ULONG>(STATUS_UNSUCCESSFUL)});
  EXPECT_EQ(Ordinal(MIB_TX_DROPPED_COUNT), 1u);
  EXPECT_TRUE(peer_.Msdus().empty());
  TestPacket* b = Packet(60, 2);
  Send({b});
  EXPECT_EQ(Completions(b), std::vector<ULONG>{0});
  EXPECT_EQ(peer_.Msdus().size(), 1u);
}

// The handlers that can drop end the kept drops without the kept drops' lock while none is
// kept (a second take of a spin lock on one thread is fatal); a send after it completes as
// usual.
TEST_F(SendRoadTest, NoKeptDropCostsTheHandlersNoLock) {
  Up();
  auto* s = Sched();
  ASSERT_NE(s, nullptr);
  InFlow([&](FlowContext* flow) {
    KIRQL irql;
    KeAcquireSpinLock(&s->undroppedLock, &irql);
    mmacSchedCompleteUndropped(s, flow);
    KeReleaseSpinLock(&s->undroppedLock, irql);
    return NDIS_STATUS_SUCCESS;
  });
  TestPacket* a = Packet(60, 1);
  Send({a});
  EXPECT_EQ(Completions(a), std::vector<ULONG>{0});
}

// How the scheduler gives up the MPDUs it is handed, set in the flow that hands them.
struct GiveUpCase {
  const char* name;
  void (*apply)(MmacSchedulerContext* s, FlowContext* flow);
  void (*undo)(MmacSchedulerContext* s, FlowContext* flow);
};
const GiveUpCase kGiveUps[] = {
    {"scheduling off", [](MmacSchedulerContext* s, FlowContext*) { s->enabled = 0; },
     [](MmacSchedulerContext* s, FlowContext*) { s->enabled = 1; }},
    {"objects in reset", [](MmacSchedulerContext* s, FlowContext* flow) { mmacEDCAResetAll(s, flow, 2); },
     [](MmacSchedulerContext* s, FlowContext* flow) { mmacEDCAResetCompleteAll(s, flow, 2); }},
    // Committed, then refused by the hardware layer when sent (the NIC takes nothing).
    {"sends refused", [](MmacSchedulerContext*, FlowContext* flow) { flow->fp->alon->isrObject->enabled = 0; },
     [](MmacSchedulerContext*, FlowContext* flow) { flow->fp->alon->isrObject->enabled = 1; }},
};
const GiveUpCase* gGiveUp = nullptr;
MmacSchedulerContext* gGiveUpScheduler = nullptr;

// Runs ahead of the scheduler's MMAC_EV_MPDU_READY handler (a lower service id): the
// scheduler will give the MPDUs up, and the flow's arena is spent and cannot grow.
NDIS_STATUS GiveUpBeforeTheScheduler(MacService*, FlowContext* flow, MacEvent*) {
  gGiveUp->apply(gGiveUpScheduler, flow);
  SpendFlowArena(flow);
  return NDIS_STATUS_SUCCESS;
}

// The three MPDUs of an MSDU are given up by the scheduler in a flow whose arena is spent:
// no drop can be posted. The MSDU still completes once, with its failure, after its last
// part; the descriptors go back (no leak at teardown) and the object's pending count falls
// back, so that the packets sent after it are fetched and reach the AP.
class UnpostedDropTest : public SendRoadTypesTest {
 protected:
  void GiveUpThreeMpdus(const GiveUpCase& c) {
    Up();
    SetOrdinal(MIB_FRAGMENTATION_THRESHOLD, 256);
    ASSERT_EQ(mtxtest::InstallCalibrationDouble(fp()), NDIS_STATUS_SUCCESS);
    auto* s = Sched();
    s->enabled = 0;  // the packet waits in its TID context, unfetched
    TestPacket* a = Packet(600, 1);
    Send({a});
    ASSERT_TRUE(Completions(a).empty());
    gGiveUp = &c;
    gGiveUpScheduler = s;
    ASSERT_EQ(emRegisterHandlerForEvent(fp()->eventManager, MMAC_EV_MPDU_READY, kMsysServiceId, GiveUpBeforeTheScheduler),
              NDIS_STATUS_SUCCESS);
    s->enabled = 1;
    MschedTriggerRecord trigger{0, 0};
    EXPECT_EQ(fpStartFlowWithEvent(fp(), MMAC_EV_EDCA_TRIGGER, 0, &trigger, sizeof(trigger)), NDIS_STATUS_SUCCESS);
    platform::PoolClearFaults();
    emDisableHandlerForEvent(fp()->eventManager, MMAC_EV_MPDU_READY, kMsysServiceId);
    InFlow([&](FlowContext* flow) {
      c.undo(s, flow);
      return NDIS_STATUS_SUCCESS;
    });
    EXPECT_EQ(Completions(a), std::vector<ULONG>{static_cast<ULONG>(STATUS_UNSUCCESSFUL)});
    EXPECT_EQ(Ordinal(MIB_TX_DROPPED_COUNT), 1u);
    EXPECT_TRUE(DataFrames().empty());
    // One at a time: each is fetched only if the object went back to idle after the last.
    for (UCHAR fill = 2; fill < 4; fill++) {
      TestPacket* b = Packet(60, fill);
      Send({b});
      EXPECT_EQ(Completions(b), std::vector<ULONG>{0});
    }
    EXPECT_EQ(peer_.Msdus().size(), 2u);
  }
};
SEND_ROAD_ON_MAC_TYPES(UnpostedDropTest);

TEST_P(UnpostedDropTest, WithSchedulingOff) { GiveUpThreeMpdus(kGiveUps[0]); }
TEST_P(UnpostedDropTest, WithTheObjectsInReset) { GiveUpThreeMpdus(kGiveUps[1]); }
TEST_P(UnpostedDropTest, WithTheirSendsRefused) { GiveUpThreeMpdus(kGiveUps[2]); }

NDIS_STATUS SpendTheArena(MacService*, FlowContext* flow, MacEvent*) {
  SpendFlowArena(flow);
  return NDIS_STATUS_SUCCESS;
}

// A drop made by a service between the fetch and the commit in a flow whose arena was spent
// just before its handler ran: the transmit service's own (no fragment list can be had)
// and the security service's (a protected MSDU without a key). The drop cannot be posted,
// yet the MSDU completes once, with its failure, nothing goes out, the descriptor goes back
// (no leak at teardown) and the object's pending count falls back: the next packet is
// fetched and sent.
TEST_P(SendRoadTypesTest, ADropThatCannotBePostedStillCompletesTheMsduOnce) {
  Up();
  const struct {
    const char* name;
    ULONG event;  // the arena is spent ahead of its handlers
    bool protectedFrame;
  } cases[] = {
      {"transmit service", MMAC_EV_FRAGMENTATION_COMPLETE, false},
      {"security service", MMAC_EV_TX_MPDU_PARAMS, true},
  };
  ULONG dropped = 0;
  size_t sent = 0;
  UCHAR fill = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(emRegisterHandlerForEvent(fp()->eventManager, c.event, kMsysServiceId, SpendTheArena), NDIS_STATUS_SUCCESS);
    TestPacket* a = Packet(60, fill++);
    if (c.protectedFrame) {
      a->block.info.headerCopy[1] |= 0x40;
      static_cast<UCHAR*>(a->va)[1] |= 0x40;
    }
    Send({a});
    platform::PoolClearFaults();
    emDisableHandlerForEvent(fp()->eventManager, c.event, kMsysServiceId);
    EXPECT_EQ(Completions(a), std::vector<ULONG>{static_cast<ULONG>(STATUS_UNSUCCESSFUL)});
    EXPECT_EQ(Ordinal(MIB_TX_DROPPED_COUNT), ++dropped);
    EXPECT_EQ(peer_.Msdus().size(), sent);
    TestPacket* b = Packet(60, fill++);
    Send({b});
    EXPECT_EQ(Completions(b), std::vector<ULONG>{0});
    EXPECT_EQ(peer_.Msdus().size(), ++sent);
  }
}

// The flow's arena left with `gArenaLeft` bytes, and pool allocations refused until
// platform::PoolClearFaults.
ULONG gArenaLeft = 0;
NDIS_STATUS LeaveLittleInTheArena(MacService*, FlowContext* flow, MacEvent*) {
  platform::PoolFailAllocations(UINT64_MAX);
  // No further chunk, kept or new, then the current one spent down to what is left.
  while (fmaAllocate(flow->arena, 4096)) {
  }
  for (ULONG size = 2048; size >= 8; size /= 2) {
    while (flow->arena->freeBytes >= gArenaLeft + size + 8 && fmaAllocate(flow->arena, size)) {
    }
  }
  return NDIS_STATUS_SUCCESS;
}

// The transmit service's handlers of a fetched MSDU with the arena running out at each
// point of their records and forward events: whatever cannot be had, the MSDU completes
// once and the object's pending count comes back, so the packet behind it is sent.
TEST_P(SendRoadTypesTest, AnArenaRunningOutAnywhereInTheForwardEventsStillEndsTheMsduOnce) {
  Up();
  UCHAR fill = 1;
  for (const ULONG event : {MMAC_EV_TX_PACKET, MMAC_EV_FRAGMENTATION_COMPLETE}) {
    for (gArenaLeft = 0; gArenaLeft <= 320; gArenaLeft += 8) {
      SCOPED_TRACE(testing::Message() << "event " << event << ", " << gArenaLeft << " bytes left");
      ASSERT_EQ(emRegisterHandlerForEvent(fp()->eventManager, event, kMsysServiceId, LeaveLittleInTheArena),
                NDIS_STATUS_SUCCESS);
      TestPacket* a = Packet(60, fill++);
      Send({a});
      platform::PoolClearFaults();
      emDisableHandlerForEvent(fp()->eventManager, event, kMsysServiceId);
      EXPECT_EQ(Completions(a).size(), 1u);
      TestPacket* b = Packet(60, fill++);
      Send({b});
      ASSERT_EQ(Completions(b), std::vector<ULONG>{0});
    }
  }
}

// A protected MSDU of three fragments without a key: each fragment is dropped, and the
// MSDU, counted once as pending, gives the count back once: the MSDUs behind it in the
// same access category are sent.
TEST_P(SendRoadTypesTest, AProtectedFragmentedMsduWithoutAKeyLetsTheMsdusBehindItGo) {
  Up();
  SetOrdinal(MIB_FRAGMENTATION_THRESHOLD, 256);
  TestPacket* a = Packet(600, 1);
  a->block.info.headerCopy[1] |= 0x40;
  static_cast<UCHAR*>(a->va)[1] |= 0x40;
  TestPacket* b = Packet(60, 2);
  TestPacket* c = Packet(60, 3);
  Send({a, b, c});
  EXPECT_EQ(Completions(a), std::vector<ULONG>{static_cast<ULONG>(STATUS_UNSUCCESSFUL)});
  EXPECT_EQ(Completions(b), std::vector<ULONG>{0});
  EXPECT_EQ(Completions(c), std::vector<ULONG>{0});
  EXPECT_EQ(peer_.Msdus().size(), 2u);
}

// A station goes, with a packet queued to it, in a flow whose arena is spent: the packet's
// drop cannot be posted, yet it leaves the station's context and completes once, with its
// failure, at the scheduler's next handler.
TEST_P(SendRoadTypesTest, APacketQueuedToAStationThatGoesCompletesOnceWhenNoDropCanBePosted) {
  Up();
  auto* s = Sched();
  s->enabled = 0;  // the packet waits in its TID context, unfetched
  TestPacket* a = Packet(60, 1);
  Send({a});
  ASSERT_TRUE(Completions(a).empty());
  InFlow([&](FlowContext* flow) {
    SpendFlowArena(flow);
    MibLockRequest request{};
    request.staTable = mib()->staTable;
    imibAquireTblLock(mib(), &request);
    EXPECT_EQ(mibStaTblDelete(mib()->staTable, ap_.bssid.data(), flow), NDIS_STATUS_SUCCESS);
    imibReleaseTblLock(mib(), &request);
    return NDIS_STATUS_SUCCESS;
  });
  platform::PoolClearFaults();
  s->enabled = 1;
  MschedTriggerRecord trigger{0, 0};
  EXPECT_EQ(fpStartFlowWithEvent(fp(), MMAC_EV_EDCA_TRIGGER, 0, &trigger, sizeof(trigger)), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Completions(a), std::vector<ULONG>{static_cast<ULONG>(STATUS_UNSUCCESSFUL)});
  EXPECT_EQ(Ordinal(MIB_TX_DROPPED_COUNT), 1u);
  EXPECT_TRUE(DataFrames().empty());
}

// A fragment committed before D3 is answered only after it: commands and fragments are
// then polled, and the next commit's wait reads the earlier reply first. That completion
// runs in a flow of its own inside the commit; both packets complete once, with success.
TEST_P(SendRoadTypesTest, APolledCommitMeetsTheReplyOfAFragmentCommittedBeforeD3) {
  Up();
  nic().dma.HoldData(true);
  TestPacket* a = Packet(60, 1);
  Send({a});
  ASSERT_TRUE(Completions(a).empty());
  ULONG d3 = 4;
  ASSERT_EQ(Command(OID_PNP_SET_POWER, &d3, sizeof(d3)), NDIS_STATUS_SUCCESS);
  nic().dma.HoldData(false);
  TestPacket* b = Packet(60, 2);
  Send({b});
  EXPECT_EQ(Completions(a), std::vector<ULONG>{0});
  EXPECT_EQ(Completions(b), std::vector<ULONG>{0});
  EXPECT_EQ(peer_.Msdus().size(), 2u);
}

TEST_P(SendRoadTypesTest, WithoutAFirmwareClockTheLifetimeWordIsNone) {
  Up();
  TestPacket* p = Packet(60, 1);
  Send({p});
  auto frames = DataFrames();
  ASSERT_EQ(frames.size(), 1u);
  ULONG word = 0;
  std::memcpy(&word, &frames[0].command[40], 4);
  EXPECT_EQ(word, 0xFFFFFFFFu);
}

// The flush takes the command road on the access-category queues (type 1) as on the
// EDCA objects (types 2 and 3).
class SendRoadFlushTypesTest : public SendRoadTypesTest {};
INSTANTIATE_TEST_SUITE_P(MacTypes, SendRoadFlushTypesTest,
                         ::testing::Values(mmactest::Family::Tolvar, mmactest::Family::CalvexA,
                                           mmactest::Family::CalvexC),
                         sendtest::MacTypeName);

// The flush reaches the microcode as command 30: what its queues still hold comes back
// flushed before its reply, and the reply switches scheduling on again.
TEST_P(SendRoadFlushTypesTest, FlushCompletesWhatTheHardwareHoldsAsFlushed) {
  Up();
  nic().dma.HoldData(true);
  TestPacket* a = Packet(60, 1);
  TestPacket* b = Packet(60, 2);
  Send({a, b});
  EXPECT_TRUE(Completions(a).empty());
  ASSERT_EQ(Raise(MMAC_EV_TX_FLUSH), NDIS_STATUS_SUCCESS);
  Run(2000);
  EXPECT_EQ(nic().microcode.commands().QueueFlushes(), std::vector<uint32_t>{0x000F});
  EXPECT_EQ(nic().dma.FlushedFrames(), 2u);
  EXPECT_EQ(Completions(a), std::vector<ULONG>{0xC001000Cu});
  EXPECT_EQ(Completions(b), std::vector<ULONG>{0xC001000Cu});
  EXPECT_EQ(StatusCount(MMAC_STATUS_TX_FLUSH_COMPLETE), 1u);
  EXPECT_EQ(Ordinal(MIB_TX_FAILED_COUNT), 0u) << "a flushed MSDU counts nothing";
  EXPECT_TRUE(peer_.Msdus().empty());
  nic().dma.HoldData(false);
  Run(2000);
  TestPacket* c = Packet(60, 4);
  Send({c});
  EXPECT_EQ(Completions(c), std::vector<ULONG>{0});
}

// A second flush while the first one's command is out sends none and is complete at
// once; the second context's flush names queues 4-8.
TEST_P(SendRoadTypesTest, OverlappingAndSecondContextFlushes) {
  Up();
  nic().dma.Hold(true);
  ASSERT_EQ(Raise(MMAC_EV_TX_FLUSH), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(Raise(MMAC_EV_PAN_TX_FLUSH), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(StatusCount(MMAC_STATUS_TX_FLUSH_COMPLETE), 1u);
  nic().dma.Hold(false);
  Run(2000);
  EXPECT_EQ(StatusCount(MMAC_STATUS_TX_FLUSH_COMPLETE), 2u);
  ASSERT_EQ(Raise(MMAC_EV_PAN_TX_FLUSH), NDIS_STATUS_SUCCESS);
  Run(2000);
  EXPECT_EQ(nic().microcode.commands().QueueFlushes(), (std::vector<uint32_t>{0x000F, 0x01F0}));
  SetOrdinal(MIB_NIC_BUSY, 1);
  ASSERT_EQ(Raise(MMAC_EV_TX_FLUSH), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(StatusCount(MMAC_STATUS_TX_FLUSH_COMPLETE), 4u);
  EXPECT_EQ(nic().microcode.commands().QueueFlushes().size(), 2u) << "no command while the NIC is busy";
  SetOrdinal(MIB_NIC_BUSY, 0);
  TestPacket* p = Packet(60, 1);
  Send({p});
  EXPECT_EQ(Completions(p), std::vector<ULONG>{0}) << "scheduling is on after all three";
}

// A flush whose reply never comes ends once its wait is over: the completion goes up
// and scheduling is on again.
TEST_P(SendRoadFlushTypesTest, AFlushWhoseReplyNeverComesEndsAfterItsWait) {
  Up();
  nic().microcode.commands().DropReplies(sim::ucode::kTxQueueFlushCommand, 1);
  ASSERT_EQ(Raise(MMAC_EV_TX_FLUSH), NDIS_STATUS_SUCCESS);
  Run(500000);
  EXPECT_EQ(StatusCount(MMAC_STATUS_TX_FLUSH_COMPLETE), 0u) << "still waiting";
  Run(600000);
  EXPECT_EQ(StatusCount(MMAC_STATUS_TX_FLUSH_COMPLETE), 1u);
  TestPacket* p = Packet(60, 1);
  Send({p});
  EXPECT_EQ(Completions(p), std::vector<ULONG>{0});
  EXPECT_EQ(peer_.Msdus().size(), 1u);
}

// The reply of a flush that its wait already ended comes while the next flush waits for
// its own: it ends nothing; the next flush ends with its own reply.
TEST_P(SendRoadFlushTypesTest, ALateReplyEndsOnlyItsOwnFlush) {
  Up();
  auto* s = Sched();
  nic().microcode.commands().DropReplies(sim::ucode::kTxQueueFlushCommand, 1);
  ASSERT_EQ(Raise(MMAC_EV_TX_FLUSH), NDIS_STATUS_SUCCESS);
  Run(1100000);
  ASSERT_EQ(StatusCount(MMAC_STATUS_TX_FLUSH_COMPLETE), 1u) << "the first flush's wait is over";
  const auto commands = nic().dma.Commands();
  ASSERT_FALSE(commands.empty());
  const auto first = commands.back();
  ASSERT_EQ(first.id, sim::ucode::kTxQueueFlushCommand);
  nic().dma.Hold(true);
  ASSERT_EQ(Raise(MMAC_EV_TX_FLUSH), NDIS_STATUS_SUCCESS);
  sim::device::RxPacket late;
  late.id = first.id;
  late.sequence = static_cast<uint16_t>((first.queue << 8) | first.slot);
  late.body.assign(4, 0);
  nic().dma.InjectPacket(late);
  Run(2000);
  EXPECT_EQ(StatusCount(MMAC_STATUS_TX_FLUSH_COMPLETE), 1u) << "the late reply ends nothing";
  EXPECT_EQ(s->flushPending, 1);
  EXPECT_EQ(s->enabled, 0u);
  nic().dma.Hold(false);
  Run(2000);
  EXPECT_EQ(StatusCount(MMAC_STATUS_TX_FLUSH_COMPLETE), 2u);
  EXPECT_EQ(s->flushPending, 0);
  TestPacket* p = Packet(60, 1);
  Send({p});
  EXPECT_EQ(Completions(p), std::vector<ULONG>{0});
}

// A flush whose wait cannot be armed sends no command (a lost reply would leave
// scheduling off for good): it is complete at once and scheduling stays on.
TEST_P(SendRoadFlushTypesTest, AFlushWhoseWaitCannotBeArmedCompletesAtOnce) {
  Up();
  nic().microcode.commands().DropReplies(sim::ucode::kTxQueueFlushCommand, 1);
  fp()->timersAllowed = 0;
  ASSERT_EQ(Raise(MMAC_EV_TX_FLUSH), NDIS_STATUS_SUCCESS);
  fp()->timersAllowed = 1;
  EXPECT_EQ(StatusCount(MMAC_STATUS_TX_FLUSH_COMPLETE), 1u);
  EXPECT_TRUE(nic().microcode.commands().QueueFlushes().empty());
  TestPacket* p = Packet(60, 1);
  Send({p});
  EXPECT_EQ(Completions(p), std::vector<ULONG>{0});
  EXPECT_EQ(peer_.Msdus().size(), 1u);
}

// A reset or radio off while a flush waits for its reply ends the flush (its completion
// goes up then, once, and block-ack completions are taken again); the reply that comes
// later changes nothing: after radio off scheduling stays off, after a reset it stays on.
class SendRoadFlushStopTest : public SendRoadTest, public ::testing::WithParamInterface<bool> {};

TEST_P(SendRoadFlushStopTest, AResetOrRadioOffEndsAFlushWaitingForItsReply) {
  const bool radioOff = GetParam();
  constexpr ULONG kSchedulerServiceId = 7;
  Up();
  auto* s = reinterpret_cast<MmacSchedulerContext*>(fp()->services->slots[kSchedulerServiceId - 1]);
  nic().dma.Hold(true);
  ASSERT_EQ(Raise(MMAC_EV_TX_FLUSH), NDIS_STATUS_SUCCESS);
  if (radioOff) {
    ASSERT_EQ(Raise(MMAC_EV_RADIO_OFF), NDIS_STATUS_SUCCESS);
  } else {
    MsysResetRequest request{0, 2, 0};
    ASSERT_EQ(mibOrdVarLenTblSetLocked(mib(), MIB_VL_RESET_REQUEST, sizeof(request), &request), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(Raise(MMAC_EV_RESET_INIT), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(Raise(MMAC_EV_RESET_COMPLETE), NDIS_STATUS_SUCCESS);
  }
  EXPECT_EQ(StatusCount(MMAC_STATUS_TX_FLUSH_COMPLETE), 1u);
  EXPECT_EQ(s->flushPending, 0);
  nic().dma.Hold(false);
  Run(2000);
  EXPECT_EQ(StatusCount(MMAC_STATUS_TX_FLUSH_COMPLETE), 1u) << "the late reply completes nothing";
  EXPECT_EQ(s->enabled, radioOff ? 0u : 1u);
  if (radioOff) {
    TestPacket* p = Packet(60, 1);
    Send({p});
    EXPECT_EQ(Completions(p), std::vector<ULONG>{static_cast<ULONG>(STATUS_UNSUCCESSFUL)});
    EXPECT_TRUE(DataFrames().empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Stops, SendRoadFlushStopTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "RadioOff" : "Reset");
                         });

// What stops the objects between a commit and its send.
struct StopCase {
  const char* name;
  ULONG event;
};
const StopCase kStops[] = {{"Flush", MMAC_EV_TX_FLUSH}, {"Reset", MMAC_EV_RESET_INIT}, {"RadioOff", MMAC_EV_RADIO_OFF}};

// A fragment committed while another flow is in its object's send loop waits for that flow
// to send it. A flush, reset or radio off that runs first leaves it to be dropped, once,
// never handed to the hardware behind the command that stopped its queue.
class CommittedBeforeStopTest : public SendRoadTest, public ::testing::WithParamInterface<StopCase> {};

TEST_P(CommittedBeforeStopTest, IsDroppedNotSent) {
  Up();
  auto* s = Sched();
  for (EdcaObject& o : s->edca) o.sending = 1;  // as while another flow sends
  TestPacket* a = Packet(60, 1);
  Send({a});
  ASSERT_TRUE(Completions(a).empty());
  if (GetParam().event == MMAC_EV_RESET_INIT) {
    MsysResetRequest request{0, 2, 0};
    ASSERT_EQ(mibOrdVarLenTblSetLocked(mib(), MIB_VL_RESET_REQUEST, sizeof(request), &request), NDIS_STATUS_SUCCESS);
  }
  ASSERT_EQ(Raise(GetParam().event), NDIS_STATUS_SUCCESS);
  Run(2000);
  InFlow([&](FlowContext* flow) {
    for (EdcaObject& o : s->edca) {
      if (!o.owner) continue;
      o.sending = 0;
      mmacEDCASendCommitted(&o, flow);
    }
    return NDIS_STATUS_SUCCESS;
  });
  Run(2000);
  EXPECT_EQ(Completions(a), std::vector<ULONG>{static_cast<ULONG>(STATUS_UNSUCCESSFUL)});
  EXPECT_TRUE(DataFrames().empty());
  EXPECT_TRUE(peer_.Msdus().empty());
  if (GetParam().event == MMAC_EV_RESET_INIT) {
    ASSERT_EQ(Raise(MMAC_EV_RESET_COMPLETE), NDIS_STATUS_SUCCESS);
  }
  if (GetParam().event != MMAC_EV_TX_FLUSH) return;
  TestPacket* b = Packet(60, 2);
  Send({b});
  EXPECT_EQ(Completions(b), std::vector<ULONG>{0}) << "the objects send again after the flush";
  EXPECT_EQ(peer_.Msdus().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Stops, CommittedBeforeStopTest, ::testing::ValuesIn(kStops),
                         [](const ::testing::TestParamInfo<StopCase>& info) { return std::string(info.param.name); });

TEST_P(SendRoadTypesTest, RadioOffCompletesEveryPacketOnce) {
  Up();
  ASSERT_EQ(Raise(MMAC_EV_RADIO_OFF), NDIS_STATUS_SUCCESS);
  std::vector<TestPacket*> batch = {Packet(60, 1), Packet(60, 2), Packet(60, 3)};
  Send(batch);
  for (TestPacket* p : batch) EXPECT_EQ(Completions(p), std::vector<ULONG>{static_cast<ULONG>(STATUS_UNSUCCESSFUL)});
  EXPECT_TRUE(DataFrames().empty());
}

}  // namespace

namespace {

// Each pass takes two packets of a TID; completions trigger the passes that take the rest.
TEST_P(SendRoadTypesTest, APassTakesTwoPerTidAndCompletionsFetchTheRest) {
  Up();
  nic().dma.Hold(true);
  std::vector<TestPacket*> batch;
  for (UCHAR i = 0; i < 5; i++) batch.push_back(Packet(40, static_cast<UCHAR>(i + 1)));
  Send(batch);
  UCHAR freeAndUsed[2] = {};
  ASSERT_EQ(alonQueueStatus(context_.alon, 1, freeAndUsed), STATUS_SUCCESS);
  EXPECT_EQ(freeAndUsed[1], 2) << "one pass, two packets";
  for (TestPacket* p : batch) EXPECT_TRUE(Completions(p).empty());
  nic().dma.Hold(false);
  Run(20000);
  for (TestPacket* p : batch) EXPECT_EQ(Completions(p), std::vector<ULONG>{0});
  auto msdus = peer_.Msdus();
  ASSERT_EQ(msdus.size(), 5u);
  for (size_t i = 0; i < msdus.size(); i++) EXPECT_EQ(msdus[i].body.back(), i + 1) << "in order";
}

}  // namespace

namespace {

// 254 less the reserve of 16: with 238 frames in flight an object fetches nothing.
TEST_P(SendRoadTypesTest, TwoHundredThirtyEightInFlightStopTheFetch) {
  Up();
  auto* s = reinterpret_cast<MmacSchedulerContext*>(fpGetServiceName(fp(), "MmacScheduler"));
  ASSERT_NE(s, nullptr);
  s->edca[0].framesInFlight = 238;
  TestPacket* p = Packet(40, 1);
  Send({p});
  EXPECT_TRUE(Completions(p).empty());
  EXPECT_TRUE(DataFrames().empty());
  EXPECT_EQ(s->edca[0].state, EDCA_IDLE_STATE);
  s->edca[0].framesInFlight = 237;
  MschedTriggerRecord trigger{0, 0};
  ASSERT_EQ(Raise(MMAC_EV_EDCA_TRIGGER, &trigger, sizeof(trigger)), NDIS_STATUS_SUCCESS);
  Run(20000);
  EXPECT_EQ(Completions(p), std::vector<ULONG>{0});
  EXPECT_EQ(s->edca[0].framesInFlight, 237u) << "the completion lowered what the commit raised";
}

}  // namespace

namespace {

// The microcode's clock reaches the driver with its statistics: the lifetime word names
// an instant on that clock, and the microcode expires the frame by it.
TEST_P(SendRoadTypesTest, ExpiredInTheFirmwareByTheClockItsStatisticsGave) {
  Up();
  SetOrdinal(MIB_CONNECTED_PHY_TYPE, 6);
  sim::air::TransmitModel::SetClockOffsetUs(3000000);
  nic().dma.InjectPacket(sim::air::TransmitModel::StatisticsNotification());
  Run(2000);
  nic().dma.Hold(true);
  TestPacket* p = Packet(60, 1);
  p->block.info.lifetime = 20000;  // 2 ms
  const ULONG expected = sim::air::TransmitModel::ClockUs() + 2000;
  Send({p});
  Run(30000);  // the lifetime passes while the device is stalled
  nic().dma.Hold(false);
  Run(20000);
  auto frames = DataFrames();
  ASSERT_EQ(frames.size(), 1u);
  ULONG word = 0;
  std::memcpy(&word, &frames[0].command[40], 4);
  EXPECT_NEAR(static_cast<double>(word), static_cast<double>(expected), 1.0) << "the instant on the microcode's clock";
  EXPECT_EQ(Completions(p), std::vector<ULONG>{static_cast<ULONG>(STATUS_UNSUCCESSFUL)});
  EXPECT_TRUE(peer_.Msdus().empty());
  EXPECT_EQ(Ordinal(MIB_TX_LIFETIME_EXPIRED), 1u);
  EXPECT_EQ(Ordinal(MIB_TX_FAILED_COUNT), 1u) << "counted once";
  // Within its lifetime a frame still goes.
  TestPacket* q = Packet(60, 2);
  q->block.info.lifetime = 20000;
  Send({q});
  EXPECT_EQ(Completions(q), std::vector<ULONG>{0});
  sim::air::TransmitModel::SetClockOffsetUs(0);
}

// Packets still waiting in their TID context when the road closes complete once each.
struct CloseCase {
  const char* name;
  std::function<void(SendRoadTest*)> close;
};

class SendRoadCloseTest : public SendRoadTest,
                          public ::testing::WithParamInterface<std::tuple<mmactest::Family, CloseCase>> {
 public:
  void SetUp() override {
    SendRoadTest::SetUp();
    family_ = std::get<0>(GetParam());
  }
  using SendRoadTest::mib;
  using SendRoadTest::fp;
  // Every handler runs, whatever another service answers.
  void Post(ULONG id, const void* data = nullptr, ULONG length = 0) {
    ASSERT_EQ(fpStartFlowWithEvent(fp(), id, 0, const_cast<void*>(data), length), NDIS_STATUS_SUCCESS);
    Run(2000);
  }
};

TEST_P(SendRoadCloseTest, QueuedPacketsCompleteOnceEach) {
  Up();
  auto* s = reinterpret_cast<MmacSchedulerContext*>(fpGetServiceName(fp(), "MmacScheduler"));
  ASSERT_NE(s, nullptr);
  s->edca[0].framesInFlight = 238;  // the fetch takes nothing: the packets stay queued
  std::vector<TestPacket*> batch = {Packet(40, 1), Packet(50, 2), Packet(60, 3)};
  Send(batch);
  for (TestPacket* p : batch) ASSERT_TRUE(Completions(p).empty());
  std::get<1>(GetParam()).close(this);
  Run(20000);
  s->edca[0].framesInFlight = 0;
  MschedTriggerRecord trigger{0, 0};
  Raise(MMAC_EV_EDCA_TRIGGER, &trigger, sizeof(trigger));
  Run(20000);
  for (TestPacket* p : batch) EXPECT_EQ(Completions(p), std::vector<ULONG>{static_cast<ULONG>(STATUS_UNSUCCESSFUL)});
  EXPECT_TRUE(DataFrames().empty());
}

void SendRxon(SendRoadTest* t, bool associated) {
  auto* test = static_cast<SendRoadCloseTest*>(t);
  RxOnParams rxon{};
  ASSERT_EQ(mibOrdVarLenTblGetLocked(test->mib(), MIB_VL_RXON_SENT, sizeof(rxon), &rxon), NDIS_STATUS_SUCCESS);
  if (!associated) rxon.filterFlags &= ~0x20u;
  ASSERT_EQ(mibOrdVarLenTblSetLocked(test->mib(), MIB_VL_RXON_SENT, sizeof(rxon), &rxon), NDIS_STATUS_SUCCESS);
  test->Post(MMAC_EV_RXON_CMD_SENT, &rxon, sizeof(rxon));
}

INSTANTIATE_TEST_SUITE_P(
    Roads, SendRoadCloseTest,
    ::testing::Combine(::testing::Values(mmactest::Family::CalvexA, mmactest::Family::CalvexC), ::testing::Values(
        CloseCase{"Disassociation", [](SendRoadTest* t) { SendRxon(t, false); }},
        CloseCase{"Reset",
                  [](SendRoadTest* t) {
                    auto* test = static_cast<SendRoadCloseTest*>(t);
                    MsysResetRequest request{0, 2, 0};
                    ASSERT_EQ(mibOrdVarLenTblSetLocked(test->mib(), MIB_VL_RESET_REQUEST, sizeof(request), &request),
                              NDIS_STATUS_SUCCESS);
                    test->Post(MMAC_EV_RESET_INIT);
                    test->Post(MMAC_EV_RESET_COMPLETE);
                  }},
        // Passed the array in state 1; prepared in state 2 (only management frames): dropped.
        CloseCase{"StateOneThenTwo",
                  [](SendRoadTest* t) {
                    auto* tx = reinterpret_cast<MtxService*>(fpGetServiceName(static_cast<SendRoadCloseTest*>(t)->fp(), "MmacTxService"));
                    ASSERT_NE(tx, nullptr);
                    MtxLock lock(tx);
                    tx->txState = TX_STATE_MGMT_ONLY;
                  }})),
    [](const ::testing::TestParamInfo<std::tuple<mmactest::Family, CloseCase>>& info) {
      const mmactest::Family family = std::get<0>(info.param);
      return std::string(family == mmactest::Family::CalvexC ? "Type3_" : "Type2_") + std::get<1>(info.param).name;
    });

}  // namespace

namespace {

// A TXOP limit on the best-effort object splits an MSDU whose air time exceeds it; the AP
// still gets one MSDU.
TEST_F(SendRoadTest, TxopLimitSplitsTheMsduIntoFragmentsThatFit) {
  Up();
  struct Request {
    ULONG context;
    EdcaAcParams ac[4];
    UCHAR qosInfo, ht;
  } __attribute__((packed)) q{};
  q.ac[1] = {15, 1023, 3, 0, 100};  // best effort: 100 µs
  ULONG read = 0, need = 0;
  ASSERT_EQ(mmacAlMpSetInformation(fp(), 0xFF000701, &q, sizeof(q), &read, &need), NDIS_STATUS_SUCCESS);
  Run(2000);
  TestPacket* big = Packet(1400, 9);
  Send({big});
  EXPECT_EQ(Completions(big), std::vector<ULONG>{0});
  const auto frames = DataFrames();
  EXPECT_GE(frames.size(), 3u) << "1,400 bytes at 54 Mbit/s take about 230 µs";
  auto msdus = peer_.Msdus();
  ASSERT_EQ(msdus.size(), 1u);
  EXPECT_EQ(msdus[0].body.size(), 8u + 1400);
  EXPECT_EQ(msdus[0].fragments, frames.size());
  // Without a limit the same MSDU goes whole.
  q.ac[1].txopLimit = 0;
  ASSERT_EQ(mmacAlMpSetInformation(fp(), 0xFF000701, &q, sizeof(q), &read, &need), NDIS_STATUS_SUCCESS);
  Run(2000);
  const size_t before = DataFrames().size();
  TestPacket* again = Packet(1400, 10);
  Send({again});
  EXPECT_EQ(DataFrames().size(), before + 1);
}

}  // namespace

namespace {

// The capture of the send road read by an independent dissector: sequence and fragment
// numbers, retry bits and a block-ack request, nothing malformed.
TEST_F(SendRoadTest, TsharkReadsTheCaptureWithoutFindings) {
  if (!sim::air::Tshark::Available()) GTEST_SKIP() << "tshark not on PATH";
  const std::string path = ::testing::TempDir() + "msend_capture_" + std::to_string(::getpid()) + ".pcap";
  ASSERT_TRUE(medium_.CaptureTo(path));
  Up();
  // The bodies are fill bytes: an ethertype of local experiments keeps the dissector out.
  auto local = [](TestPacket* p) {
    p->block.info.headerCopy[30] = 0x88;
    p->block.info.headerCopy[31] = 0xB5;
    return p;
  };
  SetOrdinal(MIB_FRAGMENTATION_THRESHOLD, 256);
  Send({local(Packet(600, 1))});
  SetOrdinal(MIB_FRAGMENTATION_THRESHOLD, 2346);
  peer_.SetMode(sim::air::AccessPoint::Mode::kLoseAttempts, 1);
  Send({local(Packet(60, 2))});
  MmacSendBarRecord bar{};
  std::memcpy(&bar.peerLow, ap_.bssid.data(), 4);
  std::memcpy(&bar.peerHigh, ap_.bssid.data() + 4, 2);
  bar.startSequence = 0x0150;
  ASSERT_EQ(Raise(MMAC_EV_SEND_BAR, &bar, sizeof(bar)), NDIS_STATUS_SUCCESS);
  Run(5000);
  EXPECT_TRUE(sim::air::Tshark::Problems(path).empty());
  const auto data = sim::air::Tshark::Fields(path, {"wlan.seq", "wlan.frag", "wlan.fc.retry"}, "wlan.fc.type == 2");
  ASSERT_EQ(data.size(), 5u) << "three fragments, then a frame sent twice";
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(data[i][1], std::to_string(i));
    EXPECT_EQ(data[i][0], data[0][0]) << "one sequence number for the fragments";
  }
  EXPECT_EQ(std::stoi(data[3][0]), (std::stoi(data[0][0]) + 1) & 0xFFF);
  EXPECT_EQ(data[3][2], "0");
  EXPECT_EQ(data[4][2], "1") << "the second attempt carries the retry bit";
  const auto bars = sim::air::Tshark::Fields(path, {"wlan.fixed.ssc.sequence"}, "wlan.fc.type_subtype == 0x0018");
  ASSERT_EQ(bars.size(), 1u);
  EXPECT_EQ(bars[0][0], std::to_string(0x0150 >> 4));
  std::remove(path.c_str());
}

}  // namespace

namespace {

// A header copy too short for a data header is dropped, and the drop completes it: the
// array counts it outstanding first.
TEST_F(SendRoadTest, ShortHeaderCopiesCompleteOnceWithAFailure) {
  Up();
  for (ULONG length : {0u, 10u, 23u}) {
    TestPacket* p = Packet(60, 1);
    p->block.info.headerCopyLength = length;
    Send({p});
    EXPECT_EQ(Completions(p), std::vector<ULONG>{static_cast<ULONG>(STATUS_UNSUCCESSFUL)}) << length << " bytes";
  }
  EXPECT_TRUE(DataFrames().empty());
}

// The fetch tests the awake mask with the slot it walks, as the array set it, whatever the
// station's contexts hold.
TEST_F(SendRoadTest, FetchTakesTheStationBitFromTheSlot) {
  Up();
  MibLockRequest request{};
  request.staTable = mib()->staTable;
  void* record = nullptr;
  void* field = nullptr;
  UCHAR slot = 0xFF;
  imibAquireTblLock(mib(), &request);
  mibStaTblGet(mib()->staTable, ap_.bssid.data(), 1, &record, &slot);
  if (record) mibStaTblGetFld(mib()->staTable, kMmacStaFieldTx, record, &field);
  imibReleaseTblLock(mib(), &request);
  ASSERT_NE(field, nullptr);
  ASSERT_LT(slot, 31);
  static_cast<StationTxField*>(field)->tid[0].stationIndex = static_cast<UCHAR>(slot + 1);
  SetOrdinal(MIB_IBSS_AWAKE_MASK, 1u << slot);
  TestPacket* p = Packet(60, 1);
  Send({p});
  EXPECT_EQ(Completions(p), std::vector<ULONG>{0});
  EXPECT_EQ(peer_.Msdus().size(), 1u);
}

}  // namespace

namespace {

// The second context with a client of the access-point port. The PAN connection manager
// is not built: its RXONs go through the connection service's sender as it would send
// them (unassociated, which adds the port's broadcast station, then associated), the
// client's station record is added as it would add it, and the port's data gate is opened
// through the client-association command.
class PanSendTest : public SendRoadTypesTest {
 protected:
  NDIS_STATUS SendPanRxon(bool associated) {
    RxOnParams pan = Prepared(associated ? MIB_VL_PAN_RXON : MIB_VL_RXON_SENT);
    if (!associated) {
      pan.deviceType = 7;
      pan.nodeAddress[5] ^= 0x02;
      pan.filterFlags &= ~0x20u;
    } else {
      pan.filterFlags |= 0x20u;
    }
    if (mibOrdVarLenTblSetLocked(mib(), MIB_VL_PAN_RXON, sizeof(pan), &pan) != NDIS_STATUS_SUCCESS)
      return STATUS_UNSUCCESSFUL;
    return InFlow([&](FlowContext* flow) {
      return mCnctUtilSendRxOnCmd(mib(), flow, &Cs()->head, nullptr, nullptr, 0, associated ? 0 : 1, 1);
    });
  }
  void UpWithClient() {
    Up();
    ASSERT_EQ(SendPanRxon(false), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(SendPanRxon(true), NDIS_STATUS_SUCCESS);
    MibLockRequest request{};
    request.staTable = mib()->staTable;
    imibAquireTblLock(mib(), &request);
    UCHAR isNew = 0;
    void* record = nullptr;
    ASSERT_EQ(mibStaTblAdd(mib()->staTable, client_.data(), 0, kMibTypePanPort, &isNew, &record, &slot_),
              NDIS_STATUS_SUCCESS);
    void* field = nullptr;
    if (mibStaTblGetFld(mib()->staTable, kMmacStaFieldRate, record, &field) == NDIS_STATUS_SUCCESS && field)
      *mLinkQualCommitRecord(field) = {0, 0, 3, 13};
    imibReleaseTblLock(mib(), &request);
    ULONG open = 1, read = 0, need = 0;
    ASSERT_EQ(mmacAlMpSetInformation(fp(), MMAC_CMD_PAN_CLIENT_ASSOCIATION, &open, sizeof(open), &read, &need),
              NDIS_STATUS_SUCCESS);
    SetOrdinal(MIB_PAN_STA_AWAKE_MASK, 1u << slot_);
    medium_.Add(ap_.channel, &client_peer_);
    Upper().statuses.clear();
  }
  // A data frame of the access-point port to `to` (from DS).
  TestPacket* PanPacket(const sim::air::Mac& to, UCHAR fill) {
    TestPacket* p = Packet(60, fill);
    const auto own = OwnAddress();
    UCHAR* h = p->block.info.headerCopy;
    h[1] = 0x02;
    std::memcpy(h + 4, to.data(), 6);
    std::memcpy(h + 10, own.data(), 6);
    std::memcpy(h + 16, own.data(), 6);
    std::memcpy(p->va, h, 24);
    p->block.info.port = 1;
    return p;
  }
  sim::air::Mac client_{0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
  sim::air::AccessPoint client_peer_{client_};
  UCHAR slot_ = 0xFF;
};

// 142: the client dozes. Its awake bit goes, its next packet waits (its buffered bit is
// set and reported), and leaves once it is awake again.
SEND_ROAD_ON_MAC_TYPES(PanSendTest);

TEST_P(PanSendTest, DozingClientAnswersOneFortyTwoAndIsBufferedUntilAwake) {
  UpWithClient();
  model_.SetDozing(client_, true);
  TestPacket* a = PanPacket(client_, 1);
  Send({a});
  EXPECT_EQ(Completions(a), std::vector<ULONG>{static_cast<ULONG>(STATUS_UNSUCCESSFUL)});
  EXPECT_EQ(Ordinal(MIB_PAN_STA_AWAKE_MASK) & (1u << slot_), 0u);
  TestPacket* b = PanPacket(client_, 2);
  Send({b});
  EXPECT_TRUE(Completions(b).empty());
  EXPECT_NE(Ordinal(MIB_PAN_PS_BUFFERED_MASK) & (1u << slot_), 0u);
  EXPECT_GE(StatusCount(MMAC_STATUS_PAN_STA_PM_CHANGED), 1u);
  for (const auto& st : mmactest::Upper().statuses) {
    if (st.code == MMAC_STATUS_PAN_STA_PM_CHANGED) {
      EXPECT_EQ(st.heldSpinLocks, 0u) << "indicated under a lock";
    }
  }
  model_.SetDozing(client_, false);
  SetOrdinal(MIB_PAN_STA_AWAKE_MASK, 1u << slot_);
  MschedTriggerRecord trigger{0, 1};
  ASSERT_EQ(Raise(MMAC_EV_EDCA_TRIGGER, &trigger, sizeof(trigger)), NDIS_STATUS_SUCCESS);
  Run(20000);
  EXPECT_EQ(Completions(b), std::vector<ULONG>{0});
  auto frames = DataFrames();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[1].queue, 5u) << "object 4's hardware queue";
  EXPECT_EQ(client_peer_.Msdus().size(), 1u);
}

}  // namespace

namespace {

// Object 8: a group frame of the access-point port is queue id 17 on the port's broadcast
// record, fetched by object 8 and sent on hardware queue 8.
TEST_P(PanSendTest, GroupFrameOfTheSecondContextLeavesOnQueueEight) {
  UpWithClient();
  const sim::air::Mac group{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  TestPacket* p = PanPacket(group, 1);
  Send({p});
  EXPECT_EQ(Completions(p), std::vector<ULONG>{0});
  auto frames = DataFrames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].queue, 8u) << "object 8's hardware queue";
  size_t aired = 0;
  for (const auto& f : medium_.Capture())
    aired += f.bytes.size() >= 24 && (f.bytes[0] & 0x0C) == 0x08 && std::equal(group.begin(), group.end(), f.bytes.begin() + 4);
  EXPECT_EQ(aired, 1u);
  ASSERT_EQ(Model().Stations().count(14), 1u) << "the port's broadcast station in the microcode";
}

}  // namespace
