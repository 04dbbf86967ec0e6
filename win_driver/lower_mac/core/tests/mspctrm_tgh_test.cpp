// Quiet periods and channel switches through the microcode model, the RXON fill, and the
// radar service (IBSS radar RXON, fill marks, thresholds), with the shared handlers.
#include "sim/ucode/spectrum_model.h"
#include "win_driver/lower_mac/core/mmac_ordinals.h"
#include "win_driver/lower_mac/core/mmac_send.h"
#include "win_driver/lower_mac/core/tests/mspctrm_fixture.h"

namespace mmactest {
namespace {

// A beacon time packs a beacon count into the top 10 bits and microseconds within the interval
// into the low 22. One interval is 102400 us, well below the 4194304 that 22 bits can hold, so an
// offset of a few TU never carries into the count.
constexpr ULONG kBeaconShift = 22;  // Tolvar and Calvex: 10 + 22 bits
constexpr ULONG kIntervalUs = 100 * 1024;

// The caller keeps `us` below 1 << 22, because the parts are added and a larger value would raise
// the beacon count. BeaconTime(8, 8168) is 8168 us into the eighth interval.
ULONG BeaconTime(ULONG beacons, ULONG us) { return (beacons << kBeaconShift) + us; }

// A 5 GHz access point; with `ht` it offers 40 MHz with the secondary channel above.
ApRecord Ap52(UCHAR channel, bool ht) {
  ApRecord ap;
  ap.band = 1;
  ap.channel = channel;
  ap.ht = ht;
  ap.wmm = true;
  ap.erp = -1;
  ap.rates = {0x8C, 0x12, 0x98, 0x24, 0xB0, 0x48, 0x60, 0x6C};
  // All eight rates are in the main list, so the extended list is emptied.
  ap.extendedRates.clear();
  return ap;
}

// Requests go in through Set(), Run() lets simulated time pass, and the results are read from two
// sides: the microcode model (Commands(), Clock()) and the driver's own records (Rxon(),
// Spectrum(), Upper()). Most tests start with Associate(), because a switch needs an RXON in force
// and quiet periods need the beacon interval.
class TghTest : public SpectrumTest {
 protected:
  sim::ucode::CommandModel& Commands() { return nic().microcode.commands(); }
  sim::ucode::SpectrumModel& Clock() { return Commands().Spectrum(); }

  // Associated on 5 GHz channel 36 through the connection service, at 40 MHz (extension
  // above) when `ht`: the timing command started the microcode's beacon clock and the
  // post-join's fill gave the service the BSS's beacon interval.
  void Associate(bool ht = true) {
    // The width setting goes into the registry before Start(), so that the adapter comes up with
    // it.
    registry().SetInt("ChannelWidth52", 1);
    Start(Family::CalvexA);
    Connect(kConnectionKindInfrastructure, Ap52(36, ht), ht);
    // A failed ASSERT in this helper leaves only the helper. The calling test carries on, so its
    // later failures may follow from the first one reported here.
    ASSERT_EQ(Cs()->state, MCNCT_STATE_ASSOCIATED);
    ASSERT_EQ(Spectrum()->beaconInterval, 100);
    ASSERT_EQ((Rxon(MIB_VL_RXON_SENT).flags & kRxOnFlagFat) != 0, ht);
    ASSERT_NE(Clock().NowUs(), 0u);
    // Connecting makes upcalls of its own. Clearing them here means that what the tests find in
    // Upper() came from the request under test.
    Upper() = UpperCalls{};
  }
  // The flags of the RXON in force without the bits a switch decides anew.
  ULONG KeptFlags() { return Rxon(MIB_VL_RXON_SENT).flags & ~(kRxOnFlagWidthMask | kRxOnFlagExtensionBelow); }
  // The microcode's beacon time now.
  ULONG Now() {
    // The clock is read once, so that the count and the remainder belong to the same moment. At
    // 250000 us this gives 2 intervals and 45200 us. From 1024 intervals on, the count wraps in
    // its 10 bits.
    const uint64_t us = Clock().NowUs();
    return BeaconTime(static_cast<ULONG>(us / kIntervalUs), static_cast<ULONG>(us % kIntervalUs));
  }
  // Unset bytes stay zero. `offset` asks for the secondary channel: 1 is above, 3 is below, and 0
  // or 2 asks for none. A nonzero `force` lets the request replace a switch that is already
  // pending.
  static std::vector<UCHAR> SwitchRequest(UCHAR channel, ULONG band, UCHAR count, ULONG reference, UCHAR offset = 0,
                                          ULONG force = 0) {
    std::vector<UCHAR> b(kSwitchRequestLength, 0);
    b[kSwitchRequestChannel] = channel;
    b[kSwitchRequestCount] = count;
    b[kSwitchRequestOffset] = offset;
    Put32(b, kSwitchRequestReference, reference);
    Put32(b, kSwitchRequestBand, band);
    Put32(b, kSwitchRequestForce, force);
    return b;
  }
  // `used` is passed separately from the elements, so a test can claim more periods than it
  // supplies. Each element takes eight bytes: a two-byte head, then count and period as bytes and
  // duration and offset as 16-bit values, both in TU.
  static std::vector<UCHAR> QuietRequest(const std::vector<std::array<USHORT, 4>>& elements, ULONG used,
                                         ULONG reference) {
    std::vector<UCHAR> b(kQuietRequestLength, 0);
    for (size_t i = 0; i < elements.size(); i++) {
      const auto& e = elements[i];  // count, period, duration, offset
      b[8 * i] = 40;
      b[8 * i + 1] = 6;
      b[8 * i + 2] = static_cast<UCHAR>(e[0]);
      b[8 * i + 3] = static_cast<UCHAR>(e[1]);
      Put16(b, 8 * i + 4, e[2]);
      Put16(b, 8 * i + 6, e[3]);
    }
    Put32(b, kQuietRequestUsed, used);
    Put32(b, kQuietRequestReference, reference);
    return b;
  }
  // Keeps the order of arrival, so the size gives the number of reported switches and the bytes
  // can be compared entry by entry.
  std::vector<UpperCalls::Status> Switched() {
    std::vector<UpperCalls::Status> out;
    for (const auto& s : Upper().statuses)
      if (s.code == MMAC_STATUS_CHANNEL_SWITCHED) out.push_back(s);
    return out;
  }
};

TEST_F(TghTest, QuietElementsReachTheMicrocodeTimedByTheBeaconInterval) {
  Associate();
  // The reference is a fixed value, not the clock's time, so the expected starts can be worked out
  // by hand. Its 1000 us carry into each start: count 3 and offset 7 give beacon 5 + 3 and 1000 +
  // 7168 = 8168 us.
  const ULONG reference = BeaconTime(5, 1000);
  ASSERT_EQ(Set(MMAC_CMD_QUIET_IE, QuietRequest({{1, 0, 10, 7}, {3, 2, 20, 7}}, 2, reference)), NDIS_STATUS_SUCCESS);
  Run(2000);
  const auto& quiet = Commands().Quiet();
  ASSERT_TRUE(quiet);
  EXPECT_EQ(quiet->count, 2u);
  // 100 TU + 7 TU and 300 TU + 7 TU after the reference beacon.
  EXPECT_EQ(quiet->periods[0].start, BeaconTime(6, 1000 + 7 * 1024));
  EXPECT_EQ(quiet->periods[1].start, BeaconTime(8, 1000 + 7 * 1024));
  EXPECT_EQ(quiet->periods[0].period, 0u);
  // The period is a number of beacon intervals, so 2 goes into the count bits with no
  // microseconds. The first element's period of 0 stays 0.
  EXPECT_EQ(quiet->periods[1].period, BeaconTime(2, 0));
  EXPECT_EQ(quiet->periods[0].duration, 10u * 1024);
  EXPECT_EQ(quiet->periods[1].duration, 20u * 1024);
  // The third slot was not asked for and has to go out as zero.
  EXPECT_EQ(quiet->periods[2].start, 0u);
  // More than three periods would run past the payload: refused, nothing sent.
  const size_t taken = Commands().CommandsTaken();
  // The set request succeeds even though the four periods are refused, so the refusal shows only
  // in the command count below. A wrong length, in contrast, is reported in the status along with
  // the length needed.
  ASSERT_EQ(Set(MMAC_CMD_QUIET_IE, QuietRequest({{1, 0, 10, 7}}, 4, reference)), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Set(MMAC_CMD_QUIET_IE, std::vector<UCHAR>(kQuietRequestLength - 1)), NDIS_STATUS_INVALID_LENGTH);
  EXPECT_EQ(needed_, kQuietRequestLength);
  Run(2000);
  EXPECT_EQ(Commands().CommandsTaken(), taken);
  // The refused request also leaves the service's own record of the two earlier periods alone.
  EXPECT_EQ(Spectrum()->quiet.count, 2u);
}

TEST_F(TghTest, TheSwitchHappensAtItsTimeAndMovesTheRxonAndTheTable) {
  Associate();
  Run(30000);
  const sched::Ticks asked = sched::Now();
  // This is a copy, since the record itself is rewritten when the switch completes.
  const RxOnParams before = Rxon(MIB_VL_RXON_SENT);
  // Channel 1 in band 0 makes this a move from 5 GHz to 2.4 GHz, so the band bits have to follow
  // as well as the channel number.
  ASSERT_EQ(Set(MMAC_CMD_CHANNEL_SWITCH, SwitchRequest(1, 0, 5, Now())), NDIS_STATUS_SUCCESS);
  Run(2000);
  ASSERT_TRUE(Commands().PendingChannelSwitch());
  EXPECT_EQ(Commands().PendingChannelSwitch()->band24, 1);
  // The switch is still pending, so KeptFlags() reads the RXON of channel 36. The new band is
  // therefore not in these flags but in the separate band24 field checked above.
  EXPECT_EQ(Commands().PendingChannelSwitch()->flags, KeptFlags());  // the 40 MHz bits cleared
  EXPECT_EQ(Commands().PendingChannelSwitch()->flags & kRxOnFlagFat, 0u);
  EXPECT_EQ(Commands().PendingChannelSwitch()->filter, before.filterFlags);
  EXPECT_TRUE(Switched().empty());
  // The switch is due 5 * 102400 = 512000 us after the reference. The short run above ends before
  // that, and this one goes past it.
  Run(600000);
  EXPECT_EQ(Clock().SwitchesDone(), 1u);
  // Five beacon intervals after the reference, within the 100 us steps of the clock.
  const sched::Ticks at = Clock().LastSwitchTime() - asked;
  // The time asked was taken just before the request, so the switch may not come earlier than
  // 512000 us after it. The upper bound of 512200 us leaves room for two clock steps.
  EXPECT_GE(at, 5 * 102400 * sched::kTicksPerUs);
  EXPECT_LT(at, (5 * 102400 + 200) * sched::kTicksPerUs);
  EXPECT_EQ(Commands().RxOnOf(0)->channel, 1);
  const RxOnParams active = Rxon(MIB_VL_RXON_SENT);
  EXPECT_EQ(active.channel, 1);
  EXPECT_EQ(active.flags & 1, 1u);
  // The 5 GHz channel left behind needs a passive scan before it is used again.
  EXPECT_EQ(Flags(1, 36) & CHANNEL_FLAG_ACTIVE, 0);
  // Channel 40 was the extension of the 40 MHz channel just left, yet it keeps its active flag:
  // only the primary channel's record changes.
  EXPECT_EQ(Flags(1, 40) & CHANNEL_FLAG_ACTIVE, CHANNEL_FLAG_ACTIVE);
  const auto switched = Switched();
  ASSERT_EQ(switched.size(), 1u);
  EXPECT_EQ(switched[0].bytes, (std::vector<UCHAR>{1, 0, 1, 0, 0, 0, 0, 0}));
  EXPECT_EQ(Spectrum()->switchInProgress, 0u);
  // The prepared RXON moved with it, so the connection's next associated update is taken.
  EXPECT_EQ(Prepared().channel, 1);
  EXPECT_EQ(Prepared().flags & kRxOnFlagBand24, kRxOnFlagBand24);
  nic().microcode.commands().Conn().ClearLog();
  // The update sends the prepared RXON again. Had that record stayed on channel 36, the microcode
  // would be told of the old channel here, so the channel and the association are both checked
  // afterwards.
  EXPECT_EQ(Raise(MMAC_EV_RXON_CMD_UPDATED), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Commands().RxOnOf(0)->channel, 1);
  EXPECT_EQ(Cs()->state, MCNCT_STATE_ASSOCIATED);
}

// Count 50 puts the first switch about 5.12 seconds away, so it is still pending through all three
// requests. The unforced request for 44 returns success but is dropped; the forced one for 48
// replaces the pending 40.
TEST_F(TghTest, APendingSwitchTakesOnlyAForcedRequest) {
  Associate();
  ASSERT_EQ(Set(MMAC_CMD_CHANNEL_SWITCH, SwitchRequest(40, 1, 50, Now())), NDIS_STATUS_SUCCESS);
  Run(2000);
  ASSERT_EQ(Commands().PendingChannelSwitch()->channel, 40);
  ASSERT_EQ(Set(MMAC_CMD_CHANNEL_SWITCH, SwitchRequest(44, 1, 50, Now())), NDIS_STATUS_SUCCESS);
  Run(2000);
  EXPECT_EQ(Commands().PendingChannelSwitch()->channel, 40);
  ASSERT_EQ(Set(MMAC_CMD_CHANNEL_SWITCH, SwitchRequest(48, 1, 50, Now(), 0, 1)), NDIS_STATUS_SUCCESS);
  Run(2000);
  EXPECT_EQ(Commands().PendingChannelSwitch()->channel, 48);
}

// `offset` is the side requested and `bits` the 40 MHz flags expected on top of KeptFlags(). The
// name becomes the test's suffix, so it has to be unique and made of letters, digits or
// underscores.
struct SideCase {
  const char* name;
  UCHAR channel;
  UCHAR offset;
  bool at40;  // the RXON in force runs at 40 MHz
  ULONG bits;
};

class SwitchSideTest : public TghTest, public ::testing::WithParamInterface<SideCase> {};

// The image's 40 MHz records: 36 pairs upwards (side 1), 40 downwards (side 3).
TEST_P(SwitchSideTest, The40MhzSideFollowsTheTableAndTheRxonInForce) {
  const SideCase& c = GetParam();
  Associate(c.at40);
  // The channel record holds 33 entries of 12 bytes for each chain, so chain 2, entry 1 lies (66 +
  // 1) * 12 = 804 bytes into the entries. The value is planted before the request because the
  // command's power table is built from this record.
  Rec(1, c.channel).currentInfo[kChInfoPowerEntries + (2 * 33 + 1) * 12] = 0x5C;  // chain 2, entry 1, value A
  ASSERT_EQ(Set(MMAC_CMD_CHANNEL_SWITCH, SwitchRequest(c.channel, 1, 5, Now(), c.offset)), NDIS_STATUS_SUCCESS);
  Run(2000);
  const auto& pending = Commands().PendingChannelSwitch();
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->flags, KeptFlags() | c.bits);
  EXPECT_EQ(pending->band24, 0);
  EXPECT_EQ(pending->radar, c.channel == 52 ? 1 : 0);
  // The command's table has 26 rows of eight bytes. The planted value is expected in row 1 at the
  // byte of chain 2, index 8 + 2 = 10.
  ASSERT_EQ(pending->powerTable.size(), 208u);
  EXPECT_EQ(pending->powerTable[8 * 1 + 2], 0x5C);
}

// A 40 MHz switch needs three things at once: an offset of 1 or 3, a table record that pairs to
// that side, and an RXON already at 40 MHz. Channel 36 with offset 3 fails on the table, RxonAt20
// on the RXON, and offset 2 on the request; each falls back to 20 MHz instead of being refused.
INSTANTIATE_TEST_SUITE_P(
    Sides, SwitchSideTest,
    ::testing::Values(SideCase{"AboveAllowed", 36, 1, true, kRxOnFlagFat},
                      SideCase{"BelowAllowed", 40, 3, true, kRxOnFlagFat | kRxOnFlagExtensionBelow},
                      SideCase{"BelowNotInTheTable", 36, 3, true, 0}, SideCase{"RxonAt20", 36, 1, false, 0},
                      SideCase{"OffsetTwoIsNone", 36, 2, true, 0}, SideCase{"RadarChannel", 52, 1, true, kRxOnFlagFat}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TghTest, AFailedSwitchIsNotReportedAndDoesNotBlockTheNext) {
  Associate();
  // A nonzero status makes the model report the switch as failed. It still counts in
  // SwitchesDone(), but the channel stays at 36 in both the driver and the microcode.
  Clock().SetSwitchStatus(5);
  ASSERT_EQ(Set(MMAC_CMD_CHANNEL_SWITCH, SwitchRequest(40, 1, 1, Now())), NDIS_STATUS_SUCCESS);
  Run(200000);
  EXPECT_EQ(Clock().SwitchesDone(), 1u);
  EXPECT_TRUE(Switched().empty());
  EXPECT_EQ(Rxon(MIB_VL_RXON_SENT).channel, 36);
  EXPECT_EQ(Commands().RxOnOf(0)->channel, 36);
  EXPECT_EQ(Spectrum()->switchInProgress, 0u);
  Clock().SetSwitchStatus(0);
  // This request is not forced, so it would be dropped if the failed switch had left
  // switchInProgress set.
  ASSERT_EQ(Set(MMAC_CMD_CHANNEL_SWITCH, SwitchRequest(44, 1, 1, Now())), NDIS_STATUS_SUCCESS);
  Run(200000);
  ASSERT_EQ(Switched().size(), 1u);
  EXPECT_EQ(Rxon(MIB_VL_RXON_SENT).channel, 44);
}

TEST_F(TghTest, SwitchRequestsOutsideTheTableOrTooShortSendNothing) {
  Associate();
  const size_t taken = Commands().CommandsTaken();
  // A band or channel that the table does not have still returns success, so only the unchanged
  // command count shows that nothing was sent.
  EXPECT_EQ(Set(MMAC_CMD_CHANNEL_SWITCH, SwitchRequest(40, 2, 1, Now())), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Set(MMAC_CMD_CHANNEL_SWITCH, SwitchRequest(255, 1, 1, Now())), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Set(MMAC_CMD_CHANNEL_SWITCH, std::vector<UCHAR>(kSwitchRequestLength - 1)), NDIS_STATUS_INVALID_LENGTH);
  EXPECT_EQ(needed_, kSwitchRequestLength);
  Run(2000);
  EXPECT_EQ(Commands().CommandsTaken(), taken);
  EXPECT_EQ(Spectrum()->switchInProgress, 0u);
  // Without an RXON in force there is nothing to switch.
  ASSERT_EQ(mibOrdVarLenTblSetLocked(mib(), MIB_VL_RXON_SENT, 0, nullptr), NDIS_STATUS_SUCCESS);
  // The same request would be valid with an RXON in force; it again returns success and sends
  // nothing.
  EXPECT_EQ(Set(MMAC_CMD_CHANNEL_SWITCH, SwitchRequest(40, 1, 1, Now())), NDIS_STATUS_SUCCESS);
  Run(2000);
  EXPECT_EQ(Commands().CommandsTaken(), taken);
}

TEST_F(TghTest, ASwitchThatCannotBeSentLeavesNoSwitchPending) {
  Associate();
  ASSERT_EQ(alonNicConfig(context_.alon, 3, 0x48), STATUS_SUCCESS);  // the NIC stops: commands are refused
  ASSERT_EQ(Set(MMAC_CMD_CHANNEL_SWITCH, SwitchRequest(40, 1, 1, Now())), NDIS_STATUS_SUCCESS);
  // Checked without a Run(): the flag has to be down again by the time the request returns,
  // because no notification will come to clear it and later unforced requests would be dropped.
  EXPECT_EQ(Spectrum()->switchInProgress, 0u);
  EXPECT_TRUE(dbgLogHasBreadcrumb("prvmTGhOidChanSwitch"));
}

TEST_F(TghTest, ANotificationShorterThanItsNoticeChangesNothing) {
  Associate();
  // The flag is set by hand, as though a switch were pending. If a short notice were processed,
  // the flag would be cleared, so its staying at 1 shows that the handler stopped at the length
  // check.
  Spectrum()->switchInProgress = 1;
  UCHAR packet[12] = {0x73, 0, 0, 0, 1, 0, 1, 0, 0, 0, 0, 0};
  // The array holds 12 bytes on every pass; only the length given in the record shrinks, and that
  // is what the handler has to go by.
  for (ULONG length : {0u, 4u, 11u}) {
    const MmacNotificationRecord note{packet, length};
    Post(MMAC_EV_NTF_CHANNEL_SWITCH, &note, sizeof(note));
  }
  EXPECT_EQ(Rxon(MIB_VL_RXON_SENT).channel, 36);
  EXPECT_TRUE(Switched().empty());
  EXPECT_EQ(Spectrum()->switchInProgress, 1u);
}

TEST_F(TghTest, AnUnassociatedRxonFillClearsTheQuietPeriodsAndThePendingSwitch) {
  Associate();
  ASSERT_EQ(Set(MMAC_CMD_QUIET_IE, QuietRequest({{1, 0, 10, 7}}, 1, Now())), NDIS_STATUS_SUCCESS);
  // Count 200 sets the switch more than 20 seconds ahead, so it cannot complete during the test.
  // Only the unassociated fill can then account for the flag being cleared.
  ASSERT_EQ(Set(MMAC_CMD_CHANNEL_SWITCH, SwitchRequest(40, 1, 200, Now())), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(Spectrum()->quiet.count, 1u);
  ASSERT_EQ(Spectrum()->switchInProgress, 1u);
  // Associated: both stay.
  ASSERT_EQ(Post(MMAC_EV_RXON_CMD_FILL), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Spectrum()->quiet.count, 1u);
  // The termination fills the unassociated RXON.
  ASSERT_EQ(Command(MMAC_CMD_TERMINATION, nullptr, 0), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Rxon(MIB_VL_RXON_SENT).filterFlags & kRxOnFilterAssociated, 0u);
  EXPECT_EQ(Spectrum()->quiet.count, 0u);
  EXPECT_EQ(Spectrum()->switchInProgress, 0u);
  EXPECT_EQ(Commands().RxOnOf(0)->flags & kRxOnFlagPollStatistics, kRxOnFlagPollStatistics);
}

// ---- Radar ------------------------------------------------------------------------------
TEST_F(TghTest, IbssRadarDetectionRxonReachesTheMicrocodeThroughTheConnectionService) {
  Start(Family::CalvexA);
  ASSERT_EQ(Cs()->state, MCNCT_STATE_UNASSOCIATED);
  // The adapter starts on 2.4 GHz, which gives the later check that the band bit is gone its
  // meaning.
  ASSERT_EQ(Commands().RxOnOf(0)->flags & kRxOnFlagBand24, kRxOnFlagBand24);
  nic().microcode.commands().Conn().ClearLog();
  std::vector<UCHAR> request(kIbssRadarRequestLength, 0);
  Put32(request, 0, 1);
  Put16(request, 4, 52);
  ASSERT_EQ(Set(MMAC_CMD_IBSS_RADAR_DETECTION, request), NDIS_STATUS_SUCCESS);
  // The request changes the prepared RXON and raises this event once; the connection service
  // answers it by sending the record to the microcode.
  EXPECT_EQ(PostedCount(MMAC_EV_RXON_CMD_UPDATED), 1u);
  Run(2000);
  const RxOnParams prepared = Rxon(MIB_VL_RXON);
  EXPECT_EQ(prepared.channel, 52);
  // Of the three bits masked, only short slot may remain: the band and CCK bits belong to the 2.4
  // GHz RXON that was prepared before.
  EXPECT_EQ(prepared.flags & (kRxOnFlagBand24 | kRxOnFlagCckOnly | kRxOnFlagShortSlot), kRxOnFlagShortSlot);
  EXPECT_EQ(prepared.deviceType, kRxOnDeviceIbss);
  const auto& inForce = Commands().RxOnOf(0);
  ASSERT_TRUE(inForce);
  EXPECT_EQ(inForce->channel, 52);
  EXPECT_EQ(inForce->flags & kRxOnFlagBand24, 0u);
  EXPECT_EQ(inForce->deviceType, kRxOnDeviceIbss);
  EXPECT_EQ(Rxon(MIB_VL_RXON_SENT).channel, 52);
  EXPECT_EQ(Set(MMAC_CMD_IBSS_RADAR_DETECTION, std::vector<UCHAR>(5)), NDIS_STATUS_INVALID_LENGTH);
  // Unlike a channel switch request, an unknown channel is reported as a failure here.
  Put16(request, 4, 255);
  EXPECT_EQ(Set(MMAC_CMD_IBSS_RADAR_DETECTION, request), STATUS_UNSUCCESSFUL);
  // Without a prepared record there is nothing to change.
  ASSERT_EQ(mibOrdVarLenTblSetLocked(mib(), MIB_VL_RXON, 0, nullptr), NDIS_STATUS_SUCCESS);
  Put16(request, 4, 52);
  // Channel 52 was accepted earlier in this test, so the missing record is what makes the request
  // fail.
  EXPECT_EQ(Set(MMAC_CMD_IBSS_RADAR_DETECTION, request), STATUS_UNSUCCESSFUL);
}

struct MarkCase {
  const char* name;
  ULONG mode;
  ULONG kind;
  ULONG band;
  UCHAR channel;
  bool postJoin;  // the connect goes on to the associated RXON
  bool mark;
};

class RadarMarkTest : public TghTest, public ::testing::WithParamInterface<MarkCase> {};

// Counts the breadcrumbs left under the radar check's function name. The ring can still hold marks
// from earlier, so callers subtract a count taken beforehand. That difference holds as long as no
// older mark is overwritten in between.
ULONG MarksInTheRing() {
  static BreadcrumbEntry entries[kBreadcrumbRingSize];
  ULONG position = 0;
  const ULONG n = dbgLogSnapshot(entries, kBreadcrumbRingSize, &position);
  ULONG marks = 0;
  for (ULONG i = 0; i < n; i++) marks += std::string(entries[i].function) == "mRdrRxOnOnRadarChannel" ? 1 : 0;
  return marks;
}

// The fills of the connect road (join unassociated, post-join associated) mark an RXON
// the radar mode asks about, and change no field the radar service reads.
TEST_P(RadarMarkTest, TheRxonFillsOfAConnectMarkByMode) {
  const MarkCase& c = GetParam();
  registry().SetInt("RadarMode", c.mode);
  Start(Family::CalvexA);
  ApRecord ap = c.band == 1 ? Ap52(c.channel, false) : ApRecord{};
  // Set for both bands, because the default record used for 2.4 GHz does not take the case's
  // channel by itself.
  ap.channel = c.channel;
  // Taken after Start(), so that only the fills of the connect below are counted.
  const ULONG before = MarksInTheRing();
  if (c.kind == kConnectionKindInfrastructure) {
    ASSERT_EQ(Beacon(MIB_VL_CANDIDATE_BEACON, ap), NDIS_STATUS_SUCCESS);
  }
  const auto join = JoinRequest(c.kind, ap, 0);
  ASSERT_EQ(Command(MMAC_CMD_JOIN, join.data(), kJoinRequestLength), NDIS_STATUS_SUCCESS);
  if (c.postJoin) {
    UCHAR link[kLinkRequestLength];
    std::memcpy(link, ap.bssid.data(), 6);
    link[6] = 1;
    ASSERT_EQ(Command(MMAC_CMD_ADD_LINK, link, sizeof(link)), NDIS_STATUS_SUCCESS);
    const USHORT aid = 5;
    ASSERT_EQ(Command(MMAC_CMD_POST_JOIN, &aid, sizeof(aid)), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(Rxon(MIB_VL_RXON_SENT).filterFlags & kRxOnFilterAssociated, kRxOnFilterAssociated);
  }
  // With postJoin there are two fills but at most one mark: the join's fill is unassociated and is
  // not marked.
  EXPECT_EQ(MarksInTheRing() - before, c.mark ? 1u : 0u);
  EXPECT_EQ(Commands().RxOnOf(0)->channel, c.channel);
  EXPECT_EQ(Rxon(MIB_VL_RXON).deviceType,
            c.kind == kConnectionKindPeer ? kRxOnDeviceKind4 : kRxOnDeviceInfrastructure);
}

constexpr ULONG kInfra = kConnectionKindInfrastructure;
// Mode 0 marks nothing. Mode 1 marks an associated 5 GHz RXON even on channel 36, but not channel
// 6 and not channel 52 before association. Mode 2 also looks at the channel, marking 52 but not
// 36, and passes over the peer connection's device type.
INSTANTIATE_TEST_SUITE_P(
    Modes, RadarMarkTest,
    ::testing::Values(MarkCase{"ModeZero", 0, kInfra, 1, 52, true, false},
                      MarkCase{"ModeOneAssociated", 1, kInfra, 1, 36, true, true},
                      MarkCase{"ModeOneNotAssociated", 1, kInfra, 1, 52, false, false},
                      MarkCase{"ModeOneOn24", 1, kInfra, 0, 6, true, false},
                      MarkCase{"ModeTwoRadarChannel", 2, kInfra, 1, 52, true, true},
                      MarkCase{"ModeTwoClearChannel", 2, kInfra, 1, 36, true, false},
                      MarkCase{"ModeTwoConnectionKind4", 2, kConnectionKindPeer, 1, 52, true, false}),
    [](const auto& info) { return std::string(info.param.name); });

// A suite of its own, so that it reuses the parameter type and base class while its cases run only
// the IBSS test and not the connect test above.
class IbssRadarMarkTest : public RadarMarkTest {};

// An IBSS RXON (the radar detection's) on radar channel 52 that the post-join associates:
// its fill is marked only when TGhFtrFlags lets IBSS RXONs be considered.
TEST_P(IbssRadarMarkTest, AnAssociatedIbssRxonIsMarkedOnlyWithTheFeature) {
  // The expected mark also decides whether the feature is switched on, since the two go together.
  const bool feature = GetParam().mark;
  registry().SetInt("RadarMode", 2);
  if (feature) registry().SetInt("TGhFtrFlags", 0x4000);
  Start(Family::CalvexA);
  std::vector<UCHAR> request(kIbssRadarRequestLength, 0);
  Put32(request, 0, 1);
  Put16(request, 4, 52);
  ASSERT_EQ(Set(MMAC_CMD_IBSS_RADAR_DETECTION, request), NDIS_STATUS_SUCCESS);
  Run(2000);
  ASSERT_EQ(Commands().RxOnOf(0)->deviceType, kRxOnDeviceIbss);
  const ULONG before = MarksInTheRing();
  const USHORT aid = 5;
  // No join comes first, so the post-join associates the RXON that radar detection prepared, with
  // its IBSS device type and channel 52 intact.
  ASSERT_EQ(Command(MMAC_CMD_POST_JOIN, &aid, sizeof(aid)), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(Rxon(MIB_VL_RXON).filterFlags & kRxOnFilterAssociated, kRxOnFilterAssociated);
  ASSERT_EQ(Rxon(MIB_VL_RXON).deviceType, kRxOnDeviceIbss);
  EXPECT_EQ(MarksInTheRing() - before, feature ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Feature, IbssRadarMarkTest,
                         ::testing::Values(MarkCase{"WithoutFeature", 2, 0, 1, 52, true, false},
                                           MarkCase{"WithFeature", 2, 0, 1, 52, true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Writes each value low byte first: -2 becomes FE FF and 600 becomes 58 02. The cast to USHORT
// before the shift keeps a negative value's sign out of the high byte.
std::vector<UCHAR> Thresholds(std::initializer_list<SHORT> values) {
  std::vector<UCHAR> b;
  for (SHORT v : values) {
    b.push_back(static_cast<UCHAR>(v));
    b.push_back(static_cast<UCHAR>(static_cast<USHORT>(v) >> 8));
  }
  return b;
}

// One table for the whole driver: what one adapter sets, the next one reads.
TEST_F(SpectrumTest, RadarThresholdsStartAtSixAndAreSharedByAdapters) {
  Start(Family::CalvexA);
  // The buffer is filled with EE beforehand, so a byte that the query failed to write would show
  // up in the comparison.
  ASSERT_EQ(Query(OID_SV_RADAR_THRESHOLD, std::vector<UCHAR>(12, 0xEE)), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(buffer_, Thresholds({6, 6, 6, 6, 6, 6}));
  EXPECT_EQ(written_, 12u);
  ASSERT_EQ(Set(OID_SV_RADAR_THRESHOLD, Thresholds({1, -2, 3, 4, 5, 600})), NDIS_STATUS_SUCCESS);
  // Four values make 8 bytes instead of 12. The second adapter's query below also shows that this
  // refused set left the table as it was.
  EXPECT_EQ(Set(OID_SV_RADAR_THRESHOLD, Thresholds({9, 9, 9, 9})), NDIS_STATUS_INVALID_LENGTH);
  EXPECT_EQ(needed_, 12u);
  EXPECT_EQ(written_, 0u);
  Destroy();
  NdisCloseConfiguration(context_.configHandle);
  context_.configHandle = nullptr;
  Start(Family::Tolvar);
  ASSERT_EQ(Query(OID_SV_RADAR_THRESHOLD, std::vector<UCHAR>(12)), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(buffer_, Thresholds({1, -2, 3, 4, 5, 600}));
  // The table outlives the adapter, so the starting values are put back; otherwise a later test in
  // the same process would read the changed ones.
  ASSERT_EQ(Set(OID_SV_RADAR_THRESHOLD, Thresholds({6, 6, 6, 6, 6, 6})), NDIS_STATUS_SUCCESS);
}

// Each failing call passes exactly one null argument, so the status can be tied to it. A null
// event gives STATUS_UNSUCCESSFUL in both handlers tried with one, while a null service gives a
// different status in the ignore handler than in the setup handler.
TEST(SharedHandlers, AnswerOnlyWithTheirArguments) {
  MacService service{};
  MacEvent event{};
  FlowContext* flow = reinterpret_cast<FlowContext*>(&event);  // never used by these paths
  EXPECT_EQ(mmacHandleEvIgnore(&service, flow, &event), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(mmacHandleEvIgnore(&service, flow, nullptr), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(mmacHandleEvIgnore(nullptr, flow, &event), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(mmacHandleEvPostSetupComplete(&service, nullptr, &event), WDRV_STATUS_BAD_ARGUMENT);
  EXPECT_EQ(mUtilHandleEvPostSetupComplete(&service, flow, nullptr), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(utilHandleEvPostSetupComplete(nullptr, flow, &event), WDRV_STATUS_BAD_ARGUMENT);
}

}  // namespace
}  // namespace mmactest
