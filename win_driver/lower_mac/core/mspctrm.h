// The lower MAC's spectrum service ("MmacSpectrum", service id 5): the channel table built
// from the EEPROM (or the registry), the channel masks, transmit-power limits, 802.11d
// country data, 802.11h quiet periods and channel switch; and the radar service
// ("MmacRadar", service id 6) with the driver-wide radar thresholds. Both are reached only
// through events of the lower MAC's flow processor.
#pragma once

#include "win_driver/framework/flow.h"
#include "win_driver/framework/mib.h"
#include "win_driver/framework/status.h"
#include "win_driver/hardware/mhiff_generic.h"
#include "win_driver/lower_mac/core/mmac_ordinals.h"
#include "win_driver/lower_mac/core/mcnct.h"

constexpr ULONG kMspctrmServiceId = 5;
constexpr ULONG kMrdrServiceId = 6;

// Value indices of the registry integers the services read.
constexpr ULONG kMmacRegConnectionPriority = 0;
constexpr ULONG kMmacRegIbssTxPower = 13;
constexpr ULONG kMmacRegRadarTuneTime = 18;
constexpr ULONG kMmacRegRadarCloseChanTime = 19;  // minutes
constexpr ULONG kMmacRegRadarMode = 20;
constexpr ULONG kMmacRegTGhFtrFlags = 21;
constexpr ULONG kMmacRegIeee11dMode = 22;
constexpr ULONG kMmacRegBand52LimitTxPower = 23;
constexpr ULONG kMmacRegBand24LimitTxPower = 24;
constexpr ULONG kMmacRegJpnLegacyChannels = 134;
// Rows of the registry string table.
constexpr ULONG kMmacRegStrBand52LimitChannels = 2;
constexpr ULONG kMmacRegStrBand24LimitChannels = 3;

// Channel flag bits beyond the framework's.
constexpr UCHAR kChannelFlag40 = 0x40;

// Byte positions in a channel's current information (20 MHz and 40 MHz alike).
constexpr ULONG kChInfoChannel = 0;
constexpr ULONG kChInfoFlags = 1;
constexpr ULONG kChInfoLimit = 2;
constexpr ULONG kChInfoRegulatoryMax = 3;
constexpr ULONG kChInfoFloor = 4;
constexpr ULONG kChInfoPowerEntries = 8;  // three chains of 33 entries of 12 bytes
constexpr ULONG kChInfoPowerEntriesPerChain = 33;
constexpr ULONG kChInfoPowerEntryLength = 12;
// Byte positions in a channel's EEPROM information.
constexpr ULONG kChEepFlags = 0;
constexpr ULONG kChEepMax = 1;
constexpr ULONG kChEepFloor = 2;
constexpr ULONG kChEepSide = 3;  // 40 MHz: 1 extension above, 3 below, 4 either
// Country data.
constexpr ULONG kChCountryListed = 0;
constexpr ULONG kChCountrySet = 1;
constexpr ULONG kChCountryMax = 2;

// Side byte of a 40 MHz EEPROM record.
constexpr UCHAR kFatSideAbove = 1;
constexpr UCHAR kFatSideBelow = 3;
constexpr UCHAR kFatSideEither = 4;

// ---- Request and event layouts (little-endian, byte offsets) ---------------------------
// MMAC_CMD_SUPPORTED_CHANNELS: u32 band; u32 type; byte count; byte channel; 2 spare;
// then the data. The answer needs kSupportedChannelsOverhead bytes beside the data.
constexpr ULONG kSupportedChannelsBand = 0;
constexpr ULONG kSupportedChannelsType = 4;
constexpr ULONG kSupportedChannelsCount = 8;
constexpr ULONG kSupportedChannelsChannel = 9;
constexpr ULONG kSupportedChannelsData = 12;
constexpr ULONG kSupportedChannelsOverhead = 20;

// MMAC_CMD_DFS_CHANNEL: u32 band; u32 result; u16 channel (in and out); 2 spare; u32 radar
// tune time (out).
constexpr ULONG kDfsBand = 0;
constexpr ULONG kDfsResult = 4;
constexpr ULONG kDfsChannel = 8;
constexpr ULONG kDfsTuneTime = 12;
constexpr ULONG kDfsRequestLength = 16;

// MMAC_CMD_POWER_CONSTRAINT and the two records of the service.
struct PowerConstraintRecord {
  ULONG band;
  UCHAR channel;
  UCHAR kind;   // 0 power constraint (value: ceiling, dBm), 1 cell power (value: reduction, dB)
  UCHAR value;
  UCHAR spare;
};
static_assert(sizeof(PowerConstraintRecord) == 8);

// Data of MMAC_EV_CHANNEL_POWER_CHANGE, for calibration.
struct ChannelPowerChange {
  UCHAR channel;
  UCHAR spare[3];
  ULONG band;
  UCHAR targetPower;  // 0: recompute from the channel's limit
  UCHAR spare2[3];
};
static_assert(sizeof(ChannelPowerChange) == 12);

// Data of MMAC_EV_CHANNEL_GETS_PASSIVE, for the measurement service.
struct ChannelGetsPassive {
  ULONG band;
  UCHAR channel;
  UCHAR spare[3];
};
static_assert(sizeof(ChannelGetsPassive) == 8);

// Data of MMAC_EV_HD_TX_POWER_CONSTRAINT: u32 active; byte limit; 3 spare; u32 band; byte
// channel.
constexpr ULONG kHdActive = 0;
constexpr ULONG kHdLimit = 4;
constexpr ULONG kHdBand = 8;
constexpr ULONG kHdChannel = 12;
constexpr ULONG kHdRecordLength = 13;

// MMAC_CMD_SPECTRUM_108: u32 band; byte current channel; the country element as received.
constexpr ULONG kCountryRequestBand = 0;
constexpr ULONG kCountryRequestChannel = 4;
constexpr ULONG kCountryRequestElement = 5;

// MMAC_CMD_CHANNEL_SWITCH_NOTIFY: u32 band; byte channel.
constexpr ULONG kSwitchNoticeRequestLength = 5;

// OID_VOKRA_TX_POWER_CONTROL: u16 control word; i16 percentage 0-100.
// OID_SV_POWER_TARGET_CONTROL: byte power; byte channel; byte band; byte spare.
constexpr ULONG kTxPowerControlLength = 4;
constexpr ULONG kPowerTargetLength = 4;

// MMAC_CMD_QUIET_IE: three 8-byte Quiet elements {id; length; count; period; u16
// duration TU; u16 offset TU}, u32 elements used at 24, u32 reference beacon time at 56.
constexpr ULONG kQuietElementLength = 8;
constexpr ULONG kQuietRequestUsed = 24;
constexpr ULONG kQuietRequestReference = 56;
constexpr ULONG kQuietRequestLength = 60;
constexpr ULONG kQuietPeriodsMax = 3;

// MMAC_CMD_CHANNEL_SWITCH (other bytes are not read).
constexpr ULONG kSwitchRequestChannel = 5;
constexpr ULONG kSwitchRequestCount = 6;
constexpr ULONG kSwitchRequestOffset = 9;  // secondary channel: 1 above, 3 below, else none
constexpr ULONG kSwitchRequestReference = 64;
constexpr ULONG kSwitchRequestBand = 200;
constexpr ULONG kSwitchRequestForce = 204;
constexpr ULONG kSwitchRequestLength = 208;

// MMAC_CMD_IBSS_RADAR_DETECTION: u32 band (not read); u16 channel.
constexpr ULONG kIbssRadarRequestLength = 6;
// OID_SV_RADAR_THRESHOLD: six i16 thresholds.
constexpr ULONG kRadarThresholdRows = 6;
constexpr ULONG kRadarThresholdLength = 12;
constexpr SHORT kRadarThresholdInitial = 6;

// OID_SV_CHANNEL_TBL answers a 40-byte header {u32 bands; u32 channels per band; u32
// record length; zeros} and the records of both bands.
constexpr ULONG kChannelTableDumpHeader = 40;
constexpr ULONG kChannelTableDumpLength =
    kChannelTableDumpHeader + kMibChannelBands * kMibChannelsPerBand * sizeof(MibChannelRecord);
static_assert(kChannelTableDumpLength == 1240360);

// The 802.11d view record: u32 MIB_CHANNEL_MAX_TX_POWER; i32 percentage; u32
// MIB_TX_POWER_HW_LIMIT; u32 cell-power value; the country element (2 + L bytes, the rest
// of its 257 zero).
constexpr ULONG kVorn11dRecordLength = 276;
constexpr ULONG kVorn11dElement = 16;
constexpr ULONG kVorn11dElementRoom = 257;

// ---- Services ------------------------------------------------------------------------
// Create the services through the lower MAC's service list (PASSIVE_LEVEL): allocate (tag
// Vok2, 7 attempts), name, subscribe. 0; STATUS_UNSUCCESSFUL without a flow processor or
// when the record or a subscription cannot be had.
NDIS_STATUS mSpctrmAddService(FlowProcessor* fp, ULONG serviceId, MacService** out);
NDIS_STATUS mrdrAddService(FlowProcessor* fp, ULONG serviceId, MacService** out);

// Shared handlers of the lower MAC's services (handler form of the flow processor).
// mmacHandleEvIgnore: 0 when service, flow and event are present, else STATUS_UNSUCCESSFUL.
NDIS_STATUS mmacHandleEvIgnore(MacService* service, FlowContext* flow, MacEvent* event);
// Post MMAC_EV_SETUP_COMPLETE into the same flow. mmacHandleEvPostSetupComplete: 0, or
// 0xE0020001 for a missing argument (a failed post is returned). The other two return 0
// also when the post fails (nothing posted); a missing argument gives STATUS_UNSUCCESSFUL
// (mUtil...) or 0xE0020001 (util...).
NDIS_STATUS mmacHandleEvPostSetupComplete(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS mUtilHandleEvPostSetupComplete(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS utilHandleEvPostSetupComplete(MacService* service, FlowContext* flow, MacEvent* event);

// Rebuilds the whole channel table for event MMAC_EV_EEPROM_READY or MMAC_EV_SKU (the
// service's own flow, under the channel table's locker for each band step). 0, or
// STATUS_UNSUCCESSFUL (an unreadable EEPROM, a failed store).
NDIS_STATUS mSpctrmFillChanTable(MacService* service, ULONG eventId);
// Writes the four channel masks to the adapter's registry configuration. PASSIVE_LEVEL
// (at a raised level it writes nothing and returns 0). 0, or STATUS_UNSUCCESSFUL.
NDIS_STATUS mSpctrmWriteChannelMask(MacService* service);
