// Brisel transmit power and the rest of the lower MAC: RXON and channel events, power
// changes, wake-on-WLAN, the diagnostic OIDs, the receive gains and the operation table.
#include "platform/kernel/kernel.h"
#include "win_driver/framework/status.h"
#include "win_driver/framework/trace.h"
#include "win_driver/lower_mac/calibration/mcalib_brl_internal.h"
#include "win_driver/lower_mac/core/mmac.h"
#include "win_driver/lower_mac/core/mmac_ordinals.h"

namespace {

constexpr ULONG kRxonFilterAssociated = 1u << 5;
// Covers the last byte onChannelPowerChange reads, the requested power at offset 8.
constexpr ULONG kChannelChangeLength = 9;
constexpr ULONG kChannelSwitchLength = 4;
// One row for each of the power levels 2, 4 and so on up to 16.
constexpr ULONG kWowLevels = 8;

// Assembles the value byte by byte, low byte first, so the source needs no alignment. The casts
// come before the shifts to keep the top byte out of the sign bit of an int.
ULONG Read32(const UCHAR* p) {
  return static_cast<ULONG>(p[0]) | (static_cast<ULONG>(p[1]) << 8) | (static_cast<ULONG>(p[2]) << 16) |
         (static_cast<ULONG>(p[3]) << 24);
}

LONG64 Now() {
  LARGE_INTEGER t;
  KeQuerySystemTime(&t);
  return t.QuadPart;
}

LONG Min(LONG a, LONG b) { return a < b ? a : b; }

// The few RXON fields used here, taken out of the raw bytes. Bit 0 of the flags set means band 0,
// and clear means band 1.
struct RxonView {
  ULONG flags;
  ULONG filterFlags;
  LONG channel;
  LONG band() const { return (flags & 1) ? 0 : 1; }
};
// Checks the length before reading and leaves the view untouched when it returns false.
bool ReadRxon(const void* rxon, ULONG length, RxonView* v) {
  if (!rxon || length < kCvxRxonMinLength) return false;
  const auto* p = static_cast<const UCHAR*>(rxon);
  v->flags = Read32(p + kCvxRxonFlags);
  v->filterFlags = Read32(p + kCvxRxonFilterFlags);
  v->channel = p[kCvxRxonChannel] | (p[kCvxRxonChannel + 1] << 8);
  return true;
}
// A stored RXON of the main context (6 prepared, 7 last sent); the caller holds the
// variable-length table's locker.
bool StoredRxon(CalibService* s, ULONG ordinal, RxonView* v) {
  UCHAR rxon[kCvxRxonMinLength];
  if (!s->varLenTable || mibOrdVarLenTblRead(s->varLenTable, ordinal, sizeof(rxon), rxon) != NDIS_STATUS_SUCCESS)
    return false;
  return ReadRxon(rxon, sizeof(rxon), v);
}

// The same three states stop the work in mcalibTxPowerInvalidate and mcalibTxPowerPeriodical, so a
// change here belongs there too.
bool Resetting(const CalibService* s) {
  return s->processState == CALIB_STATE_RESET || s->processState == CALIB_STATE_RADIO_OFF ||
         s->processState == CALIB_STATE_SUSPENDED;
}

// Follows the same rule as the helper in mcalib_brl_txpower.cpp. The two must agree, because
// entries computed with one group's ceilings are adjusted here with the group this returns.
const BriselCalibGroup* GroupOf(BriselTxPowerData* d, LONG band, LONG channel) {
  const TxCorrectionEntry* e = band == 1 ? getTxCorrectionEntry(d, band, channel) : nullptr;
  return &d->groups[e && e->group < kBrlGroups ? e->group : 0];
}

// Sends a payload without completion in the flow (a copy in its arena).
NDIS_STATUS SendPlain(CalibService* s, FlowContext* flow, UCHAR id, const void* payload, USHORT length) {
  // Without a flow there is no memory for the copy, so nothing is sent and the call fails.
  void* copy = flow ? cfAllocate(flow, length) : nullptr;
  if (!copy) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  RtlCopyMemory(copy, payload, length);
  HostCommand command = {};
  command.commandId = id;
  command.length = length;
  command.payload = copy;
  command.flowContext = flow;
  return mmacAlSendCommandEx(s->head.fp, &command, nullptr, nullptr, nullptr);
}

// Operations of the table: the service hands the slot; a missing argument is refused.
void OpInvalidate(CalibSlot* slot) { mcalibTxPowerInvalidate(slot); }
// The RXON-sent operations' status joins the RXON's flow: a table that is refused or cannot
// be built is no failure of the RXON (nor of the join that sent it), only logged.
NDIS_STATUS OpSetUcodeTable(CalibService* service, PVOID rxon, ULONG length, FlowContext* flow) {
  if (mcalibTxPowerSetUcodeTable(service, rxon, length, flow) != NDIS_STATUS_SUCCESS) BREADCRUMB();
  return NDIS_STATUS_SUCCESS;
}
NDIS_STATUS OpRxOnSent(CalibSlot* slot, PVOID rxon, ULONG length, FlowContext* flow) {
  if (txPowerCalibRxOnSent(slot, rxon, length, flow) != NDIS_STATUS_SUCCESS) BREADCRUMB();
  return NDIS_STATUS_SUCCESS;
}

}  // namespace

// The initialisers are positional, so their order must match the members of TxPowerOps.
const TxPowerOps kBriselTxPowerOps = {
    mcalibTxSetChannels,     OpInvalidate,           OpSetUcodeTable,
    OpRxOnSent,              mcalibTxPowerFree,      onChannelPowerChange,
    onChannelSwitch,         mcalibTxCheckResponse,  mcalibTxHandleSvOidTxPwrCalibControl,
    mcalibTxActivateSvOidTxPwrCalib, mcalibTxPowerCheckTxFrame, mcalibTxPowerWowConfig,
    mcalibTxPowerPeriodical, mTxCalibGetPower,       calcRxGains,
};

// Follows the device to a new channel and starts measuring there. A repeated RXON for the current
// band and channel changes nothing, so a running measurement goes on.
NDIS_STATUS txPowerCalibRxOnSent(CalibSlot* slot, PVOID rxon, ULONG rxonLength, FlowContext*) {
  BriselTxPowerData* d = brlData(slot);
  RxonView v = {};
  if (!d || !slot->service || !ReadRxon(rxon, rxonLength, &v)) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  if (Resetting(slot->service)) {
    d->flags &= ~(BRISEL_TXP_MEASURE_ARMED | BRISEL_TXP_MEAS_PENDING);
    // With the channel forgotten, the first RXON after the reset is handled as a channel change
    // even if it names the same channel.
    d->channel = -1;
    return NDIS_STATUS_SUCCESS;
  }
  if (v.channel == d->channel && v.band() == d->band) return NDIS_STATUS_SUCCESS;
  // A measurement for the old channel is dropped before the association check, so it ends even
  // when the new RXON is refused.
  d->flags &= ~(BRISEL_TXP_MEASURE_ARMED | BRISEL_TXP_MEAS_PENDING);
  if (v.filterFlags & kRxonFilterAssociated) return STATUS_UNSUCCESSFUL;
  txCalibChangeChannel(slot, v.band(), v.channel);
  if (d->flags & BRISEL_TXP_ACTIVE) {
    reInitializeTxPowCalib(d);
    d->flags |= BRISEL_TXP_MEASURE_ARMED;
    // Starts the force interval afresh, so the periodic work doesn't force a recomputation
    // straight after the change.
    d->timeStamp = Now();
  }
  return NDIS_STATUS_SUCCESS;
}

// Builds the table for the RXON's channel under the lock and sends it after the release. A table
// that isn't wanted now returns success without a command.
NDIS_STATUS mcalibTxPowerSetUcodeTable(CalibService* s, PVOID rxon, ULONG rxonLength, FlowContext* flow) {
  CalibSlot* slot = prvMcalibTxSlot(s);
  RxonView v = {};
  if (!brlData(slot) || !ReadRxon(rxon, rxonLength, &v)) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  // An associated RXON is passed over until the reset is done.
  if ((v.filterFlags & kRxonFilterAssociated) && !(s->flags & CALIB_FLAG_RESET_DONE)) return NDIS_STATUS_SUCCESS;
  TxPowerTablePayload payload;
  LONG maxPower = 0;
  {
    // The lock takes true here and in the other places that call StoredRxon, which needs the
    // variable-length table held as well.
    CvxTableLock lock(s, true);
    UCHAR* info = lock.held() ? brlChannelInfo(s, v.band(), v.channel, nullptr) : nullptr;
    if (!info) {
      BREADCRUMB();
      return STATUS_UNSUCCESSFUL;
    }
    brlFillPayload(info, v.band(), v.channel, kBrlRates, &payload);
    maxPower = static_cast<CHAR>(info[kChannelInfoMaxPower]);
    RxonView stored = {};
    // If the RXON last sent names another channel or band, this table would not fit the channel in
    // use, so it is dropped. When no stored RXON can be read, the table is sent.
    if (StoredRxon(s, MIB_VL_RXON_SENT, &stored) &&
        (stored.channel != v.channel || (stored.flags & 1) != (v.flags & 1)))
      return NDIS_STATUS_SUCCESS;
  }
  const NDIS_STATUS status = SendPlain(s, flow, HOST_CMD_TX_POWER_TABLE, &payload, sizeof(payload));
  // The ordinal is updated whether or not the command could be sent.
  mibOrdTblSet(s->ordTable, MIB_CHANNEL_MAX_TX_POWER, static_cast<ULONG>(maxPower));
  return status;
}

void onChannelSwitch(CalibSlot* slot, const UCHAR* payload, ULONG payloadLength, MacEvent*, CalibService*) {
  BriselTxPowerData* d = brlData(slot);
  if (!d || !payload || payloadLength < kChannelSwitchLength) {
    BREADCRUMB();
    return;
  }
  if (!(d->flags & BRISEL_TXP_ACTIVE)) return;
  const USHORT bandCode = static_cast<USHORT>(payload[0] | (payload[1] << 8));
  const LONG channel = payload[2] | (payload[3] << 8);
  // The payload's band code runs opposite to the band number used here: code 0 is band 1, and
  // other codes are band 0.
  txCalibChangeChannel(slot, bandCode == 0 ? 1 : 0, channel);
  d->flags &= ~BRISEL_TXP_MEAS_PENDING;
  d->flags |= BRISEL_TXP_MEASURE_ARMED;
  // The counters restart with the new channel, so corrections gathered on the old one don't carry
  // over.
  reInitializeTxPowCalib(d);
}

// Re-targets the entries of one channel after its power limit has changed. The device gets a table
// if that channel is the current one and an entry really changed; otherwise the new values wait in
// the channel table.
NDIS_STATUS onChannelPowerChange(CalibSlot* slot, FlowContext* flow, PVOID data, ULONG length) {
  BriselTxPowerData* d = brlData(slot);
  if (!d || !slot->service) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  if (!(d->flags & BRISEL_TXP_ACTIVE)) return NDIS_STATUS_SUCCESS;
  if (!data || length < kChannelChangeLength) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  CalibService* s = slot->service;
  const auto* p = static_cast<const UCHAR*>(data);
  // Layout of the data: channel in byte 0, band as a 32-bit word at offset 4 and requested power
  // in byte 8.
  const LONG channel = p[0];
  const ULONG bandWord = Read32(p + 4);
  const LONG requested = p[8];
  if (bandWord > 1) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  const LONG band = static_cast<LONG>(bandWord);
  TxPowerTablePayload payload = {};
  bool changed = false;
  const bool current = channel == d->channel && band == d->band;
  {
    CvxTableLock lock(s, false);
    UCHAR* eeprom = nullptr;
    UCHAR* info = lock.held() ? brlChannelInfo(s, band, channel, &eeprom) : nullptr;
    if (!info) {
      BREADCRUMB();
      return STATUS_UNSUCCESSFUL;
    }
    if (current) {
      brlSetPowerOrdinals(s, info, eeprom);
      payload.bandFlag = band == 0 ? 1 : 0;
      payload.channel = static_cast<USHORT>(channel);
    }
    const BriselCalibGroup* G = GroupOf(d, band, channel);
    const LONG maxPower = static_cast<CHAR>(info[kChannelInfoMaxPower]);
    for (ULONG k = 0; k < kBrlOfdmRates; k++) {
      // The requested power counts in fixed-maximum mode alone. Otherwise the target comes from
      // the channel maximum already in the table and the group's ceiling.
      LONG n = (d->flags & BRISEL_TXP_FIXED_MAX) ? requested : Min(maxPower, G->ceiling[k]);
      n = n < 0 ? 0 : n > 20 ? 20 : n;
      ChannelTxPowerEntry* e = brlEntry(info, k);
      if (n == e->targetPower) continue;
      // Going from target 15 to 12 gives 6, added to both the base and the current index. Moving
      // both keeps the temperature offset between them, so the next compensation still fits.
      const LONG delta = 2 * (e->targetPower - n);
      e->baseIndex = static_cast<UCHAR>(e->baseIndex + delta);
      e->targetPower = static_cast<CHAR>(n);
      brlSetEntryGains(d, band, e, e->powerIndex + delta);
      changed = true;
      if (current) payload.entries[k] = {brlRateCode(k), e->radioGain, e->dspGain, 0};
    }
    if (changed) {
      // Keeps the rule of CckEntries: 5 dB below the 12 Mbit/s entry, which is 10 index steps. It
      // has to run after the OFDM loop has settled entry 2.
      const ChannelTxPowerEntry* r12 = brlEntry(info, 2);
      for (ULONG k = kBrlOfdmRates; k < kBrlRates; k++) {
        ChannelTxPowerEntry* e = brlEntry(info, k);
        e->targetPower = static_cast<CHAR>(r12->targetPower - 5);
        e->baseIndex = static_cast<UCHAR>(r12->baseIndex + 10);
        brlSetEntryGains(d, band, e, r12->powerIndex + 10);
        if (current) payload.entries[k] = {brlRateCode(k), e->radioGain, e->dspGain, 0};
      }
    }
    // Runs even when no entry changed, because the scan limit of the channel enters the result
    // too.
    brlComputeScanGains(d, band, info, G);
  }
  if (!current || !changed) return NDIS_STATUS_SUCCESS;
  reInitializeTxPowCalib(d);
  // Measuring stops before the table goes out, since the gains it was working with are being
  // replaced.
  d->flags &= ~(BRISEL_TXP_MEASURE_ARMED | BRISEL_TXP_MEAS_PENDING);
  d->timeStamp = Now();
  return brlSendPowerTable(slot, flow, &payload, true);
}

// Prepares the gains for eight power levels and every rate in advance, in one command. It needs
// active calibration with valid EEPROM data and otherwise sends nothing.
void mcalibTxPowerWowConfig(CalibService* s, FlowContext* flow, MacEvent*, CalibSlot* slot) {
  BriselTxPowerData* d = brlData(slot);
  if (!d || !s) {
    BREADCRUMB();
    return;
  }
  if (!(d->flags & BRISEL_TXP_ACTIVE) || !d->eepromCalValid) {
    BREADCRUMB();
    return;
  }
  WowTxPowerPayload payload = {};
  {
    CvxTableLock lock(s, true);
    RxonView v = {};
    // Uses the RXON stored under MIB_VL_RXON, not the one last sent that the other methods here
    // compare with.
    if (!lock.held() || !StoredRxon(s, MIB_VL_RXON, &v)) {
      BREADCRUMB();
      return;
    }
    UCHAR* info = brlChannelInfo(s, v.band(), v.channel, nullptr);
    if (!info) {
      BREADCRUMB();
      return;
    }
    const BriselCalibGroup* G = GroupOf(d, v.band(), v.channel);
    const LONG maxPower = static_cast<CHAR>(info[kChannelInfoMaxPower]);
    payload.channelMaxPower = static_cast<SHORT>(maxPower);
    payload.powerConstraint = static_cast<USHORT>(prvMcalibOrdinal(s, MIB_POWER_CONSTRAINT) & 0xFF);
    payload.calTemperature = G->calTemperature;
    for (ULONG i = 0; i < kWowLevels; i++) {
      const LONG level = static_cast<LONG>(2 + 2 * i);
      payload.levels[i] = static_cast<UCHAR>(level);
      for (ULONG k = 0; k < kBrlRates; k++) {
        // The level is capped by the channel maximum and the rate's ceiling, so rows above the cap
        // repeat the same gains. With a cap of 14, the rows for 14 and 16 are equal.
        const LONG cap = Min(Min(maxPower, G->ceiling[k]), level);
        const ChannelTxPowerEntry* e = brlEntry(info, k);
        // For target 14 at index 20, level 6 gives 2 * 8 + 20 = 36 before clamping.
        const LONG index = brlClamp(2 * (e->targetPower - cap) + e->powerIndex);
        payload.gains[i][k][0] = d->powerTable[v.band()][index].radioGain;
        payload.gains[i][k][1] = d->powerTable[v.band()][index].dspGain;
      }
    }
  }
  if (SendPlain(s, flow, HOST_CMD_WOWLAN_TX_POWER, &payload, sizeof(payload)) != NDIS_STATUS_SUCCESS) BREADCRUMB();
}

// The OID request the event carries, checked whole, its counts zeroed and its buffer exactly
// n bytes long (*bytesNeeded = n and NDIS_STATUS_INVALID_LENGTH when not);
// STATUS_UNSUCCESSFUL without the slot's data, its service or a whole request.
static NDIS_STATUS TakeOidRequest(BriselTxPowerData* d, CalibSlot* slot, MacEvent* event, ULONG n,
                                  OidEventRequest** out) {
  auto* r = event ? static_cast<OidEventRequest*>(event->data) : nullptr;
  // The order of the tests matters: the event data is checked for null and for length before its
  // pointers are read.
  if (!d || !slot->service || !r || event->length < sizeof(OidEventRequest) || !r->bytesWritten ||
      !r->bytesNeeded) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  *r->bytesWritten = 0;
  *r->bytesNeeded = 0;
  if (r->bufferLength != n || !r->buffer) {
    *r->bytesNeeded = n;
    return NDIS_STATUS_INVALID_LENGTH;
  }
  *out = r;
  return NDIS_STATUS_SUCCESS;
}

// The buffer holds two 32-bit words, enable and mode. A set changes the flags, recomputes all
// channels, takes up the channel of the RXON last sent and sends that channel's table.
NDIS_STATUS mcalibTxHandleSvOidTxPwrCalibControl(CalibSlot* slot, MacEvent* event, FlowContext* flow) {
  BriselTxPowerData* d = brlData(slot);
  OidEventRequest* r = nullptr;
  const NDIS_STATUS check = TakeOidRequest(d, slot, event, 8, &r);
  if (check != NDIS_STATUS_SUCCESS) return check;
  auto* words = static_cast<UCHAR*>(r->buffer);
  if (r->kind == kOidKindPrivateQuery || r->kind == kOidKindPublicQuery) {
    *r->bytesWritten = 8;
    // The query reports fixed-maximum mode as its first word, not whether calibration is active;
    // the second word is 0.
    const ULONG enable = (d->flags & BRISEL_TXP_FIXED_MAX) ? 1 : 0;
    RtlZeroMemory(words, 8);
    RtlCopyMemory(words, &enable, 4);
    return NDIS_STATUS_SUCCESS;
  }
  if (r->kind != kOidKindPrivateSet && r->kind != kOidKindPublicSet) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  const ULONG enable = Read32(words), mode = Read32(words + 4);
  if (enable) {
    // Remembers that this control, and not the hardware setting, switched calibration on, so that
    // disabling can switch it off again.
    if (!(d->flags & BRISEL_TXP_ACTIVE)) d->svActivated = 1;
    d->flags |= BRISEL_TXP_ACTIVE | BRISEL_TXP_SV_MODE;
    if (mode == 1) d->flags |= BRISEL_TXP_FIXED_MAX;
  } else {
    // Only what the control set goes: calibrated hardware stays active.
    d->flags &= ~(BRISEL_TXP_SV_MODE | BRISEL_TXP_FIXED_MAX);
    if (d->svActivated) d->flags = 0;
    d->svActivated = 0;
  }
  // The flags must be final before this call, since they decide between fixed gains, group
  // ceilings and the channel maximum. It can clear them itself when the EEPROM has no valid
  // calibration.
  const NDIS_STATUS computed = mcalibTxSetChannels(slot, flow, event);
  if (computed != NDIS_STATUS_SUCCESS) return computed;
  // After a switch-off the channel table holds fixed gains and there is nothing to measure, so the
  // work ends here.
  if (!(d->flags & BRISEL_TXP_ACTIVE)) return NDIS_STATUS_SUCCESS;
  CalibService* s = slot->service;
  RxonView v = {};
  bool stored = false;
  {
    CvxTableLock lock(s, true);
    stored = lock.held() && StoredRxon(s, MIB_VL_RXON_SENT, &v);
  }
  // Called after the block above has released the lock, because txCalibChangeChannel takes the
  // lock itself.
  if (stored) txCalibChangeChannel(slot, v.band(), v.channel);
  mcalibRegisterDelayedEvents(s, flow);
  if (d->channel == -1) return NDIS_STATUS_SUCCESS;
  TxPowerTablePayload payload;
  LONG maxPower = 0;
  {
    CvxTableLock lock(s, false);
    UCHAR* info = lock.held() ? brlChannelInfo(s, d->band, d->channel, nullptr) : nullptr;
    if (!info) {
      BREADCRUMB();
      return STATUS_UNSUCCESSFUL;
    }
    brlFillPayload(info, d->band, d->channel, kBrlOfdmRates, &payload);
    maxPower = static_cast<CHAR>(info[kChannelInfoMaxPower]);
  }
  d->flags &= ~(BRISEL_TXP_MEASURE_ARMED | BRISEL_TXP_MEAS_PENDING);
  const NDIS_STATUS sent = brlSendPowerTable(slot, flow, &payload, true);
  mibOrdTblSet(s->ordTable, MIB_CHANNEL_MAX_TX_POWER, static_cast<ULONG>(maxPower));
  return sent;
}

// Takes one command word: 1 restarts the measurement and 2 forces a temperature recomputation,
// which also sends the table. Queries are refused, and so is a slot that is inactive or has no
// channel.
NDIS_STATUS mcalibTxActivateSvOidTxPwrCalib(CalibSlot* slot, MacEvent* event, FlowContext* flow) {
  BriselTxPowerData* d = brlData(slot);
  OidEventRequest* r = nullptr;
  const NDIS_STATUS check = TakeOidRequest(d, slot, event, 4, &r);
  if (check != NDIS_STATUS_SUCCESS) return check;
  if (r->kind != kOidKindPrivateSet && r->kind != kOidKindPublicSet) {
    BREADCRUMB();
    return NDIS_STATUS_NOT_SUPPORTED;
  }
  if (!(d->flags & BRISEL_TXP_ACTIVE) || d->channel == -1) {
    BREADCRUMB();
    return NDIS_STATUS_ADAPTER_NOT_READY;
  }
  const ULONG command = Read32(static_cast<const UCHAR*>(r->buffer));
  if (command == 2) {
    d->flags |= BRISEL_TXP_FORCE_TEMPERATURE;
    const NDIS_STATUS status = mcalibCompensateForTemperatureDif(slot, flow);
    // Cleared before the status check, as in mcalibTxPowerPeriodical, so a failure doesn't leave
    // later runs forced.
    d->flags &= ~BRISEL_TXP_FORCE_TEMPERATURE;
    if (status != NDIS_STATUS_SUCCESS) return status;
    ULONG one = 1;
    // The indication follows success alone; a failed recomputation reaches the caller through the
    // returned status.
    mmacAlMpIndicateStatus(slot->service->head.fp, ADL_SV_STATUS_TXPWR_CALIB_SUCSESS, &one, sizeof(one));
    return NDIS_STATUS_SUCCESS;
  }
  if (command == 1) {
    d->flags &= ~BRISEL_TXP_MEAS_PENDING;
    d->flags |= BRISEL_TXP_MEASURE_ARMED;
    reInitializeTxPowCalib(d);
    return NDIS_STATUS_SUCCESS;
  }
  BREADCRUMB();
  return NDIS_STATUS_INVALID_DATA;
}

// Turns the receive values in the EEPROM into one gain per channel and sends them in a single
// command. An EEPROM version below 5 is no error: the method returns success and sends nothing.
NDIS_STATUS calcRxGains(CalibSlot* slot, FlowContext* flow) {
  BriselTxPowerData* d = brlData(slot);
  if (!d || !slot->service) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  Alon* alon = slot->service->alon;
  UCHAR version[2] = {}, temperature[2] = {}, raw[10] = {};
  if (alonExQueryEeprom(alon, kBrlEepromVersion, sizeof(version), version) != STATUS_SUCCESS) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  if ((version[0] | (version[1] << 8)) < 5) return NDIS_STATUS_SUCCESS;
  if (alonExQueryEeprom(alon, kBrlEepromGroup0Temperature, sizeof(temperature), temperature) != STATUS_SUCCESS ||
      alonExQueryEeprom(alon, kBrlEepromRxGains, sizeof(raw), raw) != STATUS_SUCCESS) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  LONG R[5];
  // The raw values are signed 16-bit numbers, low byte first, and are subtracted from 82: the
  // bytes F6 FF are -10 and give 92.
  for (ULONG i = 0; i < 5; i++) R[i] = 82 - static_cast<SHORT>(raw[2 * i] | (raw[2 * i + 1] << 8));
  R[0] -= 2;
  RxGainsPayload p = {};
  p.temperature = static_cast<SHORT>(temperature[0] | (temperature[1] << 8));
  for (UCHAR& b : p.band24) b = static_cast<UCHAR>(R[0]);
  // Every channel in these three lists also stands in a list of FillChannelCorrectionEntries,
  // which supplies its frequency. A channel added here without one there would be computed with
  // frequency 0.
  static constexpr UCHAR kFirst[21] = {7, 8, 11, 12, 16, 34, 36, 38, 40, 42, 44, 46, 48, 52, 56, 60, 64, 100, 104, 108, 112};
  static constexpr UCHAR kSecond[13] = {116, 120, 124, 128, 132, 136, 140, 145, 149, 153, 157, 161, 165};
  static constexpr UCHAR kJapan[8] = {183, 184, 185, 187, 188, 189, 192, 196};
  auto low = [&](UCHAR c) {
    const LONG f = d->corr5[c].frequency;
    // A straight line through R[2] at 5240 MHz and R[3] at 5580 MHz, 340 MHz apart, extended to
    // lower frequencies. With 80 and 90, channel 52 at 5260 MHz gives 27400 / 340, truncated to
    // 80.
    return static_cast<UCHAR>((R[3] * (f - 5240) - R[2] * (f - 5580)) / 340);
  };
  for (ULONG i = 0; i < 21; i++) p.band5First[i] = low(kFirst[i]);
  for (ULONG i = 0; i < 13; i++) {
    const LONG f = d->corr5[kSecond[i]].frequency;
    // The next line runs from R[3] at 5580 MHz to R[4] at 5745 MHz and meets the first one at
    // 5580. With 90 and 96, channel 132 at 5660 MHz gives 15330 / 165, truncated to 92. Higher
    // channels are extrapolated.
    p.band5Second[i] = static_cast<UCHAR>((R[4] * (f - 5580) - R[3] * (f - 5745)) / 165);
  }
  // These channels lie near 4.9 GHz, far below 5240 MHz, so they use the extended lower line.
  for (ULONG i = 0; i < 8; i++) p.band5Japan[i] = low(kJapan[i]);
  void* copy = flow ? cfAllocate(flow, sizeof(p)) : nullptr;
  if (!copy) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  // The payload is local to this method, so the command gets a copy in the flow's memory.
  RtlCopyMemory(copy, &p, sizeof(p));
  HostCommand command = {};
  command.commandId = HOST_CMD_RX_GAINS;
  command.length = sizeof(p);
  command.payload = copy;
  command.flowContext = flow;
  // Completes through the slot's usual completion and not through the power-table callback, so it
  // doesn't touch the measuring loop here.
  return mmacCalibSendCommand(slot, &command, slot, slot->completion);
}
