// The policy's CCX neighbour lists (IAPP neighbour lists, directed roams and the SDK's
// lists), the neighbour-list request, the last-AP report and the CCX roam codes.
#pragma once

#include "win_driver/upper_mac/core/hrx.h"
#include "win_driver/upper_mac/policy/hpolicy_internal.h"

constexpr UCHAR kIappNeighborType = 0x33;
constexpr UCHAR kIappNeighborRequest = 0x01;
constexpr UCHAR kIappNeighborList = 0x81;
constexpr UCHAR kIappDirectedRoam = 0x82;
constexpr UCHAR kIappLastApType = 0x30;
constexpr ULONG kLastApReportLength = 85;  // header, element 155 (52) and element 156 (9)
constexpr ULONG kNeighborResetDelayMs = 30000;
constexpr ULONG kSdkEntryMinimum = 32;
constexpr ULONG kRegCcxApAssistedRoaming = 77;
constexpr ULONG kRegCcxV4FeatureSet = 108;

void hPolicyS51ConnectionTerminated(HmacPolicyService* p, FlowContext* flow);
NDIS_STATUS hPolicyS51SendNeighborListRequest(HmacPolicyService* p, FlowContext* flow, const UCHAR* bssid);
NDIS_STATUS hPolicyS32EncryptionReadyActions(HmacPolicyService* p, FlowContext* flow);
// The last-AP record at a disassociation: its time is stamped (100 ns units); the rest is
// kept for the report after the next association. Caller holds the policy lock.
void hPolicyS32DisassociationEvent(LastApRecord* record);
// At suspension: the time stamped and the record cleared. Caller holds the policy lock.
void hPolicyS32SuspendEvent(LastApRecord* record);
// Clears the record (not valid, no BSSID, channel, SSID or seconds); the time is kept.
// Caller holds the policy lock.
void hPolicyS32ClearData(LastApRecord* record);
NDIS_STATUS hPolicyCcxTranslateNdisAssocResultToCcxRoam(ULONG status, ULONG* code);

NDIS_STATUS hPolicyCatchS51Message(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS hPolicyS51ResetNeighborList(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS hPolicyS32and51LastApReportTimeout(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS hPolicyCcxSdkSendPacket(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS hccxHandleOidCcxSdkNeighborList(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS hccxHandleOidCcxSdkDirectedRoam(MacService* service, FlowContext* flow, MacEvent* event);

