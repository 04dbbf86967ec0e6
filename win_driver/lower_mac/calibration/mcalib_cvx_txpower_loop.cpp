// Calvex transmit-power closed loop: the power detector's readings in transmit responses
// become measured powers, and the indices of the current channel move towards the targets
// in damped steps until every chain is on target.
#include "platform/kernel/kernel.h"
#include "win_driver/framework/memory.h"
#include "win_driver/framework/trace.h"
#include "win_driver/lower_mac/calibration/mcalib_cvx_internal.h"
#include "win_driver/lower_mac/core/mmac.h"
#include "win_driver/lower_mac/scheduler/msched.h"

namespace {

// Rate entries below 24 get the short limit, the remaining ones the long limit;
// mcalibCvxCorrectPower picks by the rate of the measured response.
constexpr UCHAR kMaxIterationsData = 5;
constexpr UCHAR kMaxIterationsOther = 20;
constexpr LONG kMinMeasuredTarget = 20;  // 10 dBm

// Bits above the 24th are dropped and bit 23 is taken as the sign: 0xFFFFFF becomes -1 and
// 0x7FFFFF stays positive.
LONG SignExtend24(ULONG v) {
  v &= 0xFFFFFF;
  return (v & 0x800000) ? static_cast<LONG>(v | 0xFF000000u) : static_cast<LONG>(v);
}

LONG ShiftReading(ULONG raw) {
  // A raw zero means that no reading was taken. Without this check it would turn into the valid
  // detector value 255.
  if ((raw & 0xFFFFFF) == 0) return kCvxNoReading;
  // Readings are negative fixed-point numbers, moved into the range 0 to 255. For example 0xF9C000
  // is -409600, the shift by 12 gives -100, and the result is 155. What falls outside the range
  // becomes kCvxNoReading.
  return prvMcalibCvxCheckVdet((SignExtend24(raw) >> 12) + 255);
}

LONG Abs(LONG v) { return v < 0 ? -v : v; }

ULONG64 Now() {
  LARGE_INTEGER t;
  KeQuerySystemTime(&t);
  return static_cast<ULONG64>(t.QuadPart);
}

// Common head of both extractions: transmit status, measurement bit, rate entry.
bool Present(const TxResult* r, ULONG txStatus, CvxPaMeasurement* m) {
  // Bit 0 says whether the response carries a measurement and the upper seven bits hold the rate
  // entry, so 0x0B means a measurement at entry 5.
  const UCHAR measurement = txResultPaMeasurement(r);
  if (txStatus != 0 || !(measurement & 1)) {
    BREADCRUMB();
    return false;
  }
  m->rateIndex = static_cast<UCHAR>(measurement >> 1);
  return true;
}

// Revision A has no reading for chain 0, and its first reading belongs to chain 1. The second
// reading is not used there. Code that picks a chain for this revision must start from 1, as
// cvxCvxGetValidPaMeasurement does.
void MapReadings(const CvxTxPowerData* d, const LONG v[3], CvxPaMeasurement* m) {
  if (cvxRevision(d) == kCvxRevisionA) {
    m->detector[0] = kCvxNoReading;
    m->detector[1] = v[0];
    m->detector[2] = v[2];
  } else {
    for (ULONG c = 0; c < kCvxChains; c++) m->detector[c] = v[c];
  }
}

}  // namespace

// Passes 0 to 255 and the marker kCvxNoReading through and turns other values into the marker, so
// a wild reading is treated like a missing one.
LONG prvMcalibCvxCheckVdet(LONG value) {
  if ((value < 0 || value > 255) && value != kCvxNoReading) {
    BREADCRUMB();
    BREADCRUMB();
    return kCvxNoReading;
  }
  return value;
}

// The status says whether a measurement was present, and valid says whether its rate may be used.
// Rate entries 24 and 25 are therefore reported as a success with valid = 0.
NDIS_STATUS origCvxGetValidPaMeasurement(const TxResult* r, ULONG txStatus, CvxPaMeasurement* m, CvxTxPowerData* d,
                                         UCHAR* valid) {
  if (!Present(r, txStatus, m)) return STATUS_UNSUCCESSFUL;
  *valid = m->rateIndex == 24 || m->rateIndex == 25 ? 0 : 1;
  const LONG v[3] = {ShiftReading(txResultPaReading(r, 0)), ShiftReading(txResultPaReading(r, 1)),
                     ShiftReading(txResultPaReading(r, 2))};
  MapReadings(d, v, m);
  return NDIS_STATUS_SUCCESS;
}

// Adds a check on the power to what the older layout requires: the target of the measured rate
// must reach kMinMeasuredTarget. Since the target comes from the channel table, a channel without
// one fails before the response is looked at.
NDIS_STATUS cvxCvxGetValidPaMeasurement(CalibSlot* slot, const TxResult* r, ULONG txStatus, CvxPaMeasurement* m,
                                        CvxTxPowerData* d, UCHAR* valid) {
  LONG target = 0;
  {
    CvxTableLock lock(slot->service, false);
    UCHAR* info = lock.held() ? cvxGetChannelCurrentInfo(slot->service, d->band, d->channel, d->isHt40, d->ctrlHigh, nullptr)
                              : nullptr;
    if (!info) {
      BREADCRUMB();
      return STATUS_UNSUCCESSFUL;
    }
    if (!Present(r, txStatus, m)) return STATUS_UNSUCCESSFUL;
    // One chain's target stands for the others in this check; it is the first chain that has a
    // detector on the given revision.
    const ULONG chain = cvxRevision(d) == kCvxRevisionA ? 1 : 0;
    // An index beyond the table leaves the target at 0, and the range test below then marks the
    // measurement as invalid.
    if (m->rateIndex < kCvxRateEntries) target = cvxEntry(info, chain, m->rateIndex)->targetPower;
  }
  *valid = m->rateIndex != 24 && m->rateIndex != 25 && m->rateIndex < kCvxRateEntries && target >= kMinMeasuredTarget;
  LONG v[3] = {ShiftReading(txResultPaReading(r, 0)), ShiftReading(txResultPaReading(r, 1)),
               ShiftReading(txResultPaReading(r, 2))};
  if (cvxRevision(d) == kCvxRevisionOstrel) {
    const LONG x = SignExtend24(txResultPaReading(r, 0));
    // For this revision the first reading is scaled with selectors from the EEPROM instead. A raw
    // zero is left out, so v[0] keeps the marker for no reading.
    if (x != 0 && prvmNormalizeVdetForOzt(slot, d, x, &v[0]) != NDIS_STATUS_SUCCESS) {
      BREADCRUMB();
      return STATUS_UNSUCCESSFUL;
    }
  }
  MapReadings(d, v, m);
  return NDIS_STATUS_SUCCESS;
}

// Scales a raw reading by a gain and adds an offset, both chosen by two-bit selectors in the
// EEPROM. With x = -409600, gain 2 and offset 8, the product -819200 rounds to -200, and -200 + 8
// * 2 + 255 gives 71.
NDIS_STATUS prvmNormalizeVdetForOzt(CalibSlot* slot, CvxTxPowerData* d, LONG x, LONG* value) {
  UCHAR head[2] = {};
  if (cvxEepromRead(slot, kCalibEepromCalibArea, sizeof(head), head) != NDIS_STATUS_SUCCESS) {
    // Also stops txCvxPowerCalibRxOnSent from updating the channel tables from this EEPROM data.
    d->eepromCalValid = 0;
    return STATUS_UNSUCCESSFUL;
  }
  const UCHAR selectors = head[1];
  ULONG gainSel, offsetSel;
  // One byte serves both bands: the low four bits belong to band 0, the high four to band 1, each
  // with the gain selector below the offset selector.
  if (d->band == 0) {
    gainSel = selectors & 3;
    offsetSel = (selectors >> 2) & 3;
  } else if (d->band == 1) {
    gainSel = (selectors >> 4) & 3;
    offsetSel = (selectors >> 6) & 3;
  } else {
    return STATUS_UNSUCCESSFUL;
  }
  static constexpr LONG kGain[4] = {1, 2, 4, 8};
  static constexpr LONG kOffset[4] = {0, 8, 16, 32};
  const LONG64 product = static_cast<LONG64>(x) * kGain[gainSel];
  // Rounds the magnitude and puts the sign back afterwards, so that negative and positive readings
  // round alike; a plain right shift would round negative values downwards.
  const LONG64 magnitude = ((product < 0 ? -product : product) + 2048) / 4096;
  const LONG R = static_cast<LONG>(product < 0 ? -magnitude : magnitude);
  *value = R + kOffset[offsetSel] * kGain[gainSel] + 255;
  return NDIS_STATUS_SUCCESS;
}

// Returns 1 once the temperature has moved by 5 or more since the last update, which tells
// mcalibCvxTxCheckResponse to rebuild the detector table. Smaller changes are ignored and the
// noted temperature stays, so a slow drift still adds up to an update.
ULONG cvxUpdateVpCoefficientsForTemperature(CalibSlot* slot) {
  CvxTxPowerData* d = cvxData(slot);
  if (!d) return 0;
  const LONG T = getCvxCurrentTemperature(slot);
  if (Abs(T - d->vpTemperature) < 5) return 0;
  if (!(d->flags & CVX_TXP_NO_TEMPERATURE) && !cvxNewLayout(d)) {
    for (ULONG c = d->firstChain; c <= d->lastChain; c++) {
      const CvxGroupCalibOrig* g = d->currentGroupCalib[c];
      // A chain has no group until origCvxTxCalibChangeChannel has run with calibration active.
      if (!g) continue;
      const LONG delta = T - g->calTemperature;
      for (ULONG k = 0; k < 5; k++)
        d->vpCoef[c][k] += static_cast<LONG>(static_cast<ULONG>(d->tempCoef[c][k]) * static_cast<ULONG>(delta));
    }
  }
  d->vpTemperature = T;
  return 1;
}

// Tabulates the detector polynomial in both directions: the value expected for each power level,
// and the level for a detector value. The detector value is expected to rise as the level falls,
// so levels are walked from the highest down and stretches that break this order are flattened.
void mcalibCvxBuildVpTable(CvxTxPowerData* d) {
  for (ULONG c = d->firstChain; c <= d->lastChain; c++) {
    CvxVpTable& t = d->vpTable[c];
    const LONG64* k = d->vpCoef[c];
    // Besides marking the table as built, the value 1 serves cvxTestMeasuredVdet as the lowest
    // level it looks up.
    d->vpBuilt[c] = 1;
    // Levels start at 1, so 0 is free to mean that a detector value has no level;
    // origCvxFindMeasuredPower relies on this.
    RtlZeroMemory(t.levelOfVdet, sizeof(t.levelOfVdet));
    // Lower than the smallest clamped value, so the highest level is accepted without a special
    // case.
    LONG prev = -100;
    bool gap = false;
    LONG resume = 0;
    for (LONG a = kCvxVpLevels; a >= 1; a--) {
      const LONG64 a2 = static_cast<LONG64>(a) * a, a3 = a2 * a, a4 = a3 * a;
      // Each term shifted on its own, as the detector polynomial is fixed-point.
      LONG64 v = ((k[0] * a4) >> 4) + ((k[1] * a3) >> 3) + ((k[2] * a2) >> 2) + ((k[3] * a) >> 1) + k[4] + (1 << 19);
      v >>= 20;
      const LONG value = v < 0 ? 0 : v > 255 ? 255 : static_cast<LONG>(v);
      if (value >= prev) {
        // Closes a gap by giving the skipped levels, and the one just above them, the last value
        // inside the gap. If levels 10 to 7 yield 50, 60, 55 and 58, level 8 opens the gap and
        // level 7 closes it, and the table holds 50, 55, 55 and 58.
        if (gap) {
          for (LONG i = resume - 1; i >= a && i >= 0; i--)
            if (i < kCvxVpLevels) t.vdetOfLevel[i] = static_cast<USHORT>(prev);
          gap = false;
        }
        t.vdetOfLevel[a - 1] = static_cast<USHORT>(value);
        // If several levels share a detector value, the lowest of them remains, as it is written
        // last.
        t.levelOfVdet[value] = static_cast<UCHAR>(a);
      } else {
        t.vdetOfLevel[a - 1] = 0;
        if (!gap) {
          resume = a + 1;
          // The value before the drop no longer belongs to one level, so its reverse entry is
          // removed. The search then finds a neighbour instead.
          if (prev >= 0 && prev <= 255) t.levelOfVdet[prev] = 0;
          gap = true;
        }
        // The gap reached the lowest level and no later value can close it, so the levels down
        // there take the value of the nearest level above that is still in order.
        if (a == 1) {
          const LONG last = resume < kCvxVpLevels ? resume : kCvxVpLevels - 1;
          for (LONG i = 0; i <= last; i++) t.vdetOfLevel[i] = t.vdetOfLevel[last];
        }
      }
      prev = value;
    }
  }
}

// Looks up the level of a detector value and, if it has none, searches outwards one step at a
// time. The lower neighbour is tried first and wins a tie. Without a match, or with a detector
// value outside 0 to 255, power is left unchanged.
void origCvxFindMeasuredPower(const CvxVpTable* t, LONG detector, LONG* power) {
  if (detector < 0 || detector > 255) {
    BREADCRUMB();
    return;
  }
  if (t->levelOfVdet[detector]) {
    *power = t->levelOfVdet[detector];
    return;
  }
  for (LONG i = 1; i <= 254; i++) {
    const LONG below = detector - i < 0 ? 0 : detector - i;
    if (t->levelOfVdet[below]) {
      *power = t->levelOfVdet[below];
      return;
    }
    const LONG above = detector + i > 255 ? 255 : detector + i;
    if (t->levelOfVdet[above]) {
      *power = t->levelOfVdet[above];
      return;
    }
  }
  BREADCRUMB();
}

// Finds the power by linear interpolation between two calibration samples, after removing the
// temperature's share from the reading. The samples must be ordered by falling detector value for
// the search to hit the right segment.
void cvxCvxFindMeasuredPower(const CvxTxPowerData* d, ULONG chain, LONG detector, LONG* power) {
  const CvxInterpolatedMeas& in = d->interp[chain];
  const SHORT v = static_cast<SHORT>(detector - in.detectorTempCoef * d->tablesTemperature / 128);
  // If the reading lies below the last sample, the last segment is extended.
  ULONG k = kCvxSamples - 1;
  for (ULONG i = 0; i < kCvxSamples; i++) {
    if (static_cast<USHORT>(v) > static_cast<USHORT>(in.detectorNorm[i])) {
      k = i;
      break;
    }
  }
  // A sample with zero detector and zero power is an unused slot, so the segment before it is
  // taken. The index has to end up at 1 or more, because k - 1 is read next.
  if (in.detectorNorm[k] == 0 && in.power[k] == 0) {
    if (k > 0) k--;
  } else if (k == 0) {
    k = 1;
  }
  if (k == 0) k = 1;
  const SHORT dLo = static_cast<SHORT>(in.detectorNorm[k - 1]), e = static_cast<SHORT>(in.detectorNorm[k]);
  const SHORT pLo = static_cast<CHAR>(in.power[k - 1]), pHi = static_cast<CHAR>(in.power[k]);
  // Two samples with the same detector value would divide by zero below, and equal powers leave
  // nothing to interpolate.
  if (pHi == pLo || e == dLo) {
    BREADCRUMB();
    *power = 0;
    return;
  }
  // The extra term adds half a divisor so that the division rounds to nearest. For samples 200 at
  // power 20 and 180 at power 30, a reading of 187 gives n = -260 - 20 = -280 and q = -280 / -40 =
  // 7. The sum 27 is then halved to 13, the unit of the target powers.
  const SHORT n = static_cast<SHORT>(2 * (v - dLo) * (pHi - pLo) + (v < dLo ? e - dLo : dLo - e));
  const SHORT q = static_cast<SHORT>(n / (2 * (e - dLo)));
  *power = (pLo + q) / 2;
}

// Turns the detector readings into a correction for each chain still being corrected. Chains in
// another state keep the correction 0 of the caller's zeroed measurement, which
// mcalibCvxCorrectPower takes as nothing to do.
void cvxTestMeasuredVdet(CalibSlot* slot, CvxPaMeasurement* m) {
  CvxTxPowerData* d = cvxData(slot);
  if (!d) return;
  CvxTableLock lock(slot->service, true);
  if (!lock.held()) return;
  LONG band, channel, isHt40, ctrlHigh;
  if (getCvxCurrentBandChannel(slot, &band, &channel, &isHt40, &ctrlHigh, 0) == NDIS_STATUS_SUCCESS) {
    d->band = band;
    d->channel = channel;
    d->isHt40 = isHt40;
    d->ctrlHigh = ctrlHigh;
  }
  UCHAR* info = cvxGetChannelCurrentInfo(slot->service, d->band, d->channel, d->isHt40, d->ctrlHigh, nullptr);
  // No correction is set in this case; mcalibCvxCorrectPower makes the same checks and reports the
  // failure.
  if (!info || m->rateIndex >= kCvxRateEntries) return;
  for (ULONG c = d->firstChain; c <= d->lastChain; c++) {
    // A chain without a reading is set aside for this round. It returns to correcting if a reading
    // appears while it is still in that state.
    if (m->detector[c] == kCvxNoReading) d->chainState[c] = CVX_CHAIN_NO_MEASUREMENT;
    else if (d->chainState[c] == CVX_CHAIN_NO_MEASUREMENT) d->chainState[c] = CVX_CHAIN_CORRECTING;
  }
  bool interpolated = false;
  for (ULONG c = d->firstChain; c <= d->lastChain; c++) {
    if (d->chainState[c] != CVX_CHAIN_CORRECTING) continue;
    LONG level = cvxEntry(info, c, m->rateIndex)->targetPower;
    // The level is used as an index into the detector table, so it is held between 1 and
    // kCvxVpLevels even if the target is 0 or higher than the table goes.
    if (level < d->vpBuilt[c]) level = d->vpBuilt[c];
    if (level < 1) level = 1;
    if (level > kCvxVpLevels) level = kCvxVpLevels;
    m->expectedDetector[c] = d->vpTable[c].vdetOfLevel[level - 1];
    // Compares detector values directly, so an exact hit needs no conversion to power and cannot
    // leave a correction through rounding.
    if (m->expectedDetector[c] == m->detector[c]) {
      m->correction[c] = 0;
      continue;
    }
    if (!cvxNewLayout(d)) {
      origCvxFindMeasuredPower(&d->vpTable[c], m->detector[c], &m->measuredPower[c]);
    } else {
      // One call covers the chains together, so it is made at most once for a response, and only
      // if a chain needs it.
      if (!interpolated) prvCvxTxCalibCalcInterpulatedMeas(slot, d->band, d->channel);
      interpolated = true;
      cvxCvxFindMeasuredPower(d, c, m->detector[c], &m->measuredPower[c]);
    }
    // Positive if the chain transmits too strongly. A measured 30 against a level of 26 gives 4,
    // and adding 4 to the index lowers the power by that amount.
    m->correction[c] = static_cast<CHAR>(m->measuredPower[c] - level);
  }
}

// Damps the correction so that the loop converges: a step is at most one smaller than the size of
// the step before it, and 1 once that size is 1 or 0. After a step of 6, a correction of -9
// becomes -5. Callers must pass a correction other than 0.
void cvxLimitCorrectionStep(CvxPaMeasurement* m, CvxTxPowerData* d, ULONG chain) {
  const LONG prev = d->lastStep[chain];
  const LONG dd = m->correction[chain];
  const LONG absPrev = Abs(static_cast<CHAR>(prev));
  const LONG absD = Abs(static_cast<CHAR>(dd));
  const LONG mag = absPrev > 1 ? (absD < absPrev - 1 ? absD : absPrev - 1) : 1;
  const LONG step = dd > 0 ? mag : -mag;
  if (mag == 1) {
    // Counts the arrival at steps of size one and each change of direction there; a further step
    // the same way is not counted, so a chain may still creep towards its target.
    if (prev == -step || absPrev != 1) d->oscillationCount[chain] += 1;
    if (d->oscillationCount[chain] >= 2) {
      const LONG now = Abs(m->expectedDetector[chain] - m->detector[chain]);
      const LONG before = Abs(d->lastExpectedVdet[chain] - d->lastMeasuredVdet[chain]);
      // The chain is swinging around its target, so the better of the last two positions is kept:
      // this one if its detector error is smaller, otherwise the step before is taken back.
      if (now < before) {
        d->chainState[chain] = CVX_CHAIN_SETTLED;
        m->correction[chain] = 0;
      } else {
        m->correction[chain] = static_cast<CHAR>(-prev);
      }
      return;
    }
  }
  if (mag > 1) d->oscillationCount[chain] = 0;
  m->correction[chain] = static_cast<CHAR>(step);
}

// Applies the corrections to the stored indices and sends the new gains, or ends the loop once no
// chain is being corrected. Expects cvxTestMeasuredVdet to have filled the measurement. The table
// is changed under the lock, and the command is sent after it has been left.
NDIS_STATUS mcalibCvxCorrectPower(CalibSlot* slot, CvxTxPowerData* d, CvxPaMeasurement* m, FlowContext* flow) {
  CalibService* s = slot->service;
  CvxPowerTablePayload payload = {};
  bool correcting = false;
  {
    CvxTableLock lock(s, true);
    UCHAR* info = lock.held() ? cvxGetChannelCurrentInfo(s, d->band, d->channel, d->isHt40, d->ctrlHigh, nullptr) : nullptr;
    if (!info || m->rateIndex >= kCvxRateEntries) {
      BREADCRUMB();
      return STATUS_UNSUCCESSFUL;
    }
    TxPowerCalibReport* report = nullptr;
    if (d->flags & CVX_TXP_SV_MODE) {
      void* value = nullptr;
      // In diagnostic mode a report must already have been stored, as buildAndSendPwrTableCmd
      // does; without one no correction is made. The report is updated through this pointer, so it
      // is used only while the lock is held.
      if (!s->varLenTable || mibOrdVarLenTblGet(s->varLenTable, MIB_VL_TX_POWER_CALIB_REPORT, &value) != NDIS_STATUS_SUCCESS ||
          !value) {
        BREADCRUMB();
        return STATUS_UNSUCCESSFUL;
      }
      report = static_cast<TxPowerCalibReport*>(value);
    }
    for (ULONG c = d->firstChain; c <= d->lastChain; c++) {
      ChannelTxPowerEntry* at = cvxEntry(info, c, m->rateIndex);
      LONG applied = 0;
      if (m->correction[c] != 0 && d->chainState[c] == CVX_CHAIN_CORRECTING) {
        // Saved because the loop over the rate entries below changes this entry too.
        const LONG cur = at->powerIndex;
        cvxLimitCorrectionStep(m, d, c);
        const LONG next = cvxClampIndex(d, cur + m->correction[c], d->band);
        // What counts is the step left after clamping. If an index of 3 is asked to move by -5 but
        // 0 is the lowest allowed, -3 is applied, and the same -3 is remembered for damping the
        // next step.
        applied = next - cur;
        d->lastStep[c] = applied;
        d->lastExpectedVdet[c] = m->expectedDetector[c];
        d->lastMeasuredVdet[c] = m->detector[c];
        // The correction was not 0 on entry, so a 0 here comes from cvxLimitCorrectionStep, which
        // found no better position.
        if (m->correction[c] == 0) d->chainState[c] = CVX_CHAIN_DONE;
        if (report) {
          report->rateIndex = m->rateIndex;
          report->chains[c] = {next, m->measuredPower[c], {0, 0}, m->expectedDetector[c], m->detector[c], applied};
        }
      } else if (m->correction[c] == 0) {
        if (report) {
          report->rateIndex = m->rateIndex;
          report->chains[c] = {at->powerIndex, at->targetPower, {0, 0}, m->expectedDetector[c], m->detector[c], 0};
        }
        d->chainState[c] = CVX_CHAIN_DONE;
      }
      if (d->chainState[c] != CVX_CHAIN_CORRECTING) continue;
      correcting = true;
      // One rate was measured, but its step is applied to each rate entry of the chain. Each index
      // is clamped on its own, so entries near the end of the range may move less.
      for (ULONG j = 0; j < kCvxRateEntries; j++) {
        ChannelTxPowerEntry* e = cvxEntry(info, c, j);
        e->powerIndex = static_cast<CHAR>(cvxClampIndex(d, applied + e->powerIndex, d->band));
        cvxGetGainsForPowerIndex(d, e->powerIndex, d->band, &e->radioGain, &e->dspGain);
        if (report) {
          report->entries[j].chains[c].radioGain = e->radioGain;
          report->entries[j].chains[c].dspGain = e->dspGain;
          report->entries[j].chains[c].powerIndex = e->powerIndex;
        }
      }
    }
    // Chains that are not corrected keep their gains in the table sent.
    if (correcting) cvxFillPayloadGains(d, info, &payload);
  }
  if (correcting) {
    d->iterations++;
    // With the limit of 5, the sixth round gives up. Its table is still sent; the next response
    // finds no chain in the correcting state, makes no correction and ends the loop through the
    // path below.
    const UCHAR limit = m->rateIndex < 24 ? kMaxIterationsData : kMaxIterationsOther;
    if (d->iterations > limit) {
      BREADCRUMB();
      for (ULONG c = 0; c < kCvxChains; c++) d->chainState[c] = CVX_CHAIN_GAVE_UP;
    }
    d->flags |= CVX_TXP_MEAS_PENDING;
    payload.band = d->band == 0 ? 1 : 0;
    payload.channel = static_cast<UCHAR>(d->channel);
    // Type 2 sends the table under both commands when the second context is in use as well.
    cvxSendPwrTableCmd(flow, slot, d->alsoSecondContext == 1 ? 2 : 0, &payload);
    return NDIS_STATUS_SUCCESS;
  }
  // Taken before resetCvxTxPowCalibData, so that the number of rounds reported is the one this
  // loop needed.
  UCHAR count = d->iterations;
  cvxIndicateSuccessOrDefer(slot, flow, count);
  resetCvxTxPowCalibData(d);
  // The loop rests from here until another table is sent with the flag set.
  d->flags &= ~CVX_TXP_MEAS_PENDING;
  d->lastUpdate = Now();
  return NDIS_STATUS_SUCCESS;
}

// Entry of the closed loop for a transmit response. Problems with the record or the reading are
// answered with success, as the response itself is not at fault; only mcalibCvxCorrectPower can
// return a failure.
NDIS_STATUS mcalibCvxTxCheckResponse(CalibSlot* slot, PVOID data, ULONG length, FlowContext* flow) {
  CvxTxPowerData* d = cvxData(slot);
  if (!d || !slot->service) return NDIS_STATUS_SUCCESS;
  if (!(d->flags & CVX_TXP_MEAS_PENDING)) return NDIS_STATUS_SUCCESS;
  const auto* record = static_cast<const MmacTxCompleteRecord*>(data);
  if (!record || length < sizeof(*record) || !record->result) {
    BREADCRUMB();
    return NDIS_STATUS_SUCCESS;
  }
  CvxPaMeasurement m = {};
  UCHAR valid = 0;
  const NDIS_STATUS status =
      cvxNewLayout(d) ? cvxCvxGetValidPaMeasurement(slot, record->result, record->status, &m, d, &valid)
                      : origCvxGetValidPaMeasurement(record->result, record->status, &m, d, &valid);
  // The pending flag is still set here, so a response that carried no measurement does not end the
  // wait and a later one can supply it.
  if (status != NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    return NDIS_STATUS_SUCCESS;
  }
  // One measurement is used for each table sent. mcalibCvxCorrectPower sets the flag again when it
  // sends the next one, so readings taken with the old gains are not corrected twice.
  d->flags &= ~CVX_TXP_MEAS_PENDING;
  if (!valid) return NDIS_STATUS_SUCCESS;
  if (d->flags & CVX_TXP_ACTIVE) {
    // The order matters: the coefficients are brought to the current temperature, the table is
    // rebuilt from them, and only then are the readings compared with it. The new layout does not
    // use these coefficients.
    if (cvxUpdateVpCoefficientsForTemperature(slot) == 1 && !cvxNewLayout(d)) mcalibCvxBuildVpTable(d);
    cvxTestMeasuredVdet(slot, &m);
    return mcalibCvxCorrectPower(slot, d, &m, flow);
  }
  if (d->flags & CVX_TXP_FIXED_MAX) BREADCRUMB();
  return NDIS_STATUS_SUCCESS;
}
