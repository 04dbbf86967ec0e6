// A second station of the serving AP's BSS and the data it exchanges with the AP, both
// ways, on the AP's channel: the pair the adapter overhears without being part of it.
// The frames are built here from the 802.11 header layout: station to AP with ToDS
// (address 1 the BSSID), AP to station with FromDS (address 2 the BSSID), non-QoS data on
// one sequence counter per sender, QoS data on one per sender and TID. A step may skip
// sequence numbers before its frame, air the frame again with the retry bit (its
// acknowledgements lost), and send QoS data under a block ack (ack policy 11).
//
// What was aired is kept per direction, as a receiver of every frame would count it:
// first transmissions, retransmissions, bytes of first transmissions (the frame without
// FCS) and the sequence numbers skipped outside a block ack.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "sim/air/dls_peer.h"
#include "sim/air/medium.h"

namespace sim::air {

class ServingAp;

struct NeighbourStep {
  bool up = true;  // station to AP; false: AP to station
  bool qos = false;
  uint8_t tid = 0;
  bool blockAck = false;   // QoS only
  uint8_t retries = 0;     // airings again with the retry bit
  uint16_t skip = 0;       // sequence numbers left out before this frame
  size_t payload = 100;    // bytes behind the LLC/SNAP header
};

struct NeighbourCounts {
  uint32_t frames = 0;
  uint32_t retries = 0;
  uint32_t bytes = 0;
  uint32_t skipped = 0;  // outside a block ack
  bool qos = false;
};

class BssNeighbour : public Peer {
 public:
  // Joins the AP's BSS as associated and its channel on the medium.
  BssNeighbour(Medium& medium, ServingAp& ap, const Mac& address, uint32_t upRate = 3, uint32_t downRate = 13);
  ~BssNeighbour() override;
  BssNeighbour(const BssNeighbour&) = delete;
  BssNeighbour& operator=(const BssNeighbour&) = delete;

  Mac Address() const override { return address_; }
  // Frames from the AP: acknowledged.
  bool Receive(const std::vector<uint8_t>& frame) override;

  // Airs one step's frame (and its retries) at once.
  void Air(const NeighbourStep& step);
  // Both directions: non-QoS and QoS data, retries, a few skipped sequence numbers and
  // frames under a block ack.
  static std::vector<NeighbourStep> Mixed();

  NeighbourCounts Up();
  NeighbourCounts Down();
  size_t ReceivedFromAp();

  // Its direct-link side (dls_peer.h): DLS frames relayed to it and data frames with both
  // DS bits clear go there.
  DlsPeer& Dls() { return dls_; }

 private:
  uint16_t NextSequence(bool up, bool qos, uint8_t tid, uint16_t skip);

  Medium& medium_;
  Mac address_;
  Mac bssid_;
  uint16_t channel_;
  uint32_t upRate_, downRate_;
  std::mutex mu_;
  uint16_t sequence_[2][17] = {};  // [up][TID, 16 non-QoS]: the next number
  NeighbourCounts counts_[2];      // [0] down, [1] up
  size_t received_ = 0;
  DlsPeer dls_;
};

}  // namespace sim::air
