// The receiving side's A-MSDU decoder: subframes {DA, SA, big-endian length, LLC and
// payload}, each but the last padded to a multiple of 4 bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace sim::air {

struct AmsduSubframe {
  std::array<uint8_t, 6> da{};
  std::array<uint8_t, 6> sa{};
  std::vector<uint8_t> msdu;  // LLC and payload
  size_t padding = 0;         // bytes after it
};

// The subframes of an A-MSDU body; `malformed` is set when a length runs past the body,
// padding is not zero or missing, or bytes are left after the last subframe.
std::vector<AmsduSubframe> SplitAmsdu(const std::vector<uint8_t>& body, bool* malformed);

}  // namespace sim::air
