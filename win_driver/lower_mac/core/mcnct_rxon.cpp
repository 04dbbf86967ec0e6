// The RXON: its initial record, the one sender with the commands that accompany it
// (noisy platform, power save, broadcast station), the associated update, the timing
// command, the resends after parameter changes and the reply callbacks.
#include "win_driver/lower_mac/aux/mutil.h"
#include "win_driver/lower_mac/core/mcnct_internal.h"
#include "win_driver/lower_mac/core/mmac_send.h"

namespace {

// Builds the RXON host commands from a prepared record in the variable-length table and sends them
// with their companion commands. Handlers change the prepared record under the locker;
// mCnctUtilSendRxOnCmd then copies it, stores it in the matching sent slot and issues the commands
// after releasing the locker. Replies arrive in the callbacks at the end, which move the
// connection state on or indicate a status. mcnctPrvInitRxOnCmd has to run first, because the
// later steps expect both the prepared and the sent record to exist.
constexpr ULONG kRxOnLength = sizeof(RxOnParams);

// Service ids count from one, so id n sits in slot n - 1, and the count check keeps that index in
// range. The id is compared again before the cast, so a slot holding another service gives null.
ConnectionService* connectionServiceOf(FlowProcessor* fp) {
  if (!fp || !fp->services || fp->services->count < kMcnctServiceId) return nullptr;
  MacService* s = fp->services->slots[kMcnctServiceId - 1];
  return s && s->serviceId == kMcnctServiceId ? mcnctOf(s) : nullptr;
}

// The tests run left to right: pointer and length are checked before the second packet byte is
// read. A missing or short reply counts as refused, as does one with bit 0x40 set in that byte.
bool replyRefused(const TxReply* reply) {
  return !reply || !reply->packet || reply->length < 2 || reply->refused || (reply->packet[1] & 0x40) != 0;
}

// Operation mode into the prepared RXON of the main context.
void mCnctUtilAddRxOnSnifferData(Mib* mib, RxOnParams* rxOn) {
  MibOrdinalTable* ord = mib->ordTable;
  const ULONG mode = mibOrdTblGet(ord, MIB_CURRENT_OPERATION_MODE);
  // Mode 1 keeps the record's band and channel and just widens the filter; the sniffer ordinals
  // are not read.
  if (mode == 1) {
    rxOn->filterFlags |= 0x03;
    rxOn->flags |= kRxOnFlagMonitor;
    return;
  }
  if (mode != 0 && mode != 2) return;
  const ULONG band = mibOrdTblGet(ord, MIB_SNIFFER_BAND);
  const ULONG channel = mibOrdTblGet(ord, MIB_SNIFFER_CHANNEL);
  // Band 2 or channel 0 means no sniffer channel is chosen, and the record stays as it was.
  if (band == 2 || channel == 0) return;
  if (band == 0) rxOn->flags = (rxOn->flags & ~0x3u) | kRxOnFlagShortSlot;
  if (band == 1) rxOn->flags |= kRxOnFlagBand24;
  rxOn->filterFlags |= 0x5F;
  rxOn->channel = static_cast<USHORT>(channel);
  // The mask clears bits 22, 25 and 26 before the channel offset is applied, so leftovers of an
  // earlier channel layout in those bits do not survive.
  rxOn->flags = (rxOn->flags & 0xF9BFFFFFu) | kRxOnFlagMonitor;
  const ULONG offset = mibOrdTblGet(ord, MIB_SNIFFER_CHANNEL_OFFSET);
  // Offset 0 leaves the fat flag unset here, 1 sets it alone, and any other value also sets the
  // extension-below flag.
  if (offset != 0) {
    rxOn->flags |= kRxOnFlagFat;
    if (offset != 1) rxOn->flags |= kRxOnFlagExtensionBelow;
  }
}

// The noisy-platform command, filled here and sent by the caller with no locker held.
bool mcnctUtilNoisyPlatformCmd(Mib* mib, FlowContext* flow, HostCommand* out) {
  // False means "send nothing", both when the setting is off and when allocation fails; the RXON
  // goes out without the command in either case.
  if (mibRegTblGet(mib->regIntTable, kRegNoisyPlatformCmdSend) == 0) return false;
  auto* body = static_cast<NoisyPlatformParams*>(cfAllocate(flow, sizeof(NoisyPlatformParams)));
  if (!body) {
    BREADCRUMB();
    return false;
  }
  // Nine consecutive settings starting at kRegNoisyPlatformFirst, each cut to 16 bits.
  for (ULONG i = 0; i < 9; i++)
    body->values[i] = static_cast<USHORT>(mibRegTblGet(mib->regIntTable, kRegNoisyPlatformFirst + i));
  *out = HostCommand{HOST_CMD_NOISY_PLATFORM, sizeof(NoisyPlatformParams), body, nullptr, flow};
  return true;
}

// The full RXON: filter and operation mode applied to the prepared record; the payload
// is filled by the caller with the copy taken under the locker.
void mCnctUtilBuildFullRxOn(Mib* mib, FlowContext* flow, RxOnParams* rxOn, ULONG context, HostCommand* out,
                            HostCommand* noisy, bool* noisyPrepared) {
  *noisyPrepared = false;
  // The beacon-aware bit and the noisy-platform command belong to an associated RXON; an
  // unassociated one leaves noisyPrepared false.
  if (rxOn->filterFlags & kRxOnFilterAssociated) {
    if (mibRegTblGet(mib->regIntTable, kRegForceBcnAware) != 0) rxOn->filterFlags |= kRxOnFilterBeaconAware;
    *noisyPrepared = mcnctUtilNoisyPlatformCmd(mib, flow, noisy);
  }
  *out = HostCommand{};
  out->flowContext = flow;
  // The second context returns before the operation mode is applied, so sniffer settings reach the
  // main context's record alone.
  if (context == 1) {
    out->commandId = HOST_CMD_PAN_RXON;
    return;
  }
  out->commandId = RxOnCommand;
  mCnctUtilAddRxOnSnifferData(mib, rxOn);
}

// Builds the short update, which carries nine fields. It succeeds when the prepared record differs
// from the last sent one in nothing but those fields; the caller passes a failure on and sends
// nothing.
NDIS_STATUS mCnctUtilBuildRxOnAssociated(Mib* mib, FlowContext* flow, const RxOnParams* rxOn, ULONG context,
                                         const RxOnParams* sent, HostCommand* out) {
  // Without a sent record there is nothing to compare with, so the short form cannot be justified.
  if (!sent) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  auto* update = static_cast<RxOnAssocParams*>(cfAllocate(flow, sizeof(RxOnAssocParams)));
  if (!update) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  update->flags = rxOn->flags;
  update->filterFlags = rxOn->filterFlags;
  update->ofdmBasicRates = rxOn->ofdmBasicRates;
  update->cckBasicRates = rxOn->cckBasicRates;
  update->htSingleStreamBasicMcs = rxOn->htSingleStreamBasicMcs;
  update->htDualStreamBasicMcs = rxOn->htDualStreamBasicMcs;
  update->htTripleStreamBasicMcs = rxOn->htTripleStreamBasicMcs;
  update->rxChainWord = rxOn->rxChainWord;
  update->acquisitionData = rxOn->acquisitionData;

  // Takes the sent record and overlays the nine carried fields, giving what the device would hold
  // after the update. For example, new basic rates still match, while a channel moved from 6 to 11
  // leaves a difference and fails the comparison.
  RxOnParams expected = *sent;
  expected.flags = rxOn->flags;
  expected.filterFlags = rxOn->filterFlags;
  expected.ofdmBasicRates = rxOn->ofdmBasicRates;
  expected.cckBasicRates = rxOn->cckBasicRates;
  expected.htSingleStreamBasicMcs = rxOn->htSingleStreamBasicMcs;
  expected.htDualStreamBasicMcs = rxOn->htDualStreamBasicMcs;
  expected.htTripleStreamBasicMcs = rxOn->htTripleStreamBasicMcs;
  expected.rxChainWord = rxOn->rxChainWord;
  expected.acquisitionData = rxOn->acquisitionData;
  // RtlCompareMemory returns the number of leading bytes that match, so anything below the full
  // length is a difference.
  if (RtlCompareMemory(&expected, rxOn, kRxOnLength) != kRxOnLength) {
    // Something the update does not carry changed: a full RXON is needed.
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  // The monitor bits go into the command after the comparison and not into the prepared record, so
  // they neither disturb the check nor persist.
  if (mibOrdTblGet(mib->ordTable, MIB_CURRENT_OPERATION_MODE) == 1) {
    update->filterFlags |= 0x03;
    update->flags |= kRxOnFlagMonitor;
  }
  *out = HostCommand{static_cast<UCHAR>(context == 1 ? HOST_CMD_PAN_RXON_ASSOC : RxOnAssocCommand), 0, update, nullptr,
                     flow};
  return NDIS_STATUS_SUCCESS;
}

}  // namespace

// Composes the defaults in a local record and takes the locker just to store them. The own address
// is not filled in here; prepareSetup does that and must run before this record is sent.
NDIS_STATUS mcnctPrvInitRxOnCmd(ConnectionService* s) {
  RxOnParams r{};
  r.deviceType = kRxOnDeviceInfrastructure;
  r.ofdmBasicRates = 0xFF;
  r.cckBasicRates = 0x0F;
  r.filterFlags = kRxOnFilterGroup;
  const ULONG macType = mcnctOrd(s, MIB_MAC_TYPE);
  if (macType == 2 || macType == 3) {
    if (mcnctReg(s, kRegCtsToItself) == 1)
      r.flags |= kRxOnFlagCtsToSelf;
    else
      r.flags &= ~kRxOnFlagCtsToSelf;
  }
  // The preamble ordinal is set together with the flag so that the two agree on the long preamble.
  if (mcnctReg(s, kRegFixedLongPreamble) == 1) {
    r.flags &= ~kRxOnFlagShortPreamble;
    mcnctSetOrd(s, MIB_PREAMBLE_MODE, 1);
  }
  const ULONG band = mcnctReg(s, kRegBandType);
  // Both branches set 0x05. The first adds bit 4 (0x15 = 0x05 + 0x10), while the second clears the
  // short-slot flag first.
  if (band == 0 || band == 2) {
    if (mcnctReg(s, kRegConnectionPriority) == 4 && mcnctReg(s, kRegPibssShortSlot) == 1)
      r.flags |= 0x15;
    else
      r.flags = (r.flags & ~kRxOnFlagShortSlot) | 0x05;
  }
  if (band == 1 && mcnctReg(s, kRegModulationType) == 1) r.flags |= kRxOnFlagShortSlot;
  // A failure of either helper is noted and the record is stored all the same, so initialisation
  // goes on with what has been filled in.
  if (mcnctPrvInitRxOnHtData(s, band, &r) != NDIS_STATUS_SUCCESS) BREADCRUMB();
  if (mcnctPrvRxOnChainSelection(s, &r) != NDIS_STATUS_SUCCESS) BREADCRUMB();

  McnctLock lock(s->head.mib, false);
  if (!lock.Acquire()) return STATUS_UNSUCCESSFUL;
  // Both slots start out equal, so code that compares prepared with sent has a valid baseline
  // before the first send.
  if (mibOrdVarLenTblSet(s->head.varLenTable, MIB_VL_RXON, kRxOnLength, &r) != NDIS_STATUS_SUCCESS ||
      mibOrdVarLenTblSet(s->head.varLenTable, MIB_VL_RXON_SENT, kRxOnLength, &r) != NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  return NDIS_STATUS_SUCCESS;
}

// Prepares everything under the locker, then sends with it released: noisy platform, RXON, sent
// event, power save and, for an unassociated record, the broadcast station. Context 0 uses the
// main slots and 1 the PAN slots. The buffers come from the flow and are not freed here. The
// caller should not rely on a reply having arrived when this returns.
NDIS_STATUS mCnctUtilSendRxOnCmd(Mib* mib, FlowContext* flow, MacService* service, TxCompletionCallback rxOnReply,
                                 TxCompletionCallback broadcastReply, UCHAR associatedUpdate, UCHAR resetStations,
                                 ULONG context) {
  if (!mib || !mib->ordTable || !mib->varLenTable || !mib->staTable || !flow || !service || context > 1) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  // The service passed in may be any that shares the flow processor; the connection service itself
  // is looked up for the power-save and broadcast helpers.
  ConnectionService* cs = connectionServiceOf(service->fp);
  if (!cs) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  FlowProcessor* fp = service->fp;
  const ULONG preparedSlot = context ? MIB_VL_PAN_RXON : MIB_VL_RXON;
  const ULONG sentSlot = context ? MIB_VL_PAN_RXON_SENT : MIB_VL_RXON_SENT;
  HostCommand rxOnCommand{};
  HostCommand noisy{};
  bool noisyPrepared = false;
  HostCommand apsd{};
  NDIS_STATUS apsdStatus;
  RxOnParams* copy = nullptr;
  ULONG filter = 0;
  {
    McnctLock lock(mib, false);
    if (!lock.Acquire()) {
      BREADCRUMB();
      return STATUS_UNSUCCESSFUL;
    }
    RxOnParams* rxOn = mcnctRxOn(mib, preparedSlot);
    if (!rxOn) {
      BREADCRUMB();
      return STATUS_UNSUCCESSFUL;
    }
    // Read before the builders add their own bits, so the associated test further down reflects
    // the record as the caller prepared it.
    filter = rxOn->filterFlags;
    // A nonzero override ordinal leaves the record's antenna choice alone.
    if (mibOrdTblGet(mib->ordTable, MIB_SV_RXON_OVERRIDE) == 0) mCnctUtilUpdateCurrentAntenna(mib, rxOn);
    // Runs after the antenna step, so the comparison with the sent record and the command both see
    // the chosen antennas.
    if (associatedUpdate) {
      NDIS_STATUS status =
          mCnctUtilBuildRxOnAssociated(mib, flow, rxOn, context, mcnctRxOn(mib, sentSlot), &rxOnCommand);
      if (status != NDIS_STATUS_SUCCESS) return status;
    } else {
      mCnctUtilBuildFullRxOn(mib, flow, rxOn, context, &rxOnCommand, &noisy, &noisyPrepared);
    }
    // The power-save command is derived from the same record while the locker is held. Its status
    // is examined after the release, before anything has been sent.
    apsdStatus = mUtilGetApsdCmdEx(&cs->head, flow, rxOn, mibOrdTblGet(mib->ordTable, MIB_SCAN_IDLE), &apsd);
    copy = static_cast<RxOnParams*>(cfAllocate(flow, kRxOnLength));
    if (!copy) {
      BREADCRUMB();
      return STATUS_UNSUCCESSFUL;
    }
    *copy = *rxOn;
    // Stored under the same lock as the copy, so the sent slot and the copy hold the same values.
    // This is the baseline for the next associated update.
    if (mibOrdVarLenTblSet(mib->varLenTable, sentSlot, kRxOnLength, rxOn) != NDIS_STATUS_SUCCESS) BREADCRUMB();
  }
  if (apsdStatus != NDIS_STATUS_SUCCESS) return apsdStatus;
  // The full RXON goes out from the copy: the prepared record may change once the
  // locker is released.
  if (!associatedUpdate) rxOnCommand.payload = copy;

  // Goes ahead of the RXON. In the second context a failure stops the sequence; in the main
  // context it is noted and the RXON still goes out.
  if (noisyPrepared) {
    NDIS_STATUS status = mmacAlSendCommandEx(fp, &noisy, nullptr, nullptr, nullptr);
    if (status != NDIS_STATUS_SUCCESS) {
      BREADCRUMB();
      if (context == 1) return status;
    }
  }
  // The service pointer is what the reply callback receives as its context.
  NDIS_STATUS status = mmacAlSendCommandEx(fp, &rxOnCommand, nullptr, service, rxOnReply);
  if (status != NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    return status;
  }
  // The event carries the copy, which holds the full record even when the command was the short
  // update. A failed post does not stop the remaining commands.
  const NDIS_STATUS posted = cfCreateAndPostEvent(flow, MMAC_EV_RXON_CMD_SENT, 0, copy, kRxOnLength);
  if (posted != NDIS_STATUS_SUCCESS) BREADCRUMB();
  // A null payload means the helper prepared no power-save command. A send failure is noted and
  // does not change the result.
  if (apsd.payload && mmacAlSendCommandEx(fp, &apsd, nullptr, nullptr, nullptr) != NDIS_STATUS_SUCCESS) BREADCRUMB();
  // An associated record ends here, without touching stations; the result is then that of the
  // event post.
  if (filter & kRxOnFilterAssociated) return posted;

  HostCommand broadcast{};
  {
    McnctLock lock(mib, true);
    if (!lock.Acquire()) {
      BREADCRUMB();
      return STATUS_UNSUCCESSFUL;
    }
    // Clears this context's station records and the maximum rate before the broadcast station is
    // added, so the new station is not deleted again.
    if (resetStations) {
      if (mibStaTblDeleteAllRecords(mib->staTable, flow, context) != NDIS_STATUS_SUCCESS) {
        BREADCRUMB();
        return STATUS_UNSUCCESSFUL;
      }
      status = mUtilInitAndResetMaxRateEx(mib, mib->ordTable);
      if (status != NDIS_STATUS_SUCCESS) {
        BREADCRUMB();
        return status;
      }
    }
    // Uses the copy rather than the prepared record, so the broadcast station matches the RXON
    // just sent. The command is filled under the locker and sent after it.
    status = mCnctUtilAddBroadCast(cs, flow, copy, context, &broadcast);
  }
  if (status != NDIS_STATUS_SUCCESS) return status;
  return mmacAlSendCommandEx(fp, &broadcast, nullptr, service, broadcastReply);
}

// Fills the service's timing record according to the join kind, then sends a flow-owned copy of
// it.
NDIS_STATUS mcnctPrvRxOnTimingCmd(ConnectionService* s, FlowContext* flow) {
  s->timing.timestamp = 0;
  switch (mcnctJoinKind(s)) {
    case kConnectionKindPeer:
      s->timing.beaconInterval = 100;
      // 100 intervals of 1024 microseconds give 102400.
      s->timing.nextBeaconUs = 102400;
      s->timing.listenInterval = kRxOnTimingListenInterval;  // the record's listen interval is always 10
      mcnctSetOrd(s, MIB_BEACON_INTERVAL, 0);
      break;
    case kConnectionKindInfrastructure: {
      McnctLock lock(s->head.mib, false);
      if (!lock.Acquire()) return STATUS_UNSUCCESSFUL;
      // The locker stays held while the beacon record is read, since the pointer refers to the
      // stored record.
      const BeaconRecord* record = mcnctBeacon(s->head.mib, MIB_VL_ACTIVE_BEACON);
      if (!record) {
        BREADCRUMB();
        return STATUS_UNSUCCESSFUL;
      }
      const ULONG64 timestamp = record->beacon.timestamp;
      const ULONG interval = record->beacon.beaconInterval;
      s->timing.timestamp = timestamp;
      // An interval of 0 would give a zero period and a division by it, so the same defaults as
      // for a peer network are used.
      if (interval == 0) {
        s->timing.beaconInterval = 100;
        s->timing.nextBeaconUs = 102400;
        mcnctSetOrd(s, MIB_BEACON_INTERVAL, 100);
      } else {
        // The unit bounds the interval: it is divided by the smallest whole number that brings it
        // below the unit. With unit 1024, interval 100 is divided by 1 and stays 100, while 2000
        // is divided by 3024 / 1024 = 2 and becomes 1000.
        ULONG unit = mcnctOrd(s, MIB_BEACON_TIMER_UNIT);
        if (unit == 0) {
          BREADCRUMB();
          unit = 1024;
        }
        // On 64 bits: a unit near the top would wrap to a zero divisor. A unit of 1 would
        // give an interval of 0 and a division by it below.
        ULONG scaled = static_cast<ULONG>(interval / ((ULONG64{unit} + interval) / unit));
        if (scaled == 0) {
          BREADCRUMB();
          scaled = 1;
        }
        const ULONG64 period = static_cast<ULONG64>(scaled) * 1024;
        s->timing.beaconInterval = static_cast<USHORT>(scaled);
        // Time left until the next period boundary. With interval 100 and timestamp 250000 the
        // remainder is 45200, so 57200 microseconds are left. On an exact boundary the result is a
        // whole period, not 0.
        s->timing.nextBeaconUs = static_cast<ULONG>(period - (timestamp % period));
        // The ordinal keeps the interval from the beacon, not the scaled one.
        mcnctSetOrd(s, MIB_BEACON_INTERVAL, interval);
      }
      s->timing.reserved10 = 0;
      s->timing.listenInterval = kRxOnTimingListenInterval;
      break;
    }
    // Other kinds send the interval and listen values left from before, with the timestamp cleared
    // above.
    default:
      mcnctSetOrd(s, MIB_BEACON_INTERVAL, 0);
      break;
  }
  // The command gets its own buffer, so later changes to the service's timing record do not reach
  // it.
  auto* body = static_cast<RxOnTimingParams*>(cfAllocate(flow, sizeof(RxOnTimingParams)));
  if (!body) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  *body = s->timing;
  HostCommand command{HOST_CMD_RXON_TIMING, sizeof(RxOnTimingParams), body, nullptr, flow};
  return mmacAlSendCommandEx(s->head.fp, &command, nullptr, nullptr, nullptr);
}

// Posts the fill event ahead of the updated event, whose handler sends the RXON. A failed post is
// noted and success is still returned.
NDIS_STATUS mcnctPrvPostRxOnFillAndUpdate(ConnectionService*, FlowContext* flow) {
  if (cfCreateAndPostEvent(flow, MMAC_EV_RXON_CMD_FILL, 0, nullptr, 0) != NDIS_STATUS_SUCCESS) BREADCRUMB();
  if (cfCreateAndPostEvent(flow, MMAC_EV_RXON_CMD_UPDATED, 0, nullptr, 0) != NDIS_STATUS_SUCCESS) BREADCRUMB();
  return NDIS_STATUS_SUCCESS;
}

// Brings state, protection and chain counts in line with the prepared record, then sends a full
// RXON that also resets the stations when the record is unassociated.
NDIS_STATUS mcnctPrvRxOnCmdUpdated(ConnectionService* s, FlowContext* flow) {
  Mib* mib = s->head.mib;
  {
    McnctLock lock(mib, true);
    if (!lock.Acquire()) return STATUS_UNSUCCESSFUL;
    RxOnParams* rxOn = mcnctRxOn(mib, MIB_VL_RXON);
    if (!rxOn) {
      BREADCRUMB();
      return STATUS_UNSUCCESSFUL;
    }
    const ULONG state = mcnctState(s);
    // Just these two states follow the filter bit. The not-configured and restoring states must
    // survive until the reply, because mcnctCbRxOnCmd uses them to recognise a set-up or reset in
    // progress.
    if (state == MCNCT_STATE_UNASSOCIATED || state == MCNCT_STATE_ASSOCIATED)
      mcnctSetState(s, (rxOn->filterFlags & kRxOnFilterAssociated) ? MCNCT_STATE_ASSOCIATED : MCNCT_STATE_UNASSOCIATED);
    const ULONG macType = mcnctOrd(s, MIB_MAC_TYPE);
    if (macType == 2 || macType == 3) {
      if (mcnctOrd(s, MIB_PROTECTION_MODE) == 1)
        rxOn->flags |= kRxOnFlagCtsToSelf;
      else
        rxOn->flags &= ~kRxOnFlagCtsToSelf;
    }
    if (!(rxOn->filterFlags & kRxOnFilterAssociated)) mcnctPrvUpdateDefaultRxChainCounts(s, rxOn);
  }
  return mCnctUtilSendRxOnCmd(mib, flow, &s->head, mcnctCbRxOnCmd, mcnctCbAddStaCmdBrdcstAddr, 0, 1, 0);
}

// While associated, the short update is sent so that stations stay untouched; in other states the
// full path runs. Join kinds other than infrastructure and peer are ignored with success.
NDIS_STATUS mcnctHandleEvRxOnCmdUpdated(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return STATUS_UNSUCCESSFUL;
  ConnectionService* s = mcnctOf(service);
  const ULONG kind = mcnctJoinKind(s);
  if (kind != kConnectionKindInfrastructure && kind != kConnectionKindPeer) return NDIS_STATUS_SUCCESS;
  if (mcnctState(s) != MCNCT_STATE_ASSOCIATED) return mcnctPrvRxOnCmdUpdated(s, flow);
  {
    McnctLock lock(service->mib, true);
    if (!lock.Acquire()) return STATUS_UNSUCCESSFUL;
    RxOnParams* rxOn = mcnctRxOn(service->mib, MIB_VL_RXON);
    if (!rxOn) {
      BREADCRUMB();
      return STATUS_UNSUCCESSFUL;
    }
    // Chains are chosen again before the update, which is able to carry the chain word.
    mcnctPrvRxOnChainSelection(s, rxOn);
  }
  return mCnctUtilSendRxOnCmd(service->mib, flow, service, mcnctCbRxOnAssocCmd, nullptr, 1, 0, 0);
}

// Applies requested flag bits on a peer network in up to two steps: an unassociated RXON followed
// by restoring the stations, then, if asked, a second RXON with the associated bit.
NDIS_STATUS mcnctHandleEvRxOnCmdUpdatedSV(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return STATUS_UNSUCCESSFUL;
  ConnectionService* s = mcnctOf(service);
  if (mcnctJoinKind(s) != kConnectionKindPeer) return NDIS_STATUS_SUCCESS;
  if (!event->data) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  if (event->length < sizeof(McnctSvRxOnRequest)) {
    BREADCRUMB();
    return NDIS_STATUS_INVALID_LENGTH;
  }
  McnctSvRxOnRequest request;
  RtlCopyMemory(&request, event->data, sizeof(request));
  Mib* mib = service->mib;
  {
    McnctLock lock(mib, true);
    if (!lock.Acquire()) return STATUS_UNSUCCESSFUL;
    RxOnParams* rxOn = mcnctRxOn(mib, MIB_VL_RXON);
    if (!rxOn) {
      BREADCRUMB();
      return STATUS_UNSUCCESSFUL;
    }
    rxOn->filterFlags &= ~kRxOnFilterAssociated;
    // Bits outside the mask keep their value. Flags 1100 with mask 0110 and value 0010 become 1010
    // in binary.
    rxOn->flags = (rxOn->flags & ~request.mask) | (request.value & request.mask);
  }
  // When a second RXON follows, the first has no reply callback, so success is indicated once, for
  // the last one. The station records are kept because the restore below needs them.
  NDIS_STATUS status = mCnctUtilSendRxOnCmd(mib, flow, service, request.associate ? nullptr : mcnctCbRxOnCmdSV,
                                            mcnctCbAddStaCmdBrdcstAddr, 0, 0, 0);
  if (status != NDIS_STATUS_SUCCESS) return status;
  status = mcnctPrvRestoreAllStations(s, flow);
  if (!request.associate) return status;
  {
    McnctLock lock(mib, true);
    if (!lock.Acquire()) return STATUS_UNSUCCESSFUL;
    // Looked up again because the locker was released in between.
    RxOnParams* rxOn = mcnctRxOn(mib, MIB_VL_RXON);
    if (!rxOn) return STATUS_UNSUCCESSFUL;
    rxOn->filterFlags |= kRxOnFilterAssociated;
  }
  return mCnctUtilSendRxOnCmd(mib, flow, service, mcnctCbRxOnCmdSV, nullptr, 0, 0, 0);
}

// Compares the wanted preamble with the record last sent and changes the prepared one if they
// differ. Mode 0 allows the short preamble, mode 1 forces the long one, and other values fail.
NDIS_STATUS mcnctHandleOidVokraPreambleMode(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return STATUS_UNSUCCESSFUL;
  ConnectionService* s = mcnctOf(service);
  OidEventRequest* request = mcnctRequest(event);
  if (!request) return STATUS_UNSUCCESSFUL;
  NDIS_STATUS status = mcnctCheckBuffer(request, sizeof(USHORT));
  if (status != NDIS_STATUS_SUCCESS) return status;
  USHORT mode = 0;
  RtlCopyMemory(&mode, request->buffer, sizeof(mode));
  bool post = false;
  {
    McnctLock lock(service->mib, false);
    if (!lock.Acquire()) return STATUS_UNSUCCESSFUL;
    RxOnParams* rxOn = mcnctRxOn(service->mib, MIB_VL_RXON);
    const RxOnParams* sent = mcnctRxOn(service->mib, MIB_VL_RXON_SENT);
    if (!rxOn || !sent) {
      BREADCRUMB();
      return STATUS_UNSUCCESSFUL;
    }
    if (sent->deviceType != kRxOnDeviceInfrastructure) return NDIS_STATUS_SUCCESS;
    bool shortWanted;
    if (mode == 0) {
      // Short is wanted when at least one rate is set in bits 0-7 or 16-23 of the operational
      // rates.
      shortWanted = (mcnctOrd(s, MIB_OPERATIONAL_RATES) & 0x00FF00FF) != 0;
    } else if (mode == 1) {
      shortWanted = false;
    } else {
      BREADCRUMB();
      return STATUS_UNSUCCESSFUL;
    }
    if (shortWanted != ((sent->flags & kRxOnFlagShortPreamble) != 0)) {
      if (shortWanted)
        rxOn->flags |= kRxOnFlagShortPreamble;
      else
        rxOn->flags &= ~kRxOnFlagShortPreamble;
      // A resend is requested just in the unassociated state; otherwise the new flag waits in the
      // prepared record for a later send. The event is posted after the locker is released.
      post = mcnctState(s) == MCNCT_STATE_UNASSOCIATED;
    }
  }
  if (post) return cfCreateAndPostEvent(flow, MMAC_EV_RXON_CMD_UPDATED, 0, nullptr, 0);
  return NDIS_STATUS_SUCCESS;
}

// Sends the prepared record in full with the station records left alone; the radio-off handler has
// already deleted them.
NDIS_STATUS mcnctHandleEvRadioOn(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return STATUS_UNSUCCESSFUL;
  return mCnctUtilSendRxOnCmd(service->mib, flow, service, mcnctCbRxOnCmd, mcnctCbAddStaCmdBrdcstAddr, 0, 0, 0);
}

// The context is a MacService pointer cast to the whole service, which relies on head being the
// first member. A refused reply changes no state.
NDIS_STATUS mcnctCbRxOnCmd(PVOID context, const TxReply* reply, PVOID*) {
  auto* s = static_cast<ConnectionService*>(context);
  if (!s || replyRefused(reply)) return STATUS_UNSUCCESSFUL;
  const ULONG state = mcnctState(s);
  // This reply finishes a set-up or a reset. The state is changed before the completion event is
  // posted, and the null flow makes mcnctPost start a new one.
  if (state == MCNCT_STATE_NOT_CONFIGURED || state == MCNCT_STATE_RESTORING) {
    mcnctSetState(s, MCNCT_STATE_UNASSOCIATED);
    return mcnctPost(s, nullptr, MMAC_EV_SETUP_COMPLETE, nullptr, 0);
  }
  const ULONG zeros[2] = {0, 0};
  mcnctIndicate(s, MMAC_STATUS_PHY_CONFIG_RESP, zeros, sizeof(zeros));
  mcnctIndicate(s, ADL_SV_STATUS_SV_RXON_SUCCESS, zeros, sizeof(zeros));
  return NDIS_STATUS_SUCCESS;
}

// An associated update ends no set-up, so the state is left alone and a single status is
// indicated.
NDIS_STATUS mcnctCbRxOnAssocCmd(PVOID context, const TxReply* reply, PVOID*) {
  auto* s = static_cast<ConnectionService*>(context);
  if (!s || replyRefused(reply)) return STATUS_UNSUCCESSFUL;
  const ULONG zeros[2] = {0, 0};
  mcnctIndicate(s, ADL_SV_STATUS_SV_RXON_SUCCESS, zeros, sizeof(zeros));
  return NDIS_STATUS_SUCCESS;
}

// Differs from the associated reply in the second status word, which is 2 here.
NDIS_STATUS mcnctCbRxOnCmdSV(PVOID context, const TxReply* reply, PVOID*) {
  auto* s = static_cast<ConnectionService*>(context);
  if (!s || replyRefused(reply)) return STATUS_UNSUCCESSFUL;
  const ULONG words[2] = {0, 2};
  mcnctIndicate(s, ADL_SV_STATUS_SV_RXON_SUCCESS, words, sizeof(words));
  return NDIS_STATUS_SUCCESS;
}
