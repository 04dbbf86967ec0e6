// The microcode's side of an independent BSS. The timing command (0x14: u64 TSF in us at
// 0; u16 beacon interval in TU at 8; u16 ATIM window in TU at 10) sets the IBSS clock at
// the virtual time it arrives. While the main RXON in force is an IBSS one (device type
// 4) with its associated filter bit (0x20), a timing and a beacon template (0x91) are
// held, the microcode sends the template at every target beacon time (TSF a multiple of
// interval x 1,024 us), its timestamp field set to the TSF of that moment, and reports
// each with the beacon status notification (0x90, state 1, the timestamp). With an ATIM
// window, at its end it sends who-is-awake (0x94, u32 mask): bit i for each station i of
// its table that is awake, the stations that the last ATIM request (0x93: byte count N;
// 3 zero bytes; N station bytes) named being kept awake.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <vector>

#include "sim/ucode/hcmd_decode.h"

namespace sim::ucode {

namespace cmd {
constexpr uint8_t kAtimRequest = 0x93;
}  // namespace cmd
constexpr uint8_t kBeaconStatusNotificationId = 0x90;
constexpr uint8_t kWhoIsAwakeNotificationId = 0x94;

struct IbssTiming {
  uint64_t tsfUs = 0;
  uint16_t intervalTu = 0;
  uint16_t atimWindowTu = 0;
  int64_t setAt = 0;  // virtual ticks of the command
};

struct AiredBeacon {
  int64_t time = 0;  // virtual ticks
  uint16_t channel = 0;
  uint32_t rate = 0;
  uint64_t tsfUs = 0;
  std::vector<uint8_t> frame;
};

class IbssModel {
 public:
  IbssModel() = default;
  ~IbssModel();
  IbssModel(const IbssModel&) = delete;
  IbssModel& operator=(const IbssModel&) = delete;

  // What the microcode holds, read at each beacon time. Set by the command model.
  struct Held {
    const RxOn* rxOn = nullptr;
    const TxBeacon* beacon = nullptr;
    std::vector<uint8_t> stations;  // station numbers in its table
  };
  using Source = std::function<Held()>;
  void SetSource(Generation g, Source source) {
    generation_ = g;
    source_ = std::move(source);
  }
  // Notifications: id and the body after the 4-byte header. Set by the microcode.
  using Sink = std::function<void(uint8_t id, std::vector<uint8_t> body)>;
  void SetSink(Sink sink) { sink_ = std::move(sink); }
  // Where the aired beacons go besides the model's own record (a medium, a capture).
  using Air = std::function<void(uint16_t channel, uint32_t rate, const std::vector<uint8_t>& frame)>;
  void SetAir(Air air) { air_ = std::move(air); }

  // The timing command's body; false when shorter than 12 bytes.
  bool ApplyTiming(Bytes bytes);
  // The ATIM request's body; false when it lies about its count.
  bool ApplyAtimRequest(Bytes bytes);
  // Starts the beacon schedule when an IBSS is up and none runs (after each command).
  void Refresh();
  // The microcode booted.
  void Forget();

  // ---- What tests read ----
  const std::optional<IbssTiming>& Timing() const { return timing_; }
  uint64_t TsfNowUs() const;
  const std::vector<AiredBeacon>& Beacons() const { return beacons_; }
  void ClearBeacons() { beacons_.clear(); }
  const std::vector<uint8_t>& AtimStations() const { return atim_; }
  size_t AtimRequests() const { return atimRequests_; }
  const std::vector<uint32_t>& AwakeMasks() const { return awakeMasks_; }
  // Test control: a dozing station is left out of the awake mask unless an ATIM named it.
  void SetDozing(uint8_t station, bool dozing);

 private:
  bool Up(Held* held) const;
  void ScheduleNext();
  void Fire();
  void SendAwake();

  Generation generation_ = Generation::CalvexC;
  Source source_;
  Sink sink_;
  Air air_;
  std::optional<IbssTiming> timing_;
  uint64_t beaconEvent_ = 0, awakeEvent_ = 0;
  std::vector<AiredBeacon> beacons_;
  std::vector<uint8_t> atim_;
  size_t atimRequests_ = 0;
  std::vector<uint32_t> awakeMasks_;
  std::set<uint8_t> dozing_;
};

}  // namespace sim::ucode
