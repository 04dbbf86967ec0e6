// A recording double of the neighbour the transmit service asks for per-MPDU values (test
// tree only; it goes when that service is built): calibration (service 11), on
// MMAC_EV_TX_MPDU_PARAMS with the fragment list as data, counts the fragments it is given
// (the transmit power it would write has no field in the parameters yet).
#pragma once

#include "win_driver/lower_mac/data_path/mtx.h"

namespace mtxtest {

struct CalibrationDouble {
  int calls = 0;
  ULONG fragments = 0;
};
CalibrationDouble& Calibration();

constexpr ULONG kCalibrationServiceId = 11;

// Subscribes the calibration double in the built lower MAC. 0, or the failing subscription.
NDIS_STATUS InstallCalibrationDouble(FlowProcessor* fp);

}  // namespace mtxtest
