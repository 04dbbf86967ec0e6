/*
 * Plays the microcode's receive side: frames aired on a simulated medium are filtered by the RXON
 * in force, decrypted, wrapped in the notification format of the device generation and written
 * into receive buffers. Heard takes a snapshot of the command state under the device lock, then
 * works under mu_ and writes after releasing it; Burst makes Heard collect packets so that they
 * are written together. A self-renewing event checks for missed beacons while a medium is
 * attached. Link levels per transmitter and the malformations set by LieNext shape what Encode
 * produces.
 */
#include "sim/ucode/rx_model.h"

#include <algorithm>

#include "platform/sched/sched.h"
#include "sim/ucode/alive_microcode.h"

namespace sim::ucode {

namespace {

constexpr uint8_t kNtfSxlFrame = 0x1B, kNtfPhy = 0xC0, kNtfMpdu = 0xC1, kNtfFrame = 0xC3;
constexpr uint32_t kFilterPromiscuous = 0x01, kFilterControl = 0x02, kFilterGroup = 0x04, kFilterAssociated = 0x20,
                   kFilterManagementGroup = 0x80;
constexpr uint32_t kStatusPan = 0x00800000;  // bits 22-23 = 2
constexpr size_t kPacketHead = 8;
constexpr uint8_t kDeviceIbss = 4;  // the RXON device type of an IBSS station
constexpr size_t kPacketAlign = 64;
constexpr uint8_t kCckCodes[] = {10, 20, 55, 110};
constexpr uint32_t kTuUs = 1024;
constexpr uint16_t kDefaultBeaconIntervalTu = 100;

Generation GenerationOf(device::Family f) {
  switch (f) {
    case device::Family::Brisel: return Generation::Brisel;
    case device::Family::Tolvar: return Generation::Tolvar;
    case device::Family::CalvexA: return Generation::CalvexA;
    case device::Family::CalvexB: return Generation::CalvexB;
    case device::Family::CalvexC: return Generation::CalvexC;
  }
  return Generation::Brisel;
}

air::Mac At(const std::vector<uint8_t>& f, size_t offset) {
  // A frame too short for the address yields the zero address.
  air::Mac m{};
  if (f.size() >= offset + 6) std::copy(f.begin() + static_cast<std::ptrdiff_t>(offset),
                                         f.begin() + static_cast<std::ptrdiff_t>(offset + 6), m.begin());
  return m;
}

// The lowest bit of the first byte marks multicast, broadcast included.
bool IsGroup(const air::Mac& a) { return a[0] & 1; }

// The transmitter address, for the frames that carry one.
std::optional<air::Mac> Transmitter(const std::vector<uint8_t>& f) {
  if (f.size() < 16) return std::nullopt;
  const uint16_t fc = static_cast<uint16_t>(f[0] | f[1] << 8);
  if ((fc & 0xC) == 0x4) {
    const uint8_t subtype = fc & 0xF0;
    if (subtype == 0xC0 || subtype == 0xD0) return std::nullopt;  // CTS, ACK
  }
  return At(f, 10);
}

// The BSSID of a data frame by its DS bits (none when both are set).
std::optional<air::Mac> DataBssid(const std::vector<uint8_t>& f) {
  if (f.size() < 24) return std::nullopt;
  // The DS bits say which address is the BSSID: the third with neither set, the first towards the
  // AP, the second from it.
  switch (f[1] & 0x3) {
    case 0: return At(f, 16);
    case 1: return At(f, 4);
    case 2: return At(f, 10);
    default: return std::nullopt;
  }
}

// Head plus body rounded up to 64: a body of 56 bytes takes 64, one of 57 takes 128.
size_t Footprint(const device::RxPacket& p) { return (kPacketHead + p.body.size() + kPacketAlign - 1) & ~(kPacketAlign - 1); }

}  // namespace

RxModel::RxModel(device::SimAdapter& device, Microcode& microcode) : dev_(device), microcode_(microcode) {}

// Detaching cancels the pending beacon event, whose callback holds this object's pointer, and ends
// listening before the members go.
RxModel::~RxModel() { Attach(nullptr); }

void RxModel::Attach(air::Medium* medium) {
  air::Medium* old = nullptr;
  uint64_t event = 0;
  {
    // The old medium and event are taken out under the lock and dealt with after it, so that the
    // calls below run without mu_ held.
    std::lock_guard<std::mutex> g(mu_);
    old = medium_;
    medium_ = medium;
    event = beaconEvent_;
    beaconEvent_ = 0;
    beacons_.Reset();
  }
  if (event) ::sched::CancelDeviceEvent(event);
  if (old) old->Unlisten(this);
  // The scan's receiver answers for its peers' frames before this one.
  microcode_.commands().Scanner().Attach(medium);
  if (medium) {
    medium->Listen(this);
    // Checks fall half an interval after the target beacon times (multiples of the
    // interval on the virtual clock, as the simulated APs keep them).
    const uint64_t period = uint64_t{kDefaultBeaconIntervalTu} * kTuUs;
    const uint64_t now = static_cast<uint64_t>(::sched::Now()) / ::sched::kTicksPerUs;
    // At 10,000 µs the next check is at 51,200; at 60,000 that point has passed, so it is at
    // 153,600.
    uint64_t next = now / period * period + period / 2;
    if (next <= now) next += period;
    ScheduleBeaconCheck(static_cast<uint32_t>(next - now));
  }
}

BeaconCounts RxModel::Beacons() {
  std::lock_guard<std::mutex> g(mu_);
  return beacons_.Counts();
}

void RxModel::ScheduleBeaconCheck(uint32_t intervalUs) {
  std::lock_guard<std::mutex> g(mu_);
  // Without a medium the chain of checks ends here, as each check renews itself through this
  // method.
  if (!medium_) return;
  beaconEvent_ = ::sched::ScheduleDeviceEvent(
      ::sched::Now() + static_cast<::sched::Ticks>(intervalUs) * ::sched::kTicksPerUs, [this] {
        {
          std::lock_guard<std::mutex> g2(mu_);
          // The event has fired, so Attach must no longer cancel it.
          beaconEvent_ = 0;
        }
        CheckBeacons();
      });
}

void RxModel::CheckBeacons() {
  const Snapshot s = Read();
  uint32_t threshold = kDefaultMissedBeaconThreshold;
  uint16_t intervalTu = kDefaultBeaconIntervalTu;
  dev_.WithLock([&] {
    const ConnModel& conn = microcode_.commands().Conn();
    threshold = conn.MissedBeaconThreshold();
    const auto& timing = conn.ContextOf(0).timing;
    // A zero or absent beacon interval leaves the default of 100 TU, which is 102,400 µs.
    if (timing && timing->beaconInterval) intervalTu = timing->beaconInterval;
  });
  std::optional<std::vector<uint8_t>> notification;
  {
    std::lock_guard<std::mutex> g(mu_);
    const bool associated = s.running && s.main && (s.main->filter & kFilterAssociated);
    notification = beacons_.Check(associated, associated ? s.main->bssid : air::Mac{}, s.mainRxOns, threshold);
  }
  // Sent with mu_ released; the next check is scheduled whether or not there was anything to send.
  if (notification) microcode_.SendNotification(kMissedBeaconsNotificationId, *notification);
  ScheduleBeaconCheck(uint32_t{intervalTu} * kTuUs);
}

void RxModel::SetLink(const air::Mac& transmitter, const air::Reception& r) {
  std::lock_guard<std::mutex> g(mu_);
  links_[transmitter] = r;
}

air::Reception RxModel::LevelReception(air::Reception r, int dbm) {
  auto byte = [](int v) { return static_cast<uint8_t>(std::clamp(v, 0, 255)); };
  // LevelDbm undoes this offset: -50 dBm is stored as 45. Levels under -95 are clamped to 0 and
  // read back as -95.
  r.rssi = byte(dbm + 95);
  // With an agc of 60, -50 dBm gives 54, 51 and 48 on the three chains.
  const int a = dbm + 44 + r.agc;
  r.chain[0] = byte(a);
  r.chain[1] = byte(a - 3);
  r.chain[2] = byte(a - 6);
  return r;
}

void RxModel::SetLevel(const air::Mac& transmitter, int dbm) {
  std::lock_guard<std::mutex> g(mu_);
  // Built from the default link as it is now; a later SetDefaultLink does not reach it.
  links_[transmitter] = LevelReception(default_, dbm);
}

void RxModel::SetDefaultLink(const air::Reception& r) {
  std::lock_guard<std::mutex> g(mu_);
  default_ = r;
}

void RxModel::LieNext(Lie lie, int count) {
  std::lock_guard<std::mutex> g(mu_);
  // A new call replaces what is left of the previous one; Encode uses up one count per frame.
  lie_ = lie;
  lies_ = count;
}

RxModel::Counts RxModel::counts() {
  std::lock_guard<std::mutex> g(mu_);
  return counts_;
}

RxModel::Snapshot RxModel::Read() {
  Snapshot s;
  s.generation = GenerationOf(dev_.family());
  // The command model changes under the device's lock (host commands arrive by DMA).
  dev_.WithLock([&] {
    s.running = microcode_.Running();
    s.main = microcode_.commands().RxOnOf(0);
    s.second = microcode_.commands().RxOnOf(1);
    s.mainRxOns = microcode_.commands().Conn().ContextOf(0).rxOns;
    s.slots = microcode_.commands().Keys().Slots();
  });
  return s;
}

bool RxModel::Passes(const RxOn& main, const std::optional<RxOn>& second, const std::vector<uint8_t>& f) {
  // Ten bytes hold the frame control, the duration and the first address.
  if (f.size() < 10) return false;
  const uint32_t filter = main.filter;
  if (filter & kFilterPromiscuous) return true;
  const uint16_t fc = static_cast<uint16_t>(f[0] | f[1] << 8);
  const uint16_t type = fc & 0xC;
  const uint8_t subtype = fc & 0xF0;
  const air::Mac a1 = At(f, 4);
  const bool toMain = a1 == main.node || a1 == main.bssid;
  const bool toSecond = second && (a1 == second->node || a1 == second->bssid);
  if (type == 0x4) {
    if (filter & kFilterControl) return true;
    // Without the control filter, only block-ack requests and block acks to the main node address
    // get through.
    return a1 == main.node && (subtype == 0x80 || subtype == 0x90);
  }
  if (!IsGroup(a1)) return toMain || toSecond;
  if (type == 0x8) {
    if (!(filter & kFilterGroup)) return false;
    if (filter & kFilterAssociated) {
      const auto bssid = DataBssid(f);
      // Associated, group data must belong to the BSS of either context; a frame with both DS bits
      // set has no BSSID here and is dropped.
      return bssid && (*bssid == main.bssid || (second && *bssid == second->bssid));
    }
    return true;
  }
  if (type == 0x0) {
    if (subtype == 0x80 || (filter & kFilterManagementGroup)) return true;
    // An IBSS station answers the probes of its network itself: group probe requests pass.
    if (subtype == 0x40 && main.deviceType == kDeviceIbss) return true;
    // Associated: group management frames of the own BSS (a broadcast deauthentication or
    // disassociation from the AP) are heard too.
    return (filter & kFilterAssociated) && f.size() >= 22 && At(f, 16) == main.bssid;
  }
  return false;
}

void RxModel::Heard(uint16_t channel, uint32_t rate, const std::vector<uint8_t>& frame) {
  // Read takes the device lock and lets it go before mu_ is taken below.
  const Snapshot s = Read();
  std::vector<device::RxPacket> packets;
  bool burst = false;
  {
    std::lock_guard<std::mutex> g(mu_);
    counts_.heard++;
    // A scan's peers' frames are the scan's receptions, written by the scan.
    if (microcode_.commands().Scanner().Airing(frame)) return;
    // Nothing is received until the microcode runs, an RXON has come and the frame is on its
    // channel.
    if (!s.running || !s.main || s.main->channel != channel) return;
    // Noted ahead of the address and filter checks, so a beacon counts even when it is not passed
    // to the host.
    if (frame.size() >= 24 && frame[0] == 0x80) beacons_.Heard(At(frame, 16));
    const auto ta = Transmitter(frame);
    // The device does not hear its own transmissions.
    if (ta && (*ta == s.main->node || (s.second && *ta == s.second->node))) return;
    if (!Passes(*s.main, s.second, frame)) return;
    counts_.kept++;
    // The medium's frame is const, so decryption gets a copy; that copy, with the outcome as
    // status bits, is what gets encoded.
    std::vector<uint8_t> host = frame;
    uint8_t cipher = 0;
    const CipherModel::Outcome outcome = microcode_.cipher().Unprotect(s.slots, host, &cipher);
    Encode(s, channel, rate, host, CipherModel::StatusBits(s.generation, outcome, cipher),
           bursting_ ? &pending_ : &packets);
    burst = bursting_;
  }
  // Write locks mu_ itself and std::mutex is not recursive, so this has to come after the block.
  if (!burst) Write(packets, s.generation);
}

bool RxModel::Acknowledges(uint16_t channel, const std::vector<uint8_t>& frame) {
  const Snapshot s = Read();
  if (!s.running || !s.main || s.main->channel != channel || frame.size() < 10) return false;
  // The receive filter plays no part: a match with the node address of either context is enough.
  const air::Mac a1 = At(frame, 4);
  return a1 == s.main->node || (s.second && a1 == s.second->node);
}

std::optional<int> RxModel::LevelDbm(uint16_t, const air::Mac& transmitter) {
  const Snapshot s = Read();
  if (s.main && (transmitter == s.main->node || (s.second && transmitter == s.second->node))) return std::nullopt;
  std::lock_guard<std::mutex> g(mu_);
  auto it = links_.find(transmitter);
  return static_cast<int>((it != links_.end() ? it->second : default_).rssi) - 95;
}

// Uses the links, the lie counter and the burst flags without locking, so the caller must hold
// mu_.
void RxModel::Encode(const Snapshot& s, uint16_t channel, uint32_t rate, const std::vector<uint8_t>& frame,
                     uint32_t security, std::vector<device::RxPacket>* out) {
  const auto ta = Transmitter(frame);
  // Frames without a transmitter address, such as an ACK, keep the default link.
  air::Reception r = default_;
  if (ta) {
    auto it = links_.find(*ta);
    if (it != links_.end()) r = it->second;
  }
  r.channel = channel;
  r.band24 = channel <= 14;
  r.rate = static_cast<uint8_t>(rate & 0xFF);
  r.ht = (rate & 0x100) != 0;
  // The HT test comes first because 0x10A is MCS 10, whose low byte is also the code of a CCK
  // rate.
  r.cck = !r.ht && std::find(std::begin(kCckCodes), std::end(kCckCodes), r.rate) != std::end(kCckCodes);
  r.aggregated = bursting_ && aggregate_;
  r.status |= security;
  // The lie is read before the count drops, so a count of 1 still spoils one frame.
  const Lie lie = lies_ > 0 ? lie_ : Lie::kNone;
  if (lies_ > 0) lies_--;
  auto packet = [](uint8_t id, std::vector<uint8_t> body) {
    device::RxPacket p;
    p.id = id;
    p.body = std::move(body);
    return p;
  };
  // 64 more than the frame holds, so the length claims bytes that are not there.
  const uint32_t bogus = static_cast<uint32_t>(frame.size() + 64);
  if (s.generation == Generation::Brisel) {
    std::vector<uint8_t> body = air::Sxl(r, frame);
    if (lie == Lie::kFrameLength || lie == Lie::kFrameOffset) air::Put16(body, 14, bogus);
    if (lie == Lie::kPhyCount) body[0] = 200;
    out->push_back(packet(kNtfSxlFrame, std::move(body)));
  } else if (s.generation == Generation::Tolvar) {
    std::vector<uint8_t> body = air::RxFrame(1, r, frame);
    if (lie == Lie::kFrameLength) air::Put16(body, 56, bogus);
    if (lie == Lie::kFrameOffset) body[1] = 0xF0;  // 60 + 0xF0 wraps to 0x2C in 8 bits
    if (lie == Lie::kPhyCount) body[1] = 0xC0;
    out->push_back(packet(kNtfFrame, std::move(body)));
  } else {
    const air::Mac a1 = At(frame, 4);
    uint32_t status = r.status;
    if (s.second && !IsGroup(a1) && (a1 == s.second->node || a1 == s.second->bssid)) status |= kStatusPan;
    // An aggregate of three MPDUs gives one PHY packet and three MPDU packets; three separate
    // frames give three pairs.
    if (!(bursting_ && aggregate_ && phyWritten_)) {
      std::vector<uint8_t> phy = air::RxPhy(2, r);
      if (lie == Lie::kPhyCount) phy[0] = 0xFF;
      out->push_back(packet(kNtfPhy, std::move(phy)));
      phyWritten_ = bursting_ && aggregate_;
    }
    std::vector<uint8_t> mpdu = air::RxMpdu(frame, status);
    if (lie == Lie::kFrameLength || lie == Lie::kFrameOffset) air::Put16(mpdu, 0, bogus);
    out->push_back(packet(kNtfMpdu, std::move(mpdu)));
  }
}

void RxModel::Write(const std::vector<device::RxPacket>& packets, Generation g) {
  size_t i = 0;
  while (i < packets.size()) {
    if (Footprint(packets[i]) > device::kRxBufferBytes) {  // longer than any buffer: the device cuts it off
      std::lock_guard<std::mutex> guard(mu_);
      counts_.lost++;
      i++;
      continue;
    }
    std::vector<device::RxPacket> buffer;
    size_t used = 0;
    // A packet is taken before the fit is tested, so each pass advances. Brisel gets one packet
    // per buffer; for the others a buffer is filled while the next footprint fits.
    do {
      used += Footprint(packets[i]);
      buffer.push_back(packets[i++]);
    } while (g != Generation::Brisel && i < packets.size() && used + Footprint(packets[i]) <= device::kRxBufferBytes);
    std::function<void(const std::vector<device::RxPacket>&)> observer;
    {
      std::lock_guard<std::mutex> guard(mu_);
      // Copied so that the call below runs without mu_ held.
      observer = observer_;
    }
    // The observer sees the buffer before delivery, so also one that DeliverRx then turns down.
    if (observer) observer(buffer);
    const bool written = dev_.DeliverRx(buffer);
    std::lock_guard<std::mutex> guard(mu_);
    if (written) {
      counts_.buffers++;
      counts_.packets += buffer.size();
    } else {
      counts_.lost += buffer.size();
    }
  }
}

void RxModel::ObserveWrites(std::function<void(const std::vector<device::RxPacket>&)> observer) {
  std::lock_guard<std::mutex> g(mu_);
  observer_ = std::move(observer);
}

void RxModel::Burst(const std::function<void()>& airs, bool aggregate) {
  {
    std::lock_guard<std::mutex> g(mu_);
    bursting_ = true;
    aggregate_ = aggregate;
    phyWritten_ = false;
    pending_.clear();
  }
  // Runs without the lock, as Heard takes it for each frame aired.
  airs();
  std::vector<device::RxPacket> packets;
  {
    std::lock_guard<std::mutex> g(mu_);
    bursting_ = false;
    aggregate_ = false;
    // Taken out under the same lock that ends the burst, so a frame heard later is written on its
    // own.
    packets.swap(pending_);
  }
  Write(packets, GenerationOf(dev_.family()));
}

}  // namespace sim::ucode
