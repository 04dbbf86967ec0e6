// The microcode's side of a transmit block-ack session on an aggregation queue: each
// A-MPDU is sent within the window and frame limit, its members retransmitted up to the
// retry limit or given up, the access point keeps a reorder window as recipient and
// answers with a compressed block ack; per A-MPDU the device writes an aggregate
// transmit response and a block-ack report (0xC5).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <vector>

#include "sim/device/dma_tx.h"
#include "sim/device/sim_adapter.h"

namespace sim::ucode {

class AmpduModel {
 public:
  struct Config {
    std::array<uint8_t, 6> peer{};
    uint8_t tid = 0;
    uint32_t headerOffset = 56;  // of the 802.11 header in a frame's command
    uint32_t statusArray = 32;   // offset of the status words in the response body
    int retryLimit = 4;          // attempts per MPDU
    uint32_t giveUpStatus = 0x86;
  };
  explicit AmpduModel(const Config& config) : config_(config) {}

  // Attempt `attempt` (0 = first) of sequence number `sequence` is lost on the air.
  void SetLoss(std::function<bool(uint16_t sequence, int attempt)> lose) { lose_ = std::move(lose); }
  // The device's answer to one A-MPDU (TxDma::AggregateResponder).
  std::vector<device::RxPacket> Answer(uint16_t queue, const std::vector<device::TxDma::Frame>& frames);
  // A block-ack request from the originator: the recipient's window moves to `sequence`.
  void Bar(uint16_t sequence);

  // What the recipient released to its upper layer, in order; each at most once.
  const std::vector<uint16_t>& Released() const { return released_; }
  const std::vector<uint16_t>& GivenUp() const { return givenUp_; }
  uint32_t Transmissions() const { return transmissions_; }
  uint32_t Aggregates() const { return aggregates_; }

  // Encoders. Status words: `statuses[j]` with the member's slot in bits 16-23.
  static device::RxPacket AggregateResponse(uint16_t queue, uint32_t statusArray, const std::vector<uint8_t>& slots,
                                            const std::vector<uint32_t>& statuses, uint16_t ssn, uint16_t retries);
  // Block-ack report: peer at 0, station id at 8, TID at 9, start sequence control at 10,
  // bitmap at 12, the queue's new SSN at 22, frames sent at 24 and acknowledged at 25.
  static device::RxPacket BlockAckReport(const std::array<uint8_t, 6>& peer, uint8_t stationId, uint8_t tid,
                                         uint16_t startSequenceControl, uint64_t bitmap, uint16_t newSsn,
                                         uint8_t framesSent, uint8_t framesAcked);

 private:
  void Receive(uint16_t sequence);
  void MoveWindow(uint16_t start);

  Config config_;
  std::function<bool(uint16_t, int)> lose_;
  bool started_ = false;
  uint16_t windowStart_ = 0;  // recipient: next sequence number to release
  std::map<uint16_t, bool> held_;
  std::vector<uint16_t> released_;
  std::vector<uint16_t> givenUp_;
  uint32_t transmissions_ = 0;
  uint32_t aggregates_ = 0;
};

}  // namespace sim::ucode
