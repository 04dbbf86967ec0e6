/*
 * Builds the receiver's reports from a simulated temperature, link levels and detection
 * thresholds. Sensor words and the raw temperature derive from the same kelvin value, so the two
 * views agree on it. A sensitivity command replaces the thresholds from which the false-alarm
 * rates are computed, and each notification adds one period at those rates to running totals.
 * Building a notification therefore changes state.
 */
#include "sim/ucode/stats_model.h"

#include <algorithm>

namespace sim::ucode {

namespace {

void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; i++) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
uint16_t Get16(Bytes b, size_t at) { return static_cast<uint16_t>(b[at] | b[at + 1] << 8); }
uint32_t To24(int32_t v) { return static_cast<uint32_t>(v) & 0xFFFFFF; }

// The receiver's thresholds as the microcode starts with them, per generation.
struct Initial {
  int ofdmA, ofdmB, ofdmC, ofdmD, cckA, cckB, energy;
};
Initial InitialOf(Generation g) {
  if (g == Generation::Tolvar) return {90, 170, 105, 220, 125, 200, 100};
  return {90, 170, 120, 240, 125, 170, 95};
}

// Steps may be negative, which raises the count: base 20 at 2 per step gives 26 for -3 steps and 0
// for 12.
uint32_t Fall(uint32_t base, uint32_t perStep, long steps) {
  const long f = static_cast<long>(base) - static_cast<long>(perStep) * steps;
  return f < 0 ? 0 : static_cast<uint32_t>(f);
}

}  // namespace

std::optional<uint32_t> StatsModel::SensorWord(uint16_t address, uint16_t reg9F, uint16_t tunedChannel) const {
  if (address != 0x9005 && address != 0x9006) return std::nullopt;
  // The tuned channel picks the set here, not `readingSet_`; any channel other than 44 reads set
  // 0.
  const SensorSet& s = kSets[tunedChannel == 44 ? 1 : 0];
  int32_t r = 0;
  switch (reg9F) {
    case 0x0A: r = s.a; break;
    case 0x22: r = s.b; break;
    case 0x12: r = s.c; break;
    case 0x06: r = s.b + kelvin_ * kPerKelvin; break;
    default: return std::nullopt;  // not selected: the measurement block answers
  }
  // The 24-bit reading spread over two words: w0's high byte is its low byte, w1 the rest.
  const uint32_t raw = To24(r);
  // At 313 K, set 0 measures 0x4000 + 313 * 64 = 0x8E40, so 0x9005 returns 0x4000 and 0x9006
  // returns 0x8E.
  if (address == 0x9005) return (raw & 0xFF) << 8;
  return (raw >> 8) & 0xFFFF;
}

uint32_t StatsModel::OfdmFalseAlarmsPerPeriod() const {
  if (!last_) return ofdmBase_;
  const Initial i = InitialOf(lastGeneration_);
  // The four differences are summed, so lowering one threshold offsets raising another. The
  // baseline belongs to the generation that sent the command, since the starting values differ.
  const long steps = (last_->ofdmA - i.ofdmA) + (last_->ofdmB - i.ofdmB) + (last_->ofdmC - i.ofdmC) +
                     (last_->ofdmD - i.ofdmD);
  return Fall(ofdmBase_, perStep_, steps);
}

uint32_t StatsModel::CckFalseAlarmsPerPeriod() const {
  if (!last_) return cckBase_;
  const Initial i = InitialOf(lastGeneration_);
  // A lower energy threshold detects less.
  const long steps = (last_->cckA - i.cckA) + (last_->cckB - i.cckB) + (i.energy - last_->energy);
  return Fall(cckBase_, perStep_, steps);
}

bool StatsModel::ApplySensitivity(Generation g, Bytes bytes) {
  if (bytes.size() < 24) return false;
  SensitivityParams p;
  for (size_t i = 0; i < 12; i++) p.words[i] = Get16(bytes, 2 * i);
  // Words 0, 8 and 9 get no field of their own and remain readable only through `words`.
  p.energy = p.words[1];
  p.secondEnergy = p.words[2];
  p.ofdmC = p.words[3];
  p.ofdmD = p.words[4];
  p.cckB = p.words[5];
  p.ofdmA = p.words[6];
  p.ofdmB = p.words[7];
  p.cckA = p.words[10];
  p.barker = p.words[11];
  last_ = p;
  lastGeneration_ = g;
  commands168_++;
  return true;
}

uint32_t StatsModel::RawTemperature(Generation g) const {
  if (g == Generation::Tolvar) {
    // The driver's conversion scales the reading's offset from 273 K by 97/100: the raw
    // value is of the temperature that gives `kelvin_` back.
    const SensorSet& s = kSets[readingSet_];
    // For 313 K this gives about 314.24; with set 0 and the added half kelvin (32 counts) the
    // reading is 36527.
    const double scaled = 273.0 + (kelvin_ - 273) * 100.0 / 97.0;
    const auto r = static_cast<int32_t>(s.b + scaled * kPerKelvin + 0.5 * kPerKelvin);
    return To24(r);
  }
  if (g == Generation::CalvexC) return To24((ostrelBase_ - kelvin_) * 5);
  // Below 273 K the result is negative and wraps to 24 bits: 263 K gives 0xFFFFF6.
  return To24(kelvin_ - 273);
}

std::vector<uint8_t> StatsModel::Notification(Generation g, uint16_t channel, bool band24, uint32_t clockUs,
                                              bool valid) {
  std::vector<uint8_t> b(statsrec::kLength, 0);
  Put32(b, statsrec::kFlags,
        static_cast<uint32_t>(channel) << 16 | (band24 ? 0x2u : 0u) | (readingSet_ ? 0x8u : 0u));
  // The totals advance even when `valid` is false.
  ofdmTotal_ += OfdmFalseAlarmsPerPeriod();
  cckTotal_ += CckFalseAlarmsPerPeriod();
  Put32(b, statsrec::kOfdmFalseAlarms, ofdmTotal_);
  Put32(b, statsrec::kCckFalseAlarms, cckTotal_);
  for (int c = 0; c < 3; c++) {
    // With the default levels, -50 dBm is sent as 57 and the SNR as 45; a disconnected chain sends
    // 37 and 25. Its silence and energy values stay unchanged.
    const int signal = signalDbm_ - (disconnected_[c] ? 20 : 0);
    const uint8_t noise = disconnected_[c] ? 0 : noise_[c];
    Put32(b, statsrec::kChainNoise + 4 * c, static_cast<uint32_t>(noise) | static_cast<uint32_t>(energy_[c]) << 8);
    Put32(b, statsrec::kChainSignal + 4 * c, static_cast<uint32_t>(std::clamp(signal + 107, 0, 255)));
    Put32(b, statsrec::kChainSilence + 4 * c, static_cast<uint32_t>(std::clamp(noiseDbm_ + 107, 0, 255)));
    Put32(b, statsrec::kChainSnr + 4 * c, static_cast<uint32_t>(std::clamp(signal - noiseDbm_, 0, 255)));
  }
  Put32(b, statsrec::kValid, valid ? 1 : 0);
  Put32(b, statsrec::kRxEnableTime, kRxEnableTimeUs);
  Put32(b, statsrec::kRawTemperature, RawTemperature(g));
  Put32(b, statsrec::kClock, clockUs);
  return b;
}

std::vector<uint8_t> StatsModel::MissedBeacons(uint32_t count) {
  std::vector<uint8_t> b(16, 0);
  Put32(b, 0, count);
  return b;
}

}  // namespace sim::ucode
