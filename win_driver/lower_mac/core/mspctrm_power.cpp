// Transmit-power limits per channel (EEPROM maximum and floor, country maximum, power
// constraint, cell power, high-density limit, percentage), the power OIDs, the 802.11d
// country element and band reset, and the 802.11d view.
#include "win_driver/framework/framework_internal.h"
#include "win_driver/framework/status.h"
#include "win_driver/framework/trace.h"
#include "win_driver/framework/vorn.h"
#include "win_driver/lower_mac/core/msys.h"
#include "win_driver/lower_mac/core/mspctrm_internal.h"

namespace {

// Highest channel number handled in each band: 14 in band 0 and 196 in band 1. Both the triplet
// walk and the final pass over the channels stop here.
constexpr ULONG kTop24 = 14;
constexpr ULONG kTop52 = 196;
// A country element whose first triplet starts at 201 or above is accepted but changes nothing. In
// a later triplet such a number is already above kTop52 and ends that triplet's walk.
constexpr UCHAR kCountryIgnoredFrom = 201;
constexpr UCHAR kIeIdCountry = 7;

bool isQuery(USHORT kind) { return kind == kOidKindPrivateQuery || kind == kOidKindPublicQuery; }
bool isSet(USHORT kind) { return kind == kOidKindPrivateSet || kind == kOidKindPublicSet; }

// A constraint record names one band and channel, so it bears on that single channel and leaves
// the others alone.
bool names(const PowerConstraintRecord& r, ULONG band, UCHAR channel) { return r.band == band && r.channel == channel; }

// f reduced by the cell-power value, never below 0.
LONG reduced(LONG f, const PowerConstraintRecord& cell, ULONG band, UCHAR channel) {
  // A record for another channel leaves f as it came, even when f is negative; the lower bound of
  // 0 applies only when the record matches.
  if (!names(cell, band, channel)) return f;
  const LONG v = cell.value;
  // With f = 20, a value of 3 gives 17 and a value of 25 gives 0.
  return f > v ? f - v : 0;
}

// Posts the change event for one channel. The recompute path passes target 0, while a set of the
// power-target OID passes the power byte of its request.
NDIS_STATUS postPowerChange(FlowContext* flow, ULONG band, UCHAR channel, UCHAR target) {
  auto* change = static_cast<ChannelPowerChange*>(cfAllocate(flow, sizeof(ChannelPowerChange)));
  if (!change) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  change->channel = channel;
  change->band = band;
  change->targetPower = target;
  if (cfCreateAndPostEvent(flow, MMAC_EV_CHANNEL_POWER_CHANGE, 0, change, sizeof(*change)) != NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  return NDIS_STATUS_SUCCESS;
}

// Needs the channel table's lock held by the caller. A failing channel does not stop the walk, so
// the others still get their limits; the status returned is that of the last failure.
NDIS_STATUS recomputeBand(SpectrumService* s, FlowContext* flow, const SpctrmPowerInputs& in, ULONG band) {
  NDIS_STATUS last = NDIS_STATUS_SUCCESS;
  for (ULONG c = 0; c < kMibChannelsPerBand; c++) {
    const NDIS_STATUS status = prvmSpctrmCalculateNewTxPwr(s, flow, in, band, static_cast<UCHAR>(c));
    if (status != NDIS_STATUS_SUCCESS) last = status;
  }
  return last;
}

// Under the channel table's locker.
void prvmSpctrm11dCountryIeZeroInfo(SpectrumService* s, ULONG band) {
  for (ULONG c = 0; c < kMibChannelsPerBand; c++) {
    MibChannelRecord& r = s->chTable->records[band][c];
    // The country data goes in any mode, but the current values go only when mode11d is 1. The
    // cleared flags then fail the VALID test of the recompute, so the flags have to be filled in
    // again before any limit is worked out.
    RtlZeroMemory(r.tgdInfo, sizeof(r.tgdInfo));
    if (s->mode11d == 1) {
      r.currentInfo[kChInfoFlags] = 0;
      r.currentInfo[kChInfoLimit] = 0;
      r.currentInfo[kChInfoFloor] = 0;
    }
  }
}

UCHAR flagsAfterElement(ULONG mode, UCHAR eepromFlags, bool listed, bool current) {
  // Outside mode 1, or for a channel the element lists, the EEPROM flags stand. In mode 1 an
  // unlisted channel loses ACTIVE, except the current one, which is given it so that the channel
  // in use stays active.
  if (mode != 1 || listed) return eepromFlags;
  return current ? static_cast<UCHAR>(eepromFlags | CHANNEL_FLAG_ACTIVE)
                 : static_cast<UCHAR>(eepromFlags & ~CHANNEL_FLAG_ACTIVE);
}

// Under the channel table's locker.
void prvmSpctrm11dSetNewChannelTblFeatures(SpectrumService* s, ULONG band, UCHAR channel, UCHAR currentChannel) {
  MibChannelRecord& r = s->chTable->records[band][channel];
  const bool listed = r.tgdInfo[kChCountryListed] != 0;
  const bool current = channel == currentChannel;
  // Both flag bytes are rebuilt from their EEPROM copies and not from the present flags, so the
  // effect of an earlier element cannot carry over.
  r.currentInfo[kChInfoFlags] = flagsAfterElement(s->mode11d, r.eepromInfo[kChEepFlags], listed, current);
  r.currentInfoFat[kChInfoFlags] = flagsAfterElement(s->mode11d, r.eepromInfoFat[kChEepFlags], listed, current);
}

// Drops what a country element left behind in one band. The order matters: the country data is
// cleared, the current flags are filled in again, and only then are limits computed, because the
// recompute passes over channels without the VALID flag.
NDIS_STATUS prvmSpctrm11dResetBand(SpectrumService* s, FlowContext* flow, ULONG band) {
  const SpctrmPowerInputs in = prvmSpctrmPowerInputs(s);
  SpctrmTableLock hold(s->mib, s->chTable);
  if (!hold.held()) return STATUS_UNSUCCESSFUL;
  prvmSpctrm11dCountryIeZeroInfo(s, band);
  prvmSpctrmFillCurrentChanInfoLocked(s, band);
  return recomputeBand(s, flow, in, band);
}

NDIS_STATUS mSpctrmHandle11dCountryIe(SpectrumService* s, FlowContext* flow, ULONG band, UCHAR currentChannel,
                                      const UCHAR* element) {
  const UCHAR length = element[1];
  // The body starts with a three-byte country string, so 3 bytes or fewer leave nothing for
  // triplets. The refusal comes before any state or table row is touched.
  if (length <= 3) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  {
    SpctrmLock hold(s);
    // Stored before the inputs are read below, because the country maximum is applied only to the
    // channel that in.currentChannel names.
    s->currentChannel = currentChannel;
  }
  const SpctrmPowerInputs in = prvmSpctrmPowerInputs(s);
  const ULONG top = band == 0 ? kTop24 : kTop52;
  // Channel numbers in a triplet run by 1 in band 0 and by 4 in band 1. The triplet {36, 4, 17}
  // covers 36, 40, 44 and 48 with a maximum of 17; {1, 11, 20} covers 1 to 11 with 20.
  const ULONG step = band == 0 ? 1 : 4;
  SpctrmTableLock hold(s->mib, s->chTable);
  if (!hold.held()) return STATUS_UNSUCCESSFUL;
  prvmSpctrm11dCountryIeZeroInfo(s, band);
  // The division drops a trailing pad byte: a length of 9 gives 6 / 3 = 2 triplets, and so does a
  // length of 10.
  const ULONG triplets = static_cast<ULONG>(length - 3) / 3;
  for (ULONG t = 0; t < triplets; t++) {
    // Offset 5 passes the id, the length and the three-byte country string.
    const UCHAR* triplet = element + 5 + 3 * t;
    ULONG channel = triplet[0];
    for (ULONG n = 0; n < triplet[1]; n++, channel += step) {
      if (channel > top) break;
      // A number that is not in the band's list is skipped but still uses up one step of the
      // triplet's count.
      if (!prvmSpctrmInBandList(band, channel)) continue;
      UCHAR* country = s->chTable->records[band][channel].tgdInfo;
      country[kChCountryListed] = 1;
      country[kChCountrySet] = 1;
      // When two triplets cover the same channel, the later one sets the maximum.
      country[kChCountryMax] = triplet[2];
    }
  }
  // This pass covers the whole range and not just the listed channels, since in mode 1 the
  // unlisted ones must have their flags changed too. Flags are set before the limit because the
  // recompute reads them. A failure on one channel does not end the pass.
  for (ULONG c = 0; c <= top; c++) {
    prvmSpctrm11dSetNewChannelTblFeatures(s, band, static_cast<UCHAR>(c), in.currentChannel);
    prvmSpctrmCalculateNewTxPwr(s, flow, in, band, static_cast<UCHAR>(c));
  }
  return NDIS_STATUS_SUCCESS;
}

// Handlers that use this may write both byte counts without checking the pointers. The country and
// channel-switch handlers call prvmSpctrmRequestOf directly because they accept requests without
// the counts.
OidEventRequest* requestWithFields(MacEvent* event) {
  OidEventRequest* r = prvmSpctrmRequestOf(event);
  if (!r || !r->buffer || !r->bytesWritten || !r->bytesNeeded) return nullptr;
  return r;
}

}  // namespace

// Reads the inputs in one hold of the service lock, so that a recompute works from a matching set.
// The handlers call this before they take the table lock, which keeps the two locks from nesting.
SpctrmPowerInputs prvmSpctrmPowerInputs(SpectrumService* s) {
  SpctrmLock hold(s);
  return {s->powerConstraint, s->cellPower, s->txPowerPercentage, s->hdActive, s->hdLimit, s->currentChannel};
}

// Works out one channel's limit; the caller holds the table lock. The steps run in order: base
// maximum, cell power, EEPROM cap and floor, percentage, then power constraint. For the current
// channel with EEPROM maximum 20, floor 5, country maximum 17, cell power 3 and 50 percent, it
// gets 17 - 3 = 14, then 7; a constraint of 6 would make it 6.
NDIS_STATUS prvmSpctrmCalculateNewTxPwr(SpectrumService* s, FlowContext* flow, const SpctrmPowerInputs& in,
                                        ULONG band, UCHAR channel) {
  // While the low byte of this entry is 1, limits stay as they are and no event is posted, yet the
  // caller sees success.
  if ((mibOrdTblGet(s->ordTable, MIB_TX_POWER_HOLD) & 0xFF) == 1) return NDIS_STATUS_SUCCESS;
  MibChannelRecord* r = mibChTlbGetChannelInfo(s->chTable, static_cast<LONG>(band), channel);
  if (!r) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  if (!(r->currentInfo[kChInfoFlags] & CHANNEL_FLAG_VALID)) return NDIS_STATUS_SUCCESS;
  // The bytes are read as signed, so 0xFF counts as -1 and not as 255.
  const LONG eepMax = static_cast<CHAR>(r->eepromInfo[kChEepMax]);
  const LONG eepFloor = static_cast<CHAR>(r->eepromInfo[kChEepFloor]);
  const LONG countryMax = static_cast<CHAR>(r->tgdInfo[kChCountryMax]);
  LONG p;
  // An active high-density limit replaces the other rules: country maximum, cell power, floor and
  // power constraint are all passed over, and just the EEPROM maximum and the percentage still
  // apply.
  if (in.hdActive) {
    const LONG hd = static_cast<CHAR>(in.hdLimit);
    p = hd < eepMax ? hd : eepMax;
  } else if (countryMax != 0 && channel == in.currentChannel) {
    const LONG f = reduced(countryMax, in.cellPower, band, channel);
    p = f < eepMax ? f : eepMax;
    // The floor counts only when it lies below the maximum, so raising p to it can never exceed
    // the maximum. With maximum 20 and floor 5, a p of 2 becomes 5.
    if (eepMax > eepFloor && p < eepFloor) p = eepFloor;
  } else {
    p = reduced(eepMax, in.cellPower, band, channel);
  }
  // The percentage follows the floor and can take the limit below it. The division drops the
  // fraction: 17 at 50 percent gives 8.
  p = p * in.percentage / 100;
  if (!in.hdActive && names(in.powerConstraint, band, channel) && p > in.powerConstraint.value)
    p = in.powerConstraint.value;
  r->currentInfo[kChInfoLimit] = static_cast<UCHAR>(p);
  if (r->currentInfoFat[kChInfoFlags] & CHANNEL_FLAG_VALID) {
    const LONG fatMax = static_cast<CHAR>(r->eepromInfoFat[kChEepMax]);
    const LONG fatFloor = static_cast<CHAR>(r->eepromInfoFat[kChEepFloor]);
    // The FAT limit starts from the finished p, so the percentage and the constraint are already
    // in it and are not applied again. With p = 17 and a FAT maximum of 15 the result is 15.
    LONG q = p < fatMax ? p : fatMax;
    if (fatMax > fatFloor && q < fatFloor) q = fatFloor;
    r->currentInfoFat[kChInfoLimit] = static_cast<UCHAR>(q);
  }
  return postPowerChange(flow, band, channel, 0);
}

// Replaces one of the two constraint records and recomputes the channel it names. Kind 0 is the
// power constraint, kind 1 the cell power; any other kind stores nothing, though the channel is
// still recomputed.
NDIS_STATUS mSpctrmHandleEvtOidPowerConstraints(MacService* service, FlowContext* flow, MacEvent* event) {
  OidEventRequest* r = requestWithFields(event);
  if (!service || !flow || !r) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  *r->bytesWritten = 0;
  *r->bytesNeeded = 0;
  if (r->bufferLength < sizeof(PowerConstraintRecord)) {
    *r->bytesNeeded = sizeof(PowerConstraintRecord);
    return NDIS_STATUS_INVALID_LENGTH;
  }
  PowerConstraintRecord record;
  // Copied out first, so the fields are read without relying on how the caller's buffer is
  // aligned.
  std::memcpy(&record, r->buffer, sizeof(record));
  if (!spValidBandChannel(record.band, record.channel)) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  SpectrumService* s = mspctrmOf(service);
  if (record.kind == 0) {
    SpctrmLock hold(s);
    s->powerConstraint = record;
  } else if (record.kind == 1) {
    {
      SpctrmLock hold(s);
      s->cellPower = record;
    }
    // Cell power also goes into the MIB, after the service lock has been released.
    mibOrdTblSet(s->ordTable, MIB_POWER_CONSTRAINT, record.value);
  }
  *r->bytesWritten = sizeof(record);
  const SpctrmPowerInputs in = prvmSpctrmPowerInputs(s);
  SpctrmTableLock hold(s->mib, s->chTable);
  if (!hold.held()) return STATUS_UNSUCCESSFUL;
  return prvmSpctrmCalculateNewTxPwr(s, flow, in, record.band, record.channel);
}

// Stores the high-density state for the whole service but recomputes only the channel in the
// record; other channels take it up at their next recompute. A failed recompute is logged and the
// event still succeeds.
NDIS_STATUS mSpctrmHandleEvtTxPowerHdConstraintChanged(MacService* service, FlowContext* flow, MacEvent* event) {
  if (!service || !flow || !event || !event->data || event->length < kHdRecordLength) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  const auto* data = static_cast<const UCHAR*>(event->data);
  const ULONG band = spRead32(data + kHdBand);
  const UCHAR channel = data[kHdChannel];
  if (!spValidBandChannel(band, channel)) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  SpectrumService* s = mspctrmOf(service);
  {
    SpctrmLock hold(s);
    s->hdActive = spRead32(data + kHdActive);
    s->hdLimit = data[kHdLimit];
  }
  const SpctrmPowerInputs in = prvmSpctrmPowerInputs(s);
  SpctrmTableLock hold(s->mib, s->chTable);
  if (!hold.held() || prvmSpctrmCalculateNewTxPwr(s, flow, in, band, channel) != NDIS_STATUS_SUCCESS) BREADCRUMB();
  return NDIS_STATUS_SUCCESS;
}

// The buffer holds two 16-bit words, the control word and then the percentage. A query reads both
// under one lock hold; a set stores both and recomputes the two bands.
NDIS_STATUS mSpctrmHandleEvOidVokra(MacService* service, FlowContext* flow, MacEvent* event) {
  OidEventRequest* r = requestWithFields(event);
  if (!service || !flow || !r || event->id != MMAC_EV_OID_TX_POWER_CONTROL) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  *r->bytesWritten = 0;
  *r->bytesNeeded = 0;
  if (r->bufferLength < kTxPowerControlLength) {
    *r->bytesNeeded = kTxPowerControlLength;
    return NDIS_STATUS_INVALID_LENGTH;
  }
  SpectrumService* s = mspctrmOf(service);
  auto* buffer = static_cast<UCHAR*>(r->buffer);
  if (isQuery(r->kind)) {
    SpctrmLock hold(s);
    spWrite16(buffer, s->txPowerControl);
    spWrite16(buffer + 2, static_cast<USHORT>(s->txPowerPercentage));
    *r->bytesWritten = kTxPowerControlLength;
    return NDIS_STATUS_SUCCESS;
  }
  if (!isSet(r->kind)) return NDIS_STATUS_INVALID_OID;
  // Read as signed, so 0xFFFF becomes -1 and is refused. The check comes before the store, and a
  // refused request therefore leaves the old pair in place.
  const SHORT percentage = static_cast<SHORT>(spRead16(buffer + 2));
  if (percentage < 0 || percentage > 100) return NDIS_STATUS_INVALID_DATA;
  {
    SpctrmLock hold(s);
    s->txPowerControl = spRead16(buffer);
    s->txPowerPercentage = percentage;
  }
  *r->bytesWritten = kTxPowerControlLength;
  const SpctrmPowerInputs in = prvmSpctrmPowerInputs(s);
  SpctrmTableLock hold(s->mib, s->chTable);
  if (!hold.held()) return STATUS_UNSUCCESSFUL;
  // The percentage enters every channel's limit, so both bands are done. The new values are
  // already stored by now, and a channel that fails does not fail the request.
  recomputeBand(s, flow, in, 0);
  recomputeBand(s, flow, in, 1);
  return NDIS_STATUS_SUCCESS;
}

// The request is four bytes: power, channel, band and a spare, and its length must match exactly.
// A query answers from the table's current limit; a set posts the change event and leaves the
// stored limit alone.
NDIS_STATUS mSpctrmHandleEvtSvPowerTargetControl(MacService* service, FlowContext* flow, MacEvent* event) {
  OidEventRequest* r = requestWithFields(event);
  if (!service || !flow || !r) {
    BREADCRUMB();
    return NDIS_STATUS_INVALID_DATA;
  }
  *r->bytesWritten = 0;
  *r->bytesNeeded = 0;
  if (r->bufferLength != kPowerTargetLength) {
    *r->bytesNeeded = kPowerTargetLength;
    return NDIS_STATUS_INVALID_LENGTH;
  }
  auto* buffer = static_cast<UCHAR*>(r->buffer);
  const UCHAR power = buffer[0];
  const UCHAR channel = buffer[1];
  const UCHAR band = buffer[2];
  if (!spValidBandChannel(band, channel)) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  SpectrumService* s = mspctrmOf(service);
  SpctrmTableLock hold(s->mib, s->chTable);
  if (!hold.held()) return STATUS_UNSUCCESSFUL;
  if (isQuery(r->kind)) {
    // The record is answered whole: the limit, the channel and band asked for, the spare 0.
    buffer[0] = s->chTable->records[band][channel].currentInfo[kChInfoLimit];
    buffer[3] = 0;
    *r->bytesWritten = kPowerTargetLength;
    return NDIS_STATUS_SUCCESS;
  }
  if (!isSet(r->kind)) return NDIS_STATUS_INVALID_OID;
  *r->bytesWritten = kPowerTargetLength;
  return postPowerChange(flow, band, channel, power);
}

// Takes a band, a current channel and a raw country element. An empty element resets the band,
// while one with content is applied to it.
NDIS_STATUS mSpctrmHandleEvtCountryIe(MacService* service, FlowContext* flow, MacEvent* event) {
  OidEventRequest* r = prvmSpctrmRequestOf(event);
  if (!service || !flow || !r || !r->buffer) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  if (r->bytesWritten) *r->bytesWritten = 0;
  if (r->bytesNeeded) *r->bytesNeeded = 0;
  const auto* buffer = static_cast<const UCHAR*>(r->buffer);
  const auto refuseShort = [r](ULONG needed) {
    if (r->bytesNeeded) *r->bytesNeeded = needed;
    return NDIS_STATUS_INVALID_LENGTH;
  };
  // Checked in two steps: the element's length byte can be read only once its two header bytes are
  // known to be there, and that byte then tells how much more the buffer must hold.
  if (r->bufferLength < kCountryRequestElement + 2) return refuseShort(kCountryRequestElement + 2);
  const UCHAR* element = buffer + kCountryRequestElement;
  const ULONG needed = kCountryRequestElement + 2 + element[1];
  if (r->bufferLength < needed) return refuseShort(needed);
  const ULONG band = spRead32(buffer + kCountryRequestBand);
  const UCHAR current = buffer[kCountryRequestChannel];
  if (!spValidBandChannel(band, current)) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  SpectrumService* s = mspctrmOf(service);
  if (element[1] == 0) {
    prvmSpctrm11dResetBand(s, flow, band);
  } else if (element[1] < 6 || element[5] < kCountryIgnoredFrom) {
    // An element too short for a triplet is refused by the apply step.
    if (mSpctrmHandle11dCountryIe(s, flow, band, current, element) != NDIS_STATUS_SUCCESS) BREADCRUMB();
  }
  return NDIS_STATUS_SUCCESS;
}

// Resets both bands one after the other, each under its own hold of the table lock. The status
// returned is that of band 1.
NDIS_STATUS mSpctrmHandleEvtSpectrumReset(MacService* service, FlowContext* flow, MacEvent* event) {
  if (!service || !flow || !event) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  SpectrumService* s = mspctrmOf(service);
  prvmSpctrm11dResetBand(s, flow, 0);
  return prvmSpctrm11dResetBand(s, flow, 1);
}

NDIS_STATUS mSpctrmHandleEvtOidChanSwitchNotify(MacService* service, FlowContext* flow, MacEvent* event) {
  OidEventRequest* r = prvmSpctrmRequestOf(event);
  if (!service || !flow || !r || !r->buffer) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  if (r->bufferLength < kSwitchNoticeRequestLength) {
    if (r->bytesNeeded) *r->bytesNeeded = kSwitchNoticeRequestLength;
    return NDIS_STATUS_INVALID_LENGTH;
  }
  const auto* buffer = static_cast<const UCHAR*>(r->buffer);
  const ULONG band = spRead32(buffer);
  const UCHAR channel = buffer[4];
  if (!spValidBandChannel(band, channel)) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  SpectrumService* s = mspctrmOf(service);
  {
    SpctrmLock hold(s);
    // The new channel is stored before the inputs are read, so the recompute below sees it as
    // current and can apply its country maximum. The channel left behind is not recomputed here.
    s->currentChannel = channel;
  }
  const SpctrmPowerInputs in = prvmSpctrmPowerInputs(s);
  SpctrmTableLock hold(s->mib, s->chTable);
  if (!hold.held()) return STATUS_UNSUCCESSFUL;
  return prvmSpctrmCalculateNewTxPwr(s, flow, in, band, channel);
}

// The event data is a pointer to the view's VornAllocBuffer; the record's address goes
// back through its result slot.
NDIS_STATUS mSpctrmHandleVorn11d(MacService* service, FlowContext* flow, MacEvent* event) {
  if (!service || !flow || !event || !event->data || event->length < sizeof(VornAllocBuffer*)) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  VornAllocBuffer* view = *static_cast<VornAllocBuffer* const*>(event->data);
  PVOID area = nullptr;
  if (!view || !view->result || !view->base || prvVORNallocFromBuffer(view, kVorn11dRecordLength, &area) != NDIS_STATUS_SUCCESS ||
      !area) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  *view->result = area;
  SpectrumService* s = mspctrmOf(service);
  auto* out = static_cast<UCHAR*>(area);
  // Cleared first, so a missing beacon or country element leaves zeros in the element's room.
  RtlZeroMemory(out, kVorn11dRecordLength);
  const SpctrmPowerInputs in = prvmSpctrmPowerInputs(s);
  spWrite32(out, mibOrdTblGet(s->ordTable, MIB_CHANNEL_MAX_TX_POWER));
  // Widened through LONG to keep the sign in the 32-bit field.
  spWrite32(out + 4, static_cast<ULONG>(static_cast<LONG>(in.percentage)));
  spWrite32(out + 8, mibOrdTblGet(s->ordTable, MIB_TX_POWER_HW_LIMIT));
  spWrite32(out + 12, in.cellPower.value);
  SpctrmTableLock hold(s->mib, nullptr, s->varLenTable);
  const ParsedBeacon* bss = hold.held() ? prvmSpctrmActiveBeacon(s->varLenTable) : nullptr;
  if (!bss) {
    BREADCRUMB();
    // The four power fields are already written, so the view succeeds without an active beacon.
    return NDIS_STATUS_SUCCESS;
  }
  McnctIe country{};
  if (mcnctFirstIe(bss, IeKindTable[kIeIdCountry], 0, &country)) {
    // The element's own 2 + L bytes; the rest of its room stays zero.
    const UCHAR* element = country.body - kIeHeaderLength;
    std::memcpy(out + kVorn11dElement, element, kIeHeaderLength + country.length);
  }
  return NDIS_STATUS_SUCCESS;
}
