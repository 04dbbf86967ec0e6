// The microcode of the simulated adapter: its boot (when reset control releases the NIC,
// register 0x020 bit 0 going from 1 to 0), the alive packet it writes into the receive
// ring, its host-command answers (through the command model) and its error and event
// logs in device memory.
//
// At boot the microcode checks what was loaded: a valid instruction section at device
// address 0 and a valid data section at 0x800000 of the adapter's family (fw_image.h),
// and on Brisel and Tolvar a bootstrap started through periphery 0x3400 = 0x40000000 with
// a valid bootstrap at periphery 0x3800 and the section sizes in 0x3494 / 0x349C. When
// everything is in place it answers, `delay_us` later (virtual time), with the alive
// packet (id 1, unsolicited):
//   header flags bit 1: RF kill; body (from header byte 4): byte 0 version minor, byte 1
//   major; byte 12 subtype; u32 at 16 the event-log address, at 20 the error-log address;
//   u32 at 28 the status (bit 0 = alive and well).
// When something is missing it stays silent.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sim/device/dma_tx.h"
#include "sim/device/sim_adapter.h"
#include "sim/ucode/cipher_model.h"
#include "sim/ucode/command_model.h"

namespace sim::ucode {

class Microcode {
 public:
  struct AliveConfig {
    bool send = true;        // false: never alive
    bool good = true;        // status bit 0
    uint8_t subtype = 0;
    bool rf_kill = false;
    uint32_t event_log = 0x807400;
    uint32_t error_log = 0x807000;
    uint32_t delay_us = 2000;
    uint8_t major = 0, minor = 0;  // 0.0: the version of the loaded image
  };
  using ErrorEntry = std::array<uint32_t, 7>;

  Microcode(device::SimAdapter& device, device::TxDma& dma);
  ~Microcode();
  Microcode(const Microcode&) = delete;
  Microcode& operator=(const Microcode&) = delete;

  AliveConfig& alive() { return alive_; }
  CommandModel& commands() { return commands_; }
  // The "hardware" cipher of the transmit and receive models.
  CipherModel& cipher() { return cipher_; }

  bool Running() const { return running_; }
  uint32_t Boots() const { return boots_; }
  uint32_t AlivesSent() const { return alives_; }
  const std::string& LastRefusal() const { return refusal_; }
  // Virtual time (100 ns ticks) of the last boot and of the last alive.
  int64_t BootTime() const { return boot_time_; }
  int64_t AliveTime() const { return alive_time_; }

  // Writes `entries` into the error log (word 0 = the count the test gives, which may
  // lie) and raises the microcode-error cause (25).
  void RaiseFirmwareError(const std::vector<ErrorEntry>& entries, uint32_t claimed_count);
  void RaiseFirmwareError(const std::vector<ErrorEntry>& entries) {
    RaiseFirmwareError(entries, static_cast<uint32_t>(entries.size()));
  }
  // The error notification (id 2): `words` little-endian after the header, cut to
  // `length` body bytes (a short notification), or all of them.
  void SendErrorNotification(const std::vector<uint32_t>& words, size_t length);
  void SendErrorNotification(const std::vector<uint32_t>& words) { SendErrorNotification(words, 4 * words.size()); }
  // Any notification: `id` with `body` after the header; `length_word`, when given, is
  // written in place of the packet's true length word (its low 14 bits may lie).
  void SendNotification(uint8_t id, const std::vector<uint8_t>& body, std::optional<uint32_t> length_word = {});
  // The hardware radio switch, at run time: the card-state notification (0xA1) with its
  // flag word (0x01 while the switch is off, 0x10: the NIC is set up for radio events);
  // the next alive packet carries the switch too. Sends nothing while not running.
  void SetRadioSwitch(bool on);
  static constexpr uint8_t kCardStateNotification = 0xA1;
  // The image index of the instruction section the last boot found (0-3).
  uint8_t BootedImage() const { return booted_image_; }

  // The microcode's own statistics (CommandModel::SetOwnStatistics), from the next alive
  // on or now when running: a statistics notification (0x9D, the body of
  // commands().Stats()) every beacon interval of the main RXON's timing (100 TU without
  // one) while that RXON is associated. Brisel sends none.
  void SetOwnStatistics(bool on);

  // Event log: header {count; mode (0: 2 words per entry, else 3); 0; 0} and the words.
  void WriteEventLog(uint32_t count, uint32_t mode, const std::vector<uint32_t>& words);

 private:
  void OnRelease();
  void OnHold();
  bool CheckLoaded(uint8_t* major, uint8_t* minor);
  void SendAlive(uint8_t major, uint8_t minor);
  void ArmStatistics();
  void SendStatistics();
  device::TxDma::Reply Answer(uint8_t id, const std::vector<uint8_t>& payload);

  device::SimAdapter& dev_;
  device::TxDma& dma_;
  CommandModel commands_;
  CipherModel cipher_;
  Generation generation_;
  AliveConfig alive_;
  bool running_ = false;
  uint32_t boots_ = 0, alives_ = 0;
  uint64_t alive_event_ = 0;
  uint64_t stats_event_ = 0;
  std::string refusal_;
  int64_t boot_time_ = 0, alive_time_ = 0;
  uint8_t booted_image_ = 0;
};

}  // namespace sim::ucode
