// The policy service "HmacPolicyService" (upper service 5): the desired and active
// network policies, connect and disconnect requests, the registry settings, the exclude
// table, the PHY manager, the radio and band controls, candidate matching and ranking and
// the connection attempts.
#pragma once

#include "platform/ndis/ndis.h"
#include "win_driver/framework/flow.h"
#include "win_driver/framework/mib.h"
#include "win_driver/framework/status.h"

// ---- Policy records ----------------------------------------------------------------------
constexpr ULONG POLICY_FLAG_UNDEFINED = 0x1;
constexpr ULONG POLICY_FLAG_ANY_BSSID = 0x4;
constexpr ULONG POLICY_FLAG_BOGUS_SSID = 0x10;
constexpr ULONG POLICY_FLAG_NO_SSID = 0x20;
constexpr ULONG POLICY_FLAG_EXCLUDE_ALL = 0x800;

constexpr ULONG kPolicyMaxBssids = 16;
constexpr ULONG kPolicyMaxMulticastCiphers = 10;

// The desired network policy; ActivePolicy (upper variable-length ordinal 2) is a byte
// copy of it.
struct DesiredNetworkPolicy {
  ULONG flags;
  UCHAR profileData[256];
  ULONG ssidLength;  // 0-32
  UCHAR ssid[32];
  ULONG bssidCount;
  UCHAR bssids[kPolicyMaxBssids][6];
  ULONG ibssBand;
  UCHAR ibssChannel;
  ULONG infrastructureMode;  // 0 ad hoc, 1 infrastructure, 2 pseudo-IBSS
  ULONG authMode;
  ULONG unicastCipher;
  ULONG unicastCipherCount;
  ULONG multicastCiphers[kPolicyMaxMulticastCiphers];
  ULONG multicastCipherCount;
  ULONG leapRogueMode;
  ULONG atimWindow;
  UCHAR dot1xProfile;
  ULONG desiredBand;  // 0 2.4 GHz, 1 5 GHz, 2 either
};
static_assert(sizeof(DesiredNetworkPolicy) == 480);
static_assert(offsetof(DesiredNetworkPolicy, ssidLength) == 260 && offsetof(DesiredNetworkPolicy, bssids) == 300 &&
              offsetof(DesiredNetworkPolicy, infrastructureMode) == 404 &&
              offsetof(DesiredNetworkPolicy, multicastCiphers) == 420 &&
              offsetof(DesiredNetworkPolicy, dot1xProfile) == 472 && offsetof(DesiredNetworkPolicy, desiredBand) == 476);
using ActivePolicy = DesiredNetworkPolicy;

// One entry of the exclude table; also the payload of the exclude-list indication and
// the element of the exclude-list OIDs.
struct ExcludeEntry {
  UCHAR bssid[6];
  UCHAR band;
  UCHAR reserved;
  ULONG ssidLength;
  UCHAR ssid[32];
  ULONG flags;
};
static_assert(sizeof(ExcludeEntry) == 48 && offsetof(ExcludeEntry, flags) == 44);
constexpr ULONG kExcludeKeyLength = 44;

constexpr ULONG kExcludeFlagExcluded = 0x80000000;
constexpr ULONG kExcludeFlagsCounted = 0x03FE0000;  // bits 17-25
constexpr ULONG kExcludeFlag1x = 0x02000000;        // bit 25
constexpr ULONG kExcludeFlagHeld = 0x100;
constexpr ULONG kExcludeFlagsRogue = 0x1E;
constexpr ULONG kExcludeFlagsEnabledExtra = 0x7C01FFE1;
constexpr ULONG kExcludeFlagsNotify = 0xFC01FFFF;

constexpr ULONG kExcludeRingSize = 48;
constexpr ULONG kExcludeMaxHeld = 16;

// The list record of the exclude-list query.
struct ExcludeList {
  USHORT count;
  USHORT reserved;
  ExcludeEntry entries[kExcludeRingSize];
};
static_assert(sizeof(ExcludeList) == 2308);

// ---- Matching criteria ---------------------------------------------------------------------
constexpr ULONG MATCHING_SECURITY = 0;
constexpr ULONG MATCHING_CONNECTION = 1;
constexpr ULONG MATCHING_QOS = 2;
constexpr ULONG MATCHING_POLICY = 3;
constexpr ULONG MATCHING_EXCLUDE = 4;
constexpr ULONG MATCHING_RSSI = 5;
constexpr ULONG MATCHING_SSID = 6;
constexpr ULONG MATCHING_PREFERRED_PROTOCOL = 7;
constexpr ULONG MATCHING_ESTIMATED_THROUGHPUT = 8;
constexpr ULONG MATCHING_MISSED_BEACONS = 9;
constexpr ULONG MATCHING_ESTIMATED_TX_RATE = 10;
constexpr ULONG MATCHING_CHANNEL_LOAD = 11;
constexpr ULONG MATCHING_PACKET_ERROR_RATE = 13;
constexpr ULONG MATCHING_DIRECT_ROAM = 14;
constexpr ULONG MATCHING_HD = 15;
constexpr ULONG MATCHING_FIPS = 16;
constexpr ULONG MATCHING_SCAN_FAILURE = 17;
constexpr ULONG MATCHING_WRONG_CHANNEL_FAILURE = 18;
constexpr ULONG kMatchingCriteria = 19;

// A protocol in the policy's numbering (the preferred protocol, OID_VOKRA_PROTOCOL_TYPE):
// 0 802.11a, 1 802.11b, 2 802.11g, 3 no preference.
using PolicyProtocol = ULONG;

// ---- Policy manager states -----------------------------------------------------------------
constexpr LONG POLICY_MANAGER_IDLE_WAIT_INIT = 0;
constexpr LONG POLICY_MANAGER_POLICY_NOT_DEFINED = 1;
constexpr LONG POLICY_MANAGER_MATCHING_POLICY = 2;
constexpr LONG POLICY_MANAGER_IDLE_WAIT_SCAN = 3;
constexpr LONG POLICY_MANAGER_IDLE_WAIT_CLEAR_MEDIUM = 4;
constexpr LONG POLICY_MANAGER_IDLE_WAIT_RADAR = 5;
constexpr LONG POLICY_MANAGER_RE_MATCHING_POLICY = 6;
constexpr LONG POLICY_MANAGER_POLICY_APPLIED = 7;
constexpr LONG POLICY_MANAGER_WAITING_FOR_TERMINATION = 8;
constexpr LONG POLICY_MANAGER_NO_MATCH = 9;
constexpr LONG POLICY_MANAGER_RADIO_OFF_POLICY_DEFINED = 10;
constexpr LONG POLICY_MANAGER_RADIO_OFF_POLICY_UNDEFINED = 11;
// Matching sub-states (the value minus 12 is kept).
constexpr ULONG POLICY_MANAGER_MATCHING_AP_SELECTION = 0;
constexpr ULONG POLICY_MANAGER_MATCHING_WAIT_COEX_RF = 1;
constexpr ULONG POLICY_MANAGER_MATCHING_CANDIDATE_SCAN = 2;
constexpr ULONG POLICY_MANAGER_MATCHING_COLLECT_INFO = 3;
constexpr ULONG POLICY_MANAGER_MATCHING_SEND_ATC = 4;

// ---- PHY manager ---------------------------------------------------------------------------
namespace PolicyPhyState {
enum : ULONG {
  IDLE = 0,
  RADIO_ON = 1,
  HW_ON_SW_OFF = 2,
  HW_OFF_SW_ON = 3,
  HW_OFF_SW_OFF = 4,
  WAIT_RADIO_ON = 5,
  HW_ON_SW_OFF_WAIT_RADIO_OFF = 6,
  HW_OFF_SW_ON_WAIT_RADIO_OFF = 7,
  HW_OFF_SW_OFF_WAIT_RADIO_OFF = 8,
};
}
constexpr ULONG POLICY_PHY_STATE_MAX = 9;

namespace PolicyPhyEvent {
enum : ULONG {
  SW_RADIO_SET_ON = 0,
  SW_RADIO_SET_OFF = 1,
  RADIO_STATE_ON = 2,
  RADIO_STATE_OFF = 3,
  RADIO_SWITCH = 4,
  RESET_ON = 5,
  RESET_HW_ON_SW_OFF = 6,
  RESET_HW_OFF_SW_ON = 7,
  RESET_OFF = 8,
  SINGLE_PHY_CHANGED = 9,
};
}
constexpr ULONG POLICY_PHY_EVENT_MAX = 10;

// NDIS_STATUS_DOT11_PHY_STATE_CHANGED's record.
#pragma pack(push, 1)
struct PolicyPhyStateParameters {
  UCHAR headerType;  // 0x80
  UCHAR headerRevision;
  USHORT headerSize;  // 12
  ULONG phyId;
  UCHAR hardwareOn;
  UCHAR softwareOn;
  UCHAR reserved[2];
};
#pragma pack(pop)
static_assert(sizeof(PolicyPhyStateParameters) == 12);

// Data of HMAC_EV_ATTEMPT_TO_CONNECT and HMAC_EV_CANDIDATE_SCAN_REQUEST: the key of the chosen
// BSS, nothing more.
using AttemptToConnectRecord = MibBssKey;
static_assert(sizeof(AttemptToConnectRecord) == 48);

// Data of HMAC_EV_PREPARE_TERMINATE_CONNECTION.
struct TerminationRequest {
  ULONG reason;
  MibBssKey key;
};
static_assert(sizeof(TerminationRequest) == 52);

// hPolicyAddService - creates the service (zero-filled context, association block) and
// subscribes HMAC_EV_INIT. Context: PASSIVE_LEVEL (flow processor initialisation).
// 0; STATUS_INSUFFICIENT_RESOURCES with a working service when the association block
// cannot be allocated; STATUS_UNSUCCESSFUL and no service otherwise.
NDIS_STATUS hPolicyAddService(FlowProcessor* fp, ULONG serviceId, MacService** out);
