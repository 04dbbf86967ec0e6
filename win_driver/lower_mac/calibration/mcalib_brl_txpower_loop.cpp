// Brisel transmit-power closed loop: one suitable frame is tagged for a detector reading,
// the reading becomes a power level through the temperature-corrected VP table, and all
// indices of the current channel move in bounded, oscillation-damped steps.
#include "platform/kernel/kernel.h"
#include "win_driver/framework/status.h"
#include "win_driver/framework/trace.h"
#include "win_driver/hardware/tx_fragment.h"
#include "win_driver/lower_mac/calibration/mcalib_brl_internal.h"
#include "win_driver/lower_mac/core/mmac.h"
#include "win_driver/lower_mac/data_path/mtx.h"
#include "win_driver/lower_mac/scheduler/msched.h"

namespace {

// Corrections past this count within one loop leave a breadcrumb but are still applied.
constexpr ULONG kMaxCorrectionsQuiet = 5;
constexpr ULONG kRateWordHt = 0x100;  // the rest of the rate word: rate code or MCS
constexpr ULONG kRateWordCode = 0xFF;
constexpr LONG kVpRebuildDifference = 5;

// A frame at rate `code` is measured only if longer than `exceed`: with code 13, a length of 75 is
// passed over and 76 qualifies.
struct MinLength {
  UCHAR code;
  USHORT exceed;
};
constexpr MinLength kMinLengths[] = {{13, 75}, {15, 112}, {5, 150}, {7, 225}, {9, 300}, {11, 450}, {1, 600}, {3, 675}};

bool IsCck(ULONG code) { return code == 10 || code == 20 || code == 55 || code == 110; }
LONG Abs(LONG v) { return v < 0 ? -v : v; }

LONG64 Now() {
  LARGE_INTEGER t;
  KeQuerySystemTime(&t);
  return t.QuadPart;
}

// Ends a loop: the correction count goes up, the loop rests until the next arming.
NDIS_STATUS Success(CalibSlot* slot, BriselTxPowerData* d) {
  // Read before reInitializeTxPowCalib, so the indication reports the loop that just ended
  // whatever the reset does to the field.
  ULONG count = d->correctionCount;
  d->flags &= ~(BRISEL_TXP_MEASURE_ARMED | BRISEL_TXP_MEAS_PENDING);
  reInitializeTxPowCalib(d);
  d->timeStamp = Now();
  if (slot->service->head.fp)
    mmacAlMpIndicateStatus(slot->service->head.fp, ADL_SV_STATUS_TXPWR_CALIB_SUCSESS, &count, sizeof(count));
  return NDIS_STATUS_SUCCESS;
}

}  // namespace

// Tags at most one frame per call, and only while the loop is armed; mcalibTxCheckResponse later
// recognises that frame by its tag.
NDIS_STATUS mcalibTxPowerCheckTxFrame(CalibSlot* slot, PVOID data, ULONG length) {
  BriselTxPowerData* d = brlData(slot);
  const auto* list = static_cast<const FragmentList*>(data);
  if (!d || !list || length < sizeof(FragmentList)) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  if (!(d->flags & BRISEL_TXP_MEASURE_ARMED)) return NDIS_STATUS_SUCCESS;
  const ULONG count = list->count < kMaxFragments ? list->count : kMaxFragments;
  for (ULONG n = 0; n < count; n++) {
    MmacFragDesc* f = list->fragments[n];
    if (!f) continue;
    const ULONG rate = f->params.rateWord;
    const ULONG code = rate & kRateWordCode;
    // A CCK frame ends the search of the whole list, even if a later fragment would qualify.
    if (!(rate & kRateWordHt) && IsCck(code)) return NDIS_STATUS_SUCCESS;
    // Stays -1 for HT rates and for codes missing from kMinLengths, and such frames are passed
    // over.
    LONG exceed = -1;
    if (!(rate & kRateWordHt)) {
      for (const MinLength& m : kMinLengths) {
        if (m.code == code) {
          exceed = m.exceed;
          break;
        }
      }
    }
    if (exceed < 0 || f->params.frameLength <= exceed) continue;
    d->tagCounter++;
    f->measurementTag = static_cast<ULONG>(d->tagCounter);
    f->params.txFlags |= kTxFlagMeasurePower;
    // Armed gives way to pending, so no second frame is tagged while this reading is outstanding.
    d->flags &= ~BRISEL_TXP_MEASURE_ARMED;
    d->flags |= BRISEL_TXP_MEAS_PENDING;
    break;
  }
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS mcalibTxCheckResponse(CalibSlot* slot, PVOID data, ULONG length, FlowContext* flow) {
  BriselTxPowerData* d = brlData(slot);
  const auto* record = static_cast<const MmacTxCompleteRecord*>(data);
  if (!d || !slot->service || !record || length < sizeof(*record)) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  if (!(d->flags & BRISEL_TXP_MEAS_PENDING) || !record->descriptor ||
      record->descriptor->measurementTag != static_cast<ULONG>(d->tagCounter))
    return NDIS_STATUS_SUCCESS;
  // Cleared before the result is judged, so one tag yields at most one reading, usable or not.
  d->flags &= ~BRISEL_TXP_MEAS_PENDING;
  const TxResult* r = record->result;
  LONG rateIndex = -1;
  if (r) {
    const ULONG rate = txResultRateWord(r);
    // HT rates are numbered after the twelve rate entries, MCS 0 giving 12, so the range check
    // below turns them away.
    rateIndex = (rate & kRateWordHt) ? static_cast<LONG>((rate & 0xFF) + 12) : brlRateIndexOfCode(rate & 0xFF);
  }
  // The rate comes from the microcode: only the twelve rate entries can be measured.
  if (record->status == NDIS_STATUS_REQUEST_ABORTED || !r || txResultStatusByte(r) != 1 || txResultRetries(r) != 0 ||
      rateIndex < 0 || rateIndex >= static_cast<LONG>(kBrlRates)) {
    if ((d->flags & BRISEL_TXP_ACTIVE) && d->channel != -1) d->flags |= BRISEL_TXP_MEASURE_ARMED;
    return NDIS_STATUS_SUCCESS;
  }
  TxPowerMeasurement m = {};
  m.detector = static_cast<USHORT>(txResultBriselDetector(r));
  m.rateIndex = static_cast<UCHAR>(rateIndex);
  m.band = d->band;
  m.channel = d->channel;
  m.group = d->currentGroup;
  return maclibTxPowerCalibrate(slot, &m, flow);
}

// The order matters: the table must fit the present temperature before testMeasuredVdet reads it,
// and mcalibCorrectPower works from the level error stored there.
NDIS_STATUS maclibTxPowerCalibrate(CalibSlot* slot, TxPowerMeasurement* m, FlowContext* flow) {
  BriselTxPowerData* d = brlData(slot);
  if (!d || !m || !m->group) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  const LONG calTemperature = m->group->calTemperature;
  const LONG fallback = d->vpTemperature > 100 ? calTemperature : d->vpTemperature;
  const LONG T = brlReadTemperature(slot, fallback);
  // With a table built for 30, a reading of 34 keeps it and 35 rebuilds it. vpTemperature moves
  // only on a rebuild, so slow drift adds up until it counts.
  if (Abs(T - d->vpTemperature) >= kVpRebuildDifference) {
    d->vpTemperature = T;
    LONG64 k[5];
    // Each coefficient shifts by its slope times the distance from the calibration temperature;
    // the unsigned product wraps on overflow instead of being undefined.
    for (ULONG i = 0; i < 5; i++)
      k[i] = d->vpCoef[i] + static_cast<LONG>(static_cast<ULONG>(T - calTemperature) * static_cast<ULONG>(d->vpSlopes[i]));
    mcalibBuildVpTable(d, k);
  }
  testMeasuredVdet(slot, m);
  return mcalibCorrectPower(slot, d, m, flow);
}

// Evaluates a fourth-degree polynomial at n/2, which is what the shifts by 4, 3, 2 and 1 achieve:
// level 2 gives the plain sum of the coefficients. The result has 20 fraction bits, is rounded by
// adding half and is held to 0..511. In vpInverse 0 means no level, since levels start at 1.
void mcalibBuildVpTable(BriselTxPowerData* d, const LONG64 k[5]) {
  d->lowestVpLevel = 1;
  RtlZeroMemory(d->vpInverse, sizeof(d->vpInverse));
  LONG previous = 1000;
  bool broken = false;
  for (LONG n = static_cast<LONG>(kBrlVpLevels); n >= 1; n--) {
    const LONG64 n2 = n * n, n3 = n2 * n, n4 = n3 * n;
    LONG64 v = ((k[0] * n4) >> 4) + ((k[1] * n3) >> 3) + ((k[2] * n2) >> 2) + ((k[3] * n) >> 1) + k[4] + (1LL << 19);
    v >>= 20;
    if (v < 0) v = 0;
    if (v > 511) v = 511;
    // Going down, readings may not rise. If level 30 gives 200, 29 gives 190 and 28 gives 195,
    // lowestVpLevel becomes 29 and levels 28 to 1 hold 190. Levels with equal readings share one
    // vpInverse slot, which keeps the lowest of them.
    if (!broken && v <= previous) {
      d->vpTable[n] = static_cast<USHORT>(v);
      d->vpInverse[v] = static_cast<UCHAR>(n);
      previous = static_cast<LONG>(v);
    } else {
      if (!broken) d->lowestVpLevel = static_cast<UCHAR>(n + 1);
      broken = true;
      d->vpTable[n] = static_cast<USHORT>(previous);
    }
  }
}

// Searches outwards for the nearest reading that has a level. The lower one wins a tie: from 120,
// entries at 119 and 121 give 119. If the inverse is empty, *level keeps the caller's value.
void findMeasuredPower(const UCHAR* inverse, LONG detector, LONG* level) {
  if (detector < 0) detector = 0;
  if (detector > 511) detector = 511;
  if (inverse[detector]) {
    *level = inverse[detector];
    return;
  }
  for (LONG i = 1; i <= 511; i++) {
    const LONG below = detector - i < 0 ? 0 : detector - i;
    const LONG above = detector + i > 511 ? 511 : detector + i;
    if (inverse[below]) {
      *level = inverse[below];
      return;
    }
    if (inverse[above]) {
      *level = inverse[above];
      return;
    }
  }
  BREADCRUMB();
}

void testMeasuredVdet(CalibSlot* slot, TxPowerMeasurement* m) {
  BriselTxPowerData* d = brlData(slot);
  m->levelError = 0;
  LONG target = 0;
  {
    CvxTableLock lock(slot->service, false);
    UCHAR* info = lock.held() ? brlChannelInfo(slot->service, m->band, m->channel, nullptr) : nullptr;
    if (!info || m->rateIndex >= kBrlRates) {
      BREADCRUMB();
      return;
    }
    target = brlEntry(info, m->rateIndex)->targetPower;
  }
  // Levels are half units, so a target of 15 is level 30. The lower bound keeps the lookup off the
  // flattened part of the table.
  LONG w = static_cast<CHAR>(2 * target);
  if (w < d->lowestVpLevel) w = d->lowestVpLevel;
  if (w > static_cast<LONG>(kBrlVpLevels)) w = kBrlVpLevels;
  m->expectedDetector = d->vpTable[w];
  // Equal readings must bypass the inverse: if levels 9 and 10 both read 80 it returns 9, and a
  // target of 10 would show a false error of -1.
  if (m->detector == m->expectedDetector) return;
  LONG level = w;
  findMeasuredPower(d->vpInverse, m->detector, &level);
  m->measuredLevel = level;
  m->levelError = static_cast<CHAR>(level - w);
}

NDIS_STATUS mcalibCorrectPower(CalibSlot* slot, BriselTxPowerData* d, TxPowerMeasurement* m, FlowContext* flow) {
  CalibService* s = slot ? slot->service : nullptr;
  if (!d || !m || !s) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  const LONG e = m->levelError;
  if (e == 0) return Success(slot, d);
  // A channel switch since the measurement: it says nothing of the current table.
  if (m->band != d->band || m->channel != d->channel) {
    if ((d->flags & BRISEL_TXP_ACTIVE) && d->channel != -1) d->flags |= BRISEL_TXP_MEASURE_ARMED;
    return NDIS_STATUS_SUCCESS;
  }
  TxPowerTablePayload payload;
  bool revert = false;
  // What the device holds, put back should the new table not reach it.
  const LONG band = m->band, channel = m->channel;
  LONG before[kBrlRates] = {};
  const LONG lastCorrection = d->lastCorrection, lastExpected = d->lastExpected, lastMeasured = d->lastMeasured;
  const LONG repeatCount = d->repeatCount;
  const ULONG correctionCount = d->correctionCount;
  {
    CvxTableLock lock(s, false);
    UCHAR* info = lock.held() ? brlChannelInfo(s, band, channel, nullptr) : nullptr;
    if (!info || m->rateIndex >= kBrlRates) {
      BREADCRUMB();
      return STATUS_UNSUCCESSFUL;
    }
    // After a step larger than 1 the next must be smaller: with a last step of 4, an error of 7
    // gives 3 and an error of -2 gives -2. Otherwise the step is 1 in the direction of the error.
    const LONG L = d->lastCorrection;
    LONG g = 1;
    if (Abs(L) > 1) {
      g = Abs(e) < Abs(L) - 1 ? Abs(e) : Abs(L) - 1;
      if (g != 1) d->repeatCount = 0;
    }
    LONG c = e > 0 ? g : -g;
    // Counts single steps that reverse the last one or follow a step of another size. The second
    // such step means the loop is swinging around its target: if this reading is closer than the
    // last, the table stays; if not, or on a tie, the last step is undone and the loop ends.
    if (g == 1 && (L == -c || Abs(L) != 1)) {
      d->repeatCount++;
      if (d->repeatCount == 2) {
        if (Abs(m->expectedDetector - m->detector) < Abs(d->lastExpected - d->lastMeasured)) {
          c = 0;
        } else {
          c = -L;
          revert = true;
        }
      }
    }
    const LONG p = brlEntry(info, m->rateIndex)->powerIndex;
    // Cut to what the measured rate's index can still move; at its limit this gives 0 and the loop
    // ends.
    c = brlClamp(p + c) - p;
    if (c == 0) {
      lock.Release();
      return Success(slot, d);
    }
    if (++d->correctionCount > kMaxCorrectionsQuiet) BREADCRUMB();
    d->lastExpected = m->expectedDetector;
    d->lastMeasured = m->detector;
    d->lastCorrection = c;
    for (ULONG k = 0; k < kBrlRates; k++) {
      ChannelTxPowerEntry* entry = brlEntry(info, k);
      before[k] = entry->powerIndex;
      // The step was clamped for the measured rate only, so another rate may leave the range here;
      // that is traced and the loop goes on.
      const LONG moved = entry->powerIndex + c;
      if (moved != brlClamp(moved)) BREADCRUMB();
      brlSetEntryGains(d, band, entry, moved);
    }
    brlFillPayload(info, band, channel, kBrlRates, &payload);
    brlComputeScanGains(d, band, info, m->group);
    // The loop stays unarmed until prvmPowerTableCmdCB sees the reply, so no frame is tagged while
    // the new table is on its way.
    d->flags &= ~(BRISEL_TXP_MEASURE_ARMED | BRISEL_TXP_MEAS_PENDING);
  }
  // Sent once the channel-table locker is released.
  const NDIS_STATUS sent = brlSendPowerTable(slot, flow, &payload, !revert);
  if (sent != NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    {
      CvxTableLock lock(s, false);
      UCHAR* info = lock.held() ? brlChannelInfo(s, band, channel, nullptr) : nullptr;
      if (info) {
        for (ULONG k = 0; k < kBrlRates; k++) brlSetEntryGains(d, band, brlEntry(info, k), before[k]);
        brlComputeScanGains(d, band, info, m->group);
      }
    }
    // The history goes back with the table, so the next reading is judged as if this step had not
    // been tried.
    d->lastCorrection = lastCorrection;
    d->lastExpected = lastExpected;
    d->lastMeasured = lastMeasured;
    d->repeatCount = repeatCount;
    d->correctionCount = correctionCount;
    // The step is measured again against the table the device still has.
    if (d->flags & BRISEL_TXP_ACTIVE) d->flags |= BRISEL_TXP_MEASURE_ARMED;
    return sent;
  }
  if (revert) return Success(slot, d);
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS prvmPowerTableCmdCB(PVOID context, const TxReply* reply, PVOID*) {
  auto* slot = static_cast<CalibSlot*>(context);
  BriselTxPowerData* d = brlData(slot);
  if (!d || !reply || !reply->packet || reply->length < 1 || reply->packet[0] != HOST_CMD_TX_POWER_TABLE) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  // The reply to the table command is what starts the next measurement, provided the loop is still
  // active.
  if (d->flags & BRISEL_TXP_ACTIVE) d->flags |= BRISEL_TXP_MEASURE_ARMED;
  return NDIS_STATUS_SUCCESS;
}
