// The serving AP's traffic streams: the codecs of the three dialects against bodies
// built here byte by byte from the 802.11e and WMM layouts, the admission rules and
// answers a test sets, streams and DELTS of either side, the station's metrics report,
// and tshark's reading of the encodings.
#include <unistd.h>

#include <cstdio>
#include <initializer_list>
#include <utility>

#include <gtest/gtest.h>

#include "platform/sched/sched.h"
#include "sim/air/rx_source.h"
#include "sim/air/sim_ap.h"
#include "sim/air/tshark.h"

namespace {

using namespace sim::air;
using Bytes = std::vector<uint8_t>;

// Both addresses start with 0x02, which sets the locally administered bit, so they cannot collide
// with a vendor-assigned address. Tests associate kSta with the AP; kOther plays the station that
// is not associated, or the foreign sender of a DELTS.
const Mac kSta = {0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE};
const Mac kOther = {0x02, 0x66, 0x66, 0x66, 0x66, 0x66};
constexpr uint16_t kChannel = 6;

// Little-endian fields {width, value} one after the other.
Bytes Le(std::initializer_list<std::pair<int, uint64_t>> fields) {
  // Each value goes out low byte first, cut to its width: {3, 0x3092} gives 92 30 00. Higher bytes
  // are dropped without notice, so a width must cover its value, and a width above 8 would shift a
  // 64-bit value too far.
  Bytes out;
  for (const auto& [width, value] : fields)
    for (int i = 0; i < width; i++) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
  return out;
}

// A braced part such as {44} is an initializer list and so becomes the single byte 44, while
// Bytes(52, 0) in parentheses means 52 zero bytes. The malformed and the zero-filled bodies below
// depend on that difference.
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// TS Info of a voice uplink stream: TSID 9, uplink, EDCA (bit 7), UP 6 (bits 11-13).
constexpr uint32_t kVoiceTsInfo = 9 << 1 | 0 << 5 | 1 << 7 | 6 << 11;

// A TSPEC body of 802.11e 9.4.2.30 with every field distinct.
Bytes TspecBody(uint32_t tsInfo, uint16_t mediumTime = 0) {
  // The widths add up to 55 bytes: 3 for TS Info, two fields of 2, eleven of 4, and two more of 2.
  // In 0x80D0 the top bit marks a fixed MSDU size and the rest is 208; 0x2631 is 9777/8192, a
  // surplus factor of about 1.1935. A medium time of 0 leaves the AP to work out the charge
  // itself.
  return Le({{3, tsInfo}, {2, 0x80D0}, {2, 208}, {4, 20000}, {4, 20000}, {4, 0x01020304}, {4, 0x05060708},
             {4, 0}, {4, 64000}, {4, 85333}, {4, 96000}, {4, 300}, {4, 40000}, {4, 6144000}, {2, 0x2631},
             {2, mediumTime}});
}

// A TCLAS body: UP 6, type 1, mask 0x1F, IPv4 10.0.0.2 -> 10.0.0.1, ports 5004 -> 5006,
// DSCP 46, protocol 17.
Bytes TclasBody(uint8_t lastOctet = 1) {
  // Ports and addresses are in network order, unlike the little-endian TSPEC: 0x13 0x8C is 5004.
  // The 19 bytes are user priority, type and mask, then 16 bytes of parameters. Changing the last
  // octet gives a second, distinguishable entry.
  return {6, 1, 0x1F, 4, 10, 0, 0, 2, 10, 0, 0, lastOctet, 0x13, 0x8C, 0x13, 0x8E, 46, 17, 0};
}

// The length is taken from the body actually passed, so an element built here is consistent in
// itself even when its body is too short for its kind. It is one byte, so a body must stay within
// 255 bytes.
Bytes Ie(uint8_t id, const Bytes& body) { return Cat({{id, static_cast<uint8_t>(body.size())}, body}); }
Bytes Wmm(uint8_t subtype, const Bytes& body) {
  // The six bytes put before the body count towards the element length. A 55-byte TSPEC therefore
  // becomes 2 + 6 + 55 = 63 bytes on the air.
  return Ie(221, Cat({{0x00, 0x50, 0xF2, 0x02, subtype, 0x01}, body}));
}

TEST(TspecCodec, FieldsSitWhereTheStandardPutsThem) {
  // The extra bits are schedule (16), both ack policy bits (14-15) and APSD (10). They are added
  // to the voice stream's bits so that neighbouring fields are non-zero together and a wrong shift
  // or mask shows up.
  const Bytes body = TspecBody(kVoiceTsInfo | 1u << 16 | 3u << 14 | 1u << 10, 0x1234);
  ASSERT_EQ(body.size(), kTspecBodyBytes);
  const auto t = Tspec::Of(body.data(), body.size());
  ASSERT_TRUE(t);
  EXPECT_EQ(t->info.tsid, 9);
  EXPECT_EQ(t->info.direction, 0);
  EXPECT_EQ(t->info.accessPolicy, 1);
  EXPECT_EQ(t->info.userPriority, 6);
  EXPECT_TRUE(t->info.apsd);
  EXPECT_EQ(t->info.ackPolicy, 3);
  EXPECT_TRUE(t->info.schedule);
  EXPECT_EQ(t->nominalMsduSize, 0x80D0);
  EXPECT_EQ(t->maximumMsduSize, 208);
  EXPECT_EQ(t->minServiceInterval, 20000u);
  EXPECT_EQ(t->inactivityInterval, 0x01020304u);
  EXPECT_EQ(t->suspensionInterval, 0x05060708u);
  EXPECT_EQ(t->meanDataRate, 85333u);
  EXPECT_EQ(t->maxBurstSize, 300u);
  EXPECT_EQ(t->delayBound, 40000u);
  EXPECT_EQ(t->minPhyRate, 6144000u);
  EXPECT_EQ(t->surplusBandwidth, 0x2631);
  EXPECT_EQ(t->mediumTime, 0x1234);
  // Encoding again must give all 55 bytes back, which also covers the fields not checked one by
  // one above, such as the peak data rate and the service start time.
  const auto round = t->Body();
  EXPECT_EQ(Bytes(round.begin(), round.end()), body);
  EXPECT_FALSE(Tspec::Of(body.data(), body.size() - 1));
  // The remaining TS Info bits: traffic type 0, direction 5-6, aggregation 9.
  TsInfo i;
  // Only these four fields are set, so Word() must also show that the untouched ones add no bits:
  // 1 + 96 + 256 + 512 = 0x361.
  i.trafficType = 1;
  i.direction = 3;
  i.accessPolicy = 2;
  i.aggregation = true;
  EXPECT_EQ(i.Word(), 1u | 3u << 5 | 2u << 7 | 1u << 9);
  EXPECT_EQ(TsInfo::Of(i.Word()), i);
}

TEST(AddtsRequestDecoder, ReadsTheThreeDialects) {
  const Bytes tspec = TspecBody(kVoiceTsInfo);
  // The processing column is optional because a processing element with value 0 differs from
  // having no such element: {} expects none, 0 expects one that says 0. The others column counts
  // the elements that are neither TSPEC, TCLAS nor processing.
  struct Case {
    const char* name;
    ApQosDialect dialect;
    Bytes body;
    size_t tclas;
    std::optional<uint8_t> processing;
    size_t others;
  } cases[] = {
      // 802.11e, one IPv4 entry: 3 + 57 + 21 = 81 bytes.
      {"802.11e", ApQosDialect::kDot11e, Cat({{1, 0, 7}, Ie(13, tspec), Ie(14, TclasBody())}), 1, {}, 0},
      {"802.11e two entries", ApQosDialect::kDot11e,
       Cat({{1, 0, 7}, Ie(13, tspec), Ie(14, TclasBody()), Ie(14, TclasBody(9)), Ie(44, {0})}), 2, 0, 0},
      // WMM: the TSPEC element and the two 00-40-96 elements, 81 bytes.
      {"WMM", ApQosDialect::kWmm,
       Cat({{17, 0, 7, 0}, Wmm(2, tspec), Ie(221, {0x00, 0x40, 0x96, 0x0A}), Ie(221, {0x00, 0x40, 0x96, 0x08, 6, 0x18})}),
       0, {}, 2},
      {"WMM-SA", ApQosDialect::kWmmSa,
       Cat({{1, 0, 7}, Wmm(2, tspec), Wmm(6, TclasBody()), Wmm(6, TclasBody(9)), Wmm(7, {1})}), 2, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string why;
    const auto r = DecodeAddtsRequest(c.dialect, c.body.data(), c.body.size(), &why);
    ASSERT_TRUE(r) << why;
    EXPECT_EQ(r->dialogToken, 7);
    EXPECT_EQ(r->tspec.info.Word(), kVoiceTsInfo);
    EXPECT_EQ(r->tspec.meanDataRate, 85333u);
    EXPECT_EQ(r->tclas.size(), c.tclas);
    if (c.tclas) {
      EXPECT_EQ(r->tclas[0].Body(), TclasBody());
      EXPECT_EQ(r->tclas[0].type, 1);
      EXPECT_EQ(r->tclas[0].parameters.size(), 16u);
    }
    EXPECT_EQ(r->tclasProcessing, c.processing);
    EXPECT_EQ(r->others.size(), c.others);
    // The decoded length is that of the whole body, header included, not just of the elements that
    // were understood.
    EXPECT_EQ(r->length, c.body.size());
    // The encoder lays out the same bytes.
    EXPECT_EQ(EncodeAddtsRequest(c.dialect, *r), c.body);
  }
  EXPECT_EQ(cases[0].body.size(), 81u);
  // 4 header bytes, 63 for the WMM TSPEC, then 6 and 8 for the two vendor elements make 81. The
  // decoder must tell the dialects apart by what it is given as dialect, since the 802.11e request
  // above has the same size.
  EXPECT_EQ(cases[2].body.size(), 81u);
}

TEST(AddtsRequestDecoder, RefusesBodiesThatLie) {
  const Bytes tspec = TspecBody(kVoiceTsInfo);
  // 54 bytes instead of 55. Ie() and Wmm() write a length that matches, so the element ends inside
  // the body and the refusal has to come from the TSPEC's own size check, not from the element
  // walk.
  const Bytes shortTspec(tspec.begin(), tspec.end() - 1);
  // Each body breaks one rule. {14, 19, 6, 1} announces 19 bytes and has 2, while {44} is an
  // element id without a length byte. In 802.11e the category must be 1 and the action 0, so 17 or
  // action 1 is not a request. A Schedule needs 2 + 4 + 4 + 2 = 12 bytes and gets 11.
  struct Case {
    ApQosDialect dialect;
    Bytes body;
    const char* why;
  } cases[] = {
      {ApQosDialect::kDot11e, {1, 0}, "short body"},
      {ApQosDialect::kDot11e, Cat({{17, 0, 7}, Ie(13, tspec)}), "not an ADDTS request"},
      {ApQosDialect::kDot11e, Cat({{1, 1, 7}, Ie(13, tspec)}), "not an ADDTS request"},
      {ApQosDialect::kDot11e, Cat({{1, 0, 7}, Ie(13, shortTspec)}), "short TSPEC"},
      {ApQosDialect::kDot11e, Cat({{1, 0, 7}, Ie(13, tspec), Ie(14, {6, 1})}), "short TCLAS"},
      {ApQosDialect::kDot11e, Cat({{1, 0, 7}, Ie(13, tspec), {14, 19, 6, 1}}), "element past the body"},
      {ApQosDialect::kDot11e, Cat({{1, 0, 7}, Ie(13, tspec), {44}}), "element past the body"},
      {ApQosDialect::kDot11e, Cat({{1, 0, 7}, Ie(14, TclasBody())}), "no TSPEC"},
      {ApQosDialect::kWmm, Cat({{17, 0, 7, 0}, Wmm(2, shortTspec)}), "short TSPEC"},
      {ApQosDialect::kWmm, Cat({{17, 0, 7, 0}, Ie(13, tspec)}), "no TSPEC"},
      {ApQosDialect::kWmmSa, Cat({{1, 0, 7}, Wmm(2, tspec), Wmm(6, {6, 1})}), "short TCLAS"},
      {ApQosDialect::kWmmSa, Cat({{1, 0, 7}, Wmm(2, tspec), Wmm(9, Bytes(11, 0))}), "short Schedule"},
  };
  for (const Case& c : cases) {
    // The string is new for every case, so a reason left by the previous one cannot satisfy the
    // comparison. Matching the exact text shows that the body failed at the intended check and not
    // at an earlier one.
    std::string why;
    EXPECT_FALSE(DecodeAddtsRequest(c.dialect, c.body.data(), c.body.size(), &why)) << c.why;
    EXPECT_EQ(why, c.why);
  }
}

TEST(AddtsResponseEncoder, LaysOutEachDialect) {
  const Bytes tspec = TspecBody(kVoiceTsInfo, 0x0150);
  // Every optional part is filled in once, and the same response is encoded in all three dialects.
  // What is absent from an expected body below is therefore left out by the dialect, not by the
  // caller.
  AddtsResponse r;
  r.dialogToken = 7;
  r.status = 0;
  r.tspec = Tspec::Of(tspec.data(), tspec.size());
  r.tclas = {*TclasElement::Of(TclasBody().data(), 19)};
  r.tclasProcessing = 0;
  r.schedule = TsSchedule{0x0012, 1000, 20000, 100};
  r.tsDelayTu = 100;
  r.metrics = TsMetricsElement{9, 1, 1000};
  const Bytes schedule = Le({{2, 0x0012}, {4, 1000}, {4, 20000}, {2, 100}});
  // Written out by hand as a vendor element: length 8 covers the three OUI bytes, the type 7, the
  // two single-byte fields and the interval 1000, which is 0x03E8 and so goes out as E8 03.
  const Bytes metrics = {221, 8, 0x00, 0x40, 0x96, 7, 9, 1, 0xE8, 0x03};
  struct Case {
    ApQosDialect dialect;
    Bytes body;
  } cases[] = {
      // The TS Delay ahead of the TSPEC.
      {ApQosDialect::kDot11e, Cat({{1, 1, 7, 0, 0}, Ie(43, Le({{4, 100}})), Ie(13, tspec), Ie(14, TclasBody()), Ie(44, {0}),
                                   Ie(15, schedule), metrics})},
      // WMM: status byte, the TSPEC, nothing of the 802.11e parts.
      {ApQosDialect::kWmm, Cat({{17, 1, 7, 0}, Wmm(2, tspec), metrics})},
      {ApQosDialect::kWmmSa, Cat({{1, 1, 7, 0, 0}, Wmm(8, Le({{4, 100}})), Wmm(2, tspec), Wmm(6, TclasBody()), Wmm(7, {0}),
                                  Wmm(9, schedule), metrics})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.dialect));
    const Bytes body = EncodeAddtsResponse(c.dialect, r);
    EXPECT_EQ(body, c.body);
    const auto back = DecodeAddtsResponse(c.dialect, body.data(), body.size());
    ASSERT_TRUE(back);
    EXPECT_EQ(back->tspec, r.tspec);
    EXPECT_EQ(back->metrics, r.metrics);
    // A WMM body has no place for the Schedule, TS Delay or TCLAS entries, so they cannot survive
    // the round trip there. The TSPEC and the metrics element are compared for every dialect.
    if (c.dialect != ApQosDialect::kWmm) {
      EXPECT_EQ(back->schedule, r.schedule);
      EXPECT_EQ(back->tsDelayTu, r.tsDelayTu);
      EXPECT_EQ(back->tclas, r.tclas);
    }
  }
  // WMM status bytes: 0 accepted, 1 invalid parameters, 3 refused; or as forced.
  for (auto [status, byte] : {std::pair<uint16_t, uint8_t>{0, 0}, {38, 1}, {37, 3}, {47, 3}}) {
    // Without a TSPEC the WMM body is just its four header bytes, with dialog token 0 by default.
    // Refusals with different 802.11 codes, such as 37 and 47, fall together into byte 3, so the
    // original code cannot be recovered from it.
    AddtsResponse w;
    w.status = status;
    EXPECT_EQ(EncodeAddtsResponse(ApQosDialect::kWmm, w), (Bytes{17, 1, 0, byte}));
  }
  // The status is left at its default here; the forced byte takes the place of the one that would
  // be derived from it.
  AddtsResponse forced;
  forced.wmmStatusByte = 0xEE;
  EXPECT_EQ(EncodeAddtsResponse(ApQosDialect::kWmm, forced)[3], 0xEE);
}

TEST(DeltsCodec, EachDialectsBody) {
  const uint32_t info = kVoiceTsInfo;
  const Bytes tspec = TspecBody(info);
  Delts d;
  d.tsInfo = info;
  d.reason = 37;
  // One Delts serves all three dialects, but only the WMM body uses the TSPEC. The other two carry
  // just the three TS Info bytes and the reason.
  d.tspec = Tspec::Of(tspec.data(), tspec.size());
  struct Case {
    ApQosDialect dialect;
    Bytes body;
    uint16_t reasonRead;
  } cases[] = {
      {ApQosDialect::kDot11e, Cat({{1, 2}, Le({{3, info}, {2, 37}})}), 37},
      // WMM: dialog token 0, the status byte, the TSPEC; the reason rides in the status byte.
      {ApQosDialect::kWmm, Cat({{17, 2, 0, 37}, Wmm(2, tspec)}), 37},
      {ApQosDialect::kWmmSa, Cat({{1, 2}, Wmm(10, Le({{3, info}})), Le({{2, 37}})}), 37},
  };
  // 802.11e is 2 + 3 + 2 = 7 bytes, WMM is 4 + 63 = 67, and WMM-SA is 2 + 11 + 2 = 15, where 11 is
  // a vendor element holding the three TS Info bytes.
  const size_t sizes[] = {7, 67, 15};
  for (size_t i = 0; i < 3; i++) {
    const Case& c = cases[i];
    SCOPED_TRACE(static_cast<int>(c.dialect));
    EXPECT_EQ(c.body.size(), sizes[i]);
    EXPECT_EQ(EncodeDelts(c.dialect, d), c.body);
    const auto back = DecodeDelts(c.dialect, c.body.data(), c.body.size());
    ASSERT_TRUE(back);
    EXPECT_EQ(back->tsInfo, info);
    EXPECT_EQ(back->reason, c.reasonRead);
    // One byte short is refused.
    EXPECT_FALSE(DecodeDelts(c.dialect, c.body.data(), c.body.size() - 1));
  }
  // WMM without a TSPEC of the stream: one carrying only the TS Info.
  Delts bare;
  // 3 bytes of TS Info and 52 zeros still make a full 55-byte TSPEC, so a receiver that checks the
  // size accepts it.
  bare.tsInfo = info;
  const Bytes b = EncodeDelts(ApQosDialect::kWmm, bare);
  EXPECT_EQ(b, Cat({{17, 2, 0, 0}, Wmm(2, Cat({Le({{3, info}}), Bytes(52, 0)}))}));
}

TEST(ScheduleCodec, SchedulesOfTheTwoDialects) {
  // The start time 0x11223344 has four different bytes, so a wrong byte order or a shifted offset
  // cannot go unnoticed.
  const TsSchedule s{0x0012, 0x11223344, 20000, 100};
  const Bytes body = Le({{2, 0x0012}, {4, 0x11223344}, {4, 20000}, {2, 100}});
  EXPECT_EQ(EncodeSchedule(ApQosDialect::kDot11e, s), Cat({{1, 3}, Ie(15, body)}));
  const Bytes sa = EncodeSchedule(ApQosDialect::kWmmSa, s);
  EXPECT_EQ(sa, Cat({{1, 3}, Wmm(9, body)}));
  EXPECT_EQ(Bytes(sa.begin() + 10, sa.end()), body);  // the body at offset 10
  EXPECT_EQ(TsSchedule::Of(body.data(), body.size()), s);
}

TEST(ChargedMediumTime, FromTheTspecOrItsOwn) {
  const Bytes b = TspecBody(kVoiceTsInfo);
  Tspec t = *Tspec::Of(b.data(), b.size());
  // 1.1935 x 85,333 / 6,144,000 of a second = 518.0 units of 32 us, rounded up.
  EXPECT_EQ(ChargedMediumTime(t), 519u);
  // A medium time already in the TSPEC is charged as it stands and the rates are not consulted.
  t.mediumTime = 300;
  EXPECT_EQ(ChargedMediumTime(t), 300u);
  // It has to go back to 0, or the 300 would still be charged and the cases below would not reach
  // the derivation.
  t.mediumTime = 0;
  for (auto zero : {&Tspec::meanDataRate, &Tspec::minPhyRate}) {
    // Each round zeroes one field in a fresh copy, so either missing rate alone is enough to leave
    // the TSPEC without a charge.
    Tspec z = t;
    z.*zero = 0;
    EXPECT_FALSE(ChargedMediumTime(z));
  }
  t.nominalMsduSize = 0x8000;  // fixed, size 0
  EXPECT_FALSE(ChargedMediumTime(t));
}

// A 55-byte report as a station sends it: LLC/SNAP 00-40-96, IAPP length 47 big-endian,
// type 0x32, subtype 0x81, measurement report element 39 of length 25, type 6.
Bytes IappReport(const Mac& source) {
  // The lengths agree with each other: 12 header bytes, two addresses of 6 and 31 bytes of report
  // make 55. The IAPP length 47 leaves out the 8 bytes of LLC/SNAP, and the element length 25 is
  // what remains of the 31 after 2 bytes ahead of the element, its id and its length. Only the
  // IAPP length is big-endian; the report's fields are little-endian.
  return Cat({{0xAA, 0xAA, 0x03, 0x00, 0x40, 0x96, 0x00, 0x00, 0x00, 0x2F, 0x32, 0x81},
              Bytes(6, 0),
              Bytes(source.begin(), source.end()),
              Le({{2, 0}, {2, 39}, {2, 25}, {2, 0}, {1, 0}, {1, 6}, {2, 21}, {2, 1}, {2, 1}, {2, 0}, {2, 1},
                  {4, 350}, {2, 1}, {2, 4}, {1, 2}, {2, 120}})});
}

TEST(IappTsmReport, DecodesTheStationsReport) {
  const Bytes b = IappReport(kSta);
  ASSERT_EQ(b.size(), kIappTsmReportBytes);
  const auto r = DecodeIappTsmReport(b.data(), b.size());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->iappLength, 47);
  EXPECT_EQ(r->type, 0x32);
  EXPECT_EQ(r->subtype, 0x81);
  EXPECT_EQ(r->destination, Mac{});
  EXPECT_EQ(r->source, kSta);
  EXPECT_EQ(r->elementId, 39);
  EXPECT_EQ(r->elementLength, 25);
  EXPECT_EQ(r->measurementType, 6);
  EXPECT_EQ(r->avgQueueDelay, 21);
  EXPECT_EQ(r->histogram, (std::array<uint16_t, 4>{1, 1, 0, 1}));
  EXPECT_EQ(r->avgMediaDelay, 350u);
  EXPECT_EQ(r->lostPackets, 1);
  EXPECT_EQ(r->packetCount, 4);
  EXPECT_EQ(r->roamingCount, 2);
  EXPECT_EQ(r->roamingDelay, 120);
  EXPECT_FALSE(DecodeIappTsmReport(b.data(), b.size() - 1));
  // Only the type byte at offset 10 changes and the size stays right, so the refusal must come
  // from the type.
  Bytes rogue = b;
  rogue[10] = 0x40;  // another IAPP type
  EXPECT_FALSE(DecodeIappTsmReport(rogue.data(), rogue.size()));
}

// ---- The serving AP ------------------------------------------------------------------

void RunUs(uint64_t us) {
  ::sched::AdvanceUs(us);
  ::sched::RunPending();
}

// Drives a real ServingAp over a simulated medium. A test sends a station's frame with From() or
// Request(), moves the scheduler's clock so that the AP's delayed answer goes out, and then reads
// the aired frames back from the medium's capture. The capture is shared by all these steps, so it
// must be cleared wherever a frame from an earlier step could be taken for the answer.
class ServingApTsTest : public ::testing::Test {
 protected:
  void Make(ApQosDialect dialect) {
    // The old AP is destroyed before the scheduler is reset and before its successor is built.
    // Assigning the new one directly would construct it first, and two APs would briefly exist on
    // the same medium.
    ap_.reset();
    ::sched::Reset();
    medium_.ClearCapture();
    ApConfig c;
    c.qos.dialect = dialect;
    ap_ = std::make_unique<ServingAp>(medium_, c);
    ap_->StopBeaconing();
    // The state is set directly, without an authentication or association exchange. It is needed
    // because the AP does not take traffic stream requests from a station that is not associated.
    ap_->SetStationState(kSta, StationState::kAssociated);
  }
  // Tests start in 802.11e; those that need another dialect call Make() again, which also gives
  // them an AP with no streams and an empty log.
  void SetUp() override { Make(ApQosDialect::kDot11e); }
  Mac Bssid() const { return ap_->Bssid(); }
  bool From(const Mac& sta, const Bytes& body) {
    // The sequence number moves on with each frame, so two requests with the same body are still
    // separate frames and not a repeat of one. The result is that of the medium's Send(), not a
    // sign that the AP accepted the body.
    return medium_.Send(kChannel, 0x0D, EncodeQosAction(Bssid(), sta, Bssid(), seq_++, body));
  }
  // An 802.11e request for `tsInfo` with one TCLAS entry.
  bool Request(uint32_t tsInfo, uint8_t token, uint16_t mediumTime = 0, const Mac& sta = kSta) {
    // With the default medium time of 0 the AP derives the charge, 519 units for this TSPEC. True
    // means only that the frame was sent: it is also returned for a station the AP ignores.
    return From(sta, Cat({{1, 0, token}, Ie(13, TspecBody(tsInfo, mediumTime)), Ie(14, TclasBody())}));
  }
  // The QoS action bodies the AP aired to the station since the capture was cleared.
  std::vector<Bytes> ToSta() {
    std::vector<Bytes> out;
    // 0xD0 is the frame control byte of an action frame, and the receiver address starts at offset
    // 4. The category follows the 24-byte header: 1 for QoS, 17 for WMM. The size test comes first
    // so that the later reads stay inside the frame. A DELTS from the AP matches as well as an
    // answer.
    for (const auto& c : medium_.Capture())
      if (c.bytes.size() > 24 && c.bytes[0] == 0xD0 && std::equal(kSta.begin(), kSta.end(), c.bytes.begin() + 4) &&
          (c.bytes[24] == 1 || c.bytes[24] == 17))
        out.emplace_back(c.bytes.begin() + 24, c.bytes.end());
    return out;
  }
  std::optional<AddtsResponse> Answer(ApQosDialect d = ApQosDialect::kDot11e) {
    // 1000 us is the AP's default answer delay, so an answer set to come later is not seen here.
    // Nothing aired gives nullopt, as does a body that does not decode in dialect `d`. The last
    // frame is used, and the capture is then emptied for the next call.
    RunUs(1000);
    const auto frames = ToSta();
    if (frames.empty()) return std::nullopt;
    medium_.ClearCapture();
    return DecodeAddtsResponse(d, frames.back().data(), frames.back().size());
  }

  // Declared ahead of the AP, which is constructed on it: members are destroyed in reverse order,
  // so the AP goes first and the medium outlives it.
  Medium medium_;
  std::unique_ptr<ServingAp> ap_;
  uint16_t seq_ = 0;
};

TEST_F(ServingApTsTest, AdmitsByTheCategorysRule) {
  // ACM clear on video: admitted, nothing charged.
  ASSERT_TRUE(Request(10 << 1 | 1 << 7 | 5 << 11, 1));
  auto a = Answer();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 0);
  EXPECT_EQ(a->dialogToken, 1);
  // User priority 5 belongs to access category 2, video. The stream exists although its charge is
  // 0, because only a category with ACM set is counted.
  EXPECT_EQ(ap_->ChargedMediumTimeOf(2), 0u);
  ASSERT_TRUE(ap_->TrafficStream(kSta, 10, 0));

  // ACM on voice with room for one stream of 519 units: the second is declined.
  ap_->SetTsAdmission(3, {true, 600});
  EXPECT_TRUE(ap_->config().qos.ac[3].acm);  // advertised
  ASSERT_TRUE(Request(kVoiceTsInfo, 2));
  a = Answer();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 0);
  EXPECT_EQ(a->tspec->mediumTime, 519);  // the charge goes back in the TSPEC
  // A stream is looked up by station, TSID and direction; 0 is uplink.
  const auto s = ap_->TrafficStream(kSta, 9, 0);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->aci, 3);
  EXPECT_EQ(s->userPriority, 6);
  EXPECT_EQ(s->mediumTime, 519u);
  EXPECT_EQ(s->tclas.size(), 1u);
  EXPECT_EQ(ap_->ChargedMediumTimeOf(3), 519u);
  // Asking again for the same stream replaces its charge instead of adding to it.
  ASSERT_TRUE(Request(kVoiceTsInfo, 3));
  // Had the charge been added, 519 + 519 = 1038 would exceed the 600 allowed and the answer would
  // be a refusal.
  EXPECT_EQ(Answer()->status, 0);
  // Another TSID with user priority 7, which also falls into the voice category. As a separate
  // stream it needs its own 519 units, and only 600 - 519 = 81 are left.
  ASSERT_TRUE(Request(11 << 1 | 1 << 7 | 7 << 11, 4));
  EXPECT_EQ(Answer()->status, kStatusTsDeclined);
  EXPECT_FALSE(ap_->TrafficStream(kSta, 11, 0));
  // The rule follows the advertised bit, however it was set.
  ap_->UpdateConfig([](ApConfig& c) { c.qos.ac[1].acm = true; });
  // The next request has user priority 1, which is category 1. ACM must be on there, since without
  // it nothing is charged and a TSPEC of zeros after the TS Info would not be held to a medium
  // time.
  EXPECT_TRUE(ap_->TsAdmission(1).acm);
  // A TSPEC the AP cannot charge: invalid parameters.
  ASSERT_TRUE(From(kSta, Cat({{1, 0, 5}, Ie(13, Cat({Le({{3, 12 << 1 | 1 << 11}}), Bytes(52, 0)}))})));
  EXPECT_EQ(Answer()->status, kStatusTsInvalidParameters);

  // The station's DELTS frees the charge; the next request fits.
  ASSERT_TRUE(From(kSta, Cat({{1, 2}, Le({{3, kVoiceTsInfo}, {2, 37}})})));
  // A DELTS gets no answer, so the clock is moved by hand instead of through Answer().
  RunUs(10);
  EXPECT_FALSE(ap_->TrafficStream(kSta, 9, 0));
  EXPECT_EQ(ap_->ChargedMediumTimeOf(3), 0u);
  ASSERT_TRUE(Request(11 << 1 | 1 << 7 | 7 << 11, 6));
  EXPECT_EQ(Answer()->status, 0);
  // The log runs from oldest to newest: the DELTS is second to last, followed by the request,
  // whose entry also holds the answer the AP gave.
  const auto heard = ap_->TsHeard();
  ASSERT_GE(heard.size(), 2u);
  ASSERT_TRUE(heard[heard.size() - 2].delts);
  EXPECT_EQ(heard[heard.size() - 2].delts->reason, 37);
  ASSERT_TRUE(heard.back().addts);
  EXPECT_EQ(heard.back().answer->status, 0);
}

TEST_F(ServingApTsTest, AnswersAsTheTestSet) {
  using Kind = TsAnswer::Kind;
  const Bytes suggestedBody = TspecBody(kVoiceTsInfo, 77);
  const Tspec suggested = *Tspec::Of(suggestedBody.data(), suggestedBody.size());
  const TclasElement other = *TclasElement::Of(TclasBody(9).data(), 19);
  // The status, token and admitted columns are what the test expects back. A wrong token is the
  // request's 20 plus 1, and the stream is still admitted because the status is 0. For the silent
  // kind status and token are unused, as there is no answer to compare.
  struct Case {
    Kind kind;
    uint16_t status;
    bool answered;
    uint8_t token;
    bool admitted;
  } cases[] = {
      {Kind::kDecline, 37, true, 20, false},  {Kind::kDelay, 47, true, 20, false},
      {Kind::kSuggest, 39, true, 20, false},  {Kind::kWrongToken, 0, true, 21, true},
      {Kind::kSilent, 0, false, 0, false},    {Kind::kStatus, 1, true, 20, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.kind));
    // Removes the stream that the wrong-token case admits, which would otherwise make the silent
    // case after it look admitted. This DELTS is itself a QoS action frame to the station, so the
    // capture has to be cleared after it, or the silent case would seem answered.
    ap_->SendDelts(kSta, 9, 0, 37);
    medium_.ClearCapture();
    TsAnswer t;
    t.kind = c.kind;
    // The fields are filled in for every kind, though each kind uses only its own: status 1 shows
    // up for kStatus alone, the delay for kDelay, and the suggested parts for kSuggest.
    t.status = 1;
    t.tsDelayTu = 100;
    t.suggested = suggested;
    t.suggestedTclas = std::vector<TclasElement>{other, other};
    t.suggestedProcessing = 1;
    ap_->SetTsAnswer(t);
    ASSERT_TRUE(Request(kVoiceTsInfo, 20));
    const auto a = Answer();
    ASSERT_EQ(a.has_value(), c.answered);
    EXPECT_EQ(ap_->TrafficStream(kSta, 9, 0).has_value(), c.admitted);
    if (!a) continue;
    EXPECT_EQ(a->status, c.status);
    EXPECT_EQ(a->dialogToken, c.token);
    EXPECT_EQ(a->tsDelayTu.has_value(), c.kind == Kind::kDelay);
    if (c.kind == Kind::kDelay) {
      EXPECT_EQ(*a->tsDelayTu, 100u);
    }
    if (c.kind == Kind::kSuggest) {
      EXPECT_EQ(a->tspec, suggested);
      EXPECT_EQ(a->tclas, (std::vector<TclasElement>{other, other}));
      EXPECT_EQ(a->tclasProcessing, 1);
    } else {
      // The request carried a TCLAS entry, so an empty list shows that the AP does not echo it.
      EXPECT_TRUE(a->tclas.empty());
    }
  }
}

TEST_F(ServingApTsTest, AnAnswerForSomeRequestsThenTheRule) {
  TsAnswer t;
  t.kind = TsAnswer::Kind::kDelay;
  // The setting is used up after two requests. Its 3000 us delay goes with it, which is why the
  // third answer is due after 1000 us again.
  t.times = 2;
  t.delayUs = 3000;
  ap_->SetTsAnswer(t);
  // Two delayed answers 3 ms late, then the rule's, 1 ms late by default.
  for (uint8_t token : {1, 2, 3}) {
    medium_.ClearCapture();
    ASSERT_TRUE(Request(kVoiceTsInfo, token));
    const uint64_t late = token < 3 ? 3000 : 1000;
    // Stopping one microsecond early and then taking the last one pins the delay exactly: 2999 us
    // must show nothing and 3000 us one frame.
    RunUs(late - 1);
    EXPECT_TRUE(ToSta().empty());
    RunUs(1);
    const auto frames = ToSta();
    ASSERT_EQ(frames.size(), 1u);
    const auto a = DecodeAddtsResponse(ApQosDialect::kDot11e, frames[0].data(), frames[0].size());
    EXPECT_EQ(a->status, token < 3 ? kStatusTsDelay : 0);
  }
  EXPECT_EQ(ap_->CurrentTsAnswer().kind, TsAnswer::Kind::kByRule);
}

TEST_F(ServingApTsTest, SuccessCarriesTheScheduleAndMetricsAsked) {
  TsAnswer t;
  t.schedule = TsSchedule{0x0012, 0, 20000, 100};
  t.metrics = TsMetricsElement{9, 0, 1000};
  ap_->SetTsAnswer(t);
  ASSERT_TRUE(Request(kVoiceTsInfo, 1));
  auto a = Answer();
  EXPECT_EQ(a->schedule, t.schedule);
  EXPECT_EQ(a->metrics, t.metrics);
  // The Schedule is kept with the admitted stream as well as sent in the answer.
  EXPECT_EQ(ap_->TrafficStream(kSta, 9, 0)->schedule, t.schedule);
  // A refusal carries the metrics element but no Schedule.
  t.kind = TsAnswer::Kind::kDecline;
  ap_->SetTsAnswer(t);
  ASSERT_TRUE(Request(kVoiceTsInfo, 2));
  a = Answer();
  EXPECT_FALSE(a->schedule);
  EXPECT_EQ(a->metrics, t.metrics);
}

TEST_F(ServingApTsTest, WmmRequestsAreAnsweredInWmm) {
  // An AP whose dialect is kNone must still answer a WMM request, and in WMM, so both settings go
  // through the same checks.
  for (ApQosDialect d : {ApQosDialect::kWmm, ApQosDialect::kNone}) {
    SCOPED_TRACE(static_cast<int>(d));
    Make(d);
    // 31250 units of 32 us are exactly one second, so the 519 units of this stream fit easily and
    // the test does not turn on admission.
    ap_->SetTsAdmission(3, {true, 31250});
    TsAnswer t;
    t.schedule = TsSchedule{0x0012, 0, 20000, 100};
    ap_->SetTsAnswer(t);
    // The TSID field carries the user priority in WMM.
    const uint32_t info = 6 << 1 | 1 << 7 | 6 << 11;
    ASSERT_TRUE(From(kSta, Cat({{17, 0, 4, 0}, Wmm(2, TspecBody(info)), Ie(221, {0x00, 0x40, 0x96, 0x0A}),
                                Ie(221, {0x00, 0x40, 0x96, 0x08, 6, 0x18})})));
    RunUs(1000);
    // The raw frames are read here instead of using Answer(), because the checks are on single
    // bytes and on the total size.
    const auto frames = ToSta();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0][0], 17);
    EXPECT_EQ(frames[0][3], 0);  // status byte
    EXPECT_EQ(frames[0].size(), 4u + 63u);  // no Schedule in WMM
    ASSERT_TRUE(ap_->TrafficStream(kSta, 6, 0));
    const auto heard = ap_->TsHeard();
    // Make() built a new AP for this dialect, so the log holds just this one request.
    ASSERT_EQ(heard.size(), 1u);
    ASSERT_TRUE(heard[0].addts);
    EXPECT_EQ(heard[0].addts->others.size(), 2u);
    // The AP's DELTS in WMM carries the stream's TSPEC.
    medium_.ClearCapture();
    // The frame is aired at once, without moving the clock, and the stream ends with it. The
    // second call still airs a DELTS; its TSPEC has only the TS Info given, hence the mean data
    // rate of 0 expected below.
    ap_->SendDelts(kSta, 6, 0, 0);
    // A TS Info given takes the place of the stream's.
    ap_->SendDelts(kSta, 6, 0, 0, {}, {}, 9 << 1 | 6 << 11);
    const auto delts = ToSta();
    ASSERT_EQ(delts.size(), 2u);
    for (size_t i = 0; i < 2; i++) {
      const auto d2 = DecodeDelts(ApQosDialect::kWmm, delts[i].data(), delts[i].size());
      ASSERT_TRUE(d2);
      EXPECT_EQ(d2->tsInfo, i == 0 ? info : 9u << 1 | 6u << 11);
      EXPECT_EQ(d2->tspec->meanDataRate, i == 0 ? 85333u : 0u);
    }
    EXPECT_FALSE(ap_->TrafficStream(kSta, 6, 0));
  }
}

TEST_F(ServingApTsTest, DeltsOnDemandInEachDialect) {
  for (ApQosDialect d : {ApQosDialect::kDot11e, ApQosDialect::kWmmSa}) {
    SCOPED_TRACE(static_cast<int>(d));
    Make(d);
    // WMM-SA uses the 802.11e header with category 1, but wraps the TSPEC and TCLAS in vendor
    // elements. Sending the other form would not give the decoder a TSPEC.
    const Bytes request = d == ApQosDialect::kDot11e
                              ? Cat({{1, 0, 1}, Ie(13, TspecBody(kVoiceTsInfo)), Ie(14, TclasBody())})
                              : Cat({{1, 0, 1}, Wmm(2, TspecBody(kVoiceTsInfo)), Wmm(6, TclasBody())});
    ASSERT_TRUE(From(kSta, request));
    const auto a = Answer(d);
    ASSERT_TRUE(a);
    // WMM-SA names the stream by its user priority in the answer's TSID field.
    EXPECT_EQ(a->tspec->info.tsid, d == ApQosDialect::kWmmSa ? 6 : 9);
    // The AP keeps the stream under the TSID the station asked for, 9, even where its WMM-SA
    // answer shows 6.
    ASSERT_TRUE(ap_->TrafficStream(kSta, 9, 0));
    EXPECT_EQ(ap_->TrafficStream(kSta, 9, 0)->dialect, d);
    // A forged DELTS leaves the stream; the AP's own ends it.
    medium_.ClearCapture();
    ap_->SendDelts(kSta, 9, 0, 32, {}, kOther);
    EXPECT_TRUE(ap_->TrafficStream(kSta, 9, 0));
    const Bytes frame = ap_->SendDelts(kSta, 9, 0, 32);
    EXPECT_FALSE(ap_->TrafficStream(kSta, 9, 0));
    const Mac bssid = Bssid();
    // Bytes 10 to 15 of the returned frame are the transmitter address, and the body follows the
    // 24-byte header. Without a forged sender the AP signs the frame with its own BSSID.
    EXPECT_EQ(Bytes(frame.begin() + 10, frame.begin() + 16), Bytes(bssid.begin(), bssid.end()));
    const auto back = DecodeDelts(d, frame.data() + 24, frame.size() - 24);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->tsInfo, kVoiceTsInfo);
    EXPECT_EQ(back->reason, 32);
    EXPECT_EQ(frame.size() - 24, d == ApQosDialect::kDot11e ? 7u : 15u);
  }
}

TEST_F(ServingApTsTest, StreamsBelongToTheAssociation) {
  // A station not associated is not heard; an undecodable body is recorded, not answered.
  ap_->SetStationState(kOther, StationState::kAuthenticated);
  ASSERT_TRUE(Request(kVoiceTsInfo, 1, 0, kOther));
  // Element 13 announces 54 bytes and none follow. The sender is associated, so this body is
  // logged with its error, while kOther's well-formed request leaves no entry at all.
  ASSERT_TRUE(From(kSta, {1, 0, 2, 13, 54}));
  RunUs(1000);
  const auto heard = ap_->TsHeard();
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard[0].error, "element past the body");
  EXPECT_FALSE(heard[0].answer);
  EXPECT_TRUE(ToSta().empty());
  // A stream admitted, then the station leaves: it goes; one whose answer was still
  // pending when the station left is not kept either.
  ASSERT_TRUE(Request(kVoiceTsInfo, 3));
  RunUs(1000);
  ASSERT_EQ(ap_->TrafficStreams().size(), 1u);
  ap_->SetStationState(kSta, StationState::kUnauthenticated);
  EXPECT_TRUE(ap_->TrafficStreams().empty());
  ap_->SetStationState(kSta, StationState::kAssociated);
  // The answer to the earlier request is still in the capture and would make the count below 2.
  medium_.ClearCapture();
  ASSERT_TRUE(Request(kVoiceTsInfo, 4));
  // Half of the 1000 us answer delay: the station drops back to authenticated while the answer is
  // waiting, and the second half then lets it go out.
  RunUs(500);
  ap_->SetStationState(kSta, StationState::kAuthenticated);
  RunUs(500);
  EXPECT_EQ(ToSta().size(), 1u);  // the answer still goes
  EXPECT_TRUE(ap_->TrafficStreams().empty());
}

TEST_F(ServingApTsTest, ReadsTheStationsIappReports) {
  Frame80211 f;
  f.frameControl = kFcData | kFcToDs;
  f.addr1 = Bssid();
  f.addr2 = kSta;
  f.addr3 = Bssid();
  f.body = IappReport(kSta);
  ASSERT_TRUE(medium_.Send(kChannel, 0x0D, Build(f)));
  // Only the transmitter address changes; the report inside still names kSta. The frame must
  // therefore be judged by who sent it, not by the source written in the report.
  f.addr2 = kOther;  // not associated
  ASSERT_TRUE(medium_.Send(kChannel, 0x0D, Build(f)));
  // No time is advanced in between: a report is read as its frame arrives.
  const auto reports = ap_->IappReports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].source, kSta);
  EXPECT_EQ(reports[0].packetCount, 4);
}

// tshark reads the encodings as the standard's elements, without findings. (Its
// dissector wants a Schedule element of length 14 where 802.11 has 12, so none is sent.)
TEST(ApTspecTshark, ReadsTheEncodings) {
  if (!Tshark::Available()) GTEST_SKIP() << "tshark not installed";
  ::sched::Reset();
  char path[] = "/tmp/ap_tspec_XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  // mkstemp() rewrites the X's in `path`, which must therefore be a writable array, and creates
  // the file. Only the unique name is wanted, because the medium opens the file by its path.
  close(fd);
  const Mac bssid = BssidOf(ApConfig{});
  const Bytes tspecBody = TspecBody(kVoiceTsInfo, 0x0150);
  const Tspec tspec = *Tspec::Of(tspecBody.data(), tspecBody.size());
  {
    // The medium lives only in this block, so it is gone before tshark opens the capture.
    Medium medium;
    ASSERT_TRUE(medium.CaptureTo(path));
    // The result of Send() is not checked here; a frame that did not reach the file shows up as a
    // missing row below.
    auto send = [&](const Bytes& body) { medium.Send(kChannel, 0x20A, EncodeQosAction(kSta, bssid, bssid, 1, body)); };
    AddtsResponse r;
    r.dialogToken = 7;
    r.status = kStatusTsSuggested;
    r.tspec = tspec;
    r.tclas = {*TclasElement::Of(TclasBody().data(), 19), *TclasElement::Of(TclasBody(9).data(), 19)};
    r.tclasProcessing = 1;
    r.tsDelayTu = 100;
    send(EncodeAddtsResponse(ApQosDialect::kDot11e, r));
    Delts d;
    d.tsInfo = kVoiceTsInfo;
    d.reason = 39;
    d.tspec = tspec;
    send(EncodeDelts(ApQosDialect::kDot11e, d));
    send(EncodeDelts(ApQosDialect::kWmm, d));
    Frame80211 f;
    f.frameControl = kFcData | kFcToDs;
    f.addr1 = bssid;
    f.addr2 = kSta;
    f.addr3 = bssid;
    f.body = IappReport(kSta);
    medium.Send(kChannel, 0x20A, Build(f));
  }
  const auto rows = Tshark::Fields(path, {"wlan.fixed.action_code", "wlan.fixed.status_code", "wlan.ts_info.tsid",
                                          "wlan.ts_info.up", "wlan.tspec.mean_data", "wlan.tspec.medium",
                                          "wlan.tclas.user_priority", "wlan.tclas.ipv4_dst", "wlan.tclas.dst_port",
                                          "wlan.tclas_proc.processing", "wlan.ts_delay",
                                          "wlan.fixed.reason_code", "wlan.wfa.ie.wme.tspec.ts_info.tid", "wlccp.length"});
  // One row per frame in sending order, with the columns in the order asked for. A field that
  // occurs more than once is joined with commas, as "6,6" for the two TCLAS entries, and one that
  // is absent is empty. 0x0027 is status 39, and 336 is the medium time 0x0150.
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0], (std::vector<std::string>{"0x0001", "0x0027", "9", "6", "85333", "336", "6,6",
                                               "10.0.0.1,10.0.0.9", "5006,5006", "1", "100", "", "", ""}));
  EXPECT_EQ(rows[1][0], "0x0002");
  EXPECT_EQ(rows[1][2], "9");
  EXPECT_EQ(rows[1][11], "0x0027");
  EXPECT_EQ(rows[2][12], "9");
  EXPECT_EQ(rows[3][13], "47");
  for (const auto& p : Tshark::Problems(path)) ADD_FAILURE() << p.severity << ": " << p.text;
  // The capture is kept after a failure so that it can be looked at. This has to follow the loop
  // over tshark's findings, since those count as failures too.
  if (!HasFailure()) std::remove(path);
}

// The requests the AP's decoder reads, as tshark reads them: 802.11e with two entries and
// the processing element, the 81-byte WMM request and the WMM-SA one's subtype-2 TSPEC.
TEST(ApTspecTshark, ReadsTheRequestsTheApDecodes) {
  if (!Tshark::Available()) GTEST_SKIP() << "tshark not installed";
  ::sched::Reset();
  char path[] = "/tmp/ap_tspec_req_XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  const Mac bssid = BssidOf(ApConfig{});
  const uint32_t wmmInfo = 6 << 1 | 1 << 7 | 6 << 11;
  const Bytes bodies[] = {
      Cat({{1, 0, 7}, Ie(13, TspecBody(kVoiceTsInfo)), Ie(14, TclasBody()), Ie(14, TclasBody(9)), Ie(44, {0})}),
      Cat({{17, 0, 7, 0}, Wmm(2, TspecBody(wmmInfo)), Ie(221, {0x00, 0x40, 0x96, 0x0A}),
           Ie(221, {0x00, 0x40, 0x96, 0x08, 6, 0x18})}),
      Cat({{1, 0, 7}, Wmm(2, TspecBody(kVoiceTsInfo)), Wmm(6, TclasBody())}),
  };
  // Matched to `bodies` by index, so the two arrays must keep the same order.
  const ApQosDialect dialects[] = {ApQosDialect::kDot11e, ApQosDialect::kWmm, ApQosDialect::kWmmSa};
  {
    Medium medium;
    ASSERT_TRUE(medium.CaptureTo(path));
    for (const Bytes& b : bodies) medium.Send(kChannel, 0x20A, EncodeQosAction(bssid, kSta, bssid, 1, b));
  }
  // The very bytes that were captured go through the AP's decoder too, so both readers are held to
  // the same input.
  for (size_t i = 0; i < 3; i++) ASSERT_TRUE(DecodeAddtsRequest(dialects[i], bodies[i].data(), bodies[i].size()));
  const auto rows = Tshark::Fields(path, {"wlan.ts_info.tsid", "wlan.ts_info.up", "wlan.ts_info.access",
                                          "wlan.tclas.user_priority", "wlan.tclas_proc.processing",
                                          "wlan.wfa.ie.wme.subtype", "wlan.wfa.ie.wme.tspec.ts_info.up",
                                          "wlan.wfa.ie.wme.tspec.mean_data", "wlan.tag.vendor.oui.type"});
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0], (std::vector<std::string>{"9", "6", "1", "6,6", "0", "", "", "", ""}));
  EXPECT_EQ(rows[1][5], "2");
  EXPECT_EQ(rows[1][6], "6");
  EXPECT_EQ(rows[1][7], "85333");
  // The types of the three vendor elements in order: 2 for WMM, then 0x0A and 0x08.
  EXPECT_EQ(rows[1][8], "2,10,8");
  EXPECT_EQ(rows[2][5], "2,6");
  EXPECT_EQ(rows[2][7], "85333");
  EXPECT_EQ(bodies[1].size(), 81u);
  for (const auto& p : Tshark::Problems(path)) ADD_FAILURE() << p.severity << ": " << p.text;
  if (!HasFailure()) std::remove(path);
}

}  // namespace
