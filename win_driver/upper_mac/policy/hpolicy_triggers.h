// Roam triggers and link monitoring of the policy service: handlers, the TX-rate threshold
// and the layout of the policy's BSS-table view.
#pragma once

#include <cstddef>

#include "win_driver/upper_mac/policy/hpolicy_internal.h"

constexpr ULONG kRoamTriggerTickMs = 200;

// OID_SV_BSS_TBL_FLD_POLICY's reply: the header, then one row per BSS record.
#pragma pack(push, 1)
struct SvPolicyBssTableHeader {
  ULONG rowCount;
  USHORT version;  // 4
  UCHAR neighborList[984];
  UCHAR directedRoamList[984];
};
struct SvPolicyBssTableRow {
  UCHAR active;  // 1 for the active BSS
  UCHAR bssid[6];
  ULONG ssidLength;  // written only for 1-32
  UCHAR ssid[32];
  LONG rssi;  // dBm
  LONG estimatedTxRate;
  LONG estimatedThroughput;
  UCHAR reserved[12];  // not written
  ULONG consecutiveMissedBeacons;
  ULONG noMatch;
  ULONG roamTriggerFlags;
  LONG priority;
  struct {
    LONG value;
    LONG weight;
  } criteria[kMatchingCriteria];
  ULONG phy;  // 0 5 GHz, 1 2.4 GHz without OFDM, 2 otherwise
  ULONG channel;
};
#pragma pack(pop)
static_assert(sizeof(SvPolicyBssTableHeader) == 1974 && sizeof(SvPolicyBssTableRow) == 243);
static_assert(offsetof(SvPolicyBssTableRow, consecutiveMissedBeacons) == 67 &&
              offsetof(SvPolicyBssTableRow, phy) == 235);
constexpr ULONG kSvPolicyBssTableVersion = 4;
constexpr ULONG kSvPolicyBssTableHeader = sizeof(SvPolicyBssTableHeader);
constexpr ULONG kSvPolicyBssRowSize = sizeof(SvPolicyBssTableRow);
constexpr ULONG kSvPolicyBssTableMinimum = kSvPolicyBssTableHeader + kSvPolicyBssRowSize;  // 2217

// Event handlers (flow context, the policy service's common checks).
NDIS_STATUS hPolicyRoamTriggerTimerEvent(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS hPolicyConsecMissedBcons(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS hPolicySetRoamingTriggerEv(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS hPolicyRoamScanTimerEvent(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS hPolicyRoamingPreventEvent(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS hPolicyBeaconPeriodEvent(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS hPolicyDetectionThreshold(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS hPolicyOidSvBssTblEvent(MacService* service, FlowContext* flow, MacEvent* event);

