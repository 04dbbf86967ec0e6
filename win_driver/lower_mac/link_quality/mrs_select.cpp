// MAC type 0: the rate, control rates, retry limits and protection of every frame; its
// transmit results; RXON, power-state and station events; the service's MAC-type-0 rows.
#include "win_driver/framework/trace.h"
#include "win_driver/framework/util.h"
#include "win_driver/lower_mac/aux/mutil.h"
#include "win_driver/lower_mac/core/mcnct.h"
#include "win_driver/lower_mac/core/mmac.h"
#include "win_driver/lower_mac/core/mmac_events.h"
#include "win_driver/lower_mac/core/mmac_ordinals.h"
#include "win_driver/lower_mac/data_path/mtx.h"
#include "win_driver/lower_mac/link_quality/mlq_internal.h"

namespace {

// The service ordinals read below use all ones for "not set", since zero is a valid setting for
// some of them.
constexpr ULONG kNoOverride = 0xFFFFFFFF;
constexpr UCHAR kRetryData = 60, kRetryControl = 15, kRetryProbeResponse = 3, kRetryLowRate = 7;
// This cap is applied last in mRateScaleTxRateSelection, so it also limits a count taken from an
// ordinal.
constexpr ULONG kRetryControlCap = 16;
// The whole frame control field is compared, so a block acknowledgement request with any flag set
// in the second byte does not match.
constexpr USHORT kFcBlockAckRequest = 0x0084;
constexpr UCHAR kFcProbeResponse = 0x50;
// A data header of 24 bytes plus the two bytes of QoS control, which therefore start at offset 24.
constexpr ULONG kQosDataHeaderLength = 26;
constexpr ULONG kQosControlOffset = 24;
constexpr UCHAR kQosNoAck = 0x20;
constexpr UCHAR kQosAckPolicyMask = 0x60;
constexpr UCHAR kPlcp54 = 3;
constexpr ULONG kRxOnProtection = 0x08;
constexpr ULONG kRxOnAssociated = 0x20;
constexpr ULONG kTxFlagBcastRate1 = 0x100;
constexpr ULONG kTxFlagBcastRate2 = 0x200;
constexpr ULONG kTxFlagProtection = kTxFlagRts | kTxFlagCtsToSelf;
// The system tick of the clock the acknowledgement policy samples: 15.625 ms in 100 ns.
constexpr ULONG64 kTickUnits = 156250;
constexpr ULONG kDeviceStateD0 = 1;
constexpr ULONG kDeviceStateD3 = 4;

// A rate word's legacy index, with an HT MCS counted on the OFDM row of its number; none
// for an unknown code.
UCHAR legacyIndexOf(RateNFlags rate) {
  const UCHAR code = static_cast<UCHAR>(rate & kRnfRateMask);
  // The MCS is reduced to its place within one stream, and a place beyond the OFDM rows is held at
  // index 7, so an HT word always gets a legacy row.
  if (rate & kRnfHt) return static_cast<UCHAR>((code % kHtRatesPerStream) < kRateIndexFirstCck ? code % kHtRatesPerStream : 7);
  return tlcUtilRateCodeToIndex(code);
}

// The highest set bit of `bits` at or below `from`; -1 for none.
int highestAtOrBelow(ULONG bits, int from) {
  // With bits 0x15 and from = 5, bit 5 is clear and bit 4 is set, so the result is 4.
  for (int i = from; i >= 0; i--)
    if ((bits >> i) & 1) return i;
  return -1;
}

// A CCK rate needs its flag beside the code. `antennas` must already be in its position within the
// word, as it is merged unshifted.
RateNFlags legacyWord(UCHAR index, RateNFlags antennas) {
  RateNFlags word = tlcUtilIndexToRateCode(index);
  if (index >= kRateIndexFirstCck) word |= kRnfCck;
  return word | antennas;
}

// The descriptor's 802.11 header when its command area holds `need` bytes of it.
const UCHAR* headerOf(const MmacFragDesc* d, ULONG need) {
  ULONG length = 0;
  return prvmLinkQualDescriptorHeader(d, need, &length);
}

// The address arrives as a four-byte and a two-byte part; copied one after the other they give the
// six bytes in the order of the header.
void receiverOf(const MmacTxCompleteRecord* r, UCHAR* out) {
  RtlCopyMemory(out, &r->receiverLow, 4);
  RtlCopyMemory(out + 4, &r->receiverHigh, 2);
}

const OidEventRequest* requestOf(MacEvent* event) {
  // A request that is absent or too short gives null, so callers need only one test.
  if (!event->data || event->length < sizeof(OidEventRequest)) return nullptr;
  return static_cast<const OidEventRequest*>(event->data);
}

}  // namespace

// Picks the rate of the answer and of the protection frame that belong to a data rate. Both start
// as the data rate itself, so wherever the search gives up the caller still has a usable word and
// gets success.
NDIS_STATUS prvmRateScaleGetCtrlRate(const TptManager*, ULONG rxOnFlags, USHORT basicMasks, RateNFlags rate,
                                     RateNFlags* outControl, RateNFlags* outProtection) {
  if (!outControl || !outProtection) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  *outControl = *outProtection = rate;
  const UCHAR index = legacyIndexOf(rate);
  if (index >= kLegacyRateCount) {
    BREADCRUMB();
    BREADCRUMB();
    return NDIS_STATUS_SUCCESS;
  }
  ULONG ofdm = basicMasks & 0xFF;
  // Because bit 0 is always set, the search below finds at least the lowest rate.
  ofdm = ofdm ? ofdm | 0x01 : 0x15;  // 6 Mbit/s added; 6, 12 and 24 when none
  ULONG cck = (basicMasks >> 8) & 0x0F;
  cck = cck ? cck | 0x01 : 0x03;  // 1 Mbit/s added; 1 and 2 when none
  const RateNFlags antennas = rate & kRnfAntennaMask;
  int control;
  if (index < kRateIndexFirstCck) {
    // The answer goes at the highest basic rate that is not above the data rate. At 54 Mbit/s
    // (index 7) with the default 0x15 the search stops at bit 4, which is 24 Mbit/s.
    control = highestAtOrBelow(ofdm, index);
    if (control < 0) {
      BREADCRUMB();
      return NDIS_STATUS_SUCCESS;
    }
    *outControl = *outProtection = legacyWord(static_cast<UCHAR>(control), antennas);
    // Stations that know only CCK must be able to hear the protection frame, so it moves to the
    // highest basic CCK rate. With the default 0x03 that is bit 1, index 9, or 2 Mbit/s; the
    // answer stays OFDM.
    if (rxOnFlags & kRxOnProtection) {
      const int protection = highestAtOrBelow(cck, 3);
      if (protection >= 0)
        *outProtection = legacyWord(static_cast<UCHAR>(kRateIndexFirstCck + protection), antennas);
      else
        BREADCRUMB();
    }
  } else {
    // A CCK rate is answered in CCK. For 11 Mbit/s (index 11) the search starts at bit 3, and with
    // basic rates of 0x03 it ends at 2 Mbit/s.
    control = highestAtOrBelow(cck, index - kRateIndexFirstCck);
    if (control < 0) {
      BREADCRUMB();
      return NDIS_STATUS_SUCCESS;
    }
    *outControl = *outProtection = legacyWord(static_cast<UCHAR>(kRateIndexFirstCck + control), antennas);
  }
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS mRateScaleTxRateSelection(TptManager* m, FlowContext* flow, MmacFragDesc* d) {
  if (!m || !m->owner || !d) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  // Ten bytes reach to the end of the receiver address: frame control, duration and six address
  // bytes. The tests below read no further.
  const UCHAR* header = headerOf(d, 10);
  if (!header) {
    BREADCRUMB();
    return NDIS_STATUS_SUCCESS;
  }
  const USHORT fc = static_cast<USHORT>(header[0] | header[1] << 8);
  const bool group = (header[4] & 1) != 0;
  const bool probeResponse = header[0] == kFcProbeResponse;
  const ULONG type = (header[0] >> 2) & 3;
  NDIS_STATUS status = NDIS_STATUS_SUCCESS;
  {
    TptTableLock tables(m, true);
    if (!tables.held()) return STATUS_UNSUCCESSFUL;
    RxOnParams rxOn{};
    // With no RXON to read, the zeroed copy has the protection flag clear, so no protection is
    // added on its account.
    if (mibOrdVarLenTblRead(m->varLenTable, MIB_VL_RXON_SENT, sizeof(rxOn), &rxOn) != NDIS_STATUS_SUCCESS) {
      BREADCRUMB();
      rxOn = {};
    }
    TptManagerLock lock(m);
    UCHAR broadcast = 0;
    utilGetBCastByInterface(d->port, m->ordTable, &broadcast);
    void* record = nullptr;
    // Group frames and probe responses use the broadcast record. Other frames look up their
    // receiver and fall back to the broadcast record only for classes up to 2, so a class 3 frame
    // to an unknown station finds no record.
    if (!group && !probeResponse) {
      if (mibStaTblGet(m->staTable, header + 4, 1, &record) != NDIS_STATUS_SUCCESS) record = nullptr;
      if (!record && UtilGetNoDataClassType(header) <= 2) record = mibStaTblGetByIdx(m->staTable, broadcast);
    } else {
      record = mibStaTblGetByIdx(m->staTable, broadcast);
    }
    MmacStationInfo* peer = nullptr;
    PeerTptCalculator* c = record ? prvmTptCalcOfRecord(m, record, TRUE, flow, &peer) : nullptr;
    // Without a calculator the frame keeps the rate and flags it came with, and the caller still
    // sees success.
    if (!c) {
      BREADCRUMB();
      return NDIS_STATUS_SUCCESS;
    }
    TptRateMasks masks{};
    // This also picks the neighbour tables and may queue command 71, which is sent at the end of
    // the method when the locks are free.
    mTtptMgtGetTxSupportedRates(m, peer, header + 4, &masks, nullptr, TRUE, TRUE);
    TxCommandParams& p = d->params;
    const ULONG fixed = mibOrdTblGet(m->ordTable, MIB_SV_FIXED_RATE);
    RateNFlags rate;
    if (fixed == kNoOverride) {
      // On failure the frame keeps the rate word it came with, and the steps below work from that
      // word.
      if (mTptMgrGetTxRate(m, flow, &masks, d, header, c) != NDIS_STATUS_SUCCESS) BREADCRUMB();
      rate = p.rateWord;
      // Frames without acknowledgement only with the registry's switch (off by default):
      // they are lost whenever the peer misses them.
      const UCHAR* qos = headerOf(d, kQosControlOffset + 2);
      // The interrupt time is counted in ticks, and one tick in ten keeps the acknowledgement.
      // Those frames still bring results for rate scaling, since mRateScaleTxComplete ignores
      // frames sent without it.
      if (m->noAckEnabled == 1 && d->macHeaderLength == kQosDataHeaderLength && qos &&
          (rate & kRnfRateMask) == kPlcp54 && (KeQueryInterruptTime() / kTickUnits) % 10 != 0) {
        // The acknowledgement flag is tested here before the next statement clears it; in the
        // other order the switch to RTS would never happen.
        if (p.txFlags & kTxFlagAck) p.txFlags = (p.txFlags | kTxFlagRts) & ~kTxFlagCtsToSelf;
        p.txFlags &= ~kTxFlagAck;
        // The acknowledgement policy bits only: the TID stays.
        UCHAR* control = d->command + d->txCommandLength + kQosControlOffset;
        control[0] = static_cast<UCHAR>((control[0] & ~kQosAckPolicyMask) | kQosNoAck);
      }
      // Only a rate chosen by the manager is published here, not a fixed one.
      mibOrdTblSet(m->ordTable, MIB_LINK_TX_RATE, rate);
    } else {
      // A fixed rate bypasses mTptMgrGetTxRate, so the descriptor's rate masks and the peer's last
      // rate word are not updated either.
      rate = fixed;
      p.rateWord = rate;
    }
    RateNFlags control = rate, protection = rate;
    // Only masks 0 and 1, the basic rates, are passed on, because answers go at basic rates.
    prvmRateScaleGetCtrlRate(m, rxOn.flags, static_cast<USHORT>(masks.mask[0] | masks.mask[1] << 8), rate, &control,
                             &protection);
    ULONG dataRetry = kRetryData, controlRetry = kRetryControl;
    if (probeResponse)
      dataRetry = controlRetry = kRetryProbeResponse;
    else if (fc == kFcBlockAckRequest)
      controlRetry = p.secondRetryLimit;
    // In the low-rate mode set for D3 this overrides the cases above, probe responses included:
    // one rate for all three words and seven tries for both limits.
    if (ReadULongAcquire(&m->lowRateMode)) {
      control = protection = rate;
      dataRetry = controlRetry = kRetryLowRate;
    }
    d->responseRateCode = static_cast<UCHAR>(control & kRnfRateMask);
    d->protectionRateWord = protection;
    d->rateWordCopy = rate;
    const UCHAR index = legacyIndexOf(rate);
    const bool ofdmOrHt = (rate & kRnfHt) || index < kRateIndexFirstCck;
    // Protection is added only for unicast OFDM or HT frames that don't carry a form of it yet. A
    // nonzero ordinal selects CTS-to-self, zero selects RTS.
    if (!group && (rxOn.flags & kRxOnProtection) && ofdmOrHt && !(p.txFlags & kTxFlagProtection))
      p.txFlags |= mibOrdTblGet(m->ordTable, MIB_PROTECTION_MODE) ? kTxFlagCtsToSelf : kTxFlagRts;
    const UCHAR subtype = static_cast<UCHAR>(header[0] >> 4);
    // Association and reassociation requests, authentication and deauthentication never keep RTS
    // from the steps above; they use CTS-to-self instead.
    if (type == 0 && (subtype == 0 || subtype == 2 || subtype == 11 || subtype == 12) && (p.txFlags & kTxFlagRts))
      p.txFlags = (p.txFlags & ~kTxFlagRts) | kTxFlagCtsToSelf;
    // This comes after the automatic choice so that a setting wins over it: 0 removes both forms,
    // 1 and 2 add one.
    switch (mibOrdTblGet(m->ordTable, MIB_SV_TX_FLAGS)) {
      case 0:
        p.txFlags &= ~kTxFlagProtection;
        break;
      case 1:
        p.txFlags |= kTxFlagRts;
        break;
      case 2:
        p.txFlags |= kTxFlagCtsToSelf;
        break;
      case kNoOverride:
        break;
      default:
        BREADCRUMB();
        // An unknown setting is reported at the end, but the frame is still completed, so its
        // retry limits are always filled in.
        status = NDIS_STATUS_INVALID_DATA;
    }
    switch (mibOrdTblGet(m->ordTable, MIB_SV_BCAST_RATE)) {
      case 0:
      case kNoOverride:
        p.txFlags &= ~(kTxFlagBcastRate1 | kTxFlagBcastRate2);
        break;
      case 1:
        p.txFlags |= kTxFlagBcastRate1;
        break;
      case 2:
        p.txFlags |= kTxFlagBcastRate2;
        break;
      case 3:
        p.txFlags |= kTxFlagBcastRate1 | kTxFlagBcastRate2;
        break;
      default:
        BREADCRUMB();
        status = NDIS_STATUS_INVALID_DATA;
    }
    const ULONG antennaFlags = mibOrdTblGet(m->ordTable, MIB_SV_TX_ANTENNA_FLAGS);
    // A value set here replaces the control limit and is then capped, so 60 ends up as 16.
    if (antennaFlags != kNoOverride) controlRetry = antennaFlags;
    if (controlRetry > kRetryControlCap) controlRetry = kRetryControlCap;
    p.firstRetryLimit = static_cast<UCHAR>(dataRetry);
    p.secondRetryLimit = static_cast<UCHAR>(controlRetry);
  }
  mTptMgrSendPendingCommand(m, flow);
  return status;
}

NDIS_STATUS mRateScaleTxComplete(TptManager* m, FlowContext* flow, const MmacTxCompleteRecord* r,
                                 const TxResult* result, ULONG* outAirTime, BOOLEAN* outValid) {
  if (!m || !r || !outAirTime || !outValid) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  *outValid = FALSE;
  *outAirTime = 0;
  // Success with outValid FALSE means that there is nothing to count. An aborted frame says
  // nothing about the rate, and neither does one without a result.
  if (r->status == NDIS_STATUS_REQUEST_ABORTED || !result) return NDIS_STATUS_SUCCESS;
  const MmacFragDesc* d = r->descriptor;
  if (!d || !(d->params.txFlags & kTxFlagAck)) return NDIS_STATUS_SUCCESS;
  LONG status;
  // Status 0x01 is counted as delivered and 0x82 and 0x83 as failed. The rest are left out, so
  // they neither help nor hurt the rate.
  switch (txResultStatusByte(result)) {
    case 0x01:
      status = 0;
      break;
    case 0x82:
    case 0x83:
      status = 1;
      break;
    default:
      return NDIS_STATUS_SUCCESS;
  }
  const RateNFlags reported = txResultRateWord(result);
  const UCHAR code = static_cast<UCHAR>(reported & kRnfRateMask);
  const UCHAR index = (reported & kRnfHt) ? static_cast<UCHAR>(kRateIndexFirstHt + code) : tlcUtilRateCodeToIndex(code);
  if (index >= kLegacyRateCount) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  // The chain starts at the rate the command carried, which the response names when it
  // reports the first rate; a response that names the last rate tried does not move the
  // results down the chain.
  UCHAR start = tlcUtilRateCodeToIndex(static_cast<UCHAR>(d->params.rateWord & kRnfRateMask));
  // An HT or unknown command rate can't name a row of the legacy chain, so the rate from the
  // response is used instead.
  if ((d->params.rateWord & kRnfHt) || start >= kLegacyRateCount) start = index;
  // The last try is not among the failures: a count of 2 means three attempts.
  const ULONG attempts = static_cast<ULONG>(txResultFailureCount(result)) + 1;
  UCHAR receiver[6];
  receiverOf(r, receiver);
  const NDIS_STATUS s = mTptMgrTxComplete(m, flow, receiver, start, attempts, d->nominalLength, outAirTime, status);
  if (s != NDIS_STATUS_SUCCESS) return s;
  *outValid = TRUE;
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS mRateScaleRxOnCommandSent(TptManager* m, FlowContext* flow, MacEvent* event) {
  if (!m || !m->owner || !event) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  RxOnParams rxOn;
  // The RXON that came with the event is preferred; the MIB's copy serves only when the event has
  // none or is too short.
  if (event->data && event->length >= sizeof(RxOnParams)) {
    RtlCopyMemory(&rxOn, event->data, sizeof(rxOn));
  } else if (mibOrdVarLenTblGetLocked(m->owner->head.mib, MIB_VL_RXON_SENT, sizeof(rxOn), &rxOn) !=
             NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  return mTptMgrRxOnUpdated(m, &rxOn, flow);
}

NDIS_STATUS mRateScaleOidPnpSetPower(TptManager* m, FlowContext* flow, MacEvent* event) {
  if (!m || !event) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  const OidEventRequest* r = requestOf(event);
  if (!r) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  // Queries are left alone with success, since only a set changes the power state.
  if (r->kind != kOidKindPublicSet && r->kind != kOidKindPrivateSet) return NDIS_STATUS_SUCCESS;
  // The length must match exactly, and the needed size is reported only to a requester that gave a
  // place for it.
  if (!r->buffer || r->bufferLength != sizeof(ULONG)) {
    if (r->bytesNeeded) *r->bytesNeeded = sizeof(ULONG);
    return NDIS_STATUS_INVALID_LENGTH;
  }
  ULONG state = 0;
  RtlCopyMemory(&state, r->buffer, sizeof(state));
  if (state == kDeviceStateD0) {
    WriteULongRelease(&m->lowRateMode, 0);
  } else if (state == kDeviceStateD3) {
    // The mode is set before the rate is lowered, so frames that are rated in between already use
    // it. The release pairs with the acquire reads in rate selection and completion.
    WriteULongRelease(&m->lowRateMode, 1);
    if (tptMgrSetLowestRate(m, flow) != NDIS_STATUS_SUCCESS) BREADCRUMB();
  }
  return NDIS_STATUS_SUCCESS;
}

// ---- The service's rows -------------------------------------------------------------------

NDIS_STATUS mLinkQualBriselEvTxComplete(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  LinkQualityService* s = lqOf(service);
  if (!event->data || event->length < sizeof(MmacTxCompleteRecord)) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  const auto* r = static_cast<const MmacTxCompleteRecord*>(event->data);
  // Results of the forced low rate would distort the statistics, so they are dropped before they
  // are even counted.
  if (ReadULongAcquire(&s->rateScale.lowRateMode)) return NDIS_STATUS_SUCCESS;
  InterlockedIncrement(reinterpret_cast<volatile LONG*>(&s->txCompletions));
  TxResult result{};
  if (r->result) {
    // The result is copied because the rate word is cut to its low 16 bits: 0x0001420A would
    // become 0x420A. The event's own data stays unchanged.
    result = *r->result;
    result.rateWord &= 0xFFFF;
  }
  ULONG airTime = 0;
  BOOLEAN valid = FALSE;
  // The status is not needed, as `valid` is TRUE only when the results were recorded.
  mRateScaleTxComplete(&s->rateScale, flow, r, r->result ? &result : nullptr, &airTime, &valid);
  ULONG channelTime = 0;
  if (valid && mTxRxStatTxComplete(&s->txRxStats, flow, &result, airTime, &s->airTime, r, &channelTime) !=
                   NDIS_STATUS_SUCCESS)
    BREADCRUMB();
  // The sniffer gets every completion that has a result, also those the rate scaling left out;
  // their channel time is then 0.
  if (r->result) mSmartSnifferUpdate(&s->sniffer, r->descriptor, r, &result, channelTime);
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS mLinkQualBriselEvTxRateSelection(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  // The event data holds a pointer to the descriptor, not the descriptor itself, so both levels
  // are checked.
  if (!event->data || event->length < sizeof(MmacFragDesc*) || !*static_cast<MmacFragDesc**>(event->data)) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  return mRateScaleTxRateSelection(&lqOf(service)->rateScale, flow, *static_cast<MmacFragDesc**>(event->data));
}

NDIS_STATUS mLinkQualBriselEvRxOnCommandSent(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  LinkQualityService* s = lqOf(service);
  const NDIS_STATUS status = mRateScaleRxOnCommandSent(&s->rateScale, flow, event);
  RxOnParams rxOn;
  const bool have = event->data && event->length >= sizeof(RxOnParams);
  if (have) RtlCopyMemory(&rxOn, event->data, sizeof(rxOn));
  // An RXON without association starts the completion count again from zero. This happens whether
  // or not the manager's update succeeded, and only the update's status is returned.
  if ((have || mibOrdVarLenTblGetLocked(service->mib, MIB_VL_RXON_SENT, sizeof(rxOn), &rxOn) == NDIS_STATUS_SUCCESS) &&
      !(rxOn.filterFlags & kRxOnAssociated))
    WriteULongRelease(&s->txCompletions, 0);
  return status;
}

NDIS_STATUS mLinkQualBriselEvOidPnpSetPower(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  return mRateScaleOidPnpSetPower(&lqOf(service)->rateScale, flow, event);
}

NDIS_STATUS mLinkQualBriselEvWowConfig(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  // A failure is only traced, so the event itself is not failed when there is no peer to slow
  // down.
  if (tptMgrSetLowestRate(&lqOf(service)->rateScale, flow) != NDIS_STATUS_SUCCESS) BREADCRUMB();
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS mLinkQualBriselEvNewStationAdded(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  if (!event->data || event->length < kNewStationEventLength) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  const auto* data = static_cast<const UCHAR*>(event->data);
  // The six address bytes are followed by the lookup value with its low byte first: 0x01, 0x00
  // gives 1.
  const ULONG lookup = static_cast<ULONG>(data[6] | data[7] << 8);
  return mTptMgrNewStationAdded(&lqOf(service)->rateScale, flow, data, lookup);
}
