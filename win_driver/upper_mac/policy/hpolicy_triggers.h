// Roam triggers and link monitoring of the policy service: handlers, the TX-rate threshold
// and the layout of the policy's BSS-table view.
#pragma once

#include "win_driver/upper_mac/policy/hpolicy_internal.h"

// OID_SV_BSS_TBL_FLD_POLICY's reply: {u32 rows; u16 version; neighbour list image;
// directed-roam list image} then 243-byte rows.
constexpr ULONG kRoamTriggerTickMs = 200;
constexpr ULONG kSvPolicyBssTableVersion = 4;
constexpr ULONG kSvPolicyNeighborImage = 6;
constexpr ULONG kSvPolicyDirectedRoamImage = 990;
constexpr ULONG kSvPolicyBssTableHeader = 1974;
constexpr ULONG kSvPolicyBssRowSize = 243;
constexpr ULONG kSvPolicyBssTableMinimum = kSvPolicyBssTableHeader + kSvPolicyBssRowSize;  // 2217

// The lower of the aggressiveness level's TX-rate threshold for the BSS's band and ten
// times the highest rate it shares with the adapter (100 kbit/s units); 0 for another band.
ULONG prvhPolicyGetTxRateRoamThreshold(HmacPolicyService* p, const BssDescription* e);

// Event handlers (flow context, the policy service's common checks).
NDIS_STATUS hPolicyRoamTriggerTimerEvent(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS hPolicyConsecMissedBcons(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS hPolicySetRoamingTriggerEv(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS hPolicyRoamScanTimerEvent(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS hPolicyRoamingPreventEvent(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS hPolicyBeaconPeriodEvent(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS hPolicyDetectionThreshold(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS hPolicyOidSvBssTblEvent(MacService* service, FlowContext* flow, MacEvent* event);

// Registers the rows that live for the service's life (prevent, the two Dot11 OIDs, the
// BSS-table view); the tick, missed beacons and trigger bits are subscribed per association.
void prvhPolicyRegisterTriggerEvents(HmacPolicyService* p);
