// What a simulated peer sends and how the microcode reports it: 802.11 frames built from
// their fields, and the receive notifications of each generation (0x1B on Brisel, 0xC3
// on Tolvar, 0xC0 followed by 0xC1 per MPDU on Calvex) with the reception's PHY values.
// Header-only, written from the frame and notification layouts alone.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstddef>
#include <cstring>
#include <vector>

namespace sim::air {

using Mac = std::array<uint8_t, 6>;

struct Frame80211 {
  uint16_t frameControl = 0x0008;  // data
  Mac addr1{}, addr2{}, addr3{};
  uint16_t sequence = 0;  // 12 bits
  uint8_t fragment = 0;
  bool qos = false;
  uint8_t tid = 0;
  uint16_t qosExtra = 0;  // ORed into the QoS control word (ack policy, A-MSDU bit)
  std::vector<uint8_t> body;
};

inline void Put16(std::vector<uint8_t>& v, size_t at, uint32_t x) {
  v[at] = static_cast<uint8_t>(x);
  v[at + 1] = static_cast<uint8_t>(x >> 8);
}
inline void Put32(std::vector<uint8_t>& v, size_t at, uint32_t x) {
  for (int i = 0; i < 4; i++) v[at + i] = static_cast<uint8_t>(x >> (8 * i));
}
inline void Put64(std::vector<uint8_t>& v, size_t at, uint64_t x) {
  for (int i = 0; i < 8; i++) v[at + i] = static_cast<uint8_t>(x >> (8 * i));
}

// Appends byte by byte (the iterator-range insert and resize both draw a false bounds
// warning from gcc 12 when inlined).
inline void Append(std::vector<uint8_t>& v, const std::vector<uint8_t>& tail) {
  v.reserve(v.size() + tail.size());
  for (uint8_t b : tail) v.push_back(b);
}

// Frame control subtypes and flags as they appear in the 16-bit word.
constexpr uint16_t kFcData = 0x0008, kFcQosData = 0x0088, kFcBeacon = 0x0080, kFcAuth = 0x00B0,
                   kFcAck = 0x00D4, kFcBlockAck = 0x0094;
constexpr uint16_t kFcToDs = 0x0100, kFcFromDs = 0x0200, kFcMoreFragments = 0x0400, kFcRetry = 0x0800,
                   kFcProtected = 0x4000;

inline std::vector<uint8_t> Build(const Frame80211& f) {
  const bool control = (f.frameControl & 0xC) == 0x4;
  std::vector<uint8_t> v(control ? 10 : 24, 0);
  Put16(v, 0, f.frameControl | (f.qos ? 0x80 : 0));
  for (int i = 0; i < 6; i++) v[4 + i] = f.addr1[i];
  if (control) return v;
  for (int i = 0; i < 6; i++) {
    v[10 + i] = f.addr2[i];
    v[16 + i] = f.addr3[i];
  }
  Put16(v, 22, static_cast<uint32_t>(f.sequence << 4) | (f.fragment & 0xF));
  if (f.qos) {
    v.resize(26);
    Put16(v, 24, static_cast<uint32_t>(f.tid & 0xF) | f.qosExtra);
  }
  Append(v, f.body);
  return v;
}

// An LLC/SNAP body of an EtherType followed by `payload` bytes.
inline std::vector<uint8_t> SnapBody(uint16_t etherType, size_t payload) {
  std::vector<uint8_t> v = {0xAA, 0xAA, 0x03, 0, 0, 0, static_cast<uint8_t>(etherType >> 8),
                            static_cast<uint8_t>(etherType)};
  for (size_t i = 0; i < payload; i++) v.push_back(static_cast<uint8_t>(i * 7 + 1));
  return v;
}

// An LLC/SNAP IPv4 body of `payload` bytes behind the SNAP header (at least 28): a UDP
// datagram from 169.254.1.1 to 169.254.1.2, port 9 to 9, its data a counting pattern
// (header checksum set; UDP checksum 0, none, as IPv4 allows).
inline std::vector<uint8_t> Ipv4UdpBody(size_t payload) {
  payload = std::max<size_t>(payload, 28);
  std::vector<uint8_t> v = {0xAA, 0xAA, 0x03, 0, 0, 0, 0x08, 0x00};
  const size_t ip = v.size();
  const uint16_t total = static_cast<uint16_t>(payload), udp = static_cast<uint16_t>(payload - 20);
  const uint8_t header[28] = {0x45, 0, static_cast<uint8_t>(total >> 8), static_cast<uint8_t>(total), 0, 1, 0, 0,
                              64,   17, 0, 0, 169, 254, 1, 1, 169, 254, 1, 2,
                              0,    9,  0, 9, static_cast<uint8_t>(udp >> 8), static_cast<uint8_t>(udp), 0, 0};
  v.insert(v.end(), header, header + 28);
  uint32_t sum = 0;
  for (size_t i = 0; i < 20; i += 2) sum += static_cast<uint32_t>(v[ip + i] << 8 | v[ip + i + 1]);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  v[ip + 10] = static_cast<uint8_t>(~sum >> 8);
  v[ip + 11] = static_cast<uint8_t>(~sum);
  for (size_t i = 28; i < payload; i++) v.push_back(static_cast<uint8_t>(i * 7 + 1));
  return v;
}

// The reception as the radio saw it.
struct Reception {
  uint16_t channel = 6;
  bool band24 = true;
  bool cck = false;
  uint8_t rate = 0x0D;  // microcode rate code (0x0D = 6 Mb/s in the OFDM table)
  bool ht = false;
  uint8_t rssi = 60;  // 0x1B: dBm + 95 as the microcode reports it
  uint8_t agc = 40;
  uint8_t chain[3] = {70, 60, 50};
  uint8_t chainRaw[3] = {30, 31, 32};
  uint8_t chainsEnabled = 0x7;  // Tolvar: PHY flags bits 4-6
  bool aggregated = false;
  int16_t signalAverage = 0;
  uint64_t tsf = 0x1122334455667788ull;
  uint32_t beaconTime = 0xA5A5;
  uint32_t status = 0x3;  // CRC good, no overflow
};

inline uint16_t PhyFlags(const Reception& r) {
  return static_cast<uint16_t>((r.band24 ? 1 : 0) | (r.cck ? 2 : 0) | (r.aggregated ? 0x80 : 0) |
                               ((r.chainsEnabled & 7) << 4));
}

// 0x1B payload (Brisel): PHY statistics around the frame.
inline std::vector<uint8_t> Sxl(const Reception& r, const std::vector<uint8_t>& frame,
                                const std::vector<uint8_t>& phy = {}) {
  const size_t n = phy.size();
  std::vector<uint8_t> v(16 + n + frame.size() + 16, 0);
  v[0] = static_cast<uint8_t>(n);
  v[1] = 0x21;
  v[2] = r.rssi;
  v[3] = r.agc;
  Put16(v, 4, static_cast<uint16_t>(r.signalAverage));
  for (size_t i = 0; i < n; i++) v[8 + i] = phy[i];
  Put16(v, 8 + n, r.channel);
  Put16(v, 10 + n, PhyFlags(r));
  v[13 + n] = r.rate;
  Put16(v, 14 + n, static_cast<uint32_t>(frame.size()));
  for (size_t i = 0; i < frame.size(); i++) v[16 + n + i] = frame[i];
  const size_t t = 16 + n + frame.size();
  Put32(v, t, r.status);
  Put64(v, t + 4, r.tsf);
  Put32(v, t + 12, r.beaconTime);
  return v;
}

// The 60-byte PHY result of 0xC0 and 0xC3. `macType` 1 is Tolvar, 2 and 3 Calvex.
inline std::vector<uint8_t> PhyResult(int macType, const Reception& r) {
  std::vector<uint8_t> v(60, 0);
  v[2] = 0x42;
  Put64(v, 4, r.tsf);
  Put32(v, 12, r.beaconTime);
  Put16(v, 16, PhyFlags(r));
  Put16(v, 18, r.channel);
  if (macType == 1) {
    Put16(v, 22, static_cast<uint32_t>(r.agc) << 7);
    for (int i = 0; i < 3; i++) {
      v[24 + 2 * i] = r.chain[i];
      v[25 + 2 * i] = r.chainRaw[i];
    }
  } else {
    Put32(v, 24, static_cast<uint32_t>(r.agc) << 9);
    for (int i = 0; i < 3; i++) {
      v[28 + 2 * i] = r.chain[i];
      v[29 + 2 * i] = r.chainRaw[i];
    }
  }
  v[52] = r.rate;
  v[53] = r.ht ? 0x01 : 0;
  return v;
}

// 0xC3 payload (Tolvar): result, configured PHY bytes, frame, status.
inline std::vector<uint8_t> RxFrame(int macType, const Reception& r, const std::vector<uint8_t>& frame,
                                    const std::vector<uint8_t>& phy = {}) {
  std::vector<uint8_t> v = PhyResult(macType, r);
  v[1] = static_cast<uint8_t>(phy.size());
  Put16(v, 56, static_cast<uint32_t>(frame.size()));
  Append(v, phy);
  Append(v, frame);
  v.resize(v.size() + 4);
  Put32(v, v.size() - 4, r.status);
  return v;
}

// 0xC0 payload (Calvex): result and trailing PHY bytes.
inline std::vector<uint8_t> RxPhy(int macType, const Reception& r, const std::vector<uint8_t>& trailing = {}) {
  std::vector<uint8_t> v = PhyResult(macType, r);
  v[0] = static_cast<uint8_t>(trailing.size());
  Append(v, trailing);
  return v;
}

// 0xC1 payload (Calvex): MPDU length, MPDU, status word.
inline std::vector<uint8_t> RxMpdu(const std::vector<uint8_t>& mpdu, uint32_t status) {
  std::vector<uint8_t> v(4 + mpdu.size() + 4, 0);
  Put16(v, 0, static_cast<uint32_t>(mpdu.size()));
  if (!mpdu.empty()) std::memcpy(v.data() + 4, mpdu.data(), mpdu.size());
  Put32(v, 4 + mpdu.size(), status);
  return v;
}

}  // namespace sim::air
