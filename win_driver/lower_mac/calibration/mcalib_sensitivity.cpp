// The receiver sensitivity calibration: on every statistics notification while
// associated, the auto-correlation and energy thresholds move so that the false-alarm
// rate stays between its bounds; the table goes to the microcode when it changed.
#include "platform/kernel/kernel.h"
#include "win_driver/framework/trace.h"
#include "win_driver/lower_mac/calibration/mcalib_rx_internal.h"
#include "win_driver/lower_mac/core/mmac_events.h"
#include "win_driver/lower_mac/core/mmac_ordinals.h"
#include "win_driver/lower_mac/core/mmac_send.h"

namespace {

// What differs between the Tolvar and Calvex twins.
struct SensitivityTwin {
  // ofdmC, ofdmD and cckB are both the starting values and the floors of their thresholds; the Cap
  // values bound the way up. ofdmA starts at kOfdmA for both twins, and only its floor differs.
  // energyCap bounds raises in energyStep, not the noise floor applied at its end.
  ULONG ofdmC, ofdmCCap, ofdmD, ofdmDCap, ofdmAFloor;
  ULONG cckB;
  ULONG energy, energyCap, secondEnergy;
  TxCompletionCallback completion;
};
const SensitivityTwin kTolvar{105, 140, 220, 270, 85, 200, 100, 97, 100, prvmSensitivityCmdCB};
// Start and cap of the energy threshold are both 95 here, so a raise can only win back what was
// lowered before: 93 goes to 95, and 95 stays.
const SensitivityTwin kCalvex{120, 155, 240, 290, 90, 170, 95, 95, 95, prvmCvxSensitivityCmdCB};

constexpr ULONG kOfdmA = 90, kOfdmACap = 120, kOfdmB = 170, kOfdmBCap = 210, kOfdmBFloor = 170;
constexpr ULONG kCckACap = 200, kCckAFloor = 125, kCckBCap = 400;
constexpr ULONG kBarker = 62;
constexpr ULONG kMissedBeaconsRestart = 5;
// False alarms are compared per 204,800 µs of receive time.
constexpr ULONG64 kFalseAlarmPeriod = 204800;

CalibService* asCalib(MacService* service) { return reinterpret_cast<CalibService*>(service); }

// Null means that the calibration is not registered or has no record. Most callers treat that as a
// failure; initSensitivity tests the registration first and returns success for it.
CalibSlot* sensitivitySlot(CalibService* s) {
  return s && s->slots && s->registered[CALIB_SLOT_SENSITIVITY] ? s->slots[CALIB_SLOT_SENSITIVITY] : nullptr;
}

// Ostrel has no values of its own and takes the Calvex ones.
const SensitivityTwin& twinOf(CalibService* s) {
  return mcalibGetFrameworkType(s) == CALIB_FW_TOLVAR ? kTolvar : kCalvex;
}

ULONG minU(ULONG a, ULONG b) { return a < b ? a : b; }
ULONG maxU(ULONG a, ULONG b) { return a > b ? a : b; }
// max(value − by, floor), without wrapping below zero.
ULONG lowered(ULONG value, ULONG by, ULONG floor) { return value >= floor + by ? value - by : floor; }

// Compares falseAlarms / time with maximum / kFalseAlarmPeriod by cross-multiplying in 64 bits,
// which needs no division and loses no fraction. With a maximum of 50 and a time of 102,400, 25
// alarms are still within the bound and 26 are too many.
bool tooMany(ULONG64 falseAlarms, ULONG maximum, ULONG time) {
  return falseAlarms * kFalseAlarmPeriod > static_cast<ULONG64>(maximum) * time;
}
// Strict like tooMany, so a rate exactly on a bound moves nothing. As long as the minimum is not
// above the maximum, the two tests cannot both hold.
bool tooFew(ULONG64 falseAlarms, ULONG minimum, ULONG time) {
  return falseAlarms * kFalseAlarmPeriod < static_cast<ULONG64>(minimum) * time;
}

// The thresholds are kept as ULONG and cut to 16 bits here. Fields that are not assigned go out as
// 0.
SensitivityTable buildTable(const SensitivityState* t) {
  SensitivityTable table{};
  table.one = 1;
  table.energyThreshold = static_cast<USHORT>(t->energyThreshold);
  table.secondEnergyThreshold = static_cast<USHORT>(t->secondEnergyThreshold);
  table.ofdmAutoCorrC = static_cast<USHORT>(t->ofdmC);
  table.ofdmAutoCorrD = static_cast<USHORT>(t->ofdmD);
  table.cckAutoCorrB = static_cast<USHORT>(t->cckB);
  table.ofdmAutoCorrA = static_cast<USHORT>(t->ofdmA);
  table.ofdmAutoCorrB = static_cast<USHORT>(t->ofdmB);
  table.fixed190 = 190;
  table.fixed390 = 390;
  table.cckAutoCorrA = static_cast<USHORT>(t->cckA);
  table.barkerThreshold = static_cast<USHORT>(t->barkerThreshold);
  return table;
}

// Sends the table only when it differs from the last one handed over, so callers may call it after
// every step. An unchanged table counts as done.
ULONG writeTable(CalibService* s, FlowContext* flow) {
  CalibSlot* slot = sensitivitySlot(s);
  if (!slot || !flow) {
    BREADCRUMB();
    return kCalibRunFailed;
  }
  SensitivityState* t = mcalibSensitivityState(slot);
  // The HD thresholds serve one pass: by now statisticsStep has copied them into the working
  // thresholds.
  t->hdActive = 0;
  const SensitivityTable table = buildTable(t);
  // tableSent makes the first table go out whatever lastSent holds. RtlCompareMemory returns the
  // number of matching bytes, so only the full size means equal.
  if (t->tableSent && RtlCompareMemory(&table, &t->lastSent, sizeof(table)) == sizeof(table)) return kCalibRunDone;
  HostCommand command{HOST_CMD_SENSITIVITY, sizeof(table), const_cast<SensitivityTable*>(&table), nullptr, flow};
  if (mmacAlSendCommandEx(s->head.fp, &command, nullptr, s, twinOf(s).completion) != NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    return kCalibRunFailed;
  }
  // Recorded only after the send was accepted; after a failure the next call finds a difference
  // and tries again.
  t->lastSent = table;
  t->tableSent = 1;
  return kCalibRunDone;
}

// Puts the calibration back to its starting point, on an RXON without association or after too
// many missed beacons. It leaves tableSent and lastSent alone, so a restart that ends in the same
// table sends nothing.
NDIS_STATUS initSensitivity(CalibService* s, FlowContext* flow) {
  if (!s || !s->registered || !s->registered[CALIB_SLOT_SENSITIVITY]) return NDIS_STATUS_SUCCESS;
  CalibSlot* slot = sensitivitySlot(s);
  if (!slot) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  // The bounds and steps are kept as ordinals, which the step functions read afresh on each
  // notification. A failed set is traced and the rest still follow.
  static constexpr struct {
    ULONG ordinal, value;
  } kBounds[] = {{MIB_SENS_OFDM_FA_MAX, 50}, {MIB_SENS_OFDM_FA_MIN, 5},   {MIB_SENS_CCK_FA_MAX, 50},
                 {MIB_SENS_CCK_FA_MIN, 5},  {MIB_SENS_OFDM_STEP, 1},      {MIB_SENS_CCK_AUTOCORR_LIMIT, 160}};
  for (const auto& b : kBounds)
    if (mibOrdTblSet(s->ordTable, b.ordinal, b.value) != NDIS_STATUS_SUCCESS) BREADCRUMB();
  const SensitivityTwin& twin = twinOf(s);
  SensitivityState* t = mcalibSensitivityState(slot);
  t->ofdmA = kOfdmA;
  t->ofdmB = kOfdmB;
  t->ofdmC = twin.ofdmC;
  t->ofdmD = twin.ofdmD;
  t->cckA = prvMcalibRegInt(s, kRegAutoCorrCckMinVal, kCckAFloor);
  t->cckB = twin.cckB;
  const ULONG defaults[6] = {t->ofdmA, t->ofdmB, t->ofdmC, t->ofdmD, t->cckA, t->cckB};
  RtlCopyMemory(t->defaults, defaults, sizeof(defaults));
  // With the counters at zero, the next notification counts the full counter values as new false
  // alarms.
  RtlZeroMemory(t->lastCounters, sizeof(t->lastCounters));
  // State 0 is also what a round with too many false alarms leaves. The first round after a
  // restart therefore cannot raise the energy threshold, and a round within the bounds lowers it
  // by up to 8.
  t->energyState = t->previousEnergyState = 0;
  // Both rings are read through their maximum, so empty zero entries have no effect while they
  // fill.
  RtlZeroMemory(t->silenceRing, sizeof(t->silenceRing));
  t->silenceIndex = 0;
  RtlZeroMemory(t->energyHistory, sizeof(t->energyHistory));
  t->energyIndex = 0;
  t->maxEnergy = 0;
  t->energyThreshold = twin.energy;
  t->secondEnergyThreshold = twin.secondEnergy;
  t->energyDifference = 0;
  t->lowFalseAlarmRounds = 0;
  t->barkerThreshold = kBarker;
  // Mode 3 matches none of the HD cases in statisticsStep and makes the completion report the
  // first energy threshold.
  t->hdParameterX = 2;
  t->hdMode = 3;
  return writeTable(s, flow) == kCalibRunDone ? NDIS_STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

// Moves all four OFDM thresholds up on too many false alarms and down on too few. A and B move by
// 1, C and D by the ordinal step. On Tolvar with step 1, C goes from 105 to 106 and stops at 140;
// on the way back it stops at 105. An unreadable step is 0 and leaves C and D in place.
void ofdmStep(CalibService* s, SensitivityState* t, const SensitivityTwin& twin, ULONG64 falseAlarms, ULONG time) {
  const ULONG step = prvMcalibOrdinal(s, MIB_SENS_OFDM_STEP);
  if (tooMany(falseAlarms, prvMcalibOrdinal(s, MIB_SENS_OFDM_FA_MAX), time)) {
    t->ofdmA = minU(t->ofdmA + 1, kOfdmACap);
    t->ofdmB = minU(t->ofdmB + 1, kOfdmBCap);
    t->ofdmC = minU(t->ofdmC + step, twin.ofdmCCap);
    t->ofdmD = minU(t->ofdmD + step, twin.ofdmDCap);
  }
  if (tooFew(falseAlarms, prvMcalibOrdinal(s, MIB_SENS_OFDM_FA_MIN), time)) {
    t->ofdmA = lowered(t->ofdmA, 1, twin.ofdmAFloor);
    t->ofdmB = lowered(t->ofdmB, 1, kOfdmBFloor);
    t->ofdmC = lowered(t->ofdmC, step, twin.ofdmC);
    t->ofdmD = lowered(t->ofdmD, step, twin.ofdmD);
  }
}

void cckAutoCorrStep(CalibService* s, SensitivityState* t, const SensitivityTwin& twin, ULONG64 falseAlarms,
                     ULONG time, ULONG mode) {
  const ULONG limit = prvMcalibOrdinal(s, MIB_SENS_CCK_AUTOCORR_LIMIT);
  if (tooMany(falseAlarms, prvMcalibOrdinal(s, MIB_SENS_CCK_FA_MAX), time)) {
    // An A below the limit jumps just past it, for example from 125 to 161 with a limit of 160;
    // from there it climbs by 3 up to 200. energyStep lowers its threshold only once A is above
    // this limit, so the auto-correlation reacts first.
    t->cckA = t->cckA < limit ? limit + 1 : minU(t->cckA + 3, kCckACap);
    t->cckB = minU(t->cckB + 3, kCckBCap);
  }
  if (!tooFew(falseAlarms, prvMcalibOrdinal(s, MIB_SENS_CCK_FA_MIN), time)) return;
  // In mode 0 the way down waits for the energy side: a drop of at least 3, or more than 100
  // rounds in a row with too few alarms. Mode 2 never runs energyStep, so it does not wait for
  // values that would not move.
  if (mode == 0 && t->energyDifference < 3 && t->lowFalseAlarmRounds <= 100) return;
  t->cckA = lowered(t->cckA, 3, kCckAFloor);
  t->cckB = lowered(t->cckB, 3, twin.cckB);
}

// Moves the energy threshold from the false alarms, the recent energies and the noise floor.
// energyState records the kind of round: 0 too many alarms, 1 too few, 2 neither. The next round
// reads it as previousEnergyState.
void energyStep(CalibService* s, SensitivityState* t, const SensitivityTwin& twin, ULONG64 falseAlarms, ULONG time,
                const StatisticsParams* stats) {
  UCHAR energy[3];
  ULONG silence = 0xFFFFFFFF;
  ULONG current = 0;
  for (ULONG n = 0; n < 3; n++) {
    // The energy is the second byte of each chain's word: 0x5A12 gives 0x5A, or 90. The highest
    // energy and the lowest silence of the three chains go on.
    energy[n] = static_cast<UCHAR>(statsWord(stats, StatisticsOffset::kChainNoise + 4 * n) >> 8);
    current = maxU(current, energy[n]);
    silence = minU(silence, statsWord(stats, StatisticsOffset::kChainSilence + 4 * n));
  }
  // The floor is the highest of the last ten per-round silence minima plus 6, so one quiet round
  // does not pull it down: minima of 80 and 84 give 90.
  t->silenceRing[t->silenceIndex] = silence;
  t->silenceIndex = (t->silenceIndex + 1) % 10;
  ULONG floor = 0;
  for (ULONG v : t->silenceRing) floor = maxU(floor, v);
  floor += 6;
  ULONG history = 0;
  for (const auto& entry : t->energyHistory)
    for (UCHAR v : entry) history = maxU(history, v);
  const ULONG level = maxU(history, current);

  const bool few = tooFew(falseAlarms, prvMcalibOrdinal(s, MIB_SENS_CCK_FA_MIN), time);
  // A single round that does not have too few alarms starts the count again.
  t->lowFalseAlarmRounds = few ? t->lowFalseAlarmRounds + 1 : 0;
  t->energyDifference = 0;
  // Too many alarms with A still at or below the limit fall through to the last branch and count
  // as state 2.
  if (tooMany(falseAlarms, prvMcalibOrdinal(s, MIB_SENS_CCK_FA_MAX), time) &&
      t->cckA > prvMcalibOrdinal(s, MIB_SENS_CCK_AUTOCORR_LIMIT)) {
    t->maxEnergy = level;
    t->energyThreshold = t->energyThreshold > 2 ? t->energyThreshold - 2 : 0;
    t->energyState = 0;
  } else if (few) {
    // maxEnergy is not updated in this branch, so the difference is measured from the last round
    // that did not have too few alarms. With 90 remembered and a level of 86 it is 4, enough for a
    // raise of 2 unless the round before was state 0.
    t->energyDifference = static_cast<LONG>(t->maxEnergy) - static_cast<LONG>(level);
    // A raise stops at the cap but never lowers a threshold already above it.
    if (t->previousEnergyState != 0 && (t->energyDifference > 2 || t->lowFalseAlarmRounds > 100))
      t->energyThreshold = maxU(t->energyThreshold, minU(t->energyThreshold + 2, twin.energyCap));
    t->energyState = 1;
  } else {
    t->maxEnergy = level;
    t->energyState = 2;
    // The drop of 8 comes only right after state 0 and stops at the floor: with a floor of 80, 90
    // becomes 82 and 85 becomes 80.
    if (t->previousEnergyState == 0) t->energyThreshold = t->energyThreshold > floor + 8 ? t->energyThreshold - 8 : floor;
  }
  // Applies to every branch, and the noise floor wins even over energyCap.
  t->energyThreshold = maxU(t->energyThreshold, floor);
  t->previousEnergyState = t->energyState;
  // Stored last, because level already took the current energies separately. The history holds 20
  // rounds of three chains.
  RtlCopyMemory(t->energyHistory[t->energyIndex], energy, 3);
  t->energyIndex = (t->energyIndex + 1) % 20;
}

// One round of the calibration, run for a fresh notification or for the saved one when the HD
// parameters change. The HD thresholds go in first, then the record and the association are
// checked, the thresholds move, and writeTable sends what changed.
NDIS_STATUS statisticsStep(CalibService* s, FlowContext* flow, const StatisticsParams* stats) {
  CalibSlot* slot = sensitivitySlot(s);
  if (!slot || !flow || !stats) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  SensitivityState* t = mcalibSensitivityState(slot);
  const SensitivityTwin& twin = twinOf(s);
  if (t->hdActive) {
    if (t->hdMode == 0 || t->hdMode == 2) {
      t->barkerThreshold = t->hdBarker;
      t->energyThreshold = t->hdEnergy;
    } else if (t->hdMode == 1) {
      t->barkerThreshold = t->hdSecondBarker;
      t->secondEnergyThreshold = t->hdSecondEnergy;
    }
  }
  // An invalid record returns before lastCounters is touched, so its alarms are counted with the
  // next valid one.
  if (statsWord(stats, StatisticsOffset::kStatisticsValid) != 1) return NDIS_STATUS_SUCCESS;
  ULONG rxonFlags = 0, filter = 0;
  USHORT channel = 0;
  if (!prvmCalibReadRxon(s, &rxonFlags, &filter, &channel)) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  if (!(filter & kRxonAssociated)) return NDIS_STATUS_SUCCESS;
  // With a time of 0, a single false alarm would pass tooMany, so the record is refused before any
  // counter is stored.
  const ULONG time = statsWord(stats, StatisticsOffset::kReceiverEnableTime);
  if (time == 0) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  static constexpr ULONG kCounters[4] = {StatisticsOffset::kOfdmFalseAlarms, StatisticsOffset::kOfdmSecondErrors,
                                         StatisticsOffset::kCckFalseAlarms, StatisticsOffset::kCckSecondErrors};
  ULONG64 delta[4];
  for (ULONG n = 0; n < 4; n++) {
    // From 100 to 130 the delta is 30; from 100 back to 20 it is 20.
    const ULONG value = statsWord(stats, kCounters[n]);
    // A counter that went back (a microcode restart) counts from zero.
    delta[n] = value < t->lastCounters[n] ? value : value - t->lastCounters[n];
    t->lastCounters[n] = value;
  }
  const ULONG64 ofdm = delta[0] + delta[1];
  const ULONG64 cck = delta[2] + delta[3];
  ofdmStep(s, t, twin, ofdm, time);
  // While HD thresholds are active the energy threshold is left to them, except when hdParameterX
  // is 0 in mode 0 or 2.
  const bool energyAllowed = !t->hdActive || (t->hdParameterX == 0 && (t->hdMode == 0 || t->hdMode == 2));
  // In mode 0 energyStep must come first, because cckAutoCorrStep reads the energyDifference and
  // lowFalseAlarmRounds it sets. An unknown mode fails before the table is written.
  switch (prvMcalibRegInt(s, kRegSensitivityMode, 0)) {
    case 0:
      if (energyAllowed) energyStep(s, t, twin, cck, time, stats);
      cckAutoCorrStep(s, t, twin, cck, time, 0);
      break;
    case 1:
      if (energyAllowed) energyStep(s, t, twin, cck, time, stats);
      break;
    case 2: cckAutoCorrStep(s, t, twin, cck, time, 2); break;
    default: BREADCRUMB(); return STATUS_UNSUCCESSFUL;
  }
  return writeTable(s, flow) == kCalibRunDone ? NDIS_STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

// Once the microcode has answered the sensitivity command, announces the thresholds now in force
// to other services. Replies to other commands are ignored.
NDIS_STATUS sensitivityCompletion(PVOID context, const TxReply* reply) {
  auto* s = static_cast<CalibService*>(context);
  if (!s || !reply || !reply->packet || reply->length < 4) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  if (reply->packet[0] != HOST_CMD_SENSITIVITY) return NDIS_STATUS_SUCCESS;
  CalibSlot* slot = sensitivitySlot(s);
  if (!slot) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  const SensitivityState* t = mcalibSensitivityState(slot);
  SensitivityParamsData data{};
  // Receivers of the event get the thresholds negated: 100 is reported as -100.
  // mcalibEvHdParamsChanged turns the sign back on the way in.
  data.energy = static_cast<LONG>(0u - (t->hdMode == 1 ? t->secondEnergyThreshold : t->energyThreshold));
  data.barker = static_cast<LONG>(0u - t->barkerThreshold);
  data.maxTxPower = prvMcalibOrdinal(s, MIB_CHANNEL_MAX_TX_POWER);
  const NDIS_STATUS status =
      fpStartFlowWithEvent(s->head.fp, MMAC_EV_SENSITIVITY_PARAMS_CHANGED, 0, &data, sizeof(data));
  if (status != NDIS_STATUS_SUCCESS) BREADCRUMB();
  return status;
}

}  // namespace

// The calibration pass has nothing to do here, since the work is driven by statistics. Any step
// but 0 is a failure.
ULONG mcalibSensitivityCalibrate(CalibSlot* slot, FlowContext*) {
  if (slot && slot->step == 0) return kCalibRunDone;
  BREADCRUMB();
  return kCalibRunFailed;
}

ULONG mcalibCvxSensitivityCalibrate(CalibSlot* slot, FlowContext* flow) { return mcalibSensitivityCalibrate(slot, flow); }

NDIS_STATUS mcalibInitSensitivity(CalibService* s, FlowContext* flow) { return initSensitivity(s, flow); }
NDIS_STATUS mcalibCvxInitSensitivity(CalibService* s, FlowContext* flow) { return initSensitivity(s, flow); }

NDIS_STATUS mcalibSensitivityHandleStatCommand(CalibService* s, FlowContext* flow, const StatisticsParams* stats) {
  return statisticsStep(s, flow, stats);
}
NDIS_STATUS mcalibCvxSensitivityHandleStatCommand(CalibService* s, FlowContext* flow, const StatisticsParams* stats) {
  return statisticsStep(s, flow, stats);
}

ULONG prvmSensitivityWriteMib(CalibService* s, FlowContext* flow) { return writeTable(s, flow); }
ULONG prvmCvxSensitivityWriteMib(CalibService* s, FlowContext* flow) { return writeTable(s, flow); }

NDIS_STATUS prvmSensitivityCmdCB(PVOID context, const TxReply* reply, PVOID*) {
  return sensitivityCompletion(context, reply);
}
NDIS_STATUS prvmCvxSensitivityCmdCB(PVOID context, const TxReply* reply, PVOID*) {
  return sensitivityCompletion(context, reply);
}

NDIS_STATUS mcalibEvuCodeMissedBeaconsNotification(MacService* head, FlowContext* flow, MacEvent* event) {
  CalibService* s = asCalib(head);
  if (cfHandlerArgumentsMissing(head, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  const ULONG framework = mcalibGetFrameworkType(s);
  if (framework != CALIB_FW_TOLVAR && framework != CALIB_FW_CALVEX && framework != CALIB_FW_OSTREL)
    return NDIS_STATUS_SUCCESS;
  const auto* note = static_cast<const MmacNotificationRecord*>(event->data);
  // The count is the payload's first word, after the 4-byte header.
  if (!note || event->length < sizeof(*note) || !note->packet || note->length < 8) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  ULONG missed = 0;
  RtlCopyMemory(&missed, note->packet + 4, 4);
  // Five missed beacons change nothing; the sixth restarts the calibration from its starting
  // values.
  if (missed <= kMissedBeaconsRestart) return NDIS_STATUS_SUCCESS;
  const NDIS_STATUS status = initSensitivity(s, flow);
  if (status != NDIS_STATUS_SUCCESS) BREADCRUMB();
  return status;
}

// Takes thresholds from the event's record, of which words 1, 2, 6 and 7 are used, and applies
// them at once instead of waiting for the next notification.
NDIS_STATUS mcalibEvHdParamsChanged(MacService* head, FlowContext* flow, MacEvent* event) {
  CalibService* s = asCalib(head);
  if (cfHandlerArgumentsMissing(head, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  const ULONG framework = mcalibGetFrameworkType(s);
  if (framework == CALIB_FW_UNSUPPORTED) return STATUS_UNSUCCESSFUL;
  if (framework != CALIB_FW_TOLVAR && framework != CALIB_FW_CALVEX && framework != CALIB_FW_OSTREL)
    return NDIS_STATUS_SUCCESS;
  CalibSlot* slot = sensitivitySlot(s);
  // The record is read within its length.
  if (!slot || !event->data || event->length < kHdParamsLength) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  LONG words[8];
  RtlCopyMemory(words, event->data, sizeof(words));
  SensitivityState* t = mcalibSensitivityState(slot);
  t->hdMode = static_cast<ULONG>(words[6]);
  t->hdParameterX = static_cast<ULONG>(words[7]);
  // Mode 0 fills the first pair, mode 1 the second and mode 2 both. The record holds negative
  // values, so -95 becomes a threshold of 95.
  if (t->hdMode == 0 || t->hdMode == 2) {
    t->hdEnergy = 0u - static_cast<ULONG>(words[1]);
    t->hdBarker = 0u - static_cast<ULONG>(words[2]);
  }
  if (t->hdMode == 1 || t->hdMode == 2) {
    t->hdSecondEnergy = 0u - static_cast<ULONG>(words[1]);
    t->hdSecondBarker = 0u - static_cast<ULONG>(words[2]);
  }
  // Must be set before the step below, which applies the HD pair only while it is 1; writeTable
  // clears it again.
  t->hdActive = 1;
  const NDIS_STATUS status = statisticsStep(s, flow, &t->savedStatistics);
  if (status != NDIS_STATUS_SUCCESS) BREADCRUMB();
  return status;
}
