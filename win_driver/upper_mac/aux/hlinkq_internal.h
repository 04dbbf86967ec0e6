// The link-quality service's record and the operations its files share.
#pragma once

#include "win_driver/framework/bss_description.h"
#include "win_driver/framework/mib_bss_into.h"
#include "win_driver/framework/vorn.h"
#include "win_driver/lower_mac/core/mmac_ordinals.h"
#include "win_driver/upper_mac/aux/hlinkq.h"

constexpr ULONG kLinkQualServiceId = 15;
constexpr ULONG kLinkQualPoolTag = 0x326B6F56;  // "Vok2"
constexpr ULONG kLinkQualMissedWindow = 10;
constexpr ULONG kLinkQualRssiWindow = 50;
constexpr LONG kRssiIndexOffset = 95;  // an RSSI index is dBm + 95
constexpr LONG kNoiseUnknown = 0x7FFFFFFF;
constexpr ULONG kChannelLoadRuleOff = 0xFFFFFFFF;

// Upper registry rows the service copies.
constexpr ULONG kRegRoamingChannelLoadRule = 57;
constexpr ULONG kRegHdEnabled = 122;
constexpr ULONG kRegHdSafetyMargin = 131;
constexpr ULONG kRegHdLinkApproximationAlgo = 133;

// Lower ordinals read and written.
constexpr USHORT kLqLowerProtectionMode = 4;
constexpr USHORT kLqLowerMacType = 957;
constexpr USHORT kLqLowerSupportedRates = 961;
constexpr USHORT kLqLowerHtRateMask = 962;
constexpr USHORT kLqLowerBeaconTimerUnit = 1385;
constexpr USHORT MIB_LINK_AVERAGE_RSSI = 1478;

struct HLinkQualService {
  MacService head;
  Mib* mib;
  MibOrdinalTable* ord;
  MibBssTable* bssTable;
  ULONG beaconDivisor;  // never 0
  SampleStatistics missedBeacons;  // percent × 128
  SampleStatistics rssi;           // RSSI index × 128
  UCHAR windowsCreated;  // open (associated); the storage lives from creation to halt
  ULONG64 lastReportTime;
  ULONG noiseSampleValidity;
  UCHAR perFrameNoise;  // MAC type 0: frames carry their own noise figure
  ULONG hdEnabled;
  ULONG hdLinkApproximationAlgo;
  ULONG hdSafetyMargin;
  ULONG channelLoadRule;  // percent, or kChannelLoadRuleOff
  MibSpinLockRecord lock;  // both windows, the times, the report flag; taken before the BSS table's locker
  ULONG64 lastRateRefreshTime;
  UCHAR reportPending;
  MibRecordIterator iterator;  // the records of one received frame's BSSID, under both locks
};

inline HLinkQualService* linkQualOf(MacService* service) { return reinterpret_cast<HLinkQualService*>(service); }

// What one received frame tells: its RSSI index (dBm + 95), its noise index (dBm + 95,
// kNoiseUnknown when not known), the quality fraction, and whether it is a beacon or a
// probe response.
struct LinkQualSample {
  LONG rssiIndex;
  LONG noiseIndex;
  ULONG qualityNumerator;
  ULONG qualityDenominator;
  bool beaconOrProbeResponse;
};

// ---- Updates (hlinkq_update.cpp); the caller holds the service lock and the BSS table's
// locker ------------------------------------------------------------------------------------
// The RSSI average (an active entry's goes through the 50-sample window), then SNR, noise
// and signal quality. 0, or the failed read of the silence RSSI.
NDIS_STATUS prvhLinkQualUpdateRssi(HLinkQualService* s, BssDescription* d, const LinkQualSample* sample, bool active);
NDIS_STATUS hLinkQualityUpdateSnr(HLinkQualService* s, BssDescription* d, const LinkQualSample* sample, bool active);
// Recomputes an entry's expected rate (criterion MATCHING_ESTIMATED_TX_RATE, Mbit/s) and
// throughput (criterion MATCHING_ESTIMATED_THROUGHPUT, kbit/s), and a non-active entry's
// link quality. Always 0: a failed table look-up leaves rate and throughput 0.
NDIS_STATUS prvhLinkUpdateTxrateThroughput(HLinkQualService* s, BssDescription* d, bool active);
// Link quality 0-99 of an RSSI in dBm.
UCHAR prvhLinkQualFromRssi(LONG rssi);

// Lower ordinals through the adaptation layer.
NDIS_STATUS linkQualLowerGet(HLinkQualService* s, USHORT ordinal, ULONG* value);
NDIS_STATUS linkQualLowerSet(HLinkQualService* s, USHORT ordinal, ULONG value);
