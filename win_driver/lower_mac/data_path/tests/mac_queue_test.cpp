// The send road of the older generations through the access-category rings, end to end:
// a Brisel or Tolvar lower MAC connected to the simulated access point, packets built as
// the upper transmit service builds them, the older generations' transmit model.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "platform/ndis/nbl.h"
#include "sim/air/ac_tx_model.h"
#include "win_driver/lower_mac/core/mmac_events.h"
#include "win_driver/lower_mac/core/mmac_oids.h"
#include "win_driver/lower_mac/core/tests/mcnct_fixture.h"
#include "win_driver/lower_mac/data_path/mtx.h"
#include "win_driver/lower_mac/scheduler/mac_queue_internal.h"

namespace {

using mmactest::ApRecord;
using mmactest::Family;
using mmactest::Upper;
using sim::device::TxDma;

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

struct TestPacket {
  MacTxPacketBlock block{};
  std::unique_ptr<platform::ndis::TestNbl> nbl;
  std::vector<uint8_t> sg;
  NDIS_HANDLE adapter = nullptr;
  PVOID va = nullptr;
  NDIS_PHYSICAL_ADDRESS pa{};
  ULONG length = 0;
  ~TestPacket() {
    if (va) NdisMFreeSharedMemory(adapter, length, FALSE, va, pa);
  }
};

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
      void* field = nullptr;
      if (mibStaTblGet(mib()->staTable, ap_.bssid.data(), 1, &record) == NDIS_STATUS_SUCCESS &&
          mibStaTblGetFld(mib()->staTable, kMmacStaFieldRate, record, &field) == NDIS_STATUS_SUCCESS && field)
        *static_cast<StationRateRecord*>(field) = {0, 0, kRate54, 13};
      imibReleaseTblLock(mib(), &request);
      ASSERT_NE(field, nullptr);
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
    auto p = std::make_unique<TestPacket>();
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
    p->length = static_cast<ULONG>(frame.size());
    p->adapter = adapter_.handle();
    NdisMAllocateSharedMemory(p->adapter, p->length, FALSE, &p->va, &p->pa);
    std::memcpy(p->va, frame.data(), frame.size());
    p->nbl = std::make_unique<platform::ndis::TestNbl>(std::vector<std::vector<uint8_t>>{frame});
    p->sg.assign(sizeof(SCATTER_GATHER_LIST) + sizeof(SCATTER_GATHER_ELEMENT), 0);
    auto* list = reinterpret_cast<SCATTER_GATHER_LIST*>(p->sg.data());
    list->NumberOfElements = 1;
    list->Elements[0].Address.QuadPart = p->pa.QuadPart;
    list->Elements[0].Length = p->length;
    MacTxPacketBlock& b = p->block;
    b.head.kind = kMacPacketKindNdis;
    b.head.frameCarrier = p->nbl->nbl();
    b.head.info = &b.info;
    b.head.sgRecord = &b.sg;
    b.sg.list = list;
    b.sg.netBufferList = static_cast<PNET_BUFFER_LIST>(p->nbl->nbl());
    b.sg.bufferSize = kMacPacketSgBufferBytes;
    b.sg.buffer = b.sgBuffer;
    TxPacketInfo& i = b.info;
    i.size = kTxPacketInfoSize;
    i.payloadOffset = 32;
    i.payloadLength = body;
    i.headerCopyCapacity = kTxHeaderCopyBytes;
    i.headerCopyLength = 32;
    std::memcpy(i.headerCopy, frame.data(), 32);
    i.lifetime = 0xFFFFFFFF;
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    i.arrivalTime = static_cast<ULONG64>(now.QuadPart);
    packets_.push_back(std::move(p));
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
  for (const auto& r : DataRecords()) EXPECT_EQ(r.queue, 1u);
  EXPECT_EQ(Ordinal(MIB_TX_SUCCESS_COUNT), 5u);
  auto* s = Sched();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->acQueues[0].state, AC_QUEUE_STATE_IDLE);
  EXPECT_EQ(s->acQueues[0].inFlightCount, 0u);
  EXPECT_EQ(s->acQueues[0].queuedCount, 0u);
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
  ASSERT_EQ(InFlow([&](FlowContext* flow) { return mmacAcTriggerScheduling(s, flow, 0); }), NDIS_STATUS_SUCCESS);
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

}  // namespace
