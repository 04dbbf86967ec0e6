// Per-frame rates of MAC type 0 on the air, the whole stack: the Brisel driver picks each
// frame's rate code and the microcode falls back from it down the chain of the last
// rate-scaling table (command 71), every attempt drawn by the link model
// (tests/e2e/tests/rates_scene.h); and the tables the driver sends for peers of CCK rates
// only, OFDM rates only (5 GHz) and both, as the microcode's model decoded them.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "tests/e2e/tests/rates_scene.h"
#include "win_driver/framework/mib_tables.h"
#include "win_driver/lower_mac/core/mtpt.h"

namespace e2e {
namespace {

using namespace rates;

// The driver's calculator of the AP at the end of a second: the rate word it last chose,
// its current rate index and each window's success ratio (1/12,800; -1 empty).
struct Calculator {
  bool found = false;
  ULONG word = 0;
  UCHAR index = 0xFF;
  std::array<LONG, kTptWindows> ratio{};
};

Calculator CalculatorOf(AssociatedStack& stack) {
  Calculator c;
  Mib* mib = stack.lower()->mib;
  MibLockRequest request{};
  request.staTable = mib->staTable;
  imibAquireTblLock(mib, &request, 1, "test");
  void* record = nullptr;
  void* field = nullptr;
  if (mibStaTblGet(mib->staTable, AssociatedStack::kBssid.data(), 1, &record) == NDIS_STATUS_SUCCESS && record &&
      mibStaTblGetFld(mib->staTable, kMmacStaFieldTpt, record, &field) == NDIS_STATUS_SUCCESS && field) {
    if (const PeerTptCalculator* t = *static_cast<PeerTptCalculator* const*>(field)) {
      c.found = true;
      c.word = t->lastRateWord;
      c.index = t->rateIndex;
      for (ULONG i = 0; i < kTptWindows; i++) c.ratio[i] = t->windows[i].ratio;
    }
  }
  imibReleaseTblLock(mib, &request, 1, "test");
  return c;
}

// "54 100%  48 97%": the fastest `most` windows holding samples.
std::string WindowsText(const Calculator& c, int most = 5) {
  static constexpr const char* kNames[kTptWindows] = {"6", "9", "12", "18", "24", "36", "48", "54", "1", "2", "5.5", "11"};
  static constexpr uint8_t kByMbps[kTptWindows] = {7, 6, 5, 4, 3, 2, 11, 1, 0, 10, 9, 8};
  std::string t;
  for (uint8_t i : kByMbps) {
    if (c.ratio[i] < 0 || most-- <= 0) continue;
    char one[16];
    std::snprintf(one, sizeof(one), "%s%s %ld%%", t.empty() ? "" : "  ", kNames[i], static_cast<long>(c.ratio[i] / 128));
    t += one;
  }
  return t.empty() ? "-" : t;
}

void PrintBrisel(const Scene& scene, const std::vector<Calculator>& driver) {
  std::printf("brisel:    t  distance  level    SNR  chosen    delivered per rate             word    windows"
              "                          MSDU/s  best (MSDU/s)\n");
  for (size_t n = 0; n < scene.seconds.size(); n++) {
    const RateWatch::Second& s = scene.seconds[n];
    const Calculator c = n < driver.size() ? driver[n] : Calculator{};
    std::printf("brisel: %4.0f  %6.1f m  %5.1f  %5.1f  %-9s %-30s 0x%04lX  %-32s %6llu  %s (%.0f)\n", s.t, s.distance,
                s.level, s.snr, s.chosen ? sim::air::RateText(s.chosen).c_str() : "-",
                sim::ucode::RatiosText(s.rates, 3).c_str(), static_cast<unsigned long>(c.word), WindowsText(c).c_str(),
                static_cast<unsigned long long>(s.msdus), sim::air::RateText(s.best).c_str(), s.bestMsdus);
  }
}

StackOptions Brisel() {
  StackOptions o;
  o.family = Family::Brisel;
  o.keep_records = false;
  o.registry = [](platform::ndis::ConfigStore& r) { NeverCopySends(r); };
  return o;
}

TEST(RatesBriselAir, TheRateFollowsThePeerAndTheThroughputTheModelsBest) {
  {
    AssociatedStack s(Brisel());
    ASSERT_TRUE(s.ok()) << s.error();
    ASSERT_EQ(s.host().Restart(), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(s.Associate(), NDIS_STATUS_SUCCESS);
    std::vector<Calculator> driver;
    const Scene scene = RunScene(s, Family::Brisel, [&] { driver.push_back(CalculatorOf(s)); });
    PrintBrisel(scene, driver);
    ASSERT_EQ(scene.seconds.size(), 60u);
    ASSERT_EQ(driver.size(), 60u);

    // The rate frames started at over the last 5 s of each steady stretch: it falls far
    // away and climbs back.
    const auto steady = sim::ucode::DistancePlan::Steady();
    std::vector<double> chosen;
    for (const auto& [from, to] : steady) {
      double sum = 0;
      int n = 0;
      for (const auto& sec : scene.seconds)
        if (sec.t > to - 5 && sec.t <= to && sec.chosen) sum += sim::air::RateMbps(sec.chosen), n++;
      ASSERT_GT(n, 0) << "no frame in the stretch ending at " << to;
      chosen.push_back(sum / n);
    }
    EXPECT_LT(chosen[1], chosen[0]) << "near " << chosen[0] << " Mbit/s, far " << chosen[1];
    // The driver's calculator chose from a window with samples at the end of each stretch.
    for (const auto& [from, to] : steady) {
      const Calculator& c = driver[static_cast<size_t>(to) - 1];
      ASSERT_TRUE(c.found);
      ASSERT_LT(c.index, kTptWindows);
      EXPECT_GE(c.ratio[c.index], 0) << "stretch ending at " << to;
      EXPECT_EQ(c.word & 0xFF, sim::ucode::kLegacyRateCodes[c.index]);
    }
    EXPECT_GT(chosen[2], chosen[1]) << "far " << chosen[1] << " Mbit/s, back " << chosen[2];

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
    // Brisel's microcode took the table as tables 0 and 1.
    EXPECT_EQ(s.microcode().commands().RateScaleTables().size(), 2u);
  }
  EXPECT_TRUE(platform::ndis::Violations().empty());
}

// Next index of each rate index (6-54 Mbit/s OFDM, 1-11 CCK) in the tables sent for a
// peer of each kind.
using Nexts = std::array<uint8_t, 12>;
enum class Aired { Any, Cck, Ofdm };
struct PeerCase {
  const char* name;
  uint16_t channel;
  std::vector<uint8_t> rates;  // empty: the band's
  Nexts next;
  Aired aired;
};
void PrintTo(const PeerCase& c, std::ostream* os) { *os << c.name; }

class RatesBriselTables : public ::testing::TestWithParam<PeerCase> {};

TEST_P(RatesBriselTables, ThePeersRatesChooseTheFallBacks) {
  const PeerCase& c = GetParam();
  {
    StackOptions o = Brisel();
    o.ap_channel = c.channel;
    o.ap_rates = c.rates;
    AssociatedStack s(o);
    ASSERT_TRUE(s.ok()) << s.error();
    ASSERT_EQ(s.host().Restart(), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(s.Associate(), NDIS_STATUS_SUCCESS);
    DataFrameSpec frame;
    frame.sa = s.own();
    frame.payload = Ipv4Payload({10, 0, 0, 9}, 200);
    SendSpec spec;
    spec.frame = DataFrame(frame);
    spec.lists = 8;
    s.host().Send(spec);
    AssociatedStack::Run(200);

    // The last choice went down twice, as table 0 and then table 1, the same entries.
    const auto& sent = s.microcode().commands().RateScaleCommands();
    ASSERT_GE(sent.size(), 2u);
    const sim::ucode::RateScale& zero = sent[sent.size() - 2];
    const sim::ucode::RateScale& one = sent.back();
    EXPECT_EQ(zero.table, 0);
    EXPECT_EQ(one.table, 1);
    for (size_t i = 0; i < 12; i++) {
      SCOPED_TRACE(i);
      EXPECT_EQ(one.entries[i].next, c.next[i]);
      EXPECT_EQ(zero.entries[i].next, one.entries[i].next);
      EXPECT_EQ(one.entries[i].rate, sim::ucode::kLegacyRateCodes[i]);
      EXPECT_EQ(one.entries[i].tries, 1);  // "tlcRetryPerRate"
      EXPECT_EQ(zero.entries[i].tries, one.entries[i].tries);
    }
    // The data frames to the AP went at rates of the peer's kind.
    int data = 0;
    for (const sim::air::CapturedFrame& f : s.medium().Capture()) {
      if (f.bytes.size() < 24 || ((f.bytes[0] >> 2) & 3) != 2 ||
          !std::equal(AssociatedStack::kBssid.begin(), AssociatedStack::kBssid.end(), f.bytes.begin() + 4))
        continue;
      const uint8_t code = static_cast<uint8_t>(f.rate);
      const bool cck = code == 10 || code == 20 || code == 55 || code == 110;
      if (c.aired == Aired::Cck) {
        EXPECT_TRUE(cck) << "rate code " << int{code};
      } else if (c.aired == Aired::Ofdm) {
        EXPECT_FALSE(cck) << "rate code " << int{code};
      }
      data++;
    }
    EXPECT_GT(data, 0);
  }
  EXPECT_TRUE(platform::ndis::Violations().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Peers, RatesBriselTables,
    ::testing::Values(
        // 2.4 GHz, OFDM and CCK: 6 Mbit/s falls to 2, 1 to itself.
        PeerCase{"Mixed", 0, {}, {9, 0, 1, 2, 3, 4, 5, 6, 8, 8, 9, 10}, Aired::Any},
        // 2.4 GHz, CCK only: every OFDM entry falls to 1 Mbit/s.
        PeerCase{"CckOnly", 0, {0x82, 0x84, 0x8B, 0x96}, {8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 9, 10}, Aired::Cck},
        // 5 GHz: 6 Mbit/s falls to itself, the CCK entries to 6.
        PeerCase{"Ofdm5Ghz", 36, {}, {0, 0, 1, 2, 3, 4, 5, 6, 0, 0, 0, 0}, Aired::Ofdm}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace e2e
