// The OID payloads of the profile and desired-network handlers, the OID length rule the
// policy's native 802.11 handlers share, and the handlers themselves.
#pragma once

#include "win_driver/framework/status.h"
#include "win_driver/lower_mac/core/mmac.h"
#include "win_driver/upper_mac/policy/hpolicy_internal.h"

constexpr USHORT kLowerBeaconInterval = 967;  // TU
constexpr USHORT kLowerAtimWindow = 1334;
constexpr ULONG kCmdExcludedMacList = 0xFF00060B;
constexpr ULONG kVendorCipherGso = 0x80020000;

#pragma pack(push, 1)
struct NdisObjectHeader {
  UCHAR type;  // 0x80
  UCHAR revision;
  USHORT size;
};

// OID_VOKRA_CURRENT_PROFILE.
struct CurrentProfileRecord {
  UCHAR profile[256];
  UCHAR ssid[32];        // zero-terminated unless it fills 32 bytes
  UCHAR fixedBssid[6];   // the set: the BSSID, all zero = any; the query: the BSS of a fixed BSSID
  UCHAR anyBssid[6];     // the query: the BSS of a policy of any BSSID, or the desired BSSID
  USHORT infrastructureMode;
  union {
    USHORT channel;  // the query: channel, 0x100 for 5 GHz
    struct {
      UCHAR adhocChannel;  // the set
      UCHAR bandFlags;     // the set: bit 0 5 GHz
    };
  };
};

// NDIS_802_11_CONFIGURATION.
struct Dot11ConfigurationRecord {
  ULONG length;
  ULONG beaconPeriod;  // TU
  ULONG atimWindow;    // TU
  ULONG dsConfig;      // kHz
  ULONG fhLength;
  ULONG hopPattern;
  ULONG hopSet;
  ULONG dwellTime;
};

struct Dot11SsidRecord {
  ULONG length;
  UCHAR bytes[32];
};

// DOT11_SSID_LIST of one entry.
struct Dot11SsidList {
  NdisObjectHeader header;
  ULONG uNumOfEntries;
  ULONG uTotalNumOfEntries;
  Dot11SsidRecord ssid;
};

// The head of DOT11_BSSID_LIST, DOT11_MAC_ADDRESS_LIST and DOT11_AUTH_CIPHER_PAIR_LIST.
struct Dot11ListHead {
  NdisObjectHeader header;
  ULONG numberOfEntries;
  ULONG totalNumberOfEntries;
};
#pragma pack(pop)
static_assert(sizeof(CurrentProfileRecord) == 304 && offsetof(CurrentProfileRecord, infrastructureMode) == 300);
static_assert(sizeof(Dot11ConfigurationRecord) == 32);
static_assert(sizeof(Dot11SsidList) == 48);
static_assert(sizeof(Dot11ListHead) == 12);

// The OID length rule for a payload of `size` bytes: 0 when the request may go on;
// otherwise its failure, with the counters written.
NDIS_STATUS policyOidLengthRule(const OidEventRequest* r, ULONG size);
// The counters after the operation: `size` written (or read) and needed on success, 0 and
// `size` after a length failure, 0 and 0 after any other failure. Returns `status`.
NDIS_STATUS policyOidFinish(const OidEventRequest* r, NDIS_STATUS status, ULONG size);

// ---- Profiles and the desired SSID (hpolicy_profile.cpp) -----------------------------------
// The desired SSID list's set and query on a given record and flags word, without lock.
NDIS_STATUS hUtilPolicySetAccumulatedDesiredSsidList(UtilSsid* ssid, ULONG* flags, const Dot11SsidList* list);
NDIS_STATUS hUtilPolicyQueryAccumulatedDesiredSsidList(const UtilSsid* ssid, ULONG flags, Dot11SsidList* list);
NDIS_STATUS hPolicyRegisterProfileEvent(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS hPolicyCurrentProfileEvent(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS hPolicy80211ConfigurationEvent(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS hPolicyClearAppsDataEvent(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS hPolicyDot11DesiredSsIdEvent(MacService* service, FlowContext* flow, MacEvent* event);

// ---- Desired network OIDs (hpolicy_network_oids.cpp) ---------------------------------------
NDIS_STATUS Dot11AuthAlgorithmToVokraAuthenticationType(ULONG algorithm, ULONG* out);
// The native algorithm of a driver authentication type: 0 -> 1 (open), 1 -> 2 (shared key),
// 3..7 unchanged; STATUS_UNSUCCESSFUL for 2, 8 and above, or without an output.
NDIS_STATUS VokraAuthenticationTypeToDot11AuthAlgorithm(ULONG type, ULONG* out);
NDIS_STATUS hPolicyDot11DesiredBssTypeEvent(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS hPolicyAccumulateAuthCipherAlgoList(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS hPolicyDot11SupportedAlgoPairEvent(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS hPolicyDot11DesiredBssidListEvent(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS hPolicyDot11ExcludedMacAddressList(MacService* service, FlowContext* flow, MacEvent* event);

// ---- Exclude list, ad hoc, ATIM window, association status, roam aggressiveness -------------
// (hpolicy_exclude_oids.cpp)
NDIS_STATUS hPolicyGetExcludeListEvent(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS hPolicyAddExcludeEvent(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS hPolicyRemoveExcludeEvent(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS hPolicyClearExcludeListEvent(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS hPolicyExcludeEnableEvent(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS hPolicyAdHocStatusEvent(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS hPolicyAtimWindowSize(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS hPolicyAssociationStatusEvent(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS hPolicyRoamAggressivenessEvent(MacService* service, FlowContext* flow, MacEvent* event);

// ---- Channel, ad hoc channels, BSS mode, network types, protocols, rates, band preference -
// (hpolicy_radio_oids.cpp)
NDIS_STATUS hPolicyChannelIDEvent(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS hPolicyAdhocChannelsEvent(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS hPolicyBssModeEvent(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS hPolicyNetworkTypesSupported(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS hPolicyModulationAndBandEvent(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS hPolicyProtocolTypeEvent(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS hPolicyAllowedProtocolsEvent(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS hPolicySupportedRatesEvent(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS hPolicyPreferredProtocolEvent(MacService* service, FlowContext* flow, MacEvent* event);
// The 802.11n mode changed (one byte): on 1 the HT rate mask is set again and written down.
NDIS_STATUS hPolicyHandleEv11nModeUpdated(MacService* service, FlowContext* flow, MacEvent* event);

// ---- Capabilities, rate sets, hidden networks, adapter data rates (hpolicy_rate_oids.cpp) ---
NDIS_STATUS hPolicyDot11OperationalModeCapabilityEvent(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS hPolicyDot11SupportedDataRatesValueEvent(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS hPolicyDot11ExtStaCapability(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS hPolicyDot11DataRateMappingTableEvent(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS hPolicyDot11OperationalRatesSetEvent(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS hPolicyDot11HiddenNetworkEnabled(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS hPolicyAdapterDataRatesEvent(MacService* service, FlowContext* flow, MacEvent* event);

// ---- LEAP rogue mode and rogue-AP status (hpolicy_rogue_oids.cpp) --------------------------
NDIS_STATUS hPolicyLeapRougeEvent(MacService* service, FlowContext* flow, MacEvent* event);
// Types 1-3 exclude the reported AP (ending the connection to it), 4 sends the rogue
// list to the AP, 5 clears reason 0x8 throughout the exclude table.
NDIS_STATUS hPolicyRogueStatusEvent(MacService* service, FlowContext* flow, MacEvent* event);

// ---- PHY lists, current band, IBSS parameters (hpolicy_phy_oids.cpp) -----------------------
constexpr USHORT kLowerNetworkMonitorMode = 1453;  // 0x80000000: network monitor
NDIS_STATUS hPolicyDot11ActivePhyListEvent(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS hPolicyDot11SupportedPhyTypesEvent(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS hPolicyCurrentBandEvent(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS hPolicyDot11DesiredPhyListEvent(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS hPolicyDot11IBSSParamsEvent(MacService* service, FlowContext* flow, MacEvent* event);

// ---- Association information, SSID, regulatory domains (hpolicy_assoc_oids.cpp) -----------
NDIS_STATUS hPolicyDot11EnumAssociationInfo(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS hPolicySsidGet(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS hPolicyDot11CurrentRegDomainEvent(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS hPolicyDot11RegDomainsSupportValueEvent(MacService* service, FlowContext* flow, MacEvent* event);

// ---- Current channel and frequency (hpolicy_channel_oids.cpp) -------------------------------
NDIS_STATUS hPolicyDot11CurrentChannelEvent(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS hPolicyDot11CurrentFrequencyEvent(MacService* service, FlowContext* flow, MacEvent* event);
