// The chip families of the simulated adapter and what tells them apart.
#pragma once

#include <cstdint>

namespace sim::device {

enum class Family { Brisel, Tolvar, CalvexA, CalvexB, CalvexC };

// Revision register (0x028): generation code in bits 4-7.
constexpr uint32_t RevisionCode(Family f) {
  switch (f) {
    case Family::Tolvar: return 0x0;
    case Family::Brisel: return 0x1;
    case Family::CalvexB: return 0x2;
    case Family::CalvexC: return 0x4;
    case Family::CalvexA: return 0x5;
  }
  return 0x1;
}

constexpr bool IsBrisel(Family f) { return f == Family::Brisel; }
constexpr bool IsCalvex(Family f) { return f == Family::CalvexA || f == Family::CalvexB || f == Family::CalvexC; }
// The second register layout (receive cause bit 31, newer receive DMA registers).
constexpr bool HasNewLayout(Family f) { return !IsBrisel(f); }

constexpr uint32_t InstructionMemoryBytes(Family f) { return IsBrisel(f) ? 0x14000 : IsCalvex(f) ? 0x20000 : 0x18000; }
constexpr uint32_t DataMemoryBytes(Family f) { return IsBrisel(f) ? 0x8000 : IsCalvex(f) ? 0xC000 : 0xA000; }

// PCI identity in configuration space: device ID (offset 0x02) and subsystem ID (0x2E).
constexpr uint16_t PciDeviceId(Family f) {
  switch (f) {
    case Family::Brisel: return 0x4220;
    case Family::Tolvar: return 0x4229;
    case Family::CalvexA: return 0x4232;
    case Family::CalvexB: return 0x4235;
    case Family::CalvexC: return 0x4238;
  }
  return 0x4220;
}
constexpr uint16_t PciSubsystemId(Family f) {
  switch (f) {
    case Family::Brisel: return 0x2721;
    case Family::Tolvar: return 0x1011;
    case Family::CalvexA: return 0x1101;
    case Family::CalvexB: return 0x1201;
    case Family::CalvexC: return 0x1301;
  }
  return 0x0001;
}

const char* FamilyName(Family f);

}  // namespace sim::device
