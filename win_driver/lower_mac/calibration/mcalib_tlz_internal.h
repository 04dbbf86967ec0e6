// Internals of the Tolvar transmit-power control (framework type 1): the record of slot 1,
// the EEPROM measurements of layouts 2-4 and 5, one channel's computation into its 33
// positions of two chains, the table command with its measurement request and the
// one-step correction from the power amplifier detectors.
#pragma once

#include "win_driver/lower_mac/calibration/mcalib_cvx_internal.h"

// ---- Constants ------------------------------------------------------------------------------
constexpr ULONG kTlzPositions = 33;
constexpr ULONG kTlzChains = 2;
constexpr ULONG kTlzCckPosition = 32;
constexpr LONG kTlzNoRequest = -100;
constexpr LONG kTlzNoPa = -100000;
constexpr LONG kTlzNoVoltage = -10000;
constexpr LONG kTlzRegulatoryMax = 34;  // half-dB
constexpr UCHAR kTlzDefaultSaturation = 38;
constexpr LONG kTlzNoTemperature = 300;
constexpr ULONG kTlzSubBands = 5;
constexpr ULONG kTlzEepromBands = 8;
constexpr ULONG kTlzIndexedEntries = 60;
constexpr ULONG64 kTlzForceInterval = 1800000000ull;  // 180 s in 100 ns

// EEPROM byte offsets.
constexpr ULONG kTlzEepromVersion = 364;
constexpr ULONG kTlzEepromSaturation = 368;
constexpr ULONG kTlzEepromIndexed = 420;
constexpr ULONG kTlzEepromBlock = 464;
constexpr ULONG kTlzEepromBlockBytes = 420;

// Flags of TlzTxPowerData.
constexpr ULONG TLZ_TXP_MEAS_PENDING = 0x02;
constexpr ULONG TLZ_TXP_TABLE_VALID = 0x04;
constexpr ULONG TLZ_TXP_FIXED_POWER = 0x08;
constexpr ULONG TLZ_TXP_NO_CLOSED_LOOP = 0x80;

// Lower-MAC ordinals of this generation.
constexpr ULONG kTlzMibVoltageCalibResult = 1408;  // MIB_VOLTAGE_CALIB_RESULT, signed
constexpr ULONG MIB_VL_TLZ_CHAIN_ADJUST = 40;      // 5 sub-bands x {i32 chain A; i32 chain B}
constexpr ULONG MIB_VL_TLZ_CALIB_HEADER = 43;      // the block's first 8 bytes

// ---- Wire formats and records ---------------------------------------------------------------
#pragma pack(push, 1)
struct TlzTxPowerTablePayload {
  UCHAR bandFlag;  // 1 = 2.4 GHz
  UCHAR measureRequest;
  USHORT channel;
  struct {
    UCHAR radioGain[kTlzChains];
    UCHAR dspGain[kTlzChains];
  } positions[kTlzPositions];
};
static_assert(sizeof(TlzTxPowerTablePayload) == 136);

struct TlzCalibMeasurement {
  UCHAR temperature;
  UCHAR gainIndex;
  UCHAR power;  // half-dB
  CHAR pa;
};
static_assert(sizeof(TlzCalibMeasurement) == 4);

struct TlzChannelCalib {
  UCHAR channel;
  TlzCalibMeasurement m[kTlzChains][3];
};
static_assert(sizeof(TlzChannelCalib) == 25);

struct TlzTxPowerReport {
  LONG state;
  LONG channel;
  LONG bandFlag;
  LONG isHt40;
  LONG saturation;
  LONG regulatoryLimit;
  LONG temperature;
  LONG voltage;
  LONG position;
  struct {
    LONG gainIndex;
    LONG actualPower;
    LONG temperature;
    LONG temperatureCompensation;
    LONG twoChainAdjust;
    LONG expectedPa;
    LONG measuredPa;
    LONG correction;
  } chains[kTlzChains];
  struct {
    LONG backoff;
    LONG target;
    struct {
      LONG powerIndex;
      LONG radioGain;
      LONG dspGain;
      LONG expectedPa;
      LONG correctedIndex;
    } chains[kTlzChains];
  } positions[kTlzPositions];
};
static_assert(sizeof(TlzTxPowerReport) == 1684);
static_assert(offsetof(TlzTxPowerReport, chains) == 36 && offsetof(TlzTxPowerReport, positions) == 100);
#pragma pack(pop)

struct TlzPaMeasurement {
  LONG reading[kTlzChains];  // kTlzNoPa when the chain did not transmit
  UCHAR position;
};

struct TlzTxPowerData {
  LONG64 timeStamp;
  ULONG flags;
  ULONG correctionCount;
  LONG unused;
  LONG lastTemperature;  // degrees C
  UCHAR cckOffset;
  LONG measurementCount;
  TlzPaMeasurement measurement;
};

// The EEPROM data of one channel.
struct TlzEepromData {
  TlzChannelCalib calib;
  LONG voltage;
  LONG saturation;
  UCHAR version5;
  ULONG bandNumber;  // the EEPROM band of a version-5 block
};

// The current RXON as this generation reads it.
struct TlzRxon {
  LONG bandFlag;
  LONG channel;
  LONG isHt40;
  LONG upper;
};

inline TlzTxPowerData* tlzData(CalibSlot* slot) {
  return slot ? static_cast<TlzTxPowerData*>(slot->txPowerData) : nullptr;
}

// Unless said otherwise these run in a lower-MAC flow at up to DISPATCH_LEVEL with no MIB
// locker held; they take the lockers they need and send only once they are released.

// ---- Computation (mcalib_tlz_txpower.cpp) ---------------------------------------------------
extern const TxPowerOps kTolvarTxPowerOps;

// Allocates slot 1's record, zeroes ordinal 40 and sets MIB_TEMPERATURE to 300. 0, or
// 0xE0020001 without memory or service.
NDIS_STATUS mcalibTlzTxPowerInitData(CalibSlot* slot);
void mcalibTlzTxPowerFree(CalibSlot* slot);
// Computes one channel's 33 positions of both chains into its (20 or 40 MHz) record and,
// with `send`, stores the report and sends the table with its measurement request.
NDIS_STATUS mcalibTlzTxPowerExecute(CalibSlot* slot, FlowContext* flow, LONG bandFlag, LONG channel, LONG isHt40,
                                    LONG upper, LONG requested, bool send);
NDIS_STATUS mcalibTlzTxSetChannels(CalibSlot* slot, FlowContext* flow, MacEvent* event);
NDIS_STATUS mcalibTlzTxCompensateForTemperatureDif(CalibSlot* slot, FlowContext* flow);
ULONG mcalibTlzTxPowerPeriodical(CalibSlot* slot, FlowContext* flow);
// The EEPROM data of a channel (the centre of a 40 MHz one). 0; 0xC0000001 without a usable
// calibration or for a channel in no band of the block.
NDIS_STATUS getTlzEepromData(CalibSlot* slot, LONG channel, LONG bandFlag, LONG isHt40, LONG upper, TlzEepromData* out);
// The main context's RXON last sent; the caller holds no locker.
NDIS_STATUS getCurrentBandChannel(CalibSlot* slot, TlzRxon* out, ULONG ordinal = 7);
// MIB_TEMPERATURE in degrees C (263-410 K), 40 without a slot.
LONG prvmGetCurrentTemperature(CalibSlot* slot);
LONG prvmGetVoltageCompensation(LONG eepromVoltage, LONG currentVoltage);
// round(x / y), halves away from zero; 0 (breadcrumb) for y = 0. Pure.
LONG tlzRoundDiv(LONG x, LONG y);
// The sub-band group of a channel (0-4), -1 outside 1-200 or between the bands.
LONG tlzSubBandGroup(LONG channel);
// The versions 2-4 index of a channel (the 40 MHz column for a 40 MHz centre).
ULONG tlzGetChannelCalibIndex(LONG channel, LONG isHt40);
void tlzGetGainsForPowerIndex(LONG index, LONG bandFlag, UCHAR* radioGain, UCHAR* dspGain);
LONG tlzGetIndexFloor(ULONG position, LONG bandFlag);
LONG tlzBackoff(ULONG position);
inline bool tlzTwoChain(ULONG position) { return (position >= 8 && position < 16) || (position >= 24 && position < 32); }
// The channel record of a computation; under the caller's channel-table locker.
UCHAR* tlzChannelInfo(CalibService* s, LONG bandFlag, LONG channel, LONG isHt40, LONG upper, UCHAR** eeprom);
// Sends a table or wake-on-WLAN payload with the slot's default completion (its copy in the
// flow's arena). No locker may be held.
NDIS_STATUS tlzSend(CalibSlot* slot, FlowContext* flow, UCHAR id, const void* payload, USHORT length);

// ---- Events (mcalib_tlz_txpower_events.cpp) -------------------------------------------------
NDIS_STATUS mcalibTlzTxPowerSetUcodeTable(CalibService* service, PVOID rxon, ULONG rxonLength, FlowContext* flow);
NDIS_STATUS onChannelTlzPowerChange(CalibSlot* slot, FlowContext* flow, PVOID data, ULONG length);
void tlzOnChannelSwitch(CalibSlot* slot, const UCHAR* payload, ULONG payloadLength, MacEvent* event,
                        CalibService* service);
void mcalibTlzTxPowerWowConfig(CalibService* service, FlowContext* flow, MacEvent* event, CalibSlot* slot);
NDIS_STATUS mcalibTlzTxHandleSvOidTxPwrCalibControl(CalibSlot* slot, MacEvent* event, FlowContext* flow);
NDIS_STATUS mcalibTlzTxGetPower(CalibSlot* slot, UCHAR* request28);

// ---- Closed loop (mcalib_tlz_txpower_loop.cpp) ----------------------------------------------
NDIS_STATUS mcalibTlzTxCheckResponse(CalibSlot* slot, PVOID data, ULONG length, FlowContext* flow);
NDIS_STATUS tlzGetValidPaMeasurement(const TxResult* result, TlzPaMeasurement* m);
NDIS_STATUS maclibTlzTxPowerCalibrate(CalibSlot* slot, FlowContext* flow);
LONG tlzGetPowerCorrection(LONG target, LONG reading, ULONG chain, const TlzChannelCalib* calib, LONG temperature,
                           ULONG bandNumber);
// The rate position of a transmit result's rate word; -1 outside the 33 positions.
LONG tlzPositionOfRate(ULONG rateWord);
