// The EDCA engine of MAC types 2 and 3: nine objects, their states, fetch, commit and
// completion.
#include "win_driver/framework/memory.h"
#include "win_driver/framework/trace.h"
#include "win_driver/hardware/mhiff.h"
#include "win_driver/hardware/mhiff_card.h"
#include "win_driver/lower_mac/core/mmac_events.h"
#include "win_driver/lower_mac/core/mmac_ordinals.h"
#include "win_driver/lower_mac/scheduler/msched.h"
#include "win_driver/lower_mac/scheduler/msched_internal.h"

namespace {


struct ObjectRow {
  ULONG ac;
  UCHAR second;
  UCHAR queue;
  ULONG mask;
};
constexpr ObjectRow kObjects[kEdcaObjects] = {
    {0, 0, 1, 0x0009}, {1, 0, 0, 0x0006}, {2, 0, 2, 0x0030}, {3, 0, 3, 0x100C0}, {0, 1, 5, 0x0009},
    {1, 1, 4, 0x0006}, {2, 1, 6, 0x0030}, {3, 1, 7, 0x100C0}, {0, 1, 8, 0x20000},
};
constexpr UCHAR kMainMap[kTidQueueCount] = {0, 1, 1, 0, 2, 2, 3, 3, 0, 0, 0, 0, 0, 0, 0, 0, 3, 0};
constexpr UCHAR kSecondMap[kTidQueueCount] = {4, 5, 5, 4, 6, 6, 7, 7, 4, 4, 4, 4, 4, 4, 4, 4, 7, 8};

class ObjectLock {
 public:
  explicit ObjectLock(EdcaObject* o) : o_(o) { KeAcquireSpinLock(&o_->lock, &o_->lockIrql); }
  ~ObjectLock() { KeReleaseSpinLock(&o_->lock, o_->lockIrql); }
  ObjectLock(const ObjectLock&) = delete;
  ObjectLock& operator=(const ObjectLock&) = delete;

 private:
  EdcaObject* o_;
};

void lowerSums(EdcaObject* o, ULONG airTime, ULONG nominalLength) {
  if (o->framesInFlight == 0) {
    BREADCRUMB();
    return;
  }
  o->airTimeInFlight = o->airTimeInFlight > airTime ? o->airTimeInFlight - airTime : 0;
  o->bytesInFlight = o->bytesInFlight > nominalLength ? o->bytesInFlight - nominalLength : 0;
  o->framesInFlight--;
}

ULONG64 systemTime() {
  LARGE_INTEGER t;
  KeQuerySystemTime(&t);
  return static_cast<ULONG64>(t.QuadPart);
}

// An MPDU given up after its fragments were made: one that cannot be posted is kept whole,
// its pending count lowered when the handler has let go of the locks.
void dropMpdu(EdcaObject* o, FlowContext* flow, MmacFragDesc* d) {
  if (mschedPostDrop(o->owner, flow, d, d ? d->packet : nullptr) != NDIS_STATUS_SUCCESS) BREADCRUMB();
}

// Drops a fetched packet with its descriptor: it stays pending until the drop's handler
// lowers the count. When the drop cannot be posted the count is lowered here and the
// packet kept, to be completed once the handler has let go of the locks.
void dropFetched(EdcaObject* o, FlowContext* flow, MmacFragDesc* d, MacPacket* packet) {
  if (mmacTxUtilPostDropPacketEvent(flow, d, packet) == NDIS_STATUS_SUCCESS) return;
  BREADCRUMB();
  if (o->pending) o->pending--;
  mschedKeepUndropped(o->owner, d, packet);
}

// Takes up to two packets of one TID context; expired ones are dropped on the way.
NDIS_STATUS takeFromTid(EdcaObject* o, FlowContext* flow, TidContext* tid, ULONG queueId) {
  MmacSchedulerContext* s = o->owner;
  ULONG taken = 0;
  while (taken < kEdcaPacketsPerTidPass) {
    MacPacket* packet = mmacEdcaExtractPacket(s, flow, tid);
    if (!packet) return NDIS_STATUS_SUCCESS;
    o->pending++;
    MmacFragDesc* d = mtxAllocFragDesc();
    if (!d) {
      BREADCRUMB();
      o->pending--;
      if (mmacTxUtilPostDropPacketEvent(flow, nullptr, packet) != NDIS_STATUS_SUCCESS) {
        BREADCRUMB();
        mschedKeepUndropped(s, nullptr, packet);
      }
      return STATUS_INSUFFICIENT_RESOURCES;
    }
    d->edcaObject = o;
    USHORT txLength = 0;
    if (mhiffGetCmdLen(s->mib, TxCommand, 0, &txLength) != NDIS_STATUS_SUCCESS) BREADCRUMB();
    d->txCommandLength = txLength;
    d->commandLength = txLength;
    TxPacketInfo* info = macPacketTxInfo(packet);
    d->params.timeLimit = 0xFFFFFFFF;
    d->timestamp = 0;
    ULONG lifetime = 0xFFFFFFFF;
    if (info) {
      d->timestamp = info->arrivalTime;
      lifetime = info->lifetime;
      if (lifetime != 0xFFFFFFFF) {
        const ULONG64 now = systemTime();
        if (now > info->arrivalTime && static_cast<ULONG64>(lifetime) < now - info->arrivalTime) {
          BREADCRUMB();
          d->packet = packet;
          dropFetched(o, flow, d, packet);
          continue;
        }
      }
    }
    d->params.extraWord = lifetime;  // the commit turns it into the firmware's life time
    d->accessCategory = static_cast<LONG>(o->accessCategory);
    d->hardwareQueue = o->hardwareQueue;
    d->port = o->secondContext;
    d->packet = packet;
    auto* record = static_cast<TidTxPacketRecord*>(cfAllocate(flow, sizeof(TidTxPacketRecord)));
    if (!record) {
      BREADCRUMB();
      dropFetched(o, flow, d, packet);
      return STATUS_INSUFFICIENT_RESOURCES;
    }
    record->descriptor = d;
    record->queueId = queueId;
    record->endOfBatch = 0;
    if (cfCreateAndPostEvent(flow, MMAC_EV_TX_PACKET, 0, record, sizeof(*record)) != NDIS_STATUS_SUCCESS) {
      BREADCRUMB();
      dropFetched(o, flow, d, packet);
      return STATUS_INSUFFICIENT_RESOURCES;
    }
    taken++;
  }
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS edcaFetchPacketsFromTID(EdcaObject* o, FlowContext* flow) {
  MmacSchedulerContext* s = o->owner;
  MibLockRequest request{};
  request.staTable = s->staTable;
  imibAquireTblLock(s->mib, &request, 1, __func__);
  ULONG stations = mibOrdTblGet(s->ordTable, MIB_STATION_SLOTS);
  const ULONG awake = mibOrdTblGet(s->ordTable, MIB_IBSS_AWAKE_MASK);
  const ULONG panAwake = mibOrdTblGet(s->ordTable, MIB_PAN_STA_AWAKE_MASK);
  ULONG buffered = mibOrdTblGet(s->ordTable, MIB_PAN_PS_BUFFERED_MASK);
  bool changed = false;
  NDIS_STATUS status = NDIS_STATUS_SUCCESS;
  // The walk resumes at the station and queue id where a failed pass stopped.
  ULONG station = o->walkRecord ? static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(o->walkRecord) - 1) : 0;
  // Free slots are passed over; the transmit field sits at one offset in every record.
  MibStationTable* table = s->staTable;
  ULONG txOffset = 0;
  if (mibStaTblGetFldOffset(table, kMmacStaFieldTx, &txOffset) != NDIS_STATUS_SUCCESS) stations = 0;
  else if (stations > table->maxRecords + 1) stations = table->maxRecords + 1;
  // The object's fields stay in registers through the walk: nothing the walk calls reads
  // them. Only the first station visited resumes at a queue id; every later one starts at 0.
  const UCHAR second = o->secondContext;
  const ULONG tidMask = o->tidMask & ((1u << kTidQueueCount) - 1);
  ULONG resume = o->tidResume;
  ULONG failedTid = 0;
  const ULONG idleBit = 1u << (o->index & 31);
  // A main object visits only the slots its visit mask holds: the others are free, or
  // stations it marked idle that nothing was queued to since (the idle test below).
  ULONG64* visit = !second && o->index < 4 && stations <= 64 ? &table->txVisit[o->index] : nullptr;
  for (; station < stations && status == NDIS_STATUS_SUCCESS; station++) {
    if (visit) {
      const ULONG64 left = *visit & (~0ull << station);
      if (left == 0) break;
      const ULONG next = static_cast<ULONG>(__builtin_ctzll(left));
      if (next >= stations) break;
      if (next != station) resume = 0;
      station = next;
    }
    const MibStationEntryHeader& header = table->headers[station];
    // A slot becomes valid again only as its record is built, which sets its bits.
    if (!header.valid || !header.record) {
      if (visit) *visit &= ~(1ull << station);
      resume = 0;
      continue;
    }
    auto* field = reinterpret_cast<StationTxField*>(static_cast<UCHAR*>(header.record) + txOffset);
    // Every other way through a station with nothing queued for a main object ends here too.
    if (!second && (field->edcaIdle & idleBit)) {
      if (visit) *visit &= ~(1ull << station);
      resume = 0;
      continue;
    }
    // The masks are kept by slot, as the packet array and who-is-awake set them.
    const ULONG index = station;
    const ULONG m = 1u << (index & 31);
    if (field->tid[0].interfaceNumber != second) {
      resume = 0;
      continue;
    }
    if (second && (panAwake & m) == 0 && index != 14) {
      const bool has = mTxUtilGetTotalPacketCount(field) > 0;
      if (has != ((buffered & m) != 0)) {
        buffered ^= m;
        changed = true;
      }
      resume = 0;
      continue;
    }
    if (awake != 0xFFFFFFFF && (awake & m) == 0) {
      resume = 0;
      continue;
    }
    // Only the queue ids of the object's mask, in ascending order.
    const ULONG served = resume < kTidQueueCount ? tidMask & (0xFFFFFFFFu << resume) : 0;
    resume = 0;
    bool queued = false;
    for (ULONG left = served; left != 0; left &= left - 1) {
      const ULONG i = static_cast<ULONG>(__builtin_ctz(left));
      if (mmacTidContextGetQueuedPacketCount(&field->tid[i]) == 0) continue;
      queued = true;
      status = takeFromTid(o, flow, &field->tid[i], i);
      if (status != NDIS_STATUS_SUCCESS) {
        failedTid = i;
        break;
      }
    }
    if (status != NDIS_STATUS_SUCCESS) {
      // Only a take that fails leaves the resume index behind.
      o->walkRecord = reinterpret_cast<void*>(static_cast<ULONG_PTR>(station) + 1);
      o->tidResume = failedTid;
      break;
    }
    if (!second && !queued && served == tidMask) {
      field->edcaIdle |= idleBit;
      if (visit) *visit &= ~(1ull << station);
    }
  }
  if (status == NDIS_STATUS_SUCCESS) {
    o->walkRecord = nullptr;
    o->tidResume = 0;
  }
  imibReleaseTblLock(s->mib, &request, 1, __func__);
  if (changed) {
    mibOrdTblSet(s->ordTable, MIB_PAN_PS_BUFFERED_MASK, buffered);
    // Under the scheduler's and the object's locks: the status goes up once they are released.
    InterlockedExchange(&s->panPmChanged, 1);
  }
  return status;
}

NDIS_STATUS edcaFinalFragmentProccess(EdcaObject* o, MmacFragDesc* d) {
  MmacSchedulerContext* s = o->owner;
  const ULONG lifetime = d->params.extraWord;
  d->params.extraWord = 0;
  // Until a statistics notification gives the firmware's clock, no instant can be named.
  if (s->firmwareTimeBase == kMschedNoTimeBase) {
    d->params.timeLimit = 0xFFFFFFFF;
  } else if (lifetime != 0xFFFFFFFF) {
    const ULONG64 end = d->timestamp + lifetime;
    d->params.timeLimit = end > s->firmwareTimeBase ? static_cast<ULONG>((end - s->firmwareTimeBase) / 10) : 0;
  } else {
    const ULONG64 end = static_cast<ULONG64>(s->defaultTtl) * 10 + systemTime();
    d->params.timeLimit = end > s->firmwareTimeBase ? static_cast<ULONG>((end - s->firmwareTimeBase) / 10) : 0;
  }
  UCHAR header[32] = {};
  const ULONG headerBytes = d->commandLength > d->txCommandLength ? d->commandLength - d->txCommandLength : 0;
  RtlCopyMemory(header, d->command + d->txCommandLength, headerBytes < sizeof(header) ? headerBytes : sizeof(header));
  // The translated command goes in front of the header already in the buffer.
  UCHAR wire[kFragCommandBytes] = {};
  NDIS_STATUS status = mhiffTranslateCmd(s->mib, TxCommand, 0, &d->params, wire, sizeof(d->params));
  if (status != NDIS_STATUS_SUCCESS) {
    // A command the chip would misread is not sent.
    BREADCRUMB();
    return status;
  }
  RtlCopyMemory(d->command, wire, d->txCommandLength);
  // The check reads a copy: the connection service may send an RXON meanwhile.
  const bool sent = mibOrdVarLenTblRefreshLocked(s->mib, MIB_VL_RXON_SENT, sizeof(o->sentRxon), &o->sentRxon,
                                                 &o->sentRxonCopy) == NDIS_STATUS_SUCCESS;
  MhiffTxCheckArgument arg{};
  arg.rxOn = sent ? &o->sentRxon : nullptr;
  arg.frameHeader = header;
  ULONG send = 1;
  return mhiffCheckCommand(s->mib, TxCommand, d->command, &arg, nullptr, &send);
}

// The fragment is made ready and queued for its send, which mmacEDCASendCommitted makes
// once the locks are released. Under the object's lock.
NDIS_STATUS edcaCommitFragment(EdcaObject* o, FlowContext*, MmacFragDesc* d) {
  MmacSchedulerContext* s = o->owner;
  if (!d || !d->packet) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  const ULONG headerBytes = d->commandLength - d->txCommandLength;
  const ULONG byteCount = headerBytes + d->payloadLength + d->swTrailerLength - d->padBytes;
  d->params.frameLength = static_cast<USHORT>(byteCount);
  if (mmacTxUtilCalcFragDurationAndNominalLength(d, schedShortPreamble(s), &o->durations[1]) != NDIS_STATUS_SUCCESS)
    BREADCRUMB();
  if (edcaFinalFragmentProccess(o, d) != NDIS_STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
  TxPacketInfo* info = macPacketTxInfo(d->packet);
  if (info) info->commitTime = systemTime();
  // The queue's write pointer reaches the device with the last fragment of each MSDU.
  d->sessionMark = d->lastFragment ? 1 : 0;
  mschedDescListPushBack(&o->sendFirst, &o->sendLast, d);
  return NDIS_STATUS_SUCCESS;
}

// The events of an object's state machine: each runs the current state's cell.
enum class EdcaEvent {
  EDCA_EVENT_TRIGGER_SCHEDULING,
  EDCA_EVENT_RESET,
  EDCA_EVENT_RESET_COMPLETE,
  EDCA_EVENT_TX_COMPLETE,
  EDCA_EVENT_PACKET_READY,
};

struct CellArgs {
  MmacFragDesc* descriptor;
  ULONG airTime;
  ULONG nominalLength;
};

// ---- The cells: each does its state's work for one event and names the next state. ----

NDIS_STATUS mmacEdcaIdleStateTriggerScheduling(EdcaObject* o, FlowContext* flow, const CellArgs&, ULONG* next) {
  if (o->framesInFlight >= kEdcaInFlightLimit - o->reserve) {
    *next = EDCA_IDLE_STATE;
    return NDIS_STATUS_SUCCESS;
  }
  const NDIS_STATUS status = edcaFetchPacketsFromTID(o, flow);
  if (status != NDIS_STATUS_SUCCESS) BREADCRUMB();
  *next = o->pending > 0 ? EDCA_SCHED_STATE : EDCA_IDLE_STATE;
  return status;
}

// What waits on the send list when the object is reset was committed before the reset: a
// send after it would reach the queue behind the flush or reset. Those are dropped.
void edcaMarkSendStale(EdcaObject* o) {
  ULONG count = 0;
  for (MmacFragDesc* d = o->sendFirst; d; d = d->schedNext) count++;
  o->sendStale = count;
}

// Idle and Scheduling alike: the station walk is discarded.
NDIS_STATUS mmacEdcaSchedulingStateReset(EdcaObject* o, FlowContext*, const CellArgs&, ULONG* next) {
  edcaMarkSendStale(o);
  o->walkRecord = nullptr;
  o->tidResume = 0;
  *next = EDCA_RESET_STATE;
  return NDIS_STATUS_SUCCESS;
}

// Idle and Reset alike.
NDIS_STATUS mmacEdcaResetStateResetComplete(EdcaObject*, FlowContext*, const CellArgs&, ULONG* next) {
  *next = EDCA_IDLE_STATE;
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS mmacEdcaIdleStateTxComplete(EdcaObject* o, FlowContext*, const CellArgs& a, ULONG* next) {
  lowerSums(o, a.airTime, a.nominalLength);
  *next = EDCA_IDLE_STATE;
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS mmacEdcaIdleStatePacketReady(EdcaObject* o, FlowContext* flow, const CellArgs& a, ULONG* next) {
  BREADCRUMB();
  dropMpdu(o, flow, a.descriptor);
  *next = EDCA_IDLE_STATE;
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS mmacEdcaSchedulingStateResetComplete(EdcaObject*, FlowContext*, const CellArgs&, ULONG* next) {
  BREADCRUMB();
  *next = EDCA_SCHED_STATE;
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS mmacEdcaSchedulingStateTxComplete(EdcaObject* o, FlowContext*, const CellArgs& a, ULONG* next) {
  lowerSums(o, a.airTime, a.nominalLength);
  *next = EDCA_SCHED_STATE;
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS mmacEdcaSchedulingStatePacketReady(EdcaObject* o, FlowContext* flow, const CellArgs& a, ULONG* next) {
  // The sums count the fragment before the hardware may complete it.
  MmacFragDesc* d = a.descriptor;
  o->framesInFlight++;
  if (d && edcaCommitFragment(o, flow, d) == NDIS_STATUS_SUCCESS) {
    o->airTimeInFlight += d->frameAirTime;
    o->bytesInFlight += d->nominalLength;
    if (o->pending) o->pending--;
    if (d->packet) {
      TxPacketInfo* info = macPacketTxInfo(d->packet);
      if (info) {
        info->attempts = 0;
      }
    }
  } else {
    o->framesInFlight--;
    BREADCRUMB();
    // The drop's handler lowers the pending count when it runs.
    dropMpdu(o, flow, d);
  }
  *next = o->pending > 0 ? EDCA_SCHED_STATE : EDCA_IDLE_STATE;
  return NDIS_STATUS_SUCCESS;
}

// The Reset state's trigger: nothing.
NDIS_STATUS mmacEdcaFlushStateReset(EdcaObject*, FlowContext*, const CellArgs&, ULONG* next) {
  *next = EDCA_RESET_STATE;
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS mmacEdcaResetStateReset(EdcaObject* o, FlowContext*, const CellArgs&, ULONG* next) {
  BREADCRUMB();
  edcaMarkSendStale(o);
  *next = EDCA_RESET_STATE;
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS mmacEdcaResetStateTxComplete(EdcaObject* o, FlowContext*, const CellArgs& a, ULONG* next) {
  lowerSums(o, a.airTime, a.nominalLength);
  *next = EDCA_RESET_STATE;
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS mmacEdcaResetStatePacketReady(EdcaObject* o, FlowContext* flow, const CellArgs& a, ULONG* next) {
  dropMpdu(o, flow, a.descriptor);
  *next = EDCA_RESET_STATE;
  return NDIS_STATUS_SUCCESS;
}

// One cell of the state table under the object's lock; the state it names becomes current.
NDIS_STATUS runCell(EdcaObject* o, FlowContext* flow, EdcaEvent event, const CellArgs& a) {
  NDIS_STATUS status = NDIS_STATUS_SUCCESS;
  ULONG next = EDCA_INVALID_STATE;
  switch (o->state) {
    case EDCA_IDLE_STATE:
      switch (event) {
        case EdcaEvent::EDCA_EVENT_TRIGGER_SCHEDULING:
          status = mmacEdcaIdleStateTriggerScheduling(o, flow, a, &next);
          break;
        case EdcaEvent::EDCA_EVENT_RESET:
          status = mmacEdcaSchedulingStateReset(o, flow, a, &next);
          break;
        case EdcaEvent::EDCA_EVENT_RESET_COMPLETE:
          status = mmacEdcaResetStateResetComplete(o, flow, a, &next);
          break;
        case EdcaEvent::EDCA_EVENT_TX_COMPLETE:
          status = mmacEdcaIdleStateTxComplete(o, flow, a, &next);
          break;
        case EdcaEvent::EDCA_EVENT_PACKET_READY:
          status = mmacEdcaIdleStatePacketReady(o, flow, a, &next);
          break;
      }
      break;
    case EDCA_SCHED_STATE:
      switch (event) {
        case EdcaEvent::EDCA_EVENT_TRIGGER_SCHEDULING:
          next = EDCA_SCHED_STATE;
          break;
        case EdcaEvent::EDCA_EVENT_RESET:
          status = mmacEdcaSchedulingStateReset(o, flow, a, &next);
          break;
        case EdcaEvent::EDCA_EVENT_RESET_COMPLETE:
          status = mmacEdcaSchedulingStateResetComplete(o, flow, a, &next);
          break;
        case EdcaEvent::EDCA_EVENT_TX_COMPLETE:
          status = mmacEdcaSchedulingStateTxComplete(o, flow, a, &next);
          break;
        case EdcaEvent::EDCA_EVENT_PACKET_READY:
          status = mmacEdcaSchedulingStatePacketReady(o, flow, a, &next);
          break;
      }
      break;
    case EDCA_RESET_STATE:
      switch (event) {
        case EdcaEvent::EDCA_EVENT_TRIGGER_SCHEDULING:
          status = mmacEdcaFlushStateReset(o, flow, a, &next);
          break;
        case EdcaEvent::EDCA_EVENT_RESET:
          status = mmacEdcaResetStateReset(o, flow, a, &next);
          break;
        case EdcaEvent::EDCA_EVENT_RESET_COMPLETE:
          status = mmacEdcaResetStateResetComplete(o, flow, a, &next);
          break;
        case EdcaEvent::EDCA_EVENT_TX_COMPLETE:
          status = mmacEdcaResetStateTxComplete(o, flow, a, &next);
          break;
        case EdcaEvent::EDCA_EVENT_PACKET_READY:
          status = mmacEdcaResetStatePacketReady(o, flow, a, &next);
          break;
      }
      break;
    default:
      return NDIS_STATUS_SUCCESS;
  }
  if (next != EDCA_INVALID_STATE) o->state = next;
  return status;
}

// An object that was never created has no owner (and no lock to take); its state is read
// under the lock only.
NDIS_STATUS runLocked(EdcaObject* o, FlowContext* flow, EdcaEvent event, const CellArgs& a) {
  if (!o || !o->owner) return NDIS_STATUS_SUCCESS;
  ObjectLock lock(o);
  if (o->state == EDCA_INVALID_STATE) return NDIS_STATUS_SUCCESS;
  return runCell(o, flow, event, a);
}

// Object i as its row of the table sets it up, Idle with nothing pending.
void mmacEDCAAllocate(MmacSchedulerContext* s, ULONG i) {
  EdcaObject* o = &s->edca[i];
  RtlZeroMemory(o, sizeof(*o));
  o->owner = s;
  o->index = static_cast<UCHAR>(i);
  o->accessCategory = kObjects[i].ac;
  o->secondContext = kObjects[i].second;
  o->hardwareQueue = kObjects[i].queue;
  o->tidMask = kObjects[i].mask;
  o->reserve = kEdcaInFlightReserve;
  o->state = EDCA_IDLE_STATE;
  KeInitializeSpinLock(&o->lock);
}

}  // namespace

bool mschedIsSuccessStatus(UCHAR status) { return status == kTxFwDelivered || (status >= 64 && status <= 67); }

ULONG mmacEDCAObjectOf(ULONG queueId, ULONG secondContext) {
  if (queueId >= kTidQueueCount) return 0;
  return secondContext ? kSecondMap[queueId] : kMainMap[queueId];
}

NDIS_STATUS mmacEDCACreateAll(MmacSchedulerContext* s) {
  if (!s) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  for (ULONG i = 0; i < kEdcaObjects; i++) mmacEDCAAllocate(s, i);
  mTxUtilInitDurationTables();
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS mmacEDCAReleaseAll(MmacSchedulerContext* s) {
  if (!s) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  for (EdcaObject& o : s->edca) o.state = EDCA_INVALID_STATE;
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS mmacEDCATriggerScheduling(MmacSchedulerContext* s, FlowContext* flow, ULONG ac, ULONG second) {
  const ULONG index = second ? ac + 4 : ac;
  if (!s || !flow || index >= kEdcaObjects) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  NDIS_STATUS status = runLocked(&s->edca[index], flow, EdcaEvent::EDCA_EVENT_TRIGGER_SCHEDULING, {});
  if (second) status = runLocked(&s->edca[8], flow, EdcaEvent::EDCA_EVENT_TRIGGER_SCHEDULING, {});
  return status;
}

NDIS_STATUS mmacEDCAPacketReady(EdcaObject* o, FlowContext* flow, MmacFragDesc* d) {
  return runLocked(o, flow, EdcaEvent::EDCA_EVENT_PACKET_READY, {d, 0, 0});
}

NDIS_STATUS mmacEDCAAddRawFrame(EdcaObject* o, MmacFragDesc* d, FlowContext* flow) {
  if (!o || !o->owner) return STATUS_UNSUCCESSFUL;
  ObjectLock lock(o);
  if (o->state == EDCA_INVALID_STATE) return STATUS_UNSUCCESSFUL;
  o->pending++;
  if (o->state == EDCA_IDLE_STATE) o->state = EDCA_SCHED_STATE;
  return runCell(o, flow, EdcaEvent::EDCA_EVENT_PACKET_READY, {d, 0, 0});
}

void mmacEDCASendCommitted(EdcaObject* o, FlowContext* flow) {
  if (!o || !o->owner || !flow) return;
  MmacSchedulerContext* s = o->owner;
  mschedSendCommitted<ObjectLock>(
      o, &o->sendFirst, &o->sendLast, &o->sending, &o->sendStale,
      [&](MmacFragDesc* d) {
        // The fragment may complete inside the call (polled mode); its sums were taken first.
        d->flow = flow;
        return alonSendFragment(flow->fp->alon, static_cast<USHORT>(o->hardwareQueue), d, o,
                                mmacSchedEDCASendCompleteCb);
      },
      [&](MmacFragDesc* d) {
        d->flow = nullptr;
        {
          // As a commit that failed: the sums go back and the MPDU is pending until its drop.
          ObjectLock lock(o);
          lowerSums(o, d->frameAirTime, d->nominalLength);
          o->pending++;
          if (o->state == EDCA_IDLE_STATE) o->state = EDCA_SCHED_STATE;
        }
        if (mschedPostDrop(s, flow, d, d->packet) != NDIS_STATUS_SUCCESS) BREADCRUMB();
      });
}

NDIS_STATUS mmacEDCATxComplete(EdcaObject* o, FlowContext* flow, ULONG airTime, ULONG nominalLength) {
  return runLocked(o, flow, EdcaEvent::EDCA_EVENT_TX_COMPLETE, {nullptr, airTime, nominalLength});
}

NDIS_STATUS mmacEDCATxCompleteAndTrigger(MmacSchedulerContext* s, EdcaObject* o, FlowContext* flow, ULONG airTime,
                                         ULONG nominalLength, ULONG ac, ULONG second) {
  const ULONG index = second ? ac + 4 : ac;
  if (!s || !o || !flow || index >= kEdcaObjects) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  if (o != &s->edca[index] || !o->owner) {
    mmacEDCATxComplete(o, flow, airTime, nominalLength);
    return mmacEDCATriggerScheduling(s, flow, ac, second);
  }
  NDIS_STATUS status = NDIS_STATUS_SUCCESS;
  {
    ObjectLock lock(o);
    if (o->state != EDCA_INVALID_STATE) {
      runCell(o, flow, EdcaEvent::EDCA_EVENT_TX_COMPLETE, {nullptr, airTime, nominalLength});
      if (o->state != EDCA_INVALID_STATE) status = runCell(o, flow, EdcaEvent::EDCA_EVENT_TRIGGER_SCHEDULING, {});
    }
  }
  if (second) status = runLocked(&s->edca[8], flow, EdcaEvent::EDCA_EVENT_TRIGGER_SCHEDULING, {});
  return status;
}

bool mmacEDCAPendingDropped(EdcaObject* o) {
  if (!o || !o->owner) return false;
  ObjectLock lock(o);
  if (o->state == EDCA_INVALID_STATE) return false;
  if (o->pending) o->pending--;
  if (o->pending != 0 || o->state != EDCA_SCHED_STATE) return false;
  o->state = EDCA_IDLE_STATE;
  return true;
}

NDIS_STATUS mmacEDCAResetAll(MmacSchedulerContext* s, FlowContext* flow, ULONG kind) {
  if (!s) return WDRV_STATUS_BAD_ARGUMENT;
  NDIS_STATUS status = NDIS_STATUS_SUCCESS;
  for (ULONG i = 0; i < kEdcaObjects; i++) {
    if ((kind == 0 && i > 3) || (kind == 1 && i < 4)) continue;
    status = runLocked(&s->edca[i], flow, EdcaEvent::EDCA_EVENT_RESET, {});
    if (status != NDIS_STATUS_SUCCESS) BREADCRUMB();
  }
  return status;
}

NDIS_STATUS mmacEDCAResetCompleteAll(MmacSchedulerContext* s, FlowContext* flow, ULONG kind) {
  if (!s) return WDRV_STATUS_BAD_ARGUMENT;
  NDIS_STATUS status = NDIS_STATUS_SUCCESS;
  for (ULONG i = 0; i < kEdcaObjects; i++) {
    if ((kind == 0 && i > 3) || (kind == 1 && i < 4)) continue;
    status = runLocked(&s->edca[i], flow, EdcaEvent::EDCA_EVENT_RESET_COMPLETE, {});
    if (status != NDIS_STATUS_SUCCESS) BREADCRUMB();
  }
  return status;
}

NDIS_STATUS mmacSchedEDCASendCompleteCb(PVOID context, const TxReply* reply, PVOID* pair) {
  auto* o = static_cast<EdcaObject*>(context);
  auto* d = pair ? static_cast<MmacFragDesc*>(pair[0]) : nullptr;
  if (!o || !reply || !d || reply->length < 4) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  MmacSchedulerContext* s = o->owner;
  MmacTxCompleteRecord record{};
  record.descriptor = d;
  const bool flushed = reply->refused || (reply->packet[1] & 0x40) != 0;
  if (flushed) {
    record.status = NDIS_STATUS_REQUEST_ABORTED;
  } else {
    // The result lives in the descriptor, which stays until the completion has run.
    TxResSpecifics* result = &d->txResult;
    if (mhiffTranslateCmd(s->mib, TxCommand, 1, reply->packet + 4, result, reply->length - 4) != NDIS_STATUS_SUCCESS) {
      BREADCRUMB();
      RtlZeroMemory(result, sizeof(*result));
    }
    record.result = result;
    const UCHAR code = static_cast<UCHAR>(result->firstStatus & 0xFF);
    record.status = mschedIsSuccessStatus(code) ? NDIS_STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
    if (o->secondContext && code == kTxFwReceiverDozes) prvEdcaClearPanStaAwake(s, d);
  }
  return mschedTxCompletionTail(s, d, &record);
}
