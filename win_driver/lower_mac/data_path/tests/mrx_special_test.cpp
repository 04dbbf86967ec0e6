// The promiscuous-mode switch, the sniffer records and the receive-header record.
#include <cstddef>
#include <cstring>
#include <functional>
#include <vector>

#include "sim/air/rx_source.h"
#include "win_driver/framework/status.h"
#include "win_driver/lower_mac/core/mmac_events.h"
#include "win_driver/lower_mac/core/tests/mmac_fixture.h"
#include "win_driver/lower_mac/data_path/mrx_special.h"
#include "win_driver/lower_mac/scheduler/msched.h"
#include "win_driver/hardware/mhiff_generic.h"
#include "win_driver/hardware/rx_queue.h"
#include "win_driver/lower_mac/core/mmac_ordinals.h"
#include "win_driver/lower_mac/core/msys.h"
#include "win_driver/lower_mac/core/mmac_oids.h"
#include "win_driver/lower_mac/data_path/mrx_internal.h"

namespace {

using mmactest::MmacTest;
using sim::device::Family;

// The read starts at b.data() + at with no bounds check here, so the caller must keep the whole
// 32-bit word inside the buffer.
ULONG Get32(const std::vector<UCHAR>& b, size_t at) { return mrxU32(b.data() + at); }

// ---- Records --------------------------------------------------------------------------

TEST(MrxSnifferRecord, AnMpduOfOneHundredBytesMakesOneHundredAndEight) {
  // The record is a 2-byte tag, a 2-byte length, the MPDU and a 4-byte status word, so 100 bytes
  // give 2 + 2 + 100 + 4 = 108 and the status word sits at offset 104.
  std::vector<uint8_t> mpdu(100);
  for (size_t i = 0; i < mpdu.size(); i++) mpdu[i] = static_cast<uint8_t>(i);
  const std::vector<uint8_t> body = sim::air::RxMpdu(mpdu, 0x12345603);
  // The 0xEE fill makes a stray write visible: out[108], the first byte behind the record, must
  // still hold it.
  std::vector<UCHAR> out(4096, 0xEE);
  ULONG written = 0;
  ASSERT_EQ(mrxBuildSnifferMpduRecord(0xC023, body.data(), static_cast<ULONG>(body.size()), out.data(), 4096, &written),
            NDIS_STATUS_SUCCESS);
  EXPECT_EQ(written, 108u);
  EXPECT_EQ(mrxU16(out.data()), 0xC023);
  EXPECT_EQ(mrxU16(out.data() + 2), 100);
  EXPECT_TRUE(std::equal(mpdu.begin(), mpdu.end(), out.begin() + 4));
  EXPECT_EQ(Get32(out, 104), 0x12345603u);
  EXPECT_EQ(out[108], 0xEE);
}

// One row of the table below: a notification body, the room offered to the builder, and the status
// and byte count it must report. A refusal is expected to report a count of 0.
struct RecordCase {
  const char* name;
  int kind;  // 0 MPDU, 1 PHY, 2 frame
  std::vector<uint8_t> body;
  ULONG room;
  NDIS_STATUS status;
  ULONG written;
};

// Overwrites a little-endian 16-bit count inside a notification so that it claims more than the
// body holds. The body comes in by value, so the caller's bytes stay as they are; at + 1 must lie
// inside it.
std::vector<uint8_t> Lying(std::vector<uint8_t> b, size_t at, uint16_t value) {
  b[at] = static_cast<uint8_t>(value);
  b[at + 1] = static_cast<uint8_t>(value >> 8);
  return b;
}

const sim::air::Reception kRx{};
const std::vector<uint8_t> kFrame(50, 0x42);

class MrxRecordTest : public ::testing::TestWithParam<RecordCase> {};

TEST_P(MrxRecordTest, FitsItsRoomAndItsNotification) {
  const RecordCase& c = GetParam();
  // The buffer is 16 bytes longer than the room the builder is told about, so an overrun lands in
  // bytes the loop at the end can inspect instead of outside the vector.
  std::vector<UCHAR> out(c.room + 16, 0xEE);
  // Starting at 77, a value no row expects, shows that the builder stores a count on refusal too.
  ULONG written = 77;
  NDIS_STATUS status;
  const ULONG n = static_cast<ULONG>(c.body.size());
  switch (c.kind) {
    case 0: status = mrxBuildSnifferMpduRecord(1, c.body.data(), n, out.data(), c.room, &written); break;
    case 1: status = mrxBuildSnifferPhyRecord(2, c.body.data(), n, out.data(), c.room, &written); break;
    default: status = mrxBuildSnifferFrameRecord(3, c.body.data(), n, out.data(), c.room, &written); break;
  }
  EXPECT_EQ(status, c.status);
  EXPECT_EQ(written, c.written);
  // Nothing is written past the room, and nothing at all on a refusal.
  for (size_t i = c.status == NDIS_STATUS_SUCCESS ? c.written : 0; i < out.size(); i++) ASSERT_EQ(out[i], 0xEE) << i;
}

// A 50-byte MPDU needs 2 + 2 + 50 + 4 = 58 bytes, so a room of 57 is refused and 58 is just
// enough. The two altered rows claim 51 and 60 bytes for that 50-byte frame and must fail as bad
// data although the room is ample. The PHY row yields 2 + 60 = 62: its three trailing bytes are
// left out, because nothing raises byte 1 of the body as the next test does.
INSTANTIATE_TEST_SUITE_P(
    Records, MrxRecordTest,
    ::testing::Values(
        RecordCase{"MpduTooBigForItsRoom", 0, sim::air::RxMpdu(kFrame, 3), 57, NDIS_STATUS_INVALID_LENGTH, 0},
        RecordCase{"MpduJustFits", 0, sim::air::RxMpdu(kFrame, 3), 58, NDIS_STATUS_SUCCESS, 58},
        RecordCase{"MpduLengthPastTheNotification", 0, Lying(sim::air::RxMpdu(kFrame, 3), 0, 51), 4000,
                   NDIS_STATUS_INVALID_DATA, 0},
        RecordCase{"PhyWithThreeBytes", 1, sim::air::RxPhy(2, kRx, {1, 2, 3}), 4000, NDIS_STATUS_SUCCESS, 62},
        RecordCase{"FrameWithPhyBytes", 2, sim::air::RxFrame(1, kRx, kFrame, {9, 9}), 4000, NDIS_STATUS_SUCCESS,
                   2 + 50 + 66},
        RecordCase{"FrameCountPastTheNotification", 2, Lying(sim::air::RxFrame(1, kRx, kFrame), 56, 60), 4000,
                   NDIS_STATUS_INVALID_DATA, 0},
        RecordCase{"FrameTooBigForItsRoom", 2, sim::air::RxFrame(1, kRx, kFrame), 115, NDIS_STATUS_INVALID_LENGTH,
                   0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MrxPhyRecord, CountsOnlyTheConfiguredBytes) {
  // Byte 0 counts five trailing bytes, byte 1 (the record's C) three of them.
  std::vector<uint8_t> body = sim::air::RxPhy(2, kRx, {1, 2, 3, 4, 5});
  body[1] = 3;
  std::vector<UCHAR> out(200, 0);
  ULONG written = 0;
  ASSERT_EQ(mrxBuildSnifferPhyRecord(0xC012, body.data(), static_cast<ULONG>(body.size()), out.data(), 200, &written),
            NDIS_STATUS_SUCCESS);
  // Tag, 60-byte result and three configured bytes: 2 + 60 + 3 = 65. The trailing bytes therefore
  // start at offset 62, and values 4 and 5 are dropped.
  EXPECT_EQ(written, 65u);
  EXPECT_EQ(out[62], 1);
  EXPECT_EQ(out[64], 3);
}

// fc is the frame control as a 16-bit value, length the bytes present, and header the expected
// header length, with 0 meaning that the frame is too short to hold its header.
struct HeaderCase {
  const char* name;
  USHORT fc;
  ULONG length;
  ULONG header;
};

class MrxDiagHeaderTest : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(MrxDiagHeaderTest, FollowsTheFrameType) {
  // The vector is exactly as long as the stated length, so a function that looked past that length
  // would read outside the allocation.
  std::vector<UCHAR> f(GetParam().length, 0);
  f[0] = static_cast<UCHAR>(GetParam().fc);
  // The one-byte row has no second frame control byte to fill in.
  if (f.size() > 1) f[1] = static_cast<UCHAR>(GetParam().fc >> 8);
  EXPECT_EQ(mrxDiagHeaderLength(f.data(), GetParam().length), GetParam().header);
}

// Management and data headers start from 24 bytes. The order bit 0x8000 adds 4 to management and
// QoS data, the QoS subtype adds 2, and a fourth address, with both DS bits set, adds 6: 24 + 6 +
// 2 = 32 for the four-address QoS row. Control frames have lengths of their own. The 25-byte QoS
// frame is one short of its 26 and gives 0.
INSTANTIATE_TEST_SUITE_P(
    Types, MrxDiagHeaderTest,
    ::testing::Values(HeaderCase{"Beacon", 0x0080, 60, 24}, HeaderCase{"ManagementOrder", 0x8080, 60, 28},
                      HeaderCase{"Rts", 0x00B4, 16, 16}, HeaderCase{"Ack", 0x00D4, 10, 10},
                      HeaderCase{"BlockAckRequest", 0x0084, 20, 10}, HeaderCase{"Data", 0x0008, 40, 24},
                      HeaderCase{"QosData", 0x0088, 40, 26}, HeaderCase{"QosDataOrder", 0x8088, 40, 30},
                      HeaderCase{"FourAddressData", 0x0308, 40, 30}, HeaderCase{"FourAddressQos", 0x0388, 40, 32},
                      HeaderCase{"ShorterThanItsHeader", 0x0088, 25, 0}, HeaderCase{"OneByte", 0x0008, 1, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MrxStamp, OnlyFramesWithASequenceControlAreStamped) {
  USHORT running = 0x40;
  std::vector<UCHAR> zero(30, 0);
  zero[0] = 0x08;
  // A zero sequence control takes the next running number: the counter goes from 0x40 to 0x41 and
  // that value is written at offset 22.
  ASSERT_TRUE(mrxStampSequence(zero.data(), 30, &running));
  EXPECT_EQ(mrxU16(zero.data() + 22), 0x41);
  std::vector<UCHAR> numbered = zero;
  numbered[22] = 0x90;
  numbered[23] = 0x01;
  // A frame that already has a number keeps it, and the counter follows the frame: 0x90, 0x01
  // reads as 0x190, which becomes the running value.
  ASSERT_TRUE(mrxStampSequence(numbered.data(), 30, &running));
  EXPECT_EQ(running, 0x190);
  EXPECT_EQ(mrxU16(numbered.data() + 22), 0x190);
  // A control frame, and a management frame cut before its sequence control.
  std::vector<UCHAR> ack(24, 0);
  ack[0] = 0xD4;
  EXPECT_FALSE(mrxStampSequence(ack.data(), 24, &running));
  EXPECT_EQ(mrxU16(ack.data() + 22), 0);
  // The sequence control occupies bytes 22 and 23, so 23 bytes cut it in half. The refusal must
  // also leave the running number at 0x190.
  std::vector<UCHAR> cut(23, 0);
  EXPECT_FALSE(mrxStampSequence(cut.data(), 23, &running));
  EXPECT_EQ(running, 0x190);
}

TEST(MrxPhyHdrRecord, HoldsResultHeaderAndStatus) {
  std::vector<UCHAR> result(60);
  for (int i = 0; i < 60; i++) result[i] = static_cast<UCHAR>(i + 1);
  std::vector<UCHAR> frame(40, 0xAB);
  frame[0] = 0x88;  // QoS data: 26
  frame[1] = 0;
  std::vector<UCHAR> out(4096, 0xEE);
  ULONG written = 0;
  // The record is a 36-byte head, the 60-byte result, the 802.11 header and the 4-byte status. Of
  // the 40-byte frame only the 26 header bytes go in; the payload stays out.
  ASSERT_EQ(mrxBuildPhyHdrRecord(result.data(), frame.data(), 40, 0x3, out.data(), 4096, &written),
            NDIS_STATUS_SUCCESS);
  // The word at offset 32 counts what follows the head, 60 + 26 + 4 = 90, while written includes
  // the head and is 126. That is why a room of 125 is refused below.
  EXPECT_EQ(Get32(out, 32), 60u + 26 + 4);
  EXPECT_EQ(written, 60u + 26 + 4 + 36);
  EXPECT_EQ(out[0], 0xEE);  // reserved, not written
  EXPECT_EQ(out[36], 1);
  EXPECT_EQ(out[96], 0x88);
  EXPECT_EQ(Get32(out, 96 + 26), 3u);
  EXPECT_EQ(mrxBuildPhyHdrRecord(result.data(), frame.data(), 40, 0x3, out.data(), 125, &written),
            NDIS_STATUS_INVALID_LENGTH);
}

// ---- Mode switch ------------------------------------------------------------------------

class MrxPmodeTest : public MmacTest {
 protected:
  // The slot array starts at zero while service ids start at one, hence the minus one.
  MrxService* Rx() { return mrxOf(fp()->services->slots[kMrxServiceId - 1]); }
  // Walks the transmit-complete subscription list and reports the enabled state of the first entry
  // of this service. A missing entry and a disabled one both count as not subscribed.
  bool LoopBackSubscribed() {
    for (const EventSubscription* e = fp()->eventManager->subscriptions[MMAC_EV_TX_COMPLETE]; e; e = e->next)
      if (e->serviceId == kMrxServiceId) return e->enabled != 0;
    return false;
  }
  // Sends the mode change as an event, as a flow of its own. The caller supplies the previous
  // mode, so a chain of calls must pass the mode that the last call set. A failed ASSERT leaves
  // this helper but not the test that called it.
  void Switch(ULONG previous, ULONG next) {
    const MrxPmodeChange change{previous, next};
    ASSERT_EQ(fpStartFlowWithEvent(fp(), MMAC_EV_ISV_PMODE_STATE_CHANGE, 1, &change, sizeof(change)),
              NDIS_STATUS_SUCCESS);
  }
};

TEST_F(MrxPmodeTest, ModeOneAloneHoldsTheTransmitCompleteSubscription) {
  ASSERT_EQ(Build(Family::CalvexA), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(BringUp(), STATUS_SUCCESS);
  EXPECT_FALSE(LoopBackSubscribed());
  Switch(kMrxPmodeOff, kMrxPmodeLoopBack);
  EXPECT_TRUE(LoopBackSubscribed());
  EXPECT_EQ(Rx()->rxFlags & kMrxRxFlagPromiscuous, kMrxRxFlagPromiscuous);
  EXPECT_EQ(Rx()->sniffer, 0u);
  // The first switch out of the off state has set up the kept descriptor. Its data pointer lies
  // kMrxBlockHeader bytes into immediateBlock, so the two must be kept together.
  ASSERT_NE(Rx()->immediateMsdu, nullptr);
  EXPECT_EQ(Rx()->immediateMsdu->info.flags, kRxPktFlagKeep);
  EXPECT_EQ(Rx()->immediateMsdu->data, Rx()->immediateBlock + kMrxBlockHeader);
  Switch(kMrxPmodeLoopBack, kMrxPmodePromiscuous);
  EXPECT_FALSE(LoopBackSubscribed());
  Switch(kMrxPmodePromiscuous, kMrxPmodeSniffer);
  EXPECT_EQ(Rx()->sniffer, 1u);
  Switch(kMrxPmodeSniffer, kMrxPmodeOff);
  // Switching off clears the promiscuous flag and the sniffer state, but not the kept buffers, so
  // a later switch-on finds them present.
  EXPECT_EQ(Rx()->rxFlags & kMrxRxFlagPromiscuous, 0u);
  EXPECT_EQ(Rx()->sniffer, 0u);
  // The buffers stay until the service goes (the leak check at unload frees them).
  EXPECT_NE(Rx()->immediateBlock, nullptr);
}

}  // namespace

// ---- PAN clients ------------------------------------------------------------------------

std::vector<ULONG>& Triggers() {
  // Shared storage outside the fixture, because RecordTrigger is a plain function and cannot reach
  // a test object. It outlives a test, so SetUp has to empty it.
  static std::vector<ULONG> tids;
  return tids;
}
// Keeps the value of each trigger event in order of arrival. An event with no data or with too few
// bytes for the record is passed over, yet still answered with success.
NDIS_STATUS RecordTrigger(MacService*, FlowContext*, MacEvent* event) {
  if (event->data && event->length >= sizeof(MschedTriggerRecord))
    Triggers().push_back(static_cast<const MschedTriggerRecord*>(event->data)->value);
  return NDIS_STATUS_SUCCESS;
}

class MrxPanPowerSaveTest : public MrxPmodeTest {
 protected:
  void SetUp() override {
    MrxPmodeTest::SetUp();
    Triggers().clear();
  }
  // Brings the device up and enters one client as the PAN context would hold it: in the station
  // table under the table lock, with its awake bit set. The trigger subscription comes before any
  // frame, so no trigger is missed.
  void StartPan() {
    ASSERT_EQ(Build(Family::CalvexA), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(BringUp(), STATUS_SUCCESS);
    Subscribe(MMAC_EV_TRIGGER_TID_SCHEDULING, 9, RecordTrigger);
    Mib* m = mib();
    MibLockRequest request{};
    request.staTable = m->staTable;
    ASSERT_EQ(imibAquireTblLock(m, &request), NDIS_STATUS_SUCCESS);
    UCHAR isNew = 0;
    void* record = nullptr;
    mibStaTblAdd(m->staTable, kClient, 0, 1, &isNew, &record, &index_);
    void* field = nullptr;
    mibStaTblGetFld(m->staTable, 0, record, &field);
    auto* body = static_cast<AddStaParams*>(field);
    std::memcpy(body->stationAddress, kClient, 6);
    body->stationNumber = index_;
    // Waking must later clear 0x100 on the device, which the first test reads from the command's
    // flags and mask. Setting it here gives that change something to act on.
    body->stationFlags = 0x100 | 0x4;
    imibReleaseTblLock(m, &request);
    // The awake mask has one bit per station, at the station index modulo 32. The client starts
    // awake, so a first dozing frame has a bit to clear.
    mibOrdTblSet(m->ordTable, MIB_PAN_STA_AWAKE_MASK, 1u << (index_ % 32));
    // Taken last, so that AddStas counts only commands sent after the setup. It counts every
    // command, not just those that add a station.
    addStas_ = nic().microcode.commands().CommandsTaken();
  }
  // Builds a bare 24-byte header with the client as transmitter, at offset 10, and runs the parser
  // inside a flow, since mrxParsePanFrame needs one.
  NDIS_STATUS Frame(USHORT fc) {
    std::vector<UCHAR> f(24, 0);
    f[0] = static_cast<UCHAR>(fc);
    f[1] = static_cast<UCHAR>(fc >> 8);
    std::memcpy(f.data() + 10, kClient, 6);
    MrxService* s = Rx();
    // Starts as a failure, so a handler that did not run cannot pass for success.
    NDIS_STATUS status = NDIS_STATUS_FAILURE;
    // The closure refers to locals of this call, so runner_ may be invoked only until Frame
    // returns. Run below gives the flow time to finish first.
    runner_ = [&](FlowContext* flow) { return status = mrxParsePanFrame(s, flow, f.data(), 24); };
    Subscribe(kRunEvent, 9, [](MacService*, FlowContext* flow, MacEvent*) { return runner_(flow); });
    fpStartFlowWithEvent(fp(), kRunEvent, 0, nullptr, 0);
    Run(2000);
    return status;
  }
  bool Awake() { return (Ordinal(MIB_PAN_STA_AWAKE_MASK) >> (index_ % 32)) & 1; }
  size_t AddStas() { return nic().microcode.commands().CommandsTaken() - addStas_; }

  static inline const UCHAR kClient[6] = {0x02, 0x33, 0, 0, 0, 0x07};
  static constexpr ULONG kRunEvent = 492;
  // Static because the handler given to Subscribe is a lambda without captures and has no other
  // way to reach the closure.
  static inline std::function<NDIS_STATUS(FlowContext*)> runner_;
  UCHAR index_ = 0;
  size_t addStas_ = 0;
};

TEST_F(MrxPanPowerSaveTest, APowerManagementBitMovesTheAwakeBitAndWakingSendsOneAddSta) {
  StartPan();
  // 0x1000 is the power management bit of the frame control. Setting it clears the awake bit in
  // the MIB but sends the device nothing.
  ASSERT_EQ(Frame(0x1000 | 0x0008), NDIS_STATUS_SUCCESS);  // data, dozing
  EXPECT_FALSE(Awake());
  EXPECT_EQ(AddStas(), 0u);
  ASSERT_EQ(Frame(0x1000 | 0x0008), NDIS_STATUS_SUCCESS);  // still dozing: nothing more
  EXPECT_FALSE(Awake());
  ASSERT_EQ(Frame(0x0008), NDIS_STATUS_SUCCESS);  // awake again
  EXPECT_TRUE(Awake());
  EXPECT_EQ(AddStas(), 1u);
  const auto& stations = nic().microcode.commands().Stations();
  ASSERT_TRUE(stations.count(index_));
  EXPECT_EQ(stations.at(index_).flags & 0x100, 0u);
  EXPECT_EQ(stations.at(index_).flagsMask & 0x100, 0x100u);
  // The list covers all three frames. Since the dozing ones add nothing to it, a wake must
  // schedule exactly these four TIDs, in this order.
  EXPECT_EQ(Triggers(), (std::vector<ULONG>{0, 1, 4, 6}));
}

TEST_F(MrxPanPowerSaveTest, AProbeRequestWithThePowerManagementBitChangesNothing) {
  StartPan();
  // Frame control 0x0040 is a probe request, whose power management bit is ignored, so the client
  // stays awake. The action frame 0x00D0 carries the same bit and does put it to doze.
  ASSERT_EQ(Frame(0x1000 | 0x0040), NDIS_STATUS_SUCCESS);
  EXPECT_TRUE(Awake());
  // An action frame does count.
  ASSERT_EQ(Frame(0x1000 | 0x00D0), NDIS_STATUS_SUCCESS);
  EXPECT_FALSE(Awake());
  EXPECT_EQ(AddStas(), 0u);
  EXPECT_TRUE(Triggers().empty());
}

// ---- Immediate indications ------------------------------------------------------------

class MrxImmediateTest : public MrxPmodeTest {
 protected:
  // Makes the receive path see an association without running one: the RXON record gets the
  // station's own address and the AP's BSSID, which the test frames use as receiver and
  // transmitter.
  void StartAssociated() {
    ASSERT_EQ(Build(Family::CalvexA), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(BringUp(), STATUS_SUCCESS);
    Run(5000);
    ASSERT_EQ(mibOrdVarLenTblGetLocked(mib(), MIB_VL_MAC_ADDRESS, 6, own_.data()), NDIS_STATUS_SUCCESS);
    RxOnParams r{};
    std::memcpy(r.bssid, kAp.data(), 6);
    std::memcpy(r.nodeAddress, own_.data(), 6);
    r.deviceType = 3;
    r.filterFlags = 0x24;
    ASSERT_EQ(mibOrdVarLenTblSetLocked(mib(), MIB_VL_RXON_SENT, sizeof(r), &r), NDIS_STATUS_SUCCESS);
    // The packet filter with promiscuous data frames, as the upper MAC's filter service
    // would leave it.
    Rx()->packetFilter |= 0x20;
    // Drops whatever bring-up indicated, so the tests can compare absolute counts.
    mmactest::Upper().receives.clear();
  }
  // A data frame from the associated AP to a receiver address that is not ours, so whether it goes
  // up depends on the promiscuous mode.
  std::vector<uint8_t> ForAnother() {
    sim::air::Frame80211 f;
    f.frameControl = sim::air::kFcData | sim::air::kFcFromDs;
    f.addr1 = {0x02, 0x77, 0, 0, 0, 0x01};
    f.addr2 = kAp;
    f.addr3 = {0x02, 0x77, 0, 0, 0, 0x02};
    f.sequence = 9;
    f.body = sim::air::SnapBody(0x0800, 60);
    return sim::air::Build(f);
  }
  // Delivers a reception as two notifications, the PHY result (0xC0) and then the MPDU (0xC1). The
  // sniffer test relies on this order when it expects the PHY record first.
  void Receive(const std::vector<uint8_t>& frame) {
    sim::air::Reception r;
    std::vector<sim::device::RxPacket> packets(2);
    packets[0].id = 0xC0;
    packets[0].body = sim::air::RxPhy(2, r);
    packets[1].id = 0xC1;
    packets[1].body = sim::air::RxMpdu(frame, r.status);
    ASSERT_TRUE(dev().DeliverRx(packets));
    Run(2000);
  }
  static inline const sim::air::Mac kAp = {0x00, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f};
  sim::air::Mac own_{};
};

TEST_F(MrxImmediateTest, ModeZeroIndicatesAFrameForAnotherStationAndModeThreeDropsIt) {
  StartAssociated();
  const std::vector<uint8_t> frame = ForAnother();
  Switch(kMrxPmodeOff, kMrxPmodePromiscuous);
  // The number of buffers in the ring before the frame. An equal number afterwards shows that
  // indicating the frame did not hold a receive buffer back.
  const ULONG ring = fp()->alon->rxQueue->ring->count;
  Receive(frame);
  ASSERT_EQ(mmactest::Upper().receives.size(), 1u);
  // The copy has its own block: the receive buffer is back in the ring.
  EXPECT_EQ(fp()->alon->rxQueue->ring->count, ring);
  EXPECT_EQ(mmactest::Upper().receives[0].info.flags, kRxPktFlagImmediate | kRxPktFlagPromiscuous | kRxPktFlagCopied);
  EXPECT_EQ(mmactest::Upper().receives[0].frame, std::vector<UCHAR>(frame.begin(), frame.end()));
  Switch(kMrxPmodePromiscuous, kMrxPmodeOff);
  Receive(frame);
  // The count stays at one: with the mode off again, the same frame is dropped.
  EXPECT_EQ(mmactest::Upper().receives.size(), 1u);
}

TEST_F(MrxImmediateTest, SnifferModeIndicatesTheNotificationsAsRecords) {
  StartAssociated();
  Switch(kMrxPmodeOff, kMrxPmodeSniffer);
  std::vector<uint8_t> mpdu = ForAnother();
  // Fixes the length at 100, so the MPDU record comes to 2 + 2 + 100 + 4 = 108 bytes.
  mpdu.resize(100);
  const ULONG ring = fp()->alon->rxQueue->ring->count;
  Receive(mpdu);
  const auto& r = mmactest::Upper().receives;
  ASSERT_EQ(r.size(), 2u);
  // PHY record: tag and the 60-byte result (no configured bytes).
  EXPECT_EQ(r[0].frame.size(), 62u);
  EXPECT_EQ(mrxU16(r[0].frame.data()), Ordinal(MIB_SNIFFER_PHY_TAG));
  // MPDU record: tag, length 100, the MPDU, the status word.
  ASSERT_EQ(r[1].frame.size(), 108u);
  EXPECT_EQ(mrxU16(r[1].frame.data()), Ordinal(MIB_SNIFFER_MPDU_TAG));
  EXPECT_EQ(mrxU16(r[1].frame.data() + 2), 100);
  EXPECT_TRUE(std::equal(mpdu.begin(), mpdu.end(), r[1].frame.begin() + 4));
  // Masking out the copied bit leaves open whether the record was copied. The remaining flags must
  // match exactly, so the immediate flag of the plain promiscuous mode must be absent.
  EXPECT_EQ(r[1].info.flags & ~kRxPktFlagCopied, kRxPktFlagPromiscuous);
  EXPECT_EQ(fp()->alon->rxQueue->ring->count, ring);
}

// ---- Raw copies and the receive-header mode ---------------------------------------------

class MrxRawTest : public MrxImmediateTest {
 protected:
  // A first fragment from the AP to the station: accepted, and raw with the raw-data bit.
  std::vector<uint8_t> Fragment(uint16_t sequence, UCHAR fill) {
    sim::air::Frame80211 f;
    // 0x0400 is the More Fragments bit, which marks the frame as a fragment with others to follow.
    f.frameControl = sim::air::kFcData | sim::air::kFcFromDs | 0x0400;
    std::copy(own_.begin(), own_.end(), f.addr1.begin());
    f.addr2 = kAp;
    f.addr3 = {0x02, 0x77, 0, 0, 0, 0x02};
    f.sequence = sequence;
    f.body = std::vector<uint8_t>(80, fill);
    return sim::air::Build(f);
  }
  // Sends a set request that points at locals of this call, so the handler must be done with them
  // when the flow start returns. The length is separate from the value so that a test can offer a
  // buffer that is too short.
  static ULONG Oid(FlowProcessor* fp, ULONG eventId, ULONG value, ULONG length = 4) {
    ULONG written = 0, needed = 0;
    OidEventRequest r{};
    r.buffer = &value;
    r.bufferLength = length;
    r.bytesWritten = &written;
    r.bytesNeeded = &needed;
    r.kind = 1;
    return fpStartFlowWithEvent(fp, eventId, 1, &r, sizeof(r));
  }
  static constexpr ULONG kRunEvent = 492;  // the tests' own event id
};

TEST_F(MrxRawTest, RawCopiesReuseTheKeptDescriptorAndAreNeverLent) {
  StartAssociated();
  Rx()->packetFilter |= 0x00010000;  // raw data frames
  Switch(kMrxPmodeOff, kMrxPmodePromiscuous);
  const auto first = Fragment(5, 0x11), second = Fragment(6, 0x22);
  Receive(first);
  Receive(second);
  std::vector<mmactest::UpperCalls::Receive> raw;
  // Other indications may be in the list as well; the keep flag picks out those made with the kept
  // descriptor.
  for (const auto& r : mmactest::Upper().receives)
    if (r.info.flags & kRxPktFlagKeep) raw.push_back(r);
  ASSERT_EQ(raw.size(), 2u);
  // The address is that of the kept descriptor itself, not of one allocated for this frame.
  EXPECT_EQ(raw[0].packet, &Rx()->immediateMsdu->packet);
  EXPECT_EQ(raw[0].info.flags,
            kRxPktFlagKeep | kRxPktFlagImmediate | kRxPktFlagPromiscuous | kRxPktFlagCopied);
  EXPECT_EQ(raw[0].frame, std::vector<UCHAR>(first.begin(), first.end()));
  EXPECT_EQ(raw[1].frame, std::vector<UCHAR>(second.begin(), second.end()));
  // Indicated twice, yet never on the lent list (a second lending would have linked it to
  // itself), and a return of it touches nothing.
  EXPECT_EQ(Rx()->lent, nullptr);
  mmacAlMpReturnPacket(fp(), &Rx()->immediateMsdu->packet);
  Run(1000);
  EXPECT_EQ(Rx()->lent, nullptr);
  EXPECT_EQ(Rx()->immediateMsdu->info.flags & kRxPktFlagKeep, kRxPktFlagKeep);
}

TEST_F(MrxRawTest, ReceiveHeaderModeIndicatesTheRecordAndStampsTheSequence) {
  StartAssociated();
  // Three bytes are less than the ULONG the request needs, so it is refused before the mode is
  // turned on.
  EXPECT_EQ(Oid(fp(), MMAC_EV_OID_SV_RX_HDR_MODE, 3, 3), static_cast<ULONG>(NDIS_STATUS_INVALID_DATA));
  ASSERT_EQ(Oid(fp(), MMAC_EV_OID_SV_RX_HDR_MODE, 3), NDIS_STATUS_SUCCESS);  // on, with stamping
  // With the counter at 0x120 and a frame whose sequence control is zero, the record must carry
  // 0x121.
  Rx()->rxHdrSequence = 0x120;
  sim::air::Frame80211 f;
  f.frameControl = sim::air::kFcData | sim::air::kFcFromDs;
  std::copy(own_.begin(), own_.end(), f.addr1.begin());
  f.addr2 = kAp;
  f.addr3 = {0x02, 0x77, 0, 0, 0, 0x02};
  f.sequence = 0;
  f.body = sim::air::SnapBody(0x0800, 40);
  Receive(sim::air::Build(f));
  // Points into the recorder's list, which may move when it grows, so record and the reference b
  // must not be used after the next Receive.
  const mmactest::UpperCalls::Receive* record = nullptr;
  for (const auto& r : mmactest::Upper().receives)
    if (r.info.flags & kRxPktFlagPhyDiagnostic) record = &r;
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->info.flags, kRxPktFlagPhyDiagnostic | kRxPktFlagCopied);
  const std::vector<UCHAR>& b = record->frame;
  // A data frame without QoS has a 24-byte header: 36 + 60 + 24 + 4 = 124 bytes. The header starts
  // at 36 + 60 = 96, and its sequence control at 96 + 22.
  ASSERT_EQ(b.size(), 36u + 60 + 24 + 4);
  EXPECT_EQ(Get32(b, 32), 60u + 24 + 4);
  EXPECT_EQ(mrxU16(b.data() + 96), sim::air::kFcData | sim::air::kFcFromDs);
  EXPECT_EQ(mrxU16(b.data() + 96 + 22), 0x121) << "a zero sequence control takes the next running number";
  // Notification 196 carries the running number while stamping is on.
  std::vector<UCHAR> note = {0xC4, 0, 0, 0, 0, 0, 0, 0};
  // The notification is changed in place: the running number goes into bytes 4 and 5. Once the
  // mode is off, the same call must leave them zero.
  mmacAlCbNotification(fp(), note.data(), static_cast<ULONG>(note.size()));
  EXPECT_EQ(mrxU16(note.data() + 4), 0x121);
  ASSERT_EQ(Oid(fp(), MMAC_EV_OID_SV_RX_HDR_MODE, 0), NDIS_STATUS_SUCCESS);
  std::vector<UCHAR> later = {0xC4, 0, 0, 0, 0, 0, 0, 0};
  mmacAlCbNotification(fp(), later.data(), static_cast<ULONG>(later.size()));
  EXPECT_EQ(mrxU16(later.data() + 4), 0);
  // Remembers where the new indications begin, since the earlier diagnostic record is still in the
  // list.
  const size_t before = mmactest::Upper().receives.size();
  Receive(sim::air::Build(f));
  for (size_t i = before; i < mmactest::Upper().receives.size(); i++)
    EXPECT_EQ(mmactest::Upper().receives[i].info.flags & kRxPktFlagPhyDiagnostic, 0u);
}

TEST(MrxPhyHdrRecord, MacTypeZeroHoldsTheNotificationFields) {
  std::vector<UCHAR> frame(30, 0);
  frame[0] = 0x08;
  frame[22] = 0x50;
  MpduDesc m{};
  m.phyDataLength = 5;
  m.statisticsId = 7;
  m.phy.rssi = 60;
  m.phy.agc = 33;
  m.phy.signalAverage = -40;
  m.phy.noiseDifference = 12;
  m.phy.channel = 11;
  m.phy.phyFlags = 0x3;
  m.reserved = 0x9;
  m.phy.rateCode = 0x6E;
  m.frameLength = 30;
  m.frame = frame.data();
  m.status = 0x3;
  m.phy.timestamp = 0x1122334455667788ull;
  m.phy.beaconTimestamp = 0xAABBCCDD;
  std::vector<UCHAR> out(200, 0xEE);
  ULONG written = 0;
  ASSERT_EQ(mrxBuildPhyHdrRecordType0(&m, out.data(), 200, &written), NDIS_STATUS_SUCCESS);
  // The type-zero record has 16 bytes of PHY fields, the 24-byte header and a 20-byte tail behind
  // the 36-byte head: 60 in the length word, 96 in all. A room of 95 is therefore one byte short.
  EXPECT_EQ(Get32(out, 32), 16u + 24 + 20);
  EXPECT_EQ(written, 36u + 16 + 24 + 20);
  EXPECT_EQ(out[0], 0xEE);
  const std::vector<UCHAR> phy(out.begin() + 36, out.begin() + 52);
  // The 16-bit fields are little-endian: the signal average of -40 is 0xFFD8 and appears as 0xD8,
  // 0xFF, and the frame length of 30 closes the block as 30, 0.
  EXPECT_EQ(phy, (std::vector<UCHAR>{5, 7, 60, 33, 0xD8, 0xFF, 12, 0, 11, 0, 3, 0, 9, 0x6E, 30, 0}));
  EXPECT_EQ(out[52], 0x08);
  EXPECT_EQ(out[52 + 22], 0x50);
  // The tail starts at 36 + 16 + 24 = 76 with the status. The 64-bit timestamp follows low word
  // first, then the beacon timestamp and a zero word.
  EXPECT_EQ(Get32(out, 76), 3u);
  EXPECT_EQ(Get32(out, 80), 0x55667788u);
  EXPECT_EQ(Get32(out, 84), 0x11223344u);
  EXPECT_EQ(Get32(out, 88), 0xAABBCCDDu);
  EXPECT_EQ(Get32(out, 92), 0u);
  EXPECT_EQ(out[96], 0xEE);
  EXPECT_EQ(mrxBuildPhyHdrRecordType0(&m, out.data(), 95, &written), NDIS_STATUS_INVALID_LENGTH);
}

TEST_F(MrxRawTest, ARawCopyLargerThanTheKeptBlockIsRefused) {
  StartAssociated();
  Switch(kMrxPmodeOff, kMrxPmodePromiscuous);
  // These are static because the handler below has no captures and shares its input and result
  // with the loop through them.
  static std::vector<UCHAR> frame;
  static NDIS_STATUS status;
  static MrxService* s;
  s = Rx();
  Subscribe(kRunEvent, 9, [](MacService*, FlowContext* flow, MacEvent*) {
    MpduDesc m{};
    m.frame = frame.data();
    m.frameLength = static_cast<USHORT>(frame.size());
    status = prvmRxHandleImmediateFrames(s, flow, &m, true, true);
    return NDIS_STATUS_SUCCESS;
  });
  // 4,072 bytes behind the block's head: the largest frame the block takes, also while
  // another flow holds the kept descriptor and the copy would go up in a block of its own.
  for (UCHAR taken : {0, 1}) {
    // The oversized frame goes first, so the one that fits also shows that a refusal leaves the
    // path usable. The expected status alternates, so a value left from the previous pass would
    // fail the check.
    for (ULONG length : {4073u, 4072u}) {
      SCOPED_TRACE(testing::Message() << length << " bytes, kept descriptor held " << int(taken));
      frame.assign(length, 0x3C);
      frame[0] = 0x08;
      mmactest::Upper().receives.clear();
      s->immediateTaken = taken;
      fpStartFlowWithEvent(fp(), kRunEvent, 0, nullptr, 0);
      Run(1000);
      // The call must leave the flag as it found it: released again if it took the descriptor
      // itself, and still set if another flow holds it.
      EXPECT_EQ(s->immediateTaken, taken);
      if (length == 4073) {
        EXPECT_EQ(status, NDIS_STATUS_INVALID_LENGTH);
        EXPECT_TRUE(mmactest::Upper().receives.empty());
      } else {
        EXPECT_EQ(status, NDIS_STATUS_SUCCESS);
        ASSERT_EQ(mmactest::Upper().receives.size(), 1u);
        EXPECT_EQ(mmactest::Upper().receives[0].frame, frame);
      }
    }
  }
  // The last pass leaves the descriptor marked as held by a flow that does not exist, so the mark
  // is removed before teardown.
  s->immediateTaken = 0;
}
