// Tolvar RX IQ calibration (slot 5): the receive IQ corrections stored in the EEPROM,
// expanded to the firmware's per-mode table and sent as calibration type 4; and the
// voltage calibration (slot 6): one loopback measurement on 5 GHz channel 40, scaled into
// MIB_VOLTAGE_CALIB_RESULT for the transmit-power calibration.
#include "win_driver/lower_mac/calibration_scripts/mcalib_tlzcal_internal.h"

using namespace tlzcal;

namespace {

// Runs two independent slot operations. The first does its work in one call: it picks the EEPROM
// layout by version, expands four stored records to five groups of twelve modes through one of two
// mapping routines, serialises the table and sends it; the call after the answer only reports
// done. The second goes step by step, saving radio and engine state, measuring once, storing the
// scaled result and restoring, with the saved values in the slot's private area because each
// answered command brings a new call.
SHORT prvI16(const UCHAR* p) { return static_cast<SHORT>(p[0] | p[1] << 8); }

// Groups 0 and 1 both take the first record.
constexpr ULONG kGroupSource[kRxIqGroups] = {0, 0, 1, 2, 3};

}  // namespace

namespace tlzcal {

// Fills one group and leaves the others alone. The record is twelve pairs of signed bytes, one
// pair per mode, and the length must cover the whole record: record 3 needs 96 bytes.
NTSTATUS prvmMap12ModesTo3Modes(RxIqModeTable* table, const UCHAR* records, ULONG length, ULONG record, ULONG group) {
  if (!table || !records || group >= kRxIqGroups || record >= kRxIqRecords ||
      length < (record + 1) * kRxIqRecordBytes) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  const UCHAR* r = records + record * kRxIqRecordBytes;
  for (ULONG k = 0; k < kRxIqModes; k++) {
    // The first value is stored as an offset from 255, so byte 0xFB (-5) becomes 250; the second
    // is taken as it is.
    table->mode[group][k].first = static_cast<SHORT>(static_cast<int8_t>(r[2 * k]) + 255);
    table->mode[group][k].second = static_cast<int8_t>(r[2 * k + 1]);
  }
  return STATUS_SUCCESS;
}

// Spreads three stored pairs over twelve modes. The values are full 16-bit numbers here, so no 255
// is added as in the newer layout.
NTSTATUS prvmMap12ModesTo3ModesOLDEEPROM(RxIqModeTable* table, const UCHAR* entries, ULONG length, ULONG entry,
                                         ULONG group) {
  if (!table || !entries || group >= kRxIqGroups || entry >= kRxIqRecords || length < (entry + 1) * kRxIqEntryBytes) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  // The entry's x, y, z (0, 1, 2) in the order the twelve modes take them.
  static constexpr UCHAR kOrder[kRxIqModes] = {0, 1, 2, 0, 1, 1, 2, 0, 2, 0, 1, 2};
  const UCHAR* e = entries + entry * kRxIqEntryBytes;
  for (ULONG k = 0; k < kRxIqModes; k++) {
    // A pair takes 4 bytes: mode 6 has order 2 and reads bytes 8 to 11 of the entry.
    const UCHAR* v = e + 4 * kOrder[k];
    table->mode[group][k] = {prvI16(v), prvI16(v + 2)};
  }
  return STATUS_SUCCESS;
}

// Leaves the 4 header bytes to the caller and writes nothing at all into a payload shorter than
// 244 bytes. Group 1, mode 2 lands at 4 + (12 + 2) × 4 = 60.
void prvTlzRxIqPayload(const RxIqModeTable* table, UCHAR* payload, ULONG length) {
  if (!table || !payload || length < kRxIqResultBytes) return;
  UCHAR* p = payload + kResultHeader;
  for (ULONG g = 0; g < kRxIqGroups; g++)
    for (ULONG k = 0; k < kRxIqModes; k++, p += 4) {
      const USHORT a = static_cast<USHORT>(table->mode[g][k].first), b = static_cast<USHORT>(table->mode[g][k].second);
      p[0] = static_cast<UCHAR>(a);
      p[1] = static_cast<UCHAR>(a >> 8);
      p[2] = static_cast<UCHAR>(b);
      p[3] = static_cast<UCHAR>(b >> 8);
    }
}

// Only Y is wanted, so the first word is passed as 0; it affects X alone. Words 0 and 0xFF00 give
// Y = -65536, and the division truncates that to -4.
LONG prvTlzVoltage(ULONG word9005, ULONG word9006) {
  LONG x = 0, y = 0;
  prvTlzLayoutB(0, word9005, word9006, &x, &y);
  return y / kVoltScale;
}

}  // namespace tlzcal

ULONG mcalibTLZRxIqCalibrate(CalibSlot* slot, FlowContext* flow) {
  if (!slot || !flow || !slot->service) {
    BREADCRUMB();
    return kCalibRunFailed;
  }
  // The answer to the result command brings the slot here; clearing the step lets the next run
  // read the EEPROM again.
  if (slot->step == 1) {
    slot->step = 0;
    return kCalibRunDone;
  }
  if (slot->step != 0) return kCalibRunFailed;
  Alon* alon = slot->service->alon;
  USHORT version = 0;
  if (alonExQueryEeprom(alon, kEepRxIqVersion, sizeof(version), &version) != NDIS_STATUS_SUCCESS) return kCalibRunFailed;
  // Version 0 ends the run with nothing sent, and the step is still 0.
  if (version == 0) return kCalibRunDone;
  RxIqModeTable table = {};
  if (version >= 5) {
    UCHAR records[kRxIqRecords * kRxIqRecordBytes];
    if (alonExQueryEeprom(alon, kEepRxIqRecords, sizeof(records), records) != NDIS_STATUS_SUCCESS) return kCalibRunFailed;
    // The mapping's status can be ignored because the buffer holds all four records and
    // kGroupSource stays within 0 to 3.
    for (ULONG g = 0; g < kRxIqGroups; g++) prvmMap12ModesTo3Modes(&table, records, sizeof(records), kGroupSource[g], g);
  } else {
    UCHAR entries[kRxIqRecords * kRxIqEntryBytes];
    if (alonExQueryEeprom(alon, kEepRxIqEntries, sizeof(entries), entries) != NDIS_STATUS_SUCCESS) return kCalibRunFailed;
    for (ULONG g = 0; g < kRxIqGroups; g++)
      prvmMap12ModesTo3ModesOLDEEPROM(&table, entries, sizeof(entries), kGroupSource[g], g);
  }
  UCHAR payload[kRxIqResultBytes] = {kResultTypeRxIq, 0, 0, 0};
  prvTlzRxIqPayload(&table, payload, sizeof(payload));
  return prvTlzSendResult(slot, flow, payload, sizeof(payload)) == NDIS_STATUS_SUCCESS ? kCalibRunWaiting
                                                                                          : kCalibRunFailed;
}

ULONG mcalibTlzVoltageCalibrate(CalibSlot* slot, FlowContext* flow) {
  if (!slot || !flow || !slot->service) {
    BREADCRUMB();
    return kCalibRunFailed;
  }
  TlzVoltagePrivate* v = prvTlzPrivate<TlzVoltagePrivate>(slot);
  NDIS_STATUS status = NDIS_STATUS_SUCCESS;
  switch (slot->step) {
    case 0:
      status = mcalibSendReadMultipleRadioRegHc(slot, kVoltRadio, kVoltRadioCount, flow);
      break;
    case 1: {
      UCHAR regs[kVoltRadioCount] = {};
      status = mcalibReadRadioHcRes(slot, regs, kVoltRadioCount);
      if (status == NDIS_STATUS_SUCCESS) {
        // Only a good answer reaches the saved copy, which step 8 writes back. The copy keeps the
        // order of kVoltRadio, so the read, the setup and the restore must all use that same list.
        RtlCopyMemory(v->voltSavedRadio, regs, sizeof(regs));
        status = mcalibSendReadMultipleMibHc(slot, kVoltWords, kVoltWordCount, kSpace0, flow);
      }
      break;
    }
    case 2: {
      USHORT words[kVoltWordCount] = {};
      status = mcalibReadMibHcRes(slot, words, kVoltWordCount);
      if (status == NDIS_STATUS_SUCCESS) {
        RtlCopyMemory(v->voltSavedWords, words, sizeof(words));
        status = mcalibSendReadMibHc(slot, 2, kSpace2, flow);
      }
      break;
    }
    case 3: {
      USHORT word = 0;
      status = mcalibReadMibHcRes(slot, &word, 1);
      if (status == NDIS_STATUS_SUCCESS) {
        v->voltSavedSpace2 = word;
        status = mcalibSendTuneCmd(slot, 1, 40, FALSE, flow);
      }
      break;
    }
    case 4:
      status = mcalibWriteRadioReg(slot, 0xDB, 7, FALSE, flow);
      if (status == NDIS_STATUS_SUCCESS)
        status = mcalibWriteMibMultipleHc(slot, kVoltWordsSet, kVoltWords, kVoltWordCount, kSpace0, FALSE, flow);
      if (status == NDIS_STATUS_SUCCESS) status = mcalibWriteMibHc(slot, 2, 4, kSpace2, FALSE, flow);
      if (status == NDIS_STATUS_SUCCESS)
        status = mcalibWriteMultipleRadioReg(slot, kVoltRadioSet, kVoltRadio, kVoltRadioCount, TRUE, flow);
      break;
    case 5:
      status = mcalibWriteMibHc(slot, kFwStart, 1, kSpace0, TRUE, flow);
      break;
    case 6:
      // Starts at the second word of layout B, 0x9005, since Y does not need 0x9004.
      status = mcalibSendReadMultipleMibHc(slot, kFwLayoutB + 1, 2, kSpace4, flow);
      break;
    case 7: {
      USHORT words[2] = {};
      status = mcalibReadMibHcRes(slot, words, 2);
      if (status != NDIS_STATUS_SUCCESS) break;
      // A negative voltage is stored as its two's-complement bits, -4 as 0xFFFFFFFC, so a reader
      // has to cast it back to signed.
      status = mibOrdTblSet(prvTlzTable(slot), MIB_VOLTAGE_CALIB_RESULT,
                            static_cast<ULONG>(prvTlzVoltage(words[0], words[1])));
      if (status != NDIS_STATUS_SUCCESS) break;
      // The restore is sent in this same call, so the step must already be 8 for its answer to
      // lead to step 9. Left at 7, the answer would lead to step 8 and the restore would be sent
      // twice.
      slot->step = 8;
      [[fallthrough]];
    }
    case 8:
      status = mcalibWriteMibMultipleHc(slot, v->voltSavedWords, kVoltWords, kVoltWordCount, kSpace0, FALSE, flow);
      if (status == NDIS_STATUS_SUCCESS) status = mcalibWriteMibHc(slot, 2, v->voltSavedSpace2, kSpace2, FALSE, flow);
      if (status == NDIS_STATUS_SUCCESS)
        status = mcalibWriteMultipleRadioReg(slot, v->voltSavedRadio, kVoltRadio, kVoltRadioCount, TRUE, flow);
      break;
    case 9:
      return kCalibRunDone;
    default:
      BREADCRUMB();
      return kCalibRunFailed;
  }
  if (status != NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    return kCalibRunFailed;
  }
  return kCalibRunWaiting;
}
