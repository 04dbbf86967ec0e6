/*
 * Decides whether a frame gets through from the distance to its receiver and its rate word, and
 * supplies the timing sums for an exchange. SetDistance registers a peer; the distance gives a
 * level, then an SNR, then a delivery probability, against which Draw throws a seeded random
 * number. Attach connects Draw to the medium as its loss rule. The free functions decode rate
 * words and keep no state, while links, counts, random generator and air time share one mutex.
 */
#include "sim/air/link_model.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include "sim/air/medium.h"

namespace sim::air {
namespace {

constexpr uint32_t kHt = 0x100, kShortGi = 0x2000;

bool Wide(uint32_t rate) { return ((rate >> 11) & 3) == 1; }
// The code is the rate in units of 100 kbit/s, so 55 is 5.5 Mbit/s. Test for HT first: MCS 10 and
// MCS 20 have the same low byte as two of these codes.
bool IsCckCode(uint8_t code) { return code == 10 || code == 20 || code == 55 || code == 110; }

// OFDM rate codes with their Mbit/s and minimum sensitivity (dBm).
struct OfdmRow {
  uint8_t code;
  uint8_t mbps;
  int8_t sensitivity;
};
constexpr OfdmRow kOfdm[] = {{13, 6, -82}, {15, 9, -81}, {5, 12, -79}, {7, 18, -77},
                             {9, 24, -74},  {11, 36, -70}, {1, 48, -66}, {3, 54, -65}};
// HT MCS 0-7 of one stream at 20 MHz, long guard interval.
constexpr double kHtMbps20[8] = {6.5, 13, 19.5, 26, 39, 52, 58.5, 65};
constexpr int kHtSensitivity20[8] = {-82, -79, -77, -74, -70, -66, -65, -64};

const OfdmRow* OfdmOf(uint8_t code) {
  for (const OfdmRow& r : kOfdm)
    if (r.code == code) return &r;
  return nullptr;
}

// Minimum sensitivity (dBm) of a rate word; 0 for none.
double SensitivityDbm(uint32_t rate) {
  const uint8_t code = static_cast<uint8_t>(rate & 0xFF);
  if (rate & kHt) {
    const uint32_t mcs = rate & 0x7F;
    if (mcs == 32) return -82 + 3;
    if (mcs > 23) return 0;
    // Each extra stream adds 3 dB, as does 40 MHz: MCS 9 on a wide channel needs -79 + 3 + 3 = -73
    // dBm.
    return kHtSensitivity20[mcs % 8] + 3.0 * (mcs / 8) + (Wide(rate) ? 3.0 : 0.0);
  }
  if (IsCckCode(code)) return code <= 20 ? -80 : -76;
  if (const OfdmRow* r = OfdmOf(code)) return r->sensitivity;
  return 0;
}

}  // namespace

double RateMbps(uint32_t rate) {
  const uint8_t code = static_cast<uint8_t>(rate & 0xFF);
  if (rate & kHt) {
    const uint32_t mcs = rate & 0x7F;
    if (mcs == 32) return (rate & kShortGi) ? 6.7 : 6.0;
    if (mcs > 23) return 0;
    // MCS 15 at 40 MHz with the short guard interval: 65 * 2 = 130, then 270 for the width, then
    // 300 Mbit/s.
    double mbps = kHtMbps20[mcs % 8] * (mcs / 8 + 1);
    if (Wide(rate)) mbps = mbps * 135.0 / 65.0;
    if (rate & kShortGi) mbps = mbps * 10.0 / 9.0;
    return mbps;
  }
  if (IsCckCode(code)) return code / 10.0;
  if (const OfdmRow* r = OfdmOf(code)) return r->mbps;
  return 0;
}

double RequiredSnrDb(uint32_t rate) {
  const double s = SensitivityDbm(rate);
  // Sensitivity 0 marks an unknown rate; 1000 dB puts it out of reach, so its delivery probability
  // is practically zero.
  return s == 0 ? 1000 : s - Medium::kNoiseFloorDbm;
}

std::string RateText(uint32_t rate) {
  char t[40];
  const uint8_t code = static_cast<uint8_t>(rate & 0xFF);
  if (rate & kHt) {
    std::snprintf(t, sizeof(t), "MCS %u%s%s", rate & 0x7F, Wide(rate) ? " 40" : "", (rate & kShortGi) ? " SGI" : "");
  } else if (IsCckCode(code)) {
    std::snprintf(t, sizeof(t), code == 55 ? "CCK %.1f" : "CCK %.0f", code / 10.0);
  } else if (OfdmOf(code)) {
    std::snprintf(t, sizeof(t), "OFDM %u", OfdmOf(code)->mbps);
  } else {
    std::snprintf(t, sizeof(t), "0x%X", rate);
  }
  return t;
}

// The order matters to BestRate, which keeps the earlier of two equal rates. Streams are clamped
// to 0 to 3, and 0 yields no HT rates.
std::vector<uint32_t> RatesOf(bool legacy, int streams, bool wide, bool shortGi) {
  std::vector<uint32_t> r;
  if (legacy) {
    for (uint32_t code : {10u, 20u, 55u, 110u}) r.push_back(code | 0x200);
    for (const OfdmRow& o : kOfdm) r.push_back(o.code);
  }
  for (int w = 0; w <= (wide ? 1 : 0); w++)
    for (uint32_t mcs = 0; mcs < 8u * static_cast<uint32_t>(std::clamp(streams, 0, 3)); mcs++) {
      const uint32_t base = kHt | mcs | (w ? 0x800u : 0u);
      r.push_back(base);
      if (shortGi) r.push_back(base | kShortGi);
    }
  return r;
}

uint32_t ExchangeUs(uint32_t rate, size_t bytes, uint16_t channel) {
  return FrameAirTimeUs(rate, bytes) + SifsUs(channel) + AckAirTimeUs(rate);
}

// The fixed part is 10 µs for CCK and 16 µs otherwise. An OFDM frame with AIFSN 2 and 9 µs slots
// waits 18 + 16 = 34 µs.
uint32_t InterFrameUs(uint32_t rate, const Contention& c) {
  return c.aifsn * c.slotUs + ((!(rate & kHt) && IsCckCode(static_cast<uint8_t>(rate & 0xFF))) ? 10 : 16);
}

// Attempt 0 is the first try. With cwMin 15, a high enough cwMax and 9 µs slots, attempt 2 has a
// window of 63 and a mean of 283 µs, rounded down.
uint32_t MeanBackoffUs(uint32_t attempt, const Contention& c) {
  uint32_t cw = c.cwMin;
  for (uint32_t n = 0; n < attempt && 2 * cw + 1 <= c.cwMax; n++) cw = 2 * cw + 1;
  return cw * c.slotUs / 2;
}

LinkModel::LinkModel(uint64_t seed) : LinkModel(seed, Params{}) {}

LinkModel::LinkModel(uint64_t seed, const Params& params) : params_(params), rng_(seed) {}

// This is what brings a peer under the model; frames to others are not drawn. Moving a known peer
// keeps its counts.
void LinkModel::SetDistance(const Mac& peer, double meters) {
  std::lock_guard<std::mutex> g(mu_);
  links_[peer].meters = std::max(meters, 1.0);
}

bool LinkModel::Has(const Mac& peer) {
  std::lock_guard<std::mutex> g(mu_);
  return links_.count(peer) != 0;
}

double LinkModel::Distance(const Mac& peer) {
  std::lock_guard<std::mutex> g(mu_);
  auto it = links_.find(peer);
  return it == links_.end() ? 0 : it->second.meters;
}

// An unknown peer has distance 0 and is therefore treated as being at 1 m, where the logarithm is
// 0.
double LinkModel::LevelDbm(const Mac& peer) {
  const double d = std::max(Distance(peer), 1.0);
  return params_.txPowerDbm - (params_.lossAt1mDb + 10 * params_.exponent * std::log10(d));
}

double LinkModel::SnrDb(const Mac& peer) { return LevelDbm(peer) - params_.noiseFloorDbm; }

// A logistic curve: one half at exactly the required SNR, and about 0.73 one slopeDb above it.
double LinkModel::DeliveryProbability(uint32_t rate, double snrDb) const {
  const double x = (snrDb - RequiredSnrDb(rate)) / params_.slopeDb;
  return 1.0 / (1.0 + std::exp(-x));
}

// Returns true when the frame is delivered. Unknown rates and unregistered peers pass without
// using up a random number, so they do not shift later draws.
bool LinkModel::Draw(const Mac& peer, uint32_t rate, bool retry) {
  // A word that is no rate the model knows is not drawn (nor counted).
  if (RateMbps(rate) == 0) return true;
  double snr = 0;
  {
    std::lock_guard<std::mutex> g(mu_);
    if (!links_.count(peer)) return true;
  }
  // Called with the lock released, because SnrDb reaches Distance, which takes the same
  // non-recursive mutex.
  snr = SnrDb(peer);
  const double p = DeliveryProbability(rate, snr);
  std::lock_guard<std::mutex> g(mu_);
  Link& l = links_[peer];
  const bool through = std::uniform_real_distribution<double>(0.0, 1.0)(rng_) < p;
  for (Counts* c : {&l.counts, &l.byRate[rate]}) {
    c->attempts++;
    if (through) c->delivered++;
    if (!retry) c->firsts++;
  }
  return through;
}

// Weighs speed against delivery: 54 Mbit/s at 0.5 gives 27 and loses to 36 at 0.9, which gives
// 32.4. An empty list returns 0.
uint32_t LinkModel::BestRate(double snrDb, const std::vector<uint32_t>& rates, double slopeDb) {
  uint32_t best = 0;
  double goodput = -1;
  for (uint32_t r : rates) {
    const double p = 1.0 / (1.0 + std::exp(-(snrDb - RequiredSnrDb(r)) / slopeDb));
    const double g = RateMbps(r) * p;
    if (g > goodput) {
      goodput = g;
      best = r;
    }
  }
  return best;
}

uint32_t LinkModel::BestRate(const Mac& peer, const std::vector<uint32_t>& rates) {
  return BestRate(SnrDb(peer), rates, params_.slopeDb);
}

void LinkModel::SetContention(ContentionSource source) {
  std::lock_guard<std::mutex> g(mu_);
  contention_ = std::move(source);
}

Contention LinkModel::ContentionOf(const std::vector<uint8_t>& frame) {
  ContentionSource source;
  {
    std::lock_guard<std::mutex> g(mu_);
    source = contention_;
  }
  // The source runs on a copy outside the lock, so it may call back into the model without
  // deadlock.
  return source ? source(frame) : Contention{};
}

void LinkModel::Attach(Medium& medium) {
  // The hook returns true for a lost frame, the reverse of Draw. Group-addressed frames and those
  // too short to hold address 1 are never lost. It captures this, so the model must outlive the
  // medium's use of it.
  medium.SetLoss([this](uint16_t, uint32_t rate, const std::vector<uint8_t>& frame) {
    if (frame.size() < 10 || (frame[4] & 1)) return false;
    Mac a1{};
    std::copy(frame.begin() + 4, frame.begin() + 10, a1.begin());
    return !Draw(a1, rate, (frame[1] & 0x08) != 0);
  });
}

LinkModel::Counts LinkModel::CountsOf(const Mac& peer) {
  std::lock_guard<std::mutex> g(mu_);
  auto it = links_.find(peer);
  return it == links_.end() ? Counts{} : it->second.counts;
}

std::map<uint32_t, LinkModel::Counts> LinkModel::RateCountsOf(const Mac& peer) {
  std::lock_guard<std::mutex> g(mu_);
  auto it = links_.find(peer);
  return it == links_.end() ? std::map<uint32_t, Counts>{} : it->second.byRate;
}

// Draw adds nothing to this total; callers must report the air time themselves.
void LinkModel::Count(uint64_t airUs) {
  std::lock_guard<std::mutex> g(mu_);
  airUs_ += airUs;
}

uint64_t LinkModel::AirTimeUs() {
  std::lock_guard<std::mutex> g(mu_);
  return airUs_;
}

}  // namespace sim::air
