// Tolvar transmit power: the EEPROM measurements, the gain table, one channel's
// computation with its table and report, the set-up list, temperature and periodic work.
#include "platform/kernel/kernel.h"
#include "win_driver/framework/memory.h"
#include "win_driver/framework/trace.h"
#include "win_driver/lower_mac/calibration/mcalib_tlz_internal.h"
#include "win_driver/lower_mac/core/mmac_ordinals.h"

namespace {

// Three DSP gains make up one radio gain step: as the power index climbs by one, the DSP gain
// drops through 110, 104 and 98, then the radio gain drops by one and the cycle restarts.
constexpr UCHAR kDspSteps[3] = {110, 104, 98};

LONG64 Now() {
  LARGE_INTEGER t;
  KeQuerySystemTime(&t);
  return t.QuadPart;
}
LONG Min(LONG a, LONG b) { return a < b ? a : b; }
LONG Abs(LONG v) { return v < 0 ? -v : v; }

// Maps a channel to its 8-byte entry in the EEPROM list of layouts 2-4. The two index columns
// differ only for channels 38 and 46.
struct ChannelIndex {
  UCHAR channel, index, index40;
};
// Channels 3-9 are missing because tlzGetChannelCalibIndex computes them. Channel 1 is missing
// because its index is the fallback value 0.
constexpr ChannelIndex kIndex[] = {
    {2, 1, 1},       {10, 9, 9},      {11, 10, 10},    {12, 11, 11},    {13, 12, 12},    {34, 13, 13},
    {36, 14, 14},    {38, 15, 49},    {40, 16, 16},    {42, 17, 17},    {44, 18, 18},    {46, 19, 50},
    {48, 20, 20},    {52, 21, 21},    {54, 51, 51},    {56, 22, 22},    {60, 23, 23},    {62, 52, 52},
    {64, 24, 24},    {100, 25, 25},   {102, 53, 53},   {104, 26, 26},   {108, 27, 27},   {110, 54, 54},
    {112, 28, 28},   {116, 29, 29},   {118, 55, 55},   {120, 30, 30},   {124, 31, 31},   {126, 56, 56},
    {128, 32, 32},   {132, 33, 33},   {134, 57, 57},   {136, 34, 34},   {140, 35, 35},   {145, 36, 36},
    {149, 37, 37},   {151, 58, 58},   {153, 38, 38},   {157, 39, 39},   {159, 59, 59},   {161, 40, 40},
    {165, 41, 41},
};

// The widths of the set-up list: bit 0 20 MHz, bit 1 40 MHz lower, bit 2 40 MHz upper.
struct SetupRow {
  UCHAR bandFlag, channel, widths;
};
constexpr UCHAR W20 = 1, WLOW = 2, WUP = 4;

// The temperature factor of a sub-band group, numerator / denominator.
constexpr LONG kFactorNum[kTlzSubBands] = {2, 1, 1, 1, 1};
// Execute multiplies the temperature difference by this fraction and rounds. At 9 degrees above
// the measured temperature, group 4 (1/3) gives 3 index steps and group 0 (2/9) gives 2.
constexpr LONG kFactorDen[kTlzSubBands] = {9, 4, 4, 4, 3};

// The stored signed maximum is doubled to reach half-dB. A result outside 0-34, or a missing
// record, yields 34: a stored 15 gives 30, while 20 would give 40 and so gives 34.
LONG RegulatoryLimit(const UCHAR* info) {
  if (!info) return kTlzRegulatoryMax;
  const LONG l = 2 * static_cast<CHAR>(info[kChannelInfoMaxPower]);
  return l < 0 || l > kTlzRegulatoryMax ? kTlzRegulatoryMax : l;
}

// Interpolates each field of the block's two measured channels of a band for `channel`.
void Interpolate(const TlzChannelCalib& a, const TlzChannelCalib& b, LONG channel, TlzChannelCalib* out) {
  out->channel = static_cast<UCHAR>(channel);
  const LONG c1 = a.channel, c2 = b.channel;
  for (ULONG c = 0; c < kTlzChains; c++) {
    for (ULONG i = 0; i < 3; i++) {
      const TlzCalibMeasurement& x1 = a.m[c][i];
      const TlzCalibMeasurement& x2 = b.m[c][i];
      TlzCalibMeasurement& o = out->m[c][i];
      // Equal measured channels would make the divisor below zero, so the first measurement is
      // taken as it is.
      if (c1 == c2) {
        o = x1;
        continue;
      }
      // Linear interpolation anchored at the second channel, with a single rounding. For channels
      // 36 and 44 holding 20 and 24, channel 40 gives 24 + round(-4 * 4 / 8) = 22.
      auto field = [&](LONG v1, LONG v2) { return v2 + tlzRoundDiv((v1 - v2) * (c2 - channel), c2 - c1); };
      o.temperature = static_cast<UCHAR>(field(x1.temperature, x2.temperature));
      o.gainIndex = static_cast<UCHAR>(field(x1.gainIndex, x2.gainIndex));
      o.power = static_cast<UCHAR>(field(x1.power, x2.power));
      o.pa = static_cast<CHAR>(field(x1.pa, x2.pa));
    }
  }
}

}  // namespace

// Adds half the divisor before an integer division of the magnitudes and restores the sign last,
// so 7/2 gives 4 and -7/2 gives -4.
LONG tlzRoundDiv(LONG x, LONG y) {
  if (y == 0) {
    BREADCRUMB();
    return 0;
  }
  // The 64-bit magnitudes keep the negation of the smallest LONG and the doubling below from
  // overflowing.
  const LONG64 ax = x < 0 ? -static_cast<LONG64>(x) : x, ay = y < 0 ? -static_cast<LONG64>(y) : y;
  const LONG64 q = (ay + 2 * ax) / (2 * ay);
  return static_cast<LONG>(((x < 0) != (y < 0)) ? -q : q);
}

// The group selects both the temperature factor and the row of the per-chain adjustments in
// ordinal 40. A channel such as 25 gets -1, which makes Execute refuse it.
LONG tlzSubBandGroup(LONG c) {
  if (c >= 1 && c <= 20) return 4;
  if (c >= 34 && c <= 43) return 0;
  if (c >= 44 && c <= 70) return 1;
  if (c >= 71 && c <= 124) return 2;
  if (c >= 125 && c <= 200) return 3;
  return -1;
}

// For 40 MHz the caller passes the centre channel, not the primary one. Channels 3-9 map to 2-8 at
// 20 MHz and to 42-48 at 40 MHz; the others come from the table.
ULONG tlzGetChannelCalibIndex(LONG channel, LONG isHt40) {
  if (channel >= 3 && channel <= 9) return static_cast<ULONG>(isHt40 ? channel + 39 : channel - 1);
  for (const ChannelIndex& e : kIndex)
    if (e.channel == channel) return isHt40 ? e.index40 : e.index;
  // Index 0 is the entry of channel 1, and a channel that is not listed ends up on it too.
  return 0;
}

void tlzGetGainsForPowerIndex(LONG i, LONG bandFlag, UCHAR* radio, UCHAR* dsp) {
  LONG r = 0, d = 0;
  if (bandFlag == 1) {
    i = i < 0 ? 0 : i > 98 ? 98 : i;
    if (i <= 47) {
      r = 63 - i / 3;
      d = kDspSteps[i % 3];
    } else if (i <= 68) {
      // The radio gain jumps from 48 at index 47 to 6 at index 48 and reaches 0 at index 66.
      r = 6 - (i - 48) / 3;
      d = kDspSteps[i % 3];
    } else {
      // With the radio gain exhausted at 0, only the DSP gain still falls, one per index, from 97
      // at index 69 to 68 at index 98.
      d = 97 - (i - 69);
    }
  } else {
    i = i < -9 ? -9 : i > 98 ? 98 : i;
    // The two lowest indices keep the top radio gain and raise the DSP gain above the usual three
    // steps.
    if (i == -9) {
      r = 63;
      d = 123;
    } else if (i == -8) {
      r = 63;
      d = 117;
    } else if (i <= 40) {
      // The offset of 7 makes index -7 the start of the first triple and keeps the division and
      // remainder from going negative.
      r = 63 - (i + 7) / 3;
      d = kDspSteps[(i + 7) % 3];
    } else if (i <= 50) {
      r = 37 - (i - 41) / 3;
      d = kDspSteps[(i - 41) % 3];
    } else if (i <= 68) {
      // This segment counts from 50, the last index of the previous one, so index 51 starts with
      // the second DSP step: radio gain 24, DSP gain 104. The next segment counts from 68 in the
      // same way.
      r = 24 - (i - 50) / 3;
      d = kDspSteps[(i - 50) % 3];
    } else if (i <= 94) {
      r = 8 - (i - 68) / 3;
      d = kDspSteps[(i - 68) % 3];
    } else {
      d = 98 - 5 * (i - 94);
    }
  }
  *radio = static_cast<UCHAR>(r);
  *dsp = static_cast<UCHAR>(d);
}

// Lower indices mean more gain, so this floor caps the gain. Only positions 0-4 of each group of
// eight may use the negative indices, and only at 5 GHz.
LONG tlzGetIndexFloor(ULONG position, LONG bandFlag) {
  const ULONG m = position % 8;
  return bandFlag == 1 || m >= 5 ? 0 : -9;
}

// Half-dB kept below the saturation power. With a saturation of 38, position 7 is limited to 18
// and position 0 to 28.
LONG tlzBackoff(ULONG position) {
  if (position == kTlzCckPosition) return 10;
  switch (position % 8) {
    case 5: return 15;
    case 6: return 17;
    case 7: return 20;
    default: return 10;
  }
}

// The ordinal holds kelvin. Clamping bounds the result to -10 to 137 degrees, and the initial 300
// reads as 27.
LONG prvmGetCurrentTemperature(CalibSlot* slot) {
  if (!slot || !slot->service) return 40;
  LONG k = static_cast<LONG>(prvMcalibOrdinal(slot->service, MIB_TEMPERATURE));
  k = k < 263 ? 263 : k > 410 ? 410 : k;
  return k - 273;
}

// One step per 7 units of difference, rounded, and doubled when the current voltage is the higher
// one: +7 gives 2 and -7 gives -1. Results beyond 2 steps either way are dropped to 0, so +14,
// which would give 4, has no effect.
LONG prvmGetVoltageCompensation(LONG eepromVoltage, LONG currentVoltage) {
  if (eepromVoltage == kTlzNoVoltage || currentVoltage == kTlzNoVoltage) return 0;
  const LONG d = currentVoltage - eepromVoltage;
  LONG z = (2 * Abs(d) + 7) / 14;
  if (d < 0) z = -z;
  if (d > 0) z *= 2;
  if (z < -2 || z > 2) {
    BREADCRUMB();
    return 0;
  }
  return z;
}

// The shared lookup takes the band flag inverted, hence 1 - bandFlag. The returned pointers lead
// into the channel table, so they may be used only while the caller holds its locker.
UCHAR* tlzChannelInfo(CalibService* s, LONG bandFlag, LONG channel, LONG isHt40, LONG upper, UCHAR** eeprom) {
  return cvxGetChannelCurrentInfo(s, 1 - bandFlag, channel, isHt40, upper, eeprom);
}

// The payload is copied into the flow's arena because callers such as Execute build it on their
// stack. Any failure of the send itself is reported as STATUS_UNSUCCESSFUL.
NDIS_STATUS tlzSend(CalibSlot* slot, FlowContext* flow, UCHAR id, const void* payload, USHORT length) {
  void* copy = flow ? cfAllocate(flow, length) : nullptr;
  if (!slot || !copy) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  RtlCopyMemory(copy, payload, length);
  HostCommand command = {};
  command.commandId = id;
  command.length = length;
  command.payload = copy;
  command.flowContext = flow;
  return mmacCalibSendCommand(slot, &command, slot, slot->completion) == NDIS_STATUS_SUCCESS ? NDIS_STATUS_SUCCESS
                                                                                           : STATUS_UNSUCCESSFUL;
}

NDIS_STATUS getCurrentBandChannel(CalibSlot* slot, TlzRxon* out, ULONG ordinal) {
  if (!slot || !slot->service || !slot->service->varLenTable) return STATUS_UNSUCCESSFUL;
  UCHAR rxon[kCvxRxonMinLength];
  NDIS_STATUS status;
  {
    // The locker covers only the copy into the local buffer; decoding works on that copy after the
    // release.
    CvxTableLock lock(slot->service, true);
    status = lock.held() ? mibOrdVarLenTblRead(slot->service->varLenTable, ordinal, sizeof(rxon), rxon)
                         : STATUS_UNSUCCESSFUL;
  }
  if (status != NDIS_STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
  ULONG flags = 0;
  RtlCopyMemory(&flags, rxon + kCvxRxonFlags, 4);
  // Bit 0 of the RXON flags marks 2.4 GHz, a nonzero value in bits 25-26 marks 40 MHz, and bit 22
  // places the control channel in the upper half. The last is ignored for 20 MHz.
  out->bandFlag = static_cast<LONG>(flags & 1);
  out->channel = rxon[kCvxRxonChannel] | (rxon[kCvxRxonChannel + 1] << 8);
  out->isHt40 = (flags & (3u << 25)) ? 1 : 0;
  out->upper = out->isHt40 && (flags & (1u << 22)) ? 1 : 0;
  return NDIS_STATUS_SUCCESS;
}

// Versions 2-4 read one indexed entry; version 5 and later read a block and interpolate between
// two measured channels. The output is untouched when the version check fails and may be partly
// filled on later failures.
NDIS_STATUS getTlzEepromData(CalibSlot* slot, LONG channel, LONG bandFlag, LONG isHt40, LONG upper, TlzEepromData* out) {
  TlzTxPowerData* d = tlzData(slot);
  if (!d || !slot->service || !out) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  CalibService* s = slot->service;
  Alon* alon = s->alon;
  UCHAR version[2] = {};
  if (alonExQueryEeprom(alon, kTlzEepromVersion, 2, version) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
  const ULONG v = version[0] | (version[1] << 8);
  if (v < 2) return STATUS_UNSUCCESSFUL;
  AlonMib info = {};
  if (alon) alonGetMib(alon, &info);
  // This also refreshes the record's offset, which Execute adds to the gain index of position 32,
  // so Execute must call this function before its loop.
  d->cckOffset = (info.revision & 0x0C) == 0x08 ? 5 : 9;
  // Moves from the primary channel to the centre: 36 as the lower half and 40 as the upper half
  // both become 38.
  if (isHt40) channel = upper ? channel - 2 : channel + 2;
  RtlZeroMemory(out, sizeof(*out));
  if (v < 5) {
    UCHAR sat[2] = {kTlzDefaultSaturation, kTlzDefaultSaturation};
    if (alonExQueryEeprom(alon, kTlzEepromSaturation, 2, sat) != STATUS_SUCCESS)
      sat[0] = sat[1] = kTlzDefaultSaturation;
    out->saturation = bandFlag == 1 ? sat[0] : sat[1];
    // These layouts carry no voltage, and this marker makes the voltage compensation come out as
    // 0.
    out->voltage = kTlzNoVoltage;
    const ULONG index = tlzGetChannelCalibIndex(channel, isHt40);
    UCHAR entry[8];
    if (index >= kTlzIndexedEntries ||
        alonExQueryEeprom(alon, kTlzEepromIndexed + 8 * index, sizeof(entry), entry) != STATUS_SUCCESS)
      return STATUS_UNSUCCESSFUL;
    out->calib.channel = static_cast<UCHAR>(channel);
    // An entry holds one measurement per chain. Repeating it in all three places gives equal
    // powers, so Execute takes its detector value directly instead of interpolating.
    for (ULONG c = 0; c < kTlzChains; c++)
      for (ULONG i = 0; i < 3; i++) RtlCopyMemory(&out->calib.m[c][i], entry + 4 * c, 4);
    return NDIS_STATUS_SUCCESS;
  }
  UCHAR block[kTlzEepromBlockBytes];
  if (alonExQueryEeprom(alon, kTlzEepromBlock, sizeof(block), block) != STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
  {
    // Publishing the header is not needed for the calculation, so a failure here leaves only a
    // breadcrumb.
    CvxTableLock lock(s, true);
    if (!lock.held() || !s->varLenTable ||
        mibOrdVarLenTblSet(s->varLenTable, MIB_VL_TLZ_CALIB_HEADER, 8, block) != NDIS_STATUS_SUCCESS)
      BREADCRUMB();
  }
  out->version5 = 1;
  out->voltage = static_cast<SHORT>(block[2] | (block[3] << 8));
  const UCHAR sat = bandFlag == 1 ? block[0] : block[1];
  out->saturation = sat ? sat : kTlzDefaultSaturation;
  for (ULONG b = 0; b < kTlzEepromBands; b++) {
    // After the 4-byte header come eight bands of 52 bytes: the first and last channel, then two
    // 25-byte channel measurements. That accounts for 4 + 8 * 52 = 420 bytes.
    const UCHAR* band = block + 4 + 52 * b;
    // A first channel of 0 marks an empty band. Both limits are inclusive, and the first matching
    // band wins.
    if (band[0] == 0 || channel < band[0] || channel > band[1]) continue;
    TlzChannelCalib first, second;
    RtlCopyMemory(&first, band + 2, sizeof(first));
    RtlCopyMemory(&second, band + 2 + sizeof(first), sizeof(second));
    Interpolate(first, second, channel, &out->calib);
    out->bandNumber = b;
    return NDIS_STATUS_SUCCESS;
  }
  BREADCRUMB();
  return STATUS_UNSUCCESSFUL;
}

NDIS_STATUS mcalibTlzTxPowerInitData(CalibSlot* slot) {
  if (!slot || !slot->service) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  TlzTxPowerData* d = nullptr;
  for (ULONG attempt = 0; attempt < 7 && !d; attempt++)
    d = static_cast<TlzTxPowerData*>(OsAllocateZeroedMemory(sizeof(TlzTxPowerData)));
  if (!d) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  slot->txPowerData = d;
  d->unused = kTlzNoTemperature;
  // In degrees C, 300 is far above the 137 that can be read, so the first temperature check always
  // sees a large difference unless Execute has run before.
  d->lastTemperature = kTlzNoTemperature;
  d->cckOffset = 9;
  CalibService* s = slot->service;
  const UCHAR zeros[8 * kTlzSubBands] = {};
  {
    CvxTableLock lock(s, true);
    if (!lock.held() || !s->varLenTable ||
        mibOrdVarLenTblSet(s->varLenTable, MIB_VL_TLZ_CHAIN_ADJUST, sizeof(zeros), zeros) != NDIS_STATUS_SUCCESS)
      BREADCRUMB();
  }
  // Here the same constant counts as kelvin, so the temperature reads as 27 degrees C until a real
  // value arrives.
  mibOrdTblSet(s->ordTable, MIB_TEMPERATURE, kTlzNoTemperature);
  return NDIS_STATUS_SUCCESS;
}

void mcalibTlzTxPowerFree(CalibSlot* slot) {
  if (!slot || !slot->txPowerData) return;
  OsFreeMemory(slot->txPowerData);
  // Clearing the pointer makes tlzData return null afterwards and a second free harmless.
  slot->txPowerData = nullptr;
}

// Reads the EEPROM and ordinals first, then fills the channel record under its locker, and stores
// the report and sends only after the release. With `send` false it stops once the record is
// filled.
NDIS_STATUS mcalibTlzTxPowerExecute(CalibSlot* slot, FlowContext* flow, LONG bandFlag, LONG channel, LONG isHt40,
                                    LONG upper, LONG requested, bool send) {
  TlzTxPowerData* d = tlzData(slot);
  CalibService* s = slot ? slot->service : nullptr;
  // The group follows the primary channel, whereas the EEPROM data is taken at the centre of a 40
  // MHz channel.
  const LONG g = tlzSubBandGroup(channel);
  if (!d || !s || g < 0) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  TlzEepromData e;
  if (getTlzEepromData(slot, channel, bandFlag, isHt40, upper, &e) != NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  // Layouts before version 5 switch the closed loop off, and nothing in this function turns it on
  // again.
  if (!e.version5) d->flags |= TLZ_TXP_NO_CLOSED_LOOP;
  const LONG S = e.saturation;
  const LONG T = prvmGetCurrentTemperature(slot);
  // Recorded for computations without `send` too, since the temperature check compares against the
  // latest computation.
  d->lastTemperature = T;
  const LONG voltage = static_cast<LONG>(prvMcalibOrdinal(s, kTlzMibVoltageCalibResult));
  const LONG Z = prvmGetVoltageCompensation(e.voltage, voltage);
  LONG adjust[kTlzSubBands][kTlzChains] = {};
  {
    CvxTableLock lock(s, true);
    if (lock.held() && s->varLenTable &&
        mibOrdVarLenTblRead(s->varLenTable, MIB_VL_TLZ_CHAIN_ADJUST, sizeof(adjust), adjust) != NDIS_STATUS_SUCCESS)
      RtlZeroMemory(adjust, sizeof(adjust));
  }
  TlzTxPowerReport* report = nullptr;
  if (send) {
    // Allocated before the channel-table locker is taken; each path below must free it.
    report = static_cast<TlzTxPowerReport*>(OsAllocateZeroedMemory(sizeof(TlzTxPowerReport)));
    if (!report) {
      BREADCRUMB();
      return STATUS_UNSUCCESSFUL;
    }
  }
  TlzTxPowerTablePayload payload = {};
  LONG L = 0;
  UCHAR head[4] = {}, limit[4] = {};
  {
    CvxTableLock lock(s, false);
    UCHAR* eeprom = nullptr;
    UCHAR* info = lock.held() ? tlzChannelInfo(s, bandFlag, channel, isHt40, upper, &eeprom) : nullptr;
    if (!info) {
      BREADCRUMB();
      lock.Release();
      if (report) OsFreeMemory(report);
      return STATUS_UNSUCCESSFUL;
    }
    // Copied out because both pointers lose their protection with the locker, while the values are
    // needed after the send.
    RtlCopyMemory(head, info, sizeof(head));
    RtlCopyMemory(limit, eeprom, sizeof(limit));
    L = RegulatoryLimit(info);
    for (ULONG r = 0; r < kTlzPositions; r++) {
      // Two chains at equal power add up to 3 dB more, so each one gets 6 half-dB less.
      const LONG Lr = tlzTwoChain(r) ? L - 6 : L;
      // Without a request, the lower of saturation minus backoff and the regulatory limit wins.
      // For saturation 38, limit 30 and position 8 that is min(28, 24) = 24.
      const LONG v = requested != kTlzNoRequest ? requested : Min(S - tlzBackoff(r), Lr);
      const LONG F = tlzGetIndexFloor(r, bandFlag);
      if (report) {
        report->positions[r].backoff = tlzBackoff(r);
        report->positions[r].target = v;
      }
      for (ULONG c = 0; c < kTlzChains; c++) {
        const TlzCalibMeasurement* m = e.calib.m[c];
        const LONG I = tlzRoundDiv((T - m[1].temperature) * kFactorNum[g], kFactorDen[g]);
        const LONG E = tlzTwoChain(r) ? adjust[g][c] : 0;
        // Starts from the middle measurement and adds one index step for each half-dB the target
        // lies below it. With power 30, gain index 20, target 24, I = 3 and no other terms, N = 30
        // + 20 - 3 - 24 = 23.
        LONG N = static_cast<CHAR>(E + m[1].power + m[1].gainIndex - Z - I - v);
        if (N < F) N = F;
        // Added after the floor, so position 32 keeps its full offset even when the floor applies.
        if (r == kTlzCckPosition) N += d->cckOffset;
        LONG expected = kTlzNoPa;
        // A detector value is expected only for targets of 18-34 half-dB outside position 32;
        // elsewhere the entry keeps kTlzNoPa.
        if (v >= 18 && v <= 34 && r < kTlzCckPosition) {
          // Picks the pair of measurements around the target: the lower pair when the middle power
          // reaches it, otherwise the upper pair. A target beyond the outer measurements is
          // extrapolated.
          const ULONG u = m[1].power >= v ? 1 : 2;
          const TlzCalibMeasurement& U = m[u];
          const TlzCalibMeasurement& B = m[u - 1];
          // Equal powers would divide by zero, so the lower measurement is used then. With U at
          // power 34 and detector 30, B at 28 and 18, target 30 gives 30 + round(4 * -12 / 6) =
          // 22.
          expected = U.power == B.power ? B.pa : U.pa + tlzRoundDiv((U.power - v) * (B.pa - U.pa), U.power - B.power);
        }
        ChannelTxPowerEntry* entry = cvxEntry(info, c, r);
        tlzGetGainsForPowerIndex(N, bandFlag, &entry->radioGain, &entry->dspGain);
        // The index is stored as computed; the clamp in tlzGetGainsForPowerIndex affects only the
        // gains.
        entry->powerIndex = static_cast<CHAR>(N);
        entry->targetPower = static_cast<CHAR>(v);
        entry->expectedPa = expected;
        payload.positions[r].radioGain[c] = entry->radioGain;
        payload.positions[r].dspGain[c] = entry->dspGain;
        if (report) {
          report->chains[c].gainIndex = m[1].gainIndex;
          report->chains[c].actualPower = m[1].power;
          report->chains[c].temperature = m[1].temperature;
          report->chains[c].temperatureCompensation = I;
          report->chains[c].twoChainAdjust = adjust[g][c];
          report->positions[r].chains[c].powerIndex = N;
          report->positions[r].chains[c].radioGain = entry->radioGain;
          report->positions[r].chains[c].dspGain = entry->dspGain;
          report->positions[r].chains[c].expectedPa = expected;
          // The corrected index starts out equal to the computed one.
          report->positions[r].chains[c].correctedIndex = N;
        }
      }
    }
  }
  if (!send) return NDIS_STATUS_SUCCESS;
  const bool loop = !(d->flags & TLZ_TXP_NO_CLOSED_LOOP);
  report->state = loop ? 1 : 0;
  report->channel = channel;
  report->bandFlag = bandFlag;
  report->isHt40 = isHt40;
  report->saturation = S;
  report->regulatoryLimit = L;
  report->temperature = T;
  report->voltage = voltage;
  // The report must be stored before the table goes out; if that fails, nothing is sent.
  NDIS_STATUS stored = STATUS_UNSUCCESSFUL;
  {
    CvxTableLock lock(s, true);
    if (lock.held() && s->varLenTable)
      stored = mibOrdVarLenTblSet(s->varLenTable, MIB_VL_TX_POWER_CALIB_REPORT, sizeof(*report), report);
  }
  OsFreeMemory(report);
  if (stored != NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  if (!flow) return WDRV_STATUS_BAD_ARGUMENT;
  payload.bandFlag = static_cast<UCHAR>(bandFlag);
  payload.channel = static_cast<USHORT>(channel);
  if (loop) {
    // The pending flag and the cleared count are set before the send, so that a response finds the
    // record ready.
    payload.measureRequest = 1;
    d->flags |= TLZ_TXP_MEAS_PENDING;
    d->measurementCount = 0;
  }
  if (!s->alon) return WDRV_STATUS_BAD_ARGUMENT;
  const NDIS_STATUS sent = tlzSend(slot, flow, HOST_CMD_TX_POWER_TABLE, &payload, sizeof(payload));
  if (sent != NDIS_STATUS_SUCCESS) return sent;
  // Going through CHAR and LONG extends the sign, so a negative byte stays negative in the
  // ordinal. Both limits change only after a successful send.
  mibOrdTblSet(s->ordTable, MIB_CHANNEL_MAX_TX_POWER, static_cast<ULONG>(static_cast<LONG>(static_cast<CHAR>(head[kChannelInfoMaxPower]))));
  mibOrdTblSet(s->ordTable, MIB_TX_POWER_HW_LIMIT, static_cast<ULONG>(static_cast<LONG>(static_cast<CHAR>(limit[1]))));
  d->correctionCount = 0;
  return NDIS_STATUS_SUCCESS;
}

// Precomputes the records of the listed channels and widths without sending anything, so the later
// channel use finds them filled.
NDIS_STATUS mcalibTlzTxSetChannels(CalibSlot* slot, FlowContext* flow, MacEvent*) {
  static constexpr SetupRow kRows[] = {
      {1, 1, W20 | WUP},    {1, 2, W20 | WUP},    {1, 3, W20 | WUP},    {1, 4, W20 | WUP},    {1, 5, W20 | WLOW | WUP},
      {1, 6, W20 | WLOW | WUP}, {1, 7, W20 | WLOW | WUP}, {1, 8, W20 | WLOW | WUP}, {1, 9, W20 | WLOW | WUP},
      {1, 10, W20 | WLOW},  {1, 11, W20 | WLOW},  {1, 12, W20},         {1, 13, W20},
      {0, 34, W20},         {0, 42, W20},         {0, 140, W20},        {0, 145, W20},        {0, 165, W20},
      {0, 36, W20 | WLOW},  {0, 44, W20 | WLOW},  {0, 52, W20 | WLOW},  {0, 60, W20 | WLOW},  {0, 100, W20 | WLOW},
      {0, 108, W20 | WLOW}, {0, 116, W20 | WLOW}, {0, 124, W20 | WLOW}, {0, 132, W20 | WLOW}, {0, 149, W20 | WLOW},
      {0, 157, W20 | WLOW}, {0, 38, W20 | WUP},   {0, 40, W20 | WUP},   {0, 46, W20 | WUP},   {0, 48, W20 | WUP},
      {0, 56, W20 | WUP},   {0, 64, W20 | WUP},   {0, 104, W20 | WUP},  {0, 112, W20 | WUP},  {0, 120, W20 | WUP},
      {0, 128, W20 | WUP},  {0, 136, W20 | WUP},  {0, 153, W20 | WUP},  {0, 161, W20 | WUP},  {0, 54, WUP},
      {0, 62, WUP},         {0, 102, WUP},        {0, 110, WUP},        {0, 118, WUP},        {0, 126, WUP},
      {0, 134, WUP},        {0, 151, WUP},        {0, 159, WUP},
  };
  if (!tlzData(slot)) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  bool first = true;
  for (const SetupRow& row : kRows) {
    for (UCHAR w : {W20, WLOW, WUP}) {
      if (!(row.widths & w)) continue;
      const NDIS_STATUS status = mcalibTlzTxPowerExecute(slot, flow, row.bandFlag, row.channel, w != W20 ? 1 : 0,
                                                         w == WUP ? 1 : 0, kTlzNoRequest, false);
      // If the very first computation fails, the walk ends, yet success is returned. Later
      // failures are ignored, as a channel may lie in no band of the EEPROM block. Callers
      // therefore see an error only when the slot's record is missing.
      if (first && status != NDIS_STATUS_SUCCESS) {
        BREADCRUMB();
        return NDIS_STATUS_SUCCESS;
      }
      first = false;
    }
  }
  return NDIS_STATUS_SUCCESS;
}

// A change of up to 2 degrees is ignored. Beyond that the whole list is recomputed, which sends
// nothing, so the current channel is then computed once more with `send` set.
NDIS_STATUS mcalibTlzTxCompensateForTemperatureDif(CalibSlot* slot, FlowContext* flow) {
  TlzTxPowerData* d = tlzData(slot);
  if (!d) return STATUS_UNSUCCESSFUL;
  if (Abs(prvmGetCurrentTemperature(slot) - d->lastTemperature) <= 2) return NDIS_STATUS_SUCCESS;
  if (mcalibTlzTxSetChannels(slot, flow, nullptr) != NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  TlzRxon rxon;
  if (getCurrentBandChannel(slot, &rxon) != NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  return mcalibTlzTxPowerExecute(slot, flow, rxon.bandFlag, rxon.channel, rxon.isHt40, rxon.upper, kTlzNoRequest, true);
}

ULONG mcalibTlzTxPowerPeriodical(CalibSlot* slot, FlowContext* flow) {
  TlzTxPowerData* d = tlzData(slot);
  if (!d || !slot->service || !flow) return kCalibRunFailed;
  // Does nothing until a table is marked valid, and leaves a fixed power alone.
  if (!(d->flags & TLZ_TXP_TABLE_VALID) || (d->flags & TLZ_TXP_FIXED_POWER)) return kCalibRunDone;
  const ULONG state = slot->service->processState;
  if (state == CALIB_STATE_RESET || state == CALIB_STATE_RADIO_OFF || state == CALIB_STATE_SUSPENDED) {
    // Dropping the flag makes later runs return early until it is set again.
    d->flags &= ~TLZ_TXP_TABLE_VALID;
    return kCalibRunDone;
  }
  const LONG64 now = Now();
  if (now - d->timeStamp >= static_cast<LONG64>(kTlzForceInterval)) d->timeStamp = now;
  // A failed compensation leaves a breadcrumb, but the run still counts as done.
  if (mcalibTlzTxCompensateForTemperatureDif(slot, flow) != NDIS_STATUS_SUCCESS) BREADCRUMB();
  return kCalibRunDone;
}
