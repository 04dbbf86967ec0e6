#include "sim/device/eeprom_image.h"

#include <cstring>

namespace sim::device {

const char* FamilyName(Family f) {
  switch (f) {
    case Family::Brisel: return "Brisel";
    case Family::Tolvar: return "Tolvar";
    case Family::CalvexA: return "CalvexA";
    case Family::CalvexB: return "CalvexB";
    case Family::CalvexC: return "CalvexC";
  }
  return "?";
}

uint32_t EepromImageBytes(Family family) { return IsCalvex(family) ? 2560 : 1024; }

namespace {
class Writer {
 public:
  explicit Writer(std::vector<uint8_t>& b) : b_(b) {}
  void U8(uint32_t at, uint8_t v) { b_.at(at) = v; }
  void U16(uint32_t at, uint16_t v) {
    U8(at, static_cast<uint8_t>(v));
    U8(at + 1, static_cast<uint8_t>(v >> 8));
  }
  void U32(uint32_t at, uint32_t v) {
    U16(at, static_cast<uint16_t>(v));
    U16(at + 2, static_cast<uint16_t>(v >> 16));
  }
  void Bytes(uint32_t at, const void* p, size_t n) {
    for (size_t i = 0; i < n; i++) U8(static_cast<uint32_t>(at + i), static_cast<const uint8_t*>(p)[i]);
  }

 private:
  std::vector<uint8_t>& b_;
};
}  // namespace

std::vector<uint16_t> BuildEepromImage(Family family, const EepromFields& f) {
  // The part beyond the driver's image reads as erased.
  std::vector<uint8_t> bytes(4096, 0xFF);
  std::fill(bytes.begin(), bytes.begin() + EepromImageBytes(family), 0);
  Writer w(bytes);
  w.Bytes(kEepromMacAddress, f.mac_address.data(), 6);
  char pba[9] = {};
  std::memcpy(pba, f.pba_number.data(), std::min<size_t>(9, f.pba_number.size()));
  w.Bytes(IsBrisel(family) ? kEepromPbaBrisel : kEepromPbaOthers, pba, 9);
  w.U16(kEepromChannelVariant, IsBrisel(family) && f.channel_table_variant == 0 ? 47 : f.channel_table_variant);
  w.U8(kEepromChannelBands, f.channel_table_bands);
  w.U16(kEepromHardwareVersion, f.hardware_version);
  w.U16(kEepromBoardConfig, f.board_config);
  if (IsCalvex(family)) {
    for (int k = 0; k < 6; k++) w.U16(kEepromSectionTable + 2 * k, f.sections[k]);
    uint32_t s3 = 2u * f.sections[2];
    w.U32(s3 + 2, f.sku);
    for (int c = 0; c < 14; c++) {
      w.U8(s3 + 8 + 2 * c, f.band24[c].flags);
      w.U8(s3 + 9 + 2 * c, f.band24[c].max_power);
    }
  } else {
    w.U32(kEepromSkuPlain, f.sku);
    for (int c = 0; c < 14; c++) {
      w.U8(kEepromBand24Plain + 2 * c, f.band24[c].flags);
      w.U8(kEepromBand24Plain + 1 + 2 * c, f.band24[c].max_power);
    }
  }
  std::vector<uint16_t> words(bytes.size() / 2);
  for (size_t i = 0; i < words.size(); i++) words[i] = static_cast<uint16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
  return words;
}

}  // namespace sim::device
