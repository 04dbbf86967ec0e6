// wlansim --dls: wlanmp6 loaded by file name into the NDIS host over a simulated adapter,
// with "DlsEnabled" set, a WMM access point and a second station of its BSS. The OS
// connects; the management software asks for a direct link to the second station; wlansim
// prints the DLS frames as the second station decoded them, the indications as the host
// reads them, a burst of data frames sent straight to the peer (as the peer took them),
// view 2, the teardown asked for by the host, and the leak check.
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/ndis/host/dls_indications.h"
#include "platform/ndis/host/dot11_connect.h"
#include "platform/ndis/host/host.h"
#include "platform/sched/sched.h"
#include "sim/air/bss_neighbour.h"
#include "sim/air/sim_ap.h"
#include "sim/host/sim_host_adapter.h"
#include "sim/ucode/scan_model.h"
#include "tools/wlansim/air_models.h"
#include "tools/wlansim/names.h"
#include "tools/wlansim/scan_peer.h"
#include "tools/wlansim/wlansim.h"

namespace wlansim {
namespace {

using namespace platform::ndis;
using namespace platform::ndis::host;
using sim::host::SimAdapterOptions;
using sim::host::SimHostAdapter;
namespace dot11 = platform::ndis::host::dot11;

// Runs one direct-link session from driver load to leak check and prints what each side saw of it.
// RunDls brings the adapter onto the simulated air, connects it, then asks for the link, sends the
// burst, reads the diagnostic view and asks for the teardown, with virtual time advanced between
// these by a local wait helper. The second station is the witness: its log supplies both the
// decoded DLS frames and the count of data frames that reached it directly. A failed connection
// skips the whole link part but still goes through disconnect, halt and unload.
constexpr char kSsid[] = "dls";
constexpr uint8_t kChannel = 6;
const sim::air::Mac kBssid = {0x00, 0x1c, 0x51, 0x00, 0x00, 0x02};
const sim::air::Mac kPeer = {0x02, 0x00, 0x00, 0x00, 0x00, 0x42};
constexpr uint32_t kOidDlsRequest = 0xFF100129;   // OID_VOKRA_DLS_REQUEST
constexpr uint32_t kOidDlsTeardown = 0xFF100130;  // OID_VOKRA_DLS_TEARDOWN_REQUEST
constexpr uint32_t kOidSvVorn = 0xFF40001F;       // the upper MAC's diagnostic views
constexpr int kBurst = 8;

std::string MacText(const uint8_t* a) {
  char text[24];
  std::snprintf(text, sizeof(text), "%02X:%02X:%02X:%02X:%02X:%02X", a[0], a[1], a[2], a[3], a[4], a[5]);
  return text;
}

// Virtual time; the conversion to double comes before the divisions, so fractions of a millisecond
// survive.
double Ms() { return static_cast<double>(sched::Now()) / sched::kTicksPerUs / 1000.0; }

// A ToDS data frame to `da` with an IPv4 UDP datagram of `extra` payload bytes.
std::vector<uint8_t> Datagram(const sim::air::Mac& own, const sim::air::Mac& da, uint8_t n) {
  // The frame is addressed as for the access point: ToDS set, address 1 the BSSID, address 2 the
  // sender and address 3 the final destination. Whether it travels directly is therefore decided
  // below the send call, not here.
  std::vector<uint8_t> f = {0x08, 0x01, 0, 0};
  f.insert(f.end(), kBssid.begin(), kBssid.end());
  f.insert(f.end(), own.begin(), own.end());
  f.insert(f.end(), da.begin(), da.end());
  f.insert(f.end(), {0, 0, 0xAA, 0xAA, 0x03, 0, 0, 0, 0x08, 0x00});
  // The lengths are fixed numbers: 128 is 20 bytes of IP header, 8 of UDP header and 100 of
  // payload, and 108 is the UDP part. Changing the filler size means changing both. `n` is the IP
  // identification and also the filler, which tells the datagrams apart.
  const uint8_t ip[28] = {0x45, 0, 0, 128, 0, n, 0, 0, 64, 17, 0, 0, 192, 168, 1, 2,
                          192, 168, 1, 3, 0x13, 0x89, 0x13, 0x89, 0, 108, 0, 0};
  f.insert(f.end(), ip, ip + sizeof(ip));
  f.insert(f.end(), 100, n);
  return f;
}

// Prints the first decoded form that is present, and only the size of a body that has none. In a
// response the destination is still the responder and the source the initiator, so the two are
// labelled by role.
void PrintDlsFrame(const sim::air::DlsPeerFrame& f) {
  const char* dir = f.sent ? "peer sends" : "peer takes";
  if (f.request)
    std::printf("air        %s DLS Request %s -> %s, timeout %u s, capability 0x%04X, %zu rate bytes\n", dir,
                MacText(f.request->source.data()).c_str(), MacText(f.request->destination.data()).c_str(),
                f.request->timeout, f.request->capability, f.request->elements.size());
  else if (f.response)
    std::printf("air        %s DLS Response status %u (responder %s, initiator %s)\n", dir, f.response->status,
                MacText(f.response->destination.data()).c_str(), MacText(f.response->source.data()).c_str());
  else if (f.teardown)
    std::printf("air        %s DLS Teardown %s -> %s, reason %u\n", dir, MacText(f.teardown->source.data()).c_str(),
                MacText(f.teardown->destination.data()).c_str(), f.teardown->reason);
  else
    std::printf("air        %s a DLS body of %zu bytes\n", dir, f.body.size());
}

}  // namespace

int RunDls(sim::device::Family family, const std::string& driver_path, const std::string& capture) {
  SimAdapterOptions options;
  auto driver = LoadDriver(driver_path, family, "", &options);
  if (!driver) return 1;
  // LoadDriver has already put its own registry set-up into the options. It is copied and called
  // first, because replacing it outright would lose the open-network and diagnostics values.
  const auto base = options.registry;
  options.registry = [base](ConfigStore& r) {
    if (base) base(r);
    r.SetInt("DlsEnabled", 1);
  };
  AirModels* models = nullptr;
  options.device_models = ModelsInto(&models, family);
  int rc = 0;
  {
    // The inner scope makes sure the adapter is destroyed before the driver is unloaded and
    // checked for leaks.
    SimHostAdapter adapter(*driver, options);
    if (!StartOnAir(adapter, *driver, models, capture)) return 1;
    sim::ucode::Microcode& microcode = models->microcode;
    // Advances in steps of 100 us, so 50 ms is at most 500 steps, and tests once more after the
    // last one. A condition that is never true turns it into a plain delay.
    auto wait = [&](const std::function<bool()>& done, uint64_t ms) {
      for (uint64_t i = 0; i < ms * 10; i++) {
        if (done()) return true;
        sched::AdvanceUs(100);
        sched::RunPending();
      }
      return done();
    };
    wait([] { return false; }, 200);
    if (adapter.state() != AdapterState::Running) adapter.Restart();

    sim::air::ApConfig c = sim::air::NamedAp(kSsid, kBssid, kChannel);
    c.qos.dialect = sim::air::ApQosDialect::kWmm;
    c.qos.count = 1;
    sim::air::ServingAp ap(models->medium, c);
    sim::air::BssNeighbour peer(models->medium, ap, kPeer);
    auto& scanner = microcode.commands().Scanner();
    // Clears the scanner's earlier peers before this access point is added to it.
    scanner.ClearPeers();
    ServeApToScanner(scanner, ap, kBssid, kChannel, kSsid, -50);
    std::printf("ap         %s \"%s\" channel %u, WMM; second station %s\n", MacText(kBssid.data()).c_str(), kSsid,
                kChannel, MacText(kPeer.data()).c_str());

    // Starting at the current end of the log leaves out indications from the start-up.
    size_t logFrom = adapter.status_log().size();
    size_t framesFrom = 0;
    // Prints what is new since the previous call and moves both marks forward. Frames come before
    // indications, and the time shown is that of this call, so neither tells the order in which
    // they happened.
    auto report = [&] {
      const auto frames = peer.Dls().Frames();
      for (size_t i = framesFrom; i < frames.size(); i++) PrintDlsFrame(frames[i]);
      framesFrom = frames.size();
      const auto log = adapter.status_log();
      for (size_t i = logFrom; i < log.size(); i++) {
        const std::string text = DescribeDlsIndication(log[i]);
        if (!text.empty()) std::printf("%9.3f ms indication %s\n", Ms(), text.c_str());
      }
      logFrom = log.size();
    };

    dot11::OsConnectOptions o;
    o.ssid = kSsid;
    o.wait = wait;
    const dot11::OsConnectResult r = dot11::RunOsConnect(adapter, o);
    // A rejected connect has no completion to wait for; the empty result is then treated like a
    // completion with a failing status.
    const auto done = r.status == NDIS_STATUS_SUCCESS
                          ? dot11::WaitForConnectionCompletion(adapter, r.connectMark, 5000, wait)
                          : std::nullopt;
    sim::air::Mac own{};
    // The driver's own address is taken from the microcode's RXON and stays all zero if that slot
    // is empty. It becomes the sender address of the burst.
    if (const auto& rxon = microcode.commands().Conn().RxOnSlot(0)) std::memcpy(own.data(), rxon->node.data(), 6);
    if (!done || done->status != 0) {
      std::printf("connect    NOT connected%s%s\n", r.failedStep.empty() ? "" : ": ", r.failedStep.c_str());
      rc = 1;
    } else {
      std::printf("%9.3f ms connect    connected as %s\n", Ms(), MacText(own.data()).c_str());
      wait([] { return false; }, 100);
      std::vector<uint8_t> request(kPeer.begin(), kPeer.end());
      // After the six address bytes come two bytes of padding and the timeout as a little-endian
      // 32-bit number, 30 seconds, which makes 12 bytes.
      request.insert(request.end(), {0, 0, 30, 0, 0, 0});
      const OidResult q = adapter.PrivateMethod(kOidDlsRequest, 2, request, 0, true);
      std::printf("%9.3f ms oid        DLS request %s, 30 s: %s\n", Ms(), MacText(kPeer.data()).c_str(),
                  wlansim::StatusText(q.status).c_str());
      wait([] { return false; }, 50);
      report();

      // Frames the peer took before the burst are not counted, and this is also the index of the
      // burst's first one.
      const size_t taken = peer.Dls().DirectTaken().size();
      for (uint8_t n = 0; n < kBurst; n++) {
        SendSpec spec;
        spec.frame = Datagram(own, kPeer, n);
        const size_t sent = adapter.completion_statuses().size();
        adapter.Send(spec);
        // Frames go out one at a time: the next waits until the completion count has grown, or 500
        // ms have passed.
        wait([&] { return adapter.completion_statuses().size() > sent; }, 500);
      }
      wait([] { return false; }, 50);
      const auto direct = peer.Dls().DirectTaken();
      std::printf("%9.3f ms burst      %d frames to %s; the peer took %zu direct\n", Ms(), kBurst,
                  MacText(kPeer.data()).c_str(), direct.size() - taken);
      if (direct.size() > taken) {
        const auto& f = direct[taken];
        // Bit 8 of the frame control is ToDS and bit 9 FromDS. Both are 0 in a frame sent straight
        // between stations, and address 1 is then the receiver itself.
        std::printf("air        direct frame: ToDS %u FromDS %u, address 1 %s, address 2 %s, address 3 %s\n",
                    f.frameControl >> 8 & 1, f.frameControl >> 9 & 1, MacText(f.addr1.data()).c_str(),
                    MacText(f.addr2.data()).c_str(), MacText(f.addr3.data()).c_str());
      } else {
        // The link request's status is only printed; a burst with nothing taken directly is what
        // fails the run.
        rc = 1;
      }

      // A 16-byte header, whose first byte selects the view, followed by room for 8192 bytes of
      // text.
      std::vector<uint8_t> view(16 + 8192, 0);
      view[0] = 2;
      const OidResult v = adapter.Issue(NdisRequestQueryInformation, kOidSvVorn, view, static_cast<ULONG>(view.size()));
      if (v.status == NDIS_STATUS_SUCCESS && v.bytes_written > 16) {
        const char* text = reinterpret_cast<const char*>(v.buffer.data() + 16);
        // The text is cut at the bytes written, so it need not end in a zero.
        std::printf("view 2%s", std::string(text, strnlen(text, v.bytes_written - 16)).c_str());
      } else {
        std::printf("view 2     not answered: %s\n", wlansim::StatusText(v.status).c_str());
      }

      const OidResult t =
          adapter.PrivateMethod(kOidDlsTeardown, 2, std::vector<uint8_t>(kPeer.begin(), kPeer.end()), 0, true);
      std::printf("%9.3f ms oid        DLS teardown %s: %s\n", Ms(), MacText(kPeer.data()).c_str(),
                  wlansim::StatusText(t.status).c_str());
      wait([] { return false; }, 50);
      report();
    }
    const OidResult d = dot11::Disconnect(adapter);
    std::printf("%9.3f ms oid        disconnect %s\n", Ms(), wlansim::StatusText(d.status).c_str());
    wait([] { return false; }, 50);
    // Done while `ap` still exists: it is declared after the adapter and so is destroyed before
    // it.
    scanner.ShareSequence(kBssid, nullptr);
    adapter.Halt();
  }
  return UnloadAndCheck(*driver, rc);
}

}  // namespace wlansim
