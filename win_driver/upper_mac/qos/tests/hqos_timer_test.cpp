// The QoS timer on the virtual clock: block-ack waits, the stream countdowns, its stop,
// one timer per adapter; the AP's metrics frame; the roaming trigger and its entry point.
#include "win_driver/framework/bss_description.h"
#include "win_driver/framework/util.h"
#include "win_driver/upper_mac/core/hmac.h"
#include "win_driver/upper_mac/qos/tests/hqos_fixture.h"

namespace hqos_test {
namespace {

constexpr ULONG kTickMs = 125;  // 128 TU

// The missed-beacons notification an upper event carried: its length and first 20 bytes.
struct Notification {
  static inline std::vector<Bytes> seen;
  static inline std::vector<ULONG> lengths;
  static NDIS_STATUS Record(MacService*, FlowContext*, MacEvent* e) {
    const auto* r = static_cast<const StatusEventRecord*>(e->data);
    if (!r || e->length < sizeof(*r) || !r->data) return NDIS_STATUS_SUCCESS;
    const auto* b = static_cast<const uint8_t*>(r->data);
    seen.push_back(Bytes(b - 4, b + 20));  // with the length word before it
    lengths.push_back(r->length);
    return NDIS_STATUS_SUCCESS;
  }
};

// The DELBA bodies the service asked to send (the arena's memory is gone once the flow ends).
struct Delbas {
  static inline std::vector<Bytes> sent;
  static NDIS_STATUS Record(MacService*, FlowContext*, MacEvent* e) {
    const auto* r = static_cast<const ActionFrameRequest*>(e->data);
    if (r && e->length >= sizeof(*r) && r->body && r->bodyLength >= 6 && r->body[0] == 3 && r->body[1] == 2)
      sent.push_back(Bytes(r->body, r->body + r->bodyLength));
    return NDIS_STATUS_SUCCESS;
  }
};

class QosTimerTest : public QosTest {
 public:
  void Begin(std::function<void(ConfigStore&)> registry = nullptr) {
    QosTest::Begin(registry);
    Associated();
    emRegisterHandlerForEvent(c_->upperFp->eventManager, HMAC_EV_QOS_TIMER, kDoubleService, RecordUpper);
  }
  size_t Ticks() { return Seen::Count(Seen::upper, HMAC_EV_QOS_TIMER); }
  // A request of the service's own path waiting for its answer, as an ADDBA request sent
  // with the timer idle leaves it.
  static void Waiting(FlowProcessor* fp, QosService* s, const UCHAR* peer, ULONG tid, ULONG ticks) {
    QosStationRecord* sta = nullptr;
    UCHAR isNew = 0;
    ASSERT_EQ(prvFindOrAddSta(s, s->staTable, peer, &sta, &isNew), NDIS_STATUS_SUCCESS);
    sta->tids[tid].originatorBa.state = kBaStateWaiting;
    sta->tids[tid].originatorBa.timeoutTicks = ticks;
    sta->tids[tid].originatorBa.baParamSet = static_cast<USHORT>(tid << 2 | 2);
    s->qosTimerInUse = 1;
    FlowContext* flow = cfConstruct(fp);
    ASSERT_NE(flow, nullptr);
    EXPECT_EQ(hqosSetQosTimer(s, flow, mibRegTblGet(s->regIntTable, kRegQosTimerQuantum), 1), NDIS_STATUS_SUCCESS);
    cfDestruct(flow);
  }
  void Waiting(const UCHAR* peer, ULONG tid, ULONG ticks) { Waiting(c_->upperFp, S(), peer, tid, ticks); }
  ULONG StateOf(QosService* s, const UCHAR* peer, ULONG tid) {
    void* record = nullptr;
    if (mibStaTblGetLookup(s->staTable, peer, 1, &record, nullptr) != NDIS_STATUS_SUCCESS || !record) return 99;
    return static_cast<QosStationRecord*>(record)->tids[tid].originatorBa.state;
  }
  NDIS_STATUS Tick() { return Call(hqosHandleEvtQosTimer, HMAC_EV_QOS_TIMER); }
};

TEST_F(QosTimerTest, UnansweredRequestEndsAfterItsTicksAndTheTimerStops) {
  Begin();
  ASSERT_EQ(hqosTicksOf(1024, 128), 8u);
  Waiting(kAp, 0, hqosTicksOf(1024, 128));
  for (size_t tick = 1; tick <= 7; tick++) {
    Run(kTickMs);
    EXPECT_EQ(Ticks(), tick);
    EXPECT_EQ(StateOf(S(), kAp, 0), kBaStateWaiting) << tick;
  }
  Run(kTickMs);
  EXPECT_EQ(Ticks(), 8u);
  EXPECT_EQ(StateOf(S(), kAp, 0), kBaStateIdle);
  EXPECT_EQ(S()->qosTimerInUse, 1) << "the tick that sent the time-out does not stop the timer";
  // The next tick finds nothing pending and stops it.
  Run(kTickMs);
  EXPECT_EQ(Ticks(), 9u);
  EXPECT_EQ(S()->qosTimerInUse, 0);
  EXPECT_EQ(S()->qosTimerArmed, 0);
  Run(10 * kTickMs);
  EXPECT_EQ(Ticks(), 9u);
}

TEST_F(QosTimerTest, AddbaFailureTimeoutZeroNeverTimesOut) {
  Begin([](ConfigStore& c) { c.SetInt("tuADDBAFailureTimeout", 0); });
  Waiting(kAp, 3, 1);
  Run(kTickMs);
  EXPECT_EQ(Ticks(), 1u);
  EXPECT_EQ(StateOf(S(), kAp, 3), kBaStateWaiting);
  EXPECT_EQ(S()->qosTimerInUse, 0) << "a wait without time-out keeps nothing pending";
  Run(20 * kTickMs);
  EXPECT_EQ(Ticks(), 1u);
  EXPECT_EQ(StateOf(S(), kAp, 3), kBaStateWaiting);
}

TEST_F(QosTimerTest, QuantumZeroNeverStarts) {
  Begin([](ConfigStore& c) { c.SetInt("tuQosTimerQuantum", 0); });
  ASSERT_EQ(mibRegTblGet(S()->regIntTable, kRegQosTimerQuantum), 0u);
  EXPECT_EQ(hqosTicksOf(1024, 0), 0u) << "no division by a zero quantum";
  Waiting(kAp, 0, 8);
  EXPECT_EQ(S()->qosTimerArmed, 0);
  Run(3000);
  EXPECT_EQ(Ticks(), 0u);
  EXPECT_EQ(StateOf(S(), kAp, 0), kBaStateWaiting);
}

TEST_F(QosTimerTest, StartWhileArmedAndStopWhenIdle) {
  Begin();
  InFlow([&](FlowContext* flow) {
    EXPECT_EQ(hqosSetQosTimer(S(), flow, 128, 1), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(S()->qosTimerArmed, 1);
    EXPECT_EQ(hqosSetQosTimer(S(), flow, 128, 1), NDIS_STATUS_SUCCESS);  // already armed: nothing
    EXPECT_EQ(hqosSetQosTimer(S(), flow, 128, 0), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(S()->qosTimerArmed, 0);
    EXPECT_EQ(hqosSetQosTimer(S(), flow, 128, 0), NDIS_STATUS_SUCCESS);  // not armed: nothing
    return NDIS_STATUS_SUCCESS;
  });
  Run(5 * kTickMs);
  EXPECT_EQ(Ticks(), 0u);
}

// A request sent while an idle tick stops the timer finds it still armed and posts
// nothing: the stopping tick starts it again, and the request times out.
TEST_F(QosTimerTest, RequestRacingTheStopStillTimesOut) {
  Begin();
  Waiting(kAp, 0, 1);
  Run(kTickMs);
  ASSERT_EQ(StateOf(S(), kAp, 0), kBaStateIdle);
  Cancels::hookEvent = HMAC_EV_QOS_TIMER;
  Cancels::hook = [&] {
    // What prvAddbaReqSend leaves once its start returned: the flag set, nothing posted.
    QosStationRecord* ap = Station(kAp);
    ap->tids[1].originatorBa.state = kBaStateWaiting;
    ap->tids[1].originatorBa.timeoutTicks = 8;
    S()->qosTimerInUse = 1;
  };
  Run(kTickMs);
  ASSERT_EQ(Cancels::hook, nullptr) << "the idle tick stopped the timer";
  EXPECT_EQ(S()->qosTimerArmed, 1);
  Run(7 * kTickMs);
  EXPECT_EQ(StateOf(S(), kAp, 1), kBaStateWaiting);
  Run(kTickMs);
  EXPECT_EQ(StateOf(S(), kAp, 1), kBaStateIdle);
  Run(kTickMs);
  EXPECT_EQ(S()->qosTimerInUse, 0);
  EXPECT_EQ(S()->qosTimerArmed, 0);
}

// Leaving the connection events stops the timer with its row: no tick fires into the
// disabled row, and the next request starts it anew.
TEST_F(QosTimerTest, LeavingTheConnectionEventsStopsTheTimer) {
  Begin();
  Waiting(kAp, 0, 8);
  Run(2 * kTickMs);
  ASSERT_EQ(Ticks(), 2u);
  InFlow([&](FlowContext* flow) {
    hqosUnsubscribeConnectionEvents(S(), flow);
    return NDIS_STATUS_SUCCESS;
  });
  EXPECT_EQ(S()->qosTimerInUse, 0);
  EXPECT_EQ(S()->qosTimerArmed, 0);
  EXPECT_EQ(c_->upperFp->eventManager->timers[HMAC_EV_QOS_TIMER]->pendingCopy, nullptr);
  Run(10 * kTickMs);
  EXPECT_EQ(Ticks(), 2u);
  hqosSubscribeConnectionEvents(S());
  Waiting(kAp, 1, 8);
  Run(8 * kTickMs);
  EXPECT_EQ(Ticks(), 10u);
  EXPECT_EQ(StateOf(S(), kAp, 1), kBaStateIdle);
}

// The service's own path: a request sent while the timer runs waits one tick more, as the
// next tick may come at once.
TEST_F(QosTimerTest, RequestSentWhileTheTimerRunsWaitsNineTicks) {
  Begin();
  Delbas::sent.clear();
  emRegisterHandlerForEvent(c_->upperFp->eventManager, HMAC_EV_MGMT_FRAME_CREATE, kDoubleService + 1, Delbas::Record);
  BssDescription* d = Entry(1);  // the AP's BSS, active, with QoS and immediate block ack
  ASSERT_NE(d, nullptr);
  d->capability = static_cast<USHORT>(1u << 9 | 1u << 15 | 1);
  MibLockRequest request{};
  request.bssTable = c_->upperFp->mib->bssTable;
  imibAquireTblLock(c_->upperFp->mib, &request);
  mibBssTblSetActive(request.bssTable, &d->key);
  imibReleaseTblLock(c_->upperFp->mib, &request);
  auto addba = [&](ULONG tid) {
    QosAddbaCommand r{static_cast<USHORT>(tid << 2 | 2), 0, 0, {}};
    std::memcpy(r.peer, kAp, 6);
    StatusEventRecord e{0, &r, sizeof(r)};
    return Call(hqosHandleEvtAddba, HMAC_EV_ADDBA, &e, sizeof(e));
  };
  ASSERT_EQ(addba(1), NDIS_STATUS_SUCCESS);
  Run(3 * kTickMs);
  ASSERT_EQ(addba(2), NDIS_STATUS_SUCCESS);
  Run(5 * kTickMs);
  ASSERT_EQ(Delbas::sent.size(), 1u);
  EXPECT_EQ(Delbas::sent[0], (Bytes{3, 2, 0x00, 0x18, 39, 0})) << "TID 1, initiator, reason 39";
  Run(9 * kTickMs - 5 * kTickMs - 1);
  EXPECT_EQ(Delbas::sent.size(), 1u);
  EXPECT_EQ(StateOf(S(), kAp, 2), kBaStateWaiting);
  Run(1);
  ASSERT_EQ(Delbas::sent.size(), 2u);
  EXPECT_EQ(Delbas::sent[1], (Bytes{3, 2, 0x00, 0x28, 39, 0}));
  EXPECT_EQ(StateOf(S(), kAp, 2), kBaStateIdle);
}

// A quantum of 1 TU is under a millisecond: the timer still waits 1 ms and keeps ticking.
TEST_F(QosTimerTest, OneTuQuantumTicksEveryMillisecond) {
  Begin([](ConfigStore& c) { c.SetInt("tuQosTimerQuantum", 1); });
  Waiting(kAp, 0, 1000);
  Run(10);
  EXPECT_EQ(Ticks(), 10u);
  EXPECT_EQ(StateOf(S(), kAp, 0), kBaStateWaiting);
}

// Each adapter has its own timer: the second adapter's start is not swallowed by the
// first adapter's armed timer.
TEST_F(QosTimerTest, TwoAdaptersEachTimeOutOnTheirOwn) {
  Begin();
  SimAdapterOptions o = Options();
  o.check_for_hang = false;
  auto second = std::make_unique<SimHostAdapter>(*driver_, o);
  ASSERT_EQ(second->Initialize(), NDIS_STATUS_SUCCESS);
  Settle();
  auto* c2 = static_cast<MiniportAdapterContext*>(second->context());
  QosService* s2 = qosOf(scGetService(c2->upperFp->services, kQosServiceId));
  ASSERT_NE(s2, nullptr);
  ASSERT_NE(s2, S());
  hqosSubscribeConnectionEvents(s2);

  Waiting(kAp, 1, 8);
  Run(3 * kTickMs);
  Waiting(c2->upperFp, s2, kPeer, 2, 8);
  EXPECT_EQ(s2->qosTimerArmed, 1);
  Run(5 * kTickMs);
  EXPECT_EQ(StateOf(S(), kAp, 1), kBaStateIdle);
  EXPECT_EQ(StateOf(s2, kPeer, 2), kBaStateWaiting);
  Run(3 * kTickMs);
  EXPECT_EQ(StateOf(s2, kPeer, 2), kBaStateIdle);
  Run(2 * kTickMs);
  EXPECT_EQ(S()->qosTimerArmed, 0);
  EXPECT_EQ(s2->qosTimerArmed, 0);
  // The older adapter first: the newer one's halt then checks the driver's whole pool.
  adapter_->Halt();
  second->Halt();
}

// An admitted stream keeps the timer running for its minimum-PHY-rate check; its metrics
// report falls due on its own countdown, and the reported blocks are cleared.
TEST_F(QosTimerTest, AdmittedStreamsCountDown) {
  Begin();
  QosStationRecord* ap = Station(kAp);
  TrafficStreamRecord& checked = ap->tids[9].uplinkTs;
  checked.state = TS_STATE_ACTIVE;
  checked.userPriority = 5;
  checked.minPhyRateTicks = 2;
  TrafficStreamRecord& reported = ap->tids[10].uplinkTs;
  reported.state = TS_STATE_ACTIVE;
  reported.userPriority = 6;
  reported.metricsIntervalTu = 256;
  reported.metricsTicks = 2;
  reported.minPhyRateTicks = 100;
  reported.metrics.avgQueueDelay = 1500;
  reported.metrics.packetCount = 7;
  ap->tids[10].downlinkTs.metrics.lostPackets = 3;
  S()->qosTimerInUse = 1;

  Tick();
  EXPECT_EQ(checked.minPhyRateTicks, 1);
  EXPECT_EQ(checked.metricsTicks, 0) << "no report without an interval";
  EXPECT_EQ(reported.metricsTicks, 1);
  EXPECT_EQ(reported.metrics.packetCount, 7);
  Tick();
  EXPECT_EQ(checked.minPhyRateTicks, static_cast<LONG>(hqosTicksOf(5000, 128)));
  EXPECT_EQ(reported.metricsTicks, 2) << "reloaded from its interval";
  EXPECT_EQ(reported.metrics.packetCount, 0);
  EXPECT_EQ(reported.metrics.avgQueueDelay, 0);
  EXPECT_EQ(ap->tids[10].downlinkTs.metrics.lostPackets, 0);
  EXPECT_EQ(S()->qosTimerInUse, 1);

  // A stream whose user priority names no access category is not reported; the others go on.
  reported.userPriority = 17;
  reported.metricsTicks = 1;
  reported.metrics.packetCount = 9;
  Tick();
  EXPECT_EQ(reported.metrics.packetCount, 9);
  EXPECT_EQ(checked.minPhyRateTicks, static_cast<LONG>(hqosTicksOf(5000, 128)) - 1);

  // Without the check and the reports nothing is pending: the timer stops.
  S()->minPhyRateCheckPeriod = 0;
  checked.state = TS_STATE_IDLE;
  reported.state = TS_STATE_IDLE;
  Tick();
  EXPECT_EQ(S()->qosTimerInUse, 0);
}

// The steps of a tick run with the lock released, while a clean may delete the record:
// each gets the peer and the TSPEC as the walk copied them.
TEST_F(QosTimerTest, StreamStepsOutliveTheirRecord) {
  Begin();
  QosStationRecord* ap = Station(kAp);
  ASSERT_NE(ap, nullptr);
  for (ULONG slot : {0u, 1u}) {
    TrafficStreamRecord& ts = ap->tids[slot].uplinkTs;
    ts.state = TS_STATE_WAIT_RETRY;
    ts.retryTicks = 1;
    ts.tspec[0] = static_cast<UCHAR>(0xA0 + slot);
  }
  S()->qosTimerInUse = 1;
  AddtsSends::seen.clear();
  // A clean deletes the AP's record, and its place is used again (its bytes change).
  AddtsSends::hook = [&] {
    QosLock lock(S(), true, true);
    ASSERT_TRUE(lock.held());
    ASSERT_EQ(mibStaTblDelete(S()->staTable, kAp), NDIS_STATUS_SUCCESS);
    std::memset(static_cast<void*>(ap), 0x5A, sizeof(*ap));
  };
  Tick();
  ASSERT_EQ(AddtsSends::seen.size(), 2u);
  const Bytes apAddress(kAp, kAp + 6);
  EXPECT_EQ(AddtsSends::seen[0], std::make_pair(uint8_t{0xA0}, apAddress));
  EXPECT_EQ(AddtsSends::seen[1], std::make_pair(uint8_t{0xA1}, apAddress)) << "sent after the record was deleted";
  EXPECT_EQ(StateOf(S(), kAp, 0), 99u);
}

Bytes MetricsBody(uint16_t up, uint8_t reportType = 7, uint16_t reserved = 0) {
  Bytes b = {0xAA, 0xAA, 0x03, 0x00, 0x40, 0x96, 0x00, 0x00, 0, 52, 0x32, 0x81};
  b = b + Bytes(12, 0) + Bytes{uint8_t(reserved >> 8), uint8_t(reserved), 0, 39, 0, 22};
  b = b + Bytes{uint8_t(up >> 8), uint8_t(up), 0, reportType, 0, 0, 0x12, 0x34};
  b = b + Bytes{0x01, 0x02, 0, 1, 0, 2, 0, 3, 0, 4, 0x00, 0x05, 0x01, 0x00};  // delay, histogram, lost, count
  return b;
}

TEST_F(QosTimerTest, MetricsFrameOfTheApFillsItsDownlinkStreams) {
  Begin();
  QosStationRecord* ap = Station(kAp);
  // TSID 9 downlink, 11 bidirectional, 12 uplink (its direction keeps it out), 16 direct link.
  auto admit = [&](ULONG tid, bool uplinkHalf, UCHAR direction) {
    TrafficStreamRecord& ts = uplinkHalf ? ap->tids[tid].uplinkTs : ap->tids[tid].downlinkTs;
    ts.state = TS_STATE_ACTIVE;
    ts.tspec[0] = static_cast<UCHAR>(tid << 1 | direction << 5);
    ts.metrics.avgMediaDelay = 77;
    return &ts;
  };
  TrafficStreamRecord* downlink = admit(9, false, 1);
  TrafficStreamRecord* bidirectional = admit(11, true, 3);
  TrafficStreamRecord* uplink = admit(12, true, 0);
  TrafficStreamRecord* direct = admit(16, false, 2);
  const Bytes header = Frame(kPeer, 0, {});  // address 2 is set below
  auto post = [&](Bytes& body, const UCHAR* transmitter, size_t frameLength = 24) {
    Bytes frame = header;
    std::memcpy(frame.data() + 10, transmitter, 6);
    CcxFrameDataRecord r{nullptr, frame.data(), body.data(), static_cast<ULONG>(body.size()),
                         static_cast<ULONG>(frameLength)};
    return Post(HMAC_EV_CCX_FRAME_DATA, &r, sizeof(r));
  };
  const Bytes full = MetricsBody(3);
  struct Ignored {
    const char* name;
    Bytes body;
    const UCHAR* transmitter;
    size_t frameLength;
  } ignored[] = {
      {"report type 6", MetricsBody(3, 6), kAp, 24},
      {"a non-zero field at 24", MetricsBody(3, 7, 1), kAp, 24},
      {"51 bytes", Bytes(full.begin(), full.end() - 1), kAp, 24},
      {"user priority 8", MetricsBody(8), kAp, 24},
      {"user priority 9", MetricsBody(9), kAp, 24},
      {"another transmitter", MetricsBody(3), kPeer, 24},
      {"a frame shorter than its header", MetricsBody(3), kAp, 23},
      {"no frame length", MetricsBody(3), kAp, 0},
  };
  for (Ignored& i : ignored) {
    EXPECT_EQ(post(i.body, i.transmitter, i.frameLength), NDIS_STATUS_SUCCESS) << i.name;
    EXPECT_EQ(downlink->metrics.packetCount, 0) << i.name;
  }
  const Bytes body = MetricsBody(3);
  Bytes seen = body;
  EXPECT_EQ(post(seen, kAp), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(seen, body) << "the frame is read where it lies, for the other readers of the event";
  for (TrafficStreamRecord* ts : {downlink, bidirectional, direct}) {
    EXPECT_EQ(ts->metrics.avgQueueDelay, 0x0102);
    EXPECT_EQ(ts->metrics.queueDelayHistogram[3], 4);
    EXPECT_EQ(ts->metrics.lostPackets, 5);
    EXPECT_EQ(ts->metrics.packetCount, 0x100);
    const ULONG mediaDelay = ts->metrics.avgMediaDelay;  // packed: read by value
    EXPECT_EQ(mediaDelay, 77u) << "kept";
  }
  EXPECT_EQ(uplink->metrics.packetCount, 0);
  for (TrafficStreamRecord* ts : {downlink, bidirectional, uplink, direct}) ts->state = TS_STATE_IDLE;
}

TEST_F(QosTimerTest, RoamingTriggerAndMissedBeaconsEntry) {
  Begin();
  for (ULONG id : {HMAC_EV_SET_ROAMING_TRIGGER})
    emRegisterHandlerForEvent(c_->upperFp->eventManager, id, kDoubleService, RecordUpper);
  S()->qosRoamTriggerClear = 1;
  EXPECT_EQ(InFlow([&](FlowContext* flow) { return hqosTriggerRoaming(S(), flow); }), NDIS_STATUS_SUCCESS);
  const Posted* trigger = Seen::Last(Seen::upper, HMAC_EV_SET_ROAMING_TRIGGER);
  ASSERT_NE(trigger, nullptr);
  EXPECT_EQ(trigger->Word(0), kQosRoamingTrigger);
  EXPECT_EQ(S()->qosRoamTriggerClear, 0);

  Notification::seen.clear();
  Notification::lengths.clear();
  emRegisterHandlerForEvent(c_->upperFp->eventManager, HMAC_EV_MISSED_BEACONS, kDoubleService, Notification::Record);
  EXPECT_EQ(Post(HMAC_EV_QOS_ROAM_TRIGGER), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(Notification::seen.size(), 1u);
  const Bytes expected = {20, 0, 0, 0, 0xA2, 0, 0x00, 0x80, 100, 0, 0, 0, 100, 0, 0, 0, 100, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(Notification::seen[0], expected);
  EXPECT_EQ(Notification::lengths[0], 256u);
  // An entry point only: no OID reaches it.
  for (const OidEventMapEntry* e = kHmacOidEventMap; e->oid != kEventMapEnd; e++) {
    EXPECT_NE(e->eventPort0, HMAC_EV_QOS_ROAM_TRIGGER) << std::hex << e->oid;
    EXPECT_NE(e->eventPort1, HMAC_EV_QOS_ROAM_TRIGGER) << std::hex << e->oid;
  }
}

}  // namespace
}  // namespace hqos_test
