/*
 * Plays both ends of a data exchange between a second station and the serving AP. Air numbers a
 * step's frame through NextSequence, adds it to its direction's counts and sends it with its
 * retries. Receive offers each frame to the direct-link side first and counts what that leaves.
 * mu_ guards the sequence counters, the counts and the received total.
 */
#include "sim/air/bss_neighbour.h"

#include "sim/air/rx_source.h"
#include "sim/air/sim_ap.h"

namespace sim::air {

namespace {
constexpr uint16_t kQosAckPolicyBlock = 0x0060;
constexpr uint16_t kEtherType = 0x88B5;
constexpr uint8_t kNonQos = 16;
}  // namespace

// dls_ shares the address but does not join the medium itself; its frames arrive through Receive.
BssNeighbour::BssNeighbour(Medium& medium, ServingAp& ap, const Mac& address, uint32_t upRate, uint32_t downRate)
    : medium_(medium), address_(address), bssid_(ap.Bssid()), channel_(ap.Channel()), upRate_(upRate),
      downRate_(downRate), dls_(medium, address, ap.Bssid(), ap.Channel(), upRate) {
  ap.SetStationState(address_, StationState::kAssociated);
  medium_.Add(channel_, this);
}

BssNeighbour::~BssNeighbour() { medium_.Remove(this); }

bool BssNeighbour::Receive(const std::vector<uint8_t>& frame) {
  // DLS frames and direct data are the link side's; everything else came from the AP.
  if (dls_.Take(frame)) return true;
  std::lock_guard<std::mutex> hold(mu_);
  received_++;
  // Sixteen bytes reach the end of address 2; a shorter frame is counted but not acknowledged.
  return frame.size() >= 16;
}

// The caller holds mu_. With 10 stored and a skip of 2 this returns 12 and stores 13; both
// additions wrap at 4096.
uint16_t BssNeighbour::NextSequence(bool up, bool qos, uint8_t tid, uint16_t skip) {
  uint16_t& next = sequence_[up ? 1 : 0][qos ? (tid & 0xF) : kNonQos];
  next = static_cast<uint16_t>((next + skip) & 0xFFF);
  const uint16_t sequence = next;
  next = static_cast<uint16_t>((next + 1) & 0xFFF);
  return sequence;
}

void BssNeighbour::Air(const NeighbourStep& step) {
  Frame80211 f;
  f.frameControl = static_cast<uint16_t>(kFcData | (step.up ? kFcToDs : kFcFromDs));
  f.addr1 = step.up ? bssid_ : address_;
  f.addr2 = step.up ? address_ : bssid_;
  f.addr3 = bssid_;
  f.qos = step.qos;
  f.tid = step.tid;
  f.qosExtra = step.qos && step.blockAck ? kQosAckPolicyBlock : 0;
  f.body = SnapBody(kEtherType, step.payload);
  std::vector<uint8_t> frame;
  {
    // The lock ends before Send, so a Receive that runs during Send can take mu_, which is not
    // recursive.
    std::lock_guard<std::mutex> hold(mu_);
    // The first use of a counter has nothing before it to skip from.
    const bool first = sequence_[step.up ? 1 : 0][step.qos ? (step.tid & 0xF) : kNonQos] == 0;
    f.sequence = NextSequence(step.up, step.qos, step.tid, step.skip);
    frame = Build(f);
    NeighbourCounts& c = counts_[step.up ? 1 : 0];
    c.frames++;
    c.retries += step.retries;
    c.bytes += static_cast<uint32_t>(frame.size());
    if (!(step.qos && step.blockAck) && !first) c.skipped += step.skip;
    c.qos = c.qos || step.qos;
  }
  const uint32_t rate = step.up ? upRate_ : downRate_;
  medium_.Send(channel_, rate, frame, 0);
  for (uint8_t r = 0; r < step.retries; r++) {
    // Byte 1 is the high half of the little-endian frame control; the sequence number stays that
    // of the first airing.
    frame[1] |= static_cast<uint8_t>(kFcRetry >> 8);
    medium_.Send(channel_, rate, frame, static_cast<uint8_t>(r + 1));
  }
}

std::vector<NeighbourStep> BssNeighbour::Mixed() {
  // Aired once on a fresh object, the steps count up as 18 frames, 3 retries and 3 skipped, and
  // down as 18 frames, 1 retry and 4 skipped; the gaps of TIDs 5 and 6 are left out.
  std::vector<NeighbourStep> s;
  for (int i = 0; i < 6; i++) {
    // Up: non-QoS with a retry and a gap, QoS TID 0, block-acknowledged TID 5 with gaps.
    s.push_back({true, false, 0, false, static_cast<uint8_t>(i == 2 ? 1 : 0), static_cast<uint16_t>(i == 4 ? 2 : 0), 200});
    s.push_back({true, true, 0, false, 0, static_cast<uint16_t>(i == 3 ? 1 : 0), 300});
    s.push_back({true, true, 5, true, static_cast<uint8_t>(i == 1 ? 2 : 0), static_cast<uint16_t>(i == 2 ? 3 : 0), 400});
    // Down: QoS TID 0 with a retry and a gap, non-QoS, block-acknowledged TID 6.
    s.push_back({false, true, 0, false, static_cast<uint8_t>(i == 5 ? 1 : 0), static_cast<uint16_t>(i == 1 ? 4 : 0), 500});
    s.push_back({false, false, 0, false, 0, 0, 150});
    s.push_back({false, true, 6, true, 0, static_cast<uint16_t>(i == 4 ? 5 : 0), 250});
  }
  return s;
}

NeighbourCounts BssNeighbour::Up() {
  std::lock_guard<std::mutex> hold(mu_);
  return counts_[1];
}

NeighbourCounts BssNeighbour::Down() {
  std::lock_guard<std::mutex> hold(mu_);
  return counts_[0];
}

size_t BssNeighbour::ReceivedFromAp() {
  std::lock_guard<std::mutex> hold(mu_);
  return received_;
}

}  // namespace sim::air
