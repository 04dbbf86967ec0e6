// Rate scaling on the air, the whole stack (tests/e2e/tests/rates_scene.h): on MAC types
// 1-3 the microcode sends from the station's command-78 table.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "tests/e2e/tests/rates_scene.h"

namespace e2e {
namespace {

using namespace rates;

double Mbps(uint32_t rate) { return sim::air::RateMbps(rate); }

class RatesAirTest : public ::testing::TestWithParam<Family> {};

TEST_P(RatesAirTest, TheRateFollowsThePeerAndTheThroughputTheModelsBest) {
  const char* name = GetParam() == Family::Tolvar ? "tolvar" : GetParam() == Family::CalvexA ? "calvex-a" : "calvex-c";
  {
    StackOptions o;
    o.family = GetParam();
    o.keep_records = false;
    // Single MPDUs: no block-ack session, so that each attempt is one draw of the link.
    o.registry = [](platform::ndis::ConfigStore& r) {
      r.SetInt("tlcAutoAggregation", 0);
      NeverCopySends(r);  // a list goes again only once the lower MAC reported it
    };
    AssociatedStack s(o);
    ASSERT_TRUE(s.ok()) << s.error();
    ASSERT_EQ(s.host().Restart(), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(s.Associate(), NDIS_STATUS_SUCCESS);
    const Scene scene = RunScene(s, GetParam());
    Print(name, scene);
    ASSERT_EQ(scene.seconds.size(), 60u);

    // Entry 0 over the last 5 s of each steady stretch: it falls far away and climbs back.
    const auto steady = sim::ucode::DistancePlan::Steady();
    std::vector<double> entry0;
    for (const auto& [from, to] : steady) {
      double sum = 0;
      int n = 0;
      for (const auto& sec : scene.seconds)
        if (sec.t > to - 5 && sec.t <= to && sec.hasTable) sum += Mbps(sec.entry0), n++;
      ASSERT_GT(n, 0) << "no table in the stretch ending at " << to;
      entry0.push_back(sum / n);
    }
    EXPECT_LT(entry0[1], entry0[0]) << "near " << entry0[0] << " Mbit/s, far " << entry0[1];
    EXPECT_GT(entry0[2], entry0[1]) << "far " << entry0[1] << " Mbit/s, back " << entry0[2];

    // Within 5 s of each stretch's start the MSDUs per second come within 15% of what the
    // model's best rate gives.
    for (const auto& [from, to] : steady) {
      double got = 0, best = 0;
      for (const auto& sec : scene.seconds)
        if (sec.t > from + 5 && sec.t <= to) got += static_cast<double>(sec.msdus), best += sec.bestMsdus;
      ASSERT_GT(best, 0);
      EXPECT_NEAR(got / best, 1.0, 0.15) << "stretch " << from << "-" << to << " s: " << got << " MSDUs, best "
                                          << best;
    }

    // Each 5-s traffic load the driver closed inside a steady stretch against the air time
    // the model counted over the same 5 s.
    int compared = 0;
    for (const Scene::Load& l : scene.loads) {
      bool inside = false;
      for (const auto& [from, to] : steady) inside = inside || (l.t - 5 >= from && l.t <= to);
      if (!inside) continue;
      uint64_t air = 0;
      for (const auto& sec : scene.seconds)
        if (sec.t > l.t - 5 && sec.t <= l.t) air += sec.airUs;
      const double counted = static_cast<double>(air) / (5 * 10000.0);  // per cent of 5 s
      EXPECT_NEAR(static_cast<double>(l.load), counted, std::max(0.05 * counted, 1.0)) << "window ending " << l.t;
      compared++;
    }
    EXPECT_GT(compared, 0);
  }
  EXPECT_TRUE(platform::ndis::Violations().empty());
}

INSTANTIATE_TEST_SUITE_P(Families, RatesAirTest, ::testing::Values(Family::Tolvar, Family::CalvexA, Family::CalvexC),
                         [](const auto& info) {
                           return std::string(info.param == Family::Tolvar    ? "Tolvar"
                                              : info.param == Family::CalvexA ? "CalvexA"
                                                                              : "CalvexC");
                         });

}  // namespace
}  // namespace e2e
