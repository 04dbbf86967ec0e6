// The connection's life: the beacon records, the join, the beacon-derived RXON fields,
// post-join, termination, pre-join and the change of the active BSS entry.
#include <cstdint>

#include "win_driver/lower_mac/aux/mutil.h"
#include "win_driver/lower_mac/core/mcnct_internal.h"

namespace {

// Bits of the beacon's capability field, as IEEE 802.11 numbers them: 0 for ESS, 5 for short
// preamble, 10 for short slot time.
constexpr USHORT kCapabilityEss = 0x0001;
constexpr USHORT kCapabilityShortPreamble = 0x0020;
constexpr USHORT kCapabilityShortSlot = 0x0400;
// Everything ahead of the element lists. The lists are left out of the block copy because their
// nodes and elements are pointers into the source.
constexpr ULONG kFixedFieldsLength = offsetof(ParsedBeacon, ie);

// An HT capabilities or HT information element is kept once, so a repeated one is dropped and the
// first wins.
ULONG listLimit(ULONG list) {
  return (list == kIeListHtCapabilities || list == kIeListHtInformation) ? 1 : kIeListMaxElements;
}

// The address fills the first six bytes and the rest of the event stays zero. Both callers ignore
// the returned status, so a lost event leaves just a breadcrumb.
NDIS_STATUS postStationUpdated(ConnectionService* s, FlowContext* flow, const UCHAR* address) {
  UCHAR data[kNewStationEventLength] = {};
  RtlCopyMemory(data, address, 6);
  NDIS_STATUS status = mcnctPost(s, flow, MMAC_EV_STATION_UPDATED, data, sizeof(data));
  if (status != NDIS_STATUS_SUCCESS) BREADCRUMB();
  return status;
}

}  // namespace

// Resets the lists alone; the fixed fields and the buffer bytes keep their old content.
void mcnctPrvEmptyBeacon(BeaconRecord* record) {
  if (record) utilResetIeDescLists(&record->beacon.ie);
}

// Rebuilds the lists instead of copying them, so the stored record never points into the source,
// which may be a request buffer or another record. Input that is null or shorter than a
// ParsedBeacon leaves the destination as it was. Both callers hold the locker of the
// variable-length table.
void mcnctPrvCopyParsedBeacon(const UCHAR* source, ULONG sourceLength, BeaconRecord* destination) {
  if (!source || !destination || sourceLength < sizeof(ParsedBeacon)) {
    BREADCRUMB();
    return;
  }
  ParsedBeacon& d = destination->beacon;
  RtlCopyMemory(&d, source, kFixedFieldsLength);
  RtlCopyMemory(d.buffer, source + offsetof(ParsedBeacon, buffer), kParsedBeaconBufferLength);
  d.elements = d.buffer;
  // Must come before the loop, which appends to whatever `last` points at and counts up from the
  // present count.
  utilResetIeDescLists(&d.ie);

  // Only elements wholly inside the source's own buffer are taken, at the same place in
  // the copy's buffer.
  const auto bufferStart = reinterpret_cast<uintptr_t>(source + offsetof(ParsedBeacon, buffer));
  const uintptr_t bufferEnd = bufferStart + kParsedBeaconBufferLength;
  // Counts nodes over all lists together, since they share the record's one node array.
  ULONG used = 0;
  for (ULONG list = 0; list < kIeListCount; list++) {
    IeList from;
    RtlCopyMemory(&from, source + offsetof(ParsedBeacon, ie) + list * sizeof(IeList), sizeof(from));
    IeList& to = d.ie.lists[list];
    ULONG visited = 0;
    // The visit limit also counts dropped elements, so a list that loops back on itself still
    // ends.
    for (const IeListNode* n = from.first; n && visited < kIeListMaxElements; n = n->next, visited++) {
      const auto e = reinterpret_cast<uintptr_t>(n->element);
      // The header is checked to fit before its length byte is read. An element starting 10 bytes
      // before the buffer's end with a length byte of 20 passes the first bound and fails the
      // second, so it is dropped.
      if (!n->element || e < bufferStart || e + kIeHeaderLength > bufferEnd ||
          e + kIeHeaderLength + n->element[1] > bufferEnd) {
        BREADCRUMB();
        continue;
      }
      if (to.count >= listLimit(list)) continue;
      // The break leaves this list only. Later lists are still walked, but each stops here at its
      // first acceptable element because `used` never goes down.
      if (used >= kBeaconRecordNodes) {
        BREADCRUMB();
        break;
      }
      IeListNode* node = &destination->nodes[used++];
      // Keeps the offset: an element 40 bytes into the source's buffer is found 40 bytes into the
      // copy's.
      node->element = d.buffer + (e - bufferStart);
      node->next = nullptr;
      node->arenaFlag = 1;  // the record's own node, never freed on its own
      if (to.last)
        to.last->next = node;
      else
        to.first = node;
      to.last = node;
      to.count++;
    }
  }
}

// Looks at the first element of the list alone; later ones are not tried if it is too short. On
// false `out` is untouched. On success `body` points into the beacon itself, so it holds only
// while the record is kept from changing.
bool mcnctFirstIe(const ParsedBeacon* beacon, ULONG list, ULONG minimumBody, McnctIe* out) {
  if (!beacon || list >= kIeListCount) return false;
  const IeListNode* node = beacon->ie.lists[list].first;
  if (!node || !node->element) return false;
  const UCHAR* e = node->element;
  ULONG offset = 0;
  // Vendor elements outside the WMM list carry a prefix before the HT body, which is skipped. The
  // length test comes first because the unsigned subtraction below would otherwise wrap to a huge
  // length.
  if (e[0] == kIeIdVendor && list != kIeListWmm) {
    if (e[1] < kIeVendorHtBodyOffset) return false;
    offset = kIeVendorHtBodyOffset;
  }
  const ULONG length = e[1] - offset;
  if (length < minimumBody) return false;
  out->body = e + kIeHeaderLength + offset;
  out->length = length;
  return true;
}

// Edits the stored RXON in place from the active beacon and sends nothing; callers decide whether
// to post it. It takes both lockers itself, so callers must have released theirs. The two outputs
// mean something only on success.
NDIS_STATUS mcnctPrvHandleBeaconInfoElement(ConnectionService* s, FlowContext*, UCHAR* changed, UCHAR* widthChanged) {
  *changed = 0;
  *widthChanged = 0;
  Mib* mib = s->head.mib;
  UCHAR smChanged = 0;
  {
    McnctLock lock(mib, true);
    if (!lock.Acquire()) return STATUS_UNSUCCESSFUL;
    const BeaconRecord* record = mcnctBeacon(mib, MIB_VL_ACTIVE_BEACON);
    if (!record) {
      BREADCRUMB();
      return STATUS_UNSUCCESSFUL;
    }
    const ParsedBeacon* beacon = &record->beacon;
    const USHORT capability = beacon->capability;
    // Has a status of its own so that the active-entry handler can treat such a beacon as nothing
    // to do, while a join fails on it.
    if (!(capability & kCapabilityEss)) {
      BREADCRUMB();
      return kStatusNotInfrastructure;
    }
    RxOnParams* rxOn = mcnctRxOn(mib, MIB_VL_RXON);
    if (!rxOn) {
      BREADCRUMB();
      return STATUS_UNSUCCESSFUL;
    }
    // Taken before the first edit, because `changed` comes from a byte comparison of the whole
    // structure at the end and `widthChanged` from the width bits alone.
    const RxOnParams before = *rxOn;
    if (rxOn->deviceType != kRxOnDeviceInfrastructure) return STATUS_UNSUCCESSFUL;

    // Short preamble needs both sides: the beacon must offer it and the preamble ordinal must not
    // be 1.
    if ((capability & kCapabilityShortPreamble) && mcnctOrd(s, MIB_PREAMBLE_MODE) != 1)
      rxOn->flags |= kRxOnFlagShortPreamble;
    else
      rxOn->flags &= ~kRxOnFlagShortPreamble;
    const bool band24 = (rxOn->flags & kRxOnFlagBand24) != 0;
    // Slot time and protection follow the beacon only in the 2.4 GHz band with more than CCK
    // rates. Elsewhere the slot flag stays as the join set it.
    if (band24 && !(rxOn->flags & kRxOnFlagCckOnly)) {
      if (capability & kCapabilityShortSlot)
        rxOn->flags |= kRxOnFlagShortSlot;
      else
        rxOn->flags &= ~kRxOnFlagShortSlot;
      McnctIe erp;
      if (mcnctFirstIe(beacon, kIeListErp, 1, &erp)) {
        // Bit 1 of the ERP element is Use_Protection. A beacon without the element leaves the
        // protection flag as it was.
        if (erp.body[0] & 0x02)
          rxOn->flags |= kRxOnFlagProtection;
        else
          rxOn->flags &= ~kRxOnFlagProtection;
      }
    }

    RateMask mask = 0;
    ULONG foreign = 0;
    if (utilGetRatesFromIeDesc(&beacon->ie, band24 ? 0 : 1, &mask, &foreign) != NDIS_STATUS_SUCCESS) {
      BREADCRUMB();
      return STATUS_UNSUCCESSFUL;
    }
    // The two low bytes become the OFDM and CCK basic rates below, the next two join them in the
    // operational rates, and the upper half holds 24 bits of HT MCS.
    UCHAR b0 = static_cast<UCHAR>(mask), b1 = static_cast<UCHAR>(mask >> 8);
    const UCHAR s2 = static_cast<UCHAR>(mask >> 16), s3 = static_cast<UCHAR>(mask >> 24);
    const ULONG htMcs = static_cast<ULONG>(mask >> 32) & 0x00FFFFFF;
    // A beacon naming no basic rate in either byte gets a default for its band, so the masks below
    // are not built from nothing.
    if (b0 == 0 && b1 == 0) {
      if (band24)
        b1 = 0x03;
      else
        b0 = 0x15;
    }
    const ULONG adapter = mcnctOrd(s, MIB_SUPPORTED_RATES);
    const UCHAR a2 = static_cast<UCHAR>(adapter >> 16), a3 = static_cast<UCHAR>(adapter >> 24);
    // Both halves are cut down by the same two adapter bytes. With mask 0x0FFF0315 and adapter
    // bytes a2 = 0xFF and a3 = 0x03, the result is 0x03FF0315: the top byte loses 0x0C and the
    // others survive.
    const ULONG operational = static_cast<ULONG>(b0 & a2) | (static_cast<ULONG>(b1 & a3) << 8) |
                              (static_cast<ULONG>(s2 & a2) << 16) | (static_cast<ULONG>(s3 & a3) << 24);
    if (mcnctSetOrd(s, MIB_OPERATIONAL_RATES, operational) != NDIS_STATUS_SUCCESS) {
      BREADCRUMB();
      return STATUS_UNSUCCESSFUL;
    }
    void* ap = nullptr;
    // A station that is not in the table is no error; the rates are then kept in the ordinal and
    // the RXON alone.
    if (mibStaTblGetExact(mib->staTable, beacon->bssid, kMibTypeStationPort, &ap) == NDIS_STATUS_SUCCESS && ap) {
      auto* info = static_cast<MmacStationInfo*>(ap);
      info->legacyRates = operational;
      info->htMcs = htMcs;
      NDIS_STATUS status = mUtilUpdateMaxRateAddRemoveStaEx(mib, mib->staTable, mib->ordTable, 0, nullptr);
      if (status != NDIS_STATUS_SUCCESS) {
        BREADCRUMB();
        return status;
      }
    }
    // Basic rates are not limited by the adapter, bit 0 is forced on, and neither mask can be
    // zero. After the 2.4 GHz default (b0 = 0, b1 = 0x03) this gives OFDM 0x15 and CCK 0x03.
    rxOn->ofdmBasicRates = b0 ? static_cast<UCHAR>(b0 | 0x01) : 0x15;
    rxOn->cckBasicRates = b1 ? static_cast<UCHAR>(b1 | 0x01) : 0x0F;

    if (mcnctOrd(s, MIB_HT_MODE) == 1 && mcnctJoinHt(s) == 1) {
      if (mcnctPrvFillHtIeInRxOn(s, beacon, rxOn, &smChanged) != NDIS_STATUS_SUCCESS) {
        BREADCRUMB();
        return STATUS_UNSUCCESSFUL;
      }
    } else {
      // Without HT the width bits are cleared, so a channel that was wide before is reported
      // through `widthChanged`.
      rxOn->flags &= ~kRxOnFlagWidthMask;
    }
    *changed = RtlCompareMemory(rxOn, &before, sizeof(before)) != sizeof(before);
    *widthChanged = ((rxOn->flags ^ before.flags) & kRxOnFlagWidthMask) != 0;
  }
  // Indicated only here, after the scope above has released the lockers.
  if (smChanged) {
    const ULONG value = mcnctOrd(s, MIB_SM_POWER_SAVE);
    mcnctIndicate(s, MMAC_STATUS_MIMO_PS_ACTION, &value, sizeof(value));
  }
  return NDIS_STATUS_SUCCESS;
}

// Stores the request, rebuilds the RXON from it and, for infrastructure, refines that from the
// beacon before posting. The order matters, as the beacon step reads the device type and band flag
// set here.
NDIS_STATUS mcnctHandleOidJoinReq(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return STATUS_UNSUCCESSFUL;
  ConnectionService* s = mcnctOf(service);
  OidEventRequest* request = mcnctRequest(event);
  if (!request) return STATUS_UNSUCCESSFUL;
  NDIS_STATUS status = mcnctCheckBuffer(request, kJoinRequestLength);
  if (status != NDIS_STATUS_SUCCESS) return status;
  // Kept beyond this event: post-join takes the station address from this copy, and beacon
  // handling takes the HT flag.
  RtlCopyMemory(s->joinRequest, request->buffer, kJoinRequestLength);
  mcnctSetOrd(s, MIB_AGG_TIME_LONG, s->joinRequest[kJoinAggTimeOffset]);
  const ULONG kind = mcnctJoinKind(s);
  const ULONG band = mcnctJoinBand(s);
  USHORT channel = 0;
  RtlCopyMemory(&channel, s->joinRequest + kJoinChannelOffset, sizeof(channel));
  Mib* mib = service->mib;
  {
    McnctLock lock(mib, false);
    if (!lock.Acquire()) return STATUS_UNSUCCESSFUL;
    RxOnParams* rxOn = mcnctRxOn(mib, MIB_VL_RXON);
    if (!rxOn) {
      BREADCRUMB();
      return STATUS_UNSUCCESSFUL;
    }
    ULONG keep = 0;
    ULONG protection = 0;
    switch (kind) {
      case kConnectionKindInfrastructure:
        rxOn->deviceType = kRxOnDeviceInfrastructure;
        break;
      // Succeeds with the RXON untouched and nothing posted; the request itself has already been
      // stored.
      case kConnectionKindIbss:
        return NDIS_STATUS_SUCCESS;
      case kConnectionKindPeer:
        // Saved now because the flags are wiped below. It is put back in band 0 only; band 1 sets
        // short slot regardless.
        keep = rxOn->flags & kRxOnFlagShortSlot;
        rxOn->deviceType = kRxOnDeviceKind4;
        if (mcnctSetOrd(s, MIB_OPERATIONAL_RATES, mcnctOrd(s, MIB_SUPPORTED_RATES)) != NDIS_STATUS_SUCCESS ||
            mcnctSetOrd(s, MIB_SUPPORTED_HT_RATES, mcnctOrd(s, MIB_HT_SUPPORTED)) != NDIS_STATUS_SUCCESS) {
          BREADCRUMB();
          return STATUS_UNSUCCESSFUL;
        }
        protection = mcnctReg(s, kRegPibssTggProtection);
        break;
      default:
        BREADCRUMB();
        return STATUS_UNSUCCESSFUL;
    }
    RtlCopyMemory(rxOn->bssid, s->joinRequest + kJoinBssidOffset, 8);
    // Only the antenna choice survives from the previous connection, so every other flag must be
    // set after this line.
    rxOn->flags &= kRxOnFlagFixedAntenna | kRxOnFlagAntennaMask;
    rxOn->channel = channel;
    rxOn->reserved25 = 0;
    // Assigned rather than merged, which also drops the associated bit until post-join sets it
    // again.
    rxOn->filterFlags = kRxOnFilterGroup;
    if (band == 0) rxOn->flags |= keep | kRxOnFlagBand24 | kRxOnFlagBand24Companion;
    if (band == 1) rxOn->flags = (rxOn->flags & ~kRxOnFlagBand24) | kRxOnFlagShortSlot;
    if (protection == 1) rxOn->flags |= kRxOnFlagProtection;
    if (mcnctPrvInitRxOnHtData(s, band, rxOn) != NDIS_STATUS_SUCCESS) {
      BREADCRUMB();
      return STATUS_UNSUCCESSFUL;
    }
    if (kind == kConnectionKindInfrastructure) {
      const BeaconRecord* candidate = mcnctBeacon(mib, MIB_VL_CANDIDATE_BEACON);
      BeaconRecord* active = mcnctBeacon(mib, MIB_VL_ACTIVE_BEACON);
      if (!candidate || !active) {
        BREADCRUMB();
        return STATUS_UNSUCCESSFUL;
      }
      // The candidate becomes the active beacon under the same locker that guards both records,
      // before the element handling below reads the active one.
      mcnctPrvCopyParsedBeacon(reinterpret_cast<const UCHAR*>(&candidate->beacon), sizeof(ParsedBeacon), active);
    }
  }
  if (kind == kConnectionKindInfrastructure) {
    UCHAR changed = 0, widthChanged = 0;
    // Called after the scope above has ended, since it takes the lockers itself. The change
    // outputs are unused because the RXON is posted in any case.
    if (mcnctPrvHandleBeaconInfoElement(s, flow, &changed, &widthChanged) != NDIS_STATUS_SUCCESS) {
      BREADCRUMB();
      return STATUS_UNSUCCESSFUL;
    }
  }
  return mcnctPrvPostRxOnFillAndUpdate(s, flow);
}

NDIS_STATUS mcnctHandleOidPostJoinReq(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return STATUS_UNSUCCESSFUL;
  ConnectionService* s = mcnctOf(service);
  // Only this event carries an association id in its request; any other event routed here keeps
  // the id already in the RXON.
  const bool postJoin = event->id == MMAC_EV_POST_JOIN;
  USHORT aid = 0;
  if (postJoin) {
    OidEventRequest* request = mcnctRequest(event);
    if (!request) return STATUS_UNSUCCESSFUL;
    NDIS_STATUS status = mcnctCheckBuffer(request, sizeof(USHORT));
    if (status != NDIS_STATUS_SUCCESS) return status;
    RtlCopyMemory(&aid, request->buffer, sizeof(aid));
  }
  // Runs before the associated bit is set, so a failure here leaves the RXON not marked as
  // associated.
  if (mcnctPrvRxOnTimingCmd(s, flow) != NDIS_STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
  if (mcnctJoinKind(s) == kConnectionKindInfrastructure) {
    UCHAR changed = 0, widthChanged = 0;
    // Derived again because the active beacon may have been replaced since the join.
    if (mcnctPrvHandleBeaconInfoElement(s, flow, &changed, &widthChanged) != NDIS_STATUS_SUCCESS)
      return STATUS_UNSUCCESSFUL;
    postStationUpdated(s, flow, s->joinRequest + kJoinBssidOffset);
  }
  {
    McnctLock lock(service->mib, false);
    if (!lock.Acquire()) return STATUS_UNSUCCESSFUL;
    RxOnParams* rxOn = mcnctRxOn(service->mib, MIB_VL_RXON);
    if (!rxOn) {
      BREADCRUMB();
      return STATUS_UNSUCCESSFUL;
    }
    rxOn->filterFlags |= kRxOnFilterAssociated;
    if (postJoin) rxOn->associationId = aid;
  }
  return mcnctPrvPostRxOnFillAndUpdate(s, flow);
}

// Does nothing for other connection kinds. The result of posting the RXON is not passed on; the
// status returned is that of resetting the APSD ordinals.
NDIS_STATUS mcnctPrvTermination(ConnectionService* s, FlowContext* flow) {
  const ULONG kind = mcnctJoinKind(s);
  if (kind != kConnectionKindInfrastructure && kind != kConnectionKindPeer) return NDIS_STATUS_SUCCESS;
  {
    McnctLock lock(s->head.mib, true);
    if (!lock.Acquire()) return STATUS_UNSUCCESSFUL;
    RxOnParams* rxOn = mcnctRxOn(s->head.mib, MIB_VL_RXON);
    if (!rxOn) {
      BREADCRUMB();
      return STATUS_UNSUCCESSFUL;
    }
    rxOn->filterFlags &= ~kRxOnFilterAssociated;
    // Set before the RXON is posted, so an active-entry change handled from now on no longer posts
    // an RXON update.
    mcnctSetState(s, MCNCT_STATE_UNASSOCIATED);
  }
  mcnctPrvPostRxOnFillAndUpdate(s, flow);
  NDIS_STATUS status = mcnctPrvInitApsdCmdOrdinal(s);
  s->forcedSmPowerSave = 0;
  return status;
}

NDIS_STATUS mcnctHandleOidTerminationReq(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return STATUS_UNSUCCESSFUL;
  return mcnctPrvTermination(mcnctOf(service), flow);
}

// Changes the state alone and keeps the RXON and beacon records. Until the state is associated
// again, beacon changes still reach the stored RXON but no update event is posted for them.
NDIS_STATUS mcnctHandleEvReassociation(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return STATUS_UNSUCCESSFUL;
  mcnctSetState(mcnctOf(service), MCNCT_STATE_UNASSOCIATED);
  return NDIS_STATUS_SUCCESS;
}

// Applies a changed active beacon to a running connection: first the RXON, then the station's HT
// fields, then the events for whatever differs.
NDIS_STATUS mcnctHandleOidBssTableActiveEntryChanged(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return STATUS_UNSUCCESSFUL;
  ConnectionService* s = mcnctOf(service);
  if (mcnctJoinKind(s) != kConnectionKindInfrastructure) return NDIS_STATUS_SUCCESS;
  UCHAR changed = 0, widthChanged = 0;
  NDIS_STATUS status = mcnctPrvHandleBeaconInfoElement(s, flow, &changed, &widthChanged);
  if (status == kStatusNotInfrastructure) return NDIS_STATUS_SUCCESS;
  if (status != NDIS_STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
  OidEventRequest* request = mcnctRequest(event);
  // Without a six-byte address there is no station to refresh, so it ends here with success and
  // posts nothing.
  if (!request || !request->buffer || request->bufferLength < 6) return NDIS_STATUS_SUCCESS;
  UCHAR bssid[6];
  RtlCopyMemory(bssid, request->buffer, sizeof(bssid));
  UCHAR allowed = 0;
  if (mcnctOrd(s, MIB_HT_MODE) == 1 && mcnctJoinHt(s) == 1) {
    // The station table is locked too, because the station record is looked up and written in
    // place.
    McnctLock lock(service->mib, true);
    if (!lock.Acquire()) return STATUS_UNSUCCESSFUL;
    void* ap = nullptr;
    const BeaconRecord* beacon = mcnctBeacon(service->mib, MIB_VL_ACTIVE_BEACON);
    if (mibStaTblGetExact(service->mib->staTable, bssid, kMibTypeStationPort, &ap) != NDIS_STATUS_SUCCESS || !ap ||
        !beacon) {
      BREADCRUMB();
      return STATUS_UNSUCCESSFUL;
    }
    auto* info = static_cast<MmacStationInfo*>(ap);
    if (mcnctPrvFillAddStaHtInfo(s, flow, &beacon->beacon, info, &info->body) != NDIS_STATUS_SUCCESS) {
      BREADCRUMB();
      return STATUS_UNSUCCESSFUL;
    }
    // Copied out because the record may be used only under the locker, while the indication below
    // goes out after its release.
    allowed = info->fortyAllowed;
  }
  // Before association the new fields just stay in the stored RXON, which post-join sends. A width
  // change implies `changed`, as the width bits are part of the compared structure.
  if (changed && mcnctState(s) == MCNCT_STATE_ASSOCIATED) {
    if (cfCreateAndPostEvent(flow, MMAC_EV_RXON_CMD_UPDATED, 0, nullptr, 0) != NDIS_STATUS_SUCCESS) BREADCRUMB();
    if (widthChanged) mcnctIndicate(s, MMAC_STATUS_CHANNEL_WIDTH_ACTION, &allowed, sizeof(allowed));
  }
  // Posted even when the RXON did not change, since the station's rates or HT fields may have.
  postStationUpdated(s, flow, bssid);
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS mcnctHandleOidBeaconOrdinalUpdated(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return STATUS_UNSUCCESSFUL;
  OidEventRequest* request = mcnctRequest(event);
  if (!request) return STATUS_UNSUCCESSFUL;
  NDIS_STATUS status = mcnctCheckBuffer(request, kBeaconUpdateLength);
  if (status != NDIS_STATUS_SUCCESS) return status;
  const auto* data = static_cast<const UCHAR*>(request->buffer);
  ULONG index = 0;
  RtlCopyMemory(&index, data, sizeof(index));
  // Other slots of the same table hold other structures, such as the RXON, which a beacon must not
  // overwrite.
  if (index != MIB_VL_ACTIVE_BEACON && index != MIB_VL_CANDIDATE_BEACON) {
    BREADCRUMB();
    return NDIS_STATUS_INVALID_DATA;
  }
  // Held from finding the record to the end of the copy, so no other holder of the locker sees it
  // half written.
  McnctLock lock(service->mib, false);
  if (!lock.Acquire()) return STATUS_UNSUCCESSFUL;
  BeaconRecord* target = mcnctBeacon(service->mib, index);
  if (!target) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  mcnctPrvCopyParsedBeacon(data + kBeaconUpdateRecordOffset, request->bufferLength - kBeaconUpdateRecordOffset,
                           target);
  return NDIS_STATUS_SUCCESS;
}
