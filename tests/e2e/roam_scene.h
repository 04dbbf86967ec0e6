// A roam on the simulated air: the station connects through the policy (desired SSID from
// the registry, the OS's connect request) to AP1 while AP2 of the same SSID serves on
// another channel; each AP's level at the station follows a plan on the virtual clock
// (the receiver's level of its frames and the scan model's level of its scan answers).
// Shared by the roam tests, the roam bench and wlansim's roam run.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ndis/host/host.h"
#include "sim/air/roam_air.h"
#include "sim/air/sim_ap.h"
#include "tests/e2e/assoc_fixture.h"

namespace e2e::roam {

constexpr sim::air::Mac kAp1 = AssociatedStack::kBssid;
constexpr sim::air::Mac kAp2 = {0x00, 0x1b, 0x2c, 0x3d, 0x4e, 0x60};
constexpr uint16_t kAp1Channel = AssociatedStack::kChannel;
constexpr uint16_t kAp2Channel = 11;

// Host indication codes of the policy's connection and roaming blocks.
constexpr ULONG kConnStart = NDIS_STATUS_DOT11_CONNECTION_START, kConnDone = NDIS_STATUS_DOT11_CONNECTION_COMPLETION,
                kAssocStart = NDIS_STATUS_DOT11_ASSOCIATION_START, kAssocDone = NDIS_STATUS_DOT11_ASSOCIATION_COMPLETION,
                kRoamStart = NDIS_STATUS_DOT11_ROAMING_START, kRoamDone = NDIS_STATUS_DOT11_ROAMING_COMPLETION,
                kDisassoc = NDIS_STATUS_DOT11_DISASSOCIATION, kLinkState = NDIS_STATUS_LINK_STATE;
// A private indication as the log shows it.
constexpr ULONG Private(ULONG code) { return 0x7F000000 | code; }

struct SceneOptions {
  sim::air::LevelPlan ap1{-50};
  sim::air::LevelPlan ap2{-60};
  bool diagnostics = true;
  sim::device::Family family = sim::device::Family::CalvexA;
  // Extra registry values.
  std::function<void(platform::ndis::ConfigStore&)> registry;
};

class RoamScene {
 public:
  explicit RoamScene(SceneOptions options = {});
  ~RoamScene();
  bool ok() const { return stack_->ok(); }
  const std::string& error() const { return stack_->error(); }

  // The OS's connect request; waits until the link to AP1 is up and the policy's
  // connection block is complete. 0 or the failure.
  NDIS_STATUS Connect(uint64_t timeout_ms = 15000);
  // Starts the level plans (their times count from now); before, each AP is at its
  // plan's level of time 0.
  void StartLevels();
  int Level1() const { return level1Dbm_.load(); }
  int Level2() const { return level2Dbm_.load(); }

  AssociatedStack& stack() { return *stack_; }
  sim::air::ServingAp& ap1() { return stack_->ap(); }
  sim::air::ServingAp& ap2() { return *ap2_; }
  sim::air::Medium& medium() { return stack_->medium(); }
  sim::host::SimHostAdapter& host() { return stack_->host(); }
  // Virtual µs since the level plans started.
  int64_t SinceStart() const;
  int64_t startUs() const { return startUs_; }

  // The host's indications since `from` (codes; private ones as Private()).
  std::vector<ULONG> Codes(size_t from = 0);
  size_t Mark();
  // The last indication of `code` since `from` (empty when none).
  std::vector<uint8_t> Last(ULONG code, size_t from = 0);
  // The policy's roam-trigger flags and the active BSSID (zero when none).
  ULONG TriggerFlags();
  sim::air::Mac ActiveBssid();
  // The roaming machine's state.
  ULONG RoamState();
  // The upper BSS table's entry of `bssid` under "simap": its RSSI and priority (nullopt
  // when there is none).
  struct Entry {
    LONG rssi = 0;
    LONG priority = 0;
    ULONG noMatch = 0;
  };
  std::optional<Entry> EntryOf(const sim::air::Mac& bssid);
  // Writes the entry's CCX bytes (the version, then 0), as the CCX service does from the
  // AP's version element; false when there is no entry.
  bool SetCcxVersion(const sim::air::Mac& bssid, uint8_t version);
  // Reassociation requests AP2 took, and frames the station sent AP1 since `fromTicks`.
  std::vector<sim::air::ApHeard> ReassociationsAt(sim::air::ServingAp& ap);
  size_t FramesToAp1Since(int64_t fromTicks);

 private:
  SceneOptions options_;
  std::unique_ptr<AssociatedStack> stack_;
  std::unique_ptr<sim::air::ServingAp> ap2_;
  void SetLevels(int ap1, int ap2);
  std::unique_ptr<sim::air::LevelTrack> level1_, level2_;
  std::atomic<int> level1Dbm_{-50}, level2Dbm_{-60};
  int64_t startUs_ = 0;
};

}  // namespace e2e::roam
