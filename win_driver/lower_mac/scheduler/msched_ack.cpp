// The block-ack scheduler of one transmit session: its aggregation queue's configuration,
// its next sequence number and window, and its outstanding list.
#include "win_driver/framework/trace.h"
#include "win_driver/lower_mac/core/mmac_events.h"
#include "win_driver/lower_mac/data_path/mtx.h"
#include "win_driver/lower_mac/scheduler/msched.h"
#include "win_driver/lower_mac/scheduler/msched_internal.h"
#include "win_driver/hardware/mhiff_card.h"
#include "win_driver/lower_mac/scheduler/mtid_ba_internal.h"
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
  // MPDUs committed and not yet sent are outstanding too: their sends are forgotten.
  a->sendFirst = a->sendLast = nullptr;
  while (a->outstanding.first) {
    auto* packet = reinterpret_cast<MacPacket*>(a->outstanding.first);
    packetQueueRemove(&a->outstanding, packet);
    packet->owningQueue = nullptr;
    // The drop frees the MPDU's descriptor with the packet.
    if (mschedPostDrop(a->owner, flow, packet->fragDesc, packet) != NDIS_STATUS_SUCCESS) BREADCRUMB();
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

// MMAC_EV_SCHED_ACK_TX_COMPLETE for one packet of the list.
NDIS_STATUS prvMmacSchedAckSchedulerPostTxCompleteEvent(SchedAckScheduler* a, FlowContext* flow, MacPacket* packet,
                                                        const TxPacketInfo* info) {
  auto* r = static_cast<SchedAckTxCompleteRecord*>(cfAllocate(flow, sizeof(SchedAckTxCompleteRecord)));
  if (!r) return STATUS_INSUFFICIENT_RESOURCES;
  r->descriptor = packet->fragDesc;
  r->result = packet->fragDesc ? &packet->fragDesc->txResult : nullptr;
  RtlCopyMemory(r->peer, a->peer, 6);
  r->blockAckState = info ? info->blockAckState : 0;
  r->nextSequenceControl = a->nextSequenceControl;
  r->tid = a->tid;
  r->stationIndex = a->stationIndex;
  r->windowStart = a->windowStart;
  r->packet = packet;
  return cfCreateAndPostEvent(flow, MMAC_EV_SCHED_ACK_TX_COMPLETE, 0, r, sizeof(*r));
}

}  // namespace

void prvMmacSchedAckSchedulerPostTxCompleteEvents(SchedAckScheduler* a, FlowContext* flow, PacketQueue* list) {
  // A completion that cannot be posted goes back to the front of the outstanding list: the
  // next report, a flush or a reset completes it instead of nobody.
  PacketQueue kept{};
  while (list->first) {
    auto* packet = reinterpret_cast<MacPacket*>(list->first);
    packetQueueRemove(list, packet);
    packet->owningQueue = nullptr;
    TxPacketInfo* info = macPacketTxInfo(packet);
    if (info) info->completionSeen = list->first ? 0 : 1;
    if (prvMmacSchedAckSchedulerPostTxCompleteEvent(a, flow, packet, info) != NDIS_STATUS_SUCCESS) {
      BREADCRUMB();
      if (info) info->completionSeen = 0;
      packetQueuePushBack(&kept, packet);
      continue;
    }
    // No response reached this MPDU (a member named by no slot, or a device that moved the
    // window past what it has not answered): its descriptor is freed with the completion,
    // so the hardware layer must not keep it for a response still to come.
    if (packet->fragDesc && (!info || info->attempts == 0) && a->alon &&
        alonQueueForgetFragment(a->alon, a->hardwareQueue, packet->fragDesc) != STATUS_SUCCESS)
      BREADCRUMB();
  }
  for (MacPacketLinks* l = kept.first; l; l = l->next) reinterpret_cast<MacPacket*>(l)->owningQueue = &a->outstanding;
  if (packetQueueMergeToFront(&a->outstanding, &kept) != NDIS_STATUS_SUCCESS) BREADCRUMB();
}

// A block ack received: marks what its compressed bitmap acknowledges; completion waits
// for the next starting sequence number.
NDIS_STATUS mmacSchedAckSchedulerHandleBA(SchedAckScheduler* a, FlowContext* flow, const SchedAckBaRecord* data) {
  if (!a || !flow || !data) return WDRV_STATUS_BAD_ARGUMENT;
  // Only a compressed bitmap of one TID holds a bit per MPDU: a basic bitmap (16 bits per
  // MPDU) or a multi-TID frame read that way would mark MPDUs the peer never received.
  if ((data->control & 0x6) != 0x4) {
    BREADCRUMB();
    return NDIS_STATUS_SUCCESS;
  }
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
      // Bit 0 is the report's starting sequence control itself, as in a compressed block
      // ack: an A-MPDU of 64 that starts there needs every bit.
      const LONG b = static_cast<SHORT>(static_cast<USHORT>(sequence - reportStart)) >> 4;
      if (b >= 0 && b <= 63) {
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

namespace {

constexpr ULONG kOutstandingMarkAbove = kBaOutstandingBound - 1;

ULONG64 nowSystemTime() {
  LARGE_INTEGER t;
  KeQuerySystemTime(&t);
  return static_cast<ULONG64>(t.QuadPart);
}

bool ahead(USHORT ssn, USHORT windowStart) {
  return static_cast<SHORT>(static_cast<USHORT>((ssn << 4) - windowStart)) > 0;
}

void lowerSums(SchedAckScheduler* a, const MmacFragDesc* d) {
  a->airtimeInFlight = a->airtimeInFlight > d->frameAirTime ? a->airtimeInFlight - d->frameAirTime : 0;
  a->lengthInFlight = a->lengthInFlight > d->nominalLength ? a->lengthInFlight - d->nominalLength : 0;
}

void startFlow(SchedAckScheduler* a, ULONG eventId, const void* data, ULONG length) {
  if (fpStartFlowWithEvent(a->owner->head.fp, eventId, 0, data, length) != NDIS_STATUS_SUCCESS) BREADCRUMB();
}

// Lifetime as an instant of the firmware's microsecond clock, then the chip's command image.
NDIS_STATUS prvSchedAckSchedulerFinalFragmentProccess(SchedAckScheduler* a, MmacFragDesc* d, ULONG64 now) {
  MmacSchedulerContext* s = a->owner;
  if (d->params.timeLimit == 0xFFFFFFFF && s->firmwareTimeBase != kMschedNoTimeBase) {
    const ULONG64 end = static_cast<ULONG64>(s->defaultTtl) * 10 + now;
    d->params.timeLimit = end > s->firmwareTimeBase ? static_cast<ULONG>((end - s->firmwareTimeBase) / 10) : 0;
  }
  UCHAR wire[kFragCommandBytes] = {};
  if (d->txCommandLength > sizeof(wire) ||
      mhiffTranslateCmd(s->mib, TxCommand, 0, &d->params, wire, sizeof(d->params)) != NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  RtlCopyMemory(d->command, wire, d->txCommandLength);
  return NDIS_STATUS_SUCCESS;
}

// Where the status words of a transmit response start in its payload; 0 (with a
// breadcrumb) for a MAC type that has none.
ULONG mmacSchedAckSchedulerGetTxResponseStatusArray(const MmacSchedulerContext* s) {
  if (s->macType == 1) return 20;
  if (s->macType == 2 || s->macType == 3) return 32;
  BREADCRUMB();
  return 0;
}

// Aggregate member's status word: kind 1 or 2 (waits for a block ack), 0 or failure.
NDIS_STATUS prvMmacSchedAckSchedulerTranslateUCodeStatus(SchedAckScheduler* a, ULONG word, ULONG* kind) {
  const UCHAR low = static_cast<UCHAR>(word);
  a->stats[kSaAggregateMembers]++;
  *kind = kBaStateInAggregate;
  if (low == 0) return NDIS_STATUS_SUCCESS;
  if (low & 0x10) {
    a->stats[kSaBit10]++;
  } else if (low & 0x20) {
    a->stats[kSaBit20]++;
  } else if (low & 0x40) {
    a->stats[kSaBit40]++;
  } else if (low & 0x80) {
    a->stats[kSaBit80]++;
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  } else {
    if (low & 0x01)
      a->stats[kSaBit01]++;
    else if (low & 0x02)
      a->stats[kSaBit02]++;
    else
      BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  *kind = kBaStateInAggregateRetried;
  return NDIS_STATUS_SUCCESS;
}

// A frame sent alone is settled here; aggregate members wait for the block ack.
void prvMmacSchedAckSchedulerTxResponse(SchedAckScheduler* a, MmacFragDesc* d, ULONG kind, USHORT ssn) {
  TxPacketInfo* info = macPacketTxInfo(d->packet);
  if (info) {
    info->attempts++;
    info->blockAckState = kind;
    info->completionSeen = 1;
  }
  if (kind != kBaStateFailedAlone && kind != kBaStateAcknowledged) return;
  bool report = false;
  {
    AckLock lock(a);
    a->stats[kind == kBaStateAcknowledged ? kSaAcknowledged : kSaFailedAlone]++;
    report = ahead(ssn, a->windowStart);
  }
  if (!report) return;
  SsnReport r{};
  r.kind = 1;
  r.ssn = ssn;
  r.tid = a->tid;
  RtlCopyMemory(r.peer, a->peer, 6);
  startFlow(a, MMAC_EV_BA_RESPONSE, &r, sizeof(r));
}

}  // namespace

NDIS_STATUS prvMmacSchedAckSchedulerProccessExtarctedPacket(SchedAckScheduler* a, FlowContext* flow, MacPacket* packet,
                                                             ULONG queueEmpty) {
  if (!a || !flow || !packet) return WDRV_STATUS_BAD_ARGUMENT;
  MmacFragDesc* d = mtxAllocFragDesc();
  auto* r = d ? static_cast<SchedAckTxPacketRecord*>(cfAllocate(flow, sizeof(SchedAckTxPacketRecord))) : nullptr;
  if (!r) {
    BREADCRUMB();
    if (d) mtxFreeFragDesc(d);
    if (mschedPostDrop(a->owner, flow, nullptr, packet) != NDIS_STATUS_SUCCESS) BREADCRUMB();
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  USHORT txLength = 0;
  if (mhiffGetCmdLen(a->owner->mib, TxCommand, 0, &txLength) != NDIS_STATUS_SUCCESS) BREADCRUMB();
  d->txCommandLength = d->commandLength = txLength;
  d->accessCategory = kTidToAc[a->tid < kTidQueueCount ? a->tid : 0];
  d->queueId = a->tid;
  d->hardwareQueue = a->hardwareQueue;
  d->baResource = a;
  d->packet = packet;
  d->params.timeLimit = 0xFFFFFFFF;
  packet->fragDesc = d;
  r->descriptor = d;
  r->tid = a->tid;
  r->queueEmpty = static_cast<UCHAR>(queueEmpty ? 1 : 0);
  if (cfCreateAndPostEvent(flow, MMAC_EV_SCHED_ACK_TX_PACKET, 0, r, sizeof(*r)) != NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    packet->fragDesc = nullptr;
    if (mschedPostDrop(a->owner, flow, d, packet) != NDIS_STATUS_SUCCESS) BREADCRUMB();
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS mmacSchedAckSchedulerSchedule(SchedAckScheduler* a, FlowContext* flow) {
  if (!a || !flow || !a->owner) return WDRV_STATUS_BAD_ARGUMENT;
  ULONG outstanding = 0;
  LONG calls = 0;
  {
    AckLock lock(a);
    if (!a->active) return NDIS_STATUS_SUCCESS;
    outstanding = a->outstanding.count;
    calls = InterlockedIncrement(&a->scheduleCalls) - 1;
  }
  NDIS_STATUS status = NDIS_STATUS_SUCCESS;
  // Outstanding MPDUs plus the schedule calls running elsewhere keep the queue at the bound.
  if (outstanding + static_cast<ULONG>(calls) < kBaOutstandingBound) {
    MmacSchedulerContext* s = a->owner;
    MibLockRequest request{};
    request.staTable = s->staTable;
    imibAquireTblLock(s->mib, &request, 1, __func__);
    void* record = nullptr;
    void* field = nullptr;
    if (a->tid >= kTidQueueCount || mibStaTblGet(s->staTable, a->peer, 1, &record) != NDIS_STATUS_SUCCESS ||
        mibStaTblGetFld(s->staTable, kMmacStaFieldTx, record, &field) != NDIS_STATUS_SUCCESS || !field) {
      BREADCRUMB();
      status = STATUS_UNSUCCESSFUL;
    } else {
      ULONG queueEmpty = 0;
      MacPacket* packet = mmacTidContextPacketExtractToSchQ(&static_cast<StationTxField*>(field)->tid[a->tid], &queueEmpty);
      if (packet) status = prvMmacSchedAckSchedulerProccessExtarctedPacket(a, flow, packet, queueEmpty);
    }
    imibReleaseTblLock(s->mib, &request, 1, __func__);
  }
  InterlockedDecrement(&a->scheduleCalls);
  return status;
}

NDIS_STATUS mmacSchedAckSchedulerCommitFragment(SchedAckScheduler* a, FlowContext* flow, MmacFragDesc* d) {
  if (!a || !flow || !d || !d->packet) return WDRV_STATUS_BAD_ARGUMENT;
  MacPacket* packet = d->packet;
  TxPacketInfo* info = macPacketTxInfo(packet);
  const ULONG64 now = nowSystemTime();
  UCHAR* header = d->command + d->txCommandLength;
  USHORT sequence = 0;
  bool refused = false;
  {
    AckLock lock(a);
    // A session that ended meanwhile has no queue to take the MPDU.
    if (!a->active || !info || d->txCommandLength + 24u > kFragCommandBytes ||
        prvSchedAckSchedulerFinalFragmentProccess(a, d, now) != NDIS_STATUS_SUCCESS) {
      refused = true;
    } else {
      sequence = a->nextSequenceControl;
      header[22] = static_cast<UCHAR>(sequence);
      header[23] = static_cast<UCHAR>(sequence >> 8);
      if (info->headerCopyLength >= 24) {
        info->headerCopy[22] = header[22];
        info->headerCopy[23] = header[23];
      }
      info->commitTime = now;
      d->flow = flow;
      if (!d->sessionMark && a->outstanding.count + static_cast<ULONG>(a->scheduleCalls) + 1 > kOutstandingMarkAbove)
        d->sessionMark = 1;
      info->blockAckState = kBaStateCommitted;
      info->attempts = 0;
      // On the list before the hardware sees it: a polled completion runs inside the send.
      if (packetQueuePushBack(&a->outstanding, packet) != NDIS_STATUS_SUCCESS) {
        refused = true;
      } else {
        packet->owningQueue = &a->outstanding;
        a->airtimeInFlight += d->frameAirTime;
        a->lengthInFlight += d->nominalLength;
        a->nextSequenceControl = static_cast<USHORT>(sequence + 16);
        // The send goes once the locks are released (mmacSchedAckSchedulerSendCommitted).
        mschedDescListPushBack(&a->sendFirst, &a->sendLast, d);
      }
    }
  }
  if (refused) {
    BREADCRUMB();
    if (mschedPostDrop(a->owner, flow, d, packet) != NDIS_STATUS_SUCCESS) BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  return NDIS_STATUS_SUCCESS;
}

void mmacSchedAckSchedulerSendCommitted(SchedAckScheduler* a, FlowContext* flow) {
  if (!a || !flow) return;
  mschedSendCommitted<AckLock>(
      a, &a->sendFirst, &a->sendLast, &a->sending, nullptr,
      [&](MmacFragDesc* d) {
        // The MPDU may complete inside the call (polled mode): it is on the list already.
        d->flow = flow;
        return alonSendFragment(a->alon, a->hardwareQueue, d, a, mmacSchedAckSchedulerSendCompleteCb);
      },
      [&](MmacFragDesc* d) {
        MacPacket* packet = d->packet;
        const UCHAR* header = d->command + d->txCommandLength;
        const auto sequence = static_cast<USHORT>(header[22] | header[23] << 8);
        {
          AckLock lock(a);
          if (packet->owningQueue == &a->outstanding) {
            packetQueueRemove(&a->outstanding, packet);
            packet->owningQueue = nullptr;
            lowerSums(a, d);
            // The number goes back unless a later commit took the next.
            if (a->nextSequenceControl == static_cast<USHORT>(sequence + 16)) a->nextSequenceControl = sequence;
          }
        }
        d->flow = nullptr;
        if (mschedPostDrop(a->owner, flow, d, packet) != NDIS_STATUS_SUCCESS) BREADCRUMB();
      });
}

// Entries of an aggregate response with status bits 0x8C name no slot: the hardware layer
// calls back nobody for them, and their MPDUs complete (not acknowledged) when the
// starting sequence number passes them. Each member named is called back with
// indexInAggregate = its entry's index, whose status word is read here.
NDIS_STATUS mmacSchedAckSchedulerSendCompleteCb(PVOID context, const TxReply* reply, PVOID* pair) {
  auto* a = static_cast<SchedAckScheduler*>(context);
  auto* d = pair ? static_cast<MmacFragDesc*>(pair[0]) : nullptr;
  if (!a || !a->owner || !reply || reply->length < 4) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  MmacSchedulerContext* s = a->owner;
  if (reply->refused || (reply->packet[1] & 0x40) || s->flushPending) return NDIS_STATUS_SUCCESS;
  if (!d || !d->packet) {
    BREADCRUMB();
    return NDIS_STATUS_SUCCESS;
  }
  TxResSpecifics* result = &d->txResult;
  const UCHAR* body = reply->packet + 4;
  const ULONG bodyLength = reply->length - 4;
  if (mhiffTranslateCmd(s->mib, TxCommand, 1, body, result, bodyLength) != NDIS_STATUS_SUCCESS || !result->frameCount) {
    BREADCRUMB();
    RtlZeroMemory(result, sizeof(*result));
    return NDIS_STATUS_SUCCESS;
  }
  const ULONG array = mmacSchedAckSchedulerGetTxResponseStatusArray(s);
  if (array == 0) return NDIS_STATUS_SUCCESS;
  const ULONG index = result->frameCount == 1 ? 0 : d->indexInAggregate;
  const ULONG at = array + 4 * index;
  if (index >= result->frameCount || at + 4 > bodyLength) {
    BREADCRUMB();
    return NDIS_STATUS_SUCCESS;
  }
  const ULONG word = static_cast<ULONG>(body[at] | body[at + 1] << 8 | body[at + 2] << 16) | static_cast<ULONG>(body[at + 3]) << 24;
  result->firstStatus = word & 0xFFFF;
  result->firstStatusHigh = static_cast<USHORT>(word >> 16);
  const auto ssn = static_cast<USHORT>(result->closingWord & 0xFFF);
  MacPacket* packet = d->packet;
  NDIS_STATUS status = NDIS_STATUS_SUCCESS;
  ULONG kind = kBaStateInAggregate;
  if (result->frameCount == 1) {
    if ((word & 0x8F) == 0x86) {
      bool mine = false;
      bool report = false;
      {
        AckLock lock(a);
        if (packet->owningQueue == &a->outstanding) {
          packetQueueRemove(&a->outstanding, packet);
          packet->owningQueue = nullptr;
          lowerSums(a, d);
          mine = true;
        }
        report = ahead(ssn, a->windowStart);
      }
      if (mine) {
        const MmacDropPacketRecord drop{packet, d, STATUS_UNSUCCESSFUL};
        startFlow(a, MMAC_EV_DROP_PACKET, &drop, sizeof(drop));
      }
      if (report) {
        SchedAckSsnRecord r{};
        r.scheduler = a;
        r.ssn = ssn;
        r.kind = 1;
        startFlow(a, MMAC_EV_SCHED_ACK_SSN, &r, sizeof(r));
      }
      return NDIS_STATUS_SUCCESS;
    }
    const UCHAR low = static_cast<UCHAR>(word);
    const bool delivered = low == 1 || (low >= 0x40 && low <= 0x43);
    status = delivered ? NDIS_STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
    kind = delivered ? kBaStateAcknowledged : kBaStateFailedAlone;
  } else {
    AckLock lock(a);
    status = prvMmacSchedAckSchedulerTranslateUCodeStatus(a, word, &kind);
  }
  MmacTxCompleteRecord record{};
  record.descriptor = d;
  record.result = result;
  record.status = status;
  mschedSetTxCompleteReceiver(&record, d);
  startFlow(a, MMAC_EV_AGGREGATED_TX_RESPONSE, &record, sizeof(record));
  prvMmacSchedAckSchedulerTxResponse(a, d, kind, ssn);
  return NDIS_STATUS_SUCCESS;
}
