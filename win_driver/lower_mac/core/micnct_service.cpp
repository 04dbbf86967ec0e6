// The IBSS connection service: record, initialisation and subscriptions, start, RXON
// fill and update, timing, beacon, completions, termination, reset, radio gate, ATIM,
// who-is-awake, antenna diversity and beacon status.
#include "win_driver/lower_mac/core/micnct_internal.h"
#include "win_driver/lower_mac/data_path/mrx.h"

#include "win_driver/hardware/mhiff_card.h"
#include "win_driver/lower_mac/aux/mutil.h"
#include "win_driver/lower_mac/core/mmac_send.h"

namespace {

constexpr char kName[] = "MMAC IBSS CONN MGR";
constexpr ULONG kRegRecommendedAtimWindow = 59;
constexpr UCHAR kReplyErrorBit = 0x40;
constexpr ULONG kBeaconTxFlags = 0x12010;

struct Subscription {
  ULONG eventId;
  EventHandler handler;
};

// Holds the service's spin lock for a scope.
class SpinHold {
 public:
  explicit SpinHold(IbssConnectionManager* s) : s_(s) { micnctAcquire(s_); }
  ~SpinHold() { Release(); }
  SpinHold(const SpinHold&) = delete;
  SpinHold& operator=(const SpinHold&) = delete;
  void Release() {
    if (held_) NdisReleaseSpinLock(&s_->lock);
    held_ = false;
  }

 private:
  IbssConnectionManager* s_;
  bool held_ = true;
};

ULONG joinU32(const IbssConnectionManager* s, ULONG offset) {
  ULONG v = 0;
  RtlCopyMemory(&v, s->joinRequest + offset, sizeof(v));
  return v;
}
USHORT joinU16(const IbssConnectionManager* s, ULONG offset) {
  USHORT v = 0;
  RtlCopyMemory(&v, s->joinRequest + offset, sizeof(v));
  return v;
}
void setJoinKind(IbssConnectionManager* s, ULONG kind) {
  RtlCopyMemory(s->joinRequest + kJoinKindOffset, &kind, sizeof(kind));
}

constexpr UCHAR kCckRateCodes[4] = {10, 20, 55, 110};
constexpr UCHAR kOfdmRateCodes[8] = {13, 15, 5, 7, 9, 11, 1, 3};
constexpr UCHAR kCckRates[4] = {2, 4, 11, 22};                  // 500 kbit/s units
constexpr UCHAR kOfdmRates[8] = {12, 18, 24, 36, 48, 72, 96, 108};

// The mask bit of a rate byte: true with the kind (0 OFDM, 1 CCK) and bit, or false.
bool rateBit(UCHAR rate, ULONG* kind, ULONG* bit) {
  const UCHAR r = rate & 0x7F;
  for (ULONG i = 0; i < 8; ++i)
    if (kOfdmRates[i] == r) {
      *kind = 0;
      *bit = i;
      return true;
    }
  for (ULONG i = 0; i < 4; ++i)
    if (kCckRates[i] == r) {
      *kind = 1;
      *bit = i;
      return true;
    }
  return false;
}

ULONG lowestBit(ULONG mask) {
  for (ULONG i = 0; i < 32; ++i)
    if (mask & (1u << i)) return i;
  return 32;
}

// ---- The laid-out template ------------------------------------------------------------

USHORT templateCapability(const IbssConnectionManager* s) {
  const ULONG at = sizeof(Dot11MgmtHeader) + 10;
  if (s->beaconFrameLength < at + 2) return 0;
  return static_cast<USHORT>(s->beaconFrame[at] | (s->beaconFrame[at + 1] << 8));
}

ULONG64 templateTimestamp(const IbssConnectionManager* s) {
  const ULONG at = sizeof(Dot11MgmtHeader);
  ULONG64 v = 0;
  if (s->beaconFrameLength >= at + 8) RtlCopyMemory(&v, s->beaconFrame + at, sizeof(v));
  return v;
}

// The ERP flag byte of the template, -1 without an ERP element.
int templateErp(const IbssConnectionManager* s) {
  McnctIeView ie;
  if (!micnctFindIe(s->beaconFrame, s->beaconFrameLength, kIeIdErp, &ie) || ie.length < 1) return -1;
  return ie.body[0];
}

// Short preamble follows the template's capability; an ERP flag byte other than 0 sets
// protection (never cleared here) and its Barker bit takes short preamble away.
bool prvmICnctUpdateRxOnFromBeacon(IbssConnectionManager* s, RxOnParams* rxOn) {
  const ULONG before = rxOn->flags;
  if (templateCapability(s) & 0x20)
    rxOn->flags |= kRxOnFlagShortPreamble;
  else
    rxOn->flags &= ~kRxOnFlagShortPreamble;
  const int erp = templateErp(s);
  if (erp > 0) {
    rxOn->flags |= kRxOnFlagProtection;
    if ((rxOn->flags & kRxOnFlagShortPreamble) && (erp & 0x04)) rxOn->flags &= ~kRxOnFlagShortPreamble;
  }
  return rxOn->flags != before;
}

// Marks one rates element: basic rates get bit 7, supported ones lose it; a rate in
// neither is removed (false).
bool prvmICnctMarkRatesIe(UCHAR* body, ULONG length, ULONG rates) {
  const ULONG basic[2] = {rates & 0xFF, (rates >> 8) & 0xFF};
  const ULONG supported[2] = {(rates >> 16) & 0xFF, (rates >> 24) & 0xFF};
  for (ULONG i = 0; i < length; ++i) {
    ULONG kind = 0;
    ULONG bit = 0;
    if (!rateBit(body[i], &kind, &bit)) return false;
    if (basic[kind] & (1u << bit))
      body[i] |= 0x80;
    else if (supported[kind] & (1u << bit))
      body[i] &= 0x7F;
    else
      return false;
  }
  return true;
}

NDIS_STATUS prvmICnctUpdateRatesIe(IbssConnectionManager* s) {
  const ULONG rates = micnctOrd(s, MIB_OPERATIONAL_RATES);
  McnctIeView ie;
  if (!micnctFindIe(s->beaconFrame, s->beaconFrameLength, kIeIdSupportedRates, &ie)) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  if (!prvmICnctMarkRatesIe(const_cast<UCHAR*>(ie.body), ie.length, rates)) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  if (micnctFindIe(s->beaconFrame, s->beaconFrameLength, kIeIdExtendedRates, &ie) &&
      !prvmICnctMarkRatesIe(const_cast<UCHAR*>(ie.body), ie.length, rates)) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  return NDIS_STATUS_SUCCESS;
}

// The beacon command from the template (spin lock and variable-length locker held).
NDIS_STATUS prvmICnctUpdateBeaconHC(IbssConnectionManager* s, bool* rxOnChanged) {
  RxOnParams* rxOn = mcnctRxOn(s->head.mib, MIB_VL_RXON);
  if (!rxOn) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  const bool changed = prvmICnctUpdateRxOnFromBeacon(s, rxOn);
  if (rxOnChanged) *rxOnChanged = changed;
  RtlZeroMemory(&s->beaconCommand, sizeof(s->beaconCommand));
  TxCommandParams& tx = s->beaconCommand.tx;
  tx.frameLength = s->beaconFrameLength;
  if (rxOn->flags & kRxOnFlagBand24) {
    const ULONG bit = lowestBit(rxOn->cckBasicRates & 0x0F);
    tx.rateWord = bit < 4 ? kCckRateCodes[bit] : kCckRateCodes[0];
  } else {
    const ULONG bit = lowestBit(rxOn->ofdmBasicRates);
    tx.rateWord = bit < 8 ? kOfdmRateCodes[bit] : kOfdmRateCodes[0];
  }
  tx.txFlags |= kBeaconTxFlags;
  const ULONG slots = micnctOrd(s, MIB_STATION_SLOTS);
  if (slots == 0 || slots > 254) BREADCRUMB();
  tx.stationIndex = static_cast<UCHAR>(slots - 1);
  tx.timeLimit = 0xFFFFFFFF;
  const ULONG rates = micnctOrd(s, MIB_OPERATIONAL_RATES);
  tx.ofdmRateMask = static_cast<UCHAR>((rates & 0xFF) | ((rates >> 16) & 0xFF));
  tx.cckRateMask = static_cast<UCHAR>(((rates >> 8) & 0xFF) | ((rates >> 24) & 0xFF));
  NDIS_STATUS status = prvmICnctUpdateRatesIe(s);
  if (status != NDIS_STATUS_SUCCESS) return status;
  // A template whose interval is 0 advertises the interval the timing runs.
  constexpr ULONG kIntervalAt = sizeof(Dot11MgmtHeader) + 8;
  if (s->beaconFrameLength >= kIntervalAt + 2 && s->beaconFrame[kIntervalAt] == 0 &&
      s->beaconFrame[kIntervalAt + 1] == 0) {
    const USHORT running = static_cast<USHORT>(micnctOrd(s, MIB_BEACON_INTERVAL));
    RtlCopyMemory(s->beaconFrame + kIntervalAt, &running, sizeof(running));
  }
  RtlCopyMemory(s->beaconCommand.frame, s->beaconFrame, s->beaconFrameLength);
  s->beaconCommand.frameLength = s->beaconFrameLength;
  s->beaconCheck.rxOn = rxOn;
  s->beaconCheck.frameHeader = s->beaconCommand.frame;
  return NDIS_STATUS_SUCCESS;
}

// The timing command for interval `interval` TU (spin lock held).
void prvmICnctUpdateTimingHC(IbssConnectionManager* s, ULONG interval) {
  if (interval == 0) {
    BREADCRUMB();
    interval = 100;
  }
  ULONG unit = micnctOrd(s, MIB_BEACON_TIMER_UNIT) & 0xFFFF;
  if (unit == 0) {
    BREADCRUMB();
    unit = 1024;
  }
  const ULONG effective = interval / ((interval + unit) / unit);
  const ULONG64 tsf =
      (s->state == MICNCT_STATE_RESTORING || s->state == MICNCT_STATE_JOINED) ? s->lastBeaconTsf : templateTimestamp(s);
  const ULONG64 period = static_cast<ULONG64>(effective) * 1024;
  RtlZeroMemory(&s->timing, sizeof(s->timing));
  s->timing.timestamp = tsf;
  s->timing.beaconInterval = static_cast<USHORT>(effective);
  s->timing.reserved10 = static_cast<USHORT>(micnctOrd(s, MIB_ATIM_WINDOW));  // the ATIM window
  s->timing.nextBeaconUs = static_cast<ULONG>(period - tsf % period);
  s->timing.listenInterval = kRxOnTimingListenInterval;
  micnctSetOrd(s, MIB_BEACON_INTERVAL, effective);
}

// ---- Sending --------------------------------------------------------------------------

NDIS_STATUS sendBeacon(IbssConnectionManager* s, FlowContext* flow) {
  MibHostCmdTable* table = s->head.mib->hostCmdTable;
  const MhiffCommandEntry* entry = table ? mibMhiffTblGetEntry(table, TxBeaconCommand, kMhiffRowCommand) : nullptr;
  const ULONG fixed = entry ? entry->fixedLength : 0;
  HostCommand command{};
  command.commandId = TxBeaconCommand;
  command.length = static_cast<USHORT>(fixed + s->beaconCommand.frameLength);
  command.payload = &s->beaconCommand;
  command.flowContext = flow;
  return mmacAlSendCommandEx(s->head.fp, &command, &s->beaconCheck, s, prvmICnctUpdateBeaconCB);
}

NDIS_STATUS sendTiming(IbssConnectionManager* s, FlowContext* flow, const RxOnTimingParams* timing) {
  auto* body = static_cast<RxOnTimingParams*>(cfAllocate(flow, sizeof(RxOnTimingParams)));
  if (!body) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  *body = *timing;
  HostCommand command{};
  command.commandId = HOST_CMD_RXON_TIMING;
  command.length = sizeof(RxOnTimingParams);
  command.payload = body;
  command.flowContext = flow;
  return mmacAlSendCommandEx(s->head.fp, &command, nullptr, s, prvmICnctRxOnTimingCB);
}

NDIS_STATUS sendUnassociated(IbssConnectionManager* s, FlowContext* flow) {
  return mCnctUtilSendRxOnCmd(s->head.mib, flow, &s->head, prvmICnctRxOnUnAssocCB, prvmICnctAddStationCB, 0, 0, 0);
}

// The IBSS fields of the prepared RXON from the join (connection kind 2 only).
NDIS_STATUS prvmICnctRxOnCmdInit(IbssConnectionManager* s, RxOnParams* rxOn) {
  if (joinU32(s, kJoinKindOffset) != kConnectionKindIbss) return NDIS_STATUS_SUCCESS;
  const UCHAR* own = static_cast<const UCHAR*>(mcnctVarLen(s->head.mib, MIB_VL_MAC_ADDRESS, 6));
  if (!own) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  RtlCopyMemory(rxOn->nodeAddress, own, 6);
  RtlCopyMemory(rxOn->bssid, s->joinRequest + kJoinBssidOffset, 8);
  rxOn->channel = joinU16(s, kJoinChannelOffset);
  rxOn->deviceType = kRxOnDeviceIbss;
  rxOn->reserved25 = 0;
  const ULONG rates = micnctOrd(s, MIB_OPERATIONAL_RATES);
  rxOn->ofdmBasicRates = static_cast<UCHAR>(rates & 0xFF);
  rxOn->cckBasicRates = static_cast<UCHAR>((rates >> 8) & 0xFF);
  rxOn->flags = kRxOnFlagShortPreamble;
  const bool band24 = joinU16(s, kJoinBandOffset) == 0;
  if (band24) {
    rxOn->flags = (rxOn->flags | kRxOnFlagBand24 | kRxOnFlagBand24Companion) & ~kRxOnFlagCckOnly;
    const USHORT mode = joinU16(s, kJoinPhyModeOffset);
    if (mode == 1 || mode == 2) {
      const int erp = templateErp(s);
      if (erp > 0) {
        rxOn->flags |= kRxOnFlagBand24Companion | kRxOnFlagProtection;
        if (erp & 0x04) rxOn->flags &= ~kRxOnFlagShortPreamble;
      }
      if (rxOn->ofdmBasicRates == 0) rxOn->ofdmBasicRates = 0x15;
    } else if (mode != 0) {
      BREADCRUMB();
      return STATUS_UNSUCCESSFUL;
    }
  }
  if (band24)
    rxOn->flags &= ~kRxOnFlagShortSlot;
  else
    rxOn->flags |= kRxOnFlagShortSlot;
  rxOn->filterFlags |= kRxOnFilterGroup | kRxOnFilterBeaconAware;
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS checkRxOn(IbssConnectionManager* s, RxOnParams* rxOn) {
  ULONG sendFlag = 0;
  return mhiffCheckCommand(s->head.mib, RxOnCommand, rxOn, nullptr, nullptr, &sendFlag);
}

// Without an IBSS join (a radar or monitoring RXON) the RXON's own band decides bit 4.
void prvmICnctApplyOperationMode(IbssConnectionManager* s, RxOnParams* rxOn) {
  if (rxOn->flags & kRxOnFlagBand24)
    rxOn->flags &= ~kRxOnFlagShortSlot;
  else
    rxOn->flags |= kRxOnFlagShortSlot;
  mCnctUtilUpdateCurrentAntenna(s->head.mib, rxOn);
  const ULONG mode = micnctOrd(s, MIB_CURRENT_OPERATION_MODE);
  const ULONG band = micnctOrd(s, MIB_SNIFFER_BAND);
  const ULONG channel = micnctOrd(s, MIB_SNIFFER_CHANNEL);
  if ((mode == 0 || mode == 2) && band != 2 && channel != 0) {
    if (band != 0) {
      rxOn->flags |= kRxOnFlagBand24;
    } else {
      rxOn->flags &= ~(kRxOnFlagBand24 | kRxOnFlagCckOnly);
      rxOn->flags |= kRxOnFlagShortSlot;
    }
    rxOn->flags |= kRxOnFlagMonitor;
    rxOn->filterFlags |= 0x5F;
    rxOn->channel = static_cast<USHORT>(channel);
  } else if (mode == 1) {
    rxOn->filterFlags |= 3;
    rxOn->flags |= kRxOnFlagMonitor;
  }
}

const Subscription kJoinSubscriptions[] = {
    {MMAC_EV_RXON_CMD_FILL, mICnctEvRxOnCmdFill},
    {MMAC_EV_TERMINATION, mICnctEvTerminateConnection},
    {MMAC_EV_RX_MSDU_READY, mICnctEvMsduReady},
    {MMAC_EV_ATIM_REQUEST_UPDATED, mICnctEvAtimRequestUpdated},
    {MMAC_EV_NTF_WHO_IS_AWAKE, mICnctEvUcodeIndicationWhoIsAwake},
};

void prvmICnctUnsubscribeJoinEvents(IbssConnectionManager* s) {
  for (const Subscription& row : kJoinSubscriptions)
    emDisableHandlerForEvent(s->head.fp->eventManager, row.eventId, s->head.serviceId);
}

// ---- Handlers -------------------------------------------------------------------------

NDIS_STATUS mICnctEvStartRequest(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return STATUS_UNSUCCESSFUL;
  IbssConnectionManager* s = micnctOf(service);
  OidEventRequest* request = mcnctRequest(event);
  if (!request || request->oid != MMAC_CMD_JOIN) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  NDIS_STATUS status = mcnctCheckBuffer(request, kJoinRequestLength);
  if (status != NDIS_STATUS_SUCCESS) return status;
  Mib* mib = service->mib;
  SpinHold spin(s);
  RtlCopyMemory(s->joinRequest, request->buffer, kJoinRequestLength);
  if (joinU32(s, kJoinKindOffset) != kConnectionKindIbss) {
    micnctSetOrd(s, MIB_IBSS_AWAKE_MASK, 0xFFFFFFFF);
    micnctSetOrd(s, MIB_IBSS_PS_STATE, 0);
    return NDIS_STATUS_SUCCESS;
  }
  micnctSetOrd(s, MIB_IBSS_AWAKE_MASK, micnctOrd(s, MIB_ATIM_WINDOW) ? 0 : 0xFFFFFFFF);
  micnctSetOrd(s, MIB_IBSS_PS_STATE, 0);
  if (s->state != MICNCT_STATE_IDLE) BREADCRUMB();
  for (const Subscription& row : kJoinSubscriptions) {
    if (emRegisterHandlerForEvent(service->fp->eventManager, row.eventId, service->serviceId, row.handler) !=
        NDIS_STATUS_SUCCESS) {
      BREADCRUMB();
      return STATUS_UNSUCCESSFUL;
    }
  }
  if (joinU16(s, kJoinBandOffset) == 2) {
    const USHORT zero = 0;
    RtlCopyMemory(s->joinRequest + kJoinBandOffset, &zero, sizeof(zero));
  }
  {
    McnctLock lock(mib, true);
    if (!lock.Acquire()) return STATUS_UNSUCCESSFUL;
    // No answer would come with the radio off: the start fails here.
    if (s->radio == MICNCT_RADIO_OFF) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
    RxOnParams* rxOn = mcnctRxOn(mib, MIB_VL_RXON);
    if (!rxOn) {
      BREADCRUMB();
      return STATUS_UNSUCCESSFUL;
    }
    status = prvmICnctRxOnCmdInit(s, rxOn);
    if (status != NDIS_STATUS_SUCCESS) return status;
    rxOn->filterFlags &= ~kRxOnFilterAssociated;
    rxOn->ofdmBasicRates |= 1;
    rxOn->cckBasicRates |= 1;
    status = checkRxOn(s, rxOn);
    if (status != NDIS_STATUS_SUCCESS) {
      BREADCRUMB();
      return status;
    }
    if (s->radio == MICNCT_RADIO_READY && s->stationCount != 0) {
      BREADCRUMB();
      prvmICnctRemoveAllMibStations(s);
    }
    s->state = MICNCT_STATE_STARTING;
  }
  spin.Release();
  status = mCnctUtilSendRxOnCmd(mib, flow, service, nullptr, prvmICnctAddStationCB, 0, 0, 0);
  if (status != NDIS_STATUS_SUCCESS) return status;
  {
    McnctLock lock(mib, false);
    if (!lock.Acquire()) return STATUS_UNSUCCESSFUL;
    if (RxOnParams* rxOn = mcnctRxOn(mib, MIB_VL_RXON)) rxOn->filterFlags |= kRxOnFilterAssociated;
  }
  return cfCreateAndPostEvent(flow, MMAC_EV_RXON_CMD_FILL, 0, nullptr, 0);
}

NDIS_STATUS mICnctEvRxOnCmdFillImpl(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return STATUS_UNSUCCESSFUL;
  IbssConnectionManager* s = micnctOf(service);
  SpinHold spin(s);
  McnctLock lock(service->mib, false);
  if (!lock.Acquire()) return STATUS_UNSUCCESSFUL;
  RxOnParams* rxOn = mcnctRxOn(service->mib, MIB_VL_RXON);
  if (!rxOn || rxOn->deviceType != kRxOnDeviceIbss) return NDIS_STATUS_SUCCESS;
  prvmICnctUpdateRxOnFromBeacon(s, rxOn);
  return cfCreateAndPostEvent(flow, MMAC_EV_RXON_CMD_UPDATED, 0, nullptr, 0);
}

NDIS_STATUS mICnctEvRxOnCmdUpdated(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return STATUS_UNSUCCESSFUL;
  IbssConnectionManager* s = micnctOf(service);
  Mib* mib = service->mib;
  enum class Send { Nothing, Full, Update, Unassociated } send = Send::Nothing;
  RxOnTimingParams timing{};
  NDIS_STATUS status = NDIS_STATUS_SUCCESS;
  {
    SpinHold spin(s);
    McnctLock lock(mib, true);
    if (!lock.Acquire()) return STATUS_UNSUCCESSFUL;
    RxOnParams* rxOn = mcnctRxOn(mib, MIB_VL_RXON);
    if (!rxOn) {
      BREADCRUMB();
      return STATUS_UNSUCCESSFUL;
    }
    if (joinU32(s, kJoinKindOffset) == kConnectionKindIbss) {
      rxOn->ofdmBasicRates |= 1;
      rxOn->cckBasicRates |= 1;
      if (rxOn->filterFlags & kRxOnFilterAssociated) {
        switch (s->state) {
          case MICNCT_STATE_RESTORING:
            if (s->stationCount != 0) cfCreateAndPostEvent(flow, MMAC_EV_ATIM_REQUEST_UPDATED, 0, nullptr, 0);
            [[fallthrough]];
          case MICNCT_STATE_STARTING:
            prvmICnctUpdateTimingHC(s, joinU16(s, kJoinBeaconIntervalOffset));
            timing = s->timing;
            status = prvmICnctUpdateBeaconHC(s, nullptr);
            if (status != NDIS_STATUS_SUCCESS) return status;
            if (cfCreateAndPostDelayedEvent(flow, MMAC_EV_STATION_TABLE_DAEMON, nullptr, 0, kIbssAgeingTickMs, 0) !=
                NDIS_STATUS_SUCCESS)
              BREADCRUMB();
            send = Send::Full;
            break;
          case MICNCT_STATE_JOINED:
            status = prvmICnctUpdateBeaconHC(s, nullptr);
            if (status != NDIS_STATUS_SUCCESS) return status;
            send = Send::Update;
            break;
          default:
            BREADCRUMB();
            break;
        }
      } else {
        if (s->stationCount != 0) prvmICnctRemoveAllMibStations(s);
        send = Send::Unassociated;
      }
    } else if (rxOn->deviceType == kRxOnDeviceIbss) {
      prvmICnctApplyOperationMode(s, rxOn);
      send = Send::Unassociated;
    }
  }
  switch (send) {
    case Send::Nothing:
      return NDIS_STATUS_SUCCESS;
    case Send::Unassociated:
      return sendUnassociated(s, flow);
    case Send::Full:
      status = sendTiming(s, flow, &timing);
      if (status != NDIS_STATUS_SUCCESS) return status;
      status = mCnctUtilSendRxOnCmd(mib, flow, service, prvmICnctRxOnAssocCB, nullptr, 0, 0, 0);
      if (status != NDIS_STATUS_SUCCESS) return status;
      return sendBeacon(s, flow);
    case Send::Update:
      status = mCnctUtilSendRxOnCmd(mib, flow, service, prvmICnctRxOnAssocCB, nullptr, 1, 0, 0);
      if (status != NDIS_STATUS_SUCCESS) return status;
      return sendBeacon(s, flow);
  }
  return NDIS_STATUS_SUCCESS;
}

// Header, fixed fields, then the listed elements list by list into `out`; the template's
// own nodes are left as they are (they belong to the request's flow).
NDIS_STATUS layOut(const MgmtFrameDescriptor* frame, UCHAR* out, USHORT* outLength) {
  ULONG at = 0;
  RtlCopyMemory(out, &frame->header, sizeof(Dot11MgmtHeader));
  at += sizeof(Dot11MgmtHeader);
  if (frame->fixedFields && frame->fixedFieldsLength) {
    if (frame->fixedFieldsLength > kMaxBeaconFrameLength - at) {
      BREADCRUMB();
      return STATUS_UNSUCCESSFUL;
    }
    RtlCopyMemory(out + at, frame->fixedFields, frame->fixedFieldsLength);
    at += frame->fixedFieldsLength;
  }
  for (const IeList& list : frame->ie.lists) {
    ULONG guard = 0;
    for (const IeListNode* n = list.first; n != nullptr && guard < 256; n = n->next, ++guard) {
      if (!n->element) continue;
      const ULONG size = 2u + n->element[1];
      if (size > kMaxBeaconFrameLength - at) {
        BREADCRUMB();
        *outLength = static_cast<USHORT>(at);
        return STATUS_UNSUCCESSFUL;
      }
      RtlCopyMemory(out + at, n->element, size);
      at += size;
    }
  }
  *outLength = static_cast<USHORT>(at);
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS mICnctEvUpdateBeacon(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return STATUS_UNSUCCESSFUL;
  IbssConnectionManager* s = micnctOf(service);
  OidEventRequest* request = mcnctRequest(event);
  if (!request) return STATUS_UNSUCCESSFUL;
  NDIS_STATUS status = mcnctCheckBuffer(request, sizeof(MgmtFrameDescriptor));
  if (status != NDIS_STATUS_SUCCESS) return status;
  MgmtFrameDescriptor descriptor;
  RtlCopyMemory(&descriptor, request->buffer, sizeof(descriptor));
  if (!descriptor.fixedFields || !descriptor.writePosition || descriptor.writePosition < descriptor.fixedFields) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  const ULONG length =
      (static_cast<ULONG>(descriptor.writePosition - descriptor.fixedFields) & 0xFFFF) + sizeof(Dot11MgmtHeader);
  if (length > kMaxBeaconFrameLength) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  bool send = false;
  bool changed = false;
  {
    SpinHold spin(s);
    if (layOut(&descriptor, s->beaconFrame, &s->beaconFrameLength) != NDIS_STATUS_SUCCESS) BREADCRUMB();
    s->lastBeaconTsf = templateTimestamp(s);
    if (s->state == MICNCT_STATE_JOINED && s->radio == MICNCT_RADIO_READY) {
      McnctLock lock(service->mib, false);
      if (!lock.Acquire()) return STATUS_UNSUCCESSFUL;
      status = prvmICnctUpdateBeaconHC(s, &changed);
      if (status != NDIS_STATUS_SUCCESS) return status;
      send = true;
    }
  }
  if (!send) return NDIS_STATUS_SUCCESS;
  if (changed && cfCreateAndPostEvent(flow, MMAC_EV_RXON_CMD_UPDATED, 0, nullptr, 0) != NDIS_STATUS_SUCCESS)
    BREADCRUMB();
  return sendBeacon(s, flow);
}

// Ends a started IBSS (spin lock held through `spin`, which it may release). Suspend
// empties the table; termination ends through the unassociated RXON's reply.
NDIS_STATUS prvmICnctTerminateConnection(IbssConnectionManager* s, FlowContext* flow, bool suspend, SpinHold& spin) {
  Mib* mib = s->head.mib;
  cfCancelDelayedEvent(flow, MMAC_EV_STATION_TABLE_DAEMON);
  {
    McnctLock lock(mib, false);
    if (!lock.Acquire()) return STATUS_UNSUCCESSFUL;
    RxOnParams* rxOn = mcnctRxOn(mib, MIB_VL_RXON);
    if (!rxOn) {
      BREADCRUMB();
      return STATUS_UNSUCCESSFUL;
    }
    rxOn->filterFlags &= ~kRxOnFilterAssociated;
  }
  if (s->radio != MICNCT_RADIO_READY) {
    // No unassociated RXON goes out, so no answer would come: the network ends here
    // (no restore brings it back) and the termination fails.
    s->state = MICNCT_STATE_IDLE;
    if (suspend) return NDIS_STATUS_SUCCESS;
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  s->state = MICNCT_STATE_IDLE;
  if (suspend) {
    micnctSetOrd(s, MIB_IBSS_PS_STATE, 0);
    NDIS_STATUS status = micnctEmptyStations(s, flow);
    spin.Release();
    micnctAtimRequest(s, flow);
    return status;
  }
  spin.Release();
  return cfCreateAndPostEvent(flow, MMAC_EV_RXON_CMD_UPDATED, 0, nullptr, 0);
}

NDIS_STATUS mICnctEvTerminateConnectionImpl(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return STATUS_UNSUCCESSFUL;
  IbssConnectionManager* s = micnctOf(service);
  SpinHold spin(s);
  if (joinU32(s, kJoinKindOffset) != kConnectionKindIbss || s->state == MICNCT_STATE_IDLE) return NDIS_STATUS_SUCCESS;
  return prvmICnctTerminateConnection(s, flow, event->id == MMAC_EV_SUSPEND, spin);
}

NDIS_STATUS mICnctEvResetInit(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return STATUS_UNSUCCESSFUL;
  IbssConnectionManager* s = micnctOf(service);
  SpinHold spin(s);
  if (s->radio == MICNCT_RADIO_READY) s->radio = MICNCT_RADIO_RESETTING;
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS mICnctEvResetComplete(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return STATUS_UNSUCCESSFUL;
  IbssConnectionManager* s = micnctOf(service);
  Mib* mib = service->mib;
  bool ibss = false;
  bool restoring = false;
  HostCommand* adds = nullptr;
  ULONG addCount = 0;
  {
    SpinHold spin(s);
    s->radio = micnctOrd(s, MIB_RADIO_OFF) != 0 ? MICNCT_RADIO_OFF : MICNCT_RADIO_READY;
    McnctLock lock(mib, true);
    if (!lock.Acquire()) return STATUS_UNSUCCESSFUL;
    const RxOnParams* sent = mcnctRxOn(mib, MIB_VL_RXON_SENT);
    RxOnParams* rxOn = mcnctRxOn(mib, MIB_VL_RXON);
    if (sent && rxOn && sent->deviceType == kRxOnDeviceIbss) {
      ibss = true;
      *rxOn = *sent;
      rxOn->filterFlags &= ~kRxOnFilterAssociated;
      rxOn->ofdmBasicRates |= 1;
      rxOn->cckBasicRates |= 1;
      if (checkRxOn(s, rxOn) != NDIS_STATUS_SUCCESS) BREADCRUMB();
      if (s->radio == MICNCT_RADIO_OFF) {
        lock.Release();
        spin.Release();
        return cfCreateAndPostEvent(flow, MMAC_EV_SETUP_COMPLETE, 0, nullptr, 0);
      }
      // A reset that finds a restore under way restores again: the microcode forgot
      // what the interrupted restore had sent.
      if (s->state == MICNCT_STATE_JOINED || s->state == MICNCT_STATE_STARTING ||
          s->state == MICNCT_STATE_RESTORING) {
        s->state = MICNCT_STATE_RESTORING;
        restoring = true;
        if (s->stationCount != 0 &&
            prvmICnctAddAllMibStationTblToUCode(s, flow, &adds, &addCount) != NDIS_STATUS_SUCCESS)
          BREADCRUMB();
        cfCreateAndPostEvent(flow, MMAC_EV_RXON_CMD_UPDATED, 0, nullptr, 0);
      } else {
        cfCreateAndPostEvent(flow, MMAC_EV_SETUP_COMPLETE, 0, nullptr, 0);
      }
    }
  }
  if (!ibss) return cfCreateAndPostEvent(flow, MMAC_EV_SETUP_COMPLETE, 0, nullptr, 0);
  NDIS_STATUS status = mCnctUtilSendRxOnCmd(mib, flow, service, nullptr, prvmICnctAddStationCB, 0, 0, 0);
  if (status != NDIS_STATUS_SUCCESS) return status;
  if (restoring) {
    McnctLock lock(mib, false);
    if (lock.Acquire())
      if (RxOnParams* rxOn = mcnctRxOn(mib, MIB_VL_RXON)) rxOn->filterFlags |= kRxOnFilterAssociated;
  }
  {
    SpinHold spin(s);
    s->stationCount = 0;
  }
  for (ULONG i = 0; i < addCount; ++i) {
    status = mmacAlSendCommandEx(service->fp, &adds[i], nullptr, s, prvmICnctAddStationCB);
    if (status != NDIS_STATUS_SUCCESS) return status;
  }
  return NDIS_STATUS_SUCCESS;
}

// Set-up and resume: an off gate opens (on resume only with the NIC no longer busy), and
// the service answers set-up complete.
NDIS_STATUS openGateAndAnswer(MacService* service, FlowContext* flow, MacEvent* event, bool resume) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return STATUS_UNSUCCESSFUL;
  IbssConnectionManager* s = micnctOf(service);
  {
    SpinHold spin(s);
    if (!resume) {
      if (s->radio == MICNCT_RADIO_OFF) s->radio = MICNCT_RADIO_READY;
    } else if (s->radio == MICNCT_RADIO_OFF && micnctOrd(s, MIB_RADIO_OFF) == 0) {
      s->radio = MICNCT_RADIO_READY;
    }
  }
  return cfCreateAndPostEvent(flow, MMAC_EV_SETUP_COMPLETE, 0, nullptr, 0);
}

NDIS_STATUS mICnctEvSetup(MacService* service, FlowContext* flow, MacEvent* event) {
  return openGateAndAnswer(service, flow, event, false);
}

NDIS_STATUS mICnctEvResume(MacService* service, FlowContext* flow, MacEvent* event) {
  return openGateAndAnswer(service, flow, event, true);
}

NDIS_STATUS mICnctEvRadioOn(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return STATUS_UNSUCCESSFUL;
  IbssConnectionManager* s = micnctOf(service);
  SpinHold spin(s);
  s->radio = MICNCT_RADIO_READY;
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS mICnctEvRadioOff(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return STATUS_UNSUCCESSFUL;
  IbssConnectionManager* s = micnctOf(service);
  NDIS_STATUS status;
  {
    SpinHold spin(s);
    s->radio = MICNCT_RADIO_OFF;
    s->state = MICNCT_STATE_IDLE;
    micnctSetOrd(s, MIB_IBSS_PS_STATE, 0);
    status = micnctEmptyStations(s, flow);
  }
  micnctAtimRequest(s, flow);
  cfCancelDelayedEvent(flow, MMAC_EV_STATION_TABLE_DAEMON);
  return status;
}

NDIS_STATUS mICnctEvUcodeIndicationWhoIsAwakeImpl(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return STATUS_UNSUCCESSFUL;
  IbssConnectionManager* s = micnctOf(service);
  if (!event->data || event->length < sizeof(MmacNotificationRecord)) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  // The notification's bytes live only while it is handled: read them here.
  const auto* note = static_cast<const MmacNotificationRecord*>(event->data);
  constexpr ULONG kHeader = 4;
  if (!note->packet || note->length < kHeader + sizeof(ULONG)) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  ULONG mask = 0;
  RtlCopyMemory(&mask, note->packet + kHeader, sizeof(mask));
  bool post = false;
  {
    SpinHold spin(s);
    if (mask != micnctOrd(s, MIB_IBSS_AWAKE_MASK)) {
      micnctSetOrd(s, MIB_IBSS_AWAKE_MASK, mask);
      post = micnctOrd(s, MIB_IBSS_PS_STATE) != 0;
    }
  }
  return post ? cfCreateAndPostEvent(flow, MMAC_EV_ATIM_AWAKE_UPDATE, 0, nullptr, 0) : NDIS_STATUS_SUCCESS;
}

NDIS_STATUS mICnctEvAtimRequestUpdatedImpl(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return STATUS_UNSUCCESSFUL;
  return micnctAtimRequest(micnctOf(service), flow);
}

NDIS_STATUS mICnctEvOidAntennaDiversity(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return STATUS_UNSUCCESSFUL;
  IbssConnectionManager* s = micnctOf(service);
  OidEventRequest* request = mcnctRequest(event);
  if (!request) return STATUS_UNSUCCESSFUL;
  const bool query = request->kind == 1 || request->kind == 4;
  const bool set = request->kind == 2 || request->kind == 5;
  if (!query && !set) return NDIS_STATUS_SUCCESS;
  NDIS_STATUS status = mcnctCheckBuffer(request, kAntennaDiversityLength);
  if (status != NDIS_STATUS_SUCCESS) return status;
  ULONG values[4];
  RtlCopyMemory(values, request->buffer, sizeof(values));
  if (query) {
    for (ULONG i = 0; i < 3; ++i) values[i] = values[3] ? 0 : micnctOrd(s, MIB_DIVERSITY_11A + i);
    RtlCopyMemory(request->buffer, values, sizeof(values));
    if (request->bytesWritten) *request->bytesWritten = kAntennaDiversityLength;
    return NDIS_STATUS_SUCCESS;
  }
  for (ULONG i = 0; i < 3; ++i) {
    status = micnctSetOrd(s, MIB_DIVERSITY_11A + i, values[i]);
    if (status != NDIS_STATUS_SUCCESS) return status;
  }
  if (request->bytesWritten) *request->bytesWritten = kAntennaDiversityLength;
  return cfCreateAndPostEvent(flow, MMAC_EV_RXON_CMD_UPDATED, 0, nullptr, 0);
}

NDIS_STATUS mICnctEvBeaconStatusNotification(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return STATUS_UNSUCCESSFUL;
  IbssConnectionManager* s = micnctOf(service);
  if (!event->data || event->length < sizeof(MmacNotificationRecord)) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  const auto* note = static_cast<const MmacNotificationRecord*>(event->data);
  constexpr ULONG kHeader = 4;
  MibHostCmdTable* table = service->mib->hostCmdTable;
  const MhiffCommandEntry* entry = table ? mibMhiffTblGetEntry(table, BeaconNotification, kMhiffRowReceived) : nullptr;
  if (!note->packet || !entry || note->length < kHeader + entry->fixedLength) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  BeaconStatus beacon{};
  NDIS_STATUS status = mhiffTranslateCmd(service->mib, BeaconNotification, kMhiffRowReceived, note->packet + kHeader,
                                         &beacon, note->length - kHeader);
  if (status != NDIS_STATUS_SUCCESS) return status;
  IbssBeaconTxStatus report{};
  report.beaconState = beacon.beaconState;
  report.timestamp = (static_cast<ULONG64>(beacon.timestampHigh) << 32) | beacon.timestampLow;
  if (report.beaconState == 1) {
    SpinHold spin(s);
    s->lastBeaconTsf = report.timestamp;
  }
  mmacAlMpIndicateStatus(service->fp, MMAC_STATUS_BEACON_TX_STATUS, &report, sizeof(report));
  return NDIS_STATUS_SUCCESS;
}

const Subscription kSubscriptions[] = {
    {MMAC_EV_JOIN, mICnctEvStartRequest},
    {MMAC_EV_IBSS_BEACON, mICnctEvUpdateBeacon},
    {MMAC_EV_SETUP, mICnctEvSetup},
    {MMAC_EV_RESET_COMPLETE, mICnctEvResetComplete},
    {MMAC_EV_NTF_BEACON_STATUS, mICnctEvBeaconStatusNotification},
    {MMAC_EV_OID_ANTENNA_DIVERSITY, mICnctEvOidAntennaDiversity},
    {MMAC_EV_RADIO_OFF, mICnctEvRadioOff},
    {MMAC_EV_RADIO_ON, mICnctEvRadioOn},
    {MMAC_EV_RESET_INIT, mICnctEvResetInit},
    {MMAC_EV_RESUME, mICnctEvResume},
    {MMAC_EV_RXON_CMD_UPDATED, mICnctEvRxOnCmdUpdated},
    {MMAC_EV_STATION_TABLE_DAEMON, mICnctEvStationTableDaemon},
    {MMAC_EV_EXCLUDED_MAC_LIST, mICnctDot11SetExcludedMacAddressList},
    {MMAC_EV_ENUM_ASSOCIATION_INFO, mICnctDot11EnumAssociationInfo},
    {MMAC_EV_IBSS_POWER_MGMT_STATE, mICnctEvOidPowerMgmtState},
    {MMAC_EV_VORN_STATION_TABLE, mICnctVornStaTbl},
    {MMAC_EV_SUSPEND, mICnctEvTerminateConnection},
};

// The permanent subscriptions.
NDIS_STATUS prvmICnctRegisterEvents(MacService* service) {
  for (const Subscription& row : kSubscriptions) {
    if (emRegisterHandlerForEvent(service->fp->eventManager, row.eventId, service->serviceId, row.handler) !=
        NDIS_STATUS_SUCCESS) {
      BREADCRUMB();
      return STATUS_UNSUCCESSFUL;
    }
  }
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS mICnctEvInit(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return STATUS_UNSUCCESSFUL;
  IbssConnectionManager* s = micnctOf(service);
  Mib* mib = service->fp ? service->fp->mib : nullptr;
  if (!mib || !mib->ordTable) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  service->mib = mib;
  service->ordTable = mib->ordTable;
  service->varLenTable = mib->varLenTable;
  service->staTable = mib->staTable;
  service->regIntTable = mib->regIntTable;
  service->regStrTable = mib->regStrTable;
  service->chTable = mib->chTable;
  service->hostCmdTable = mib->hostCmdTable;
  if (!mib->staTable || !mib->varLenTable) {
    BREADCRUMB();
    return NDIS_STATUS_SUCCESS;
  }
  micnctSetOrd(s, MIB_OPERATIONAL_RATES, kIbssOperationalRatesDefault);
  micnctSetOrd(s, MIB_IBSS_AWAKE_MASK, 0xFFFFFFFF);
  micnctSetOrd(s, MIB_IBSS_PS_STATE, 0);
  if (!mib->regIntTable || micnctSetOrd(s, MIB_ATIM_WINDOW, micnctReg(s, kRegRecommendedAtimWindow)) ||
      micnctSetOrd(s, MIB_DIVERSITY_11A, micnctReg(s, kRegDiversity11a)) ||
      micnctSetOrd(s, MIB_DIVERSITY_11B, micnctReg(s, kRegDiversity11b)) ||
      micnctSetOrd(s, MIB_DIVERSITY_11G, micnctReg(s, kRegDiversity11g))) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  return prvmICnctRegisterEvents(service);
}

NDIS_STATUS mICnctRemoveService(MacService* service) {
  if (!service) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  auto* s = micnctOf(service);
  if (s->rateWalk) mibRecordIteratorFree(s->rateWalk);
  NdisFreeSpinLock(&s->lock);
  OsFreeMemory(s);
  return NDIS_STATUS_SUCCESS;
}

}  // namespace

NDIS_STATUS mICnctEvRxOnCmdFill(MacService* service, FlowContext* flow, MacEvent* event) {
  return mICnctEvRxOnCmdFillImpl(service, flow, event);
}
NDIS_STATUS mICnctEvTerminateConnection(MacService* service, FlowContext* flow, MacEvent* event) {
  return mICnctEvTerminateConnectionImpl(service, flow, event);
}
NDIS_STATUS mICnctEvAtimRequestUpdated(MacService* service, FlowContext* flow, MacEvent* event) {
  return mICnctEvAtimRequestUpdatedImpl(service, flow, event);
}
NDIS_STATUS mICnctEvUcodeIndicationWhoIsAwake(MacService* service, FlowContext* flow, MacEvent* event) {
  return mICnctEvUcodeIndicationWhoIsAwakeImpl(service, flow, event);
}

bool micnctFindIe(const UCHAR* frame, ULONG length, UCHAR id, McnctIeView* out) {
  ULONG at = sizeof(Dot11MgmtHeader) + kIbssFixedFieldsLength;
  while (at + 2 <= length) {
    const ULONG bodyLength = frame[at + 1];
    if (at + 2 + bodyLength > length) return false;  // runs past the frame
    if (frame[at] == id) {
      out->body = frame + at + 2;
      out->length = bodyLength;
      return true;
    }
    at += 2 + bodyLength;
  }
  return false;
}

NDIS_STATUS micnctAtimRequest(IbssConnectionManager* s, FlowContext* flow) {
  if (micnctOrd(s, MIB_ATIM_WINDOW) == 0) return NDIS_STATUS_SUCCESS;
  auto* body = static_cast<AtimRequest*>(cfAllocate(flow, sizeof(AtimRequest)));
  if (!body) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  {
    SpinHold spin(s);
    const ULONG pending = micnctOrd(s, MIB_IBSS_PS_STATE);
    ULONG slots = micnctOrd(s, MIB_STATION_SLOTS);
    if (slots > kAtimRequestMaxStations) slots = kAtimRequestMaxStations;
    for (ULONG i = 0; i < slots; ++i)
      if (pending & (1u << i)) body->stations[body->count++] = static_cast<UCHAR>(i);
    if (s->radio != MICNCT_RADIO_READY) return NDIS_STATUS_SUCCESS;
  }
  HostCommand command{};
  command.commandId = HOST_CMD_ATIM_REQUEST;
  command.length = static_cast<USHORT>(4 + body->count);
  command.payload = body;
  command.flowContext = flow;
  return mmacAlSendCommandEx(s->head.fp, &command, nullptr, nullptr, nullptr);
}

NDIS_STATUS prvmICnctRxOnUnAssocCB(PVOID context, const TxReply*, PVOID*) {
  auto* s = static_cast<IbssConnectionManager*>(context);
  if (!s) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  micnctAcquire(s);
  const ULONG state = s->state;
  const ULONG radio = s->radio;
  if (state == MICNCT_STATE_STARTING) {
    NdisReleaseSpinLock(&s->lock);
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  const bool ibss = joinU32(s, kJoinKindOffset) == kConnectionKindIbss;
  if (state == MICNCT_STATE_RESTORING && ibss) {
    // The unassociated step of the restore is done: the next update sends the associated
    // part. Without the bit that update would send the unassociated RXON again, whose
    // completion would come back here, without end.
    if (radio == MICNCT_RADIO_READY) {
      McnctLock lock(s->head.mib, false);
      if (!lock.Acquire()) {
        NdisReleaseSpinLock(&s->lock);
        return STATUS_UNSUCCESSFUL;
      }
      if (RxOnParams* rxOn = mcnctRxOn(s->head.mib, MIB_VL_RXON)) rxOn->filterFlags |= kRxOnFilterAssociated;
    }
    NdisReleaseSpinLock(&s->lock);
    if (radio == MICNCT_RADIO_READY) return fpStartFlowWithEvent(s->head.fp, MMAC_EV_RXON_CMD_UPDATED, 0, nullptr, 0);
    return NDIS_STATUS_SUCCESS;
  }
  // A restore whose join was replaced by one of another kind ends here: its set-up answer
  // would otherwise never come.
  const bool restoreEnded = state == MICNCT_STATE_RESTORING;
  s->state = MICNCT_STATE_IDLE;
  setJoinKind(s, kConnectionKindInfrastructure);
  NdisReleaseSpinLock(&s->lock);
  prvmICnctUnsubscribeJoinEvents(s);
  const PhyConfigResponse report{0, 1};
  mmacAlMpIndicateStatus(s->head.fp, MMAC_STATUS_PHY_CONFIG_RESP, const_cast<PhyConfigResponse*>(&report),
                         sizeof(report));
  if (restoreEnded) return fpStartFlowWithEvent(s->head.fp, MMAC_EV_SETUP_COMPLETE, 0, nullptr, 0);
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS prvmICnctRxOnAssocCB(PVOID context, const TxReply* reply, PVOID*) {
  auto* s = static_cast<IbssConnectionManager*>(context);
  if (!s) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  const ULONG status = (reply && reply->packet && reply->length >= 2 && (reply->packet[1] & kReplyErrorBit))
                           ? static_cast<ULONG>(STATUS_UNSUCCESSFUL)
                           : 0;
  micnctAcquire(s);
  const ULONG state = s->state;
  if (state == MICNCT_STATE_RESTORING || state == MICNCT_STATE_STARTING) s->state = MICNCT_STATE_JOINED;
  NdisReleaseSpinLock(&s->lock);
  if (state == MICNCT_STATE_RESTORING) return fpStartFlowWithEvent(s->head.fp, MMAC_EV_SETUP_COMPLETE, 0, nullptr, 0);
  if (state == MICNCT_STATE_STARTING) {
    PhyConfigResponse report{status, 0};
    mmacAlMpIndicateStatus(s->head.fp, MMAC_STATUS_PHY_CONFIG_RESP, &report, sizeof(report));
  }
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS prvmICnctRxOnTimingCB(PVOID, const TxReply* reply, PVOID*) {
  if (!reply || !reply->packet || reply->refused) BREADCRUMB();
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS prvmICnctUpdateBeaconCB(PVOID, const TxReply* reply, PVOID*) {
  if (reply && reply->packet && reply->length >= 2 && (reply->packet[1] & kReplyErrorBit)) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS mICnctAddService(FlowProcessor* fp, ULONG serviceId, MacService** out) {
  if (!fp || !out || !fp->eventManager) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  auto* s = static_cast<IbssConnectionManager*>(OsAllocateZeroedMemory(sizeof(IbssConnectionManager)));
  if (!s) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  s->head.serviceId = serviceId;
  s->head.fp = fp;
  s->head.freeFn = mICnctRemoveService;
  s->head.mib = fp->mib;
  static_assert(sizeof(kName) <= sizeof(s->head.name));
  RtlCopyMemory(s->head.name, kName, sizeof(kName));
  NdisAllocateSpinLock(&s->lock);
  setJoinKind(s, kConnectionKindInfrastructure);
  if (mibRecordIteratorConstruct(&s->rateWalk) != NDIS_STATUS_SUCCESS ||
      emInitializeTimerForEvent(fp->eventManager, MMAC_EV_STATION_TABLE_DAEMON) != NDIS_STATUS_SUCCESS ||
      emRegisterHandlerForEvent(fp->eventManager, MMAC_EV_INIT, serviceId, mICnctEvInit) != NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    mICnctRemoveService(&s->head);
    return STATUS_UNSUCCESSFUL;
  }
  *out = &s->head;
  return NDIS_STATUS_SUCCESS;
}
