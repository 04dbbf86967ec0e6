// Ordinals of the lower MIB named by the lower MAC's own code (the card ordinals written
// per chip generation are named in win_driver/hardware/mhiff.h).
#pragma once

#include "platform/kernel/types.h"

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
constexpr ULONG MIB_VL_RXON_SENT = 7;       // the main context's RXON last sent
constexpr ULONG MIB_VL_APSD_PARAMS = 11;    // the power-save record in force
constexpr ULONG MIB_VL_QOS_PARAMS = 29;     // 36 bytes
constexpr ULONG MIB_VL_BACKOFF_TABLE = 30;  // 4 rows of 16 u32, microseconds
constexpr ULONG MIB_VL_AC_TO_QUEUE = 32;    // four u32, one queue per access category
