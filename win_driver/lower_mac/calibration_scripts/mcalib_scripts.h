// The radio calibration scripts of the Calvex generation (and the receive IQ script of the
// Calvex MAC with the Ostrel radio), as step functions of the calibration engine. The
// calibration service installs them into its slots through mcalibScriptFor.
#pragma once

#include "win_driver/lower_mac/calibration/mcalib_internal.h"

// The steps a framework type runs in one slot and where that slot's private area keeps the
// result block that the calibration-data query returns (length 0: no block).
struct CalibScriptSteps {
  CalibStepFn calibrate;
  CalibStepFn results;
  ULONG resultOffset;
  ULONG resultLength;
};

// mcalibScriptFor - the script of (framework type, slot number)
// Any IRQL; takes no lock. Returns a static record, or null when the slot has no script
// for that framework type.
const CalibScriptSteps* mcalibScriptFor(ULONG framework, ULONG slot);

// Calibrate and results steps (CalibStepFn: 1 finished, 3 an engine command is ready).
// Each runs inside the calibration service's engine at the level the engine gives it,
// with the slot record of its own slot; they take no lock and allocate nothing.
ULONG calibCvxFilterCalib(CalibSlot* slot);
ULONG calibCvxFilterSendResults(CalibSlot* slot);
ULONG calibCvxLoCalib(CalibSlot* slot);
ULONG calibCvxLoSendResults(CalibSlot* slot);
ULONG calibCvxTxIqCalib(CalibSlot* slot);
ULONG calibCvxTxIqSendResults(CalibSlot* slot);
ULONG calibCvxRxIqCalib(CalibSlot* slot);
ULONG calibOztRxIqCalib(CalibSlot* slot);
ULONG calibOztFilterCalib(CalibSlot* slot);
ULONG calibOztDcCalib(CalibSlot* slot);
ULONG calibOztDcSendResults(CalibSlot* slot);
ULONG calibOztLoCalib(CalibSlot* slot);
ULONG calibOztLoSendResults(CalibSlot* slot);
ULONG calibOztTxIqCalib(CalibSlot* slot);
ULONG calibOztTxIqSendResults(CalibSlot* slot);
