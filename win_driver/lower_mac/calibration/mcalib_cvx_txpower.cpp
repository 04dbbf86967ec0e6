// Calvex transmit-power tables: the slot-1 record, the EEPROM calibration in its two
// layouts, the per-channel targets, indices and gains, temperature and periodic work.
#include "platform/kernel/kernel.h"
#include "win_driver/framework/memory.h"
#include "win_driver/framework/trace.h"
#include "win_driver/lower_mac/calibration/mcalib_cvx_internal.h"
#include "win_driver/lower_mac/core/mmac_ordinals.h"

namespace {

constexpr ULONG kAreaOrigHeader = 4;   // per chain 20 bytes of temperature terms
constexpr ULONG kAreaOrigGroups = 64;  // 64-byte blocks from here
constexpr ULONG kAreaOrigBlock = 64;
constexpr ULONG kAreaNewGroups = 4;
constexpr ULONG kAreaNewBlock = 28;
// Same half-dB scale as the targets, so 40 is 20 dBm. It also keeps rateMax of a sampled group
// positive, since the largest EEPROM backoff is 20.
constexpr LONG kMinGroupMaxPower = 40;
constexpr LONG kDefaultIndex = 59;
constexpr ULONG64 kCompensationInterval = 1800000000ull;  // 180 s in 100 ns

// Assembles a little-endian value byte by byte, so p needs no alignment. The bytes are widened to
// ULONG first, because shifting a promoted int by 24 could reach its sign bit.
LONG Read32(const UCHAR* p) {
  return static_cast<LONG>(static_cast<ULONG>(p[0]) | (static_cast<ULONG>(p[1]) << 8) |
                           (static_cast<ULONG>(p[2]) << 16) | (static_cast<ULONG>(p[3]) << 24));
}

ULONG64 Now() {
  LARGE_INTEGER t;
  KeQuerySystemTime(&t);
  return static_cast<ULONG64>(t.QuadPart);
}

// Channels that take index 59 in the defaults.
bool DefaultChannel(ULONG c) {
  // The band is not looked at, so a number from 1 to 13 gets the same answer on either band.
  // Channel 14 is not listed and falls to index 0.
  if (c >= 1 && c <= 13) return true;
  static constexpr UCHAR k5[] = {34,  36,  38,  40,  42,  44,  46,  48,  52,  54,  56,  60,  62,  64,
                                 100, 102, 104, 108, 110, 112, 116, 118, 120, 124, 126, 128, 132, 134,
                                 136, 140, 145, 149, 151, 153, 157, 159, 161, 165};
  for (UCHAR k : k5)
    if (k == c) return true;
  return false;
}

// Radio gains of the revisions other than 0x94, per four indices.
constexpr UCHAR kRadioGains[21] = {59, 58, 57, 56, 55, 41, 40, 39, 25, 24, 23, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0};
// Fine steps inside one radio gain, picked by index % 4. The 21 radio gains times these four cover
// indices 0 to 83, so kCvxMaxIndex must not pass 83 without longer tables.
constexpr UCHAR kDspGains[4] = {110, 104, 98, 92};
// Used on 5 GHz below index 16, where the radio gain is already 0 and the DSP gain alone sets the
// level. Each step is a factor of about 0.94, roughly half a dB in amplitude. The last two values,
// 110 and 104, match the even and odd values used from index 16 upwards.
constexpr UCHAR kDsp94Band1[16] = {248, 234, 221, 208, 196, 185, 175, 165, 156, 147, 138, 131, 123, 116, 110, 104};
// Subtracted from a group's maximum power to give rateMax. The pattern repeats for every eight of
// the first 24 rate entries.
constexpr LONG kEepromBackoff[8] = {10, 10, 10, 10, 10, 13, 17, 20};
// Backoff (half-dB) of each rate entry's class: 1 -> 0, 2 -> 6, 3 -> 9.
constexpr LONG kRateBackoff[kCvxRateEntries] = {0, 0, 0, 0, 0, 0, 0, 0, 6, 6, 6, 6, 6,
                                                6, 6, 6, 9, 9, 9, 9, 9, 9, 9, 9, 0, 6};

// The channel's record of one kind (0 = 20 MHz, 1 = 40 MHz) under band and index c.
UCHAR* RecordInfo(CalibService* s, LONG band, ULONG c, ULONG kind) {
  return kind ? mibChTlbGetChannelCurrentInfoFat(s->chTable, band, static_cast<UCHAR>(c))
              : mibChTlbGetChannelCurrentInfo(s->chTable, band, static_cast<UCHAR>(c));
}

// A null record counts as disabled, so the table loops pass over channels that the channel table
// does not have.
bool Enabled(const UCHAR* info) { return info && (info[kChannelInfoFlags] & CHANNEL_FLAG_VALID) != 0; }

// The group of a channel for the table computation: group 0 on 2.4 GHz; on 5 GHz the first
// group whose frequency is not below the channel's.
ULONG ChooseGroup(const CvxTxPowerData* d, LONG band, LONG frequency, bool cvx) {
  // Group 0 holds the 2.4 GHz samples and the later groups hold 5 GHz ones, so the search below
  // starts at 1.
  if (band == 0) return 0;
  const ULONG last = cvx ? kCvxGroups - 1 : kCvxGroupsOrig - 1;
  // An unsampled group has frequency 0 and is passed over for a channel with a real frequency. A
  // channel without a known frequency comes in as 0 and stops at group 1.
  for (ULONG g = 1; g <= last; g++)
    if (frequency <= d->groupFreq[g]) return g;
  // Reached when the channel lies above the group frequencies. The older layout takes its last
  // group regardless; the newer one walks down to the highest group that was sampled, with 1 as
  // the last resort.
  if (!cvx) return last;
  for (ULONG g = last; g >= 1; g--)
    if (d->groupFreq[g] != 0) return g;
  return 1;
}

// Both are defined further down, in the second unnamed namespace, next to the interpolation whose
// results they read.
bool NormPowerAllZero(const CvxTxPowerData* d);
ULONG ClosestIndex(const CvxTxPowerData* d, LONG target, ULONG chain, LONG T, bool allZero, LONG* index);

// One table computation over both bands; `cvx` picks the algorithm.
NDIS_STATUS UpdateChannels(CalibSlot* slot, bool cvx) {
  // Works out a target power for each rate entry, turns it into a power index through the
  // calibration samples, and stores the matching gains in the channel record. The coefficients
  // must have been loaded by FillCvxTxPowerCalibCoeffs first.
  CvxTxPowerData* d = cvxData(slot);
  CalibService* s = slot ? slot->service : nullptr;
  if (!d || !s) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  // Cleared first and set again only at the end, so an early return leaves it 0 and the periodic
  // compensation stays off until some table is complete.
  d->tablesValid = 0;
  // The old tablesTemperature is still in place while the new one is determined, because
  // getCvxCurrentTemperature falls back on it when the reported temperature is implausible.
  d->tablesTemperature = getCvxCurrentTemperature(slot);
  const LONG T = d->tablesTemperature;
  UCHAR limits[kCvxLimitAreaLength] = {};
  bool limitsPresent = false;
  // Read before the table lock is taken, so no EEPROM access happens under it. A failed read ends
  // the computation, whereas an area that is merely absent lets it go on without limits.
  if (cvx && !cvxReadLimitArea(slot, limits, &limitsPresent)) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  CvxTableLock lock(s, false);
  if (!lock.held()) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  const bool fixedMax = (d->flags & CVX_TXP_FIXED_MAX) != 0;
  // Each channel's 20 MHz and then 40 MHz record: the records are independent, and the
  // two of a channel share its interpolated samples.
  for (LONG band = 0; band <= 1; band++) {
    for (ULONG c = 0; c < kMibChannelsPerBand; c++) {
      bool interpolated = false, allZero = false;
      // The older layout computes 20 MHz records only; the newer one does both widths.
      for (ULONG kind = 0; kind < (cvx ? 2u : 1u); kind++) {
        UCHAR* info = RecordInfo(s, band, c, kind);
        if (!Enabled(info)) continue;
        CvxChannelCorrectionEntry* corr = getCvxTxCorrectionEntry(d, band, static_cast<LONG>(c));
        const LONG frequency = corr ? corr->frequency : 0;
        const ULONG group = ChooseGroup(d, band, frequency, cvx);
        // Must be stored before the interpolation below, which reads the group back from this
        // entry to choose its sample blocks.
        if (corr) corr->group = static_cast<UCHAR>(group);
        if (cvx && !interpolated) {
          prvCvxTxCalibCalcInterpulatedMeas(slot, band, static_cast<LONG>(c));
          allZero = NormPowerAllZero(d);
          interpolated = true;
        }
        const LONG maxPower = cvxChannelMaxPower(info);
        for (ULONG chain = d->firstChain; chain <= d->lastChain; chain++) {
          // Entries of one target share its index: the last one is kept.
          LONG lastTarget = -1000, lastIndex = 0;
          // In memory both layouts use kCvxGroups as the stride per chain, even though the older
          // EEPROM area is packed with kCvxGroupsOrig.
          const ULONG k = chain * kCvxGroups + group;
          const UCHAR* rateMaxOf = cvx ? d->groupCalib[k].rateMax : d->groupCalibOrig[k].rateMax;
          // The older layout corrects the index by 0.11 per degree away from the calibration
          // temperature. Calibrated at 30 and now at 60, that is -30 * 11 / 100 = -3, and a lower
          // index means more gain for the warmer part. The newer layout keeps 0 here because T
          // already enters its index search.
          LONG delta = 0;
          if (!cvx && !(d->flags & CVX_TXP_NO_TEMPERATURE))
            delta = (d->groupCalibOrig[chain * kCvxGroups + group].calTemperature - T) * 11 / 100;
          for (ULONG j = 0; j < kCvxRateEntries; j++) {
            LONG target;
            if (fixedMax) {
              target = 2 * maxPower;
            } else {
              // Channel maximum in dBm, doubled to half-dB, less the backoff of the rate. A
              // maximum of 15 with entry 16 gives 30 - 9 = 21.
              const LONG base = 2 * maxPower - kRateBackoff[j];
              LONG limit = base;
              // The limit of channel c is byte 2 * c - 1 of the area, in whole dBm: channel 6 uses
              // byte 11, and a 13 there becomes 26. It applies to the first 24 entries of 20 MHz
              // records on channels 1 to 13.
              if (cvx && band == 0 && kind == 0 && j < 24 && c <= 13 && c >= 1 && limitsPresent)
                limit = 2 * static_cast<LONG>(limits[2 * c - 1]);
              target = base;
              // The target ends up as the smallest of base, rateMax and limit, so neither
              // calibration nor limits can raise it above the channel maximum.
              const LONG rateMax = rateMaxOf[j];
              if (rateMax < target) target = rateMax;
              if (limit < target) target = limit;
            }
            // Samples that are all zero leave the index where the defaults put it.
            LONG index = cvx && DefaultChannel(c) ? kDefaultIndex : 0;
            // Within one chain the search depends on nothing but the target, so a repeated target
            // can reuse the result. The starting value -1000 is out of reach of a real target,
            // which forces a search for the first entry.
            if (cvx && target == lastTarget) {
              index = lastIndex;
            } else if (cvx) {
              // Failure means two neighbouring samples have equal power. Records handled so far
              // are already rewritten, and mcalibCvxTxSetChannels covers them with the defaults.
              if (!ClosestIndex(d, target, chain, T, allZero, &index)) {
                BREADCRUMB();
                return STATUS_UNSUCCESSFUL;
              }
              lastTarget = target;
              lastIndex = index;
            } else {
              bool ok = false;
              index = origGetCvxCorrectionClosestPowerIndex(&d->groupCalibOrig[chain * kCvxGroups + group], target, &ok);
              if (!ok) {
                BREADCRUMB();
                return STATUS_UNSUCCESSFUL;
              }
            }
            ChannelTxPowerEntry* e = cvxEntry(info, chain, j);
            // Entries from 24 on run eight indices above the others, at a lower gain, and are
            // clamped here because the addition may pass the highest index.
            const LONG baseIndex = j < 24 ? index : cvxClampIndex(d, index + 8, band);
            e->baseIndex = static_cast<UCHAR>(baseIndex);
            const LONG powerIndex = cvxClampIndex(d, static_cast<CHAR>(e->baseIndex) + delta, band);
            e->powerIndex = static_cast<CHAR>(powerIndex);
            cvxGetGainsForPowerIndex(d, powerIndex, band, &e->radioGain, &e->dspGain);
            e->targetPower = static_cast<CHAR>(target);
            if (j >= 24) e->baseIndex = static_cast<UCHAR>(powerIndex);
          }
        }
      }
    }
  }
  lock.Release();
  d->tablesValid = 1;
  return NDIS_STATUS_SUCCESS;
}

// Copies one group block of the area into the record; false for a block that is refused.
bool LoadGroup(CvxTxPowerData* d, const UCHAR* area, ULONG chain, ULONG group, bool cvx) {
  const ULONG k = chain * kCvxGroups + group;
  UCHAR maxPower, sampleChannel;
  if (cvx) {
    // A block of the newer layout is 28 bytes: the four-byte samples up to byte 23, then maximum
    // power, sample channel and two signed temperature coefficients.
    const UCHAR* b = area + kAreaNewGroups + kAreaNewBlock * (kCvxGroups * chain + group);
    CvxGroupCalib& g = d->groupCalib[k];
    for (ULONG i = 0; i < kCvxSamples; i++) {
      g.samples[i].powerIndex = b[4 * i];
      g.samples[i].power = static_cast<CHAR>(b[4 * i + 1]);
      g.samples[i].detector = b[4 * i + 2];
      g.samples[i].temperature = b[4 * i + 3];
    }
    g.maxPower = maxPower = b[24];
    g.sampleChannel = sampleChannel = b[25];
    g.detectorTempCoef = static_cast<CHAR>(b[26]);
    g.powerTempCoef = static_cast<CHAR>(b[27]);
  } else {
    // A block of the older layout is 64 bytes: samples in bytes 0 to 19, five 32-bit terms from
    // 20, five more from 40, then maximum power, sample channel and calibration temperature in
    // bytes 60 to 62.
    const UCHAR* b = area + kAreaOrigGroups + kAreaOrigBlock * (kCvxGroupsOrig * chain + group);
    CvxGroupCalibOrig& g = d->groupCalibOrig[k];
    for (ULONG i = 0; i < kCvxSamplesOrig; i++) {
      g.samples[i].powerIndex = b[4 * i];
      g.samples[i].power = static_cast<CHAR>(b[4 * i + 1]);
      g.samples[i].detector = b[4 * i + 2];
      g.samples[i].temperature = b[4 * i + 3];
    }
    for (ULONG i = 0; i < 5; i++) {
      g.c[i] = Read32(b + 20 + 4 * i);
      g.dc[i] = Read32(b + 40 + 4 * i);
    }
    g.maxPower = maxPower = b[60];
    g.sampleChannel = sampleChannel = b[61];
    g.calTemperature = b[62];
  }
  // Sample channel 0 marks a group that was not sampled; it is accepted and simply gets frequency
  // 0. A sampled group must reach the minimum power.
  if (sampleChannel != 0 && maxPower < kMinGroupMaxPower) return false;
  CvxChannelCorrectionEntry* e = getCvxTxCorrectionEntry(d, group == 0 ? 0 : 1, sampleChannel);
  const SHORT frequency = e ? static_cast<SHORT>(e->frequency) : 0;
  // A sample channel the correction entries do not know gives no group frequency: the
  // group could not be placed, so the calibration is refused.
  if (sampleChannel != 0 && frequency == 0) return false;
  d->groupFreq[group] = frequency;
  UCHAR* rateMax = cvx ? d->groupCalib[k].rateMax : d->groupCalibOrig[k].rateMax;
  // With a maximum power of 40, entry 0 gets 30, entry 5 gets 27 and entry 7 gets 20; entry 8
  // starts again at 30.
  for (ULONG j = 0; j < kCvxRateEntries; j++) rateMax[j] = static_cast<UCHAR>(maxPower - cvxEepromBackoff(j));
  return true;
}

}  // namespace

// Divides a by a positive m, rounding to the nearest integer with halves going away from zero: 5 /
// 2 gives 12 / 4 = 3, and -5 / 2 gives -12 / 4 = -3. Plain integer division would cut towards zero
// and bias the interpolation.
LONG cvxRound(LONG a, LONG m) {
  if (a > 0) return (2 * a + m) / (2 * m);
  if (a < 0) return (2 * a - m) / (2 * m);
  return 0;
}

LONG cvxGetRatePowerBackoff(ULONG entry) { return entry < kCvxRateEntries ? kRateBackoff[entry] : 0; }

// Entry 15 maps to 15 % 8 = 7 and so to 20, while entries from 24 on take a flat 10.
LONG cvxEepromBackoff(ULONG entry) { return entry >= 24 ? 10 : kEepromBackoff[entry % 8]; }

LONG cvxRateMax(const CvxTxPowerData* d, ULONG chain, ULONG group, ULONG entry) {
  if (chain >= kCvxChains || group >= kCvxGroups || entry >= kCvxRateEntries) return 0;
  const ULONG k = chain * kCvxGroups + group;
  return cvxNewLayout(d) ? d->groupCalib[k].rateMax[entry] : d->groupCalibOrig[k].rateMax[entry];
}

// One array serves both bands: 2.4 GHz channels 1 to 14 take places 0 to 13, and 5 GHz channel c
// takes place 14 + c, so channel 36 is at 50. A non-null result may still have frequency 0, which
// means the channel was never filled in.
CvxChannelCorrectionEntry* getCvxTxCorrectionEntry(CvxTxPowerData* d, LONG band, LONG channel) {
  if (!d) return nullptr;
  if (band == 0) {
    if (channel < 1 || channel > 14) {
      BREADCRUMB();
      return nullptr;
    }
    return &d->corrections[channel - 1];
  }
  // 5 GHz channels 0-196; higher numbers would lie beyond the entries.
  if (channel < 0 || channel > 196) {
    // Numbers 197 to 254 give null without a breadcrumb; values that cannot be a channel number
    // leave one.
    if (channel > 254 || channel < 0) BREADCRUMB();
    return nullptr;
  }
  return &d->corrections[14 + channel];
}

// The groups set here are starting values, and UpdateChannels replaces them for enabled channels
// once the group frequencies are known. Channels left out keep frequency 0, and LoadGroup refuses
// a sample taken on one of them.
void cvxFillChannelCorrectionEntries(CvxTxPowerData* d) {
  auto set = [d](LONG band, LONG c, ULONG frequency, UCHAR group) {
    CvxChannelCorrectionEntry* e = getCvxTxCorrectionEntry(d, band, c);
    if (!e) return;
    e->frequency = static_cast<USHORT>(frequency);
    e->group = group;
  };
  // Channel 6 gives 2412 + 25 = 2437 MHz. Channel 14 lies off this 5 MHz grid and is set by
  // itself.
  for (LONG c = 1; c <= 13; c++) set(0, c, 2412 + 5 * (c - 1), 0);
  set(0, 14, 2484, 0);
  // These high numbers count from 4000 MHz, so channel 184 is 4920 MHz; the other 5 GHz channels
  // count from 5000, so channel 36 is 5180.
  for (LONG c : {183, 184, 185, 187, 188, 189, 192, 196}) set(1, c, 4000 + 5 * c, 2);
  for (LONG c : {7, 8, 11, 12, 16}) set(1, c, 5000 + 5 * c, 2);
  for (LONG c = 34; c <= 48; c += 2) set(1, c, 5000 + 5 * c, 2);
  for (LONG c : {52, 56, 60}) set(1, c, 5000 + 5 * c, 2);
  set(1, 64, 5000 + 5 * 64, 3);
  for (LONG c = 100; c <= 132; c += 4) set(1, c, 5000 + 5 * c, 3);
  for (LONG c : {136, 140}) set(1, c, 5000 + 5 * c, 4);
  for (LONG c = 145; c <= 165; c += 4) set(1, c, 5000 + 5 * c, 4);
}

// Puts the per-chain correction state back to its start. firstChain and lastChain must be set
// beforehand, since they bound the loop.
void resetCvxTxPowCalibData(CvxTxPowerData* d) {
  if (!d) return;
  for (ULONG c = d->firstChain; c <= d->lastChain && c < kCvxChains; c++) {
    d->lastStep[c] = kCvxMaxIndex;
    d->oscillationCount[c] = 0;
    d->chainState[c] = CVX_CHAIN_CORRECTING;
  }
  d->iterations = 0;
}

NDIS_STATUS mcalibCvxTxPowerInitData(CalibSlot* slot) {
  if (!slot || !slot->service) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  auto* d = static_cast<CvxTxPowerData*>(OsAllocateZeroedMemory(sizeof(CvxTxPowerData)));
  if (!d) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  CalibService* s = slot->service;
  // Without an adapter object the record stays zero, and the revision is then derived from 0.
  AlonMib info = {};
  if (s->alon) alonGetMib(s->alon, &info);
  d->hwRevision = info.hardwareFlags;
  // -1 stands for no channel known yet; the compensation sends no power table while it remains.
  d->channel = -1;
  d->band = 1;
  d->flags = CVX_TXP_ACTIVE;
  // getCvxCurrentTemperature accepts a tablesTemperature of up to 150 as a fallback, so this
  // marker has to lie above that to be rejected.
  d->tablesTemperature = d->vpTemperature = kCvxNoTemperature;
  const ULONG revision = cvxRevision(d);
  // The range is inclusive at both ends: chain 1 alone for kCvxRevisionA, chain 0 alone for
  // kCvxRevisionOstrel, chains 0 to 2 otherwise. The reset below relies on it.
  d->firstChain = revision == kCvxRevisionA ? 1 : 0;
  d->lastChain = revision == kCvxRevisionOstrel ? 0 : revision == kCvxRevisionA ? 1 : 2;
  resetCvxTxPowCalibData(d);
  if (s->ordTable) mibOrdTblSet(s->ordTable, MIB_TEMPERATURE, kCvxNoTemperature);
  cvxFillChannelCorrectionEntries(d);
  KeInitializeSpinLock(&d->lock);
  // Attached last, when the lock and the correction entries are ready. The slot owns the record
  // from here until mcalibCvxTxPowerFree.
  slot->txPowerData = d;
  return NDIS_STATUS_SUCCESS;
}

// Clearing the pointer makes a second call harmless and lets the other entry points see that there
// is no record.
void mcalibCvxTxPowerFree(CalibSlot* slot) {
  if (!slot || !slot->txPowerData) return;
  OsFreeMemory(slot->txPowerData);
  slot->txPowerData = nullptr;
}

// With the flag gone, the next mcalibCvxTxSetChannels writes the defaults and the periodic work
// returns at once. The record itself stays allocated.
void mcalibCvxTxPowerInvalidate(CalibSlot* slot) {
  if (CvxTxPowerData* d = cvxData(slot)) d->flags &= ~CVX_TXP_ACTIVE;
}

// From then on the temperature reads as a fixed 40, the older layout gets no index correction, and
// the periodic compensation is skipped.
void mcalibCvxTxPowerMarkOldLayout(CalibSlot* slot) {
  CvxTxPowerData* d = cvxData(slot);
  if (!d) return;
  KIRQL irql;
  KeAcquireSpinLock(&d->lock, &irql);
  d->flags |= CVX_TXP_NO_TEMPERATURE;
  KeReleaseSpinLock(&d->lock, irql);
}

// The version is the first byte of the calibration area. The caller's variable is written only
// when the read succeeds.
NDIS_STATUS prvMmacCalibCvxGetEepromCalibVersion(CalibSlot* slot, UCHAR* version) {
  if (!slot || !slot->service || !version) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  UCHAR v = 0;
  if (cvxEepromRead(slot, kCalibEepromCalibArea, 1, &v) != NDIS_STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
  *version = v;
  return NDIS_STATUS_SUCCESS;
}

// Success with present false means the area was read but holds no limits: either of its first two
// bytes is 0 or 0xFF, the latter being what erased EEPROM gives.
bool cvxReadLimitArea(CalibSlot* slot, UCHAR* area, bool* present) {
  *present = false;
  if (cvxEepromRead(slot, kCvxEepromLimitArea, kCvxLimitAreaLength, area) != NDIS_STATUS_SUCCESS) return false;
  *present = area[0] != 0 && area[0] != 0xFF && area[1] != 0 && area[1] != 0xFF;
  return true;
}

// Answers from the copy in memory when it holds the requested area, and otherwise asks the device.
// A request that fits none of the areas of the copy also goes on to the device path.
NDIS_STATUS cvxEepromRead(CalibSlot* slot, ULONG address, ULONG length, UCHAR* buffer) {
  CvxTxPowerData* d = cvxData(slot);
  if (!d || !slot->service || !buffer) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  if (const CvxEepromCopy* copy = d->eeprom) {
    const UCHAR* from = nullptr;
    UCHAR bit = 0;
    // The first two bytes can come from a copy of just the head or of the whole area, as both sit
    // at the start of calib. The whole area's bit is preferred, so that its failure mark is the
    // one tested below.
    if (address == kCalibEepromCalibArea && length <= 2 && (copy->present & (CVX_EE_HEAD | CVX_EE_CALIB))) {
      from = copy->calib;
      bit = copy->present & CVX_EE_CALIB ? CVX_EE_CALIB : CVX_EE_HEAD;
    } else if (address == kCalibEepromCalibArea && length <= kCalibAreaLength && (copy->present & CVX_EE_CALIB)) {
      from = copy->calib;
      bit = CVX_EE_CALIB;
    } else if (address == kCvxEepromLimitArea && length <= kCvxLimitAreaLength && (copy->present & CVX_EE_LIMITS)) {
      from = copy->limits;
      bit = CVX_EE_LIMITS;
    }
    if (from) {
      // A read that failed when the copy was made is reported as failed again rather than retried
      // on the device.
      if (copy->failed & bit) return STATUS_UNSUCCESSFUL;
      RtlCopyMemory(buffer, from, length);
      return NDIS_STATUS_SUCCESS;
    }
  }
  // While deferring is set the device is not touched, so data the copy lacks counts as a failed
  // read.
  if (d->deferring) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  return alonExQueryEeprom(slot->service->alon, address, length, buffer);
}

// Success does not mean there is a calibration: version 0 also returns success, with
// eepromCalValid 0. Callers have to test eepromCalValid.
NDIS_STATUS FillCvxTxPowerCalibCoeffs(CalibSlot* slot) {
  CvxTxPowerData* d = cvxData(slot);
  if (!d || !slot->service) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  auto* area = static_cast<UCHAR*>(OsAllocateMemory(kCalibAreaLength));
  if (!area) {
    d->eepromCalValid = 0;
    return STATUS_UNSUCCESSFUL;
  }
  // The 1,372-byte read covers the 938 bytes of the newer layout.
  if (cvxEepromRead(slot, kCalibEepromCalibArea, kCalibAreaLength, area) != NDIS_STATUS_SUCCESS) {
    OsFreeMemory(area);
    d->eepromCalValid = 0;
    return STATUS_UNSUCCESSFUL;
  }
  d->calibVersion = area[0];
  if (area[0] == 0) {
    OsFreeMemory(area);
    d->eepromCalValid = 0;
    return NDIS_STATUS_SUCCESS;
  }
  // Version 4 and up use the newer layout. An area read as all 0xFF also comes this way, and
  // LoadGroup then refuses it because channel 255 has no correction entry.
  const bool cvx = area[0] >= 4;
  const ULONG groups = cvx ? kCvxGroups : kCvxGroupsOrig;
  for (ULONG c = d->firstChain; c <= d->lastChain; c++) {
    bool sampled = false;
    for (ULONG g = 0; g < groups; g++) {
      // Points at the sample channel byte of the block, offset 25 or 61, the same byte that
      // LoadGroup checks.
      const UCHAR* block = cvx ? area + kAreaNewGroups + kAreaNewBlock * (kCvxGroups * c + g) + 25
                               : area + kAreaOrigGroups + kAreaOrigBlock * (kCvxGroupsOrig * c + g) + 61;
      sampled = sampled || *block != 0;
      if (!LoadGroup(d, area, c, g, cvx)) {
        BREADCRUMB();
        OsFreeMemory(area);
        d->eepromCalValid = 0;
        return STATUS_UNSUCCESSFUL;
      }
    }
    // A chain without a single sampled group has nothing to compute its indices from.
    if (!sampled) {
      BREADCRUMB();
      OsFreeMemory(area);
      d->eepromCalValid = 0;
      return STATUS_UNSUCCESSFUL;
    }
    // The older layout has five 32-bit terms per chain ahead of the blocks. The last term of chain
    // 2 starts at 4 + 40 + 16 = 60, so they end exactly where the blocks begin at 64.
    if (!cvx)
      for (ULONG k = 0; k < 5; k++) d->tempCoef[c][k] = Read32(area + kAreaOrigHeader + 20 * c + 4 * k);
  }
  OsFreeMemory(area);
  d->eepromCalValid = 1;
  return NDIS_STATUS_SUCCESS;
}

// Reloads the calibration and fills the channel records from it, falling back on the defaults
// whenever that is not possible. The status tells whether the fallback was expected or a failure.
NDIS_STATUS mcalibCvxTxSetChannels(CalibSlot* slot, FlowContext*, MacEvent*) {
  CvxTxPowerData* d = cvxData(slot);
  if (!d) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  if (!(d->flags & CVX_TXP_ACTIVE)) {
    cvxTxPowerCalibUpdateChannelDefaults(slot);
    return NDIS_STATUS_SUCCESS;
  }
  // The status is not needed, because each failing path and the version 0 path leave
  // eepromCalValid at 0.
  FillCvxTxPowerCalibCoeffs(slot);
  if (d->eepromCalValid) {
    const NDIS_STATUS status =
        cvxNewLayout(d) ? cvxCvxTxPowerCalibUpdateChannels(slot) : origCvxTxPowerCalibUpdateChannels(slot);
    if (status == NDIS_STATUS_SUCCESS) return status;
    // A calibration whose samples cannot be interpolated leaves the defaults in force,
    // not a half-computed table.
    d->eepromCalValid = 0;
    cvxTxPowerCalibUpdateChannelDefaults(slot);
    return status;
  }
  // With the fixed maximum selected, a missing calibration is no error: the defaults are written
  // and the active flag is dropped.
  if (d->flags & CVX_TXP_FIXED_MAX) {
    d->flags &= ~CVX_TXP_ACTIVE;
    cvxTxPowerCalibUpdateChannelDefaults(slot);
    return NDIS_STATUS_SUCCESS;
  }
  // Without a calibration every flag is cleared, so later calls go straight to the defaults and
  // the periodic work stays idle.
  d->flags = 0;
  cvxTxPowerCalibUpdateChannelDefaults(slot);
  return STATUS_UNSUCCESSFUL;
}

// Writes the two gains alone; the indices and targets in the records keep their former values. It
// needs no calibration data, which makes it usable after any failure.
NDIS_STATUS cvxTxPowerCalibUpdateChannelDefaults(CalibSlot* slot) {
  CvxTxPowerData* d = cvxData(slot);
  if (!d || !slot->service) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  d->tablesValid = 0;
  CvxTableLock lock(slot->service, false);
  if (!lock.held()) return STATUS_UNSUCCESSFUL;
  for (LONG band = 0; band <= 1; band++) {
    for (ULONG kind = 0; kind < 2; kind++) {
      for (ULONG c = 0; c < kMibChannelsPerBand; c++) {
        UCHAR* info = RecordInfo(slot->service, band, c, kind);
        if (!Enabled(info)) continue;
        const LONG index = DefaultChannel(c) ? kDefaultIndex : 0;
        for (ULONG chain = d->firstChain; chain <= d->lastChain; chain++) {
          for (ULONG j = 0; j < kCvxRateEntries; j++) {
            ChannelTxPowerEntry* e = cvxEntry(info, chain, j);
            // Index 59 gives radio gain 6 and DSP gain 92 on revisions other than 0x94, and the
            // later entries use 67, which gives 4 and 92. The gain lookup does its own clamping.
            cvxGetGainsForPowerIndex(d, j < 24 ? index : index + 8, band, &e->radioGain, &e->dspGain);
          }
        }
      }
    }
  }
  lock.Release();
  d->tablesValid = 1;
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS origCvxTxPowerCalibUpdateChannels(CalibSlot* slot) { return UpdateChannels(slot, false); }
NDIS_STATUS cvxCvxTxPowerCalibUpdateChannels(CalibSlot* slot) { return UpdateChannels(slot, true); }

// The value is first cut to a signed byte, so 200 becomes -56 and ends at 0. On kCvxRevisionOstrel
// the 5 GHz floor is 4 instead of 0 unless CVX_TXP_SV_MODE is set.
LONG cvxClampIndex(const CvxTxPowerData* d, LONG x, LONG band) {
  const LONG v = static_cast<CHAR>(x);
  if (cvxRevision(d) == kCvxRevisionOstrel && !(d->flags & CVX_TXP_SV_MODE) && v < 4 && band == 1) return 4;
  if (v < 0) return 0;
  if (v > kCvxMaxIndex) return kCvxMaxIndex;
  return v;
}

// A higher index means less gain. On the common revisions index 30 takes radio entry 7, which is
// 39, and DSP entry 2, which is 98.
void cvxGetGainsForPowerIndex(const CvxTxPowerData* d, LONG index, LONG band, UCHAR* radioGain, UCHAR* dspGain) {
  if (index < 0) index = 0;
  if (cvxRevision(d) != kCvxRevisionOstrel) {
    if (index > kCvxMaxIndex) index = kCvxMaxIndex;
    *radioGain = kRadioGains[index / 4];
    *dspGain = kDspGains[index % 4];
    return;
  }
  // This revision has a radio step every two indices, and the DSP gain covers the odd one. On 5
  // GHz index 20 gives radio gain (20 - 14) / 2 = 3 with 110, and index 21 gives 3 with 104.
  if (index > kCvxMaxIndex94) index = kCvxMaxIndex94;
  if (band == 1 && index < 16) {
    *radioGain = 0;
    *dspGain = kDsp94Band1[index];
    return;
  }
  *radioGain = static_cast<UCHAR>(band == 1 ? (index - 14) / 2 : index / 2);
  *dspGain = (index & 1) ? 104 : 110;
}

// Returns the sample's own index on an exact power match, otherwise a straight line through two
// neighbouring samples. The samples are expected in rising order of power.
LONG origGetCvxCorrectionClosestPowerIndex(const CvxGroupCalibOrig* g, LONG target, bool* ok) {
  *ok = true;
  for (ULONG i = 0; i < kCvxSamplesOrig; i++)
    if (g->samples[i].power == target) return g->samples[i].powerIndex;
  // Picks the segment whose lower end is below the target. Targets outside the samples use the
  // first or last segment and are extrapolated.
  ULONG lo = 0;
  if (target > g->samples[3].power) lo = 3;
  else if (target > g->samples[2].power) lo = 2;
  else if (target > g->samples[1].power) lo = 1;
  const LONG pLo = g->samples[lo].power, pHi = g->samples[lo + 1].power;
  // Equal powers would divide by zero below, so the caller is told through ok that no index could
  // be found.
  if (pLo == pHi) {
    BREADCRUMB();
    *ok = false;
    return 0;
  }
  // Indices carry 19 fraction bits so the result can be rounded by adding half a unit, 1 << 18.
  // Between index 40 at power 20 and index 30 at power 26, target 21 gives 40 - 1.67 = 38.33,
  // hence 38.
  const LONG iLo = static_cast<LONG>(g->samples[lo].powerIndex) << 19;
  const LONG iHi = static_cast<LONG>(g->samples[lo + 1].powerIndex) << 19;
  // The product is taken in 64 bits, since a shifted index already uses up to 27 bits before it is
  // multiplied by the power difference.
  const LONG64 step = static_cast<LONG64>(target - pLo) * (iHi - iLo) / (pHi - pLo);
  return static_cast<LONG>((iLo + step + (1 << 18)) >> 19);
}

// Fills interp and normPower for one channel, and the index search reads them afterwards. They
// hold a single channel at a time, so this must run again before searching for another.
void prvCvxTxCalibCalcInterpulatedMeas(CalibSlot* slot, LONG band, LONG channel) {
  CvxTxPowerData* d = cvxData(slot);
  if (!d || !(d->flags & CVX_TXP_ACTIVE)) return;
  CvxChannelCorrectionEntry* e = getCvxTxCorrectionEntry(d, band, channel);
  const ULONG g = e && e->group < kCvxGroups ? e->group : 0;
  const LONG frequency = e ? e->frequency : 0;
  for (ULONG chain = d->firstChain; chain <= d->lastChain; chain++) {
    // With both pointers on one group and l = 0, every difference below vanishes and the group's
    // own samples come through unchanged.
    const CvxGroupCalib* lo = &d->groupCalib[chain * kCvxGroups + g];
    const CvxGroupCalib* hi = lo;
    LONG l = 0, m = 1;
    // A neighbour group without a frequency cannot be interpolated towards.
    if (band == 1 && g > 1 && d->groupFreq[g - 1] != 0 && d->groupFreq[g] > d->groupFreq[g - 1]) {
      // Interpolates from the group below. For groups at 5200 and 5500 MHz, channel 52 at 5260
      // gives l = 60 and m = 300, so values 100 and 110 become 100 + 2 = 102. A channel above the
      // upper group has l > m and is extrapolated.
      lo = &d->groupCalib[chain * kCvxGroups + g - 1];
      l = frequency - d->groupFreq[g - 1];
      m = d->groupFreq[g] - d->groupFreq[g - 1];
    }
    CvxInterpolatedMeas& out = d->interp[chain];
    for (ULONG i = 0; i < kCvxSamples; i++) {
      const CvxCalibSample& a = lo->samples[i];
      const CvxCalibSample& b = hi->samples[i];
      // The temperature share is removed from each sample before interpolating, because the two
      // groups may have been measured at different temperatures. A power of 30 at temperature 40
      // with coefficient 8 becomes 30 - 320 / 32 = 20.
      const LONG detA = a.detector - lo->detectorTempCoef * a.temperature / 128;
      const LONG detB = b.detector - hi->detectorTempCoef * b.temperature / 128;
      const LONG pwA = a.power - a.temperature * lo->powerTempCoef / 32;
      const LONG pwB = b.power - b.temperature * hi->powerTempCoef / 32;
      out.power[i] = a.power + cvxRound((b.power - a.power) * l, m);
      out.detectorNorm[i] = detA + cvxRound((detB - detA) * l, m);
      out.powerIndex[i] = static_cast<UCHAR>(a.powerIndex + cvxRound((b.powerIndex - a.powerIndex) * l, m));
      d->normPower[chain][i] = pwA + cvxRound((pwB - pwA) * l, m);
    }
    out.detectorTempCoef = static_cast<CHAR>(lo->detectorTempCoef + cvxRound((hi->detectorTempCoef - lo->detectorTempCoef) * l, m));
    out.powerTempCoef = static_cast<CHAR>(lo->powerTempCoef + cvxRound((hi->powerTempCoef - lo->powerTempCoef) * l, m));
  }
}

namespace {

// Looks at every chain, including those outside the active range, which stay zero from the
// allocation. One nonzero sample on any chain is enough to make it false.
bool NormPowerAllZero(const CvxTxPowerData* d) {
  for (ULONG c = 0; c < kCvxChains; c++)
    for (ULONG i = 0; i < kCvxSamples; i++)
      if (d->normPower[c][i] != 0) return false;
  return true;
}

// The closest index with the all-zero test already made for the channel's samples.
ULONG ClosestIndex(const CvxTxPowerData* d, LONG target, ULONG chain, LONG T, bool allZero, LONG* index) {
  const CvxInterpolatedMeas& in = d->interp[chain];
  // Applies to the target the same temperature term that was removed from the samples, now with
  // the current T, so that both sides compare directly. Target 20 at T = 40 with coefficient 8
  // gives 40 - 10 = 30.
  const LONG t = 2 * target - T * in.powerTempCoef / 32;
  for (ULONG i = 0; i < kCvxSamples; i++) {
    if (d->normPower[chain][i] == t) {
      *index = in.powerIndex[i];
      return 1;
    }
  }
  // Stops at the first sample at or above the target, or at the first one with power 0, which ends
  // the usable samples. If neither is met the last sample remains the upper end.
  ULONG k = kCvxSamples - 1;
  for (ULONG i = 0; i < kCvxSamples; i++) {
    if (t <= d->normPower[chain][i] || in.power[i] == 0) {
      k = i;
      break;
    }
  }
  // Steps back from an unused sample to the last usable one, then keeps k at 1 or more so that k -
  // 1 exists. With usable samples 10, 20, 30 and a target of 35, the search stops at k = 3 and the
  // line runs through samples 1 and 2.
  if (in.power[k] == 0 && k > 0) k--;
  if (k < 1) k = 1;
  // Comes before the equality test, which all-zero samples would fail. The index stays as the
  // caller preset it.
  if (allZero) return 1;
  const LONG f = d->normPower[chain][k - 1], h = d->normPower[chain][k];
  if (f == h) {
    BREADCRUMB();
    return 0;
  }
  const LONG iLo = static_cast<LONG>(in.powerIndex[k - 1]) << 19;
  const LONG iHi = static_cast<LONG>(in.powerIndex[k]) << 19;
  const LONG64 step = static_cast<LONG64>(t - f) * (iHi - iLo) / (h - f);
  *index = static_cast<LONG>((iLo + step + (1 << 18)) >> 19);
  return 1;
}

}  // namespace

// Relies on the samples left by the latest prvCvxTxCalibCalcInterpulatedMeas. A return of 1 may
// leave index unchanged, so callers should preset it.
ULONG cvxGetCvxCorrectionClosestPowerIndex(CalibSlot* slot, LONG target, ULONG, ULONG chain, LONG T, LONG* index) {
  CvxTxPowerData* d = cvxData(slot);
  if (!d || chain >= kCvxChains || !index) return 0;
  return ClosestIndex(d, target, chain, T, NormPowerAllZero(d), index);
}

LONG getCvxCurrentTemperature(CalibSlot* slot) {
  CvxTxPowerData* d = cvxData(slot);
  if (!d || !d->eepromCalValid || (d->flags & CVX_TXP_NO_TEMPERATURE)) return 40;
  // The ordinal is in kelvin: 313 gives 40 degrees. Results outside -20 to 150 are discarded in
  // favour of the temperature of the last tables, then that of the calibration.
  const LONG T = static_cast<LONG>(prvMcalibOrdinal(slot->service, MIB_TEMPERATURE)) - 273;
  if (T >= -20 && T <= 150) return T;
  if (d->tablesTemperature <= 150) return d->tablesTemperature;
  if (!cvxNewLayout(d)) {
    // Group 2 of chain 0 supplies the calibration temperature. If its first sample is empty, as
    // when chain 1 is the only active one, chain 1 is used.
    const CvxGroupCalibOrig& g0 = d->groupCalibOrig[0 * kCvxGroups + 2];
    const bool chain0 = g0.samples[0].detector != 0 || g0.samples[0].temperature != 0;
    return chain0 ? g0.calTemperature : d->groupCalibOrig[1 * kCvxGroups + 2].calTemperature;
  }
  const CvxGroupCalib& g0 = d->groupCalib[0 * kCvxGroups + 2];
  return g0.samples[0].detector != 0 ? g0.samples[0].temperature
                                     : d->groupCalib[1 * kCvxGroups + 2].samples[0].temperature;
}

ULONG mcalibCvxTxPowerPeriodical(CalibSlot* slot, FlowContext* flow) {
  CvxTxPowerData* d = cvxData(slot);
  if (!d || !slot->service) {
    BREADCRUMB();
    return kCalibRunFailed;
  }
  if (!(d->flags & CVX_TXP_ACTIVE) || (d->flags & (CVX_TXP_SV_MODE | CVX_TXP_NO_TEMPERATURE))) return kCalibRunDone;
  const ULONG state = slot->service->processState;
  // Dropping the active flag here means a return to another state does not resume the compensation
  // by itself; the flag has to be set again.
  if (state == CALIB_STATE_RESET || state == CALIB_STATE_RADIO_OFF || state == CALIB_STATE_SUSPENDED) {
    d->flags &= ~CVX_TXP_ACTIVE;
    resetCvxTxPowCalibData(d);
    return kCalibRunDone;
  }
  if (d->tablesValid) {
    const ULONG64 now = Now();
    // lastUpdate starts at 0, so the first pass qualifies. The difference is unsigned, so a system
    // clock set back wraps to a huge value and also triggers an update.
    if (now - d->lastUpdate >= kCompensationInterval) {
      // Recorded before the work is done, so a failed compensation waits a full interval before
      // the next attempt.
      d->lastUpdate = now;
      if (mcalibCvxCompensateForTemperatureDif(slot, d, flow) != NDIS_STATUS_SUCCESS) BREADCRUMB();
    }
  }
  return kCalibRunDone;
}

NDIS_STATUS mcalibCvxCompensateForTemperatureDif(CalibSlot* slot, CvxTxPowerData* d, FlowContext* flow) {
  if (!slot || !d || !slot->service) return STATUS_UNSUCCESSFUL;
  CalibService* s = slot->service;
  const LONG T = getCvxCurrentTemperature(slot);
  const LONG diff = T - d->tablesTemperature;
  // Changes of up to five degrees are ignored, and tablesTemperature is left alone, so slow drift
  // adds up until it reaches six.
  if (diff <= 5 && diff >= -5) return NDIS_STATUS_SUCCESS;
  // Has to run before the lock below, because UpdateChannels takes the table lock itself. It
  // searches the indices anew for the current temperature, which is why delta is 0 for this
  // layout.
  if (cvxNewLayout(d) && cvxCvxTxPowerCalibUpdateChannels(slot) != NDIS_STATUS_SUCCESS) BREADCRUMB();
  d->tablesTemperature = T;
  CvxPowerTablePayload payload = {};
  // The payload is filled under the table lock, but the command goes out after the lock's scope
  // has ended.
  bool send = false;
  {
    CvxTableLock lock(s, true);
    if (!lock.held()) return STATUS_UNSUCCESSFUL;
    for (LONG band = 0; band <= 1; band++) {
      for (ULONG kind = 0; kind < 2; kind++) {
        for (ULONG c = 0; c < kMibChannelsPerBand; c++) {
          UCHAR* info = RecordInfo(s, band, c, kind);
          if (!Enabled(info)) continue;
          const CvxChannelCorrectionEntry* corr = getCvxTxCorrectionEntry(d, band, static_cast<LONG>(c));
          const ULONG group = corr && corr->group < kCvxGroups ? corr->group : 0;
          for (ULONG chain = d->firstChain; chain <= d->lastChain; chain++) {
            // Measured from the calibration temperature, not from the previous tables, and added
            // to the stored base index, so repeated runs do not accumulate.
            const LONG delta =
                cvxNewLayout(d) ? 0 : (d->groupCalibOrig[chain * kCvxGroups + group].calTemperature - T) * 11 / 100;
            for (ULONG j = 0; j < kCvxRateEntries; j++) {
              ChannelTxPowerEntry* e = cvxEntry(info, chain, j);
              // The band of the record being compensated, not the current channel's.
              const LONG index = cvxClampIndex(d, static_cast<LONG>(e->baseIndex) + delta, band);
              e->powerIndex = static_cast<CHAR>(index);
              cvxGetGainsForPowerIndex(d, index, band, &e->radioGain, &e->dspGain);
            }
          }
        }
      }
    }
    LONG band = 0, channel = 0, isHt40 = 0, ctrlHigh = 0;
    // If the current channel cannot be read, the band and channel found earlier remain in use.
    if (getCvxCurrentBandChannel(slot, &band, &channel, &isHt40, &ctrlHigh, 0) == NDIS_STATUS_SUCCESS) {
      d->band = band;
      d->channel = channel;
      d->isHt40 = isHt40;
      d->ctrlHigh = ctrlHigh;
    }
    if (d->channel != -1) {
      if (UCHAR* info = cvxGetChannelCurrentInfo(s, d->band, d->channel, d->isHt40, d->ctrlHigh, nullptr)) {
        cvxFillPayloadGains(d, info, &payload);
        // The command numbers the bands the other way round: 1 for 2.4 GHz and 0 for 5 GHz.
        payload.band = d->band == 0 ? 1 : 0;
        payload.channel = static_cast<UCHAR>(d->channel);
        d->flags |= CVX_TXP_MEAS_PENDING;
        send = true;
      }
    }
  }
  if (send) cvxSendPwrTableCmd(flow, slot, d->alsoSecondContext == 1 ? 2 : 0, &payload);
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS getCvxCurrentBandChannel(CalibSlot* slot, LONG* band, LONG* channel, LONG* isHt40, LONG* ctrlHigh,
                                     ULONG second) {
  if (!slot || !slot->service || !slot->service->varLenTable) return STATUS_UNSUCCESSFUL;
  UCHAR rxon[kCvxRxonMinLength];
  if (mibOrdVarLenTblRead(slot->service->varLenTable, second ? MIB_VL_PAN_RXON_SENT : MIB_VL_RXON_SENT, sizeof(rxon),
                          rxon) != NDIS_STATUS_SUCCESS)
    return STATUS_UNSUCCESSFUL;
  // Bit 0 set means 2.4 GHz and yields band 0. Either of bits 25 and 26 means 40 MHz, and bit 22,
  // which counts only then, puts the control channel in the upper half.
  const ULONG flags = static_cast<ULONG>(Read32(rxon + kCvxRxonFlags));
  *band = 1 - static_cast<LONG>(flags & 1);
  *channel = rxon[kCvxRxonChannel] | (rxon[kCvxRxonChannel + 1] << 8);
  *isHt40 = (flags & (3u << 25)) ? 1 : 0;
  *ctrlHigh = *isHt40 && (flags & (1u << 22)) ? 1 : 0;
  return NDIS_STATUS_SUCCESS;
}

UCHAR* cvxGetChannelCurrentInfo(CalibService* s, LONG band, LONG channel, LONG isHt40, LONG ctrlHigh, UCHAR** eeprom) {
  if (!s || !s->chTable) return nullptr;
  // 40 MHz records are filed under the lower channel of the pair: control channel 40 in the upper
  // half looks up 36.
  if (isHt40 && ctrlHigh) channel -= 4;
  if (channel < 0 || channel > 254) return nullptr;
  const UCHAR c = static_cast<UCHAR>(channel);
  UCHAR* info = isHt40 ? mibChTlbGetChannelCurrentInfoFat(s->chTable, band, c)
                       : mibChTlbGetChannelCurrentInfo(s->chTable, band, c);
  // When the caller asks for the EEPROM record as well, a missing one makes the whole lookup fail,
  // so a non-null result guarantees both pointers.
  if (eeprom) {
    *eeprom = isHt40 ? mibChTlbGetChannelEepromInfoFat(s->chTable, band, c)
                     : mibChTlbGetChannelEepromInfo(s->chTable, band, c);
    if (!*eeprom) return nullptr;
  }
  return info;
}
