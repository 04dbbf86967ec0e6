#include "sim/ucode/calib_tolvar.h"

namespace sim::ucode {

std::array<uint16_t, 3> TolvarRadio::LayoutB(int32_t x, int32_t y) {
  const uint32_t ux = static_cast<uint32_t>(x) & 0xFFFFFF, uy = static_cast<uint32_t>(y) & 0xFFFFFF;
  return {static_cast<uint16_t>(ux & 0xFFFF), static_cast<uint16_t>((ux >> 16) | (uy & 0xFF) << 8),
          static_cast<uint16_t>(uy >> 8)};
}

std::array<uint16_t, 3> TolvarRadio::LayoutA(int32_t x, int32_t y) {
  const uint32_t ux = static_cast<uint32_t>(x) & 0xFFFFFF, uy = static_cast<uint32_t>(y) & 0xFFFFFF;
  return {static_cast<uint16_t>(ux & 0xFFFF), static_cast<uint16_t>(uy & 0xFFFF),
          static_cast<uint16_t>((ux >> 16) | (uy >> 16) << 8)};
}

std::array<uint16_t, 3> TolvarRadio::Filter(bool reference, int setting) const {
  const int32_t sum = reference ? 392000 : 100000 + (truth_.filterSetting - setting) * 2000;
  return LayoutA(sum / 2, sum - sum / 2);
}

TolvarTruth TolvarTruth::Spread(int seed) {
  TolvarTruth t;
  for (int c = 0; c < 5; c++)
    for (int k = 0; k < 3; k++) {
      const int v = seed + 7 * c + 3 * k;
      t.dc[c][k] = {20 + (v * 37) % 200, 30 + (v * 53) % 190, (v % 9) - 4, 3 - (v % 7)};
    }
  t.filterSetting = 3 + seed % 11;
  for (int g = 0; g < 5; g++)
    for (int c = 0; c < 2; c++) {
      const int v = seed + 5 * g + 11 * c;
      t.lo[g][c] = {(v % 13) - 6, 5 - (v % 11), 1 + v % 3, -(1 + v % 2), 2 + v % 4, 1 + v % 5};
      t.txIq[g][c] = {(v * 17) % 61 - 30, 255 + (v * 13) % 41 - 20};
      t.atten[g][c] = {300 + (v * 29) % 200, (v % 7) - 3};
    }
  for (int c = 0; c < 2; c++) t.xtalk[c] = {seed % 7 - 3 + c, 2 - seed % 5, seed % 9 - 4, 5 - c - seed % 3};
  return t;
}

int TolvarRadio::DcChannelIndex(int channel) {
  switch (channel) {
    case 34: return 0;
    case 64: return 1;
    case 100: return 2;
    case 145: return 3;
    case 7: return 4;
    default: return -1;
  }
}

std::array<uint16_t, 3> TolvarRadio::Dc(int channel, int chain, int dacI, int dacQ, int gain) const {
  const int index = DcChannelIndex(channel);
  if (index < 0 || chain < 0 || chain > 2) return LayoutB(0, 0);
  const TolvarTruth::Dc& t = truth_.dc[index][chain];
  const int slope = gain == 3 ? 1 : gain == 13 ? -1 : 0;
  return LayoutB(16000 * (t.residualI + slope * (dacI - t.dacI)), 16000 * (t.residualQ + slope * (dacQ - t.dacQ)));
}

int TolvarRadio::TxGroup(int channel) {
  switch (channel) {
    case 34: return 0;
    case 64: return 1;
    case 100: return 2;
    case 140: return 3;
    case 7: return 4;
    default: return -1;
  }
}

std::array<uint16_t, 3> TolvarRadio::Lo(int group, int chain, int pass, int x, int y) const {
  if (group < 0 || chain < 0 || chain > 1 || pass < 0 || pass > 2) return LayoutA(0, 0);
  const TolvarTruth::Lo& t = truth_.lo[group][chain];
  const int nx = t.x0 + (pass > 0 ? t.dx : 0) + (pass > 1 ? t.ex : 0);
  const int ny = t.y0 + (pass > 0 ? t.dy : 0) + (pass > 1 ? t.ey : 0);
  return LayoutA(2000 * (x - nx), 2000 * (y - ny));
}

std::array<uint16_t, 3> TolvarRadio::TxTest(int group, int chain, int test, int a, int p) const {
  if (group < 0 || chain < 0 || chain > 1) return LayoutA(0, 0);
  const TolvarTruth::TxIq& t = truth_.txIq[group][chain];
  const int m = test == 1 ? 100000 + 50 * (a - t.a) : test == 3 ? 100000 + 50 * (p - t.p) : 100000;
  return LayoutA(m, 0);
}

int TolvarRadio::DspOfIndex(int index) {
  static constexpr int kDsp[17] = {127, 120, 113, 107, 101, 95, 90, 85, 80, 76, 71, 67, 64, 60, 57, 53, 50};
  const int entry = index + 8 < 0 ? 0 : index + 8 > 16 ? 16 : index + 8;
  return kDsp[entry];
}

std::array<uint16_t, 3> TolvarRadio::Atten(int channel, int chain, int dsp, bool dual) const {
  const int index = DcChannelIndex(channel);
  if (index < 0 || chain < 0 || chain > 1) return LayoutA(0, 0);
  const TolvarTruth::Atten& t = truth_.atten[index][chain];
  const int64_t m = static_cast<int64_t>(t.gain) * dsp;
  return LayoutA(static_cast<int32_t>(dual ? m * 80 / DspOfIndex(t.index) : m), 0);
}

std::array<uint16_t, 3> TolvarRadio::Xtalk(int chain, bool second, int x, int y) const {
  if (chain < 0 || chain > 1) return LayoutA(0, 0);
  const TolvarTruth::Xtalk& t = truth_.xtalk[chain];
  return LayoutA(1000 * (x - (second ? t.u2 : t.u1)) + 100000, 1000 * (y - (second ? t.v2 : t.v1)) + 100000);
}

}  // namespace sim::ucode
