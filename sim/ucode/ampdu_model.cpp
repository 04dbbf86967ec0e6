/*
 * Simulates a block-ack session from both ends: the sender's retries and the recipient's reorder
 * window. Answer tries each frame against the loss function, passes delivered ones to Receive and
 * gathers slots, statuses and sequence numbers in parallel lists, from which the response packets
 * are encoded. The window state persists between calls and its arithmetic is modulo 4096, so
 * aggregates have to be handed in in sending order.
 */
#include "sim/ucode/ampdu_model.h"

namespace sim::ucode {
namespace {

constexpr uint8_t kTxCommandId = 0x1C;
constexpr uint8_t kBlockAckReportId = 0xC5;
constexpr uint16_t kSequenceSpace = 4096;

void put16(std::vector<uint8_t>& b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
}
void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int k = 0; k < 4; k++) b[at + k] = static_cast<uint8_t>(v >> (8 * k));
}
// Distance from a to b in sequence-number space.
uint16_t ahead(uint16_t a, uint16_t b) { return static_cast<uint16_t>((b - a) & (kSequenceSpace - 1)); }

}  // namespace

// Needs at least as many statuses as slots. The SSN follows the last status word: with statusArray
// 32 and three slots the words lie at 32, 36 and 40, the SSN at 44, and the body has 48 bytes.
device::RxPacket AmpduModel::AggregateResponse(uint16_t queue, uint32_t statusArray, const std::vector<uint8_t>& slots,
                                               const std::vector<uint32_t>& statuses, uint16_t ssn, uint16_t retries) {
  device::RxPacket p;
  p.id = kTxCommandId;
  p.sequence = static_cast<uint16_t>((queue & 0x1F) << 8 | (slots.empty() ? 0 : slots.front()));
  p.body.assign(statusArray + 4 * slots.size() + 4, 0);
  p.body[0] = static_cast<uint8_t>(slots.size());
  put16(p.body, 2, retries);
  for (size_t j = 0; j < slots.size(); j++)
    put32(p.body, statusArray + 4 * j, (statuses[j] & 0xFFFF) | static_cast<uint32_t>(slots[j]) << 16);
  put16(p.body, statusArray + 4 * slots.size(), static_cast<uint16_t>(ssn & 0xFFF));
  return p;
}

device::RxPacket AmpduModel::BlockAckReport(const std::array<uint8_t, 6>& peer, uint8_t stationId, uint8_t tid,
                                            uint16_t startSequenceControl, uint64_t bitmap, uint16_t newSsn,
                                            uint8_t framesSent, uint8_t framesAcked) {
  device::RxPacket p;
  p.id = kBlockAckReportId;
  p.body.assign(26, 0);
  for (size_t k = 0; k < 6; k++) p.body[k] = peer[k];
  p.body[8] = stationId;
  p.body[9] = tid;
  put16(p.body, 10, startSequenceControl);
  for (int k = 0; k < 8; k++) p.body[12 + k] = static_cast<uint8_t>(bitmap >> (8 * k));
  put16(p.body, 22, static_cast<uint16_t>(newSsn & 0xFFF));
  p.body[24] = framesSent;
  p.body[25] = framesAcked;
  return p;
}

void AmpduModel::Receive(uint16_t sequence) {
  if (!started_) {
    started_ = true;
    windowStart_ = sequence;
  }
  // Differences wrap: from window start 4090, sequence 5 is 11 ahead. Half the space or more
  // counts as behind, which also drops duplicates of released frames.
  const uint16_t d = ahead(windowStart_, sequence);
  if (d >= kSequenceSpace / 2) return;  // old: already released or given up
  // A frame beyond the 64-wide window drags it along and takes its last position: start 100 and
  // sequence 170 move the start to 107.
  if (d >= 64) MoveWindow(static_cast<uint16_t>((sequence - 63) & (kSequenceSpace - 1)));
  held_[sequence] = true;
  while (held_.count(windowStart_)) {
    held_.erase(windowStart_);
    released_.push_back(windowStart_);
    windowStart_ = static_cast<uint16_t>((windowStart_ + 1) & (kSequenceSpace - 1));
  }
}

// Everything held before the new start goes up in order; what never came is skipped.
void AmpduModel::MoveWindow(uint16_t start) {
  if (!started_) {
    started_ = true;
    windowStart_ = start;
    return;
  }
  // A start that lies behind gives a distance of 2048 or more and ends the loop at once, so the
  // window never goes back.
  while (windowStart_ != start && ahead(windowStart_, start) < kSequenceSpace / 2) {
    if (held_.erase(windowStart_)) released_.push_back(windowStart_);
    windowStart_ = static_cast<uint16_t>((windowStart_ + 1) & (kSequenceSpace - 1));
  }
}

void AmpduModel::Bar(uint16_t sequence) { MoveWindow(sequence); }

std::vector<device::RxPacket> AmpduModel::Answer(uint16_t queue, const std::vector<device::TxDma::Frame>& frames) {
  aggregates_++;
  std::vector<uint8_t> slots;
  std::vector<uint32_t> statuses;
  std::vector<uint16_t> sequences;
  uint16_t retries = 0;
  for (const auto& f : frames) {
    const size_t at = config_.headerOffset + 22;
    const uint16_t sc = f.command.size() > at + 1 ? static_cast<uint16_t>(f.command[at] | f.command[at + 1] << 8) : 0;
    const auto sequence = static_cast<uint16_t>(sc >> 4);
    int attempt = 0;
    bool delivered = false;
    // The firmware retransmits the member within the window until it gets through.
    for (; attempt < config_.retryLimit; attempt++) {
      transmissions_++;
      if (!lose_ || !lose_(sequence, attempt)) {
        delivered = true;
        break;
      }
    }
    // The attempt count equals the number of lost tries: 0 for a first-try success, the retry
    // limit for a member given up. The response carries the highest.
    if (attempt > retries) retries = static_cast<uint16_t>(attempt);
    slots.push_back(f.slot);
    sequences.push_back(sequence);
    if (delivered) {
      Receive(sequence);
      statuses.push_back(frames.size() == 1 ? 0x01 : (attempt ? 0x10 : 0x00));
    } else {
      givenUp_.push_back(sequence);
      statuses.push_back(config_.giveUpStatus);
    }
  }
  std::vector<device::RxPacket> out;
  // An empty call has raised aggregates_ but gets no packets; returning here also keeps back() and
  // front() below off empty lists.
  if (frames.empty()) return out;
  // The firmware's window moves past the A-MPDU. The recipient skips what was given up
  // with a 0x86 at once; after a member failed alone it waits for the driver's block-ack
  // request.
  const auto ssn = static_cast<uint16_t>((sequences.back() + 1) & (kSequenceSpace - 1));
  // With the default status 0x86 a lone failure still moves the window; a status such as 0x83
  // leaves it to Bar or later frames.
  const bool failedAlone = frames.size() == 1 && statuses[0] != 0x01 && (statuses[0] & 0x8F) != 0x86;
  if (!failedAlone) MoveWindow(ssn);
  out.push_back(AggregateResponse(queue, config_.statusArray, slots, statuses, ssn, retries));
  if (frames.size() > 1) {
    // Compressed block ack as the recipient answered: the bitmap starts at the first member.
    const auto start = sequences[0];
    uint64_t bitmap = 0;
    for (size_t j = 0; j < sequences.size(); j++) {
      const uint16_t d = ahead(start, sequences[j]);
      // The mask lets 0x00 and 0x10 through but not 0x86. Members 100, 101 and 102 with 101 given
      // up produce bitmap 5 and two acknowledged frames.
      if (d < 64 && (statuses[j] & 0x8C) == 0) bitmap |= 1ull << d;
    }
    // The station is the aggregation queue's, from its station/TID entry.
    const auto station = static_cast<uint8_t>(frames.front().station_tid >> 4);
    const auto sent = static_cast<uint8_t>(frames.size() < 255 ? frames.size() : 255);
    const auto acked = static_cast<uint8_t>(__builtin_popcountll(bitmap));
    out.push_back(BlockAckReport(config_.peer, station, config_.tid, static_cast<uint16_t>(start << 4), bitmap, ssn,
                                 sent, acked));
  }
  return out;
}

}  // namespace sim::ucode
