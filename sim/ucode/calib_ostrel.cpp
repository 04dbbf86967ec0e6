#include "sim/ucode/calib_ostrel.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace sim::ucode {
namespace {

int32_t Clamp24(double v) {
  const double r = std::llround(v);
  if (r > 8388607) return 8388607;
  if (r < -8388608) return -8388608;
  return static_cast<int32_t>(r);
}
int Sext(uint32_t v, int bits) {
  const uint32_t m = 1u << (bits - 1);
  v &= (1u << bits) - 1;
  return static_cast<int>((v ^ m) - m);
}
int ColumnOf(uint32_t code) {
  for (size_t c = 0; c < kOstrelDcColumnCodes.size(); c++)
    if (static_cast<uint32_t>(kOstrelDcColumnCodes[c]) == (code & 0x3F)) return static_cast<int>(c);
  return -1;
}
// Row bases of the code rows: 2.4 GHz and 5 GHz differ in row 4.
constexpr uint32_t kRowBase24[6] = {0x000, 0x040, 0x080, 0x100, 0x0C0, 0x180};
constexpr uint32_t kRowBase5[6] = {0x000, 0x040, 0x080, 0x100, 0x140, 0x180};
constexpr double kPhaseSlope = 50.0;
constexpr double kCubic = 0.0025;
constexpr double kTxGain = 50000.0 / 30.0;
constexpr double kLeak = 400.0;

}  // namespace

int OstrelSm11(uint16_t code) { return (code & 0x400) ? -static_cast<int>(code & 0x3FF) : static_cast<int>(code & 0x7FF); }
int OstrelSm8(uint8_t code) { return (code & 0x80) ? -static_cast<int>(code & 0x7F) : static_cast<int>(code & 0x7F); }

OstrelTruth OstrelTruth::Spread(uint32_t seed) {
  OstrelTruth t;
  uint32_t x = seed * 2246822519u + 977;
  auto next = [&](int lo, int hi) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return lo + static_cast<int>(x % static_cast<uint32_t>(hi - lo + 1));
  };
  for (int k = 0; k < kOstrelChannels; k++) {
    for (int xy = 0; xy < 2; xy++) {
      t.loA[k][xy] = next(-30, 30);
      t.loB[k][xy] = next(-300, 300) / 100.0;
    }
    t.txPhase[k] = next(-12, 12);
    t.txAmplitude[k] = next(245, 265);
  }
  for (auto& chain : t.dcRow)
    for (auto& ch : chain)
      for (auto& row : ch)
        for (double& v : row) v = next(-400, 400) / 10.0;
  for (auto& chain : t.dcColumn)
    for (auto& ch : chain)
      for (auto& col : ch)
        for (double& v : col) v = next(-200, 200) / 10.0;
  return t;
}

double OstrelRadio::LoNull(int k, int step, int xy) const {
  return truth_.loA[k][xy] + truth_.loB[k][xy] * 1000.0 / kLoGain[step & 7];
}

std::pair<int32_t, int32_t> OstrelRadio::LoMeasure(int k, uint32_t word, int step) const {
  if (k < 0 || k >= kOstrelChannels) return {0, 0};
  const int x = Sext(word, 9), y = Sext(word >> 9, 9);
  return {Clamp24(kLoSlope * (x - LoNull(k, step, 0))), Clamp24(kLoSlope * (y - LoNull(k, step, 1)))};
}

std::pair<int32_t, int32_t> OstrelRadio::TxMeasure(int k, int kind, uint32_t d206, uint32_t d207, uint32_t d208,
                                                   int step) {
  if (k < 0 || k >= kOstrelChannels || kind < 1 || kind > 4) return {0, 0};
  const int phase = Sext(d206, 9);
  const int amplitude = static_cast<int>(d207 & 0x3FF);
  const double ex = Sext(d208, 9) - LoNull(k, step, 0), ey = Sext(d208 >> 9, 9) - LoNull(k, step, 1);
  txLoError_ = std::max(txLoError_, static_cast<int>(std::max(std::lround(std::fabs(ex)), std::lround(std::fabs(ey)))));
  const double base = kTxGain * amplitude + kLeak * (std::fabs(ex) + std::fabs(ey));
  double h = 0;
  if (kind <= 2) {
    const double e = phase - truth_.txPhase[k];
    h = kPhaseSlope * (e + kCubic * e * e * e);
  } else {
    h = kPhaseSlope * (amplitude - truth_.txAmplitude[k]);
  }
  const double m = (kind % 2 == 1) ? base + h : base - h;
  return {Clamp24(m * 0.6), Clamp24(m * 0.8)};
}

void OstrelRadio::OnRadioWrite(uint16_t reg, uint16_t value) {
  if (reg != 0x1B && reg != 0x1C) return;
  const int chain = reg - 0x1B;
  if ((value & 0x600) == 0x400) coarse_[chain][0] = static_cast<uint8_t>(value);
  if ((value & 0x600) == 0x600) coarse_[chain][1] = static_cast<uint8_t>(value);
}

std::pair<double, double> OstrelRadio::DcMean(int chain, int k, uint32_t code, uint16_t fineI, uint16_t fineQ) const {
  chain &= 1;
  if (k < 0 || k >= kOstrelChannels) return {0, 0};
  const int row = static_cast<int>((code >> 6) & 7), column = ColumnOf(code);
  double mean[2];
  const uint16_t fine[2] = {fineI, fineQ};
  for (int iq = 0; iq < 2; iq++) {
    mean[iq] = truth_.dcRow[chain][k][row][iq] + (column >= 0 ? truth_.dcColumn[chain][k][column][iq] : 0.0) +
               kDacGain * OstrelSm11(fine[iq]) + kCoarse * OstrelSm8(coarse_[chain][iq]);
  }
  return {mean[0], mean[1]};
}

int OstrelRadio::LoResidual(const std::vector<uint8_t>& t) const {
  if (t.size() != 80) return -1;
  long worst = 0;
  for (int k = 0; k < kOstrelChannels; k++)
    for (int step = 0; step < 8; step++)
      for (int xy = 0; xy < 2; xy++)
        worst = std::max(worst, std::labs(static_cast<int8_t>(t[k * 16 + step * 2 + xy]) - std::lround(LoNull(k, step, xy))));
  return static_cast<int>(worst);
}

int OstrelRadio::TxIqResidual(const std::vector<uint8_t>& t) const {
  if (t.size() != 20) return -1;
  int worst = 0;
  for (int k = 0; k < kOstrelChannels; k++) {
    const int phase = static_cast<int16_t>(t[4 * k] | t[4 * k + 1] << 8);
    const int amplitude = static_cast<int16_t>(t[4 * k + 2] | t[4 * k + 3] << 8);
    worst = std::max({worst, std::abs(phase - truth_.txPhase[k]), std::abs(amplitude - truth_.txAmplitude[k])});
  }
  return worst;
}

std::pair<double, double> OstrelRadio::DcIdealFine(int chain, int k, int row, uint8_t coarseI, uint8_t coarseQ) const {
  chain &= 1;
  const uint32_t base = (kOstrelDcChannels[k] < 15 ? kRowBase24 : kRowBase5)[row];
  const int r = static_cast<int>(base >> 6);
  const double offI = truth_.dcRow[chain][k][r][0] + truth_.dcColumn[chain][k][10][0] + kCoarse * OstrelSm8(coarseI);
  const double offQ = truth_.dcRow[chain][k][r][1] + truth_.dcColumn[chain][k][10][1] + kCoarse * OstrelSm8(coarseQ);
  return {-offI / kDacGain, -offQ / kDacGain};
}

double OstrelRadio::DcResidual(const std::vector<uint8_t>& t) const {
  if (t.size() != 560) return -1;
  double worst = 0;
  auto u16 = [&](size_t o) { return static_cast<uint16_t>(t[o] | t[o + 1] << 8); };
  for (int p = 0; p < 4; p++) {
    const size_t at = 140u * p;
    const int chain = p & 1;
    const uint8_t cI = static_cast<uint8_t>(u16(at + 4)), cQ = static_cast<uint8_t>(u16(at + 6));
    for (int k = 0; k < kOstrelChannels; k++)
      for (int row = 0; row < 6; row++) {
        const auto ideal = DcIdealFine(chain, k, row, cI, cQ);
        const size_t e = at + 20 + 4 * (6 * k + row);
        worst = std::max({worst, std::fabs(kDacGain * (OstrelSm11(u16(e)) - ideal.first)),
                          std::fabs(kDacGain * (OstrelSm11(u16(e + 2)) - ideal.second))});
      }
  }
  return worst;
}

}  // namespace sim::ucode
