// The key re-installation of a moved receive phase-1 key, stood in for: it records what
// it was asked to send.
#include "win_driver/lower_mac/security/tests/msec_tkip_doubles.h"

#include "win_driver/lower_mac/security/msec_internal.h"

namespace tkiptest {

std::vector<ResendCall>& ResendCalls() {
  static std::vector<ResendCall> calls;
  return calls;
}

}  // namespace tkiptest

NDIS_STATUS prvmSecurityResendStationKey(MmacSecurityContext*, SecurityKey* key, const UCHAR* address, FlowContext*,
                                         MibLockRequest*) {
  tkiptest::ResendCall call{};
  call.key = key;
  RtlCopyMemory(call.address, address, 6);
  call.phase1A = key->tkip.rxPhase1A;
  call.phase1AIv32 = key->tkip.rxPhase1ACounter.high;
  tkiptest::ResendCalls().push_back(call);
  return NDIS_STATUS_SUCCESS;
}
