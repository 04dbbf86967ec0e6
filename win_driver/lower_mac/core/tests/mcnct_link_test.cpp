// A link station of an infrastructure connection (a direct-link peer of the BSS): added
// and removed by internal command, and the station record a frame goes to meanwhile.
#include <cstring>

#include "win_driver/lower_mac/aux/mutil.h"
#include "win_driver/lower_mac/core/tests/mcnct_fixture.h"

namespace mmactest {
namespace {

using namespace sim::ucode::cmd;

class McnctLinkTest : public McnctTest {
 protected:
  void SetUp() override {
    McnctTest::SetUp();
    Start(Family::CalvexA);
    Connect(kConnectionKindInfrastructure, ApRecord{}, false);
    ASSERT_EQ(Cs()->state, MCNCT_STATE_ASSOCIATED);
    ClearRecords();
  }
  NDIS_STATUS Link(ULONG oid, const Mac& peer) {
    MmacLinkCommand c{};
    std::memcpy(c.address, peer.data(), 6);
    c.existing = kLinkCommandStation;
    return Command(oid, &c, sizeof(c));
  }
  // The station index the transmit path would queue a data frame on: to `a1` with the
  // DS bits given, address 3 `a3`; -1 when it has no record.
  int IndexFor(UCHAR dsBits, const Mac& a1, const Mac& a3) {
    UCHAR header[24] = {0x08, dsBits};
    std::memcpy(header + 4, a1.data(), 6);
    const Mac own = OwnAddress();
    std::memcpy(header + 10, own.data(), 6);
    std::memcpy(header + 16, a3.data(), 6);
    void* record = nullptr;
    UCHAR index = 0;
    ULONG normal = 0;
    if (mUtilGetStaEntryForFrame(mib()->staTable, mib()->ordTable, header, 0, &record, &index, &normal) !=
            NDIS_STATUS_SUCCESS ||
        !record)
      return -1;
    return index;
  }
  int ModelStationOf(const Mac& address) {
    for (const auto& [number, sta] : Model().Stations())
      if (sta.address == address) return number;
    return -1;
  }
};

constexpr UCHAR kToDs = 0x01;

TEST_F(McnctLinkTest, FramesSentStraightToALinkStationUseItsRecordWhileItExists) {
  // Before the link: everything individual goes to the AP's record.
  EXPECT_EQ(IndexFor(0, kPeerAddress, kApAddress), 0);
  ASSERT_EQ(Link(MMAC_CMD_ADD_LINK, kPeerAddress), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(StatusData(MMAC_STATUS_ADD_LINK_RESP), (std::vector<std::vector<UCHAR>>{{1, 0, 0, 0}}));
  EXPECT_EQ(PostedCount(MMAC_EV_NEW_STATION_ADDED), 1u);
  const int number = ModelStationOf(kPeerAddress);
  ASSERT_GT(number, 0);
  EXPECT_EQ(ModelStationOf(kApAddress), 0);

  // Direct (no DS bit, address 1 the peer, address 3 the BSSID): the link station; through
  // the AP (ToDS, address 1 the BSSID, address 3 the peer): the AP's.
  EXPECT_EQ(IndexFor(0, kPeerAddress, kApAddress), number);
  EXPECT_EQ(IndexFor(kToDs, kApAddress, kPeerAddress), 0);
  // A DS-clear frame to a station with no record of its own still goes to the AP's.
  const Mac other = {0x02, 0, 0, 0, 0, 0x33};
  EXPECT_EQ(IndexFor(0, other, kApAddress), 0);

  ClearRecords();
  ASSERT_EQ(Link(MMAC_CMD_REMOVE_LINK, kPeerAddress), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Model().Log(), (std::vector<uint8_t>{kRemoveSta}));
  EXPECT_EQ(ModelStationOf(kPeerAddress), -1);
  EXPECT_EQ(ModelStationOf(kApAddress), 0);
  EXPECT_EQ(IndexFor(0, kPeerAddress, kApAddress), 0);
  // Removing it again finds no link station.
  EXPECT_EQ(Link(MMAC_CMD_REMOVE_LINK, kPeerAddress), STATUS_UNSUCCESSFUL);
}

TEST_F(McnctLinkTest, ALinkStationAddedAgainKeepsItsNumber) {
  ASSERT_EQ(Link(MMAC_CMD_ADD_LINK, kPeerAddress), NDIS_STATUS_SUCCESS);
  const int number = ModelStationOf(kPeerAddress);
  ASSERT_GT(number, 0);
  ASSERT_EQ(Link(MMAC_CMD_ADD_LINK, kPeerAddress), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(ModelStationOf(kPeerAddress), number);
  EXPECT_EQ(Model().Stations().size(), 3u);  // the AP, the peer, the broadcast station
}

}  // namespace
}  // namespace mmactest
