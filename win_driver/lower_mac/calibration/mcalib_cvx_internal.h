// Internals of the Calvex transmit-power control (framework types 3 and 4): the record of
// slot 1, the EEPROM calibration it loads, the per-channel tables it computes, the host
// commands that carry them and the closed loop that corrects them.
#pragma once

#include "win_driver/lower_mac/calibration/mcalib_internal.h"

// ---- Constants ------------------------------------------------------------------------------
constexpr ULONG kCvxChains = 3;
constexpr ULONG kCvxGroups = 7;      // per chain in the record (5 used by layouts 1-3)
constexpr ULONG kCvxGroupsOrig = 5;
constexpr ULONG kCvxRateEntries = 26;
constexpr ULONG kCvxSamplesOrig = 5;
constexpr ULONG kCvxSamples = 6;
constexpr ULONG kCvxCorrectionEntries = 211;
constexpr LONG kCvxMaxIndex = 83;
constexpr LONG kCvxMaxIndex94 = 79;
constexpr LONG kCvxNoTemperature = 500;  // tablesTemperature / vpTemperature: never
constexpr LONG kCvxNoReading = 500;      // a detector value that was not read
constexpr LONG kCvxVpLevels = 40;

constexpr ULONG kCvxRevisionMask = 0xF6;
constexpr ULONG kCvxRevisionOstrel = 0x94;
constexpr ULONG kCvxRevisionA = 0xA4;

// Flags of CvxTxPowerData.
constexpr ULONG CVX_TXP_MEAS_PENDING = 0x02;
constexpr ULONG CVX_TXP_ACTIVE = 0x04;
constexpr ULONG CVX_TXP_FIXED_MAX = 0x08;
constexpr ULONG CVX_TXP_SV_MODE2 = 0x10;
constexpr ULONG CVX_TXP_SV_MODE = 0x20;
constexpr ULONG CVX_TXP_NO_TEMPERATURE = 0x80;

// Chain states of the closed loop.
constexpr UCHAR CVX_CHAIN_CORRECTING = 0;
constexpr UCHAR CVX_CHAIN_SETTLED = 1;
constexpr UCHAR CVX_CHAIN_DONE = 2;
constexpr UCHAR CVX_CHAIN_NO_MEASUREMENT = 4;
constexpr UCHAR CVX_CHAIN_GAVE_UP = 5;

// EEPROM addresses (indirect).
constexpr ULONG kCvxEepromLimitArea = 0x1300A8;
constexpr ULONG kCvxLimitAreaLength = 26;

// Host commands (sent as built).
constexpr UCHAR HOST_CMD_TX_POWER_TABLE = 151;
constexpr UCHAR HOST_CMD_PWR_TABLE = 181;
constexpr UCHAR HOST_CMD_WOWLAN_TX_POWER = 230;

constexpr ULONG MIB_VL_TX_POWER_CALIB_REPORT = 44;

// The RXON record as read here (Part of the connection service's record).
constexpr ULONG kCvxRxonDeviceType = 24;
constexpr ULONG kCvxRxonFlags = 32;
constexpr ULONG kCvxRxonFilterFlags = 36;
constexpr ULONG kCvxRxonChannel = 40;
constexpr ULONG kCvxRxonMinLength = 42;

// ---- Wire formats ---------------------------------------------------------------------------
#pragma pack(push, 1)
// HOST_CMD_TX_POWER_TABLE and HOST_CMD_PWR_TABLE.
struct CvxPowerTablePayload {
  UCHAR band;  // 1 = 2.4 GHz, 0 = 5 GHz
  UCHAR one;   // always 1
  UCHAR channel;
  UCHAR fixed23;  // always 23
  struct {
    UCHAR radioGain[4];  // chains 0-2, and a spare byte
    UCHAR dspGain[4];
  } entries[kCvxRateEntries];
};
static_assert(sizeof(CvxPowerTablePayload) == 212);

// HOST_CMD_WOWLAN_TX_POWER.
struct WowTxPowerPayload {
  SHORT channelMaxPower;  // half-dB
  USHORT powerConstraint;
  USHORT levelIndex;
  SHORT calTemperature;
  UCHAR levels[8];  // half-dB
  UCHAR gains[8][12][2];  // level, rate entry: radio gain, DSP gain
};
static_assert(sizeof(WowTxPowerPayload) == 208);

// The diagnostic report in MIB_VL_TX_POWER_CALIB_REPORT.
struct TxPowerCalibReport {
  LONG mode;
  LONG channel;
  LONG band;
  LONG eepromMaxPower;
  LONG channelMaxPower;
  LONG tablesTemperature;
  LONG rateIndex;
  struct {
    LONG powerIndex;
    LONG measuredPower;
    LONG reserved[2];
    LONG expectedDetector;
    LONG detector;
    LONG step;
  } chains[kCvxChains];
  struct {
    LONG backoff;
    LONG targetPower;
    struct {
      LONG baseIndex;
      LONG radioGain;
      LONG dspGain;
      LONG powerIndex;
    } chains[kCvxChains];
  } entries[kCvxRateEntries];
};
static_assert(sizeof(TxPowerCalibReport) == 1568);
static_assert(offsetof(TxPowerCalibReport, chains) == 28 && offsetof(TxPowerCalibReport, entries) == 112);
#pragma pack(pop)

// ---- The record -----------------------------------------------------------------------------
struct CvxChannelCorrectionEntry {
  UCHAR group;
  UCHAR unused;
  USHORT frequency;  // MHz; 0 = no entry
};

// Layouts 1-3: {index, power (half-dB), two bytes}; from 4: {index, power (quarter-dB),
// detector, temperature}.
struct CvxCalibSample {
  UCHAR powerIndex;
  CHAR power;
  UCHAR detector;     // layouts 1-3: the first further byte
  UCHAR temperature;  // layouts 1-3: the second further byte
};

struct CvxGroupCalibOrig {
  CvxCalibSample samples[kCvxSamplesOrig];
  LONG c[5];
  LONG dc[5];
  UCHAR maxPower;  // half-dB
  UCHAR sampleChannel;
  SHORT calTemperature;
  UCHAR rateMax[kCvxRateEntries];
};

struct CvxGroupCalib {
  CvxCalibSample samples[kCvxSamples];
  UCHAR maxPower;
  UCHAR sampleChannel;
  CHAR detectorTempCoef;
  CHAR powerTempCoef;
  UCHAR rateMax[kCvxRateEntries];
};

struct CvxInterpolatedMeas {
  UCHAR powerIndex[kCvxSamples];
  LONG power[kCvxSamples];  // quarter-dB
  LONG detectorNorm[kCvxSamples];
  CHAR detectorTempCoef;
  CHAR powerTempCoef;
};

struct CvxVpTable {
  USHORT vdetOfLevel[kCvxVpLevels];  // element k: detector value of level k + 1
  UCHAR levelOfVdet[256];            // 0 = none
};

struct CvxTxPowerData {
  LONG channel;  // -1 = none
  LONG band;
  LONG isHt40;
  LONG ctrlHigh;
  UCHAR tablesValid;
  UCHAR eepromCalValid;
  CvxChannelCorrectionEntry corrections[kCvxCorrectionEntries];
  LONG tempCoef[kCvxChains][5];
  SHORT groupFreq[kCvxGroups];
  LONG lastStep[kCvxChains];
  LONG oscillationCount[kCvxChains];
  LONG lastExpectedVdet[kCvxChains];
  LONG lastMeasuredVdet[kCvxChains];
  UCHAR vpBuilt[kCvxChains];
  ULONG64 lastUpdate;  // 100 ns
  ULONG flags;
  UCHAR iterations;
  CvxGroupCalibOrig groupCalibOrig[kCvxChains * kCvxGroups];
  CvxGroupCalibOrig* currentGroupCalib[kCvxChains];
  CvxGroupCalib groupCalib[kCvxChains * kCvxGroups];
  LONG64 vpCoef[kCvxChains][5];
  CvxVpTable vpTable[kCvxChains];
  LONG tablesTemperature;
  LONG vpTemperature;
  UCHAR chainState[kCvxChains];
  UCHAR firstChain;
  UCHAR lastChain;
  ULONG hwRevision;
  ULONG alsoSecondContext;
  CvxInterpolatedMeas interp[kCvxChains];
  LONG normPower[kCvxChains][kCvxSamples];
  UCHAR calibVersion;  // byte 0 of the area at the last load
  // Flows of the lower MAC run on several processors: each operation of the table works on
  // the record under this lock, and the commands and the indication it makes wait in
  // `deferred` until the lock is released (cvxOpScope).
  KSPIN_LOCK lock;
  KIRQL lockIrql;
  UCHAR deferring;  // set by the lock's holder
  ULONG deferredCount;
  struct {
    UCHAR commandId;
    USHORT length;
    FlowContext* flow;
    UCHAR payload[sizeof(WowTxPowerPayload) > sizeof(CvxPowerTablePayload) ? sizeof(WowTxPowerPayload)
                                                                               : sizeof(CvxPowerTablePayload)];
  } deferred[4];
  UCHAR successPending;
  UCHAR successCount;
  // The EEPROM areas an operation reads, read before its lock is taken (cvxEepromRead).
  struct CvxEepromCopy* eeprom;
};

// EEPROM areas copied for one operation: `present` holds the CVX_EE_* bits read and
// `failed` those whose read failed.
enum : UCHAR { CVX_EE_HEAD = 0x01, CVX_EE_CALIB = 0x02, CVX_EE_LIMITS = 0x04 };
struct CvxEepromCopy {
  UCHAR present;
  UCHAR failed;
  UCHAR calib[kCalibAreaLength];
  UCHAR limits[kCvxLimitAreaLength];
};

// The per-measurement record of the closed loop.
struct CvxPaMeasurement {
  LONG detector[kCvxChains];
  UCHAR rateIndex;
  CHAR correction[kCvxChains];
  LONG measuredPower[kCvxChains];
  LONG expectedDetector[kCvxChains];
};

// The channel table's per-chain entry, as the Calvex tables use it.
#pragma pack(push, 1)
struct ChannelTxPowerEntry {
  UCHAR radioGain;
  UCHAR dspGain;
  CHAR powerIndex;  // the index whose gains are sent
  UCHAR baseIndex;  // the index before the temperature correction
  CHAR targetPower;  // half-dB
  UCHAR spare[3];
  LONG expectedPa;
};
#pragma pack(pop)
static_assert(sizeof(ChannelTxPowerEntry) == 12);
constexpr ULONG kChannelTxPowerEntries = 33;
constexpr ULONG kChannelTxPowerChainStart = 8;
constexpr ULONG kChannelTxPowerChainStride = 396;
static_assert(kChannelTxPowerChainStride == kChannelTxPowerEntries * sizeof(ChannelTxPowerEntry));
static_assert(kChannelTxPowerChainStart + kCvxChains * kChannelTxPowerChainStride <= kMibChannelInfoSize);
// Byte offsets of a ChannelCurrentInfo's head.
constexpr ULONG kChannelInfoNumber = 0;
constexpr ULONG kChannelInfoFlags = 1;
constexpr ULONG kChannelInfoMaxPower = 2;  // dBm

inline ChannelTxPowerEntry* cvxEntry(UCHAR* info, ULONG chain, ULONG entry) {
  return reinterpret_cast<ChannelTxPowerEntry*>(info + kChannelTxPowerChainStart + chain * kChannelTxPowerChainStride +
                                                entry * sizeof(ChannelTxPowerEntry));
}
inline LONG cvxChannelMaxPower(const UCHAR* info) { return static_cast<CHAR>(info[kChannelInfoMaxPower]); }

// The channel table and variable-length table lockers for one scope.
class CvxTableLock {
 public:
  CvxTableLock(CalibService* s, bool varLen) : mib_(s ? s->mib : nullptr) {
    request_.chTable = s ? s->chTable : nullptr;
    request_.varLenTable = varLen && s ? s->varLenTable : nullptr;
    held_ = mib_ && imibAquireTblLock(mib_, &request_, 0, "mcalibCvx") == NDIS_STATUS_SUCCESS;
  }
  ~CvxTableLock() { Release(); }
  void Release() {
    if (held_) imibReleaseTblLock(mib_, &request_, 0, "mcalibCvx");
    held_ = false;
  }
  bool held() const { return held_; }
  CvxTableLock(const CvxTableLock&) = delete;
  CvxTableLock& operator=(const CvxTableLock&) = delete;

 private:
  Mib* mib_;
  MibLockRequest request_{};
  bool held_ = false;
};

// Unless said otherwise the functions below run in a lower-MAC flow at up to
// DISPATCH_LEVEL with no MIB locker held: they take the channel-table locker (and the
// variable-length table's where an RXON or the report is read or written) themselves and
// send host commands only after releasing it. Payloads are the caller's; a sent command's
// copy lives in the flow's arena. Statuses: 0; 0xC0000001 for a missing record or channel
// information; 0xE0020001 for a missing argument where the operation's contract says so.

// ---- Tables (mcalib_cvx_txpower.cpp) -------------------------------------------------------
// The operation table of framework types 3 and 4.
extern const TxPowerOps kCvxTxPowerOps;

inline CvxTxPowerData* cvxData(CalibSlot* slot) {
  return slot ? static_cast<CvxTxPowerData*>(slot->txPowerData) : nullptr;
}

// Allocates and seeds the slot's transmit-power data (slot 1's initialiser). PASSIVE or
// DISPATCH, no lock; success, or WDRV_STATUS_BAD_ARGUMENT without a service or memory.
NDIS_STATUS mcalibCvxTxPowerInitData(CalibSlot* slot);
// Restarts the closed loop: every used chain correcting again, no steps or iterations yet.
// The record's lock held by the caller (or the record not yet shared).
void resetCvxTxPowCalibData(CvxTxPowerData* data);
// Frees the slot's transmit-power data and clears its pointer. No lock; nothing else may
// use the record any more.
void mcalibCvxTxPowerFree(CalibSlot* slot);
// Marks the tables inactive (no table is sent until the next set-up). The record's lock
// held by the caller (the operations table takes it).
void mcalibCvxTxPowerInvalidate(CalibSlot* slot);
// Loads the EEPROM calibration and computes every enabled channel's tables under the
// channel-table locker. The record's lock held by the caller; the status of the load.
NDIS_STATUS mcalibCvxTxSetChannels(CalibSlot* slot, FlowContext* flow, MacEvent* event);
// Slot 1's periodic function (the pass's 60 s run of the transmit-power slot). The
// record's lock held by the caller; a calibration run result (kCalibRunDone, or
// kCalibRunFailed without its data).
ULONG mcalibCvxTxPowerPeriodical(CalibSlot* slot, FlowContext* flow);
// The old-layout mark of the service's data-valid handler: CVX_TXP_NO_TEMPERATURE.
void mcalibCvxTxPowerMarkOldLayout(CalibSlot* slot);
NDIS_STATUS FillCvxTxPowerCalibCoeffs(CalibSlot* slot);
NDIS_STATUS origCvxTxPowerCalibUpdateChannels(CalibSlot* slot);
NDIS_STATUS cvxCvxTxPowerCalibUpdateChannels(CalibSlot* slot);
NDIS_STATUS cvxTxPowerCalibUpdateChannelDefaults(CalibSlot* slot);
NDIS_STATUS mcalibCvxCompensateForTemperatureDif(CalibSlot* slot, CvxTxPowerData* data, FlowContext* flow);
void cvxGetGainsForPowerIndex(const CvxTxPowerData* data, LONG index, LONG band, UCHAR* radioGain, UCHAR* dspGain);
// index clamped for the band being computed (0x94: at least 4 on band 1 outside
// diagnostic mode), else to 0..83.
LONG cvxClampIndex(const CvxTxPowerData* data, LONG x, LONG band);
LONG getCvxCurrentTemperature(CalibSlot* slot);
void prvCvxTxCalibCalcInterpulatedMeas(CalibSlot* slot, LONG band, LONG channel);
ULONG cvxGetCvxCorrectionClosestPowerIndex(CalibSlot* slot, LONG target, ULONG entry, ULONG chain, LONG temperature,
                                           LONG* index);
LONG origGetCvxCorrectionClosestPowerIndex(const CvxGroupCalibOrig* group, LONG target, bool* ok);
CvxChannelCorrectionEntry* getCvxTxCorrectionEntry(CvxTxPowerData* data, LONG band, LONG channel);
void cvxFillChannelCorrectionEntries(CvxTxPowerData* data);
LONG cvxGetRatePowerBackoff(ULONG entry);
LONG cvxEepromBackoff(ULONG entry);
// The RXON of a context (0 main, 1 second) as band/channel/isHt40/ctrlHigh; the caller holds
// the variable-length table's locker (no other lock is taken). Failure (nothing written) without an RXON.
NDIS_STATUS getCvxCurrentBandChannel(CalibSlot* slot, LONG* band, LONG* channel, LONG* isHt40, LONG* ctrlHigh,
                                     ULONG second);
NDIS_STATUS prvMmacCalibCvxGetEepromCalibVersion(CalibSlot* slot, UCHAR* version);
// The channel's current information (40 MHz record when isHt40, under channel - 4 when
// ctrlHigh) and, when eeprom is given, its EEPROM information; none when refused. The
// caller holds the channel-table locker and uses the pointers only under it.
UCHAR* cvxGetChannelCurrentInfo(CalibService* s, LONG band, LONG channel, LONG isHt40, LONG ctrlHigh,
                                UCHAR** eeprom);
// The 2.4 GHz limit area: false when it cannot be read; present when it holds limits.
bool cvxReadLimitArea(CalibSlot* slot, UCHAR* area, bool* present);
// The group record's rate maximum of the calibration version in force.
LONG cvxRateMax(const CvxTxPowerData* data, ULONG chain, ULONG group, ULONG entry);
inline bool cvxNewLayout(const CvxTxPowerData* data) { return data->calibVersion >= 4; }
inline ULONG cvxRevision(const CvxTxPowerData* data) { return data->hwRevision & kCvxRevisionMask; }
// a / m rounded half away from zero (0 for a == 0); m > 0. Pure.
LONG cvxRound(LONG a, LONG m);

// ---- Events and commands (mcalib_cvx_txpower_events.cpp) -----------------------------------
// Sends one command of the slot (no completion, no watchdog), or, while an operation holds
// the record's lock, keeps a copy of it for the operation's end. The send's status.
NDIS_STATUS cvxSendOrDefer(CalibSlot* slot, FlowContext* flow, UCHAR commandId, const void* payload, USHORT length);
// The success report to the upper MAC with the iteration count, likewise.
void cvxIndicateSuccessOrDefer(CalibSlot* slot, FlowContext* flow, UCHAR count);
NDIS_STATUS cvxSendPwrTableCmd(FlowContext* flow, CalibSlot* slot, ULONG type, CvxPowerTablePayload* payload);
NDIS_STATUS buildAndSendPwrTableCmd(CalibSlot* slot, FlowContext* flow, ULONG second);
// Copies every used chain's 26 gain pairs of a channel's information into the payload.
void cvxFillPayloadGains(const CvxTxPowerData* data, UCHAR* info, CvxPowerTablePayload* payload);
NDIS_STATUS mcalibCvxTxPowerSetUcodeTable(CalibService* service, PVOID rxon, ULONG rxonLength, FlowContext* flow);
NDIS_STATUS txCvxPowerCalibRxOnSent(CalibSlot* slot, PVOID rxon, ULONG rxonLength, FlowContext* flow);
void origCvxTxCalibChangeChannel(CalibSlot* slot, LONG band, LONG channel);
void cvxCvxTxCalibChangeChannel(CalibSlot* slot, LONG band, LONG channel, LONG isHt40, LONG ctrlHigh);
void cvxOnChannelSwitch(CalibSlot* slot, const UCHAR* payload, ULONG payloadLength, MacEvent* event,
                        CalibService* service);
NDIS_STATUS onChannelCvxPowerChange(CalibSlot* slot, FlowContext* flow, PVOID change, ULONG length);
void mcalibCvxTxPowerWowConfig(CalibService* service, FlowContext* flow, MacEvent* event, CalibSlot* slot);
NDIS_STATUS mcalibCvxTxPowerWowConfigStatus(CalibService* service, FlowContext* flow, CalibSlot* slot);
NDIS_STATUS mcalibCvxTxHandleSvOidTxPwrCalibControl(CalibSlot* slot, MacEvent* event, FlowContext* flow);
NDIS_STATUS mcalibCvxTxActivateSvOidTxPwrCalib(CalibSlot* slot, MacEvent* event, FlowContext* flow);
NDIS_STATUS mcalibCvxTxGetPower(CalibSlot* slot, UCHAR* request28);
// The wake-on-WLAN level index for a channel maximum in dBm.
USHORT cvxWowLevelIndex(LONG channelMaxDbm);

// ---- Closed loop (mcalib_cvx_txpower_loop.cpp) ----------------------------------------------
NDIS_STATUS mcalibCvxTxCheckResponse(CalibSlot* slot, PVOID data, ULONG length, FlowContext* flow);
NDIS_STATUS origCvxGetValidPaMeasurement(const TxResult* result, ULONG txStatus, CvxPaMeasurement* m,
                                         CvxTxPowerData* data, UCHAR* valid);
NDIS_STATUS cvxCvxGetValidPaMeasurement(CalibSlot* slot, const TxResult* result, ULONG txStatus, CvxPaMeasurement* m,
                                        CvxTxPowerData* data, UCHAR* valid);
// Reads `length` bytes of the EEPROM at `address` into `buffer`: from the operation's copy
// when it holds them; with the record's lock held and no copy, fails without reading
// (no call down under the lock); otherwise from the hardware layer. Caller owns `buffer`.
NDIS_STATUS cvxEepromRead(CalibSlot* slot, ULONG address, ULONG length, UCHAR* buffer);
NDIS_STATUS prvmNormalizeVdetForOzt(CalibSlot* slot, CvxTxPowerData* data, LONG reading, LONG* value);
LONG prvMcalibCvxCheckVdet(LONG value);
ULONG cvxUpdateVpCoefficientsForTemperature(CalibSlot* slot);
void mcalibCvxBuildVpTable(CvxTxPowerData* data);
void cvxTestMeasuredVdet(CalibSlot* slot, CvxPaMeasurement* m);
void origCvxFindMeasuredPower(const CvxVpTable* table, LONG detector, LONG* power);
void cvxCvxFindMeasuredPower(const CvxTxPowerData* data, ULONG chain, LONG detector, LONG* power);
void cvxLimitCorrectionStep(CvxPaMeasurement* m, CvxTxPowerData* data, ULONG chain);
NDIS_STATUS mcalibCvxCorrectPower(CalibSlot* slot, CvxTxPowerData* data, CvxPaMeasurement* m, FlowContext* flow);
