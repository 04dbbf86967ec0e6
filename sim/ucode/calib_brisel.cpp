/*
 * Models a radio with hidden calibration values and scores what a driver derives for them. Spread
 * makes a repeatable truth from a seed; Filter, Dc and Tx turn it and the given settings into
 * pairs of signed 24-bit measurements scaled by the integration length. The residual methods
 * compare calibration bytes with the values the truth implies and return the largest error, or -1
 * for short data. Dc and DcCode rest on the same linear formula and must change together.
 */
#include "sim/ucode/calib_brisel.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace sim::ucode {
namespace {

constexpr int32_t kMax24 = 0x7FFFFF, kMin24 = -0x800000;
// The filter's target ratio: the target level is the reference × 128 / 3406.
constexpr double kFilterTargetRatio = 128.0 / 3406.0;
constexpr double kFilterStepRatio = 1.26;  // level ratio between neighbouring codes
constexpr uint32_t kFilterIntegration = 8000, kTxIntegration = 40000;

int32_t Clamp24(double v) {
  if (v > kMax24) return kMax24;
  if (v < kMin24) return kMin24;
  return static_cast<int32_t>(std::lround(v));
}

// x / 128 rounded half away from zero, in the radio's own arithmetic.
int RoundHalfAway(double x) { return static_cast<int>(x < 0 ? -std::floor(-x + 0.5) : std::floor(x + 0.5)); }

uint32_t Next(uint32_t& s) {
  s = s * 1103515245u + 12345u;
  return (s >> 16) & 0x7FFF;
}
int Pick(uint32_t& s, int lo, int hi) { return lo + static_cast<int>(Next(s) % static_cast<uint32_t>(hi - lo + 1)); }

int16_t Word16(const std::vector<uint8_t>& d, size_t at) {
  return static_cast<int16_t>(d[at] | d[at + 1] << 8);
}

}  // namespace

// Each Pick advances the shared state s, so adding, dropping or reordering a draw changes the
// values drawn after it for a given seed.
BriselTruth BriselTruth::Spread(uint32_t seed) {
  BriselTruth t;
  uint32_t s = seed * 2654435761u + 1;
  t.filterCode = Pick(s, 3, 28);
  static constexpr double kStage2Slopes[] = {2.0, 0.5, 1.5, 0.75, 0.25};
  for (int b = 0; b < 2; b++) {
    for (int c = 0; c < 2; c++) t.digital[b][c] = Pick(s, -20, 20);
    for (int p = 0; p < 2; p++)
      for (int c = 0; c < 2; c++) {
        const int slope1 = Pick(s, 8, 20) * (Pick(s, 0, 3) == 0 ? -1 : 1);
        // Offsets a quarter code off a whole code, away from the rounding edge.
        t.s1Slope[b][p][c] = slope1;
        // For slope 8 and a pick of 5 the offset is 42, the ratio 5.25 and the code DcCode expects
        // 128 - 5 = 123.
        t.s1Offset[b][p][c] = slope1 * Pick(s, -25, 25) + slope1 / 4;
        const double slope2 = kStage2Slopes[(b * 4 + p * 2 + c + seed) % 5];
        t.s2Slope[b][p][c] = slope2;
        t.s2Offset[b][p][c] = static_cast<int32_t>(std::lround(slope2 * Pick(s, -20, 20)));
      }
  }
  for (int g = 0; g < kBriselTxGroups; g++) {
    t.txA[g] = Pick(s, -30, 30);
    t.txB[g] = Pick(s, 100, 156);
  }
  return t;
}

std::pair<int32_t, int32_t> BriselRadio::Filter(bool reference, int code, uint32_t integration) const {
  // Without a level table the level falls by the factor 1.26 per code step and meets the target at
  // truth_.filterCode; a table replaces that curve.
  double level = truth_.filterReference;
  if (!reference) {
    if (truth_.filterLevels)
      level = (*truth_.filterLevels)[code & 31];
    else
      level = truth_.filterReference * kFilterTargetRatio * std::pow(kFilterStepRatio, truth_.filterCode - code);
  }
  level = level * integration / kFilterIntegration;
  // Both parts negative, five eighths in A.
  const int32_t a = Clamp24(-level * 5 / 8);
  // The second part is the remainder, so rounding in the first is made up for: level 1000 gives
  // -625 and -375.
  return {a, Clamp24(-level - a)};
}

int BriselRadio::GainEntry(uint16_t reg80, uint16_t reg77) {
  static constexpr struct {
    uint16_t r80, r77;
  } kEntries[8] = {{0, 0}, {208, 2}, {208, 4}, {208, 8}, {16, 129}, {16, 130}, {16, 132}, {16, 136}};
  for (int e = 1; e < 8; e++)
    if (kEntries[e].r80 == reg80 && kEntries[e].r77 == reg77) return e;
  return 0;
}

std::pair<int32_t, int32_t> BriselRadio::Dc(int band, int path, int stage, int gainEntry, int dacI, int dacQ,
                                            uint32_t integration) const {
  band &= 1;
  path &= 1;
  double v[2];
  const int dac[2] = {dacI, dacQ};
  for (int c = 0; c < 2; c++) {
    if (stage == 0) {
      // The extra 40 is under half of 128, so dividing by 128 and rounding recovers the digital
      // value: 5 gives 680, or 5.31.
      v[c] = truth_.digital[band][c] * 128.0 + 40;
    } else if (stage == 1) {
      v[c] = truth_.s1Offset[band][path][c] + truth_.s1Slope[band][path][c] * static_cast<double>(dac[c] - 128);
    } else {
      // The gain halves with each entry, from 64 at entry 1 to 1 at entry 7; entry 0 counts as 7.
      const double gain = std::ldexp(1.0, 7 - (gainEntry ? gainEntry : 7));
      v[c] = gain * (truth_.s2Offset[band][path][c] + truth_.s2Slope[band][path][c] * (dac[c] - 128));
    }
  }
  // Raw = value × integration / 128, rounded away from zero so that the driver's truncating
  // scaling gives the value back.
  auto raw = [&](double x) {
    // For value 3 and integration 200, 4.69 becomes 5, and 5 × 128 / 200 truncates to 3; a raw 4
    // would come back as 2.
    const double r = std::ceil(std::fabs(std::round(x)) * integration / 128.0);
    return Clamp24(x < 0 ? -r : r);
  };
  return {raw(v[0]), raw(v[1])};
}

std::pair<int32_t, int32_t> BriselRadio::Tx(int group, int kind, int16_t a, int16_t b, uint32_t integration) const {
  if (group < 0 || group >= kBriselTxGroups) group = 0;
  // Kinds up to 2 depend on a, the others on b. Kinds 1 and 2, like 3 and 4, have opposite signs,
  // so their levels are equal where the setting matches the truth.
  const double off = kind <= 2 ? a - truth_.txA[group] : b - truth_.txB[group];
  const double sign = (kind == 1 || kind == 3) ? 1 : -1;
  const double level = (truth_.txBase + sign * truth_.txSlope / 2.0 * off) * integration / kTxIntegration;
  const double angle = 0.3 + 0.2 * group;
  return {Clamp24(level * std::cos(angle)), Clamp24(level * std::sin(angle))};
}

int BriselRadio::Group(int channel) {
  switch (channel) {
    case 196: return 1;
    case 48: return 2;
    case 116: return 3;
    case 149: return 4;
    default: return 0;
  }
}

int BriselRadio::DcCode(int band, int path, int stage, int channel) const {
  const double offset = stage == 1 ? truth_.s1Offset[band][path][channel] : truth_.s2Offset[band][path][channel];
  const double slope = stage == 1 ? truth_.s1Slope[band][path][channel] : truth_.s2Slope[band][path][channel];
  // A zero slope has no balancing code, so the midpoint stands. Otherwise the result is the whole
  // code nearest to where offset + slope × (code - 128) is zero.
  if (slope == 0) return 128;
  return 128 - RoundHalfAway(offset / slope);
}

int BriselRadio::FilterResidual(const std::vector<uint8_t>& data) const {
  if (data.size() < 2) return -1;
  return std::abs(Word16(data, 0) - 128 - truth_.filterCode);
}

int BriselRadio::DcResidual(const std::vector<uint8_t>& data, int lastBand, int firstBand) const {
  if (data.size() < 72) return -1;
  // Per half: stage 2 at 0, stage 1 at 10 (data offsets), each {path 0 I, path 1 I, path 0
  // Q, path 1 Q}; the second half 36 bytes on.
  int worst = 0;
  for (int half = 0; half < 2; half++) {
    const int band = half == 0 ? lastBand : firstBand;
    // A negative band leaves its half out of the score, so two negative bands give 0.
    if (band < 0) continue;
    for (int stage = 1; stage <= 2; stage++)
      for (int k = 0; k < 4; k++) {
        // In the second half, stage 1 with k = 3 reads offset 36 + 10 + 6 = 52, which is path 1,
        // Q.
        const size_t at = 36u * half + (stage == 2 ? 0u : 10u) + 2u * k;
        const int path = k & 1, channel = k >> 1;
        worst = std::max(worst, std::abs(Word16(data, at) - DcCode(band, path, stage, channel)));
      }
  }
  return worst;
}

int BriselRadio::TxIqResidual(const std::vector<uint8_t>& data) const {
  if (data.size() < 4u * kBriselTxGroups) return -1;
  int worst = 0;
  for (int g = 0; g < kBriselTxGroups; g++) {
    worst = std::max(worst, std::abs(Word16(data, 4u * g) - truth_.txA[g]));
    worst = std::max(worst, std::abs(Word16(data, 4u * g + 2) - truth_.txB[g]));
  }
  return worst;
}

}  // namespace sim::ucode
