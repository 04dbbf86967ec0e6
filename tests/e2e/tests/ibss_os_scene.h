// The OS's ad hoc road through the host: the stack of the whole-stack tests with the
// microcode's beacons aired on its medium, simulated IBSS peers beside the serving AP,
// and the native 802.11 service's sequence with BSS type independent.
#pragma once


#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "platform/sched/sched.h"
#include "sim/air/ibss_peer.h"
#include "sim/ucode/alive_microcode.h"
#include "sim/ucode/ibss_model.h"
#include "tests/e2e/tests/os_connect_scene.h"

namespace e2e::ibss {

namespace dot11 = platform::ndis::host::dot11;
using platform::ndis::host::StatusRecord;
using sim::air::Mac;

constexpr char kSsid[] = "simibss";
constexpr uint16_t kChannel = AssociatedStack::kChannel;
constexpr Mac kPeerBssid = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
constexpr Mac kPeerA = {0x02, 0xAA, 0x00, 0x00, 0x00, 0x01};
constexpr Mac kPeerB = {0x02, 0xAA, 0x00, 0x00, 0x00, 0x02};

inline sim::air::IbssPeerConfig PeerConfig(const Mac& address, const Mac& bssid = kPeerBssid) {
  sim::air::IbssPeerConfig c;
  c.address = address;
  c.bssid = bssid;
  c.channel = kChannel;
  c.ssid = kSsid;
  return c;
}

// The ad hoc channel of a started network: the one the adapter's transmitter airs on.
inline StackOptions AdhocChannel(StackOptions o) {
  auto inner = o.registry;
  o.registry = [inner](platform::ndis::ConfigStore& c) {
    c.SetInt("RecommendedChannel24", kChannel);
    if (inner) inner(c);
  };
  return o;
}

struct IbssLink : os::OsLink {
  explicit IbssLink(StackOptions o = {}) : os::OsLink(AdhocChannel(o)), cell(stack.medium(), 7) {
    if (!stack.ok()) return;
    stack.microcode().commands().Ibss().SetAir(
        [this](uint16_t channel, uint32_t rate, const std::vector<uint8_t>& frame) {
          stack.medium().Send(channel, rate, frame);
        });
  }
  ~IbssLink() {
    if (stack.ok()) stack.microcode().commands().Ibss().SetAir(nullptr);
  }
  dot11::OsConnectOptions AdhocOptions(const std::string& ssid = kSsid) {
    dot11::OsConnectOptions o = Options();
    o.ssid = ssid;
    o.bssType = dot11::kBssTypeIndependent;
    return o;
  }
  dot11::OsConnectResult Adhoc(const std::string& ssid = kSsid, uint64_t ms = 5000) {
    completion.reset();
    last = dot11::RunOsConnect(stack.host(), AdhocOptions(ssid));
    if (last.status == NDIS_STATUS_SUCCESS)
      completion = dot11::WaitForConnectionCompletion(stack.host(), last.connectMark, ms, Wait);
    return last;
  }
  // Every indication from `from` on: the connection ones decoded, private ones by code.
  std::string All(size_t from) {
    std::string out;
    const auto& log = stack.host().status_log();
    for (size_t i = from; i < log.size(); i++) {
      const auto& s = log[i];
      char b[32];
      if (s.private_code) {
        std::snprintf(b, sizeof b, "private 0x%02X", *s.private_code);
        out += "\n  " + std::string(b);
      } else {
        out += "\n  " + dot11::Describe(s);
      }
    }
    return out;
  }
  // The private codes indicated from `from` on.
  std::vector<uint16_t> Privates(size_t from) {
    std::vector<uint16_t> out;
    const auto& log = stack.host().status_log();
    for (size_t i = from; i < log.size(); i++)
      if (log[i].private_code) out.push_back(*log[i].private_code);
    return out;
  }

  sim::ucode::IbssModel& Model() { return stack.microcode().commands().Ibss(); }
  // Our last aired beacon, as a peer reads it.
  std::optional<sim::air::IbssFrameInfo> OurBeacon() {
    const auto& b = Model().Beacons();
    if (b.empty()) return std::nullopt;
    sim::air::IbssFrameInfo info;
    if (!sim::air::DecodeIbssFrame(b.back().frame, &info)) return std::nullopt;
    return info;
  }
  // A peer that joins our network: our BSSID, clock, interval, window and SSID.
  sim::air::IbssPeer* JoinOurs(const Mac& address) {
    const auto ours = OurBeacon();
    if (!ours) return nullptr;
    sim::air::IbssPeerConfig c = PeerConfig(address, ours->addr3);
    if (ours->dsChannel) c.channel = *ours->dsChannel;
    c.intervalTu = ours->intervalTu;
    c.atimWindow = static_cast<uint8_t>(ours->atimWindow);
    if (ours->ssid) c.ssid = *ours->ssid;
    c.tsfOffsetUs = Model().TsfNowUs() - static_cast<uint64_t>(sched::Now()) / sched::kTicksPerUs;
    return &cell.Add(c);
  }
  // The channel of our network (the microcode's RXON).
  uint16_t OurChannel() { return stack.microcode().commands().Channel(); }
  // The BSSID of our network (the lower MIB's RXON as the microcode holds it).
  std::optional<Mac> OurBssid() {
    const auto b = OurBeacon();
    if (!b) return std::nullopt;
    return b->addr3;
  }

  sim::air::IbssCell cell;
};

}  // namespace e2e::ibss
