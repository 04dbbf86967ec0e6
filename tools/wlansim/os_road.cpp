// wlansim's OS connection: the open access point of the scan scenario answers on the air,
// the host plays the native 802.11 service (desired network, scan, BSS list, connect
// request), traffic goes both ways, and the OS disconnects. Each step is printed with its
// virtual time: the OIDs, the connection commands the microcode took, the management
// frames on the air and the indications.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/ndis/host/dot11_connect.h"
#include "platform/sched/sched.h"
#include "sim/air/ac_tx_model.h"
#include "sim/air/ap_frames.h"
#include "sim/air/sim_ap.h"
#include "sim/ucode/hcmd_decode.h"
#include "sim/ucode/scan_model.h"
#include "tools/wlansim/os_trace.h"
#include "tools/wlansim/policy_view.h"
#include "tools/wlansim/wlansim.h"
#include "tools/wlansim/names.h"

namespace wlansim {
namespace {

using namespace platform::ndis::host;
namespace dot11 = platform::ndis::host::dot11;

constexpr size_t kFramesEachWay = 16;

// An IPv4 UDP datagram of 120 bytes (to the discard port) whose payload is filled with `n`.
std::vector<uint8_t> Datagram(const uint8_t source[4], const uint8_t destination[4], uint8_t n) {
  std::vector<uint8_t> d(120, n);
  const uint8_t head[12] = {0x45, 0, 0, 120, 0, n, 0, 0, 64, 17, 0, 0};
  std::memcpy(&d[0], head, 12);
  std::memcpy(&d[12], source, 4);
  std::memcpy(&d[16], destination, 4);
  uint32_t sum = 0;
  for (size_t i = 0; i < 20; i += 2) sum += static_cast<uint32_t>(d[i] << 8 | d[i + 1]);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  d[10] = static_cast<uint8_t>(~sum >> 8);
  d[11] = static_cast<uint8_t>(~sum);
  const uint8_t udp[8] = {0x13, 0x89, 0x00, 0x09, 0x00, 100, 0, 0};  // 5001 -> 9, length 100, no checksum
  std::memcpy(&d[20], udp, 8);
  return d;
}

const uint8_t kStationIp[4] = {192, 168, 1, 2}, kPeerIp[4] = {192, 168, 1, 1};

// A ToDS data frame to the AP: LLC/SNAP, then a datagram numbered `n`.
std::vector<uint8_t> ToAp(const uint8_t* bssid, const uint8_t* own, uint8_t n) {
  std::vector<uint8_t> f(24 + 8, 0);
  const uint8_t head[4] = {0x08, 0x01, 0, 0};  // data, ToDS
  const uint8_t da[6] = {0x00, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e};
  const uint8_t snap[8] = {0xAA, 0xAA, 0x03, 0, 0, 0, 0x08, 0x00};
  std::memcpy(&f[0], head, 4);
  std::memcpy(&f[4], bssid, 6);
  std::memcpy(&f[10], own, 6);
  std::memcpy(&f[16], da, 6);
  std::memcpy(&f[24], snap, 8);
  const std::vector<uint8_t> d = Datagram(kStationIp, kPeerIp, n);
  f.resize(f.size() + d.size());
  std::memcpy(&f[32], d.data(), d.size());
  return f;
}

// Out of line: inlined into the road, g++ 12 reports a false overflow in the frame builder.
[[gnu::noinline]] void ApData(sim::air::ApFrames& air, const sim::air::Mac& station, uint8_t fill) {
  air.Data(station, {0x00, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e}, sim::air::ApFrames::Llc(0x0800, Datagram(kPeerIp, kStationIp, fill)));
}

}  // namespace

int RunOsConnection(HostAdapter& adapter, sim::device::Family family, sim::device::TxDma& dma,
                    sim::ucode::Microcode& microcode, sim::air::Medium& medium, const std::string& capture) {
  // The open AP of the scan scenario, now on the air: it beacons, answers and takes data.
  sim::ucode::ScanPeer peer = sim::ucode::DefaultScanPeers().front();
  sim::air::ApConfig config = sim::air::NamedAp(peer.ssid, peer.bssid, static_cast<uint8_t>(peer.channel));
  config.ht = peer.ht ? 1 : 0;
  sim::air::ServingAp ap(medium, config);
  auto channel = [&microcode] { return microcode.commands().Channel(); };
  sim::air::TransmitModel calvex(medium, channel);
  const bool older = family == sim::device::Family::Brisel || family == sim::device::Family::Tolvar;
  sim::air::AcTransmitModel ac(medium, channel, family == sim::device::Family::Brisel);
  calvex.SetCipher(microcode.cipher().TransmitHook());
  ac.SetCipher(microcode.cipher().TransmitHook());
  dma.SetFrameResponder([&](const sim::device::TxDma::Frame& f) { return older ? ac.Answer(f) : calvex.Answer(f); });
  const bool capturing = !capture.empty() && medium.CaptureTo(capture);
  if (!capture.empty() && !capturing) {
    std::fprintf(stderr, "wlansim: cannot write %s\n", capture.c_str());
    dma.SetFrameResponder(nullptr);
    return 1;
  }
  // The scan's peer of the AP airs with the AP's counter.
  sim::ucode::ScanModel& scanner = microcode.commands().Scanner();
  scanner.ShareSequence(peer.bssid, [&ap] { return ap.TakeSequence(); });
  std::printf("os road    open AP %s \"%s\" channel %u on the air%s%s\n", MacText(peer.bssid.data()).c_str(),
              peer.ssid.c_str(), peer.channel, capturing ? ", capture " : "", capturing ? capture.c_str() : "");

  Trace trace(adapter, microcode, medium);
  auto wait = [&](const std::function<bool()>& done, uint64_t ms) {
    for (uint64_t i = 0; i < ms * 10; i++) {
      if (done()) return true;
      sched::AdvanceUs(100);
      sched::RunPending();
      trace.Flush();
    }
    return done();
  };
  dot11::OsConnectOptions o;
  o.ssid = peer.ssid;
  o.wait = wait;
  o.onStep = [&](const dot11::OsStep& s) { trace.Step(s); };
  int rc = 0;
  const dot11::OsConnectResult r = dot11::RunOsConnect(adapter, o);
  std::optional<dot11::ConnectionCompletion> done;
  if (r.status == NDIS_STATUS_SUCCESS) done = dot11::WaitForConnectionCompletion(adapter, r.connectMark, 5000, wait);
  trace.Flush();
  const uint64_t connected = dot11::NowUs();
  if (!done || done->status != 0) {
    std::printf("os road    NOT connected%s%s\n", r.failedStep.empty() ? "" : ": ", r.failedStep.c_str());
    rc = 1;
  } else {
    std::optional<StatusRecord> link;
    for (const StatusRecord& s : dot11::ConnectionIndications(adapter.status_log(), r.connectMark))
      if (s.code == NDIS_STATUS_LINK_STATE) link = s;
    std::printf("os road    connected %.3f ms after the connect request\n", Ms(connected - r.connectStartUs));
    // What the OS was told of the link: its last link state since the connect request.
    std::printf("os road    %s\n", link ? dot11::Describe(*link).c_str() : "no link state");
    // The link's speed as the OS reads it now (OID_GEN_LINK_SPEED, 100 bit/s units).
    const OidResult speed = adapter.Query(0x00010107, 4);
    uint32_t value = 0;
    if (speed.status == NDIS_STATUS_SUCCESS && speed.buffer.size() >= 4) std::memcpy(&value, speed.buffer.data(), 4);
    if (speed.status == NDIS_STATUS_SUCCESS)
      std::printf("os road    link speed %.1f Mbit/s\n", value / 10000.0);
    else
      std::printf("os road    link speed %s\n", wlansim::StatusText(speed.status).c_str());
    PrintPolicyView(adapter);
  }

  // Traffic: numbered frames to the AP, then the AP's frames to the station.
  uint8_t own[6] = {};
  if (const auto& rxon = microcode.commands().Conn().RxOnSlot(0)) std::memcpy(own, rxon->node.data(), 6);
  const uint32_t filter = 0x1 | 0x8 | 0x00020000 | 0x00040000;  // directed, broadcast, management
  std::vector<uint8_t> bytes(4);
  std::memcpy(bytes.data(), &filter, 4);
  adapter.Set(0x0001010E, bytes);  // OID_GEN_CURRENT_PACKET_FILTER
  const size_t sentBefore = adapter.completion_statuses().size();
  SendSpec spec;
  for (size_t i = 0; i < kFramesEachWay && rc == 0; i++)
    spec.frames.push_back(ToAp(peer.bssid.data(), own, static_cast<uint8_t>(i)));
  if (rc == 0) {
    spec.lists = kFramesEachWay;
    adapter.Send(spec);
    wait([&] { return adapter.completion_statuses().size() >= sentBefore + kFramesEachWay; }, 1000);
    const auto statuses = adapter.completion_statuses();
    size_t ok = 0;
    for (size_t i = sentBefore; i < statuses.size(); i++) ok += statuses[i] == NDIS_STATUS_SUCCESS;
    size_t atAp = 0;
    for (const auto& m : ap.Msdus()) atAp += m.ethertype == 0x0800 && m.from_associated;
    std::printf("%9.3f ms traffic    sent %zu lists, %zu completed with success, %zu reached the AP\n",
                Ms(dot11::NowUs()), spec.frames.size(), ok, atAp);
    const size_t receivedBefore = adapter.receives().size();
    sim::air::ApFrames air(medium, peer.bssid, static_cast<uint16_t>(peer.channel));
    air.ShareSequence([&ap] { return ap.TakeSequence(); });
    sim::air::Mac station;
    std::memcpy(station.data(), own, 6);
    for (size_t i = 0; i < kFramesEachWay; i++) {
      ApData(air, station, static_cast<uint8_t>(i));
      wait([] { return false; }, 1);
    }
    auto dataReceived = [&] {
      size_t n = 0;
      const auto all = adapter.receives();
      for (size_t i = receivedBefore; i < all.size(); i++) n += !all[i].data.empty() && (all[i].data[0] & 0x0C) == 0x08;
      return n;
    };
    wait([&] { return dataReceived() >= kFramesEachWay; }, 200);
    std::printf("%9.3f ms traffic    the AP sent %zu frames, %zu indicated to NDIS; %zu data frames on the air\n",
                Ms(dot11::NowUs()), kFramesEachWay, dataReceived(), trace.DataFrames());
    if (ok != kFramesEachWay || atAp != kFramesEachWay || dataReceived() != kFramesEachWay) rc = 1;
  }

  // The OS ends the connection.
  const uint64_t before = dot11::NowUs();
  const OidResult d = dot11::Disconnect(adapter);
  std::printf("%9.3f ms oid        %-26s %s\n", Ms(before), "disconnect", wlansim::StatusText(d.status).c_str());
  wait([] { return false; }, 50);
  trace.Flush();
  std::printf("os road    the AP holds the station %s\n",
              ap.StateOf(sim::air::Mac{own[0], own[1], own[2], own[3], own[4], own[5]}) ==
                      sim::air::StationState::kAssociated
                  ? "associated"
                  : "not associated");
  dma.SetFrameResponder(nullptr);
  scanner.ShareSequence(peer.bssid, nullptr);
  return rc;
}

}  // namespace wlansim
