// The microcode's connection state: per context the RXON in force with the associated
// updates applied to it, the timing, the noisy-platform record and the power-save
// record; one station table by station number (the AP at 0, the broadcast stations at
// the top). All of it is forgotten at each boot. Tests make it refuse a command, leave
// replies out or answer an add-station with another status.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "sim/ucode/hcmd_decode.h"
#include "sim/ucode/hcmd_rules.h"

namespace sim::ucode {

namespace cmd {
constexpr uint8_t kNoisyPlatform = 0xAA;
// HOST_CMD_BEACON_NTF_THRESHOLD (163): u32, the count of consecutive missed beacons from
// which the microcode sends the missed-beacons notification.
constexpr uint8_t kBeaconNtfThreshold = 0xA3;
}  // namespace cmd

// The threshold in force when the driver has sent no HOST_CMD_BEACON_NTF_THRESHOLD since
// boot: the driver's own default beacon-loss count.
constexpr uint32_t kDefaultMissedBeaconThreshold = 8;

struct RxOnTiming {
  uint64_t tsf = 0;
  uint16_t beaconInterval = 0;
  uint32_t nextBeaconUs = 0;
  uint16_t listenInterval = 0;
};

struct NoisyPlatform {
  std::array<uint16_t, 10> values{};
};

std::optional<RxOnTiming> DecodeRxOnTiming(Bytes b);
std::optional<NoisyPlatform> DecodeNoisyPlatform(Bytes b);

class ConnModel {
 public:
  struct Context {
    std::optional<RxOn> rxOn;
    size_t associatedUpdates = 0;
    uint64_t rxOns = 0;  // full RXON commands accepted since boot
    std::optional<RxOnTiming> timing;
  };

  // Connection commands the model keeps (RXON of both contexts, their updates, timing,
  // noisy platform, power save, add and remove station, beacon-notification threshold).
  static bool Keeps(uint8_t id);
  // Applies one; false with the reasons when the microcode refuses it. `status` gets the
  // add-station reply status.
  bool Apply(Generation g, uint8_t id, Bytes bytes, Violations* why, uint8_t* status);
  void Forget();

  const Context& ContextOf(int context) const { return contexts_[context & 1]; }
  // The RXON in force, for a channel switch that moves it.
  std::optional<RxOn>& RxOnSlot(int context) { return contexts_[context & 1].rxOn; }
  const std::map<uint8_t, AddSta>& Stations() const { return stations_; }
  // Every add-station command accepted, in order (the modify forms too).
  const std::vector<AddSta>& AddStaLog() const { return addStaLog_; }
  // The address of every remove-station command accepted, in order (found or not).
  const std::vector<Mac>& RemoveStaLog() const { return removeStaLog_; }
  const std::optional<Apsd>& ApsdRecord() const { return apsd_; }
  const std::optional<NoisyPlatform>& Noisy() const { return noisy_; }
  // The missed-beacon threshold: the last HOST_CMD_BEACON_NTF_THRESHOLD since boot, else
  // kDefaultMissedBeaconThreshold. BeaconThresholdCommand() says whether one came.
  uint32_t MissedBeaconThreshold() const { return beaconThreshold_.value_or(kDefaultMissedBeaconThreshold); }
  const std::optional<uint32_t>& BeaconThresholdCommand() const { return beaconThreshold_; }
  // Ids of the connection commands taken since the last boot (refused ones included).
  const std::vector<uint8_t>& Log() const { return log_; }
  void ClearLog() { log_.clear(); }

  // ---- Test control ----
  void SetAddStaStatus(uint8_t status) { addStaStatus_ = status; }
  // The next `count` commands of `id` are refused (reply flag 0x40). (The command model's
  // DropReplies leaves replies out.)
  void RefuseNext(uint8_t id, int count) { refuse_[id] = count; }
  // Consumed by the command model before a command is applied.
  bool TakeRefusal(uint8_t id) { return Take(refuse_, id); }
  // Every add-station of this address is refused (a peer the microcode will not take);
  // kept across boots, like the other test controls.
  void RefuseAddStaOf(const Mac& address) { refusedAddresses_.push_back(address); }

 private:
  static bool Take(std::map<uint8_t, int>& m, uint8_t id);

  Context contexts_[2];
  std::map<uint8_t, AddSta> stations_;
  std::vector<AddSta> addStaLog_;
  std::vector<Mac> removeStaLog_;
  std::optional<Apsd> apsd_;
  std::optional<NoisyPlatform> noisy_;
  std::optional<uint32_t> beaconThreshold_;
  std::vector<uint8_t> log_;
  std::map<uint8_t, int> refuse_;
  std::vector<Mac> refusedAddresses_;
  uint8_t addStaStatus_ = 1;
};

// One line per context and station of what the model holds (for the host tool).
std::string DescribeConnection(const ConnModel& m);

}  // namespace sim::ucode
