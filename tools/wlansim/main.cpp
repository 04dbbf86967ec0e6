// wlansim: by default loads wlanmp6 through the NDIS host and drives it (driver_run.cpp).
// With --lower-only it builds the lower MAC on a simulated adapter through mmacAlMpInitialize, as the
// NDIS binding does, runs the virtual clock until the NIC set-up is complete, and prints
// what the upper MAC would learn: set-up complete, the adapter's identity, its addresses,
// the virtual time of each step of the start-up (with what the microcode and the device
// were given at the calibration's radio grant), and the spectrum service's channel table
// and masks.
//
// With --hardware-only it brings up the hardware layer alone and prints what it learned;
// with --connect it runs the lower MAC's connect scenario for a simulated access point;
// with --receive the AP's frames reach the upper MAC through the receive service;
// with --ampdu the driver, loaded through the NDIS host, negotiates block ack on the air as
// recipient (the AP's A-MPDUs reordered until the agreement times out), then a transmit
// session runs on the lower MAC alone (negotiated by command, its MPDUs sent as A-MPDUs and
// completed, the session ended).
// --connect --cipher wep|tkip|ccmp|ckip sets a pairwise key by internal command once
// associated and runs data both ways protected (capture wlansim_<cipher>.pcap by default).
// --burst N adds N data MSDUs to the connect scenario once associated, printing their
// completions and the transmit statistics. --capture FILE writes what a mode aired (every
// mode with an air: all but --lower-only and --hardware-only).
//
//   wlansim [--family brisel|tolvar|calvex-a|calvex-b|calvex-c] [--image-dir DIR]
//           [--driver PATH | --lower-only | --hardware-only [--interrupt] | --connect | --receive | --ampdu
//            | --ibss [PCAP] | --adhoc [PCAP] | --scan | --roam | --qos] [--burst N] [--capture FILE]
//
// With --ibss it starts an IBSS with two simulated peers and writes the air to PCAP.
// With --roam it loads the driver (--driver PATH) over an air with two APs of one network
// and runs the fade and vanish roams (roam.cpp).
// With --adhoc [PCAP] the OS's ad hoc road runs through the host over the whole driver.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "platform/ndis/miniport.h"
#include "platform/ndis/ndis_file.h"
#include "platform/sched/sched.h"
#include "sim/ucode/calib_model.h"
#include "sim/ucode/fw_nic.h"
#include "tools/wlansim/calibrate.h"
#include "tools/wlansim/channels.h"
#include "tools/wlansim/connect.h"
#include "tools/wlansim/rxcal.h"
#include "tools/wlansim/txpower.h"
#include "tools/wlansim/adhoc.h"
#include "tools/wlansim/ibss.h"
#include "tools/wlansim/receive.h"
#include "tools/wlansim/ampdu.h"
#include "tools/wlansim/scan.h"
#include "tools/wlansim/secure.h"
#include "tools/wlansim/images.h"
#include "tools/wlansim/options.h"
#include "tools/wlansim/trace.h"
#include "tools/wlansim/upper_standin.h"
#include "tools/wlansim/wlansim.h"
#include "win_driver/framework/status.h"
#include "win_driver/hardware/alon.h"
#include "win_driver/hardware/hw_common.h"
#include "win_driver/lower_mac/calibration/mcalib.h"
#include "win_driver/lower_mac/core/hmac_al_calls.h"
#include "win_driver/lower_mac/core/mmac.h"
#include "win_driver/lower_mac/core/mmac_internal.h"
#include "win_driver/lower_mac/core/mmac_oids.h"
#include "win_driver/lower_mac/core/mspctrm.h"

namespace {

using sim::device::Family;
using wlansim::Mode;
using wlansim::Options;
using wlansim::Parse;
using wlansim::kModes;

constexpr ULONG kObservedService = 20;  // its row's service runs as built, watched

// Virtual time (us) of the first occurrence of each step.
std::map<ULONG, uint64_t> g_firstSeen;
int g_setupCompletes = 0;
int g_phyReady = 0;
uint64_t NowUs() { return static_cast<uint64_t>(sched::Now()) / sched::kTicksPerUs; }
void Note(ULONG key) { g_firstSeen.emplace(key, NowUs()); }

// Start-up steps that are no lower-MAC events: what the microcode took and the device was
// given at the calibration's radio grant.
constexpr ULONG kStepOverride = 0x80000001u, kStepHostIntTimeout = 0x80000002u, kStepCrystal = 0x80000003u;
bool IsEvent(ULONG key) { return key < 0x80000000u && key != MMAC_STATUS_NIC_SETUP_COMPLETE; }
ULONG g_hostIntTimeout = 0;

struct Step {
  ULONG key;
  const char* what;
  const char* absent = "not reached";
};
// Start-up steps in their order; the last is the report to the upper MAC.
const Step kSteps[] = {
    {MMAC_EV_UCODE_OK, "microcode alive"},
    {MMAC_EV_EEPROM_READY_COMPLETED, "EEPROM ready"},
    {MMAC_EV_NIC_CALIBRATION_PRE, "calibration-pre"},
    {MMAC_EV_COEX_REQUEST_RF_LOCAL, "radio asked of coexistence"},
    {MMAC_EV_NIC_CALIBRATION, "radio granted, calibration"},
    {MMAC_EV_CALIB_RF_ACTIVE, "radio granted to the calibration pass"},
    {kStepOverride, "analog MIB override (79) taken by the microcode", "none: no override entries in the EEPROM"},
    {kStepHostIntTimeout, "host-interrupt timeout of the calibration written", "none: the chip has no such register"},
    {kStepCrystal, "crystal calibration (176) taken by the microcode", "none: PHY type other than 2"},
    {MMAC_EV_CALIB_RF_RELEASE, "calibration pass done"},
    {MMAC_EV_COEX_RELEASE_RF_LOCAL, "radio given back to coexistence"},
    {MMAC_EV_NIC_CALIBRATION_COMPLETE, "calibration complete"},
    {MMAC_EV_SETUP, "set-up of the services"},
    {MMAC_STATUS_NIC_SETUP_COMPLETE, "NIC set-up complete"},
};

// The observed service's own handlers of the watched events, which the observer calls on.
std::map<ULONG, EventHandler> g_chained;

NDIS_STATUS Observe(MacService* service, FlowContext* flow, MacEvent* event) {
  Note(event->id);
  auto it = g_chained.find(event->id);
  return it != g_chained.end() ? it->second(service, flow, event) : NDIS_STATUS_SUCCESS;
}

// The row's own service, its handlers of the start-up's events wrapped by the observer
// (one handler per service and event: the observer takes the slot and calls on).
NDIS_STATUS AddObserved(FlowProcessor* fp, ULONG serviceId, MacService** out) {
  NDIS_STATUS status = kMmacServiceTable[serviceId - 1].addService(fp, serviceId, out);
  if (status != NDIS_STATUS_SUCCESS) return status;
  for (const Step& s : kSteps) {
    if (!IsEvent(s.key)) continue;
    for (EventSubscription* e = fp->eventManager->subscriptions[s.key]; e; e = e->next)
      if (e->serviceId == serviceId) g_chained[s.key] = e->handler;
    emRegisterHandlerForEvent(fp->eventManager, s.key, serviceId, Observe);
  }
  return NDIS_STATUS_SUCCESS;
}

// The upper MAC is not built: a flow processor of its own stands for it (only its address
// is used, to reach the upper MAC's entries below).
FlowProcessor* UpperStandIn(MiniportAdapterContext*) {
  static FlowProcessor upper{};
  return &upper;
}

void Usage(FILE* out) {
  wlansim::Synopsis(out);
  std::fprintf(out,
               "  Loads wlanmp6 (or the driver at PATH) through the NDIS host and prints each\n"
               "  state change, the attributes, the ports, a few OID answers, the status indications\n"
               "  and the leak check. --lower-only starts the lower MAC on a simulated adapter through mmacAlMpInitialize and prints\n"
               "  the NIC set-up, the adapter's identity and addresses, the virtual time of each\n"
               "  start-up step (the calibration's override, host-interrupt timeout and crystal\n"
               "  calibration included) and the channel table and masks. --image-dir reads the microcode\n"
               "  from files in DIR (ExternalImage; --write-images DIR writes the family's files).\n"
               "  --hardware-only brings up the hardware layer alone (polled, or --interrupt by\n"
               "  interrupt, flags 0x17) and prints what it learned.\n"
               "  Both print the transmit-queue configurations the adapter recorded. --connect\n"
               "  builds the lower MAC and runs the connect scenario for a simulated access point,\n"
               "  printing the microcode's RXON and stations at each step; with --cipher wep|tkip|ccmp|ckip\n"
               "  a pairwise key is set once associated and data runs both ways protected against the AP's\n"
               "  own ciphers (the capture, wlansim_<cipher>.pcap unless --capture names one, and the tshark\n"
               "  line that decrypts it are printed). --receive takes the lower\n"
               "  MAC as associated with a simulated access point and prints the AP's frames as\n"
               "  indicated (RSSI, rate, frequency) and the duplicates dropped. --ampdu loads the driver\n"
               "  with an HT WMM AP and negotiates block ack on the air as recipient (the AP's ADDBA\n"
               "  request answered, its A-MPDUs reordered until the agreement times out, each exchange\n"
               "  printed as the AP decoded it), then runs a transmit session on the lower MAC alone:\n"
               "  negotiated by command, its MPDUs sent as A-MPDUs and completed in order, and ended.\n"
               "  --ibss [PCAP] starts an IBSS with two simulated peers, prints them and writes the air to PCAP\n"
               "  (wlansim_ibss.pcap). --adhoc [PCAP] plays the OS's ad hoc road through the host: a network\n"
               "  started, a peer joining, data, the peer ageing out, a join and a merge (wlansim_adhoc.pcap).\n"
               "  --scan scans\n"
               "  channels 1-11 among simulated access points and prints per channel the BSSIDs heard.\n"
               "  --roam loads the driver, connects to one of two APs of a network and runs the roam as\n"
               "  that AP fades and again as it vanishes, printing each decision with its virtual time.\n"
               "  --rates loads the driver, connects and sends to the AP while it moves from 5 m to 60 m\n"
               "  and back over 60 s; each second it prints distance, level, SNR, the station's table\n"
               "  entry 0 (brisel: the rate most frames started at, and each rate's delivered share),\n"
               "  delivered over attempted, MSDUs per second and the link model's best rate.\n"
               "  --choose loads the driver with three open APs of one SSID on the air (channels 1, 11, 36)\n"
               "  and a stronger WEP and WPA2-PSK AP of it (channel 6), connects the way the OS does (open\n"
               "  system, no cipher) and prints the BSS list, the AP chosen and the indications.\n"
               "  --qos loads the driver with a WMM AP whose voice category requires admission, connects,\n"
               "  asks for power save and prints the request's QoS element, each access category's\n"
               "  parameters, one frame of each user priority with its TID and the power-save changes the\n"
               "  voice traffic makes; then two voice streams asked for (one admitted, one refused) and\n"
               "  the first ended: the requests and DELTS on the air and the stream indications\n"
               "  (wlansim_qos.pcap).\n"
               "  --trace prints the driver's trace at the end: its breadcrumb ring and the error log (a\n"
               "  failed run prints it on stderr unasked). --list prints the modes. Exit codes: 0 the run\n"
               "  held, 1 it failed (the failing step said), 2 the command line was refused.\n");
}

std::string RegistryText(const platform::ndis::ConfigStore& store, const char* name) {
  const auto* v = store.Find(name);
  if (!v) return "(not written)";
  std::string text;
  for (char16_t c : v->text) text.push_back(static_cast<char>(c));
  return text;
}

// An OID query through the lower MAC's OID entry; the bytes written, none on failure.
std::vector<UCHAR> Query(FlowProcessor* fp, ULONG oid, ULONG length, ULONG port = 0) {
  std::vector<UCHAR> buffer(length, 0);
  ULONG written = 0, needed = 0;
  if (mmacAlMpQueryInformationWithPort(fp, oid, buffer.data(), length, &written, &needed, port) !=
      NDIS_STATUS_SUCCESS)
    return {};
  buffer.resize(written);
  return buffer;
}

std::string AddressText(const std::vector<UCHAR>& a) {
  if (a.size() != 6) return "(none)";
  char text[18];
  std::snprintf(text, sizeof(text), "%02X:%02X:%02X:%02X:%02X:%02X", a[0], a[1], a[2], a[3], a[4], a[5]);
  return text;
}

// The upper MAC is not built: this host only watches the set-up and PHY-ready reports.
void OnStatus(ULONG code, const void*, ULONG) {
  if (code == MMAC_STATUS_PHY_READY) g_phyReady++;
  if (code == MMAC_STATUS_NIC_SETUP_COMPLETE) {
    g_setupCompletes++;
    Note(MMAC_STATUS_NIC_SETUP_COMPLETE);
  }
}

}  // namespace

int RunMode(const Options& o);

int main(int argc, char** argv) {
  Options o;
  o.driverPath = WLANMP6_PATH;
  std::string error;
  switch (ParseOptions(argc, argv, &o, &error)) {
    case Parse::Run:
      break;
    case Parse::Help:
      Usage(stdout);
      return 0;
    case Parse::List:
      for (size_t i = 0; i < wlansim::kModeCount; i++)
        std::printf("%-15s %s\n", kModes[i].option[0] ? kModes[i].option : "(default)", kModes[i].line);
      return 0;
    case Parse::Error:
      std::fprintf(stderr, "wlansim: %s\n", error.c_str());
      wlansim::Synopsis(stderr);
      std::fprintf(stderr, "  (wlansim --help describes the options, wlansim --list the modes)\n");
      return 2;
  }
  if (o.mode == Mode::WriteImages) return wlansim::WriteImages(o.family, o.writeDir);
  if (!o.imageDir.empty() && !wlansim::CheckImages(o.family, o.imageDir)) return 1;
  const int rc = RunMode(o);
  if (o.trace || rc != 0) wlansim::PrintTrace(rc != 0 ? stderr : stdout);
  return rc;
}

int RunMode(const Options& o) {
  const Family family = o.family;
  const std::string& image_dir = o.imageDir;
  const std::string& driver_path = o.driverPath;
  const std::string& capture = o.capture;
  switch (o.mode) {
    case Mode::Roam:
      return wlansim::RunRoam(family, driver_path, capture);
    case Mode::Rates:
      return wlansim::RunRates(family, driver_path, capture);
    case Mode::HardwareOnly:
      return wlansim::RunHardwareLayer(family, o.interrupt, image_dir);
    case Mode::Connect:
    case Mode::Send:
      return RunConnectScenario(family, o.burst,
                                o.cipher.empty() || !capture.empty() ? capture : "wlansim_" + o.cipher + ".pcap",
                                o.mode == Mode::Send, o.amsdu, o.cipher);
    case Mode::Receive:
      return RunReceiveScenario(family, capture);
    case Mode::Ampdu:
      return RunAmpduScenario(family, driver_path, capture);
    case Mode::Ibss:
      return RunIbssScenario(family, capture.empty() ? "wlansim_ibss.pcap" : capture);
    case Mode::Adhoc:
      return wlansim::RunAdhocScenario(family, driver_path, capture.empty() ? "wlansim_adhoc.pcap" : capture);
    case Mode::Scan:
      return RunScanScenario(family, capture);
    case Mode::Choose:
      return wlansim::RunPolicyAir(family, driver_path, image_dir, capture);
    case Mode::Qos:
      return wlansim::RunQos(family, driver_path, capture.empty() ? "wlansim_qos.pcap" : capture);
    case Mode::Dls:
      return wlansim::RunDls(family, driver_path, capture.empty() ? "wlansim_dls.pcap" : capture);
    case Mode::Wimax:
      return wlansim::RunWimax(family, driver_path, WMXLNK_PATH);
    case Mode::Secure:
      return wlansim::RunSecure(family, driver_path, image_dir, o.network,
                                capture.empty() ? "wlansim_" + o.network + ".pcap" : capture);
    case Mode::Driver:
      return wlansim::RunDriver(family, driver_path, image_dir, capture.empty() ? "wlansim.pcap" : capture);
    case Mode::Calibrate:
      return wlansim::RunCalibrate(family);
    case Mode::LowerOnly:
    case Mode::WriteImages:
      break;
  }

  wlansim::SetStatusObserver(OnStatus);
  mmacAlSetServiceOverride(kObservedService, AddObserved);
  wlansim::LowerMacOptions options;
  options.upperOf = UpperStandIn;
  options.failure = "mmacAlMpInitialize failed";
  options.prepare = [&image_dir, family](sim::ucode::SimNic& nic, platform::ndis::Adapter& adapter) {
    wlansim::PrepareTxPowerEeprom(nic, family);
    // The host-interrupt timeout written between the NIC calibration and the radio given
    // back: the calibration's (the system service writes its own after calibration
    // complete). The observer notes an event after the calibration's handler of it ran.
    const sim::device::SimAdapter::RegHandler previous = nic.device.GetRegHandler(hwreg::kHostIntTimeout);
    nic.device.SetRegHandler(hwreg::kHostIntTimeout,
                             {previous.read, [previous](uint32_t old, uint32_t value) {
                                if (g_firstSeen.count(MMAC_EV_NIC_CALIBRATION) &&
                                    !g_firstSeen.count(MMAC_EV_COEX_RELEASE_RF_LOCAL) &&
                                    !g_firstSeen.count(kStepHostIntTimeout)) {
                                  Note(kStepHostIntTimeout);
                                  g_hostIntTimeout = value;
                                }
                                return previous.write ? previous.write(old, value) : value;
                              }});
    adapter.config().SetInt("CalibrationActive", 0x2 | wlansim::kRxCalibrationSlots);
    if (!image_dir.empty()) {
      adapter.config().SetInt("ExternalImage", 1);
      platform::ndis::SetFileDirectory(image_dir);
    }
  };
  const int result = wlansim::RunLowerMac(family, options, [&](wlansim::LowerMac& mac) {
    int rc = 0;
    sim::ucode::SimNic& nic = mac.nic;
    platform::ndis::Adapter& adapter = mac.adapter;
    const uint64_t initUs = static_cast<uint64_t>(mac.initEnd) / sched::kTicksPerUs;
    for (int step = 0; step < 10000 && g_setupCompletes == 0; step++) {
      sched::AdvanceUs(100);
      sched::RunPending();
    }
    FlowProcessor* fp = mac.fp;
    std::printf("family            %s\n", sim::device::FamilyName(family));
    std::printf("NIC set-up        %s\n", g_setupCompletes == 1 ? "complete" : g_setupCompletes ? "reported twice"
                                                                                                 : "NOT complete");
    const std::vector<UCHAR> version = Query(fp, OID_VOKRA_FIRMWARE_VERSION, 96);
    std::printf("microcode version %s\n", version.size() == 96 ? reinterpret_cast<const char*>(version.data() + 32)
                                                               : "(unknown)");
    std::printf("HardwareVersion   %s\n", RegistryText(adapter.config(), "HardwareVersion").c_str());
    std::printf("UcodeVersion      %s\n", RegistryText(adapter.config(), "UcodeVersion").c_str());
    std::printf("PBANumber         %s\n", RegistryText(adapter.config(), "PBANumber").c_str());
    std::printf("permanent address %s\n", AddressText(Query(fp, OID_DOT11_PERMANENT_ADDRESS, 6)).c_str());
    std::printf("current address   %s\n", AddressText(Query(fp, OID_DOT11_CURRENT_ADDRESS, 6)).c_str());
    std::printf("PAN address       %s\n", AddressText(Query(fp, OID_DOT11_CURRENT_ADDRESS, 6, 1)).c_str());
    const sim::ucode::CalibModel& calib = nic.microcode.commands().Calib();
    if (!calib.Overrides().empty()) g_firstSeen.emplace(kStepOverride, calib.Overrides().front().atUs);
    for (const sim::ucode::CrystalSeen& c : calib.Crystals())
      if (c.kind == sim::ucode::kCrystalCalibrationKind) {
        g_firstSeen.emplace(kStepCrystal, c.atUs);
        break;
      }
    std::printf("virtual time (ms) %8.3f  initialisation returned\n", initUs / 1000.0);
    for (const Step& step : kSteps) {
      auto it = g_firstSeen.find(step.key);
      if (it == g_firstSeen.end()) {
        std::printf("                  %8s  %s: %s\n", "-", step.what, step.absent);
      } else if (step.key == kStepHostIntTimeout) {
        std::printf("                  %8.3f  %s: %lu\n", it->second / 1000.0, step.what,
                    static_cast<unsigned long>(g_hostIntTimeout));
      } else {
        std::printf("                  %8.3f  %s\n", it->second / 1000.0, step.what);
      }
    }
    PrintChannels(fp, adapter.config(), g_phyReady);
    wlansim::PrintQueueConfigs(nic);
    if (wlansim::PrintTxPower(nic, fp, family, o.txpower) != 0) rc = 1;
    wlansim::PrintTemperatureAndSensitivity(nic, fp, family);
    if (g_setupCompletes != 1 || g_phyReady != 1) rc = 1;
    return rc;
  });
  platform::ndis::SetFileDirectory("");
  mmacAlSetServiceOverride(kObservedService, nullptr);
  return result;
}
