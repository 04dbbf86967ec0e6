// wlansim --secure: wlanmp6 loaded through the NDIS host joins a protected network the way
// the OS does. One AP of SSID "secnet" on channel 6 is on the air: WPA2-PSK (CCMP),
// WPA-PSK (TKIP) or WEP with open-system or shared-key authentication. The OS sets its
// algorithm lists and keys and connects (RunOsConnect with the security profile); for the
// PSK networks its supplicant runs the key handshakes over the EAPOL frames the driver
// passes and sets the keys by OID, against the AP's authenticator. Then data goes both
// ways protected and the OS disconnects. Printed as it happens: the OIDs, the connection
// commands, the management frames and the indications with their virtual time, each
// EAPOL message, the key OIDs and the security indications.
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ndis/host/dot11_connect.h"
#include "platform/ndis/host/dot11_keys.h"
#include "platform/ndis/host/host.h"
#include "platform/ndis/host/os_security.h"
#include "platform/ndis/host/supplicant.h"
#include "platform/sched/sched.h"
#include "sim/air/ac_tx_model.h"
#include "sim/air/ap_security.h"
#include "sim/air/medium.h"
#include "sim/air/sim_ap.h"
#include "sim/device/dma_tx.h"
#include "sim/device/img_loader.h"
#include "sim/host/sim_host_adapter.h"
#include "sim/ucode/alive_microcode.h"
#include "sim/ucode/rx_model.h"
#include "sim/ucode/scan_model.h"
#include "tools/wlansim/scan_peer.h"
#include "tools/wlansim/air_models.h"
#include "tools/wlansim/names.h"
#include "tools/wlansim/os_trace.h"
#include "tools/wlansim/secure.h"
#include "tools/wlansim/trace.h"
#include "tools/wlansim/wlansim.h"

namespace wlansim {
namespace {

using namespace platform::ndis;
using namespace platform::ndis::host;
using sim::host::SimAdapterOptions;
using sim::host::SimHostAdapter;
namespace dot11 = platform::ndis::host::dot11;
namespace supp = platform::ndis::host::supplicant;

// The AP and the OS side are both built from these constants, so the SSID and the passphrase or
// WEP key agree on the two ends without any further setup.
constexpr char kSsid[] = "secnet";
constexpr char kPassphrase[] = "wlansim-passphrase";
// Thirteen bytes, the key length of WEP-104. The AP and the OS profile both hold it as key 0, and
// the closing tshark line prints it in hex.
const std::vector<uint8_t> kWepKey = {0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x1b, 0x1c};
const sim::air::Mac kBssid = {0x00, 0x1c, 0x11, 0x22, 0x33, 0x07};
constexpr uint8_t kChannel = 6;
// The checks after the traffic compare with this number exactly, so both a lost and a doubled
// frame fail the run.
constexpr size_t kFramesEachWay = 8;
constexpr uint16_t kEthertype = 0x88B5;  // local experimental: the payload is the scenario's

// `wpa` is read for PSK networks and `sharedKey` for WEP networks; the other flag has no effect in
// each case.
struct Network {
  const char* name;
  bool psk;
  bool wpa;         // the WPA element and TKIP, else RSN and CCMP (PSK networks)
  bool sharedKey;   // WEP networks
};
const Network kNetworks[] = {
    {"wpa2-psk", true, false, false},
    {"wpa-psk", true, true, false},
    {"wep", false, false, false},
    {"wep-shared", false, false, true},
};

// The result points into the static table, so it stays valid for the whole program; an unknown
// name gives null.
const Network* Find(const std::string& name) {
  for (const Network& n : kNetworks)
    if (name == n.name) return &n;
  return nullptr;
}

// The AP's element as its beacon carries it (id, length, body).
std::vector<uint8_t> ElementOf(const sim::air::ApSecurityElement& e, bool wpa) {
  std::vector<uint8_t> body = e.Body();
  // A WPA element is a vendor-specific one, so its body starts with the OUI 00-50-F2 and type 1.
  // The prefix goes in before the length is taken below: a body of n bytes is announced as n + 4.
  if (wpa) body.insert(body.begin(), {0x00, 0x50, 0xF2, 0x01});
  // 221 is the vendor-specific element id and 48 the RSN one. The length has a single byte, so the
  // body must not exceed 255 bytes.
  std::vector<uint8_t> element = {static_cast<uint8_t>(wpa ? 221 : 48), static_cast<uint8_t>(body.size())};
  element.insert(element.end(), body.begin(), body.end());
  return element;
}

// Gives the label for the printed key steps; an OID outside the three known ones still gets a
// general label.
const char* KeyOidName(NDIS_OID oid) {
  switch (oid) {
    case dot11::kOidCipherKeyMappingKey: return "key-mapping key";
    case dot11::kOidCipherDefaultKey: return "default key";
    case dot11::kOidCipherDefaultKeyId: return "default key id";
    default: return "key OID";
  }
}

// A ToDS data frame to the AP: LLC/SNAP of the scenario's EtherType, then 100 bytes of `n`.
std::vector<uint8_t> ToAp(const uint8_t* own, uint8_t n) {
  // Frame control 08 01 is a data frame with ToDS set, followed by a zero duration. The protected
  // bit is left clear: the frame is handed over in plain form, and protection is judged by what
  // the AP receives.
  std::vector<uint8_t> f = {0x08, 0x01, 0, 0};
  f.insert(f.end(), kBssid.begin(), kBssid.end());
  f.insert(f.end(), own, own + 6);
  // With ToDS set, address 3 is the final destination, here the AP itself. Two bytes of sequence
  // control complete the 24-byte header, so with 8 bytes of LLC/SNAP and 100 of payload the frame
  // has 132 bytes.
  f.insert(f.end(), kBssid.begin(), kBssid.end());
  f.insert(f.end(), {0, 0, 0xAA, 0xAA, 0x03, 0, 0, 0, kEthertype >> 8, kEthertype & 0xFF});
  f.insert(f.end(), 100, n);
  return f;
}

}  // namespace

bool IsSecureNetwork(const std::string& name) { return Find(name) != nullptr; }

// Runs in fixed phases: load and start the driver, put the AP on the air, connect, run the key
// handshake, pass data, rekey the group, disconnect. A failed phase sets `rc` and the later
// traffic phases are skipped, but the disconnect, the trace and the unload still take place.
int RunSecure(sim::device::Family family, const std::string& driver_path, const std::string& image_dir,
              const std::string& network, const std::string& capture) {
  const Network* net = Find(network);
  if (!net) return 1;
  SimAdapterOptions options;
  auto driver = LoadDriver(driver_path, family, image_dir, &options);
  if (!driver) return 1;
  // Null until the device_models option fills it while the adapter comes up, which is why it is
  // tested together with the result of Initialize.
  AirModels* models = nullptr;
  options.device_models = ModelsInto(&models, family);
  int rc = 0;
  {
    // The adapter lives in an inner block, so at the normal end it is destroyed before the driver
    // is unloaded.
    SimHostAdapter adapter(*driver, options);
    if (adapter.Initialize() != NDIS_STATUS_SUCCESS || !models) {
      std::fprintf(stderr, "wlansim: initialise failed\n");
      return 1;
    }
    // The capture is opened before the AP exists, so the file holds the join from its first frame.
    if (!models->medium.CaptureTo(capture)) {
      std::fprintf(stderr, "wlansim: cannot write %s\n", capture.c_str());
      adapter.Halt();
      driver->Unload();
      return 1;
    }
    Trace trace(adapter, models->microcode, models->medium);
    // Drives the virtual clock in steps of 100 us, ten to the millisecond, and runs the work that
    // is due after each. The condition is tested before each step and once more after the last, so
    // wait(done, 20) makes at most 200 steps. A condition that stays false turns the call into a
    // plain delay.
    auto wait = [&](const std::function<bool()>& done, uint64_t ms) {
      for (uint64_t i = 0; i < ms * 10; i++) {
        if (done()) return true;
        sched::AdvanceUs(100);
        sched::RunPending();
        trace.Flush();
      }
      return done();
    };
    wait([] { return false; }, 200);
    if (adapter.state() != AdapterState::Running) adapter.Restart();

    // The AP, its beacons heard by the microcode's scan.
    sim::air::ApConfig config = sim::air::NamedAp(kSsid, kBssid, kChannel);
    // Stays empty for WEP; it is dereferenced only on the PSK path, where it has been set.
    std::optional<sim::air::ApSecurityElement> element;
    if (net->psk) {
      // The same flag picks the element and the config field that receives it, so the AP announces
      // one of the two and the other field stays unset.
      element = net->wpa ? sim::air::ApSecurityElement::Wpa(2, 2) : sim::air::ApSecurityElement::Rsn(4, 2);
      (net->wpa ? config.wpaElement : config.rsnElement) = element;
      config.passphrase = kPassphrase;  // the AP runs its authenticator after the association
    } else {
      // A WEP network announces no security element, only the privacy bit.
      config.privacy = true;
    }
    sim::air::ServingAp ap(models->medium, config);
    auto& scanner = models->microcode.commands().Scanner();
    // Peers listed earlier are dropped, so the scan finds this AP alone.
    scanner.ClearPeers();
    ServeApToScanner(scanner, ap, kBssid, kChannel, kSsid, -45);
    // No handshake hands out WEP keys, so the AP needs its key before the station connects. Index
    // 0 matches the entry in the OS profile below.
    if (!net->psk) ap.Security().SetKey(false, sim::air::ApKey{sim::air::ApCipher::kWep, 0, kWepKey});
    std::printf("secure     %s AP %s \"%s\" channel %u on the air, capture %s\n", net->name, MacText(kBssid.data()).c_str(),
                kSsid, kChannel, capture.c_str());

    dot11::OsConnectOptions o;
    o.ssid = kSsid;
    // The connect request runs on the plain wait, without the supplicant, which can only start
    // once the AP has associated the station.
    o.wait = wait;
    o.onStep = [&](const dot11::OsStep& s) { trace.Step(s); };
    dot11::OsSecurityProfile& p = o.security;
    if (net->psk) {
      // The algorithm and the ciphers have to match the element the AP announces: WPA goes with
      // TKIP, RSN with CCMP.
      p.authAlgorithms = {net->wpa ? dot11::kAuthWpaPsk : dot11::kAuthRsnaPsk};
      p.unicastCiphers = p.multicastCiphers = {net->wpa ? dot11::kCipherTkip : dot11::kCipherCcmp};
      p.passphrase = kPassphrase;
      // EAPOL in the clear until the key-mapping key is there, as the OS sets it.
      p.exemptions = std::vector<dot11::PrivacyExemption>{{dot11::kEtherTypeEapol, 2, 3}};
    } else {
      p.authAlgorithms = {net->sharedKey ? dot11::kAuthSharedKey : dot11::kAuthOpenSystem};
      p.unicastCiphers = p.multicastCiphers = {dot11::kCipherWep};
      p.wepKeys = {{0, dot11::kCipherWep, kWepKey}};
    }
    // Unprotected data frames are refused from here on. For PSK networks the EAPOL exemption above
    // is what lets the first handshake messages through while there is no key yet.
    p.excludeUnencrypted = true;
    // Taken before the connect, so the security indications decoded at the end are those of this
    // connection.
    const size_t statusMark = adapter.status_log().size();
    const dot11::OsConnectResult r = dot11::RunOsConnect(adapter, o);

    // The OS's supplicant once the station is associated; the AP's authenticator starts
    // the handshake with its association response.
    std::unique_ptr<dot11::OsSecurityRoad> road;
    sim::air::Mac station{};
    bool keyed = false;
    // The marks remember how far the growing logs have been handled, so a repeated call of `pump`
    // goes on where the last one stopped and prints each result and key once.
    size_t receiveMark = adapter.receives().size(), resultsShown = 0, keysShown = 0;
    // One turn of the OS's supplicant, called again and again while time advances. It does nothing
    // for WEP; for PSK it waits for the association, creates the supplicant once, and from then on
    // feeds it the received frames and reports what is new.
    const auto pump = [&] {
      if (!net->psk) return;
      if (!road) {
        // The station's address is taken from the RXON the driver sent. Until there is one the
        // address stays zero.
        if (const auto& rxon = models->microcode.commands().Conn().RxOnSlot(0))
          std::memcpy(station.data(), rxon->node.data(), 6);
        // Without an associated station there is nothing to do yet; the next turn, 100 us later,
        // tries again.
        const auto held = ap.Station(station);
        if (!held || held->state != sim::air::StationState::kAssociated) return;
        dot11::OsSecurityRoadConfig c;
        c.protocol = net->wpa ? supp::Protocol::Wpa : supp::Protocol::Wpa2;
        c.pairwiseCipher = c.groupCipher = net->wpa ? dot11::kCipherTkip : dot11::kCipherCcmp;
        c.passphrase = kPassphrase;
        c.ssid = kSsid;
        std::memcpy(c.bssid.data(), kBssid.data(), 6);
        std::memcpy(c.own.data(), station.data(), 6);
        // The handshake carries both elements and each side compares them with what it saw
        // earlier. The supplicant therefore gets the station's element as the AP holds it, and the
        // AP's element in its full beacon form with id and length.
        c.ownElement = held->securityElement;
        c.apElement = ElementOf(*element, net->wpa);
        road = std::make_unique<dot11::OsSecurityRoad>(c, dot11::IoOf(adapter));
        std::printf("%9.3f ms eapol      associated with a %zu-byte %s element: the supplicant waits for message 1\n",
                    Ms(dot11::NowUs()), held->securityElement.size(), net->wpa ? "WPA" : "RSN");
      }
      // Poll starts at the mark and moves it on, so a received frame is not offered to the
      // supplicant twice.
      road->Poll(adapter.receives(), &receiveMark);
      for (; resultsShown < road->results().size(); resultsShown++)
        std::printf("%9.3f ms eapol      the supplicant took %s\n", Ms(dot11::NowUs()),
                    supp::RxResultName(road->results()[resultsShown]));
      for (; keysShown < road->keyOids().size(); keysShown++) {
        const dot11::KeyOidStep& k = road->keyOids()[keysShown];
        std::printf("%9.3f ms oid        %-26s %s, %zu bytes\n", Ms(dot11::NowUs()), KeyOidName(k.oid),
                    StatusText(k.result.status).c_str(), k.data.size());
      }
      const auto held = ap.Station(station);
      // `keyed` is latched: the line is printed once, and a later rekey does not clear it.
      if (!keyed && held && held->keyed) {
        keyed = true;
        std::printf("%9.3f ms eapol      the AP's handshake completed: its ciphers hold the keys\n", Ms(dot11::NowUs()));
      }
    };
    // Same timing as `wait`, but the supplicant gets its turn before each test of the condition.
    // Once the join has begun even plain delays go through here, as the handshake would otherwise
    // stand still.
    auto securedWait = [&](const std::function<bool()>& done, uint64_t ms) {
      return wait([&] {
        pump();
        return done();
      }, ms);
    };
    std::optional<dot11::ConnectionCompletion> done;
    // If the connect request itself failed, `done` stays empty and the run is reported as not
    // connected.
    if (r.status == NDIS_STATUS_SUCCESS)
      done = dot11::WaitForConnectionCompletion(adapter, r.connectMark, 5000, securedWait);
    // The connection completes before the keys are in place, so PSK networks wait on, up to 3 s,
    // until the AP has finished its handshake and at least two key OIDs were set.
    if (net->psk) securedWait([&] { return keyed && road && road->keyOids().size() >= 2; }, 3000);
    trace.Flush();
    // The empty case is tested first, so the status is read only when a completion arrived.
    if (!done || done->status != 0 || (net->psk && !keyed)) {
      std::printf("secure     NOT connected%s%s\n", r.failedStep.empty() ? "" : ": ", r.failedStep.c_str());
      rc = 1;
    } else {
      // For PSK networks this time includes the key handshake, since it is taken after both waits.
      std::printf("secure     connected %.3f ms after the connect request\n", Ms(dot11::NowUs() - r.connectStartUs));
    }
    // `pump` skips WEP networks, so their station address is first read here; the frames in both
    // directions need it.
    if (const auto& rxon = models->microcode.commands().Conn().RxOnSlot(0)) std::memcpy(station.data(), rxon->node.data(), 6);

    // Data both ways, protected (once the handshake's last send completed).
    if (rc == 0) {
      // The delay comes before the marks below: a handshake send that completed after them would
      // be counted as one of the data frames.
      securedWait([] { return false; }, 20);
      const size_t sentBefore = adapter.completion_statuses().size();
      const size_t takenBefore = ap.Msdus().size();
      SendSpec spec;
      for (size_t i = 0; i < kFramesEachWay; i++) spec.frames.push_back(ToAp(station.data(), static_cast<uint8_t>(i)));
      spec.lists = kFramesEachWay;
      adapter.Send(spec);
      // The outcome of the wait is not looked at; on a timeout the counts below fall short and
      // fail the run.
      securedWait([&] { return adapter.completion_statuses().size() >= sentBefore + kFramesEachWay; }, 1000);
      const auto statuses = adapter.completion_statuses();
      size_t ok = 0, taken = 0, wasProtected = 0;
      for (size_t i = sentBefore; i < statuses.size(); i++) ok += statuses[i] == NDIS_STATUS_SUCCESS;
      const auto msdus = ap.Msdus();
      // The EtherType keeps other traffic, such as EAPOL frames, out of the count.
      for (size_t i = takenBefore; i < msdus.size(); i++)
        if (msdus[i].ethertype == kEthertype) {
          taken++;
          wasProtected += msdus[i].was_protected;
        }
      std::printf("%9.3f ms traffic    sent %zu, %zu completed with success; the AP took %zu (%zu protected)\n",
                  Ms(dot11::NowUs()), kFramesEachWay, ok, taken, wasProtected);
      const size_t receivedBefore = adapter.receives().size();
      size_t aired = 0;
      for (size_t i = 0; i < kFramesEachWay; i++) {
        // The payload bytes start at 0x80, apart from the 0 to 7 of the frames sent to the AP, so
        // the directions can be told apart in the capture.
        const auto f = ap.SendData(station, kEthertype, std::vector<uint8_t>(100, static_cast<uint8_t>(0x80 + i)));
        // 0x40 in the second frame control byte is the protected bit: 0x42, FromDS and protected,
        // counts, while 0x02 does not.
        aired += f.size() > 1 && (f[1] & 0x40);
        securedWait([] { return false; }, 1);
      }
      auto dataReceived = [&] {
        size_t n = 0;
        const auto all = adapter.receives();
        // Bits 2 and 3 of the first byte are the frame type, and 0x08 is data. Data (0x08) and QoS
        // data (0x88) both match; a beacon (0x80) does not.
        for (size_t i = receivedBefore; i < all.size(); i++) n += !all[i].data.empty() && (all[i].data[0] & 0x0C) == 0x08;
        return n;
      };
      securedWait([&] { return dataReceived() >= kFramesEachWay; }, 200);
      std::printf("%9.3f ms traffic    the AP sent %zu (%zu protected), %zu indicated to NDIS\n", Ms(dot11::NowUs()),
                  kFramesEachWay, aired, dataReceived());
      // Equality matters here, because the wait above is already satisfied by eight or more
      // frames; a repeated one shows up as a ninth.
      if (ok != kFramesEachWay || taken != kFramesEachWay || wasProtected != kFramesEachWay || aired != kFramesEachWay ||
          dataReceived() != kFramesEachWay) {
        std::printf("secure     FAILED: the data did not go both ways protected, each frame once\n");
        rc = 1;
      }
    }
    // A group rekey: the new group key by OID, then group frames under it.
    if (rc == 0 && net->psk) {
      // `road` exists at this point: `rc` is still 0 for a PSK network only when `keyed` was set,
      // which happens after the supplicant was created.
      const size_t keys = road->keyOids().size();
      const size_t receivedBefore = adapter.receives().size();
      std::printf("%9.3f ms eapol      the AP rekeys the group\n", Ms(dot11::NowUs()));
      ap.RekeyGroup();
      securedWait([&] { return road->keyOids().size() > keys; }, 3000);
      // Leaves time for the sends that follow the key OID before the first group frame goes out.
      securedWait([] { return false; }, 20);
      for (uint8_t i = 0; i < 2; i++) {
        ap.SendData(sim::air::Mac{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, kEthertype, std::vector<uint8_t>(100, 0xC0 + i));
        securedWait([] { return false; }, 1);
      }
      securedWait([] { return false; }, 20);
      size_t group = 0;
      const auto all = adapter.receives();
      // Byte 4 is the first of address 1, after frame control and duration, and its lowest bit
      // marks a group address. The broadcast frames count, while the EAPOL frames of the rekey,
      // sent to the station alone, do not. The size test guards the read of byte 4.
      for (size_t i = receivedBefore; i < all.size(); i++)
        group += all[i].data.size() > 4 && (all[i].data[0] & 0x0C) == 0x08 && (all[i].data[4] & 1);
      std::printf("%9.3f ms traffic    the AP sent 2 group frames under the new key, %zu indicated to NDIS\n",
                  Ms(dot11::NowUs()), group);
      if (road->keyOids().size() == keys || group != 2) {
        std::printf("secure     FAILED: the group rekey\n");
        rc = 1;
      }
    }
    // MIC failures and candidate lists are only reported; an indication that does not decode fails
    // the run.
    const dot11::SecurityIndications s = dot11::DecodeSecurityIndications(adapter.status_log(), statusMark);
    std::printf("secure     %zu TKIP MIC failures, %zu candidate lists indicated%s\n", s.micFailures.size(),
                s.candidateLists.size(), s.errors.empty() ? "" : ", some did not decode");
    if (!s.errors.empty()) rc = 1;

    // The time is taken before the call, so the printed line shows when the disconnect was
    // requested.
    const uint64_t before = dot11::NowUs();
    const OidResult d = dot11::Disconnect(adapter);
    std::printf("%9.3f ms oid        %-26s %s\n", Ms(before), "disconnect", StatusText(d.status).c_str());
    // Gives the frames and indications of the disconnect time to appear in the trace and the
    // capture.
    wait([] { return false; }, 50);
    trace.Flush();
    // tshark wants the passphrase together with the SSID for WPA networks, but the bare key in hex
    // for WEP. The line is printed after a failed run too.
    if (net->psk)
      std::printf("read with  tshark -r %s -o wlan.enable_decryption:TRUE -o 'uat:80211_keys:\"wpa-pwd\",\"%s:%s\"'\n",
                  capture.c_str(), kPassphrase, kSsid);
    else
      std::printf("read with  tshark -r %s -o wlan.enable_decryption:TRUE -o 'uat:80211_keys:\"wep\",\"%s\"'\n",
                  capture.c_str(), HexText(kWepKey).c_str());
    // The scanner's callbacks hold `ap` by reference, and `ap` goes at the end of this block,
    // before the adapter. The peers are removed while it is still there.
    scanner.ClearPeers();
    // The breadcrumbs are asked from the running driver by OID, so this has to come before Halt.
    KeepDriverTrace(adapter);
    adapter.Halt();
  }
  driver->Unload();
  if (PrintViolations()) rc = 1;
  return rc;
}

}  // namespace wlansim
