// The send road in an IBSS with an ATIM window, over the IBSS connection service and the
// microcode's IBSS model: data for a peer waits for the announcement window, goes once the
// who-is-awake notification names the peer, and its completion ends the announcement; a
// failed frame has the peer's power-save flag cleared in the microcode.
#include "win_driver/lower_mac/core/mmac_ordinals.h"
#include "win_driver/lower_mac/data_path/tests/msend_ibss_fixture.h"

namespace {

using namespace sendtest;

INSTANTIATE_TEST_SUITE_P(MacTypes, IbssSendTypesTest,
                         ::testing::Values(mmactest::Family::Tolvar, mmactest::Family::CalvexA,
                                           mmactest::Family::CalvexC),
                         MacTypeName);

// The peer dozes: the frame waits and the ATIM request names the peer; the window's
// who-is-awake keeps it awake, the frame goes, and its completion clears the pending bit
// and empties the request.
TEST_P(IbssSendTypesTest, DataWaitsForTheAnnouncementAndItsCompletionEndsIt) {
  UpIbss();
  Ibss().SetDozing(station_, true);
  Ibss().ClearBeacons();
  const size_t requests = Ibss().AtimRequests();
  TestPacket* p = PeerPacket(1);
  Send({p});
  EXPECT_TRUE(Completions(p).empty()) << "no announcement window has passed";
  EXPECT_TRUE(DataFrames().empty());
  EXPECT_EQ(Ordinal(MIB_IBSS_PS_STATE) & Bit(), Bit());
  EXPECT_EQ(Ibss().AtimStations(), std::vector<uint8_t>{station_});
  EXPECT_EQ(Ibss().AtimRequests(), requests + 1);
  Run(kIntervalUs + 20000);
  ASSERT_FALSE(Ibss().AwakeMasks().empty());
  EXPECT_EQ(Ibss().AwakeMasks().back() & Bit(), Bit()) << "kept awake by the announcement";
  EXPECT_EQ(Completions(p), std::vector<ULONG>{0});
  ASSERT_EQ(peer_.Msdus().size(), 1u);
  EXPECT_EQ(peer_.Msdus()[0].body.back(), 1);
  EXPECT_EQ(Ordinal(MIB_IBSS_PS_STATE) & Bit(), 0u) << "nothing left for the peer";
  EXPECT_TRUE(Ibss().AtimStations().empty()) << "the next request names no one";
  EXPECT_EQ(Ibss().AtimRequests(), requests + 2);
  // The next window leaves the dozing peer out.
  Run(kIntervalUs + 20000);
  EXPECT_EQ(Ibss().AwakeMasks().back() & Bit(), 0u);
}

// After a frame the peer never acknowledged, its power-save flag is cleared in the
// microcode's record with a modify add-station; a delivered frame sends none.
TEST_P(IbssSendTypesTest, AFailedFrameClearsThePeersPowerSaveFlagInTheMicrocode) {
  UpIbss();
  Run(kIntervalUs + 20000);  // a window has passed: the peer is awake
  struct Case {
    const char* name;
    sim::air::AccessPoint::Mode mode;
    ULONG completion;
    bool modify;
  };
  const Case cases[] = {
      {"Delivered", sim::air::AccessPoint::Mode::kAck, 0, false},
      {"NeverAcknowledged", sim::air::AccessPoint::Mode::kNeverAck, static_cast<ULONG>(STATUS_UNSUCCESSFUL), true},
  };
  UCHAR fill = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    peer_.SetMode(c.mode);
    const size_t before = Model().AddStaLog().size();
    TestPacket* p = PeerPacket(fill++);
    Send({p});
    Run(kIntervalUs + 20000);
    EXPECT_EQ(Completions(p), std::vector<ULONG>{c.completion});
    const auto& log = Model().AddStaLog();
    ASSERT_EQ(log.size(), before + (c.modify ? 1 : 0));
    if (!c.modify) continue;
    const sim::ucode::AddSta& a = log.back();
    EXPECT_EQ(a.mode, 1) << "modify";
    EXPECT_EQ(a.station, station_);
    EXPECT_EQ(a.address, kPeerA);
    EXPECT_EQ(a.flagsMask & 0x100u, 0x100u);
    EXPECT_EQ(a.flags & 0x100u, 0u);
  }
}

}  // namespace
