/*
 * Tallies calls and non-null fragments in one process-wide record, which installing the handler
 * resets so that counts don't carry over from an earlier test.
 */
#include "win_driver/lower_mac/data_path/tests/mtx_doubles.h"

#include "win_driver/lower_mac/core/mmac.h"

namespace mtxtest {
namespace {

NDIS_STATUS OnMpduParams(MacService*, FlowContext*, MacEvent* event) {
  if (event->length < sizeof(FragmentList)) return STATUS_UNSUCCESSFUL;
  const auto* list = static_cast<const FragmentList*>(event->data);
  Calibration().calls++;
  // The second bound keeps the index below kMaxFragments even when count is larger.
  for (ULONG i = 0; i < list->count && i < kMaxFragments; i++)
    if (list->fragments[i]) Calibration().fragments++;
  return NDIS_STATUS_SUCCESS;
}

}  // namespace

CalibrationDouble& Calibration() {
  static CalibrationDouble d;
  return d;
}

NDIS_STATUS InstallCalibrationDouble(FlowProcessor* fp) {
  Calibration() = {};
  return emRegisterHandlerForEvent(fp->eventManager, MMAC_EV_TX_MPDU_PARAMS, kCalibrationServiceId, OnMpduParams);
}

}  // namespace mtxtest
