// The lower security service over the simulated adapter, driven by a recording double of
// the upper MAC's security service: key requests in their layouts as internal commands,
// with the answers kept.
#pragma once

#include <cstring>
#include <vector>

#include "win_driver/lower_mac/core/tests/mcnct_fixture.h"
#include "win_driver/lower_mac/security/msec_internal.h"

namespace mmactest {

inline constexpr Mac kBroadcastMac = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// What the upper security service would send down: one KeySetRequest or KeyDeleteRequest.
struct KeySpec {
  ULONG cipher;
  ULONG length;
  ULONG keyIndex = 0;
  ULONG flags = 0;
  Mac address = kApAddress;
  UCHAR fill = 0x10;  // key byte i = fill + i
  ULONG64 counter = 0;
};

KeySetRequest MakeKeySet(const KeySpec& k);

class MsecTest : public McnctTest {
 protected:
  MmacSecurityContext* Sec() {
    return reinterpret_cast<MmacSecurityContext*>(fp()->services->slots[kMsecServiceId - 1]);
  }
  sim::ucode::KeyModel& Keys() { return nic().microcode.commands().Keys(); }
  // The upper MAC's double: the internal command's status, every one recorded.
  NDIS_STATUS SetKey(const KeySpec& k);
  NDIS_STATUS DeleteKey(ULONG keyIndex, const Mac& address, ULONG flags);
  // The AP's security part, or none.
  StationSecurity* ApSecurity();
  // The AP's station record marked as an HT association.
  void MarkApHt();
  std::vector<NDIS_STATUS> answers_;
};

}  // namespace mmactest
