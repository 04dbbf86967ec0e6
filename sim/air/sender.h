// A peer that sends: the access point or another station putting frames on the medium
// as a transmitter does. It numbers its frames per TID (management frames on a counter
// of their own), retransmits the last frame with the retry bit, fragments an MSDU and
// airs its fragments in any order (some left out, some twice), and can send under
// another address or with a sequence number of its choosing.
#pragma once

#include <map>
#include <vector>

#include "sim/air/medium.h"
#include "sim/air/rx_source.h"

namespace sim::air {

class Sender : public Peer {
 public:
  Sender(Medium& medium, const Mac& address, uint16_t channel) : medium_(medium), address_(address), channel_(channel) {
    medium_.Add(channel_, this);
  }
  ~Sender() override { medium_.Remove(this); }
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;

  Mac Address() const override { return address_; }
  // Frames sent to it are acknowledged and otherwise ignored.
  bool Receive(const std::vector<uint8_t>&) override { return true; }

  // Microcode rate code, | 0x100 for an HT (MCS) rate.
  void SetRate(uint32_t rate) { rate_ = rate; }
  uint16_t Channel() const { return channel_; }

  // Airs `f` with this peer as the transmitter and the next sequence number of its TID
  // (its own when `keepSequence`); returns the frame as aired.
  std::vector<uint8_t> Send(Frame80211 f, bool keepSequence = false) {
    if ((f.frameControl & 0xC) != 0x4) {
      f.addr2 = address_;
      if (!keepSequence) f.sequence = Next(f);
    }
    last_ = Build(f);
    medium_.Send(channel_, rate_, last_);
    return last_;
  }

  // The last frame again, with the retry bit.
  std::vector<uint8_t> Retransmit() {
    if (last_.size() > 1) last_[1] |= kFcRetry >> 8;
    medium_.Send(channel_, rate_, last_);
    return last_;
  }

  // Cuts the body of `f` into fragments of `size` bytes and airs those named in `order`
  // (fragment numbers, in airing order; empty: all in order). Returns every fragment.
  std::vector<std::vector<uint8_t>> SendFragments(Frame80211 f, size_t size, const std::vector<uint8_t>& order = {}) {
    f.addr2 = address_;
    f.sequence = Next(f);
    std::vector<std::vector<uint8_t>> fragments;
    const std::vector<uint8_t> body = f.body;
    const size_t count = size ? (body.size() + size - 1) / size : 1;
    for (size_t i = 0; i < count; i++) {
      Frame80211 part = f;
      part.fragment = static_cast<uint8_t>(i);
      if (i + 1 < count) part.frameControl |= kFcMoreFragments;
      const size_t at = i * size, n = std::min(size, body.size() - at);
      part.body.assign(body.begin() + static_cast<std::ptrdiff_t>(at), body.begin() + static_cast<std::ptrdiff_t>(at + n));
      fragments.push_back(Build(part));
    }
    std::vector<uint8_t> airing = order;
    if (airing.empty())
      for (size_t i = 0; i < count; i++) airing.push_back(static_cast<uint8_t>(i));
    for (uint8_t i : airing)
      if (i < fragments.size()) medium_.Send(channel_, rate_, last_ = fragments[i]);
    return fragments;
  }

  // A frame put on the air as given (any transmitter address, any bytes).
  void Air(const std::vector<uint8_t>& frame) { medium_.Send(channel_, rate_, frame); }

 private:
  uint16_t Next(const Frame80211& f) {
    const int key = (f.frameControl & 0xC) == 0 ? 16 : f.qos ? f.tid & 0xF : 17;
    uint16_t& n = sequence_[key];
    const uint16_t s = n;
    n = static_cast<uint16_t>((n + 1) & 0xFFF);
    return s;
  }

  Medium& medium_;
  Mac address_;
  uint16_t channel_;
  uint32_t rate_ = 0x0D;
  std::map<int, uint16_t> sequence_;
  std::vector<uint8_t> last_;
};

}  // namespace sim::air
