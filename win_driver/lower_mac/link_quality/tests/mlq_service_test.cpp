// The link-quality service as a whole on the virtual clock: set-up, the daemon, the
// power-save vote, the statistics notification, the link-quality percentage and the
// beacon-notification threshold.
#include <cstring>

#include "win_driver/framework/status.h"
#include "win_driver/lower_mac/core/mpm.h"
#include "win_driver/lower_mac/core/mpm_internal.h"
#include "win_driver/lower_mac/link_quality/tests/mlq_fixture.h"

namespace mmactest {
namespace {

// The voter's number is its bit position in both of the power service's grant masks.
constexpr ULONG kVoterBit = 1u << kMlqPowerSaveVoter;

// Drives the service by preparing its counters or ordinals, running one handler, and reading back
// the ordinals, the service's own state or the power service's grant.
class LqServiceTest : public LqTest {
 protected:
  void Subscriptions() override {
    LqTest::Subscriptions();
    // Recorded under the service's own id, so that tests can count how often set-up was answered.
    Subscribe(MMAC_EV_SETUP_COMPLETE, kLqServiceId, LqRecord);
  }
  // Service ids start at 1 and slots at 0.
  MpmService* Pm() { return reinterpret_cast<MpmService*>(fp()->services->slots[kMpmServiceId - 1]); }

  // Runs the power-save vote with `kbps` of MSDU bytes over the last second.
  void Vote(ULONG kbps, UCHAR highLoadBefore) {
    LinkQualityService* s = Lq();
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    s->load.highLoad = highLoadBefore;
    // System time counts 100 ns units, so 1000 * 10000 of them put the last sample one second
    // back.
    s->load.lastSampleTime = static_cast<ULONG64>(now.QuadPart) - 1000 * 10000ull;
    // The load comes from byte differences: 8000 kbit/s over one second is 1000000 bytes, so the
    // stored count is set that far behind the current one. The receive count is stored as it
    // stands and adds nothing.
    s->load.lastTxBytes = Ordinal(MIB_TX_RETRY_TOTAL) - kbps * 1000 / 8;
    s->load.lastRxBytes = Ordinal(MIB_RX_DEFRAG_COUNT);
    ASSERT_EQ(Handle(mLinkQualEvConsiderPMDisabled, MMAC_EV_CONSIDER_PM_DISABLED), NDIS_STATUS_SUCCESS);
  }
  // The voter's grant as the power service's query answers it (mask A, bytes 4-7).
  bool Granted() {
    // Goes through the OID entry, so it checks what the power service really answers, not what the
    // link-quality service believes it voted.
    EXPECT_EQ(QueryCmd(MMAC_CMD_POWER_MGMT_STATE, std::vector<UCHAR>(kPowerMgmtStateLength)), NDIS_STATUS_SUCCESS);
    ULONG mask = 0;
    std::memcpy(&mask, buffer_.data() + 4, 4);
    return (mask & kVoterBit) != 0;
  }
  // A statistics notification (4-byte head, then `payload` bytes) with per-chain values.
  NDIS_STATUS Statistics(ULONG payload, const ULONG snr[3], const ULONG silence[3]) {
    packet_.assign(4 + payload, 0);
    packet_[0] = StatisticsNotification;
    // A shorter payload gets no chain values, since copying them could run past the end of the
    // packet.
    if (payload >= kStatisticsLength) {
      std::memcpy(packet_.data() + 4 + StatisticsOffset::kChainSnr, snr, 12);
      std::memcpy(packet_.data() + 4 + StatisticsOffset::kChainSilence, silence, 12);
    }
    MmacNotificationRecord record{packet_.data(), static_cast<ULONG>(packet_.size())};
    return Raise(MMAC_EV_UCODE_STATISTICS, &record, sizeof(record));
  }
  // Milliseconds until the daemon's next run (it writes MIB_AVG_TX_PACKETS_PER_SEC), at
  // most `limit`.
  ULONG RunUntilDaemon(ULONG limit) {
    // A marker the daemon's next run overwrites. The clock moves 1 ms at a time, so the answer is
    // exact to 1 ms; without a run it equals `limit`.
    constexpr ULONG kUnset = 0xDEADBEEF;
    SetOrdinal(MIB_AVG_TX_PACKETS_PER_SEC, kUnset);
    ULONG ms = 0;
    while (ms < limit && Ordinal(MIB_AVG_TX_PACKETS_PER_SEC) == kUnset) {
      Run(1000);
      ms++;
    }
    return ms;
  }
  std::vector<UCHAR> packet_;
};

TEST_F(LqServiceTest, DaemonPeriodFollowsTheTransmitRate) {
  const struct {
    ULONG packetsPerSecond;
    ULONG period;
  } cases[] = {{0, 5000}, {1, 5000}, {300, 5000}, {301, 4983}, {1000, 1500}, {60000, 50}, {1500000, 50}};
  // The periods follow 1500000 / rate in milliseconds, kept within 50 to 5000: 301 packets give
  // 4983, while 60000 would give 25 and is raised to 50. No traffic gives the longest period.
  for (const auto& c : cases) EXPECT_EQ(prvmLinkQualDaemonPeriod(c.packetsPerSecond), c.period) << c.packetsPerSecond;

  Start(Family::Tolvar);
  // Armed at set-up with "tptDaemonTimeout" (300 ms); no traffic: the idle period.
  EXPECT_EQ(Lq()->daemonPeriod, 300u);
  EXPECT_LE(RunUntilDaemon(1000), 300u);
  EXPECT_EQ(Lq()->daemonPeriod, 5000u);
  const struct {
    LONG packets;  // counted during the current period
    ULONG average;
    ULONG period;
  } steps[] = {{1500, 300, 5000}, {5000, 1000, 1500}, {90000, 60000, 50}, {0, 0, 5000}};
  for (const auto& step : steps) {
    // Read before the run, because the daemon replaces it with the next period.
    const ULONG period = Lq()->daemonPeriod;
    InterlockedExchangeAdd(&Lq()->txRxStats.txPacketCount, step.packets);
    EXPECT_NEAR(RunUntilDaemon(6000), period, 1);
    EXPECT_EQ(Ordinal(MIB_AVG_TX_PACKETS_PER_SEC), step.average);
    EXPECT_EQ(Lq()->daemonPeriod, step.period);
  }
}

TEST_F(LqServiceTest, LowerThresholdNotBelowTheUpperOneIsThreeQuartersOfIt) {
  registry().SetInt("CpuTptLowerTH", 9000);
  registry().SetInt("CpuTptUpperTH", 8000);
  registry().SetInt("CpuTptEstimationWindow", 1000);
  Start(Family::CalvexA);
  EXPECT_EQ(Lq()->load.upperThreshold, 8000u);
  // The configured 9000 is not below 8000, so 8000 * 3 / 4 = 6000 takes its place.
  EXPECT_EQ(Lq()->load.lowerThreshold, 6000u);
  EXPECT_EQ(Lq()->load.samplingPeriod, 1000u);
}

TEST_F(LqServiceTest, PowerSaveVoteAtTheThresholdsAsThePowerServiceSeesIt) {
  Start(Family::CalvexA);
  // Stops the timed votes, which would take samples of their own between the prepared ones and
  // change the flag.
  ASSERT_EQ(InFlow([](FlowContext* flow) { return cfCancelDelayedEvent(flow, MMAC_EV_CONSIDER_PM_DISABLED); }),
            NDIS_STATUS_SUCCESS);
  EXPECT_TRUE(Granted());
  const struct {
    ULONG kbps;
    UCHAR highLoadBefore;
    bool granted;
    UCHAR highLoadAfter;
  } cases[] = {
      {6000, 0, true, 0},   // at the lower threshold: high load only while already high
      {6000, 1, false, 1},
      {8000, 0, true, 0},   // at the upper threshold with the flag clear: not high load
      {8001, 0, false, 1},
      {7000, 1, false, 1},  // between the thresholds the flag holds
      {5999, 1, true, 0},
  };
  // The two thresholds form a hysteresis: load must exceed 8000 to set the flag but fall below
  // 6000 to clear it, so 7000 keeps whatever was there.
  for (const auto& c : cases) {
    Vote(c.kbps, c.highLoadBefore);
    EXPECT_EQ(Granted(), c.granted) << c.kbps << " " << int(c.highLoadBefore);
    EXPECT_EQ(Lq()->load.highLoad, c.highLoadAfter) << c.kbps;
  }
  // High load while receiving also withdraws the second vote; the receive count restarts.
  SetOrdinal(MIB_RX_MPDU_COUNT, 5);
  Vote(9000, 0);
  // Read from the service directly, as Granted looks at mask A only.
  EXPECT_EQ(Pm()->grantMaskB & kVoterBit, 0u);
  EXPECT_EQ(Ordinal(MIB_RX_MPDU_COUNT), 0u);
  Vote(1000, 0);
  EXPECT_TRUE(Granted());
}

TEST_F(LqServiceTest, SetUpIsAnsweredWhenTheDaemonCannotBeArmed) {
  Start(Family::Tolvar);
  // Drops the completion posted by Start itself, so the counts below begin at zero.
  LqPosted().clear();
  // With timers disallowed the daemon cannot be armed; set-up must still post its completion. The
  // flag is restored before the resume, which runs normally.
  WriteLongRelease(&fp()->timersAllowed, 0);
  const NDIS_STATUS status = Handle(mLinkQualEvSetupResume, MMAC_EV_SETUP);
  WriteLongRelease(&fp()->timersAllowed, 1);
  EXPECT_EQ(status, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(LqPostedCount(MMAC_EV_SETUP_COMPLETE), 1u);
  // Resume shares the set-up handler and posts the same completion event, hence the second count.
  EXPECT_EQ(Handle(mLinkQualEvSetupResume, MMAC_EV_RESUME), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(LqPostedCount(MMAC_EV_SETUP_COMPLETE), 2u);
}

TEST_F(LqServiceTest, SuspendCancelsTheDaemonAndRadioOnArmsIt) {
  Start(Family::Tolvar);
  // Passes the first daemon run at 300 ms, so suspend meets the timer armed by the daemon itself.
  Run(400 * 1000);
  EXPECT_EQ(Handle(mLinkQualEvSuspendRfKill, MMAC_EV_SUSPEND), NDIS_STATUS_SUCCESS);
  EXPECT_TRUE(prvmLinkQualSuspended(Lq()));
  SetOrdinal(MIB_AVG_TX_PACKETS_PER_SEC, 12345);
  // Longer than the longest period of 5000 ms, so an unchanged marker shows that no daemon timer
  // was left.
  Run(6000 * 1000);
  EXPECT_EQ(Ordinal(MIB_AVG_TX_PACKETS_PER_SEC), 12345u);
  EXPECT_EQ(Handle(mLinkQualEvRfOn, MMAC_EV_RADIO_ON), NDIS_STATUS_SUCCESS);
  EXPECT_FALSE(prvmLinkQualSuspended(Lq()));
  // Just over the idle period; without traffic the daemon's run replaces the marker with 0.
  Run(5100 * 1000);
  EXPECT_EQ(Ordinal(MIB_AVG_TX_PACKETS_PER_SEC), 0u);
}

// A daemon copy that was already running when suspend cancelled the timer does not arm it
// again.
TEST_F(LqServiceTest, DaemonRunningAcrossSuspendLeavesNoTimer) {
  Start(Family::Tolvar);
  Run(400 * 1000);
  ASSERT_EQ(Handle(mLinkQualEvSuspendRfKill, MMAC_EV_SUSPEND), NDIS_STATUS_SUCCESS);
  // Called by hand after the suspend, this run stands for the copy already under way. It succeeds
  // but must see the suspended state and not arm the timer.
  EXPECT_EQ(Handle(mLinkQualEvTptMgrDaemon, MMAC_EV_TPT_MGR_DAEMON), NDIS_STATUS_SUCCESS);
  // Set after that run, so only a later one could overwrite it.
  SetOrdinal(MIB_AVG_TX_PACKETS_PER_SEC, 12345);
  Run(6000 * 1000);
  EXPECT_EQ(Ordinal(MIB_AVG_TX_PACKETS_PER_SEC), 12345u);
}

TEST_F(LqServiceTest, StatisticsNotificationKeepsSnrAndSilenceAndAShortOneChangesNothing) {
  Start(Family::CalvexA);
  const ULONG snr[3] = {30, 0, 21}, silence[3] = {0, 40, 44};
  InterlockedExchange(&Lq()->airTime.txAirTime, 1234);
  InterlockedExchange(&Lq()->airTime.rxAirTime, 567);
  ASSERT_EQ(Statistics(kStatisticsLength, snr, silence), NDIS_STATUS_SUCCESS);
  // Chains reading 0 are left out of the averages: (30 + 21) / 2 gives 25 after truncation, and
  // (40 + 44) / 2 gives 42.
  EXPECT_EQ(Ordinal(MIB_AVERAGE_SNR), 25u);
  EXPECT_EQ(Ordinal(MIB_SNR_CHAIN_A), 30u);
  EXPECT_EQ(Ordinal(MIB_SNR_CHAIN_B), 0u);
  EXPECT_EQ(Ordinal(MIB_SNR_CHAIN_C), 21u);
  EXPECT_EQ(Ordinal(MIB_AVERAGE_SILENCE_RSSI), 42u);
  EXPECT_EQ(Ordinal(MIB_TX_AIRTIME), 1234u);
  EXPECT_EQ(Ordinal(MIB_RX_AIRTIME), 567u);
  // Publishing the air time also takes it out of the running counter, so the next notification
  // starts from zero.
  EXPECT_EQ(Lq()->airTime.txAirTime, 0);

  InterlockedExchange(&Lq()->airTime.txAirTime, 99);
  const ULONG other[3] = {7, 7, 7};
  // One byte short is enough for refusal, and it must come before the air time is taken: the 99
  // stays in the counter and the ordinal keeps 1234.
  EXPECT_NE(Statistics(kStatisticsLength - 1, other, other), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Ordinal(MIB_AVERAGE_SNR), 25u);
  EXPECT_EQ(Ordinal(MIB_TX_AIRTIME), 1234u);
  EXPECT_EQ(Lq()->airTime.txAirTime, 99);

  MmacNotificationRecord empty{nullptr, 0};
  EXPECT_EQ(Handle(mLinkQualEvuCodeIndicationStatistics, MMAC_EV_UCODE_STATISTICS, &empty, sizeof(empty)),
            WDRV_STATUS_BAD_ARGUMENT);
  EXPECT_EQ(Handle(mLinkQualEvuCodeIndicationStatistics, MMAC_EV_UCODE_STATISTICS), WDRV_STATUS_BAD_ARGUMENT);
}

TEST_F(LqServiceTest, LinkQualityPercentageByRssiClassAndWeights) {
  Start(Family::CalvexA);
  SetOrdinal(MIB_OPERATIONAL_RATES, 0x0F00FF00 | 0xFF);  // up to 54 Mbit/s
  SetOrdinal(MIB_SUPPORTED_HT_RATES, 0);
  // Sets the inputs of one update, runs it in a flow and returns the resulting percentage. The
  // bad-CRC delta stays 0, so `crcOkDelta` alone decides whether frames were received.
  auto percentage = [&](LONG rssi, ULONG avgPackets, ULONG crcOkDelta) {
    WriteLongRelease(&Lq()->lastRssi, rssi);
    SetOrdinal(MIB_AVG_TX_PACKETS_PER_SEC, avgPackets);
    SetOrdinal(MIB_RX_CRC_BAD_DELTA, 0);
    SetOrdinal(MIB_RX_CRC_OK_DELTA, crcOkDelta);
    EXPECT_EQ(InFlow([&](FlowContext* flow) { return prvmLinkQualOrdinalUpdate(Lq(), flow); }), NDIS_STATUS_SUCCESS);
    return Ordinal(MIB_LINK_QUALITY_PERCENTAGE);
  };
  const struct {
    LONG rssi;
    ULONG percentage;  // the RSSI class under the idle weights (0 and 100)
  } classes[] = {{-74, 60}, {-65, 99}, {-66, 80}, {-89, 10}, {-88, 20}, {-85, 20}, {-84, 40},
                 {-80, 40}, {-79, 60}, {11, 10}, {10, 99}};
  // An average of 9 packets is the last idle value and 10 already counts as traffic, so here the
  // RSSI class alone is the answer.
  for (const auto& c : classes) EXPECT_EQ(percentage(c.rssi, 9, 3), c.percentage) << c.rssi;
  // No received frames in the last receive-delta period: 0.
  EXPECT_EQ(percentage(-50, 9, 0), 0u);
  // Under traffic the reported speed weighs 40 of 100.
  Lq()->linkSpeed.reported = 540000;
  // Full speed gives 40, and the RSSI class 99 at weight 60 gives 59.4, cut to 59.
  EXPECT_EQ(percentage(-50, 10, 3), 40u + 59u);
  Lq()->linkSpeed.reported = 270000;
  // Half of 54 Mbit/s gives 20 of the 40, and class 80 at weight 60 gives 48.
  EXPECT_EQ(percentage(-70, 10, 3), 20u + 48u);
}

TEST_F(LqServiceTest, BeaconThresholdReachesTheModelUnlessTheNicIsBusyAndReturnsAtRadioOn) {
  Start(Family::Tolvar);
  auto threshold = [](ULONG v) {
    std::vector<UCHAR> b(4);
    std::memcpy(b.data(), &v, 4);
    return b;
  };
  SetOrdinal(MIB_NIC_BUSY, 1);
  EXPECT_EQ(SetCmd(MMAC_CMD_BEACON_NOTIFICATION_THRESHOLD, threshold(6)), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Lq()->beaconThreshold, 6u);
  // The set succeeds and the value is stored, but no command goes out while the NIC is busy.
  EXPECT_FALSE(Model().BeaconThresholdCommand().has_value());
  SetOrdinal(MIB_NIC_BUSY, 0);
  EXPECT_EQ(SetCmd(MMAC_CMD_BEACON_NOTIFICATION_THRESHOLD, threshold(9)), NDIS_STATUS_SUCCESS);
  ASSERT_TRUE(Model().BeaconThresholdCommand().has_value());
  EXPECT_EQ(*Model().BeaconThresholdCommand(), 9u);
  // Stored while busy, sent again when the radio comes back.
  SetOrdinal(MIB_NIC_BUSY, 1);
  EXPECT_EQ(SetCmd(MMAC_CMD_BEACON_NOTIFICATION_THRESHOLD, threshold(4)), NDIS_STATUS_SUCCESS);
  // The model still holds the 9, so the later 4 can only come from the radio-on handler.
  EXPECT_EQ(*Model().BeaconThresholdCommand(), 9u);
  SetOrdinal(MIB_NIC_BUSY, 0);
  EXPECT_EQ(Handle(mLinkQualEvRfOn, MMAC_EV_RADIO_ON), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(*Model().BeaconThresholdCommand(), 4u);
  // Only a length of exactly 4 is accepted; a refusal reports the needed length and leaves the
  // stored threshold alone.
  for (size_t length : {0, 3, 5}) {
    EXPECT_EQ(SetCmd(MMAC_CMD_BEACON_NOTIFICATION_THRESHOLD, std::vector<UCHAR>(length)), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(needed_, 4u) << length;
  }
  EXPECT_EQ(Lq()->beaconThreshold, 4u);
}

TEST_F(LqServiceTest, RxonUpdateSetsTheSlotAllowancesAndForgetsTheRssiWhenNotAssociated) {
  Start(Family::CalvexA);
  const struct {
    ULONG flags;
    ULONG filterFlags;
    ULONG ofdm, cck;
    LONG rssiAfter;
  } cases[] = {{0x01, 0x20, 56, 50, -60}, {0x11, 0x20, 34, 28, -60}, {0x00, 0x20, 34, 28, -60}, {0x01, 0x00, 56, 50, 0}};
  for (const auto& c : cases) {
    RxOnParams rxon = Prepared(MIB_VL_RXON);
    rxon.flags = c.flags;
    rxon.filterFlags = c.filterFlags;
    ASSERT_EQ(mibOrdVarLenTblSetLocked(mib(), MIB_VL_RXON, sizeof(rxon), &rxon), NDIS_STATUS_SUCCESS);
    // Set again for each case, so that a kept value and a cleared one can be told apart.
    WriteLongRelease(&Lq()->lastRssi, -60);
    EXPECT_EQ(Handle(mLinkQualEvRxOnUpdated, MMAC_EV_RXON_CMD_UPDATED), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(Lq()->airTime.ofdmAllowance, c.ofdm) << c.flags;
    EXPECT_EQ(Lq()->airTime.cckAllowance, c.cck) << c.flags;
    EXPECT_EQ(Lq()->lastRssi, c.rssiAfter) << c.filterFlags;
  }
}

}  // namespace
}  // namespace mmactest
