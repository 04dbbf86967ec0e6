// The aggregation manager: TID load, session requests against the manager-wide limit,
// session status, hold-off, the active-TID bitmap and the manual block-ack requests.
#include "win_driver/lower_mac/link_quality/tests/tlc_manager_fixture.h"

namespace tlc_test {
namespace {

constexpr ULONG kNotStarted = 1, kEndedHere = 2, kEndedByPeer = 3, kFailed = 4, kEstablished = 5;

class TlcAggMgrTest : public TlcManagerTest {
 protected:
  // A station whose rates are settled on HT: a fixed HT rate, so the load decides alone.
  TlcStationContext* HtStation(ULONG i) {
    EXPECT_EQ(rsMgrSetFixedRate(M(), Mcs(7) | kAntA, 0), i == 0 ? kTlcChanged : NDIS_STATUS_SUCCESS);
    TlcStationContext* station = Start(i, HtPeer());
    const TlcChainRssi rssi{-50, -50, -50, -50};
    rsMgrResetStation(M(), station, &rssi);
    return station;
  }

  // Sends `frames` single results on `tid`; the number of session requests seen.
  ULONG Send(TlcStationContext* station, UCHAR tid, ULONG frames) {
    ULONG requests = 0;
    for (ULONG i = 0; i < frames; i++) {
      TlcTxComplete r{};
      r.tid = tid;
      r.attempts = 1;
      r.frameCount = 1;
      r.rate = Mcs(7) | kAntA;
      r.lqIndex = 0;
      TlcAddBaDecision decision;
      EXPECT_EQ(rsMgrSingleTxComplete(M(), &r, station, &decision), NDIS_STATUS_SUCCESS);
      if (decision.request == 1) {
        EXPECT_EQ(decision.tid, tid);
        requests++;
      }
    }
    return requests;
  }

  NDIS_STATUS Status(TlcStationContext* station, UCHAR tid, ULONG status) {
    TlcAddBaDecision decision;
    return rsMgrBAStatus(M(), tid, station, status, &decision);
  }
};

TEST_F(TlcAggMgrTest, LoadReachedInTheWindowRequestsOneSession) {
  TlcStationContext* station = HtStation(0);
  // The window opened when the station started.
  EXPECT_EQ(Send(station, 0, 9), 0u);
  EXPECT_EQ(Send(station, 0, 1), 1u);  // 10 counted in the window
  EXPECT_EQ(station->tids[0].state, kAggTidRequested);
  EXPECT_EQ(M()->agg.sessionsRequested, 1);
  EXPECT_EQ(Send(station, 0, 50), 0u);  // requested: never again

  // A window that expired starts over: its first frame opens the next one.
  EXPECT_EQ(Send(station, 5, 5), 0u);
  sched::AdvanceMs(1000);
  EXPECT_EQ(Send(station, 5, 10), 0u);
  EXPECT_EQ(Send(station, 5, 1), 1u);

  // Non-QoS frames feed no TID.
  EXPECT_EQ(Send(station, 17, 50), 0u);
  // Without HT-settled rates nothing is requested.
  rsMgrUnsetFixedRate(M(), 0);
  EXPECT_EQ(Send(station, 6, 30), 0u);
  EXPECT_EQ(station->tids[6].state, kAggTidNone);
}

TEST_F(TlcAggMgrTest, LoadCountDoesNotWrapInABusyWindow) {
  TlcStationContext* station = HtStation(0);
  M()->agg.loadThreshold[1] = 255;
  M()->agg.sessionLimit = 0;  // counting only
  Send(station, 1, 600);
  EXPECT_EQ(station->tids[1].loadCount, 255);
  M()->agg.sessionLimit = 7;
  EXPECT_EQ(Send(station, 1, 1), 1u);
}

TEST_F(TlcAggMgrTest, RefusedTidWaitsTheHoldOff) {
  TlcStationContext* station = HtStation(0);
  ASSERT_EQ(Send(station, 2, 11), 1u);
  EXPECT_EQ(Status(station, 2, kNotStarted), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(station->tids[2].state, kAggTidHoldOff);
  EXPECT_EQ(station->tids[2].refusedTime, tlcUtilNowMs());
  EXPECT_EQ(M()->agg.sessionsRequested, 0);
  EXPECT_EQ(Send(station, 2, 20), 0u);
  sched::AdvanceMs(3000);  // the hold-off itself: not yet
  EXPECT_EQ(Send(station, 2, 20), 0u);
  sched::AdvanceMs(1);
  EXPECT_EQ(Send(station, 2, 1), 1u);
  EXPECT_EQ(station->tids[2].state, kAggTidRequested);

  // Without automatic aggregation a failed session returns to state 0.
  M()->agg.autoAggregation = 0;
  EXPECT_EQ(Status(station, 2, kFailed), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(station->tids[2].state, kAggTidNone);
}

TEST_F(TlcAggMgrTest, NoSessionPassesTheLimitAcrossStations) {
  for (ULONG macType : {1u, 2u}) {
    SCOPED_TRACE(macType);
    Build(macType);
    const ULONG limit = macType == 1 ? 7 : 10;
    ULONG requests = 0;
    for (ULONG i = 0; i < 4; i++) {
      // Each new station is started while the earlier ones keep their sessions.
      TlcStationContext* station = HtStation(i);
      for (UCHAR tid = 0; tid < 8; tid++) requests += Send(station, tid, 11);
    }
    EXPECT_EQ(requests, limit);
    EXPECT_EQ(M()->agg.sessionsRequested, limit);

    // A failure frees one place, which the next loaded TID takes.
    TlcStationContext* first = S(0);
    ASSERT_EQ(first->tids[0].state, kAggTidRequested);
    EXPECT_EQ(Status(first, 0, kNotStarted), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(M()->agg.sessionsRequested, limit - 1);
    // A second report of the same end, or one for a TID never requested, frees nothing.
    EXPECT_EQ(Status(first, 0, kFailed), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(Status(S(3), 7, kFailed), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(M()->agg.sessionsRequested, limit - 1);
    sched::AdvanceMs(1000);
    requests = 0;
    for (ULONG i = 0; i < 4; i++)
      for (UCHAR tid = 0; tid < 8; tid++) requests += Send(S(i), tid, 11);
    EXPECT_EQ(requests, 1u);
    EXPECT_EQ(M()->agg.sessionsRequested, limit);
  }
}

TEST_F(TlcAggMgrTest, RemovedStationGivesBackItsSessions) {
  TlcStationContext* a = HtStation(0);
  TlcStationContext* b = HtStation(1);
  for (UCHAR tid = 0; tid < 3; tid++) ASSERT_EQ(Send(a, tid, 11), 1u);
  ASSERT_EQ(Send(b, 0, 11), 1u);
  ASSERT_EQ(Status(a, 1, kEstablished), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(M()->agg.sessionsRequested, 4);
  int flow = 0;  // any flow: the destructor only needs to know the lower MAC runs
  mLinkQualFldDestructor(a, &flow);
  EXPECT_EQ(M()->agg.sessionsRequested, 1);
  // Tearing down the MIB touches nothing.
  mLinkQualFldDestructor(b, nullptr);
  EXPECT_EQ(M()->agg.sessionsRequested, 1);
  // A free record holds nothing.
  mLinkQualFldDestructor(S(3), &flow);
  EXPECT_EQ(M()->agg.sessionsRequested, 1);
}

// The active-TID bitmap follows the sessions: once every session ended the calculator
// goes back to its non-aggregated tables.
TEST_F(TlcAggMgrTest, LastSessionEndedSwitchesAggregationOff) {
  PeerControlParams params = HtPeer();
  TlcStationContext* station = Start(0, params);
  const TlcChainRssi rssi{-50, -50, -50, -50};
  rsMgrResetStation(M(), station, &rssi);
  EXPECT_EQ(Status(station, 0, kEstablished), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Status(station, 3, kEstablished), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(station->activeTids, 0x09);
  EXPECT_EQ(station->tids[3].sessionsEstablished, 1);

  // One session ends: still aggregating, nothing recommitted.
  SetTable(station, Mcs(7) | kAntA, Mcs(6) | kAntA);
  service_->slots[0].pending = 0;
  EXPECT_EQ(Status(station, 0, kEndedHere), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(station->activeTids, 0x08);
  EXPECT_EQ(station->tids[0].sessionsLost, 1);
  EXPECT_EQ(station->table.changed, 1);
  EXPECT_EQ(Slot(0).pending, 0);

  // The last one ends: aggregation off, the table committed.
  EXPECT_EQ(Status(station, 3, kEndedByPeer), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(station->activeTids, 0);
  EXPECT_EQ(station->table.changed, 0);
  EXPECT_EQ(Slot(0).pending, 1);
  EXPECT_EQ(M()->agg.htSettled, 0);
}

TEST_F(TlcAggMgrTest, StatusesThatChangeNoState) {
  TlcStationContext* station = Start(0, HtPeer());
  SetTable(station, Mcs(7) | kAntA, Mcs(6) | kAntA);
  for (ULONG status : {0u, 6u, 99u}) {
    EXPECT_EQ(Status(station, 1, status), 1) << status;
    EXPECT_EQ(station->tids[1].state, kAggTidNone);
  }
  EXPECT_EQ(Status(station, 8, kEstablished), 1);
  EXPECT_EQ(station->activeTids, 0);
  EXPECT_EQ(station->table.changed, 1);
  // Under a fixed rate the state moves, the calculator is left alone.
  rsMgrSetFixedRate(M(), Mcs(7) | kAntA, 0);
  EXPECT_EQ(Status(station, 1, kEstablished), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(station->tids[1].state, kAggTidActive);
  EXPECT_EQ(station->table.changed, 1);
}

TEST_F(TlcAggMgrTest, ManualRequestsAndRemoteCounts) {
  TlcStationContext* station = Start(0, HtPeer());
  TlcAddBaDecision add;
  TlcDelbaDecision del;
  // Automatic aggregation refuses the manual requests.
  EXPECT_EQ(rsMgrOidAddBa(M(), 4, station, &add), 1);
  EXPECT_EQ(add.request, 0u);
  EXPECT_EQ(add.tid, 4);
  EXPECT_EQ(add.holdOff, 3000);
  EXPECT_EQ(add.timeout, 5000);
  EXPECT_EQ(rsMgrOidDelba(M(), 4, station, &del), 1);
  EXPECT_EQ(del.kind, 0u);
  EXPECT_EQ(del.tid, 0u);
  EXPECT_EQ(station->tids[4].state, kAggTidNone);

  M()->agg.autoAggregation = 0;
  EXPECT_EQ(rsMgrOidAddBa(M(), 4, station, &add), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(add.request, 1u);
  EXPECT_EQ(station->tids[4].state, kAggTidRequested);
  EXPECT_EQ(rsMgrOidAddBa(M(), 4, station, &add), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(add.request, 0u);  // already requested
  EXPECT_EQ(rsMgrOidDelba(M(), 4, station, &del), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(del.kind, 2u);
  EXPECT_EQ(del.tid, 4u);
  EXPECT_EQ(station->tids[4].state, kAggTidTeardown);
  EXPECT_EQ(rsMgrOidAddBa(M(), 9, station, &add), STATUS_UNSUCCESSFUL);

  EXPECT_EQ(rsMgrOidRemotAddBAStatus(M(), 5, station), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(rsMgrOidRemotAddBAStatus(M(), 2, station), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(rsMgrOidRemotDelBAStatus(M(), 7, station), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(station->tids[0].remoteAddBaCount, 2);
  EXPECT_EQ(station->tids[0].remoteDelBaCount, 1);
  EXPECT_EQ(station->tids[5].remoteAddBaCount, 0);
}

}  // namespace
}  // namespace tlc_test
