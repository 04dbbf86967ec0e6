// Recording doubles of the neighbours the transmit service asks for per-MSDU and
// per-MPDU values (test tree only; they go when those services are built):
// - MAC type 0's rate selection of link quality (service 9): on MMAC_EV_TX_RATE_SELECTION,
//   with the descriptor as data, fills its rate inputs;
// - calibration (service 11): on MMAC_EV_TX_MPDU_PARAMS, with the fragment list as data,
//   counts the fragments it is given (the transmit power it would write has no field in
//   the parameters yet).
#pragma once

#include "win_driver/lower_mac/data_path/mtx.h"

namespace mtxtest {

struct LinkQualityDouble {
  ULONG rateWord = 0;
  UCHAR responseCode = 0;
  ULONG protectionRateWord = 0;
  int selections = 0;
};
struct CalibrationDouble {
  int calls = 0;
  ULONG fragments = 0;
};
CalibrationDouble& Calibration();
LinkQualityDouble& LinkQuality();

constexpr ULONG kLinkQualityServiceId = 9;
constexpr ULONG kCalibrationServiceId = 11;

// Subscribes the rate-selection and calibration doubles in the built lower MAC. 0, or the failing subscription.
NDIS_STATUS InstallDoubles(FlowProcessor* fp);
// Subscribes the calibration double alone. 0, or the failing subscription.
NDIS_STATUS InstallCalibrationDouble(FlowProcessor* fp);

}  // namespace mtxtest
