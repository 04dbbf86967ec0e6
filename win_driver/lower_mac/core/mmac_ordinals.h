// Ordinals of the lower MIB, one name each: those the lower MAC's services name and those
// the hardware layer's card tables write per chip generation.
#pragma once

#include "platform/kernel/types.h"
#include "win_driver/hardware/mhiff_ordinals.h"

constexpr ULONG MIB_FRAGMENTATION_THRESHOLD = 1;  // bytes, without the 42 of the OID's form
constexpr ULONG MIB_RTS_THRESHOLD = 2;
constexpr ULONG MIB_AUTO_CONFIG_ENABLED = 3;
constexpr ULONG MIB_PROTECTION_MODE = 4;  // 0 RTS/CTS, 1 CTS-to-self
constexpr ULONG MIB_SV_TX_FLAGS = 985;          // diagnostic protection override; 0xFFFFFFFF = none
constexpr ULONG MIB_SV_TX_ANTENNA_FLAGS = 989;  // diagnostic retry limit B; 0xFFFFFFFF = none
constexpr ULONG MIB_IBSS_PS_STATE = 991;    // bit i: station index i has traffic waiting
constexpr ULONG MIB_IBSS_AWAKE_MASK = 992;  // stations that may receive; all ones without an ATIM window
constexpr ULONG MIB_PAN_STA_AWAKE_MASK = 1340;
constexpr ULONG MIB_PAN_PS_BUFFERED_MASK = 1341;
constexpr ULONG MIB_TX_BAR_FAILED_COUNT = 1405;

constexpr ULONG MIB_NIC_ERROR_STATUS = 956;  // error bits of the NIC, read by the hang check
constexpr ULONG MIB_SUPPORTED_RATES = 961;
constexpr ULONG MIB_HT_SUPPORTED = 962;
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

// The connection service's.
constexpr ULONG MIB_PREAMBLE_MODE = 954;  // 1 = long preamble only
constexpr ULONG MIB_OPERATIONAL_RATES = 963;
constexpr ULONG MIB_SUPPORTED_HT_RATES = 964;  // the connection's MCS set
constexpr ULONG MIB_ORDINAL_966 = 966;         // only cleared here
constexpr ULONG MIB_HT_PROTECTION_MODE = 983;
constexpr ULONG MIB_SV_STA_TX_ANTENNAS = 986;  // bits 0-1: antennas A, B; -1 none
// The same ordinal as MAC type 0's rate selection reads it: transmit flags 8-9 of every frame.
constexpr ULONG MIB_SV_BCAST_RATE = MIB_SV_STA_TX_ANTENNAS;
constexpr ULONG MIB_SV_RXON_OVERRIDE = 987;    // non-zero: a diagnostic RXON is in force
constexpr ULONG MIB_SV_FIXED_RATE = 988;
constexpr ULONG MIB_SV_STA_RATE_FLAGS = 990;  // bit 0: 40 MHz station flag; -1 none
constexpr ULONG MIB_REQUESTED_ANTENNA = 1335;  // 0x100 A, 0x200 B
constexpr ULONG MIB_DIVERSITY_11A = 1336;
constexpr ULONG MIB_DIVERSITY_11B = 1337;
constexpr ULONG MIB_DIVERSITY_11G = 1338;
constexpr ULONG MIB_IBSS_CHANNEL = 1343;
constexpr ULONG MIB_IBSS_CHANNEL_52 = 1344;
constexpr ULONG MIB_ACTIVE_RX_CHAINS = 1351;
constexpr ULONG MIB_RX_CHAIN_DEFAULT = 1352;
constexpr ULONG MIB_ANTENNA_FORCED = 1353;
constexpr ULONG MIB_CHANNEL_TABLE_BANDS = 1377;  // the EEPROM's bands byte; bit 0x40: HT allowed
constexpr ULONG MIB_CONN_PRIORITY_SWITCH_STATE = 1398;
constexpr ULONG MIB_HT_MODE = 1399;
constexpr ULONG MIB_CHANNEL_WIDTH_52 = 1400;
constexpr ULONG MIB_CHANNEL_WIDTH_24 = 1401;
constexpr ULONG MIB_TX_CHANNEL_WIDTH = 1402;
constexpr ULONG MIB_SM_POWER_SAVE = 1403;  // 0 static, 1 dynamic, 3 disabled
constexpr ULONG MIB_AGG_TIME_LONG = 1406;  // chosen here
constexpr ULONG MIB_RLC_CAM_STATE = 1426;  // 1 while continuously awake
constexpr ULONG MIB_CHAIN_NOISE_RX_CHAINS = 1471;
constexpr ULONG MIB_RLC_DEFAULT_CHAINS = 1507;

// The spectrum service's.
constexpr ULONG MIB_CHANNEL_MAX_TX_POWER = 976;  // dBm, written by calibration
constexpr ULONG MIB_TX_POWER_HW_LIMIT = 977;  // written by calibration
constexpr ULONG MIB_POWER_CONSTRAINT = 1330;  // the cell-power value in force

// Variable-length slots of the connection service.
constexpr ULONG MIB_VL_ACTIVE_BEACON = 8;     // ParsedBeacon of the connection (the current BSS)
constexpr ULONG MIB_VL_CANDIDATE_BEACON = 9;  // ParsedBeacon of the BSS about to be joined
constexpr ULONG MIB_VL_PAN_RXON = 48;         // second context's RXON being prepared
constexpr ULONG MIB_VL_PAN_RXON_SENT = 49;    // second context's RXON last sent

// Variable-length slot of the IBSS connection service.
constexpr ULONG MIB_VL_EXCLUDED_MAC_LIST = 42;  // DOT11_MAC_ADDRESS_LIST as received

// Written by the hardware layer's card tables per chip generation: in
// win_driver/hardware/mhiff_ordinals.h.

// Transmit counters of the send road.
constexpr ULONG MIB_TX_MULTIPLE_RETRY_COUNT = 85;
constexpr ULONG MIB_TX_BYTES = 92;
constexpr ULONG MIB_TX_PACKET_COUNT = 93;
constexpr ULONG MIB_TX_FAILED_COUNT = 94;
constexpr ULONG MIB_TX_SUCCESS_COUNT = 95;
constexpr ULONG MIB_TX_DROPPED_COUNT = 96;
constexpr ULONG MIB_TX_FRAGMENT_COUNT = 97;
constexpr ULONG MIB_TX_RETRY_TOTAL = 1202;
constexpr ULONG MIB_TX_CTRL_FRAME_COUNT = 1418;   // chosen here
constexpr ULONG MIB_TX_LIFETIME_EXPIRED = 1419;   // chosen here
// Per fragment result; the TID0 forms + queue id, 17 ordinals (queue ids 0-16).
constexpr ULONG MIB_TX_FAILED_STATUS_BYTES = 1454;       // chosen here; nominal bytes of fragments 130, 131, 135
constexpr ULONG MIB_TX_AIR_TIME = 1455;                  // chosen here; µs, as the firmware reports it
constexpr ULONG MIB_TX_ATTEMPT_COUNT = 1440;             // chosen here; retries + 1
constexpr ULONG MIB_TX_FAILED_STATUS_BYTES_TID0 = 1262;
constexpr ULONG MIB_TX_ATTEMPT_COUNT_TID0 = 1296;
constexpr ULONG MIB_TX_AIR_TIME_TID0 = 1313;
constexpr ULONG kMibTxTidOrdinals = 17;

// The IBSS connection manager.
constexpr ULONG MIB_ATIM_WINDOW = 1334;

// The receive service.
constexpr ULONG MIB_RX_FRAME_TOTAL = 89;  // frames with a bad CRC
constexpr ULONG MIB_RX_MSDU_COUNT = 148;
constexpr ULONG MIB_LAST_RX_ANTENNA = 930;
constexpr ULONG MIB_DATA_TRAFFIC_BYTES = 953;
constexpr ULONG MIB_NIC_BUSY = 1001;
constexpr ULONG MIB_RX_DEFRAG_COUNT = 1203;
constexpr ULONG MIB_RX_FRAME_SEEN_COUNT = 1205;
constexpr ULONG MIB_RX_FRAME_COUNT = 1206;
constexpr ULONG MIB_PAN_ENABLED = 1339;
constexpr ULONG MIB_RX_MPDU_COUNT = 1356;
// 1427-1429 hold the last frame's chain A, B and C values.
constexpr ULONG MIB_LAST_RX_RATE = 1427;
constexpr ULONG MIB_LAST_RX_MODULATION = 1428;
constexpr ULONG MIB_LAST_RX_FLAGS = 1429;
constexpr ULONG MIB_LAST_RX_AGC_WORD = 1432;
constexpr ULONG MIB_LAST_RX_AGC = 1433;
constexpr ULONG MIB_LAST_RX_CHAIN_RAW_A = 1434;
constexpr ULONG MIB_LAST_RX_CHAIN_RAW_B = 1435;
constexpr ULONG MIB_LAST_RX_CHAIN_RAW_C = 1436;
constexpr ULONG MIB_LAST_RX_CHAIN_SIGNAL_A = 1437;
constexpr ULONG MIB_LAST_RX_CHAIN_SIGNAL_B = 1438;
constexpr ULONG MIB_LAST_RX_CHAIN_SIGNAL_C = 1439;
constexpr ULONG MIB_SW_CRYPTO_ENABLED = 1513;
// The security service's receive filter.
constexpr ULONG MIB_RX_EXCLUDED = 1476;       // chosen here; unprotected frames refused under a zero-length key
constexpr ULONG MIB_RX_UNDECRYPTABLE = 1477;  // chosen here; protected frames without a usable key
// The transmit scheduler's QoS parameters and the transmit statistics.
constexpr ULONG MIB_TX_ERROR_COUNT = 7;  // frames sent only after a retry
constexpr ULONG MIB_LINK_TX_RATE = 970;
constexpr ULONG MIB_TX_ERROR_PERCENT = 1000;
constexpr ULONG MIB_TX_BACKOFF_TOTAL = 1204;
constexpr ULONG MIB_TX_MSDU_OK_TID0 = 1211;      // + queue id, 17 ordinals
constexpr ULONG MIB_TX_MSDU_FAILED_TID0 = 1228;  // + queue id, 17 ordinals
constexpr ULONG MIB_TX_OK_BYTES_TID0 = 1279;     // + queue id, 17 ordinals
constexpr ULONG MIB_QOS_POWER_SAVE_STATE = 1345;  // 1 while the QoS service blocks IBSS power save
constexpr ULONG MIB_CONNECTED_PHY_TYPE = 1357;
constexpr ULONG MIB_PACKET_BURST_ENABLED = 1373;
constexpr ULONG MIB_CCX_LINK_TEST_TX_RETRIES = 1374;
constexpr ULONG MIB_CCX_LINK_TEST_TX_COUNT = 1375;
constexpr ULONG MIB_TX_BAR_COUNT = 1404;
// The power and scan services.
constexpr ULONG MIB_PM_LAST_SLEEP_INTERVAL = 1362;  // fifth sleep interval of the last vector
constexpr ULONG MIB_TEMPERATURE = 1409;             // kelvin
constexpr ULONG MIB_SCAN_TX_CHAIN_24 = 1421;        // chain index the last scan sent on
constexpr ULONG MIB_SCAN_TX_CHAIN_52 = 1422;
constexpr ULONG MIB_SCAN_RX_CHAIN_24 = 1423;        // advanced: chain index; basic: 1 A, 2 B
constexpr ULONG MIB_SCAN_RX_CHAIN_52 = 1424;
constexpr ULONG MIB_PM_USER_POWER_INDEX = 1425;     // 0-5, or 6 automatic by power source
constexpr ULONG MIB_VL_SCAN_CHAINS = 50;            // u32 rx chain [2], u32 tx chain + 1 [2]
// Coexistence activity of the last statistics periods (the diagnostic service keeps them).
constexpr ULONG MIB_SV_STATISTICS_A = 1508;  // sum of two counters' increases over the period
constexpr ULONG MIB_SV_STATISTICS_B = 1509;  // consecutive periods with that sum 0; 2 at start

// link quality: the statistics of the link-quality service. 997-999 and 1444 are read by
// the upper MAC (scan service, link-quality reporting); the others are chosen here.
constexpr ULONG MIB_ROAM_TRIGGER_STATISTIC = 60;
constexpr ULONG MIB_TRAFFIC_LOAD = 997;  // per cent of the 5-second window
constexpr ULONG MIB_TX_AIRTIME = 998;    // µs between two statistics notifications
constexpr ULONG MIB_RX_AIRTIME = 999;
constexpr ULONG MIB_AVERAGE_SILENCE_RSSI = 1444;  // non-zero chains' beacon silence; noise dBm = value - 107
constexpr ULONG MIB_LINK_QUALITY_PERCENTAGE = 1100;
constexpr ULONG MIB_AVERAGE_SNR = 1101;
constexpr ULONG MIB_SNR_CHAIN_A = 1102;
constexpr ULONG MIB_SNR_CHAIN_B = 1103;
constexpr ULONG MIB_SNR_CHAIN_C = 1104;
constexpr ULONG MIB_AVG_TX_PACKETS_PER_SEC = 1105;
constexpr ULONG MIB_RX_CRC_BAD_DELTA = 1106;  // over the last receive-delta period
constexpr ULONG MIB_RX_CRC_OK_DELTA = 1107;
constexpr ULONG MIB_RX_CRC_BAD_LAST = 1108;
constexpr ULONG MIB_RX_CRC_OK_LAST = 1109;
constexpr ULONG MIB_RX_AIRTIME_TOTAL = 1110;  // µs
constexpr ULONG MIB_TX_ABORTED_COUNT = 1111;  // MSDUs ended without a transmit response
// link quality: station rate-scaling control
constexpr ULONG MIB_LINK_RSSI = 1478;  // the active BSS's average RSSI, dBm (written by the upper MAC)
constexpr ULONG tlcFixedRateFlags = 1140;  // the registry's "tlcFixedRateFlags" as read at initialisation
