// The rate-scaling manager: station start, reset under fixed rates, counting and
// triggering, committing, the link-quality command's bytes and link speeds.
#include "win_driver/lower_mac/link_quality/tests/tlc_manager_fixture.h"

namespace tlc_test {
namespace {

// Builds the report of one frame sent once. A nonzero status makes that attempt a failure. Without
// an index the manager has to find the table entry from the rate word, so a rate that differs even
// in its antenna bits matches nothing. Zero-initialising leaves the generation at 0.
TlcTxComplete Report(UCHAR tid, RateNFlags rate, ULONG status = 0, UCHAR lqIndex = kTlcLqIndexNone) {
  TlcTxComplete r{};
  r.tid = tid;
  r.attempts = 1;
  r.frameCount = 1;
  r.status = status;
  r.rate = rate;
  r.lqIndex = lqIndex;
  return r;
}

// The calculator holds pointers to the peer settings and thresholds in the manager and to the
// flush limits inside the station context itself. A started context therefore cannot be copied or
// moved without binding these again. Starting it a second time reports success and keeps the first
// id and peer kind.
TEST_F(TlcManagerTest, StationStartsOnceAndBindsItsCalculator) {
  PeerControlParams params = HtPeer();
  TlcStationContext* station = Start(1, params, 1);
  EXPECT_EQ(station->stationId, 1);
  EXPECT_EQ(station->calculator.peerSettings, &M()->peers[1]);
  EXPECT_EQ(station->calculator.thresholds, &M()->thresholds);
  EXPECT_EQ(station->calculator.flushLimits, &station->flushLimits);
  EXPECT_EQ(station->calculator.params.flags2, params.flags2);
  for (const AggTidState& tid : station->tids) EXPECT_EQ(tid.windowStart, tlcUtilNowMs());
  // An id already set: nothing changes.
  EXPECT_EQ(rsMgrInitStation(M(), &params, 0, 2, station), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(station->stationId, 1);
  EXPECT_EQ(station->calculator.peerSettings, &M()->peers[1]);
  // A peer kind beyond the two is refused.
  EXPECT_EQ(rsMgrInitStation(M(), &params, 2, 3, S(3)), STATUS_UNSUCCESSFUL);
  // A refused start must leave the id at the free marker, because that id is what tells the other
  // calls whether the context is in use.
  EXPECT_EQ(S(3)->stationId, kTlcStationFree);
}

// A fixed rate fills entries 0-14 with the same word, so retries stay on it until entry 15 drops
// to the lowest rate of its family: 1 Mbit/s for a CCK rate, otherwise OFDM 6, on the first
// antenna of the fixed rate. For Mcs(12) on A and C, entry 15 is therefore OFDM 6 on A alone.
TEST_F(TlcManagerTest, FixedRateResetGivesFifteenCopiesAndTheLowestLegacyRate) {
  struct Case {
    RateNFlags fixed;
    UCHAR valid;
    RateNFlags entry;      // entries 0-14
    RateNFlags entry15;
    // The first index past the MIMO entries: 0 for the legacy and one-stream rates, 15 for Mcs(12)
    // and MCS 32, whose copies fill 0-14 ahead of the legacy entry.
    UCHAR delimiter;
    UCHAR single;
    // Two antennas are named even where one is valid: with only B valid the expected mask is B and
    // C.
    UCHAR dual;
  } cases[] = {
      {kOfdm54 | kAntB, kAntennaA | kAntennaB, kOfdm54 | kAntB, kOfdm6 | kAntB, 0, kAntennaB, kAntennaA | kAntennaB},
      {kCck11 | kAntA, kAntennaA, kCck11 | kAntA, kCck1 | kAntA, 0, kAntennaA, kAntennaA | kAntennaB},
      {Mcs(12) | kRnf40MHz | kAntA | kAntC, kAntennaA | kAntennaC, Mcs(12) | kRnf40MHz | kAntA | kAntC,
       kOfdm6 | kAntA, 15, kAntennaA, kAntennaA | kAntennaC},
      {Mcs(7) | kAntC, kAntennaC, Mcs(7) | kAntC, kOfdm6 | kAntC, 0, kAntennaC, kAntennaC | kAntennaA},
      {Mcs(7) | kAntB, kAntennaB, Mcs(7) | kAntB, kOfdm6 | kAntB, 0, kAntennaB, kAntennaB | kAntennaC},
      // MCS 32: the first of its antennas, no CCK, green-field, duplicate or short-GI bits.
      {32 | kRnfHt | kRnfCck | kRnfGreenField | kRnfDuplicate | kRnfShortGi | kRnf40MHz | kAntB | kAntC,
       kAntennaA | kAntennaB | kAntennaC, 32 | kRnfHt | kRnf40MHz | kAntB, kOfdm6 | kAntB, 15, kAntennaB,
       kAntennaA | kAntennaB},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fixed);
    Build(1);
    M()->peers[0].validAntennas = c.valid;
    EXPECT_EQ(rsMgrSetFixedRate(M(), c.fixed, 0), kTlcChanged);
    TlcStationContext* station = Start(0, HtPeer());
    // A leftover count, so that the zero expected after the reset proves that the reset cleared
    // the statistics.
    station->statistics.totals.successes = 9;
    // Chain C is the strongest here, yet the first row stays on B: under a fixed rate the signal
    // strengths do not choose the antenna.
    const TlcChainRssi rssi{-50, -40, -30, -45};
    EXPECT_EQ(rsMgrResetStation(M(), station, &rssi), NDIS_STATUS_SUCCESS);
    for (ULONG i = 0; i < 15; i++) EXPECT_EQ(station->table.rates[i], c.entry) << i;
    EXPECT_EQ(station->table.rates[15], c.entry15);
    EXPECT_EQ(station->table.mimoDelimiter, c.delimiter);
    EXPECT_EQ(station->table.singleStreamAntenna, c.single);
    EXPECT_EQ(station->table.dualStreamAntennaMask, c.dual);
    EXPECT_EQ(station->table.changed, 0);  // committed
    EXPECT_EQ(station->statistics.totals.successes, 0);
    // The command carries the fixed table as built: entry 15 is not replaced.
    EXPECT_EQ(Slot(0).pending, 1);
    EXPECT_EQ(Slot(0).payload.rates[15], c.entry15);
    EXPECT_EQ(station->commit.dataRateWord, c.entry);
    EXPECT_EQ(LinkTxRate(), c.entry);
  }
}

TEST_F(TlcManagerTest, FixedRateWithRateScalingAllowedLeavesTheTableToTheCalculator) {
  ASSERT_EQ(rsMgrSetFixedRate(M(), kOfdm54 | kAntA, 0), kTlcChanged);
  PeerControlParams params = HtPeer();
  params.flags2 |= 1;  // the diagnostic test station
  TlcStationContext* station = Start(0, params);
  const TlcChainRssi rssi{-50, -40, -30, -45};
  rsMgrResetStation(M(), station, &rssi);
  // Entry 1 is compared, not entry 0, because the calculator also starts at OFDM 54 and entry 0
  // could look alike. A fixed table would repeat the word in entry 1; a calculated one steps away
  // from it.
  EXPECT_NE(station->table.rates[1], kOfdm54 | kAntA);
}

// Resetting a context that was never started returns success but leaves its counters and the
// command slot alone, so the status does not tell a caller that a reset took place.
TEST_F(TlcManagerTest, FreeStationIsNotReset) {
  const TlcChainRssi rssi{-50, -40, -30, -45};
  S(0)->statistics.totals.failures = 3;
  EXPECT_EQ(rsMgrResetStation(M(), S(0), &rssi), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(S(0)->statistics.totals.failures, 3);
  EXPECT_EQ(Slot(0).pending, 0);
}

// Counting and triggering under edge cases that do not depend on the search.
TEST_F(TlcManagerTest, ReportWithARateNotInTheTableChangesNothing) {
  TlcStationContext* station = Start(0, HtPeer());
  SetTable(station, Mcs(7) | kAntA, Mcs(6) | kAntA);
  station->table.changed = 0;
  station->flushLimits = {0, 0, 0, 0};  // any counted frame would trigger
  station->lastTriggerTime = 5;
  station->statistics.totals.successes = 4;
  const AggTidState before = station->tids[0];
  // Moves the clock away from the start time, so that a restarted load window or a new trigger
  // time would differ from the values saved above.
  sched::AdvanceMs(10);
  TlcAddBaDecision decision;
  // Same rate code, other antenna: not the table's.
  const TlcTxComplete report = Report(0, Mcs(7) | kAntB);
  EXPECT_EQ(rsMgrSingleTxComplete(M(), &report, station, &decision), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(station->lastTriggerTime, 5u);
  EXPECT_EQ(station->statistics.totals.successes, 4);
  EXPECT_EQ(station->tids[0].loadCount, before.loadCount);
  EXPECT_EQ(station->tids[0].windowStart, before.windowStart);
  EXPECT_EQ(decision.request, 0u);

  // An aggregated frame at a foreign rate drops the pending aggregate.
  station->pendingAggregate.frameCount = 3;
  TlcAggTxResponse agg{};
  agg.tid = 0;
  agg.rate = Mcs(5) | kAntA;
  agg.lqIndex = kTlcLqIndexNone;
  EXPECT_EQ(rsMgrAggregatedTxComplete(M(), &agg, station, &decision), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(station->pendingAggregate.frameCount, 0);
  EXPECT_EQ(station->tids[0].loadCount, before.loadCount);
  EXPECT_EQ(station->lastTriggerTime, 5u);
}

// A fixed rate stops the counting and the search but not the block-ack decision, which still needs
// the traffic load of each TID. With every flush limit at 0, one counted frame would be enough to
// move the trigger time.
TEST_F(TlcManagerTest, UnderAFixedRateNoStatisticsAreCollected) {
  ASSERT_EQ(rsMgrSetFixedRate(M(), Mcs(7) | kAntA, 0), kTlcChanged);
  TlcStationContext* station = Start(0, HtPeer());
  const TlcChainRssi rssi{-50, -40, -30, -45};
  rsMgrResetStation(M(), station, &rssi);
  station->flushLimits = {0, 0, 0, 0};
  station->statistics.totals.successes = 7;
  station->lastTriggerTime = 1;
  TlcAddBaDecision decision;
  // The rate is the one in the fixed table, so the unchanged counters come from the fixed rate and
  // not from a mismatch as in the test before.
  const TlcTxComplete report = Report(2, Mcs(7) | kAntA);
  rsMgrSingleTxComplete(M(), &report, station, &decision);
  EXPECT_EQ(station->statistics.totals.successes, 7);
  EXPECT_EQ(station->lastTriggerTime, 1u);
  // The TID load is still fed, and the decision carries hold-off and timeout.
  EXPECT_EQ(decision.tid, 2);
  EXPECT_EQ(decision.holdOff, 3000);
  EXPECT_EQ(decision.timeout, 5000);
  TlcBaResponse ba{};
  EXPECT_EQ(rsMgrBackResponse(M(), &ba, station), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(station->lastTriggerTime, 1u);
}

// Reaching a limit is enough: 20 successes on index 0 meet the limit of 20. The time trigger needs
// more than its period: 500 ms do nothing, 501 ms start a search. The first two limits apply to
// index 0, the last two to the totals, and any one of them suffices.
TEST_F(TlcManagerTest, FlushLimitsAndTheTimeTriggerStartASearch) {
  struct Case {
    const char* name;
    TlcFlushLimits limits;
    TlcCounts index0;
    TlcCounts totals;
    UCHAR timeTrigger;
    ULONG elapsedMs;
    bool triggers;
  } cases[] = {
      {"below every limit", {20, 20, 200, 200}, {5, 5}, {50, 50}, 0, 0, false},
      {"index-0 successes", {20, 20, 200, 200}, {20, 0}, {20, 0}, 0, 0, true},
      {"index-0 failures", {20, 20, 200, 200}, {0, 20}, {0, 20}, 0, 0, true},
      {"total successes", {20, 20, 200, 200}, {0, 0}, {200, 0}, 0, 0, true},
      {"total failures", {20, 20, 200, 200}, {0, 0}, {0, 200}, 0, 0, true},
      {"time trigger off", {20, 20, 200, 200}, {0, 0}, {0, 0}, 0, 10000, false},
      {"time trigger, not yet", {20, 20, 200, 200}, {0, 0}, {0, 0}, 1, 500, false},
      {"time trigger after tlcHtFlushStatsMs", {20, 20, 200, 200}, {0, 0}, {0, 0}, 1, 501, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Build(1);
    TlcStationContext* station = Start(0, HtPeer());
    SetTable(station, kOfdm54 | kAntA, kOfdm6 | kAntA);
    station->table.changed = 0;
    // Sets the last trigger to now, so that the time since then is exactly the elapsedMs of the
    // case.
    station->lastTriggerTime = tlcUtilNowMs();
    sched::AdvanceMs(c.elapsedMs);
    station->flushLimits = c.limits;
    station->timeTrigger = c.timeTrigger;
    station->statistics.perIndex[0] = c.index0;
    station->statistics.totals = c.totals;
    TlcAddBaDecision decision;
    // A failure at index 5: the statistics' own counting moves no index-0 count.
    TlcTxComplete report = Report(9, kOfdm6 | kAntA, 1, 5);
    rsMgrSingleTxComplete(M(), &report, station, &decision);
    if (c.triggers) {
      EXPECT_EQ(station->lastTriggerTime, tlcUtilNowMs());
      // The report adds a failure of its own before the limits are checked, so a zero here also
      // shows that the trigger clears the statistics after counting, not before.
      EXPECT_EQ(station->statistics.totals.successes, 0);
      EXPECT_EQ(station->statistics.totals.failures, 0);
    } else {
      EXPECT_EQ(station->lastTriggerTime, tlcUtilNowMs() - c.elapsedMs);
      EXPECT_GE(station->statistics.totals.successes, c.totals.successes);
    }
  }
}

// The table identity depends on the MAC type. Type 1 uses the word of entry 0, and type 2 a
// three-bit generation that grows by one with each commit. It is advanced before the command is
// built: from 6 it becomes 7, and byte 4 already carries 7 << 1 = 14.
TEST_F(TlcManagerTest, CommitSetsTheIdentityTheCommandAndTheCommitRecord) {
  for (ULONG macType : {1u, 2u}) {
    SCOPED_TRACE(macType);
    Build(macType);
    TlcStationContext* station = Start(3, HtPeer());
    station->tableIdentity = 6;
    SetTable(station, Mcs(15) | kAntA | kAntB, Mcs(14) | kAntA | kAntB);
    station->table.mimoDelimiter = 6;
    station->table.singleStreamAntenna = kAntennaA;
    station->table.dualStreamAntennaMask = kAntennaA | kAntennaB;
    prvRsMgrCommitLqTable(M(), station);
    EXPECT_EQ(station->table.changed, 0);
    EXPECT_EQ(station->tableIdentity, macType == 1 ? (Mcs(15) | kAntA | kAntB) : 7u);
    EXPECT_EQ(Slot(3).pending, 1);
    UCHAR bytes[sizeof(LqCommandPayload)];
    std::memcpy(bytes, &Slot(3).payload, sizeof(bytes));
    EXPECT_EQ(bytes[0], 3);
    EXPECT_EQ(bytes[4], macType == 1 ? 0 : 7 << 1);
    EXPECT_EQ(station->commit.dataRateIndex, 0);
    EXPECT_EQ(station->commit.dataRateWord, Mcs(15) | kAntA | kAntB);
    EXPECT_EQ(station->commit.mgmtRateWord, station->table.rates[station->commit.mgmtRateIndex]);
    // The table was set up with HT rates, so the legacy entry found here is the one that building
    // the command writes into entry 15. The management index therefore has to be chosen after the
    // command is built.
    EXPECT_EQ(station->table.rates[station->commit.mgmtRateIndex] & kRnfHt, 0u);
    EXPECT_EQ(LinkTxRate(), Mcs(15) | kAntA | kAntB);

    // An unchanged table is not committed again.
    service_->slots[3].pending = 0;
    prvRsMgrCommitLqTable(M(), station);
    EXPECT_EQ(Slot(3).pending, 0);
    EXPECT_EQ(station->tableIdentity, macType == 1 ? (Mcs(15) | kAntA | kAntB) : 7u);
    // The generation wraps at 8.
    station->table.changed = 1;
    prvRsMgrCommitLqTable(M(), station);
    if (macType == 2) {
      EXPECT_EQ(station->tableIdentity, 0u);
    }
  }
}

// Checks the command byte by byte, because its layout is fixed by the receiver and not by the
// names of the structure's fields. The rate words start at byte 20, four bytes each, so entry 14
// lies at 76-79 and entry 15 at 80-83, followed by four zero bytes.
TEST_F(TlcManagerTest, LinkQualityCommandLayout) {
  Build(2);
  M()->aggFrameLimit = 20;  // "AggThresholdFrameLimit" as the set-up read it
  M()->thresholds.aggregationKind = 1;
  TlcStationContext* station = Start(5, HtPeer());
  station->tableIdentity = 4;
  // The index in the top byte makes each word unique, so a swapped or shifted entry is noticed
  // even where three neighbours share an MCS.
  for (ULONG i = 0; i < 16; i++) station->table.rates[i] = Mcs(7 - i / 3) | kAntA | (i << 24);
  station->table.mimoDelimiter = 0;
  station->table.singleStreamAntenna = kAntennaB;
  station->table.dualStreamAntennaMask = kAntennaA | kAntennaC;
  ASSERT_EQ(tlcClientSendLQCmd(service_.get(), station, TRUE), NDIS_STATUS_SUCCESS);
  UCHAR b[88];
  static_assert(sizeof(LqCommandPayload) == 88);
  std::memcpy(b, &Slot(5).payload, sizeof(b));
  EXPECT_EQ(b[0], 5);
  EXPECT_EQ(b[1], 0);
  EXPECT_EQ(b[2] | b[3], 0);
  EXPECT_EQ(b[4], 4 << 1);
  EXPECT_EQ(b[5], 0);
  EXPECT_EQ(b[6], kAntennaB);
  EXPECT_EQ(b[7], kAntennaA | kAntennaC);
  for (int i = 8; i < 12; i++) EXPECT_EQ(b[i], 0) << i;
  // The limit is 16 bits wide with the low byte first: 2000 is 0x07D0, so byte 12 holds 0xD0 and
  // byte 13 holds 0x07.
  EXPECT_EQ(b[12] | b[13] << 8, 2000);  // tlcAggShortLim for aggregation kind 1
  EXPECT_EQ(b[14], 3);
  EXPECT_EQ(b[15], 20);
  for (int i = 16; i < 20; i++) EXPECT_EQ(b[i], 0) << i;
  // Stops before entry 15, which building the command replaces with the station's lowest legacy
  // rate.
  for (ULONG i = 0; i < 15; i++) {
    ULONG word;
    std::memcpy(&word, b + 20 + 4 * i, 4);
    EXPECT_EQ(word, Mcs(7 - i / 3) | kAntA | (i << 24)) << i;
  }
  for (int i = 84; i < 88; i++) EXPECT_EQ(b[i], 0) << i;

  // Aggregation kind 2 takes tlcAggLongLim; without the generation byte 4 is 0.
  M()->thresholds.aggregationKind = 2;
  tlcClientSendLQCmd(service_.get(), station, FALSE);
  std::memcpy(b, &Slot(5).payload, sizeof(b));
  EXPECT_EQ(b[12] | b[13] << 8, 4000);
  EXPECT_EQ(b[4], 0);
}

// The two cases differ in what they skip. While suspended, neither the command nor the published
// link rate changes. With an id beyond the slots, only the command is left out and the link rate
// is still published. Both return success, so a caller cannot tell from the status that no command
// was queued.
TEST_F(TlcManagerTest, CommandIsNotBuiltWhileSuspendedNorForIdsBeyondTheSlots) {
  TlcStationContext* station = Start(0, HtPeer());
  SetTable(station, kOfdm54 | kAntA, kOfdm6 | kAntA);
  service_->txRxStats.suspended = 1;
  // A value that is not the table's rate, so that an update of the published link rate would show.
  mibOrdTblSet(service_->head.ordTable, MIB_LINK_TX_RATE, 3);
  EXPECT_EQ(tlcClientSendLQCmd(service_.get(), station, FALSE), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Slot(0).pending, 0);
  EXPECT_EQ(LinkTxRate(), 3u);
  service_->txRxStats.suspended = 0;

  PeerControlParams params = HtPeer();
  // The context is number 1 but its station id is 40. The command slot follows the id, not the
  // position of the context.
  ASSERT_EQ(rsMgrInitStation(M(), &params, 0, 40, S(1)), kTlcChanged);
  SetTable(S(1), kOfdm54 | kAntB, kOfdm6 | kAntB);
  EXPECT_EQ(tlcClientSendLQCmd(service_.get(), S(1), FALSE), NDIS_STATUS_SUCCESS);
  // Looks at every slot, since a command for an id out of range could otherwise have ended up in
  // any of them.
  for (const LqCommandSlot& slot : service_->slots) EXPECT_EQ(slot.pending, 0);
  EXPECT_EQ(LinkTxRate(), kOfdm54 | kAntB);
}

// Entry 15 is the station's slowest legacy rate, CCK only where the station has CCK.
TEST_F(TlcManagerTest, LastEntryIsTheStationsLowestLegacyRate) {
  struct Case {
    // Bits 0-7 name the OFDM rates from 6 Mbit/s upwards and bits 8-11 the four CCK rates. The
    // lowest bit of 0x00F0 is bit 4, hence 24 Mbit/s. For 0x0C0F, CCK 5.5 wins over OFDM 6 because
    // speed decides, not bit order.
    USHORT legacy;
    UCHAR valid;
    RateNFlags entry15;
  } cases[] = {
      {0x00FF, kAntennaA | kAntennaB, kOfdm6 | kAntA},  // 5 GHz: OFDM only
      {0x00F0, kAntennaB, 9 | kAntB},  // 24 Mbit/s is its lowest
      {0x0FFF, kAntennaA | kAntennaB, kCck1 | kAntA},   // 2.4 GHz with CCK
      {0x0C0F, kAntennaC, (55 | kRnfCck) | kAntC},      // CCK 5.5 and 11 only
      {0x0000, kAntennaA, kOfdm6 | kAntA},              // none named
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.legacy);
    Build(1);
    M()->peers[0].validAntennas = c.valid;
    PeerControlParams params = HtPeer();
    params.legacyRates = c.legacy;
    TlcStationContext* station = Start(0, params);
    SetTable(station, Mcs(7) | kAntA, Mcs(3) | kAntA);
    tlcClientSendLQCmd(service_.get(), station, FALSE);
    // The replacement is written back to the station's table as well as to the command, so that
    // reports for entry 15 are matched against the rate really sent.
    EXPECT_EQ(station->table.rates[15], c.entry15);
    EXPECT_EQ(Slot(0).payload.rates[15], c.entry15);
  }
}

// The setters compare before they store: kTlcChanged means that the value differed, and plain
// success that it was already set. Callers can thus avoid needless work when the same settings
// arrive again.
TEST_F(TlcManagerTest, SettersReportWhatChanged) {
  TlcThresholds t = DefaultThresholds();
  EXPECT_EQ(rsMgrSetAlgorithmThresholds(M(), &t), NDIS_STATUS_SUCCESS);
  t.noBaCountedAsOne = 0;
  EXPECT_EQ(rsMgrSetAlgorithmThresholds(M(), &t), kTlcChanged);
  // This threshold is also kept in the statistics' settings, where it decides how frames without a
  // block-ack are counted; both places must change together.
  EXPECT_EQ(M()->stats.lostBaPolicy, 0);
  t.aggregationKind = 1;
  EXPECT_EQ(rsMgrSetAlgorithmThresholds(M(), &t), kTlcChanged);
  EXPECT_EQ(rsMgrSetAlgorithmThresholds(M(), &t), NDIS_STATUS_SUCCESS);

  TlcStationContext* station = Start(0, HtPeer());
  PeerControlParams p = HtPeer();
  EXPECT_EQ(rsMgrSetPeerControlParams(M(), &p, station), NDIS_STATUS_SUCCESS);
  p.mimo3Mcs = 1;
  EXPECT_EQ(rsMgrSetPeerControlParams(M(), &p, station), kTlcChanged);
  // Flipping the bit gives a different value whatever the default flags hold, so a change is
  // certain.
  p.flags2 ^= kPeer2AggKind1;
  EXPECT_EQ(rsMgrSetPeerControlParams(M(), &p, station), kTlcChanged);
  EXPECT_EQ(station->calculator.params.flags2, p.flags2);

  EXPECT_EQ(rsMgrSetFixedRate(M(), kOfdm54, 1), kTlcChanged);
  EXPECT_EQ(rsMgrSetFixedRate(M(), kOfdm54, 1), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(rsMgrSetFixedRate(M(), kOfdm6, 1), kTlcChanged);
  // Fixed rates are kept per peer kind: setting one for kind 1 must not fix the rate of kind 0.
  EXPECT_EQ(M()->peers[0].fixedRateFlag, 0);
  EXPECT_EQ(rsMgrUnsetFixedRate(M(), 1), kTlcChanged);
  EXPECT_EQ(rsMgrUnsetFixedRate(M(), 1), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(M()->peers[1].fixedRate, 0u);
  EXPECT_EQ(rsMgrSetFixedRate(M(), kOfdm6, 2), STATUS_UNSUCCESSFUL);

  EXPECT_EQ(rsMgrSetAggTimeLong(M(), 4000), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(rsMgrSetAggTimeLong(M(), 1600), kTlcChanged);
  EXPECT_EQ(M()->thresholds.aggLongLim, 1600);
}

TEST_F(TlcManagerTest, LinkSpeedOfTableEntryZero) {
  struct Case {
    RateNFlags rate;
    // In units of 100 bit/s, so 540000 is 54 Mbit/s. HT speeds are held in whole Mbit/s: MCS 0 at
    // 20 MHz, nominally 6.5, is 60000, and 70000 with short GI. Rates without a table row give 0.
    ULONG speed;
  } cases[] = {
      {kOfdm54 | kAntA, 540000},
      {kOfdm6 | kRnf40MHz | kRnfShortGi, 60000},  // legacy rows are alike in every column
      {kCck11 | kAntB, 110000},
      {55 | kRnfCck, 55000},
      {Mcs(0), 60000},
      {Mcs(0) | kRnfShortGi, 70000},
      {Mcs(7) | kRnf40MHz, 1350000},
      {Mcs(7) | kRnf40MHz | kRnfShortGi, 1500000},
      {Mcs(15) | kRnfShortGi, 1440000},
      {Mcs(16) | kRnfShortGi, 220000},
      {Mcs(23) | kRnf40MHz | kRnfShortGi, 4500000},
      {Mcs(24), 0},  // beyond the table
      {32 | kRnfHt, 0},
      {0x44, 0},  // no such rate code
  };
  TlcStationContext* station = Start(0, HtPeer());
  for (const Case& c : cases) {
    station->table.rates[0] = c.rate;
    EXPECT_EQ(rsMgrGetLinkSpeed(M(), station), c.speed) << std::hex << c.rate;
  }
  // The entry holds a valid rate, so the zero comes from the station being free and not from the
  // lookup.
  S(1)->table.rates[0] = kOfdm54;
  EXPECT_EQ(rsMgrGetLinkSpeed(M(), S(1)), 0u);  // free
  EXPECT_EQ(rsMgrGetMaxLinkSpeed(M(), S(1)), 0u);
}

}  // namespace
}  // namespace tlc_test

// With the calculator: the start rate's antenna, the highest link speed, the management
// entry, the aggregation state and a link that fades and comes back.
namespace tlc_test {
namespace {

// Only chains in the valid mask compete (A is 1, B is 2, C is 4), and a tie goes to the earlier
// one. With -60, -50, -40 and mask 3, C is the strongest but not allowed, so B is taken. All equal
// gives A.
TEST_F(TlcManagerTest, ResetStartsOnTheStrongestValidChain) {
  struct Case {
    LONG a, b, c;
    UCHAR valid;
    UCHAR antenna;
  } cases[] = {
      {-50, -60, -70, 7, kAntennaA}, {-60, -50, -70, 7, kAntennaB}, {-60, -60, -50, 7, kAntennaC},
      {-50, -50, -50, 7, kAntennaA}, {-60, -50, -50, 7, kAntennaB}, {-60, -50, -40, 3, kAntennaB},
      {-40, -50, -60, 6, kAntennaB}, {-40, -90, -60, 4, kAntennaC},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.a << " " << c.b << " " << c.c << " valid " << int(c.valid));
    Build(1);
    M()->peers[0].validAntennas = c.valid;
    TlcStationContext* station = Start(0, HtPeer());
    const TlcChainRssi rssi{c.a, c.b, c.c, -50};
    EXPECT_EQ(rsMgrResetStation(M(), station, &rssi), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(station->table.rates[0], kOfdm54 | (static_cast<RateNFlags>(c.antenna) << kRnfAntennaShift));
    EXPECT_EQ(Slot(0).pending, 1);
    EXPECT_EQ(Slot(0).payload.rates[0], station->table.rates[0]);
  }
}

// The best allowed mode is taken first, two streams before one and one before legacy, then the
// highest rate in its mask. A two-stream mask of 0x0F ends at MCS 11, which gives 120 Mbit/s at 40
// MHz with short GI. Short GI counts only if allowed for the width in use.
TEST_F(TlcManagerTest, MaxLinkSpeedOfTheHighestAllowedMode) {
  struct Case {
    const char* name;
    USHORT legacy;
    UCHAR siso, mimo2;
    UCHAR flags, flags2;
    ULONG speed;
  } cases[] = {
      {"MIMO2 40 MHz short GI", 0x0FFF, 0xFF, 0xFF, kPeerShortGi40 | kPeer40MHz, kPeer2Siso | kPeer2Mimo2, 3000000},
      {"MIMO2 40 MHz, short GI only at 20", 0x0FFF, 0xFF, 0xFF, kPeerShortGi20 | kPeer40MHz,
       kPeer2Siso | kPeer2Mimo2, 2700000},
      {"MIMO2 up to MCS 11", 0x00FF, 0xFF, 0x0F, kPeerShortGi40 | kPeer40MHz, kPeer2Mimo2, 1200000},
      {"SISO 20 MHz short GI", 0x00FF, 0xFF, 0, kPeerShortGi20, kPeer2Siso, 720000},
      {"SISO 20 MHz", 0x00FF, 0xFF, 0, kPeerShortGi40, kPeer2Siso, 650000},
      {"SISO up to MCS 4", 0x00FF, 0x1F, 0, 0, kPeer2Siso, 390000},
      {"legacy", 0x0FFF, 0, 0, kPeerShortGi20, 0, 540000},
      {"legacy up to 24", 0x001F, 0, 0, 0, 0, 240000},
      {"CCK only", 0x0F00, 0, 0, 0, 0, 110000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Build(1);
    PeerControlParams params{c.legacy, c.siso, c.mimo2, 0, c.flags, c.flags2};
    TlcStationContext* station = Start(0, params);
    // Asked without a reset beforehand: the maximum comes from the peer's parameters, not from the
    // rates in the table.
    EXPECT_EQ(rsMgrGetMaxLinkSpeed(M(), station), c.speed);
  }
}

TEST_F(TlcManagerTest, ManagementFramesStartAtTheLowestLegacyEntry) {
  PeerControlParams params = HtPeer();
  params.legacyRates = 0x00FF;  // 5 GHz
  TlcStationContext* station = Start(0, params);
  const TlcChainRssi rssi{-50, -60, -100, -50};
  rsMgrResetStation(M(), station, &rssi);
  const UCHAR index = station->commit.mgmtRateIndex;
  ASSERT_LT(index, 16);
  // The mask drops the antenna bits but keeps the HT bit, since an HT rate could otherwise share
  // its low bits with a legacy code.
  EXPECT_EQ(station->table.rates[index] & (kRnfHt | kRnfRateMask), kOfdm6);
  for (UCHAR i = 0; i < index; i++) EXPECT_NE(station->table.rates[i] & (kRnfHt | kRnfRateMask), kOfdm6) << int(i);
  EXPECT_EQ(station->commit.mgmtRateWord, station->table.rates[index]);
  EXPECT_EQ(station->commit.dataRateWord, station->table.rates[0]);
}

// The aggregated tables belong to the station, not to a TID. Status 3 on TID 6 changes nothing
// while TID 0 still has its session; the aggregation bits are cleared only when status 4 ends that
// one too.
TEST_F(TlcManagerTest, SessionsSwitchTheCalculatorsAggregatedTables) {
  TlcStationContext* station = Start(0, HtPeer());
  const TlcChainRssi rssi{-50, -60, -100, -50};
  rsMgrResetStation(M(), station, &rssi);
  TlcAddBaDecision decision;
  EXPECT_EQ(rsMgrBAStatus(M(), 0, station, 5, &decision), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(station->calculator.params.flags2 & kPeer2AggMask, kPeer2AggKind2);
  EXPECT_EQ(rsMgrBAStatus(M(), 6, station, 5, &decision), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(rsMgrBAStatus(M(), 6, station, 3, &decision), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(station->calculator.params.flags2 & kPeer2AggMask, kPeer2AggKind2);
  EXPECT_EQ(rsMgrBAStatus(M(), 0, station, 4, &decision), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(station->calculator.params.flags2 & kPeer2AggMask, 0);
}

// MAC type 1: the report names its rate, the manager finds the entry.
TEST_F(TlcManagerTest, RateFallsOnFailuresAndClimbsOnSuccesses) {
  TlcStationContext* station = Start(0, HtPeer());
  const TlcChainRssi rssi{-50, -60, -100, -50};
  rsMgrResetStation(M(), station, &rssi);
  const ULONG start = rsMgrGetLinkSpeed(M(), station);
  auto send = [&](ULONG frames, bool delivered) {
    for (ULONG i = 0; i < frames; i++) {
      // Reads entry 0 anew for each frame, because a search can change the table within the loop
      // and a report with the old rate would no longer be counted.
      TlcTxComplete r = Report(0, station->table.rates[0], delivered ? 0 : 1);
      TlcAddBaDecision decision;
      rsMgrSingleTxComplete(M(), &r, station, &decision);
      // Two milliseconds for every 16 frames: the 400 failures span 50 ms and the 20000 successes
      // 2.5 s, so time-based steps of the search can happen too.
      if ((i & 15) == 0) sched::AdvanceMs(2);
    }
  };
  send(400, false);
  const ULONG faded = rsMgrGetLinkSpeed(M(), station);
  EXPECT_LT(faded, start);
  EXPECT_EQ(Slot(0).payload.rates[0], station->table.rates[0]);
  EXPECT_EQ(LinkTxRate(), station->table.rates[0]);
  EXPECT_EQ(station->tableIdentity, station->table.rates[0]);
  send(20000, true);
  // The start is OFDM 54, so a higher speed means that the search went beyond recovery and moved
  // on to HT rates.
  EXPECT_GT(rsMgrGetLinkSpeed(M(), station), start);
  EXPECT_EQ(Slot(0).payload.rates[0], station->table.rates[0]);
}


TEST_F(TlcManagerTest, IndexBeyondTheTableIsTakenFromTheRateAndEntry15EndsTheMimoEntries) {
  Build(2);
  M()->stats.tableGeneration = 1;
  TlcStationContext* station = Start(0, HtPeer());
  SetTable(station, Mcs(15) | kAntA | kAntB, Mcs(14) | kAntA | kAntB);
  station->table.rates[3] = Mcs(12) | kAntA | kAntB;
  station->table.mimoDelimiter = 16;
  // Limits at their maximum keep the single report from triggering a search, which would clear the
  // counts checked below.
  station->flushLimits = {0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF};
  // In generation mode a report counts only if its generation equals the low byte of the identity;
  // the zero-initialised report matches this 0.
  station->tableIdentity = 0;
  TlcTxComplete r{};
  r.tid = 17;
  r.attempts = 1;
  r.frameCount = 1;
  r.rate = Mcs(12) | kAntA | kAntB;
  r.lqIndex = 20;  // beyond the table: the rate's entry counts
  TlcAddBaDecision decision;
  ASSERT_EQ(rsMgrSingleTxComplete(M(), &r, station, &decision), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(station->statistics.perIndex[3].successes, 1);
  // An index out of range is not clamped to the last entry. This differs from attempts that run
  // past the end of the table, which do count on index 15.
  EXPECT_EQ(station->statistics.perIndex[15].successes, 0);

  ASSERT_EQ(tlcClientSendLQCmd(service_.get(), station, TRUE), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Slot(0).payload.rates[15] & kRnfHt, 0u);
  // A delimiter of 16 would claim entry 15 for MIMO, but that entry has just become a legacy rate,
  // so the command lowers it to 15.
  EXPECT_EQ(Slot(0).payload.mimoDelimiter, 15);
}

}  // namespace
}  // namespace tlc_test
