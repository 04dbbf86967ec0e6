// Stream teardown and carry-over: the merge rules, the ACM check, the move to negotiation at
// a connection end, the reassociation elements and the wait they arm, the renegotiation,
// the suspend's deletion, the AP's DELTS in each dialect, the take-over in WMM and the
// purge of other stations.
#include "win_driver/upper_mac/core/hmac_ordinals.h"
#include "win_driver/upper_mac/qos/tests/hqos_ts_fixture.h"

namespace hqos_test {
namespace {

// Puts traffic streams into a chosen state, runs one step of the stream code inside a flow, and
// checks what is left in the AP's slots, the commands to the lower MAC, the frames on the air and
// the indications to the host. Slots 0 to 7 hold streams in negotiation and slots from 8 up hold
// admitted ones, so TSID 9 sits in slot 1 while carried and in slot 9 once admitted. Admit reaches
// its state through a real request and response, whereas Carried writes the record directly. Up
// has to run before either, and tests that call it repeatedly rebuild the fixture with TearDown
// and SetUp between rounds.
inline const UCHAR kNextAp[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x02};

class TsRoamTest : public TsTest {
 public:
  // Extends the base set-up with a recorder for dropped streams. The recorded list is static, so
  // it is emptied here; otherwise events of an earlier test would show up in Drops.
  void Up(ULONG style = kQosStyleWmm) {
    TsTest::Up(style);
    Seen::upper.clear();
    // Drop notices travel as upper MAC events rather than host indications. Without this
    // registration Drops would stay empty whatever the code posted.
    emRegisterHandlerForEvent(c_->upperFp->eventManager, HMAC_EV_QOS_REASSOC_TSPEC, kDoubleService, RecordUpper);
  }
  // A stream requested by the host and admitted by the AP (WMM).
  void Admit(const Tspec& t, UCHAR token) {
    // A downlink stream (direction 1) is requested without a classifier; the other directions pass
    // one IPv4 entry.
    const std::vector<Bytes> up = t.direction == 1 ? std::vector<Bytes>{} : std::vector<Bytes>{Ipv4Tclas(0)};
    // The request and the response must carry the same token. A failed ASSERT leaves this helper
    // but not the test that called it, so a test needs its own check of Admitted() to stop there.
    ASSERT_EQ(Addts(AddtsOid(token, t, up, 0)), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(Receive(WmmResponse(token, 0, t)), NDIS_STATUS_SUCCESS);
  }
  // A stream carried over a connection end: negotiation slot, state 3, roamed.
  TrafficStreamRecord* Carried(const Tspec& t) {
    // The low three bits of the TSID pick the negotiation slot: 9 gives 1, 12 gives 4. TSIDs 8 to
    // 15 therefore do not collide with one another.
    QosTidRecord& slot = Ap()->tids[t.tsid & 7];
    // One half of the slot is filled. A bidirectional stream needs the same record in both, which
    // the caller has to copy.
    TrafficStreamRecord* ts = hqosTsDirectionIsUplink(t.direction) ? &slot.uplinkTs : &slot.downlinkTs;
    const Bytes body = t.Body();
    std::memcpy(ts->tspec, body.data(), body.size());
    ts->state = TS_STATE_ACTIVE;
    ts->userPriority = static_cast<USHORT>(t.up);
    ts->roamed = 1;
    return ts;
  }
  NDIS_STATUS Terminate() {
    // This reason does not reach the host or the lower MAC: the tests expect 36 and 37 there.
    ULONG reason = 11;
    return Call(hqosHandleConnectionTerminated, HMAC_EV_CONNECTION_TERMINATED, &reason, sizeof(reason));
  }
  // The reassociation request's fill with the new AP's parameters (voice ACM only unless
  // given): the elements written.
  Bytes Fill(std::initializer_list<ULONG> acm = {kAcVoice}) {
    AcParamRecord params[4] = {};
    // The category number goes above the ACM flag in the same byte. Categories not listed keep an
    // all-zero record, which means no admission control for them.
    for (ULONG ac : acm) params[ac].aciAifsn = static_cast<UCHAR>(ac << 5 | kAcParamAcm);
    UCHAR body[512] = {};
    MgmtFrameDescriptor f{};
    f.fixedFields = body;
    f.writePosition = body;
    f.bodyEnd = body + sizeof(body);
    // EXPECT is used because an ASSERT cannot appear in a function that returns a value. A failed
    // fill still hands back whatever had been written.
    EXPECT_EQ(InFlow([&](FlowContext* flow) { return prvAddTspecInReassociation(S(), flow, params, &f); }),
              NDIS_STATUS_SUCCESS);
    // The fill reports its length by moving writePosition, so a request that gets no elements
    // yields an empty result.
    return Bytes(body, f.writePosition);
  }
  // Returns the drop events in the order they arrived since the list was last cleared. A test that
  // loops without a new Up has to clear the list itself.
  std::vector<Bytes> Drops() {
    std::vector<Bytes> out;
    for (const Posted& p : Seen::upper)
      if (p.id == HMAC_EV_QOS_REASSOC_TSPEC) out.push_back(p.data);
    return out;
  }
};

// Fields not named here keep the defaults of Tspec, so two streams made this way differ just in
// what a test changes and can be merged if priority and direction agree.
Tspec Stream(ULONG tsid, ULONG up, ULONG direction = 0) {
  Tspec t;
  t.tsid = tsid;
  t.up = up;
  t.direction = direction;
  return t;
}

// ---- The merge ----------------------------------------------------------------------------

TrafficStreamRecord Record(const Tspec& t, ULONG state = TS_STATE_ACTIVE) {
  // Zeroing leaves the record without a classifier and with a packet lifetime of 0. The priority
  // is then stored twice, in the TSPEC and in the record's own field.
  TrafficStreamRecord r{};
  const Bytes b = t.Body();
  std::memcpy(r.tspec, b.data(), b.size());
  r.state = state;
  r.userPriority = static_cast<USHORT>(t.up);
  return r;
}
// Offsets count from the start of the TSPEC body, after the 8 header bytes of the element; fields
// are little-endian.
USHORT At16(const TrafficStreamRecord& r, ULONG off) { return static_cast<USHORT>(r.tspec[off] | r.tspec[off + 1] << 8); }
ULONG At32(const TrafficStreamRecord& r, ULONG off) {
  // The top byte is widened to ULONG before the shift, because a byte of 0x80 or more shifted by
  // 24 would not fit a signed int.
  return r.tspec[off] | r.tspec[off + 1] << 8 | r.tspec[off + 2] << 16 | ULONG(r.tspec[off + 3]) << 24;
}

// The second argument is the target: E is merged into A. Each case varies one rule and leaves the
// others at values that merge without effect, while the rates, delay bound, classifier and
// lifetime are checked the same way throughout.
TEST(TsMergeTest, FieldRules) {
  struct Case {
    const char* name;
    // Bit 15 marks a nominal size as fixed and the rest is the size. 0x80C8 is a fixed 200 and
    // 0x8100 a fixed 256, so their merge is 0x0100: the larger size, with the mark gone because
    // the two disagree.
    USHORT aNominal, eNominal, nominal;
    // The top three bits are the integer part and the other 13 the fraction. 0x4000 is 2.0 and
    // 0x3FFF just under 2, so A's value wins, and it is also written back into E. That is why E
    // has an expected value of its own.
    USHORT aSurplus, eSurplus, surplus, eSurplusAfter;
    // Start times add up while A still waits for its answer (state 1): 5 + 7 = 12. Once A is
    // admitted (state 3) the result is 0.
    ULONG aState, aStart, eStart, start;
  };
  const Case cases[] = {
      {"both fixed, equal: kept", 0x80C8, 0x80C8, 0x80C8, 0x2000, 0x2000, 0x2000, 0x2000, 3, 0, 0, 0},
      {"both fixed, different: larger, not fixed", 0x80C8, 0x8100, 0x0100, 0x2000, 0x2000, 0x2000, 0x2000, 3, 0, 0, 0},
      {"one fixed: larger size only", 0x8300, 0x00C8, 0x0300, 0x2000, 0x2000, 0x2000, 0x2000, 3, 0, 0, 0},
      {"surplus: E's integer part larger", 200, 200, 200, 0x2100, 0x4000, 0x4000, 0x4000, 3, 0, 0, 0},
      {"surplus: E's integer part smaller takes A's", 200, 200, 200, 0x4000, 0x3FFF, 0x4000, 0x4000, 3, 0, 0, 0},
      {"surplus: equal integer parts, larger fraction", 200, 200, 200, 0x2001, 0x2010, 0x2010, 0x2010, 3, 0, 0, 0},
      {"start time: A waiting, the sum", 200, 200, 200, 0x2000, 0x2000, 0x2000, 0x2000, 1, 5, 7, 12},
      {"start time: A admitted, 0", 200, 200, 200, 0x2000, 0x2000, 0x2000, 0x2000, 3, 5, 7, 0},
  };
  for (const Case& c : cases) {
    // The TSIDs differ on purpose; the merge needs equal priority and direction, not equal TSIDs.
    Tspec ta = Stream(9, 6), te = Stream(10, 6);
    ta.nominal = c.aNominal, te.nominal = c.eNominal;
    ta.surplus = c.aSurplus, te.surplus = c.eSurplus;
    ta.startTime = c.aStart, te.startTime = c.eStart;
    ta.meanRate = 64000, te.meanRate = 32000;
    ta.delayBound = 50000, te.delayBound = 20000;
    TrafficStreamRecord a = Record(ta, c.aState), e = Record(te);
    a.packetLifetime = 100, e.packetLifetime = 300;
    TclasEntry entry{};
    // The entry lives on the stack, so the merge may forget the pointer but must not free it. The
    // checks below expect both the pointer and the count to be cleared.
    a.tclas = &entry, a.tclasCount = 1, a.tclasProcessing = 1;
    ASSERT_EQ(hqosAggregateStream(&e, &a), NDIS_STATUS_SUCCESS) << c.name;
    EXPECT_EQ(At16(a, kTspecNominal), c.nominal) << c.name;
    EXPECT_EQ(At16(a, kTspecSurplus), c.surplus) << c.name;
    EXPECT_EQ(At16(e, kTspecSurplus), c.eSurplusAfter) << c.name;
    EXPECT_EQ(At32(a, kTspecStartTime), c.start) << c.name;
    // Just meanRate was set above, yet both rate fields are expected to hold 64000 + 32000 =
    // 96000.
    EXPECT_EQ(At32(a, 31), 96000u) << "mean rates summed";
    EXPECT_EQ(At32(a, 27), 96000u) << "minimum rates summed";
    EXPECT_EQ(At32(a, kTspecDelayBound), 20000u) << "the smaller delay bound";
    EXPECT_EQ(a.tspec[1] & 0x02, 0x02) << "aggregation bit";
    EXPECT_EQ(a.tclas, nullptr);
    EXPECT_EQ(a.tclasCount, 0u);
    EXPECT_EQ(a.packetLifetime, 300u);
  }
}

// Sums that do not fit their field are held at its largest value, never wrapped.
TEST(TsMergeTest, SumsThatDoNotFitAreHeldAtTheLargest) {
  struct Case {
    const char* name;
    ULONG off, width, a, e, sum;
  };
  // For the 16-bit medium time, 0xFFF0 + 0x20 is 0x10010, which would wrap to 0x10 and is held at
  // 0xFFFF. The last row reaches 0xFFFFFFFF exactly, without overflow, and marks the edge of the
  // rule.
  const Case cases[] = {
      {"medium time", 53, 2, 0xFFF0, 0x20, 0xFFFF},
      {"medium time that fits", 53, 2, 0x100, 0x200, 0x300},
      {"mean data rate", 31, 4, 0xFFFFFFF0, 0x20, 0xFFFFFFFF},
      {"peak data rate", 35, 4, 0x80000000, 0x80000000, 0xFFFFFFFF},
      {"maximum burst", 39, 4, 0xFFFFFFFF, 1, 0xFFFFFFFF},
      {"service start time", kTspecStartTime, 4, 0xFFFFFF00, 0x200, 0xFFFFFFFF},
      {"rate that fits", 27, 4, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF},
  };
  for (const Case& c : cases) {
    // A must still be waiting for its answer. With an admitted A the start time would come out as
    // 0 and its row could not show the limit.
    TrafficStreamRecord a = Record(Stream(9, 6), TS_STATE_ADDTS_SENT), e = Record(Stream(10, 6));
    // The values are written straight into the raw bytes, low byte first, so a row can address a
    // field by offset and width alone.
    for (ULONG k = 0; k < c.width; k++) {
      a.tspec[c.off + k] = static_cast<UCHAR>(c.a >> (8 * k));
      e.tspec[c.off + k] = static_cast<UCHAR>(c.e >> (8 * k));
    }
    ASSERT_EQ(hqosAggregateStream(&e, &a), NDIS_STATUS_SUCCESS) << c.name;
    EXPECT_EQ(c.width == 2 ? At16(a, c.off) : At32(a, c.off), c.sum) << c.name;
  }
}

TEST(TsMergeTest, StreamsThatDoNotMatchAreRefused) {
  struct Case {
    const char* name;
    std::function<void(Tspec&, TrafficStreamRecord&)> change;
    // Tells whether a refused merge has already set the aggregation bit in A. Direction and access
    // policy are refused with the bit still clear; APSD, ack policy and priority are refused after
    // it was set.
    bool aggregationBit;
  };
  const Case cases[] = {
      {"direction", [](Tspec& t, TrafficStreamRecord&) { t.direction = 1; }, false},
      {"access policy", [](Tspec& t, TrafficStreamRecord&) { t.policy = 2; }, false},
      {"APSD", [](Tspec& t, TrafficStreamRecord&) { t.apsd = 1; }, true},
      {"ack policy", [](Tspec& t, TrafficStreamRecord&) { t.ack = 3; }, true},
      {"userPriority", [](Tspec&, TrafficStreamRecord& r) { r.userPriority = 7; }, true},
  };
  for (const Case& c : cases) {
    Tspec te = Stream(10, 6);
    TrafficStreamRecord a = Record(Stream(9, 6));
    TrafficStreamRecord dummy{};
    c.change(te, dummy);
    TrafficStreamRecord e = Record(te);
    // Changes the record's priority while the TSPEC still says 6, so the refusal must come from
    // the record's field. A zero in the dummy means the case did not touch it.
    if (dummy.userPriority) e.userPriority = dummy.userPriority;
    const TrafficStreamRecord before = a;
    EXPECT_EQ(hqosAggregateStream(&e, &a), STATUS_UNSUCCESSFUL) << c.name;
    EXPECT_EQ((a.tspec[1] & 0x02) != 0, c.aggregationBit) << c.name;
    // The comparison starts at byte 3 because the first three bytes are the TS Info, where the
    // aggregation bit may have changed. Everything behind them must be as before.
    EXPECT_EQ(std::memcmp(a.tspec + 3, before.tspec + 3, kQosTspecBytes - 3), 0) << c.name;
  }
}

// ---- Connection end, ACM check, reassociation elements ------------------------------------

TEST_F(TsRoamTest, AConnectionEndMovesAdmittedStreamsToNegotiation) {
  Up();
  Acm({kAcVoice, kAcVideo});
  Admit(Stream(9, 6), 1);
  Admit(Stream(12, 5, 1), 2);
  ASSERT_EQ(Admitted(), 2u);
  // An exchange still running at the end is reported deleted.
  ASSERT_EQ(Addts(AddtsOid(3, Stream(14, 7), {Ipv4Tclas(0)}, 0)), NDIS_STATUS_SUCCESS);
  // Gives the admitted uplink an established block ack session, so that the connection end has one
  // to tear down.
  Ap()->tids[9].originatorBa.state = kBaStateEstablished;
  Commands::Clear();
  ASSERT_EQ(Terminate(), NDIS_STATUS_SUCCESS);
  const TrafficStreamRecord& up = Ap()->tids[1].uplinkTs;
  const TrafficStreamRecord& down = Ap()->tids[4].downlinkTs;
  EXPECT_EQ(up.state, TS_STATE_ACTIVE);
  EXPECT_EQ(up.roamed, 1);
  EXPECT_EQ(tsInfoTsid(up.tspec), 9u);
  EXPECT_NE(up.tclas, nullptr) << "the carried stream keeps its own classifier";
  EXPECT_EQ(down.state, TS_STATE_ACTIVE);
  EXPECT_EQ(down.roamed, 1);
  for (ULONG j = 8; j < kQosTidRecords; j++) EXPECT_TRUE(prvhqosTidIsIdle(&Ap()->tids[j])) << j;
  EXPECT_EQ(Ap()->tids[6].uplinkTs.state, TS_STATE_IDLE);
  EXPECT_EQ(Admitted(), 0u);
  EXPECT_EQ(S()->admittedTsCount, 0u);
  const auto deleted = Indications(OID_VOKRA_QOS_IND_DELTS);
  ASSERT_EQ(deleted.size(), 1u);
  EXPECT_EQ(tsInfoTsid(deleted[0].data()), 14u);
  // The host indication is the 3-byte TS Info followed by the reason, hence offset 3. The command
  // to the lower MAC has one more byte between them, hence offset 4. An unfinished exchange ends
  // with 37, an admitted stream's command carries 36.
  EXPECT_EQ(Get16(deleted[0], 3), 37);
  const auto delts = Commands::Of(MMAC_CMD_DELTS);
  ASSERT_EQ(delts.size(), 1u) << "the admitted uplink only";
  EXPECT_EQ(tsInfoTsid(delts[0].buffer.data()), 9u);
  EXPECT_EQ(Get16(delts[0].buffer, 4), 36);
  EXPECT_EQ(Commands::Of(MMAC_CMD_QOS_705).size(), 1u) << "the session torn down";
}

TEST_F(TsRoamTest, TheAcmCheckKeepsOnlyControlledCategories) {
  Up();
  struct Case {
    const char* name;
    Tspec t;
    std::initializer_list<ULONG> acm;
    bool kept;
  };
  const Case cases[] = {
      {"voice, ACM", Stream(9, 6), {kAcVoice}, true},
      {"video, no ACM", Stream(10, 5), {kAcVoice}, false},
      {"best effort, ACM", Stream(11, 0), {kAcBestEffort}, true},
      {"bidirectional voice, no ACM", Stream(12, 7, 3), {kAcVideo}, false},
  };
  for (const Case& c : cases) {
    Seen::upper.clear();
    TrafficStreamRecord* ts = Carried(c.t);
    if (c.t.direction == 3) Ap()->tids[c.t.tsid & 7].downlinkTs = *ts;
    AcParamRecord params[4] = {};
    for (ULONG ac : c.acm) params[ac].aciAifsn = static_cast<UCHAR>(ac << 5 | kAcParamAcm);
    ASSERT_EQ(InFlow([&](FlowContext* flow) {
                // The slot index is followed by the half to check: 1 for the uplink record, 0 for
                // the downlink one.
                return prvhqosHandleAcmOnReassoc(S(), flow, kAp, c.t.tsid & 7, 1, params);
              }),
              NDIS_STATUS_SUCCESS)
        << c.name;
    EXPECT_EQ(ts->state == TS_STATE_ACTIVE, c.kept) << c.name;
    const auto drops = Drops();
    ASSERT_EQ(drops.size(), c.kept ? 0u : 1u) << c.name;
    if (!c.kept) {
      // The drop notice is six bytes: the TS Info, a zero byte and reason 37 in little-endian
      // order.
      EXPECT_EQ(drops[0], Head(c.t.Body(), 3) + Bytes{0} + Le16(37)) << c.name;
      // Matters for the bidirectional case, where the check is called for the uplink half but the
      // copy in the other half must go too.
      EXPECT_EQ(Ap()->tids[c.t.tsid & 7].downlinkTs.state, TS_STATE_IDLE) << c.name;
    }
    // The best effort stream with TSID 11 is kept in slot 3, and the last check below needs that
    // slot idle. Left in place, it would be dropped there, since those parameters control no
    // category.
    prvClearTs(ts);
  }
  EXPECT_EQ(InFlow([&](FlowContext* flow) {
              AcParamRecord params[4] = {};
              return prvhqosHandleAcmOnReassoc(S(), flow, kAp, 3, 1, params);
            }),
            NDIS_STATUS_SUCCESS)
      << "an idle record";
}

TEST_F(TsRoamTest, TheReassociationCarriesVoiceAndDropsVideo) {
  Up();
  Carried(Stream(9, 6));
  Carried(Stream(12, 5, 1));
  const Bytes elements = Fill();
  // Video is dropped before the request is built.
  const auto drops = Drops();
  ASSERT_EQ(drops.size(), 1u);
  EXPECT_EQ(tsInfoTsid(drops[0].data()), 12u);
  EXPECT_EQ(Get16(drops[0], 4), 37);
  EXPECT_EQ(Ap()->tids[4].downlinkTs.state, TS_STATE_IDLE);
  // A WMM TSPEC of 2 + 61 bytes, then two vendor elements of 2 + 6 and 2 + 4 bytes: 77 in total.
  ASSERT_EQ(elements.size(), 63u + 8 + 6);
  EXPECT_EQ(Head(elements, 8), (Bytes{221, 61, 0x00, 0x50, 0xF2, 2, 2, 1}));
  EXPECT_EQ(tsInfoTsid(elements.data() + 8), 6u) << "the TSID field holds the priority";
  EXPECT_EQ(tsInfoAccessPolicy(elements.data() + 8), 1u);
  EXPECT_EQ(Bytes(elements.begin() + 63, elements.begin() + 71), (Bytes{221, 6, 0x00, 0x40, 0x96, 0x08, 6, 0x18}));
  EXPECT_EQ(Bytes(elements.begin() + 71, elements.end()), (Bytes{221, 4, 0x00, 0x40, 0x96, 0x0A}));
  const TrafficStreamRecord& voice = Ap()->tids[1].uplinkTs;
  EXPECT_EQ(voice.state, TS_STATE_ADDTS_SENT);
  EXPECT_EQ(tsInfoTsid(voice.tspec), 9u) << "the record keeps its TSID";
  EXPECT_EQ(voice.responseTicks, 8u) << "its wait is armed";
  EXPECT_EQ(S()->qosTimerInUse, 1);
  // Without an old AP nothing is written.
  std::memset(S()->apAddress, 0, 6);
  Carried(Stream(10, 7));
  EXPECT_TRUE(Fill().empty());
}

TEST_F(TsRoamTest, TwoUplinkStreamsOfOnePriorityBecomeOneTspec) {
  Up();
  Tspec a = Stream(9, 6), b = Stream(11, 6);
  a.meanRate = 64000, b.meanRate = 16000;
  a.delayBound = 50000, b.delayBound = 30000;
  Carried(a);
  Carried(b);
  const Bytes elements = Fill();
  ASSERT_EQ(elements.size(), 77u) << "one set of elements";
  // The 8 skips the element header. The rates add up to 64000 + 16000, and the delay bound is the
  // smaller of 50000 and 30000.
  EXPECT_EQ(Get32(elements, 8 + 31), 80000u);
  EXPECT_EQ(Get32(elements, 8 + 27), 80000u);
  EXPECT_EQ(Get32(elements, 8 + kTspecDelayBound), 30000u);
  EXPECT_EQ(Ap()->tids[1].uplinkTs.state, TS_STATE_ADDTS_SENT);
  // One TSPEC speaks for both streams, yet both records must wait; a record left active would have
  // no time-out of its own.
  EXPECT_EQ(Ap()->tids[3].uplinkTs.state, TS_STATE_ADDTS_SENT);
  EXPECT_EQ(Ap()->tids[3].uplinkTs.responseTicks, 9u) << "the timer was marked running by the first";
  EXPECT_TRUE(Drops().empty());
}

// A carried stream that the response does not admit waits once for its time-out: it ends
// with status 39 and its TSID takes a new request.
TEST_F(TsRoamTest, AnUnadmittedCarriedStreamEndsOnceAtItsTimeOut) {
  Up();
  Carried(Stream(9, 6));
  Fill();
  ASSERT_EQ(Ap()->tids[1].uplinkTs.state, TS_STATE_ADDTS_SENT);
  // A countdown already at 0 counts as run out, not as a wrap.
  Ap()->tids[1].uplinkTs.responseTicks = 0;
  tsFrames.clear();
  Tick();
  EXPECT_EQ(Ap()->tids[1].uplinkTs.state, TS_STATE_IDLE);
  auto ind = Indications(OID_VOKRA_QOS_IND_ADDTS);
  ASSERT_EQ(ind.size(), 1u);
  EXPECT_EQ(Get16(ind[0], 60), 39);
  // Far more ticks than a full wait of 8 or 9, so a record that was not really released would be
  // reported a second time.
  for (int i = 0; i < 20; i++) Tick();
  EXPECT_EQ(Indications(OID_VOKRA_QOS_IND_ADDTS).size(), 1u) << "once";
  EXPECT_EQ(Addts(AddtsOid(4, Stream(9, 6), {Ipv4Tclas(0)}, 0)), NDIS_STATUS_SUCCESS) << "the TSID is free";
}

// A later slot whose copies cannot be had ends the fill, but the wait armed for an earlier
// one still gets its timer: the unanswered stream times out.
TEST_F(TsRoamTest, AFailedLaterSlotStillStartsTheResponseTimer) {
  Up();
  Carried(Stream(9, 6));
  Carried(Stream(10, 7));
  // Both timer marks are cleared so that the checks after the fill show what the fill itself set.
  S()->qosTimerInUse = 0;
  S()->qosTimerArmed = 0;
  AcParamRecord params[4] = {};
  params[kAcVoice].aciAifsn = static_cast<UCHAR>(kAcVoice << 5 | kAcParamAcm);
  UCHAR body[512] = {};
  MgmtFrameDescriptor f{};
  f.fixedFields = body;
  f.writePosition = body;
  f.bodyEnd = body + sizeof(body);
  NDIS_STATUS filled = NDIS_STATUS_SUCCESS;
  // The flow reports success while the fill's own result is kept in a separate variable, so the
  // failure can be checked after the flow has ended.
  InFlow([&](FlowContext* flow) {
    // Room for the copies and drop records of slots 0 and 1, the elements of slot 1 and
    // the timer's event, not for the copies of slot 2.
    WithSqueezedArena(flow, 928, [&] { filled = prvAddTspecInReassociation(S(), flow, params, &f); });
    return NDIS_STATUS_SUCCESS;
  });
  EXPECT_NE(filled, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(f.writePosition - body, 77) << "the first slot's elements";
  EXPECT_EQ(Ap()->tids[1].uplinkTs.state, TS_STATE_ADDTS_SENT);
  EXPECT_EQ(S()->qosTimerInUse, 1);
  EXPECT_EQ(S()->qosTimerArmed, 1) << "the timer runs";
  // The stream whose slot failed is not left carried: the host is told it was deleted, with reason
  // 37.
  const auto deleted = Indications(OID_VOKRA_QOS_IND_DELTS);
  ASSERT_EQ(deleted.size(), 1u);
  EXPECT_EQ(tsInfoTsid(deleted[0].data()), 10u);
  EXPECT_EQ(Get16(deleted[0], 3), 37);
  // The first slot was armed with a wait of 8 ticks, so nine are enough to run it out.
  for (int i = 0; i < 9; i++) Tick();
  EXPECT_EQ(Ap()->tids[1].uplinkTs.state, TS_STATE_IDLE);
  const auto ind = Indications(OID_VOKRA_QOS_IND_ADDTS);
  ASSERT_EQ(ind.size(), 1u);
  EXPECT_EQ(Get16(ind[0], 60), 39);
}

// A drop whose event record cannot be had leaves the stream carried and says so; a drop
// whose event cannot be posted reports the failure.
TEST_F(TsRoamTest, ADropThatCannotBePostedIsNotSilent) {
  struct Case {
    const char* name;
    // Bytes left in the flow's arena. With 0 the drop record fails first and the stream is
    // untouched. With 16 the record fits but its event does not; the stream is already cleared by
    // then, and the returned status is the sole sign of it.
    ULONG room;
    ULONG stateAfter;
  };
  const Case cases[] = {
      {"no record", 0, TS_STATE_ACTIVE},
      {"no event", 16, TS_STATE_IDLE},
  };
  for (const Case& c : cases) {
    Up();
    Carried(Stream(12, 5, 1));
    AcParamRecord params[4] = {};
    params[kAcVoice].aciAifsn = static_cast<UCHAR>(kAcVoice << 5 | kAcParamAcm);
    NDIS_STATUS status = NDIS_STATUS_SUCCESS;
    InFlow([&](FlowContext* flow) {
      WithSqueezedArena(flow, c.room, [&] { status = prvhqosHandleAcmOnReassoc(S(), flow, kAp, 4, 0, params); });
      return NDIS_STATUS_SUCCESS;
    });
    EXPECT_NE(status, NDIS_STATUS_SUCCESS) << c.name;
    EXPECT_EQ(Ap()->tids[4].downlinkTs.state, c.stateAfter) << c.name;
    EXPECT_TRUE(Drops().empty()) << c.name;
    TearDown();
    SetUp();
  }
}

// ---- Renegotiation --------------------------------------------------------------------------

TEST_F(TsRoamTest, AStreamStillCarriedIsRenegotiatedOutOfTheHostsSight) {
  // A WMM downlink stream, and an 802.11e one (nothing of it went into the request).
  for (const auto& [style, admit] : {std::pair{kQosStyleWmm, true}, std::pair{kQosStyleWmm, false},
                                     std::pair{kQosStyle80211e, true}, std::pair{kQosStyle80211e, false}}) {
    Up(style);
    Carried(Stream(12, 5, 1));
    Acm({kAcVoice, kAcVideo});
    ASSERT_EQ(InFlow([&](FlowContext* flow) { return hqosTsRenegotiateTs(S(), flow, kAp); }), NDIS_STATUS_SUCCESS);
    const TrafficStreamRecord& ts = Ap()->tids[4].downlinkTs;
    EXPECT_EQ(ts.state, TS_STATE_ADDTS_SENT);
    // This mark keeps the exchange from the host: neither outcome gives an ADDTS indication. An
    // admission stays silent, and a refusal shows up as a deletion with reason 36.
    EXPECT_EQ(ts.internalRequest, 1u);
    ASSERT_EQ(tsFrames.size(), 1u) << "an ADDTS on the air";
    EXPECT_EQ(tsFrames[0].body[1], 0);
    if (style == kQosStyleWmm)
      Receive(WmmResponse(ts.dialogToken, admit ? 0 : 3, Stream(12, 5, 1)));
    else
      Receive(TgeResponse(ts.dialogToken, admit ? 0 : 37, TspecElement(Stream(12, 5, 1))));
    EXPECT_TRUE(Indications(OID_VOKRA_QOS_IND_ADDTS).empty());
    if (admit) {
      // Admission moves the stream from negotiation slot 4 to slot 12, its TSID.
      EXPECT_EQ(Ap()->tids[12].downlinkTs.state, TS_STATE_ACTIVE);
      EXPECT_EQ(Admitted(), 1u);
    } else {
      const auto deleted = Indications(OID_VOKRA_QOS_IND_DELTS);
      ASSERT_EQ(deleted.size(), 1u);
      EXPECT_EQ(Get16(deleted[0], 3), 36);
      EXPECT_EQ(Ap()->tids[4].downlinkTs.state, TS_STATE_IDLE);
    }
    TearDown();
    SetUp();
  }
}

TEST_F(TsRoamTest, AStreamTheResponseAdmittedIsOnlyMarkedInternal) {
  Up();
  TrafficStreamRecord* ts = Carried(Stream(9, 6));
  // With this flag set for slot 1, the renegotiation sends no ADDTS. The record stays active and
  // just gets the internal mark.
  S()->reAddtsPending[1] = 1;
  ASSERT_EQ(InFlow([&](FlowContext* flow) { return hqosTsRenegotiateTs(S(), flow, kAp); }), NDIS_STATUS_SUCCESS);
  EXPECT_TRUE(tsFrames.empty());
  EXPECT_EQ(ts->internalRequest, 1u);
  EXPECT_EQ(ts->state, TS_STATE_ACTIVE);
}

TEST_F(TsRoamTest, AnAssociationWithoutQosReportsEveryCarriedStreamDeleted) {
  Up();
  Carried(Stream(9, 6));
  Carried(Stream(12, 5, 1));
  // Walks the eight negotiation slots, idle ones included. An idle slot must succeed without an
  // indication, so two carried streams give exactly two.
  for (ULONG tid = 0; tid < 8; tid++)
    ASSERT_EQ(InFlow([&](FlowContext* flow) { return hqosTsNotifyDelTs(S(), flow, kAp, tid, 36); }),
              NDIS_STATUS_SUCCESS);
  const auto deleted = Indications(OID_VOKRA_QOS_IND_DELTS);
  ASSERT_EQ(deleted.size(), 2u);
  for (const Bytes& d : deleted) EXPECT_EQ(Get16(d, 3), 36);
  EXPECT_TRUE(prvhqosTidIsIdle(&Ap()->tids[1]));
  EXPECT_TRUE(prvhqosTidIsIdle(&Ap()->tids[4]));
}

// ---- Suspend, the AP's DELTS, take-over, purge ------------------------------------------------

TEST_F(TsRoamTest, SuspendDeletesAVoiceCategoryWithOneDelts) {
  Up();
  // Priorities 6 and 7 are both voice, so one DELTS frame covers the two streams. The host and the
  // lower MAC are still told about each stream separately.
  Admit(Stream(9, 6), 1);
  Admit(Stream(10, 7), 2);
  ASSERT_EQ(Admitted(), 2u);
  tsFrames.clear();
  Commands::Clear();
  // The adapter powers down after the handler: its DELTS is on its way by then, in a flow
  // of its own, with nothing left in the suspend's flow.
  size_t framesAtReturn = 0;
  ASSERT_EQ(InFlow([&](FlowContext* flow) {
              MacEvent e{HMAC_EV_SUSPEND_STREAMS, 0, nullptr, 0, nullptr};
              const NDIS_STATUS status = hqosHandleSuspendStreams(&S()->head, flow, &e);
              // Counted inside the flow, before it ends. A DELTS that waited for the end of this
              // flow would give 0 here.
              framesAtReturn = tsFrames.size();
              return status;
            }),
            NDIS_STATUS_SUCCESS);
  EXPECT_EQ(framesAtReturn, 1u);
  ASSERT_EQ(tsFrames.size(), 1u);
  EXPECT_EQ(Head(tsFrames[0].body, 4), (Bytes{17, 2, 0, 0}));
  // Four bytes of action header and a 63-byte WMM TSPEC element.
  EXPECT_EQ(tsFrames[0].body.size(), 67u);
  const auto deleted = Indications(OID_VOKRA_QOS_IND_DELTS);
  ASSERT_EQ(deleted.size(), 2u);
  const auto delts = Commands::Of(MMAC_CMD_DELTS);
  ASSERT_EQ(delts.size(), 2u);
  for (size_t i = 0; i < 2; i++) {
    EXPECT_EQ(Get16(deleted[i], 3), 36);
    EXPECT_EQ(Get16(delts[i].buffer, 4), 36);
  }
  EXPECT_EQ(Admitted(), 0u);
  EXPECT_TRUE(prvhqosTidIsIdle(&Ap()->tids[9]));
  EXPECT_TRUE(prvhqosTidIsIdle(&Ap()->tids[10]));
  // Both streams are gone by now, so a further deletion finds nothing and must report failure.
  UCHAR done[kQosTidRecords] = {};
  EXPECT_EQ(InFlow([&](FlowContext* flow) { return hqosDeleteTspecAndSendDelTs(S(), flow, 7, 37, kAp, done); }),
            STATUS_UNSUCCESSFUL);
}

TEST_F(TsRoamTest, TheApsDeltsInEachDialect) {
  struct Case {
    ULONG style;
    std::function<Bytes(const Bytes& info, USHORT reason)> body;
  };
  const Case cases[] = {
      {kQosStyle80211e, [](const Bytes& info, USHORT r) { return Bytes{1, 2} + info + Le16(r); }},
      {kQosStyleWmm,
       [](const Bytes& info, USHORT r) {
         // The WMM form carries a whole TSPEC, so the given TS Info replaces the first three bytes
         // of a template, and the reason travels in the single status byte of the header.
         Bytes tspec = Stream(9, 6).Body();
         std::copy(info.begin(), info.end(), tspec.begin());
         return Bytes{17, 2, 0, uint8_t(r), 221, 61, 0x00, 0x50, 0xF2, 2, 2, 1} + tspec;
       }},
      {kQosStyleWmmSa,
       [](const Bytes& info, USHORT r) { return Bytes{1, 2, 221, 9, 0x00, 0x50, 0xF2, 2, 10, 1} + info + Le16(r); }},
  };
  for (const Case& c : cases) {
    Up(c.style);
    if (c.style == kQosStyleWmm) Admit(Stream(9, 6), 1);
    if (c.style != kQosStyleWmm) {
      // The 802.11e answers admit through their own parser: the record is set as admitted.
      Carried(Stream(9, 6));
      // Moves the record from negotiation slot 1 to slot 9 by hand. No response was parsed to
      // count it, so the admitted count must also be set, or the DELTS would have nothing to take
      // off.
      prvCopyTs(S(), &Ap()->tids[1].uplinkTs, &Ap()->tids[9].uplinkTs);
      prvClearTs(&Ap()->tids[1].uplinkTs);
      mibOrdTblSet(S()->ordTable, kQosOrdAdmittedTsCount, 1);
    }
    ASSERT_EQ(Admitted(), 1u) << c.style;
    // Copied now because the DELTS clears the record, and the same bytes are needed later for the
    // repeated and altered frames.
    const Bytes info(Ap()->tids[9].uplinkTs.tspec, Ap()->tids[9].uplinkTs.tspec + 3);
    const Bytes body = c.body(info, 33);
    Commands::Clear();
    // Every shorter body is refused whole: nothing goes down, nothing is indicated.
    for (size_t n = 2; n < body.size(); n++)
      EXPECT_EQ(Receive(Head(body, n)), STATUS_UNSUCCESSFUL) << c.style << " length " << n;
    EXPECT_TRUE(Commands::Of(MMAC_CMD_DELTS).empty());
    EXPECT_TRUE(Indications(OID_VOKRA_QOS_IND_DELTS).empty());
    EXPECT_EQ(Receive(body), NDIS_STATUS_SUCCESS) << c.style;
    EXPECT_EQ(Ap()->tids[9].uplinkTs.state, TS_STATE_IDLE);
    EXPECT_EQ(Admitted(), 0u);
    auto delts = Commands::Of(MMAC_CMD_DELTS);
    ASSERT_EQ(delts.size(), 1u);
    EXPECT_EQ(delts[0].buffer, info + Bytes{0} + Le16(c.style == kQosStyleWmm ? 33 : 33));
    auto deleted = Indications(OID_VOKRA_QOS_IND_DELTS);
    ASSERT_EQ(deleted.size(), 1u);
    EXPECT_EQ(deleted[0], info + Le16(33));
    // An unknown stream still reaches the lower MAC and the host, without a count change.
    EXPECT_EQ(Receive(body), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(Commands::Of(MMAC_CMD_DELTS).size(), 2u);
    EXPECT_EQ(Indications(OID_VOKRA_QOS_IND_DELTS).size(), 2u);
    EXPECT_EQ(Admitted(), 0u);
    // TSID 3 is no stream.
    Bytes low = info;
    // The TSID occupies bits 1 to 4 of the first byte, which is the mask 0x1E. TSID 9 is stored as
    // 0x12 and becomes 0x06 for TSID 3.
    low[0] = static_cast<uint8_t>((low[0] & ~0x1E) | 3 << 1);
    EXPECT_EQ(Receive(c.body(low, 33)), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(Commands::Of(MMAC_CMD_DELTS).size(), 2u);
    if (c.style == kQosStyleWmm) {
      // A WMM AP names the stream by its priority, as the request did.
      Admit(Stream(10, 7), 2);
      Bytes byUp = info;
      byUp[0] = static_cast<uint8_t>((byUp[0] & ~0x1E) | 7 << 1);
      EXPECT_EQ(Receive(c.body(byUp, 37)), NDIS_STATUS_SUCCESS);
      EXPECT_EQ(Ap()->tids[10].uplinkTs.state, TS_STATE_IDLE);
      // The frame named priority 7, but the host must hear the TSID it knows, 10.
      EXPECT_EQ(tsInfoTsid(Indications(OID_VOKRA_QOS_IND_DELTS).back().data()), 10u);
      EXPECT_EQ(Admitted(), 0u);
    }
    TearDown();
    SetUp();
  }
}

TEST_F(TsRoamTest, InWmmTheOtherStreamOfAPriorityTakesOverADeletedOne) {
  for (bool fails : {false, true}) {
    Up();
    Admit(Stream(9, 6), 1);
    Admit(Stream(10, 6), 2);
    ASSERT_EQ(Admitted(), 2u);
    tsFrames.clear();
    const Bytes info(Ap()->tids[9].uplinkTs.tspec, Ap()->tids[9].uplinkTs.tspec + 3);
    if (fails) {
      // The re-request cannot be built: a third stream of the half has no access category.
      Ap()->tids[11].uplinkTs.state = TS_STATE_ADDTS_SENT;
      Ap()->tids[11].uplinkTs.userPriority = 9;
    }
    EXPECT_EQ(Delts(info + Bytes{33}), NDIS_STATUS_SUCCESS);
    if (!fails) {
      // Both streams have priority 6, which is how WMM names a stream to the AP. A DELTS for TSID
      // 9 would therefore name TSID 10 as well, so a new request for what remains goes out
      // instead.
      ASSERT_EQ(tsFrames.size(), 1u) << "the re-request, no DELTS";
      EXPECT_EQ(tsFrames[0].body[1], 0);
      EXPECT_EQ(Ap()->tids[10].uplinkTs.state, TS_STATE_ACTIVE);
      EXPECT_EQ(Admitted(), 1u);
    } else {
      const auto deleted = Indications(OID_VOKRA_QOS_IND_DELTS);
      ASSERT_EQ(deleted.size(), 1u);
      EXPECT_EQ(tsInfoTsid(deleted[0].data()), 10u);
      EXPECT_EQ(Get16(deleted[0], 3), 37);
      EXPECT_EQ(Ap()->tids[10].uplinkTs.state, TS_STATE_IDLE);
      EXPECT_EQ(Admitted(), 0u);
    }
    EXPECT_EQ(Ap()->tids[9].uplinkTs.state, TS_STATE_IDLE);
    // Removes the forged record before the fixture is torn down, so that it is not met there as a
    // stream in negotiation.
    Ap()->tids[11].uplinkTs = {};
    TearDown();
    SetUp();
  }
}

// The other stream's failed take-over and an AP's DELTS for it on another processor: the
// stream leaves the count once.
TEST_F(TsRoamTest, AFailedTakeOverAndTheApsDeltsCountTheStreamOnce) {
  Up();
  Admit(Stream(9, 6), 1);
  Admit(Stream(10, 6), 2);
  ASSERT_EQ(Admitted(), 2u);
  const Bytes info(Ap()->tids[9].uplinkTs.tspec, Ap()->tids[9].uplinkTs.tspec + 3);
  const Bytes other(Ap()->tids[10].uplinkTs.tspec, Ap()->tids[10].uplinkTs.tspec + 3);
  Ap()->tids[11].uplinkTs.state = TS_STATE_ADDTS_SENT;  // no category: the re-request fails
  Ap()->tids[11].uplinkTs.userPriority = 9;
  Tspec t = Stream(10, 6);
  Bytes tspec = t.Body();
  std::copy(other.begin(), other.end(), tspec.begin());
  // Built beforehand from the TS Info of the still admitted stream, since the record may be
  // cleared by the time the frame is delivered.
  const Bytes apDelts = Bytes{17, 2, 0, 1, 221, 61, 0x00, 0x50, 0xF2, 2, 2, 1} + tspec;
  // The next lock taken (none held) after the deleted record went idle, with the other
  // still admitted.
  bool raced = false;
  // An IRQL below DISPATCH_LEVEL shows that no spin lock is held. The AP's frame is handled on
  // this same thread, and a lock already held would deadlock it.
  LockTakes::when = [&] {
    return KeGetCurrentIrql() < DISPATCH_LEVEL && Ap()->tids[9].uplinkTs.state == TS_STATE_IDLE &&
           Ap()->tids[10].uplinkTs.state == TS_STATE_ACTIVE;
  };
  LockTakes::hook = [&] {
    raced = true;
    EXPECT_EQ(Receive(apDelts), NDIS_STATUS_SUCCESS);
  };
  EXPECT_EQ(Delts(info + Bytes{33}), NDIS_STATUS_SUCCESS);
  // The hooks outlive the test and refer to its local variables, so they must be cleared before
  // those go away.
  LockTakes::when = nullptr;
  LockTakes::hook = nullptr;
  // If the window did not come up, the AP's DELTS is delivered afterwards. The expected end is the
  // same: the count goes from 2 to 0 and does not pass below it.
  if (!raced) {
    EXPECT_EQ(Receive(apDelts), NDIS_STATUS_SUCCESS);
  }
  EXPECT_EQ(Ap()->tids[10].uplinkTs.state, TS_STATE_IDLE);
  EXPECT_EQ(Admitted(), 0u);
  Ap()->tids[11].uplinkTs = {};
}

TEST_F(TsRoamTest, ThePurgeKeepsOnlyTheNewAp) {
  Up();
  Carried(Stream(9, 6));
  QosStationRecord* next = Station(kNextAp);
  ASSERT_NE(next, nullptr);
  Station(kPeer);
  // Failure is the normal result here, because the walk stops when the table has no further
  // record.
  EXPECT_EQ(InFlow([&](FlowContext* flow) { return prvhqosPurgeOtherStations(S(), flow, kNextAp); }),
            STATUS_UNSUCCESSFUL)
      << "the walk ends past the last record";
  void* record = nullptr;
  // The old AP's record goes even though it still holds a carried stream.
  EXPECT_NE(mibStaTblGetLookup(S()->staTable, kAp, 1, &record, nullptr), NDIS_STATUS_SUCCESS);
  EXPECT_NE(mibStaTblGetLookup(S()->staTable, kPeer, 1, &record, nullptr), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(mibStaTblGetLookup(S()->staTable, kNextAp, 1, &record, nullptr), NDIS_STATUS_SUCCESS);
}

}  // namespace
}  // namespace hqos_test
