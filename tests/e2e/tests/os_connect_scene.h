// The operating system's connection road through the host: a stack with an open serving
// AP on the air, the open-network registry, the AP as a peer of the scan model, and the
// native 802.11 service's sequence (platform/ndis/host/dot11_connect.h) over the host.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "platform/ndis/contract.h"
#include "platform/ndis/host/dot11_connect.h"
#include "sim/air/sim_ap.h"
#include "sim/ucode/alive_microcode.h"
#include "sim/ucode/scan_model.h"
#include "tests/e2e/assoc_fixture.h"
#include "win_driver/framework/mib.h"
#include "win_driver/lower_mac/core/mmac.h"
#include "win_driver/lower_mac/core/mmac_events.h"
#include "win_driver/upper_mac/core/hmac.h"

namespace e2e::os {

namespace dot11 = platform::ndis::host::dot11;
using platform::ndis::host::StatusRecord;

inline StackOptions OpenNetwork(StackOptions o) {
  auto inner = o.registry;
  o.registry = [inner](platform::ndis::ConfigStore& c) {
    dot11::SetOpenNetworkRegistry(c);
    if (inner) inner(c);
  };
  return o;
}

inline std::vector<uint8_t> Body(const std::vector<uint8_t>& frame) {
  return frame.size() > 24 ? std::vector<uint8_t>(frame.begin() + 24, frame.end()) : std::vector<uint8_t>{};
}

struct OsLink {
  explicit OsLink(StackOptions o = {}) : stack(OpenNetwork(o)) {
    if (!stack.ok()) return;
    if (stack.host().state() != platform::ndis::host::AdapterState::Running) stack.host().Restart();
    sim::ucode::ScanPeer peer;
    peer.bssid = AssociatedStack::kBssid;
    peer.channel = stack.channel();
    peer.band24 = stack.channel() <= 14;
    peer.ssid = "simap";
    auto& scanner = stack.microcode().commands().Scanner();
    scanner.ClearPeers();
    scanner.AddPeer(peer);
  }
  bool ok() { return stack.ok() && stack.host().state() == platform::ndis::host::AdapterState::Running; }
  static bool Wait(const std::function<bool()>& done, uint64_t ms) { return AssociatedStack::RunUntil(done, ms); }
  dot11::OsConnectOptions Options() {
    dot11::OsConnectOptions o;
    o.ssid = "simap";
    o.wait = Wait;
    return o;
  }
  // The OS's sequence, then the wait for the connection completion.
  dot11::OsConnectResult Connect(uint64_t ms = 5000) {
    completion.reset();
    last = dot11::RunOsConnect(stack.host(), Options());
    if (last.status == NDIS_STATUS_SUCCESS)
      completion = dot11::WaitForConnectionCompletion(stack.host(), last.connectMark, ms, Wait);
    return last;
  }
  // Connected: the completion said 0 and the AP holds the station associated.
  bool Connected() {
    return completion && completion->status == 0 && Wait([&] { return Associated(); }, 100);
  }
  bool Associated() { return stack.ap().StateOf(stack.own()) == sim::air::StationState::kAssociated; }
  std::vector<StatusRecord> Indications(size_t from) {
    return dot11::ConnectionIndications(stack.host().status_log(), from);
  }
  std::vector<std::string> Names(size_t from) {
    std::vector<std::string> out;
    for (const auto& s : Indications(from)) out.push_back(dot11::ShortName(s.code));
    return out;
  }
  // The last indication of `code` from `from` on.
  std::optional<StatusRecord> Last(NDIS_STATUS code, size_t from = 0) {
    const auto v = Indications(from);
    for (size_t i = v.size(); i > 0; i--)
      if (v[i - 1].code == code) return v[i - 1];
    return std::nullopt;
  }
  bool Logged(NDIS_STATUS code) {
    for (const auto& s : stack.host().status_log())
      if (s.code == code) return true;
    return false;
  }
  std::string Text(size_t from) {
    std::string out;
    for (const auto& s : Indications(from)) out += "\n  " + dot11::Describe(s);
    return out;
  }
  size_t Mark() { return stack.host().status_log().size(); }
  // From `mark` on: the first indication a link state saying disconnected (speed 0), and
  // the last disassociation naming the AP with `reason`.
  void ExpectLinkDownAndDisassociation(size_t mark, uint32_t reason) {
    std::string error;
    dot11::LinkState link;
    ASSERT_TRUE(dot11::DecodeLinkState(Indications(mark)[0].buffer, &link, &error)) << error;
    EXPECT_EQ(link.mediaConnectState, dot11::kMediaDisconnected);
    EXPECT_EQ(link.xmitLinkSpeed, 0u);
    dot11::Disassociation d;
    ASSERT_TRUE(dot11::DecodeDisassociation(Last(NDIS_STATUS_DOT11_DISASSOCIATION, mark)->buffer, &d, &error));
    EXPECT_EQ(d.mac, AssociatedStack::kBssid);
    EXPECT_EQ(d.reason, reason);
  }
  std::vector<sim::air::ApHeard> Heard(uint16_t fc) {
    std::vector<sim::air::ApHeard> out;
    for (auto& h : stack.ap().Heard())
      if ((h.frameControl & 0xFC) == fc) out.push_back(h);
    return out;
  }
  ULONG Ord(ULONG ordinal) { return mibOrdTblGet(stack.upper()->mib->ordTable, ordinal); }

  AssociatedStack stack;
  dot11::OsConnectResult last;
  std::optional<dot11::ConnectionCompletion> completion;
};

}  // namespace e2e::os
