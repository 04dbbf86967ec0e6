// The upper receive service: creation, the life-cycle handlers, the indication of data
// lists and the returns.
#include "platform/ndis/miniport.h"
#include "win_driver/framework/memory.h"
#include "win_driver/framework/trace.h"
#include "win_driver/lower_mac/core/mmac.h"
#include "win_driver/upper_mac/core/hmac_adl.h"
#include "win_driver/upper_mac/core/hmac.h"
#include "win_driver/upper_mac/core/hmac_pt.h"
#include "win_driver/upper_mac/core/hrx_internal.h"

namespace {

// Builds the receive service and runs it from events. hrxAddService makes the context and the list
// pool and subscribes only HMAC_EV_INIT; that event's handler takes over the MIB tables,
// subscribes the rest and sets running. Two counts follow the data: outstanding, for the whole
// service, rises before a list is indicated and is what cleanup waits on, while listsLent, kept
// per packet, tells when the packet may go back to the lower MAC. hrxRemoveService undoes the
// creation and also serves its last failure path.
constexpr char kName[] = "HmacRxService";
constexpr USHORT kLowerOrdPanMacAddress = 47;
constexpr ULONG kOidDot11CurrentAddress = 0x0D010702;
constexpr ULONG kCleanupRounds = 50;
constexpr ULONG kCleanupSleepUs = 10000;

NDIS_STATUS hrxHandleInitEvent(MacService*, FlowContext*, MacEvent*);
NDIS_STATUS hrxHandleHaltEvent(MacService*, FlowContext*, MacEvent*);
NDIS_STATUS hrxHandleCleanup(MacService*, FlowContext*, MacEvent*);
NDIS_STATUS hrxHandleReturnPacket(MacService*, FlowContext*, MacEvent*);
NDIS_STATUS hrxHandleResetComplete(MacService*, FlowContext*, MacEvent*);
NDIS_STATUS hrxHandleNicSetupComplete(MacService*, FlowContext*, MacEvent*);

struct Subscription {
  ULONG eventId;
  EventHandler handler;
};
// HMAC_EV_INIT is subscribed at creation.
const Subscription kSubscriptions[] = {
    {HMAC_EV_HALT, hrxHandleHaltEvent},
    {HMAC_EV_CLEANUP, hrxHandleCleanup},
    {HMAC_EV_RX_FRAME_ARRAY, hrxHandleNotifyRcvFrame},
    {HMAC_EV_RX_RETURN_PACKET, hrxHandleReturnPacket},
    {HMAC_EV_RX_DATA_INDICATE_INIT, hrxHandleDataIndicateInit},
    {HMAC_EV_RX_MGMT_INDICATE, hrxHandleMgmtIndicate},
    {HMAC_EV_RESET_COMPLETE, hrxHandleResetComplete},
    {HMAC_EV_RX_DATA_INDICATE_COMPLETE, hrxHandleDataIndicateComplete},
    {HMAC_EV_NIC_SETUP_COMPLETE, hrxHandleNicSetupComplete},
};

// Subscribes the events of kSubscriptions; NDIS_STATUS_FAILURE at the first refused.
NDIS_STATUS prvhRxRegisterToEvents(HrxService* s) {
  for (const Subscription& row : kSubscriptions) {
    if (emRegisterHandlerForEvent(s->head.fp->eventManager, row.eventId, s->head.serviceId, row.handler) !=
        NDIS_STATUS_SUCCESS) {
      BREADCRUMB();
      return NDIS_STATUS_FAILURE;
    }
  }
  return NDIS_STATUS_SUCCESS;
}

// Frees in the order of dependence: the kept lists came from the pool, and the pool's handle lives
// in the context. It does not look at outstanding; the wait for lists still lent is in
// hrxHandleCleanup.
NDIS_STATUS hrxRemoveService(MacService* service) {
  if (!service) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  HrxService* s = hrxOf(service);
  freeSpareLists(s);
  if (s->poolOwned && s->nblPool) OsPacketPoolFree(s->nblPool);
  OsFreeMemory(s);
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS hrxHandleInitEvent(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  HrxService* s = hrxOf(service);
  Mib* mib = s->head.fp->mib;
  // These three tables are required, and nothing in the context is changed without them. A missing
  // staTable only leaves a breadcrumb.
  if (!mib || !mib->regIntTable || !mib->varLenTable || !mib->ordTable) {
    BREADCRUMB();
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  s->mib = mib;
  s->head.regIntTable = mib->regIntTable;
  s->head.varLenTable = mib->varLenTable;
  s->head.ordTable = mib->ordTable;
  s->head.staTable = mib->staTable;
  if (!mib->staTable) BREADCRUMB();
  // Subscribing comes before running is set, so a refused event ends the start with running
  // untouched.
  if (prvhRxRegisterToEvents(s) != NDIS_STATUS_SUCCESS) return NDIS_STATUS_FAILURE;
  KeAcquireSpinLock(&s->lock, &s->irql);
  InterlockedExchange(reinterpret_cast<volatile LONG*>(&s->running), 1);
  KeReleaseSpinLock(&s->lock, s->irql);
  return NDIS_STATUS_SUCCESS;
}

// Clears running and nothing more: the subscriptions stay, and lists still lent are left for
// hrxHandleCleanup to wait for.
NDIS_STATUS hrxHandleHaltEvent(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  HrxService* s = hrxOf(service);
  KeAcquireSpinLock(&s->lock, &s->irql);
  InterlockedExchange(reinterpret_cast<volatile LONG*>(&s->running), 0);
  KeReleaseSpinLock(&s->lock, s->irql);
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS hrxHandleCleanup(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  HrxService* s = hrxOf(service);
  // Waits up to 50 rounds of 10000 microseconds, half a second in all, for the lent lists. The
  // compare-exchange of 0 with 0 is an atomic read that changes nothing.
  for (ULONG round = 0; round < kCleanupRounds && InterlockedCompareExchange(&s->outstanding, 0, 0) != 0; round++) {
    // NdisMSleep may be called only at PASSIVE_LEVEL, so above it the wait is given up.
    if (KeGetCurrentIrql() > PASSIVE_LEVEL) {
      BREADCRUMB();
      break;
    }
    NdisMSleep(kCleanupSleepUs);
  }
  // Lists still out after the wait leave a breadcrumb; the event succeeds either way.
  if (InterlockedCompareExchange(&s->outstanding, 0, 0) != 0) BREADCRUMB();
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS hrxHandleResetComplete(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  if (cfCreateAndPostEvent(flow, HMAC_EV_SETUP_COMPLETE, 0, nullptr, 0) != NDIS_STATUS_SUCCESS) BREADCRUMB();
  return NDIS_STATUS_SUCCESS;
}

// Fetches two addresses with different weight: without the first, apAddress keeps its old value
// and the handler goes on, while a failure to get the station's address is returned to the caller.
NDIS_STATUS hrxHandleNicSetupComplete(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  HrxService* s = hrxOf(service);
  UCHAR address[6] = {};
  USHORT length = sizeof(address);
  // length goes in as the room and comes back as the size, so an answer other than 6 bytes is
  // refused too.
  if (hmacAlPtQueryOrdinal(s->head.fp, kLowerOrdPanMacAddress, address, &length) == NDIS_STATUS_SUCCESS &&
      length == sizeof(address)) {
    RtlCopyMemory(s->apAddress, address, sizeof(address));
  } else {
    BREADCRUMB();
    BREADCRUMB();
  }
  FlowProcessor* lower = s->head.fp->adapter ? s->head.fp->adapter->lowerFp : nullptr;
  if (!lower) {
    BREADCRUMB();
    return NDIS_STATUS_FAILURE;
  }
  ULONG written = 0, needed = 0;
  UCHAR station[6] = {};
  const NDIS_STATUS status =
      mmacAlMpQueryInformation(lower, kOidDot11CurrentAddress, station, sizeof(station), &written, &needed);
  if (status != NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    BREADCRUMB();
    return status;
  }
  RtlCopyMemory(s->stationAddress, station, sizeof(station));
  return NDIS_STATUS_SUCCESS;
}

// A returned list is freed here; the packet goes back to the lower MAC with its last list
// when NDIS gave that list back.
NDIS_STATUS hrxHandleReturnPacket(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  HrxService* s = hrxOf(service);
  if (!event->data || event->length < sizeof(RxReturnRecord)) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  const RxReturnRecord* record = static_cast<const RxReturnRecord*>(event->data);
  MacPacket* packet = record->packet;
  auto* info = packet ? static_cast<RxPacketInfo*>(packet->info) : nullptr;
  if (!info) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  LONG left;
  // A record with a list hands it to hrxGiveList, with its block if the packet is an A-MSDU, and
  // takes one off listsLent. A record without a list only reads the count.
  if (record->nbl) {
    const bool subframe = (info->flags & kRxPktFlagAmsdu) != 0;
    const bool counted = !info->notCounted;
    hrxGiveList(s, record->nbl, subframe);
    // Read before the count falls: the last list's fall may hand the packet away.
    left = hrxTakeLent(info);
    // A packet marked notCounted leaves outstanding alone; a fall without a matching rise would
    // spoil the count that cleanup waits on.
    if (counted) InterlockedDecrement(&s->outstanding);
  } else {
    left = static_cast<LONG>(InterlockedCompareExchange(reinterpret_cast<volatile LONG*>(&info->listsLent), 0, 0));
  }
  // With three lists lent, the returns leave 2, 1 and 0, and only the one that sees 0 may pass the
  // packet on, provided its record also asks for it.
  if (left == 0 && record->giveBack == 1) hmacAlPtReturnPacket(s->head.fp, packet);
  return NDIS_STATUS_SUCCESS;
}

}  // namespace

// Takes one list off the packet's count and returns how many remain. The count never falls below
// zero here, so 0 means either that the last list was taken or that none was lent.
LONG hrxTakeLent(RxPacketInfo* info) {
  auto* count = reinterpret_cast<volatile LONG*>(&info->listsLent);
  for (;;) {
    const LONG old = ReadLongAcquire(count);
    if (old <= 0) return 0;
    // The exchange fails if another return changed the count meanwhile, and the loop reads again.
    // Of two callers that both saw 2, one gets 1 and the other 0, so the last list is recognised
    // once.
    if (InterlockedCompareExchange(count, old - 1, old) == old) return old - 1;
  }
}

// Must run before the list can come back: a return that finds the count at 0 takes the packet for
// finished.
void hrxAddLent(RxPacketInfo* info) { InterlockedIncrement(reinterpret_cast<volatile LONG*>(&info->listsLent)); }

// Posts a return event that carries no list, so hrxHandleReturnPacket reads listsLent without
// lowering it. The packet must not be null.
NDIS_STATUS prvhMacRxPostReturnPacketEvent(FlowContext* flow, MacPacket* packet, NDIS_STATUS status) {
  // Set before anything can fail, so the mark stands even when the event is not posted.
  if (packet->freeAtOnce) *packet->freeAtOnce = 1;
  auto* record = static_cast<RxReturnRecord*>(cfAllocate(flow, sizeof(RxReturnRecord)));
  if (!record) {
    BREADCRUMB();
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  *record = {packet, nullptr, static_cast<ULONG>(status), 0};
  if (cfCreateAndPostEvent(flow, HMAC_EV_RX_RETURN_PACKET, 0, record, sizeof(*record)) != NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  return NDIS_STATUS_SUCCESS;
}

// One data list that passed the management-engine link goes up.
NDIS_STATUS hrxHandleDataIndicateComplete(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  HrxService* s = hrxOf(service);
  // The event's data holds a pointer to the list, not the list itself.
  OsPacket* nbl = event->data && event->length >= sizeof(OsPacket*)
                             ? *static_cast<OsPacket**>(event->data)
                             : nullptr;
  if (!nbl) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  auto* packet = OsPacketGetMacPacket(nbl);
  // Counted before the indication, because the list may be returned before hrxIndicateList comes
  // back.
  const LONG now = InterlockedIncrement(&s->outstanding);
  // Adds the depth after this list, not 1: with three lists already out, the sum grows by 4.
  if (s->head.ordTable) mibOrdTblCounterUnlockedAdd(s->head.ordTable, MIB_RX_OUTSTANDING_SUM, now);
  const ULONG notKept = hrxIndicateList(s, nbl, packet);
  // Lists that were not kept are taken off again at once.
  if (notKept) InterlockedAdd(&s->outstanding, -static_cast<LONG>(notKept));
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS hrxAddService(FlowProcessor* fp, ULONG serviceId, MacService** out) {
  if (!fp || !out) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  // Zeroed memory matters: the counts, the kept lists, running and poolOwned all start from it.
  auto* s = static_cast<HrxService*>(OsAllocateZeroedMemory(sizeof(HrxService)));
  if (!s) {
    BREADCRUMB();
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  // Stops one byte short of the field, so the name stays terminated by the zeroed memory even if
  // it is cut.
  for (ULONG i = 0; i + 1 < sizeof(s->head.name) && kName[i]; i++) s->head.name[i] = kName[i];
  s->head.serviceId = serviceId;
  s->head.fp = fp;
  s->head.freeFn = hrxRemoveService;
  KeInitializeSpinLock(&s->lock);
  KeInitializeSpinLock(&s->spareLock);
  s->ndisHandle = fpGetMiniportAdapterHandle(fp);
  s->nblPool = OsPacketPoolAllocate(s->ndisHandle, PoolTag("W3Rx"));
  if (!s->nblPool) {
    BREADCRUMB();
    // Only the context exists so far, so it is freed directly; once poolOwned is set,
    // hrxRemoveService does the undoing.
    OsFreeMemory(s);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  s->poolOwned = 1;
  // The other events wait for hrxHandleInitEvent, which needs the MIB tables first.
  if (emRegisterHandlerForEvent(fp->eventManager, HMAC_EV_INIT, serviceId, hrxHandleInitEvent) != NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    hrxRemoveService(&s->head);
    return NDIS_STATUS_FAILURE;
  }
  *out = &s->head;
  return NDIS_STATUS_SUCCESS;
}

// Atomic read of the lists still out; 0 for a null service.
LONG hrxOutstanding(MacService* service) {
  return service ? InterlockedCompareExchange(&hrxOf(service)->outstanding, 0, 0) : 0;
}
