// Helpers shared by the access-category queue's files.
#pragma once

#include "win_driver/lower_mac/scheduler/msched.h"

class AcQueueLock {
 public:
  explicit AcQueueLock(AcQueue* q) : q_(q) { KeAcquireSpinLock(&q_->lock, &q_->lockIrql); }
  ~AcQueueLock() { Release(); }
  void Release() {
    if (!q_) return;
    AcQueue* q = q_;
    q_ = nullptr;
    KeReleaseSpinLock(&q->lock, q->lockIrql);
  }
  AcQueueLock(const AcQueueLock&) = delete;
  AcQueueLock& operator=(const AcQueueLock&) = delete;

 private:
  AcQueue* q_;
};

ULONG acRingNext(ULONG position);
ULONG acRingPrevious(ULONG position);
// Takes the oldest fragment (the ring count falls); none when empty. Under the queue lock.
MmacFragDesc* acRingTake(AcQueue* queue);
// The fragment leaves the queued sums. Under the queue lock.
void acLeaveQueued(AcQueue* queue, const MmacFragDesc* fragment);
// MMAC_EV_DROP_PACKET for the fragment; its status.
NDIS_STATUS acDrop(MmacSchedulerContext* s, FlowContext* flow, MmacFragDesc* fragment);

// Frame length, nominal length and both air times of a fragment; the raw outputs of the
// duration computation go to the optional out parameters. The memo, when given, is held
// under its owner's lock.
NDIS_STATUS prvAcCalcFragDuration(MmacSchedulerContext* scheduler, MmacFragDesc* fragment, ULONG* dataTime,
                                  ULONG* protectionTime, ULONG* overhead, MtxDurationMemo* memo = nullptr);
NDIS_STATUS prvAcReEvaluateQueue(MmacSchedulerContext* scheduler, FlowContext* flow, ULONG queueIndex);
// Next-frame fields and burst durations of the newest fragments, under the queue lock.
void prvAcAddInfoToFragments(MmacSchedulerContext* scheduler, AcQueue* queue);
// One batch to the hardware queue; takes the queue lock.
NDIS_STATUS prvAcCommitFragments(MmacSchedulerContext* scheduler, FlowContext* flow, ULONG queueIndex);
