// The adapter state machine and the handlers that act on it: pause, restart, send,
// return, check for hang, reset, PnP and shutdown.
#include <cstring>

#include "win_driver/framework/trace.h"
#include "win_driver/hardware/alon.h"
#include "win_driver/lower_mac/core/hmac_al_calls.h"
#include "win_driver/lower_mac/core/mmac.h"
#include "win_driver/miniport/ndis60/mp_internal.h"
#include "win_driver/upper_mac/core/hmac_adl.h"
#include "win_driver/upper_mac/core/hmac.h"

namespace {

bool allowed(ULONG from, ULONG to) {
  switch (to) {
    case MINIPORT_STATE_INITIALIZING:
      return from == 0 || from == MINIPORT_STATE_INITIALIZING;
    case MINIPORT_STATE_PAUSED:
      return from == MINIPORT_STATE_INITIALIZING || from == MINIPORT_STATE_RESTARTING ||
             from == MINIPORT_STATE_PAUSING;
    case MINIPORT_STATE_RESTARTING:
      return from == MINIPORT_STATE_PAUSED;
    case MINIPORT_STATE_RUNNING:
      return from == MINIPORT_STATE_RESTARTING;
    case MINIPORT_STATE_PAUSING:
      return from == MINIPORT_STATE_RUNNING;
    case MINIPORT_STATE_SHUT_DOWN:
      return from == MINIPORT_STATE_PAUSED || from == MINIPORT_STATE_RESTARTING || from == MINIPORT_STATE_RUNNING ||
             from == MINIPORT_STATE_PAUSING;
    default:
      return false;
  }
}

MiniportAdapterContext* contextOf(NDIS_HANDLE context) { return static_cast<MiniportAdapterContext*>(context); }

bool drained(FlowProcessor* upper) {
  return mpCounterGet(upper, MIB_SENDS_IN_PROGRESS) == 0 && mpCounterGet(upper, MIB_RX_INDICATIONS_OUTSTANDING) == 0;
}

void flushSends(MiniportAdapterContext* adapter) {
  ULONG read = 0, needed = 0;
  mmacAlMpSetInformation(adapter->lowerFp, MMAC_CMD_TX_FLUSH, nullptr, 0, &read, &needed);
}

}  // namespace

BOOLEAN MiniportChangeStateLocked(MiniportAdapterContext* adapter, ULONG next) {
  const ULONG current = adapter->state;
  if (current > MINIPORT_STATE_PAUSING) {
    BREADCRUMB();
    return FALSE;
  }
  if (!allowed(current, next)) {
    if (current != 0) BREADCRUMB();
    return FALSE;
  }
  adapter->state = next;
  return TRUE;
}

BOOLEAN MiniportChangeState(MiniportAdapterContext* adapter, ULONG next) {
  if (!adapter) {
    BREADCRUMB();
    return FALSE;
  }
  KIRQL irql;
  KeAcquireSpinLock(&adapter->lock, &irql);
  const BOOLEAN changed = MiniportChangeStateLocked(adapter, next);
  KeReleaseSpinLock(&adapter->lock, irql);
  return changed;
}

void mpCompletePauseIfDrained(MiniportAdapterContext* context) {
  MiniportAdapterContextNdis6* adapter = mpNdis6Context(context);
  if (!adapter || !adapter->pausePending || !drained(adapter->upperFp)) return;
  if (InterlockedCompareExchange(&adapter->pausePending, 0, 1) != 1) return;
  MiniportChangeState(adapter, MINIPORT_STATE_PAUSED);
  NdisMPauseComplete(adapter->adapterHandle);
}

NDIS_STATUS MiniportPause(NDIS_HANDLE context, NDIS_MINIPORT_PAUSE_PARAMETERS*) {
  MiniportAdapterContext* adapter = contextOf(context);
  if (!adapter) {
    BREADCRUMB();
    return NDIS_STATUS_SUCCESS;
  }
  KIRQL irql;
  KeAcquireSpinLock(&adapter->lock, &irql);
  if (adapter->state == MINIPORT_STATE_PAUSED) {
    KeReleaseSpinLock(&adapter->lock, irql);
    return NDIS_STATUS_SUCCESS;
  }
  MiniportChangeStateLocked(adapter, MINIPORT_STATE_PAUSING);
  for (ULONG pass = 0; pass < kMpPausePasses; pass++) {
    if (drained(adapter->upperFp)) {
      MiniportChangeStateLocked(adapter, MINIPORT_STATE_PAUSED);
      KeReleaseSpinLock(&adapter->lock, irql);
      return NDIS_STATUS_SUCCESS;
    }
    const bool sendsOut = mpCounterGet(adapter->upperFp, MIB_SENDS_IN_PROGRESS) != 0;
    // The flush runs without the lock: its completions may re-enter the send handler.
    KeReleaseSpinLock(&adapter->lock, irql);
    if (sendsOut) flushSends(adapter);
    NdisMSleep(kMpPausePassUs);
    KeAcquireSpinLock(&adapter->lock, &irql);
  }
  // Work is still outstanding: the pause completes when the last send or receive comes
  // back (mpCompletePauseIfDrained).
  BREADCRUMB();
  mibOrdTblUnlockedIncrement(adapter->upperFp->mib->ordTable, MIB_FORCED_PAUSE_COUNT, 1);
  InterlockedExchange(&mpNdis6Context(adapter)->pausePending, 1);
  KeReleaseSpinLock(&adapter->lock, irql);
  // A completion between the last pass and the flag may have found nothing to do.
  mpCompletePauseIfDrained(adapter);
  return NDIS_STATUS_PENDING;
}

NDIS_STATUS MiniportRestart(NDIS_HANDLE context, NDIS_MINIPORT_RESTART_PARAMETERS*) {
  MiniportAdapterContext* adapter = contextOf(context);
  if (!adapter) {
    BREADCRUMB();
    return NDIS_STATUS_SUCCESS;
  }
  MiniportChangeState(adapter, MINIPORT_STATE_RESTARTING);
  hmacAlMpRestart(adapter->upperFp);
  MiniportChangeState(adapter, MINIPORT_STATE_RUNNING);
  return NDIS_STATUS_SUCCESS;
}

void MiniportSendNetBufferList(NDIS_HANDLE context, NET_BUFFER_LIST* chain, NDIS_PORT_NUMBER, ULONG flags) {
  MiniportAdapterContext* adapter = contextOf(context);
  if (!adapter || !chain) {
    BREADCRUMB();
    BREADCRUMB();
    return;
  }
  SendNblList lists{};
  lists.first = chain;
  lists.sendCompleteFlags = (flags & NDIS_SEND_FLAGS_DISPATCH_LEVEL) ? NDIS_SEND_COMPLETE_FLAGS_DISPATCH_LEVEL : 0;
  for (NET_BUFFER_LIST* nbl = chain; nbl; nbl = NET_BUFFER_LIST_NEXT_NBL(nbl)) {
    NET_BUFFER_LIST_STATUS(nbl) = NDIS_STATUS_SUCCESS;
    lists.listCount++;
  }
  FlowProcessor* upper = adapter->upperFp;
  KIRQL irql;
  KeAcquireSpinLock(&adapter->lock, &irql);
  if (adapter->state != MINIPORT_STATE_RUNNING) {
    KeReleaseSpinLock(&adapter->lock, irql);
    // These lists were never counted in 59: complete them without touching it, after the
    // lock is released (a protocol may send again from its completion).
    NET_BUFFER_LIST* nbl = chain;
    while (nbl) {
      NET_BUFFER_LIST* next = NET_BUFFER_LIST_NEXT_NBL(nbl);
      NET_BUFFER_LIST_NEXT_NBL(nbl) = nullptr;
      NET_BUFFER_LIST_STATUS(nbl) = NDIS_STATUS_PAUSED;
      NdisMSendNetBufferListsComplete(adapter->adapterHandle, nbl, lists.sendCompleteFlags);
      nbl = next;
    }
    return;
  }
  mpCounterAdd(upper, MIB_SENDS_IN_PROGRESS, 1);
  KeReleaseSpinLock(&adapter->lock, irql);
  mpCounterAdd(upper, MIB_SENDS_IN_PROGRESS, static_cast<LONG>(lists.listCount));
  SendNblList copy = lists;
  hmacAlMpSendPackets(upper, &copy);
  mpCounterTakeOne(upper, MIB_SENDS_IN_PROGRESS);
  mpCompletePauseIfDrained(adapter);
}

void MiniportReturnNetBufferLists(NDIS_HANDLE context, NET_BUFFER_LIST* chain, ULONG) {
  MiniportAdapterContext* adapter = contextOf(context);
  if (!adapter || !chain) return;
  FlowProcessor* upper = adapter->upperFp;
  // NDIS may chain several lists; each carries its own packet.
  NET_BUFFER_LIST* nbl = chain;
  while (nbl) {
    NET_BUFFER_LIST* next = NET_BUFFER_LIST_NEXT_NBL(nbl);
    NET_BUFFER_LIST_NEXT_NBL(nbl) = nullptr;
    auto* packet = static_cast<MacPacket*>(nbl->MiniportReserved[0]);
    const LONG held =
        packet ? InterlockedCompareExchange(&packet->returnState, kRxReturnEarly, kRxReturnIndicating) : -1;
    switch (held) {
      case kRxReturnHeldByNdis:
      case kRxReturnLater:
        hmacAlMpReturnPacket(upper, packet, nbl);
        mpCounterTakeOne(upper, MIB_RX_INDICATIONS_OUTSTANDING);
        break;
      case kRxReturnIndicating:  // now 2: the indicating side frees the list
        mpCounterTakeOne(upper, MIB_RX_INDICATIONS_OUTSTANDING);
        break;
      default:
        // Not a list this return accounts for: taking it off the outstanding count would
        // end a pending pause while NDIS still holds another list.
        BREADCRUMB();
        BREADCRUMB();
        mpCounterAdd(upper, MIB_UNEXPECTED_RETURN_COUNT, 1);
        break;
    }
    nbl = next;
  }
  mpCompletePauseIfDrained(adapter);
}

BOOLEAN MiniportCheckForHangEx(NDIS_HANDLE context) {
  MiniportAdapterContext* adapter = contextOf(context);
  if (!adapter) return TRUE;
  const BOOLEAN upperHung = hmacAlMpCheckForHang(adapter->upperFp);
  const BOOLEAN lowerHung = mmacAlMpCheckForHang(adapter->lowerFp);
  if (g_mpSwitches.dbgFlags & kMpDbgFlagsNoHangCheck) return FALSE;
  return upperHung || lowerHung;
}

NDIS_STATUS MiniportResetEx(NDIS_HANDLE context, BOOLEAN* addressingReset) {
  MiniportAdapterContext* adapter = contextOf(context);
  if (!adapter || !addressingReset) return STATUS_UNSUCCESSFUL;
  if (fpIsResetDisabled(adapter->upperFp)) return NDIS_STATUS_SUCCESS;
  *addressingReset = TRUE;
  const NDIS_STATUS status = hmacAlMpReset(adapter->upperFp);
  if (status != NDIS_STATUS_SUCCESS) return status;
  // The upper MAC's reset runs and owns NDIS's completion: a lower MAC that refuses it at
  // once ends it there with the failure, as one that fails later would.
  const NDIS_STATUS lower = mmacAlMpReset(adapter->lowerFp);
  if (lower != NDIS_STATUS_SUCCESS) hmacAlPtResetComplete(adapter->upperFp, lower);
  return NDIS_STATUS_PENDING;
}

void MiniportDevicePnPEventNotify(NDIS_HANDLE context, NET_DEVICE_PNP_EVENT* event) {
  // The power profile (a u32 power source) goes to the lower MAC's power service. After a
  // surprise removal the hardware layer leaves the gone device alone and gives back what
  // its queues hold, so that the pause and halt that follow find every send completed.
  // Every other event is ignored.
  MiniportAdapterContext* adapter = contextOf(context);
  if (adapter && event && event->DevicePnPEvent == NdisDevicePnPEventSurpriseRemoved) {
    if (adapter->alon) alonSetDeviceRemoved(adapter->alon);
    return;
  }
  if (!adapter || !event || event->DevicePnPEvent != NdisDevicePnPEventPowerProfileChanged ||
      event->InformationBufferLength != 4 || !event->InformationBuffer || !adapter->lowerFp)
    return;
  ULONG source;
  memcpy(&source, event->InformationBuffer, sizeof(source));
  fpStartFlowWithEvent(adapter->lowerFp, MMAC_EV_WIN_POWER_SOURCE, 0, &source, sizeof(source));
}

void MiniportShutdownEx(NDIS_HANDLE context, NDIS_SHUTDOWN_ACTION action) {
  MiniportAdapterContext* adapter = contextOf(context);
  if (!adapter) {
    BREADCRUMB();
    return;
  }
  if (action == NdisShutdownBugCheck) {
    // HIGH_LEVEL, every other processor stopped: no flow (it takes locks), no adapter
    // lock; the hardware layer stops the device by its registers alone.
    if (adapter->alon) alonShutdown(adapter->alon);
    MiniportChangeStateLocked(adapter, MINIPORT_STATE_SHUT_DOWN);
    return;
  }
  mmacAlMpShutdown(adapter->lowerFp);
  if (adapter->alon) alonShutdown(adapter->alon);
  MiniportChangeState(adapter, MINIPORT_STATE_SHUT_DOWN);
}
