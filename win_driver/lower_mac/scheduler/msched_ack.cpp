// The block-ack scheduler of one transmit session: its aggregation queue's configuration,
// its next sequence number and window, and its outstanding list.
#include "win_driver/framework/trace.h"
#include "win_driver/lower_mac/core/mmac_events.h"
#include "win_driver/lower_mac/data_path/mtx.h"
#include "win_driver/lower_mac/scheduler/msched.h"
#include "win_driver/lower_mac/scheduler/mtid_ba.h"

namespace {

// TID to access category (TIDs 8-15 have none of their own and go best effort here).
constexpr UCHAR kTidToAc[kTidQueueCount] = {0, 1, 1, 0, 2, 2, 3, 3, 0, 0, 0, 0, 0, 0, 0, 0, 3, 0};
constexpr UCHAR kAcToQueueMain[4] = {1, 0, 2, 3};
constexpr UCHAR kAcToQueueSecond[4] = {5, 4, 6, 7};
constexpr UCHAR kQueueToFifo[10] = {0, 1, 2, 3, 0, 4, 2, 5, 4, 7};
constexpr UCHAR kDeactivatedWindow = 64;

class AckLock {
 public:
  explicit AckLock(SchedAckScheduler* a) : a_(a) { KeAcquireSpinLock(&a_->lock, &a_->lockIrql); }
  ~AckLock() { KeReleaseSpinLock(&a_->lock, a_->lockIrql); }

 private:
  SchedAckScheduler* a_;
};

NDIS_STATUS configure(SchedAckScheduler* a, USHORT ssn, UCHAR window, bool on) {
  TxQueueConfig config{};
  config.startPosition = ssn;
  config.window = window;
  config.frameLimit = window;
  config.stationTid = static_cast<USHORT>(a->stationIndex * 16 + a->tid);
  config.fifo = mmacSchedAckFifoOfTid(a->tid, a->secondPort);
  config.schedulerMode = on ? 1 : 0;
  config.active = on ? 1 : 0;
  config.aggregation = on ? 1 : 0;
  if (alonQueueConfig(a->alon, a->hardwareQueue, &config) != STATUS_SUCCESS) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  return NDIS_STATUS_SUCCESS;
}

}  // namespace

UCHAR mmacSchedAckFifoOfTid(ULONG tid, ULONG secondPort) {
  const UCHAR ac = kTidToAc[tid < kTidQueueCount ? tid : 0];
  const UCHAR queue = secondPort ? kAcToQueueSecond[ac] : kAcToQueueMain[ac];
  return kQueueToFifo[queue];
}

NDIS_STATUS mmacSchedAckSchedulerActivate(SchedAckScheduler* a, UCHAR stationIndex, const UCHAR* peer,
                                          USHORT sequenceControl, UCHAR tid, UCHAR bufferSize) {
  if (!a || !peer) return WDRV_STATUS_BAD_ARGUMENT;
  if (!a->alon) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  a->active = 1;
  RtlCopyMemory(a->peer, peer, 6);
  a->nextSequenceControl = a->startSequenceControl = sequenceControl;
  a->windowStart = static_cast<USHORT>(sequenceControl - 16);
  a->stationIndex = stationIndex;
  a->tid = tid;
  RtlZeroMemory(a->stats, sizeof(a->stats));
  a->airtimeInFlight = a->lengthInFlight = 0;
  return configure(a, static_cast<USHORT>(sequenceControl >> 4), bufferSize, true);
}

NDIS_STATUS mmacSchedAckSchedulerDeactivate(SchedAckScheduler* a, USHORT* sequenceControl) {
  if (!a) return WDRV_STATUS_BAD_ARGUMENT;
  AckLock lock(a);
  if (!a->active) return NDIS_STATUS_SUCCESS;
  if (sequenceControl) *sequenceControl = a->nextSequenceControl;
  const NDIS_STATUS status = configure(a, 0, kDeactivatedWindow, false);
  a->airtimeInFlight = a->lengthInFlight = 0;
  a->active = 0;
  return status;
}

NDIS_STATUS mmacSchedAckSchedulerFlushAllPackets(SchedAckScheduler* a, FlowContext* flow) {
  if (!a || !flow) return WDRV_STATUS_BAD_ARGUMENT;
  AckLock lock(a);
  while (a->outstanding.first) {
    auto* packet = reinterpret_cast<MacPacket*>(a->outstanding.first);
    packetQueueRemove(&a->outstanding, packet);
    packet->owningQueue = nullptr;
    if (mmacTxUtilPostDropPacketEvent(flow, nullptr, packet) != NDIS_STATUS_SUCCESS) BREADCRUMB();
  }
  a->airtimeInFlight = a->lengthInFlight = 0;
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS mmacSchedAckSchedulerHandleBA(SchedAckScheduler* a, FlowContext* flow, const SchedAckBaRecord* data) {
  if (!a || !flow || !data) return WDRV_STATUS_BAD_ARGUMENT;
  if (!(data->control & 0x4)) BREADCRUMB();  // not a compressed bitmap
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS mmacSchedAckSchedulerHandleSsn(SchedAckScheduler* a, FlowContext* flow, const SchedAckSsnRecord* report) {
  if (!a || !flow || !report) return WDRV_STATUS_BAD_ARGUMENT;
  AckLock lock(a);
  a->windowStart = static_cast<USHORT>(report->ssn << 4);
  return NDIS_STATUS_SUCCESS;
}

// Block-ack MPDUs have no transmit road yet: the session's packets stay in their TID
// context (nothing is taken that could not be sent) and leave by the access-category
// road once the session ends.
NDIS_STATUS mmacSchedAckSchedulerSchedule(SchedAckScheduler* a, FlowContext* flow) {
  if (!a || !flow) return WDRV_STATUS_BAD_ARGUMENT;
  return NDIS_STATUS_SUCCESS;
}
