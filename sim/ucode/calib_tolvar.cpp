#include "sim/ucode/calib_tolvar.h"

namespace sim::ucode {

std::array<uint16_t, 3> TolvarRadio::LayoutB(int32_t x, int32_t y) {
  const uint32_t ux = static_cast<uint32_t>(x) & 0xFFFFFF, uy = static_cast<uint32_t>(y) & 0xFFFFFF;
  return {static_cast<uint16_t>(ux & 0xFFFF), static_cast<uint16_t>((ux >> 16) | (uy & 0xFF) << 8),
          static_cast<uint16_t>(uy >> 8)};
}

}  // namespace sim::ucode
