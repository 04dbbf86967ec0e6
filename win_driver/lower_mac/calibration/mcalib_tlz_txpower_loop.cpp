// Tolvar transmit-power correction: the first clean power amplifier reading after a table
// with a measurement request becomes a measured power per chain, and each chain's 33
// indices move once by the error.
#include "platform/kernel/kernel.h"
#include "win_driver/framework/memory.h"
#include "win_driver/framework/trace.h"
#include "win_driver/lower_mac/calibration/mcalib_tlz_internal.h"
#include "win_driver/lower_mac/scheduler/msched.h"

namespace {

constexpr UCHAR kLegacyBase[8] = {5, 6, 1, 2, 3, 4, 0, 0};
constexpr LONG kBandDivisor[kTlzEepromBands] = {16, 16, 11, 11, 200, 200, 200, 200};

// Sign-extends a 24-bit value and scales it by 8192: 0x006000 gives 3 and 0xFFE000 gives -1. A
// right shift would turn a small negative value such as 0xFFF000 into -1 where this gives 0.
LONG Reading(ULONG word) {
  word &= 0xFFFFFF;
  const LONG v = (word & 0x800000) ? static_cast<LONG>(word | 0xFF000000u) : static_cast<LONG>(word);
  return v / 8192;  // truncates toward zero
}

}  // namespace

// The CCK bit decides first. An HT code counts by its low seven bits, a legacy code through
// kLegacyBase; then 16 is added for either bit of 0x1800 and 8 when both antenna bits are set. So
// 0x0903 gives 3 + 16 = 19, and a sum past the last position gives -1.
LONG tlzPositionOfRate(ULONG rate) {
  if (rate & 0x200) return static_cast<LONG>(kTlzCckPosition);
  LONG base = (rate & 0x100) ? static_cast<LONG>(rate & 0x7F) : kLegacyBase[((rate & 0xFF) >> 1) & 7];
  if (rate & 0x1800) base += 16;
  if ((rate & 0xC000) == 0xC000) base += 8;
  return base < static_cast<LONG>(kTlzPositions) ? base : -1;
}

NDIS_STATUS tlzGetValidPaMeasurement(const TxResult* r, TlzPaMeasurement* m) {
  if (!r || !m || txResultRetries(r) != 0 || (txResultTlzPaWord(r, 0) == 0 && txResultTlzPaWord(r, 1) == 0))
    return STATUS_UNSUCCESSFUL;
  const ULONG rate = txResultRateWord(r);
  // The rate word comes from the microcode: a position past the 33 has no entries.
  const LONG position = tlzPositionOfRate(rate);
  if (position < 0) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  m->position = static_cast<UCHAR>(position);
  // A chain whose antenna bit is clear gets kTlzNoPa, which gives that chain a correction of 0 in
  // maclibTlzTxPowerCalibrate.
  m->reading[0] = (rate & (1u << 14)) ? Reading(txResultTlzPaWord(r, 0)) : kTlzNoPa;
  m->reading[1] = (rate & (1u << 15)) ? Reading(txResultTlzPaWord(r, 1)) : kTlzNoPa;
  return NDIS_STATUS_SUCCESS;
}

// Acts while a measurement is pending. An unusable completion, such as a retried frame, is no
// failure: the pending bit stays and the next completion is tried. A usable one is stored and
// handed at once to maclibTlzTxPowerCalibrate, which refuses to step with a count of 0.
NDIS_STATUS mcalibTlzTxCheckResponse(CalibSlot* slot, PVOID data, ULONG length, FlowContext* flow) {
  TlzTxPowerData* d = tlzData(slot);
  const auto* record = static_cast<const MmacTxCompleteRecord*>(data);
  if (!d || !record || length < sizeof(*record)) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  if (!(d->flags & TLZ_TXP_MEAS_PENDING)) return NDIS_STATUS_SUCCESS;
  if (d->measurementCount != 0) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  if (tlzGetValidPaMeasurement(record->result, &d->measurement) != NDIS_STATUS_SUCCESS) return NDIS_STATUS_SUCCESS;
  d->measurementCount = 1;
  const NDIS_STATUS status = maclibTlzTxPowerCalibrate(slot, flow);
  d->measurementCount = 0;
  return status;
}

// Turns a detector reading into half-dB above the target by interpolating between two of the
// chain's three calibration points. With shifted readings 10, 20, 30 for powers 20, 30, 40, a
// reading of 24 lies in the upper segment: 40 + (30 - 40) * (30 - 24) / 10 = 34, so a target of 32
// gives +2.
LONG tlzGetPowerCorrection(LONG target, LONG reading, ULONG chain, const TlzChannelCalib* calib, LONG T,
                           ULONG bandNumber) {
  const LONG k = kBandDivisor[bandNumber < kTlzEepromBands ? bandNumber : 0];
  const TlzCalibMeasurement* m = calib->m[chain];
  LONG a[3];
  // Moves each stored reading to the current temperature: 32 degrees above the calibration, with a
  // divisor of 16, adds 2.
  for (ULONG i = 0; i < 3; i++) a[i] = m[i].pa + tlzRoundDiv(T - m[i].temperature, k);
  const ULONG b = reading <= a[1] ? 0 : 1, u = b + 1;
  LONG measured;
  // Two points with the same reading have no slope. Equal stored readings give no correction;
  // readings that became equal through the temperature shift take the lower point's power, which
  // avoids a division by zero.
  if (m[b].pa == m[u].pa)
    measured = target;
  else if (a[u] == a[b])
    measured = m[b].power;
  else
    measured = m[u].power + tlzRoundDiv((m[b].power - m[u].power) * (a[u] - reading), a[u] - a[b]);
  return measured - target;
}

NDIS_STATUS maclibTlzTxPowerCalibrate(CalibSlot* slot, FlowContext* flow) {
  TlzTxPowerData* d = tlzData(slot);
  if (!d || !slot->service) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  // Cleared before the exits below, so one request yields at most one step even when the
  // calibration fails.
  d->flags &= ~TLZ_TXP_MEAS_PENDING;
  if (d->flags & TLZ_TXP_NO_CLOSED_LOOP) return NDIS_STATUS_SUCCESS;
  if (d->measurementCount == 0) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  CalibService* s = slot->service;
  TlzRxon rxon;
  TlzEepromData e;
  if (getCurrentBandChannel(slot, &rxon) != NDIS_STATUS_SUCCESS ||
      getTlzEepromData(slot, rxon.channel, rxon.bandFlag, rxon.isHt40, rxon.upper, &e) != NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  if (!e.version5) {
    BREADCRUMB();
    return NDIS_STATUS_SUCCESS;
  }
  auto* report = static_cast<TlzTxPowerReport*>(OsAllocateZeroedMemory(sizeof(TlzTxPowerReport)));
  if (!report) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  TlzTxPowerTablePayload payload = {};
  bool corrected = false;
  {
    CvxTableLock lock(s, true);
    const LONG T = prvmGetCurrentTemperature(slot);
    UCHAR* info = lock.held() ? tlzChannelInfo(s, rxon.bandFlag, rxon.channel, rxon.isHt40, rxon.upper, nullptr) : nullptr;
    if (!info || !s->varLenTable ||
        mibOrdVarLenTblRead(s->varLenTable, MIB_VL_TX_POWER_CALIB_REPORT, sizeof(*report), report) != NDIS_STATUS_SUCCESS) {
      BREADCRUMB();
      lock.Release();
      OsFreeMemory(report);
      return STATUS_UNSUCCESSFUL;
    }
    const ULONG P = d->measurement.position < kTlzPositions ? d->measurement.position : 0;
    report->state = 2;
    report->position = static_cast<LONG>(P);
    for (ULONG c = 0; c < kTlzChains; c++) {
      const ChannelTxPowerEntry* measured = cvxEntry(info, c, P);
      const LONG reading = d->measurement.reading[c];
      LONG err = 0;
      if (measured->expectedPa != kTlzNoPa && reading != kTlzNoPa)
        err = tlzGetPowerCorrection(measured->targetPower, reading, c, &e.calib, T, e.bandNumber);
      // At its floor the measured position cannot get stronger, so a call for more power is
      // dropped; without this the other positions would move and a table would go out.
      if (err < 0 && measured->powerIndex == tlzGetIndexFloor(P, rxon.bandFlag)) err = 0;
      report->chains[c].expectedPa = measured->expectedPa;
      report->chains[c].measuredPa = reading;
      report->chains[c].correction = err;
      if (err != 0) corrected = true;
      // Runs for a correction of 0 too, since the payload carries the gains of all chains and one
      // that does not move must still fill in its own. A positive error raises the index and so
      // lowers the power; each position stops at its own floor.
      for (ULONG j = 0; j < kTlzPositions; j++) {
        ChannelTxPowerEntry* entry = cvxEntry(info, c, j);
        LONG index = entry->powerIndex + err;
        const LONG floor = tlzGetIndexFloor(j, rxon.bandFlag);
        if (index < floor) index = floor;
        tlzGetGainsForPowerIndex(index, rxon.bandFlag, &entry->radioGain, &entry->dspGain);
        entry->powerIndex = static_cast<CHAR>(index);
        payload.positions[j].radioGain[c] = entry->radioGain;
        payload.positions[j].dspGain[c] = entry->dspGain;
        report->positions[j].chains[c].correctedIndex = index;
      }
    }
    if (mibOrdVarLenTblSet(s->varLenTable, MIB_VL_TX_POWER_CALIB_REPORT, sizeof(*report), report) != NDIS_STATUS_SUCCESS)
      BREADCRUMB();
  }
  OsFreeMemory(report);
  if (!corrected) return NDIS_STATUS_SUCCESS;
  d->correctionCount++;
  payload.bandFlag = static_cast<UCHAR>(rxon.bandFlag);
  payload.channel = static_cast<USHORT>(rxon.channel);
  // The measure request would be set only below one correction: after a step it stays off.
  if (tlzSend(slot, flow, HOST_CMD_TX_POWER_TABLE, &payload, sizeof(payload)) != NDIS_STATUS_SUCCESS) BREADCRUMB();
  return NDIS_STATUS_SUCCESS;
}
