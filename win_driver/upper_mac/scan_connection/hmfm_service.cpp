// The management-frame service's context, life cycle and subscriptions.
#include "win_driver/framework/memory.h"
#include "win_driver/upper_mac/scan_connection/hmfm_internal.h"

namespace {

// Builds and tears down the management-frame service and connects its handlers to events. Creation
// allocates the context, its lock and the legacy table, reads a few registry settings, and
// subscribes to the init event alone. When that event arrives, hmfmEvInit binds the MIB tables to
// the service and subscribes the handlers of the table below. Removal frees what creation built,
// and creation uses it to undo a partial start.
constexpr char kName[] = "MGMT FRAME service";
constexpr ULONG kLegacyTableRecords = 16;
// Room for two pointers per record: 16 bytes on a 64-bit build.
constexpr ULONG kLegacyRecordSize = 2 * sizeof(void*);
constexpr ULONG kCcxS53Disabled = 0x8;  // bit 3 of CCXv4FeatureSet

struct Subscription {
  ULONG eventId;
  EventHandler handler;
};

NDIS_STATUS hmfmEvNicSetupComplete(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return STATUS_UNSUCCESSFUL;
  return NDIS_STATUS_SUCCESS;
}

// Passes the end of a reset on as HMAC_EV_SETUP_COMPLETE. A failed post is traced but not
// returned.
NDIS_STATUS hmfmEvResetComplete(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return STATUS_UNSUCCESSFUL;
  if (cfCreateAndPostEvent(flow, HMAC_EV_SETUP_COMPLETE, 0, nullptr, 0) != NDIS_STATUS_SUCCESS) BREADCRUMB();
  return NDIS_STATUS_SUCCESS;
}

// A handler may stand in several rows: hmfmEvPhyStateChanged serves four events and tells them
// apart by event->id, so a new row for it needs a look at that test.
const Subscription kSubscriptions[] = {
    {HMAC_EV_NIC_SETUP_COMPLETE, hmfmEvNicSetupComplete},
    {HMAC_EV_MGMT_FRAME_CREATE, hmfmEvMgmtFrameCreate},
    {HMAC_EV_MGMT_FRAME_FILL_COMPLETE, hmfmEvMgmtFrameFillComplete},
    {HMAC_EV_RX_MGMT_FRAME, hmfmEvRxMgmtFrame},
    {HMAC_EV_RESET_INIT, hmfmEvResetInit},
    {HMAC_EV_RESET_COMPLETE, hmfmEvResetComplete},
    {HMAC_EV_RESUME_INIT, hmfmEvResumeInit},
    {HMAC_EV_OID_802_11_BSSID_LIST, hmfmEvOidBssidList},
    {HMAC_EV_ATTEMPT_TO_CONNECT, hmfmEvAttemptToConnect},
    {HMAC_EV_NIC_CHANNEL_RESULT, hmfmEvNicChannelResult},
    {HMAC_EV_NIC_SCAN_COMPLETE, hmfmEvNicScanComplete},
    {HMAC_EV_HALT, hmfmEvPhyStateChanged},
    {HMAC_EV_RADIO_OFF_NO_SETUP, hmfmEvPhyStateChanged},
    {HMAC_EV_PHY_STATE_CHANGED, hmfmEvPhyStateChanged},
    {HMAC_EV_OWNERSHIP_PHY_STATE_CHANGED, hmfmEvPhyStateChanged},
    {HMAC_EV_OID_DOT11_FLUSH_BSS_LIST, hmfmDot11FlushBssListEvent},
    {HMAC_EV_ZERO_CONFIG_MASTERING_STATUS, hmfmEvtWzcMasteringStatus},
    {HMAC_EV_OID_802_11_CAPABILITY, hmfmEvt_802_11_Capability},
    {HMAC_EV_PROBE_REQ_FILL_EX, prvHmfmEvBeaconProbeFillEx},
    {HMAC_EV_PROBE_RESP_FILL_EX, prvHmfmEvBeaconProbeFillEx},
    {HMAC_EV_BEACON_FILL_EX, prvHmfmEvBeaconProbeFillEx},
    {HMAC_EV_OID_DOT11_ENUM_BSS_LIST, hmfmEvOidDot11EnumBssList},
    {HMAC_EV_OID_UPDATE_IE, prvHmfmEvUpdateIe},
};

// Also runs on a half-built context. The context was allocated zeroed, so a pointer not yet set is
// null and is skipped; the context itself goes last because it holds those pointers.
NDIS_STATUS hmfmRemoveService(MacService* service) {
  HmfmService* s = hmfmOf(service);
  if (!s) return STATUS_UNSUCCESSFUL;
  prvHmfmFreeStore(s);
  utilClearIeDesc(&s->scratchProbeOnly);
  if (s->legacyTable) mibBssTblFree(s->legacyTable);
  if (s->lock) OsFreeMemory(s->lock);
  OsFreeMemory(s);
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS hmfmEvInit(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return STATUS_UNSUCCESSFUL;
  HmfmService* s = hmfmOf(service);
  bssIeNodeListInitialize();
  Mib* mib = service->fp ? service->fp->mib : nullptr;
  // The string table is not required: without it the SSID below stays all zeros.
  if (!mib || !mib->bssTable || !mib->ordTable || !mib->varLenTable || !mib->regIntTable) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  service->mib = mib;
  service->bssTable = mib->bssTable;
  service->ordTable = mib->ordTable;
  service->varLenTable = mib->varLenTable;
  service->regIntTable = mib->regIntTable;
  service->regStrTable = mib->regStrTable;
  s->fakeOpenNone = mibRegTblGet(mib->regIntTable, kHmfmRegFakeOpenNoneEnabled);
  RtlZeroMemory(s->fakeOpenNoneSsid, sizeof(s->fakeOpenNoneSsid));
  if (const RegStrValue* text = mib->regStrTable ? mibRegStrTblGet(mib->regStrTable, kHmfmRegStrFakeOpenNoneSsid)
                                                 : nullptr) {
    // Clipped to the field's 32 bytes, with no length kept. A 5-byte text leaves 27 zeros after
    // it, while one of 32 or more fills the field without a terminator.
    const ULONG length = text->length < sizeof(s->fakeOpenNoneSsid) ? text->length : sizeof(s->fakeOpenNoneSsid);
    RtlCopyMemory(s->fakeOpenNoneSsid, text->text, length);
  }
  // Comes after the tables are bound, because handlers such as hmfmEvAttemptToConnect fail while
  // service->mib is null.
  for (const Subscription& sub : kSubscriptions)
    emRegisterHandlerForEvent(service->fp->eventManager, sub.eventId, service->serviceId, sub.handler);
  return NDIS_STATUS_SUCCESS;
}

}  // namespace

// Writes *out only on success. Once the context exists, each failure path releases it through
// hmfmRemoveService, so the caller has nothing to free.
NDIS_STATUS hmfmAddService(FlowProcessor* fp, ULONG serviceId, MacService** out) {
  if (!fp || !out) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  auto* s = static_cast<HmfmService*>(OsAllocateZeroedMemory(sizeof(HmfmService)));
  if (!s) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  s->head.serviceId = serviceId;
  s->head.fp = fp;
  s->head.freeFn = hmfmRemoveService;
  // The copy includes the terminating null, 19 bytes in all.
  static_assert(sizeof(kName) <= sizeof(s->head.name));
  RtlCopyMemory(s->head.name, kName, sizeof(kName));
  s->lock = static_cast<HmfmLockBlock*>(OsAllocateZeroedMemory(sizeof(HmfmLockBlock)));
  if (!s->lock) {
    BREADCRUMB();
    hmfmRemoveService(&s->head);
    return STATUS_UNSUCCESSFUL;
  }
  KeInitializeSpinLock(&s->lock->lock);
  KeInitializeSpinLock(&s->store.lock);
  s->legacyTable = mibBssTblConstruct();
  if (!s->legacyTable) {
    BREADCRUMB();
    hmfmRemoveService(&s->head);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  const NDIS_STATUS status = mibBssTblInitialize(s->legacyTable, kLegacyRecordSize, "BssIdListTable", kLegacyTableRecords);
  if (status != NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    hmfmRemoveService(&s->head);
    return status;
  }
  s->s53Enabled = 1;
  // In units of 100 ns this is 12 s. These defaults hold only when there is no integer registry
  // table; otherwise its values replace them, a zero included.
  s->rssiAgeTime = 120000000;
  s->fluctuationThreshold = 20;
  if (Mib* mib = fp->mib; mib && mib->regIntTable) {
    // The bit disables: a value of 0x8 or 0xF clears s53Enabled, while 0x7 leaves it at 1.
    if (mibRegTblGet(mib->regIntTable, kHmfmRegCcxV4FeatureSet) & kCcxS53Disabled) s->s53Enabled = 0;
    s->rssiAgeTime = mibRegTblGet(mib->regIntTable, kHmfmRegRssiAgeTime);
    s->fluctuationThreshold = static_cast<LONG>(mibRegTblGet(mib->regIntTable, kHmfmRegMaxRssiFluctuation));
  }
  if (emRegisterHandlerForEvent(fp->eventManager, HMAC_EV_INIT, serviceId, hmfmEvInit) != NDIS_STATUS_SUCCESS)
    BREADCRUMB();
  *out = &s->head;
  return NDIS_STATUS_SUCCESS;
}
