// The upper system service "HMAC SYS SERVICE" (service 1): check for hang, the books of
// NDIS and diagnostic resets, power-down and resume, the radio-on flag, the management
// engine's ownership hand-over, the system OIDs and the Dot11 reset.
#pragma once

#include "platform/ndis/ndis.h"
#include "win_driver/framework/flow.h"
#include "win_driver/upper_mac/core/hmac_ordinals.h"

// Its upper ordinals are in hmac_ordinals.h.

// Bits of MIB_HSYS_STATUS; any bit but 31 makes the upper MAC hung.
constexpr ULONG kHsysStatusResetAsked = 0x00000008;
constexpr ULONG kHsysStatusNdisReset = 0x00000020;
constexpr ULONG kHsysStatusIbssNoMemory = 0x00000400;
constexpr ULONG kHsysStatusPanNoBss = 0x00002000;
constexpr ULONG kHsysStatusDiagnosticReset = 0x80000000;

constexpr ULONG kHsysHangLogCode = 0x6000138D;
constexpr ULONG kHsysHangLogTag = 0x43414D48;  // "HMAC"
constexpr ULONG kHsysHangLogLine = 913;
// A reset the lower MAC gave up on; its values are the tag and the lower MAC's result.
constexpr ULONG kHsysResetFailedLogCode = NDIS_ERROR_CODE_HARDWARE_FAILURE;

// Data of HMAC_EV_RESET_INIT: who ordered the reset. No data means NDIS.
constexpr ULONG kHsysResetByNdis = 1;
constexpr ULONG kHsysResetByDiagnostic = 2;

// Data of HMAC_EV_DOT11_RESET_COMPLETED.
struct HsysDot11ResetCompleted {
  ULONG phase;  // 2 clear medium, 4 disconnect
  ULONG value;
};
static_assert(sizeof(HsysDot11ResetCompleted) == 8);
// The phase bits of a Dot11 reset (the reset's phase word is a set of them).
enum Dot11ResetPhase : ULONG {
  kDot11ResetPhaseClearMedium = 2,
  kDot11ResetPhaseDisconnect = 4,
};

// hsysAddService - builds the service with its two work items and subscriptions.
// Context: PASSIVE_LEVEL (flow processor initialisation). 0 and the service;
// 0xE0020001 for a missing argument; NDIS_STATUS_FAILURE when an allocation fails.
NDIS_STATUS hsysAddService(FlowProcessor* fp, ULONG serviceId, MacService** out);

// The diagnostic driver reset's start (type 3, status bit 31 already set by its OID):
// runs the upper reset as ordered by the diagnostic OID. When the reset is refused, the
// pended OID is completed with NDIS_STATUS_FAILURE. PASSIVE_LEVEL. The flow's status.
NDIS_STATUS hmacAlMpDiagnosticReset(FlowProcessor* upperFp);
