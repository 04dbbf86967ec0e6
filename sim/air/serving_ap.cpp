// The serving access point: answers, station state, frame classes, beacons.
#include <algorithm>
#include <memory>
#include <utility>

#include "platform/sched/sched.h"
#include "sim/air/ap_crypto.h"
#include "sim/air/roam_air.h"
#include "sim/air/rx_source.h"
#include "sim/air/sim_ap.h"

namespace sim::air {
namespace {

// Plays a simulated access point on a Medium: it airs beacons, answers stations and keeps each
// station's state, keys and streams. A received frame goes through Receive, which checks it
// against the sender's state; management frames then go to TakeManagement, which builds an answer
// and gives it to Later, and the state change happens only when that answer is due. Data frames go
// through the reorder window and TakeData, after which PassEapol feeds the authenticator. One
// non-recursive mutex, m_, guards the shared state, so methods that lock it, sending data among
// them, must run without it, while those marked as called with it held must not lock it again.
constexpr size_t kMgmtHeader = 24;
constexpr uint16_t kFcTypeMask = 0x000C, kFcSubtypeMask = 0x00F0;
constexpr uint32_t kCck1Rate = 0x20A;  // 1 Mbit/s CCK
constexpr uint32_t kOfdm6Rate = 0x0D;  // 6 Mbit/s OFDM
constexpr uint64_t kTuUs = 1024;
constexpr uint16_t kAidBits = 0xC000;

// Little-endian read with no bounds check, so callers make sure at + 1 lies inside b. Bytes 08 02
// give 0x0208.
uint16_t Get16(const std::vector<uint8_t>& b, size_t at) { return static_cast<uint16_t>(b[at] | b[at + 1] << 8); }
uint16_t Get16BigEndian(const std::vector<uint8_t>& b, size_t at) {
  return static_cast<uint16_t>(b[at] << 8 | b[at + 1]);
}

// Reads six bytes unchecked; the caller must know that b reaches at + 6.
Mac MacAt(const std::vector<uint8_t>& b, size_t at) {
  Mac m{};
  for (size_t i = 0; i < 6; i++) m[i] = b[at + i];
  return m;
}

// The low bit of the first octet marks multicast and broadcast: FF gives 1, 00 gives 0.
bool IsGroupAddress(const Mac& a) { return a[0] & 1; }

std::vector<uint8_t> HtCapabilitiesBody() {
  std::vector<uint8_t> b(26, 0);
  b[0] = 0x6E;  // 40 MHz, SM power save off, short GI 20/40
  b[1] = 0x10;  // DSSS/CCK in 40 MHz
  // Exponent and spacing share the byte: 3 | 5 << 2 = 0x17.
  b[2] = 0x17;  // A-MPDU exponent 3, spacing 5
  b[3] = 0xFF;  // MCS 0-15
  b[4] = 0xFF;
  return b;
}

std::vector<uint8_t> HtOperationBody(uint8_t primary) {
  std::vector<uint8_t> b(22, 0);
  b[0] = primary;
  b[1] = 0x05;  // secondary channel above, any channel width
  return b;
}

// The WMM parameter element's body (00-50-F2, type 2, subtype 1, version 1): QoS info,
// reserved, then AC_BE, AC_BK, AC_VI, AC_VO {ACI/AIFSN, ECWmin/max, TXOP}.
std::vector<uint8_t> WmmParameterBody() {
  return {0x00, 0x50, 0xF2, 0x02, 0x01, 0x01, 0x80, 0x00, 0x03, 0xA4, 0x00, 0x00, 0x27, 0xA4,
          0x00, 0x00, 0x42, 0x43, 0x5E, 0x00, 0x62, 0x32, 0x2F, 0x00};
}

// An element as aired: id, length, body.
std::vector<uint8_t> Whole(const Element& e) {
  // The length field is one byte, so a body longer than 255 bytes would be cut down to its low
  // eight bits here while the whole body still followed.
  std::vector<uint8_t> out = {e.id, static_cast<uint8_t>(e.body.size())};
  out.insert(out.end(), e.body.begin(), e.body.end());
  return out;
}

// The PMKID list of an RSN element's body: version, group suite, pairwise count and list,
// AKM count and list, capabilities, then PMKID count and list. Empty when the body ends
// before the list or a count runs past it.
std::vector<std::array<uint8_t, 16>> PmkidsOf(const std::vector<uint8_t>& b) {
  // With one pairwise and one AKM suite, the offset goes 6, 12, 18, then 20 after the
  // capabilities; a single PMKID then takes bytes 22 to 37. A body that stops at 20 bytes has no
  // count to read and gives an empty list.
  size_t at = 6;  // version and group suite
  for (int list = 0; list < 2; list++) {
    if (at + 2 > b.size()) return {};
    // A large count can push the offset past the end; the size check at the top of the next round,
    // or the one after the capabilities, catches that before anything is read.
    at += 2 + size_t{4} * Get16(b, at);
  }
  at += 2;  // capabilities
  if (at + 2 > b.size()) return {};
  const size_t count = Get16(b, at);
  at += 2;
  // Checked before the vector is allocated, so a count the body cannot hold costs no memory. The
  // product is computed in size_t and cannot overflow: 65535 entries need 1048560 bytes.
  if (at + 16 * count > b.size()) return {};
  std::vector<std::array<uint8_t, 16>> out(count);
  for (size_t i = 0; i < count; i++) std::copy(b.begin() + at + 16 * i, b.begin() + at + 16 * (i + 1), out[i].begin());
  return out;
}

constexpr uint8_t kIeRsn = 48, kIeCckm = 156;
constexpr uint8_t kWpaOui[3] = {0x00, 0x50, 0xF2};
constexpr uint16_t kEapolEthertype = 0x888E;
constexpr uint16_t kFcProtected = 0x4000;
constexpr uint16_t kFcNoData = 0x0040;  // subtype bit 2: null and QoS null frames

// A data frame in the clear carrying an EAPOL PDU behind LLC/SNAP.
bool PlainEapol(const std::vector<uint8_t>& frame) {
  const size_t h = crypto::HeaderLength(frame.data(), frame.size());
  // A zero header length means the header could not be measured. The eight bytes are six of
  // LLC/SNAP and two of ethertype, so for a 24-byte header the ethertype is read at offset 30.
  if (!h || (Get16(frame, 0) & kFcProtected) || frame.size() < h + 8) return false;
  static constexpr uint8_t kSnap[6] = {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00};
  return std::equal(kSnap, kSnap + 6, frame.begin() + static_cast<std::ptrdiff_t>(h)) &&
         Get16BigEndian(frame, h + 6) == kEapolEthertype;
}

}  // namespace

// The base class takes the BSSID before config is moved into ap_, and the channel is read back
// from ap_ rather than from the moved-from argument. Joining the medium and starting the beacons
// come last, when the members are ready for callbacks.
ServingAp::ServingAp(Medium& medium, ApConfig config, ApAnswers answers)
    : AccessPoint(BssidOf(config)),
      medium_(medium),
      ap_(std::move(config)),
      channel_(ap_.config().channel),
      answers_(std::move(answers)) {
  medium_.Add(channel_, this);
  StartBeaconing();
}

// Sources of callbacks are shut down one after another: beacons, the authenticator, pending
// answers, then delivery from the medium. The lambdas behind them hold a bare this, so none may
// run after the object is gone.
ServingAp::~ServingAp() {
  StopBeaconing();
  authenticator_.reset();  // its timers go before anything they reach
  std::vector<uint64_t> pending;
  {
    std::lock_guard<std::mutex> g(m_);
    pending.swap(pending_);
  }
  // Cancelled outside m_, because the events take that mutex themselves.
  for (uint64_t id : pending) ::sched::CancelDeviceEvent(id);
  medium_.Remove(this);
}

// Channels up to 14 are the 2.4 GHz band, where 1 Mbit/s CCK is usable; the higher ones need OFDM.
uint32_t ServingAp::Rate() const { return channel_ <= 14 ? kCck1Rate : kOfdm6Rate; }

uint16_t ServingAp::TakeSequence() {
  std::lock_guard<std::mutex> g(m_);
  return NextSequence();
}

// Sequence numbers have 12 bits, so a next value of 4096 continues at 0.
void ServingAp::ContinueSequence(uint16_t next) {
  std::lock_guard<std::mutex> g(m_);
  sequence_ = static_cast<uint16_t>(next & 0xFFF);
}

// Needs m_ held; TakeSequence is the locking form for callers that do not hold it. After 4095
// comes 0.
uint16_t ServingAp::NextSequence() {
  const uint16_t s = sequence_;
  sequence_ = static_cast<uint16_t>((sequence_ + 1) & 0xFFF);
  return s;
}

// Requests that arrive from now on see the new answers. An answer already given to Later keeps the
// frame and delay it was built with.
void ServingAp::SetAnswers(const ApAnswers& answers) {
  std::lock_guard<std::mutex> g(m_);
  answers_ = answers;
}

ApAnswers ServingAp::Answers() {
  std::lock_guard<std::mutex> g(m_);
  return answers_;
}

// The change runs with m_ held, so it must not call methods of this AP that lock it. BSSID and
// channel are put back afterwards, since the base class and the medium were given them at
// construction and would no longer agree with the config.
void ServingAp::UpdateConfig(const std::function<void(ApConfig&)>& change) {
  std::lock_guard<std::mutex> g(m_);
  ApConfig& c = ap_.config();
  const ApConfig before = c;
  change(c);
  for (size_t i = 0; i < 6; i++) c.bssid[i] = before.bssid[i];
  c.channel = before.channel;
}

void ServingAp::Air(const std::vector<uint8_t>& frame) { medium_.Send(channel_, Rate(), frame); }

// Builds a from-DS frame: receiver, BSSID, then source, which defaults to the BSSID. With a tid it
// becomes QoS data with a two-byte QoS control field. It takes m_ several times, so it must be
// called without it, and it returns the bytes as they were aired.
std::vector<uint8_t> ServingAp::SendData(const Mac& to, uint16_t ethertype, const std::vector<uint8_t>& payload,
                                         std::optional<uint8_t> tid, std::optional<Mac> sa) {
  const Mac bssid = Address();
  const Mac source = sa.value_or(bssid);
  std::vector<uint8_t> f = {static_cast<uint8_t>(tid ? 0x88 : 0x08), 0x02, 0, 0};
  f.insert(f.end(), to.begin(), to.end());
  f.insert(f.end(), bssid.begin(), bssid.end());
  f.insert(f.end(), source.begin(), source.end());
  uint16_t sequence = 0;
  {
    std::lock_guard<std::mutex> g(m_);
    if (tid) {
      // Each TID counts separately from the shared counter, so other traffic leaves no gaps in a
      // TID's sequence. The mask keeps the index within 0 to 15.
      sequence = qosSequence_[*tid & 0xF];
      qosSequence_[*tid & 0xF] = static_cast<uint16_t>((sequence + 1) & 0xFFF);
    } else {
      sequence = NextSequence();
    }
  }
  // The low four bits are the fragment number, which stays 0. Sequence 0x123 becomes 0x1230 and
  // goes out as 30 12.
  const uint16_t sc = static_cast<uint16_t>(sequence << 4);
  f.insert(f.end(), {static_cast<uint8_t>(sc), static_cast<uint8_t>(sc >> 8)});
  if (tid) f.insert(f.end(), {static_cast<uint8_t>(*tid & 0xF), 0});
  f.insert(f.end(), {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00, static_cast<uint8_t>(ethertype >> 8),
                     static_cast<uint8_t>(ethertype)});
  f.insert(f.end(), payload.begin(), payload.end());
  bool clear = false;
  {
    std::lock_guard<std::mutex> g(m_);
    // The request is used up by this one frame. Handshake messages are sent through here as well,
    // so one of them can be the frame that consumes it.
    clear = std::exchange(clearNext_, false);
  }
  const std::vector<uint8_t> aired = clear ? f : Security().Protect(f);
  {
    std::lock_guard<std::mutex> g(m_);
    // Kept after protection, so ResendLastData repeats the very same bytes, sequence number
    // included, instead of protecting the frame again.
    lastData_ = aired;
  }
  Air(aired);
  return aired;
}

std::vector<uint8_t> ServingAp::ResendLastData() {
  std::vector<uint8_t> f;
  {
    std::lock_guard<std::mutex> g(m_);
    f = lastData_;
  }
  // Nothing is aired before the first SendData; the empty vector returned tells the caller so.
  if (!f.empty()) Air(f);
  return f;
}

void ServingAp::SendNextDataInClear() {
  std::lock_guard<std::mutex> g(m_);
  clearNext_ = true;
}

// ---- The authenticator's side ----------------------------------------------------------

// Called with m_ held.
void ServingAp::MakeAuthenticator() {
  const ApConfig& c = ap_.config();
  if (authenticator_ || c.passphrase.empty()) return;
  const bool rsn = c.rsn || c.rsnElement;
  if (!rsn && !c.wpa && !c.wpaElement) return;
  AuthenticatorConfig a;
  a.handshake = rsn ? KeyHandshake::kWpa2Ccmp : KeyHandshake::kWpaTkip;
  a.ssid.assign(c.ssid.begin(), c.ssid.end());
  a.passphrase = c.passphrase;
  a.bssid = Address();
  // Message 3 repeats the element the beacon carries.
  if (auto elements = ParseElements(ap_.Elements(false, 0), 0)) {
    for (const Element& e : *elements) {
      const bool wpa = e.id == kIeVendor && e.body.size() >= 4 && std::equal(kWpaOui, kWpaOui + 3, e.body.begin()) &&
                       e.body[3] == 1;
      if ((rsn && e.id == kIeRsn) || (!rsn && wpa)) {
        a.element = Whole(e);
        break;
      }
    }
  }
  tkip_ = !rsn;
  // Both callbacks lock m_, so authenticator calls that may lead to them, such as Receive, Rekey
  // and StartHandshake, are made with the mutex released.
  authenticator_ = std::make_unique<ApAuthenticator>(
      std::move(a), [this](const MacAddress& sta, const std::vector<uint8_t>& pdu) {
        SendEapol(sta, pdu);
      },
      [this](const MacAddress& sta, bool completed) {
        HandshakeDone(sta, completed);
      });
}

// Called with m_ held.
void ServingAp::ForgetKeys(const Mac& station) {
  auto it = stations_.find(station);
  if (it != stations_.end()) it->second.keyed = false;
  if (!authenticator_) return;
  authenticator_->RemoveStation(station);
  // The AP's ciphers hold one station's keys.
  Security().ClearKeys();
  // The cipher has just lost its group key; without this reset InstallGroupKey would find the same
  // key recorded as installed and skip setting it again.
  groupInstalled_.reset();
}

// The pointer stays owned by the AP and is used after m_ is released, so it must not be kept
// beyond the AP's lifetime.
ApAuthenticator* ServingAp::Authenticator() {
  std::lock_guard<std::mutex> g(m_);
  return authenticator_.get();
}

uint32_t ServingAp::DroppedBeforeKeys() {
  std::lock_guard<std::mutex> g(m_);
  return droppedBeforeKeys_;
}

void ServingAp::SendEapol(const Mac& station, const std::vector<uint8_t>& pdu) {
  SendData(station, kEapolEthertype, pdu);
}

// Runs as the authenticator's callback, without m_. A failed handshake, or one that reports no
// installed pairwise keys, changes nothing.
void ServingAp::HandshakeDone(const Mac& station, bool completed) {
  ApAuthenticator* auth = Authenticator();
  if (!completed || !auth) return;
  const PairwiseKeys keys = auth->pairwise(station);
  if (!keys.installed) return;
  {
    std::lock_guard<std::mutex> g(m_);
    auto it = stations_.find(station);
    // The station may have left while the handshake was running; its keys must not be installed
    // for an association that no longer exists.
    if (it == stations_.end() || it->second.state != StationState::kAssociated) return;
    // Set before InstallGroupKey, which does nothing as long as no station is keyed.
    it->second.keyed = true;
  }
  ApKey key;
  key.cipher = tkip_ ? ApCipher::kTkip : ApCipher::kCcmp;
  key.key = keys.tk;
  Security().SetKey(false, key);
  InstallGroupKey();
}

// Copies the authenticator's current group key into the AP's cipher if it is new. It can be called
// repeatedly, which is why the handshake, a rekey and received EAPOL all end here.
void ServingAp::InstallGroupKey() {
  ApAuthenticator* auth = Authenticator();
  if (!auth) return;
  const GroupKeys group = auth->group();
  {
    std::lock_guard<std::mutex> g(m_);
    bool keyed = false;
    for (const auto& [address, s] : stations_) keyed = keyed || s.keyed;
    if (!keyed) return;
    // Id and key must both match to count as unchanged. Setting the same key again would give it a
    // starting counter a second time.
    if (groupInstalled_ && groupInstalled_->key_id == group.key_id && groupInstalled_->gtk == group.gtk) return;
    groupInstalled_ = group;
  }
  ApKey key;
  key.cipher = tkip_ ? ApCipher::kTkip : ApCipher::kCcmp;
  key.keyId = group.key_id;
  key.key = group.gtk;
  // The receive sequence counter names the last value already used, so sending starts one above
  // it: an rsc of 0 gives 1.
  key.firstCounter = group.rsc + 1;
  Security().SetKey(true, key);
}

void ServingAp::RekeyGroup() {
  ApAuthenticator* auth = Authenticator();
  if (!auth) return;
  auth->Rekey();
  // Installs whatever group key the authenticator reports right after the rekey. PassEapol checks
  // again after later EAPOL frames, so a change that shows up only then is picked up too.
  InstallGroupKey();
}

// Hands the authenticator the EAPOL frames that came in since the last call. Must run without m_,
// as the replies go out through SendData.
void ServingAp::PassEapol() {
  ApAuthenticator* auth = nullptr;
  std::vector<Msdu> fresh;
  {
    std::lock_guard<std::mutex> g(m_);
    auth = authenticator_.get();
    if (!auth) return;
    fresh = MsdusFrom(msdusPassed_);
    // Counts the MSDUs looked at, not just the EAPOL ones, so each is considered once. The count
    // moves under the same lock as the read, so two calls cannot take the same MSDU.
    msdusPassed_ += fresh.size();
  }
  bool passed = false;
  for (const Msdu& m : fresh) {
    if (!m.snap || m.ethertype != kEapolEthertype || !(m.frame_control & kFcToDs)) continue;
    auth->Receive(m.sa, m.payload.data(), m.payload.size());
    passed = true;
  }
  // A received message can complete a handshake or a rekey, so the group key is compared again.
  if (passed) InstallGroupKey();
}

// The flag makes a second start harmless. The lock is released first because ScheduleBeacon takes
// it.
void ServingAp::StartBeaconing() {
  {
    std::lock_guard<std::mutex> g(m_);
    if (beaconing_) return;
    beaconing_ = true;
  }
  ScheduleBeacon();
}

void ServingAp::StopBeaconing() {
  uint64_t event = 0;
  {
    std::lock_guard<std::mutex> g(m_);
    beaconing_ = false;
    event = beaconEvent_;
    // Zeroing the id makes an event that can no longer be cancelled fail its comparison and air
    // nothing.
    beaconEvent_ = 0;
  }
  if (event) ::sched::CancelDeviceEvent(event);
}

bool ServingAp::Beaconing() {
  std::lock_guard<std::mutex> g(m_);
  return beaconing_;
}

size_t ServingAp::BeaconsSent() {
  std::lock_guard<std::mutex> g(m_);
  return beacons_;
}

// Beacons go at the target beacon times of the AP's clock (virtual µs since 0).
void ServingAp::ScheduleBeacon() {
  std::lock_guard<std::mutex> g(m_);
  // One chain of beacon events: a restart while a beacon is being aired keeps the one
  // scheduled first.
  if (!beaconing_ || beaconEvent_) return;
  // An interval of 0 would make the period zero and the division below invalid, so 100 TU is used
  // instead.
  const uint16_t interval = ap_.config().beaconInterval ? ap_.config().beaconInterval : uint16_t{100};
  const uint64_t period = uint64_t{interval} * kTuUs;
  const uint64_t now = static_cast<uint64_t>(::sched::Now()) / ::sched::kTicksPerUs;
  // The next multiple strictly after now. With 100 TU the period is 102400 µs: at 250000 the
  // beacon is due at 307200, and at exactly 102400 it is due at 204800, so a beacon never
  // schedules another for the same instant.
  const uint64_t next = (now / period + 1) * period;
  // The event's id is known only once scheduling returns, yet the callback needs it, so both share
  // this cell. The callback waits for m_, which is held here until the id is stored.
  auto id = std::make_shared<uint64_t>(0);
  *id = ::sched::ScheduleDeviceEvent(static_cast<::sched::Ticks>(next) * ::sched::kTicksPerUs, [this, id] {
    std::vector<uint8_t> beacon;
    {
      std::lock_guard<std::mutex> g2(m_);
      // An event cancelled too late (stopped, maybe restarted since) airs nothing.
      if (beaconEvent_ != *id) return;
      // Cleared so that the ScheduleBeacon call at the end is not turned away as a second chain.
      beaconEvent_ = 0;
      if (!beaconing_) return;
      beacons_++;
      beacon = ap_.Beacon(static_cast<uint64_t>(::sched::Now()) / ::sched::kTicksPerUs);
      const uint16_t sc = static_cast<uint16_t>(NextSequence() << 4);
      if (beacon.size() >= 24) {
        beacon[22] = static_cast<uint8_t>(sc);
        beacon[23] = static_cast<uint8_t>(sc >> 8);
      }
    }
    Air(beacon);
    // Called after the lock is gone, since it locks m_ itself. If the beacons were stopped during
    // Air, it schedules nothing and the chain ends.
    ScheduleBeacon();
  });
  beaconEvent_ = *id;
}

// Schedules an answer together with its effects. At the due time apply runs with m_ held, then the
// frame is aired, then after runs without m_, which is the place for anything that sends or locks.
void ServingAp::Later(const AnswerTiming& when, std::vector<uint8_t> frame, std::function<void()> apply,
                      std::function<void()> after) {
  // Called with m_ held.
  if (when.never) return;
  auto id = std::make_shared<uint64_t>(0);
  *id = ::sched::ScheduleDeviceEvent(
      ::sched::Now() + static_cast<::sched::Ticks>(when.delayUs) * ::sched::kTicksPerUs,
      [this, id, frame = std::move(frame), apply = std::move(apply), after = std::move(after)] {
        {
          std::lock_guard<std::mutex> g(m_);
          // An event that has run takes itself off the list, so the destructor cancels only those
          // still waiting. The caller holds m_ until the id has been added, so this cannot come
          // too early.
          pending_.erase(std::remove(pending_.begin(), pending_.end(), *id), pending_.end());
          if (apply) apply();
          answered_.push_back(frame);
        }
        Air(frame);
        if (after) after();
      });
  pending_.push_back(*id);
}

std::vector<ApHeard> ServingAp::Heard() {
  std::lock_guard<std::mutex> g(m_);
  return heard_;
}

void ServingAp::ClearHeard() {
  std::lock_guard<std::mutex> g(m_);
  heard_.clear();
  answered_.clear();
}

std::optional<ApStation> ServingAp::Station(const Mac& address) {
  std::lock_guard<std::mutex> g(m_);
  auto it = stations_.find(address);
  if (it == stations_.end()) return std::nullopt;
  return it->second;
}

StationState ServingAp::StateOf(const Mac& address) {
  std::lock_guard<std::mutex> g(m_);
  auto it = stations_.find(address);
  return it == stations_.end() ? StationState::kUnauthenticated : it->second.state;
}

uint32_t ServingAp::DroppedByClass() {
  std::lock_guard<std::mutex> g(m_);
  return droppedByClass_;
}

std::vector<std::vector<uint8_t>> ServingAp::Answered() {
  std::lock_guard<std::mutex> g(m_);
  return answered_;
}

std::vector<RogueReport> ServingAp::RogueReports() {
  std::vector<RogueReport> out;
  for (const Msdu& m : Msdus()) {
    // Reports count only if their sender was associated; bodies that do not decode as a report are
    // skipped.
    if (!m.from_associated) continue;
    if (auto r = DecodeRogueReport(m.body.data(), m.body.size())) out.push_back(*r);
  }
  return out;
}

// Forces a state without any frame exchange, adding the station if it is unknown. Any state but
// associated also takes away its AID, keys, sessions and streams.
void ServingAp::SetStationState(const Mac& address, StationState state) {
  {
    std::lock_guard<std::mutex> g(m_);
    ApStation& s = stations_[address];
    s.state = state;
    if (state == StationState::kAssociated) {
      // An AID the station already has is kept. The mask removes the two top bits, which belong
      // only to the form sent on air.
      if (!s.aid) s.aid = answers_.aid & 0x3FFF;
    } else {
      s.aid = 0;
      ForgetKeys(address);
      EndSessions(address);
      EndStreams(address);
    }
  }
  if (state == StationState::kAssociated)
    Associate(address);
  else
    Disassociate(address);
}

void ServingAp::SetKrk(const Mac& station, const std::array<uint8_t, 16>& krk) {
  std::lock_guard<std::mutex> g(m_);
  krks_[station] = krk;
}

// Naming a transmitter or BSSID, even the AP's own, marks the frame as forged: it is aired, but
// the AP's view of its stations stays the same.
std::vector<uint8_t> ServingAp::SendDeauthentication(const Mac& to, uint16_t reason, std::optional<Mac> transmitter,
                                                     std::optional<Mac> bssid) {
  const bool forged = transmitter.has_value() || bssid.has_value();
  std::vector<uint8_t> frame;
  {
    std::lock_guard<std::mutex> g(m_);
    frame = EncodeDeauth(to, transmitter.value_or(Address()), bssid.value_or(Address()), NextSequence(), false, reason);
  }
  if (!forged) {
    // States change before the frame is aired, so a station that reacts at once already meets the
    // new state.
    for (const Mac& station : Targets(to)) SetStationState(station, StationState::kUnauthenticated);
  }
  Air(frame);
  return frame;
}

std::vector<uint8_t> ServingAp::SendDisassociation(const Mac& to, uint16_t reason, std::optional<Mac> transmitter,
                                                   std::optional<Mac> bssid) {
  const bool forged = transmitter.has_value() || bssid.has_value();
  std::vector<uint8_t> frame;
  {
    std::lock_guard<std::mutex> g(m_);
    frame = EncodeDeauth(to, transmitter.value_or(Address()), bssid.value_or(Address()), NextSequence(), true, reason);
  }
  if (!forged) {
    for (const Mac& station : Targets(to))
      if (StateOf(station) == StationState::kAssociated) SetStationState(station, StationState::kAuthenticated);
  }
  Air(frame);
  return frame;
}

// Returns a copy, because the callers then use SetStationState, which locks m_ and changes the
// map. An unknown unicast address gives an empty list, so sending to it creates no station entry.
std::vector<Mac> ServingAp::Targets(const Mac& to) {
  std::lock_guard<std::mutex> g(m_);
  std::vector<Mac> out;
  if (!IsGroupAddress(to)) {
    if (stations_.count(to)) out.push_back(to);
    return out;
  }
  for (const auto& [address, s] : stations_) out.push_back(address);
  return out;
}

// The result says whether the frame was acknowledged, not whether it was accepted: dropped and
// malformed frames also return true. False means that the acknowledgement failed and the frame was
// not looked at.
bool ServingAp::Receive(const std::vector<uint8_t>& frame) {
  if (!AckAttempt()) return false;
  if (frame.size() < 2) return true;
  const uint16_t fc = Get16(frame, 0);
  const uint16_t type = fc & kFcTypeMask;
  if (type == 0x4 || frame.size() < kMgmtHeader) {  // control frames: acknowledged only
    // A block-ack request moves the window of the sender's session.
    std::vector<std::vector<uint8_t>> released;
    // The transmitter's address occupies bytes 10 to 15, so shorter control frames cannot name a
    // session.
    if (type == 0x4 && frame.size() >= 16) {
      std::lock_guard<std::mutex> g(m_);
      Reorder(MacAt(frame, 10), frame, released);
    }
    for (const auto& f : released) TakeData(f);
    TakeData(frame);
    return true;
  }
  const Mac from = MacAt(frame, 10);
  // Frame classes: 1 needs nothing; 2 (association, reassociation, disassociation) an
  // authenticated sender; 3 (data with a DS bit, action) an associated one.
  int needed = 1;
  if (type == 0) {
    const uint16_t subtype = fc & kFcSubtypeMask;
    if (subtype == kFcAssocRequest || subtype == kFcReassocRequest || subtype == kFcDisassoc) needed = 2;
    if (subtype == kFcAction) needed = 3;
  } else if (type == 0x8 && (fc & (kFcToDs | kFcFromDs))) {
    needed = 3;
  }
  std::vector<uint8_t> notice;
  // QoS data of a TID with a session goes through its window.
  bool reordered = false;
  std::vector<std::vector<uint8_t>> released;
  {
    std::lock_guard<std::mutex> g(m_);
    auto it = stations_.find(from);
    const StationState state = it == stations_.end() ? StationState::kUnauthenticated : it->second.state;
    const bool allowed = needed == 1 || (needed == 2 && state != StationState::kUnauthenticated) ||
                         (needed == 3 && state == StationState::kAssociated);
    if (allowed) {
      if (it != stations_.end()) {
        it->second.powerSave = (fc & 0x1000) != 0;
        // Counts plain null frames only; QoS null has subtype bits 0xC0 and does not match.
        if (type == 0x8 && (fc & kFcSubtypeMask) == 0x40) it->second.nullFrames++;
        // Before its keys only EAPOL in the clear passes the AP's port.
        if (type == 0x8 && authenticator_ && needed == 3 && !(fc & kFcNoData) && !it->second.keyed &&
            !PlainEapol(frame)) {
          droppedBeforeKeys_++;
          return true;
        }
      }
      if (type == 0) TakeManagement(frame);
      // True means the session's window took the frame, which is then delivered through released,
      // perhaps on a later call and in order, and not directly.
      if (type == 0x8 && needed == 3) reordered = Reorder(from, frame, released);
    } else {
      droppedByClass_++;
      if (type == 0) {
        ApHeard h;
        h.time = ::sched::Now();
        h.frameControl = fc;
        h.from = from;
        h.frame = frame;
        h.assoc = DecodeAssocRequest(frame);
        h.deauth = DecodeDeauth(frame);
        h.dropped = true;
        heard_.push_back(std::move(h));
      }
      // Not authenticated: deauthentication, reason 6 for a class-2 frame, 7 for a
      // class-3 one; authenticated but not associated: disassociation, reason 7.
      if (answers_.noticeClassErrors && !IsGroupAddress(from)) {
        const bool disassociate = state == StationState::kAuthenticated;
        const uint16_t reason = needed == 2 ? kReasonClass2FromUnauthenticated : kReasonClass3FromUnassociated;
        notice = EncodeDeauth(from, Address(), Address(), NextSequence(), disassociate, reason);
      }
      if (notice.empty()) return true;
    }
  }
  if (!notice.empty()) {
    Air(notice);
    return true;
  }
  if (type != 0) {
    if (!reordered) TakeData(frame);
    for (const auto& f : released) TakeData(f);
    // Comes after TakeData so that EAPOL from this very frame is already among the MSDUs it reads.
    PassEapol();
  }
  return true;
}

// Called with m_ held.
void ServingAp::TakeManagement(const std::vector<uint8_t>& frame) {
  ApHeard h;
  h.time = ::sched::Now();
  h.frameControl = Get16(frame, 0);
  h.from = MacAt(frame, 10);
  h.frame = frame;
  const Mac station = h.from;
  const Mac bssid = Address();
  const uint16_t subtype = h.frameControl & kFcSubtypeMask;
  if (subtype == kFcAuthentication) {
    h.auth = DecodeAuth(frame);
    heard_.push_back(h);
    if (!h.auth) return;
    const AuthFrame& a = *h.auth;
    ApStation& s = stations_[station];
    if (a.protectedFrame || a.sequence == 3) {
      // Frame 3 of shared key: answered with frame 4 when a challenge went out, else out
      // of sequence. Under the AP's key it is decrypted and must carry frame 2's challenge.
      uint16_t status = s.challengeSent ? answers_.auth4Status : uint16_t{14};
      auto issued = challenges_.find(station);
      // A stored challenge exists only if the AP was protecting frames when frame 1 came;
      // otherwise the configured status stands. A frame 3 that is not protected or does not
      // decrypt counts as a challenge failure.
      if (s.challengeSent && issued != challenges_.end()) {
        std::optional<std::vector<uint8_t>> plain;
        if (a.protectedFrame) plain = Security().Unprotect(frame);
        const uint16_t check = plain ? issued->second.CheckSequence3(plain->data() + kMgmtHeader,
                                                                      plain->size() - kMgmtHeader)
                                     : kStatusChallengeFailure;
        // Only a failed check overrides the configured status, so a test can still refuse a
        // station that returned the right challenge.
        if (check != kStatusSuccess) status = check;
        challenges_.erase(issued);
      }
      auto answer = EncodeAuth(station, bssid, bssid, NextSequence(), 1, 4, status);
      Later(answers_.auth4, std::move(answer), [this, station, status] {
        ApStation& st = stations_[station];
        st.challengeSent = false;
        if (status == kStatusSuccess) {
          st.state = StationState::kAuthenticated;
          st.algorithm = 1;
        }
      });
      return;
    }
    if (a.sequence != 1) return;  // only frames 1 and 3 come from a station
    uint16_t status = answers_.authStatus;
    // A configured refusal comes first; algorithms other than open system (0) and shared key (1)
    // are refused only where the AP would have accepted.
    if (status == kStatusSuccess && a.algorithm != 0 && a.algorithm != 1) status = kStatusUnsupportedAlgorithm;
    std::vector<Element> elements;
    const bool challenge = status == kStatusSuccess && a.algorithm == 1;
    challenges_.erase(station);
    if (challenge && Security().Protecting()) {
      // A fresh challenge, kept to check frame 3 against.
      const std::vector<uint8_t> body = challenges_[station].BuildSequence2();
      // The first eight bytes are the fixed authentication fields (six) and the element's id and
      // length (two). EncodeAuth is given the bare challenge text as an element body.
      elements.push_back({kIeChallenge, std::vector<uint8_t>(body.begin() + 8, body.end())});
    } else if (challenge) {
      elements.push_back({kIeChallenge, answers_.challenge});
    }
    auto answer = EncodeAuth(station, bssid, bssid, NextSequence(), a.algorithm, 2, status, elements);
    const uint16_t algorithm = a.algorithm;
    Later(answers_.auth2, std::move(answer), [this, station, status, algorithm, challenge] {
      ApStation& st = stations_[station];
      // A new authentication ends any association the station had.
      st.aid = 0;
      st.algorithm = algorithm;
      st.challengeSent = challenge;
      // Open system is finished with frame 2. Shared key stays unauthenticated until frame 4
      // reports success.
      st.state = status == kStatusSuccess && !challenge ? StationState::kAuthenticated
                                                         : StationState::kUnauthenticated;
      ForgetKeys(station);
      EndSessions(station);
      EndStreams(station);
      Disassociate(station);
    });
    return;
  }
  if (subtype == kFcAssocRequest || subtype == kFcReassocRequest) {
    h.assoc = DecodeAssocRequest(frame);
    heard_.push_back(h);
    if (!h.assoc) return;
    const AssocRequest& r = *h.assoc;
    uint16_t status = answers_.assocStatus;
    {
      ApStation& s = stations_[station];
      const Element* rsn = r.Find(kIeRsn);
      const Element* wpa = r.FindVendor(kWpaOui, 1);
      const Element* cckm = r.Find(kIeCckm);
      // RSN is preferred when the request carries both elements. The element is kept whole, with
      // id and length, for the handshake and the CCKM check.
      s.securityElement = rsn ? Whole(*rsn) : wpa ? Whole(*wpa) : std::vector<uint8_t>{};
      s.pmkids = rsn ? PmkidsOf(rsn->body) : std::vector<std::array<uint8_t, 16>>{};
      s.cckmElement = cckm ? Whole(*cckm) : std::vector<uint8_t>{};
      s.cckm.reset();
      auto krk = krks_.find(station);
      // The check needs a key set through SetKrk; without one the element is only stored. With
      // one, an unreadable element or a wrong MIC refuses the association whatever status was
      // configured.
      if (cckm && krk != krks_.end()) {
        s.cckm = CheckCckmElement(krk->second.data(), station, bssid, s.securityElement.data(),
                                  s.securityElement.size(), s.cckmElement.data(), s.cckmElement.size());
        if (!s.cckm || !s.cckm->mic_ok) status = kStatusUnspecifiedFailure;
      }
    }
    // On air the two top bits are set: AID 1 is sent as 0xC001, and the station entry stores it as
    // 1 again. A refusal carries 0.
    const uint16_t aid = status == kStatusSuccess ? static_cast<uint16_t>((answers_.aid & 0x3FFF) | kAidBits) : 0;
    // QoS: the AP's dialect to a station that asks for it; without one, the fixed WMM
    // parameters to a station that sent a WMM information element.
    const ApQos& qos = ap_.config().qos;
    const ApQosRequest asked = DecodeQosRequest(r);
    const bool wmmDialect = qos.dialect == ApQosDialect::kWmm || qos.dialect == ApQosDialect::kWmmSa;
    // The request must match the AP's dialect: an 802.11e request is not granted by a WMM AP, nor
    // the reverse.
    const bool granted = (qos.dialect == ApQosDialect::kDot11e && asked.Dot11e()) ||
                         (wmmDialect && asked.wmmInfo.has_value()) ||
                         (qos.dialect == ApQosDialect::kNone && answers_.wmm && asked.wmmInfo.has_value());
    uint16_t capability = answers_.capability;
    std::vector<Element> elements;
    elements.push_back({kIeRates, answers_.rates});
    if (!answers_.extendedRates.empty()) elements.push_back({kIeExtendedRates, answers_.extendedRates});
    if (answers_.ht) {
      elements.push_back({kIeHtCapabilities, HtCapabilitiesBody()});
      elements.push_back({kIeHtOperation, HtOperationBody(static_cast<uint8_t>(channel_))});
    }
    if (granted && qos.dialect == ApQosDialect::kNone) {
      elements.push_back({kIeVendor, WmmParameterBody()});
    } else if (granted) {
      capability = static_cast<uint16_t>(capability | qos.CapabilityBits());
      if (auto own = ParseElements(QosElements(qos, true), 0)) elements.insert(elements.end(), own->begin(), own->end());
    }
    // Carried streams: those of the priorities the test admits are answered with their
    // TSPEC and kept.
    std::vector<ApTrafficStream> carried;
    if (r.reassociation) {
      // A list that does not decode is treated as empty, so the reassociation itself goes on.
      std::vector<ReassocTspec> tspecs = DecodeReassocTspecs(r.elements).value_or(std::vector<ReassocTspec>{});
      for (const ReassocTspec& t : tspecs) {
        const TsInfo info = t.tspec.info;
        // Streams outside the admitted priorities get no element in the answer but still appear in
        // reassocHeard_ below.
        if (std::find(reassocAdmits_.begin(), reassocAdmits_.end(), info.userPriority) == reassocAdmits_.end())
          continue;
        elements.push_back({kIeVendor, ReassocTspecBody(t.tspec)});
        ApTrafficStream s;
        s.station = station;
        s.dialect = TsDialect();
        s.tsid = info.tsid;
        s.direction = info.direction;
        s.userPriority = info.userPriority;
        // Indexed by user priority: 0 and 3 map to best effort (0), 1 and 2 to background (1), 4
        // and 5 to video (2), 6 and 7 to voice (3).
        static constexpr uint8_t kUpAci[8] = {0, 1, 1, 0, 2, 2, 3, 3};
        s.aci = kUpAci[info.userPriority & 7];
        s.tspec = t.tspec;
        carried.push_back(s);
      }
      reassocHeard_.push_back(std::move(tspecs));
    }
    const bool sameAp = r.reassociation && r.currentAp == bssid;
    for (const Element& e : answers_.extraResponseElements) elements.push_back(e);
    {
      ApStation& s = stations_[station];
      s.qos = asked;
      s.qosGranted = granted && status == kStatusSuccess;
    }
    auto answer = EncodeAssocResponse(station, bssid, bssid, NextSequence(), r.reassociation, capability,
                                      status, aid, elements);
    const uint16_t listen = r.listenInterval;
    const std::vector<uint8_t> element = stations_[station].securityElement;
    // Shared by the two callbacks: the first decides under m_ whether a handshake is due, the
    // second starts it without the lock. It stays false when the association is refused.
    auto handshake = std::make_shared<bool>(false);
    Later(
        answers_.assoc, std::move(answer),
        [this, station, status, aid, listen, handshake, sameAp, carried] {
          ApStation& st = stations_[station];
          // A refusal leaves the station's state, and any association it already has, untouched.
          if (status != kStatusSuccess) return;
          st.state = StationState::kAssociated;
          st.aid = aid & 0x3FFF;
          st.listenInterval = listen;
          st.associations++;
          Associate(station);
          // Keys, sessions and streams of an earlier association go; a PSK network starts its
          // handshake.
          ForgetKeys(station);
          EndSessions(station);
          // Reassociating to this same AP keeps the existing streams. The carried ones are stored
          // after this step, or it would remove them again.
          if (!sameAp) EndStreams(station);
          for (const ApTrafficStream& s : carried) streams_[{station, s.tsid, s.direction}] = s;
          // Follows ForgetKeys, so the handshake starts with the previous association's keys gone.
          MakeAuthenticator();
          *handshake = authenticator_ != nullptr;
        },
        [this, station, element, handshake] {
          if (*handshake) Authenticator()->StartHandshake(station, element);
        });
    return;
  }
  if (subtype == kFcProbeRequest) {
    heard_.push_back(h);
    // A probe for its SSID (or the wildcard) is answered with the full set of elements.
    auto elements = ParseElements(frame, kMgmtHeader);
    if (!elements) return;
    const ApConfig& c = ap_.config();
    // An empty SSID is the wildcard and matches. A probe without any SSID element is answered too.
    for (const Element& e : *elements)
      if (e.id == kIeSsid && !e.body.empty() && e.body != c.ssid) return;
    const uint64_t tsf = static_cast<uint64_t>(::sched::Now()) / ::sched::kTicksPerUs;
    std::vector<uint8_t> answer = ap_.ProbeResponse(tsf, station.data());
    const uint16_t sc = static_cast<uint16_t>(NextSequence() << 4);
    answer[22] = static_cast<uint8_t>(sc);
    answer[23] = static_cast<uint8_t>(sc >> 8);
    // A probe changes no station state, so there is nothing to apply.
    Later(answers_.probe, std::move(answer), nullptr);
    return;
  }
  // The length is tested first because the category is the byte right after the header.
  if (subtype == kFcAction && frame.size() > kMgmtHeader && frame[kMgmtHeader] == kBlockAckCategory) {
    TakeBlockAck(frame, h);
    heard_.push_back(h);
    return;
  }
  if (subtype == kFcAction && frame.size() > kMgmtHeader &&
      (frame[kMgmtHeader] == kQosActionCategory || frame[kMgmtHeader] == kWmmActionCategory)) {
    TakeTsAction(frame);
    heard_.push_back(h);
    return;
  }
  if (subtype == kFcDeauth || subtype == kFcDisassoc) {
    h.deauth = DecodeDeauth(frame);
    heard_.push_back(h);
    if (!h.deauth) return;
    ApStation& s = stations_[station];
    if (h.deauth->disassociation) {
      // Disassociation lowers only an associated station, to authenticated. Deauthentication goes
      // all the way down and also forgets a challenge in progress, so a later frame 3 is out of
      // sequence.
      if (s.state == StationState::kAssociated) s.state = StationState::kAuthenticated;
    } else {
      s.state = StationState::kUnauthenticated;
      s.challengeSent = false;
    }
    s.aid = 0;
    ForgetKeys(station);
    EndSessions(station);
    EndStreams(station);
    Disassociate(station);
    return;
  }
  heard_.push_back(h);
}

ServingAp& ApScene::Add(ApConfig config) {
  // Held by pointer so that the returned reference stays valid when the vector grows.
  aps_.push_back(std::make_unique<ServingAp>(medium_, std::move(config)));
  return *aps_.back();
}

// Returns the first match in the order the APs were added, or null; the scene keeps ownership.
ServingAp* ApScene::Find(const Mac& bssid) {
  for (auto& ap : aps_)
    if (ap->Bssid() == bssid) return ap.get();
  return nullptr;
}

}  // namespace sim::air
