// The simulated Brisel radio behind the host-side calibrations: hidden impairments that
// its measurements reveal, and what the firmware makes of the results it is given.
//
// A write to word 0xD200 starts a measurement; word 0x9019 is its integration length (raw
// results scale with it). Results are 24-bit two's complement:
// - 25, the filter: a reference level while word 0xD203 is 1, else the level of the code in
//   register 99 (bits 0-4), falling with the code so that the truth code's level is the
//   target (reference × 128 / 3406). Read as A, B: word 0x9001 (space 4), 0x9002 and 0x9003
//   (A's high byte low, B's high); the level is |A + B| (both negative here).
// - 1, DC: path from bit 4 of register 4, band from the last tune, stage 2 while register
//   51 is 8, stage 1 while register 81 is 8, else the digital term. Stage n gives offset +
//   slope × (DAC − 128) with the DAC of its path (stage 1: 83/85 path 1, 82/84 path 0;
//   stage 2: 53/55, 52/54); stage 2 is also scaled by 2^(7 − gain entry), the entry known
//   by registers 80 and 77. Read as I = 0x9004 (space 4) + low byte of 0x9005 << 16, Q =
//   0x9006 << 8 + high byte of 0x9005; scaled by 128 / integration length they are the
//   model's values.
// - 2p + 1 (p 1-4), TX IQ: test levels base ± slope/2 × (A − truth A) for p 1, 2 and the
//   same with B for p 3, 4 (A word 0xD206, B word 0x903E, signed), per channel group of the
//   last tune, split into I and Q; read as the filter's pair.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace sim::ucode {

constexpr int kBriselTxGroups = 5;

struct BriselTruth {
  int32_t filterReference = 2'000'000;
  int filterCode = 19;
  // Search levels by code in place of the falling curve (table tests).
  std::optional<std::array<int32_t, 32>> filterLevels;
  // DC, by band (0 2.4 GHz, 1 5 GHz), path (0, 1) and channel (0 I, 1 Q).
  int32_t digital[2][2] = {};           // the digital term; the output is term × 128 + 40
  int32_t s1Offset[2][2][2] = {};
  int32_t s1Slope[2][2][2] = {};        // per DAC code
  int32_t s2Offset[2][2][2] = {};       // at gain entry 7
  double s2Slope[2][2][2] = {};         // at gain entry 7; doubles with each entry down
  // TX IQ, per channel group.
  int txA[kBriselTxGroups] = {};
  int txB[kBriselTxGroups] = {};
  int64_t txBase = 1'000'000;
  int64_t txSlope = 2000;  // level difference per unit of distance from the truth
  static BriselTruth Spread(uint32_t seed);
};

class BriselRadio {
 public:
  BriselTruth& Truth() { return truth_; }
  const BriselTruth& Truth() const { return truth_; }

  // Raw results of one measurement, before packing into words.
  std::pair<int32_t, int32_t> Filter(bool reference, int code, uint32_t integration) const;
  std::pair<int32_t, int32_t> Dc(int band, int path, int stage, int gainEntry, int dacI, int dacQ,
                                 uint32_t integration) const;
  std::pair<int32_t, int32_t> Tx(int group, int kind, int16_t a, int16_t b, uint32_t integration) const;

  // The gain entry (1-7) that registers 80 and 77 select; 0 for none.
  static int GainEntry(uint16_t reg80, uint16_t reg77);
  // The TX IQ group of a channel: 196, 48, 116, 149 are groups 1-4, any other group 0.
  static int Group(int channel);
  // The DAC code that cancels a stage's offset: 128 − offset / slope, rounded half away.
  int DcCode(int band, int path, int stage, int channel) const;
  // Residuals of results as applied (the data after the 4-byte header): |code − truth| of
  // the filter; the largest |code − truth| over the DC codes of `lastBand` (first half) and,
  // when not −1, `firstBand` (second half); the largest difference of a TX IQ pair.
  int FilterResidual(const std::vector<uint8_t>& data) const;
  int DcResidual(const std::vector<uint8_t>& data, int lastBand, int firstBand) const;
  int TxIqResidual(const std::vector<uint8_t>& data) const;

 private:
  BriselTruth truth_ = BriselTruth::Spread(1);
};

}  // namespace sim::ucode
