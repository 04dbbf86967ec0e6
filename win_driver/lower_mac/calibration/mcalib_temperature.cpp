// The temperature calibration: the raw reading of every statistics notification turned
// into MIB_TEMPERATURE (kelvin) per framework, the Tolvar three-point script and the
// critical-temperature thresholds.
#include "platform/kernel/kernel.h"
#include "win_driver/framework/trace.h"
#include "win_driver/hardware/mhiff_ordinals.h"
#include "win_driver/lower_mac/calibration/mcalib_rx_internal.h"
#include "win_driver/lower_mac/core/mmac_events.h"
#include "win_driver/lower_mac/core/mmac_ordinals.h"

namespace {

// Converts a raw sensor reading from the statistics into kelvin and converts a critical
// temperature the other way, into raw units. The measurement entry point packs the reading into an
// event and runs it through a nested flow; the handlers further down decode that event and store
// the result as an ordinal. The calibrate functions prepare what the handlers depend on: Ostrel
// keeps a base in the slot's temperature state, Tolvar keeps three points for each of two sets in
// the ordinal table, and Calvex needs neither. Calibration therefore has to come before a
// meaningful measurement on Ostrel and Tolvar.
constexpr LONG kKelvin = 273;
// Follows the restore in step 41. Inserting a step shifts this number, the case labels and the
// step column of kPoints together.
constexpr ULONG kTlzLastStep = 42;

// Relies on the service being the head of a CalibService; the cast checks nothing, so only the
// calibration service may reach these handlers.
CalibService* asCalib(MacService* service) { return reinterpret_cast<CalibService*>(service); }

// Null when the service or its slot table is missing, and also when the table's entry is itself
// null, so callers test the result.
CalibSlot* temperatureSlot(CalibService* s) { return s && s->slots ? s->slots[CALIB_SLOT_TEMPERATURE] : nullptr; }

// A failed store is only logged; callers carry on as if it had succeeded.
void setOrdinal(CalibService* s, ULONG ordinal, ULONG value) {
  if (mibOrdTblSet(s->ordTable, ordinal, value) != NDIS_STATUS_SUCCESS) BREADCRUMB();
}

// Rejects a payload that is too short before the cast; a longer one is accepted. The result points
// into the event's own data.
const TemperatureMeasurementData* measurementData(MacEvent* event) {
  if (!event || !event->data || event->length < sizeof(TemperatureMeasurementData)) return nullptr;
  return static_cast<const TemperatureMeasurementData*>(event->data);
}

// The reading of a 0x9005/0x9006 read: r = (w1 << 8) | (w0 >> 8), signed 24-bit.
bool sensorReading(CalibSlot* slot, LONG* reading) {
  // Tolvar's MIB words come as 16-bit items.
  USHORT words[2] = {};
  // Picks up the reply to the read sent by the step before, so it is usable only in the step that
  // follows such a read.
  if (mcalibReadMibHcRes(slot, words, 2) != NDIS_STATUS_SUCCESS) return false;
  const USHORT w0 = words[0];
  const USHORT w1 = words[1];
  *reading = mcalibSignExtend24((static_cast<ULONG>(w1) << 8 | w0 >> 8) & 0xFFFFFF);
  return true;
}

// The order matters: sensorReading takes the first word as the low part and the second as the high
// part.
constexpr USHORT kSensorWords[2] = {0x9005, 0x9006};
constexpr UCHAR kSensorBank = 4;

// Leaves slot->step alone, so after a waiting result the script expects to be called again with
// the step already advanced.
ULONG sendResult(NDIS_STATUS status) { return status == NDIS_STATUS_SUCCESS ? kCalibRunWaiting : kCalibRunFailed; }

// The step-42 thresholds: each set's raw reading at a temperature in kelvin.
ULONG rawAt(LONG a, LONG b, LONG c, LONG kelvin) {
  // Inverse of (r - b) * 259 / (c - a). With a = 1000, b = 2000, c = 3590 and 300 K it gives 2590
  // * 300 / 259 + 2000 = 5000. The product is taken in 64 bits because a 24-bit difference times
  // the kelvin value can exceed a LONG. Equal a and c are harmless here and yield b.
  const LONG64 raw = static_cast<LONG64>(c - a) * kelvin / 259 + b;
  // A negative result becomes 24-bit two's complement, the form the readings have: -2 turns into
  // 0xFFFFFE.
  return static_cast<ULONG>(raw) & 0xFFFFFF;
}

}  // namespace

NDIS_STATUS prvmTemperatureCalibrationMeasurement(CalibService* s, FlowContext* flow, const StatisticsParams* stats) {
  if (!s || !flow || !stats) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  // Taken before the nested flow, whose handler may overwrite the ordinal; the comparison below
  // needs the old value.
  const ULONG before = prvMcalibOrdinal(s, MIB_TEMPERATURE);
  TemperatureMeasurementData data{};
  data.rawReading = statsWord(stats, StatisticsOffset::kRawTemperature);
  // Bit 3 of the flags selects which set of calibration points the reading belongs to.
  data.readingSet = (statsWord(stats, StatisticsOffset::kFlags) >> 3) & 1;
  // Flag 1: the handler's failure is the nested flow's result.
  NDIS_STATUS status = fpStartFlowWithEvent(s->head.fp, MMAC_EV_TEMPERATURE_MEASUREMENT, 1, &data, sizeof(data));
  if (status == NDIS_STATUS_RESOURCES) status = STATUS_INSUFFICIENT_RESOURCES;
  // Posted only when the stored kelvin value really moved, whatever the nested flow returned. A
  // failed post is logged and does not alter the returned status.
  if (prvMcalibOrdinal(s, MIB_TEMPERATURE) != before &&
      cfCreateAndPostEvent(flow, MMAC_EV_TEMPERATURE_CHANGED, 0, nullptr, 0) != NDIS_STATUS_SUCCESS)
    BREADCRUMB();
  if (status != NDIS_STATUS_SUCCESS) BREADCRUMB();
  return status;
}

// ---- Calvex and Ostrel ---------------------------------------------------------------------

NDIS_STATUS mcalibCvxHandleTemperatureEv(MacService* head, FlowContext* flow, MacEvent* event) {
  CalibService* s = asCalib(head);
  const TemperatureMeasurementData* d = measurementData(event);
  if (!s || !flow || !d) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  // The reading is already in whole degrees Celsius: 0xFFFFFB extends to -5 and is stored as 268.
  setOrdinal(s, MIB_TEMPERATURE, static_cast<ULONG>(mcalibSignExtend24(d->rawReading) + kKelvin));
  return NDIS_STATUS_SUCCESS;
}

ULONG mcalibCvxTemperatureCalibrate(CalibSlot* slot, FlowContext*) {
  if (!slot || !slot->service) return kCalibRunFailed;
  // The threshold is copied unconverted, whereas Ostrel and Tolvar turn it into raw units. Nothing
  // is sent, so the run finishes in this one call.
  setOrdinal(slot->service, MIB_CT_KILL_THRESHOLD, prvMcalibOrdinal(slot->service, MIB_TEMPERATURE_CALIB_THRESHOLD));
  return kCalibRunDone;
}

ULONG mcalibOztTemperatureCalibrate(CalibSlot* slot, FlowContext* flow) {
  if (!slot || !slot->service || !flow) return kCalibRunFailed;
  CalibService* s = slot->service;
  auto* area = static_cast<UCHAR*>(cfAllocate(flow, kCalibAreaLength));
  auto* newArea = static_cast<UCHAR*>(cfAllocate(flow, kCalibAreaNewLength));
  // Both areas are read from the same EEPROM offset before the layout version is known, so a
  // failure of either read fails the run.
  if (!area || !newArea ||
      alonExQueryEeprom(s->alon, kCalibEepromCalibArea, kCalibAreaLength, area) != NDIS_STATUS_SUCCESS ||
      alonExQueryEeprom(s->alon, kCalibEepromCalibArea, kCalibAreaNewLength, newArea) != NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    return kCalibRunFailed;
  }
  // Layout version below 4: the words at 1028 and 1030 of the long area, else 596 and 598
  // of the short one.
  const UCHAR* words = area[0] < 4 ? area + 1028 : newArea + 596;
  SHORT first = 0, second = 0;
  // Copied bytewise because the pointer is a plain byte address; both words are signed.
  RtlCopyMemory(&first, words, 2);
  RtlCopyMemory(&second, words + 2, 2);
  TemperatureState* t = mcalibTemperatureState(slot);
  // The kelvin value at a raw reading of zero. With first = 300 and second = 50 the base is 310.
  t->ostrelBase = second / 5 + first;
  t->baseValid = 1;
  const LONG critical = static_cast<LONG>(prvMcalibOrdinal(s, MIB_TEMPERATURE_CALIB_THRESHOLD));
  // Solves base - r / 5 = critical for r. Base 310 and critical 380 give -350: the raw reading
  // falls as the temperature rises, so hotter means a smaller number.
  setOrdinal(s, MIB_CT_KILL_THRESHOLD, static_cast<ULONG>((t->ostrelBase - critical) * 5));
  return kCalibRunDone;
}

NDIS_STATUS mcalibOztHandleTemperatureEv(MacService* head, FlowContext* flow, MacEvent* event) {
  CalibService* s = asCalib(head);
  const TemperatureMeasurementData* d = measurementData(event);
  CalibSlot* slot = temperatureSlot(s);
  if (!s || !flow || !d || !slot) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  const LONG r = mcalibSignExtend24(d->rawReading);
  // Uses the base stored by the calibrate function. With base 310, a reading of 50 gives 300 K.
  setOrdinal(s, MIB_TEMPERATURE, static_cast<ULONG>(mcalibTemperatureState(slot)->ostrelBase - r / 5));
  setOrdinal(s, MIB_TEMPERATURE_RAW, static_cast<ULONG>(r));
  return NDIS_STATUS_SUCCESS;
}

// ---- Tolvar --------------------------------------------------------------------------------

NDIS_STATUS mcalibHandleTlzTemperatureEv(MacService* head, FlowContext* flow, MacEvent* event) {
  CalibService* s = asCalib(head);
  const TemperatureMeasurementData* d = measurementData(event);
  if (!s || !d) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  // The flow is passed on unchecked because the callee does not use it.
  return mcalibTlzTemperatureMeasure(s, flow, d->rawReading, d->readingSet);
}

NDIS_STATUS mcalibTlzTemperatureMeasure(CalibService* s, FlowContext*, ULONG rawReading, ULONG readingSet) {
  // Without a temperature slot there is nothing to measure, which counts as success and leaves
  // MIB_TEMPERATURE unchanged.
  if (!s || !temperatureSlot(s)) return NDIS_STATUS_SUCCESS;
  const bool set1 = readingSet != 0;
  const LONG64 a = static_cast<LONG>(prvMcalibOrdinal(s, set1 ? MIB_TEMP_CALIB_SET1_A : MIB_TEMP_CALIB_SET0_A));
  const LONG64 b = static_cast<LONG>(prvMcalibOrdinal(s, set1 ? MIB_TEMP_CALIB_SET1_B : MIB_TEMP_CALIB_SET0_B));
  const LONG64 c = static_cast<LONG>(prvMcalibOrdinal(s, set1 ? MIB_TEMP_CALIB_SET1_C : MIB_TEMP_CALIB_SET0_C));
  // Equal end points, for instance both zero, would divide by zero below.
  if (c == a) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  const LONG64 r = mcalibSignExtend24(rawReading);
  // The points give a first kelvin value, whose distance from 273 is then scaled by 97/100. With a
  // = 1000, b = 2000, c = 3590 and r = 5000 the first value is 300; 27 * 97 / 100 truncates to 26,
  // so 299 is stored. The operands are 64-bit because a 24-bit difference times 259 can overflow a
  // LONG.
  const LONG64 kelvin = ((r - b) * 259 / (c - a) - kKelvin) * 97 / 100 + kKelvin;
  setOrdinal(s, MIB_TEMPERATURE, static_cast<ULONG>(kelvin));
  return NDIS_STATUS_SUCCESS;
}

// A state machine over slot->step. Steps that send and wait return at once; steps that only
// process a reply advance the step themselves and call this function again, which goes one level
// deep because the next step always sends. Steps 0 to 2 save registers, 3 sets up, 5 to 19 collect
// set 0, 20 to 24 take a temperature, 26 to 40 collect set 1, 41 restores and 42 derives the
// thresholds.
ULONG mcalibTlzTemperatureCalibrate(CalibSlot* slot, FlowContext* flow) {
  if (!slot || !slot->service || !flow) return kCalibRunFailed;
  CalibService* s = slot->service;
  // Checked on entry to every step, so a failed reply is caught before its data is used.
  if (slot->replyFailed) {
    BREADCRUMB();
    return kCalibRunFailed;
  }
  TlzTemperatureScript* saved = mcalibTlzTemperatureScript(slot);
  // The same address tables serve the reads in steps 0 to 2 and the restore in step 41, which
  // keeps saved values and addresses matched by index.
  static constexpr UCHAR kSavedRadio[5] = {0x00, 0x06, 0x01, 0x0A, 0x07};
  static constexpr USHORT kSavedBank0[2] = {0xD217, 0x4304};
  static constexpr USHORT kSavedBank2[2] = {0x0002, 0x0000};
  LONG reading = 0;
  switch (slot->step) {
    case 0: return sendResult(mcalibSendReadMultipleRadioRegHc(slot, kSavedRadio, 5, flow));
    case 1: {
      if (mcalibReadRadioHcRes(slot, saved->savedRadio, 5) != NDIS_STATUS_SUCCESS) return kCalibRunFailed;
      return sendResult(mcalibSendReadMultipleMibHc(slot, kSavedBank0, 2, 0, flow));
    }
    case 2: {
      if (mcalibReadMibHcRes(slot, saved->savedBank0, 2) != NDIS_STATUS_SUCCESS) return kCalibRunFailed;
      return sendResult(mcalibSendReadMultipleMibHc(slot, kSavedBank2, 2, 2, flow));
    }
    case 3: {
      if (mcalibReadMibHcRes(slot, saved->savedBank2, 2) != NDIS_STATUS_SUCCESS) return kCalibRunFailed;
      static constexpr USHORT kBank0Addresses[6] = {0xD217, 0xD202, 0x9019, 0xD24C, 0x4304, 0xD24B};
      static constexpr USHORT kBank0Values[6] = {1, 0xA0, 0x28, 2, 0x3FF, 0};
      // A sequence, not a set: 0x0002 appears twice, first with 4 and then with 0x0F, so the
      // entries must keep their order.
      static constexpr USHORT kBank2Addresses[4] = {0x0002, 0x0000, 0x0002, 0x0001};
      static constexpr USHORT kBank2Values[4] = {4, 0, 0x0F, 0};
      static constexpr UCHAR kRadioRegs[5] = {0x06, 0x01, 0x00, 0x0A, 0x07};
      static constexpr UCHAR kRadioValues[5] = {0x40, 0x22, 3, 1, 1};
      NDIS_STATUS status = mcalibWriteMibMultipleHc(slot, kBank0Values, kBank0Addresses, 6, 0, FALSE, flow);
      // Success is zero, so the combined status stays success only if every write succeeded; its
      // exact value otherwise means nothing.
      status |= mcalibWriteMibHc(slot, 0xD20A, 0, 0, FALSE, flow);
      status |= mcalibWriteMibMultipleHc(slot, kBank2Values, kBank2Addresses, 4, 2, FALSE, flow);
      status |= mcalibWriteMultipleRadioReg(slot, kRadioValues, kRadioRegs, 5, FALSE, flow);
      if (status != NDIS_STATUS_SUCCESS) return kCalibRunFailed;
      slot->step = 4;
      return mcalibTlzTemperatureCalibrate(slot, flow);
    }
    case 4: return sendResult(mcalibSendTuneCmd(slot, 1, 40, FALSE, flow));
    case 5:
    case 26: return sendResult(mcalibWriteRadioReg(slot, 0x9F, 0x0A, TRUE, flow));
    case 6:
    case 11:
    case 16:
    case 21:
    case 27:
    case 32:
    // Each sample repeats the same pattern: write radio register 0x9F, wait, write 0xD200, read
    // the sensor words, then process them. Shared labels keep the seven samples identical.
    case 37: return sendResult(mcalibSetCalibWait(slot, flow, 10));
    case 7:
    case 12:
    case 17:
    case 22:
    case 28:
    case 33:
    case 38: return sendResult(mcalibWriteMibHc(slot, 0xD200, 1, 0, TRUE, flow));
    case 8:
    case 13:
    case 18:
    case 23:
    case 29:
    case 34:
    case 39: return sendResult(mcalibSendReadMultipleMibHc(slot, kSensorWords, 2, kSensorBank, flow));
    case 9:
    case 14:
    case 19:
    case 30:
    case 35:
    case 40: {
      if (!sensorReading(slot, &reading)) return kCalibRunFailed;
      static constexpr struct {
        ULONG step, ordinal;
      } kPoints[] = {{9, MIB_TEMP_CALIB_SET0_A},  {14, MIB_TEMP_CALIB_SET0_B}, {19, MIB_TEMP_CALIB_SET0_C},
                     {30, MIB_TEMP_CALIB_SET1_A}, {35, MIB_TEMP_CALIB_SET1_B}, {40, MIB_TEMP_CALIB_SET1_C}};
      // Maps the step to the ordinal that receives its point. A new case label needs a row here,
      // or the run ends as failed.
      for (const auto& p : kPoints) {
        if (p.step != slot->step) continue;
        setOrdinal(s, p.ordinal, static_cast<ULONG>(reading));
        slot->step++;
        return mcalibTlzTemperatureCalibrate(slot, flow);
      }
      return kCalibRunFailed;
    }
    case 24: {
      if (!sensorReading(slot, &reading)) return kCalibRunFailed;
      const LONG64 a = static_cast<LONG>(prvMcalibOrdinal(s, MIB_TEMP_CALIB_SET0_A));
      const LONG64 b = static_cast<LONG>(prvMcalibOrdinal(s, MIB_TEMP_CALIB_SET0_B));
      const LONG64 c = static_cast<LONG>(prvMcalibOrdinal(s, MIB_TEMP_CALIB_SET0_C));
      if (c == a) {
        BREADCRUMB();
      } else {
        // Uses the set 0 points stored in steps 9, 14 and 19 of this run, without the 97/100
        // scaling of the event path. When a equals c the old temperature stays and the script goes
        // on.
        setOrdinal(s, MIB_TEMPERATURE, static_cast<ULONG>((reading - b) * 259 / (c - a)));
      }
      slot->step = 25;
      return mcalibTlzTemperatureCalibrate(slot, flow);
    }
    case 10:
    case 31: return sendResult(mcalibWriteRadioReg(slot, 0x9F, 0x22, TRUE, flow));
    case 15:
    case 36: return sendResult(mcalibWriteRadioReg(slot, 0x9F, 0x12, TRUE, flow));
    case 20: return sendResult(mcalibWriteRadioReg(slot, 0x9F, 0x06, TRUE, flow));
    case 25: return sendResult(mcalibSendTuneCmd(slot, 1, 44, TRUE, flow));
    case 41: {
      // The radio's own values back; the last write waits.
      NDIS_STATUS status = mcalibWriteRadioReg(slot, 0x9F, 0, FALSE, flow);
      status |= mcalibWriteMultipleRadioReg(slot, saved->savedRadio, kSavedRadio, 5, FALSE, flow);
      status |= mcalibWriteMibMultipleHc(slot, saved->savedBank0, kSavedBank0, 2, 0, FALSE, flow);
      if (status != NDIS_STATUS_SUCCESS) return kCalibRunFailed;
      return sendResult(mcalibWriteMibMultipleHc(slot, saved->savedBank2, kSavedBank2, 2, 2, TRUE, flow));
    }
    case kTlzLastStep: {
      // Rewound so that the next run starts again by saving the registers.
      slot->step = 0;
      const LONG a0 = static_cast<LONG>(prvMcalibOrdinal(s, MIB_TEMP_CALIB_SET0_A));
      const LONG b0 = static_cast<LONG>(prvMcalibOrdinal(s, MIB_TEMP_CALIB_SET0_B));
      const LONG c0 = static_cast<LONG>(prvMcalibOrdinal(s, MIB_TEMP_CALIB_SET0_C));
      const LONG a1 = static_cast<LONG>(prvMcalibOrdinal(s, MIB_TEMP_CALIB_SET1_A));
      const LONG b1 = static_cast<LONG>(prvMcalibOrdinal(s, MIB_TEMP_CALIB_SET1_B));
      const LONG c1 = static_cast<LONG>(prvMcalibOrdinal(s, MIB_TEMP_CALIB_SET1_C));
      const LONG critical = static_cast<LONG>(prvMcalibOrdinal(s, MIB_TEMPERATURE_CALIB_THRESHOLD));
      // Both thresholds are raw readings of the critical temperature, in their own set.
      setOrdinal(s, MIB_CT_KILL_THRESHOLD, rawAt(a0, b0, c0, critical));
      setOrdinal(s, MIB_CT_KILL_EXIT_THRESHOLD, rawAt(a1, b1, c1, critical));
      return kCalibRunDone;
    }
    default: BREADCRUMB(); return kCalibRunFailed;
  }
}
