// The system service's record, its subscriptions and its timers.
#include "win_driver/framework/mib.h"
#include "win_driver/framework/trace.h"
#include "win_driver/lower_mac/core/mmac.h"
#include "win_driver/lower_mac/core/msys_internal.h"

namespace {

constexpr char kName[] = "MMAC SYS SERVICE";

// One row ties an event to its handler; msysInit registers them all under the service's id.
struct Subscription {
  ULONG eventId;
  EventHandler handler;
};

// MMAC_EV_NIC_ALIVE has a single row although it arrives in two forms, as the microcode's
// notification and as the reset's time-out; the handler tells them apart by the event's data.
const Subscription kSubscriptions[] = {
    {MMAC_EV_INIT, msysHandleEvInit},
    {MMAC_EV_INIT_NIC, msysHandleEvInitNic},
    {MMAC_EV_EEPROM_READY_COMPLETED, msysHandleEvEEPROMReadyCompleted},
    {MMAC_EV_NIC_ALIVE, msysHandleEvNicAlive},
    {MMAC_EV_NIC_CALIBRATION_PRE, msysHandleEvNicCalibrationPre},
    {MMAC_EV_NIC_CALIBRATION_COMPLETE, msysHandleEvNicCalibrationComplete},
    {MMAC_EV_SETUP_COMPLETE, msysHandleEvSetupComplete},
    {MMAC_EV_NIC_ERROR, msysHandleEvNicError},
    {MMAC_EV_CHECK_FOR_HANG, msysHandleEvCheckForHang},
    {MMAC_EV_CHECK_STATUS, msysHandleEvCheckStatus},
    {MMAC_EV_RESET_REQUEST, msysHandleEvResetRequest},
    {MMAC_EV_HALT, msysHandleEvHalt},
    {MMAC_EV_HALT_NIC, msysHandleEvHaltNic},
    {MMAC_EV_RADIO_OFF, msysHandleEvRadioOff},
    {MMAC_EV_RADIO_ON, msysHandleEvRadioOn},
    {MMAC_EV_SUSPEND_REQUEST, msysHandleEvOidSuspendRequest},
    {MMAC_EV_SUSPEND_NIC, msysHandleEvSuspendNic},
    {MMAC_EV_RESUME_NIC, msysHandleEvResumeNic},
    {MMAC_EV_OID_PNP_SET_POWER, msysHandleEvOidPnP},
    {MMAC_EV_OID_DOT11_CURRENT_OPERATION_MODE, msysHandleEvCurrentOperationalModeEvent},
    {MMAC_EV_VOKRA_OID_341, msysHandleEvOidVokra},  // the statistics clearing of an adapter-statistics set
    {MMAC_EV_CHANGE_OWNERSHIP, msysHandleEvChangeOwnership},
    {MMAC_EV_ME_ALIVE, msysHandleEvMeAlive},
    {MMAC_EV_REGAIN_OWNERSHIP, msysHandleEvRegainOwnership},
    {MMAC_EV_RESTORE_HAP_INTA, msysHandleEvRestoreHapInta},
    {MMAC_EV_HANDSHAKE_AFTER_RESUME, prvMsysInitHandshakeAfterResumeNic},
};

// The events of the OIDs the service answers, in OID-table order.
const ULONG kGeneralOidEvents[] = {
    MMAC_EV_OID_GEN_HARDWARE_STATUS,       MMAC_EV_OID_GEN_MEDIA_SUPPORTED,      MMAC_EV_OID_GEN_MEDIA_IN_USE,
    MMAC_EV_OID_GEN_MAXIMUM_LOOKAHEAD,     MMAC_EV_OID_GEN_MAXIMUM_FRAME_SIZE,   MMAC_EV_OID_GEN_TRANSMIT_BUFFER_SPACE,
    MMAC_EV_OID_GEN_RECEIVE_BUFFER_SPACE,  MMAC_EV_OID_GEN_TRANSMIT_BLOCK_SIZE,  MMAC_EV_OID_GEN_RECEIVE_BLOCK_SIZE,
    MMAC_EV_OID_GEN_VENDOR_ID,             MMAC_EV_OID_GEN_VENDOR_DESCRIPTION,   MMAC_EV_OID_GEN_CURRENT_LOOKAHEAD,
    MMAC_EV_OID_GEN_DRIVER_VERSION,        MMAC_EV_OID_GEN_MAXIMUM_TOTAL_SIZE,   MMAC_EV_OID_GEN_MAC_OPTIONS,
    MMAC_EV_OID_GEN_MAXIMUM_SEND_PACKETS,  MMAC_EV_OID_GEN_VENDOR_DRIVER_VERSION, MMAC_EV_OID_GEN_PHYSICAL_MEDIUM,
    MMAC_EV_OID_GEN_RCV_ERROR,             MMAC_EV_OID_GEN_RCV_NO_BUFFER,        MMAC_EV_OID_GEN_STATISTICS};
// Answered by msysHandleEvOid8023, the address OIDs included.
const ULONG k8023OidEvents[] = {
    MMAC_EV_OID_DOT11_PERMANENT_ADDRESS,   MMAC_EV_OID_DOT11_CURRENT_ADDRESS,     MMAC_EV_OID_802_3_MAXIMUM_LIST_SIZE,
    MMAC_EV_OID_802_3_RCV_ERROR_ALIGNMENT, MMAC_EV_OID_802_3_XMIT_ONE_COLLISION,  MMAC_EV_OID_802_3_XMIT_MORE_COLLISIONS,
    MMAC_EV_OID_DOT11_CURRENT_ADDRESS_PAN, MMAC_EV_OID_DOT11_PERMANENT_ADDRESS_PAN};
// Answered by msysHandleEvOidVokra, which kSubscriptions also names for one event outside this
// list.
const ULONG kPrivateOidEvents[] = {
    MMAC_EV_OID_FIRMWARE_VERSION,          MMAC_EV_OID_DEVICE_INFORMATION,   MMAC_EV_OID_ADAPTER_CONFIGURATION,
    MMAC_EV_OID_ADAPTER_STATISTICS,        MMAC_EV_OID_ISV_PMODE_BAND_CHANNEL, MMAC_EV_OID_ISV_PMODE_ENABLE,
    MMAC_EV_OID_ISV_PMODE_DISABLE,         MMAC_EV_OID_ISV_CHANNEL_LIST,     MMAC_EV_OID_ISV_PMODE_BAND_CHANNEL_EX,
    MMAC_EV_OID_ISV_SNIFFER_STATE};

// Events the service posts delayed.
const ULONG kTimedEvents[] = {MMAC_EV_NIC_CALIBRATION_PRE, MMAC_EV_NIC_ALIVE, MMAC_EV_REGAIN_OWNERSHIP,
                              MMAC_EV_RESTORE_HAP_INTA};

// Receives the address of the head, not of the whole record. Freeing through it releases the full
// allocation only as long as head stays the first member of MsysService.
NDIS_STATUS msysFree(MacService* service) {
  if (!service) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  OsFreeMemory(service);
  return NDIS_STATUS_SUCCESS;
}

// Sets up timers, then handlers, then the registry values. It stops at the first failure without
// undoing what is already registered; the caller frees the record.
NDIS_STATUS msysInit(MsysService* s) {
  if (!s || !s->head.fp) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  FlowProcessor* fp = s->head.fp;
  s->engineAlive = 0;
  // Made ready before the first handler is registered, since handlers may run from then on.
  KeInitializeSpinLock(&s->lock);
  // An event needs its timer before it can be posted delayed, as the calibration step and the
  // reset's time-out are.
  for (ULONG eventId : kTimedEvents) {
    if (emInitializeTimerForEvent(fp->eventManager, eventId) != NDIS_STATUS_SUCCESS) {
      BREADCRUMB();
      return STATUS_UNSUCCESSFUL;
    }
  }
  for (const Subscription& row : kSubscriptions) {
    if (emRegisterHandlerForEvent(fp->eventManager, row.eventId, s->head.serviceId, row.handler) !=
        NDIS_STATUS_SUCCESS) {
      BREADCRUMB();
      return STATUS_UNSUCCESSFUL;
    }
  }
  // The counts come from sizeof, so an event added to one of the lists is registered without
  // further changes. Each group shares one handler, which has to tell the OIDs apart itself.
  const struct {
    const ULONG* events;
    ULONG count;
    EventHandler handler;
  } oidGroups[] = {
      {kGeneralOidEvents, sizeof(kGeneralOidEvents) / sizeof(ULONG), msysHandleEvOidGen},
      {k8023OidEvents, sizeof(k8023OidEvents) / sizeof(ULONG), msysHandleEvOid8023},
      {kPrivateOidEvents, sizeof(kPrivateOidEvents) / sizeof(ULONG), msysHandleEvOidVokra},
  };
  for (const auto& group : oidGroups) {
    for (ULONG i = 0; i < group.count; i++) {
      if (emRegisterHandlerForEvent(fp->eventManager, group.events[i], s->head.serviceId, group.handler) !=
          NDIS_STATUS_SUCCESS) {
        BREADCRUMB();
        return STATUS_UNSUCCESSFUL;
      }
    }
  }
  Mib* mib = fp->mib;
  // The handlers read settings through this table at run time, so the service does not start
  // without it.
  if (!mib || !mib->regIntTable) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  // The service uses the MIB's own table, which therefore has to stay valid as long as the
  // service.
  s->registryValues = mib->regIntTable;
  // First value of the switch. msysHandleEvInit and a stopping reset set it to 0, and
  // prvMsysResetRequest restores it from the registry.
  mibOrdTblSet(mib->ordTable, MIB_WATCHDOG_ENABLED, mibRegTblGet(mib->regIntTable, kMmacRegWatchDogEnabled));
  return NDIS_STATUS_SUCCESS;
}

}  // namespace

// Creates the service and hands it over through out, which is written only on success. From then
// on the receiver owns it and releases it through freeFn; on failure it is freed here.
NDIS_STATUS msysAddService(FlowProcessor* fp, ULONG serviceId, MacService** out) {
  if (!fp || !out) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  // Zeroed memory gives the counters and flags their start values, for example nicErrorCount,
  // which must be 0 for the first error to land in the first slot.
  auto* s = static_cast<MsysService*>(OsAllocateZeroedMemory(sizeof(MsysService)));
  if (!s) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  // The head is filled before msysInit, which needs the flow processor and the service id to
  // register the handlers.
  s->head.serviceId = serviceId;
  s->head.fp = fp;
  s->head.freeFn = msysFree;
  // The copy includes the terminating zero, 17 bytes in all; a longer name that no longer fits
  // stops the build.
  static_assert(sizeof(kName) <= sizeof(s->head.name));
  RtlCopyMemory(s->head.name, kName, sizeof(kName));
  if (msysInit(s) != NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    // The container does not hold the service yet; subscriptions die with the manager.
    msysFree(&s->head);
    return STATUS_UNSUCCESSFUL;
  }
  *out = &s->head;
  return NDIS_STATUS_SUCCESS;
}
