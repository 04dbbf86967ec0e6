// The simulated Calvex radio behind the calibration commands: hidden impairments per chain
// and calibration channel that its loopback measurements reveal, and what the firmware
// makes of the calibration results it is given.
//
// Measurements (results as 24-bit two's complement in space-4 words 0xD220 and 0xD221):
// - LO leakage, command 140 with byte 10 = 0xC9 (byte 0 0x45, 0x89, 0x31 naming chain
//   0-2): I and Q are kLoSlope x (field - null) of the chain's LO word (0xD208 + chain,
//   9-bit X at bit 0 and Y at bit 9), the null being A + B x 1000 / G[gain step] with the
//   gain step the low 4 bits of the chain's gain register (6, 8, 9).
// - Filter, command 140 with byte 10 = 200: byte 1 = 1 is the reference at code 15, byte
//   1 = 5 a candidate at the code of register 0x4B, whose power falls with the code so
//   that the reference is 2.13 times the candidate's power at the truth code.
// - Transmit IQ, a write of 2k + 1 to 0xD200 (chain from 0xD21B: 1, 2, 4): the magnitude
//   is base ± h(field - truth), base = gain(register) x amplitude field, kinds 1 and 2 on
//   the phase field (9 bits at 9c of 0xD206), 3 and 4 on the amplitude field (10 bits at
//   10c of 0xD207); h is linear for the amplitude and, unless told otherwise, cubic for the
//   phase. The gain slope between amplitude 240 and 270 is 50000 at the truth fine step
//   and grows by 10^(1/5) per fine step.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

namespace sim::ucode {

constexpr int kCalibRadioChannels = 7;
// Calibration channels, in the firmware's result order.
constexpr std::array<int, kCalibRadioChannels> kCalibRadioChannelList = {56, 104, 116, 128, 140, 157, 7};
int CalibChannelIndex(int channel);  // -1 when not a calibration channel

struct CalibTruth {
  // LO null model per chain, channel and coordinate (0 X, 1 Y), in LO word units.
  double loA[3][kCalibRadioChannels][2] = {};
  double loB[3][kCalibRadioChannels][2] = {};
  int txPhase[3][kCalibRadioChannels] = {};
  int txAmplitude[3][kCalibRadioChannels] = {};
  int txFine[3][kCalibRadioChannels] = {};  // the fine step whose gain slope is 50000
  bool nonlinearPhase = true;
  int filterCode = 19;
  // A spread of truths from a seed (fixed for a given seed).
  static CalibTruth Spread(uint32_t seed);
};

class CalibRadio {
 public:
  static constexpr double kLoSlope = 20000.0;
  static constexpr std::array<int, 12> kLoGain = {223, 281, 354, 446, 562, 707, 891, 1122, 1412, 1778, 2238, 2818};

  CalibTruth& Truth() { return truth_; }
  const CalibTruth& Truth() const { return truth_; }

  // The null of a chain at a channel index and gain step, rounded as the firmware would.
  double LoNull(int chain, int channelIndex, int step, int coordinate) const;
  // (I, Q) of an LO measurement; of a filter measurement; the magnitude of a TX IQ one.
  std::pair<int32_t, int32_t> LoMeasure(int chain, int channelIndex, uint32_t loWord, int gainStep) const;
  std::pair<int32_t, int32_t> FilterMeasure(bool reference, int code) const;
  std::pair<int32_t, int32_t> TxMeasure(int chain, int channelIndex, int kind, uint32_t d206, uint32_t d207,
                                        int gainCode, bool band24) const;

  // Calibration results as applied (type -> data after the 4-byte header), in arrival order.
  struct Result {
    uint8_t type = 0;
    std::vector<uint8_t> data;
  };
  void Apply(uint8_t type, std::vector<uint8_t> data);
  const std::vector<Result>& Results() const { return results_; }
  void ClearResults() {
    results_.clear();
    applied_.clear();
  }
  const std::vector<uint8_t>* Applied(uint8_t type) const;

  // Residuals of what was applied against the truths (-1 when the type was not applied):
  // the largest |table - rounded null| over every LO entry of the chains given; the largest phase,
  // amplitude or gain-step difference of TX IQ; |code - truth| of the filter.
  int LoResidual(const std::vector<int>& chains) const;
  int TxIqResidual(const std::vector<int>& chains) const;
  int FilterResidual() const;

 private:
  CalibTruth truth_ = CalibTruth::Spread(1);
  std::vector<Result> results_;
  std::map<uint8_t, std::vector<uint8_t>> applied_;
};

}  // namespace sim::ucode
