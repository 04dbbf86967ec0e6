// The SV OIDs of the rate-scaling manager: its thresholds and parameters read and changed
// at run time, the block-ack history of every station and the peer's link-quality command.
#include "win_driver/framework/mib.h"
#include "win_driver/framework/trace.h"
#include "win_driver/lower_mac/aux/mutil.h"
#include "win_driver/lower_mac/core/mmac.h"
#include "win_driver/lower_mac/core/mmac_oids.h"
#include "win_driver/lower_mac/link_quality/mlq_internal.h"
#include "win_driver/lower_mac/link_quality/tlc_internal.h"

namespace {

// Lower bound for both aggregation time limits when they are set; a request of 40 is stored as
// 100.
constexpr ULONG kAggLimitFloor = 100;  // µs

// Drops everything above bit 7 rather than saturating: 0x1FF becomes 0xFF and 256 becomes 0.
UCHAR lowByte(ULONG v) { return static_cast<UCHAR>(v & 0xFF); }

// The station and variable-length tables' lockers for one scope.
class StationAndVarLenLock {
 public:
  // Names both tables in one request, so a single acquire call covers them. The acquire can fail,
  // so a user has to test held() before touching either table.
  explicit StationAndVarLenLock(LinkQualityService* s) : mib_(s->head.mib) {
    request_.staTable = s->head.staTable;
    request_.varLenTable = s->head.varLenTable;
    held_ = imibAquireTblLock(mib_, &request_) == NDIS_STATUS_SUCCESS;
  }
  ~StationAndVarLenLock() {
    // Releases with the same request object that was used to acquire, and only if that acquire
    // succeeded.
    if (held_) imibReleaseTblLock(mib_, &request_);
  }
  StationAndVarLenLock(const StationAndVarLenLock&) = delete;
  StationAndVarLenLock& operator=(const StationAndVarLenLock&) = delete;
  bool held() const { return held_; }

 private:
  Mib* mib_;
  MibLockRequest request_{};
  bool held_ = false;
};

// Calls `visit(header, info, station)` for every live record of the station table in table
// order. Station-table lock held.
template <typename Visit>
void forEachStation(LinkQualityService* s, Visit visit) {
  MibStationTable* table = s->head.staTable;
  // liveSlots has one bit per record. Each pass takes the lowest set bit and `live &= live - 1`
  // clears it, so 0b1010 visits index 1, then 3. A missing table or header array gives 0, and the
  // loop does not run.
  for (ULONG64 live = table && table->headers ? table->liveSlots : 0; live; live &= live - 1) {
    const ULONG index = static_cast<ULONG>(__builtin_ctzll(live));
    // Indexes come in ascending order, so once one is past the table's end the remaining ones are
    // too.
    if (index > table->maxRecords) break;
    const MibStationEntryHeader& header = table->headers[index];
    MmacStationInfo* info = nullptr;
    TlcStationContext* station = nullptr;
    // A record that lacks station information or a rate-scaling context is skipped, so `visit`
    // gets usable pointers.
    if (prvmLinkQualStationFields(s, header.record, &info, &station)) visit(index, info, station);
  }
}

// The expected throughput of the current rate, scaled by its success ratio when it has
// enough samples; 0 while the calculator runs.
ULONG measuredThroughput(TlcStationContext* station) {
  TptCalculator* c = &station->calculator;
  KIRQL irql;
  KeAcquireSpinLock(&c->lock, &irql);
  const bool idle = c->state == kTptCalcIdle;
  KeReleaseSpinLock(&c->lock, irql);
  if (!idle) return 0;
  TlcRateData data{};
  const BOOLEAN valid = prvTptCalcGetCurrRateData(c, &data);
  ULONG tpt = data.tpt;
  // Multiplies before dividing, because successes / samples alone would truncate to 0 below full
  // success: 200 with 15 of 20 gives 150. The samples test also prevents a division by zero.
  if (valid && data.samples) tpt = tpt * data.successes / data.samples;
  return tpt;
}

}  // namespace

// Reads the six values under one hold of the station-table lock, so they belong to the same state
// of the manager.
NDIS_STATUS prvmLinkQualGetSvRSThresholds(LinkQualityService* s, SvTlcThresholdsRecord* r) {
  LqStationTableLock lock(s);
  if (!lock.held()) return STATUS_UNSUCCESSFUL;
  const TlcThresholds& t = s->rsMgr.thresholds;
  r->srMinFail = t.srMinFail;
  r->srMinPass = t.srMinPass;
  r->htSrNoDecrease = t.htSrNoDecrease;
  r->legacySrNoDecrease = t.legacySrNoDecrease;
  r->srForceDecrease = t.srForceDecrease;
  r->srAllowIncrease = t.srAllowIncrease;
  return NDIS_STATUS_SUCCESS;
}

// Works in two steps: the thresholds are replaced under the station-table lock, then the stations
// are restarted. The inner scope ends before the restart because prvmLinkQualResetStations takes
// that same lock itself.
NDIS_STATUS prvmLinkQualSetSvRSThresholds(LinkQualityService* s, FlowContext* flow, const SvTlcThresholdsRecord* r) {
  NDIS_STATUS changed;
  {
    LqStationTableLock lock(s);
    if (!lock.held()) return STATUS_UNSUCCESSFUL;
    // Starts from the current thresholds so that those the record does not carry, such as the
    // retry counts and aggregation limits, keep their values.
    TlcThresholds t = s->rsMgr.thresholds;
    t.srMinFail = lowByte(r->srMinFail);
    t.srMinPass = lowByte(r->srMinPass);
    t.htSrNoDecrease = lowByte(r->htSrNoDecrease);
    t.legacySrNoDecrease = lowByte(r->legacySrNoDecrease);
    t.srForceDecrease = lowByte(r->srForceDecrease);
    t.srAllowIncrease = lowByte(r->srAllowIncrease);
    changed = rsMgrSetAlgorithmThresholds(&s->rsMgr, &t);
  }
  if (changed == kTlcChanged) {
    if (prvmLinkQualResetStations(s, kLqPeerKindAll, flow) != NDIS_STATUS_SUCCESS) BREADCRUMB();
  } else if (changed != NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
  }
  return NDIS_STATUS_SUCCESS;
}

// Reports the forced settings, the thresholds and the main peer kind's antennas and fixed rate.
// Having no associated peer is not a failure: the record is still filled, with throughput and
// first rate code left at 0.
NDIS_STATUS prvmLinkQualGetSvTlcParams(LinkQualityService* s, SvTlcParametersRecord* r) {
  UCHAR peer[6] = {};
  // Fetched before the station-table lock, since this call takes the variable-length table's
  // locker on its own.
  const bool havePeer = prvmLinkQualGetPeerAddress(s, peer) == NDIS_STATUS_SUCCESS;
  if (!havePeer) BREADCRUMB();
  LqStationTableLock lock(s);
  if (!lock.held()) return STATUS_UNSUCCESSFUL;
  const RateScalingManager& m = s->rsMgr;
  const TlcThresholds& t = m.thresholds;
  const TlcPeerSettings& main = m.peers[kLqPeerKindMain];
  r->shortGi = m.forced.controlFlags & (kPeerShortGi20 | kPeerShortGi40);
  r->validAntennas = main.validAntennas;
  // The stream bits are stored from bit 4 up and reported from bit 0; the set shifts them back.
  r->streamMask = (m.forced.streamMask & kPeer2StreamMask) >> 4;
  r->greenField = (m.forced.controlFlags & kPeerGreenField) ? 1 : 0;
  r->wide40MHz = (m.forced.controlFlags & kPeer40MHz) ? 1 : 0;
  r->retryPerRate = t.retryPerRate;
  r->retryPerHtRate = t.retryPerHtRate;
  r->htFlushStatsMs = t.htFlushStatsMs;
  // The 32-bit rate word is split over three fields: 0x12345678 gives code 0x78, middle 0x3456 and
  // high 0x12.
  r->fixedRateCode = main.fixedRate & 0xFF;
  r->fixedRateMiddle = static_cast<USHORT>(main.fixedRate >> 8);
  r->fixedRateHigh = static_cast<UCHAR>(main.fixedRate >> 24);
  r->legacyRates = m.forced.legacyRates;
  r->htRates = m.forced.htRates;
  r->htStayPass = t.htStayInColPassThresh;
  r->htStayFail = t.htStayInColFailThresh;
  r->htFlushStatsPackets = t.htFlushStatsPackets;
  r->longRetryFailures = ReadULongAcquire(&s->longRetryFailures);
  r->aggShortLim = t.aggShortLim;
  r->aggLongLim = t.aggLongLim;
  r->longAggregation = t.aggregationKind == 2 ? 1 : 0;
  r->autoAggregation = m.agg.autoAggregation;
  RtlCopyMemory(r->loadThreshold, m.agg.loadThreshold, sizeof(r->loadThreshold));
  // The record's flag has the opposite sense of the stored one, here and in the set.
  r->baNotCountedAsOne = t.noBaCountedAsOne == 0 ? 1 : 0;
  r->measuredThroughput = 0;
  r->firstRateCode = 0;
  TlcStationContext* station = nullptr;
  // The order of the tests matters: the lookup needs a peer address, and `station` may be read
  // only after the lookup succeeded.
  if (havePeer && prvmLinkQualGetTlcContextByAddr(s, peer, &station) == NDIS_STATUS_SUCCESS &&
      station->stationId != kTlcStationFree) {
    r->measuredThroughput = measuredThroughput(station);
    r->firstRateCode = station->table.rates[0] & 0xFF;
  }
  return NDIS_STATUS_SUCCESS;
}

// Stores the thresholds, peer settings and forced parameters first, then walks the stations,
// because each station's parameters are rebuilt from those stored values. A station restarts when
// its own parameters changed or when a setting common to all of them did.
NDIS_STATUS prvmLinkQualSetSvTlcParams(LinkQualityService* s, FlowContext* flow, const SvTlcParametersRecord* r) {
  // Sampled once before the lock; the stations restarted below all get this same reading.
  TlcChainRssi rssi;
  prvmLinkQualGetRxChainRssi(s, &rssi);
  {
    LqStationTableLock lock(s);
    if (!lock.held()) return STATUS_UNSUCCESSFUL;
    RateScalingManager& m = s->rsMgr;
    TlcThresholds t = m.thresholds;
    t.retryPerRate = lowByte(r->retryPerRate);
    t.retryPerHtRate = lowByte(r->retryPerHtRate);
    t.noBaCountedAsOne = r->baNotCountedAsOne == 0 ? 1 : 0;
    t.htStayInColPassThresh = static_cast<USHORT>(r->htStayPass);
    t.htStayInColFailThresh = static_cast<USHORT>(r->htStayFail);
    t.htFlushStatsMs = static_cast<USHORT>(r->htFlushStatsMs);
    t.htFlushStatsPackets = static_cast<USHORT>(r->htFlushStatsPackets);
    t.aggShortLim = static_cast<USHORT>(r->aggShortLim < kAggLimitFloor ? kAggLimitFloor : r->aggShortLim);
    t.aggLongLim = static_cast<USHORT>(r->aggLongLim < kAggLimitFloor ? kAggLimitFloor : r->aggLongLim);
    t.aggregationKind = r->longAggregation ? 2 : 1;
    // `changed` collects the reasons to restart all started stations: new thresholds here, new
    // antennas or a new fixed rate below. The automatic aggregation flag and load thresholds do
    // not set it, so changing only those restarts nothing.
    bool changed = rsMgrSetAlgorithmThresholds(&m, &t) == kTlcChanged;

    m.agg.autoAggregation = lowByte(r->autoAggregation);
    RtlCopyMemory(m.agg.loadThreshold, r->loadThreshold, sizeof(m.agg.loadThreshold));

    const auto antennas = static_cast<UCHAR>(r->validAntennas & kRateModeAntennaMask);
    // Reassembles the word that the query splits: 0x78, 0x3456 and 0x12 give 0x12345678.
    const RateNFlags fixed = lowByte(r->fixedRateCode) | static_cast<ULONG>(r->fixedRateMiddle) << 8 |
                             static_cast<ULONG>(r->fixedRateHigh) << 24;
    // Applies to each peer kind, although the query reports only the main one. Zero antennas keep
    // the present mask, while a zero rate word clears the fixed rate and its flag.
    for (TlcPeerSettings& peer : m.peers) {
      const UCHAR flag = fixed ? 1 : 0;
      if (antennas && antennas != peer.validAntennas) {
        peer.validAntennas = antennas;
        changed = true;
      }
      // Has to compare before the two assignments below, or a change would never be noticed.
      if (peer.fixedRate != fixed || peer.fixedRateFlag != flag) changed = true;
      peer.fixedRate = fixed;
      peer.fixedRateFlag = flag;
    }

    m.forced.legacyRates = static_cast<USHORT>(r->legacyRates);
    m.forced.htRates = r->htRates;
    // Packs the flags into one byte: shortGi 3 with greenField 1 and wide40MHz 1 gives 3 | 4 | 8 =
    // 15. Only bit 0 of the last two counts, so a greenField of 2 is stored as off.
    m.forced.controlFlags = static_cast<UCHAR>((r->shortGi & (kPeerShortGi20 | kPeerShortGi40)) |
                                               (r->greenField & 1) << 2 | (r->wide40MHz & 1) << 3);
    m.forced.streamMask = static_cast<UCHAR>((r->streamMask << 4) & kPeer2StreamMask);

    UCHAR broadcastId = 0;
    utilGetBCastByInterface(kLqPeerKindMain, s->head.ordTable, &broadcastId);
    forEachStation(s, [&](ULONG index, MmacStationInfo* info, TlcStationContext* station) {
      // Rate scaling has not started for such a station, so there is nothing to update or restart.
      if (station->stationId == kTlcStationFree) return;
      // Begins with the station's stored parameters, which prvmLinkQualBuildPeerControlParams
      // expects to find in `params`.
      PeerControlParams params = station->calculator.params;
      prvmLinkQualBuildPeerControlParams(s, info, &params);
      if (index == broadcastId) {
        // The main broadcast station keeps the one rate it was started with.
        const PeerControlParams& kept = station->calculator.params;
        params.legacyRates = kept.legacyRates;
        params.sisoMcs = kept.sisoMcs;
        params.mimo2Mcs = kept.mimo2Mcs;
        params.mimo3Mcs = kept.mimo3Mcs;
      }
      // Kept as a separate statement so the new parameters are stored for each station; inside the
      // condition after `changed ||` the call would be skipped. It also has to precede the
      // restart.
      const bool paramsChanged = rsMgrSetPeerControlParams(&m, &params, station) == kTlcChanged;
      if (paramsChanged || changed) rsMgrResetStation(&m, station, &rssi);
    });
  }
  // Runs after the lock scope, because it takes the station-table lock for each slot and must be
  // entered without it.
  prvmLinkQualSendPendingSlots(s, flow);
  return NDIS_STATUS_SUCCESS;
}

// Entries are packed in table order, so position n is the nth station reported and not its table
// index. `count` tells how many are filled.
NDIS_STATUS prvmLinkQualGetSvBAHistory(LinkQualityService* s, SvBaHistoryRecord* r) {
  LqStationTableLock lock(s);
  if (!lock.held()) return STATUS_UNSUCCESSFUL;
  ULONG count = 0;
  forEachStation(s, [&](ULONG, MmacStationInfo*, TlcStationContext* station) {
    // The table's indexes outnumber the answer's entries by one: a 33rd station is left out.
    if (count >= kSvBaHistoryStations) {
      BREADCRUMB();
      return;
    }
    // The eight TIDs match the second dimension of the record's `stations` array.
    for (ULONG tid = 0; tid < 8; tid++) {
      const AggTidState& t = station->tids[tid];
      r->stations[count][tid] = {t.sessionsEstablished, t.sessionsLost, t.remoteAddBaCount, t.remoteDelBaCount};
    }
    count++;
  });
  r->count = count;
  return NDIS_STATUS_SUCCESS;
}

// Rebuilds the peer's link-quality command from its present rate table into a local payload and
// copies out parts of it; nothing is sent. Both tables stay locked throughout, as the peer address
// comes from one and the station from the other.
NDIS_STATUS prvmLinkQualGetSvLinkQualCmd(LinkQualityService* s, SvLinkQualCmdRecord* r) {
  StationAndVarLenLock lock(s);
  if (!lock.held()) return STATUS_UNSUCCESSFUL;
  UCHAR peer[6] = {};
  NDIS_STATUS status = prvmLinkQualGetPeerAddressLocked(s, peer);
  if (status != NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    return status;
  }
  TlcStationContext* station = nullptr;
  status = prvmLinkQualGetTlcContextByAddr(s, peer, &station);
  if (status != NDIS_STATUS_SUCCESS) return status;
  if (station->stationId == kTlcStationFree) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  const TlcThresholds& t = s->rsMgr.thresholds;
  // Kind 1 uses the short time limit and any other kind the long one.
  const USHORT limit = t.aggregationKind == 1 ? t.aggShortLim : t.aggLongLim;
  LqCommandPayload command;
  status = tlcClientBuildLQCmd(s, &station->table, station->stationId, limit, 0, FALSE, &command);
  if (status != NDIS_STATUS_SUCCESS) return status;
  const auto* bytes = reinterpret_cast<const UCHAR*>(&command);
  r->stationId = command.stationId;
  r->zero = 0;
  // Copies by byte offset, so these two lines depend on the payload's layout: bytes 4-11, then
  // 12-19.
  RtlCopyMemory(r->command4, bytes + 4, sizeof(r->command4));
  RtlCopyMemory(r->command12, bytes + 12, sizeof(r->command12));
  for (ULONG i = 0; i < 16; i++) tlcUtilRateToText(station->table.rates[i], r->rateText[i], kSvRateTextLength);
  return NDIS_STATUS_SUCCESS;
}

// Checks the request, finds the record size of its OID, then runs the matching query or set. A
// query works on an arena copy, whereas a set reads its record straight from the caller's buffer.
// A new OID needs a case in both switches.
NDIS_STATUS mLinkQualSvSettings(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  LinkQualityService* s = lqOf(service);
  // The length is checked before the cast, so a short event is treated like a missing request.
  auto* r = event->data && event->length >= sizeof(OidEventRequest) ? static_cast<OidEventRequest*>(event->data)
                                                                      : nullptr;
  if (!r || !r->buffer || !r->bytesNeeded || !r->bytesWritten) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  const bool query = r->kind == kOidKindPrivateQuery;
  const bool set = r->kind == kOidKindPrivateSet;
  if (!query && !set) BREADCRUMB();
  ULONG size = 0;
  switch (r->oid) {
    case OID_SV_TLC_THRESHOLDS:
      size = sizeof(SvTlcThresholdsRecord);
      break;
    case OID_SV_TLC_PARAMETERS:
      size = sizeof(SvTlcParametersRecord);
      break;
    case OID_SV_OID_BA_HISTORY:
      size = sizeof(SvBaHistoryRecord);
      break;
    case OID_SV_LINK_QUAL_CMD:
      size = sizeof(SvLinkQualCmdRecord);
      break;
    default:
      BREADCRUMB();
      return STATUS_UNSUCCESSFUL;
  }
  // Tested ahead of any allocation or change; the caller learns the needed size and its buffer
  // stays untouched.
  if (r->bufferLength < size) {
    *r->bytesNeeded = size;
    return NDIS_STATUS_INVALID_LENGTH;
  }
  // A query fills a zeroed copy in the flow's arena, handed out whole (its reserved bytes
  // too) only on success: a failed query leaves the caller's buffer as it was.
  void* out = r->buffer;
  if (query) {
    out = cfAllocate(flow, size);
    if (!out) {
      BREADCRUMB();
      return NDIS_STATUS_RESOURCES;
    }
    RtlZeroMemory(out, size);
  }
  NDIS_STATUS status = NDIS_STATUS_SUCCESS;
  switch (r->oid) {
    case OID_SV_TLC_THRESHOLDS: {
      auto* record = static_cast<SvTlcThresholdsRecord*>(out);
      if (query) status = prvmLinkQualGetSvRSThresholds(s, record);
      if (set) status = prvmLinkQualSetSvRSThresholds(s, flow, record);
      break;
    }
    case OID_SV_TLC_PARAMETERS: {
      auto* record = static_cast<SvTlcParametersRecord*>(out);
      if (query) status = prvmLinkQualGetSvTlcParams(s, record);
      if (set) status = prvmLinkQualSetSvTlcParams(s, flow, record);
      break;
    }
    case OID_SV_OID_BA_HISTORY:
      if (query) status = prvmLinkQualGetSvBAHistory(s, static_cast<SvBaHistoryRecord*>(out));
      if (set) status = STATUS_UNSUCCESSFUL;
      break;
    // Only OID_SV_LINK_QUAL_CMD arrives here, since the first switch has already turned away
    // unknown OIDs. Like the block-ack history it is read-only, so a set fails.
    default:
      if (query) status = prvmLinkQualGetSvLinkQualCmd(s, static_cast<SvLinkQualCmdRecord*>(out));
      if (set) status = STATUS_UNSUCCESSFUL;
      break;
  }
  // The byte count is written for a successful set too, but only a query copies data back.
  if (status == NDIS_STATUS_SUCCESS) {
    if (query) RtlCopyMemory(r->buffer, out, size);
    *r->bytesWritten = size;
  }
  return status;
}
