// Tolvar crosstalk elimination (slot 8): per chain and test point, three loopback
// measurements at LO corrections (10, 10), (10, -10), (-10, -10) give an intermediate pair,
// once with radio 0x07 at its first setting and once at 57; the change of the pair becomes
// two IQ compensation values in variable-length ordinal 33. No result command is sent:
// the firmware takes no crosstalk type, and a zero-filled type-0 payload would wipe the
// DC calibration.
#include "win_driver/lower_mac/calibration_scripts/mcalib_tlzcal_internal.h"

using namespace tlzcal;

namespace {

// Walks both chains through five test points with a step counter, where each send returns and its
// answer starts the next step. Steps 0 to 2 save the registers and set up, 3 to 5 take the first
// two measurements of a point, and 6 takes the third, reduces the three to a pair and starts a
// second round that 7 to 9 complete. Step 9 turns the change between the pairs into table values
// and selects the next point, the next chain or the restore in step 10. Chain, point and partial
// measurements are kept in MIB ordinals between calls.
constexpr USHORT kSavedWords[kXtalkSavedWordCount] = {0xD23D, 0xD217, 0xD218, 0xD20A, 0xD206, 0x903E, 0xD243, 0xD244};
constexpr UCHAR kSavedRadio[kXtalkSavedRadioCount] = {0x00, 0x01, 0x06, 0x07, 0x08, 0x09};
constexpr USHORT kLoWords[kXtalkChains][2] = {{0xD208, 0xD209}, {0xD245, 0xD246}};
constexpr UCHAR kGainRegister[kXtalkChains] = {0x08, 0x09};
constexpr LONG kStep = 10;

TlzXtalkPrivate* prvX(CalibSlot* s) { return prvTlzPrivate<TlzXtalkPrivate>(s); }
Mib* prvMib(CalibSlot* s) { return s->service ? s->service->mib : nullptr; }
LONG prvGet(CalibSlot* s, ULONG ordinal) {
  ULONG v = 0;
  mibOrdTblGet(prvTlzTable(s), ordinal, &v);
  return static_cast<LONG>(v);
}
void prvSet(CalibSlot* s, ULONG ordinal, LONG v) { mibOrdTblSet(prvTlzTable(s), ordinal, static_cast<ULONG>(v)); }

// x × 128 / den (sign and magnitude), then >> 7 keeping the sign.
LONG prvScaled(LONG64 x, LONG64 den) {
  const LONG64 q = (x < 0 ? -x : x) * 128 / (den < 0 ? -den : den);
  return static_cast<LONG>(((x < 0) != (den < 0) ? -q : q) >> 7);
}

NDIS_STATUS prvMeasure(CalibSlot* s, FlowContext* flow, ULONG chain, LONG x, LONG y) {
  const USHORT words[2] = {kLoWords[chain][0], kLoWords[chain][1]};
  const USHORT values[2] = {static_cast<USHORT>(x), static_cast<USHORT>(y)};
  NDIS_STATUS status = mcalibWriteMibMultipleHc(s, values, words, 2, kSpace0, FALSE, flow);
  // Stops at the first failure, as do the writes after it, so the measurement is not started with
  // an incomplete setup.
  for (int k = 0; k < 2 && status == NDIS_STATUS_SUCCESS; k++) status = mcalibWriteRadioReg(s, 0x0F, 0, FALSE, flow);
  if (status == NDIS_STATUS_SUCCESS) status = mcalibWriteMibHc(s, kFwIntegration, 1000, kSpace0, FALSE, flow);
  if (status == NDIS_STATUS_SUCCESS) status = mcalibWriteMibHc(s, kFwStart, 1, kSpace0, FALSE, flow);
  // Only the result read is answered: its answer starts the next step.
  if (status == NDIS_STATUS_SUCCESS) status = mcalibSendReadMultipleMibHc(s, kFwLayoutA, 3, kSpace0, flow);
  if (status != NDIS_STATUS_SUCCESS) BREADCRUMB();
  return status;
}

NDIS_STATUS prvAnswer(CalibSlot* s, LONG* i, LONG* q) {
  USHORT w[3] = {};
  const NDIS_STATUS status = mcalibReadMibHcRes(s, w, 3);
  // On failure the outputs keep what the caller put there; the callers start them at 0 and give up
  // on a failed status.
  if (status == NDIS_STATUS_SUCCESS) prvTlzLayoutA(w[0], w[1], w[2], i, q, false);
  return status;
}

NDIS_STATUS prvConfigM(CalibSlot* s, FlowContext* flow) {
  static constexpr USHORT kWords[] = {0xD217, 0xD218, 0xD202, 0x9019, 0xD201, 0xD203,
                                      0xD204, 0xD20A, 0xD206, 0x903E, 0xD243};
  static constexpr USHORT kValues[] = {1, 0, 0xFF, 0x8000, 3, 1, 0, 0x6E6E, 0, 0x10, 0};
  return mcalibWriteMibMultipleHc(s, kValues, kWords, 11, kSpace0, FALSE, flow);
}

NDIS_STATUS prvConfigR(CalibSlot* s, FlowContext* flow, ULONG chain, ULONG point) {
  // This full write replaces the value step 3 put into register 0x00 earlier, and the masked write
  // at the end then clears bit 0x08 in it.
  NDIS_STATUS status = mcalibWriteRadioReg(s, 0x00, point == 4 ? 67 : 3, FALSE, flow);
  if (status == NDIS_STATUS_SUCCESS) status = mcalibWriteRadioReg(s, 0x01, chain == 0 ? 7 : 23, FALSE, flow);
  if (status == NDIS_STATUS_SUCCESS) status = mcalibWriteMaskRadioReg(s, 0x06, 1, 0x40, FALSE, flow);
  if (status == NDIS_STATUS_SUCCESS) status = mcalibWriteMaskRadioReg(s, 0x00, 0, 0x08, FALSE, flow);
  return status;
}

// The pair of the three answers (the third just read); FALSE when den is 0.
BOOLEAN prvPair(CalibSlot* s, LONG i, LONG q, LONG* first, LONG* second) {
  return prvmCalibXtlkCalcIntermediate(prvGet(s, MIB_TLZ_XTALK_I_PP), prvGet(s, MIB_TLZ_XTALK_I_PM), i,
                                       prvGet(s, MIB_TLZ_XTALK_Q_PP), prvGet(s, MIB_TLZ_XTALK_Q_PM), q, first, second);
}

}  // namespace

namespace tlzcal {

// Fits a plane through the three points and returns the offset at LO setting zero, in LO units:
// first along y, second along x. For 130, 130, -70 and 80, -120, -120 the denominator is -40000
// and the numerators 80000 and -120000, giving -2 and 3. The factor 10 is the test step, so it
// must change along with kStep.
BOOLEAN prvmCalibXtlkCalcIntermediate(LONG a, LONG b, LONG c, LONG d, LONG e, LONG f, LONG* first, LONG* second) {
  if (!first || !second) return FALSE;
  // Zero when the two moves between the points changed the measurement along the same line, or not
  // at all; no unique solution exists then.
  const LONG64 den = static_cast<LONG64>(a - b) * (e - f) - static_cast<LONG64>(d - e) * (b - c);
  if (den == 0) return FALSE;
  const LONG64 ac = static_cast<LONG64>(a) + c, df = static_cast<LONG64>(d) + f;
  const LONG64 num1 = 10 * (ac * (e - f) - df * (b - c));
  const LONG64 num2 = 10 * (df * (a - b) - ac * (d - e));
  *first = prvScaled(num1, den);
  *second = prvScaled(num2, den);
  return TRUE;
}

// Divides the pair, taken as a complex number, by 20 + 30i: 1300 is 20² + 30², and the products
// are those of the conjugate. A change of (130, 0) gives 2600 / 1300 = 2 and -3900 / 1300 = -3.
// Step 2 writes the same 20 and 30 to 0xD245 and 0xD246.
void prvTlzXtalkCompensation(LONG delta1, LONG delta2, LONG* v1, LONG* v2) {
  *v1 = prvScaled(20 * static_cast<LONG64>(delta1) + 30 * static_cast<LONG64>(delta2), 1300);
  *v2 = prvScaled(20 * static_cast<LONG64>(delta2) - 30 * static_cast<LONG64>(delta1), 1300);
}

}  // namespace tlzcal

ULONG mcalibXTalkElimination(CalibSlot* slot, FlowContext* flow) {
  if (!slot || !flow || !slot->service) {
    BREADCRUMB();
    return kCalibRunFailed;
  }
  CalibSlot* s = slot;
  TlzXtalkPrivate* x = prvX(s);
  auto fail = []() {
    BREADCRUMB();
    return kCalibRunFailed;
  };
  // A send that fails ends the run here, since without it no answer would arrive to start the next
  // step.
  auto waited = [&](NDIS_STATUS status) { return status == NDIS_STATUS_SUCCESS ? kCalibRunWaiting : fail(); };
  for (;;) {
    // Read again on every turn, so a step that changes the chain or point and continues sees the
    // new values. The check below starts at step 3 because step 2 is what first sets them.
    const ULONG a = static_cast<ULONG>(prvGet(s, MIB_TLZ_XTALK_CHAIN)), p = static_cast<ULONG>(prvGet(s, MIB_TLZ_XTALK_POINT));
    if (s->step >= 3 && s->step <= 9 && (a >= kXtalkChains || p >= kXtalkPoints)) return fail();
    switch (s->step) {
      case 0: {
        UCHAR table[kXtalkTableBytes] = {};
        // A table that can be read is kept with its earlier values; zeros are written only when
        // the read fails, and the run ends if that write fails too.
        if (mibOrdVarLenTblGetLocked(prvMib(s), MIB_VL_TLZ_XTALK_TABLE, sizeof(table), table) != NDIS_STATUS_SUCCESS &&
            mibOrdVarLenTblSetLocked(prvMib(s), MIB_VL_TLZ_XTALK_TABLE, sizeof(table), table) != NDIS_STATUS_SUCCESS)
          return fail();
        return waited(mcalibSendReadMultipleMibHc(s, kSavedWords, kXtalkSavedWordCount, kSpace0, flow));
      }
      case 1:
        if (mcalibReadMibHcRes(s, x->xtalkSavedWords, kXtalkSavedWordCount) != NDIS_STATUS_SUCCESS) return fail();
        return waited(mcalibSendReadMultipleRadioRegHc(s, kSavedRadio, kXtalkSavedRadioCount, flow));
      case 2: {
        if (mcalibReadRadioHcRes(s, x->xtalkSavedRadio, kXtalkSavedRadioCount) != NDIS_STATUS_SUCCESS) return fail();
        NDIS_STATUS status = mcalibWriteRadioReg(s, 0x07, 25, TRUE, flow);
        static constexpr USHORT kWords[] = {0xD24B, 0xD23D, 0xD245, 0xD246};
        static constexpr USHORT kValues[] = {2, 0, 20, 30};
        if (status == NDIS_STATUS_SUCCESS) status = mcalibWriteMibMultipleHc(s, kValues, kWords, 4, kSpace0, FALSE, flow);
        // Set before returning, because the answer to the radio write leads to step 3, which reads
        // them.
        prvSet(s, MIB_TLZ_XTALK_CHAIN, 0);
        prvSet(s, MIB_TLZ_XTALK_POINT, 0);
        return waited(status);
      }
      case 3: {
        NDIS_STATUS status = mcalibWriteRadioReg(s, 0x00, p == 4 ? 1 : 0, FALSE, flow);
        if (status == NDIS_STATUS_SUCCESS) status = prvConfigM(s, flow);
        if (status == NDIS_STATUS_SUCCESS) status = prvConfigR(s, flow, a, p);
        if (status == NDIS_STATUS_SUCCESS) status = mcalibWriteRadioReg(s, kGainRegister[a], 10, FALSE, flow);
        if (status == NDIS_STATUS_SUCCESS) status = prvMeasure(s, flow, a, kStep, kStep);
        return waited(status);
      }
      case 4:
      case 7:
      case 5:
      case 8: {
        LONG i = 0, q = 0;
        if (prvAnswer(s, &i, &q) != NDIS_STATUS_SUCCESS) return fail();
        // Steps 4 and 7 hold the answer for (10, 10) and request (10, -10); steps 5 and 8 hold
        // that answer and request (-10, -10). The second round overwrites the ordinals of the
        // first, which step 6 has already reduced to a pair.
        const bool first = s->step == 4 || s->step == 7;
        prvSet(s, first ? MIB_TLZ_XTALK_I_PP : MIB_TLZ_XTALK_I_PM, i);
        prvSet(s, first ? MIB_TLZ_XTALK_Q_PP : MIB_TLZ_XTALK_Q_PM, q);
        return waited(prvMeasure(s, flow, a, first ? kStep : -kStep, -kStep));
      }
      case 6: {
        LONG i = 0, q = 0, fi = 0, fq = 0;
        if (prvAnswer(s, &i, &q) != NDIS_STATUS_SUCCESS) return fail();
        // Kept as a flag because a failed calculation leaves the pair at (0, 0), which is also a
        // possible real result.
        x->xtalkFirstFailed = prvPair(s, i, q, &fi, &fq) ? 0 : 1;
        prvSet(s, MIB_TLZ_XTALK_FIRST_I, fi);
        prvSet(s, MIB_TLZ_XTALK_FIRST_Q, fq);
        NDIS_STATUS status = mcalibWriteRadioReg(s, 0x07, 57, FALSE, flow);
        if (status == NDIS_STATUS_SUCCESS) status = prvMeasure(s, flow, a, kStep, kStep);
        return waited(status);
      }
      case 9: {
        LONG i = 0, q = 0, si = 0, sq = 0, v1 = 0, v2 = 0;
        if (prvAnswer(s, &i, &q) != NDIS_STATUS_SUCCESS) return fail();
        // Both rounds must have produced a pair for a difference to mean anything. The zeros used
        // otherwise are still written, replacing whatever the table held for this point.
        if (prvPair(s, i, q, &si, &sq) && !x->xtalkFirstFailed)
          prvTlzXtalkCompensation(si - prvGet(s, MIB_TLZ_XTALK_FIRST_I), sq - prvGet(s, MIB_TLZ_XTALK_FIRST_Q), &v1, &v2);
        else
          BREADCRUMB();  // a zero denominator: the point's values are 0
        UCHAR table[kXtalkTableBytes];
        if (mibOrdVarLenTblGetLocked(prvMib(s), MIB_VL_TLZ_XTALK_TABLE, sizeof(table), table) != NDIS_STATUS_SUCCESS)
          return fail();
        // Eight bytes per entry, the two chains of a point side by side: point 3, chain 1 starts
        // at byte 56. Each value is stored as 32 bits, low byte first, so -3 becomes FD FF FF FF.
        UCHAR* e = table + (p * 2 + a) * 8;
        for (int k = 0; k < 4; k++) {
          e[k] = static_cast<UCHAR>(static_cast<ULONG>(v1) >> (8 * k));
          e[4 + k] = static_cast<UCHAR>(static_cast<ULONG>(v2) >> (8 * k));
        }
        if (mibOrdVarLenTblSetLocked(prvMib(s), MIB_VL_TLZ_XTALK_TABLE, sizeof(table), table) != NDIS_STATUS_SUCCESS)
          return fail();
        if (p < 4) {
          prvSet(s, MIB_TLZ_XTALK_POINT, static_cast<LONG>(p + 1));
          s->step = 3;
          continue;
        }
        if (a == 0) {
          prvSet(s, MIB_TLZ_XTALK_CHAIN, 1);
          prvSet(s, MIB_TLZ_XTALK_POINT, 0);
          // Its answer moves the counter from 2 to 3, the next chain's first point.
          s->step = 2;
          return waited(mcalibWriteRadioReg(s, 0x07, 41, TRUE, flow));
        }
        s->step = 10;
        continue;
      }
      case 10: {
        // These writes ask for no answer, so the code moves on by itself to step 11, which the
        // default case ends by resetting the counter for the next run.
        NDIS_STATUS status =
            mcalibWriteMibMultipleHc(s, x->xtalkSavedWords, kSavedWords, kXtalkSavedWordCount, kSpace0, FALSE, flow);
        if (status == NDIS_STATUS_SUCCESS)
          status = mcalibWriteMultipleRadioReg(s, x->xtalkSavedRadio, kSavedRadio, kXtalkSavedRadioCount, FALSE, flow);
        if (status != NDIS_STATUS_SUCCESS) return fail();
        s->step = 11;
        continue;
      }
      default:
        s->step = 0;
        return kCalibRunDone;
    }
  }
}
