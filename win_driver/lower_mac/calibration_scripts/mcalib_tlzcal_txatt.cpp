// Tolvar TX attenuation calibration (slot 12): per channel and transmit chain, the chain's
// loopback magnitude alone is the reference; with both chains set up, the digital
// attenuation index moves in quarter-decibel steps until the magnitudes agree or four
// measurements were made. The indexes stay in variable-length ordinal 40.
#include "win_driver/lower_mac/calibration_scripts/mcalib_tlzcal_internal.h"

using namespace tlzcal;

namespace {

// Runs as a step machine that is entered again after each answer: a step either sends traffic and
// returns waiting, or sets the next step itself and goes round the loop. Steps 0 to 6 clear the
// table and save the words and registers, 7 tunes, 8 to 10 measure one chain alone, 11 to 13
// measure it again with both chains set up, and 14 writes the saved values back. Channel, chain,
// iteration and indexes live in the slot's private state, so they survive between calls, and step
// 13 uses them to pick the next step.
struct AttenChannel {
  ULONG band;
  USHORT channel;
};
constexpr AttenChannel kChannels[kAttenChannels] = {{1, 34}, {1, 64}, {1, 100}, {1, 145}, {0, 7}};
// The first twelve are the words prvmTxAttenTolvarMConfig writes, and 0xD20A is written by each
// measurement. A word added to that setup must be added here as well, or step 14 leaves it
// changed.
constexpr USHORT kSavedWords[kAttenSavedWordCount] = {0xD23D, 0xD24E, 0xD24F, 0xD24C, 0xD217, 0xD202, 0x9019,
                                                      0xD201, 0xD203, 0xD205, 0x4304, 0xD24B, 0xD20A};
// Both 0x91 and 0x97 are listed because the band decides which one the setup writes, while a
// single restore at the end covers the channels of both bands.
constexpr UCHAR kSavedRadio[kAttenSavedRadioCount] = {0x01, 0x03, 0x04, 0x08, 0x09, 0x91, 0x97, 0x07, 0x06, 0xAC};
// Entry 8 is 80, equal to kReferenceDsp, so index 0 starts a chain at the level its reference was
// measured with. A higher index gives a smaller value.
constexpr UCHAR kDspAtten[17] = {127, 120, 113, 107, 101, 95, 90, 85, 80, 76, 71, 67, 64, 60, 57, 53, 50};
constexpr ULONG kThresholds[12] = {1059, 1122, 1189, 1259, 1334, 1413, 1496, 1585, 1679, 1778, 1884, 1995};
constexpr ULONG kReferenceDsp = 80;

TlzTxAttenPrivate* prvAtt(CalibSlot* s) { return prvTlzPrivate<TlzTxAttenPrivate>(s); }
Mib* prvMib(CalibSlot* s) { return s->service ? s->service->mib : nullptr; }
ULONG prvWaited(NDIS_STATUS status) {
  if (status != NDIS_STATUS_SUCCESS) BREADCRUMB();  // logged only: the step still waits
  return kCalibRunWaiting;
}

NDIS_STATUS prvmTxAttenTolvarRConfig(CalibSlot* s, ULONG band, ULONG chain, FlowContext* flow) {
  // Registers and values pair up by position, so both lists must change together; sizeof(regs) is
  // the count because the elements are single bytes.
  const UCHAR regs[] = {0x01, 0x08, 0x09, static_cast<UCHAR>(band == 1 ? 0x91 : 0x97), 0xAC, 0x07, 0x06, 0x03, 0x04};
  const UCHAR values[] = {static_cast<UCHAR>(chain == 0 ? 6 : 10), 2, 2, static_cast<UCHAR>(band == 1 ? 0x10 : 0),
                          static_cast<UCHAR>(chain == 0 ? 0x42 : 0x41), 1, 0x40, 56, 56};
  const NDIS_STATUS status = mcalibWriteMultipleRadioReg(s, values, regs, sizeof(regs), TRUE, flow);
  if (status != NDIS_STATUS_SUCCESS) BREADCRUMB();
  return status;
}

NDIS_STATUS prvmTxAttenTolvarMConfig(CalibSlot* s, ULONG band, ULONG chain, FlowContext* flow) {
  const USHORT on = band == 1 ? 1 : 0;
  static constexpr USHORT kWords[] = {0xD23D, 0xD24E, 0xD24F, 0xD24C, 0xD217, 0xD202,
                                      0x9019, 0xD201, 0xD203, 0xD205, 0x4304, 0xD24B};
  const USHORT values[] = {on, on, on, static_cast<USHORT>(chain == 0 ? 1 : 0), 1, 0xFF, 8000, 3, 2, 0xFF, 0x3FF, 3};
  NDIS_STATUS status = mcalibWriteMibMultipleHc(s, values, kWords, 12, kSpace0, FALSE, flow);
  if (status == NDIS_STATUS_SUCCESS) status = mcalibWriteMibHc(s, 2, 0xFF, kSpace2, FALSE, flow);
  if (status != NDIS_STATUS_SUCCESS) BREADCRUMB();
  return status;
}

NDIS_STATUS prvmTxAttenConfigDualChain(CalibSlot* s, FlowContext* flow) {
  static constexpr UCHAR kRegs[] = {0x01, 0xAC};
  // 67 is 0x43, the bits of the two single-chain values 0x42 and 0x41 together. Word 0xD24C is not
  // touched here, so it still holds what the single-chain setup wrote for the chain under test.
  static constexpr UCHAR kValues[] = {22, 67};
  return mcalibWriteMultipleRadioReg(s, kValues, kRegs, 2, TRUE, flow);
}

NDIS_STATUS prvmTxAttenTriggerIntegration(CalibSlot* s, FlowContext* flow, ULONG dsp, ULONG chain) {
  if (!s || !flow) return kCalibRunFailed;
  const USHORT words[] = {0xD20A, kFwStart};
  // Chain 0 takes the low byte of 0xD20A and chain 1 the high byte: 80 becomes 0x0050 or 0x5000.
  // The other chain's byte is written as zero.
  const USHORT values[] = {static_cast<USHORT>(chain == 0 ? dsp : dsp * 256), 9};
  NDIS_STATUS status = mcalibWriteMibMultipleHc(s, values, words, 2, kSpace0, FALSE, flow);
  if (status == NDIS_STATUS_SUCCESS) status = mcalibSendReadMultipleMibHc(s, kFwLayoutA, 3, kSpace4, flow);
  return status;
}

// The magnitude of the answer; FALSE for an answer that failed.
bool prvmTxAttenGetIntegrationResults(CalibSlot* s, ULONG* out) {
  USHORT w[3] = {};
  *out = 0;
  if (mcalibReadMibHcRes(s, w, 3) != NDIS_STATUS_SUCCESS) return false;
  LONG x = 0, y = 0;
  prvTlzLayoutA(w[0], w[1], w[2], &x, &y);
  *out = tlzMagnitude(x, y);
  return true;
}

NDIS_STATUS prvmUpdateCompensationTable(CalibSlot* s, ULONG channel, ULONG chain, LONG value) {
  LONG table[kAttenChannels * kAttenChains];
  if (channel >= kAttenChannels || chain >= kAttenChains ||
      mibOrdVarLenTblGetLocked(prvMib(s), MIB_VL_TLZ_TXATTEN_TABLE, sizeof(table), table) != NDIS_STATUS_SUCCESS)
    return STATUS_UNSUCCESSFUL;
  // The whole table is read, one entry changed and the whole written back, so the other results
  // survive. Channel 3 with chain 1 is entry 7. The factor 2 must match kAttenChains.
  table[channel * 2 + chain] = value;
  return mibOrdVarLenTblSetLocked(prvMib(s), MIB_VL_TLZ_TXATTEN_TABLE, sizeof(table), table);
}

// The ratio step: the next step of the calibration (12 measure again, 8 the second chain,
// 7 the next channel, 14 finished).
ULONG prvmTxAttenGetRatioIn025dB(CalibSlot* s, ULONG magnitude) {
  TxAttenState& st = prvAtt(s)->state;
  st.attenIteration++;
  // A failed reference leaves the chain's index as it is; a failed measurement counts but
  // moves nothing.
  LONG steps = 0;
  if (!st.attenReferenceFailed && !st.attenMeasureFailed) steps = prvTlzAttenSteps(magnitude, st.attenReference);
  // Another round needs iterations left, a good reference, and either a difference or a failed
  // measurement to retry. A failed reference therefore ends the chain after its first measurement.
  const bool again = st.attenIteration < kAttenIterations && !st.attenReferenceFailed &&
                     (steps != 0 || st.attenMeasureFailed);
  if (again) {
    // Moves by half the step count, rounded up, so that a difference of one step still moves the
    // index. With 3 steps the index goes from 0 to 2, which lowers the attenuation value from 80
    // to 71.
    const LONG half = ((steps < 0 ? -steps : steps) + 1) / 2;
    st.attenIndex[st.attenChain] += steps < 0 ? -half : half;
    return 12;
  }
  // The index stored is the one the last measurement used; a difference found on the final
  // iteration is not applied. The index is not cleared afterwards, so the next channel starts from
  // it.
  if (prvmUpdateCompensationTable(s, st.attenChannelIndex, st.attenChain, st.attenIndex[st.attenChain]) !=
      NDIS_STATUS_SUCCESS)
    BREADCRUMB();
  st.attenIteration = 0;
  if (++st.attenChain < kAttenChains) return 8;
  st.attenChain = 0;
  return ++st.attenChannelIndex == kAttenChannels ? 14 : 7;
}

}  // namespace

namespace tlzcal {

ULONG prvmGetDspattenfromIndex(LONG index) {
  // Valid indexes run from -8 to 8. The sum is made in 64 bits so that an extreme index cannot
  // wrap before the range check, and anything outside gets the nearest end of the table, 127 or
  // 50.
  const LONG64 entry = static_cast<LONG64>(index) + 8;
  if (entry < 0 || entry > 16) {
    BREADCRUMB();
    return entry < 0 ? kDspAtten[0] : kDspAtten[16];
  }
  return kDspAtten[entry];
}

// Divides the larger magnitude by the smaller, in thousandths, so one threshold table serves both
// directions and the sign tells them apart. For m = 1200 and r = 1000 the ratio 1200 passes 1059,
// 1122 and 1189, giving 3; swapped, it gives -3. A ratio up to 1059 counts as equal and gives 0.
LONG prvTlzAttenSteps(ULONG m, ULONG r) {
  // A zero divisor reads as the top of the scale: 12 steps up.
  ULONG64 ratio = ~0ull;
  LONG sign = 1;
  if (m >= r) {
    if (r == 0)
      BREADCRUMB();
    else
      ratio = static_cast<ULONG64>(m) * 1000 / r;
  } else if (m == 0) {
    BREADCRUMB();
  } else {
    ratio = static_cast<ULONG64>(r) * 1000 / m;
    sign = -1;
  }
  LONG steps = 0;
  while (steps < 12 && kThresholds[steps] < ratio) steps++;
  return steps * sign;
}

}  // namespace tlzcal

ULONG mcalibTlzTxAttenCalibrate(CalibSlot* slot, FlowContext* flow) {
  if (!slot || !flow || !slot->service) {
    BREADCRUMB();
    return kCalibRunFailed;
  }
  CalibSlot* s = slot;
  TlzTxAttenPrivate* p = prvAtt(s);
  TxAttenState& st = p->state;
  for (;;) {
    // Step 13 leaves the channel index at kAttenChannels after the last channel, which is normal
    // for step 14 but would read past kChannels in steps 7 to 13.
    if (st.attenChannelIndex >= kAttenChannels && s->step >= 7 && s->step <= 13) {
      BREADCRUMB();
      return kCalibRunFailed;
    }
    const AttenChannel& ch = kChannels[st.attenChannelIndex < kAttenChannels ? st.attenChannelIndex : 0];
    switch (s->step) {
      case 0: {
        // A zero index stands for the reference level of 80, so a channel that is never reached
        // keeps that default.
        const UCHAR zero[kAttenTableBytes] = {};
        if (mibOrdVarLenTblSetLocked(prvMib(s), MIB_VL_TLZ_TXATTEN_TABLE, sizeof(zero), zero) != NDIS_STATUS_SUCCESS) {
          BREADCRUMB();
          return kCalibRunFailed;
        }
        RtlZeroMemory(&st, sizeof(st));
        s->step = 1;
        return prvWaited(mcalibSendReadMultipleMibHc(s, kSavedWords, kAttenSavedWordCount, kSpace0, flow));
      }
      // The request is sent again if the machine is entered while its answer has not yet moved the
      // step on; steps 3, 5 and 11 do the same for theirs.
      case 1:
        return prvWaited(mcalibSendReadMultipleMibHc(s, kSavedWords, kAttenSavedWordCount, kSpace0, flow));
      case 2:
        if (mcalibReadMibHcRes(s, p->txAttenSavedWords, kAttenSavedWordCount) != NDIS_STATUS_SUCCESS) BREADCRUMB();
        s->step = 3;
        return prvWaited(mcalibSendReadMibHc(s, 2, kSpace2, flow));
      case 3:
        return prvWaited(mcalibSendReadMibHc(s, 2, kSpace2, flow));
      case 4:
        if (mcalibReadMibHcRes(s, &p->txAttenSavedSpace2, 1) != NDIS_STATUS_SUCCESS) BREADCRUMB();
        s->step = 5;
        return prvWaited(mcalibSendReadMultipleRadioRegHc(s, kSavedRadio, kAttenSavedRadioCount, flow));
      case 5:
        return prvWaited(mcalibSendReadMultipleRadioRegHc(s, kSavedRadio, kAttenSavedRadioCount, flow));
      case 6:
        if (mcalibReadRadioHcRes(s, p->txAttenSavedRadio, kAttenSavedRadioCount) != NDIS_STATUS_SUCCESS) BREADCRUMB();
        s->step = 7;
        continue;
      case 7:
        return prvWaited(mcalibSendTuneCmd(s, ch.band, ch.channel, FALSE, flow));
      case 8: {
        const NDIS_STATUS status = prvmTxAttenTolvarRConfig(s, ch.band, st.attenChain, flow);
        // Only the radio write asks for an answer, so just its status is returned; a failure of
        // this second write is logged inside the function.
        prvmTxAttenTolvarMConfig(s, ch.band, st.attenChain, flow);
        return prvWaited(status);
      }
      case 9:
        return prvWaited(prvmTxAttenTriggerIntegration(s, flow, kReferenceDsp, st.attenChain));
      case 10:
        // The flag is needed because a failed read leaves the reference at 0, which the ratio step
        // would otherwise take for a real magnitude.
        st.attenReferenceFailed = prvmTxAttenGetIntegrationResults(s, &st.attenReference) ? 0 : 1;
        s->step = 11;
        return prvWaited(prvmTxAttenConfigDualChain(s, flow));
      case 11:
        return prvWaited(prvmTxAttenConfigDualChain(s, flow));
      case 12:
        return prvWaited(prvmTxAttenTriggerIntegration(
            s, flow, prvmGetDspattenfromIndex(st.attenIndex[st.attenChain < kAttenChains ? st.attenChain : 0]),
            st.attenChain));
      case 13: {
        ULONG magnitude = 0;
        st.attenMeasureFailed = prvmTxAttenGetIntegrationResults(s, &magnitude) ? 0 : 1;
        // The result goes straight into the step counter. Returning to 8 for the second chain
        // skips the tune, since the channel has not changed.
        s->step = prvmTxAttenGetRatioIn025dB(s, magnitude);
        continue;
      }
      case 14: {
        NDIS_STATUS status =
            mcalibWriteMibMultipleHc(s, p->txAttenSavedWords, kSavedWords, kAttenSavedWordCount, kSpace0, FALSE, flow);
        if (status == NDIS_STATUS_SUCCESS) status = mcalibWriteMibHc(s, 2, p->txAttenSavedSpace2, kSpace2, FALSE, flow);
        if (status == NDIS_STATUS_SUCCESS)
          status = mcalibWriteMultipleRadioReg(s, p->txAttenSavedRadio, kSavedRadio, kAttenSavedRadioCount, TRUE, flow);
        return prvWaited(status);
      }
      case 15:
        s->step = 0;
        return kCalibRunDone;
      default:
        BREADCRUMB();
        s->step = 0;
        return kCalibRunDone;
    }
  }
}
