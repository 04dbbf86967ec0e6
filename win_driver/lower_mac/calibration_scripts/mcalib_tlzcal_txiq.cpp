// Tolvar TX IQ and LO leakage calibration (slot 4): per channel group and transmit chain,
// three LO leakage passes give the LO correction and its gain slope; then two iterations
// of four-point tests move the IQ corrections A and P by secant steps. The results are
// sent as calibration types 1 (LO leakage) and 3 (TX IQ).
#include "win_driver/lower_mac/calibration_scripts/mcalib_tlzcal_internal.h"

using namespace tlzcal;

namespace {

// Drives one step counter through nested loops: groups on the outside, the two transmit chains
// inside, and for each chain the LO passes (steps 9 to 18) followed by the IQ tests (steps 19 to
// 36). Sending steps return and wait for an answer that moves the counter on, and steps without
// traffic advance it themselves. LO measurements and pass results travel between steps in MIB
// ordinals, the IQ magnitudes and corrections in the slot's private data. Each chain's results are
// merged into two tables, which steps 38 and 39 send after step 37 has restored the saved
// registers.
struct TxIqGroup {
  ULONG band;
  USHORT channel;
};
constexpr TxIqGroup kGroups[kTxIqGroups] = {{1, 34}, {1, 64}, {1, 100}, {1, 140}, {0, 7}};
// What differs between the chains: the value for word 0xD24C, the values for radio registers 0xAC
// and 0x01, and the words that take the A, P and LO corrections.
struct TxIqChainRegs {
  USHORT select;
  UCHAR radioAc, radio01;
  USHORT a, p;
  USHORT loX, loY;
};
constexpr TxIqChainRegs kChains[kTxIqChains] = {{1, 0x42, 6, 0xD206, 0x903E, 0xD208, 0xD209},
                                                {0, 0x41, 10, 0xD243, 0xD244, 0xD245, 0xD246}};
constexpr USHORT kSavedWords[kTxIqSavedWordCount] = {0xD217, 0xD20A, 0x4304, 0xD23D, 0xD24E, 0xD23C, 0xD24D,
                                                     0xD208, 0xD209, 0xD218, 0xD245, 0xD246, 0xD24F};
constexpr USHORT kSpace2Words[3] = {2, 3, 4};
constexpr UCHAR kSavedRadio[kTxIqSavedRadioCount] = {0x06, 0x01, 0xAC, 0x03, 0x04, 0x08, 0x09, 0x07, 0x00, 0x0A};
constexpr ULONG kIntegration = 8000;
constexpr ULONG kLoStallUs = 1000;

TlzTxIqPrivate* prvTx(CalibSlot* s) { return prvTlzPrivate<TlzTxIqPrivate>(s); }
Mib* prvMib(CalibSlot* s) { return s->service ? s->service->mib : nullptr; }
LONG prvGet(CalibSlot* s, ULONG ordinal) {
  // Starts at zero so that a lookup that stores nothing reads as 0. The ordinals hold ULONG, and
  // the cast back to LONG restores the negative values that were stored through the opposite cast.
  ULONG v = 0;
  mibOrdTblGet(prvTlzTable(s), ordinal, &v);
  return static_cast<LONG>(v);
}
// Depends on the order of kGroups: the first four entries are band 1 and the last is band 0. A new
// group has to keep that split, or this limit must move with it.
bool prvFiveGhz(const TlzTxIqPrivate* p) { return p->txIqGroup < 4; }
ULONG prvWaited(NDIS_STATUS status) {
  if (status != NDIS_STATUS_SUCCESS) BREADCRUMB();  // logged only: the step still waits
  return kCalibRunWaiting;
}
// Writes the low 16 bits, low byte first, in two's complement: -3 becomes FD FF. Higher bits are
// dropped.
void prvPut16(UCHAR* p, LONG v) {
  p[0] = static_cast<UCHAR>(v);
  p[1] = static_cast<UCHAR>(static_cast<ULONG>(v) >> 8);
}

NDIS_STATUS prvTestSend(CalibSlot* s, FlowContext* flow, LONG a, LONG p, ULONG test) {
  if (!s || !flow) return kCalibRunFailed;
  const TxIqChainRegs& c = kChains[prvTx(s)->txIqChain];
  const USHORT words[4] = {c.a, c.p, kFwIntegration, kFwStart};
  // Tests 1 to 4 become start values 3, 5, 7 and 9.
  const USHORT values[4] = {static_cast<USHORT>(a), static_cast<USHORT>(p), kIntegration,
                            static_cast<USHORT>(2 * test + 1)};
  NDIS_STATUS status = mcalibWriteMibMultipleHc(s, values, words, 4, kSpace0, FALSE, flow);
  if (status == NDIS_STATUS_SUCCESS) status = mcalibSendReadMultipleMibHc(s, kFwLayoutA, 3, kSpace4, flow);
  return status;
}

// Magnitude `index` (1-4) from the answer; a failed answer marks it so that the step that
// uses it keeps its value.
void prvStoreMagnitude(CalibSlot* s, ULONG index) {
  TlzTxIqPrivate* p = prvTx(s);
  USHORT w[3] = {};
  // One bit per magnitude, so 3 uses bit 0x04. A good answer clears only its own bit, and since
  // four new answers arrive before each calculation, a nonzero mask means that at least one of the
  // current four failed.
  const UCHAR bit = static_cast<UCHAR>(1u << (index - 1));
  if (mcalibReadMibHcRes(s, w, 3) != NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    p->txIqMagnitudeFailed |= bit;
    p->txIqMagnitudes[index - 1] = 0;
    return;
  }
  p->txIqMagnitudeFailed &= static_cast<UCHAR>(~bit);
  LONG x = 0, y = 0;
  prvTlzLayoutA(w[0], w[1], w[2], &x, &y);
  p->txIqMagnitudes[index - 1] = tlzMagnitude(x, y);
}

// The A step (`a` true) or the P step into the TX IQ table.
NDIS_STATUS prvCalcAndStore(CalibSlot* s, bool a) {
  TlzTxIqPrivate* p = prvTx(s);
  LONG value = a ? p->txIqA : p->txIqP;
  if (p->txIqMagnitudeFailed || !prvTlzSecant(p->txIqMagnitudes, &value)) BREADCRUMB();  // the value is kept
  UCHAR table[kTxIqTableBytes];
  // The table is read whole so that the other groups, chains and the other correction are kept. If
  // reading or writing it fails, the working value stays unchanged as well.
  if (mibOrdVarLenTblGetLocked(prvMib(s), MIB_VL_TLZ_TXIQ_TABLE, sizeof(table), table) != NDIS_STATUS_SUCCESS)
    return STATUS_UNSUCCESSFUL;
  // Eight bytes per group, four per chain, A before P: group 2, chain 1, P starts at byte 16 + 4 +
  // 2 = 22.
  prvPut16(table + 8 * p->txIqGroup + 4 * p->txIqChain + (a ? 0 : 2), value);
  if (mibOrdVarLenTblSetLocked(prvMib(s), MIB_VL_TLZ_TXIQ_TABLE, sizeof(table), table) != NDIS_STATUS_SUCCESS)
    return STATUS_UNSUCCESSFUL;
  if (a)
    p->txIqA = value;
  else
    mibOrdTblSet(prvTlzTable(s), brlcal::MIB_BTXIQ_CORR_B, static_cast<ULONG>(value));
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS prvLoSend(CalibSlot* s, FlowContext* flow, LONG x, LONG y) {
  const TxIqChainRegs& c = kChains[prvTx(s)->txIqChain];
  const USHORT words[4] = {c.loX, c.loY, kFwIntegration, kFwStart};
  const USHORT values[4] = {static_cast<USHORT>(x), static_cast<USHORT>(y), kIntegration, 1};
  NDIS_STATUS status = mcalibWriteMibMultipleHc(s, values, words, 4, kSpace0, FALSE, flow);
  // Busy-waits one millisecond between sending the start word and asking for the result. It holds
  // the processor for that time, so the constant should stay small.
  KeStallExecutionProcessor(kLoStallUs);
  if (status == NDIS_STATUS_SUCCESS) status = mcalibSendReadMultipleMibHc(s, kFwLayoutA, 3, kSpace4, flow);
  return status;
}

NDIS_STATUS prvLoResults(CalibSlot* s, ULONG ordinalX, ULONG ordinalY) {
  USHORT w[3] = {};
  if (mcalibReadMibHcRes(s, w, 3) != NDIS_STATUS_SUCCESS) return kCalibRunFailed;
  LONG x = 0, y = 0;
  prvTlzLayoutA(w[0], w[1], w[2], &x, &y);
  // Scales by 64/2000 and truncates towards zero, so 5000 becomes 160 and -5000 becomes -160. The
  // product is formed in 64 bits because a large x times 64 could overflow a LONG.
  mibOrdTblSet(prvTlzTable(s), ordinalX, static_cast<ULONG>(static_cast<LONG>(static_cast<LONG64>(x) * 64 / 2000)));
  mibOrdTblSet(prvTlzTable(s), ordinalY, static_cast<ULONG>(static_cast<LONG>(static_cast<LONG64>(y) * 64 / 2000)));
  return NDIS_STATUS_SUCCESS;
}

void prvLoCalc(CalibSlot* s, ULONG pass) {
  LONG c = 0, d = 0;
  if (!prvTlzLoCd(prvGet(s, MIB_TLZ_LO_MEAS_X_PP), prvGet(s, MIB_TLZ_LO_MEAS_X_PM), prvGet(s, MIB_TLZ_LO_MEAS_X_MM),
                  prvGet(s, MIB_TLZ_LO_MEAS_Y_PP), prvGet(s, MIB_TLZ_LO_MEAS_Y_PM), prvGet(s, MIB_TLZ_LO_MEAS_Y_MM), &c,
                  &d)) {
    BREADCRUMB();  // C and D of the pass keep their values
    return;
  }
  // The ordinals of the three passes must be consecutive. The caller has already checked that the
  // pass is at most 2; a larger one would write to some other ordinal.
  mibOrdTblSet(prvTlzTable(s), MIB_TLZ_LO_C0 + pass, static_cast<ULONG>(c));
  mibOrdTblSet(prvTlzTable(s), MIB_TLZ_LO_D0 + pass, static_cast<ULONG>(d));
}

NDIS_STATUS prvLoStoreChain(CalibSlot* s) {
  TlzTxIqPrivate* p = prvTx(s);
  LONG c[3], d[3];
  for (ULONG k = 0; k < 3; k++) {
    c[k] = prvGet(s, MIB_TLZ_LO_C0 + k);
    d[k] = prvGet(s, MIB_TLZ_LO_D0 + k);
  }
  UCHAR table[kLoTableBytes];
  if (mibOrdVarLenTblGetLocked(prvMib(s), MIB_VL_TLZ_LO_TABLE, sizeof(table), table) != NDIS_STATUS_SUCCESS)
    return STATUS_UNSUCCESSFUL;
  // Each group owns 16 bytes and prvTlzLoStore picks the chain's half, so group 3 starts at byte
  // 48.
  prvTlzLoStore(table + 16 * p->txIqGroup, p->txIqChain, c, d);
  return mibOrdVarLenTblSetLocked(prvMib(s), MIB_VL_TLZ_LO_TABLE, sizeof(table), table);
}

NDIS_STATUS prvSendTable(CalibSlot* s, FlowContext* flow, ULONG ordinal, UCHAR type, ULONG tableBytes) {
  // One buffer, sized for the LO result, serves both tables. The type goes into the first byte and
  // the table follows the header.
  UCHAR payload[kLoResultBytes] = {type, 0, 0, 0};
  if (mibOrdVarLenTblGetLocked(prvMib(s), ordinal, tableBytes, payload + kResultHeader) != NDIS_STATUS_SUCCESS)
    BREADCRUMB();  // sent as it stands
  return prvTlzSendResult(s, flow, payload, kResultHeader + tableBytes);
}

// Takes registers before values, while the function it wraps takes values first. Both are byte
// pointers, so the compiler will not notice a swap.
NDIS_STATUS prvRadioList(CalibSlot* s, FlowContext* flow, const UCHAR* regs, const UCHAR* values, UCHAR count,
                         BOOLEAN wait) {
  return mcalibWriteMultipleRadioReg(s, values, regs, count, wait, flow);
}

}  // namespace

namespace tlzcal {

// Finds where the difference between the two tests crosses zero on a straight line through the
// points at +20 and -20. Magnitudes 130, 100, 90, 100 give differences of 30 and -10, so d = 40, n
// = 20 and q = 1280, which is 10 in 128ths: the crossing lies 10 below the current value.
BOOLEAN prvTlzSecant(const ULONG magnitudes[4], LONG* value) {
  const LONG64 m1 = magnitudes[0], m2 = magnitudes[1], m3 = magnitudes[2], m4 = magnitudes[3];
  const LONG64 d = m1 + m4 - m2 - m3, n = m1 + m3 - m2 - m4;
  // Equal differences at both points mean the line has no slope and no crossing; the value is left
  // untouched.
  if (d == 0) return FALSE;
  const LONG64 q = (n < 0 ? -n : n) * kTxIqStep * 128 / (d < 0 ? -d : d);
  *value = static_cast<LONG>(*value - r128((n < 0) != (d < 0) ? -q : q));
  return TRUE;
}

// Solves two linear equations for the LO setting at which both measured components vanish. Inputs
// a to c are one component at (20, 20), (20, -20) and (-20, -20), and d to f are the other; cOut
// is the y setting and dOut the x setting. For 184, 184, -136 and 144, -176, -176 the result is
// cOut = 2 and dOut = -3.
BOOLEAN prvTlzLoCd(LONG a, LONG b, LONG c, LONG d, LONG e, LONG f, LONG* cOut, LONG* dOut) {
  const LONG64 g = static_cast<LONG64>(a - b) * (e - f), h = static_cast<LONG64>(d - e) * (b - c);
  const LONG64 l1 = (g - h) / 64, l2 = (h - g) / 64;
  // Tested after the division by 64, so a determinant smaller than 64 in size is refused too, not
  // just an exact zero. Both outputs then stay as they were.
  if (l1 == 0 || l2 == 0) return FALSE;
  const LONG64 af = static_cast<LONG64>(a) + c, df = static_cast<LONG64>(d) + f;
  *cOut = static_cast<LONG>((static_cast<LONG64>(b - c) * df - static_cast<LONG64>(e - f) * af) / 64 * 20 / l1);
  *dOut = static_cast<LONG>((static_cast<LONG64>(a - b) * df - static_cast<LONG64>(d - e) * af) / 64 * 20 / l2);
  return TRUE;
}

// Gives the size of the first change relative to the second, in 31sts, rounded to nearest: 10, 14,
// 22 has changes of 4 and 8, and (8 + 62 * 4) / 16 = 16. Directions are lost here, and the result
// can exceed 31.
ULONG prvTlzLoSlope(LONG v0, LONG v1, LONG v2) {
  const LONG64 den = v2 > v1 ? static_cast<LONG64>(v2) - v1 : static_cast<LONG64>(v1) - v2;
  if (den == 0) return 0;
  const LONG64 num = v1 > v0 ? static_cast<LONG64>(v1) - v0 : static_cast<LONG64>(v0) - v1;
  return static_cast<ULONG>((den + 2 * 31 * num) / (2 * den));
}

void prvTlzLoStore(UCHAR* group16, ULONG chain, const LONG c[3], const LONG d[3]) {
  const ULONG slopeC = prvTlzLoSlope(c[0], c[1], c[2]), slopeD = prvTlzLoSlope(d[0], d[1], d[2]);
  // Bits 0 to 4 hold the slope, capped at 31 so that it cannot spill into bit 5, which is set when
  // the value rises from pass 0 to pass 1.
  const ULONG flagsC = (c[0] < c[1] ? 0x20u : 0u) + (slopeC < 31 ? slopeC : 31);
  const ULONG flagsD = (d[0] < d[1] ? 0x20u : 0u) + (slopeD < 31 ? slopeD : 31);
  UCHAR* p = group16 + 8 * chain;
  // Extends the line from pass 0 through pass 1 by one more equal change: 10 and 14 give 18. D is
  // stored ahead of C.
  prvPut16(p, 2 * d[1] - d[0]);
  prvPut16(p + 2, 2 * c[1] - c[0]);
  if (chain == 0) {
    prvPut16(p + 4, static_cast<LONG>(flagsD));
    prvPut16(p + 6, static_cast<LONG>(flagsC));
    return;
  }
  // Chain 1 splits the same flags differently: the top bits of both go into the first word and the
  // low four bits of each into the second. With flagsD = 0x30 and flagsC = 0x05 the words are 0xA0
  // and 0x50.
  const ULONG high = ((flagsD >> 5) & 1) << 7 | ((flagsC >> 5) & 1) << 6 | ((flagsD >> 4) & 1) << 5 |
                     ((flagsC >> 4) & 1) << 4;
  prvPut16(p + 4, static_cast<LONG>(high));
  prvPut16(p + 6, static_cast<LONG>((flagsC & 0x0F) << 4 | (flagsD & 0x0F)));
}

}  // namespace tlzcal

ULONG mcalibTLZTxIqCalibrate(CalibSlot* slot, FlowContext* flow) {
  if (!slot || !flow || !slot->service) {
    BREADCRUMB();
    return kCalibRunFailed;
  }
  CalibSlot* s = slot;
  TlzTxIqPrivate* p = prvTx(s);
  auto fail = []() {
    BREADCRUMB();
    return kCalibRunFailed;
  };
  for (;;) {
    const ULONG step = s->step;
    // Checked on every turn because both counters index constant tables below. Step 36 leaves them
    // at the last chain and group when it finishes, so they remain in range through the closing
    // steps.
    if (p->txIqChain >= kTxIqChains || p->txIqGroup >= kTxIqGroups) return fail();
    const TxIqChainRegs& chain = kChains[p->txIqChain];
    const bool five = prvFiveGhz(p);
    // Steps 20-36: the tests of two iterations, A then P.
    if (step >= 20 && step <= 36) {
      const ULONG k = (step - 20) % 8;  // position in an iteration; 0 starts it
      // Each step first stores the answer to the test sent by the step before it, then sends its
      // own. Step 20 has nothing to collect, and positions 0 and 4 collect the fourth magnitude,
      // which completes a set for the calculation.
      if (step > 20) prvStoreMagnitude(s, k % 4 == 0 ? 4 : k % 4);
      if (step == 36) {
        if (prvCalcAndStore(s, false) != NDIS_STATUS_SUCCESS) BREADCRUMB();
        // The second chain restarts at step 9 because the channel and the common words of steps 7
        // and 8 still apply; a new group has to tune first.
        if (p->txIqChain == 0) {
          p->txIqChain = 1;
          s->step = 9;
        } else if (p->txIqGroup < 4) {
          p->txIqGroup++;
          p->txIqChain = 0;
          s->step = 7;
        } else {
          s->step = 37;
        }
        continue;
      }
      if (step == 20) {
        p->txIqA = 0;
        p->txIqP = kTxIqPStart;
      }
      if (k == 0) {
        // At step 28 the fourth P magnitude of the first iteration has just arrived, so P is
        // calculated before the second iteration begins. Step 36 does the same for the second one.
        if (step == 28 && prvCalcAndStore(s, false) != NDIS_STATUS_SUCCESS) BREADCRUMB();
        if (mcalibWriteMibHc(s, 0xD205, 0, kSpace0, FALSE, flow) != NDIS_STATUS_SUCCESS) BREADCRUMB();
      }
      if (k == 4) {
        if (prvCalcAndStore(s, true) != NDIS_STATUS_SUCCESS) BREADCRUMB();
        if (mcalibWriteMibHc(s, 0xD205, 255, kSpace0, FALSE, flow) != NDIS_STATUS_SUCCESS) BREADCRUMB();
      }
      // Positions 0-3 test A ± 20 (tests 1, 2), 4-7 test P ± 20 (tests 3, 4).
      const LONG delta = (k % 4) < 2 ? kTxIqStep : -kTxIqStep;
      const ULONG test = (k < 4 ? 1 : 3) + (k % 2);
      const LONG a = k < 4 ? p->txIqA + delta : p->txIqA;
      const LONG pv = k < 4 ? p->txIqP : p->txIqP + delta;
      return prvWaited(prvTestSend(s, flow, a, pv, test));
    }
    switch (step) {
      case 0: {
        // Sized for the LO table and used to clear both, so it must be at least as large as the TX
        // IQ table.
        const UCHAR zero[kLoTableBytes] = {};
        if (mibOrdVarLenTblSetLocked(prvMib(s), MIB_VL_TLZ_TXIQ_TABLE, kTxIqTableBytes, zero) != NDIS_STATUS_SUCCESS ||
            mibOrdVarLenTblSetLocked(prvMib(s), MIB_VL_TLZ_LO_TABLE, kLoTableBytes, zero) != NDIS_STATUS_SUCCESS)
          return fail();
        p->txIqChain = p->txIqGroup = 0;
        p->txIqMagnitudeFailed = 0;
        break;
      }
      case 1:
        return prvWaited(mcalibSendReadMultipleMibHc(s, kSavedWords, kTxIqSavedWordCount, kSpace0, flow));
      case 2:
        if (mcalibReadMibHcRes(s, p->txIqSavedWords, kTxIqSavedWordCount) != NDIS_STATUS_SUCCESS) BREADCRUMB();
        break;
      case 3:
        return prvWaited(mcalibSendReadMultipleMibHc(s, kSpace2Words, 3, kSpace2, flow));
      case 4:
        if (mcalibReadMibHcRes(s, p->txIqSavedSpace2, 3) != NDIS_STATUS_SUCCESS) BREADCRUMB();
        break;
      case 5:
        return prvWaited(mcalibSendReadMultipleRadioRegHc(s, kSavedRadio, kTxIqSavedRadioCount, flow));
      case 6:
        if (mcalibReadRadioHcRes(s, p->txIqSavedRadio, kTxIqSavedRadioCount) != NDIS_STATUS_SUCCESS) BREADCRUMB();
        break;
      case 7:
        mibOrdTblSet(prvTlzTable(s), MIB_TLZ_LO_PASS, 0);
        return prvWaited(mcalibSendTuneCmd(s, kGroups[p->txIqGroup].band, kGroups[p->txIqGroup].channel, FALSE, flow));
      case 8: {
        if (five) {
          static constexpr UCHAR kRegs[] = {0x06, 0x07, 0x91};
          static constexpr UCHAR kValues[] = {0x40, 0x01, 0x10};
          // Sent without asking for an answer; the word write that ends the step asks for the one
          // that advances it.
          if (prvRadioList(s, flow, kRegs, kValues, 3, FALSE) != NDIS_STATUS_SUCCESS) BREADCRUMB();
        }
        static constexpr USHORT kWords[] = {0xD217, 0xD218, 0xD20A, 0xD202, 0x4304,
                                            0xD24B, 0xD201, 0xD203, 0xD23C, 0xD24D};
        static constexpr USHORT kValues[] = {1, 0, 0x6E6E, 0xFF, 0x3FF, 3, 3, 1, 0, 0};
        return prvWaited(mcalibWriteMibMultipleHc(s, kValues, kWords, 10, kSpace0, TRUE, flow));
      }
      case 9: {
        static constexpr USHORT kS2Values[] = {7, 0xFF, 0xFF};
        NDIS_STATUS status = mcalibWriteMibMultipleHc(s, kS2Values, kSpace2Words, 3, kSpace2, FALSE, flow);
        const USHORT on = five ? 1 : 0;
        const USHORT words[] = {0xD24C, 0xD24E, 0xD23D, 0xD24F};
        const USHORT values[] = {chain.select, on, on, on};
        if (status == NDIS_STATUS_SUCCESS) status = mcalibWriteMibMultipleHc(s, values, words, 4, kSpace0, FALSE, flow);
        const UCHAR gain = five ? 50 : 52;
        const UCHAR regs[] = {0xAC, 0x01, 0x03, 0x04, 0x09, 0x08};
        const UCHAR rv[] = {chain.radioAc, chain.radio01, gain, gain, 2, 2};
        // Only this last write asks for an answer, so the step moves on once, after the whole
        // setup has been sent.
        if (status == NDIS_STATUS_SUCCESS) status = prvRadioList(s, flow, regs, rv, 6, TRUE);
        return prvWaited(status);
      }
      case 10: {
        // These are the A and P words of both chains, set to the same fixed values before each LO
        // pass so that corrections left by earlier IQ tests do not affect it.
        const USHORT words[] = {0xD243, 0xD244, 0xD206, 0x903E};
        static constexpr USHORT kValues[] = {0, 0xFF, 0, 0xFF};
        NDIS_STATUS status = mcalibWriteMibMultipleHc(s, kValues, words, 4, kSpace0, FALSE, flow);
        const ULONG pass = static_cast<ULONG>(prvGet(s, MIB_TLZ_LO_PASS));
        if (pass > 2) return fail();
        if (status != NDIS_STATUS_SUCCESS) return fail();
        // The first two passes differ only in gain: 50 then 54 for the band 1 groups, 52 then 56
        // for the other. The third keeps the gain of the second and changes four other registers
        // instead.
        if (pass < 2) {
          const UCHAR g = static_cast<UCHAR>((five ? 50 : 52) + (pass ? 4 : 0));
          status = mcalibWriteRadioReg(s, 0x03, g, FALSE, flow);
          if (status == NDIS_STATUS_SUCCESS) status = mcalibWriteRadioReg(s, 0x04, g, TRUE, flow);
        } else {
          status = mcalibWriteMaskRadioReg(s, 0x83, 0x1F, 0x1F, FALSE, flow);
          if (status == NDIS_STATUS_SUCCESS) status = mcalibWriteMaskRadioReg(s, 0x84, 0x1F, 0x1F, FALSE, flow);
          if (status == NDIS_STATUS_SUCCESS) status = mcalibWriteMaskRadioReg(s, 0xC2, 0x30, 0x30, FALSE, flow);
          if (status == NDIS_STATUS_SUCCESS) status = mcalibWriteRadioReg(s, 0xC3, 0xFF, TRUE, flow);
        }
        if (status != NDIS_STATUS_SUCCESS) return fail();
        return kCalibRunWaiting;
      }
      case 11:
      case 13:
      case 15: {
        // Steps 11, 13 and 15 measure at (20, 20), (20, -20) and (-20, -20), the three points
        // prvTlzLoCd is built on.
        const LONG x = step == 15 ? -kTxIqStep : kTxIqStep, y = step == 11 ? kTxIqStep : -kTxIqStep;
        if (prvLoSend(s, flow, x, y) != NDIS_STATUS_SUCCESS) return fail();
        return kCalibRunWaiting;
      }
      case 12:
      case 14:
      case 16: {
        // Maps steps 12, 14 and 16 to 0, 1 and 2, which relies on the PP, PM and MM ordinals being
        // consecutive.
        const ULONG k = (step - 12) / 2;
        if (prvLoResults(s, MIB_TLZ_LO_MEAS_X_PP + k, MIB_TLZ_LO_MEAS_Y_PP + k) != NDIS_STATUS_SUCCESS) return fail();
        break;
      }
      case 17: {
        const ULONG pass = static_cast<ULONG>(prvGet(s, MIB_TLZ_LO_PASS));
        if (pass > 2) return fail();
        prvLoCalc(s, pass);
        // Returns the pass to 0 after the third one, because the second chain enters at step 9 and
        // never goes through the reset in step 7.
        mibOrdTblSet(prvTlzTable(s), MIB_TLZ_LO_PASS, pass == 2 ? 0 : pass + 1);
        s->step = pass == 2 ? 18 : 10;
        continue;
      }
      case 18:
        if (prvLoStoreChain(s) != NDIS_STATUS_SUCCESS) BREADCRUMB();
        break;
      case 19: {
        const UCHAR g = five ? 50 : 53;
        NDIS_STATUS status = mcalibWriteRadioReg(s, 0x03, g, FALSE, flow);
        if (status == NDIS_STATUS_SUCCESS) status = mcalibWriteRadioReg(s, 0x04, g, FALSE, flow);
        // Clears the bits and the register that the third LO pass set, so that the IQ tests do not
        // run with them.
        if (status == NDIS_STATUS_SUCCESS) status = mcalibWriteMaskRadioReg(s, 0x83, 0, 0x1F, FALSE, flow);
        if (status == NDIS_STATUS_SUCCESS) status = mcalibWriteMaskRadioReg(s, 0x84, 0, 0x1F, FALSE, flow);
        if (status == NDIS_STATUS_SUCCESS) status = mcalibWriteMaskRadioReg(s, 0xC2, 0, 0x30, FALSE, flow);
        if (status == NDIS_STATUS_SUCCESS) status = mcalibWriteRadioReg(s, 0xC3, 0, FALSE, flow);
        // The LO words of both chains are set to zero, removing the last test offsets. 0xD246 is
        // written separately so that it alone asks for the answer.
        static constexpr USHORT kWords[] = {0xD208, 0xD209, 0xD245};
        static constexpr USHORT kZero[] = {0, 0, 0};
        if (status == NDIS_STATUS_SUCCESS) status = mcalibWriteMibMultipleHc(s, kZero, kWords, 3, kSpace0, FALSE, flow);
        if (status == NDIS_STATUS_SUCCESS) status = mcalibWriteMibHc(s, 0xD246, 0, kSpace0, TRUE, flow);
        return prvWaited(status);
      }
      case 37: {
        NDIS_STATUS status =
            mcalibWriteMibMultipleHc(s, p->txIqSavedWords, kSavedWords, kTxIqSavedWordCount, kSpace0, FALSE, flow);
        if (status == NDIS_STATUS_SUCCESS)
          status = mcalibWriteMibMultipleHc(s, p->txIqSavedSpace2, kSpace2Words, 3, kSpace2, FALSE, flow);
        if (status == NDIS_STATUS_SUCCESS)
          status = prvRadioList(s, flow, kSavedRadio, p->txIqSavedRadio, kTxIqSavedRadioCount, FALSE);
        // None of these writes asks for an answer, so the step falls through to sending the
        // results even if the restore failed.
        if (status != NDIS_STATUS_SUCCESS) BREADCRUMB();
        break;
      }
      case 38:
        if (prvSendTable(s, flow, MIB_VL_TLZ_LO_TABLE, kResultTypeLo, kLoTableBytes) != NDIS_STATUS_SUCCESS) return fail();
        return kCalibRunWaiting;
      case 39:
        return prvWaited(prvSendTable(s, flow, MIB_VL_TLZ_TXIQ_TABLE, kResultTypeTxIq, kTxIqTableBytes));
      case 40:
        s->step = 0;
        return kCalibRunDone;
      default:
        return fail();
    }
    // Reached only by the cases that break, which have nothing to wait for. The others return or
    // set the step themselves.
    s->step++;
  }
}
