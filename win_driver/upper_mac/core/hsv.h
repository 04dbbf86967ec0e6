// The upper diagnostic service (service 10, "HMAC SV SERVICE"): the OID_SV_ requests and
// the text views of OID_SV_VORN, with the records the views' participants deposit.
#pragma once

#include "platform/ndis/ndis.h"
#include "win_driver/framework/flow.h"
#include "win_driver/framework/mib.h"
#include "win_driver/framework/vorn.h"

constexpr ULONG kHsvServiceId = 10;
constexpr ULONG kHsvViewCount = 19;
constexpr ULONG kHsvVornHeaderBytes = 16;

// Creates the service (PASSIVE_LEVEL): context, reset record, subscriptions. 0,
// NDIS_STATUS_FAILURE when it cannot be had, 0xE0020001 for a missing argument.
NDIS_STATUS hsvAddService(FlowProcessor* fp, ULONG serviceId, MacService** out);

// ---- View records --------------------------------------------------------------------
// The scratch area of a record view is a VornAllocBuffer whose `result` is the slot array
// (one pointer a slot); each participant takes room with prvVORNallocFromBuffer and puts
// the record's address in its slot.

// Views 11 and 12, slot 0.
struct VornBssSummary {
  MibBssKey activeKey;  // zero without an active record
  ULONG bandIndex;      // 0 "A", 1 "B", 2 "G", 3 none
  ULONG completedScans;
  ULONG allowedEntryAge;  // seconds
  void** lines;
  ULONG lineCount;
};
// View 11's line: the description's first 48 bytes (SSID length at 12, SSID at 16).
struct VornBssLine1 {
  UCHAR description[48];
  LONGLONG lastSeen;  // system time, 100 ns
  UCHAR channel;
  LONG rssi;
  UCHAR dtimCount;
  UCHAR dtimPeriod;
  USHORT beaconInterval;
  UCHAR clientPower;
  ULONG bssType;  // 0 IBSS, 1 BSS, 2 PIBSS
};
struct VornBssLine2 {
  UCHAR description[48];
  UCHAR channel;
  UCHAR capabilities[14];  // columns 1 to 14
};

// An element of id, length and up to 255 bytes.
struct VornElement {
  UCHAR id;
  UCHAR length;
  UCHAR data[255];
};
static_assert(sizeof(VornElement) == 257);

// View 13: slot 0 the lower record, slot 1 the upper one.
struct VornLower11dRecord {
  UCHAR enabled;
  ULONG currentChannel;
  ULONG s31Tpc;
  VornElement supportedChannels;  // pairs {first channel, number of channels}
  ULONG currentBand;              // 0 the 2.4 GHz band, 1 the 5 GHz band
  VornElement eeprom24;
  VornElement eeprom52;
  VornElement received;
  VornElement merged24;
  VornElement merged52;
};
struct VornUpper11dRecord {
  ULONG txPower;
  ULONG userManualPercent;
  ULONG skuMaximum;
  ULONG tpc11h;
  VornElement country;
};

// View 14: slot 0 the upper record, slot 1 the lower power service's 112-byte record.
struct VornUpperBssRecord {
  UCHAR bandFlags;  // 4 the 5 GHz band allowed, 1 B, 2 G
  ULONG bandIndex;
  ULONG bssType;  // 5 without an active BSS
  USHORT version[4];
  ULONG channel;
  ULONG recommendedBand;
};
struct VornLowerBssRecord {
  char ucodeVersion[72];
  ULONG txPower;  // dBm
  ULONG rtsThreshold;
  ULONG fragmentationThreshold;
  ULONG antenna;  // bit 8: antenna A received last
  ULONG rateMask;
  ULONG protection;  // 0 CTS-to-self
  ULONG lastRate;
  ULONG powerMode;
  ULONG ibssChannel24;
  ULONG ibssChannel52;
};
static_assert(sizeof(VornLowerBssRecord) == 112);

// View 15: slot 0 the upper link-quality record, slot 1 the lower one.
struct VornUpperStatsRecord {
  ULONG missedBeacons;
  LONG rssi;  // dBm
};
// Per-rate counts in the order 6, 9, 12, 18, 24, 36, 48, 54, 1, 2, 5.5, 11 Mbit/s.
struct VornLowerStatsRecord {
  ULONG txPackets;
  ULONG txBytes;
  ULONG rxPackets;
  ULONG rxBytes;
  ULONG retried;
  ULONG reserved;
  ULONG txErrors;
  ULONG txAborts;
  ULONG txPerRate[12];
  ULONG rxPerRate[12];
  ULONG fragmentsSent;
};

// View 18: slot 0, the lower coexistence service's record.
struct VornCoexRecord {
  ULONG enabled;
  ULONG radioOwned;
  ULONG forcedVector;
  ULONG registryMode;  // 1 = CM
  ULONG currentMode;   // 1 = CM
  UCHAR states[6];     // RF-on state, RF-on flow, scan, connect, zPan, debug
  ULONG openEnvelopes[16];
  UCHAR registryPriorities[16][4];  // RP, WP, -, flags
  UCHAR currentPriorities[16][4];
};

// The print routines (the request's flow, PASSIVE_LEVEL): the view's text from its slots.
// A slot left empty stops the text there (two breadcrumbs).
void hsvPrintBssTblBasic1View(VornViewContext* context);
void hsvPrintBssTblBasic2View(VornViewContext* context);
void hsvPrint11dView(VornViewContext* context);
void hsvPrintBssView(VornViewContext* context);
void hsvPrintStatisticsView(VornViewContext* context);
void hsvPrintCoexistenceView(VornViewContext* context);
