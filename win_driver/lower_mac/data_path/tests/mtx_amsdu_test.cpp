// A-MSDU aggregation: the aggregate's bytes from queued MSDUs, and the road end to end on
// an EDCA (Calvex) and an access-category (Tolvar) adapter to an HT access point.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "win_driver/lower_mac/link_quality/tlc.h"
#include "platform/ndis/nbl.h"
#include "sim/air/ac_tx_model.h"
#include "sim/air/pcap.h"
#include "sim/air/tshark.h"
#include "win_driver/lower_mac/core/mmac_events.h"
#include "win_driver/lower_mac/core/tests/mcnct_fixture.h"
#include "win_driver/lower_mac/data_path/tests/send_packet.h"
#include "win_driver/lower_mac/data_path/mtx_amsdu.h"
#include "win_driver/lower_mac/scheduler/msched.h"
#include <unistd.h>

namespace {

using mmactest::ApRecord;
using mmactest::Family;
using mmactest::Upper;
using sim::device::TxDma;
using sendtest::MakeTestPacket;
using sendtest::TestPacket;

// Rate code 3 is 54 Mbit/s OFDM. The bare 13 used beside it for responses and protection is the 6
// Mbit/s code.
constexpr ULONG kRate54 = 3;
const std::array<UCHAR, 6> kFarDestination = {0x02, 0x44, 0x55, 0x66, 0x77, 0x88};

// Answers the rate-selection event with one fixed rate, so no test here depends on rate scaling.
// The event's data is a pointer to the descriptor, hence the length check before it is read. The
// rate goes into both the command's parameters and the descriptor's copy, which must agree.
NDIS_STATUS OnRateSelection(MacService*, FlowContext*, MacEvent* event) {
  auto* d = event->length >= sizeof(MmacFragDesc*) ? *static_cast<MmacFragDesc**>(event->data) : nullptr;
  if (!d) return STATUS_UNSUCCESSFUL;
  d->rateWordCopy = d->params.rateWord = kRate54;
  d->responseRateCode = 13;
  d->protectionRateWord = 13;
  return NDIS_STATUS_SUCCESS;
}

// Runs each test on both transmit engines against one simulated HT access point. Tests either send
// through the whole road with Send, or stop at the TID context with Extract and Finish to look at
// the aggregate's bytes.
class AmsduTest : public mmactest::McnctTest, public ::testing::WithParamInterface<Family> {
 protected:
  void Subscriptions() override {
    McnctTest::Subscriptions();
    Subscribe(MMAC_EV_TX_RATE_SELECTION, 9, OnRateSelection);
  }

  // Picks the transmit model that answers the device's frames: acModel_ for every family but
  // CalvexA.
  bool Older() const { return GetParam() != Family::CalvexA; }

  // Brings up the adapter and associates it with an HT, WMM access point. The setting is written
  // before Start and the access point's capabilities before Connect, so both are in place when the
  // driver comes up.
  void Up(ULONG amsdu = 1) {
    registry().SetInt("AMSDUEnabled", amsdu);
    Start(GetParam());
    nic().dma.SetFrameResponder([this](const TxDma::Frame& f) {
      return Older() ? acModel_.Answer(f) : model_.Answer(f);
    });
    ap_.ht = true;
    ap_.wmm = true;
    Connect(kConnectionKindInfrastructure, ap_, true);
    medium_.Add(ap_.channel, &peer_);
    MibLockRequest request{};
    request.staTable = mib()->staTable;
    // The station table stays locked while the record and its fields are looked up and written,
    // because the pointers lead into the table itself.
    imibAquireTblLock(mib(), &request);
    void* record = nullptr;
    void* field = nullptr;
    if (mibStaTblGet(mib()->staTable, ap_.bssid.data(), 1, &record) == NDIS_STATUS_SUCCESS &&
        mibStaTblGetFld(mib()->staTable, kMmacStaFieldRate, record, &field) == NDIS_STATUS_SUCCESS && field)
      *mLinkQualCommitRecord(field) = {0, 0, kRate54, 13};
    void* info = nullptr;
    if (record && mibStaTblGetFld(mib()->staTable, 0, record, &info) == NDIS_STATUS_SUCCESS && info)
      static_cast<MmacStationInfo*>(info)->htFlag = 1;  // the HT association of the AP
    imibReleaseTblLock(mib(), &request);
    // Drops what the association itself left behind, so that completions and captured frames
    // belong to the test alone.
    Upper().sendCompletes.clear();
    medium_.ClearCapture();
  }

  // The packets were made with the adapter's handle, so they are released before the base class
  // takes its own state down.
  void TearDown() override {
    packets_.clear();
    McnctTest::TearDown();
  }

  MmacSchedulerContext* Sched() {
    return reinterpret_cast<MmacSchedulerContext*>(fpGetServiceName(fp(), "MmacScheduler"));
  }

  // A QoS data MSDU (TID 0, to DS) to `da` through the AP: header copy 26 + `llc` bytes.
  TestPacket* Packet(ULONG payload, UCHAR fill, ULONG llc = 8, bool qos = true) {
    // A QoS header is the 24-byte header plus 2 bytes of QoS control, which put the LLC at offset
    // 26 instead of 24.
    const ULONG header = qos ? 26 : 24;
    std::vector<uint8_t> frame(header + llc + payload, fill);
    frame[0] = qos ? 0x88 : 0x08;
    // To DS: address 1 is the access point, address 2 this station and address 3 the final
    // destination, which the aggregate must carry over as the subframe's DA.
    frame[1] = 0x01;
    std::memcpy(&frame[4], ap_.bssid.data(), 6);
    const auto own = OwnAddress();
    std::memcpy(&frame[10], own.data(), 6);
    std::memcpy(&frame[16], kFarDestination.data(), 6);
    frame[22] = frame[23] = 0;
    if (qos) frame[24] = frame[25] = 0;
    // The LLC bytes count up from 0xA0, so a test can tell them from the payload's fill byte.
    for (ULONG i = 0; i < llc; i++) frame[header + i] = static_cast<uint8_t>(0xA0 + i);
    packets_.push_back(MakeTestPacket(adapter_.handle(), frame, header + llc, payload));
    return packets_.back().get();
  }

  // Hands the whole batch over in one queue, then runs the simulation long enough for the
  // completions to be there on return.
  void Send(const std::vector<TestPacket*>& batch) {
    PacketQueue queue{};
    for (TestPacket* p : batch) ASSERT_EQ(packetQueuePushBack(&queue, &p->block.head), NDIS_STATUS_SUCCESS);
    mmacAlMpSendPackets(fp(), &queue, static_cast<ULONG>(batch.size()));
    Run(20000);
  }

  // Gives every status reported for this packet, so a second completion shows as {0, 0} and fails
  // a comparison with {0}. An empty result means it has not completed.
  std::vector<ULONG> Completions(const TestPacket* p) {
    std::vector<ULONG> out;
    for (const auto& c : Upper().sendCompletes)
      if (c.packet == &p->block.head) out.push_back(c.status);
    return out;
  }

  TidContext* ApContext(ULONG tid) {
    void* record = nullptr;
    void* field = nullptr;
    if (mibStaTblGet(mib()->staTable, ap_.bssid.data(), 1, &record) != NDIS_STATUS_SUCCESS ||
        mibStaTblGetFld(mib()->staTable, kMmacStaFieldTx, record, &field) != NDIS_STATUS_SUCCESS || !field)
      return nullptr;
    return &static_cast<StationTxField*>(field)->tid[tid];
  }

  // Queues the packets in the AP's TID 0 and extracts once with A-MSDU allowed.
  MacPacket* Extract(const std::vector<TestPacket*>& batch, ULONG allowed = 1) {
    TidContext* c = ApContext(0);
    EXPECT_NE(c, nullptr);
    MacPacket* out = nullptr;
    EXPECT_EQ(InFlow([&](FlowContext* flow) {
                // Stops at the first refused insert. Otherwise all packets are queued before the
                // single extraction, which can then choose among them.
                for (TestPacket* p : batch)
                  if (mmacTidContextPacketInsert(c, flow, &p->block.head) != NDIS_STATUS_SUCCESS)
                    return STATUS_UNSUCCESSFUL;
                TidExtractRequest request{};
                request.nblPool = Sched()->nblPool;
                request.adapter = Sched()->adapterHandle;
                request.amsduAllowed = allowed;
                return mmacTidContextExtractPacket(c, flow, &request, &out);
              }),
              NDIS_STATUS_SUCCESS);
    return out;
  }

  // Completes and frees what Extract gave: an aggregate through its completion, the
  // rest of the context through a flush.
  void Finish(MacPacket* packet, ULONG status = 0) {
    // A packet that went unchanged has no aggregate block and gets no completion here. The flush
    // then empties the context, so the next extraction starts from nothing.
    if (mtxAmsduBlockOf(packet)) mtxAmsduComplete(fp(), packet, status);
    InFlow([&](FlowContext* flow) { return mmacTidContextFlushPackets(ApContext(0), flow); });
  }

  // Declaration order matters: peer_ is built from ap_, and both models from medium_. The models
  // ask for the channel through a lambda, so they see its value at the time of the call.
  ApRecord ap_;
  sim::air::Medium medium_;
  sim::air::AccessPoint peer_{ap_.bssid};
  sim::air::TransmitModel model_{medium_, [this] { return static_cast<uint16_t>(ap_.channel); }};
  sim::air::AcTransmitModel acModel_{medium_, [this] { return static_cast<uint16_t>(ap_.channel); }, false};
  // Held by pointer, so the addresses Packet returns stay valid while the vector grows.
  std::vector<std::unique_ptr<TestPacket>> packets_;
};

// Two 100-byte MSDUs with 8-byte LLC headers: subframes of 122 bytes, the first padded
// to 124, a 246-byte body, 272 bytes counted in the context.
TEST_P(AmsduTest, TwoSmallMsdusMakeOneAggregateOf246Bytes) {
  Up();
  TestPacket* a = Packet(100, 0x11);
  TestPacket* b = Packet(100, 0x22);
  MacPacket* out = Extract({a, b});
  AmsduPacketBlock* block = mtxAmsduBlockOf(out);
  ASSERT_NE(block, nullptr);
  const TxPacketInfo& info = block->info;
  // Each subframe is 14 bytes of header, 8 of LLC and 100 of payload: 122. The first is padded to
  // 124 and the last is not padded, so 124 + 122 = 246.
  EXPECT_EQ(info.payloadLength, 246u);
  EXPECT_EQ(NET_BUFFER_DATA_LENGTH(NET_BUFFER_LIST_FIRST_NB(block->nbl)), 246u);
  // The context counts the 26-byte MAC header as well, 246 + 26 = 272, and the two MSDUs as one
  // packet.
  EXPECT_EQ(ApContext(0)->totalBytes, 272u);
  EXPECT_EQ(ApContext(0)->totalPackets, 1u);
  EXPECT_NE(info.headerCopy[24] & 0x80, 0) << "A-MSDU present";
  EXPECT_EQ(0, std::memcmp(info.headerCopy + 16, ap_.bssid.data(), 6)) << "to DS: address 3 is address 1";
  const UCHAR* d = block->data;
  EXPECT_EQ(0, std::memcmp(d, kFarDestination.data(), 6)) << "to DS: DA is the MSDU's address 3";
  EXPECT_EQ(0, std::memcmp(d + 6, OwnAddress().data(), 6));
  EXPECT_EQ(d[12], 0);
  // The subframe's length covers LLC and payload, 8 + 100 = 108, without its own 14-byte header or
  // the padding.
  EXPECT_EQ(d[13], 108);
  EXPECT_EQ(d[14], 0xA0) << "the LLC follows";
  EXPECT_EQ(d[22], 0x11) << "then the payload";
  EXPECT_EQ(d[122], 0);
  EXPECT_EQ(d[123], 0) << "padded to 124";
  // The second subframe starts at 124, behind the padding, so its low length byte is at 137 and
  // its last payload byte at 245.
  EXPECT_EQ(d[124 + 13], 108);
  EXPECT_EQ(d[245], 0x22);
  EXPECT_TRUE(Upper().sendCompletes.empty()) << "nothing completes before the aggregate";
  Finish(out, 0);
  EXPECT_EQ(Completions(a), std::vector<ULONG>{0});
  EXPECT_EQ(Completions(b), std::vector<ULONG>{0});
}

TEST_P(AmsduTest, WhatDoesNotFitOrCannotBePackedGoesAlone) {
  Up();
  struct Case {
    const char* name;
    std::vector<std::tuple<ULONG, ULONG, bool>> msdus;  // payload, LLC, QoS
    size_t left;                                        // queued after the extraction
  };
  const Case cases[] = {
      // 26 + 1,522 fits, a second would reach 3,070: the first goes unchanged.
      {"three of 1,534 bytes", {{1500, 8, true}, {1500, 8, true}, {1500, 8, true}}, 2},
      // A subframe of 1,574 bytes reaches 1,600 alone: sent as it is, the queue moves.
      {"oversize", {{1552, 8, true}, {100, 8, true}}, 1},
      // A 24-byte header would wrap the LLC length: only QoS data is packed.
      {"not QoS data", {{100, 8, false}, {100, 8, true}}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<TestPacket*> batch;
    for (const auto& [payload, llc, qos] : c.msdus) batch.push_back(Packet(payload, 1, llc, qos));
    MacPacket* out = Extract(batch);
    // The very packet that was queued comes back, not a copy.
    EXPECT_EQ(out, &batch[0]->block.head);
    EXPECT_EQ(mtxAmsduBlockOf(out), nullptr);
    // Counted before Finish, whose flush would empty the queue.
    EXPECT_EQ(mmacTidContextGetQueuedPacketCount(ApContext(0)), c.left);
    Finish(out);
    // Finish completes only aggregates, so the test itself detaches the packet that went alone.
    out->owningQueue = nullptr;
  }
}

TEST_P(AmsduTest, TheLengthFieldIsBigEndian) {
  Up();
  // A payload of 283 bytes and 8 of LLC make 291, or 0x0123, whose two bytes differ and so show
  // their order. The second packet is there to make an aggregate at all.
  TestPacket* a = Packet(0x0123 - 8, 1);
  TestPacket* b = Packet(10, 2);
  MacPacket* out = Extract({a, b});
  AmsduPacketBlock* block = mtxAmsduBlockOf(out);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(block->data[12], 0x01);
  EXPECT_EQ(block->data[13], 0x23);
  Finish(out);
}

// The same road with the setting at 0: three MSDUs queued together reach the access point as three
// plain frames.
TEST_P(AmsduTest, WithoutAmsduEachExtractionGivesOnePacket) {
  Up(0);
  std::vector<TestPacket*> batch = {Packet(100, 1), Packet(100, 2), Packet(100, 3)};
  Send(batch);
  for (TestPacket* p : batch) EXPECT_EQ(Completions(p), std::vector<ULONG>{0});
  auto msdus = peer_.Msdus();
  ASSERT_EQ(msdus.size(), 3u);
  for (const auto& m : msdus) EXPECT_FALSE(m.from_amsdu);
}

// The aggregate on the air: the AP splits it into every subframe, tshark finds nothing
// malformed, each MSDU completes once.
TEST_P(AmsduTest, TheApGetsEverySubframeAndEachMsduCompletesOnce) {
  Up();
  std::vector<TestPacket*> batch;
  // Payloads of 100 to 104 bytes make subframes of 122 to 126, so the first four need 2, 1, 0 and
  // 3 bytes of padding: every case occurs. The fill byte tells the MSDUs apart.
  for (UCHAR i = 0; i < 5; i++) batch.push_back(Packet(100 + i, static_cast<UCHAR>(0x30 + i)));
  Send(batch);
  for (TestPacket* p : batch) EXPECT_EQ(Completions(p), std::vector<ULONG>{0});
  auto msdus = peer_.Msdus();
  ASSERT_EQ(msdus.size(), 5u);
  for (size_t i = 0; i < msdus.size(); i++) {
    EXPECT_TRUE(msdus[i].from_amsdu);
    EXPECT_TRUE(std::equal(kFarDestination.begin(), kFarDestination.end(), msdus[i].da.begin()));
    EXPECT_EQ(msdus[i].body.size(), 8u + 100 + i);
    EXPECT_EQ(msdus[i].body.back(), 0x30 + i);
  }
  EXPECT_EQ(peer_.MalformedAmsdus(), 0u);
  EXPECT_EQ(Ordinal(MIB_TX_SUCCESS_COUNT), 1u) << "one aggregate on the air";
  std::vector<std::vector<uint8_t>> frames;
  for (const auto& f : medium_.Capture()) frames.push_back(f.bytes);
  ASSERT_FALSE(frames.empty());
  if (sim::air::Tshark::Available()) {
    // Family and process id in the name keep runs side by side from writing the same capture.
    const std::string path = ::testing::TempDir() + "amsdu_" + std::to_string(static_cast<int>(GetParam())) + "_" + std::to_string(::getpid()) + ".pcap";
    ASSERT_TRUE(sim::air::WritePcap(path, frames));
    EXPECT_TRUE(sim::air::Tshark::Problems(path).empty());
    // The dissector's own walk of the aggregate (through the padding): five subframes and
    // their lengths.
    const auto rows =
        sim::air::Tshark::Fields(path, {"wlan_aggregate.a_mdsu.length"}, "wlan.qos.amsdupresent == 1");
    // One row, because one frame has the A-MSDU bit set. Its lengths are 8 bytes of LLC plus each
    // payload.
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][0], "108,109,110,111,112");
    std::remove(path.c_str());
  }
}

// The aggregate's single failure must reach each packed MSDU as its own status, once, however
// often the frame was retried.
TEST_P(AmsduTest, AnApThatNeverAcksFailsEachPackedMsduOnce) {
  Up();
  peer_.SetMode(sim::air::AccessPoint::Mode::kNeverAck);
  std::vector<TestPacket*> batch = {Packet(60, 1), Packet(60, 2), Packet(60, 3)};
  Send(batch);
  for (TestPacket* p : batch) EXPECT_EQ(Completions(p), std::vector<ULONG>{static_cast<ULONG>(STATUS_UNSUCCESSFUL)});
  EXPECT_TRUE(peer_.Msdus().empty());
}

INSTANTIATE_TEST_SUITE_P(EdcaAndAccessCategory, AmsduTest, ::testing::Values(Family::CalvexA, Family::Tolvar),
                         [](const auto& info) { return info.param == Family::CalvexA ? "Calvex" : "Tolvar"; });

}  // namespace
