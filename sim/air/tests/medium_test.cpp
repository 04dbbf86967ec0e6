#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <utility>
#include <unistd.h>

#include "platform/sched/sched.h"
#include "sim/air/medium.h"
#include "sim/air/tshark.h"

namespace {

using sim::air::AccessPoint;
using sim::air::Mac;
using sim::air::Medium;
using sim::air::TransmitModel;
using sim::device::TxDma;

const Mac kBssid = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
const Mac kSelf = {0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE};

void Put16(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  b[at] = static_cast<uint8_t>(v);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
}
void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  Put16(b, at, v & 0xFFFF);
  Put16(b, at + 2, v >> 16);
}

// A QoS data fragment as the driver queues it: TxCommand, 26-byte header, 2 pad bytes;
// the body in the payload buffer.
TxDma::Frame DataFrame(const Mac& to, uint16_t sequence, uint8_t fragment, bool more, uint8_t body_byte,
                       uint8_t retry_limit = 3, uint32_t time_limit = 0xFFFFFFFF, uint16_t queue = 1) {
  TxDma::Frame f;
  f.queue = queue;
  f.command.assign(56 + 26 + 2, 0);
  f.payload.assign(10, body_byte);
  Put16(f.command, 0, 26 + 10);
  Put32(f.command, 4, 0x8 | 0x100000);
  Put32(f.command, 12, 0x0D);
  Put32(f.command, 40, time_limit);
  f.command[49] = retry_limit;
  Put16(f.command, 56, 0x0188 | (more ? 0x0400 : 0));
  std::copy(to.begin(), to.end(), f.command.begin() + 56 + 4);
  std::copy(kSelf.begin(), kSelf.end(), f.command.begin() + 56 + 10);
  std::copy(to.begin(), to.end(), f.command.begin() + 56 + 16);
  Put16(f.command, 56 + 22, sequence << 4 | fragment);
  f.command[56 + 24] = 5;  // TID
  return f;
}

struct Air : testing::Test {
  void SetUp() override { ::sched::Reset(); medium.Add(6, &ap); }
  Medium medium;
  AccessPoint ap{kBssid};
  TransmitModel model{medium, [this] { return channel; }};
  uint16_t channel = 6;
};

TEST_F(Air, OutcomeFollowsTheAccessPointsMode) {
  struct Case {
    AccessPoint::Mode mode;
    uint32_t lose;
    uint8_t status;
    uint16_t retries;
    size_t aired;
    size_t msdus;
  } cases[] = {
      {AccessPoint::Mode::kAck, 0, 1, 0, 1, 1},
      {AccessPoint::Mode::kLoseAttempts, 2, 1, 2, 3, 1},
      {AccessPoint::Mode::kLoseAttempts, 9, 131, 3, 4, 0},
      {AccessPoint::Mode::kNeverAck, 0, 131, 3, 4, 0},
      {AccessPoint::Mode::kGone, 0, 131, 3, 4, 0},
  };
  uint16_t sequence = 1;
  for (const Case& c : cases) {
    medium.ClearCapture();
    ap.SetMode(c.mode, c.lose);
    const size_t before = ap.Msdus().size();
    TxDma::FrameAnswer a = model.Answer(DataFrame(kBssid, sequence++, 0, false, 0x42));
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.retries, c.retries);
    EXPECT_EQ(a.rate, 0x0Du);
    auto capture = medium.Capture();
    ASSERT_EQ(capture.size(), c.aired);
    for (size_t i = 0; i < capture.size(); i++) {
      EXPECT_EQ(capture[i].bytes.size(), 36u) << "the pad is not aired";
      EXPECT_EQ((capture[i].bytes[1] & 0x08) != 0, i > 0) << "retry bit on retries only";
    }
    EXPECT_EQ(ap.Msdus().size() - before, c.msdus);
  }
}

TEST_F(Air, FragmentsAreJoinedAndARetriedDuplicateIsTakenOnce) {
  ASSERT_EQ(model.Answer(DataFrame(kBssid, 7, 0, true, 0xA0)).status, 1);
  ASSERT_EQ(model.Answer(DataFrame(kBssid, 7, 1, true, 0xA1)).status, 1);
  // The ACK of this attempt is lost after the AP took it: the retry is a duplicate.
  std::vector<uint8_t> third = sim::air::AiredFrame(DataFrame(kBssid, 7, 2, false, 0xA2));
  ASSERT_TRUE(ap.Receive(third));
  third[1] |= 0x08;
  ASSERT_TRUE(ap.Receive(third));
  auto msdus = ap.Msdus();
  ASSERT_EQ(msdus.size(), 1u);
  EXPECT_EQ(msdus[0].sequence, 7);
  EXPECT_EQ(msdus[0].tid, 5);
  EXPECT_EQ(msdus[0].fragments, 3);
  ASSERT_EQ(msdus[0].body.size(), 30u);
  EXPECT_EQ(msdus[0].body[0], 0xA0);
  EXPECT_EQ(msdus[0].body[29], 0xA2);
}

TEST_F(Air, WrongChannelGroupReceiverExpiryAndDozing) {
  channel = 11;
  EXPECT_EQ(model.Answer(DataFrame(kBssid, 1, 0, false, 1)).status, 131);
  EXPECT_EQ(ap.Attempts(), 0u);
  channel = 6;
  const Mac group = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  EXPECT_EQ(model.Answer(DataFrame(group, 2, 0, false, 1)).status, 1);
  EXPECT_EQ(medium.Capture().size(), 5u);  // 4 attempts on channel 11, one group frame

  ::sched::AdvanceMs(10);
  const uint32_t now = TransmitModel::ClockUs();
  EXPECT_EQ(model.Answer(DataFrame(kBssid, 3, 0, false, 1, 3, now - 1)).status, 135);
  EXPECT_EQ(model.Answer(DataFrame(kBssid, 4, 0, false, 1, 3, now + 1000)).status, 1);

  model.SetDozing(kBssid, true);
  EXPECT_EQ(model.Answer(DataFrame(kBssid, 5, 0, false, 1, 3, 0xFFFFFFFF, 5)).status, 142);
  EXPECT_EQ(model.Answer(DataFrame(kBssid, 6, 0, false, 1, 3, 0xFFFFFFFF, 1)).status, 1)
      << "only second-context queues doze";
}

}  // namespace

// ---- The capture file --------------------------------------------------------------------

std::string CapturePath(const std::string& name) {
  return testing::TempDir() + "/medium_" + std::to_string(::getpid()) + "_" + name + ".pcap";
}

// Air time against the dissector's own duration of the same PSDU (FCS counted: the record
// carries 4 more bytes and the FCS flag).
TEST(AirTime, MatchesTheDissector) {
  if (!sim::air::Tshark::Available()) GTEST_SKIP() << "tshark not installed";
  const struct {
    uint16_t channel;
    uint32_t rate;
    size_t bytes;
  } cases[] = {{6, 10, 100},       {6, 110, 1500},  {6, 55, 33},    {36, 13, 24},          {36, 3, 1496},
               {6, 15, 200},       {36, 0x100 | 7, 1496},
               {6, 0x100 | 32 | 0x800, 80}};
  const std::string path = CapturePath("airtime");
  {
    sim::air::PcapWriter w(path, sim::air::kLinkTypeIeee80211Radiotap);
    uint64_t t = 0;
    for (const auto& c : cases) {
      sim::air::Radiotap r = sim::air::RadiotapOf(c.channel, c.rate);
      r.flags |= 0x10;
      std::vector<uint8_t> f(c.bytes + 4, 0);
      f[0] = 0x08;
      for (int i = 4; i < 22; i++) f[i] = 0x02;
      w.Write(f.data(), f.size(), t += 1000, &r);
    }
  }
  const auto rows = sim::air::Tshark::Fields(path, {"wlan_radio.duration"});
  ASSERT_EQ(rows.size(), std::size(cases));
  for (size_t i = 0; i < rows.size(); i++)
    EXPECT_EQ(rows[i][0], std::to_string(sim::air::FrameAirTimeUs(cases[i].rate, cases[i].bytes)))
        << "rate 0x" << std::hex << cases[i].rate;
  if (!HasFailure()) ::unlink(path.c_str());
}

// HT times the dissector rounds differently: 40-MHz bits per symbol (MCS 5: 432), short
// guard interval rounded up to whole 4-µs symbols, the greenfield preamble (24 µs) and a
// second stream's extra HT-LTF.
TEST(AirTime, HtByTheStandard) {
  EXPECT_EQ(sim::air::FrameAirTimeUs(0x100 | 5 | 0x800 | 0x2000, 2996), 36u + 204u);  // 56 symbols, 201.6 µs
  EXPECT_EQ(sim::air::FrameAirTimeUs(0x100 | 0x400, 56), 24u + 80u);                  // 20 symbols
  EXPECT_EQ(sim::air::FrameAirTimeUs(0x100 | 15 | 0x800 | 0x2000, 2996), 40u + 84u);  // 23 symbols
}

// Each frame in the capture starts when the one before it (and its ACK) has left the air;
// an acknowledged unicast frame is followed by the ACK after SIFS; retries are counted in
// radiotap and an unanswered attempt has no ACK.
TEST_F(Air, CaptureIsRadiotapSpacedByAirTimeWithAcknowledgements) {
  if (!sim::air::Tshark::Available()) GTEST_SKIP() << "tshark not installed";
  const std::string path = CapturePath("spacing");
  ASSERT_TRUE(medium.CaptureTo(path));
  ap.SetMode(AccessPoint::Mode::kLoseAttempts, 1);
  TxDma::Frame f = DataFrame(kBssid, 9, 0, false, 0x00);
  EXPECT_EQ(model.Answer(f).status, sim::air::kStatusDelivered);  // one lost attempt, then acknowledged
  std::vector<uint8_t> beacon(38, 0);  // fixed fields and an empty SSID
  beacon[0] = 0x80;
  for (int i = 4; i < 10; i++) beacon[i] = 0xFF;
  std::copy(kBssid.begin(), kBssid.end(), beacon.begin() + 10);
  medium.Send(6, 0x0D, beacon);  // at the same virtual time: after the exchange
  const auto rows = sim::air::Tshark::Fields(
      path, {"frame.time_epoch", "wlan.fc.type_subtype", "wlan.fc.retry", "radiotap.data_retries",
             "radiotap.channel.freq", "radiotap.datarate", "radiotap.dbm_antnoise", "wlan.ra"});
  ASSERT_EQ(rows.size(), 4u);
  auto us = [&](size_t i) { return std::llround(std::stod(rows[i][0]) * 1e6); };
  const size_t bytes = 26 + 10;
  const long frame = sim::air::FrameAirTimeUs(0x0D, bytes), sifs = sim::air::SifsUs(6),
             ack = sim::air::AckAirTimeUs(0x0D);
  EXPECT_EQ(rows[0][1], "0x0028");
  EXPECT_EQ(rows[0][3], "0");
  EXPECT_EQ(rows[1][1], "0x0028");  // the retry: no ACK came for the first attempt
  EXPECT_EQ(rows[1][2], "1");
  EXPECT_EQ(rows[1][3], "1");
  EXPECT_EQ(us(1) - us(0), frame + sifs + ack);
  EXPECT_EQ(rows[2][1], "0x001d");
  EXPECT_EQ(rows[2][7], "02:aa:bb:cc:dd:ee");
  EXPECT_EQ(us(2) - us(1), frame + sifs);
  EXPECT_EQ(rows[3][1], "0x0008");
  EXPECT_EQ(us(3) - us(2), ack);
  for (const auto& r : rows) {
    EXPECT_EQ(r[4], "2437");
    EXPECT_EQ(r[5], "6");
    EXPECT_EQ(r[6], "-95");
  }
  for (const auto& p : sim::air::Tshark::Problems(path)) ADD_FAILURE() << p.severity << ": " << p.text;
  if (!HasFailure()) ::unlink(path.c_str());
}

// Frames the driver leaves to the microcode (transmit flag 0x2000) get its sequence
// numbers, one after the other; others keep the driver's.
TEST_F(Air, MicrocodeNumbersTheFramesItIsAskedTo) {
  auto aired = [&](uint32_t flags) {
    TxDma::Frame f = DataFrame(kBssid, 0x123, 0, false, 0x11);
    Put32(f.command, 4, flags);
    model.Answer(f);
    const auto b = medium.Capture().back().bytes;
    return static_cast<uint16_t>(b[22] | b[23] << 8);
  };
  EXPECT_EQ(aired(0x8 | 0x100000), 0x123 << 4);
  const uint16_t first = aired(0x8 | 0x100000 | 0x2000) >> 4;
  EXPECT_EQ(aired(0x8 | 0x100000 | 0x2000) >> 4, (first + 1) & 0xFFF);
}

namespace {

// The records of a pcap file: each stamp (µs) and length; empty when the header is not
// one pcap header.
std::vector<std::pair<uint64_t, uint32_t>> PcapRecords(const std::string& path) {
  std::vector<std::pair<uint64_t, uint32_t>> out;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return out;
  std::vector<uint8_t> b;
  for (int c; (c = std::fgetc(f)) != EOF;) b.push_back(static_cast<uint8_t>(c));
  std::fclose(f);
  auto u32 = [&](size_t at) { return static_cast<uint32_t>(b[at] | b[at + 1] << 8 | b[at + 2] << 16) | b[at + 3] << 24; };
  if (b.size() < 24 || u32(0) != 0xA1B2C3D4u) return out;
  for (size_t at = 24; at + 16 <= b.size(); at += 16 + u32(at + 8))
    out.push_back({uint64_t{u32(at)} * 1000000 + u32(at + 4), u32(at + 8)});
  return out;
}

}  // namespace

// A second scene's medium (its clock started again) continues the first's file: one
// header, its records stamped after the first scene's end; there is nothing to continue
// in a file that is not there.
TEST(AirCapture, ASceneAfterAClockResetContinuesTheFile) {
  const std::string path = "/tmp/medium_scenes_" + std::to_string(getpid()) + ".pcap";
  std::vector<uint8_t> beacon(38, 0);
  beacon[0] = 0x80;
  for (int i = 4; i < 10; i++) beacon[i] = 0xFF;
  uint64_t end = 0;
  {
    ::sched::Reset();
    Medium first;
    ASSERT_TRUE(first.CaptureTo(path));
    ::sched::AdvanceMs(500);
    first.Send(6, 0x0D, beacon);
    end = first.CaptureEndUs();
    EXPECT_EQ(end, 500000u + sim::air::FrameAirTimeUs(0x0D, beacon.size()));
  }
  {
    ::sched::Reset();
    Medium second;
    EXPECT_FALSE(second.CaptureAfter(path + ".none", end));
    ASSERT_TRUE(second.CaptureAfter(path, end));
    ::sched::AdvanceMs(1);
    second.Send(6, 0x0D, beacon);
    EXPECT_EQ(second.CaptureEndUs(), end + 1000 + sim::air::FrameAirTimeUs(0x0D, beacon.size()));
  }
  const auto records = PcapRecords(path);
  ::unlink(path.c_str());
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].first, 500000u);
  EXPECT_EQ(records[1].first, end + 1000);
}
