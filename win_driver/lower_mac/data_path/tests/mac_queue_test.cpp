// The send road of the older generations through the access-category rings, end to end:
// a Brisel or Tolvar lower MAC connected to the simulated access point, packets built as
// the upper transmit service builds them, the older generations' transmit model.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "win_driver/lower_mac/link_quality/tlc.h"
#include "platform/kernel/kernel.h"
#include "platform/ndis/nbl.h"
#include "sim/air/ac_tx_model.h"
#include "sim/ucode/qos_model.h"
#include "win_driver/hardware/isr.h"
#include "win_driver/lower_mac/core/mmac_events.h"
#include "win_driver/lower_mac/core/mmac_oids.h"
#include "win_driver/lower_mac/core/msys.h"
#include "win_driver/lower_mac/core/tests/mcnct_fixture.h"
#include "win_driver/lower_mac/test_support/station_rates.h"
#include "win_driver/lower_mac/data_path/tests/send_packet.h"
#include "win_driver/lower_mac/data_path/mtx.h"
#include "win_driver/lower_mac/scheduler/mac_queue_internal.h"

namespace {

using mmactest::ApRecord;
using mmactest::Family;
using mmactest::Upper;
using sim::device::TxDma;
using sendtest::MakeTestPacket;
using sendtest::SpendFlowArena;
using sendtest::TestPacket;

constexpr ULONG kRate54 = 3;  // OFDM 54 Mbit/s
constexpr ULONG kLinkQualityServiceId = 9;

NDIS_STATUS OnRateSelection(MacService*, FlowContext*, MacEvent* event) {
  auto* d = event->length >= sizeof(MmacFragDesc*) ? *static_cast<MmacFragDesc**>(event->data) : nullptr;
  if (!d) return STATUS_UNSUCCESSFUL;
  d->rateWordCopy = kRate54;
  d->params.rateWord = kRate54;
  d->responseRateCode = 13;
  d->protectionRateWord = 13;
  return NDIS_STATUS_SUCCESS;
}

class AcRoadTest : public mmactest::McnctTest, public ::testing::WithParamInterface<Family> {
 protected:
  void Subscriptions() override {
    McnctTest::Subscriptions();
    // Link quality is not built: on MAC type 0 it answers the rate selection.
    Subscribe(MMAC_EV_TX_RATE_SELECTION, kLinkQualityServiceId, OnRateSelection);
  }

  void Up(bool connect = true) {
    Start(GetParam());
    nic().dma.SetFrameResponder([this](const TxDma::Frame& f) {
      if (respond_) return respond_(f);
      return model_.Answer(f);
    });
    if (connect) {
      Connect(kConnectionKindInfrastructure, ap_, false);
      medium_.Add(ap_.channel, &peer_);
      MibLockRequest request{};
      request.staTable = mib()->staTable;
      imibAquireTblLock(mib(), &request);
      void* record = nullptr;
      StationRateRecord* rates = nullptr;
      if (mibStaTblGet(mib()->staTable, ap_.bssid.data(), 1, &record) == NDIS_STATUS_SUCCESS)
        rates = lmtest::SetStationRates(mib()->staTable, record);
      imibReleaseTblLock(mib(), &request);
      ASSERT_NE(rates, nullptr);
    }
    Upper().sendCompletes.clear();
    Upper().statuses.clear();
    model_.Clear();
  }

  void TearDown() override {
    packets_.clear();
    McnctTest::TearDown();
  }

  MmacSchedulerContext* Sched() {
    return reinterpret_cast<MmacSchedulerContext*>(fpGetServiceName(fp(), "MmacScheduler"));
  }

  // A QoS-less data frame to the AP carrying `body` bytes of `fill` after an 8-byte LLC.
  TestPacket* Packet(ULONG body, UCHAR fill) {
    std::vector<uint8_t> frame(24 + 8 + body, fill);
    frame[0] = 0x08;
    frame[1] = 0x01;
    std::memcpy(&frame[4], ap_.bssid.data(), 6);
    const auto own = OwnAddress();
    std::memcpy(&frame[10], own.data(), 6);
    std::memcpy(&frame[16], ap_.bssid.data(), 6);
    frame[22] = frame[23] = 0;
    const uint8_t llc[8] = {0xAA, 0xAA, 0x03, 0, 0, 0, 0x08, 0x00};
    std::memcpy(&frame[24], llc, 8);
    packets_.push_back(MakeTestPacket(adapter_.handle(), frame, 32, body));
    return packets_.back().get();
  }

  void Send(const std::vector<TestPacket*>& batch, uint64_t run = 20000) {
    PacketQueue queue{};
    for (TestPacket* p : batch) ASSERT_EQ(packetQueuePushBack(&queue, &p->block.head), NDIS_STATUS_SUCCESS);
    mmacAlMpSendPackets(fp(), &queue, static_cast<ULONG>(batch.size()));
    Run(run);
    EXPECT_EQ(queue.count, 0);
  }

  std::vector<ULONG> Completions(const TestPacket* p) {
    std::vector<ULONG> out;
    for (const auto& c : Upper().sendCompletes)
      if (c.packet == &p->block.head) out.push_back(c.status);
    return out;
  }

  std::vector<sim::air::AcTransmitModel::Record> DataRecords() {
    std::vector<sim::air::AcTransmitModel::Record> out;
    for (const auto& r : model_.Records())
      if (!r.frame.empty() && (r.frame[0] & 0x0C) == 0x08) out.push_back(r);
    return out;
  }

  ApRecord ap_;
  sim::air::Medium medium_;
  sim::air::AccessPoint peer_{ap_.bssid};
  sim::air::AcTransmitModel model_{medium_, [this] { return static_cast<uint16_t>(ap_.channel); },
                                   GetParam() == Family::Brisel};
  std::function<TxDma::FrameAnswer(const TxDma::Frame&)> respond_;
  std::vector<std::unique_ptr<TestPacket>> packets_;
};

TEST_P(AcRoadTest, DataLeavesOnQueueOneAndEachMsduCompletesOnceInOrder) {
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
  }
  for (const auto& r : DataRecords()) {
    EXPECT_EQ(r.queue, 1u);
    EXPECT_EQ(r.fields.time_limit, 0xFFFFFFFFu) << "no expiry before the firmware's clock is known";
  }
  EXPECT_EQ(Ordinal(MIB_TX_SUCCESS_COUNT), 5u);
  auto* s = Sched();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->acQueues[0].state, AC_QUEUE_STATE_IDLE);
  EXPECT_EQ(s->acQueues[0].inFlightCount, 0u);
  EXPECT_EQ(s->acQueues[0].queuedCount, 0u);
}

// With the firmware's clock known, the expiry word names an instant on it; the
// scheduler's lifetime cap bounds a longer (or unlimited) lifetime and leaves a shorter.
TEST_P(AcRoadTest, TheLifetimeCapBoundsTheExpiryWord) {
  Up();
  auto* s = Sched();
  ASSERT_NE(s, nullptr);
  LARGE_INTEGER now;
  KeQuerySystemTime(&now);
  s->firmwareTimeBase = static_cast<ULONG64>(now.QuadPart);
  s->lifetimeCap = 20000;  // 2 ms
  TestPacket* unlimited = Packet(60, 1);
  TestPacket* longer = Packet(60, 2);
  longer->block.info.lifetime = 50000;
  TestPacket* shorter = Packet(60, 3);
  shorter->block.info.lifetime = 10000;
  Send({unlimited, longer, shorter});
  // The model's own clock is not the base set here: only the words are compared.
  for (TestPacket* p : {unlimited, longer, shorter}) EXPECT_EQ(Completions(p).size(), 1u);
  const auto records = DataRecords();
  ASSERT_EQ(records.size(), 3u);
  const ULONG expected[3] = {2000, 2000, 1000};  // µs after the firmware's zero
  for (size_t i = 0; i < 3; i++) {
    EXPECT_GE(records[i].fields.time_limit, expected[i]) << i;
    EXPECT_LT(records[i].fields.time_limit, expected[i] + 500) << i;
  }
}

TEST_P(AcRoadTest, ApThatNeverAcksGivesOneFailureEach) {
  Up();
  peer_.SetMode(sim::air::AccessPoint::Mode::kNeverAck);
  TestPacket* a = Packet(60, 1);
  TestPacket* b = Packet(60, 2);
  Send({a, b});
  EXPECT_EQ(Completions(a), std::vector<ULONG>{static_cast<ULONG>(STATUS_UNSUCCESSFUL)});
  EXPECT_EQ(Completions(b), std::vector<ULONG>{static_cast<ULONG>(STATUS_UNSUCCESSFUL)});
  EXPECT_EQ(Ordinal(MIB_TX_FAILED_COUNT), 2u);
}

// The last packet of an extraction dropped before its queue: the queue leaves scheduling
// all the same, and the next packet goes out.
TEST_P(AcRoadTest, ABatchWhoseLastPacketIsDroppedDoesNotHoldItsQueue) {
  Up();
  auto* s = Sched();
  TestPacket* bad = Packet(60, 1);
  // A QoS header cut short in the copy: queued, extracted, then refused by the transmit service.
  bad->block.info.headerCopy[0] = 0x88;
  bad->block.info.headerCopy[24] = 0;
  bad->block.info.headerCopyLength = 25;
  Send({bad});
  EXPECT_EQ(Completions(bad), std::vector<ULONG>{static_cast<ULONG>(STATUS_UNSUCCESSFUL)});
  EXPECT_EQ(s->acQueues[0].state, AC_QUEUE_STATE_IDLE);
  TestPacket* good = Packet(60, 2);
  Send({good});
  EXPECT_EQ(Completions(good), std::vector<ULONG>{0});
}

// An extraction in a flow whose arena is spent (and cannot grow) cannot post the packet it
// took, nor its drop: the packet still completes, once, with its failure, and its queue
// takes the next packet as usual.
TEST_P(AcRoadTest, APacketWhoseDropCannotBePostedStillCompletesWithItsFailure) {
  Up();
  auto* s = Sched();
  s->enabled = 0;  // the packet waits in its TID context, unextracted
  TestPacket* a = Packet(60, 1);
  Send({a});
  EXPECT_TRUE(Completions(a).empty());
  InFlow([&](FlowContext* flow) {
    s->enabled = 1;
    MschedTriggerRecord trigger{0, 0};
    EXPECT_EQ(cfCreateAndPostEvent(flow, MMAC_EV_TRIGGER_TID_SCHEDULING, 0, &trigger, sizeof(trigger)),
              NDIS_STATUS_SUCCESS);
    SpendFlowArena(flow);
    EXPECT_EQ(fmaAllocate(flow->arena, 64), nullptr);
    return NDIS_STATUS_SUCCESS;
  });
  platform::PoolClearFaults();
  EXPECT_EQ(Completions(a), std::vector<ULONG>{static_cast<ULONG>(STATUS_UNSUCCESSFUL)});
  EXPECT_EQ(Ordinal(MIB_TX_DROPPED_COUNT), 1u);
  EXPECT_TRUE(DataRecords().empty());
  TestPacket* b = Packet(60, 2);
  Send({b});
  EXPECT_EQ(Completions(b), std::vector<ULONG>{0});
  EXPECT_EQ(peer_.Msdus().size(), 1u);
}

// A packet in its access-category ring when a radio off, a flush or an RXON without
// association empties the rings, in a flow whose arena is spent: no drop can be posted,
// yet the packet completes once, with its failure, when the handler is done.
class AcRingEmptiedTest : public AcRoadTest {
 protected:
  void EmptyTheRingWithTheArenaSpent(ULONG event) {
    Up();
    auto* s = Sched();
    s->acQueues[0].txopLimit = 1504;
    s->acQueues[0].inFlightCount = 3;
    s->acQueues[0].inFlightAirTime = 3009;  // commits stop: the packet stays in the ring
    TestPacket* p = Packet(60, 1);
    Send({p});
    ASSERT_EQ(s->acQueues[0].queuedCount, 1u);
    UCHAR unassociated[64] = {};  // an RXON with no filter flags (read after the lambda returns)
    InFlow([&](FlowContext* flow) {
      const bool rxon = event == MMAC_EV_RXON_CMD_SENT;
      EXPECT_EQ(cfCreateAndPostEvent(flow, event, 0, rxon ? &unassociated : nullptr, rxon ? sizeof(unassociated) : 0),
                NDIS_STATUS_SUCCESS);
      SpendFlowArena(flow);
      return NDIS_STATUS_SUCCESS;
    });
    platform::PoolClearFaults();
    EXPECT_EQ(Completions(p), std::vector<ULONG>{static_cast<ULONG>(STATUS_UNSUCCESSFUL)});
    EXPECT_TRUE(DataRecords().empty());
  }
};
INSTANTIATE_TEST_SUITE_P(OlderGenerations, AcRingEmptiedTest, ::testing::Values(Family::Brisel, Family::Tolvar),
                         [](const auto& info) { return info.param == Family::Brisel ? "Brisel" : "Tolvar"; });

TEST_P(AcRingEmptiedTest, ByRadioOff) { EmptyTheRingWithTheArenaSpent(MMAC_EV_RADIO_OFF); }
TEST_P(AcRingEmptiedTest, ByAFlush) { EmptyTheRingWithTheArenaSpent(MMAC_EV_TX_FLUSH); }
TEST_P(AcRingEmptiedTest, ByAnRxonWithoutAssociation) { EmptyTheRingWithTheArenaSpent(MMAC_EV_RXON_CMD_SENT); }

// A packet committed while another flow is in its queue's send loop waits for that flow to
// send it. A flush or radio off that runs first leaves it to be dropped, once, never handed
// to the hardware behind the flush or the stop.
class AcCommittedBeforeStopTest : public AcRoadTest {
 protected:
  void StopBeforeTheSend(ULONG event) {
    Up();
    auto* s = Sched();
    for (AcQueue& q : s->acQueues) q.sending = 1;  // as while another flow sends
    TestPacket* p = Packet(60, 1);
    Send({p});
    ASSERT_TRUE(Completions(p).empty());
    ASSERT_EQ(Raise(event), NDIS_STATUS_SUCCESS);
    InFlow([&](FlowContext* flow) {
      for (AcQueue& q : s->acQueues) q.sending = 0;
      mmacAcSendCommitted(s, flow);
      return NDIS_STATUS_SUCCESS;
    });
    EXPECT_EQ(Completions(p), std::vector<ULONG>{static_cast<ULONG>(STATUS_UNSUCCESSFUL)});
    EXPECT_TRUE(DataRecords().empty());
  }
};
INSTANTIATE_TEST_SUITE_P(OlderGenerations, AcCommittedBeforeStopTest, ::testing::Values(Family::Brisel, Family::Tolvar),
                         [](const auto& info) { return info.param == Family::Brisel ? "Brisel" : "Tolvar"; });

TEST_P(AcCommittedBeforeStopTest, AFlushDropsItUnsent) { StopBeforeTheSend(MMAC_EV_TX_FLUSH); }
TEST_P(AcCommittedBeforeStopTest, ARadioOffDropsItUnsent) { StopBeforeTheSend(MMAC_EV_RADIO_OFF); }

// Runs ahead of the scheduler's handler of the completions a queue flush hands back: the
// first one meets a radio off, which comes while the flush has let go of the lock.
FlowProcessor* gRadioOffFp = nullptr;
NDIS_STATUS RadioOffInsideTheFlush(MacService*, FlowContext*, MacEvent*) {
  FlowProcessor* fp = gRadioOffFp;
  gRadioOffFp = nullptr;
  if (fp && fpStartFlowWithEvent(fp, MMAC_EV_RADIO_OFF, 0, nullptr, 0) != NDIS_STATUS_SUCCESS) ADD_FAILURE();
  return NDIS_STATUS_SUCCESS;
}

// A radio off while the flush empties the hardware queues keeps scheduling off after it.
TEST_P(AcRoadTest, ARadioOffDuringAFlushKeepsSchedulingOff) {
  Up();
  auto* s = Sched();
  nic().dma.HoldData(true);
  TestPacket* a = Packet(60, 1);
  Send({a});
  ASSERT_TRUE(Completions(a).empty());
  gRadioOffFp = fp();
  ASSERT_EQ(emRegisterHandlerForEvent(fp()->eventManager, MMAC_EV_TX_COMPLETE, kMsysServiceId, RadioOffInsideTheFlush),
            NDIS_STATUS_SUCCESS);
  ASSERT_EQ(Raise(MMAC_EV_TX_FLUSH), NDIS_STATUS_SUCCESS);
  emDisableHandlerForEvent(fp()->eventManager, MMAC_EV_TX_COMPLETE, kMsysServiceId);
  ASSERT_EQ(gRadioOffFp, nullptr) << "the flush handed the packet back";
  EXPECT_EQ(Completions(a).size(), 1u);
  EXPECT_EQ(s->enabled, 0u);
  nic().dma.HoldData(false);
  Run(2000);
  const size_t records = DataRecords().size();
  TestPacket* b = Packet(60, 2);
  Send({b});
  EXPECT_EQ(Completions(b), std::vector<ULONG>{static_cast<ULONG>(STATUS_UNSUCCESSFUL)});
  EXPECT_EQ(DataRecords().size(), records) << "nothing more goes to the air";
}

// The ring holds 511: the 512th append is dropped and counted nowhere.
TEST_P(AcRoadTest, The512thAppendIsDroppedAndTheRingHolds511) {
  Up(false);
  auto* s = Sched();
  MacPacket frame{};
  frame.kind = kMacPacketKindControlFrame;
  NDIS_STATUS last = 0;
  ASSERT_EQ(InFlow([&](FlowContext* flow) {
              for (int i = 0; i < 512; i++) {
                MmacFragDesc* d = mtxAllocFragDesc();
                if (!d) return STATUS_INSUFFICIENT_RESOURCES;
                d->packet = &frame;
                d->accessCategory = 0;
                d->hardwareQueue = 0;
                last = mmacAcAddFragment(s, flow, d, 0);
              }
              return NDIS_STATUS_SUCCESS;
            }),
            NDIS_STATUS_SUCCESS);
  EXPECT_EQ(last, STATUS_UNSUCCESSFUL);
  EXPECT_EQ(s->acQueues[0].ring->count, 511u);
  EXPECT_EQ(s->acQueues[0].queuedCount, 511u);
  ASSERT_EQ(InFlow([&](FlowContext* flow) { return mmacAcReset(s, flow); }), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(s->acQueues[0].ring->count, 0u);
  EXPECT_EQ(s->acQueues[0].queuedCount, 0u);
}

TEST_P(AcRoadTest, ATriggerWhileSchedulingOrInResetDoesNothing) {
  Up();
  auto* s = Sched();
  nic().dma.Hold(true);
  for (ULONG state : {AC_QUEUE_STATE_SCHEDULING, AC_QUEUE_STATE_RESET}) {
    s->acQueues[0].state = state;
    TestPacket* p = Packet(60, 1);
    Send({p});
    EXPECT_EQ(InFlow([&](FlowContext* flow) { return mmacAcTriggerScheduling(s, flow, 0); }), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(s->acQueues[0].state, state);
    EXPECT_EQ(s->acQueues[0].queuedCount, 0u) << "nothing was extracted";
    EXPECT_TRUE(Completions(p).empty());
  }
  s->acQueues[0].state = AC_QUEUE_STATE_IDLE;
  nic().dma.Hold(false);
  MschedTriggerRecord trigger{0, 0};
  ASSERT_EQ(Raise(MMAC_EV_TRIGGER_TID_SCHEDULING, &trigger, sizeof(trigger)), NDIS_STATUS_SUCCESS);
  Run(20000);
  for (const auto& p : packets_) EXPECT_EQ(Completions(p.get()), std::vector<ULONG>{0});
}

// The hardware queue filled to one free entry: a two-fragment packet waits whole.
TEST_P(AcRoadTest, ATwoFragmentPacketFacingOneFreeEntryStaysQueuedWhole) {
  Up();
  auto* s = Sched();
  nic().dma.Hold(true);
  UCHAR freeAndUsed[2] = {};
  ASSERT_EQ(alonQueueStatus(context_.alon, 1, freeAndUsed), STATUS_SUCCESS);
  const int fill = freeAndUsed[0] - 1;
  std::vector<TestPacket*> batch;
  for (int i = 0; i < fill; i++) batch.push_back(Packet(40, static_cast<UCHAR>(i)));
  Send(batch, 2000);
  // Without completions only triggers move the rest from the TID context.
  MschedTriggerRecord trigger{0, 0};
  for (int i = 0; i < 20 && alonQueueStatus(context_.alon, 1, freeAndUsed) == STATUS_SUCCESS && freeAndUsed[0] > 1;
       i++)
    ASSERT_EQ(Raise(MMAC_EV_TRIGGER_TID_SCHEDULING, &trigger, sizeof(trigger)), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(freeAndUsed[0], 1);
  EXPECT_LE(nic().dma.Doorbells(1), static_cast<uint32_t>(fill / 17 + 2)) << "a batch rings the doorbell once";
  SetOrdinal(MIB_FRAGMENTATION_THRESHOLD, 256);
  TestPacket* big = Packet(400, 0x77);
  Send({big}, 2000);
  EXPECT_EQ(s->acQueues[0].queuedCount, 2u);
  ASSERT_EQ(alonQueueStatus(context_.alon, 1, freeAndUsed), STATUS_SUCCESS);
  EXPECT_EQ(freeAndUsed[0], 1) << "neither fragment went alone";
  nic().dma.Hold(false);
  Run(40000);
  EXPECT_EQ(Completions(big), std::vector<ULONG>{0});
  auto msdus = peer_.Msdus();
  ASSERT_EQ(msdus.size(), static_cast<size_t>(fill + 1));
  EXPECT_EQ(msdus.back().fragments, 2);
  EXPECT_EQ(s->acQueues[0].queuedCount, 0u);
}

// Best effort with TXOP 1504 and factor 2: over 3,008 µs in flight in three or more
// fragments, nothing more is committed until completions lower the sum.
TEST_P(AcRoadTest, AirTimeInFlightAboveTxopTimesFactorStopsCommits) {
  Up();
  auto* s = Sched();
  s->acQueues[0].txopLimit = 1504;
  s->acQueues[0].inFlightCount = 3;
  s->acQueues[0].inFlightAirTime = 3009;
  TestPacket* p = Packet(60, 1);
  Send({p});
  EXPECT_TRUE(Completions(p).empty());
  EXPECT_EQ(s->acQueues[0].queuedCount, 1u);
  ASSERT_EQ(InFlow([&](FlowContext* flow) { return mmacAcTxComplete(s, flow, 100, 100, 0); }), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(InFlow([&](FlowContext* flow) {
              const NDIS_STATUS status = mmacAcTriggerScheduling(s, flow, 0);
              mmacAcSendCommitted(s, flow);
              return status;
            }),
            NDIS_STATUS_SUCCESS);
  Run(20000);
  EXPECT_EQ(Completions(p), std::vector<ULONG>{0});
}

// A three-fragment packet that expires in the ring: three drops, one failed completion.
TEST_P(AcRoadTest, AnExpiredThreeFragmentPacketGivesThreeDropsAndOneCompletion) {
  Up();
  auto* s = Sched();
  SetOrdinal(MIB_FRAGMENTATION_THRESHOLD, 256);
  s->acQueues[0].txopLimit = 1504;
  s->acQueues[0].inFlightCount = 3;
  s->acQueues[0].inFlightAirTime = 5000;
  TestPacket* p = Packet(600, 1);
  p->block.info.lifetime = 100000;  // 10 ms
  Send({p}, 1000);
  EXPECT_EQ(s->acQueues[0].queuedCount, 3u);
  Run(20000);
  s->acQueues[0].inFlightCount = 0;
  s->acQueues[0].inFlightAirTime = 0;
  ASSERT_EQ(InFlow([&](FlowContext* flow) { return mmacAcTriggerScheduling(s, flow, 0); }), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Completions(p), std::vector<ULONG>{static_cast<ULONG>(STATUS_UNSUCCESSFUL)});
  EXPECT_TRUE(DataRecords().empty());
  EXPECT_EQ(Ordinal(MIB_TX_DROPPED_COUNT), 1u);
  EXPECT_EQ(s->acQueues[0].queuedCount, 0u);
}

// A fragment committed before D3 is answered only after it: commands and fragments are
// then polled, and the next commit's wait reads the earlier reply first. That completion
// runs in a flow of its own inside the commit; both packets complete once, with success.
TEST_P(AcRoadTest, APolledCommitMeetsTheReplyOfAFragmentCommittedBeforeD3) {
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

// Runs ahead of the scheduler's MMAC_EV_MPDU_READY handler: the hardware layer refuses the
// sends of that flow (the NIC takes nothing).
NDIS_STATUS RefuseTheSends(MacService*, FlowContext* flow, MacEvent*) {
  flow->fp->alon->isrObject->enabled = 0;
  return NDIS_STATUS_SUCCESS;
}

// A three-fragment packet committed and then refused when sent: its fragments leave the
// in-flight sums and it completes once with its failure; the next packet reaches the AP.
TEST_P(AcRoadTest, ACommittedPacketWhoseSendsAreRefusedFailsOnceAndLeavesNothingInFlight) {
  Up();
  auto* s = Sched();
  SetOrdinal(MIB_FRAGMENTATION_THRESHOLD, 256);
  ASSERT_EQ(emRegisterHandlerForEvent(fp()->eventManager, MMAC_EV_MPDU_READY, kMsysServiceId, RefuseTheSends),
            NDIS_STATUS_SUCCESS);
  TestPacket* a = Packet(600, 1);
  Send({a});
  emDisableHandlerForEvent(fp()->eventManager, MMAC_EV_MPDU_READY, kMsysServiceId);
  context_.alon->isrObject->enabled = 1;
  EXPECT_EQ(Completions(a), std::vector<ULONG>{static_cast<ULONG>(STATUS_UNSUCCESSFUL)});
  EXPECT_TRUE(DataRecords().empty());
  EXPECT_EQ(s->acQueues[0].inFlightCount, 0u);
  EXPECT_EQ(s->acQueues[0].inFlightAirTime, 0u);
  EXPECT_EQ(s->acQueues[0].inFlightBytes, 0u);
  TestPacket* b = Packet(60, 2);
  Send({b});
  EXPECT_EQ(Completions(b), std::vector<ULONG>{0});
  EXPECT_EQ(peer_.Msdus().size(), 1u);
}

// The next-frame fields carry the following fragment; burst durations follow the walk.
class AcWalkTest : public AcRoadTest {
 protected:
  std::vector<sim::air::AcTransmitModel::Record> ThreeFragments(USHORT txop) {
    Up();
    Sched()->acQueues[0].txopLimit = txop;
    SetOrdinal(MIB_FRAGMENTATION_THRESHOLD, 256);
    TestPacket* p = Packet(600, 1);
    Send({p});
    EXPECT_EQ(Completions(p), std::vector<ULONG>{0});
    auto r = DataRecords();
    EXPECT_EQ(r.size(), 3u);
    if (r.size() != 3) return r;
    for (int i = 0; i < 2; i++) {
      EXPECT_EQ(r[i].fields.next_length, r[i + 1].fields.frame_length);
      EXPECT_NE(r[i].fields.flags & 0x8000, 0u) << "next-frame information valid";
      EXPECT_NE(r[i].fields.flags & 0x4000, 0u);
    }
    EXPECT_EQ(r[2].fields.flags & 0x8000, 0u);
    EXPECT_EQ(r[2].fields.next_length, 0u);
    EXPECT_GT(r[2].fields.burst, 0u);
    return r;
  }
};

TEST_P(AcWalkTest, WithoutTxopEachBurstRunsToTheEndOfItsMsdu) {
  auto r = ThreeFragments(0);
  ASSERT_EQ(r.size(), 3u);
  EXPECT_GT(r[0].fields.burst, r[1].fields.burst);
  EXPECT_GT(r[1].fields.burst, r[2].fields.burst);
  // Equal first fragments: each adds the same air time.
  EXPECT_EQ(r[0].fields.burst - r[1].fields.burst, r[1].fields.burst - r[2].fields.burst);
}

TEST_P(AcWalkTest, ATxopSmallerThanAFragmentKeepsEachWindowToItself) {
  auto r = ThreeFragments(1);
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0].fields.burst, r[1].fields.burst);
  EXPECT_LT(r[2].fields.burst, r[1].fields.burst);
}

INSTANTIATE_TEST_SUITE_P(OlderGenerations, AcWalkTest, ::testing::Values(Family::Brisel, Family::Tolvar),
                         [](const auto& info) { return info.param == Family::Brisel ? "Brisel" : "Tolvar"; });

INSTANTIATE_TEST_SUITE_P(OlderGenerations, AcRoadTest, ::testing::Values(Family::Brisel, Family::Tolvar),
                         [](const auto& info) { return info.param == Family::Brisel ? "Brisel" : "Tolvar"; });

// ---- EDCA parameter sets of the queues ---------------------------------------------------

using sim::ucode::QosAcSet;

class AcQosTest : public AcRoadTest {
 protected:
  std::vector<sim::ucode::QosSet> Sets() { return sim::ucode::QosSetsOf(nic().dma.Commands()); }
  sim::ucode::QosSet Last() {
    auto sets = Sets();
    return sets.empty() ? sim::ucode::QosSet{} : sets.back();
  }
  // The sent RXON again, with other filter flags, as the connection service would send it:
  // kept in the MIB and carried by the event.
  NDIS_STATUS RxonSent(ULONG filterFlags, int deviceType = -1) {
    RxOnParams rxon{};
    EXPECT_EQ(mibOrdVarLenTblGetLocked(mib(), MIB_VL_RXON_SENT, sizeof(rxon), &rxon), NDIS_STATUS_SUCCESS);
    rxon.filterFlags = filterFlags;
    if (deviceType >= 0) {
      rxon.deviceType = static_cast<UCHAR>(deviceType);
      rxon.flags &= ~0x08u;
    }
    EXPECT_EQ(mibOrdVarLenTblSetLocked(mib(), MIB_VL_RXON_SENT, sizeof(rxon), &rxon), NDIS_STATUS_SUCCESS);
    return Raise(MMAC_EV_RXON_CMD_SENT, &rxon, sizeof(rxon));
  }
  NDIS_STATUS Oid(ULONG eventId, USHORT kind, void* buffer, ULONG length, ULONG* written, ULONG* needed) {
    OidEventRequest r{};
    r.buffer = buffer;
    r.bufferLength = length;
    r.bytesWritten = written;
    r.bytesNeeded = needed;
    r.kind = kind;
    r.oid = eventId == MMAC_EV_OID_SV_AC_QUEUE ? OID_SV_AC_QUEUE : OID_VOKRA_VOKRA_PACKET_BURST;
    return Raise(eventId, &r, sizeof(r));
  }
};

TEST_P(AcQosTest, EveryRxonSendsTheDefaultSetsAsCommandNineteen) {
  Up();
  auto sets = Sets();
  ASSERT_FALSE(sets.empty()) << "the connect's RXONs";
  // Associated, QoS off, short slot (OFDM): every queue best effort's {15, 1023, 2, 0}.
  const QosAcSet plain{15, 1023, 2, 0};
  for (const auto& ac : sets.back().ac) EXPECT_EQ(ac, plain);
  EXPECT_EQ(sets.back().flags & 1, 0u) << "QoS off";
  const size_t before = sets.size();
  ASSERT_EQ(RxonSent(0x20), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Sets().size(), before + 1);
  std::vector<UCHAR> copy(36);
  ASSERT_EQ(mibOrdVarLenTblGetLocked(mib(), MIB_VL_QOS_PARAMS, 36, copy.data()), NDIS_STATUS_SUCCESS);
  sim::ucode::QosSet mibSet;
  ASSERT_TRUE(sim::ucode::DecodeQosParams(copy, &mibSet));
  EXPECT_EQ(mibSet.ac, Last().ac) << "the MIB keeps what was sent";
}

// An IBSS with QoS (the registry's defaults) and OFDM rates: the four categories differ.
TEST_P(AcQosTest, AnIbssWithQosGetsTheOfdmQosDefaults) {
  Up();
  SetOrdinal(MIB_OPERATIONAL_RATES, 0x00FF00FF);
  ASSERT_EQ(RxonSent(0x20, 4), NDIS_STATUS_SUCCESS);
  const auto sent = Last();
  EXPECT_EQ(sent.ac[0], (QosAcSet{15, 1023, 3, 0}));
  EXPECT_EQ(sent.ac[1], (QosAcSet{15, 1023, 7, 0}));
  EXPECT_EQ(sent.ac[2], (QosAcSet{7, 15, 2, 3008}));
  EXPECT_EQ(sent.ac[3], (QosAcSet{3, 7, 2, 1504}));
  EXPECT_EQ(sent.flags & 1, 1u);
  EXPECT_EQ(Sched()->acQueues[3].txopLimit, 1504u) << "the voice ring's TXOP";
}

TEST_P(AcQosTest, BurstTxopOfTheBeaconIntervalIsCopiedToEveryQueue) {
  Up();
  SetOrdinal(MIB_PACKET_BURST_ENABLED, 1);
  SetOrdinal(MIB_BEACON_INTERVAL, 100);
  ASSERT_EQ(RxonSent(0x20), NDIS_STATUS_SUCCESS);
  for (const auto& ac : Last().ac) EXPECT_EQ(ac.txop, 65535u);
  auto* s = Sched();
  for (const AcQueue& q : s->acQueues) EXPECT_EQ(q.txopLimit, 65535u);
  ASSERT_EQ(RxonSent(0), NDIS_STATUS_SUCCESS);
  for (const auto& ac : Last().ac) EXPECT_EQ(ac.txop, 0u) << "no burst unless associated";
}

TEST_P(AcQosTest, AnUnassociatedRxonResetsTheQueuesAndClearsQos) {
  Up();
  auto* s = Sched();
  nic().dma.Hold(true);
  s->acQueues[0].txopLimit = 1504;
  s->acQueues[0].inFlightCount = 3;
  s->acQueues[0].inFlightAirTime = 5000;
  TestPacket* p = Packet(60, 1);
  Send({p}, 1000);
  ASSERT_EQ(s->acQueues[0].queuedCount, 1u);
  s->qosEnabled = 1;
  ASSERT_EQ(RxonSent(0), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(s->acQueues[0].queuedCount, 0u);
  EXPECT_EQ(Completions(p), std::vector<ULONG>{static_cast<ULONG>(STATUS_UNSUCCESSFUL)});
  EXPECT_EQ(s->qosEnabled, 0);
  EXPECT_EQ(s->acQueues[0].state, AC_QUEUE_STATE_IDLE);
  for (const auto& ac : Last().ac) EXPECT_EQ(ac.aifsn, 2u);
  nic().dma.Hold(false);
}

TEST_P(AcQosTest, AnExplicitRequestHoldsUntilTheDefaultsAreAskedFor) {
  Up();
  // Background, best effort, video, voice in the request; the queues take 1, 0, 2, 3.
  UCHAR request[38] = {};
  const EdcaAcParams sets[4] = {{15, 1023, 7, 0, 0}, {15, 1023, 3, 0, 0}, {7, 15, 2, 0, 3008}, {3, 7, 2, 0, 1504}};
  std::memcpy(request + 4, sets, sizeof(sets));
  request[36] = 0x20;
  request[37] = 1;
  ASSERT_EQ(Command(MMAC_CMD_QOS_PARAMETERS, request, sizeof(request)), NDIS_STATUS_SUCCESS);
  auto sent = Last();
  EXPECT_EQ(sent.ac[0], (QosAcSet{15, 1023, 3, 0}));
  EXPECT_EQ(sent.ac[1], (QosAcSet{15, 1023, 7, 0}));
  EXPECT_EQ(sent.ac[2], (QosAcSet{7, 15, 2, 3008}));
  EXPECT_EQ(sent.ac[3], (QosAcSet{3, 7, 2, 1504}));
  EXPECT_EQ(sent.flags, 0x13u) << "QoS, HT and the QoS-info bit";
  ASSERT_EQ(RxonSent(0x20), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Last().ac[3], (QosAcSet{3, 7, 2, 1504})) << "an RXON keeps the explicit sets";
  ASSERT_EQ(Command(MMAC_CMD_QOS_DEFAULTS, nullptr, 0), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(RxonSent(0x20), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Last().ac[3], (QosAcSet{15, 1023, 2, 0}));
  ULONG needed = 0;
  EXPECT_EQ(Command(MMAC_CMD_QOS_PARAMETERS, request, 37, &needed), static_cast<NDIS_STATUS>(0xC0010014));
}

TEST_P(AcQosTest, TheBurstOidRefusesTwoAndWantsFourBytes) {
  Up();
  ULONG written = 0, needed = 0;
  UCHAR three[3] = {};
  EXPECT_EQ(Oid(MMAC_EV_OID_PACKET_BURST, kOidKindPrivateQuery, three, 3, &written, &needed),
            static_cast<NDIS_STATUS>(0xC0010014));
  EXPECT_EQ(needed, 4u);
  ULONG value = 2;
  EXPECT_EQ(Oid(MMAC_EV_OID_PACKET_BURST, kOidKindPrivateSet, &value, 4, &written, &needed),
            static_cast<NDIS_STATUS>(0xC0010015));
  EXPECT_EQ(Ordinal(MIB_PACKET_BURST_ENABLED), 0u);
  const size_t before = Sets().size();
  value = 1;
  ASSERT_EQ(Oid(MMAC_EV_OID_PACKET_BURST, kOidKindPrivateSet, &value, 4, &written, &needed), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Ordinal(MIB_PACKET_BURST_ENABLED), 1u);
  EXPECT_EQ(Sets().size(), before + 1) << "the defaults are sent again";
  value = 7;
  ASSERT_EQ(Oid(MMAC_EV_OID_PACKET_BURST, kOidKindPrivateQuery, &value, 4, &written, &needed), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(value, 1u);
  EXPECT_EQ(written, 4u);
}

TEST_P(AcQosTest, AddTsAndDelTsAreAnsweredWithoutEffect) {
  Up();
  const size_t before = Sets().size();
  UCHAR request[8] = {};
  EXPECT_EQ(Command(MMAC_CMD_ADDTS, request, sizeof(request)), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Command(MMAC_CMD_DELTS, request, sizeof(request)), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Command(MMAC_CMD_DELTS, nullptr, 0), WDRV_STATUS_BAD_ARGUMENT);
  EXPECT_EQ(Sets().size(), before);
}

TEST_P(AcQosTest, TheQueueSnapshotNeeds228Bytes) {
  Up();
  std::vector<UCHAR> buffer(228, 0xEE);
  ULONG written = 0, needed = 0;
  EXPECT_EQ(Oid(MMAC_EV_OID_SV_AC_QUEUE, kOidKindPrivateQuery, buffer.data(), 227, &written, &needed),
            static_cast<NDIS_STATUS>(0xC0010014));
  EXPECT_EQ(needed, 228u);
  EXPECT_EQ(written, 0u);
  ASSERT_EQ(Oid(MMAC_EV_OID_SV_AC_QUEUE, kOidKindPrivateQuery, buffer.data(), 228, &written, &needed),
            NDIS_STATUS_SUCCESS);
  EXPECT_EQ(written, 228u);
  ULONG count = 0;
  std::memcpy(&count, buffer.data(), 4);
  EXPECT_EQ(count, 4u);
  USHORT cwMax = 0, factor = 0;
  std::memcpy(&cwMax, buffer.data() + 4 + 10, 2);
  std::memcpy(&factor, buffer.data() + 4 + 16, 2);
  EXPECT_EQ(cwMax, 1023u);
  EXPECT_EQ(factor, 2u);
}

// A block-ack request asked for by event waits on the voice ring and goes out.
TEST_P(AcQosTest, ABarReachesTheAir) {
  Up();
  MmacSendBarRecord record{};
  std::memcpy(&record.peerLow, ap_.bssid.data(), 4);
  std::memcpy(&record.peerHigh, ap_.bssid.data() + 4, 2);
  record.tid = 5;
  record.startSequence = 0x130;
  ASSERT_EQ(Raise(MMAC_EV_SEND_BAR, &record, sizeof(record)), NDIS_STATUS_SUCCESS);
  Run(5000);
  const sim::air::AcTransmitModel::Record* bar = nullptr;
  auto records = model_.Records();
  for (const auto& r : records)
    if (!r.frame.empty() && r.frame[0] == 0x84) bar = &r;
  ASSERT_NE(bar, nullptr);
  EXPECT_EQ(bar->queue, 3u);
  ASSERT_EQ(bar->frame.size(), 20u);
  EXPECT_TRUE(std::equal(ap_.bssid.begin(), ap_.bssid.end(), bar->frame.begin() + 4));
  EXPECT_EQ(bar->frame[16] | bar->frame[17] << 8, (5 << 12) | 0x0004);
  EXPECT_EQ(bar->frame[18] | bar->frame[19] << 8, 0x130);
  EXPECT_EQ(Ordinal(MIB_TX_CTRL_FRAME_COUNT), 1u) << "completed and freed";
}

INSTANTIATE_TEST_SUITE_P(OlderGenerations, AcQosTest, ::testing::Values(Family::Brisel, Family::Tolvar),
                         [](const auto& info) { return info.param == Family::Brisel ? "Brisel" : "Tolvar"; });

}  // namespace
