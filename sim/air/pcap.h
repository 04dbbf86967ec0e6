// Frame capture to the classic pcap file format, for the air model and for tests that
// hand frames to an independent dissector.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace sim::air {

constexpr uint32_t kLinkTypeIeee80211 = 105;           // 802.11 frames without FCS
constexpr uint32_t kLinkTypeIeee80211Radiotap = 127;   // radiotap header, then the frame

// What a radiotap header tells of a frame: PHY rate or HT MCS with its bandwidth and
// guard interval, the channel, the signal and noise levels and the data retries.
struct Radiotap {
  uint8_t flags = 0;         // 0x02 short preamble, 0x10 the frame ends with its FCS, 0x40 bad FCS
  uint8_t rate500k = 0;      // legacy rate in 500 kbit/s; 0 for an HT frame
  uint16_t frequency = 0;    // MHz; 0 leaves the channel out
  uint16_t channelFlags = 0; // 0x20 CCK, 0x40 OFDM, 0x80 2.4 GHz, 0x100 5 GHz, 0x400 dynamic CCK-OFDM
  bool ht = false;
  uint8_t mcs = 0;
  bool bandwidth40 = false;
  bool shortGi = false;
  bool greenfield = false;
  std::optional<int8_t> signalDbm;
  std::optional<int8_t> noiseDbm;
  std::optional<uint8_t> dataRetries;  // retransmissions before this attempt

  // The header, fields in radiotap order (flags, rate, channel, signal, noise, data
  // retries, MCS), each aligned to its size.
  std::vector<uint8_t> Encode() const {
    std::vector<uint8_t> h(8, 0);
    uint32_t present = 1u << 1;
    h.push_back(flags);
    if (!ht && rate500k) {
      present |= 1u << 2;
      h.push_back(rate500k);
    }
    if (frequency) {
      present |= 1u << 3;
      if (h.size() % 2) h.push_back(0);
      h.push_back(static_cast<uint8_t>(frequency));
      h.push_back(static_cast<uint8_t>(frequency >> 8));
      h.push_back(static_cast<uint8_t>(channelFlags));
      h.push_back(static_cast<uint8_t>(channelFlags >> 8));
    }
    if (signalDbm) {
      present |= 1u << 5;
      h.push_back(static_cast<uint8_t>(*signalDbm));
    }
    if (noiseDbm) {
      present |= 1u << 6;
      h.push_back(static_cast<uint8_t>(*noiseDbm));
    }
    if (dataRetries) {
      present |= 1u << 17;
      h.push_back(*dataRetries);
    }
    if (ht) {
      present |= 1u << 19;
      h.push_back(0x7F);  // known: bandwidth, MCS, guard interval, format, FEC (BCC), STBC (none), extension streams (0)
      h.push_back(static_cast<uint8_t>((bandwidth40 ? 1 : 0) | (shortGi ? 0x04 : 0) | (greenfield ? 0x08 : 0)));
      h.push_back(mcs);
    }
    h[2] = static_cast<uint8_t>(h.size());
    h[3] = static_cast<uint8_t>(h.size() >> 8);
    for (int i = 0; i < 4; ++i) h[4 + i] = static_cast<uint8_t>(present >> (8 * i));
    return h;
  }
};

// Writes one capture file. Records are flushed as they are written, so a reader sees
// every frame written so far.
class PcapWriter {
 public:
  PcapWriter() = default;
  PcapWriter(const std::string& path, uint32_t linkType) { Open(path, linkType); }
  ~PcapWriter() { Close(); }
  PcapWriter(const PcapWriter&) = delete;
  PcapWriter& operator=(const PcapWriter&) = delete;

  bool Open(const std::string& path, uint32_t linkType) {
    Close();
    file_ = std::fopen(path.c_str(), "wb");
    if (file_ == nullptr) return false;
    linkType_ = linkType;
    uint8_t header[24];
    Put32(header + 0, 0xA1B2C3D4u);
    Put16(header + 4, 2);
    Put16(header + 6, 4);
    Put32(header + 8, 0);   // time zone
    Put32(header + 12, 0);  // time-stamp accuracy
    Put32(header + 16, 65535);
    Put32(header + 20, linkType);
    std::fwrite(header, 1, sizeof(header), file_);
    std::fflush(file_);
    return true;
  }

  // Continues a capture file this writer's kind wrote before (its header of `linkType`
  // kept, records added at its end); false when there is no such file.
  bool Append(const std::string& path, uint32_t linkType) {
    Close();
    FILE* f = std::fopen(path.c_str(), "r+b");
    if (f == nullptr) return false;
    uint8_t header[24] = {};
    const bool ours = std::fread(header, 1, sizeof(header), f) == sizeof(header) && Get32(header) == 0xA1B2C3D4u &&
                      Get32(header + 20) == linkType;
    if (!ours || std::fseek(f, 0, SEEK_END) != 0) {
      std::fclose(f);
      return false;
    }
    file_ = f;
    linkType_ = linkType;
    return true;
  }

  bool IsOpen() const { return file_ != nullptr; }
  uint32_t linkType() const { return linkType_; }
  uint64_t count() const { return count_; }

  // One record; `timeUs` is the capture time stamp in microseconds.
  void Write(const uint8_t* data, size_t length, uint64_t timeUs) { Write(data, length, timeUs, nullptr); }
  // With the radiotap fields of `radio` (radiotap captures only; none: no field present).
  void Write(const uint8_t* data, size_t length, uint64_t timeUs, const Radiotap* radio) {
    if (file_ == nullptr) return;
    std::vector<uint8_t> frame;
    if (linkType_ == kLinkTypeIeee80211Radiotap) {
      if (radio) {
        frame = radio->Encode();
      } else {
        // The smallest radiotap header: version 0, length 8, no fields present.
        static const uint8_t kRadiotap[8] = {0, 0, 8, 0, 0, 0, 0, 0};
        frame.assign(kRadiotap, kRadiotap + 8);
      }
    }
    frame.insert(frame.end(), data, data + length);
    uint8_t record[16];
    Put32(record + 0, static_cast<uint32_t>(timeUs / 1000000));
    Put32(record + 4, static_cast<uint32_t>(timeUs % 1000000));
    Put32(record + 8, static_cast<uint32_t>(frame.size()));
    Put32(record + 12, static_cast<uint32_t>(frame.size()));
    std::fwrite(record, 1, sizeof(record), file_);
    std::fwrite(frame.data(), 1, frame.size(), file_);
    std::fflush(file_);
    ++count_;
  }
  void Write(const std::vector<uint8_t>& frame, uint64_t timeUs) { Write(frame.data(), frame.size(), timeUs); }

  void Close() {
    if (file_ != nullptr) std::fclose(file_);
    file_ = nullptr;
  }

 private:
  static void Put16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
  }
  static uint32_t Get32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0] | p[1] << 8 | p[2] << 16) | static_cast<uint32_t>(p[3]) << 24;
  }
  static void Put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
  }
  FILE* file_ = nullptr;
  uint32_t linkType_ = 0;
  uint64_t count_ = 0;
};

// Writes the frames to a new capture file, one record per frame, 1 ms apart.
inline bool WritePcap(const std::string& path, const std::vector<std::vector<uint8_t>>& frames,
                      uint32_t linkType = kLinkTypeIeee80211) {
  PcapWriter w(path, linkType);
  if (!w.IsOpen()) return false;
  uint64_t t = 0;
  for (const auto& f : frames) w.Write(f, t += 1000);
  return true;
}

}  // namespace sim::air
