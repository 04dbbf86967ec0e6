// BSS table maintenance: ageing the channels a scan leaves, flush, deletions, and the
// beacon records handed to the lower MAC.
#include "win_driver/lower_mac/core/mcnct.h"
#include "win_driver/lower_mac/core/mmac.h"
#include "win_driver/lower_mac/core/mmac_oids.h"
#include "win_driver/upper_mac/core/hmac_adl.h"
#include "win_driver/upper_mac/core/hmac_pt.h"
#include "win_driver/upper_mac/scan_connection/hmfm_internal.h"

namespace {

// Removes stale or invalidated entries from the shared BSS table and hands the beacon record of a
// chosen BSS to the lower MAC. During a scan each channel result is compared with the one kept in
// lastChannel; a change of channel, or the scan's end, ages the records of the channel just left.
// Flush, reset, resume and PHY events delete in bulk instead. Deletions run under the BSS table's
// locker and are followed by a refresh of the BSS count ordinal.
constexpr ULONG64 kSecond = 10000000;
constexpr ULONG64 kAgeLimitSeconds = 120;
// Tested before the increment: from a count of 0, four sweeps raise it to 4 and the fifth deletes
// the record, unless something lowers the count in between.
constexpr ULONG kMissLimit = 4;
constexpr ULONG kChannelResultHeader = 4;
constexpr ULONG kChannelRecordLength = 16;
// The record's bytes the ageing reads: the channel and the band flag.
constexpr ULONG kChannelRecordRead = 2;
constexpr ULONG kResetTypeEndsConnection2 = 2;
constexpr ULONG kResetTypeEndsConnection3 = 3;

// Holds the service spin lock for a scope. The lock is not recursive, so code inside the scope
// must not call hmfmBssTableDeleteAll, which takes it again.
class ServiceLock {
 public:
  explicit ServiceLock(HmfmService* s) : s_(s) { KeAcquireSpinLock(&s_->lock->lock, &irql_); }
  ~ServiceLock() { KeReleaseSpinLock(&s_->lock->lock, irql_); }
  ServiceLock(const ServiceLock&) = delete;
  ServiceLock& operator=(const ServiceLock&) = delete;

 private:
  HmfmService* s_;
  KIRQL irql_ = 0;
};

FlowProcessor* lowerOf(FlowContext* flow) {
  return flow && flow->fp && flow->fp->adapter ? flow->fp->adapter->lowerFp : nullptr;
}

void storeCount(HmfmService* s) { utilUpdateBssCountOrdinal(s->head.mib->bssTable, s->head.mib->ordTable); }

// Algorithm A for the recorded channel. The caller holds the service lock.
NDIS_STATUS hmfmEvBssTableCleanUp(HmfmService* s) {
  Mib* mib = s->head.mib;
  if (!mib) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  const UCHAR channel = s->lastChannel[0];
  const ULONG band = s->lastChannel[1] == 1 ? 0 : 1;
  HmfmTableLock lock(mib, false);
  if (!lock.held()) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  MibBssTable* table = mib->bssTable;
  MibRecordIterator* it = nullptr;
  if (mibBssTblGetAllRecords(table, kMibTypeStationPort, &it) != NDIS_STATUS_SUCCESS || !it) return NDIS_STATUS_SUCCESS;
  void* active = mibBssTblGetActive(table);
  void* candidate = mibBssTblGetCandidate(table);
  const ULONG64 now = prvHmfmNow();
  NDIS_STATUS status = NDIS_STATUS_SUCCESS;
  void* record = nullptr;
  for (NDIS_STATUS st = mibRecordIteratorMoveFirst(it, &record); st == NDIS_STATUS_SUCCESS && record;
       st = mibRecordIteratorMoveNext(it, &record)) {
    if (record == active || record == candidate) continue;
    BssDescription* d = prvHmfmDescription(table, record);
    if (!d) {
      BREADCRUMB();
      status = STATUS_UNSUCCESSFUL;
      break;
    }
    if (d->key.band != band || d->channel != channel) continue;
    // System time can be set back. A timestamp later than now gives age 0, where the unsigned
    // subtraction would wrap to a huge age and delete a fresh record.
    const ULONG64 age = now >= d->hostTimestamp ? (now - d->hostTimestamp) / kSecond : 0;
    // A record must pass both tests to stay: at 30 s with 2 misses it goes on to 3, while at 121 s
    // with none, or at 10 s with 4, it is deleted.
    if (age <= kAgeLimitSeconds && d->missCount < kMissLimit) {
      d->missCount++;
    } else {
      mibBssTblDelete(table, record);
      storeCount(s);
    }
  }
  mibRecordIteratorFree(it);
  return status;
}

// Deletes the station records the keep test refuses; the caller holds the BSS locker.
void deleteStation(MibBssTable* table, bool keepMarked) {
  MibRecordIterator* it = nullptr;
  if (mibBssTblGetAllRecords(table, kMibTypeStationPort, &it) != NDIS_STATUS_SUCCESS || !it) return;
  void* active = mibBssTblGetActive(table);
  void* candidate = mibBssTblGetCandidate(table);
  void* record = nullptr;
  for (NDIS_STATUS st = mibRecordIteratorMoveFirst(it, &record); st == NDIS_STATUS_SUCCESS && record;
       st = mibRecordIteratorMoveNext(it, &record)) {
    // With keepMarked false the active and candidate entries go too. Updating the count ordinal is
    // left to the caller.
    if (keepMarked && (record == active || record == candidate)) continue;
    mibBssTblDelete(table, record);
  }
  mibRecordIteratorFree(it);
}

// The fixed fields of a key's ParsedBeacon; the caller does not hold the BSS locker.
NDIS_STATUS buildParsedBeacon(HmfmService* s, const MibBssKey* key, ParsedBeacon* out) {
  Mib* mib = s->head.mib;
  HmfmTableLock lock(mib, false);
  if (!lock.held()) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  void* record = nullptr;
  if (mibBssTblFindRecord(mib->bssTable, key, &record) != NDIS_STATUS_SUCCESS || !record) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  const BssDescription* d = prvHmfmDescription(mib->bssTable, record);
  if (!d) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  // Besides the fields, this empties the element lists that copyElements appends to, so it must
  // run first.
  RtlZeroMemory(out, sizeof(*out));
  RtlCopyMemory(out->reserved0, d->key.bssid, 6);
  // The field named bssid takes the second address, and the key's own bssid goes to reserved0;
  // sendBeacon reads the second address back from here.
  RtlCopyMemory(out->bssid, d->secondAddress, 6);
  out->timestamp = d->timestamp;
  out->beaconInterval = d->beaconInterval;
  out->capability = d->capability;
  out->elements = out->buffer;
  return NDIS_STATUS_SUCCESS;
}

// The element copies of a ParsedBeacon: nodes in the flow's arena, elements in its area.
NDIS_STATUS copyElements(FlowContext* flow, HmfmService* s, const MibBssKey* key, ParsedBeacon* out) {
  Mib* mib = s->head.mib;
  HmfmTableLock lock(mib, false);
  if (!lock.held()) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  void* record = nullptr;
  if (mibBssTblFindRecord(mib->bssTable, key, &record) != NDIS_STATUS_SUCCESS || !record)
    return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  const BssDescription* d = prvHmfmDescription(mib->bssTable, record);
  if (!d) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  ULONG used = 0;
  for (ULONG k = 0; k < kIeListCount; k++) {
    for (const IeListNode* n = d->ie.lists[k].first; n; n = n->next) {
      const ULONG size = kIeHeaderLength + n->element[1];
      // An element that does not fit is skipped rather than ending the copy, so a shorter one can
      // still use the room: with 10 bytes left, a 12-byte element is passed over and a later
      // 8-byte one is copied.
      if (used + size > sizeof(out->buffer)) continue;
      RtlCopyMemory(out->buffer + used, n->element, size);
      // The node must point at the copy, not at the table's element, because the locker is
      // released before the record is sent.
      if (utilAppendAnIePtrIntoIeDesc(flow, &out->ie.lists[k], out->buffer + used) != NDIS_STATUS_SUCCESS)
        return BREADCRUMB(), STATUS_UNSUCCESSFUL;
      used += size;
    }
  }
  return NDIS_STATUS_SUCCESS;
}

// Algorithm E.1: the fixed fields of the key's entry, then its elements.
NDIS_STATUS prvHmfmBuildParsedBeaconStruct(HmfmService* s, FlowContext* flow, const MibBssKey* key, ParsedBeacon* out) {
  // Each step takes the locker and looks the key up for itself, so an entry deleted between the
  // two makes the second fail.
  NDIS_STATUS status = buildParsedBeacon(s, key, out);
  if (status == NDIS_STATUS_SUCCESS) status = copyElements(flow, s, key, out);
  return status;
}

// Lays out the command as the kind at the start and the ParsedBeacon at kBeaconUpdateRecordOffset,
// then sends it with the table's locker already released. A non-null secondOut needs room for 6
// bytes.
NDIS_STATUS sendBeacon(HmfmService* s, FlowContext* flow, const MibBssKey* key, ULONG kind, UCHAR* secondOut) {
  FlowProcessor* lower = lowerOf(flow);
  auto* buffer = static_cast<UCHAR*>(cfAllocate(flow, kBeaconUpdateLength));
  if (!buffer || !lower) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  auto* beacon = reinterpret_cast<ParsedBeacon*>(buffer + kBeaconUpdateRecordOffset);
  RtlCopyMemory(buffer, &kind, sizeof(kind));
  NDIS_STATUS status = prvHmfmBuildParsedBeaconStruct(s, flow, key, beacon);
  if (status != NDIS_STATUS_SUCCESS) return status;
  if (secondOut) RtlCopyMemory(secondOut, beacon->bssid, 6);
  ULONG read = 0, needed = 0;
  status = mmacAlMpSetInformation(lower, MMAC_CMD_BEACON_ORDINAL_UPDATED, buffer, kBeaconUpdateLength, &read, &needed);
  if (status != NDIS_STATUS_SUCCESS) BREADCRUMB();
  return status;
}

OidEventRequest* requestOf(MacEvent* event) {
  return event->data && event->length >= sizeof(OidEventRequest) ? static_cast<OidEventRequest*>(event->data)
                                                                   : nullptr;
}

}  // namespace

// Deletes the station records except the active and candidate ones. It takes the BSS locker
// itself, so hmfmEvResetInit, which already holds it, calls deleteStation directly.
NDIS_STATUS pHmfmFlushBssTable(HmfmService* s) {
  Mib* mib = s->head.mib;
  if (!mib) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  HmfmTableLock lock(mib, false);
  if (!lock.held()) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  deleteStation(mib->bssTable, true);
  storeCount(s);
  return NDIS_STATUS_SUCCESS;
}

// Makes no exception for the active and candidate entries, unlike pHmfmFlushBssTable. The service
// lock comes before the table's locker, as in the channel sweep; reversing the order in one place
// could deadlock.
NDIS_STATUS hmfmBssTableDeleteAll(MacService* service, ULONG type, FlowContext*) {
  HmfmService* s = hmfmOf(service);
  if (!s || !service->mib) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  ServiceLock serviceLock(s);
  HmfmTableLock lock(service->mib, false);
  if (!lock.held()) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  mibBssTblDeleteAllRecords(service->mib->bssTable, type);
  storeCount(s);
  return NDIS_STATUS_SUCCESS;
}

// Sends two commands in order: the entry's beacon record, then the 6-byte second address that
// sendBeacon copied out of it. If the first fails, the second is not sent.
NDIS_STATUS hmfmNotifyMmacBssTableActiveChanged(MacService* service, FlowContext* flow, const MibBssKey* key) {
  HmfmService* s = hmfmOf(service);
  if (!s || !flow || !key || !service->mib) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  auto* second = static_cast<UCHAR*>(cfAllocate(flow, 8));
  if (!second) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  NDIS_STATUS status = sendBeacon(s, flow, key, kParsedBeaconKindActive, second);
  if (status != NDIS_STATUS_SUCCESS) return status;
  ULONG read = 0, needed = 0;
  status = mmacAlMpSetInformation(lowerOf(flow), MMAC_CMD_BSS_ACTIVE_ENTRY_CHANGED, second, 6, &read, &needed);
  if (status != NDIS_STATUS_SUCCESS) BREADCRUMB();
  return status;
}

NDIS_STATUS hmfmEvAttemptToConnect(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return STATUS_UNSUCCESSFUL;
  if (!event->data || event->length < sizeof(MibBssKey) || !service->mib) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  MibBssKey key;
  RtlCopyMemory(&key, event->data, sizeof(key));
  return sendBeacon(hmfmOf(service), flow, &key, kParsedBeaconKindCandidate, nullptr);
}

NDIS_STATUS hmfmEvNicChannelResult(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return STATUS_UNSUCCESSFUL;
  // The data is the status record of the microcode's scan result: a 4-byte header, then
  // the channel record. The lower MAC reports a notification's first 8 bytes only, so the
  // record holds as much of the channel record as came, at least its channel and band
  // flag, and zeros after it.
  const auto* record = static_cast<const StatusEventRecord*>(event->data);
  if (!record || event->length < sizeof(StatusEventRecord) || !record->data ||
      record->length < kChannelResultHeader + kChannelRecordRead)
    return BREADCRUMB(), WDRV_STATUS_BAD_ARGUMENT;
  const UCHAR* result = static_cast<const UCHAR*>(record->data) + kChannelResultHeader;
  const ULONG available = record->length - kChannelResultHeader;
  UCHAR channel[kChannelRecordLength] = {};
  // An 8-byte record has 4 bytes after the header: those are copied and the other 12 stay zero.
  // Longer data is cut at 16, the size of lastChannel.
  RtlCopyMemory(channel, result, available < kChannelRecordLength ? available : kChannelRecordLength);
  HmfmService* s = hmfmOf(service);
  ServiceLock lock(s);
  NDIS_STATUS status = NDIS_STATUS_SUCCESS;
  // Channel 0 means nothing is recorded yet. For results 1, 1, 6 on one band, the first is stored,
  // the second changes nothing, and the third ages channel 1 before 6 takes its place.
  if (s->lastChannel[0] == 0) {
    RtlCopyMemory(s->lastChannel, channel, kChannelRecordLength);
  } else if (s->lastChannel[0] != channel[0] || s->lastChannel[1] != channel[1]) {
    status = hmfmEvBssTableCleanUp(s);
    // Recorded even when the sweep failed, so the next sweep concerns the new channel.
    RtlCopyMemory(s->lastChannel, channel, kChannelRecordLength);
  }
  return status;
}

NDIS_STATUS hmfmEvNicScanComplete(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return STATUS_UNSUCCESSFUL;
  HmfmService* s = hmfmOf(service);
  ServiceLock lock(s);
  // No later result of this scan will push out the last channel, so it is aged here; zeroing
  // lastChannel then lets the next scan start without a sweep.
  NDIS_STATUS status = s->lastChannel[0] != 0 ? hmfmEvBssTableCleanUp(s) : NDIS_STATUS_SUCCESS;
  RtlZeroMemory(s->lastChannel, sizeof(s->lastChannel));
  return status;
}

NDIS_STATUS hmfmDot11FlushBssListEvent(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return STATUS_UNSUCCESSFUL;
  OidEventRequest* r = requestOf(event);
  if (!r) return BREADCRUMB(), WDRV_STATUS_BAD_ARGUMENT;
  if (event->id != HMAC_EV_OID_DOT11_FLUSH_BSS_LIST || (r->kind != 2 && r->kind != 5))
    return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  pHmfmFlushBssTable(hmfmOf(service));
  if (r->bytesWritten && r->bytesNeeded) *r->bytesWritten = *r->bytesNeeded = 0;
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS hmfmEvResetInit(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event) || !service->mib) return STATUS_UNSUCCESSFUL;
  HmfmService* s = hmfmOf(service);
  Mib* mib = service->mib;
  // The variable-length table is locked as well because the reset request is read from it.
  HmfmTableLock lock(mib, true);
  if (!lock.held()) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  const auto* reset = static_cast<const UCHAR*>(mibOrdVarLenTblGet(mib->varLenTable, MIB_SV_RESET_REQUEST));
  if (!reset || mibRecordGetLength(reset) < sizeof(ULONG)) return NDIS_STATUS_SUCCESS;
  const ULONG type = rd32(reset);
  if (type == kResetTypeEndsConnection2 || type == kResetTypeEndsConnection3) {
    deleteStation(mib->bssTable, false);
    storeCount(s);
  }
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS hmfmEvResumeInit(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return STATUS_UNSUCCESSFUL;
  if (event->id != HMAC_EV_RESUME_INIT) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  const auto* record = static_cast<const StatusEventRecord*>(event->data);
  // A first word of 1 keeps the active and candidate entries. Absent or short data counts as not
  // kept, which leads to the full deletion of station records.
  const bool kept = record && event->length >= sizeof(StatusEventRecord) && record->data &&
                    record->length >= sizeof(ULONG) && rd32(static_cast<const UCHAR*>(record->data)) == 1;
  if (kept) return pHmfmFlushBssTable(hmfmOf(service));
  return hmfmBssTableDeleteAll(service, kMibTypeStationPort, flow);
}

NDIS_STATUS hmfmEvPhyStateChanged(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return STATUS_UNSUCCESSFUL;
  // Only these two events carry a PHY state, and nothing is deleted while both its parts are
  // nonzero. The other subscribed events, halt and radio off, go straight to the deletion.
  if (event->id == HMAC_EV_PHY_STATE_CHANGED || event->id == HMAC_EV_OWNERSHIP_PHY_STATE_CHANGED) {
    // Read within the record's length: a short record changes nothing.
    const auto* record = static_cast<const StatusEventRecord*>(event->data);
    if (!record || event->length < sizeof(StatusEventRecord) || !record->data) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
    UCHAR hardware = 0, software = 0;
    if (!hmacDecodePhyState(static_cast<const UCHAR*>(record->data), record->length, &hardware, &software))
      return BREADCRUMB(), STATUS_UNSUCCESSFUL;
    if (hardware && software) return NDIS_STATUS_SUCCESS;
  }
  return hmfmBssTableDeleteAll(service, kMibAllTypes, flow);
}
