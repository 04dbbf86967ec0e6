// The microcode's receiver statistics and what they depend on: the adapter's temperature
// (each generation's raw form, and Tolvar's sensor that the calibration script reads), the
// receive chains (one can be disconnected), the false alarms that fall as the sensitivity
// thresholds of the last command 168 rise, and the missed-beacon notification.
//
// Statistics notification (0x9D), 480 bytes, little-endian u32 fields at byte offsets:
//   0 flags (bits 16-31 channel, bit 1 2.4 GHz band, bit 3 temperature reading set 1);
//   32 OFDM false alarms, 36 OFDM second errors, 112 CCK false alarms, 116 CCK second
//   errors (all cumulative); 288 + 4c chain c's noise (byte 0) and energy (byte 1);
//   300 valid (1); 304 receive-enable time (µs); 308 + 4c chain c's signal (byte 0);
//   400 + 4c silence; 412 + 4c SNR; 424 the raw temperature; 436 the clock (µs).
// Raw temperature: Tolvar a 24-bit sensor reading of the set that flags bit 3 names,
// Calvex degrees Celsius and Ostrel (base − kelvin) × 5, both 24-bit two's complement.
//
// Command 168, 24 bytes: twelve u16 {1; energy; second energy; OFDM C; OFDM D; CCK B;
// OFDM A; OFDM B; 190; 390; CCK A; barker}; answered with an empty reply.
// Missed beacons (0xA2): u32 count first.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "sim/ucode/hcmd_decode.h"

namespace sim::ucode {

namespace statsrec {
constexpr size_t kFlags = 0, kOfdmFalseAlarms = 32, kOfdmSecondErrors = 36, kCckFalseAlarms = 112,
                 kCckSecondErrors = 116, kChainNoise = 288, kValid = 300, kRxEnableTime = 304, kChainSignal = 308,
                 kChainSilence = 400, kChainSnr = 412, kRawTemperature = 424, kClock = 436, kLength = 480;
}  // namespace statsrec

constexpr uint8_t kStatisticsNotificationId = 0x9D;
constexpr uint8_t kMissedBeaconsNotificationId = 0xA2;
constexpr uint8_t kSensitivityCommand = 168;

// Command 168 as decoded.
struct SensitivityParams {
  uint16_t energy = 0, secondEnergy = 0, ofdmC = 0, ofdmD = 0, cckB = 0, ofdmA = 0, ofdmB = 0, cckA = 0, barker = 0;
  std::array<uint16_t, 12> words{};
};

class StatsModel {
 public:
  // Tolvar's sensor: three references per reading set (set 0 after a tune to channel 40,
  // set 1 after one to 44) and a measurement linear in the temperature, 64 per kelvin.
  struct SensorSet {
    int32_t a, b, c;  // c − a = 259 × 64
  };
  static constexpr SensorSet kSets[2] = {{0x010000, 0x004000, 0x010000 + 259 * 64},
                                         {0x020000, 0x00A000, 0x020000 + 259 * 64}};
  static constexpr int32_t kPerKelvin = 64;

  void SetKelvin(int kelvin) { kelvin_ = kelvin; }
  int Kelvin() const { return kelvin_; }
  // Ostrel's reference, as its EEPROM gives it.
  void SetOstrelBase(int base) { ostrelBase_ = base; }
  // Which set the statistics' Tolvar reading (and flags bit 3) uses.
  void SetReadingSet(int set) { readingSet_ = set & 1; }

  // Bank 4's sensor words 0x9005 / 0x9006 with radio register 0x9F and the last tuned
  // channel; none for other addresses.
  std::optional<uint32_t> SensorWord(uint16_t address, uint16_t reg9F, uint16_t tunedChannel) const;

  // A disconnected chain hears beacons 20 dB lower and its noise sits at the floor.
  void DisconnectChain(int chain, bool disconnected = true) { disconnected_.at(chain) = disconnected; }
  void SetLink(int signalDbm, int noiseDbm) {
    signalDbm_ = signalDbm;
    noiseDbm_ = noiseDbm;
  }
  // Per-chain noise bytes (receiver scale) of connected chains; a disconnected one has 0.
  void SetChainNoise(std::array<uint8_t, 3> noise) { noise_ = noise; }
  void SetChainEnergy(std::array<uint8_t, 3> energy) { energy_ = energy; }

  // False alarms per statistics period at the initial thresholds; each threshold step up
  // takes `perStep` away (never below 0).
  void SetFalseAlarmBase(uint32_t ofdm, uint32_t cck, uint32_t perStep = 2) {
    ofdmBase_ = ofdm;
    cckBase_ = cck;
    perStep_ = perStep;
  }
  uint32_t OfdmFalseAlarmsPerPeriod() const;
  uint32_t CckFalseAlarmsPerPeriod() const;
  static constexpr uint32_t kRxEnableTimeUs = 204800;
  // Sets the cumulative counters (a microcode restart sends them back).
  void SetCounters(uint32_t ofdm, uint32_t cck) {
    ofdmTotal_ = ofdm;
    cckTotal_ = cck;
  }

  // Command 168: decoded and kept. False for a short command.
  bool ApplySensitivity(Generation g, Bytes bytes);
  const std::optional<SensitivityParams>& LastSensitivity() const { return last_; }
  uint32_t SensitivityCommands() const { return commands168_; }

  // The next statistics notification's body: one period's false alarms added to the
  // counters. `valid` false leaves the valid word 0.
  std::vector<uint8_t> Notification(Generation g, uint16_t channel, bool band24, uint32_t clockUs = 0,
                                    bool valid = true);
  static std::vector<uint8_t> MissedBeacons(uint32_t count);

 private:
  uint32_t RawTemperature(Generation g) const;
  int kelvin_ = 313;
  int ostrelBase_ = 600;
  int readingSet_ = 0;
  std::array<bool, 3> disconnected_{};
  int signalDbm_ = -50, noiseDbm_ = -95;
  std::array<uint8_t, 3> noise_{20, 20, 20};
  std::array<uint8_t, 3> energy_{30, 30, 30};
  uint32_t ofdmBase_ = 20, cckBase_ = 20, perStep_ = 2;
  uint32_t ofdmTotal_ = 0, cckTotal_ = 0;
  std::optional<SensitivityParams> last_;
  Generation lastGeneration_ = Generation::Tolvar;
  uint32_t commands168_ = 0;
};

}  // namespace sim::ucode
