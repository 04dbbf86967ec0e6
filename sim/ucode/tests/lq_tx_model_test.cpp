// The microcode's table walk: which commands take their rate from command 78's table, the
// attempts a transmit model makes from it, the A-MPDU model's draws and the statistics.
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
// Bits of a rate word: 0x4000 is one antenna, 0xC000 two, and 0x100 marks an HT rate whose low
// bits are then the MCS number.
constexpr uint32_t kA = 0x4000, kAB = 0xC000, kHt = 0x100;

// Only the low 16 bits of v are stored; Put32 relies on this being little-endian, low half first.
void Put16(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  b[at] = static_cast<uint8_t>(v);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
}
void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  Put16(b, at, v & 0xFFFF);
  Put16(b, at + 2, v >> 16);
}
uint32_t Get32(const std::vector<uint8_t>& b, size_t at) {
  // The top byte is cast before the shift, since an int shifted by 24 could reach the sign bit.
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

// Command 78 for `station`: generation in byte 4 bits 1-3, entries 0-15.
std::vector<uint8_t> LinkQualityCommand(uint8_t station, uint8_t generation, const std::vector<uint32_t>& rates) {
  std::vector<uint8_t> b(88, 0);
  b[0] = station;
  b[4] = static_cast<uint8_t>(generation << 1);
  // A list shorter than 16 has its last rate repeated: {13, 3, 11} makes entries 2 to 15 all 11.
  // The list must not be empty, because size() - 1 would wrap and index past it.
  for (size_t i = 0; i < 16; i++) Put32(b, 20 + 4 * i, rates[std::min(i, rates.size() - 1)]);
  return b;
}

// A unicast QoS data frame to the peer as the driver queues it (Tolvar/Calvex form).
TxDma::Frame Data(uint8_t station, uint32_t flags, uint32_t rate, uint8_t startIndex, uint8_t retryB,
                  uint16_t sequence = 1) {
  TxDma::Frame f;
  f.queue = 1;
  // A 56-byte transmit command, the 26-byte QoS header and 2 bytes of padding. The length written
  // at 0 counts header and payload, 226, and leaves the padding out.
  f.command.assign(56 + 26 + 2, 0);
  f.payload.assign(200, 0x5A);
  Put16(f.command, 0, 26 + 200);
  Put32(f.command, 4, 0x8 | 0x100000 | flags);
  Put32(f.command, 12, rate);
  f.command[16] = station;
  f.command[18] = startIndex;
  Put32(f.command, 40, 0xFFFFFFFF);
  f.command[49] = 60;
  // This is the limit that bounds the attempts in the tests below: a value of 9 allows the first
  // attempt and nine retries.
  f.command[50] = retryB;
  // Stored as 0x88 0x01, a QoS data frame towards the distribution system. The QoS control bytes
  // at header offset 24 stay zero.
  Put16(f.command, 56, 0x0188);
  std::copy(kPeer.begin(), kPeer.end(), f.command.begin() + 56 + 4);
  std::copy(kSelf.begin(), kSelf.end(), f.command.begin() + 56 + 10);
  std::copy(kPeer.begin(), kPeer.end(), f.command.begin() + 56 + 16);
  // The low four bits of sequence control are the fragment number, so sequence 1 is written as
  // 0x10.
  Put16(f.command, 56 + 22, sequence << 4);
  return f;
}

// Sixteen different entries, so an aired rate shows which entry it came from: MCS 15 and 14 on two
// antennas, MCS 7 down to 0 on one, then legacy rates from index 10 on.
const std::vector<uint32_t> kTable = {kHt | 15 | kAB, kHt | 14 | kAB, kHt | 7 | kA, kHt | 6 | kA, kHt | 5 | kA,
                                      kHt | 4 | kA,   kHt | 3 | kA,   kHt | 2 | kA,  kHt | 1 | kA, kHt | 0 | kA,
                                      11 | kA,        9 | kA,         7 | kA,        5 | kA,      15 | kA,
                                      13 | kA};

TEST(TableWalk, WhichCommandsTakeTheirRateFromTheTable) {
  CommandModel commands;
  ASSERT_FALSE(commands.Apply(Generation::CalvexA, 0x4E, LinkQualityCommand(3, 5, kTable)).Refused());
  const auto& tables = commands.LinkQualityTables();
  // The columns after walks hold what the walk should report and are compared only when there is a
  // walk. A table is used if flag 0x10 is set or the rate word is all ones, provided the
  // generation has tables and one is stored for the station. A start index of 40 is brought back
  // to 15, the last entry.
  struct Case {
    const char* name;
    Generation g;
    uint8_t station;
    uint32_t flags, rate;
    uint8_t start;
    bool walks;
    uint8_t startSeen, generation;
  } const cases[] = {
      {"station rate (flag 0x10)", Generation::CalvexA, 3, 0x10, kHt | 15, 2, true, 2, 5},
      {"block-ack MPDU (rate 0xFFFFFFFF)", Generation::CalvexA, 3, 0, 0xFFFFFFFF, 0, true, 0, 5},
      {"the command's own rate", Generation::CalvexA, 3, 0, 13, 0, false, 0, 0},
      {"no table for the station", Generation::CalvexA, 4, 0x10, 13, 0, false, 0, 0},
      {"start index past the table", Generation::CalvexA, 3, 0x10, 13, 40, true, 15, 5},
      {"Tolvar reports no generation", Generation::Tolvar, 3, 0x10, 13, 1, true, 1, 0},
      {"Brisel has no table", Generation::Brisel, 3, 0x10, 13, 1, false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto walk = TableWalkOf(c.g, tables, Data(c.station, c.flags, c.rate, c.start, 15).command);
    ASSERT_EQ(walk.has_value(), c.walks);
    if (!walk) continue;
    EXPECT_EQ(walk->start, c.startSeen);
    EXPECT_EQ(walk->generation, c.generation);
    // The walk carries the table from entry 0 on, whatever its start index.
    EXPECT_EQ(walk->rates[0], kTable[0]);
  }
  // Forty bytes end before the 56-byte command does, so no walk is made from them.
  std::vector<uint8_t> shortCommand(40, 0);
  EXPECT_FALSE(TableWalkOf(Generation::CalvexA, tables, shortCommand));
}

// Puts an access point on channel 6, the channel the transmit model's callback returns, and places
// the link between them. The model is given references or pointers to the medium and the link, so
// it is declared last and destroyed first.
struct Walk : testing::Test {
  void SetUp() override {
    ::sched::Reset();
    medium.Add(6, &ap);
    link.Attach(medium);
    ASSERT_FALSE(commands.Apply(Generation::CalvexA, 0x4E, LinkQualityCommand(3, 6, kTable)).Refused());
    model.SetRateTable(TableOf(commands, Generation::CalvexA));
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
  air::LinkModel link{11};
  air::TransmitModel model{medium, [] { return uint16_t{6}; }};
};

TEST_F(Walk, ANearPeerTakesTheFirstAttemptAtTheStartEntry) {
  link.SetDistance(kPeer, 1);
  // Rate 13 in the command is ignored because flag 0x10 is set; entry 2, MCS 7 on one antenna, is
  // sent instead.
  const TxDma::FrameAnswer a = model.Answer(Data(3, 0x10, 13, 2, 15));
  EXPECT_EQ(a.status, air::kStatusDelivered);
  EXPECT_EQ(a.rate, kTable[2]);
  EXPECT_EQ(a.retries, 0);
  EXPECT_EQ(a.lq_index, 2);
  EXPECT_EQ(a.generation, 6);
  const size_t bytes = 26 + 200;
  EXPECT_EQ(a.air_time_us, air::ExchangeUs(kTable[2], bytes, 6));
  // The link's account also includes the gap before the frame and the mean backoff, while
  // air_time_us covers the exchange alone. busy_us is the one that equals the full sum.
  EXPECT_EQ(link.AirTimeUs(), air::InterFrameUs(kTable[2]) + air::MeanBackoffUs(0) + a.air_time_us);
  EXPECT_EQ(a.busy_us, link.AirTimeUs());
  EXPECT_EQ(AiredRates(), std::vector<uint32_t>{kTable[2]});
}

TEST_F(Walk, AFarPeerWalksTheTableUpToTheRetryLimit) {
  link.SetDistance(kPeer, 5000);  // nothing gets through
  TxDma::FrameAnswer a = model.Answer(Data(3, 0x10, 13, 10, 9));
  EXPECT_EQ(a.status, air::kStatusRetriesExhausted);
  EXPECT_EQ(a.retries, 9);
  // The index reported is where the walk began, though the rate reported is the one of the last
  // attempt.
  EXPECT_EQ(a.lq_index, 10);
  // Entries 10-15, then the last one again: 10 attempts for limit 9.
  std::vector<uint32_t> want(kTable.begin() + 10, kTable.end());
  while (want.size() < 10) want.push_back(kTable[15]);
  EXPECT_EQ(AiredRates(), want);
  EXPECT_EQ(a.rate, kTable[15]);
  uint32_t media = 0;
  // Each attempt is charged at its own rate, without gaps or backoff.
  for (uint32_t r : want) media += air::ExchangeUs(r, 26 + 200, 6);
  EXPECT_EQ(a.air_time_us, media);
  // With RTS protection asked the failure is the short limit's.
  a = model.Answer(Data(3, 0x10 | 0x2, 13, 0, 2));
  EXPECT_EQ(a.status, air::kStatusRtsExhausted);
  EXPECT_EQ(a.retries, 2);
}

TEST_F(Walk, AtTheEdgeTheWalkStepsDownUntilAnEntryGetsThrough) {
  // Far enough that MCS 15 and 14 fail nearly always and the legacy rates get through.
  double d = 1;
  while (link.SetDistance(kPeer, d), link.SnrDb(kPeer) > air::RequiredSnrDb(kHt | 0) + 6) d *= 1.05;
  int delivered = 0;
  uint32_t retries = 0;
  for (int i = 0; i < 40; i++) {
    // Each frame has its own sequence number, so the 40 MSDUs counted at the end cannot be repeats
    // of one frame.
    const TxDma::FrameAnswer a = model.Answer(Data(3, 0x10, 13, 0, 15, static_cast<uint16_t>(i)));
    delivered += a.status == air::kStatusDelivered;
    retries += a.retries;
  }
  EXPECT_EQ(delivered, 40);
  EXPECT_GE(retries, 40u * 2);  // past both MIMO entries each time
  EXPECT_EQ(ap.Msdus().size(), 40u);
}

TEST_F(Walk, TolvarWalksTheTableAndReportsTheFirstAttemptsRate) {
  CommandModel tolvar;
  // Expands to 13, 3 and then 11 for the remaining entries; a walk from index 1 airs 3 first and
  // 11 on each retry.
  ASSERT_FALSE(tolvar.Apply(Generation::Tolvar, 0x4E, LinkQualityCommand(3, 0, {13, 3, 11})).Refused());
  air::AcTransmitModel ac(medium, [] { return uint16_t{6}; }, false);
  ac.SetRateTable(TableOf(tolvar, Generation::Tolvar));
  link.SetDistance(kPeer, 1);
  TxDma::FrameAnswer a = ac.Answer(Data(3, 0x10, 0x0D, 1, 15));
  EXPECT_EQ(a.status, air::kStatusDelivered);
  EXPECT_EQ(a.rate, 3u);
  // One past the last table index, so not an entry: the start index of 1 is not reported for
  // Tolvar.
  EXPECT_EQ(a.lq_index, 16);
  // Every attempt failing walks on to entry 15 (11); the answer still names entry 1's rate.
  link.SetDistance(kPeer, 5000);
  // Sixteen attempts from entry 1 run one past the end of the table, so the last attempt airs
  // entry 15 a second time.
  a = ac.Answer(Data(3, 0x10, 0x0D, 1, 15));
  EXPECT_EQ(a.status, air::kStatusRetriesExhausted);
  EXPECT_EQ(a.retries, 15);
  EXPECT_EQ(a.rate, 3u);
  EXPECT_EQ(medium.Capture().back().rate, 11u);
}

TEST_F(Walk, AmpduMembersAreDrawnPerMpduAtTheirRoundsRate) {
  AmpduModel::Config config;
  config.peer = kPeer;
  config.tid = 5;
  config.retryLimit = 4;
  LinkAmpduModel ampdu(commands, Generation::CalvexA, link, config);
  std::vector<TxDma::Frame> frames;
  for (uint16_t s = 0; s < 16; s++) {
    // The all-ones rate makes each member take its rate from station 3's table, without flag 0x10.
    frames.push_back(Data(3, 0, 0xFFFFFFFF, 0, 15, static_cast<uint16_t>(100 + s)));
    frames.back().slot = static_cast<uint8_t>(s);
  }
  // Near: every member at the first round, the block-ack report acknowledges them all.
  link.SetDistance(kPeer, 1);
  std::vector<device::RxPacket> out = ampdu.Answer(7, frames);
  // The transmit response comes first and the block-ack report second.
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].body[0], 16);
  EXPECT_EQ(Get32(out[0].body, 4), kTable[0]);
  EXPECT_EQ(out[0].body[28] >> 4, 6);
  EXPECT_GT(out[0].body[8] | out[0].body[9] << 8, 0);
  // One bit for each acknowledged member, so 16 members fill the low 16 bits.
  EXPECT_EQ(Get32(out[1].body, 12), 0xFFFFu);
  ASSERT_EQ(out[1].body.size(), 26u);
  EXPECT_EQ(out[1].body[8], 3);    // the station id
  EXPECT_EQ(out[1].body[24], 16);  // sent
  EXPECT_EQ(out[1].body[25], 16);  // acknowledged
  EXPECT_EQ(link.CountsOf(kPeer).attempts, 16u);
  const uint64_t nearAir = link.AirTimeUs();
  EXPECT_GT(nearAir, 0u);
  // Where MCS 15 gets through about half the time the members go in several rounds, the
  // later ones at the following entries.
  double d = 1;
  while (link.SetDistance(kPeer, d), link.SnrDb(kPeer) > air::RequiredSnrDb(kHt | 15)) d *= 1.01;
  for (auto& f : frames) f.command[56 + 22] += 16 << 4;
  out = ampdu.Answer(7, frames);
  ASSERT_FALSE(out.empty());
  const uint32_t last = Get32(out[0].body, 4);
  EXPECT_NE(last, kTable[0]);
  // 16 attempts from the near aggregate and 16 for this one's first round make 32; anything above
  // that is a member sent again.
  EXPECT_GT(link.CountsOf(kPeer).attempts, 32u);
  // Counts calls of Answer, not rounds: the second aggregate needed several and still adds one.
  EXPECT_EQ(ampdu.Aggregates(), 2u);
}

TEST(Contention, FromTheAccessCategoryOfTheFrame) {
  CommandModel commands;
  std::vector<uint8_t> qosData(26 + 8, 0), plain(24 + 8, 0);
  qosData[0] = 0x88;
  qosData[24] = 5;  // TID 5: video
  plain[0] = 0x08;
  // Before any command 19: DIFS and best effort's window on the short slot.
  air::Contention c = ContentionOf(commands)(qosData);
  EXPECT_EQ(c.slotUs, 9u);
  EXPECT_EQ(c.aifsn, 2u);
  EXPECT_EQ(c.cwMin, 15u);
  std::vector<uint8_t> q(36, 0);
  // CWmin, CWmax and AIFSN for each category, 8 bytes apart from offset 4. TID 5 selects the third
  // set, found at offsets 20, 22 and 24.
  const uint16_t sets[4][3] = {{15, 1023, 3}, {15, 1023, 7}, {7, 15, 2}, {3, 7, 2}};
  for (int a = 0; a < 4; a++) {
    Put16(q, 4 + 8 * a, sets[a][0]);
    Put16(q, 6 + 8 * a, sets[a][1]);
    q[8 + 8 * a] = static_cast<uint8_t>(sets[a][2]);
  }
  ASSERT_FALSE(commands.Apply(Generation::CalvexA, kQosParamsCommand, q).Refused());
  c = ContentionOf(commands)(qosData);
  EXPECT_EQ(c.cwMin, 7u);
  EXPECT_EQ(c.cwMax, 15u);
  // Three doublings from 7 would give 63, but the window is held at 15, so the mean is 15 * 9 / 2
  // = 67 in whole microseconds.
  EXPECT_EQ(air::MeanBackoffUs(3, c), 15u * 9 / 2);  // the window stops at CWmax
  // Frame control 0x08 is data without a QoS field, hence no TID, and the first set applies. Its
  // AIFSN of 3 gives 16 + 3 * 9 = 43 microseconds between frames.
  c = ContentionOf(commands)(plain);
  EXPECT_EQ(c.aifsn, 3u);
  EXPECT_EQ(air::InterFrameUs(13, c), 16u + 3 * 9);
}

TEST(LinkStatistics, ChainFieldsFromTheLevel) {
  const std::vector<uint8_t> s = LinkStatistics(-60, -95, 6, 123456);
  ASSERT_EQ(s.size(), 480u);
  EXPECT_EQ(Get32(s, stats::kClock), 123456u);
  EXPECT_EQ(Get32(s, stats::kFlags) >> 16, 6u);
  for (int c = 0; c < 3; c++) {
    // The level is -60 dBm and the noise -95, so the first chain has an SNR of 35, and each
    // further chain is 3 dB weaker: 32, then 29. Signal uses the same 107 offset as silence, 107 -
    // 60 = 47.
    EXPECT_EQ(Get32(s, stats::kChainSnr + 4 * c), static_cast<uint32_t>(35 - 3 * c));
    EXPECT_EQ(Get32(s, stats::kChainSignal + 4 * c), static_cast<uint32_t>(47 - 3 * c));
    EXPECT_EQ(Get32(s, stats::kChainSilence + 4 * c), 12u);  // noise -95 dBm = 12 - 107
  }
  // A level below the floor gives SNR 0, never a wrapped value.
  EXPECT_EQ(Get32(LinkStatistics(-99, -95, 6, 0), stats::kChainSnr), 0u);

  // Brisel's 240 bytes hold the same fields where its layout puts them.
  const std::vector<uint8_t> b = BriselStatistics(s);
  ASSERT_EQ(b.size(), 240u);
  EXPECT_EQ(Get32(b, 0), Get32(s, stats::kFlags));
  EXPECT_EQ(Get32(b, 144), Get32(s, stats::kChainNoise));
  EXPECT_EQ(Get32(b, 164), Get32(s, stats::kChainSignal));
  EXPECT_EQ(Get32(b, 184), Get32(s, stats::kChainSilence));
  // Offset 8 is the third chain's value, which shows that the whole group is copied and not its
  // first word alone.
  EXPECT_EQ(Get32(b, 196 + 8), Get32(s, stats::kChainSnr + 8));
  EXPECT_EQ(Get32(b, 220), 123456u);
  // Ten bytes of 0xFF are far too short a source; output byte 12 still comes out as zero.
  EXPECT_EQ(BriselStatistics(std::vector<uint8_t>(10, 0xFF))[12], 0);
}

}  // namespace
}  // namespace sim::ucode
