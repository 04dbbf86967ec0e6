// The spectrum service's record, subscriptions, start-up and reset, and the shared
// trivial handlers of the lower MAC's services.
#include "win_driver/framework/trace.h"
#include "win_driver/lower_mac/core/mmac_internal.h"
#include "win_driver/lower_mac/core/msys.h"
#include "win_driver/lower_mac/core/mspctrm_internal.h"

namespace {

constexpr char kName[] = "MmacSpectrum";
// Delay in milliseconds that setup gives the close-channel event: 10 seconds.
constexpr ULONG kCloseChannelPeriodMs = 10000;
// When the registry's connection priority has this value, kBandsForPriority is written to the
// channel-table bands entry, both at initialization and after a rebuild reset.
constexpr ULONG kConnectionPriorityBandsOnly = 4;
constexpr ULONG kBandsForPriority = 48;
constexpr ULONG kResetKindRebuild = 3;

struct Subscription {
  ULONG eventId;
  EventHandler handler;
};

// Every event the service reacts to needs a row here. Two events share mSpctrmHandleSKU, which
// passes the event id on to the table fill. Suspend, reset-init and halt need no work and go to
// the handler that just succeeds.
const Subscription kSubscriptions[] = {
    {MMAC_EV_INIT, mSpctrmHandleEvtInitialize},
    {MMAC_EV_SETUP, mSpctrmHandleEvtSetup},
    {MMAC_EV_SUSPEND, mmacHandleEvIgnore},
    {MMAC_EV_RESET_INIT, mmacHandleEvIgnore},
    {MMAC_EV_HALT, mmacHandleEvIgnore},
    {MMAC_EV_RESUME, mmacHandleEvPostSetupComplete},
    {MMAC_EV_RESET_COMPLETE, mSpctrmHandleEvtResetComplete},
    {MMAC_EV_EEPROM_READY, mSpctrmHandleSKU},
    {MMAC_EV_SKU, mSpctrmHandleSKU},
    {MMAC_EV_SUPPORTED_CHANNELS, mSpctrmHandleEvtOidSupportedChannels},
    {MMAC_EV_DFS_CHANNEL, mSpctrmHandleEvtOidDfsChannel},
    {MMAC_EV_CLOSE_CHANNEL_TIMEOUT, mSpctrmHandleEvtCloseChanTimeout},
    {MMAC_EV_OID_SV_CHANNEL_TBL, mSpctrmHandleEvtSvChannelTbl},
    {MMAC_EV_OID_SV_RELOAD_CHANNELS, mSpctrmSvReloadChannels},
    {MMAC_EV_POWER_CONSTRAINTS, mSpctrmHandleEvtOidPowerConstraints},
    {MMAC_EV_OID_TX_POWER_CONTROL, mSpctrmHandleEvOidVokra},
    {MMAC_EV_SPECTRUM_SET_108, mSpctrmHandleEvtCountryIe},
    {MMAC_EV_SPECTRUM_SET_10B, mSpctrmHandleEvtSpectrumReset},
    {MMAC_EV_CHANNEL_SWITCH_NOTIFY, mSpctrmHandleEvtOidChanSwitchNotify},
    {MMAC_EV_OID_SV_POWER_TARGET_CONTROL, mSpctrmHandleEvtSvPowerTargetControl},
    {MMAC_EV_VORN_11D, mSpctrmHandleVorn11d},
    {MMAC_EV_HD_TX_POWER_CONSTRAINT, mSpctrmHandleEvtTxPowerHdConstraintChanged},
    {MMAC_EV_QUIET_IE, mSpctrmHandleEvtQuietIe},
    {MMAC_EV_CHANNEL_SWITCH, mSpctrmHandleEvtChannelSwitch},
    {MMAC_EV_NTF_CHANNEL_SWITCH, mSpctrmHandleEvtNtfyChanSwtch},
    {MMAC_EV_NTF_QUIET, mSpctrmHandleEvtNtfyQuiet},
    {MMAC_EV_RXON_CMD_FILL, mSpctrmHandleEvtRxOnCmdFill},
    {MMAC_EV_RXON_CMD_SENT, mSpctrmHandleEvtRxOnCmdSent},
};

// Subscribes every row of the table; stops at the first refusal.
NDIS_STATUS mSpctrmRegisterHandlers(FlowProcessor* fp, ULONG serviceId) {
  // Rows before a refused one stay registered; mSpctrmAddService then gives up the whole service.
  for (const Subscription& row : kSubscriptions) {
    const NDIS_STATUS status = emRegisterHandlerForEvent(fp->eventManager, row.eventId, serviceId, row.handler);
    if (status != NDIS_STATUS_SUCCESS) return status;
  }
  return NDIS_STATUS_SUCCESS;
}

// Also installed as the service's freeFn. It frees the pointer to the head, so the head has to
// stay the first member of SpectrumService for that to be the address that was allocated.
NDIS_STATUS mSpctrmRemoveService(MacService* service) {
  if (!service) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  OsFreeMemory(service);
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS postSetupComplete(FlowContext* flow) {
  return cfCreateAndPostEvent(flow, MMAC_EV_SETUP_COMPLETE, 0, nullptr, 0);
}

// The NIC start record the system service keeps: {kind, type, flag}.
bool readStartRecord(SpectrumService* s, MsysResetRequest* out) {
  SpctrmTableLock hold(s->mib, nullptr, s->varLenTable);
  const MibVarLenSlot* slot =
      s->varLenTable && MIB_VL_RESET_REQUEST <= s->varLenTable->highestSlot ? &s->varLenTable->slots[MIB_VL_RESET_REQUEST]
                                                                             : nullptr;
  const void* value = mibOrdVarLenTblGet(s->varLenTable, MIB_VL_RESET_REQUEST);
  // The slot's length is compared with the structure before the copy, so a shorter record is
  // refused and not read past its end.
  if (!hold.held() || !slot || !value || slot->length < sizeof(MsysResetRequest)) return false;
  std::memcpy(out, value, sizeof(*out));
  return true;
}

}  // namespace

namespace {
void* varLenOf(MibVarLenOrdinalTable* table, ULONG slot, ULONG length) {
  // The index is checked before the slot is read, and the length before the caller's cast, so a
  // non-null result covers at least the structure asked for. Callers hold the table lock while
  // they use the pointer.
  if (!table || slot > table->highestSlot || table->slots[slot].length < length) return nullptr;
  return mibOrdVarLenTblGet(table, slot);
}
}  // namespace

RxOnParams* prvmSpctrmRxonOf(MibVarLenOrdinalTable* table, ULONG slot) {
  return static_cast<RxOnParams*>(varLenOf(table, slot, sizeof(RxOnParams)));
}

const ParsedBeacon* prvmSpctrmActiveBeacon(MibVarLenOrdinalTable* table) {
  return static_cast<const ParsedBeacon*>(varLenOf(table, MIB_VL_ACTIVE_BEACON, sizeof(ParsedBeacon)));
}

// Returns the event's own data and no copy. Null stands for a missing event, missing data or data
// shorter than the request, so handlers need one test for all three.
OidEventRequest* prvmSpctrmRequestOf(MacEvent* event) {
  if (!event || !event->data || event->length < sizeof(OidEventRequest)) return nullptr;
  return static_cast<OidEventRequest*>(event->data);
}

// Takes the service lock itself, so a caller must not already hold it: kernel spin locks are not
// recursive. Initialization clears the same fields within its own hold for that reason.
void mSpctrmClearQuietState(SpectrumService* s) {
  SpctrmLock hold(s);
  RtlZeroMemory(&s->quiet, sizeof(s->quiet));
  s->switchInProgress = 0;
}

NDIS_STATUS mmacHandleEvIgnore(MacService* service, FlowContext* flow, MacEvent* event) {
  if (!service || !flow || !event) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  return NDIS_STATUS_SUCCESS;
}

// Unlike the two variants below, this one hands a failed post back to the caller.
NDIS_STATUS mmacHandleEvPostSetupComplete(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  const NDIS_STATUS status = postSetupComplete(flow);
  if (status != NDIS_STATUS_SUCCESS) BREADCRUMB();
  return status;
}

// A failed post is logged but reported as success. Missing arguments give STATUS_UNSUCCESSFUL here
// and WDRV_STATUS_BAD_ARGUMENT in the next variant.
NDIS_STATUS mUtilHandleEvPostSetupComplete(MacService* service, FlowContext* flow, MacEvent* event) {
  if (!service || !flow || !event) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  if (postSetupComplete(flow) != NDIS_STATUS_SUCCESS) BREADCRUMB();
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS utilHandleEvPostSetupComplete(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  if (postSetupComplete(flow) != NDIS_STATUS_SUCCESS) BREADCRUMB();
  return NDIS_STATUS_SUCCESS;
}

// Builds the service and hands it out through *out, which is written only on success. The MIB
// pointers stay null until the init event fills them in.
NDIS_STATUS mSpctrmAddService(FlowProcessor* fp, ULONG serviceId, MacService** out) {
  if (!fp || !out) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  auto* s = static_cast<SpectrumService*>(OsAllocateZeroedMemory(sizeof(SpectrumService)));
  if (!s) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  s->head.serviceId = serviceId;
  s->head.fp = fp;
  s->head.freeFn = mSpctrmRemoveService;
  // Stops the build if the name with its terminating zero outgrows the field, which the copy below
  // relies on.
  static_assert(sizeof(kName) <= sizeof(s->head.name));
  RtlCopyMemory(s->head.name, kName, sizeof(kName));
  s->powerConstraint = {0, 0, 0, 239, 0};
  // The memory is zeroed and a percentage of 0 would bring every computed limit to 0, so full
  // power has to be set explicitly.
  s->txPowerPercentage = 100;
  // The lock must be ready before the subscriptions are made, since the handlers take it.
  KeInitializeSpinLock(&s->lock);
  if (mSpctrmRegisterHandlers(fp, serviceId) != NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    // The container does not hold the service yet; subscriptions die with the manager.
    mSpctrmRemoveService(&s->head);
    return STATUS_UNSUCCESSFUL;
  }
  *out = &s->head;
  return NDIS_STATUS_SUCCESS;
}

// Connects the service to the MIB tables and caches two registry modes. The handlers use these
// pointers without checking them, so this event has to succeed before the others are of use.
// Constraint records and the current channel are left as they were.
NDIS_STATUS mSpctrmHandleEvtInitialize(MacService* service, FlowContext* flow, MacEvent* event) {
  if (!service || !flow || !event) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  SpectrumService* s = mspctrmOf(service);
  {
    SpctrmLock hold(s);
    RtlZeroMemory(&s->quiet, sizeof(s->quiet));
    s->switchInProgress = 0;
    s->txPowerControl = 0;
    s->txPowerPercentage = 100;
    s->hdActive = 0;
  }
  // Cleared before the checks, so a failed initialization leaves no pointers from an earlier one
  // behind.
  s->mib = nullptr;
  s->varLenTable = nullptr;
  s->chTable = nullptr;
  s->regIntTable = nullptr;
  s->regStrTable = nullptr;
  s->alon = nullptr;
  s->ordTable = nullptr;
  FlowProcessor* fp = service->fp;
  Mib* mib = fp ? fp->mib : nullptr;
  if (!mib || !mib->varLenTable || !mib->chTable || !mib->regIntTable || !mib->regStrTable || !mib->ordTable) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  s->mib = mib;
  s->varLenTable = mib->varLenTable;
  s->chTable = mib->chTable;
  s->regIntTable = mib->regIntTable;
  s->regStrTable = mib->regStrTable;
  s->ordTable = mib->ordTable;
  s->radarMode = mibRegTblGet(s->regIntTable, kMmacRegRadarMode);
  // Read once here; a later change of the registry value has no effect until the next init event.
  s->mode11d = mibRegTblGet(s->regIntTable, kMmacRegIeee11dMode);
  {
    SpctrmLock hold(s);
    // Replaces the 100 set above with the low 16 bits of the registry value.
    s->txPowerPercentage = static_cast<SHORT>(mibRegTblGet(s->regIntTable, kMmacRegIbssTxPower) & 0xFFFF);
  }
  s->alon = fp->alon;
  if (!s->alon) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  if (mibRegTblGet(s->regIntTable, kMmacRegConnectionPriority) == kConnectionPriorityBandsOnly &&
      mibOrdTblSet(s->ordTable, MIB_CHANNEL_TABLE_BANDS, kBandsForPriority) != NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  // Prepares the timer of the event that setup posts with a delay.
  if (emInitializeTimerForEvent(fp->eventManager, MMAC_EV_CLOSE_CHANNEL_TIMEOUT) != NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  return NDIS_STATUS_SUCCESS;
}

// Setup completion is posted first and does not depend on the timer. A close-channel time of 0 in
// the registry means the delayed event is not posted at all.
NDIS_STATUS mSpctrmHandleEvtSetup(MacService* service, FlowContext* flow, MacEvent* event) {
  if (!service || !flow || !event) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  SpectrumService* s = mspctrmOf(service);
  if (postSetupComplete(flow) != NDIS_STATUS_SUCCESS) BREADCRUMB();
  if (mibRegTblGet(s->regIntTable, kMmacRegRadarCloseChanTime) == 0) return NDIS_STATUS_SUCCESS;
  if (cfCreateAndPostDelayedEvent(flow, MMAC_EV_CLOSE_CHANNEL_TIMEOUT, nullptr, 0, kCloseChannelPeriodMs, 1) !=
      NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  return NDIS_STATUS_SUCCESS;
}

// After a reset, drops the quiet and switch state, then uses the start record to decide how much
// to redo. With kind 3 and option 1 a SKU event is posted to refill the channel table; with kind 3
// and another option just the bands entry may be rewritten.
NDIS_STATUS mSpctrmHandleEvtResetComplete(MacService* service, FlowContext* flow, MacEvent* event) {
  if (!service || !flow || !event) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  SpectrumService* s = mspctrmOf(service);
  mSpctrmClearQuietState(s);
  // Zeroed, so when the record cannot be read the kind is 0, neither rebuild step runs and the
  // completion is still posted.
  MsysResetRequest start{};
  if (!readStartRecord(s, &start)) BREADCRUMB();
  if (start.kind == kResetKindRebuild && start.option == 1 &&
      cfCreateAndPostEvent(flow, MMAC_EV_SKU, 0, nullptr, 0) != NDIS_STATUS_SUCCESS)
    BREADCRUMB();
  if (mibRegTblGet(s->regIntTable, kMmacRegConnectionPriority) == kConnectionPriorityBandsOnly &&
      start.kind == kResetKindRebuild &&
      mibOrdTblSet(s->ordTable, MIB_CHANNEL_TABLE_BANDS, kBandsForPriority) != NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    // Leaves before the completion is posted, so a failed write of the bands entry also holds back
    // the setup-complete event.
    return STATUS_UNSUCCESSFUL;
  }
  if (postSetupComplete(flow) != NDIS_STATUS_SUCCESS) BREADCRUMB();
  return NDIS_STATUS_SUCCESS;
}

// Rebuilds what depends on the SKU, in order: the channel table, the ready status, the channel
// mask, then the RXON channel. A failed fill ends it before anything is indicated upward.
NDIS_STATUS mSpctrmHandleSKU(MacService* service, FlowContext* flow, MacEvent* event) {
  if (!service || !flow || !event) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  SpectrumService* s = mspctrmOf(service);
  NDIS_STATUS status = mSpctrmFillChanTable(service, event->id);
  if (status != NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    return status;
  }
  if (service->fp->adapter) mmacAlMpIndicateStatus(service->fp, MMAC_STATUS_PHY_READY, nullptr, 0);
  status = mSpctrmWriteChannelMask(service);
  if (status != NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    return status;
  }
  SpctrmTableLock hold(s->mib, nullptr, s->varLenTable);
  RxOnParams* rxon = hold.held() ? prvmSpctrmRxonOf(s->varLenTable, MIB_VL_RXON) : nullptr;
  if (!rxon) {
    BREADCRUMB();
    // The table and the mask are already done, so a missing RXON record is logged and does not
    // fail the event.
    return NDIS_STATUS_SUCCESS;
  }
  // Puts RXON on a starting channel that fits its band flag: 1 for 2.4 GHz, otherwise 36.
  rxon->channel = (rxon->flags & kRxOnFlagBand24) ? 1 : 36;
  return NDIS_STATUS_SUCCESS;
}
