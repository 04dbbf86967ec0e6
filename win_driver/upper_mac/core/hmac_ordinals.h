// Ordinals of the upper MIB: 0-75 are upper ordinals (a larger number an upper service
// uses is a lower one) and its variable-length ordinals. Only ordinals some service uses
// are named; two names for one number are aliases.
#pragma once

#include "platform/ndis/ndis.h"

constexpr ULONG MIB_ASSOCIATION_SUCCESS_COUNT = 4;
constexpr ULONG MIB_HSYS_STATUS = 14;
constexpr ULONG MIB_MEDIA_CONNECT_STATUS = 15;
constexpr ULONG MIB_MISSED_BEACONS_TOTAL = 17;
constexpr ULONG MIB_EXPECTED_BEACONS_TOTAL = 18;
constexpr ULONG MIB_MISSED_BEACONS_PERCENT = 19;
constexpr ULONG MIB_RX_OUTSTANDING_SUM = 20;
constexpr ULONG MIB_TX_NBLS_RECEIVED = 21;
constexpr ULONG MIB_TX_NBLS_COMPLETED = 22;
constexpr ULONG MIB_TX_DATA_IN_FLIGHT = 23;
constexpr ULONG MIB_MISSED_BEACONS_IN_A_ROW = 25;
constexpr ULONG MIB_CONSECUTIVE_MISSED_BEACONS = 26;
constexpr ULONG MIB_MISSED_BEACON_PERCENT = 26;  // alias of MIB_CONSECUTIVE_MISSED_BEACONS
constexpr ULONG MIB_RECOMMENDED_BAND_ACTIVE = 32;
constexpr ULONG MIB_AVERAGE_RSSI_DBM = 33;
constexpr ULONG MIB_LAST_RSSI_INDEX = 34;
constexpr ULONG MIB_AVERAGE_RSSI = 35;
constexpr ULONG MIB_LINK_SNR = 36;
constexpr ULONG MIB_AP_LAST_FRAME_RSSI = 37;
constexpr ULONG MIB_APP_PROFILE_REGISTERED = 38;
constexpr ULONG MIB_ADMITTED_TS_COUNT = 45;
constexpr ULONG MIB_QOS_ACTIVE = 48;
constexpr ULONG MIB_QOS_REPORT_STATE = 49;
constexpr ULONG MIB_SNIFFER_SLICE_LENGTH = 50;
constexpr ULONG MIB_SNIFFER_SLICE_FLAGS = 51;
constexpr ULONG MIB_CONNECTION_PRIORITY_SWITCH = 52;
constexpr ULONG MIB_POLICY_STATE = 54;
constexpr ULONG MIB_CONNECTION_STATE = 55;
constexpr ULONG MIB_SCAN_IN_PROGRESS = 56;
constexpr ULONG MIB_IBSS_CONFIG = 58;
constexpr ULONG MIB_SENDS_IN_PROGRESS = 59;
constexpr ULONG MIB_RX_INDICATIONS_OUTSTANDING = 60;
constexpr ULONG MIB_FORCED_PAUSE_COUNT = 61;
constexpr ULONG MIB_UNEXPECTED_RETURN_COUNT = 62;
constexpr ULONG MIB_HIDDEN_NETWORK_ENABLED = 64;
constexpr ULONG MIB_CONNECT_SCAN_MODE = 65;
constexpr ULONG MIB_LAST_ACTIVITY_TIME = 66;
constexpr ULONG MIB_LAST_QOS_ACTIVITY_TIME = 67;
constexpr ULONG MIB_FAT_CHANNEL_INTOLERANT = 68;
constexpr ULONG MIB_CCX_MODE = 69;
constexpr ULONG MIB_FIPS_MODE = 70;
constexpr ULONG MIB_LINK_DEAD_REASON = 74;

// Variable-length ordinals.
constexpr ULONG MIB_SV_RESET_REQUEST = 1;  // the 12-byte diagnostic reset record
constexpr ULONG MIB_VL_CONNECTION_POLICY = 2;
constexpr ULONG MIB_VL_PRIVACY_EXEMPTION_LIST = 9;  // the last accepted DOT11_PRIVACY_EXEMPTION_LIST

// The transmit service, the manageability service and the policy service.
constexpr ULONG MIB_BAND_TYPE = 28;        // "BandType"
constexpr ULONG MIB_MODULATION_TYPE = 29;  // "ModulationType"
// The policy service's.
constexpr ULONG MIB_ROAM_AGGRESSIVENESS = 27;
constexpr ULONG MIB_RATE_REFRESH_PERIOD = 27;  // alias of MIB_ROAM_AGGRESSIVENESS: seconds
constexpr ULONG MIB_CONNECTION_PRIORITY = 30;
constexpr ULONG MIB_DISABLE_AD_HOC = 31;
constexpr ULONG MIB_HT_ENABLED = 39;
constexpr ULONG MIB_SUPPORTED_PHYS = 40;
constexpr ULONG MIB_DESIRED_PHYS = 41;
constexpr ULONG MIB_PHY_SW_POWER_STATE = 42;
constexpr ULONG MIB_ACCUMULATED_SSID = 13;  // variable-length: {u32 length; 32 SSID bytes}
constexpr ULONG MIB_APP_ASSOC_INFO = 14;    // variable-length
// The scan service's ordinals.
constexpr ULONG MIB_SCANS_COMPLETED = 0;
constexpr ULONG MIB_SCANS_ABORTED = 1;
constexpr ULONG MIB_SCAN_MAX_OUT_OF_CHANNEL_TIME = 43;
constexpr ULONG MIB_SCAN_SUSPEND_TIME = 44;
constexpr ULONG MIB_DEFERRED_SCAN_REQUEST_LENGTH = 57;
constexpr ULONG MIB_VAR_OS_SCAN_REQUEST = 7;
constexpr ULONG MIB_VAR_DEFERRED_SCAN_REQUEST = 8;
constexpr ULONG MIB_VAR_IBSS_PARAMS_IES = 10;  // the ad hoc network's elements
constexpr ULONG MIB_VAR_CHANNEL_SCAN_HISTORY = 11;

static_assert(MIB_LINK_DEAD_REASON < 76);
