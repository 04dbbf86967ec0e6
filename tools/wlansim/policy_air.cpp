// wlansim --choose: wlanmp6 loaded by file name into the NDIS host over a simulated adapter
// with three open APs of one SSID on the air (2.4 GHz channels 1 and 11, 5 GHz channel
// 36, at different levels) and, stronger than them, a WEP AP and a WPA2-PSK AP of the same
// SSID on channel 6. The OS's connection road (open system, no cipher) chooses among them:
// it prints the BSS list with each entry's signal, the AP the policy chose (the first
// association start) for the OS's lists and the connection indications in order, then
// disconnects.
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/ndis/host/dot11_connect.h"
#include "platform/ndis/host/host.h"
#include "platform/ndis/ndis_file.h"
#include "platform/sched/sched.h"
#include "sim/air/ac_tx_model.h"
#include "sim/air/medium.h"
#include "sim/air/sim_ap.h"
#include "sim/device/dma_tx.h"
#include "sim/device/img_loader.h"
#include "sim/host/sim_host_adapter.h"
#include "sim/ucode/alive_microcode.h"
#include "sim/ucode/rx_model.h"
#include "sim/ucode/scan_model.h"
#include "tools/wlansim/scan_peer.h"
#include "tools/wlansim/wlansim.h"
#include "tools/wlansim/air_models.h"
#include "tools/wlansim/names.h"
#include "tools/wlansim/trace.h"

namespace wlansim {
namespace {

using namespace platform::ndis;
using namespace platform::ndis::host;
using sim::host::SimAdapterOptions;
using sim::host::SimHostAdapter;
namespace dot11 = platform::ndis::host::dot11;

constexpr char kSsid[] = "office";

enum class Security { kOpen, kWep, kWpa2Psk };
// One simulated AP. Rows that leave out the last field are open.
struct Ap {
  sim::air::Mac bssid;
  uint8_t channel;
  int dbm;
  Security security = Security::kOpen;
};
// The levels are set so that signal alone would pick wrongly: WEP at -40 and WPA2-PSK at -42 dBm
// beat the best open AP, channel 11 at -48. A policy that drops the protected ones still has three
// open APs to choose from.
const Ap kAps[] = {
    {{0x00, 0x1c, 0x11, 0x22, 0x33, 0x01}, 1, -72},
    {{0x00, 0x1c, 0x11, 0x22, 0x33, 0x02}, 11, -48},
    {{0x00, 0x1c, 0x11, 0x22, 0x33, 0x03}, 36, -60},
    {{0x00, 0x1c, 0x11, 0x22, 0x33, 0x04}, 6, -40, Security::kWep},
    {{0x00, 0x1c, 0x11, 0x22, 0x33, 0x05}, 6, -42, Security::kWpa2Psk},
};

const char* SecurityText(Security s) {
  switch (s) {
    case Security::kWep: return " WEP";
    case Security::kWpa2Psk: return " WPA2-PSK";
    default: return "";
  }
}

std::string MacText(const uint8_t* a) {
  char text[24];
  std::snprintf(text, sizeof(text), "%02X:%02X:%02X:%02X:%02X:%02X", a[0], a[1], a[2], a[3], a[4], a[5]);
  return text;
}

// Runs the simulation in steps of 100 us of virtual time, ten to the millisecond, until done()
// holds or ms have passed. The condition is tested before each step and once more at the end. With
// a condition that is always false it simply lets time pass: Wait(false, 200) is 2000 steps.
bool Wait(const std::function<bool()>& done, uint64_t ms) {
  for (uint64_t i = 0; i < ms * 10; i++) {
    if (done()) return true;
    sched::AdvanceUs(100);
    sched::RunPending();
  }
  return done();
}

}  // namespace

// Returns 0 when the connection completes with status 0 and no violations are reported, otherwise
// 1. Which AP was chosen is printed but does not change the result. The adapter lives in an inner
// block so that it is destroyed before the driver it runs is unloaded.
int RunPolicyAir(sim::device::Family family, const std::string& driver_path, const std::string& image_dir,
                 const std::string& capture) {
  SimAdapterOptions options;
  auto driver = LoadDriver(driver_path, family, image_dir, &options);
  if (!driver) return 1;
  AirModels* models = nullptr;
  // The options carry the address of models, so this has to come before the adapter is built from
  // them.
  options.device_models = ModelsInto(&models, family);
  int rc = 0;
  {
    SimHostAdapter adapter(*driver, options);
    if (!StartOnAir(adapter, *driver, models, capture)) return 1;
    Wait([] { return false; }, 200);
    if (adapter.state() != AdapterState::Running) adapter.Restart();
    // Held by pointer so that an AP keeps its address when the vector grows: the scanner is handed
    // a reference to each one, and chosen later points at one.
    std::vector<std::unique_ptr<sim::air::ServingAp>> aps;
    auto& scanner = models->microcode.commands().Scanner();
    // Peers the scanner already has are removed, so the scan is answered by the APs of kAps alone.
    scanner.ClearPeers();
    for (const Ap& a : kAps) {
      sim::air::ApConfig c = sim::air::NamedAp(kSsid, a.bssid, a.channel);
      c.levelDbm = a.dbm;
      // WEP is announced by the privacy setting and WPA2-PSK by an RSN element; the open APs get
      // neither.
      c.privacy = a.security == Security::kWep;
      if (a.security == Security::kWpa2Psk) c.rsnElement = sim::air::ApSecurityElement::Rsn(4, 2);
      aps.push_back(std::make_unique<sim::air::ServingAp>(models->medium, c));
      // The level is given to the AP, the receiver and the scanner separately; a change to it must
      // reach all three or the reported signal will depend on the path.
      models->receiver.SetLevel(a.bssid, a.dbm);
      ServeApToScanner(scanner, *aps.back(), a.bssid, a.channel, kSsid, a.dbm);
      std::printf("ap         %s \"%s\" channel %u at %d dBm%s\n", MacText(a.bssid.data()).c_str(), kSsid, a.channel,
                  a.dbm, SecurityText(a.security));
    }
    dot11::OsConnectOptions o;
    o.ssid = kSsid;
    o.wait = Wait;
    const dot11::OsConnectResult r = dot11::RunOsConnect(adapter, o);
    std::printf("bss list   %zu entries\n%s", r.bssList.entries.size(), FormatBssList(r.bssList).c_str());
    for (const NativeBssEntry& e : r.bssList.entries)
      std::printf("signal     %s rssi %d dBm, link quality %u\n", MacText(e.bssid).c_str(), static_cast<int>(e.rssi),
                  static_cast<unsigned>(e.linkQuality));
    if (r.status != NDIS_STATUS_SUCCESS) {
      std::printf("connect    failed at %s: %s\n", r.failedStep.c_str(), wlansim::StatusText(r.status).c_str());
      rc = 1;
    } else {
      const auto done = dot11::WaitForConnectionCompletion(adapter, r.connectMark, 5000, Wait);
      const sim::air::ServingAp* chosen = nullptr;  // the first association start's AP
      for (const auto& s : dot11::ConnectionIndications(adapter.status_log(), r.connectMark)) {
        std::printf("indication %s\n", dot11::Describe(s).c_str());
        dot11::AssociationStart start;
        std::string e;
        // Only the first start that names a known AP counts. One that fails to decode or matches
        // no BSSID leaves chosen null, and the next is tried.
        if (!chosen && s.code == NDIS_STATUS_DOT11_ASSOCIATION_START &&
            dot11::DecodeAssociationStart(s.buffer, &start, &e))
          for (const auto& ap : aps)
            if (ap->Bssid() == start.mac) chosen = ap.get();
      }
      if (chosen) {
        std::printf("choice     %s channel %u\n", MacText(chosen->Bssid().data()).c_str(),
                    static_cast<unsigned>(chosen->Channel()));
        Security picked = Security::kOpen;
        // The security is looked up in kAps by BSSID, so each BSSID there must be unique.
        for (const Ap& a : kAps)
          if (a.bssid == chosen->Bssid()) picked = a.security;
        std::printf("policy     open system, no cipher: %s%s\n", MacText(chosen->Bssid().data()).c_str(),
                    picked == Security::kOpen ? ", over the stronger WEP and WPA2-PSK APs" : SecurityText(picked));
      }
      if (!done || done->status != 0) rc = 1;
      // Marks the end of the log after the connection, so the loop below prints only what the
      // disconnect brought. The 100 ms wait gives those indications time to arrive.
      const size_t mark = adapter.status_log().size();
      dot11::Disconnect(adapter);
      Wait([] { return false; }, 100);
      for (const auto& s : dot11::ConnectionIndications(adapter.status_log(), mark))
        std::printf("indication %s\n", dot11::Describe(s).c_str());
    }
    // The scanner lets go of its peers while the APs behind them still exist, and the APs stay
    // until the adapter has halted. They use models->medium, so they are cleared before the block
    // ends.
    scanner.ClearPeers();
    wlansim::KeepDriverTrace(adapter);
    adapter.Halt();
    aps.clear();
  }
  driver->Unload();
  // Asked for last, after halt and unload, so that violations found during those steps fail the
  // run too.
  if (PrintViolations()) rc = 1;
  return rc;
}

}  // namespace wlansim
