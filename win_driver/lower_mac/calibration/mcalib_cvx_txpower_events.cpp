// Calvex transmit power and the rest of the lower MAC: RXON and channel events, the table
// commands, wake-on-WLAN, the diagnostic OIDs with their report and the power query.
#include "platform/kernel/kernel.h"
#include "win_driver/framework/trace.h"
#include "win_driver/lower_mac/calibration/mcalib_cvx_internal.h"
#include "win_driver/lower_mac/core/mmac.h"
#include "win_driver/lower_mac/core/mmac_ordinals.h"

namespace {

constexpr ULONG kRxonFilterAssociated = 1u << 5;
// Up to byte 8 is read from a channel power record: the channel in byte 0, the band as a 32-bit
// word from byte 4 and a signed power in byte 8.
constexpr ULONG kChannelChangeLength = 9;
// Two bytes of band word and one byte of channel number.
constexpr ULONG kChannelSwitchLength = 3;

// Builds the value byte by byte, least significant first, so p needs no alignment. Each byte is
// widened to ULONG before its shift, which keeps a set top bit of p[3] out of a signed int.
ULONG Read32(const UCHAR* p) {
  return static_cast<ULONG>(p[0]) | (static_cast<ULONG>(p[1]) << 8) | (static_cast<ULONG>(p[2]) << 16) |
         (static_cast<ULONG>(p[3]) << 24);
}

// System time in 100-nanosecond units, as stored in lastUpdate.
ULONG64 Now() {
  LARGE_INTEGER t;
  KeQuerySystemTime(&t);
  return static_cast<ULONG64>(t.QuadPart);
}

// The fields of an RXON record that transmit power reads; false for a short record.
struct RxonView {
  UCHAR deviceType;
  ULONG flags;
  ULONG filterFlags;
  LONG channel;
  // The flag bit and the band number run opposite ways: bit 0 set gives band 0, bit 0 clear gives
  // band 1.
  LONG band() const { return 1 - static_cast<LONG>(flags & 1); }
  // Either of bits 25 and 26 is enough.
  LONG isHt40() const { return (flags & (3u << 25)) ? 1 : 0; }
  // Bit 22 counts only together with a 40 MHz flag; on a 20 MHz channel the result is 0 whatever
  // the bit says.
  LONG ctrlHigh() const { return isHt40() && (flags & (1u << 22)) ? 1 : 0; }
  bool secondContext() const { return deviceType == 7 || deviceType == 8; }
};
// The length is checked once against kCvxRxonMinLength, which must therefore cover the offsets
// read below. On failure v is left as the caller set it.
bool ReadRxon(const PVOID rxon, ULONG length, RxonView* v) {
  if (!rxon || length < kCvxRxonMinLength) return false;
  const auto* p = static_cast<const UCHAR*>(rxon);
  v->deviceType = p[kCvxRxonDeviceType];
  v->flags = Read32(p + kCvxRxonFlags);
  v->filterFlags = Read32(p + kCvxRxonFilterFlags);
  // The channel takes two bytes, so a parsed value lies between 0 and 65535 and cannot equal the
  // -1 that txCvxPowerCalibRxOnSent stores for "no channel".
  v->channel = p[kCvxRxonChannel] | (p[kCvxRxonChannel + 1] << 8);
  return true;
}

// Publishes the two limits of one channel. The EEPROM byte is signed: it is widened through CHAR
// and LONG first, so 0xFE is stored as 0xFFFFFFFE (-2) and not as 254. Callers need an eeprom
// pointer with at least two readable bytes.
void SetPowerOrdinals(CalibService* s, const UCHAR* info, const UCHAR* eeprom) {
  mibOrdTblSet(s->ordTable, MIB_CHANNEL_MAX_TX_POWER, static_cast<ULONG>(cvxChannelMaxPower(info)));
  mibOrdTblSet(s->ordTable, MIB_TX_POWER_HW_LIMIT, static_cast<ULONG>(static_cast<LONG>(static_cast<CHAR>(eeprom[1]))));
}

// The diagnostic report's fields of one channel's tables.
void FillReportEntries(const CvxTxPowerData* d, UCHAR* info, TxPowerCalibReport* r) {
  // Expects a zeroed report, since chains outside firstChain to lastChain are not written. The
  // target power has one field for each rate entry, so the value of the last chain stays in it.
  for (ULONG j = 0; j < kCvxRateEntries; j++) {
    r->entries[j].backoff = cvxEepromBackoff(j);
    for (ULONG c = d->firstChain; c <= d->lastChain; c++) {
      const ChannelTxPowerEntry* e = cvxEntry(info, c, j);
      r->entries[j].targetPower = e->targetPower;
      r->entries[j].chains[c].baseIndex = e->baseIndex;
      r->entries[j].chains[c].radioGain = e->radioGain;
      r->entries[j].chains[c].dspGain = e->dspGain;
      r->entries[j].chains[c].powerIndex = e->powerIndex;
    }
  }
}

}  // namespace

// Copies the gains of the chains in use and leaves the others alone. Callers start from a zeroed
// payload, so an unused chain is sent with zero gains. The table that info points to must stay
// locked during the copy.
void cvxFillPayloadGains(const CvxTxPowerData* d, UCHAR* info, CvxPowerTablePayload* p) {
  for (ULONG c = d->firstChain; c <= d->lastChain; c++) {
    for (ULONG j = 0; j < kCvxRateEntries; j++) {
      const ChannelTxPowerEntry* e = cvxEntry(info, c, j);
      p->entries[j].radioGain[c] = e->radioGain;
      p->entries[j].dspGain[c] = e->dspGain;
    }
  }
}

// Sends one payload under the command or commands that type selects: 0 and 1 take one command
// each, 2 sends the same table under both. Another type sends nothing and still succeeds. The
// band, channel and gains must already be filled in.
NDIS_STATUS cvxSendPwrTableCmd(FlowContext* flow, CalibSlot* slot, ULONG type, CvxPowerTablePayload* payload) {
  if (!slot || !payload) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  // These two fields are the same for each table, so they are set here and callers need not know
  // them.
  payload->one = 1;
  payload->fixed23 = 23;
  UCHAR ids[2] = {};
  ULONG count = 0;
  switch (type) {
    case 0: ids[count++] = HOST_CMD_TX_POWER_TABLE; break;
    case 1: ids[count++] = HOST_CMD_PWR_TABLE; break;
    case 2:
      ids[count++] = HOST_CMD_TX_POWER_TABLE;
      ids[count++] = HOST_CMD_PWR_TABLE;
      break;
    default: return NDIS_STATUS_SUCCESS;
  }
  NDIS_STATUS status = NDIS_STATUS_SUCCESS;
  // A failure of the first command does not hold back the second. Success is zero, so the combined
  // status equals NDIS_STATUS_SUCCESS only if each send returned it; with two different failures
  // the bits are mixed, so compare the result with success only.
  for (ULONG n = 0; n < count; n++)
    status |= cvxSendOrDefer(slot, flow, ids[n], payload, sizeof(CvxPowerTablePayload));
  return status;
}

// Builds the gain table of the current channel from the stored indices and sends it. The argument
// second has two uses: it picks the context whose channel is looked up, and it is the command type
// handed to cvxSendPwrTableCmd, where 0 and 1 select different commands. In diagnostic mode a
// report is stored before the command goes out.
NDIS_STATUS buildAndSendPwrTableCmd(CalibSlot* slot, FlowContext* flow, ULONG second) {
  CvxTxPowerData* d = cvxData(slot);
  if (!d || !slot->service) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  CalibService* s = slot->service;
  CvxPowerTablePayload payload = {};
  TxPowerCalibReport* report = nullptr;
  const bool diagnostic = (d->flags & CVX_TXP_SV_MODE) != 0;
  if (diagnostic) {
    // Allocated before the lock is taken and before state changes, so running out of memory leaves
    // the calibration data as it was. From here on each exit has to free the report.
    report = static_cast<TxPowerCalibReport*>(OsAllocateZeroedMemory(sizeof(TxPowerCalibReport)));
    if (!report) {
      BREADCRUMB();
      return STATUS_UNSUCCESSFUL;
    }
  }
  {
    CvxTableLock lock(s, true);
    LONG band, channel, isHt40, ctrlHigh;
    // The band and channel in d are refreshed only if the lookup succeeds; otherwise the table is
    // built for the channel recorded last.
    if (lock.held() && getCvxCurrentBandChannel(slot, &band, &channel, &isHt40, &ctrlHigh, second) == NDIS_STATUS_SUCCESS) {
      d->band = band;
      d->channel = channel;
      d->isHt40 = isHt40;
      d->ctrlHigh = ctrlHigh;
    }
    UCHAR* info = lock.held() ? cvxGetChannelCurrentInfo(s, d->band, d->channel, d->isHt40, d->ctrlHigh, nullptr) : nullptr;
    if (!info) {
      BREADCRUMB();
      lock.Release();
      if (report) OsFreeMemory(report);
      return STATUS_UNSUCCESSFUL;
    }
    // The command numbers the bands the other way round from d: band 0 is sent as 1 and band 1 as
    // 0. The other places that fill a payload do the same.
    payload.band = d->band == 0 ? 1 : 0;
    payload.channel = static_cast<UCHAR>(d->channel);
    cvxFillPayloadGains(d, info, &payload);
    if (report) {
      FillReportEntries(d, info, report);
      const CvxChannelCorrectionEntry* corr = getCvxTxCorrectionEntry(d, d->band, d->channel);
      // A channel without a correction entry, or with a group number out of range, falls back to
      // group 0, which keeps the index below inside the calibration array.
      const ULONG group = corr && corr->group < kCvxGroups ? corr->group : 0;
      for (ULONG c = d->firstChain; c <= d->lastChain; c++) {
        // The calibration arrays are laid out chain by chain with kCvxGroups entries for each, so
        // chain 2 and group 3 give 2 * kCvxGroups + 3. The report has a single maximum, and the
        // last chain's value remains.
        const ULONG k = c * kCvxGroups + group;
        report->eepromMaxPower = cvxNewLayout(d) ? d->groupCalib[k].maxPower : d->groupCalibOrig[k].maxPower;
      }
      report->channelMaxPower = cvxChannelMaxPower(info);
    }
  }
  if (report) {
    report->mode = (d->flags & CVX_TXP_SV_MODE2) ? 2 : 1;
    report->channel = d->channel;
    report->band = d->band;
    report->tablesTemperature = d->tablesTemperature;
    // The lock of the block above has been left by now, so it is taken again for the table of
    // ordinals. If the report cannot be stored, the power command is not sent either.
    CvxTableLock lock(s, true);
    if (!lock.held() || !s->varLenTable) {
      BREADCRUMB();
      OsFreeMemory(report);
      return kCalibRunFailed;
    }
    mibOrdVarLenTblSet(s->varLenTable, MIB_VL_TX_POWER_CALIB_REPORT, sizeof(*report), report);
    lock.Release();
    OsFreeMemory(report);
  }
  // Must be set for the closed loop to run: mcalibCvxTxCheckResponse ignores transmit results
  // without it. It is set ahead of the send so that a result following the command finds it.
  d->flags |= CVX_TXP_MEAS_PENDING;
  return cvxSendPwrTableCmd(flow, slot, second, &payload);
}

// Sends the table for the current channel without touching the closed loop: neither the channel in
// d nor CVX_TXP_MEAS_PENDING is changed. The RXON record is needed only for its context and its
// associated flag; the channel itself comes from getCvxCurrentBandChannel.
NDIS_STATUS mcalibCvxTxPowerSetUcodeTable(CalibService* s, PVOID rxon, ULONG rxonLength, FlowContext* flow) {
  CalibSlot* slot = prvMcalibTxSlot(s);
  CvxTxPowerData* d = cvxData(slot);
  if (!d) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  // Set before the checks that follow, so calibration counts as active even if no table is sent by
  // this call. The RXON, channel and wake-on-WLAN handlers do no work without this flag.
  d->flags |= CVX_TXP_ACTIVE;
  // With a fixed power no table is sent from here; the gains are then set by
  // onChannelCvxPowerChange.
  if (d->flags & CVX_TXP_FIXED_MAX) return NDIS_STATUS_SUCCESS;
  RxonView sent = {};
  if (!ReadRxon(rxon, rxonLength, &sent)) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  const ULONG second = sent.secondContext() ? 1 : 0;
  LONG band = 0, channel = 0, isHt40 = 0, ctrlHigh = 0;
  {
    CvxTableLock lock(s, true);
    if (lock.held() && getCvxCurrentBandChannel(slot, &band, &channel, &isHt40, &ctrlHigh, second) != NDIS_STATUS_SUCCESS)
      band = channel = isHt40 = ctrlHigh = 0;
  }
  // An associated RXON that comes before the service has marked its reset as done is accepted
  // without a table.
  if ((sent.filterFlags & kRxonFilterAssociated) && !(s->flags & CALIB_FLAG_RESET_DONE)) return NDIS_STATUS_SUCCESS;
  CvxPowerTablePayload payload = {};
  {
    CvxTableLock lock(s, false);
    UCHAR* info = lock.held() ? cvxGetChannelCurrentInfo(s, band, channel, isHt40, ctrlHigh, nullptr) : nullptr;
    if (!info) {
      BREADCRUMB();
      return STATUS_UNSUCCESSFUL;
    }
    cvxFillPayloadGains(d, info, &payload);
    mibOrdTblSet(s->ordTable, MIB_CHANNEL_MAX_TX_POWER, static_cast<ULONG>(cvxChannelMaxPower(info)));
  }
  payload.band = band == 0 ? 1 : 0;
  payload.channel = static_cast<UCHAR>(channel);
  return cvxSendPwrTableCmd(flow, slot, second, &payload);
}

// Follows the radio to the channel of an RXON that was sent: it resets the loop, recalculates the
// channel's calibration and sends a new table. An RXON for the band and channel already in d ends
// early, so the loop keeps its progress. ReadRxon decides whether the record is long enough.
NDIS_STATUS txCvxPowerCalibRxOnSent(CalibSlot* slot, PVOID rxon, ULONG rxonLength, FlowContext* flow) {
  CvxTxPowerData* d = cvxData(slot);
  if (!d || !slot->service) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  if (!(d->flags & CVX_TXP_ACTIVE)) {
    BREADCRUMB();
    return NDIS_STATUS_SUCCESS;
  }
  const ULONG state = slot->service->processState;
  if (state == CALIB_STATE_RESET || state == CALIB_STATE_RADIO_OFF || state == CALIB_STATE_SUSPENDED) {
    // No parsed RXON has channel -1, so the first one handled after the radio comes back is
    // treated as a channel change even if the channel is the old one. Calibration also has to be
    // made active again before that.
    d->channel = -1;
    d->flags &= ~CVX_TXP_ACTIVE;
    return NDIS_STATUS_SUCCESS;
  }
  // Done ahead of the channel comparison, so the channel tables are updated even for an RXON that
  // stays on the same channel. A failure is only traced and the RXON is still handled.
  if (cvxNewLayout(d) && d->eepromCalValid && cvxCvxTxPowerCalibUpdateChannels(slot) != NDIS_STATUS_SUCCESS)
    BREADCRUMB();
  RxonView v = {};
  if (!ReadRxon(rxon, rxonLength, &v)) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  if (v.channel == d->channel && v.band() == d->band) return NDIS_STATUS_SUCCESS;
  // A measurement still awaited belongs to the old channel; its reading must not be held against
  // the targets of the new one.
  d->flags &= ~CVX_TXP_MEAS_PENDING;
  // An associated RXON to a channel not set up here (a switch the microcode made) is left
  // alone; it is no failure of the RXON, whose flow this status joins.
  if ((v.filterFlags & kRxonFilterAssociated) && !(d->flags & CVX_TXP_SV_MODE)) {
    BREADCRUMB();
    return NDIS_STATUS_SUCCESS;
  }
  // The two EEPROM layouts keep their calibration in different forms. The older one works from the
  // band and channel alone, so the width is not passed on.
  if (cvxNewLayout(d))
    cvxCvxTxCalibChangeChannel(slot, v.band(), v.channel, v.isHt40(), v.ctrlHigh());
  else
    origCvxTxCalibChangeChannel(slot, v.band(), v.channel);
  resetCvxTxPowCalibData(d);
  d->lastUpdate = Now();
  if (d->flags & CVX_TXP_FIXED_MAX) return NDIS_STATUS_SUCCESS;
  ULONG second = 0;
  if (v.secondContext()) {
    // Remembered for later: when it is 1, the correction loop and onChannelCvxPowerChange send
    // their tables under both commands instead of one.
    d->alsoSecondContext = (v.filterFlags & kRxonFilterAssociated) ? 1 : 0;
    second = 1;
  }
  // The status is dropped on purpose of the flow: a table that could not be built does not turn
  // the RXON into a failure.
  buildAndSendPwrTableCmd(slot, flow, second);
  return NDIS_STATUS_SUCCESS;
}

// Prepares the detector polynomial for a channel in the older layout. The band and channel are
// recorded even while calibration is inactive, but coefficients and ordinals are left alone then.
void origCvxTxCalibChangeChannel(CalibSlot* slot, LONG band, LONG channel) {
  CvxTxPowerData* d = cvxData(slot);
  if (!d) return;
  d->band = band;
  d->channel = channel;
  if (!(d->flags & CVX_TXP_ACTIVE)) return;
  const CvxChannelCorrectionEntry* e = getCvxTxCorrectionEntry(d, band, channel);
  const ULONG g = e && e->group < kCvxGroups ? e->group : 0;
  // Distance of the channel from the frequency at which its group was calibrated. With a channel
  // at 2437 and a group at 2427 the delta is 10, and each coefficient becomes c + 10 * dc.
  const SHORT delta = static_cast<SHORT>((e ? e->frequency : 0) - d->groupFreq[g]);
  for (ULONG c = d->firstChain; c <= d->lastChain; c++) {
    CvxGroupCalibOrig* group = &d->groupCalibOrig[c * kCvxGroups + g];
    // Kept so that cvxUpdateVpCoefficientsForTemperature can find the calibration temperature of
    // the group later without another search.
    d->currentGroupCalib[c] = group;
    for (ULONG k = 0; k < 5; k++)
      // 32-bit arithmetic that wraps, as the coefficients are defined.
      d->vpCoef[c][k] = static_cast<LONG>(static_cast<ULONG>(group->c[k]) +
                                          static_cast<ULONG>(group->dc[k]) * static_cast<ULONG>(static_cast<LONG>(delta)));
  }
  // The coefficients have just been rebuilt without a temperature term, so the temperature noted
  // for the old channel no longer describes them.
  d->vpTemperature = kCvxNoTemperature;
  CvxTableLock lock(slot->service, false);
  UCHAR* eeprom = nullptr;
  UCHAR* info = lock.held() ? cvxGetChannelCurrentInfo(slot->service, band, channel, 0, 0, &eeprom) : nullptr;
  if (!info) {
    BREADCRUMB();
    return;
  }
  SetPowerOrdinals(slot->service, info, eeprom);
}

// Counterpart for the new layout: measured samples are interpolated for the channel instead of
// calculating polynomial coefficients, and the channel width takes part in the table lookup.
void cvxCvxTxCalibChangeChannel(CalibSlot* slot, LONG band, LONG channel, LONG isHt40, LONG ctrlHigh) {
  CvxTxPowerData* d = cvxData(slot);
  if (!d) return;
  d->band = band;
  d->channel = channel;
  d->isHt40 = isHt40;
  d->ctrlHigh = ctrlHigh;
  if (!(d->flags & CVX_TXP_ACTIVE)) return;
  // This runs before the table lookup, so the interpolation is done even if the channel has no
  // table and the ordinals stay unchanged.
  prvCvxTxCalibCalcInterpulatedMeas(slot, band, channel);
  CvxTableLock lock(slot->service, false);
  UCHAR* eeprom = nullptr;
  UCHAR* info = lock.held() ? cvxGetChannelCurrentInfo(slot->service, band, channel, isHt40, ctrlHigh, &eeprom) : nullptr;
  if (!info) {
    BREADCRUMB();
    return;
  }
  SetPowerOrdinals(slot->service, info, eeprom);
}

// Updates only the two power ordinals for the channel named in a switch event. The band and
// channel in d stay as they are, so the RXON that follows is still seen as a channel change by
// txCvxPowerCalibRxOnSent.
void cvxOnChannelSwitch(CalibSlot* slot, const UCHAR* payload, ULONG payloadLength, MacEvent*, CalibService*) {
  CvxTxPowerData* d = cvxData(slot);
  if (!d || !payload || payloadLength < kChannelSwitchLength) {
    BREADCRUMB();
    return;
  }
  const USHORT bandWord = static_cast<USHORT>(payload[0] | (payload[1] << 8));
  // The event uses the command's band numbering: a zero word means band 1, another value means
  // band 0.
  const LONG band = bandWord == 0 ? 1 : 0;
  const LONG channel = payload[2];
  UCHAR eepromCopy[4] = {};
  UCHAR infoHead[4] = {};
  {
    CvxTableLock lock(slot->service, false);
    UCHAR* eeprom = nullptr;
    UCHAR* info =
        lock.held() ? cvxGetChannelCurrentInfo(slot->service, band, channel, d->isHt40, d->ctrlHigh, &eeprom) : nullptr;
    if (!info) {
      BREADCRUMB();
      return;
    }
    // Copies the few bytes needed so that the ordinals can be set after the lock is gone. This
    // relies on cvxChannelMaxPower reading within the first four bytes of info; enlarge infoHead
    // if that changes.
    RtlCopyMemory(infoHead, info, sizeof(infoHead));
    RtlCopyMemory(eepromCopy, eeprom, sizeof(eepromCopy));
  }
  SetPowerOrdinals(slot->service, infoHead, eepromCopy);
}

// Recalculates the target power of each rate entry of one channel and shifts the stored indices to
// match. The tables change for whichever channel is named, but a command is sent only if it is the
// current one and at least one entry changed.
NDIS_STATUS onChannelCvxPowerChange(CalibSlot* slot, FlowContext* flow, PVOID data, ULONG length) {
  CvxTxPowerData* d = cvxData(slot);
  if (!d || !slot->service) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  if (!(d->flags & CVX_TXP_ACTIVE)) return NDIS_STATUS_SUCCESS;
  if (!data || length < kChannelChangeLength) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  CalibService* s = slot->service;
  const auto* p = static_cast<const UCHAR*>(data);
  const LONG channel = p[0];
  const LONG band = static_cast<LONG>(Read32(p + 4));
  // Signed, and used only with a fixed power, where it becomes the target of each rate entry.
  const LONG power = static_cast<CHAR>(p[8]);
  // The band comes from the caller as a full 32-bit word and goes into the table lookups below, so
  // other values are refused here.
  if (band != 0 && band != 1) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  const bool diagnostic = (d->flags & CVX_TXP_SV_MODE) != 0;
  TxPowerCalibReport* report = nullptr;
  if (diagnostic) {
    // The report starts out zeroed and only the entries that change are filled in, so a zero entry
    // here means that the entry was not touched by this call.
    report = static_cast<TxPowerCalibReport*>(OsAllocateZeroedMemory(sizeof(TxPowerCalibReport)));
    if (!report) {
      BREADCRUMB();
      return STATUS_UNSUCCESSFUL;
    }
  }
  CvxPowerTablePayload payload = {};
  bool changed = false, current = false;
  {
    CvxTableLock lock(s, true);
    // The 40 MHz setting is known for the current channel number only; another channel is looked
    // up as 20 MHz.
    const LONG isHt40 = channel == d->channel ? d->isHt40 : 0;
    UCHAR* eeprom = nullptr;
    UCHAR* info = lock.held() ? cvxGetChannelCurrentInfo(s, band, channel, isHt40, d->ctrlHigh, &eeprom) : nullptr;
    if (!info) {
      BREADCRUMB();
      lock.Release();
      if (report) OsFreeMemory(report);
      return STATUS_UNSUCCESSFUL;
    }
    // Channel numbers can occur in both bands, so the number alone does not make it the current
    // channel.
    current = channel == d->channel && band == d->band;
    if (current) SetPowerOrdinals(s, info, eeprom);
    UCHAR limits[kCvxLimitAreaLength] = {};
    bool limitsPresent = false;
    if (!cvxReadLimitArea(slot, limits, &limitsPresent)) {
      BREADCRUMB();
      lock.Release();
      if (report) OsFreeMemory(report);
      return STATUS_UNSUCCESSFUL;
    }
    const CvxChannelCorrectionEntry* corr = getCvxTxCorrectionEntry(d, band, channel);
    const ULONG group = corr && corr->group < kCvxGroups ? corr->group : 0;
    const LONG maxPower = cvxChannelMaxPower(info);
    for (ULONG c = d->firstChain; c <= d->lastChain; c++) {
      for (ULONG j = 0; j < kCvxRateEntries; j++) {
        LONG target;
        if (d->flags & CVX_TXP_FIXED_MAX) {
          target = power;
        } else {
          // Powers are calculated in half-dB steps from here on, hence the doubling: a maximum of
          // 15 dBm with a backoff of 6 gives 30 - 6 = 24, which is 12 dBm.
          const LONG base = 2 * maxPower - cvxGetRatePowerBackoff(j);
          LONG limit = base;
          // The limit area has two bytes for each channel and the second is the one used: channel
          // 1 reads limits[1], channel 6 reads limits[11] and channel 13 reads limits[25].
          // Elsewhere the limit equals the base and has no effect.
          if (band == 0 && j < 24 && limitsPresent && channel >= 1 && channel <= 13)
            limit = 2 * static_cast<LONG>(limits[2 * channel - 1]);
          target = base;
          // The target is the lowest of the base, the chain's rate maximum and the limit, but not
          // below zero. With a base of 24, a rate maximum of 30 and a limit byte of 11, the target
          // is 2 * 11 = 22.
          const LONG rateMax = cvxRateMax(d, c, group, j);
          if (rateMax < target) target = rateMax;
          if (limit < target) target = limit;
          if (target < 0) target = 0;
        }
        ChannelTxPowerEntry* e = cvxEntry(info, c, j);
        // With a fixed power the gains are looked up again even if the target is unchanged, and
        // the entry counts as changed, so a table is sent for the current channel.
        if (target != e->targetPower || (d->flags & CVX_TXP_FIXED_MAX)) {
          // A higher index means less power. Lowering the target from 28 to 24 gives a delta of 4
          // and raises the index by 4, so the sum of index and target stays the same. The
          // correction already learned by the loop is kept that way, and
          // mcalibCvxTxPowerWowConfigStatus builds on the same sum.
          const LONG delta = e->targetPower - target;
          e->powerIndex = static_cast<CHAR>(e->powerIndex + delta);
          e->baseIndex = static_cast<UCHAR>(e->baseIndex + delta);
          cvxGetGainsForPowerIndex(d, e->powerIndex, band, &e->radioGain, &e->dspGain);
          e->targetPower = static_cast<CHAR>(target);
          changed = true;
          if (report) {
            report->entries[j].targetPower = e->targetPower;
            report->entries[j].chains[c].baseIndex = e->baseIndex;
            report->entries[j].chains[c].radioGain = e->radioGain;
            report->entries[j].chains[c].dspGain = e->dspGain;
            report->entries[j].chains[c].powerIndex = e->powerIndex;
          }
        }
      }
    }
    // Copied while the table is locked, since the command itself is sent after the lock has been
    // left.
    if (current) cvxFillPayloadGains(d, info, &payload);
    if (report) {
      const NDIS_STATUS stored =
          s->varLenTable ? mibOrdVarLenTblSet(s->varLenTable, MIB_VL_TX_POWER_CALIB_REPORT, sizeof(*report), report)
                         : STATUS_UNSUCCESSFUL;
      if (stored != NDIS_STATUS_SUCCESS) {
        BREADCRUMB();
        lock.Release();
        OsFreeMemory(report);
        return STATUS_UNSUCCESSFUL;
      }
    }
  }
  if (report) OsFreeMemory(report);
  // The loop starts over because the targets have moved. For another channel the changed indices
  // simply stay in the stored table.
  if (current && changed) {
    resetCvxTxPowCalibData(d);
    d->lastUpdate = Now();
    payload.band = band == 0 ? 1 : 0;
    payload.channel = static_cast<UCHAR>(channel);
    d->flags |= CVX_TXP_MEAS_PENDING;
    cvxSendPwrTableCmd(flow, slot, d->alsoSecondContext == 1 ? 2 : 0, &payload);
  }
  return NDIS_STATUS_SUCCESS;
}

// Picks the first of the eight levels 4, 8 up to 32 that lies within 2 of the maximum. On a tie
// the lower level wins: 14 is 2 away from both 12 and 16 and returns 2, while 15 returns 3. From
// 35 upwards no level is close enough and the result is 8.
USHORT cvxWowLevelIndex(LONG maxDbm) {
  // No caller gives an upper bound: only a maximum below 4 dBm takes level 0.
  if (maxDbm < 4) return 0;
  for (USHORT k = 0; k < 8; k++) {
    const LONG level = 4 * (k + 1);
    if (level - maxDbm <= 2 && maxDbm - level <= 2) return k;
  }
  return 8;
}

// Builds a table of gains for eight power levels and sends it for wake-on-WLAN. The gains are
// derived from the indices the loop has reached, so the table reflects the corrections made so
// far. It does nothing while calibration is inactive.
NDIS_STATUS mcalibCvxTxPowerWowConfigStatus(CalibService* s, FlowContext* flow, CalibSlot* slot) {
  CvxTxPowerData* d = cvxData(slot);
  if (!s || !flow || !d) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  if (!(d->flags & CVX_TXP_ACTIVE)) return NDIS_STATUS_SUCCESS;
  // The memory is obtained from the flow, and no path here releases it, not even a failing one.
  auto* payload = static_cast<WowTxPowerPayload*>(cfAllocate(flow, sizeof(WowTxPowerPayload)));
  if (!payload) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  RtlZeroMemory(payload, sizeof(*payload));
  {
    CvxTableLock lock(s, true);
    LONG band, channel, isHt40, ctrlHigh;
    UCHAR* info = nullptr;
    if (lock.held() && getCvxCurrentBandChannel(slot, &band, &channel, &isHt40, &ctrlHigh, 0) == NDIS_STATUS_SUCCESS)
      info = cvxGetChannelCurrentInfo(s, band, channel, isHt40, ctrlHigh, nullptr);
    if (!info) {
      BREADCRUMB();
      return STATUS_UNSUCCESSFUL;
    }
    const LONG maxDbm = cvxChannelMaxPower(info);
    const LONG P = 2 * maxDbm;
    payload->channelMaxPower = static_cast<SHORT>(P);
    payload->powerConstraint = static_cast<USHORT>(prvMcalibOrdinal(s, MIB_POWER_CONSTRAINT) & 0xFF);
    payload->levelIndex = cvxWowLevelIndex(maxDbm);
    payload->calTemperature = d->groupCalibOrig[0].calTemperature;
    for (ULONG k = 0; k < 8; k++) {
      const LONG level = 4 * static_cast<LONG>(k + 1);
      payload->levels[k] = static_cast<UCHAR>(level);
      for (ULONG e = 0; e < 12; e++) {
        const ChannelTxPowerEntry* entry = cvxEntry(info, 0, e);
        // Index and target add up to a constant for an entry, so subtracting the wanted power
        // gives the index that produces it. With index 20, target 28 and P 30, level 12 gives 36;
        // level 32 is capped to 30 and gives 18. Only chain 0 and the first twelve rate entries
        // are used.
        const LONG index = entry->powerIndex + entry->targetPower - (P < level ? P : level);
        cvxGetGainsForPowerIndex(d, index, band, &payload->gains[k][e][0], &payload->gains[k][e][1]);
      }
    }
  }
  if (cvxSendOrDefer(slot, flow, HOST_CMD_WOWLAN_TX_POWER, payload, sizeof(WowTxPowerPayload)) != NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  return NDIS_STATUS_SUCCESS;
}

// Gives the work above the signature of an event handler; the status is not passed on.
void mcalibCvxTxPowerWowConfig(CalibService* s, FlowContext* flow, MacEvent*, CalibSlot* slot) {
  mcalibCvxTxPowerWowConfigStatus(s, flow, slot);
}

// Reads or sets the diagnostic mode. A set takes two words, enable and mode, replaces the flags as
// a whole and then applies them to the channels. It has to come before
// mcalibCvxTxActivateSvOidTxPwrCalib, which refuses to work without CVX_TXP_SV_MODE.
NDIS_STATUS mcalibCvxTxHandleSvOidTxPwrCalibControl(CalibSlot* slot, MacEvent* event, FlowContext* flow) {
  CvxTxPowerData* d = cvxData(slot);
  auto* r = event ? static_cast<OidEventRequest*>(event->data) : nullptr;
  if (!d || !r || event->length < sizeof(OidEventRequest) || !r->bytesWritten || !r->bytesNeeded) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  *r->bytesWritten = 0;
  *r->bytesNeeded = 0;
  // The length has to match exactly, for a query as well as for a set; a longer buffer is refused
  // too, with the needed size reported.
  if (r->bufferLength != 8 || !r->buffer) {
    *r->bytesNeeded = 8;
    return NDIS_STATUS_INVALID_LENGTH;
  }
  auto* words = static_cast<UCHAR*>(r->buffer);
  if (r->kind == kOidKindPrivateQuery || r->kind == kOidKindPublicQuery) {
    *r->bytesWritten = 8;
    const ULONG fixed = (d->flags & CVX_TXP_FIXED_MAX) ? 1 : 0;
    RtlCopyMemory(words, &fixed, 4);
    return NDIS_STATUS_SUCCESS;
  }
  if (r->kind != kOidKindPrivateSet && r->kind != kOidKindPublicSet) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  const ULONG enable = Read32(words), mode = Read32(words + 4);
  // Starting from zero makes enable = 0 switch off calibration altogether, not just the diagnostic
  // mode. It also drops a measurement that is still awaited.
  ULONG flags = 0;
  if (enable) {
    flags = CVX_TXP_ACTIVE | CVX_TXP_SV_MODE;
    UCHAR version = 0;
    // Calibration data before version 4 is used without the temperature correction of the detector
    // coefficients. If the version cannot be read, the correction stays on.
    if (prvMmacCalibCvxGetEepromCalibVersion(slot, &version) == NDIS_STATUS_SUCCESS && version < 4)
      flags |= CVX_TXP_NO_TEMPERATURE;
    // Mode 1 fixes the power, mode 2 selects the second diagnostic mode, and another value gives
    // the plain diagnostic mode.
    if (mode == 1) flags |= CVX_TXP_FIXED_MAX;
    else if (mode == 2) flags |= CVX_TXP_SV_MODE2;
  }
  d->flags = flags;
  return mcalibCvxTxSetChannels(slot, flow, event);
}

// Triggers one table command, together with its report, in diagnostic mode. Only a set of exactly
// four bytes holding the value 1 is accepted.
NDIS_STATUS mcalibCvxTxActivateSvOidTxPwrCalib(CalibSlot* slot, MacEvent* event, FlowContext* flow) {
  CvxTxPowerData* d = cvxData(slot);
  auto* r = event ? static_cast<OidEventRequest*>(event->data) : nullptr;
  if (!d || !r || event->length < sizeof(OidEventRequest) || !r->bytesWritten || !r->bytesNeeded) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  *r->bytesWritten = 0;
  *r->bytesNeeded = 0;
  if (r->bufferLength != 4 || !r->buffer) {
    *r->bytesNeeded = 4;
    return NDIS_STATUS_INVALID_LENGTH;
  }
  if (r->kind != kOidKindPrivateSet && r->kind != kOidKindPublicSet) {
    BREADCRUMB();
    return NDIS_STATUS_NOT_SUPPORTED;
  }
  if (!(d->flags & CVX_TXP_SV_MODE)) {
    BREADCRUMB();
    return NDIS_STATUS_ADAPTER_NOT_READY;
  }
  if (Read32(static_cast<UCHAR*>(r->buffer)) != 1) {
    BREADCRUMB();
    return NDIS_STATUS_INVALID_DATA;
  }
  // The request succeeds once it has been accepted, whatever the status of the table command.
  buildAndSendPwrTableCmd(slot, flow, 0);
  return NDIS_STATUS_SUCCESS;
}

// Answers a power query in place. Input is the band at 0, channel at 4, requested power at 6, rate
// entry at 8, clamp switch at 20 and width at 24; output is the granted power at 7, gains at 12
// and 13 and the usable word at 16. No length is passed, so the caller must supply at least 28
// bytes.
NDIS_STATUS mcalibCvxTxGetPower(CalibSlot* slot, UCHAR* q) {
  CvxTxPowerData* d = cvxData(slot);
  if (!d || !q || !slot->service) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  const LONG band = static_cast<LONG>(Read32(q));
  const LONG channel = q[4] | (q[5] << 8);
  const ULONG rateEntry = Read32(q + 8);
  const ULONG isHt40 = Read32(q + 24) ? 1 : 0;
  LONG maxPower = 0;
  {
    CvxTableLock lock(slot->service, false);
    // The band is taken raw from the query, so its range is checked before it reaches the table
    // lookup.
    UCHAR* info = lock.held() && band >= 0 && band <= 1
                      ? cvxGetChannelCurrentInfo(slot->service, band, channel, isHt40, 0, nullptr)
                      : nullptr;
    if (!info) {
      BREADCRUMB();
      return STATUS_UNSUCCESSFUL;
    }
    // Only the rate entries carry gains; a query for another has none to give.
    if (rateEntry >= kCvxRateEntries) {
      BREADCRUMB();
      return NDIS_STATUS_INVALID_DATA;
    }
    const UCHAR flags = info[kChannelInfoFlags];
    // A channel is usable only with both flags set; one alone gives 0. The word is copied bytewise
    // because q need not be aligned.
    const ULONG usable = (flags & (CHANNEL_FLAG_VALID | CHANNEL_FLAG_ACTIVE)) == (CHANNEL_FLAG_VALID | CHANNEL_FLAG_ACTIVE);
    RtlCopyMemory(q + 16, &usable, 4);
    const ChannelTxPowerEntry* e = cvxEntry(info, 0, rateEntry);
    q[12] = e->radioGain;
    q[13] = e->dspGain;
    maxPower = cvxChannelMaxPower(info);
  }
  // The requested power is cut to the channel maximum and then raised to zero if negative: with a
  // maximum of 15, a request for 20 is granted 15 and a request for -3 is granted 0.
  if (Read32(q + 20) == 1) {
    LONG granted = static_cast<CHAR>(q[6]);
    if (granted > maxPower) granted = maxPower;
    if (granted < 0) granted = 0;
    q[7] = static_cast<UCHAR>(granted);
  }
  return NDIS_STATUS_SUCCESS;
}
