// The microcode's calibration commands: firmware MIB words (34 write, 35 read), radio
// registers (36: write, read, masked write, front-end direct control), tune (154),
// calibration start or end (101), system assert (7), analog MIB override (79) and crystal
// calibration (176). Each is decoded from its wire form, checked, kept and answered.
//
// Wire forms (little-endian):
// - 34/35 header {u16 word count n; u8 bank flags | 0x08; u8 0}; 34 entries n x {u16
//   address; u16 value} (4 + 4n bytes) or, on Calvex only, n x {u16 address; u32 value}
//   packed (4 + 6n rounded up to 4); 35 entries n x u16 address (4 + 2n rounded up to 4).
// - 36 header {u8 operation 1 write, 2 read, 3 front-end control, 5 masked write; u8 n;
//   u16 0}. Brisel and Tolvar take 8-bit registers, 4-byte entries {type; register; value
//   or mask; value} with the types of the radio (Brisel: write 0x0A, read 0x0B, masked
//   0x0E with mask byte 0; Tolvar: 2, 3, 0); Calvex takes 16-bit registers, 8-byte
//   entries {u16 register; u16 value; u32 0}. Front-end control: {u32 value; u32 0}, n 1.
// - 154 {u16 flags: bit 0 2.4 GHz, bit 3 the caller's flag; u16 channel; u32 0}.
// - 101, 92 bytes: u32 0xFF at 20, 8 at 44; start: 0 at 24 and 8 at 48; end: 0xFF at 24
//   and 0 at 48; every other byte 0.
// - 79 {u8 n (at most 24); u8; n x u16}, 2n + 2 bytes. 176 {u8 kind; 3 zero; u8; u8};
//   of the Calvex scripts' kinds 8, 9, 11, 12, 16 and 17 {u8 kind; 0; 1; 1; data}, which the
//   simulated radio applies; of the Brisel kinds 0, 2, 3 and 4 {u8 kind; 0; 0; 0; data},
//   kept with them. 140, 12 bytes: a measurement configuration (calib_radio.h).
// - A write of MIB word 0xD200 (bank 0) starts a measurement of the generation's radio:
//   Calvex A/B the calibration radio (calib_radio.h), Calvex C the Ostrel radio
//   (calib_ostrel.h), Brisel its own radio, answered in words 0x9001-0x9006 (calib_brisel.h).
//
// Replies (the body after the 4-byte reply header): 35 {u16 n; n words, 2 bytes each or
// 4 on Calvex; u8 status, 1 = success}; 36 {u8 operation; u8 n; n values, 1 byte each or
// 2 on Calvex; u8 status}; 34 in 35's form with no words. A failed command carries the
// refusal bit and status 0.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "sim/ucode/calib_brisel.h"
#include "sim/ucode/calib_tolvar.h"
#include "sim/ucode/calib_ostrel.h"
#include "sim/ucode/calib_radio.h"
#include "sim/ucode/hcmd_decode.h"
#include "sim/ucode/stats_model.h"

namespace sim::ucode {

namespace cmd {
constexpr uint8_t kSysAssert = 0x07;
constexpr uint8_t kUcodeMibWrite = 0x22;
constexpr uint8_t kUcodeMibRead = 0x23;
constexpr uint8_t kRadioReg = 0x24;
constexpr uint8_t kOverrideAnalogMib = 0x4F;
constexpr uint8_t kCalibStartOrEnd = 0x65;
constexpr uint8_t kTune = 0x9A;
constexpr uint8_t kCalibConfig = 0x8C;
constexpr uint8_t kCalibration = 0xB0;
}  // namespace cmd

// Radio-register operations of command 36.
constexpr uint8_t kRadioSelect = 0, kRadioWrite = 1, kRadioRead = 2, kRadioFrontEnd = 3, kRadioMaskedWrite = 5;

struct MibAccess {
  bool write = false;
  bool wide = false;  // 32-bit entries
  uint8_t bank = 0;   // without the 0x08 the command carries
  std::vector<uint16_t> addresses;
  std::vector<uint32_t> values;  // writes only
};

struct RadioAccess {
  uint8_t operation = 0;
  bool wide = false;  // 16-bit registers
  struct Entry {
    uint8_t type = 0;  // 8-bit entries only
    uint16_t reg = 0;
    uint16_t value = 0;
    uint8_t mask = 0;
  };
  std::vector<Entry> entries;
  uint32_t frontEnd = 0;  // operation 3
};

struct TuneSeen {
  uint16_t flags = 0;
  uint16_t channel = 0;
  bool band24() const { return (flags & 1) != 0; }
  bool flag() const { return (flags & 8) != 0; }
};

// The kind byte of command 176 that asks for the crystal calibration.
constexpr uint8_t kCrystalCalibrationKind = 15;

struct CrystalSeen {
  uint8_t kind = 0, first = 0, second = 0;
  uint64_t atUs = 0;  // virtual time the microcode took it
};

struct OverrideSeen {
  std::vector<uint16_t> entries;
  uint64_t atUs = 0;  // virtual time the microcode took it
};

// What the command model makes of a calibration command's answer.
struct CalibAnswer {
  std::string refused;  // non-empty: the command was refused for this reason
  bool failed = false;  // the reply carries the refusal bit
  std::vector<uint8_t> body;
};

class CalibModel {
 public:
  static bool Takes(uint8_t id);
  CalibAnswer Apply(Generation g, uint8_t id, Bytes b);

  // A boot: the MIB words and registers written are gone; presets and logs stay.
  void Forget();

  // What a read answers when nothing was written since the boot (else 0).
  void PresetMibWord(uint8_t bank, uint16_t address, uint32_t value) { mibPreset_[Key(bank, address)] = value; }
  void PresetRadioRegister(uint16_t reg, uint16_t value) { radioPreset_[reg] = value; }
  // The word or register as a read would answer it now.
  uint32_t MibWord(uint8_t bank, uint16_t address) const;
  uint16_t RadioRegister(uint16_t reg) const;

  // Test control, per command id: the next `count` commands fail (refusal bit, status 0,
  // nothing applied); answer with status 0 but no refusal bit; cut the reply body to
  // `bytes`.
  void FailNext(uint8_t id, int count) { fail_[id] = count; }
  void BadStatusNext(uint8_t id, int count) { badStatus_[id] = count; }
  void CutNextReply(uint8_t id, size_t bytes) { cut_[id] = bytes; }

  const std::vector<MibAccess>& MibAccesses() const { return mib_; }
  const std::vector<RadioAccess>& RadioAccesses() const { return radio_; }
  const std::vector<TuneSeen>& Tunes() const { return tunes_; }
  // One entry per command 101: true for a start, false for an end.
  const std::vector<bool>& StartsAndEnds() const { return startEnd_; }
  uint32_t Asserts() const { return asserts_; }
  // The entries of each analog override; the crystal calibrations (other kinds of 176
  // with their kind only); each with the virtual time it was taken.
  const std::vector<OverrideSeen>& Overrides() const { return overrides_; }
  const std::vector<CrystalSeen>& Crystals() const { return crystals_; }

  // The temperature sensor that answers bank 4's words 0x9005 and 0x9006 (none: they
  // read as any other word).
  void SetSensor(const StatsModel* sensor) { sensor_ = sensor; }

  // The simulated radio: its truths, the results it was given and their residuals.
  CalibRadio& Radio() { return sim_; }
  const CalibRadio& Radio() const { return sim_; }
  // The Ostrel radio of Calvex C adapters (its results are kept by Radio() as well).
  OstrelRadio& Ostrel() { return ostrel_; }
  const OstrelRadio& Ostrel() const { return ostrel_; }
  // The simulated Brisel radio behind the measurement block of that generation; its
  // results are kept with the others in Radio().Results().
  BriselRadio& Brisel() { return brisel_; }
  const BriselRadio& Brisel() const { return brisel_; }
  // The simulated Tolvar radio behind that generation's measurement block.
  TolvarRadio& Tolvar() { return tolvar_; }
  const TolvarRadio& Tolvar() const { return tolvar_; }
  // Measurements started (commands 140 and start writes to 0xD200), and every 140 payload.
  uint32_t Measurements() const { return measurements_; }
  const std::vector<std::vector<uint8_t>>& Configs() const { return configs_; }
  // Empties the command logs, the results given and the measurement feed (a long run of
  // passes keeps its memory bounded); words, registers and presets stay.
  void ClearLogs();
  // Result words that the next measurements report in place of the radio's, two each
  // (I, Q), as they come; four (powers, then sums) for an Ostrel DC measurement.
  void FeedMeasurements(std::vector<uint32_t> words) { feed_.insert(feed_.end(), words.begin(), words.end()); }


 private:
  static uint32_t Key(uint8_t bank, uint16_t address) { return static_cast<uint32_t>(bank) << 16 | address; }
  std::string MibCommand(Generation g, uint8_t id, Bytes b, std::vector<uint8_t>* body);
  std::string RadioCommand(Generation g, Bytes b, std::vector<uint8_t>* body);
  std::string Other(uint8_t id, Bytes b);
  bool Take(std::map<uint8_t, int>& m, uint8_t id);

  std::map<uint32_t, uint32_t> mibWords_, mibPreset_;
  std::map<uint16_t, uint16_t> radioRegs_, radioPreset_;
  std::map<uint8_t, int> fail_, badStatus_;
  std::map<uint8_t, size_t> cut_;
  std::vector<MibAccess> mib_;
  std::vector<RadioAccess> radio_;
  std::vector<TuneSeen> tunes_;
  std::vector<bool> startEnd_;
  uint32_t asserts_ = 0;
  std::vector<OverrideSeen> overrides_;
  std::vector<CrystalSeen> crystals_;
  CalibRadio sim_;
  OstrelRadio ostrel_;
  BriselRadio brisel_;
  TolvarRadio tolvar_;
  const StatsModel* sensor_ = nullptr;
  uint32_t measurements_ = 0;
  std::vector<std::vector<uint8_t>> configs_;
  std::vector<uint32_t> feed_;
  size_t fed_ = 0;
  void Measure(Generation g, Bytes b);
  void MeasureTx(uint32_t start);
  void MeasureOstrel(uint32_t start);
  void MeasureBrisel(uint32_t start);
  void MeasureTolvar(uint32_t start);
  void SetResult(int32_t i, int32_t q);
  int ChannelIndex() const;
};

}  // namespace sim::ucode
