// Simulated stations of an independent BSS. Each peer sends its beacon every interval of
// its own clock on its channel and BSSID (fixed fields: timestamp, interval, capability;
// elements: SSID, Supported Rates, DS parameter, IBSS parameter), falls silent from a
// given virtual time on, and sends data frames when asked. Every frame goes on the medium,
// where its listeners (the adapter's receiver) hear it and its capture keeps it.
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sim/air/medium.h"

namespace sim::air {

struct IbssPeerConfig {
  Mac address{};
  Mac bssid{};
  uint16_t channel = 6;
  std::vector<uint8_t> rates = {0x82, 0x84, 0x0B, 0x16};  // 500 kbit/s units, bit 7 basic
  uint16_t intervalTu = 100;
  uint16_t capability = 0x0022;  // IBSS, short preamble
  std::string ssid = "simibss";
  uint64_t tsfOffsetUs = 0;  // its clock: virtual time plus this
  int64_t silentFrom = std::numeric_limits<int64_t>::max();  // virtual ticks
};

class IbssPeer : public Peer {
 public:
  explicit IbssPeer(IbssPeerConfig config) : config_(std::move(config)) {}
  Mac Address() const override { return config_.address; }
  // Frames addressed to the peer: kept, and acknowledged.
  bool Receive(const std::vector<uint8_t>& frame) override;

  const IbssPeerConfig& Config() const { return config_; }
  uint64_t TsfUs() const;
  std::vector<uint8_t> BeaconFrame() const;
  std::vector<uint8_t> DataFrame(const Mac& to, size_t payload);
  std::vector<std::vector<uint8_t>> Received();
  size_t BeaconsSent() const { return beacons_; }

 private:
  friend class IbssCell;
  IbssPeerConfig config_;
  uint16_t sequence_ = 0;
  size_t beacons_ = 0;
  uint64_t event_ = 0;
  std::mutex mu_;
  std::vector<std::vector<uint8_t>> received_;
};

// The peers of one IBSS on a medium, with their beacon schedules on the virtual clock.
class IbssCell {
 public:
  explicit IbssCell(Medium& medium) : medium_(medium) {}
  ~IbssCell();
  IbssCell(const IbssCell&) = delete;
  IbssCell& operator=(const IbssCell&) = delete;

  // Adds a peer to the medium; its first beacon goes at its next beacon time.
  IbssPeer& Add(IbssPeerConfig config);
  // A data frame of `payload` bytes from `from` to `to` (unless `from` is silent by now).
  void SendData(IbssPeer& from, const Mac& to, size_t payload);
  const std::vector<std::unique_ptr<IbssPeer>>& Peers() const { return peers_; }

 private:
  void Schedule(IbssPeer& peer);
  void Air(IbssPeer& peer, const std::vector<uint8_t>& frame);

  Medium& medium_;
  std::vector<std::unique_ptr<IbssPeer>> peers_;
};

}  // namespace sim::air
