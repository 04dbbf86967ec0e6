// A peer as block-ack originator: QoS data MPDUs of one TID, sent as A-MPDUs in the order
// and with the holes and retransmissions a test chooses, and block-ack requests; each
// written as the microcode reports it (Calvex: one 0xC0 with the aggregated flag, then a
// 0xC1 per MPDU; Tolvar: a 0xC3 per MPDU). Header-only, from the frame layouts alone.
#pragma once

#include <cstdint>
#include <vector>

#include "sim/air/rx_source.h"
#include "sim/device/sim_adapter.h"

namespace sim::air {

constexpr uint16_t kFcBlockAckReq = 0x0084;
constexpr uint16_t kBarControlCompressed = 0x0004;
constexpr uint16_t kQosAckPolicyBlockAck = 0x0060;

class BaOriginator {
 public:
  BaOriginator(const Mac& peer, const Mac& own, uint8_t tid) : peer_(peer), own_(own), tid_(tid) {}

  // A QoS data MPDU from the peer (an access point: From DS) with sequence number `sequence`.
  std::vector<uint8_t> Mpdu(uint16_t sequence, bool retry = false, uint16_t ackPolicy = 0, uint8_t fragment = 0,
                            bool moreFragments = false) const {
    Frame80211 f;
    f.frameControl = static_cast<uint16_t>(kFcData | kFcFromDs | (retry ? kFcRetry : 0) |
                                           (moreFragments ? kFcMoreFragments : 0));
    f.qos = true;
    f.tid = tid_;
    f.qosExtra = ackPolicy;
    f.addr1 = own_;
    f.addr2 = peer_;
    f.addr3 = peer_;
    f.sequence = sequence & 0xFFF;
    f.fragment = fragment;
    // The payload names its sequence number, so that what goes up can be told apart
    // (a local experimental EtherType: it is no IP packet).
    f.body = SnapBody(0x88B5, 16);
    f.body[8] = static_cast<uint8_t>(sequence);
    f.body[9] = static_cast<uint8_t>(sequence >> 8);
    return Build(f);
  }

  // Block-ack request with a compressed bitmap; `length` cuts it short for the tests of
  // a lying frame.
  std::vector<uint8_t> Bar(uint16_t startingSequence, size_t length = 20) const {
    std::vector<uint8_t> v(20, 0);
    Put16(v, 0, kFcBlockAckReq);
    for (int i = 0; i < 6; i++) {
      v[4 + i] = own_[i];
      v[10 + i] = peer_[i];
    }
    Put16(v, 16, static_cast<uint32_t>(tid_) << 12 | kBarControlCompressed);
    Put16(v, 18, static_cast<uint32_t>(startingSequence & 0xFFF) << 4);
    v.resize(length);
    return v;
  }

  // The notifications of one aggregate of the given MPDUs (in the given order).
  std::vector<device::RxPacket> Ampdu(int macType, const std::vector<std::vector<uint8_t>>& mpdus,
                                      Reception r = Reception{}) const {
    std::vector<device::RxPacket> packets;
    auto packet = [](uint8_t id, std::vector<uint8_t> body) {
      device::RxPacket p;
      p.id = id;
      p.body = std::move(body);
      return p;
    };
    if (macType == 1) {
      for (const auto& m : mpdus) packets.push_back(packet(0xC3, RxFrame(1, r, m)));
      return packets;
    }
    r.aggregated = true;
    r.ht = true;
    packets.push_back(packet(0xC0, RxPhy(macType, r)));
    for (const auto& m : mpdus) packets.push_back(packet(0xC1, RxMpdu(m, r.status)));
    return packets;
  }

  // One frame alone (a block-ack request, or an MPDU outside an aggregate).
  std::vector<device::RxPacket> Single(int macType, const std::vector<uint8_t>& frame, Reception r = Reception{}) const {
    auto p = Ampdu(macType, {frame}, r);
    if (macType != 1) p[0].body = RxPhy(macType, r);  // not aggregated
    return p;
  }

  // The sequence number an indicated MSDU carries in its payload (Mpdu's marking).
  static int SequenceOf(const std::vector<uint8_t>& msdu) {
    if (msdu.size() < 26 + 10) return -1;
    return msdu[26 + 8] | (msdu[26 + 9] << 8);
  }

 private:
  Mac peer_, own_;
  uint8_t tid_;
};

}  // namespace sim::air
