/*
 * Keeps the transmit-power commands of two generations and works out what an amplifier would
 * report for a frame sent with the newest table. Apply checks a command's length and stores it.
 * Reading then goes from the frame's rate to its gains, from the gains back to a table index, from
 * the index to an output through the EEPROM image, and from the output to a detector value or PA
 * word. SetEeprom and Apply must come first, or the response body stays unchanged. Reading follows
 * the generation given to SetEeprom, Apply the one in its argument, so the two must agree.
 */
#include "sim/ucode/txpower_legacy.h"

#include <cmath>
#include <algorithm>
#include <cstdio>
#include <string>

namespace sim::ucode {

namespace {

// The Brisel power tables as radio gain (hex) / DSP gain, index 0-77 per band.
constexpr const char* kBand0 =
    "FB/127 FB/127 FB/127 FB/127 FB/125 FB/110 FB/105 FB/98 BB/125 BB/115 BB/108 BB/99 F3/119 "
    "F3/111 F3/105 F3/97 F3/92 D3/106 D3/100 B3/120 B3/113 B3/107 93/125 93/119 93/112 93/106 "
    "93/101 93/97 93/91 73/107 EB/121 EB/115 EB/109 CB/127 CB/121 CB/115 CB/108 CB/102 CB/96 "
    "CB/92 AB/110 AB/104 AB/98 8B/116 E3/125 E3/119 E3/113 E3/107 E3/101 E3/96 C3/113 C3/106 "
    "C3/102 C3/95 A3/113 A3/106 A3/102 A3/95 83/113 83/106 83/102 83/95 63/113 63/106 63/102 "
    "63/95 43/113 43/106 43/102 43/95 23/113 23/106 23/102 23/95 03/113 03/106 03/102 03/95";
// A cell's place in the text is its index, so adding or dropping one shifts all that follow.
constexpr const char* kBand1 =
    "FB/127 FB/120 FB/114 DB/119 DB/101 BB/113 BB/102 9B/114 9B/103 7B/117 7B/107 7B/99 7B/92 "
    "5B/108 3B/125 3B/118 3B/109 3B/102 3B/96 3B/90 1B/104 1B/98 1B/92 73/118 73/111 73/104 "
    "53/126 53/121 53/113 53/105 53/99 33/118 33/111 33/104 33/98 13/116 13/109 13/102 13/98 "
    "13/93 AB/113 AB/107 AB/99 8B/120 8B/113 8B/107 8B/99 6B/120 6B/113 6B/107 6B/99 4B/120 "
    "4B/113 4B/107 4B/99 2B/120 2B/113 2B/107 2B/99 0B/120 0B/113 0B/107 0B/99 83/107 83/99 "
    "63/120 63/113 63/107 63/99 43/120 43/113 43/107 43/99 23/120 23/113 23/107 23/99 03/120";
// The cells a 0x4228 adapter changes in band 0.
constexpr const char* k4228 = "12:BB/94 13:9B/111 14:9B/105 15:9B/97 16:9B/92 30:73/101 31:73/97 32:73/91";

using Cells = std::vector<std::pair<uint8_t, uint8_t>>;
// %n gives the number of characters each cell used, which moves the pointer to the next one. At
// the end of the text sscanf no longer returns 2 and the loop stops.
Cells Parse(const char* text) {
  Cells cells;
  unsigned r = 0, d = 0;
  int used = 0;
  while (std::sscanf(text, "%x/%u%n", &r, &d, &used) == 2) {
    cells.push_back({static_cast<uint8_t>(r), static_cast<uint8_t>(d)});
    text += used;
  }
  return cells;
}

// Returns MHz. Channel 14 lies off the 5 MHz grid, which would put it at 2477. Channels from 183
// up count from 4000, so 184 is 4920 while 36 is 5180.
int FrequencyOf(bool band24, int channel) {
  if (band24) return channel == 14 ? 2484 : 2407 + 5 * channel;
  return channel >= 183 ? 4000 + 5 * channel : 5000 + 5 * channel;
}

}  // namespace

// Reads a little-endian word, or 0 where the image is too short to hold it.
int32_t LegacyTxPowerModel::I32(size_t at) const {
  if (at + 4 > image_.size()) return 0;
  return static_cast<int32_t>(image_[at] | (image_[at + 1] << 8) | (image_[at + 2] << 16) |
                              (static_cast<uint32_t>(image_[at + 3]) << 24));
}

// Wake-on-WLAN power and receive gains are recognised by id before the generation is looked at.
// Any other id is read as a power table, in the Tolvar form unless g is Brisel, so Takes should
// have accepted the command first. Each length is checked before a byte is read.
bool LegacyTxPowerModel::Apply(Generation g, uint8_t id, Bytes b) {
  if (id == cmd::kWowlanTxPower) {
    if (b.size() != 208) return false;
    WowPower w;
    w.channelMax = static_cast<int16_t>(b[0] | (b[1] << 8));
    w.constraint = static_cast<uint16_t>(b[2] | (b[3] << 8));
    w.levelIndex = static_cast<uint16_t>(b[4] | (b[5] << 8));
    w.temperature = static_cast<int16_t>(b[6] | (b[7] << 8));
    for (int k = 0; k < 8; k++) w.levels[k] = b[8 + k];
    // Eight levels of twelve gain pairs start at byte 16; the last pair, k = 7 and e = 11, ends at
    // byte 207.
    for (int k = 0; k < 8; k++)
      for (int e = 0; e < 12; e++) w.gains[k][e] = {b[16 + 24 * k + 2 * e], b[17 + 24 * k + 2 * e]};
    wow_ = w;
    return true;
  }
  if (id == cmd::kRxGains) {
    if (b.size() != 60) return false;
    rx_gains_ = std::vector<uint8_t>(b.begin(), b.end());
    return true;
  }
  if (g == Generation::Brisel) {
    if (b.size() != 52) return false;
    BriselPowerTable t;
    t.band = b[0];
    t.channel = static_cast<uint16_t>(b[2] | (b[3] << 8));
    for (int k = 0; k < 12; k++) t.entries[k] = {b[4 + 4 * k], b[5 + 4 * k], b[6 + 4 * k]};
    t.bytes.assign(b.begin(), b.end());
    brisel_.push_back(std::move(t));
    return true;
  }
  if (b.size() != 136) return false;
  TlzPowerTable t;
  t.band = b[0];
  t.measure = b[1];
  t.channel = static_cast<uint16_t>(b[2] | (b[3] << 8));
  for (int r = 0; r < 33; r++) t.positions[r] = {b[4 + 4 * r], b[5 + 4 * r], b[6 + 4 * r], b[7 + 4 * r]};
  t.bytes.assign(b.begin(), b.end());
  // Follows the newest table, so one without the request turns measuring off again. ClearLog
  // leaves this flag as it is.
  tolvar_measuring_ = t.measure == 1;
  tolvar_.push_back(std::move(t));
  return true;
}

// The 4228 cells are searched first and replace the common ones: index 12 in band 0 is F3/119, or
// BB/94 for that variant. An index outside the table gives a pair of zeros.
std::pair<uint8_t, uint8_t> LegacyTxPowerModel::BriselCell(uint8_t band24, int index, bool variant4228) {
  static const Cells band0 = Parse(kBand0), band1 = Parse(kBand1);
  if (band24 && variant4228) {
    const char* text = k4228;
    unsigned at = 0, r = 0, d = 0;
    int used = 0;
    while (std::sscanf(text, "%u:%x/%u%n", &at, &r, &d, &used) == 3) {
      if (static_cast<int>(at) == index) return {static_cast<uint8_t>(r), static_cast<uint8_t>(d)};
      text += used;
    }
  }
  const Cells& cells = band24 ? band0 : band1;
  return index >= 0 && static_cast<size_t>(index) < cells.size() ? cells[static_cast<size_t>(index)] : std::pair<uint8_t, uint8_t>{};
}

// Indexes 0-3 of band 0 all hold FB/127, so those gains come back as 0. The 4228 cells are tried
// last and need no variant flag, since none of them occurs in the common table: BB/94 can only be
// index 12.
std::optional<int> LegacyTxPowerModel::BriselIndexOf(uint8_t band24, uint8_t radio, uint8_t dsp) {
  static const Cells band0 = Parse(kBand0), band1 = Parse(kBand1);
  const Cells& cells = band24 ? band0 : band1;
  for (size_t i = 0; i < cells.size(); i++)
    if (cells[i].first == radio && cells[i].second == dsp) return static_cast<int>(i);
  if (band24) {
    const char* text = k4228;
    unsigned index = 0, r = 0, d = 0;
    int used = 0;
    while (std::sscanf(text, "%u:%x/%u%n", &index, &r, &d, &used) == 3) {
      if (r == radio && d == dsp) return static_cast<int>(index);
      text += used;
    }
  }
  return std::nullopt;
}

int LegacyTxPowerModel::BriselGroup(uint8_t band24, uint16_t channel) const {
  if (band24) return 0;
  const int f = FrequencyOf(false, channel);
  // Byte 61 of a group's 64-byte record is its calibrated channel. Frequencies are compared, not
  // channel numbers, because channel 184 lies below channel 36.
  auto ref = [&](int g) { return FrequencyOf(false, image_.size() > 575 ? image_[512 + 64 * g + 61] : 0); };
  return f <= ref(2) ? 2 : f <= ref(3) ? 3 : 4;
}

std::optional<int> LegacyTxPowerModel::BriselOutput(uint8_t rateCode) const {
  // 852 bytes cover the group records, which end at 832, and the five temperature coefficients
  // that BriselDetector reads after them.
  if (brisel_.empty() || image_.size() < 852) return std::nullopt;
  const BriselPowerTable& t = brisel_.back();
  for (const auto& e : t.entries) {
    if (e[0] != rateCode) continue;
    const auto index = BriselIndexOf(t.band, e[1], e[2]);
    if (!index) return std::nullopt;
    const size_t g = 512 + 64 * static_cast<size_t>(BriselGroup(t.band, t.channel));
    // Power over index through the samples (strongest first), extrapolated at the ends.
    size_t k = 0;
    while (k < 3 && *index > image_[g + 4 * (k + 1)]) k++;
    // A group has five samples of 4 bytes, with the index at byte 0 and the signed power at byte
    // 1. k stops at 3, so k + 1 is at most the last sample.
    const int i0 = image_[g + 4 * k], i1 = image_[g + 4 * (k + 1)];
    const int p0 = static_cast<int8_t>(image_[g + 4 * k + 1]), p1 = static_cast<int8_t>(image_[g + 4 * (k + 1) + 1]);
    // Between samples 20/30 and 30/25 (index/power), index 24 gives 30 + 4 * -5 / 10 = 28. Two
    // samples with the same index would divide by zero, so the first power is taken.
    const int power = i1 == i0 ? p0 : p0 + static_cast<int>(std::lround(double(*index - i0) * (p1 - p0) / (i1 - i0)));
    return power + offset_[0];
  }
  return std::nullopt;
}

// Reading calls this only after BriselOutput has returned a level, which means there is a table
// and an image of at least 852 bytes.
int LegacyTxPowerModel::BriselDetector(int level) const {
  if (brisel_.empty()) return 0;
  const BriselPowerTable& t = brisel_.back();
  const size_t g = 512 + 64 * static_cast<size_t>(BriselGroup(t.band, t.channel));
  const int channel = image_[g + 61];
  const int df = FrequencyOf(t.band, t.channel) - FrequencyOf(t.band, channel);
  const int calTemperature = static_cast<int16_t>(image_[g + 62] | (image_[g + 63] << 8));
  // With no temperature set, the difference is 0 and the temperature coefficients have no effect.
  const int dt = temperature_.value_or(calTemperature) - calTemperature;
  // Each coefficient is the group's base value plus a slope per MHz from the calibrated channel
  // plus a slope per temperature unit shared by all groups.
  double k[5];
  for (int i = 0; i < 5; i++)
    k[i] = double(I32(g + 20 + 4 * i)) + double(I32(g + 40 + 4 * i)) * df + double(I32(832 + 4 * i)) * dt;
  const double n = level;
  // The divisors 16, 8, 4 and 2 turn the half-dB level into dB: level 40 is evaluated at 20. The
  // coefficients are scaled by 2^20.
  const double v = (k[0] * n * n * n * n / 16 + k[1] * n * n * n / 8 + k[2] * n * n / 4 + k[3] * n / 2 + k[4]) / 1048576.0;
  const long r = std::lround(v);
  // Kept within the nine bits that the response has for it.
  return r < 0 ? 0 : r > 511 ? 511 : static_cast<int>(r);
}

std::pair<uint8_t, uint8_t> LegacyTxPowerModel::TolvarGains(int i, bool band24) {
  static constexpr uint8_t kD[3] = {110, 104, 98};
  if (band24) {
    i = std::clamp(i, 0, 98);
    if (i <= 47) return {static_cast<uint8_t>(63 - i / 3), kD[i % 3]};
    if (i <= 68) return {static_cast<uint8_t>(6 - (i - 48) / 3), kD[i % 3]};
    return {0, static_cast<uint8_t>(97 - (i - 69))};
  }
  i = std::clamp(i, -9, 98);
  if (i == -9) return {63, 123};
  if (i == -8) return {63, 117};
  // Adding 7 makes the range start at 0, so the division and remainder never see a negative
  // number: -7 gives 63/110 and 40 gives 48/98.
  if (i <= 40) return {static_cast<uint8_t>(63 - (i + 7) / 3), kD[(i + 7) % 3]};
  if (i <= 50) return {static_cast<uint8_t>(37 - (i - 41) / 3), kD[(i - 41) % 3]};
  // Index 50 already used DSP 110 at radio gain 34, so this range opens on the second step: 51
  // gives 24/104 and 68 gives 18/110.
  if (i <= 68) return {static_cast<uint8_t>(24 - (i - 50) / 3), kD[(i - 50) % 3]};
  if (i <= 94) return {static_cast<uint8_t>(8 - (i - 68) / 3), kD[(i - 68) % 3]};
  return {0, static_cast<uint8_t>(98 - 5 * (i - 94))};
}

std::optional<uint32_t> LegacyTxPowerModel::TolvarPaWord(int chain, int position) const {
  // 884 is the end of the eighth 52-byte band record, which starts at 832.
  if (tolvar_.empty() || position < 0 || position > 32 || chain < 0 || chain > 1 || image_.size() < 884) return std::nullopt;
  const TlzPowerTable& t = tolvar_.back();
  const uint8_t radio = t.positions[position][chain], dsp = t.positions[position][2 + chain];
  std::optional<int> index;
  for (int i = -9; i <= 98 && !index; i++)
    if (TolvarGains(i, t.band == 1) == std::pair<uint8_t, uint8_t>{radio, dsp}) index = i;
  if (!index) return std::nullopt;
  // The layout-5 band holding the channel; its first measured channel's record stands for it.
  for (int b = 0; b < 8; b++) {
    const size_t at = 464 + 4 + 52 * static_cast<size_t>(b);
    if (image_[at] == 0 || t.channel < image_[at] || t.channel > image_[at + 1]) continue;
    const size_t rec = at + 2 + 1 + 12 * static_cast<size_t>(chain);
    struct M {
      int power, gain, pa;
    } m[3];
    for (int i = 0; i < 3; i++)
      m[i] = {image_[rec + 4 * i + 2], image_[rec + 4 * i + 1], static_cast<int8_t>(image_[rec + 4 * i + 3])};
    // Index = power + gain index of the reference - output: the output of this index.
    const int output = m[1].power + m[1].gain - *index + offset_[chain];
    // The middle measurement picks the segment: outputs up to its power use the first two, higher
    // ones the last two. Outputs beyond the outer measurements are extrapolated.
    const int k = output <= m[1].power ? 0 : 1;
    const int p0 = m[k].power, p1 = m[k + 1].power;
    const double pa = p1 == p0 ? m[k].pa : m[k].pa + double(output - p0) * (m[k + 1].pa - m[k].pa) / (p1 - p0);
    const int32_t word = static_cast<int32_t>(std::lround(pa * 8192));
    // The value is scaled by 2^13 and kept as 24-bit two's complement: 2.5 becomes 0x005000 and -2
    // becomes 0xFFC000.
    return static_cast<uint32_t>(word) & 0xFFFFFF;
  }
  return std::nullopt;
}

void LegacyTxPowerModel::Reading(const std::vector<uint8_t>& command, std::vector<uint8_t>& body) {
  if (command.size() < 12) return;
  const uint32_t flags = command[4] | (command[5] << 8) | (command[6] << 16) | (static_cast<uint32_t>(command[7]) << 24);
  if (generation_ == Generation::Brisel) {
    if (!(flags & 0x20000) || body.size() < 12) return;
    const auto level = BriselOutput(command[8]);
    if (!level) return;
    const uint32_t detector = static_cast<uint32_t>(BriselDetector(*level)) & 0x1FF;
    // The nine bits straddle two bytes: bit 0 goes to the top of byte 10, whose other bits are
    // kept, and the rest fill byte 11. A value of 301 sets the top bit and stores 150.
    body[10] = static_cast<uint8_t>((body[10] & 0x7F) | ((detector & 1) << 7));
    body[11] = static_cast<uint8_t>(detector >> 1);
    return;
  }
  if (!tolvar_measuring_ || body.size() < 18 || command.size() < 16) return;
  const uint32_t rate = command[12] | (command[13] << 8) | (command[14] << 16) | (static_cast<uint32_t>(command[15]) << 24);
  static constexpr int kBase[8] = {5, 6, 1, 2, 3, 4, 0, 0};
  // Bit 0x200 selects the last position, 32. With bit 0x100 the low seven bits are the position
  // itself; otherwise the low byte is halved and looked up, so 0x05 gives kBase[2] = 1.
  int position = (rate & 0x200) ? 32 : (rate & 0x100) ? static_cast<int>(rate & 0x7F) : kBase[((rate & 0xFF) >> 1) & 7];
  if (!(rate & 0x200)) {
    // Either 0x1800 bit adds 16 and both chain bits together add 8: a rate of 0xC903 gives 3 + 16
    // + 8 = 27.
    if (rate & 0x1800) position += 16;
    if ((rate & 0xC000) == 0xC000) position += 8;
  }
  for (int chain = 0; chain < 2; chain++) {
    // Bits 14 and 15 tell which chains sent the frame; the three bytes of a chain that did not are
    // left untouched.
    if (!(rate & (1u << (14 + chain)))) continue;
    const auto word = TolvarPaWord(chain, position);
    if (!word) continue;
    for (int k = 0; k < 3; k++) body[12 + 3 * chain + k] = static_cast<uint8_t>(*word >> (8 * k));
  }
}

}  // namespace sim::ucode
