/*
 * Plays out the microcode's scan against a set of simulated peers. Start decodes the scan command
 * into channels, SSIDs and a probe, then device events step Next through the channels one dwell at
 * a time until Finish reports completion. On arriving at a channel, Hear sends the probes and
 * collects the peers' beacons and probe responses; Deliver turns these into the receive
 * notifications of the adapter's generation. Notifications leave through the sink, while an
 * attached medium also carries the frames, with receiver_ describing the one in flight to whoever
 * asks. The index next_ and the started_ count tie delayed answers to the dwell that caused them.
 */
#include "sim/ucode/scan_model.h"

#include <memory>

#include "platform/sched/sched.h"
#include "sim/air/rx_source.h"
#include "sim/ucode/rx_model.h"

namespace sim::ucode {

namespace {

constexpr uint16_t kFcBeacon = 0x0080;
constexpr uint16_t kFcProbeResponse = 0x0050;
constexpr uint16_t kDefaultDwellTu = 20;
constexpr uint8_t kBriselRxId = 0x1B;
constexpr uint8_t kTolvarRxId = 0xC3;
constexpr uint8_t kCalvexPhyId = 0xC0;
constexpr uint8_t kCalvexMpduId = 0xC1;
constexpr uint32_t kRxStatusGood = 0x3;
constexpr uint8_t kRateOfdm6 = 0x0D;
constexpr uint8_t kRateCck1 = 0x0A;

// Little-endian reads with no bounds check: the caller must have checked the length, as Start does
// for the appended bytes.
uint16_t U16(const std::vector<uint8_t>& b, size_t at) { return static_cast<uint16_t>(b[at] | (b[at + 1] << 8)); }
uint32_t U32(const std::vector<uint8_t>& b, size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}

// The SSID table has fixed slots of 34 bytes: an element id, a length and up to 32 bytes of name.
constexpr size_t kSsidElements = 20;
constexpr size_t kSsidElementBytes = 34;
const Mac kBroadcast = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

Mac MacAt(const std::vector<uint8_t>& b, size_t at) {
  Mac m{};
  for (int i = 0; i < 6; i++) m[i] = b[at + i];
  return m;
}

// A peer without a level callback counts as present; one whose callback returns no value is out of
// range and neither beacons nor answers.
bool Gone(const ScanPeer& peer) { return peer.level && !peer.level(); }

}  // namespace

std::vector<ScanPeer> DefaultScanPeers() {
  ScanPeer open{{0x02, 0x5C, 0, 0, 0, 0x01}, 1, true, "open-ht"};
  open.ht = true;
  ScanPeer hidden{{0x02, 0x5C, 0, 0, 0, 0x0B}, 11, true, "hidden"};
  hidden.hidden = true;
  ScanPeer secured{{0x02, 0x5C, 0, 0, 0, 0x24}, 36, false, "secured"};
  secured.secured = true;
  secured.ht = true;
  secured.answerDelayUs = 2000;
  ScanPeer radar{{0x02, 0x5C, 0, 0, 0, 0x34}, 52, false, "radar"};
  return {open, hidden, secured, radar};
}

// The scheduled callbacks capture this, so the pending ones are cancelled before the object goes,
// and the receiver is taken off the medium.
ScanModel::~ScanModel() {
  Attach(nullptr);
  if (event_) ::sched::CancelDeviceEvent(event_);
  for (uint64_t id : answers_) ::sched::CancelDeviceEvent(id);
}

// Accepts one scan at a time. A refusal by the first test also uses up refuseNext_, even when a
// running scan was reason enough. The length test comes before any state is replaced, so a short
// command leaves the previous scan's data as it was: a 60-byte probe with 3 channels needs 60 + 12
// * 3 = 96 appended bytes.
uint32_t ScanModel::Start(Generation g, const Scan& scan) {
  if (refuseNext_ || running_) {
    refuseNext_ = false;
    return kScanRefused;
  }
  const size_t count = scan.scanByte;
  const size_t probeLength = scan.probe.frameLength;
  if (scan.appended.size() < probeLength + 12 * count) return kScanRefused;
  g_ = g;
  rate_ = scan.probe.rate;
  probeFlags_ = scan.probe.flags;
  band24_ = (scan.parameters[0] & 1) != 0;
  probe_.assign(scan.appended.begin(), scan.appended.begin() + static_cast<std::ptrdiff_t>(probeLength));
  // Unused or malformed slots stay as empty strings instead of being dropped, because a slot's
  // position selects its bit in the channel word (see Hear).
  ssids_.assign(kSsidElements, std::string());
  for (size_t k = 0; k < kSsidElements; k++) {
    const uint8_t* e = scan.channels.data() + k * kSsidElementBytes;
    if (e[0] == 0 && e[1] <= 32) ssids_[k].assign(e + 2, e + 2 + e[1]);
  }
  channels_.clear();
  for (size_t i = 0; i < count; i++) {
    const size_t at = probeLength + 12 * i;
    ScanChannel c;
    c.word = U32(scan.appended, at);
    c.channel = U16(scan.appended, at + 4);
    c.power1 = scan.appended[at + 6];
    c.power2 = scan.appended[at + 7];
    c.dwell1 = U16(scan.appended, at + 8);
    c.dwell2 = U16(scan.appended, at + 10);
    channels_.push_back(c);
  }
  running_ = true;
  next_ = 0;
  started_++;
  ScanRun run;
  run.band24 = band24_;
  run.channels = channels_;
  run.startUs = static_cast<uint64_t>(::sched::Now()) / ::sched::kTicksPerUs;
  runs_.push_back(std::move(run));
  // The request to cut a scan short is used up by the scan accepted here; refused scans leave it
  // pending.
  cut_ = cutNext_;
  cutNext_ = false;
  // The reply goes first; the start notification follows it.
  event_ = ::sched::ScheduleDeviceEvent(::sched::Now() + 100 * ::sched::kTicksPerUs, [this] {
    // The event has fired, so its id is cleared first; otherwise Abort or Forget would cancel an
    // id that is no longer pending.
    event_ = 0;
    Notify(kScanStartNotificationId, {0, 0, 0, 0});
    Next();
  });
  return kScanAccepted;
}

// Begins the dwell on channels_[next_] or ends the scan. A cut scan stops after its first channel
// with status 9, a full one after its last with status 0.
void ScanModel::Next() {
  if (!running_) return;
  if (next_ >= channels_.size() || (cut_ && next_ >= 1)) {
    Finish(cut_ ? 9 : 0);
    return;
  }
  const ScanChannel c = channels_[next_];
  tuned_.push_back(c.channel);
  Hear(c);
  // The longer of the two dwells counts, in time units of 1024 us: dwells of 10 and 30 give 30 *
  // 1024 = 30720 us. Two zeros fall back to the default of 20, so a channel still takes time.
  uint16_t dwell = c.dwell1 > c.dwell2 ? c.dwell1 : c.dwell2;
  if (dwell == 0) dwell = kDefaultDwellTu;
  event_ = ::sched::ScheduleDeviceEvent(::sched::Now() + int64_t{dwell} * 1024 * ::sched::kTicksPerUs, [this, c] {
    event_ = 0;
    Notify(kScanResultNotificationId, {static_cast<uint8_t>(c.channel), static_cast<uint8_t>(band24_ ? 1 : 0), 0, 0, 0,
                                       0, 0, 0});
    // Advanced only once the dwell is over, so during a dwell next_ is both the current index and
    // the number of channels completed.
    next_++;
    Next();
  });
}

// Bit 0 of the channel word asks for probing, and bit k + 1 adds a probe for SSID slot k: word 0x5
// sends the plain probe and one for slot 1 (2 << 1 = 4). Without bit 0, or with a probe shorter
// than the 24-byte header, the channel is only listened to. Beacons follow the probes.
void ScanModel::Hear(const ScanChannel& c) {
  if (probe_.size() >= 24 && (c.word & 1)) {
    HearProbe(c, probe_);
    for (size_t k = 0; k < ssids_.size() && k < 31; k++)
      if ((c.word & (2u << k)) && !ssids_[k].empty()) HearProbe(c, WithSsid(probe_, ssids_[k]));
  }
  for (const ScanPeer& peer : peers_) {
    if (peer.channel != c.channel || peer.band24 != band24_ || Gone(peer)) continue;
    ScanPeer shown = peer;
    // A hidden peer beacons with an empty name; the copy keeps the real one in peers_ for matching
    // directed probes.
    if (peer.hidden) shown.ssid.clear();
    Deliver(peer, FrameOf(shown, kFcBeacon, kBroadcast));
  }
}

// Sends one probe and lets the matching peers answer. The air_ hook sees the probe as built, while
// the medium gets a copy passed through NumberByMicrocode.
void ScanModel::HearProbe(const ScanChannel& c, const std::vector<uint8_t>& probe) {
  if (air_) air_(c.channel, rate_, probe);
  const Mac to = MacAt(probe, 4), prober = MacAt(probe, 10), bssid = MacAt(probe, 16);
  if (medium_) {
    // A directed probe is acknowledged by the peer it is addressed to.
    bool acknowledged = false;
    for (const ScanPeer& peer : peers_)
      if (peer.channel == c.channel && peer.band24 == band24_ && !Gone(peer) && to == peer.bssid) acknowledged = true;
    std::vector<uint8_t> aired = probe;
    air::NumberByMicrocode(probeFlags_, aired);
    OnAir(c.channel, rate_, aired, false, std::nullopt, acknowledged);
  }
  // The probe's SSID element, when it leads the body.
  std::string ssid;
  // The length byte is read only when present, and the name only when it fits in the frame;
  // otherwise the probe counts as a wildcard.
  if (probe.size() >= 26 && probe[24] == 0 && probe.size() >= 26u + probe[25])
    ssid.assign(probe.begin() + 26, probe.begin() + 26 + probe[25]);
  for (const ScanPeer& peer : peers_) {
    if (peer.channel != c.channel || peer.band24 != band24_ || Gone(peer)) continue;
    // Both the receiver address and the BSSID must fit the peer, each either exactly or as
    // broadcast.
    const bool addressed = (to == kBroadcast || to == peer.bssid) && (bssid == kBroadcast || bssid == peer.bssid);
    // An empty SSID is a wildcard that visible peers answer; a hidden peer needs its exact name.
    const bool named = ssid == peer.ssid || (!peer.hidden && ssid.empty());
    const bool answers = addressed && named;
    // Recorded for peers that stay silent too, with the addresses and name that decided it.
    heard_.push_back({peer.bssid, c.channel, ssid, answers, to, bssid});
    if (answers) Answer(peer, prober);
  }
}

void ScanModel::Answer(const ScanPeer& peer, const Mac& prober) {
  if (peer.answerDelayUs == 0) {
    Deliver(peer, FrameOf(peer, kFcProbeResponse, prober));
    return;
  }
  // Heard only while the radio is still on the channel the probe went out on.
  const size_t scan = started_, channel = next_;
  // The callback must remove its own id from answers_, but the id exists only after scheduling;
  // the shared cell carries it in.
  auto id = std::make_shared<uint64_t>(0);
  *id = ::sched::ScheduleDeviceEvent(
      ::sched::Now() + int64_t{peer.answerDelayUs} * ::sched::kTicksPerUs, [this, peer, prober, scan, channel, id] {
        std::erase(answers_, *id);
        if (running_ && started_ == scan && next_ == channel) Deliver(peer, FrameOf(peer, kFcProbeResponse, prober));
      });
  answers_.push_back(*id);
}

// Hands one peer frame to the medium, if attached, and then to the host as a reception. Sequence
// numbers are written only when there is a medium.
void ScanModel::Deliver(const ScanPeer& peer, const std::vector<uint8_t>& sent) {
  std::vector<uint8_t> frame = sent;
  if (medium_ && frame.size() >= 24) {
    // The peer numbers what it airs.
    uint16_t number = 0;
    // A peer with a shared counter draws its number from there, so the scan does not keep a second
    // sequence for it. Others count here, wrapping from 4095 to 0.
    if (const auto shared = shared_.find(peer.bssid); shared != shared_.end()) {
      number = shared->second();
    } else {
      uint16_t& next = sequences_[peer.bssid];
      number = next;
      next = static_cast<uint16_t>((next + 1) & 0xFFF);
    }
    // The number fills the upper 12 bits and the fragment number stays 0: 0x123 becomes 0x1230,
    // stored as 0x30, 0x12.
    const uint16_t sc = static_cast<uint16_t>(number << 4);
    frame[22] = static_cast<uint8_t>(sc);
    frame[23] = static_cast<uint8_t>(sc >> 8);
    // The scan, tuned to the channel, acknowledges what is addressed to the adapter.
    OnAir(peer.channel, peer.band24 ? kRateCck1 : kRateOfdm6, frame, true, LevelOf(peer), !(frame[4] & 1));
  }
  air::Reception r;
  r.channel = peer.channel;
  r.band24 = peer.band24;
  r.cck = false;
  r.rate = peer.band24 ? kRateCck1 : kRateOfdm6;
  r.cck = peer.band24;
  r.tsf = static_cast<uint64_t>(::sched::Now()) / ::sched::kTicksPerUs;
  r.status = kRxStatusGood;
  // The peer's own level callback wins over the source's fixed level, where 0 means not set.
  // LevelOf follows the same order, so the medium and the host see the same level.
  if (peer.level) {
    if (const auto dbm = peer.level()) r = RxModel::LevelReception(r, *dbm);
  } else if (const auto source = sources_.find(peer.bssid); source != sources_.end() && source->second.levelDbm) {
    r = RxModel::LevelReception(r, source->second.levelDbm);
  }
  switch (g_) {
    case Generation::Brisel:
      Notify(kBriselRxId, air::Sxl(r, frame));
      break;
    case Generation::Tolvar:
      Notify(kTolvarRxId, air::RxFrame(1, r, frame));
      break;
    default:
      // Calvex splits a reception in two: the radio values go first, then the frame they belong
      // to.
      Notify(kCalvexPhyId, air::RxPhy(2, r));
      Notify(kCalvexMpduId, air::RxMpdu(frame, r.status));
      break;
  }
}

// Reports the channels whose dwell was completed: an abort during the third channel gives 2.
// running_ is cleared before the notification, so a sink that reacts by starting a new scan does
// not find this one still running.
void ScanModel::Finish(uint8_t status) {
  running_ = false;
  if (!runs_.empty()) {
    ScanRun& run = runs_.back();
    run.endUs = static_cast<uint64_t>(::sched::Now()) / ::sched::kTicksPerUs;
    run.done = next_;
    run.status = status;
    run.ended = true;
  }
  Notify(kScanCompleteNotificationId, {static_cast<uint8_t>(next_), status, 0, 0, 0, 0, 0, 0});
}

// Ends the scan with status 1. Delayed answers stay scheduled, but find running_ false or a newer
// start count and deliver nothing.
void ScanModel::Abort() {
  if (!running_ || ignoreAborts_) return;
  if (event_) ::sched::CancelDeviceEvent(event_);
  event_ = 0;
  aborted_++;
  Finish(1);
}

// Drops the scan silently: unlike Abort, it sends no completion and leaves the run's record
// without an end.
void ScanModel::Forget() {
  if (event_) ::sched::CancelDeviceEvent(event_);
  event_ = 0;
  for (uint64_t id : answers_) ::sched::CancelDeviceEvent(id);
  answers_.clear();
  running_ = false;
  cut_ = false;
}

// Returning early for the same medium keeps the receiver from being registered twice.
void ScanModel::Attach(air::Medium* medium) {
  if (medium_ == medium) return;
  if (medium_) medium_->Unlisten(&receiver_);
  medium_ = medium;
  if (medium_) medium_->Listen(&receiver_);
}

bool ScanModel::Airing(const std::vector<uint8_t>& frame) const { return receiver_.Airs(frame); }

std::optional<int> ScanModel::LevelOf(const ScanPeer& peer) const {
  if (peer.level) return peer.level();
  if (const auto source = sources_.find(peer.bssid); source != sources_.end() && source->second.levelDbm)
    return source->second.levelDbm;
  return std::nullopt;
}

// Callers must have checked medium_. The receiver knows the frame only for the duration of Send,
// since it holds a pointer to the caller's vector; clearing it afterwards keeps that pointer from
// outliving the frame. At least 16 bytes are needed to read the transmitter address at bytes 10 to
// 15.
void ScanModel::OnAir(uint16_t channel, uint32_t rate, const std::vector<uint8_t>& frame, bool fromPeer,
                      std::optional<int> levelDbm, bool acknowledged) {
  if (frame.size() < 16) return;
  receiver_.Set({&frame, channel, MacAt(frame, 10), levelDbm, fromPeer, acknowledged});
  medium_->Send(channel, rate, frame);
  receiver_.Set({});
}

void ScanModel::Receiver::Set(const Airing& a) {
  std::lock_guard<std::mutex> g(mu_);
  airing_ = a;
}

// Matches the very vector object being sent, not equal contents, and only for peer frames: the
// scan's own probes give false.
bool ScanModel::Receiver::Airs(const std::vector<uint8_t>& frame) const {
  std::lock_guard<std::mutex> g(mu_);
  return airing_.frame == &frame && airing_.fromPeer;
}

bool ScanModel::Receiver::Acknowledges(uint16_t channel, const std::vector<uint8_t>& frame) {
  std::lock_guard<std::mutex> g(mu_);
  return airing_.frame == &frame && airing_.channel == channel && airing_.acknowledged;
}

// Gives a level only while a peer's frame is in flight on that channel from that transmitter.
std::optional<int> ScanModel::Receiver::LevelDbm(uint16_t channel, const Mac& transmitter) {
  std::lock_guard<std::mutex> g(mu_);
  if (!airing_.frame || !airing_.fromPeer || airing_.channel != channel || airing_.transmitter != transmitter)
    return std::nullopt;
  return airing_.levelDbm;
}

void ScanModel::Notify(uint8_t id, std::vector<uint8_t> body) {
  if (sink_) sink_(id, std::move(body));
}

// A source registered for the BSSID can supply the whole frame; only otherwise is one built from
// the peer's fields.
std::vector<uint8_t> ScanModel::FrameOf(const ScanPeer& peer, uint16_t frameControl, const Mac& to) const {
  const auto it = sources_.find(peer.bssid);
  if (it != sources_.end() && it->second.frames) return it->second.frames(frameControl, to);
  return PeerFrame(peer, frameControl, to);
}

// Builds a beacon or probe response: a 24-byte header, 12 bytes of timestamp, interval and
// capabilities, then the elements in ascending id order up to the peer's extra ones. The sequence
// field stays 0 for Deliver to fill.
std::vector<uint8_t> ScanModel::PeerFrame(const ScanPeer& peer, uint16_t frameControl, const Mac& to) {
  std::vector<uint8_t> f(24, 0);
  f[0] = static_cast<uint8_t>(frameControl);
  f[1] = static_cast<uint8_t>(frameControl >> 8);
  for (int i = 0; i < 6; i++) {
    f[4 + i] = to[i];
    f[10 + i] = peer.bssid[i];
    f[16 + i] = peer.bssid[i];
  }
  const uint64_t tsf = static_cast<uint64_t>(::sched::Now()) / ::sched::kTicksPerUs;
  for (int i = 0; i < 8; i++) f.push_back(static_cast<uint8_t>(tsf >> (8 * i)));
  f.push_back(static_cast<uint8_t>(peer.beaconIntervalTu));
  f.push_back(static_cast<uint8_t>(peer.beaconIntervalTu >> 8));
  // 0x0001 marks an access point, 0x0420 adds short preamble and short slot time on 2.4 GHz, and
  // 0x0010 is privacy: a secured 2.4 GHz peer gives 0x0431 before its extra bits.
  const uint16_t capability =
      static_cast<uint16_t>((peer.band24 ? 0x0421 : 0x0001) | (peer.secured ? 0x0010 : 0) | peer.capabilityBits);
  f.push_back(static_cast<uint8_t>(capability));
  f.push_back(static_cast<uint8_t>(capability >> 8));
  const size_t ssid = peer.ssid.size() > 32 ? 32 : peer.ssid.size();
  f.push_back(0);
  f.push_back(static_cast<uint8_t>(ssid));
  for (size_t i = 0; i < ssid; i++) f.push_back(static_cast<uint8_t>(peer.ssid[i]));
  // Rates are in units of 500 kbit/s with the top bit marking a basic rate: 0x82 is 1 Mbit/s,
  // basic, and 0x0C is 6 Mbit/s, optional.
  const std::vector<uint8_t> rates = !peer.rates.empty() ? peer.rates
                                     : peer.band24 ? std::vector<uint8_t>{0x82, 0x84, 0x8B, 0x96, 0x0C, 0x12, 0x18, 0x24}
                                                   : std::vector<uint8_t>{0x8C, 0x12, 0x98, 0x24, 0xB0, 0x48, 0x60, 0x6C};
  f.push_back(1);
  f.push_back(static_cast<uint8_t>(rates.size()));
  for (uint8_t r : rates) f.push_back(r);
  if (!peer.extendedRates.empty()) {
    f.push_back(50);
    f.push_back(static_cast<uint8_t>(peer.extendedRates.size()));
    f.insert(f.end(), peer.extendedRates.begin(), peer.extendedRates.end());
  }
  f.push_back(3);
  f.push_back(1);
  f.push_back(static_cast<uint8_t>(peer.channel));
  // The traffic indication map belongs in beacons only; its count of 0 makes each one a DTIM, with
  // no traffic buffered.
  if (frameControl == kFcBeacon) {
    for (uint8_t b : {uint8_t{5}, uint8_t{4}, uint8_t{0}, peer.dtimPeriod, uint8_t{0}, uint8_t{0}}) f.push_back(b);
  }
  if (peer.secured) {
    // Version 1, group CCMP, one pairwise CCMP, one AKM PSK, no capabilities.
    for (uint8_t b : {48, 20, 1, 0, 0x00, 0x0F, 0xAC, 4, 1, 0, 0x00, 0x0F, 0xAC, 4, 1, 0, 0x00, 0x0F, 0xAC, 2, 0, 0})
      f.push_back(b);
  }
  if (peer.ht) {
    // HT capabilities: short GI 20 MHz, one spatial stream (MCS 0-7).
    std::vector<uint8_t> cap(28, 0);
    cap[0] = 45;
    cap[1] = 26;
    cap[2] = 0x20;
    cap[5] = 0xFF;
    f.insert(f.end(), cap.begin(), cap.end());
    // HT operation: the primary channel, no secondary, basic MCS set empty.
    std::vector<uint8_t> op(24, 0);
    op[0] = 61;
    op[1] = 22;
    op[2] = static_cast<uint8_t>(peer.channel);
    f.insert(f.end(), op.begin(), op.end());
  }
  f.insert(f.end(), peer.elements.begin(), peer.elements.end());
  return f;
}

// Puts the name in place of a leading SSID element and keeps the other elements: with an empty
// element at 24, copying resumes at 26. If the body starts otherwise, it is kept whole after the
// new element. The probe must hold at least the 24-byte header, which Hear checks.
std::vector<uint8_t> ScanModel::WithSsid(const std::vector<uint8_t>& probe, const std::string& ssid) {
  std::vector<uint8_t> f(probe.begin(), probe.begin() + 24);
  const size_t length = ssid.size() > 32 ? 32 : ssid.size();
  f.push_back(0);
  f.push_back(static_cast<uint8_t>(length));
  f.insert(f.end(), ssid.begin(), ssid.begin() + static_cast<std::ptrdiff_t>(length));
  size_t rest = 24;
  if (probe.size() >= 26 && probe[24] == 0 && probe.size() >= 26u + probe[25]) rest = 26u + probe[25];
  f.insert(f.end(), probe.begin() + static_cast<std::ptrdiff_t>(rest), probe.end());
  return f;
}

}  // namespace sim::ucode
