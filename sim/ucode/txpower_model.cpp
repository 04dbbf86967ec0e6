/*
 * Decodes the power commands into tables, then works out from the calibration area what each chain
 * would put out and what its detector would read. Apply keeps every power table and picks the
 * current one; the area from SetCalibration is needed before an output can be given. TrueOutput
 * turns the current gains of the selected rate entry into an index and interpolates the power
 * there. Measure takes that power back through the detector data and packs the readings for the
 * response. The area's first byte selects the block layout in both.
 */
#include "sim/ucode/txpower_model.h"

#include <algorithm>
#include <cmath>

namespace sim::ucode {

namespace {

// Positions matter here, not values: IndexOf searches this list and kDsp and joins the two
// positions into one index.
constexpr uint8_t kRadio[21] = {59, 58, 57, 56, 55, 41, 40, 39, 25, 24, 23, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0};
constexpr uint8_t kDsp[4] = {110, 104, 98, 92};
constexpr uint8_t kDsp94High[16] = {248, 234, 221, 208, 196, 185, 175, 165, 156, 147, 138, 131, 123, 116, 110, 104};

int16_t S16(Bytes b, size_t at) { return static_cast<int16_t>(b[at] | (b[at + 1] << 8)); }

// Channel 36 gives 5180 MHz and channel 184 gives 4920, since numbers from 183 up count from 4000.
// Channel 14 lies off the 5 MHz grid of the 2.4 GHz band.
int FrequencyOf(uint8_t band24, int channel) {
  if (band24) return channel == 14 ? 2484 : 2407 + 5 * channel;
  return channel >= 183 ? 4000 + 5 * channel : 5000 + 5 * channel;
}

struct Sample {
  int index, power, detector;
};

// Linear interpolation of y over x between the two samples around x (extrapolated at the
// ends); the samples are in calibration order.
int Interpolate(const std::vector<Sample>& s, int x, int Sample::*xs, int Sample::*ys) {
  if (s.empty()) return 0;
  if (s.size() == 1) return s[0].*ys;
  // Both directions are tested because x may rise or fall along the samples. k stops at size - 2,
  // so k + 1 stays in range.
  size_t k = 0;
  while (k + 2 < s.size() && !((x >= s[k].*xs && x <= s[k + 1].*xs) || (x <= s[k].*xs && x >= s[k + 1].*xs))) k++;
  const Sample& a = s[k];
  const Sample& b = s[k + 1];
  // Equal x values would divide by zero below.
  if (b.*xs == a.*xs) return a.*ys;
  const double t = static_cast<double>(x - a.*xs) / (b.*xs - a.*xs);
  // Samples (10, 20) and (20, 25) at x = 14 give t = 0.4 and 20 + 2 = 22.
  return a.*ys + static_cast<int>(std::lround(t * (b.*ys - a.*ys)));
}

}  // namespace

bool TxPowerModel::Apply(Generation, uint8_t id, Bytes b) {
  if (id == cmd::kWowlanTxPower) {
    if (b.size() < 208) return false;
    WowPower w;
    w.channelMax = S16(b, 0);
    w.constraint = static_cast<uint16_t>(S16(b, 2));
    w.levelIndex = static_cast<uint16_t>(S16(b, 4));
    w.temperature = S16(b, 6);
    for (int k = 0; k < 8; k++) w.levels[k] = b[8 + k];
    for (int k = 0; k < 8; k++)
      for (int e = 0; e < 12; e++) {
        // Level 1, entry 2 has its pair at 16 + 24 + 4 = 44 and 45; the last pair ends at byte
        // 207.
        w.gains[k][e][0] = b[16 + 24 * k + 2 * e];
        w.gains[k][e][1] = b[16 + 24 * k + 2 * e + 1];
      }
    wow_ = w;
    return true;
  }
  // Any id but 230 is decoded as a power table, so Takes has to screen ids first. 212 bytes are
  // the 4-byte head plus 26 entries of 8.
  if (b.size() < 212) return false;
  PowerTable t;
  t.id = id;
  t.band = b[0];
  t.one = b[1];
  t.channel = b[2];
  t.fixed23 = b[3];
  for (int j = 0; j < 26; j++)
    for (int c = 0; c < 3; c++) {
      t.radio[j][c] = b[4 + 8 * j + c];
      t.dsp[j][c] = b[8 + 8 * j + c];
    }
  t.bytes.assign(b.begin(), b.begin() + 212);
  tables_.push_back(t);
  // A 151 table always becomes current; a 181 table does so only while there is none.
  if (id == cmd::kTxPowerTable || !current_) current_ = t;
  return true;
}

// Each 5 GHz group holds its upper channel at byte 25 of its block, and the first group reaching
// the frequency wins. Zero marks an unused group; above all limits the last used group serves.
// Chain 0's blocks decide for every chain.
int TxPowerModel::GroupOf(uint8_t band24, uint8_t channel) const {
  if (band24) return 0;
  const int f = FrequencyOf(0, channel);
  int last = 1;
  for (int g = 1; g < 7; g++) {
    const uint8_t sc = area_.size() >= 938 ? area_[4 + 28 * g + 25] : 0;
    if (!sc) continue;
    last = g;
    if (f <= FrequencyOf(0, sc)) return g;
  }
  return last;
}

std::optional<int> TxPowerModel::IndexOf(const PowerTable& t, int chain, int entry) const {
  if (chain < 0 || chain > 2 || entry < 0 || entry > 25) return std::nullopt;
  const uint8_t radio = t.radio[entry][chain], dsp = t.dsp[entry][chain];
  if (generation_ == Generation::CalvexC) {
    if (t.band) return radio * 2 + (dsp == 104 ? 1 : 0);
    // Radio gain 0 takes indices 0-15 from the DSP gain alone; radio gain 1 then continues at 1 *
    // 2 + 14 = 16.
    if (radio == 0) {
      for (int i = 0; i < 16; i++)
        if (kDsp94High[i] == dsp) return i;
      return std::nullopt;
    }
    return radio * 2 + 14 + (dsp == 104 ? 1 : 0);
  }
  const auto r = std::find(std::begin(kRadio), std::end(kRadio), radio);
  const auto d = std::find(std::begin(kDsp), std::end(kDsp), dsp);
  if (r == std::end(kRadio) || d == std::end(kDsp)) return std::nullopt;
  // Radio gain 41 is at position 5 and DSP gain 98 at position 2, so the index is 4 * 5 + 2 = 22.
  return static_cast<int>(4 * (r - std::begin(kRadio)) + (d - std::begin(kDsp)));
}

int32_t TxPowerModel::Read32(size_t at) const {
  // The top byte is widened to unsigned first, so that shifting a value of 128 or more by 24 does
  // not overflow int.
  return static_cast<int32_t>(area_[at] | area_[at + 1] << 8 | area_[at + 2] << 16 |
                              static_cast<uint32_t>(area_[at + 3]) << 24);
}

// Layouts 1-3: the group of the channel among groups 1-4 (5 GHz), its block's offset.
size_t TxPowerModel::OrigBlock(int chain) const {
  // Needs a current table and an area the caller has measured. Chain 1, group 2 starts at 64 + 64
  // * 7 = 512; group 4 serves when no limit reaches the frequency.
  int g = 0;
  if (!current_->band) {
    const int f = FrequencyOf(0, current_->channel);
    g = 4;
    for (int k = 1; k <= 4; k++) {
      const uint8_t sc = area_[64 + 64 * (5 * chain + k) + 61];
      if (sc && f <= FrequencyOf(0, sc)) {
        g = k;
        break;
      }
    }
  }
  return 64 + 64 * (5 * chain + g);
}

std::optional<int> TxPowerModel::TrueOutput(int chain) const {
  if (!current_) return std::nullopt;
  const auto index = IndexOf(*current_, chain, entry_);
  if (!index || area_.size() < 1372 || area_[0] == 0) return std::nullopt;
  if (area_[0] < 4) {
    // The five samples pair indices with powers in half-dB.
    const size_t block = OrigBlock(chain);
    std::vector<Sample> s;
    for (int i = 0; i < 5; i++) s.push_back({area_[block + 4 * i], static_cast<int8_t>(area_[block + 4 * i + 1]), 0});
    // Power and offset are both half-dB, so the sum is doubled: 30 with offset 2 gives 64
    // quarter-dB.
    return 2 * (Interpolate(s, *index, &Sample::index, &Sample::power) + offset_[chain]);
  }
  const int g = GroupOf(current_->band, current_->channel);
  std::vector<Sample> s;
  const size_t block = 4 + 28 * (7 * chain + g);
  for (int i = 0; i < 6; i++) {
    const uint8_t* p = &area_[block + 4 * i];
    if (p[0] == 0 && p[1] == 0 && p[2] == 0) continue;
    s.push_back({p[0], static_cast<int8_t>(p[1]), p[2]});
  }
  if (s.size() < 2) return std::nullopt;
  // These samples are already in quarter-dB, so only the offset is doubled.
  return Interpolate(s, *index, &Sample::index, &Sample::power) + 2 * offset_[chain];
}

bool TxPowerModel::Measure(uint8_t* out) {
  if (!current_ || !measuring_) return false;
  out[0] = static_cast<uint8_t>(1 | (entry_ << 1));
  const bool a = generation_ == Generation::CalvexA;
  for (int reading = 0; reading < 3; reading++) {
    // CalvexA reports chain 1 in the first reading and leaves the other two at zero.
    const int chain = a ? (reading == 0 ? 1 : -1) : reading;
    int32_t raw = 0;
    if (chain >= 0 && area_.size() >= 1372 && area_[0] > 0 && area_[0] < 4) {
      if (const auto power = TrueOutput(chain)) {
        // The detector polynomial of the group at the channel: c + dc x (f - f_sample), at
        // the output's level (half-dB), in its fixed point.
        const size_t block = OrigBlock(chain);
        const uint8_t sc = area_[block + 61];
        const int delta = sc ? FrequencyOf(current_->band, current_->channel) - FrequencyOf(current_->band, sc) : 0;
        int64_t k[5];
        for (int i = 0; i < 5; i++)
          k[i] = static_cast<int32_t>(static_cast<uint32_t>(Read32(block + 20 + 4 * i)) +
                                      static_cast<uint32_t>(Read32(block + 40 + 4 * i)) * static_cast<uint32_t>(delta));
        // Quarter-dB back to half-dB, the unit the polynomial is evaluated in.
        const int64_t a = *power / 2;
        int64_t v = ((k[0] * a * a * a * a) >> 4) + ((k[1] * a * a * a) >> 3) + ((k[2] * a * a) >> 2) + ((k[3] * a) >> 1) +
                    k[4] + (1 << 19);
        v >>= 20;
        const int det = static_cast<int>(std::clamp<int64_t>(v, 0, 255));
        // A detector value of 200 gives -55 * 4096, sent as 0xFC9000 in 24 bits.
        raw = (det - 255) * 4096;
        if (raw == 0) raw = 1;
      }
    } else if (chain >= 0) {
      if (const auto power = TrueOutput(chain)) {
        const int g = GroupOf(current_->band, current_->channel);
        std::vector<Sample> s;
        const size_t block = 4 + 28 * (7 * chain + g);
        for (int i = 0; i < 6; i++) {
          const uint8_t* p = &area_[block + 4 * i];
          if (p[0] == 0 && p[1] == 0 && p[2] == 0) continue;
          s.push_back({p[0], static_cast<int8_t>(p[1]), p[2]});
        }
        const int det = std::clamp(Interpolate(s, *power, &Sample::power, &Sample::detector), 0, 255);
        int value = det - 255;
        if (generation_ == Generation::CalvexC) {
          // The selectors of the band in byte 1: gain and offset of the detector's scale.
          const uint8_t sel = area_[1] >> (current_->band ? 0 : 4);
          const int gain = 1 << (sel & 3);
          // Selector values 0 to 3 give offsets 0, 8, 16 and 32.
          const int offset = (sel >> 2 & 3) == 0 ? 0 : 4 << (sel >> 2 & 3);
          value = (det - 255 - offset * gain) * 4096 / gain;
          raw = value;
        } else {
          raw = value * 4096;
        }
        if (raw == 0) raw = 1;  // 0 reads as no measurement
      }
    }
    const uint32_t w = static_cast<uint32_t>(raw) & 0xFFFFFF;
    out[1 + 3 * reading] = static_cast<uint8_t>(w);
    out[2 + 3 * reading] = static_cast<uint8_t>(w >> 8);
    out[3 + 3 * reading] = static_cast<uint8_t>(w >> 16);
  }
  return true;
}

}  // namespace sim::ucode
