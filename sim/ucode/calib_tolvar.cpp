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

}  // namespace sim::ucode
