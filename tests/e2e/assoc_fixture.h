// Test-only association fixture: wlanmp6 (linked in) through the NDIS host over a
// simulated adapter, its transmitter on a simulated air with one access point, and the
// part of a connection manager that makes the station associated (the lower MAC's
// join, add-link and post-join through the upper adaptation layer, the AP told, the
// upper MIB's active BSS and connection policy written, HMAC_EV_ASSOCIATION_SUCCESS).
// It stands for the upper connection manager until that service is built; it is linked
// into test programs only, never into a driver.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ndis/host/host.h"
#include "sim/air/medium.h"
#include "sim/device/family.h"

struct MiniportAdapterContext;
struct FlowProcessor;

namespace sim::ucode {
class Microcode;
}

namespace e2e {

struct StackOptions {
  sim::device::Family family = sim::device::Family::CalvexA;
  // Fills the adapter's registry before initialise.
  std::function<void(platform::ndis::ConfigStore&)> registry;
  bool check_for_hang = false;
  bool keep_records = true;
  // Threaded scheduler (DPCs, timers and work items on several threads).
  bool threaded = false;
};

// The policy record the fixture writes as MIB_VL_CONNECTION_POLICY, in the policy's
// field order (the policy service owns the record once it is built).
struct FixturePolicyRecord {
  uint32_t flags;
  uint8_t profileData[256];
  uint32_t ssidLength;
  uint8_t ssid[32];
  uint32_t bssidCount;
  uint8_t bssids[16][6];
  uint32_t ibssBand;
  uint8_t ibssChannel;
  uint32_t infrastructureMode;  // 1: infrastructure
  uint32_t authMode;            // 0: open system
  uint32_t unicastCipher;
  uint32_t unicastCipherCount;
  uint32_t multicastCiphers[10];
  uint32_t multicastCipherCount;
  uint32_t leapRogueMode;
  uint32_t atimWindow;
  uint8_t dot1xProfile;
  uint32_t desiredBand;
};

class AssociatedStack {
 public:
  static constexpr sim::air::Mac kBssid = {0x00, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f};
  static constexpr uint16_t kChannel = 6;

  // Loads the driver, initialises the adapter and lets NIC set-up finish. ok() tells
  // whether it did (error() says why not).
  explicit AssociatedStack(const StackOptions& options = {});
  // Halts the adapter (when still initialised) and unloads the driver.
  ~AssociatedStack();
  AssociatedStack(const AssociatedStack&) = delete;
  AssociatedStack& operator=(const AssociatedStack&) = delete;

  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }

  // The connection manager's part: candidate beacon, MMAC_CMD_JOIN, MMAC_CMD_ADD_LINK and
  // MMAC_CMD_POST_JOIN through the upper adaptation layer; waits for the microcode's
  // associated RXON and the AP's station; tells the AP; writes the upper MIB's active
  // BSS record and MIB_VL_CONNECTION_POLICY; runs an upper flow of
  // HMAC_EV_ASSOCIATION_SUCCESS. 0, or the first failure (STATUS_UNSUCCESSFUL when the
  // model did not reach the associated state).
  NDIS_STATUS Associate();

  // Halts the adapter now (the destructor then only unloads).
  void Halt();

  platform::ndis::host::HostAdapter& host() { return *adapter_; }
  platform::ndis::host::Driver& driver() { return *driver_; }
  MiniportAdapterContext* context() const { return context_; }
  FlowProcessor* upper() const;
  FlowProcessor* lower() const;
  sim::ucode::Microcode& microcode();
  sim::air::Medium& medium();
  sim::air::AccessPoint& ap();
  // The station's own address (the lower MIB's, as the microcode's RXON carries it).
  sim::air::Mac own() const;
  sim::device::Family family() const { return options_.family; }

  // Moves the virtual clock `ms` milliseconds in 100 us steps, running what is due.
  static void Run(uint64_t ms);
  // Runs until `done` or `timeout_ms`; true when done.
  static bool RunUntil(const std::function<bool()>& done, uint64_t timeout_ms);

 private:
  struct Models;
  StackOptions options_;
  bool ok_ = false;
  std::string error_;
  std::unique_ptr<platform::ndis::host::Driver> driver_;
  std::unique_ptr<platform::ndis::host::HostAdapter> adapter_;
  Models* models_ = nullptr;  // owned by the host adapter's device
  MiniportAdapterContext* context_ = nullptr;
};

// ---- Frames the host's protocol sends (native 802.11, ToDS to the AP) ---------------------

struct DataFrameSpec {
  sim::air::Mac bssid = AssociatedStack::kBssid;
  sim::air::Mac sa{};  // the station's own address
  sim::air::Mac da = {0x00, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e};
  bool qos = false;
  uint8_t tid = 0;
  uint16_t ethertype = 0x0800;
  std::vector<uint8_t> payload;  // after the LLC/SNAP header
};
// A ToDS data frame (QoS data when `qos`), LLC/SNAP with the EtherType, then the payload.
std::vector<uint8_t> DataFrame(const DataFrameSpec& spec);
// Payloads of the EtherTypes the tests use: an IPv4 header (20 bytes, then `extra`
// bytes of data) to `destination`; an ARP request; an EAPOL-Key start.
std::vector<uint8_t> Ipv4Payload(const std::array<uint8_t, 4>& destination, size_t extra, uint8_t fill = 0x5A);
std::vector<uint8_t> Ipv6Payload(const std::array<uint8_t, 16>& destination, size_t extra);
std::vector<uint8_t> ArpPayload();
std::vector<uint8_t> EapolPayload();

}  // namespace e2e
