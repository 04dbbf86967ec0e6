// The rogue-AP report that a station sends its AP inside a data frame: an LLC/SNAP header
// of the Aironet type, a 16-byte IAPP header (type 0x40, subtype 0x8E) and the report of
// one rogue, 48 bytes in all.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace sim::air {

constexpr size_t kRogueReportSize = 48;

struct RogueReport {
  std::array<uint8_t, 6> destination{};  // the AP the report is for
  std::array<uint8_t, 6> source{};       // the reporting station
  uint16_t reason = 0;                   // 1-4: the failure that marked it rogue
  std::array<uint8_t, 6> rogue{};        // BSSID of the rogue AP
  std::array<uint8_t, 16> name{};        // the rogue's name, zero when unknown
};

// The report in a frame body (from its LLC header on); none when the body is not one.
std::optional<RogueReport> DecodeRogueReport(const uint8_t* body, size_t length);

}  // namespace sim::air
