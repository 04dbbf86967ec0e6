// The send road end to end: a Calvex lower MAC connected through the connection service
// to the simulated access point; packets built as the upper transmit service builds them.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "platform/ndis/nbl.h"
#include "sim/air/medium.h"
#include "win_driver/lower_mac/core/tests/mcnct_fixture.h"
#include "win_driver/lower_mac/data_path/mtx.h"
#include "win_driver/lower_mac/scheduler/msched.h"

namespace {

using mmactest::ApRecord;
using mmactest::Upper;
using sim::device::TxDma;


// One MSDU as the upper transmit service hands it down: the block with its information,
// a NET_BUFFER_LIST of the whole frame and a scatter-gather list over bus memory.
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

class SendRoadTest : public mmactest::McnctTest {
 protected:
  void Up(bool connect = true, mmactest::Family family = mmactest::Family::CalvexA) {
    Start(family);
    nic().dma.SetFrameResponder([this](const TxDma::Frame& f) {
      if (respond_) return respond_(f);
      return model_.Answer(f);
    });
    if (connect) {
      Connect(kConnectionKindInfrastructure, ap_, false);
      medium_.Add(ap_.channel, &peer_);
      // Link quality is not built: its rates for the AP, 54 Mbit/s data, 6 Mbit/s management.
      MibLockRequest request{};
      request.staTable = mib()->staTable;
      imibAquireTblLock(mib(), &request);
      void* record = nullptr;
      void* field = nullptr;
      if (mibStaTblGet(mib()->staTable, ap_.bssid.data(), 1, &record) == NDIS_STATUS_SUCCESS &&
          mibStaTblGetFld(mib()->staTable, kMmacStaFieldRate, record, &field) == NDIS_STATUS_SUCCESS && field)
        *static_cast<StationRateRecord*>(field) = {0, 0, 3, 13};
      imibReleaseTblLock(mib(), &request);
      ASSERT_NE(field, nullptr);
    }
    Upper().sendCompletes.clear();
    Upper().statuses.clear();
  }

  void TearDown() override {
    packets_.clear();
    McnctTest::TearDown();
  }

  // A QoS-less data frame to the AP carrying `body` bytes of `fill` after an 8-byte LLC.
  TestPacket* Packet(ULONG body, UCHAR fill) {
    auto p = std::make_unique<TestPacket>();
    std::vector<uint8_t> frame(24 + 8 + body, fill);
    frame[0] = 0x08;
    frame[1] = 0x01;  // to DS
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

  void Send(const std::vector<TestPacket*>& batch) {
    PacketQueue queue{};
    for (TestPacket* p : batch) ASSERT_EQ(packetQueuePushBack(&queue, &p->block.head), NDIS_STATUS_SUCCESS);
    mmacAlMpSendPackets(fp(), &queue, static_cast<ULONG>(batch.size()));
    Run(20000);
    EXPECT_EQ(queue.count, 0);
  }

  // The completions of a packet: each packet must complete once.
  std::vector<ULONG> Completions(const TestPacket* p) {
    std::vector<ULONG> out;
    for (const auto& c : Upper().sendCompletes)
      if (c.packet == &p->block.head) out.push_back(c.status);
    return out;
  }

  std::vector<TxDma::Frame> DataFrames() {
    std::vector<TxDma::Frame> out;
    for (const auto& f : nic().dma.Frames())
      if (f.command.size() > 56 && (f.command[56] & 0x0C) == 0x08) out.push_back(f);
    return out;
  }

  ApRecord ap_;
  sim::air::Medium medium_;
  sim::air::AccessPoint peer_{ap_.bssid};
  sim::air::TransmitModel model_{medium_, [this] { return static_cast<uint16_t>(ap_.channel); }};
  std::function<TxDma::FrameAnswer(const TxDma::Frame&)> respond_;
  std::vector<std::unique_ptr<TestPacket>> packets_;
};

TEST_F(SendRoadTest, DataGoesOutOnQueueOneAndTheApGetsEachMsduOnceInOrder) {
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

TEST_F(SendRoadTest, ApThatNeverAcksOrIsGoneGivesFailures) {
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

TEST_F(SendRoadTest, ThreeFragmentsOneFailingGiveOneFailureAfterTheThird) {
  Up();
  SetOrdinal(MIB_FRAGMENTATION_THRESHOLD, 256);
  int seen = 0;
  respond_ = [&](const TxDma::Frame& f) {
    seen++;
    TxDma::FrameAnswer a = model_.Answer(f);
    if (f.command.size() > 56 + 23 && (f.command[56 + 22] & 0xF) == 1) a.status = sim::air::kStatusRetriesExhausted;
    return a;
  };
  TestPacket* p = Packet(600, 7);
  Send({p});
  EXPECT_EQ(seen, 3);
  auto frames = DataFrames();
  ASSERT_EQ(frames.size(), 3u);
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(frames[i].command[56 + 22] & 0xF, i);
    EXPECT_EQ((frames[i].command[57] & 0x04) != 0, i < 2) << "more fragments on all but the last";
  }
  EXPECT_EQ(Completions(p), std::vector<ULONG>{static_cast<ULONG>(STATUS_UNSUCCESSFUL)});
}

TEST_F(SendRoadTest, BeforeAssociationNoDataLeaves) {
  Up(false);
  TestPacket* p = Packet(60, 1);
  Send({p});
  EXPECT_EQ(Completions(p), std::vector<ULONG>{static_cast<ULONG>(STATUS_UNSUCCESSFUL)});
  EXPECT_TRUE(DataFrames().empty());
}

TEST_F(SendRoadTest, ExpiredInTheDriverIsDroppedUnsent) {
  Up();
  TestPacket* p = Packet(60, 1);
  p->block.info.lifetime = 10;  // 1 µs
  p->block.info.arrivalTime -= 1000;
  Send({p});
  EXPECT_EQ(Completions(p), std::vector<ULONG>{static_cast<ULONG>(STATUS_UNSUCCESSFUL)});
  EXPECT_TRUE(DataFrames().empty());
  EXPECT_EQ(Ordinal(MIB_TX_DROPPED_COUNT), 1u);
}

TEST_F(SendRoadTest, WithoutAFirmwareClockTheLifetimeWordIsNone) {
  Up();
  TestPacket* p = Packet(60, 1);
  Send({p});
  auto frames = DataFrames();
  ASSERT_EQ(frames.size(), 1u);
  ULONG word = 0;
  std::memcpy(&word, &frames[0].command[40], 4);
  EXPECT_EQ(word, 0xFFFFFFFFu);
}

TEST_F(SendRoadTest, FlushCompletesWhatTheHardwareHoldsAsFlushed) {
  Up();
  nic().dma.Hold(true);
  TestPacket* a = Packet(60, 1);
  TestPacket* b = Packet(60, 2);
  Send({a, b});
  EXPECT_TRUE(Completions(a).empty());
  ASSERT_EQ(Raise(MMAC_EV_TX_FLUSH), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Completions(a), std::vector<ULONG>{0xC001000Cu});
  EXPECT_EQ(Completions(b), std::vector<ULONG>{0xC001000Cu});
  EXPECT_EQ(StatusCount(MMAC_STATUS_TX_FLUSH_COMPLETE), 1u);
  EXPECT_EQ(Ordinal(MIB_TX_FAILED_COUNT), 0u) << "a flushed MSDU counts nothing";
  nic().dma.Hold(false);
  Run(2000);
  TestPacket* c = Packet(60, 3);
  Send({c});
  EXPECT_EQ(Completions(c), std::vector<ULONG>{0});
}

TEST_F(SendRoadTest, RadioOffCompletesEveryPacketOnce) {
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
TEST_F(SendRoadTest, APassTakesTwoPerTidAndCompletionsFetchTheRest) {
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
TEST_F(SendRoadTest, TwoHundredThirtyEightInFlightStopTheFetch) {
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
