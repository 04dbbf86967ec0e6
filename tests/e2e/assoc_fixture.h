// Scenario helper of the whole-stack tests: wlanmp6 (linked in) through the NDIS host over
// a simulated adapter whose transmitter and receiver are on a simulated air with one
// serving access point. Associate() runs the real roads: an OS scan through the host
// that finds the AP, then the policy's part (the connection policy record, the candidate
// mark and HMAC_EV_ATTEMPT_TO_CONNECT), after which the upper connection manager
// authenticates and associates with the AP. Linked into test programs only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ndis/host/host.h"
#include "sim/air/medium.h"
#include "sim/air/sim_ap.h"
#include "sim/device/eeprom_image.h"
#include "sim/device/family.h"
#include "sim/host/sim_host_adapter.h"
#include "win_driver/framework/mib.h"

struct MiniportAdapterContext;
struct FlowProcessor;

namespace sim::ucode {
class Microcode;
class RxModel;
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
  // The serving AP is hidden: its beacons carry an empty SSID, the scan names "simap"
  // and only such a probe is answered.
  bool hidden_ap = false;
  // The serving AP's (and the scan peer's) channel; 0: kChannel.
  uint16_t ap_channel = 0;
  // The serving AP's (and the scan peer's) Supported Rates, bit 7 basic, with no extended
  // rates and no HT; empty: the band's rates.
  std::vector<uint8_t> ap_rates;
  // Changes the adapter's EEPROM fields before the driver reads them.
  std::function<void(sim::device::EepromFields&)> eeprom;
  // The microcode sends its own statistics from Associate() on (every beacon interval).
  bool own_statistics = true;
};

// The policy record the helper writes as MIB_VL_CONNECTION_POLICY for an attempt, in the
// policy's field order, as the policy's connect road would.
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

  // Scan() then Attempt(), then waits (virtual time) for the connection manager's
  // associated state, the microcode's associated RXON and the AP's associated station.
  // 0, or the first failure (STATUS_UNSUCCESSFUL when the link did not come up).
  NDIS_STATUS Associate();
  // An OS scan through the host (the adapter restarted first when paused) with the AP
  // as a peer of the scan model (with the AP's QoS elements and capability bits); 0 once
  // the AP's BSS entry is in the upper table.
  NDIS_STATUS Scan();
  // The policy's part of an attempt: MIB_VL_CONNECTION_POLICY, the candidate mark and
  // HMAC_EV_ATTEMPT_TO_CONNECT with the AP's key. The flow's status.
  NDIS_STATUS Attempt();
  // The AP's key in the upper BSS table (on `channel`: band 1 on 5 GHz; Key(): kChannel's).
  static MibBssKey Key();
  static MibBssKey Key(uint16_t channel);
  // The connection manager's two states.
  void States(LONG* auth, LONG* assoc) const;
  bool Associated() const;

  // Halts the adapter now (the destructor then only unloads).
  void Halt();

  sim::host::SimHostAdapter& host() { return *adapter_; }
  platform::ndis::host::Driver& driver() { return *driver_; }
  MiniportAdapterContext* context() const { return context_; }
  FlowProcessor* upper() const;
  FlowProcessor* lower() const;
  sim::ucode::Microcode& microcode();
  sim::air::Medium& medium();
  sim::air::ServingAp& ap();
  // The channel the station's frames are aired on; 0 (the default): its RXON's channel.
  void SetTransmitChannel(uint16_t channel);
  sim::ucode::RxModel& receiver();
  sim::device::TxDma& dma();
  // Both transmit models' link-quality tables and link (sim/air/medium.h TransmitModel);
  // an empty table and nullptr: none.
  void SetRateTable(const sim::air::TransmitModel::RateTable& table);
  void SetLink(sim::air::LinkModel* link);
  // The station's own address (the lower MIB's, as the microcode's RXON carries it).
  sim::air::Mac own() const;
  // The serving AP's channel.
  uint16_t channel() const { return options_.ap_channel ? options_.ap_channel : kChannel; }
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
  std::unique_ptr<sim::host::SimHostAdapter> adapter_;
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

// StackOptions::registry of a stack whose upper MAC never copies a send: a list completes
// only when the lower MAC reports its packet.
inline void NeverCopySends(platform::ndis::ConfigStore& r) {
  r.SetInt("TxPacketCopyLowerWatermark", 0);
  r.SetInt("TxPacketCopyUpperWatermark", 0);
}

}  // namespace e2e
