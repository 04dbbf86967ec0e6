/*
 * Sets up a station with two APs of one SSID on one simulated air and lets tests steer and observe
 * a roam between them. AP1 is the fixture's own AP; AP2 is added to the same medium. Connect()
 * fixes the starting levels, makes both APs scan peers and issues the connect request;
 * StartLevels() then lets the level plans run. Each level goes to an atomic that scan answers read
 * and to the receiver for ordinary frames, so both see the same signal. The remaining methods read
 * results from the host's status log, the policy service, the locked BSS table and the air
 * capture.
 */
#include "tests/e2e/roam_scene.h"

#include <cstring>
#include <functional>

#include "platform/sched/sched.h"
#include "sim/ucode/alive_microcode.h"
#include "sim/ucode/rx_model.h"
#include "sim/ucode/scan_model.h"
#include "win_driver/framework/bss_description.h"
#include "win_driver/framework/mib.h"
#include "win_driver/upper_mac/core/hmac_adl.h"
#include "win_driver/upper_mac/core/hmac.h"
#include "win_driver/upper_mac/policy/hpolicy_internal.h"

namespace e2e::roam {
namespace {

constexpr NDIS_OID kOidConnectRequest = 0x0E010181;

int64_t NowUs() { return static_cast<int64_t>(sched::Now()) / sched::kTicksPerUs; }

StackOptions Options(const SceneOptions& o) {
  StackOptions s;
  s.family = o.family;
  // The caller's callback and flag are copied into the lambda, so it does not refer back to `o`.
  // The callback runs last, after the scene's own values are set.
  auto extra = o.registry;
  const bool diagnostics = o.diagnostics;
  s.registry = [extra, diagnostics](platform::ndis::ConfigStore& c) {
    c.SetString("DesiredSsid", std::string("simap"));
    c.SetInt("DesiredAuthenticationMode", 0);
    c.SetInt("DesiredCipher", 1);
    if (diagnostics) c.SetInt("DiagnosticsEnabled", 1);
    if (extra) extra(c);
  };
  return s;
}

// Null when the stack is halted or has no policy service; TriggerFlags() and RoamState() then
// report 0.
HmacPolicyService* PolicyOf(AssociatedStack& stack) {
  if (!stack.upper()) return nullptr;
  MacService* s = scGetService(stack.upper()->services, kPolicyServiceId);
  return s ? policyOf(s) : nullptr;
}

// Calls `use` on the field `fieldId` of the record of "simap" at `bssid` in the upper MAC's
// BSS table, under the table's lock; false when there is no such record or field.
bool WithBssField(AssociatedStack& stack, const sim::air::Mac& bssid, ULONG fieldId,
                  const std::function<void(void*)>& use) {
  if (!stack.upper()) return false;
  Mib* mib = stack.upper()->mib;
  // The band stays 0, so only 2.4 GHz records are found; that fits AP1 on channel 6 and AP2 on
  // channel 11.
  MibBssKey key{};
  std::memcpy(key.bssid, bssid.data(), 6);
  key.ssidLength = 5;
  std::memcpy(key.ssid, "simap", 5);
  MibLockRequest lock{};
  lock.bssTable = mib->bssTable;
  imibAquireTblLock(mib, &lock);
  void* record = nullptr;
  void* field = nullptr;
  const bool found = mibBssTblFindRecord(mib->bssTable, &key, &record) == NDIS_STATUS_SUCCESS && record &&
                     mibBssTblGetFld(mib->bssTable, fieldId, record, &field) == NDIS_STATUS_SUCCESS && field;
  // `use` runs with the table locked: it must copy what it needs, not keep the pointer, and not
  // call anything here that takes the lock again.
  if (found) use(field);
  imibReleaseTblLock(mib, &lock);
  return found;
}

}  // namespace

RoamScene::RoamScene(SceneOptions options) : options_(std::move(options)) {
  stack_ = std::make_unique<AssociatedStack>(Options(options_));
  // ap2_ stays null after a failed start, so ap2() may be used only when ok().
  if (!stack_->ok()) return;
  sim::air::ApConfig c = sim::air::NamedAp("simap", kAp2, kAp2Channel);
  c.ht = 1;
  c.wmm = true;
  ap2_ = std::make_unique<sim::air::ServingAp>(stack_->medium(), c);
}

// The level tracks go first, as their callbacks hold this and the receiver. Halt() leaves ok()
// true, so the peers can still be cleared after it. AP2 sits on the stack's medium and must go
// before the stack.
RoamScene::~RoamScene() {
  level1_.reset();
  level2_.reset();
  if (stack_) stack_->Halt();
  // The scan model's peers read the level tracks: gone with them.
  if (stack_ && stack_->ok()) stack_->microcode().commands().Scanner().ClearPeers();
  ap2_.reset();
  stack_.reset();
}

void RoamScene::SetLevels(int ap1, int ap2) {
  level1Dbm_ = ap1;
  level2Dbm_ = ap2;
  stack_->receiver().SetLevel(kAp1, ap1);
  stack_->receiver().SetLevel(kAp2, ap2);
}

// startUs_ is taken once and shifts both plans, so they share one origin: a plan point at time t
// is reached at startUs_ + t on the virtual clock.
void RoamScene::StartLevels() {
  startUs_ = NowUs();
  auto& receiver = stack_->receiver();
  level1_ = std::make_unique<sim::air::LevelTrack>(options_.ap1.Shifted(startUs_), [this, &receiver](int dbm) {
    level1Dbm_ = dbm;
    receiver.SetLevel(kAp1, dbm);
  });
  level2_ = std::make_unique<sim::air::LevelTrack>(options_.ap2.Shifted(startUs_), [this, &receiver](int dbm) {
    level2Dbm_ = dbm;
    receiver.SetLevel(kAp2, dbm);
  });
}

// Meaningful only after StartLevels(); before that startUs_ is 0 and the result is the whole
// clock.
int64_t RoamScene::SinceStart() const { return NowUs() - startUs_; }

NDIS_STATUS RoamScene::Connect(uint64_t timeout_ms) {
  if (!ok()) return STATUS_UNSUCCESSFUL;
  // Done before the peers are added, so the first scan answers already carry the level of plan
  // time 0.
  SetLevels(options_.ap1.At(0), options_.ap2.At(0));
  auto& scanner = stack_->microcode().commands().Scanner();
  scanner.ClearPeers();
  for (int i = 0; i < 2; i++) {
    sim::ucode::ScanPeer peer;
    peer.bssid = i == 0 ? kAp1 : kAp2;
    peer.channel = i == 0 ? kAp1Channel : kAp2Channel;
    peer.ssid = "simap";
    peer.ht = true;
    // Units of 500 kbit/s: 0x30 is 48, or 24 Mbit/s, and 0x6C is 108, or 54 Mbit/s.
    peer.extendedRates = {0x30, 0x48, 0x60, 0x6C};  // as the AP's beacons: up to 54 Mbit/s
    sim::air::ServingAp* ap = i == 0 ? &ap1() : ap2_.get();
    // An AP in a QoS dialect shows it in its scan answers too.
    const sim::air::ApQos& qos = ap->config().qos;
    if (qos.dialect != sim::air::ApQosDialect::kNone) {
      peer.capabilityBits = qos.CapabilityBits();
      peer.elements = sim::air::QosElements(qos, true);
    }
    std::atomic<int>* level = i == 0 ? &level1Dbm_ : &level2Dbm_;
    // Evaluated when the scan model asks, so it follows the running plan, and a vanished AP yields
    // no level. It holds raw pointers to the AP and to this scene's atomic, hence the clearing of
    // peers in the destructor.
    peer.level = [ap, level]() -> std::optional<int> {
      if (sim::air::Vanished(*ap)) return std::nullopt;
      return level->load();
    };
    scanner.AddPeer(peer);
  }
  // The request carries no data; the network to join comes from the DesiredSsid registry value.
  const auto r = host().Set(kOidConnectRequest, {});
  if (r.status != NDIS_STATUS_SUCCESS && r.status != NDIS_STATUS_PENDING) return r.status;
  const sim::air::Mac self = stack_->own();
  const bool up = AssociatedStack::RunUntil(
      [&] {
        // The link can be up before the policy has reported it, so the completion indication must
        // be in the log as well.
        if (!stack_->Associated() || ap1().StateOf(self) != sim::air::StationState::kAssociated) return false;
        for (const auto& rec : host().status_log())
          if (static_cast<ULONG>(rec.code) == kConnDone) return true;
        return false;
      },
      timeout_ms);
  return up ? NDIS_STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

// Private codes are tagged to keep them apart from public ones: private 0x12 appears as
// 0x7F000012. A `from` at or past the end gives an empty list.
std::vector<ULONG> RoamScene::Codes(size_t from) {
  std::vector<ULONG> out;
  const auto log = host().status_log();
  for (size_t i = from; i < log.size(); i++)
    out.push_back(log[i].private_code ? Private(*log[i].private_code) : static_cast<ULONG>(log[i].code));
  return out;
}

// The index the next indication will get; take it before an action and pass it as `from` to see
// only what followed.
size_t RoamScene::Mark() { return host().status_log().size(); }

std::vector<uint8_t> RoamScene::Last(ULONG code, size_t from) {
  const auto log = host().status_log();
  // Walks backwards and includes `from` itself: with 5 entries and from = 3 it looks at 4, then 3.
  // An indication with an empty buffer looks the same as none.
  for (size_t i = log.size(); i-- > from;) {
    const ULONG c = log[i].private_code ? Private(*log[i].private_code) : static_cast<ULONG>(log[i].code);
    if (c == code) return log[i].buffer;
  }
  return {};
}

ULONG RoamScene::TriggerFlags() {
  HmacPolicyService* p = PolicyOf(*stack_);
  return p ? p->roamTriggerFlags : 0;
}

sim::air::Mac RoamScene::ActiveBssid() {
  sim::air::Mac m{};
  if (!stack_->upper()) return m;
  Mib* mib = stack_->upper()->mib;
  MibLockRequest lock{};
  lock.bssTable = mib->bssTable;
  imibAquireTblLock(mib, &lock);
  MibBssKey key{};
  // The key is copied out under the lock; without an active entry the address stays all zeros.
  if (mibBssTblGetActiveKey(mib->bssTable, &key) == NDIS_STATUS_SUCCESS) std::memcpy(m.data(), key.bssid, 6);
  imibReleaseTblLock(mib, &lock);
  return m;
}

ULONG RoamScene::RoamState() {
  HmacPolicyService* p = PolicyOf(*stack_);
  return p ? p->m.roamState : 0;
}

std::optional<RoamScene::Entry> RoamScene::EntryOf(const sim::air::Mac& bssid) {
  std::optional<Entry> out;
  WithBssField(*stack_, bssid, kBssFieldDescription, [&](void* field) {
    const auto* e = static_cast<const BssDescription*>(field);
    // Copies the values while the lock is held, so the Entry stays valid when the record later
    // changes.
    out = Entry{e->rssi, e->priority, e->noMatch};
  });
  return out;
}

bool RoamScene::SetCcxVersion(const sim::air::Mac& bssid, uint8_t version) {
  return WithBssField(*stack_, bssid, kBssFieldCcx, [version](void* field) {
    static_cast<UCHAR*>(field)[0] = version;
    static_cast<UCHAR*>(field)[1] = 0;
  });
}

std::vector<sim::air::ApHeard> RoamScene::ReassociationsAt(sim::air::ServingAp& ap) {
  std::vector<sim::air::ApHeard> out;
  for (auto& h : ap.Heard())
    if ((h.frameControl & 0xFC) == sim::air::kFcReassocRequest && h.assoc) out.push_back(h);
  return out;
}

// Counts frames of any type whose receiver address, at byte 4, is AP1 and whose transmitter
// address, at byte 10, is the station. `fromTicks` is compared with the capture's own time stamps,
// so SinceStart(), in microseconds from another origin, does not fit.
size_t RoamScene::FramesToAp1Since(int64_t fromTicks) {
  const sim::air::Mac self = stack_->own();
  size_t n = 0;
  for (const auto& f : medium().Capture()) {
    // Sixteen bytes are needed to reach the end of the transmitter address; shorter frames have
    // none to compare.
    if (f.time < fromTicks || f.bytes.size() < 16) continue;
    if (std::equal(kAp1.begin(), kAp1.end(), f.bytes.begin() + 4) &&
        std::equal(self.begin(), self.end(), f.bytes.begin() + 10))
      n++;
  }
  return n;
}

}  // namespace e2e::roam
