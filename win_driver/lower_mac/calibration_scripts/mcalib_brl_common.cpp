// The Brisel host-side calibrations in their slots, and the result command they share.
#include "win_driver/lower_mac/calibration_scripts/mcalib_brl_internal.h"

namespace {

// Ties a calibration to its framework and slot; the pair is the search key.
struct HostSideRow {
  ULONG framework;
  ULONG slot;
  CalibHostSide calibration;
};

const HostSideRow kHostSideRows[] = {
    {CALIB_FW_BRISEL, CALIB_SLOT_FILTER, {mcalibFilterCalibrate, mcalibFilterSetOrdinals, {24, 24, 24, 24}}},
    {CALIB_FW_BRISEL, CALIB_SLOT_DC, {mcalibDcCalibrate, mcalibDcSetOrdinals, {41, 0, 41, 41}}},
    {CALIB_FW_BRISEL, CALIB_SLOT_TX_IQ, {mcalibTxIqCalibrate, mcalibTxIqSetOrdinals, {25, 0, 25, 25}}},
    {CALIB_FW_BRISEL, CALIB_SLOT_RX_IQ, {mcalibRxIqCalibrate, nullptr, {0, 0, 0, 0}}},
};

}  // namespace

// Tolvar has its own lookup and is asked first. Other frameworks are searched row by row, and a
// pair without a row gives null. A found row may still hold a null ordinal function, as RX IQ
// does, so callers must check both.
const CalibHostSide* mcalibHostSideFor(ULONG framework, ULONG slot) {
  if (framework == CALIB_FW_TOLVAR) return mcalibTlzHostSideFor(slot);
  for (const HostSideRow& row : kHostSideRows)
    if (row.framework == framework && row.slot == slot) return &row.calibration;
  return nullptr;
}

namespace brlcal {

// A result shorter than its header is refused here, before the general send.
NDIS_STATUS prvBrlSendResult(CalibSlot* slot, FlowContext* flow, const UCHAR* payload, ULONG length) {
  if (length < kResultHeader) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  return prvBrlSendCommand(slot, flow, HOST_CMD_CALIBRATION, payload, length);
}

NDIS_STATUS prvBrlSendCommand(CalibSlot* slot, FlowContext* flow, USHORT commandId, const UCHAR* payload, ULONG length) {
  if (!slot || !flow || !payload || length == 0) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  // The payload is copied into the flow's arena because the caller's buffer may be gone before the
  // command is sent: mcalibDcSendDcCalibHc passes a local array.
  auto* copy = static_cast<UCHAR*>(fmaAllocate(flow->arena, length));
  if (!copy) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  RtlCopyMemory(copy, payload, length);
  HostCommand command = {};
  command.commandId = commandId;
  command.length = static_cast<USHORT>(length);
  command.payload = copy;
  command.flowContext = flow;
  return mmacCalibSendCommand(slot, &command, slot, slot->completion);
}

}  // namespace brlcal
