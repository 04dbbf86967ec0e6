// The wake-on-WLAN service: the host's wake-up flags and whether a power-down arms
// wake-on-WLAN. Patterns and the suspend configuration are not kept yet.
#include "win_driver/lower_mac/aux/wowlan.h"

#include "platform/kernel/kernel.h"
#include "win_driver/framework/framework_internal.h"
#include "win_driver/framework/mib.h"
#include "win_driver/framework/trace.h"
#include "win_driver/lower_mac/aux/wowlan_internal.h"
#include "win_driver/lower_mac/core/mmac.h"
#include "win_driver/lower_mac/core/mmac_events.h"
#include "win_driver/lower_mac/core/mmac_ordinals.h"

namespace {

// Byte offsets into the RXON record that prvmWowlanIsConnected reads, with the values it looks for
// there: byte 24 must equal 3 and byte 36 must have bit 0x20 set.
constexpr ULONG kRxOnDeviceModeByte = 24;
constexpr UCHAR kRxOnDeviceModeStation = 3;
constexpr ULONG kRxOnFilterByte = 36;
constexpr UCHAR kRxOnFilterAssociated = 0x20;
constexpr ULONG kWowActiveAnswerBytes = 8;

// Valid only while head stays the first member of WowlanService, so that both pointers have the
// same address.
WowlanService* wowOf(MacService* service) { return reinterpret_cast<WowlanService*>(service); }

bool isQuery(USHORT kind) { return kind == kOidKindPrivateQuery || kind == kOidKindPublicQuery; }
bool isSet(USHORT kind) { return kind == kOidKindPrivateSet || kind == kOidKindPublicSet; }

// The request of an OID handler's own event; null with `status` set otherwise.
OidEventRequest* requestOf(MacService* service, FlowContext* flow, MacEvent* event, ULONG id, NDIS_STATUS* status) {
  // The length is a minimum: a longer event passes, and only its leading OidEventRequest is used.
  if (!service || !flow || !event || !event->data || event->length < sizeof(OidEventRequest)) {
    BREADCRUMB();
    *status = WDRV_STATUS_BAD_ARGUMENT;
    return nullptr;
  }
  if (event->id != id) {
    BREADCRUMB();
    *status = STATUS_UNSUCCESSFUL;
    return nullptr;
  }
  return static_cast<OidEventRequest*>(event->data);
}

// Holds the spin lock for the enclosing scope. Acquiring raises the processor to DISPATCH_LEVEL
// and the destructor restores the saved level, so the guarded blocks stay short and must not wait
// or touch pageable memory.
struct SpinGuard {
  explicit SpinGuard(KSPIN_LOCK* l) : lock(l) { KeAcquireSpinLock(lock, &irql); }
  ~SpinGuard() { KeReleaseSpinLock(lock, irql); }
  KSPIN_LOCK* lock;
  KIRQL irql{};
};

// Installed as the service's freeFn and also called when mWowlanAddService fails. Freeing the head
// releases the whole WowlanService, because the head lies at the start of the allocation.
NDIS_STATUS freeService(MacService* service) {
  if (!service) return STATUS_UNSUCCESSFUL;
  OsFreeMemory(service);
  return NDIS_STATUS_SUCCESS;
}

struct Subscription {
  ULONG eventId;
  EventHandler handler;
};
// Subscribed in this order by mWowlanInit. Setup, reset complete and resume share one handler
// because each needs just the same completion event.
constexpr Subscription kSubscriptions[] = {
    {MMAC_EV_SETUP, mWowlanHandleEvSetup},
    {MMAC_EV_RESET_COMPLETE, mWowlanHandleEvSetup},
    {MMAC_EV_RESUME, mWowlanHandleEvSetup},
    {MMAC_EV_HALT, mWowlanHandleEvHalt},
    {MMAC_EV_OID_PNP_ENABLE_WAKE_UP, mWowlanHandleEvEnableWakeUp},
    {MMAC_EV_WOW_ACTIVE, mWowlanHandleEvActive},
};

}  // namespace

// Runs on MMAC_EV_INIT, the one event subscribed at creation. It takes the two registry settings
// into the service once, so the later handlers never go back to the registry table, then
// subscribes the rest.
NDIS_STATUS mWowlanInit(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  WowlanService* s = wowOf(service);
  Mib* mib = flow->fp ? flow->fp->mib : nullptr;
  if (!mib || !mib->regIntTable || !mib->ordTable) return BREADCRUMB(), WDRV_STATUS_BAD_ARGUMENT;
  s->wowEnabled = mibRegTblGet(mib->regIntTable, kMmacRegWowEnable) == 0 ? 0 : 1;
  s->maxDelayMs = mibRegTblGet(mib->regIntTable, kMmacRegWowEnableMaxDelay);
  // A failure here leaves only a breadcrumb; initialisation goes on.
  if (mibOrdTblSet(mib->ordTable, MIB_POWER_CONSTRAINT, 0) != NDIS_STATUS_SUCCESS) BREADCRUMB();
  for (const Subscription& sub : kSubscriptions) {
    if (emRegisterHandlerForEvent(flow->fp->eventManager, sub.eventId, service->serviceId, sub.handler) !=
        NDIS_STATUS_SUCCESS)
      return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  }
  return NDIS_STATUS_SUCCESS;
}

// There is no hardware or state to prepare, so the handler reports completion at once. The wake-up
// flags survive a reset or resume.
NDIS_STATUS mWowlanHandleEvSetup(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  if (cfCreateAndPostEvent(flow, MMAC_EV_SETUP_COMPLETE, 0, nullptr, 0) != NDIS_STATUS_SUCCESS)
    return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS mWowlanHandleEvHalt(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  return NDIS_STATUS_SUCCESS;
}

// Serves both directions of the OID. A query accepts any buffer of at least four bytes, while a
// set demands exactly four.
NDIS_STATUS mWowlanHandleEvEnableWakeUp(MacService* service, FlowContext* flow, MacEvent* event) {
  NDIS_STATUS status = NDIS_STATUS_SUCCESS;
  OidEventRequest* r = requestOf(service, flow, event, MMAC_EV_OID_PNP_ENABLE_WAKE_UP, &status);
  if (!r) return status;
  WowlanService* s = wowOf(service);
  if (isQuery(r->kind)) {
    if (!r->buffer || !r->bytesWritten || !r->bytesNeeded) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
    if (r->bufferLength < sizeof(ULONG)) {
      *r->bytesNeeded = sizeof(ULONG);
      return NDIS_STATUS_INVALID_LENGTH;
    }
    ULONG flags;
    {
      // Only the copy to a local is made under the lock; the caller's buffer is written after it
      // is released.
      SpinGuard guard(&s->lock);
      flags = s->wakeUpFlags;
    }
    RtlCopyMemory(r->buffer, &flags, sizeof(flags));
    *r->bytesWritten = sizeof(ULONG);
    return NDIS_STATUS_SUCCESS;
  }
  if (!isSet(r->kind)) return NDIS_STATUS_INVALID_OID;
  if (!r->buffer || r->bufferLength != sizeof(ULONG)) {
    if (r->bytesNeeded) *r->bytesNeeded = sizeof(ULONG);
    return NDIS_STATUS_INVALID_LENGTH;
  }
  ULONG flags;
  RtlCopyMemory(&flags, r->buffer, sizeof(flags));
  // Interrupt time counts from boot and ignores changes of the wall clock, so the age worked out
  // in mWowlanHandleEvActive cannot be skewed by a clock adjustment.
  const ULONGLONG now = KeQueryInterruptTime();
  {
    SpinGuard guard(&s->lock);
    // Flags and time change together, so a reader never pairs new flags with an old time. For
    // example, 0x7 from the host is stored as 0x3, and a later query returns 0x3.
    s->wakeUpFlags = flags & ~kWowWakeOnLinkChange;
    s->wakeUpSetTime = now;
  }
  if (r->bytesWritten) *r->bytesWritten = sizeof(ULONG);
  return NDIS_STATUS_SUCCESS;
}

bool prvmWowlanIsConnected(WowlanService* s) {
  Mib* mib = s->head.fp ? s->head.fp->mib : nullptr;
  if (!mib || !mib->ordTable) return false;
  // Forty bytes, just enough to include the filter byte at offset 36.
  UCHAR rxOn[kRxOnFilterByte + 4];
  if (mibOrdVarLenTblGetLocked(mib, MIB_VL_RXON_SENT, sizeof(rxOn), rxOn) != NDIS_STATUS_SUCCESS) return false;
  ULONG busy = 0;
  // An unreadable busy value counts as not busy, whereas an unreadable RXON above counts as not
  // connected.
  if (mibOrdTblGet(mib->ordTable, MIB_NIC_BUSY, &busy) != NDIS_STATUS_SUCCESS) busy = 0;
  return (rxOn[kRxOnFilterByte] & kRxOnFilterAssociated) && rxOn[kRxOnDeviceModeByte] == kRxOnDeviceModeStation &&
         busy != 1;
}

NDIS_STATUS mWowlanHandleEvActive(MacService* service, FlowContext* flow, MacEvent* event) {
  NDIS_STATUS status = NDIS_STATUS_SUCCESS;
  OidEventRequest* r = requestOf(service, flow, event, MMAC_EV_WOW_ACTIVE, &status);
  if (!r) return status;
  if (!isQuery(r->kind)) return NDIS_STATUS_INVALID_OID;
  WowlanService* s = wowOf(service);
  // Read before the lock: it takes the MIB's own.
  const bool connected = prvmWowlanIsConnected(s);
  const ULONGLONG now = KeQueryInterruptTime();
  ULONG active = 0;
  {
    SpinGuard guard(&s->lock);
    // All three conditions must hold: the registry switch, at least one of the magic and pattern
    // flags, and the association.
    active = s->wowEnabled && (s->wakeUpFlags & (kWowWakeOnMagic | kWowWakeOnPattern)) && connected ? 1 : 0;
    // An enable older than the allowed delay is stale: disarmed.
    if (active && (now - s->wakeUpSetTime) / 10000 >= s->maxDelayMs) {
      // The age is in 100 ns units, and 10000 of them make one millisecond. With a limit of 5000
      // ms, an age of 50,000,000 units gives 5000 and is already stale. Clearing the flags makes
      // this last: later queries answer 0 until the host sets them again.
      active = 0;
      s->wakeUpFlags = 0;
    }
  }
  if (!r->buffer || r->bufferLength < kWowActiveAnswerBytes) {
    if (r->bytesNeeded) *r->bytesNeeded = kWowActiveAnswerBytes;
  } else {
    // Two ULONGs fill the eight-byte answer; the second is always zero.
    const ULONG answer[2] = {active, 0};
    RtlCopyMemory(r->buffer, answer, sizeof(answer));
  }
  if (r->bytesWritten) *r->bytesWritten = kWowActiveAnswerBytes;
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS mWowlanAddService(FlowProcessor* fp, ULONG serviceId, MacService** out) {
  if (!fp || !out) return BREADCRUMB(), WDRV_STATUS_BAD_ARGUMENT;
  WowlanService* s = nullptr;
  // Tries the allocation up to seven times, stopping at the first success. The zeroed memory means
  // no wake-up flag is set until the host sends one.
  for (int attempt = 0; attempt < 7 && !s; attempt++)
    s = static_cast<WowlanService*>(OsAllocateZeroedMemory(sizeof(WowlanService)));
  if (!s) return BREADCRUMB(), NDIS_STATUS_RESOURCES;
  static const char kName[] = "WoWLan";
  // The size includes the terminating null, so the copied name is always terminated.
  static_assert(sizeof(kName) <= sizeof(s->head.name));
  RtlCopyMemory(s->head.name, kName, sizeof(kName));
  s->head.serviceId = serviceId;
  s->head.fp = fp;
  s->head.freeFn = freeService;
  // The lock must be ready before the subscription below makes the service reachable by events.
  KeInitializeSpinLock(&s->lock);
  const NDIS_STATUS status = emRegisterHandlerForEvent(fp->eventManager, MMAC_EV_INIT, serviceId, mWowlanInit);
  if (status != NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    // The service is still owned here, so it is freed directly and the caller's out pointer stays
    // untouched.
    freeService(&s->head);
    return status;
  }
  *out = &s->head;
  return NDIS_STATUS_SUCCESS;
}
