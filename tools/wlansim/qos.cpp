// wlansim --qos: wlanmp6 loaded by file name into the NDIS host over a simulated adapter
// with a WMM access point whose voice category requires admission (ACM). The OS connects
// and asks for power save; wlansim prints the QoS element of the station's association
// request as the AP decoded it, the parameters command 19 gave each access category, one
// data frame of each user priority (IPv4 precedence 0-7) with the TID the AP took it
// under, and the power-save changes that the voice traffic's vote makes. Then the
// management software asks for two voice streams and ends the first: the AP admits the
// first by its rule (a medium-time capacity for voice) and, the capacity then cut below
// one stream's medium time, refuses the second; wlansim prints the requests and DELTS as the AP decoded them, its
// answers, and the stream indications as the host reads them.
#include <array>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/ndis/host/dot11_connect.h"
#include "platform/ndis/host/host.h"
#include "platform/ndis/host/qos_indications.h"
#include "platform/sched/sched.h"
#include "sim/air/sim_ap.h"
#include "sim/host/sim_host_adapter.h"
#include "sim/ucode/scan_model.h"
#include "tools/wlansim/scan_peer.h"
#include "tools/wlansim/air_models.h"
#include "tools/wlansim/names.h"
#include "tools/wlansim/wlansim.h"

namespace wlansim {
namespace {

using namespace platform::ndis;
using namespace platform::ndis::host;
using sim::host::SimAdapterOptions;
using sim::host::SimHostAdapter;
namespace dot11 = platform::ndis::host::dot11;

constexpr char kSsid[] = "qos";
constexpr uint8_t kChannel = 6;
const sim::air::Mac kBssid = {0x00, 0x1c, 0x51, 0x00, 0x00, 0x01};
constexpr uint32_t kOidPowerMgmtRequest = 0x0E01017B;  // OID_DOT11_POWER_MGMT_REQUEST
constexpr uint32_t kMaxPowerSave = 16;
const char* const kAcNames[4] = {"AC_BE", "AC_BK", "AC_VI", "AC_VO"};

std::string MacText(const uint8_t* a) {
  char text[24];
  std::snprintf(text, sizeof(text), "%02X:%02X:%02X:%02X:%02X:%02X", a[0], a[1], a[2], a[3], a[4], a[5]);
  return text;
}

double Ms() { return static_cast<double>(sched::Now()) / sched::kTicksPerUs / 1000.0; }

// A ToDS data frame to the AP with an IPv4 UDP datagram whose precedence is `up`.
std::vector<uint8_t> Datagram(const sim::air::Mac& own, uint8_t up) {
  std::vector<uint8_t> f = {0x08, 0x01, 0, 0};
  f.insert(f.end(), kBssid.begin(), kBssid.end());
  f.insert(f.end(), own.begin(), own.end());
  const uint8_t da[6] = {0x00, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e};
  f.insert(f.end(), da, da + 6);
  f.insert(f.end(), {0, 0, 0xAA, 0xAA, 0x03, 0, 0, 0, 0x08, 0x00});
  const uint8_t ip[28] = {0x45, static_cast<uint8_t>(up << 5), 0, 48, 0, up, 0, 0, 64, 17, 0, 0, 192, 168, 1, 2,
                          192, 168, 1, 1, 0x13, 0x89, 0x00, 0x09, 0, 28, 0, 0};
  f.insert(f.end(), ip, ip + sizeof(ip));
  f.insert(f.end(), 20, up);
  return f;
}

constexpr uint32_t kOidAddtsRequest = 0xFFA00000;  // OID_DOT11_QOS_ADDTS_REQUEST
constexpr uint32_t kOidDeltsRequest = 0xFFA00001;  // OID_DOT11_QOS_DELTS_REQUEST

void Put16(std::vector<uint8_t>& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}
void Put32(std::vector<uint8_t>& b, uint32_t v) {
  Put16(b, static_cast<uint16_t>(v));
  Put16(b, static_cast<uint16_t>(v >> 16));
}

// The TS Info and the rest of a voice TSPEC: 200-byte frames every 20 ms, 30 ms bound.
std::vector<uint8_t> VoiceTspec(uint8_t tsid) {
  const uint32_t info = tsid << 1 | 1 << 7 | 6 << 11;  // uplink, EDCA, priority 6
  std::vector<uint8_t> t = {static_cast<uint8_t>(info), static_cast<uint8_t>(info >> 8), 0};
  Put16(t, 200);
  Put16(t, 200);
  for (uint32_t v : {20000u, 40000u, 0u, 0u, 0u, 80000u, 80000u, 80000u, 0u, 30000u, 0u}) Put32(t, v);
  Put16(t, 0);
  Put16(t, 0);
  return t;
}

// The ADDTS OID's buffer: token, TSPEC, one uplink IPv4 classifier (UDP to 192.168.1.1).
std::vector<uint8_t> AddtsOid(uint8_t token, uint8_t tsid) {
  std::vector<uint8_t> b = {token};
  const auto t = VoiceTspec(tsid);
  b.insert(b.end(), t.begin(), t.end());
  b.push_back(1);
  Put32(b, 0);
  b.push_back(0);
  Put32(b, 0);
  std::vector<uint8_t> tclas(43, 0);
  tclas[1] = 1;
  tclas[2] = 0x44;
  tclas[3] = 4;
  const uint8_t dst[4] = {192, 168, 1, 1};
  std::memcpy(&tclas[8], dst, 4);
  tclas[17] = 17;
  b.insert(b.end(), tclas.begin(), tclas.end());
  return b;
}

}  // namespace

int RunQos(sim::device::Family family, const std::string& driver_path, const std::string& capture) {
  SimAdapterOptions options;
  auto driver = LoadDriver(driver_path, family, "", &options);
  if (!driver) return 1;
  AirModels* models = nullptr;
  options.device_models = ModelsInto(&models, family);
  int rc = 0;
  {
    SimHostAdapter adapter(*driver, options);
    if (!StartOnAir(adapter, *driver, models, capture)) return 1;
    sim::ucode::Microcode& microcode = models->microcode;
    // Power-save changes as the microcode sees them (its power vectors' PM flag).
    bool pm = microcode.commands().NicPmEnabled();
    auto wait = [&](const std::function<bool()>& done, uint64_t ms) {
      for (uint64_t i = 0; i < ms * 10; i++) {
        if (done()) return true;
        sched::AdvanceUs(100);
        sched::RunPending();
        if (microcode.commands().NicPmEnabled() != pm) {
          pm = !pm;
          std::printf("%9.3f ms power      %s\n", Ms(), pm ? "power save on" : "power save off (awake)");
        }
      }
      return done();
    };
    wait([] { return false; }, 200);
    if (adapter.state() != AdapterState::Running) adapter.Restart();

    sim::air::ApConfig c = sim::air::NamedAp(kSsid, kBssid, kChannel);
    c.qos.dialect = sim::air::ApQosDialect::kWmm;
    c.qos.count = 1;
    c.qos.ac[3].acm = true;
    sim::air::ServingAp ap(models->medium, c);
    auto& scanner = microcode.commands().Scanner();
    scanner.ClearPeers();
    ServeApToScanner(scanner, ap, kBssid, kChannel, kSsid, -50);
    std::printf("ap         %s \"%s\" channel %u, WMM, parameter set 1, admission control on voice\n",
                MacText(kBssid.data()).c_str(), kSsid, kChannel);

    dot11::OsConnectOptions o;
    o.ssid = kSsid;
    o.wait = wait;
    const dot11::OsConnectResult r = dot11::RunOsConnect(adapter, o);
    const auto done = r.status == NDIS_STATUS_SUCCESS
                          ? dot11::WaitForConnectionCompletion(adapter, r.connectMark, 5000, wait)
                          : std::nullopt;
    sim::air::Mac own{};
    if (const auto& rxon = microcode.commands().Conn().RxOnSlot(0)) std::memcpy(own.data(), rxon->node.data(), 6);
    if (!done || done->status != 0) {
      std::printf("connect    NOT connected%s%s\n", r.failedStep.empty() ? "" : ": ", r.failedStep.c_str());
      rc = 1;
    } else {
      std::printf("%9.3f ms connect    connected as %s\n", Ms(), MacText(own.data()).c_str());
      // The request's QoS element, as the AP decoded it.
      const auto st = ap.Station(own);
      if (st && st->qos.wmmInfo)
        std::printf("request    WMM information element, QoS info 0x%02X%s; capability 0x%04X\n", *st->qos.wmmInfo,
                    st->qos.wmmSa ? ", WMM-SA element" : "", st->qos.capability);
      else
        std::printf("request    no WMM information element\n");
      // The parameters of each access category, as command 19 last carried them.
      wait([] { return false; }, 100);
      const auto& sets = microcode.commands().QosCommands(0);
      if (sets.empty()) {
        std::printf("parameters no command 19\n");
        rc = 1;
      } else {
        for (size_t ac = 0; ac < 4; ac++) {
          const auto& a = sets.back().ac[ac];
          std::printf("parameters %s CWmin %u CWmax %u AIFSN %u TXOP %u us%s\n", kAcNames[ac], a.cwMin, a.cwMax,
                      a.aifsn, a.txop, c.qos.ac[ac].acm ? ", admission control" : "");
        }
      }
      std::vector<uint8_t> mode(4);
      std::memcpy(mode.data(), &kMaxPowerSave, 4);
      const OidResult ps = adapter.Set(kOidPowerMgmtRequest, mode);
      std::printf("%9.3f ms oid        power management request (maximum) %s\n", Ms(),
                  wlansim::StatusText(ps.status).c_str());
      wait([] { return false; }, 200);
      // One frame of each user priority.
      const size_t msdusBefore = ap.Msdus().size();
      for (uint8_t up = 0; up < 8; up++) {
        SendSpec spec;
        spec.frame = Datagram(own, up);
        const size_t sent = adapter.completion_statuses().size();
        adapter.Send(spec);
        wait([&] { return adapter.completion_statuses().size() > sent; }, 500);
      }
      wait([&] { return ap.Msdus().size() >= msdusBefore + 8; }, 200);
      const auto msdus = ap.Msdus();
      for (size_t i = msdusBefore; i < msdus.size(); i++) {
        const auto& m = msdus[i];
        if (m.ethertype != 0x0800 || m.payload.size() < 2) continue;
        std::printf("frame      precedence %u: %s, TID %u\n", m.payload[1] >> 5,
                    (m.frame_control & 0x0080) ? "QoS data" : "data", m.tid);
      }
      // Ten seconds without video or voice give the vote back.
      std::printf("%9.3f ms wait       11 s without video or voice\n", Ms());
      wait([] { return false; }, 11000);

      // Traffic streams: two voice requests, the AP's answers, the first ended.
      size_t heardFrom = ap.TsHeard().size();
      size_t logFrom = adapter.status_log().size();
      auto actions = [&] {
        auto heard = ap.TsHeard();
        std::vector<sim::air::ApTsHeard> out(heard.begin() + static_cast<std::ptrdiff_t>(heardFrom), heard.end());
        heardFrom = heard.size();
        return out;
      };
      auto indications = [&] {
        const auto log = adapter.status_log();
        for (size_t i = logFrom; i < log.size(); i++) {
          const std::string text = DescribeQosIndication(log[i]);
          if (!text.empty()) std::printf("%9.3f ms indication %s\n", Ms(), text.c_str());
        }
        logFrom = log.size();
      };
      ap.SetTsAdmission(3, sim::air::TsAdmissionRule{true});
      for (const auto& [token, tsid] : {std::array<uint8_t, 2>{1, 9}, std::array<uint8_t, 2>{2, 10}}) {
        const OidResult a = adapter.PrivateMethod(kOidAddtsRequest, 2, AddtsOid(token, tsid), 0, true);
        std::printf("%9.3f ms oid        ADDTS request TSID %u, priority 6, uplink: %s\n", Ms(), tsid,
                    wlansim::StatusText(a.status).c_str());
        wait([] { return false; }, 20);
        const auto sent = actions();
        if (sent.empty() || !sent[0].addts) {
          std::printf("air        no ADDTS request%s%s\n", sent.empty() ? "" : ": ",
                      sent.empty() ? "" : sent[0].error.c_str());
          rc = 1;
          continue;
        }
        const auto& q = *sent[0].addts;
        std::printf("air        ADDTS request %zu bytes, token %u, TSPEC TS Info %06X (TSID field %u, priority %u), "
                    "surplus 0x%04X, medium time %u\n",
                    q.length, q.dialogToken, q.tspec.info.Word(), q.tspec.info.tsid, q.tspec.info.userPriority,
                    q.tspec.surplusBandwidth, q.tspec.mediumTime);
        if (sent[0].answer)
          std::printf("air        AP answers status %u (%s), voice charged %u of %u\n", sent[0].answer->status,
                      sent[0].answer->status == 0 ? "admitted" : "refused", ap.ChargedMediumTimeOf(3),
                      ap.TsAdmission(3).capacity);
        else
          std::printf("air        AP does not answer\n");
        wait([] { return false; }, 20);
        indications();
        // Voice shrinks below one stream's medium time. In WMM the TSID field is the user
        // priority, so the AP takes the second request as the first one asked again.
        const uint32_t charged = ap.ChargedMediumTimeOf(3);
        ap.SetTsAdmission(3, sim::air::TsAdmissionRule{true, charged ? charged - 1 : 0});
      }
      std::vector<uint8_t> delts = VoiceTspec(9);
      delts.resize(3);
      delts.push_back(1);
      const OidResult d = adapter.PrivateMethod(kOidDeltsRequest, 2, delts, 0, true);
      std::printf("%9.3f ms oid        DELTS request TSID 9: %s\n", Ms(), wlansim::StatusText(d.status).c_str());
      wait([] { return false; }, 20);
      for (const auto& f : actions())
        if (f.delts)
          std::printf("air        DELTS %zu bytes (category %u), TS Info %06X; AP streams left %zu\n", f.body.size(),
                      f.category, f.delts->tsInfo, ap.TrafficStreams().size());
      indications();
    }
    const OidResult d = dot11::Disconnect(adapter);
    std::printf("%9.3f ms oid        disconnect %s\n", Ms(), wlansim::StatusText(d.status).c_str());
    wait([] { return false; }, 50);
    scanner.ShareSequence(kBssid, nullptr);
    adapter.Halt();
  }
  return UnloadAndCheck(*driver, rc);
}

}  // namespace wlansim
