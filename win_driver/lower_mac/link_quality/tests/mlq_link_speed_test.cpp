// The link speeds through the lower MAC's OID entry on the virtual clock: the hold of a
// drop, the first frames, the speed after a disassociation and before the first set-up,
// the maximum, the ad hoc and PAN speeds, and the requests' checks.
#include <algorithm>
#include <cstring>

#include "win_driver/framework/status.h"
#include "win_driver/lower_mac/core/mmac_ordinals.h"
#include "win_driver/lower_mac/core/msys.h"
#include "win_driver/lower_mac/link_quality/tests/mlq_station_fixture.h"

namespace mmactest {
namespace {

constexpr RateNFlags kAntA = 1u << kRnfAntennaShift;
constexpr RateNFlags k54 = 3 | kAntA, k48 = 1 | kAntA, k36 = 11 | kAntA, k24 = 9 | kAntA, k6 = 13 | kAntA;

class LinkSpeedTest : public StationControlTest {
 protected:
  // An associated legacy AP past its first frames, with the daemon stopped: its runs
  // release the hold, which the tests then show alone.
  void Up(Family family = Family::CalvexA) {
    StartControl(family);
    Connect(kConnectionKindInfrastructure, ApRecord{}, false);
    ASSERT_NE(StationOf(kApAddress), nullptr);
    // The fixture's join carries no rates: the AP's own, up to 54 Mbit/s.
    StationOf(kApAddress)->calculator.params.legacyRates = 0x0FFF;
    StopDaemon();
    Lq()->txCompletions = 30;
  }
  void StopDaemon() {
    InFlow([](FlowContext* flow) {
      cfCancelDelayedEvent(flow, MMAC_EV_TPT_MGR_DAEMON);
      return NDIS_STATUS_SUCCESS;
    });
  }
  // The u32 answer of `oid` through the OID entry.
  ULONG Query(ULONG oid = OID_GEN_LINK_SPEED) {
    ULONG value = 0, written = 0, needed = 0;
    EXPECT_EQ(mmacAlMpQueryInformation(fp(), oid, &value, sizeof(value), &written, &needed), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(written, 4u);
    return value;
  }
  void Rate(RateNFlags rate) { StationOf(kApAddress)->table.rates[0] = rate; }
  void Later(ULONG ms) { Run(ms * 1000ull); }
  void SetAssociated(bool associated, UCHAR deviceType = 3) {
    RxOnParams rxOn{};
    ASSERT_EQ(mibOrdVarLenTblGetLocked(mib(), MIB_VL_RXON_SENT, sizeof(rxOn), &rxOn), NDIS_STATUS_SUCCESS);
    rxOn.filterFlags = associated ? rxOn.filterFlags | 0x20 : rxOn.filterFlags & ~0x20u;
    rxOn.deviceType = deviceType;
    ASSERT_EQ(mibOrdVarLenTblSetLocked(mib(), MIB_VL_RXON_SENT, sizeof(rxOn), &rxOn), NDIS_STATUS_SUCCESS);
  }
  // A station record of `kind` started with every OFDM rate, its table entry 0 at `rate`.
  TlcStationContext* AddStation(const Mac& address, ULONG kind, RateNFlags rate, ULONG* outIndex = nullptr) {
    UCHAR isNew = 0, index = 0;
    void* record = nullptr;
    EXPECT_EQ(mibStaTblAdd(mib()->staTable, address.data(), 0, kind, &isNew, &record, &index), NDIS_STATUS_SUCCESS);
    TlcStationContext* station = StationAt(index);
    if (!station) return nullptr;
    PeerControlParams params{};
    params.legacyRates = 0xFF;
    rsMgrInitStation(&Lq()->rsMgr, &params, static_cast<UCHAR>(kind), index, station);
    station->table.rates[0] = rate;
    if (outIndex) *outIndex = index;
    return station;
  }
};

// A drop is held back: the answer stays until 5 s after the last change, then becomes the
// best speed of that time; a rise shows at once; a daemon run releases the hold.
TEST_F(LinkSpeedTest, DropIsHeldFiveSecondsThenTheBestSeen) {
  Up();
  Rate(k54);
  EXPECT_EQ(Query(), 540000u);
  Rate(k24);
  EXPECT_EQ(Query(), 540000u);
  Later(4900);
  EXPECT_EQ(Query(), 540000u);
  Later(200);
  // Past 5 s: the best of the time since the last change, which still holds the 54.
  EXPECT_EQ(Query(), 540000u);
  Later(1000);
  Rate(k36);
  EXPECT_EQ(Query(), 540000u);
  Rate(k24);
  Later(4200);
  EXPECT_EQ(Query(), 360000u);  // the best seen: 36 Mbit/s
  Rate(k48);
  EXPECT_EQ(Query(), 480000u);  // a rise at once
  Rate(k24);
  EXPECT_EQ(Query(), 480000u);
  EXPECT_EQ(Handle(mLinkQualEvTptMgrDaemon, MMAC_EV_TPT_MGR_DAEMON, nullptr, 0), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Query(), 240000u);
  // MMAC_CMD_LINK_SPEED answers the same speed.
  EXPECT_EQ(Query(MMAC_CMD_LINK_SPEED), 240000u);
}

TEST_F(LinkSpeedTest, FirstThirtyFramesReportThePeersMaximum) {
  Up();
  Rate(k6);
  for (ULONG completions : {0u, 29u}) {
    Lq()->txCompletions = completions;
    prvmLinkQualReleaseSpeedHold(Lq());
    EXPECT_EQ(Query(), 540000u) << completions;
  }
  Lq()->txCompletions = 30;
  prvmLinkQualReleaseSpeedHold(Lq());
  EXPECT_EQ(Query(), 60000u);
}

// After a disassociation the last speed stays 10 s, then the configuration's maximum (HT
// with one antenna and 40 MHz allowed: 150 Mbit/s); the first associated query ends it.
TEST_F(LinkSpeedTest, AfterADisassociationTheLastSpeedThenTheUnassociatedMaximum) {
  Up();
  Rate(k24);
  EXPECT_EQ(Query(), 240000u);
  SetOrdinal(MIB_HT_MODE, 1);
  SetOrdinal(MIB_CHANNEL_WIDTH_52, 1);
  SetOrdinal(MIB_CHANNEL_WIDTH_24, 0);
  SetOrdinal(MIB_SUPPORTED_RATES, 0x000F00FF);
  SetOrdinal(MIB_HT_SUPPORTED, 0xFF);
  Lq()->txAntennas = 1;
  SetAssociated(false);
  EXPECT_EQ(Query(), 240000u);
  Later(9900);
  EXPECT_EQ(Query(), 240000u);
  Later(200);
  EXPECT_EQ(Query(), 1500000u);
  EXPECT_EQ(Query(MMAC_CMD_MAX_LINK_SPEED), 150000000u);
  // Without HT rates the stored legacy maximum.
  SetOrdinal(MIB_HT_SUPPORTED, 0);
  EXPECT_EQ(Query(MMAC_CMD_MAX_LINK_SPEED), 54000000u);
  // A busy NIC counts as not associated; the first associated query clears the time.
  SetAssociated(true);
  SetOrdinal(MIB_NIC_BUSY, 1);
  Query();
  EXPECT_NE(Lq()->linkSpeed.notAssocSince, ~0ull);
  SetOrdinal(MIB_NIC_BUSY, 0);
  Query();
  EXPECT_EQ(Lq()->linkSpeed.notAssocSince, ~0ull);
}

// A query whose time is earlier than the stored times (a later query took the lock first)
// counts neither the hold nor the disassociation's 10 s as over.
TEST_F(LinkSpeedTest, StoredTimesAheadOfTheQueryAreNotExpired) {
  Up();
  Rate(k54);
  EXPECT_EQ(Query(), 540000u);
  LARGE_INTEGER now;
  KeQuerySystemTime(&now);
  const ULONG64 ahead = static_cast<ULONG64>(now.QuadPart) + 10000;  // 1 ms later
  // A hold that just ended with 24 Mbit/s as the best of the new stretch.
  Rate(k24);
  Lq()->linkSpeed.highestSeen = 240000;
  Lq()->linkSpeed.lastChange = ahead;
  EXPECT_EQ(Query(), 540000u);
  // Not associated: the last speed (24 Mbit/s), not yet the unassociated maximum; no
  // hold to mask it.
  prvmLinkQualReleaseSpeedHold(Lq());
  EXPECT_EQ(Query(), 240000u);
  SetAssociated(false);
  EXPECT_EQ(Query(), 240000u);
  Lq()->linkSpeed.notAssocSince = ahead;
  prvmLinkQualReleaseSpeedHold(Lq());
  EXPECT_EQ(Query(), 240000u);
  EXPECT_EQ(Lq()->linkSpeed.notAssocSince, ahead);
}

// Before the first NIC set-up the registry decides the unassociated maximum.
TEST_F(LinkSpeedTest, BeforeTheFirstSetUpModulationTypeZeroGivesElevenMbit) {
  registry().SetInt("ModulationType", 0);
  StartControl(Family::CalvexA);
  SetOrdinal(MIB_NIC_SETUP_DONE, 0);
  SetOrdinal(MIB_HT_SUPPORTED, 0xFF);
  EXPECT_EQ(Query(), 110000u);
}

TEST_F(LinkSpeedTest, BeforeTheFirstSetUpHtModeZeroGivesTheLegacyMaximum) {
  registry().SetInt("IEEE11nMode", 0);
  StartControl(Family::CalvexA);
  SetOrdinal(MIB_NIC_SETUP_DONE, 0);
  SetOrdinal(MIB_HT_SUPPORTED, 0xFF);
  EXPECT_EQ(Query(), 540000u);
}

TEST_F(LinkSpeedTest, MaximumOfA54MbitLinkIsAnsweredInBitsPerSecond) {
  Up();
  Rate(k6);
  EXPECT_EQ(Query(MMAC_CMD_MAX_LINK_SPEED), 54000000u);
}

// Ad hoc: the largest speed of the main port's individual stations, at most the legacy
// maximum, which also stands for none.
TEST_F(LinkSpeedTest, AdHocTakesTheFastestPeer) {
  Up();
  SetAssociated(true, 4);
  Rate(k24);
  AddStation({0x02, 0, 0, 0, 0, 0x01}, 0, k36);
  AddStation({0x03, 0, 0, 0, 0, 0x02}, 1, k54);  // the PAN port's: not counted
  AddStation({0x01, 0, 0, 0, 0, 0x03}, 0, k48);  // group-addressed: skipped
  prvmLinkQualReleaseSpeedHold(Lq());
  EXPECT_EQ(Query(), 360000u);
  EXPECT_EQ(Query(MMAC_CMD_MAX_LINK_SPEED), 54000000u);
}

// More than 8 clients of the access-point port: the first 8 in table order.
TEST_F(LinkSpeedTest, PanTableHoldsTheFirstEightClients) {
  Up();
  std::vector<std::pair<ULONG, Mac>> clients;
  AddStation({0x01, 0, 0, 0, 0x0A, 0}, 1, k54);  // group-addressed: skipped
  for (UCHAR i = 0; i < 9; i++) {
    const Mac address = {0x02, 0, 0, 0, 0x0A, static_cast<UCHAR>(i + 1)};
    ULONG index = 0;
    ASSERT_NE(AddStation(address, 1, i % 2 ? k24 : k36, &index), nullptr);
    clients.push_back({index, address});
  }
  std::sort(clients.begin(), clients.end());
  std::vector<UCHAR> buffer(132, 0xEE);
  ULONG written = 0, needed = 0;
  ASSERT_EQ(mmacAlMpQueryInformation(fp(), MMAC_CMD_PAN_LINK_SPEED, buffer.data(), 132, &written, &needed),
            NDIS_STATUS_SUCCESS);
  EXPECT_EQ(written, 132u);
  PanLinkSpeedList list;
  std::memcpy(&list, buffer.data(), sizeof(list));
  ASSERT_EQ(list.count, 8u);
  for (ULONG i = 0; i < 8; i++) {
    EXPECT_EQ(std::memcmp(list.entries[i].address, clients[i].second.data(), 6), 0) << i;
    EXPECT_EQ(list.entries[i].reserved, 0u);
    EXPECT_EQ(list.entries[i].linkSpeed, clients[i].second[5] % 2 ? 360000u : 240000u) << i;
    EXPECT_EQ(list.entries[i].maxLinkSpeed, 540000u) << i;
  }
}

// A request without its pointers and a public set are refused before any work; the buffer
// (a method's output) is checked against the answer's length only when the answer is
// written, after the hold is updated, and a short one is left untouched.
TEST_F(LinkSpeedTest, RequestsAreCheckedFirst) {
  Up();
  const struct {
    EventHandler handler;
    ULONG eventId;
    NDIS_STATUS missing;
    ULONG length;
  } handlers[] = {
      {mLinkQualEvLinkSpeed, MMAC_EV_OID_GEN_LINK_SPEED, WDRV_STATUS_BAD_ARGUMENT, 4},
      {mLinkQualEvZwlanLinkSpeed, MMAC_EV_LINK_SPEED, STATUS_UNSUCCESSFUL, 4},
      {mLinkQualEvGetMaxLinkSpeed, MMAC_EV_MAX_LINK_SPEED, STATUS_UNSUCCESSFUL, 4},
      {mLinkQualGetZpanLinkSpeed, MMAC_EV_PAN_LINK_SPEED, STATUS_UNSUCCESSFUL, 132},
  };
  for (const auto& h : handlers) {
    SCOPED_TRACE(h.eventId);
    std::vector<UCHAR> buffer(200, 0xEE);
    ULONG written = 0xFFFF, needed = 0xFFFF, read = 0;
    auto call = [&](USHORT kind, ULONG length, ULONG output, bool withBuffer = true) {
      written = needed = 0xFFFF;
      OidEventRequest r{0, withBuffer ? buffer.data() : nullptr, length, output, &written, &read, &needed, kind, 0, 0};
      return Handle(h.handler, h.eventId, &r, sizeof(r));
    };
    EXPECT_EQ(call(kOidKindPrivateQuery, 200, 0, false), h.missing);
    // MMAC_CMD_LINK_SPEED refuses what its link speed refuses.
    const NDIS_STATUS refused = h.eventId == MMAC_EV_LINK_SPEED ? STATUS_UNSUCCESSFUL : NDIS_STATUS_INVALID_OID;
    EXPECT_EQ(call(kOidKindPublicSet, 200, 0), refused);
    EXPECT_EQ(written, 0u);
    EXPECT_EQ(needed, 0u);
    const NDIS_STATUS shortAnswer = h.eventId == MMAC_EV_LINK_SPEED ? STATUS_UNSUCCESSFUL : NDIS_STATUS_INVALID_LENGTH;
    EXPECT_EQ(call(kOidKindPrivateQuery, h.length - 1, 0), shortAnswer);
    EXPECT_EQ(needed, h.length);
    EXPECT_EQ(buffer[0], 0xEE);
    EXPECT_EQ(call(kOidKindPrivateMethod, 200, h.length - 1), shortAnswer);
    EXPECT_EQ(buffer[0], 0xEE);
    EXPECT_EQ(call(kOidKindPrivateQuery, h.length, 0), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(written, h.length);
  }
}

}  // namespace
}  // namespace mmactest
