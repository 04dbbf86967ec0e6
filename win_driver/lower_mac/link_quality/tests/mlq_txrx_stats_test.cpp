// Transmit and receive statistics: channel time of completions, traffic load, packet rate,
// received-frame air time, receive deltas and the last RSSI, the link-statistics collector
// and its view.
#include <cstring>
#include <memory>

#include "win_driver/framework/status.h"
#include "win_driver/framework/vorn.h"
#include "win_driver/lower_mac/data_path/mrx.h"
#include "win_driver/lower_mac/link_quality/tests/mlq_fixture.h"

namespace mmactest {
namespace {

// Copies at most four bytes of the value in host byte order. A length below 4 cuts it off and a
// longer one leaves zeros behind it; on the little-endian platform Word(1) is 01 00 00 00.
std::vector<UCHAR> Word(ULONG v, size_t length = 4) {
  std::vector<UCHAR> b(length, 0);
  std::memcpy(b.data(), &v, length < 4 ? length : 4);
  return b;
}

// The offset is not checked, so at + 4 must lie within the buffer. The copy also allows offsets
// that are not aligned.
ULONG WordAt(const std::vector<UCHAR>& b, size_t at) {
  ULONG v = 0;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}

// A received MPDU as the receive service posts it with MMAC_EV_RX_CRC_OK / _BAD.
struct RxFrame {
  // Frame control is stored low byte first. Byte 4 is the first byte of address 1, where 0xFF sets
  // the group bit and 0x00 makes a unicast frame. The length must be at least 5 for these writes
  // to stay in the buffer.
  explicit RxFrame(USHORT fc, bool group, UCHAR rssi = 40, UCHAR rateCode = 13, USHORT length = 100) {
    frame.assign(length, 0);
    frame[0] = static_cast<UCHAR>(fc);
    frame[1] = static_cast<UCHAR>(fc >> 8);
    frame[4] = group ? 0xFF : 0x00;
    mpdu.frame = frame.data();
    mpdu.frameLength = length;
    mpdu.phy.rssi = rssi;
    mpdu.phy.rateCode = rateCode;
    // The record points at this object's own descriptor, and the descriptor at its own buffer. A
    // copy would still point into the original, so tests keep the object itself alive while it is
    // being handled.
    record.mpdu = &mpdu;
  }
  std::vector<UCHAR> frame;
  MpduDesc mpdu{};
  MrxCrcRecord record{};
};
// Frame control values with the type in bits 2 and 3: 0x0008 is type 2, data, and 0x0080 is type
// 0, management, with subtype 8.
constexpr USHORT kData = 0x0008, kBeacon = 0x0080;

class LqStatsTest : public LqTest {
 protected:
  void SetUp() override {
    LqTest::SetUp();
    Start(Family::CalvexA);
  }
  NDIS_STATUS Receive(RxFrame& f, ULONG eventId = MMAC_EV_RX_CRC_OK) {
    return Handle(mLinkQualEvRxFrame, eventId, &f.record, sizeof(f.record));
  }
  // Channel time of one completion (its backoff in *backoff).
  ULONG Complete(USHORT aggregate, ULONG queueId, ULONG rateWord, ULONG media, ULONG* backoff = nullptr) {
    // Descriptor, result and record are built anew on each call, so the aggregate tag and the
    // service's own state are all that link two completions.
    MmacFragDesc d{};
    d.aggregateTag = aggregate;
    d.queueId = queueId;
    TxResult r{};
    r.rateWord = rateWord;
    r.mediaWord = media;
    MmacTxCompleteRecord record{};
    record.descriptor = &d;
    record.result = &r;
    ULONG channel = 0, b = 0;
    EXPECT_EQ(InFlow([&](FlowContext* flow) {
                return mTxRxStatUpdateTxDuration(&Lq()->txRxStats, flow, &r, &Lq()->airTime, &record, &channel, &b);
              }),
              NDIS_STATUS_SUCCESS);
    if (backoff) *backoff = b;
    return channel;
  }
};

TEST_F(LqStatsTest, AnAggregateIsCountedOnceAndIdentifierZeroAlways) {
  LqAirTimeCounters& c = Lq()->airTime;
  // Fixed allowances make the sum predictable. The backoff is taken from the call itself, so the
  // test depends on how the parts add up and not on the backoff's size.
  c.ofdmAllowance = 34;
  c.cckAllowance = 28;
  InterlockedExchange(&c.txAirTime, 0);
  InterlockedExchange(&c.trafficTxAirTime, 0);
  ULONG backoff = 0;
  const ULONG first = Complete(0x0105, 0, 13, 300, &backoff);
  EXPECT_EQ(first, 34 + 300 + backoff);
  // The same tag again yields no channel time and leaves the total alone. Tag 0 marks no
  // aggregate, so the two completions below both count, which makes three times the first value in
  // all.
  EXPECT_EQ(Complete(0x0105, 0, 13, 300), 0u);
  EXPECT_EQ(c.txAirTime, static_cast<LONG>(first));
  EXPECT_EQ(Complete(0, 0, 13, 300), first);
  EXPECT_EQ(Complete(0, 0, 13, 300), first);
  EXPECT_EQ(c.txAirTime, static_cast<LONG>(3 * first));
  EXPECT_EQ(c.trafficTxAirTime, static_cast<LONG>(3 * first));
  // A management frame's time counts toward the notification's total only; CCK rates take
  // the CCK allowance.
  const ULONG management = Complete(0, 16, 10, 500, &backoff);
  EXPECT_EQ(management, 28 + 500 + backoff);
  EXPECT_EQ(c.txAirTime, static_cast<LONG>(3 * first + management));
  EXPECT_EQ(c.trafficTxAirTime, static_cast<LONG>(3 * first));
}

TEST_F(LqStatsTest, ALinkStatisticsQueryBetweenTwoCompletionsOfAnAggregateCountsItOnce) {
  ASSERT_EQ(SetCmd(MMAC_CMD_LINK_STATISTICS, Word(1)), NDIS_STATUS_SUCCESS);
  EXPECT_NE(Complete(0x0207, 0, 13, 300), 0u);
  // The query succeeds only because the collector was started above. It clears the collector's
  // counts but must leave the remembered aggregate tag, or the second completion would be charged
  // again.
  ASSERT_EQ(QueryCmd(MMAC_CMD_LINK_STATISTICS, std::vector<UCHAR>(36)), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Complete(0x0207, 0, 13, 300), 0u);
}

TEST_F(LqStatsTest, FiveSecondsWithHalfOfThemBusyGiveTrafficLoadFifty) {
  // 1,500,000 µs sent and 1,000,000 µs received are 2,500,000 µs busy. Over a window of 5,000,000
  // µs that is 50 percent.
  InterlockedExchange(&Lq()->airTime.trafficTxAirTime, 1500000);
  InterlockedExchange(&Lq()->airTime.trafficRxAirTime, 1000000);
  Run(5000 * 1000);
  EXPECT_EQ(Ordinal(MIB_TRAFFIC_LOAD), 50u);
  // Both counters restart from zero with each window, which is why the next five seconds without
  // traffic give a load of 0.
  EXPECT_EQ(Lq()->airTime.trafficTxAirTime, 0);
  EXPECT_EQ(Lq()->airTime.trafficRxAirTime, 0);
  Run(5000 * 1000);
  EXPECT_EQ(Ordinal(MIB_TRAFFIC_LOAD), 0u);
}

TEST_F(LqStatsTest, PacketRateOverTheDaemonPeriod) {
  for (int i = 0; i < 1200; i++) mTxRxStatCountPacket(&Lq()->txRxStats);
  ULONG average = 0;
  EXPECT_EQ(InFlow([&](FlowContext* flow) {
              return mTxRxStatAvgTxPacketPerSec(&Lq()->txRxStats, flow, 600, &average);
            }),
            NDIS_STATUS_SUCCESS);
  // 1,200 packets in 600 ms are 1200 * 1000 / 600 = 2,000 per second. Computing the rate also
  // takes the packet counter back to zero.
  EXPECT_EQ(average, 2000u);
  EXPECT_EQ(Ordinal(MIB_AVG_TX_PACKETS_PER_SEC), 2000u);
  EXPECT_EQ(Lq()->txRxStats.txPacketCount, 0);
  // A period of zero is accepted and answered with an average of 0, so a caller need not rule it
  // out before the division.
  EXPECT_EQ(InFlow([&](FlowContext* flow) { return mTxRxStatAvgTxPacketPerSec(&Lq()->txRxStats, flow, 0, &average); }),
            NDIS_STATUS_SUCCESS);
  EXPECT_EQ(average, 0u);
}

TEST_F(LqStatsTest, AGroupFrameAddsNoAcknowledgementTime) {
  LqAirTimeCounters& c = Lq()->airTime;
  InterlockedExchange(&c.rxAirTime, 0);
  InterlockedExchange(&c.trafficRxAirTime, 0);
  // The ordinal keeps a running total, so its value is read first and only the increase is
  // compared.
  const ULONG total = Ordinal(MIB_RX_AIRTIME_TOTAL);
  RxFrame group(kData, true);
  ASSERT_EQ(Receive(group), NDIS_STATUS_SUCCESS);
  // 104 bytes at 6 Mbit/s: 35 symbols, and the PLCP header.
  ULONG frame = 0;
  ASSERT_EQ(mTxUtilCalcFragDuration(104, 13, 0, 0, 0, 0, &frame, nullptr, nullptr), NDIS_STATUS_SUCCESS);
  // The buffer holds 100 bytes, and the expected time is that of 104, which includes the four-byte
  // frame check sequence.
  EXPECT_EQ(c.rxAirTime, static_cast<LONG>(frame));
  EXPECT_EQ(c.trafficRxAirTime, static_cast<LONG>(frame));
  EXPECT_EQ(Ordinal(MIB_RX_AIRTIME_TOTAL), total + frame);
  // A beacon: not in the traffic window.
  RxFrame beacon(kBeacon, true);
  ASSERT_EQ(Receive(beacon), NDIS_STATUS_SUCCESS);
  // The beacon has the data frame's length and rate, so the overall counter doubles while the
  // traffic counter stays at one frame.
  EXPECT_EQ(c.rxAirTime, static_cast<LONG>(2 * frame));
  EXPECT_EQ(c.trafficRxAirTime, static_cast<LONG>(frame));
  // The same frame to this station is acknowledged: its air time has the response too.
  RxFrame unicast(kData, false);
  ASSERT_EQ(Receive(unicast), NDIS_STATUS_SUCCESS);
  // One frame's time is already in the traffic counter and is subtracted first. What the unicast
  // frame added must exceed its own air time by more than 16 µs, a bound that needs no exact
  // response time.
  EXPECT_GT(c.trafficRxAirTime - static_cast<LONG>(frame), static_cast<LONG>(frame + 16));
}

TEST_F(LqStatsTest, ReceiveRecordsOtherThanTheReceiveServicesAreRefused) {
  RxFrame f(kData, false);
  EXPECT_EQ(Handle(mLinkQualEvRxFrame, MMAC_EV_RX_CRC_OK, &f.record, sizeof(f.record) - 1), STATUS_UNSUCCESSFUL);
  // Nine bytes cannot hold frame control, duration and the whole of address 1, which take 2 + 2 +
  // 6 = 10. The record itself has its full size here, so the frame length alone causes the
  // refusal.
  f.mpdu.frameLength = 9;
  EXPECT_EQ(Receive(f), STATUS_UNSUCCESSFUL);
  f.record.mpdu = nullptr;
  EXPECT_EQ(Receive(f), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(Handle(mLinkQualEvRxFrame, MMAC_EV_RX_CRC_OK), STATUS_UNSUCCESSFUL);
}

TEST_F(LqStatsTest, LastRssiFromDataFramesAndReceiveDeltasEveryElevenFrames) {
  WriteLongRelease(&Lq()->lastRssi, 0);
  RxFrame beacon(kBeacon, true, 70);
  ASSERT_EQ(Receive(beacon), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Lq()->lastRssi, 0);
  RxFrame data(kData, true, 40);
  ASSERT_EQ(Receive(data), NDIS_STATUS_SUCCESS);
  // The raw value 40 is stored less 95, as -55. The beacon's 70 before it left the zero in place.
  EXPECT_EQ(Lq()->lastRssi, 40 - 95);

  // Setting the counter to its limit makes the next frame compute the deltas. They are the current
  // ordinals less the last ones, 7 - 2 = 5 and 100 - 40 = 60, and the current values then become
  // the last ones.
  InterlockedExchange(&Lq()->airTime.rxFramesSinceDelta, kMlqRxDeltaFrames);
  SetOrdinal(MIB_RX_FRAME_TOTAL, 7);
  SetOrdinal(MIB_RX_FRAME_COUNT, 100);
  SetOrdinal(MIB_RX_CRC_BAD_LAST, 2);
  SetOrdinal(MIB_RX_CRC_OK_LAST, 40);
  ASSERT_EQ(Receive(data), NDIS_STATUS_SUCCESS);  // at once
  EXPECT_EQ(Ordinal(MIB_RX_CRC_BAD_DELTA), 5u);
  EXPECT_EQ(Ordinal(MIB_RX_CRC_OK_DELTA), 60u);
  EXPECT_EQ(Ordinal(MIB_RX_CRC_OK_LAST), 100u);
  // Ten frames leave the old deltas standing although the count has moved on. The eleventh gives
  // 130 - 100 = 30, and 7 - 7 = 0 for the total that did not move.
  SetOrdinal(MIB_RX_FRAME_COUNT, 130);
  for (int i = 0; i < 10; i++) ASSERT_EQ(Receive(data), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Ordinal(MIB_RX_CRC_OK_DELTA), 60u);
  ASSERT_EQ(Receive(data), NDIS_STATUS_SUCCESS);  // the eleventh
  EXPECT_EQ(Ordinal(MIB_RX_CRC_OK_DELTA), 30u);
  EXPECT_EQ(Ordinal(MIB_RX_CRC_BAD_DELTA), 0u);
}

TEST_F(LqStatsTest, LinkStatisticsCollectorStartsStopsAndAnswersOnce) {
  LinkStatisticsCollector& c = Lq()->txRxStats.collector;
  EXPECT_EQ(QueryCmd(MMAC_CMD_LINK_STATISTICS, std::vector<UCHAR>(36)), STATUS_UNSUCCESSFUL);  // stopped
  EXPECT_EQ(SetCmd(MMAC_CMD_LINK_STATISTICS, Word(2)), NDIS_STATUS_INVALID_DATA);
  EXPECT_EQ(c.state, 0u);
  EXPECT_EQ(SetCmd(MMAC_CMD_LINK_STATISTICS, Word(1)), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(c.state, 1u);

  mTxRxStatUpdateDot11TxStatistics(&Lq()->txRxStats, 100, 50, 10);
  RxFrame unicast(kData, false);
  ASSERT_EQ(Receive(unicast, MMAC_EV_RX_CRC_BAD), NDIS_STATUS_SUCCESS);
  RxFrame group(kData, true);
  ASSERT_EQ(Receive(group, MMAC_EV_RX_CRC_BAD), NDIS_STATUS_SUCCESS);  // not a unicast frame
  EXPECT_EQ(SetCmd(MMAC_CMD_LINK_STATISTICS, Word(2)), NDIS_STATUS_INVALID_DATA);
  // The answer is nine 4-byte words, so 35 bytes is one too few. A refused query reports the
  // needed length and must leave the counts alone, because the full query further down still
  // expects them.
  EXPECT_EQ(QueryCmd(MMAC_CMD_LINK_STATISTICS, std::vector<UCHAR>(35)), NDIS_STATUS_INVALID_DATA);
  EXPECT_EQ(needed_, 36u);
  EXPECT_EQ(QueryCmd(MMAC_CMD_LINK_STATISTICS, {}), NDIS_STATUS_INVALID_DATA);
  EXPECT_EQ(needed_, 36u);
  EXPECT_EQ(SetCmd(MMAC_CMD_LINK_STATISTICS, std::vector<UCHAR>(3)), NDIS_STATUS_INVALID_DATA);
  EXPECT_EQ(needed_, 4u);
  EXPECT_EQ(SetCmd(MMAC_CMD_LINK_STATISTICS, {}), NDIS_STATUS_INVALID_DATA);
  EXPECT_EQ(needed_, 4u);
  ASSERT_EQ(QueryCmd(MMAC_CMD_LINK_STATISTICS, std::vector<UCHAR>(36)), NDIS_STATUS_SUCCESS);
  // 60 is the 50 and the 10 of the update added together, and the 10 also appears by itself.
  // Neither of the ones is a 2, so the group frame with the bad CRC was left out.
  const ULONG expected[9] = {100, 60, 1, 10, 0, 0, 0, 0, 1};
  for (int i = 0; i < 9; i++) EXPECT_EQ(WordAt(buffer_, 4 * i), expected[i]) << i;
  // Answered counts are cleared.
  ASSERT_EQ(QueryCmd(MMAC_CMD_LINK_STATISTICS, std::vector<UCHAR>(36)), NDIS_STATUS_SUCCESS);
  for (int i = 0; i < 9; i++) EXPECT_EQ(WordAt(buffer_, 4 * i), 0u) << i;

  // While the collector is stopped, updates are dropped instead of being kept for the next start,
  // so the byte count stays at the zero the last query left.
  EXPECT_EQ(SetCmd(MMAC_CMD_LINK_STATISTICS, Word(0)), NDIS_STATUS_SUCCESS);
  mTxRxStatUpdateDot11TxStatistics(&Lq()->txRxStats, 100, 50, 10);
  EXPECT_EQ(c.txBytes, 0u);
  EXPECT_EQ(QueryCmd(MMAC_CMD_LINK_STATISTICS, std::vector<UCHAR>(36)), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(Handle(mLinkQualityEvDot11Statistics, MMAC_EV_LINK_STATISTICS), NDIS_STATUS_INVALID_DATA);
  EXPECT_EQ(Handle(mLinkQualityEvDot11Statistics, MMAC_EV_CALC_TRAFFIC), STATUS_UNSUCCESSFUL);
}

// The header of a completion is looked for within the 128-byte command array whatever
// length the descriptor claims: a header that would start at byte 124 is no data frame.
TEST_F(LqStatsTest, ACompletionsHeaderIsReadInsideTheCommandArray) {
  ASSERT_EQ(SetCmd(MMAC_CMD_LINK_STATISTICS, Word(1)), NDIS_STATUS_SUCCESS);
  LinkStatisticsCollector& c = Lq()->txRxStats.collector;
  // An offset of 118 leaves 10 of the 128 bytes and is counted, while 119 leaves 9 and is not. The
  // claimed length of 200 in both cases must not widen the room.
  struct Case {
    USHORT txCommandLength;
    USHORT commandLength;
    ULONG counted;
  } cases[] = {{40, 64, 1}, {118, 200, 1}, {119, 200, 0}, {124, 0x200, 0}, {0xFFF0, 0xFFFF, 0}};
  for (const Case& k : cases) {
    auto d = std::make_unique<MmacFragDesc>();
    d->queueId = 2;
    d->nominalLength = 100;
    d->txCommandLength = k.txCommandLength;
    d->commandLength = k.commandLength;
    // Offsets 119 and 124 also get the data type byte, so it is the missing room that keeps them
    // from being counted. The condition keeps the test's own write inside the array.
    if (k.txCommandLength < kFragCommandBytes) d->command[k.txCommandLength] = kData;
    TxResult r{};
    r.rateWord = 13;
    MmacTxCompleteRecord record{};
    record.descriptor = d.get();
    record.result = &r;
    // The collector's count carries over from case to case, so each case looks at the increase
    // alone.
    const ULONG before = c.txFrames;
    ASSERT_EQ(InFlow([&](FlowContext* flow) {
                return mTxRxStatTxComplete(&Lq()->txRxStats, flow, &r, 50, &Lq()->airTime, &record, nullptr);
              }),
              NDIS_STATUS_SUCCESS);
    EXPECT_EQ(c.txFrames - before, k.counted) << k.txCommandLength;
  }
}

TEST_F(LqStatsTest, AirTimeOfAttemptsWalksTheTableFromTheStartIndex) {
  LqTable table{};
  for (ULONG i = 0; i < 16; i++) table.rates[i] = 13;  // 6 Mbit/s OFDM
  table.rates[0] = 3;                                 // 54 Mbit/s OFDM
  table.rates[15] = 3;
  // 1,000 bytes: 54 Mbit/s 38 symbols (152 µs), 6 Mbit/s 334 symbols (1,336 µs).
  EXPECT_EQ(prvmLinkQualCalcTxAirTime(&table, 0, 2, 1000), 152u + 1336u);
  EXPECT_EQ(prvmLinkQualCalcTxAirTime(&table, 16, 18, 1000), 2u * 152u);  // the last entry repeats
  // Attempts 14, 15 and 16 use entry 14 at 6 Mbit/s once and entry 15 at 54 Mbit/s twice.
  EXPECT_EQ(prvmLinkQualCalcTxAirTime(&table, 14, 17, 1000), 1336u + 2u * 152u);
  EXPECT_EQ(prvmLinkQualCalcTxAirTime(&table, 16, 16, 1000), 0u);  // no start index
  EXPECT_EQ(prvmLinkQualCalcTxAirTime(nullptr, 0, 2, 1000), 0u);
}

TEST_F(LqStatsTest, StatisticsViewFillsItsRecordAndNeedsRoom) {
  SetOrdinal(MIB_TX_PACKET_COUNT, 11);
  SetOrdinal(MIB_RX_MSDU_COUNT, 12);
  SetOrdinal(MIB_ROAM_TRIGGER_STATISTIC, 13);
  // These ordinals are summed in pairs in the record: 5 + 6 = 11 for index 2 of the array at byte
  // 32, and 7 + 8 = 15 for index 3 of the one at byte 1084.
  SetOrdinal(15 + 2, 5);
  SetOrdinal(23 + 2, 6);
  SetOrdinal(99 + 3, 7);
  SetOrdinal(119 + 3, 8);
  SetOrdinal(MIB_TX_FRAGMENT_COUNT, 14);
  // The 0xAA filling shows which bytes were written. It must be gone from unnamed fields inside
  // the record and still be there just past its end.
  std::vector<UCHAR> area(4096, 0xAA);
  PVOID slots[2] = {};
  VornAllocBuffer view{slots, reinterpret_cast<char*>(area.data()), static_cast<ULONG>(area.size()), 0, {}, 0};
  KeInitializeSpinLock(&view.lock);
  VornAllocBuffer* pointer = &view;
  ASSERT_EQ(Handle(mLinkQualEvHandleVornStatisticsView, MMAC_EV_VORN_STATISTICS_VIEW, &pointer, sizeof(pointer)),
            NDIS_STATUS_SUCCESS);
  // The first record goes into slot 1, and slot 0 stays empty.
  EXPECT_EQ(slots[0], nullptr);
  ASSERT_EQ(slots[1], area.data());
  EXPECT_EQ(view.used, kLinkStatisticsViewRecordLength);
  EXPECT_EQ(WordAt(area, 0), 11u);
  EXPECT_EQ(WordAt(area, 8), 12u);
  EXPECT_EQ(WordAt(area, 16), 13u);
  EXPECT_EQ(WordAt(area, 20), 0u);  // named by no field: zero, not the buffer's bytes
  EXPECT_EQ(WordAt(area, 32 + 8), 11u);
  EXPECT_EQ(WordAt(area, 1084 + 12), 15u);
  EXPECT_EQ(WordAt(area, 2076), 14u);
  EXPECT_EQ(area[kLinkStatisticsViewRecordLength], 0xAA);
  // No room for a second record.
  view.capacity = kLinkStatisticsViewRecordLength + 100;
  EXPECT_EQ(Handle(mLinkQualEvHandleVornStatisticsView, MMAC_EV_VORN_STATISTICS_VIEW, &pointer, sizeof(pointer)),
            STATUS_UNSUCCESSFUL);
  // A view without a buffer base is refused and names no record (nothing is written at
  // its offset).
  VornAllocBuffer noBase{slots, nullptr, 4096, 16, {}, 0};
  KeInitializeSpinLock(&noBase.lock);
  slots[1] = nullptr;
  pointer = &noBase;
  EXPECT_EQ(Handle(mLinkQualEvHandleVornStatisticsView, MMAC_EV_VORN_STATISTICS_VIEW, &pointer, sizeof(pointer)),
            STATUS_UNSUCCESSFUL);
  EXPECT_EQ(slots[1], nullptr);
}

}  // namespace
}  // namespace mmactest
