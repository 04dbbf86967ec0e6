// The station's transmit field, and the transmit utilities the schedulers call.
#include "win_driver/framework/trace.h"
#include "win_driver/lower_mac/core/mmac_ordinals.h"
#include "win_driver/lower_mac/data_path/mtx_internal.h"

namespace {
// The station table zeroes a record before its constructors run, so a generation kept in
// the record alone would start at 0 again in a reused slot and a packet of the removed
// station would pass for one of its successor's. Every transmit field takes a number
// of its own instead.
volatile LONG g_txFieldGenerations = 0;
}  // namespace

void mTxFldConstructor(void* field, void* stationInit) {
  auto* f = static_cast<StationTxField*>(field);
  if (!f) {
    BREADCRUMB();
    return;
  }
  for (ULONG tid = 0; tid < kTidQueueCount; tid++)
    mmacTidContextInit(&f->tid[tid], tid, static_cast<const MibStationInit*>(stationInit));
  f->generation = static_cast<ULONG>(InterlockedIncrement(&g_txFieldGenerations));
}

void mTxFldDestructor(void* field, void* flow) {
  auto* f = static_cast<StationTxField*>(field);
  if (!f) {
    BREADCRUMB();
    return;
  }
  if (!flow) return;
  for (TidContext& context : f->tid)
    if (mmacTidContextFree(&context, static_cast<FlowContext*>(flow)) != NDIS_STATUS_SUCCESS) BREADCRUMB();
  f->generation++;
}

NDIS_STATUS mTxFlushPackets(StationTxField* field, FlowContext* flow) {
  if (!field || !flow) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  NDIS_STATUS result = NDIS_STATUS_SUCCESS;
  for (TidContext& context : field->tid) {
    const NDIS_STATUS status = mmacTidContextFlushPackets(&context, flow);
    if (status != NDIS_STATUS_SUCCESS) {
      dbgLogBreadcrumb("mmacTidContextFlushPackets", __LINE__);
      if (result == NDIS_STATUS_SUCCESS) result = status;
    }
  }
  return result;
}

ULONG mTxUtilGetTotalPacketCount(const StationTxField* field) {
  if (!field) {
    BREADCRUMB();
    return 0;
  }
  ULONG total = 0;
  for (ULONG tid = 0; tid < kTidQueuePanGroup; tid++) total += mmacTidContextGetQueuedPacketCount(&field->tid[tid]);
  return total;
}

ULONG mTxUtilGetAcQueueLocked(MibVarLenOrdinalTable* table, ULONG accessCategory) {
  if (!table || accessCategory > 3) {
    BREADCRUMB();
    return 0xFFFFFFFF;
  }
  // Read in place: a pointer hand-out would count as a change of the map, and the
  // transmit service's kept copy of it would be taken again on every packet.
  ULONG map[4];
  if (mibOrdVarLenTblRead(table, MIB_VL_AC_QUEUE_MAP, sizeof(map), map) != NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    return 0xFFFFFFFF;
  }
  return map[accessCategory];
}

NDIS_STATUS mTxUtilGetAcQueueMapLocked(MibVarLenOrdinalTable* table, ULONG* map) {
  if (table && map && mibOrdVarLenTblRead(table, MIB_VL_AC_QUEUE_MAP, 4 * sizeof(ULONG), map) == NDIS_STATUS_SUCCESS)
    return NDIS_STATUS_SUCCESS;
  BREADCRUMB();
  if (map)
    for (ULONG ac = 0; ac < 4; ac++) map[ac] = 0xFFFFFFFF;
  return STATUS_UNSUCCESSFUL;
}

ULONG mTxUtilGetAcQueue(Mib* mib, ULONG accessCategory) {
  if (!mib || !mib->varLenTable || accessCategory > 3) {
    BREADCRUMB();
    return 0xFFFFFFFF;
  }
  ULONG map[4];
  if (mibOrdVarLenTblGetLocked(mib, MIB_VL_AC_QUEUE_MAP, sizeof(map), map) != NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    return 0xFFFFFFFF;
  }
  return map[accessCategory];
}

void mTxUtilDumpAcQueues(Mib* mib) {
  if (!mib) {
    BREADCRUMB();
    return;
  }
  MibLockRequest request{};
  request.varLenTable = mib->varLenTable;
  imibAquireTblLock(mib, &request, 1, __func__);
  imibReleaseTblLock(mib, &request, 1, __func__);
}

NDIS_STATUS mmacTxUtilPostDropPacketEvent(FlowContext* flow, MmacFragDesc* descriptor, MacPacket* packet) {
  if (!flow) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  auto* record = static_cast<MmacDropPacketRecord*>(fmaAllocate(flow->arena, sizeof(MmacDropPacketRecord)));
  if (!record) {
    BREADCRUMB();
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  record->packet = packet;
  record->descriptor = descriptor;
  record->status = STATUS_UNSUCCESSFUL;
  if (cfCreateAndPostEvent(flow, MMAC_EV_DROP_PACKET, 0, record, sizeof(*record)) != NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  return NDIS_STATUS_SUCCESS;
}

ULONG mTxUtilGetTidFromHeader(UCHAR* header, ULONG length, ULONG port) {
  if (!header || length < 24) {
    BREADCRUMB();
    return kTidQueueManagement;
  }
  if (((header[0] >> 2) & 3) == 0) return kTidQueueManagement;
  ULONG tid = 0;
  if (header[0] & 0x80) {
    if (length < 26) {
      BREADCRUMB();
      return 0;
    }
    tid = header[24] & 0x0F;
  }
  if (port == 1 && (header[4] & 1)) {
    header[1] |= 0x20;
    return kTidQueuePanGroup;
  }
  return tid;
}
