// Tolvar DC offset calibration (slot 2): for five channels and three receive chains, four
// measurements at two DAC settings and two gains; the DAC code where the outputs at both
// gains meet and the offset left there go into one table per channel and to the firmware
// as calibration type 0.
#include "win_driver/lower_mac/calibration_scripts/mcalib_tlzcal_internal.h"

#include "win_driver/hardware/hw_common.h"

using namespace tlzcal;

namespace {

// Runs as a state machine that returns after each command batch and goes on from the slot's step
// counter when the answer arrives. Steps 0-3 save registers, 4-12 loop over channels and chains,
// 13 restores, and 14-15 tune and send the stored tables. A second counter, dcMeasureStep, drives
// the start and read of each measurement, and the main step is held until it returns to 0.
// Measurements gather in the private dcResults, are solved there, and reach the payload through
// the per-channel MIB tables.
struct DcChannel {
  ULONG band;
  USHORT channel;
};
// The index into this list is also the table's ordinal offset and the block number in the payload,
// so reordering entries changes what both mean.
constexpr DcChannel kDcChannelList[kDcChannels] = {{1, 34}, {1, 64}, {1, 100}, {1, 145}, {0, 7}};
constexpr UCHAR kDacPair[kDcChains][2] = {{0x44, 0x48}, {0x4D, 0x51}, {0x56, 0x5A}};
constexpr UCHAR kGainRegister[kDcChains] = {0x08, 0x09, 0x0A};
constexpr USHORT kDcSavedWords[kDcSavedWordCount] = {0x9004, 0x9005, 0x9006, 0xD24C, 0x7050, 0x7052, 0xD240,
                                                     0x7051, 0x7053, 0xD241, 0xD24E, 0xD24F, 0xD23D};
// Includes the six DAC and three gain registers that the measurements change, so that step 13 can
// put them back. Saved values match registers by position.
constexpr UCHAR kDcSavedRadio[kDcSavedRadioCount] = {0x07, 0x45, 0x4E, 0x57, 0x44, 0x4D, 0x56, 0x49,
                                                     0x52, 0x5B, 0x48, 0x51, 0x5A, 0x08, 0x09, 0x0A};
// Row 0 uses all three chains, rows 1-3 one each, rows 4-6 a pair. The 12 flags set here are
// exactly the (row, chain) pairs of the payload records.
constexpr UCHAR kRowChains[kDcRows][kDcChains] = {{1, 1, 1}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1},
                                                  {1, 1, 0}, {1, 0, 1}, {0, 1, 1}};
// (row, chain) of the 12 records of a payload block.
constexpr UCHAR kPayloadRecords[12][2] = {{1, 0}, {2, 1}, {3, 2}, {4, 0}, {4, 1}, {6, 1},
                                          {6, 2}, {5, 0}, {5, 2}, {0, 0}, {0, 1}, {0, 2}};
constexpr ULONG kDcIntegration = 8000;
constexpr LONG kDcScale = 16000;
constexpr LONG kDacLow = 5, kDacHigh = 250;

TlzDcPrivate* prvDc(CalibSlot* s) { return prvTlzPrivate<TlzDcPrivate>(s); }
Mib* prvMib(CalibSlot* s) { return s->service ? s->service->mib : nullptr; }

NDIS_STATUS prvGetTable(CalibSlot* s, ULONG channel, TlzDcTable* table) {
  return mibOrdVarLenTblGetLocked(prvMib(s), MIB_VL_TLZ_DC_TABLE + channel, sizeof(*table), table);
}
NDIS_STATUS prvSetTable(CalibSlot* s, ULONG channel, const TlzDcTable* table) {
  return mibOrdVarLenTblSetLocked(prvMib(s), MIB_VL_TLZ_DC_TABLE + channel, sizeof(*table), table);
}

NDIS_STATUS prvSelectChain(CalibSlot* s, FlowContext* flow) {
  return mcalibWriteMibHc(s, 0xD24C, static_cast<USHORT>(prvDc(s)->dcChain), kSpace0, FALSE, flow);
}

NDIS_STATUS prvSetDacPair(CalibSlot* s, FlowContext* flow, UCHAR value) {
  const UCHAR* pair = kDacPair[prvDc(s)->dcChain];
  // Both registers of the pair get the same code. Only the second write passes TRUE, as the last
  // of its batch, and the caller then waits.
  NDIS_STATUS status = mcalibWriteRadioReg(s, pair[0], value, FALSE, flow);
  if (status == NDIS_STATUS_SUCCESS) status = mcalibWriteRadioReg(s, pair[1], value, TRUE, flow);
  return status;
}

// 0 stored or nothing to do, 1 waiting, 2 failed; `index` is the measurement's number.
ULONG prvMeasure(CalibSlot* s, FlowContext* flow, ULONG index) {
  TlzDcPrivate* p = prvDc(s);
  // The sending states advance dcMeasureStep before they send, so the next entry continues: 1
  // starts the integration, 2 requests the three result words, 3 decodes them and returns to 0.
  switch (p->dcMeasureStep) {
    case 0:
      return kCalibRunDone;
    case 1:
      if (mcalibWriteMibHc(s, kFwIntegration, kDcIntegration, kSpace0, FALSE, flow) != NDIS_STATUS_SUCCESS)
        return kCalibRunFailed;
      p->dcMeasureStep = 2;
      return mcalibWriteMibHc(s, kFwStart, 1, kSpace0, TRUE, flow) == NDIS_STATUS_SUCCESS ? kCalibRunWaiting
                                                                                          : kCalibRunFailed;
    case 2:
      p->dcMeasureStep = 3;
      return mcalibSendReadMultipleMibHc(s, kFwLayoutB, 3, kSpace4, flow) == NDIS_STATUS_SUCCESS ? kCalibRunWaiting
                                                                                                 : kCalibRunFailed;
    case 3: {
      USHORT w[3] = {};
      // Measurements 0-3 fill entries 0-7 as I/Q pairs; a higher index would run into entries
      // 8-11, which hold the solved codes and residuals.
      if (index > 3 || mcalibReadMibHcRes(s, w, 3) != NDIS_STATUS_SUCCESS) return kCalibRunFailed;
      LONG i = 0, q = 0;
      prvTlzLayoutB(w[0], w[1], w[2], &i, &q);
      p->dcResults[2 * index] = i;
      p->dcResults[2 * index + 1] = q;
      p->dcMeasureStep = 0;
      return kCalibRunDone;
    }
    default:
      BREADCRUMB();
      return kCalibRunFailed;
  }
}

NDIS_STATUS prvStore(CalibSlot* s) {
  TlzDcPrivate* p = prvDc(s);
  TlzDcTable table;
  if (p->dcChannelIndex >= kDcChannels || p->dcChain >= kDcChains || p->dcRow >= kDcRows ||
      prvGetTable(s, p->dcChannelIndex, &table) != NDIS_STATUS_SUCCESS)
    return STATUS_UNSUCCESSFUL;
  // The residual goes to each row that uses this chain, the DAC codes only to the current row. No
  // step raises dcRow, so that is row 0, which step 13 spreads to the others.
  for (ULONG row = 0; row < kDcRows; row++) {
    TlzDcEntry& e = table.entry[row][p->dcChain];
    if (!e.inUse) continue;
    e.residualI = static_cast<SHORT>(p->dcResults[10]);
    e.residualQ = static_cast<SHORT>(p->dcResults[11]);
  }
  TlzDcEntry& e = table.entry[p->dcRow][p->dcChain];
  if (e.inUse) {
    e.dacI = e.dacI2 = static_cast<UCHAR>(p->dcResults[8]);
    e.dacQ = e.dacQ2 = static_cast<UCHAR>(p->dcResults[9]);
  }
  return prvSetTable(s, p->dcChannelIndex, &table);
}

NDIS_STATUS prvReplicateRowZero(CalibSlot* s) {
  NDIS_STATUS result = NDIS_STATUS_SUCCESS;
  for (ULONG c = 0; c < kDcChannels; c++) {
    TlzDcTable table;
    if (prvGetTable(s, c, &table) != NDIS_STATUS_SUCCESS) {
      result = STATUS_UNSUCCESSFUL;
      continue;
    }
    // The inUse flags are copied along with the values, so the other rows take over row 0's chain
    // use as well.
    for (ULONG row = 1; row < kDcRows; row++) RtlCopyMemory(table.entry[row], table.entry[0], sizeof(table.entry[0]));
    if (prvSetTable(s, c, &table) != NDIS_STATUS_SUCCESS) result = STATUS_UNSUCCESSFUL;
  }
  return result;
}

NDIS_STATUS prvWriteRadioList(CalibSlot* s, FlowContext* flow, std::initializer_list<UCHAR> regs, UCHAR value) {
  for (UCHAR r : regs)
    if (mcalibWriteRadioReg(s, r, value, FALSE, flow) != NDIS_STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
  return NDIS_STATUS_SUCCESS;
}

}  // namespace

namespace tlzcal {

void prvTlzDcDefaultTable(TlzDcTable* table) {
  RtlZeroMemory(table, sizeof(*table));
  for (ULONG row = 0; row < kDcRows; row++)
    for (ULONG chain = 0; chain < kDcChains; chain++) table->entry[row][chain].inUse = kRowChains[row][chain];
}

NDIS_STATUS mcalibTlzDcSetDefaultTables(CalibSlot* slot) {
  if (!slot) return kCalibRunFailed;
  TlzDcTable table;
  prvTlzDcDefaultTable(&table);
  NDIS_STATUS result = NDIS_STATUS_SUCCESS;
  for (ULONG c = 0; c < kDcChannels; c++)
    if (prvSetTable(slot, c, &table) != NDIS_STATUS_SUCCESS) {
      BREADCRUMB();
      result = kCalibRunFailed;
    }
  return result;
}

NTSTATUS performABCcalculation(CalibSlot* slot) {
  if (!slot) return WDRV_STATUS_BAD_ARGUMENT;
  LONG* r = prvDc(slot)->dcResults;
  for (ULONG c = 0; c < 2; c++) {
    const LONG64 e0 = r[c] / kDcScale, e1 = r[2 + c] / kDcScale, e2 = r[4 + c] / kDcScale, e3 = r[6 + c] / kDcScale;
    const LONG64 d = e1 - e2 - e0 + e3;
    // Treats the output at each gain as a straight line in the DAC code and finds where the two
    // lines cross. With e0 to e3 = -10, 10, 40, -50, d is -70 and the code is -40 * 245 / -70 + 5
    // = 145. Parallel lines (d = 0) have no single crossing and get 128.
    r[8 + c] = d ? static_cast<LONG>((e3 - e0) * (kDacHigh - kDacLow) / d + kDacLow) : 128;
    // The output at that crossing: the same numbers give -50 - 3600 / -70 = -50 + 51 = 1. The
    // products can exceed 32 bits, hence the 64-bit operands.
    r[10 + c] = d ? static_cast<LONG>(e3 - (e3 - e2) * (e3 - e0) / d) : 0;
  }
  return STATUS_SUCCESS;
}

void prvTlzDcPayload(const TlzDcTable* tables, UCHAR* payload, ULONG length) {
  if (!tables || !payload || length < kDcResultBytes) return;
  for (ULONG c = 0; c < kDcChannels; c++)
    for (ULONG k = 0; k < 12; k++) {
      const TlzDcEntry& e = tables[c].entry[kPayloadRecords[k][0]][kPayloadRecords[k][1]];
      // A channel block is 12 records of 8 bytes, so channel 2, record 3 starts 2 * 96 + 3 * 8 =
      // 216 bytes past the header. Residuals go low byte first: -2 becomes 0xFE, 0xFF.
      UCHAR* p = payload + kResultHeader + 96 * c + 8 * k;
      p[0] = static_cast<UCHAR>(e.residualI);
      p[1] = static_cast<UCHAR>(static_cast<USHORT>(e.residualI) >> 8);
      p[2] = static_cast<UCHAR>(e.residualQ);
      p[3] = static_cast<UCHAR>(static_cast<USHORT>(e.residualQ) >> 8);
      p[4] = e.dacI2;
      p[5] = e.dacI;
      p[6] = e.dacQ2;
      p[7] = e.dacQ;
    }
}

NDIS_STATUS mcalibTlzDcSendDcCalibHc(CalibSlot* slot, FlowContext* flow) {
  if (!slot || !flow) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  TlzDcTable tables[kDcChannels];
  for (ULONG c = 0; c < kDcChannels; c++)
    if (prvGetTable(slot, c, &tables[c]) != NDIS_STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
  UCHAR payload[kDcResultBytes] = {kResultTypeDc, 0, 0, 0};
  prvTlzDcPayload(tables, payload, sizeof(payload));
  return prvTlzSendResult(slot, flow, payload, sizeof(payload));
}

}  // namespace tlzcal

NDIS_STATUS mcalibTlzDcSetOrdinals(CalibSlot* slot) {
  if (!slot) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  const NDIS_STATUS result = mcalibTlzDcSetDefaultTables(slot);
  TlzDcPrivate* p = prvDc(slot);
  // Counters and results are cleared even when a table could not be stored; the slot's step
  // counter is left alone.
  p->dcChannelIndex = p->dcRow = p->dcChain = p->dcMeasureStep = 0;
  RtlZeroMemory(p->dcResults, sizeof(p->dcResults));
  return result;
}

ULONG mcalibTlzDcCalibrate(CalibSlot* slot, FlowContext* flow) {
  if (!slot || !flow || !slot->service) {
    BREADCRUMB();
    return kCalibRunFailed;
  }
  CalibSlot* s = slot;
  TlzDcPrivate* p = prvDc(s);
  // A waiting step does not raise the counter itself; it is one higher on the next entry. Steps
  // that send nothing must therefore set it and loop.
  auto waited = [](NDIS_STATUS status) { return status == NDIS_STATUS_SUCCESS ? kCalibRunWaiting : kCalibRunFailed; };
  if (p->dcMeasureStep != 0) {
    // The measurement's two answers must not move the calibration past its step.
    s->step--;
    // Steps 6-9 map to measurements 0-3. In step 6 the counter arrives as 7 on three entries and
    // is set back to 6 each time; once the result is stored it moves to 7 and that step runs in
    // the same call.
    const ULONG r = prvMeasure(s, flow, s->step - 6);
    if (r != kCalibRunDone) return r;
    s->step++;
  }
  for (;;) {
    switch (s->step) {
      case 0:
        return waited(mcalibSendReadMultipleRadioRegHc(s, kDcSavedRadio, kDcSavedRadioCount, flow));
      case 1:
        if (mcalibReadRadioHcRes(s, p->dcSavedRadio, kDcSavedRadioCount) != NDIS_STATUS_SUCCESS) return kCalibRunFailed;
        return waited(mcalibSendReadMultipleMibHc(s, kDcSavedWords, kDcSavedWordCount, kSpace0, flow));
      case 2:
        if (mcalibReadMibHcRes(s, p->dcSavedWords, kDcSavedWordCount) != NDIS_STATUS_SUCCESS) return kCalibRunFailed;
        return waited(mcalibSendReadMibHc(s, 2, kSpace2, flow));
      case 3:
        if (mcalibReadMibHcRes(s, &p->dcSavedSpace2, 1) != NDIS_STATUS_SUCCESS) return kCalibRunFailed;
        s->step = 4;
        continue;
      case 4: {
        if (p->dcChannelIndex >= kDcChannels) return kCalibRunFailed;
        const DcChannel& c = kDcChannelList[p->dcChannelIndex];
        return waited(mcalibSendTuneCmd(s, c.band, c.channel, FALSE, flow));
      }
      case 5: {
        static constexpr USHORT kWords[] = {0xD202, 0xD23D, 0xD24E, 0xD24F};
        static constexpr USHORT kValues[] = {255, 0, 0, 0};
        NDIS_STATUS status = mcalibWriteRadioReg(s, 0x06, 64, FALSE, flow);
        if (status == NDIS_STATUS_SUCCESS) status = prvWriteRadioList(s, flow, {0x43, 0x4C, 0x55}, 192);
        if (status == NDIS_STATUS_SUCCESS) status = mcalibWriteMibMultipleHc(s, kValues, kWords, 4, kSpace0, FALSE, flow);
        if (status == NDIS_STATUS_SUCCESS) status = mcalibWriteRadioReg(s, 0x07, 15, FALSE, flow);
        if (status == NDIS_STATUS_SUCCESS) status = mcalibWriteMibHc(s, 2, 7, kSpace2, TRUE, flow);
        return waited(status);
      }
      case 6: {
        if (p->dcChain >= kDcChains) return kCalibRunFailed;
        NDIS_STATUS status = prvSelectChain(s, flow);
        if (status == NDIS_STATUS_SUCCESS) status = mcalibWriteRadioReg(s, kGainRegister[p->dcChain], 3, FALSE, flow);
        // Arms the measurement, so that the answer to these writes leads into prvMeasure and not
        // straight to step 7.
        p->dcMeasureStep = 1;
        if (status == NDIS_STATUS_SUCCESS) status = prvSetDacPair(s, flow, kDacLow);
        return waited(status);
      }
      case 7:
        p->dcMeasureStep = 1;
        return waited(prvSetDacPair(s, flow, kDacHigh));
      case 8:
        p->dcMeasureStep = 1;
        // The DAC pair still holds 250 from step 7, so only the gain changes here; step 9 then
        // lowers the DAC at this gain. The solver relies on this order to tell e2 from e3.
        return waited(mcalibWriteRadioReg(s, kGainRegister[p->dcChain], 13, TRUE, flow));
      case 9:
        p->dcMeasureStep = 1;
        return waited(prvSetDacPair(s, flow, kDacLow));
      case 10:
        performABCcalculation(s);
        s->step = 11;
        continue;
      case 11: {
        if (prvStore(s) != NDIS_STATUS_SUCCESS) return kCalibRunFailed;
        const ULONG old = p->dcChain++;
        s->step = old < 2 ? 6 : 12;
        continue;
      }
      case 12:
        // The chain index must be back at 0 before the next channel, as step 6 rejects 3. After
        // the fifth channel both indexes stay at their limits until the final step clears them.
        if (++p->dcChannelIndex == kDcChannels) {
          s->step = 13;
        } else {
          p->dcChain = p->dcRow = p->dcMeasureStep = 0;
          s->step = 4;
        }
        continue;
      case 13: {
        NDIS_STATUS status = prvReplicateRowZero(s);
        if (status == NDIS_STATUS_SUCCESS)
          status = mcalibWriteMibMultipleHc(s, p->dcSavedWords, kDcSavedWords, kDcSavedWordCount, kSpace0, FALSE, flow);
        if (status == NDIS_STATUS_SUCCESS) status = mcalibWriteMibHc(s, 2, p->dcSavedSpace2, kSpace2, FALSE, flow);
        if (status == NDIS_STATUS_SUCCESS)
          status = mcalibWriteMultipleRadioReg(s, p->dcSavedRadio, kDcSavedRadio, kDcSavedRadioCount, FALSE, flow);
        // Registers 0x06, 0x43, 0x4C and 0x55 are not in the saved list, so they get fixed values
        // here.
        if (status == NDIS_STATUS_SUCCESS) status = mcalibWriteRadioReg(s, 0x06, 0, FALSE, flow);
        if (status == NDIS_STATUS_SUCCESS) status = prvWriteRadioList(s, flow, {0x43, 0x4C, 0x55}, 192);
        if (status == NDIS_STATUS_SUCCESS) status = mcalibSendTuneCmd(s, 1, 40, FALSE, flow);
        return waited(status);
      }
      case 14:
        // A finished run leaves the counter at 14, so a pass starting from there tunes and sends
        // the stored tables without measuring again.
        return waited(mcalibSendTuneCmd(s, 1, 40, FALSE, flow));
      case 15:
        if (DbgFlags & kDbgFlagsNoDcResult) {
          // Nothing would answer a wait: finish at once, with no result sent.
          if (mcalibWriteRadioReg(s, 0x07, 0, FALSE, flow) != NDIS_STATUS_SUCCESS) return kCalibRunFailed;
          s->step = 16;
          continue;
        }
        if (mcalibTlzDcSendDcCalibHc(s, flow) != NDIS_STATUS_SUCCESS) return kCalibRunFailed;
        // The wait is for the answer to the result command above; this write passes FALSE and its
        // status does not affect the outcome.
        mcalibWriteRadioReg(s, 0x07, 0, FALSE, flow);
        return kCalibRunWaiting;
      default:
        // Reached at step 16. A full run leaves channel index 5 and chain 3, which the range
        // checks of steps 4 and 6 would refuse in the next measuring run.
        p->dcChannelIndex = p->dcRow = p->dcChain = p->dcMeasureStep = 0;
        RtlZeroMemory(p->dcResults, sizeof(p->dcResults));
        s->step = 14;
        return kCalibRunDone;
    }
  }
}
