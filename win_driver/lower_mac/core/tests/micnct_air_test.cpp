// The IBSS on the simulated adapter's clock: the beacon every interval with its transmit
// status, the aired beacons as the dissector reads them, the ATIM request and who-is-awake
// in the microcode, suspend.
#include <unistd.h>

#include <string>

#include "sim/air/ibss_peer.h"
#include "sim/air/pcap.h"
#include "sim/air/tshark.h"
#include "win_driver/lower_mac/core/tests/micnct_fixture.h"

namespace mmactest {
namespace {

constexpr uint64_t kIntervalUs = 100 * 1024;

ULONG Number(const std::string& field) {
  if (field == "True") return 1;
  if (field == "False") return 0;
  return field.empty() ? 0 : static_cast<ULONG>(std::stoul(field, nullptr, 0));
}

std::vector<ULONG> g_awakeUpdates;
NDIS_STATUS RecordAwakeUpdate(MacService*, FlowContext*, MacEvent* event) {
  g_awakeUpdates.push_back(event->id);
  return NDIS_STATUS_SUCCESS;
}

class IbssAirTest : public IbssPeerTest {
 protected:
  sim::ucode::IbssModel& Ibss() { return nic().microcode.commands().Ibss(); }
  void Subscriptions() override {
    IbssPeerTest::Subscriptions();
    Subscribe(MMAC_EV_ATIM_AWAKE_UPDATE, 9, RecordAwakeUpdate);
  }
  std::vector<IbssBeaconTxStatus> BeaconStatuses() {
    std::vector<IbssBeaconTxStatus> out;
    for (const auto& d : StatusData(MMAC_STATUS_BEACON_TX_STATUS)) {
      IbssBeaconTxStatus r{};
      if (d.size() >= sizeof(r)) std::memcpy(&r, d.data(), sizeof(r));
      out.push_back(r);
    }
    return out;
  }
  UCHAR StationOf(const Mac& peer) {
    void* record = nullptr;
    EXPECT_EQ(mibStaTblGetExact(mib()->staTable, peer.data(), kMibTypeStationPort, &record), NDIS_STATUS_SUCCESS);
    return record ? static_cast<MmacStationInfo*>(record)->body.stationNumber : 0;
  }
};

TEST_F(IbssAirTest, BeaconGoesEveryIntervalWithItsTransmitStatus) {
  Ibss().ClearBeacons();
  ClearRecords();
  Run(10 * kIntervalUs + 1000);
  const auto& beacons = Ibss().Beacons();
  ASSERT_EQ(beacons.size(), 10u);
  const auto statuses = BeaconStatuses();
  ASSERT_EQ(statuses.size(), beacons.size());
  for (size_t i = 0; i < beacons.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& b = beacons[i];
    EXPECT_EQ(b.tsfUs % kIntervalUs, 0u);
    if (i) {
      EXPECT_EQ(b.tsfUs - beacons[i - 1].tsfUs, kIntervalUs);
      EXPECT_EQ(b.time - beacons[i - 1].time, static_cast<int64_t>(kIntervalUs * sched::kTicksPerUs));
    }
    EXPECT_EQ(b.channel, 6);
    EXPECT_EQ(b.rate & 0xFF, 10u);
    ULONG64 stamp = 0;
    ASSERT_GE(b.frame.size(), 32u);
    std::memcpy(&stamp, b.frame.data() + 24, 8);
    EXPECT_EQ(stamp, b.tsfUs);
    EXPECT_EQ(statuses[i].beaconState, 1u);
    EXPECT_EQ(statuses[i].reserved, 0u);
    EXPECT_EQ(statuses[i].timestamp, b.tsfUs);
  }
  EXPECT_EQ(Ic()->lastBeaconTsf, beacons.back().tsfUs);
  // Termination: the unassociated RXON stops the beacons.
  ASSERT_EQ(Command(MMAC_CMD_TERMINATION, nullptr, 0), NDIS_STATUS_SUCCESS);
  Ibss().ClearBeacons();
  Run(3 * kIntervalUs);
  EXPECT_TRUE(Ibss().Beacons().empty());
}

TEST_F(IbssAirTest, AiredBeaconsDissectCleanlyWithTheirBasicRatesMarked) {
  if (!sim::air::Tshark::Available()) GTEST_SKIP() << "tshark is not installed";
  Ibss().ClearBeacons();
  Run(3 * kIntervalUs + 1000);
  std::vector<std::vector<uint8_t>> frames;
  for (const auto& b : Ibss().Beacons()) frames.push_back(b.frame);
  ASSERT_EQ(frames.size(), 3u);
  const std::string path = "/tmp/micnct_beacons_" + std::to_string(getpid()) + ".pcap";
  ASSERT_TRUE(sim::air::WritePcap(path, frames));
  const auto rows = sim::air::Tshark::Fields(
      path, {"wlan.fc.type_subtype", "wlan.bssid", "wlan.fixed.timestamp", "wlan.fixed.beacon",
             "wlan.fixed.capabilities.ibss", "wlan.supported_rates", "wlan.extended_supported_rates"});
  const auto problems = sim::air::Tshark::Problems(path);
  std::remove(path.c_str());
  for (const auto& p : problems) ADD_FAILURE() << p.severity << ": " << p.text;
  ASSERT_EQ(rows.size(), 3u);
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& r = rows[i];
    EXPECT_EQ(Number(r[0]), 8u);
    EXPECT_EQ(r[1], "02:11:22:33:44:55");
    EXPECT_EQ(std::stoull(r[2], nullptr, 0), Ibss().Beacons()[i].tsfUs);
    EXPECT_EQ(Number(r[4]), 1u);
    // 1, 2 Mbit/s CCK and 6, 9 Mbit/s OFDM basic; the others supported only.
    EXPECT_EQ(r[5], "0x82,0x84,0x0b,0x16");
    EXPECT_EQ(r[6], "0x8c,0x92,0x18,0x24,0x30,0x48,0x60,0x6c");
  }
}

class IbssAtimTest : public IbssAirTest {
 protected:
  void BeforeStart() override {
    g_awakeUpdates.clear();
    registry().SetInt("RecommendedAtimWindow", 10);
  }
};

TEST_F(IbssAtimTest, AtimRequestReachesTheMicrocodeAndWhoIsAwakeFollowsEachWindow) {
  ASSERT_TRUE(Ibss().Timing().has_value());
  EXPECT_EQ(Ibss().Timing()->atimWindowTu, 10);
  ASSERT_EQ(Receive(PeerBeacon(kPeerA)), NDIS_STATUS_SUCCESS);
  const UCHAR station = StationOf(kPeerA);
  ASSERT_GT(station, 0);
  Ibss().SetDozing(station, true);
  // Traffic waits for the peer: the ATIM request names it and keeps it awake. The pending
  // bit stands for traffic no context holds: the transmit service, which clears the bits of
  // idle stations on each who-is-awake, leaves it alone meanwhile.
  SetOrdinal(MIB_QOS_POWER_SAVE_STATE, 1);
  SetOrdinal(MIB_IBSS_PS_STATE, 1u << station);
  ASSERT_EQ(Raise(MMAC_EV_ATIM_REQUEST_UPDATED), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Ibss().AtimStations(), std::vector<uint8_t>{station});
  g_awakeUpdates.clear();
  Run(kIntervalUs + 1000);
  ASSERT_FALSE(Ibss().AwakeMasks().empty());
  const uint32_t mask = Ibss().AwakeMasks().back();
  EXPECT_NE(mask & (1u << station), 0u);
  EXPECT_EQ(Ordinal(MIB_IBSS_AWAKE_MASK), mask);
  EXPECT_EQ(g_awakeUpdates.size(), 1u);  // the mask changed with traffic pending
  // Nothing pending: an empty request, and the dozing peer leaves the mask.
  SetOrdinal(MIB_IBSS_PS_STATE, 0);
  ASSERT_EQ(Raise(MMAC_EV_ATIM_REQUEST_UPDATED), NDIS_STATUS_SUCCESS);
  EXPECT_TRUE(Ibss().AtimStations().empty());
  g_awakeUpdates.clear();
  Run(kIntervalUs + 1000);
  EXPECT_EQ(Ibss().AwakeMasks().back() & (1u << station), 0u);
  EXPECT_EQ(Ordinal(MIB_IBSS_AWAKE_MASK), Ibss().AwakeMasks().back());
  EXPECT_TRUE(g_awakeUpdates.empty());  // no traffic pending: no update for the scheduler
}

TEST_F(IbssAtimTest, SuspendEmptiesTheTableAndSendsAnEmptyAtimRequest) {
  ASSERT_EQ(Receive(PeerBeacon(kPeerA)), NDIS_STATUS_SUCCESS);
  SetOrdinal(MIB_IBSS_PS_STATE, 1u << StationOf(kPeerA));
  ASSERT_EQ(Raise(MMAC_EV_ATIM_REQUEST_UPDATED), NDIS_STATUS_SUCCESS);
  ASSERT_FALSE(Ibss().AtimStations().empty());
  const size_t requests = Ibss().AtimRequests();
  ClearRecords();
  ASSERT_EQ(Raise(MMAC_EV_SUSPEND), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Ic()->state, MICNCT_STATE_IDLE);
  EXPECT_EQ(Ic()->stationCount, 0u);
  EXPECT_FALSE(MibHas(kPeerA));
  EXPECT_EQ(Ordinal(MIB_IBSS_PS_STATE), 0u);
  EXPECT_EQ(Ibss().AtimRequests(), requests + 1);
  EXPECT_TRUE(Ibss().AtimStations().empty());
  EXPECT_TRUE(PhyResponses().empty());
}

// Simulated peers on the medium: the microcode's receiver hears them through the IBSS
// RXON's filter and writes them into the receive ring; the driver's beacons go on the air.
class IbssCellTest : public IbssAirTest {
 protected:
  void SetUp() override {
    IbssAirTest::SetUp();
    nic().receiver.Attach(&medium_);
    cell_ = std::make_unique<sim::air::IbssCell>(medium_);
    Ibss().SetAir([this](uint16_t channel, uint32_t rate, const std::vector<uint8_t>& f) {
      medium_.Send(channel, rate, f);
    });
  }
  void TearDown() override {
    Ibss().SetAir(nullptr);
    cell_.reset();
    nic().receiver.Attach(nullptr);
    IbssAirTest::TearDown();
  }
  static sim::air::IbssPeerConfig Config(const Mac& address) {
    sim::air::IbssPeerConfig c;
    c.address = address;
    c.bssid = kIbssBssid;
    return c;
  }
  sim::air::Medium medium_;
  std::unique_ptr<sim::air::IbssCell> cell_;
};

TEST_F(IbssCellTest, PeersBeaconsAddThemAndTheSilentOneAgesOut) {
  sim::air::IbssPeer& a = cell_->Add(Config(kPeerA));
  sim::air::IbssPeerConfig cb = Config(kPeerB);
  cb.rates = {0x82, 0x84, 0x0B, 0x16, 0x0C, 0x12};
  cb.silentFrom = sched::Now() + 1000000 * sched::kTicksPerUs;
  cell_->Add(cb);
  Run(1000000);
  EXPECT_TRUE(ModelHas(kPeerA));
  EXPECT_TRUE(ModelHas(kPeerB));
  EXPECT_EQ(Ic()->stationCount, 2u);
  auto changes = Changes();
  ASSERT_EQ(changes.size(), 2u);
  for (const auto& c : changes) {
    EXPECT_EQ(c.change, 0u);
    EXPECT_GE(c.bodyLength, 13u);
  }
  void* record = nullptr;
  ASSERT_EQ(mibStaTblGetExact(mib()->staTable, kPeerB.data(), kMibTypeStationPort, &record), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(static_cast<MmacStationInfo*>(record)->legacyRates, 0x0F030000u);  // CCK 1-11, OFDM 6, 9
  // A data frame of a known peer goes up.
  Upper().receives.clear();
  cell_->SendData(a, OwnAddress(), 64);
  Run(2000);
  ASSERT_EQ(Upper().receives.size(), 1u);
  EXPECT_EQ(std::memcmp(Upper().receives[0].frame.data() + 10, kPeerA.data(), 6), 0);
  // B has been silent since 1 s: gone on the 12th ageing tick; A's beacons keep it.
  ClearRecords();
  Run(7000000);
  EXPECT_FALSE(ModelHas(kPeerB));
  EXPECT_FALSE(MibHas(kPeerB));
  EXPECT_TRUE(ModelHas(kPeerA));
  changes = Changes();
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].change, 1u);
  EXPECT_EQ(std::memcmp(changes[0].address, kPeerB.data(), 6), 0);
  // The capture holds both stations' beacons and the peers' own.
  size_t own = 0, fromA = 0;
  const Mac self = OwnAddress();
  for (const auto& f : medium_.Capture()) {
    if (f.bytes.size() < 16 || f.bytes[0] != 0x80) continue;
    own += std::memcmp(f.bytes.data() + 10, self.data(), 6) == 0;
    fromA += std::memcmp(f.bytes.data() + 10, kPeerA.data(), 6) == 0;
  }
  EXPECT_GE(own, 70u);
  EXPECT_GE(fromA, 70u);
}

// The receive service counts a known peer's frames into its station record; the
// enumeration reads them from there.
TEST_F(IbssCellTest, EnumerationCarriesThePeersReceiveCounters) {
  sim::air::IbssPeer& a = cell_->Add(Config(kPeerA));
  Run(5 * kIntervalUs + 1000);
  ASSERT_TRUE(MibHas(kPeerA));
  for (int i = 0; i < 3; ++i) cell_->SendData(a, OwnAddress(), 64);
  Run(2000);
  std::vector<UCHAR> b(16 + 328 * 2, 0);
  b[0] = 0x80;
  b[1] = 1;
  b[2] = 344 & 0xFF;
  b[3] = 344 >> 8;
  ULONG read = 0, needed = 0;
  ASSERT_EQ(mmacAlMpSetInformation(fp(), MMAC_CMD_ENUM_ASSOCIATION_INFO, b.data(), static_cast<ULONG>(b.size()), &read,
                                   &needed),
            NDIS_STATUS_SUCCESS);
  ULONG entries = 0;
  std::memcpy(&entries, b.data() + 4, 4);
  ASSERT_EQ(entries, 1u);
  const UCHAR* e = b.data() + 16;
  ASSERT_EQ(std::memcmp(e, kPeerA.data(), 6), 0);
  ULONG64 txOk = 0, txFailed = 0, rxOk = 0, rxFailed = 0;
  std::memcpy(&txOk, e + 296, 8);
  std::memcpy(&txFailed, e + 304, 8);
  std::memcpy(&rxOk, e + 312, 8);
  std::memcpy(&rxFailed, e + 320, 8);
  // The beacons after the first (which made the peer known) and the three data frames.
  const ULONG64 heard = a.BeaconsSent() - 1 + 3;
  EXPECT_EQ(rxOk, heard);
  EXPECT_EQ(rxFailed, 0u);
  EXPECT_EQ(txOk, 0u);  // nothing sent to the peer
  EXPECT_EQ(txFailed, 0u);
}

TEST_F(IbssCellTest, PeerTheMicrocodeRefusesIsReportedRemovedAfterEachAttempt) {
  Model().RefuseAddStaOf(kPeerB);
  cell_->Add(Config(kPeerA));
  cell_->Add(Config(kPeerB));
  Run(3 * 102400 + 1000);
  EXPECT_TRUE(ModelHas(kPeerA));
  EXPECT_FALSE(ModelHas(kPeerB));
  EXPECT_FALSE(MibHas(kPeerB));
  EXPECT_EQ(Ic()->stationCount, 1u);
  size_t addedA = 0, removedB = 0;
  for (const auto& c : Changes()) {
    if (std::memcmp(c.address, kPeerA.data(), 6) == 0) addedA += c.change == 0;
    if (std::memcmp(c.address, kPeerB.data(), 6) == 0) {
      EXPECT_EQ(c.change, 1u);
      removedB++;
    }
  }
  EXPECT_EQ(addedA, 1u);
  EXPECT_EQ(removedB, 3u);  // each of its beacons is tried again
}

}  // namespace
}  // namespace mmactest
