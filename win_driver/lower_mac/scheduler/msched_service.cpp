// The transmit scheduler's record, its subscriptions and the handlers that route MPDUs,
// completions, drops, triggers, flushes, resets and the radio switch to the EDCA engine.
#include "platform/ndis/nbl.h"
#include "win_driver/framework/memory.h"
#include "win_driver/framework/trace.h"
#include "win_driver/hardware/mhiff_card.h"
#include "win_driver/lower_mac/aux/mutil.h"
#include "win_driver/lower_mac/core/hmac_al_calls.h"
#include "win_driver/lower_mac/core/mmac_events.h"
#include "win_driver/lower_mac/core/mmac.h"
#include "win_driver/lower_mac/core/mmac_internal.h"
#include "win_driver/lower_mac/core/mmac_ordinals.h"
#include "win_driver/lower_mac/scheduler/msched.h"
#include "win_driver/lower_mac/scheduler/mtid_ba.h"
#include "win_driver/lower_mac/scheduler/msched_internal.h"

namespace {

constexpr LONG kDefaultTidToAc[kTidQueueCount] = {0, 1, 1, 0, 2, 2, 3, 3, 4, 4, 4, 4, 4, 4, 4, 4, 3, 0};
constexpr ULONG kStatisticsTimeOffset = 436;
constexpr ULONG MIB_SV_STATISTICS_A = 1508;  // coexistence activity of the last statistics period
constexpr ULONG MIB_SV_STATISTICS_B = 1509;  // periods in a row without that activity
constexpr ULONG kSchedRegBtOnThreshold = 56;
constexpr ULONG kSchedRegBtDuration = 57;  // the firmware's µs clock in the generic statistics record

bool calvex(const MmacSchedulerContext* s) { return schedIsCalvex(s); }

NDIS_STATUS postSetupComplete(FlowContext* flow) {
  if (cfCreateAndPostEvent(flow, MMAC_EV_SETUP_COMPLETE, 0, nullptr, 0) != NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  return NDIS_STATUS_SUCCESS;
}

void dropDescriptor(FlowContext* flow, MmacFragDesc* d) {
  if (mmacTxUtilPostDropPacketEvent(flow, d, d ? d->packet : nullptr) != NDIS_STATUS_SUCCESS) BREADCRUMB();
}

// Triggers dropped while scheduling was off are not replayed: a pass over the objects of
// the context (0 main, 1 second, 2 both) takes what waits. Scheduler lock held.
void resumePasses(MmacSchedulerContext* s, FlowContext* flow, ULONG kind) {
  if (!s->enabled || !calvex(s)) return;
  for (ULONG second = 0; second < 2; second++) {
    if ((kind == 0 && second) || (kind == 1 && !second)) continue;
    for (ULONG ac = 0; ac < 4; ac++)
      if (mmacEDCATriggerScheduling(s, flow, ac, second) != NDIS_STATUS_SUCCESS) BREADCRUMB();
  }
}

NDIS_STATUS handleSetup(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  MmacSchedulerContext* s = schedOf(service);
  {
    SchedLock lock(s);
    s->enabled = 1;
  }
  return postSetupComplete(flow);
}

// Reset begin and radio off: scheduling stops and every object drops what becomes ready.
NDIS_STATUS handleStop(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  MmacSchedulerContext* s = schedOf(service);
  SchedLock lock(s);
  if (s->enabled) s->savedEnabled = s->enabled;
  s->enabled = 0;
  if (calvex(s)) mmacEDCAResetAll(s, flow, 2);
  if (event->id == MMAC_EV_RESET_INIT) prvMmacSchedAckResetInit(s, flow);
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS handleRestart(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  MmacSchedulerContext* s = schedOf(service);
  {
    SchedLock lock(s);
    if (calvex(s)) mmacEDCAResetCompleteAll(s, flow, 2);
    s->enabled = 1;
    resumePasses(s, flow, 2);
  }
  if (event->id != MMAC_EV_RESET_COMPLETE) return NDIS_STATUS_SUCCESS;
  if (prvMmacSchedAckResetComplete(s, flow) != NDIS_STATUS_SUCCESS) BREADCRUMB();
  return postSetupComplete(flow);
}

NDIS_STATUS handleTriggerTid(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  auto* r = static_cast<MschedTriggerRecord*>(event->data);
  if (!r || event->length < sizeof(*r)) {
    BREADCRUMB();
    return NDIS_STATUS_SUCCESS;
  }
  MmacSchedulerContext* s = schedOf(service);
  SchedLock lock(s);
  if (!s->enabled || r->value >= kTidQueueCount || !calvex(s)) return NDIS_STATUS_SUCCESS;
  const ULONG object = mmacEDCAObjectOf(r->value, r->secondContext);
  const ULONG ac = s->edca[object].accessCategory;
  mmacEDCATriggerScheduling(s, flow, ac, r->secondContext);
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS handleEdcaTrigger(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  auto* r = static_cast<MschedTriggerRecord*>(event->data);
  if (!r || event->length < sizeof(*r) || r->value > 3) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  MmacSchedulerContext* s = schedOf(service);
  SchedLock lock(s);
  if (!s->enabled || !calvex(s)) return NDIS_STATUS_SUCCESS;
  return mmacEDCATriggerScheduling(s, flow, r->value, r->secondContext);
}

NDIS_STATUS handleMpduReady(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  auto* list = static_cast<FragmentList*>(event->data);
  if (!list || event->length < sizeof(*list) || list->count == 0 || list->count > kMaxFragments ||
      !list->fragments[0]) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  MmacSchedulerContext* s = schedOf(service);
  SchedLock lock(s);
  auto* object = static_cast<EdcaObject*>(list->fragments[0]->edcaObject);
  if (!object) BREADCRUMB();
  if (object && list->count > 1) {
    KeAcquireSpinLock(&object->lock, &object->lockIrql);
    object->pending += list->count - 1;
    KeReleaseSpinLock(&object->lock, object->lockIrql);
  }
  for (ULONG i = 0; i < list->count; i++) {
    MmacFragDesc* d = list->fragments[i];
    if (!d) {
      BREADCRUMB();
      continue;
    }
    const NDIS_STATUS status = s->enabled && object ? mmacEDCAPacketReady(object, flow, d) : STATUS_UNSUCCESSFUL;
    if (status != NDIS_STATUS_SUCCESS) dropDescriptor(flow, d);
  }
  // Every MPDU not committed was dropped: the flow goes on to complete it.
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS handleRawFrameReady(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  auto** slot = static_cast<MmacFragDesc**>(event->data);
  if (!slot || event->length < sizeof(*slot) || !*slot) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  MmacSchedulerContext* s = schedOf(service);
  MmacFragDesc* d = *slot;
  SchedLock lock(s);
  const ULONG object = mmacEDCAObjectOf(d->queueId, d->port);
  d->edcaObject = &s->edca[object];
  d->hardwareQueue = s->edca[object].hardwareQueue;
  if (!s->enabled || mmacEDCAAddRawFrame(&s->edca[object], d, flow) != NDIS_STATUS_SUCCESS) dropDescriptor(flow, d);
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS handleTxComplete(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  auto* r = static_cast<MmacTxCompleteRecord*>(event->data);
  if (!r || event->length < sizeof(*r) || !r->descriptor) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  MmacSchedulerContext* s = schedOf(service);
  auto* object = static_cast<EdcaObject*>(r->descriptor->edcaObject);
  if (!object) return NDIS_STATUS_SUCCESS;
  mmacEDCATxComplete(object, flow, r->descriptor->frameAirTime, r->descriptor->nominalLength);
  SchedLock lock(s);
  if (!s->enabled) return NDIS_STATUS_SUCCESS;
  if (mmacEDCATriggerScheduling(s, flow, object->index == 8 ? 0 : object->accessCategory, object->secondContext) !=
      NDIS_STATUS_SUCCESS)
    BREADCRUMB();
  return NDIS_STATUS_SUCCESS;
}

// An MPDU handed out by a fetch and given up before its commit: its object counts one
// pending less.
NDIS_STATUS handleDropPacket(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  auto* r = static_cast<MmacDropPacketRecord*>(event->data);
  if (!r || event->length < sizeof(*r)) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  auto* object = r->descriptor ? static_cast<EdcaObject*>(r->descriptor->edcaObject) : nullptr;
  if (!object || !mmacEDCAPendingDropped(object)) return NDIS_STATUS_SUCCESS;
  // A pass whose every MPDU was dropped brings no completion: the next pass starts here,
  // or the packets behind them would wait for traffic that may never come.
  MmacSchedulerContext* s = schedOf(service);
  SchedLock lock(s);
  if (s->enabled && calvex(s) &&
      mmacEDCATriggerScheduling(s, flow, object->index == 8 ? 0 : object->accessCategory, object->secondContext) !=
          NDIS_STATUS_SUCCESS)
    BREADCRUMB();
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS handlePacketRelease(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  auto* r = static_cast<MmacPacketReleaseRecord*>(event->data);
  if (!r || event->length < sizeof(*r) || !r->packet) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  MmacSchedulerContext* s = schedOf(service);
  TxPacketInfo* info = macPacketTxInfo(r->packet);
  if (!info) return WDRV_STATUS_BAD_ARGUMENT;
  MibLockRequest request{};
  request.staTable = s->staTable;
  imibAquireTblLock(s->mib, &request, 1, __func__);
  // The context of the packet: its station and queue id, found again from its header.
  void* record = nullptr;
  UCHAR index = 0;
  ULONG normal = 0;
  NDIS_STATUS status = mUtilGetStaEntryForFrame(s->staTable, s->ordTable, info->headerCopy, info->port, &record,
                                                &index, &normal);
  void* fieldPtr = nullptr;
  if (status == NDIS_STATUS_SUCCESS && record &&
      mibStaTblGetFld(s->staTable, kMmacStaFieldTx, record, &fieldPtr) == NDIS_STATUS_SUCCESS && fieldPtr) {
    auto* field = static_cast<StationTxField*>(fieldPtr);
    // A station whose contexts were renewed since the packet was queued has no count of it.
    if (field->generation == info->stationGeneration) {
      const ULONG tid = mTxUtilGetTidFromHeader(info->headerCopy, info->headerCopyLength, info->port);
      if (tid < kTidQueueCount) mmacTidContextPacketReleased(&field->tid[tid], flow, r->packet);
    }
  }
  imibReleaseTblLock(s->mib, &request, 1, __func__);
  return NDIS_STATUS_SUCCESS;
}

// Data time, protection time and overhead (the response) of the MSDU as one frame.
NDIS_STATUS prvAcCalcFragDuration(MmacSchedulerContext* s, MmacFragDesc* d, ULONG length, ULONG txFlags, ULONG* data,
                                  ULONG* protection, ULONG* overhead) {
  UCHAR preamble = 0;
  {
    SchedLock lock(s);
    preamble = s->shortPreamble;
  }
  return mTxUtilCalcFragDuration(length, d->rateWordCopy, d->responseRateCode, d->protectionRateWord, txFlags,
                                 preamble, data, protection, overhead);
}

// Air time of a 24- or 26-byte header at the fragment's rate.
ULONG headerTime(const MmacFragDesc* d, ULONG headerLength) {
  const ULONG code = d->rateWordCopy & 0xFF;
  const bool wide = headerLength == 26;
  if (!(d->rateWordCopy & 0x100)) {
    const LONG cck = mTxUtilCckRow(code);
    if (cck >= 0) return wide ? kMtxCckRows[cck].header208 : kMtxCckRows[cck].header192;
  }
  const LONG ofdm = mTxUtilOfdmRow((d->rateWordCopy & 0x100) ? 13 : code);
  if (ofdm < 0) {
    BREADCRUMB();
    return 0;
  }
  return wide ? kMtxOfdmRows[ofdm].header208 : kMtxOfdmRows[ofdm].header192;
}

ULONG ceilDiv(ULONG a, ULONG b) { return b ? (a + b - 1) / b : 17; }

}  // namespace

// Lowers the threshold so that each fragment of the MSDU fits the TXOP limit of its EDCA
// object (or the coexistence window), and may ask for RTS/CTS protection.
NDIS_STATUS mmacAcCalcFragThreshold(MmacSchedulerContext* s, MmacFragDesc* d, ULONG, ULONG* threshold) {
  if (!s || !d || !threshold) return WDRV_STATUS_BAD_ARGUMENT;
  const auto* object = static_cast<const EdcaObject*>(d->edcaObject);
  if (!object) return NDIS_STATUS_SUCCESS;
  const ULONG headerBytes = d->commandLength > d->txCommandLength ? d->commandLength - d->txCommandLength : 0;
  const ULONG msdu = headerBytes + d->payloadLength - d->padBytes;
  const ULONG onAir = msdu + d->secHeaderLength + 4 + d->secTrailerLength;
  ULONG data = 0, protection = 0, overhead = 0;
  const NDIS_STATUS status = prvAcCalcFragDuration(s, d, onAir, d->params.txFlags, &data, &protection, &overhead);
  ULONG limit = 0;
  {
    EdcaObject* o = const_cast<EdcaObject*>(object);
    KeAcquireSpinLock(&o->lock, &o->lockIrql);
    limit = o->params.txopLimit;
    KeReleaseSpinLock(&o->lock, o->lockIrql);
  }
  RxOnParams rxon{};
  if (status == NDIS_STATUS_SUCCESS &&
      mibOrdVarLenTblGetLocked(s->mib, MIB_VL_RXON_SENT, sizeof(rxon), &rxon) == NDIS_STATUS_SUCCESS) {
    const ULONG sum = mibOrdTblGet(s->ordTable, MIB_SV_STATISTICS_A);
    const ULONG quiet = mibOrdTblGet(s->ordTable, MIB_SV_STATISTICS_B);
    if ((rxon.filterFlags & 0x20) &&
        (sum > mibRegTblGet(s->regTable, kSchedRegBtOnThreshold) || (sum == 0 && quiet < 2))) {
      const ULONG bt = mibRegTblGet(s->regTable, kSchedRegBtDuration);
      limit = limit == 0 ? bt : (bt < limit ? bt : limit);
    }
  } else {
    BREADCRUMB();
  }
  if (limit == 0) return status;
  const ULONG m = d->macHeaderLength;
  if (m != 24 && m != 26) BREADCRUMB();
  const ULONG t = headerTime(d, m == 26 ? 26 : 24);
  const ULONG payloadTime = data > t ? data - t : 1;
  ULONG fixed = t + overhead + protection;
  if (limit <= fixed) return NDIS_STATUS_SUCCESS;
  ULONG n0 = 17;
  const bool protectedAlready = (d->params.txFlags & (kTxFlagRts | kTxFlagCtsToSelf)) != 0;
  if (!protectedAlready) {
    ULONG rtsData = 0, rtsProtection = 0, rtsOverhead = 0;
    const ULONG rtsLength = mibOrdTblGet(s->ordTable, MIB_RTS_THRESHOLD);
    if (prvAcCalcFragDuration(s, d, rtsLength, d->params.txFlags, &rtsData, nullptr, &rtsOverhead) ==
        NDIS_STATUS_SUCCESS) {
      ULONG frameTime = rtsData + rtsOverhead;
      if (frameTime > limit) frameTime = limit;
      if (frameTime > fixed) n0 = ceilDiv(payloadTime, frameTime - fixed);
      if (prvAcCalcFragDuration(s, d, rtsLength, d->params.txFlags | kTxFlagRts, nullptr, &rtsProtection, nullptr) ==
          NDIS_STATUS_SUCCESS)
        fixed = fixed - protection + rtsProtection;
    }
  }
  const ULONG n1 = limit > fixed ? ceilDiv(payloadTime, limit - fixed) : 17;
  ULONG count = 0;
  bool protect = false;
  if (n0 > 16) {
    count = n1 > 16 ? 16 : n1;
    protect = n1 <= 16;
  } else if (n1 > 16) {
    count = n0;
  } else if (3 * n1 < 2 * n0) {
    count = n1;
    protect = true;
  } else {
    count = n0;
  }
  if (protect) d->params.txFlags |= kTxFlagRts;
  if (count == 0) count = 1;
  const ULONG body = msdu > m ? msdu - m : 0;
  ULONG size = m + ceilDiv(body, count) + d->secHeaderLength + d->secTrailerLength + 4;
  size = (size + 1) & ~1u;
  if (size < *threshold) *threshold = size;
  return status;
}

namespace {

NDIS_STATUS handleFragThreshold(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  auto* r = static_cast<MtxFragThresholdRecord*>(event->data);
  if (!r || event->length < sizeof(*r) || !r->descriptor || !r->threshold) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  MmacSchedulerContext* s = schedOf(service);
  ULONG limit = 0xFFFFFFFF;
  const NDIS_STATUS status = mmacAcCalcFragThreshold(s, r->descriptor, r->queueId, &limit);
  if (limit < *r->threshold) *r->threshold = limit;
  return status;
}

// Hardware-queue flush of one context: the objects stop, the queues complete what they
// hold as flushed, and scheduling resumes.
NDIS_STATUS flushContext(MmacSchedulerContext* s, FlowContext* flow, ULONG kind) {
  if (!calvex(s)) return NDIS_STATUS_SUCCESS;
  ULONG saved = 0;
  {
    SchedLock lock(s);
    s->flushPending = 1;
    s->flushKind = kind;
    saved = s->enabled;
    s->enabled = 0;
    mmacEDCAResetAll(s, flow, kind);
  }
  // The queues complete their entries through the callbacks, which start flows of their
  // own: no scheduler lock is held meanwhile.
  for (ULONG i = 0; i < kEdcaObjects; i++) {
    if ((kind == 0 && i > 3) || (kind == 1 && i < 4)) continue;
    if (alonQueueFlush(flow->fp->alon, s->edca[i].hardwareQueue) != NDIS_STATUS_SUCCESS) BREADCRUMB();
  }
  {
    SchedLock lock(s);
    mmacEDCAResetCompleteAll(s, flow, kind);
    // Only the flush that switched scheduling off switches it on again: a second flush
    // meanwhile found it off and must not leave it so.
    if (saved) s->enabled = saved;
    s->flushPending = 0;
    resumePasses(s, flow, kind);
  }
  mmacSchedIndicateStatus(s, MMAC_STATUS_TX_FLUSH_COMPLETE);
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS handleTxFlush(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  return flushContext(schedOf(service), flow, 0);
}

NDIS_STATUS handlePanTxFlush(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  return flushContext(schedOf(service), flow, 1);
}

// The firmware's statistics carry its µs clock: the system time at its zero follows.
NDIS_STATUS handleUcodeStatistics(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  auto* r = static_cast<MmacNotificationRecord*>(event->data);
  if (!r || event->length < sizeof(*r) || !r->packet || r->length < 4 || r->length > 0xFFFF) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  if (r->packet[0] != 0x9D) return NDIS_STATUS_SUCCESS;
  MmacSchedulerContext* s = schedOf(service);
  auto* stats = static_cast<StatisticsParams*>(cfAllocate(flow, sizeof(StatisticsParams)));
  if (!stats) {
    BREADCRUMB();
    return NDIS_STATUS_SUCCESS;
  }
  if (mhiffTranslateCmd(s->mib, r->packet[0], 1, r->packet + 4, stats, r->length - 4) != NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    return NDIS_STATUS_SUCCESS;
  }
  ULONG clockUs = 0;
  RtlCopyMemory(&clockUs, stats->bytes + kStatisticsTimeOffset, sizeof(clockUs));
  LARGE_INTEGER now;
  KeQuerySystemTime(&now);
  const ULONG64 ticks = static_cast<ULONG64>(clockUs) * 10;
  SchedLock lock(s);
  s->firmwareTimeBase = static_cast<ULONG64>(now.QuadPart) > ticks ? static_cast<ULONG64>(now.QuadPart) - ticks : 0;
  return NDIS_STATUS_SUCCESS;
}

struct Subscription {
  ULONG eventId;
  EventHandler handler;
};

constexpr Subscription kSubscriptions[] = {
    {MMAC_EV_SETUP, handleSetup},
    {MMAC_EV_RESUME, handleSetup},
    {MMAC_EV_RESET_INIT, handleStop},
    {MMAC_EV_RESET_COMPLETE, handleRestart},
    {MMAC_EV_RADIO_OFF, handleStop},
    {MMAC_EV_RADIO_ON, handleRestart},
    {MMAC_EV_UCODE_STATISTICS, handleUcodeStatistics},
    {MMAC_EV_RXON_CMD_SENT, mmacSchedHandleRxonSent},
    {MMAC_EV_QOS_PARAMETERS, mmacSchedHandleOidZwlanQosParameters},
    {MMAC_EV_QOS_DEFAULTS, mmacSchedHandleOidZwlanQosDefault},
    {MMAC_EV_ADDTS, mmacSchedHandleAddTsOid},
    {MMAC_EV_DELTS, mmacSchedHandleDelTsOid},
    {MMAC_EV_OID_PACKET_BURST, mmacSchedHandleVokraBurstOid},
    {MMAC_EV_OID_CALC_FRAME_DURATION, mmacSchedHandleCalcFrameDurationOid},
    {MMAC_EV_TRIGGER_TID_SCHEDULING, handleTriggerTid},
    {MMAC_EV_EDCA_TRIGGER, handleEdcaTrigger},
    {MMAC_EV_FRAGMENTATION_THRESHOLD, handleFragThreshold},
    {MMAC_EV_MPDU_READY, handleMpduReady},
    {MMAC_EV_RAW_FRAME_READY, handleRawFrameReady},
    {MMAC_EV_TX_COMPLETE, handleTxComplete},
    {MMAC_EV_DROP_PACKET, handleDropPacket},
    {MMAC_EV_PACKET_RELEASE, handlePacketRelease},
    {MMAC_EV_TX_FLUSH, handleTxFlush},
    {MMAC_EV_PAN_TX_FLUSH, handlePanTxFlush},
};

NDIS_STATUS handleInit(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  MmacSchedulerContext* s = schedOf(service);
  Mib* mib = service->fp->mib;
  if (!mib || !mib->regIntTable || !mib->staTable || !mib->varLenTable || !mib->ordTable) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  s->mib = mib;
  s->regTable = mib->regIntTable;
  s->staTable = mib->staTable;
  s->varLenTable = mib->varLenTable;
  s->ordTable = mib->ordTable;
  for (const Subscription& row : kSubscriptions) {
    if (emRegisterHandlerForEvent(service->fp->eventManager, row.eventId, service->serviceId, row.handler) !=
        NDIS_STATUS_SUCCESS) {
      BREADCRUMB();
      return STATUS_UNSUCCESSFUL;
    }
  }
  if (mibOrdVarLenTblSetLocked(mib, MIB_VL_AC_QUEUE_MAP, sizeof(s->acQueueMap), s->acQueueMap) != NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  const MmacQosParams noQos{};
  if (mibOrdVarLenTblSetLocked(mib, MIB_VL_QOS_PARAMS, sizeof(noQos), &noQos) != NDIS_STATUS_SUCCESS ||
      mibOrdVarLenTblSetLocked(mib, MIB_VL_TID_TO_AC_MAP, sizeof(s->tidToAc), s->tidToAc) != NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  s->defaultTtl = mibRegTblGet(s->regTable, kSchedRegDefaultTtl);
  mibOrdTblSet(s->ordTable, MIB_PACKET_BURST_ENABLED, mibRegTblGet(s->regTable, kSchedRegPacketBurst));
  s->amsduEnabled = mibRegTblGet(s->regTable, kSchedRegAmsduEnabled);
  // The coexistence counters' quiet-period count starts at 2: no window until activity.
  mibOrdTblSet(s->ordTable, MIB_SV_STATISTICS_B, 2);
  // No IBSS power save announces stations yet: every station may receive.
  mibOrdTblSet(s->ordTable, MIB_IBSS_PS_STATE, 0xFFFFFFFF);
  mibOrdTblSet(s->ordTable, MIB_IBSS_AWAKE_MASK, 0xFFFFFFFF);
  s->enabled = 0;
  return mmacSchedBaInit(s);
}

NDIS_STATUS mmacSchedRemoveService(MacService* service) {
  if (!service) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  MmacSchedulerContext* s = schedOf(service);
  if (s->nblPool) NdisFreeNetBufferListPool(s->nblPool);
  if (calvex(s)) mmacEDCAReleaseAll(s);
  mmacSchedBaFree(s);
  OsFreeMemory(service);
  return NDIS_STATUS_SUCCESS;
}

}  // namespace

void mmacSchedIndicateStatus(MmacSchedulerContext* s, ULONG code) {
  if (!s) return;
  hmacAlPtIndicateStatus(mmacAlUpperFlowProcessor(s->head.fp), code, nullptr, 0);
}

void mmacSchedClearPanStaAwake(MmacSchedulerContext* s, const MmacFragDesc* d) {
  if (!s || !d) return;
  MibLockRequest request{};
  request.staTable = s->staTable;
  imibAquireTblLock(s->mib, &request, 1, __func__);
  void* record = nullptr;
  UCHAR index = 0;
  const NDIS_STATUS status =
      mibStaTblGetExact(s->staTable, d->command + d->txCommandLength + 4, 1, &record, &index);
  imibReleaseTblLock(s->mib, &request, 1, __func__);
  // An unknown receiver would clear station 0's bit.
  if (status != NDIS_STATUS_SUCCESS || !record) return;
  mibOrdTblInterlockedBitClear(s->ordTable, MIB_PAN_STA_AWAKE_MASK, 1u << (index & 31));
}

NDIS_STATUS mscdAddService(FlowProcessor* fp, ULONG serviceId, MacService** out) {
  if (!fp || !out || !fp->mib) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  auto* s = static_cast<MmacSchedulerContext*>(OsAllocateZeroedMemory(sizeof(MmacSchedulerContext)));
  if (!s) {
    BREADCRUMB();
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  const char name[] = "MmacScheduler";
  for (ULONG i = 0; i + 1 < sizeof(s->head.name) && name[i]; i++) s->head.name[i] = name[i];
  s->head.serviceId = serviceId;
  s->head.fp = fp;
  s->head.freeFn = mmacSchedRemoveService;
  KeInitializeSpinLock(&s->lock);
  // The lists the TID contexts build aggregate packets from: one NET_BUFFER each.
  NET_BUFFER_LIST_POOL_PARAMETERS pool{};
  pool.Header.Type = NDIS_OBJECT_TYPE_DEFAULT;
  pool.Header.Revision = NET_BUFFER_LIST_POOL_PARAMETERS_REVISION_1;
  pool.Header.Size = sizeof(pool);
  pool.fAllocateNetBuffer = TRUE;
  pool.PoolTag = PoolTag("WMTx");
  s->nblPool = NdisAllocateNetBufferListPool(fpGetMiniportAdapterHandle(fp), &pool);
  if (!s->nblPool) {
    BREADCRUMB();
    OsFreeMemory(s);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  s->macType = mibOrdTblGet(fp->mib->ordTable, MIB_MAC_TYPE);
  for (ULONG i = 0; i < kTidQueueCount; i++) s->tidToAc[i] = kDefaultTidToAc[i];
  for (ULONG i = 0; i < 4; i++) s->acQueueMap[i] = i;
  s->useDefaultQos = 1;
  s->firmwareTimeBase = kMschedNoTimeBase;
  s->defaultTtl = kMschedDefaultTtlUs;
  for (EdcaObject& o : s->edca) o.state = EDCA_INVALID_STATE;
  if (calvex(s)) mmacEDCACreateAll(s);
  if (emRegisterHandlerForEvent(fp->eventManager, MMAC_EV_INIT, serviceId, handleInit) != NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    NdisFreeNetBufferListPool(s->nblPool);
    OsFreeMemory(s);
    return STATUS_UNSUCCESSFUL;
  }
  *out = &s->head;
  return NDIS_STATUS_SUCCESS;
}
