// Station rate-scaling control: the manager's set-up, station parameters, stations started, updated and reset, slots sent, join and RXON.
#include "win_driver/framework/mib.h"
#include "win_driver/framework/trace.h"
#include "win_driver/hardware/mhiff.h"
#include "win_driver/lower_mac/aux/mutil.h"
#include "win_driver/lower_mac/core/mcnct.h"
#include "win_driver/lower_mac/core/mmac.h"
#include "win_driver/lower_mac/core/mmac_events.h"
#include "win_driver/lower_mac/core/mmac_ordinals.h"
#include "win_driver/lower_mac/core/mmac_send.h"
#include "win_driver/lower_mac/link_quality/mlq_internal.h"

namespace {

// Registry value indices of the manager's set-up (the lower MAC's table).
enum : ULONG {
  kRegAggThresholdFrameLimit = 92,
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

// An RXON with either of these device types counts for the PAN peer kind; any other type counts
// for the main one.
constexpr ULONG kDeviceTypePanFirst = 7;
constexpr ULONG kDeviceTypePanSecond = 8;
// Either of these two RXON flag bits makes the broadcast station start on its CCK rate instead of
// its OFDM rate.
constexpr ULONG kRxOnCck = 0x2;
constexpr ULONG kRxOnAutoDetect = 0x4;
constexpr ULONG kAggTimeLongShort = 1600;  // µs, with MIB_AGG_TIME_LONG 4
constexpr ULONG kAggTimeLongDefault = 4000;
constexpr ULONG kAggTimeLongSelector = 4;
// Both are byte offsets into the join request's buffer, where each field is read as a
// little-endian 16-bit value.
constexpr USHORT kJoinRateFieldA = 184;
constexpr USHORT kJoinRateFieldB = 186;
constexpr ULONG kJoinRateCck11 = 0x26E;  // rate code 110 with the CCK bit
constexpr ULONG kJoinRateOfdm54 = 3;
// Stands in for a chain or link level that is not known, since a stored 0 means that nothing was
// measured.
constexpr LONG kNoRssi = -100;

ULONG reg(LinkQualityService* s, ULONG index) { return mibRegTblGet(s->head.regIntTable, index); }
ULONG ord(LinkQualityService* s, ULONG ordinal) { return mibOrdTblGet(s->head.ordTable, ordinal); }

// The station address of a station event (address, u16 lookup flags, byte peer kind); none
// (breadcrumb) when the event is short.
const UCHAR* stationEventOf(MacEvent* event, ULONG* lookup, ULONG* peerKind) {
  // The length is checked before a byte is read, and the outputs stay untouched when the event is
  // refused.
  if (!event->data || event->length < kNewStationEventLength) {
    BREADCRUMB();
    return nullptr;
  }
  // The address is at the front, so the returned pointer serves as the address itself. It points
  // into the event's data and holds only as long as that data does. The lookup flags are
  // little-endian: bytes 0x34, 0x12 give 0x1234.
  const auto* d = static_cast<const UCHAR*>(event->data);
  *lookup = static_cast<ULONG>(d[6] | d[7] << 8);
  *peerKind = d[8];
  return d;
}

}  // namespace

// Finds the two parts of a station record that rate scaling needs: field 0 with the station's
// capabilities and the rate field with its scaling context. A null record is accepted and gives
// false, so the result of a table lookup can be passed in unchecked. The outputs are written only
// when both fields are found. They point into the table's record, so callers hold the
// station-table lock for as long as they use them.
bool prvmLinkQualStationFields(LinkQualityService* s, void* record, MmacStationInfo** info, TlcStationContext** station) {
  void* first = nullptr;
  void* rate = nullptr;
  if (!record || mibStaTblGetFld(s->head.staTable, 0, record, &first) != NDIS_STATUS_SUCCESS || !first ||
      mibStaTblGetFld(s->head.staTable, kMmacStaFieldRate, record, &rate) != NDIS_STATUS_SUCCESS || !rate)
    return false;
  *info = static_cast<MmacStationInfo*>(first);
  *station = static_cast<TlcStationContext*>(rate);
  return true;
}

// Hands over a station's waiting command at most once: the payload is copied out and the pending
// mark cleared in one step, which is why the caller must hold the station-table lock. An id beyond
// the slots, or a slot with nothing pending, gives FALSE and leaves `out` unwritten.
BOOLEAN prvmLinkQualTakePendingSlot(LinkQualityService* s, UCHAR stationId, LqCommandPayload* out) {
  if (stationId >= kLqCommandSlots || !s->slots[stationId].pending) return FALSE;
  LqCommandSlot* slot = &s->slots[stationId];
  slot->pending = 0;
  *out = slot->payload;
  return TRUE;
}

// Common path of a station added and a station updated. Under the station-table lock it looks up
// the record, builds the control parameters, starts or updates the station's calculator and takes
// the pending command into a local copy. The command is sent only after the lock is released.
// `outId` may be null and is written only on success.
NDIS_STATUS prvmLinkQualStartStation(LinkQualityService* s, FlowContext* flow, const UCHAR* address, ULONG lookup,
                         ULONG peerKind, BOOLEAN update, UCHAR* outId) {
  TlcChainRssi rssi;
  prvmLinkQualGetRxChainRssi(s, &rssi);
  LqCommandPayload payload;
  BOOLEAN taken = FALSE;
  UCHAR id = 0;
  {
    LqStationTableLock lock(s);
    if (!lock.held()) return STATUS_UNSUCCESSFUL;
    void* record = nullptr;
    MmacStationInfo* info = nullptr;
    TlcStationContext* station = nullptr;
    // The lookup also yields the station id, which picks the command slot further down.
    if (mibStaTblGet(s->head.staTable, address, lookup, &record, &id) != NDIS_STATUS_SUCCESS ||
        !prvmLinkQualStationFields(s, record, &info, &station)) {
      BREADCRUMB();
      BREADCRUMB();
      return STATUS_UNSUCCESSFUL;
    }
    // The builder changes only some bits of the flags, so an update begins from the station's
    // present parameters to keep the others, while a new station begins from zeros.
    PeerControlParams params = update ? station->calculator.params : PeerControlParams{};
    prvmLinkQualBuildPeerControlParams(s, info, &params);
    if (!update) {
      rsMgrInitStation(&s->rsMgr, &params, static_cast<UCHAR>(peerKind), id, station);
      rsMgrResetStation(&s->rsMgr, station, &rssi);
    } else if (rsMgrSetPeerControlParams(&s->rsMgr, &params, station) == kTlcChanged) {
      // An update resets the station only when its parameters really changed; an identical update
      // passes without a reset.
      rsMgrResetStation(&s->rsMgr, station, &rssi);
    }
    taken = prvmLinkQualTakePendingSlot(s, id, &payload);
  }
  // The send status is not passed on: once the calculator is set up, the start counts as
  // successful even if the command fails.
  if (taken) mLinkQualSendLQCmd(s, flow, &payload);
  if (outId) *outId = id;
  return NDIS_STATUS_SUCCESS;
}

// Fills the manager from the registry in stages: thresholds and aggregation parameters first, then
// the limits forced on every station, and last the antennas and fixed rate of each peer kind. If
// no usable antenna remains it fails before the peer settings and `outValidAntennas` are written.
NDIS_STATUS prvmLinkQualInitRSMgr(LinkQualityService* s, UCHAR* outValidAntennas) {
  if (!s || !outValidAntennas) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  // These keep only the low 8 or 16 bits of a registry value, with no range check: 300 read
  // through `byte` becomes 44.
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
  // Without the cap, a plain cast would turn 70000 into 4464, a much shorter hold-off than the one
  // asked for.
  agg.holdOff = holdOff > 0xFFFF ? 0xFFFF : static_cast<USHORT>(holdOff);
  agg.autoAggregation = byte(kRegAutoAggregation);
  agg.loadWindow = word(kRegLoadWindow);
  agg.sessionLimit = s->macType == 2 || s->macType == 3 ? 10 : 7;

  TlcForcedControl forced{};
  forced.controlFlags = byte(kRegControlFlags);
  // The three stream bits move up to bits 4-6, the place they have in the peer parameters'
  // `flags2`: a registry value of 3 becomes 0x30.
  forced.streamMask = static_cast<UCHAR>((reg(s, kRegSpatialStreams) & 7) << 4);
  forced.legacyRates = word(kRegSupportedRates);
  // 24 bits hold three sets of eight MCS rates, for one, two and three streams from the low byte
  // up.
  forced.htRates = reg(s, kRegSupportedHtRates) & 0xFFFFFF;

  rsMgrInit(&s->rsMgr, s, &t, &agg);
  // The forced limits, the frame limit and the statistics settings are not arguments of
  // `rsMgrInit`, so they are written into the manager directly after it.
  s->rsMgr.forced = forced;
  // Read once here for every command; a value set past the row's range is capped.
  const ULONG frameLimit = reg(s, kRegAggThresholdFrameLimit);
  s->rsMgr.aggFrameLimit = frameLimit > kTlcMaxAggFrameLimit ? kTlcMaxAggFrameLimit : static_cast<UCHAR>(frameLimit);
  s->rsMgr.stats.trackBitmap = s->macType == 1 ? 1 : 0;
  s->rsMgr.stats.tableGeneration = s->macType == 1 ? 0 : 1;
  s->rsMgr.stats.lostBaPolicy = t.noBaCountedAsOne;

  UCHAR valid = static_cast<UCHAR>(ord(s, MIB_VALID_ANTENNAS) & 0xFF);
  const ULONG registryAntennas = reg(s, kLqRegValidAntenna);
  // The registry can only narrow the adapter's antennas, never add one: antennas 0b110 with a
  // registry value of 0b011 leave 0b010. A registry value of 0 means no restriction.
  if (registryAntennas) valid = static_cast<UCHAR>(valid & registryAntennas);
  valid &= kRateModeAntennaMask;
  if (!valid) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  const ULONG flags = reg(s, kLqRegFixedRateFlags);
  // The flags sit above the rate code in one word: flags 0x02 and rate 0x0A give 0x20A. A word of
  // 0 means that no fixed rate is set, which is what the last member of the peer settings below
  // records.
  const RateNFlags fixed = flags << 8 | (reg(s, kLqRegFixedRate) & 0xFF);
  mibOrdTblSet(s->head.ordTable, tlcFixedRateFlags, flags);
  for (ULONG kind = 0; kind < kTlcPeerKinds; kind++)
    s->rsMgr.peers[kind] = TlcPeerSettings{valid, fixed, static_cast<UCHAR>(fixed != 0)};
  *outValidAntennas = valid;
  return NDIS_STATUS_SUCCESS;
}

// Keeps the rates that the forced set, the station and the adapter all have, for OFDM, CCK and HT
// separately. If no legacy rate survives, it falls back to the station's own legacy rates; the HT
// set has no such fallback and may come out empty.
NDIS_STATUS prvmLinkQualGetSupportedTxRates(LinkQualityService* s, BOOLEAN noCck, const LqRateSets* forced,
                                            const MmacStationInfo* station, LqRateSets* out) {
  if (!s || !forced || !station || !out) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  // {OFDM, CCK, OFDM, CCK}: both bytes of a kind count.
  auto ofdmOf = [](ULONG v) { return static_cast<UCHAR>((v | v >> 16) & 0xFF); };
  // For a value of 0x08F00115 the OFDM rates are 0x15 | 0xF0 = 0xF5 and the CCK rates are 0x01 |
  // 0x08 = 0x09.
  auto cckOf = [](ULONG v) { return static_cast<UCHAR>((v >> 8 | v >> 24) & 0xFF); };
  const ULONG adapter = ord(s, MIB_SUPPORTED_RATES);
  out->ofdm = static_cast<UCHAR>(forced->ofdm & ofdmOf(station->legacyRates) & ofdmOf(adapter));
  out->cck = static_cast<UCHAR>(forced->cck & cckOf(station->legacyRates) & cckOf(adapter));
  out->ht = forced->ht & station->htMcs & ord(s, MIB_HT_SUPPORTED) & 0xFFFFFF;
  // CCK is dropped before the test for an empty set, so a station left with CCK rates alone also
  // goes through the fallback.
  if (noCck) out->cck = 0;
  if (!out->ofdm && !out->cck) {
    BREADCRUMB();
    // The fallback ignores the forced and adapter sets but still honours `noCck`. A station that
    // offers only CCK therefore ends with no legacy rate when CCK is ruled out, and the call still
    // succeeds.
    out->ofdm = ofdmOf(station->legacyRates);
    out->cck = noCck ? 0 : cckOf(station->legacyRates);
  }
  return NDIS_STATUS_SUCCESS;
}

// Turns a station's capabilities and the manager's forced limits into calculator parameters,
// changing `params` in place. A feature is switched on only if both sides permit it. HT needs the
// adapter in HT mode as well as an HT station; otherwise all three MCS sets end up zero. It fails
// only on a null argument.
NDIS_STATUS prvmLinkQualBuildPeerControlParams(LinkQualityService* s, const MmacStationInfo* info,
                                               PeerControlParams* params) {
  if (!s || !info || !params) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  const TlcForcedControl& forced = s->rsMgr.forced;
  const UCHAR control = forced.controlFlags;
  const bool ht = ord(s, MIB_HT_MODE) == 1 && info->htFlag != 0;
  // Stream bits are cleared for every station, so one that is no longer HT does not keep those of
  // an earlier call.
  params->flags2 = static_cast<UCHAR>(params->flags2 & ~kPeer2StreamMask);
  BOOLEAN noCck = FALSE;
  if (ht) {
    // The four HT feature bits are cleared first so that an update can also withdraw a feature the
    // station had before.
    UCHAR flags = static_cast<UCHAR>(params->flags & ~(kPeerShortGi20 | kPeerShortGi40 | kPeerGreenField | kPeer40MHz));
    if ((info->shortGi & 1) && (control & kPeerShortGi20)) flags |= kPeerShortGi20;
    if ((info->shortGi & 2) && (control & kPeerShortGi40)) flags |= kPeerShortGi40;
    // Greenfield has a further condition: it stays off while a station without it is present.
    if (info->greenfield && !info->nonGreenfieldPresent && (control & kPeerGreenField)) flags |= kPeerGreenField;
    if (info->txWidth == 1 && (control & kPeer40MHz)) flags |= kPeer40MHz;
    params->flags = flags;
    UCHAR streams = forced.streamMask & kPeer2StreamMask;
    // With a power-save value of 0 the multi-stream bits go, leaving at most the single-stream
    // one.
    if (info->ownSmPowerSave == 0) streams = static_cast<UCHAR>(streams & ~(kPeer2Mimo2 | kPeer2Mimo3));
    params->flags2 = static_cast<UCHAR>(params->flags2 | streams);
    // On this MAC type a 40 MHz station gets no CCK rates.
    noCck = s->macType == 1 && (flags & kPeer40MHz) ? TRUE : FALSE;
  }
  // This bit follows the forced control flags alone, for HT and legacy stations alike.
  params->flags = static_cast<UCHAR>((params->flags & ~kPeerControlBit4) | (control & kPeerControlBit4));
  // The forced legacy word has OFDM in its low byte and CCK in its high byte, so 0x0FFF gives OFDM
  // 0xFF and CCK 0x0F. The result is packed back the same way.
  const LqRateSets wanted{static_cast<UCHAR>(forced.legacyRates & 0xFF), static_cast<UCHAR>(forced.legacyRates >> 8),
                          forced.htRates};
  LqRateSets sets{};
  prvmLinkQualGetSupportedTxRates(s, noCck, &wanted, info, &sets);
  params->legacyRates = static_cast<USHORT>(sets.ofdm | sets.cck << 8);
  if (ht) {
    // An HT set of 0x00FF0F gives single-stream 0x0F, two-stream 0xFF and three-stream 0, and the
    // last then loses its stream bit below, so a stream mode is never offered without a rate to
    // use.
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
    // A stored 65 becomes -65 dBm; 0, or a value that is negative when signed, becomes -100.
    const LONG v = static_cast<LONG>(ord(s, ordinal));
    return v > 0 ? -v : kNoRssi;
  };
  out->a = chain(MIB_LAST_RX_CHAIN_SIGNAL_A);
  out->b = chain(MIB_LAST_RX_CHAIN_SIGNAL_B);
  out->c = chain(MIB_LAST_RX_CHAIN_SIGNAL_C);
  // Unlike the chain levels this one is already signed, so it is used as it stands: 0xFFFFFFC4 is
  // -60. Only 0 is replaced.
  const LONG link = static_cast<LONG>(ord(s, MIB_LINK_RSSI));
  out->link = link ? link : kNoRssi;
}

// Sends one station's rate command to the firmware together with the last main RXON, if one is
// stored. Its callers pass a local copy of the slot and have released the station-table lock by
// then.
NDIS_STATUS mLinkQualSendLQCmd(LinkQualityService* s, FlowContext* flow, const LqCommandPayload* payload) {
  if (!s || !payload) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  RxOnParams rxOn;
  // Without a stored RXON the command still goes out, with a null in its place.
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

// Does for the broadcast station of a peer kind what `prvmLinkQualStartStation` does for a station
// found by address, but always starts afresh and allows one legacy rate only. The lock again
// covers everything except the send.
NDIS_STATUS prvmLinkQualInitBroadcastStation(LinkQualityService* s, FlowContext* flow, ULONG peerKind,
                                             ULONG bandKind) {
  TlcChainRssi rssi;
  prvmLinkQualGetRxChainRssi(s, &rssi);
  LqCommandPayload payload;
  BOOLEAN taken = FALSE;
  {
    LqStationTableLock lock(s);
    if (!lock.held()) return STATUS_UNSUCCESSFUL;
    UCHAR id = 0;
    utilGetBCastByInterface(peerKind, s->head.ordTable, &id);
    MmacStationInfo* info = nullptr;
    TlcStationContext* station = nullptr;
    if (!prvmLinkQualStationFields(s, mibStaTblGetByIdx(s->head.staTable, id), &info, &station)) {
      BREADCRUMB();
      return STATUS_UNSUCCESSFUL;
    }
    PeerControlParams params{};
    prvmLinkQualBuildPeerControlParams(s, info, &params);
    // This must follow the builder, which writes the same fields. One bit is left in the legacy
    // word: the lowest OFDM rate for band kind 1, otherwise the lowest CCK rate. HT rates are
    // removed as well.
    params.legacyRates = bandKind == 1 ? 0x0001 : 0x0100;
    params.sisoMcs = params.mimo2Mcs = params.mimo3Mcs = 0;
    params.flags2 = static_cast<UCHAR>((params.flags2 & ~kPeer2RunMask) | (mhiffGetQJDModeEnabled() ? 2 : 1));
    rsMgrInitStation(&s->rsMgr, &params, static_cast<UCHAR>(peerKind), id, station);
    rsMgrResetStation(&s->rsMgr, station, &rssi);
    taken = prvmLinkQualTakePendingSlot(s, id, &payload);
  }
  if (taken) mLinkQualSendLQCmd(s, flow, &payload);
  return NDIS_STATUS_SUCCESS;
}

// Restarts rate scaling for each started station of one peer kind, or of all kinds, from a single
// reading of the chain levels. The resets run under one hold of the lock, and the commands are
// sent afterwards. Since this takes the lock itself, callers release theirs first.
NDIS_STATUS prvmLinkQualResetStations(LinkQualityService* s, ULONG peerKind, FlowContext* flow) {
  if (!s) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  TlcChainRssi rssi;
  prvmLinkQualGetRxChainRssi(s, &rssi);
  {
    LqStationTableLock lock(s);
    if (!lock.held()) return STATUS_UNSUCCESSFUL;
    MibStationTable* table = s->head.staTable;
    // Visits the set bits from the lowest up, as `live & (live - 1)` clears the lowest one: 0b1010
    // gives index 1, then 0b1000 gives index 3, then the loop ends. A missing table gives no
    // passes.
    for (ULONG64 live = table ? table->liveSlots : 0; live; live &= live - 1) {
      const ULONG index = static_cast<ULONG>(__builtin_ctzll(live));
      // Indices only rise, so the first one out of range ends the walk.
      if (index > table->maxRecords) break;
      const MibStationEntryHeader& header = table->headers[index];
      if (peerKind != kLqPeerKindAll && header.type != peerKind) continue;
      MmacStationInfo* info = nullptr;
      TlcStationContext* station = nullptr;
      // A record can exist before its rate context is started; such a free context is passed over.
      if (prvmLinkQualStationFields(s, header.record, &info, &station) && station->stationId != kTlcStationFree)
        rsMgrResetStation(&s->rsMgr, station, &rssi);
    }
  }
  // This covers every slot, so commands left pending for stations of another kind go out too.
  prvmLinkQualSendPendingSlots(s, flow);
  return NDIS_STATUS_SUCCESS;
}

void prvmLinkQualSendPendingSlots(LinkQualityService* s, FlowContext* flow) {
  // The slots go out one by one, each taken under the lock so that a handler on another
  // processor never sends the same one.
  for (UCHAR id = 0; id < kLqCommandSlots; id++) {
    LqCommandPayload payload;
    BOOLEAN taken = FALSE;
    {
      LqStationTableLock lock(s);
      // If the lock cannot be had, the slot stays pending and a later call can still send it.
      if (lock.held()) taken = prvmLinkQualTakePendingSlot(s, id, &payload);
    }
    if (taken) mLinkQualSendLQCmd(s, flow, &payload);
  }
}

// Starts the new station and then posts its id as a one-byte event. A failed start is returned and
// posts nothing.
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
  // The station is already running here, so a lack of memory costs only the event and does not
  // turn the result into a failure.
  if (!data) {
    BREADCRUMB();
    return NDIS_STATUS_SUCCESS;
  }
  *data = id;
  if (cfCreateAndPostEvent(flow, MMAC_EV_PAN_LQ_COMMAND_SENT, 0, data, 1) != NDIS_STATUS_SUCCESS) BREADCRUMB();
  return NDIS_STATUS_SUCCESS;
}

// Takes the same event layout as a new station but keeps the existing parameters as its base, and
// posts no event.
NDIS_STATUS mLinkQualStationUpdated(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  ULONG lookup = 0;
  ULONG peerKind = 0;
  const UCHAR* address = stationEventOf(event, &lookup, &peerKind);
  if (!address) return WDRV_STATUS_BAD_ARGUMENT;
  return prvmLinkQualStartStation(lqOf(service), flow, address, lookup, peerKind, TRUE, nullptr);
}

NDIS_STATUS mLinkQualEvStartJoinReq(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  if (!event->data || event->length < sizeof(OidEventRequest)) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  const auto* request = static_cast<const OidEventRequest*>(event->data);
  // The event holds only a request record that points to the join data, so the buffer needs its
  // own check after the event's.
  if (!request->buffer || request->bufferLength < kJoinRequestLength) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  const auto* join = static_cast<const UCHAR*>(request->buffer);
  const USHORT a = static_cast<USHORT>(join[kJoinRateFieldA] | join[kJoinRateFieldA + 1] << 8);
  const USHORT b = static_cast<USHORT>(join[kJoinRateFieldB] | join[kJoinRateFieldB + 1] << 8);
  // The link rate is preset from the two fields: both zero select the CCK rate, and a value in
  // either selects the OFDM one.
  mibOrdTblSet(service->ordTable, MIB_LINK_TX_RATE, a == 0 && b == 0 ? kJoinRateCck11 : kJoinRateOfdm54);
  return NDIS_STATUS_SUCCESS;
}

// Brings rate scaling in line with a new RXON: first the aggregation time limit, then, while not
// associated, the broadcast station. Main stations are reset last, and only if the limit changed.
NDIS_STATUS mLinkQualEvRxOnCommandSent(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  LinkQualityService* s = lqOf(service);
  // The event carries the RXON sent; without it, the main context's stored copy.
  RxOnParams rxOn;
  if (event->data && event->length >= sizeof(RxOnParams)) {
    RtlCopyMemory(&rxOn, event->data, sizeof(rxOn));
  } else if (mibOrdVarLenTblGetLocked(service->mib, MIB_VL_RXON_SENT, sizeof(rxOn), &rxOn) != NDIS_STATUS_SUCCESS) {
    // With no RXON from either source there is nothing to adapt to, so the event is passed over as
    // a success.
    BREADCRUMB();
    return NDIS_STATUS_SUCCESS;
  }
  const ULONG peerKind =
      rxOn.deviceType == kDeviceTypePanFirst || rxOn.deviceType == kDeviceTypePanSecond ? kLqPeerKindPan : kLqPeerKindMain;
  bool aggTimeChanged = false;
  if (rxOn.flags & kRxOnFlagWidthMask) {
    const ULONG limit = ord(s, MIB_AGG_TIME_LONG) == kAggTimeLongSelector ? kAggTimeLongShort : kAggTimeLongDefault;
    // The stations' commands read the limit under the station-table lock.
    LqStationTableLock lock(s);
    if (lock.held()) {
      // The comparison has to come before the new limit is set, or a change could no longer be
      // seen.
      aggTimeChanged = s->rsMgr.thresholds.aggLongLim != limit;
      rsMgrSetAggTimeLong(&s->rsMgr, static_cast<USHORT>(limit));
    }
  }
  if (!(rxOn.filterFlags & kRxOnFilterAssociated)) {
    const ULONG band = rxOn.flags & (kRxOnCck | kRxOnAutoDetect) ? 2 : 1;
    // A failure here leaves only a breadcrumb, so a changed limit can still reach the stations
    // below.
    if (prvmLinkQualInitBroadcastStation(s, flow, peerKind, band) != NDIS_STATUS_SUCCESS) BREADCRUMB();
    WriteULongRelease(&s->txCompletions, 0);
  }
  // The lock's scope has ended by now, as the reset takes the same lock.
  if (aggTimeChanged && peerKind == kLqPeerKindMain) return prvmLinkQualResetStations(s, kLqPeerKindMain, flow);
  return NDIS_STATUS_SUCCESS;
}
