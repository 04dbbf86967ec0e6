// Station rate-scaling control: transmit results, frames of aggregates and block-ack reports into the manager.
#include "win_driver/framework/mib.h"
#include "win_driver/framework/trace.h"
#include "win_driver/lower_mac/core/mcnct.h"
#include "win_driver/lower_mac/core/mmac.h"
#include "win_driver/lower_mac/core/mmac_events.h"
#include "win_driver/lower_mac/data_path/mtx.h"
#include "win_driver/lower_mac/link_quality/mlq_internal.h"

namespace {

// Turns transmit completions and block-ack reports into reports for the rate-scaling manager in
// the link-quality service. Its three event handlers share one pattern: they check and decode the
// record without a lock, then take the station-table lock to find the station, call the manager
// and copy out a waiting link-quality command. That command is sent only after the lock is
// released, since the station pointer holds just inside it. The single-frame path can also request
// a block-ack session, and takes it back if the request cannot be posted. Both transmit paths feed
// the air-time statistics as well.
constexpr ULONG kBlockAckReportKind = 2;
// The microcode's block-ack report (HOST_NTF_BA_RESPONSE payload): peer at 0, station id
// at 8, TID at 9, start sequence control at 10, bitmap at 12, the queue's new SSN at 22;
// MAC types 2 and 3 may append the frames sent and acknowledged (bytes 24 and 25).
constexpr ULONG kBaReportLength = 24;
constexpr ULONG kBaReportCountsLength = 26;

constexpr UCHAR kTxStatusDelivered = 0x01;
constexpr UCHAR kTxStatusShortRetries = 0x82;
constexpr UCHAR kTxStatusLongRetries = 0x83;
// These masks apply to the frame control in host order: type in bits 2 and 3, subtype in bits 4 to
// 7, so a probe response (type 0, subtype 5) reads 0x50.
constexpr USHORT kFrameTypeMask = 0x000C;
constexpr USHORT kFrameTypeManagement = 0x0000;
constexpr USHORT kFrameTypeData = 0x0008;
constexpr USHORT kFrameSubtypeMask = 0x00F0;
constexpr USHORT kFrameSubtypeProbeResponse = 0x0050;
// A QoS data header is the 24-byte header plus two bytes of QoS control; the completion handler
// reads a TID only when the header has exactly this length.
constexpr ULONG kQosDataHeaderLength = 26;
// Lies outside the four-bit TID range 0 to 15, so it cannot be mistaken for a real TID.
constexpr UCHAR kTidNone = 17;

// The record of a station id with a started rate scaling; none otherwise. Station-table
// lock held.
TlcStationContext* stationById(LinkQualityService* s, ULONG id) {
  MibStationTable* table = s->head.staTable;
  if (!table || !table->headers || id > table->maxRecords || !((table->liveSlots >> id) & 1)) return nullptr;
  MmacStationInfo* info = nullptr;
  TlcStationContext* station = nullptr;
  // The table is indexed by station id, so the record found must carry the same id; a mismatch
  // counts as no station.
  if (!prvmLinkQualStationFields(s, table->headers[id].record, &info, &station) || station->stationId != id) return nullptr;
  return station;
}

USHORT frameControl(const UCHAR* header) { return static_cast<USHORT>(header[0] | header[1] << 8); }

// The transmit-complete record of an event, or none (breadcrumb) when the event is short.
const MmacTxCompleteRecord* txCompleteOf(MacEvent* event) {
  if (!event->data || event->length < sizeof(MmacTxCompleteRecord)) {
    BREADCRUMB();
    return nullptr;
  }
  return static_cast<const MmacTxCompleteRecord*>(event->data);
}

// The record splits the address into four and two bytes. Copied back to back they give the six
// bytes in frame order, so out[0] holds the group bit that the caller tests.
void receiverOf(const MmacTxCompleteRecord* r, UCHAR* out) {
  RtlCopyMemory(out, &r->receiverLow, 4);
  RtlCopyMemory(out + 4, &r->receiverHigh, 2);
}

// A session request whose ADDBA was not posted goes back to the manager, so that it holds
// no session nobody asked for.
void withdrawAddba(LinkQualityService* s, const UCHAR* peer, ULONG port, UCHAR tid) {
  LqStationTableLock lock(s);
  if (!lock.held()) return;
  void* record = nullptr;
  MmacStationInfo* info = nullptr;
  TlcStationContext* station = nullptr;
  // The station is looked up again by address because the pointer from the completion handler lost
  // its validity when that lock was released; the station may have gone since.
  if (mibStaTblGetExact(s->head.staTable, peer, port, &record) != NDIS_STATUS_SUCCESS ||
      !prvmLinkQualStationFields(s, record, &info, &station)) {
    BREADCRUMB();
    return;
  }
  rsMgrWithdrawAddBa(&s->rsMgr, tid, station);
}

}  // namespace

NDIS_STATUS prvmLinkQualPostAddba(FlowContext* flow, UCHAR tid, USHORT timeout, const UCHAR* peer) {
  auto* request = static_cast<LqAddbaRequest*>(cfAllocate(flow, sizeof(LqAddbaRequest)));
  if (!request) {
    BREADCRUMB();
    return NDIS_STATUS_RESOURCES;
  }
  // The TID sits in bits 2 to 5 of the parameter set: TID 5 adds 5 << 2 = 0x14 to the buffer-size
  // bits.
  request->parameterSet = static_cast<USHORT>(kLqAddbaBufferSize64 | (tid & 0xF) << 2);
  request->timeout = timeout;
  RtlCopyMemory(request->peer, peer, 6);
  // A failure is returned as well as traced, because the caller must then withdraw the session the
  // manager already counts as requested.
  const NDIS_STATUS status = cfCreateAndPostEvent(flow, MMAC_EV_HT_ADDBA, 0, request, sizeof(*request));
  if (status != NDIS_STATUS_SUCCESS) BREADCRUMB();
  return status;
}

NDIS_STATUS mLinkQualEvTxComplete(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  LinkQualityService* s = lqOf(service);
  const MmacTxCompleteRecord* r = txCompleteOf(event);
  if (!r) return WDRV_STATUS_BAD_ARGUMENT;
  // An aborted frame or one without a result says nothing about the link, so it ends here as a
  // success and touches no counter.
  if (r->status == NDIS_STATUS_REQUEST_ABORTED || !r->result) return NDIS_STATUS_SUCCESS;
  const MmacFragDesc* d = r->descriptor;
  if (!d || !d->packet) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  // Without a requested acknowledgement the result cannot show whether the peer got the frame, so
  // it must not influence the rate.
  if (!(d->params.txFlags & kTxFlagAck)) return NDIS_STATUS_SUCCESS;
  InterlockedIncrement(reinterpret_cast<volatile LONG*>(&s->txCompletions));
  ULONG headerLength = 0;
  const UCHAR* header = prvmLinkQualDescriptorHeader(d, 24, &headerLength);
  if (!header) {
    BREADCRUMB();
    return NDIS_STATUS_SUCCESS;
  }
  const USHORT fc = frameControl(header);
  // Probe responses have been counted as completions above, but reach neither the manager nor the
  // air-time statistics.
  if ((fc & kFrameTypeMask) == kFrameTypeManagement && (fc & kFrameSubtypeMask) == kFrameSubtypeProbeResponse)
    return NDIS_STATUS_SUCCESS;
  const TxResult* result = r->result;
  TlcTxComplete report{};
  // Both retry limits become status 1 for the manager; the long one is counted too before it falls
  // through. Any other status leaves the handler without a report.
  switch (txResultStatusByte(result)) {
    case kTxStatusDelivered:
      report.status = 0;
      break;
    case kTxStatusLongRetries:
      InterlockedIncrement(reinterpret_cast<volatile LONG*>(&s->longRetryFailures));
      [[fallthrough]];
    case kTxStatusShortRetries:
      report.status = 1;
      break;
    default:
      return NDIS_STATUS_SUCCESS;
  }
  const ULONG failures = txResultFailureCount(result);
  // Attempts are the failures plus the last try, held to one byte: 3 failures give 4, 254 give
  // 255, and anything higher stays at 255 instead of wrapping to 0.
  report.attempts = static_cast<UCHAR>(failures < 0xFF ? failures + 1 : 0xFF);
  report.frameCount = 1;
  report.rate = txResultRateWord(result) & kRnfReportMask;
  // On MAC type 1 the index and table generation are not read from the result; the "none" index
  // makes the start entry be searched by rate below.
  report.lqIndex = s->macType == 1 ? kTlcLqIndexNone : txResultFirstLqIndex(result);
  report.generation = s->macType == 1 ? 0 : txResultTableGeneration(result);
  UCHAR receiver[6];
  receiverOf(r, receiver);
  const bool unicastData = !(receiver[0] & 1) && (fc & kFrameTypeMask) == kFrameTypeData;
  TlcAddBaDecision decision{};
  LqCommandPayload payload;
  BOOLEAN taken = FALSE;
  ULONG airTime = 0;
  {
    // The scope ends the lock before anything is sent or posted. Only the decision, the payload
    // copy and the air time leave it, never the station pointer.
    LqStationTableLock lock(s);
    if (!lock.held()) return STATUS_UNSUCCESSFUL;
    void* record = nullptr;
    MmacStationInfo* info = nullptr;
    TlcStationContext* station = nullptr;
    if (mibStaTblGetExact(s->head.staTable, receiver, d->port, &record) != NDIS_STATUS_SUCCESS ||
        !prvmLinkQualStationFields(s, record, &info, &station)) {
      BREADCRUMB();
      return STATUS_UNSUCCESSFUL;
    }
    report.tid = d->macHeaderLength == kQosDataHeaderLength
                     ? static_cast<UCHAR>(mTxUtilGetTidFromHeader(const_cast<UCHAR*>(header), headerLength, d->port))
                     : kTidNone;
    // Group-addressed and non-data frames skip the manager, which leaves the decision at zero, so
    // they cannot start a session; their air time is still computed.
    if (unicastData) rsMgrSingleTxComplete(&s->rsMgr, &report, station, &decision);
    const ULONG start =
        report.lqIndex < kTlcLqIndexNone ? report.lqIndex : tlcUtilGetIndexForTxRate(&station->table, report.rate);
    airTime = prvmLinkQualCalcTxAirTime(&station->table, start, report.attempts, d->nominalLength);
    taken = prvmLinkQualTakePendingSlot(s, station->stationId, &payload);
  }
  if (taken) mLinkQualSendLQCmd(s, flow, &payload);
  // Request 1 asks for a block-ack session on the given TID. The post happens outside the lock,
  // and withdrawAddba takes the lock again for itself if it fails.
  if (decision.request == 1) {
    if (prvmLinkQualPostAddba(flow, decision.tid, decision.timeout, receiver) != NDIS_STATUS_SUCCESS)
      withdrawAddba(s, receiver, d->port, decision.tid);
  } else if (decision.request != 0) {
    BREADCRUMB();
  }
  ULONG channelTime = 0;
  // Must run before the sniffer update, which uses the channel time it returns. A failure here is
  // only traced, as the manager already has its report.
  if (mTxRxStatTxComplete(&s->txRxStats, flow, result, airTime, &s->airTime, r, &channelTime) != NDIS_STATUS_SUCCESS)
    BREADCRUMB();
  mSmartSnifferUpdate(&s->sniffer, d, r, result, channelTime);
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS mLinkQualEvAggregatedTxResponse(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  LinkQualityService* s = lqOf(service);
  const MmacTxCompleteRecord* r = txCompleteOf(event);
  if (!r) return WDRV_STATUS_BAD_ARGUMENT;
  if (r->status == NDIS_STATUS_REQUEST_ABORTED || !r->result) return NDIS_STATUS_SUCCESS;
  const TxResult* result = r->result;
  // A lone frame takes the single-frame path. The test stands before any counter is touched, so
  // such a frame is not counted twice.
  if (result->frameCount == 1) return mLinkQualEvTxComplete(service, flow, event);
  const MmacFragDesc* d = r->descriptor;
  if (!d || !d->packet) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  ULONG headerLength = 0;
  const UCHAR* header = prvmLinkQualDescriptorHeader(d, 24, &headerLength);
  if (!header) {
    BREADCRUMB();
    return NDIS_STATUS_SUCCESS;
  }
  ULONG channelTime = 0;
  ULONG backoff = 0;
  // Channel time is added once per aggregate: later frames with the same tag return success with
  // zero here and still go on to the manager.
  NDIS_STATUS status = mTxRxStatUpdateTxDuration(&s->txRxStats, flow, result, &s->airTime, r, &channelTime, &backoff);
  if (status != NDIS_STATUS_SUCCESS) return status;
  InterlockedIncrement(reinterpret_cast<volatile LONG*>(&s->txCompletions));
  TlcAggTxResponse report{};
  report.tid = r->tid;
  report.aggregateId = d->aggregateTag;
  // Shifts the sequence number above the four fragment bits, to match the form of the header's
  // field: number 100 becomes 0x0640.
  report.firstSeqCtl = static_cast<USHORT>(txResultAggregateStart(result) << 4);
  // Bytes 22 and 23 hold this frame's own sequence control; the minimum of 24 header bytes asked
  // for above guarantees they are present.
  report.seqCtl = static_cast<USHORT>(header[22] | header[23] << 8);
  report.rateTag = s->macType == 1 ? 0 : txResultTableGeneration(result);
  report.rate = txResultRateWord(result) & kRnfReportMask;
  // A rate without the HT flag is unexpected for an aggregate, but leaves only a trace; the report
  // still goes out.
  if (!(report.rate & kRnfHt)) BREADCRUMB();
  report.lqIndex = kTlcLqIndexNone;
  report.status = static_cast<USHORT>(result->firstStatus & 0xFFFF);
  UCHAR receiver[6];
  receiverOf(r, receiver);
  LqCommandPayload payload;
  BOOLEAN taken = FALSE;
  {
    LqStationTableLock lock(s);
    if (!lock.held()) return STATUS_UNSUCCESSFUL;
    void* record = nullptr;
    MmacStationInfo* info = nullptr;
    TlcStationContext* station = nullptr;
    if (mibStaTblGetExact(s->head.staTable, receiver, d->port, &record) != NDIS_STATUS_SUCCESS ||
        !prvmLinkQualStationFields(s, record, &info, &station)) {
      BREADCRUMB();
      return STATUS_UNSUCCESSFUL;
    }
    TlcAddBaDecision decision{};
    rsMgrAggregatedTxComplete(&s->rsMgr, &report, station, &decision);
    // An aggregate never starts a block-ack session of its own.
    if (decision.request != 0) {
      BREADCRUMB();
    }
    taken = prvmLinkQualTakePendingSlot(s, station->stationId, &payload);
  }
  if (taken) mLinkQualSendLQCmd(s, flow, &payload);
  // The duration update does not count packets, so it is done here; on the single-frame path
  // mTxRxStatTxComplete does it.
  mTxRxStatCountPacket(&s->txRxStats);
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS mLinkQualEvBaResponse(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  LinkQualityService* s = lqOf(service);
  if (!event->data || event->length < sizeof(MmacBaResponseRecord)) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  MmacBaResponseRecord record;
  RtlCopyMemory(&record, event->data, sizeof(record));
  // Reports of another kind are no error: they are ignored with success before their body is
  // looked at.
  if (record.source != kBlockAckReportKind) return NDIS_STATUS_SUCCESS;
  // The report comes from the microcode: it is read within its length, and its station id
  // must name a station whose rate scaling runs.
  if (!record.body || record.bodyLength < kBaReportLength) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  const auto* p = static_cast<const UCHAR*>(record.body);
  const UCHAR id = p[8];
  TlcBaResponse report{};
  // Little-endian: bytes 0x40 0x06 give 0x0640, which is sequence number 100 with fragment 0.
  report.startSeqCtl = static_cast<USHORT>(p[10] | p[11] << 8);
  // Byte 12 fills bits 0 to 7 and byte 19 bits 56 to 63. Each byte is widened before the shift,
  // since a shift of 32 or more would not fit an int.
  for (ULONG i = 0; i < 8; i++) report.bitmap |= static_cast<ULONG64>(p[12 + i]) << (8 * i);
  // The two counts stay zero when the MAC type or the body length does not provide them, so bytes
  // 24 and 25 are not read past a 24-byte body.
  if (s->macType != 1 && record.bodyLength >= kBaReportCountsLength) {
    report.framesSent = p[24];
    report.framesAcked = p[25];
  }
  LqCommandPayload payload;
  BOOLEAN taken = FALSE;
  {
    LqStationTableLock lock(s);
    if (!lock.held()) return STATUS_UNSUCCESSFUL;
    TlcStationContext* station = stationById(s, id);
    if (!station) {
      BREADCRUMB();
      return STATUS_UNSUCCESSFUL;
    }
    rsMgrBackResponse(&s->rsMgr, &report, station);
    // Taken under the same lock as the manager call, so a command that call left for this station
    // goes out at once.
    taken = prvmLinkQualTakePendingSlot(s, id, &payload);
  }
  if (taken) mLinkQualSendLQCmd(s, flow, &payload);
  return NDIS_STATUS_SUCCESS;
}

