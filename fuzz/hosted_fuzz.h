// Support of the fuzz targets that run wlanmp6 linked in under the host: the stack, brought
// up once per process (bare, or associated by the scenario helper), the input reader, the
// management-frame receive, and the element-list check of BSS entries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/ndis/contract.h"
#include "sim/host/sim_host_adapter.h"
#include "tests/e2e/assoc_fixture.h"
#include "win_driver/framework/bss_description.h"
#include "win_driver/miniport/ndis60/test_support/hosted_wlanmp6.h"
#include "win_driver/upper_mac/core/hmac_events.h"
#include "win_driver/upper_mac/scan_connection/hmfm.h"

namespace fuzz {

// wlanmp6 and its adapter; traps when either does not come up.
struct HostedStack : hosted::Wlanmp6 {
  explicit HostedStack(sim::host::SimAdapterOptions options = hosted::QuietOptions()) {
    if (!Start(options)) __builtin_trap();
  }
};

// The scenario helper's stack (no records kept), associated with its AP by the first call
// of the process; traps when it does not associate. It is halted at exit, and a contract
// violation found then traps. For targets linked with e2e_assoc_fixture.
inline e2e::AssociatedStack& AssociatedStackOnce() {
  static e2e::AssociatedStack* stack = nullptr;
  if (!stack) {
    e2e::StackOptions o;
    o.keep_records = false;
    stack = new e2e::AssociatedStack(o);
    if (!stack->ok() || stack->Associate() != NDIS_STATUS_SUCCESS) __builtin_trap();
    std::atexit([] {
      delete stack;
      stack = nullptr;
      if (!platform::ndis::Violations().empty()) __builtin_trap();
    });
  }
  return *stack;
}

// `frame` received on the associated stack's channel through HMAC_EV_RX_MGMT_FRAME.
inline void ReceiveOnAssociatedChannel(FlowProcessor* fp, std::vector<uint8_t>& frame) {
  HmfmRxInfo info{};
  info.channel = e2e::AssociatedStack::kChannel;
  info.phyFlags = 1;
  RxMgmtFrameRecord record{&info, frame.data(), static_cast<ULONG>(frame.size())};
  fpStartFlowWithEvent(fp, HMAC_EV_RX_MGMT_FRAME, 0, &record, sizeof(record));
}

// An allocation of exactly bytes.size() holding them (null when empty), so that a read
// past their length is caught.
inline std::unique_ptr<uint8_t[]> ExactCopy(const std::vector<uint8_t>& bytes) {
  std::unique_ptr<uint8_t[]> exact(bytes.empty() ? nullptr : new uint8_t[bytes.size()]);
  if (!bytes.empty()) std::memcpy(exact.get(), bytes.data(), bytes.size());
  return exact;
}

// An action frame from sender to the associated stack in its BSS, `length` body bytes at
// body (null when none), started on fp as event.
inline void StartRxAction(FlowProcessor* fp, ULONG event, const sim::air::Mac& sender, uint8_t* body,
                          ULONG length) {
  uint8_t header[24] = {0xD0};
  const sim::air::Mac own = AssociatedStackOnce().own();
  std::memcpy(header + 4, own.data(), 6);
  std::memcpy(header + 10, sender.data(), 6);
  std::memcpy(header + 16, e2e::AssociatedStack::kBssid.data(), 6);
  HmfmRxInfo info{};
  RxActionFrameRecord record{&info, header, length ? body : nullptr, length};
  fpStartFlowWithEvent(fp, event, 0, &record, sizeof(record));
}

// Options with diagnostics on (the private and view OIDs answer) and records kept.
inline sim::host::SimAdapterOptions DiagnosticsOptions() {
  sim::host::SimAdapterOptions o;
  o.check_for_hang = false;
  o.registry = [](platform::ndis::ConfigStore& c) { c.SetInt("DiagnosticsEnabled", 1); };
  return o;
}

// Input bytes, consumed in order; past the end every read gives 0.
struct Input {
  const uint8_t* p;
  size_t left;
  uint8_t u8() { return left ? (left--, *p++) : 0; }
  uint16_t u16() { return static_cast<uint16_t>(u8() | u8() << 8); }
  uint32_t u32() { return static_cast<uint32_t>(u16()) | static_cast<uint32_t>(u16()) << 16; }
  // Up to `n` bytes.
  std::vector<uint8_t> bytes(size_t n) {
    if (n > left) n = left;
    std::vector<uint8_t> v(p, p + n);
    p += n;
    left -= n;
    return v;
  }
  // What is left, without consuming it.
  std::vector<uint8_t> rest() const { return std::vector<uint8_t>(p, p + left); }
};

// Whether every element-list node of `d` points at a whole element inside its stored beacon
// or probe-response body, no list holds more than kBssIeListLimit and (with `counts`) each
// list's count is its number of nodes.
inline bool ElementListsSound(const BssDescription& d, bool counts) {
  for (const IeList& l : d.ie.lists) {
    if (l.count > kBssIeListLimit) return false;
    ULONG n = 0;
    for (const IeListNode* node = l.first; node; node = node->next, n++) {
      auto in = [&](const BssStoredBody& b) {
        return node->element >= b.body && node->element + 2 <= b.body + b.length &&
               node->element + 2 + node->element[1] <= b.body + b.length;
      };
      if (!in(d.beacon) && !in(d.probeResponse)) return false;
    }
    if (counts && n != l.count) return false;
  }
  return true;
}

}  // namespace fuzz
