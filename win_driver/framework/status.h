// Status codes of the driver's own. The NT and NDIS codes are the platform's
// (platform/kernel/types.h, platform/ndis/ndis_constants.h); a code of the driver that has
// an NDIS number is written with the NDIS name. No other file defines a status number
// (scripts/check_status_codes).
#pragma once

#include "platform/ndis/ndis.h"

// Starting a flow on a flow processor that is not running.
#define FLOW_PROCESSOR_NOT_RUNNING NDIS_STATUS_NOT_ACCEPTED
#define WDRV_STATUS_BAD_ARGUMENT kNdisStatus(0xE0020001u)     // a missing or bad argument
#define WDRV_STATUS_HW_TIMEOUT kNdisStatus(0xE0020002u)       // a hardware wait timed out
#define WDRV_STATUS_PACKET_EXPIRED kNdisStatus(0xE0020003u)   // dropped: its lifetime ran out
#define WDRV_STATUS_NO_MEMORY kNdisStatus(0xE0020008u)        // arena or pool exhausted
#define WDRV_STATUS_NO_STATION kNdisStatus(0xE0020009u)       // no station record found
#define WDRV_STATUS_IGNORED kNdisStatus(0x20020001u)          // not for this state: nothing changed


// ---- Private status indications ---------------------------------------------------------
// The codes the lower MAC and the upper services raise as status indications; the binding
// maps them for the OS (its private map holds the VOKRA_EVENT_*, ADL_* and ADL_SV_STATUS_*
// codes) and the upper MAC runs an event for the MMAC_STATUS_* ones.

// Events of the private interface (indicated wrapped, with a 4-byte code-and-length head).
constexpr ULONG VOKRA_EVENT_RBS_STATE_IDLE = 0x01;
constexpr ULONG VOKRA_EVENT_HARDWARE_RADIO_SWITCH = 0x08;
constexpr ULONG VOKRA_EVENT_SOFTWARE_RADIO_SWITCH = 0x09;
constexpr ULONG VOKRA_EVENT_EXCLUDE_LIST_CHANGED = 0x10;
constexpr ULONG VOKRA_EVENT_IBSS_NETWORK_CREATED = 0x11;
constexpr ULONG VOKRA_EVENT_SCANNING_COMPLETE = 0x12;
constexpr ULONG VOKRA_EVENT_TGH_RADAR_CHECK = 0x13;
constexpr ULONG VOKRA_EVENT_TGH_RADAR_DETECTED = 0x14;
constexpr ULONG VOKRA_EVENT_TGH_RADAR_CHANNEL_SWITCH = 0x15;
constexpr ULONG VOKRA_EVENT_TGK_REPORT_NOTIFICATION = 0x16;
constexpr ULONG VOKRA_EVENT_AD_HOC_STATUS = 0x17;
constexpr ULONG VOKRA_EVENT_AD_HOC_NOT_ALLOWED_BY_SKU = 0x18;
constexpr ULONG VOKRA_EVENT_NMPR_STATISTICS = 0x19;
constexpr ULONG VOKRA_EVENT_NMPR_CLOCK_SYNC = 0x20;
constexpr ULONG VOKRA_EVENT_SNIFFER_STATS_STATS = 0x21;
constexpr ULONG VOKRA_EVENT_DLS_CONFIRM = 0x22;
constexpr ULONG VOKRA_EVENT_DLS_TEARDOWN_CONFIRM = 0x23;
constexpr ULONG VOKRA_EVENT_DLS_DIRECT = 0x24;
constexpr ULONG VOKRA_EVENT_ROAMING = 0x25;
constexpr ULONG VOKRA_EVENT_THERMAL_THROTTLING = 0x26;
constexpr ULONG VOKRA_EVENT_APP_ASSOCIATION_START = 0x27;
constexpr ULONG ADL_STATUS_APP_ASSOCIATION_COMPLETE = 0x28;
constexpr ULONG VOKRA_EVENT_CCX_SDK_SEND_PACKET_COMPLETE = 0x29;
constexpr ULONG VOKRA_EVENT_CCX_SDK_IAPP_PACKET_RECEIVED = 0x30;
constexpr ULONG VOKRA_EVENT_APP_ROAM_START = 0x31;
constexpr ULONG VOKRA_EVENT_APP_ROAM_COMPLETE = 0x32;
constexpr ULONG VOKRA_EVENT_CCX_SDK_RM_REPORT = 0x33;
constexpr ULONG VOKRA_EVENT_APP_DISASSOCIATION = 0x34;  // not in the binding's map
constexpr ULONG VOKRA_EVENT_COEX_SWITCH_SYSTEM_MODE = 0x50;
constexpr ULONG VOKRA_EVENT_PAN_PROBE_REQ_RECEIVED = 0x60;
constexpr ULONG VOKRA_EVENT_PAN_CLIENT_JOINED = 0x61;
constexpr ULONG VOKRA_EVENT_PAN_CLIENT_LEFT = 0x62;
constexpr ULONG VOKRA_EVENT_PAN_IBSS_REJECTION_BY_PAN = 0x65;
constexpr ULONG VOKRA_EVENT_PAN_PAN_REJECTION_BY_IBSS = 0x66;
constexpr ULONG VOKRA_EVENT_NDIS_WLAN_OIDS_USED = 0x80;
// The base of the QoS interface's private events (the map holds base + 3, 4 and 5).
constexpr ULONG OID_VOKRA_QOS_API_IND = 0xFA00;

// Indications of the upper services (diagnostic bits 0x50000 set: indicated unwrapped).
constexpr ULONG ADL_SV_STATUS_AUTH_FAILURE = 0x60050001;
constexpr ULONG ADL_SV_STATUS_ASSOC_FAILURE = 0x60050002;
constexpr ULONG ADL_SV_STATUS_AUTH_TIMER_EXPIRED = 0x60050003;
constexpr ULONG ADL_SV_STATUS_ASSOC_TIMER_EXPIRED = 0x60050004;
constexpr ULONG ADL_SV_STATUS_ASSOCIATED = 0x60050005;
constexpr ULONG ADL_SV_STATUS_QOS_PARAMS_UPDATED = 0x60050010;
constexpr ULONG ADL_SV_STATUS_QOS_CONFIG_UPDATED = 0x60050011;
constexpr ULONG ADL_SV_STATUS_SCAN_REQ = 0x60050020;  // data: the generic command record
constexpr ULONG ADL_SV_STATUS_SCAN_COMPLETE = 0x60050021;
constexpr ULONG ADL_SV_STATUS_SET_STA_SUCCESS = 0x60050030;
constexpr ULONG ADL_SV_STATUS_CALIB_SUCCESS = 0x60050031;
constexpr ULONG ADL_SV_STATUS_SV_RXON_SUCCESS = 0x60050032;
constexpr ULONG ADL_SV_STATUS_SV_TX_SUCCESS = 0x60050033;
constexpr ULONG ADL_SV_STATUS_SV_TX_FAILURE = 0x60050034;
constexpr ULONG ADL_SV_STATUS_SET_LED_BLINK = 0x60050040;
constexpr ULONG ADL_SV_STATUS_SET_LED_OFF = 0x60050041;
constexpr ULONG ADL_SV_STATUS_TXPWR_CALIB_SUCSESS = 0x60050042;
constexpr ULONG ADL_SV_STATUS_TXPWR_CALIB_FAILURE = 0x60050043;
constexpr ULONG ADL_SV_STATUS_COEX_DEBUG_GRANTED = 0x60050046;
constexpr ULONG ADL_SV_STATUS_COEX_DEBUG_REFUSED = 0x60050047;

// Indications of OID_802_11_TEST; only the NDIS 5.1 binding maps them.
constexpr ULONG ADL_STATUS_AUTHENTICATION_EVENT = 0x60060001;
constexpr ULONG ADL_STATUS_RSSI_TRIGGER = 0x60060002;

// Reports of the lower MAC to the upper MAC.
constexpr ULONG MMAC_STATUS_NIC_SETUP_COMPLETE = 0x20030001;
constexpr ULONG MMAC_STATUS_RESUME_DONE = 0x20030002;  // the resume's end, with a 4-byte word 0
constexpr ULONG MMAC_STATUS_PHY_READY = 0x20030003;
constexpr ULONG MMAC_STATUS_PHY_CONFIG_RESP = 0x20030011;
constexpr ULONG MMAC_STATUS_ADD_LINK_RESP = 0x20030012;
constexpr ULONG MMAC_STATUS_BEACON_TX_STATUS = 0x20030013;       // IbssBeaconTxStatus
constexpr ULONG MMAC_STATUS_STATION_TABLE_CHANGED = 0x20030014;  // IbssStationChange
constexpr ULONG MMAC_STATUS_PAN_CONFIG_DONE = 0x20030015;
constexpr ULONG MMAC_STATUS_PAN_INDICATION_16 = 0x20030016;
constexpr ULONG MMAC_STATUS_PAN_INDICATION_17 = 0x20030017;
constexpr ULONG MMAC_STATUS_PAN_INDICATION_18 = 0x20030018;
constexpr ULONG MMAC_STATUS_PAN_INDICATION_19 = 0x20030019;
constexpr ULONG MMAC_STATUS_PAN_STA_PM_CHANGED = 0x2003001A;  // no data
constexpr ULONG MMAC_STATUS_PAN_INDICATION_1B = 0x2003001B;
constexpr ULONG MMAC_STATUS_TGH_MEASUREMENT = 0x20030020;
constexpr ULONG MMAC_STATUS_UNACCEPTED_MEASURE = MMAC_STATUS_TGH_MEASUREMENT;  // another name of it
constexpr ULONG MMAC_STATUS_CHANNEL_SWITCHED = 0x20030021;  // data: the 8-byte ChannelSwitchNotice
constexpr ULONG MMAC_STATUS_RADAR_DETECTED = 0x20030022;
constexpr ULONG MMAC_STATUS_MEASURE_START = 0x20030024;
constexpr ULONG MMAC_STATUS_CCX_MEASUREMENT = 0x20030030;
constexpr ULONG MMAC_STATUS_TGK_MEASUREMENT = 0x20030100;
constexpr ULONG MMAC_STATUS_SCAN_REQUEST_FAILED = 0xE0030011;  // data: the reply's status word
constexpr ULONG MMAC_STATUS_PHY_STATE_CHANGED = 0x60030043;
constexpr ULONG MMAC_STATUS_RADIO_OFF = 0x60030044;
constexpr ULONG MMAC_STATUS_SW_RF_KILL_CHANGED = 0x60030045;
constexpr ULONG MMAC_STATUS_LEGACY_DELBA = 0x60030050;
constexpr ULONG MMAC_STATUS_ADDBA = 0x60030051;
constexpr ULONG MMAC_STATUS_DELBA = 0x60030052;
constexpr ULONG MMAC_STATUS_HT_ADDBA_SEND = 0x60030053;
constexpr ULONG MMAC_STATUS_TKIP_MIC_FAILURE = 0x60030060;
constexpr ULONG MMAC_STATUS_TX_FLUSH_COMPLETE = 0x60030071;
constexpr ULONG MMAC_STATUS_UCODE_STATISTICS = 0x60030080;
constexpr ULONG MMAC_STATUS_SNIFFER_STATS = 0x60030090;
constexpr ULONG MMAC_STATUS_HAP_SHORT_MSG = 0x60030093;
constexpr ULONG MMAC_STATUS_HAP_LONG_MSG = 0x60030094;
constexpr ULONG MMAC_STATUS_HAP_START = 0x60030095;
// Answer of a change of ownership (values 0 and 1) while the engine keeps the adapter.
constexpr ULONG MMAC_STATUS_OWNERSHIP_NOT_ACQUIRED = 0x60030096;
constexpr ULONG MMAC_STATUS_OWNERSHIP_PHY_STATE = 0x60030097;
constexpr ULONG kOwnershipRadioOffCode = 0x60030098;  // handed on as MMAC_STATUS_RADIO_OFF
constexpr ULONG MMAC_STATUS_OWNERSHIP_RADIO_SWITCH = 0x60030099;
constexpr ULONG MMAC_STATUS_MIMO_PS_ACTION = 0x600300A0;
constexpr ULONG MMAC_STATUS_CHANNEL_WIDTH_ACTION = 0x600300A1;
constexpr ULONG MMAC_STATUS_COEX_RF_ACTIVE = 0x600300A2;
constexpr ULONG MMAC_STATUS_COEX_RF_BUSY = 0x600300A3;
constexpr ULONG MMAC_STATUS_COEX_SCAN_RF_ACTIVE = 0x600300A4;
constexpr ULONG MMAC_STATUS_COEX_SCAN_RF_BUSY = 0x600300A5;
constexpr ULONG MMAC_STATUS_COEX_SCAN_A6 = 0x600300A6;
constexpr ULONG MMAC_STATUS_COEX_SCAN_A7 = 0x600300A7;
constexpr ULONG MMAC_STATUS_COEX_PAN_RF_ACTIVE = 0x600300A8;
constexpr ULONG MMAC_STATUS_COEX_PAN_RF_BUSY = 0x600300A9;
constexpr ULONG MMAC_STATUS_CURRENT_PHY_ID = 0x600300AA;
constexpr ULONG MMAC_STATUS_NIC_POWER_STATE = 0x600300AB;
constexpr ULONG MMAC_STATUS_HD_SETTINGS = 0x60030110;
constexpr ULONG MMAC_STATUS_HIDDEN_NODE_RSSI = 0x60030120;
// Status of a microcode notification reported to the upper MAC: this plus the id.
constexpr ULONG MMAC_STATUS_FW_NOTIFICATION = 0x60040000;

// The name of one of the driver's own status codes above (the driver statuses and the
// private indications of 0x20000000 and up); nullptr for another code.
const char* fwStatusName(ULONG code);

// Pool tags.
constexpr ULONG kTagDriver = PoolTag("Vok2");  // the miniports' pool memory
constexpr ULONG kTagTimer = PoolTag("VokO");   // NDIS timer objects of the event manager
