// Brisel transmit-power tables: the slot-1 record, the power tables, the EEPROM calibration
// groups, the per-channel gains, temperature compensation, periodic work and the power query.
#include "platform/kernel/kernel.h"
#include "win_driver/framework/memory.h"
#include "win_driver/framework/trace.h"
#include "win_driver/lower_mac/calibration/mcalib_brl_internal.h"
#include "win_driver/lower_mac/core/mmac_ordinals.h"

namespace {

// The position is the rate index used for the channel entries and the group ceilings, and the
// value is the code put into a payload. Index 2 (code 5) is the 12 Mbit/s entry from which the CCK
// entries are derived, so the arithmetic depends on the order.
constexpr UCHAR kRateCodes[kBrlRates] = {13, 15, 5, 7, 9, 11, 1, 3, 10, 20, 55, 110};

// Power tables, radio gain and DSP gain per index 0-77.
constexpr UCHAR kRadio[kBrlBands][kBrlPowerTableEntries] = {
    {0xFB, 0xFB, 0xFB, 0xFB, 0xFB, 0xFB, 0xFB, 0xFB, 0xBB, 0xBB, 0xBB, 0xBB, 0xF3, 0xF3, 0xF3, 0xF3,
     0xF3, 0xD3, 0xD3, 0xB3, 0xB3, 0xB3, 0x93, 0x93, 0x93, 0x93, 0x93, 0x93, 0x93, 0x73, 0xEB, 0xEB,
     0xEB, 0xCB, 0xCB, 0xCB, 0xCB, 0xCB, 0xCB, 0xCB, 0xAB, 0xAB, 0xAB, 0x8B, 0xE3, 0xE3, 0xE3, 0xE3,
     0xE3, 0xE3, 0xC3, 0xC3, 0xC3, 0xC3, 0xA3, 0xA3, 0xA3, 0xA3, 0x83, 0x83, 0x83, 0x83, 0x63, 0x63,
     0x63, 0x63, 0x43, 0x43, 0x43, 0x43, 0x23, 0x23, 0x23, 0x23, 0x03, 0x03, 0x03, 0x03},
    {0xFB, 0xFB, 0xFB, 0xDB, 0xDB, 0xBB, 0xBB, 0x9B, 0x9B, 0x7B, 0x7B, 0x7B, 0x7B, 0x5B, 0x3B, 0x3B,
     0x3B, 0x3B, 0x3B, 0x3B, 0x1B, 0x1B, 0x1B, 0x73, 0x73, 0x73, 0x53, 0x53, 0x53, 0x53, 0x53, 0x33,
     0x33, 0x33, 0x33, 0x13, 0x13, 0x13, 0x13, 0x13, 0xAB, 0xAB, 0xAB, 0x8B, 0x8B, 0x8B, 0x8B, 0x6B,
     0x6B, 0x6B, 0x6B, 0x4B, 0x4B, 0x4B, 0x4B, 0x2B, 0x2B, 0x2B, 0x2B, 0x0B, 0x0B, 0x0B, 0x0B, 0x83,
     0x83, 0x63, 0x63, 0x63, 0x63, 0x43, 0x43, 0x43, 0x43, 0x23, 0x23, 0x23, 0x23, 0x03},
};
// Read with the same band and index as kRadio, since fillPowerTable joins the two into one entry.
// An index step is half a dB and a higher index means less power: lowering a target by 1 dB adds 2
// to the index.
constexpr UCHAR kDsp[kBrlBands][kBrlPowerTableEntries] = {
    {127, 127, 127, 127, 125, 110, 105, 98,  125, 115, 108, 99,  119, 111, 105, 97,  92,  106, 100, 120,
     113, 107, 125, 119, 112, 106, 101, 97,  91,  107, 121, 115, 109, 127, 121, 115, 108, 102, 96,  92,
     110, 104, 98,  116, 125, 119, 113, 107, 101, 96,  113, 106, 102, 95,  113, 106, 102, 95,  113, 106,
     102, 95,  113, 106, 102, 95,  113, 106, 102, 95,  113, 106, 102, 95,  113, 106, 102, 95},
    {127, 120, 114, 119, 101, 113, 102, 114, 103, 117, 107, 99,  92,  108, 125, 118, 109, 102, 96,  90,
     104, 98,  92,  118, 111, 104, 126, 121, 113, 105, 99,  118, 111, 104, 98,  116, 109, 102, 98,  93,
     113, 107, 99,  120, 113, 107, 99,  120, 113, 107, 99,  120, 113, 107, 99,  120, 113, 107, 99,  120,
     113, 107, 99,  107, 99,  120, 113, 107, 99,  120, 113, 107, 99,  120, 113, 107, 99,  120},
};
// Replaces one entry of the band 0 power table; indexes without a cell keep the common values.
struct VariantCell {
  UCHAR index, radio, dsp;
};
constexpr VariantCell k4228Cells[] = {{12, 0xBB, 94}, {13, 0x9B, 111}, {14, 0x9B, 105}, {15, 0x9B, 97},
                                      {16, 0x9B, 92},  {30, 0x73, 101}, {31, 0x73, 97},  {32, 0x73, 91}};

// These lists give a 5 GHz channel its frequency and its first group. A channel in none of them
// keeps frequency 0 from the zeroed allocation, and FillTxPowerCalibCoeffs refuses it as a sample
// channel.
constexpr UCHAR k5Group2[] = {183, 184, 185, 187, 188, 189, 192, 196, 7,  8,  11, 12, 16, 34, 36,
                              38,  40,  42,  44,  46,  48,  52,  56,  60};
constexpr UCHAR k5Group3[] = {64, 100, 104, 108, 112, 116, 120, 124, 128, 132};
constexpr UCHAR k5Group4[] = {136, 140, 145, 149, 153, 157, 161, 165};

// The result counts units of 100 ns, so an interval compared with a difference of two results must
// use that unit too.
LONG64 Now() {
  LARGE_INTEGER t;
  KeQuerySystemTime(&t);
  return t.QuadPart;
}

// Null counts as not valid, so the channel loops can pass the result of the table lookup straight
// in.
bool Valid(const UCHAR* info) { return info && (info[kChannelInfoFlags] & CHANNEL_FLAG_VALID) != 0; }
// The byte is signed: 0xFF is -1 and not 255, so a negative limit lowers the targets instead of
// lifting them.
LONG MaxPower(const UCHAR* info) { return static_cast<CHAR>(info[kChannelInfoMaxPower]); }
LONG Min(LONG a, LONG b) { return a < b ? a : b; }

// The group of a channel as last assigned (band 0: group 0).
const BriselCalibGroup* GroupOf(BriselTxPowerData* d, LONG band, LONG channel) {
  // For band 1 the answer depends on the group that txPowerCalibUpdateChannels wrote into the
  // correction entry. A missing entry or a group number out of range falls back to group 0, so the
  // result is not null.
  const TxCorrectionEntry* e = band == 1 ? getTxCorrectionEntry(d, band, channel) : nullptr;
  const ULONG g = e && e->group < kBrlGroups ? e->group : 0;
  return &d->groups[g];
}

// The temperature offset of a group: (calibration temperature - current) * 11 / 100.
LONG TemperatureOffset(const BriselCalibGroup* g, LONG temperature) {
  // The division truncates toward zero, so a difference below 10 changes nothing. With a
  // calibration temperature of 50 and a current one of 30, 20 * 11 / 100 gives 2, which is two
  // index steps or 1 dB less gain at the colder temperature.
  return (static_cast<LONG>(g->calTemperature) - temperature) * 11 / 100;
}

// The base index of a target of V half-dB from the group's samples; false for two equal
// powers in the chosen segment. 64-bit intermediates: the EEPROM's values are outside input
// and their 32-bit product can overflow.
bool BaseIndex(const BriselCalibGroup* g, LONG V, LONG* index) {
  // An exact hit returns the sample's own index, with no rounding and no division.
  for (ULONG i = 0; i < kBrlSamples; i++) {
    if (V == g->samples[i].power) {
      *index = g->samples[i].powerIndex;
      return true;
    }
  }
  // The samples are expected in falling order of power, and w selects the segment between samples
  // w and w + 1. A target above sample 0 uses segment 0 and one below sample 4 uses segment 3, so
  // both ends are extrapolated.
  ULONG w = 3;
  if (V > g->samples[1].power)
    w = 0;
  else if (V > g->samples[2].power)
    w = 1;
  else if (V > g->samples[3].power)
    w = 2;
  const LONG64 pw = g->samples[w].power, pn = g->samples[w + 1].power;
  const LONG64 iw = g->samples[w].powerIndex, in = g->samples[w + 1].powerIndex;
  if (pw == pn) return false;
  // Fixed point with 19 fraction bits; the added half makes the shift round to nearest. For
  // samples (power 40, index 10) and (power 30, index 21), a target of 35 lies at 15.5 and becomes
  // 16.
  const LONG64 v = (iw << 19) + ((in - iw) * (1LL << 19) * (V - pw)) / (pn - pw) + (1LL << 18);
  LONG64 r = v >> 19;
  // The caller keeps the base index in one byte, and mcalibCompensateForTemperatureDif reads it
  // back as signed, so the value has to fit -128 to 127.
  if (r < -128) r = -128;
  if (r > 127) r = 127;
  *index = static_cast<LONG>(r);
  return true;
}

// The fixed gains of an uncalibrated channel.
void FixedGains(LONG band, UCHAR* info) {
  // Just the gains are written here. The powerIndex, baseIndex and targetPower of the entries keep
  // their earlier values, so they don't describe these gains.
  for (ULONG k = 0; k < kBrlOfdmRates; k++) {
    ChannelTxPowerEntry* e = brlEntry(info, k);
    e->dspGain = 110;
    if (band == 0)
      e->radioGain = k <= 5 ? 0x33 : 0xAB;
    else
      e->radioGain = k <= 4 ? 0x3B : k == 5 ? 0x1B : 0x53;
  }
  for (ULONG k = kBrlOfdmRates; k < kBrlRates; k++) {
    ChannelTxPowerEntry* e = brlEntry(info, k);
    e->radioGain = 0x2B;
    e->dspGain = 110;
  }
  for (ULONG p = 0; p < 2; p++) {
    BriselGainPair* s = brlScanGains(info, p);
    s->dspGain = 110;
    // Pair 0 takes the CCK gain and pair 1 the gain of rate 0 in the same band, matching the
    // entries brlComputeScanGains starts from on a calibrated channel.
    s->radioGain = p == 0 ? 0x2B : band == 0 ? 0x33 : 0x3B;
  }
}

// The CCK entries from the 12 Mbit/s entry.
void CckEntries(const BriselTxPowerData* d, LONG band, UCHAR* info) {
  // The OFDM entries must be complete first, because everything here derives from entry 2. The CCK
  // target is 5 dB lower, which is 10 index steps: target 15 at index 30 gives target 10 at index
  // 40.
  const ChannelTxPowerEntry* r12 = brlEntry(info, 2);
  for (ULONG k = kBrlOfdmRates; k < kBrlRates; k++) {
    ChannelTxPowerEntry* e = brlEntry(info, k);
    e->baseIndex = static_cast<UCHAR>(r12->baseIndex + 10);
    e->targetPower = static_cast<CHAR>(r12->targetPower - 5);
    brlSetEntryGains(d, band, e, brlClamp(r12->powerIndex + 10));
  }
}

// The temperature the computations use: the register, else the last one, else group 2's.
LONG CurrentTemperature(CalibSlot* slot, BriselTxPowerData* d) {
  // This fallback counts when the register can't be read or holds a value out of range. A stored
  // temperature above 100 is not used as one; the calibration temperature of group 2 takes its
  // place.
  const LONG fallback = d->temperature > 100 ? d->groups[2].calTemperature : d->temperature;
  return brlReadTemperature(slot, fallback);
}

}  // namespace

// Inverse of brlRateCode. An unknown code gives -1, so check the result before using it as an
// index.
LONG brlRateIndexOfCode(ULONG code) {
  for (ULONG k = 0; k < kBrlRates; k++)
    if (kRateCodes[k] == code) return static_cast<LONG>(k);
  return -1;
}

// An index out of range gives 0, which is not among the codes in kRateCodes.
UCHAR brlRateCode(ULONG rateIndex) { return rateIndex < kBrlRates ? kRateCodes[rateIndex] : 0; }

// The index stored in the entry is the clamped one, so later relative changes start from the gains
// really in use. The baseIndex is left to the caller, which has to keep it in step.
void brlSetEntryGains(const BriselTxPowerData* d, LONG band, ChannelTxPowerEntry* e, LONG index) {
  const LONG i = brlClamp(index);
  e->powerIndex = static_cast<CHAR>(i);
  e->radioGain = d->powerTable[band][i].radioGain;
  e->dspGain = d->powerTable[band][i].dspGain;
}

// Derives both scan pairs from entries 0 and 8, so it has to run after those entries have been
// set. The scan power is the lower of the channel's scan limit and the group's ceiling for rate 0.
void brlComputeScanGains(const BriselTxPowerData* d, LONG band, UCHAR* info, const BriselCalibGroup* g) {
  const LONG s = Min(static_cast<CHAR>(info[kChannelInfoScanPowerLimit]), g->ceiling[0]);
  const ChannelTxPowerEntry* r0 = brlEntry(info, 0);
  for (ULONG p = 0; p < 2; p++) {
    const LONG from = p == 0 ? brlEntry(info, 8)->powerIndex : r0->powerIndex;
    // With entry 0 at target 15 and a scan power of 12, both pairs move 2 * 3 = 6 steps from their
    // starting index. Pair 0 uses the power difference of entry 0 as well, though it starts from
    // the index of entry 8.
    const LONG i = brlClamp(2 * (r0->targetPower - s) + from);
    BriselGainPair* pair = brlScanGains(info, p);
    pair->radioGain = d->powerTable[band][i].radioGain;
    pair->dspGain = d->powerTable[band][i].dspGain;
  }
}

// Copies the stored gains into a payload that can outlive the table lock: callers fill it under
// the lock and send it after the release. Entries from rates upward stay zero.
void brlFillPayload(UCHAR* info, LONG band, LONG channel, ULONG rates, TxPowerTablePayload* p) {
  RtlZeroMemory(p, sizeof(*p));
  p->bandFlag = band == 0 ? 1 : 0;
  p->channel = static_cast<USHORT>(channel);
  for (ULONG k = 0; k < rates && k < kBrlRates; k++) {
    const ChannelTxPowerEntry* e = brlEntry(info, k);
    p->entries[k].rateCode = kRateCodes[k];
    p->entries[k].radioGain = e->radioGain;
    p->entries[k].dspGain = e->dspGain;
  }
}

UCHAR* brlChannelInfo(CalibService* s, LONG band, LONG channel, UCHAR** eeprom) {
  // The range is checked before the channel is narrowed to a byte; otherwise channel 260 would
  // silently look up channel 4.
  if (!s || !s->chTable || band < 0 || band > 1 || channel < 0 || channel > 254) return nullptr;
  const UCHAR c = static_cast<UCHAR>(channel);
  if (eeprom) {
    *eeprom = mibChTlbGetChannelEepromInfo(s->chTable, band, c);
    // A caller that asks for the EEPROM record gets both records or null, so it needs one check.
    if (!*eeprom) return nullptr;
  }
  return mibChTlbGetChannelCurrentInfo(s->chTable, band, c);
}

// Both limits are sign-extended before they become ordinals, so -1 is stored as 0xFFFFFFFF. A null
// eeprom leaves the hardware limit ordinal as it was.
void brlSetPowerOrdinals(CalibService* s, const UCHAR* info, const UCHAR* eeprom) {
  mibOrdTblSet(s->ordTable, MIB_CHANNEL_MAX_TX_POWER, static_cast<ULONG>(MaxPower(info)));
  if (eeprom)
    mibOrdTblSet(s->ordTable, MIB_TX_POWER_HW_LIMIT,
                 static_cast<ULONG>(static_cast<LONG>(static_cast<CHAR>(eeprom[kChannelEepromPowerLimit]))));
}

// The payload is copied into the flow's memory because callers build it on their stack. With loop
// set, prvmPowerTableCmdCB completes the command instead of the slot's usual completion. Without a
// flow nothing is sent and the call fails.
NDIS_STATUS brlSendPowerTable(CalibSlot* slot, FlowContext* flow, const TxPowerTablePayload* p, bool loop) {
  void* copy = flow ? cfAllocate(flow, sizeof(*p)) : nullptr;
  if (!slot || !copy) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  RtlCopyMemory(copy, p, sizeof(*p));
  HostCommand command = {};
  command.commandId = HOST_CMD_TX_POWER_TABLE;
  command.length = sizeof(*p);
  command.payload = copy;
  command.flowContext = flow;
  return mmacCalibSendCommand(slot, &command, slot, loop ? prvmPowerTableCmdCB : slot->completion);
}

// A missing service, a failed read and a value outside the limits all give the fallback, so a
// caller can't tell a measured temperature from a substituted one.
LONG brlReadTemperature(CalibSlot* slot, LONG fallback) {
  ULONG raw = 0;
  if (!slot || !slot->service || !slot->service->alon ||
      alonExDirectReadReg(slot->service->alon, kBrlTemperatureRegister, &raw) != STATUS_SUCCESS)
    return fallback;
  const LONG t = static_cast<LONG>(raw);
  return t >= kBrlTemperatureLow && t <= kBrlTemperatureHigh ? t : fallback;
}

// Clears the progress of the measuring loop but not its flags; callers set or clear
// BRISEL_TXP_MEASURE_ARMED themselves.
void reInitializeTxPowCalib(BriselTxPowerData* d) {
  d->lastCorrection = kBrlNoCorrection;
  d->correctionCount = 0;
  d->repeatCount = 0;
}

// Band 0 covers channels 1 to 14, stored from position 0; other band values use the 5 GHz array,
// indexed by the channel itself. A non-null entry can still have frequency 0 when the channel is
// in no list.
TxCorrectionEntry* getTxCorrectionEntry(BriselTxPowerData* d, LONG band, LONG channel) {
  if (band == 0) {
    if (channel >= 1 && channel <= 14) return &d->corr24[channel - 1];
  } else if (channel >= 0 && channel <= 254) {
    return &d->corr5[channel];
  }
  BREADCRUMB();
  return nullptr;
}

void FillChannelCorrectionEntries(BriselTxPowerData* d) {
  for (ULONG c = 1; c <= 13; c++) d->corr24[c - 1] = {0, 0, static_cast<USHORT>(2407 + 5 * c)};
  // Channel 14 lies off the 5 MHz raster: the formula above would give 2477 instead of 2484.
  d->corr24[13] = {0, 0, 2484};
  // Channels from 183 up count from 4000 MHz and the others from 5000: 183 becomes 4915 and 36
  // becomes 5180.
  for (UCHAR c : k5Group2) d->corr5[c] = {2, 0, static_cast<USHORT>((c >= 183 ? 4000 : 5000) + 5 * c)};
  for (UCHAR c : k5Group3) d->corr5[c] = {3, 0, static_cast<USHORT>(5000 + 5 * c)};
  for (UCHAR c : k5Group4) d->corr5[c] = {4, 0, static_cast<USHORT>(5000 + 5 * c)};
}

// The common tables are written first and the variant cells laid over them, so the order matters.
// The variant changes band 0 alone.
void fillPowerTable(BriselTxPowerData* d, bool variant4228) {
  for (ULONG b = 0; b < kBrlBands; b++)
    for (ULONG i = 0; i < kBrlPowerTableEntries; i++) d->powerTable[b][i] = {kRadio[b][i], kDsp[b][i]};
  if (!variant4228) return;
  for (const VariantCell& v : k4228Cells) d->powerTable[0][v.index] = {v.radio, v.dsp};
}

NDIS_STATUS mcalibTxPowerInitData(CalibSlot* slot) {
  if (!slot || !slot->service) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  BriselTxPowerData* d = nullptr;
  for (ULONG attempt = 0; attempt < 7 && !d; attempt++)
    d = static_cast<BriselTxPowerData*>(OsAllocateZeroedMemory(sizeof(BriselTxPowerData)));
  if (!d) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  // The data belongs to the slot from here on, even if a later step fails; mcalibTxPowerFree
  // releases it.
  slot->txPowerData = d;
  // A channel of -1 means that none is known yet, which keeps the periodic work from arming a
  // measurement or sending a table.
  d->channel = -1;
  d->band = 1;
  d->lastCorrection = kBrlNoCorrection;
  d->temperature = kBrlNoTemperature;
  d->vpTemperature = kBrlNoTemperature;
  d->tagCounter = 1;
  d->currentGroup = &d->groups[0];
  if (prvMcalibRegInt(slot->service, kRegCalibrationActive, 2) & 2) d->flags = BRISEL_TXP_ACTIVE;
  Alon* alon = slot->service->alon;
  if (!alon) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  UCHAR config[kBrlPciConfigBytes] = {};
  const NTSTATUS read = alonExReadPciConfig(alon, 0, sizeof(config), config);
  if (read != STATUS_SUCCESS) {
    BREADCRUMB();
    return NDIS_STATUS_DEVICE_FAILED;
  }
  // Bytes 2 and 3 of PCI configuration space hold the device ID, low byte first. It decides
  // whether the variant cells apply, so the power tables can't be filled before this read
  // succeeds.
  const USHORT device = static_cast<USHORT>(config[2] | (config[3] << 8));
  FillChannelCorrectionEntries(d);
  fillPowerTable(d, device == kBrlPciVariantDevice);
  return NDIS_STATUS_SUCCESS;
}

// Clearing the pointer makes a second call harmless.
void mcalibTxPowerFree(CalibSlot* slot) {
  if (!slot || !slot->txPowerData) return;
  OsFreeMemory(slot->txPowerData);
  slot->txPowerData = nullptr;
}

// Acts in the three stopped states and does nothing in others. Forgetting the channel makes the
// next RXON count as a channel change, and without the active flag the next channel update writes
// fixed gains.
void mcalibTxPowerInvalidate(CalibSlot* slot) {
  BriselTxPowerData* d = brlData(slot);
  if (!d || !slot->service) {
    BREADCRUMB();
    return;
  }
  const ULONG state = slot->service->processState;
  if (state != CALIB_STATE_RESET && state != CALIB_STATE_RADIO_OFF && state != CALIB_STATE_SUSPENDED) return;
  d->flags &= ~(BRISEL_TXP_MEASURE_ARMED | BRISEL_TXP_MEAS_PENDING | BRISEL_TXP_ACTIVE);
  d->channel = -1;
}

// Success does not mean that calibration exists: an EEPROM version below 4 or a zero presence byte
// also returns success. Callers must look at eepromCalValid, which is set after the last read has
// worked.
NDIS_STATUS FillTxPowerCalibCoeffs(CalibSlot* slot) {
  BriselTxPowerData* d = brlData(slot);
  if (!d || !slot->service) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  Alon* alon = slot->service->alon;
  UCHAR version[2] = {}, present = 0;
  const NDIS_STATUS read = alonExQueryEeprom(alon, kBrlEepromVersion, sizeof(version), version) |
                           alonExQueryEeprom(alon, kBrlEepromPresent, 1, &present);
  // Cleared before the first return, so a failed reload can't leave an earlier calibration marked
  // valid.
  d->eepromCalValid = 0;
  if (read != STATUS_SUCCESS) return read;
  if ((version[0] | (version[1] << 8)) < 4 || present == 0) return NDIS_STATUS_SUCCESS;
  UCHAR slopes[sizeof(d->vpSlopes)] = {};
  for (ULONG g = 0; g < kBrlGroups; g++) {
    BriselCalibGroup& grp = d->groups[g];
    // The EEPROM bytes land directly on the start of the group structure, so its leading members
    // must keep the EEPROM's order and sizes.
    if (alonExQueryEeprom(alon, kBrlEepromGroups + kBrlEepromGroupBytes * g, kBrlEepromGroupBytes, &grp) !=
        STATUS_SUCCESS) {
      BREADCRUMB();
      return STATUS_UNSUCCESSFUL;
    }
    if (grp.maxPower < kBrlMinGroupMaxPower) {
      BREADCRUMB();
      return STATUS_UNSUCCESSFUL;
    }
    // A sample channel without a correction entry has no reference frequency, and two
    // neighbouring samples of equal power no slope: the calibration is refused whole, so
    // that no channel is left half computed.
    const TxCorrectionEntry* e = getTxCorrectionEntry(d, g == 0 ? 0 : 1, grp.sampleChannel);
    if (!e || e->frequency == 0) {
      BREADCRUMB();
      return STATUS_UNSUCCESSFUL;
    }
    for (ULONG i = 0; i + 1 < kBrlSamples; i++) {
      if (grp.samples[i].power == grp.samples[i + 1].power) {
        BREADCRUMB();
        return STATUS_UNSUCCESSFUL;
      }
    }
    d->groupFreq[g] = static_cast<SHORT>(e->frequency);
    // The maximum is in half-dB and the ceilings in dB. A value of 34 gives 17 for most rates; in
    // group 0 rates 6 and 7 get 10 and 8, while in the other groups rates 5, 6 and 7 get 9, 7 and
    // 5.
    const LONG m = grp.maxPower >> 1;
    for (ULONG k = 0; k < kBrlRates; k++) grp.ceiling[k] = static_cast<CHAR>(m);
    if (g == 0) {
      grp.ceiling[6] = static_cast<CHAR>(m - 7);
      grp.ceiling[7] = static_cast<CHAR>(m - 9);
    } else {
      grp.ceiling[5] = static_cast<CHAR>(m - 8);
      grp.ceiling[6] = static_cast<CHAR>(m - 10);
      grp.ceiling[7] = static_cast<CHAR>(m - 12);
    }
  }
  if (alonExQueryEeprom(alon, kBrlEepromVpSlopes, sizeof(slopes), slopes) != STATUS_SUCCESS) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  RtlCopyMemory(d->vpSlopes, slopes, sizeof(slopes));
  d->eepromCalValid = 1;
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS mcalibTxSetChannels(CalibSlot* slot, FlowContext*, MacEvent*) {
  BriselTxPowerData* d = brlData(slot);
  if (!d) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  if (d->flags & BRISEL_TXP_ACTIVE) {
    // The returned status is not needed, since eepromCalValid also covers the case of success
    // without calibration.
    FillTxPowerCalibCoeffs(slot);
    if (!d->eepromCalValid) {
      BREADCRUMB();
      // The flags go first so that the update takes the fixed-gain path instead of computing from
      // unusable groups. The channels end up with usable entries, yet the caller still gets a
      // failure.
      d->flags = 0;
      txPowerCalibUpdateChannels(slot);
      return STATUS_UNSUCCESSFUL;
    }
  }
  return txPowerCalibUpdateChannels(slot);
}

NDIS_STATUS txPowerCalibUpdateChannels(CalibSlot* slot) {
  BriselTxPowerData* d = brlData(slot);
  CalibService* s = slot ? slot->service : nullptr;
  if (!d || !s) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  // Stays 0 until the whole pass has finished, so the periodic work leaves the entries alone after
  // a failed or partial update.
  d->channelsComputed = 0;
  // Kept as the reference from which mcalibCompensateForTemperatureDif measures the next change.
  d->temperature = CurrentTemperature(slot, d);
  const LONG T = d->temperature;
  const bool active = (d->flags & BRISEL_TXP_ACTIVE) != 0;
  const bool fixedMax = (d->flags & BRISEL_TXP_FIXED_MAX) != 0;
  CvxTableLock lock(s, false);
  if (!lock.held()) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  for (LONG band = 0; band <= 1; band++) {
    for (ULONG c = 0; c < kMibChannelsPerBand; c++) {
      UCHAR* info = mibChTlbGetChannelCurrentInfo(s->chTable, band, static_cast<UCHAR>(c));
      if (!Valid(info)) continue;
      if (!active) {
        FixedGains(band, info);
        continue;
      }
      TxCorrectionEntry* e = getTxCorrectionEntry(d, band, static_cast<LONG>(c));
      if (band == 1 && e) {
        const SHORT f = static_cast<SHORT>(e->frequency);
        // The reference frequencies of groups 2 and 3 are inclusive upper bounds. With 5260 and
        // 5500, channel 5240 falls in group 2, 5300 in group 3 and 5700 in group 4. This must
        // precede GroupOf, which reads the result.
        e->group = f <= d->groupFreq[2] ? 2 : f <= d->groupFreq[3] ? 3 : 4;
      }
      const BriselCalibGroup* G = GroupOf(d, band, static_cast<LONG>(c));
      const LONG R = TemperatureOffset(G, T);
      const LONG maxPower = MaxPower(info);
      for (ULONG k = 0; k < kBrlOfdmRates; k++) {
        // Fixed-maximum mode ignores the group's ceilings. The target is in dB, and BaseIndex gets
        // it doubled because the samples are in half-dB.
        const LONG t = fixedMax ? maxPower : Min(maxPower, G->ceiling[k]);
        LONG base = 0;
        if (!BaseIndex(G, 2 * t, &base)) {
          BREADCRUMB();
          return STATUS_UNSUCCESSFUL;
        }
        ChannelTxPowerEntry* entry = brlEntry(info, k);
        brlSetEntryGains(d, band, entry, base + R);
        // The base index is stored without the temperature offset, so a later compensation can add
        // a fresh offset instead of piling one on another.
        entry->baseIndex = static_cast<UCHAR>(base);
        entry->targetPower = static_cast<CHAR>(t);
      }
      CckEntries(d, band, info);
      brlComputeScanGains(d, band, info, G);
    }
  }
  lock.Release();
  d->channelsComputed = 1;
  return NDIS_STATUS_SUCCESS;
}

void txCalibChangeChannel(CalibSlot* slot, LONG band, LONG channel) {
  BriselTxPowerData* d = brlData(slot);
  if (!d || !slot->service) return;
  // Band and channel are recorded even when calibration is inactive, so a later activation already
  // knows them.
  d->band = band;
  d->channel = channel;
  if (!(d->flags & BRISEL_TXP_ACTIVE)) return;
  const TxCorrectionEntry* e = getTxCorrectionEntry(d, band, channel);
  const ULONG g = band == 0 ? 0 : e && e->group < kBrlGroups ? e->group : 2;
  d->currentGroup = &d->groups[g];
  const SHORT delta = static_cast<SHORT>((e ? e->frequency : 0) - d->groupFreq[g]);
  // Moves each coefficient from the group's reference frequency to the channel's, per MHz. For
  // 5200 against a reference of 5260 the delta is -60, so a slope of 3 takes 180 off the
  // coefficient.
  for (ULONG i = 0; i < 5; i++)
    // The product wraps in 32 bits, as the coefficients are defined.
    d->vpCoef[i] = static_cast<LONG>(static_cast<ULONG>(d->currentGroup->c[i]) +
                                     static_cast<ULONG>(d->currentGroup->slope[i]) * static_cast<ULONG>(static_cast<LONG>(delta)));
  d->vpTemperature = kBrlNoTemperature;
  CvxTableLock lock(slot->service, false);
  UCHAR* eeprom = nullptr;
  UCHAR* info = lock.held() ? brlChannelInfo(slot->service, band, channel, &eeprom) : nullptr;
  if (!info) {
    BREADCRUMB();
    return;
  }
  brlSetPowerOrdinals(slot->service, info, eeprom);
}

// Recomputes every valid channel from its base index once the temperature has moved far enough or
// the force flag is set. A table goes to the device in the forced case alone; otherwise just the
// stored entries change.
NDIS_STATUS mcalibCompensateForTemperatureDif(CalibSlot* slot, FlowContext* flow) {
  BriselTxPowerData* d = brlData(slot);
  CalibService* s = slot ? slot->service : nullptr;
  if (!d || !s) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  const LONG T = CurrentTemperature(slot, d);
  const bool force = (d->flags & BRISEL_TXP_FORCE_TEMPERATURE) != 0;
  const LONG diff = T > d->temperature ? T - d->temperature : d->temperature - T;
  if (!force && diff < kBrlRecomputeDifference) return NDIS_STATUS_SUCCESS;
  // The reference moves only when the entries are recomputed, so a slow drift adds up until it
  // reaches the threshold.
  d->temperature = T;
  TxPowerTablePayload payload;
  bool send = false;
  {
    CvxTableLock lock(s, false);
    if (!lock.held()) {
      BREADCRUMB();
      return STATUS_UNSUCCESSFUL;
    }
    for (LONG band = 0; band <= 1; band++) {
      for (ULONG c = 0; c < kMibChannelsPerBand; c++) {
        UCHAR* info = mibChTlbGetChannelCurrentInfo(s->chTable, band, static_cast<UCHAR>(c));
        if (!Valid(info)) continue;
        const BriselCalibGroup* G = GroupOf(d, band, static_cast<LONG>(c));
        const LONG R = TemperatureOffset(G, T);
        for (ULONG k = 0; k < kBrlRates; k++) {
          ChannelTxPowerEntry* e = brlEntry(info, k);
          // Starting from the base index keeps repeated runs from accumulating: base 30 with
          // offset 2 gives 32, and once the offset is back to 0 the result is 30 again.
          brlSetEntryGains(d, band, e, static_cast<CHAR>(e->baseIndex) + R);
        }
        brlComputeScanGains(d, band, info, G);
      }
    }
    if (force && d->channel != -1) {
      UCHAR* info = brlChannelInfo(s, d->band, d->channel, nullptr);
      if (info) {
        brlFillPayload(info, d->band, d->channel, kBrlRates, &payload);
        // Measuring stops while the new table is on its way.
        d->flags &= ~(BRISEL_TXP_MEASURE_ARMED | BRISEL_TXP_MEAS_PENDING);
        send = true;
      }
    }
  }
  // Sent once the channel-table locker is released.
  if (send && brlSendPowerTable(slot, flow, &payload, true) != NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    // No answer will re-arm the loop; the table goes with the next step.
    if (d->flags & BRISEL_TXP_ACTIVE) d->flags |= BRISEL_TXP_MEASURE_ARMED;
    return STATUS_UNSUCCESSFUL;
  }
  return NDIS_STATUS_SUCCESS;
}

// Reports a failed run for missing arguments alone; a failed compensation is logged and still
// counts as done.
ULONG mcalibTxPowerPeriodical(CalibSlot* slot, FlowContext* flow) {
  BriselTxPowerData* d = brlData(slot);
  if (!d || !slot->service || !flow) {
    BREADCRUMB();
    return kCalibRunFailed;
  }
  if (!(d->flags & BRISEL_TXP_ACTIVE) || (d->flags & BRISEL_TXP_SV_MODE)) return kCalibRunDone;
  const ULONG state = slot->service->processState;
  if (state == CALIB_STATE_RESET || state == CALIB_STATE_RADIO_OFF || state == CALIB_STATE_SUSPENDED) {
    reInitializeTxPowCalib(d);
    d->flags &= ~(BRISEL_TXP_MEASURE_ARMED | BRISEL_TXP_MEAS_PENDING);
    return kCalibRunDone;
  }
  if (!d->channelsComputed) return kCalibRunDone;
  const LONG64 now = Now();
  // Channel changes and power changes also set timeStamp, which puts off the next forced run by a
  // full interval.
  if (now - d->timeStamp >= static_cast<LONG64>(kBrlForceInterval)) {
    d->flags |= BRISEL_TXP_FORCE_TEMPERATURE;
    d->timeStamp = now;
  }
  const NDIS_STATUS status = mcalibCompensateForTemperatureDif(slot, flow);
  // The force flag lasts for this one call. It is cleared before the status is checked, so a
  // failure can't leave it set.
  d->flags &= ~BRISEL_TXP_FORCE_TEMPERATURE;
  if (status != NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    return kCalibRunDone;
  }
  if (d->channel != -1 && !(d->flags & (BRISEL_TXP_MEASURE_ARMED | BRISEL_TXP_MEAS_PENDING))) {
    reInitializeTxPowCalib(d);
    d->flags |= BRISEL_TXP_MEASURE_ARMED;
  }
  return kCalibRunDone;
}

// The query block is read and written in place and must be at least 24 bytes long. In: band at 0,
// channel at 4, wanted power at 6, rate index at 8 and mode at 20. Out: power at 7 (mode 1), gains
// at 12 and 13, the usable flag at 16.
NDIS_STATUS mTxCalibGetPower(CalibSlot* slot, UCHAR* q) {
  BriselTxPowerData* d = brlData(slot);
  if (!d || !q || !slot->service) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  ULONG band = 0, rate = 0, mode = 0;
  RtlCopyMemory(&band, q, 4);
  RtlCopyMemory(&rate, q + 8, 4);
  RtlCopyMemory(&mode, q + 20, 4);
  const LONG channel = q[4] | (q[5] << 8);
  // The rate index comes from the caller: only the twelve entries have gains and ceilings.
  if (rate >= kBrlRates || band > 1) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  CvxTableLock lock(slot->service, false);
  UCHAR* info = lock.held() ? brlChannelInfo(slot->service, static_cast<LONG>(band), channel, nullptr) : nullptr;
  if (!info) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  const ULONG usable = (info[kChannelInfoFlags] & (CHANNEL_FLAG_VALID | CHANNEL_FLAG_ACTIVE)) ==
                       (CHANNEL_FLAG_VALID | CHANNEL_FLAG_ACTIVE);
  RtlCopyMemory(q + 16, &usable, 4);
  LONG p = static_cast<CHAR>(q[6]);
  // Mode 1 also applies the channel maximum and a floor of 0, and returns the resulting power. The
  // other modes apply just the ceiling of the rate.
  if (mode == 1) {
    p = Min(p, MaxPower(info));
    if (p < 0) p = 0;
  }
  p = Min(p, GroupOf(d, static_cast<LONG>(band), channel)->ceiling[rate]);
  if (mode == 1) q[7] = static_cast<UCHAR>(p);
  const ChannelTxPowerEntry* e = brlEntry(info, rate);
  // The stored index belongs to the entry's target, so the difference is added in half-dB steps:
  // target 15 at index 30 asked for 12 gives index 36.
  const LONG i = brlClamp(2 * (e->targetPower - p) + e->powerIndex);
  q[12] = d->powerTable[band][i].radioGain;
  q[13] = d->powerTable[band][i].dspGain;
  return NDIS_STATUS_SUCCESS;
}
