// The IBSS connection service over the simulated adapter: start, timing, beacon and its
// rate marking, update while joined, termination, kind-1 joins, antenna diversity, peers,
// restores.
#include "win_driver/lower_mac/core/mtpt.h"
#include "win_driver/lower_mac/core/tests/micnct_fixture.h"

namespace mmactest {
namespace {

// Runs a whole start on each family and compares the order of RXON commands, the RXON the
// microcode ended with, the timing, the beacon and the single report to the upper MAC.
TEST_F(IbssTest, StartSendsUnassociatedRxOnTimingAssociatedRxOnAndBeacon) {
  for (Family family : {Family::Brisel, Family::Tolvar, Family::CalvexB}) {
    SCOPED_TRACE(static_cast<int>(family));
    BeaconTemplate t;
    StartIbss(family, t);
    // Past Brisel the associated RXON brings the calibration's default receive chains, and
    // the IBSS manager sends its RXON again with them.
    std::vector<uint8_t> expected = {kRxOn, kRxOnTiming, kRxOn};
    if (family != Family::Brisel) expected = {kRxOn, kRxOnTiming, kRxOn, kRxOnTiming, kRxOn};
    std::vector<uint8_t> rxon;
    // Other commands are left out of the comparison. The short associated update is kept, so one
    // sent in place of a full RXON would fail the test.
    for (uint8_t id : Model().Log())
      if (id == kRxOn || id == kRxOnTiming || id == kRxOnAssoc) rxon.push_back(id);
    EXPECT_EQ(rxon, expected);
    EXPECT_EQ(ModelRxOn().deviceType, kRxOnDeviceIbss);
    EXPECT_EQ(ModelRxOn().bssid, kIbssBssid);
    EXPECT_EQ(ModelRxOn().channel, 6);
    EXPECT_EQ(ModelRxOn().filter & kRxOnFilterAssociated, kRxOnFilterAssociated);
    EXPECT_EQ(ModelRxOn().flags & (kRxOnFlagBand24 | kRxOnFlagShortPreamble),
              kRxOnFlagBand24 | kRxOnFlagShortPreamble);
    EXPECT_EQ(ModelRxOn().cckBasic & 1, 1);
    const auto& timing = Model().ContextOf(0).timing;
    ASSERT_TRUE(timing.has_value());
    EXPECT_EQ(timing->beaconInterval, 100);
    EXPECT_EQ(timing->tsf, 250000u);
    // 250000 us modulo the 102400 us interval is 45200, which leaves 57200 us to the next beacon
    // time.
    EXPECT_EQ(timing->nextBeaconUs, 57200u);
    EXPECT_EQ(timing->listenInterval, 10);
    ASSERT_TRUE(nic().microcode.commands().Beacon().has_value());
    const auto& beacon = *nic().microcode.commands().Beacon();
    EXPECT_EQ(beacon.tx.rate & 0xFF, 10u);  // 1 Mbit/s, the lowest CCK basic rate
    ASSERT_GE(beacon.frame.size(), 36u);
    EXPECT_EQ(beacon.frame[0], 0x80);
    // Basic rates of MIB_OPERATIONAL_RATES (1, 2 and 6, 9 Mbit/s) marked, the others not.
    EXPECT_EQ(BeaconRates(beacon.frame, 1), (std::vector<UCHAR>{0x82, 0x84, 0x0B, 0x16}));
    EXPECT_EQ(BeaconRates(beacon.frame, kIeIdExtendedRates),
              (std::vector<UCHAR>{0x8C, 0x92, 0x18, 0x24, 0x30, 0x48, 0x60, 0x6C}));
    const auto phy = PhyResponses();
    // One response for the whole start, also on the families where the RXON goes out again for the
    // receive chains.
    ASSERT_EQ(phy.size(), 1u);
    EXPECT_EQ(phy[0].status, 0u);
    EXPECT_EQ(phy[0].ended, 0u);
    EXPECT_EQ(Ic()->state, MICNCT_STATE_JOINED);
    // Gives the next family a new adapter. After the last round it leaves a set-up fixture for the
    // framework's own TearDown.
    TearDown();
    SetUp();
  }
}

// The interval under test comes from the join request; the template keeps its 100 TU throughout.
// 1500 TU against a unit of 1024 has to run as 750, and 300 against 200 as 150, while 1023 still
// fits and stays.
TEST_F(IbssTest, TimingHalvesIntervalsAboveTheTimerUnit) {
  struct Case {
    USHORT interval;
    ULONG unit;
    USHORT expected;
  };
  // A unit of 0 runs as 1024; one so small that the interval scales to 0 runs 1 TU.
  for (const Case& c : {Case{100, 1024, 100}, Case{1500, 1024, 750}, Case{1023, 1024, 1023}, Case{0, 1024, 100},
                        Case{300, 200, 150}, Case{100, 0, 100}, Case{1500, 0, 750}, Case{100, 1, 1}, Case{0, 1, 1}}) {
    SCOPED_TRACE(testing::Message() << c.interval << " TU, unit " << c.unit);
    BeaconTemplate t;
    // At timestamp 0 a full interval remains, so the next beacon time is simply the interval in
    // microseconds: 750 TU gives 768000.
    t.timestamp = 0;
    Start(Family::CalvexB);
    // Has to be in place before the join, which is where the timing is worked out.
    SetOrdinal(MIB_BEACON_TIMER_UNIT, c.unit);
    ASSERT_EQ(SendTemplate(t), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(Join(kConnectionKindIbss, c.interval), NDIS_STATUS_SUCCESS);
    const auto& timing = Model().ContextOf(0).timing;
    ASSERT_TRUE(timing.has_value());
    EXPECT_EQ(timing->beaconInterval, c.expected);
    EXPECT_EQ(timing->nextBeaconUs, c.expected * 1024u);
    // The MIB must hold the interval in use, not the one the join asked for.
    EXPECT_EQ(mibOrdTblGet(mib()->ordTable, MIB_BEACON_INTERVAL), c.expected);
    TearDown();
    SetUp();
  }
}

// A new template for a running IBSS has to reach the microcode as an associated update. The timing
// command belongs to the start and must not be sent again.
TEST_F(IbssTest, UpdateWhileJoinedSendsAssociatedUpdateAndBeaconWithoutTiming) {
  BeaconTemplate t;
  StartIbss(Family::CalvexB, t);
  ASSERT_EQ(Ic()->state, MICNCT_STATE_JOINED);
  Model().ClearLog();
  // Taken after the start, so an increase can come only from the template sent below.
  const size_t updates = Model().ContextOf(0).associatedUpdates;
  t.erp = 0x01;  // a non-ERP station present: protection
  ASSERT_EQ(SendTemplate(t), NDIS_STATUS_SUCCESS);
  for (uint8_t id : Model().Log()) EXPECT_NE(id, kRxOnTiming);
  EXPECT_GT(Model().ContextOf(0).associatedUpdates, updates);
  EXPECT_EQ(ModelRxOn().flags & kRxOnFlagProtection, kRxOnFlagProtection);
  EXPECT_EQ(Ic()->state, MICNCT_STATE_JOINED);
  // This is the response of the start, which was not cleared; the update must add none of its own.
  EXPECT_EQ(PhyResponses().size(), 1u);
}

// The template itself is accepted, since the rates are checked when the beacon is built. The join
// then fails, and neither a beacon nor a response may appear.
TEST_F(IbssTest, TemplateRateOutsideOperationalRatesStopsTheBeacon) {
  BeaconTemplate t;
  t.rates = {0x82, 0x84, 0x0B, 0x16, 0x2C};  // 22 Mbit/s is in no rate mask
  Start(Family::CalvexB);
  ASSERT_EQ(SendTemplate(t), NDIS_STATUS_SUCCESS);
  // The return value is how the caller learns of the failure, as no response follows.
  EXPECT_NE(Join(kConnectionKindIbss), NDIS_STATUS_SUCCESS);
  EXPECT_FALSE(nic().microcode.commands().Beacon().has_value());
  EXPECT_TRUE(PhyResponses().empty());
}

TEST_F(IbssTest, TerminationEndsWithPhyConfigResponseEnded) {
  BeaconTemplate t;
  StartIbss(Family::CalvexB, t);
  // Drops the response of the start, so the one counted below belongs to the termination.
  ClearRecords();
  ASSERT_EQ(Command(MMAC_CMD_TERMINATION, nullptr, 0), NDIS_STATUS_SUCCESS);
  const auto phy = PhyResponses();
  ASSERT_EQ(phy.size(), 1u);
  EXPECT_EQ(phy[0].status, 0u);
  EXPECT_EQ(phy[0].ended, 1u);
  EXPECT_EQ(Ic()->state, MICNCT_STATE_IDLE);
  // Ending the IBSS must also take the associated bit out of the RXON the microcode holds.
  EXPECT_EQ(ModelRxOn().filter & kRxOnFilterAssociated, 0u);
  // A second termination finds the IBSS ended and reports nothing.
  ASSERT_EQ(Command(MMAC_CMD_TERMINATION, nullptr, 0), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(PhyResponses().size(), 1u);
}

// Nothing would answer a start or termination the radio gate holds back: each fails.
TEST_F(IbssTest, StartAndTerminationWhileTheRadioIsNotReadyFail) {
  BeaconTemplate t;
  Start(Family::CalvexB);
  ASSERT_EQ(SendTemplate(t), NDIS_STATUS_SUCCESS);
  // The gate is set directly in the service, so the rest of the adapter is still up and the
  // refusal can come from nothing else.
  Ic()->radio = MICNCT_RADIO_OFF;
  ClearRecords();
  EXPECT_NE(Join(kConnectionKindIbss), NDIS_STATUS_SUCCESS);
  EXPECT_TRUE(PhyResponses().empty());
  EXPECT_EQ(Ic()->state, MICNCT_STATE_IDLE);
  // The second half needs a running IBSS, so it begins again on a new adapter with an open gate.
  TearDown();
  SetUp();
  StartIbss(Family::CalvexB, t);
  // Guards the check at the end: without a joined state here, finding the service idle later would
  // prove nothing.
  ASSERT_EQ(Ic()->state, MICNCT_STATE_JOINED);
  Ic()->radio = MICNCT_RADIO_RESETTING;
  ClearRecords();
  // The command fails, yet the service must still go idle. If it stayed joined, the reset's
  // completion would restore a network the upper MAC has ended.
  EXPECT_NE(Command(MMAC_CMD_TERMINATION, nullptr, 0), NDIS_STATUS_SUCCESS);
  EXPECT_TRUE(PhyResponses().empty());
  EXPECT_EQ(Ic()->state, MICNCT_STATE_IDLE);  // no restore brings it back
}

// A network started with beacon interval 0 runs 100 TU and says so in its beacon.
TEST_F(IbssTest, ZeroIntervalTemplateAdvertisesTheRunningInterval) {
  BeaconTemplate t;
  t.interval = 0;
  StartIbss(Family::CalvexB, t, 0);
  const auto& timing = Model().ContextOf(0).timing;
  ASSERT_TRUE(timing.has_value());
  EXPECT_EQ(timing->beaconInterval, 100);
  ASSERT_TRUE(nic().microcode.commands().Beacon().has_value());
  const auto& frame = nic().microcode.commands().Beacon()->frame;
  ASSERT_GE(frame.size(), 36u);
  // The interval sits behind the 24-byte header and the 8-byte timestamp, low byte first.
  EXPECT_EQ(frame[32] | frame[33] << 8, 100);
}

// An infrastructure join passes through the IBSS service too. It must put the two power-save
// ordinals back to their start values and otherwise leave the service idle with no beacon loaded.
TEST_F(IbssTest, KindOneJoinOnlyResetsTheAtimOrdinals) {
  Start(Family::CalvexB);
  // Both ordinals get values other than the expected ones, so the reset to 0 and to all ones is
  // visible.
  SetOrdinal(MIB_IBSS_PS_STATE, 0x6);
  SetOrdinal(MIB_IBSS_AWAKE_MASK, 0x2);
  ApRecord ap;
  ASSERT_EQ(Beacon(MIB_VL_CANDIDATE_BEACON, ap), NDIS_STATUS_SUCCESS);
  const auto join = JoinRequest(kConnectionKindInfrastructure, ap, 0);
  ASSERT_EQ(Command(MMAC_CMD_JOIN, join.data(), static_cast<ULONG>(join.size())), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(mibOrdTblGet(mib()->ordTable, MIB_IBSS_PS_STATE), 0u);
  EXPECT_EQ(mibOrdTblGet(mib()->ordTable, MIB_IBSS_AWAKE_MASK), 0xFFFFFFFFu);
  EXPECT_EQ(Ic()->state, MICNCT_STATE_IDLE);
  EXPECT_FALSE(nic().microcode.commands().Beacon().has_value());
}

TEST_F(IbssTest, ShortJoinIsRefusedWithTheLengthNeeded) {
  Start(Family::CalvexB);
  const auto join = IbssJoin(kConnectionKindIbss);
  ULONG needed = 0;
  // The buffer holds the full request and only the stated length is one short, so the refusal has
  // to rest on the length passed in.
  EXPECT_EQ(Command(MMAC_CMD_JOIN, join.data(), kJoinRequestLength - 1, &needed), NDIS_STATUS_INVALID_LENGTH);
  EXPECT_EQ(needed, kJoinRequestLength);
  EXPECT_EQ(Ic()->state, MICNCT_STATE_IDLE);
}


// Follows one peer from its first beacon on: station in the microcode, report to the upper MAC,
// internal event, then a repeated beacon and one with changed rates.
TEST_F(IbssPeerTest, BeaconAddsItsPeerAndReportsTheChangeWithTheBody) {
  const auto frame = PeerBeacon(kPeerA);
  ASSERT_EQ(Receive(frame), NDIS_STATUS_SUCCESS);
  EXPECT_TRUE(ModelHas(kPeerA));
  const auto changes = Changes();
  ASSERT_EQ(changes.size(), 1u);
  // The count is the number of peers after the change. A change value of 0 is an addition; the
  // removal tests see 1.
  EXPECT_EQ(changes[0].count, 1u);
  EXPECT_EQ(std::memcmp(changes[0].address, kPeerA.data(), 6), 0);
  EXPECT_EQ(changes[0].change, 0u);
  // The report carries all that follows the 24-byte header, fixed fields included: 22 of this
  // frame's 46 bytes.
  ASSERT_EQ(changes[0].bodyLength, frame.size() - 24);
  EXPECT_EQ(std::memcmp(changes[0].body, frame.data() + 24, changes[0].bodyLength), 0);
  EXPECT_EQ(Ic()->stationCount, 1u);
  ASSERT_EQ(PostedCount(MMAC_EV_NEW_STATION_ADDED), 1u);
  for (const auto& e : Posted())
    if (e.id == MMAC_EV_NEW_STATION_ADDED) {
      ASSERT_EQ(e.data.size(), kNewStationEventLength);
      EXPECT_EQ(std::memcmp(e.data.data(), kPeerA.data(), 6), 0);
    }
  // The same beacon again changes nothing; other rates post STATION_UPDATED.
  ASSERT_EQ(Receive(frame), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Changes().size(), 1u);
  EXPECT_EQ(PostedCount(MMAC_EV_STATION_UPDATED), 0u);
  // The added 0x0C is 6 Mbit/s. It turns the peer's rate mask from 0x0F000000 into 0x0F010000, and
  // a changed mask is what posts the update.
  ASSERT_EQ(Receive(PeerBeacon(kPeerA, {0x82, 0x84, 0x0B, 0x16, 0x0C})), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(PostedCount(MMAC_EV_STATION_UPDATED), 1u);
  // The table-wide rates, on the broadcast record, follow the peer's.
  void* record = nullptr;
  ASSERT_EQ(mibStaTblGetExact(mib()->staTable, kPeerA.data(), kMibTypeStationPort, &record), NDIS_STATUS_SUCCESS);
  // The broadcast station's record is the last slot of the table.
  const auto* broadcast =
      static_cast<const MmacStationInfo*>(mibStaTblGetByIdx(mib()->staTable, Ordinal(MIB_STATION_SLOTS) - 1));
  ASSERT_NE(broadcast, nullptr);
  EXPECT_EQ(static_cast<MmacStationInfo*>(record)->legacyRates, 0x0F010000u);
  EXPECT_EQ(broadcast->legacyRates, 0x0F010000u);
}

TEST_F(IbssPeerTest, FramesThatAreNotAPeersBeaconAddNobody) {
  struct Case {
    const char* name;
    std::vector<UCHAR> frame;
    ULONG length;
  };
  // A valid beacon in all but its BSSID, which is the access point's and not that of the IBSS.
  auto otherBss = PeerBeacon(kPeerA, {0x82}, kApAddress);
  auto unknownBasic = PeerBeacon(kPeerA, {0x82, 0xAC});  // 22 Mbit/s basic: not in the rate table
  auto pastEnd = PeerBeacon(kPeerA);
  pastEnd[24 + 12 + 1] = 200;  // the first element runs past the body: the walk stops there
  auto full = PeerBeacon(kPeerA);
  // A length of 0 stands for the whole frame. 23 is one byte short of the header, and 36 ends
  // right after the fixed fields, with no element.
  for (const Case& c : {Case{"header only", full, 23}, Case{"no body", full, 24 + 12},
                        Case{"other BSS", otherBss, 0}, Case{"unknown basic rate", unknownBasic, 0}}) {
    SCOPED_TRACE(c.name);
    // The status is not checked, since these frames may be refused or ignored; what counts is that
    // neither table gains the peer.
    Receive(c.frame, c.length ? c.length : static_cast<ULONG>(c.frame.size()));
    EXPECT_FALSE(MibHas(kPeerA));
    EXPECT_FALSE(ModelHas(kPeerA));
  }
  // Past its end: the rates are not read, the peer gets the band's default basic rates.
  ASSERT_EQ(Receive(pastEnd), NDIS_STATUS_SUCCESS);
  ASSERT_TRUE(MibHas(kPeerA));
  void* record = nullptr;
  mibStaTblGetExact(mib()->staTable, kPeerA.data(), kMibTypeStationPort, &record);
  // Two of the four CCK bits that a beacon with readable rates sets, as in 0x0F000000.
  EXPECT_EQ(static_cast<MmacStationInfo*>(record)->legacyRates, 0x03000000u);
}

// Ageing counts daemon ticks since the last frame from a peer. A stays silent and goes on tick 12,
// while B, heard after tick 6, has aged six ticks by then.
TEST_F(IbssPeerTest, SilentPeerGoesOnTheTwelfthTick) {
  ASSERT_EQ(Receive(PeerBeacon(kPeerA)), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(Receive(PeerBeacon(kPeerB)), NDIS_STATUS_SUCCESS);
  ClearRecords();
  for (int tick = 1; tick <= 11; ++tick) {
    ASSERT_EQ(Raise(MMAC_EV_STATION_TABLE_DAEMON), NDIS_STATUS_SUCCESS);
    if (tick == 6) {  // B sends a data frame: its ageing starts again
      auto data = PeerBeacon(kPeerB);
      // Only the frame control byte changes. The transmitter address is still B's, so a data frame
      // must restart the ageing just as a beacon does.
      data[0] = 0x08;
      ASSERT_EQ(Receive(data), NDIS_STATUS_SUCCESS);
    }
  }
  // Eleven silent ticks are still within the limit, which fixes the boundary from below.
  EXPECT_TRUE(ModelHas(kPeerA));
  EXPECT_TRUE(Changes().empty());
  ASSERT_EQ(Raise(MMAC_EV_STATION_TABLE_DAEMON), NDIS_STATUS_SUCCESS);
  EXPECT_FALSE(ModelHas(kPeerA));
  EXPECT_FALSE(MibHas(kPeerA));
  EXPECT_TRUE(ModelHas(kPeerB));
  const auto changes = Changes();
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].change, 1u);
  EXPECT_EQ(changes[0].count, 1u);
  // A removal has no beacon behind it, so its report carries no body.
  EXPECT_EQ(changes[0].bodyLength, 0u);
}

// Each removal's completion names its own peer, also when several go on one tick.
TEST_F(IbssPeerTest, PeersSilentTogetherAreEachReportedRemovedOnce) {
  ASSERT_EQ(Receive(PeerBeacon(kPeerA)), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(Receive(PeerBeacon(kPeerB)), NDIS_STATUS_SUCCESS);
  ClearRecords();
  for (int tick = 1; tick <= 12; ++tick) ASSERT_EQ(Raise(MMAC_EV_STATION_TABLE_DAEMON), NDIS_STATUS_SUCCESS);
  // Lets the completions of both removals arrive before the reports are counted.
  Run(2000);
  EXPECT_FALSE(ModelHas(kPeerA));
  EXPECT_FALSE(ModelHas(kPeerB));
  const auto changes = Changes();
  ASSERT_EQ(changes.size(), 2u);
  size_t a = 0, b = 0;
  for (const auto& c : changes) {
    EXPECT_EQ(c.change, 1u);
    // Reports are matched by address and not by position, so the order of the two removals is left
    // open. Two reports naming the same peer would fail one of the sums.
    a += std::memcmp(c.address, kPeerA.data(), 6) == 0;
    b += std::memcmp(c.address, kPeerB.data(), 6) == 0;
  }
  EXPECT_EQ(a, 1u);
  EXPECT_EQ(b, 1u);
  // The count falls as the removals complete, so the last report shows an empty table.
  EXPECT_EQ(changes.back().count, 0u);
  EXPECT_EQ(Ic()->stationCount, 0u);
}

// A listed peer that is present loses its MIB record, while the microcode keeps the station and
// the upper MAC hears nothing. One that is not yet present is kept out when its beacon arrives.
TEST_F(IbssPeerTest, ExcludedListKeepsPeersOutAndRemovesPresentOnesFromTheMibOnly) {
  ASSERT_EQ(Receive(PeerBeacon(kPeerA)), NDIS_STATUS_SUCCESS);
  ClearRecords();
  ASSERT_EQ(Excluded({kPeerA, kPeerB}), NDIS_STATUS_SUCCESS);
  EXPECT_FALSE(MibHas(kPeerA));
  EXPECT_TRUE(ModelHas(kPeerA));  // no command
  EXPECT_TRUE(Changes().empty());
  // A beacon from an excluded peer is ignored without an error, so the status is still success.
  ASSERT_EQ(Receive(PeerBeacon(kPeerB)), NDIS_STATUS_SUCCESS);
  EXPECT_FALSE(MibHas(kPeerB));
  EXPECT_FALSE(ModelHas(kPeerB));
}

TEST_F(IbssPeerTest, ExcludedListLengthIsCheckedWithoutWrapping) {
  ULONG needed = 0;
  // Two addresses need 12 + 6 x 2 = 24 bytes and the cut leaves 23.
  EXPECT_EQ(Excluded({kPeerA, kPeerB}, &needed, 2, 1), NDIS_STATUS_INVALID_LENGTH);
  EXPECT_EQ(needed, 24u);
  // 12 + 6 x 0x2AAAAAAB is 2 in 32 bits: a 14-byte buffer must not pass.
  EXPECT_EQ(Excluded({}, &needed, 0x2AAAAAABu, 0), NDIS_STATUS_INVALID_LENGTH);
  // A is on the first refused list, so its admission shows that a refused command left no
  // exclusion behind.
  ASSERT_EQ(Receive(PeerBeacon(kPeerA)), NDIS_STATUS_SUCCESS);
  EXPECT_TRUE(MibHas(kPeerA));
}

// The peer gets its record first and the microcode's refusal arrives later. The failure path has
// to delete the record, report a removal and clear the power-save bit of that one station.
TEST_F(IbssPeerTest, RefusedAddClearsThePeersOwnAtimBitAndReportsRemoval) {
  Model().RefuseNext(sim::ucode::cmd::kAddSta, 1);
  // Every bit but bit 0 is set, so clearing a bit too many, or the wrong one, shows in the masks
  // below.
  SetOrdinal(MIB_IBSS_PS_STATE, 0xFFFFFFFE);
  // Succeeds although the command will be refused, because the answer comes only with the
  // completion.
  ASSERT_EQ(Receive(PeerBeacon(kPeerA)), NDIS_STATUS_SUCCESS);
  Run(2000);
  const auto changes = Changes();
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].change, 1u);
  // The refused peer was not counted, so the count stays at 0.
  EXPECT_EQ(changes[0].count, 0u);
  EXPECT_FALSE(MibHas(kPeerA));
  const ULONG ps = mibOrdTblGet(mib()->ordTable, MIB_IBSS_PS_STATE);
  EXPECT_EQ(ps & 1u, 0u);            // bit 0 was never set and belongs to no peer
  EXPECT_EQ(ps & 0x2u, 0u);          // the refused peer's own bit (its index is 1)
  EXPECT_EQ(ps & 0xFFFFFFFCu, 0xFFFFFFFCu);
}

// The radio goes off while a peer's add-station is queued: its completion finds the
// record gone and counts nobody.
TEST_F(IbssPeerTest, AddCompletionAfterTheRecordWentCountsNobody) {
  const auto frame = PeerBeacon(kPeerA);
  // Built by hand instead of through Receive, so both events can be posted from one flow. The
  // frame and the descriptor are locals and have to live until the flow has run.
  MsduDesc msdu{};
  msdu.data = const_cast<UCHAR*>(frame.data());
  msdu.length = static_cast<USHORT>(frame.size());
  MrxMsduEventRecord record{&msdu, 0};
  ASSERT_EQ(InFlow([&](FlowContext* flow) {
              NDIS_STATUS st = cfCreateAndPostEvent(flow, MMAC_EV_RX_MSDU_READY, 0, &record, sizeof(record));
              // Posted directly behind the beacon, and only if that post succeeded, so the record
              // is deleted while the add-station answer is still outstanding.
              return st ? st : cfCreateAndPostEvent(flow, MMAC_EV_RADIO_OFF, 0, nullptr, 0);
            }),
            NDIS_STATUS_SUCCESS);
  Run(2000);
  EXPECT_FALSE(MibHas(kPeerA));
  EXPECT_EQ(Ic()->stationCount, 0u);
  // The late completion must not announce a station whose record no longer exists.
  EXPECT_EQ(PostedCount(MMAC_EV_NEW_STATION_ADDED), 0u);
}

// With the radio off the service drops its peers, its count and its joined state together; a count
// left over would be wrong for the next network.
TEST_F(IbssPeerTest, RadioOffEmptiesTheTable) {
  ASSERT_EQ(Receive(PeerBeacon(kPeerA)), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(Raise(MMAC_EV_RADIO_OFF), NDIS_STATUS_SUCCESS);
  EXPECT_FALSE(MibHas(kPeerA));
  EXPECT_EQ(Ic()->stationCount, 0u);
  EXPECT_EQ(Ic()->state, MICNCT_STATE_IDLE);
}

TEST_F(IbssPeerTest, EnumerationFitsExactlyAndOneByteLessOverflows) {
  ASSERT_EQ(Receive(PeerBeacon(kPeerA)), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(Receive(PeerBeacon(kPeerB)), NDIS_STATUS_SUCCESS);
  // Records: two peers and the broadcast station; total 2.
  auto query = [&](ULONG length, ULONG* needed) {
    // The callers' lengths all leave room for the four header bytes written here.
    std::vector<UCHAR> b(length, 0);
    b[0] = 0x80;
    b[1] = 1;
    // 344 is 16 bytes of header and one 328-byte record, stored low byte first as 0x58, 0x01.
    b[2] = 344 & 0xFF;
    b[3] = 344 >> 8;
    NDIS_STATUS st = Command(MMAC_CMD_ENUM_ASSOCIATION_INFO, b.data(), length, needed);
    return st;
  };
  ULONG needed = 0;
  // 672 bytes hold the header and both peers, which is enough because the broadcast station is not
  // returned.
  EXPECT_EQ(query(16 + 328 * 2, &needed), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(query(16 + 328 * 2 - 1, &needed), static_cast<NDIS_STATUS>(0x80000005));
  // The size asked for counts all three records, the broadcast station included: 16 + 984 = 1000.
  // It is more than the 672 that just sufficed.
  EXPECT_EQ(needed, 16u + 328u * 3);
  // Less than a single record is an error of its own and not an overflow.
  EXPECT_EQ(query(327, &needed), NDIS_STATUS_INVALID_DATA);
}

TEST_F(IbssTest, EnumerationOfAnEmptyTableHasTotalZero) {
  Start(Family::CalvexB);
  void* record = nullptr;
  // The broadcast record goes as well, which leaves a truly empty table.
  mibStaTblDeleteAllRecords(mib()->staTable, nullptr, kMibAllTypes);
  // Confirms that the table answers an empty walk with an error status, which the enumeration
  // below has to turn into success.
  ASSERT_EQ(mibStaTblGetAllRecords(mib()->staTable, kMibAllTypes, reinterpret_cast<MibRecordIterator**>(&record)),
            WDRV_STATUS_NO_STATION);
  std::vector<UCHAR> b(16 + 328, 0);
  b[0] = 0x80;
  b[1] = 1;
  b[2] = 344 & 0xFF;
  b[3] = 344 >> 8;
  // Goes straight to the entry point, with null for the last two arguments.
  EXPECT_EQ(mmacAlMpSetInformation(fp(), MMAC_CMD_ENUM_ASSOCIATION_INFO, b.data(), static_cast<ULONG>(b.size()),
                                   nullptr, nullptr),
            NDIS_STATUS_SUCCESS);
}

TEST_F(IbssPeerTest, StationTableViewPrintsEveryRecord) {
  ASSERT_EQ(Receive(PeerBeacon(kPeerA)), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(Receive(PeerBeacon(kPeerB, {0x82, 0x84, 0x0B, 0x16, 0x0C})), NDIS_STATUS_SUCCESS);
  auto view = [&](ULONG index, size_t capacity) {
    std::vector<char> text(capacity);
    VornViewContext context{{text.data(), 0, static_cast<ULONG>(capacity)}, index, nullptr};
    // The event's payload is the pointer and not the context itself, so the view writes into this
    // local and its used length can be read after the flow.
    VornViewContext* address = &context;
    EXPECT_EQ(Raise(MMAC_EV_VORN_STATION_TABLE, &address, sizeof(address)), NDIS_STATUS_SUCCESS);
    EXPECT_LE(context.text.used, capacity);
    // The length comes from the used count; the text is not taken to end in a zero byte.
    return std::string(text.data(), context.text.used);
  };
  const std::string golden = view(kIbssStationTableView, 4096);
  EXPECT_EQ(golden,
            "##) MAC Address       , staId , isHT , legacyRates , htRates , flags      , flagsMask\n"
            " 0) 02:AA:00:00:00:01 , 0x01  , 0    , 0x0F000000  , 0x0000  , 0x00000010 , 0x00000000\n"
            " 1) 02:AA:00:00:00:02 , 0x02  , 0    , 0x0F010000  , 0x0000  , 0x00000010 , 0x00000000\n"
            " 2) FF:FF:FF:FF:FF:FF , 0x0F  , 0    , 0x0F010000  , 0x0000  , 0x00000000 , 0x00000000\n");
  EXPECT_EQ(view(6, 4096).find("MAC Address"), std::string::npos) << "view 6 is the security service's";
  // In 100 bytes the text must stop early and still equal the start of the full view.
  const std::string cut = view(kIbssStationTableView, 100);
  EXPECT_EQ(cut, golden.substr(0, cut.size()));
}

TEST_F(IbssPeerTest, ThroughputFieldStartsEmptyAndItsCalculatorGoesWithTheRecord) {
  ASSERT_EQ(Receive(PeerBeacon(kPeerA)), NDIS_STATUS_SUCCESS);
  void* record = nullptr;
  ASSERT_EQ(mibStaTblGetExact(mib()->staTable, kPeerA.data(), kMibTypeStationPort, &record), NDIS_STATUS_SUCCESS);
  void* field = nullptr;
  // The field is returned as an address inside the record, so what is stored through it below
  // belongs to that record.
  ASSERT_EQ(mibStaTblGetFld(mib()->staTable, 5, record, &field), NDIS_STATUS_SUCCESS);
  auto** slot = static_cast<PeerTptCalculator**>(field);
  EXPECT_EQ(*slot, nullptr);
  // A calculator as the link-quality service would make one: the pool's leak check at
  // unload fails unless the record's deletion frees it.
  auto* calculator = static_cast<PeerTptCalculator*>(OsAllocateZeroedMemory(sizeof(PeerTptCalculator)));
  ASSERT_NE(calculator, nullptr);
  // Each window owns two allocations, so deleting the record has to free these as well as the
  // calculator itself.
  for (SlidingWindow& w : calculator->windows) {
    w.header = static_cast<TptWindowHeader*>(OsAllocateZeroedMemory(sizeof(TptWindowHeader)));
    w.ring = static_cast<TptWindowSample*>(OsAllocateZeroedMemory(50 * sizeof(TptWindowSample)));
  }
  *slot = calculator;
  // Twelve silent ticks remove the peer by the normal ageing path, and the calculator has to go
  // with its record.
  for (int tick = 0; tick < 12; ++tick) ASSERT_EQ(Raise(MMAC_EV_STATION_TABLE_DAEMON), NDIS_STATUS_SUCCESS);
  EXPECT_FALSE(MibHas(kPeerA));
}

TEST_F(IbssPeerTest, PowerManagementClearsOnlyIdlePeersBitsAndAtimWindowZeroSendsNothing) {
  ASSERT_EQ(Receive(PeerBeacon(kPeerA)), NDIS_STATUS_SUCCESS);
  // Bit 1 is peer A's, which has no traffic waiting, so 0x80000002 becomes 0x80000000.
  SetOrdinal(MIB_IBSS_PS_STATE, 0x80000002);  // bit 31 belongs to no peer: it stays
  const UCHAR on = 1;
  ASSERT_EQ(Command(MMAC_CMD_IBSS_POWER_MGMT_STATE, &on, 1), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(mibOrdTblGet(mib()->ordTable, MIB_IBSS_PS_STATE), 0x80000000u);
  EXPECT_EQ(nic().microcode.commands().Ibss().AtimRequests(), 0u);
}

TEST_F(IbssTest, AntennaDiversityQueryAndSet) {
  Start(Family::CalvexB);
  ULONG values[4] = {1, 2, 3, 0};
  // The first value lands in the 11a ordinal and the third in the 11g one; the query further down
  // returns them in the same order.
  ASSERT_EQ(Command(OID_VOKRA_ANTENNA_DIVERSITY, values, sizeof(values)), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(mibOrdTblGet(mib()->ordTable, MIB_DIVERSITY_11A), 1u);
  EXPECT_EQ(mibOrdTblGet(mib()->ordTable, MIB_DIVERSITY_11G), 3u);
  ULONG needed = 0;
  // Three of the four values: 12 bytes are refused and the 16 needed are reported.
  EXPECT_EQ(Command(OID_VOKRA_ANTENNA_DIVERSITY, values, 12, &needed), NDIS_STATUS_INVALID_LENGTH);
  EXPECT_EQ(needed, 16u);
  ULONG reply[4] = {};
  ULONG written = 0;
  ASSERT_EQ(mmacAlMpQueryInformation(fp(), OID_VOKRA_ANTENNA_DIVERSITY, reply, sizeof(reply), &written, &needed),
            NDIS_STATUS_SUCCESS);
  // The reply is read only after the clock has run, so the buffer has to stay valid beyond the
  // call.
  Run(2000);
  EXPECT_EQ(reply[0], 1u);
  EXPECT_EQ(reply[1], 2u);
  EXPECT_EQ(reply[2], 3u);
}

// A reset empties the microcode, so the restore has to send every station again and rejoin. The
// count must come out at 3 and not at 6.
TEST_F(IbssPeerTest, ResetWithThreePeersReAddsThemAndEndsJoined) {
  const Mac peerC = {0x02, 0xAA, 0x00, 0x00, 0x00, 0x03};
  for (const Mac& m : {kPeerA, kPeerB, peerC}) ASSERT_EQ(Receive(PeerBeacon(m)), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(Ic()->stationCount, 3u);
  ClearRecords();
  ASSERT_EQ(Raise(MMAC_EV_RESET_INIT), NDIS_STATUS_SUCCESS);
  // Checked between the two events, because the completion opens the gate again.
  EXPECT_EQ(Ic()->radio, MICNCT_RADIO_RESETTING);
  ASSERT_EQ(Raise(MMAC_EV_RESET_COMPLETE), NDIS_STATUS_SUCCESS);
  Run(2000);
  size_t adds = 0;
  for (uint8_t id : Model().Log()) adds += id == sim::ucode::cmd::kAddSta;
  EXPECT_EQ(adds, 4u);  // the broadcast station of the unassociated RXON and the three peers
  for (const Mac& m : {kPeerA, kPeerB, peerC}) EXPECT_TRUE(ModelHas(m));
  EXPECT_EQ(Ic()->stationCount, 3u);
  EXPECT_EQ(Ic()->state, MICNCT_STATE_JOINED);
  EXPECT_EQ(ModelRxOn().filter & kRxOnFilterAssociated, kRxOnFilterAssociated);
  EXPECT_TRUE(PhyResponses().empty());  // a restore reports set-up complete, not a start
}

// Set-up answers with the IBSS state they were posted in: the restore's own answer is the
// one posted once the IBSS is joined again.
const IbssConnectionManager* g_restoring = nullptr;
std::vector<ULONG> g_setupAnswerStates;
NDIS_STATUS RecordSetupAnswer(MacService*, FlowContext*, MacEvent*) {
  // The pointer is null until the fixture is set up, so answers given during the first start are
  // not recorded.
  if (g_restoring) g_setupAnswerStates.push_back(g_restoring->state);
  return NDIS_STATUS_SUCCESS;
}

class IbssRestoreTest : public IbssPeerTest {
 protected:
  void Subscriptions() override {
    IbssPeerTest::Subscriptions();
    Subscribe(MMAC_EV_SETUP_COMPLETE, 9, RecordSetupAnswer);
  }
  void SetUp() override {
    g_setupAnswerStates.clear();
    IbssPeerTest::SetUp();
    // Set only after the base SetUp, which creates the service and runs the first start.
    g_restoring = Ic();
  }
  void TearDown() override {
    // Cleared before the base TearDown, so an answer posted while the adapter goes down cannot
    // read a service that is gone.
    g_restoring = nullptr;
    IbssPeerTest::TearDown();
  }
  size_t JoinedAnswers() const {
    size_t n = 0;
    for (ULONG st : g_setupAnswerStates) n += st == MICNCT_STATE_JOINED;
    return n;
  }
  size_t RxOnsTaken() {
    size_t n = 0;
    for (uint8_t id : Model().Log()) n += id == kRxOn;
    return n;
  }
};

// Starts a flow without running the clock: replies stay in flight.
NDIS_STATUS Now(FlowProcessor* fp, ULONG eventId) { return fpStartFlowWithEvent(fp, eventId, 1, nullptr, 0); }

TEST_F(IbssRestoreTest, SetUpAnswerComesOnlyAfterTheAssociatedRxOnCompletes) {
  ASSERT_EQ(Receive(PeerBeacon(kPeerA)), NDIS_STATUS_SUCCESS);
  g_setupAnswerStates.clear();
  // Now leaves the clock standing where Raise would let the replies in, so the half-finished
  // restore can be looked at.
  ASSERT_EQ(Now(fp(), MMAC_EV_RESET_INIT), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(Now(fp(), MMAC_EV_RESET_COMPLETE), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Ic()->state, MICNCT_STATE_RESTORING);
  for (ULONG st : g_setupAnswerStates) EXPECT_NE(st, MICNCT_STATE_JOINED);
  // Other services may have answered the set-up by now; the restore's own answer has to be exactly
  // one more.
  const size_t others = g_setupAnswerStates.size();
  Run(20000);
  EXPECT_EQ(Ic()->state, MICNCT_STATE_JOINED);
  EXPECT_EQ(g_setupAnswerStates.size(), others + 1);
  EXPECT_EQ(JoinedAnswers(), 1u);
  EXPECT_EQ(ModelRxOn().filter & kRxOnFilterAssociated, kRxOnFilterAssociated);
  EXPECT_TRUE(ModelHas(kPeerA));
}

// The second reset arrives while the replies of the first restore are still in flight. Those late
// replies must not be taken for the second restore's, nor leave it unfinished.
TEST_F(IbssRestoreTest, ResetDuringARestoreRestoresAgain) {
  ASSERT_EQ(Receive(PeerBeacon(kPeerA)), NDIS_STATUS_SUCCESS);
  g_setupAnswerStates.clear();
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(Now(fp(), MMAC_EV_RESET_INIT), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(Now(fp(), MMAC_EV_RESET_COMPLETE), NDIS_STATUS_SUCCESS);
  }
  Run(20000);
  EXPECT_EQ(Ic()->state, MICNCT_STATE_JOINED);
  // The second restore's associated RXON is the last the microcode took.
  EXPECT_EQ(ModelRxOn().filter & kRxOnFilterAssociated, kRxOnFilterAssociated);
  // Compares the driver's prepared copy as well as the microcode's: if the two disagreed, a later
  // update would start from the wrong state.
  EXPECT_EQ(Prepared().filterFlags & kRxOnFilterAssociated, kRxOnFilterAssociated);
  // At least one, where the undisturbed restore gives exactly one.
  EXPECT_GE(JoinedAnswers(), 1u);
}

// The state a restore is left in when its unassociated RXON could not be sent: restoring,
// the prepared RXON without the associated bit.
class IbssStuckRestoreTest : public IbssRestoreTest {
 protected:
  void SetUp() override {
    IbssRestoreTest::SetUp();
    // Sets the stuck state by hand on top of a finished join, as both the state and the prepared
    // RXON must say that the restore is half done.
    Ic()->state = MICNCT_STATE_RESTORING;
    RxOnParams r = Prepared();
    r.filterFlags &= ~kRxOnFilterAssociated;
    ASSERT_EQ(mibOrdVarLenTblSetLocked(mib(), MIB_VL_RXON, sizeof(r), &r), NDIS_STATUS_SUCCESS);
    // Counts of commands, reports and answers in the tests below start from here.
    ClearRecords();
    g_setupAnswerStates.clear();
  }
};

TEST_F(IbssStuckRestoreTest, UnassociatedCompletionLeadsOnToTheAssociatedRxOn) {
  // Before the mend each unassociated completion sent the unassociated RXON again.
  ASSERT_EQ(Raise(MMAC_EV_RXON_CMD_UPDATED), NDIS_STATUS_SUCCESS);
  // Long enough for an endless chain of RXON and completion to show up as a larger count.
  Run(50000);
  EXPECT_EQ(RxOnsTaken(), 2u);
  EXPECT_EQ(Ic()->state, MICNCT_STATE_JOINED);
  EXPECT_EQ(JoinedAnswers(), 1u);
  EXPECT_EQ(ModelRxOn().filter & kRxOnFilterAssociated, kRxOnFilterAssociated);
}

TEST_F(IbssStuckRestoreTest, RestoreWhoseJoinIsNoLongerAnIbssEndsAndAnswersTheSetUp) {
  // The join copy of another kind while the RXON stays an IBSS one: each update sends the
  // operation-mode RXON, whose completion used to start the next update.
  const ULONG kind = kConnectionKindInfrastructure;
  // Overwrites the kind in the stored join request alone; state and RXON still describe an IBSS
  // being restored.
  std::memcpy(Ic()->joinRequest + kJoinKindOffset, &kind, sizeof(kind));
  ASSERT_EQ(Raise(MMAC_EV_RXON_CMD_UPDATED), NDIS_STATUS_SUCCESS);
  Run(50000);
  // The one RXON is the operation-mode one; its completion must not begin another round.
  EXPECT_EQ(RxOnsTaken(), 1u);
  EXPECT_EQ(Ic()->state, MICNCT_STATE_IDLE);
  const auto phy = PhyResponses();
  ASSERT_EQ(phy.size(), 1u);
  EXPECT_EQ(phy[0].ended, 1u);
  // The set-up has to be answered even though the restore is given up, or whoever waits for it
  // would wait for good.
  EXPECT_EQ(g_setupAnswerStates.size(), 1u);
}

NDIS_STATUS RecordAwake(MacService*, FlowContext*, MacEvent* event) {
  // The payload is left out, since only the number of events is checked.
  Posted().push_back({event->id, {}});
  return NDIS_STATUS_SUCCESS;
}

class IbssAwakeTest : public IbssTest {
 protected:
  void Subscriptions() override {
    IbssTest::Subscriptions();
    Subscribe(MMAC_EV_ATIM_AWAKE_UPDATE, 9, RecordAwake);
  }
  NDIS_STATUS Awake(ULONG mask) {
    UCHAR packet[8] = {0x94, 0, 0, 0};
    // The mask follows a four-byte header, which makes the shortest valid notification 8 bytes.
    std::memcpy(packet + 4, &mask, 4);
    MmacNotificationRecord note{packet, sizeof(packet)};
    return Raise(MMAC_EV_NTF_WHO_IS_AWAKE, &note, sizeof(note));
  }
};

// The event needs two things at once: a mask that differs from the last one and at least one
// pending bit. The steps below supply one, then the other, then both.
TEST_F(IbssAwakeTest, WhoIsAwakePostsOnlyWithPendingBits) {
  BeaconTemplate t;
  StartIbss(Family::CalvexB, t);
  // The pending bits below stand for traffic no context holds: the transmit service, which
  // clears the bits of idle stations on the same notification, leaves them alone meanwhile.
  SetOrdinal(MIB_QOS_POWER_SAVE_STATE, 1);
  SetOrdinal(MIB_IBSS_PS_STATE, 0);
  // The mask is new but nothing is pending, so it is stored and no event follows.
  ASSERT_EQ(Awake(0x6), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(mibOrdTblGet(mib()->ordTable, MIB_IBSS_AWAKE_MASK), 0x6u);
  EXPECT_EQ(PostedCount(MMAC_EV_ATIM_AWAKE_UPDATE), 0u);
  SetOrdinal(MIB_IBSS_PS_STATE, 0x4);
  ASSERT_EQ(Awake(0x6), NDIS_STATUS_SUCCESS);  // unchanged mask: nothing
  EXPECT_EQ(PostedCount(MMAC_EV_ATIM_AWAKE_UPDATE), 0u);
  // The pending bit 0x4 is not in the mask 0x2, and the event is still posted: any pending bit is
  // enough, it need not belong to a station that is awake.
  ASSERT_EQ(Awake(0x2), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(PostedCount(MMAC_EV_ATIM_AWAKE_UPDATE), 1u);
  // A notification too short for its mask is refused.
  UCHAR shortPacket[6] = {0x94, 0, 0, 0, 1, 0};
  // Six bytes end in the middle of the mask at offsets 4 to 7. The refusal must come before the
  // store, so the last mask stays at 0x2.
  MmacNotificationRecord note{shortPacket, sizeof(shortPacket)};
  EXPECT_NE(Raise(MMAC_EV_NTF_WHO_IS_AWAKE, &note, sizeof(note)), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(mibOrdTblGet(mib()->ordTable, MIB_IBSS_AWAKE_MASK), 0x2u);
}

}  // namespace
}  // namespace mmactest

namespace mmactest {
namespace {

// The add-station answer of the broadcast station (every start and join sends it) reports
// nothing and allocates nothing; a peer's still reports its change.
TEST_F(IbssPeerTest, BroadcastStationAnswerAllocatesNothing) {
  const Mac broadcast = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  void* record = nullptr;
  ASSERT_EQ(mibStaTblGetExact(mib()->staTable, broadcast.data(), kMibTypeStationPort, &record), NDIS_STATUS_SUCCESS);
  const UCHAR answer[8] = {AddStaCommand, 0, 0, 0, 0, 0, 0, 0};
  const TxReply reply{answer, sizeof(answer), FALSE};
  // The completion takes the station record as the first of two context pointers.
  PVOID pair[2] = {record, nullptr};
  const size_t changes = Changes().size();
  // Both baselines are taken directly before the call, so set-up allocations and reports do not
  // count.
  const uint64_t pool = platform::PoolAllocationCount();
  // Called directly, without a flow or a command, so any allocation counted is the completion's
  // own.
  EXPECT_EQ(prvmICnctAddStationCB(Ic(), &reply, pair), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(platform::PoolAllocationCount(), pool);
  EXPECT_EQ(Changes().size(), changes);
  ASSERT_EQ(Receive(PeerBeacon(kPeerA)), NDIS_STATUS_SUCCESS);
  // The counterpart: a peer's answer through the normal path must still add one report.
  EXPECT_EQ(Changes().size(), changes + 1);
}

}  // namespace
}  // namespace mmactest
