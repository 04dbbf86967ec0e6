// Decoder of the rogue-AP report.
#include "sim/air/rogue_report.h"

#include <cstring>

namespace sim::air {

// Tests the size before any byte is read, so the fixed offsets below stay inside the 48 bytes,
// then matches the headers before copying fields.
std::optional<RogueReport> DecodeRogueReport(const uint8_t* body, size_t length) {
  static constexpr uint8_t kSnap[8] = {0xAA, 0xAA, 0x03, 0x00, 0x40, 0x96, 0x00, 0x00};
  if (!body || length != kRogueReportSize || std::memcmp(body, kSnap, sizeof(kSnap)) != 0) return std::nullopt;
  const size_t iappLength = (size_t{body[8]} << 8) | body[9];
  // The length counts everything after the SNAP header, itself included: 48 - 8 = 40, so bytes 8
  // and 9 must be 00 28.
  if (iappLength != kRogueReportSize - sizeof(kSnap) || body[10] != 0x40 || body[11] != 0x8E) return std::nullopt;
  RogueReport r;
  std::memcpy(r.destination.data(), body + 12, 6);
  std::memcpy(r.source.data(), body + 18, 6);
  r.reason = static_cast<uint16_t>((body[24] << 8) | body[25]);
  std::memcpy(r.rogue.data(), body + 26, 6);
  // Copies all 16 bytes, so a full-length name has no terminating zero.
  std::memcpy(r.name.data(), body + 32, 16);
  return r;
}

}  // namespace sim::air
