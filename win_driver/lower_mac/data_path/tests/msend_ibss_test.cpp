// The send road in an IBSS with an ATIM window, over the IBSS connection service and the
// microcode's IBSS model: data for a peer waits for the announcement window, goes once the
// who-is-awake notification names the peer, and its completion ends the announcement; a
// failed frame has the peer's power-save flag cleared in the microcode.
#include "sim/ucode/ibss_model.h"
#include "win_driver/lower_mac/core/mmac_ordinals.h"
#include "win_driver/lower_mac/core/tests/micnct_fixture.h"
#include "win_driver/lower_mac/data_path/tests/msend_fixture.h"

namespace {

using namespace sendtest;
using mmactest::kIbssBssid;
using mmactest::kPeerA;

constexpr uint64_t kIntervalUs = 100 * 1024;

class IbssSendTest : public SendRoadTest {
 protected:
  // The IBSS runs with a 10 TU announcement window and peer A is known from its beacon.
  void UpIbss() {
    registry().SetInt("RecommendedAtimWindow", 10);
    Up(false, mmactest::Family::CalvexB);
    MgmtFrameDescriptor* d = template_.Build(OwnAddress());
    ASSERT_EQ(Command(MMAC_CMD_IBSS_BEACON, d, sizeof(*d)), NDIS_STATUS_SUCCESS);
    mmactest::ApRecord cell;
    cell.bssid = kIbssBssid;
    const auto join = mmactest::JoinRequest(kConnectionKindIbss, cell, 0);
    ASSERT_EQ(Command(MMAC_CMD_JOIN, join.data(), static_cast<ULONG>(join.size())), NDIS_STATUS_SUCCESS);
    const auto beacon = mmactest::PeerBeacon(kPeerA);
    MsduDesc msdu{};
    msdu.data = const_cast<UCHAR*>(beacon.data());
    msdu.length = static_cast<USHORT>(beacon.size());
    MrxMsduEventRecord record{&msdu, 0};
    ASSERT_EQ(Raise(MMAC_EV_RX_MSDU_READY, &record, sizeof(record)), NDIS_STATUS_SUCCESS);
    void* info = nullptr;
    ASSERT_EQ(mibStaTblGetExact(mib()->staTable, kPeerA.data(), kMibTypeStationPort, &info), NDIS_STATUS_SUCCESS);
    station_ = static_cast<MmacStationInfo*>(info)->body.stationNumber;
    ASSERT_GT(station_, 0);
    ASSERT_LT(station_, 14);
    // Link quality is not built: its rates for the peer.
    MibLockRequest request{};
    request.staTable = mib()->staTable;
    imibAquireTblLock(mib(), &request);
    void* field = nullptr;
    if (mibStaTblGetFld(mib()->staTable, kMmacStaFieldRate, info, &field) == NDIS_STATUS_SUCCESS && field)
      *static_cast<StationRateRecord*>(field) = {0, 0, 3, 13};
    imibReleaseTblLock(mib(), &request);
    ASSERT_NE(field, nullptr);
    medium_.Add(6, &peer_);
    Upper().sendCompletes.clear();
  }
  sim::ucode::IbssModel& Ibss() { return nic().microcode.commands().Ibss(); }
  // A data frame of the IBSS to peer A (neither to nor from DS).
  TestPacket* PeerPacket(UCHAR fill) {
    TestPacket* p = Packet(60, fill);
    const auto own = OwnAddress();
    UCHAR* h = p->block.info.headerCopy;
    h[1] = 0x00;
    std::memcpy(h + 4, kPeerA.data(), 6);
    std::memcpy(h + 10, own.data(), 6);
    std::memcpy(h + 16, kIbssBssid.data(), 6);
    std::memcpy(p->va, h, 24);
    return p;
  }
  ULONG Bit() const { return 1u << station_; }

  mmactest::BeaconTemplate template_;
  sim::air::AccessPoint peer_{kPeerA};
  UCHAR station_ = 0;
};

// The peer dozes: the frame waits and the ATIM request names the peer; the window's
// who-is-awake keeps it awake, the frame goes, and its completion clears the pending bit
// and empties the request.
TEST_F(IbssSendTest, DataWaitsForTheAnnouncementAndItsCompletionEndsIt) {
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
TEST_F(IbssSendTest, AFailedFrameClearsThePeersPowerSaveFlagInTheMicrocode) {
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
