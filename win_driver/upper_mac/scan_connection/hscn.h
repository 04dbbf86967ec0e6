// The upper MAC's scan service ("HMAC SCAN SERVICE", service id 6): serialises the
// periodic, policy, candidate and operating-system scans through one state machine, cuts
// them into jobs per band, obtains the radio from coexistence and the medium from the
// access-point policy, and sends each job down as MMAC_CMD_SCAN_REQUEST.
#pragma once

#include "win_driver/framework/flow.h"
#include "win_driver/lower_mac/core/mscan.h"

constexpr ULONG kHscnServiceId = 6;

// Creates the service (PASSIVE_LEVEL, from the upper service table): allocates the
// context (tag Vok2, 7 tries), subscribes its events and creates its timers. 0;
// 0xE0020001 for a missing argument; STATUS_UNSUCCESSFUL when the context or a
// subscription cannot be had.
NDIS_STATUS hscnAddService(FlowProcessor* fp, ULONG serviceId, MacService** out);

// Data of HMAC_EV_LOW_PRIORITY_SCAN_OVERRIDE, zeroed before it is filled: the scan
// service reads it as two 32-bit words, so `set` is the low byte of the second.
struct LowPriorityScanOverride {
  ULONG mask;  // override bits to set or clear
  UCHAR set;   // 1: set them; otherwise clear them
  UCHAR spare[3];
};
static_assert(sizeof(LowPriorityScanOverride) == 8);
// The direct links' override bit.
constexpr ULONG kScanOverrideDirectLink = 0x1;

// Data of HMAC_EV_SCAN_COMPLETE: the id of the event whose handling ended the attempt.
struct ScanCompleteRecord {
  ULONG cause;
};

// Optional data of HMAC_EV_SCAN_TRIGGER (none: a periodic trigger), followed by
// channelCount ScanTriggerChannel entries.
struct ScanTriggerRecord {
  ULONG flags;  // bit 0: a policy request
  UCHAR bypass;  // 1: skip the scan-allowed decision
  UCHAR spare0[3];
  ULONG ssidLength;
  UCHAR ssid[32];
  UCHAR channelCount;
  UCHAR spare1[19];  // the channel entries start at 64
};
static_assert(sizeof(ScanTriggerRecord) == 64);
struct ScanTriggerChannel {
  ULONG band;  // 0 2.4 GHz, 1 5 GHz
  UCHAR channel;
  UCHAR spare[11];
};
static_assert(sizeof(ScanTriggerChannel) == 16);

// ScanRequestParams, the buffer of MMAC_CMD_SCAN_REQUEST: the byte offsets of its fields
// (little-endian). The command carries kParamsLength bytes plus the probe template.
namespace ScanRequestParams {
constexpr ULONG band = 8;
constexpr ULONG suspendTime = 12;
constexpr ULONG channelCount = 16;
constexpr ULONG channels = 20;  // kMaxChannels ScanChannelEntry records
constexpr ULONG kChannelEntry = 16;
constexpr ULONG kMaxChannels = 32;
constexpr ULONG ssidCount = 532;
constexpr ULONG ssids = 536;
constexpr ULONG kSsidEntry = 36;
constexpr ULONG kMaxSsids = 20;
constexpr ULONG fromOid = 1256;
constexpr ULONG forced = 1257;
constexpr ULONG notLast = 1258;
constexpr ULONG fragRatio = 1260;
constexpr ULONG isFragmented = 1264;
constexpr ULONG passiveAdded = 1265;
constexpr ULONG maxOutOfChTime = 1268;
constexpr ULONG lastFragDwellTime = 1272;
constexpr ULONG beaconInterval = 1276;
constexpr ULONG templateLength = 1280;
constexpr ULONG rxChainMode = 1284;
constexpr ULONG probeFlag = 1288;
constexpr ULONG kTemplate = 1290;
constexpr ULONG kParamsLength = 1292;
}  // namespace ScanRequestParams

// ScanChannelEntry, one channel record of ScanRequestParams::channels: the byte offsets of
// its fields within the record.
namespace ScanChannelEntry {
constexpr ULONG channel = 0;
constexpr ULONG probeMask = 4;      // u32: bit 0 probe, bit k+1 also for SSID entry k
constexpr ULONG pending = 9;        // 1 until the channel's result arrives
constexpr ULONG activeDwell = 10;   // u16, ms
constexpr ULONG passiveDwell = 12;  // u16, ms
}  // namespace ScanChannelEntry

// Both sides of the command read one layout.
static_assert(ScanRequestParams::band == kScanJobBand && ScanRequestParams::suspendTime == kScanJobCopiedWord &&
              ScanRequestParams::channelCount == kScanJobChannelCount &&
              ScanRequestParams::channels == kScanJobChannels &&
              ScanRequestParams::kChannelEntry == kScanJobChannelEntry &&
              ScanRequestParams::ssidCount == kScanJobSsidCount && ScanRequestParams::ssids == kScanJobSsids &&
              ScanRequestParams::kSsidEntry == kScanJobSsidEntry &&
              ScanRequestParams::maxOutOfChTime == kScanJobScaledWord &&
              ScanRequestParams::templateLength == kScanJobProbeLength &&
              ScanRequestParams::rxChainMode == kScanJobRotate && ScanRequestParams::probeFlag == kScanJobBand5Word &&
              ScanRequestParams::kTemplate == kScanJobProbe && ScanRequestParams::kMaxChannels == kScanJobMaxChannels &&
              ScanRequestParams::kMaxSsids == kScanSsidSlots);
