// wlansim --adhoc: the OS's ad hoc road through the host over the whole driver. The
// adapter's transmitter and the microcode's beacons go on a simulated air where IBSS
// peers beacon, probe and send data; the native 802.11 service's encoders drive it.
#include "tools/wlansim/adhoc.h"

#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ndis/host/dot11_connect.h"
#include "platform/ndis/host/host.h"
#include "platform/sched/sched.h"
#include "sim/air/ac_tx_model.h"
#include "sim/air/ibss_peer.h"
#include "sim/air/medium.h"
#include "sim/device/dma_tx.h"
#include "sim/device/img_loader.h"
#include "sim/host/sim_host_adapter.h"
#include "sim/ucode/alive_microcode.h"
#include "sim/ucode/ibss_model.h"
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
namespace dot11 = platform::ndis::host::dot11;
using sim::air::Mac;

// Plays one fixed story on virtual time and turns it into printed lines and an exit code.
// RunAdhocScenario loads the driver, builds an adapter whose device side is a Models, and hands
// both to Play; Play goes through the numbered steps with a Scene, which connects, waits, and
// prints what was indicated since the last print. Time moves here through Wait and Run, so a step
// that needs the driver or a peer to act must call one of them. A failed check is printed and
// makes the result 1, but the play stops early only where later steps could not go on.
constexpr uint16_t kChannel = 6;
constexpr char kSsid[] = "wlansim-adhoc";
// The first octet 0x02 marks these addresses as locally administered and, with its lowest bit
// clear, as individual rather than group addresses.
const Mac kPeerA = {0x02, 0xAA, 0x00, 0x00, 0x00, 0x01};
const Mac kPeerB = {0x02, 0xAA, 0x00, 0x00, 0x00, 0x02};
const Mac kPeerC = {0x02, 0xAA, 0x00, 0x00, 0x00, 0x03};
const Mac kPeerOld = {0x02, 0xBB, 0x00, 0x00, 0x00, 0x01};
const Mac kJoinBssid = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
const Mac kOlderBssid = {0x02, 0x33, 0x44, 0x55, 0x66, 0x77};

// The adapter's models: the air first, so that what reaches it goes before it.
struct Models {
  // Members are built in the order they are declared, not the order listed here, so a member must
  // be declared after those it is given: dma after loader, microcode after dma, receiver after
  // microcode. The hooks set in the body capture this, so the object must stay at one address
  // while they are in place.
  Models(sim::device::SimAdapter& d, sim::device::Family family)
      : calvex(medium, [] { return kChannel; }),
        ac(medium, [] { return kChannel; }, family == sim::device::Family::Brisel),
        older(family == sim::device::Family::Brisel || family == sim::device::Family::Tolvar),
        loader(d),
        dma(d, &loader),
        microcode(d, dma),
        receiver(d, microcode) {
    microcode.SetOwnStatistics(true);  // a statistics notification every beacon interval once associated
    // Both transmit models get the cipher hook although only one will answer frames; the family
    // decides which in the responder below.
    calvex.SetCipher(microcode.cipher().TransmitHook());
    ac.SetCipher(microcode.cipher().TransmitHook());
    // Brisel and Tolvar frames are answered by ac, those of the other families by calvex.
    dma.SetFrameResponder([this](const sim::device::TxDma::Frame& f) { return older ? ac.Answer(f) : calvex.Answer(f); });
    receiver.Attach(&medium);
    // IBSS frames from the microcode model go straight to the medium here, without passing the DMA
    // responder above.
    microcode.commands().Ibss().SetAir(
        [this](uint16_t channel, uint32_t rate, const std::vector<uint8_t>& frame) { medium.Send(channel, rate, frame); });
  }
  // A destructor's body runs before the members are destroyed, so the hooks into the medium and
  // the transmit models are removed while both ends still exist.
  ~Models() {
    microcode.commands().Ibss().SetAir(nullptr);
    receiver.Attach(nullptr);
    dma.SetFrameResponder(nullptr);
  }
  sim::air::Medium medium;
  sim::air::TransmitModel calvex;
  sim::air::AcTransmitModel ac;
  bool older;
  sim::device::ImageLoader loader;
  sim::device::TxDma dma;
  sim::ucode::Microcode microcode;
  sim::ucode::RxModel receiver;
};

// Tests the condition before each step of 100 us and once more after the last, so 5 ms means up to
// 50 steps and 51 tests, and 0 ms tests once without moving the clock. The condition is called
// many times and must be repeatable.
bool Wait(const std::function<bool()>& done, uint64_t ms) {
  for (uint64_t t = 0; t < ms * 10; t++) {
    if (done()) return true;
    sched::AdvanceUs(100);
    sched::RunPending();
  }
  return done();
}
void Run(uint64_t ms) {
  Wait([] { return false; }, ms);
}

std::string Text(const Mac& a) {
  char b[24];
  std::snprintf(b, sizeof b, "%02x:%02x:%02x:%02x:%02x:%02x", a[0], a[1], a[2], a[3], a[4], a[5]);
  return b;
}

double Ms() { return static_cast<double>(sched::Now()) / (sched::kTicksPerUs * 1000.0); }

void Step(const char* what, const std::string& detail = "") {
  std::printf("%10.1f ms  %-12s %s\n", Ms(), what, detail.c_str());
}

// Holds references only, so the adapter, models and cell must outlive it. The printed index is a
// cursor into the adapter's status log that moves forward past every entry, shown or not, so no
// indication is printed twice.
struct Scene {
  HostAdapter& adapter;
  Models& models;
  sim::air::IbssCell& cell;
  size_t printed = 0;

  // The indications since the last print, one a line.
  void Indications() {
    const auto& log = adapter.status_log();
    for (; printed < log.size(); printed++) {
      const StatusRecord& s = log[printed];
      if (s.private_code) {
        char b[48];
        std::snprintf(b, sizeof b, "private 0x%02X", static_cast<unsigned>(*s.private_code));
        Step("indication", b);
      } else if (dot11::IsConnectionIndication(s)) {
        Step("indication", dot11::Describe(s));
      }
    }
  }
  // Decodes the latest beacon the microcode model recorded. Empty when nothing was aired yet or
  // the frame does not decode, so callers must test it before reading the BSSID.
  std::optional<sim::air::IbssFrameInfo> OurBeacon() {
    const auto& b = models.microcode.commands().Ibss().Beacons();
    sim::air::IbssFrameInfo info;
    if (b.empty() || !sim::air::DecodeIbssFrame(b.back().frame, &info)) return std::nullopt;
    return info;
  }
  void PrintBeacon() {
    const auto b = OurBeacon();
    if (!b) return Step("beacon", "none aired");
    char t[160];
    std::snprintf(t, sizeof t, "ours: BSSID %s, channel %u, interval %u TU, TSF %llu us, capability 0x%04X",
                  Text(b->addr3).c_str(), b->dsChannel ? *b->dsChannel : 0, b->intervalTu,
                  static_cast<unsigned long long>(b->timestamp), b->capability);
    Step("beacon", t);
  }
  // True only when the completion arrived within 5 s of virtual time with status 0; a refused
  // request returns earlier, after printing the step that failed. Passing Wait in the options lets
  // the connect helper move the same virtual clock as the rest of the scenario.
  bool Connect(const char* what) {
    dot11::OsConnectOptions o;
    o.ssid = kSsid;
    o.bssType = dot11::kBssTypeIndependent;
    o.wait = Wait;
    o.onStep = [](const dot11::OsStep& s) {
      char t[96];
      std::snprintf(t, sizeof t, "%s: %s", s.what.c_str(), wlansim::StatusText(s.result.status).c_str());
      Step("os", t);
    };
    Step(what, std::string("SSID \"") + kSsid + "\", BSS type independent");
    const auto r = dot11::RunOsConnect(adapter, o);
    if (r.status != NDIS_STATUS_SUCCESS) {
      Step("failed", r.failedStep);
      return false;
    }
    const auto done = dot11::WaitForConnectionCompletion(adapter, r.connectMark, 5000, Wait);
    Indications();
    // Leaves time for beacons to go out before one is printed. Indications that arrive in these
    // 300 ms stay in the log until the next call of Indications.
    Run(300);
    PrintBeacon();
    return done && done->status == 0;
  }
  // Adds a peer that copies the BSSID and interval from our latest beacon. Without such a beacon
  // those two fields keep their defaults, so call it after a successful start.
  sim::air::IbssPeer& JoinOurs(const Mac& address) {
    const auto ours = OurBeacon();
    sim::air::IbssPeerConfig c;
    c.address = address;
    c.channel = kChannel;
    c.ssid = kSsid;
    if (ours) {
      c.bssid = ours->addr3;
      c.intervalTu = ours->intervalTu;
    }
    // The offset is our TSF minus virtual time, both in microseconds: a TSF of 7,000,000 at
    // virtual time 5,000,000 gives 2,000,000. It puts the peer's clock level with ours, so neither
    // side looks like the older network.
    c.tsfOffsetUs = models.microcode.commands().Ibss().TsfNowUs() - static_cast<uint64_t>(sched::Now()) / sched::kTicksPerUs;
    return cell.Add(c);
  }
  // Counts only indications logged after the call begins, so call it straight after the action
  // that should cause one, with no Run in between. Entries with a private code are passed over
  // even if their code matches. New indications are printed on a timeout as well.
  bool WaitFor(NDIS_STATUS code, uint64_t ms) {
    const size_t from = adapter.status_log().size();
    const bool ok = Wait(
        [&] {
          const auto& log = adapter.status_log();
          for (size_t i = from; i < log.size(); i++)
            if (!log[i].private_code && log[i].code == code) return true;
          return false;
        },
        ms);
    Indications();
    return ok;
  }
};

std::vector<uint8_t> AdhocData(const Mac& da, const Mac& sa, const Mac& bssid, size_t payload) {
  std::vector<uint8_t> f;
  f.reserve(24 + 8 + payload);
  // Frame control of a plain data frame with To DS and From DS both clear, as within an IBSS; that
  // is why the addresses follow as destination, source, BSSID.
  f.insert(f.end(), {0x08, 0x00, 0, 0});
  f.insert(f.end(), da.begin(), da.end());
  f.insert(f.end(), sa.begin(), sa.end());
  f.insert(f.end(), bssid.begin(), bssid.end());
  f.insert(f.end(), {0, 0});
  const std::vector<uint8_t> body = sim::air::Ipv4UdpBody(payload);
  f.insert(f.end(), body.begin(), body.end());
  return f;
}

// The steps share one driver state and must stay in order: the data goes to the peer that joined,
// ageing out needs that same peer, and the merge needs the joined network. The result stays 1 once
// a check has failed, even if later ones pass.
int Play(HostAdapter& adapter, Models& models) {
  sim::air::IbssCell cell(models.medium, 7);
  Scene scene{adapter, models, cell};
  int rc = 0;
  auto check = [&](bool ok, const char* what) {
    if (!ok) {
      Step("failed", what);
      rc = 1;
    }
    return ok;
  };
  scene.Indications();
  scene.printed = adapter.status_log().size();

  // 1. A network no peer beacons: started.
  if (!check(scene.Connect("start"), "the network did not start")) return rc;
  const auto ours = scene.OurBeacon();
  if (!check(ours.has_value(), "no beacon")) return rc;
  const Mac bssid = ours->addr3;

  // 2. A peer joins it.
  sim::air::IbssPeer& a = scene.JoinOurs(kPeerA);
  Step("peer", Text(kPeerA) + " beacons in our network");
  check(scene.WaitFor(NDIS_STATUS_DOT11_ASSOCIATION_COMPLETION, 2000), "the peer was not indicated");

  // 3. Data both ways.
  const ULONG filter = 0x1 | 0x8 | 0x00020000 | 0x00040000;
  std::vector<uint8_t> bytes(4);
  std::memcpy(bytes.data(), &filter, 4);
  adapter.Set(0x0001010E, bytes);
  SendSpec spec;
  Mac own{};
  std::memcpy(own.data(), GetAdapterAttributes(adapter.handle()).general.CurrentMacAddress, 6);
  // Payload sizes run from 64 to 67 bytes, one size per frame.
  for (int i = 0; i < 4; i++) spec.frames.push_back(AdhocData(kPeerA, own, bssid, 64 + i));
  spec.lists = 4;
  const size_t sent = adapter.completion_statuses().size();
  adapter.Send(spec);
  // The outcome of this wait is not tested; the completed count appears in the printed line, while
  // the check below rests on what each side received.
  Wait([&] { return adapter.completion_statuses().size() >= sent + 4; }, 1000);
  // Bits 2 and 3 of the first octet are the frame type and 0x08 means data: a beacon's 0x80 masks
  // to 0 and is left out, while a QoS data frame's 0x88 would count.
  size_t heard = 0;
  for (const auto& f : a.Received())
    if (f.size() >= 24 && (f[0] & 0x0C) == 0x08) heard++;
  // Taken before the peer sends, so frames received earlier are not counted as its data.
  const size_t before = adapter.receives().size();
  for (int i = 0; i < 4; i++) {
    cell.SendData(a, own, 48 + i);
    Run(1);
  }
  Run(20);
  size_t received = 0;
  const auto all = adapter.receives();
  for (size_t i = before; i < all.size(); i++)
    if (!all[i].data.empty() && (all[i].data[0] & 0x0C) == 0x08) received++;
  char t[96];
  std::snprintf(t, sizeof t, "4 sent, %zu completed, %zu heard by the peer; 4 from the peer, %zu received",
                adapter.completion_statuses().size() - sent, heard, received);
  Step("data", t);
  // Exact counts, so a frame that arrives twice fails just as a lost one does.
  check(heard == 4 && received == 4, "data did not cross each way once");

  // 4. The peer falls silent and ages out.
  const_cast<sim::air::IbssPeerConfig&>(a.Config()).silentFrom = sched::Now();
  Step("peer", Text(kPeerA) + " falls silent");
  check(scene.WaitFor(NDIS_STATUS_DOT11_DISASSOCIATION, 60000), "the silent peer did not age out");

  // 5. The OS disconnects.
  Step("disconnect", "");
  dot11::Disconnect(adapter);
  scene.WaitFor(NDIS_STATUS_DOT11_DISASSOCIATION, 2000);
  Run(200);

  // 6. Two peers beacon a network of the SSID: joined.
  for (const Mac& m : {kPeerB, kPeerC}) {
    sim::air::IbssPeerConfig c;
    c.address = m;
    c.bssid = kJoinBssid;
    c.channel = kChannel;
    c.ssid = kSsid;
    c.tsfOffsetUs = 0;
    cell.Add(c);
  }
  Step("peers", Text(kPeerB) + " and " + Text(kPeerC) + " beacon " + Text(kJoinBssid));
  // The peers are on the air for a while before the connect starts, so there is a network to be
  // found.
  Run(400);
  if (!check(scene.Connect("join"), "the join did not complete")) return rc;
  // Connect makes the same request as in the first step, and the BSSID in our beacons tells the
  // outcomes apart: the peers' address means joined, another one means a network of our own was
  // started.
  check(scene.OurBeacon() && scene.OurBeacon()->addr3 == kJoinBssid, "our beacons do not carry the peers' BSSID");
  scene.WaitFor(NDIS_STATUS_DOT11_ASSOCIATION_COMPLETION, 2000);
  Run(800);
  scene.Indications();

  // 7. An older network of the SSID (its clock a minute ahead): merged into.
  sim::air::IbssPeerConfig c;
  c.address = kPeerOld;
  c.bssid = kOlderBssid;
  c.channel = kChannel;
  c.ssid = kSsid;
  // Sixty million microseconds ahead of our TSF. With virtual time at 90 s and our TSF at 95 s the
  // offset is 65 s, which puts this peer's clock at 155 s; in an IBSS the network with the later
  // timer is the one the others adopt.
  c.tsfOffsetUs = models.microcode.commands().Ibss().TsfNowUs() - static_cast<uint64_t>(sched::Now()) / sched::kTicksPerUs +
                  60'000'000ull;
  cell.Add(c);
  Step("peer", Text(kPeerOld) + " beacons the older network " + Text(kOlderBssid));
  // The merge is read from the air: it counts once our latest beacon carries the older network's
  // BSSID.
  const bool merged = Wait([&] { return scene.OurBeacon() && scene.OurBeacon()->addr3 == kOlderBssid; }, 5000);
  scene.Indications();
  scene.PrintBeacon();
  check(merged, "no merge into the older network");
  Step("disconnect", "");
  dot11::Disconnect(adapter);
  Run(200);
  scene.Indications();
  return rc;
}

}  // namespace

int RunAdhocScenario(sim::device::Family family, const std::string& driver_path, const std::string& pcap) {
  SimAdapterOptions options;
  auto driver = LoadDriver(driver_path, family, "", &options);
  if (!driver) return 1;
  options.check_for_hang = false;
  // The registry callback LoadDriver left is copied into the lambda before being replaced, so its
  // settings still apply first. The channel is added because the models transmit on kChannel
  // whatever the driver picks, and a started network has to be there too.
  options.registry = [open = options.registry](ConfigStore& r) {
    open(r);
    r.SetInt("RecommendedChannel24", kChannel);
  };
  // Starts null and is filled through the pointer given to ModelsInto, hence the null test after
  // Initialize.
  Models* models = nullptr;
  options.device_models = ModelsInto(&models, family);
  int rc = 0;
  bool unwritable = false;  // the capture could not be opened
  {
    // Lives in an inner block so that the adapter is gone before the driver is unloaded and the
    // violations are counted.
    SimHostAdapter adapter(*driver, options);
    if (adapter.Initialize() != NDIS_STATUS_SUCCESS || !models) {
      std::printf("initialise failed\n");
      rc = 1;
    } else {
      Run(200);
      if (adapter.state() != AdapterState::Running) adapter.Restart();
      models->microcode.commands().Scanner().ClearPeers();
      // An empty name means no capture. If the file cannot be opened the play is skipped, but the
      // trace, halt and unload below still run.
      if (!pcap.empty() && !models->medium.CaptureTo(pcap)) {
        std::fprintf(stderr, "wlansim: cannot write %s\n", pcap.c_str());
        unwritable = true;
        rc = 1;
      } else {
        Step("driver", driver_path + " running");
        rc = Play(adapter, *models);
      }
      KeepDriverTrace(adapter);
      adapter.Halt();
      Step("halt", AdapterStateName(adapter.state()));
    }
  }
  driver->Unload();
  // Comes last so that anything left over from halt and unload is included; one violation turns an
  // otherwise good run into 1.
  if (PrintViolations() == 0)
    std::printf("leak check nothing left behind\n");
  else
    rc = 1;
  if (!pcap.empty() && !unwritable) std::printf("capture    %s\n", pcap.c_str());
  return rc;
}

}  // namespace wlansim
