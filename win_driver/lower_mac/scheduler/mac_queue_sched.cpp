// The scheduler's road on MAC types 0 and 1: its handlers hand MPDUs, raw frames,
// completions, drops, triggers, resets and flushes to the access-category queues; the
// EDCA parameter sets of the queues (defaults per RXON, explicit requests, packet burst);
// and the diagnostic snapshot.
#include "win_driver/framework/memory.h"
#include "win_driver/framework/trace.h"
#include "win_driver/framework/util.h"
#include "win_driver/hardware/mhiff_card.h"
#include "win_driver/lower_mac/aux/mutil.h"
#include "win_driver/lower_mac/core/mmac.h"
#include "win_driver/lower_mac/core/mmac_events.h"
#include "win_driver/lower_mac/core/mmac_oids.h"
#include "win_driver/lower_mac/core/mmac_ordinals.h"
#include "win_driver/lower_mac/core/mmac_send.h"
#include "win_driver/lower_mac/data_path/mrx.h"
#include "win_driver/lower_mac/data_path/mtx_amsdu.h"
#include "win_driver/lower_mac/core/mcnct.h"
#include "win_driver/lower_mac/scheduler/mac_queue_internal.h"
#include "win_driver/lower_mac/scheduler/msched_internal.h"

namespace {

// Steers fragments to access-category queues by index and keeps those queues' contention
// parameters in step with the device and the MIB. A parameter change is worked out under the table
// lock, written under each queue's lock, read back from the queues into command 19 and then copied
// to the MIB. The scheduler's useDefaultQos byte decides whether an RXON or a burst change may
// replace the sets, or whether explicitly requested ones stand. The scheduler lock is taken before
// a queue's lock, and it is given up before the command is sent.
constexpr ULONG kRxonShortPreamble = 0x20;
constexpr ULONG kRxonProtection = 0x08;
constexpr ULONG kRxonShortSlot = 0x10;
constexpr ULONG kFilterAssociated = 0x20;
constexpr UCHAR kRxonDeviceIbss = 4;
constexpr UCHAR HOST_CMD_QOS_PARAMS = 19;
constexpr ULONG kMmacRegConnectionPriority = 0;
constexpr ULONG kMmacRegIbssQosEnabled = 60;
constexpr ULONG kMmacRegTgeEnableBits = 61;
// First of four consecutive registers, 151 to 154, read as this index plus 0 to 3.
constexpr ULONG kMmacRegPibssTxop = 151;  // best effort, background, video, voice
constexpr ULONG kMmacRegPacketBurst = 77;
// Four leading bytes, four entries of 8 bytes, then the QoS info byte at 36 and the HT byte at 37:
// 4 + 32 + 2 = 38.
constexpr ULONG kQosParametersRequestBytes = 38;

// Holds the scheduler lock for a scope, with an early way out for a callee that must send without
// it. The saved IRQL lives in the context beside the lock, so it belongs to whoever holds the
// lock.
class Locked {
 public:
  explicit Locked(MmacSchedulerContext* s) : s_(s) { KeAcquireSpinLock(&s_->lock, &s_->lockIrql); }
  ~Locked() { Release(); }
  void Release() {
    if (!s_) return;
    MmacSchedulerContext* s = s_;
    // Cleared before the unlock, so the destructor does nothing after an early release and the
    // lock is not released twice.
    s_ = nullptr;
    KeReleaseSpinLock(&s->lock, s->lockIrql);
  }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

 private:
  MmacSchedulerContext* s_;
};

// The caller holds the queue's lock, so a reader under that lock sees all four values from one
// set.
void setParams(AcQueue* q, USHORT cwMin, USHORT cwMax, UCHAR aifsn, USHORT txop) {
  q->cwMin = cwMin;
  q->cwMax = cwMax;
  // Only the low four bits carry the AIFSN; the queue's upper four are kept. With 0x52 stored and
  // 7 given, the result is 0x57.
  q->aifsn = static_cast<UCHAR>((q->aifsn & 0xF0) | (aifsn & 0x0F));
  q->txopLimit = txop;
}

struct QueueSets {
  EdcaAcParams set[kAcQueues];  // by queue index
  // Stays false when best effort has no queue; applySets then leaves all queues as they are.
  bool valid;
};

// The default sets of the queues from an RXON, with the variable-length table locked
// (for the category map). They are applied under the queues' locks once that lock is
// released: the re-evaluation takes a queue's lock before the MIB's.
QueueSets prvmSchedulerInitQoSParams(MmacSchedulerContext* s, const RxOnParams& rxon) {
  QueueSets out{};
  USHORT tb = 0, tk = 0, tv = 0, to = 0;
  // The four TXOP values stay 0 unless HT mode is 1 and the priority register reads 4. A zero
  // later selects the built-in limit for video and voice, but is used as it stands for best effort
  // and background.
  if (mibOrdTblGet(s->ordTable, MIB_HT_MODE) == 1) {
    s->htEnabled = 1;
    if (mibRegTblGet(s->regTable, kMmacRegConnectionPriority) == 4) {
      tb = static_cast<USHORT>(mibRegTblGet(s->regTable, kMmacRegPibssTxop));
      tk = static_cast<USHORT>(mibRegTblGet(s->regTable, kMmacRegPibssTxop + 1));
      tv = static_cast<USHORT>(mibRegTblGet(s->regTable, kMmacRegPibssTxop + 2));
      to = static_cast<USHORT>(mibRegTblGet(s->regTable, kMmacRegPibssTxop + 3));
    }
  }
  USHORT cw = 15;
  bool dsss = false;
  if (rxon.deviceType == kRxonDeviceIbss) {
    const ULONG ibssQos = mibRegTblGet(s->regTable, kMmacRegIbssQosEnabled);
    // This function can raise qosEnabled but not clear it, so a caller wanting a fresh decision
    // zeroes it first, as the RXON handler does. For other device types the caller's value stands.
    if ((mibRegTblGet(s->regTable, kMmacRegTgeEnableBits) & 1) && (ibssQos & 3)) s->qosEnabled = 1;
    const ULONG rates = mibOrdTblGet(s->ordTable, MIB_OPERATIONAL_RATES);
    // The larger window applies with protection on, or when bits 0-7 and 16-23 of the rate mask
    // are both empty.
    if ((rxon.flags & kRxonProtection) || ((rates & 0xFF) == 0 && ((rates >> 16) & 0xFF) == 0)) {
      cw = 31;
      dsss = true;
    }
  } else if (!(rxon.flags & kRxonShortSlot)) {
    cw = 31;
    dsss = true;
  }
  USHORT tp = 0;
  // The burst limit is one beacon interval times 1000, capped to fit 16 bits: an interval of 50
  // gives 50000, while 100 would give 100000 and becomes 65535. It is for the non-QoS case; with
  // QoS each category has its own limit.
  if ((rxon.filterFlags & kFilterAssociated) && mibOrdTblGet(s->ordTable, MIB_PACKET_BURST_ENABLED) &&
      !s->qosEnabled) {
    const ULONG burst = 1000 * mibOrdTblGet(s->ordTable, MIB_BEACON_INTERVAL);
    tp = static_cast<USHORT>(burst > 0xFFFF ? 0xFFFF : burst);
  }
  ULONG index[4];
  for (ULONG ac = 0; ac < 4; ac++) index[ac] = mTxUtilGetAcQueueLocked(s->varLenTable, ac);
  // Best effort's queue is indispensable, since its set is the base case. The other three
  // categories are checked one by one below and skipped if unmapped.
  if (index[0] >= kAcQueues) {
    BREADCRUMB();
    return out;
  }
  out.valid = true;
  const EdcaAcParams be = {cw, 1023, static_cast<UCHAR>(s->qosEnabled ? 3 : 2), 0, s->qosEnabled ? tb : tp};
  if (!s->qosEnabled) {
    // Best effort's set, burst TXOP included, on every queue.
    for (EdcaAcParams& set : out.set) set = be;
    return out;
  }
  // Starting from the present values means that a queue no category maps to gets its own set back
  // when the sets are applied.
  for (ULONG i = 0; i < kAcQueues; i++) {
    AcQueue* q = &s->acQueues[i];
    out.set[i] = {q->cwMin, q->cwMax, q->aifsn, 0, q->txopLimit};
  }
  // Windows have the form 2^n - 1, so they are halved on cw + 1. A cw of 15 gives 7 and 3; 31
  // gives 15 and 7.
  const USHORT half = static_cast<USHORT>((cw + 1) / 2 - 1);
  const USHORT quarter = static_cast<USHORT>((cw + 1) / 4 - 1);
  out.set[index[0]] = be;
  if (index[1] < kAcQueues) out.set[index[1]] = {cw, 1023, 7, 0, tk};
  // Video's window runs from half to cw and voice's from quarter to half, so with cw 15 voice
  // draws from 3 to 7 and video from 7 to 15.
  if (index[2] < kAcQueues) out.set[index[2]] = {half, cw, 2, 0, static_cast<USHORT>(tv ? tv : (dsss ? 6016 : 3008))};
  if (index[3] < kAcQueues)
    out.set[index[3]] = {quarter, half, 2, 0, static_cast<USHORT>(to ? to : (dsss ? 3264 : 1504))};
  return out;
}

void applySets(MmacSchedulerContext* s, const QueueSets& sets) {
  if (!sets.valid) return;
  for (ULONG i = 0; i < kAcQueues; i++) {
    AcQueueLock lock(&s->acQueues[i]);
    const EdcaAcParams& p = sets.set[i];
    setParams(&s->acQueues[i], p.cwMin, p.cwMax, p.aifsn, p.txopLimit);
  }
}

// The defaults of an RXON into the queues.
void deriveDefaults(MmacSchedulerContext* s, const RxOnParams& rxon) {
  MibLockRequest locks{};
  locks.varLenTable = s->varLenTable;
  imibAquireTblLock(s->mib, &locks, 1, __func__);
  const QueueSets sets = prvmSchedulerInitQoSParams(s, rxon);
  imibReleaseTblLock(s->mib, &locks, 1, __func__);
  applySets(s, sets);
}

// Command 19 from the four queues and the MIB copy. With `release` the caller holds the
// scheduler lock; it is dropped around the send and not taken again.
NDIS_STATUS prvmSchedSendQoSParams(MmacSchedulerContext* s, FlowContext* flow, Locked* release) {
  MmacQosParams payload{};
  for (ULONG i = 0; i < kAcQueues; i++) {
    AcQueue* q = &s->acQueues[i];
    AcQueueLock lock(q);
    payload.ac[i] = {q->cwMin, q->cwMax, static_cast<UCHAR>(q->aifsn & 0x0F), 0, q->txopLimit};
  }
  if (s->qosEnabled) payload.flags |= 0x01;
  if (s->htEnabled) payload.flags |= 0x02;
  // Flag 0x10 needs bit 0x20 of the QoS info set and bit 0x40 clear.
  if ((s->qosInfo & 0x20) && !(s->qosInfo & 0x40)) payload.flags |= 0x10;
  // Everything read from the scheduler is in the local payload by now, so the send can run without
  // the lock. The caller's guard is spent after this, and the caller must not touch guarded fields
  // again.
  if (release) release->Release();
  // A busy NIC skips the command, yet the MIB copy below is still updated. A failed send, in
  // contrast, returns before the copy changes.
  if (mibOrdTblGet(s->ordTable, MIB_NIC_BUSY) == 0) {
    HostCommand command{};
    command.commandId = HOST_CMD_QOS_PARAMS;
    command.length = sizeof(payload);
    command.payload = &payload;
    command.flowContext = flow;
    const NDIS_STATUS status = mmacAlSendCommandEx(s->head.fp, &command, nullptr, nullptr, nullptr);
    if (status != NDIS_STATUS_SUCCESS) {
      BREADCRUMB();
      return status;
    }
  }
  MibLockRequest locks{};
  locks.varLenTable = s->varLenTable;
  imibAquireTblLock(s->mib, &locks, 1, __func__);
  const NDIS_STATUS status = mUtilSetQoSParams(s->varLenTable, &payload);
  imibReleaseTblLock(s->mib, &locks, 1, __func__);
  if (status != NDIS_STATUS_SUCCESS) BREADCRUMB();
  return status;
}

// Leaves a trace on failure and passes the status through unchanged.
NDIS_STATUS requestStatus(NDIS_STATUS status) {
  if (status != NDIS_STATUS_SUCCESS) BREADCRUMB();
  return status;
}

}  // namespace

// First half of a reset, with mmacAcSchedRestart as the second; neither returns a status, so a
// failure shows in the trace alone.
void mmacAcSchedStop(MmacSchedulerContext* s, FlowContext* flow) {
  if (mmacAcResetInit(s, flow) != NDIS_STATUS_SUCCESS) BREADCRUMB();
}

void mmacAcSchedRestart(MmacSchedulerContext* s, FlowContext* flow) {
  if (mmacAcResetComplete(s, flow) != NDIS_STATUS_SUCCESS) BREADCRUMB();
}

// Goes from TID to category to queue index. A TID out of range, a category outside 0 to 3 or an
// unmapped queue ends the call quietly.
void mmacAcSchedTriggerTid(MmacSchedulerContext* s, FlowContext* flow, ULONG tid) {
  if (tid >= kTidQueueCount || s->tidToAc[tid] < 0 || s->tidToAc[tid] > 3) return;
  const ULONG index = mmacAcQueueOf(s, static_cast<ULONG>(s->tidToAc[tid]));
  if (index < kAcQueues) mmacAcTriggerScheduling(s, flow, index);
}

void mmacAcSchedMpduReady(MmacSchedulerContext* s, FlowContext* flow, FragmentList* list) {
  for (ULONG i = 0; i < list->count; i++) {
    MmacFragDesc* d = list->fragments[i];
    if (!d) {
      BREADCRUMB();
      continue;
    }
    // Tested for each fragment, so if the scheduler is disabled partway through the list the
    // remainder is dropped rather than queued.
    if (!s->enabled) {
      acDrop(s, flow, d);
      continue;
    }
    mmacAcAddFragment(s, flow, d, d->endOfBatch);
  }
}

void mmacAcSchedRawFrame(MmacSchedulerContext* s, FlowContext* flow, MmacFragDesc* d) {
  // The all-ones index fails the range test below, so a frame without a valid category takes the
  // same drop path as one whose category has no queue.
  const ULONG index = d->accessCategory >= 0 && d->accessCategory < 4
                          ? mmacAcQueueOf(s, static_cast<ULONG>(d->accessCategory))
                          : 0xFFFFFFFF;
  if (!s->enabled || index >= kAcQueues) {
    acDrop(s, flow, d);
    return;
  }
  // The queue index is kept in the descriptor because completion uses it to find the queue again.
  d->hardwareQueue = index;
  // A raw frame is a batch of its own; the mark tells the queue that nothing more follows it.
  d->endOfBatch = 1;
  mmacAcAddFragment(s, flow, d, 1);
}

void mmacAcSchedTxComplete(MmacSchedulerContext* s, FlowContext* flow, MmacFragDesc* d) {
  // The completion is accounted for even when the scheduler is disabled, so the in-flight sums
  // still come down; only the trigger for more work depends on enabled.
  mmacAcTxComplete(s, flow, d->frameAirTime, d->nominalLength, d->hardwareQueue);
  Locked lock(s);
  if (s->enabled && d->hardwareQueue < kAcQueues) mmacAcTriggerScheduling(s, flow, d->hardwareQueue);
}

// A fragment that was to end an extraction batch never reached its queue: without this
// the queue would wait for it in the scheduling state for ever.
void mmacAcSchedDropped(MmacSchedulerContext* s, FlowContext* flow, MmacFragDesc* d) {
  if (!d || !d->endOfBatch || d->accessCategory < 0 || d->accessCategory > 3) return;
  const ULONG index = mmacAcQueueOf(s, static_cast<ULONG>(d->accessCategory));
  // Clearing the mark makes a second call for the same descriptor return at the first test.
  d->endOfBatch = 0;
  Locked lock(s);
  if (s->enabled && index < kAcQueues) mmacAcReEvaluate(s, flow, index);
}

// The microcode handed back what the flush found before its reply: no fragment is in
// flight any more, and sums still held are stale.
void mmacAcSchedFlushComplete(MmacSchedulerContext* s) {
  for (AcQueue& q : s->acQueues) {
    AcQueueLock lock(&q);
    // Leftover sums are traced before being cleared, as completions should already have brought
    // them to zero.
    if (q.inFlightAirTime || q.inFlightBytes || q.inFlightCount) BREADCRUMB();
    q.inFlightAirTime = 0;
    q.inFlightBytes = 0;
    q.inFlightCount = 0;
  }
}

NDIS_STATUS mmacAcSchedRxonSent(MmacSchedulerContext* s, FlowContext* flow, const RxOnParams& rxon) {
  Locked lock(s);
  // An RXON without the associated filter flag resets the queues, both halves back to back under
  // the scheduler lock.
  if (!(rxon.filterFlags & kFilterAssociated) && s->enabled) {
    mmacAcResetInit(s, flow);
    mmacAcResetComplete(s, flow);
  }
  // Zeroed before the derivation, which can only raise these two flags; otherwise the previous
  // RXON's answer would carry over.
  s->qosEnabled = 0;
  s->htEnabled = 0;
  schedSetShortPreamble(s, (rxon.flags & kRxonShortPreamble) != 0);
  if (s->useDefaultQos) deriveDefaults(s, rxon);
  return prvmSchedSendQoSParams(s, flow, &lock);
}

NDIS_STATUS mmacAcSchedQosParameters(MmacSchedulerContext* s, FlowContext* flow, const OidEventRequest* r) {
  if (!r->buffer || r->bufferLength < kQosParametersRequestBytes) {
    // The whole record or nothing: a short request changes no set.
    if (r->bytesNeeded) *r->bytesNeeded = kQosParametersRequestBytes;
    return requestStatus(NDIS_STATUS_INVALID_LENGTH);
  }
  const auto* bytes = static_cast<const UCHAR*>(r->buffer);
  // The request's first two entries are in the opposite order to the queues: queue 0 reads entry 1
  // at byte 12, queue 1 reads entry 0 at byte 4, and queues 2 and 3 read bytes 20 and 28.
  static constexpr ULONG kEntry[kAcQueues] = {1, 0, 2, 3};
  Locked lock(s);
  // From here on RXONs and burst changes leave the sets alone, until mmacAcSchedQosDefaults hands
  // them back.
  s->useDefaultQos = 0;
  s->qosEnabled = 1;
  for (ULONG i = 0; i < kAcQueues; i++) {
    EdcaAcParams p{};
    RtlCopyMemory(&p, bytes + 4 + kEntry[i] * 8, sizeof(p));
    AcQueue* q = &s->acQueues[i];
    AcQueueLock queueLock(q);
    setParams(q, p.cwMin, p.cwMax, p.aifsn, p.txopLimit);
  }
  s->htEnabled = bytes[37];
  s->qosInfo = bytes[36];
  return requestStatus(prvmSchedSendQoSParams(s, flow, &lock));
}

NDIS_STATUS mmacAcSchedQosDefaults(MmacSchedulerContext* s) {
  Locked lock(s);
  // Changes no queue by itself: the explicit sets remain until the next RXON or burst change
  // derives new ones.
  s->useDefaultQos = 1;
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS mmacAcSchedBurstSet(MmacSchedulerContext* s, FlowContext* flow) {
  // The scheduler's QoS bytes change under its lock, as on the RXON road; it is dropped
  // around the command.
  Locked lock(s);
  // With explicit sets in force a burst change has nothing to alter, so it succeeds without
  // sending a command.
  if (!s->useDefaultQos) return NDIS_STATUS_SUCCESS;
  RxOnParams rxon{};
  // The derivation needs the stored RXON; if it cannot be read, the request fails with the queues
  // untouched.
  if (mibOrdVarLenTblGetLocked(s->mib, MIB_VL_RXON, sizeof(rxon), &rxon) != NDIS_STATUS_SUCCESS)
    return requestStatus(STATUS_UNSUCCESSFUL);
  deriveDefaults(s, rxon);
  return requestStatus(prvmSchedSendQoSParams(s, flow, &lock));
}

NDIS_STATUS mmacAcSchedSvAcQueue(MmacSchedulerContext* s, const OidEventRequest* r) {
  if (r->oid != OID_SV_AC_QUEUE) return NDIS_STATUS_SUCCESS;
  Locked lock(s);
  // A missing buffer is passed on with length 0, whatever length the request claims.
  return mmacAcSnapshot(s, static_cast<UCHAR*>(r->buffer), r->buffer ? r->bufferLength : 0, r->bytesWritten,
                        r->bytesNeeded);
}

void mmacAcSchedInit(MmacSchedulerContext* s) {
  // Any nonzero register value is stored as 1.
  mibOrdTblSet(s->ordTable, MIB_PACKET_BURST_ENABLED, mibRegTblGet(s->regTable, kMmacRegPacketBurst) ? 1 : 0);
  for (AcQueue& q : s->acQueues) q.schedFactor = static_cast<USHORT>(mibRegTblGet(s->regTable, kMmacRegSchedAcFactor));
}

void mmacSchedInitAmsduLists() {
  OsInitLookasideList(sizeof(AmsduPacketBlock), PoolTag("VokM"), 4);
  OsInitLookasideList(kAmsduDataBytes, PoolTag("VokN"), 4);
}

MacPacket* mmacEdcaExtractPacket(MmacSchedulerContext* s, FlowContext* flow, TidContext* context) {
  TidExtractRequest request{};
  request.nblPool = s->nblPool;
  request.adapter = s->adapterHandle;
  request.reserved20 = 20;
  UCHAR broadcast = 0;
  utilGetBCastByInterface(context->interfaceNumber, s->ordTable, &broadcast);
  // A-MSDU is allowed only for a non-broadcast station whose record reads back with an HT flag of
  // 1. A failed lookup is no error: the flag stays 0 and extraction goes ahead without
  // aggregation.
  if (s->amsduEnabled && context->stationIndex != broadcast) {
    void* record = nullptr;
    void* info = nullptr;
    if (mibStaTblGetExact(s->staTable, context->peer, context->interfaceNumber, &record) == NDIS_STATUS_SUCCESS &&
        record && mibStaTblGetFld(s->staTable, 0, record, &info) == NDIS_STATUS_SUCCESS && info &&
        static_cast<const MmacStationInfo*>(info)->htFlag == 1)
      request.amsduAllowed = 1;
  }
  MacPacket* packet = nullptr;
  // A failure is traced rather than returned. The fetch loop in takeFromTid reads a null packet as
  // nothing left in this TID and ends its pass successfully.
  if (mmacTidContextExtractPacket(context, flow, &request, &packet) != NDIS_STATUS_SUCCESS) BREADCRUMB();
  return packet;
}
