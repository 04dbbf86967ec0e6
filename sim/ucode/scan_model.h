// The microcode's scan: a taken ScanReqCommand starts it on the virtual clock. The
// microcode reports scan start (0x82), then tunes each listed channel in turn for its
// dwell time (the larger of the two dwell words, in TU; 20 TU when both are 0). On a
// channel whose probe mask (the entry's u32 word) has bit 0 set it sends the command's
// probe request with the command's probe rate word (its antenna bits included), and for
// each further bit k+1 whose SSID element k names an SSID, the same probe naming it. The
// peers of the channel hear every probe (each records what it heard); a peer answers a
// probe sent to broadcast or to its BSSID that is a wildcard or names its SSID (a hidden
// peer: only one that names it) with a probe response to the prober, after its answer
// delay; an answer due after the radio left the channel is lost. Each peer of the channel
// also sends one beacon (a hidden one without its SSID). What peers send is written into
// the receive ring as the generation's receive notifications. After each channel comes a
// channel result (0x83 {u8 channel; u8 1 on 2.4 GHz; u16 0; u32 0}), after the last the
// scan complete (0x84 {u8 channels done; u8 0 done, 1 aborted; u16 0; u32 0}).
// HOST_CMD_SCAN_ABORT (129) ends a running scan at once with an aborted complete. A scan
// cut by coexistence ends after its first channel with status 9.
//
// The command's reply carries u32 status 1 when the scan starts, 0 when it is refused (a
// scan still runs, or the test asked for a refusal).
//
// On a medium (Attach), the scan airs what it sends and hears: each probe request as the
// adapter's transmission (numbered by the microcode when its transmit flags ask it), each
// peer's beacon and probe response from the peer, numbered by the peer's own counter (or
// the one shared with it), at 1 Mbit/s CCK on 2.4 GHz and 6 Mbit/s OFDM on 5 GHz. The
// scan is the receiver of those frames (the receive model does not hear them again): it
// acknowledges the probe responses, and a directed probe is acknowledged by the peer it
// names; the medium hears each peer at the level the scan receives it at.
#pragma once

#include <cstdint>
#include <optional>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "sim/air/medium.h"
#include "sim/ucode/hcmd_decode.h"

namespace sim::ucode {

constexpr uint8_t kScanStartNotificationId = 0x82;
constexpr uint8_t kScanResultNotificationId = 0x83;
constexpr uint8_t kScanCompleteNotificationId = 0x84;
constexpr uint8_t kScanAbortCommand = 129;
constexpr uint32_t kScanAccepted = 1;
constexpr uint32_t kScanRefused = 0;

// A peer a scan can hear.
struct ScanPeer {
  Mac bssid{};
  uint16_t channel = 1;
  bool band24 = true;
  std::string ssid;
  uint16_t beaconIntervalTu = 100;
  uint8_t dtimPeriod = 1;
  // A hidden peer beacons without its SSID and answers only probes that name it.
  bool hidden = false;
  // Microseconds from a probe to its answer.
  uint32_t answerDelayUs = 0;
  // HT capabilities and operation elements; privacy with an RSN element (CCMP, PSK).
  bool ht = false;
  bool secured = false;
  // The Supported Rates element (bit 7 basic; empty: the band's, 1-11 Mbit/s basic and
  // 6-24 on 2.4 GHz, 6-54 with 6, 12 and 24 basic on 5 GHz), and an Extended Supported
  // Rates element (id 50) after it, when not empty.
  std::vector<uint8_t> rates = {};
  std::vector<uint8_t> extendedRates = {};
  // Bits ORed into the capability field, and whole elements appended to its beacons and
  // probe responses (an AP's QoS dialect).
  uint16_t capabilityBits = 0;
  std::vector<uint8_t> elements = {};
  // The level the station hears it at, in dBm (unset: the default reception); nullopt
  // while the peer is gone (no beacons, no answers).
  std::function<std::optional<int>()> level = nullptr;
};

// The default scenario: an open HT peer and a hidden one on 2.4 GHz, a secured one and
// one on a radar channel (52) on 5 GHz.
std::vector<ScanPeer> DefaultScanPeers();

// A probe request a peer heard, decoded: the channel, the SSID element (empty: wildcard),
// its receiver and BSSID addresses, and whether the peer answered it.
struct HeardProbe {
  Mac bssid{};
  uint16_t channel = 0;
  std::string ssid;
  bool answered = false;
  Mac to{}, probedBssid{};
};

// One channel entry of the command (12 bytes each behind the probe frame).
struct ScanChannel {
  uint32_t word = 0;
  uint16_t channel = 0;
  uint8_t power1 = 0, power2 = 0;
  uint16_t dwell1 = 0, dwell2 = 0;
};

// One scan the microcode ran: its band, channel entries, virtual start and end (us), how
// many channels it finished and its complete status.
struct ScanRun {
  bool band24 = true;
  std::vector<ScanChannel> channels;
  uint64_t startUs = 0, endUs = 0;
  size_t done = 0;
  uint8_t status = 0;
  bool ended = false;
};

class ScanModel {
 public:
  ScanModel() = default;
  ~ScanModel();
  ScanModel(const ScanModel&) = delete;
  ScanModel& operator=(const ScanModel&) = delete;

  // Where notifications go: id and the body after the 4-byte header. Set by the microcode.
  using Sink = std::function<void(uint8_t id, std::vector<uint8_t> body)>;
  void SetSink(Sink sink) { sink_ = std::move(sink); }
  // Where the probe requests go on the air: channel, rate word, frame.
  using Air = std::function<void(uint16_t channel, uint32_t rate, const std::vector<uint8_t>& frame)>;
  void SetAir(Air air) { air_ = std::move(air); }
  // Airs the scan's frames on `medium` from now on (nullptr: none), heard there before
  // the medium's other listeners.
  void Attach(air::Medium* medium);
  // True while `frame` is one the scan airs from its peers (the scan receives it itself).
  bool Airing(const std::vector<uint8_t>& frame) const;

  // Starts the scan of a decoded command; the reply's status word.
  uint32_t Start(Generation g, const Scan& scan);
  void Abort();
  // A boot: a running scan stops without a notification (its run stays unended) and
  // answers on their delay are dropped; peers, logs and test controls stay.
  void Forget();

  // Test control.
  void AddPeer(const ScanPeer& peer) { peers_.push_back(peer); }
  void AddPeers(const std::vector<ScanPeer>& peers) { peers_.insert(peers_.end(), peers.begin(), peers.end()); }
  const std::vector<ScanPeer>& Peers() const { return peers_; }
  void ClearPeers() {
    peers_.clear();
    sources_.clear();
    sequences_.clear();
    shared_.clear();
  }
  // The peer at `bssid` sends an access point's own frames: its beacons (0x80) and probe
  // responses (0x50) to `to` come from `frames` instead of the peer's fields, heard at
  // `levelDbm` (0: the default reception). Dropped with the peers.
  using FrameSource = std::function<std::vector<uint8_t>(uint16_t frameControl, const Mac& to)>;
  void SetPeerSource(const Mac& bssid, FrameSource frames, int levelDbm) {
    sources_[bssid] = {std::move(frames), levelDbm};
  }
  // The peer at `bssid` numbers the frames the scan airs from it with `next` (the counter
  // of the access point it stands for); nullptr: the peer's own counter again.
  void ShareSequence(const Mac& bssid, std::function<uint16_t()> next) {
    if (next)
      shared_[bssid] = std::move(next);
    else
      shared_.erase(bssid);
  }
  void RefuseNext() { refuseNext_ = true; }
  // The next scan is cut by coexistence after its first channel (complete status 9).
  void CutNextByCoex() { cutNext_ = true; }
  // Aborts are taken and never answered (no scan complete follows).
  void IgnoreAborts(bool ignore) { ignoreAborts_ = ignore; }

  bool Running() const { return running_; }
  // The channel entries and probe frame of the last scan started.
  const std::vector<ScanChannel>& Channels() const { return channels_; }
  const std::vector<uint8_t>& Probe() const { return probe_; }
  // The SSIDs of the last scan's SSID elements, in order (empty: a wildcard entry).
  const std::vector<std::string>& Ssids() const { return ssids_; }
  // Every scan started, in order.
  const std::vector<ScanRun>& Runs() const { return runs_; }
  // Channels tuned, in order, over every scan.
  const std::vector<uint16_t>& Tuned() const { return tuned_; }
  size_t Started() const { return started_; }
  // Every probe request each peer heard, in order.
  const std::vector<HeardProbe>& Heard() const { return heard_; }
  size_t Aborted() const { return aborted_; }

  // The beacon or probe-response frame of a peer (subtype 0x80 or 0x50), to `to`.
  static std::vector<uint8_t> PeerFrame(const ScanPeer& peer, uint16_t frameControl, const Mac& to);
  // `probe` with its SSID element (the body's first one, or a new one) naming `ssid`.
  static std::vector<uint8_t> WithSsid(const std::vector<uint8_t>& probe, const std::string& ssid);

 private:
  void Next();
  void Hear(const ScanChannel& c);
  void HearProbe(const ScanChannel& c, const std::vector<uint8_t>& probe);
  void Answer(const ScanPeer& peer, const Mac& prober);
  void Deliver(const ScanPeer& peer, const std::vector<uint8_t>& frame);
  std::vector<uint8_t> FrameOf(const ScanPeer& peer, uint16_t frameControl, const Mac& to) const;
  void Finish(uint8_t status);
  void Notify(uint8_t id, std::vector<uint8_t> body);
  std::optional<int> LevelOf(const ScanPeer& peer) const;
  // Puts `frame` on the medium: the adapter's or (`fromPeer`) a peer's heard at
  // `levelDbm`, acknowledged when `acknowledged`.
  void OnAir(uint16_t channel, uint32_t rate, const std::vector<uint8_t>& frame, bool fromPeer,
             std::optional<int> levelDbm, bool acknowledged);

  // The scan's receiver on the medium: it answers for the frame being aired.
  class Receiver : public air::Listener {
   public:
    void Heard(uint16_t, uint32_t, const std::vector<uint8_t>&) override {}
    bool Acknowledges(uint16_t channel, const std::vector<uint8_t>& frame) override;
    std::optional<int> LevelDbm(uint16_t channel, const Mac& transmitter) override;
    struct Airing {
      const std::vector<uint8_t>* frame = nullptr;
      uint16_t channel = 0;
      Mac transmitter{};
      std::optional<int> levelDbm;
      bool fromPeer = false;
      bool acknowledged = false;
    };
    void Set(const Airing& a);
    bool Airs(const std::vector<uint8_t>& frame) const;

   private:
    mutable std::mutex mu_;
    Airing airing_;
  };

  Sink sink_;
  Air air_;
  air::Medium* medium_ = nullptr;
  Receiver receiver_;
  std::map<Mac, uint16_t> sequences_;
  std::map<Mac, std::function<uint16_t()>> shared_;
  uint32_t probeFlags_ = 0;
  std::vector<ScanPeer> peers_;
  struct Source {
    FrameSource frames;
    int levelDbm = 0;
  };
  std::map<Mac, Source> sources_;
  std::vector<ScanChannel> channels_;
  std::vector<uint8_t> probe_;
  std::vector<std::string> ssids_;
  std::vector<uint16_t> tuned_;
  std::vector<ScanRun> runs_;
  std::vector<HeardProbe> heard_;
  Generation g_ = Generation::Brisel;
  uint32_t rate_ = 0;
  bool band24_ = true;
  size_t next_ = 0;
  bool running_ = false;
  bool refuseNext_ = false;
  bool cutNext_ = false;
  bool cut_ = false;
  bool ignoreAborts_ = false;
  uint64_t event_ = 0;
  std::vector<uint64_t> answers_;  // answers still on their delay
  size_t started_ = 0, aborted_ = 0;
};

}  // namespace sim::ucode
