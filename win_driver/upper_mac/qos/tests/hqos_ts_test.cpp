// Traffic streams: the ADDTS and DELTS OIDs, the request in each dialect, the AP's answers
// (admission, TS delay, refusal, silence), U-APSD, the refused re-request, and the frames
// of other senders.
#include "win_driver/upper_mac/core/hmac_ordinals.h"
#include "win_driver/upper_mac/qos/tests/hqos_ts_fixture.h"

namespace hqos_test {
namespace {

TEST_F(TsTest, TheOidsChecksRefuseWhatBreaksTheirRules) {
  Up(kQosStyleWmm);
  struct Case {
    const char* name;
    std::function<void(Tspec&)> change;
    std::vector<Bytes> up;
    ULONG upProcessing;
    NDIS_STATUS expected;
  };
  const Case cases[] = {
      {"TSID 7", [](Tspec& t) { t.tsid = 7; }, {Ipv4Tclas(0)}, 0, kTsStatusBadRequest},
      {"direct link", [](Tspec& t) { t.direction = 2; }, {Ipv4Tclas(0)}, 0, kTsStatusBadRequest},
      {"start time", [](Tspec& t) { t.startTime = 1; }, {Ipv4Tclas(0)}, 0, kTsStatusBadRequest},
      {"nominal size 0", [](Tspec& t) { t.nominal = 0x8000; }, {Ipv4Tclas(0)}, 0, kTsStatusBadRequest},
      {"uplink without a classifier", [](Tspec&) {}, {}, 0, kTsStatusBadRequest},
      {"HCCA in WMM", [](Tspec& t) { t.policy = 2; }, {Ipv4Tclas(0)}, 0, kTsStatusBadRequest},
      {"video without ACM", [](Tspec& t) { t.up = 5; }, {Ipv4Tclas(0)}, 0, kTsStatusBadRequest},
  };
  for (const Case& c : cases) {
    Tspec t;
    c.change(t);
    EXPECT_EQ(Addts(AddtsOid(1, t, c.up, c.upProcessing)), c.expected) << c.name;
  }
  Bytes ok = AddtsOid(1, Tspec{}, {Ipv4Tclas(0)}, 0);
  EXPECT_EQ(Addts(Bytes(ok.begin(), ok.end() - 1)), kTsStatusBadLength);
  EXPECT_EQ(Addts(ok + Bytes{0}), kTsStatusBadLength);
  EXPECT_EQ(Addts(Bytes(10, 0)), kTsStatusBadLength);
  EXPECT_TRUE(tsFrames.empty());
  // Processing 2 needs no classifier; a downlink stream none either.
  EXPECT_EQ(Addts(AddtsOid(1, Tspec{}, {}, 2)), NDIS_STATUS_SUCCESS);
  Tspec down;
  down.tsid = 10;
  down.direction = 1;
  EXPECT_EQ(Addts(AddtsOid(2, down, {}, 0)), NDIS_STATUS_SUCCESS);
  S()->qosState = kQosStateGettingReady;
  EXPECT_EQ(Addts(Bytes(3, 0)), STATUS_UNSUCCESSFUL) << "before any check of the buffer";
}

TEST_F(TsTest, AWaitingStreamRefusesASecondRequestOfItsDirectionOnly) {
  Up(kQosStyleWmm);
  Requested();
  EXPECT_EQ(Addts(AddtsOid(6, Tspec{}, {Ipv4Tclas(0)}, 0)), STATUS_UNSUCCESSFUL);
  Tspec down;
  down.direction = 1;
  EXPECT_EQ(Addts(AddtsOid(7, down, {}, 0)), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(tsFrames.size(), 2u);
  // The uplink request still waits and its answer is taken.
  EXPECT_EQ(Ap()->tids[1].uplinkTs.state, TS_STATE_ADDTS_SENT);
  EXPECT_EQ(Ap()->tids[1].downlinkTs.state, TS_STATE_ADDTS_SENT);
  ASSERT_EQ(Receive(WmmResponse(5, 0, Tspec{})), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Ap()->tids[9].uplinkTs.state, TS_STATE_ACTIVE);
  EXPECT_EQ(Indications(OID_VOKRA_QOS_IND_ADDTS).size(), 1u);
  EXPECT_EQ(Ap()->tids[1].downlinkTs.state, TS_STATE_ADDTS_SENT);
}

// A request of the other direction whose send fails, and a bidirectional request over a
// waiting downlink one: the waiting request keeps its records and its answer is taken.
TEST_F(TsTest, AFailedOrRefusedRequestLeavesTheOtherDirectionWaiting) {
  Up(kQosStyleWmm);
  Requested();
  Tspec down;
  down.direction = 1;
  // The send's lock, the first once the downlink record waits, finds no dialect: it fails.
  LockTakes::when = [&] {
    void* record = nullptr;
    return mibStaTblGetLookup(S()->staTable, kAp, 1, &record, nullptr) == NDIS_STATUS_SUCCESS && record &&
           static_cast<QosStationRecord*>(record)->tids[1].downlinkTs.state == TS_STATE_ADDTS_SENT;
  };
  LockTakes::hook = [&] { S()->qosStyle = 99; };
  EXPECT_NE(Addts(AddtsOid(7, down, {}, 0)), NDIS_STATUS_SUCCESS);
  S()->qosStyle = kQosStyleWmm;
  EXPECT_EQ(Ap()->tids[1].uplinkTs.state, TS_STATE_ADDTS_SENT);
  EXPECT_EQ(Ap()->tids[1].uplinkTs.dialogToken, 5);
  ASSERT_EQ(Receive(WmmResponse(5, 0, Tspec{})), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Ap()->tids[9].uplinkTs.state, TS_STATE_ACTIVE);

  ASSERT_EQ(Addts(AddtsOid(8, down, {}, 0)), NDIS_STATUS_SUCCESS);
  Tspec both;
  both.direction = 3;
  EXPECT_EQ(Addts(AddtsOid(9, both, {Ipv4Tclas(0)}, 0)), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(Ap()->tids[1].downlinkTs.state, TS_STATE_ADDTS_SENT);
  EXPECT_EQ(Ap()->tids[1].downlinkTs.dialogToken, 8);
}

// The 802.11e access policy: EDCA where the category needs no admission, else refused.
TEST_F(TsTest, The80211ePolicyFollowsTheAcmBit) {
  Up(kQosStyle80211e);
  Tspec t;
  t.up = 5;  // video: no ACM
  t.policy = 0;
  ASSERT_EQ(Addts(AddtsOid(1, t, {Ipv4Tclas(0)}, 0)), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(tsFrames.size(), 1u);
  EXPECT_EQ(tsInfoAccessPolicy(tsFrames[0].body.data() + 5), 1u);
  t.tsid = 10;
  t.policy = 1;
  EXPECT_EQ(Addts(AddtsOid(2, t, {Ipv4Tclas(0)}, 0)), kTsStatusBadRequest);
}

TEST_F(TsTest, TheWmmRequestIs81BytesWithTheStoredTspec) {
  Up(kQosStyleWmm);
  Tspec t;
  t.ack = 3;
  Requested(t, 5);
  ASSERT_EQ(tsFrames.size(), 1u);
  const Bytes& b = tsFrames[0].body;
  EXPECT_EQ(tsFrames[0].peer, Addr(kAp));
  ASSERT_EQ(b.size(), 81u);
  EXPECT_EQ(Bytes(b.begin(), b.begin() + 12), (Bytes{17, 0, 5, 0, 221, 61, 0x00, 0x50, 0xF2, 2, 2, 1}));
  const UCHAR* tspec = b.data() + 12;
  EXPECT_EQ(tsInfoTsid(tspec), 6u) << "the user priority in the TSID field";
  EXPECT_EQ(tsInfoUp(tspec), 6u);
  EXPECT_EQ(tsInfoAccessPolicy(tspec), 1u);
  EXPECT_EQ(tsInfoAckPolicy(tspec), 0u);
  EXPECT_EQ(Get16(b, 12 + 51), 0x2631);
  EXPECT_EQ(Get32(b, 12 + 47), 6144000u);
  EXPECT_NE(Get16(b, 12 + 53), 0) << "the lower MAC's medium time";
  EXPECT_EQ(Bytes(b.begin() + 67, b.end()),
            (Bytes{221, 4, 0x00, 0x40, 0x96, 0x0A, 221, 6, 0x00, 0x40, 0x96, 0x08, 6, 0x18}));
  const TrafficStreamRecord& ts = Ap()->tids[1].uplinkTs;
  EXPECT_EQ(ts.state, TS_STATE_ADDTS_SENT);
  EXPECT_EQ(ts.userPriority, 6);
  EXPECT_EQ(tsInfoTsid(ts.tspec), 9u);
  EXPECT_EQ(ts.responseTicks, 8u);
}

TEST_F(TsTest, AnAdmittedStreamTellsTheHostTheLowerMacAndItsPackets) {
  Up(kQosStyleWmm);
  S()->qosRoamTriggerClear = 0;
  Requested();
  ASSERT_EQ(Receive(WmmResponse(5, 0, Tspec{})), NDIS_STATUS_SUCCESS);
  const auto ind = Indications(OID_VOKRA_QOS_IND_ADDTS);
  ASSERT_EQ(ind.size(), 1u);
  ASSERT_EQ(ind[0].size(), 63u);
  EXPECT_EQ(ind[0][0], 5);
  EXPECT_EQ(tsInfoTsid(ind[0].data() + 1), 9u);
  EXPECT_EQ(Get16(ind[0], 60), 0);
  const auto addts = Commands::Of(MMAC_CMD_ADDTS);
  ASSERT_EQ(addts.size(), 1u);
  ASSERT_EQ(addts[0].buffer.size(), 75u);
  EXPECT_EQ(Bytes(addts[0].buffer.begin() + 69, addts[0].buffer.end()), Addr(kAp));
  EXPECT_EQ(Admitted(), 1u);
  EXPECT_EQ(Seen::Count(Seen::upper, HMAC_EV_CLEAR_ROAMING_TRIGGER), 1u);
  EXPECT_EQ(Commands::Votes(MMAC_CMD_POWER_MGMT_STATE).back(), 0) << "power save blocked";
  const TrafficStreamRecord& ts = Ap()->tids[9].uplinkTs;
  EXPECT_EQ(ts.state, TS_STATE_ACTIVE);
  EXPECT_EQ(ts.packetLifetime, 500000u);
  EXPECT_EQ(Ap()->tids[1].uplinkTs.state, TS_STATE_IDLE);

  TxFrame match(Frame(kAp, 0x0800, Ipv4(0)));
  ASSERT_EQ(Classify(match), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(match.info.tsid, 9u);
  EXPECT_EQ(match.Tid(), 6);
  EXPECT_EQ(match.info.lifetime, 500000u);
  Bytes tcp = Ipv4(0);
  tcp[9] = 6;
  TxFrame other(Frame(kAp, 0x0800, tcp));
  ASSERT_EQ(Classify(other), NDIS_STATUS_SUCCESS);
  EXPECT_NE(other.info.tsid, 9u);
}

TEST_F(TsTest, ARefusalIsIndicatedAndSetsTheRoamingTriggerUntilASuccess) {
  Up(kQosStyleWmm);
  Requested();
  ASSERT_EQ(Receive(WmmResponse(5, 2, Tspec{})), NDIS_STATUS_SUCCESS);
  auto ind = Indications(OID_VOKRA_QOS_IND_ADDTS);
  ASSERT_EQ(ind.size(), 1u);
  EXPECT_EQ(Get16(ind[0], 60), 37);
  EXPECT_EQ(Seen::Count(Seen::upper, HMAC_EV_SET_ROAMING_TRIGGER), 1u);
  EXPECT_EQ(S()->qosRoamTriggerClear, 0);
  EXPECT_EQ(Ap()->tids[1].uplinkTs.state, TS_STATE_IDLE);
  EXPECT_EQ(Admitted(), 0u);
  Requested();
  ASSERT_EQ(Receive(WmmResponse(5, 0, Tspec{})), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Seen::Count(Seen::upper, HMAC_EV_CLEAR_ROAMING_TRIGGER), 1u);
  // Status byte 1 is "invalid parameters": 38.
  Tspec v;
  v.tsid = 10;
  Requested(v, 8);
  ASSERT_EQ(Receive(WmmResponse(8, 1, v)), NDIS_STATUS_SUCCESS);
  ind = Indications(OID_VOKRA_QOS_IND_ADDTS);
  EXPECT_EQ(Get16(ind.back(), 60), 38);
}

// 802.11e answers 47 with a TS delay: the request goes out again when it runs out; the fifth
// such answer counts as a refusal.
TEST_F(TsTest, ATsDelayRetriesAndTheFifthIsARefusal) {
  for (bool running : {false, true}) {
    Up(kQosStyle80211e);
    Acm({});
    Tspec t;
    t.policy = 0;
    Requested(t, 3);
    // The TS Delay element comes before the TSPEC.
    const Bytes delay = TgeResponse(3, 47, Bytes{43, 4} + Le32(100) + TspecElement(t));
    for (int answer = 1; answer <= 4; answer++) {
      tsFrames.clear();
      // Whether the timer runs when the answer comes (the request started it).
      S()->qosTimerInUse = running ? 1 : 0;
      ASSERT_EQ(Receive(delay), NDIS_STATUS_SUCCESS);
      TrafficStreamRecord& ts = Ap()->tids[1].uplinkTs;
      ASSERT_EQ(ts.state, TS_STATE_WAIT_RETRY) << answer;
      EXPECT_EQ(ts.retryTicks, running ? 2u : 1u);
      EXPECT_EQ(ts.retryCount, answer);
      const ULONG ticks = ts.retryTicks;
      for (ULONG tick = 1; tick < ticks; tick++) Tick();
      EXPECT_TRUE(tsFrames.empty());
      Tick();
      ASSERT_EQ(tsFrames.size(), 1u) << answer << (running ? " running" : "");
      EXPECT_EQ(Ap()->tids[1].uplinkTs.state, TS_STATE_ADDTS_SENT);
    }
    ASSERT_EQ(Receive(delay), NDIS_STATUS_SUCCESS);
    const auto ind = Indications(OID_VOKRA_QOS_IND_ADDTS);
    ASSERT_FALSE(ind.empty());
    EXPECT_EQ(Get16(ind.back(), 60), 37);
    EXPECT_EQ(Get32(ind.back(), 56), 100u);
    EXPECT_EQ(Ap()->tids[1].uplinkTs.state, TS_STATE_IDLE);
    TearDown();
    SetUp();
  }
}

TEST_F(TsTest, SilenceEndsInStatus39AndADelts39) {
  for (bool running : {false, true}) {
    Up(kQosStyle80211e);
    Acm({});
    if (running) S()->qosTimerInUse = 1;
    Tspec t;
    t.policy = 0;
    Requested(t, 3);
    const ULONG ticks = running ? 9 : 8;
    for (ULONG i = 1; i < ticks; i++) Tick();
    EXPECT_EQ(Ap()->tids[1].uplinkTs.state, TS_STATE_ADDTS_SENT);
    EXPECT_TRUE(Indications(OID_VOKRA_QOS_IND_ADDTS).empty());
    tsFrames.clear();
    Tick();
    EXPECT_EQ(Ap()->tids[1].uplinkTs.state, TS_STATE_IDLE);
    const auto ind = Indications(OID_VOKRA_QOS_IND_ADDTS);
    ASSERT_EQ(ind.size(), 1u);
    EXPECT_EQ(Get16(ind[0], 60), 39);
    ASSERT_EQ(tsFrames.size(), 1u);
    ASSERT_EQ(tsFrames[0].body.size(), 7u);
    EXPECT_EQ(tsInfoTsid(tsFrames[0].body.data() + 2), 9u);
    EXPECT_EQ(Get16(tsFrames[0].body, 5), 39);
    TearDown();
    SetUp();
  }
}

TEST_F(TsTest, UapsdGoesToALoneBidirectionalStreamOrAMatchedPair) {
  Up(kQosStyleWmm);
  S()->uapsdRequested = 1;
  Tspec both;
  both.direction = 3;
  ASSERT_EQ(Addts(AddtsOid(1, both, {Ipv4Tclas(0)}, 0)), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(Receive(WmmResponse(1, 0, both)), NDIS_STATUS_SUCCESS);
  auto apsd = Commands::Of(MMAC_CMD_APSD);
  ASSERT_EQ(apsd.size(), 1u);
  EXPECT_EQ(apsd[0].buffer[0], 1);
  EXPECT_EQ(tsInfoTsid(apsd[0].buffer.data() + 1), 9u);
  EXPECT_EQ(S()->apsdStreamActive, 1);
  // A second stream makes the pair unsuitable: U-APSD stops.
  Tspec up;
  up.tsid = 10;
  ASSERT_EQ(Addts(AddtsOid(2, up, {Ipv4Tclas(0)}, 0)), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(Receive(WmmResponse(2, 0, up)), NDIS_STATUS_SUCCESS);
  apsd = Commands::Of(MMAC_CMD_APSD);
  ASSERT_EQ(apsd.size(), 2u);
  EXPECT_EQ(apsd[1].buffer, Bytes(56, 0));
  EXPECT_EQ(S()->apsdStreamActive, 0);
}

TEST_F(TsTest, AnUplinkPairsWithOneMatchingDownlinkOfTwentyMilliseconds) {
  for (ULONG interval : {20000u, 10000u}) {
    Up(kQosStyleWmm);
    S()->uapsdRequested = 1;
    Tspec down;
    down.tsid = 11;
    down.direction = 1;
    down.minServiceInterval = interval;
    ASSERT_EQ(Addts(AddtsOid(1, down, {}, 0)), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(Receive(WmmResponse(1, 0, down)), NDIS_STATUS_SUCCESS);
    EXPECT_TRUE(Commands::Of(MMAC_CMD_APSD).empty()) << "a lone downlink has no pair";
    Tspec up;
    up.minServiceInterval = interval;
    ASSERT_EQ(Addts(AddtsOid(2, up, {Ipv4Tclas(0)}, 0)), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(Receive(WmmResponse(2, 0, up)), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(Commands::Of(MMAC_CMD_APSD).size(), interval >= 20000 ? 1u : 0u) << interval;
    TearDown();
    SetUp();
  }
}

TEST_F(TsTest, ADeltsOidEndsTheStreamOnTheAirAndBelow) {
  for (ULONG style : {kQosStyleWmm, kQosStyle80211e}) {
    Up(style);
    S()->uapsdRequested = 1;
    Tspec t;
    t.direction = 3;
    if (style == kQosStyle80211e) {
      Acm({});
      t.policy = 0;
    }
    ASSERT_EQ(Addts(AddtsOid(1, t, {Ipv4Tclas(0)}, 0)), NDIS_STATUS_SUCCESS);
    const Bytes answer = style == kQosStyleWmm ? WmmResponse(1, 0, t) : TgeResponse(1, 0, TspecElement(t));
    ASSERT_EQ(Receive(answer), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(Admitted(), 1u);
    EXPECT_EQ(Delts(Bytes{0x72, 0, 0}), kTsStatusBadLength);
    tsFrames.clear();
    Commands::Clear();
    const Bytes info(Ap()->tids[9].uplinkTs.tspec, Ap()->tids[9].uplinkTs.tspec + 3);
    EXPECT_EQ(Delts(info + Bytes{33}), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(tsFrames.size(), 1u);
    if (style == kQosStyleWmm) {
      ASSERT_EQ(tsFrames[0].body.size(), 67u);
      EXPECT_EQ(Bytes(tsFrames[0].body.begin(), tsFrames[0].body.begin() + 4), (Bytes{17, 2, 0, 0}));
    } else {
      EXPECT_EQ(tsFrames[0].body, (Bytes{1, 2} + info + Le16(33)));
    }
    const auto delts = Commands::Of(MMAC_CMD_DELTS);
    ASSERT_EQ(delts.size(), 1u);
    EXPECT_EQ(delts[0].buffer, info + Bytes{0} + Le16(33));
    EXPECT_EQ(Commands::Of(MMAC_CMD_APSD).size(), 1u);
    EXPECT_EQ(Admitted(), 0u);
    EXPECT_EQ(Ap()->tids[9].uplinkTs.state, TS_STATE_IDLE);
    EXPECT_EQ(Ap()->tids[9].downlinkTs.state, TS_STATE_IDLE);
    EXPECT_EQ(Delts(info + Bytes{33}), NDIS_STATUS_SUCCESS) << "no stream: nothing to do";
    EXPECT_EQ(Admitted(), 0u);
    TearDown();
    SetUp();
  }
}

TEST_F(TsTest, QosActionFramesOfAnotherSenderChangeNothing) {
  Up(kQosStyleWmm);
  Requested();
  EXPECT_EQ(Receive(WmmResponse(5, 0, Tspec{}), kStranger), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(Receive(Bytes{17, 2, 0, 0} + WmmTspecElement(Tspec{}), kStranger), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(Ap()->tids[1].uplinkTs.state, TS_STATE_ADDTS_SENT);
  EXPECT_EQ(Admitted(), 0u);
  EXPECT_TRUE(Indications(OID_VOKRA_QOS_IND_ADDTS).empty());
  void* record = nullptr;
  EXPECT_TRUE(mibStaTblGetLookup(S()->staTable, kStranger, 1, &record, nullptr) != NDIS_STATUS_SUCCESS || !record)
      << "no station record added";
  // The dispatcher's own answers.
  EXPECT_EQ(Receive(Bytes{17, 0, 1, 0}), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Receive(Bytes{3, 1}), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(Receive(Bytes{1, 9}), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(Receive(Bytes{1, 3, 15, 12} + Bytes(12, 0x10)), STATUS_UNSUCCESSFUL);
}

// A re-request the service made itself (after the minimum-PHY-rate check) that the AP
// refuses: the admitted stream is reported deleted, withdrawn, and no longer counted.
TEST_F(TsTest, ARefusedInternalReRequestWithdrawsTheAdmittedStream) {
  Up(kQosStyleWmm);
  Requested();
  ASSERT_EQ(Receive(WmmResponse(5, 0, Tspec{})), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(Admitted(), 1u);
  {
    QosStationRecord* ap = Ap();
    ASSERT_EQ(prvCopyTs(S(), &ap->tids[9].uplinkTs, &ap->tids[1].uplinkTs), NDIS_STATUS_SUCCESS);
    ap->tids[1].uplinkTs.state = TS_STATE_ADDTS_SENT;
    ap->tids[1].uplinkTs.internalRequest = 1;
  }
  tsFrames.clear();
  Commands::Clear();
  ASSERT_EQ(Receive(WmmResponse(5, 3, Tspec{})), NDIS_STATUS_SUCCESS);
  const auto deleted = Indications(OID_VOKRA_QOS_IND_DELTS);
  ASSERT_EQ(deleted.size(), 1u);
  EXPECT_EQ(Get16(deleted[0], 3), 36);
  EXPECT_EQ(Indications(OID_VOKRA_QOS_IND_ADDTS).size(), 1u) << "no ADDTS indication for an internal request";
  ASSERT_EQ(tsFrames.size(), 1u);
  EXPECT_EQ(tsFrames[0].body[1], 2) << "DELTS";
  const auto delts = Commands::Of(MMAC_CMD_DELTS);
  ASSERT_EQ(delts.size(), 1u);
  EXPECT_EQ(Get16(delts[0].buffer, 4), 32);
  EXPECT_EQ(Ap()->tids[9].uplinkTs.state, TS_STATE_IDLE);
  EXPECT_EQ(Ap()->tids[1].uplinkTs.state, TS_STATE_IDLE);
  EXPECT_EQ(Admitted(), 0u);
}

// A response with status 39 in 802.11e: the suggestion is stored in the waiting records.
TEST_F(TsTest, ASuggestionIsStored) {
  Up(kQosStyle80211e);
  Acm({});
  Tspec t;
  t.policy = 0;
  t.direction = 3;
  ASSERT_EQ(Addts(AddtsOid(4, t, {Ipv4Tclas(0)}, 0, {Ipv4Tclas(0)}, 0)), NDIS_STATUS_SUCCESS);
  Tspec suggested = t;
  suggested.meanRate = 32000;
  const Bytes answer = TgeResponse(4, 39, TspecElement(suggested) + Bytes{14, 19} + Head(Ipv4Tclas(6), 19) +
                                              Bytes{14, 19} + Head(Ipv4Tclas(7), 19) +
                                              Bytes{44, 1, 1});
  QosStationRecord* ap = Ap();
  AddtsParseResult parsed{};
  {
    QosLock lock(S(), true, true);
    ASSERT_EQ(prvHqosParseAddtsResponseTGe(S(), answer.data(), static_cast<ULONG>(answer.size()), ap, &parsed),
              NDIS_STATUS_SUCCESS);
  }
  EXPECT_EQ(parsed.status, 39);
  EXPECT_EQ(parsed.flags[9], 1);
  EXPECT_EQ(Get32(Bytes(ap->tids[1].uplinkTs.tspec, ap->tids[1].uplinkTs.tspec + 55), 31), 32000u);
  ASSERT_EQ(ap->tids[1].downlinkTs.tclasCount, 2u);
  EXPECT_EQ(ap->tids[1].downlinkTs.tclas[1].userPriority, 7);
  EXPECT_EQ(ap->tids[1].downlinkTs.tclasProcessing, 1u);
}

// The time-out and an accepting or delaying response on another processor: whichever
// sees the waiting record first owns it, the other changes nothing, and the host hears
// one answer, the one that holds.
TEST_F(TsTest, ATimeOutAndARacingResponseDoNotBothAct) {
  // The response lands while the time-out is indicating 39.
  Up(kQosStyleWmm);
  Requested();
  Ap()->tids[1].uplinkTs.responseTicks = 1;
  AddtsIndications::hook = [&] { Receive(WmmResponse(5, 0, Tspec{})); };
  Tick();
  EXPECT_EQ(Admitted(), 0u);
  EXPECT_EQ(Ap()->tids[9].uplinkTs.state, TS_STATE_IDLE);
  EXPECT_TRUE(Commands::Of(MMAC_CMD_ADDTS).empty());
  EXPECT_EQ(Indications(OID_VOKRA_QOS_IND_ADDTS).size(), 1u);
  // The time-out lands while the response indicates its answer: the response owns it.
  for (USHORT status : {USHORT{0}, USHORT{kTsStatusTsDelay}}) {
    TearDown();
    SetUp();
    Up(kQosStyle80211e);
    Acm({});
    Tspec t;
    t.policy = 0;
    Requested(t, 5);
    Ap()->tids[1].uplinkTs.responseTicks = 1;
    AddtsIndications::hook = [&] { Tick(); };
    const Bytes delay = status ? Bytes{43, 4} + Le32(100) : Bytes{};
    Receive(TgeResponse(5, status, delay + TspecElement(t)));
    const auto answers = Indications(OID_VOKRA_QOS_IND_ADDTS);
    ASSERT_EQ(answers.size(), 1u) << int(status);
    EXPECT_EQ(Get16(answers[0], 60), status);
    if (status == 0) {
      EXPECT_EQ(Admitted(), 1u);
      EXPECT_EQ(Ap()->tids[9].uplinkTs.state, TS_STATE_ACTIVE);
      EXPECT_EQ(Ap()->tids[1].uplinkTs.state, TS_STATE_IDLE);
      EXPECT_EQ(Commands::Of(MMAC_CMD_ADDTS).size(), 1u);
    } else {
      EXPECT_EQ(Admitted(), 0u);
      EXPECT_EQ(Ap()->tids[1].uplinkTs.state, TS_STATE_WAIT_RETRY);
      EXPECT_TRUE(Commands::Of(MMAC_CMD_ADDTS).empty());
    }
  }
}

// A new request filling the record (same dialog token) while the time-out indicates 39:
// the time-out's last clear leaves the new request's records.
TEST_F(TsTest, ATimeOutLeavesTheRecordANewRequestFills) {
  Up(kQosStyleWmm);
  Requested();
  Ap()->tids[1].uplinkTs.responseTicks = 1;
  AddtsIndications::hook = [&] {
    TrafficStreamRecord* ts = &Ap()->tids[1].uplinkTs;
    QosLock lock(S(), true, true);
    const Bytes tspec(ts->tspec, ts->tspec + kQosTspecBytes);
    prvClearTs(ts);
    ts->dialogToken = 5;
    std::memcpy(ts->tspec, tspec.data(), tspec.size());
  };
  Tick();
  ASSERT_EQ(Indications(OID_VOKRA_QOS_IND_ADDTS).size(), 1u);
  EXPECT_EQ(Ap()->tids[1].uplinkTs.dialogToken, 5);
  EXPECT_EQ(tsInfoTsid(Ap()->tids[1].uplinkTs.tspec), 9u);
}

// Two DELTS OIDs for one stream, the second landing while the first sends its command:
// the stream is counted out once.
TEST_F(TsTest, RacingDeltsOidsCountTheStreamOutOnce) {
  Up(kQosStyleWmm);
  Requested();
  ASSERT_EQ(Receive(WmmResponse(5, 0, Tspec{})), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(Admitted(), 1u);
  const Bytes info(Ap()->tids[9].uplinkTs.tspec, Ap()->tids[9].uplinkTs.tspec + 3);
  Commands::hookOid = MMAC_CMD_DELTS;
  Commands::hook = [&] { EXPECT_EQ(Delts(info + Bytes{33}), NDIS_STATUS_SUCCESS); };
  EXPECT_EQ(Delts(info + Bytes{33}), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Admitted(), 0u);
  EXPECT_EQ(Ap()->tids[9].uplinkTs.state, TS_STATE_IDLE);
}

TEST(TsCounterTest, MicrosecondsOfALongRunningCounterDoNotWrap) {
  constexpr ULONG64 kTicks = ULONG64{1} << 45;
  EXPECT_EQ(prvHqosCounterToUs(kTicks, 10000000), kTicks / 10);
  EXPECT_EQ(prvHqosCounterToUs(kTicks + 7, 10000000), kTicks / 10);
  EXPECT_EQ(prvHqosCounterToUs(~ULONG64{0}, 1000000), ~ULONG64{0});
  EXPECT_EQ(prvHqosCounterToUs(3, 3000000), 1u);
  EXPECT_EQ(prvHqosCounterToUs(5, 0), 0u);
}

// A countdown whose timer could not be started leaves the timer marked idle, so the next
// countdown starts it.
TEST_F(TsTest, AQosTimerThatFailedToStartIsNotMarkedRunning) {
  Up(kQosStyleWmm);
  Requested();
  // The request's frame fits, the record that sends it does not; no timer runs.
  S()->qosTimerInUse = 0;
  S()->qosTimerArmed = 0;
  NDIS_STATUS sent = NDIS_STATUS_SUCCESS;
  InFlow([&](FlowContext* flow) {
    const Bytes info(Ap()->tids[1].uplinkTs.tspec, Ap()->tids[1].uplinkTs.tspec + 3);
    WithSqueezedArena(flow, 96, [&] { sent = prvAddtsReqSend(S(), flow, info.data(), kAp, 0, 1, nullptr); });
    return NDIS_STATUS_SUCCESS;
  });
  EXPECT_NE(sent, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(S()->qosTimerInUse, 0);
  // The metrics countdown: the timer's delayed event cannot be had.
  S()->qosTimerInUse = 0;
  S()->qosTimerArmed = 0;
  InFlow([&](FlowContext* flow) {
    WithSqueezedArena(flow, 0, [&] {
      EXPECT_EQ(prvSetTsMetricsInterval(S(), flow, kAp, 9, 0, 1000, 1), NDIS_STATUS_SUCCESS);
    });
    return NDIS_STATUS_SUCCESS;
  });
  EXPECT_EQ(S()->qosTimerInUse, 0);
  EXPECT_EQ(S()->qosTimerArmed, 0);
  // A caller holding the lock: the timer cannot be started from here.
  S()->qosTimerInUse = 0;
  InFlow([&](FlowContext* flow) {
    const Bytes info(Ap()->tids[1].uplinkTs.tspec, Ap()->tids[1].uplinkTs.tspec + 3);
    QosLock lock(S(), true, true);
    EXPECT_EQ(prvAddtsReqSend(S(), flow, info.data(), kAp, 1, 1, nullptr), NDIS_STATUS_SUCCESS);
    return NDIS_STATUS_SUCCESS;
  });
  EXPECT_EQ(S()->qosTimerInUse, 0);
}

// The timer marked in use by another flow whose start is still to come (and may fail):
// each countdown starts it itself.
TEST_F(TsTest, ACountdownStartsTheTimerThoughAnotherFlowMarkedIt) {
  Up(kQosStyleWmm);
  S()->qosTimerInUse = 1;
  S()->qosTimerArmed = 0;
  Requested();
  EXPECT_EQ(S()->qosTimerArmed, 1);
  S()->qosTimerArmed = 0;
  InFlow([&](FlowContext* flow) {
    EXPECT_EQ(prvSetTsMetricsInterval(S(), flow, kAp, 9, 0, 1000, 1), NDIS_STATUS_SUCCESS);
    return NDIS_STATUS_SUCCESS;
  });
  EXPECT_EQ(S()->qosTimerArmed, 1);
}

// A tick of the running timer between marking the request waiting and sending it.
TEST_F(TsTest, ATickBeforeTheSendDoesNotTimeTheRequestOut) {
  Up(kQosStyleWmm);
  S()->qosTimerInUse = 1;
  // The first lock taken once the record waits is the send's.
  LockTakes::when = [&] {
    void* record = nullptr;
    return mibStaTblGetLookup(S()->staTable, kAp, 1, &record, nullptr) == NDIS_STATUS_SUCCESS && record &&
           static_cast<QosStationRecord*>(record)->tids[1].uplinkTs.state == TS_STATE_ADDTS_SENT;
  };
  LockTakes::hook = [&] { Tick(); };
  Requested();
  EXPECT_EQ(Ap()->tids[1].uplinkTs.state, TS_STATE_ADDTS_SENT);
  EXPECT_TRUE(Indications(OID_VOKRA_QOS_IND_ADDTS).empty());
  EXPECT_EQ(tsFrames.size(), 1u) << "the request only";
}

// The stream's rate fell below its minimum: the service asks again on its own, and the AP's
// refusal ends the stream without telling the host of an ADDTS it never made.
TEST_F(TsTest, ARefusedMinimumRateReRequestIsNotTakenForTheHosts) {
  Up(kQosStyleWmm);
  S()->minPhyRateCheckPeriod = 128;
  Requested();
  ASSERT_EQ(Receive(WmmResponse(5, 0, Tspec{})), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(Admitted(), 1u);
  const size_t hostAnswers = Indications(OID_VOKRA_QOS_IND_ADDTS).size();
  PhyRate::forced = true;
  PhyRate::rate = 1000000;
  tsFrames.clear();
  for (int i = 0; i < 3 && tsFrames.empty(); i++) Tick();
  PhyRate::forced = false;
  ASSERT_EQ(tsFrames.size(), 1u) << "the re-request";
  ASSERT_EQ(Ap()->tids[1].uplinkTs.state, TS_STATE_ADDTS_SENT);
  Commands::Clear();
  ASSERT_EQ(Receive(WmmResponse(5, kTsStatusRefused, Tspec{})), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Indications(OID_VOKRA_QOS_IND_ADDTS).size(), hostAnswers);
  const auto deleted = Indications(OID_VOKRA_QOS_IND_DELTS);
  ASSERT_EQ(deleted.size(), 1u);
  EXPECT_EQ(Get16(deleted[0], 3), 36);
  EXPECT_EQ(Commands::Of(MMAC_CMD_DELTS).size(), 1u);
}

// A status-39 answer whose later element is bad is refused whole: the suggestion is not kept.
TEST_F(TsTest, ASuggestionOfARefusedAnswerIsNotStored) {
  Up(kQosStyle80211e);
  Acm({});
  Tspec t;
  t.policy = 0;
  Requested(t, 4);
  Tspec suggested = t;
  suggested.meanRate = 32000;
  QosStationRecord* ap = Ap();
  const Bytes before(ap->tids[1].uplinkTs.tspec, ap->tids[1].uplinkTs.tspec + 55);
  for (const Bytes& bad : {Bytes{43, 2, 0, 0}, Bytes{44, 0}, Bytes{2, 1, 0}}) {
    const Bytes answer = TgeResponse(4, 39, TspecElement(suggested) + bad);
    AddtsParseResult parsed{};
    QosLock lock(S(), true, true);
    EXPECT_NE(prvHqosParseAddtsResponseTGe(S(), answer.data(), static_cast<ULONG>(answer.size()), ap, &parsed),
              NDIS_STATUS_SUCCESS);
    EXPECT_EQ(Bytes(ap->tids[1].uplinkTs.tspec, ap->tids[1].uplinkTs.tspec + 55), before) << int(bad[0]);
  }
  // Nor its TCLAS processing, though it came before the bad element.
  const ULONG processing = ap->tids[1].downlinkTs.tclasProcessing;
  const Bytes answer = TgeResponse(4, 39, TspecElement(suggested) + Bytes{14, 19} + Head(Ipv4Tclas(6), 19) +
                                              Bytes{14, 19} + Head(Ipv4Tclas(7), 19) + Bytes{44, 1, 1} +
                                              Bytes{2, 1, 0});
  AddtsParseResult parsed{};
  QosLock lock(S(), true, true);
  EXPECT_NE(prvHqosParseAddtsResponseTGe(S(), answer.data(), static_cast<ULONG>(answer.size()), ap, &parsed),
            NDIS_STATUS_SUCCESS);
  EXPECT_EQ(ap->tids[1].downlinkTs.tclasProcessing, processing);
  EXPECT_NE(processing, 1u);
}

}  // namespace
}  // namespace hqos_test
