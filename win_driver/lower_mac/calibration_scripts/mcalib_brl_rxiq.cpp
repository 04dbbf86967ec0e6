// Brisel RX IQ calibration (slot 5): five receive IQ words stored in the EEPROM at
// manufacture, split into bytes, kept in ordinals 1179-1189 and sent as calibration type
// 4. Nothing is measured; a marker word of 0 means there are none.
#include "win_driver/lower_mac/calibration_scripts/mcalib_brl_internal.h"

using namespace brlcal;

NDIS_STATUS mcalibRxIqSetEepValuesInMib(CalibSlot* slot) {
  if (!slot || !slot->service) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  NDIS_STATUS status = NDIS_STATUS_SUCCESS;
  USHORT word = 0;
  for (ULONG g = 0; g < kRxIqGroups; g++) {
    // A failed read repeats the previous group's word (0 for group 0).
    USHORT read = 0;
    status = alonExQueryEeprom(slot->service->alon, kRxIqGroupAddress + kRxIqGroupSpacing * g, sizeof(read), &read);
    if (status == NDIS_STATUS_SUCCESS) word = read;
    const LONG low = static_cast<int8_t>(word & 0xFF);
    const LONG high = static_cast<int8_t>(static_cast<SHORT>(word) >> 8);
    prvBrlSet(slot, MIB_BRXIQ_EEP_LOW + g, static_cast<ULONG>(low));
    prvBrlSet(slot, MIB_BRXIQ_EEP_HIGH + g, static_cast<ULONG>(high + 128));
  }
  return status;
}

NDIS_STATUS mcalibRxIqSetUcodeRes(CalibSlot* slot, UCHAR* payload, ULONG length) {
  if (!slot || !payload || length < kRxIqResultBytes) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  auto put = [&](ULONG offset, ULONG value) {
    payload[offset] = static_cast<UCHAR>(value);
    payload[offset + 1] = static_cast<UCHAR>(value >> 8);
  };
  // Each pair twice: the first half of an entry of the table at 4, the second half of the
  // table at 44.
  for (ULONG g = 0; g < kRxIqGroups; g++) {
    const ULONG high = prvBrlGet(slot, MIB_BRXIQ_EEP_HIGH + g), low = prvBrlGet(slot, MIB_BRXIQ_EEP_LOW + g);
    put(4 + 8 * g, high);
    put(6 + 8 * g, low);
    put(48 + 8 * g, high);
    put(50 + 8 * g, low);
  }
  return NDIS_STATUS_SUCCESS;
}

ULONG mcalibRxIqCalibrate(CalibSlot* slot, FlowContext* flow) {
  if (!slot || !flow || !slot->service) {
    BREADCRUMB();
    return kCalibRunFailed;
  }
  if (slot->step != 0) {
    slot->step = 0;
    return kCalibRunDone;
  }
  USHORT marker = 0;
  if (alonExQueryEeprom(slot->service->alon, kRxIqMarkerAddress, sizeof(marker), &marker) != NDIS_STATUS_SUCCESS)
    marker = 0;
  if (marker == 0) return kCalibRunDone;
  mcalibRxIqSetEepValuesInMib(slot);
  UCHAR payload[kRxIqResultBytes] = {4, 0, 0, 0};
  mcalibRxIqSetUcodeRes(slot, payload, sizeof(payload));
  return prvBrlSendResult(slot, flow, payload, sizeof(payload)) == NDIS_STATUS_SUCCESS ? kCalibRunWaiting
                                                                                          : kCalibRunFailed;
}
