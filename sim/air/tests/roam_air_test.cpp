// Levels over virtual time, vanishing APs and the IAPP codec of the roam scenes.
#include "sim/air/roam_air.h"

#include <gtest/gtest.h>

#include "platform/sched/sched.h"
#include "sim/air/sim_ap.h"

namespace sim::air {
namespace {

constexpr Mac kAp = {0x00, 0x1b, 0x2c, 0x3d, 0x4e, 0x01};
constexpr Mac kOther = {0x00, 0x1b, 0x2c, 0x3d, 0x4e, 0x02};
constexpr Mac kSta = {0x00, 0x13, 0xE8, 0x00, 0x00, 0x01};

// Moves the clock in 100 µs steps and runs due work after each, so that timers fire close to their
// own time instead of together at the end. A span that is no multiple of 100 is rounded up to a
// whole step.
void RunUs(int64_t us) {
  for (int64_t t = 0; t < us; t += 100) {
    ::sched::AdvanceUs(100);
    ::sched::RunPending();
  }
}

TEST(LevelPlan, StepsAndRampsOverTime) {
  // -50 dBm, fading to -85 over 10 s from t = 1 s, back to -40 in one step at 20 s.
  LevelPlan plan(-50);
  // The ramp takes a start time, a slope in dB per second and an end level: 35 dB at 3.5 dB/s
  // lasts 10 s, so it ends at 11 s. Halfway, at 6 s, the level is -67.5, which reads as -68.
  plan.Ramp(1'000'000, -3.5, -85).Step(20'000'000, -40);
  struct Row {
    int64_t us;
    int dbm;
  } rows[] = {{0, -50},          {999'999, -50},       {1'000'000, -50}, {2'000'000, -54} /* -53.5 rounds away */,
              {6'000'000, -68}, {11'000'000, -85},   {15'000'000, -85} /* held at its end */,
              {19'999'999, -85}, {20'000'000, -40}, {30'000'000, -40}};
  for (const Row& r : rows) EXPECT_EQ(plan.At(r.us), r.dbm) << r.us;
  // -77 is read from -76.5 on: 26.5 dB below the start, 7.571429 s into the ramp.
  const auto at = plan.ReachesAtOrBelow(-77);
  ASSERT_TRUE(at);
  EXPECT_EQ(plan.At(*at), -77);
  // One microsecond earlier the level is still above -77, so the result is the first moment that
  // satisfies the query.
  EXPECT_GT(plan.At(*at - 1), -77);
  EXPECT_NEAR(static_cast<double>(*at), 8'571'429, 2);
  // The plan bottoms out at -85, so there is no such time.
  EXPECT_FALSE(plan.ReachesAtOrBelow(-90));
  EXPECT_EQ(plan.ReachesAtOrBelow(-60, 20'000'000), std::nullopt) << "the step back is stronger";
  // Shifted: every change later by the shift, the start level kept.
  const LevelPlan later = plan.Shifted(5'000'000);
  EXPECT_EQ(later.At(5'999'999), -50);
  EXPECT_EQ(later.At(11'000'000), plan.At(6'000'000));
  EXPECT_EQ(later.At(25'000'000), -40);
}

TEST(LevelPlan, ALaterChangeEndsARampAndRisingRampsStopAtTheirEnd) {
  LevelPlan plan(-80);
  // Left alone, the first ramp would reach -50 at 3 s; the step cuts it off at 2 s, when it stands
  // at -60. The last ramp starts from the step's -70, loses 1 dB a second and stops at -75 at 8 s.
  plan.Ramp(0, 10, -50).Step(2'000'000, -70).Ramp(3'000'000, -1, -75);
  EXPECT_EQ(plan.At(1'000'000), -70);
  EXPECT_EQ(plan.At(1'999'999), -60);
  EXPECT_EQ(plan.At(2'500'000), -70);
  EXPECT_EQ(plan.At(6'000'000), -73);
  EXPECT_EQ(plan.At(60'000'000), -75);
  // Changes given out of order are taken in time order.
  LevelPlan late(-50);
  late.Step(2'000'000, -60).Step(1'000'000, -55);
  EXPECT_EQ(late.At(1'500'000), -55);
  EXPECT_EQ(late.At(2'500'000), -60);
}

TEST(LevelTrack, GivesEachChangeOnTheVirtualClock) {
  ::sched::Reset();
  // Declared outside the track's scope because the callback appends to it by reference, and it is
  // read again after the track is gone.
  std::vector<std::pair<int64_t, int>> given;
  {
    LevelTrack track(LevelPlan(-50).Step(250'000, -60).Step(260'000, -61), [&](int dbm) {
      given.emplace_back(static_cast<int64_t>(::sched::Now()) / ::sched::kTicksPerUs, dbm);
    });
    RunUs(1'000'000);
    EXPECT_EQ(track.Current(), -61);
  }
  // At once, then at the first period after each change (100 ms): the 10 ms step is seen
  // only as its result.
  ASSERT_EQ(given.size(), 2u);
  EXPECT_EQ(given[0], std::make_pair(int64_t{0}, -50));
  EXPECT_EQ(given[1], std::make_pair(int64_t{300'000}, -61));
  // Five more periods pass with no track; a timer left behind would add entries here.
  RunUs(500'000);
  EXPECT_EQ(given.size(), 2u) << "cancelled at destruction";
}

TEST(VanishingAp, NoBeaconsNoAcknowledgementsUntilItReturns) {
  ::sched::Reset();
  Medium medium;
  ServingAp ap(medium, NamedAp("net", kAp, 6));
  // This span yields exactly two beacons, and the same span after the return must bring at least
  // two more.
  RunUs(205'000);
  const size_t before = ap.BeaconsSent();
  EXPECT_EQ(before, 2u);
  Vanish(ap);
  EXPECT_TRUE(Vanished(ap));
  RunUs(1'000'000);
  EXPECT_EQ(ap.BeaconsSent(), before);
  const auto auth = EncodeAuth(kAp, kSta, kAp, 1, 0, 1, 0);
  EXPECT_FALSE(medium.Send(6, 0x20A, auth));
  // Time for an answer, so that the empty list means the frame was not taken rather than not
  // answered yet.
  RunUs(10'000);
  EXPECT_TRUE(ap.Answered().empty());
  Return(ap);
  EXPECT_FALSE(Vanished(ap));
  EXPECT_TRUE(medium.Send(6, 0x20A, auth));
  RunUs(205'000);
  // One answer for two sends of the same frame: the one sent while the AP was gone is not answered
  // late.
  EXPECT_EQ(ap.Answered().size(), 1u);
  EXPECT_GE(ap.BeaconsSent(), before + 2);
}

TEST(Iapp, NeighbourListFromNamedFieldsByteByByte) {
  IappNeighbor a;
  a.bssid = kOther;
  a.channel = 11;
  a.band = 0;
  a.phy = 6;
  // Signed values travel as two's complement bytes: -80 becomes 0xB0 and -70 becomes 0xBA in the
  // expected element below.
  a.rf = std::array<int8_t, 6>{-80, 20, 17, 4, -70, 1};
  a.item3 = std::array<uint8_t, 5>{9, 0, 0, 0, 0};
  IappNeighbor b;
  b.bssid = kAp;
  b.channel = 36;
  b.band = 1;
  const auto m = EncodeNeighborMessage(false, kSta, kAp, {a, b});
  // The length leaves out the 8 SNAP bytes. It counts 16 for itself, type, subtype and two
  // addresses, then 2 + 24 for the first neighbour's element and 2 + 9 for the second's: 53.
  const std::vector<uint8_t> head = {0xAA, 0xAA, 0x03, 0x00, 0x40, 0x96, 0x00, 0x00, 0x00,
                                     16 + 2 + 24 + 2 + 9, 0x33, 0x81};
  EXPECT_EQ(std::vector<uint8_t>(m.begin(), m.begin() + 12), head);
  EXPECT_EQ(std::vector<uint8_t>(m.begin() + 12, m.begin() + 18), std::vector<uint8_t>(kSta.begin(), kSta.end()));
  EXPECT_EQ(std::vector<uint8_t>(m.begin() + 18, m.begin() + 24), std::vector<uint8_t>(kAp.begin(), kAp.end()));
  // The 24 bytes of the body are BSSID, channel, band and phy (9), sub-element 1 with its 6 rf
  // bytes (8) and sub-element 3 with its 5 bytes (7).
  const std::vector<uint8_t> first = {40, 24, 0x00, 0x1b, 0x2c, 0x3d, 0x4e, 0x02, 11, 0, 6,
                                      1,  6,  0xB0, 20,   17,   4,    0xBA, 1,    3,  5, 9, 0, 0, 0, 0};
  EXPECT_EQ(std::vector<uint8_t>(m.begin() + 24, m.begin() + 50), first);
  const auto decoded = DecodeIapp(m);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->subtype, kIappNeighborList);
  const auto neighbors = DecodeNeighborElements(decoded->data);
  ASSERT_TRUE(neighbors);
  ASSERT_EQ(neighbors->size(), 2u);
  EXPECT_EQ((*neighbors)[0].rf, a.rf);
  EXPECT_EQ((*neighbors)[0].item3, a.item3);
  EXPECT_EQ((*neighbors)[1].channel, 36);
  // An optional sub-element that was not encoded comes back as absent, not as zeros.
  EXPECT_FALSE((*neighbors)[1].rf);
  // A directed roam differs in its subtype only.
  EXPECT_EQ(EncodeNeighborMessage(true, kSta, kAp, {a})[11], kIappDirectedRoam);
}

TEST(Iapp, DecodersBoundEverythingByTheBytesHeld) {
  // A neighbour body needs at least 9 bytes: BSSID 6, channel, band and phy. In the last row the
  // element itself fits, but its sub-element claims 6 bytes where none are left.
  struct Row {
    const char* name;
    std::vector<uint8_t> data;
    bool ok;
  } rows[] = {
      {"element of 9 bytes", {40, 9, 1, 2, 3, 4, 5, 6, 1, 0, 4}, true},
      {"another id", {41, 9, 1, 2, 3, 4, 5, 6, 1, 0, 4}, false},
      {"length 8", {40, 8, 1, 2, 3, 4, 5, 6, 1, 0}, false},
      {"past the data", {40, 12, 1, 2, 3, 4, 5, 6, 1, 0, 4}, false},
      {"sub-element past its element", {40, 11, 1, 2, 3, 4, 5, 6, 1, 0, 4, 1, 6}, false},
  };
  for (const Row& r : rows) EXPECT_EQ(DecodeNeighborElements(r.data).has_value(), r.ok) << r.name;
  // The length field counts 12 bits and is cut to what the payload holds.
  auto m = EncodeIapp(0x33, 0x81, kSta, kAp, {40, 9, 1, 2, 3, 4, 5, 6, 1, 0, 4}, uint16_t{0xF000 | (16 + 40)});
  const auto d = DecodeIapp(m);
  ASSERT_TRUE(d);
  // The low 12 bits of 0xF038 are 56, while the payload after the SNAP header holds only 16 + 11 =
  // 27 bytes. The decoder keeps the claimed length, sets the flag and returns the 11 data bytes
  // present.
  EXPECT_EQ(d->length, 56);
  EXPECT_TRUE(d->truncated);
  EXPECT_EQ(d->data.size(), 11u);
  m[5] = 0x00;  // another OUI
  EXPECT_FALSE(DecodeIapp(m));
  // The SNAP header alone matches but leaves no room for the message header.
  EXPECT_FALSE(DecodeIapp(std::vector<uint8_t>(kIappSnap, kIappSnap + 8)));
}

// The report as the station lays it out: element 155 {BSSID, channel, SSID length, SSID, seconds},
// element 156 {reason}.
std::vector<uint8_t> Report(bool withPrevious, uint16_t seconds, uint8_t reason) {
  std::vector<uint8_t> data;
  if (withPrevious) {
    // A 16-bit id, 0x9B = 155, and a 16-bit length, both big-endian. The 48 bytes are 4 of OUI and
    // type, 6 of BSSID, 2 of channel, 2 of SSID length, 32 of SSID and 2 of seconds.
    data = {0x00, 0x9B, 0x00, 48, 0x00, 0x40, 0x96, 0x00};
    data.insert(data.end(), kAp.begin(), kAp.end());
    data.insert(data.end(), {0x00, 0x06, 0x00, 0x03, 'n', 'e', 't'});
    // Pads the three letters to the fixed 32-byte SSID field, which keeps the seconds at their
    // place.
    data.resize(data.size() + 29, 0);
    data.push_back(static_cast<uint8_t>(seconds >> 8));
    data.push_back(static_cast<uint8_t>(seconds));
  }
  data.insert(data.end(), {0x00, 0x9C, 0x00, 5, 0x00, 0x40, 0x96, 0x00, reason});
  return EncodeIapp(0x30, 0x00, kOther, kSta, data);
}

TEST(Iapp, LastApReportDecodes) {
  const auto full = Report(true, 0xFFFF, 11);
  // 24 bytes of SNAP and message header, 52 for element 155 and 9 for element 156; the length
  // field below is 8 less.
  ASSERT_EQ(full.size(), 85u);
  const auto m = DecodeIapp(full);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->length, 77);
  const auto r = DecodeLastApReport(*m);
  ASSERT_TRUE(r && r->previous && r->reason);
  EXPECT_EQ(r->previous->bssid, kAp);
  EXPECT_EQ(r->previous->channel, 6);
  EXPECT_EQ(r->previous->ssid, "net");
  EXPECT_EQ(r->previous->seconds, 0xFFFF);
  EXPECT_EQ(*r->reason, 11);
  EXPECT_EQ(r->messageBytes, 85u);
  // Only the reason: 33 bytes.
  const auto shortReport = DecodeLastApReport(*DecodeIapp(Report(false, 0, 2)));
  ASSERT_TRUE(shortReport);
  EXPECT_FALSE(shortReport->previous);
  EXPECT_EQ(shortReport->messageBytes, 33u);
  // A wrong element length, a request instead of a report.
  auto bad = full;
  // The element starts at byte 24, so 27 is the low byte of its length, normally 48. The message
  // around it still decodes, so the refusal comes from the report decoder.
  bad[27] = 47;
  EXPECT_FALSE(DecodeLastApReport(*DecodeIapp(bad)));
  EXPECT_FALSE(DecodeLastApReport(*DecodeIapp(EncodeIapp(0x33, 0x01, kAp, kSta, {}))));
}

TEST(Iapp, TheApsFramesAndTheStationsMessagesOnTheAir) {
  ::sched::Reset();
  Medium medium;
  ServingAp ap(medium, NamedAp("net", kAp, 36));
  struct Sink : Listener {
    std::vector<std::pair<uint16_t, std::vector<uint8_t>>> frames;
    void Heard(uint16_t channel, uint32_t, const std::vector<uint8_t>& f) override {
      // Keeps only plain data frames with a body, so that beacons and other management frames
      // don't disturb the count.
      if (f.size() > 24 && f[0] == 0x08) frames.emplace_back(channel, f);
    }
  } sink;
  medium.Listen(&sink);
  const auto iapp = EncodeNeighborMessage(true, kSta, kAp, {});
  const auto frame = SendIapp(medium, ap, kSta, iapp, kOther);
  medium.Unlisten(&sink);
  ASSERT_EQ(sink.frames.size(), 1u);
  EXPECT_EQ(sink.frames[0].first, 36);
  EXPECT_EQ(sink.frames[0].second, frame);
  // In a FromDS frame address 2 is the BSSID and address 3 the source. The last argument of
  // SendIapp replaces address 2 alone, as the next two checks show.
  EXPECT_EQ(frame[1], 0x02) << "FromDS";
  EXPECT_EQ(Mac({frame[10], frame[11], frame[12], frame[13], frame[14], frame[15]}), kOther) << "forged";
  EXPECT_EQ(Mac({frame[16], frame[17], frame[18], frame[19], frame[20], frame[21]}), kAp);
  // The station's report, a ToDS data frame from an associated station, read back.
  ap.SetStationState(kSta, StationState::kAssociated);
  std::vector<uint8_t> toDs(24, 0);
  toDs[0] = 0x08;
  toDs[1] = 0x01;
  std::copy(kAp.begin(), kAp.end(), toDs.begin() + 4);
  std::copy(kSta.begin(), kSta.end(), toDs.begin() + 10);
  std::copy(kAp.begin(), kAp.end(), toDs.begin() + 16);
  const auto report = Report(false, 0, 7);
  toDs.insert(toDs.end(), report.begin(), report.end());
  // True means acknowledged: the AP took the frame, and its body can be read back from the AP's
  // MSDUs.
  EXPECT_TRUE(medium.Send(36, 0x0D, toDs));
  const auto messages = IappMessagesOf(ap.Msdus());
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].source, kSta);
  EXPECT_EQ(DecodeLastApReport(messages[0])->reason, 7);
}

}  // namespace
}  // namespace sim::air
