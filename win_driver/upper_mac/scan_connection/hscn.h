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

// ScanRequestParams, the buffer of MMAC_CMD_SCAN_REQUEST (little-endian byte offsets).
// The command carries kScanParamsLength bytes plus the probe template.
namespace scanparams {
constexpr ULONG kBand = 8;
constexpr ULONG kSuspendTime = 12;
constexpr ULONG kChannelCount = 16;
constexpr ULONG kChannels = 20;
constexpr ULONG kChannelEntry = 16;  // +0 channel, +4 probeMask, +9 pending, +10 active, +12 passive dwell
constexpr ULONG kMaxChannels = 32;
constexpr ULONG kSsidCount = 532;
constexpr ULONG kSsids = 536;
constexpr ULONG kSsidEntry = 36;
constexpr ULONG kMaxSsids = 20;
constexpr ULONG kFromOid = 1256;
constexpr ULONG kForced = 1257;
constexpr ULONG kNotLast = 1258;
constexpr ULONG kFragRatio = 1260;
constexpr ULONG kIsFragmented = 1264;
constexpr ULONG kPassiveAdded = 1265;
constexpr ULONG kMaxOutOfChTime = 1268;
constexpr ULONG kLastFragDwellTime = 1272;
constexpr ULONG kBeaconInterval = 1276;
constexpr ULONG kTemplateLength = 1280;
constexpr ULONG kRxChainMode = 1284;
constexpr ULONG kProbeFlag = 1288;
constexpr ULONG kTemplate = 1290;
constexpr ULONG kParamsLength = 1292;
}  // namespace scanparams

// Both sides of the command read one layout.
static_assert(scanparams::kBand == kScanJobBand && scanparams::kSuspendTime == kScanJobCopiedWord &&
              scanparams::kChannelCount == kScanJobChannelCount && scanparams::kChannels == kScanJobChannels &&
              scanparams::kChannelEntry == kScanJobChannelEntry && scanparams::kSsidCount == kScanJobSsidCount &&
              scanparams::kSsids == kScanJobSsids && scanparams::kSsidEntry == kScanJobSsidEntry &&
              scanparams::kMaxOutOfChTime == kScanJobScaledWord && scanparams::kTemplateLength == kScanJobProbeLength &&
              scanparams::kRxChainMode == kScanJobRotate && scanparams::kProbeFlag == kScanJobBand5Word &&
              scanparams::kTemplate == kScanJobProbe && scanparams::kMaxChannels == kScanJobMaxChannels &&
              scanparams::kMaxSsids == kScanSsidSlots);
