// The scripts of each framework type's slots.
#include "win_driver/lower_mac/calibration_scripts/mcalib_ozt_internal.h"

namespace {

// Finds the script for a framework type and slot by a linear search of a constant table. Each row
// holds the calibration function, the function that sends its results, and the offset and byte
// length of those results in the slot's private area. Rows that name one function twice carry 0, 0
// instead of a result area.
struct ScriptRow {
  ULONG framework;
  ULONG slot;
  CalibScriptSteps steps;
};

const ScriptRow kScriptRows[] = {
    {CALIB_FW_CALVEX, CALIB_SLOT_FILTER,
     {calibCvxFilterCalib, calibCvxFilterSendResults, offsetof(cvxcal::CvxFilterPrivate, resultCode), 4}},
    {CALIB_FW_CALVEX, CALIB_SLOT_LO_LEAKAGE,
     {calibCvxLoCalib, calibCvxLoSendResults, offsetof(cvxcal::CvxLoPrivate, results), cvxcal::kLoResultBytes}},
    {CALIB_FW_CALVEX, CALIB_SLOT_TX_IQ,
     {calibCvxTxIqCalib, calibCvxTxIqSendResults, offsetof(cvxcal::CvxTxIqPrivate, txIqResults), 84}},
    {CALIB_FW_CALVEX, CALIB_SLOT_RX_IQ, {calibCvxRxIqCalib, calibCvxRxIqCalib, 0, 0}},
    {CALIB_FW_OSTREL, CALIB_SLOT_FILTER, {calibOztFilterCalib, calibOztFilterCalib, 0, 0}},
    {CALIB_FW_OSTREL, CALIB_SLOT_DC,
     {calibOztDcCalib, calibOztDcSendResults, offsetof(cvxcal::OztDcPrivate, passes), 560}},
    {CALIB_FW_OSTREL, CALIB_SLOT_LO_LEAKAGE,
     {calibOztLoCalib, calibOztLoSendResults, offsetof(cvxcal::OztLoPrivate, results), cvxcal::kOztLoResultBytes}},
    {CALIB_FW_OSTREL, CALIB_SLOT_TX_IQ,
     {calibOztTxIqCalib, calibOztTxIqSendResults, offsetof(cvxcal::OztTxIqPrivate, txIqResults), 20}},
    {CALIB_FW_OSTREL, CALIB_SLOT_RX_IQ, {calibOztRxIqCalib, calibOztRxIqCalib, 0, 0}},
};

}  // namespace

// Returns a pointer into the static table, so the caller must not free it, or null when no row
// matches the pair.
const CalibScriptSteps* mcalibScriptFor(ULONG framework, ULONG slot) {
  for (const ScriptRow& row : kScriptRows)
    if (row.framework == framework && row.slot == slot) return &row.steps;
  return nullptr;
}
