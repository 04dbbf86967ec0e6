// Simulated stations of an independent BSS. Each peer sends its beacon at the target
// beacon times of its own clock on its channel and BSSID (fixed fields: timestamp,
// interval, capability; elements: SSID, Supported Rates, DS parameter, IBSS parameter,
// ERP, Extended Supported Rates), falls silent for a while, answers probe requests after
// its own beacon, and sends data frames when asked. Every frame goes on the medium, where
// its listeners (the adapter's receiver) hear it and its capture keeps it.
#pragma once

#include <cstdint>
#include <iterator>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "sim/air/ap_qos.h"
#include "sim/air/medium.h"

namespace sim::air {

// ERP Information bits.
constexpr uint8_t kErpNonErpPresent = 0x01;
constexpr uint8_t kErpUseProtection = 0x02;
constexpr uint8_t kErpBarkerPreamble = 0x04;

enum class IbssErp { kNone, kEmpty, kValue };  // kEmpty: an element of length 0
// The QoS a peer beacons: none, a WMM information element, or capability bit 9.
enum class IbssQos { kNone, kWmm, kQosBit };

// A peer's default rates: 1 and 2 Mbit/s basic, 5.5 and 11.
inline constexpr uint8_t kIbssPeerRates[] = {0x82, 0x84, 0x0B, 0x16};

struct IbssPeerConfig {
  Mac address{};
  Mac bssid{};
  uint16_t channel = 6;
  // 500 kbit/s units, bit 7 basic; past eight they go into Extended Supported Rates.
  std::vector<uint8_t> rates = std::vector<uint8_t>(std::begin(kIbssPeerRates), std::end(kIbssPeerRates));
  uint16_t intervalTu = 100;
  uint16_t capability = 0x0022;  // IBSS, short preamble
  std::string ssid = "simibss";
  uint64_t tsfOffsetUs = 0;  // its clock: virtual time plus this
  uint8_t atimWindow = 0;
  uint8_t ibssParamsLength = 2;  // 0: no IBSS Parameter Set; 1: a set short of its window
  IbssErp erp = IbssErp::kNone;
  uint8_t erpValue = 0;
  IbssQos qos = IbssQos::kNone;
  int64_t silentFrom = std::numeric_limits<int64_t>::max();  // virtual ticks
  int64_t returnAt = std::numeric_limits<int64_t>::max();    // back on the air from then
};

// A beacon, probe response or probe request as a peer reads it.
struct IbssFrameInfo {
  uint16_t frameControl = 0;
  Mac addr1{}, addr2{}, addr3{};
  uint64_t timestamp = 0;
  uint16_t intervalTu = 0;
  uint16_t capability = 0;
  std::optional<std::string> ssid;
  std::vector<uint8_t> rates;          // Supported Rates, then Extended Supported Rates
  bool extendedRates = false;
  std::optional<uint16_t> dsChannel;
  std::optional<uint8_t> ibssParamsLength;
  uint16_t atimWindow = 0;             // 0 without a whole parameter set
  std::optional<uint8_t> erpLength;
  uint8_t erpValue = 0;
  // A WMM information or parameter element (00-50-F2-02 subtype 0 or 1, version 1): the
  // first one's subtype and QoS-info byte.
  std::optional<uint8_t> wmmSubtype;
  uint8_t wmmQosInfo = 0;
};
// False for a frame that is not a management frame of those three subtypes or whose
// fixed fields or elements are cut short.
bool DecodeIbssFrame(const std::vector<uint8_t>& frame, IbssFrameInfo* out);

class IbssPeer : public Peer {
 public:
  explicit IbssPeer(IbssPeerConfig config) : config_(std::move(config)) {}
  Mac Address() const override { return config_.address; }
  // Frames addressed to the peer: kept, and acknowledged.
  bool Receive(const std::vector<uint8_t>& frame) override;

  const IbssPeerConfig& Config() const { return config_; }
  uint64_t TsfUs() const;
  bool Silent() const;
  void SetAtimWindow(uint8_t window) { config_.atimWindow = window; }
  // Joins the network of a beacon heard: its BSSID, clock, interval, window and SSID.
  void Adopt(const IbssFrameInfo& beacon);
  std::vector<uint8_t> BeaconFrame() const;
  std::vector<uint8_t> ProbeResponseFrame(const Mac& to) const;
  // A probe request: no SSID text is the wildcard.
  std::vector<uint8_t> ProbeRequestFrame(const std::optional<std::string>& ssid) const;
  std::vector<uint8_t> DataFrame(const Mac& to, size_t payload);
  std::vector<std::vector<uint8_t>> Received();
  size_t BeaconsSent() const { return beacons_; }
  bool SentLastBeacon() const { return lastSender_; }

 private:
  friend class IbssCell;
  std::vector<uint8_t> Body() const;
  IbssPeerConfig config_;
  uint16_t sequence_ = 0;
  size_t beacons_ = 0;
  bool lastSender_ = false;
  uint64_t event_ = 0;
  std::mutex mu_;
  std::vector<std::vector<uint8_t>> received_;
};

// The peers of one or more IBSSs on a medium, with their beacon schedules on the virtual
// clock. Made without a seed, every peer beacons at each of its target beacon times; with
// a seed, or once a peer is picked, one peer of a BSSID beacons at each: the one the test
// picked, else one the seed chooses.
class IbssCell : public Listener {
 public:
  explicit IbssCell(Medium& medium);
  IbssCell(Medium& medium, uint32_t seed);
  ~IbssCell() override;
  IbssCell(const IbssCell&) = delete;
  IbssCell& operator=(const IbssCell&) = delete;

  // Adds a peer to the medium; its first beacon goes at its next beacon time.
  IbssPeer& Add(IbssPeerConfig config);
  // A data frame of `payload` bytes from `from` to `to` (unless `from` is silent now).
  void SendData(IbssPeer& from, const Mac& to, size_t payload);
  // A probe request of `from` on `channel` (its own when 0).
  void SendProbeRequest(IbssPeer& from, const std::optional<std::string>& ssid, uint16_t channel = 0);
  // The peer that beacons at every target beacon time of its BSSID; none: the seed picks.
  void PickBeaconer(IbssPeer* peer) { picked_ = peer; }
  const std::vector<std::unique_ptr<IbssPeer>>& Peers() const { return peers_; }

  // Probe requests on a peer's channel are answered by the peer that sent its network's
  // last beacon; broadcast data of its BSSID is kept by every peer of it.
  void Heard(uint16_t channel, uint32_t rate, const std::vector<uint8_t>& frame) override;

 private:
  void Schedule(IbssPeer& peer);
  bool Chosen(const IbssPeer& peer, uint64_t tbtt) const;
  void Air(IbssPeer& peer, const std::vector<uint8_t>& frame, uint16_t channel = 0);

  Medium& medium_;
  std::optional<uint32_t> seed_;
  IbssPeer* picked_ = nullptr;
  bool airing_ = false;  // a peer's own frame is on the air
  std::vector<std::unique_ptr<IbssPeer>> peers_;
};

}  // namespace sim::air
