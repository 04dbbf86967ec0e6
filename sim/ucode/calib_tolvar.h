// The simulated Tolvar radio behind the firmware's measurement block: hidden truths that a
// test sets, and the result words a measurement reports for them.
#pragma once

#include <array>
#include <cstdint>

namespace sim::ucode {

struct TolvarTruth {
  // The supply voltage value: a voltage measurement reports layout B's Y = 16,000 × it.
  int32_t voltage = 0;
  // The filter setting (0-14) whose search level equals the target the reference gives.
  int filterSetting = 9;
  // DC by calibration channel (34, 64, 100, 145, 7) and chain: the DAC codes where the
  // outputs at both gains meet, and the offsets left there (in units of 16,000).
  struct Dc {
    int dacI, dacQ, residualI, residualQ;
  };
  Dc dc[5][3] = {};
  // LO leakage by group (channels 34, 64, 100, 140, 7) and transmit chain: the LO words at
  // which the leakage vanishes in passes 0, 1, 2 are x0, x0 + dx, x0 + dx + ex (y alike).
  struct Lo {
    int x0, y0, dx, dy, ex, ey;
  };
  Lo lo[5][2] = {};
  // The IQ corrections A and P that null the differences of tests 1-2 and 3-4.
  struct TxIq {
    int a, p;
  };
  TxIq txIq[5][2] = {};
  // TX attenuation by channel (34, 64, 100, 145, 7) and chain: the loopback gain, and the
  // attenuation index whose DSP value makes the dual-chain magnitude equal the reference
  // (the dual-chain set-up scales the magnitude by 80 / DSP value of that index).
  struct Atten {
    int gain, index;
  };
  Atten atten[5][2] = {};
  // Crosstalk by chain: the LO words (u, v) of the leakage null with radio 0x07 at its
  // first setting (1) and at 57 (2).
  struct Xtalk {
    int u1, v1, u2, v2;
  };
  Xtalk xtalk[2] = {};
  // A spread of values that differ per channel and chain.
  static TolvarTruth Spread(int seed);
};

class TolvarRadio {
 public:
  TolvarTruth& Truth() { return truth_; }
  const TolvarTruth& Truth() const { return truth_; }
  // Layout B words (0x9004, 0x9005, 0x9006) of two 24-bit values X and Y:
  // X = w0 + (w1 & 0xFF) << 16, Y = (w1 >> 8) + w2 << 8.
  static std::array<uint16_t, 3> LayoutB(int32_t x, int32_t y);
  // Layout A words (0x9001, 0x9002, 0x9003): X = w0 + (w2 & 0xFF) << 16, Y = w1 + (w2 >> 8) << 16.
  static std::array<uint16_t, 3> LayoutA(int32_t x, int32_t y);
  // A filter measurement with register 0x77's setting: the reference (0xD203 = 1) sums
  // X + Y to 392,000; a search measurement to 100,000 + 2,000 per setting below the
  // truth, so that the level falls as the setting rises.
  std::array<uint16_t, 3> Filter(bool reference, int setting) const;
  // A DC measurement on `channel` of `chain` with the chain's DAC pair (first register: I,
  // second: Q) and gain register: 16,000 × (residual + slope × (DAC − truth)), slope 1 at
  // gain 3, -1 at gain 13, 0 otherwise; layout B words.
  std::array<uint16_t, 3> Dc(int channel, int chain, int dacI, int dacQ, int gain) const;
  static int DcChannelIndex(int channel);
  // An LO measurement of `chain` with LO words (x, y) in LO pass `pass`: X, Y = 2000 ×
  // (word − null), layout A words.
  std::array<uint16_t, 3> Lo(int group, int chain, int pass, int x, int y) const;
  // TX IQ test 1-4 with corrections a, p: tests 1 and 3 measure 100,000 + 50 × (a − A)
  // and 100,000 + 50 × (p − P), tests 2 and 4 measure 100,000; layout A words, Y = 0.
  std::array<uint16_t, 3> TxTest(int group, int chain, int test, int a, int p) const;
  static int TxGroup(int channel);
  // A TX attenuation measurement: gain × the chain's DSP byte, scaled under `dual`.
  std::array<uint16_t, 3> Atten(int channel, int chain, int dsp, bool dual) const;
  static int DspOfIndex(int index);
  // A crosstalk measurement with LO words (x, y): I, Q = 1000 × (word − null) + 100,000,
  // non-negative; layout A words.
  std::array<uint16_t, 3> Xtalk(int chain, bool second, int x, int y) const;
  // The words of a voltage measurement (start 1 with 0x4304 = 0x3FF and space-2 word 2 = 4).
  std::array<uint16_t, 3> Voltage() const { return LayoutB(0, truth_.voltage * 16000); }

 private:
  TolvarTruth truth_;
};

}  // namespace sim::ucode
