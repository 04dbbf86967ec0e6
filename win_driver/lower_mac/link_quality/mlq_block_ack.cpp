// Block-ack sessions by hand (ADDBA, initiator DELBA), the peer's own ADDBA and DELBA
// counted, and the scheduler's session results into the rate-scaling manager.
#include "win_driver/framework/mib.h"
#include "win_driver/framework/trace.h"
#include "win_driver/lower_mac/core/mmac.h"
#include "win_driver/lower_mac/core/mmac_events.h"
#include "win_driver/lower_mac/link_quality/mlq_internal.h"
#include "win_driver/lower_mac/scheduler/mtid_ba.h"

namespace {

constexpr ULONG kRemoteAddBa = 1;
constexpr ULONG kRemoteDelBa = 2;
constexpr ULONG kDelbaKindTeardown = 2;
// The scheduler's block-ack codes 0-8 as the manager's statuses.
constexpr UCHAR kBaStatusMap[9] = {0, 1, 2, 3, 4, 5, 6, 0, 1};

// The preamble of the block-ack OIDs: the request's buffer of at least `needed` bytes
// copied to `out` (0), or the status to complete the request with.
NDIS_STATUS blockAckRequest(MacEvent* event, void* out, ULONG needed, bool clearCounts) {
  if (!event->data || event->length < sizeof(OidEventRequest)) {
    BREADCRUMB();
    return NDIS_STATUS_INVALID_DATA;
  }
  auto* r = static_cast<OidEventRequest*>(event->data);
  if (!r->buffer || !r->bytesWritten || !r->bytesNeeded) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  if (clearCounts) *r->bytesWritten = *r->bytesNeeded = 0;
  if (r->kind != kOidKindPrivateSet) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  if (r->bufferLength < needed) {
    BREADCRUMB();
    *r->bytesNeeded = needed;
    return NDIS_STATUS_INVALID_LENGTH;
  }
  RtlCopyMemory(out, r->buffer, needed);
  return NDIS_STATUS_SUCCESS;
}

}  // namespace

ULONG prvmLinkQualMapBaStatus(ULONG code) { return code < sizeof(kBaStatusMap) ? kBaStatusMap[code] : 0; }

NDIS_STATUS prvmLinkQualGetTlcContextByAddr(LinkQualityService* s, const UCHAR* address, TlcStationContext** out) {
  void* record = nullptr;
  MmacStationInfo* info = nullptr;
  if (mibStaTblGet(s->head.staTable, address, 1, &record) != NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  if (!prvmLinkQualStationFields(s, record, &info, out)) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  return NDIS_STATUS_SUCCESS;
}

bool prvmLinkQualBlockAckStation(LinkQualityService* s, LqStationTableLock& lock, const UCHAR* peer,
                                 TlcStationContext** out) {
  if (!lock.held()) return false;
  if (prvmLinkQualGetTlcContextByAddr(s, peer, out) != NDIS_STATUS_SUCCESS) return false;
  if ((*out)->stationId == kTlcStationFree) {
    BREADCRUMB();
    return false;
  }
  return true;
}

NDIS_STATUS mLinkQualOidAddBa(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  LinkQualityService* s = lqOf(service);
  LqOidAddbaBuffer b;
  NDIS_STATUS status = blockAckRequest(event, &b, sizeof(b), true);
  if (status != NDIS_STATUS_SUCCESS) return status;
  const auto tid = static_cast<UCHAR>((b.parameterSet >> 2) & 0xF);
  TlcAddBaDecision decision{};
  {
    LqStationTableLock lock(s);
    TlcStationContext* station = nullptr;
    if (!prvmLinkQualBlockAckStation(s, lock, b.peer, &station)) {
      BREADCRUMB();  // the handler's own, beside the lookup's
      return STATUS_UNSUCCESSFUL;
    }
    status = rsMgrOidAddBa(&s->rsMgr, tid, station, &decision);
  }
  // A refusal, no request, or a request other than 1 (send the ADDBA): nothing to post.
  if (status != NDIS_STATUS_SUCCESS || decision.request != 1) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  status = prvmLinkQualPostAddba(flow, tid, decision.timeout, b.peer);
  if (status != NDIS_STATUS_SUCCESS) {
    // The TID must not stay requested for an ADDBA that never went.
    LqStationTableLock lock(s);
    TlcStationContext* station = nullptr;
    if (lock.held() && prvmLinkQualGetTlcContextByAddr(s, b.peer, &station) == NDIS_STATUS_SUCCESS)
      rsMgrWithdrawAddBa(&s->rsMgr, tid, station);
    return status == NDIS_STATUS_RESOURCES ? NDIS_STATUS_RESOURCES : STATUS_UNSUCCESSFUL;
  }
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS mLinkQualOidDelba(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  LinkQualityService* s = lqOf(service);
  LqOidDelbaBuffer b;
  NDIS_STATUS status = blockAckRequest(event, &b, sizeof(b), false);
  if (status != NDIS_STATUS_SUCCESS) return status;
  const auto tid = static_cast<UCHAR>((b.parameterSet >> 12) & 0xF);
  // The record and its event are had before the manager puts the TID into teardown:
  // without them nothing changes, and the post after the release cannot fail.
  auto* record = static_cast<LqDelbaRequest*>(cfAllocate(flow, sizeof(LqDelbaRequest)));
  MacEvent* post = record ? cfCreateEvent(flow, MMAC_EV_INITIATOR_DELBA, 0, record, sizeof(*record)) : nullptr;
  if (!post) {
    BREADCRUMB();
    return NDIS_STATUS_RESOURCES;
  }
  TlcDelbaDecision decision{};
  {
    LqStationTableLock lock(s);
    TlcStationContext* station = nullptr;
    if (!prvmLinkQualBlockAckStation(s, lock, b.peer, &station)) {
      BREADCRUMB();  // the handler's own, beside the lookup's
      return STATUS_UNSUCCESSFUL;
    }
    status = rsMgrOidDelba(&s->rsMgr, tid, station, &decision);
  }
  // A refusal, no answer, or a kind other than teardown: nothing to post.
  if (status != NDIS_STATUS_SUCCESS || decision.kind != kDelbaKindTeardown) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  record->parameterSet = static_cast<USHORT>(kLqDelbaInitiator | (tid & 0xF) << 12);
  record->reason = kLqDelbaReason;
  RtlCopyMemory(record->peer, b.peer, 6);
  cfPostEvent(flow, post);
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS mLinkQualOidRemoteBA(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  LinkQualityService* s = lqOf(service);
  LqOidRemoteBaBuffer b;
  const NDIS_STATUS status = blockAckRequest(event, &b, sizeof(b), false);
  if (status != NDIS_STATUS_SUCCESS) return status;
  if (b.tid > 7) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  UCHAR peer[6] = {};
  if (prvmLinkQualGetPeerAddress(s, peer) != NDIS_STATUS_SUCCESS) BREADCRUMB();
  {
    LqStationTableLock lock(s);
    if (!lock.held()) return STATUS_UNSUCCESSFUL;
    TlcStationContext* station = nullptr;
    if (prvmLinkQualGetTlcContextByAddr(s, peer, &station) != NDIS_STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    const auto tid = static_cast<UCHAR>(b.tid);
    if (b.kind == kRemoteAddBa) {
      rsMgrOidRemotAddBAStatus(&s->rsMgr, tid, station);
    } else if (b.kind == kRemoteDelBa) {
      rsMgrOidRemotDelBAStatus(&s->rsMgr, tid, station);
    }
  }
  *static_cast<OidEventRequest*>(event->data)->bytesWritten = sizeof(LqOidRemoteBaBuffer);
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS mLinkQualEvBAStatus(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  LinkQualityService* s = lqOf(service);
  if (!event->data || event->length < sizeof(BaStatusRecord)) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  BaStatusRecord record;
  RtlCopyMemory(&record, event->data, sizeof(record));
  if (record.tid > 7) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  const ULONG mapped = prvmLinkQualMapBaStatus(record.code);
  TlcAddBaDecision decision{};
  NDIS_STATUS status;
  LqCommandPayload payload;
  BOOLEAN taken = FALSE;
  {
    LqStationTableLock lock(s);
    if (!lock.held()) return STATUS_UNSUCCESSFUL;
    // The address is the microcode's: only a station the table holds under it is changed.
    TlcStationContext* station = nullptr;
    if (prvmLinkQualGetTlcContextByAddr(s, record.peer, &station) != NDIS_STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    status = rsMgrBAStatus(&s->rsMgr, static_cast<UCHAR>(record.tid), station, mapped, &decision);
    if (station->stationId != kTlcStationFree) taken = prvmLinkQualTakePendingSlot(s, station->stationId, &payload);
  }
  if (taken) mLinkQualSendLQCmd(s, flow, &payload);
  if (status != NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  if (decision.request) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  return NDIS_STATUS_SUCCESS;
}
