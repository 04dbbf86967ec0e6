// wlansim's default run: wlanmp6 loaded by file name into the NDIS host over a simulated
// adapter, driven through its life as the operating system would drive it.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/ndis/host/bss_list_decode.h"
#include "platform/ndis/host/dot11_connect.h"
#include "platform/ndis/host/host.h"
#include "platform/ndis/ndis_file.h"
#include "platform/sched/sched.h"
#include "sim/air/ap_frames.h"
#include "sim/air/medium.h"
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
namespace dot11 = platform::ndis::host::dot11;

// The adapter's models, and the air its receiver hears an access point on.
constexpr uint16_t kApChannel = 6;
const sim::air::Mac kApBssid = {0x00, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f};

struct Models {
  explicit Models(sim::device::SimAdapter& d)
      : loader(d), dma(d, &loader), microcode(d, dma), receiver(d, microcode) {
    microcode.SetOwnStatistics(true);  // a statistics notification every beacon interval once associated
    receiver.Attach(&medium);
  }
  ~Models() { receiver.Attach(nullptr); }
  sim::device::ImageLoader loader;
  sim::device::TxDma dma;
  sim::ucode::Microcode microcode;
  sim::air::Medium medium;
  sim::ucode::RxModel receiver;
};


std::string Mac(const UCHAR* a) {
  char text[24];
  std::snprintf(text, sizeof(text), "%02X:%02X:%02X:%02X:%02X:%02X", a[0], a[1], a[2], a[3], a[4], a[5]);
  return text;
}

void Oid(const char* what, const OidResult& r) {
  std::printf("oid        %-22s %s  written %u needed %u", what, wlansim::StatusText(r.status).c_str(),
              static_cast<unsigned>(r.bytes_written), static_cast<unsigned>(r.bytes_needed));
}

// A few OIDs as a management tool and NDIS would send them.
void PrintOids(HostAdapter& adapter) {
  const OidResult address = adapter.Query(0x0D010702, 6);  // OID_DOT11_CURRENT_ADDRESS
  Oid("current address", address);
  if (address.status == NDIS_STATUS_SUCCESS) std::printf("  %s", Mac(address.buffer.data()).c_str());
  std::printf("\n");
  const OidResult speed = adapter.Query(0x00010107, 4);  // OID_GEN_LINK_SPEED
  Oid("link speed", speed);
  if (speed.status == NDIS_STATUS_SUCCESS && speed.buffer.size() >= 4) {
    unsigned value = 0;
    std::memcpy(&value, speed.buffer.data(), 4);
    std::printf("  %u (100 b/s)", value);
  }
  std::printf("\n");
  const OidResult list = adapter.Query(0x00010101, 1024);  // OID_GEN_SUPPORTED_LIST
  Oid("supported list", list);
  std::printf("\n");
  // OID_VOKRA_FIRMWARE_VERSION inside the private method OID, with its envelope.
  const OidResult firmware = adapter.PrivateMethod(0xFF100013, 1, {}, 96, true);
  Oid("firmware (envelope)", firmware);
  if (firmware.buffer.size() >= 20) {
    unsigned total = 0, result = 0;
    std::memcpy(&total, firmware.buffer.data() + 8, 4);
    std::memcpy(&result, firmware.buffer.data() + 16, 4);
    std::printf("  envelope total %u result %u", total, result);
  }
  std::printf("\n");
}

void State(const char* step, NDIS_STATUS status, const HostAdapter& adapter) {
  std::printf("%-10s %s  state %s\n", step, wlansim::StatusText(status).c_str(), AdapterStateName(adapter.state()));
}

// The AP's beacons as NDIS sees them: the operating system's packet filter takes
// broadcast management frames, the AP sends three beacons, each indication is printed.
void PrintBeacons(HostAdapter& adapter, Models& models) {
  const uint32_t filter = 0x1 | 0x8 | 0x00040000;  // directed and broadcast data, broadcast management
  std::vector<uint8_t> bytes(4);
  std::memcpy(bytes.data(), &filter, 4);
  const OidResult set = adapter.Set(0x0001010E, bytes);  // OID_GEN_CURRENT_PACKET_FILTER
  Oid("packet filter", set);
  std::printf("\n");
  const size_t before = adapter.receives().size();
  // On the channel the receiver is tuned to (the adapter is not associated).
  const auto& rxOn = models.microcode.commands().Conn().RxOnSlot(0);
  sim::air::ApFrames ap(models.medium, kApBssid, rxOn ? rxOn->channel : kApChannel);
  for (int i = 0; i < 3; i++) {
    ap.Beacon("simap");
    for (int t = 0; t < 1000; t++) {  // the beacon interval, 102.4 ms
      sched::AdvanceUs(100);
      sched::RunPending();
    }
  }
  const auto receives = adapter.receives();
  for (size_t i = before; i < receives.size(); i++) {
    const ReceiveRecord& r = receives[i];
    const bool beacon = r.data.size() >= 24 && r.data[0] == 0x80;
    std::printf("receive    %s from %s, %zu bytes, vlan %u", beacon ? "beacon" : "frame",
                r.data.size() >= 16 ? Mac(r.data.data() + 10).c_str() : "?", r.data.size(),
                static_cast<unsigned>(r.vlan));
    if (r.has_receive_context)
      std::printf(", %u MHz, RSSI %d dBm, rate %s", static_cast<unsigned>(r.receive_context.uChCenterFrequency),
                  static_cast<int>(r.receive_context.lRSSI), wlansim::RateText(r.receive_context.ucDataRate).c_str());
    std::printf("\n");
  }
}

// The BSS list the beacons filled, read with both list queries and decoded by the host.
void PrintBssList(HostAdapter& adapter) {
  const OidResult native = adapter.Method(0x0E010179, {}, 64 * 1024);  // OID_DOT11_ENUM_BSS_LIST
  Oid("enum bss list", native);
  std::printf("\n");
  NativeBssList list;
  std::string error;
  if (native.status == NDIS_STATUS_SUCCESS && !DecodeNativeBssList(native.buffer, native.bytes_written, &list, &error))
    std::printf("bss list   undecodable: %s\n", error.c_str());
  std::printf("bss list   %zu entries, %u of %u bytes\n", list.entries.size(), list.bytes, list.totalBytes);
  const std::string text = FormatBssList(list);
  size_t at = 0;
  while (at < text.size()) {
    const size_t end = text.find('\n', at);
    std::printf("bss        %s\n", text.substr(at, end - at).c_str());
    at = end + 1;
  }
  const OidResult legacy = adapter.PrivateMethod(0x0D010217, 1, {}, 64 * 1024, false);  // OID_802_11_BSSID_LIST
  Oid("bssid list", legacy);
  std::printf("\n");
  std::vector<LegacyBssEntry> records;
  // After the private road's 8-byte header {inner OID, kind}.
  const std::vector<uint8_t> answer(legacy.buffer.begin() + std::min<size_t>(8, legacy.buffer.size()), legacy.buffer.end());
  if (legacy.status == NDIS_STATUS_SUCCESS && !DecodeLegacyBssList(answer, answer.size(), &records, &error))
    std::printf("bssid list undecodable: %s\n", error.c_str());
  for (const LegacyBssEntry& r : records)
    std::printf("bssid      %s \"%s\" privacy %u rssi %d, %u kHz, beacon %u, mode %u, %zu rates, %zu IE bytes\n",
                Mac(r.mac).c_str(), std::string(r.ssid.begin(), r.ssid.end()).c_str(), r.privacy, r.rssi, r.dsConfig,
                r.beaconPeriod, r.infrastructureMode, r.rates.size(), r.ies.size());
}

// DOT11_SCAN_REQUEST_V2 as the operating system builds it: any BSS type, the broadcast
// BSSID, auto scan, one SSID (empty: the wildcard), one PHY entry of type any, no IEs.
std::vector<uint8_t> ScanRequest(const std::string& ssid) {
  std::vector<uint8_t> b(56 + 36 + 32, 0);
  auto put = [&b](size_t at, uint32_t v) { std::memcpy(b.data() + at, &v, 4); };
  put(0, 3);
  std::memset(b.data() + 4, 0xFF, 6);
  put(12, 3);
  put(24, 1);                                 // one SSID at offset 0 of the tail
  put(56, static_cast<uint32_t>(ssid.size()));
  std::memcpy(b.data() + 60, ssid.data(), std::min<size_t>(ssid.size(), 32));
  put(40, 36);                                // the PHY entries after it
  put(44, 1);
  put(48, 36 + 32);                           // IEs: none
  return b;
}

// The OS's scans of the scan microcode's default scenario (a wildcard scan, then one
// naming the hidden network): each request, the jobs the microcode ran and the confirm.
// False when a request got no confirm.
bool PrintScans(HostAdapter& adapter, Models& models) {
  bool confirmed = true;
  sim::ucode::ScanModel& scanner = models.microcode.commands().Scanner();
  scanner.AddPeers(sim::ucode::DefaultScanPeers());
  for (const sim::ucode::ScanPeer& p : scanner.Peers())
    std::printf("scan peer  %s %-8s channel %3u%s%s%s%s\n", Mac(p.bssid.data()).c_str(), p.ssid.c_str(), p.channel,
                p.band24 ? " (2.4 GHz)" : " (5 GHz)", p.ht ? ", HT" : "", p.secured ? ", RSN" : "",
                p.hidden ? ", hidden" : "");
  for (const std::string ssid : {"", "hidden"}) {
    auto confirmsOf = [](const std::vector<StatusRecord>& log) {
      std::vector<StatusRecord> out;
      for (const StatusRecord& s : log)
        if (s.code == NDIS_STATUS_DOT11_SCAN_CONFIRM) out.push_back(s);
      return out;
    };
    const size_t confirms = confirmsOf(adapter.status_log()).size();
    // A periodic scan may hold the radio: the OS asks again after it.
    OidResult r = adapter.Set(0x0D01030B, ScanRequest(ssid));  // OID_DOT11_SCAN_REQUEST
    for (int again = 0; again < 50 && r.status != NDIS_STATUS_SUCCESS; again++) {
      for (int ms = 0; ms < 100; ms++) {
        sched::AdvanceMs(1);
        sched::RunPending();
      }
      r = adapter.Set(0x0D01030B, ScanRequest(ssid));
    }
    const size_t runs = scanner.Runs().size();
    const uint64_t t0 = static_cast<uint64_t>(sched::Now()) / sched::kTicksPerUs;
    std::printf("scan       \"%s\": request %s, %u bytes read\n", ssid.c_str(), wlansim::StatusText(r.status).c_str(),
                static_cast<unsigned>(r.bytes_read));
    std::vector<StatusRecord> seen;
    for (int ms = 0; ms < 10000 && r.status == NDIS_STATUS_SUCCESS && seen.size() <= confirms; ms++) {
      sched::AdvanceMs(1);
      sched::RunPending();
      seen = confirmsOf(adapter.status_log());
    }
    const StatusRecord* confirm = seen.size() > confirms ? &seen[confirms] : nullptr;
    const auto& all = scanner.Runs();
    for (size_t i = runs; i < all.size(); i++) {
      const sim::ucode::ScanRun& run = all[i];
      std::printf("scan job   %s, %zu channels, %.3f to %.3f ms after the request, %zu done, status %u\n",
                  run.band24 ? "2.4 GHz" : "5 GHz", run.channels.size(), (run.startUs - t0) / 1000.0,
                  (run.endUs - t0) / 1000.0, run.done, run.status);
      // Per channel: its number, "a" probed or "p" passive, and its dwell (TU).
      std::string line;
      for (const sim::ucode::ScanChannel& c : run.channels) {
        char item[24];
        std::snprintf(item, sizeof(item), " %u%c%u", c.channel, (c.word & 1) ? 'a' : 'p',
                      c.dwell1 > c.dwell2 ? c.dwell1 : c.dwell2);
        line += item;
        if (line.size() > 80) {
          std::printf("scan chans%s\n", line.c_str());
          line.clear();
        }
      }
      if (!line.empty()) std::printf("scan chans%s\n", line.c_str());
    }
    uint32_t status = 0;
    if (confirm && confirm->buffer.size() >= 4) std::memcpy(&status, confirm->buffer.data(), 4);
    if (confirm)
      std::printf("scan       confirm %s, %.3f ms after the request\n", wlansim::StatusText(status).c_str(),
                  (static_cast<uint64_t>(sched::Now()) / sched::kTicksPerUs - t0) / 1000.0);
    else
      std::printf("scan       NO confirm\n");
    confirmed = confirmed && confirm;
  }
  return confirmed;
}

}  // namespace

size_t PrintViolations() {
  const auto violations = Violations();
  for (const Violation& v : violations) std::printf("violation  %s: %s\n", v.call.c_str(), v.what.c_str());
  return violations.size();
}

int UnloadAndCheck(Driver& driver, int rc) {
  driver.Unload();
  if (PrintViolations() == 0)
    std::printf("leak check nothing left behind\n");
  else
    rc = 1;
  return rc;
}

std::unique_ptr<Driver> LoadDriver(const std::string& driver_path, sim::device::Family family,
                                   const std::string& image_dir, SimAdapterOptions* options) {
  sched::Reset();
  ClearViolations();
  ClearErrorLog();
  std::string error;
  auto driver = Driver::Load(driver_path, &error);
  if (!driver) {
    std::fprintf(stderr, "wlansim: %s\n", error.c_str());
    return nullptr;
  }
  options->family = family;
  // An open network: the enabled-algorithm OIDs are not answered yet. Diagnostics on: the
  // trace is read through the driver's restricted log OID.
  const bool external = !image_dir.empty();
  options->registry = [external](ConfigStore& r) {
    if (external) r.SetInt("ExternalImage", 1);
    r.SetInt("DiagnosticsEnabled", 1);
    dot11::SetOpenNetworkRegistry(r);
  };
  if (external) SetFileDirectory(image_dir);
  return driver;
}

int RunDriver(sim::device::Family family, const std::string& driver_path, const std::string& image_dir,
              const std::string& capture) {
  SimAdapterOptions options;
  auto driver = LoadDriver(driver_path, family, image_dir, &options);
  if (!driver) return 1;
  std::printf("driver     %s loaded on a simulated %s\n", driver_path.c_str(), sim::device::FamilyName(family));
  Models* models = nullptr;
  options.device_models = ModelsInto(&models);
  int rc = 0;
  {
    SimHostAdapter adapter(*driver, options);
    const NDIS_STATUS init = adapter.Initialize();
    State("initialise", init, adapter);
    for (const ErrorLogEntry& e : ErrorLogEntries())
      std::printf("error log  %s (%zu values)\n", wlansim::ErrorLogText(e.code).c_str(), e.values.size());
    if (init != NDIS_STATUS_SUCCESS) {
      rc = 1;
    } else {
      for (int i = 0; i < 2000; i++) {
        sched::AdvanceUs(100);
        sched::RunPending();
      }
      const AdapterAttributes a = GetAdapterAttributes(adapter.handle());
      std::printf("attributes flags 0x%X, hang check %u s, MTU %u, OID list %u bytes, op modes 0x%08X\n",
                  static_cast<unsigned>(a.registration.AttributeFlags),
                  static_cast<unsigned>(a.registration.CheckForHangTimeInSeconds),
                  static_cast<unsigned>(a.general.MtuSize), static_cast<unsigned>(a.general.SupportedOidListLength),
                  static_cast<unsigned>(a.native.OpModeCapability));
      std::printf("addresses  permanent %s current %s\n", Mac(a.general.PermanentMacAddress).c_str(),
                  Mac(a.general.CurrentMacAddress).c_str());
      for (const PortState& p : Ports(adapter.handle()))
        std::printf("port       %u %s\n", static_cast<unsigned>(p.number), p.active ? "active" : "inactive");
      State("restart", adapter.Restart(), adapter);
      {
        // The policy's PHY states as indicated so far, then a connect request, a second one
        // and the disconnect.
        for (const StatusRecord& s : adapter.status_log()) {
          if (s.code != NDIS_STATUS_DOT11_PHY_STATE_CHANGED || s.buffer.size() < 12) continue;
          uint32_t id;
          std::memcpy(&id, s.buffer.data() + 4, 4);
          std::printf("phy state  id %u hardware %u software %u\n", id, s.buffer[8], s.buffer[9]);
        }
        const OidResult first = adapter.Set(0x0E010181, {});
        const OidResult second = adapter.Set(0x0E010181, {});
        const OidResult disconnect = adapter.Set(0x0E01018E, {});
        std::printf("connect    %s, again %s; disconnect %s\n", wlansim::StatusText(first.status).c_str(),
                    wlansim::StatusText(second.status).c_str(), wlansim::StatusText(disconnect.status).c_str());
      }
      {
        // The operating system's Dot11 reset (type 3, PHY and MAC): pended, then confirmed.
        std::vector<uint8_t> request(12, 0);
        request[0] = 3;
        OidResult r = adapter.Issue(NdisRequestMethod, 0x0D010310, request, 12, 0, false);
        if (r.pended) r = adapter.WaitForPendedOid(3000);
        uint32_t confirm[2] = {};
        if (r.buffer.size() >= sizeof(confirm)) std::memcpy(confirm, r.buffer.data(), sizeof(confirm));
        std::printf("dot11 reset %s%s, confirmation {%u, %s}\n", wlansim::StatusText(r.status).c_str(),
                    r.pended ? " (pended)" : "", static_cast<unsigned>(confirm[0]), wlansim::StatusText(confirm[1]).c_str());
        for (int i = 0; i < 3000; i++) {  // three periodic hang checks
          sched::AdvanceMs(1);
          sched::RunPending();
        }
        std::printf("hang check %llu checks, %llu resets\n", static_cast<unsigned long long>(adapter.hang_checks()),
                    static_cast<unsigned long long>(adapter.resets()));
      }
      PrintOids(adapter);
      if (models) PrintBeacons(adapter, *models);
      if (models && !PrintScans(adapter, *models)) rc = 1;
      if (models) PrintBssList(adapter);
      if (models && RunOsConnection(adapter, family, models->dma, models->microcode, models->medium, capture) != 0)
        rc = 1;
      State("pause", adapter.Pause(), adapter);
      for (const StatusRecord& s : adapter.status_log()) std::printf("status     %s\n", wlansim::IndicationText(s).c_str());
      KeepDriverTrace(adapter);
      adapter.Halt();
      std::printf("halt       state %s\n", AdapterStateName(adapter.state()));
    }
  }
  driver->Unload();
  SetFileDirectory("");
  if (PrintViolations() == 0)
    std::printf("leak check nothing left behind\n");
  else
    rc = 1;
  return rc;
}

}  // namespace wlansim
