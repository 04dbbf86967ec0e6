// Recording double of the key re-installation (prvmSecurityResendStationKey) for the TKIP
// tests.
#pragma once

#include <vector>

#include "win_driver/lower_mac/security/msec_keys.h"

namespace tkiptest {

struct ResendCall {
  SecurityKey* key;
  UCHAR address[6];
  TkipPhase1Key phase1A;  // as it was sent
  ULONG phase1AIv32;
};
std::vector<ResendCall>& ResendCalls();

}  // namespace tkiptest
