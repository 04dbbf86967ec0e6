// Ordinals of the lower MIB that the card tables write per chip generation. The lower MAC
// reads them by these names (win_driver/lower_mac/core/mmac_ordinals.h includes this).
#pragma once

#include "platform/kernel/types.h"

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
constexpr ULONG MIB_CT_KILL_EXIT_THRESHOLD = 1524;
constexpr ULONG MIB_LED_BLINK_BASE = 1525;
