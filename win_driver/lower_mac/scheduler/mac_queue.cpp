// The access-category queues of MAC types 0 and 1: allocation, reset, append, trigger,
// completion and the re-evaluation that asks the TID contexts for more.
#include "win_driver/framework/memory.h"
#include "win_driver/framework/trace.h"
#include "win_driver/lower_mac/scheduler/mac_queue_internal.h"
#include "win_driver/lower_mac/scheduler/msched_internal.h"

namespace {

// Holds transmit fragments in four software rings, one per access-category queue, until the
// hardware can take them. mmacAcAddFragment fills a ring; a trigger or the end of a batch starts a
// re-evaluation, which either asks the TID contexts for more packets or annotates and commits what
// is queued. A fragment's air time and bytes count as queued until commit and as in flight until
// mmacAcTxComplete. Ring, sums and state of a queue share its spin lock. A reset runs from
// mmacAcResetInit, which drops the queued fragments, to mmacAcResetComplete, which restores the
// saved state.
constexpr USHORT kHwQueueMap[kAcQueues] = {1, 0, 2, 3};

}  // namespace

// Slot 511 is followed by slot 0.
ULONG acRingNext(ULONG position) { return (position + 1) % kAcRingSlots; }
ULONG acRingPrevious(ULONG position) { return position == 0 ? kAcRingSlots - 1 : position - 1; }

// readIndex names the slot taken last, so it advances before the read; the writer does the same
// with writeIndex. In a new ring both are 0 and the first fragment goes through slot 1. The caller
// holds the queue lock and takes the fragment out of the queued sums itself, with acLeaveQueued.
MmacFragDesc* acRingTake(AcQueue* q) {
  if (!q->ring || q->ring->count == 0) return nullptr;
  q->ring->readIndex = acRingNext(q->ring->readIndex);
  MmacFragDesc* d = q->slots[q->ring->readIndex];
  q->slots[q->ring->readIndex] = nullptr;
  q->ring->count--;
  return d;
}

// Subtracts what mmacAcAddFragment added, so the fragment's air time and length must not change
// while it is queued. The sums stop at 0 instead of wrapping.
void acLeaveQueued(AcQueue* q, const MmacFragDesc* d) {
  q->queuedAirTime = q->queuedAirTime > d->frameAirTime ? q->queuedAirTime - d->frameAirTime : 0;
  q->queuedBytes = q->queuedBytes > d->nominalLength ? q->queuedBytes - d->nominalLength : 0;
  if (q->queuedCount) q->queuedCount--;
}

NDIS_STATUS acDrop(MmacSchedulerContext* s, FlowContext* flow, MmacFragDesc* d) {
  if (!flow) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  const NDIS_STATUS status = mschedPostDrop(s, flow, d, d ? d->packet : nullptr);
  if (status != NDIS_STATUS_SUCCESS) BREADCRUMB();
  return status;
}

// Failure gives 0xFFFFFFFF, which the callers' test for an index above 3 catches together with
// unmapped categories.
ULONG mmacAcQueueOf(MmacSchedulerContext* s, ULONG accessCategory) {
  if (!s || accessCategory > 3) return 0xFFFFFFFF;
  return mTxUtilGetAcQueue(s->mib, accessCategory);
}

NDIS_STATUS mmacAcAllocate(MmacSchedulerContext* s) {
  if (!s) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  RtlZeroMemory(s->acHwQueue, sizeof(s->acHwQueue));
  // Clears the ring pointers too: when an allocation fails halfway, mmacAcFree tells by them which
  // rings exist.
  RtlZeroMemory(s->acQueues, sizeof(s->acQueues));
  const ULONG factor = s->regTable ? mibRegTblGet(s->regTable, kMmacRegSchedAcFactor) : 2;
  for (ULONG i = 0; i < kAcQueues; i++) {
    AcQueue* q = &s->acQueues[i];
    // A registry value outside 1 to 100 falls back to 2; 0, for instance, would make the air-time
    // goal of the re-evaluation zero.
    q->schedFactor = static_cast<USHORT>(factor >= 1 && factor <= 100 ? factor : 2);
    KeInitializeSpinLock(&q->lock);
    q->ring = static_cast<AcRingControl*>(OsAllocateZeroedMemory(sizeof(AcRingControl)));
    if (!q->ring) {
      BREADCRUMB();
      mmacAcFree(s);
      return STATUS_INSUFFICIENT_RESOURCES;
    }
    q->ring->size = kAcRingSlots;
  }
  for (ULONG i = 0; i < kAcQueues; i++) s->acHwQueue[i] = kHwQueueMap[i];
  mTxUtilInitDurationTables();
  return NDIS_STATUS_SUCCESS;
}

// Clearing each pointer lets a repeated call find nothing to free, and makes the queue read as
// full and empty at once.
void mmacAcFree(MmacSchedulerContext* s) {
  if (!s) return;
  for (AcQueue& q : s->acQueues) {
    if (q.ring) OsFreeMemory(q.ring);
    q.ring = nullptr;
  }
}

// Saves idle as the state to return to, then blocks the queues. The state must be set before the
// drops, so that fragments added meanwhile start no re-evaluation.
NDIS_STATUS mmacAcResetInit(MmacSchedulerContext* s, FlowContext* flow) {
  if (!s) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  for (AcQueue& q : s->acQueues) {
    AcQueueLock lock(&q);
    q.savedState = AC_QUEUE_STATE_IDLE;
    q.state = AC_QUEUE_STATE_RESET;
  }
  return mmacAcReset(s, flow);
}

NDIS_STATUS mmacAcReset(MmacSchedulerContext* s, FlowContext* flow) {
  if (!s) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  NDIS_STATUS status = NDIS_STATUS_SUCCESS;
  for (AcQueue& q : s->acQueues) {
    AcQueueLock lock(&q);
    // The count is read once and bounds the loop to what was queued on entry.
    const ULONG held = q.ring ? q.ring->count : 0;
    for (ULONG i = 0; i < held; i++) {
      MmacFragDesc* d = acRingTake(&q);
      if (!d) break;
      acLeaveQueued(&q, d);
      if (flow)
        status = acDrop(s, flow, d);
      else
        BREADCRUMB();
    }
    // The ring is empty now, so the next-frame walk has nothing older than the write position to
    // revisit.
    q.nextInfoIndex = q.ring ? q.ring->writeIndex : 0;
    // Committed and not yet sent: a send after the reset (or the flush) would reach the
    // hardware queue behind it. mmacAcSendCommitted drops them.
    ULONG waiting = 0;
    for (MmacFragDesc* d = q.sendFirst; d; d = d->schedNext) waiting++;
    q.sendStale = waiting;
  }
  return status;
}

NDIS_STATUS mmacAcResetComplete(MmacSchedulerContext* s, FlowContext* flow) {
  if (!s || !flow) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  for (AcQueue& q : s->acQueues) {
    AcQueueLock lock(&q);
    // After mmacAcResetInit the saved state is idle, so triggers work again from here.
    q.state = q.savedState;
  }
  return NDIS_STATUS_SUCCESS;
}

// Takes the fragment over in each outcome past the argument check: it is queued or dropped.
NDIS_STATUS mmacAcAddFragment(MmacSchedulerContext* s, FlowContext* flow, MmacFragDesc* d, ULONG trigger) {
  if (!s || !d) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  const ULONG index = d->accessCategory >= 0 ? mmacAcQueueOf(s, static_cast<ULONG>(d->accessCategory)) : 0xFFFFFFFF;
  if (index > 3 || index != d->hardwareQueue) return acDrop(s, flow, d);
  // Must come before the sums below, which add the air time and length it stores. A failure does
  // not stop the append; its status is returned at the end.
  const NDIS_STATUS status = prvAcCalcFragDuration(s, d, nullptr, nullptr, nullptr);
  if (status != NDIS_STATUS_SUCCESS) BREADCRUMB();
  AcQueue* q = &s->acQueues[index];
  ULONG state = 0;
  {
    AcQueueLock lock(q);
    // One slot stays unused so that a full ring differs from an empty one: with readIndex 0 and
    // writeIndex 511 the next slot is 0, and the ring is full with 511 fragments.
    if (!q->ring || acRingNext(q->ring->writeIndex) == q->ring->readIndex) {
      BREADCRUMB();
      BREADCRUMB();
      lock.Release();
      acDrop(s, flow, d);
      return STATUS_UNSUCCESSFUL;
    }
    q->ring->writeIndex = acRingNext(q->ring->writeIndex);
    q->slots[q->ring->writeIndex] = d;
    q->ring->count++;
    q->queuedAirTime += d->frameAirTime;
    q->queuedBytes += d->nominalLength;
    q->queuedCount++;
    // The state is copied under the lock, and the re-evaluation waits until the block ends because
    // it takes the same lock.
    state = q->state;
  }
  if (trigger == 1 && state != AC_QUEUE_STATE_RESET) prvAcReEvaluateQueue(s, flow, index);
  return status;
}

// Test and change to scheduling happen under one lock, so a second trigger returns at once. The
// re-evaluation puts the queue back to idle after its commit; if packets were extracted instead,
// the queue stays in scheduling until a later pass.
NDIS_STATUS mmacAcTriggerScheduling(MmacSchedulerContext* s, FlowContext* flow, ULONG index) {
  if (!s || !flow) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  if (index > 3) return STATUS_UNSUCCESSFUL;
  AcQueue* q = &s->acQueues[index];
  {
    AcQueueLock lock(q);
    if (q->state != AC_QUEUE_STATE_IDLE) return NDIS_STATUS_SUCCESS;
    q->state = AC_QUEUE_STATE_SCHEDULING;
    q->savedState = AC_QUEUE_STATE_IDLE;
  }
  const NDIS_STATUS status = prvAcReEvaluateQueue(s, flow, index);
  if (status != NDIS_STATUS_SUCCESS) BREADCRUMB();
  return status;
}

NDIS_STATUS mmacAcReEvaluate(MmacSchedulerContext* s, FlowContext* flow, ULONG index) {
  if (!s || !flow || index > 3) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  {
    AcQueueLock lock(&s->acQueues[index]);
    if (s->acQueues[index].state == AC_QUEUE_STATE_RESET) return NDIS_STATUS_SUCCESS;
  }
  return prvAcReEvaluateQueue(s, flow, index);
}

// The caller passes the air time and bytes that the commit added for this fragment. Sums too small
// for them stop at 0.
NDIS_STATUS mmacAcTxComplete(MmacSchedulerContext* s, FlowContext*, ULONG airTime, ULONG bytes, ULONG index) {
  if (!s) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  if (index > 3) {
    BREADCRUMB();
    return NDIS_STATUS_SUCCESS;
  }
  AcQueue* q = &s->acQueues[index];
  AcQueueLock lock(q);
  q->inFlightAirTime = q->inFlightAirTime > airTime ? q->inFlightAirTime - airTime : 0;
  q->inFlightBytes = q->inFlightBytes > bytes ? q->inFlightBytes - bytes : 0;
  if (q->inFlightCount)
    q->inFlightCount--;
  else
    BREADCRUMB();
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS prvAcReEvaluateQueue(MmacSchedulerContext* s, FlowContext* flow, ULONG index) {
  if (!s || !flow || index >= kAcQueues) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  AcQueue* q = &s->acQueues[index];
  {
    AcQueueLock lock(q);
    // Short means less than schedFactor TXOPs of air time: with factor 2 and a TXOP of 3000 µs,
    // five fragments of 1000 µs each still ask for more. Without a TXOP the queue is short at any
    // length, and kAcRefillLimit alone stops the extraction.
    const bool shortQueue = q->txopLimit == 0 || q->queuedCount < 3 ||
                            q->queuedAirTime < static_cast<ULONG>(q->schedFactor) * q->txopLimit;
    if (shortQueue && q->queuedCount <= kAcRefillLimit) {
      TidExtractRequest request{};
      request.nblPool = s->nblPool;
      request.adapter = s->adapterHandle;
      request.amsduAllowed = s->amsduEnabled;
      request.reserved20 = 20;
      // The packets come back as fragments through mmacAcAddFragment; the last of the
      // pass re-evaluates again.
      if (mmacTidExtractPackets(s, flow, index, &request) == NDIS_STATUS_SUCCESS) return NDIS_STATUS_SUCCESS;
    }
    // Needs the lock held here, while prvAcCommitFragments takes it itself; hence the block ends
    // between the two.
    prvAcAddInfoToFragments(s, q);
  }
  const NDIS_STATUS status = prvAcCommitFragments(s, flow, index);
  if (status != NDIS_STATUS_SUCCESS) BREADCRUMB();
  AcQueueLock lock(q);
  // A reset that came in while the lock was free keeps its state.
  if (q->state == AC_QUEUE_STATE_SCHEDULING) q->state = AC_QUEUE_STATE_IDLE;
  return status;
}

NDIS_STATUS mmacAcSnapshot(MmacSchedulerContext* s, UCHAR* buffer, ULONG length, ULONG* written, ULONG* needed) {
  if (written) *written = 0;
  if (needed) *needed = 0;
  if (!s) return WDRV_STATUS_BAD_ARGUMENT;
  if (!buffer || length < kAcQueueOidBytes) {
    if (needed) *needed = kAcQueueOidBytes;
    return NDIS_STATUS_INVALID_LENGTH;
  }
  RtlZeroMemory(buffer, kAcQueueOidBytes);
  const ULONG count = kAcQueues;
  RtlCopyMemory(buffer, &count, 4);
  for (ULONG i = 0; i < kAcQueues; i++) {
    AcQueue* q = &s->acQueues[i];
    UCHAR* o = buffer + 4 + i * kAcQueueSnapshotBytes;
    // Starting from zero keeps stack contents out of the reserved bytes that go to the caller.
    AcQueueSnapshot snapshot{};
    {
      AcQueueLock lock(q);
      snapshot.state = q->state;
      snapshot.savedState = q->savedState;
      snapshot.cwMin = q->cwMin;
      snapshot.cwMax = q->cwMax;
      snapshot.aifsn = static_cast<UCHAR>(q->aifsn & 0x0F);
      snapshot.txopLimit = q->txopLimit;
      snapshot.schedFactor = q->schedFactor;
      snapshot.nextInfoIndex = q->nextInfoIndex;
      snapshot.queuedAirTime = q->queuedAirTime;
      snapshot.queuedBytes = q->queuedBytes;
      snapshot.queuedCount = q->queuedCount;
      snapshot.inFlightAirTime = q->inFlightAirTime;
      snapshot.inFlightBytes = q->inFlightBytes;
      snapshot.inFlightCount = q->inFlightCount;
    }
    RtlCopyMemory(o, &snapshot, sizeof(snapshot));
  }
  if (written) *written = kAcQueueOidBytes;
  return NDIS_STATUS_SUCCESS;
}
