// The upper link-quality service on a running adapter: its handlers driven through the
// event manager's subscriptions, the BSS table filled by the test.
#include "win_driver/upper_mac/aux/hlinkq_internal.h"
#include "win_driver/upper_mac/core/hmac_pt.h"
#include "win_driver/upper_mac/core/hrx.h"
#include "win_driver/upper_mac/policy/tests/hpolicy_ndis6_fixture.h"
#include "win_driver/upper_mac/scan_connection/hmfm.h"

namespace hpolicy_test {
namespace {

constexpr ULONG kLq = kLinkQualServiceId;

class LinkQualTest : public PolicyTest {
 public:
  void Begin(std::function<void(ConfigStore&)> registry = nullptr) {
    Start(registry);
    emRegisterHandlerForEvent(c_->upperFp->eventManager, HMAC_EV_BSS_PRIORITY_UPDATED, kDoubleService, RecordUpper);
    Seen::upper.clear();
  }
  HLinkQualService* S() { return linkQualOf(scGetService(c_->upperFp->services, kLq)); }
  NDIS_STATUS Call(ULONG event, const void* data = nullptr, ULONG length = 0) {
    EventHandler h = Handler(event, kLq);
    if (!h) return NDIS_STATUS_FAILURE;
    return InFlow([&](FlowContext* flow) {
      MacEvent e{event, 0, const_cast<void*>(data), length, nullptr};
      return h(scGetService(c_->upperFp->services, kLq), flow, &e);
    });
  }
  bool Subscribed(ULONG event) {
    for (EventSubscription* s = c_->upperFp->eventManager->subscriptions[event]; s; s = s->next)
      if (s->serviceId == kLq) return s->enabled != 0;
    return false;
  }
  BssDescription* Bss(UCHAR last, UCHAR channel = 6, ULONG band = 0) {
    BssDescription* d = Entry(last, "net", band);
    if (d) d->channel = channel;
    return d;
  }
  // A beacon (or another management subtype) from the entry's BSSID at an RSSI in dBm.
  NDIS_STATUS Frame(const BssDescription* d, LONG dbm, UCHAR subtype = 8, USHORT channel = 6) {
    UCHAR frame[24] = {};
    frame[0] = static_cast<UCHAR>(subtype << 4);
    std::memcpy(frame + 16, d->key.bssid, 6);
    HmfmRxInfo info{};
    info.signal = static_cast<UCHAR>(dbm + 95);
    info.channel = channel;
    info.phyFlags = d->key.band == 0 ? 1 : 0;
    const RxMgmtFrameRecord record{&info, frame, sizeof(frame)};
    return Call(HMAC_EV_RX_MGMT_FRAME, &record, sizeof(record));
  }
  void Activate(BssDescription* d) {
    MibLockRequest request{};
    request.bssTable = c_->upperFp->mib->bssTable;
    imibAquireTblLock(c_->upperFp->mib, &request);
    mibBssTblSetActive(request.bssTable, &d->key);
    imibReleaseTblLock(c_->upperFp->mib, &request);
    ASSERT_EQ(Call(HMAC_EV_ASSOCIATION_SUCCESS), NDIS_STATUS_SUCCESS);
  }
  NDIS_STATUS MissedBeacons(ULONG consecutive, ULONG expected, ULONG received) {
    ULONG ntf[5] = {0, consecutive, 0, expected, received};
    StatusEventRecord r{0x600400A2, ntf, sizeof(ntf)};
    return Call(HMAC_EV_MISSED_BEACONS, &r, sizeof(r));
  }
  // Appends an element to the entry's stored beacon body and its list.
  void AddElement(BssDescription* d, std::initializer_list<UCHAR> bytes) {
    UCHAR* at = d->beacon.body + d->beacon.length;
    for (UCHAR b : bytes) d->beacon.body[d->beacon.length++] = b;
    ASSERT_EQ(bssIeAppend(&d->ie.lists[IeKindTable[at[0]]], at), NDIS_STATUS_SUCCESS);
  }
  LONG Throughput(const BssDescription* d) { return d->criterion[MATCHING_ESTIMATED_THROUGHPUT]; }
  LONG SignedOrd(ULONG o) { return static_cast<LONG>(Ord(o)); }
};

TEST_F(LinkQualTest, ReplacesThePlaceholderAndAnswersReset) {
  Begin();
  HLinkQualService* s = S();
  ASSERT_NE(s, nullptr);
  EXPECT_STREQ(s->head.name, "HMAC LINK QUALITY");
  EXPECT_EQ(s->beaconDivisor, 1u);
  EXPECT_EQ(s->channelLoadRule, kChannelLoadRuleOff);
  EXPECT_FALSE(Subscribed(HMAC_EV_MISSED_BEACONS));
  EXPECT_EQ(Call(HMAC_EV_RESET_COMPLETE), NDIS_STATUS_SUCCESS);
  // Another event id than the handler's own.
  EventHandler setup = Handler(HMAC_EV_SETUP_COMPLETE, kLq);
  ASSERT_NE(setup, nullptr);
  const NDIS_STATUS wrong = InFlow([&](FlowContext* flow) {
    MacEvent e{HMAC_EV_HALT, 0, nullptr, 0, nullptr};
    return setup(&s->head, flow, &e);
  });
  EXPECT_EQ(wrong, static_cast<NDIS_STATUS>(0xC0010015));
}

TEST_F(LinkQualTest, NonActiveEntryTakesTheFrameRssiAndLinkQuality) {
  Begin();
  struct Case {
    LONG dbm;
    UCHAR quality;
  } cases[] = {{-30, 99}, {-39, 99}, {-70, 50}, {-95, 8}};
  BssDescription* d = Bss(1);
  ASSERT_NE(d, nullptr);
  for (const Case& c : cases) {
    Seen::upper.clear();
    ASSERT_EQ(Frame(d, c.dbm), NDIS_STATUS_SUCCESS) << c.dbm;
    EXPECT_EQ(d->rssi, c.dbm);
    EXPECT_EQ(d->linkQuality, c.quality) << c.dbm;
    EXPECT_EQ(Ord(MIB_LAST_RSSI_INDEX), static_cast<ULONG>(c.dbm + 95));
    ASSERT_EQ(Seen::Count(Seen::upper, HMAC_EV_BSS_PRIORITY_UPDATED), 1u);
    EXPECT_EQ(std::memcmp(Seen::upper[0].data.data(), &d->key, 48), 0);
  }
  EXPECT_EQ(prvhLinkQualFromRssi(-101), 0);
}

TEST_F(LinkQualTest, EveryEntryOfTheBssidIsUpdatedAndAnotherChannelStopsTheWalk) {
  Begin();
  BssDescription* a = Entry(2, "one");
  BssDescription* b = Entry(2, "two");
  ASSERT_TRUE(a && b);
  a->channel = b->channel = 6;
  ASSERT_EQ(Frame(a, -60), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(a->rssi, -60);
  EXPECT_EQ(b->rssi, -60);
  EXPECT_EQ(Seen::Count(Seen::upper, HMAC_EV_BSS_PRIORITY_UPDATED), 2u);
  // Recorded on another channel than the frame's: nothing changes.
  Seen::upper.clear();
  a->channel = b->channel = 11;
  EXPECT_EQ(Frame(a, -40), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(a->rssi, -60);
  EXPECT_EQ(b->rssi, -60);
  EXPECT_EQ(Seen::Count(Seen::upper, HMAC_EV_BSS_PRIORITY_UPDATED), 0u);
  // An unknown BSSID is no failure.
  BssDescription other{};
  other.key.bssid[0] = 0x42;
  EXPECT_EQ(Frame(&other, -40), NDIS_STATUS_SUCCESS);
}

TEST_F(LinkQualTest, ActiveEntryAveragesFiftySamples) {
  Begin();
  BssDescription* d = Bss(3);
  ASSERT_NE(d, nullptr);
  Activate(d);
  EXPECT_TRUE(Subscribed(HMAC_EV_MISSED_BEACONS));
  ASSERT_EQ(Frame(d, -60), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(d->rssi, -60);  // the first sample is the average
  EXPECT_EQ(SignedOrd(MIB_AVERAGE_RSSI), -60);
  EXPECT_EQ(SignedOrd(MIB_AVERAGE_RSSI_DBM), -60);
  EXPECT_EQ(static_cast<LONG>(Lower(MIB_LINK_AVERAGE_RSSI)), -60);
  for (int i = 0; i < 49; i++) Frame(d, -60);
  ASSERT_EQ(Frame(d, -10), NDIS_STATUS_SUCCESS);  // replaces the oldest of 50
  EXPECT_EQ(d->rssi, -59);                         // (49 × 35 + 85) / 50 = 36 → -59
  EXPECT_EQ(SignedOrd(MIB_AP_LAST_FRAME_RSSI), -10);
  for (int i = 0; i < 49; i++) Frame(d, -10);
  EXPECT_EQ(d->rssi, -10);
  // A new attempt empties the window.
  ASSERT_EQ(Call(HMAC_EV_ATTEMPT_TO_CONNECT), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(SignedOrd(MIB_AVERAGE_RSSI), -95);
  Frame(d, -70);
  EXPECT_EQ(d->rssi, -70);
}

TEST_F(LinkQualTest, MissedBeaconReports) {
  Begin();
  BssDescription* d = Bss(4);
  ASSERT_NE(d, nullptr);
  d->beaconInterval = 2048;  // with the 1,024 timer unit: a divisor of 3
  SetLower(kLqLowerBeaconTimerUnit, 1024);
  Activate(d);
  EXPECT_EQ(S()->beaconDivisor, 3u);
  // No expected beacons: only the consecutive count is kept.
  ASSERT_EQ(MissedBeacons(7, 0, 0), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Ord(MIB_MISSED_BEACONS_IN_A_ROW), 7u);
  EXPECT_EQ(Ord(MIB_EXPECTED_BEACONS_TOTAL), 0u);
  // 30 expected → 10; 5 received: 50 percent.
  Seen::upper.clear();
  ASSERT_EQ(MissedBeacons(2, 30, 5), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Ord(MIB_MISSED_BEACONS_TOTAL), 5u);
  EXPECT_EQ(Ord(MIB_EXPECTED_BEACONS_TOTAL), 10u);
  EXPECT_EQ(Ord(MIB_MISSED_BEACONS_PERCENT), 50u);
  EXPECT_EQ(Ord(MIB_MISSED_BEACON_PERCENT), 50u);
  EXPECT_EQ(Ord(MIB_MISSED_BEACONS_IN_A_ROW), 2u);
  EXPECT_EQ(Seen::Count(Seen::upper, HMAC_EV_BSS_PRIORITY_UPDATED), 1u);
  // More received than the scaled expected count: nothing missed; the window's mean is 25.
  ASSERT_EQ(MissedBeacons(0, 30, 40), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Ord(MIB_MISSED_BEACONS_TOTAL), 5u);
  EXPECT_EQ(Ord(MIB_EXPECTED_BEACONS_TOTAL), 20u);
  EXPECT_EQ(Ord(MIB_MISSED_BEACON_PERCENT), 25u);
  // Termination clears the measures and the connected subscriptions.
  ASSERT_EQ(Call(HMAC_EV_CONNECTION_TERMINATED), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Ord(MIB_MISSED_BEACON_PERCENT), 0u);
  EXPECT_EQ(SignedOrd(MIB_AVERAGE_RSSI), -95);
  EXPECT_EQ(SignedOrd(MIB_AP_LAST_FRAME_RSSI), -95);
  EXPECT_EQ(Ord(MIB_LINK_SNR), 0u);
  EXPECT_FALSE(Subscribed(HMAC_EV_MISSED_BEACONS));
  EXPECT_FALSE(Subscribed(HMAC_EV_CONNECTION_TERMINATED));
  // A data frame after the termination leaves the link's SNR at 0.
  RxPacketInfo packet{};
  packet.phyInfo[0] = 60;
  RxIndicateRecord data{&packet, nullptr, 0};
  EXPECT_EQ(Call(HMAC_EV_RX_DATA_FRAME, &data, sizeof(data)), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Ord(MIB_LINK_SNR), 0u);
}

TEST_F(LinkQualTest, DataFramesGiveTheLinkSnrFromTheSilenceLevel) {
  Begin();
  BssDescription* d = Bss(9);
  ASSERT_NE(d, nullptr);
  Activate(d);
  ASSERT_EQ(S()->perFrameNoise, Lower(kLqLowerMacType) == 0 ? 1 : 0);
  if (S()->perFrameNoise) GTEST_SKIP() << "frames of this generation carry their own noise figure";
  Frame(d, -60);  // the window's mean: index 35
  SetLower(MIB_AVERAGE_SILENCE_RSSI, 20);
  RxPacketInfo packet{};
  packet.phyInfo[0] = 35;
  RxIndicateRecord data{&packet, nullptr, 0};
  ASSERT_EQ(Call(HMAC_EV_RX_DATA_FRAME, &data, sizeof(data)), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Ord(MIB_LINK_SNR), 27u);  // 35 - 20 + 12
  SetLower(MIB_AVERAGE_SILENCE_RSSI, 0);
  Call(HMAC_EV_RX_DATA_FRAME, &data, sizeof(data));
  EXPECT_EQ(Ord(MIB_LINK_SNR), 30u);  // capped
}

TEST_F(LinkQualTest, TimerUnitZeroLeavesTheCountsUnscaled) {
  Begin();
  BssDescription* d = Bss(5);
  ASSERT_NE(d, nullptr);
  d->beaconInterval = 100;
  SetLower(kLqLowerBeaconTimerUnit, 0);
  Activate(d);
  EXPECT_EQ(S()->beaconDivisor, 1u);
  ASSERT_EQ(MissedBeacons(0, 8, 6), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Ord(MIB_EXPECTED_BEACONS_TOTAL), 8u);
  EXPECT_EQ(Ord(MIB_MISSED_BEACON_PERCENT), 25u);
}

TEST_F(LinkQualTest, AssociationWithoutActiveEntryFails) {
  Begin();
  EXPECT_EQ(Call(HMAC_EV_ASSOCIATION_SUCCESS), STATUS_UNSUCCESSFUL);
  EXPECT_FALSE(Subscribed(HMAC_EV_MISSED_BEACONS));
}

// The table's throughput for the entry's RSSI (the RSSI's row, capped by the rate both
// sides have), read from the entry the service itself picks.
ULONG TableThroughput(const BssDescription* d, ULONG ht, ULONG column) {
  const ExpectedTptEntry* e = nullptr;
  utilGetExpectTptEntryByRssi(d->rssi, d->ofdmClass, d->key.band, ht, 0, 0, &e);
  const ExpectedTptEntry* w = nullptr;
  utilGetExpectTptEntryByRate(d->criterion[MATCHING_ESTIMATED_TX_RATE], d->ofdmClass, d->key.band, ht, 0, 0, &w);
  return w ? static_cast<ULONG>(w->throughput[column]) : 0;
}

TEST_F(LinkQualTest, ChannelLoadRuleCutsTheThroughput) {
  Begin([](ConfigStore& r) { r.SetInt("RoamingChannelLoadRule", 40); });
  EXPECT_EQ(S()->channelLoadRule, 40u);
  BssDescription* d = Bss(6, 36, 1);
  ASSERT_NE(d, nullptr);
  d->ofdmClass = 1;
  AddElement(d, {1, 8, 0x8C, 0x12, 0x98, 0x24, 0xB0, 0x48, 0x60, 0x6C});  // 6-54 Mbit/s
  ASSERT_EQ(Frame(d, -50, 8, 36), NDIS_STATUS_SUCCESS);
  const ULONG full = TableThroughput(d, 0, 0);
  ASSERT_GT(full, 0u);
  EXPECT_EQ(d->criterion[MATCHING_ESTIMATED_TX_RATE], 54);
  EXPECT_EQ(Throughput(d), static_cast<LONG>(full - 40 * full / 100));
  // An advertised load of 255 leaves nothing.
  AddElement(d, {11, 5, 3, 0, 255, 0, 0});
  ASSERT_EQ(Frame(d, -50, 8, 36), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Throughput(d), 0);
}

TEST_F(LinkQualTest, LoadIsIgnoredByDefaultAndHtWithoutGreenfieldOrShortGiGetsItsLegacyValue) {
  Begin();
  BssDescription* d = Bss(7, 36, 1);
  ASSERT_NE(d, nullptr);
  AddElement(d, {11, 5, 3, 0, 128, 0, 0});
  d->htPresent = 1;
  d->apHt = {};
  Frame(d, -50, 5, 36);
  const ULONG legacy = TableThroughput(d, 1, 0);
  ASSERT_GT(legacy, 0u);
  EXPECT_EQ(Throughput(d), static_cast<LONG>(legacy));
  d->apHt.greenfield = 1;
  d->apHt.shortGuardInterval = 1;
  Frame(d, -50, 5, 36);
  EXPECT_EQ(Throughput(d), static_cast<LONG>(TableThroughput(d, 1, 5)));
}

TEST_F(LinkQualTest, SignalQualityOfBeaconsAndProbeResponses) {
  Begin();
  BssDescription* d = Bss(8);
  ASSERT_NE(d, nullptr);
  d->signalQuality = 77;
  Frame(d, -60, 8);
  EXPECT_EQ(d->signalQuality, 0);  // no quality fraction, no noise figure
  d->signalQuality = 77;
  Frame(d, -60, 4);  // a probe request keeps it
  EXPECT_EQ(d->signalQuality, 77);
}

}  // namespace
}  // namespace hpolicy_test
