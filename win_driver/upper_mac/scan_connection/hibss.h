// The IBSS connection manager of the upper MAC (service 8): starts, joins, keeps and
// leaves independent networks for the connection policy.
#pragma once

#include "platform/ndis/ndis.h"
#include "win_driver/framework/flow.h"
#include "win_driver/framework/mib.h"
#include "win_driver/framework/status.h"
#include "win_driver/upper_mac/scan_connection/hcnct.h"

constexpr ULONG kHicnctServiceId = 8;

// HMAC_EV_CLEAR_MEDIUM's ClearMediumRequest (hcnct.h) and its reasons.
constexpr ULONG kClearMediumNewInfrastructure = 0;
constexpr ULONG kClearMediumIbss = 1;
constexpr ULONG kClearMediumReassociation = 2;
constexpr ULONG kClearMediumInfraTermination = 3;
constexpr ULONG kClearMediumLeaveIbss = 4;

// Failure reasons of the IBSS attempt in HMAC_EV_ASSOCIATION_FAILURE.
constexpr ULONG kIcnctFailCandidate = 1;
constexpr ULONG kIcnctFailUnassociatedAnswer = 4;
constexpr ULONG kIcnctFailPanKeptMedium = 13;

constexpr ULONG kIcnctTerminateAtimChanged = 12;
constexpr ULONG kIcnctTerminateNoReason = 27;
constexpr ULONG kIcnctConnectionStateMerge = 13;

constexpr ULONG OID_VOKRA_PREAMBLE_MODE = 0xFF100029;

enum HicnctState : ULONG {
  HMAC_ICNCT_STATE_WAIT_FOR_SETUP_COMPLETE = 0,
  HMAC_ICNCT_STATE_UNASSOCIATED = 1,
  HMAC_ICNCT_STATE_WAIT_FOR_MEDIUM_CLEARED = 2,
  HMAC_ICNCT_STATE_WAIT_FOR_TERMINATION = 3,
  HMAC_ICNCT_STATE_WAIT_FOR_ASSOCIATE_RESP = 4,
  HMAC_ICNCT_STATE_ASSOCIATED = 5,
};

// Creates the service (upper MAC construction, PASSIVE_LEVEL): the zero-filled context
// (media disconnected, termination reason 27) and its HMAC_EV_INIT,
// HMAC_EV_NIC_SETUP_COMPLETE and HMAC_EV_RESUME subscriptions. 0; STATUS_UNSUCCESSFUL for
// a missing argument or memory.
NDIS_STATUS hICnctAddService(FlowProcessor* fp, ULONG serviceId, MacService** out);
// Frees the context whole.
NDIS_STATUS hICnctRemoveService(MacService* service);
