// The system clock of the adaptation interface.
#include "platform/ndis/ndis.h"
#include "win_driver/upper_mac/core/hmac_adl.h"

ULONG adlGetSystemUpTimeMs() {
  LARGE_INTEGER upTime;
  NdisGetSystemUpTimeEx(&upTime);
  return static_cast<ULONG>(upTime.QuadPart);
}
