// Who drives the adapter: the host or the management engine (MAC types 1 to 3).
#include "win_driver/framework/mib.h"
#include "win_driver/framework/trace.h"
#include "win_driver/hardware/hw_common.h"
#include "win_driver/hardware/mhiff_card.h"
#include "win_driver/lower_mac/core/msys_internal.h"

namespace {

constexpr ULONG kEngineWakeBit = 1u << 27;
constexpr ULONG kWakePolls = 15;
constexpr ULONG kWakePollUs = 10;

}  // namespace

NDIS_STATUS prvMsysAcquireOwnership(MsysService* s, UCHAR* owned) {
  if (!s || !owned) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  Mib* mib = msysMib(s);
  ULONG macType = 4;
  if (mib) mhiffGetMacType(mib, &macType);
  if (!mib || macType == 0) {
    *owned = 1;
    s->hostOwnsNic = 1;
    return NDIS_STATUS_SUCCESS;
  }
  if (macType > 3) {
    BREADCRUMB();
    return NDIS_STATUS_SUCCESS;
  }
  Alon* alon = msysAlon(s);
  ULONG value = 0;
  alonExSetRegBits(alon, hwreg::kHwConfig, kEngineOwnershipBit);
  alonExDirectReadReg(alon, hwreg::kHwConfig, &value);
  *owned = (value & kEngineOwnershipBit) ? 1 : 0;
  s->hostOwnsNic = *owned;
  if (mibOrdTblSet(mib->ordTable, MIB_RADIO_OWNERSHIP, 1u - *owned) != NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS prvMsysWakeME(MsysService* s, Alon* alon, UCHAR* owned) {
  if (!s || !alon || !owned) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  if (*owned) return NDIS_STATUS_SUCCESS;
  alonExSetRegBits(alon, hwreg::kHwConfig, kEngineWakeBit);
  for (ULONG i = 0; i < kWakePolls && !*owned; i++) {
    if (KeGetCurrentIrql() == PASSIVE_LEVEL)
      NdisMSleep(kWakePollUs);
    else
      KeStallExecutionProcessor(kWakePollUs);
    if (prvMsysAcquireOwnership(s, owned) != NDIS_STATUS_SUCCESS) {
      BREADCRUMB();
      return STATUS_UNSUCCESSFUL;
    }
  }
  return NDIS_STATUS_SUCCESS;
}
