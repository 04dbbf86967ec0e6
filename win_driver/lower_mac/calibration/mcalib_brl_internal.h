// Internals of the Brisel transmit-power control (framework type 0): the record of slot 1,
// the EEPROM calibration groups, the per-channel gains of the twelve legacy rates, the
// power tables, the host commands that carry them and the detector closed loop.
#pragma once

#include "win_driver/lower_mac/calibration/mcalib_cvx_internal.h"
#include "win_driver/lower_mac/core/mmac_send.h"

// ---- Constants ------------------------------------------------------------------------------
constexpr ULONG kBrlRates = 12;
constexpr ULONG kBrlOfdmRates = 8;
constexpr ULONG kBrlGroups = 5;
constexpr ULONG kBrlSamples = 5;
constexpr ULONG kBrlBands = 2;
constexpr LONG kBrlMaxIndex = 77;
constexpr ULONG kBrlPowerTableEntries = 78;
constexpr ULONG kBrl24Channels = 14;
constexpr ULONG kBrl5Channels = 255;
constexpr LONG kBrlNoCorrection = 78;
constexpr LONG kBrlNoTemperature = 1000;
constexpr ULONG kBrlVpLevels = 40;
constexpr ULONG kBrlVpInverse = 512;
constexpr USHORT kBrlPciVariantDevice = 0x4228;
constexpr ULONG kBrlPciConfigBytes = 64;
constexpr ULONG kBrlTemperatureRegister = 0x060;
constexpr LONG kBrlTemperatureLow = -260;
constexpr LONG kBrlTemperatureHigh = 25;
constexpr ULONG64 kBrlForceInterval = 1800000000ull;  // 180 s in 100 ns
constexpr LONG kBrlMinGroupMaxPower = 40;             // half-dB
constexpr LONG kBrlRecomputeDifference = 9;

// EEPROM byte offsets.
constexpr ULONG kBrlEepromPresent = 106;
constexpr ULONG kBrlEepromVersion = 320;
constexpr ULONG kBrlEepromRxGains = 452;
constexpr ULONG kBrlEepromGroups = 512;
constexpr ULONG kBrlEepromGroupBytes = 64;
constexpr ULONG kBrlEepromVpSlopes = 832;
constexpr ULONG kBrlEepromGroup0Temperature = 574;  // group 0's calibration temperature

// Flags of BriselTxPowerData.
constexpr ULONG BRISEL_TXP_MEASURE_ARMED = 0x01;
constexpr ULONG BRISEL_TXP_MEAS_PENDING = 0x02;
constexpr ULONG BRISEL_TXP_ACTIVE = 0x04;
constexpr ULONG BRISEL_TXP_FIXED_MAX = 0x08;
constexpr ULONG BRISEL_TXP_FORCE_TEMPERATURE = 0x10;
constexpr ULONG BRISEL_TXP_SV_MODE = 0x20;


// Where the channel record keeps the Brisel fields beyond the rate entries of chain 0.
constexpr ULONG kChannelInfoScanPowerLimit = 3;  // dBm
constexpr ULONG kChannelInfoScanGains = kChannelTxPowerChainStart + kCvxChains * kChannelTxPowerChainStride;
static_assert(kChannelInfoScanGains + 8 <= kMibChannelInfoSize);
constexpr ULONG kChannelEepromPowerLimit = 1;

// ---- Wire formats ---------------------------------------------------------------------------
#pragma pack(push, 1)
struct TxPowerTablePayload {
  UCHAR bandFlag;  // 1 = 2.4 GHz
  UCHAR zero;
  USHORT channel;
  struct {
    UCHAR rateCode;
    UCHAR radioGain;
    UCHAR dspGain;
    UCHAR zero;
  } entries[kBrlRates];
};
static_assert(sizeof(TxPowerTablePayload) == 52);

struct RxGainsPayload {
  LONG temperature;
  UCHAR band24[14];
  UCHAR band5First[21];
  UCHAR band5Second[13];
  UCHAR band5Japan[8];
};
static_assert(sizeof(RxGainsPayload) == 60);

// One EEPROM calibration group as stored (64 bytes), then its derived ceilings.
struct BriselCalibSample {
  UCHAR powerIndex;
  CHAR power;  // half-dB
  UCHAR unused[2];
};
struct BriselCalibGroup {
  BriselCalibSample samples[kBrlSamples];  // strongest first
  LONG c[5];
  LONG slope[5];  // per MHz
  CHAR maxPower;  // half-dB
  UCHAR sampleChannel;
  SHORT calTemperature;
  CHAR ceiling[kBrlRates];  // dB
};
static_assert(offsetof(BriselCalibGroup, ceiling) == kBrlEepromGroupBytes);
#pragma pack(pop)

struct TxCorrectionEntry {
  UCHAR group;
  UCHAR unused;
  USHORT frequency;  // MHz; 0 = no entry
};

struct BriselGainPair {
  UCHAR radioGain;
  UCHAR dspGain;
};

struct BriselTxPowerData {
  LONG channel;  // -1 = none
  LONG band;
  UCHAR channelsComputed;
  UCHAR eepromCalValid;
  LONG tagCounter;
  TxCorrectionEntry corr24[kBrl24Channels];
  TxCorrectionEntry corr5[kBrl5Channels];
  BriselGainPair powerTable[kBrlBands][kBrlPowerTableEntries];
  LONG vpSlopes[5];
  SHORT groupFreq[kBrlGroups];
  LONG lastCorrection;
  LONG repeatCount;
  LONG lastExpected;
  LONG lastMeasured;
  UCHAR lowestVpLevel;
  LONG64 timeStamp;
  ULONG flags;
  UCHAR svActivated;  // BRISEL_TXP_ACTIVE was set by the diagnostic control
  ULONG correctionCount;
  BriselCalibGroup groups[kBrlGroups];
  BriselCalibGroup* currentGroup;
  LONG64 vpCoef[5];
  USHORT vpTable[kBrlVpLevels + 1];
  UCHAR vpInverse[kBrlVpInverse];
  LONG temperature;
  LONG vpTemperature;
};

// One closed-loop step's record.
struct TxPowerMeasurement {
  USHORT detector;  // 0-511
  UCHAR rateIndex;
  CHAR levelError;
  LONG measuredLevel;
  LONG expectedDetector;
  LONG band;  // the channel the measurement belongs to, taken once
  LONG channel;
  const BriselCalibGroup* group;
};

inline BriselTxPowerData* brlData(CalibSlot* slot) {
  return slot ? static_cast<BriselTxPowerData*>(slot->txPowerData) : nullptr;
}
inline ChannelTxPowerEntry* brlEntry(UCHAR* info, ULONG rate) { return cvxEntry(info, 0, rate); }
inline BriselGainPair* brlScanGains(UCHAR* info, ULONG pair) {
  return reinterpret_cast<BriselGainPair*>(info + kChannelInfoScanGains + 4 * pair);
}

// Unless said otherwise the functions below run in a lower-MAC flow at up to
// DISPATCH_LEVEL with no MIB locker held; they take the channel-table locker themselves and
// send host commands only once it is released. Statuses: 0; 0xC0000001 for a missing
// record, argument or channel record.

// ---- Tables and channels (mcalib_brl_txpower.cpp) -------------------------------------------
// The operation table of framework type 0.
extern const TxPowerOps kBriselTxPowerOps;

// Allocates and seeds slot 1's record (the PCI device id picks the power table variant).
// PASSIVE or DISPATCH; 0, 0xC0000001 without memory, 0xC0010008 for a short configuration
// read, 0xE0020001 without a hardware layer.
NDIS_STATUS mcalibTxPowerInitData(CalibSlot* slot);
// Frees the record and clears the slot's pointer; nothing may use it any more.
void mcalibTxPowerFree(CalibSlot* slot);
// Slot 1's periodic function: temperature compensation, the 180 s forced resend and the
// closed loop's re-arming. kCalibRunDone, kCalibRunFailed without a record.
ULONG mcalibTxPowerPeriodical(CalibSlot* slot, FlowContext* flow);
// In reset, radio-off or suspended state only: disarms the loop (armed, pending, active
// cleared) and forgets the channel (-1); sends nothing, takes no lock.
void mcalibTxPowerInvalidate(CalibSlot* slot);
// Reads the EEPROM calibration (when active) and computes every valid channel.
NDIS_STATUS mcalibTxSetChannels(CalibSlot* slot, FlowContext* flow, MacEvent* event);
NDIS_STATUS FillTxPowerCalibCoeffs(CalibSlot* slot);
NDIS_STATUS txPowerCalibUpdateChannels(CalibSlot* slot);
NDIS_STATUS mcalibCompensateForTemperatureDif(CalibSlot* slot, FlowContext* flow);
// Answers a 28-byte get-power request in place (usable flag, clamped power in mode 1, radio
// and DSP gains); takes the channel-table locker for reading; sends nothing.
NDIS_STATUS mTxCalibGetPower(CalibSlot* slot, UCHAR* request28);
void FillChannelCorrectionEntries(BriselTxPowerData* d);
void fillPowerTable(BriselTxPowerData* d, bool variant4228);
// The 2.4 GHz entry of channel 1-14 (band 0) or the 5 GHz entry of channel 0-254 (band 1);
// none (breadcrumb) outside.
TxCorrectionEntry* getTxCorrectionEntry(BriselTxPowerData* d, LONG band, LONG channel);
// Stores band and channel; when active points the loop at the channel's group and sets the
// power ordinals under the channel-table locker.
void txCalibChangeChannel(CalibSlot* slot, LONG band, LONG channel);
// Closed-loop reset: last correction none, counts 0.
void reInitializeTxPowCalib(BriselTxPowerData* d);
// The device temperature register when it reads -260..25, else `fallback`.
LONG brlReadTemperature(CalibSlot* slot, LONG fallback);
// The rate index (0-11) of a legacy rate code; -1 for another code.
LONG brlRateIndexOfCode(ULONG code);
// The legacy rate code of a rate index (0-11); 0 for another index. Pure.
UCHAR brlRateCode(ULONG rateIndex);
// Index limited to 0-77.
inline LONG brlClamp(LONG v) { return v < 0 ? 0 : v > kBrlMaxIndex ? kBrlMaxIndex : v; }
// The entry's and scan pairs' gains of a channel record from the power table; the caller
// holds the channel-table locker.
void brlSetEntryGains(const BriselTxPowerData* d, LONG band, ChannelTxPowerEntry* e, LONG index);
void brlComputeScanGains(const BriselTxPowerData* d, LONG band, UCHAR* info, const BriselCalibGroup* g);
// The payload of a channel record's twelve (or `rates`) entries; the caller holds the
// locker.
void brlFillPayload(UCHAR* info, LONG band, LONG channel, ULONG rates, TxPowerTablePayload* p);
// Sends a built power table with prvmPowerTableCmdCB (loop) or the slot's default
// completion (`revert`), its copy in the flow's arena. No locker may be held.
NDIS_STATUS brlSendPowerTable(CalibSlot* slot, FlowContext* flow, const TxPowerTablePayload* p, bool loop);
// The channel record of (band, channel), none when refused; under the caller's locker.
UCHAR* brlChannelInfo(CalibService* s, LONG band, LONG channel, UCHAR** eeprom);
void brlSetPowerOrdinals(CalibService* s, const UCHAR* info, const UCHAR* eeprom);

// ---- Events (mcalib_brl_txpower_events.cpp) -------------------------------------------------
NDIS_STATUS mcalibTxPowerSetUcodeTable(CalibService* service, PVOID rxon, ULONG rxonLength, FlowContext* flow);
NDIS_STATUS txPowerCalibRxOnSent(CalibSlot* slot, PVOID rxon, ULONG rxonLength, FlowContext* flow);
NDIS_STATUS onChannelPowerChange(CalibSlot* slot, FlowContext* flow, PVOID data, ULONG length);
void onChannelSwitch(CalibSlot* slot, const UCHAR* payload, ULONG payloadLength, MacEvent* event,
                     CalibService* service);
void mcalibTxPowerWowConfig(CalibService* service, FlowContext* flow, MacEvent* event, CalibSlot* slot);
NDIS_STATUS mcalibTxHandleSvOidTxPwrCalibControl(CalibSlot* slot, MacEvent* event, FlowContext* flow);
NDIS_STATUS mcalibTxActivateSvOidTxPwrCalib(CalibSlot* slot, MacEvent* event, FlowContext* flow);
NDIS_STATUS calcRxGains(CalibSlot* slot, FlowContext* flow);

// ---- Closed loop (mcalib_brl_txpower_loop.cpp) ----------------------------------------------
// `data`/`length`: the FragmentList of MMAC_EV_TX_MPDU_PARAMS; tags at most one frame.
NDIS_STATUS mcalibTxPowerCheckTxFrame(CalibSlot* slot, PVOID data, ULONG length);
// `data`/`length`: the MmacTxCompleteRecord of MMAC_EV_TX_COMPLETE.
NDIS_STATUS mcalibTxCheckResponse(CalibSlot* slot, PVOID data, ULONG length, FlowContext* flow);
NDIS_STATUS maclibTxPowerCalibrate(CalibSlot* slot, TxPowerMeasurement* m, FlowContext* flow);
// Builds the VP table and its inverse from five coefficients. Pure on the record.
void mcalibBuildVpTable(BriselTxPowerData* d, const LONG64 k[5]);
// Compares the measured detector value with the VP table's at the rate's target power and
// sets m's expected detector, measured level and level error (0 when equal or refused);
// reads the channel record under the channel-table locker; sends nothing.
void testMeasuredVdet(CalibSlot* slot, TxPowerMeasurement* m);
// The level stored at the detector value, else the nearest non-empty one (below first);
// `level` unchanged when the inverse is empty.
void findMeasuredPower(const UCHAR* inverse, LONG detector, LONG* level);
NDIS_STATUS mcalibCorrectPower(CalibSlot* slot, BriselTxPowerData* d, TxPowerMeasurement* m, FlowContext* flow);
// Completion of a loop's power table: re-arms the loop. Called by the hardware layer at up
// to DISPATCH_LEVEL with no lock held; context is the slot.
NDIS_STATUS prvmPowerTableCmdCB(PVOID context, const TxReply* reply, PVOID* pair);
