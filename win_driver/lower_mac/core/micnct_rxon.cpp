// The IBSS connection service's beacon template and commands: the template read and laid
// out, the rates element, the beacon, timing and RXON commands, the RXON fill and update
// handlers and the beacon update.
#include "win_driver/lower_mac/core/micnct_service_internal.h"
#include "win_driver/lower_mac/core/micnct_internal.h"
#include "win_driver/lower_mac/data_path/mrx.h"

#include "win_driver/hardware/mhiff_card.h"
#include "win_driver/lower_mac/aux/mutil.h"
#include "win_driver/lower_mac/core/mmac_send.h"

namespace {

constexpr ULONG kBeaconTxFlags = 0x12010;

// Both code tables are indexed by the bit position in a rate mask and must stay parallel to the
// rate tables below: CCK bit 0 is rate 2, which is 1 Mbit/s, with code 10.
constexpr UCHAR kCckRateCodes[4] = {10, 20, 55, 110};
constexpr UCHAR kOfdmRateCodes[8] = {13, 15, 5, 7, 9, 11, 1, 3};
constexpr UCHAR kCckRates[4] = {2, 4, 11, 22};                  // 500 kbit/s units
// OFDM bit 0 is 12, that is 6 Mbit/s, and bit 7 is 108, that is 54 Mbit/s.
constexpr UCHAR kOfdmRates[8] = {12, 18, 24, 36, 48, 72, 96, 108};

// The mask bit of a rate byte: true with the kind (0 OFDM, 1 CCK) and bit, or false.
bool rateBit(UCHAR rate, ULONG* kind, ULONG* bit) {
  // Bit 7 of a rate byte marks a basic rate and is not part of the value: 0x96 becomes 0x16, or
  // 22, which is CCK bit 3.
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

// An empty mask gives 32, which the callers' range tests turn into the first rate code instead of
// an index past the table.
ULONG lowestBit(ULONG mask) {
  for (ULONG i = 0; i < 32; ++i)
    if (mask & (1u << i)) return i;
  return 32;
}

// ---- The laid-out template ------------------------------------------------------------

USHORT templateCapability(const IbssConnectionManager* s) {
  // The capability follows the 8-byte timestamp and the 2-byte interval and is little-endian. A
  // template too short to hold it reads as 0, so short preamble counts as not offered.
  const ULONG at = sizeof(Dot11MgmtHeader) + 10;
  if (s->beaconFrameLength < at + 2) return 0;
  return static_cast<USHORT>(s->beaconFrame[at] | (s->beaconFrame[at + 1] << 8));
}

// A template too short for a timestamp gives 0, and the timing then counts from the start of the
// TSF.
ULONG64 templateTimestamp(const IbssConnectionManager* s) {
  const ULONG at = sizeof(Dot11MgmtHeader);
  ULONG64 v = 0;
  if (s->beaconFrameLength >= at + 8) RtlCopyMemory(&v, s->beaconFrame + at, sizeof(v));
  return v;
}

// The ERP flag byte of the template, -1 without an ERP element.
int templateErp(const IbssConnectionManager* s) {
  McnctIeView ie;
  // The length test keeps an empty ERP element from being read. Callers test for a value above 0,
  // so a missing element and a flag byte of 0 have the same effect.
  if (!micnctFindIe(s->beaconFrame, s->beaconFrameLength, kIeIdErp, &ie) || ie.length < 1) return -1;
  return ie.body[0];
}

// Short preamble follows the template's capability; an ERP flag byte other than 0 sets
// protection (never cleared here) and its Barker bit takes short preamble away.
bool prvmICnctUpdateRxOnFromBeacon(IbssConnectionManager* s, RxOnParams* rxOn) {
  // The whole word is compared at the end. Short preamble set from the capability and taken back
  // by the Barker bit in the same pass therefore does not count as a change.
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
  // The mask holds OFDM basic, CCK basic, OFDM supported and CCK supported from the low byte up,
  // and the array index is the kind from rateBit. With 0x0CFC0303, rate byte 0x02 (CCK bit 0) is
  // basic and becomes 0x82, while 0x8B (CCK bit 2) is supported and becomes 0x0B.
  const ULONG basic[2] = {rates & 0xFF, (rates >> 8) & 0xFF};
  const ULONG supported[2] = {(rates >> 16) & 0xFF, (rates >> 24) & 0xFF};
  for (ULONG i = 0; i < length; ++i) {
    ULONG kind = 0;
    ULONG bit = 0;
    // The walk ends at the first byte that is unknown or in neither mask. Bytes before it have
    // already been re-marked, and the element keeps its length.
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

// Rewrites the elements in place inside the service's template, which is why the view's const is
// cast away. Supported rates are required; extended rates are marked when present. It has to run
// before the template is copied into the beacon command.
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
  // Done first, because the band and basic rates read below come from the same RXON.
  // mICnctEvUpdateBeacon uses the change result to ask for an RXON update; callers that are about
  // to send the RXON anyway pass null.
  const bool changed = prvmICnctUpdateRxOnFromBeacon(s, rxOn);
  if (rxOnChanged) *rxOnChanged = changed;
  // Clears what an earlier, possibly longer frame left behind and lets the flags below start from
  // 0.
  RtlZeroMemory(&s->beaconCommand, sizeof(s->beaconCommand));
  TxCommandParams& tx = s->beaconCommand.tx;
  tx.frameLength = s->beaconFrameLength;
  // The beacon goes out at the lowest basic rate of the band. CCK basic mask 0x03 gives bit 0 and
  // code 10; an empty mask gives the first code as well.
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
  // The top slot is the broadcast station of context 0, the number mCnctUtilAddBroadCast assigns:
  // station 31 with 32 slots.
  tx.stationIndex = static_cast<UCHAR>(slots - 1);
  tx.timeLimit = 0xFFFFFFFF;
  const ULONG rates = micnctOrd(s, MIB_OPERATIONAL_RATES);
  // Basic and supported rates are merged by kind: 0x0CFC0303 gives an OFDM mask of 0xFF and a CCK
  // mask of 0x0F.
  tx.ofdmRateMask = static_cast<UCHAR>((rates & 0xFF) | ((rates >> 16) & 0xFF));
  tx.cckRateMask = static_cast<UCHAR>(((rates >> 8) & 0xFF) | ((rates >> 24) & 0xFF));
  NDIS_STATUS status = prvmICnctUpdateRatesIe(s);
  if (status != NDIS_STATUS_SUCCESS) return status;
  // A template whose interval is 0 advertises the interval the timing runs.
  constexpr ULONG kIntervalAt = sizeof(Dot11MgmtHeader) + 8;
  // The interval is written into the template itself, so later builds find it nonzero and keep it.
  // MIB_BEACON_INTERVAL must be current by now, which is why the timing is prepared before the
  // beacon on a full start.
  if (s->beaconFrameLength >= kIntervalAt + 2 && s->beaconFrame[kIntervalAt] == 0 &&
      s->beaconFrame[kIntervalAt + 1] == 0) {
    const USHORT running = static_cast<USHORT>(micnctOrd(s, MIB_BEACON_INTERVAL));
    RtlCopyMemory(s->beaconFrame + kIntervalAt, &running, sizeof(running));
  }
  // Copied after the rates and interval were patched, since the command must carry the patched
  // bytes.
  RtlCopyMemory(s->beaconCommand.frame, s->beaconFrame, s->beaconFrameLength);
  s->beaconCommand.frameLength = s->beaconFrameLength;
  // The check argument holds pointers to the MIB's RXON and to the command's frame, not copies;
  // sendBeacon passes it along with the command.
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
  // The interval is divided by one more than the number of whole units it contains, which brings
  // it below the unit. With unit 1024, an interval of 100 is divided by 1 and stays 100, while
  // 2000 is divided by 2 and becomes 1000. As the unit is masked to 16 bits, the result fits the
  // 16-bit field. The sum is formed in 64 bits so that it cannot wrap.
  ULONG unit = micnctOrd(s, MIB_BEACON_TIMER_UNIT) & 0xFFFF;
  if (unit == 0) {
    BREADCRUMB();
    unit = 1024;
  }
  // A unit of 1 would give an interval of 0 and a division by it below.
  ULONG effective = static_cast<ULONG>(interval / ((ULONG64{unit} + interval) / unit));
  // Reached when the divisor exceeds the interval, as with unit 1 and interval 100. A zero here
  // would make the period zero and the modulo below a division by zero.
  if (effective == 0) {
    BREADCRUMB();
    effective = 1;
  }
  // A running or restored IBSS continues from the last recorded beacon time; a new one begins at
  // the template's timestamp.
  const ULONG64 tsf =
      (s->state == MICNCT_STATE_RESTORING || s->state == MICNCT_STATE_JOINED) ? s->lastBeaconTsf : templateTimestamp(s);
  // One TU is 1024 microseconds.
  const ULONG64 period = static_cast<ULONG64>(effective) * 1024;
  RtlZeroMemory(&s->timing, sizeof(s->timing));
  s->timing.timestamp = tsf;
  s->timing.beaconInterval = static_cast<USHORT>(effective);
  s->timing.reserved10 = static_cast<USHORT>(micnctOrd(s, MIB_ATIM_WINDOW));  // the ATIM window
  // Time left to the next beacon boundary. With interval 100 the period is 102400; timestamp
  // 250000 lies 45200 into it, leaving 57200. A timestamp exactly on a boundary gives a full
  // period, so the value is not 0.
  s->timing.nextBeaconUs = static_cast<ULONG>(period - tsf % period);
  s->timing.listenInterval = kRxOnTimingListenInterval;
  // Publishes the adjusted interval, which may differ from the one asked for;
  // prvmICnctUpdateBeaconHC puts it into templates that carry 0.
  micnctSetOrd(s, MIB_BEACON_INTERVAL, effective);
}

// ---- Sending --------------------------------------------------------------------------

NDIS_STATUS sendBeacon(IbssConnectionManager* s, FlowContext* flow) {
  // The length varies with the frame: the fixed part comes from the command table and the frame
  // length is added to it. Without a table or entry the fixed part counts as 0. The payload is the
  // service's own command, not a flow copy.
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

// Copies the timing into flow memory. The caller passes a snapshot taken under the spin lock,
// because the service's own timing may be rewritten once the lock is released.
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

// Unlike the associated sends, which pass null there, this one also hands over the add-station
// callback.
NDIS_STATUS sendUnassociated(IbssConnectionManager* s, FlowContext* flow) {
  return mCnctUtilSendRxOnCmd(s->head.mib, flow, &s->head, prvmICnctRxOnUnAssocCB, prvmICnctAddStationCB, 0, 0, 0);
}

}  // namespace

// The IBSS fields of the prepared RXON from the join (connection kind 2 only).
NDIS_STATUS prvmICnctRxOnCmdInit(IbssConnectionManager* s, RxOnParams* rxOn) {
  // For another connection kind the RXON is left untouched and the call succeeds.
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
  // An assignment, so flags from an earlier RXON are dropped; the band, ERP and slot bits must be
  // added after it. The filter flags further down are ORed in and keep their earlier bits.
  rxOn->flags = kRxOnFlagShortPreamble;
  const bool band24 = joinU16(s, kJoinBandOffset) == 0;
  if (band24) {
    rxOn->flags = (rxOn->flags | kRxOnFlagBand24 | kRxOnFlagBand24Companion) & ~kRxOnFlagCckOnly;
    const USHORT mode = joinU16(s, kJoinPhyModeOffset);
    if (mode == 1 || mode == 2) {
      // The ERP byte comes from the laid-out template, so protection is right just when the beacon
      // was stored before this runs. PHY mode 0 skips the ERP handling, and modes above 2 are
      // refused.
      const int erp = templateErp(s);
      if (erp > 0) {
        rxOn->flags |= kRxOnFlagBand24Companion | kRxOnFlagProtection;
        if (erp & 0x04) rxOn->flags &= ~kRxOnFlagShortPreamble;
      }
      // Without an OFDM basic rate, bits 0, 2 and 4 are used: 6, 12 and 24 Mbit/s.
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

// Runs the command check on an RXON without sending it. The send flag is dropped; the status is
// the answer.
NDIS_STATUS checkRxOn(IbssConnectionManager* s, RxOnParams* rxOn) {
  ULONG sendFlag = 0;
  return mhiffCheckCommand(s->head.mib, RxOnCommand, rxOn, nullptr, nullptr, &sendFlag);
}

namespace {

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
  // A sniffer channel applies in modes 0 and 2 when it is nonzero and the band is not 2. Mind the
  // band's meaning: 0 here clears the 2.4 GHz flag, whereas 0 in the join request's band field
  // selects 2.4 GHz.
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

NDIS_STATUS mICnctEvRxOnCmdFillImpl(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return STATUS_UNSUCCESSFUL;
  IbssConnectionManager* s = micnctOf(service);
  SpinHold spin(s);
  McnctLock lock(service->mib, false);
  if (!lock.Acquire()) return STATUS_UNSUCCESSFUL;
  RxOnParams* rxOn = mcnctRxOn(service->mib, MIB_VL_RXON);
  // An RXON of another device type belongs to another connection service, so it is neither changed
  // nor announced.
  if (!rxOn || rxOn->deviceType != kRxOnDeviceIbss) return NDIS_STATUS_SUCCESS;
  // The change result is ignored: the updated event is posted even when no flag moved, since the
  // fill has to be followed by a send.
  prvmICnctUpdateRxOnFromBeacon(s, rxOn);
  return cfCreateAndPostEvent(flow, MMAC_EV_RXON_CMD_UPDATED, 0, nullptr, 0);
}

}  // namespace

// Chooses what to send under the spin lock and the MIB lockers, and sends after both are released.
// An associated RXON leads to a full start when starting or restoring and to an update when
// joined; an unassociated one goes out alone. When the join is not an IBSS, an RXON of IBSS device
// type is prepared for monitoring and sent unassociated.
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
      // Makes the lowest rate of each kind basic, 6 Mbit/s for OFDM and 1 Mbit/s for CCK. The
      // beacon rate chosen later from these masks is then the first code in either band.
      rxOn->ofdmBasicRates |= 1;
      rxOn->cckBasicRates |= 1;
      if (rxOn->filterFlags & kRxOnFilterAssociated) {
        switch (s->state) {
          // Restoring is a full start that first asks for the ATIM request to be renewed when
          // there are peers.
          case MICNCT_STATE_RESTORING:
            if (s->stationCount != 0) cfCreateAndPostEvent(flow, MMAC_EV_ATIM_REQUEST_UPDATED, 0, nullptr, 0);
            [[fallthrough]];
          case MICNCT_STATE_STARTING:
            // The timing comes before the beacon because it sets the interval that a template with
            // interval 0 takes over.
            prvmICnctUpdateTimingHC(s, joinU16(s, kJoinBeaconIntervalOffset));
            timing = s->timing;
            status = prvmICnctUpdateBeaconHC(s, nullptr);
            if (status != NDIS_STATUS_SUCCESS) return status;
            // Starts the ageing tick. Failing to schedule it leaves a breadcrumb but does not hold
            // up the IBSS.
            if (cfCreateAndPostDelayedEvent(flow, MMAC_EV_STATION_TABLE_DAEMON, nullptr, 0, kIbssAgeingTickMs, 0) !=
                NDIS_STATUS_SUCCESS)
              BREADCRUMB();
            send = Send::Full;
            break;
          // The timing already runs, so just the RXON and the beacon are renewed.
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
      // Timing, then the associated RXON, then the beacon. A failure ends the sequence, so no
      // beacon is sent for an RXON that could not be sent.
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

namespace {

// Header, fixed fields, then the listed elements list by list into `out`; the template's
// own nodes are left as they are (they belong to the request's flow).
NDIS_STATUS layOut(const MgmtFrameDescriptor* frame, UCHAR* out, USHORT* outLength) {
  // `out` must have room for kMaxBeaconFrameLength bytes. `at` stays within that limit throughout,
  // so the subtractions in the size tests cannot wrap.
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
    // At most 256 nodes are followed in each list, so a list linked into a circle still ends.
    // Nodes without an element are skipped but counted.
    ULONG guard = 0;
    for (const IeListNode* n = list.first; n != nullptr && guard < 256; n = n->next, ++guard) {
      if (!n->element) continue;
      // An element is its id byte, its length byte and the body, so a length byte of 8 takes 10
      // bytes.
      const ULONG size = 2u + n->element[1];
      // When an element does not fit, the length stops after the last whole one, so searches of
      // the template do not meet a cut element.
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

}  // namespace

// Stores the new template in whatever state the service is, but sends it at once just when joined
// with the radio ready. Otherwise it waits in the service until mICnctEvRxOnCmdUpdated builds the
// beacon from it.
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
  // Size of the frame as the descriptor states it, taken from its write position. layOut applies
  // its own limits to the pieces it really copies.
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
    // A layout that failed is traced and the handler goes on with what was stored.
    if (layOut(&descriptor, s->beaconFrame, &s->beaconFrameLength) != NDIS_STATUS_SUCCESS) BREADCRUMB();
    // Keeps the time base for a later restore in step with the stored template.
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
  // The new template altered the RXON flags, so the RXON has to be sent again too. A failed post
  // does not keep the beacon back.
  if (changed && cfCreateAndPostEvent(flow, MMAC_EV_RXON_CMD_UPDATED, 0, nullptr, 0) != NDIS_STATUS_SUCCESS)
    BREADCRUMB();
  return sendBeacon(s, flow);
}

NDIS_STATUS mICnctEvRxOnCmdFill(MacService* service, FlowContext* flow, MacEvent* event) {
  return mICnctEvRxOnCmdFillImpl(service, flow, event);
}

// A refused timing command is traced but still reported as success.
NDIS_STATUS prvmICnctRxOnTimingCB(PVOID, const TxReply* reply, PVOID*) {
  if (!reply || !reply->packet || reply->refused) BREADCRUMB();
  return NDIS_STATUS_SUCCESS;
}

// Fails just on the reply's error bit; a missing reply or one shorter than two bytes passes as
// success.
NDIS_STATUS prvmICnctUpdateBeaconCB(PVOID, const TxReply* reply, PVOID*) {
  if (reply && reply->packet && reply->length >= 2 && (reply->packet[1] & kReplyErrorBit)) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  return NDIS_STATUS_SUCCESS;
}
