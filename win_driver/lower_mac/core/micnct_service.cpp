// The IBSS connection service: record, initialisation and subscriptions, start,
// completions, termination, reset, radio gate, ATIM, who-is-awake, antenna diversity and
// beacon status.
#include "win_driver/lower_mac/core/micnct_service_internal.h"
#include "win_driver/lower_mac/core/micnct_internal.h"
#include "win_driver/lower_mac/data_path/mrx.h"

#include "win_driver/hardware/mhiff_card.h"
#include "win_driver/lower_mac/aux/mutil.h"
#include "win_driver/lower_mac/core/mmac_send.h"

namespace {

constexpr char kName[] = "MMAC IBSS CONN MGR";
constexpr ULONG kRegRecommendedAtimWindow = 59;

// Pairs an event with its handler, so that registration is a loop over a table and the join rows
// can later be withdrawn by the same table.
struct Subscription {
  ULONG eventId;
  EventHandler handler;
};

}  // namespace

// The join request is kept as raw bytes, so fields are read by copy, which works at an offset of
// any alignment. The caller must keep offset + 4 within the stored request.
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

namespace {

// Overwrites the kind in the stored join and leaves its other bytes alone. Writing the
// infrastructure kind is how the service records that it has no IBSS to end:
// mICnctEvTerminateConnectionImpl then returns at once.
void setJoinKind(IbssConnectionManager* s, ULONG kind) {
  RtlCopyMemory(s->joinRequest + kJoinKindOffset, &kind, sizeof(kind));
}

// These events matter only while a join is in force. mICnctEvStartRequest registers the rows and
// prvmICnctRxOnUnAssocCB withdraws them, whereas kSubscriptions stays registered from
// initialisation on.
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
  // A start goes out in two steps: an unassociated RXON here, then the associated one through the
  // fill event posted at the end. Success from this handler means the start is under way; the
  // outcome is indicated by prvmICnctRxOnAssocCB.
  if (cfHandlerArgumentsMissing(service, flow, event)) return STATUS_UNSUCCESSFUL;
  IbssConnectionManager* s = micnctOf(service);
  OidEventRequest* request = mcnctRequest(event);
  if (!request || request->oid != MMAC_CMD_JOIN) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  // The length is checked before the copy below, which takes kJoinRequestLength bytes whatever the
  // caller sent.
  NDIS_STATUS status = mcnctCheckBuffer(request, kJoinRequestLength);
  if (status != NDIS_STATUS_SUCCESS) return status;
  Mib* mib = service->mib;
  SpinHold spin(s);
  RtlCopyMemory(s->joinRequest, request->buffer, kJoinRequestLength);
  // A join of another kind is stored as well, because its kind is what later tells the handlers
  // that no IBSS is current. It ends here with every awake bit set, no power-save bits, and no
  // join subscriptions or RXON.
  if (joinU32(s, kJoinKindOffset) != kConnectionKindIbss) {
    micnctSetOrd(s, MIB_IBSS_AWAKE_MASK, 0xFFFFFFFF);
    micnctSetOrd(s, MIB_IBSS_PS_STATE, 0);
    return NDIS_STATUS_SUCCESS;
  }
  // Without an ATIM window every awake bit is set from the start. With one the mask begins empty
  // and is filled by mICnctEvUcodeIndicationWhoIsAwakeImpl.
  micnctSetOrd(s, MIB_IBSS_AWAKE_MASK, micnctOrd(s, MIB_ATIM_WINDOW) ? 0 : 0xFFFFFFFF);
  micnctSetOrd(s, MIB_IBSS_PS_STATE, 0);
  // A start that finds the service busy leaves a trace and carries on; it is not refused.
  if (s->state != MICNCT_STATE_IDLE) BREADCRUMB();
  for (const Subscription& row : kJoinSubscriptions) {
    if (emRegisterHandlerForEvent(service->fp->eventManager, row.eventId, service->serviceId, row.handler) !=
        NDIS_STATUS_SUCCESS) {
      BREADCRUMB();
      return STATUS_UNSUCCESSFUL;
    }
  }
  // Band value 2 becomes 0 in the stored copy, before the RXON is built from the join. The
  // caller's buffer keeps its 2.
  if (joinU16(s, kJoinBandOffset) == 2) {
    const USHORT zero = 0;
    RtlCopyMemory(s->joinRequest + kJoinBandOffset, &zero, sizeof(zero));
  }
  {
    // The MIB lock is taken inside the spin lock. The terminate, reset and unassociated-reply
    // paths nest them in the same order, and reversing it in one place could deadlock.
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
    // The first RXON must go out unassociated, so the bit is cleared here and set again once the
    // command has been handed over. Bit 0 of both basic rate masks is forced on, so neither mask
    // can be empty: 0 becomes 1 and 6 becomes 7.
    rxOn->filterFlags &= ~kRxOnFilterAssociated;
    rxOn->ofdmBasicRates |= 1;
    rxOn->cckBasicRates |= 1;
    // The check comes after the edits above, so it judges the values that will be sent.
    status = checkRxOn(s, rxOn);
    if (status != NDIS_STATUS_SUCCESS) {
      BREADCRUMB();
      return status;
    }
    // Stations left from an earlier network must not carry over into the new one, so they are
    // dropped before the state changes.
    if (s->radio == MICNCT_RADIO_READY && s->stationCount != 0) {
      BREADCRUMB();
      prvmICnctRemoveAllMibStations(s);
    }
    // The state is set before the send because the completions act on it: prvmICnctRxOnAssocCB
    // reports the result of a start only if it finds STARTING.
    s->state = MICNCT_STATE_STARTING;
  }
  // Completion callbacks take this same lock, and NDIS spin locks are not recursive, so it is
  // released before anything is sent.
  spin.Release();
  status = mCnctUtilSendRxOnCmd(mib, flow, service, nullptr, prvmICnctAddStationCB, 0, 0, 0);
  if (status != NDIS_STATUS_SUCCESS) return status;
  {
    McnctLock lock(mib, false);
    if (!lock.Acquire()) return STATUS_UNSUCCESSFUL;
    // The bit goes back in only after the unassociated command was sent, so that the next RXON
    // built from the MIB is the associated one.
    if (RxOnParams* rxOn = mcnctRxOn(mib, MIB_VL_RXON)) rxOn->filterFlags |= kRxOnFilterAssociated;
  }
  return cfCreateAndPostEvent(flow, MMAC_EV_RXON_CMD_FILL, 0, nullptr, 0);
}

// Ends a started IBSS (spin lock held through `spin`, which it may release). Suspend
// empties the table; termination ends through the unassociated RXON's reply.
NDIS_STATUS prvmICnctTerminateConnection(IbssConnectionManager* s, FlowContext* flow, bool suspend, SpinHold& spin) {
  Mib* mib = s->head.mib;
  // Cancelled before anything can fail, so the station table daemon does not fire for a network
  // that is ending.
  cfCancelDelayedEvent(flow, MMAC_EV_STATION_TABLE_DAEMON);
  {
    McnctLock lock(mib, false);
    if (!lock.Acquire()) return STATUS_UNSUCCESSFUL;
    RxOnParams* rxOn = mcnctRxOn(mib, MIB_VL_RXON);
    if (!rxOn) {
      BREADCRUMB();
      return STATUS_UNSUCCESSFUL;
    }
    // With the bit clear, the update posted at the end sends an unassociated RXON. Its reply, in
    // prvmICnctRxOnUnAssocCB, drops the join subscriptions and reports the end.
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
  // IDLE must be set before the RXON goes out. In STARTING its reply would be refused, and in
  // RESTORING it would be taken for a step of a restore.
  s->state = MICNCT_STATE_IDLE;
  if (suspend) {
    // The power-save bits are cleared first, so the ATIM request below is built with an empty
    // station list. The spin lock is released before that call because micnctAtimRequest takes it
    // itself.
    micnctSetOrd(s, MIB_IBSS_PS_STATE, 0);
    NDIS_STATUS status = micnctEmptyStations(s, flow);
    spin.Release();
    micnctAtimRequest(s, flow);
    return status;
  }
  spin.Release();
  return cfCreateAndPostEvent(flow, MMAC_EV_RXON_CMD_UPDATED, 0, nullptr, 0);
}

// Serves both MMAC_EV_TERMINATION and MMAC_EV_SUSPEND and tells them apart by the event id.
NDIS_STATUS mICnctEvTerminateConnectionImpl(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return STATUS_UNSUCCESSFUL;
  IbssConnectionManager* s = micnctOf(service);
  SpinHold spin(s);
  // Suspend is subscribed permanently and can arrive with no IBSS running. That case, like a
  // repeated termination, succeeds without doing anything.
  if (joinU32(s, kJoinKindOffset) != kConnectionKindIbss || s->state == MICNCT_STATE_IDLE) return NDIS_STATUS_SUCCESS;
  return prvmICnctTerminateConnection(s, flow, event->id == MMAC_EV_SUSPEND, spin);
}

NDIS_STATUS mICnctEvResetInit(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return STATUS_UNSUCCESSFUL;
  IbssConnectionManager* s = micnctOf(service);
  SpinHold spin(s);
  // Only a ready radio moves to RESETTING; one that is off stays off. Until the reset completes,
  // ATIM requests are dropped and a termination ends without an RXON.
  if (s->radio == MICNCT_RADIO_READY) s->radio = MICNCT_RADIO_RESETTING;
  return NDIS_STATUS_SUCCESS;
}

// Sets the gate again from MIB_RADIO_OFF and, if the last RXON sent was for an IBSS, rebuilds the
// network from it: unassociated RXON, station adds, then the associated RXON. Set-up complete is
// answered at once when there is nothing to restore, otherwise when the restore ends.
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
    // The RXON last sent decides whether there is an IBSS to bring back, not the stored join kind.
    if (sent && rxOn && sent->deviceType == kRxOnDeviceIbss) {
      ibss = true;
      *rxOn = *sent;
      // The copy may carry the associated bit from the running network. It is cleared because the
      // restore, like a start, begins unassociated.
      rxOn->filterFlags &= ~kRxOnFilterAssociated;
      rxOn->ofdmBasicRates |= 1;
      rxOn->cckBasicRates |= 1;
      if (checkRxOn(s, rxOn) != NDIS_STATUS_SUCCESS) BREADCRUMB();
      // With the radio off no reply would arrive to finish a restore, so set-up complete is
      // answered now. Both locks are released before the event is posted, the inner one first.
      if (s->radio == MICNCT_RADIO_OFF) {
        lock.Release();
        spin.Release();
        return cfCreateAndPostEvent(flow, MMAC_EV_SETUP_COMPLETE, 0, nullptr, 0);
      }
      // A reset that finds a restore under way restores again: the microcode forgot
      // what the interrupted restore had sent.
      if (s->state == MICNCT_STATE_JOINED || s->state == MICNCT_STATE_STARTING ||
          s->state == MICNCT_STATE_RESTORING) {
        // From here the set-up answer is owed by prvmICnctRxOnAssocCB, which sends it when it
        // finds RESTORING.
        s->state = MICNCT_STATE_RESTORING;
        restoring = true;
        // The add commands are built here, while the locks are held and the table still has its
        // stations. They are sent further down, after the RXON and without the locks.
        if (s->stationCount != 0 &&
            prvmICnctAddAllMibStationTblToUCode(s, flow, &adds, &addCount) != NDIS_STATUS_SUCCESS)
          BREADCRUMB();
        cfCreateAndPostEvent(flow, MMAC_EV_RXON_CMD_UPDATED, 0, nullptr, 0);
      } else {
        // No network was up, so set-up is already complete. The unassociated RXON below is still
        // sent.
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
    // The count returns to zero before the adds go out. The loop below does not depend on it,
    // since addCount was fixed when the commands were built.
    s->stationCount = 0;
  }
  // The first add that cannot be sent stops the loop, and its status is returned; adds already
  // sent stay sent.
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
      // Set-up opens an off gate without asking MIB_RADIO_OFF, while resume asks. A gate in
      // RESETTING is left alone in both cases, for mICnctEvResetComplete to settle.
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

// Opens the gate from whatever state it was in. It does not bring a network back: mICnctEvRadioOff
// set the state to IDLE, so a new join is needed.
NDIS_STATUS mICnctEvRadioOn(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return STATUS_UNSUCCESSFUL;
  IbssConnectionManager* s = micnctOf(service);
  SpinHold spin(s);
  s->radio = MICNCT_RADIO_READY;
  return NDIS_STATUS_SUCCESS;
}

// Ends the network locally, with no RXON and so no reply. The join subscriptions stay registered,
// because only prvmICnctRxOnUnAssocCB removes them.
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
  // Called after the block above has released the spin lock, which micnctAtimRequest acquires
  // again.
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
  // The mask follows a 4-byte header, so a usable packet has at least 8 bytes.
  if (!note->packet || note->length < kHeader + sizeof(ULONG)) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  ULONG mask = 0;
  RtlCopyMemory(&mask, note->packet + kHeader, sizeof(mask));
  bool post = false;
  {
    SpinHold spin(s);
    // An unchanged mask does nothing. A changed one is always stored, but the update event follows
    // only if some station is in power save: going from 3 to 1 posts it when the power-save state
    // is 2 and stays quiet when it is 0.
    if (mask != micnctOrd(s, MIB_IBSS_AWAKE_MASK)) {
      micnctSetOrd(s, MIB_IBSS_AWAKE_MASK, mask);
      post = micnctOrd(s, MIB_IBSS_PS_STATE) != 0;
    }
  }
  // The decision was made under the lock; the event is posted after its release.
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
  // Kinds 1 and 4 read the settings, 2 and 5 write them. Other kinds succeed with the buffer
  // untouched.
  const bool query = request->kind == 1 || request->kind == 4;
  const bool set = request->kind == 2 || request->kind == 5;
  if (!query && !set) return NDIS_STATUS_SUCCESS;
  NDIS_STATUS status = mcnctCheckBuffer(request, kAntennaDiversityLength);
  if (status != NDIS_STATUS_SUCCESS) return status;
  // Three settings and a fourth word, 16 bytes in all, which kAntennaDiversityLength has to cover.
  ULONG values[4];
  RtlCopyMemory(values, request->buffer, sizeof(values));
  if (query) {
    // The index runs from MIB_DIVERSITY_11A, so the three diversity ordinals must stay
    // consecutive. A nonzero fourth word makes the query answer 0, 0, 0; the fourth word itself is
    // returned as it came.
    for (ULONG i = 0; i < 3; ++i) values[i] = values[3] ? 0 : micnctOrd(s, MIB_DIVERSITY_11A + i);
    RtlCopyMemory(request->buffer, values, sizeof(values));
    if (request->bytesWritten) *request->bytesWritten = kAntennaDiversityLength;
    return NDIS_STATUS_SUCCESS;
  }
  // A set ignores the fourth word. If one write fails, the settings before it keep their new
  // values and no update is posted.
  for (ULONG i = 0; i < 3; ++i) {
    status = micnctSetOrd(s, MIB_DIVERSITY_11A + i, values[i]);
    if (status != NDIS_STATUS_SUCCESS) return status;
  }
  if (request->bytesWritten) *request->bytesWritten = kAntennaDiversityLength;
  // The new settings are followed by an RXON update, handled by mICnctEvRxOnCmdUpdated.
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
  // The length the body must have comes from the command table, so the check follows the table's
  // layout. A missing table or row is refused like a short packet.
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
  // The high half is widened before the shift, since shifting a 32-bit value by 32 is undefined.
  // High 1 and low 2 give 0x100000002.
  report.timestamp = (static_cast<ULONG64>(beacon.timestampHigh) << 32) | beacon.timestampLow;
  // Only state 1 updates the stored beacon time, but the report goes up for every state.
  if (report.beaconState == 1) {
    SpinHold spin(s);
    s->lastBeaconTsf = report.timestamp;
  }
  mmacAlMpIndicateStatus(service->fp, MMAC_STATUS_BEACON_TX_STATUS, &report, sizeof(report));
  return NDIS_STATUS_SUCCESS;
}

// Registered once, at the end of mICnctEvInit. Suspend shares its handler with the termination row
// of kJoinSubscriptions.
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
  // The MIB is fetched again from the flow processor, and the table pointers are copied into the
  // service head so that handlers can reach them directly.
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
  // Without these two tables initialisation succeeds but stops before registering, so the service
  // goes on hearing nothing beyond the init event.
  if (!mib->staTable || !mib->varLenTable) {
    BREADCRUMB();
    return NDIS_STATUS_SUCCESS;
  }
  micnctSetOrd(s, MIB_OPERATIONAL_RATES, kIbssOperationalRatesDefault);
  micnctSetOrd(s, MIB_IBSS_AWAKE_MASK, 0xFFFFFFFF);
  micnctSetOrd(s, MIB_IBSS_PS_STATE, 0);
  // A nonzero status from any write ends the chain, so a failed default means no subscriptions.
  // The registry table is tested first because each value is read through it.
  if (!mib->regIntTable || micnctSetOrd(s, MIB_ATIM_WINDOW, micnctReg(s, kRegRecommendedAtimWindow)) ||
      micnctSetOrd(s, MIB_DIVERSITY_11A, micnctReg(s, kRegDiversity11a)) ||
      micnctSetOrd(s, MIB_DIVERSITY_11B, micnctReg(s, kRegDiversity11b)) ||
      micnctSetOrd(s, MIB_DIVERSITY_11G, micnctReg(s, kRegDiversity11g))) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  // Registration comes last, so that no handler runs before the defaults are in place.
  return prvmICnctRegisterEvents(service);
}

// Also cleans up a service that mICnctAddService could not finish, hence the test on rateWalk. The
// head is part of the freed record, so the service pointer is dead after this call.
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

// The working body sits in the unnamed namespace. This wrapper gives it a name that other sources
// can link to and that kJoinSubscriptions can use ahead of the body; the two below do the same.
NDIS_STATUS mICnctEvTerminateConnection(MacService* service, FlowContext* flow, MacEvent* event) {
  return mICnctEvTerminateConnectionImpl(service, flow, event);
}
NDIS_STATUS mICnctEvAtimRequestUpdated(MacService* service, FlowContext* flow, MacEvent* event) {
  return mICnctEvAtimRequestUpdatedImpl(service, flow, event);
}
NDIS_STATUS mICnctEvUcodeIndicationWhoIsAwake(MacService* service, FlowContext* flow, MacEvent* event) {
  return mICnctEvUcodeIndicationWhoIsAwakeImpl(service, flow, event);
}

// Walks the elements after the management header and the fixed fields; each is an id byte, a
// length byte and a body. On success out points into the frame and is valid only as long as the
// frame is. On failure out is untouched.
bool micnctFindIe(const UCHAR* frame, ULONG length, UCHAR id, McnctIeView* out) {
  ULONG at = sizeof(Dot11MgmtHeader) + kIbssFixedFieldsLength;
  // Both header bytes must lie inside the frame before the length byte is read. With length 40 and
  // an element at 36, a body of 2 ends exactly at 40 and is accepted, while a body of 3 ends the
  // search, even if the id matches.
  while (at + 2 <= length) {
    const ULONG bodyLength = frame[at + 1];
    if (at + 2 + bodyLength > length) return false;  // runs past the frame
    if (frame[at] == id) {
      out->body = frame + at + 2;
      out->length = bodyLength;
      return true;
    }
    // Steps over the two header bytes and the body. An empty body still advances by 2, so the loop
    // always ends.
    at += 2 + bodyLength;
  }
  return false;
}

// Tells the microcode which stations are in power save, as a list of slot numbers. It takes the
// spin lock, so callers must not hold it.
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
    // Caps how many entries the loop can write into the station list.
    if (slots > kAtimRequestMaxStations) slots = kAtimRequestMaxStations;
    // Turns the bit mask into slot numbers: with 8 slots, a mask of 5 gives stations 0 and 2 and a
    // count of 2.
    for (ULONG i = 0; i < slots; ++i)
      if (pending & (1u << i)) body->stations[body->count++] = static_cast<UCHAR>(i);
    // The gate is read under the same lock as the mask. When it is closed the request is dropped
    // and this counts as success.
    if (s->radio != MICNCT_RADIO_READY) return NDIS_STATUS_SUCCESS;
  }
  HostCommand command{};
  command.commandId = HOST_CMD_ATIM_REQUEST;
  // Only the used entries are sent: 4 bytes plus one per station, so two stations make 6 and an
  // empty list makes 4.
  command.length = static_cast<USHORT>(4 + body->count);
  command.payload = body;
  command.flowContext = flow;
  return mmacAlSendCommandEx(s->head.fp, &command, nullptr, nullptr, nullptr);
}

// Completion of an unassociated RXON. It either moves a restore on to its associated step or
// finishes a termination. The lock is taken by hand here, so each return path must release it.
NDIS_STATUS prvmICnctRxOnUnAssocCB(PVOID context, const TxReply*, PVOID*) {
  auto* s = static_cast<IbssConnectionManager*>(context);
  if (!s) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  micnctAcquire(s);
  const ULONG state = s->state;
  const ULONG radio = s->radio;
  // A start sends its unassociated RXON with another callback, so this reply does not belong to
  // it. The state is left as it was.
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
    // If the radio is not ready the state stays RESTORING, and the next completed reset takes the
    // restore up again.
    if (radio == MICNCT_RADIO_READY) return fpStartFlowWithEvent(s->head.fp, MMAC_EV_RXON_CMD_UPDATED, 0, nullptr, 0);
    return NDIS_STATUS_SUCCESS;
  }
  // A restore whose join was replaced by one of another kind ends here: its set-up answer
  // would otherwise never come.
  const bool restoreEnded = state == MICNCT_STATE_RESTORING;
  s->state = MICNCT_STATE_IDLE;
  // The join is forgotten under the same lock as the state change, so that a later termination or
  // suspend finds nothing to end.
  setJoinKind(s, kConnectionKindInfrastructure);
  NdisReleaseSpinLock(&s->lock);
  prvmICnctUnsubscribeJoinEvents(s);
  // The first field is the status, here success. The second is 1 for an ended network and 0 in the
  // report of a start.
  const PhyConfigResponse report{0, 1};
  mmacAlMpIndicateStatus(s->head.fp, MMAC_STATUS_PHY_CONFIG_RESP, const_cast<PhyConfigResponse*>(&report),
                         sizeof(report));
  if (restoreEnded) return fpStartFlowWithEvent(s->head.fp, MMAC_EV_SETUP_COMPLETE, 0, nullptr, 0);
  return NDIS_STATUS_SUCCESS;
}

// Completion of the associated RXON, the last step of both a start and a restore. In any other
// state, such as an update while joined, it changes and reports nothing.
NDIS_STATUS prvmICnctRxOnAssocCB(PVOID context, const TxReply* reply, PVOID*) {
  auto* s = static_cast<IbssConnectionManager*>(context);
  if (!s) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  // The error flag is in the second byte of the reply, so at least two bytes are needed to read
  // it. A missing or shorter reply counts as no error.
  const ULONG status = (reply && reply->packet && reply->length >= 2 && (reply->packet[1] & kReplyErrorBit))
                           ? static_cast<ULONG>(STATUS_UNSUCCESSFUL)
                           : 0;
  micnctAcquire(s);
  const ULONG state = s->state;
  if (state == MICNCT_STATE_RESTORING || state == MICNCT_STATE_STARTING) s->state = MICNCT_STATE_JOINED;
  NdisReleaseSpinLock(&s->lock);
  // A restore answers the reset with set-up complete, whereas a start answers the join with a
  // status indication. Both use the state captured under the lock and run after its release.
  if (state == MICNCT_STATE_RESTORING) return fpStartFlowWithEvent(s->head.fp, MMAC_EV_SETUP_COMPLETE, 0, nullptr, 0);
  if (state == MICNCT_STATE_STARTING) {
    PhyConfigResponse report{status, 0};
    mmacAlMpIndicateStatus(s->head.fp, MMAC_STATUS_PHY_CONFIG_RESP, &report, sizeof(report));
  }
  return NDIS_STATUS_SUCCESS;
}

// Creates the record and subscribes it to the init event alone; mICnctEvInit adds the rest. On
// success the caller gets the embedded head, whose freeFn releases the whole record. On failure
// out is not written.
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
  // sizeof counts the terminating zero, so the copied name is always terminated.
  static_assert(sizeof(kName) <= sizeof(s->head.name));
  RtlCopyMemory(s->head.name, kName, sizeof(kName));
  // The lock must exist before the steps that can fail, because mICnctRemoveService frees it on
  // that path.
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
