// The connection service's record, initialisation and subscriptions, and the flows of the
// system service's set-up, resume, reset, wake-on-WLAN and radio-off events.
#include "win_driver/lower_mac/aux/mutil.h"
#include "win_driver/lower_mac/core/mcnct_internal.h"

namespace {

// Creates the connection service, subscribes it to its events and drives the RXON through set-up,
// resume, reset, wake-on-WLAN and radio-off. mcnctAddService registers just the initialisation
// event; mcnctInit then caches the tables, prepares the RXON and registers the rest. The flows
// share the prepared RXON record, used under the locker, and the connection state, which tells the
// RXON reply whether to post the set-up completion. The helpers at the end give checked access to
// stored records, requests and event posting.
constexpr char kName[] = "Connection manager";

// One row of the table that mcnctInit registers under this service's id.
struct Subscription {
  ULONG eventId;
  EventHandler handler;
};

// Halt needs no work here; the memory is released in mcnctRemoveService.
NDIS_STATUS mcnctHandleEvHalt(MacService*, FlowContext*, MacEvent*) { return NDIS_STATUS_SUCCESS; }
NDIS_STATUS mcnctHandleEvSetup(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS mcnctHandleEvResetComplete(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS mcnctHandleEvWowConfig(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS mcnctHandleEvRfKillRadioOff(MacService* service, FlowContext* flow, MacEvent* event);

// Set-up and resume share a handler that tells them apart by event id, and the end of the
// wake-on-WLAN configuration reuses the post-join handler. The initialisation event is absent
// because mcnctAddService registers it before this table is used.
const Subscription kSubscriptions[] = {
    {MMAC_EV_SETUP, mcnctHandleEvSetup},
    {MMAC_EV_RESUME, mcnctHandleEvSetup},
    {MMAC_EV_RESET_COMPLETE, mcnctHandleEvResetComplete},
    {MMAC_EV_HALT, mcnctHandleEvHalt},
    {MMAC_EV_RX_CRC_OK, mcnctHandleEvCrcOk},
    {MMAC_EV_JOIN, mcnctHandleOidJoinReq},
    {MMAC_EV_ADD_LINK, mcnctHandleOidAddLink},
    {MMAC_EV_REMOVE_LINK, mcnctHandleOidRemoveLink},
    {MMAC_EV_POST_JOIN, mcnctHandleOidPostJoinReq},
    {MMAC_EV_RXON_CMD_UPDATED, mcnctHandleEvRxOnCmdUpdated},
    {MMAC_EV_RXON_CMD_UPDATED_SV, mcnctHandleEvRxOnCmdUpdatedSV},
    {MMAC_EV_TERMINATION, mcnctHandleOidTerminationReq},
    {MMAC_EV_PREAMBLE_MODE, mcnctHandleOidVokraPreambleMode},
    {MMAC_EV_PRE_JOIN, mcnctHandleEvReassociation},
    {MMAC_EV_HT_ACTION_RECEIVED, mcnctHandleOidHtActionRcvd},
    {MMAC_EV_DELETE_STATION, mcnctHandleEvDeleteStation},
    {MMAC_EV_OID_SEND_MIMO_PS_HT_ACTION, mcnctHandleSendMimoPsActionFrm},
    {MMAC_EV_APSD, mcnctHandleOidVokraApsd},
    {MMAC_EV_OID_QOS_UAPSD_DEEP_SLEEP_MODE, mcnctHandleOidVokraApsdDeepSleepMode},
    {MMAC_EV_OID_SV_RLC_PARAMETERS, mcnctHandleSvOidRLCParams},
    {MMAC_EV_ANTENNA_STATUS, mcnctHandleDisconnAntCalibDone},
    {MMAC_EV_CAM_POWER_STATE, mcnctHandleEvCamPowerState},
    {MMAC_EV_RADIO_OFF, mcnctHandleEvRfKillRadioOff},
    {MMAC_EV_RADIO_ON, mcnctHandleEvRadioOn},
    {MMAC_EV_WOW_CONFIG, mcnctHandleEvWowConfig},
    {MMAC_EV_WOW_CONFIG_COMPLETE, mcnctHandleOidPostJoinReq},
    {MMAC_EV_BSS_ACTIVE_ENTRY_CHANGED, mcnctHandleOidBssTableActiveEntryChanged},
    {MMAC_EV_BEACON_ORDINAL_UPDATED, mcnctHandleOidBeaconOrdinalUpdated},
};

// The join request is kept as raw bytes, so the kind is copied in at its offset; mcnctJoinKind
// reads it back from the same place.
void setJoinKind(ConnectionService* s, ULONG kind) {
  RtlCopyMemory(s->joinRequest + kJoinKindOffset, &kind, sizeof(kind));
}

// Serves as the service's free function and as the clean-up when mcnctAddService cannot register.
// The pointer is to the head, so freeing it releases the whole service as long as head stays the
// first member.
NDIS_STATUS mcnctRemoveService(MacService* service) {
  if (!service) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  Mib* mib = service->mib;
  McnctLock lock(mib, false);
  // If the locker cannot be taken, the beacon lists are left as they are and the service is still
  // freed.
  if (lock.Acquire()) {
    // The stored records' nodes are their own: emptying the lists frees nothing.
    for (ULONG slot : {MIB_VL_ACTIVE_BEACON, MIB_VL_CANDIDATE_BEACON})
      if (BeaconRecord* r = mcnctBeacon(mib, slot)) mcnctPrvEmptyBeacon(r);
    lock.Release();
  }
  OsFreeMemory(service);
  return NDIS_STATUS_SUCCESS;
}

// The order matters: the cached table pointers come first because the preparation helpers work
// through them, and the handlers are registered last, once the record and state are ready.
NDIS_STATUS mcnctInit(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return STATUS_UNSUCCESSFUL;
  ConnectionService* s = mcnctOf(service);
  Mib* mib = service->fp ? service->fp->mib : nullptr;
  // These tables are required. The string settings and host command tables are copied below
  // without being demanded.
  if (!mib || !mib->ordTable || !mib->varLenTable || !mib->staTable || !mib->regIntTable || !mib->chTable) {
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

  // HT and chain data are set up before mcnctPrvInitRxOnCmd, which calls the HT and chain helpers
  // to complete the record.
  NDIS_STATUS status = mcnctPrvHtInit(s);
  if (status == NDIS_STATUS_SUCCESS) status = mcnctPrvRxChainInit(s);
  if (status != NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  status = mcnctPrvInitRxOnCmd(s);
  if (status != NDIS_STATUS_SUCCESS) return status;
  status = mcnctPrvInitApsdCmdOrdinal(s);
  if (status != NDIS_STATUS_SUCCESS) return status;

  RtlZeroMemory(&s->timing, sizeof(s->timing));
  setJoinKind(s, kConnectionKindPeer);
  mcnctSetState(s, MCNCT_STATE_NOT_CONFIGURED);
  mcnctSetOrd(s, MIB_REQUESTED_ANTENNA, 0x100);

  // One failed registration fails the whole initialisation.
  for (const Subscription& row : kSubscriptions) {
    if (emRegisterHandlerForEvent(service->fp->eventManager, row.eventId, service->serviceId, row.handler) !=
        NDIS_STATUS_SUCCESS) {
      BREADCRUMB();
      return STATUS_UNSUCCESSFUL;
    }
  }
  return NDIS_STATUS_SUCCESS;
}

// Steps 1-3 of the set-up: HT mode, state 0, own address and channel in the RXON.
NDIS_STATUS prepareSetup(ConnectionService* s, bool resume) {
  ULONG htMode = 0;
  // Without bit 0x40 in the channel table's bands the HT mode is 0. With it, a resume keeps the
  // current mode, while a fresh set-up reads the settings and still gets 0 if the modulation type
  // is 0.
  if (mcnctOrd(s, MIB_CHANNEL_TABLE_BANDS) & 0x40) {
    if (resume)
      htMode = mcnctOrd(s, MIB_HT_MODE);
    else
      htMode = mcnctReg(s, kRegModulationType) != 0 ? mcnctReg(s, kRegIEEE11nMode) : 0;
  }
  s->htMode = htMode;
  if (mcnctOrd(s, MIB_HT_MODE) != htMode && mcnctSetOrd(s, MIB_HT_MODE, htMode) != NDIS_STATUS_SUCCESS) BREADCRUMB();
  // This state makes the reply to the coming RXON post the set-up completion.
  mcnctSetState(s, MCNCT_STATE_NOT_CONFIGURED);

  Mib* mib = s->head.mib;
  McnctLock lock(mib, false);
  if (!lock.Acquire()) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  RxOnParams* rxOn = mcnctRxOn(mib, MIB_VL_RXON);
  // Asking for 6 bytes makes a shorter stored address come back as null, so the copy below stays
  // within the record.
  const UCHAR* address = static_cast<const UCHAR*>(mcnctVarLen(mib, MIB_VL_MAC_ADDRESS, 6));
  if (!rxOn || !address) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  RtlCopyMemory(rxOn->nodeAddress, address, 6);
  // The flag selects which channel ordinal applies. A stored 0 falls back to channel 11 with the
  // flag set and to 36 without it; a stored 6 is used as it is.
  if (rxOn->flags & kRxOnFlagBand24) {
    const ULONG channel = mcnctOrd(s, MIB_IBSS_CHANNEL);
    rxOn->channel = static_cast<USHORT>(channel ? channel : 11);
  } else {
    const ULONG channel = mcnctOrd(s, MIB_IBSS_CHANNEL_52);
    rxOn->channel = static_cast<USHORT>(channel ? channel : 36);
  }
  // Drops the extension and width bits left from an earlier network, so the set-up starts on the
  // plain channel.
  rxOn->flags &= ~(kRxOnFlagExtensionBelow | kRxOnFlagWidthMask);
  // An unassociated record also makes the sender add the broadcast station after the RXON.
  rxOn->filterFlags &= ~kRxOnFilterAssociated;
  return NDIS_STATUS_SUCCESS;
}

// A resume that asks to keep the stations sends the RXON without deleting their records and then
// restores them. In other cases the full update path runs, which clears them.
NDIS_STATUS mcnctHandleEvSetup(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return STATUS_UNSUCCESSFUL;
  ConnectionService* s = mcnctOf(service);
  const bool resume = event->id == MMAC_EV_RESUME;
  ULONG keepStations = 0;
  // A missing or too short payload leaves the value 0, which means the stations are not kept.
  if (resume && event->data && event->length >= sizeof(ULONG)) RtlCopyMemory(&keepStations, event->data, sizeof(ULONG));
  NDIS_STATUS status = prepareSetup(s, resume);
  if (status != NDIS_STATUS_SUCCESS) return status;
  if (resume && keepStations) {
    status = mCnctUtilSendRxOnCmd(service->mib, flow, service, mcnctCbRxOnCmd, mcnctCbAddStaCmdBrdcstAddr, 0, 0, 0);
    if (status != NDIS_STATUS_SUCCESS) return status;
    return mcnctPrvRestoreAllStations(s, flow);
  }
  return mcnctPrvRxOnCmdUpdated(s, flow);
}

// With newFlow set, the null flow makes mcnctPost start a separate flow for the event.
NDIS_STATUS postSetupComplete(ConnectionService* s, FlowContext* flow, bool newFlow) {
  return mcnctPost(s, newFlow ? nullptr : flow, MMAC_EV_SETUP_COMPLETE, nullptr, 0);
}

// Brings the connection back after a reset. Each path that returns success either posts the
// completion itself or sends an RXON whose reply posts it.
NDIS_STATUS mcnctHandleEvResetComplete(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return STATUS_UNSUCCESSFUL;
  ConnectionService* s = mcnctOf(service);
  Mib* mib = service->mib;
  // With the radio off no RXON is sent, so the completion is posted straight away.
  if (mcnctOrd(s, MIB_RADIO_OFF) == 1) {
    postSetupComplete(s, flow, false);
    return NDIS_STATUS_SUCCESS;
  }
  mcnctSetOrd(s, MIB_APSD_CMD_FLAGS, 0);
  McnctLock lock(mib, false);
  if (!lock.Acquire()) return STATUS_UNSUCCESSFUL;
  RxOnParams* rxOn = mcnctRxOn(mib, MIB_VL_RXON);
  if (!rxOn) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  // Zeroed first: with no stored request the kind is 0 and the ordinary restore below is taken.
  MsysResetRequest request{};
  if (const void* r = mcnctVarLen(mib, MIB_VL_RESET_REQUEST, sizeof(request)))
    RtlCopyMemory(&request, r, sizeof(request));

  if (request.kind == 3) {
    // With no priority switch under way, the address is refreshed and the connection is
    // terminated. Otherwise the RXON is rebuilt from its defaults and the set-up is run again.
    if (mcnctOrd(s, MIB_CONN_PRIORITY_SWITCH_STATE) == 0) {
      const void* address = mcnctVarLen(mib, MIB_VL_MAC_ADDRESS, 6);
      if (!address) {
        BREADCRUMB();
        return STATUS_UNSUCCESSFUL;
      }
      RtlCopyMemory(rxOn->nodeAddress, address, 6);
      // Released before the termination and the post, so neither runs with the locker held.
      lock.Release();
      // Just the low byte counts: 0x0100 still terminates, 0x0001 does not.
      if ((mcnctOrd(s, MIB_TX_POWER_HOLD) & 0xFF) == 0) mcnctPrvTermination(s, flow);
      postSetupComplete(s, flow, true);
      return NDIS_STATUS_SUCCESS;
    }
    rxOn->filterFlags &= ~kRxOnFilterAssociated;
    lock.Release();
    // Rewrites both the prepared and the sent record, losing address and channel, which is why
    // prepareSetup has to follow.
    NDIS_STATUS status = mcnctPrvInitRxOnCmd(s);
    if (status != NDIS_STATUS_SUCCESS) return status;
    setJoinKind(s, kConnectionKindPeer);
    status = prepareSetup(s, false);
    if (status == NDIS_STATUS_SUCCESS) status = mcnctPrvRxOnCmdUpdated(s, flow);
    // The set-up's RXON reply completes the service (state 0).
    return status;
  }

  if (rxOn->deviceType == kRxOnDeviceInfrastructure || rxOn->deviceType == kRxOnDeviceKind4) {
    // After the reset the first RXON goes out unassociated, whatever the link was before.
    rxOn->filterFlags &= ~kRxOnFilterAssociated;
    switch (mcnctState(s)) {
      case MCNCT_STATE_UNASSOCIATED:
        lock.Release();
        // mcnctPrvRxOnCmdUpdated leaves this state alone, so the reply still finds it and posts
        // the completion. Stations are cleared on this path.
        mcnctSetState(s, MCNCT_STATE_RESTORING);
        return mcnctPrvRxOnCmdUpdated(s, flow);
      case MCNCT_STATE_ASSOCIATED: {
        mcnctSetState(s, MCNCT_STATE_RESTORING);
        lock.Release();
        // The station records are kept here, unlike in the unassociated case, because they are
        // sent again right after the RXON.
        NDIS_STATUS status =
            mCnctUtilSendRxOnCmd(mib, flow, service, mcnctCbRxOnCmd, mcnctCbAddStaCmdBrdcstAddr, 0, 0, 0);
        if (status != NDIS_STATUS_SUCCESS) return status;
        return mcnctPrvRestoreAllStations(s, flow);
      }
      // In other states there is nothing to restore, so the reset is reported complete at once.
      default:
        lock.Release();
        postSetupComplete(s, flow, false);
        return NDIS_STATUS_SUCCESS;
    }
  }
  // Other device types get no RXON, and the completion is still posted.
  BREADCRUMB();
  lock.Release();
  postSetupComplete(s, flow, false);
  return NDIS_STATUS_SUCCESS;
}

// Drops the association and sends a full RXON, then restores the stations from the records that
// were kept.
NDIS_STATUS mcnctHandleEvWowConfig(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return STATUS_UNSUCCESSFUL;
  ConnectionService* s = mcnctOf(service);
  Mib* mib = service->mib;
  {
    McnctLock lock(mib, false);
    if (!lock.Acquire()) return STATUS_UNSUCCESSFUL;
    RxOnParams* rxOn = mcnctRxOn(mib, MIB_VL_RXON);
    if (!rxOn) {
      BREADCRUMB();
      return STATUS_UNSUCCESSFUL;
    }
    rxOn->filterFlags &= ~kRxOnFilterAssociated;
    // With this state the reply indicates a status instead of posting a set-up completion.
    mcnctSetState(s, MCNCT_STATE_UNASSOCIATED);
  }
  NDIS_STATUS status = mCnctUtilSendRxOnCmd(mib, flow, service, mcnctCbRxOnCmd, mcnctCbAddStaCmdBrdcstAddr, 0, 0, 0);
  if (status != NDIS_STATUS_SUCCESS) return status;
  return mcnctPrvRestoreAllStations(s, flow);
}

// Clears stations, rates and the association in the driver's own records and sends no RXON; the
// radio-on handler later sends the record prepared here.
NDIS_STATUS mcnctHandleEvRfKillRadioOff(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return STATUS_UNSUCCESSFUL;
  ConnectionService* s = mcnctOf(service);
  Mib* mib = service->mib;
  {
    McnctLock lock(mib, true);
    if (!lock.Acquire()) return STATUS_UNSUCCESSFUL;
    // The flow lets the transmit field's destructor drop the packets still queued.
    if (mibStaTblDeleteAllRecords(mib->staTable, flow, kMibAllTypes) != NDIS_STATUS_SUCCESS) BREADCRUMB();
    NDIS_STATUS status = mUtilInitAndResetMaxRateEx(mib, mib->ordTable);
    if (status != NDIS_STATUS_SUCCESS) return status;
    if (RxOnParams* rxOn = mcnctRxOn(mib, MIB_VL_RXON)) rxOn->filterFlags &= ~kRxOnFilterAssociated;
  }
  // Just the associated state is lowered, so an unfinished set-up or restore keeps its state.
  if (mcnctState(s) == MCNCT_STATE_ASSOCIATED) mcnctSetState(s, MCNCT_STATE_UNASSOCIATED);
  return mcnctPrvInitApsdCmdOrdinal(s);
}

}  // namespace

ULONG mcnctJoinKind(const ConnectionService* s) {
  ULONG kind = 0;
  RtlCopyMemory(&kind, s->joinRequest + kJoinKindOffset, sizeof(kind));
  return kind;
}

// The band is stored as 16 bits and widened on return.
ULONG mcnctJoinBand(const ConnectionService* s) {
  USHORT band = 0;
  RtlCopyMemory(&band, s->joinRequest + kJoinBandOffset, sizeof(band));
  return band;
}

// Null covers a missing table, a missing value and a record shorter than asked for, so a non-null
// result can be read for the given length. The pointer is to the stored value, so use it while
// holding the locker.
void* mcnctVarLen(Mib* mib, ULONG slot, ULONG length) {
  if (!mib || !mib->varLenTable) return nullptr;
  void* value = nullptr;
  if (mibOrdVarLenTblGet(mib->varLenTable, slot, &value) != NDIS_STATUS_SUCCESS || !value) return nullptr;
  if (mibRecordGetLength(value) < length) return nullptr;
  return value;
}

// The length is checked before the cast, so handlers can read the whole request structure.
OidEventRequest* mcnctRequest(MacEvent* event) {
  if (!event || !event->data || event->length < sizeof(OidEventRequest)) {
    BREADCRUMB();
    return nullptr;
  }
  return static_cast<OidEventRequest*>(event->data);
}

// When the buffer is too small, the needed size is reported if the request has a place for it. A
// 1-byte buffer for the 2-byte preamble mode reports 2.
NDIS_STATUS mcnctCheckBuffer(OidEventRequest* request, ULONG needed) {
  if (!request || !request->buffer) {
    BREADCRUMB();
    return NDIS_STATUS_INVALID_DATA;
  }
  if (request->bufferLength < needed) {
    BREADCRUMB();
    if (request->bytesNeeded) *request->bytesNeeded = needed;
    return NDIS_STATUS_INVALID_LENGTH;
  }
  return NDIS_STATUS_SUCCESS;
}

// With a flow, the data is copied into flow memory, so the caller may pass a local variable; a
// length of 0 posts a null pointer. Without a flow, a new one is started with the event, which
// suits reply callbacks that have none.
NDIS_STATUS mcnctPost(ConnectionService* s, FlowContext* flow, ULONG eventId, const void* data, ULONG length) {
  if (flow) {
    void* copy = nullptr;
    if (length) {
      copy = cfAllocate(flow, length);
      if (!copy) {
        BREADCRUMB();
        return STATUS_UNSUCCESSFUL;
      }
      RtlCopyMemory(copy, data, length);
    }
    NDIS_STATUS status = cfCreateAndPostEvent(flow, eventId, 0, copy, length);
    if (status != NDIS_STATUS_SUCCESS) BREADCRUMB();
    return status;
  }
  NDIS_STATUS status = fpStartFlowWithEvent(s->head.fp, eventId, 0, data, length);
  if (status != NDIS_STATUS_SUCCESS) BREADCRUMB();
  return status;
}

void mcnctIndicate(ConnectionService* s, ULONG code, const void* data, ULONG length) {
  mmacAlMpIndicateStatus(s->head.fp, code, const_cast<void*>(data), length);
}

// The output pointer is written just on success. The service can receive nothing but the
// initialisation event until mcnctInit has run.
NDIS_STATUS mcnctAddService(FlowProcessor* fp, ULONG serviceId, MacService** out) {
  if (!fp || !out || !fp->mib || !fp->eventManager) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  Mib* mib = fp->mib;
  {
    McnctLock lock(mib, false);
    if (!lock.Acquire()) return STATUS_UNSUCCESSFUL;
    // Both beacon slots get their full record length before the service exists, so later lookups
    // that check the length find them large enough.
    for (ULONG slot : {MIB_VL_ACTIVE_BEACON, MIB_VL_CANDIDATE_BEACON}) {
      if (mibOrdVarLenTblReset(mib->varLenTable, slot, kBeaconRecordLength) != NDIS_STATUS_SUCCESS) {
        BREADCRUMB();
        return STATUS_UNSUCCESSFUL;
      }
    }
  }
  auto* s = static_cast<ConnectionService*>(OsAllocateZeroedMemory(sizeof(ConnectionService)));
  if (!s) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  s->head.serviceId = serviceId;
  s->head.fp = fp;
  s->head.freeFn = mcnctRemoveService;
  s->head.mib = mib;
  // The size includes the terminating zero, so the copied name stays a terminated string.
  static_assert(sizeof(kName) <= sizeof(s->head.name));
  RtlCopyMemory(s->head.name, kName, sizeof(kName));
  setJoinKind(s, kConnectionKindPeer);
  // Registered last, when the head is filled in, because the handler reads the flow processor from
  // it.
  if (emRegisterHandlerForEvent(fp->eventManager, MMAC_EV_INIT, serviceId, mcnctInit) != NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    mcnctRemoveService(&s->head);
    return STATUS_UNSUCCESSFUL;
  }
  *out = &s->head;
  return NDIS_STATUS_SUCCESS;
}
