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
#include "win_driver/lower_mac/data_path/mtx_amsdu.h"
#include "win_driver/lower_mac/core/mmac_send.h"
#include "win_driver/lower_mac/scheduler/msched.h"
#include "win_driver/lower_mac/scheduler/mtid_ba.h"
#include "win_driver/lower_mac/scheduler/mtid_ba_internal.h"
#include "win_driver/lower_mac/scheduler/msched_internal.h"

namespace {

constexpr LONG kDefaultTidToAc[kTidQueueCount] = {0, 1, 1, 0, 2, 2, 3, 3, 4, 4, 4, 4, 4, 4, 4, 4, 3, 0};

bool calvex(const MmacSchedulerContext* s) { return schedIsCalvex(s); }

NDIS_STATUS postSetupComplete(FlowContext* flow) {
  if (cfCreateAndPostEvent(flow, MMAC_EV_SETUP_COMPLETE, 0, nullptr, 0) != NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  return NDIS_STATUS_SUCCESS;
}

void dropDescriptor(MmacSchedulerContext* s, FlowContext* flow, MmacFragDesc* d) {
  if (mschedPostDrop(s, flow, d, d ? d->packet : nullptr) != NDIS_STATUS_SUCCESS) BREADCRUMB();
}

// Triggers dropped while scheduling was off are not replayed: a pass over the objects of
// the context (0 main, 1 second, 2 both) takes what waits. Scheduler lock held.
void resumePasses(MmacSchedulerContext* s, FlowContext* flow, ULONG kind) {
  if (!s->enabled) return;
  if (!calvex(s)) {
    for (ULONG i = 0; i < kAcQueues; i++)
      if (mmacAcTriggerScheduling(s, flow, i) != NDIS_STATUS_SUCCESS) BREADCRUMB();
    return;
  }
  for (ULONG second = 0; second < 2; second++) {
    if ((kind == 0 && second) || (kind == 1 && !second)) continue;
    for (ULONG ac = 0; ac < 4; ac++)
      if (mmacEDCATriggerScheduling(s, flow, ac, second) != NDIS_STATUS_SUCCESS) BREADCRUMB();
  }
}

NDIS_STATUS mmacSchedHandleSetup(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  MmacSchedulerContext* s = schedOf(service);
  {
    SchedLock lock(s);
    s->enabled = 1;
  }
  return postSetupComplete(flow);
}

// Reset begin and radio off: scheduling stops and every object drops what becomes ready.
// A flush still waiting for its reply ends here: the reset or radio off empties the
// queues it named, and a reply that comes later finds no flush to complete.
NDIS_STATUS stopScheduling(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  MmacSchedulerContext* s = schedOf(service);
  bool flushEnded = false;
  {
    SchedLock lock(s);
    if (s->enabled) s->savedEnabled = s->enabled;
    s->enabled = 0;
    s->stops++;
    flushEnded = s->flushPending != 0;
    if (flushEnded) s->flushPending = 0;
    if (calvex(s))
      mmacEDCAResetAll(s, flow, 2);
    else
      mmacAcSchedStop(s, flow);
    if (event->id == MMAC_EV_RESET_INIT) prvMmacSchedAckResetInit(s, flow);
  }
  // What the emptied queues could not post a drop for completes now.
  mmacSchedCompleteUndropped(s, flow);
  if (flushEnded) mmacSchedIndicateStatus(s, MMAC_STATUS_TX_FLUSH_COMPLETE);
  return NDIS_STATUS_SUCCESS;
}

// Reset complete and radio on: scheduling starts again.
NDIS_STATUS restartScheduling(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  MmacSchedulerContext* s = schedOf(service);
  {
    SchedLock lock(s);
    if (calvex(s))
      mmacEDCAResetCompleteAll(s, flow, 2);
    else
      mmacAcSchedRestart(s, flow);
    s->enabled = 1;
    resumePasses(s, flow, 2);
  }
  mmacAcSendCommitted(s, flow);
  mmacSchedCompleteUndropped(s, flow);
  if (event->id != MMAC_EV_RESET_COMPLETE) return NDIS_STATUS_SUCCESS;
  if (prvMmacSchedAckResetComplete(s, flow) != NDIS_STATUS_SUCCESS) BREADCRUMB();
  return postSetupComplete(flow);
}

NDIS_STATUS mmacSchedHandleResetInit(MacService* service, FlowContext* flow, MacEvent* event) {
  return stopScheduling(service, flow, event);
}

NDIS_STATUS mmacSchedHandleRadioOff(MacService* service, FlowContext* flow, MacEvent* event) {
  return stopScheduling(service, flow, event);
}

NDIS_STATUS mmacSchedHandleResetComplete(MacService* service, FlowContext* flow, MacEvent* event) {
  return restartScheduling(service, flow, event);
}

NDIS_STATUS mmacSchedHandleRadioOn(MacService* service, FlowContext* flow, MacEvent* event) {
  return restartScheduling(service, flow, event);
}

NDIS_STATUS mmacSchedHandleTriggerTidScheduling(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  auto* r = static_cast<MschedTriggerRecord*>(event->data);
  if (!r || event->length < sizeof(*r)) {
    BREADCRUMB();
    return NDIS_STATUS_SUCCESS;
  }
  MmacSchedulerContext* s = schedOf(service);
  {
    SchedLock lock(s);
    if (!s->enabled || r->value >= kTidQueueCount) return NDIS_STATUS_SUCCESS;
    if (!calvex(s)) {
      mmacAcSchedTriggerTid(s, flow, r->value);
    } else {
      const ULONG object = mmacEDCAObjectOf(r->value, r->secondContext);
      const ULONG ac = s->edca[object].accessCategory;
      mmacEDCATriggerScheduling(s, flow, ac, r->secondContext);
    }
  }
  mmacAcSendCommitted(s, flow);
  mmacSchedCompleteUndropped(s, flow);
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS mmacSchedHandleEDCATrigger(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  auto* r = static_cast<MschedTriggerRecord*>(event->data);
  if (!r || event->length < sizeof(*r) || r->value > 3) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  MmacSchedulerContext* s = schedOf(service);
  NDIS_STATUS status = NDIS_STATUS_SUCCESS;
  {
    SchedLock lock(s);
    if (!s->enabled || !calvex(s)) return NDIS_STATUS_SUCCESS;
    status = mmacEDCATriggerScheduling(s, flow, r->value, r->secondContext);
  }
  mmacSchedCompleteUndropped(s, flow);
  return status;
}

// A pass over one access-category queue (MAC types 0/1), named by its access category.
NDIS_STATUS mmacSchedHandleTriggerAcScheduling(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  auto* ac = static_cast<ULONG*>(event->data);
  if (!ac || event->length < sizeof(*ac) || *ac > 3) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  MmacSchedulerContext* s = schedOf(service);
  {
    SchedLock lock(s);
    if (!s->enabled || calvex(s)) return NDIS_STATUS_SUCCESS;
    const ULONG index = mmacAcQueueOf(s, *ac);
    if (index < kAcQueues && mmacAcTriggerScheduling(s, flow, index) != NDIS_STATUS_SUCCESS) BREADCRUMB();
  }
  mmacAcSendCommitted(s, flow);
  mmacSchedCompleteUndropped(s, flow);
  return NDIS_STATUS_SUCCESS;
}

// A list whose MPDUs were all dropped on their way (the security service found no usable
// key): nothing to send, and no failure to stop the flow before the drops run.
bool emptiedList(const MacEvent* event) {
  const auto* list = static_cast<const FragmentList*>(event->data);
  return list && event->length >= sizeof(*list) && list->count == 0;
}

// The list of an MMAC_EV_MPDU_READY; none (with a breadcrumb) when it is malformed.
FragmentList* fragmentListOf(MacEvent* event) {
  auto* list = static_cast<FragmentList*>(event->data);
  if (!list || event->length < sizeof(*list) || list->count == 0 || list->count > kMaxFragments ||
      !list->fragments[0]) {
    BREADCRUMB();
    return nullptr;
  }
  return list;
}

// MAC types 0/1: the MPDUs go to the access-category queues.
NDIS_STATUS mmacSchedHandleMpduReady(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  if (emptiedList(event)) return NDIS_STATUS_SUCCESS;
  FragmentList* list = fragmentListOf(event);
  if (!list) return WDRV_STATUS_BAD_ARGUMENT;
  MmacSchedulerContext* s = schedOf(service);
  {
    SchedLock lock(s);
    mmacAcSchedMpduReady(s, flow, list);
  }
  mmacAcSendCommitted(s, flow);
  mmacSchedCompleteUndropped(s, flow);
  return NDIS_STATUS_SUCCESS;
}

// MAC types 2/3: each MPDU goes to the EDCA object of its packet.
NDIS_STATUS mmacSchedHandleMpduReadyCalvex(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  if (emptiedList(event)) return NDIS_STATUS_SUCCESS;
  FragmentList* list = fragmentListOf(event);
  if (!list) return WDRV_STATUS_BAD_ARGUMENT;
  MmacSchedulerContext* s = schedOf(service);
  auto* object = static_cast<EdcaObject*>(list->fragments[0]->edcaObject);
  {
    SchedLock lock(s);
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
      if (status != NDIS_STATUS_SUCCESS) dropDescriptor(s, flow, d);
    }
  }
  mmacEDCASendCommitted(object, flow);
  // Every MPDU not committed was dropped: the flow goes on to complete it.
  mmacSchedCompleteUndropped(s, flow);
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS mmacSchedHandleRawFrameReady(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  auto** slot = static_cast<MmacFragDesc**>(event->data);
  if (!slot || event->length < sizeof(*slot) || !*slot) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  MmacSchedulerContext* s = schedOf(service);
  MmacFragDesc* d = *slot;
  EdcaObject* object = nullptr;
  {
    SchedLock lock(s);
    if (!calvex(s)) {
      mmacAcSchedRawFrame(s, flow, d);
    } else {
      object = &s->edca[mmacEDCAObjectOf(d->queueId, d->port)];
      d->edcaObject = object;
      d->hardwareQueue = object->hardwareQueue;
      if (!s->enabled || mmacEDCAAddRawFrame(object, d, flow) != NDIS_STATUS_SUCCESS) dropDescriptor(s, flow, d);
    }
  }
  mmacEDCASendCommitted(object, flow);
  mmacAcSendCommitted(s, flow);
  mmacSchedCompleteUndropped(s, flow);
  return NDIS_STATUS_SUCCESS;
}

// The completion record of an MMAC_EV_TX_COMPLETE; none (with a breadcrumb) when malformed.
MmacTxCompleteRecord* txCompleteRecordOf(MacEvent* event) {
  auto* r = static_cast<MmacTxCompleteRecord*>(event->data);
  if (!r || event->length < sizeof(*r) || !r->descriptor) {
    BREADCRUMB();
    return nullptr;
  }
  return r;
}

// MAC types 0/1.
NDIS_STATUS mmacSchedTxComplete(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  MmacTxCompleteRecord* r = txCompleteRecordOf(event);
  if (!r) return WDRV_STATUS_BAD_ARGUMENT;
  MmacSchedulerContext* s = schedOf(service);
  mmacAcSchedTxComplete(s, flow, r->descriptor);
  mmacAcSendCommitted(s, flow);
  mmacSchedCompleteUndropped(s, flow);
  return NDIS_STATUS_SUCCESS;
}

// MAC types 2/3.
NDIS_STATUS mmacSchedTxCompleteCalvex(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  MmacTxCompleteRecord* r = txCompleteRecordOf(event);
  if (!r) return WDRV_STATUS_BAD_ARGUMENT;
  MmacSchedulerContext* s = schedOf(service);
  auto* object = static_cast<EdcaObject*>(r->descriptor->edcaObject);
  if (!object) return NDIS_STATUS_SUCCESS;
  const ULONG airTime = r->descriptor->frameAirTime, nominalLength = r->descriptor->nominalLength;
  {
    SchedLock lock(s);
    if (!s->enabled) {
      mmacEDCATxComplete(object, flow, airTime, nominalLength);
      return NDIS_STATUS_SUCCESS;
    }
    if (mmacEDCATxCompleteAndTrigger(s, object, flow, airTime, nominalLength,
                                     object->index == 8 ? 0 : object->accessCategory,
                                     object->secondContext) != NDIS_STATUS_SUCCESS)
      BREADCRUMB();
  }
  mmacSchedCompleteUndropped(s, flow);
  return NDIS_STATUS_SUCCESS;
}

// The scheduler's part of a drop: the descriptor's object counts one pending less. No lock
// of the scheduler held.
void pendingDropped(MmacSchedulerContext* s, FlowContext* flow, MmacFragDesc* d) {
  if (!calvex(s)) {
    mmacAcSchedDropped(s, flow, d);
    return;
  }
  auto* object = d ? static_cast<EdcaObject*>(d->edcaObject) : nullptr;
  if (!object || !mmacEDCAPendingDropped(object)) return;
  // A pass whose every MPDU was dropped brings no completion: the next pass starts here,
  // or the packets behind them would wait for traffic that may never come.
  SchedLock lock(s);
  if (s->enabled &&
      mmacEDCATriggerScheduling(s, flow, object->index == 8 ? 0 : object->accessCategory, object->secondContext) !=
          NDIS_STATUS_SUCCESS)
    BREADCRUMB();
}

// An MPDU handed out by a fetch and given up before its commit: its object counts one
// pending less.
NDIS_STATUS mmacSchedHandleDropPacket(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  auto* r = static_cast<MmacDropPacketRecord*>(event->data);
  if (!r || event->length < sizeof(*r)) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  MmacSchedulerContext* s = schedOf(service);
  pendingDropped(s, flow, r->descriptor);
  mmacAcSendCommitted(s, flow);
  mmacSchedCompleteUndropped(s, flow);
  return NDIS_STATUS_SUCCESS;
}

// A queued packet leaves its TID context's counts. No lock of the scheduler held.
NDIS_STATUS releaseFromTidContext(MmacSchedulerContext* s, FlowContext* flow, MacPacket* packet) {
  TxPacketInfo* info = macPacketTxInfo(packet);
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
      if (tid < kTidQueueCount) mmacTidContextPacketReleased(&field->tid[tid], flow, packet);
    }
  }
  imibReleaseTblLock(s->mib, &request, 1, __func__);
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS mmacSchedHandlePacketRelease(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  auto* r = static_cast<MmacPacketReleaseRecord*>(event->data);
  if (!r || event->length < sizeof(*r) || !r->packet) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  return releaseFromTidContext(schedOf(service), flow, r->packet);
}

NDIS_STATUS mmacSchedHandleFragThreshold(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  auto* r = static_cast<MtxFragThresholdRecord*>(event->data);
  if (!r || event->length < sizeof(*r) || !r->descriptor || !r->threshold) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  MmacSchedulerContext* s = schedOf(service);
  ULONG limit = 0xFFFFFFFF;
  // A duration that cannot be computed leaves the threshold as it is; the MSDU goes on
  // (a failure here would stop a flag-1 flow and lose the packets queued behind it).
  if (mmacAcCalcFragThreshold(s, r->descriptor, &limit) != NDIS_STATUS_SUCCESS) BREADCRUMB();
  if (limit < *r->threshold) *r->threshold = limit;
  return NDIS_STATUS_SUCCESS;
}

constexpr UCHAR HOST_CMD_TX_QUEUE_FLUSH = 30;

// Passes stopped by a flush resume in flows of their own (the flush's reply comes in the
// DPC, outside any flow).
void startResumeFlows(MmacSchedulerContext* s, ULONG kind) {
  for (ULONG ac = 0; ac < 4; ac++) {
    if (!calvex(s)) {
      if (fpStartFlowWithEvent(s->head.fp, MMAC_EV_TRIGGER_AC_SCHEDULING, 0, &ac, sizeof(ac)) != NDIS_STATUS_SUCCESS)
        BREADCRUMB();
      continue;
    }
    MschedTriggerRecord trigger{ac, kind == 1 ? 1u : 0u};
    if (fpStartFlowWithEvent(s->head.fp, MMAC_EV_EDCA_TRIGGER, 0, &trigger, sizeof(trigger)) != NDIS_STATUS_SUCCESS)
      BREADCRUMB();
  }
}

// The microcode does not always answer a queue flush (a reply lost on the way, a command
// it never took): past this wait the flush ends without its reply.
constexpr ULONG kFlushReplyTimeoutMs = 1000;

// Ends the pending flush if it is the one numbered `sequence`: the switch as the
// flush found it, the objects of its context afresh, and the completion up. Nothing
// happens when no flush or a newer one waits, as for a reply whose flush a reset or the
// wait ended.
// No lock held.
void endPendingFlush(MmacSchedulerContext* s, ULONG sequence) {
  ULONG kind = 0;
  ULONG enabled = 0;
  {
    SchedLock lock(s);
    if (!s->flushPending || sequence != s->flushSequence) return;
    s->flushPending = 0;
    s->enabled = s->savedEnabled;
    kind = s->flushKind;
    if (!calvex(s))
      mmacAcSchedFlushComplete(s);
    else if (mmacEDCAResetCompleteAll(s, nullptr, kind) != NDIS_STATUS_SUCCESS)
      BREADCRUMB();
    enabled = s->enabled;
  }
  if (enabled) startResumeFlows(s, kind);
  mmacSchedIndicateStatus(s, MMAC_STATUS_TX_FLUSH_COMPLETE);
}

// The microcode has answered the queue flush: what the queues held came back flushed
// before this reply. The command's response record carries the flush's number, so that a
// late reply cannot end a newer flush. Interrupt DPC.
NDIS_STATUS mmacScheTxFlushCb(PVOID context, const TxReply*, PVOID* pair) {
  auto* s = static_cast<MmacSchedulerContext*>(context);
  if (!s || !pair) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  const ULONG sequence = static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(pair[0]));
  endPendingFlush(s, sequence);
  return NDIS_STATUS_SUCCESS;
}

// The wait for a flush's reply is over; the record names the flush it was armed for.
NDIS_STATUS mmacSchedHandleTxFlushTimeout(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  auto* sequence = static_cast<ULONG*>(event->data);
  if (!sequence || event->length < sizeof(*sequence)) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  endPendingFlush(schedOf(service), *sequence);
  return NDIS_STATUS_SUCCESS;
}

// Queue flush of one context (0 main, 1 second; MAC types 0/1 have the main one only):
// the objects or queues stop and start afresh, and command 30 has the microcode hand back
// what its queues hold; its reply (or the end of the wait for it) restores the switch.
// While scheduling is already off (another flush runs) or the NIC is busy no command goes
// and the flush is complete at once.
NDIS_STATUS prvmSchedHandleFlushRequest(MmacSchedulerContext* s, FlowContext* flow, ULONG kind) {
  if (!calvex(s) && kind != 0) return NDIS_STATUS_SUCCESS;
  ULONG mask = 0;
  ULONG sequence = 0;
  if (!calvex(s)) mmacTidFlushIterators(s, flow);
  {
    SchedLock lock(s);
    if (calvex(s)) {
      mmacEDCAResetAll(s, flow, kind);
      mmacEDCAResetCompleteAll(s, flow, kind);
    } else {
      mmacAcSchedStop(s, flow);
      mmacAcSchedRestart(s, flow);
    }
    if (s->enabled) {
      s->savedEnabled = 1;
      s->enabled = 0;
      if (mibOrdTblGet(s->ordTable, MIB_NIC_BUSY) != 0) {
        s->enabled = 1;
        s->savedEnabled = 0;
        // The queues' triggers were emptied with them: a pass takes what waits.
        if (!calvex(s)) resumePasses(s, flow, kind);
      } else {
        mask = kind == 0 ? 0x000F : kind == 1 ? 0x01F0 : 0x01FF;
        s->flushPending = 1;
        s->flushKind = kind;
        sequence = ++s->flushSequence;
      }
    }
  }
  // Fragments committed before the flush and not yet sent are dropped, not sent.
  mmacAcSendCommitted(s, flow);
  if (mask) {
    // Armed before the command goes: a reply polled inside the send ends the flush first.
    // Without its wait a lost reply would leave scheduling off for good: no command then,
    // and the flush is complete at once.
    if (cfCreateAndPostDelayedEvent(flow, MMAC_EV_TX_FLUSH_TIMEOUT, &sequence, sizeof(sequence), kFlushReplyTimeoutMs,
                                    0) == NDIS_STATUS_SUCCESS) {
      HostCommand command{HOST_CMD_TX_QUEUE_FLUSH, sizeof(mask), &mask,
                          reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(sequence)), flow};
      if (mmacAlSendCommandEx(s->head.fp, &command, nullptr, s, mmacScheTxFlushCb) == NDIS_STATUS_SUCCESS)
        return NDIS_STATUS_SUCCESS;
    }
    BREADCRUMB();
    {
      SchedLock lock(s);
      s->flushPending = 0;
      s->enabled = s->savedEnabled;
      resumePasses(s, flow, kind);
    }
    mmacAcSendCommitted(s, flow);
  }
  mmacSchedCompleteUndropped(s, flow);
  mmacSchedIndicateStatus(s, MMAC_STATUS_TX_FLUSH_COMPLETE);
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS mmacSchedHandleTxFlushOid(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  return prvmSchedHandleFlushRequest(schedOf(service), flow, 0);
}

NDIS_STATUS mmacSchedHandlePanTxFlushOid(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  return prvmSchedHandleFlushRequest(schedOf(service), flow, 1);
}

// The firmware's statistics carry its µs clock: the system time at its zero follows.
NDIS_STATUS mmacSchedUCodeStat(MacService* service, FlowContext* flow, MacEvent* event) {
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
  RtlCopyMemory(&clockUs, stats->bytes + StatisticsOffset::kClock, sizeof(clockUs));
  LARGE_INTEGER now;
  KeQuerySystemTime(&now);
  const ULONG64 ticks = static_cast<ULONG64>(clockUs) * 10;
  SchedLock lock(s);
  s->firmwareTimeBase = static_cast<ULONG64>(now.QuadPart) > ticks ? static_cast<ULONG64>(now.QuadPart) - ticks : 0;
  return NDIS_STATUS_SUCCESS;
}

// MAC types 0/1: the queue snapshot.
OidEventRequest* oidRequestOf(MacEvent* event) {
  if (!event->data || event->length < sizeof(OidEventRequest)) {
    BREADCRUMB();
    return nullptr;
  }
  return static_cast<OidEventRequest*>(event->data);
}

// The aggregate of an A-MSDU is done: its MSDUs go up and its blocks are freed.
NDIS_STATUS mmacSchedAMSDUTxComplete(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  auto* r = static_cast<MtxIndicationRecord*>(event->data);
  if (!r || event->length < sizeof(*r) || !r->packet) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  mtxAmsduComplete(service->fp, r->packet, r->status);
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS mmacSchedHandleSvOids(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  OidEventRequest* r = oidRequestOf(event);
  if (!r) return WDRV_STATUS_BAD_ARGUMENT;
  return mmacAcSchedSvAcQueue(schedOf(service), r);
}

// The IBSS awake set changed: packets waiting for a station that may now receive go in a
// pass of the main context.
NDIS_STATUS mmacSchedHandleAtimAwakeUpdate(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  MmacSchedulerContext* s = schedOf(service);
  {
    SchedLock lock(s);
    resumePasses(s, flow, 0);
  }
  mmacAcSendCommitted(s, flow);
  mmacSchedCompleteUndropped(s, flow);
  return NDIS_STATUS_SUCCESS;
}

// The MAC types a subscription row is for: all, those of the access-category queues (0/1)
// or those of the EDCA engine (2/3).
enum class MacTypes { All, AcQueues, Edca };

struct Subscription {
  ULONG eventId;
  EventHandler handler;
  MacTypes types = MacTypes::All;
};

constexpr Subscription kSubscriptions[] = {
    {MMAC_EV_SETUP, mmacSchedHandleSetup},
    {MMAC_EV_RESUME, mmacSchedHandleSetup},
    {MMAC_EV_RESET_INIT, mmacSchedHandleResetInit},
    {MMAC_EV_RESET_COMPLETE, mmacSchedHandleResetComplete},
    {MMAC_EV_RADIO_OFF, mmacSchedHandleRadioOff},
    {MMAC_EV_RADIO_ON, mmacSchedHandleRadioOn},
    {MMAC_EV_UCODE_STATISTICS, mmacSchedUCodeStat},
    {MMAC_EV_RXON_CMD_SENT, mmacSchedHandleRxonSent},
    {MMAC_EV_QOS_PARAMETERS, mmacSchedHandleOidZwlanQosParameters},
    {MMAC_EV_QOS_DEFAULTS, mmacSchedHandleOidZwlanQosDefault},
    {MMAC_EV_ADDTS, mmacSchedHandleAddTsOid},
    {MMAC_EV_DELTS, mmacSchedHandleDelTsOid},
    {MMAC_EV_OID_PACKET_BURST, mmacSchedHandleVokraBurstOid},
    {MMAC_EV_OID_CALC_FRAME_DURATION, mmacSchedHandleCalcFrameDurationOid},
    {MMAC_EV_TRIGGER_TID_SCHEDULING, mmacSchedHandleTriggerTidScheduling},
    {MMAC_EV_EDCA_TRIGGER, mmacSchedHandleEDCATrigger},
    {MMAC_EV_TRIGGER_AC_SCHEDULING, mmacSchedHandleTriggerAcScheduling},
    {MMAC_EV_FRAGMENTATION_THRESHOLD, mmacSchedHandleFragThreshold},
    {MMAC_EV_MPDU_READY, mmacSchedHandleMpduReady, MacTypes::AcQueues},
    {MMAC_EV_MPDU_READY, mmacSchedHandleMpduReadyCalvex, MacTypes::Edca},
    {MMAC_EV_RAW_FRAME_READY, mmacSchedHandleRawFrameReady},
    {MMAC_EV_TX_COMPLETE, mmacSchedTxComplete, MacTypes::AcQueues},
    {MMAC_EV_TX_COMPLETE, mmacSchedTxCompleteCalvex, MacTypes::Edca},
    {MMAC_EV_DROP_PACKET, mmacSchedHandleDropPacket},
    {MMAC_EV_PACKET_RELEASE, mmacSchedHandlePacketRelease},
    {MMAC_EV_TX_FLUSH, mmacSchedHandleTxFlushOid},
    {MMAC_EV_PAN_TX_FLUSH, mmacSchedHandlePanTxFlushOid},
    {MMAC_EV_TX_FLUSH_TIMEOUT, mmacSchedHandleTxFlushTimeout},
    // MAC types 0/1 (mac_queue_sched.cpp) and the A-MSDU aggregate.
    {MMAC_EV_OID_SV_AC_QUEUE, mmacSchedHandleSvOids},
    {MMAC_EV_TX_STATUS_224, mmacSchedAMSDUTxComplete},
    // IBSS announcements
    {MMAC_EV_ATIM_AWAKE_UPDATE, mmacSchedHandleAtimAwakeUpdate},
};

// The rows of the service's MAC type.
NDIS_STATUS prvmSchedulerRegisterToEvents(MacService* service) {
  const MacTypes skipped = calvex(schedOf(service)) ? MacTypes::AcQueues : MacTypes::Edca;
  for (const Subscription& row : kSubscriptions) {
    if (row.types == skipped) continue;
    if (emRegisterHandlerForEvent(service->fp->eventManager, row.eventId, service->serviceId, row.handler) !=
        NDIS_STATUS_SUCCESS) {
      BREADCRUMB();
      return STATUS_UNSUCCESSFUL;
    }
  }
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS mmacSchedHandleInit(MacService* service, FlowContext* flow, MacEvent* event) {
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
  if (prvmSchedulerRegisterToEvents(service) != NDIS_STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
  if (emInitializeTimerForEvent(service->fp->eventManager, MMAC_EV_TX_FLUSH_TIMEOUT) != NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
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
  s->adapterHandle = fpGetMiniportAdapterHandle(service->fp);
  if (!calvex(s)) mmacAcSchedInit(s);
  return mmacSchedBaInit(s);
}

NDIS_STATUS mmacSchedRemoveService(MacService* service) {
  if (!service) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  MmacSchedulerContext* s = schedOf(service);
  if (calvex(s))
    mmacEDCAReleaseAll(s);
  else
    mmacAcFree(s);
  mmacSchedAckSchedulerFree(s);
  if (s->nblPool) NdisFreeNetBufferListPool(s->nblPool);
  OsFreeMemory(service);
  return NDIS_STATUS_SUCCESS;
}

}  // namespace

void mmacSchedIndicateStatus(MmacSchedulerContext* s, ULONG code) {
  if (!s) return;
  hmacAlPtIndicateStatus(mmacAlUpperFlowProcessor(s->head.fp), code, nullptr, 0);
}

void prvEdcaClearPanStaAwake(MmacSchedulerContext* s, const MmacFragDesc* d) {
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

void mschedKeepUndropped(MmacSchedulerContext* s, MmacFragDesc* d, MacPacket* packet) {
  if (d) mtxFreeFragDesc(d);
  if (!s || !packet) return;
  KIRQL irql;
  KeAcquireSpinLock(&s->undroppedLock, &irql);
  if (packetQueuePushBack(&s->undropped, packet) != NDIS_STATUS_SUCCESS)
    BREADCRUMB();
  else
    WriteLongRelease(&s->undroppedCount, s->undroppedCount + 1);
  KeReleaseSpinLock(&s->undroppedLock, irql);
}

namespace {

// Keeps a drop that could not be posted for mmacSchedCompleteUndropped.
void keepDrop(MmacSchedulerContext* s, MmacFragDesc* d, MacPacket* packet) {
  KIRQL irql;
  KeAcquireSpinLock(&s->undroppedLock, &irql);
  if (d) {
    d->packet = packet;
    mschedDescListPushBack(&s->undroppedFirst, &s->undroppedLast, d);
    WriteLongRelease(&s->undroppedCount, s->undroppedCount + 1);
  } else if (packetQueuePushBack(&s->undropped, packet) != NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
  } else {
    WriteLongRelease(&s->undroppedCount, s->undroppedCount + 1);
  }
  KeReleaseSpinLock(&s->undroppedLock, irql);
}

}  // namespace

NDIS_STATUS mschedPostDrop(MmacSchedulerContext* s, FlowContext* flow, MmacFragDesc* d, MacPacket* packet) {
  const NDIS_STATUS status = mmacTxUtilPostDropPacketEvent(flow, d, packet);
  if (status == NDIS_STATUS_SUCCESS || !s || (!d && !packet)) return status;
  BREADCRUMB();
  keepDrop(s, d, packet);
  return status;
}

NDIS_STATUS mmacSchedPostDropPacket(FlowContext* flow, MmacFragDesc* d, MacPacket* packet, bool lockHeld) {
  MacService* service = flow && flow->fp ? scGetService(flow->fp->services, kMschedServiceId) : nullptr;
  if (!service || service->serviceId != kMschedServiceId) return mmacTxUtilPostDropPacketEvent(flow, d, packet);
  MmacSchedulerContext* s = schedOf(service);
  const NDIS_STATUS status = mschedPostDrop(s, flow, d, packet);
  if (status != NDIS_STATUS_SUCCESS && (d || packet) && !lockHeld) mmacSchedCompleteUndropped(s, flow);
  return status;
}

void mmacSchedCompleteUndropped(MmacSchedulerContext* s, FlowContext* flow) {
  if (ReadLongAcquire(&s->panPmChanged) && InterlockedExchange(&s->panPmChanged, 0))
    mmacSchedIndicateStatus(s, MMAC_STATUS_PAN_STA_PM_CHANGED);
  for (;;) {
    // What this processor kept is seen here; what another keeps after the read waits for
    // the next handler, as it would had it been kept after the lock was released.
    if (ReadLongAcquire(&s->undroppedCount) == 0) return;
    MmacFragDesc* d = nullptr;
    MacPacket* packet = nullptr;
    KIRQL irql;
    KeAcquireSpinLock(&s->undroppedLock, &irql);
    d = mschedDescListPopFront(&s->undroppedFirst, &s->undroppedLast);
    if (d) {
      packet = d->packet;
    } else if (s->undropped.first) {
      packet = reinterpret_cast<MacPacket*>(s->undropped.first);
      packetQueueRemove(&s->undropped, packet);
      packet->owningQueue = nullptr;
    }
    if ((d || packet) && s->undroppedCount) WriteLongRelease(&s->undroppedCount, s->undroppedCount - 1);
    KeReleaseSpinLock(&s->undroppedLock, irql);
    if (!d && !packet) return;
    // In the order of the drop's handlers: the transmit service's, then the scheduler's,
    // then the descriptor's free (a control frame's packet lives in its descriptor).
    if (packet && mtxDropPacketPart(s->head.fp, packet, STATUS_UNSUCCESSFUL)) {
      TxPacketInfo* info = macPacketTxInfo(packet);
      if (info->queued && releaseFromTidContext(s, flow, packet) != NDIS_STATUS_SUCCESS) BREADCRUMB();
      if (info->flags & kTxPktFlagAmsdu)
        mtxAmsduComplete(s->head.fp, packet, static_cast<ULONG>(STATUS_UNSUCCESSFUL));
      else
        hmacAlPtSendComplete(mmacAlUpperFlowProcessor(s->head.fp), packet, static_cast<ULONG>(STATUS_UNSUCCESSFUL));
    }
    if (!d) continue;
    pendingDropped(s, flow, d);
    if (d->selfAllocated)
      OsFreeMemory(d);
    else
      mtxFreeFragDesc(d);
  }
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
  KeInitializeSpinLock(&s->undroppedLock);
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
  mmacSchedInitAmsduLists();
  s->firmwareTimeBase = kMschedNoTimeBase;
  s->defaultTtl = kMschedDefaultTtlUs;
  for (EdcaObject& o : s->edca) o.state = EDCA_INVALID_STATE;
  if (calvex(s)) {
    mmacEDCACreateAll(s);
  } else if (mmacAcAllocate(s) != NDIS_STATUS_SUCCESS) {
    NdisFreeNetBufferListPool(s->nblPool);
    OsFreeMemory(s);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  if (emRegisterHandlerForEvent(fp->eventManager, MMAC_EV_INIT, serviceId, mmacSchedHandleInit) !=
      NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    mmacAcFree(s);
    NdisFreeNetBufferListPool(s->nblPool);
    OsFreeMemory(s);
    return STATUS_UNSUCCESSFUL;
  }
  *out = &s->head;
  return NDIS_STATUS_SUCCESS;
}
