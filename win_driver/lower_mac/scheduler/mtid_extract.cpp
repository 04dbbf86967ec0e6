// Extraction of packets from the stations' TID contexts into the access-category queues:
// the management pass, the data pass with its per-queue cursor, and the lifetime check.
#include "win_driver/framework/trace.h"
#include "win_driver/hardware/mhiff_card.h"
#include "win_driver/lower_mac/aux/mutil.h"
#include "win_driver/lower_mac/core/mcnct.h"
#include "win_driver/lower_mac/core/mmac_events.h"
#include "win_driver/lower_mac/core/mmac_ordinals.h"
#include "win_driver/lower_mac/scheduler/msched.h"
#include "win_driver/lower_mac/scheduler/msched_internal.h"

namespace {

ULONG64 systemTime() {
  LARGE_INTEGER t;
  KeQuerySystemTime(&t);
  return static_cast<ULONG64>(t.QuadPart);
}

struct PassState {
  MmacSchedulerContext* s;
  FlowContext* flow;
  TidExtractRequest* request;
  ULONG awake;
  UCHAR broadcast;
  TidTxPacketRecord* last;
  // Where the transmit field sits in every station record; no walk without it.
  ULONG txOffset;
  bool txOffsetKnown;
  // The access-category-to-queue map, read once per extraction: the variable-length
  // table's locker is held throughout, so it cannot change meanwhile.
  ULONG acQueueMap[4];
};

// The first slot from `station` on whose record is built, or `stations` when none is.
ULONG nextLiveSlot(const PassState& p, ULONG station, ULONG stations) {
  const MibStationTable* table = p.s->staTable;
  if (stations > 64 || station >= stations) return station;
  const ULONG64 left = table->liveSlots & (~0ull << station);
  if (left == 0) return stations;
  const ULONG next = static_cast<ULONG>(__builtin_ctzll(left));
  return next < stations ? next : stations;
}

bool mayReceive(const PassState& p, ULONG index) {
  return p.awake == 0xFFFFFFFF || (p.awake & (1u << (index & 31))) != 0 || index == p.broadcast;
}

// The transmit field of a live station slot; none for a free slot.
StationTxField* txFieldAt(const PassState& p, ULONG station, void** recordOut) {
  const MibStationTable* table = p.s->staTable;
  if (!p.txOffsetKnown || station > table->maxRecords) return nullptr;
  const MibStationEntryHeader& header = table->headers[station];
  if (!header.valid || !header.record) return nullptr;
  if (recordOut) *recordOut = header.record;
  return reinterpret_cast<StationTxField*>(static_cast<UCHAR*>(header.record) + p.txOffset);
}

bool htPeer(MmacSchedulerContext* s, void* record) {
  void* info = nullptr;
  return mibStaTblGetFld(s->staTable, 0, record, &info) == NDIS_STATUS_SUCCESS && info &&
         static_cast<const MmacStationInfo*>(info)->htFlag == 1;
}

NDIS_STATUS prvTidHandleTtl(MmacSchedulerContext* s, MacPacket* packet, FlowContext* flow, MmacFragDesc* d) {
  const TxPacketInfo* info = macPacketTxInfo(packet);
  // Without its information a packet has no arrival time to age from (an arrival of 0
  // would make it older than any lifetime).
  if (!info) return NDIS_STATUS_SUCCESS;
  const ULONG64 arrival = info->arrivalTime;
  const ULONG lifetime = info->lifetime;
  const ULONG64 now = systemTime();
  if (now <= arrival || now - arrival <= lifetime) return NDIS_STATUS_SUCCESS;
  BREADCRUMB();
  if (mschedPostDrop(s, flow, d, packet) != NDIS_STATUS_SUCCESS) BREADCRUMB();
  return WDRV_STATUS_PACKET_EXPIRED;
}

// A descriptor for one extracted packet, or none (the packet dropped).
MmacFragDesc* describe(PassState& p, MacPacket* packet) {
  MmacFragDesc* d = mtxAllocFragDesc();
  if (!d) {
    BREADCRUMB();
    if (mschedPostDrop(p.s, p.flow, nullptr, packet) != NDIS_STATUS_SUCCESS) BREADCRUMB();
    return nullptr;
  }
  USHORT length = 0;
  if (mhiffGetCmdLen(p.s->mib, TxCommand, 0, &length) != NDIS_STATUS_SUCCESS) BREADCRUMB();
  d->txCommandLength = length;
  d->commandLength = length;
  d->params.timeLimit = 0xFFFFFFFF;
  const TxPacketInfo* info = macPacketTxInfo(packet);
  d->timestamp = info ? info->arrivalTime : 0;
  return d;
}

// Posts MMAC_EV_TX_PACKET; on failure the packet is dropped with its descriptor.
NDIS_STATUS post(PassState& p, MmacFragDesc* d, ULONG queueId) {
  auto* record = static_cast<TidTxPacketRecord*>(cfAllocate(p.flow, sizeof(TidTxPacketRecord)));
  if (!record || cfCreateAndPostEvent(p.flow, MMAC_EV_TX_PACKET, 0, record, sizeof(*record)) != NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    if (mschedPostDrop(p.s, p.flow, d, d->packet) != NDIS_STATUS_SUCCESS) BREADCRUMB();
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  record->descriptor = d;
  record->queueId = queueId;
  record->endOfBatch = 0;
  p.request->count++;
  p.last = record;
  return NDIS_STATUS_SUCCESS;
}

// The last record of a pass asks its queue for a re-evaluation once its fragments are in.
void markLast(PassState& p) {
  if (!p.last) return;
  p.last->endOfBatch = 1;
  p.last->descriptor->endOfBatch = 1;
}

NDIS_STATUS prvTidExtractManagementFrames(PassState& p) {
  MmacSchedulerContext* s = p.s;
  const ULONG stations = mibOrdTblGet(s->ordTable, MIB_STATION_SLOTS);
  const ULONG voiceQueue = p.acQueueMap[3];
  // Slots without a record are passed over (txFieldAt finds no field in them).
  for (ULONG station = nextLiveSlot(p, 0, stations); station < stations;
       station = nextLiveSlot(p, station + 1, stations)) {
    StationTxField* field = txFieldAt(p, station, nullptr);
    if (!field || !mayReceive(p, field->tid[0].stationIndex)) continue;
    p.request->amsduAllowed = 0;
    TidContext* context = &field->tid[kTidQueueManagement];
    ULONG n = mmacTidContextGetQueuedPacketCount(context);
    if (n > kTidExtractPerVisit) n = kTidExtractPerVisit;
    for (ULONG k = 0; k < n; k++) {
      MacPacket* packet = mmacTidContextPacketExtract(context);
      if (!packet) break;
      MmacFragDesc* d = describe(p, packet);
      if (!d) {
        markLast(p);
        return STATUS_INSUFFICIENT_RESOURCES;
      }
      if (prvTidHandleTtl(p.s, packet, p.flow, d) != NDIS_STATUS_SUCCESS) continue;
      d->accessCategory = 3;
      d->hardwareQueue = voiceQueue;
      d->packet = packet;
      if (post(p, d, kTidExtractManagementQueueId) != NDIS_STATUS_SUCCESS) {
        markLast(p);
        return STATUS_INSUFFICIENT_RESOURCES;
      }
    }
  }
  markLast(p);
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS prvTidExtractDataFrames(PassState& p, ULONG q) {
  MmacSchedulerContext* s = p.s;
  TidExtractCursor& cursor = s->cursors[q];
  const ULONG stations = mibOrdTblGet(s->ordTable, MIB_STATION_SLOTS);
  if (!cursor.walking) {
    cursor.walking = 1;
    cursor.station = 0;
    cursor.resumeQueueId = 0;
  }
  const ULONG* map = p.acQueueMap;
  // The TIDs whose category this queue serves, found once per pass rather than per station.
  UCHAR tids[kTidQueueCount];
  ULONG tidCount = 0;
  for (ULONG i = 0; i <= kTidQueueManagement; i++) {
    const LONG ac = s->tidToAc[i];
    if (ac == 4) continue;
    if (ac < 0 || ac > 3) {
      BREADCRUMB();
      continue;
    }
    if (map[ac] != 4 && map[ac] == q) tids[tidCount++] = static_cast<UCHAR>(i);
  }
  const ULONG callerAmsdu = p.request->amsduAllowed;
  p.last = nullptr;
  for (; cursor.station < stations; cursor.station++, cursor.resumeQueueId = 0) {
    // A slot without a record is passed over with its resume point, as txFieldAt would.
    if (const ULONG next = nextLiveSlot(p, cursor.station, stations); next != cursor.station) {
      cursor.resumeQueueId = 0;
      cursor.station = next;
      if (next >= stations) break;
    }
    void* record = nullptr;
    StationTxField* field = txFieldAt(p, cursor.station, &record);
    if (!field) continue;
    ULONG first = 0;
    while (first < tidCount && tids[first] < cursor.resumeQueueId) first++;
    bool queued = false;
    for (ULONG k = first; k < tidCount && !queued; k++) queued = field->tid[tids[k]].queue.first != nullptr;
    if (!queued) continue;
    const ULONG index = field->tid[0].stationIndex;
    if (!mayReceive(p, index)) continue;
    p.request->amsduAllowed = index != p.broadcast && htPeer(s, record) ? callerAmsdu : 0;
    for (ULONG k = first; k < tidCount; k++) {
      const ULONG i = tids[k];
      const LONG ac = s->tidToAc[i];
      cursor.resumeQueueId = i;
      ULONG visit = 0;
      while (visit <= kTidExtractPerVisit) {
        MacPacket* packet = nullptr;
        if (mmacTidContextExtractPacket(&field->tid[i], p.flow, p.request, &packet) != NDIS_STATUS_SUCCESS || !packet)
          break;
        MmacFragDesc* d = describe(p, packet);
        if (!d) {
          markLast(p);
          return STATUS_INSUFFICIENT_RESOURCES;
        }
        if (prvTidHandleTtl(p.s, packet, p.flow, d) != NDIS_STATUS_SUCCESS) continue;
        d->accessCategory = ac;
        d->hardwareQueue = q;
        d->packet = packet;
        if (post(p, d, i) != NDIS_STATUS_SUCCESS) {
          markLast(p);
          return STATUS_INSUFFICIENT_RESOURCES;
        }
        visit++;
        if (p.request->count >= kTidExtractPerPass) {
          markLast(p);
          return NDIS_STATUS_SUCCESS;
        }
      }
    }
  }
  cursor = TidExtractCursor{};
  markLast(p);
  return NDIS_STATUS_SUCCESS;
}

}  // namespace

NDIS_STATUS mmacTidExtractPackets(MmacSchedulerContext* s, FlowContext* flow, ULONG q, TidExtractRequest* request) {
  if (!s || !flow || !request || q >= kAcQueues) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  MibLockRequest locks{};
  locks.staTable = s->staTable;
  locks.varLenTable = s->varLenTable;
  imibAquireTblLock(s->mib, &locks, 1, __func__);
  PassState p{s, flow, request, mibOrdTblGet(s->ordTable, MIB_IBSS_AWAKE_MASK), 0, nullptr, 0, false, {}};
  p.txOffsetKnown = mibStaTblGetFldOffset(s->staTable, kMmacStaFieldTx, &p.txOffset) == NDIS_STATUS_SUCCESS;
  utilGetBCastByInterface(0, s->ordTable, &p.broadcast);
  mTxUtilGetAcQueueMapLocked(s->varLenTable, p.acQueueMap);
  NDIS_STATUS result = NDIS_STATUS_SUCCESS;
  if (q == p.acQueueMap[3] && prvTidExtractManagementFrames(p) != NDIS_STATUS_SUCCESS) {
    result = STATUS_UNSUCCESSFUL;
  } else if (request->count < kTidExtractPerPass) {
    result = prvTidExtractDataFrames(p, q);
    if (request->count == 0) result = STATUS_UNSUCCESSFUL;
  }
  imibReleaseTblLock(s->mib, &locks, 1, __func__);
  return result;
}

NDIS_STATUS mmacTidFlushIterators(MmacSchedulerContext* s, FlowContext*) {
  if (!s) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  MibLockRequest locks{};
  locks.staTable = s->staTable;
  imibAquireTblLock(s->mib, &locks, 1, __func__);
  for (TidExtractCursor& cursor : s->cursors) cursor = TidExtractCursor{};
  imibReleaseTblLock(s->mib, &locks, 1, __func__);
  return NDIS_STATUS_SUCCESS;
}
