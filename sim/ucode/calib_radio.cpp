#include "sim/ucode/calib_radio.h"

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
constexpr double kPhaseSlope = 50.0;  // magnitude units per phase or amplitude unit
constexpr double kCubic = 0.0025;
constexpr double kUnitGain = 50000.0 / 30.0;

}  // namespace

int CalibChannelIndex(int channel) {
  for (int k = 0; k < kCalibRadioChannels; k++)
    if (kCalibRadioChannelList[k] == channel) return k;
  return -1;
}

CalibTruth CalibTruth::Spread(uint32_t seed) {
  CalibTruth t;
  uint32_t x = seed * 2654435761u + 12345;
  auto next = [&](int lo, int hi) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return lo + static_cast<int>(x % static_cast<uint32_t>(hi - lo + 1));
  };
  for (int c = 0; c < 3; c++)
    for (int k = 0; k < kCalibRadioChannels; k++) {
      for (int xy = 0; xy < 2; xy++) {
        t.loA[c][k][xy] = next(-40, 40);
        t.loB[c][k][xy] = next(-400, 400) / 100.0;
      }
      t.txPhase[c][k] = next(-12, 12);
      t.txAmplitude[c][k] = next(245, 265);
      t.txFine[c][k] = next(1, 7);
    }
  t.filterCode = next(3, 28);
  return t;
}

double CalibRadio::LoNull(int chain, int k, int step, int xy) const {
  return truth_.loA[chain][k][xy] + truth_.loB[chain][k][xy] * 1000.0 / kLoGain[step];
}

std::pair<int32_t, int32_t> CalibRadio::LoMeasure(int chain, int k, uint32_t word, int step) const {
  if (chain < 0 || chain > 2 || k < 0 || step < 0 || step > 11) return {0, 0};
  const int x = Sext(word, 9), y = Sext(word >> 9, 9);
  return {Clamp24(kLoSlope * (x - LoNull(chain, k, step, 0))), Clamp24(kLoSlope * (y - LoNull(chain, k, step, 1)))};
}

std::pair<int32_t, int32_t> CalibRadio::FilterMeasure(bool reference, int code) const {
  constexpr double kReference = 1000000.0;
  if (reference) return {Clamp24(kReference * 0.6), Clamp24(kReference * 0.8)};
  const double ratio = 2.13 * std::pow(2.0, 0.15 * (code - truth_.filterCode));
  const double amplitude = kReference / std::sqrt(ratio);
  return {Clamp24(amplitude * 0.6), Clamp24(amplitude * 0.8)};
}

std::pair<int32_t, int32_t> CalibRadio::TxMeasure(int chain, int k, int kind, uint32_t d206, uint32_t d207,
                                                  int gainCode, bool band24) const {
  if (chain < 0 || chain > 2 || k < 0 || kind < 1 || kind > 4) return {0, 0};
  const int phase = Sext(d206 >> (9 * chain), 9);
  const int amplitude = static_cast<int>((d207 >> (10 * chain)) & 0x3FF);
  const int fine = gainCode & 0xF, coarse = (gainCode >> 4) & 0xF;
  const double gain = kUnitGain * std::pow(10.0, (fine - truth_.txFine[chain][k]) / 5.0) *
                      std::pow(4.0, coarse - (band24 ? 1 : 3));
  const double base = gain * amplitude;
  double h = 0;
  if (kind <= 2) {
    const double e = phase - truth_.txPhase[chain][k];
    h = kPhaseSlope * (e + (truth_.nonlinearPhase ? kCubic * e * e * e : 0));
  } else {
    h = kPhaseSlope * (amplitude - truth_.txAmplitude[chain][k]);
  }
  const double m = (kind % 2 == 1) ? base + h : base - h;
  return {Clamp24(m * 0.6), Clamp24(m * 0.8)};
}

void CalibRadio::Apply(uint8_t type, std::vector<uint8_t> data) {
  applied_[type] = data;
  results_.push_back({type, std::move(data)});
}

const std::vector<uint8_t>* CalibRadio::Applied(uint8_t type) const {
  auto it = applied_.find(type);
  return it == applied_.end() ? nullptr : &it->second;
}

int CalibRadio::LoResidual(const std::vector<int>& chains) const {
  const auto* t = Applied(9);
  if (!t || t->size() != 504) return -1;
  long worst = 0;
  for (int k = 0; k < kCalibRadioChannels; k++)
    for (int step = 0; step < 12; step++)
      for (int c : chains)
        for (int xy = 0; xy < 2; xy++) {
          const int8_t v = static_cast<int8_t>((*t)[k * 72 + step * 6 + c * 2 + xy]);
          worst = std::max(worst, std::labs(v - std::lround(LoNull(c, k, step, xy))));
        }
  return static_cast<int>(worst);
}

int CalibRadio::TxIqResidual(const std::vector<int>& chains) const {
  const auto* iq = Applied(11);
  const auto* gain = Applied(17);
  if (!iq || iq->size() != 84 || !gain || gain->size() != 42) return -1;
  int worst = 0;
  for (int k = 0; k < kCalibRadioChannels; k++)
    for (int c : chains) {
      const uint8_t* e = iq->data() + 12 * k + 4 * c;
      const int phase = static_cast<int16_t>(e[0] | e[1] << 8);
      const int amplitude = static_cast<int16_t>(e[2] | e[3] << 8);
      const int fine = (*gain)[2 * (3 * k + c)] & 0xF;
      worst = std::max({worst, std::abs(phase - truth_.txPhase[c][k]), std::abs(amplitude - truth_.txAmplitude[c][k]),
                        std::abs(fine - truth_.txFine[c][k])});
    }
  return worst;
}

int CalibRadio::FilterResidual() const {
  const auto* f = Applied(16);
  if (!f || f->size() != 4) return -1;
  return std::abs(static_cast<int>((*f)[0] | (*f)[1] << 8) - truth_.filterCode);
}

}  // namespace sim::ucode
