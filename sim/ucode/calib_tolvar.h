// The simulated Tolvar radio behind the firmware's measurement block: hidden truths that a
// test sets, and the result words a measurement reports for them.
#pragma once

#include <array>
#include <cstdint>

namespace sim::ucode {

struct TolvarTruth {
  // The supply voltage value: a voltage measurement reports layout B's Y = 16,000 × it.
  int32_t voltage = 0;
};

class TolvarRadio {
 public:
  TolvarTruth& Truth() { return truth_; }
  const TolvarTruth& Truth() const { return truth_; }
  // Layout B words (0x9004, 0x9005, 0x9006) of two 24-bit values X and Y:
  // X = w0 + (w1 & 0xFF) << 16, Y = (w1 >> 8) + w2 << 8.
  static std::array<uint16_t, 3> LayoutB(int32_t x, int32_t y);
  // The words of a voltage measurement (start 1 with 0x4304 = 0x3FF).
  std::array<uint16_t, 3> Voltage() const { return LayoutB(0, truth_.voltage * 16000); }

 private:
  TolvarTruth truth_;
};

}  // namespace sim::ucode
