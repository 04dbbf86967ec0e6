// Station rate-scaling control: the manager's set-up, stations started, updated and reset, transmit results and block-ack reports, slots sent.
#include "win_driver/framework/mib.h"
#include "win_driver/framework/trace.h"
#include "win_driver/hardware/mhiff.h"
#include "win_driver/lower_mac/aux/mutil.h"
#include "win_driver/lower_mac/core/mcnct.h"
#include "win_driver/lower_mac/core/mmac.h"
#include "win_driver/lower_mac/core/mmac_events.h"
#include "win_driver/lower_mac/core/mmac_ordinals.h"
#include "win_driver/lower_mac/core/mmac_send.h"
#include "win_driver/lower_mac/data_path/mtx.h"
#include "win_driver/lower_mac/link_quality/mlq_internal.h"

namespace {

// Registry value indices of the manager's set-up (the lower MAC's table).
enum : ULONG {
  kRegControlFlags = 96,
  kRegSpatialStreams = 97,
  kRegRetryPerRate = 98,
  kRegRetryPerHtRate = 99,
  kRegSrMinFail = 102,
  kRegSrMinPass = 103,
  kRegHtStayPass = 104,
  kRegHtStayFail = 105,
  kRegLegacyStayPass = 106,
  kRegLegacyStayFail = 107,
  kRegHtFlushPackets = 108,
  kRegLegacyFlushPackets = 109,
  kRegSupportedHtRates = 110,
  kRegSupportedRates = 111,
  kRegLegacyFlushMs = 112,
  kRegHtFlushMs = 113,
  kRegStayInColTimeOut = 114,
  kRegAggShortLim = 115,
  kRegAggLongLim = 116,
  kRegAggSetLong = 117,
  kRegAutoAggregation = 118,
  kRegLoadWindow = 119,
  kRegTidLoadBk = 120,
  kRegTidLoadBe = 121,
  kRegTidLoadVi = 122,
  kRegTidLoadVo = 123,
  kRegNoBaCountedAsOne = 124,
  kRegAddbaHisteresis = 125,
  kRegHtSrNoDecrease = 126,
  kRegLegacySrNoDecrease = 127,
  kRegSrForceDecrease = 128,
  kRegSrAllowIncrease = 129,
  kRegBlockAckTimeout = 130,
};

constexpr ULONG kBlockAckReportKind = 2;
// The microcode's block-ack report (HOST_NTF_BA_RESPONSE payload): peer at 0, station id
// at 8, TID at 9, start sequence control at 10, bitmap at 12, the queue's new SSN at 22;
// MAC types 2 and 3 may append the frames sent and acknowledged (bytes 24 and 25).
constexpr ULONG kBaReportLength = 24;
constexpr ULONG kBaReportCountsLength = 26;

constexpr UCHAR kTxStatusDelivered = 0x01;
constexpr UCHAR kTxStatusShortRetries = 0x82;
constexpr UCHAR kTxStatusLongRetries = 0x83;
constexpr USHORT kFrameTypeMask = 0x000C;
constexpr USHORT kFrameTypeManagement = 0x0000;
constexpr USHORT kFrameTypeData = 0x0008;
constexpr USHORT kFrameSubtypeMask = 0x00F0;
constexpr USHORT kFrameSubtypeProbeResponse = 0x0050;
constexpr ULONG kQosDataHeaderLength = 26;
constexpr UCHAR kTidNone = 17;
constexpr ULONG kDeviceTypePanFirst = 7;
constexpr ULONG kDeviceTypePanSecond = 8;
constexpr ULONG kRxOnCck = 0x2;
constexpr ULONG kRxOnAutoDetect = 0x4;
constexpr ULONG kAggTimeLongShort = 1600;  // µs, with MIB_AGG_TIME_LONG 4
constexpr ULONG kAggTimeLongDefault = 4000;
constexpr ULONG kAggTimeLongSelector = 4;
constexpr USHORT kJoinRateFieldA = 184;
constexpr USHORT kJoinRateFieldB = 186;
constexpr ULONG kJoinRateCck11 = 0x26E;  // rate code 110 with the CCK bit
constexpr ULONG kJoinRateOfdm54 = 3;
constexpr LONG kNoRssi = -100;

// The station table's locker, held for one scope at a time; Release ends it early.
class StationTableLock {
 public:
  explicit StationTableLock(LinkQualityService* s) : mib_(s->head.mib) {
    request_.staTable = s->head.staTable;
    held_ = imibAquireTblLock(mib_, &request_) == NDIS_STATUS_SUCCESS;
  }
  ~StationTableLock() { Release(); }
  StationTableLock(const StationTableLock&) = delete;
  StationTableLock& operator=(const StationTableLock&) = delete;
  bool held() const { return held_; }
  void Release() {
    if (held_) imibReleaseTblLock(mib_, &request_);
    held_ = false;
  }

 private:
  Mib* mib_;
  MibLockRequest request_{};
  bool held_ = false;
};

ULONG reg(LinkQualityService* s, ULONG index) { return mibRegTblGet(s->head.regIntTable, index); }
ULONG ord(LinkQualityService* s, ULONG ordinal) { return mibOrdTblGet(s->head.ordTable, ordinal); }

// The station's fields: information (field 0) and rate-scaling context (field 7); false
// when the record lacks either. Station-table lock held.
bool stationFields(LinkQualityService* s, void* record, MmacStationInfo** info, TlcStationContext** station) {
  void* first = nullptr;
  void* rate = nullptr;
  if (!record || mibStaTblGetFld(s->head.staTable, 0, record, &first) != NDIS_STATUS_SUCCESS || !first ||
      mibStaTblGetFld(s->head.staTable, kMmacStaFieldRate, record, &rate) != NDIS_STATUS_SUCCESS || !rate)
    return false;
  *info = static_cast<MmacStationInfo*>(first);
  *station = static_cast<TlcStationContext*>(rate);
  return true;
}

// The record of a station id with a started rate scaling; none otherwise. Station-table
// lock held.
TlcStationContext* stationById(LinkQualityService* s, ULONG id) {
  MibStationTable* table = s->head.staTable;
  if (!table || !table->headers || id > table->maxRecords || !((table->liveSlots >> id) & 1)) return nullptr;
  MmacStationInfo* info = nullptr;
  TlcStationContext* station = nullptr;
  if (!stationFields(s, table->headers[id].record, &info, &station) || station->stationId != id) return nullptr;
  return station;
}

// Sends the slot the handler's manager call left pending (no lock held).
void sendTakenSlot(LinkQualityService* s, FlowContext* flow, BOOLEAN taken, const LqCommandPayload& payload) {
  if (taken) mLinkQualSendLQCmd(s, flow, &payload);
}

USHORT frameControl(const UCHAR* header) { return static_cast<USHORT>(header[0] | header[1] << 8); }

// The 802.11 header of a descriptor (after its transmit command), when the descriptor's
// command area holds at least its first 24 bytes; none otherwise.
const UCHAR* descriptorHeader(const MmacFragDesc* d, ULONG* length) {
  const ULONG at = d->txCommandLength;
  const ULONG end = d->commandLength <= kFragCommandBytes ? d->commandLength : kFragCommandBytes;
  if (at + 24 > end) return nullptr;
  *length = end - at;
  return d->command + at;
}

// The transmit-complete record of an event, or none (breadcrumb) when the event is short.
const MmacTxCompleteRecord* txCompleteOf(MacEvent* event) {
  if (!event->data || event->length < sizeof(MmacTxCompleteRecord)) {
    BREADCRUMB();
    return nullptr;
  }
  return static_cast<const MmacTxCompleteRecord*>(event->data);
}

void receiverOf(const MmacTxCompleteRecord* r, UCHAR* out) {
  RtlCopyMemory(out, &r->receiverLow, 4);
  RtlCopyMemory(out + 4, &r->receiverHigh, 2);
}

// Posts MMAC_EV_HT_ADDBA for the decision's TID (no lock held).
void postAddba(FlowContext* flow, const TlcAddBaDecision& decision, const UCHAR* peer) {
  auto* request = static_cast<LqAddbaRequest*>(cfAllocate(flow, sizeof(LqAddbaRequest)));
  if (!request) {
    BREADCRUMB();
    return;
  }
  request->parameterSet = static_cast<USHORT>(kLqAddbaBufferSize64 | (decision.tid & 0xF) << 2);
  request->timeout = decision.timeout;
  RtlCopyMemory(request->peer, peer, 6);
  if (cfCreateAndPostEvent(flow, MMAC_EV_HT_ADDBA, 0, request, sizeof(*request)) != NDIS_STATUS_SUCCESS) BREADCRUMB();
}

// The station address of a station event (address, u16 lookup flags, byte peer kind); none
// (breadcrumb) when the event is short.
const UCHAR* stationEventOf(MacEvent* event, ULONG* lookup, ULONG* peerKind) {
  if (!event->data || event->length < kNewStationEventLength) {
    BREADCRUMB();
    return nullptr;
  }
  const auto* d = static_cast<const UCHAR*>(event->data);
  *lookup = static_cast<ULONG>(d[6] | d[7] << 8);
  *peerKind = d[8];
  return d;
}

}  // namespace

BOOLEAN prvmLinkQualTakePendingSlot(LinkQualityService* s, UCHAR stationId, LqCommandPayload* out) {
  if (stationId >= kLqCommandSlots || !s->slots[stationId].pending) return FALSE;
  LqCommandSlot* slot = &s->slots[stationId];
  slot->pending = 0;
  *out = slot->payload;
  return TRUE;
}

NDIS_STATUS prvmLinkQualStartStation(LinkQualityService* s, FlowContext* flow, const UCHAR* address, ULONG lookup,
                         ULONG peerKind, BOOLEAN update, UCHAR* outId) {
  TlcChainRssi rssi;
  prvmLinkQualGetRxChainRssi(s, &rssi);
  LqCommandPayload payload;
  BOOLEAN taken = FALSE;
  UCHAR id = 0;
  {
    StationTableLock lock(s);
    if (!lock.held()) return STATUS_UNSUCCESSFUL;
    void* record = nullptr;
    MmacStationInfo* info = nullptr;
    TlcStationContext* station = nullptr;
    if (mibStaTblGet(s->head.staTable, address, lookup, &record, &id) != NDIS_STATUS_SUCCESS ||
        !stationFields(s, record, &info, &station)) {
      BREADCRUMB();
      BREADCRUMB();
      return STATUS_UNSUCCESSFUL;
    }
    PeerControlParams params = update ? station->calculator.params : PeerControlParams{};
    prvmLinkQualBuildPeerControlParams(s, info, &params);
    if (!update) {
      rsMgrInitStation(&s->rsMgr, &params, static_cast<UCHAR>(peerKind), id, station);
      rsMgrResetStation(&s->rsMgr, station, &rssi);
    } else if (rsMgrSetPeerControlParams(&s->rsMgr, &params, station) == kTlcChanged) {
      rsMgrResetStation(&s->rsMgr, station, &rssi);
    }
    taken = prvmLinkQualTakePendingSlot(s, id, &payload);
  }
  sendTakenSlot(s, flow, taken, payload);
  if (outId) *outId = id;
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS prvmLinkQualInitRSMgr(LinkQualityService* s, UCHAR* outValidAntennas) {
  if (!s || !outValidAntennas) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  auto byte = [s](ULONG index) { return static_cast<UCHAR>(reg(s, index)); };
  auto word = [s](ULONG index) { return static_cast<USHORT>(reg(s, index)); };
  TlcThresholds t{};
  t.srMinFail = byte(kRegSrMinFail);
  t.srMinPass = byte(kRegSrMinPass);
  t.srForceDecrease = byte(kRegSrForceDecrease);
  t.srAllowIncrease = byte(kRegSrAllowIncrease);
  t.htSrNoDecrease = byte(kRegHtSrNoDecrease);
  t.legacySrNoDecrease = byte(kRegLegacySrNoDecrease);
  t.stayInColTimeOut = word(kRegStayInColTimeOut);
  t.legacyFlushStatsMs = word(kRegLegacyFlushMs);
  t.htFlushStatsMs = word(kRegHtFlushMs);
  t.legacyFlushStatsPackets = word(kRegLegacyFlushPackets);
  t.htFlushStatsPackets = word(kRegHtFlushPackets);
  t.legacyStayInColPassThresh = word(kRegLegacyStayPass);
  t.legacyStayInColFailThresh = word(kRegLegacyStayFail);
  t.htStayInColPassThresh = word(kRegHtStayPass);
  t.htStayInColFailThresh = word(kRegHtStayFail);
  t.retryPerRate = byte(kRegRetryPerRate);
  t.retryPerHtRate = byte(kRegRetryPerHtRate);
  t.noBaCountedAsOne = byte(kRegNoBaCountedAsOne);
  t.aggShortLim = word(kRegAggShortLim);
  t.aggLongLim = word(kRegAggLongLim);
  t.aggregationKind = reg(s, kRegAggSetLong) ? 2 : 1;

  AggMgrParams agg{};
  // Per TID by access category: TIDs 1 and 2 background, 0 and 3 best effort, 4 and 5
  // video, 6 and 7 voice.
  static constexpr ULONG kTidLoadRow[8] = {kRegTidLoadBe, kRegTidLoadBk, kRegTidLoadBk, kRegTidLoadBe,
                                           kRegTidLoadVi, kRegTidLoadVi, kRegTidLoadVo, kRegTidLoadVo};
  for (ULONG tid = 0; tid < 8; tid++) agg.loadThreshold[tid] = byte(kTidLoadRow[tid]);
  agg.blockAckTimeout = word(kRegBlockAckTimeout);
  // The hold-off is kept in 16 bits: a larger registry value holds off as long as it can.
  const ULONG holdOff = reg(s, kRegAddbaHisteresis);
  agg.holdOff = holdOff > 0xFFFF ? 0xFFFF : static_cast<USHORT>(holdOff);
  agg.autoAggregation = byte(kRegAutoAggregation);
  agg.loadWindow = word(kRegLoadWindow);
  agg.sessionLimit = s->macType == 2 || s->macType == 3 ? 10 : 7;

  TlcForcedControl forced{};
  forced.controlFlags = byte(kRegControlFlags);
  forced.streamMask = static_cast<UCHAR>((reg(s, kRegSpatialStreams) & 7) << 4);
  forced.legacyRates = word(kRegSupportedRates);
  forced.htRates = reg(s, kRegSupportedHtRates) & 0xFFFFFF;

  rsMgrInit(&s->rsMgr, s, &t, &agg);
  s->rsMgr.forced = forced;
  s->rsMgr.stats.trackBitmap = s->macType == 1 ? 1 : 0;
  s->rsMgr.stats.tableGeneration = s->macType == 1 ? 0 : 1;
  s->rsMgr.stats.lostBaPolicy = t.noBaCountedAsOne;

  UCHAR valid = static_cast<UCHAR>(ord(s, MIB_VALID_ANTENNAS) & 0xFF);
  const ULONG registryAntennas = reg(s, kLqRegValidAntenna);
  if (registryAntennas) valid = static_cast<UCHAR>(valid & registryAntennas);
  valid &= kRateModeAntennaMask;
  if (!valid) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  const ULONG flags = reg(s, kLqRegFixedRateFlags);
  const RateNFlags fixed = flags << 8 | (reg(s, kLqRegFixedRate) & 0xFF);
  mibOrdTblSet(s->head.ordTable, tlcFixedRateFlags, flags);
  for (ULONG kind = 0; kind < kTlcPeerKinds; kind++)
    s->rsMgr.peers[kind] = TlcPeerSettings{valid, fixed, static_cast<UCHAR>(fixed != 0)};
  *outValidAntennas = valid;
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS prvmLinkQualGetSupportedTxRates(LinkQualityService* s, BOOLEAN noCck, const LqRateSets* forced,
                                            const MmacStationInfo* station, LqRateSets* out) {
  if (!s || !forced || !station || !out) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  // {OFDM, CCK, OFDM, CCK}: both bytes of a kind count.
  auto ofdmOf = [](ULONG v) { return static_cast<UCHAR>((v | v >> 16) & 0xFF); };
  auto cckOf = [](ULONG v) { return static_cast<UCHAR>((v >> 8 | v >> 24) & 0xFF); };
  const ULONG adapter = ord(s, MIB_SUPPORTED_RATES);
  out->ofdm = static_cast<UCHAR>(forced->ofdm & ofdmOf(station->legacyRates) & ofdmOf(adapter));
  out->cck = static_cast<UCHAR>(forced->cck & cckOf(station->legacyRates) & cckOf(adapter));
  out->ht = forced->ht & station->htMcs & ord(s, MIB_HT_SUPPORTED) & 0xFFFFFF;
  if (noCck) out->cck = 0;
  if (!out->ofdm && !out->cck) {
    BREADCRUMB();
    out->ofdm = ofdmOf(station->legacyRates);
    out->cck = noCck ? 0 : cckOf(station->legacyRates);
  }
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS prvmLinkQualBuildPeerControlParams(LinkQualityService* s, const MmacStationInfo* info,
                                               PeerControlParams* params) {
  if (!s || !info || !params) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  const TlcForcedControl& forced = s->rsMgr.forced;
  const UCHAR control = forced.controlFlags;
  const bool ht = ord(s, MIB_HT_MODE) == 1 && info->htFlag != 0;
  params->flags2 = static_cast<UCHAR>(params->flags2 & ~kPeer2StreamMask);
  BOOLEAN noCck = FALSE;
  if (ht) {
    UCHAR flags = static_cast<UCHAR>(params->flags & ~(kPeerShortGi20 | kPeerShortGi40 | kPeerGreenField | kPeer40MHz));
    if ((info->shortGi & 1) && (control & kPeerShortGi20)) flags |= kPeerShortGi20;
    if ((info->shortGi & 2) && (control & kPeerShortGi40)) flags |= kPeerShortGi40;
    if (info->greenfield && !info->nonGreenfieldPresent && (control & kPeerGreenField)) flags |= kPeerGreenField;
    if (info->txWidth == 1 && (control & kPeer40MHz)) flags |= kPeer40MHz;
    params->flags = flags;
    UCHAR streams = forced.streamMask & kPeer2StreamMask;
    if (info->ownSmPowerSave == 0) streams = static_cast<UCHAR>(streams & ~(kPeer2Mimo2 | kPeer2Mimo3));
    params->flags2 = static_cast<UCHAR>(params->flags2 | streams);
    noCck = s->macType == 1 && (flags & kPeer40MHz) ? TRUE : FALSE;
  }
  params->flags = static_cast<UCHAR>((params->flags & ~kPeerControlBit4) | (control & kPeerControlBit4));
  const LqRateSets wanted{static_cast<UCHAR>(forced.legacyRates & 0xFF), static_cast<UCHAR>(forced.legacyRates >> 8),
                          forced.htRates};
  LqRateSets sets{};
  prvmLinkQualGetSupportedTxRates(s, noCck, &wanted, info, &sets);
  params->legacyRates = static_cast<USHORT>(sets.ofdm | sets.cck << 8);
  if (ht) {
    params->sisoMcs = static_cast<UCHAR>(sets.ht);
    params->mimo2Mcs = static_cast<UCHAR>(sets.ht >> 8);
    params->mimo3Mcs = static_cast<UCHAR>(sets.ht >> 16);
    if (!params->sisoMcs) params->flags2 = static_cast<UCHAR>(params->flags2 & ~kPeer2Siso);
    if (!params->mimo2Mcs) params->flags2 = static_cast<UCHAR>(params->flags2 & ~kPeer2Mimo2);
    if (!params->mimo3Mcs) params->flags2 = static_cast<UCHAR>(params->flags2 & ~kPeer2Mimo3);
  } else {
    params->sisoMcs = params->mimo2Mcs = params->mimo3Mcs = 0;
  }
  return NDIS_STATUS_SUCCESS;
}

void prvmLinkQualGetRxChainRssi(LinkQualityService* s, TlcChainRssi* out) {
  // The receive service keeps each chain's level of the last frame as -dBm (0 for a chain
  // that did not receive) in MIB_LAST_RX_CHAIN_SIGNAL_A-C; MIB_LAST_RX_RATE and its two
  // neighbours hold the chains' raw readings.
  auto chain = [s](ULONG ordinal) {
    const LONG v = static_cast<LONG>(ord(s, ordinal));
    return v > 0 ? -v : kNoRssi;
  };
  out->a = chain(MIB_LAST_RX_CHAIN_SIGNAL_A);
  out->b = chain(MIB_LAST_RX_CHAIN_SIGNAL_B);
  out->c = chain(MIB_LAST_RX_CHAIN_SIGNAL_C);
  const LONG link = static_cast<LONG>(ord(s, MIB_LINK_RSSI));
  out->link = link ? link : kNoRssi;
}

NDIS_STATUS mLinkQualSendLQCmd(LinkQualityService* s, FlowContext* flow, const LqCommandPayload* payload) {
  if (!s || !payload) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  RxOnParams rxOn;
  const bool haveRxOn =
      mibOrdVarLenTblGetLocked(s->head.mib, MIB_VL_RXON_SENT, sizeof(rxOn), &rxOn) == NDIS_STATUS_SUCCESS;
  HostCommand command{};
  command.commandId = LinkQualityCommand;
  command.length = 0;
  command.payload = const_cast<LqCommandPayload*>(payload);
  command.flowContext = flow;
  const NDIS_STATUS status = mmacAlSendCommandEx(s->head.fp, &command, haveRxOn ? &rxOn : nullptr, nullptr, nullptr);
  if (status != NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    BREADCRUMB();
  }
  return status;
}

NDIS_STATUS prvmLinkQualInitBroadcastStation(LinkQualityService* s, FlowContext* flow, ULONG peerKind,
                                             ULONG bandKind) {
  TlcChainRssi rssi;
  prvmLinkQualGetRxChainRssi(s, &rssi);
  LqCommandPayload payload;
  BOOLEAN taken = FALSE;
  {
    StationTableLock lock(s);
    if (!lock.held()) return STATUS_UNSUCCESSFUL;
    UCHAR id = 0;
    utilGetBCastByInterface(peerKind, s->head.ordTable, &id);
    MmacStationInfo* info = nullptr;
    TlcStationContext* station = nullptr;
    if (!stationFields(s, mibStaTblGetByIdx(s->head.staTable, id), &info, &station)) {
      BREADCRUMB();
      return STATUS_UNSUCCESSFUL;
    }
    PeerControlParams params{};
    prvmLinkQualBuildPeerControlParams(s, info, &params);
    params.legacyRates = bandKind == 1 ? 0x0001 : 0x0100;
    params.sisoMcs = params.mimo2Mcs = params.mimo3Mcs = 0;
    params.flags2 = static_cast<UCHAR>((params.flags2 & ~kPeer2RunMask) | (mhiffGetQJDModeEnabled() ? 2 : 1));
    rsMgrInitStation(&s->rsMgr, &params, static_cast<UCHAR>(peerKind), id, station);
    rsMgrResetStation(&s->rsMgr, station, &rssi);
    taken = prvmLinkQualTakePendingSlot(s, id, &payload);
  }
  sendTakenSlot(s, flow, taken, payload);
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS prvmLinkQualResetStations(LinkQualityService* s, ULONG peerKind, FlowContext* flow) {
  if (!s) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  TlcChainRssi rssi;
  prvmLinkQualGetRxChainRssi(s, &rssi);
  {
    StationTableLock lock(s);
    if (!lock.held()) return STATUS_UNSUCCESSFUL;
    MibStationTable* table = s->head.staTable;
    for (ULONG64 live = table ? table->liveSlots : 0; live; live &= live - 1) {
      const ULONG index = static_cast<ULONG>(__builtin_ctzll(live));
      if (index > table->maxRecords) break;
      const MibStationEntryHeader& header = table->headers[index];
      if (peerKind != kLqPeerKindAll && header.type != peerKind) continue;
      MmacStationInfo* info = nullptr;
      TlcStationContext* station = nullptr;
      if (stationFields(s, header.record, &info, &station) && station->stationId != kTlcStationFree)
        rsMgrResetStation(&s->rsMgr, station, &rssi);
    }
  }
  // The slots go out one by one, each taken under the lock so that a handler on another
  // processor never sends the same one.
  for (UCHAR id = 0; id < kLqCommandSlots; id++) {
    LqCommandPayload payload;
    BOOLEAN taken = FALSE;
    {
      StationTableLock lock(s);
      taken = prvmLinkQualTakePendingSlot(s, id, &payload);
    }
    sendTakenSlot(s, flow, taken, payload);
  }
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS mLinkQualNewStationAdded(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  LinkQualityService* s = lqOf(service);
  ULONG lookup = 0;
  ULONG peerKind = 0;
  const UCHAR* address = stationEventOf(event, &lookup, &peerKind);
  if (!address) return WDRV_STATUS_BAD_ARGUMENT;
  UCHAR id = 0;
  const NDIS_STATUS status = prvmLinkQualStartStation(s, flow, address, lookup, peerKind, FALSE, &id);
  if (status != NDIS_STATUS_SUCCESS) return status;
  auto* data = static_cast<UCHAR*>(cfAllocate(flow, 1));
  if (!data) {
    BREADCRUMB();
    return NDIS_STATUS_SUCCESS;
  }
  *data = id;
  if (cfCreateAndPostEvent(flow, MMAC_EV_PAN_LQ_COMMAND_SENT, 0, data, 1) != NDIS_STATUS_SUCCESS) BREADCRUMB();
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS mLinkQualStationUpdated(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  ULONG lookup = 0;
  ULONG peerKind = 0;
  const UCHAR* address = stationEventOf(event, &lookup, &peerKind);
  if (!address) return WDRV_STATUS_BAD_ARGUMENT;
  return prvmLinkQualStartStation(lqOf(service), flow, address, lookup, peerKind, TRUE, nullptr);
}

NDIS_STATUS mLinkQualEvTxComplete(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  LinkQualityService* s = lqOf(service);
  const MmacTxCompleteRecord* r = txCompleteOf(event);
  if (!r) return WDRV_STATUS_BAD_ARGUMENT;
  if (r->status == NDIS_STATUS_REQUEST_ABORTED || !r->result) return NDIS_STATUS_SUCCESS;
  const MmacFragDesc* d = r->descriptor;
  if (!d || !d->packet) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  if (!(d->params.txFlags & kTxFlagAck)) return NDIS_STATUS_SUCCESS;
  InterlockedIncrement(reinterpret_cast<volatile LONG*>(&s->txCompletions));
  ULONG headerLength = 0;
  const UCHAR* header = descriptorHeader(d, &headerLength);
  if (!header) {
    BREADCRUMB();
    return NDIS_STATUS_SUCCESS;
  }
  const USHORT fc = frameControl(header);
  if ((fc & kFrameTypeMask) == kFrameTypeManagement && (fc & kFrameSubtypeMask) == kFrameSubtypeProbeResponse)
    return NDIS_STATUS_SUCCESS;
  const TxResult* result = r->result;
  TlcTxComplete report{};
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
  report.attempts = static_cast<UCHAR>(failures < 0xFF ? failures + 1 : 0xFF);
  report.frameCount = 1;
  report.rate = txResultRateWord(result) & kRnfReportMask;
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
    StationTableLock lock(s);
    if (!lock.held()) return STATUS_UNSUCCESSFUL;
    void* record = nullptr;
    MmacStationInfo* info = nullptr;
    TlcStationContext* station = nullptr;
    if (mibStaTblGetExact(s->head.staTable, receiver, d->port, &record) != NDIS_STATUS_SUCCESS ||
        !stationFields(s, record, &info, &station)) {
      BREADCRUMB();
      BREADCRUMB();
      return STATUS_UNSUCCESSFUL;
    }
    report.tid = d->macHeaderLength == kQosDataHeaderLength
                     ? static_cast<UCHAR>(mTxUtilGetTidFromHeader(const_cast<UCHAR*>(header), headerLength, d->port))
                     : kTidNone;
    if (unicastData) rsMgrSingleTxComplete(&s->rsMgr, &report, station, &decision);
    const ULONG start =
        report.lqIndex < kTlcLqIndexNone ? report.lqIndex : tlcUtilGetIndexForTxRate(&station->table, report.rate);
    airTime = prvmLinkQualCalcTxAirTime(&station->table, start, report.attempts, d->nominalLength);
    taken = prvmLinkQualTakePendingSlot(s, station->stationId, &payload);
  }
  sendTakenSlot(s, flow, taken, payload);
  if (decision.request == 1)
    postAddba(flow, decision, receiver);
  else if (decision.request != 0)
    BREADCRUMB();
  ULONG channelTime = 0;
  if (mTxRxStatTxComplete(&s->txRxStats, flow, result, airTime, &s->airTime, r, &channelTime) != NDIS_STATUS_SUCCESS)
    BREADCRUMB();
  mSmartSnifferUpdate(s, flow, r, channelTime);
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS mLinkQualEvAggregatedTxResponse(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  LinkQualityService* s = lqOf(service);
  const MmacTxCompleteRecord* r = txCompleteOf(event);
  if (!r) return WDRV_STATUS_BAD_ARGUMENT;
  if (r->status == NDIS_STATUS_REQUEST_ABORTED || !r->result) return NDIS_STATUS_SUCCESS;
  const TxResult* result = r->result;
  if (result->frameCount == 1) return mLinkQualEvTxComplete(service, flow, event);
  const MmacFragDesc* d = r->descriptor;
  if (!d || !d->packet) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  ULONG headerLength = 0;
  const UCHAR* header = descriptorHeader(d, &headerLength);
  if (!header) {
    BREADCRUMB();
    return NDIS_STATUS_SUCCESS;
  }
  ULONG channelTime = 0;
  ULONG backoff = 0;
  NDIS_STATUS status = mTxRxStatUpdateTxDuration(&s->txRxStats, flow, result, &s->airTime, r, &channelTime, &backoff);
  if (status != NDIS_STATUS_SUCCESS) return status;
  InterlockedIncrement(reinterpret_cast<volatile LONG*>(&s->txCompletions));
  TlcAggTxResponse report{};
  report.tid = r->tid;
  report.aggregateId = d->aggregateTag;
  report.firstSeqCtl = static_cast<USHORT>(txResultAggregateStart(result) << 4);
  report.seqCtl = static_cast<USHORT>(header[22] | header[23] << 8);
  report.rateTag = s->macType == 1 ? 0 : txResultTableGeneration(result);
  report.rate = txResultRateWord(result) & kRnfReportMask;
  if (!(report.rate & kRnfHt)) BREADCRUMB();
  report.lqIndex = kTlcLqIndexNone;
  report.status = static_cast<USHORT>(result->firstStatus & 0xFFFF);
  UCHAR receiver[6];
  receiverOf(r, receiver);
  LqCommandPayload payload;
  BOOLEAN taken = FALSE;
  {
    StationTableLock lock(s);
    if (!lock.held()) return STATUS_UNSUCCESSFUL;
    void* record = nullptr;
    MmacStationInfo* info = nullptr;
    TlcStationContext* station = nullptr;
    if (mibStaTblGetExact(s->head.staTable, receiver, d->port, &record) != NDIS_STATUS_SUCCESS ||
        !stationFields(s, record, &info, &station)) {
      BREADCRUMB();
      return STATUS_UNSUCCESSFUL;
    }
    TlcAddBaDecision decision{};
    rsMgrAggregatedTxComplete(&s->rsMgr, &report, station, &decision);
    // An aggregate never starts a block-ack session of its own.
    if (decision.request != 0) {
      BREADCRUMB();
      BREADCRUMB();
    }
    taken = prvmLinkQualTakePendingSlot(s, station->stationId, &payload);
  }
  sendTakenSlot(s, flow, taken, payload);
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
  report.startSeqCtl = static_cast<USHORT>(p[10] | p[11] << 8);
  for (ULONG i = 0; i < 8; i++) report.bitmap |= static_cast<ULONG64>(p[12 + i]) << (8 * i);
  if (s->macType != 1 && record.bodyLength >= kBaReportCountsLength) {
    report.framesSent = p[24];
    report.framesAcked = p[25];
  }
  LqCommandPayload payload;
  BOOLEAN taken = FALSE;
  {
    StationTableLock lock(s);
    if (!lock.held()) return STATUS_UNSUCCESSFUL;
    TlcStationContext* station = stationById(s, id);
    if (!station) {
      BREADCRUMB();
      return STATUS_UNSUCCESSFUL;
    }
    rsMgrBackResponse(&s->rsMgr, &report, station);
    taken = prvmLinkQualTakePendingSlot(s, id, &payload);
  }
  sendTakenSlot(s, flow, taken, payload);
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS mLinkQualEvStartJoinReq(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  if (!event->data || event->length < sizeof(OidEventRequest)) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  const auto* request = static_cast<const OidEventRequest*>(event->data);
  if (!request->buffer || request->bufferLength < kJoinRequestLength) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  const auto* join = static_cast<const UCHAR*>(request->buffer);
  const USHORT a = static_cast<USHORT>(join[kJoinRateFieldA] | join[kJoinRateFieldA + 1] << 8);
  const USHORT b = static_cast<USHORT>(join[kJoinRateFieldB] | join[kJoinRateFieldB + 1] << 8);
  mibOrdTblSet(service->ordTable, MIB_LINK_TX_RATE, a == 0 && b == 0 ? kJoinRateCck11 : kJoinRateOfdm54);
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS mLinkQualEvRxOnCommandSent(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  LinkQualityService* s = lqOf(service);
  // The event carries the RXON sent; without it, the main context's stored copy.
  RxOnParams rxOn;
  if (event->data && event->length >= sizeof(RxOnParams)) {
    RtlCopyMemory(&rxOn, event->data, sizeof(rxOn));
  } else if (mibOrdVarLenTblGetLocked(service->mib, MIB_VL_RXON_SENT, sizeof(rxOn), &rxOn) != NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    return NDIS_STATUS_SUCCESS;
  }
  const ULONG peerKind =
      rxOn.deviceType == kDeviceTypePanFirst || rxOn.deviceType == kDeviceTypePanSecond ? kLqPeerKindPan : kLqPeerKindMain;
  bool aggTimeChanged = false;
  if (rxOn.flags & kRxOnFlagWidthMask) {
    const ULONG limit = ord(s, MIB_AGG_TIME_LONG) == kAggTimeLongSelector ? kAggTimeLongShort : kAggTimeLongDefault;
    aggTimeChanged = s->rsMgr.thresholds.aggLongLim != limit;
    rsMgrSetAggTimeLong(&s->rsMgr, static_cast<USHORT>(limit));
  }
  if (!(rxOn.filterFlags & kRxOnFilterAssociated)) {
    const ULONG band = rxOn.flags & (kRxOnCck | kRxOnAutoDetect) ? 2 : 1;
    if (prvmLinkQualInitBroadcastStation(s, flow, peerKind, band) != NDIS_STATUS_SUCCESS) BREADCRUMB();
    WriteULongRelease(&s->txCompletions, 0);
  }
  if (aggTimeChanged && peerKind == kLqPeerKindMain) return prvmLinkQualResetStations(s, kLqPeerKindMain, flow);
  return NDIS_STATUS_SUCCESS;
}
