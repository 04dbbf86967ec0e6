// The lower MAC's scan service ("MMAC SCAN SERVICE", service id 13): turns a scan job of
// the upper MAC into the microcode's ScanReqCommand with the chains it chooses, holds the
// power-save (APSD) mode off while the scan runs, aborts a running scan, and reports a
// refused scan upward. Reached only through events.
#pragma once

#include "win_driver/framework/flow.h"
#include "win_driver/framework/status.h"
#include "win_driver/hardware/mhiff_generic.h"
#include "win_driver/lower_mac/core/mmac_ordinals.h"

constexpr ULONG kMscanServiceId = 13;

constexpr UCHAR HOST_CMD_SCAN_ABORT = 129;

// The ScanJobRequest buffer of MMAC_CMD_SCAN_REQUEST (little-endian byte offsets).
constexpr ULONG kScanJobBand = 8;  // 0 = 2.4 GHz, otherwise 5 GHz
constexpr ULONG kScanJobCopiedWord = 12;
constexpr ULONG kScanJobChannelCount = 16;
constexpr ULONG kScanJobChannels = 20;
constexpr ULONG kScanJobChannelEntry = 16;  // +0 channel, +4 u32 word, +9 include, +10/+12 dwell
constexpr ULONG kScanJobSsidCount = 532;
constexpr ULONG kScanJobSsids = 536;
constexpr ULONG kScanJobSsidEntry = 36;  // u32 length (at most 32), 32 bytes
constexpr ULONG kScanJobScaledWord = 1268;
constexpr ULONG kScanJobProbeLength = 1280;
constexpr ULONG kScanJobRotate = 1284;
constexpr ULONG kScanJobBand5Word = 1288;
constexpr ULONG kScanJobProbe = 1290;
// Channel entries fit between the list's start and the SSID area.
constexpr ULONG kScanJobMaxChannels = (kScanJobSsidCount - kScanJobChannels) / kScanJobChannelEntry;
constexpr ULONG kScanSsidSlots = 20;
constexpr ULONG kScanSsidElement = 34;
constexpr ULONG kScanChannelRecord = 12;
// Room of one host command: the 4,096-byte slot holds the 4-byte header and the command,
// and the descriptor's 12-bit length field must carry header and command together.
constexpr ULONG kScanCommandSlot = 4091;

// Creates the service through the lower MAC's service list (PASSIVE_LEVEL): allocates it
// (tag Vok2, 7 attempts), names it and subscribes its events. 0; STATUS_UNSUCCESSFUL
// without a flow processor or when the record or a subscription cannot be had.
NDIS_STATUS mscnAddService(FlowProcessor* fp, ULONG serviceId, MacService** out);

// A scan job as read from its MMAC_CMD_SCAN_REQUEST buffer, checked; its pointers point
// into the buffer.
struct ScanJobRequest {
  ULONG band;  // 0 = 2.4 GHz, 1 = 5 GHz
  ULONG copiedWord;
  ULONG scaledWord;  // the job's value times 1024
  USHORT band5Word;
  ULONG rotate;
  const UCHAR* channels;  // channelCount entries of kScanJobChannelEntry bytes
  ULONG channelCount;
  ULONG included;  // entries whose include flag is 1
  const UCHAR* ssids;  // ssidCount entries of kScanJobSsidEntry bytes, lengths checked
  ULONG ssidCount;     // at most kScanSsidSlots
  const UCHAR* probe;
  USHORT probeLength;
  ULONG total;  // the command's total length for the fixed length given
};

// Reads a job buffer of `length` bytes for a command of `fixedLength` bytes. Pure; any
// IRQL. 0; STATUS_UNSUCCESSFUL for a zero probe length; 0xC0010015 when a count or length
// does not fit the buffer, an SSID is longer than 32 bytes, or the command would not fit
// its slot.
NDIS_STATUS mscnParseScanJob(const UCHAR* job, ULONG length, ULONG fixedLength, ScanJobRequest* out);
