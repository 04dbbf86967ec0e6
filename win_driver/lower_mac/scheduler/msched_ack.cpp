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

namespace {

USHORT sequenceOf(const MacPacket* p) {
  const TxPacketInfo* info = macPacketTxInfo(p);
  if (!info || info->headerCopyLength < 24) return 0;
  return static_cast<USHORT>(info->headerCopy[22] | (info->headerCopy[23] << 8));
}

bool bitSet(const UCHAR* bitmap, ULONG bit) { return (bitmap[bit >> 3] >> (bit & 7)) & 1; }

void acknowledge(SchedAckScheduler* a, TxPacketInfo* info) {
  info->blockAckState = kBaStateAcknowledged;
  a->stats[kSaAcknowledged]++;
}

}  // namespace

void prvMmacSchedAckSchedulerPostTxCompleteEvents(SchedAckScheduler* a, FlowContext* flow, PacketQueue* list) {
  while (list->first) {
    auto* packet = reinterpret_cast<MacPacket*>(list->first);
    packetQueueRemove(list, packet);
    packet->owningQueue = nullptr;
    TxPacketInfo* info = macPacketTxInfo(packet);
    if (info) info->completionSeen = list->first ? 0 : 1;
    auto* r = static_cast<SchedAckTxCompleteRecord*>(cfAllocate(flow, sizeof(SchedAckTxCompleteRecord)));
    if (!r) {
      BREADCRUMB();
      continue;
    }
    r->descriptor = packet->fragDesc;
    RtlCopyMemory(r->peer, a->peer, 6);
    r->blockAckState = info ? info->blockAckState : 0;
    r->nextSequenceControl = a->nextSequenceControl;
    r->tid = a->tid;
    r->stationIndex = a->stationIndex;
    r->windowStart = a->windowStart;
    r->packet = packet;
    if (cfCreateAndPostEvent(flow, MMAC_EV_SCHED_ACK_TX_COMPLETE, 0, r, sizeof(*r)) != NDIS_STATUS_SUCCESS) BREADCRUMB();
  }
}

// A block ack received: marks what its compressed bitmap acknowledges; completion waits
// for the next starting sequence number.
NDIS_STATUS mmacSchedAckSchedulerHandleBA(SchedAckScheduler* a, FlowContext* flow, const SchedAckBaRecord* data) {
  if (!a || !flow || !data) return WDRV_STATUS_BAD_ARGUMENT;
  if (!(data->control & 0x4)) BREADCRUMB();  // not a compressed bitmap
  AckLock lock(a);
  for (MacPacketLinks* l = a->outstanding.first; l; l = l->next) {
    auto* packet = reinterpret_cast<MacPacket*>(l);
    TxPacketInfo* info = macPacketTxInfo(packet);
    if (!info) continue;
    const auto d = static_cast<USHORT>(sequenceOf(packet) - data->startingSequenceControl);
    if (d >= 1024) continue;  // before the bitmap or 64 and more after its start
    if (bitSet(data->bitmap, d >> 4)) {
      if (info->blockAckState != kBaStateCommitted) acknowledge(a, info);
    } else if (info->blockAckState != kBaStateCommitted && info->blockAckState != kBaStateInAggregate) {
      BREADCRUMB();
    }
  }
  return NDIS_STATUS_SUCCESS;
}

// A new starting sequence number: every MPDU before it is done, in order, acknowledged or
// not as the reports said (a firmware report's bitmap counts too).
NDIS_STATUS mmacSchedAckSchedulerHandleSsn(SchedAckScheduler* a, FlowContext* flow, const SchedAckSsnRecord* report) {
  if (!a || !flow || !report) return WDRV_STATUS_BAD_ARGUMENT;
  const auto start = static_cast<USHORT>(report->ssn << 4);
  const USHORT reportStart = static_cast<USHORT>(report->report[10] | (report->report[11] << 8));
  const UCHAR* bitmap = report->report + 12;
  PacketQueue done{};
  AckLock lock(a);
  a->windowStart = start;
  for (MacPacketLinks* l = a->outstanding.first, *next = nullptr; l; l = next) {
    next = l->next;
    auto* packet = reinterpret_cast<MacPacket*>(l);
    TxPacketInfo* info = macPacketTxInfo(packet);
    const USHORT sequence = sequenceOf(packet);
    if (info && report->kind == 2) {
      const LONG b = static_cast<SHORT>(static_cast<USHORT>(sequence - reportStart)) >> 4;
      if (b >= 1 && b <= 63) {
        if (bitSet(bitmap, static_cast<ULONG>(b))) {
          if (info->blockAckState != kBaStateCommitted) acknowledge(a, info);
        } else if (info->blockAckState > kBaStateInAggregate && info->blockAckState < kBaStateFailedAlone) {
          BREADCRUMB();
        }
      }
    }
    if (static_cast<USHORT>(sequence - start) & 0x8000) {
      packetQueueRemove(&a->outstanding, packet);
      packetQueuePushBack(&done, packet);
    }
  }
  prvMmacSchedAckSchedulerPostTxCompleteEvents(a, flow, &done);
  return NDIS_STATUS_SUCCESS;
}

// Block-ack MPDUs have no transmit road yet: the session's packets stay in their TID
// context (nothing is taken that could not be sent) and leave by the access-category
// road once the session ends.
NDIS_STATUS mmacSchedAckSchedulerSchedule(SchedAckScheduler* a, FlowContext* flow) {
  if (!a || !flow) return WDRV_STATUS_BAD_ARGUMENT;
  return NDIS_STATUS_SUCCESS;
}
