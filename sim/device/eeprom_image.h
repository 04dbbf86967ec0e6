// EEPROM images of the simulated adapter, built from named fields.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "sim/device/family.h"

namespace sim::device {

// One channel's EEPROM entry: flags byte and maximum power (dBm, low 5 bits).
struct EepromChannel {
  uint8_t flags = 0x2B;  // valid, IBSS, active, listed
  uint8_t max_power = 15;
};

struct EepromFields {
  std::array<uint8_t, 6> mac_address{0x02, 0x1D, 0x6A, 0x00, 0x00, 0x01};
  std::string pba_number = "G12345-01";   // 9 characters
  uint16_t channel_table_variant = 0;     // Brisel images carry 47
  uint8_t channel_table_bands = 0x73;
  uint16_t hardware_version = 0x1203;     // bits 8-11, 12-15, 0-7
  uint16_t board_config = 0x0001;         // the word at byte 0x90
  uint32_t sku = 0x00000001;              // 0 = no regulatory data
  // Section starts (word addresses) of sections 1-6; used by the sectioned images.
  std::array<uint16_t, 6> sections{0x0080, 0x0100, 0x0180, 0x0200, 0x0280, 0x0300};
  // 2.4 GHz channels 1-14 (further bands keep their default entries).
  std::array<EepromChannel, 14> band24{};
};

// Byte addresses of the fields, as the driver reads them.
constexpr uint32_t kEepromMacAddress = 0x2A;
constexpr uint32_t kEepromPbaBrisel = 0x77;
constexpr uint32_t kEepromPbaOthers = 0xAD;
constexpr uint32_t kEepromChannelVariant = 0x88;
constexpr uint32_t kEepromChannelBands = 0x8A;
constexpr uint32_t kEepromHardwareVersion = 0x8C;
constexpr uint32_t kEepromBoardConfig = 0x90;
constexpr uint32_t kEepromSkuPlain = 192;
constexpr uint32_t kEepromSectionTable = 200;
constexpr uint32_t kEepromBand24Plain = 198;

// Bytes of the image the driver keeps: 1,024 for Brisel and Tolvar, 2,560 for Calvex.
uint32_t EepromImageBytes(Family family);
// The device's EEPROM contents (words), at least EepromImageBytes() long.
std::vector<uint16_t> BuildEepromImage(Family family, const EepromFields& fields = {});

}  // namespace sim::device
