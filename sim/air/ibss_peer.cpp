/*
 * Builds, airs and decodes the frames of simulated ad hoc stations and runs their beacon timers on
 * the virtual clock. IbssCell owns the peers: Add puts one on the medium and starts a chain of
 * events, each of which may send a beacon and then schedules the next. Air numbers and sends what
 * the peers transmit, while Heard reacts to frames from outside the cell and lets the peer holding
 * lastSender_ answer probe requests. That flag moves as beacons are sent or heard. Only a peer's
 * list of received frames is guarded by a mutex; its configuration, counters and flags are not.
 */
#include "sim/air/ibss_peer.h"

#include <algorithm>

#include "platform/sched/sched.h"
#include "sim/air/rx_source.h"

namespace sim::air {

namespace {
constexpr uint64_t kTuUs = 1024;
constexpr uint32_t kCck1Rate = 0x20A;  // 1 Mbit/s CCK: every IBSS station can hear it
constexpr uint16_t kFcProbeRequest = 0x0040, kFcProbeResponse = 0x0050;
constexpr size_t kHeader = 24;
constexpr size_t kMaxSupportedRates = 8;
const Mac kBroadcast = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// The length field is one byte, yet all of body is appended, so body must not exceed 255 bytes or
// a reader loses its place in the elements that follow.
void Element(std::vector<uint8_t>& v, uint8_t id, const std::vector<uint8_t>& body) {
  v.push_back(id);
  v.push_back(static_cast<uint8_t>(body.size()));
  Append(v, body);
}

// Little-endian, with no bounds check: callers must first make sure that at + 1 lies inside the
// frame.
uint16_t Get16(const std::vector<uint8_t>& v, size_t at) { return static_cast<uint16_t>(v[at] | v[at + 1] << 8); }

Mac MacAt(const std::vector<uint8_t>& v, size_t at) {
  Mac m;
  std::copy(v.begin() + static_cast<long>(at), v.begin() + static_cast<long>(at + 6), m.begin());
  return m;
}

// Every step can be undone, so different inputs give different outputs. It scatters consecutive
// beacon numbers, which keeps the modulo in Chosen from simply stepping through the members in
// turn.
uint64_t Mix(uint64_t x) {
  x ^= x >> 33;
  x *= 0xFF51AFD7ED558CCDull;
  x ^= x >> 33;
  x *= 0xC4CEB9FE1A85EC53ull;
  return x ^ (x >> 33);
}

// An interval of 0 counts as 100 TU, that is 102400 µs, because Schedule divides by this value.
uint64_t PeriodUs(const IbssPeerConfig& c) { return uint64_t{c.intervalTu ? c.intervalTu : uint16_t{100}} * kTuUs; }
}  // namespace

// Fills *out only on success, so a rejected frame leaves the caller's value untouched. The 0x00FC
// mask keeps type and subtype and ignores the version and flag bits.
bool DecodeIbssFrame(const std::vector<uint8_t>& frame, IbssFrameInfo* out) {
  if (frame.size() < kHeader) return false;
  IbssFrameInfo info;
  info.frameControl = Get16(frame, 0);
  const uint16_t subtype = info.frameControl & 0x00FC;
  if (subtype != kFcBeacon && subtype != kFcProbeResponse && subtype != kFcProbeRequest) return false;
  info.addr1 = MacAt(frame, 4);
  info.addr2 = MacAt(frame, 10);
  info.addr3 = MacAt(frame, 16);
  size_t at = kHeader;
  if (subtype != kFcProbeRequest) {
    if (frame.size() < kHeader + 12) return false;
    // The timestamp is little-endian, so it is gathered from its last byte down to its first.
    for (int i = 7; i >= 0; i--) info.timestamp = info.timestamp << 8 | frame[kHeader + static_cast<size_t>(i)];
    info.intervalTu = Get16(frame, kHeader + 8);
    info.capability = Get16(frame, kHeader + 10);
    at += 12;
  }
  while (at < frame.size()) {
    // The first test keeps frame[at + 1] in bounds for the second. A beacon of 36 bytes passes
    // with no elements, but one of 37 fails because a lone byte cannot hold an id and a length.
    if (at + 2 > frame.size() || at + 2 + frame[at + 1] > frame.size()) return false;
    const uint8_t id = frame[at], length = frame[at + 1];
    const uint8_t* body = frame.data() + at + 2;
    switch (id) {
      case 0: info.ssid = std::string(body, body + length); break;
      // Inserted at the front so that these rates precede the extended ones even when element 50
      // came first in the frame.
      case 1: info.rates.insert(info.rates.begin(), body, body + length); break;
      case 50:
        info.extendedRates = true;
        info.rates.insert(info.rates.end(), body, body + length);
        break;
      case 3:
        if (length >= 1) info.dsChannel = body[0];
        break;
      case 6:
        // The length is kept even when the window is cut short, so a short set can be told from an
        // absent one.
        info.ibssParamsLength = length;
        if (length >= 2) info.atimWindow = static_cast<uint16_t>(body[0] | body[1] << 8);
        break;
      case 42:
        info.erpLength = length;
        if (length >= 1) info.erpValue = body[0];
        break;
      case 221:
        if (!info.wmmSubtype && length >= 7 && body[0] == 0x00 && body[1] == 0x50 && body[2] == 0xF2 &&
            body[3] == 0x02 && body[4] <= kWmmSubtypeParameter && body[5] == 0x01) {
          info.wmmSubtype = body[4];
          info.wmmQosInfo = body[6];
        }
        break;
      default: break;
    }
    at += 2 + length;
  }
  *out = std::move(info);
  return true;
}

// Reached in two ways: through the medium as a Peer, and directly from Heard for broadcast data,
// where the result is ignored.
bool IbssPeer::Receive(const std::vector<uint8_t>& frame) {
  std::lock_guard<std::mutex> g(mu_);
  received_.push_back(frame);
  return true;
}

std::vector<std::vector<uint8_t>> IbssPeer::Received() {
  std::lock_guard<std::mutex> g(mu_);
  return received_;
}

uint64_t IbssPeer::TsfUs() const {
  return static_cast<uint64_t>(::sched::Now()) / ::sched::kTicksPerUs + config_.tsfOffsetUs;
}

// The silent span includes silentFrom and excludes returnAt. With both at their default maximum,
// the peer is never silent.
bool IbssPeer::Silent() const {
  const int64_t now = ::sched::Now();
  return now >= config_.silentFrom && now < config_.returnAt;
}

// Channel, rates and address stay as they were, and the SSID changes only if the beacon carried
// one.
void IbssPeer::Adopt(const IbssFrameInfo& beacon) {
  config_.bssid = beacon.addr3;
  config_.intervalTu = beacon.intervalTu;
  config_.atimWindow = static_cast<uint8_t>(beacon.atimWindow);
  if (beacon.ssid) config_.ssid = *beacon.ssid;
  const uint64_t now = static_cast<uint64_t>(::sched::Now()) / ::sched::kTicksPerUs;
  // Unsigned wraparound makes this work for a clock behind virtual time: with timestamp 1000 and
  // now 5000 the offset wraps to minus 4000, and TsfUs adds it back to 1000.
  config_.tsfOffsetUs = beacon.timestamp - now;
}

// The timestamp is read from the clock here, so a body has to be built at the moment it is aired,
// not ahead of time.
std::vector<uint8_t> IbssPeer::Body() const {
  std::vector<uint8_t> body(12, 0);
  Put64(body, 0, TsfUs());
  Put16(body, 8, config_.intervalTu);
  Put16(body, 10, config_.qos == IbssQos::kQosBit ? static_cast<uint16_t>(config_.capability | kCapabilityQos)
                                                   : config_.capability);
  Element(body, 0, std::vector<uint8_t>(config_.ssid.begin(), config_.ssid.end()));
  // Twelve configured rates give eight in element 1 and four in element 50; with eight or fewer,
  // element 50 is left out.
  const size_t supported = std::min(config_.rates.size(), kMaxSupportedRates);
  Element(body, 1, std::vector<uint8_t>(config_.rates.begin(), config_.rates.begin() + static_cast<long>(supported)));
  Element(body, 3, {static_cast<uint8_t>(config_.channel)});
  if (config_.ibssParamsLength >= 2)
    Element(body, 6, {config_.atimWindow, 0});
  else if (config_.ibssParamsLength == 1)
    Element(body, 6, {config_.atimWindow});
  if (config_.erp == IbssErp::kEmpty) Element(body, 42, {});
  if (config_.erp == IbssErp::kValue) Element(body, 42, {config_.erpValue});
  if (config_.rates.size() > supported)
    Element(body, 50, std::vector<uint8_t>(config_.rates.begin() + static_cast<long>(supported), config_.rates.end()));
  if (config_.qos == IbssQos::kWmm) Element(body, 221, WmmBody(kWmmSubtypeInformation, {0}));
  return body;
}

std::vector<uint8_t> IbssPeer::BeaconFrame() const {
  Frame80211 f;
  f.frameControl = kFcBeacon;
  f.addr1 = kBroadcast;
  f.addr2 = config_.address;
  f.addr3 = config_.bssid;
  f.sequence = static_cast<uint16_t>(beacons_ & 0xFFF);
  f.body = Body();
  return Build(f);
}

std::vector<uint8_t> IbssPeer::ProbeResponseFrame(const Mac& to) const {
  Frame80211 f;
  f.frameControl = kFcProbeResponse;
  f.addr1 = to;
  f.addr2 = config_.address;
  f.addr3 = config_.bssid;
  f.body = Body();
  return Build(f);
}

// A missing SSID and an empty one give the same zero-length element, which Heard treats as
// matching any network. Rates past the eighth are not sent.
std::vector<uint8_t> IbssPeer::ProbeRequestFrame(const std::optional<std::string>& ssid) const {
  Frame80211 f;
  f.frameControl = kFcProbeRequest;
  f.addr1 = kBroadcast;
  f.addr2 = config_.address;
  f.addr3 = kBroadcast;
  const std::string text = ssid.value_or("");
  Element(f.body, 0, std::vector<uint8_t>(text.begin(), text.end()));
  const size_t supported = std::min(config_.rates.size(), kMaxSupportedRates);
  Element(f.body, 1, std::vector<uint8_t>(config_.rates.begin(), config_.rates.begin() + static_cast<long>(supported)));
  return Build(f);
}

std::vector<uint8_t> IbssPeer::DataFrame(const Mac& to, size_t payload) {
  Frame80211 f;
  f.frameControl = kFcData;
  f.addr1 = to;
  f.addr2 = config_.address;
  f.addr3 = config_.bssid;
  // Shares its counter with the management frames numbered in Air. The 16-bit counter wraps at a
  // multiple of 4096, so the masked number runs on without a jump.
  f.sequence = sequence_++ & 0xFFF;
  f.body = Ipv4UdpBody(payload);
  return Build(f);
}

IbssCell::IbssCell(Medium& medium) : medium_(medium) { medium_.Listen(this); }
IbssCell::IbssCell(Medium& medium, uint32_t seed) : medium_(medium), seed_(seed) { medium_.Listen(this); }

// Pending events hold this and a peer reference, and the medium holds raw peer pointers, so both
// must be undone before peers_ is destroyed.
IbssCell::~IbssCell() {
  medium_.Unlisten(this);
  for (auto& p : peers_) {
    if (p->event_) ::sched::CancelDeviceEvent(p->event_);
    medium_.Remove(p.get());
  }
}

// Peers live on the heap, so the returned reference, the medium's pointer and the one in the event
// callback stay valid as peers_ grows.
IbssPeer& IbssCell::Add(IbssPeerConfig config) {
  peers_.push_back(std::make_unique<IbssPeer>(std::move(config)));
  IbssPeer& peer = *peers_.back();
  medium_.Add(peer.config_.channel, &peer);
  Schedule(peer);
  return peer;
}

// Each peer asks for itself, so peers of a BSSID agree on one sender only if they pass the same
// tbtt and see the same members. A picked peer that is silent or belongs to another BSSID is
// passed over, and the seed decides, or every peer beacons if there is none.
bool IbssCell::Chosen(const IbssPeer& peer, uint64_t tbtt) const {
  std::vector<const IbssPeer*> members;
  for (const auto& p : peers_)
    if (p->config_.bssid == peer.config_.bssid && !p->Silent()) members.push_back(p.get());
  if (members.empty()) return false;
  if (picked_ && std::find(members.begin(), members.end(), picked_) != members.end()) return picked_ == &peer;
  if (!seed_) return true;
  return members[Mix(*seed_ ^ Mix(tbtt)) % members.size()] == &peer;
}

void IbssCell::Schedule(IbssPeer& peer) {
  const uint64_t period = PeriodUs(peer.config_);
  const uint64_t now = peer.TsfUs();
  // Strictly later than now: with a period of 102400 µs, a clock at exactly 102400 gives 204800,
  // so an event cannot schedule itself again for the same beacon time.
  const uint64_t next = (now / period + 1) * period;
  const int64_t due = ::sched::Now() + static_cast<int64_t>(next - now) * ::sched::kTicksPerUs;
  // A peer that falls silent for good ends its chain here. One with a return time keeps its events
  // running through the silence, so its beacons resume without a restart.
  if (due >= peer.config_.silentFrom && peer.config_.returnAt == std::numeric_limits<int64_t>::max()) return;
  peer.event_ = ::sched::ScheduleDeviceEvent(due, [this, &peer] {
    peer.event_ = 0;
    const uint64_t tbtt = peer.TsfUs() / PeriodUs(peer.config_);
    if (!peer.Silent() && Chosen(peer, tbtt)) {
      // Cleared here because Heard ignores the cell's own beacons and so would not end the
      // previous holder's turn.
      for (auto& p : peers_)
        if (p->config_.bssid == peer.config_.bssid) p->lastSender_ = false;
      peer.lastSender_ = true;
      Air(peer, peer.BeaconFrame());
      peer.beacons_++;
    }
    Schedule(peer);
  });
}

void IbssCell::Air(IbssPeer& peer, const std::vector<uint8_t>& built, uint16_t channel) {
  // Management frames take the peer's next sequence number (its data frames have theirs).
  std::vector<uint8_t> frame = built;
  // Type 0 is management. The sequence number sits above the four fragment bits: 0x123 becomes
  // 0x1230, stored as 0x30 then 0x12, replacing whatever the builder put there.
  if (frame.size() >= 24 && ((frame[0] >> 2) & 3) == 0) {
    const uint16_t sc = static_cast<uint16_t>((peer.sequence_++ & 0xFFF) << 4);
    frame[22] = static_cast<uint8_t>(sc);
    frame[23] = static_cast<uint8_t>(sc >> 8);
  }
  // Heard drops everything while this is set, so peers of one cell do not react to each other's
  // frames.
  airing_ = true;
  medium_.Send(channel ? channel : peer.config_.channel, kCck1Rate, frame);
  airing_ = false;
}

void IbssCell::SendData(IbssPeer& from, const Mac& to, size_t payload) {
  if (from.Silent()) return;
  Air(from, from.DataFrame(to, payload));
}

void IbssCell::SendProbeRequest(IbssPeer& from, const std::optional<std::string>& ssid, uint16_t channel) {
  if (from.Silent()) return;
  Air(from, from.ProbeRequestFrame(ssid), channel);
}

void IbssCell::Heard(uint16_t channel, uint32_t, const std::vector<uint8_t>& frame) {
  if (airing_ || frame.size() < kHeader) return;
  const uint16_t fc = Get16(frame, 0);
  const Mac to = MacAt(frame, 4), from = MacAt(frame, 10), bssid = MacAt(frame, 16);
  if ((fc & 0x00FC) == kFcProbeRequest) {
    IbssFrameInfo request;
    if (!DecodeIbssFrame(frame, &request)) return;
    for (auto& p : peers_) {
      // Requiring lastSender_ keeps all the peers of a network from answering at once; a peer that
      // has not beaconed yet gives no answer.
      if (p->config_.channel != channel || !p->lastSender_ || p->Silent() || p->config_.address == from) continue;
      if (request.ssid && !request.ssid->empty() && *request.ssid != p->config_.ssid) continue;
      Air(*p, p->ProbeResponseFrame(from));
    }
    return;
  }
  // Broadcast data of a network: each of its peers on the channel keeps it.
  if ((fc & 0x000C) == 0x0008 && to == kBroadcast) {
    for (auto& p : peers_)
      if (p->config_.channel == channel && p->config_.bssid == bssid && p->config_.address != from && !p->Silent())
        p->Receive(frame);
    return;
  }
  // Another station's beacon ends this network's last-sender turn.
  if ((fc & 0x00FC) == kFcBeacon) {
    for (auto& p : peers_)
      if (p->config_.bssid == bssid && p->config_.address != from) p->lastSender_ = false;
  }
}

}  // namespace sim::air
