// The upper transmit service: the transmit gate and the link events (association,
// clear medium and flushes, access-point clients, suspend, quiet periods, reset, NIC
// set-up, halt).
#include "platform/kernel/kernel.h"
#include "win_driver/framework/mib.h"
#include "win_driver/framework/trace.h"
#include "win_driver/lower_mac/core/mmac_oids.h"
#include "win_driver/lower_mac/core/msys.h"
#include "win_driver/upper_mac/core/hmac_pt.h"
#include "win_driver/upper_mac/core/htx_internal.h"

namespace {

// Indexes into the MIB's registry integer table; htxHandleResetInit reads both watermarks through
// them.
constexpr ULONG kRegLowerWatermark = 19;
constexpr ULONG kRegUpperWatermark = 20;

// Scope guard for the service's spin lock. It guards the gate mode, the association flags and the
// flush state; commands to the lower MAC are issued after it has been released.
struct Lock {
  explicit Lock(HtxService* s) : s_(s) { KeAcquireSpinLock(&s_->lock, &s_->irql); }
  ~Lock() { KeReleaseSpinLock(&s_->lock, s_->irql); }
  HtxService* s_;
};

// The byte counts the lower MAC reports are dropped; callers get only the status.
NDIS_STATUS setDown(HtxService* s, ULONG command, PVOID buffer, ULONG length) {
  ULONG read = 0, needed = 0;
  return hmacAlPtSetInformation(s->head.fp, command, buffer, length, &read, &needed);
}

// Sends the flushes of `kinds` (the flush flag is already set); a failed command clears
// the flag again.
void sendFlush(HtxService* s, ULONG kinds) {
  // Must be called without the lock, because the failure path takes it.
  bool failed = false;
  if ((kinds & kHtxFlushStation) && setDown(s, MMAC_CMD_TX_FLUSH, nullptr, 0) != NDIS_STATUS_SUCCESS) failed = true;
  if ((kinds & kHtxFlushAccessPoint) && setDown(s, MMAC_CMD_PAN_TX_FLUSH, nullptr, 0) != NDIS_STATUS_SUCCESS)
    failed = true;
  // If the flag stayed set after a failed command, later clear-medium events would only add to
  // flushWaiting, waiting for a completion that may never come.
  if (failed) {
    BREADCRUMB();
    Lock lock(s);
    s->flushInProgress = 0;
  }
}

}  // namespace

NDIS_STATUS htxHandleAssocSuccess(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  HtxService* s = htxOf(service);
  Lock lock(s);
  s->stationAssociated = 1;
  // An SV filter that is on survives the association: only the station flag changes then, and a
  // suspended link stays suspended.
  if (s->txMode != TX_MODE_SV_FILTER) {
    s->txMode = TX_MODE_OPEN;
    s->linkSuspended = 0;
  }
  return NDIS_STATUS_SUCCESS;
}

// Drops the association flags the event names, closes the gate when no link is left, and flushes
// the matching frames. Only one flush round runs at a time; htxHandleFlushComplete starts the
// next.
NDIS_STATUS htxHandleClearMedium(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  HtxService* s = htxOf(service);
  // Before the NIC is set up no flush is sent, so the completion is posted at once for whoever
  // waits for it. The flags and the gate are left alone.
  if (!hmacAlPtIsNicSetupComplete(s->head.fp)) {
    if (cfCreateAndPostEvent(flow, HMAC_EV_TX_FLUSH_COMPLETE, 0, nullptr, 0) != NDIS_STATUS_SUCCESS) BREADCRUMB();
    return NDIS_STATUS_SUCCESS;
  }
  ULONG kinds = 0;
  bool send = false;
  {
    Lock lock(s);
    switch (event->id) {
      case HMAC_EV_CLEAR_MEDIUM_HALT:
        s->stationAssociated = 0;
        s->panClientAssociated = 0;
        kinds = kHtxFlushStation | kHtxFlushAccessPoint;
        break;
      case HMAC_EV_CLEAR_MEDIUM:
        s->stationAssociated = 0;
        kinds = kHtxFlushStation;
        break;
      case HMAC_EV_PAN_CLEAR_MEDIUM:
        s->panClientAssociated = 0;
        kinds = kHtxFlushAccessPoint;
        break;
      default: BREADCRUMB(); return NDIS_STATUS_SUCCESS;
    }
    // The gate follows the flags at every clear medium, a flush running or not; a
    // flush asked for while one runs goes when that one completes.
    if (s->txMode != TX_MODE_SV_FILTER && !s->stationAssociated && !s->panClientAssociated)
      s->txMode = TX_MODE_CLOSED;
    // If a station flush is running when the access-point medium is cleared, kHtxFlushAccessPoint
    // is remembered here and sent when the running flush completes.
    if (s->flushInProgress) {
      s->flushWaiting |= kinds;
    } else {
      s->flushInProgress = 1;
      send = true;
    }
  }
  // Sent after the lock is released, since sendFlush may take the same lock and would otherwise
  // deadlock.
  if (send) sendFlush(s, kinds);
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS htxHandleFlushComplete(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  HtxService* s = htxOf(service);
  ULONG waiting;
  {
    Lock lock(s);
    waiting = s->flushWaiting;
    s->flushWaiting = 0;
    // The flag stays set when more kinds are waiting, so a clear-medium event arriving between
    // this lock and sendFlush queues its flush instead of starting a second one.
    s->flushInProgress = waiting ? 1 : 0;
  }
  if (waiting) sendFlush(s, waiting);
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS htxHandlePanClientAssociation(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  HtxService* s = htxOf(service);
  ULONG flag;
  {
    Lock lock(s);
    if (event->id == HMAC_EV_PAN_CLIENT_ASSOCIATION) {
      s->panClientAssociated = 1;
      // Opens the gate from any mode, the SV filter included, unlike a station association.
      s->txMode = TX_MODE_OPEN;
    } else if (event->id == HMAC_EV_PAN_CLIENT_DISASSOCIATION) {
      s->panClientAssociated = 0;
      // The gate closes only when the station has no link either; otherwise its traffic goes on.
      if (!s->stationAssociated) s->txMode = TX_MODE_CLOSED;
    } else {
      BREADCRUMB();
    }
    // Copied under the lock, so the command below sends a stable value instead of pointing at the
    // shared field.
    flag = s->panClientAssociated;
  }
  setDown(s, MMAC_CMD_PAN_CLIENT_ASSOCIATION, &flag, sizeof(flag));
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS htxHandleSuspendLink(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  if (!event->data || event->length < sizeof(ULONG)) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  ULONG value;
  RtlCopyMemory(&value, event->data, sizeof(value));
  HtxService* s = htxOf(service);
  Lock lock(s);
  // Any nonzero value suspends the link. A station association outside SV filter mode also lifts
  // the suspension.
  s->linkSuspended = value != 0;
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS htxHandleQuietModeEvent(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  if (!event->data || event->length < sizeof(ULONG)) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  HtxService* s = htxOf(service);
  ULONG state;
  RtlCopyMemory(&state, event->data, sizeof(state));
  // Stored without the lock, hence the interlocked write. The new state remains even if a command
  // below fails.
  InterlockedExchange(&s->quietState, static_cast<LONG>(state));
  // On entering the running state, queued station frames are flushed before the quiet command goes
  // down. A failed flush is only logged; the quiet command alone decides the result.
  if (state == kHtxQuietRunning && setDown(s, MMAC_CMD_TX_FLUSH, nullptr, 0) != NDIS_STATUS_SUCCESS) BREADCRUMB();
  if (setDown(s, MMAC_CMD_TX_QUIET, &state, sizeof(state)) != NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  return NDIS_STATUS_SUCCESS;
}

// Sets the gate and the watermarks for a reset according to the first word of the stored reset
// request. The MIB is read before the lock is taken, which keeps those lookups out of the spin
// lock.
NDIS_STATUS htxHandleResetInit(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  HtxService* s = htxOf(service);
  Mib* mib = s->head.fp->mib;
  ULONG request[3] = {};
  // An unreadable request counts as 0 and takes the default branch, which closes the gate.
  if (mib && mibOrdVarLenTblGetLocked(mib, MIB_SV_RESET_REQUEST, sizeof(request), request) != NDIS_STATUS_SUCCESS)
    request[0] = 0;
  const ULONG prioritySwitch = mib ? mibOrdTblGet(mib->ordTable, MIB_CONNECTION_PRIORITY_SWITCH) : 0;
  const ULONG lower = mib ? mibRegTblGet(mib->regIntTable, kRegLowerWatermark) : 0;
  const ULONG upper = mib ? mibRegTblGet(mib->regIntTable, kRegUpperWatermark) : 0;
  Lock lock(s);
  switch (request[0]) {
    // Request 1 keeps the current gate and watermarks through the reset.
    case 1: break;
    case 2:
      s->txMode = TX_MODE_CLOSED;
      s->lowerWatermark = lower;
      s->upperWatermark = upper;
      break;
    case 3:
      // With the priority switch at 1, request 3 acts like request 2; otherwise the SV filter
      // comes on, with watermarks at the largest ULONG, which no count can exceed.
      if (prioritySwitch == 1) {
        s->txMode = TX_MODE_CLOSED;
        s->lowerWatermark = lower;
        s->upperWatermark = upper;
      } else {
        s->txMode = TX_MODE_SV_FILTER;
        s->lowerWatermark = 0xFFFFFFFF;
        s->upperWatermark = 0xFFFFFFFF;
      }
      break;
    default:
      s->txMode = TX_MODE_CLOSED;
      s->lowerWatermark = 0;
      s->upperWatermark = 0;
      break;
  }
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS htxHandleResetComplete(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  if (cfCreateAndPostEvent(flow, HMAC_EV_SETUP_COMPLETE, 0, nullptr, 0) != NDIS_STATUS_SUCCESS) BREADCRUMB();
  return NDIS_STATUS_SUCCESS;
}

// Fetches the two addresses that htxHandleTxDataFrame uses as frame sources. A failed station
// query is only logged and keeps the old address, while a failed access-point query is returned to
// the caller.
NDIS_STATUS htxHandleNicSetupComplete(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  HtxService* s = htxOf(service);
  UCHAR address[6] = {};
  if (hmacAlPtQueryInformation(s->head.fp, OID_DOT11_CURRENT_ADDRESS, address, sizeof(address)) ==
      NDIS_STATUS_SUCCESS) {
    Lock lock(s);
    RtlCopyMemory(s->stationAddress, address, 6);
  } else {
    BREADCRUMB();
    BREADCRUMB();
  }
  UCHAR pan[6] = {};
  USHORT length = sizeof(pan);
  NDIS_STATUS status = hmacAlPtQueryOrdinal(s->head.fp, static_cast<USHORT>(MIB_VL_PAN_MAC_ADDRESS), pan, &length);
  // A reply of another length is treated as a failure, so a partial address is never stored.
  if (status == NDIS_STATUS_SUCCESS && length != sizeof(pan)) status = NDIS_STATUS_INVALID_LENGTH;
  if (status != NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    BREADCRUMB();
    return status;
  }
  Lock lock(s);
  RtlCopyMemory(s->apAddress, pan, 6);
  return NDIS_STATUS_SUCCESS;
}

// Packets in flight come back when the lower MAC halts, after this event; the service's
// DMA registration and list pool go only when the service is freed (htxRemoveService).
NDIS_STATUS htxHandleHalt(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  HtxService* s = htxOf(service);
  // NdisMSleep may be called only at PASSIVE_LEVEL, so at a higher IRQL the wait is skipped.
  if (KeGetCurrentIrql() != PASSIVE_LEVEL) return NDIS_STATUS_SUCCESS;
  // Waits up to 7 x 100 = 700 ms for driver-built frames to complete, then reports success even if
  // some are still out.
  for (int round = 0; round < 7; round++) {
    // Exchanging 0 for 0 leaves the counter unchanged and serves as an atomic read.
    if (InterlockedCompareExchange(&s->internalPackets, 0, 0) == 0) break;
    NdisMSleep(100);
  }
  return NDIS_STATUS_SUCCESS;
}
