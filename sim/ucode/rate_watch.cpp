/*
 * Moves a peer along a timed distance plan and compares, interval by interval, what the link
 * delivered with what its model predicts. A caller sets the distance with Place, lets traffic run
 * and closes the interval with Take, which subtracts the counter values saved by the previous
 * Take. Candidate rates grow out of the tables seen so far, and the best of them is priced by
 * ExpectedMsdusPerSecond.
 */
#include "sim/ucode/rate_watch.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace sim::ucode {
namespace {

constexpr uint32_t kHt = 0x100, kShortGi = 0x2000;

}  // namespace

double DistancePlan::At(double s) {
  if (s < 12) return kNear;
  // At 18 s the peer is halfway out: 5 + 55 * 6 / 12 = 32.5 m.
  if (s < 24) return kNear + (kFar - kNear) * (s - 12) / 12;
  if (s < 36) return kFar;
  if (s < 48) return kFar - (kFar - kNear) * (s - 36) / 12;
  return kNear;
}

std::vector<std::pair<double, double>> DistancePlan::Steady() { return {{0, 12}, {24, 36}, {48, 60}}; }

double ExpectedMsdusPerSecond(const air::LinkModel& link, uint32_t rate, double snrDb, size_t mpduBytes,
                              uint16_t channel, const air::Contention& access) {
  const double p = link.DeliveryProbability(rate, snrDb);
  // A rate that hardly ever gets through counts as none, which also keeps the division below away
  // from zero.
  if (p < 1e-6) return 0;
  const double attempt = air::MeanBackoffUs(0, access) + air::ExchangeUs(rate, mpduBytes, channel);
  // Attempts until success average 1 / p, so p = 0.5 charges two backoffs and exchanges but one
  // inter-frame space.
  return 1e6 / (air::InterFrameUs(rate, access) + attempt / p);
}

RateWatch::RateWatch(air::LinkModel& link, const CommandModel& commands, air::AccessPoint& ap, size_t mpduBytes)
    : link_(link), commands_(commands), ap_(ap), peer_(ap.Address()), mpduBytes_(mpduBytes) {}

int RateWatch::Place(double seconds) {
  link_.SetDistance(peer_, DistancePlan::At(seconds));
  return static_cast<int>(std::lround(link_.LevelDbm(peer_)));
}

std::vector<uint32_t> RateWatch::Candidates() const {
  // Until a table has shown an HT rate, zero streams are passed.
  return air::RatesOf(true, ht_ ? streams_ : 0, wide_, shortGi_);
}

RateWatch::Second RateWatch::Take(double seconds) {
  Second s;
  s.t = seconds;
  s.distance = link_.Distance(peer_);
  s.level = link_.LevelDbm(peer_);
  s.snr = link_.SnrDb(peer_);
  // The AP's station: the one whose address is the peer's.
  for (const auto& [id, station] : commands_.Stations()) {
    if (station.address != peer_) continue;
    const auto it = commands_.LinkQualityTables().find(id);
    if (it == commands_.LinkQualityTables().end()) break;
    s.hasTable = true;
    s.entry0 = it->second.rates[0];
    for (uint32_t r : it->second.rates) {
      // These flags are set and never cleared, so what Candidates works from can only widen. MCS
      // 12 gives 12 / 8 + 1 = 2 streams, the cap.
      if (r & kHt) ht_ = true;
      if (r & kHt) streams_ = std::max<int>(streams_, std::min<int>((r & 0x7F) / 8 + 1, 2));
      if ((r & kHt) && ((r >> 11) & 3) == 1) wide_ = true;
      if ((r & kHt) && (r & kShortGi)) shortGi_ = true;
    }
    break;
  }
  const air::LinkModel::Counts c = link_.CountsOf(peer_);
  s.attempts = c.attempts - last_.attempts;
  s.delivered = c.delivered - last_.delivered;
  last_ = c;
  const std::map<uint32_t, air::LinkModel::Counts> rates = link_.RateCountsOf(peer_);
  uint64_t most = 0;
  for (const auto& [rate, now] : rates) {
    // A rate seen for the first time starts from zero counts, which the lookup inserts.
    const air::LinkModel::Counts before = lastRates_[rate];
    const air::LinkModel::Counts d{now.attempts - before.attempts, now.delivered - before.delivered,
                                   now.firsts - before.firsts};
    if (d.attempts == 0) continue;
    s.rates[rate] = d;
    // On a tie the lower rate word stays, as the map is in ascending order.
    if (d.firsts > most) most = d.firsts, s.chosen = rate;
  }
  lastRates_ = rates;
  s.msdus = ap_.ForgetMsdus();
  const uint64_t air = link_.AirTimeUs();
  s.airUs = air - lastAir_;
  lastAir_ = air;
  // Must follow the table scan above, which feeds Candidates.
  s.best = air::LinkModel::BestRate(s.snr, Candidates(), link_.params().slopeDb);
  // Best effort's access, as the scene's QoS data of TID 0 gets it.
  std::vector<uint8_t> qosData(26, 0);
  qosData[0] = 0x88;
  s.bestMsdus = ExpectedMsdusPerSecond(link_, s.best, s.snr, mpduBytes_, commands_.Channel(),
                                       link_.ContentionOf(qosData));
  return s;
}

std::string RatiosText(const std::map<uint32_t, air::LinkModel::Counts>& rates, size_t most) {
  std::vector<std::pair<uint32_t, air::LinkModel::Counts>> v(rates.begin(), rates.end());
  // The first sort picks the rates with the most attempts, the second puts the survivors in order
  // of speed.
  std::stable_sort(v.begin(), v.end(), [](const auto& a, const auto& b) { return a.second.attempts > b.second.attempts; });
  if (v.size() > most) v.resize(most);
  std::stable_sort(v.begin(), v.end(),
                   [](const auto& a, const auto& b) { return air::RateMbps(a.first) > air::RateMbps(b.first); });
  std::string t;
  for (const auto& [rate, c] : v) {
    char one[24];
    const double mbps = air::RateMbps(rate);
    // 5.5 keeps its decimal, which rounding would otherwise lose.
    std::snprintf(one, sizeof(one), mbps == 5.5 ? "%s%.1f %.0f%%" : "%s%.0f %.0f%%", t.empty() ? "" : "  ", mbps,
                  c.attempts ? 100.0 * static_cast<double>(c.delivered) / static_cast<double>(c.attempts) : 0.0);
    t += one;
  }
  return t.empty() ? "-" : t;
}

}  // namespace sim::ucode
