// Rate scaling on the air, the whole stack: the host keeps the link to the serving AP busy
// while the AP moves from 5 m to 60 m and back over 60 virtual seconds (sim/ucode/
// rate_watch.h); the microcode sends from the station's command-78 table, every attempt
// drawn by the link model, and sends its statistics every 100 ms.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/ndis/contract.h"
#include "sim/air/link_model.h"
#include "sim/air/medium.h"
#include "sim/ucode/alive_microcode.h"
#include "sim/ucode/lq_tx_model.h"
#include "sim/ucode/rate_watch.h"
#include "tests/e2e/assoc_fixture.h"
#include "sim/ucode/rx_model.h"
#include "win_driver/framework/flow.h"
#include "win_driver/framework/mib.h"
#include "win_driver/lower_mac/core/mmac_ordinals.h"

namespace e2e {
namespace {

using platform::ndis::host::SendSpec;
using sim::device::Family;
using sim::ucode::RateWatch;

constexpr size_t kPayload = 1400;                   // IPv4 data behind its header
constexpr size_t kMpdu = 26 + 8 + 20 + kPayload;    // QoS header, LLC/SNAP, IPv4
constexpr uint8_t kStatisticsNotification = 0x9D;
constexpr uint64_t kOutstanding = 24;  // lists the host keeps sent

sim::ucode::Generation GenerationOf(Family f) {
  switch (f) {
    case Family::Tolvar: return sim::ucode::Generation::Tolvar;
    case Family::CalvexB: return sim::ucode::Generation::CalvexB;
    case Family::CalvexC: return sim::ucode::Generation::CalvexC;
    case Family::Brisel: return sim::ucode::Generation::Brisel;
    default: return sim::ucode::Generation::CalvexA;
  }
}

struct Scene {
  std::vector<RateWatch::Second> seconds;
  // {model's air time in the window (µs), MIB_TRAFFIC_LOAD} of each 5-s window the driver
  // closed, with the second at which it changed.
  struct Load {
    double t = 0;
    ULONG load = 0;
  };
  std::vector<Load> loads;
};

void Print(const char* family, const Scene& scene) {
  std::printf("%s:    t  distance  level    SNR  entry 0          delivered/attempted  MSDU/s  best (MSDU/s)\n", family);
  for (const auto& s : scene.seconds)
    std::printf("%s: %4.0f  %6.1f m  %5.1f  %5.1f  %-16s %7llu/%-7llu  %6llu  %s (%.0f)\n", family, s.t, s.distance,
                s.level, s.snr, s.hasTable ? sim::air::RateText(s.entry0).c_str() : "-",
                static_cast<unsigned long long>(s.delivered), static_cast<unsigned long long>(s.attempts),
                static_cast<unsigned long long>(s.msdus), sim::air::RateText(s.best).c_str(), s.bestMsdus);
}

Scene RunScene(AssociatedStack& s, Family family) {
  Scene scene;
  sim::air::LinkModel link(58);
  link.SetDistance(AssociatedStack::kBssid, sim::ucode::DistancePlan::kNear);
  link.SetContention(sim::ucode::ContentionOf(s.microcode().commands()));
  link.Attach(s.medium());
  s.SetRateTable(sim::ucode::TableOf(s.microcode().commands(), GenerationOf(family)));
  s.SetLink(&link);
  RateWatch watch(link, s.microcode().commands(), s.ap(), kMpdu);
  watch.Take(0);

  DataFrameSpec frame;
  frame.sa = s.own();
  frame.qos = true;
  frame.payload = Ipv4Payload({10, 0, 0, 9}, kPayload);
  // Saturated: every millisecond the lists outstanding are topped up to 24.
  SendSpec spec;
  spec.frame = DataFrame(frame);
  auto busy = [&](uint64_t ms) {
    for (uint64_t i = 0; i < ms; i++) {
      const uint64_t outstanding = s.host().sends_outstanding();
      if (outstanding < kOutstanding) {
        spec.lists = static_cast<unsigned>(kOutstanding - outstanding);
        s.host().Send(spec);
      }
      AssociatedStack::Run(1);
    }
  };

  ULONG lastLoad = mibOrdTblGet(s.lower()->mib->ordTable, MIB_TRAFFIC_LOAD);
  for (int tenth = 0; tenth < 600; tenth++) {
    const int level = watch.Place(tenth / 10.0);
    s.receiver().SetLevel(AssociatedStack::kBssid, level);
    s.microcode().SendNotification(kStatisticsNotification,
                                   sim::ucode::LinkStatistics(level, sim::air::Medium::kNoiseFloorDbm, s.channel(),
                                                              sim::air::TransmitModel::ClockUs()));
    busy(100);
    if (tenth % 10 == 9) {
      scene.seconds.push_back(watch.Take((tenth + 1) / 10.0));
      s.medium().ClearCapture();
      const ULONG load = mibOrdTblGet(s.lower()->mib->ordTable, MIB_TRAFFIC_LOAD);
      if (load != lastLoad) scene.loads.push_back({(tenth + 1) / 10.0, load});
      lastLoad = load;
    }
  }
  s.SetLink(nullptr);
  s.SetRateTable(nullptr);
  s.medium().SetLoss(nullptr);
  return scene;
}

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
