// The connect road by internal commands over the simulated adapter, every MAC type,
// connection kinds 1 (legacy and HT) and 4: what the microcode holds after each step,
// the commands in their order and the answers to the upper MAC.
#include "win_driver/lower_mac/core/tests/mcnct_fixture.h"

namespace mmactest {
namespace {

using sim::ucode::cmd::kAddSta;
using sim::ucode::cmd::kApsd;
using sim::ucode::cmd::kRxOn;
using sim::ucode::cmd::kRxOnAssoc;
using sim::ucode::cmd::kRxOnTiming;

struct RoadCase {
  const char* name;
  Family family;
  ULONG kind;
  bool ht;
  ULONG slots;
};

class ConnectRoadTest : public McnctTest, public ::testing::WithParamInterface<RoadCase> {};

TEST_P(ConnectRoadTest, EachStepLeavesTheMicrocodeConfigured) {
  const RoadCase& c = GetParam();
  Start(c.family);
  const Mac own = OwnAddress();
  // Set-up: RXON with the own address on the default channel, broadcast station on top.
  EXPECT_EQ(ModelRxOn().node, own);
  EXPECT_EQ(ModelRxOn().channel, 11);
  EXPECT_EQ(ModelRxOn().filter, 0x04u);
  EXPECT_EQ(Cs()->state, MCNCT_STATE_UNASSOCIATED);
  ASSERT_EQ(Model().Stations().size(), 1u);
  EXPECT_EQ(Model().Stations().begin()->first, c.slots - 1);
  // Without a diagnostic override (the diagnostic placeholder's -1): antenna B.
  EXPECT_EQ(Model().Stations().begin()->second.rate & 0xC000, kStaRateAntennaB);
  EXPECT_EQ(StatusCount(MMAC_STATUS_PHY_CONFIG_RESP), 0u);

  ApRecord ap;
  ap.ht = c.ht;
  ap.wmm = c.ht;
  ClearRecords();
  if (c.kind == kConnectionKindInfrastructure) {
    ASSERT_EQ(Beacon(MIB_VL_CANDIDATE_BEACON, ap), NDIS_STATUS_SUCCESS);
  }
  const auto join = JoinRequest(c.kind, ap, c.ht);
  ASSERT_EQ(Command(MMAC_CMD_JOIN, join.data(), kJoinRequestLength), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Model().Log(), (std::vector<uint8_t>{kRxOn, kApsd, kAddSta}));
  EXPECT_EQ(ModelRxOn().bssid, ap.bssid);
  EXPECT_EQ(ModelRxOn().channel, ap.channel);
  EXPECT_EQ(ModelRxOn().deviceType, c.kind == kConnectionKindPeer ? 5 : 3);
  EXPECT_EQ(ModelRxOn().flags & 0x5u, 0x5u);
  ASSERT_TRUE(Model().ApsdRecord());
  EXPECT_EQ(Model().ApsdRecord()->words[3], 255u);  // not associated: no U-APSD
  ASSERT_EQ(Model().Stations().size(), 1u);
  EXPECT_EQ(Model().Stations().begin()->first, c.slots - 1);
  EXPECT_EQ(StatusData(MMAC_STATUS_PHY_CONFIG_RESP), (std::vector<std::vector<UCHAR>>{std::vector<UCHAR>(8, 0)}));
  if (c.kind == kConnectionKindInfrastructure) {
    // Beacon-derived fields: short preamble and slot, basic rates 1, 2, 5.5, 11.
    EXPECT_EQ(ModelRxOn().flags & 0x30u, 0x30u);
    EXPECT_EQ(ModelRxOn().cckBasic, 0x0F);
  }

  ClearRecords();
  UCHAR link[kLinkRequestLength];
  std::memcpy(link, ap.bssid.data(), 6);
  link[6] = 1;
  ASSERT_EQ(Command(MMAC_CMD_ADD_LINK, link, sizeof(link)), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Model().Log(), (std::vector<uint8_t>{kAddSta}));
  ASSERT_EQ(Model().Stations().count(0), 1u);
  EXPECT_EQ(Model().Stations().at(0).address, ap.bssid);
  EXPECT_EQ(StatusData(MMAC_STATUS_ADD_LINK_RESP), (std::vector<std::vector<UCHAR>>{{1, 0, 0, 0}}));
  ASSERT_EQ(PostedCount(MMAC_EV_NEW_STATION_ADDED), 1u);
  EXPECT_EQ(std::vector<UCHAR>(Posted()[0].data.begin(), Posted()[0].data.begin() + 6),
            std::vector<UCHAR>(ap.bssid.begin(), ap.bssid.end()));
  const bool htStation = c.ht && c.family != Family::Brisel;
  // HT stations keep their HT rate word; others use the rate word at 1 Mbit/s CCK.
  EXPECT_EQ(Model().Stations().at(0).flags & kStaFlagUseRateWord, htStation ? 0u : kStaFlagUseRateWord);

  ClearRecords();
  const USHORT aid = 5;
  ASSERT_EQ(Command(MMAC_CMD_POST_JOIN, &aid, sizeof(aid)), NDIS_STATUS_SUCCESS);
  // Past Brisel the first associated RXON brings the calibration's default receive chains
  // (MMAC_EV_ANTENNA_STATUS), which the connection service sends as an associated update.
  if (c.family == Family::Brisel) {
    EXPECT_EQ(Model().Log(), (std::vector<uint8_t>{kRxOnTiming, kRxOn, kApsd}));
  } else {
    EXPECT_EQ(Model().Log(), (std::vector<uint8_t>{kRxOnTiming, kRxOn, kApsd, kRxOnAssoc, kApsd}));
  }
  EXPECT_EQ(Cs()->state, MCNCT_STATE_ASSOCIATED);
  EXPECT_EQ(ModelRxOn().filter, 0x24u);
  EXPECT_EQ(ModelRxOn().aid, 5);
  EXPECT_EQ(Model().Stations().size(), 2u);
  const auto& timing = *Model().ContextOf(0).timing;
  EXPECT_EQ(timing.listenInterval, 10);
  if (c.kind == kConnectionKindInfrastructure) {
    const ULONG unit = Ordinal(MIB_BEACON_TIMER_UNIT);
    const ULONG scaled = 100 / ((unit + 100) / unit);
    EXPECT_EQ(timing.beaconInterval, scaled);
    EXPECT_EQ(timing.tsf, ap.timestamp);
    EXPECT_EQ(timing.nextBeaconUs, scaled * 1024 - ap.timestamp % (scaled * 1024));
  } else {
    EXPECT_EQ(timing.beaconInterval, 100);
    EXPECT_EQ(timing.nextBeaconUs, 102400u);
  }
  EXPECT_EQ(StatusCount(MMAC_STATUS_PHY_CONFIG_RESP), 1u);

  // Termination: not associated, the AP gone, the broadcast station back.
  ClearRecords();
  ASSERT_EQ(Command(MMAC_CMD_TERMINATION, nullptr, 0), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Model().Log(), (std::vector<uint8_t>{kRxOn, kApsd, kAddSta}));
  EXPECT_EQ(Cs()->state, MCNCT_STATE_UNASSOCIATED);
  EXPECT_EQ(ModelRxOn().filter, 0x04u);
  ASSERT_EQ(Model().Stations().size(), 1u);
  EXPECT_EQ(Model().Stations().begin()->first, c.slots - 1);
  void* record = nullptr;
  EXPECT_NE(mibStaTblGetExact(mib()->staTable, ap.bssid.data(), 0, &record), NDIS_STATUS_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(
    Road, ConnectRoadTest,
    ::testing::Values(RoadCase{"BriselLegacy", Family::Brisel, 1, false, 25},
                      RoadCase{"TolvarLegacy", Family::Tolvar, 1, false, 32},
                      RoadCase{"TolvarHt", Family::Tolvar, 1, true, 32},
                      RoadCase{"CalvexAHt", Family::CalvexA, 1, true, 16},
                      RoadCase{"CalvexBLegacy", Family::CalvexB, 1, false, 16},
                      RoadCase{"CalvexCHt", Family::CalvexC, 1, true, 16},
                      RoadCase{"BriselKind4", Family::Brisel, 4, false, 25},
                      RoadCase{"CalvexCKind4Ht", Family::CalvexC, 4, true, 16}),
    [](const ::testing::TestParamInfo<RoadCase>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace mmactest
