// Ordinals of the lower MIB, one name each: those the lower MAC's services name and those
// the hardware layer's card tables write per chip generation.
#pragma once

#include "platform/kernel/types.h"

constexpr ULONG MIB_FRAGMENTATION_THRESHOLD = 1;  // bytes, without the 42 of the OID's form
constexpr ULONG MIB_RTS_THRESHOLD = 2;
constexpr ULONG MIB_AUTO_CONFIG_ENABLED = 3;
constexpr ULONG MIB_PROTECTION_MODE = 4;  // 0 RTS/CTS, 1 CTS-to-self
constexpr ULONG MIB_SV_TX_FLAGS = 985;          // diagnostic protection override; 0xFFFFFFFF = none
constexpr ULONG MIB_SV_TX_ANTENNA_FLAGS = 989;  // diagnostic retry limit B; 0xFFFFFFFF = none
constexpr ULONG MIB_PAN_STA_AWAKE_MASK = 1340;
constexpr ULONG MIB_PAN_PS_BUFFERED_MASK = 1341;
constexpr ULONG MIB_TX_BAR_FAILED_COUNT = 1405;

constexpr ULONG MIB_NIC_ERROR_STATUS = 956;  // error bits of the NIC, read by the hang check
constexpr ULONG MIB_SUPPORTED_RATES = 961;
constexpr ULONG MIB_HT_RATE_MASK = 962;
constexpr ULONG MIB_BEACON_INTERVAL = 967;  // TU
constexpr ULONG MIB_MAX_LEGACY_RATE = 1349;
constexpr ULONG MIB_MAX_HT_RATE = 1350;
constexpr ULONG MIB_SCAN_IDLE = 1370;  // 1 while no scan runs; the APSD permission
constexpr ULONG MIB_APSD_ENABLED = 1371;
constexpr ULONG MIB_APSD_CMD_FLAGS = 1372;
constexpr ULONG MIB_KEEP_ALIVE_PERIOD = 1376;  // seconds

// Variable-length slots.
constexpr ULONG MIB_VL_RXON = 6;            // the main context's staged RXON
constexpr ULONG MIB_VL_RXON_SENT = 7;       // the main context's RXON last sent
constexpr ULONG MIB_VL_APSD_PARAMS = 11;    // the power-save record in force
constexpr ULONG MIB_VL_QOS_PARAMS = 29;     // 36 bytes
constexpr ULONG MIB_VL_BACKOFF_TABLE = 30;  // 4 rows of 16 u32, microseconds
constexpr ULONG MIB_VL_TID_TO_AC_MAP = 31;  // u32 per TID
constexpr ULONG MIB_VL_AC_QUEUE_MAP = 32;   // four u32, one hardware queue per access category

// Written by the hardware layer's card tables per chip generation.
constexpr ULONG MIB_MAC_TYPE = 957;
constexpr ULONG MIB_PHY_TYPE = 958;
constexpr ULONG MIB_COMMAND_QUEUE = 968;
constexpr ULONG MIB_SNIFFER_FRAME_TAG = 1367;
constexpr ULONG MIB_SNIFFER_PHY_TAG = 1368;
constexpr ULONG MIB_SNIFFER_MPDU_TAG = 1369;
constexpr ULONG MIB_BEACON_TIME_LOW_MASK = 1378;
constexpr ULONG MIB_BEACON_TIME_HIGH_MASK = 1379;
constexpr ULONG MIB_BEACON_TIME_SHIFT = 1380;
constexpr ULONG MIB_MEASURE_CHANNEL_LOAD_UNIT = 1381;
constexpr ULONG MIB_MEASURE_CCA_UNIT = 1382;
constexpr ULONG MIB_MEASURE_NOISE_UNIT = 1383;
constexpr ULONG MIB_STATION_SLOTS = 1384;  // station count; the broadcast records sit at the top
constexpr ULONG MIB_BEACON_TIMER_UNIT = 1385;
constexpr ULONG MIB_SUSPEND_TIME_MASK = 1386;
constexpr ULONG MIB_MEASURE_CMD_FLAGS = 1387;
constexpr ULONG MIB_MEASURE_CMD_MODE = 1388;
constexpr ULONG MIB_SCAN_RX_CHAINS = 1389;
constexpr ULONG MIB_SCAN_TX_CHAINS = 1390;
constexpr ULONG MIB_ADVANCED_RX_CHAINS = 1391;
constexpr ULONG MIB_ADVANCED_TX_CHAINS = 1392;
constexpr ULONG MIB_BA_SESSION_LIMIT = 1393;
constexpr ULONG MIB_FAT_IN_24_ALLOWED = 1407;
constexpr ULONG MIB_TEMPERATURE_CALIB_THRESHOLD = 1420;
constexpr ULONG MIB_CHANNEL_TABLE_VARIANT = 1457;
constexpr ULONG MIB_VALID_ANTENNAS = 1510;
constexpr ULONG MIB_CT_KILL_THRESHOLD = 1523;
constexpr ULONG MIB_LED_BLINK_BASE = 1525;
