// EEPROM images of the simulated adapter, built from named fields.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sim/device/family.h"

namespace sim::device {

// One channel's EEPROM entry: flags byte and maximum power (dBm, low 5 bits).
struct EepromChannel {
  uint8_t flags = 0x2B;  // valid, IBSS, active, listed
  uint8_t max_power = 15;
};

// The Calvex transmit-power calibration area (indirect address 0x140000, section 4).
// Layouts 1-3 (1,372 bytes): per chain five int32 temperature terms at 4 + 20c; per chain
// and group (5) a 64-byte block at 64 + 64(5c + g): five samples {index; power (half-dB);
// two bytes}, int32 c0..c4, int32 dc0..dc4, maximum (half-dB), sample channel,
// temperature, a spare byte. Layout 4 (938 bytes): byte 1 the detector selectors; per
// chain and group (7) a 28-byte block at 4 + 28(7c + g): six samples {index; power
// (quarter-dB); detector; temperature}, maximum, sample channel, detector and power
// temperature coefficients.
struct CvxSampleOrig {
  uint8_t index = 0;
  int8_t power = 0;
  uint8_t extra[2] = {0, 0};
};
struct CvxGroupOrig {
  std::array<CvxSampleOrig, 5> samples{};
  std::array<int32_t, 5> c{}, dc{};
  uint8_t max_power = 0;
  uint8_t sample_channel = 0;
  uint8_t temperature = 0;
};
struct CvxSample {
  uint8_t index = 0;
  int8_t power = 0;  // quarter-dB
  uint8_t detector = 0;
  uint8_t temperature = 0;
};
struct CvxGroup {
  std::array<CvxSample, 6> samples{};
  uint8_t max_power = 0;
  uint8_t sample_channel = 0;
  int8_t detector_temp_coef = 0;
  int8_t power_temp_coef = 0;
};
struct CvxCalibArea {
  std::array<std::array<int32_t, 5>, 3> temp_terms{};
  std::array<std::array<CvxGroupOrig, 5>, 3> groups_orig{};
  uint8_t detector_selectors = 0;
  std::array<std::array<CvxGroup, 7>, 3> groups{};
};
constexpr uint32_t kCvxLimitAreaOffset = 0xA8;  // within section 3
constexpr uint32_t kCvxLimitAreaBytes = 26;

// Brisel transmit-power calibration: presence byte at 106, version (u16) at 320, receive
// gains R0-R4 (i16) at 452, five 64-byte groups from 512 (five samples {index; power,
// half-dB; two bytes}, i32 c0-c4, i32 frequency slopes, i8 maximum (half-dB), sample
// channel, i16 calibration temperature) and five i32 VP temperature slopes at 832.
struct BriselTxpSample {
  uint8_t index = 0;
  int8_t power = 0;
};
struct BriselTxpGroup {
  std::array<BriselTxpSample, 5> samples{};
  std::array<int32_t, 5> c{}, slope{};
  int8_t max_power = 0;
  uint8_t sample_channel = 0;
  int16_t temperature = 0;
};
struct BriselTxpCalib {
  uint8_t present = 1;
  uint16_t version = 4;
  std::array<int16_t, 5> rx_gains{};
  std::array<BriselTxpGroup, 5> groups{};
  std::array<int32_t, 5> vp_slopes{};
};
// Tolvar transmit-power calibration: version (u16) at 364; layouts 2-4: saturation powers
// (2.4 and 5 GHz, half-dB) at 368 and sixty 8-byte measurements at 420 (per index, chain A
// then chain B: {temperature; gain index; power, half-dB; i8 PA value}); layout 5: the
// 420-byte block at 464 ({sat 2.4; sat 5; i16 voltage}, then eight bands of {first channel;
// last channel; two channel records of {channel; six measurements}}).
struct TlzTxpMeasurement {
  uint8_t temperature = 0, gain_index = 0, power = 0;
  int8_t pa = 0;
};
struct TlzTxpChannel {
  uint8_t channel = 0;
  std::array<TlzTxpMeasurement, 6> m{};  // chain A 0-2, chain B 0-2
};
struct TlzTxpBand {
  uint8_t first = 0, last = 0;
  std::array<TlzTxpChannel, 2> channels{};
};
struct TlzTxpCalib {
  uint16_t version = 5;
  std::array<uint8_t, 2> saturation{38, 38};
  std::array<std::array<TlzTxpMeasurement, 2>, 60> indexed{};  // layouts 2-4
  int16_t voltage = 0;                                          // layout 5
  std::array<TlzTxpBand, 8> bands{};
};

struct EepromFields {
  std::array<uint8_t, 6> mac_address{0x02, 0x1D, 0x6A, 0x00, 0x00, 0x01};
  std::string pba_number = "G12345-01";   // 9 characters
  uint16_t channel_table_variant = 0;     // Brisel images carry 47
  uint8_t channel_table_bands = 0x73;
  uint16_t hardware_version = 0x1203;     // bits 8-11, 12-15, 0-7
  // The word at byte 0x90 (144), which the driver keeps as its alive information: bits
  // 8-15 clear with low bits other than 01 let a detected adapter skip calibration.
  uint16_t board_config = 0x0001;
  uint32_t sku = 0x00000001;              // 0 = no regulatory data
  // Section starts (word addresses) of sections 1-6; used by the sectioned images. Section
  // 4 is the transmit-power calibration area at byte 0x21E; section 3 (regulatory) lies
  // behind it.
  std::array<uint16_t, 6> sections{0x0080, 0x0100, 0x03C0, 0x010F, 0x0460, 0x04C0};
  // The analog MIB override block at byte 974 (50 bytes): {u8 entry count; u8 0; the
  // entries as u16}. At most 24 entries fit; the block is written over whatever lies
  // there (on Calvex images, bytes of the calibration area).
  std::vector<uint16_t> analog_override{0x2105, 0x4C1A};
  // Written as the count byte in place of the entries' count (a count that lies).
  std::optional<uint8_t> analog_override_count;
  // Calvex images: the calibration area's layout version (byte 0; below 4 the 1,372-byte
  // layout, from 4 the 938-byte one) and its two crystal values (offsets 1024 and 1026,
  // or 592 and 594).
  uint8_t calib_version = 4;
  std::array<uint8_t, 2> crystal{0x3C, 0x41};
  // Calvex images: the receive IQ bytes of the calibration area, written at its offset
  // 0x40A below layout 4 (entries of 12 bytes, or version 3's 336-byte table) and at 0x25A
  // from layout 4 (the 336-byte table); empty leaves zeros.
  std::vector<uint8_t> rx_iq;
  // Calvex images: the factory filter byte of the calibration area, at its offset 1032
  // below layout 4 and 600 from layout 4.
  uint8_t calib_filter = 0x0C;
  // Brisel images: the receive IQ marker (the u16 at byte 320, the word the EEPROM version
  // is read from; 0 means no values stored) and the five group words at 340 + 26g. They lie
  // over 40 MHz records, which Brisel has none of; unset leaves those bytes as they are.
  std::optional<uint16_t> brisel_rx_iq_marker;
  std::optional<std::array<uint16_t, 5>> brisel_rx_iq_groups;
  // Tolvar images: the receive IQ layout version (u16 at 0x16C), the four 24-byte records
  // of signed byte pairs at 0x170 (versions 5 and above) and the four entries of three
  // {i16, i16} pairs at 0x174 (versions 1-4). Unset leaves those bytes as they are.
  std::optional<uint16_t> tolvar_rx_iq_version;
  std::optional<std::array<uint8_t, 96>> tolvar_rx_iq_records;
  std::optional<std::array<int16_t, 24>> tolvar_rx_iq_entries;
  // The transmit-power calibration of the version's layout; written after the analog
  // override block, which it overlaps.
  std::optional<CvxCalibArea> calib_area;
  // The 2.4 GHz limits behind the regulatory bands: {u8; u8 limit (dBm)} per channel 1-13.
  std::optional<std::array<uint8_t, kCvxLimitAreaBytes>> limit_area;
  // Brisel and Tolvar transmit-power calibrations (written last).
  std::optional<BriselTxpCalib> brisel_txp;
  std::optional<TlzTxpCalib> tolvar_txp;
  // 2.4 GHz channels 1-14 (further bands keep their default entries).
  std::array<EepromChannel, 14> band24{};
  // The four 5 GHz bands, in entry order: 183, 184, 185, 187, 188, 189, 192, 196, 7, 8, 11,
  // 12, 16; 34 to 64 (34, 36, 38, ... 48, then 52, 56, 60, 64); 100 to 140 by 4; 145 to
  // 165 by 4.
  std::array<EepromChannel, 13> band52_japan = DefaultBand52Japan();
  std::array<EepromChannel, 12> band52_low = DefaultBand52Low();
  std::array<EepromChannel, 11> band52_mid = DefaultBand52Mid();
  std::array<EepromChannel, 6> band52_high = DefaultBand52High();
  // 40 MHz records: 2.4 GHz entries for channels 1-7; 5 GHz for 36, 44, 52, 60, 100, 108,
  // 116, 124, 132, 149, 157 (each the lower channel of its pair).
  std::array<EepromChannel, 7> fat24 = DefaultFat24();
  std::array<EepromChannel, 11> fat52 = DefaultFat52();

  static std::array<EepromChannel, 13> DefaultBand52Japan();
  static std::array<EepromChannel, 12> DefaultBand52Low();
  static std::array<EepromChannel, 11> DefaultBand52Mid();
  static std::array<EepromChannel, 6> DefaultBand52High();
  static std::array<EepromChannel, 7> DefaultFat24();
  static std::array<EepromChannel, 11> DefaultFat52();
};

// Byte addresses of the regulatory bands: plain images (Brisel, Tolvar) and offsets within
// section 3 (Calvex), in the order 2.4 GHz, the four 5 GHz bands, 40 MHz 2.4 and 5 GHz.
constexpr std::array<uint32_t, 7> kEepromBandsPlain{198, 228, 256, 282, 306, 320, 336};
constexpr std::array<uint32_t, 7> kEepromBandsSection{0x08, 0x26, 0x42, 0x5C, 0x74, 0x82, 0x92};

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
constexpr uint32_t kEepromAnalogOverride = 974;
constexpr uint32_t kEepromAnalogOverrideBytes = 50;
constexpr uint32_t kEepromBriselRxIqMarker = 320;
constexpr uint32_t kEepromBriselRxIqGroups = 340;  // group g at 340 + 26g
constexpr uint32_t kEepromBriselRxIqSpacing = 26;
constexpr uint32_t kEepromTolvarRxIqVersion = 0x16C;
constexpr uint32_t kEepromTolvarRxIqRecords = 0x170;
constexpr uint32_t kEepromTolvarRxIqEntries = 0x174;
// Offsets of the crystal values within the calibration area, by layout.
constexpr uint32_t kCalibCrystalOld = 1024;
constexpr uint32_t kCalibCrystalNew = 592;
constexpr uint32_t kCalibAreaOldBytes = 1372;
constexpr uint32_t kCalibAreaNewBytes = 938;

// Bytes of the image the driver keeps: 1,024 for Brisel and Tolvar, 2,560 for Calvex.
uint32_t EepromImageBytes(Family family);
// Writes the Brisel and Tolvar transmit-power fields of `fields` into the image's bytes.
void WriteTxPowerFields(Family family, const EepromFields& fields, std::vector<uint8_t>& bytes);
// The device's EEPROM contents (words), at least EepromImageBytes() long.
std::vector<uint16_t> BuildEepromImage(Family family, const EepromFields& fields = {});

}  // namespace sim::device
