// The microcode's station table: broadcast stations, the link stations of a connection,
// their add-station bodies and replies, deletion, removal and the restore after the
// microcode lost its table.
#include "platform/ndis/miniport.h"
#include "win_driver/lower_mac/aux/mutil.h"
#include "win_driver/lower_mac/core/mcnct_internal.h"
#include "win_driver/lower_mac/core/mmac_send.h"

namespace {

constexpr UCHAR kBroadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
// An ordinal holding all ones means that no override is set; antennaBits and fortyMhzFlag then
// fall back to their own defaults.
constexpr ULONG kNoOverride = 0xFFFFFFFF;
constexpr ULONG kRatesEverything = 0x0FFF0000;
constexpr ULONG kHtEverything = 0x00FFFFFF;

// Replaces the rate code in the low byte. The CCK bit is cleared with it because the word may come
// from a station record last built for the other band, and a leftover bit would mark an OFDM code
// as CCK. Other bits pass through.
USHORT legacyRateWord(USHORT word, const RxOnParams* rxOn) {
  word &= static_cast<USHORT>(~(0xFF | kStaRateCckBit));
  if (rxOn->flags & kRxOnFlagBand24) return static_cast<USHORT>(word | kStaRateCck1 | kStaRateCckBit);
  return static_cast<USHORT>(word | kStaRateOfdm6);
}

// Both antenna bits are cleared first so that an earlier choice kept in the record does not add to
// the new one. Override bit 0 selects A and bit 1 selects B, so 3 gives both and 0 gives neither;
// with no override the station uses B alone.
USHORT antennaBits(MibOrdinalTable* ord, USHORT word) {
  const ULONG antennas = mibOrdTblGet(ord, MIB_SV_STA_TX_ANTENNAS);
  word &= static_cast<USHORT>(~(kStaRateAntennaA | kStaRateAntennaB));
  if (antennas == kNoOverride) return static_cast<USHORT>(word | kStaRateAntennaB);
  if (antennas & 1) word |= kStaRateAntennaA;
  if (antennas & 2) word |= kStaRateAntennaB;
  return word;
}

ULONG fortyMhzFlag(MibOrdinalTable* ord) {
  const ULONG flags = mibOrdTblGet(ord, MIB_SV_STA_RATE_FLAGS);
  // Moves override bit 0 to bit 21 of the station flags: a value of 1 becomes 0x200000, and no
  // override gives 0.
  return flags == kNoOverride ? 0 : (flags & 1) << 21;
}

// A missing or truncated reply counts as refused. The length test comes before the read of byte 1,
// whose bit 0x40 is the microcode's error mark.
bool replyRefused(const TxReply* reply) {
  return !reply || !reply->packet || reply->length < 2 || reply->refused || (reply->packet[1] & 0x40) != 0;
}

// The add-station reply's status byte; false for another command or a reply too short.
bool addStaStatus(const TxReply* reply, UCHAR* status) {
  // The status is byte 4, so five bytes must be there before it is read. The output is left
  // untouched on failure.
  if (!reply || !reply->packet || reply->length < 5 || reply->packet[0] != AddStaCommand) {
    BREADCRUMB();
    return false;
  }
  *status = reply->packet[4];
  return true;
}

}  // namespace

// A nonzero register puts its low eight bits in the high byte and keeps the rate code: word 0x0007
// with register 0x41 becomes 0x4107. A zero register does the reverse, keeping the high byte and
// clearing the code, so 0x4107 becomes 0x4100. Whatever the high byte held before is lost in the
// first case.
NDIS_STATUS mCnctUtilSetFixedRateFlags(Mib* mib, AddStaParams* body) {
  const ULONG flags = mibRegTblGet(mib->regIntTable, kRegTlcFixedRateFlags);
  if (flags != 0)
    body->initialRate = static_cast<USHORT>((body->initialRate & 0x00FF) | ((flags & 0xFF) << 8));
  else
    body->initialRate &= 0xFF00;
  return NDIS_STATUS_SUCCESS;
}

// Builds the command without sending it; the caller gets it in `out`. Broadcast stations are
// numbered down from the top slot: with 32 slots, context 0 gets station 31 and context 1 gets
// station 30. The IBSS beacon is sent through the same top station, so both calculations must stay
// in step.
NDIS_STATUS mCnctUtilAddBroadCast(ConnectionService* s, FlowContext* flow, const RxOnParams* rxOn, ULONG context,
                                  HostCommand* out) {
  Mib* mib = s->head.mib;
  auto* body = static_cast<AddStaParams*>(cfAllocate(flow, sizeof(AddStaParams)));
  if (!body) {
    BREADCRUMB();
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  const ULONG slots = mcnctOrd(s, MIB_STATION_SLOTS);
  if (context >= slots || slots > 254) BREADCRUMB();
  const ULONG number = slots - context - 1;
  void* record = nullptr;
  if (mibStaTblAddBcast(mib->staTable, number, context, &record) != NDIS_STATUS_SUCCESS || !record) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  auto* info = static_cast<MmacStationInfo*>(record);
  body->mode = 0;
  body->stationNumber = static_cast<UCHAR>(number);
  body->initialRate = legacyRateWord(0, rxOn);
  body->initialRate = antennaBits(mib->ordTable, body->initialRate);
  RtlCopyMemory(body->stationAddress, kBroadcast, 6);
  info->legacyRates = kRatesEverything;
  info->htFlag = 0;
  // The legacy rate word and antenna bits are already in place here, and the fixed-rate step then
  // edits that word. Without this branch htFlag stays 0 and the station is a legacy one.
  if (mcnctReg(s, kRegConnectionPriority) == 4 && mcnctOrd(s, MIB_HT_MODE) == 1) {
    if (mCnctUtilPibssFillAddStaHtInfo(s, info, body) != NDIS_STATUS_SUCCESS ||
        mCnctUtilSetFixedRateFlags(mib, body) != NDIS_STATUS_SUCCESS) {
      BREADCRUMB();
      return STATUS_UNSUCCESSFUL;
    }
  }
  body->stationFlags |= fortyMhzFlag(mib->ordTable);
  info->context = context;
  if (context == 1) body->stationFlags |= kStaFlagSecondContext;
  // The record's copy is taken before the rate-word flag is set, so that flag goes out with this
  // command but does not stay in the record.
  info->body = *body;
  body->stationFlags |= kStaFlagUseRateWord;
  *out = HostCommand{AddStaCommand, 0, body, info, flow};
  return NDIS_STATUS_SUCCESS;
}

// Refreshes the body kept in the station record, then hands out a copy of it in flow memory. The
// copy lets callers release the station locker before sending, as both callers in the table code
// do. The record itself travels in the command too, since mcnctCbAddStaCmd expects to find it in
// pair[0]. `out` is cleared early, so a later failure leaves an empty command.
NDIS_STATUS mcnctUtilBuildAddStaCmd(Mib* mib, MmacStationInfo* info, FlowContext* flow, ULONG contextFlag,
                                    HostCommand* out) {
  if (!mib || !info || !flow || !out) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  *out = HostCommand{};
  info->body.mode = 0;
  // Band and device type are taken from the RXON already sent, not from the prepared one that may
  // still be changing.
  const RxOnParams* rxOn = mcnctRxOn(mib, contextFlag ? MIB_VL_PAN_RXON_SENT : MIB_VL_RXON_SENT);
  if (contextFlag) info->body.stationFlags |= kStaFlagSecondContext;
  if (!rxOn) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  // The antenna bits go in before the HT/legacy choice because mCnctUtilSetFixedRateFlags may
  // replace the whole high byte afterwards.
  info->body.initialRate = antennaBits(mib->ordTable, info->body.initialRate);
  ULONG extra = 0;
  if (info->htFlag == 1) {
    mCnctUtilSetFixedRateFlags(mib, &info->body);
  } else {
    info->body.initialRate = legacyRateWord(info->body.initialRate, rxOn);
    // Kept apart from the record and merged into the copy below, so that a record which later
    // turns HT does not carry the legacy flag along.
    extra = kStaFlagUseRateWord;
  }
  // Adding a station other than number 0 under an infrastructure RXON leaves an entry in the
  // system error log; the build goes on regardless.
  if (rxOn->deviceType == kRxOnDeviceInfrastructure && info->body.stationNumber != 0) {
    FlowProcessor* fp = cfGetFlowProcessor(flow);
    NdisWriteErrorLogEntry(fp ? fpGetMiniportAdapterHandle(fp) : nullptr, kMcnctStationLogCode, 3, kMsysHangLogTag,
                           kMcnctStationLogLine, static_cast<ULONG>(info->body.stationNumber));
  }
  auto* copy = static_cast<AddStaParams*>(cfAllocate(flow, sizeof(AddStaParams)));
  if (!copy) {
    BREADCRUMB();
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  *copy = info->body;
  copy->stationFlags |= extra | fortyMhzFlag(mib->ordTable);
  *out = HostCommand{AddStaCommand, 0, copy, info, flow};
  return NDIS_STATUS_SUCCESS;
}

// Adds the record, fills it and builds the command under the locker, then sends after the block
// has released it. In the request, bytes 0 to 5 are the address and byte 6 is the kind: 1 for an
// access point, 0 for a link station, anything else is refused.
NDIS_STATUS mcnctHandleOidAddLink(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return STATUS_UNSUCCESSFUL;
  ConnectionService* s = mcnctOf(service);
  OidEventRequest* request = mcnctRequest(event);
  if (!request) return STATUS_UNSUCCESSFUL;
  NDIS_STATUS status = mcnctCheckBuffer(request, kLinkRequestLength);
  if (status != NDIS_STATUS_SUCCESS) return status;
  UCHAR link[kLinkRequestLength];
  RtlCopyMemory(link, request->buffer, sizeof(link));
  Mib* mib = service->mib;
  HostCommand command{};
  {
    McnctLock lock(mib, true);
    if (!lock.Acquire()) {
      BREADCRUMB();
      return STATUS_UNSUCCESSFUL;
    }
    UCHAR isNew = 0;
    UCHAR number = 0;
    void* record = nullptr;
    const ULONG kind = mcnctJoinKind(s);
    if (link[6] == 1) {
      status = mibStaTblAddAP(mib->staTable, link, 1, 0, &isNew, &record, &number);
    } else if (link[6] == 0) {
      status = mibStaTblAdd(mib->staTable, link, 0, kMibTypeStationPort, &isNew, &record, &number);
      // Number 0 is not acceptable for a link station, even when the table reports success.
      if (status == NDIS_STATUS_SUCCESS && (number == 0 || !record)) status = STATUS_UNSUCCESSFUL;
      if (status == NDIS_STATUS_SUCCESS)
        status = mUtilUpdateMaxRateAddRemoveStaEx(mib, mib->staTable, mib->ordTable, kind == kConnectionKindPeer,
                                                  nullptr);
    } else {
      status = STATUS_UNSUCCESSFUL;
    }
    // Also catches an access point add that succeeded without giving a record.
    if (status != NDIS_STATUS_SUCCESS || !record) {
      BREADCRUMB();
      return status != NDIS_STATUS_SUCCESS ? status : STATUS_UNSUCCESSFUL;
    }
    auto* info = static_cast<MmacStationInfo*>(record);
    info->body.stationNumber = number;
    RtlCopyMemory(info->body.stationAddress, link, 6);
    // A link station of an infrastructure BSS (a direct-link peer) is known by its rates
    // alone: DLS frames carry no HT capabilities, so its record stays legacy rather than
    // taking the AP's.
    const bool bssLinkStation = kind == kConnectionKindInfrastructure && link[6] == kLinkCommandStation;
    // HT needs both our own mode and the join to allow it. An infrastructure record takes its HT
    // data from the active beacon and fails without one; a peer record is filled without a beacon.
    if (mcnctOrd(s, MIB_HT_MODE) == 1 && mcnctJoinHt(s) == 1 && !bssLinkStation) {
      info->ownSmPowerSave = static_cast<USHORT>(mcnctOrd(s, MIB_SM_POWER_SAVE));
      if (kind == kConnectionKindInfrastructure) {
        const BeaconRecord* beacon = mcnctBeacon(mib, MIB_VL_ACTIVE_BEACON);
        if (!beacon || mcnctPrvFillAddStaHtInfo(s, flow, &beacon->beacon, info, &info->body) != NDIS_STATUS_SUCCESS) {
          BREADCRUMB();
          return STATUS_UNSUCCESSFUL;
        }
      } else if (kind == kConnectionKindPeer) {
        mCnctUtilPibssFillAddStaHtInfo(s, info, &info->body);
      }
    } else {
      // The table may return a record that already existed, so the HT fields are reset one by one.
      // htFlag 0 is also what steers mcnctUtilBuildAddStaCmd to the legacy rate word.
      info->htFlag = 0;
      info->ownSmPowerSave = 0;
      info->peerSmPowerSave = 0;
      info->greenfield = 0;
      info->nonGreenfieldPresent = 0;
      info->shortGi = 0;
      info->txWidth = 0;
      info->fortyAllowed = 0;
    }
    info->legacyRates = kRatesEverything;
    info->htMcs = kHtEverything;
    status = mcnctUtilBuildAddStaCmd(mib, info, flow, 0, &command);
  }
  if (status != NDIS_STATUS_SUCCESS) return status;
  return mmacAlSendCommandEx(service->fp, &command, nullptr, s, mcnctCbAddStaCmd);
}

// Shared by single adds and by the restore walk, so a restored station also produces an add-link
// response and a new-station event. The address is copied under the locker, and events and
// indications go out after it is released.
NDIS_STATUS mcnctCbAddStaCmd(PVOID context, const TxReply* reply, PVOID* pair) {
  auto* s = static_cast<ConnectionService*>(context);
  UCHAR status = 0;
  if (!s || !addStaStatus(reply, &status)) return STATUS_UNSUCCESSFUL;
  if (replyRefused(reply)) return STATUS_UNSUCCESSFUL;
  auto* info = pair ? static_cast<MmacStationInfo*>(pair[0]) : nullptr;
  if (!info) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  UCHAR address[8] = {};
  bool live = false;
  {
    McnctLock lock(s->head.mib, true);
    if (!lock.Acquire()) return STATUS_UNSUCCESSFUL;
    // Radio off, a reset or a removal may have deleted the record while the command was
    // out: the upper MAC still gets its answer, but nothing is said of a station gone.
    live = mibRecordGetLength(info) != 0;
    if (live) RtlCopyMemory(address, info->body.stationAddress, 6);
  }
  // The upper MAC gets the microcode's status byte widened to 32 bits, whatever the outcome below.
  const ULONG word = status;
  if (!live) {
    BREADCRUMB();
    mcnctIndicate(s, MMAC_STATUS_ADD_LINK_RESP, &word, sizeof(word));
    return NDIS_STATUS_SUCCESS;
  }
  switch (status) {
    case kAddStaReplyAdded: {
      UCHAR data[kNewStationEventLength] = {};
      RtlCopyMemory(data, address, 6);
      if (mcnctPost(s, nullptr, MMAC_EV_NEW_STATION_ADDED, data, sizeof(data)) != NDIS_STATUS_SUCCESS) BREADCRUMB();
      mcnctIndicate(s, MMAC_STATUS_ADD_LINK_RESP, &word, sizeof(word));
      return NDIS_STATUS_SUCCESS;
    }
    // The microcode did not take the station. The record is not deleted here: the event carries
    // the bare six address bytes that mcnctHandleEvDeleteStation requires.
    case 2:
    case 4:
      mcnctIndicate(s, MMAC_STATUS_ADD_LINK_RESP, &word, sizeof(word));
      if (mcnctPost(s, nullptr, MMAC_EV_DELETE_STATION, address, 6) != NDIS_STATUS_SUCCESS) {
        BREADCRUMB();
        return STATUS_UNSUCCESSFUL;
      }
      return NDIS_STATUS_SUCCESS;
    // An unknown status fails with neither an indication nor an event.
    default:
      BREADCRUMB();
      return STATUS_UNSUCCESSFUL;
  }
}

// There is no event or indication for the broadcast station; the result is the return value.
// Statuses 2 and 4 fail without a trace, other unexpected ones leave a breadcrumb.
NDIS_STATUS mcnctCbAddStaCmdBrdcstAddr(PVOID, const TxReply* reply, PVOID*) {
  UCHAR status = 0;
  if (!addStaStatus(reply, &status) || replyRefused(reply)) return STATUS_UNSUCCESSFUL;
  if (status == kAddStaReplyAdded) return NDIS_STATUS_SUCCESS;
  if (status != 2 && status != 4) BREADCRUMB();
  return STATUS_UNSUCCESSFUL;
}

NDIS_STATUS mCnctUtilDeleteStation(FlowContext* flow, Mib* mib, const UCHAR* address, ULONG kind4, MibStationTable* sta) {
  if (!mib || !address || !sta) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  McnctLock lock(mib, true);
  if (!lock.Acquire()) return STATUS_UNSUCCESSFUL;
  NDIS_STATUS deleted = mibStaTblDelete(sta, address, flow);
  if (deleted != NDIS_STATUS_SUCCESS) BREADCRUMB();
  // The rates are recomputed even when the delete failed, so the ordinals follow what the table
  // now holds.
  NDIS_STATUS rates = mUtilUpdateMaxRateAddRemoveStaEx(mib, sta, mib->ordTable, kind4, nullptr);
  if (rates != NDIS_STATUS_SUCCESS) BREADCRUMB();
  // The codes are ORed, so the result is success just when both steps succeeded. A failure value
  // may be a blend of two codes; compare it with success, not with a particular error.
  return deleted | rates;
}

NDIS_STATUS mcnctHandleEvDeleteStation(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return STATUS_UNSUCCESSFUL;
  if (!event->data || event->length < 6) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  UCHAR address[6];
  RtlCopyMemory(address, event->data, 6);
  return mCnctUtilDeleteStation(flow, service->mib, address, mcnctJoinKind(mcnctOf(service)) == kConnectionKindPeer,
                                service->mib->staTable);
}

NDIS_STATUS mcnctHandleOidRemoveLink(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return STATUS_UNSUCCESSFUL;
  if (event->id != MMAC_EV_REMOVE_LINK) return STATUS_UNSUCCESSFUL;
  ConnectionService* s = mcnctOf(service);
  OidEventRequest* request = mcnctRequest(event);
  if (!request) return STATUS_UNSUCCESSFUL;
  NDIS_STATUS status = mcnctCheckBuffer(request, kLinkRequestLength);
  if (status != NDIS_STATUS_SUCCESS) return status;
  UCHAR link[kLinkRequestLength];
  RtlCopyMemory(link, request->buffer, sizeof(link));
  // The access point's record cannot be removed through this request.
  if (link[6] == 1) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  {
    McnctLock lock(service->mib, true);
    if (!lock.Acquire()) return STATUS_UNSUCCESSFUL;
    void* record = nullptr;
    // The delete below goes by address alone, so this lookup first makes sure that the address
    // belongs to a station port record.
    if (mibStaTblGetExact(service->mib->staTable, link, kMibTypeStationPort, &record) != NDIS_STATUS_SUCCESS ||
        !record) {
      BREADCRUMB();
      return STATUS_UNSUCCESSFUL;
    }
    status = mibStaTblDelete(service->mib->staTable, link, flow);
    if (status != NDIS_STATUS_SUCCESS) {
      BREADCRUMB();
      return status;
    }
  }
  // The record is gone before the microcode is told, and the command is issued with the locker
  // released. An add reply arriving late finds a zero record length and reports no new station.
  mUtilRemoveStaCmd(service, s->removeStaBody, flow, nullptr, link);
  return NDIS_STATUS_SUCCESS;
}

// Sends an add-station command for the station port records still in the table, one by one. A
// build or send that fails does not stop the walk or change the result.
NDIS_STATUS mcnctPrvRestoreAllStations(ConnectionService* s, FlowContext* flow) {
  Mib* mib = s->head.mib;
  McnctLock lock(mib, true);
  if (!lock.Acquire()) return STATUS_UNSUCCESSFUL;
  MibRecordIterator* iterator = nullptr;
  NDIS_STATUS status = mibStaTblGetAllRecords(mib->staTable, kMibTypeStationPort, &iterator);
  // An empty table leaves nothing to restore, which is success.
  if (status == WDRV_STATUS_NO_STATION) return NDIS_STATUS_SUCCESS;
  if (status != NDIS_STATUS_SUCCESS || !iterator) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  void* record = nullptr;
  for (NDIS_STATUS it = mibRecordIteratorMoveFirst(iterator, &record); it == NDIS_STATUS_SUCCESS && record;
       it = mibRecordIteratorMoveNext(iterator, &record)) {
    // Records deleted while the lockers were released between two sends are skipped.
    if (mibRecordGetLength(record) == 0) continue;
    auto* info = static_cast<MmacStationInfo*>(record);
    // RtlCompareMemory returns the number of matching bytes, so 6 means equal. Broadcast stations
    // have their own builder, mCnctUtilAddBroadCast, and are not replayed here.
    if (RtlCompareMemory(info->body.stationAddress, kBroadcast, 6) == 6) continue;
    HostCommand command{};
    const NDIS_STATUS built = mcnctUtilBuildAddStaCmd(mib, info, flow, 0, &command);
    // The command already points at its own copy of the body, so the record may change from here
    // on. The callback takes this locker itself.
    lock.Release();
    if (built == NDIS_STATUS_SUCCESS &&
        mmacAlSendCommandEx(s->head.fp, &command, nullptr, s, mcnctCbAddStaCmd) != NDIS_STATUS_SUCCESS)
      BREADCRUMB();
    // Leaving by break rather than return keeps the iterator from leaking.
    if (!lock.Acquire()) break;
  }
  mibRecordIteratorFree(iterator);
  return NDIS_STATUS_SUCCESS;
}
