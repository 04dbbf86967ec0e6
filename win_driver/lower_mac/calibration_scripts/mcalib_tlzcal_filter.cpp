// Tolvar filter calibration (slot 0): on 5 GHz channel 40 a reference level with setting
// 7 gives a target; the 4-bit setting of radio register 0x77 is searched by halving the
// interval 0-15, and the setting nearest the target is kept in MIB_TLZ_FILTER_CODE and
// written into registers 0x77 and 0x79. No result command is sent.
#include "win_driver/lower_mac/calibration_scripts/mcalib_tlzcal_internal.h"


using namespace tlzcal;

namespace {

// Runs as a state machine that is entered again after each answered command, so all it must
// remember lies in the slot's private area. The calibrate routine reads the values it will restore
// before it changes anything, sets up the radio and the engine, and then calls the measure
// routine, which keeps a step count of its own, for the reference, the search and both end
// settings. The chosen setting passes through an ordinal to the last step, which programs it after
// the saved values are back.
constexpr UCHAR kFltRadioSetRegs[] = {0x00, 0x08, 0x09, 0x0A, 0x7F, 0x06};
constexpr UCHAR kFltRadioSetValues[] = {0x0B, 0x09, 0x09, 0x09, 0x0C, 0x40};
constexpr USHORT kFltSetWords[] = {0xD201, 0xD202, 0xD204, 0xD205, 0xD20A, 0xD217, 0xD218,
                                   0xD23D, 0xD24B, 0xD24C, 0xD24E, 0xD24F, 0xD23C, 0xD24D};
constexpr USHORT kFltSetValues[] = {3, 0xFF, 0, 0, 0x6E6E, 1, 1, 0, 3, 0, 0, 0, 0, 0};
static_assert(sizeof(kFltSetWords) / sizeof(kFltSetWords[0]) == sizeof(kFltSetValues) / sizeof(kFltSetValues[0]));
// Only bit 0 of this register is changed, so it stands last in kFltRadio, where the restore can
// leave it out of the plain writes and put it back under mask 1.
constexpr UCHAR kFltMaskRegister = 0x7E;
constexpr UCHAR kFltSetting = 0x77, kFltSettingCopy = 0x79;
constexpr UCHAR kFltStart = 25;
constexpr ULONG kFltIntegration = 4000;
constexpr ULONG kFltReadStallUs = 300;

TlzFilterPrivate* prvFilter(CalibSlot* s) { return prvTlzPrivate<TlzFilterPrivate>(s); }

void prvResetSearch(TlzFilterPrivate* p) {
  p->fltLevel = p->fltTarget = static_cast<LONG>(kFltDefaultLevel);
  p->fltHigh = kFltTopSetting;
  p->fltLow = 0;
  p->fltLevelHigh = static_cast<LONG>(kFltTopSetting);
  p->fltLevelLow = 0;
}

ULONG prvFinish(CalibSlot* s) {
  TlzFilterPrivate* p = prvFilter(s);
  s->step = 0;
  p->fltGuard = 0;
  p->fltMeasureStep = 0;
  prvResetSearch(p);
  return kCalibRunDone;
}

// The radio command of operation 0: {0; 1; 0, 0} and the entry {1, register, 0, 0}.
NDIS_STATUS prvSelectRadio(CalibSlot* s, FlowContext* flow, UCHAR reg) {
  const UCHAR payload[8] = {0, 1, 0, 0, 1, reg, 0, 0};
  return prvTlzSendRaw(s, flow, HOST_CMD_RADIO_REG, payload, sizeof(payload));
}

}  // namespace

namespace tlzcal {

// The sum is taken in 64 bits because two 24-bit values times 256 can pass the 32-bit range. X + Y
// = 122500 gives 31360000 / 8000 = 3920.
LONG prvTlzFilterLevel(LONG x, LONG y) { return static_cast<LONG>((static_cast<LONG64>(x) + y) * 256 / 8000); }

// Multiplies before dividing to keep precision: level 392 hands 12800 to r128, and level -5 hands
// it -(64000 / 392) = -163.
LONG prvTlzFilterTarget(LONG level) {
  // Sign and magnitude, so that the division truncates toward zero.
  const LONG64 magnitude = (level < 0 ? -static_cast<LONG64>(level) : level) * 100 * 128 / 392;
  return static_cast<LONG>(r128(level < 0 ? -magnitude : magnitude));
}

}  // namespace tlzcal

namespace tlzcal {

// Sends the next part of one measurement per call and raises fltMeasureStep only if that
// succeeded. The count, not the arguments, tells where it stands, so the caller must repeat the
// same setting and flag until it returns done, which also clears the count.
ULONG mcalibTlzFilterMeasure(CalibSlot* slot, FlowContext* flow, ULONG setting, BOOLEAN search) {
  if (!slot || !flow) {
    BREADCRUMB();
    return kCalibRunFailed;
  }
  TlzFilterPrivate* p = prvFilter(slot);
  NDIS_STATUS status = NDIS_STATUS_SUCCESS;
  switch (p->fltMeasureStep) {
    case 0:
      // Setting 7 goes out as 0x87; mask 0x8F leaves bits 4 to 6 alone.
      status = mcalibWriteMaskRadioReg(slot, kFltSetting, static_cast<UCHAR>(setting + 0x80), 0x8F, TRUE, flow);
      break;
    case 1:
      status = mcalibWriteMibHc(slot, 0xD203, search ? 6 : 1, kSpace0, FALSE, flow);
      if (status == NDIS_STATUS_SUCCESS) status = mcalibWriteMibHc(slot, kFwIntegration, kFltIntegration, kSpace0, TRUE, flow);
      break;
    case 2:
      status = mcalibWriteMibHc(slot, kFwStart, kFltStart, kSpace0, TRUE, flow);
      break;
    case 3:
      KeStallExecutionProcessor(kFltReadStallUs);
      status = mcalibSendReadMultipleMibHc(slot, kFwLayoutA, 3, kSpace4, flow);
      break;
    case 4: {
      USHORT w[3] = {};
      LONG x = 0, y = 0;
      // A failed answer leaves X and Y at 0, so the level becomes 0 and the measurement still
      // counts as done.
      if (mcalibReadMibHcRes(slot, w, 3) == NDIS_STATUS_SUCCESS)
        prvTlzLayoutA(w[0], w[1], w[2], &x, &y);
      else
        BREADCRUMB();
      p->fltLevel = prvTlzFilterLevel(x, y);
      p->fltMeasureStep = 0;
      return kCalibRunDone;
    }
    default:
      BREADCRUMB();
      return kCalibRunFailed;
  }
  if (status != NDIS_STATUS_SUCCESS) return kCalibRunFailed;
  p->fltMeasureStep++;
  return kCalibRunWaiting;
}

}  // namespace tlzcal

NDIS_STATUS mcalibTlzFilterSetOrdinals(CalibSlot* slot) {
  if (!slot) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  TlzFilterPrivate* p = prvFilter(slot);
  // The default stays in the ordinal until step 17 replaces it, so a run that stops earlier leaves
  // 7 behind.
  if (slot->service) mibOrdTblSet(prvTlzTable(slot), MIB_TLZ_FILTER_CODE, kFltDefaultCode);
  prvResetSearch(p);
  p->fltGuard = 0;
  p->fltMeasureStep = 0;
  return NDIS_STATUS_SUCCESS;
}

// A case that breaks moves on to the next step within the same call. A case that returns waiting
// leaves the counter alone, because the answer raises it outside this function; that is why a
// request and the reading of its answer are two steps, such as 1 and 2.
ULONG mcalibTlzFilterCalibrate(CalibSlot* slot, FlowContext* flow) {
  if (!slot || !flow || !slot->service) {
    BREADCRUMB();
    return kCalibRunFailed;
  }
  CalibSlot* s = slot;
  TlzFilterPrivate* p = prvFilter(s);
  // A measurement that waits lowers the counter, so that its answer brings the step back.
  auto measure = [&](ULONG setting, BOOLEAN search) -> ULONG {
    const ULONG r = mcalibTlzFilterMeasure(s, flow, setting, search);
    if (r == kCalibRunWaiting) s->step--;
    return r;
  };
  auto waited = [](NDIS_STATUS status) { return status == NDIS_STATUS_SUCCESS ? kCalibRunWaiting : kCalibRunFailed; };
  for (;;) {
    // Counts passes over the whole run, not per call. A run with four halvings takes 52 of them,
    // so only a sequence that does not advance reaches the limit.
    if (++p->fltGuard > kFltGuardLimit) {
      p->fltGuard--;  // left as it was; the next full run resets it
      BREADCRUMB();
      return kCalibRunFailed;
    }
    switch (s->step) {
      case 0:
        mcalibTlzFilterSetOrdinals(s);
        p->fltGuard = 1;
        break;
      case 1:
        return waited(mcalibSendReadMultipleRadioRegHc(s, kFltRadio, kFltRadioCount, flow));
      case 2:
        if (mcalibReadRadioHcRes(s, p->fltSavedRadio, kFltRadioCount) != NDIS_STATUS_SUCCESS) return kCalibRunFailed;
        break;
      case 3:
        return waited(mcalibSendReadMultipleMibHc(s, kFltWords, kFltWordCount, kSpace0, flow));
      case 4:
        if (mcalibReadMibHcRes(s, p->fltSavedWords, kFltWordCount) != NDIS_STATUS_SUCCESS) return kCalibRunFailed;
        break;
      case 5:
        return waited(mcalibSendReadMibHc(s, 2, kSpace2, flow));
      case 6:
        if (mcalibReadMibHcRes(s, &p->fltSavedSpace2, 1) != NDIS_STATUS_SUCCESS) return kCalibRunFailed;
        break;
      case 7:
        return waited(mcalibSendTuneCmd(s, 1, 40, FALSE, flow));
      case 8:
        return waited(mcalibWriteMibMultipleHc(s, kFltSetValues, kFltSetWords, sizeof(kFltSetWords) / sizeof(USHORT),
                                               kSpace0, TRUE, flow));
      case 9: {
        NDIS_STATUS status = mcalibWriteMaskRadioReg(s, kFltMaskRegister, 1, 1, FALSE, flow);
        if (status == NDIS_STATUS_SUCCESS)
          status = mcalibWriteMultipleRadioReg(s, kFltRadioSetValues, kFltRadioSetRegs, sizeof(kFltRadioSetRegs), TRUE, flow);
        return waited(status);
      }
      case 10:
        return waited(mcalibWriteMibHc(s, 2, 0x1F, kSpace2, TRUE, flow));
      case 11:
        return waited(prvSelectRadio(s, flow, 0x34));
      case 12:
        p->fltMeasureStep = 0;
        break;
      case 13: {
        const ULONG r = measure(7, FALSE);
        if (r != kCalibRunDone) return r;
        p->fltTarget = prvTlzFilterTarget(p->fltLevel);
        break;
      }
      case 14: {
        // With the bounds more than 1 apart the middle lies strictly between them, so every round
        // narrows the interval, and three or four rounds end it.
        const UCHAR middle = static_cast<UCHAR>((p->fltHigh + p->fltLow) / 2);
        const ULONG r = measure(middle, TRUE);
        if (r != kCalibRunDone) return r;
        // Relies on the level falling as the setting rises: a level below the target means the
        // setting is too high. If 7 is below, 3 is not, and 5 and 4 are below, the interval goes
        // 0-7, 3-7, 3-5, 3-4.
        if (p->fltLevel < p->fltTarget)
          p->fltHigh = middle;
        else
          p->fltLow = middle;
        // Skips the increment at the loop's end, so step 14 starts the next middle in this same
        // call.
        if (p->fltHigh - p->fltLow > 1) continue;
        break;
      }
      case 15: {
        // The search never measures 0 or 15 and fltLevel holds only the last middle, so both final
        // bounds are measured anew before they are compared.
        const ULONG r = measure(p->fltHigh, TRUE);
        if (r != kCalibRunDone) return r;
        p->fltLevelHigh = p->fltLevel;
        break;
      }
      case 16: {
        const ULONG r = measure(p->fltLow, TRUE);
        if (r != kCalibRunDone) return r;
        p->fltLevelLow = p->fltLevel;
        break;
      }
      case 17: {
        const LONG64 toHigh = static_cast<LONG64>(p->fltLevelHigh) - p->fltTarget;
        const LONG64 toLow = static_cast<LONG64>(p->fltTarget) - p->fltLevelLow;
        // The comparison is strict, so a tie keeps the lower setting. With target 1000, 960 at the
        // high end and 1060 at the low end, 40 < 60 picks the high one.
        const bool high = (toHigh < 0 ? -toHigh : toHigh) < (toLow < 0 ? -toLow : toLow);
        mibOrdTblSet(prvTlzTable(s), MIB_TLZ_FILTER_CODE, high ? p->fltHigh : p->fltLow);
        break;
      }
      case 18:
        return waited(prvSelectRadio(s, flow, 0x00));
      case 19: {
        NDIS_STATUS status = mcalibWriteMibMultipleHc(s, p->fltSavedWords, kFltWords, kFltWordCount, kSpace0, FALSE, flow);
        if (status == NDIS_STATUS_SUCCESS) status = mcalibWriteMibHc(s, 2, p->fltSavedSpace2, kSpace2, FALSE, flow);
        if (status == NDIS_STATUS_SUCCESS)
          status = mcalibWriteMultipleRadioReg(s, p->fltSavedRadio, kFltRadio, kFltRadioCount - 1, FALSE, flow);
        if (status == NDIS_STATUS_SUCCESS)
          status = mcalibWriteMaskRadioReg(s, kFltMaskRegister, p->fltSavedRadio[kFltRadioCount - 1], 1, FALSE, flow);
        if (status != NDIS_STATUS_SUCCESS) return kCalibRunFailed;
        break;
      }
      case 20: {
        ULONG code = 0;
        mibOrdTblGet(prvTlzTable(s), MIB_TLZ_FILTER_CODE, &code);
        const UCHAR c = static_cast<UCHAR>(code);
        // Each register gets the low four bits and then bit 7, so code 9 reads 0x89 apart from
        // bits 4 to 6, which stay as they were.
        for (UCHAR reg : {kFltSetting, kFltSettingCopy})
          if (mcalibWriteMaskRadioReg(s, reg, c, 0x0F, FALSE, flow) != NDIS_STATUS_SUCCESS ||
              mcalibWriteMaskRadioReg(s, reg, 0x80, 0x80, FALSE, flow) != NDIS_STATUS_SUCCESS)
            return kCalibRunFailed;
        return prvFinish(s);
      }
      case 21:
        return prvFinish(s);
      default:
        BREADCRUMB();
        break;
    }
    s->step++;
  }
}
