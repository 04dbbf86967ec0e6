// The QoS service's record, its subscriptions and life cycle, the connection events and
// the private station table with its cleans.
#include <cstring>

#include "win_driver/framework/bss_description.h"
#include "win_driver/framework/trace.h"
#include "win_driver/lower_mac/core/mmac_oids.h"
#include "win_driver/upper_mac/core/hmac_events.h"
#include "win_driver/upper_mac/core/hmac_pt.h"
#include "win_driver/upper_mac/core/hutil.h"
#include "win_driver/upper_mac/qos/hqos_dls_internal.h"
#include "win_driver/upper_mac/qos/hqos_internal.h"
#include "win_driver/upper_mac/scan_connection/hmfm.h"

namespace {

// Creation registers just the init handler; the init event then binds the MIB tables, resets the
// state and subscribes reset-complete and, if the registry allows it, group B. An attempt to
// connect, itself a group B event, switches group C on or off by the type of the target network.
// The handlers share one QosService record and a private station table, which has its own
// exclusive locker beside the service's spin lock. Teardowns change the table under that locker
// while they collect commands and buffers, then send and free them once it is released.
constexpr char kName[] = "HmacQosService";
// Compared with the first ULONG of the connection-terminated event; this reason alone starts the
// clock that the encryption-ready handler turns into a reconnect duration.
constexpr ULONG kTerminateReasonRoam = 11;

bool missing(MacService* service, FlowContext* flow, MacEvent* event) {
  return cfHandlerArgumentsMissing(service, flow, event);
}

// An all-zero peer marks a DLS slot without a link, which the link-down handler skips.
bool isZeroAddress(const UCHAR* a) {
  for (ULONG i = 0; i < 6; i++)
    if (a[i]) return false;
  return true;
}

// Group B, subscribed at initialisation when TGeEnableBits has bit 0.
const QosSubscription kQosEventsB[] = {
    {HMAC_EV_ATTEMPT_TO_CONNECT, hqosHandleAttemptToConnect},
    {HMAC_EV_OID_DOT11_QOS_ADDTS_REQUEST, hqosHandleOidAddtsRequest},
    {HMAC_EV_OID_DOT11_QOS_DELTS_REQUEST, hqosHandleOidDeltsRequest},
    {HMAC_EV_OID_SV_QOS_PER_STA_PER_TID_DATA, hqosHandleOidSvQosPerStaPerTidData},
    {HMAC_EV_OID_ADDBA, hqosHandleEvtOidAddba},
    {HMAC_EV_OID_HT_ADDBA, hqosHandleEvtOidHTAddba},
    {HMAC_EV_OID_DELBA, hqosHandleEvtOidDelba},
    {HMAC_EV_OID_RECIPIENT_DELBA_REQ, hqosHandleEvtOidRecipientDelbaReq},
    {HMAC_EV_OID_INITIATOR_DELBA_REQ, hqosHandleEvtInitiatorDelbaReqOid},
    {HMAC_EV_QOS_ROAM_TRIGGER, hqosHandleEvtOidQosRoamTrig},
    {HMAC_EV_BSS_ENTRY_CHANGED, hqosHandleBssEntryChanged},
    {HMAC_EV_SUSPEND, hqosHandleSuspend},
    {HMAC_EV_SUSPEND_LINK, hqosHandleSuspendLink},
    {HMAC_EV_OID_IBSS_QOS_STYLE, hqosHandleOidVokraIbssQosStyle},
    {HMAC_EV_ENCRYPTION_READY, hqosHandleEncryptionReady},
    {HMAC_EV_OID_DOT11_QOS_PARAMS, hqosHandleOidDot11QosParams},
    {HMAC_EV_OID_RX_BACK_DISABLED, hqosHandleEvtOidRxBackDisabled},
    {HMAC_EV_DOT11_RESET_REQUEST_START, hqosHandleDot11ResetStart},
};

// Group C, enabled by an attempt to connect and disabled by an attempt to join an
// independent network without IBSS QoS.
const QosSubscription kQosEventsC[] = {
    {HMAC_EV_TX_QOS_CLASSIFICATION, hqosHandleTxQosClassification},
    {HMAC_EV_RX_ACTION_QOS, hqosHandleActionQosReceived},
    {HMAC_EV_TX_DATA_COMPLETE, hqosHandleTxCompleteData},
    {HMAC_EV_CCX_ACTION_FRAME, hqosHandleCcxActionFrame},
    {HMAC_EV_RX_ACTION_DLS, hqosHandleActionDlsReceived},
    {HMAC_EV_ACTION_QOS_FILL_2, hUtilHandleEvRestoreFrameBuffer},
    {HMAC_EV_CONNECTION_TERMINATED, hqosHandleConnectionTerminated},
    {HMAC_EV_LINK_DOWN, hqosHandleLinkDown},
    {HMAC_EV_QOS_TRAFFIC_INACTIVE_TIMEOUT, hqosHandleQosTrafficInactiveTimeout},
    {HMAC_EV_RX_DATA_FRAME, hqosHandleRxDataFrame},
    {HMAC_EV_SUSPEND_STREAMS, hqosHandleSuspendStreams},
    {HMAC_EV_ACTIVE_BEACON_CHANGED, hqosHandleActiveBeaconChanged},
    {HMAC_EV_ACTION_ON_ASSOC, hqosHandleActionOnAssocRespReceived},
    {HMAC_EV_ASSOCIATION_SUCCESS, hqosHandleAssociationSuccess},
    {HMAC_EV_ASSOC_REQ_FILL, hqosHandleAssocReqFill},
    {HMAC_EV_REASSOC_REQ_FILL, hqosHandleReAssocReqFill},
    {HMAC_EV_QOS_TIMER, hqosHandleEvtQosTimer},
    {HMAC_EV_BEACON_FILL, hqosHandleBeaconFill},
    {HMAC_EV_PROBE_RESP_FILL, hqosHandleBeaconFill},
    {HMAC_EV_RX_ACTION_BLOCK_ACK, hqosHandleActionBackReceived},
    {HMAC_EV_LEGACY_DELBA, hqosHandleEvtLegacyDelba},
    {HMAC_EV_DELBA, hqosHandleEvtDelba},
    {HMAC_EV_ADDBA, hqosHandleEvtAddba},
    {HMAC_EV_HT_ADDBA_SEND, hqosHandleEvtHTAddbaSend},
};
// The group C rows that stay enabled once subscribed (the AP's stream metrics, management
// completions, the U-APSD deep-sleep OID, the microcode statistics).
const QosSubscription kQosEventsCKept[] = {
    {HMAC_EV_CCX_FRAME_DATA, hqosHandleCcxFrameData},
    {HMAC_EV_TX_MGMT_COMPLETE, hqosHandleMgmtCompleteEvent},
    {HMAC_EV_OID_QOS_UAPSD_DEEP_SLEEP_MODE, hqosHandleUapsdDeepSleepOid},
    {HMAC_EV_UCODE_STATISTICS, hqosHandleEvUcodeStatistics},
};

// A row that fails is traced and the rest are still tried, so the result is the last failure, or
// success when no row failed. The status does not tell which rows are live.
NDIS_STATUS subscribe(QosService* s, const QosSubscription* rows, ULONG count) {
  NDIS_STATUS last = NDIS_STATUS_SUCCESS;
  for (ULONG i = 0; i < count; i++) {
    if (!rows[i].handler) continue;
    const NDIS_STATUS status = fpRegisterHandler(&s->head, rows[i].eventId, rows[i].handler);
    if (status != NDIS_STATUS_SUCCESS) {
      BREADCRUMB();
      last = status;
    }
  }
  return last;
}

}  // namespace

// ---- Locks and commands ------------------------------------------------------------------------

QosLock::QosLock(QosService* s, bool ownLock, bool staTable) : s_(s) {
  // With ownLock false the request carries a null pointer and names no service lock.
  request_.ownLock = ownLock ? &s->lock : nullptr;
  // The request takes only the lockers' spin locks: the station table is read shared by
  // the classification, so its locker is entered exclusive here, after the own lock.
  held_ = s->mib && imibAquireTblLock(s->mib, &request_, 1, kName) == NDIS_STATUS_SUCCESS;
  // A null mib, as before the init event has run, ends here too: nothing is held, and a caller
  // learns of it only by asking held().
  if (!held_) BREADCRUMB();
  // staTable_ is set only together with entering the locker, so release() can use it as the sign
  // that the locker must be left.
  if (held_ && staTable && s->staTable) {
    staTable_ = s->staTable;
    mibTblLockerEnterExclusive(staTable_->locker);
  }
}

// Undoes the constructor in reverse order, the station locker first and the requested locks after
// it. held_ is cleared at the end, which makes a second call harmless.
void QosLock::release() {
  if (!held_) return;
  if (staTable_) mibTblLockerLeaveExclusive(staTable_->locker);
  staTable_ = nullptr;
  imibReleaseTblLock(s_->mib, &request_, 1, kName);
  held_ = false;
}

// The system time counts in units of 100 ns, so a difference of two values is divided by 10000 to
// get milliseconds.
ULONG64 hqosSystemTime() {
  LARGE_INTEGER now;
  KeQuerySystemTime(&now);
  return static_cast<ULONG64>(now.QuadPart);
}

// The byte counts that the call writes back are dropped, so a caller learns only the status. A
// failure is traced here, and the caller decides whether to go on.
NDIS_STATUS hqosSendCommand(QosService* s, ULONG oid, PVOID buffer, ULONG length) {
  if (!s || !s->head.fp) return BREADCRUMB(), WDRV_STATUS_BAD_ARGUMENT;
  ULONG read = 0;
  ULONG needed = 0;
  const NDIS_STATUS status = hmacAlPtSetInformation(s->head.fp, oid, buffer, length, &read, &needed);
  if (status != NDIS_STATUS_SUCCESS) BREADCRUMB();
  return status;
}

NDIS_STATUS prvhqosUpdateMmacToDefaults(QosService* s) { return hqosSendCommand(s, MMAC_CMD_QOS_DEFAULTS, nullptr, 0); }

// ---- Creation and removal ----------------------------------------------------------------------

NDIS_STATUS hqosRemoveService(MacService* service) {
  if (!service) return BREADCRUMB(), WDRV_STATUS_BAD_ARGUMENT;
  QosService* s = qosOf(service);
  // hqosAddService also calls this on a half-built service, so the table and the ring may still be
  // null.
  if (s->staTable) {
    // The clean must come before the table is freed: the records hold the pointers to the TCLAS
    // arrays, which would leak, and the addresses and parameters from which the closing commands
    // are built.
    prvhqosStaQosDataClean(s, s->staTable, 1);
    mibStaTblFree(s->staTable);
    s->staTable = nullptr;
  }
  if (s->mediumTimeRing) OsFreeMemory(s->mediumTimeRing);
  // The MacService handle points into this allocation, so the caller's pointer is dead from here
  // on.
  OsFreeMemory(s);
  return NDIS_STATUS_SUCCESS;
}

// Builds the service step by step; a step that fails goes through fail(), which frees what exists
// so far. Once the arguments are accepted, *out stays null until the last step has succeeded.
NDIS_STATUS hqosAddService(FlowProcessor* fp, ULONG serviceId, MacService** out) {
  if (!fp || !out || !fp->eventManager) return BREADCRUMB(), WDRV_STATUS_BAD_ARGUMENT;
  *out = nullptr;
  // Zeroed memory is what lets hqosRemoveService run after a failure at an early step: pointers
  // not yet filled in are null there.
  auto* s = static_cast<QosService*>(OsAllocateZeroedMemory(sizeof(QosService)));
  if (!s) return BREADCRUMB(), STATUS_INSUFFICIENT_RESOURCES;
  // The size includes the terminating zero: "HmacQosService" has 14 characters, so 15 bytes must
  // fit into the name field.
  static_assert(sizeof(kName) <= sizeof(s->head.name));
  std::memcpy(s->head.name, kName, sizeof(kName));
  s->head.serviceId = serviceId;
  s->head.fp = fp;
  s->head.freeFn = hqosRemoveService;
  KeInitializeSpinLock(&s->lock.lock);
  s->fixedTid = kQosNoFixedTid;
  s->powerSaveAllowed = 1;
  // A creation that fails half-way hands nothing out: the flow processor drops a failed
  // service without its free callback.
  const auto fail = [s](NDIS_STATUS status) {
    hqosRemoveService(&s->head);
    return status;
  };
  s->staTable = mibStaTblConstruct();
  if (!s->staTable) return BREADCRUMB(), fail(STATUS_UNSUCCESSFUL);
  // After a failure here the table still goes through the clean in hqosRemoveService, which
  // returns early when the headers or the hash are missing.
  NDIS_STATUS status = mibStaTblInitialize(s->staTable, kQosStaRecordSize, kQosStaTableName);
  if (status != NDIS_STATUS_SUCCESS) return BREADCRUMB(), fail(status);
  status = utilRingIndexConstruct(&s->mediumTimeRing);
  if (status != NDIS_STATUS_SUCCESS) return BREADCRUMB(), fail(status);
  s->mediumTimeRing->size = kMediumTimeSlots;
  // Failure of this timer is traced and the creation goes on, while failure of the inactivity
  // timer below ends it.
  if (emInitializeTimerForEvent(fp->eventManager, HMAC_EV_QOS_TIMER) != NDIS_STATUS_SUCCESS) BREADCRUMB();
  status = emInitializeTimerForEvent(fp->eventManager, HMAC_EV_QOS_TRAFFIC_INACTIVE_TIMEOUT);
  if (status != NDIS_STATUS_SUCCESS) return BREADCRUMB(), fail(status);
  // The other handlers wait until this one runs, because choosing them needs the registry table
  // that it binds.
  status = fpRegisterHandler(&s->head, HMAC_EV_INIT, hqosHandleInitEvent);
  if (status != NDIS_STATUS_SUCCESS) return BREADCRUMB(), fail(status);
  *out = &s->head;
  return NDIS_STATUS_SUCCESS;
}

// ---- Subscriptions -------------------------------------------------------------------------------

NDIS_STATUS hqosSubscribeEvents(QosService* s) {
  // Registered whatever the registry says, so the reset is answered with the setup-complete event
  // even when QoS is off.
  NDIS_STATUS status = fpRegisterHandler(&s->head, HMAC_EV_RESET_COMPLETE, hqosHandleResetComplete);
  if (status != NDIS_STATUS_SUCCESS) BREADCRUMB();
  // With the bit clear group B is left out, and with it the attempt-to-connect handler that would
  // switch group C on.
  if (!(mibRegTblGet(s->regIntTable, kRegTGeEnableBits) & kTGeQosOn)) return status;
  const NDIS_STATUS b = subscribe(s, kQosEventsB, sizeof(kQosEventsB) / sizeof(kQosEventsB[0]));
  // A group B failure takes precedence over the status of the reset-complete registration.
  return b != NDIS_STATUS_SUCCESS ? b : status;
}

NDIS_STATUS hqosSubscribeConnectionEvents(QosService* s) {
  NDIS_STATUS status = subscribe(s, kQosEventsC, sizeof(kQosEventsC) / sizeof(kQosEventsC[0]));
  // The kept rows are tried even if the main group had a failure; their status is reported only
  // when the main group succeeded.
  const NDIS_STATUS kept = subscribe(s, kQosEventsCKept, sizeof(kQosEventsCKept) / sizeof(kQosEventsCKept[0]));
  if (status == NDIS_STATUS_SUCCESS) status = kept;
  // Set even if a row failed, so the next attempt to connect does not register the whole group
  // again.
  s->connectionEventsEnabled = 1;
  return status;
}

// Disables the kQosEventsC rows, then settles what their handlers would have looked after: the
// inactivity timeout, the power vote and the QoS timer. The rows of kQosEventsCKept are not
// touched.
void hqosUnsubscribeConnectionEvents(QosService* s, FlowContext* flow) {
  EventManager* em = s->head.fp->eventManager;
  for (const QosSubscription& row : kQosEventsC) emDisableHandlerForEvent(em, row.eventId, s->head.serviceId);
  s->connectionEventsEnabled = 0;
  // The timeout's row is disabled with the rest: the vote it would have given back is given
  // back here.
  if (cfCancelDelayedEvent(flow, HMAC_EV_QOS_TRAFFIC_INACTIVE_TIMEOUT) != NDIS_STATUS_SUCCESS) BREADCRUMB();
  InterlockedExchange(&s->qosTrafficActive, 0);
  prvhqosSendPowerMgmtOid(s);
  // So is the QoS timer's: the timer stops, and the next request starts it anew.
  {
    QosLock lock(s, true, false);
    if (lock.held()) s->qosTimerInUse = 0;
  }
  if (hqosSetQosTimer(s, flow, mibRegTblGet(s->regIntTable, kRegQosTimerQuantum), 0) != NDIS_STATUS_SUCCESS)
    BREADCRUMB();
}

// ---- Handlers of start and reset ----------------------------------------------------------------

NDIS_STATUS hqosHandleInitEvent(MacService* service, FlowContext* flow, MacEvent* event) {
  if (missing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  QosService* s = qosOf(service);
  FlowProcessor* fp = s->head.fp;
  // The table pointers are cached from the MIB before anything else, because QosLock, the registry
  // reads and the ordinals below all work through them.
  s->mib = fp ? fp->mib : nullptr;
  if (!s->mib) return BREADCRUMB(), WDRV_STATUS_BAD_ARGUMENT;
  s->regIntTable = s->mib->regIntTable;
  s->bssTable = s->mib->bssTable;
  s->ordTable = s->mib->ordTable;
  s->varLenTable = s->mib->varLenTable;
  {
    QosLock lock(s, true, false);
    s->qosState = kQosStateNone;
  }
  s->fixedTid = kQosNoFixedTid;

  const ULONG fixedTid = mibRegTblGet(s->regIntTable, kRegFixedTid);
  // Only a value below kQosNoFixedTid counts as a fixed TID; any other leaves the marker set above
  // in place.
  if (fixedTid < kQosNoFixedTid) s->fixedTid = fixedTid;
  s->minPhyRateCheckPeriod = mibRegTblGet(s->regIntTable, kRegTsTimeCheckMinPhyRate);

  std::memset(s->dscpToUp, 0, sizeof(s->dscpToUp));
  s->classifyMethodCount = 0;
  std::memset(s->classifyMethods, 0, sizeof(s->classifyMethods));
  // The text holds one digit per DSCP value from index 0, the method count at index 64 and the
  // method digits from index 65. The length must exceed 64 so that the count character is there.
  // With '2' at index 64 followed by '1' and '3', the count is 2 and the methods are 1 and 3.
  if (const RegStrValue* map = mibRegStrTblGet(s->mib->regStrTable, kRegStrQosClassMap); map && map->length > 64) {
    // The slot holds zeros behind the stored string: a count beyond it reads them, and a
    // zero minus '0' names no method.
    for (ULONG i = 0; i < kQosDscpValues; i++) s->dscpToUp[i] = static_cast<UCHAR>(map->text[i] - '0');
    // A character below '0' wraps to a huge unsigned number, which the limit below then cuts down:
    // a space is 32, and 32 - 48 gives 4294967280.
    ULONG count = static_cast<UCHAR>(map->text[64]) - static_cast<ULONG>('0');
    if (count > kQosClassifyMethodsMax) count = kQosClassifyMethodsMax;
    s->classifyMethodCount = static_cast<UCHAR>(count);
    for (ULONG i = 0; i < count; i++) s->classifyMethods[i] = static_cast<UCHAR>(map->text[65 + i] - '0');
  }

  // This count and the Block Ack count are each kept twice, in the service and as an ordinal, so
  // both copies are reset together.
  s->admittedTsCount = 0;
  mibOrdTblSet(s->ordTable, kQosOrdAdmittedTsCount, 0);
  s->blockAckSessionCount = 0;
  mibOrdTblSet(s->ordTable, kQosOrdBlockAckSessions, 0);
  // The value 1 means that no vote blocks power save; the connection-terminated handler takes a 0
  // as a vote it has to give back.
  InterlockedExchange(&s->powerSaveAllowed, 1);
  s->enabledQosProtocolFlags = 1;

  // Resetting the indexes and the count is enough to empty the ring; samples still lying in it are
  // not erased.
  if (s->mediumTimeRing) {
    s->mediumTimeRing->writeIndex = 0;
    s->mediumTimeRing->readIndex = 0;
    s->mediumTimeRing->count = 0;
  }
  s->mediumTimeSampleCount = 0;
  s->lastMediumTimeAnalysis = hqosSystemTime();
  std::memset(s->acParamsOverridden, 0, sizeof(s->acParamsOverridden));

  // Bit i of the registry value marks TID i: 0x5 sets the entries of TIDs 0 and 2.
  const ULONG rxAddbaDisable = mibRegTblGet(s->regIntTable, kRegRxAddbaDisable);
  for (ULONG i = 0; i < kQosTidRecords; i++)
    if (rxAddbaDisable & (1u << i)) s->rxAddbaDisabled[i] = 1;
  std::memset(s->apAddress, 0, sizeof(s->apAddress));

  // Has to follow the binding of regIntTable, which decides about group B. The handler's own
  // result comes from the DLS initialisation at the end.
  hqosSubscribeEvents(s);

  s->ibssQosStyle = kIbssQosNone;
  // Bit 1 wins over bit 0: a value of 3 or 2 selects 802.11e, 1 selects WMM, and 0 leaves
  // independent networks without QoS.
  const ULONG ibss = mibRegTblGet(s->regIntTable, kRegIbssQosEnabled);
  if (ibss & 0x2)
    s->ibssQosStyle = kIbssQos80211e;
  else if (ibss & 0x1)
    s->ibssQosStyle = kIbssQosWmm;
  mibOrdTblSet(s->ordTable, kQosOrdLastQosActivity, 0);

  const NDIS_STATUS status = prvhDlsInit(s);
  if (status != NDIS_STATUS_SUCCESS) BREADCRUMB();
  return status;
}

NDIS_STATUS hqosHandleResetComplete(MacService* service, FlowContext* flow, MacEvent* event) {
  if (missing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  // Setup-complete is posted on the flow that brought the reset event. If the post fails, that is
  // traced and the handler still returns success.
  if (cfCreateAndPostEvent(flow, HMAC_EV_SETUP_COMPLETE, 0, nullptr, 0) != NDIS_STATUS_SUCCESS) BREADCRUMB();
  return NDIS_STATUS_SUCCESS;
}

// ---- Connection events -------------------------------------------------------------------------

NDIS_STATUS hqosHandleAttemptToConnect(MacService* service, FlowContext* flow, MacEvent* event) {
  if (missing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  QosService* s = qosOf(service);
  // The payload is read as a whole BSS key, so a shorter one is refused before the cast is used.
  if (!event->data || event->length < sizeof(MibBssKey)) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  const auto* key = static_cast<const MibBssKey*>(event->data);
  // This value stands for "type not found". It remains when the BSS has no entry or no
  // description, and the handler then fails before it touches any subscription.
  ULONG bssType = 0xFFFFFFFF;
  {
    MibLockRequest request{};
    request.bssTable = s->bssTable;
    if (!s->mib || imibAquireTblLock(s->mib, &request, 1, kName) != NDIS_STATUS_SUCCESS)
      return BREADCRUMB(), STATUS_UNSUCCESSFUL;
    // The field pointer leads into the BSS table, so the type is copied out while the table's lock
    // is still held.
    void* field = nullptr;
    if (mibBssTblGetFieldByBssKey(s->bssTable, key, kBssFieldDescription, &field) == NDIS_STATUS_SUCCESS && field)
      bssType = static_cast<const BssDescription*>(field)->infrastructureType;
    imibReleaseTblLock(s->mib, &request, 1, kName);
  }
  if (bssType == 0xFFFFFFFF) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  // Type 1 wants group C in any case, types 0 and 2 only when an IBSS QoS style is set. Checking
  // connectionEventsEnabled keeps an unchanged situation from subscribing twice or disabling what
  // is already off.
  if (bssType == 1) {
    if (!s->connectionEventsEnabled) hqosSubscribeConnectionEvents(s);
  } else if (bssType == 0 || bssType == 2) {
    if (s->connectionEventsEnabled && s->ibssQosStyle == kIbssQosNone)
      hqosUnsubscribeConnectionEvents(s, flow);
    else if (!s->connectionEventsEnabled && s->ibssQosStyle != kIbssQosNone)
      hqosSubscribeConnectionEvents(s);
  }
  s->uapsdRequested = 0;
  // An attempt that gets this far starts with APSD off, whatever the previous connection used. The
  // status of this ordinal becomes the handler's result.
  const NDIS_STATUS status = hmacAlPtSetOrdinal(s->head.fp, MIB_APSD_ENABLED, 0);
  s->qosRoamTriggerClear = 1;
  return status;
}

NDIS_STATUS hqosHandleConnectionTerminated(MacService* service, FlowContext* flow, MacEvent* event) {
  if (missing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  QosService* s = qosOf(service);
  // A missing or short payload counts as reason 0: the clean-up below runs just the same, but the
  // reconnect clock is not started.
  const ULONG reason = event->data && event->length >= sizeof(ULONG) ? *static_cast<const ULONG*>(event->data) : 0;
  prvhqosUpdateMmacToDefaults(s);
  {
    QosLock lock(s, true, false);
    s->qosState = kQosStateNone;
  }
  QosStationRecord* ap = nullptr;
  UCHAR isNew = 0;
  // The find-or-add call serves as a lookup here. If isNew is set, the AP had no record and so no
  // streams to move; the empty record just added is idle and can go in a later clean.
  if (prvFindOrAddSta(s, s->staTable, s->apAddress, &ap, &isNew) == NDIS_STATUS_SUCCESS && !isNew)
    hqosTsMoveActive2Negotiate(s, s->apAddress);
  NDIS_STATUS status = NDIS_STATUS_SUCCESS;
  // The timeout is cancelled before the activity is cleared: video or voice received in
  // between arms it again after its own vote (prvhqosNoteVideoVoice), so it is never lost.
  if (cfCancelDelayedEvent(flow, HMAC_EV_QOS_TRAFFIC_INACTIVE_TIMEOUT) != NDIS_STATUS_SUCCESS) BREADCRUMB();
  // One flow restores power save: the vote that blocked it is taken back here.
  if (InterlockedCompareExchange(&s->powerSaveAllowed, 1, 0) == 0) {
    InterlockedExchange(&s->qosTrafficActive, 0);
    hqosRecordQosActivity(s);
    if (hmacAlPtSetOrdinal(s->head.fp, MIB_QOS_POWER_SAVE_STATE, 0) != NDIS_STATUS_SUCCESS) BREADCRUMB();
    QosPowerVote vote{1, 1, 0, kQosPowerVoterIndex};
    status = hqosSendCommand(s, MMAC_CMD_POWER_MGMT_STATE, &vote, sizeof(vote));
  }
  // The first roam termination sets the time and later ones keep it until encryption is ready, so
  // the duration covers the whole gap and not just its last part.
  if (reason == kTerminateReasonRoam && s->terminateTime == 0) s->terminateTime = hqosSystemTime();
  return status;
}

NDIS_STATUS hqosHandleEncryptionReady(MacService* service, FlowContext* flow, MacEvent* event) {
  if (missing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  QosService* s = qosOf(service);
  const ULONG64 now = hqosSystemTime();
  // For example, 25,000,000 units of 100 ns make 2500 ms. Without a stamped roam the duration is
  // 0.
  s->reconnectDurationMs = s->terminateTime > 0 ? static_cast<ULONG>((now - s->terminateTime) / 10000) : 0;
  // Back to 0, because the connection-terminated handler writes a new time only over a 0.
  s->terminateTime = 0;
  return prvhDlsStart(s, flow);
}

NDIS_STATUS hqosHandleLinkDown(MacService* service, FlowContext* flow, MacEvent* event) {
  if (missing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  QosService* s = qosOf(service);
  prvhqosStaQosDataClean(s, s->staTable, 1);
  // The peers are copied under the lock so that the teardown requests can run after it is
  // released.
  UCHAR peers[kDlsLinkSlots][6];
  {
    QosLock lock(s, true, false);
    // Only the allowed state steps back to enabled; any other DLS state is kept.
    if (s->dlsState == kDlsAllowed) s->dlsState = kDlsEnabled;
    for (ULONG i = 0; i < kDlsLinkSlots; i++) std::memcpy(peers[i], s->dlsLinks[i].peer, 6);
  }
  for (const UCHAR* peer : peers)
    if (!isZeroAddress(peer)) prvhDlsTeardownRequest(s, flow, peer, 0);
  {
    // The AP address is cleared last, so it is still set while the station clean and the teardown
    // requests run.
    QosLock lock(s, true, false);
    std::memset(s->vowRequests, 0, sizeof(s->vowRequests));
    // The DLS frame paths read the address under the lock.
    std::memset(s->apAddress, 0, sizeof(s->apAddress));
  }
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS hqosHandleSuspendStreams(MacService* service, FlowContext* flow, MacEvent* event) {
  if (missing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  QosService* s = qosOf(service);
  if (!hmacAlPtIsNicSetupComplete(s->head.fp)) return NDIS_STATUS_SUCCESS;
  QosStationRecord* ap = nullptr;
  UCHAR isNew = 0;
  // The array goes along to each delete call, and a TSID found marked in it is skipped, so a
  // stream that went together with an earlier one is not deleted a second time.
  UCHAR done[kQosTidRecords] = {};
  if (prvFindOrAddSta(s, s->staTable, s->apAddress, &ap, &isNew) == NDIS_STATUS_SUCCESS && !isNew)
    for (ULONG tsid = 8; tsid <= 15; tsid++)
      if (!done[tsid]) hqosDeleteTspecAndSendDelTs(s, flow, tsid, 37, s->apAddress, done);
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS hqosHandleSuspend(MacService* service, FlowContext* flow, MacEvent* event) {
  if (missing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  prvhDlsTeardownAll(qosOf(service), flow);
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS hqosHandleSuspendLink(MacService* service, FlowContext* flow, MacEvent* event) {
  if (missing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  QosService* s = qosOf(service);
  // Less than on link down: the station records are cleaned, while the DLS links, the vow requests
  // and the AP address stay as they are.
  if (hmacAlPtIsNicSetupComplete(s->head.fp)) prvhqosStaQosDataClean(s, s->staTable, 1);
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS hqosHandleActionDlsReceived(MacService* service, FlowContext* flow, MacEvent* event) {
  if (missing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  const auto* record = static_cast<const RxActionFrameRecord*>(event->data);
  if (!record || event->length < sizeof(*record) || !record->body) return BREADCRUMB(), WDRV_STATUS_BAD_ARGUMENT;
  // DLS frames travel through the AP: one another station sent acts on nothing.
  const ULONG headerLength = record->frame && record->body > record->frame ? ULONG(record->body - record->frame) : 0;
  // The header length is the distance from frame to body, for example 24 when the body starts 24
  // bytes in, and 0 when there is no frame or the body does not lie behind its start. A frame
  // refused here is dropped with success.
  if (!prvhDlsFromAssociatedAp(qosOf(service), record->frame, headerLength)) return BREADCRUMB(), NDIS_STATUS_SUCCESS;
  prvhDlsProcessActionFrame(qosOf(service), flow, record->body, record->bodyLength);
  return NDIS_STATUS_SUCCESS;
}

// ---- The private station table ------------------------------------------------------------------

bool prvhqosTidIsIdle(const QosTidRecord* tid) {
  // A TID is idle when both Block Ack halves and both stream directions are in state 0, which is
  // also what zeroing the records gives.
  return tid->recipientBa.state == 0 && tid->originatorBa.state == 0 && tid->downlinkTs.state == 0 &&
         tid->uplinkTs.state == 0;
}

NDIS_STATUS prvFindOrAddSta(QosService* s, MibStationTable* table, const UCHAR* macAddress,
                            QosStationRecord** outRecord, UCHAR* outNew) {
  if (!s || !table || !macAddress || !outRecord || !outNew) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  // If the first add fails, a clean of the idle stations may make room. A second try follows only
  // if that clean deleted something: 3 idle stations removed lead to a retry, none removed to
  // giving up at once.
  for (ULONG attempt = 0; attempt < 2; attempt++) {
    void* record = nullptr;
    UCHAR isNew = 0;
    NDIS_STATUS status;
    // Exclusive: the classification reads the table shared on other processors.
    mibTblLockerEnterExclusive(table->locker);
    status = mibStaTblAdd(table, macAddress, 0, 0, &isNew, &record);
    // A new record starts from zeros whatever its slot held before, so its TIDs count as idle.
    // This happens inside the locker, where no shared reader can meet a half-filled record.
    if (status == NDIS_STATUS_SUCCESS && isNew) {
      auto* sta = static_cast<QosStationRecord*>(record);
      std::memset(static_cast<void*>(sta), 0, sizeof(*sta));
      std::memcpy(sta->peerAddress, macAddress, 6);
    }
    // Left before the clean below, which enters the same locker itself.
    mibTblLockerLeaveExclusive(table->locker);
    // The pointer is handed out after the locker is left, so a purge can take the record away
    // later. Code that needs it to stay valid looks it up again under the locker, as
    // prvTidDataClean does.
    if (status == NDIS_STATUS_SUCCESS && record) {
      *outRecord = static_cast<QosStationRecord*>(record);
      *outNew = isNew;
      return NDIS_STATUS_SUCCESS;
    }
    if (attempt == 0 && prvhqosStaQosDataClean(s, table, 0) == 0) break;
  }
  BREADCRUMB();
  return STATUS_UNSUCCESSFUL;
}

namespace {

// What the teardown of one station record's TID records sends down and frees once the
// table's locker is released: at most 16 × (2 DELBA + 1 DELTS) commands and 32 TCLAS arrays.
struct QosTeardown {
  // The command is kept as raw bytes, so DELBA and DELTS share one list; length tells how much of
  // the buffer is in use.
  struct Command {
    ULONG oid;
    ULONG length;
    UCHAR buffer[sizeof(QosDelbaCommand)];
  };
  Command commands[48];
  ULONG commandCount;
  TclasEntry* tclas[32];
  ULONG tclasCount;
};
static_assert(sizeof(QosDeltsCommand) <= sizeof(QosDelbaCommand));

// The record changes of prvTidDataClean; the caller holds the locker exclusive.
void tidDataCleanLocked(QosTidRecord* tid, const UCHAR* peerAddress, QosTeardown* out) {
  // Index 0 pairs the recipient half with the downlink stream, index 1 the originator half with
  // the uplink. The loop index therefore also serves as the initiator bit of a DELBA.
  BlockAckSessionRecord* sessions[2] = {&tid->recipientBa, &tid->originatorBa};
  TrafficStreamRecord* streams[2] = {&tid->downlinkTs, &tid->uplinkTs};
  for (ULONG i = 0; i < 2; i++) {
    // A DELBA command of the session's TID (link down) for the lower MAC.
    const auto pushDelba = [&](ULONG oid, ULONG initiatorBit) {
      QosDelbaCommand delba{};
      // The TID moves from bits 2 to 5 of the session's parameters to bits 12 to 15 of the
      // DELBA's, with the initiator flag in bit 11. A baParamSet of 0x1018 gives TID 6, and for
      // the originator the result is 0x6000 | 0x800 = 0x6800.
      const ULONG sessionTid = (sessions[i]->baParamSet >> 2) & 0xF;
      delba.delbaParamSet = static_cast<USHORT>(sessionTid << 12 | initiatorBit << 11);
      delba.reason = kQosDeleteReasonLinkDown;
      std::memcpy(delba.peer, peerAddress, 6);
      QosTeardown::Command& c = out->commands[out->commandCount++];
      c.oid = oid;
      c.length = sizeof(delba);
      std::memcpy(c.buffer, &delba, sizeof(delba));
    };
    if (sessions[i]->state == kBaStateEstablished && out->commandCount < 48) pushDelba(MMAC_CMD_QOS_705, i);
    // The lower MAC's scheduler runs this one: it ends there as after the recipient's DELBA,
    // and the lower MAC reports the end (the count follows there).
    if (i == 1 && sessions[i]->state == kBaStateLowerMac && out->commandCount < 48)
      pushDelba(MMAC_CMD_RECIPIENT_DELBA_RECEIVED, 0);
    TrafficStreamRecord* ts = streams[i];
    // A DELTS goes out only for an active uplink stream; a downlink stream is cleared without a
    // command.
    if (ts->state == TS_STATE_ACTIVE && i == 1 && out->commandCount < 48) {
      QosDeltsCommand delts{};
      std::memcpy(delts.tsInfo, ts->tspec, 3);
      delts.reason = kQosDeleteReasonLinkDown;
      QosTeardown::Command& c = out->commands[out->commandCount++];
      c.oid = MMAC_CMD_DELTS;
      c.length = sizeof(delts);
      std::memcpy(c.buffer, &delts, sizeof(delts));
    }
    // The array changes owner before the stream is zeroed, since zeroing first would lose the
    // pointer. sendTeardown frees it outside the locker.
    if (ts->tclas && out->tclasCount < 32) out->tclas[out->tclasCount++] = ts->tclas;
    std::memset(static_cast<void*>(ts), 0, sizeof(*ts));
  }
  // Cleared after the loop, which still reads the state and the parameters of both sessions. With
  // all four records zero the TID is idle, and the station can be deleted.
  std::memset(&tid->recipientBa, 0, sizeof(tid->recipientBa));
  std::memset(&tid->originatorBa, 0, sizeof(tid->originatorBa));
}

// Sends the teardown's commands in order and frees its arrays; no lock held. A torn-down
// session lowers upper ordinal 46 and re-evaluates the vote; a failed command is traced.
void sendTeardown(QosService* s, const QosTeardown* t) {
  for (ULONG i = 0; i < t->commandCount; i++) {
    const QosTeardown::Command& c = t->commands[i];
    // The teardown is const while hqosSendCommand takes a plain pointer, so a local copy goes
    // down.
    UCHAR buffer[sizeof(c.buffer)];
    std::memcpy(buffer, c.buffer, c.length);
    const NDIS_STATUS status = hqosSendCommand(s, c.oid, buffer, c.length);
    if (status != NDIS_STATUS_SUCCESS) BREADCRUMB();
    if (c.oid == MMAC_CMD_QOS_705) {
      // The lower MAC takes no MMAC_CMD_QOS_705: the session's half there ends by the
      // command it takes, so that it keeps no session the count gave up.
      // A scheduler that held the originator half counts it off as it reports the end.
      QosDelbaCommand delba;
      std::memcpy(&delba, buffer, sizeof(delba));
      // A session must leave the count once. If the command succeeded, the helper is not called
      // and the count drops here; if it failed, the helper ends the lower half, and a true result
      // means that the count is dealt with elsewhere.
      const bool counted = status != NDIS_STATUS_SUCCESS &&
                           prvhqosEndLowerSessionCounted(s, delba.reason, delbaTidOf(delba.delbaParamSet),
                                                         (delba.delbaParamSet & kDelbaInitiator) ? 1 : 0, delba.peer);
      if (!counted)
        s->blockAckSessionCount = mibOrdTblInterlockedIncrement(s->ordTable, kQosOrdBlockAckSessions, -1);
      prvhqosSendPowerMgmtOid(s);
    }
  }
  for (ULONG i = 0; i < t->tclasCount; i++) OsFreeMemory(t->tclas[i]);
}

}  // namespace

// Tears down both directions of a single TID. The station record stays in the table even if it is
// idle afterwards; removing it is left to prvhqosStaQosDataClean.
void prvTidDataClean(QosService* s, const UCHAR* peerAddress, ULONG tid) {
  if (!s || !peerAddress || tid >= kQosTidRecords || !s->staTable) return BREADCRUMB();
  QosTeardown teardown{};
  // Looked up under the locker: a record found before it may have been purged since.
  mibTblLockerEnterExclusive(s->staTable->locker);
  void* record = nullptr;
  if (mibStaTblGetLookup(s->staTable, peerAddress, 1, &record, nullptr) == NDIS_STATUS_SUCCESS && record)
    tidDataCleanLocked(&static_cast<QosStationRecord*>(record)->tids[tid], peerAddress, &teardown);
  mibTblLockerLeaveExclusive(s->staTable->locker);
  // If no record was found, the teardown is empty and nothing is sent or freed.
  sendTeardown(s, &teardown);
}

// Returns the number of stations deleted. With clean 0 it removes stations that are already idle
// and sends nothing; otherwise it first tears down all 16 TIDs of each valid record of type 0,
// which makes that record idle and ready to delete.
ULONG prvhqosStaQosDataClean(QosService* s, MibStationTable* table, ULONG clean) {
  if (!s || !table) return BREADCRUMB(), 0;
  if (!table->headers || !table->hash) return 0;  // a table whose initialisation failed
  ULONG deleted = 0;
  // The walk includes index maxRecords itself, so the header array must have maxRecords + 1
  // entries.
  for (ULONG index = 0; index <= table->maxRecords; index++) {
    // A fresh teardown per record keeps the list within its 48 commands, as one record adds at
    // most 16 × 3.
    QosTeardown teardown{};
    // One record at a time, exclusive: the classification reads the table shared on
    // other processors, and another clean may walk it too.
    mibTblLockerEnterExclusive(table->locker);
    const MibStationEntryHeader& h = table->headers[index];
    if (h.valid && h.type == 0) {
      auto* sta = static_cast<QosStationRecord*>(h.record);
      UCHAR peer[6];
      // Copied out because the delete call below gets the address as its key while it removes the
      // entry that holds it.
      std::memcpy(peer, h.macAddress, 6);
      bool idle = true;
      for (ULONG t = 0; t < 16; t++) {
        if (clean) tidDataCleanLocked(&sta->tids[t], peer, &teardown);
        if (!prvhqosTidIsIdle(&sta->tids[t])) {
          idle = false;
          // Without clean, one busy TID settles the matter. With clean the loop must go on, or the
          // remaining TIDs would not be torn down.
          if (!clean) break;
        }
      }
      if (idle && mibStaTblDelete(table, peer) == NDIS_STATUS_SUCCESS) deleted++;
    }
    mibTblLockerLeaveExclusive(table->locker);
    // The record may be gone by now, so the commands rely on the bytes copied into the teardown.
    sendTeardown(s, &teardown);
  }
  return deleted;
}
