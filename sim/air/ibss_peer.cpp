#include "sim/air/ibss_peer.h"

#include "platform/sched/sched.h"
#include "sim/air/rx_source.h"

namespace sim::air {

namespace {
constexpr uint64_t kTuUs = 1024;
constexpr uint32_t kCck1Rate = 0x20A;  // 1 Mbit/s CCK: every IBSS station can hear it

void Element(std::vector<uint8_t>& v, uint8_t id, const std::vector<uint8_t>& body) {
  v.push_back(id);
  v.push_back(static_cast<uint8_t>(body.size()));
  Append(v, body);
}
}  // namespace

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

std::vector<uint8_t> IbssPeer::BeaconFrame() const {
  Frame80211 f;
  f.frameControl = kFcBeacon;
  f.addr1 = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  f.addr2 = config_.address;
  f.addr3 = config_.bssid;
  f.sequence = static_cast<uint16_t>(beacons_ & 0xFFF);
  std::vector<uint8_t> body(12, 0);
  Put64(body, 0, TsfUs());
  Put16(body, 8, config_.intervalTu);
  Put16(body, 10, config_.capability);
  Element(body, 0, std::vector<uint8_t>(config_.ssid.begin(), config_.ssid.end()));
  Element(body, 1, config_.rates);
  Element(body, 3, {static_cast<uint8_t>(config_.channel)});
  Element(body, 6, {0, 0});  // ATIM window 0
  f.body = std::move(body);
  return Build(f);
}

std::vector<uint8_t> IbssPeer::DataFrame(const Mac& to, size_t payload) {
  Frame80211 f;
  f.frameControl = kFcData;
  f.addr1 = to;
  f.addr2 = config_.address;
  f.addr3 = config_.bssid;
  f.sequence = sequence_++ & 0xFFF;
  f.body = SnapBody(0x0800, payload);
  return Build(f);
}

IbssCell::~IbssCell() {
  for (auto& p : peers_) {
    if (p->event_) ::sched::CancelDeviceEvent(p->event_);
    medium_.Remove(p.get());
  }
}

IbssPeer& IbssCell::Add(IbssPeerConfig config) {
  peers_.push_back(std::make_unique<IbssPeer>(std::move(config)));
  IbssPeer& peer = *peers_.back();
  medium_.Add(peer.config_.channel, &peer);
  Schedule(peer);
  return peer;
}

void IbssCell::Schedule(IbssPeer& peer) {
  const uint64_t period = uint64_t{peer.config_.intervalTu ? peer.config_.intervalTu : uint16_t{100}} * kTuUs;
  const uint64_t now = peer.TsfUs();
  const uint64_t next = (now / period + 1) * period;
  const int64_t due = ::sched::Now() + static_cast<int64_t>(next - now) * ::sched::kTicksPerUs;
  if (due >= peer.config_.silentFrom) return;
  peer.event_ = ::sched::ScheduleDeviceEvent(due, [this, &peer] {
    peer.event_ = 0;
    Air(peer, peer.BeaconFrame());
    peer.beacons_++;
    Schedule(peer);
  });
}

void IbssCell::Air(IbssPeer& peer, const std::vector<uint8_t>& frame) {
  medium_.Send(peer.config_.channel, kCck1Rate, frame);
}

void IbssCell::SendData(IbssPeer& from, const Mac& to, size_t payload) {
  if (::sched::Now() >= from.config_.silentFrom) return;
  Air(from, from.DataFrame(to, payload));
}

}  // namespace sim::air
