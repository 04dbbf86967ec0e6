// Internals of the temperature calibration and of the receiver chain-noise and
// sensitivity calibrations: their slot records, the statistics fields they read and their
// entry points, shared by mcalib_temperature.cpp, mcalib_chain_noise.cpp,
// mcalib_sensitivity.cpp and the service's routing.
#pragma once

#include "platform/kernel/kernel.h"
#include "win_driver/framework/flow.h"
#include "win_driver/hardware/mhiff_generic.h"
#include "win_driver/lower_mac/calibration/mcalib_internal.h"

// ---- Ordinals, registry values, commands --------------------------------------------------
constexpr ULONG MIB_TEMP_CALIB_SET0_A = 1410;
constexpr ULONG MIB_TEMP_CALIB_SET0_B = 1411;
constexpr ULONG MIB_TEMP_CALIB_SET0_C = 1412;
constexpr ULONG MIB_TEMPERATURE_RAW = 1414;  // Ostrel: the last sign-extended reading
constexpr ULONG MIB_TEMP_CALIB_SET1_A = 1415;
constexpr ULONG MIB_TEMP_CALIB_SET1_B = 1416;
constexpr ULONG MIB_TEMP_CALIB_SET1_C = 1417;
// The sensitivity bounds, chosen here; false alarms per 204,800 µs of receive time.
constexpr ULONG MIB_SENS_OFDM_FA_MAX = 1490;
constexpr ULONG MIB_SENS_OFDM_FA_MIN = 1491;
constexpr ULONG MIB_SENS_CCK_FA_MAX = 1492;
constexpr ULONG MIB_SENS_CCK_FA_MIN = 1493;
constexpr ULONG MIB_SENS_OFDM_STEP = 1494;
constexpr ULONG MIB_SENS_CCK_AUTOCORR_LIMIT = 1495;

constexpr ULONG kRegSensitivityMode = 147;                // "SensitivityMode" 0-2
constexpr ULONG kRegAutoCorrCckMinVal = 163;              // "AutoCorrCckMinVal" 125-200
constexpr ULONG kRegActivateDisconnectedAntennaOnly = 174;  // "ActivateDisconnectedAntennaOnly"

constexpr UCHAR HOST_CMD_SENSITIVITY = 168;

// Error-log entry of a chain that had to stay connected.
constexpr NDIS_ERROR_CODE kChainNoiseErrorCode = 0x800013A9;
constexpr ULONG kChainNoiseErrorTag = 0x43414D4D;

// RXON record fields (the event data of MMAC_EV_RXON_CMD_SENT and MIB_VL_RXON).
constexpr ULONG kRxonFlagsOffset = 32;        // bit 0: 2.4 GHz
constexpr ULONG kRxonFilterFlagsOffset = 36;  // bit 0x20: associated
constexpr ULONG kRxonChannelOffset = 40;      // i16
constexpr ULONG kRxonFieldsLength = 42;
constexpr ULONG kRxonAssociated = 0x20;

// ---- Records ------------------------------------------------------------------------------
#pragma pack(push, 1)
// Data of MMAC_EV_TEMPERATURE_MEASUREMENT.
struct TemperatureMeasurementData {
  ULONG rawReading;  // the statistics' temperature word
  ULONG readingSet;  // bit 3 of the statistics' flags word
};
static_assert(sizeof(TemperatureMeasurementData) == 8);

// Payload of HOST_CMD_SENSITIVITY: twelve u16 in this order.
struct SensitivityTable {
  USHORT one;  // 1
  USHORT energyThreshold;
  USHORT secondEnergyThreshold;
  USHORT ofdmAutoCorrC;
  USHORT ofdmAutoCorrD;
  USHORT cckAutoCorrB;
  USHORT ofdmAutoCorrA;
  USHORT ofdmAutoCorrB;
  USHORT fixed190;
  USHORT fixed390;
  USHORT cckAutoCorrA;
  USHORT barkerThreshold;
};
static_assert(sizeof(SensitivityTable) == 24);

// Data of MMAC_EV_SENSITIVITY_PARAMS_CHANGED, for the high-density service.
struct SensitivityParamsData {
  ULONG zero;
  LONG energy;  // minus the programmed energy threshold
  LONG barker;  // minus the programmed barker threshold
  ULONG maxTxPower;
  UCHAR reserved[16];
};
static_assert(sizeof(SensitivityParamsData) == 32);
#pragma pack(pop)

// The high-density record (data of MMAC_EV_HD_PARAMS_CHANGED): a, b at words 1 and 2, the
// mode at word 6, the parameter x at word 7.
constexpr ULONG kHdParamsLength = 32;

// Temperature slot's private area (Ostrel: its EEPROM reference).
struct TemperatureState {
  LONG ostrelBase;
  ULONG baseValid;
};

// Tolvar script state in the temperature slot's private area.
struct TlzTemperatureScript {
  UCHAR savedRadio[5];  // registers 0x00, 0x06, 0x01, 0x0A, 0x07
  USHORT savedBank0[2];  // 0xD217, 0x4304
  USHORT savedBank2[2];  // 0x0002, 0x0000
};

struct ChainNoiseState {
  ULONG state;  // 0 not started, 1 started, 2 collecting, 3 done
  // Tolvar: registers 0x0B and 0x0C read before the measurement, later the values written.
  UCHAR savedReg0B;
  UCHAR savedReg0C;
  // Calvex: registers 0x04 and 0x0D, MIB words 0x4400 and 0x4401 before the measurement.
  USHORT savedReg04;
  USHORT savedReg0D;
  ULONG savedMib4400;
  ULONG savedMib4401;
  USHORT sampleCount;
  ULONG noiseSums[3];
  ULONG signalSums[3];
  ULONG disconnected[3];
  UCHAR gains[3];  // initial 4
  ULONG applied;
  ULONG disconnectedOnly;  // Calvex: "ActivateDisconnectedAntennaOnly"
  ULONG mibSaved;
  USHORT reg0DValue;
};

struct SensitivityState {
  ULONG ofdmA, ofdmB, ofdmC, ofdmD, cckA, cckB;
  ULONG defaults[6];
  ULONG lastCounters[4];  // OFDM false alarms, OFDM second errors, CCK false alarms, CCK second errors
  ULONG energyState, previousEnergyState;  // 0 too many, 1 too few, 2 in range
  ULONG silenceRing[10];
  ULONG silenceIndex;
  UCHAR energyHistory[20][3];
  ULONG energyIndex;
  ULONG maxEnergy;
  ULONG energyThreshold;
  ULONG secondEnergyThreshold;
  LONG energyDifference;
  ULONG lowFalseAlarmRounds;
  ULONG barkerThreshold;
  UCHAR hdActive;
  ULONG hdParameterX;
  ULONG hdMode;
  ULONG hdEnergy, hdBarker;              // modes 0 and 2
  ULONG hdSecondEnergy, hdSecondBarker;  // modes 1 and 2
  UCHAR statsSaved;
  StatisticsParams savedStatistics;
  UCHAR tableSent;
  SensitivityTable lastSent;
};

static_assert(sizeof(ChainNoiseState) <= kCalibSlotPrivateBytes && sizeof(SensitivityState) <= kCalibSlotPrivateBytes &&
              sizeof(TemperatureState) + sizeof(TlzTemperatureScript) <= kCalibSlotPrivateBytes);

inline TemperatureState* mcalibTemperatureState(CalibSlot* slot) {
  return reinterpret_cast<TemperatureState*>(slot->privateArea);
}
inline TlzTemperatureScript* mcalibTlzTemperatureScript(CalibSlot* slot) {
  return reinterpret_cast<TlzTemperatureScript*>(slot->privateArea + sizeof(TemperatureState));
}
inline ChainNoiseState* mcalibChainNoiseState(CalibSlot* slot) {
  return reinterpret_cast<ChainNoiseState*>(slot->privateArea);
}
inline SensitivityState* mcalibSensitivityState(CalibSlot* slot) {
  return reinterpret_cast<SensitivityState*>(slot->privateArea);
}

// ---- Statistics fields ---------------------------------------------------------------------
inline ULONG statsWord(const StatisticsParams* s, ULONG offset) {
  ULONG v = 0;
  if (offset + 4 <= kStatisticsLength) RtlCopyMemory(&v, s->bytes + offset, 4);
  return v;
}
inline USHORT statsChannel(const StatisticsParams* s) {
  return static_cast<USHORT>(statsWord(s, StatisticsOffset::kFlags) >> 16);
}
// A 24-bit reading with bit 23 as its sign, extended to 32 bits.
inline LONG mcalibSignExtend24(ULONG raw) {
  return (raw & 0x800000) ? static_cast<LONG>(raw | 0xFF000000u) : static_cast<LONG>(raw & 0xFFFFFF);
}

// ---- Temperature (mcalib_temperature.cpp) --------------------------------------------------
// Lower-MAC flows at up to dispatch level, no lock held.

// Runs MMAC_EV_TEMPERATURE_MEASUREMENT in a nested flow with the record's reading and
// reading set, and posts MMAC_EV_TEMPERATURE_CHANGED into `flow` when MIB_TEMPERATURE
// changed. The nested flow's status; 0x00010003 when the flow processor takes no flows,
// 0xC000009A when the flow cannot be built.
NDIS_STATUS prvmTemperatureCalibrationMeasurement(CalibService* service, FlowContext* flow,
                                                  const StatisticsParams* statistics);
// Event 360 handlers of the three frameworks; the event data is a TemperatureMeasurementData.
NDIS_STATUS mcalibHandleTlzTemperatureEv(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS mcalibCvxHandleTemperatureEv(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS mcalibOztHandleTemperatureEv(MacService* service, FlowContext* flow, MacEvent* event);
// Slot 7 run functions: 0 done, 1 waiting, 2 failed.
ULONG mcalibTlzTemperatureCalibrate(CalibSlot* slot, FlowContext* flow);
ULONG mcalibCvxTemperatureCalibrate(CalibSlot* slot, FlowContext* flow);
ULONG mcalibOztTemperatureCalibrate(CalibSlot* slot, FlowContext* flow);
// MIB_TEMPERATURE from a Tolvar reading of `readingSet` (0 or 1). 0 (also without the
// slot's record); 0xC0000001 when the set's C equals its A (the temperature stays).
NDIS_STATUS mcalibTlzTemperatureMeasure(CalibService* service, FlowContext* flow, ULONG rawReading, ULONG readingSet);

// ---- Chain noise (mcalib_chain_noise.cpp) --------------------------------------------------
ULONG mcalibChainNoiseCalibrate(CalibSlot* slot, FlowContext* flow);
ULONG mcalibCvxChainNoiseCalibrate(CalibSlot* slot, FlowContext* flow);
// Sets up the slot's ChainNoiseState (gains 4; Calvex: the disconnected-only value).
void mcalibChainNoiseInitState(CalibService* service, CalibSlot* slot, ULONG framework);
// Start at an associated RXON; without the slot, the default chains (all three, posted
// once as MMAC_EV_ANTENNA_STATUS). 0, or the failed pass's status (logged).
NDIS_STATUS mcalibEvRxonCmdSentChainNoise(CalibService* service, FlowContext* flow);
NDIS_STATUS mcalibCvxEvRxonCmdSentChainNoise(CalibService* service, FlowContext* flow);
NDIS_STATUS mcalibChainNoiseSetDefaultChains(CalibService* service, FlowContext* flow);
// A statistics sample; `statistics` is the caller's copy. 0, or the failure of a command.
NDIS_STATUS chainNoiseHandleStatCommand(CalibService* service, FlowContext* flow, const StatisticsParams* statistics);
NDIS_STATUS cvxChainNoiseHandleStatCommand(CalibService* service, FlowContext* flow,
                                           const StatisticsParams* statistics);
// Reads the RXON's flags, filter flags and channel under the MIB table lock. FALSE when
// there is none.
BOOLEAN prvmCalibReadRxon(CalibService* service, ULONG* flags, ULONG* filterFlags, USHORT* channel);

// ---- Sensitivity (mcalib_sensitivity.cpp) --------------------------------------------------
ULONG mcalibSensitivityCalibrate(CalibSlot* slot, FlowContext* flow);
ULONG mcalibCvxSensitivityCalibrate(CalibSlot* slot, FlowContext* flow);
// Initial thresholds and bounds, then the table. 0 (nothing without the slot); 0xC0000001
// without its record; the send's failure.
NDIS_STATUS mcalibInitSensitivity(CalibService* service, FlowContext* flow);
NDIS_STATUS mcalibCvxInitSensitivity(CalibService* service, FlowContext* flow);
// One statistics step; `statistics` is the caller's copy.
NDIS_STATUS mcalibSensitivityHandleStatCommand(CalibService* service, FlowContext* flow,
                                               const StatisticsParams* statistics);
NDIS_STATUS mcalibCvxSensitivityHandleStatCommand(CalibService* service, FlowContext* flow,
                                                  const StatisticsParams* statistics);
// Sends the table when it differs from the last sent one. 0 or 2 (a failed send).
ULONG prvmSensitivityWriteMib(CalibService* service, FlowContext* flow);
ULONG prvmCvxSensitivityWriteMib(CalibService* service, FlowContext* flow);
// HOST_CMD_SENSITIVITY's completion (context: the service), at up to dispatch level with
// no queue lock held: starts a flow with MMAC_EV_SENSITIVITY_PARAMS_CHANGED.
NDIS_STATUS prvmSensitivityCmdCB(PVOID context, const TxReply* reply, PVOID* pair);
NDIS_STATUS prvmCvxSensitivityCmdCB(PVOID context, const TxReply* reply, PVOID* pair);
// Events 93 and 453 (service, flow, event).
NDIS_STATUS mcalibEvuCodeMissedBeaconsNotification(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS mcalibEvHdParamsChanged(MacService* service, FlowContext* flow, MacEvent* event);

// ---- The service's routing (mcalib_rx_routing.cpp) -----------------------------------------
// Fills a temperature, chain-noise or sensitivity slot at registration (run function,
// resume steps, state; slot 7 subscribes its framework's handler of event 360). 0, or the
// subscription's failure; other slots and frameworks are left as they are.
NDIS_STATUS mcalibRegisterRxSlot(CalibService* service, CalibSlot* slot, ULONG framework);
// The receiver calibrations' part of MMAC_EV_RXON_CMD_SENT: the RXON record's `length`
// bytes are the event's. 0, or the chain-noise start's failure.
NDIS_STATUS mcalibRxonReceiverCalibrations(CalibService* service, FlowContext* flow, const void* rxon, ULONG length);
// MMAC_EV_UCODE_STATISTICS: translates the notification into the generic record and runs
// the temperature measurement, then the receiver calibrations of the framework. The
// sensitivity step's status when it runs, else the measurement's; 0xE0020001 without
// notification, 0xC0000001 for a record the translation refuses.
NDIS_STATUS mcalibRouteStatistics(CalibService* service, FlowContext* flow, MacEvent* event);
