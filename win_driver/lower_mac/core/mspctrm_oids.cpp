// The spectrum service's channel-table commands: supported channels, the DFS pick, the
// close-channel timer, the diagnostic table and the reload.
#include "win_driver/framework/status.h"
#include "win_driver/framework/trace.h"
#include "win_driver/lower_mac/core/mspctrm_internal.h"

namespace {

// System time counts in 100 ns units, so a minute is 60 * 10,000,000 = 600,000,000, which still
// fits a 32-bit ULONG. Products with it do not for long: 8 minutes already overflow 32 bits, so
// the other factor has to be widened first.
constexpr ULONG kTicksPerMinute = 60ull * 10000000ull;

bool isQuery(USHORT kind) { return kind == kOidKindPrivateQuery || kind == kOidKindPublicQuery; }
bool isSet(USHORT kind) { return kind == kOidKindPrivateSet || kind == kOidKindPublicSet; }

// The request with its buffer and both length fields, counters cleared; none otherwise.
OidEventRequest* requestWithBuffer(MacEvent* event) {
  // Both length fields are required because every later path writes through them unchecked.
  // Clearing them here means that any early failure reports zero bytes written, and bytesNeeded
  // becomes non-zero only through tooShort.
  OidEventRequest* r = prvmSpctrmRequestOf(event);
  if (!r || !r->buffer || !r->bytesWritten || !r->bytesNeeded) return nullptr;
  *r->bytesWritten = 0;
  *r->bytesNeeded = 0;
  return r;
}

NDIS_STATUS tooShort(OidEventRequest* r, ULONG needed) {
  *r->bytesNeeded = needed;
  return NDIS_STATUS_INVALID_LENGTH;
}

// Decides list membership from the current flags, so a channel changed at run time moves between
// lists. Types 0 and 1 split the valid, listed channels by the active bit, and 7 and 8 split the
// valid 40 MHz ones the same way. Type 10 alone looks at the EEPROM flags and also demands that no
// close time is running.
bool listMatches(ULONG type, const MibChannelRecord& r) {
  const UCHAR f = r.currentInfo[kChInfoFlags];
  // Requires all the given bits together; a plain non-zero test would accept a channel having just
  // one of them.
  const auto has = [f](UCHAR bits) { return (f & bits) == bits; };
  switch (type) {
    case 0: return has(CHANNEL_FLAG_VALID | CHANNEL_FLAG_LISTED) && !(f & CHANNEL_FLAG_ACTIVE);
    case 1: return has(CHANNEL_FLAG_VALID | CHANNEL_FLAG_ACTIVE | CHANNEL_FLAG_LISTED);
    case 2: return has(CHANNEL_FLAG_VALID);
    case 7: return has(CHANNEL_FLAG_VALID | kChannelFlag40) && !(f & CHANNEL_FLAG_ACTIVE);
    case 8: return has(CHANNEL_FLAG_VALID | CHANNEL_FLAG_ACTIVE | kChannelFlag40);
    case 9: return has(CHANNEL_FLAG_VALID | CHANNEL_FLAG_LISTED | CHANNEL_FLAG_IBSS);
    case 10: return (r.eepromInfo[kChEepFlags] & CHANNEL_FLAG_VALID) && r.closeTime == 0;
    default: return false;
  }
}

// Type 3 and everything above 11 belong to neither group; a query for them succeeds with the bare
// 20-byte overhead and no data.
bool isListType(ULONG type) { return type <= 2 || (type >= 7 && type <= 10); }
bool isRecordType(ULONG type) { return type == 4 || type == 5 || type == 6 || type == 11; }

// The bytes a single-record query answers, and where they come from.
const void* recordPart(MibChannelRecord& r, ULONG type, ULONG* length) {
  switch (type) {
    case 4: *length = kMibChannelInfoSize; return r.currentInfo;
    case 5: *length = sizeof(r.closeTime); return &r.closeTime;
    case 6: *length = sizeof(r.eepromInfo); return r.eepromInfo;
    case 11: *length = sizeof(r.eepromInfoFat); return r.eepromInfoFat;
    default: *length = 0; return nullptr;
  }
}

NDIS_STATUS querySupported(SpectrumService* s, OidEventRequest* r, ULONG band, ULONG type, UCHAR channel) {
  auto* buffer = static_cast<UCHAR*>(r->buffer);
  SpctrmTableLock hold(s->mib, s->chTable);
  if (!hold.held()) return STATUS_UNSUCCESSFUL;
  MibChannelRecord* records = s->chTable->records[band];
  ULONG dataLength = 0;
  ULONG count = 0;
  if (isListType(type)) {
    const ULONG each = type == 10 ? sizeof(MibChannelRecord) : kMibChannelInfoSize;
    // Counting first lets the buffer be checked before a single record is written. Both passes run
    // under the same locker, so the second finds exactly the channels counted here.
    for (ULONG c = 0; c < kMibChannelsPerBand; c++) count += listMatches(type, records[c]) ? 1 : 0;
    dataLength = count * each;
    // For type 10 a record is 2432 bytes, so three matches need 3 * 2432 + 20 = 7316 bytes. With
    // no match the answer is still 20 bytes and the count byte is 0.
    if (r->bufferLength < dataLength + kSupportedChannelsOverhead) return tooShort(r, dataLength + kSupportedChannelsOverhead);
    UCHAR* out = buffer + kSupportedChannelsData;
    for (ULONG c = 0; c < kMibChannelsPerBand; c++) {
      if (!listMatches(type, records[c])) continue;
      const void* from = type == 10 ? static_cast<const void*>(&records[c]) : records[c].currentInfo;
      std::memcpy(out, from, each);
      out += each;
    }
    // The byte cannot overflow: a band has 255 records, so the count is at most 255.
    buffer[kSupportedChannelsCount] = static_cast<UCHAR>(count);
  } else if (isRecordType(type)) {
    const void* part = recordPart(records[channel], type, &dataLength);
    if (r->bufferLength < dataLength + kSupportedChannelsOverhead) return tooShort(r, dataLength + kSupportedChannelsOverhead);
    std::memcpy(buffer + kSupportedChannelsData, part, dataLength);
  } else if (r->bufferLength < kSupportedChannelsOverhead) {
    return tooShort(r, kSupportedChannelsOverhead);
  }
  *r->bytesWritten = dataLength + kSupportedChannelsOverhead;
  return NDIS_STATUS_SUCCESS;
}

// Stores the current information (type 4) or the close time (type 5) of one channel, then tells
// the measurement service if the store reported a change. Other types are accepted and alter
// nothing.
NDIS_STATUS setSupported(SpectrumService* s, FlowContext* flow, OidEventRequest* r, ULONG band, ULONG type,
                         UCHAR channel) {
  const auto* buffer = static_cast<const UCHAR*>(r->buffer);
  const ULONG dataLength = type == 4 ? kMibChannelInfoSize : type == 5 ? sizeof(ULONG64) : 0;
  if (dataLength == 0) return NDIS_STATUS_SUCCESS;
  // A set needs only the 12 bytes before the data plus the data itself, not the 20-byte overhead
  // of a query: type 5 takes 12 + 8 = 20 bytes.
  if (r->bufferLength < kSupportedChannelsData + dataLength) return tooShort(r, kSupportedChannelsData + dataLength);
  ULONG changed = 0;
  {
    // The inner block ends the locker's scope before the event is allocated and posted below.
    SpctrmTableLock hold(s->mib, s->chTable);
    if (!hold.held()) return STATUS_UNSUCCESSFUL;
    NDIS_STATUS status;
    if (type == 4) {
      status = mibChTlbSetChannelCurrentInfo(s->chTable, band, channel, buffer + kSupportedChannelsData, &changed);
    } else {
      ULONG64 closeTime;
      // Copied into a local because the data sits at offset 12 of a byte buffer, which need not be
      // aligned for a 64-bit read.
      std::memcpy(&closeTime, buffer + kSupportedChannelsData, sizeof(closeTime));
      status = mibChTlbSetChannelTGhInfo(s->chTable, band, channel, &closeTime);
    }
    if (status != NDIS_STATUS_SUCCESS) {
      BREADCRUMB();
      return status;
    }
  }
  *r->bytesWritten = dataLength;
  // Only the type 4 store can set this, so writing a close time never posts the event.
  if (changed) {
    auto* passive = static_cast<ChannelGetsPassive*>(cfAllocate(flow, sizeof(ChannelGetsPassive)));
    if (!passive) {
      BREADCRUMB();
      // The table has already been changed, so a lost notification is traced but the request still
      // succeeds.
      return NDIS_STATUS_SUCCESS;
    }
    passive->band = band;
    passive->channel = channel;
    if (cfCreateAndPostEvent(flow, MMAC_EV_CHANNEL_GETS_PASSIVE, 0, passive, sizeof(*passive)) != NDIS_STATUS_SUCCESS)
      BREADCRUMB();
  }
  return NDIS_STATUS_SUCCESS;
}

}  // namespace

NDIS_STATUS mSpctrmHandleEvtOidSupportedChannels(MacService* service, FlowContext* flow, MacEvent* event) {
  if (!service || !flow || !event) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  OidEventRequest* r = requestWithBuffer(event);
  if (!r) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  // Twelve bytes are enough to read band, type and channel, but the length reported back is the 20
  // bytes that the smallest query answer takes.
  if (r->bufferLength < kSupportedChannelsData) return tooShort(r, kSupportedChannelsOverhead);
  const auto* buffer = static_cast<const UCHAR*>(r->buffer);
  const ULONG band = spRead32(buffer + kSupportedChannelsBand);
  const ULONG type = spRead32(buffer + kSupportedChannelsType);
  const UCHAR channel = buffer[kSupportedChannelsChannel];
  // The channel byte is checked only where it selects a record. List queries ignore it, so any
  // value there is accepted, while the band always indexes the table and is always checked.
  const bool indexesRecord = isQuery(r->kind) ? isRecordType(type) : (type == 4 || type == 5);
  if (band >= kMibChannelBands || (indexesRecord && channel >= kMibChannelsPerBand)) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  SpectrumService* s = mspctrmOf(service);
  if (isQuery(r->kind)) return querySupported(s, r, band, type, channel);
  if (isSet(r->kind)) return setSupported(s, flow, r, band, type, channel);
  BREADCRUMB();
  return NDIS_STATUS_INVALID_OID;
}

// Keeps the requested channel if it is usable, otherwise picks one of the band's candidates by the
// clock, and reports the radar tune time that goes with the result.
NDIS_STATUS mSpctrmHandleEvtOidDfsChannel(MacService* service, FlowContext* flow, MacEvent* event) {
  if (!service || !flow || !event) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  OidEventRequest* r = requestWithBuffer(event);
  if (!r) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  if (r->bufferLength < kDfsRequestLength) return tooShort(r, kDfsRequestLength);
  auto* buffer = static_cast<UCHAR*>(r->buffer);
  const ULONG band = spRead32(buffer + kDfsBand);
  const USHORT channel = spRead16(buffer + kDfsChannel);
  if (!spValidBandChannel(band, channel)) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  SpectrumService* s = mspctrmOf(service);
  const ULONG tuneTime = mibRegTblGet(s->regIntTable, kMmacRegRadarTuneTime);
  LARGE_INTEGER now;
  KeQuerySystemTime(&now);
  SpctrmTableLock hold(s->mib, s->chTable);
  if (!hold.held()) return STATUS_UNSUCCESSFUL;
  MibChannelRecord* records = s->chTable->records[band];
  // The tune time applies only to radar channels of band 1; for all others the caller gets 0.
  const auto tuneFor = [&](ULONG c) -> ULONG {
    return band == 1 && (records[c].currentInfo[kChInfoFlags] & CHANNEL_FLAG_RADAR) ? tuneTime : 0;
  };
  // A channel the caller names need not carry the listed flag, but one picked on its behalf must.
  constexpr UCHAR kStarts = CHANNEL_FLAG_VALID | CHANNEL_FLAG_IBSS;
  constexpr UCHAR kPickable = CHANNEL_FLAG_VALID | CHANNEL_FLAG_IBSS | CHANNEL_FLAG_LISTED;
  *r->bytesWritten = kDfsRequestLength;
  if ((records[channel].currentInfo[kChInfoFlags] & kStarts) == kStarts) {
    spWrite32(buffer + kDfsResult, NDIS_STATUS_SUCCESS);
    spWrite32(buffer + kDfsTuneTime, tuneFor(channel));
    return NDIS_STATUS_SUCCESS;
  }
  ULONG candidates = 0;
  for (ULONG c = 0; c < kMibChannelsPerBand; c++)
    candidates += (records[c].currentInfo[kChInfoFlags] & kPickable) == kPickable ? 1 : 0;
  if (candidates == 0) {
    BREADCRUMB();
    // The command itself succeeds and the failure travels in the result field; the channel and
    // tune time fields keep what the caller sent.
    spWrite32(buffer + kDfsResult, STATUS_UNSUCCESSFUL);
    return NDIS_STATUS_SUCCESS;
  }
  // The modulo keeps the pick below the number of candidates, so the second pass always finds it.
  // With a low clock byte of 43 and 5 candidates, the pick is 3.
  ULONG pick = (static_cast<ULONG>(now.QuadPart) & 0xFF) % candidates;
  for (ULONG c = 0; c < kMibChannelsPerBand; c++) {
    if ((records[c].currentInfo[kChInfoFlags] & kPickable) != kPickable) continue;
    // Counts down over matching channels only: a pick of 3 skips three candidates and takes the
    // fourth. The break below ends the loop before the wrapped counter is tested again.
    if (pick-- != 0) continue;
    spWrite32(buffer + kDfsResult, NDIS_STATUS_SUCCESS);
    spWrite16(buffer + kDfsChannel, static_cast<USHORT>(c));
    spWrite32(buffer + kDfsTuneTime, tuneFor(c));
    break;
  }
  return NDIS_STATUS_SUCCESS;
}

// Reopens band 1 channels whose closing period has run out, by restoring their EEPROM values. Band
// 0 is not visited.
NDIS_STATUS mSpctrmHandleEvtCloseChanTimeout(MacService* service, FlowContext* flow, MacEvent* event) {
  if (!service || !flow || !event) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  SpectrumService* s = mspctrmOf(service);
  LARGE_INTEGER now;
  KeQuerySystemTime(&now);
  // Widened before multiplying: 30 minutes give 18,000,000,000 ticks, far beyond 32 bits.
  const ULONG64 limit = static_cast<ULONG64>(mibRegTblGet(s->regIntTable, kMmacRegRadarCloseChanTime)) * kTicksPerMinute;
  SpctrmTableLock hold(s->mib, s->chTable);
  if (!hold.held()) return STATUS_UNSUCCESSFUL;
  for (ULONG c = 0; c < kMibChannelsPerBand; c++) {
    MibChannelRecord& r = s->chTable->records[1][c];
    // Compared by the time elapsed: a close time near the top would wrap in a sum.
    const auto nowTicks = static_cast<ULONG64>(now.QuadPart);
    // A close time of 0 means the channel is not closed. If the clock was set back behind the
    // close time, the channel stays closed; without that test the unsigned difference would wrap
    // to a huge value and reopen it at once.
    if (r.closeTime == 0 || nowTicks < r.closeTime || nowTicks - r.closeTime < limit ||
        !(r.eepromInfo[kChEepFlags] & CHANNEL_FLAG_VALID))
      continue;
    r.closeTime = 0;
    // Flags, limit and floor return to the EEPROM's values, replacing whatever was set at run
    // time. The regulatory maximum and the power entries are left as they are.
    r.currentInfo[kChInfoFlags] = r.eepromInfo[kChEepFlags];
    r.currentInfo[kChInfoLimit] = r.eepromInfo[kChEepMax];
    r.currentInfo[kChInfoFloor] = r.eepromInfo[kChEepFloor];
    r.currentInfo[kChInfoChannel] = static_cast<UCHAR>(c);
  }
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS mSpctrmHandleEvtSvChannelTbl(MacService* service, FlowContext* flow, MacEvent* event) {
  if (!service || !flow || !event) {
    BREADCRUMB();
    return NDIS_STATUS_INVALID_DATA;
  }
  OidEventRequest* r = requestWithBuffer(event);
  if (!r) {
    BREADCRUMB();
    return NDIS_STATUS_INVALID_DATA;
  }
  // The length is checked before the kind, so a short buffer learns the needed size even on a set.
  if (r->bufferLength < kChannelTableDumpLength) return tooShort(r, kChannelTableDumpLength);
  if (!isQuery(r->kind)) {
    BREADCRUMB();
    return NDIS_STATUS_SUCCESS;
  }
  SpectrumService* s = mspctrmOf(service);
  auto* out = static_cast<UCHAR*>(r->buffer);
  RtlZeroMemory(out, kChannelTableDumpHeader);
  spWrite32(out, kMibChannelBands);
  spWrite32(out + 4, kMibChannelsPerBand);
  spWrite32(out + 8, sizeof(MibChannelRecord));
  SpctrmTableLock hold(s->mib, s->chTable);
  if (!hold.held()) return STATUS_UNSUCCESSFUL;
  // One copy under the locker gives a consistent picture of both bands: 2 * 255 * 2432 = 1,240,320
  // bytes after the 40-byte header.
  std::memcpy(out + kChannelTableDumpHeader, s->chTable->records, sizeof(s->chTable->records));
  *r->bytesWritten = kChannelTableDumpLength;
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS mSpctrmSvReloadChannels(MacService* service, FlowContext* flow, MacEvent* event) {
  if (!service || !flow || !event) {
    BREADCRUMB();
    return NDIS_STATUS_INVALID_DATA;
  }
  OidEventRequest* r = requestWithBuffer(event);
  if (!r) {
    BREADCRUMB();
    return NDIS_STATUS_INVALID_DATA;
  }
  // The length must match exactly; a longer buffer is refused too, with 4 reported as the length
  // needed.
  if (r->bufferLength != sizeof(ULONG)) return tooShort(r, sizeof(ULONG));
  const ULONG value = spRead32(static_cast<const UCHAR*>(r->buffer));
  // The value 1 rebuilds as after an EEPROM load, and any other value, 0 included, as after a SKU
  // event. No locker is held here because the rebuild takes the table's locker itself for each
  // band step.
  return mSpctrmFillChanTable(service, value == 1 ? MMAC_EV_EEPROM_READY : MMAC_EV_SKU);
}
