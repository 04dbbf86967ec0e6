// wlansim --rates: wlanmp6 loaded into the NDIS host over a simulated adapter on an air
// with one AP of the network "simap"; the OS's connect request joins it, then the host
// keeps the link busy (QoS data, 1,454-byte MPDUs, no block-ack session) while the AP
// moves from 5 m to 60 m and back over 60 virtual seconds (sim/ucode/rate_watch.h). The
// microcode sends from the station's command-78 table (Brisel: from each command's rate
// down the chain of the last command 71), each attempt drawn by the link model, and sends
// its statistics with the link's levels every 100 ms. Every second it prints distance,
// level, SNR, table entry 0 (the model's decoding of the last command 78; Brisel: the rate
// most frames started at, the driver's choice, and the delivered share of each rate
// drawn), delivered over attempted, MSDUs per second and the model's best rate with the
// MSDUs per second it would give.
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/kernel/kernel.h"
#include "platform/ndis/contract.h"
#include "platform/ndis/host/host.h"
#include "platform/sched/sched.h"
#include "sim/air/ac_tx_model.h"
#include "sim/air/link_model.h"
#include "sim/air/medium.h"
#include "sim/air/sim_ap.h"
#include "sim/device/dma_tx.h"
#include "sim/device/img_loader.h"
#include "sim/host/sim_host_adapter.h"
#include "sim/ucode/alive_microcode.h"
#include "sim/ucode/lq_tx_model.h"
#include "sim/ucode/rate_watch.h"
#include "sim/ucode/rx_model.h"
#include "sim/ucode/scan_model.h"
#include "tools/wlansim/names.h"
#include "tools/wlansim/trace.h"
#include "tools/wlansim/wlansim.h"

namespace wlansim {
namespace {

using namespace platform::ndis;
using namespace platform::ndis::host;
using sim::air::Mac;
using sim::host::SimAdapterOptions;
using sim::host::SimHostAdapter;

const Mac kAp = {0x00, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f};
constexpr uint16_t kChannel = 6;
constexpr NDIS_OID kOidConnectRequest = 0x0E010181;
constexpr size_t kPayload = 1400;                 // behind the IPv4 header
constexpr size_t kMpdu = 26 + 8 + 20 + kPayload;  // QoS header, LLC/SNAP, IPv4
constexpr uint8_t kStatisticsNotification = 0x9D;
constexpr uint64_t kOutstanding = 24;  // lists the host keeps sent

sim::ucode::Generation GenerationOf(sim::device::Family f) {
  switch (f) {
    case sim::device::Family::Tolvar: return sim::ucode::Generation::Tolvar;
    case sim::device::Family::CalvexB: return sim::ucode::Generation::CalvexB;
    case sim::device::Family::CalvexC: return sim::ucode::Generation::CalvexC;
    case sim::device::Family::Brisel: return sim::ucode::Generation::Brisel;
    default: return sim::ucode::Generation::CalvexA;
  }
}

sim::air::ApConfig ApOf() {
  sim::air::ApConfig c = sim::air::NamedAp("simap", kAp, kChannel);
  c.ht = 1;
  c.wmm = true;
  return c;
}

// The adapter's models on an air with the AP and the link between them.
struct Models {
  Models(sim::device::SimAdapter& d, sim::device::Family family)
      : ap(medium, ApOf()),
        link(58),
        calvex(medium, [this] { return Channel(); }),
        ac(medium, [this] { return Channel(); }, family == sim::device::Family::Brisel),
        older(family == sim::device::Family::Tolvar || family == sim::device::Family::Brisel),
        loader(d),
        dma(d, &loader),
        microcode(d, dma),
        receiver(d, microcode) {
    microcode.SetOwnStatistics(true);  // a statistics notification every beacon interval once associated
    calvex.SetCipher(microcode.cipher().TransmitHook());
    ac.SetCipher(microcode.cipher().TransmitHook());
    calvex.SetRateTable(sim::ucode::TableOf(microcode.commands(), GenerationOf(family)));
    ac.SetRateTable(sim::ucode::TableOf(microcode.commands(), GenerationOf(family)));
    calvex.SetLink(&link);
    ac.SetLink(&link);
    link.SetDistance(kAp, sim::ucode::DistancePlan::kNear);
    link.SetContention(sim::ucode::ContentionOf(microcode.commands()));
    link.Attach(medium);
    dma.SetFrameResponder([this](const sim::device::TxDma::Frame& f) { return older ? ac.Answer(f) : calvex.Answer(f); });
    receiver.SetLevel(kAp, static_cast<int>(link.LevelDbm(kAp)));
    receiver.Attach(&medium);
  }
  ~Models() {
    receiver.Attach(nullptr);
    dma.SetFrameResponder(nullptr);
    medium.SetLoss(nullptr);
  }
  uint16_t Channel() {
    const auto& rxon = microcode.commands().RxOnOf(0);
    return rxon && rxon->channel ? rxon->channel : kChannel;
  }
  sim::air::Medium medium;
  sim::air::ServingAp ap;
  sim::air::LinkModel link;
  sim::air::TransmitModel calvex;
  sim::air::AcTransmitModel ac;
  bool older;
  sim::device::ImageLoader loader;
  sim::device::TxDma dma;
  sim::ucode::Microcode microcode;
  sim::ucode::RxModel receiver;
};

double Seconds() { return static_cast<double>(sched::Now()) / sched::kTicksPerSecond; }

// A ToDS QoS data frame (TID 0) to the AP: LLC/SNAP, an IPv4 header and the data.
std::vector<uint8_t> DataFrame(const Mac& own) {
  std::vector<uint8_t> f(26, 0);
  f[0] = 0x88;
  f[1] = 0x01;
  std::copy(kAp.begin(), kAp.end(), f.begin() + 4);
  std::copy(own.begin(), own.end(), f.begin() + 10);
  const Mac da = {0x00, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e};
  std::copy(da.begin(), da.end(), f.begin() + 16);
  const uint8_t snap[8] = {0xAA, 0xAA, 0x03, 0, 0, 0, 0x08, 0x00};
  f.insert(f.end(), snap, snap + 8);
  std::vector<uint8_t> ip(20 + kPayload, 0x5A);
  ip[0] = 0x45;
  ip[1] = 0;
  ip[2] = static_cast<uint8_t>((20 + kPayload) >> 8);
  ip[3] = static_cast<uint8_t>(20 + kPayload);
  ip[8] = 64;
  ip[9] = 17;
  const uint8_t addresses[8] = {192, 168, 1, 2, 10, 0, 0, 9};
  std::memcpy(&ip[12], addresses, 8);
  f.insert(f.end(), ip.begin(), ip.end());
  return f;
}

int Scene(Driver& driver, sim::device::Family family, const SimAdapterOptions& base, const std::string& capture) {
  Models* models = nullptr;
  SimAdapterOptions o = base;
  o.device_models = ModelsInto(&models, family);
  o.registry = [](ConfigStore& c) {
    c.SetString("DesiredSsid", std::string("simap"));
    c.SetInt("DesiredAuthenticationMode", 0);
    c.SetInt("DesiredCipher", 1);
    // Single MPDUs: each attempt one draw of the link.
    c.SetInt("tlcAutoAggregation", 0);
    // Lists complete when the lower MAC reports their packets (each goes again from there).
    c.SetInt("TxPacketCopyLowerWatermark", 0);
    c.SetInt("TxPacketCopyUpperWatermark", 0);
  };
  auto adapter = std::make_unique<SimHostAdapter>(driver, o);
  auto run = [](uint64_t ms) {
    for (uint64_t i = 0; i < ms * 10; i++) {
      sched::AdvanceUs(100);
      sched::RunPending();
    }
  };
  if (adapter->Initialize() != NDIS_STATUS_SUCCESS || !models) {
    std::printf("wlansim: the adapter did not initialise\n");
    return 1;
  }
  if (!capture.empty() && !models->medium.CaptureTo(capture)) {
    std::fprintf(stderr, "wlansim: cannot write %s\n", capture.c_str());
    adapter->Halt();
    return 1;
  }
  run(200);
  if (adapter->Restart() != NDIS_STATUS_SUCCESS) {
    adapter->Halt();
    return 1;
  }
  auto& scanner = models->microcode.commands().Scanner();
  sim::ucode::ScanPeer peer;
  peer.bssid = kAp;
  peer.channel = kChannel;
  peer.ssid = "simap";
  peer.ht = true;
  peer.extendedRates = {0x30, 0x48, 0x60, 0x6C};
  Models* m = models;
  peer.level = [m]() -> std::optional<int> { return static_cast<int>(m->link.LevelDbm(kAp)); };
  scanner.AddPeer(peer);
  scanner.ShareSequence(kAp, [m] { return m->ap.TakeSequence(); });
  std::printf("%9.3f s  connect request (OID_DOT11_CONNECT_REQUEST) %s\n", Seconds(),
              StatusText(adapter->Set(kOidConnectRequest, {}).status).c_str());
  bool connected = false;
  for (int i = 0; i < 150 && !connected; i++) {
    run(100);
    for (const StatusRecord& s : adapter->status_log())
      if (s.code == NDIS_STATUS_DOT11_CONNECTION_COMPLETION) connected = true;
  }
  if (!connected) {
    std::printf("wlansim: the station did not connect\n");
    scanner.ClearPeers();
    KeepDriverTrace(*adapter);
    adapter->Halt();
    return 1;
  }
  std::printf("%9.3f s  connected; traffic to the AP, which moves 5 m -> 60 m -> 5 m over 60 s\n", Seconds());
  Mac own{};
  if (const auto& rxon = models->microcode.commands().RxOnOf(0)) own = rxon->node;
  // Saturated: every millisecond the lists outstanding are topped up to 24.
  SendSpec spec;
  spec.frame = DataFrame(own);
  auto busy = [&](uint64_t ms) {
    for (uint64_t i = 0; i < ms; i++) {
      const uint64_t outstanding = adapter->sends_outstanding();
      if (outstanding < kOutstanding) {
        spec.lists = static_cast<unsigned>(kOutstanding - outstanding);
        adapter->Send(spec);
      }
      run(1);
    }
  };

  const bool brisel = family == sim::device::Family::Brisel;
  sim::ucode::RateWatch watch(models->link, models->microcode.commands(), models->ap, kMpdu);
  watch.Take(0);
  if (brisel)
    std::printf("       t  distance  level    SNR  chosen    delivered per rate              delivered/attempted  MSDU/s  "
                "best rate (MSDU/s)\n");
  else
    std::printf("       t  distance  level    SNR  entry 0         delivered/attempted  MSDU/s  best rate (MSDU/s)\n");
  for (int tenth = 0; tenth < 600; tenth++) {
    const int level = watch.Place(tenth / 10.0);
    models->receiver.SetLevel(kAp, level);
    std::vector<uint8_t> statistics =
        sim::ucode::LinkStatistics(level, sim::air::Medium::kNoiseFloorDbm, kChannel, sim::air::TransmitModel::ClockUs());
    if (brisel) statistics = sim::ucode::BriselStatistics(statistics);
    models->microcode.SendNotification(kStatisticsNotification, statistics);
    busy(100);
    if (tenth % 10 != 9) continue;
    const sim::ucode::RateWatch::Second s = watch.Take((tenth + 1) / 10.0);
    if (capture.empty()) models->medium.ClearCapture();
    char delivered[32];
    std::snprintf(delivered, sizeof(delivered), "%llu/%llu", static_cast<unsigned long long>(s.delivered),
                  static_cast<unsigned long long>(s.attempts));
    if (brisel)
      std::printf("  %4.0f s  %6.1f m  %5.1f  %5.1f  %-9s %-31s %19s  %6llu  %s (%.0f)\n", s.t, s.distance, s.level,
                  s.snr, s.chosen ? sim::air::RateText(s.chosen).c_str() : "-",
                  sim::ucode::RatiosText(s.rates, 3).c_str(), delivered, static_cast<unsigned long long>(s.msdus),
                  sim::air::RateText(s.best).c_str(), s.bestMsdus);
    else
      std::printf("  %4.0f s  %6.1f m  %5.1f  %5.1f  %-15s %19s  %6llu  %s (%.0f)\n", s.t, s.distance, s.level, s.snr,
                  s.hasTable ? sim::air::RateText(s.entry0).c_str() : "-", delivered,
                  static_cast<unsigned long long>(s.msdus), sim::air::RateText(s.best).c_str(), s.bestMsdus);
    std::fflush(stdout);
  }
  scanner.ClearPeers();
  if (adapter->state() != AdapterState::Halted) {
    KeepDriverTrace(*adapter);
    adapter->Halt();
  }
  adapter.reset();
  return 0;
}

}  // namespace

int RunRates(sim::device::Family family, const std::string& driver_path, const std::string& capture) {
  SimAdapterOptions options;
  auto driver = LoadDriver(driver_path, family, "", &options);
  if (!driver) return 1;
  sched::Reset();
  int rc = Scene(*driver, family, options, capture);
  driver->Unload();
  if (PrintViolations()) rc = 1;
  if (!capture.empty() && rc == 0) std::printf("capture    %s\n", capture.c_str());
  std::printf("rates      %s\n", rc == 0 ? "done" : "FAILED");
  return rc;
}

}  // namespace wlansim
