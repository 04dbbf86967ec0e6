// The access point's sending side: data frames from the distribution system (plain, QoS,
// group-addressed, empty), A-MSDUs with any subframe layout (well-formed, a missing last
// pad, a subframe claiming more than remains), beacons, probe responses and action
// frames, each built here from its own layout and aired with the AP as transmitter.
// It is not a peer of the medium: frames to the BSSID still reach the AccessPoint.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "sim/air/medium.h"
#include "sim/air/rx_source.h"

namespace sim::air {

class ApFrames {
 public:
  ApFrames(Medium& medium, const Mac& bssid, uint16_t channel) : medium_(medium), bssid_(bssid), channel_(channel) {}

  // Microcode rate code of the frames aired.
  void SetRate(uint32_t rate) { rate_ = rate; }
  // Management and non-QoS data frames take their sequence numbers from `next` (the AP's
  // one counter for them, shared with the AP's own frames); QoS data keeps its TID's.
  void ShareSequence(std::function<uint16_t()> next) { shared_ = std::move(next); }

  // LLC/SNAP with `ethertype`, then the payload.
  static std::vector<uint8_t> Llc(uint16_t ethertype, const std::vector<uint8_t>& payload) {
    std::vector<uint8_t> b = {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00, static_cast<uint8_t>(ethertype >> 8),
                              static_cast<uint8_t>(ethertype)};
    Append(b, payload);
    return b;
  }
  // One A-MSDU subframe {DA, SA, big-endian length, MSDU}, padded to 4 bytes unless `pad`
  // is false; `claimed` (when not negative) is written as its length instead.
  static std::vector<uint8_t> Subframe(const Mac& da, const Mac& sa, const std::vector<uint8_t>& msdu,
                                       bool pad = true, int claimed = -1) {
    std::vector<uint8_t> s(da.begin(), da.end());
    s.insert(s.end(), sa.begin(), sa.end());
    const size_t length = claimed >= 0 ? static_cast<size_t>(claimed) : msdu.size();
    s.push_back(static_cast<uint8_t>(length >> 8));
    s.push_back(static_cast<uint8_t>(length));
    Append(s, msdu);
    while (pad && s.size() % 4) s.push_back(0);
    return s;
  }

  // A FromDS data frame to `da` from `sa` (QoS data with TID `tid` when it is 0-15);
  // `ds` replaces the FromDS bit (0: neither bit, the direct-link form, Address 3 the
  // BSSID). Returns the frame as aired.
  std::vector<uint8_t> Data(const Mac& da, const Mac& sa, const std::vector<uint8_t>& body, int tid = -1,
                            uint16_t ds = kFcFromDs) {
    Frame80211 f;
    f.frameControl = static_cast<uint16_t>((tid >= 0 ? kFcQosData : kFcData) | ds);
    f.addr1 = da;
    f.addr3 = ds == kFcFromDs ? sa : bssid_;
    f.qos = tid >= 0;
    f.tid = static_cast<uint8_t>(tid >= 0 ? tid : 0);
    f.body = body;
    return Air(f, ds == 0 ? sa : bssid_);
  }
  // An A-MSDU (QoS data with the A-MSDU-present bit) of the given subframes to `da`.
  std::vector<uint8_t> Amsdu(const Mac& da, const std::vector<std::vector<uint8_t>>& subframes, uint8_t tid) {
    Frame80211 f;
    f.frameControl = kFcQosData | kFcFromDs;
    f.addr1 = da;
    f.addr3 = bssid_;
    f.qos = true;
    f.tid = tid;
    f.qosExtra = 0x80;
    for (const auto& s : subframes) Append(f.body, s);
    return Air(f, bssid_);
  }
  // A beacon: time stamp, interval 100 TU, capability ESS, the SSID, rates and DS
  // parameter elements.
  std::vector<uint8_t> Beacon(const std::string& ssid) { return Management(kFcBeacon, Group(), ssid); }
  std::vector<uint8_t> ProbeResponse(const Mac& da, const std::string& ssid) { return Management(0x0050, da, ssid); }
  // An action frame: category, then the action's bytes.
  std::vector<uint8_t> Action(const Mac& da, uint8_t category, const std::vector<uint8_t>& action) {
    Frame80211 f;
    f.frameControl = 0x00D0;
    f.addr1 = da;
    f.addr3 = bssid_;
    f.body.push_back(category);
    Append(f.body, action);
    return Air(f, bssid_);
  }

 private:
  static Mac Group() { return {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}; }

  std::vector<uint8_t> Management(uint16_t subtype, const Mac& da, const std::string& ssid) {
    Frame80211 f;
    f.frameControl = subtype;
    f.addr1 = da;
    f.addr3 = bssid_;
    f.body.assign(12, 0);
    Put64(f.body, 0, timestamp_ += 102400);
    Put16(f.body, 8, 100);
    Put16(f.body, 10, 0x0401);  // ESS, short slot time
    f.body.push_back(0);
    f.body.push_back(static_cast<uint8_t>(ssid.size()));
    f.body.insert(f.body.end(), ssid.begin(), ssid.end());
    const std::vector<uint8_t> rates = {1, 8, 0x82, 0x84, 0x8B, 0x96, 0x0C, 0x12, 0x18, 0x24};
    Append(f.body, rates);
    f.body.push_back(3);
    f.body.push_back(1);
    f.body.push_back(static_cast<uint8_t>(channel_));
    return Air(f, bssid_);
  }

  std::vector<uint8_t> Air(Frame80211 f, const Mac& transmitter) {
    f.addr2 = transmitter;
    const int key = (f.frameControl & 0xC) == 0 ? 16 : f.qos ? f.tid & 0xF : 17;
    if (key >= 16 && shared_) {
      f.sequence = static_cast<uint16_t>(shared_() & 0xFFF);
    } else {
      uint16_t& n = sequence_[key];
      f.sequence = n;
      n = static_cast<uint16_t>((n + 1) & 0xFFF);
    }
    std::vector<uint8_t> frame = Build(f);
    medium_.Send(channel_, rate_, frame);
    return frame;
  }

  Medium& medium_;
  Mac bssid_;
  uint16_t channel_;
  uint32_t rate_ = 0x0D;
  uint64_t timestamp_ = 0;
  std::map<int, uint16_t> sequence_;
  std::function<uint16_t()> shared_;
};

}  // namespace sim::air
