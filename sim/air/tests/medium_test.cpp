#include <gtest/gtest.h>

#include "platform/sched/sched.h"
#include "sim/air/medium.h"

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
