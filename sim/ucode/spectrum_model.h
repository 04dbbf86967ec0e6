// The microcode's beacon clock and channel-switch timing. The timing command (0x14: u64
// time stamp in us; u16 beacon interval in TU; ...) sets the beacon clock at the virtual
// time it arrives; a channel-switch command names its switch time in the firmware's beacon
// time format (beacon count in the high bits, microseconds within the interval in the low
// bits; Brisel 8 + 24 bits, the later generations 10 + 22). At that time the microcode
// switches: it moves the main RXON to the new channel and sends notification 0x73
// {u16 band, 1 = 2.4 GHz; u16 channel; u32 status}. A switch time already passed, or one
// given before any timing command, switches at once (after the command's reply).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "sim/ucode/hcmd_decode.h"

namespace sim::ucode {

constexpr uint8_t kChannelSwitchNotificationId = 0x73;

struct BeaconClock {
  uint64_t tsfUs = 0;       // the time stamp the timing command gave
  uint16_t intervalTu = 0;
  int64_t setAt = 0;        // virtual time (100 ns ticks) of the command
};

class SpectrumModel {
 public:
  SpectrumModel() = default;
  ~SpectrumModel();
  SpectrumModel(const SpectrumModel&) = delete;
  SpectrumModel& operator=(const SpectrumModel&) = delete;

  // Runs the switch when it falls due; returns the notification body (none: nothing was
  // pending). Set by the command model.
  using Complete = std::function<std::optional<std::vector<uint8_t>>(uint32_t status)>;
  void SetComplete(Complete c) { complete_ = std::move(c); }
  // Where notifications go: id and the body after the 4-byte header. Set by the microcode.
  using Sink = std::function<void(uint8_t id, std::vector<uint8_t> body)>;
  void SetSink(Sink sink) { sink_ = std::move(sink); }

  // The timing command's body (at least 10 bytes); false when shorter.
  bool ApplyTiming(Bytes bytes);
  // Schedules the switch of a decoded channel-switch command (replacing one not yet done).
  void ScheduleSwitch(Generation g, const ChanSwitch& c);

  // Test control: the status the next switch notifications carry (0 = switched).
  void SetSwitchStatus(uint32_t status) { status_ = status; }
  const std::optional<BeaconClock>& Clock() const { return clock_; }
  // The beacon clock in microseconds now; 0 without a timing command.
  uint64_t NowUs() const;
  // Virtual time (ticks) of the last switch and how many were done.
  int64_t LastSwitchTime() const { return lastSwitch_; }
  size_t SwitchesDone() const { return done_; }
  // The switch time of the pending switch, in ticks; none when nothing is pending.
  std::optional<int64_t> PendingDue() const { return pendingDue_; }

 private:
  void Fire();

  Complete complete_;
  Sink sink_;
  std::optional<BeaconClock> clock_;
  uint32_t status_ = 0;
  uint64_t event_ = 0;
  std::optional<int64_t> pendingDue_;
  int64_t lastSwitch_ = 0;
  size_t done_ = 0;
};

}  // namespace sim::ucode
