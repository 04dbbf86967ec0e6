// The radio medium of the simulation: channels, peers on them, and a capture of every
// frame that goes on the air. Time is the platform's virtual clock.
//
// TransmitModel is the microcode's sending side on a data queue: it decodes each
// TxCommand (Tolvar/Calvex form: frame length at 0, flags at 4, rate word at 12, time
// limit at 40, retry limits at 49/50, the 802.11 header from byte 56) and sends the frame
// on the adapter's channel as it asks, retrying (retry bit set) while no ACK comes.
// Status codes of its answers:
//   1   delivered (or a group frame, which expects no ACK)
//   131 retries exhausted: no ACK after the retry limit
//   135 expired: the time limit (µs on the microcode clock) passed before an attempt
//   142 the receiver of a second-context frame dozes
// The microcode's µs clock, which the time limits count in, reaches the driver with the
// statistics notification.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "sim/air/ap_security.h"
#include "sim/air/link_model.h"
#include "sim/air/pcap.h"
#include "sim/device/dma_tx.h"

namespace sim::air {

constexpr uint8_t kStatusDelivered = 1;
constexpr uint8_t kStatusRtsExhausted = 0x82;
constexpr uint8_t kStatusRetriesExhausted = 131;
constexpr uint8_t kStatusExpired = 135;
constexpr uint8_t kStatusReceiverDozes = 142;

using Mac = std::array<uint8_t, 6>;

struct CapturedFrame {
  int64_t time = 0;  // virtual ticks (100 ns)
  uint16_t channel = 0;
  uint32_t rate = 0;  // the rate word of the attempt
  std::vector<uint8_t> bytes;  // the 802.11 frame without FCS
  int64_t airStart = 0;  // ticks: when it went on the air (after the frames before it)
};

// The rate word's fields the air time and the radiotap header read: bit 8 HT with the
// MCS in bits 0-6, bits 11-12 01 40 MHz, bit 10 greenfield, bit 13 short guard interval;
// otherwise the legacy rate code in the low byte (CCK 10, 20, 55, 110 in 100 kbit/s).
Radiotap RadiotapOf(uint16_t channel, uint32_t rate);
// µs a frame of `bytes` (FCS not counted) takes on the air at `rate`: preamble and
// PLCP header, then the PSDU with its FCS.
uint32_t FrameAirTimeUs(uint32_t rate, size_t bytes);
// The acknowledgement of a frame sent at `rate`: its own air time, at the mandatory
// rate of the frame's modulation (1 Mbit/s CCK, 6 Mbit/s OFDM).
uint32_t AckAirTimeUs(uint32_t rate);
// SIFS on a channel (2.4 GHz 10 µs, 5 GHz 16 µs).
uint32_t SifsUs(uint16_t channel);

class Peer {
 public:
  virtual ~Peer() = default;
  virtual Mac Address() const = 0;
  // A frame addressed to this peer arrived; true when the peer acknowledges it.
  virtual bool Receive(const std::vector<uint8_t>& frame) = 0;
};

// Hears every frame aired, on every channel (an adapter's receiver); it picks its own.
class Listener {
 public:
  virtual ~Listener() = default;
  virtual void Heard(uint16_t channel, uint32_t rate, const std::vector<uint8_t>& frame) = 0;
  // True when this receiver acknowledges `frame` (addressed to it on its channel).
  virtual bool Acknowledges(uint16_t /*channel*/, const std::vector<uint8_t>& /*frame*/) { return false; }
  // The level (dBm) this receiver hears `transmitter` at; none when it does not hear it
  // (or is the transmitter).
  virtual std::optional<int> LevelDbm(uint16_t /*channel*/, const Mac& /*transmitter*/) { return std::nullopt; }
};

class Medium {
 public:
  void Add(uint16_t channel, Peer* peer);
  // Listeners hear each frame before the addressed peer answers it.
  void Listen(Listener* listener);
  void Unlisten(Listener* listener);
  void Remove(Peer* peer);
  // Puts one frame on the air; true when the addressed peer (or a listener) acknowledged
  // it. `retries`: the attempts of this frame before this one.
  bool Send(uint16_t channel, uint32_t rate, const std::vector<uint8_t>& frame, uint8_t retries = 0);
  // Decides, per frame aired, whether it is lost on the way to its receiver (true: the
  // addressed peer does not get it and no acknowledgement comes; listeners still hear it
  // and it is in the capture). Unset: nothing is lost.
  using Loss = std::function<bool(uint16_t channel, uint32_t rate, const std::vector<uint8_t>& frame)>;
  void SetLoss(Loss loss);
  // The frames the senders aired (acknowledgements, which the medium answers for the
  // receiver, are in the pcap file only).
  std::vector<CapturedFrame> Capture();
  void ClearCapture();
  // Also writes every frame from now on to a pcap file: radiotap (channel, rate or MCS,
  // signal at the adapter and the noise floor, data retries) and the 802.11 frame
  // without FCS, stamped with its start on the air; each acknowledgement follows its
  // frame after SIFS. False when the file cannot be opened.
  bool CaptureTo(const std::string& path);
  // As CaptureTo, continuing the capture file `path` an earlier medium wrote: its records
  // stay and this medium's follow, stamped `fromUs` later than this medium's clock (a
  // scene whose clock started again at 0 after one that ended at `fromUs`). False when
  // there is no such file.
  bool CaptureAfter(const std::string& path, uint64_t fromUs);
  // The stamp (µs, as written to the file) of now, or of the end of the frames aired so
  // far when they end later.
  uint64_t CaptureEndUs();

  static constexpr int kNoiseFloorDbm = -95;

 private:
  std::mutex mu_;
  PcapWriter pcap_;
  uint64_t stampOffsetUs_ = 0;  // added to each stamp written
  // The air is busy until then (ticks): a frame starts at the later of now and this.
  int64_t airFree_ = 0;
  // Records for the pcap file in air-time order; an acknowledgement's slot waits until
  // its receiver has answered (and is dropped when it did not acknowledge).
  struct Record {
    uint64_t id = 0;
    int64_t at = 0;
    Radiotap radio;
    std::vector<uint8_t> bytes;
    bool ready = true;
    bool keep = true;
  };
  std::deque<Record> records_;
  uint64_t nextRecord_ = 0;
  void FlushRecords();
  std::multimap<uint16_t, Peer*> peers_;
  std::vector<CapturedFrame> capture_;
  std::vector<Listener*> listeners_;
  Loss loss_;
};

// A first access point: acknowledges unicast frames to its BSSID, reassembles fragments
// and records each MSDU whole, in the order it completed.
class AccessPoint : public Peer {
 public:
  enum class Mode { kAck, kLoseAttempts, kNeverAck, kGone };
  struct Msdu {
    uint16_t sequence = 0;
    uint8_t tid = 0;  // 0 for non-QoS frames
    uint8_t fragments = 0;
    uint16_t frame_control = 0;  // of the first fragment
    std::vector<uint8_t> body;   // the frame body after the MAC header, fragments joined
    // A subframe of a received A-MSDU is recorded as an MSDU of its own: its addresses,
    // and the LLC and payload as body.
    bool from_amsdu = false;
    Mac da{};
    Mac sa{};
    // The AP's own decoding of a plain data MSDU: the addresses by the DS bits (da and sa
    // above), the LLC/SNAP EtherType and what follows it, and whether the sender was
    // associated when the MSDU completed.
    bool snap = false;
    uint16_t ethertype = 0;
    std::vector<uint8_t> payload;
    bool from_associated = false;
    bool was_protected = false;  // it came encrypted and the AP's keys took it
  };

  explicit AccessPoint(const Mac& bssid) : bssid_(bssid) {}
  Mac Address() const override { return bssid_; }
  bool Receive(const std::vector<uint8_t>& frame) override;

  // kLoseAttempts: the next `n` attempts go unanswered, then it acknowledges again.
  void SetMode(Mode mode, uint32_t n = 0);
  std::vector<Msdu> Msdus();
  // The MSDUs recorded from the `first`-th on (none when there are no more).
  std::vector<Msdu> MsdusFrom(size_t first);
  // Forgets the MSDUs recorded so far and returns how many they were (a long scene keeps
  // its memory bounded; MsdusFrom counts from the first one recorded after).
  size_t ForgetMsdus();
  uint32_t Attempts();
  // A-MSDUs whose subframes did not decode cleanly.
  uint32_t MalformedAmsdus();
  // The AP's own keys and counters: once it holds a key, protected data frames are
  // decrypted and checked with them before they are reassembled, and their MSDUs checked
  // (Michael, CKIP) before they are recorded; a frame or MSDU that fails is not recorded
  // (the counts say why). Without keys protected frames are recorded as they came.
  ApSecurity& Security() { return security_; }
  // The station has associated (as the association response would have told it).
  void Associate(const Mac& station);
  void Disassociate(const Mac& station);

 protected:
  // Counts the attempt and applies the mode: false when it goes unacknowledged (and the
  // frame is not taken).
  bool AckAttempt();
  // Takes an acknowledged frame: reassembles and records data MSDUs.
  void TakeData(const std::vector<uint8_t>& frame);

 private:
  std::mutex mu_;
  Mac bssid_;
  Mode mode_ = Mode::kAck;
  uint32_t lose_ = 0;
  uint32_t attempts_ = 0;
  std::vector<Msdu> msdus_;
  // Reassembly: the MSDU being built and the fragment number expected next.
  bool building_ = false;
  Msdu partial_;
  uint8_t next_fragment_ = 0;
  // Duplicate detection: the last sequence control accepted.
  int32_t last_sequence_control_ = -1;
  uint32_t malformed_amsdus_ = 0;
  std::vector<Mac> associated_;
  ApSecurity security_;
};

// Decodes the addresses, LLC/SNAP header and payload of a plain data MSDU (header then
// body) into `m`; false when the frame is too short for its header.
bool DecodeDataMsdu(const std::vector<uint8_t>& header, AccessPoint::Msdu* m);

// The microcode's cipher as a transmit model applies it to a frame before airing it: the
// command's security control, its key field and the field's length (16 bytes; Brisel 24,
// its MIC field last), and the frame (header and body) to encrypt in place.
using TxCipher = std::function<void(uint8_t security, const uint8_t* key, size_t keyLength, std::vector<uint8_t>& frame)>;

// Decodes the TxCommand of a frame and sends it on the medium; the answer for TxDma.
class TransmitModel {
 public:
  TransmitModel(Medium& medium, std::function<uint16_t()> channel) : medium_(medium), channel_(std::move(channel)) {}
  device::TxDma::FrameAnswer Answer(const device::TxDma::Frame& frame);
  // Frames are encrypted by `cipher` (security control wire 17, key field wire 20) before
  // they are aired; unset, they go as the command holds them.
  void SetCipher(TxCipher cipher);
  // Frames of the second context (queues 4-8) to this receiver answer 142 without airing.
  void SetDozing(const Mac& receiver, bool dozing);
  // The station's link-quality table of a frame whose command takes its rate from it
  // (none: the command's rate word). Such a frame makes one attempt per table entry from
  // the start index, up to its second retry limit (wire 50; the first when 0); its
  // answer gives the last attempt's rate, the first attempt's index and the generation,
  // the media time (each attempt's frame, SIFS and acknowledgement) and status 1, 0x83
  // (no acknowledgement) or 0x82 (the same with RTS protection asked).
  using RateTable = std::function<std::optional<RateSeries>(const device::TxDma::Frame&)>;
  void SetRateTable(RateTable table);
  // The link the frames go over: the air time of data frames is counted there (the
  // inter-frame space, each attempt's mean backoff and its exchange; LinkModel::Count),
  // every answer paces its queue by that time (busy_us) and gives the exchanges as its
  // media time; frames not sent from a table go at the command's rate as one series.
  void SetLink(LinkModel* link);
  // The microcode's µs clock: the virtual clock's µs count less the offset set below
  // (0 at start).
  static uint32_t ClockUs();
  static void SetClockOffsetUs(uint32_t behind);
  // The microcode's sequence counter for the frames it numbers (transmit flag 0x2000:
  // management frames, group frames, beacons): the next sequence number, advanced.
  static uint16_t NextSequence();
  // The statistics notification (0x9D) the microcode sends: 480 bytes of counters (zero
  // here) with its µs clock at byte 436.
  static device::RxPacket StatisticsNotification();
  static constexpr uint8_t kStatisticsNotificationId = 0x9D;
  static constexpr size_t kStatisticsBytes = 480;
  static constexpr size_t kStatisticsClockOffset = 436;

 private:
  Medium& medium_;
  std::function<uint16_t()> channel_;
  std::mutex mu_;
  std::vector<Mac> dozing_;
  TxCipher cipher_;
  RateTable table_;
  LinkModel* link_ = nullptr;
};

// Airs `frame` (header and body as they go on the air) from its station's table as
// TransmitModel::SetRateTable says, each attempt through the medium; `link`, when given,
// counts the air time of a data frame. The answer for TxDma.
device::TxDma::FrameAnswer SendFromTable(Medium& medium, uint16_t channel, const RateSeries& series, uint8_t retryLimit,
                                         uint32_t flags, uint32_t timeLimit, std::vector<uint8_t>& frame, bool ackExpected,
                                         LinkModel* link);

// Transmit flag 0x2000: the microcode puts its own sequence number in the header of
// `frame` (the fragment number kept). Control frames carry none.
void NumberByMicrocode(uint32_t flags, std::vector<uint8_t>& frame);

// The frame as it goes on the air: the header behind the 56-byte TxCommand and the
// payload buffers, cut to the command's frame length.
std::vector<uint8_t> AiredFrame(const device::TxDma::Frame& frame);

}  // namespace sim::air
