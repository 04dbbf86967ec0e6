// The IBSS connection service's peers: counting down, emptying and re-adding the
// microcode's station table, and the add-station completion.
#include "win_driver/lower_mac/core/micnct_internal.h"
#include "win_driver/lower_mac/data_path/mrx.h"

#include "platform/ndis/dot11.h"
#include "win_driver/framework/vorn.h"
#include "win_driver/lower_mac/aux/mutil.h"
#include "win_driver/lower_mac/core/mmac_send.h"
#include "win_driver/lower_mac/data_path/mtx.h"

namespace {

// The low bit of the first address byte is the group bit, so FF:FF:FF:FF:FF:FF and 01:00:5E
// addresses match. Peer walks use this test to leave the table's broadcast record out.
bool isGroup(const UCHAR* address) { return (address[0] & 1) != 0; }

// Calls `fn(info)` for each live individual-address record (station locker held).
template <typename Fn>
NDIS_STATUS forEachPeer(Mib* mib, Fn fn) {
  // A table with no stations counts as success and `fn` is not called. When `fn` returns false the
  // walk stops, but the result is still success, so a callback that fails has to pass its status
  // out through a captured variable.
  MibRecordIterator* iterator = nullptr;
  NDIS_STATUS status = mibStaTblGetAllRecords(mib->staTable, kMibAllTypes, &iterator);
  if (status == WDRV_STATUS_NO_STATION) return NDIS_STATUS_SUCCESS;
  if (status != NDIS_STATUS_SUCCESS || !iterator) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  void* record = nullptr;
  status = NDIS_STATUS_SUCCESS;
  for (NDIS_STATUS it = mibRecordIteratorMoveFirst(iterator, &record); it == NDIS_STATUS_SUCCESS && record;
       it = mibRecordIteratorMoveNext(iterator, &record)) {
    // A record shorter than the structure is skipped before the cast, since reading its fields
    // would run past its end.
    if (mibRecordGetLength(record) < sizeof(MmacStationInfo)) continue;
    auto* info = static_cast<MmacStationInfo*>(record);
    if (isGroup(info->body.stationAddress)) continue;
    if (!fn(info)) break;
  }
  // Leaving the loop by `break` also comes through here, so the iterator is released however the
  // walk ends.
  mibRecordIteratorFree(iterator);
  return status;
}

}  // namespace

// Lowers the count once for each peer found and leaves the table's records in place. It takes no
// lock, so the station locker must already be held for the walk. A remainder means that the count
// and the table disagreed, and it is traced.
void prvmICnctRemoveAllMibStations(IbssConnectionManager* s) {
  if (s->radio != MICNCT_RADIO_READY) return;
  forEachPeer(s->head.mib, [s](MmacStationInfo*) {
    if (s->stationCount) --s->stationCount;
    return true;
  });
  if (s->stationCount != 0) BREADCRUMB();
}

// A failed delete is traced, yet the count still goes to zero and the maximum rate is still reset.
// The reset comes after the delete, under the same lock, and its status is the result.
NDIS_STATUS micnctEmptyStations(IbssConnectionManager* s, FlowContext* flow) {
  Mib* mib = s->head.mib;
  McnctLock lock(mib, true);
  if (!lock.Acquire()) return STATUS_UNSUCCESSFUL;
  if (mibStaTblDeleteAllRecords(mib->staTable, flow, kMibAllTypes) != NDIS_STATUS_SUCCESS) BREADCRUMB();
  s->stationCount = 0;
  return mUtilInitAndResetMaxRateEx(mib, mib->ordTable);
}

// Builds one add-station command per peer in flow memory for the caller to send. With the gate not
// ready, or with no counted peers, it succeeds with a null list and a zero count, so callers must
// check the count. The station locker must be held for the walk.
NDIS_STATUS prvmICnctAddAllMibStationTblToUCode(IbssConnectionManager* s, FlowContext* flow, HostCommand** out,
                                                ULONG* count) {
  *out = nullptr;
  *count = 0;
  if (s->radio != MICNCT_RADIO_READY || s->stationCount == 0) return NDIS_STATUS_SUCCESS;
  auto* commands = static_cast<HostCommand*>(cfAllocate(flow, s->stationCount * sizeof(HostCommand)));
  if (!commands) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  Mib* mib = s->head.mib;
  // The array was sized from this count, not from the table, so the count is also the write limit.
  // With a count of 2 and three peers in the table, the third is traced and skipped instead of
  // written past the end.
  const ULONG capacity = s->stationCount;
  ULONG n = 0;
  NDIS_STATUS status = forEachPeer(mib, [&](MmacStationInfo* info) {
    if (n >= capacity) {
      BREADCRUMB();
      return true;
    }
    // Each command gets its own copy of the body, so the payload does not point into the station
    // table.
    auto* body = static_cast<AddStaParams*>(cfAllocate(flow, sizeof(AddStaParams)));
    if (!body) {
      BREADCRUMB();
      return false;
    }
    info->body.mode = 0;
    *body = info->body;
    HostCommand& c = commands[n++];
    c.commandId = AddStaCommand;
    c.length = 0;  // the generation's fixed length
    c.payload = body;
    // This is the live table record, not the copy made above.
    c.responseRecord = info;
    c.flowContext = flow;
    return true;
  });
  *out = commands;
  *count = n;
  return status;
}

// ---- Peers learnt from beacons -----------------------------------------------------------

namespace {

// Rates are in units of 500 kbit/s, so 2 is 1 Mbit/s and 108 is 54 Mbit/s. A rate's position in
// these arrays is its bit number within the mask byte, so reordering them would change what stored
// masks mean.
constexpr UCHAR kCckRates[4] = {2, 4, 11, 22};
constexpr UCHAR kOfdmRates[8] = {12, 18, 24, 36, 48, 72, 96, 108};
constexpr ULONG kPeerStationFlags = 16;
// The power-save ordinal holds one bit per station number. A number of 32 or more has no bit, and
// shifting by it would be undefined, so users of the mask test against this first.
constexpr ULONG kIbssStationIndexBits = 32;

// The mask of a rate byte in the layout of MIB_OPERATIONAL_RATES, 0 for an unknown rate.
ULONG rateMask(UCHAR rate) {
  // The top bit of a rate byte marks a basic rate. Basic rates go to the low 16 bits and the
  // others to the high 16; in each half OFDM takes bits 0 to 7 and CCK bits 8 to 11. So 0x82
  // (basic 1 Mbit/s) gives 0x00000100, and 0x0C (6 Mbit/s, not basic) gives 0x00010000.
  const UCHAR r = rate & 0x7F;
  const ULONG basicShift = (rate & 0x80) ? 0 : 16;
  for (ULONG i = 0; i < 8; ++i)
    if (kOfdmRates[i] == r) return (1u << i) << basicShift;
  for (ULONG i = 0; i < 4; ++i)
    if (kCckRates[i] == r) return (1u << (8 + i)) << basicShift;
  return 0;
}

// The peer's legacy rate set from a beacon's mask: both supported bytes hold all rates.
ULONG peerRates(ULONG mask) {
  // The basic and non-basic halves are merged into the high half and the low half stays zero. A
  // mask of 0x00010100 becomes 0x01010000. A peer that merely changes which rates are basic
  // therefore compares as unchanged in prvmICnctAddStation.
  const ULONG ofdm = (mask & 0xFF) | ((mask >> 16) & 0xFF);
  const ULONG cck = ((mask >> 8) & 0xFF) | ((mask >> 24) & 0xFF);
  return (ofdm << 16) | (cck << 24);
}

// Callers write through the returned pointer, so they hold the station locker while using it. Null
// means that the field could not be had, and callers then leave ageing alone.
IbssAgeingField* ageingOf(Mib* mib, void* record) {
  void* field = nullptr;
  if (mibStaTblGetFld(mib->staTable, kStationFieldAgeing, record, &field) != NDIS_STATUS_SUCCESS) return nullptr;
  return static_cast<IbssAgeingField*>(field);
}

// No stored list means nobody is excluded. The entry count at offset 4 comes from the request, so
// the loop is bounded by the record's real length too. The 64-bit index keeps the offset product
// from wrapping.
bool excluded(Mib* mib, const UCHAR* address) {
  const UCHAR* list = static_cast<const UCHAR*>(mcnctVarLen(mib, MIB_VL_EXCLUDED_MAC_LIST, kExcludedListFixedLength));
  if (!list) return false;
  const ULONG length = mibRecordGetLength(list);
  ULONG entries = 0;
  RtlCopyMemory(&entries, list + 4, sizeof(entries));
  for (ULONG64 i = 0; i < entries && kExcludedListFixedLength + 6 * (i + 1) <= length; ++i)
    if (RtlCompareMemory(list + kExcludedListFixedLength + 6 * i, address, 6) == 6) return true;
  return false;
}

void postStationEvent(IbssConnectionManager* s, FlowContext* flow, ULONG id, const UCHAR* address) {
  UCHAR data[kNewStationEventLength] = {};
  RtlCopyMemory(data, address, 6);
  if (mcnctPost(reinterpret_cast<ConnectionService*>(s), flow, id, data, sizeof(data)) != NDIS_STATUS_SUCCESS)
    BREADCRUMB();
}

// Reports the change upward with the count as it is now (nothing while the gate is not
// ready) and frees the report.
void sendReport(IbssConnectionManager* s, IbssStationChange* report) {
  // The count and the gate are read together under the spin lock, which is released before the
  // indication goes up. Callers must not hold that lock and must not touch the report afterwards.
  micnctAcquire(s);
  report->count = s->stationCount;
  const bool ready = s->radio == MICNCT_RADIO_READY;
  NdisReleaseSpinLock(&s->lock);
  if (ready) mmacAlMpIndicateStatus(s->head.fp, MMAC_STATUS_STATION_TABLE_CHANGED, report, sizeof(*report));
  OsFreeMemory(report);
}

// The report starts zeroed and just the address and the change are filled in, so it carries no
// beacon body. If the allocation fails, the change is traced and not reported.
void reportChange(IbssConnectionManager* s, const UCHAR* address, ULONG change) {
  auto* report = static_cast<IbssStationChange*>(OsAllocateZeroedMemory(sizeof(IbssStationChange)));
  if (!report) {
    BREADCRUMB();
    return;
  }
  RtlCopyMemory(report->address, address, 6);
  report->change = change;
  sendReport(s, report);
}

// Adds or refreshes a peer (no locks held on entry; none held while sending).
NDIS_STATUS prvmICnctAddStation(IbssConnectionManager* s, FlowContext* flow, const UCHAR* address, ULONG mask) {
  Mib* mib = s->head.mib;
  HostCommand command{};
  bool send = false;
  {
    // This scope ends before the send at the bottom, so the station locker is released by then.
    McnctLock lock(mib, true);
    if (!lock.Acquire()) return STATUS_UNSUCCESSFUL;
    // An excluded address returns success, as does one the table refuses below. The caller cannot
    // tell these from an added peer by the status, which is why prvmICnctParseBeacon looks the
    // record up again.
    if (excluded(mib, address)) return NDIS_STATUS_SUCCESS;
    UCHAR isNew = 0;
    void* record = nullptr;
    UCHAR index = 0;
    if (mibStaTblAdd(mib->staTable, address, 0, kMibTypeStationPort, &isNew, &record, &index) != NDIS_STATUS_SUCCESS ||
        !record)
      return NDIS_STATUS_SUCCESS;
    auto* info = static_cast<MmacStationInfo*>(record);
    if (isNew) {
      info->legacyRates = peerRates(mask);
      info->body.mode = 0;
      RtlCopyMemory(info->body.stationAddress, address, 6);
      // The table's index becomes the station number, which is also the peer's bit number in the
      // power-save ordinal.
      info->body.stationNumber = index;
      RtlZeroMemory(info->body.stationData13 + 3, sizeof(info->body.stationData13) - 3);
      RtlZeroMemory(info->body.stationData48, sizeof(info->body.stationData48));
      info->body.stationFlags = kPeerStationFlags;
      info->addedTime = KeQueryInterruptTime();
      // With the gate not ready, the new peer is kept in the table and no command is sent for it.
      if (s->radio == MICNCT_RADIO_READY) {
        const RxOnParams* rxOn = mcnctRxOn(mib, MIB_VL_RXON_SENT);
        if (!rxOn) {
          BREADCRUMB();
          return STATUS_UNSUCCESSFUL;
        }
        // The 5 GHz band has no CCK rates, so the starting rate there has to be an OFDM one.
        info->body.initialRate = (rxOn->flags & kRxOnFlagBand24) ? (kStaRateCckBit | kStaRateCck1) : kStaRateOfdm6;
        NDIS_STATUS status = mcnctUtilBuildAddStaCmd(mib, info, flow, 0, &command);
        if (status != NDIS_STATUS_SUCCESS) return status;
        // prvmICnctAddStationCB receives this pointer as its response record. The record can be
        // deleted before the reply comes, so the callback checks it again under the locker.
        command.responseRecord = info;
        send = true;
      }
    } else {
      // For a known peer, an event is posted when its rates differ from the stored ones. Repeated
      // identical beacons post nothing.
      const ULONG rates = peerRates(mask);
      if (rates != info->legacyRates) {
        info->legacyRates = rates;
        postStationEvent(s, flow, MMAC_EV_STATION_UPDATED, address);
      }
    }
    NDIS_STATUS status = mUtilUpdateMaxRateAddRemoveStaEx(mib, mib->staTable, mib->ordTable, 0, nullptr, s->rateWalk);
    if (status != NDIS_STATUS_SUCCESS) return status;
  }
  // The peer is not counted here. prvmICnctAddStationCB raises the count once the microcode has
  // accepted the station.
  if (send) return mmacAlSendCommandEx(s->head.fp, &command, nullptr, s, prvmICnctAddStationCB);
  return NDIS_STATUS_SUCCESS;
}

// Gathers the sender's rates from the elements, adds or refreshes the peer, then stores the beacon
// in its record and restarts its ageing. `body` starts at the fixed fields, while `elementLength`
// counts just the bytes after them.
NDIS_STATUS prvmICnctParseBeacon(IbssConnectionManager* s, FlowContext* flow, const UCHAR* header, const UCHAR* body,
                        ULONG elementLength) {
  Mib* mib = s->head.mib;
  micnctAcquire(s);
  // A beacon body begins with its eight-byte timestamp.
  RtlCopyMemory(&s->lastBeaconTsf, body, sizeof(ULONG64));
  NdisReleaseSpinLock(&s->lock);
  const UCHAR* elements = body + kIbssFixedFieldsLength;
  ULONG mask = 0;
  for (ULONG at = 0; at + 2 < elementLength;) {
    const UCHAR id = elements[at];
    const ULONG length = elements[at + 1];
    // With 10 element bytes, an element at 4 claiming length 5 would end at 11, so parsing stops
    // there. The rates gathered so far are kept.
    if (at + 2 + length > elementLength) break;  // runs past the body
    if (id == kIeIdSupportedRates || id == kIeIdExtendedRates) {
      for (ULONG i = 0; i < length; ++i) {
        const UCHAR rate = elements[at + 2 + i];
        const ULONG bit = rateMask(rate);
        // A basic rate is one that every member must support, so a beacon naming one outside the
        // two tables is ignored and its sender is not added. An unknown rate that is not basic
        // just adds no bit.
        if (bit == 0 && (rate & 0x80)) return NDIS_STATUS_SUCCESS;  // an unknown basic rate
        mask |= bit;
      }
    }
    at += 2 + length;
  }
  // The low half holds the basic rates. If the beacon named none, defaults for the band of the
  // sent RXON are added: 0x0300 is 1 and 2 Mbit/s, and 0x15 is 6, 12 and 24 Mbit/s. The lock ends
  // with this block, before prvmICnctAddStation takes its own.
  if ((mask & 0xFFFF) == 0) {
    McnctLock lock(mib, false);
    if (!lock.Acquire()) return STATUS_UNSUCCESSFUL;
    const RxOnParams* rxOn = mcnctRxOn(mib, MIB_VL_RXON_SENT);
    if (!rxOn) {
      BREADCRUMB();
      return STATUS_UNSUCCESSFUL;
    }
    mask |= (rxOn->flags & kRxOnFlagBand24) ? 0x0300u : 0x15u;
  }
  // Offset 10 is the header's second address, the transmitter.
  const UCHAR* sender = header + 10;
  NDIS_STATUS status = prvmICnctAddStation(s, flow, sender, mask);
  if (status != NDIS_STATUS_SUCCESS) return status;
  // prvmICnctAddStation released the locker before sending, so the record has to be found afresh
  // under a new hold.
  McnctLock lock(mib, true);
  if (!lock.Acquire()) return STATUS_UNSUCCESSFUL;
  void* record = nullptr;
  // An excluded peer, or one the table refused, is dropped silently.
  if (mibStaTblGetExact(mib->staTable, sender, kMibTypeStationPort, &record) != NDIS_STATUS_SUCCESS || !record)
    return NDIS_STATUS_SUCCESS;
  auto* info = static_cast<MmacStationInfo*>(record);
  // The stored copy includes the fixed fields. It is cut to the record's buffer, because a long
  // beacon would otherwise overwrite the fields around it.
  ULONG length = elementLength + kIbssFixedFieldsLength;
  if (length > kParsedBeaconBufferLength) length = kParsedBeaconBufferLength;
  RtlCopyMemory(info->peerBeacon, body, length);
  info->peerBeaconLength = length;
  // Offset 16 is the third address, the BSSID. fillAssociationInfo later reports the first six
  // bytes stored here.
  RtlCopyMemory(info->peerHeader, header + 16, sizeof(info->peerHeader));
  if (IbssAgeingField* ageing = ageingOf(mib, record)) *ageing = IbssAgeingField{};
  MmacRatePair rates{};
  if (utilCalcSupportedRates(mib->staTable, mib->ordTable, &rates, s->rateWalk) != NDIS_STATUS_SUCCESS) BREADCRUMB();
  return NDIS_STATUS_SUCCESS;
}

// Removes a peer (spin lock not held; station locker not held).
NDIS_STATUS prvmICnctRemoveStation(IbssConnectionManager* s, FlowContext* flow, const UCHAR* address) {
  Mib* mib = s->head.mib;
  {
    McnctLock lock(mib, true);
    if (!lock.Acquire()) return STATUS_UNSUCCESSFUL;
    void* record = nullptr;
    UCHAR index = 0;
    if (mibStaTblGetExact(mib->staTable, address, kMibTypeStationPort, &record, &index) != NDIS_STATUS_SUCCESS) {
      BREADCRUMB();
      index = 0;
    }
    if (index < kIbssStationIndexBits) mibOrdTblInterlockedBitClear(mib->ordTable, MIB_IBSS_PS_STATE, 1u << index);
  }
  // The peer's power-save bit is cleared before this call, so that the new ATIM request no longer
  // names it. The locker has been released by now and is taken again for the delete.
  micnctAtimRequest(s, flow);
  {
    McnctLock lock(mib, true);
    if (!lock.Acquire()) return STATUS_UNSUCCESSFUL;
    if (mibStaTblDelete(mib->staTable, address, flow) != NDIS_STATUS_SUCCESS) BREADCRUMB();
    NDIS_STATUS status = mUtilInitAndResetMaxRateEx(mib, mib->ordTable);
    if (status != NDIS_STATUS_SUCCESS) return status;
    if (!mcnctRxOn(mib, MIB_VL_RXON_SENT)) {
      BREADCRUMB();
      return STATUS_UNSUCCESSFUL;
    }
  }
  micnctAcquire(s);
  const bool ready = s->radio == MICNCT_RADIO_READY;
  // The slot is picked under the spin lock so that concurrent removals get different bodies. The
  // callback reads the address out of this body, and the slot is reused after kIbssRemoveStaBodies
  // further removals.
  UCHAR* body = s->removeStaBodies[s->nextRemoveStaBody++ % kIbssRemoveStaBodies];
  NdisReleaseSpinLock(&s->lock);
  // With the gate not ready, the peer leaves the table but no command is sent. The count is then
  // left alone too, as prvmICnctRemoveStationCB is what lowers it.
  if (!ready) return NDIS_STATUS_SUCCESS;
  RtlZeroMemory(body, sizeof(s->removeStaBodies[0]));
  return mUtilRemoveStaCmd(&s->head, body, flow, prvmICnctRemoveStationCB, address);
}

}  // namespace

NDIS_STATUS prvmICnctRemoveStationCB(PVOID context, const TxReply* reply, PVOID* pair) {
  auto* s = static_cast<IbssConnectionManager*>(context);
  // The length test comes before the packet bytes are read. Bit 0x40 is the reply's error bit:
  // after a failed removal the count stays and nothing is reported.
  if (!s || !reply || !reply->packet || reply->length < 4 || reply->packet[0] != 0x19 || (reply->packet[1] & 0x40))
    return NDIS_STATUS_SUCCESS;
  // The response record is the address in this removal's own body.
  const auto* removed = static_cast<const UCHAR*>(pair ? pair[0] : nullptr);
  if (!removed) return NDIS_STATUS_SUCCESS;
  UCHAR address[6];
  RtlCopyMemory(address, removed, 6);
  // The broadcast station is not a counted peer, so its removal must not lower the count.
  if (address[0] & 1) return NDIS_STATUS_SUCCESS;
  micnctAcquire(s);
  // The count is unsigned, so lowering it from zero would wrap to 0xFFFFFFFF.
  if (s->stationCount) --s->stationCount;
  NdisReleaseSpinLock(&s->lock);
  reportChange(s, address, 1);
  return NDIS_STATUS_SUCCESS;
}

// Handles frames received from the joined IBSS. A beacon goes to prvmICnctParseBeacon and may add
// a peer; other frames just restart the ageing of a sender already in the table.
NDIS_STATUS mICnctEvMsduReady(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return STATUS_UNSUCCESSFUL;
  IbssConnectionManager* s = micnctOf(service);
  if (!event->data || event->length < sizeof(MrxMsduEventRecord)) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  // The receive service's record: the MSDU (its data from the 802.11 header on) and the
  // byte security sets when it drops the MSDU.
  const auto* rxRecord = static_cast<const MrxMsduEventRecord*>(event->data);
  if (!rxRecord->msdu) return NDIS_STATUS_SUCCESS;
  const struct {
    const UCHAR* header;
    ULONG length;
    UCHAR marked;
  } view{rxRecord->msdu->data, rxRecord->msdu->length, rxRecord->drop}, *msdu = &view;
  UCHAR bssid[6];
  // The join fields and the state are copied in one hold, so the tests below work on one
  // consistent view without keeping the lock.
  micnctAcquire(s);
  ULONG kind = 0;
  RtlCopyMemory(&kind, s->joinRequest + kJoinKindOffset, sizeof(kind));
  RtlCopyMemory(bssid, s->joinRequest + kJoinBssidOffset, 6);
  const ULONG state = s->state;
  NdisReleaseSpinLock(&s->lock);
  if (kind != kConnectionKindIbss || msdu->marked == 1 || !msdu->header) return NDIS_STATUS_SUCCESS;
  if (msdu->length < 24) return NDIS_STATUS_SUCCESS;  // shorter than any header
  const UCHAR* h = msdu->header;
  const USHORT fc = static_cast<USHORT>(h[0] | (h[1] << 8));
  // Both DS bits set means a fourth address, hence 30 bytes instead of 24. QoS data adds 2 bytes
  // of QoS control, and the order bit adds 4 more of HT control. A frame control of 0x8088 gives
  // 24 + 6 = 30.
  ULONG headerLength = ((fc & 0x0300) == 0x0300) ? 30 : 24;
  const bool qosData = (fc & 0x0C) == 0x08 && (fc & 0x80);
  if (qosData) headerLength += (fc & 0x8000) ? 6 : 2;
  // The length is tested again against the computed header, so the body length below cannot wrap.
  if (msdu->length < headerLength) return NDIS_STATUS_SUCCESS;
  if (state != MICNCT_STATE_JOINED || RtlCompareMemory(h + 16, bssid, 6) != 6) return NDIS_STATUS_SUCCESS;
  // Masking off the protocol version leaves type and subtype; 0x80 is a management frame of
  // subtype beacon.
  if ((fc & 0xFC) == 0x80) {
    const ULONG bodyLength = msdu->length - headerLength;
    // At least one element byte must follow the fixed fields.
    if (bodyLength < kIbssFixedFieldsLength + 1) {
      BREADCRUMB();
      return STATUS_UNSUCCESSFUL;
    }
    return prvmICnctParseBeacon(s, flow, h, h + headerLength, bodyLength - kIbssFixedFieldsLength);
  }
  Mib* mib = service->mib;
  McnctLock lock(mib, true);
  if (!lock.Acquire()) return STATUS_UNSUCCESSFUL;
  void* record = nullptr;
  if (mibStaTblGetExact(mib->staTable, h + 10, kMibTypeStationPort, &record) == NDIS_STATUS_SUCCESS && record)
    if (IbssAgeingField* ageing = ageingOf(mib, record)) *ageing = IbssAgeingField{};
  return NDIS_STATUS_SUCCESS;
}

// Runs once per ageing tick while joined, finds silent peers and removes them. Leaving the joined
// state ends the chain, because the next event is posted after that test.
NDIS_STATUS mICnctEvStationTableDaemon(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return STATUS_UNSUCCESSFUL;
  IbssConnectionManager* s = micnctOf(service);
  micnctAcquire(s);
  const ULONG state = s->state;
  NdisReleaseSpinLock(&s->lock);
  if (state != MICNCT_STATE_JOINED) return NDIS_STATUS_SUCCESS;
  // The next tick is posted before the work, so a failure further down does not stop ageing.
  if (cfCreateAndPostDelayedEvent(flow, MMAC_EV_STATION_TABLE_DAEMON, nullptr, 0, kIbssAgeingTickMs, 0) !=
      NDIS_STATUS_SUCCESS)
    BREADCRUMB();
  Mib* mib = service->mib;
  // Peers beyond 32 are not lost: they stay in phase 1 and are picked up on a later tick unless
  // heard from again.
  constexpr ULONG kMaxRemovals = 32;
  UCHAR silent[kMaxRemovals][6];
  ULONG removals = 0;
  NDIS_STATUS status = NDIS_STATUS_SUCCESS;
  {
    McnctLock lock(mib, true);
    if (!lock.Acquire()) return STATUS_UNSUCCESSFUL;
    // Addresses are just collected here. prvmICnctRemoveStation takes the station locker itself
    // and deletes records, so it must run after the walk and after the locker is released.
    forEachPeer(mib, [&](MmacStationInfo* info) {
      IbssAgeingField* a = ageingOf(mib, info);
      if (!a) return true;
      if (a->phase == 0) {
        // From phase 0 with ticks 0, and N standing for kIbssAgeingPhaseTicks, N ticks count up,
        // the next moves the peer to phase 1 and the one after lists it. Silence thus lasts N + 2
        // ticks before removal, and a frame from the peer starts it over.
        if (a->ticks < static_cast<LONG>(kIbssAgeingPhaseTicks)) {
          ++a->ticks;
        } else {
          a->ticks = 0;
          a->phase = 1;
        }
      } else if (a->phase == 1) {
        // A negative count acts as a delay, climbing to zero before the peer is listed.
        if (a->ticks < 0)
          ++a->ticks;
        else if (removals < kMaxRemovals)
          RtlCopyMemory(silent[removals++], info->body.stationAddress, 6);
      } else {
        BREADCRUMB();
        status = STATUS_UNSUCCESSFUL;
        return false;
      }
      return true;
    });
  }
  if (status != NDIS_STATUS_SUCCESS) return status;
  // The first failure ends the pass. Peers not yet reached keep phase 1, so a later tick lists
  // them again.
  for (ULONG i = 0; i < removals; ++i) {
    status = prvmICnctRemoveStation(s, flow, silent[i]);
    if (status != NDIS_STATUS_SUCCESS) return status;
  }
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS mICnctDot11SetExcludedMacAddressList(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return STATUS_UNSUCCESSFUL;
  IbssConnectionManager* s = micnctOf(service);
  OidEventRequest* request = mcnctRequest(event);
  if (!request) return WDRV_STATUS_BAD_ARGUMENT;
  // The fixed part must be present before the entry count at offset 4 is read.
  NDIS_STATUS status = mcnctCheckBuffer(request, kExcludedListFixedLength);
  if (status != NDIS_STATUS_SUCCESS) return status;
  const UCHAR* list = static_cast<const UCHAR*>(request->buffer);
  ULONG entries = 0;
  RtlCopyMemory(&entries, list + 4, sizeof(entries));
  // In 64 bits: a count near 2^32 / 6 would wrap the 32-bit product.
  const ULONG64 needed = kExcludedListFixedLength + 6ull * entries;
  // For 715827883 entries the addresses take 4294967298 bytes, which 32 bits would hold as 2 and
  // let through here. The size reported back is capped at 0xFFFFFFFF, the largest its field can
  // hold.
  if (needed > request->bufferLength) {
    if (request->bytesNeeded) *request->bytesNeeded = needed > 0xFFFFFFFFull ? 0xFFFFFFFF : static_cast<ULONG>(needed);
    return NDIS_STATUS_INVALID_LENGTH;
  }
  if (request->bytesWritten) *request->bytesWritten = static_cast<ULONG>(needed);
  Mib* mib = service->mib;
  // The spin lock comes before the table lockers.
  micnctAcquire(s);
  const ULONG state = s->state;
  NdisReleaseSpinLock(&s->lock);
  McnctLock lock(mib, true);
  if (!lock.Acquire()) return STATUS_UNSUCCESSFUL;
  // The whole buffer is stored, including bytes after the last entry. excluded() stops at the
  // entry count, so those are ignored.
  status = mibOrdVarLenTblSet(mib->varLenTable, MIB_VL_EXCLUDED_MAC_LIST, request->bufferLength, request->buffer);
  if (status != NDIS_STATUS_SUCCESS) return status;
  static const UCHAR kAll[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  // An idle service, an empty list or a lone broadcast entry drops no peers. excluded() compares
  // whole addresses, so the broadcast entry does not match an individual peer either.
  if (state == MICNCT_STATE_IDLE || entries == 0 ||
      (entries == 1 && RtlCompareMemory(list + kExcludedListFixedLength, kAll, 6) == 6))
    return NDIS_STATUS_SUCCESS;
  for (ULONG i = 0; i < entries; ++i) {
    const UCHAR* address = list + kExcludedListFixedLength + 6 * i;
    // Group addresses are skipped so that a list naming broadcast cannot delete the broadcast
    // record.
    if (!(address[0] & 1)) mibStaTblDelete(mib->staTable, address, flow);
  }
  return NDIS_STATUS_SUCCESS;
}

// The event's first six bytes are the address. prvmICnctAddStationCB starts this event for a peer
// that the microcode refused.
NDIS_STATUS mICnctEvDeleteStation(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return STATUS_UNSUCCESSFUL;
  if (!event->data || event->length < 6) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  return mCnctUtilDeleteStation(flow, service->mib, static_cast<const UCHAR*>(event->data), 0, service->mib->staTable);
}

// Completes the command sent by prvmICnctAddStation. An accepted peer is announced, counted and
// reported; a refused one loses its power-save bit, is handed to the delete event and is reported
// as gone.
NDIS_STATUS prvmICnctAddStationCB(PVOID context, const TxReply* reply, PVOID* pair) {
  auto* s = static_cast<IbssConnectionManager*>(context);
  if (!s || !reply || !reply->packet || reply->length < 4 || reply->packet[0] != AddStaCommand) return NDIS_STATUS_SUCCESS;
  auto* info = static_cast<MmacStationInfo*>(pair ? pair[0] : nullptr);
  if (!info) return NDIS_STATUS_SUCCESS;
  const bool refused = (reply->packet[1] & 0x40) != 0;
  ULONG index = 0;
  IbssStationChange* report = nullptr;
  {
    // The record may have gone (radio off, suspend, the excluded list) while the command
    // was queued: its bytes are then no peer's. The broadcast station reports nothing, so
    // the report is allocated only for a peer.
    McnctLock lock(s->head.mib, true);
    // The order of these tests matters: the locker first, then the record's length, and the
    // address just when the length shows a full record.
    if (!lock.Acquire() || mibRecordGetLength(info) < sizeof(MmacStationInfo) || isGroup(info->body.stationAddress))
      return NDIS_STATUS_SUCCESS;
    report = static_cast<IbssStationChange*>(OsAllocateZeroedMemory(sizeof(IbssStationChange)));
    if (!report) {
      BREADCRUMB();
      return STATUS_UNSUCCESSFUL;
    }
    // Whatever is needed later is copied out here, since the record may be deleted once the locker
    // is released.
    RtlCopyMemory(report->address, info->body.stationAddress, 6);
    index = info->body.stationNumber;
    if (!refused) {
      // A stored length larger than the buffer is reported as no beacon at all, not cut short.
      report->bodyLength = info->peerBeaconLength <= kParsedBeaconBufferLength ? info->peerBeaconLength : 0;
      RtlCopyMemory(report->body, info->peerBeacon, report->bodyLength);
    }
  }
  UCHAR address[6];
  RtlCopyMemory(address, report->address, 6);
  if (!refused) {
    UCHAR added[kNewStationEventLength] = {};
    RtlCopyMemory(added, address, 6);
    // The callback is given no flow, so its events start flows of their own.
    if (fpStartFlowWithEvent(s->head.fp, MMAC_EV_NEW_STATION_ADDED, 0, added, sizeof(added)) != NDIS_STATUS_SUCCESS) {
      BREADCRUMB();
      // sendReport, which would free the report, is not reached on this path.
      OsFreeMemory(report);
      return STATUS_UNSUCCESSFUL;
    }
    micnctAcquire(s);
    // The count is raised before sendReport reads it, so the report includes the new peer: with 2
    // counted before, it says 3. The zeroed `change` marks an addition, and 1 marks a peer that is
    // gone.
    ++s->stationCount;
    NdisReleaseSpinLock(&s->lock);
    sendReport(s, report);
    return NDIS_STATUS_SUCCESS;
  }
  report->change = 1;
  // The refused peer's own bit: the ATIM request must not name a station the microcode lacks.
  if (index < kIbssStationIndexBits &&
      mibOrdTblInterlockedBitClear(s->head.mib->ordTable, MIB_IBSS_PS_STATE, 1u << index) != NDIS_STATUS_SUCCESS)
    BREADCRUMB();
  // This follows the bit clear above, so the rebuilt ATIM request already leaves the refused peer
  // out.
  if (fpStartFlowWithEvent(s->head.fp, MMAC_EV_ATIM_REQUEST_UPDATED, 0, nullptr, 0) != NDIS_STATUS_SUCCESS) BREADCRUMB();
  if (fpStartFlowWithEvent(s->head.fp, MMAC_EV_DELETE_STATION, 0, address, sizeof(address)) != NDIS_STATUS_SUCCESS)
    BREADCRUMB();
  // The count is left: it counts the peers the microcode took, and this one it never did.
  sendReport(s, report);
  return NDIS_STATUS_SUCCESS;
}

namespace {

constexpr ULONG kAssocInfoLength = sizeof(DOT11_ASSOCIATION_INFO_EX);
constexpr ULONG kAssocListHeaderLength = offsetof(DOT11_ASSOCIATION_INFO_LIST, dot11AssocInfo);

// Copying bytes lets these write at any offset of the caller's buffer, whatever its alignment.
void put16(UCHAR* p, USHORT v) { RtlCopyMemory(p, &v, sizeof(v)); }
void put32(UCHAR* p, ULONG v) { RtlCopyMemory(p, &v, sizeof(v)); }
void put64(UCHAR* p, ULONG64 v) { RtlCopyMemory(p, &v, sizeof(v)); }

// Fills one DOT11_ASSOCIATION_INFO_EX by byte offset, so `out` needs kAssocInfoLength bytes. The
// station locker must be held while the record and its counters are read. Fields with no source
// stay zero.
void fillAssociationInfo(Mib* mib, MmacStationInfo* info, UCHAR* out) {
  RtlZeroMemory(out, kAssocInfoLength);
  RtlCopyMemory(out, info->body.stationAddress, 6);
  RtlCopyMemory(out + 6, info->peerHeader, 6);
  // Bytes 10 and 11 of a beacon body are the capability field, low byte first, after the 8-byte
  // timestamp and the 2-byte interval.
  if (info->peerBeaconLength >= 13)
    put16(out + 12, static_cast<USHORT>(info->peerBeacon[10] | (info->peerBeacon[11] << 8)));
  const ULONG r = info->legacyRates;
  // Both halves are folded together, then the set bits are written out as rate bytes, CCK first. A
  // rate set of 0x01010000 gives the bytes 2 and 12. At most 12 are written.
  const ULONG cck = ((r >> 24) | (r >> 8)) & 0x0F;
  const ULONG ofdm = ((r >> 16) | r) & 0xFF;
  ULONG n = 0;
  for (ULONG i = 0; i < 4; ++i)
    if (cck & (1u << i)) out[16 + n++] = kCckRates[i];
  for (ULONG i = 0; i < 8; ++i)
    if (ofdm & (1u << i)) out[16 + n++] = kOfdmRates[i];
  put32(out + 276, 3);  // associated
  put64(out + 288, info->addedTime);
  void* field = nullptr;
  // Without counters the four statistics stay zero.
  if (mibStaTblGetFld(mib->staTable, kStationFieldCounters, info, &field) == NDIS_STATUS_SUCCESS && field) {
    StationCounters c;
    RtlCopyMemory(&c, field, sizeof(c));
    put64(out + 296, c.txSuccesses);
    put64(out + 304, c.txFailures);
    put64(out + 312, c.rxSuccesses);
    put64(out + 320, c.rxFrames - c.rxSuccesses);
  }
}

}  // namespace

NDIS_STATUS mICnctDot11EnumAssociationInfo(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return STATUS_UNSUCCESSFUL;
  OidEventRequest* request = mcnctRequest(event);
  if (!request) return WDRV_STATUS_BAD_ARGUMENT;
  // Asking for a full entry also ensures that the list header fits, so the subtraction in the
  // capacity test below cannot wrap.
  if (!request->buffer || request->bufferLength < kAssocInfoLength) {
    BREADCRUMB();
    return NDIS_STATUS_INVALID_DATA;
  }
  UCHAR* buffer = static_cast<UCHAR*>(request->buffer);
  USHORT size = 0;
  RtlCopyMemory(&size, buffer + 2, sizeof(size));
  // The caller's object header must have type 0x80 and revision 1. The size of 344 is the 16-byte
  // list header plus one 328-byte entry.
  if (buffer[0] != 0x80 || buffer[1] != 1 || size != 344) {
    BREADCRUMB();
    return NDIS_STATUS_INVALID_DATA;
  }
  Mib* mib = service->mib;
  McnctLock lock(mib, true);
  if (!lock.Acquire()) return STATUS_UNSUCCESSFUL;
  ULONG records = 0;
  {
    MibRecordIterator* iterator = nullptr;
    if (mibStaTblGetAllRecords(mib->staTable, kMibAllTypes, &iterator) == NDIS_STATUS_SUCCESS && iterator) {
      void* record = nullptr;
      for (NDIS_STATUS it = mibRecordIteratorMoveFirst(iterator, &record); it == NDIS_STATUS_SUCCESS && record;
           it = mibRecordIteratorMoveNext(iterator, &record))
        ++records;
      mibRecordIteratorFree(iterator);
    }
  }
  // The broadcast record is not a peer; an empty table has no peers either.
  const ULONG total = records ? records - 1 : 0;
  // The entry count and the total are written before the capacity test, so a caller whose buffer
  // is too small still learns how many peers there are.
  put32(buffer + 4, 0);
  put32(buffer + 8, total);
  if (request->bytesWritten) *request->bytesWritten = 0;
  if (request->bytesNeeded) *request->bytesNeeded = kAssocInfoLength * records + kAssocListHeaderLength;
  // A 1000-byte buffer has room for (1000 - 16) / 328 = 3 entries.
  if ((request->bufferLength - kAssocListHeaderLength) / kAssocInfoLength < total) return NDIS_STATUS_BUFFER_OVERFLOW;
  ULONG written = 0;
  forEachPeer(mib, [&](MmacStationInfo* info) {
    // `total` is the limit the capacity test covered, so stopping there keeps the writes inside
    // the buffer even if the walk finds more peers.
    if (written >= total) return false;
    fillAssociationInfo(mib, info, buffer + kAssocListHeaderLength + kAssocInfoLength * written);
    ++written;
    return true;
  });
  if (written != total) BREADCRUMB();
  put32(buffer + 4, written);
  if (request->bytesWritten) *request->bytesWritten = kAssocListHeaderLength + kAssocInfoLength * written;
  return NDIS_STATUS_SUCCESS;
}

// Clears the power-save bits of peers that have no packets queued, and posts an ATIM update if
// that changes the ordinal.
NDIS_STATUS mICnctEvOidPowerMgmtState(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return STATUS_UNSUCCESSFUL;
  IbssConnectionManager* s = micnctOf(service);
  OidEventRequest* request = mcnctRequest(event);
  if (!request || !request->buffer || request->bufferLength < 1) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  if ((request->kind != 2 && request->kind != 5) || static_cast<const UCHAR*>(request->buffer)[0] != 1)
    return NDIS_STATUS_SUCCESS;
  Mib* mib = service->mib;
  ULONG clear = 0;
  {
    micnctAcquire(s);
    const bool joined = s->state == MICNCT_STATE_JOINED;
    NdisReleaseSpinLock(&s->lock);
    if (!joined || micnctOrd(s, MIB_IBSS_PS_STATE) == 0xFFFFFFFF) return NDIS_STATUS_SUCCESS;
    McnctLock lock(mib, true);
    if (!lock.Acquire()) return STATUS_UNSUCCESSFUL;
    forEachPeer(mib, [&](MmacStationInfo* info) {
      void* tx = nullptr;
      if (mibStaTblGetFld(mib->staTable, 2, info, &tx) != NDIS_STATUS_SUCCESS) tx = nullptr;
      // The number test keeps the shift below 32, the width of the mask.
      if (mTxUtilGetTotalPacketCount(static_cast<const StationTxField*>(tx)) == 0 &&
          info->body.stationNumber < kIbssStationIndexBits)
        clear |= 1u << info->body.stationNumber;
      return true;
    });
  }
  const ULONG before = micnctOrd(s, MIB_IBSS_PS_STATE);
  // If none of the bits is set now, nothing would change and no update is posted. With 0x5 set and
  // 0x6 to clear, bit 2 goes and 0x1 remains.
  if (!(before & clear)) return NDIS_STATUS_SUCCESS;
  // Bit clears only: the transmit service sets bits in the same ordinal meanwhile.
  mibOrdTblInterlockedBitClear(mib->ordTable, MIB_IBSS_PS_STATE, clear);
  return cfCreateAndPostEvent(flow, MMAC_EV_ATIM_REQUEST_UPDATED, 0, nullptr, 0);
}

NDIS_STATUS mICnctVornStaTbl(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return STATUS_UNSUCCESSFUL;
  if (!event->data || event->length < sizeof(VornViewContext*)) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  // The event's data holds a pointer to the view context, not the context itself, so the length
  // test above is for a pointer.
  VornViewContext* view = *static_cast<VornViewContext* const*>(event->data);
  if (!view) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  if (view->view != kIbssStationTableView) return NDIS_STATUS_SUCCESS;
  Mib* mib = service->mib;
  McnctLock lock(mib, true);
  if (!lock.Acquire()) return STATUS_UNSUCCESSFUL;
  VornTextBuffer* out = &view->text;
  // The heading is printed before the table is read, so an empty table still shows it.
  vornBufferPrintf(out, "##) MAC Address       , staId , isHT , legacyRates , htRates , flags      , flagsMask\n");
  MibRecordIterator* iterator = nullptr;
  NDIS_STATUS status = mibStaTblGetAllRecords(mib->staTable, kMibAllTypes, &iterator);
  if (status == WDRV_STATUS_NO_STATION) return NDIS_STATUS_SUCCESS;
  if (status != NDIS_STATUS_SUCCESS || !iterator) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  void* record = nullptr;
  int n = 0;
  for (NDIS_STATUS it = mibRecordIteratorMoveFirst(iterator, &record); it == NDIS_STATUS_SUCCESS && record;
       it = mibRecordIteratorMoveNext(iterator, &record)) {
    // Short records are skipped without using up a row number. This walk does not filter group
    // addresses, so the broadcast record is listed as well.
    if (mibRecordGetLength(record) < sizeof(MmacStationInfo)) continue;
    const auto* info = static_cast<const MmacStationInfo*>(record);
    const UCHAR* a = info->body.stationAddress;
    vornBufferPrintf(out, "%2d) %02X:%02X:%02X:%02X:%02X:%02X , 0x%02X  , %u    , 0x%08X  , 0x%04X  , 0x%08X , 0x%08X\n",
                     n++, a[0], a[1], a[2], a[3], a[4], a[5], info->body.stationNumber, info->htFlag,
                     static_cast<unsigned>(info->legacyRates), static_cast<unsigned>(info->htMcs),
                     static_cast<unsigned>(info->body.stationFlags), static_cast<unsigned>(info->body.flagsMask));
  }
  mibRecordIteratorFree(iterator);
  return NDIS_STATUS_SUCCESS;
}
