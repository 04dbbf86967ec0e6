/*
 * Exercises a path-loss link model stage by stage: a distance gives a level, the level less the
 * noise floor gives an SNR, and the SNR against a rate's requirement gives a delivery probability.
 * The early cases check those numbers directly; the later ones check the seeded draws made from
 * them and the choice of a best rate. The last case attaches the model to a medium, so that its
 * draws decide which frames reach the access point, and compares the counts kept by the link, the
 * capture and the AP.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "platform/sched/sched.h"
#include "sim/air/link_model.h"
#include "sim/air/medium.h"

namespace {

using sim::air::LinkModel;
using sim::air::Mac;

const Mac kPeer = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
const Mac kSelf = {0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE};
// Flag bits ORed onto a rate code: MCS 15 at 40 MHz with the short guard interval is 0x100 | 15 |
// 0x800 | 0x2000 = 0x290F.
constexpr uint32_t kHt = 0x100, kWide = 0x800, kSgi = 0x2000;

TEST(LinkModel, LevelFollowsLogDistanceAndSnrTheNoiseFloor) {
  LinkModel link;
  link.SetDistance(kPeer, 1);
  const double at1 = link.LevelDbm(kPeer);
  EXPECT_DOUBLE_EQ(at1, link.params().txPowerDbm - link.params().lossAt1mDb);
  link.SetDistance(kPeer, 10);
  EXPECT_NEAR(link.LevelDbm(kPeer), at1 - 30, 1e-9);  // exponent 3: 30 dB a decade
  EXPECT_NEAR(link.SnrDb(kPeer), link.LevelDbm(kPeer) - sim::air::Medium::kNoiseFloorDbm, 1e-9);
  link.SetDistance(kPeer, 0.2);  // nearer than 1 m counts as 1 m
  EXPECT_DOUBLE_EQ(link.LevelDbm(kPeer), at1);
}

TEST(LinkModel, RequirementsFromTheMinimumSensitivities) {
  // Each SNR is written as a sensitivity in dBm plus 95, since the noise floor is -95 dBm. A
  // second stream and a 40 MHz channel add 3 dB apiece: MCS 15 wide needs -64 + 6 + 95 = 37 dB.
  // The short guard interval raises the speed but not the requirement.
  struct Case {
    uint32_t rate;
    double snr;
    double mbps;
  } const cases[] = {
      {10 | 0x200, -80 + 95, 1},        {110 | 0x200, -76 + 95, 11},   {55 | 0x200, -76 + 95, 5.5},
      {13, -82 + 95, 6},                {3, -65 + 95, 54},             {kHt | 0, -82 + 95, 6.5},
      {kHt | 7, -64 + 95, 65},          {kHt | 8, -82 + 3 + 95, 13},   {kHt | 15, -64 + 3 + 95, 130},
      {kHt | 7 | kWide, -64 + 3 + 95, 135}, {kHt | 15 | kWide | kSgi, -64 + 6 + 95, 300},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(sim::air::RateText(c.rate));
    EXPECT_DOUBLE_EQ(sim::air::RequiredSnrDb(c.rate), c.snr);
    EXPECT_NEAR(sim::air::RateMbps(c.rate), c.mbps, 1e-9);
  }
  EXPECT_EQ(sim::air::RateMbps(0xFF), 0);  // no such code
}

TEST(LinkModel, DeliveryIsALogisticOfTheSnrAroundTheRequirement) {
  LinkModel link;
  // The curve is 1 / (1 + e^-margin) with the margin in dB: 0.5 at the requirement, about 0.953 at
  // 3 dB above it and about 0.99995 at 10 dB above.
  const double need = sim::air::RequiredSnrDb(kHt | 7);
  EXPECT_DOUBLE_EQ(link.DeliveryProbability(kHt | 7, need), 0.5);
  EXPECT_NEAR(link.DeliveryProbability(kHt | 7, need + 3), 1 / (1 + std::exp(-3.0)), 1e-12);
  EXPECT_GT(link.DeliveryProbability(kHt | 7, need + 10), 0.9999);
  EXPECT_LT(link.DeliveryProbability(kHt | 7, need - 10), 0.0001);
}

TEST(LinkModel, DrawsAreSeededAndFollowTheProbability) {
  auto run = [](uint64_t seed) {
    LinkModel link(seed);
    // The distance at which MCS 7 has about 3 dB of margin.
    double d = 1;
    while (link.SetDistance(kPeer, d), link.SnrDb(kPeer) > sim::air::RequiredSnrDb(kHt | 7) + 1) d *= 1.01;
    std::vector<bool> out;
    for (int i = 0; i < 4000; i++) out.push_back(link.Draw(kPeer, kHt | 7));
    const double p = link.DeliveryProbability(kHt | 7, link.SnrDb(kPeer));
    return std::make_pair(out, p);
  };
  const auto [a, p] = run(7);
  // Each run builds its own model, so the draws start again from the seed and must repeat exactly.
  EXPECT_EQ(run(7).first, a);
  EXPECT_NE(run(8).first, a);
  const double share = static_cast<double>(std::count(a.begin(), a.end(), true)) / a.size();
  // Over 4000 draws the standard error of the share is at most 0.5 / sqrt(4000), about 0.008, so
  // 0.03 leaves more than three of them. The fixed seed makes the outcome repeatable.
  EXPECT_NEAR(share, p, 0.03);
  LinkModel link;
  EXPECT_TRUE(link.Draw(kSelf, kHt | 7));  // no distance: always through, not counted
  EXPECT_EQ(link.CountsOf(kSelf).attempts, 0u);
}

TEST(LinkModel, BestRateIsTheHighestGoodputAmongTheGivenRates) {
  const std::vector<uint32_t> rates = sim::air::RatesOf(true, 2, false, true);
  // Far beyond every requirement: the fastest rate.
  EXPECT_EQ(LinkModel::BestRate(60, rates), kHt | 15 | kSgi);
  // At 15 dB only the most robust rates get through.
  const uint32_t low = LinkModel::BestRate(15, rates);
  EXPECT_LT(sim::air::RateMbps(low), 15);
  // Falls with the SNR.
  double last = 1e9;
  for (double snr = 40; snr >= 5; snr -= 1) {
    const double mbps = sim::air::RateMbps(LinkModel::BestRate(snr, rates));
    EXPECT_LE(mbps, last) << snr;
    last = mbps;
  }
  EXPECT_EQ(LinkModel::BestRate(30, {}), 0u);
  EXPECT_EQ(LinkModel::BestRate(60, {13, 3}), 3u);  // only the rates both sides have
}

TEST(LinkModel, RatesOfAPeer) {
  // 12 legacy rates, and 8 MCS codes per stream; the wide and short-guard options each double the
  // HT part, so one stream with both gives 8 * 2 * 2 = 32.
  EXPECT_EQ(sim::air::RatesOf(true, 0, false, false).size(), 12u);
  EXPECT_EQ(sim::air::RatesOf(false, 2, false, false).size(), 16u);
  EXPECT_EQ(sim::air::RatesOf(false, 1, true, true).size(), 32u);
}

// A unicast data frame from the adapter to `to`.
std::vector<uint8_t> Data(const Mac& to) {
  std::vector<uint8_t> f(24 + 100, 0);
  f[0] = 0x08;
  // ToDS: address 1 is then the BSSID, address 2 the source and address 3 the destination.
  f[1] = 0x01;
  std::copy(to.begin(), to.end(), f.begin() + 4);
  std::copy(kSelf.begin(), kSelf.end(), f.begin() + 10);
  std::copy(to.begin(), to.end(), f.begin() + 16);
  return f;
}

TEST(LinkModel, FramesToAFarPeerAreLostOnTheMedium) {
  ::sched::Reset();
  sim::air::Medium medium;
  sim::air::AccessPoint ap(kPeer);
  medium.Add(6, &ap);
  LinkModel link;
  link.Attach(medium);
  // Near: MCS 7 gets through; 60 m away nothing does at MCS 7, and it is still aired.
  link.SetDistance(kPeer, 2);
  EXPECT_TRUE(medium.Send(6, kHt | 7, Data(kPeer)));
  link.SetDistance(kPeer, 200);
  int acked = 0;
  for (int i = 0; i < 50; i++) acked += medium.Send(6, kHt | 7, Data(kPeer)) ? 1 : 0;
  EXPECT_EQ(acked, 0);
  EXPECT_EQ(medium.Capture().size(), 51u);
  EXPECT_EQ(link.CountsOf(kPeer).attempts, 51u);
  EXPECT_EQ(link.CountsOf(kPeer).delivered, 1u);
  EXPECT_EQ(ap.Attempts(), 1u);  // the lost frames never reached the AP
  // The distance is still 200 m, so the success that follows shows that the losses came from the
  // model's hook. Clearing it also detaches the link before it is destroyed, ahead of the medium.
  medium.SetLoss(nullptr);
  EXPECT_TRUE(medium.Send(6, kHt | 7, Data(kPeer)));
}

}  // namespace
