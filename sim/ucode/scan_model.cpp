#include "sim/ucode/scan_model.h"

#include "platform/sched/sched.h"
#include "sim/air/rx_source.h"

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

uint16_t U16(const std::vector<uint8_t>& b, size_t at) { return static_cast<uint16_t>(b[at] | (b[at + 1] << 8)); }
uint32_t U32(const std::vector<uint8_t>& b, size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}

}  // namespace

ScanModel::~ScanModel() {
  if (event_) ::sched::CancelDeviceEvent(event_);
}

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
  band24_ = (scan.parameters[0] & 1) != 0;
  probe_.assign(scan.appended.begin(), scan.appended.begin() + static_cast<std::ptrdiff_t>(probeLength));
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
  cut_ = cutNext_;
  cutNext_ = false;
  // The reply goes first; the start notification follows it.
  event_ = ::sched::ScheduleDeviceEvent(::sched::Now() + 100 * ::sched::kTicksPerUs, [this] {
    event_ = 0;
    Notify(kScanStartNotificationId, {0, 0, 0, 0});
    Next();
  });
  return kScanAccepted;
}

void ScanModel::Next() {
  if (!running_) return;
  if (next_ >= channels_.size() || (cut_ && next_ >= 1)) {
    Finish(cut_ ? 9 : 0);
    return;
  }
  const ScanChannel c = channels_[next_];
  tuned_.push_back(c.channel);
  Hear(c);
  uint16_t dwell = c.dwell1 > c.dwell2 ? c.dwell1 : c.dwell2;
  if (dwell == 0) dwell = kDefaultDwellTu;
  event_ = ::sched::ScheduleDeviceEvent(::sched::Now() + int64_t{dwell} * 1024 * ::sched::kTicksPerUs, [this, c] {
    event_ = 0;
    Notify(kScanResultNotificationId, {static_cast<uint8_t>(c.channel), static_cast<uint8_t>(band24_ ? 1 : 0), 0, 0, 0,
                                       0, 0, 0});
    next_++;
    Next();
  });
}

void ScanModel::Hear(const ScanChannel& c) {
  Mac prober{};
  const bool haveProbe = probe_.size() >= 24;
  if (haveProbe) {
    for (int i = 0; i < 6; i++) prober[i] = probe_[10 + i];
    if (air_) air_(c.channel, rate_, probe_);
  }
  // The probe's SSID element, when it leads the body.
  std::string probeSsid;
  if (haveProbe && probe_.size() >= 26 && probe_[24] == 0 && probe_.size() >= 26u + probe_[25])
    probeSsid.assign(probe_.begin() + 26, probe_.begin() + 26 + probe_[25]);
  for (const ScanPeer& peer : peers_) {
    if (peer.channel != c.channel || peer.band24 != band24_) continue;
    if (haveProbe) {
      const bool answers = !peer.hidden || probeSsid == peer.ssid;
      heard_.push_back({peer.bssid, c.channel, probeSsid, answers});
      if (answers) Deliver(peer, PeerFrame(peer, kFcProbeResponse, prober));
    }
    ScanPeer shown = peer;
    if (peer.hidden) shown.ssid.clear();
    Deliver(peer, PeerFrame(shown, kFcBeacon, Mac{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
  }
}

void ScanModel::Deliver(const ScanPeer& peer, const std::vector<uint8_t>& frame) {
  air::Reception r;
  r.channel = peer.channel;
  r.band24 = peer.band24;
  r.cck = false;
  r.rate = peer.band24 ? kRateCck1 : kRateOfdm6;
  r.cck = peer.band24;
  r.tsf = static_cast<uint64_t>(::sched::Now()) / ::sched::kTicksPerUs;
  r.status = kRxStatusGood;
  switch (g_) {
    case Generation::Brisel:
      Notify(kBriselRxId, air::Sxl(r, frame));
      break;
    case Generation::Tolvar:
      Notify(kTolvarRxId, air::RxFrame(1, r, frame));
      break;
    default:
      Notify(kCalvexPhyId, air::RxPhy(2, r));
      Notify(kCalvexMpduId, air::RxMpdu(frame, r.status));
      break;
  }
}

void ScanModel::Finish(uint8_t status) {
  running_ = false;
  Notify(kScanCompleteNotificationId, {static_cast<uint8_t>(next_), status, 0, 0, 0, 0, 0, 0});
}

void ScanModel::Abort() {
  if (!running_ || ignoreAborts_) return;
  if (event_) ::sched::CancelDeviceEvent(event_);
  event_ = 0;
  aborted_++;
  Finish(1);
}

void ScanModel::Notify(uint8_t id, std::vector<uint8_t> body) {
  if (sink_) sink_(id, std::move(body));
}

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
  const uint16_t capability = peer.band24 ? 0x0421 : 0x0001;
  f.push_back(static_cast<uint8_t>(capability));
  f.push_back(static_cast<uint8_t>(capability >> 8));
  const size_t ssid = peer.ssid.size() > 32 ? 32 : peer.ssid.size();
  f.push_back(0);
  f.push_back(static_cast<uint8_t>(ssid));
  for (size_t i = 0; i < ssid; i++) f.push_back(static_cast<uint8_t>(peer.ssid[i]));
  const std::vector<uint8_t> rates = peer.band24 ? std::vector<uint8_t>{0x82, 0x84, 0x8B, 0x96, 0x0C, 0x12, 0x18, 0x24}
                                                 : std::vector<uint8_t>{0x8C, 0x12, 0x98, 0x24, 0xB0, 0x48, 0x60, 0x6C};
  f.push_back(1);
  f.push_back(static_cast<uint8_t>(rates.size()));
  for (uint8_t r : rates) f.push_back(r);
  f.push_back(3);
  f.push_back(1);
  f.push_back(static_cast<uint8_t>(peer.channel));
  if (frameControl == kFcBeacon) {
    for (uint8_t b : {uint8_t{5}, uint8_t{4}, uint8_t{0}, peer.dtimPeriod, uint8_t{0}, uint8_t{0}}) f.push_back(b);
  }
  return f;
}

}  // namespace sim::ucode
