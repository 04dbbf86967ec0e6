// The Brisel and Tolvar transmit-power calibration fields of an EEPROM image.
#include "sim/device/eeprom_image.h"

namespace sim::device {

namespace {
// Bounds-checked: a buffer too short for the layout makes at() throw.
void Put8(std::vector<uint8_t>& b, uint32_t at, uint8_t v) { b.at(at) = v; }
void Put16(std::vector<uint8_t>& b, uint32_t at, uint16_t v) {
  Put8(b, at, static_cast<uint8_t>(v));
  Put8(b, at + 1, static_cast<uint8_t>(v >> 8));
}
void Put32(std::vector<uint8_t>& b, uint32_t at, uint32_t v) {
  Put16(b, at, static_cast<uint16_t>(v));
  Put16(b, at + 2, static_cast<uint16_t>(v >> 16));
}
// Signed PA values are stored as their two's complement byte, so -1 becomes 0xFF.
void PutMeasurement(std::vector<uint8_t>& b, uint32_t at, const TlzTxpMeasurement& m) {
  Put8(b, at, m.temperature);
  Put8(b, at + 1, m.gain_index);
  Put8(b, at + 2, m.power);
  Put8(b, at + 3, static_cast<uint8_t>(m.pa));
}
}  // namespace

// Patches an image already filled in by the caller. Bytes outside the written fields keep their
// content, and nothing changes for Calvex or when the family's calibration is unset.
void WriteTxPowerFields(Family family, const EepromFields& f, std::vector<uint8_t>& b) {
  if (family == Family::Brisel && f.brisel_txp) {
    const BriselTxpCalib& c = *f.brisel_txp;
    Put8(b, 106, c.present);
    // The same word as the receive IQ marker, which this version replaces when both are set.
    Put16(b, 320, c.version);
    for (uint32_t i = 0; i < 5; i++) Put16(b, 452 + 2 * i, static_cast<uint16_t>(c.rx_gains[i]));
    for (uint32_t g = 0; g < 5; g++) {
      const BriselTxpGroup& grp = c.groups[g];
      // Five blocks of 64 bytes cover 512-831, so the slopes at 832 follow without a gap.
      const uint32_t at = 512 + 64 * g;
      for (uint32_t i = 0; i < 5; i++) {
        // Only the first two bytes of each 4-byte sample are written; the other two stay as they
        // were.
        Put8(b, at + 4 * i, grp.samples[i].index);
        Put8(b, at + 4 * i + 1, static_cast<uint8_t>(grp.samples[i].power));
      }
      for (uint32_t k = 0; k < 5; k++) {
        Put32(b, at + 20 + 4 * k, static_cast<uint32_t>(grp.c[k]));
        Put32(b, at + 40 + 4 * k, static_cast<uint32_t>(grp.slope[k]));
      }
      Put8(b, at + 60, static_cast<uint8_t>(grp.max_power));
      Put8(b, at + 61, grp.sample_channel);
      Put16(b, at + 62, static_cast<uint16_t>(grp.temperature));
    }
    for (uint32_t k = 0; k < 5; k++) Put32(b, 832 + 4 * k, static_cast<uint32_t>(c.vp_slopes[k]));
  }
  if (family == Family::Tolvar && f.tolvar_txp) {
    const TlzTxpCalib& c = *f.tolvar_txp;
    Put16(b, 364, c.version);
    // The two layouts share addresses from 464 on, so only the one matching the version may be
    // written.
    if (c.version < 5) {
      Put8(b, 368, c.saturation[0]);
      Put8(b, 369, c.saturation[1]);
      for (uint32_t i = 0; i < 60; i++)
        for (uint32_t ch = 0; ch < 2; ch++) PutMeasurement(b, 420 + 8 * i + 4 * ch, c.indexed[i][ch]);
    } else {
      Put8(b, 464, c.saturation[0]);
      Put8(b, 465, c.saturation[1]);
      Put16(b, 466, static_cast<uint16_t>(c.voltage));
      for (uint32_t k = 0; k < 8; k++) {
        // A band takes 2 + 2 * 25 = 52 bytes after the 4-byte head. Band 7 starts at 468 + 364 =
        // 832 and ends at 884, which completes the 420 bytes.
        const uint32_t at = 464 + 4 + 52 * k;
        Put8(b, at, c.bands[k].first);
        Put8(b, at + 1, c.bands[k].last);
        for (uint32_t n = 0; n < 2; n++) {
          // A channel record is its number plus six 4-byte measurements, 25 bytes: for band 1,
          // channel 1, r = 520 + 2 + 25 = 547.
          const uint32_t r = at + 2 + 25 * n;
          Put8(b, r, c.bands[k].channels[n].channel);
          for (uint32_t m = 0; m < 6; m++) PutMeasurement(b, r + 1 + 4 * m, c.bands[k].channels[n].m[m]);
        }
      }
    }
  }
}

}  // namespace sim::device
