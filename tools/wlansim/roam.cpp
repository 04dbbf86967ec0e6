// wlansim --roam: wlanmp6 loaded into the NDIS host over a simulated adapter on an air with
// two APs of the network "simap" (AP1 on channel 6, AP2 on channel 11), diagnostics on. The
// OS's connect request joins AP1; then two scenes run on the virtual clock:
//   fade:   AP1 fades from -50 to -85 dBm over 10 s while AP2 stays at -60 dBm; the policy
//           raises its RSSI trigger, refuses to roam within "RoamIdleTimeoutSec" of the
//           ready link, then reassociates to AP2;
//   vanish: on a fresh adapter connected to AP1, AP1 vanishes; the missed beacons drop the
//           link and the station roams to AP2.
// It prints each decision with its virtual time: the roam-trigger bits as they change and
// the ranked candidates (the policy's BSS-table dump, OID_SV_BSS_TBL_FLD_POLICY), the
// roaming view (view 10: a refusal shows the idle time left), the reassociation on the air
// (its Current AP field) and the indications. Both APs speak WMM, AP1 controlling voice and
// video, AP2 voice only: in the fade the management software's voice and video streams,
// admitted with AP1, are followed across the roam (carried in the reassociation request
// and admitted again by AP2's response, dropped before it, or renegotiated).
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/kernel/kernel.h"
#include "platform/ndis/contract.h"
#include "platform/ndis/host/host.h"
#include "platform/sched/sched.h"
#include "sim/air/ac_tx_model.h"
#include "sim/air/medium.h"
#include "sim/air/roam_air.h"
#include "sim/air/sim_ap.h"
#include "sim/device/dma_tx.h"
#include "sim/device/img_loader.h"
#include "sim/host/sim_host_adapter.h"
#include "sim/ucode/alive_microcode.h"
#include "sim/ucode/rx_model.h"
#include "sim/ucode/scan_model.h"
#include "tools/wlansim/wlansim.h"
#include "tools/wlansim/names.h"
#include "tools/wlansim/trace.h"

namespace wlansim {
namespace {

using namespace platform::ndis;
using namespace platform::ndis::host;
using sim::host::SimAdapterOptions;
using sim::host::SimHostAdapter;
using sim::air::Mac;

const Mac kAp1 = {0x00, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f};
const Mac kAp2 = {0x00, 0x1b, 0x2c, 0x3d, 0x4e, 0x60};
constexpr uint16_t kAp1Channel = 6, kAp2Channel = 11;
constexpr NDIS_OID kOidConnectRequest = 0x0E010181;
constexpr NDIS_OID kOidSvBssTable = 0xFF400106;
constexpr NDIS_OID kOidVorn = 0xFF40001F;
constexpr size_t kSvHeader = 1974, kSvRow = 243;
constexpr NDIS_OID kOidAddts = 0xFFA00000;
constexpr uint16_t kIndAddts = 0xFA03, kIndDelts = 0xFA04;

std::vector<uint8_t> Le16(uint16_t v) { return {uint8_t(v), uint8_t(v >> 8)}; }
std::vector<uint8_t> Le32(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }
void Append(std::vector<uint8_t>& a, const std::vector<uint8_t>& b) { a.insert(a.end(), b.begin(), b.end()); }

// The ADDTS OID of a stream (uplink: one classifier for UDP to 10.0.0.2).
std::vector<uint8_t> StreamRequest(uint8_t token, uint32_t tsid, uint32_t up, uint32_t direction) {
  const uint32_t info = tsid << 1 | direction << 5 | 1 << 7 | up << 11;
  std::vector<uint8_t> b = {token, uint8_t(info), uint8_t(info >> 8), 0};
  for (const auto& f : {Le16(200), Le16(200), Le32(20000), Le32(40000), Le32(0), Le32(0), Le32(0), Le32(64000),
                        Le32(64000), Le32(64000), Le32(0), Le32(30000), Le32(0), Le16(0), Le16(0)})
    Append(b, f);
  Append(b, {uint8_t(direction == 1 ? 0 : 1)});
  Append(b, Le32(0));
  Append(b, {0});
  Append(b, Le32(0));
  if (direction != 1) {
    std::vector<uint8_t> tclas(43, 0);
    tclas[1] = 1, tclas[2] = 0x44, tclas[3] = 4, tclas[8] = 10, tclas[11] = 2, tclas[17] = 17;
    Append(b, tclas);
  }
  return b;
}

sim::air::ApConfig ApOf(const Mac& bssid, uint16_t channel) {
  sim::air::ApConfig c = sim::air::NamedAp("simap", bssid, static_cast<uint8_t>(channel));
  c.ht = 1;
  c.wmm = true;
  return c;
}

// The adapter's models on an air with both APs; frames go out on the main RXON's channel.
struct Models {
  Models(sim::device::SimAdapter& d, bool older, bool brisel)
      : ap1(medium, ApOf(kAp1, kAp1Channel)),
        ap2(medium, ApOf(kAp2, kAp2Channel)),
        calvex(medium, [this] { return Channel(); }),
        ac(medium, [this] { return Channel(); }, brisel),
        older(older),
        loader(d),
        dma(d, &loader),
        microcode(d, dma),
        receiver(d, microcode) {
    microcode.SetOwnStatistics(true);  // a statistics notification every beacon interval once associated
    calvex.SetCipher(microcode.cipher().TransmitHook());
    ac.SetCipher(microcode.cipher().TransmitHook());
    dma.SetFrameResponder([this](const sim::device::TxDma::Frame& f) { return this->older ? ac.Answer(f) : calvex.Answer(f); });
    receiver.SetLevel(kAp1, -50);
    receiver.SetLevel(kAp2, -60);
    receiver.Attach(&medium);
    sim::air::SetRoamQos(ap1, sim::air::ApQosDialect::kWmm, {false, false, true, true});
    sim::air::SetRoamQos(ap2, sim::air::ApQosDialect::kWmm, {false, false, false, true});
    ap2.SetReassocAdmission({6});
    // AP2 comes on the air once the station has joined AP1.
    sim::air::Vanish(ap2);
  }
  ~Models() {
    receiver.Attach(nullptr);
    dma.SetFrameResponder(nullptr);
  }
  uint16_t Channel() {
    const auto& rxon = microcode.commands().RxOnOf(0);
    return rxon && rxon->channel ? rxon->channel : kAp1Channel;
  }
  sim::air::Medium medium;
  sim::air::ServingAp ap1, ap2;
  sim::air::TransmitModel calvex;
  sim::air::AcTransmitModel ac;
  bool older;
  sim::device::ImageLoader loader;
  sim::device::TxDma dma;
  sim::ucode::Microcode microcode;
  sim::ucode::RxModel receiver;
};

double Seconds() { return static_cast<double>(sched::Now()) / sched::kTicksPerSecond; }

std::string MacText(const uint8_t* a) {
  char t[24];
  std::snprintf(t, sizeof(t), "%02X:%02X:%02X:%02X:%02X:%02X", a[0], a[1], a[2], a[3], a[4], a[5]);
  return t;
}

uint32_t U32(const std::vector<uint8_t>& b, size_t at) {
  uint32_t v = 0;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}

// One run: an adapter over the models, connected to AP1, printing as the clock moves.
class RoamRun {
 public:
  // Over `base` (the loader's options for the family), with the roam's network as the
  // registry's.
  // Where a scene's capture ended: the stamp after its halt, and the APs' next sequence
  // numbers (the scene after it goes on from there).
  struct CaptureEnd {
    uint64_t us = 0;
    uint16_t ap1 = 0, ap2 = 0;
  };
  // `capture`: the pcap file the scene's air goes to (none when empty), continued after
  // `after` when it is given (the end of the scene before); the scene's own end goes to
  // `end`.
  RoamRun(Driver& driver, sim::device::Family family, const SimAdapterOptions& base, const std::string& capture = "",
          const CaptureEnd* after = nullptr, CaptureEnd* end = nullptr)
      : capture_(capture), after_(after), end_(end) {
    SimAdapterOptions o = base;
    const bool older = family == sim::device::Family::Brisel || family == sim::device::Family::Tolvar;
    const bool brisel = family == sim::device::Family::Brisel;
    o.device_models = ModelsInto(&models_, older, brisel);
    o.registry = [](ConfigStore& c) {
      c.SetString("DesiredSsid", std::string("simap"));
      c.SetInt("DesiredAuthenticationMode", 0);
      c.SetInt("DesiredCipher", 1);
      c.SetInt("DiagnosticsEnabled", 1);
      c.SetInt("TGeEnableBits", 0x07);
    };
    adapter_ = std::make_unique<SimHostAdapter>(driver, o);
  }
  ~RoamRun() {
    level1_.reset();
    level2_.reset();
    if (adapter_->state() != AdapterState::Halted) {
      KeepDriverTrace(*adapter_);
      adapter_->Halt();
    }
    if (models_) models_->microcode.commands().Scanner().ClearPeers();
    if (models_ && end_ && !capture_.empty() && !captureFailed_)
      *end_ = {models_->medium.CaptureEndUs(), models_->ap1.TakeSequence(), models_->ap2.TakeSequence()};
    adapter_.reset();
  }

  bool Start() {
    if (adapter_->Initialize() != NDIS_STATUS_SUCCESS) return false;
    if (!capture_.empty() && models_ &&
        !(after_ ? models_->medium.CaptureAfter(capture_, after_->us) : models_->medium.CaptureTo(capture_))) {
      std::fprintf(stderr, "wlansim: cannot write %s\n", capture_.c_str());
      captureFailed_ = true;
      return false;
    }
    if (models_ && after_) {
      models_->ap1.ContinueSequence(after_->ap1);
      models_->ap2.ContinueSequence(after_->ap2);
    }
    Run(200);
    if (adapter_->Restart() != NDIS_STATUS_SUCCESS) return false;
    Levels(sim::air::LevelPlan(-50), sim::air::LevelPlan(-60));
    auto& scanner = models_->microcode.commands().Scanner();
    scanner.ClearPeers();
    for (int i = 0; i < 2; i++) {
      sim::ucode::ScanPeer peer;
      peer.bssid = i == 0 ? kAp1 : kAp2;
      peer.channel = i == 0 ? kAp1Channel : kAp2Channel;
      peer.ssid = "simap";
      peer.ht = true;
    peer.extendedRates = {0x30, 0x48, 0x60, 0x6C};  // as the AP's beacons: up to 54 Mbit/s
      sim::air::ServingAp* ap = i == 0 ? &models_->ap1 : &models_->ap2;
      peer.capabilityBits = ap->config().qos.CapabilityBits();
      peer.elements = sim::air::QosElements(ap->config().qos, true);
      std::atomic<int>* level = i == 0 ? &dbm1_ : &dbm2_;
      peer.level = [ap, level]() -> std::optional<int> {
        if (sim::air::Vanished(*ap)) return std::nullopt;
        return level->load();
      };
      scanner.AddPeer(peer);
      // The scan airs the peer's frames with the AP's counter.
      scanner.ShareSequence(peer.bssid, [ap] { return ap->TakeSequence(); });
    }
    std::printf("%9.3f s  connect request (OID_DOT11_CONNECT_REQUEST) %s\n", Seconds(),
                wlansim::StatusText(adapter_->Set(kOidConnectRequest, {}).status).c_str());
    for (int i = 0; i < 150 && !connected_; i++) Run(100);
    sim::air::Return(models_->ap2);
    std::printf("%9.3f s  AP2 on the air\n", Seconds());
    return connected_;
  }

  // Level plans counted from now.
  void Levels(const sim::air::LevelPlan& ap1, const sim::air::LevelPlan& ap2) {
    const int64_t now = static_cast<int64_t>(sched::Now()) / sched::kTicksPerUs;
    auto& rx = models_->receiver;
    level1_ = std::make_unique<sim::air::LevelTrack>(ap1.Shifted(now), [this, &rx](int dbm) {
      dbm1_ = dbm;
      rx.SetLevel(kAp1, dbm);
    });
    level2_ = std::make_unique<sim::air::LevelTrack>(ap2.Shifted(now), [this, &rx](int dbm) {
      dbm2_ = dbm;
      rx.SetLevel(kAp2, dbm);
    });
  }

  // Moves the clock `ms`, printing what happened.
  void Run(uint64_t ms) {
    for (uint64_t i = 0; i < ms * 10; i++) {
      sched::AdvanceUs(100);
      sched::RunPending();
      if (i % 2000 == 0) Watch();  // every 200 ms, the trigger tick's period
      Indications();
    }
  }
  void RunUntilRoamDone(uint64_t ms) {
    for (uint64_t i = 0; i < ms / 100 && !roamDone_; i++) Run(100);
  }

  // The management software's streams: voice (TSID 9, priority 6, uplink) and video
  // (TSID 12, priority 5, downlink), each asked for and its answer printed.
  void RequestStreams() {
    const struct {
      const char* name;
      uint32_t tsid, up, direction;
    } streams[] = {{"voice", 9, 6, 0}, {"video", 12, 5, 1}};
    uint8_t token = 1;
    for (const auto& st : streams) {
      const OidResult r = adapter_->PrivateMethod(kOidAddts, 2, StreamRequest(token++, st.tsid, st.up, st.direction), 0,
                                                  true);
      std::printf("%9.3f s  ADDTS request: %s stream, TSID %u, priority %u, %s: %s\n", Seconds(), st.name,
                  static_cast<unsigned>(st.tsid), static_cast<unsigned>(st.up), st.direction ? "downlink" : "uplink",
                  wlansim::StatusText(r.status).c_str());
      Run(100);
    }
    for (const auto& s : models_->ap1.TrafficStreams())
      std::printf("             AP1 admitted: TSID field %u, priority %u, direction %u, medium time %u\n", s.tsid,
                  s.userPriority, s.direction, s.mediumTime);
  }

  Models& models() { return *models_; }
  bool roamDone() const { return roamDone_; }
  bool captureFailed() const { return captureFailed_; }

 private:
  // The trigger bits of the active row, and the ranked rows when they change.
  void Watch() {
    if (!adapter_ || adapter_->state() != AdapterState::Running) return;
    std::vector<uint8_t> buffer(kSvHeader + 243 + kSvRow * 8, 0);
    const OidResult r = adapter_->Query(kOidSvBssTable, static_cast<ULONG>(buffer.size()));
    if (r.status != NDIS_STATUS_SUCCESS || r.buffer.size() < kSvHeader) return;
    const uint32_t rows = U32(r.buffer, 0);
    uint32_t flags = 0;
    std::string ranked;
    for (uint32_t i = 0; i < rows && kSvHeader + kSvRow * (i + 1) <= r.buffer.size(); i++) {
      const uint8_t* row = r.buffer.data() + kSvHeader + kSvRow * i;
      int32_t rssi = 0, priority = 0;
      uint32_t channel = 0;
      std::memcpy(&rssi, row + 43, 4);
      std::memcpy(&priority, row + 79, 4);
      std::memcpy(&channel, row + 239, 4);
      if (row[0]) std::memcpy(&flags, row + 75, 4);
      char line[128];
      std::snprintf(line, sizeof(line), "             %s %s channel %2u  RSSI %4d dBm  priority %d\n",
                    row[0] ? "active   " : "candidate", MacText(row + 1).c_str(), static_cast<unsigned>(channel),
                    static_cast<int>(rssi), static_cast<int>(priority));
      ranked += line;
    }
    if (flags == flags_) return;
    flags_ = flags;
    std::printf("%9.3f s  roam triggers 0x%05X (AP1 at %d dBm, AP2 at %d dBm)\n%s", Seconds(),
                static_cast<unsigned>(flags), dbm1_.load(), dbm2_.load(), ranked.c_str());
    if (flags) View(10);
  }

  void View(uint32_t view) {
    std::vector<uint8_t> request(16 + 8192, 0);
    std::memcpy(request.data(), &view, 4);
    const OidResult r = adapter_->Issue(NdisRequestQueryInformation, kOidVorn, request, static_cast<ULONG>(request.size()));
    if (r.status != NDIS_STATUS_SUCCESS || r.bytes_written <= 16) return;
    const char* chars = reinterpret_cast<const char*>(r.buffer.data() + 16);
    const std::string text(chars, strnlen(chars, r.bytes_written - 16));  // the count takes in the terminator
    size_t at = 0;
    std::printf("%9.3f s  view %u:\n", Seconds(), static_cast<unsigned>(view));
    while (at < text.size()) {
      size_t end = text.find('\n', at);
      if (end == std::string::npos) end = text.size();
      if (end > at && text.find_first_not_of(' ', at) < end) std::printf("             | %s\n", text.substr(at, end - at).c_str());
      at = end + 1;
    }
  }

  void Indications() {
    if (!adapter_) return;
    const auto log = adapter_->status_log();
    for (; seen_ < log.size(); seen_++) {
      const StatusRecord& s = log[seen_];
      char t[96] = "";
      if (s.code == NDIS_STATUS_DOT11_ROAMING_START && s.buffer.size() >= 52) {
        std::snprintf(t, sizeof(t), ": reason %s", wlansim::AssocStatusText(U32(s.buffer, 48)).c_str());
      } else if (s.code == NDIS_STATUS_DOT11_ASSOCIATION_COMPLETION && s.buffer.size() >= 18) {
        std::snprintf(t, sizeof(t), ": status %s%s", wlansim::AssocStatusText(U32(s.buffer, 12)).c_str(),
                      s.buffer[16] ? ", reassociation" : "");
      } else if ((s.code == NDIS_STATUS_DOT11_ROAMING_COMPLETION || s.code == NDIS_STATUS_DOT11_CONNECTION_COMPLETION) &&
                 s.buffer.size() >= 8) {
        std::snprintf(t, sizeof(t), ": status %s", wlansim::AssocStatusText(U32(s.buffer, 4)).c_str());
      }
      if (s.private_code && (*s.private_code == kIndAddts || *s.private_code == kIndDelts) && s.buffer.size() >= 9) {
        // {code, length, data}: the ADDTS result {token, TSPEC, delay, status} or the deletion {TS Info, reason}.
        const uint8_t* d = s.buffer.data() + 4;
        if (*s.private_code == kIndAddts && s.buffer.size() >= 4 + 62)
          std::snprintf(t, sizeof(t), ": stream TSID %u, status %u", (d[1] >> 1) & 0xF, d[60] | d[61] << 8);
        else if (*s.private_code == kIndDelts)
          std::snprintf(t, sizeof(t), ": stream TSID %u deleted, reason %u", (d[0] >> 1) & 0xF, d[3] | d[4] << 8);
      }
      std::printf("%9.3f s  indication %s%s\n", Seconds(), wlansim::IndicationText(s).c_str(), t);
      if (s.code == NDIS_STATUS_DOT11_CONNECTION_COMPLETION) connected_ = true;
      if (s.code == NDIS_STATUS_DOT11_ROAMING_START) View(10);
      if (s.code == NDIS_STATUS_DOT11_ROAMING_COMPLETION) roamDone_ = true;
    }
    for (sim::air::ServingAp* ap : {&models_->ap1, &models_->ap2}) {
      for (const auto& h : ap->Heard()) {
        if (h.time <= heardUntil_) continue;
        if ((h.frameControl & 0xFC) == sim::air::kFcReassocRequest && h.assoc) {
          std::printf("%9.3f s  on the air: reassociation request to %s, Current AP %s\n", Seconds(),
                      MacText(ap->Bssid().data()).c_str(), MacText(h.assoc->currentAp.data()).c_str());
          // The streams it carries, as the new AP's decoder reads them.
          const auto carried = sim::air::DecodeReassocTspecs(h.assoc->elements);
          bool video = false;
          for (const auto& c : carried.value_or(std::vector<sim::air::ReassocTspec>{})) {
            std::printf("             carried: WMM TSPEC priority %u (TSID field %u), mean rate %u bit/s%s%s\n",
                        c.tspec.info.userPriority, c.tspec.info.tsid, c.tspec.meanDataRate,
                        c.priority ? ", 00-40-96 type 8" : "", c.marker ? ", type 0x0A" : "");
            video = video || c.tspec.info.userPriority == 5;
          }
          if (ap == &models_->ap2 && !video && streamsAsked_)
            std::printf("             dropped: video (priority 5): AP2 does not control its category\n");
        }

        if ((h.frameControl & 0xFC) == sim::air::kFcDeauth || (h.frameControl & 0xFC) == sim::air::kFcDisassoc)
          std::printf("%9.3f s  on the air: %s to %s\n", Seconds(),
                      (h.frameControl & 0xFC) == sim::air::kFcDeauth ? "deauthentication" : "disassociation",
                      MacText(ap->Bssid().data()).c_str());
      }
    }
    // ADDTS requests to AP2 after the roam renegotiate a carried stream.
    const auto ts = models_->ap2.TsHeard();
    for (; tsSeen_ < ts.size(); tsSeen_++)
      if (ts[tsSeen_].addts)
        std::printf("%9.3f s  on the air: ADDTS request to AP2 (renegotiated), priority %u\n", Seconds(),
                    ts[tsSeen_].addts->tspec.info.userPriority);
    heardUntil_ = sched::Now();
  }

  std::unique_ptr<SimHostAdapter> adapter_;
  Models* models_ = nullptr;
  std::unique_ptr<sim::air::LevelTrack> level1_, level2_;
  std::atomic<int> dbm1_{-50}, dbm2_{-60};
  size_t seen_ = 0;
  int64_t heardUntil_ = -1;
  size_t tsSeen_ = 0;
  uint32_t flags_ = 0;
  bool connected_ = false;
  bool roamDone_ = false;
 public:
  bool streamsAsked_ = false;
 private:
  std::string capture_;
  const CaptureEnd* after_ = nullptr;
  CaptureEnd* end_ = nullptr;
  bool captureFailed_ = false;
};

}  // namespace

int RunRoam(sim::device::Family family, const std::string& driver_path, const std::string& capture) {
  SimAdapterOptions options;
  auto driver = LoadDriver(driver_path, family, "", &options);
  if (!driver) return 1;
  int rc = 0;
  // Both scenes' air in one capture: the second's stamps follow the first's end.
  RoamRun::CaptureEnd captureEnd;
  bool captureFailed = false;
  {
    sched::Reset();
    std::printf("== fade: AP1 -50 -> -85 dBm over 10 s, AP2 -60 dBm on channel 11\n");
    RoamRun run(*driver, family, options, capture, nullptr, &captureEnd);
    if (!run.Start()) {
      captureFailed = run.captureFailed();
      if (!captureFailed) std::printf("wlansim: the station did not connect to AP1\n");
      rc = 1;
    } else {
      run.RequestStreams();
      run.streamsAsked_ = true;
      run.Levels(sim::air::LevelPlan(-50).Ramp(0, -3.5, -85), sim::air::LevelPlan(-60));
      run.RunUntilRoamDone(90000);
      if (!run.roamDone()) rc = 1;
      run.Run(500);
      for (const auto& s : run.models().ap2.TrafficStreams())
        std::printf("             AP2 holds: TSID field %u, priority %u, direction %u\n", s.tsid, s.userPriority,
                    s.direction);
      std::printf("%9.3f s  end of the fade%s\n", Seconds(), run.roamDone() ? "" : ": no roam");
    }
  }
  if (!captureFailed) {
    sched::Reset();
    std::printf("== vanish: AP1 vanishes, AP2 -60 dBm on channel 11\n");
    RoamRun run(*driver, family, options, capture, capture.empty() ? nullptr : &captureEnd);
    if (!run.Start()) {
      if (!run.captureFailed()) std::printf("wlansim: the station did not connect to AP1\n");
      rc = 1;
    } else {
      run.Run(1000);
      std::printf("%9.3f s  AP1 vanishes\n", Seconds());
      sim::air::Vanish(run.models().ap1);
      run.RunUntilRoamDone(20000);
      if (!run.roamDone()) rc = 1;
      run.Run(500);
      std::printf("%9.3f s  end of the vanish%s\n", Seconds(), run.roamDone() ? "" : ": no roam");
    }
  }
  driver->Unload();
  if (PrintViolations()) rc = 1;
  if (!capture.empty() && rc == 0) std::printf("capture    %s\n", capture.c_str());
  std::printf("roam       %s\n", rc == 0 ? "done" : "FAILED");
  return rc;
}

}  // namespace wlansim
