// The receiver chain-noise calibration: after association it finds the connected receive
// chains from the statistics' beacon signals, announces them and balances their gains.
#include "platform/kernel/kernel.h"
#include "platform/ndis/miniport.h"
#include "win_driver/framework/trace.h"
#include "win_driver/lower_mac/calibration/mcalib_rx_internal.h"
#include "win_driver/lower_mac/core/mmac_events.h"
#include "win_driver/lower_mac/core/mmac_ordinals.h"

namespace {

constexpr ULONG kTlzSamples = 20;
constexpr ULONG kCvxSamples = 16;
constexpr ULONG kDisconnectedBelow = 16;  // below the strongest chain's average signal
// Also marks a gain not yet computed: chainNoiseHandleStatCommand sets the gain of a connected
// chain only while it still holds this value, the quietest chain aside.
constexpr UCHAR kInitialGain = 4;

// Hardware revisions (low byte of the hardware word masked with 0xF6) that keep a chain.
constexpr ULONG kRevisionKeepsA = 0x94;
constexpr ULONG kRevisionKeepsB = 0xA4;

CalibSlot* chainNoiseSlot(CalibService* s) {
  return s && s->slots && s->registered[CALIB_SLOT_CHAIN_NOISE] ? s->slots[CALIB_SLOT_CHAIN_NOISE] : nullptr;
}

// Without `alon` the result is 0, which matches neither revision below and so selects the general
// rules.
ULONG revision(CalibService* s) { return s->alon ? alonMibFlags(&s->alon->mib) & 0xF6 : 0; }

ULONG sendResult(NDIS_STATUS status) { return status == NDIS_STATUS_SUCCESS ? kCalibRunWaiting : kCalibRunFailed; }

void logKeptChain(CalibService* s) {
  NdisWriteErrorLogEntry(fpGetMiniportAdapterHandle(s->head.fp), kChainNoiseErrorCode, 2, kChainNoiseErrorTag,
                         static_cast<ULONG>(__LINE__));
}

// The first state of a registered slot at an associated RXON: requested from `step`, and
// the pass run unless one is under way (it reaches the slot itself).
NDIS_STATUS startSlot(CalibService* s, FlowContext* flow, CalibSlot* slot, ULONG step) {
  // The step is set before mcalibProcess runs, because the pass starts the slot from there.
  s->requested[CALIB_SLOT_CHAIN_NOISE] = 1;
  slot->step = step;
  if (s->processState == CALIB_STATE_RUNNING || s->processState == CALIB_STATE_WAITING) return NDIS_STATUS_SUCCESS;
  const NDIS_STATUS status = mcalibProcess(s, flow);
  if (status != NDIS_STATUS_SUCCESS) BREADCRUMB();
  return status;
}

// Steps 1-4 of a sample: sums, and at `samples` the connected chains. TRUE when the
// chains were decided (the caller then sets the gains).
bool addSample(CalibService* s, ChainNoiseState* c, const StatisticsParams* stats, ULONG samples, ULONG* mask,
               ULONG averageNoise[3]) {
  // State 2 is the collecting state; statistics arriving before the registers are prepared, or
  // after the result is applied, add nothing.
  if (c->state != 2 || statsWord(stats, StatisticsOffset::kStatisticsValid) == 0) return false;
  ULONG rxonFlags = 0, filter = 0;
  USHORT channel = 0;
  if (!prvmCalibReadRxon(s, &rxonFlags, &filter, &channel)) return false;
  const ULONG flags = statsWord(stats, StatisticsOffset::kFlags);
  // Statistics from another channel, or with bit 0x2 set while the RXON flags lack bit 0x1, are
  // skipped without discarding the sums gathered so far.
  if (statsChannel(stats) != channel || ((flags & 0x2) && !(rxonFlags & 0x1))) return false;
  for (ULONG n = 0; n < 3; n++) {
    // One byte per sample bounds each sum: 20 samples reach at most 5100.
    c->noiseSums[n] += statsWord(stats, StatisticsOffset::kChainNoise + 4 * n) & 0xFF;
    c->signalSums[n] += statsWord(stats, StatisticsOffset::kChainSignal + 4 * n) & 0xFF;
  }
  c->sampleCount++;
  if (c->sampleCount < samples) return false;
  ULONG signal[3];
  for (ULONG n = 0; n < 3; n++) {
    // 20 samples are divided, 16 shifted: the same result for unsigned sums.
    signal[n] = c->signalSums[n] / samples;
    averageNoise[n] = c->noiseSums[n] / samples;
  }
  ULONG strongest = signal[1] > signal[0] ? 1 : 0;
  if (signal[2] >= signal[strongest]) strongest = 2;
  const ULONG maximum = signal[strongest];
  *mask = 0;
  // A chain counts as disconnected when its average is 16 or more below the strongest. Averages of
  // 60, 44 and 45 drop the second (44 + 16 = 60) and keep the third (61), giving mask 5. The
  // strongest chain is exempt, so the mask cannot be empty.
  for (ULONG n = 0; n < 3; n++) {
    c->disconnected[n] = n != strongest && signal[n] + kDisconnectedBelow <= maximum ? 1 : 0;
    if (!c->disconnected[n]) *mask |= 1u << n;
  }
  return true;
}

// The flag and the mask bit must change together: the gains are computed from the flags, while the
// mask is what gets published.
void keepChain(CalibService* s, ChainNoiseState* c, ULONG chain, ULONG* mask) {
  logKeptChain(s);
  c->disconnected[chain] = 0;
  *mask |= 1u << chain;
}

// Leaves state, gains and saved registers alone, so only the averaging starts over.
void clearSums(ChainNoiseState* c) {
  RtlZeroMemory(c->noiseSums, sizeof(c->noiseSums));
  RtlZeroMemory(c->signalSums, sizeof(c->signalSums));
  c->sampleCount = 0;
}

}  // namespace

// The outputs are written only after the whole RXON has been read; on FALSE they keep the caller's
// values. Byte copies avoid relying on the alignment of the fields in the buffer.
BOOLEAN prvmCalibReadRxon(CalibService* s, ULONG* flags, ULONG* filterFlags, USHORT* channel) {
  if (!s || !s->mib) return FALSE;
  UCHAR rxon[kRxonFieldsLength] = {};
  if (mibOrdVarLenTblGetLocked(s->mib, MIB_VL_RXON, sizeof(rxon), rxon) != NDIS_STATUS_SUCCESS) return FALSE;
  RtlCopyMemory(flags, rxon + kRxonFlagsOffset, 4);
  RtlCopyMemory(filterFlags, rxon + kRxonFilterFlagsOffset, 4);
  RtlCopyMemory(channel, rxon + kRxonChannelOffset, 2);
  return TRUE;
}

// Zeroing puts the slot in state 0, the only state from which the RXON handlers start a
// calibration. For CALIB_FW_TOLVAR, disconnectedOnly stays 0.
void mcalibChainNoiseInitState(CalibService* s, CalibSlot* slot, ULONG framework) {
  ChainNoiseState* c = mcalibChainNoiseState(slot);
  RtlZeroMemory(c, sizeof(*c));
  for (UCHAR& g : c->gains) g = kInitialGain;
  // Unreadable, the value counts as set.
  if (framework != CALIB_FW_TOLVAR) c->disconnectedOnly = prvMcalibRegInt(s, kRegActivateDisconnectedAntennaOnly, 1);
}

// Used when no chain-noise slot is available: it publishes 7, the bits of all three chains, unless
// a nonzero mask is already there. The antenna event is posted even if storing the mask fails,
// which is only traced.
NDIS_STATUS mcalibChainNoiseSetDefaultChains(CalibService* s, FlowContext* flow) {
  if (!s || !flow) return STATUS_UNSUCCESSFUL;
  if (prvMcalibOrdinal(s, MIB_CHAIN_NOISE_RX_CHAINS) != 0) return NDIS_STATUS_SUCCESS;
  if (mibOrdTblSet(s->ordTable, MIB_CHAIN_NOISE_RX_CHAINS, 7) != NDIS_STATUS_SUCCESS) BREADCRUMB();
  return cfCreateAndPostEvent(flow, MMAC_EV_ANTENNA_STATUS, 0, nullptr, 0);
}

// Moves state 0 to 1 and starts at the register read. In a later state a repeated RXON changes
// nothing, so a calibration under way is not restarted.
NDIS_STATUS mcalibEvRxonCmdSentChainNoise(CalibService* s, FlowContext* flow) {
  if (!s || !flow) return STATUS_UNSUCCESSFUL;
  CalibSlot* slot = chainNoiseSlot(s);
  if (!slot) return mcalibChainNoiseSetDefaultChains(s, flow);
  ChainNoiseState* c = mcalibChainNoiseState(slot);
  if (c->state != 0) return NDIS_STATUS_SUCCESS;
  c->state = 1;
  return startSlot(s, flow, slot, 1);
}

NDIS_STATUS mcalibCvxEvRxonCmdSentChainNoise(CalibService* s, FlowContext* flow) {
  if (!s || !flow) return STATUS_UNSUCCESSFUL;
  CalibSlot* slot = chainNoiseSlot(s);
  if (!slot) {
    // With disconnected-only configured, no default mask is published and no event is posted.
    if (prvMcalibRegInt(s, kRegActivateDisconnectedAntennaOnly, 1) != 0) return NDIS_STATUS_SUCCESS;
    return mcalibChainNoiseSetDefaultChains(s, flow);
  }
  ChainNoiseState* c = mcalibChainNoiseState(slot);
  if (c->state != 0) return NDIS_STATUS_SUCCESS;
  // Disconnected-only collects at once, with the registers as they are.
  c->state = c->disconnectedOnly ? 2 : 1;
  // Step 5 ends the run at once without sending a command; step 1 begins the register sequence.
  return startSlot(s, flow, slot, c->disconnectedOnly ? 5 : 1);
}

// Steps 1 to 3 read two radio registers, save them while writing reduced values, and open the
// collection. The statistics handler then merges the gains into the saved bytes, and step 4 writes
// those bytes again. Steps that depend on a reply return kCalibRunWaiting, and a failed reply ends
// the run at the next step.
ULONG mcalibChainNoiseCalibrate(CalibSlot* slot, FlowContext* flow) {
  if (!slot || !slot->service || !flow) return kCalibRunFailed;
  ChainNoiseState* c = mcalibChainNoiseState(slot);
  if (slot->replyFailed && slot->step != 0) return kCalibRunFailed;
  static constexpr UCHAR kRegs[2] = {0x0B, 0x0C};
  switch (slot->step) {
    case 0: return kCalibRunDone;
    case 1: return sendResult(mcalibSendReadMultipleRadioRegHc(slot, kRegs, 2, flow));
    case 2: {
      UCHAR values[2] = {};
      if (mcalibReadRadioHcRes(slot, values, 2) != NDIS_STATUS_SUCCESS) return kCalibRunFailed;
      c->savedReg0B = values[0];
      c->savedReg0C = values[1];
      // Register 0x0C is written from register 0x0B's value, as the radio takes it.
      if (mcalibWriteRadioReg(slot, 0x0B, static_cast<UCHAR>(values[0] & 0xC0), FALSE, flow) != NDIS_STATUS_SUCCESS)
        return kCalibRunFailed;
      return sendResult(mcalibWriteRadioReg(slot, 0x0C, static_cast<UCHAR>(values[0] & 0xF8), TRUE, flow));
    }
    // Collection opens only here, after the reply to the step 2 writes, so no sample mixes in the
    // former gains.
    case 3: c->state = 2; return kCalibRunDone;
    case 4: {
      // Before state 3 the saved bytes do not yet hold computed gains, so there is nothing to
      // write back.
      if (c->state != 3) return kCalibRunDone;
      NDIS_STATUS status = mcalibWriteRadioReg(slot, 0x0B, c->savedReg0B, FALSE, flow);
      status |= mcalibWriteRadioReg(slot, 0x0C, c->savedReg0C, FALSE, flow);
      return status == NDIS_STATUS_SUCCESS ? kCalibRunDone : kCalibRunFailed;
    }
    default: BREADCRUMB(); return kCalibRunFailed;
  }
}

// Steps 1 to 4 save two radio registers and two MIB words, override register 0x0D and both words,
// then open the collection. Step 5 is the disconnected-only entry, and step 6 writes the computed
// gains to register 0x0D again.
ULONG mcalibCvxChainNoiseCalibrate(CalibSlot* slot, FlowContext* flow) {
  if (!slot || !slot->service || !flow) return kCalibRunFailed;
  CalibService* s = slot->service;
  ChainNoiseState* c = mcalibChainNoiseState(slot);
  if (slot->replyFailed && slot->step != 0 && slot->step != 5) return kCalibRunFailed;
  static constexpr USHORT kRegs[2] = {0x04, 0x0D};
  static constexpr USHORT kWords[2] = {0x4400, 0x4401};
  switch (slot->step) {
    case 0:
    case 5: return kCalibRunDone;
    // Cleared until step 3 holds fresh MIB words, because step 6 relies on this flag.
    case 1: c->mibSaved = 0; return sendResult(mcalibSendReadMultipleRadioRegHc16(slot, kRegs, 2, flow));
    case 2: {
      USHORT values[2] = {};
      if (mcalibReadRadioHcRes(slot, values, 2) != NDIS_STATUS_SUCCESS) return kCalibRunFailed;
      c->savedReg04 = values[0];
      c->savedReg0D = values[1];
      return sendResult(mcalibSendReadMultipleMibHc(slot, kWords, 2, 0, flow));
    }
    case 3: {
      ULONG words[2] = {};
      if (mcalibReadMibHcRes(slot, words, 2) != NDIS_STATUS_SUCCESS) return kCalibRunFailed;
      c->savedMib4400 = words[0];
      c->savedMib4401 = words[1];
      c->mibSaved = 1;
      // Bits 0 to 2 stand for the three chains; revision kRevisionKeepsB gets only the first two.
      // They are OR-ed into the saved word, so bits already set there survive: a saved 0x100 is
      // written as 0x107 for three chains.
      const ULONG chains = revision(s) == kRevisionKeepsB ? 3 : 7;
      NDIS_STATUS status = mcalibWriteRadioReg16(slot, 0x0D, 0, FALSE, flow);
      status |= mcalibWriteMibHc32(slot, 0x4400, 0, 0, FALSE, flow);
      if (status != NDIS_STATUS_SUCCESS) return kCalibRunFailed;
      return sendResult(mcalibWriteMibHc32(slot, 0x4401, chains | c->savedMib4401, 0, TRUE, flow));
    }
    case 4: c->state = 2; return kCalibRunDone;
    case 6:
      // Gains exist only after a full collection outside disconnected-only mode; in other cases
      // the step finishes without a write.
      if (c->mibSaved && c->state == 3 && c->disconnectedOnly == 0 &&
          mcalibWriteRadioReg16(slot, 0x0D, c->reg0DValue, FALSE, flow) != NDIS_STATUS_SUCCESS)
        return kCalibRunFailed;
      return kCalibRunDone;
    default: BREADCRUMB(); return kCalibRunFailed;
  }
}

NDIS_STATUS chainNoiseHandleStatCommand(CalibService* s, FlowContext* flow, const StatisticsParams* stats) {
  CalibSlot* slot = chainNoiseSlot(s);
  if (!slot || !flow || !stats) return STATUS_UNSUCCESSFUL;
  ChainNoiseState* c = mcalibChainNoiseState(slot);
  ULONG mask = 0, noise[3] = {};
  if (!addSample(s, c, stats, kTlzSamples, &mask, noise)) return NDIS_STATUS_SUCCESS;
  // With only the third chain left, the second is kept as well, turning mask 4 into 6.
  if (c->disconnected[0] && c->disconnected[1]) keepChain(s, c, 1, &mask);
  if (mibOrdTblSet(s->ordTable, MIB_CHAIN_NOISE_RX_CHAINS, mask) != NDIS_STATUS_SUCCESS) BREADCRUMB();
  // Gains relative to the quietest connected chain (the last of equal minima).
  ULONG quietest = 3;
  for (ULONG n = 0; n < 3; n++)
    if (!c->disconnected[n] && (quietest == 3 || noise[n] <= noise[quietest])) quietest = n;
  for (ULONG n = 0; n < 3; n++) {
    if (c->disconnected[n]) {
      c->gains[n] = 0;
    } else if (n == quietest) {
      c->gains[n] = 0;
    } else if (c->gains[n] == kInitialGain) {
      // The noise excess divided by 1.5, at most 3, with bit 2 set: noise 40 against 36 gives 4 *
      // 10 / 15 = 2, stored as 6. The unsigned difference cannot wrap, because the quietest
      // connected chain is the minimum.
      const ULONG step = (noise[n] - noise[quietest]) * 10 / 15;
      c->gains[n] = static_cast<UCHAR>((step < 3 ? step : 3) | 4);
    }
  }
  NDIS_STATUS status = NDIS_STATUS_SUCCESS;
  if (!c->applied) {
    c->applied = 1;
    // The first chain's gain goes in bits 0 to 2, the second's in bits 3 to 5, and the top two
    // bits come from the saved value. Gains 6 and 0 with a saved 0xC5 give 0xC6. Step 4 of
    // mcalibChainNoiseCalibrate reuses this byte.
    c->savedReg0B = static_cast<UCHAR>((c->gains[1] & 7) * 8 + (c->gains[0] & 7) + (c->savedReg0B & 0xC0));
    c->savedReg0C = static_cast<UCHAR>((c->savedReg0C & ~7) | (c->gains[2] & 7));
    if (mcalibWriteRadioReg(slot, 0x0B, c->savedReg0B, FALSE, flow) != NDIS_STATUS_SUCCESS ||
        mcalibWriteRadioReg(slot, 0x0C, c->savedReg0C, FALSE, flow) != NDIS_STATUS_SUCCESS)
      BREADCRUMB();
    status = cfCreateAndPostEvent(flow, MMAC_EV_ANTENNA_STATUS, 0, nullptr, 0);
    // State 3 stops addSample from collecting and lets step 4 write the registers again.
    c->state = 3;
  }
  clearSums(c);
  return status;
}

NDIS_STATUS cvxChainNoiseHandleStatCommand(CalibService* s, FlowContext* flow, const StatisticsParams* stats) {
  CalibSlot* slot = chainNoiseSlot(s);
  if (!slot || !flow || !stats) return STATUS_UNSUCCESSFUL;
  ChainNoiseState* c = mcalibChainNoiseState(slot);
  ULONG mask = 0, noise[3] = {};
  if (!addSample(s, c, stats, kCvxSamples, &mask, noise)) return NDIS_STATUS_SUCCESS;
  const ULONG rev = revision(s);
  // Each of the two listed revisions keeps one particular chain even if its signal is weak: the
  // first chain for kRevisionKeepsA, the second for kRevisionKeepsB.
  if (rev == kRevisionKeepsA) {
    if (c->disconnected[0]) keepChain(s, c, 0, &mask);
  } else if (rev == kRevisionKeepsB) {
    if (c->disconnected[1]) keepChain(s, c, 1, &mask);
  } else if (c->disconnected[0] && c->disconnected[1] && c->disconnected[2]) {
    keepChain(s, c, 0, &mask);
  }
  if (mibOrdTblSet(s->ordTable, MIB_CHAIN_NOISE_RX_CHAINS, mask) != NDIS_STATUS_SUCCESS) BREADCRUMB();
  NDIS_STATUS status = NDIS_STATUS_SUCCESS;
  // In this mode the mask is the whole result: the registers were not changed at the start, so no
  // gain is written and nothing has to be put back.
  if (c->disconnectedOnly) {
    status = cfCreateAndPostEvent(flow, MMAC_EV_ANTENNA_STATUS, 0, nullptr, 0);
    c->state = 3;
  } else {
    // Chains B and C relative to chain A, bit 2 the sign.
    for (ULONG n = 1; n < 3; n++) {
      if (c->disconnected[n]) {
        c->gains[n] = 0;
        continue;
      }
      // Signed, since a chain may be noisier or quieter than chain A. Noise 40 on A and 43 on B
      // gives -3000 / 1500 = -2, stored as 2 | 4 = 6; 37 on B gives 2. A difference of one
      // truncates to 0 without the sign bit.
      const LONG d = (static_cast<LONG>(noise[0]) - static_cast<LONG>(noise[n])) * 1000 / 1500;
      c->gains[n] = static_cast<UCHAR>(d >= 0 ? (d < 3 ? d : 3) : ((-d < 3 ? -d : 3) | 4));
    }
    if (!c->applied) {
      c->applied = 1;
      // Chain C takes bits 3 to 5 and chain B bits 0 to 2: gains 2 and 6 give 22. The value is
      // kept for step 6 to write again.
      c->reg0DValue = static_cast<USHORT>((c->gains[2] & 7) * 8 + (c->gains[1] & 7));
      NDIS_STATUS sent = mcalibWriteRadioReg16(slot, 0x0D, c->reg0DValue, FALSE, flow);
      // Both MIB words return to the values saved in step 3, ending the override used for the
      // collection.
      sent |= mcalibWriteMibHc32(slot, 0x4400, c->savedMib4400, 0, FALSE, flow);
      sent |= mcalibWriteMibHc32(slot, 0x4401, c->savedMib4401, 0, FALSE, flow);
      if (sent != NDIS_STATUS_SUCCESS) {
        BREADCRUMB();
        clearSums(c);
        return STATUS_UNSUCCESSFUL;
      }
      status = cfCreateAndPostEvent(flow, MMAC_EV_ANTENNA_STATUS, 0, nullptr, 0);
      c->state = 3;
    }
  }
  clearSums(c);
  return status;
}
