// The transmit service's record, initialisation and subscriptions, the transmit state and
// gates with their changes, the hardware-queue configuration per MAC type, the flush
// paths and the station-field dump.
#include "win_driver/framework/trace.h"
#include "win_driver/hardware/alon.h"
#include "win_driver/hardware/txq_queue.h"
#include "win_driver/lower_mac/core/hmac_al_calls.h"
#include "win_driver/lower_mac/core/mmac_internal.h"
#include "win_driver/lower_mac/core/mmac_ordinals.h"
#include "win_driver/lower_mac/core/msys.h"
#include "win_driver/lower_mac/data_path/mtx_internal.h"

namespace {

constexpr char kName[] = "MmacTxService";
constexpr ULONG kFragDescReserve = 32;

struct Subscription {
  ULONG eventId;
  EventHandler handler;
};

// INIT is left out because mtxAddService registers it, and UCODE_OK because prvmTxSubscribeEvents
// picks its handler by MAC type. Setup and resume share one handler, as do the two MPDU length
// events, so those handlers must suit both of their sources.
const Subscription kSubscriptions[] = {
    {MMAC_EV_SETUP, mtxHandleSetupEvent},
    {MMAC_EV_RESUME, mtxHandleSetupEvent},
    {MMAC_EV_RESET_INIT, mtxHandleResetInit},
    {MMAC_EV_RESET_COMPLETE, mtxHandleResetComplete},
    {MMAC_EV_RXON_CMD_SENT, mtxHandleRxonSent},
    {MMAC_EV_RADIO_OFF, mtxHandleRadioOffEvent},
    {MMAC_EV_RADIO_ON, mtxHandleRadioOnEvent},
    {MMAC_EV_TX_FLUSH, mtxHandleTxFlushOid},
    {MMAC_EV_PAN_TX_FLUSH, mtxHandlePanTxFlushOid},
    {MMAC_EV_OID_SV_STA_TBL_FLD_TX, mtxHandleSvOids},
    {MMAC_EV_OID_PNP_SET_POWER, mTxEvOidPnpSetPower},
    {MMAC_EV_OID_DOT11_AUTO_CONFIG_ENABLED, mDot11AutoConfigEnabled},
    {MMAC_EV_OID_DOT11_MPDU_MAX_LENGTH, mTxDot11MpduMaxLengthEvent},
    {MMAC_EV_MPDU_MAX_LENGTH_2, mTxDot11MpduMaxLengthEvent},
    {MMAC_EV_OID_DOT11_FRAGMENTATION_THRESHOLD, mTxDot11FragmentationThresholdEvent},
    {MMAC_EV_OID_DOT11_RTS_THRESHOLD, mTxDot11RtsThresholdEvent},
    {MMAC_EV_DROP_PACKET, mtxHandleDropPacket},
    {MMAC_EV_TX_PACKET_ARRAY, mtxHandlePacketArrayEvent},
    {MMAC_EV_TX_PACKET, mtxHandleTxPacket},
    {MMAC_EV_TX_MSDU_PARAMS, mtxHandleMsduParams},
    {MMAC_EV_FRAGMENTATION_THRESHOLD, mtxHandleFragmentationThreshold},
    {MMAC_EV_FRAGMENTATION_COMPLETE, mtxHandleCompleteFragmentationEvent},
    {MMAC_EV_TX_MPDU_PARAMS, mtxHandleMpduParams},
    {MMAC_EV_TX_COMPLETE, mtxHandleTxCompleteEvent},
    {MMAC_EV_INDICATE_SEND_COMPLETE, mtxHandleIndicateSendCompleteEvent},
    {MMAC_EV_FREE_FRAG_DESC, mtxHandleFreeMmacFragDescEvent},
    {MMAC_EV_DOT11_STATISTICS, mtxHandleDot11Statistics},
    {MMAC_EV_DOT11_STATISTICS_RESET, mtxHandleDot11StatisticsReset},
    {MMAC_EV_DOT11_ENUM_ASSOC_INFO, mtxHandleDot11EnumAssocInfo},
    {MMAC_EV_OID_GEN_STATISTICS, mtxHandleGenStatistics},
    {MMAC_EV_OID_CTS_TO_SELF, mtxHandleOidCtsToSelf},
    {MMAC_EV_TX_CTRL_FRAME_SEND, mtxHandleTxCtrlFrame},
    {MMAC_EV_SEND_BAR, mTxSendBar},
    {MMAC_EV_TX_QUEUES_STATS, mtxQueuesStats},
    {MMAC_EV_ATIM_TX_COMPLETE, mtxHandleAtimTxCompleteEvent},
    {MMAC_EV_NTF_WHO_IS_AWAKE, mtxWhoIsAwake},
    {MMAC_EV_PAN_CLIENT_ASSOCIATION, mTxPanClientAssociation},
    {MMAC_EV_SCHED_ACK_TX_PACKET, mtxHandleSchedAckTxPacket},
    {MMAC_EV_SCHED_ACK_TX_COMPLETE, mtxHandleSchedAckTxCompleteEvent},
};

// The queue order and FIFOs of each generation's configuration at microcode alive.
constexpr USHORT kTolvarQueues[4] = {1, 0, 2, 3};
// The index is the queue and the value its FIFO, so queue 6 goes to FIFO 2 together with queue 2,
// and queues 5 and 8 share FIFO 4. The elements must stay one byte wide, because
// mtxQueuesConfigCvx takes sizeof of the array as the number of queues.
constexpr UCHAR kCalvexFifos[9] = {0, 1, 2, 3, 0, 4, 2, 5, 4};

// Installed as the record's freeFn and also called directly by mtxAddService when registration
// fails, so it must cope with a record that has never seen the init event.
NDIS_STATUS mtxFreeService(MacService* service) {
  if (!service) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  OsFreeMemory(service);
  return NDIS_STATUS_SUCCESS;
}

// Shared tail of the setup and reset-complete handlers. Both call it after their lock scope has
// closed, so the event is not posted with the service spin lock held.
NDIS_STATUS postSetupComplete(FlowContext* flow) {
  if (cfCreateAndPostEvent(flow, MMAC_EV_SETUP_COMPLETE, 0, nullptr, 0) != NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  return NDIS_STATUS_SUCCESS;
}

// Needs macType, so the init handler has to read the MAC type before it calls this. The first
// refused registration ends the work with a failure.
NDIS_STATUS prvmTxSubscribeEvents(MtxService* s) {
  FlowProcessor* fp = s->head.fp;
  for (const Subscription& row : kSubscriptions) {
    if (emRegisterHandlerForEvent(fp->eventManager, row.eventId, s->head.serviceId, row.handler) !=
        NDIS_STATUS_SUCCESS) {
      BREADCRUMB();
      return STATUS_UNSUCCESSFUL;
    }
  }
  // MAC type 1 gets the four-queue configuration, and 2 and 3 the nine-queue one. Any other type
  // registers nothing for UCODE_OK and still counts as success.
  EventHandler queues = s->macType == 1 ? mtxQueuesConfigTlz
                        : (s->macType == 2 || s->macType == 3) ? mtxQueuesConfigCvx
                                                               : nullptr;
  if (queues &&
      emRegisterHandlerForEvent(fp->eventManager, MMAC_EV_UCODE_OK, s->head.serviceId, queues) != NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  return NDIS_STATUS_SUCCESS;
}

// Recomputes the state after a gate changed: associated while a gate is open.
void recomputeState(MtxService* s) { s->txState = (s->panGate || s->mainGate) ? TX_STATE_ASSOCIATED : TX_STATE_MGMT_ONLY; }

// One queue of the table. The first refusal stops the configuration.
NDIS_STATUS configureQueue(Alon* alon, USHORT queue, UCHAR fifo, UCHAR mode, const char* handler) {
  // Zero-initialised so that the members not set below reach the queue manager as 0.
  TxQueueConfig config{};
  config.fifo = fifo;
  config.schedulerMode = mode;
  config.active = 1;
  if (tfdQueueMgrConfig(alon->txQueueManager, queue, &config) != STATUS_SUCCESS) {
    // Two breadcrumbs: the first marks the refused queue configuration, the second names the
    // calling handler and so tells which MAC type's path was running.
    dbgLogBreadcrumb("alonQueueConfig", __LINE__);
    dbgLogBreadcrumb(handler, __LINE__);
    return STATUS_UNSUCCESSFUL;
  }
  return NDIS_STATUS_SUCCESS;
}

// Saves state and gates, flushes one interface with the state at 0, restores them.
NDIS_STATUS flushInterface(MacService* service, FlowContext* flow, MacEvent* event, ULONG interfaceNumber) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  MtxService* s = mtxOf(service);
  // Held from the save to the restore, so no other holder of the service lock can change the state
  // or the gates in between and have its change overwritten by the old values.
  MtxLock lock(s);
  const ULONG state = s->txState;
  const UCHAR pan = s->panGate, main = s->mainGate;
  // While the state is stopped, prvmTxFilterPackets answers true for every frame, so no frame
  // passes the filter in the middle of the flush.
  s->txState = TX_STATE_STOPPED;
  // A failed flush leaves a breadcrumb and no more. The saved state must come back either way, or
  // transmission would stay stopped after the request.
  if (prvmTxFlushQueues(s, flow, interfaceNumber) != NDIS_STATUS_SUCCESS) BREADCRUMB();
  s->txState = state;
  s->panGate = pan;
  s->mainGate = main;
  return NDIS_STATUS_SUCCESS;
}

}  // namespace

NDIS_STATUS mtxAddService(FlowProcessor* fp, ULONG serviceId, MacService** out) {
  if (!fp || !out) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  // Zeroed memory means null table pointers and closed gates until the init event fills the record
  // in.
  auto* s = static_cast<MtxService*>(OsAllocateZeroedMemory(sizeof(MtxService)));
  if (!s) {
    BREADCRUMB();
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  s->head.serviceId = serviceId;
  s->head.fp = fp;
  s->head.freeFn = mtxFreeService;
  static_assert(sizeof(kName) <= sizeof(s->head.name));
  RtlCopyMemory(s->head.name, kName, sizeof(kName));
  // Must come before the registration below, since the init handler takes this lock.
  KeInitializeSpinLock(&s->lock);
  // INIT is the one event registered here. The others wait for its handler, because the choice of
  // queue handler depends on a MAC type read from the MIB.
  if (emRegisterHandlerForEvent(fp->eventManager, MMAC_EV_INIT, serviceId, mtxHandleInitEvent) != NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    // The caller has not been given the pointer yet, as out is written on success alone, so the
    // record is freed here.
    mtxFreeService(&s->head);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  *out = &s->head;
  return NDIS_STATUS_SUCCESS;
}

// Returns true when the frame must be held back. A missing service and a stopped state hold back
// everything, management frames included.
bool prvmTxFilterPackets(const MtxService* s, USHORT frameControl, bool panPort) {
  if (!s) return true;
  // Bits 2 and 3 of the frame control are the 802.11 type, and 0 is management. A beacon, 0x0080,
  // gives 0; a data frame, 0x0008, gives 8; a block ack request, 0x0084, gives 4 and is therefore
  // treated like data.
  const bool management = (frameControl & 0x000C) == 0;
  // A single acquire read yields the state (low byte), the PAN gate (second byte) and the main
  // gate (third byte) from the same moment. Separate reads could pair a new state with an old
  // gate. The layout of the record must keep these byte positions.
  const ULONG word = ReadULongAcquire(&s->filterWord);
  switch (word & 0xFF) {
    case TX_STATE_ASSOCIATED:
      // Management passes whatever the gates say. With the PAN gate at 1 and the main gate at 0, a
      // data frame on the PAN port shifts by 8, finds 1 and passes, while one on the main port
      // shifts by 16, finds 0 and is held back.
      return !management && !((word >> (panPort ? 8 : 16)) & 0xFF);
    case TX_STATE_MGMT_ONLY:
      return !management;
    default:
      return true;
  }
}

// Completes the record that mtxAddService began. The order matters: the tables first, then the MAC
// type read from them, then the subscriptions that depend on it.
NDIS_STATUS mtxHandleInitEvent(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  MtxService* s = mtxOf(service);
  Mib* mib = s->head.fp->mib;
  // Every table is checked before the first pointer is stored, so a failure here leaves the record
  // without a partial set of tables.
  if (!mib || !mib->regIntTable || !mib->staTable || !mib->ordTable || !mib->varLenTable) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  s->mib = mib;
  s->regTable = mib->regIntTable;
  s->staTable = mib->staTable;
  s->ordTable = mib->ordTable;
  s->varLenTable = mib->varLenTable;
  s->macType = mibOrdTblGet(s->ordTable, MIB_MAC_TYPE);
  // The configured thresholds and protection mode are copied from the registry table to the
  // ordinals. Later readers and OID handlers work on the ordinals, such as MIB_PROTECTION_MODE in
  // mtxHandleOidCtsToSelf.
  mibOrdTblSet(s->ordTable, MIB_RTS_THRESHOLD, mibRegTblGet(s->regTable, kMmacRegRtsThreshold));
  mibOrdTblSet(s->ordTable, MIB_FRAGMENTATION_THRESHOLD, mibRegTblGet(s->regTable, kMmacRegFragmentationThreshold));
  mibOrdTblSet(s->ordTable, MIB_PROTECTION_MODE, mibRegTblGet(s->regTable, kMmacRegCtsToItself));
  for (ULONG ordinal : {MIB_TX_BAR_FAILED_COUNT, MIB_PAN_STA_AWAKE_MASK, MIB_PAN_PS_BUFFERED_MASK})
    mibOrdTblSet(s->ordTable, ordinal, 0);
  {
    MtxLock lock(s);
    // Nothing may be sent until the setup event moves the state to management only.
    s->txState = TX_STATE_STOPPED;
    RtlZeroMemory(&s->counters, sizeof(s->counters));
    s->lowPower = 0;
  }
  if (prvmTxSubscribeEvents(s) != NDIS_STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
  // Done last, so a failed subscription returns before the fragment descriptor list is created.
  OsInitLookasideList(kFragDescBlockBytes, kFragDescPoolTag, kFragDescReserve);
  return NDIS_STATUS_SUCCESS;
}

// Runs for setup and for resume. It opens the state for management frames but leaves the gates as
// they are, unlike mtxHandleResetComplete, which closes both.
NDIS_STATUS mtxHandleSetupEvent(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  MtxService* s = mtxOf(service);
  {
    MtxLock lock(s);
    s->txState = TX_STATE_MGMT_ONLY;
  }
  return postSetupComplete(flow);
}

NDIS_STATUS mtxHandleResetComplete(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  MtxService* s = mtxOf(service);
  {
    MtxLock lock(s);
    s->txState = TX_STATE_MGMT_ONLY;
    // After a reset the old association no longer counts, so data stays blocked until the gates
    // are opened again.
    s->panGate = s->mainGate = 0;
  }
  return postSetupComplete(flow);
}

// Same state and gates as after a reset, but without posting the setup-complete event.
NDIS_STATUS mtxHandleRadioOnEvent(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  MtxService* s = mtxOf(service);
  MtxLock lock(s);
  s->txState = TX_STATE_MGMT_ONLY;
  s->panGate = s->mainGate = 0;
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS mtxHandleRadioOffEvent(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  MtxService* s = mtxOf(service);
  MtxLock lock(s);
  // The state goes to stopped before the flush, so the filter already refuses new frames while the
  // queues are being emptied.
  s->txState = TX_STATE_STOPPED;
  s->panGate = s->mainGate = 0;
  // Passes 2 where the flushes for one interface pass 0 or 1. The radio is going off regardless,
  // so a failed flush is traced and not returned.
  if (prvmTxFlushQueues(s, flow, 2) != NDIS_STATUS_SUCCESS) BREADCRUMB();
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS mtxHandleResetInit(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  MtxService* s = mtxOf(service);
  MtxLock lock(s);
  // Transmission stops before the request is read, so it is stopped even when the read fails. In
  // that case the handler still reports success, without a flush.
  s->txState = TX_STATE_STOPPED;
  s->panGate = s->mainGate = 0;
  MsysResetRequest request{};
  if (mibOrdVarLenTblGetLocked(s->mib, MIB_VL_RESET_REQUEST, sizeof(request), &request) != NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    return NDIS_STATUS_SUCCESS;
  }
  // Reset types 2 and 3 empty the queues. For other types the packets stay queued while the state
  // is stopped.
  if ((request.resetType == 2 || request.resetType == 3) && prvmTxFlushQueues(s, flow, 2) != NDIS_STATUS_SUCCESS)
    BREADCRUMB();
  return NDIS_STATUS_SUCCESS;
}

// Follows the RXON that was sent: its filter flags decide whether the interface counts as
// associated, and its device type which gate is concerned.
NDIS_STATUS mtxHandleRxonSent(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  MtxService* s = mtxOf(service);
  RxOnParams rxOn{};
  if (mibOrdVarLenTblGetLocked(s->mib, MIB_VL_RXON_SENT, sizeof(rxOn), &rxOn) != NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  const bool pan = rxOn.deviceType == 7 || rxOn.deviceType == 8;
  MtxLock lock(s);
  // In the stopped state the RXON is ignored. Otherwise one sent during a reset or with the radio
  // off would let frames through again.
  if (s->txState != TX_STATE_ASSOCIATED && s->txState != TX_STATE_MGMT_ONLY) return NDIS_STATUS_SUCCESS;
  if (rxOn.filterFlags & 0x20) {
    s->txState = TX_STATE_ASSOCIATED;
    // For PAN device types the state alone changes here. If the PAN gate is still 0, management
    // frames pass on that port but data is held back.
    if (!pan) s->mainGate = 1;
    return NDIS_STATUS_SUCCESS;
  }
  if (pan)
    s->panGate = 0;
  else
    s->mainGate = 0;
  // If PAN closes while mainGate is 1, the state stays associated and the main port keeps sending.
  // If both gates are now 0, it falls back to management only.
  recomputeState(s);
  // Flushes just the interface whose association ended, 1 for PAN and 0 for main, so the other one
  // keeps its queued packets.
  if (prvmTxFlushQueues(s, flow, pan ? 1 : 0) != NDIS_STATUS_SUCCESS) BREADCRUMB();
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS mtxQueuesConfigTlz(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  Alon* alon = service->fp->alon;
  if (!alon || !alon->txQueueManager) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  // Each queue uses the FIFO of its own number, in the order 1, 0, 2, 3, with scheduler mode 0.
  for (USHORT queue : kTolvarQueues)
    if (configureQueue(alon, queue, static_cast<UCHAR>(queue), 0, __func__) != NDIS_STATUS_SUCCESS)
      return STATUS_UNSUCCESSFUL;
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS mtxQueuesConfigCvx(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  MtxService* s = mtxOf(service);
  Alon* alon = service->fp->alon;
  if (!alon || !alon->txQueueManager) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  // An unexpected MAC type is traced but does not stop the configuration.
  if (s->macType != 2 && s->macType != 3) BREADCRUMB();
  for (USHORT queue = 0; queue < sizeof(kCalvexFifos); queue++)
    if (configureQueue(alon, queue, kCalvexFifos[queue], 1, __func__) != NDIS_STATUS_SUCCESS)
      return STATUS_UNSUCCESSFUL;
  return NDIS_STATUS_SUCCESS;
}

// The handlers here call this with the service lock held, and it then takes the station table
// lock. Code that needs both must keep that order, or two threads could block each other.
NDIS_STATUS prvmTxFlushQueues(MtxService* s, FlowContext* flow, ULONG interfaceNumber) {
  if (!s || !flow || !s->staTable) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  MibLockRequest request{};
  request.staTable = s->staTable;
  // Held until the iterator is freed, because the records and field pointers used in the loop
  // belong to the locked table.
  imibAquireTblLock(s->mib, &request, 1, __func__);
  MibRecordIterator* iterator = nullptr;
  NDIS_STATUS status = mibStaTblGetAllRecords(s->staTable, interfaceNumber, &iterator);
  if (status == NDIS_STATUS_SUCCESS) {
    void* record = nullptr;
    for (NDIS_STATUS at = mibRecordIteratorMoveFirst(iterator, &record); at == NDIS_STATUS_SUCCESS && record;
         at = mibRecordIteratorMoveNext(iterator, &record)) {
      void* field = nullptr;
      // A station without a readable transmit field is skipped and does not turn the flush into a
      // failure.
      if (mibStaTblGetFld(s->staTable, kMmacStaFieldTx, record, &field) == NDIS_STATUS_SUCCESS && field)
        mTxFlushPackets(static_cast<StationTxField*>(field), flow);
    }
    mibRecordIteratorFree(iterator);
  } else if (status == WDRV_STATUS_NO_STATION) {
    // No stations means nothing to flush, so callers see success and leave no breadcrumb.
    status = NDIS_STATUS_SUCCESS;
  }
  imibReleaseTblLock(s->mib, &request, 1, __func__);
  return status;
}

NDIS_STATUS mtxHandleTxFlushOid(MacService* service, FlowContext* flow, MacEvent* event) {
  return flushInterface(service, flow, event, 0);
}

NDIS_STATUS mtxHandlePanTxFlushOid(MacService* service, FlowContext* flow, MacEvent* event) {
  return flushInterface(service, flow, event, 1);
}

namespace {

// One station's transmit field as the dump gives it: the layout of the field, its counters
// and values, every pointer and queue link zero (padding too), so no address leaves. `out`
// may be unaligned and is zero already; built one context at a time to keep the stack small.
void copyTxFieldImage(UCHAR* out, const StationTxField* field) {
  for (ULONG i = 0; i < kTidQueueCount; i++) {
    const TidContext& from = field->tid[i];
    TidContext to;
    // Clears the padding as well, which copying member by member would leave holding old stack
    // contents.
    RtlZeroMemory(&to, sizeof(to));
    to.state = from.state;
    to.tid = from.tid;
    to.queue.count = from.queue.count;
    to.queue.spare = from.queue.spare;
    to.totalPackets = from.totalPackets;
    to.totalBytes = from.totalBytes;
    to.sequenceControl = from.sequenceControl;
    RtlCopyMemory(to.peer, from.peer, sizeof(to.peer));
    to.stationIndex = from.stationIndex;
    to.interfaceNumber = from.interfaceNumber;
    to.dialogToken = from.dialogToken;
    to.delbaReason = from.delbaReason;
    to.bufferSize = from.bufferSize;
    // The target is computed as a byte offset and filled by a memory copy, since a TidContext
    // pointer into an unaligned buffer could not be used directly. A new member of TidContext
    // shows as zero in the dump until it is copied above.
    RtlCopyMemory(out + offsetof(StationTxField, tid) + i * sizeof(TidContext), &to, sizeof(to));
  }
  RtlCopyMemory(out + offsetof(StationTxField, generation), &field->generation, sizeof(field->generation));
  RtlCopyMemory(out + offsetof(StationTxField, edcaIdle), &field->edcaIdle, sizeof(field->edcaIdle));
}

}  // namespace

// Answers with a ULONG count followed by one StationTxField image per station. Other OIDs
// delivered with this event return success untouched.
NDIS_STATUS mtxHandleSvOids(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  auto* r = static_cast<OidEventRequest*>(event->data);
  if (!r || event->length < sizeof(OidEventRequest)) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  if (r->oid != OID_SV_STA_TBL_FLD_TX) return NDIS_STATUS_SUCCESS;
  MtxService* s = mtxOf(service);
  MibLockRequest request{};
  request.staTable = s->staTable;
  // One lock spans the counting and the copying, so the size checked against the buffer still fits
  // the records that are written.
  imibAquireTblLock(s->mib, &request, 1, __func__);
  MibRecordIterator* iterator = nullptr;
  ULONG count = 0;
  void* record = nullptr;
  NDIS_STATUS status = mibStaTblGetAllRecords(s->staTable, 2, &iterator);
  if (status == NDIS_STATUS_SUCCESS)
    for (NDIS_STATUS at = mibRecordIteratorMoveFirst(iterator, &record); at == NDIS_STATUS_SUCCESS && record;
         at = mibRecordIteratorMoveNext(iterator, &record))
      count++;
  // With three stations this is 4 bytes plus three field images. If no record list was obtained,
  // count is 0 and the answer is the 4-byte count alone.
  const ULONG needed = sizeof(ULONG) + count * sizeof(StationTxField);
  if (!r->buffer || r->bufferLength < needed) {
    if (r->bytesNeeded) *r->bytesNeeded = needed;
    status = NDIS_STATUS_INVALID_LENGTH;
  } else {
    auto* out = static_cast<UCHAR*>(r->buffer);
    RtlCopyMemory(out, &count, sizeof(count));
    // Every slot the answer claims is written: one whose record has no readable field is zero.
    RtlZeroMemory(out + sizeof(ULONG), needed - sizeof(ULONG));
    ULONG at = sizeof(ULONG);
    if (iterator)
      for (NDIS_STATUS it = mibRecordIteratorMoveFirst(iterator, &record); it == NDIS_STATUS_SUCCESS && record;
           it = mibRecordIteratorMoveNext(iterator, &record)) {
        void* field = nullptr;
        // Keeps the second walk inside the size that was checked, should it yield more records
        // than the first.
        if (at + sizeof(StationTxField) > needed) break;
        if (mibStaTblGetFld(s->staTable, kMmacStaFieldTx, record, &field) == NDIS_STATUS_SUCCESS && field)
          copyTxFieldImage(out + at, static_cast<const StationTxField*>(field));
        // Advances even when the field could not be read, so that each station keeps its own slot
        // and the count stays true.
        at += sizeof(StationTxField);
      }
    if (r->bytesWritten) *r->bytesWritten = needed;
    status = NDIS_STATUS_SUCCESS;
  }
  if (iterator) {
    const NDIS_STATUS freed = mibRecordIteratorFree(iterator);
    // A failure to free the iterator is reported only if nothing failed before, so the length
    // error is not overwritten.
    if (status == NDIS_STATUS_SUCCESS) status = freed;
  }
  imibReleaseTblLock(s->mib, &request, 1, __func__);
  return status;
}

