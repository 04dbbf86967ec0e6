// The microcode's transmit-power commands of the Brisel and Tolvar generations and the
// adapter's power amplifier with its detector.
//
// Wire forms (little-endian):
// - 151 on Brisel, 52 bytes: {u8 band, 1 = 2.4 GHz; u8 0; u16 channel}, then per rate
//   (12) {rate code; radio gain; DSP gain; 0}.
// - 151 on Tolvar, 136 bytes: {u8 band; u8 measure request; u16 channel}, then per
//   position (33) {radio gain A; radio gain B; DSP gain A; DSP gain B}.
// - 177 (Brisel receive gains), 60 bytes: {i32 temperature; one byte per channel}.
// - 230 (wake-on-WLAN power), 208 bytes, as on Calvex.
//
// The amplifier: the gains a frame goes out with stand for an index of the generation's
// gain table; the true output there is the EEPROM calibration's power at that index (the
// channel group's samples, interpolated) plus an offset the test sets. On Brisel a frame
// whose command carries flag 0x20000 gets the detector value of that output (the group's
// VP polynomial at the channel) in bits 23-31 of its status word. On Tolvar, after a table
// with the measure request, answered frames carry the PA words of the chains they were
// sent on (bytes 12 and 15), the chain's EEPROM measurements interpolated at the output.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "sim/ucode/hcmd_decode.h"
#include "sim/ucode/txpower_model.h"

namespace sim::ucode {


struct BriselPowerTable {
  uint8_t band = 0;  // as sent: 1 = 2.4 GHz
  uint16_t channel = 0;
  std::array<std::array<uint8_t, 3>, 12> entries{};  // rate code, radio gain, DSP gain
  std::vector<uint8_t> bytes;
};

struct TlzPowerTable {
  uint8_t band = 0, measure = 0;
  uint16_t channel = 0;
  std::array<std::array<uint8_t, 4>, 33> positions{};  // radio A, radio B, DSP A, DSP B
  std::vector<uint8_t> bytes;
};

class LegacyTxPowerModel {
 public:
  static bool Takes(Generation g, uint8_t id) {
    if (g == Generation::Brisel) return id == cmd::kTxPowerTable || id == cmd::kRxGains || id == cmd::kWowlanTxPower;
    return g == Generation::Tolvar && (id == cmd::kTxPowerTable || id == cmd::kWowlanTxPower);
  }
  // Decodes and keeps the command; false (nothing kept) for one of the wrong length.
  bool Apply(Generation g, uint8_t id, Bytes b);

  const std::vector<BriselPowerTable>& BriselTables() const { return brisel_; }
  const std::vector<TlzPowerTable>& TolvarTables() const { return tolvar_; }
  const std::optional<std::vector<uint8_t>>& RxGains() const { return rx_gains_; }
  const std::optional<WowPower>& Wow() const { return wow_; }
  void ClearLog() {
    brisel_.clear();
    tolvar_.clear();
  }

  // The EEPROM image (bytes) of the adapter.
  void SetEeprom(Generation g, std::vector<uint8_t> image) {
    generation_ = g;
    image_ = std::move(image);
  }
  // Added to the true output (half-dB); chain 0 on Brisel.
  void SetOffset(int chain, int halfDb) { offset_.at(chain) = halfDb; }
  // The temperature the detector curve is taken at on Brisel (register units; none: each
  // group's calibration temperature).
  void SetTemperature(std::optional<int> t) { temperature_ = t; }

  // The Brisel power table's cell (radio gain, DSP gain) at an index 0-77 of a band.
  static std::pair<uint8_t, uint8_t> BriselCell(uint8_t band24, int index, bool variant4228 = false);
  // The power index the gains of a Brisel table stand for on its band (first match).
  static std::optional<int> BriselIndexOf(uint8_t band24, uint8_t radio, uint8_t dsp);
  // The true output (half-dB) of a Brisel rate code with the last table; none without one.
  std::optional<int> BriselOutput(uint8_t rateCode) const;
  // The detector value of a Brisel output level (half-dB) on the last table's channel.
  int BriselDetector(int level) const;
  // Tolvar: the gain table's (radio, DSP) at an index of a band, and the 24-bit PA word of a
  // chain for a rate position with the last table (none without a table, a measured band
  // or a matching index).
  static std::pair<uint8_t, uint8_t> TolvarGains(int index, bool band24);
  std::optional<uint32_t> TolvarPaWord(int chain, int position) const;
  // Writes the readings of one answered frame into its response body.
  void Reading(const std::vector<uint8_t>& command, std::vector<uint8_t>& body);

 private:
  int BriselGroup(uint8_t band24, uint16_t channel) const;
  int32_t I32(size_t at) const;
  Generation generation_ = Generation::Brisel;
  std::vector<uint8_t> image_;
  std::vector<BriselPowerTable> brisel_;
  std::vector<TlzPowerTable> tolvar_;
  std::optional<std::vector<uint8_t>> rx_gains_;
  std::optional<WowPower> wow_;
  std::array<int, 2> offset_{};
  std::optional<int> temperature_;
  bool tolvar_measuring_ = false;
};

}  // namespace sim::ucode
