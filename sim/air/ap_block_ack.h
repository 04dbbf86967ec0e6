// Block-ack action frames (category 3) as the simulated peers decode and build them, from
// the 802.11 layouts (9.6.4 of 802.11-2016), never from the driver's code: ADDBA request
// {category, action 0, dialog token, parameter set, timeout, starting sequence control},
// ADDBA response {category, action 1, dialog token, status, parameter set, timeout} and
// DELBA {category, action 2, DELBA parameter set, reason}. Multi-byte fields little-endian.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "sim/air/medium.h"

namespace sim::air {

constexpr uint8_t kBlockAckCategory = 3;
constexpr uint8_t kAddbaRequestAction = 0, kAddbaResponseAction = 1, kDelbaAction = 2;
// Body lengths from the category byte on.
constexpr size_t kAddbaRequestBytes = 9, kAddbaResponseBytes = 9, kDelbaBytes = 6;
constexpr uint16_t kStatusRequestDeclined = 37;
constexpr uint16_t kReasonQosTimeout = 39;

// The block-ack parameter set: bit 0 A-MSDU supported, bit 1 policy (1 immediate), bits
// 2-5 TID, bits 6-15 buffer size.
struct BaParameters {
  bool amsdu = false;
  bool immediate = true;
  uint8_t tid = 0;
  uint16_t bufferSize = 0;
  uint16_t Word() const;
  static BaParameters Of(uint16_t word);
};

// One block-ack action frame's fields; those its action does not carry stay 0. The
// parameter-set words are kept as they came, so that reserved bits show.
struct BlockAckAction {
  uint8_t action = kAddbaRequestAction;
  uint8_t dialogToken = 0;                // ADDBA
  uint16_t parameterSet = 0;              // ADDBA
  uint16_t timeout = 0;                   // ADDBA, TU
  uint16_t startingSequenceControl = 0;   // request: sequence number in bits 4-15
  uint16_t status = 0;                    // response
  uint16_t delbaParameterSet = 0;         // DELBA: bit 11 initiator, bits 12-15 TID
  uint16_t reason = 0;                    // DELBA

  BaParameters Parameters() const { return BaParameters::Of(parameterSet); }
  // The TID: of the parameter set (ADDBA) or of the DELBA parameter set.
  uint8_t Tid() const;
  bool Initiator() const { return (delbaParameterSet >> 11) & 1; }
  uint16_t StartingSequence() const { return static_cast<uint16_t>(startingSequenceControl >> 4); }

  static BlockAckAction Request(uint8_t dialogToken, const BaParameters& p, uint16_t timeout, uint16_t ssn);
  static BlockAckAction Response(uint8_t dialogToken, uint16_t status, const BaParameters& p, uint16_t timeout);
  static BlockAckAction Delba(uint8_t tid, bool initiator, uint16_t reason);
};

// The body (from the category byte) of a block-ack action; nullopt for another category,
// an unknown action, or a body shorter than its action's layout.
std::optional<BlockAckAction> DecodeBlockAckBody(const uint8_t* body, size_t length);
// A whole action frame (header first); nullopt when it is no action frame or its body
// does not decode.
std::optional<BlockAckAction> DecodeBlockAck(const std::vector<uint8_t>& frame);
// The body of `a` as its action lays it out, cut to `length` bytes when that is shorter.
std::vector<uint8_t> EncodeBlockAckBody(const BlockAckAction& a, size_t length = SIZE_MAX);
// A whole action frame with addresses 1-3 as given and sequence number `sequence`.
std::vector<uint8_t> EncodeBlockAck(const Mac& a1, const Mac& a2, const Mac& a3, uint16_t sequence,
                                    const BlockAckAction& a, size_t length = SIZE_MAX);

// A recipient's reorder window of one session (802.11 10.24.7, immediate block ack): it
// starts at the agreed starting sequence number and holds up to `size` MPDUs; each MPDU
// is released in sequence order once the ones before it came or the window moved past
// them (a number beyond the window, or a block-ack request).
class BaReorderWindow {
 public:
  BaReorderWindow(uint16_t start, uint16_t size) : start_(start & 0xFFF), size_(size ? size : 64) {}
  // An MPDU of sequence number `sequence`: the frames released by it, in order (an old or
  // repeated number releases nothing and is dropped).
  std::vector<std::vector<uint8_t>> Take(uint16_t sequence, std::vector<uint8_t> frame);
  // A block-ack request for `start`: everything before it released (holes skipped).
  std::vector<std::vector<uint8_t>> Bar(uint16_t start);
  uint16_t Start() const { return start_; }
  uint16_t Size() const { return size_; }
  // The sequence numbers released so far, in order.
  const std::vector<uint16_t>& Released() const { return released_; }

 private:
  void MoveTo(uint16_t start, std::vector<std::vector<uint8_t>>& out);
  void ReleaseInOrder(std::vector<std::vector<uint8_t>>& out);
  uint16_t start_;
  uint16_t size_;
  std::map<uint16_t, std::vector<uint8_t>> held_;  // by sequence number
  std::vector<uint16_t> released_;
};

}  // namespace sim::air
