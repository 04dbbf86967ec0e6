// Brisel's rate-scaling table on the microcode's side: command 71 as the model decodes and
// keeps it, the fall-back chain a command's rate walks, and the transmit model sending down
// that chain over the link.
#include <gtest/gtest.h>

#include <vector>

#include "platform/sched/sched.h"
#include "sim/air/ac_tx_model.h"
#include "sim/air/link_model.h"
#include "sim/air/medium.h"
#include "sim/ucode/command_model.h"
#include "sim/ucode/lq_tx_model.h"

namespace sim::ucode {
namespace {

using device::TxDma;

constexpr Mac kPeer = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
constexpr Mac kSelf = {0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE};

// Rate codes by index.
constexpr uint8_t k6 = 13, k9 = 15, k12 = 5, k18 = 7, k24 = 9, k36 = 11, k48 = 1, k54 = 3;
constexpr uint8_t k1 = 10, k2 = 20, k5 = 55, k11 = 110;

// The next indices of the three kinds of table.
using Nexts = std::array<uint8_t, 12>;
constexpr Nexts kMixed = {9, 0, 1, 2, 3, 4, 5, 6, 8, 8, 9, 10};
constexpr Nexts kOfdmOnly = {0, 0, 1, 2, 3, 4, 5, 6, 0, 0, 0, 0};
constexpr Nexts kCckOnly = {8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 9, 10};

// Command 71: table id, then per index {u16 rate code, byte tries, byte next}.
std::vector<uint8_t> RateScaleCommand(uint8_t table, const Nexts& next, const std::array<uint8_t, 12>& tries) {
  std::vector<uint8_t> b(52, 0);
  b[0] = table;
  for (size_t i = 0; i < 12; i++) {
    b[4 + 4 * i] = kLegacyRateCodes[i];
    b[5 + 4 * i] = 0;
    b[6 + 4 * i] = tries[i];
    b[7 + 4 * i] = next[i];
  }
  return b;
}
std::vector<uint8_t> RateScaleCommand(uint8_t table, const Nexts& next, uint8_t tries = 1) {
  std::array<uint8_t, 12> t;
  t.fill(tries);
  return RateScaleCommand(table, next, t);
}

// A unicast data frame to the peer as the Brisel driver queues it: the 52-byte TxCommand
// (acknowledged, rate code at 8, data retry limit at 46), then the header and 200 bytes.
TxDma::Frame Data(uint8_t rate, uint8_t retryLimit, uint16_t sequence = 1) {
  TxDma::Frame f;
  f.queue = 1;
  f.command.assign(52 + 24, 0);
  f.payload.assign(200, 0x5A);
  f.command[0] = 24 + 200;
  f.command[4] = 0x8;
  f.command[8] = rate;
  for (int k = 0; k < 4; k++) f.command[40 + k] = 0xFF;
  f.command[46] = retryLimit;
  f.command[47] = 15;
  f.command[52] = 0x08;
  f.command[53] = 0x01;
  std::copy(kPeer.begin(), kPeer.end(), f.command.begin() + 52 + 4);
  std::copy(kSelf.begin(), kSelf.end(), f.command.begin() + 52 + 10);
  std::copy(kPeer.begin(), kPeer.end(), f.command.begin() + 52 + 16);
  f.command[52 + 22] = static_cast<uint8_t>(sequence << 4);
  f.command[52 + 23] = static_cast<uint8_t>(sequence >> 4);
  return f;
}

TEST(RateScaleCommand, KeptPerTableIdTheLastOneInForce) {
  CommandModel m;
  ASSERT_FALSE(m.Apply(Generation::Brisel, cmd::kRateScale, RateScaleCommand(0, kMixed)).Refused());
  ASSERT_FALSE(m.Apply(Generation::Brisel, cmd::kRateScale, RateScaleCommand(1, kCckOnly, 2)).Refused());
  ASSERT_EQ(m.RateScaleTables().size(), 2u);
  const RateScale& zero = m.RateScaleTables().at(0);
  EXPECT_EQ(zero.entries[7].rate, k54);
  EXPECT_EQ(zero.entries[7].tries, 1);
  EXPECT_EQ(zero.entries[0].next, 9);
  ASSERT_NE(m.LastRateScale(), nullptr);
  EXPECT_EQ(m.LastRateScale()->table, 1);
  EXPECT_EQ(m.LastRateScale()->entries[3].next, 8);
  EXPECT_EQ(m.LastRateScale()->entries[3].tries, 2);
  EXPECT_EQ(m.RateScaleCommands().size(), 2u);

  // Refused, and nothing changes: a short command, a table id past 1, an entry that is not
  // its index's rate, a next index past the table; and on any other generation.
  std::vector<uint8_t> wrongRate = RateScaleCommand(0, kOfdmOnly), wrongNext = wrongRate;
  wrongRate[4 + 4 * 2] = k54;
  wrongNext[7 + 4 * 11] = 12;
  const std::vector<uint8_t> refused[] = {std::vector<uint8_t>(51, 0), RateScaleCommand(2, kOfdmOnly), wrongRate,
                                          wrongNext};
  for (const auto& c : refused) EXPECT_TRUE(m.Apply(Generation::Brisel, cmd::kRateScale, c).Refused());
  EXPECT_TRUE(m.Apply(Generation::Tolvar, cmd::kRateScale, RateScaleCommand(0, kOfdmOnly)).Refused());
  EXPECT_EQ(m.RateScaleCommands().size(), 2u);
  EXPECT_EQ(m.LastRateScale()->table, 1);
  EXPECT_EQ(m.RateScaleTables().at(0).entries[0].next, 9);

  // A boot forgets the tables (the log stays).
  m.Forget();
  EXPECT_TRUE(m.RateScaleTables().empty());
  EXPECT_EQ(m.LastRateScale(), nullptr);
}

TEST(RateScaleWalk, TheCommandsRateFallsBackAlongTheChain) {
  std::array<uint8_t, 12> skip54;
  skip54.fill(1);
  skip54[7] = 0;
  std::array<uint8_t, 12> none{};
  struct Case {
    const char* name;
    std::vector<uint8_t> table;
    uint8_t rate, limit;
    std::vector<uint32_t> chain;
  } const cases[] = {
      {"mixed: OFDM down to 2 and 1 Mbit/s", RateScaleCommand(0, kMixed), k54, 11,
       {k54, k48, k36, k24, k18, k12, k9, k6, k2, k1, k1, k1}},
      {"two tries per rate", RateScaleCommand(0, kMixed, 2), k24, 6, {k24, k24, k18, k18, k12, k12, k9}},
      {"OFDM only: 6 Mbit/s falls to itself", RateScaleCommand(1, kOfdmOnly), k12, 4, {k12, k9, k6, k6, k6}},
      {"OFDM only: CCK falls to 6 Mbit/s", RateScaleCommand(1, kOfdmOnly), k11, 2, {k11, k6, k6}},
      {"CCK only: OFDM falls to 1 Mbit/s", RateScaleCommand(0, kCckOnly), k54, 2, {k54, k1, k1}},
      {"CCK only: 11 down to 1", RateScaleCommand(0, kCckOnly), k11, 4, {k11, k5, k2, k1, k1}},
      {"a rate without tries is passed over", RateScaleCommand(0, kMixed, skip54), k54, 2, {k48, k36, k24}},
      {"no rate with tries: the command's own", RateScaleCommand(0, kMixed, none), k36, 2, {k36, k36, k36}},
      {"no retries", RateScaleCommand(0, kMixed), k6, 0, {k6}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto table = DecodeRateScale(Generation::Brisel, c.table);
    ASSERT_TRUE(table);
    const auto walk = RateScaleWalkOf(&*table, Data(c.rate, c.limit).command);
    ASSERT_TRUE(walk);
    EXPECT_EQ(walk->chain, c.chain);
    EXPECT_EQ(walk->RateOf(200), c.chain.back());
  }
  const auto table = DecodeRateScale(Generation::Brisel, RateScaleCommand(0, kMixed));
  EXPECT_FALSE(RateScaleWalkOf(nullptr, Data(k54, 3).command));
  EXPECT_FALSE(RateScaleWalkOf(&*table, Data(0x0E, 3).command));  // no rate of the table
  EXPECT_FALSE(RateScaleWalkOf(&*table, std::vector<uint8_t>(51, 0)));
}

struct BriselSend : testing::Test {
  void SetUp() override {
    ::sched::Reset();
    medium.Add(1, &ap);
    link.Attach(medium);
    model.SetRateTable(TableOf(commands, Generation::Brisel));
    model.SetLink(&link);
  }
  std::vector<uint32_t> AiredRates() {
    std::vector<uint32_t> r;
    for (const auto& c : medium.Capture()) r.push_back(c.rate);
    return r;
  }
  CommandModel commands;
  air::Medium medium;
  air::AccessPoint ap{kPeer};
  air::LinkModel link{7};
  air::AcTransmitModel model{medium, [] { return uint16_t{1}; }, true};
};

TEST_F(BriselSend, DownTheChainOfTheLastTableUpToTheDataRetryLimit) {
  // Before any command 71 every attempt goes at the command's rate.
  link.SetDistance(kPeer, 5000);  // nothing gets through
  TxDma::FrameAnswer a = model.Answer(Data(k54, 2));
  EXPECT_EQ(a.status, air::kStatusRetriesExhausted);
  EXPECT_EQ(AiredRates(), (std::vector<uint32_t>{k54, k54, k54}));

  ASSERT_FALSE(commands.Apply(Generation::Brisel, cmd::kRateScale, RateScaleCommand(0, kOfdmOnly)).Refused());
  ASSERT_FALSE(commands.Apply(Generation::Brisel, cmd::kRateScale, RateScaleCommand(1, kMixed)).Refused());
  medium.ClearCapture();
  a = model.Answer(Data(k24, 6));
  EXPECT_EQ(a.status, air::kStatusRetriesExhausted);
  EXPECT_EQ(a.retries, 6);
  // The response names the command's rate, where the chain began; the record the last.
  EXPECT_EQ(a.rate, k24);
  const std::vector<uint32_t> chain = {k24, k18, k12, k9, k6, k2, k1};
  EXPECT_EQ(AiredRates(), chain);
  uint32_t media = 0;
  for (uint32_t r : chain) media += air::ExchangeUs(r, 24 + 200, 1);
  EXPECT_EQ(a.air_time_us, media);
  const auto records = model.Records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records.back().final_rate, k1);
  EXPECT_EQ(records.back().attempts, 7u);
  EXPECT_EQ(link.RateCountsOf(kPeer)[k24].firsts, 1u);
  EXPECT_EQ(link.RateCountsOf(kPeer)[k18].firsts, 0u);
  EXPECT_EQ(link.RateCountsOf(kPeer)[k18].attempts, 1u);

  // Near, the first attempt gets through.
  link.SetDistance(kPeer, 1);
  medium.ClearCapture();
  a = model.Answer(Data(k54, 60));
  EXPECT_EQ(a.status, air::kStatusDelivered);
  EXPECT_EQ(a.retries, 0);
  EXPECT_EQ(a.rate, k54);
  EXPECT_EQ(AiredRates(), std::vector<uint32_t>{k54});
  EXPECT_EQ(model.Records().back().attempts, 1u);
  EXPECT_EQ(ap.Msdus().size(), 1u);
}

TEST_F(BriselSend, AtTheEdgeTheChainFindsARateThatGetsThrough) {
  ASSERT_FALSE(commands.Apply(Generation::Brisel, cmd::kRateScale, RateScaleCommand(0, kMixed)).Refused());
  // Where 54 Mbit/s hardly ever gets through and 24 Mbit/s nearly always does.
  double d = 1;
  while (link.SetDistance(kPeer, d), link.SnrDb(kPeer) > air::RequiredSnrDb(k24) + 5) d *= 1.05;
  int delivered = 0;
  for (uint16_t i = 0; i < 40; i++) delivered += model.Answer(Data(k54, 60, i)).status == air::kStatusDelivered;
  EXPECT_EQ(delivered, 40);
  const auto counts = link.RateCountsOf(kPeer);
  EXPECT_EQ(counts.at(k54).firsts, 40u);
  EXPECT_GT(counts.at(k48).attempts + counts.at(k36).attempts, 40u);
  EXPECT_EQ(ap.Msdus().size(), 40u);
}

}  // namespace
}  // namespace sim::ucode
