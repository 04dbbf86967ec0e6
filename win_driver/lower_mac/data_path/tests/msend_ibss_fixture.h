// The send road in an IBSS run by the IBSS connection service on the simulated adapter,
// with peer A known from its beacon.
#pragma once

#include "sim/ucode/ibss_model.h"
#include "win_driver/lower_mac/core/tests/micnct_fixture.h"
#include "win_driver/lower_mac/data_path/tests/msend_fixture.h"

namespace sendtest {

using mmactest::kIbssBssid;
using mmactest::kPeerA;

constexpr uint64_t kIntervalUs = 100 * 1024;

class IbssSendTest : public SendRoadTest {
 protected:
  // The IBSS runs, with an announcement window of `atimWindowTu`, and peer A is known
  // from its beacon.
  void UpIbss(ULONG atimWindowTu = 10) {
    registry().SetInt("RecommendedAtimWindow", atimWindowTu);
    Up(false, family_);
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
    StationRateRecord* field = lmtest::SetStationRates(mib()->staTable, info);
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

// The announcement road on MAC types 1, 2 and 3: the awake-set update starts the EDCA
// objects' passes on types 2 and 3 and the access-category rings' on type 1.
class IbssSendTypesTest : public IbssSendTest, public ::testing::WithParamInterface<mmactest::Family> {
 protected:
  void SetUp() override {
    IbssSendTest::SetUp();
    family_ = GetParam();
  }
};

}  // namespace sendtest
