#include "sim/air/sim_ap.h"

#include <algorithm>
#include <memory>

#include "platform/sched/sched.h"
#include "sim/air/rx_source.h"

namespace sim::air {
namespace {

void put(std::vector<uint8_t>& out, uint8_t id, const std::vector<uint8_t>& body) {
  out.push_back(id);
  out.push_back(static_cast<uint8_t>(body.size()));
  out.insert(out.end(), body.begin(), body.end());
}

void vendor(std::vector<uint8_t>& out, const uint8_t* oui, uint8_t type, const std::vector<uint8_t>& data) {
  std::vector<uint8_t> b = {oui[0], oui[1], oui[2], type};
  b.insert(b.end(), data.begin(), data.end());
  put(out, 221, b);
}

std::vector<uint8_t> htCapabilities() {
  std::vector<uint8_t> b(26, 0);
  b[0] = 0x6E;  // 40 MHz, SM power save off (3), short GI 20/40
  b[1] = 0x10;  // DSSS/CCK in 40 MHz
  b[2] = 0x17;  // A-MPDU exponent 3, spacing 5
  b[3] = 0xFF;
  b[4] = 0xFF;
  return b;
}

std::vector<uint8_t> htInformation(uint8_t primary) {
  std::vector<uint8_t> b(22, 0);
  b[0] = primary;
  b[1] = 0x05;  // secondary above, any width
  b[2] = 0x02;  // protection mode 2
  return b;
}

constexpr uint8_t kOuiWfa[3] = {0x00, 0x50, 0xF2};
constexpr uint8_t kOui1735[3] = {0x00, 0x17, 0x35};
constexpr uint8_t kOuiCcx[3] = {0x00, 0x40, 0x96};

}  // namespace

std::vector<uint8_t> SimAccessPoint::Elements(bool probe, uint64_t tsf) const {
  std::vector<uint8_t> e;
  if (c_.ssid33) {
    put(e, 0, std::vector<uint8_t>(33, 'x'));
  } else if (c_.hidden && !probe) {
    put(e, 0, {});
  } else {
    put(e, 0, c_.ssid);
  }
  put(e, 1, c_.rates);
  if (c_.dsChannel != 0) put(e, 3, {static_cast<uint8_t>(c_.dsChannel < 0 ? c_.channel : c_.dsChannel)});
  if (!probe) {
    if (c_.shortElements) {
      put(e, 5, {c_.dtimPeriod});
    } else {
      const uint8_t count = static_cast<uint8_t>(tsf % (c_.dtimPeriod ? c_.dtimPeriod : 1));
      const uint8_t bitmap = c_.timBitmap >= 0 ? static_cast<uint8_t>(c_.timBitmap) : static_cast<uint8_t>(tsf >> 10);
      put(e, 5, {count, c_.dtimPeriod, static_cast<uint8_t>(c_.timMulticast ? 1 : 0), bitmap});
    }
  }
  if (c_.ibss) put(e, 6, c_.shortElements ? std::vector<uint8_t>{1} : std::vector<uint8_t>{0x02, 0x00});
  if (c_.country) put(e, 7, {'D', 'E', ' ', 1, 13, 20});
  if (c_.channelSwitch) put(e, 37, {1, 11, 5});
  if (c_.quiet) put(e, 40, {1, 10, 2, 0, 1, 0});
  if (c_.erp) put(e, 42, {0x00});
  if (c_.rsn) put(e, 48, {1, 0, 0x00, 0x0F, 0xAC, 4, 1, 0, 0x00, 0x0F, 0xAC, 4, 1, 0, 0x00, 0x0F, 0xAC, 2, 0, 0});
  if (c_.bssLoad) {
    const auto& l = *c_.bssLoad;
    put(e, 11, {static_cast<uint8_t>(l.stations), static_cast<uint8_t>(l.stations >> 8), l.utilization,
                static_cast<uint8_t>(l.capacity), static_cast<uint8_t>(l.capacity >> 8)});
  }
  if (!c_.extendedRates.empty()) put(e, 50, c_.extendedRates);
  const uint8_t primary = c_.htPrimary ? c_.htPrimary : c_.channel;
  if (c_.ht == 1) {
    put(e, 45, c_.shortElements ? std::vector<uint8_t>{0x02} : htCapabilities());
    put(e, 61, c_.shortElements ? std::vector<uint8_t>{primary} : htInformation(primary));
  } else if (c_.ht == 2) {
    // 00-17-35 wrappers: the type byte is the inner element's id, its length and body follow.
    std::vector<uint8_t> cap = htCapabilities();
    cap.insert(cap.begin(), static_cast<uint8_t>(cap.size()));
    vendor(e, kOui1735, 45, cap);
    std::vector<uint8_t> inf = htInformation(primary);
    inf.insert(inf.begin(), static_cast<uint8_t>(inf.size()));
    vendor(e, kOui1735, 61, inf);
  }
  if (c_.wpa) vendor(e, kOuiWfa, 1, {1, 0, 0x00, 0x50, 0xF2, 2, 1, 0, 0x00, 0x50, 0xF2, 2, 1, 0, 0x00, 0x50, 0xF2, 2});
  if (c_.ccxVersion >= 0) vendor(e, kOuiCcx, 3, {static_cast<uint8_t>(c_.ccxVersion)});
  if (c_.wmm) vendor(e, kOuiWfa, 2, {0, 1, 0x80, 0, 0x03, 0xA4, 0, 0, 0x27, 0xA4, 0, 0, 0x42, 0x43, 0x5E, 0, 0x62, 0x32, 0x2F, 0});
  if (!c_.s53Ssids.empty()) {
    std::vector<uint8_t> d = {0, static_cast<uint8_t>(c_.s53Ssids.size())};
    uint8_t index = 1;
    for (const auto& s : c_.s53Ssids) {
      d.insert(d.end(), {index++, 0x10, 0, 0x80, 0x04, static_cast<uint8_t>(s.size())});
      d.insert(d.end(), s.begin(), s.end());
    }
    vendor(e, kOuiWfa, 5, d);
  }
  for (const auto& v : c_.vendor) vendor(e, v.oui, v.type, v.data);
  if (c_.repeatKind)
    for (int i = 0; i < 26; i++) vendor(e, kOuiWfa, 9, {static_cast<uint8_t>(i)});
  for (const auto& x : c_.extra) e.insert(e.end(), x.begin(), x.end());
  if (c_.pastBody && e.size() >= 2) {
    // The last element claims one byte more than it carries.
    std::size_t last = 0;
    for (std::size_t at = 0; at + 2 <= e.size(); at += 2 + e[at + 1]) last = at;
    e[last + 1]++;
  }
  return e;
}

std::vector<uint8_t> SimAccessPoint::Frame(uint8_t subtype, const uint8_t destination[6], uint64_t tsf,
                                           bool probe) const {
  std::vector<uint8_t> f(24, 0);
  f[0] = subtype;
  for (int i = 0; i < 6; i++) {
    f[4 + i] = destination[i];
    f[10 + i] = c_.bssid[i];
    f[16 + i] = c_.bssid[i];
  }
  for (int i = 0; i < 8; i++) f.push_back(static_cast<uint8_t>(tsf >> (8 * i)));
  f.push_back(static_cast<uint8_t>(c_.beaconInterval));
  f.push_back(static_cast<uint8_t>(c_.beaconInterval >> 8));
  uint16_t capability = c_.ibss ? 0x0002 : 0x0001;
  if (c_.privacy || c_.rsn || c_.wpa) capability |= 0x0010;
  if (c_.capability >= 0) capability = static_cast<uint16_t>(c_.capability);
  f.push_back(static_cast<uint8_t>(capability));
  f.push_back(static_cast<uint8_t>(capability >> 8));
  auto e = Elements(probe, tsf);
  f.insert(f.end(), e.begin(), e.end());
  return f;
}

std::vector<uint8_t> SimAccessPoint::Beacon(uint64_t tsf) const {
  static constexpr uint8_t kBroadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  return Frame(0x80, kBroadcast, tsf, false);
}

std::vector<uint8_t> SimAccessPoint::ProbeResponse(uint64_t tsf, const uint8_t destination[6]) const {
  return Frame(0x50, destination, tsf, true);
}

}  // namespace sim::air

// ---- Management frames of a link --------------------------------------------------------

namespace sim::air {
namespace {

constexpr size_t kMgmtHeader = 24;
constexpr uint16_t kFcTypeMask = 0x000C, kFcSubtypeMask = 0x00F0;
constexpr uint32_t kCck1Rate = 0x20A;  // 1 Mbit/s CCK
constexpr uint32_t kOfdm6Rate = 0x0D;  // 6 Mbit/s OFDM
constexpr uint64_t kTuUs = 1024;
constexpr uint16_t kAidBits = 0xC000;
constexpr uint8_t kOuiWfaBytes[3] = {0x00, 0x50, 0xF2};

uint16_t Get16(const std::vector<uint8_t>& b, size_t at) { return static_cast<uint16_t>(b[at] | b[at + 1] << 8); }

void Put16At(std::vector<uint8_t>& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}

Mac MacAt(const std::vector<uint8_t>& b, size_t at) {
  Mac m{};
  for (size_t i = 0; i < 6; i++) m[i] = b[at + i];
  return m;
}

std::vector<uint8_t> Header(uint16_t fc, const Mac& a1, const Mac& a2, const Mac& a3, uint16_t sequence) {
  std::vector<uint8_t> f;
  f.reserve(64);
  Put16At(f, fc);
  Put16At(f, 0);
  for (uint8_t x : a1) f.push_back(x);
  for (uint8_t x : a2) f.push_back(x);
  for (uint8_t x : a3) f.push_back(x);
  Put16At(f, static_cast<uint16_t>((sequence & 0xFFF) << 4));
  return f;
}

bool IsMgmt(const std::vector<uint8_t>& frame, uint16_t subtype) {
  if (frame.size() < kMgmtHeader) return false;
  const uint16_t fc = Get16(frame, 0);
  return (fc & kFcTypeMask) == 0 && (fc & kFcSubtypeMask) == subtype;
}

bool IsGroupAddress(const Mac& a) { return a[0] & 1; }

std::vector<uint8_t> HtCapabilitiesBody() {
  std::vector<uint8_t> b(26, 0);
  b[0] = 0x6E;  // 40 MHz, SM power save off, short GI 20/40
  b[1] = 0x10;  // DSSS/CCK in 40 MHz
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

}  // namespace

std::optional<std::vector<Element>> ParseElements(const std::vector<uint8_t>& bytes, size_t at) {
  std::vector<Element> out;
  while (at < bytes.size()) {
    if (at + 2 > bytes.size()) return std::nullopt;
    const size_t length = bytes[at + 1];
    if (at + 2 + length > bytes.size()) return std::nullopt;
    Element e;
    e.id = bytes[at];
    e.body.assign(bytes.begin() + static_cast<std::ptrdiff_t>(at + 2),
                  bytes.begin() + static_cast<std::ptrdiff_t>(at + 2 + length));
    out.push_back(std::move(e));
    at += 2 + length;
  }
  return out;
}

std::vector<uint8_t> EncodeElements(const std::vector<Element>& elements) {
  std::vector<uint8_t> out;
  for (const Element& e : elements) {
    out.push_back(e.id);
    out.push_back(static_cast<uint8_t>(e.body.size()));
    for (uint8_t b : e.body) out.push_back(b);
  }
  return out;
}

std::optional<std::vector<uint8_t>> AuthFrame::Challenge() const {
  for (const Element& e : elements)
    if (e.id == kIeChallenge) return e.body;
  return std::nullopt;
}

std::vector<uint8_t> AssocRequest::ElementIds() const {
  std::vector<uint8_t> ids;
  for (const Element& e : elements) ids.push_back(e.id);
  return ids;
}

const Element* AssocRequest::Find(uint8_t id) const {
  for (const Element& e : elements)
    if (e.id == id) return &e;
  return nullptr;
}

const Element* AssocRequest::FindVendor(const uint8_t oui[3], uint8_t type) const {
  for (const Element& e : elements)
    if (e.id == kIeVendor && e.body.size() >= 4 && e.body[0] == oui[0] && e.body[1] == oui[1] &&
        e.body[2] == oui[2] && e.body[3] == type)
      return &e;
  return nullptr;
}

std::optional<MgmtHeader> DecodeMgmtHeader(const std::vector<uint8_t>& frame) {
  if (frame.size() < kMgmtHeader) return std::nullopt;
  MgmtHeader h;
  h.frameControl = Get16(frame, 0);
  if ((h.frameControl & kFcTypeMask) != 0) return std::nullopt;
  h.duration = Get16(frame, 2);
  h.addr1 = MacAt(frame, 4);
  h.addr2 = MacAt(frame, 10);
  h.addr3 = MacAt(frame, 16);
  h.sequenceControl = Get16(frame, 22);
  return h;
}

std::optional<AuthFrame> DecodeAuth(const std::vector<uint8_t>& frame) {
  if (!IsMgmt(frame, kFcAuthentication)) return std::nullopt;
  AuthFrame a;
  a.header = *DecodeMgmtHeader(frame);
  a.body.assign(frame.begin() + kMgmtHeader, frame.end());
  if (a.header.frameControl & kFcProtected) {
    a.protectedFrame = true;
    return a;
  }
  if (frame.size() < kMgmtHeader + 6) return std::nullopt;
  a.algorithm = Get16(frame, kMgmtHeader);
  a.sequence = Get16(frame, kMgmtHeader + 2);
  a.status = Get16(frame, kMgmtHeader + 4);
  auto elements = ParseElements(frame, kMgmtHeader + 6);
  if (!elements) return std::nullopt;
  a.elements = std::move(*elements);
  return a;
}

std::optional<AssocRequest> DecodeAssocRequest(const std::vector<uint8_t>& frame) {
  const bool reassociation = IsMgmt(frame, kFcReassocRequest);
  if (!reassociation && !IsMgmt(frame, kFcAssocRequest)) return std::nullopt;
  const size_t fixed = reassociation ? 10 : 4;
  if (frame.size() < kMgmtHeader + fixed) return std::nullopt;
  AssocRequest r;
  r.header = *DecodeMgmtHeader(frame);
  r.reassociation = reassociation;
  r.capability = Get16(frame, kMgmtHeader);
  r.listenInterval = Get16(frame, kMgmtHeader + 2);
  if (reassociation) r.currentAp = MacAt(frame, kMgmtHeader + 4);
  auto elements = ParseElements(frame, kMgmtHeader + fixed);
  if (!elements) return std::nullopt;
  r.elements = std::move(*elements);
  return r;
}

std::optional<AssocResponse> DecodeAssocResponse(const std::vector<uint8_t>& frame) {
  const bool reassociation = IsMgmt(frame, kFcReassocResponse);
  if (!reassociation && !IsMgmt(frame, kFcAssocResponse)) return std::nullopt;
  if (frame.size() < kMgmtHeader + 6) return std::nullopt;
  AssocResponse r;
  r.header = *DecodeMgmtHeader(frame);
  r.reassociation = reassociation;
  r.capability = Get16(frame, kMgmtHeader);
  r.status = Get16(frame, kMgmtHeader + 2);
  r.aid = Get16(frame, kMgmtHeader + 4);
  auto elements = ParseElements(frame, kMgmtHeader + 6);
  if (!elements) return std::nullopt;
  r.elements = std::move(*elements);
  return r;
}

std::optional<DeauthFrame> DecodeDeauth(const std::vector<uint8_t>& frame) {
  const bool disassociation = IsMgmt(frame, kFcDisassoc);
  if (!disassociation && !IsMgmt(frame, kFcDeauth)) return std::nullopt;
  if (frame.size() < kMgmtHeader + 2) return std::nullopt;
  DeauthFrame d;
  d.header = *DecodeMgmtHeader(frame);
  d.disassociation = disassociation;
  d.reason = Get16(frame, kMgmtHeader);
  return d;
}

std::vector<uint8_t> EncodeAuth(const Mac& a1, const Mac& a2, const Mac& a3, uint16_t sequence, uint16_t algorithm,
                                uint16_t transaction, uint16_t status, const std::vector<Element>& elements) {
  std::vector<uint8_t> f = Header(kFcAuthentication, a1, a2, a3, sequence);
  Put16At(f, algorithm);
  Put16At(f, transaction);
  Put16At(f, status);
  for (uint8_t b : EncodeElements(elements)) f.push_back(b);
  return f;
}

std::vector<uint8_t> EncodeAssocRequest(const Mac& a1, const Mac& a2, const Mac& a3, uint16_t sequence,
                                        const AssocRequest& request) {
  std::vector<uint8_t> f =
      Header(request.reassociation ? kFcReassocRequest : kFcAssocRequest, a1, a2, a3, sequence);
  Put16At(f, request.capability);
  Put16At(f, request.listenInterval);
  if (request.reassociation)
    for (uint8_t b : request.currentAp) f.push_back(b);
  for (uint8_t b : EncodeElements(request.elements)) f.push_back(b);
  return f;
}

std::vector<uint8_t> EncodeAssocResponse(const Mac& a1, const Mac& a2, const Mac& a3, uint16_t sequence,
                                         bool reassociation, uint16_t capability, uint16_t status, uint16_t aid,
                                         const std::vector<Element>& elements) {
  std::vector<uint8_t> f = Header(reassociation ? kFcReassocResponse : kFcAssocResponse, a1, a2, a3, sequence);
  Put16At(f, capability);
  Put16At(f, status);
  Put16At(f, aid);
  for (uint8_t b : EncodeElements(elements)) f.push_back(b);
  return f;
}

std::vector<uint8_t> EncodeDeauth(const Mac& a1, const Mac& a2, const Mac& a3, uint16_t sequence, bool disassociation,
                                  uint16_t reason) {
  std::vector<uint8_t> f = Header(disassociation ? kFcDisassoc : kFcDeauth, a1, a2, a3, sequence);
  Put16At(f, reason);
  return f;
}

// ---- ServingAp ----------------------------------------------------------------------------

Mac BssidOf(const ApConfig& c) {
  Mac m{};
  for (size_t i = 0; i < 6; i++) m[i] = c.bssid[i];
  return m;
}

ApConfig NamedAp(const std::string& ssid, const Mac& bssid, uint8_t channel) {
  ApConfig c;
  c.ssid.assign(ssid.begin(), ssid.end());
  for (size_t i = 0; i < 6; i++) c.bssid[i] = bssid[i];
  c.channel = channel;
  if (channel > 14) {
    c.rates = {0x8C, 0x12, 0x98, 0x24, 0xB0, 0x48, 0x60, 0x6C};
    c.extendedRates.clear();
    c.erp = false;
  }
  return c;
}

ServingAp::ServingAp(Medium& medium, ApConfig config, ApAnswers answers)
    : AccessPoint(BssidOf(config)),
      medium_(medium),
      ap_(std::move(config)),
      channel_(ap_.config().channel),
      answers_(std::move(answers)) {
  medium_.Add(channel_, this);
  StartBeaconing();
}

ServingAp::~ServingAp() {
  StopBeaconing();
  std::vector<uint64_t> pending;
  {
    std::lock_guard<std::mutex> g(m_);
    pending.swap(pending_);
  }
  for (uint64_t id : pending) ::sched::CancelDeviceEvent(id);
  medium_.Remove(this);
}

uint32_t ServingAp::Rate() const { return channel_ <= 14 ? kCck1Rate : kOfdm6Rate; }

uint16_t ServingAp::NextSequence() {
  const uint16_t s = sequence_;
  sequence_ = static_cast<uint16_t>((sequence_ + 1) & 0xFFF);
  return s;
}

void ServingAp::SetAnswers(const ApAnswers& answers) {
  std::lock_guard<std::mutex> g(m_);
  answers_ = answers;
}

ApAnswers ServingAp::Answers() {
  std::lock_guard<std::mutex> g(m_);
  return answers_;
}

void ServingAp::Air(const std::vector<uint8_t>& frame) { medium_.Send(channel_, Rate(), frame); }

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
  const uint16_t interval = ap_.config().beaconInterval ? ap_.config().beaconInterval : uint16_t{100};
  const uint64_t period = uint64_t{interval} * kTuUs;
  const uint64_t now = static_cast<uint64_t>(::sched::Now()) / ::sched::kTicksPerUs;
  const uint64_t next = (now / period + 1) * period;
  std::lock_guard<std::mutex> g(m_);
  if (!beaconing_) return;
  beaconEvent_ = ::sched::ScheduleDeviceEvent(static_cast<::sched::Ticks>(next) * ::sched::kTicksPerUs, [this] {
    std::vector<uint8_t> beacon;
    {
      std::lock_guard<std::mutex> g2(m_);
      beaconEvent_ = 0;
      if (!beaconing_) return;
      beacons_++;
      beacon = ap_.Beacon(static_cast<uint64_t>(::sched::Now()) / ::sched::kTicksPerUs);
    }
    Air(beacon);
    ScheduleBeacon();
  });
}

void ServingAp::Later(const AnswerTiming& when, std::vector<uint8_t> frame, std::function<void()> apply) {
  // Called with m_ held.
  if (when.never) return;
  auto id = std::make_shared<uint64_t>(0);
  *id = ::sched::ScheduleDeviceEvent(
      ::sched::Now() + static_cast<::sched::Ticks>(when.delayUs) * ::sched::kTicksPerUs,
      [this, id, frame = std::move(frame), apply = std::move(apply)] {
        {
          std::lock_guard<std::mutex> g(m_);
          pending_.erase(std::remove(pending_.begin(), pending_.end(), *id), pending_.end());
          if (apply) apply();
          answered_.push_back(frame);
        }
        Air(frame);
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

void ServingAp::SetStationState(const Mac& address, StationState state) {
  {
    std::lock_guard<std::mutex> g(m_);
    ApStation& s = stations_[address];
    s.state = state;
    if (state == StationState::kAssociated) {
      if (!s.aid) s.aid = answers_.aid & 0x3FFF;
    } else {
      s.aid = 0;
    }
  }
  if (state == StationState::kAssociated)
    Associate(address);
  else
    Disassociate(address);
}

std::vector<uint8_t> ServingAp::SendDeauthentication(const Mac& to, uint16_t reason, std::optional<Mac> transmitter,
                                                     std::optional<Mac> bssid) {
  const bool forged = transmitter.has_value() || bssid.has_value();
  std::vector<uint8_t> frame;
  {
    std::lock_guard<std::mutex> g(m_);
    frame = EncodeDeauth(to, transmitter.value_or(Address()), bssid.value_or(Address()), NextSequence(), false, reason);
  }
  if (!forged) {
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

bool ServingAp::Receive(const std::vector<uint8_t>& frame) {
  if (!AckAttempt()) return false;
  if (frame.size() < 2) return true;
  const uint16_t fc = Get16(frame, 0);
  const uint16_t type = fc & kFcTypeMask;
  if (type == 0x4 || frame.size() < kMgmtHeader) {  // control frames: acknowledged only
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
  {
    std::lock_guard<std::mutex> g(m_);
    auto it = stations_.find(from);
    const StationState state = it == stations_.end() ? StationState::kUnauthenticated : it->second.state;
    const bool allowed = needed == 1 || (needed == 2 && state != StationState::kUnauthenticated) ||
                         (needed == 3 && state == StationState::kAssociated);
    if (allowed) {
      if (type == 0) TakeManagement(frame);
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
  if (type != 0) TakeData(frame);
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
      // Frame 3 of shared key: answered with frame 4 when a challenge went out (the
      // challenge text is not checked until the adapter has WEP), else out of sequence.
      const uint16_t status = s.challengeSent ? answers_.auth4Status : uint16_t{14};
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
    if (status == kStatusSuccess && a.algorithm != 0 && a.algorithm != 1) status = kStatusUnsupportedAlgorithm;
    std::vector<Element> elements;
    const bool challenge = status == kStatusSuccess && a.algorithm == 1;
    if (challenge) elements.push_back({kIeChallenge, answers_.challenge});
    auto answer = EncodeAuth(station, bssid, bssid, NextSequence(), a.algorithm, 2, status, elements);
    const uint16_t algorithm = a.algorithm;
    Later(answers_.auth2, std::move(answer), [this, station, status, algorithm, challenge] {
      ApStation& st = stations_[station];
      // A new authentication ends any association the station had.
      st.aid = 0;
      st.algorithm = algorithm;
      st.challengeSent = challenge;
      st.state = status == kStatusSuccess && !challenge ? StationState::kAuthenticated
                                                         : StationState::kUnauthenticated;
      Disassociate(station);
    });
    return;
  }
  if (subtype == kFcAssocRequest || subtype == kFcReassocRequest) {
    h.assoc = DecodeAssocRequest(frame);
    heard_.push_back(h);
    if (!h.assoc) return;
    const AssocRequest& r = *h.assoc;
    const uint16_t status = answers_.assocStatus;
    const uint16_t aid = status == kStatusSuccess ? static_cast<uint16_t>((answers_.aid & 0x3FFF) | kAidBits) : 0;
    std::vector<Element> elements;
    elements.push_back({kIeRates, answers_.rates});
    if (!answers_.extendedRates.empty()) elements.push_back({kIeExtendedRates, answers_.extendedRates});
    if (answers_.ht) {
      elements.push_back({kIeHtCapabilities, HtCapabilitiesBody()});
      elements.push_back({kIeHtOperation, HtOperationBody(static_cast<uint8_t>(channel_))});
    }
    if (answers_.wmm) elements.push_back({kIeVendor, WmmParameterBody()});
    for (const Element& e : answers_.extraResponseElements) elements.push_back(e);
    auto answer = EncodeAssocResponse(station, bssid, bssid, NextSequence(), r.reassociation, answers_.capability,
                                      status, aid, elements);
    const uint16_t listen = r.listenInterval;
    Later(answers_.assoc, std::move(answer), [this, station, status, aid, listen] {
      ApStation& st = stations_[station];
      if (status != kStatusSuccess) return;
      st.state = StationState::kAssociated;
      st.aid = aid & 0x3FFF;
      st.listenInterval = listen;
      st.associations++;
      Associate(station);
    });
    return;
  }
  if (subtype == kFcDeauth || subtype == kFcDisassoc) {
    h.deauth = DecodeDeauth(frame);
    heard_.push_back(h);
    if (!h.deauth) return;
    ApStation& s = stations_[station];
    if (h.deauth->disassociation) {
      if (s.state == StationState::kAssociated) s.state = StationState::kAuthenticated;
    } else {
      s.state = StationState::kUnauthenticated;
      s.challengeSent = false;
    }
    s.aid = 0;
    Disassociate(station);
    return;
  }
  heard_.push_back(h);
}

ServingAp& ApScene::Add(ApConfig config) {
  aps_.push_back(std::make_unique<ServingAp>(medium_, std::move(config)));
  return *aps_.back();
}

ServingAp* ApScene::Find(const Mac& bssid) {
  for (auto& ap : aps_)
    if (ap->Bssid() == bssid) return ap.get();
  return nullptr;
}

}  // namespace sim::air
