// Support of the fuzz targets that run wlanmp6 linked in under the host: the stack, brought
// up once per process, the input reader, and the element-list check of BSS entries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "win_driver/framework/bss_description.h"
#include "win_driver/miniport/ndis60/test_support/hosted_wlanmp6.h"

namespace fuzz {

// wlanmp6 and its adapter; traps when either does not come up.
struct HostedStack : hosted::Wlanmp6 {
  explicit HostedStack(platform::ndis::host::AdapterOptions options = hosted::QuietOptions()) {
    if (!Start(options)) __builtin_trap();
  }
};

// Options with diagnostics on (the private and view OIDs answer) and records kept.
inline platform::ndis::host::AdapterOptions DiagnosticsOptions() {
  platform::ndis::host::AdapterOptions o;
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
