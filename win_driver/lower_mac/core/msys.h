// The lower MAC's system service ("MMAC SYS SERVICE", service id 1): start-up from the
// initialisation flow to set-up complete, microcode errors, the adapter's identity and
// its ownership with the management engine.
#pragma once

#include "win_driver/framework/flow.h"
#include "win_driver/framework/status.h"
#include "win_driver/lower_mac/core/mmac_ordinals.h"
#include "win_driver/framework/registry.h"

constexpr ULONG kMsysServiceId = 1;

// Lower-MAC ordinals the service reads and writes.
constexpr ULONG MIB_TX_POWER_HOLD = 969;
constexpr ULONG MIB_RADIO_OFF = 1001;
constexpr ULONG MIB_RF_KILL_STATE = 1002;
constexpr ULONG MIB_SNIFFER_BAND = 1363;
constexpr ULONG MIB_SNIFFER_CHANNEL = 1364;
constexpr ULONG MIB_CURRENT_OPERATION_MODE = 1365;
constexpr ULONG MIB_SNIFFER_CHANNEL_OFFSET = 1366;
constexpr ULONG MIB_NIC_ALIVE_INFO = 1397;
constexpr ULONG MIB_WATCHDOG_ENABLED = 1448;
constexpr ULONG MIB_NIC_SETUP_DONE = 1449;
constexpr ULONG MIB_NETMON_CHANNEL = 1450;
constexpr ULONG MIB_NETMON_FREQUENCY = 1451;
constexpr ULONG MIB_NETMON_BAND = 1452;
constexpr ULONG MIB_NETWORK_MONITOR_MODE = 1453;
constexpr ULONG MIB_RESET_OPTION = 1517;
constexpr ULONG MIB_RADIO_OWNERSHIP = 1526;  // 1 while the engine owns the adapter

// Variable-length slots.
constexpr ULONG MIB_VL_UCODE_VERSION = 0;  // 4 bytes: minor, major, 0, 0
constexpr ULONG MIB_VL_ALIVE_BYTE = 1;     // alive byte 0x13
constexpr ULONG MIB_VL_ALIVE_WORD = 2;     // alive word 0x1C
constexpr ULONG MIB_VL_PERMANENT_ADDRESS = 3;
constexpr ULONG MIB_VL_MAC_ADDRESS = 4;
constexpr ULONG MIB_VL_RESET_REQUEST = 5;
constexpr ULONG MIB_VL_ALIVE_RESPONSE = 18;  // 32 bytes from alive offset 4
constexpr ULONG MIB_VL_PAN_MAC_ADDRESS = 47;

// Bits of MIB_NIC_ERROR_STATUS.
constexpr ULONG kNicErrorMicrocode = 0x20;
constexpr ULONG kNicErrorRxStall = 0x8000;
constexpr ULONG kNicErrorTxQueueStall = 0x100000;
constexpr ULONG kNicErrorResumeFailed = 0x4000;

// NDIS error-log entry of a hang: code, then {'MMAC', 1548, the status bits}.
constexpr ULONG kMsysHangLogCode = 0x6000138D;
constexpr ULONG kMsysHangLogTag = 0x43414D4D;
constexpr ULONG kMsysHangLogLine = 1548;
// Attempts of a reset whose type retries (0 and 7) before it gives up. Bounded on
// purpose: a NIC whose alive never comes would otherwise hold the adapter in its reset
// for ever, with NDIS waiting for the reset's end; after the last attempt the reset
// gives up (no NIC, the reset completed as failed) and the operating system decides.
constexpr ULONG kMsysResetAttempts = 10;

// The value of MIB_VL_RESET_REQUEST.
struct MsysResetRequest {
  ULONG kind;
  ULONG resetType;
  ULONG option;
};
static_assert(sizeof(MsysResetRequest) == 12);

// The buffer of MMAC_CMD_SUSPEND_REQUEST.
struct MsysSuspendRequest {
  ULONG wowActive;         // 1: wake-on-WLAN is configured
  ULONG confirmRelease;    // 1: the adapter goes to the management engine
};
static_assert(sizeof(MsysSuspendRequest) == 8);

// Device power states of OID_PNP_SET_POWER.
constexpr ULONG kMsysPowerD0 = 1;
constexpr ULONG kMsysPowerD3 = 4;

// Values of MMAC_CMD_CHANGE_OWNERSHIP.
constexpr ULONG kMsysOwnershipReinitialise = 0;
constexpr ULONG kMsysOwnershipResume = 1;
constexpr ULONG kMsysOwnershipRegain = 2;
constexpr ULONG kMsysOwnershipRestoreInterrupt = 3;

// Value indices of the registry integers the service reads.
constexpr ULONG kMmacRegWatchDogEnabled = 34;
constexpr ULONG kMmacRegHostIntTimeout = 149;
constexpr ULONG kMmacRegDbmEnableMask = 159;
constexpr ULONG kMmacRegDbmPeriphEnableMask = 160;
constexpr ULONG kMmacRegBreakPoint0 = 161;
constexpr ULONG kMmacRegBreakPoint1 = 162;
constexpr ULONG kMmacRegQueueWatchDogEnabled = 175;
// Rows of the registry string table.
constexpr ULONG kMmacRegStrDriverDesc = 0;
constexpr ULONG kMmacRegStrNetworkAddress = 1;

enum MsysState : LONG {
  MSYS_STATE_STARTING = 0,
  MSYS_STATE_RUNNING = 1,
  MSYS_STATE_RESETTING = 2,
  MSYS_STATE_NO_NIC = 3,
  MSYS_STATE_RESUMING = 4,
};

// The words after the 4-byte header of a microcode error, and when it came (ms).
struct MsysNicErrorRecord {
  ULONG words[5];
  ULONG timeMs;
};

// Data of MMAC_EV_INIT_NIC, MMAC_EV_HANDSHAKE_AFTER_RESUME and MMAC_STATUS_HAP_START.
struct HapStartInfo {
  UCHAR engineMayShare;
  UCHAR hostOwns;
  UCHAR afterResume;
};
static_assert(sizeof(HapStartInfo) == 3);

struct MsysService {
  MacService head;
  volatile LONG setupCountdown;  // answers still awaited, plus one
  ULONG lastRxProgress;
  ULONGLONG lastRxProgressTime;  // 100 ns units
  volatile LONG state;           // MsysState
  KSPIN_LOCK lock;
  KIRQL lockIrql;
  UCHAR cardState;
  UCHAR suspended;
  ULONG radioOff;
  UCHAR hostOwnsNic;
  MibRegIntTable* registryValues;  // the lower MAC's registry integers
  UCHAR engineAlive;
  ULONG aliveSubtype;
  MsysNicErrorRecord nicErrors[2];  // the first and the latest
  ULONG nicErrorCount;
  ULONG hangReports;
  ULONG lastCheckMs;
  ULONG resetAttempts;  // attempts of the reset in progress
};

// Creates the service through the lower MAC's service list (PASSIVE_LEVEL): allocates,
// names and initialises the record and subscribes its handlers. 0; 0xE0020001 for a
// missing argument; 0xC0000001 when the record cannot be allocated or initialised.
NDIS_STATUS msysAddService(FlowProcessor* fp, ULONG serviceId, MacService** out);
