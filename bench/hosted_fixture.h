// A running wlanmp6 (linked in, under the host) for the length of a benchmark, and the upper
// BSS-table entries benchmarks fill it with.
#pragma once

#include <cstring>

#include "win_driver/framework/bss_description.h"
#include "win_driver/miniport/ndis60/test_support/hosted_wlanmp6.h"

namespace bench {

// A Supported Rates element: 1, 2, 5.5 and 11 Mbit/s basic, 6, 9, 12 and 18.
inline UCHAR kBssRates[10] = {1, 8, 0x82, 0x84, 0x8B, 0x96, 0x0C, 0x12, 0x18, 0x24};

// Started with `setup_ms` of set-up time (Wlanmp6::Start), stopped at the end.
struct RunningWlanmp6 : hosted::Wlanmp6 {
  explicit RunningWlanmp6(unsigned setup_ms = 200) { Start(hosted::QuietOptions(), setup_ms); }
  ~RunningWlanmp6() { Stop(); }
  RunningWlanmp6(const RunningWlanmp6&) = delete;
  RunningWlanmp6& operator=(const RunningWlanmp6&) = delete;
};

// The upper BSS table's lock, held for the scope.
class BssTableLock {
 public:
  explicit BssTableLock(Mib* mib) : mib_(mib) {
    lock_.bssTable = mib->bssTable;
    imibAquireTblLock(mib_, &lock_);
  }
  ~BssTableLock() { imibReleaseTblLock(mib_, &lock_); }
  BssTableLock(const BssTableLock&) = delete;
  BssTableLock& operator=(const BssTableLock&) = delete;

 private:
  Mib* mib_;
  MibLockRequest lock_{};
};

// The key of bench entry `index`: BSSID 02:00:00:00:<index>, the given 3-byte SSID.
inline MibBssKey BssKey(ULONG index, const char* ssid = "net") {
  MibBssKey key{};
  key.bssid[0] = 0x02;
  key.bssid[4] = static_cast<UCHAR>(index >> 8);
  key.bssid[5] = static_cast<UCHAR>(index);
  key.ssidLength = 3;
  std::memcpy(key.ssid, ssid, 3);
  return key;
}

// An infrastructure entry of `key` on `channel` with kBssRates, added under the table lock
// the caller holds; nullptr when the table takes no more.
inline BssDescription* AddBss(Mib* mib, const MibBssKey& key, ULONG channel) {
  UCHAR isNew = 0;
  void* record = nullptr;
  if (mibBssTblAdd(mib->bssTable, &key, channel, kMibTypeStationPort, &isNew, &record) != NDIS_STATUS_SUCCESS)
    return nullptr;
  auto* e = static_cast<BssDescription*>(record);
  e->key = key;
  e->infrastructureType = 1;
  bssIeAppend(&e->ie.lists[kIeListSupportedRates], kBssRates);
  return e;
}

}  // namespace bench
