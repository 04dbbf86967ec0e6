// The IBSS connection service's peers: counting down, emptying and re-adding the
// microcode's station table, and the add-station completion.
#include "win_driver/lower_mac/core/micnct_internal.h"

#include "win_driver/lower_mac/aux/mutil.h"

namespace {

bool isGroup(const UCHAR* address) { return (address[0] & 1) != 0; }

// Calls `fn(info)` for each live individual-address record (station locker held).
template <typename Fn>
NDIS_STATUS forEachPeer(Mib* mib, Fn fn) {
  MibRecordIterator* iterator = nullptr;
  NDIS_STATUS status = mibStaTblGetAllRecords(mib->staTable, kMibAllTypes, &iterator);
  if (status == WDRV_STATUS_NO_STATION) return NDIS_STATUS_SUCCESS;
  if (status != NDIS_STATUS_SUCCESS || !iterator) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  void* record = nullptr;
  status = NDIS_STATUS_SUCCESS;
  for (NDIS_STATUS it = mibRecordIteratorMoveFirst(iterator, &record); it == NDIS_STATUS_SUCCESS && record;
       it = mibRecordIteratorMoveNext(iterator, &record)) {
    if (mibRecordGetLength(record) < sizeof(MmacStationInfo)) continue;
    auto* info = static_cast<MmacStationInfo*>(record);
    if (isGroup(info->body.stationAddress)) continue;
    if (!fn(info)) break;
  }
  mibRecordIteratorFree(iterator);
  return status;
}

}  // namespace

void micnctCountDown(IbssConnectionManager* s) {
  if (s->radio != MICNCT_RADIO_READY) return;
  forEachPeer(s->head.mib, [s](MmacStationInfo*) {
    if (s->stationCount) --s->stationCount;
    return true;
  });
  if (s->stationCount != 0) BREADCRUMB();
}

NDIS_STATUS micnctEmptyStations(IbssConnectionManager* s, FlowContext* flow) {
  Mib* mib = s->head.mib;
  McnctLock lock(mib, true);
  if (!lock.Acquire()) return STATUS_UNSUCCESSFUL;
  if (mibStaTblDeleteAllRecords(mib->staTable, flow, kMibAllTypes) != NDIS_STATUS_SUCCESS) BREADCRUMB();
  s->stationCount = 0;
  return mUtilInitAndResetMaxRateEx(mib, mib->ordTable);
}

NDIS_STATUS micnctBuildAllAddStations(IbssConnectionManager* s, FlowContext* flow, HostCommand** out, ULONG* count) {
  *out = nullptr;
  *count = 0;
  if (s->radio != MICNCT_RADIO_READY || s->stationCount == 0) return NDIS_STATUS_SUCCESS;
  auto* commands = static_cast<HostCommand*>(cfAllocate(flow, s->stationCount * sizeof(HostCommand)));
  if (!commands) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  Mib* mib = s->head.mib;
  const ULONG capacity = s->stationCount;
  ULONG n = 0;
  NDIS_STATUS status = forEachPeer(mib, [&](MmacStationInfo* info) {
    if (n >= capacity) {
      BREADCRUMB();
      return true;
    }
    auto* body = static_cast<AddStaParams*>(cfAllocate(flow, sizeof(AddStaParams)));
    if (!body) {
      BREADCRUMB();
      return false;
    }
    info->body.mode = 0;
    *body = info->body;
    HostCommand& c = commands[n++];
    c.commandId = AddStaCommand;
    c.length = 0;  // the generation's fixed length
    c.payload = body;
    c.responseRecord = info;
    c.flowContext = flow;
    return true;
  });
  *out = commands;
  *count = n;
  return status;
}

NDIS_STATUS micnctCbAddStation(PVOID context, const TxReply* reply, PVOID* pair) {
  auto* s = static_cast<IbssConnectionManager*>(context);
  if (!s || !reply || !reply->packet || reply->length < 4 || reply->packet[0] != AddStaCommand) return NDIS_STATUS_SUCCESS;
  auto* info = static_cast<MmacStationInfo*>(pair ? pair[0] : nullptr);
  if (!info || isGroup(info->body.stationAddress)) return NDIS_STATUS_SUCCESS;
  NdisAcquireSpinLock(&s->lock);
  if (!(reply->packet[1] & 0x40)) ++s->stationCount;
  NdisReleaseSpinLock(&s->lock);
  return NDIS_STATUS_SUCCESS;
}
