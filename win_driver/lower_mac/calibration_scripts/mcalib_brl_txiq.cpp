// Brisel TX IQ calibration (slot 4): corrections A (word 0xD206) and B (word 0x903E) for
// five channel groups, each by two secant iterations over test-level differences; sent as
// calibration type 3. Activated by request it measures the operating channel alone.
#include <cstddef>

#include "win_driver/hardware/mhiff_generic.h"
#include "win_driver/lower_mac/calibration_scripts/mcalib_brl_internal.h"
#include "win_driver/lower_mac/core/mmac_ordinals.h"

namespace brlcal {

// Finds where the line through (+S, P) and (-S, M) crosses zero: x = -S × (P + M) / (P - M),
// carried in 128ths until r128. With S 10, P 30 and M -10 it gives -10 × 20 / 40 = -5, which the
// caller adds to its correction.
LONG prvBtxiqSecant(LONG step, LONG diffPlus, LONG diffMinus) {
  LONG64 p = diffPlus;
  const LONG64 m = diffMinus;
  // Equal differences describe a flat line with no crossing and would divide by zero. Nudging P by
  // one keeps the quotient finite, and in 64 bits the increment cannot overflow.
  if (p == m) p = m + 1;
  // S × (P + M) × 128 passes 32 bits once the levels pass about 2^20.
  const LONG64 x = -static_cast<LONG64>(step) * (p + m);
  return static_cast<LONG>(r128(x * 128 / (p - m)));
}

// Returns the length of the (i, q) vector. The integer root is extended by a linear remainder term
// in 128ths before r128: a power of 30 has root 5 and remainder 5, so the fraction is 5 × 128 / 10
// = 64 and r128 receives 704, which stands for 5.5.
LONG prvBtxiqLevel(ULONG word9001, ULONG word9002, ULONG word9003) {
  LONG i = 0, q = 0;
  prvBrlPair(word9001, word9002, word9003, &i, &q);
  const ULONG64 power = static_cast<ULONG64>(static_cast<LONG64>(i) * i) + static_cast<ULONG64>(static_cast<LONG64>(q) * q);
  // Bitwise integer square root.
  ULONG64 root = 0, rest = power, bit = 1ull << 62;
  while (bit > rest) bit >>= 2;
  // The bit starts at the largest power of four not above the power. For 25 it runs 16, 4, 1 while
  // root goes 16, 8, 5 and rest ends at 0. A power of 0 shifts the bit out completely, so the loop
  // is skipped and root stays 0.
  while (bit) {
    if (rest >= root + bit) {
      rest -= root + bit;
      root = (root >> 1) + bit;
    } else {
      root >>= 1;
    }
    bit >>= 2;
  }
  const ULONG64 square = root * root;
  // An exact square needs no fraction, and the root test keeps the division away from zero.
  const LONG64 fraction = square != power && root != 0 ? static_cast<LONG64>((power - square) * 128 / (2 * root)) : 0;
  return static_cast<LONG>(r128(static_cast<LONG64>(root) * 128 + fraction));
}

namespace {

// Read only as entry group + 1 when moving on, so entry 0 is never tuned from here: the first
// group uses the channel that step 0 takes from MIB_BCAL_CHANNEL.
constexpr USHORT kGroupChannels[kTxIqGroups] = {0, 196, 48, 116, 149};
// The reads of steps 1-12: space-0 words, then space-2 words 0 and 1, then radios 0, 1, 3.
constexpr USHORT kSavedWords[] = {0xD217, 0xD218, 0xD23D, 0xD23C, 0xD208, 0xD209, 0xD20A};
// The order must match the reads of prvSaveRead, because prvSaveReply picks the ordinal by step
// number. The first seven entries also pair with kSavedWords by index in prvRestore.
constexpr ULONG kSavedOrdinals[] = {MIB_BCAL_SAVED_D217, MIB_BTXIQ_SAVED_D218, 1138, 1139, 1140, 1141, 1142,
                                    MIB_BTXIQ_SAVED_S2_0, MIB_BTXIQ_SAVED_S2_1, MIB_BTXIQ_SAVED_RADIO0,
                                    MIB_BTXIQ_SAVED_RADIO1, MIB_BTXIQ_SAVED_RADIO3};
constexpr UCHAR kSavedRadios[] = {0, 1, 3};

bool prvActivated(CalibSlot* s) { return (s->service->flags & CALIB_FLAG_OID_ACTIVATED) != 0; }

// The read of step n (1-12).
NDIS_STATUS prvSaveRead(CalibSlot* s, ULONG n, FlowContext* flow) {
  // Reads 1-7 take the listed words, 8 and 9 become space-2 words 0 and 1, and 10-12 become radio
  // registers 0, 1 and 3.
  if (n <= 7) return mcalibSendReadMibHc(s, kSavedWords[n - 1], kSpace0, flow);
  if (n <= 9) return mcalibSendReadMibHc(s, static_cast<USHORT>(n - 8), kSpace2, flow);
  return mcalibSendReadRadioRegHc(s, kSavedRadios[n - 10], flow);
}
// The reply of step n (2-13) to its ordinal, only while unset.
NDIS_STATUS prvSaveReply(CalibSlot* s, ULONG n) {
  ULONG value = 0;
  // A reply is handled one step after its read, so radio replies start at step 11 although radio
  // reads start at step 10. Step 9, for example, stores the answer to read 8 through index 7,
  // MIB_BTXIQ_SAVED_S2_0.
  const NDIS_STATUS status = n >= 11 ? prvBrlReplyRadio(s, &value) : prvBrlReplyWord(s, &value);
  if (status != NDIS_STATUS_SUCCESS) return status;
  return prvBrlSaveOnce(s, kSavedOrdinals[n - 2], value);
}

// Step 0: the channel and band to tune, from the RXON last sent when activated by request.
void prvStartChannel(CalibSlot* s) {
  if (!prvActivated(s)) return;
  CalibService* service = s->service;
  RxOnParams rxon{};
  // Reads only as far as the end of the channel field, the last one used here.
  constexpr ULONG kRead = offsetof(RxOnParams, channel) + sizeof(rxon.channel);
  MibLockRequest lock{};
  lock.varLenTable = service->varLenTable;
  // The variable-length table is read under its lock. If the lock is refused, the channel and band
  // ordinals stay as they were, just as when no RXON has been stored.
  if (imibAquireTblLock(service->mib, &lock, 1, "mcalibTxIqCalibrate") != NDIS_STATUS_SUCCESS) return;
  const NDIS_STATUS read = mibOrdVarLenTblRead(service->varLenTable, MIB_VL_RXON_SENT, kRead, &rxon);
  imibReleaseTblLock(service->mib, &lock, 1, "mcalibTxIqCalibrate");
  if (read != NDIS_STATUS_SUCCESS) return;  // unset: the defaults stand
  prvBrlSet(s, MIB_BCAL_CHANNEL, rxon.channel);
  prvBrlSet(s, MIB_BCAL_BAND, (rxon.flags & 0x1) ? 0 : 1);
}

// A wait whose command did not go out would never be answered.
ULONG prvWaitOn(NDIS_STATUS sent) { return sent == NDIS_STATUS_SUCCESS ? kCalibRunWaiting : kCalibRunFailed; }

// Step 13's set-up; the status of its last (waited) write.
NDIS_STATUS prvSetUp(CalibSlot* s, FlowContext* flow) {
  // Only the last write of this list is waited, so one completion moves the state machine on. A
  // new unwaited write must therefore go before it, not after.
  prvBrlWrite(s, 0, 0, kSpace2, flow);
  prvBrlWrite(s, 1, 0, kSpace2, flow);
  // The three masked writes fill separate fields of radio register 0: bits 7-5, bits 4-3 and bits
  // 2-0. The multiplications by 32 and 8 shift the ordinals into place.
  mcalibWriteMaskRadioReg(s, 0, static_cast<UCHAR>(prvBrlGet(s, MIB_BTXIQ_RADIO0_FIELD_A) * 32), 0xE0, FALSE, flow);
  mcalibWriteMaskRadioReg(s, 0, static_cast<UCHAR>(prvBrlGet(s, MIB_BTXIQ_RADIO0_FIELD_B) * 8), 0x18, FALSE, flow);
  mcalibWriteMaskRadioReg(s, 0, 3, 0x07, FALSE, flow);
  mcalibWriteMaskRadioReg(s, 3, 1, 0x01, FALSE, flow);
  mcalibWriteMaskRadioReg(s, 3, 30, 0x3E, FALSE, flow);
  mcalibWriteMaskRadioReg(s, 3, 0, 0xC0, FALSE, flow);
  prvBrlWrite(s, 0xD217, 1, kSpace0, flow);
  prvBrlWrite(s, 0xD218, 0, kSpace0, flow);
  prvBrlWrite(s, 0xD202, prvBrlGet(s, MIB_BTXIQ_FW_D202), kSpace0, flow);
  prvBrlWrite(s, kFwIntegration, prvBrlGet(s, MIB_BTXIQ_FW_9019), kSpace0, flow);
  prvBrlWrite(s, 0xD208, 0, kSpace0, flow);
  prvBrlWrite(s, 0xD209, 0, kSpace0, flow);
  prvBrlWrite(s, 0xD205, 255, kSpace0, flow);
  prvBrlWrite(s, 0xD20A, 110, kSpace0, flow);
  prvBrlWrite(s, 0xD201, 3, kSpace0, flow);
  prvBrlWrite(s, 0xD203, 1, kSpace0, flow);
  return prvBrlWrite(s, 0xD204, 0, kSpace0, flow, TRUE);
}

// Depends on the band ordinal, which changes when the groups move on, so it runs again after each
// retune. None of its writes is waited.
void prvBandSetUp(CalibSlot* s, FlowContext* flow) {
  const bool band24 = prvBrlGet(s, MIB_BCAL_BAND) == 0;
  prvBrlWrite(s, 0xD23D, band24 ? 1 : 0, kSpace0, flow);
  prvBrlWrite(s, 0xD23C, 1, kSpace0, flow);
  prvBrlRadio(s, 1, band24 ? 14 : 12, flow);
}

// Step 25; the status of its last (waited) write.
NDIS_STATUS prvRestore(CalibSlot* s, FlowContext* flow) {
  // Puts back the words that the set-up and the tests overwrote, from the ordinals filled by steps
  // 2-13. The last radio write is the waited one and brings the reply for step 26.
  for (ULONG k = 0; k < 7; k++) prvBrlWrite(s, kSavedWords[k], prvBrlGet(s, kSavedOrdinals[k]), kSpace0, flow);
  prvBrlWrite(s, 0, prvBrlGet(s, MIB_BTXIQ_SAVED_S2_0), kSpace2, flow);
  prvBrlWrite(s, 1, prvBrlGet(s, MIB_BTXIQ_SAVED_S2_1), kSpace2, flow);
  prvBrlRadio(s, 0, prvBrlGet(s, MIB_BTXIQ_SAVED_RADIO0), flow);
  prvBrlRadio(s, 1, prvBrlGet(s, MIB_BTXIQ_SAVED_RADIO1), flow);
  return prvBrlRadio(s, 3, prvBrlGet(s, MIB_BTXIQ_SAVED_RADIO3), flow, TRUE);
}

// Steps 15-18 and 20-23: one position of a test; its ordinal once the level is in.
ULONG prvTestStep(CalibSlot* s, ULONG step, FlowContext* flow) {
  // Moves one correction by plus or minus S and leaves the other at its present value. Steps 15-18
  // vary A with kinds 1 and 2, steps 20-23 vary B with kinds 3 and 4; step 22, for instance, has k
  // = 2 and tests B - S with kind 3.
  const LONG64 a = prvBrlGetSigned(s, MIB_BTXIQ_CORR_A), b = prvBrlGetSigned(s, MIB_BTXIQ_CORR_B);
  const LONG64 st = prvBrlGetSigned(s, MIB_BTXIQ_STEP);
  const bool onA = step <= 18;
  const ULONG k = onA ? step - 15 : step - 20;  // 0 +S first, 1 +S second, 2 -S first, 3 -S second
  const LONG64 delta = k < 2 ? st : -st;
  const ULONG kind = (onA ? 1 : 3) + (k & 1);
  // Must be taken before the test runs, because mcalibTxIqRunTest resets the phase to 0 when it
  // delivers the level.
  const bool last = prvBrlGet(s, MIB_BTXIQ_TEST_PHASE) == 4;
  LONG level = 0;
  // Trial values go out as 16-bit words; the sums wrap as the 32-bit ordinals do.
  const LONG trialA = static_cast<LONG>(static_cast<ULONG>(onA ? a + delta : a));
  const LONG trialB = static_cast<LONG>(static_cast<ULONG>(onA ? b : b + delta));
  if (mcalibTxIqRunTest(s, flow, trialA, trialB, kind, &level) != NDIS_STATUS_SUCCESS)
    return kCalibRunFailed;
  if (last) {
    // The first test of a pair parks its level in an ordinal, since the second finishes in a later
    // entry. The second then stores first minus second: levels 900 and 870 leave a difference of
    // 30 for the secant step.
    if ((k & 1) == 0)
      prvBrlSet(s, MIB_BTXIQ_TEST_LEVEL, static_cast<ULONG>(level));
    else
      prvBrlSet(s, k < 2 ? MIB_BTXIQ_DIFF_PLUS : MIB_BTXIQ_DIFF_MINUS,
                static_cast<ULONG>(static_cast<LONG64>(prvBrlGetSigned(s, MIB_BTXIQ_TEST_LEVEL)) - level));
  }
  return kCalibRunWaiting;
}

LONG prvSecantStep(CalibSlot* s) {
  return prvBtxiqSecant(prvBrlGetSigned(s, MIB_BTXIQ_STEP), prvBrlGetSigned(s, MIB_BTXIQ_DIFF_PLUS),
                        prvBrlGetSigned(s, MIB_BTXIQ_DIFF_MINUS));
}

}  // namespace
}  // namespace brlcal

using namespace brlcal;

NDIS_STATUS mcalibTxIqSetOrdinals(CalibSlot* slot) {
  if (!slot) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  static constexpr ULONG kDefaults[][2] = {{1005, 7}, {1006, 0},  {1148, 255}, {1149, 40000}, {1150, 0},
                                           {1151, 1}, {1152, 1},  {1153, 10},  {1154, 1},     {1155, 2},
                                           {1156, 0}, {1157, 0},  {1163, 128}};
  // These are raw ordinal numbers. They are rewritten at the start of each run, so corrections and
  // counters left by an earlier run do not carry over.
  for (const auto& d : kDefaults) prvBrlSet(slot, d[0], d[1]);
  for (ULONG g = 0; g < kTxIqGroups; g++) {
    prvBrlSet(slot, MIB_BTXIQ_GROUP_CORR_A + g, 0);
    prvBrlSet(slot, MIB_BTXIQ_GROUP_CORR_B + g, 128);
  }
  return NDIS_STATUS_SUCCESS;
}

// One test spans five entries, with the phase kept in an ordinal: start the test, request the
// first result word, store it and request the second, store it and request the third, then store
// that and compute. The level is written only in phase 4, so callers must not use it earlier.
NDIS_STATUS mcalibTxIqRunTest(CalibSlot* slot, FlowContext* flow, LONG trialA, LONG trialB, ULONG kind, LONG* level) {
  if (!slot || !level) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  const ULONG phase = prvBrlGet(slot, MIB_BTXIQ_TEST_PHASE);
  ULONG word = 0;
  NDIS_STATUS sent = NDIS_STATUS_SUCCESS;  // of the position's waited command
  switch (phase) {
    case 0:
      prvBrlWrite(slot, kFwCorrA, static_cast<ULONG>(trialA), kSpace0, flow);
      prvBrlWrite(slot, kFwCorrB, static_cast<ULONG>(trialB), kSpace0, flow);
      // Kinds 1 to 4 go out as 3, 5, 7 and 9: the kind sits above bit 0, which is always set.
      sent = prvBrlWrite(slot, kFwStart, 2 * kind + 1, kSpace0, flow, TRUE);
      break;
    case 1: sent = mcalibSendReadMibHc(slot, kFwResultA, kSpace4, flow); break;
    case 2:
    case 3:
      if (prvBrlReplyWord(slot, &word) != NDIS_STATUS_SUCCESS) return kCalibRunFailed;
      prvBrlSet(slot, phase == 2 ? MIB_BTXIQ_MEAS_9001 : MIB_BTXIQ_MEAS_9002, word);
      sent = mcalibSendReadMibHc(slot, phase == 2 ? kFwResultB : kFwResultHigh, kSpace0, flow);
      break;
    case 4: {
      const bool read = prvBrlReplyWord(slot, &word) == NDIS_STATUS_SUCCESS;
      prvBrlSet(slot, MIB_BTXIQ_MEAS_9003, read ? word : 0);
      // The phase is cleared before the reply is checked, so a failed read does not leave the next
      // test starting in the middle.
      prvBrlSet(slot, MIB_BTXIQ_TEST_PHASE, 0);
      if (!read) return kCalibRunFailed;
      *level = prvBtxiqLevel(prvBrlGet(slot, MIB_BTXIQ_MEAS_9001), prvBrlGet(slot, MIB_BTXIQ_MEAS_9002), word);
      // The word asked for here is not parsed. Its reply is what brings the next entry, and as the
      // step counter is not moved back this time, that entry is the following step.
      return mcalibSendReadMibHc(slot, kFwResultHigh, kSpace0, flow);
    }
    default: BREADCRUMB(); return STATUS_UNSUCCESSFUL;
  }
  if (sent != NDIS_STATUS_SUCCESS) return sent;  // no reply would re-enter the step
  // Positions 0-3 step the counter back: the reply re-enters the calling step.
  slot->step--;
  // Advanced only once the command is out, so the phase and the awaited reply stay paired.
  prvBrlSet(slot, MIB_BTXIQ_TEST_PHASE, phase + 1);
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS mcalibTxIqSetMibResByGroup(CalibSlot* slot, ULONG group, FlowContext* flow) {
  if (!slot || group >= kTxIqGroups) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  // Copies the finished corrections into the group's slot but does not reset the working pair, so
  // the next group starts its search from this group's result.
  prvBrlSet(slot, MIB_BTXIQ_GROUP_CORR_A + group, prvBrlGet(slot, MIB_BTXIQ_CORR_A));
  prvBrlSet(slot, MIB_BTXIQ_GROUP_CORR_B + group, prvBrlGet(slot, MIB_BTXIQ_CORR_B));
  prvBrlSet(slot, MIB_BTXIQ_GROUP, group + 1);
  // After the last group there is nothing to tune. The group ordinal already equals kTxIqGroups,
  // which step 24 takes as the end of the measurements.
  if (group + 1 >= kTxIqGroups) return NDIS_STATUS_SUCCESS;
  prvBrlSet(slot, MIB_BCAL_BAND, 1);
  prvBrlSet(slot, MIB_BCAL_CHANNEL, kGroupChannels[group + 1]);
  return mcalibSendTuneCmd(slot, 1, kGroupChannels[group + 1], FALSE, flow);
}

NDIS_STATUS mcalibTxIqSetUcodeRes(CalibSlot* slot, UCHAR* payload, ULONG length) {
  if (!slot || !payload || length < kTxIqResultBytes) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  const bool activated = slot->service && prvActivated(slot);
  for (ULONG g = 0; g < kTxIqGroups; g++) {
    // An activated run measures one channel and has a single pair, so that pair is repeated for
    // all groups. Otherwise each group sends its own.
    const ULONG a = prvBrlGet(slot, activated ? MIB_BTXIQ_CORR_A : MIB_BTXIQ_GROUP_CORR_A + g);
    const ULONG b = prvBrlGet(slot, activated ? MIB_BTXIQ_CORR_B : MIB_BTXIQ_GROUP_CORR_B + g);
    // Each group takes four bytes after the four-byte header, A then B, low byte first. Group 2
    // starts at byte 12, and an A of -5 is sent as 0xFB, 0xFF.
    payload[4 + 4 * g] = static_cast<UCHAR>(a);
    payload[5 + 4 * g] = static_cast<UCHAR>(a >> 8);
    payload[6 + 4 * g] = static_cast<UCHAR>(b);
    payload[7 + 4 * g] = static_cast<UCHAR>(b >> 8);
  }
  return NDIS_STATUS_SUCCESS;
}

ULONG mcalibTxIqCalibrate(CalibSlot* slot, FlowContext* flow) {
  if (!slot || !flow || !slot->service) {
    BREADCRUMB();
    return kCalibRunFailed;
  }
  CalibSlot* s = slot;
  // Steps that issued a waited command return and are continued by its reply. Steps 14 and 19, and
  // 24 when it goes straight to the restore, have no reply to come, so they set the next step
  // themselves and loop.
  for (;;) {
    const ULONG step = s->step;
    if (step == 0) {
      // The defaults go in first so that prvStartChannel can replace the channel and band
      // afterwards.
      mcalibTxIqSetOrdinals(s);
      prvStartChannel(s);
      return prvWaitOn(mcalibSendTuneCmd(s, prvBrlGet(s, MIB_BCAL_BAND),
                                         static_cast<USHORT>(prvBrlGet(s, MIB_BCAL_CHANNEL)), FALSE, flow));
    }
    if (step == 1) return prvSaveRead(s, 1, flow) == NDIS_STATUS_SUCCESS ? kCalibRunWaiting : kCalibRunFailed;
    if (step <= 12) {
      // Stores the answer to the previous read before sending the next one, so one read is
      // outstanding at a time.
      if (prvSaveReply(s, step) != NDIS_STATUS_SUCCESS || prvSaveRead(s, step, flow) != NDIS_STATUS_SUCCESS)
        return kCalibRunFailed;
      return kCalibRunWaiting;
    }
    if (step == 13) {
      prvSaveReply(s, 13);  // the radio 3 value's parse status is not used
      return prvWaitOn(prvSetUp(s, flow));
    }
    if (step == 14) {
      prvBandSetUp(s, flow);
      s->step = 15;
      continue;
    }
    if ((step >= 15 && step <= 18) || (step >= 20 && step <= 23)) return prvTestStep(s, step, flow);
    if (step == 19) {
      // The secant step is relative to the present A, so it is added, not assigned. B is then
      // tested with this new A in place.
      const ULONG a = static_cast<ULONG>(static_cast<LONG64>(prvBrlGetSigned(s, MIB_BTXIQ_CORR_A)) + prvSecantStep(s));
      prvBrlSet(s, MIB_BTXIQ_CORR_A, a);
      prvBrlWrite(s, kFwCorrA, a, kSpace0, flow);
      s->step = 20;
      continue;
    }
    if (step == 24) {
      const ULONG b = static_cast<ULONG>(static_cast<LONG64>(prvBrlGetSigned(s, MIB_BTXIQ_CORR_B)) + prvSecantStep(s));
      prvBrlSet(s, MIB_BTXIQ_CORR_B, b);
      prvBrlWrite(s, kFwCorrB, b, kSpace0, flow);
      const ULONG iteration = prvBrlGet(s, MIB_BTXIQ_ITERATION);
      // The counter starts at 1. With a limit of 2 the first pass sees 2 >= 2 and repeats, the
      // second sees 2 >= 3 and stops, so two passes are made.
      if (static_cast<LONG64>(prvBrlGetSigned(s, MIB_BTXIQ_ITERATIONS)) >= static_cast<LONG64>(iteration) + 1) {
        prvBrlSet(s, MIB_BTXIQ_ITERATION, iteration + 1);
        // The reply advances the counter, so the next entry is step 15 and the band set-up is not
        // repeated. The word read here is not used; the read only provides that reply.
        s->step = 14;
        return prvWaitOn(mcalibSendReadMibHc(s, 1, kSpace2, flow));
      }
      prvBrlSet(s, MIB_BTXIQ_ITERATION, 1);
      if (!prvActivated(s)) {
        const NDIS_STATUS tuned = mcalibTxIqSetMibResByGroup(s, prvBrlGet(s, MIB_BTXIQ_GROUP), flow);
        // mcalibTxIqSetMibResByGroup has already moved the group on, so this asks whether another
        // group remains. The tune reply then leads to step 14, which sets up the new band without
        // repeating the saves or step 13.
        if (prvBrlGet(s, MIB_BTXIQ_GROUP) < kTxIqGroups) {
          s->step = 13;
          return prvWaitOn(tuned);
        }
      }
      s->step = 25;
      continue;
    }
    if (step == 25) {
      return prvWaitOn(prvRestore(s, flow));
    }
    if (step == 26) {
      UCHAR payload[kTxIqResultBytes] = {3, 0, 0, 0};
      mcalibTxIqSetUcodeRes(s, payload, sizeof(payload));
      return prvWaitOn(prvBrlSendResult(s, flow, payload, sizeof(payload)));
    }
    // Reached with the reply to the result command. Clearing the step lets the next run begin with
    // its defaults and saves.
    s->step = 0;
    return kCalibRunDone;
  }
}
