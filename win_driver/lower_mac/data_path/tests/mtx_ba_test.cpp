// Block-ack session MPDUs on the send road: the session with the access point negotiated
// as the QoS service does it, its MPDUs numbered by the block-ack scheduler, sent on the
// session's aggregation queue and completed in order with their real outcome. On the EDCA
// engine (Calvex, queues 10-19) and the access-category engine (Tolvar, queues 7-13).
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "win_driver/lower_mac/core/mmac.h"
#include "win_driver/lower_mac/core/mmac_oids.h"
#include "win_driver/lower_mac/core/mmac_ordinals.h"
#include "win_driver/lower_mac/core/msys.h"
#include "win_driver/lower_mac/data_path/tests/msend_fixture.h"
#include "win_driver/lower_mac/scheduler/mtid_ba.h"
#include "sim/air/ac_tx_model.h"
#include "sim/air/ba_originator.h"
#include "sim/air/pcap.h"
#include "sim/air/tshark.h"
#include "sim/ucode/ampdu_model.h"
#include <unistd.h>

namespace sendtest {
namespace {

constexpr UCHAR kTid = 6;
using mmactest::Family;

class BaSendTest : public SendRoadTest, public ::testing::WithParamInterface<Family> {
 protected:
  bool Tolvar() const { return GetParam() == Family::Tolvar; }
  // The older generation's frames are answered by its own transmit model.
  void UpOnFamily() {
    rateScaling_ = true;  // link quality answers the session's block-ack status
    Up(true, GetParam());
    if (Tolvar()) respond_ = [this](const TxDma::Frame& f) { return acModel_.Answer(f); };
  }
  TidContext* Context() {
    void* record = nullptr;
    void* field = nullptr;
    if (mibStaTblGet(mib()->staTable, ap_.bssid.data(), 1, &record) != NDIS_STATUS_SUCCESS ||
        mibStaTblGetFld(mib()->staTable, kMmacStaFieldTx, record, &field) != NDIS_STATUS_SUCCESS)
      return nullptr;
    return &static_cast<StationTxField*>(field)->tid[kTid];
  }
  SchedAckScheduler& Scheduler() { return static_cast<HTBackResourceContext*>(Context()->baResource)->scheduler; }

  void Establish() {
    std::vector<UCHAR> d(12, 0);
    d[0] = static_cast<UCHAR>(kTid << 2);
    std::memcpy(d.data() + 6, ap_.bssid.data(), 6);
    ASSERT_EQ(Raise(MMAC_EV_HT_ADDBA, d.data(), static_cast<ULONG>(d.size())), NDIS_STATUS_SUCCESS);
    UCHAR b[kAddbaResponseBytes] = {};
    const USHORT ps = static_cast<USHORT>(64 << 6 | kTid << 2 | 2);
    std::memcpy(b + 2, &ps, 2);
    b[6] = Context()->dialogToken;
    std::memcpy(b + 7, ap_.bssid.data(), 6);
    ASSERT_EQ(Command(MMAC_CMD_ADDBA_RESPONSE, b, sizeof(b)), NDIS_STATUS_SUCCESS);
    Run(2000);
    ASSERT_EQ(Context()->state, TID_STATE_HT_BACK);
  }

  // A QoS data frame of the TID: the QoS control goes behind the 24-byte header.
  TestPacket* QosPacket(UCHAR fill) {
    TestPacket* p = Packet(200, fill);
    TxPacketInfo& i = p->block.info;
    UCHAR llc[8];
    std::memcpy(llc, i.headerCopy + 24, 8);
    i.headerCopy[0] = 0x88;
    i.headerCopy[24] = kTid;
    i.headerCopy[25] = 0;
    std::memcpy(i.headerCopy + 26, llc, 8);
    i.headerCopyLength = 34;
    return p;
  }

  // The session's MPDUs as the device read them: sequence controls, in queue order.
  std::vector<USHORT> SessionSequences() {
    std::vector<USHORT> out;
    const ULONG queue = Scheduler().hardwareQueue;
    for (const auto& f : nic().dma.Frames())
      if (f.queue == queue && f.command.size() > 56 + 24 && (f.command[56] & 0x8C) == 0x88)
        out.push_back(static_cast<USHORT>(f.command[56 + 22] | f.command[56 + 23] << 8));
    return out;
  }

  // The firmware's compressed block-ack report (0xC5).
  void Report(USHORT startSequenceControl, ULONG64 bitmap, USHORT newSsn) {
    std::vector<UCHAR> packet(4 + 24, 0);
    packet[0] = 0xC5;
    std::memcpy(packet.data() + 4, ap_.bssid.data(), 6);
    packet[4 + 9] = kTid;
    packet[4 + 10] = static_cast<UCHAR>(startSequenceControl);
    packet[4 + 11] = static_cast<UCHAR>(startSequenceControl >> 8);
    std::memcpy(packet.data() + 4 + 12, &bitmap, 8);
    packet[4 + 22] = static_cast<UCHAR>(newSsn);
    packet[4 + 23] = static_cast<UCHAR>(newSsn >> 8);
    ASSERT_EQ(mmacAlCbSequenceReport(fp(), packet.data(), static_cast<ULONG>(packet.size())), NDIS_STATUS_SUCCESS);
    Run(5000);
  }
  ULONG64 Ordinal(ULONG o) { return mibOrdTblGet(mib()->ordTable, o); }

  sim::air::AcTransmitModel acModel_{medium_, [this] { return static_cast<uint16_t>(ap_.channel); }, false};
};

TEST_P(BaSendTest, SessionMpdusAreNumberedAggregatedAndCompletedInOrderWithTheirOutcome) {
  UpOnFamily();
  Establish();
  const USHORT first = Scheduler().nextSequenceControl;
  std::vector<TestPacket*> batch;
  for (UCHAR i = 0; i < 5; i++) batch.push_back(QosPacket(static_cast<UCHAR>(0x20 + i)));
  Send(batch);
  const auto sequences = SessionSequences();
  ASSERT_EQ(sequences.size(), 5u);
  for (size_t i = 0; i < 5; i++) EXPECT_EQ(sequences[i], static_cast<USHORT>(first + 16 * i)) << i;
  EXPECT_EQ(Scheduler().outstanding.count, 5);
  EXPECT_EQ(Scheduler().nextSequenceControl, static_cast<USHORT>(first + 80));
  // Nothing goes up before the window moves past it.
  for (TestPacket* p : batch) EXPECT_TRUE(Completions(p).empty());
  const ULONG64 success = Ordinal(MIB_TX_SUCCESS_COUNT);
  const ULONG64 failed = Ordinal(MIB_TX_FAILED_COUNT);
  // The report starts at the first: bits 0, 1, 3 and 4 acknowledge all but the third.
  Report(first, 0x1B, static_cast<USHORT>((first >> 4) + 5));
  for (size_t i = 0; i < 5; i++) {
    const auto c = Completions(batch[i]);
    ASSERT_EQ(c.size(), 1u) << i;
    EXPECT_EQ(c[0], i == 2 ? static_cast<ULONG>(STATUS_UNSUCCESSFUL) : 0u) << i;
  }
  // In sequence order, once each.
  std::vector<MacPacket*> order;
  for (const auto& c : Upper().sendCompletes) order.push_back(c.packet);
  ASSERT_EQ(order.size(), 5u);
  for (size_t i = 0; i < 5; i++) EXPECT_EQ(order[i], &batch[i]->block.head) << i;
  EXPECT_EQ(Ordinal(MIB_TX_SUCCESS_COUNT) - success, 4u);
  EXPECT_EQ(Ordinal(MIB_TX_FAILED_COUNT) - failed, 1u);
  EXPECT_EQ(Scheduler().outstanding.count, 0);
  EXPECT_EQ(Context()->totalPackets, 0u);
}

// A packet the upper MAC copied has no scatter-gather list: its session MPDU is copied into
// the slot, reaches the device whole and completes.
TEST_P(BaSendTest, ASessionMpduWithoutAScatterGatherListIsCopiedAndCompletes) {
  UpOnFamily();
  Establish();
  const USHORT first = Scheduler().nextSequenceControl;
  TestPacket* p = QosPacket(0x5C);
  p->block.sg.list = nullptr;
  Send({p});
  ASSERT_EQ(SessionSequences(), std::vector<USHORT>{first});
  bool whole = false;
  for (const auto& f : nic().dma.Frames())
    if (f.queue == Scheduler().hardwareQueue && f.payload.size() >= 200)
      whole = std::all_of(f.payload.end() - 200, f.payload.end(), [](uint8_t b) { return b == 0x5C; });
  EXPECT_TRUE(whole);
  Report(first, 0x1, static_cast<USHORT>((first >> 4) + 1));
  EXPECT_EQ(Completions(p), std::vector<ULONG>{0});
  EXPECT_EQ(Scheduler().outstanding.count, 0);
}

TEST_P(BaSendTest, BoundOf252KeepsTheRestInTheTidContext) {
  UpOnFamily();
  Establish();
  // Stand-ins for 251 committed MPDUs: one more packet may go, then none.
  std::vector<MacPacket> standins(251);
  std::vector<TxPacketInfo> infos(251);
  SchedAckScheduler& a = Scheduler();
  for (size_t i = 0; i < standins.size(); i++) {
    standins[i].info = &infos[i];
    ASSERT_EQ(packetQueuePushBack(&a.outstanding, &standins[i]), NDIS_STATUS_SUCCESS);
  }
  nic().dma.Hold(true);  // no answers: the stand-ins stay outstanding
  const USHORT first = a.nextSequenceControl;
  TestPacket* p1 = QosPacket(1);
  TestPacket* p2 = QosPacket(2);
  Send({p1, p2});
  EXPECT_EQ(a.outstanding.count, 252);
  EXPECT_EQ(mmacTidContextGetQueuedPacketCount(Context()), 1u);
  // Below the bound again, the next trigger takes the second packet; a report completes both.
  for (MacPacket& m : standins) packetQueueRemove(&a.outstanding, &m);
  nic().dma.Hold(false);
  SchedAckScheduler* pointer = &a;
  ASSERT_EQ(Raise(MMAC_EV_TRIGGER_SCHED_ACK_SCHEDULER, &pointer, sizeof(pointer)), NDIS_STATUS_SUCCESS);
  Run(5000);
  EXPECT_EQ(mmacTidContextGetQueuedPacketCount(Context()), 0u);
  Report(static_cast<USHORT>(first - 16), 0x6, static_cast<USHORT>((first >> 4) + 2));
  EXPECT_EQ(Completions(p1), std::vector<ULONG>{0});
  EXPECT_EQ(Completions(p2), std::vector<ULONG>{0});
}

// The microcode sends the session's MPDUs as A-MPDUs and the access point acknowledges
// what reached it; the test chooses what the air loses.
class AmpduTest : public BaSendTest {
 protected:
  void UpWithModel(uint32_t giveUpStatus = 0x86) {
    UpOnFamily();
    Establish();
    sim::ucode::AmpduModel::Config c;
    c.statusArray = Tolvar() ? 20 : 32;
    std::memcpy(c.peer.data(), ap_.bssid.data(), 6);
    c.tid = kTid;
    c.giveUpStatus = giveUpStatus;
    ampdu_ = std::make_unique<sim::ucode::AmpduModel>(c);
    nic().dma.SetAggregateResponder(
        [this](uint16_t q, const std::vector<TxDma::Frame>& frames) { return ampdu_->Answer(q, frames); });
    // The access point answers a block-ack request by moving its window.
    respond_ = [this](const TxDma::Frame& f) {
      if (f.command.size() > 56 && f.command[56] == 0x84 && f.payload.size() >= 4) {
        bars_.push_back(static_cast<USHORT>(f.payload[2] | f.payload[3] << 8));
        ampdu_->Bar(static_cast<uint16_t>(bars_.back() >> 4));
      }
      return Tolvar() ? acModel_.Answer(f) : model_.Answer(f);
    };
    first_ = static_cast<USHORT>(Scheduler().nextSequenceControl >> 4);
  }
  std::vector<TestPacket*> SendMany(size_t n) {
    std::vector<TestPacket*> batch;
    for (size_t i = 0; i < n; i++) batch.push_back(QosPacket(static_cast<UCHAR>(i)));
    Send(batch);
    Run(20000);
    return batch;
  }
  void TearDown() override {
    nic().dma.SetAggregateResponder(nullptr);
    BaSendTest::TearDown();
  }
  std::unique_ptr<sim::ucode::AmpduModel> ampdu_;
  std::vector<USHORT> bars_;
  USHORT first_ = 0;
};

TEST_P(AmpduTest, EachMpduCompletesOnceInOrderWithItsOutcomeAndThePeerGetsEachOnce) {
  UpWithModel();
  // The third is retransmitted once, the sixth never gets through.
  ampdu_->SetLoss([this](uint16_t seq, int attempt) {
    return seq == static_cast<uint16_t>(first_ + 5) || (seq == static_cast<uint16_t>(first_ + 2) && attempt == 0);
  });
  const ULONG64 success = Ordinal(MIB_TX_SUCCESS_COUNT);
  const ULONG64 failed = Ordinal(MIB_TX_FAILED_COUNT);
  const auto batch = SendMany(8);
  std::vector<MacPacket*> order;
  for (const auto& c : Upper().sendCompletes) order.push_back(c.packet);
  ASSERT_EQ(order.size(), 8u);
  for (size_t i = 0; i < 8; i++) {
    EXPECT_EQ(order[i], &batch[i]->block.head) << i;
    EXPECT_EQ(Completions(batch[i]), std::vector<ULONG>{i == 5 ? static_cast<ULONG>(STATUS_UNSUCCESSFUL) : 0u}) << i;
  }
  EXPECT_EQ(Ordinal(MIB_TX_SUCCESS_COUNT) - success, 7u);
  EXPECT_EQ(Ordinal(MIB_TX_FAILED_COUNT) - failed, 1u);
  std::vector<uint16_t> expected;
  for (uint16_t i = 0; i < 8; i++)
    if (i != 5) expected.push_back(static_cast<uint16_t>(first_ + i));
  EXPECT_EQ(ampdu_->Released(), expected);
  EXPECT_LT(ampdu_->Aggregates(), 8u);             // members went together
  EXPECT_EQ(ampdu_->Transmissions(), 8u + 1u + 3u);  // one retry; the lost one up to the limit
  EXPECT_EQ(Scheduler().outstanding.count, 0);
  EXPECT_EQ(Context()->totalPackets, 0u);
}

TEST_P(AmpduTest, AnMpduFailedAloneIsFollowedByABarAfterItAndThePeerLosesNothingElse) {
  const std::string path = ::testing::TempDir() + "ba_session_bar_" + std::to_string(::getpid()) + ".pcap";
  ASSERT_TRUE(medium_.CaptureTo(path));
  UpWithModel(0x83);
  ampdu_->SetLoss([this](uint16_t seq, int) { return seq == first_; });
  const auto one = SendMany(1);
  EXPECT_EQ(Completions(one[0]), std::vector<ULONG>{static_cast<ULONG>(STATUS_UNSUCCESSFUL)});
  ASSERT_EQ(bars_.size(), 1u);
  EXPECT_EQ(bars_[0], static_cast<USHORT>((first_ + 1) << 4));
  // On the air: a compressed block-ack request of the session's TID from the next number.
  if (sim::air::Tshark::Available()) {
    EXPECT_TRUE(sim::air::Tshark::Problems(path).empty());
    const auto rows = sim::air::Tshark::Fields(
        path, {"wlan.ba.control.ba_type", "wlan.ba.basic.tidinfo", "wlan.fixed.ssc.sequence", "wlan.fixed.ssc.fragment"},
        "wlan.fc.type_subtype == 0x0018");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][0], "0x0002");
    EXPECT_EQ(rows[0][1], "0x0006");
    EXPECT_EQ(rows[0][2], std::to_string(first_ + 1));
    EXPECT_EQ(rows[0][3], "0");
  }
  std::remove(path.c_str());
  ampdu_->SetLoss(nullptr);
  const auto more = SendMany(3);
  for (TestPacket* p : more) EXPECT_EQ(Completions(p), std::vector<ULONG>{0});
  EXPECT_EQ(ampdu_->Released(), (std::vector<uint16_t>{static_cast<uint16_t>(first_ + 1), static_cast<uint16_t>(first_ + 2),
                                                      static_cast<uint16_t>(first_ + 3)}));
}

// The access point misses the block-ack request as well: its window would never move, so
// the session is torn down and later MPDUs of the TID go without it.
TEST_P(AmpduTest, ABarThePeerNeverAcknowledgesEndsTheSession) {
  UpWithModel(0x83);
  ampdu_->SetLoss([this](uint16_t seq, int) { return seq == first_; });
  peer_.SetMode(sim::air::AccessPoint::Mode::kNeverAck);
  const auto one = SendMany(1);
  EXPECT_EQ(Completions(one[0]), std::vector<ULONG>{static_cast<ULONG>(STATUS_UNSUCCESSFUL)});
  ASSERT_EQ(bars_.size(), 1u);
  EXPECT_EQ(Ordinal(MIB_TX_BAR_COUNT), 1u);
  EXPECT_EQ(Ordinal(MIB_TX_BAR_FAILED_COUNT), 1u);
  EXPECT_EQ(Context()->state, TID_STATE_LEGACY);
  std::vector<TxDelbaIndication> delbas;
  for (const auto& st : Upper().statuses)
    if (st.code == MMAC_STATUS_DELBA && st.bytes.size() == sizeof(TxDelbaIndication)) {
      TxDelbaIndication d{};
      std::memcpy(&d, st.bytes.data(), sizeof(d));
      delbas.push_back(d);
    }
  ASSERT_EQ(delbas.size(), 1u);
  EXPECT_EQ(delbas[0].parameterSet, static_cast<USHORT>(kTid << 12 | 0x0800));
  EXPECT_TRUE(std::equal(ap_.bssid.begin(), ap_.bssid.end(), delbas[0].peer));
  EXPECT_EQ(delbas[0].sessionEstablished, 1u);
  EXPECT_EQ(delbas[0].sendDelba, 1u);
  // An acknowledged request fails nothing.
  peer_.SetMode(sim::air::AccessPoint::Mode::kAck);
  MmacSendBarRecord bar{};
  std::memcpy(&bar.peerLow, ap_.bssid.data(), 4);
  std::memcpy(&bar.peerHigh, ap_.bssid.data() + 4, 2);
  bar.tid = kTid;
  ASSERT_EQ(Raise(MMAC_EV_SEND_BAR, &bar, sizeof(bar)), NDIS_STATUS_SUCCESS);
  Run(5000);
  EXPECT_EQ(Ordinal(MIB_TX_BAR_COUNT), 2u);
  EXPECT_EQ(Ordinal(MIB_TX_BAR_FAILED_COUNT), 1u);
  // The TID's next packet goes out of the session, acknowledged.
  const auto more = SendMany(1);
  EXPECT_EQ(Completions(more[0]), std::vector<ULONG>{0});
}

// A response of one MPDU counts its air time, and its bytes when it failed with a status
// whose second byte is set; the block-ack request behind it reports no air time here.
TEST_P(AmpduTest, ALoneMpduResponseCountsItsAirTimeAndFailedBytes) {
  UpWithModel(0x0183);
  ampdu_->SetLoss([this](uint16_t seq, int) { return seq == first_; });
  nic().dma.SetAggregateResponder([this](uint16_t q, const std::vector<TxDma::Frame>& frames) {
    auto packets = ampdu_->Answer(q, frames);
    for (auto& p : packets)
      if (p.id == 0x1C && !p.body.empty() && p.body[0] == 1) {
        p.body[8] = 0x41;  // media word 321 µs
        p.body[9] = 0x01;
      }
    return packets;
  });
  auto aired = respond_;
  respond_ = [aired](const TxDma::Frame& f) {
    TxDma::FrameAnswer a = aired(f);
    a.air_time_us = 0;
    return a;
  };
  const ULONG64 air = Ordinal(MIB_TX_AIR_TIME), failed = Ordinal(MIB_TX_FAILED_STATUS_BYTES);
  const auto one = SendMany(1);
  EXPECT_EQ(Completions(one[0]), std::vector<ULONG>{static_cast<ULONG>(STATUS_UNSUCCESSFUL)});
  EXPECT_EQ(Ordinal(MIB_TX_AIR_TIME) - air, 321u);
  // QoS header, LLC, body and FCS.
  EXPECT_EQ(Ordinal(MIB_TX_FAILED_STATUS_BYTES) - failed, 26u + 8 + 200 + 4);
}

TEST_P(AmpduTest, ALoneMpduTheFirmwareGaveUpIsDroppedOnce) {
  UpWithModel(0x86);
  ampdu_->SetLoss([this](uint16_t seq, int) { return seq == first_; });
  const auto one = SendMany(1);
  EXPECT_EQ(Completions(one[0]), std::vector<ULONG>{static_cast<ULONG>(STATUS_UNSUCCESSFUL)});
  EXPECT_TRUE(bars_.empty());
  EXPECT_EQ(Scheduler().outstanding.count, 0);
  EXPECT_EQ(Context()->totalPackets, 0u);
}

TEST_P(AmpduTest, ABlockAckFrameFromTheAirAcknowledgesWhatItsBitmapHolds) {
  UpWithModel();
  // The device answers the A-MPDU but reports no block ack of its own.
  nic().dma.SetAggregateResponder([this](uint16_t q, const std::vector<TxDma::Frame>& frames) {
    auto packets = ampdu_->Answer(q, frames);
    packets.resize(1);
    return packets;
  });
  const auto batch = SendMany(3);
  for (TestPacket* p : batch) EXPECT_TRUE(Completions(p).empty());
  // The access point's compressed block ack: the first and third arrived.
  std::vector<uint8_t> ba(28, 0);
  ba[0] = 0x94;
  const auto own = OwnAddress();
  std::memcpy(&ba[4], own.data(), 6);
  std::memcpy(&ba[10], ap_.bssid.data(), 6);
  ba[16] = 0x04;
  ba[17] = static_cast<uint8_t>(kTid << 4);
  const auto ssc = static_cast<uint16_t>(first_ << 4);
  ba[18] = static_cast<uint8_t>(ssc);
  ba[19] = static_cast<uint8_t>(ssc >> 8);
  ba[20] = 0x05;
  sim::air::Mac peer, me;
  std::memcpy(peer.data(), ap_.bssid.data(), 6);
  std::memcpy(me.data(), own.data(), 6);
  const sim::air::BaOriginator ap(peer, me, kTid);
  if (sim::air::Tshark::Available()) {
    // The frame as 802.11 defines a compressed block ack.
    const std::string path = ::testing::TempDir() + "ba_from_the_air_" + std::to_string(::getpid()) + ".pcap";
    ASSERT_TRUE(sim::air::WritePcap(path, {ba}));
    EXPECT_TRUE(sim::air::Tshark::Problems(path).empty());
    const auto rows = sim::air::Tshark::Fields(path, {"wlan.ba.control.ba_type", "wlan.ba.basic.tidinfo", "wlan.fixed.ssc.sequence"});
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][0], "0x0002");
    EXPECT_EQ(rows[0][1], "0x0006");
    EXPECT_EQ(rows[0][2], std::to_string(first_));
    std::remove(path.c_str());
  }
  ASSERT_TRUE(dev().DeliverRx(ap.Single(Tolvar() ? 1 : 2, ba)));
  Run(2000);
  // The firmware's new start completes them; its report's bitmap adds nothing.
  Report(static_cast<USHORT>(ssc - 16), 0, static_cast<USHORT>(first_ + 3));
  EXPECT_EQ(Completions(batch[0]), std::vector<ULONG>{0});
  EXPECT_EQ(Completions(batch[1]), std::vector<ULONG>{static_cast<ULONG>(STATUS_UNSUCCESSFUL)});
  EXPECT_EQ(Completions(batch[2]), std::vector<ULONG>{0});
}

TEST_P(AmpduTest, AResetCompletesWhatIsOutAndResumesTheSessionWithABar) {
  UpWithModel();
  // Acknowledged alone, then two members awaiting their block ack when the reset begins.
  const auto alone = SendMany(1);
  EXPECT_EQ(Completions(alone[0]), std::vector<ULONG>{0});
  nic().dma.SetAggregateResponder([this](uint16_t q, const std::vector<TxDma::Frame>& frames) {
    auto packets = ampdu_->Answer(q, frames);
    packets.resize(1);
    return packets;
  });
  const auto waiting = SendMany(2);
  ASSERT_EQ(Scheduler().outstanding.count, 2);
  const USHORT next = Scheduler().nextSequenceControl;
  const MsysResetRequest request{1, 4, 0};
  ASSERT_EQ(mibOrdVarLenTblSetLocked(mib(), MIB_VL_RESET_REQUEST, sizeof(request), &request), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(mmacAlMpReset(fp()), NDIS_STATUS_SUCCESS);
  Run(100000);
  ASSERT_EQ(Upper().resetCompletes, (std::vector<ULONG>{NDIS_STATUS_SUCCESS}));
  for (TestPacket* p : waiting) EXPECT_EQ(Completions(p), std::vector<ULONG>{static_cast<ULONG>(STATUS_UNSUCCESSFUL)});
  EXPECT_EQ(Context()->state, TID_STATE_HT_BACK);
  EXPECT_EQ(bars_, std::vector<USHORT>{next});
  // The queue starts again at the scheduler's next number.
  sim::device::TxDma::QueueConfig last{};
  for (const auto& c : nic().dma.QueueConfigs())
    if (c.queue == Scheduler().hardwareQueue) last = c;
  EXPECT_EQ(last.active, 1);
  EXPECT_EQ(last.start_position & 0xFF, (next >> 4) & 0xFF);
  EXPECT_EQ(Scheduler().outstanding.count, 0);
}

// The access point's record goes while an A-MPDU awaits its answer: the session ends, each
// MPDU out completes once as a failure (its descriptor freed with it), the scheduler is
// deactivated, and the device's late answer names nothing any more.
TEST_P(AmpduTest, StationRemovalMidSessionCompletesWhatIsOutOnceAndALateAnswerNamesNothing) {
  UpWithModel();
  std::vector<sim::device::RxPacket> late;
  nic().dma.SetAggregateResponder([&](uint16_t q, const std::vector<TxDma::Frame>& frames) {
    late = ampdu_->Answer(q, frames);
    return std::vector<sim::device::RxPacket>{};
  });
  const auto batch = SendMany(4);
  ASSERT_EQ(Scheduler().outstanding.count, 4);
  ASSERT_FALSE(late.empty());
  SchedAckScheduler* a = &Scheduler();
  ASSERT_EQ(InFlow([&](FlowContext* flow) {
              MibLockRequest request{};
              request.staTable = mib()->staTable;
              imibAquireTblLock(mib(), &request, 1, "test");
              const NDIS_STATUS s = mibStaTblDelete(mib()->staTable, ap_.bssid.data(), flow);
              imibReleaseTblLock(mib(), &request, 1, "test");
              return s;
            }),
            NDIS_STATUS_SUCCESS);
  Run(5000);
  for (TestPacket* p : batch) EXPECT_EQ(Completions(p), std::vector<ULONG>{static_cast<ULONG>(STATUS_UNSUCCESSFUL)});
  EXPECT_EQ(a->active, 0u);
  EXPECT_EQ(a->outstanding.count, 0);
  for (const auto& p : late) nic().dma.InjectPacket(p);
  Run(5000);
  for (TestPacket* p : batch) EXPECT_EQ(Completions(p).size(), 1u);
}

// The device reports the block ack before the aggregate's transmit response: the report's
// new start completes the MPDUs (none was answered, so none succeeds), their descriptors
// go with them, and the transmit response that follows calls back none of them.
TEST_P(AmpduTest, AnAnswerAfterTheReportThatCompletedItsMpdusCallsBackNone) {
  UpWithModel();
  std::vector<sim::device::RxPacket> response;
  nic().dma.SetAggregateResponder([&](uint16_t q, const std::vector<TxDma::Frame>& frames) {
    auto packets = ampdu_->Answer(q, frames);
    response.assign(packets.begin(), packets.begin() + 1);
    packets.erase(packets.begin());
    return packets;
  });
  const auto batch = SendMany(3);
  ASSERT_EQ(response.size(), 1u);
  for (TestPacket* p : batch) EXPECT_EQ(Completions(p), std::vector<ULONG>{static_cast<ULONG>(STATUS_UNSUCCESSFUL)});
  for (const auto& p : response) nic().dma.InjectPacket(p);
  Run(5000);
  for (TestPacket* p : batch) {
    EXPECT_EQ(Completions(p).size(), 1u);
    EXPECT_EQ(p->block.info.attempts, 0u) << "a response reached a completed MPDU";
  }
}

std::string FamilyName(const ::testing::TestParamInfo<Family>& info) {
  return info.param == Family::Tolvar ? "Tolvar" : "Calvex";
}
// After D3 fragments are polled: the commit's wait reads its MPDU's answer, whose report
// runs in a flow of its own inside the commit. The MPDUs before and after D3 still complete
// once each, in order, with success, and the peer gets each once.
TEST_P(AmpduTest, ASessionMpduSentAfterD3CompletesOnce) {
  UpWithModel();
  const auto before = SendMany(1);
  EXPECT_EQ(Completions(before[0]), std::vector<ULONG>{0});
  ULONG d3 = 4;
  ASSERT_EQ(Command(OID_PNP_SET_POWER, &d3, sizeof(d3)), NDIS_STATUS_SUCCESS);
  TestPacket* after = QosPacket(2);
  Send({after});
  Run(20000);
  EXPECT_EQ(Completions(after), std::vector<ULONG>{0});
  ASSERT_EQ(Upper().sendCompletes.size(), 2u);
  EXPECT_EQ(Upper().sendCompletes[1].packet, &after->block.head);
  EXPECT_EQ(ampdu_->Released(), (std::vector<uint16_t>{first_, static_cast<uint16_t>(first_ + 1)}));
  EXPECT_EQ(Scheduler().outstanding.count, 0);
}

INSTANTIATE_TEST_SUITE_P(BothEngines, BaSendTest, ::testing::Values(Family::CalvexA, Family::Tolvar), FamilyName);
INSTANTIATE_TEST_SUITE_P(BothEngines, AmpduTest, ::testing::Values(Family::CalvexA, Family::Tolvar), FamilyName);

}  // namespace
}  // namespace sendtest
