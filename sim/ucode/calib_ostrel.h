// The simulated Ostrel radio (the Calvex MAC's second radio) behind the calibration
// scripts of framework type 4: hidden impairments that its measurements reveal through
// the MIB words, and checks of the results it is given against them.
//
// Measurements, started by a write to 0xD200 (space 0):
// - 1, LO leakage: space-4 words 0xD220/0xD221 = kLoSlope x (field - null) of the 9-bit X
//   (bit 0) and Y (bit 9) fields of 0xD208, null = A + B x 1000 / G[step], the step being
//   the low 3 bits of radio register 0x15 and G the 8-entry table of kLoGain.
// - 2k + 1 (k 1-4), transmit IQ: as the Calvex radio on the unshifted 9-bit phase of
//   0xD206 and 10-bit amplitude of 0xD207, at a fixed gain; the LO correction in 0xD208
//   adds leakage for its distance from the null of register 0x15's step.
// - 0x19, DC: 0xD220/0xD221 = the power level the test chose, 0xD222/0xD223 = 160 x the
//   mean of I and Q of the chain in 0xD21C. The mean is a hidden offset (per chain, channel,
//   and the row and column of the code in 0x4002) + k x the 11-bit sign-magnitude fine DAC
//   code (registers 0x0F/0x10 chain 0, 0x11/0x12 chain 1), k = 256/341, + kCoarse x the
//   8-bit sign-magnitude coarse code last written with 0x400 (I) or 0x600 (Q) to the chain's
//   register 0x1B or 0x1C.
#pragma once

#include <array>
#include <cstdint>
#include <utility>
#include <vector>

namespace sim::ucode {

constexpr int kOstrelChannels = 5;
constexpr std::array<int, kOstrelChannels> kOstrelLoChannels = {34, 64, 100, 140, 7};
constexpr std::array<int, kOstrelChannels> kOstrelDcChannels = {48, 112, 132, 153, 7};
constexpr std::array<int, 13> kOstrelDcColumnCodes = {0x3F, 0x24, 0x1F, 0x19, 0x17, 0x14, 0x11,
                                                      0x18, 0x1B, 0x27, 0x20, 0x36, 0x30};

struct OstrelTruth {
  double loA[kOstrelChannels][2] = {};  // [channel][X, Y]
  double loB[kOstrelChannels][2] = {};
  int txPhase[kOstrelChannels] = {};
  int txAmplitude[kOstrelChannels] = {};
  // DC offsets [chain][DC channel][row (code bits 6-8)][I, Q] and [..][column][I, Q].
  double dcRow[2][kOstrelChannels][8][2] = {};
  double dcColumn[2][kOstrelChannels][13][2] = {};
  uint32_t dcPower = 0;  // power words of every DC measurement
  static OstrelTruth Spread(uint32_t seed);
};

class OstrelRadio {
 public:
  static constexpr double kLoSlope = 20000.0;
  static constexpr std::array<int, 8> kLoGain = {1000, 891, 794, 707, 631, 562, 501, 446};
  static constexpr double kDacGain = 256.0 / 341.0;
  static constexpr double kCoarse = 1.8 * kDacGain;

  OstrelTruth& Truth() { return truth_; }
  const OstrelTruth& Truth() const { return truth_; }

  double LoNull(int channelIndex, int step, int coordinate) const;
  std::pair<int32_t, int32_t> LoMeasure(int channelIndex, uint32_t d208, int step) const;
  // The magnitude pair of a TX IQ measurement; keeps the LO correction's distance.
  std::pair<int32_t, int32_t> TxMeasure(int channelIndex, int kind, uint32_t d206, uint32_t d207, uint32_t d208,
                                        int step);
  // The DC mean of a chain at a DC channel index, code and fine codes, with the coarse codes
  // it holds.
  std::pair<double, double> DcMean(int chain, int channelIndex, uint32_t code, uint16_t fineI, uint16_t fineQ) const;
  // A radio register write the DC model follows (the coarse codes).
  void OnRadioWrite(uint16_t reg, uint16_t value);
  // Coarse codes [chain][I, Q] as last written (8-bit sign-magnitude).
  uint8_t Coarse(int chain, int iq) const { return coarse_[chain & 1][iq & 1]; }

  // Checks of applied results (-1 when the size is wrong): the largest |entry - rounded
  // null| of an 80-byte LO table; the largest phase or amplitude error of a 20-byte TX IQ
  // table; the largest |DC mean| with each of the 560-byte table's fine entries (at its
  // row and column 10) and coarse codes.
  int LoResidual(const std::vector<uint8_t>& table) const;
  int TxIqResidual(const std::vector<uint8_t>& table) const;
  double DcResidual(const std::vector<uint8_t>& table) const;
  // The fine code (as a value) that zeroes the mean at (chain, channel, row, column 10)
  // with the coarse codes given.
  std::pair<double, double> DcIdealFine(int chain, int channelIndex, int row, uint8_t coarseI, uint8_t coarseQ) const;
  // The largest LO correction error seen by the TX IQ measurements.
  int TxLoError() const { return txLoError_; }

 private:
  OstrelTruth truth_ = OstrelTruth::Spread(1);
  uint8_t coarse_[2][2] = {};
  int txLoError_ = 0;
};

int OstrelSm11(uint16_t code);
int OstrelSm8(uint8_t code);

}  // namespace sim::ucode
