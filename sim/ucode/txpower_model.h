// The microcode's transmit-power commands of the Calvex generation and the adapter's power
// amplifier with its detector.
//
// Wire forms (little-endian):
// - 151 (power table) and 181 (the second context's), 212 bytes: {u8 band, 1 = 2.4 GHz;
//   u8 1; u8 channel; u8 23}, then per rate entry j (0-25) {radio gain of chains 0-2, a
//   spare byte; DSP gain of chains 0-2, a spare byte}.
// - 230 (wake-on-WLAN power), 208 bytes: {i16 twice the channel maximum; u16 power
//   constraint; u16 level index; i16 calibration temperature; 8 levels}, then per level
//   (8) and rate entry (12) {radio gain; DSP gain}.
//
// The power amplifier: each chain's output for the gains of the rate entry a frame goes
// out with is the calibration's power at the gains' index (the samples of the channel's
// group, interpolated by index), plus an offset per chain that a test sets. The detector
// turns an output into the value the samples pair with it, interpolated by power (layout
// 4), or into the value of the group's detector polynomial at the channel for the output's
// level (layouts 1-3). After a
// table, each transmit response carries a measurement {byte 10: 1 | entry << 1; three
// signed 24-bit readings}, until the next table after `MeasureResponses` responses.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "sim/ucode/hcmd_decode.h"

namespace sim::ucode {

namespace cmd {
constexpr uint8_t kTxPowerTable = 151;
constexpr uint8_t kPwrTable = 181;
constexpr uint8_t kWowlanTxPower = 230;
}  // namespace cmd

struct PowerTable {
  uint8_t id = 0;
  uint8_t band = 0;  // as sent: 1 = 2.4 GHz
  uint8_t one = 0, channel = 0, fixed23 = 0;
  std::array<std::array<uint8_t, 3>, 26> radio{}, dsp{};
  std::vector<uint8_t> bytes;
};

struct WowPower {
  int16_t channelMax = 0;
  uint16_t constraint = 0, levelIndex = 0;
  int16_t temperature = 0;
  std::array<uint8_t, 8> levels{};
  std::array<std::array<std::array<uint8_t, 2>, 12>, 8> gains{};
};

class TxPowerModel {
 public:
  static bool Takes(uint8_t id) { return id == cmd::kTxPowerTable || id == cmd::kPwrTable || id == cmd::kWowlanTxPower; }
  // Decodes and keeps the command; false (nothing kept) for a short one.
  bool Apply(Generation g, uint8_t id, Bytes b);

  const std::vector<PowerTable>& Tables() const { return tables_; }
  const std::optional<WowPower>& Wow() const { return wow_; }
  void ClearLog() { tables_.clear(); }

  // The calibration area's bytes (from the EEPROM image) and the revision it belongs to.
  void SetCalibration(Generation g, std::vector<uint8_t> area) {
    generation_ = g;
    area_ = std::move(area);
  }
  // Per chain, added to the true output (half-dB).
  void SetOffset(int chain, int halfDb) { offset_[chain] = halfDb; }
  // The rate entry the next frames are sent with.
  void SetRateEntry(uint8_t entry) { entry_ = entry; }
  // When set, responses carry no measurement.
  void SetMeasuring(bool on) { measuring_ = on; }

  // The true output of a chain (quarter-dB) with the last 151 table, and the index its
  // gains stand for; none without a table or calibration.
  std::optional<int> TrueOutput(int chain) const;
  // The index that a table's gains of (chain, entry) stand for on the table's band.
  std::optional<int> IndexOf(const PowerTable& t, int chain, int entry) const;
  // Fills response bytes 10-19 for the next transmit response; false: no measurement.
  bool Measure(uint8_t* bytes10);

 private:
  int GroupOf(uint8_t band, uint8_t channel) const;
  size_t OrigBlock(int chain) const;
  int32_t Read32(size_t at) const;
  Generation generation_ = Generation::CalvexB;
  std::vector<uint8_t> area_;
  std::vector<PowerTable> tables_;
  std::optional<PowerTable> current_;
  std::optional<WowPower> wow_;
  std::array<int, 3> offset_{};
  uint8_t entry_ = 0;
  bool measuring_ = true;
};

}  // namespace sim::ucode
