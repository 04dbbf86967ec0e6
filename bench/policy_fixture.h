// The policy benchmarks' running adapter: wlanmp6 under the host with an active policy for
// SSID "net" and an upper BSS table filled with as many entries as it takes ("entries"):
// every fourth of another SSID, alternately on channel 6 (band 0, ERP) and 36 (band 1),
// RSSI -40 to -89 dBm.
#pragma once

#include <cstring>

#include "bench/hosted_fixture.h"
#include "win_driver/upper_mac/policy/hpolicy_internal.h"

namespace bench {

struct RunningPolicy : RunningWlanmp6 {
  RunningPolicy() {
    p = policyOf(scGetService(context->upperFp->services, kPolicyServiceId));
    ActivePolicy a;
    prvhPolicyInitUndefActivePolicy(&a);
    a.flags = 0;
    a.ssidLength = 3;
    std::memcpy(a.ssid, "net", 3);
    mibOrdVarLenTblSetLocked(context->upperFp->mib, MIB_VL_CONNECTION_POLICY, sizeof(a), &a);
    Fill();
  }
  void Fill() {
    Mib* mib = context->upperFp->mib;
    BssTableLock lock(mib);
    for (ULONG i = 0; i < kMibBssMaxRecords; i++) {
      MibBssKey key = BssKey(i, i % 4 == 3 ? "oth" : "net");
      key.band = i & 1;
      BssDescription* e = AddBss(mib, key, (i & 1) ? 36 : 6);
      if (!e) continue;
      e->ofdmClass = 1 + (i % 2);
      e->rssi = -40 - static_cast<LONG>(i % 50);
      entries++;
    }
  }
  HmacPolicyService* p = nullptr;
  ULONG entries = 0;
};

}  // namespace bench
