// Control frames the lower MAC builds (block-ack requests, raw control frames) on the air,
// the queue statistics and the IBSS announcement bits.
#include "win_driver/lower_mac/core/mmac_events.h"
#include "win_driver/lower_mac/core/mmac_ordinals.h"
#include "win_driver/lower_mac/data_path/tests/msend_fixture.h"

namespace {

using namespace sendtest;
using mmactest::Posted;

NDIS_STATUS RecordStatistics(MacService*, FlowContext*, MacEvent* event) {
  mmactest::PostedEvent e{event->id, {}};
  if (event->data && event->length) {
    const auto* p = static_cast<const UCHAR*>(event->data);
    e.data.assign(p, p + event->length);
  }
  Posted().push_back(std::move(e));
  return NDIS_STATUS_SUCCESS;
}

class ControlFrameTest : public SendRoadTest {
 protected:
  void Subscriptions() override {
    SendRoadTest::Subscriptions();
    Subscribe(MMAC_EV_INDICATE_STATISTICS, 9, RecordStatistics);
    Subscribe(MMAC_EV_ATIM_REQUEST_UPDATED, 9, RecordStatistics);
  }
  // Aired control frames of a frame-control byte.
  std::vector<std::vector<uint8_t>> Aired(uint8_t fc) {
    std::vector<std::vector<uint8_t>> out;
    for (const auto& f : medium_.Capture())
      if (!f.bytes.empty() && f.bytes[0] == fc) out.push_back(f.bytes);
    return out;
  }
  MmacSendBarRecord Bar(ULONG tid, USHORT start) {
    MmacSendBarRecord r{};
    std::memcpy(&r.peerLow, ap_.bssid.data(), 4);
    std::memcpy(&r.peerHigh, ap_.bssid.data() + 4, 2);
    r.tid = tid;
    r.startSequence = start;
    return r;
  }
};

TEST_F(ControlFrameTest, BlockAckRequestCarriesTheStartItWasGiven) {
  Up();
  for (ULONG tid : {0u, 5u}) {
    MmacSendBarRecord r = Bar(tid, 0x0120);
    ASSERT_EQ(Raise(MMAC_EV_SEND_BAR, &r, sizeof(r)), NDIS_STATUS_SUCCESS);
    Run(5000);
  }
  const auto bars = Aired(0x84);
  ASSERT_EQ(bars.size(), 2u);
  const auto own = OwnAddress();
  for (size_t i = 0; i < bars.size(); i++) {
    const auto& b = bars[i];
    ASSERT_EQ(b.size(), 20u);
    EXPECT_TRUE(std::equal(ap_.bssid.begin(), ap_.bssid.end(), b.begin() + 4)) << "receiver";
    EXPECT_TRUE(std::equal(own.begin(), own.end(), b.begin() + 10)) << "transmitter";
    const USHORT control = static_cast<USHORT>(b[16] | b[17] << 8);
    EXPECT_EQ(control, i == 0 ? 0x0004 : 0x5004);
    EXPECT_EQ(static_cast<USHORT>(b[18] | b[19] << 8), 0x0120) << "not moved on by a sequence step";
  }
  EXPECT_EQ(Ordinal(MIB_TX_BAR_COUNT), 2u);
  EXPECT_EQ(Ordinal(MIB_TX_CTRL_FRAME_COUNT), 2u) << "each completed and freed";
  EXPECT_TRUE(Upper().sendCompletes.empty()) << "no packet of the upper MAC";
}

TEST_F(ControlFrameTest, RawControlFrameGoesOutAsGivenAndAnOversizedOneIsRefused) {
  Up();
  MtxCtrlFrameRecord r{};
  r.header[0] = 0x84;
  std::memcpy(r.header + 4, ap_.bssid.data(), 6);
  const UCHAR payload[4] = {0x04, 0x30, 0x50, 0x00};
  r.payload = payload;
  r.payloadLength = sizeof(payload);
  ASSERT_EQ(Raise(MMAC_EV_TX_CTRL_FRAME_SEND, &r, sizeof(r)), NDIS_STATUS_SUCCESS);
  Run(5000);
  const auto frames = Aired(0x84);
  ASSERT_EQ(frames.size(), 1u);
  ASSERT_EQ(frames[0].size(), 20u);
  EXPECT_TRUE(std::equal(payload, payload + 4, frames[0].begin() + 16));
  EXPECT_EQ(Ordinal(MIB_TX_CTRL_FRAME_COUNT), 1u);
  r.payloadLength = 0x10000;
  EXPECT_NE(Raise(MMAC_EV_TX_CTRL_FRAME_SEND, &r, sizeof(r)), NDIS_STATUS_SUCCESS);
}

TEST_F(ControlFrameTest, QueueStatisticsCountWhatTheContextsHold) {
  Up();
  nic().dma.Hold(true);
  Send({Packet(40, 1), Packet(50, 2), Packet(60, 3)});
  Posted().clear();
  ASSERT_EQ(Raise(MMAC_EV_TX_QUEUES_STATS), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(PostedCount(MMAC_EV_INDICATE_STATISTICS), 1u);
  std::vector<ULONG> words(18);
  for (const auto& e : Posted())
    if (e.id == MMAC_EV_INDICATE_STATISTICS) {
      ASSERT_EQ(e.data.size(), 18 * sizeof(ULONG));
      std::memcpy(words.data(), e.data.data(), e.data.size());
    }
  EXPECT_EQ(words[0], 3u) << "TID 0 holds the three until they complete";
  EXPECT_EQ(words[9], 3u * 32 + 40 + 50 + 60);
  nic().dma.Hold(false);
  Run(20000);
}

// With the announcement mask in use, who-is-awake clears the bits of idle stations only.
TEST_F(ControlFrameTest, WhoIsAwakeLeavesStationsWithQueuedPackets) {
  Up();
  auto* s = reinterpret_cast<MmacSchedulerContext*>(fpGetServiceName(fp(), "MmacScheduler"));
  ASSERT_NE(s, nullptr);
  // The AP's station index, from its contexts.
  MibLockRequest request{};
  request.staTable = mib()->staTable;
  void* record = nullptr;
  void* field = nullptr;
  imibAquireTblLock(mib(), &request);
  mibStaTblGet(mib()->staTable, ap_.bssid.data(), 1, &record);
  if (record) mibStaTblGetFld(mib()->staTable, kMmacStaFieldTx, record, &field);
  imibReleaseTblLock(mib(), &request);
  ASSERT_NE(field, nullptr);
  const ULONG apBit = 1u << static_cast<StationTxField*>(field)->tid[0].stationIndex;
  UCHAR note[8] = {0x94};
  MmacNotificationRecord r{note, sizeof(note)};

  SetOrdinal(MIB_IBSS_PS_STATE, 0xFFFFFFFF);
  ASSERT_EQ(Raise(MMAC_EV_NTF_WHO_IS_AWAKE, &r, sizeof(r)), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Ordinal(MIB_IBSS_PS_STATE), 0xFFFFFFFFu) << "all ones is never changed";

  // A packet held in the AP's context keeps its bit.
  s->edca[0].framesInFlight = 238;
  Send({Packet(40, 1)});
  SetOrdinal(MIB_IBSS_PS_STATE, apBit | 0x80000000u);
  Posted().clear();
  ASSERT_EQ(Raise(MMAC_EV_NTF_WHO_IS_AWAKE, &r, sizeof(r)), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Ordinal(MIB_IBSS_PS_STATE), apBit | 0x80000000u);
  EXPECT_EQ(PostedCount(MMAC_EV_ATIM_REQUEST_UPDATED), 0u);

  s->edca[0].framesInFlight = 0;
  MschedTriggerRecord trigger{0, 0};
  ASSERT_EQ(Raise(MMAC_EV_EDCA_TRIGGER, &trigger, sizeof(trigger)), NDIS_STATUS_SUCCESS);
  Run(20000);
  SetOrdinal(MIB_IBSS_PS_STATE, apBit);
  ASSERT_EQ(Raise(MMAC_EV_NTF_WHO_IS_AWAKE, &r, sizeof(r)), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Ordinal(MIB_IBSS_PS_STATE) & apBit, 0u);
  EXPECT_EQ(PostedCount(MMAC_EV_ATIM_REQUEST_UPDATED), 1u);
}

}  // namespace
