/*
 * Turns named fields into the word array that serves as the adapter's EEPROM. BuildEepromImage
 * lays the fields into a 4096-byte buffer through a bounds-checked little-endian writer, then
 * packs byte pairs into words. The family picks the addresses: Calvex images reach bands and
 * calibration through a section table, the others use fixed addresses. Several areas overlap, so
 * the order of the writes decides which field wins. The default band tables used by EepromFields
 * are also built here.
 */
#include "sim/device/eeprom_image.h"

#include <algorithm>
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
  // Reached only by a value outside the enumeration, since each family returns above.
  return "?";
}

namespace {
template <size_t N>
std::array<EepromChannel, N> Filled(uint8_t flags, uint8_t power) {
  std::array<EepromChannel, N> a{};
  for (auto& c : a) c = {flags, power};
  return a;
}
}  // namespace

// Defaults: 36-48 usable for networks, 52-140 with radar detection, 149-165 active only;
// the Japanese bands and channel 145 absent; 34, 38, 42 and 46 present as legacy channels.
std::array<EepromChannel, 13> EepromFields::DefaultBand52Japan() { return Filled<13>(0, 0); }
std::array<EepromChannel, 12> EepromFields::DefaultBand52Low() {
  auto a = Filled<12>(0x2B, 15);
  // Even entries 0-6 are channels 34, 38, 42 and 46. Entries 8-11 are 52 to 64, and the odd ones
  // before them, 36 to 48, keep the fill value.
  for (int i : {0, 2, 4, 6}) a[i] = {0x21, 14};
  for (int i = 8; i < 12; i++) a[i] = {0x31, 15};
  return a;
}
std::array<EepromChannel, 11> EepromFields::DefaultBand52Mid() { return Filled<11>(0x31, 15); }
std::array<EepromChannel, 6> EepromFields::DefaultBand52High() {
  auto a = Filled<6>(0x29, 15);
  // Entry 0 is channel 145.
  a[0] = {0, 0};
  return a;
}
std::array<EepromChannel, 7> EepromFields::DefaultFat24() { return Filled<7>(0x0B, 14); }
std::array<EepromChannel, 11> EepromFields::DefaultFat52() {
  auto a = Filled<11>(0x11, 14);
  // Entries 0 and 1 are the pairs at 36 and 44, entries 9 and 10 those at 149 and 157; the radar
  // channels between them keep the fill value.
  a[0] = a[1] = {0x0B, 14};
  a[9] = a[10] = {0x09, 14};
  return a;
}

uint32_t EepromImageBytes(Family family) { return IsCalvex(family) ? 2560 : 1024; }

namespace {
// Stores values low byte first: U16(0x8C, 0x1203) puts 0x03 at 0x8C and 0x12 at 0x8D. Each byte
// goes through at(), so a section start that leads past the buffer throws instead of writing
// outside it. The vector is held by reference and must outlive the writer.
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
  // Fields left unset below therefore read as 0 inside the image, not as 0xFF.
  std::fill(bytes.begin(), bytes.begin() + EepromImageBytes(family), 0);
  Writer w(bytes);
  w.Bytes(kEepromMacAddress, f.mac_address.data(), 6);
  char pba[9] = {};
  // Shorter numbers are padded with zeros and longer ones cut at 9 characters; no terminator is
  // stored.
  std::memcpy(pba, f.pba_number.data(), std::min<size_t>(9, f.pba_number.size()));
  w.Bytes(IsBrisel(family) ? kEepromPbaBrisel : kEepromPbaOthers, pba, 9);
  w.U16(kEepromChannelVariant, IsBrisel(family) && f.channel_table_variant == 0 ? 47 : f.channel_table_variant);
  w.U8(kEepromChannelBands, f.channel_table_bands);
  w.U16(kEepromHardwareVersion, f.hardware_version);
  w.U16(kEepromBoardConfig, f.board_config);
  if (IsCalvex(family)) {
    // The table holds word addresses, hence the doubling wherever a section is used. Index k is
    // section k + 1, so sections[2] is section 3: 0x03C0 becomes byte 0x780.
    for (int k = 0; k < 6; k++) w.U16(kEepromSectionTable + 2 * k, f.sections[k]);
    uint32_t s3 = 2u * f.sections[2];
    w.U32(s3 + 2, f.sku);
  } else {
    w.U32(kEepromSkuPlain, f.sku);
  }
  // Band addresses are absolute in plain images and relative to section 3 on Calvex. Channel 5 at
  // 2.4 GHz (c = 4) has its flags at 198 + 8 = 206 in a plain image, and at 0x780 + 8 + 8 = 0x790
  // with the default sections.
  const uint32_t base = IsCalvex(family) ? 2u * f.sections[2] : 0;
  const auto& at = IsCalvex(family) ? kEepromBandsSection : kEepromBandsPlain;
  auto band = [&](size_t k, const auto& entries) {
    for (size_t c = 0; c < entries.size(); c++) {
      w.U8(static_cast<uint32_t>(base + at[k] + 2 * c), entries[c].flags);
      w.U8(static_cast<uint32_t>(base + at[k] + 2 * c + 1), entries[c].max_power);
    }
  };
  band(0, f.band24);
  band(1, f.band52_japan);
  band(2, f.band52_low);
  band(3, f.band52_mid);
  band(4, f.band52_high);
  // Brisel has no 40 MHz channels: its bytes 320-357 hold the version and calibration words.
  if (!IsBrisel(family)) {
    band(5, f.fat24);
    band(6, f.fat52);
  }
  if (IsBrisel(family) && f.brisel_rx_iq_marker) w.U16(kEepromBriselRxIqMarker, *f.brisel_rx_iq_marker);
  if (IsBrisel(family) && f.brisel_rx_iq_groups)
    for (uint32_t g = 0; g < 5; g++)
      w.U16(kEepromBriselRxIqGroups + kEepromBriselRxIqSpacing * g, (*f.brisel_rx_iq_groups)[g]);
  if (family == Family::Tolvar) {
    if (f.tolvar_rx_iq_records) w.Bytes(kEepromTolvarRxIqRecords, f.tolvar_rx_iq_records->data(), 96);
    // These 48 bytes lie inside the 96 of the records, so when both are set the entries win.
    if (f.tolvar_rx_iq_entries)
      for (uint32_t k = 0; k < 24; k++) w.U16(kEepromTolvarRxIqEntries + 2 * k, static_cast<uint16_t>((*f.tolvar_rx_iq_entries)[k]));
    if (f.tolvar_rx_iq_version) w.U16(kEepromTolvarRxIqVersion, *f.tolvar_rx_iq_version);
  }
  if (IsCalvex(family)) {
    // By default 2 * 0x010F = 542. The longer layout then ends at 542 + 1372 = 1914, just short of
    // section 3 at 1920.
    const uint32_t area = 2u * f.sections[3];
    const uint32_t crystal = area + (f.calib_version < 4 ? kCalibCrystalOld : kCalibCrystalNew);
    w.U8(area, f.calib_version);
    w.U8(crystal, f.crystal[0]);
    w.U8(crystal + 2, f.crystal[1]);
    w.Bytes(area + (f.calib_version < 4 ? 0x40Au : 0x25Au), f.rx_iq.data(), f.rx_iq.size());
    w.U8(area + (f.calib_version < 4 ? 1032u : 600u), f.calib_filter);
  }
  // (50 - 2) / 2 = 24 entries fit; further ones are dropped, and the count byte follows the number
  // kept unless it is overridden.
  const size_t entries = std::min<size_t>(f.analog_override.size(), (kEepromAnalogOverrideBytes - 2) / 2);
  w.U8(kEepromAnalogOverride, f.analog_override_count.value_or(static_cast<uint8_t>(entries)));
  for (size_t k = 0; k < entries; k++) w.U16(static_cast<uint32_t>(kEepromAnalogOverride + 2 + 2 * k), f.analog_override[k]);
  // This has to come after the override block: with the default sections, bytes 974-1023 are
  // offsets 432-481 of the area, inside the group records of both layouts. Version 0 gets no
  // records, only its version byte.
  if (IsCalvex(family) && f.calib_area) {
    const uint32_t area = 2u * f.sections[3];
    const CvxCalibArea& a = *f.calib_area;
    w.U8(area, f.calib_version);
    if (f.calib_version >= 4) {
      w.U8(area + 1, a.detector_selectors);
      for (uint32_t c = 0; c < 3; c++)
        for (uint32_t g = 0; g < 7; g++) {
          const CvxGroup& grp = a.groups[c][g];
          // Blocks run chain by chain. The last one (c = 2, g = 6) starts at 4 + 28 * 20 = 564 and
          // ends at 592, where the crystal values begin.
          const uint32_t b = area + 4 + 28 * (7 * c + g);
          for (uint32_t i = 0; i < 6; i++) {
            w.U8(b + 4 * i, grp.samples[i].index);
            w.U8(b + 4 * i + 1, static_cast<uint8_t>(grp.samples[i].power));
            w.U8(b + 4 * i + 2, grp.samples[i].detector);
            w.U8(b + 4 * i + 3, grp.samples[i].temperature);
          }
          w.U8(b + 24, grp.max_power);
          w.U8(b + 25, grp.sample_channel);
          w.U8(b + 26, static_cast<uint8_t>(grp.detector_temp_coef));
          w.U8(b + 27, static_cast<uint8_t>(grp.power_temp_coef));
        }
    } else if (f.calib_version > 0) {
      for (uint32_t c = 0; c < 3; c++) {
        // Three chains of 20 bytes fill offsets 4-63, right up to the first group block.
        for (uint32_t k = 0; k < 5; k++) w.U32(area + 4 + 20 * c + 4 * k, static_cast<uint32_t>(a.temp_terms[c][k]));
        for (uint32_t g = 0; g < 5; g++) {
          const CvxGroupOrig& grp = a.groups_orig[c][g];
          // The last block (c = 2, g = 4) starts at 64 + 64 * 14 = 960 and ends at 1024, again
          // where the crystal values begin.
          const uint32_t b = area + 64 + 64 * (5 * c + g);
          for (uint32_t i = 0; i < 5; i++) {
            w.U8(b + 4 * i, grp.samples[i].index);
            w.U8(b + 4 * i + 1, static_cast<uint8_t>(grp.samples[i].power));
            w.U8(b + 4 * i + 2, grp.samples[i].extra[0]);
            w.U8(b + 4 * i + 3, grp.samples[i].extra[1]);
          }
          for (uint32_t k = 0; k < 5; k++) {
            w.U32(b + 20 + 4 * k, static_cast<uint32_t>(grp.c[k]));
            w.U32(b + 40 + 4 * k, static_cast<uint32_t>(grp.dc[k]));
          }
          w.U8(b + 60, grp.max_power);
          w.U8(b + 61, grp.sample_channel);
          w.U8(b + 62, grp.temperature);
        }
      }
    }
  }
  // Offset 0xA8 directly follows the 5 GHz 40 MHz records, which start at 0x92 and take 22 bytes.
  if (IsCalvex(family) && f.limit_area) w.Bytes(2u * f.sections[2] + kCvxLimitAreaOffset, f.limit_area->data(), kCvxLimitAreaBytes);
  // Runs after the band, receive IQ and override writes so that the transmit-power fields win
  // where they share bytes.
  WriteTxPowerFields(family, f, bytes);
  std::vector<uint16_t> words(bytes.size() / 2);
  for (size_t i = 0; i < words.size(); i++) words[i] = static_cast<uint16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
  return words;
}

}  // namespace sim::device
