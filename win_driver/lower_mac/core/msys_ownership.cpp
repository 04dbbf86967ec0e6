// Who drives the adapter: the host or the management engine (MAC types 1 to 3). The
// checks at start-up and wake-up, the hand-over commands of the upper MAC with their
// 1000 ms retries, and the engine interrupt.
#include <cstring>

#include "win_driver/framework/mib.h"
#include "win_driver/framework/trace.h"
#include "win_driver/hardware/hw_common.h"
#include "win_driver/hardware/mhiff_card.h"
#include "win_driver/lower_mac/core/mmac.h"
#include "win_driver/lower_mac/core/msys_internal.h"

namespace {

constexpr ULONG ENGINE_WAKE_BIT = 1u << 27;
constexpr ULONG kWakePolls = 15;
constexpr ULONG kWakePollUs = 10;
constexpr ULONG kRetryMs = 1000;
constexpr ULONG kMeInterruptOn = 7;

ULONG macTypeOf(Mib* mib) {
  ULONG macType = 4;
  if (mib) mhiffGetMacType(mib, &macType);
  return macType;
}

// The u32 a request buffer starts with; false when it holds less.
bool firstWord(const void* data, ULONG length, ULONG* value) {
  if (!data || length < sizeof(ULONG)) return false;
  std::memcpy(value, data, sizeof(ULONG));
  return true;
}

NDIS_STATUS postDelayed(FlowContext* flow, ULONG eventId, PVOID data, ULONG length) {
  MacEvent* again = cfCreateEvent(flow, eventId, 0, data, length);
  if (!again || cfPostDelayedEvent(flow, again, kRetryMs, 0) != NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  return NDIS_STATUS_SUCCESS;
}

}  // namespace

NDIS_STATUS prvMsysAcquireOwnership(MsysService* s, UCHAR* owned) {
  if (!s || !owned) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  Mib* mib = msysMib(s);
  const ULONG macType = macTypeOf(mib);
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
  alonExSetRegBits(alon, hwreg::kHwConfig, ENGINE_OWNERSHIP_BIT);
  alonExDirectReadReg(alon, hwreg::kHwConfig, &value);
  *owned = (value & ENGINE_OWNERSHIP_BIT) ? 1 : 0;
  s->hostOwnsNic = *owned;
  if (mibOrdTblSet(mib->ordTable, MIB_RADIO_OWNERSHIP, 1u - *owned) != NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS prvMsysReleaseOwnership(MsysService* s) {
  Mib* mib = msysMib(s);
  const ULONG macType = macTypeOf(mib);
  if (!mib || macType == 0) return NDIS_STATUS_SUCCESS;
  if (macType > 3) {
    BREADCRUMB();
    return NDIS_STATUS_SUCCESS;
  }
  alonExClearRegBits(msysAlon(s), hwreg::kHwConfig, ENGINE_OWNERSHIP_BIT);
  s->hostOwnsNic = 0;
  mibOrdTblSet(mib->ordTable, MIB_RADIO_OWNERSHIP, 1);
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS prvMsysWakeME(MsysService* s, Alon* alon, UCHAR* owned) {
  if (!s || !alon || !owned) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  if (*owned) return NDIS_STATUS_SUCCESS;
  alonExSetRegBits(alon, hwreg::kHwConfig, ENGINE_WAKE_BIT);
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

void prvMsysRestoreEngineInterrupt(Alon* alon) {
  if (!alon) {
    BREADCRUMB();
    return;
  }
  alonExIsrEnable(alon);
  alonExDirectWriteRegEx(alon, hwreg::kMeIntCtl, kMeInterruptOn);
}

NDIS_STATUS prvMsysWakeUpOwnership(MsysService* s, FlowContext* flow, UCHAR* owned) {
  *owned = 0;
  if (prvMsysAcquireOwnership(s, owned) != NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  if (*owned) return NDIS_STATUS_SUCCESS;
  // The engine link wakes the engine and answers 0 in the word once it has let go.
  auto* request = static_cast<OidEventRequest*>(cfAllocate(flow, kOidEventRequestLength));
  auto* answer = static_cast<ULONG*>(cfAllocate(flow, sizeof(ULONG)));
  if (!request || !answer) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  request->buffer = answer;
  request->bufferLength = sizeof(ULONG);
  if (fpStartFlowWithEvent(s->head.fp, MMAC_EV_HAP_WAKE_ME, 0, request, kOidEventRequestLength) !=
      NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  if (*answer != 0) return NDIS_STATUS_SUCCESS;
  if (prvMsysAcquireOwnership(s, owned) != NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS msysHandleEvChangeOwnership(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  MsysService* s = msysOf(service);
  const auto* r = (event->data && event->length >= sizeof(OidEventRequest))
                      ? static_cast<const OidEventRequest*>(event->data)
                      : nullptr;
  ULONG value = 0;
  if (!r || !firstWord(r->buffer, r->bufferLength, &value)) {
    BREADCRUMB();
    return NDIS_STATUS_INVALID_DATA;
  }
  if (r->bytesWritten) *r->bytesWritten = sizeof(ULONG);
  UCHAR owned = 0;
  switch (value) {
    case kMsysOwnershipReinitialise:
    case kMsysOwnershipResume:
      if (prvMsysAcquireOwnership(s, &owned) != NDIS_STATUS_SUCCESS) {
        BREADCRUMB();
        return STATUS_UNSUCCESSFUL;
      }
      if (!owned) return kNdisStatus(MMAC_STATUS_OWNERSHIP_NOT_ACQUIRED);
      if (value == kMsysOwnershipResume) return prvMsysResumeWithNic(s, flow);
      // Every service initialises again and the start-up chain runs from its start; its
      // result is not the request's. A chain that fails (a NIC already running refuses
      // the start) would leave the service starting for good with nobody told: mark the
      // NIC in error so that the next hang check resets it.
      WriteLongRelease(&s->state, MSYS_STATE_STARTING);
      if (fpStartFlowWithEvent(s->head.fp, MMAC_EV_INIT, 1, nullptr, 0) != NDIS_STATUS_SUCCESS) {
        BREADCRUMB();
        Mib* mib = msysMib(s);
        if (mib) mibOrdTblInterlockedBitSet(mib->ordTable, MIB_NIC_ERROR_STATUS, kNicErrorMicrocode);
      }
      return NDIS_STATUS_SUCCESS;
    case kMsysOwnershipRegain: {
      auto* word = static_cast<ULONG*>(cfAllocate(flow, sizeof(ULONG)));
      if (!word) {
        BREADCRUMB();
        return STATUS_UNSUCCESSFUL;
      }
      *word = kMsysOwnershipRegain;
      if (cfCreateAndPostEvent(flow, MMAC_EV_REGAIN_OWNERSHIP, 0, word, sizeof(ULONG)) != NDIS_STATUS_SUCCESS) {
        BREADCRUMB();
        return STATUS_UNSUCCESSFUL;
      }
      return NDIS_STATUS_SUCCESS;
    }
    case kMsysOwnershipRestoreInterrupt:
      prvMsysRestoreEngineInterrupt(msysAlon(s));
      return NDIS_STATUS_SUCCESS;
    default:
      return NDIS_STATUS_SUCCESS;
  }
}

NDIS_STATUS msysHandleEvMeAlive(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  msysOf(service)->engineAlive = 1;
  return NDIS_STATUS_SUCCESS;
}

// Posted by a change of ownership (data: the u32 2, resume once owned) or raised by the
// upper MAC's command (data: its request, whose first word is the OID: only take the
// adapter back).
NDIS_STATUS msysHandleEvRegainOwnership(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  MsysService* s = msysOf(service);
  UCHAR owned = 0;
  if (prvMsysAcquireOwnership(s, &owned) != NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  if (!owned) return postDelayed(flow, MMAC_EV_REGAIN_OWNERSHIP, event->data, event->length);
  ULONG value = 0;
  if (firstWord(event->data, event->length, &value) && value == kMsysOwnershipRegain)
    return prvMsysResumeWithNic(s, flow);
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS msysHandleEvRestoreHapInta(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  Alon* alon = msysAlon(msysOf(service));
  ULONG value = 0;
  if (!alon || alonExDirectReadReg(alon, hwreg::kHwConfig, &value) != STATUS_SUCCESS) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  // The engine is ready for its interrupt only once it has taken the adapter over.
  if (!(value & ENGINE_STATUS_BIT)) return postDelayed(flow, MMAC_EV_RESTORE_HAP_INTA, nullptr, 0);
  prvMsysRestoreEngineInterrupt(alon);
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS prvMsysInitHandshakeAfterResumeNic(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  if (!event->data || event->length < sizeof(HapStartInfo)) {
    BREADCRUMB();
    return NDIS_STATUS_INVALID_DATA;
  }
  HapStartInfo info;
  std::memcpy(&info, event->data, sizeof(info));
  mmacAlMpIndicateStatus(service->fp, MMAC_STATUS_HAP_START, &info, sizeof(info));
  return NDIS_STATUS_SUCCESS;
}
