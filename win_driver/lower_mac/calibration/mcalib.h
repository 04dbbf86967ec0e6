// The lower MAC's calibration service ("Calibration Service", service id 11): the radio
// calibrations of the chip's MAC and PHY types in fourteen slots, run one after another in
// calibration passes between the radio grant and calibration complete, and again on their
// own timers; the transmit-power operations of the chip generation. Reached only through
// events of the lower MAC's flow processor and the completions of its host commands.
#pragma once

#include "win_driver/framework/flow.h"
#include "win_driver/framework/status.h"

// Events of the calibration service (the lower MAC's event ids).
constexpr ULONG MMAC_EV_CALIB_DATA_VALID = 26;
constexpr ULONG MMAC_EV_CALIB_ACTIVATE = 301;
constexpr ULONG MMAC_EV_CALIB_HOST_CMD_CB = 350;
constexpr ULONG MMAC_EV_CALIB_FILTER = 351;
constexpr ULONG MMAC_EV_CALIB_WATCHDOG = 353;
constexpr ULONG MMAC_EV_CALIB_TX_POWER_PERIODIC = 354;
constexpr ULONG MMAC_EV_TEMPERATURE_MEASUREMENT = 360;
constexpr ULONG MMAC_EV_CALIB_WAIT = 361;
constexpr ULONG MMAC_EV_CALIB_RF_RELEASE = 377;

// The diagnostic query of a calibration's saved results.
constexpr ULONG ADL_OID_SV_QJD_GET_CALIB_DATA = 0xFF400080;

// Creates the service through the lower MAC's service list (PASSIVE_LEVEL): allocates the
// context, its flag arrays, slot table and engine state (mcalibAlloc) and subscribes its
// handlers; MMAC_EV_INIT registers the slots. 0; 0xC0000001 for a missing flow processor
// or a failed allocation (what was allocated is freed by mcalibDestruct).
NDIS_STATUS mcalibAddService(FlowProcessor* fp, ULONG serviceId, MacService** out);
