// The QoS timer and its countdowns (block-ack waits, stream retries, metrics reports, the
// minimum-PHY-rate check), the AP's traffic-stream metrics frame, and the two roads to
// the policy's roaming.
#include <cstring>

#include "win_driver/framework/trace.h"
#include "win_driver/upper_mac/core/hmac_events.h"
#include "win_driver/upper_mac/core/hmac_pt.h"
#include "win_driver/upper_mac/core/hrx.h"
#include "win_driver/upper_mac/qos/hqos_internal.h"

namespace {

constexpr USHORT kTsDeleteReasonRetryFailed = 37;
constexpr ULONG kTsDirectionBidirectional = 3;
constexpr ULONG kTspecMinPhyRate = 47;  // u32 bit/s in the TSPEC body

// The missed-beacons notification the roaming entry point builds: the length word, then
// the notification {id; byte; sequence; three counters; word}.
constexpr ULONG kMissedBeaconsLength = 20;
constexpr ULONG kMissedBeaconsBuffer = 256;
constexpr UCHAR kMissedBeaconsId = 0xA2;
constexpr USHORT kUnsolicitedSequence = 0x8000;
constexpr ULONG kMissedBeaconsCount = 100;

// The traffic-stream metrics frame (big-endian fields), from its LLC header.
constexpr UCHAR kIappMetricsSnap[8] = {0xAA, 0xAA, 0x03, 0x00, 0x40, 0x96, 0x00, 0x00};
constexpr ULONG kMetricsFrameMinimum = 52;
constexpr UCHAR kIappMetricsType = 0x32;
constexpr UCHAR kIappMetricsSubtype = 0x81;
constexpr USHORT kMetricsElementId = 39;
constexpr UCHAR kMetricsReportType = 7;
constexpr ULONG kNoAccessCategoryUp = 8;
constexpr ULONG kMac80211HeaderLength = 24;

USHORT be16(const UCHAR* p) { return static_cast<USHORT>(p[0] << 8 | p[1]); }
ULONG get32(const UCHAR* p) {
  ULONG v;
  std::memcpy(&v, p, sizeof(v));
  return v;
}
void put32(UCHAR* p, ULONG v) { std::memcpy(p, &v, sizeof(v)); }

ULONG tsDirection(const TrafficStreamRecord* ts) { return (ts->tspec[0] >> 5) & 0x3; }

ULONG timerDelayMs(ULONG periodTu) {
  const ULONG ms = static_cast<ULONG>(ULONG64{periodTu} * 1000 / 1024);
  return ms ? ms : 1;  // a 1-TU quantum still waits: a periodic timer of 0 ms would spin
}

// What one station record's part of a tick leaves to do once `lock` is released.
struct TickActions {
  enum Kind : UCHAR { kAddtsTimeout, kAddtsRetry, kReport, kMinPhyRate };
  struct Stream {
    Kind kind;
    UCHAR tsid;
    UCHAR uplink;  // the half of the stream record
    ULONG minPhyRate;
    UCHAR tspec[kQosTspecBytes];  // a retry's request, copied under `lock`
  };
  UCHAR peer[6];
  UCHAR delbaTids[2 * kQosTidRecords];
  ULONG delbaCount;
  Stream streams[4 * 8];
  ULONG streamCount;
  TsMetricsRecord hostReports[8];
  TsMetricsRecord apReports[8];
  ULONG reportCount;
  bool empty() const { return delbaCount == 0 && streamCount == 0; }
  void add(Kind kind, ULONG tsid, ULONG uplink, ULONG minPhyRate = 0, const UCHAR* tspec = nullptr) {
    if (streamCount >= sizeof(streams) / sizeof(streams[0])) return;
    Stream& st = streams[streamCount++];
    st = {kind, static_cast<UCHAR>(tsid), static_cast<UCHAR>(uplink), minPhyRate, {}};
    if (tspec) std::memcpy(st.tspec, tspec, sizeof(st.tspec));
  }
};

// What a tick works with: its settings, the pending count and the handled set (one flag
// per TID, for the whole tick).
struct Tick {
  bool addbaTimeouts;
  bool addtsTimeouts;
  ULONG period;
  ULONG pending;
  UCHAR handled[kQosTidRecords];
};

TrafficStreamRecord* half(QosTidRecord* tid, ULONG uplink) { return uplink ? &tid->uplinkTs : &tid->downlinkTs; }

// prvTSTimerActionReportStatistics: the report of admitted stream S of TSID t, filled and
// its metrics cleared under `lock`; the sends are left to the caller.
NDIS_STATUS prvTSTimerActionReportStatistics(QosStationRecord* sta, TrafficStreamRecord* stream, ULONG tsid,
                                             Tick* tick, TickActions* actions) {
  if (tsid >= kQosTidRecords) return BREADCRUMB(), WDRV_STATUS_BAD_ARGUMENT;
  stream->metricsTicks--;
  if (tick->handled[tsid]) return NDIS_STATUS_SUCCESS;
  if (stream->metricsTicks > 0) {
    tick->pending++;
    return NDIS_STATUS_SUCCESS;
  }
  const ULONG up = stream->userPriority;
  if (up >= kQosTidRecords || upToAc[up] > kAcVoice) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  // Each stream is reported with its own TSID and the metrics of its own TID record.
  tick->handled[tsid] = 1;
  const ULONG ticks = hqosTicksOf(stream->metricsIntervalTu, tick->period);
  stream->metricsTicks = static_cast<LONG>(ticks);
  QosTidRecord& record = sta->tids[tsid];
  TsMetrics& up8 = record.uplinkTs.metrics;
  up8.avgQueueDelay = static_cast<USHORT>((ULONG{up8.avgQueueDelay} + 999) / 1000);  // µs to ms, rounded up
  if (actions->reportCount < 8) {
    TsMetricsRecord& host = actions->hostReports[actions->reportCount];
    host.tsidOrUp = tsid;
    host.intervalMs = static_cast<ULONG>(ULONG64{ticks} * tick->period * 1000 / 1024);
    host.uplink = up8;
    host.downlink = record.downlinkTs.metrics;
    TsMetricsRecord& ap = actions->apReports[actions->reportCount++];
    ap = host;
    ap.tsidOrUp = up;
    actions->add(TickActions::kReport, tsid, 0);
  }
  std::memset(&record.uplinkTs.metrics, 0, sizeof(TsMetrics));
  std::memset(&record.downlinkTs.metrics, 0, sizeof(TsMetrics));
  tick->pending++;
  return NDIS_STATUS_SUCCESS;
}

// prvTSTimerActionCheckMinPhyRate: the countdown of admitted stream S of TSID t under
// `lock`; a check that falls due is left to the caller (it reads the rate and may ask
// for the stream again).
NDIS_STATUS prvTSTimerActionCheckMinPhyRate(QosService* s, TrafficStreamRecord* stream, ULONG tsid, ULONG uplink,
                                            Tick* tick, TickActions* actions) {
  if (tsid < 8 || tsid > 15) return BREADCRUMB(), WDRV_STATUS_BAD_ARGUMENT;
  if (s->minPhyRateCheckPeriod == 0) return NDIS_STATUS_SUCCESS;
  stream->minPhyRateTicks--;
  if (stream->minPhyRateTicks <= 0) {
    stream->minPhyRateTicks = static_cast<LONG>(hqosTicksOf(s->minPhyRateCheckPeriod, tick->period));
    actions->add(TickActions::kMinPhyRate, tsid, uplink, get32(stream->tspec + kTspecMinPhyRate));
  }
  tick->pending++;
  return NDIS_STATUS_SUCCESS;
}

// prvTsTimerActions: the stream work of TSID t (8-15) in one station record, under `lock`.
NDIS_STATUS prvTsTimerActions(QosService* s, QosStationRecord* sta, ULONG tsid, Tick* tick, TickActions* actions) {
  if (tsid < 8 || tsid > 15) return BREADCRUMB(), WDRV_STATUS_BAD_ARGUMENT;
  QosTidRecord* negotiation = &sta->tids[tsid - 8];
  for (ULONG uplink = 0; uplink < 2; uplink++) {
    TrafficStreamRecord* ts = half(negotiation, uplink);
    if (ts->state == TS_STATE_ADDTS_SENT && tick->addtsTimeouts) {
      actions->add(TickActions::kAddtsTimeout, tsid, uplink);
    } else if (ts->state == TS_STATE_WAIT_RETRY) {
      if (ts->retryTicks > 1) {
        ts->retryTicks--;
        tick->pending++;
      } else {
        ts->retryTicks = 0;
        actions->add(TickActions::kAddtsRetry, tsid, uplink, 0, ts->tspec);
      }
    }
  }
  QosTidRecord* admitted = &sta->tids[tsid];
  ULONG uplink = 1;
  if (admitted->uplinkTs.state != TS_STATE_ACTIVE) {
    if (admitted->downlinkTs.state != TS_STATE_ACTIVE) return NDIS_STATUS_SUCCESS;
    uplink = 0;
  }
  TrafficStreamRecord* stream = half(admitted, uplink);
  if (stream->metricsIntervalTu != 0)
    prvTSTimerActionReportStatistics(sta, stream, tsid, tick, actions);
  return prvTSTimerActionCheckMinPhyRate(s, stream, tsid, uplink, tick, actions);
}

// One station record's part of a tick, under `lock`.
void tickRecord(QosService* s, QosStationRecord* sta, Tick* tick, TickActions* actions) {
  std::memcpy(actions->peer, sta->peerAddress, 6);
  for (ULONG j = 0; j < kQosTidRecords; j++) {
    QosTidRecord* tid = &sta->tids[j];
    if (tick->addbaTimeouts) {
      for (BlockAckSessionRecord* ba : {&tid->recipientBa, &tid->originatorBa}) {
        if (ba->state != kBaStateWaiting) continue;
        if (ba->timeoutTicks > 1) {
          ba->timeoutTicks--;
          tick->pending++;
        } else {
          ba->timeoutTicks = 0;
          ba->state = kBaStateIdle;
          actions->delbaTids[actions->delbaCount++] = static_cast<UCHAR>(j);
        }
      }
    }
    if (j >= 8 && j <= 15 && !tick->handled[j]) prvTsTimerActions(s, sta, j, tick, actions);
  }
}

// The minimum-PHY-rate check of the admitted stream (TSID, half) of the peer: below the
// TSPEC's minimum the stream is asked for again at the current rate. No lock held.
NDIS_STATUS checkMinPhyRate(QosService* s, FlowContext* flow, const TickActions* a, const TickActions::Stream& st) {
  ULONG rate = 0;
  const NDIS_STATUS status = prvHqosGetCurrentPhyRate(s, &rate);
  if (status != NDIS_STATUS_SUCCESS) return BREADCRUMB(), status;
  if (rate >= st.minPhyRate) return NDIS_STATUS_SUCCESS;
  UCHAR tspec[kQosTspecBytes];
  {
    // The record is looked up again: a clean may have deleted it since the walk.
    QosLock lock(s, true, true);
    void* record = nullptr;
    if (!lock.held() || mibStaTblGetLookup(s->staTable, a->peer, 1, &record, nullptr) != NDIS_STATUS_SUCCESS ||
        !record)
      return NDIS_STATUS_SUCCESS;
    auto* sta = static_cast<QosStationRecord*>(record);
    TrafficStreamRecord* stream = half(&sta->tids[st.tsid], st.uplink);
    if (stream->state != TS_STATE_ACTIVE) return NDIS_STATUS_SUCCESS;
    TrafficStreamRecord* negotiation = half(&sta->tids[st.tsid - 8], st.uplink);
    prvCopyTs(s, stream, negotiation);
    if (tsDirection(stream) == kTsDirectionBidirectional)
      prvCopyTs(s, &sta->tids[st.tsid].downlinkTs, &sta->tids[st.tsid - 8].downlinkTs);
    put32(negotiation->tspec + kTspecMinPhyRate, rate);
    // The response reads the flag from the negotiation record.
    negotiation->internalRequest = 1;
    if (tsDirection(stream) == kTsDirectionBidirectional) sta->tids[st.tsid - 8].downlinkTs.internalRequest = 1;
    std::memcpy(tspec, negotiation->tspec, sizeof(tspec));
  }
  const NDIS_STATUS sent = prvAddtsReqSend(s, flow, tspec, a->peer, 0, 1, nullptr);
  if (sent != NDIS_STATUS_SUCCESS) return BREADCRUMB(), sent;
  QosLock lock(s, true, true);
  void* record = nullptr;
  if (lock.held() && mibStaTblGetLookup(s->staTable, a->peer, 1, &record, nullptr) == NDIS_STATUS_SUCCESS && record)
    half(&static_cast<QosStationRecord*>(record)->tids[st.tsid], st.uplink)->internalRequest = 1;
  return sent;
}

// Sends what one record's part of the tick left (no lock held); the last step's status.
// The steps get the peer's address and what the walk copied: a clean may delete the record
// meanwhile, so each step looks the peer up again before changing it.
NDIS_STATUS performActions(QosService* s, FlowContext* flow, const TickActions* a, Tick* tick) {
  NDIS_STATUS last = NDIS_STATUS_SUCCESS;
  for (ULONG i = 0; i < a->delbaCount; i++)
    last = prvDelbaSend(s, flow, kQosDelbaReasonTimeout, a->delbaTids[i], 1, a->peer);
  ULONG report = 0;
  for (ULONG i = 0; i < a->streamCount; i++) {
    const TickActions::Stream& st = a->streams[i];
    switch (st.kind) {
      case TickActions::kAddtsTimeout:
        last = prvTsTimerActionAddtsTimeout(s, flow, a->peer, st.uplink, st.tsid, &tick->pending);
        break;
      case TickActions::kAddtsRetry:
        last = prvAddtsReqSend(s, flow, st.tspec, a->peer, 0, 1, nullptr);
        if (last != NDIS_STATUS_SUCCESS) hqosTsNotifyDelTs(s, flow, a->peer, st.tsid - 8, kTsDeleteReasonRetryFailed);
        break;
      case TickActions::kReport:
        last = prvTSReportStatisticsIndicationSend(s, flow, &a->hostReports[report]);
        if (last != NDIS_STATUS_SUCCESS) BREADCRUMB();
        last = prvTSReportStatistics2AP(s, flow, &a->apReports[report++]);
        if (last != NDIS_STATUS_SUCCESS) BREADCRUMB();
        break;
      case TickActions::kMinPhyRate:
        last = checkMinPhyRate(s, flow, a, st);
        break;
    }
  }
  return last;
}

}  // namespace

ULONG hqosTicksOf(ULONG tu, ULONG periodTu) {
  if (periodTu == 0) return 0;
  return static_cast<ULONG>((ULONG64{tu} + periodTu - 1) / periodTu);
}

NDIS_STATUS hqosSetQosTimer(QosService* s, FlowContext* flow, ULONG periodTu, ULONG start) {
  if (!s || !flow) return BREADCRUMB(), WDRV_STATUS_BAD_ARGUMENT;
  if (start) {
    if (periodTu == 0) return NDIS_STATUS_SUCCESS;
    if (InterlockedCompareExchange(&s->qosTimerArmed, 1, 0) != 0) return NDIS_STATUS_SUCCESS;
    const NDIS_STATUS status =
        cfCreateAndPostDelayedEvent(flow, HMAC_EV_QOS_TIMER, nullptr, 0, timerDelayMs(periodTu), 1);
    if (status != NDIS_STATUS_SUCCESS) {
      BREADCRUMB();
      InterlockedExchange(&s->qosTimerArmed, 0);
    }
    return status;
  }
  if (InterlockedCompareExchange(&s->qosTimerArmed, 0, 1) != 1) return NDIS_STATUS_SUCCESS;
  if (cfCancelDelayedEvent(flow, HMAC_EV_QOS_TIMER) != NDIS_STATUS_SUCCESS) BREADCRUMB();
  // A start between the flag and the cancel may have lost its timer to the cancel: its
  // flag is set, so the timer is armed again (a second post replaces the first).
  if (InterlockedCompareExchange(&s->qosTimerArmed, 1, 1) == 1 && periodTu != 0 &&
      cfCreateAndPostDelayedEvent(flow, HMAC_EV_QOS_TIMER, nullptr, 0, timerDelayMs(periodTu), 1) !=
          NDIS_STATUS_SUCCESS)
    BREADCRUMB();
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS hqosHandleEvtQosTimer(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  QosService* s = qosOf(service);
  MibStationTable* table = s->staTable;
  if (!table || !table->headers) return BREADCRUMB(), WDRV_STATUS_BAD_ARGUMENT;
  Tick tick{};
  tick.addbaTimeouts = mibRegTblGet(s->regIntTable, kRegAddbaFailureTimeout) != 0;
  tick.addtsTimeouts = mibRegTblGet(s->regIntTable, kRegAddtsFailureTimeout) != 0;
  tick.period = mibRegTblGet(s->regIntTable, kRegQosTimerQuantum);
  // The walk runs under `lock`; a record whose countdowns leave frames or commands to send
  // ends a stretch of it, and they go out with the lock released. A tick whose walk was
  // interrupted so does not stop the timer (a request sent meanwhile may sit behind it):
  // the next tick decides.
  bool interrupted = false;
  NDIS_STATUS last = NDIS_STATUS_SUCCESS;
  ULONG index = 0;
  for (;;) {
    TickActions actions{};
    bool stop = false;
    bool end;
    {
      QosLock lock(s, true, true);
      if (!lock.held()) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
      for (; index <= table->maxRecords && actions.empty(); index++) {
        const MibStationEntryHeader& h = table->headers[index];
        if (h.valid && h.type == 0) tickRecord(s, static_cast<QosStationRecord*>(h.record), &tick, &actions);
      }
      end = index > table->maxRecords;
      if (end && actions.empty() && !interrupted && tick.pending == 0) {
        s->qosTimerInUse = 0;
        stop = true;
      }
    }
    if (!actions.empty()) {
      interrupted = true;
      last = performActions(s, flow, &actions, &tick);
    }
    if (end) {
      if (stop) {
        last = hqosSetQosTimer(s, flow, tick.period, 0);
        // A request sent between the walk and the stop found the timer still armed and
        // left it to run: it is started again for that request.
        bool restart = false;
        {
          QosLock lock(s, true, false);
          restart = lock.held() && s->qosTimerInUse;
        }
        if (restart && (last = hqosSetQosTimer(s, flow, tick.period, 1)) != NDIS_STATUS_SUCCESS) {
          BREADCRUMB();
          QosLock lock(s, true, false);
          s->qosTimerInUse = 0;
        }
      }
      return last;
    }
  }
}

NDIS_STATUS hqosHandleCcxFrameData(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  if (!event->data || event->length < sizeof(CcxFrameDataRecord)) return BREADCRUMB(), WDRV_STATUS_BAD_ARGUMENT;
  CcxFrameDataRecord r;
  std::memcpy(&r, event->data, sizeof(r));
  // The frame is read where it lies (the policy reads the same body): nothing converted
  // in place, the length first.
  const UCHAR* b = r.body;
  if (!b || !r.frame || r.bodyLength < kMetricsFrameMinimum) return NDIS_STATUS_SUCCESS;
  // The transmitter is read from the 802.11 header.
  if (r.frameLength < kMac80211HeaderLength) return BREADCRUMB(), NDIS_STATUS_SUCCESS;
  if (std::memcmp(b, kIappMetricsSnap, sizeof(kIappMetricsSnap)) != 0 || b[10] != kIappMetricsType ||
      b[11] != kIappMetricsSubtype || be16(b + 24) != 0 || be16(b + 26) != kMetricsElementId ||
      b[33] != kMetricsReportType)
    return NDIS_STATUS_SUCCESS;
  if (be16(b + 30) >= kNoAccessCategoryUp) return BREADCRUMB(), NDIS_STATUS_SUCCESS;
  TsMetrics m{};
  m.avgQueueDelay = be16(b + 38);
  for (ULONG i = 0; i < 4; i++) m.queueDelayHistogram[i] = be16(b + 40 + 2 * i);
  m.lostPackets = be16(b + 48);
  m.packetCount = be16(b + 50);

  QosService* s = qosOf(service);
  if (!s->staTable) return BREADCRUMB(), WDRV_STATUS_BAD_ARGUMENT;
  const UCHAR* transmitter = r.frame + 10;  // address 2
  QosLock lock(s, true, true);
  void* record = nullptr;
  if (!lock.held() || mibStaTblGetLookup(s->staTable, transmitter, 1, &record, nullptr) != NDIS_STATUS_SUCCESS ||
      !record)
    return NDIS_STATUS_SUCCESS;
  auto* sta = static_cast<QosStationRecord*>(record);
  for (ULONG t = 8; t < kQosTidRecords; t++) {
    QosTidRecord& tid = sta->tids[t];
    TrafficStreamRecord* ts = tid.uplinkTs.state == TS_STATE_ACTIVE    ? &tid.uplinkTs
                              : tid.downlinkTs.state == TS_STATE_ACTIVE ? &tid.downlinkTs
                                                                        : nullptr;
    if (!ts || tsDirection(ts) == kTsDirectionUplink) continue;
    const ULONG mediaDelay = ts->metrics.avgMediaDelay;  // kept as it was
    ts->metrics = m;
    ts->metrics.avgMediaDelay = mediaDelay;
  }
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS hqosTriggerRoaming(QosService* s, FlowContext* flow) {
  if (!s || !flow) return BREADCRUMB(), WDRV_STATUS_BAD_ARGUMENT;
  auto* trigger = static_cast<ULONG*>(fmaAllocate(flow->arena, sizeof(ULONG)));
  if (!trigger) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  *trigger = kQosRoamingTrigger;
  const NDIS_STATUS status = cfCreateAndPostEvent(flow, HMAC_EV_SET_ROAMING_TRIGGER, 0, trigger, sizeof(*trigger));
  if (status == NDIS_STATUS_SUCCESS)
    s->qosRoamTriggerClear = 0;
  else
    BREADCRUMB();
  return status;
}

NDIS_STATUS hqosHandleEvtOidQosRoamTrig(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  // The record says 256 bytes behind the notification, so the buffer holds the length
  // word and 256 bytes.
  auto* buffer = static_cast<UCHAR*>(fmaAllocate(flow->arena, sizeof(ULONG) + kMissedBeaconsBuffer));
  if (!buffer) return WDRV_STATUS_NO_MEMORY;
  put32(buffer, kMissedBeaconsLength);
  UCHAR* notification = buffer + sizeof(ULONG);
  notification[0] = kMissedBeaconsId;
  notification[1] = 0;
  std::memcpy(notification + 2, &kUnsolicitedSequence, sizeof(kUnsolicitedSequence));
  for (ULONG i = 0; i < 3; i++) put32(notification + 4 + 4 * i, kMissedBeaconsCount);
  put32(notification + 16, 0);
  auto* record = static_cast<StatusEventRecord*>(fmaAllocate(flow->arena, sizeof(StatusEventRecord)));
  if (!record) return BREADCRUMB(), WDRV_STATUS_BAD_ARGUMENT;
  record->code = 0;
  record->data = notification;
  record->length = kMissedBeaconsBuffer;
  if (cfCreateAndPostEvent(flow, HMAC_EV_MISSED_BEACONS, 0, record, sizeof(*record)) != NDIS_STATUS_SUCCESS)
    BREADCRUMB();
  return NDIS_STATUS_SUCCESS;
}
