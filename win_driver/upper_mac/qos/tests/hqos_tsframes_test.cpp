// The stream frames of the three dialects as built and read, the metrics of the stream's
// packets and their reports, and the TCLAS classifier.
#include "win_driver/upper_mac/core/htx.h"
#include "win_driver/upper_mac/qos/tests/hqos_ts_fixture.h"

namespace hqos_test {
namespace {

// Drives the frame builders, response parsers, packet metrics and classifier matching of the QoS
// code against byte strings worked out by hand. Some tests plant a waiting stream record and then
// build a request from it or parse an answer to it, comparing lengths, element bytes and parser
// flags. Others go through the service with an OID, a received frame, completions or a timer tick
// and look at what went to the AP, the lower MAC and the host. Waiting records sit in slot TSID &
// 7, while the tests of running streams use the full TSID as the index. Loops that switch dialect
// or case rebuild the fixture between rounds, because the records live in the service's state.
class TsFramesTest : public TsTest {
 public:
  // A waiting record pair in slot 1 (TSID 9) of the AP, as the OID leaves it.
  void Waiting(const Tspec& t, UCHAR token, const std::vector<Bytes>& down = {}, ULONG processing = 0) {
    QosStationRecord* ap = Ap();
    // The slot is the TSID's low three bits, so TSID 9 lands in slot 1 and TSID 10 in slot 2. The
    // direction picks the half that holds the TSPEC.
    TrafficStreamRecord& ts = *tsHalf(&ap->tids[t.tsid & 7], t.direction);
    const Bytes body = t.Body();
    std::memcpy(ts.tspec, body.data(), 55);
    ts.state = TS_STATE_ADDTS_SENT;
    ts.dialogToken = token;
    ts.userPriority = static_cast<USHORT>(t.up);
    // Classifiers and their processing go to the downlink half whichever half the TSPEC went to,
    // since those are the ones a request carries to the AP.
    TrafficStreamRecord& d = ap->tids[t.tsid & 7].downlinkTs;
    if (!down.empty()) {
      // An entry is 43 bytes, the size of the longest classifier (IPv6): priority, type and mask,
      // then 40 bytes of parameters. Shorter ones are padded with zeros to that size.
      d.tclas = static_cast<TclasEntry*>(OsAllocateMemory(down.size() * 43));
      for (size_t i = 0; i < down.size(); i++) std::memcpy(&d.tclas[i], down[i].data(), 43);
      d.tclasCount = static_cast<ULONG>(down.size());
    }
    d.tclasProcessing = processing;
  }
  // Calls a parser directly, under the QoS lock and with the AP's record, so a test sees its
  // status and result without the received-frame path around it.
  template <typename Parse>
  NDIS_STATUS Parse_(Parse parse, const Bytes& body, AddtsParseResult* out) {
    QosStationRecord* ap = Ap();
    QosLock lock(S(), true, true);
    return parse(S(), body.data(), static_cast<ULONG>(body.size()), ap, out);
  }
  // The request body the service builds for slot 1 in the current dialect.
  Bytes Request(ULONG uplink) {
    // Stays empty when the builder fails, so a caller's length check catches the failure as well.
    Bytes out;
    QosStationRecord* ap = Ap();
    InFlow([&](FlowContext* flow) {
      UCHAR* body = nullptr;
      ULONG length = 0;
      QosLock lock(S(), true, true);
      NDIS_STATUS status = S()->qosStyle == kQosStyle80211e
                               ? prvHqosCreateADDTSTgeFrame(S(), flow, ap, 1, uplink, &length, &body)
                               : prvHqosCreateADDTSWmmSaFrame(S(), flow, ap, 1, uplink, &length, &body);
      // The bytes are copied while the flow and the lock are still held, so the tests work on
      // their own copy and not on the builder's buffer.
      if (status == NDIS_STATUS_SUCCESS) out.assign(body, body + length);
      return status;
    });
    return out;
  }
};

TEST_F(TsFramesTest, RequestsOf80211eAndWmmSaCarryTheDownlinkClassifiers) {
  struct Case {
    ULONG style;
    size_t entries;
    ULONG processing;
    size_t length;
  };
  // The 802.11e length is 3 header bytes + 57 for the TSPEC element = 60, then 21 per TCLAS
  // element and 3 for the processing element. WMM-SA adds a six-byte vendor prefix to each
  // element, giving 3 + 63 = 66, then 27 and 9. Two classifiers in 802.11e make 60 + 21 + 21 + 3 =
  // 105.
  for (const Case& c : {Case{kQosStyle80211e, 1, 0, 81}, Case{kQosStyle80211e, 2, 1, 60 + 21 + 21 + 3},
                        Case{kQosStyle80211e, 0, 2, 63}, Case{kQosStyleWmmSa, 1, 0, 66 + 27},
                        Case{kQosStyleWmmSa, 2, 0, 66 + 27 + 27 + 9}}) {
    Up(c.style);
    Tspec t;
    t.direction = 3;
    std::vector<Bytes> down(c.entries, Ipv4Tclas(6));
    Waiting(t, 4, down, c.processing);
    const Bytes b = Request(1);
    ASSERT_EQ(b.size(), c.length) << c.style << " " << c.entries;
    // Category 1 (QoS), action 0 (ADDTS request), then the dialog token that Waiting stored.
    EXPECT_EQ(Bytes(b.begin(), b.begin() + 3), (Bytes{1, 0, 4}));
    if (c.style == kQosStyle80211e) {
      EXPECT_EQ(Bytes(b.begin() + 3, b.begin() + 60), (Bytes{13, 55} + t.Body()));
      // An IPv4 classifier fills 19 of the 43 stored bytes, and just those 19 are sent. The
      // padding stays behind.
      if (c.entries) EXPECT_EQ(Bytes(b.begin() + 60, b.begin() + 81), (Bytes{14, 19} + Head(Ipv4Tclas(6), 19)));
    } else {
      // The vendor element's length counts its prefix: 6 + 55 = 61 here, and 6 + 19 = 25 for the
      // classifier below.
      EXPECT_EQ(Bytes(b.begin() + 3, b.begin() + 66), (Bytes{221, 61, 0x00, 0x50, 0xF2, 2, 2, 1} + t.Body()));
      EXPECT_EQ(Bytes(b.begin() + 66, b.begin() + 74), (Bytes{221, 25, 0x00, 0x50, 0xF2, 2, 6, 1}));
    }
    // The processing element is expected with two or more classifiers, where it says how to
    // combine them, or with processing 2, which has a meaning even without classifiers. One
    // classifier with processing 0 goes without it, hence the 81 bytes of the first case.
    if (c.entries > 1 || c.processing == 2) {
      const Bytes tail(b.end() - (c.style == kQosStyle80211e ? 3 : 9), b.end());
      EXPECT_EQ(tail.back(), c.processing);
      EXPECT_EQ(tail[0], c.style == kQosStyle80211e ? 44 : 221);
    }
    // The fixture is built once per test, not per loop round, so the service is torn down and set
    // up by hand to keep this case's records out of the next.
    TearDown();
    SetUp();
  }
}

TEST_F(TsFramesTest, DeltsBodiesOfTheThreeDialects) {
  Up(kQosStyle80211e);
  Tspec t;
  // The ack and access policies differ from what the WMM form must contain (0 and 1), so the
  // checks below fail if the TSPEC is copied unchanged.
  t.ack = 3;
  t.policy = 2;
  TrafficStreamRecord ts{};
  std::memcpy(ts.tspec, t.Body().data(), 55);
  // The TS Info field is the first three bytes of the TSPEC body. The 802.11e and WMM-SA forms
  // send it as it stands, followed by the reason code, low byte first.
  const Bytes info = Head(t.Body(), 3);
  for (ULONG style : {kQosStyle80211e, kQosStyleWmm, kQosStyleWmmSa}) {
    // The sender picks the form by this field at the time of the call, so switching it in place is
    // enough and the service need not be started again.
    S()->qosStyle = style;
    tsFrames.clear();
    ASSERT_EQ(InFlow([&](FlowContext* flow) { return prvDeltsSend(S(), flow, 0, 39, &ts, kAp); }), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(tsFrames.size(), 1u);
    const Bytes& b = tsFrames[0].body;
    if (style == kQosStyle80211e) {
      EXPECT_EQ(b, (Bytes{1, 2} + info + Le16(39)));
    } else if (style == kQosStyleWmmSa) {
      // Length 9 is the six-byte vendor prefix plus three bytes of TS Info. The reason code
      // follows outside the element.
      EXPECT_EQ(b, (Bytes{1, 2, 221, 9, 0x00, 0x50, 0xF2, 2, 10, 1} + info + Le16(39)));
    } else {
      // Four fixed bytes and a whole 63-byte TSPEC element. The TSPEC body therefore starts at 4 +
      // 2 + 6 = 12, the offset used below.
      ASSERT_EQ(b.size(), 67u);
      // The WMM form: TSID field = priority 6, EDCA, no block ack, the MSDU size's low byte kept.
      EXPECT_EQ(tsInfoTsid(b.data() + 12), 6u);
      EXPECT_EQ(tsInfoAccessPolicy(b.data() + 12), 1u);
      EXPECT_EQ(tsInfoAckPolicy(b.data() + 12), 0u);
      EXPECT_EQ(b[12 + 2], 0);
      EXPECT_EQ(b[12 + 3], 200);
    }
  }
}

TEST_F(TsFramesTest, TheParsersReadOnlyWhatAnElementHolds) {
  Up(kQosStyle80211e);
  Tspec t;
  t.direction = 3;
  const Bytes tspec = TspecElement(t);
  // Two header bytes and 12 of content. The parser hands back all 14, header included, as the last
  // check of this test shows.
  const Bytes schedule = Bytes{15, 12} + Bytes{0x12} + Bytes(11, 0);
  struct Case {
    const char* name;
    Bytes body;
    NDIS_STATUS expected;
  };
  // Status 0 makes the parser check what follows the TSPEC, so an unknown, short or overrunning
  // element refuses the answer. With status 37 it stops at the TSPEC: the trailing 99, 200 claims
  // 200 bytes that are not there, yet the answer is accepted.
  const Case cases[] = {
      {"status 0, admitted", TgeResponse(4, 0, tspec + schedule), NDIS_STATUS_SUCCESS},
      {"an unknown element refuses all", TgeResponse(4, 0, tspec + Bytes{221, 4, 0, 0x40, 0x96, 7}), STATUS_UNSUCCESSFUL},
      {"status 37 stops at its TSPEC", TgeResponse(4, 37, tspec + Bytes{99, 200}), NDIS_STATUS_SUCCESS},
      {"another dialog token", TgeResponse(5, 0, tspec), STATUS_UNSUCCESSFUL},
      {"a short TSPEC", TgeResponse(4, 0, Bytes{13, 54} + Head(t.Body(), 54)), STATUS_UNSUCCESSFUL},
      {"a short Schedule", TgeResponse(4, 0, tspec + Bytes{15, 4, 0x10, 0, 0, 0}), STATUS_UNSUCCESSFUL},
      {"an element past the body", TgeResponse(4, 0, tspec + Bytes{15, 12, 0x10}), STATUS_UNSUCCESSFUL},
      {"a TCLAS before the TSPEC", TgeResponse(4, 39, Bytes{14, 5, 6, 2, 1, 0, 0} + tspec), STATUS_UNSUCCESSFUL},
  };
  for (const Case& c : cases) {
    // Puts the record back to a sent request with token 4, so the outcome of one case cannot
    // affect the next.
    Waiting(t, 4);
    AddtsParseResult out{};
    EXPECT_EQ(Parse_(prvHqosParseAddtsResponseTGe, c.body, &out), c.expected) << c.name;
    if (c.expected == NDIS_STATUS_SUCCESS) {
      EXPECT_EQ(out.direction, 3u) << c.name;
      // The flags are indexed by the full TSID, 9, not by the slot, 1.
      EXPECT_EQ(out.flags[9], 1) << c.name;
    }
  }
  AddtsParseResult out{};
  Waiting(t, 4);
  ASSERT_EQ(Parse_(prvHqosParseAddtsResponseTGe, TgeResponse(4, 0, tspec + schedule), &out), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Bytes(out.schedule, out.schedule + 14), schedule);
}

// A status-39 answer whose classifiers are too many or too short: 32 kept, and each copies
// only what its element holds.
TEST_F(TsFramesTest, ASuggestionKeepsAtMost32ClassifiersOfWhatTheyHold) {
  for (ULONG style : {kQosStyle80211e, kQosStyleWmmSa}) {
    Up(style);
    Tspec t;
    t.direction = 3;
    // One classifier is already stored, so the parser has to replace it: the first entry checked
    // below is the answer's 0x77, not priority 1.
    Waiting(t, 4, {Ipv4Tclas(1)});
    Bytes body;
    if (style == kQosStyle80211e) {
      // The first classifier holds a single byte and 40 more of five bytes follow, 41 in all, so
      // both the limit of 32 and the copy length are exercised.
      body = TgeResponse(4, 39, TspecElement(t) + Bytes{14, 1, 0x77});
      for (int i = 0; i < 40; i++) body = body + Bytes{14, 5, 6, 2, 1, 0, 5};
    } else {
      Tspec w = t;
      w.tsid = t.up;  // the TSID field carries the user priority
      // The same answer in vendor elements, whose lengths include the six-byte prefix: 7 = 6 + 1
      // for the one-byte classifier and 11 = 6 + 5 for the others.
      body = Bytes{1, 1, 4} + Le16(39) + Bytes{221, 61, 0x00, 0x50, 0xF2, 2, 2, 1} + w.Body() +
             Bytes{221, 7, 0x00, 0x50, 0xF2, 2, 6, 1, 0x77};
      for (int i = 0; i < 40; i++) body = body + Bytes{221, 11, 0x00, 0x50, 0xF2, 2, 6, 1, 6, 2, 1, 0, 5};
    }
    AddtsParseResult out{};
    ASSERT_EQ(Parse_(style == kQosStyle80211e ? prvHqosParseAddtsResponseTGe : prvHqosParseAddtsResponseWmmSa, body,
                     &out),
              NDIS_STATUS_SUCCESS);
    const TrafficStreamRecord& d = Ap()->tids[1].downlinkTs;
    ASSERT_EQ(d.tclasCount, 32u);
    const UCHAR* first = reinterpret_cast<const UCHAR*>(&d.tclas[0]);
    EXPECT_EQ(first[0], 0x77);
    // The other 42 bytes must be zero. A copy of the full 43 bytes would bring in the start of the
    // next element.
    EXPECT_EQ(Bytes(first + 1, first + 43), Bytes(42, 0)) << "one byte held, one copied";
    // The last entry kept, index 31, is one of the five-byte classifiers, whose second byte is
    // type 2.
    EXPECT_EQ(d.tclas[31].classifierType, 2);
    TearDown();
    SetUp();
  }
}

TEST_F(TsFramesTest, TheWmmParserFlagsWaitingStreamsOfTheCategory) {
  Up(kQosStyleWmm);
  Tspec voice;
  Waiting(voice, 4);
  Tspec video;
  video.tsid = 10;
  video.up = 5;
  Waiting(video, 8);
  AddtsParseResult out{};
  // Token 99 belongs to neither request, yet the answer is accepted: the parser goes by the
  // priority in the TSPEC. Priority 6 flags TSID 9 and leaves the video stream, TSID 10, alone.
  // The WMM status 1 comes out as 38.
  ASSERT_EQ(Parse_(prvHqosParseAddtsResponseWmm, WmmResponse(99, 1, voice), &out), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(out.status, 38);
  EXPECT_EQ(out.flags[9], 1);
  EXPECT_EQ(out.flags[10], 0);
  // A vendor element too short for its TS Info, or one past the body, is not read.
  EXPECT_EQ(Parse_(prvHqosParseAddtsResponseWmm, Bytes{17, 1, 0, 0, 221, 7, 0x00, 0x50, 0xF2, 2, 2, 1, 0xD0}, &out),
            STATUS_UNSUCCESSFUL);
  EXPECT_EQ(Parse_(prvHqosParseAddtsResponseWmm, Bytes{17, 1, 0, 0, 221, 61, 0x00, 0x50, 0xF2, 2, 2, 1, 0xD0}, &out),
            STATUS_UNSUCCESSFUL);
  EXPECT_EQ(Parse_(prvHqosParseAddtsResponseWmm, Bytes{17, 1, 0, 0}, &out), STATUS_UNSUCCESSFUL);
}

// In 802.11e the AP's Schedule reaches the lower MAC with the stream.
TEST_F(TsFramesTest, The80211eScheduleGoesDownWithTheStream) {
  Up(kQosStyle80211e);
  Acm({});
  Tspec t;
  t.policy = 0;
  t.direction = 3;  // the downlink half's classifiers go to the AP
  // Three classifiers go in, but the frame has room for two: the uplink one is not sent to the AP.
  ASSERT_EQ(Addts(AddtsOid(2, t, {Ipv4Tclas(0)}, 0, {Ipv4Tclas(6), Ipv4Tclas(6)}, 1)), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(tsFrames.size(), 1u);
  EXPECT_EQ(tsFrames[0].body.size(), 60u + 21 + 21 + 3);
  Tspec answered = t;
  // The AP's answer may differ from the request, here in its access policy, and the stream is
  // still admitted.
  answered.policy = 1;
  const Bytes schedule = Bytes{15, 12, 0x12} + Bytes(11, 3);
  ASSERT_EQ(Receive(TgeResponse(2, 0, TspecElement(answered) + schedule)), NDIS_STATUS_SUCCESS);
  const auto addts = Commands::Of(MMAC_CMD_ADDTS);
  ASSERT_EQ(addts.size(), 1u);
  // In the command the 14 bytes of the Schedule element come right after the 55-byte TSPEC.
  EXPECT_EQ(Bytes(addts[0].buffer.begin() + 55, addts[0].buffer.begin() + 69), schedule);
  EXPECT_EQ(Bytes(S()->currentSchedule, S()->currentSchedule + 14), schedule);
  // A Schedule frame of a stream is stored and goes down; the dispatcher answers failure.
  const Bytes next = Bytes{15, 12, 0x14} + Bytes(11, 4);
  EXPECT_EQ(Receive(Bytes{1, 3} + next), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(Bytes(S()->currentSchedule, S()->currentSchedule + 14), next);
  EXPECT_EQ(Commands::Of(MMAC_CMD_QOS_706).size(), 1u);
}

// ---- Metrics ---------------------------------------------------------------------------------

TEST_F(TsFramesTest, MetricsOfLostAndSentPackets) {
  TsMetrics m{};
  prvTsMetricsUpdate(&m, 1, 0, 0, 0);
  // The queue delay is the fourth argument less the second: 6000 - 1000 = 5000. The lost packet
  // before it adds to the counts but not to the means, so this is the first sample.
  prvTsMetricsUpdate(&m, 0, 1000, 5000, 6000);  // the first sets the means to its own delays
  EXPECT_EQ(m.avgQueueDelay, 5000);
  EXPECT_EQ(ULONG{m.avgMediaDelay}, 1000u);
  prvTsMetricsUpdate(&m, 0, 1000, 15000, 16000);
  prvTsMetricsUpdate(&m, 0, 1000, 45000, 46000);
  EXPECT_EQ(m.packetCount, 4);
  EXPECT_EQ(m.lostPackets, 1);
  // The buckets are 16 bits wide, low byte first, so these are the counts 1, 1, 0, 1: 5 ms falls
  // in bucket 0, 15 ms in bucket 1 and 45 ms in bucket 3.
  EXPECT_EQ(Bytes(reinterpret_cast<UCHAR*>(m.queueDelayHistogram), reinterpret_cast<UCHAR*>(m.queueDelayHistogram) + 8),
            (Bytes{1, 0, 1, 0, 0, 0, 1, 0}));
  // Divided by 3, not 4, because the lost packet has no delay: 65000 / 3 = 21666.
  EXPECT_EQ(m.avgQueueDelay, (5000 + 15000 + 45000) / 3);
  // Means of long delays and many packets stay exact in 64 bits and cap at 65,535.
  TsMetrics big{};
  big.avgQueueDelay = 60000;
  big.packetCount = 65534;
  prvTsMetricsUpdate(&big, 0, 1, 1, 70001);
  EXPECT_EQ(big.avgQueueDelay, 60000) << "(60000 × 65534 + 70000) / 65535 overflows 32 bits";
  // The count reached 65,535 with the call before and must hold there, both now and for the lost
  // packet after it, which still adds to lostPackets.
  prvTsMetricsUpdate(&big, 0, 1, 1, 200001);
  EXPECT_EQ(big.packetCount, 65535);
  prvTsMetricsUpdate(&big, 1, 0, 0, 0);
  EXPECT_EQ(big.packetCount, 65535) << "no wrap";
  EXPECT_EQ(big.lostPackets, 1);
  TsMetrics slow{};
  // One delay of 100,000 µs is more than the 16-bit mean can hold, so it is stored as 65,535.
  prvTsMetricsUpdate(&slow, 0, 1, 1, 100001);
  EXPECT_EQ(slow.avgQueueDelay, 65535);
}

TEST_F(TsFramesTest, CompletionsCountForTheirStreamOnly) {
  Up(kQosStyleWmm);
  Ap()->tids[9].uplinkTs.state = TS_STATE_ACTIVE;
  LARGE_INTEGER f;
  const ULONG64 now = static_cast<ULONG64>(KeQueryPerformanceCounter(&f).QuadPart);
  const ULONG64 ms = static_cast<ULONG64>(f.QuadPart) / 1000;
  // TSID 9 is an active stream, 12 a stream slot that is not active, and 5 is below 8 and so a
  // plain user priority, not a TSID.
  for (ULONG tid : {9u, 5u, 12u}) {
    TxDataCompleteRecord r{};
    TxPacketInfo info{};
    info.tsid = tid;
    // Both times are given in performance counter ticks, with ms as the ticks per millisecond. The
    // 15 ms between them must come out as 15,000 µs. commitTime below is on another clock, the
    // system time.
    info.arrivalMicroseconds = now + 100 * ms - 15 * ms;
    info.completionMicroseconds = now + 100 * ms;
    LARGE_INTEGER sys;
    KeQuerySystemTime(&sys);
    info.commitTime = static_cast<ULONG64>(sys.QuadPart);
    std::memcpy(r.info, &info, kTxPacketInfoFixedBytes);
    EXPECT_EQ(Call(hqosHandleTxCompleteData, HMAC_EV_TX_DATA_COMPLETE, &r, sizeof(r)), NDIS_STATUS_SUCCESS);
  }
  const TsMetrics& m = Ap()->tids[9].uplinkTs.metrics;
  EXPECT_EQ(m.packetCount, 1);
  EXPECT_EQ(m.avgQueueDelay, 15000);
  EXPECT_EQ(m.queueDelayHistogram[1], 1);
  EXPECT_EQ(Ap()->tids[12].uplinkTs.metrics.packetCount, 1) << "counted in its record, not yet admitted";
  EXPECT_EQ(Ap()->tids[5].uplinkTs.metrics.packetCount, 0);
}

// A stream's packets through the completions to the timer's report: one lost and three
// sent at queue delays of 5, 15 and 45 ms.
TEST_F(TsFramesTest, TheTimerReportsAStreamsPacketsToTheHostAndTheAp) {
  Up(kQosStyleWmm);
  Requested();
  // With the timer marked idle the interval of 128 becomes one tick, so a single Tick brings the
  // report. A running timer would add a tick.
  S()->qosTimerInUse = 0;
  ASSERT_EQ(Receive(WmmResponse(5, 0, Tspec{}, MetricsElement(1, 128))), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(Ap()->tids[9].uplinkTs.metricsTicks, 1);
  LARGE_INTEGER f;
  const ULONG64 now = static_cast<ULONG64>(KeQueryPerformanceCounter(&f).QuadPart);
  const ULONG64 ms = static_cast<ULONG64>(f.QuadPart) / 1000;
  for (ULONG delay : {0u, 5u, 15u, 45u}) {
    TxDataCompleteRecord r{};
    // Delay 0 stands for the lost packet: a nonzero status marks it as not sent. The other three
    // are sent with their delay between arrival and completion.
    r.status = delay == 0 ? 1 : 0;
    TxPacketInfo info{};
    info.tsid = 9;
    info.completionMicroseconds = now;
    info.arrivalMicroseconds = now - delay * ms;
    LARGE_INTEGER sys;
    KeQuerySystemTime(&sys);
    info.commitTime = static_cast<ULONG64>(sys.QuadPart);
    std::memcpy(r.info, &info, kTxPacketInfoFixedBytes);
    ASSERT_EQ(Call(hqosHandleTxCompleteData, HMAC_EV_TX_DATA_COMPLETE, &r, sizeof(r)), NDIS_STATUS_SUCCESS);
  }
  // Drops frames sent during admission, so the one counted below is the report.
  iappFrames.clear();
  Tick();
  const auto reports = Indications(OID_VOKRA_QOS_IND_METRICS);
  ASSERT_EQ(reports.size(), 1u);
  const Bytes& m = reports[0];
  EXPECT_EQ(Get32(m, 0), 9u) << "its own TSID";
  // 65,000 / 3 = 21,666 µs. Cutting off instead of rounding up would give 21.
  EXPECT_EQ(Get16(m, 8), 22) << "the mean, 21,666 µs, in ms rounded up";
  EXPECT_EQ(Bytes(m.begin() + 10, m.begin() + 18), (Bytes{1, 0, 1, 0, 0, 0, 1, 0}));
  EXPECT_EQ(Get16(m, 22), 1) << "lost";
  EXPECT_EQ(Get16(m, 24), 4) << "packets";
  ASSERT_EQ(iappFrames.size(), 1u);
  EXPECT_EQ(Bytes(iappFrames[0].begin() + 8, iappFrames[0].begin() + 10), (Bytes{0, 47}));
  // The lost and packet counts again, but high byte first in the frame to the AP, while the host's
  // record has the low byte first.
  EXPECT_EQ(Bytes(iappFrames[0].begin() + 48, iappFrames[0].begin() + 52), (Bytes{0, 1, 0, 4}));
  EXPECT_EQ(Ap()->tids[9].uplinkTs.metrics.packetCount, 0) << "cleared for the next interval";
}

TEST_F(TsFramesTest, TheReportsToTheHostAndTheAp) {
  Up(kQosStyleWmm);
  TsMetricsRecord r{};
  r.tsidOrUp = 9;
  r.intervalMs = 1000;
  r.uplink.avgQueueDelay = 12;
  r.uplink.queueDelayHistogram[3] = 2;
  r.uplink.avgMediaDelay = 0x01020304;
  r.uplink.packetCount = 4;
  // The report state and the reconnect time are not in the record. They are picked up when the
  // frame to the AP is built, as 3 and 0, 250 at offset 52, and the state is back at 0 once the
  // frame is sent.
  SetOrd(kQosOrdReportState, 3);
  S()->reconnectDurationMs = 250;
  EXPECT_EQ(InFlow([&](FlowContext* flow) { return prvTSReportStatisticsIndicationSend(S(), flow, &r); }),
            NDIS_STATUS_SUCCESS);
  const auto ind = Indications(OID_VOKRA_QOS_IND_METRICS);
  ASSERT_EQ(ind.size(), 1u);
  EXPECT_EQ(ind[0], Bytes(reinterpret_cast<UCHAR*>(&r), reinterpret_cast<UCHAR*>(&r) + 44));
  r.tsidOrUp = 6;
  EXPECT_EQ(InFlow([&](FlowContext* flow) { return prvTSReportStatistics2AP(S(), flow, &r); }), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(iappFrames.size(), 1u);
  const Bytes& f = iappFrames[0];
  // 55 bytes of message, then the 6-byte address of the AP and a 4-byte word that travel behind
  // it.
  ASSERT_EQ(f.size(), 55u + 6 + 4);
  // The length 47 leaves out the eight bytes of LLC/SNAP header: 55 - 8.
  EXPECT_EQ(Head(f, 12), (Bytes{0xAA, 0xAA, 0x03, 0x00, 0x40, 0x96, 0x00, 0x00, 0x00, 47, 0x32, 0x81}));
  EXPECT_EQ(Bytes(f.begin() + 12, f.begin() + 18), Bytes(6, 0));
  // The element starts at 26 with its tag 39 and length 25, which counts the bytes after these
  // four: 30 + 25 = 55. The record's TSID or priority follows as 32 bits, high byte first.
  EXPECT_EQ(Bytes(f.begin() + 26, f.begin() + 34), (Bytes{0, 39, 0, 25, 0, 0, 0, 6}));
  EXPECT_EQ(Bytes(f.begin() + 34, f.begin() + 36), (Bytes{0, 12}));
  EXPECT_EQ(Bytes(f.begin() + 44, f.begin() + 48), (Bytes{1, 2, 3, 4}));
  EXPECT_EQ(Bytes(f.begin() + 52, f.begin() + 55), (Bytes{3, 0, 250}));
  EXPECT_EQ(Bytes(f.begin() + 55, f.begin() + 61), Addr(kAp));
  EXPECT_EQ(Get32(f, 61) & 0xC, 0xCu);
  EXPECT_EQ(Ord(kQosOrdReportState), 0u);
}

TEST_F(TsFramesTest, TheMetricsElementSetsOrStopsTheReports) {
  struct Case {
    UCHAR state;
    bool running;
    LONG ticks;
    ULONG interval;
  };
  // An interval of 1000 gives 8 ticks on an idle timer, which fits ticks of 128 rounded up (1000 /
  // 128 = 7.8). A running timer gets one more, since its current tick may be partly over. State 0
  // stops the reports.
  for (const Case& c : {Case{1, false, 8, 1000}, Case{1, true, 9, 1000}, Case{0, false, 0, 0}}) {
    // The configured interval of 5000 must give way to the element, both when that sets 1000 and
    // when it turns the reports off.
    Up(kQosStyleWmm, [](ConfigStore& r) { r.SetInt("tuTSStatisticsReport", 5000); });
    Requested();
    S()->qosTimerInUse = c.running ? 1 : 0;
    ASSERT_EQ(Receive(WmmResponse(5, 0, Tspec{}, MetricsElement(c.state, 1000))), NDIS_STATUS_SUCCESS);
    const TrafficStreamRecord& ts = Ap()->tids[9].uplinkTs;
    EXPECT_EQ(ts.metricsIntervalTu, c.interval) << int(c.state);
    EXPECT_EQ(ts.metricsTicks, c.ticks) << int(c.state) << c.running;
    TearDown();
    SetUp();
  }
}

// ---- TCLAS matching --------------------------------------------------------------------------

Bytes Tclas(UCHAR up, UCHAR type, UCHAR mask, const Bytes& parameters) {
  Bytes e = Bytes{up, type, mask} + parameters;
  e.resize(43, 0);
  return e;
}
std::vector<TclasEntry> Entries(const std::vector<Bytes>& list) {
  std::vector<TclasEntry> out(list.size());
  for (size_t i = 0; i < list.size(); i++) std::memcpy(&out[i], list[i].data(), 43);
  return out;
}

TEST_F(TsFramesTest, TclasMatching) {
  Up(kQosStyleWmm);
  // The flow label becomes 0xABCDE: the low half of byte 1, then bytes 2 and 3. The classifiers
  // below hold it low byte first, as DE BC 0A.
  Bytes v6Label = Ipv6(0x0F);
  v6Label[1] |= 0x0A;
  v6Label[2] = 0xBC;
  v6Label[3] = 0xDE;
  // The traffic class byte 0xB8 carries DSCP 46 in its upper six bits (0xB8 >> 2), the value the
  // DSCP case looks for.
  const Bytes v4 = Frame(kAp, 0x0800, Ipv4(0xB8));
  const Bytes v6 = Frame(kAp, 0x86DD, v6Label);
  const Bytes arp = Frame(kAp, 0x0806, Bytes(28, 0));
  const Bytes noMatch = Ipv4Tclas(4, 0x44, 6);  // TCP
  struct Case {
    const char* name;
    Bytes frame;
    std::vector<Bytes> entries;
    ULONG processing;
    bool match;
    UCHAR up;
  };
  const Bytes da = {0x00, 0x11, 0x22, 0x33, 0x44, 0x66};  // address 3 of a frame to the DS
  // The mask says which parameters count, and zeros fill the places before the one tested. For
  // IPv4 the DSCP comes after the version and 12 bytes of addresses and ports. For Ethernet the
  // type comes after two 6-byte addresses.
  const std::vector<Case> cases = {
      {"all of two matching", v4, {Ipv4Tclas(3), Ipv4Tclas(5)}, 0, true, 5},
      {"all, one failing", v4, {Ipv4Tclas(3), noMatch}, 0, false, 3},
      {"any: the second of three", v4, {noMatch, Ipv4Tclas(2), Ipv4Tclas(7)}, 1, true, 2},
      {"any: none", v4, {noMatch}, 1, false, 4},
      {"mask 0 matches non-IP", arp, {Tclas(1, 1, 0, {4})}, 0, true, 1},
      {"version 4 against IPv6", v6, {Ipv4Tclas(3, 0x01)}, 0, false, 0},
      {"version-only IPv6", v6, {Tclas(2, 1, 0x01, {6})}, 0, true, 2},
      {"IPv6 flow label", v6, {Tclas(2, 1, 0x20, Bytes{6} + Bytes(36, 0) + Bytes{0xDE, 0xBC, 0x0A})}, 0, true, 2},
      {"IPv6 wrong flow label", v6, {Tclas(2, 1, 0x20, Bytes{6} + Bytes(36, 0) + Bytes{0xDE, 0xBC, 0x0B})}, 0, false, 0},
      {"IPv4 DSCP 46", v4, {Tclas(6, 1, 0x20, Bytes{4} + Bytes(12, 0) + Bytes{46})}, 0, true, 6},
      {"IPv4 destination port", v4, {Tclas(6, 1, 0x10, Bytes{4} + Bytes(10, 0) + Bytes{0, 3})}, 0, false, 0},
      {"Ethernet type", v4, {Tclas(1, 0, 0x04, Bytes(12, 0) + Bytes{0x08, 0x00})}, 0, true, 1},
      {"Ethernet destination", v4, {Tclas(1, 0, 0x02, Bytes(6, 0) + da)}, 0, true, 1},
      {"Ethernet destination is not the receiver", v4, {Tclas(1, 0, 0x02, Bytes(6, 0) + Addr(kAp))}, 0, false, 0},
      {"802.1Q without a tag", v4, {Tclas(1, 2, 0x01, {0x20, 0x05})}, 0, false, 0},
      {"unknown type", v4, {Tclas(1, 7, 0x01, {})}, 0, false, 0},
      {"other processing: the last decides", v4, {Ipv4Tclas(7), noMatch}, 5, false, 7},
  };
  for (const Case& c : cases) {
    platform::ndis::TestNbl nbl({c.frame});
    std::vector<TclasEntry> e = Entries(c.entries);
    // 0xFF is expected in no case, so the function must write a priority even when it reports no
    // match. Under processing 0 a failed match leaves the priority of the last entry that matched,
    // or 0 if none did: entries of 3 and a mismatch give 3.
    UCHAR up = 0xFF;
    EXPECT_EQ(prvhqosCmpTclasses(nbl.nbl(), e.data(), static_cast<ULONG>(e.size()), c.processing, &up), c.match)
        << c.name;
    EXPECT_EQ(up, c.up) << c.name;
  }
}

TEST_F(TsFramesTest, UserPriorityOfAStream) {
  // The stream's priority sits in bits 3 to 5 of the second TS Info byte, here 3.
  UCHAR info[3] = {0x12, 3 << 3, 0};
  // Priority 0 in the first entry means it has none of its own, so it takes the stream's 3. The
  // second keeps its 6, which becomes the result and is written back to the TS Info.
  std::vector<TclasEntry> e = Entries({Tclas(0, 1, 0, {}), Tclas(6, 1, 0, {})});
  USHORT up = 0;
  ASSERT_EQ(prvhqosGetUpFromTs(info, e.data(), 2, &up), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(up, 6);
  EXPECT_EQ(e[0].userPriority, 3);
  EXPECT_EQ(e[1].userPriority, 6);
  EXPECT_EQ(tsInfoUp(info), 6u);
  EXPECT_EQ(info[0], 0x12);
  e[1].userPriority = 9;
  ASSERT_EQ(prvhqosGetUpFromTs(info, e.data(), 2, &up), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(up, 5) << "above 7 becomes 5";
  // A priority above 7 is refused before anything is changed, which the two checks after it
  // confirm. A valid one is written to all the entries.
  EXPECT_EQ(prvhqosSetUpToTs(info, e.data(), 2, 8), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(tsInfoUp(info), 5u);
  EXPECT_EQ(e[0].userPriority, 3);
  ASSERT_EQ(prvhqosSetUpToTs(info, e.data(), 2, 4), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(e[0].userPriority, 4);
  EXPECT_EQ(e[1].userPriority, 4);
}

TEST_F(TsFramesTest, AStreamWithoutClassifiersCatchesTheRestOnlyWithProcessing2) {
  Up(kQosStyleWmm);
  Tspec t;
  t.tsid = 12;
  t.up = 4;
  t.policy = 1;
  TrafficStreamRecord& fallback = Ap()->tids[12].uplinkTs;
  std::memcpy(fallback.tspec, t.Body().data(), 55);
  fallback.state = TS_STATE_ACTIVE;
  // A second active stream whose classifier wants TCP. The UDP packet fails it, so the search has
  // to get past this stream to reach the fallback.
  TrafficStreamRecord& tcp = Ap()->tids[9].uplinkTs;
  tcp.state = TS_STATE_ACTIVE;
  tcp.tclas = static_cast<TclasEntry*>(OsAllocateMemory(43));
  std::memcpy(tcp.tclas, Ipv4Tclas(6, 0x44, 6).data(), 43);
  tcp.tclasCount = 1;
  platform::ndis::TestNbl udp({Frame(kAp, 0x0800, Ipv4(0))});
  for (ULONG processing : {0u, 2u}) {
    // With processing 0 an empty classifier list matches nothing and the lookup fails. With 2 the
    // stream takes the packet, and the TSID, priority and policy returned are those of its TSPEC.
    fallback.tclasProcessing = processing;
    ULONG tsid = 0, up = 0, policy = 0;
    const NDIS_STATUS status =
        prvhqosFindTSID(S(), S()->staTable, udp.nbl(), 1, kAp, &tsid, &up, &policy, nullptr);
    if (processing == 2) {
      EXPECT_EQ(status, NDIS_STATUS_SUCCESS);
      EXPECT_EQ(tsid, 12u);
      EXPECT_EQ(up, 4u);
      EXPECT_EQ(policy, 1u);
    } else {
      EXPECT_EQ(status, STATUS_UNSUCCESSFUL);
    }
  }
}

}  // namespace
}  // namespace hqos_test
