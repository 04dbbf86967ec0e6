// HT fields of the RXON and of stations, the 40 MHz decision, receive chains, antenna
// diversity, the adapter's SM power save and the peers' HT action frames.
#include <bit>

#include "win_driver/lower_mac/aux/mutil.h"
#include "win_driver/lower_mac/core/mcnct_internal.h"
#include "win_driver/lower_mac/data_path/mrx.h"

namespace {

// Bounded element minimums: HT Capabilities up to the third MCS byte, HT Information up
// to its protection byte, ERP one byte.
constexpr ULONG kHtCapMinimum = 6;
constexpr ULONG kHtInfoMinimum = 3;
constexpr UCHAR kHtActionCategory = 7;

// Bits 1 to 3 of a chain word each stand for one receive chain, so 0x6 gives 2 and 0xE gives 3.
ULONG validChains(ULONG word) { return static_cast<ULONG>(std::popcount((word >> 1) & 7u)); }

// The adapter's HT MCS set: MCS 0-7 per spatial stream, one stream per transmit antenna
// of MIB_VALID_ANTENNAS (low byte), so that no MCS is offered that the adapter cannot
// send; none for a generation without 802.11n (MAC type 0).
ULONG adapterHtMcsSet(ULONG macType, ULONG validAntennas) {
  if (macType == 0) return 0;
  const ULONG streams = static_cast<ULONG>(std::popcount(validAntennas & 7u));
  // Eight bits per stream with MCS 0 in bit 0: antennas 0x5 make two streams and 0xFFFF.
  return streams >= 3 ? 0xFFFFFF : streams == 2 ? 0xFFFF : streams == 1 ? 0xFF : 0;
}

// cap and info may be read only when their flag is set; the minimum lengths then cover cap.body[0]
// to [5] and info.body[0] to [2], the bytes used below. For WMM just its presence is kept.
struct HtElements {
  McnctIe cap;
  McnctIe info;
  bool haveCap;
  bool haveInfo;
  bool haveWmm;
};

HtElements htElementsOf(const ParsedBeacon* beacon) {
  HtElements e{};
  e.haveCap = mcnctFirstIe(beacon, kIeListHtCapabilities, kHtCapMinimum, &e.cap);
  e.haveInfo = mcnctFirstIe(beacon, kIeListHtInformation, kHtInfoMinimum, &e.info);
  McnctIe wmm;
  e.haveWmm = mcnctFirstIe(beacon, kIeListWmm, 0, &wmm);
  return e;
}

ULONG widthSetting(ConnectionService* s, ULONG band) {
  return mcnctOrd(s, band == 1 ? MIB_CHANNEL_WIDTH_52 : MIB_CHANNEL_WIDTH_24);
}

// Decides whether 40 MHz may be used in band 0; its callers do not depend on it for band 1.
bool calvex(ConnectionService* s) {
  const ULONG macType = mcnctOrd(s, MIB_MAC_TYPE);
  return macType == 2 || macType == 3;
}

// Variable-length locker held: whether the connection uses one spatial stream.
bool mcnctPrvIsSingleStream(ConnectionService* s) {
  // Without HT, an active beacon or a long enough capabilities element, the answer falls back to
  // one stream.
  if (mcnctOrd(s, MIB_HT_MODE) == 0) return true;
  const BeaconRecord* record = mcnctBeacon(s->head.mib, MIB_VL_ACTIVE_BEACON);
  McnctIe cap;
  if (!record || !mcnctFirstIe(&record->beacon, kIeListHtCapabilities, kHtCapMinimum, &cap)) return true;
  // body[4] is the MCS byte for 8 to 15, the two-stream rates; zero means the AP can receive none
  // of them.
  return cap.body[4] == 0;
}

// Gives the counts that go into bits 10-11 (n) and 12-13 (m) of the chain word. Until calibration
// is done both start at 3; afterwards they follow the power-save mode, the SM ordinal and the CAM
// state. Mode 0 then calls mcnctPrvIsSingleStream, so the variable-length locker must be held.
// mcnctPrvRxChainInit does not reach that call, since it has just cleared chainNoiseDone.
void mcnctPrvCalcNumOfActiveRxChains(ConnectionService* s, ULONG word, ULONG* n, ULONG* m) {
  if (!s->chainNoiseDone) {
    *n = 3;
    *m = 3;
  } else {
    const ULONG sm = mcnctOrd(s, MIB_SM_POWER_SAVE);
    const ULONG awake = mcnctOrd(s, MIB_RLC_CAM_STATE);
    switch (s->mimoPowerSaveMode) {
      case 0:
        *m = (mcnctPrvIsSingleStream(s) || (sm == 0 && awake == 0)) ? 2 : 3;
        // For SM values 0 and 1, n is 1, or 2 in CAM. For 3, CAM raises n to m, so a two-stream
        // peer gives 3 and 3 before the cap below.
        if (sm == 0 || sm == 1)
          *n = 1 + (awake != 0);
        else if (sm == 3)
          *n = awake != 0 ? *m : 1;
        else
          *n = 0;
        break;
      case 1:
        *m = 2;
        *n = 1 + (awake != 0);
        break;
      case 2:
        *n = 1;
        *m = 3;
        break;
      default:
        *n = 3;
        *m = 3;
        break;
    }
  }
  // Neither count may exceed the chains named in the word: with 0x6, counts of 3 and 3 become 2
  // and 2.
  const ULONG k = validChains(word);
  if (*n > k) *n = k;
  if (*m > k) *m = k;
}

// The calibration result into the word R of an RXON, from the value W of the ordinal.
ULONG mcnctPrvSetFromChainNoiseCalib(ConnectionService* s, ULONG r, ULONG w) {
  const ULONG c = mcnctOrd(s, MIB_CHAIN_NOISE_RX_CHAINS) & 7;
  if (c != 0) {
    r &= ~0x3FEu;
    if (s->rxChainMode == 1 || s->rxChainMode == 2) {
      r |= (((w >> 7) & 7) & c) << 4;
      r |= (((w >> 4) & 7) & c) << 7;
    }
    return r | (c << 1);
  }
  // With no calibrated chains the same set goes into all three fields: w = 0x6 gives v = 3 and
  // 0x006 | 0x030 | 0x180 = 0x1B6.
  const ULONG v = (w >> 1) & 7;
  return (r & ~0x3FEu) | (v << 1) | (v << 4) | (v << 7);
}

// n and m must fit in two bits each, which the cap in mcnctPrvCalcNumOfActiveRxChains ensures. Bit
// 14 is cleared with the counts, then follows mimoBit: 0x1B6 with 2, 2 and true becomes 0x69B6.
ULONG withCounts(ULONG word, ULONG n, ULONG m, bool mimoBit) {
  word = (word & ~0x7C00u) | (n << 10) | (m << 12);
  if (mimoBit) word |= 0x4000;
  return word;
}

NDIS_STATUS lockChannels(Mib* mib, MibLockRequest* request) {
  *request = MibLockRequest{};
  // The request was reset first, so the channel table is the one table set in it. The same request
  // must later go to imibReleaseTblLock.
  request->chTable = mib->chTable;
  return imibAquireTblLock(mib, request);
}

bool channelValid(ConnectionService* s, ULONG band, ULONG channel) {
  Mib* mib = s->head.mib;
  // The range test must precede the narrowing cast, or channel 257 would be looked up as channel
  // 1.
  if (channel > 254 || band > 1) return false;
  MibLockRequest request;
  if (lockChannels(mib, &request) != NDIS_STATUS_SUCCESS) return false;
  const UCHAR* info = mibChTlbGetChannelCurrentInfo(mib->chTable, static_cast<LONG>(band), static_cast<UCHAR>(channel));
  // The entry lies in the shared table, so its flag is read before the lock is released.
  const bool valid = info && (info[1] & CHANNEL_FLAG_VALID);
  imibReleaseTblLock(mib, &request);
  return valid;
}

NDIS_STATUS postStationUpdated(FlowContext* flow, const UCHAR* address) {
  auto* data = static_cast<UCHAR*>(cfAllocate(flow, kNewStationEventLength));
  if (!data) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  RtlCopyMemory(data, address, 6);
  return cfCreateAndPostEvent(flow, MMAC_EV_STATION_UPDATED, 0, data, kNewStationEventLength);
}

}  // namespace

ULONG mcnctRxChainModeOf(ULONG word) {
  // Bit 16 is tested first, so 0x10001 is mode 2 although bit 0 is set as well.
  // mcnctPrvGetRxChains turns the mode back into these bits.
  if (word & 0x10000) return 2;
  return (word & 1) ? 1 : 0;
}

// Copies the registry's HT settings into the service and publishes them as ordinals. The results
// are ORed so that one failed write does not stop the later ones; a nonzero total tells of a
// failure but need not equal any single code. MAC type and valid antennas must already be in the
// ordinals, because the MCS set is computed from them.
NDIS_STATUS mcnctPrvHtInit(ConnectionService* s) {
  s->channelWidth52 = mcnctReg(s, kRegChannelWidth52);
  s->channelWidth24 = mcnctReg(s, kRegChannelWidth24);
  ULONG mode = mcnctReg(s, kRegMIMOPowerSaveMode);
  // The mode indexes kSmPowerSaveOfMode below, so a registry value above 3 is replaced by 0.
  if (mode > 3) {
    BREADCRUMB();
    mode = 0;
  }
  s->mimoPowerSaveMode = mode;
  s->extensionChannelOffset = mcnctReg(s, kRegExtensionChannelOffset);
  NDIS_STATUS status = mcnctSetOrd(s, MIB_CHANNEL_WIDTH_52, s->channelWidth52);
  status |= mcnctSetOrd(s, MIB_CHANNEL_WIDTH_24, s->channelWidth24);
  status |= mcnctSetOrd(s, MIB_TX_CHANNEL_WIDTH, 0);
  status |= mcnctSetOrd(s, MIB_ORDINAL_966, 0);
  status |= mcnctSetOrd(s, MIB_SM_POWER_SAVE, kSmPowerSaveOfMode[mode]);
  // The upper MAC's policy narrows this set to its own when it reconciles the bands.
  status |=
      mcnctSetOrd(s, MIB_HT_SUPPORTED, adapterHtMcsSet(mcnctOrd(s, MIB_MAC_TYPE), mcnctOrd(s, MIB_VALID_ANTENNAS)));
  // A registry value other than 1 leaves the ordinal as it was.
  if (mcnctReg(s, kRegForceDisableFatIn24) == 1) status |= mcnctSetOrd(s, MIB_FAT_IN_24_ALLOWED, 0);
  if (status != NDIS_STATUS_SUCCESS) BREADCRUMB();
  return status;
}

NDIS_STATUS mcnctPrvRxChainInit(ConnectionService* s) {
  ULONG w = mcnctOrd(s, MIB_MAC_TYPE) != 0 ? mcnctReg(s, kRegRlcChainSettings) : 0;
  // The high byte of the valid antennas moves to bits 1 to 3, where a chain word names its chains:
  // 0x0303 gives v = 6. A registry word of 0xE is then cut to 0x6, while one that names no chain
  // takes all of v and is also stored as the default.
  const ULONG v = ((mcnctOrd(s, MIB_VALID_ANTENNAS) >> 8) & 0xFF) * 2;
  if (w & 0xE) {
    w = (w & ~0xEu) | (w & v & 0xE);
  } else {
    w = (w & ~0xEu) | (v & 0xE);
    mcnctSetOrd(s, MIB_RX_CHAIN_DEFAULT, w);
  }
  s->rxChainMode = mcnctRxChainModeOf(w);
  // This must be cleared before the counts are calculated below, so that they start from 3 and 3
  // and not from the power-save state.
  s->chainNoiseDone = 0;
  s->forcedSmPowerSave = 0;
  NDIS_STATUS status = mcnctSetOrd(s, MIB_ACTIVE_RX_CHAINS, w);
  status |= mcnctSetOrd(s, MIB_RLC_DEFAULT_CHAINS, 1);
  status |= mcnctSetOrd(s, MIB_ANTENNA_FORCED, 0);
  // When bit 0 is clear, a word with either count missing gets both: w = 0x6 names two chains, so
  // n and m are 2 and the word becomes 0x2806.
  if (!(w & 1) && (!(w & 0x3000) || !(w & 0xC00))) {
    ULONG n = 0, m = 0;
    mcnctPrvCalcNumOfActiveRxChains(s, w, &n, &m);
    w = (w & ~0x3C00u) | (n << 10) | (m << 12);
    status |= mcnctSetOrd(s, MIB_ACTIVE_RX_CHAINS, w);
    status |= mcnctSetOrd(s, MIB_RX_CHAIN_DEFAULT, w);
  }
  return status;
}

// Prepares the HT part of an RXON from the adapter's own settings, before any AP's elements are
// considered. It sets the width flags but does not clear them, so flags already in rxOn stay.
NDIS_STATUS mcnctPrvInitRxOnHtData(ConnectionService* s, ULONG band, RxOnParams* rxOn) {
  rxOn->htSingleStreamBasicMcs = 0;
  rxOn->htDualStreamBasicMcs = 0;
  if (mcnctOrd(s, MIB_HT_MODE) == 0) return NDIS_STATUS_SUCCESS;
  if (widthSetting(s, band) != 0 && (band != 0 || calvex(s))) rxOn->flags |= kRxOnFlagFat;
  if (s->extensionChannelOffset == 2) rxOn->flags |= kRxOnFlagExtensionBelow;
  return mcnctSetOrd(s, MIB_SM_POWER_SAVE, kSmPowerSaveOfMode[s->mimoPowerSaveMode & 3]);
}

// The answer is in *allowed, while the status reports a failed lock or lookup, so callers need
// both. 40 MHz takes both HT elements, the AP's support bit, a width setting of 1, a secondary
// channel and, in band 0, a calvex adapter; the channel table then judges the channel pair.
NDIS_STATUS mcnctPrvIsFatTxAllowed(ConnectionService* s, const ParsedBeacon* beacon, UCHAR* allowed) {
  *allowed = 0;
  const HtElements e = htElementsOf(beacon);
  if (!e.haveCap || !e.haveInfo) return NDIS_STATUS_SUCCESS;
  const ULONG band = mcnctJoinBand(s);
  if (!(e.cap.body[0] & 0x02) || widthSetting(s, band) != 1) return NDIS_STATUS_SUCCESS;
  // The low two bits give the secondary channel's side: 0 for none, 1 above, 3 below.
  const ULONG side = e.info.body[1] & 3;
  if (side == 0 || (band == 0 && !calvex(s))) return NDIS_STATUS_SUCCESS;
  Mib* mib = s->head.mib;
  MibLockRequest request;
  if (lockChannels(mib, &request) != NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  NDIS_STATUS status = mUtilIsValidExtensionChannel(mib->chTable, e.info.body[0], band, side, allowed);
  imibReleaseTblLock(mib, &request);
  return status;
}

NDIS_STATUS mcnctPrvFillHtIeInRxOn(ConnectionService* s, const ParsedBeacon* beacon, RxOnParams* rxOn,
                                   UCHAR* smChanged) {
  *smChanged = 0;
  // The power-save and chain steps further down may read the active beacon through
  // mcnctPrvIsSingleStream, so the caller must hold the variable-length locker.
  const HtElements e = htElementsOf(beacon);
  // An AP that lacks any of the three elements is handled as non-HT: no 40 MHz and an empty HT
  // rate set, though the chains are still selected.
  if (!e.haveCap || !e.haveInfo || !e.haveWmm) {
    rxOn->flags &= ~kRxOnFlagWidthMask;
    mcnctPrvRxOnChainSelection(s, rxOn);
    mcnctSetOrd(s, MIB_SUPPORTED_HT_RATES, 0);
    return NDIS_STATUS_SUCCESS;
  }
  UCHAR allowed = 0;
  if (mcnctPrvIsFatTxAllowed(s, beacon, &allowed) != NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  rxOn->flags &= ~kRxOnFlagWidthMask;
  if (allowed) rxOn->flags |= kRxOnFlagFat;
  const UCHAR primary = e.info.body[0];
  if (primary != rxOn->channel) {
    // The AP names another primary channel: follow it only within the join's band.
    if (channelValid(s, mcnctJoinBand(s), primary)) {
      rxOn->channel = primary;
      // On this path the extension side, protection, chains and rates keep their former values and
      // *smChanged stays 0.
      return NDIS_STATUS_SUCCESS;
    }
    BREADCRUMB();
  }
  rxOn->flags &= ~kRxOnFlagExtensionBelow;
  // The below flag has just been cleared, so a secondary channel above (1) needs no action here.
  switch (e.info.body[1] & 3) {
    case 0: rxOn->flags &= ~kRxOnFlagFat; break;
    case 3: rxOn->flags |= kRxOnFlagExtensionBelow; break;
    default: break;
  }
  const ULONG protection = e.info.body[2] & 3;
  rxOn->flags = (rxOn->flags & ~kRxOnFlagHtProtectionMask) | (protection << kRxOnFlagHtProtectionShift);
  if (mcnctSetOrd(s, MIB_HT_PROTECTION_MODE, protection) != NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  // The power-save step comes first because it may change MIB_SM_POWER_SAVE, from which the chain
  // selection derives its counts. Passing noReport as 1 leaves the report to the caller, through
  // *smChanged.
  if (mcnctPrvUpdateMimoPowerSaveMode(s, 1, smChanged) != NDIS_STATUS_SUCCESS ||
      mcnctPrvRxOnChainSelection(s, rxOn) != NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  const ULONG adapter = mcnctOrd(s, MIB_HT_SUPPORTED);
  // Each byte holds the eight MCS of one stream, and a rate survives only if both sides have it:
  // peer bytes FF FF 00 with an adapter set of 0x0000FF leave 0x0000FF.
  const ULONG rates = (e.cap.body[3] & (adapter & 0xFF)) | ((e.cap.body[4] & ((adapter >> 8) & 0xFF)) << 8) |
                      ((e.cap.body[5] & ((adapter >> 16) & 0xFF)) << 16);
  if (mcnctSetOrd(s, MIB_SUPPORTED_HT_RATES, rates) != NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS mcnctPrvFillAddStaHtInfo(ConnectionService* s, FlowContext* flow, const ParsedBeacon* beacon,
                                     MmacStationInfo* info, AddStaParams* body) {
  // Without all three elements htFlag is cleared and the other fields are left alone, so they
  // describe this beacon only when htFlag is 1.
  const HtElements e = htElementsOf(beacon);
  if (!e.haveCap || !e.haveInfo || !e.haveWmm) {
    info->htFlag = 0;
    return NDIS_STATUS_SUCCESS;
  }
  const UCHAR capInfo = e.cap.body[0];
  const UCHAR ampdu = e.cap.body[2];
  info->htFlag = 1;
  info->htMcs = e.cap.body[3] | (static_cast<ULONG>(e.cap.body[4]) << 8) | (static_cast<ULONG>(e.cap.body[5]) << 16);
  // These are the 802.11 SM power-save values: 0 static, 1 dynamic, 3 disabled.
  info->peerSmPowerSave = (capInfo >> 2) & 3;
  if (info->peerSmPowerSave == 1)
    body->stationFlags |= kStaFlagDynamicSmps;
  else
    body->stationFlags &= ~kStaFlagDynamicSmps;
  // Both fields are ORed in without being cleared, so body must arrive with them zero. An ampdu
  // byte of 0x17 gives a length exponent of 3 and a density of 5.
  body->stationFlags |= (static_cast<ULONG>(ampdu & 3) << kStaFlagAmpduShift) |
                        (static_cast<ULONG>((ampdu >> 2) & 7) << kStaFlagDensityShift);
  // Bits 5 and 6 announce the short guard interval at 20 and 40 MHz. The rate flag needs both,
  // while shortGi records them separately: capInfo 0x20 gives shortGi 1 and no flag.
  if ((capInfo & 0x60) == 0x60) body->initialRate |= kStaRateShortGi;
  info->shortGi = (capInfo >> 5) & 3;
  info->greenfield = (capInfo >> 4) & 1;
  if (info->greenfield) body->initialRate |= kStaRateGreenfield;
  const UCHAR nonGreenfield = (e.info.body[2] >> 2) & 1;
  // info remembers the last value seen, so the event is posted on a change and not on each call.
  if (nonGreenfield != info->nonGreenfieldPresent) {
    info->nonGreenfieldPresent = nonGreenfield;
    if (cfCreateAndPostEvent(flow, MMAC_EV_ADD_STA_HT_INFO, 0, nullptr, 0) != NDIS_STATUS_SUCCESS) {
      BREADCRUMB();
      return STATUS_UNSUCCESSFUL;
    }
  }
  UCHAR allowed = 0;
  if (mcnctPrvIsFatTxAllowed(s, beacon, &allowed) != NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  body->initialRate &= static_cast<USHORT>(~kStaRateFat);
  body->stationFlags &= ~kStaFlagFat;
  info->txWidth = 0;
  info->fortyAllowed = 0;
  // The channel check alone makes the station 40 MHz capable, but sending at that width also needs
  // the AP's bit 2. With body[1] = 0x01 fortyAllowed is 1 and txWidth 0; with 0x05 both are 1.
  if (allowed) {
    info->fortyAllowed = 1;
    body->stationFlags |= kStaFlagFat;
    if (e.info.body[1] & 0x04) {
      body->initialRate |= kStaRateFat;
      info->txWidth = 1;
    }
  }
  if (mcnctSetOrd(s, MIB_TX_CHANNEL_WIDTH, info->txWidth) != NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  return NDIS_STATUS_SUCCESS;
}

// Fills the station fields without any beacon: the peer is assumed to match the adapter, so
// everything comes from the adapter's own registry and power-save settings.
NDIS_STATUS mCnctUtilPibssFillAddStaHtInfo(ConnectionService* s, MmacStationInfo* info, AddStaParams* body) {
  info->htFlag = 1;
  const ULONG value = kSmPowerSaveOfMode[s->mimoPowerSaveMode & 3];
  info->ownSmPowerSave = static_cast<USHORT>(value);
  info->peerSmPowerSave = static_cast<UCHAR>(value);
  if (value == 0) body->stationFlags |= kStaFlagStaticSmps;
  mcnctSetOrd(s, MIB_SM_POWER_SAVE, value);
  if (value == 1)
    body->stationFlags |= kStaFlagDynamicSmps;
  else
    body->stationFlags &= ~kStaFlagDynamicSmps;
  // The registry values are shifted in unmasked, so each must already fit its field.
  body->stationFlags |= (mcnctReg(s, kRegRxAmpduFactor) << kStaFlagAmpduShift) |
                        (mcnctReg(s, kRegMpduDensity) << kStaFlagDensityShift);
  const ULONG shortGi = mcnctReg(s, kRegShortGICapabilities);
  info->shortGi = static_cast<UCHAR>(shortGi);
  // 3 stands for both widths, the same rule as for a peer's capability bits. A 1 or 2 is recorded
  // in info but leaves the rate flag clear.
  if (shortGi == 3)
    body->initialRate |= kStaRateShortGi;
  else
    body->initialRate &= static_cast<USHORT>(~kStaRateShortGi);
  const ULONG greenfield = mcnctReg(s, kRegGreenFieldCapable);
  info->greenfield = static_cast<UCHAR>(greenfield);
  if (greenfield & 1) body->initialRate |= kStaRateGreenfield;
  const ULONG band = mcnctJoinBand(s);
  if (widthSetting(s, band) == 1 && (band == 1 || calvex(s))) {
    body->initialRate |= kStaRateFat;
    body->stationFlags |= kStaFlagFat;
    info->txWidth = 1;
    info->fortyAllowed = 1;
  } else {
    body->initialRate &= static_cast<USHORT>(~kStaRateFat);
    body->stationFlags &= ~kStaFlagFat;
    info->txWidth = 0;
    info->fortyAllowed = 0;
  }
  return NDIS_STATUS_SUCCESS;
}

// Recomputes the chain word from MIB_ACTIVE_RX_CHAINS and writes it both to the RXON and back to
// that ordinal, so a later run starts from this result. Mode 1 sets bit 0, mode 2 keeps the
// ordinal's counts and the default computes them. The caller must hold the variable-length locker,
// which mcnctPrvIsSingleStream relies on.
NDIS_STATUS mcnctPrvRxOnChainSelection(ConnectionService* s, RxOnParams* rxOn) {
  const ULONG active = mcnctOrd(s, MIB_ACTIVE_RX_CHAINS);
  ULONG word = active & 0xE;
  switch (s->rxChainMode) {
    case 1:
      word = mcnctPrvSetFromChainNoiseCalib(s, word | 1, active);
      break;
    case 2:
      word |= active & 0x3C00;
      break;
    default: {
      // Before calibration, an active value of 0x6 becomes 0x1B6 here; counts of 2 and 2 then make
      // 0x29B6, or 0x69B6 with bit 14.
      word = mcnctPrvSetFromChainNoiseCalib(s, word, active);
      ULONG n = 0, m = 0;
      mcnctPrvCalcNumOfActiveRxChains(s, word, &n, &m);
      word = withCounts(word, n, m, !mcnctPrvIsSingleStream(s) && mcnctOrd(s, MIB_RLC_CAM_STATE) == 1 && m >= 2);
      break;
    }
  }
  word &= 0xFFFF;
  rxOn->rxChainWord = static_cast<USHORT>(word);
  // The RXON's 16-bit word has no room for bit 16, so mode 2 is marked in the ordinal alone.
  // mcnctHandleDisconnAntCalibDone reads the mode back from there.
  ULONG value = word | (s->rxChainMode == 2 ? 0x10000 : 0);
  if (s->chainNoiseDone && mUtilRLCTestSetting(&value) != NDIS_STATUS_SUCCESS) BREADCRUMB();
  mcnctSetOrd(s, MIB_ACTIVE_RX_CHAINS, value);
  // While an antenna is forced the default keeps the unforced word, which
  // mCnctUtilUpdateCurrentAntenna puts back once the forcing ends.
  if (!mcnctOrd(s, MIB_ANTENNA_FORCED)) mcnctSetOrd(s, MIB_RX_CHAIN_DEFAULT, value);
  return NDIS_STATUS_SUCCESS;
}

void mcnctPrvUpdateDefaultRxChainCounts(ConnectionService* s, const RxOnParams* rxOn) {
  // Both counts of the default become the number of chains in the RXON: a word of 0xE gives k = 3
  // and sets 0x3C00.
  const ULONG k = validChains(rxOn->rxChainWord);
  const ULONG value = mcnctOrd(s, MIB_RX_CHAIN_DEFAULT);
  mcnctSetOrd(s, MIB_RX_CHAIN_DEFAULT, (value & ~0x3C00u) | (k << 10) | (k << 12));
}

NDIS_STATUS mcnctPrvUpdateMimoPowerSaveMode(ConnectionService* s, UCHAR noReport, UCHAR* changed) {
  if (changed) *changed = 0;
  // The value is adjusted only in power-save mode 0, and not after mcnctHandleSendMimoPsActionFrm
  // has fixed one.
  if (s->mimoPowerSaveMode != 0 || s->forcedSmPowerSave) return NDIS_STATUS_SUCCESS;
  // One stream after calibration settles on 0, without raising *changed and without a report.
  if (mcnctPrvIsSingleStream(s) && s->chainNoiseDone) return mcnctSetOrd(s, MIB_SM_POWER_SAVE, 0);
  const ULONG chains = validChains(mcnctOrd(s, MIB_ACTIVE_RX_CHAINS));
  // Two or more chains give 3 in CAM and 1 otherwise; fewer than two give 0.
  const ULONG wanted = chains >= 2 ? (mcnctOrd(s, MIB_RLC_CAM_STATE) != 0 ? 3 : 1) : 0;
  if (wanted == mcnctOrd(s, MIB_SM_POWER_SAVE)) return NDIS_STATUS_SUCCESS;
  NDIS_STATUS status = mcnctSetOrd(s, MIB_SM_POWER_SAVE, wanted);
  if (changed) *changed = 1;
  if (!noReport) mcnctIndicate(s, MMAC_STATUS_MIMO_PS_ACTION, &wanted, sizeof(wanted));
  return status;
}

// Applies the diversity setting of the RXON's band. MAC type 0 carries the antenna in the RXON
// flags, the other types in the chain word.
NDIS_STATUS mCnctUtilUpdateCurrentAntenna(Mib* mib, RxOnParams* rxOn) {
  if (!mib || !rxOn) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  MibOrdinalTable* ord = mib->ordTable;
  ULONG setting;
  if (!(rxOn->flags & kRxOnFlagBand24))
    setting = mibOrdTblGet(ord, MIB_DIVERSITY_11A);
  else if (rxOn->flags & kRxOnFlagCckOnly)
    setting = mibOrdTblGet(ord, MIB_DIVERSITY_11B);
  else
    setting = mibOrdTblGet(ord, MIB_DIVERSITY_11G);
  // A fixed choice sets bit 7 and names the antenna in bits 8 and 9: 0x180 one, 0x280 the other,
  // 0x380 both bits. Zero means that no antenna is fixed.
  ULONG fixed = 0;
  switch (setting) {
    case 1: fixed = 0x180; break;
    case 2: fixed = 0x380; break;
    case 3: fixed = 0x280; break;
    default: break;
  }
  if (mibOrdTblGet(ord, MIB_MAC_TYPE) == 0) {
    // Once associated, a setting of zero clears bits 7 to 9, which ends an antenna choice made
    // before the association.
    if ((fixed & kRxOnFlagFixedAntenna) || (rxOn->filterFlags & kRxOnFilterAssociated)) {
      rxOn->flags = (rxOn->flags & ~0x380u) | fixed;
    } else {
      // With no fixed antenna and no association, the antenna that mcnctHandleEvCrcOk noted is
      // used, or 0x100 if none was.
      ULONG requested = mibOrdTblGet(ord, MIB_REQUESTED_ANTENNA);
      if (requested == 0) {
        BREADCRUMB();
        requested = 0x100;
      }
      rxOn->flags = (rxOn->flags & ~kRxOnFlagAntennaMask) | (requested & kRxOnFlagAntennaMask) | kRxOnFlagFixedAntenna;
    }
    return NDIS_STATUS_SUCCESS;
  }
  // With nothing fixed, the word saved by the chain selection replaces whatever a forced antenna
  // had put into the RXON.
  if (!(fixed & kRxOnFlagFixedAntenna)) {
    mibOrdTblSet(ord, MIB_ANTENNA_FORCED, 0);
    rxOn->rxChainWord = static_cast<USHORT>(mibOrdTblGet(ord, MIB_RX_CHAIN_DEFAULT));
    return NDIS_STATUS_SUCCESS;
  }
  // Raised so that a later chain selection does not overwrite the saved default.
  mibOrdTblSet(ord, MIB_ANTENNA_FORCED, 1);
  const USHORT word = rxOn->rxChainWord;
  // Bits 10 to 15 are kept and the low ten are fixed. 0x0093 is bit 0 plus the first chain in all
  // three fields (bits 1, 4 and 7), 0x0125 the second (2, 5 and 8). 0x024F names all three chains
  // in bits 1 to 3 and the third one in the other two fields (6 and 9).
  switch (fixed & kRxOnFlagAntennaMask) {
    case 0x100: rxOn->rxChainWord = static_cast<USHORT>((word & 0xFC93) | 0x0093); break;
    case 0x200: rxOn->rxChainWord = static_cast<USHORT>((word & 0xFD25) | 0x0125); break;
    default: rxOn->rxChainWord = static_cast<USHORT>((word & 0xFE4F) | 0x024F); break;
  }
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS mcnctHandleEvCrcOk(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return STATUS_UNSUCCESSFUL;
  if (!event->data || event->length != kCrcOkEventLength) return STATUS_UNSUCCESSFUL;
  // The receive service's record: its MPDU carries the frame's receive-PHY record, whose
  // antenna byte holds the receiving antenna in bits 4-6.
  static_assert(sizeof(MrxCrcRecord) == kCrcOkEventLength);
  const MpduDesc* mpdu = static_cast<const MrxCrcRecord*>(event->data)->mpdu;
  if (!mpdu) return STATUS_UNSUCCESSFUL;
  // An antenna byte of 0x10 gives 1 and so 0x200; every other number gives 0x100.
  // mCnctUtilUpdateCurrentAntenna uses the result before association.
  const ULONG antenna = (mpdu->phy.antenna >> 4) & 7;
  return mcnctSetOrd(mcnctOf(service), MIB_REQUESTED_ANTENNA, antenna == 1 ? 0x200 : 0x100);
}

namespace {

// The set of the diagnostic receive-chain OID: the word becomes MIB_ACTIVE_RX_CHAINS, the
// prepared RXON's word is recomputed and its flag 0x800 follows `diagnosticChains`, then
// the RXON is re-sent through MMAC_EV_RXON_CMD_UPDATED. Takes the variable-length locker.
NDIS_STATUS mcnctPrvSetRxChains(ConnectionService* s, FlowContext* flow, ULONG word, ULONG diagnosticChains,
                                ULONG* bytesWritten) {
  Mib* mib = s->head.mib;
  // Stored first because the chain selection below takes its input from this ordinal, and then
  // overwrites it with the recomputed word.
  mcnctSetOrd(s, MIB_ACTIVE_RX_CHAINS, word);
  {
    McnctLock lock(mib, false);
    if (!lock.Acquire()) return STATUS_UNSUCCESSFUL;
    RxOnParams* rxOn = mcnctRxOn(mib, MIB_VL_RXON);
    if (!rxOn) return STATUS_UNSUCCESSFUL;
    mcnctPrvRxOnChainSelection(s, rxOn);
    if (diagnosticChains)
      rxOn->flags |= kRxOnFlagDiagnosticChains;
    else
      rxOn->flags &= ~kRxOnFlagDiagnosticChains;
  }
  *bytesWritten = kRlcParametersLength;
  return cfCreateAndPostEvent(flow, MMAC_EV_RXON_CMD_UPDATED, 0, nullptr, 0);
}

// The query: the last sent RXON's word with the mode bits, and its flag 0x800. Takes the
// variable-length locker.
NDIS_STATUS mcnctPrvGetRxChains(ConnectionService* s, ULONG words[2]) {
  McnctLock lock(s->head.mib, false);
  if (!lock.Acquire()) return STATUS_UNSUCCESSFUL;
  const RxOnParams* sent = mcnctRxOn(s->head.mib, MIB_VL_RXON_SENT);
  if (!sent) return STATUS_UNSUCCESSFUL;
  // The sent word is 16 bits wide and cannot show mode 2, so the mode bits are added from the
  // service: mode 2 adds 0x10001, which mcnctRxChainModeOf reads as 2 again.
  const ULONG modeBits[3] = {0, 1, 0x10001};
  words[0] = sent->rxChainWord | modeBits[s->rxChainMode > 2 ? 0 : s->rxChainMode];
  words[1] = (sent->flags & kRxOnFlagDiagnosticChains) ? 1 : 0;
  return NDIS_STATUS_SUCCESS;
}

}  // namespace

NDIS_STATUS mcnctHandleSvOidRLCParams(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return STATUS_UNSUCCESSFUL;
  ConnectionService* s = mcnctOf(service);
  OidEventRequest* request = mcnctRequest(event);
  if (!request) return STATUS_UNSUCCESSFUL;
  if (!request->buffer || !request->bytesWritten || !request->bytesNeeded) return NDIS_STATUS_INVALID_DATA;
  if (request->bufferLength < kRlcParametersLength) {
    *request->bytesNeeded = kRlcParametersLength;
    return NDIS_STATUS_INVALID_LENGTH;
  }
  ULONG words[2];
  RtlCopyMemory(words, request->buffer, sizeof(words));
  if (request->kind == kOidKindPrivateSet) {
    ULONG word = words[0];
    // The mode must be set before mcnctPrvSetRxChains runs, since the chain selection branches on
    // it.
    s->rxChainMode = mcnctRxChainModeOf(word);
    // A word that names no chain gets all three and is marked as using the defaults: 0x1 becomes
    // 0xF, still mode 1.
    if (!(word & 0xE)) {
      word |= 0xE;
      mcnctSetOrd(s, MIB_RLC_DEFAULT_CHAINS, 1);
    } else {
      mcnctSetOrd(s, MIB_RLC_DEFAULT_CHAINS, 0);
    }
    return mcnctPrvSetRxChains(s, flow, word, words[1], request->bytesWritten);
  }
  if (request->kind == kOidKindPrivateQuery) {
    if (mcnctPrvGetRxChains(s, words) != NDIS_STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
    RtlCopyMemory(request->buffer, words, sizeof(words));
    *request->bytesWritten = kRlcParametersLength;
    return NDIS_STATUS_SUCCESS;
  }
  BREADCRUMB();
  return STATUS_UNSUCCESSFUL;
}

NDIS_STATUS mcnctHandleDisconnAntCalibDone(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return STATUS_UNSUCCESSFUL;
  ConnectionService* s = mcnctOf(service);
  s->rxChainMode = mcnctRxChainModeOf(mcnctOrd(s, MIB_ACTIVE_RX_CHAINS));
  NDIS_STATUS status = NDIS_STATUS_SUCCESS;
  UCHAR changed = 0;
  {
    McnctLock lock(service->mib, false);
    if (!lock.Acquire()) return STATUS_UNSUCCESSFUL;
    // Set before the chain selection so that the counts follow the power-save state instead of the
    // 3 and 3 used until now.
    s->chainNoiseDone = 1;
    RxOnParams* rxOn = mcnctRxOn(service->mib, MIB_VL_RXON);
    // Here the selection precedes the power-save step: it writes the calibrated chains to
    // MIB_ACTIVE_RX_CHAINS, and the power-save step counts them there.
    status |= rxOn ? mcnctPrvRxOnChainSelection(s, rxOn) : STATUS_UNSUCCESSFUL;
    status |= mcnctPrvUpdateMimoPowerSaveMode(s, 1, &changed);
  }
  status |= cfCreateAndPostEvent(flow, MMAC_EV_RXON_CMD_UPDATED, 0, nullptr, 0);
  // The change is indicated here, after the locker has been released, which is why the update
  // above was told not to report it.
  if (changed) {
    const ULONG value = mcnctOrd(s, MIB_SM_POWER_SAVE);
    mcnctIndicate(s, MMAC_STATUS_MIMO_PS_ACTION, &value, sizeof(value));
  }
  return status;
}

NDIS_STATUS mcnctHandleEvCamPowerState(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return STATUS_UNSUCCESSFUL;
  ConnectionService* s = mcnctOf(service);
  // In modes 1 and 2 the counts do not depend on the CAM state, so there is nothing to recompute.
  if (s->rxChainMode == 1 || s->rxChainMode == 2) return NDIS_STATUS_SUCCESS;
  UCHAR changed = 0;
  bool post = false;
  {
    McnctLock lock(service->mib, false);
    if (!lock.Acquire()) return STATUS_UNSUCCESSFUL;
    // Runs before the counts are calculated, because they depend on the SM value it may change.
    mcnctPrvUpdateMimoPowerSaveMode(s, 1, &changed);
    const RxOnParams* sent = mcnctRxOn(service->mib, MIB_VL_RXON_SENT);
    RxOnParams* rxOn = mcnctRxOn(service->mib, MIB_VL_RXON);
    if (!sent || !rxOn) return STATUS_UNSUCCESSFUL;
    const ULONG word = mcnctPrvSetFromChainNoiseCalib(s, sent->rxChainWord, mcnctOrd(s, MIB_ACTIVE_RX_CHAINS));
    ULONG n = 0, m = 0;
    mcnctPrvCalcNumOfActiveRxChains(s, word, &n, &m);
    // The calibration step touches bits 1 to 9 only, so bits 10 and 11 still hold the count last
    // sent. The prepared RXON is changed and posted only when n differs: a sent 1 with a new 2
    // posts, a change of m alone does not.
    if (n != ((word >> 10) & 3)) {
      const bool mimoBit = !mcnctPrvIsSingleStream(s) && mcnctOrd(s, MIB_RLC_CAM_STATE) == 1 && m >= 2;
      rxOn->rxChainWord = static_cast<USHORT>(withCounts(rxOn->rxChainWord, n, m, mimoBit));
      post = true;
    }
  }
  if (changed) {
    const ULONG value = mcnctOrd(s, MIB_SM_POWER_SAVE);
    mcnctIndicate(s, MMAC_STATUS_MIMO_PS_ACTION, &value, sizeof(value));
  }
  if (post) return cfCreateAndPostEvent(flow, MMAC_EV_RXON_CMD_UPDATED, 0, nullptr, 0);
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS mcnctHandleSendMimoPsActionFrm(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return STATUS_UNSUCCESSFUL;
  if (event->id != MMAC_EV_OID_SEND_MIMO_PS_HT_ACTION) return STATUS_UNSUCCESSFUL;
  ConnectionService* s = mcnctOf(service);
  OidEventRequest* request = mcnctRequest(event);
  if (!request) return STATUS_UNSUCCESSFUL;
  NDIS_STATUS status = mcnctCheckBuffer(request, sizeof(ULONG));
  if (status != NDIS_STATUS_SUCCESS) return status;
  ULONG value = 0;
  RtlCopyMemory(&value, request->buffer, sizeof(value));
  // Asking for the current value ends here, without an RXON and without setting forcedSmPowerSave.
  if (value == mcnctOrd(s, MIB_SM_POWER_SAVE)) return NDIS_STATUS_SUCCESS;
  ULONG n, m;
  switch (value) {
    case 0: n = 1; m = 1; break;
    case 1: n = 1; m = 3; break;
    case 3: n = 3; m = 3; break;
    default:
      // No receive chain would be left in the RXON.
      BREADCRUMB();
      return NDIS_STATUS_INVALID_DATA;
  }
  mcnctSetOrd(s, MIB_SM_POWER_SAVE, value);
  // The mode returns to 0 to match the RXON word, whose bit 0 is cleared below along with the old
  // counts.
  s->rxChainMode = 0;
  {
    McnctLock lock(service->mib, false);
    if (!lock.Acquire()) return STATUS_UNSUCCESSFUL;
    RxOnParams* rxOn = mcnctRxOn(service->mib, MIB_VL_RXON);
    if (!rxOn) return STATUS_UNSUCCESSFUL;
    // Value 1 gives n = 1 and m = 3, so 0x3400 is ORed in.
    rxOn->rxChainWord = static_cast<USHORT>((rxOn->rxChainWord & ~0x3C01u) | (n << 10) | (m << 12));
  }
  status = cfCreateAndPostEvent(flow, MMAC_EV_RXON_CMD_UPDATED, 0, nullptr, 0);
  mcnctIndicate(s, MMAC_STATUS_MIMO_PS_ACTION, &value, sizeof(value));
  // From here on mcnctPrvUpdateMimoPowerSaveMode leaves the requested value alone, until
  // mcnctPrvRxChainInit clears the flag.
  s->forcedSmPowerSave = 1;
  return status;
}

NDIS_STATUS mcnctHandleOidHtActionRcvd(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return STATUS_UNSUCCESSFUL;
  ConnectionService* s = mcnctOf(service);
  OidEventRequest* request = mcnctRequest(event);
  if (!request) return STATUS_UNSUCCESSFUL;
  NDIS_STATUS status = mcnctCheckBuffer(request, kHtActionLength);
  if (status != NDIS_STATUS_SUCCESS) return status;
  UCHAR action[kHtActionLength];
  RtlCopyMemory(action, request->buffer, sizeof(action));
  const UCHAR* peer = action;
  // The request starts with the peer's six-byte address, followed by category, action code and
  // value; the body length is a ULONG at offset 12.
  const UCHAR category = action[6], code = action[7], value = action[8];
  ULONG bodyLength = 0;
  RtlCopyMemory(&bodyLength, action + 12, sizeof(bodyLength));
  if (category != kHtActionCategory) return STATUS_UNSUCCESSFUL;
  if (code == 1 && bodyLength != 3 && bodyLength != 4) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  status = NDIS_STATUS_SUCCESS;
  if (code == 0 || code == 1) {
    // The station record is looked up and changed inside this block, so the pointer is not used
    // after the locker is released.
    McnctLock lock(service->mib, true);
    if (!lock.Acquire()) return STATUS_UNSUCCESSFUL;
    void* record = nullptr;
    const bool found = mibStaTblGet(service->mib->staTable, peer, 1, &record) == NDIS_STATUS_SUCCESS && record;
    auto* info = static_cast<MmacStationInfo*>(record);
    // Code 0 carries the peer's channel width, 0 or 1, and code 1 its SM power save: a value of 1
    // is stored as 0 (static), 3 as 1 (dynamic) and 0 as 3 (disabled).
    if (code == 0) {
      if (value > 1) {
        BREADCRUMB();
        status = STATUS_UNSUCCESSFUL;
      } else if (!found) {
        BREADCRUMB();
        status = STATUS_UNSUCCESSFUL;
      } else if (value != info->txWidth) {
        mcnctSetOrd(s, MIB_TX_CHANNEL_WIDTH, value);
        info->txWidth = value;
      }
    } else if (!found) {
      BREADCRUMB();
      status = STATUS_UNSUCCESSFUL;
    } else {
      // Bit 0 enables SM power save, bit 1 makes it dynamic (both body lengths).
      info->peerSmPowerSave = !(value & 1) ? 3 : ((value & 2) ? 1 : 0);
    }
  }
  // A failed request ends its flow before queued events run: then the update goes in a
  // flow of its own.
  UCHAR data[kNewStationEventLength] = {};
  // The update is posted for other action codes and after a bad value or an unknown peer as well.
  RtlCopyMemory(data, peer, 6);
  const NDIS_STATUS posted = status == NDIS_STATUS_SUCCESS
                                 ? postStationUpdated(flow, peer)
                                 : mcnctPost(s, nullptr, MMAC_EV_STATION_UPDATED, data, sizeof(data));
  // A failed post does not change the result, which reflects how the action itself was handled.
  if (posted != NDIS_STATUS_SUCCESS) BREADCRUMB();
  return status;
}
