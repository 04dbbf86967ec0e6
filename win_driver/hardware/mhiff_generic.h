// The generic host-command vocabulary of the lower MAC: one record per command that a
// service fills, and one record per notification or response that the chip generation's
// parser fills. Four records (RXON, RXON-associated, add-station, link quality) are byte
// for byte the newest generation's wire form and are packed; the others are plain
// records whose field order is fixed but whose padding is the compiler's.
#pragma once

#include <stddef.h>

#include "platform/kernel/types.h"

// ---- Host command and notification ids of the per-generation tables --------------------
enum MhiffHostCommandId : UCHAR {
  HOST_NTF_ALIVE = 0x01,
  HOST_NTF_ERROR = 0x02,
  RxOnCommand = 0x10,
  RxOnAssocCommand = 0x11,
  AddStaCommand = 0x18,
  TxCommand = 0x1C,  // row 1 of the same id is the transmit response
  LinkQualityCommand = 0x4E,
  HOST_CMD_QUIET_PERIOD = 0x71,
  ChanSwitchCommand = 0x72,
  HOST_NTF_CHANNEL_SWITCH = 0x73,
  MeasureCommand = 0x74,
  HOST_NTF_MEASURE = 0x75,
  HOST_CMD_POWER_VECTOR = 0x77,
  HOST_NTF_PM_DEBUG_INFO = 0x7A,
  HOST_NTF_PM_DEBUG_INFO2 = 0x7B,
  HOST_NTF_UNROUTED_7C = 0x7C,
  ScanReqCommand = 0x80,
  HOST_CMD_RESERVED_137 = 0x89,
  HOST_CMD_RESERVED_138 = 0x8A,
  HOST_NTF_PNC = 0x8B,
  BeaconNotification = 0x90,
  TxBeaconCommand = 0x91,
  HOST_NTF_WHO_IS_AWAKE = 0x94,
  HOST_NTF_QUIET = 0x96,
  HOST_NTF_MEASURE_ABORT = 0x99,
  StatisticsNotification = 0x9D,
  HOST_NTF_CARD_STATE = 0xA1,
  HOST_NTF_MISSED_BEACONS = 0xA2,
  HOST_CMD_APSD = 0xA9,
  HOST_CMD_PAN_RXON = 0xB3,
  HOST_CMD_PAN_RXON_ASSOC = 0xB6,
  HOST_NTF_BF = 0xBB,
  RxPhyNotification = 0xC0,
  HOST_NTF_RX_MPDU = 0xC1,
  RxFrameNotification = 0xC3,
  HOST_NTF_RX_HDR_SEQUENCE = 0xC4,
};

// Rows of the host-command table.
constexpr ULONG kMhiffRowCommand = 0;   // generic record -> wire form
constexpr ULONG kMhiffRowReceived = 1;  // received wire form -> generic record

#pragma pack(push, 1)

// RXON, 52 bytes; Brisel and Tolvar take the first 44.
struct RxOnParams {
  UCHAR nodeAddress[6];
  UCHAR reserved6[2];
  UCHAR bssid[6];
  UCHAR reserved14[2];
  UCHAR secondAddress[6];
  UCHAR reserved22[2];
  UCHAR deviceType;  // 3 infrastructure, 5 connection kind 4, others the IBSS manager's
  UCHAR reserved25;
  USHORT rxChainWord;
  UCHAR ofdmBasicRates;  // bit 0 = 6 Mbit/s ... bit 7 = 54 Mbit/s
  UCHAR cckBasicRates;   // bit 0 = 1 Mbit/s ... bit 3 = 11 Mbit/s
  USHORT associationId;
  ULONG flags;  // bit 0 = 2.4 GHz band
  ULONG filterFlags;
  USHORT channel;
  UCHAR htSingleStreamBasicMcs;
  UCHAR htDualStreamBasicMcs;
  UCHAR htTripleStreamBasicMcs;  // newest generation only, as every byte from here on
  UCHAR reserved45;
  USHORT acquisitionData;
  UCHAR reserved48[4];
};
static_assert(sizeof(RxOnParams) == 52);

// RXON-associated update, 24 bytes.
struct RxOnAssocParams {
  ULONG flags;
  ULONG filterFlags;
  UCHAR ofdmBasicRates;
  UCHAR cckBasicRates;
  UCHAR reserved10[2];
  UCHAR htSingleStreamBasicMcs;
  UCHAR htDualStreamBasicMcs;
  UCHAR htTripleStreamBasicMcs;
  UCHAR reserved15;
  USHORT rxChainWord;
  USHORT acquisitionData;
  UCHAR reserved20[4];
};
static_assert(sizeof(RxOnAssocParams) == 24);

// Add-station body, 92 bytes: the first 92 bytes of a station record's information part.
// The bytes named only by place are filled by the station table and the key service.
struct AddStaParams {
  UCHAR mode;  // 0 = add
  UCHAR reserved1[3];
  UCHAR stationAddress[6];
  UCHAR reserved10[2];
  UCHAR stationNumber;
  UCHAR stationData13[35];  // bytes 13-47, reach every generation
  UCHAR stationData48[24];  // bytes 48-71, reach only the newest generation
  ULONG stationFlags;
  ULONG flagsMask;
  USHORT word80;
  USHORT initialRate;  // 16-bit rate word
  UCHAR byte84;
  UCHAR byte85;
  USHORT word86;
  UCHAR stationData88[4];  // newest generation only
};
static_assert(sizeof(AddStaParams) == 92);

// Link-quality command, 88 bytes: the retry series of sixteen rate words.
struct LinkQualityParams {
  UCHAR stationIndex;
  UCHAR byte1;
  USHORT word2;
  UCHAR parameters[16];
  ULONG rateWords[16];
  UCHAR tail[4];
};
static_assert(sizeof(LinkQualityParams) == 88);

// Channel-switch payload, 404 bytes; each generation sends one of the three power tables.
struct ChanSwitchParams {
  UCHAR band24;  // 1 when the new channel is in the 2.4 GHz band
  UCHAR radar;   // 1 when the new channel needs radar detection
  USHORT channel;
  ULONG rxOnFlags;
  ULONG filterFlags;
  ULONG switchTime;  // firmware beacon-time format
  UCHAR briselPowerTable[48];
  UCHAR tolvarPowerTable[132];
  UCHAR calvexPowerTable[208];
};
static_assert(sizeof(ChanSwitchParams) == 404);

// Body of HOST_CMD_APSD, sent as built.
struct ApsdParams {
  ULONG W0;  // flags
  ULONG W1;
  ULONG W2;
  ULONG W3;
  ULONG W4;
  ULONG W5;  // trigger period, microseconds
  ULONG W6;
};
static_assert(sizeof(ApsdParams) == 28);

// Body of HOST_CMD_QUIET_PERIOD, sent as built; times in the firmware beacon-time format.
struct QuietPeriodEntry {
  ULONG start;
  ULONG period;
  ULONG duration;
  ULONG spare;
};
struct QuietPeriodPayload {
  ULONG count;
  QuietPeriodEntry periods[3];
};
static_assert(sizeof(QuietPeriodPayload) == 52);

// Body of the firmware's channel-switch notification.
struct ChannelSwitchNotice {
  USHORT band;  // 1 = 2.4 GHz, else 5 GHz
  USHORT channel;
  ULONG status;  // 0 = switched
};
static_assert(sizeof(ChannelSwitchNotice) == 8);

#pragma pack(pop)

// ---- Transmit ----------------------------------------------------------------------------

// Generic transmit record (TxCommand, and embedded in the beacon, scan and measurement
// records).
struct TxCommandParams {
  USHORT frameLength;
  ULONG txFlags;
  UCHAR stationIndex;
  UCHAR tid;
  UCHAR securityControl;  // bits 0-2 cipher kind, bit 3 long-key flag
  UCHAR keyMaterial[24];  // Tolvar and Calvex receive the first 16 bytes
  ULONG timeLimit;        // 0xFFFFFFFF = none
  UCHAR ofdmRateMask;     // Brisel only
  UCHAR cckRateMask;      // Brisel only
  UCHAR firstRetryLimit;
  UCHAR secondRetryLimit;
  USHORT frameClass;  // 0-6
  USHORT furtherWord;
  ULONG rateWord;
  UCHAR rateIndex;  // Tolvar and Calvex only
  USHORT nextFragmentLength;
  USHORT nextFragmentWord;
  UCHAR nextFragmentControl;  // bits 0-2 used
  UCHAR nextFragmentFlags;    // Tolvar and Calvex use bits 3-7
  UCHAR briselExtraByte;
  // Set by the lower transmit service; the builders do not read them yet.
  ULONG firmwareRateWord;  // 0xFFFFFFFF on control frames, block-ack requests and session MPDUs
  USHORT stationValue;     // the station's index byte, with the station rate
  ULONG extraFlags;        // bit 0x10 with the station rate
  ULONG extraWord;
  USHORT triggerMark;      // APSD trigger frame
};

constexpr ULONG kMaxBeaconFrameLength = 2312;

struct TxBeaconParams {
  USHORT beaconWord;
  UCHAR beaconByte;
  TxCommandParams tx;  // the senders set transmit flag 0x10000 themselves
  UCHAR frame[kMaxBeaconFrameLength];
  USHORT frameLength;  // bytes of frame to send, appended behind the fixed part
};

constexpr ULONG kScanChannelListLength = 680;

struct ScanReqParams {
  USHORT firstScanWord;
  UCHAR scanByte;
  USHORT scanWords[3];
  ULONG scanDoubleWords[2];
  UCHAR scanParameters[8];
  ULONG probeAntenna;  // 2 = B, 4 = C, any other value = A
  UCHAR validChainMask;
  USHORT singleStreamChainMask;
  UCHAR mimoChainMask;
  TxCommandParams probe;
  UCHAR channelList[kScanChannelListLength];
  const UCHAR* probeFrame;  // appended behind the fixed part
  USHORT probeFrameLength;
  const UCHAR* extraBytes;  // appended behind the probe frame
  USHORT extraLength;
};

struct MeasureParams {
  USHORT word0;
  UCHAR byte2;
  UCHAR byte3;
  UCHAR byte4;
  UCHAR byte5;
  USHORT word6;
  ULONG dword8;
  ULONG dword12;
  ULONG dword16;
  ULONG dword20;
  USHORT word24;
  UCHAR block28[128];
  TxCommandParams tx;
  UCHAR block200[200];
};

// ---- Notifications and responses ---------------------------------------------------------

// Generic transmit result (the response to TxCommand, and the head of the beacon status).
struct TxResSpecifics {
  ULONG frameCount;
  USHORT retryWord;
  UCHAR responseByte;
  ULONG rateWord;
  UCHAR extendedFlag;
  UCHAR extendedByte1;
  UCHAR extendedByte2;
  UCHAR extendedByte3;
  UCHAR extendedByte4;
  USHORT extendedWord;
  ULONG mediaWord;
  ULONG firstStatus;  // low byte: the first frame's status, 1 and 0x40-0x43 = success
  USHORT firstStatusHigh;
  USHORT calvexWord;
  ULONG firstValue24;
  ULONG secondValue24;
  ULONG thirdValue24;
  UCHAR calvexByte;
  ULONG calvexDoubleWord;
  USHORT secondCalvexWord;
  USHORT closingWord;
};

// The generic transmit result under the name the rate-scaling and calibration services
// use, with the fields they read named. Failures are the frame retries of the response
// (the transmit service counts the same byte); the first link-quality index and the
// table generation come only from the Calvex translation (0 elsewhere); the aggregate's
// starting sequence number is the word behind the status entries.
using TxResult = TxResSpecifics;
inline UCHAR txResultStatusByte(const TxResult* r) { return static_cast<UCHAR>(r->firstStatus & 0xFF); }
inline UCHAR txResultFailureCount(const TxResult* r) { return static_cast<UCHAR>(r->retryWord & 0xFF); }
inline USHORT txResultRetries(const TxResult* r) { return r->retryWord; }
inline ULONG txResultRateWord(const TxResult* r) { return r->rateWord; }
inline UCHAR txResultFirstLqIndex(const TxResult* r) { return r->extendedByte1; }
inline UCHAR txResultTableGeneration(const TxResult* r) { return r->extendedByte2; }
inline ULONG txResultMediaTime(const TxResult* r) { return r->mediaWord; }  // µs
inline USHORT txResultAggregateStart(const TxResult* r) { return static_cast<USHORT>(r->closingWord & 0xFFF); }
// Calvex: the power-detector measurement of response byte 10 (bit 0 present, bits 1-7 the
// rate entry) and the three raw 24-bit readings of bytes 11-13, 14-16 and 17-19.
inline UCHAR txResultPaMeasurement(const TxResult* r) { return r->calvexByte; }
inline ULONG txResultPaReading(const TxResult* r, ULONG n) {
  return (n == 0 ? r->firstValue24 : n == 1 ? r->secondValue24 : r->thirdValue24) & 0xFFFFFF;
}
// Brisel: the power detector's reading, bits 23-31 of the response's status word (0-511).
inline ULONG txResultBriselDetector(const TxResult* r) { return (r->firstStatus >> 23) & 0x1FF; }
// Tolvar: the power amplifier detector words of chains A (n = 0) and B (n = 1), 24 bits each.
inline ULONG txResultTlzPaWord(const TxResult* r, ULONG n) {
  return (n == 0 ? r->firstValue24 : r->secondValue24) & 0xFFFFFF;
}
static_assert(offsetof(TxResult, frameCount) == 0 && offsetof(TxResult, retryWord) == 4 &&
              offsetof(TxResult, rateWord) == 8 && offsetof(TxResult, extendedByte1) == 13 &&
              offsetof(TxResult, extendedByte2) == 14 && offsetof(TxResult, mediaWord) == 20 &&
              offsetof(TxResult, firstStatus) == 24 && offsetof(TxResult, closingWord) == 54 &&
              sizeof(TxResult) == 56);

struct BeaconStatus {
  TxResSpecifics result;
  ULONG timestampLow;
  ULONG timestampHigh;
  ULONG beaconState;  // 1 = sent by this station
};

constexpr ULONG kStatisticsLength = 480;

struct StatisticsParams {
  UCHAR bytes[kStatisticsLength];  // the Tolvar and Calvex layout
};

// Byte offsets of the generic statistics record's fields, in their order (the Brisel
// notification is spread over the same layout). Counters are u32; the per-chain fields
// are three u32 for chains A, B, C.
namespace StatisticsOffset {
constexpr ULONG kFlags = 0;  // bits 16-31 channel, bit 1 band, bit 3 temperature valid
constexpr ULONG kOfdmFalseAlarms = 32;
constexpr ULONG kOfdmSecondErrors = 36;
constexpr ULONG kCckFalseAlarms = 112;
constexpr ULONG kCckSecondErrors = 116;
constexpr ULONG kChainNoise = 288;  // byte 0 noise, byte 1 energy
constexpr ULONG kStatisticsValid = 300;
constexpr ULONG kReceiverEnableTime = 304;
constexpr ULONG kChainSignal = 308;  // one byte used of each word
constexpr ULONG kChainSilence = 400;
constexpr ULONG kChainSnr = 412;
constexpr ULONG kRawTemperature = 424;  // i32
constexpr ULONG kClock = 436;           // the microcode's µs clock
}  // namespace StatisticsOffset
static_assert(StatisticsOffset::kChainSignal + 12 <= 320 && StatisticsOffset::kChainSnr + 12 <= StatisticsOffset::kRawTemperature);

constexpr ULONG kRxHeaderLength = 60;
constexpr ULONG kRxPhyDataMax = 20;

struct MeasurementBlock {
  UCHAR signal;
  UCHAR agc;
  USHORT zeroWord1;
  USHORT zeroWord2;
  USHORT headerWord18;
  USHORT headerWord16;
  UCHAR headerByte52;
  UCHAR headerByte53;
  ULONG headerDword4;
  ULONG headerDword8;
  ULONG headerDword12;
  ULONG chainSignal[3];  // chains A, B, C
  ULONG gainField;
  ULONG chainSecondByte[3];
  ULONG headerField20;
  ULONG chainLevel[3];
};

struct RxPhyParams {
  UCHAR phyDataLength;  // at most 20
  UCHAR headerByte2;
  UCHAR phyData[kRxPhyDataMax];
  MeasurementBlock measurement;
  UCHAR rxHeader[kRxHeaderLength];
};

// The part of the receive service's frame record that the frame converter fills. The
// converter does not clear it; its owner does before translation.
struct RxFrameInfo {
  UCHAR phyDataLength;
  const UCHAR* phyData;  // into the received payload
  UCHAR headerByte2;
  UCHAR headerByte3;
  USHORT frameLength;
  MeasurementBlock measurement;
  ULONG statusWord;  // the word behind the frame
};

// A host command in its generic form, as a lower-MAC service hands it down; after
// translation the payload points to the generation's wire form.
struct HostCommand {
  UCHAR commandId;
  USHORT length;         // payload bytes; 0 = the generation's fixed length
  PVOID payload;
  PVOID responseRecord;  // handed to the completion callback
  PVOID flowContext;     // the flow whose arena holds the translated copy
};
