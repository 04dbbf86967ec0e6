// The Tolvar host-side calibrations in their slots, and the magnitude they share.
#include "win_driver/lower_mac/calibration_scripts/mcalib_tlzcal_internal.h"

namespace {

// Binds each Tolvar calibration slot to its calibrate operation, defaults and resume steps in one
// static table that the lookup scans. It also holds two helpers for those operations: an integer
// magnitude, and a raw command send that passes straight to the Brisel sender.
struct TlzHostSideRow {
  ULONG slot;
  CalibHostSide calibration;
};

// A slot not listed has no Tolvar operation and is skipped by the pass.
const TlzHostSideRow kTlzHostSideRows[] = {
    {CALIB_SLOT_FILTER, {mcalibTlzFilterCalibrate, mcalibTlzFilterSetOrdinals, {20, 0, 20, 20}}},
    {CALIB_SLOT_DC, {mcalibTlzDcCalibrate, mcalibTlzDcSetOrdinals, {13, 13, 13, 13}}},
    {CALIB_SLOT_TX_IQ, {mcalibTLZTxIqCalibrate, nullptr, {38, 0, 38, 38}}},
    {CALIB_SLOT_RX_IQ, {mcalibTLZRxIqCalibrate, nullptr, {0, 0, 0, 0}}},
    {CALIB_SLOT_CROSSTALK, {mcalibXTalkElimination, nullptr, {0, 0, 0, 0}}},
    {CALIB_SLOT_TX_ATTEN, {mcalibTlzTxAttenCalibrate, nullptr, {14, 0, 14, 14}}},
    {CALIB_SLOT_VOLTAGE, {mcalibTlzVoltageCalibrate, nullptr, {9, 9, 9, 9}}},
};

}  // namespace

const CalibHostSide* mcalibTlzHostSideFor(ULONG slot) {
  for (const TlzHostSideRow& row : kTlzHostSideRows)
    if (row.slot == slot) return &row.calibration;
  return nullptr;
}

namespace tlzcal {

ULONG tlzMagnitude(LONG x, LONG y) {
  const ULONG64 d = static_cast<ULONG64>(static_cast<LONG64>(x) * x) + static_cast<ULONG64>(static_cast<LONG64>(y) * y);
  // Bitwise search for the floor of the root. d is at most 2^63, so 32 bits of g are enough and
  // trial * trial fits in 64.
  ULONG64 g = 0;
  for (int bit = 31; bit >= 0; bit--) {
    const ULONG64 trial = g | (1ull << bit);
    if (trial * trial <= d) g = trial;
  }
  // The correction adds 1 only when d is just below the next square: (2, 2) gives d = 8, g = 2 and
  // 4 / 4 = 1, so 3, while (1, 1) stays 1.
  const ULONG64 square = g * g;
  if (d != square && g != 0) return static_cast<ULONG>(g + (d - square) / (2 * g));
  return static_cast<ULONG>(g);
}

NDIS_STATUS prvTlzSendRaw(CalibSlot* slot, FlowContext* flow, USHORT commandId, const UCHAR* payload, ULONG length) {
  return brlcal::prvBrlSendCommand(slot, flow, commandId, payload, length);
}

}  // namespace tlzcal
