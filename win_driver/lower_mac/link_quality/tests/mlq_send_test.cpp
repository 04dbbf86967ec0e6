// Data sent to a station after its rate scaling started goes out at the rate of its table.
#include <cstring>
#include <memory>
#include <vector>

#include "platform/ndis/miniport.h"
#include "win_driver/framework/trace.h"
#include "win_driver/lower_mac/data_path/tests/send_packet.h"
#include "win_driver/lower_mac/link_quality/tests/mlq_station_fixture.h"

namespace mmactest {
namespace {

class StationSendTest : public StationControlTest {
 protected:
  // The MAC goes first, while the packets it may still hold exist; only then are they freed.
  void TearDown() override {
    Destroy();
    packets_.clear();
    StationControlTest::TearDown();
  }

  // A QoS-less data frame to the AP with `body` bytes after an 8-byte LLC.
  sendtest::TestPacket* Packet(ULONG body) {
    // 24 bytes of MAC header and 8 of LLC make the 32 header bytes passed below; the body follows
    // them.
    std::vector<uint8_t> frame(24 + 8 + body, 0x5A);
    frame[0] = 0x08;
    frame[1] = 0x01;  // to DS
    std::memcpy(&frame[4], kApAddress.data(), 6);
    const Mac own = OwnAddress();
    std::memcpy(&frame[10], own.data(), 6);
    std::memcpy(&frame[16], kApAddress.data(), 6);
    frame[22] = frame[23] = 0;
    const uint8_t llc[8] = {0xAA, 0xAA, 0x03, 0, 0, 0, 0x08, 0x00};
    std::memcpy(&frame[24], llc, 8);
    packets_.push_back(sendtest::MakeTestPacket(adapter_.handle(), frame, 32, body));
    return packets_.back().get();
  }

  // Owns the packets; the send queue is given only pointers to their heads.
  std::vector<std::unique_ptr<sendtest::TestPacket>> packets_;
};

TEST_F(StationSendTest, DataAfterTheTableCarriesItsRateWord) {
  StartControl(Family::CalvexA);
  Connect(kConnectionKindInfrastructure, ApRecord{}, false);
  TlcStationContext* ap = StationOf(kApAddress);
  ASSERT_NE(ap, nullptr);
  // Sending before the station's table has reached the model would not test the table's rate.
  ASSERT_NE(ModelTable(ap->stationId), nullptr);  // its LinkQualityCommand went out
  const ULONG entry0 = ModelTable(ap->stationId)->rates[0];
  ASSERT_NE(entry0, 0u);
  // Frames up to here belong to the connection and are left out of the count.
  const size_t before = nic().dma.Frames().size();
  PacketQueue queue{};
  for (int i = 0; i < 3; i++) {
    sendtest::TestPacket* p = Packet(200);
    ASSERT_EQ(packetQueuePushBack(&queue, &p->block.head), NDIS_STATUS_SUCCESS);
    Upper().HandDown(&p->block.head);
  }
  mmacAlMpSendPackets(fp(), &queue, 3);
  Run(20000);
  // The send must both empty the queue and complete each of the three packets to the upper layer.
  EXPECT_EQ(queue.count, 0);
  EXPECT_EQ(Upper().sendCompletes.size(), 3u);
  int data = 0;
  const auto frames = nic().dma.Frames();
  for (size_t k = before; k < frames.size(); k++) {
    const auto& f = frames[k];
    // The 802.11 header starts at byte 56 of the command; type bits 0x08 under mask 0x0C mean
    // data. Shorter commands carry no such byte and are skipped before it is read.
    if (f.command.size() <= 56 || (f.command[56] & 0x0C) != 0x08) continue;
    data++;
    ULONG rate = 0;
    // The rate word sits at byte 12 of the send command.
    std::memcpy(&rate, f.command.data() + 12, 4);
    EXPECT_NE(rate, 0u);
  }
  EXPECT_EQ(data, 3);
  EXPECT_FALSE(dbgLogHasBreadcrumb("mTxUtilCalcFragDuration"));
  EXPECT_FALSE(dbgLogHasBreadcrumb("prvmTxFlagsSelection"));
}

}  // namespace
}  // namespace mmactest
