// Radio coexistence: the lower MAC's "MmacCoex Service", which arbitrates the radio
// between the driver's users and the platform's second radio through the microcode's
// envelopes, loads the microcode's priority table, and serves the coexistence OIDs, the
// system-mode switch and the diagnostic view.
#pragma once

#include <cstddef>

#include "win_driver/framework/status.h"
#include "win_driver/lower_mac/core/mmac.h"
#include "win_driver/lower_mac/core/mmac_ordinals.h"

// Adds the service (service-table AddService form): allocates and zeroes its record (up
// to 7 tries), subscribes MMAC_EV_INIT; the Init handler subscribes the rest.
// PASSIVE_LEVEL (layer initialisation). 0, NDIS_STATUS_RESOURCES or 0xE0020001.
NDIS_STATUS mCoexAddService(FlowProcessor* fp, ULONG serviceId, MacService** out);

// ---- Wire layouts ----------------------------------------------------------------------
constexpr UCHAR HOST_CMD_COEX_ENVELOPE = 92;  // 0x5C; the priority table is 90 (mmac_send.h)
constexpr UCHAR HOST_NTF_COEX = 91;           // 0x5B

constexpr ULONG kCoexKinds = 16;
constexpr ULONG kCoexPriorityTableLength = 68;
constexpr ULONG kCoexEnvelopeLength = 4;
constexpr ULONG kCoexForcedVectorLength = 64;

// Priority-table flags byte.
constexpr UCHAR kCoexTableInForce = 0x81;
constexpr UCHAR kCoexTableMode1Defaults = 0x08;
constexpr UCHAR kCoexTableOtherDefaults = 0x0C;

struct CoexPriorityEntry {
  UCHAR rp;
  UCHAR wp;
  UCHAR reserved;
  UCHAR flags;
};
struct CoexPriorityTable {
  UCHAR flags;
  UCHAR zero[3];
  CoexPriorityEntry entries[kCoexKinds];
};
static_assert(sizeof(CoexPriorityTable) == kCoexPriorityTableLength);

struct CoexEnvelopeCommand {
  UCHAR open;  // 1 open, 0 close
  UCHAR kind;
  USHORT zero;
};
static_assert(sizeof(CoexEnvelopeCommand) == kCoexEnvelopeLength);

// Payload of HOST_NTF_COEX, behind the notification's 4-byte header.
struct CoexNotification {
  ULONG status;    // kCoexNtfBusy or kCoexNtfActive; other values change nothing
  ULONG kindMask;  // bit k stands for kind k
};
static_assert(sizeof(CoexNotification) == 8);
constexpr ULONG kCoexNotificationLength = 4 + sizeof(CoexNotification);

// Notification statuses.
constexpr ULONG kCoexNtfBusy = 0;
constexpr ULONG kCoexNtfActive = 1;

// ---- Event kinds, requests, states ------------------------------------------------------
// Qualified (CoexEventKind::RF_ON): the bare names are too generic for a shared header.
// The enumerators convert to their numbers, which index the counters and the table.
namespace CoexEventKind {
enum Value : UCHAR {
  UNASSOC_IDLE = 0,
  UNASSOC_MANUAL_SCAN = 1,
  UNASSOC_AUTO_SCAN = 2,
  CALIBRATION = 3,
  PERIODIC_CALIBRATION = 4,
  CONNECTION_ESTAB = 5,
  ASSOCIATED_IDLE = 6,
  ASSOC_MANUAL_SCAN = 7,
  ASSOC_AUTO_SCAN = 8,
  ASSOC_ACTIVE_LEVEL = 9,
  RF_ON = 10,
  RF_OFF = 11,
  STAND_ALONE_DEBUG = 12,
  ZPAN_ASSOC_LEVEL = 13,
  RSRVD1 = 14,
  RSRVD2 = 15,
};
}  // namespace CoexEventKind

// The two-byte request of MMAC_CMD_COEX_REQUEST_RF / _RELEASE_RF (OID buffer) and of
// MMAC_EV_COEX_REQUEST_RF_LOCAL / _RELEASE_RF_LOCAL (event data).
struct CoexRfRequest {
  UCHAR code;
  UCHAR rfOnFlow;  // read only with COEX_REQ_RF_ON
};
static_assert(sizeof(CoexRfRequest) == 2);

enum CoexRequestCode : UCHAR {
  COEX_REQ_MANUAL_SCAN = 1,
  COEX_REQ_AUTO_SCAN = 2,
  COEX_REQ_SCAN_REOPEN = 3,
  COEX_REL_SCAN = 4,
  COEX_REQ_CALIBRATION = 5,
  COEX_REL_CALIBRATION = 6,
  COEX_REQ_CONNECTION = 7,
  COEX_REL_CONNECTION = 8,
  COEX_REQ_RF_ON = 9,
  COEX_REL_RF_ON = 10,
  COEX_REQ_PAN = 11,
  COEX_REL_PAN = 12,
  COEX_REQ_DEBUG = 13,
  COEX_REL_DEBUG = 14,
};

enum CoexRfOnFlow : UCHAR {
  RF_ON_INIT_FLOW = 0,
  RF_ON_RF_KILL_FLOW = 1,
  RF_ON_SWITCH_SYSTEM_MODE = 2,
};

enum CoexRfOnState : UCHAR {
  RF_ON_NO_REQUEST = 0,
  RF_ON_WAIT_FIRST_NOTIFICATION = 1,
  RF_ON_WAIT_SECOND_NOTIFICATION = 2,
  RF_ON_MEDIUM_GRANTED = 3,
  RF_ON_WAITING_FOR_CLEAN_DISCONNECT = 4,
  RF_ON_WIMAX_FAIL_DISCONECT = 5,
  RF_ON_TIMER_EXPIRED = 6,
};

// States of the connection, PAN and debug machines.
enum CoexConnectState : UCHAR {
  CONNECT_NO_REQUEST = 0,
  CONNECT_WAIT_FIRST_NOTIFICATION = 1,
  CONNECT_WAIT_SECOND_NOTIFICATION = 2,
  CONNECT_MEDIUM_GRANTED = 3,
  CONNECT_WIMAX_FAIL_DISCONNECT = 4,
  CONNECT_TIMER_EXPIRED = 5,
};

enum CoexScanState : UCHAR {
  SCAN_NO_REQUEST = 0,
  SCAN_WAIT_FIRST_NOTIFICATION = 1,
  SCAN_WAIT_NEXT_NOTIFICATION = 2,
  SCAN_RF_ACTIVE = 3,
  SCAN_RF_BUSY = 4,
  SCAN_TIMER_EXPIRED = 5,
};

constexpr ULONG kCoexRequestTimerMs = 1500;
constexpr ULONG kCoexSecondChanceMs = 250;
constexpr ULONG kCoexNoPendingMode = 0xFFFFFFFF;

// ---- Reports: MMAC_STATUS_COEX_*, ADL_SV_STATUS_COEX_DEBUG_* and VOKRA_EVENT_COEX_SWITCH_SYSTEM_MODE (status.h)

// ---- MIB and registry --------------------------------------------------------------------
constexpr ULONG MIB_COEX_ENABLED = 1514;
constexpr ULONG MIB_COEX_MODE = 1515;
constexpr ULONG MIB_COEX_WIFI_OWNERSHIP = 1516;
constexpr ULONG kMibNicErrorCoex = 0x80000;

constexpr ULONG kMmacRegCoexSystemMode = 170;
constexpr ULONG kMmacRegCoexEnabled = 171;
constexpr ULONG kMmacRegStrCoexForcedVector = 11;

// ---- OIDs and the diagnostic view ----------------------------------------------------------
constexpr ULONG ADL_OID_SV_COEX_PRIORITIES = 0xFF40010D;
constexpr ULONG ADL_OID_SV_COEX_REQ_DEBUG_STATE = 0xFF40010E;
constexpr ULONG ADL_OID_SV_COEX_RELEASE_DEBUG_STATE = 0xFF40010F;
constexpr ULONG kCoexPrioritiesQueryLength = 48;
constexpr ULONG kCoexPrioritiesSetLength = 54;

// The record the service writes for the diagnostic coexistence view. The gaps are not
// written: the view buffer keeps what it held there.
struct CoexVornRecord {
  ULONG enabled;
  ULONG ownership;  // MIB_COEX_WIFI_OWNERSHIP
  ULONG forcedVectorPresent;
  ULONG registryMode;
  ULONG currentMode;
  UCHAR rfOnState;
  UCHAR rfOnFlow;
  UCHAR scanState;
  UCHAR connectState;
  UCHAR panState;
  UCHAR debugState;
  UCHAR notWritten26[2];
  ULONG counters[kCoexKinds];
  UCHAR notWritten92[4];
  UCHAR forcedVector[kCoexForcedVectorLength];  // written only when one is present
  UCHAR notWritten160[4];
  CoexPriorityEntry entries[kCoexKinds];
};
static_assert(sizeof(CoexVornRecord) == 228 && offsetof(CoexVornRecord, counters) == 28 &&
              offsetof(CoexVornRecord, forcedVector) == 96 && offsetof(CoexVornRecord, entries) == 164);
constexpr ULONG kCoexVornRecordLength = sizeof(CoexVornRecord);
// Offsets in the view record (the buffer's area need not be aligned for the record).
constexpr ULONG kCoexVornStates = offsetof(CoexVornRecord, rfOnState);
constexpr ULONG kCoexVornCounters = offsetof(CoexVornRecord, counters);
constexpr ULONG kCoexVornForcedVector = offsetof(CoexVornRecord, forcedVector);
constexpr ULONG kCoexVornEntries = offsetof(CoexVornRecord, entries);
