// Levels over virtual time, vanishing APs and the IAPP messages of a link.
#include "sim/air/roam_air.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>

#include "platform/sched/sched.h"
#include "sim/air/sim_ap.h"

namespace sim::air {
namespace {

// Plays the radio side of roaming: signal levels that follow a plan over virtual time, APs that
// fall silent, and IAPP messages. A LevelPlan computes the level for a given time from its sorted
// changes; a LevelTrack samples it through scheduler events and passes changes to a callback.
// Neighbor elements are nested in an IAPP message and that in a data frame, and the decoders
// unpack message and elements step by step, refusing malformed elements. The last part reads
// traffic streams out of association elements and sets up an AP's QoS.
constexpr uint32_t kCck1Rate = 0x20A;
constexpr uint32_t kOfdm6Rate = 0x0D;
// 8 SNAP bytes, 2 of length, type, subtype and two 6-byte addresses.
constexpr size_t kIappHeader = 24;
constexpr uint8_t kCcxOui[3] = {0x00, 0x40, 0x96};

int64_t NowUs() { return static_cast<int64_t>(::sched::Now()) / ::sched::kTicksPerUs; }

// IAPP fields are big-endian, unlike the little-endian fields of the 802.11 header.
void PutBe16(std::vector<uint8_t>& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}
uint16_t Be16(const std::vector<uint8_t>& b, size_t at) { return static_cast<uint16_t>(b[at] << 8 | b[at + 1]); }
Mac MacIn(const std::vector<uint8_t>& b, size_t at) {
  Mac m{};
  std::copy(b.begin() + static_cast<std::ptrdiff_t>(at), b.begin() + static_cast<std::ptrdiff_t>(at + 6), m.begin());
  return m;
}

}  // namespace

// ---- Levels --------------------------------------------------------------------------------

LevelPlan& LevelPlan::Step(int64_t atUs, int dbm) {
  Change c;
  c.atUs = atUs;
  c.dbm = dbm;
  changes_.push_back(c);
  // Changes may be added in any time order. The stable sort keeps those with equal times in the
  // order they were added, so of two steps at one time the later call wins in Exact.
  std::stable_sort(changes_.begin(), changes_.end(), [](const Change& a, const Change& b) { return a.atUs < b.atUs; });
  return *this;
}

LevelPlan& LevelPlan::Ramp(int64_t fromUs, double dbPerSecond, int untilDbm) {
  Change c;
  c.atUs = fromUs;
  c.ramp = true;
  c.dbPerSecond = dbPerSecond;
  // For a ramp this is the limit, not the starting level; the ramp starts from whatever the plan
  // gives at fromUs.
  c.dbm = untilDbm;
  changes_.push_back(c);
  std::stable_sort(changes_.begin(), changes_.end(), [](const Change& a, const Change& b) { return a.atUs < b.atUs; });
  return *this;
}

// Replays the changes from the start level up to `us`. With start -50 and a ramp at 0 of -2 dB/s
// until -70, it gives -60 at 5 s and -70 from 10 s on.
double LevelPlan::Exact(int64_t us) const {
  double level = start_;
  for (size_t i = 0; i < changes_.size() && changes_[i].atUs <= us; i++) {
    const Change& c = changes_[i];
    if (!c.ramp) {
      level = c.dbm;
      continue;
    }
    // The ramp runs until the next change or `us`, whichever comes first.
    const int64_t end = i + 1 < changes_.size() ? std::min(us, changes_[i + 1].atUs) : us;
    const double moved = c.dbPerSecond * static_cast<double>(end - c.atUs) / 1e6;
    const double target = level + moved;
    // The inner max or min keeps a ramp from moving backwards when the level is already past the
    // limit: at -80, a falling ramp until -70 leaves the level at -80 instead of lifting it.
    level = c.dbPerSecond >= 0 ? std::min(target, std::max(level, static_cast<double>(c.dbm)))
                               : std::max(target, std::min(level, static_cast<double>(c.dbm)));
  }
  return level;
}

LevelPlan LevelPlan::Shifted(int64_t byUs) const {
  LevelPlan out = *this;
  // All times move by the same amount, so the list stays sorted without another sort.
  for (Change& c : out.changes_) c.atUs += byUs;
  return out;
}

// lround rounds halves away from zero, so -69.5 reads as -70.
int LevelPlan::At(int64_t us) const { return static_cast<int>(std::lround(Exact(us))); }

std::optional<int64_t> LevelPlan::ReachesAtOrBelow(int dbm, int64_t fromUs) const {
  if (At(fromUs) <= dbm) return fromUs;
  // Candidate times: each change, and where each ramp crosses the level; the first that
  // holds wins.
  std::vector<int64_t> times;
  for (size_t i = 0; i < changes_.size(); i++) {
    const Change& c = changes_[i];
    if (c.atUs >= fromUs) times.push_back(c.atUs);
    // Only a falling ramp can cross the level downwards between changes; a step can reach it only
    // at its own time, which is already a candidate.
    if (c.ramp && c.dbPerSecond < 0) {
      const double before = Exact(c.atUs);
      // Rounding to the nearest dBm: the level reads `dbm` from dbm + 0.5 on.
      const double need = before - (static_cast<double>(dbm) + 0.5);
      if (need >= 0) {
        // With level -50, a slope of -2 dB/s and dbm -70, need is 19.5 and the crossing comes 9.75
        // s after the ramp starts. The ramp's limit and later changes are ignored here; the At
        // test below discards crossings that never happen.
        const int64_t t = c.atUs + static_cast<int64_t>(std::ceil(need / -c.dbPerSecond * 1e6));
        if (t >= fromUs) times.push_back(t);
      }
    }
  }
  std::sort(times.begin(), times.end());
  // Each candidate is tested against the whole plan, earliest first. The extra microsecond covers
  // floating-point error that leaves the level just above the rounding edge.
  for (int64_t t : times)
    for (int64_t d = 0; d <= 1; d++)
      if (At(t + d) <= dbm) return t + d;
  return std::nullopt;
}

// Shared between the track and its scheduled callback, which holds it weakly. `mu` guards live,
// event, given and last; apply is set once, before the first Tick, and is called without the lock.
// An event of 0 means none is pending.
struct LevelTrack::State {
  std::mutex mu;
  bool live = true;
  uint64_t event = 0;
  bool given = false;
  int last = 0;
  std::function<void(int)> apply;
};

// The first Tick runs inside the constructor, so apply is called before it returns. A period of 0
// becomes 1, since otherwise each tick would schedule the next one at the same virtual time.
LevelTrack::LevelTrack(LevelPlan plan, std::function<void(int dbm)> apply, uint32_t periodUs)
    : plan_(std::move(plan)), s_(std::make_shared<State>()), periodUs_(periodUs ? periodUs : 1) {
  s_->apply = std::move(apply);
  Tick();
}

LevelTrack::~LevelTrack() {
  uint64_t event = 0;
  {
    std::lock_guard<std::mutex> g(s_->mu);
    // Tick tests live before it applies a level and again before it schedules the next event. The
    // pending event is cancelled after the lock is released, as its callback takes the same mutex.
    s_->live = false;
    event = s_->event;
    s_->event = 0;
  }
  if (event) ::sched::CancelDeviceEvent(event);
}

// Returns the level last handed out, which can lag the plan by up to one period.
int LevelTrack::Current() {
  std::lock_guard<std::mutex> g(s_->mu);
  return s_->given ? s_->last : plan_.At(NowUs());
}

void LevelTrack::Tick() {
  const int level = plan_.At(NowUs());
  bool changed = false;
  {
    std::lock_guard<std::mutex> g(s_->mu);
    if (!s_->live) return;
    // The first tick counts as a change even when the level equals the initial value of last.
    changed = !s_->given || s_->last != level;
    s_->given = true;
    s_->last = level;
  }
  // Called without the lock so that apply may call Current(), which takes the same non-recursive
  // mutex.
  if (changed && s_->apply) s_->apply(level);
  std::lock_guard<std::mutex> g(s_->mu);
  if (!s_->live) return;
  std::weak_ptr<State> weak = s_;
  s_->event = ::sched::ScheduleDeviceEvent(
      ::sched::Now() + static_cast<::sched::Ticks>(periodUs_) * ::sched::kTicksPerUs, [this, weak] {
        auto s = weak.lock();
        if (!s) return;
        {
          std::lock_guard<std::mutex> g2(s->mu);
          if (!s->live) return;
          // This event has fired, so the destructor must no longer find its id to cancel.
          s->event = 0;
        }
        Tick();
      });
}

void Vanish(ServingAp& ap) {
  ap.StopBeaconing();
  ap.SetMode(AccessPoint::Mode::kGone);
}

// Undoes Vanish in reverse order, so the AP has its mode back before beacons start. The mode
// becomes kAck whatever it was before.
void Return(ServingAp& ap) {
  ap.SetMode(AccessPoint::Mode::kAck);
  ap.StartBeaconing();
}

// Looks at beaconing only, so an AP whose beacons were stopped in another way also counts as
// vanished.
bool Vanished(ServingAp& ap) { return !ap.Beaconing(); }

// ---- IAPP --------------------------------------------------------------------------------

std::vector<uint8_t> EncodeIapp(uint8_t type, uint8_t subtype, const Mac& destination, const Mac& source,
                                const std::vector<uint8_t>& data, std::optional<uint16_t> declaredLength) {
  std::vector<uint8_t> m(kIappSnap, kIappSnap + 8);
  // The length covers everything after the SNAP header: 16 bytes of length, type, subtype and
  // addresses, plus the data. Ten data bytes give 26. A declared length replaces it unchecked,
  // which allows messages whose length disagrees with their size.
  PutBe16(m, declaredLength.value_or(static_cast<uint16_t>(16 + data.size())));
  m.push_back(type);
  m.push_back(subtype);
  m.insert(m.end(), destination.begin(), destination.end());
  m.insert(m.end(), source.begin(), source.end());
  m.insert(m.end(), data.begin(), data.end());
  return m;
}

std::vector<uint8_t> EncodeNeighborElements(const std::vector<IappNeighbor>& neighbors) {
  std::vector<uint8_t> out;
  for (const IappNeighbor& n : neighbors) {
    std::vector<uint8_t> body(n.bssid.begin(), n.bssid.end());
    body.push_back(n.channel);
    body.push_back(n.band);
    body.push_back(n.phy);
    // Each optional part is a sub-element of type, length and body. The lengths 6, 4 and 5 must
    // stay as they are, because the decoder recognises these types only with exactly those
    // lengths.
    if (n.rf) {
      body.push_back(1);
      body.push_back(6);
      for (int8_t v : *n.rf) body.push_back(static_cast<uint8_t>(v));
    }
    if (n.tsf) {
      body.push_back(2);
      body.push_back(4);
      body.insert(body.end(), n.tsf->begin(), n.tsf->end());
    }
    if (n.item3) {
      body.push_back(3);
      body.push_back(5);
      body.insert(body.end(), n.item3->begin(), n.item3->end());
    }
    for (const auto& [type, sub] : n.other) {
      body.push_back(type);
      body.push_back(static_cast<uint8_t>(sub.size()));
      body.insert(body.end(), sub.begin(), sub.end());
    }
    out.push_back(kIappNeighborElement);
    // Counts the body only: 9 fixed bytes plus the sub-elements, so 17 with `rf` alone.
    out.push_back(static_cast<uint8_t>(body.size()));
    out.insert(out.end(), body.begin(), body.end());
  }
  return out;
}

std::vector<uint8_t> EncodeNeighborMessage(bool directedRoam, const Mac& destination, const Mac& source,
                                           const std::vector<IappNeighbor>& neighbors) {
  return EncodeIapp(kIappNeighborType, directedRoam ? kIappDirectedRoam : kIappNeighborList, destination, source,
                    EncodeNeighborElements(neighbors));
}

std::vector<uint8_t> IappDataFrame(const Mac& to, const Mac& apBssid, const std::vector<uint8_t>& iapp,
                                   uint16_t sequence, std::optional<Mac> transmitter, std::optional<Mac> bssid) {
  std::vector<uint8_t> f(24 + iapp.size(), 0);
  f[0] = 0x08;
  f[1] = 0x02;  // FromDS
  // Both addresses default to the AP's BSSID; either can be replaced on its own.
  const Mac a2 = transmitter.value_or(apBssid), a3 = bssid.value_or(apBssid);
  std::copy(to.begin(), to.end(), f.begin() + 4);
  std::copy(a2.begin(), a2.end(), f.begin() + 10);
  std::copy(a3.begin(), a3.end(), f.begin() + 16);
  // Sequence 0x801 becomes bytes 10 80: the number sits in the upper 12 bits and the fragment
  // number is 0.
  f[22] = static_cast<uint8_t>(sequence << 4);
  f[23] = static_cast<uint8_t>(sequence >> 4);
  std::copy(iapp.begin(), iapp.end(), f.begin() + 24);
  return f;
}

std::vector<uint8_t> SendIapp(Medium& medium, ServingAp& ap, const Mac& to, const std::vector<uint8_t>& iapp,
                              std::optional<Mac> transmitter, std::optional<Mac> bssid) {
  // One counter serves all APs and callers, hence the atomic. Numbers start at 0x800 and go from
  // 0xFFF to 0; the 16-bit wrap is a multiple of 4096, so it causes no jump.
  static std::atomic<uint16_t> sequence{0x800};
  const uint16_t s = static_cast<uint16_t>(sequence.fetch_add(1) & 0xFFF);
  auto frame = IappDataFrame(to, ap.Bssid(), iapp, s, transmitter, bssid);
  // CCK rates exist only in the 2.4 GHz band, so channels above 14 use the OFDM rate.
  medium.Send(ap.Channel(), ap.Channel() <= 14 ? kCck1Rate : kOfdm6Rate, frame);
  return frame;
}

std::optional<IappMessage> DecodeIapp(const std::vector<uint8_t>& llc) {
  if (llc.size() < kIappHeader || !std::equal(kIappSnap, kIappSnap + 8, llc.begin())) return std::nullopt;
  IappMessage m;
  m.length = Be16(llc, 8) & 0x0FFF;
  m.type = llc[10];
  m.subtype = llc[11];
  m.destination = MacIn(llc, 12);
  m.source = MacIn(llc, 18);
  // A length of 16 or less means no data; the test also keeps the subtraction from going below
  // zero.
  const size_t declared = m.length > 16 ? m.length - 16u : 0u;
  const size_t held = llc.size() - kIappHeader;
  // With length 30 and 10 data bytes present, 14 are declared, so the message is marked truncated
  // and the 10 are kept. Bytes beyond the declared length are dropped.
  m.truncated = declared > held;
  m.data.assign(llc.begin() + kIappHeader, llc.begin() + static_cast<std::ptrdiff_t>(kIappHeader + std::min(declared, held)));
  return m;
}

std::optional<std::vector<IappNeighbor>> DecodeNeighborElements(const std::vector<uint8_t>& data) {
  std::vector<IappNeighbor> out;
  size_t at = 0;
  while (at < data.size()) {
    if (data.size() - at < 2) return std::nullopt;
    const uint8_t id = data[at], length = data[at + 1];
    // Nine bytes hold the BSSID, channel, band and phy. One bad element refuses the whole list.
    if (id != kIappNeighborElement || length < 9 || at + 2 + length > data.size()) return std::nullopt;
    IappNeighbor n;
    n.bssid = MacIn(data, at + 2);
    n.channel = data[at + 8];
    n.band = data[at + 9];
    n.phy = data[at + 10];
    size_t sub = at + 11;
    const size_t end = at + 2 + length;
    while (sub < end) {
      // The first test must come first: it ensures that the length byte lies inside this element
      // before it is read.
      if (end - sub < 2 || sub + 2 + data[sub + 1] > end) return std::nullopt;
      const uint8_t type = data[sub], len = data[sub + 1];
      const auto body = std::vector<uint8_t>(data.begin() + static_cast<std::ptrdiff_t>(sub + 2),
                                             data.begin() + static_cast<std::ptrdiff_t>(sub + 2 + len));
      if (type == 1 && len == 6) {
        std::array<int8_t, 6> rf{};
        for (size_t i = 0; i < 6; i++) rf[i] = static_cast<int8_t>(body[i]);
        n.rf = rf;
      } else if (type == 2 && len == 4) {
        n.tsf = std::array<uint8_t, 4>{body[0], body[1], body[2], body[3]};
      } else if (type == 3 && len == 5) {
        n.item3 = std::array<uint8_t, 5>{body[0], body[1], body[2], body[3], body[4]};
      } else {
        // A known type with an unexpected length also lands here, so its bytes are kept rather
        // than refused.
        n.other.emplace_back(type, body);
      }
      sub += 2u + len;
    }
    out.push_back(std::move(n));
    at = end;
  }
  return out;
}

std::optional<LastApReport> DecodeLastApReport(const IappMessage& m) {
  if (m.type != kIappReportType || m.subtype != kIappReportSubtype) return std::nullopt;
  LastApReport r;
  const std::vector<uint8_t>& d = m.data;
  size_t at = 0;
  while (at < d.size()) {
    if (d.size() - at < 4) return std::nullopt;
    const uint16_t id = Be16(d, at), length = Be16(d, at + 2);
    // The length counts the OUI and type byte, so it is at least 4 and the body starts 8 bytes
    // after the element.
    if (length < 4 || at + 4 + length > d.size() || std::memcmp(&d[at + 4], kCcxOui, 3) != 0 || d[at + 7] != 0)
      return std::nullopt;
    const size_t body = at + 8;
    if (id == kCcxLastApElement) {
      // 4 bytes of OUI and type, then BSSID 6, channel 2, SSID length 2, a fixed 32-byte SSID
      // field and seconds 2. The seconds therefore stay at offset 42 however short the SSID is.
      if (length != 48) return std::nullopt;
      LastApReport::Previous p;
      p.bssid = MacIn(d, body);
      p.channel = Be16(d, body + 6);
      const uint16_t ssidLength = Be16(d, body + 8);
      if (ssidLength > 32) return std::nullopt;
      p.ssid.assign(reinterpret_cast<const char*>(&d[body + 10]), ssidLength);
      p.seconds = Be16(d, body + 42);
      r.previous = p;
    } else if (id == kCcxReasonElement) {
      if (length != 5) return std::nullopt;
      r.reason = d[body];
    }
    // An element with another id but the right OUI and type byte is skipped, not refused.
    at += 4u + length;
  }
  r.messageBytes = kIappHeader + at;
  return r;
}

std::vector<IappMessage> IappMessagesOf(const std::vector<AccessPoint::Msdu>& msdus) {
  std::vector<IappMessage> out;
  for (const auto& msdu : msdus)
    if (auto m = DecodeIapp(msdu.body)) out.push_back(std::move(*m));
  return out;
}

}  // namespace sim::air

// ---- Traffic streams carried in a reassociation ---------------------------------------------

namespace sim::air {
namespace {

constexpr uint8_t kWmmTspecHead[6] = {0x00, 0x50, 0xF2, 0x02, kWmmSubtypeTspec, 0x01};
// The 6 head bytes and 55 bytes of TSPEC.
constexpr size_t kWmmTspecElementBody = 61;
constexpr uint8_t kCcxPriorityType = 0x08, kCcxMarkerType = 0x0A;

bool IsCcx(const Element& e, uint8_t type) {
  return e.id == kIeVendor && e.body.size() >= 4 && std::memcmp(e.body.data(), kCcxOui, 3) == 0 && e.body[3] == type;
}

}  // namespace

// Each TSPEC may be followed directly by a priority element and then a marker, in that order;
// elsewhere these two are ignored. `why` is written only on failure.
std::optional<std::vector<ReassocTspec>> DecodeReassocTspecs(const std::vector<Element>& elements, std::string* why) {
  std::vector<ReassocTspec> out;
  const auto fail = [&](const char* reason) -> std::optional<std::vector<ReassocTspec>> {
    if (why) *why = reason;
    return std::nullopt;
  };
  for (size_t i = 0; i < elements.size(); i++) {
    const Element& e = elements[i];
    if (e.id != kIeVendor || e.body.size() < 6 || std::memcmp(e.body.data(), kWmmTspecHead, 6) != 0) continue;
    if (e.body.size() != kWmmTspecElementBody) return fail("WMM TSPEC element not 61 bytes");
    ReassocTspec r;
    // The exact size check above guarantees the full TSPEC body after the head.
    r.tspec = *Tspec::Of(e.body.data() + 6, kTspecBodyBytes);
    size_t next = i + 1;
    if (next < elements.size() && IsCcx(elements[next], kCcxPriorityType)) {
      if (elements[next].body.size() != 6) return fail("00-40-96 type-8 element not 6 bytes");
      r.priority = std::array<uint8_t, 2>{elements[next].body[4], elements[next].body[5]};
      next++;
    }
    if (next < elements.size() && IsCcx(elements[next], kCcxMarkerType)) {
      r.marker = true;
      next++;
    }
    out.push_back(r);
    // The loop's own increment moves to `next`. With a TSPEC at 2, priority at 3 and marker at 4,
    // next is 5 and i becomes 4.
    i = next - 1;
  }
  return out;
}

// Gives the element body only; id and length are added by EncodeElements.
std::vector<uint8_t> ReassocTspecBody(const Tspec& tspec) {
  std::vector<uint8_t> body(kWmmTspecHead, kWmmTspecHead + 6);
  const auto b = tspec.Body();
  body.insert(body.end(), b.begin(), b.end());
  return body;
}

void SetRoamQos(ServingAp& ap, ApQosDialect dialect, const std::array<bool, 4>& acm) {
  // A fresh ApQos replaces the AP's whole QoS configuration, so earlier settings there do not
  // survive.
  ApQos q;
  q.dialect = dialect;
  q.count = 1;
  ap.UpdateConfig([&q](ApConfig& c) {
    c.wmm = false;
    c.qos = q;
  });
  // `acm` is indexed by ACI: 0 best effort, 1 background, 2 video, 3 voice.
  for (uint8_t aci = 0; aci < 4; aci++) ap.SetTsAdmission(aci, TsAdmissionRule{acm[aci]});
}

}  // namespace sim::air
