// The send road to a link station of the BSS: after MMAC_CMD_ADD_LINK a data frame sent
// straight to the peer (DS bits clear, address 1 the peer, address 3 the BSSID) goes out
// on the peer's station and reaches the peer on the air; frames through the AP stay on
// the AP's.
#include <cstring>

#include "sim/air/dls_peer.h"
#include "sim/ucode/hcmd_decode.h"
#include "win_driver/lower_mac/data_path/tests/msend_fixture.h"

namespace {

using namespace sendtest;

const sim::air::Mac kLinkPeer = {0x02, 0x00, 0x00, 0x00, 0x00, 0x42};

// The second station's link side on the medium.
class LinkPeer : public sim::air::Peer {
 public:
  LinkPeer(sim::air::Medium& medium, const sim::air::Mac& bssid, uint16_t channel)
      : dls(medium, kLinkPeer, bssid, channel, 0x0D) {}
  sim::air::Mac Address() const override { return kLinkPeer; }
  bool Receive(const std::vector<uint8_t>& frame) override { return dls.Take(frame); }
  sim::air::DlsPeer dls;
};

class SendLinkTest : public SendRoadTest {
 protected:
  void TearDown() override {
    medium_.Remove(&link_);
    SendRoadTest::TearDown();
  }
  // A data frame straight to the peer.
  TestPacket* Direct(ULONG body, UCHAR fill) {
    std::vector<uint8_t> frame(24 + 8 + body, fill);
    frame[0] = 0x08;
    frame[1] = 0x00;
    std::memcpy(&frame[4], kLinkPeer.data(), 6);
    const auto own = OwnAddress();
    std::memcpy(&frame[10], own.data(), 6);
    std::memcpy(&frame[16], ap_.bssid.data(), 6);
    frame[22] = frame[23] = 0;
    const uint8_t llc[8] = {0xAA, 0xAA, 0x03, 0, 0, 0, 0x08, 0x00};
    std::memcpy(&frame[24], llc, 8);
    packets_.push_back(MakeTestPacket(adapter_.handle(), frame, 32, body));
    return packets_.back().get();
  }
  // The transmit command's station of a data frame given to the device.
  static int StationOf(const TxDma::Frame& f) {
    auto t = sim::ucode::DecodeTx(sim::ucode::Generation::CalvexA, std::span<const uint8_t>(f.command));
    return t ? t->station : -1;
  }
  // The frame whose 802.11 header (behind the 56-byte command) has the DS bits given.
  static const TxDma::Frame* WithDsBits(const std::vector<TxDma::Frame>& frames, UCHAR bits) {
    for (const auto& f : frames)
      if ((f.command[57] & 0x03) == bits) return &f;
    return nullptr;
  }
  LinkPeer link_{medium_, sim::air::Mac(ap_.bssid), static_cast<uint16_t>(ap_.channel)};
};

TEST_F(SendLinkTest, DirectFramesGoOnThePeersStationAndReachIt) {
  Up();
  medium_.Add(ap_.channel, &link_);
  MmacLinkCommand c{};
  std::memcpy(c.address, kLinkPeer.data(), 6);
  ASSERT_EQ(Command(MMAC_CMD_ADD_LINK, &c, sizeof(c)), NDIS_STATUS_SUCCESS);
  int number = -1;
  for (const auto& [n, sta] : Model().Stations())
    if (sta.address == kLinkPeer) number = n;
  ASSERT_GT(number, 0);

  TestPacket* direct = Direct(80, 0x5A);
  TestPacket* viaAp = Packet(60, 0x33);
  Send({direct, viaAp});
  EXPECT_EQ(Completions(direct), std::vector<ULONG>{0});
  EXPECT_EQ(Completions(viaAp), std::vector<ULONG>{0});
  const auto frames = DataFrames();
  ASSERT_EQ(frames.size(), 2u);
  const TxDma::Frame* straight = WithDsBits(frames, 0);
  const TxDma::Frame* toAp = WithDsBits(frames, 0x01);
  ASSERT_TRUE(straight && toAp);
  EXPECT_EQ(StationOf(*straight), number);
  EXPECT_EQ(StationOf(*toAp), 0);

  const auto taken = link_.dls.DirectTaken();
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(taken[0].frameControl & 0x0300, 0);
  EXPECT_EQ(taken[0].addr1, kLinkPeer);
  EXPECT_EQ(taken[0].addr2, OwnAddress());
  EXPECT_EQ(taken[0].addr3, sim::air::Mac(ap_.bssid));
  EXPECT_EQ(taken[0].frame.size(), 24u + 8 + 80);
  EXPECT_EQ(peer_.Msdus().size(), 1u) << "only the frame through the AP reaches it";
}

}  // namespace
