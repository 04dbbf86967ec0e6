// Event ids of the upper flow processor "hmacFP" (valid ids 4 .. kHmacEventIdCount - 1;
// 1-3 carry no event). Only the ids this tree raises or subscribes are named yet; the
// services that own the others name theirs when they are built.
#pragma once

#include "platform/ndis/ndis.h"

constexpr ULONG kHmacEventIdCount = 533;

constexpr ULONG HMAC_EV_INIT = 4;
constexpr ULONG HMAC_EV_SETUP_COMPLETE = 10;
constexpr ULONG HMAC_EV_SUSPEND_LINK = 13;
constexpr ULONG HMAC_EV_RESET_INIT = 14;
constexpr ULONG HMAC_EV_RESET_COMPLETE = 15;
constexpr ULONG HMAC_EV_HALT = 18;
constexpr ULONG HMAC_EV_CLEANUP = 19;
constexpr ULONG HMAC_EV_CLEAR_MEDIUM_HALT = 20;
constexpr ULONG HMAC_EV_INDICATE_DISCONNECT = 213;
constexpr ULONG HMAC_EV_TX_COMPLETE = 224;
constexpr ULONG HMAC_EV_RX_RETURN_PACKET = 239;
constexpr ULONG HMAC_EV_OWNERSHIP_PHY_STATE_CHANGED = 426;
// Chosen here (free values at the top of the range).
constexpr ULONG HMAC_EV_CHECK_FOR_HANG = 520;
constexpr ULONG HMAC_EV_CHECK_STATUS = 521;
constexpr ULONG HMAC_EV_RESTART = 522;
constexpr ULONG HMAC_EV_TX_PACKET_ARRAY = 523;
constexpr ULONG HMAC_EV_RX_FRAME_ARRAY = 524;
static_assert(HMAC_EV_RX_FRAME_ARRAY < kHmacEventIdCount);

// ---- The upper system service's events (its OIDs, reset, power and ownership) ----------
constexpr ULONG HMAC_EV_MMAC_RESUME_DONE = 7;
constexpr ULONG HMAC_EV_RESUME_INIT = 8;
constexpr ULONG HMAC_EV_RESUME = 9;
constexpr ULONG HMAC_EV_SUSPEND = 11;
constexpr ULONG HMAC_EV_SUSPEND_STREAMS = 12;
constexpr ULONG HMAC_EV_CHANGE_OWNERSHIP = 21;
constexpr ULONG HMAC_EV_OID_DOT11_DISCONNECT_REQUEST = 53;
constexpr ULONG HMAC_EV_OID_DOT11_CURRENT_OPERATION_MODE = 67;
constexpr ULONG HMAC_EV_OID_DOT11_RESET_REQUEST = 72;
constexpr ULONG HMAC_EV_DOT11_RESET_COMPLETED = 77;
constexpr ULONG HMAC_EV_REINIT_SECURITY_TABLES = 78;
constexpr ULONG HMAC_EV_RELOAD_DEFAULTS = 79;
constexpr ULONG HMAC_EV_DOT11_STATISTICS_RESET = 80;
constexpr ULONG HMAC_EV_DOT11_RESET_TIMEOUT = 81;
constexpr ULONG HMAC_EV_DOT11_RESET_REQUEST_START = 82;
constexpr ULONG HMAC_EV_SCAN_OP_MODE_CHANGED = 120;
constexpr ULONG HMAC_EV_SCAN_OID_REQUEST = 121;
constexpr ULONG HMAC_EV_CLEAR_MEDIUM = 183;
constexpr ULONG HMAC_EV_LINK_DOWN = 197;
constexpr ULONG HMAC_EV_RADIO_OFF_NO_SETUP = 337;
constexpr ULONG HMAC_EV_PHY_STATE_CHANGED = 339;
constexpr ULONG HMAC_EV_OMX_SUSPEND = 428;
// The events of the system OIDs; which OID raises which of these ids is chosen here.
constexpr ULONG HMAC_EV_OID_GEN_SUPPORTED_LIST = 23;
constexpr ULONG HMAC_EV_OID_GEN_RCV_OK = 25;
constexpr ULONG HMAC_EV_OID_GEN_XMIT_OK = 26;
constexpr ULONG HMAC_EV_OID_GEN_XMIT_ERROR = 27;
constexpr ULONG HMAC_EV_OID_PNP_SET_POWER = 28;
constexpr ULONG HMAC_EV_OID_PNP_QUERY_POWER = 29;
constexpr ULONG HMAC_EV_OID_802_11_TEST = 30;
constexpr ULONG HMAC_EV_OID_802_11_RSSI = 31;
constexpr ULONG HMAC_EV_OID_GET_QGM_VERSION = 89;
constexpr ULONG HMAC_EV_OID_FEATURES_SUPPORTED = 91;
constexpr ULONG HMAC_EV_OID_ADAPTER_STATISTICS = 141;
constexpr ULONG HMAC_EV_OID_IS_VOKRA_CARD = 327;
constexpr ULONG HMAC_EV_OID_CURR_RSSI = 328;
constexpr ULONG HMAC_EV_OID_CURR_RSSI_ACTIVE_AP = 383;
constexpr ULONG HMAC_EV_OID_ISV_ASSOCIATION_STATUS = 384;
constexpr ULONG HMAC_EV_OID_ISV_PMODE_PACKET_SLICE = 385;
constexpr ULONG HMAC_EV_OID_ISV_PMODE_DISABLE = 386;
constexpr ULONG HMAC_EV_OID_ISV_PMODE_ENABLE = 387;
constexpr ULONG HMAC_EV_OID_ISV_CURRENT_BAND_CHANNEL = 388;
constexpr ULONG HMAC_EV_OID_ISV_CURRENT_BAND_CHANNEL_EX = 389;
constexpr ULONG HMAC_EV_OID_APP_DRV_INTERFACE_VERSION = 440;

