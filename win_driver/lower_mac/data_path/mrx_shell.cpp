// The receive service's life cycle: the record made and freed, initialisation, set-up,
// addresses, reset and clean-up.
#include "win_driver/lower_mac/data_path/mrx_special.h"
#include "win_driver/lower_mac/data_path/mrx.h"
#include "win_driver/lower_mac/data_path/mrx_reorder.h"
#include "win_driver/lower_mac/data_path/mrx_service_internal.h"

#include "win_driver/framework/trace.h"
#include "win_driver/hardware/alon.h"
#include "win_driver/lower_mac/core/hmac_al_calls.h"
#include "win_driver/lower_mac/core/mcnct.h"
#include "win_driver/lower_mac/core/mmac.h"
#include "win_driver/lower_mac/core/mmac_internal.h"
#include "win_driver/lower_mac/core/msys.h"
#include "win_driver/lower_mac/aux/mutil.h"
#include "win_driver/hardware/mhiff_generic.h"

namespace {

// Builds, starts, refreshes and frees the record of the receive service. mrxAddService makes a
// zeroed record and registers one handler, for the init event; that handler takes the table
// pointers from the MIB and subscribes the others, so it has to succeed before set-up or reset can
// read addresses. Set-up and reset reread the addresses under the service lock, let the lock go,
// then send their commands and post the completion event.
constexpr char kName[] = "MmacRxService";
constexpr ULONG kRegPanEnabled = 172;
constexpr ULONG kRegPanForwardRxToTx = 173;

// Runs as the record's freeFn and as the undo step of mrxAddService, so it must cope with a record
// that has received nothing yet. The slots go first, while both caches still stand; the record
// goes last because slots, caches and kept buffers hang on it.
NDIS_STATUS mrxFreeService(MacService* service) {
  MrxService* s = mrxOf(service);
  for (MrxMsduSlot& slot : s->defaultPart.slots) prvmRxClearMsduDesc(s, &slot);
  mrxFreeSpecial(s);
  drainDescriptors(&s->freeMpdus, &s->spareMpdu);
  drainDescriptors(&s->freeMsdus, &s->spareMsdu);
  OsFreeMemory(s);
  return NDIS_STATUS_SUCCESS;
}

// Takes 0 or 1 from the registry table and answers fallback for anything else: a stored 2 gives 0
// for kRegPanEnabled and 1 for kRegPanForwardRxToTx.
ULONG regValue(MrxService* s, ULONG index, ULONG fallback) {
  const ULONG v = mibRegTblGet(s->head.regIntTable, index);
  return v == 0xFFFFFFFF || v > 1 ? fallback : v;
}

// The caller holds the service lock. An address that cannot be read leaves the previous one in
// place, since the read goes through a local buffer first.
void refreshAddresses(MrxService* s) {
  Mib* mib = s->head.mib;
  UCHAR own[6] = {};
  if (mibOrdVarLenTblGetLocked(mib, MIB_VL_MAC_ADDRESS, sizeof(own), own) == NDIS_STATUS_SUCCESS)
    RtlCopyMemory(s->ownAddress, own, 6);
  // The ordinal can only switch this on: a zero there keeps the value that init read from the
  // registry, or an earlier 1.
  s->panEnabled = mibOrdTblGet(s->head.ordTable, MIB_PAN_ENABLED) ? 1 : s->panEnabled;
  UCHAR pan[6] = {};
  if (s->panEnabled && mibOrdVarLenTblGetLocked(mib, MIB_VL_PAN_MAC_ADDRESS, sizeof(pan), pan) == NDIS_STATUS_SUCCESS)
    RtlCopyMemory(s->panAddress, pan, 6);
}
}  // namespace

NDIS_STATUS mrxHandleGetMacAddress(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  MrxService* s = mrxOf(service);
  ServiceLock lock(s);
  refreshAddresses(s);
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS mrxHandleSetupEvent(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  MrxService* s = mrxOf(service);
  {
    ServiceLock lock(s);
    refreshAddresses(s);
  }
  // A failed filter command leaves a breadcrumb and set-up still counts as done, so the completion
  // event is posted either way.
  if (mfilterUpdateRxOnCmd(s, s->appliedFilterBits, flow, 0) != NDIS_STATUS_SUCCESS) BREADCRUMB();
  s->setUp = 1;
  if (cfCreateAndPostEvent(flow, MMAC_EV_SETUP_COMPLETE, 0, nullptr, 0) != NDIS_STATUS_SUCCESS) BREADCRUMB();
  return NDIS_STATUS_SUCCESS;
}

// After a reset the agreements kept in the station records go back into the microcode.
NDIS_STATUS mrxHandleResetComplete(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  MrxService* s = mrxOf(service);
  {
    ServiceLock lock(s);
    refreshAddresses(s);
  }
  if (mrxBaRestore(s, flow) != NDIS_STATUS_SUCCESS) BREADCRUMB();
  // A reset reports with the same event as set-up, but leaves setUp as it is.
  if (cfCreateAndPostEvent(flow, MMAC_EV_SETUP_COMPLETE, 0, nullptr, 0) != NDIS_STATUS_SUCCESS) BREADCRUMB();
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS handleRxOnFill(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  MrxService* s = mrxOf(service);
  return mfilterUpdateRxOnCmd(s, s->appliedFilterBits, flow, 0);
}

namespace {

NDIS_STATUS mrxHandleInitEvent(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  MrxService* s = mrxOf(service);
  Mib* mib = s->head.fp->mib;
  // The four tables are checked here once; the copies made below are then used without further
  // null tests.
  if (!mib || !mib->regIntTable || !mib->staTable || !mib->ordTable || !mib->varLenTable) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  s->head.mib = mib;
  s->head.staTable = mib->staTable;
  s->head.ordTable = mib->ordTable;
  s->head.varLenTable = mib->varLenTable;
  s->head.regIntTable = mib->regIntTable;
  {
    ServiceLock lock(s);
    s->panEnabled = regValue(s, kRegPanEnabled, 0);
    s->panForwardRxToTx = regValue(s, kRegPanForwardRxToTx, 1);
    RtlZeroMemory(&s->lastPhy, sizeof(s->lastPhy));
    RtlZeroMemory(&s->stats, sizeof(s->stats));
    s->defaultPart.owner = s;
  }
  if (prvmRxRegisterToEvents(s) != NDIS_STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
  NDIS_STATUS status = mfilterInit(s);
  // Each step runs only if the one before succeeded, and the first failure is what the handler
  // returns.
  if (status == NDIS_STATUS_SUCCESS) status = mrxRegisterStatistics(s);
  if (status == NDIS_STATUS_SUCCESS) status = mrxBaRegister(s);
  s->setUp = 0;
  return status;
}

}  // namespace

NDIS_STATUS mrxAddService(FlowProcessor* fp, ULONG serviceId, MacService** out) {
  if (!fp || !out) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  // Zeroed memory lets mrxFreeService tell unset pointers from owned ones when the registration
  // below fails.
  auto* s = static_cast<MrxService*>(OsAllocateZeroedMemory(sizeof(MrxService)));
  if (!s) {
    BREADCRUMB();
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  s->head.serviceId = serviceId;
  s->head.fp = fp;
  s->head.freeFn = mrxFreeService;
  static_assert(sizeof(kName) <= sizeof(s->head.name));
  RtlCopyMemory(s->head.name, kName, sizeof(kName));
  KeInitializeSpinLock(&s->lock);
  InitializeSListHead(&s->freeMpdus);
  InitializeSListHead(&s->freeMsdus);
  OsInitLookasideList(kMrxBlockBytes, PoolTag("VokK"), 0);
  OsInitLookasideList(kMpduDescBytes, PoolTag("VokY"), 0);
  OsInitLookasideList(kMsduDescBytes, PoolTag("VokZ"), 0);
  // Comes last because mrxFreeService drains both lists and needs them initialised, and because
  // the init event can reach its handler from here on.
  if (emRegisterHandlerForEvent(fp->eventManager, MMAC_EV_INIT, serviceId, mrxHandleInitEvent) != NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    mrxFreeService(&s->head);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  *out = &s->head;
  return NDIS_STATUS_SUCCESS;
}
