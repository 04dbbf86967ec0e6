// Traffic-stream indications to the host (0xFA03-0xFA05), the per-packet metrics, the
// IAPP metrics report to the AP and the metrics element of an ADDTS response.
#include <cstring>

#include "win_driver/framework/trace.h"
#include "win_driver/lower_mac/core/mmac_oids.h"
#include "win_driver/upper_mac/core/hmac.h"
#include "win_driver/upper_mac/core/hmac_events.h"
#include "win_driver/upper_mac/core/hmac_pt.h"
#include "win_driver/upper_mac/core/htx.h"
#include "win_driver/upper_mac/qos/hqos_internal.h"

namespace {

// Counters stop at this value instead of wrapping, and it is also the most put16be can carry into
// the report.
constexpr ULONG kMetricsCap = 0xFFFF;
constexpr ULONG kTxPktFlagsIapp = 0xC;

// High byte first, so 0x1234 is stored as 12 34. The report to the AP uses this order, while the
// host indications copy their values in host order.
void put16be(UCHAR* p, USHORT v) {
  p[0] = static_cast<UCHAR>(v >> 8);
  p[1] = static_cast<UCHAR>(v);
}
void put32be(UCHAR* p, ULONG v) {
  put16be(p, static_cast<USHORT>(v >> 16));
  put16be(p + 2, static_cast<USHORT>(v));
}
// Low byte first, the opposite of put16be: the bytes F4 01 give 500.
USHORT get16(const UCHAR* p) { return static_cast<USHORT>(p[0] | p[1] << 8); }
ULONG get32(const UCHAR* p) {
  ULONG v;
  std::memcpy(&v, p, 4);
  return v;
}
// Saturates before narrowing: 70000 becomes 65535, where a plain cast would leave 4464.
USHORT capped(ULONG64 v) { return static_cast<USHORT>(v > kMetricsCap ? kMetricsCap : v); }

// Without head.fp the indication is dropped and success returned. The three senders ignore the
// result anyway, so their own success does not prove that the host was told.
NDIS_STATUS indicate(QosService* s, ULONG code, const void* data, ULONG length, const char* name, ULONG line) {
  if (!s->head.fp) {
    dbgLogBreadcrumb("hmacAlMpIndicateStatusExWithPort", line);
    return NDIS_STATUS_SUCCESS;
  }
  return hmacAlMpIndicateStatusExWithPort(s->head.fp, code, data, length, name, line, 0);
}

ULONG64 counterUs() {
  LARGE_INTEGER frequency;
  const LONGLONG counter = KeQueryPerformanceCounter(&frequency).QuadPart;
  return frequency.QuadPart > 0 ? prvHqosCounterToUs(static_cast<ULONG64>(counter), static_cast<ULONG64>(frequency.QuadPart))
                                : 0;
}

// The counter reading is thrown away here; the call is made for the frequency it writes. A
// frequency that is not positive gives 0, which prvTsMetricsUpdate takes as an unknown time.
ULONG64 ticksToUs(ULONG64 ticks) {
  LARGE_INTEGER frequency;
  KeQueryPerformanceCounter(&frequency);
  return frequency.QuadPart > 0 ? prvHqosCounterToUs(ticks, static_cast<ULONG64>(frequency.QuadPart)) : 0;
}

}  // namespace

NDIS_STATUS prvAddtsIndicationSend(QosService* s, FlowContext* flow, USHORT status, const UCHAR* tsInfo,
                                   const UCHAR* peer, ULONG tsDelayTu) {
  if (!s || !flow || !tsInfo || !peer) return BREADCRUMB(), WDRV_STATUS_BAD_ARGUMENT;
  QosStationRecord* sta = nullptr;
  UCHAR isNew = 0;
  // Makes sure that the peer has a station record. The returned pointer is merely tested for null,
  // because the record is looked up again under the lock before its contents are read.
  const NDIS_STATUS found = prvFindOrAddSta(s, s->staTable, peer, &sta, &isNew);
  if (found != NDIS_STATUS_SUCCESS) return found;
  if (!sta) return NDIS_STATUS_SUCCESS;
  UCHAR* payload = nullptr;
  ULONG length = 0;
  {
    QosLock lock(s, true, true);
    void* record = nullptr;
    if (!lock.held() || mibStaTblGetLookup(s->staTable, peer, 1, &record, nullptr) != NDIS_STATUS_SUCCESS || !record)
      return NDIS_STATUS_SUCCESS;
    // The low three bits select the negotiation slot: TSID 13 reads slot 5, not the admitted slot
    // 13.
    QosTidRecord& slot = static_cast<QosStationRecord*>(record)->tids[tsInfoTsid(tsInfo) & 7];
    const TrafficStreamRecord& down = slot.downlinkTs;
    // The TCLAS entries are taken from the downlink half whatever the direction, while the TSPEC
    // below comes from the half that the TS Info's direction selects. Without an array the count
    // is 0, so the pointer is not read.
    const ULONG n = down.tclas ? down.tclasCount : 0;
    length = kAddtsIndicationFixedBytes + n * sizeof(TclasEntry);
    payload = static_cast<UCHAR*>(cfAllocate(flow, length));
    if (!payload) return BREADCRUMB(), STATUS_INSUFFICIENT_RESOURCES;
    const TrafficStreamRecord* ts = tsHalf(&slot, tsInfoDirection(tsInfo));
    payload[0] = ts->dialogToken;
    std::memcpy(payload + 1, ts->tspec, kQosTspecBytes);
    // The delay sits at 56, the status at 60, the entry count at 62 and the entries from 63 on.
    // Several of these offsets are unaligned, hence memcpy rather than typed stores.
    std::memcpy(payload + 56, &tsDelayTu, 4);
    std::memcpy(payload + 60, &status, 2);
    payload[62] = static_cast<UCHAR>(n);
    if (n) std::memcpy(payload + 63, down.tclas, n * sizeof(TclasEntry));
  }
  // Sent after the lock's scope has ended. The payload is a copy, so the slot may change or be
  // cleared meanwhile.
  indicate(s, OID_VOKRA_QOS_IND_ADDTS, payload, length, "prvAddtsIndicationSend", __LINE__);
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS prvDeltsIndicationSend(QosService* s, USHORT reason, const UCHAR* tsInfo) {
  if (!s || !tsInfo) return BREADCRUMB(), WDRV_STATUS_BAD_ARGUMENT;
  UCHAR payload[5];
  std::memcpy(payload, tsInfo, 3);
  std::memcpy(payload + 3, &reason, 2);
  indicate(s, OID_VOKRA_QOS_IND_DELTS, payload, sizeof(payload), "prvDeltsIndicationSend", __LINE__);
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS prvTSReportStatisticsIndicationSend(QosService* s, FlowContext* flow, const TsMetricsRecord* record) {
  if (!s || !flow || !record) return BREADCRUMB(), WDRV_STATUS_BAD_ARGUMENT;
  // The host gets a copy in the flow's memory, so the indicated data is separate from the caller's
  // record.
  auto* copy = static_cast<TsMetricsRecord*>(cfAllocate(flow, sizeof(TsMetricsRecord)));
  if (!copy) return BREADCRUMB(), STATUS_INSUFFICIENT_RESOURCES;
  *copy = *record;
  indicate(s, OID_VOKRA_QOS_IND_METRICS, copy, sizeof(*copy), "prvTSReportStatisticsIndicationSend", __LINE__);
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS prvTSReportStatistics2AP(QosService* s, FlowContext* flow, const TsMetricsRecord* record) {
  if (!s || !flow || !record) return BREADCRUMB(), WDRV_STATUS_BAD_ARGUMENT;
  auto* buffer = static_cast<UCHAR*>(cfAllocate(flow, kIappBufferBytes));
  if (!buffer) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  std::memset(buffer, 0, kIappBufferBytes);
  // Offsets below count from f, not from the start of the buffer; the bytes before f stay zero.
  UCHAR* f = buffer + kIappFrameOffset;
  UCHAR own[6] = {};
  // A failed query may have written part of the address, so it is cleared again and the report
  // then carries zeros.
  if (s->head.fp && hmacAlPtQueryInformation(s->head.fp, OID_DOT11_CURRENT_ADDRESS, own, sizeof(own)) != NDIS_STATUS_SUCCESS)
    std::memset(own, 0, sizeof(own));
  const UCHAR snap[8] = {0xAA, 0xAA, 0x03, 0x00, 0x40, 0x96, 0x00, 0x00};
  std::memcpy(f, snap, 8);
  // The length leaves out the 8 bytes of the LLC/SNAP header just copied.
  put16be(f + 8, kIappReportBytes - 8);
  f[10] = 0x32;
  f[11] = 0x81;
  std::memcpy(f + 18, own, 6);
  put16be(f + 26, 39);
  put16be(f + 28, 25);
  f[33] = 6;
  // The AP gets the uplink half alone; the host's indication carries the whole record.
  const TsMetrics& m = record->uplink;
  put16be(f + 34, m.avgQueueDelay);
  // The four buckets fill offsets 36 to 43, which is why the media delay starts at 44.
  for (ULONG i = 0; i < 4; i++) put16be(f + 36 + 2 * i, m.queueDelayHistogram[i]);
  put32be(f + 44, m.avgMediaDelay);
  put16be(f + 48, m.lostPackets);
  put16be(f + 50, m.packetCount);
  const ULONG roams = mibOrdTblGet(s->ordTable, kQosOrdReportState);
  // Roam data goes into one report: once written, the duration and the state are reset, and later
  // reports keep the zeros of the memset at 52 to 54 until the state is set again.
  if (roams != 0) {
    f[52] = static_cast<UCHAR>(roams);
    put16be(f + 53, static_cast<USHORT>(s->reconnectDurationMs));
    s->terminateTime = 0;
    s->reconnectDurationMs = 0;
    mibOrdTblSet(s->ordTable, kQosOrdReportState, 0);
  }
  auto* request = static_cast<TxDataFrameRequest*>(cfAllocate(flow, sizeof(TxDataFrameRequest)));
  if (!request) return BREADCRUMB(), WDRV_STATUS_BAD_ARGUMENT;
  std::memset(request, 0, sizeof(*request));
  // The request points into the buffer instead of holding the frame, so the buffer must outlive
  // the event's handling. Both are allocated from the flow that the event is posted to.
  request->payload = f;
  request->payloadLength = kIappReportBytes;
  request->flags |= kTxPktFlagsIapp;
  UCHAR ap[6];
  // From here on the result tells whether an active AP address was found. A failed post leaves a
  // breadcrumb but does not change it.
  const NDIS_STATUS status = hqosActiveApAddress(s, ap) ? NDIS_STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
  if (status == NDIS_STATUS_SUCCESS) std::memcpy(request->destination, ap, 6);
  if (cfCreateAndPostEvent(flow, HMAC_EV_TX_DATA_FRAME, 1, request, sizeof(*request)) != NDIS_STATUS_SUCCESS)
    BREADCRUMB();
  return status;
}

// Takes one completed packet into the running figures. Times are microseconds on one common scale.
// The caller holds the QoS lock, since the fields are read, changed and written back without
// protection here.
void prvTsMetricsUpdate(TsMetrics* m, ULONG completionStatus, ULONG64 queuedUs, ULONG64 handedUs,
                        ULONG64 completedUs) {
  // Counted before the means are formed, so that n below includes this packet.
  if (m->packetCount < kMetricsCap) m->packetCount++;
  if (completionStatus != 0) {
    if (m->lostPackets < kMetricsCap) m->lostPackets++;
    return;
  }
  // Zero means that a time is unknown. The packet stays counted, but the averages and the
  // histogram are left alone, as a difference from zero would distort them.
  if (!queuedUs || !handedUs || !completedUs) return BREADCRUMB();
  // Number of delivered packets: 10 counted with 2 lost gives 8. The comparison keeps the unsigned
  // subtraction from wrapping.
  const ULONG64 n = m->packetCount > m->lostPackets ? m->packetCount - m->lostPackets : 0;
  // Times in the wrong order give a delay of 0 rather than a huge unsigned value.
  const ULONG64 d = completedUs > queuedUs ? completedUs - queuedUs : 0;
  const ULONG64 media = completedUs > handedUs ? completedUs - handedUs : 0;
  // 64-bit means, kept within the fields' ranges.
  m->avgQueueDelay = n ? capped((ULONG64{m->avgQueueDelay} * (n - 1) + d) / n) : 0;
  // Upper bounds are inclusive: 10000 us falls in bucket 0, 10001 in bucket 1, 25000 in bucket 2
  // and 40001 in bucket 3.
  const ULONG bucket = d > 40000 ? 3 : d <= 10000 ? 0 : d <= 20000 ? 1 : 2;
  if (m->queueDelayHistogram[bucket] < kMetricsCap) m->queueDelayHistogram[bucket]++;
  if (n) {
    // The old mean is weighted by the n - 1 earlier packets: a mean of 100 with n = 4 and a new
    // delay of 200 gives (300 + 200) / 4 = 125. The product is formed in 64 bits so that it cannot
    // overflow.
    const ULONG64 mean = (ULONG64{m->avgMediaDelay} * (n - 1) + media) / n;
    m->avgMediaDelay = static_cast<ULONG>(mean > 0xFFFFFFFFULL ? 0xFFFFFFFFULL : mean);
  } else {
    m->avgMediaDelay = 0;
  }
}

NDIS_STATUS hqosHandleTxCompleteData(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  if (!event->data || event->length < sizeof(TxDataCompleteRecord)) return BREADCRUMB(), WDRV_STATUS_BAD_ARGUMENT;
  QosService* s = qosOf(service);
  const auto* r = static_cast<const TxDataCompleteRecord*>(event->data);
  TxPacketInfo info;
  // Copies just the fixed part into a local; fields of info beyond it hold no value and must not
  // be read.
  std::memcpy(&info, r->info, kTxPacketInfoFixedBytes);
  // The classification put the stream's TSID in the descriptor and the QoS control.
  const ULONG tid = info.tsid;
  // Traffic outside the stream TSIDs has no metrics here and is passed over with success.
  if (tid < kTsFirstTsid || tid > 15) return NDIS_STATUS_SUCCESS;
  // Despite their names, both fields are handled as performance counter ticks and converted here.
  const ULONG64 queued = ticksToUs(info.arrivalMicroseconds);
  const ULONG64 completed = ticksToUs(info.completionMicroseconds);
  // The hand-over is the lower MAC's system time: it is put on the counter's scale by the
  // two clocks' current distance.
  ULONG64 handed = 0;
  // Without a commit time, handed stays 0 and the metrics update treats it as unknown.
  if (info.commitTime) {
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    // System time runs in units of 100 ns, so a difference of 50,000 is an age of 5,000 us. A
    // commit time ahead of the clock counts as age 0.
    const ULONG64 ageUs = static_cast<ULONG64>(now.QuadPart) > info.commitTime
                              ? (static_cast<ULONG64>(now.QuadPart) - info.commitTime) / 10
                              : 0;
    const ULONG64 nowUs = counterUs();
    // Held at 1 or more, because 0 would read as an unknown time.
    handed = nowUs > ageUs ? nowUs - ageUs : 1;
  }
  UCHAR ap[6];
  if (!hqosActiveApAddress(s, ap)) return STATUS_UNSUCCESSFUL;
  QosLock lock(s, true, true);
  void* record = nullptr;
  if (!lock.held()) return STATUS_UNSUCCESSFUL;
  const NDIS_STATUS status = mibStaTblGetLookup(s->staTable, ap, 1, &record, nullptr);
  if (status != NDIS_STATUS_SUCCESS) return status;
  if (!record) return NDIS_STATUS_SUCCESS;
  TrafficStreamRecord& ts = static_cast<QosStationRecord*>(record)->tids[tid].uplinkTs;
  prvTsMetricsUpdate(&ts.metrics, r->status, queued, handed, completed);
  // The first delivered packet with known times after a roam closes the gap. Clearing roamed below
  // makes the delay be measured once per roam.
  if (r->status == 0 && ts.roamed && queued && handed && completed) {
    ULONG r32 = static_cast<ULONG>(completed - ts.lastClassifiedUs);
    const ULONG interval = get32(ts.tspec + kTspecMaxServiceInterval);
    // The stream's normal packet spacing is not part of the roam delay: a gap of 90,000 us with an
    // interval of 20,000 gives 70 ms. A gap no longer than the interval is kept whole.
    if (r32 > interval) r32 -= interval;
    ts.roamDelayMs = r32 / 1000;
    ts.roamed = 0;
  }
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS prvSetTsMetricsInterval(QosService* s, FlowContext* flow, const UCHAR* peer, ULONG tsid, ULONG direction,
                                    ULONG intervalTu, ULONG enable) {
  if (!s || !flow || !peer || tsid >= kQosTidRecords) return BREADCRUMB(), WDRV_STATUS_BAD_ARGUMENT;
  bool start = false;
  {
    QosLock lock(s, true, true);
    void* record = nullptr;
    if (!lock.held() || mibStaTblGetLookup(s->staTable, peer, 1, &record, nullptr) != NDIS_STATUS_SUCCESS || !record)
      return BREADCRUMB(), WDRV_STATUS_BAD_ARGUMENT;
    TrafficStreamRecord* ts = tsHalf(&static_cast<QosStationRecord*>(record)->tids[tsid], direction);
    if (enable) {
      ts->metricsIntervalTu = intervalTu;
      ts->metricsTicks = static_cast<LONG>(hqosTicksOf(intervalTu, mibRegTblGet(s->regIntTable, kRegQosTimerQuantum)));
      // Started by every countdown (nothing when armed already): another flow's start may fail.
      if (s->qosTimerInUse) ts->metricsTicks++;
      s->qosTimerInUse = 1;
      start = true;
    } else {
      // Disabling leaves qosTimerInUse alone, since other streams may still be waiting on the
      // shared timer.
      ts->metricsIntervalTu = 0;
      ts->metricsTicks = 0;
    }
  }
  if (start &&
      hqosSetQosTimer(s, flow, mibRegTblGet(s->regIntTable, kRegQosTimerQuantum), 1) != NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    // Not running after all: the next countdown starts it.
    QosLock lock(s, true, true);
    // Exchanging 0 for 0 reads the armed state atomically without changing it. If another flow has
    // armed the timer, the flag must stay set.
    if (lock.held() && InterlockedCompareExchange(&s->qosTimerArmed, 0, 0) == 0) s->qosTimerInUse = 0;
  }
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS prvHqosParseCcxV4S54IeInAddTsResponce(QosService* s, FlowContext* flow, const UCHAR* elements,
                                                  ULONG length, const UCHAR* peer, ULONG tsid, ULONG direction,
                                                  ULONG* outFound) {
  if (!s || !elements || !outFound || length == 0) return WDRV_STATUS_BAD_ARGUMENT;
  *outFound = 0;
  NDIS_STATUS last = NDIS_STATUS_SUCCESS;
  for (ULONG off = 0; off + 2 < length;) {
    const UCHAR* e = elements + off;
    const ULONG elength = e[1];
    // An element that claims more bytes than remain ends the walk, and what earlier elements set
    // stays in force.
    if (elength > length - off - 2) break;
    // Advanced before the checks below, so that a skipped element cannot stall the loop; e still
    // points at the current one.
    off += elength + 2;
    // A length of at least 4 guarantees that the type byte e[5] lies inside the element.
    if (e[0] != 221 || elength < 4 || e[2] != 0x00 || e[3] != 0x40 || e[4] != 0x96) continue;
    switch (e[5]) {
      case 7:
        // Eight body bytes reach from e[2] to e[9], the last byte read for the interval.
        if (elength < 8) {
          BREADCRUMB();
          break;
        }
        // A value other than 1 in e[7] switches the metrics off. With several such elements the
        // last one decides, both for the stream and for the returned status.
        last = prvSetTsMetricsInterval(s, flow, peer, tsid, direction, get16(e + 8), e[7] == 1);
        // Set for a switch-off as well: it says that an element was applied, not that metrics are
        // running.
        if (last == NDIS_STATUS_SUCCESS) *outFound = 1;
        break;
      case 8:
      case 9:
      case 10:
        break;
      default:
        BREADCRUMB();
        break;
    }
  }
  return last;
}

NDIS_STATUS hqosHandleCcxActionFrame(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  // The length test must come first, as get32 reads four bytes of the data.
  if (!event->data || event->length < 4 || get32(static_cast<const UCHAR*>(event->data)) < 27)
    return WDRV_STATUS_BAD_ARGUMENT;
  return NDIS_STATUS_SUCCESS;
}
